// IS Script: the evaluation of a parse tree, without recursion.
#include <cinttypes>
#include <cstring>
#include <new>
#include <strings.h>

#include "http/rules/rule_regex.h"
#include "http/script/is_script.h"
#include "http/var_tables.h"
#include "is_script_tree.h"
#include "script_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

using namespace RuleRegex;

namespace {
// The room Regex allocates, once per evaluation and only when a pattern is met.
constexpr size_t kRegexWorkSize = 4096;
}

// An expression without a pattern never allocates the buffer; delete[] accepts the null pointer
// that is then left.
tISScriptEval::~tISScriptEval() { delete[] regexWork; }

// The view carries its own length because the expression text need not end in a NUL. The string is
// built anew on every call, so callers ask for it only for a message about a failure or when the
// log level is on.
std::string tISScriptEval::ExprForLog() const { return LogEscapeText(std::string_view(expr, exprLength), 300); }

// Compiles the pattern held by node and returns its code, or null when the node is no pattern,
// memory is short or the pattern is invalid. Callers take null as "does not match". The result
// points into the shared buffer, so the next call overwrites it: use it before compiling another
// pattern.
const uint8_t* tISScriptEval::Regex(CParseNode* node) {
    if (!node || node->value.kind != kTokRegExp) return nullptr;
    if (!regexWork) regexWork = new (std::nothrow) uint8_t[kRegexWorkSize];
    if (!regexWork) return nullptr;
    // One buffer serves every pattern of the expression: each is compiled where it is used.
    if (RegComp(node->value.text.c_str(), regexWork, kRegexWorkSize - 1) != kRegOK) {
        ISLog(conn, 0, "Invalid IS Script regexp: '/%s/'", LogEscapeText(node->value.text, 200).c_str());
        return nullptr;
    }
    return regexWork;
}

bool ISNodeIsString(const CParseNode* n) { return n && n->value.kind == kTokString; }
bool ISNodeIsRegex(const CParseNode* n) { return n && n->value.kind == kTokRegExp; }

// Gives a node's value as text without changing its kind. Digits are written into the node's own
// numberText, so the texts of two different operands can be held at the same time, as the
// comparisons do. The pointer stays good only until the node is set again.
const char* ISNodeText(CParseNode* n) {
    if (!n) return "";
    if (n->value.kind == kTokString || n->value.kind == kTokRegExp || n->value.kind == kTokVariable)
        return n->value.hasText ? n->value.text.c_str() : "";
    snprintf(n->value.numberText, sizeof n->value.numberText, "%" PRId64, n->value.number);
    return n->value.numberText;
}

// Reads the integer at the start of a text and ignores what follows: "12abc" gives 12, "abc" gives
// 0. A leading 0 selects octal, so "010" gives 8 and "09" gives 0, because the 9 ends the digits.
// Blanks and a plus sign are not skipped. Too large a value returns false and leaves *value alone.
bool ISLeadingInteger(const char* text, int64_t* value) {
    const char* p = text ? text : "";
    bool neg = *p == '-';
    if (neg) p++;
    unsigned base = *p == '0' ? 8 : 10;
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; *p >= '0' && *p < char('0' + base); p++) {
        unsigned d = unsigned(*p - '0');
        // Tested before the multiplication, so v cannot wrap. With the positive limit
        // 9223372036854775807 and v = 922337203685477580, a next digit 7 passes but 8 is refused;
        // after a minus sign the limit is one higher and 8 passes too.
        if (v > (limit - d) / base) return false;
        v = v * base + d;
    }
    *value = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

// Gives the operand as a number: a missing node, a pattern and an unevaluated reference count as
// 0, a text counts as its leading integer. False means only that the digits of a text exceed 64
// bits.
bool ISNodeNumber(CParseNode* n, int64_t* value) {
    if (!n) {
        *value = 0;
        return true;
    }
    switch (n->value.kind) {
    case kTokString:
        return ISLeadingInteger(n->value.text.c_str(), value);
    case kTokRegExp: case kTokVariable:
        *value = 0;
        return true;
    default:
        *value = n->value.number;
        return true;
    }
}

// Turns n into a text result in place. Too long a text returns false with the node untouched, so
// the caller can still report the failure.
bool ISSetText(CParseNode* n, const char* text, size_t length) {
    if (length > kISScriptMaxResult) return false;
    ISTokenSet(&n->value, text, length);
    n->value.kind = kTokString;
    // On a text node this field doubles as the mark of an empty variable. It is cleared here, so
    // whoever wants the mark must set it after this call.
    n->value.argListOpen = 0;
    return true;
}

// Overwrites the operator or operand with its numeric result. Only the token changes; the links to
// parent and operands stay, so the walk can go on climbing and the tree can still be freed.
void ISSetNumber(CParseNode* n, int64_t value) {
    n->value.Reset();
    n->value.kind = kTokNumber;
    n->value.number = value;
}

namespace {

// A text is true whatever it says, even a quoted '0'; the exception is the empty value of a
// variable, which Leaf marks. A variable holding "0" has become the number 0 by then and is false.
bool Truth(const CParseNode* n) {
    if (!n) return false;
    if (n->value.kind == kTokString) return n->value.argListOpen != kEmptyVarMark;
    if (n->value.kind == kTokRegExp) return true;
    return n->value.number != 0;
}

// The variable a reference such as "$n" or "${n}" names.
std::string ReferenceName(const std::string& ref) {
    // For "${n}" the size is 4, so one character is taken from position 2: "n".
    if (ref.size() >= 3 && ref[0] == '$' && ref[1] == '{' && ref.back() == '}') return ref.substr(2, ref.size() - 3);
    if (!ref.empty() && ref[0] == '$') return ref.substr(1);
    return ref;
}

// Reduces a parse tree to one value: each handler replaces its node's token by the result, which
// the parent then reads as an operand. A handler that returns false ends the walk, and the
// half-reduced tree is left to the caller to free.
class tISWalk {
  public:
    explicit tISWalk(tISScriptEval& e) : ev(e) {}
    bool Run(CParseNode* root);

  private:
    CParseNode* NextOperand(CParseNode* n);
    bool Compute(CParseNode* n);
    bool Leaf(CParseNode* n);
    bool Logical(CParseNode* n);
    bool Arithmetic(CParseNode* n);
    bool Equality(CParseNode* n);
    bool Ordering(CParseNode* n);
    bool Step(CParseNode* n);
    bool Fail(const char* format);
    bool Invalid(const char* message);

    tISScriptEval& ev;
};

bool tISWalk::Fail(const char* what) {
    ISLog(ev.conn, 0, "%s in IS Script expression '%s'", what, ev.ExprForLog().c_str());
    return false;
}

// Logs the detail at level 1 and the expression at level 0, so the failure shows even when details
// are off.
bool tISWalk::Invalid(const char* message) {
    ISLog(ev.conn, 1, "%s", message);
    ISLog(ev.conn, 0, "Invalid IS Script expression '%s'", ev.ExprForLog().c_str());
    return false;
}

// The operand to evaluate before n, or null when n can be computed.
CParseNode* tISWalk::NextOperand(CParseNode* n) {
    CParseNode* l = n->left;
    CParseNode* r = n->right;
    switch (n->value.kind) {
    case kTokExpr: case kTokNOT:
        return r && !r->evaluated ? r : nullptr;
    case kTokOR: case kTokAND:
        if (l && !l->evaluated) return l;
        // A missing operand also ends here; Logical then reports it.
        if (!l || !r || r->evaluated) return nullptr;
        // Short circuit: the right operand is not evaluated when the left one decides.
        if ((n->value.kind == kTokAND) != Truth(l)) {
            ISLog(ev.conn, 6, "IS Script eval short circuit %s", n->value.kind == kTokAND ? "&&" : "||");
            return nullptr;
        }
        return r;
    case kTokFunc: {
        if (!l || l->evaluated) return nullptr;
        if (ISFunctionIsSplit(n) && l->left) {
            // Marking it keeps Leaf from replacing the reference by its value, since @split needs
            // the variable's name to write to it.
            l->evaluated = 1;  // the variable is read by the function itself
            return l->left->evaluated ? nullptr : l->left;
        }
        // Arguments hang in a chain of left links, each the parent of the next. For @substr($name,
        // 0, 3) the walk starts at 3 and climbs through 0 and $name to the call, so the last
        // argument is evaluated first.
        CParseNode* deepest = l;
        while (deepest->left && !deepest->left->evaluated) deepest = deepest->left;
        return deepest;
    }
    case kTokBitOR: case kTokBitXOR: case kTokBitAND: case kTokPlus: case kTokMinus: case kTokMul: case kTokDiv:
    case kTokModulus: case kTokEQ: case kTokNE: case kTokciEQ: case kTokciNE: case kTokGT: case kTokGE: case kTokLT:
    case kTokLE:
        // Left goes before right, and the order shows when an operand writes a variable: with $i
        // at 2, `$i++ == $i` compares 2 with 3.
        if (l && !l->evaluated) return l;
        if (r && !r->evaluated) return r;
        return nullptr;
    default:
        return nullptr;  // leaves; an argument's left link is the next argument, evaluated by its call
    }
}

// Goes down to the operand a node still needs, computes it and climbs by the parent links until it
// leaves the root. For `1 + 2` the path is +, 1, +, 2, +, and then the root holds 3. The links
// replace a call stack, so a deep tree costs no stack space.
bool tISWalk::Run(CParseNode* root) {
    CParseNode* n = root;
    while (n) {
        if (!n->evaluated) {
            if (ModuleLogOn(kLogHTTPScript, 5)) ISLog(ev.conn, 5, "eval %s", ISKindName(n->value.kind));
            if (CParseNode* next = NextOperand(n)) {
                n = next;
                continue;
            }
            if (!Compute(n)) return false;
            // Without this mark the parent would choose the same operand again and the walk would
            // never end.
            n->evaluated = 1;
        }
        n = n->parent;
    }
    return true;
}

bool tISWalk::Compute(CParseNode* n) {
    switch (n->value.kind) {
    case kTokString: case kTokNumber: case kTokVariable: case kTokRegExp:
        return Leaf(n);
    case kTokExpr: {
        CParseNode* r = n->right;
        // Empty brackets `()` count as 1.
        if (!r) {
            ISSetNumber(n, 1);
        } else if (r->value.kind == kTokString) {
            n->value.kind = kTokString;
            ISTokenSet(&n->value, r->value.text.data(), r->value.text.size());
            // The empty-variable mark must travel with the text, else `($x) && 1` would be true
            // for an empty $x while `$x && 1` is false.
            n->value.argListOpen = r->value.argListOpen;
        } else if (r->value.kind == kTokRegExp) {
            n->value.kind = kTokRegExp;
            ISTokenSet(&n->value, r->value.text.data(), r->value.text.size());
        } else {
            ISSetNumber(n, r->value.number);
        }
        return true;
    }
    // The parser turns an opening bracket into kTokExpr when its partner arrives, so one that
    // still has this kind was never closed.
    case kTokOpenParen:
        return Fail("Unmatched open bracket '('");
    case kTokCloseParen:
        return Fail("Unmatched close bracket ')'");
    case kTokFunc:
        if (n->value.argListOpen) return Fail("Unmatched open bracket '('");
        if (!n->value.hasText || n->value.text.empty()) {
            ISLog(ev.conn, 1, "IS Script function token, pointer went NULL");
            return Invalid("IS Script function without name");
        }
        return ISEvalFunction(ev, n);
    case kTokNOT:
        // A ! without an operand gives 0, not an error.
        ISSetNumber(n, n->right && !Truth(n->right) ? 1 : 0);
        return true;
    case kTokOR: case kTokAND:
        return Logical(n);
    case kTokBitOR: case kTokBitXOR: case kTokBitAND: case kTokPlus: case kTokMinus: case kTokMul: case kTokDiv:
    case kTokModulus:
        return Arithmetic(n);
    case kTokEQ: case kTokNE: case kTokciEQ: case kTokciNE:
        return Equality(n);
    case kTokGT: case kTokGE: case kTokLT: case kTokLE:
        return Ordering(n);
    case kTokPreIncr: case kTokPreDecr: case kTokPostIncr: case kTokPostDecr:
        return Step(n);
    default:
        return false;  // a bare ++ or --: fails without a message
    }
}

// Evaluates a node without operands. Substitution writes to the connection's expandBuf, which the
// next leaf uses again, so the text is copied into the node at once.
bool tISWalk::Leaf(CParseNode* n) {
    tISScriptConn& c = ev.conn;
    switch (n->value.kind) {
    case kTokNumber:
        return true;
    case kTokString:
        // A text whose references cannot be substituted stays as written.
        if (SubstituteVars(c, n->value.text.c_str(), c.expandBuf, sizeof c.expandBuf))
            ISTokenSet(&n->value, c.expandBuf, strlen(c.expandBuf));
        return true;
    case kTokRegExp:
        // The literal form keeps a value such as "a.c" from acting as a pattern; it matches only
        // those three characters. Here a failed substitution is an error, while a plain text stays
        // as it was.
        if (!SubstituteVarsLiteral(c, n->value.text.c_str(), c.expandBuf, sizeof c.expandBuf))
            return Fail("Unable to substitute the variables");
        ISTokenSet(&n->value, c.expandBuf, strlen(c.expandBuf));
        ev.Regex(n);  // an invalid pattern is logged here and never matches
        return true;
    default:
        break;
    }
    // A variable reference: its value is data, a number when it reads as one, else a text.
    if (!SubstituteVars(c, n->value.text.c_str(), c.expandBuf, sizeof c.expandBuf))
        return Fail("Unable to substitute the variables");
    int64_t v;
    // Makes `$n + 1` with $n at "5" a sum, giving 6, rather than a joined text.
    if (ParseNumberLiteral(c.expandBuf, &v)) {
        ISSetNumber(n, v);
        return true;
    }
    size_t len = strlen(c.expandBuf);
    // Cannot fail here: expandBuf holds at most 8191 characters before its NUL, which is the limit
    // ISSetText checks.
    ISSetText(n, c.expandBuf, len);
    if (len == 0) n->value.argListOpen = kEmptyVarMark;
    return true;
}

bool tISWalk::Logical(CParseNode* n) {
    if (!n->left || !n->right) return Invalid("IS Script arithmetic operator missing operands");
    bool l = Truth(n->left);
    bool result;
    if (n->value.kind == kTokAND) {
        // An unevaluated right side means that the left one decided, so its value must not be
        // read.
        result = l && n->right->evaluated && Truth(n->right);
    } else {
        result = l || (n->right->evaluated && Truth(n->right));
    }
    ISSetNumber(n, result ? 1 : 0);
    return true;
}

bool tISWalk::Arithmetic(CParseNode* n) {
    CParseNode* l = n->left;
    CParseNode* r = n->right;
    if (!l || !r) return Invalid("IS Script arithmetic operator missing operands");
    int32_t k = n->value.kind;
    // One text operand is enough to make + join: $s at "abc" plus 1 gives "abc1". The other
    // operators read texts as their leading integers.
    if (k == kTokPlus && (ISNodeIsString(l) || ISNodeIsString(r))) {
        std::string joined = ISNodeText(l);
        joined += ISNodeText(r);
        if (!ISSetText(n, joined.data(), joined.size())) return Fail("Result longer than 8191 characters");
        return true;
    }
    int64_t a, b, v = 0;
    if (!ISNodeNumber(l, &a) || !ISNodeNumber(r, &b)) return Fail("Integer overflow");
    if (ModuleLogOn(kLogHTTPScript, 7))
        ISLog(ev.conn, 7, "eval '%s' left=%" PRId64 ", right=%" PRId64, ISKindName(k), a, b);
    bool overflow = false;
    switch (k) {
    case kTokBitOR: v = a | b; break;
    case kTokBitXOR: v = a ^ b; break;
    case kTokBitAND: v = a & b; break;
    // The builtins report overflow instead of letting signed arithmetic overflow, which is
    // undefined in C++.
    case kTokPlus: overflow = __builtin_add_overflow(a, b, &v); break;
    case kTokMinus: overflow = __builtin_sub_overflow(a, b, &v); break;
    case kTokMul: overflow = __builtin_mul_overflow(a, b, &v); break;
    case kTokDiv: case kTokModulus:
        if (b == 0) return Fail("Division by zero");
        // The lowest 64-bit number divided by -1 has no 64-bit result, and computing either / or %
        // on this pair is undefined. The remainder is mathematically 0, so it is set without
        // dividing.
        if (a == INT64_MIN && b == -1) {
            if (k == kTokDiv) return Fail("Integer overflow");
            v = 0;
        } else {
            v = k == kTokDiv ? a / b : a % b;
        }
        break;
    default: break;
    }
    if (overflow) return Fail("Integer overflow");
    ISSetNumber(n, v);
    if (ModuleLogOn(kLogHTTPScript, 5)) ISLog(ev.conn, 5, "eval '%s' val=%" PRId64, ISKindName(k), v);
    return true;
}

bool tISWalk::Equality(CParseNode* n) {
    CParseNode* l = n->left;
    CParseNode* r = n->right;
    if (!l || !r) return Invalid("IS Script equality operator missing operands.");
    int32_t k = n->value.kind;
    bool ci = k == kTokciEQ || k == kTokciNE;
    bool eq = k == kTokEQ || k == kTokciEQ;
    bool result;
    // Compares as text when the left side is a text, the right side is a pattern or the operator
    // ignores case. A text on the right alone does not do it: `12 == '12abc'` compares numbers,
    // reads 12 from the text and gives 1.
    if (ci || ISNodeIsString(l) || ISNodeIsRegex(r)) {
        const char* text = ISNodeText(l);
        if (ISNodeIsRegex(r)) {
            // A pattern that does not compile makes equality false and inequality true.
            const uint8_t* code = ev.Regex(r);
            if (eq) {
                result = code && RegSearch(text, code, nullptr);
            } else {
                result = !code || !RegMatchHere(text, code, text, nullptr);
            }
        } else {
            const char* other = ISNodeText(r);
            bool same = ci ? strcasecmp(text, other) == 0 : strcmp(text, other) == 0;
            result = eq ? same : !same;
        }
    } else {
        int64_t a, b;
        if (!ISNodeNumber(l, &a) || !ISNodeNumber(r, &b)) return Fail("Integer overflow");
        result = eq ? a == b : a != b;
    }
    ISSetNumber(n, result ? 1 : 0);
    return true;
}

bool tISWalk::Ordering(CParseNode* n) {
    CParseNode* l = n->left;
    CParseNode* r = n->right;
    if (!l || !r) return Invalid("IS Script comparison operator missing operands.");
    int cmp;
    if (ISNodeIsString(l) || ISNodeIsRegex(r)) {
        const char* text = ISNodeText(l);
        if (ISNodeIsRegex(r)) {
            const uint8_t* code = ev.Regex(r);
            // A pattern has no order, so a match counts as 1 and anything else as 0: > is then
            // true on a match, <= without one, >= in both cases and < in neither.
            cmp = code && RegSearch(text, code, nullptr) ? 1 : 0;
        } else {
            // Texts compare byte by byte, so "10" sorts before "9".
            cmp = strcmp(text, ISNodeText(r));
        }
    } else {
        int64_t a, b;
        if (!ISNodeNumber(l, &a) || !ISNodeNumber(r, &b)) return Fail("Integer overflow");
        // Compares instead of subtracting, because a - b could overflow.
        cmp = a < b ? -1 : a > b ? 1 : 0;
    }
    bool result = false;
    switch (n->value.kind) {
    case kTokGT: result = cmp > 0; break;
    case kTokGE: result = cmp >= 0; break;
    case kTokLT: result = cmp < 0; break;
    default: result = cmp <= 0; break;
    }
    ISSetNumber(n, result ? 1 : 0);
    return true;
}

// Reads the variable by substituting its reference, stores the new value as decimal text and
// leaves the expression's value in the node. With $i at "5" both ++$i and $i++ store "6"; the
// first yields 6, the second 5.
bool tISWalk::Step(CParseNode* n) {
    tISScriptConn& c = ev.conn;
    int32_t k = n->value.kind;
    std::string ref = n->value.text;
    if (!SubstituteVars(c, ref.c_str(), c.expandBuf, sizeof c.expandBuf))
        return Fail("Unable to substitute the variables");
    int64_t old;
    // A variable that does not hold an integer yields 0 and is not written.
    if (!ParseNumberLiteral(c.expandBuf, &old)) {
        ISSetNumber(n, 0);
        return true;
    }
    int64_t now;
    bool up = k == kTokPreIncr || k == kTokPostIncr;
    // Checked before SetVar, so on overflow the variable keeps its old value.
    if (up ? __builtin_add_overflow(old, 1, &now) : __builtin_sub_overflow(old, 1, &now))
        return Fail("Integer overflow");
    char digits[32];
    snprintf(digits, sizeof digits, "%" PRId64, now);
    if (c.templateVars && !c.templateVars->SetVar(ReferenceName(ref).c_str(), digits))
        return Fail("Out of memory");
    ISSetNumber(n, (k == kTokPreIncr || k == kTokPreDecr) ? now : old);
    return true;
}

}  // namespace

// Parses the text into a tree, lets tISWalk reduce it to its root and copies the root's value out.
// The outputs are written only once the result is certain.
bool EvalISScript(tISScriptConn& conn, const char* text, size_t length, const char** textResult, int64_t* value,
                  bool* isNumber) {
    if (!text) {
        ModuleLog(kLogHTTPScript, 5, "Eval: '(NULL)'");
        return false;
    }
    const void* nul = memchr(text, 0, length);
    if (nul) length = size_t(static_cast<const char*>(nul) - text);
    tISScriptEval ev(conn, text, length);
    if (ModuleLogOn(kLogHTTPScript, 5)) ModuleLog(kLogHTTPScript, 5, "Eval: '%s'", ev.ExprForLog().c_str());
    tISParser parser(ev);
    bool ok = false;
    // Nodes and strings throw when memory runs out. The parser lives outside the try block, so the
    // tree built so far can still be reached and freed afterwards.
    try {
        ok = parser.Parse(text, text + length);
        // A text of nothing but blanks has no tree; it counts as the number 0.
        if (ok && !parser.root) {
            ISLog(conn, 5, "IS Script expression result = 0");
            *isNumber = true;
            *value = 0;
            if (textResult) *textResult = "";
            return true;
        }
        ok = ok && tISWalk(ev).Run(parser.root);
    } catch (const std::bad_alloc&) {
        ISLog(conn, 0, "Out of memory evaluating IS Script expression '%s'", ev.ExprForLog().c_str());
        ok = false;
    }
    CParseNode* root = parser.root;
    if (ok) {
        if (root->value.kind == kTokString) {
            const std::string& t = root->value.text;
            if (t.size() > kISScriptMaxResult) {
                ISLog(conn, 0, "Result longer than 8191 characters in IS Script expression '%s'",
                      ev.ExprForLog().c_str());
                ok = false;
            } else {
                // The text belongs to the root node, which is destroyed below, so the caller gets
                // the copy in the connection's buffer.
                memcpy(conn.expandBuf, t.data(), t.size());
                conn.expandBuf[t.size()] = 0;
                if (textResult) *textResult = t.empty() ? "" : conn.expandBuf;
                *isNumber = false;
                ISLog(conn, 5, "IS Script expression result = '%s'", LogEscapeText(t, 200).c_str());
            }
        } else {
            *isNumber = true;
            *value = root->value.kind == kTokRegExp ? 0 : root->value.number;
            ISLog(conn, 5, "IS Script expression result = %" PRId64, *value);
        }
    }
    DestroyParseTree(root);
    return ok;
}

// A null text passes with length 0 and is refused by EvalISScript; strlen must not see it.
bool EvalISScriptText(tISScriptConn& conn, const char* text, const char** textResult, int64_t* value,
                      bool* isNumber) {
    return EvalISScript(conn, text, text ? strlen(text) : 0, textResult, value, isNumber);
}
