// Tokens, parse nodes, the tokenizer, the one-pass parser and the tree printer of the rule
// expressions; the log of the rule code; the variable tables.
#include "mime/rule_expr.h"

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mime/name_maps.h"
#include "rule_log.h"
#include "zp/zp_log.h"
#include "zp/zp_texthash.h"

// Turns the text of a rule into a parse tree in one pass and holds the tokens, nodes, log calls
// and variable tables that go with it. BuildParseTree takes one token at a time from NextToken,
// which looks at the node placed last to tell a subtraction from a negative number. TreeBuilder
// then links the node into the tree at once, by climbing from the last node to the place where the
// operator belongs. A parent owns its two children, and a function's arguments hang in a chain of
// left links. The strings inside the nodes also hold text results, so the tree has to live as long
// as those are in use.
const char* const kExprKindNames[kTokKindCount] = {
    "Undef", "comma", "String", "Number", "Variable", "RegExp", "OpenParen", "CloseParen", "Expr", "Func",
    "PlusEQ", "MinusEQ", "MulEQ", "DivEQ", "ModEQ", "OR", "AND", "BitOR", "BitXOR", "BitAND", "EQ", "NE",
    "ciEQ", "ciNE", "GT", "GE", "LT", "LE", "Plus", "Minus", "Mul", "Div", "Modulus", "NOT", "Incr", "Decr",
    "PreIncr", "PreDecr", "PostIncr", "PostDecr", "Assign", "StmtSep"};
// Both tables are indexed by token kind, so a new kind has to be added to each at the same
// position. The parser's range tests depend on the order of the kinds too.
const char* const kExprPrintSymbols[kTokKindCount] = {
    "Undef", ",", "String", "Number", "Variable", "RegExp", "(", ")", "Expr", "Func", "+=", "-=", "*=", "/=",
    "%=", "||", "&&", "|", "^", "&", "==", "!=", "==~", "!=~", ">", ">=", "<", "<=", "+", "-", "*", "/", "%",
    "!", "++", "--", "++", "--", "++", "--", "=", "AND"};

const char* ExprKindName(int32_t kind) {
    return kind >= 0 && kind < kTokKindCount ? kExprKindNames[kind] : "???";
}

// ---- log ----

namespace {
// When set, the hook receives the messages whatever level the modules are set to.
tRuleLogHook gRuleLogHook = nullptr;

void ruleLogV(int module, int level, const char* format, va_list ap) {
    bool toLog = gLogModules[module].level >= level;
    if (!toLog && !gRuleLogHook) return;
    // A longer message is cut to 2047 characters.
    char line[2048];
    vsnprintf(line, sizeof line, format, ap);
    if (gRuleLogHook) gRuleLogHook(level, line);
    if (toLog) {
        LogSetLevel(level);
        LogPrefix(gLogModules[module].name, LogCurrentTask());
        // The finished line is passed as an argument and not as the format, so a '%' inside it is
        // printed as it stands.
        LogPrintf("%s", line);
    }
}
}  // namespace

// Returns the previous hook, so that a caller can put it back afterwards.
tRuleLogHook SetRuleLogHook(tRuleLogHook hook) {
    tRuleLogHook old = gRuleLogHook;
    gRuleLogHook = hook;
    return old;
}

void RuleLog(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ruleLogV(kLogInetCfg, level, format, ap);
    va_end(ap);
}

void RuleLogSvc(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ruleLogV(kLogInetSvc, level, format, ap);
    va_end(ap);
}

// Lets a caller skip building costly output, such as tree dumps, that nobody would receive.
bool RuleLogWanted(int level) { return gRuleLogHook || gLogModules[kLogInetCfg].level >= level; }

std::string RuleLogText(const char* text, size_t max) { return LogEscapeText(text ? text : "(null)", max); }

// ---- numbers ----

bool ParseScriptInteger(const char* text, int64_t* value) {
    // The whole text must be a number: "12a" and "12 " are refused, though blanks in front are
    // skipped. The output is written only on success.
    if (!text) return false;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        p++;
        if (!*p) {
            // A lone "-" is no number, while a lone "+" reads as 0.
            if (neg) return false;
            *value = 0;
            return true;
        }
    }
    if (!*p) return false;
    uint64_t v = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // Hexadecimal takes no minus sign, and "0x" without digits is refused.
        if (neg || !p[2]) return false;
        for (p += 2; *p; p++) {
            if (!isxdigit(static_cast<unsigned char>(*p))) return false;
            int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
            // The top four bits must be empty before the next digit shifts the value. Sixteen
            // digits can fill all 64 bits, so 0xFFFFFFFFFFFFFFFF is accepted and becomes -1.
            if (v >> 60) return false;  // beyond 64 bits
            v = v * 16 + uint64_t(d);
        }
        *value = int64_t(v);
        return true;
    }
    // A leading zero means octal only when all digits are 0 to 7: "010" is 8, while "08" is read
    // as decimal 8. A single "0" is decimal.
    bool octal = p[0] == '0' && p[1];
    if (octal) {
        for (const char* q = p; *q; q++)
            if (*q < '0' || *q > '7') octal = false;
    }
    if (octal) {
        // So "-010" is no number, though "-08" is decimal and gives -8.
        if (neg) return false;
        for (; *p; p++) {
            // An octal digit takes three bits, so the top three must be empty before the shift.
            if (v >> 61) return false;  // beyond 64 bits
            v = v * 8 + uint64_t(*p - '0');
        }
        *value = int64_t(v);
        return true;
    }
    // Decimal values beyond the signed 64-bit range are no numbers.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; *p; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        const uint64_t d = uint64_t(*p - '0');
        // Tested before the multiplication, so v cannot wrap. The limit is one higher for negative
        // numbers, so 9223372036854775808 is accepted only with a minus sign.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

// The lenient reader: it takes the digits it finds and does not fail, so "12abc" gives 12 and
// "abc" gives 0. Too many digits wrap at 64 bits.
int64_t ReadLeadingInteger(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    uint64_t v = 0;
    // After a leading zero only octal digits are read, up to the first other character: "012"
    // gives 10, and "08" stops at the 8 and gives 0.
    if (*p == '0') {
        for (; *p >= '0' && *p <= '7'; p++) v = v * 8 + uint64_t(*p - '0');
    } else {
        for (; isdigit(static_cast<unsigned char>(*p)); p++) v = v * 10 + uint64_t(*p - '0');
    }
    return neg ? int64_t(0 - v) : int64_t(v);
}

// Reads decimal digits only, so "010" is 10 here and not 8. The value is kept in 32 unsigned bits
// and wraps: "4294967297" gives 1.
int32_t ReadDecimal32(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    uint32_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) v = v * 10 + uint32_t(*p - '0');
    // Negated while still unsigned, since negating the lowest signed value would overflow.
    return int32_t(neg ? 0 - v : v);
}

// ---- tokens ----

size_t tExprToken::strlenSafe(const char* s) { return s ? strlen(s) : 0; }

void tExprToken::Init() {
    kind = kTokUndef;
    resultType = kResultUnset;
    hasText = false;
    text.clear();
    number = 0;
    argListOpen = 0;
    numberText[0] = 0;
    temp.clear();
}

// Unlike Init, this leaves the kind and the result type as they are, so a token that gets a new
// meaning needs them set separately.
void tExprToken::Reset() {
    hasText = false;
    text.clear();
    number = 0;
    temp.clear();
    numberText[0] = 0;
    argListOpen = 0;
}

void tExprToken::Destroy() {
    Reset();
    // Swapping with an empty string gives the memory back; clear() alone may keep it.
    std::string().swap(temp);
    std::string().swap(text);
}

// Has to come before AppendText or SetStringN, which refuse to work on a token without text. It
// also tells an empty text from no text.
bool tExprToken::NewString() {
    hasText = true;
    text.clear();
    return true;
}

// Swaps the contents instead of copying them and leaves the caller's string empty. Null removes
// the token's text.
void tExprToken::TakeString(std::string* value) {
    if (!value) {
        hasText = false;
        text.clear();
        return;
    }
    hasText = true;
    text.swap(*value);
    value->clear();
}

bool tExprToken::AppendText(const char* bytes, size_t count) {
    if (!hasText || !bytes) return false;
    text.append(bytes, count);
    return true;
}

bool tExprToken::SetStringN(const char* bytes, size_t count) {
    if (!hasText || !bytes) return false;
    text.assign(bytes, count);
    return true;
}

const char* tExprToken::SetTempText(const char* bytes, size_t count) {
    if (!bytes) {
        temp.clear();
        return temp.c_str();
    }
    // A count of 0 means up to the NUL, so the bytes must then be terminated.
    if (count == 0) count = strlen(bytes);
    temp.assign(bytes, count);
    return temp.c_str();
}

// Does not change the kind; the caller sets kTokNumber itself when the token is to be a number.
int64_t tExprToken::SetNumber(int64_t value) {
    hasText = false;
    text.clear();
    number = value;
    return value;
}

// The pointer refers to a buffer inside the token, so it is good only until the token changes or,
// for numbers, until the next call formats again.
const char* tExprToken::Text() {
    if (kind == kTokNumber || (kind == kTokFunc && resultType == kResultNumber)) {
        snprintf(numberText, sizeof numberText, "%" PRId64, number);
        return numberText;
    }
    // Kinds above 35 start at the prefix increment, whose text is a variable's name. A non-empty
    // temp, which holds the expanded form, wins over the source text.
    if (resultType == kResultText || kind == kTokString || kind == kTokVariable || kind == kTokFunc || kind > 35) {
        if (!temp.empty()) return temp.c_str();
        return hasText ? text.c_str() : "";
    }
    if (kind == kTokRegExp) {
        const char* p = hasText ? text.c_str() : "";
        // Slashes are put round a pattern that does not start with one. This overwrites temp,
        // where an evaluated pattern keeps its compiled form.
        if (*p == '/') return p;
        temp.assign("/");
        temp.append(p);
        temp.append("/");
        return temp.c_str();
    }
    return "";
}

// A string gives its leading digits, "12abc" being 12; kinds without a numeric value give 0.
int64_t tExprToken::Number() {
    if (kind == kTokNumber || (kind == kTokFunc && resultType == kResultNumber)) return number;
    if (kind == kTokString) return ReadLeadingInteger(Text());
    return 0;
}

const char* tExprToken::VariableName() const {
    if (kind != kTokVariable || !hasText) return nullptr;
    return text.c_str();
}

bool tExprToken::CopyFrom(const tExprToken* source) {
    if (!source) return false;
    // Clears this token before the copy, so the source must be a different token. numberText stays
    // empty because Text() fills it on demand.
    Reset();
    kind = source->kind;
    resultType = source->resultType;
    temp = source->temp;
    hasText = source->hasText;
    text = source->text;
    number = source->number;
    argListOpen = source->argListOpen;
    return true;
}

// ---- nodes ----

CParseNode::CParseNode() { value.Init(); }

CParseNode::~CParseNode() {
    // The signature shows whether the node is still alive. When it is wrong the child pointers
    // cannot be relied on, so the children are left alone and the event is logged.
    if (signature == kParseNodeLive) {
        signature = kParseNodeDead;
        CParseNode* l = left;
        CParseNode* r = right;
        // Detached before they are destroyed, so that nothing reaches them through this node
        // again.
        left = right = nullptr;
        DestroyParseTree(l);
        DestroyParseTree(r);
    } else {
        RuleLogSvc(0, "~CParseNode: invalid sig: %" PRIx32, signature);
    }
    value.Destroy();
}

void DestroyParseTree(CParseNode* root) {
    if (!root) return;
    // Children are detached before their parent is deleted, so no destructor recurses.
    std::vector<CParseNode*> stack{root};
    while (!stack.empty()) {
        CParseNode* n = stack.back();
        stack.pop_back();
        if (n->signature == kParseNodeLive) {
            if (n->left) stack.push_back(n->left);
            if (n->right) stack.push_back(n->right);
            // Cleared so that the destructor called below finds no children; they are already on
            // the stack.
            n->left = n->right = nullptr;
        }
        delete n;
    }
}

// Copies the subtree recursively and gives each copied child its new parent. When any part fails,
// deleting the new node also frees the children copied so far, and null is returned.
CParseNode* CParseNode::CopyOf() const {
    CParseNode* n = new (std::nothrow) CParseNode;
    if (!n) return nullptr;
    if (left) {
        if (left->signature != kParseNodeLive) {
            RuleLogSvc(0, "CParseNode::CopyOf: invalid left sig: %" PRIx32, left->signature);
            delete n;
            return nullptr;
        }
        n->left = left->CopyOf();
        if (!n->left) {
            delete n;
            return nullptr;
        }
        n->left->parent = n;
    }
    if (right) {
        if (right->signature != kParseNodeLive) {
            RuleLogSvc(0, "CParseNode::CopyOf: invalid right sig: %" PRIx32, right->signature);
            delete n;
            return nullptr;
        }
        n->right = right->CopyOf();
        if (!n->right) {
            delete n;
            return nullptr;
        }
        n->right->parent = n;
    }
    if (!n->value.CopyFrom(&value)) {
        delete n;
        return nullptr;
    }
    n->result = result;
    n->evaluated = evaluated;
    n->varValue = varValue;
    // A text result points into the node that holds it: point the copy at its own text.
    if (result != 0 && n->value.resultType == kResultText) {
        const char* old = reinterpret_cast<const char*>(result);
        // The old pointer is compared with the strings of the source node to learn which one it
        // meant, and the matching string of the copy is used. Without this the copy would point
        // into the original and break once that is destroyed.
        if (old == varValue.c_str()) n->result = reinterpret_cast<int64_t>(n->varValue.c_str());
        else if (old == value.temp.c_str()) n->result = reinterpret_cast<int64_t>(n->value.temp.c_str());
        else if (old == value.text.c_str()) n->result = reinterpret_cast<int64_t>(n->value.text.c_str());
    }
    return n;
}

// The first argument is the function's left child, the second is the left child of the first, and
// so on. An argument's left link is therefore taken by the chain and cannot hold an operand.
std::vector<CParseNode*> FunctionArguments(CParseNode* func) {
    std::vector<CParseNode*> args;
    for (CParseNode* a = func ? func->left : nullptr; a; a = a->left) args.push_back(a);
    return args;
}

// Only meaningful after checking that the result type is text: a numeric result of 5 would come
// back as the address 5.
const char* ResultText(const CParseNode* node) {
    if (!node || node->result == 0) return nullptr;
    return reinterpret_cast<const char*>(node->result);
}

// ---- tokenizer ----

namespace {

// These characters end an unquoted word. Braces and '#' are not among them, so ${name} stays one
// token, while '/' is, so text/plain without quotes breaks into pieces.
bool isStopChar(char c) {
    switch (c) {
    case '\t': case ' ': case '"': case '!': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case '-': case '/': case ';': case '<': case '=': case '>': case '@':
    case '|':
        return true;
    default:
        return false;
    }
}

bool isSpaceOrLine(char c) { return isspace(static_cast<unsigned char>(c)) || c == '\r' || c == '\n'; }

}  // namespace

// Start is the position after the opening quote. Escaped quotes are not counted, and null means
// that there is none.
const char* FindClosingQuote(const char* start, const char* end, char quote) {
    int count = 0;
    const char* first = nullptr;
    for (const char* p = start; p < end && *p; p++) {
        if (*p == '\\') {
            if (p + 1 < end) p++;
            continue;
        }
        if (*p == quote) {
            if (!first) first = p;
            count++;
        }
    }
    if (count == 0) return nullptr;
    // With one or two quotes and the last character among them, the literal runs to the end, so
    // the text it's' keeps its inner quote. With more, as in a' == 'b', the first quote closes it.
    if (count <= 2 && end > start && end[-1] == quote) return end - 1;
    return first;
}

// Returns the position after the token. The kind stays undefined when the text has ended or the
// characters start no known token, so the caller must pass a freshly reset one. Current is the
// token of the node placed last, or null at the start.
const char* CExpression::NextToken(const char* pos, const char* end, tExprToken* token, const tExprToken* current) {
    const char* p = pos;
    while (p < end && *p && isSpaceOrLine(*p)) p++;
    if (p >= end || !*p) return p;
    char c = *p;
    // Characters past the end read as 0, so the tests for longer operators do not look beyond the
    // text.
    char n = p + 1 < end ? p[1] : 0;
    char n2 = p + 2 < end ? p[2] : 0;
    auto op = [&](int32_t kind, int len) {
        token->kind = kind;
        return p + len;
    };
    // A minus directly before a digit may be a sign. After a value, as in 3 -5, it is a
    // subtraction; at the start or after an operator, as in $x = -5, it begins a negative number.
    if (c == '-' && isdigit(static_cast<unsigned char>(n))) {
        bool minus = false;
        if (current) {
            switch (current->kind) {
            case kTokComma: case kTokNumber: case kTokVariable: case kTokCloseParen: case kTokExpr:
            case kTokPostIncr: case kTokPostDecr:
                minus = true;
                break;
            case kTokFunc:
                // While the argument list is open -5 is an argument; after the closing parenthesis
                // it is a subtraction from the call's result.
                minus = current->argListOpen == 0;
                break;
            default:
                break;
            }
        }
        if (minus) return op(kTokMinus, 1);
        token->kind = kTokString;
    } else {
        switch (c) {
        case '!':
            // Longer operators are tried before shorter ones; otherwise "!=~" would be read as
            // "!=" followed by a stray "~".
            if (n == '=' && n2 == '~') return op(kTokciNE, 3);
            if (n == '~') return op(kTokciNE, 2);
            if (n == '=') return op(kTokNE, 2);
            return op(kTokNOT, 1);
        case '=':
            if (n == '=' && n2 == '~') return op(kTokciEQ, 3);
            if (n == '~') return op(kTokciEQ, 2);
            if (n == '=') return op(kTokEQ, 2);
            return op(kTokAssign, 1);
        case '<': return n == '=' ? op(kTokLE, 2) : op(kTokLT, 1);
        case '>': return n == '=' ? op(kTokGE, 2) : op(kTokGT, 1);
        case '|': return n == '|' ? op(kTokOR, 2) : op(kTokBitOR, 1);
        case '&': return n == '&' ? op(kTokAND, 2) : op(kTokBitAND, 1);
        case '^': return op(kTokBitXOR, 1);
        case '+':
            if (n == '=') return op(kTokPlusEQ, 2);
            if (n == '+') return op(kTokIncr, 2);
            return op(kTokPlus, 1);
        case '-':
            if (n == '=') return op(kTokMinusEQ, 2);
            if (n == '-') return op(kTokDecr, 2);
            return op(kTokMinus, 1);
        case '*': return n == '=' ? op(kTokMulEQ, 2) : op(kTokMul, 1);
        case '/': return n == '=' ? op(kTokDivEQ, 2) : op(kTokDiv, 1);
        case '%': return n == '=' ? op(kTokModEQ, 2) : op(kTokModulus, 1);
        case '(': return op(kTokOpenParen, 1);
        case ')': return op(kTokCloseParen, 1);
        case ',': return op(kTokComma, 1);
        default: break;
        }
        if (c == '$') {
            // A '$' before any other character leaves the kind undefined, and the parser reports
            // it as unknown when more text follows.
            if (n == '{' || n == '#' || isalpha(static_cast<unsigned char>(n))) token->kind = kTokVariable;
        } else if (c == '@') {
            if (isalpha(static_cast<unsigned char>(n))) token->kind = kTokFunc;
        } else if (c == '"' || c == '\'' || c == '`') {
            const char* searchEnd = end;
            // The call's closing parenthesis is left out of the search, so that a last argument
            // such as 'it's' still ends in its quote and FindClosingQuote can apply its rule for
            // the end of the text.
            if (current && current->kind == kTokFunc && end > p + 1 && end[-1] == ')') searchEnd = end - 1;
            const char* start = p + 1;
            const char* close = start <= searchEnd ? FindClosingQuote(start, searchEnd, c) : nullptr;
            // A literal without a closing quote runs to the end of the searched part.
            const char* litEnd = close ? close : (searchEnd > start ? searchEnd : start);
            size_t len = size_t(litEnd - start);
            token->NewString();
            // Backquoted text stays a string even when it has the form of a pattern.
            if (len >= 2 && start[1] == '/' && start[len - 1] == '/' && c != '`') {
                token->kind = kTokRegExp;
                token->SetStringN(start + 1, len - 2);
            } else {
                token->kind = kTokString;
                token->SetStringN(start, len);
            }
            return close ? close + 1 : litEnd;
        } else {
            token->kind = kTokString;
        }
    }
    // A word: the first character, then everything up to a stop character.
    const char* q = p + 1;
    while (q < end && *q && !isStopChar(*q)) q++;
    // The first character is part of the word even when it is a stop character, so "$x" and "-5"
    // come out whole.
    token->NewString();
    token->SetStringN(p, size_t(q - p));
    int64_t v;
    // Applies to unquoted words only, since literals have returned above: 5 becomes a number and
    // "5" stays a string.
    if (ParseScriptInteger(token->text.c_str(), &v)) {
        token->SetNumber(v);
        token->kind = kTokNumber;
    }
    return q;
}

// ---- parser ----

namespace {

bool inRange(int32_t k, int32_t lo, int32_t hi) { return k >= lo && k <= hi; }

// A higher rank binds tighter. The ranks only decide where arithmetic and bit operators go; the
// other operators find their place through the climb sets below.
int rankOf(int32_t k) {
    switch (k) {
    case kTokOpenParen: return 3;
    case kTokPlusEQ: case kTokMinusEQ: return 4;
    case kTokMulEQ: case kTokDivEQ: case kTokModEQ: case kTokAssign: return 5;
    case kTokOR: return 6;
    case kTokAND: return 7;
    case kTokBitOR: return 8;
    case kTokBitXOR: return 9;
    case kTokBitAND: return 10;
    case kTokEQ: case kTokNE: return 11;
    case kTokGT: case kTokGE: case kTokLT: case kTokLE: return 12;
    case kTokPlus: case kTokMinus: return 13;
    case kTokMul: case kTokDiv: case kTokModulus: return 14;
    default: return 0;
    }
}

bool isLeafish(int32_t k) {
    return k == kTokString || k == kTokNumber || k == kTokVariable || k == kTokExpr || k == kTokFunc;
}

// Pass and stop sets of the climbs.
bool assignPass(int32_t k) { return k == kTokVariable; }
// Only variables are passed on the way up, so an assignment needs a plain variable on its left,
// and a second one in the same statement, as in $a = $b = 1, is refused.
bool assignStop(int32_t k) { return k == kTokStmtSep; }
// OR and AND pass over each other, so they have the same rank and group from the left: 1 || 0 && 0
// is (1 || 0) && 0 and gives 0. A sum is not passed, so it needs parentheses in front of them.
bool logicPass(int32_t k) {
    return isLeafish(k) || k == kTokOR || k == kTokAND || inRange(k, kTokEQ, kTokLE) || k == kTokNOT ||
           k == kTokAssign || k == kTokStmtSep;
}
bool logicStop(int32_t k) { return k == kTokOpenParen; }
// Neither sums nor other comparisons are passed: 1 + 2 == 3 is refused and (1 + 2) == 3 is
// accepted, because a closed group counts as a leaf.
bool comparePass(int32_t k) { return isLeafish(k) || inRange(k, kTokPreIncr, kTokPostDecr); }
// StmtSep stops the climb too, so that a comparison may follow a statement separator
// ("a == b AND $x == 1" in a statement).
bool compareStop(int32_t k) {
    return k == kTokOpenParen || k == kTokOR || k == kTokAND || k == kTokBitOR || k == kTokBitXOR || k == kTokBitAND ||
           k == kTokNOT || k == kTokStmtSep;
}
// Goes up over whole conditions and assignments, so that the separator takes the statement before
// it as its left side.
bool stmtPass(int32_t k) {
    return isLeafish(k) || inRange(k, kTokPlusEQ, kTokAND) || inRange(k, kTokEQ, kTokLE) || k == kTokNOT ||
           k == kTokAssign;
}
bool stmtStop(int32_t k) { return k == kTokOpenParen || k == kTokStmtSep; }
bool arithPass(int32_t k) { return isLeafish(k); }
bool arithStop(int32_t k) {
    return k == kTokOpenParen || inRange(k, kTokPlusEQ, kTokAND) || k == kTokEQ || k == kTokNE ||
           inRange(k, kTokGT, kTokLE) || k == kTokPlus || k == kTokMinus || k == kTokMul || k == kTokDiv ||
           k == kTokAssign;
}

// Uses its own stack, because the depth is not yet known to be within what recursion can take. The
// root counts as 1, and the walk ends at the first node that is too deep.
int treeDepth(const CParseNode* root) {
    int maxDepth = 0;
    std::vector<std::pair<const CParseNode*, int>> stack{{root, 1}};
    while (!stack.empty()) {
        auto [n, d] = stack.back();
        stack.pop_back();
        if (!n) continue;
        if (d > maxDepth) maxDepth = d;
        if (d > kMaxExprDepth) return d;
        stack.push_back({n->left, d + 1});
        stack.push_back({n->right, d + 1});
    }
    return maxDepth;
}

// The tree under construction: where a new token joins it, by the kind of the token and of the
// node last placed (cur).
struct TreeBuilder {
    // kSilent fails without a log line of its own; the other failures are reported by
    // BuildParseTree.
    enum Fail { kOk, kInvalidExpr, kInvalidToken, kSilent, kMemory };
    CParseNode* root = nullptr;
    // The node placed last, from which the climbs start. After a closing parenthesis it is the
    // whole group or call, and it stays on a function while arguments are added.
    CParseNode* cur = nullptr;
    bool glue = false;
    Fail fail = kOk;
    int32_t reachedKind = 0;

    // Puts an operator above what is already there. Without s it becomes the root and the whole
    // tree its left operand.
    void insertBelow(CParseNode* s, CParseNode* nw) {
        if (!s) {
            nw->left = root;
            if (root) root->parent = nw;
            nw->parent = nullptr;
            root = nw;
        } else {
            // Takes over the right operand of s: in 1 - 2 * 3 the * gets the 2 as its left side
            // and becomes the right side of the -, and the 3 then joins it.
            nw->left = s->right;
            if (nw->left) nw->left->parent = nw;
            s->right = nw;
            nw->parent = s;
        }
        cur = nw;
    }
    // Replaces cur's right link without looking at it, so cur must be an operator that still lacks
    // its right operand.
    void attach(CParseNode* nw) {
        cur->right = nw;
        nw->parent = cur;
        cur = nw;
    }
    void start(CParseNode* nw) {
        root = nw;
        cur = nw;
    }
    // The leftmost leaf of a function's argument chain takes the new argument.
    void addArgument(CParseNode* nw) {
        // Appends at the end of the chain and leaves cur on the function, so the next argument
        // follows this one.
        CParseNode* last = cur;
        while (last->left) last = last->left;
        last->left = nw;
        nw->parent = last;
    }
    void invalidAfter(int32_t ck) {
        reachedKind = ck;
        fail = kInvalidToken;
    }
    // Climbs from cur; false when a node in neither set is met (reachedKind names it).
    bool climb(bool (*pass)(int32_t), bool (*stop)(int32_t), CParseNode** s) {
        // Goes up while the kinds are in the pass set and ends at the first stop kind. Passing the
        // root is success too and gives null, which insertBelow takes as "above everything".
        CParseNode* n = cur;
        while (n) {
            if (stop(n->value.kind)) break;
            if (!pass(n->value.kind)) {
                reachedKind = n->value.kind;
                return false;
            }
            n = n->parent;
        }
        *s = n;
        return true;
    }
    // An operator placed above the nodes a climb passes over.
    void climbAndInsert(CParseNode* nw, bool (*pass)(int32_t), bool (*stop)(int32_t)) {
        CParseNode* s;
        if (climb(pass, stop, &s)) insertBelow(s, nw);
        else fail = kInvalidToken;
    }

    // Each returns whether nw joined the tree (false: its value was merged or it was dropped).
    bool placeFirst(CParseNode* nw, int32_t k);
    bool placeOperand(CParseNode* nw, int32_t k, int32_t ck);
    bool placeOpenParen(CParseNode* nw, int32_t ck);
    bool placeCloseParen(int32_t ck);
    bool placeArithmetic(CParseNode* nw, int32_t k, int32_t ck);
    bool place(CParseNode* nw, int32_t k);
};

bool TreeBuilder::placeFirst(CParseNode* nw, int32_t k) {
    switch (k) {
    case kTokString: case kTokVariable: case kTokNumber: case kTokOpenParen: case kTokFunc: case kTokNOT:
        start(nw);
        break;
    case kTokIncr: case kTokDecr:
        // With nothing in front of it the operator can only be the prefix form.
        nw->value.kind = k == kTokIncr ? kTokPreIncr : kTokPreDecr;
        start(nw);
        break;
    case kTokCloseParen: case kTokExpr: case kTokPreIncr: case kTokPreDecr: case kTokPostIncr: case kTokPostDecr:
        fail = kSilent;
        break;
    default:
        fail = kInvalidExpr;
        break;
    }
    return true;
}

bool TreeBuilder::placeOperand(CParseNode* nw, int32_t k, int32_t ck) {
    // The text is merged into the node already there, and false tells the caller that the new node
    // can be used again.
    if (ck == kTokString || ck == kTokVariable) {
        // Words in a row are one text: a space between them unless they were glued.
        if (!glue && *cur->value.Text()) {
            if (!cur->value.hasText) cur->value.NewString();
            cur->value.AppendText(" ", 1);
        } else {
            glue = false;
        }
        std::string t = nw->value.Text();
        if (!cur->value.hasText) {
            std::string old = cur->value.Text();
            cur->value.NewString();
            cur->value.SetString(old.c_str());
        }
        cur->value.AppendText(t.data(), t.size());
        return false;
    }
    if (ck == kTokOpenParen || inRange(ck, kTokPlusEQ, kTokDecr) || ck == kTokAssign || ck == kTokStmtSep) {
        attach(nw);
    } else if (ck == kTokFunc) {
        addArgument(nw);
    } else if (k != kTokNumber && (ck == kTokPreIncr || ck == kTokPreDecr)) {
        // The prefix operator takes the variable's name into its own text instead of getting a
        // child, which is where evalIncrement looks for it.
        cur->value.NewString();
        cur->value.SetString(nw->value.Text());
        return false;
    } else {
        // Two values without an operator between them, such as 1 2, end here.
        invalidAfter(ck);
    }
    return true;
}

bool TreeBuilder::placeOpenParen(CParseNode* nw, int32_t ck) {
    if (ck == kTokFunc && !cur->value.argListOpen) {
        // The parenthesis after a function name only opens the argument list and gets no node of
        // its own.
        cur->value.argListOpen = 1;
        return false;
    }
    if (ck == kTokOpenParen || inRange(ck, kTokPlusEQ, kTokAND) || inRange(ck, kTokEQ, kTokNOT) ||
        ck == kTokAssign || ck == kTokStmtSep)
        insertBelow(cur, nw);
    else
        invalidAfter(ck);
    return true;
}

bool TreeBuilder::placeCloseParen(int32_t ck) {
    if (ck == kTokFunc && cur->value.argListOpen) {
        cur->value.argListOpen = 0;
        return false;
    }
    // Looks upwards for the nearest group or argument list that is still open; without one the
    // parenthesis has no partner and the parse fails.
    CParseNode* n = cur;
    while (n && n->value.kind != kTokOpenParen && !(n->value.kind == kTokFunc && n->value.argListOpen)) n = n->parent;
    if (!n) {
        fail = kSilent;
    } else {
        // From here on the group is a leaf for the climbs, so later operators treat it as one
        // operand and do not reach inside.
        if (n->value.kind == kTokOpenParen) n->value.kind = kTokExpr;
        else n->value.argListOpen = 0;
        cur = n;
    }
    return false;
}

bool TreeBuilder::placeArithmetic(CParseNode* nw, int32_t k, int32_t ck) {
    // Needs a finished operand on the left. A string literal is not accepted there, so "a" + 1 is
    // refused while 1 + "a" is allowed.
    if (!(ck == kTokNumber || ck == kTokVariable || ck == kTokFunc || ck == kTokExpr || ck > 35)) {
        fail = kInvalidExpr;
        return true;
    }
    CParseNode* s;
    if (!climb(arithPass, arithStop, &s)) {
        fail = kInvalidToken;
        return true;
    }
    if (!s) {
        insertBelow(nullptr, nw);
    } else if (rankOf(k) > rankOf(s->value.kind)) {
        // The new operator binds tighter, so it takes only the last operand. Equal ranks go to the
        // branch below, which groups from the left: 8 - 3 - 2 is (8 - 3) - 2 and gives 3.
        insertBelow(s, nw);
    } else {
        // The new operator binds looser: it takes s's place and s becomes its left operand.
        CParseNode* p = s->parent;
        nw->parent = p;
        if (p) {
            // The parent may hold s on either side, so the link that pointed at s is the one to
            // change.
            if (p->left == s) p->left = nw;
            else p->right = nw;
        }
        nw->left = s;
        s->parent = nw;
        if (s == root) root = nw;
        cur = nw;
    }
    return true;
}

// Returns true when the node was used up and false when it can serve for the next token. On true
// the caller must still look at fail, since a refused node also returns true without being linked.
bool TreeBuilder::place(CParseNode* nw, int32_t k) {
    if (!cur) return placeFirst(nw, k);
    int32_t ck = cur->value.kind;
    switch (k) {
    case kTokComma:
        // Commas separate arguments and leave no trace in the tree; outside a call they are an
        // error.
        if (ck == kTokFunc) return false;
        fail = kInvalidExpr;
        return true;
    case kTokString: case kTokVariable: case kTokNumber:
        return placeOperand(nw, k, ck);
    case kTokRegExp:
        if (ck == kTokFunc) addArgument(nw);
        else fail = kInvalidExpr;
        return true;
    case kTokOpenParen:
        return placeOpenParen(nw, ck);
    case kTokCloseParen:
        return placeCloseParen(ck);
    case kTokFunc:
        // A call can be the right side of an operator but not the argument of another call.
        if (ck == kTokOpenParen || inRange(ck, kTokMulEQ, kTokNOT) || ck == kTokAssign) attach(nw);
        else invalidAfter(ck);
        return true;
    case kTokPlusEQ: case kTokMinusEQ: case kTokMulEQ: case kTokDivEQ: case kTokModEQ: case kTokAssign:
        climbAndInsert(nw, assignPass, assignStop);
        return true;
    case kTokOR: case kTokAND:
        climbAndInsert(nw, logicPass, logicStop);
        return true;
    case kTokEQ: case kTokNE: case kTokciEQ: case kTokciNE: case kTokGT: case kTokGE: case kTokLT: case kTokLE:
        climbAndInsert(nw, comparePass, compareStop);
        return true;
    case kTokStmtSep:
        climbAndInsert(nw, stmtPass, stmtStop);
        return true;
    case kTokNOT:
        if (ck == kTokOpenParen || ck == kTokOR || ck == kTokAND || inRange(ck, kTokEQ, kTokLE) || ck == kTokAssign ||
            ck == kTokStmtSep)
            insertBelow(cur, nw);
        else
            invalidAfter(ck);
        return true;
    case kTokIncr: case kTokDecr:
        if (ck == kTokVariable) {
            // The variable's node itself becomes the postfix operator. Its text already holds the
            // name, so no new node is needed.
            cur->value.kind = k == kTokIncr ? kTokPostIncr : kTokPostDecr;
            return false;
        }
        nw->value.kind = k == kTokIncr ? kTokPreIncr : kTokPreDecr;
        insertBelow(cur, nw);
        return true;
    case kTokBitOR: case kTokBitXOR: case kTokBitAND: case kTokPlus: case kTokMinus: case kTokMul: case kTokDiv:
    case kTokModulus:
        return placeArithmetic(nw, k, ck);
    default:
        fail = kSilent;
        return true;
    }
}

}  // namespace

// Returns a tree that the caller must free with DestroyParseTree, or null when the text is null,
// blank or not valid.
CParseNode* CExpression::BuildParseTree(const char* text, size_t length) {
    if (!text) return nullptr;
    const char* b = text;
    const char* e = text + length;
    // The text may end at a NUL before length.
    const char* nul = static_cast<const char*>(memchr(b, 0, length));
    // The earlier of length and the first NUL ends the text.
    if (nul) e = nul;
    while (b < e && (*b == ' ' || *b == '\t')) b++;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
    if (b == e) return nullptr;
    std::string whole(b, size_t(e - b));
    RuleLog(6, "BuildParseTree: '%.*s'", int(e - b), b);

    TreeBuilder t;
    // A spare node that is used again when a token was merged or dropped, so words and commas cost
    // no allocation.
    CParseNode* fresh = nullptr;
    const char* pos = b;
    while (pos < e && *pos && t.fail == TreeBuilder::kOk) {
        if (!fresh) {
            fresh = new (std::nothrow) CParseNode;
            if (!fresh) {
                t.fail = TreeBuilder::kMemory;
                break;
            }
        }
        CParseNode* nw = fresh;
        const char* tokStart = pos;
        const char* next = NextToken(pos, e, &nw->value, t.cur ? &t.cur->value : nullptr);
        if (!next) {
            t.fail = TreeBuilder::kMemory;
            break;
        }
        int32_t k = nw->value.kind;
        if (k == kTokString || k == kTokVariable || k == kTokNumber) {
            if (next >= e || !*next || !isspace(static_cast<unsigned char>(*next))) t.glue = true;
        }
        pos = next;
        // An undefined token with more text after it is an error; when nothing follows, the text
        // has ended and the loop stops normally.
        if (k == kTokUndef) {
            const char* s = tokStart;
            while (s < next && isSpaceOrLine(*s)) s++;
            if (next < e && *next) {
                RuleLog(1, "BuildParseTree: Unknown token: %.*s", int(next - s), s);
                t.fail = TreeBuilder::kInvalidExpr;
            }
            break;
        }
        // Tested here as well, to avoid three calls per token when nobody wants the dump.
        if (RuleLogWanted(6)) {
            PrintNode("Root", t.root, 0);
            PrintNode("Curr", t.cur, 0);
            PrintNode("New", nw, 0);
        }
        bool consumed = t.place(nw, k);  // new joined the tree (a fresh spare is needed)
        // A node refused by place() was not linked, and fresh still points to it, so the clean-up
        // below frees it exactly once.
        if (t.fail != TreeBuilder::kOk) {
            if (t.fail == TreeBuilder::kInvalidToken) {
                RuleLog(1, "BuildParseTree: Invalid token %s before %s", ExprKindName(t.reachedKind), ExprKindName(k));
            }
            break;
        }
        if (consumed) fresh = nullptr;
        else fresh->ResetValue();
    }
    // The evaluator, the printing and the copying recurse, so a tree that is too deep is refused
    // here, before any of them sees it.
    if (t.fail == TreeBuilder::kOk && t.root && treeDepth(t.root) > kMaxExprDepth) t.fail = TreeBuilder::kInvalidExpr;
    if (t.fail == TreeBuilder::kInvalidExpr) RuleLog(1, "BuildParseTree: Invalid expression '%s'", whole.c_str());
    if (t.fail == TreeBuilder::kMemory) RuleLog(0, "BuildParseTree: Out of memory parsing expression '%s'", whole.c_str());
    if (t.fail != TreeBuilder::kOk) {
        // The spare (the token that failed, when it did not join the tree) is never linked.
        DestroyParseTree(fresh);
        DestroyParseTree(t.root);
        return nullptr;
    }
    DestroyParseTree(fresh);
    if (RuleLogWanted(6)) PrintNode("Final", t.root, 0);
    return t.root;
}

// ---- printing ----

namespace {

struct tPrintOut {
    char* buf;
    size_t size;
    size_t used;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // Nothing is added once only the byte for the NUL is left.
        if (used + 1 >= size) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf + used, size - used, format, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length it wanted, not what it wrote. With size 10, used 6 and a
        // piece of 8, only 3 characters fit and used becomes 9, which blocks further output.
        used += size_t(n) < size - used ? size_t(n) : size - used - 1;
    }
};

void printTree(tPrintOut& out, CParseNode* node, bool recurse, int depth) {
    if (!node || depth > kMaxExprDepth + 2) return;
    tExprToken& v = node->value;
    if (v.kind == kTokFunc) {
        out.add(" %s(", v.Text());
        std::vector<CParseNode*> args = FunctionArguments(node);
        // At most four arguments are printed.
        size_t n = args.size() < 4 ? args.size() : 4;
        for (size_t i = n; i-- > 0;) {
            // Printed without recursion, because the left link of an argument leads to the next
            // argument and not to an operand.
            printTree(out, args[i], false, depth + 1);
            if (i > 0) out.add(",");
        }
        out.add(" )");
        return;
    }
    // Left side, symbol, right side: the output has the order of the source. Without recurse only
    // the node itself is printed.
    if (recurse) printTree(out, node->left, true, depth + 1);
    switch (v.kind) {
    case kTokString: out.add(" \"%s\"", v.Text()); break;
    case kTokNumber: out.add(" %ld", long(v.number)); break;
    case kTokVariable: out.add(" %s", v.Text()); break;
    case kTokRegExp: out.add(" /%s/", v.Text()); break;
    default:
        out.add(" %s", v.kind >= 0 && v.kind < kTokKindCount ? kExprPrintSymbols[v.kind] : "???");
        break;
    }
    if (recurse && out.used + 1 < out.size) printTree(out, node->right, true, depth + 1);
}

}  // namespace

// Returns the number of characters written, without the NUL. The buffer is set to empty first, so
// a null node leaves an empty string.
size_t CExpression::PrintTree(char* buffer, size_t size, CParseNode* node, bool recurse) {
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    tPrintOut out{buffer, size, 0};
    printTree(out, node, recurse, 0);
    return out.used;
}

void CExpression::PrintNode(const char* label, const CParseNode* node, int indent) {
    // The indent grows by two per level, so this also limits the depth of the recursion.
    if (!RuleLogWanted(6) || indent > 2 * kMaxExprDepth) return;
    // The blanks array holds 24 characters and the NUL, so deeper nodes share the same indent.
    int pad = indent > 24 ? 24 : indent;
    char blanks[25];
    memset(blanks, ' ', size_t(pad));
    blanks[pad] = 0;
    const char* l = label ? label : "";
    const char* sep = label ? ": " : "";
    if (!node) {
        RuleLog(6, "%s%s%sn=NULL", blanks, l, sep);
        return;
    }
    const tExprToken& v = node->value;
    if (v.kind == kTokNumber)
        RuleLog(6, "%s%s%sn=%p, value=%ld, left=%p, right=%p", blanks, l, sep, static_cast<const void*>(node),
                long(v.number), static_cast<const void*>(node->left), static_cast<const void*>(node->right));
    else if (v.kind == kTokVariable)
        RuleLog(6, "%s%s%sn=%p, var: %s, left=%p, right=%p", blanks, l, sep, static_cast<const void*>(node),
                v.text.c_str(), static_cast<const void*>(node->left), static_cast<const void*>(node->right));
    else
        RuleLog(6, "%s%s%sn=%p, type=%s, left=%p, right=%p", blanks, l, sep, static_cast<const void*>(node),
                ExprKindName(v.kind), static_cast<const void*>(node->left), static_cast<const void*>(node->right));
    if (node->left) PrintNode(nullptr, node->left, indent + 2);
    if (node->right) PrintNode(nullptr, node->right, indent + 2);
}

// ---- variable tables ----

CVarTable gDeclaredVars;

// Goes through the entries in order. The hash rejects most other names cheaply, but the names are
// still compared, since two can share a hash. The name must come without its '$'.
CVarTable::tVarEntry* CVarTable::Find(const char* name) {
    uint32_t h = HashStr(name);
    for (tVarEntry& e : entries_)
        if (e.hash == h && e.name == name) return &e;
    return nullptr;
}

int32_t CVarTable::Add(const char* name, const char* value) {
    if (!name) return 1002;
    // Names are stored without the '$', so "$x" and "x" mean the same entry.
    if (*name == '$') name++;
    if (tVarEntry* e = Find(name)) {
        // Keeps a variable declared without a value apart from one holding empty text: Get returns
        // null for the first and "" for the second.
        e->hasValue = value != nullptr;
        e->value = value ? value : "";
        return 0;
    }
    entries_.push_back(tVarEntry{HashStr(name), name, value != nullptr, value ? value : ""});
    return 0;
}

int32_t CVarTable::Set(const char* name, const char* value) {
    if (!name) return 1002;
    if (tVarEntry* e = Find(name)) {
        e->hasValue = value != nullptr;
        e->value = value ? value : "";
        return 0;
    }
    // A name given with its '$' is not found above; Add strips the sign and then updates the entry
    // that exists or makes a new one.
    return Add(name, value);
}

// Null means unknown or without a value. The pointer refers to the table's own string, so it must
// be copied if the variable may be set again while it is in use.
const char* CVarTable::Get(const char* name) {
    if (!name) return nullptr;
    if (*name == '$') name++;
    tVarEntry* e = Find(name);
    return e && e->hasValue ? e->value.c_str() : nullptr;
}

// Also true for a variable that has no value. The name is looked up as given, so a leading '$' is
// not removed here.
bool CVarTable::Has(const char* name) { return name && Find(name) != nullptr; }

void CVarTable::Clear() { entries_.clear(); }
