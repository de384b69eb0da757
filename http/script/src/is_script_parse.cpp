// IS Script: tokens, integer literals and the one-level precedence parser.
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "http/script/is_script.h"
#include "is_script_tree.h"
#include "script_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

// Splits an expression into tokens and links them into the binary tree that the evaluator walks.
// Parse reads one token at a time, with the current node as context, and Token passes it to the
// handler for its kind. The handlers share root and cur, the node where the next token attaches or
// from which an operator climbs to its place, so each must leave cur right for its successor. A
// handler that absorbs the token sets reuse; otherwise the tree takes over the node. Brackets left
// open are not noticed here but during evaluation.
void ISLog(const tISScriptConn& conn, int level, const char* format, ...) {
    if (!ModuleLogOn(kLogHTTPScript, level)) return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    // Cuts a message at 1023 characters and always terminates it.
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::string name = LogEscapeText(conn.templateName, 200);
    ModuleLog(kLogHTTPScript, level, "Template \"%s\": %s", name.c_str(), line);
}

bool ParseNumberLiteral(const char* text, int64_t* value) { return ParseScriptInteger(text, value); }

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Lists the characters that end a plain word. The square brackets and the dot are not among them,
// so $name[key] and page.htm each stay one token.
bool IsWordDelimiter(char c) {
    switch (c) {
    case '\t': case ' ': case '!': case '"': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case '-': case '/': case ';': case '<': case '=': case '>': case '@':
    case '|':
        return true;
    default:
        return false;
    }
}

// Accepts ASCII letters only, whatever the locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A '-' before a digit is the operator after an operand, else the sign of a number.
bool MinusIsOperator(const tExprToken* cur) {
    // At the start of an expression there is no operand yet, so the minus belongs to the number.
    if (!cur) return false;
    switch (cur->kind) {
    case kTokNumber: case kTokVariable: case kTokExpr: case kTokPostIncr: case kTokPostDecr:
        return true;
    case kTokFunc:
        // While the argument list is open the call still waits for arguments, so in `@f(-2)` the
        // minus is a sign; after the closing bracket, as in `@f(2)-2`, the call is an operand and
        // the minus subtracts.
        return !cur->argListOpen;
    default:
        return false;
    }
}

// Digits with an optional sign, or "0x" and hexadecimal digits: an integer literal by its shape.
bool LooksNumeric(const std::string& t) {
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    // At least one character must follow the "0x"; a bare "0x" is then tested as decimal, fails at
    // the x and stays an ordinary word.
    bool hex = t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
    if (hex) i += 2;
    // Nothing after the sign, or an empty word, is no number.
    if (i >= t.size()) return false;
    for (; i < t.size(); i++)
        if (!(hex ? isxdigit(static_cast<unsigned char>(t[i])) : isdigit(static_cast<unsigned char>(t[i]))))
            return false;
    return true;
}

// Reads a word from pos; kind String, Variable or Func.
const char* ReadWord(const char* pos, const char* end, tExprToken* token, int32_t kind) {
    const char* start = pos;
    int braces = 0;
    const char* p = pos;
    // The first character is taken even if it is a delimiter, because $, @ and a minus sign open
    // their words and are delimiters themselves. Without this the word would be empty.
    bool first = true;
    while (p < end && *p) {
        char c = *p;
        // A backslash takes the next character along, whatever it is, so an escaped blank does not
        // end the word. Both characters stay in the token.
        if (c == '\\' && p + 1 < end && p[1]) {
            p += 2;
            first = false;
            continue;
        }
        if (kind == kTokVariable) {
            // Between braces delimiters do not count, and nested references are followed by depth:
            // `${a${b}}` ends at its second closing brace.
            if (c == '{') {
                braces++;
            } else if (c == '}' && braces > 0) {
                p++;
                // The outermost brace ends the token. In `${n}abc` the word abc is read next, and
                // Word appends it to the reference.
                if (--braces == 0) break;
                first = false;
                continue;
            }
        }
        if (!first && braces == 0 && IsWordDelimiter(c)) break;
        first = false;
        p++;
    }
    token->kind = kind;
    ISTokenSet(token, start, size_t(p - start));
    if (kind == kTokFunc) token->resultType = kResultText;
    if (kind == kTokString) {
        int64_t v;
        // A word that reads as an integer becomes a number token here, so the parser and the
        // evaluator never need to convert a bare 42.
        if (ParseNumberLiteral(token->text.c_str(), &v)) {
            token->Reset();
            token->kind = kTokNumber;
            token->SetNumber(v);
        } else if (LooksNumeric(token->text)) {
            token->kind = kTokUndef;  // an integer literal beyond 64 bits
        }
    }
    return p;
}

const char* ReadQuoted(const char* pos, const char* end, tExprToken* token, const tExprToken* cur,
                       const char* exprEnd) {
    char quote = *pos;
    const char* start = pos + 1;
    const char* limit = end;
    if (cur && cur->kind == kTokFunc && exprEnd > start && exprEnd[-1] == ')') limit = exprEnd - 1;
    if (limit < start) limit = start;
    const char* close = FindClosingQuote(start, limit, quote);
    const char* stop = close ? close : limit;
    size_t n = size_t(stop - start);
    // A quoted text between percent signs is a pattern: '%a.c%' has 5 characters, and the 3 inner
    // ones are kept. At least 3 are needed, so '%%' stays a text. Back quotes never make a
    // pattern.
    if (quote != '`' && n >= 3 && start[0] == '%' && stop[-1] == '%') {
        token->kind = kTokRegExp;
        ISTokenSet(token, start + 1, n - 2);
    } else {
        token->kind = kTokString;
        ISTokenSet(token, start, n);
    }
    if (close) return close + 1;
    return (limit < end && *limit) ? limit + 1 : limit;
}

}  // namespace

// Recognises one token by its first character and up to two more. A token that fits nothing keeps
// kind kTokUndef, which the parser turns into an error.
const char* NextISScriptToken(const char* pos, const char* end, tExprToken* token, const tExprToken* current) {
    token->Reset();
    token->kind = kTokUndef;
    token->resultType = kResultUnset;
    while (pos < end && *pos && IsBlank(*pos)) pos++;
    if (pos >= end || !*pos) return pos;
    // Yields a NUL beyond the end, so looking ahead never reads past an expression that is not
    // terminated.
    auto next = [&](size_t i) { return pos + i < end ? pos[i] : '\0'; };
    auto op = [&](int32_t kind, size_t len) {
        token->kind = kind;
        return pos + len;
    };
    char c = *pos, c1 = next(1), c2 = next(2);
    switch (c) {
    case '!':
        // Longer spellings must be tried first, or `!=~` would be taken as != with a stray ~
        // behind it.
        if (c1 == '=' && c2 == '~') return op(kTokciNE, 3);
        if (c1 == '=') return op(kTokNE, 2);
        if (c1 == '~') return op(kTokciNE, 2);
        return op(kTokNOT, 1);
    case '=':
        if (c1 == '=' && c2 == '~') return op(kTokciEQ, 3);
        if (c1 == '~') return op(kTokciEQ, 2);
        if (c1 == '=') return op(kTokEQ, 2);
        // A single = compares just as == does; it does not assign.
        return op(kTokEQ, 1);
    case '<': return c1 == '=' ? op(kTokLE, 2) : op(kTokLT, 1);
    case '>': return c1 == '=' ? op(kTokGE, 2) : op(kTokGT, 1);
    case '&': return c1 == '&' ? op(kTokAND, 2) : op(kTokBitAND, 1);
    case '|': return c1 == '|' ? op(kTokOR, 2) : op(kTokBitOR, 1);
    case '+':
        if (c1 == '=') return op(kTokPlusEQ, 2);
        if (c1 == '+') return op(kTokIncr, 2);
        return op(kTokPlus, 1);
    case '*': return c1 == '=' ? op(kTokMulEQ, 2) : op(kTokMul, 1);
    case '/': return c1 == '=' ? op(kTokDivEQ, 2) : op(kTokDiv, 1);
    case '%': return c1 == '=' ? op(kTokModEQ, 2) : op(kTokModulus, 1);
    case '-':
        if (c1 == '=') return op(kTokMinusEQ, 2);
        if (c1 == '-') return op(kTokDecr, 2);
        // Before anything but a digit the minus is an operator. Before a digit the current node
        // decides: `3 -2` subtracts, while in `(-2)` the sign becomes part of the word.
        if (!isdigit(static_cast<unsigned char>(c1)) || MinusIsOperator(current)) return op(kTokMinus, 1);
        return ReadWord(pos, end, token, kTokString);
    case '^': return op(kTokBitXOR, 1);
    case '(': return op(kTokOpenParen, 1);
    case ')': return op(kTokCloseParen, 1);
    case ',': return op(kTokComma, 1);
    case '"': case '\'': case '`':
        return ReadQuoted(pos, end, token, current, end);
    case '$':
        if (c1 == '{' || IsAlpha(c1)) return ReadWord(pos, end, token, kTokVariable);
        // A $ without a name keeps the undefined kind but carries its text, so the parser's
        // message can show it.
        ISTokenSet(token, pos, 1);
        return pos + 1;
    case '@':
        if (IsAlpha(c1)) return ReadWord(pos, end, token, kTokFunc);
        ISTokenSet(token, pos, 1);
        return pos + 1;
    default:
        return ReadWord(pos, end, token, kTokString);
    }
}

// ---- the parser ----

namespace {

bool InRange(int32_t k, int32_t lo, int32_t hi) { return k >= lo && k <= hi; }

// Indexed by token kind; a higher value binds tighter. The table and the range tests in this
// parser depend on the order of the kTok constants, so a kind added or moved there must be matched
// here.
const int kPrecedence[kTokPostDecr + 1] = {0, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 5, 6, 7, 8, 9, 10,
                                           11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 14, 14, 14, 15, 16, 16,
                                           16, 16, 17, 17};

int Precedence(int32_t k) { return InRange(k, 0, kTokPostDecr) ? kPrecedence[k] : 0; }

// Sets both directions of a link. The parser's climbing and the evaluator's walk both follow
// parent, so a child must not be attached without it.
void SetLeft(CParseNode* parent, CParseNode* child) {
    parent->left = child;
    if (child) child->parent = parent;
}

void SetRight(CParseNode* parent, CParseNode* child) {
    parent->right = child;
    if (child) child->parent = parent;
}

}  // namespace

// Checks the range first, so that ExprKindName is asked only about kinds up to kTokPostDecr.
const char* ISKindName(int32_t kind) { return InRange(kind, 0, kTokPostDecr) ? ExprKindName(kind) : "INVALID"; }

// Used only while cur is null, that is, before the first node is placed.
void tISParser::Root(CParseNode* n) {
    root = n;
    n->parent = nullptr;
    cur = n;
}

// Makes n the right operand of the current node and moves on to it.
void tISParser::Child(CParseNode* n) {
    SetRight(cur, n);
    cur = n;
}

// Appends n at the end of the call's chain of left links: `@f(1,2)` gives f, then 1, then 2. cur
// stays on the call, so the next token is again seen as belonging to it.
void tISParser::Argument(CParseNode* n) {
    CParseNode* last = cur;
    while (last->left) last = last->left;
    SetLeft(last, n);
}

// Puts n between cur and its right operand, which becomes n's left one. With cur null n goes above
// the whole tree. If cur has no right operand yet, n simply takes that place with an empty left
// side.
void tISParser::Insert(CParseNode* n) {
    if (!cur) {
        SetLeft(n, root);
        root = n;
        n->parent = nullptr;
    } else {
        SetLeft(n, cur->right);
        SetRight(cur, n);
    }
    cur = n;
}

// Replaces s by n in the tree; s becomes n's left operand.
void tISParser::Replace(CParseNode* s, CParseNode* n) {
    // Saved first, because SetLeft(n, s) below changes s->parent.
    CParseNode* p = s->parent;
    if (!p) {
        root = n;
        n->parent = nullptr;
    } else if (p->left == s) {
        SetLeft(p, n);
    } else {
        SetRight(p, n);
    }
    SetLeft(n, s);
    cur = n;
}

// Logs the detail at level 1 and returns false, so a handler can return it directly. Parse adds
// the line with the whole expression.
bool tISParser::Error(const char* format, ...) {
    if (ModuleLogOn(kLogHTTPScript, 1)) {
        char line[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        ISLog(ev.conn, 1, "%s", line);
    }
    return false;
}

bool tISParser::InvalidBefore(CParseNode* n, bool comma) {
    return Error(comma ? "Invalid IS Script, token %s before %s" : "Invalid IS Script token %s before %s",
                 cur ? ISKindName(cur->value.kind) : "Undef", ISKindName(n->value.kind));
}

// Moves cur up while its kind is in `climb`; true when it stopped at a kind of `stop` or went
// above the root (cur null), false at any other kind.
bool tISParser::Climb(bool (*climb)(int32_t), bool (*stop)(int32_t, int), int* steps) {
    int n = 0;
    while (cur) {
        int32_t k = cur->value.kind;
        // The stop test comes first, so it wins for a kind that is in both sets. It also receives
        // the number of steps, which lets a caller treat the starting node differently. On failure
        // cur stays at the offending node, and the message names it.
        if (stop(k, n)) break;
        if (!climb(k)) {
            if (steps) *steps = n;
            return false;
        }
        cur = cur->parent;
        n++;
    }
    if (steps) *steps = n;
    return true;
}

bool tISParser::Word(CParseNode* n, bool hadBlank) {
    int32_t k = n->value.kind;
    if (!cur) {
        Root(n);
        return true;
    }
    int32_t ck = cur->value.kind;
    // Words in a row form one text: `hello   world` becomes "hello world", with a single blank
    // however many were written. After a variable the words join its token, and the whole is
    // substituted together later.
    if (ck == kTokString || ck == kTokVariable) {
        const char* add = n->value.Text();
        if (hadBlank && !cur->value.text.empty()) ISTokenAppend(&cur->value, " ", 1);
        ISTokenAppend(&cur->value, add, strlen(add));
        reuse = true;
        return true;
    }
    // After an open bracket or an operator the word is the right operand.
    if (ck == kTokOpenParen || InRange(ck, kTokPlusEQ, kTokDecr)) {
        Child(n);
        return true;
    }
    if (ck == kTokFunc) {
        Argument(n);
        return true;
    }
    // A prefix ++ or -- has no child node: it takes over the text of the reference, and the
    // evaluator's Step reads it from there. Numbers are refused, so `++5` is an error.
    if (k != kTokNumber && (ck == kTokPreIncr || ck == kTokPreDecr)) {
        std::string operand = n->value.text;
        cur->value.TakeString(&operand);
        cur->value.resultType = k;
        reuse = true;
        return true;
    }
    return InvalidBefore(n, false);
}

bool tISParser::Token(CParseNode* n, bool hadBlank) {
    int32_t k = n->value.kind;
    int32_t ck = cur ? cur->value.kind : -1;
    switch (k) {
    case kTokComma:
        // A comma is valid only while cur is the call. It leaves no trace in the tree, because the
        // chain already keeps the arguments apart.
        if (ck == kTokFunc) {
            reuse = true;
            return true;
        }
        return Error("IS Script function token without seperator");
    case kTokString: case kTokVariable: case kTokNumber:
        return Word(n, hadBlank);
    case kTokRegExp:
        if (ck == kTokFunc) {
            Argument(n);
            return true;
        }
        // A pattern written in the template may also be the right side of a comparison.
        if (InRange(ck, kTokEQ, kTokLE)) {
            Child(n);
            return true;
        }
        return Error("IS Script regexp token without function");
    case kTokOpenParen:
        return OpenParen(n);
    case kTokCloseParen:
        return CloseParen();
    case kTokFunc:
        if (!cur) {
            Root(n);
            return true;
        }
        // A call may start an expression, follow an open bracket or be the operand of an operator.
        // Directly as an argument of another call it is rejected.
        if (ck == kTokOpenParen || InRange(ck, kTokPlusEQ, kTokNOT)) {
            Child(n);
            return true;
        }
        return InvalidBefore(n, false);
    // The tokenizer knows the compound assignments, but the parser accepts none of them.
    case kTokPlusEQ: case kTokMinusEQ: case kTokMulEQ: case kTokDivEQ: case kTokModEQ:
        return Error("unhandled/unknown IS Script token %s in '%s'", cur ? ISKindName(ck) : "Undef",
                     ev.ExprForLog().c_str());
    case kTokOR: case kTokAND:
        return AndOr(n);
    case kTokBitOR: case kTokBitXOR: case kTokBitAND: case kTokPlus: case kTokMinus: case kTokMul:
    case kTokDiv: case kTokModulus:
        return Arithmetic(n);
    case kTokEQ: case kTokNE: case kTokciEQ: case kTokciNE: case kTokGT: case kTokGE: case kTokLT: case kTokLE:
        return Comparison(n);
    case kTokNOT:
        if (!cur) {
            Root(n);
            return true;
        }
        if (ck == kTokOpenParen || ck == kTokOR || ck == kTokAND || InRange(ck, kTokEQ, kTokLE)) {
            Insert(n);
            return true;
        }
        return InvalidBefore(n, false);
    case kTokIncr: case kTokDecr:
        // After a variable the operator is a postfix one, and the variable's node itself changes
        // kind, keeping its reference as text. Anywhere else it is taken as a prefix and waits for
        // its operand.
        if (ck == kTokVariable) {
            cur->value.kind = k == kTokIncr ? kTokPostIncr : kTokPostDecr;
            reuse = true;
            return true;
        }
        n->value.kind = k == kTokIncr ? kTokPreIncr : kTokPreDecr;
        Insert(n);
        return true;
    case kTokUndef:
        return Error("Unknown IS Script token: %s", LogEscapeText(n->value.text, 100).c_str());
    default:
        return Error("unhandled/unknown IS Script token %s in '%s'", cur ? ISKindName(ck) : "Undef",
                     ev.ExprForLog().c_str());
    }
}

bool tISParser::OpenParen(CParseNode* n) {
    if (!cur) {
        Root(n);
        return true;
    }
    int32_t ck = cur->value.kind;
    // The bracket of a call is only a flag on the function node, not a node of its own.
    if (ck == kTokFunc && !cur->value.argListOpen) {
        cur->value.argListOpen = 1;
        reuse = true;
        return true;
    }
    if (ck == kTokOpenParen || ck == kTokOR || ck == kTokAND || InRange(ck, kTokEQ, kTokNOT)) {
        Insert(n);
        return true;
    }
    return InvalidBefore(n, false);
}

bool tISParser::CloseParen() {
    // A closing bracket never becomes a node; it only closes what is open.
    reuse = true;
    if (cur && cur->value.kind == kTokFunc && cur->value.argListOpen) {
        cur->value.argListOpen = 0;
        return true;
    }
    for (CParseNode* p = cur; p; p = p->parent) {
        if (p->value.kind == kTokOpenParen) {
            // Once closed, the group counts as an operand that later operators may climb over,
            // whereas an open bracket stops them. In `(1 + 2) * 3` the * climbs past the group and
            // takes it whole as its left side.
            p->value.kind = kTokExpr;
            cur = p;
            return true;
        }
        if (p->value.kind == kTokFunc && p->value.argListOpen) {
            p->value.argListOpen = 0;
            cur = p;
            return true;
        }
    }
    return Error("IS Script unbalanced close bracket ')' in '%s'", ev.ExprForLog().c_str());
}

// Climbs to the nearest open bracket or above the root, past any && and || on the way. The two
// therefore rank equally and group from the left: `1 || 0 && 0` is read as `(1 || 0) && 0` and
// gives 0.
bool tISParser::AndOr(CParseNode* n) {
    if (!cur) return Error("IS Script and/or token missing operands");
    auto climb = [](int32_t k) {
        return k == kTokString || k == kTokNumber || k == kTokVariable || k == kTokExpr || k == kTokFunc ||
               k == kTokOR || k == kTokAND || InRange(k, kTokEQ, kTokLE) || k == kTokNOT;
    };
    auto stop = [](int32_t k, int) { return k == kTokOpenParen; };
    if (!Climb(climb, stop, nullptr)) return InvalidBefore(n, false);
    Insert(n);
    return true;
}

bool tISParser::Arithmetic(CParseNode* n) {
    int32_t ck = cur ? cur->value.kind : -1;
    bool operand = ck == kTokNumber || ck == kTokVariable || ck == kTokExpr || ck == kTokFunc ||
                   InRange(ck, kTokPreIncr, kTokPostDecr);
    // A plain text is not accepted on the left, so `abc + 1` is an error, while a variable holding
    // a text is fine.
    if (!operand) return Error("IS Script arithmetic operator missing operands");
    auto climb = [](int32_t k) {
        return k == kTokString || k == kTokNumber || k == kTokVariable || k == kTokExpr || k == kTokFunc;
    };
    auto stop = [](int32_t k, int steps) {
        if (k == kTokOpenParen || k == kTokOR || k == kTokAND || InRange(k, kTokPlus, kTokModulus)) return true;
        return steps > 0 && (k == kTokEQ || k == kTokNE || InRange(k, kTokGT, kTokLE));
    };
    if (!Climb(climb, stop, nullptr)) return InvalidBefore(n, true);
    // Only the nearest operator is compared. In `1 + 2 * 3` the * binds tighter than + and is
    // inserted below it with 2 as its left side, giving 7. In `7 - 2 - 1` the ranks are equal, so
    // the new minus takes the place of the first and gives 4.
    CParseNode* s = cur;
    if (!s) {
        cur = nullptr;
        Insert(n);
    } else if (Precedence(n->value.kind) > Precedence(s->value.kind)) {
        Insert(n);
    } else {
        Replace(s, n);
    }
    return true;
}

// Climbs over the finished operand only. An arithmetic operator or another comparison on the way
// is an error, so a sum on the left needs brackets: `($a + 1) == 3`.
bool tISParser::Comparison(CParseNode* n) {
    if (!cur) return Error("IS Script comparison operator missing operands");
    auto climb = [](int32_t k) {
        return k == kTokString || k == kTokNumber || k == kTokVariable || k == kTokExpr || k == kTokFunc ||
               InRange(k, kTokPreIncr, kTokPostDecr);
    };
    // Stopping at ! puts the comparison beneath it, so `!$x == 1` means `!($x == 1)`.
    auto stop = [](int32_t k, int) {
        return k == kTokOpenParen || k == kTokOR || k == kTokAND || InRange(k, kTokBitOR, kTokBitAND) ||
               k == kTokNOT;
    };
    if (!Climb(climb, stop, nullptr)) return InvalidBefore(n, false);
    Insert(n);
    return true;
}

// Reads the whole expression into a tree; false on a syntax error (logged) or exhausted memory.
bool tISParser::Parse(const char* p, const char* end) {
    size_t tokens = 0;
    // The node of the token being read; it is handed to the tree or reused for the next token.
    std::unique_ptr<CParseNode> n;
    while (true) {
        const char* before = p;
        while (p < end && IsBlank(*p)) p++;
        if (p >= end) break;
        // Word needs this to decide whether joined words get a blank between them.
        bool hadBlank = p > before;
        if (!n) n.reset(new CParseNode);
        // Counted before the token is read, which bounds the nodes and thus the depth of the tree.
        if (++tokens > kISScriptMaxTokens) {
            Error("IS Script expression has more than %zu tokens", kISScriptMaxTokens);
            return Fail();
        }
        const char* after = NextISScriptToken(p, end, &n->value, cur ? &cur->value : nullptr);
        p = after > p ? after : p + 1;  // never stand still
        reuse = false;
        // On failure n still belongs to the unique_ptr, so a handler must not link the node and
        // then return false, or it would be freed twice.
        if (!Token(n.get(), hadBlank)) return Fail();
        if (reuse) {
            n->value.Reset();
            n->value.kind = kTokUndef;
            n->value.resultType = kResultUnset;
        } else {
            // The tree holds plain pointers and owns the node from here on; DestroyParseTree frees
            // it.
            n.release();
        }
        if (ModuleLogOn(kLogHTTPScript, 7)) {
            DumpParseTree("Root", root, 0);
            DumpParseTree("Curr", cur, 0);
        }
    }
    if (ModuleLogOn(kLogHTTPScript, 7)) DumpParseTree("Final", root, 0);
    return true;
}

bool tISParser::Fail() {
    ISLog(ev.conn, 0, "Invalid IS Script expression '%s'", ev.ExprForLog().c_str());
    return false;
}

// ---- the tree dump ----

void DumpParseTree(const char* label, const CParseNode* node, int indent) {
    if (!ModuleLogOn(kLogHTTPScript, 7)) return;
    struct Item {
        const CParseNode* n;
        int indent;
    };
    // Without recursion: a tree may be as deep as its tokens are many.
    std::vector<Item> stack{{node, indent}};
    bool first = true;
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        char pad[80];
        // Caps the indentation so that deep trees cannot overrun pad.
        int w = it.indent < 74 ? it.indent : 74;
        memset(pad, ' ', size_t(w));
        pad[w] = 0;
        const char* lab = first ? label : "";
        const char* sep = first ? ": " : "";
        first = false;
        // Only the starting node can be null, as with an empty expression; missing children are
        // not pushed.
        if (!it.n) {
            ModuleLog(kLogHTTPScript, 7, "%s%s%sn=NULL", pad, lab, sep);
            continue;
        }
        if (it.n->value.kind == kTokNumber) {
            ModuleLog(kLogHTTPScript, 7, "%s%s%sn=%p, value=%" PRId64 ", left=%p, right=%p", pad, lab, sep,
                      static_cast<const void*>(it.n), it.n->value.number, static_cast<const void*>(it.n->left),
                      static_cast<const void*>(it.n->right));
        } else {
            ModuleLog(kLogHTTPScript, 7, "%s%s%sn=%p, type=%s, left=%p, right=%p", pad, lab, sep,
                      static_cast<const void*>(it.n), ISKindName(it.n->value.kind),
                      static_cast<const void*>(it.n->left), static_cast<const void*>(it.n->right));
        }
        // The right side goes on the stack first, so the left one is taken off and printed before
        // it.
        if (it.n->right) stack.push_back({it.n->right, it.indent + 2});
        if (it.n->left) stack.push_back({it.n->left, it.indent + 2});
    }
}
