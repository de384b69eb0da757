// The evaluator of rule expressions and its built-in functions (split, substr, length, indexof,
// upper, lower, rand).
#include <strings.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mime/rule_expr.h"
#include "rule_log.h"
#include "zp/zp_random.h"
#include "zp/zp_regex.h"

namespace {

// Evaluates a parse tree in place: a node's value is written into its own result and resultType,
// and its parent reads it from there. EvalParseTree starts at the root, evalNode picks the work by
// token kind, and operators and named functions go to separate methods once their operands are
// ready. A text result is a pointer stored as an integer, usually into a string held by the same
// node, so it is good only while the tree lives and that string stays unchanged. WorkBuffer is
// shared by the expansions, so its content has to be copied out before the next one. The evaluated
// flag keeps a node that assigns or draws a random number from running twice.
void setText(CParseNode* n, const std::string& text) {
    n->value.temp = text;
    n->value.resultType = kResultText;
    n->result = reinterpret_cast<int64_t>(n->value.temp.c_str());
}

// Leaves value.number as it was. Text() and Number() read that field on function nodes, so those
// nodes use setFuncNumber instead.
void setNumber(CParseNode* n, int64_t v) {
    n->result = v;
    n->value.resultType = kResultNumber;
}

// A result used as a number: a text result has no meaningful numeric value and counts as 0.
int64_t numeric(const CParseNode* n) { return n->value.resultType == kResultText ? 0 : n->result; }

bool isNumberNode(const CParseNode* n) { return n->value.resultType == kResultNumber; }

}  // namespace

// Returns false so that a caller can record the error and fail in one statement. Only the pointer
// to the format is kept, so it must be a string that outlives the expression, such as the literals
// below. The function's name is read from the node's text, so this has to run before a result
// replaces that text.
bool CExpression::setError(const char* format, CParseNode* func) {
    ErrorText = format;
    ErrorFunction = func && func->value.hasText ? func->value.text.c_str() : "";
    // "@split" is kept as "split", because the formats print the '@' themselves.
    if (!ErrorFunction.empty() && ErrorFunction[0] == '@') ErrorFunction.erase(0, 1);
    return false;
}

// Gives a function argument as text. A variable is expanded here from its name and not taken from
// varValue, which is still empty for the first argument of split because evalNode skips that one.
bool CExpression::argValue(CParseNode* arg, std::string* out) {
    if (arg->value.kind == kTokVariable) {
        const char* name = arg->value.hasText ? arg->value.text.c_str() : "";
        if (!ExpandText(name, WorkBuffer, sizeof WorkBuffer)) return false;
        *out = WorkBuffer;
        return true;
    }
    *out = arg->value.Text();
    return true;
}

// Both outputs are written even when evaluation fails; a null tree gives false, 0 and not a
// number. When the result is text, the value handed out is a pointer into the tree, so the tree
// must not be destroyed before the text is used.
bool CExpression::EvalParseTree(CParseNode* root, int64_t* value, bool* isNumber) {
    bool ok = root && evalNode(root, 0);
    if (value) *value = root ? root->result : 0;
    if (isNumber)
        *isNumber = root && (root->value.resultType == kResultNumber ||
                             (root->value.resultType == kResultUnset && root->value.kind == kTokNumber));
    return ok;
}

bool CExpression::evalNode(CParseNode* node, int depth) {
    if (!node) return false;
    // A second visit keeps the first result; without this test an assignment or an increment would
    // take effect again.
    if (node->evaluated) return true;
    // The parser counts the root as level 1 and this count starts at 0, so a tree that passed the
    // parser's depth check stays under this limit.
    if (depth > kMaxExprDepth + 2) return false;
    tExprToken& v = node->value;
    switch (v.kind) {
    case kTokString: {
        const char* t = v.hasText ? v.text.c_str() : "";
        if (!ExpandText(t, WorkBuffer, sizeof WorkBuffer)) return false;
        // The expanded text goes to temp and the source text stays in text. The result points at
        // temp, so even an expansion to nothing gives a non-null result, which the logical
        // operators take as true.
        v.SetTempText(WorkBuffer, strlen(WorkBuffer));
        v.resultType = kResultText;
        node->result = reinterpret_cast<int64_t>(v.temp.c_str());
        break;
    }
    case kTokNumber:
        setNumber(node, v.number);
        break;
    case kTokVariable: {
        int32_t expand = 0;
        const char* val = GetVariable(v.hasText ? v.text.c_str() : "", &expand);
        // An unset variable is no failure. It gives 0 and keeps its result type unset, which +=
        // later uses to tell it from a variable that holds text or a number.
        if (!val) {
            node->result = 0;
            break;
        }
        // Only a value flagged for expansion is tried as an integer: "12" then becomes the number
        // 12. With the flag clear the same value stays text, and numeric() counts text as 0.
        if (expand) {
            if (!ExpandText(val, WorkBuffer, sizeof WorkBuffer)) return false;
            node->varValue = WorkBuffer;
            int64_t n;
            if (ParseScriptInteger(node->varValue.c_str(), &n)) {
                setNumber(node, n);
                break;
            }
        } else {
            node->varValue = val;
        }
        // Points at the node's own copy, so a later assignment to the same variable does not
        // change the text behind this result.
        node->result = reinterpret_cast<int64_t>(node->varValue.c_str());
        v.resultType = kResultText;
        break;
    }
    case kTokRegExp: {
        std::string pattern = v.Text();
        // Expansion comes first, so that the pattern is compiled with the values of its variables
        // filled in.
        if (!ExpandText(pattern.c_str(), WorkBuffer, sizeof WorkBuffer)) return false;
        char compiled[4096];
        int rc = RegComp(WorkBuffer, compiled, 4095);
        // Here the result is the compiler's return code, 0 for success. A pattern that does not
        // compile does not stop the evaluation; compiledPattern() sees the code and the functions
        // treat it as no match.
        node->result = rc;
        if (rc == 0) v.SetTempText(compiled, strlen(compiled));
        break;
    }
    case kTokExpr:
        if (node->right) {
            if (!evalNode(node->right, depth + 1)) return false;
            node->result = node->right->result;
        } else {
            // Empty parentheses count as true.
            node->result = 1;
        }
        break;
    case kTokFunc: {
        // The flag is still set when the text ended before the closing parenthesis of the call.
        if (v.argListOpen) return false;
        std::vector<CParseNode*> args = FunctionArguments(node);
        bool isSplit = false;
        if (v.hasText) {
            const char* name = v.text.c_str();
            if (*name == '@') name++;
            isSplit = strcasecmp(name, "split") == 0;
        }
        for (size_t i = 0; i < args.size(); i++) {
            // The first argument of split is marked as done without being evaluated: split needs
            // the variable itself, to store the rest back into it. A string literal in this place
            // is therefore used unexpanded.
            if (isSplit && i == 0) {
                args[i]->evaluated = 1;
                continue;
            }
            if (!evalNode(args[i], depth + 1)) return false;
        }
        // Cleared after the arguments are evaluated, so that the test below sees only an error of
        // this call and not one left from before.
        ErrorText = nullptr;
        if (!EvalFunctions(node)) return false;
        if (ErrorText) return false;
        break;
    }
    case kTokNOT:
        if (node->right) {
            if (!evalNode(node->right, depth + 1)) return false;
            // A text result is a non-null pointer, so negating any text gives 0, even for an empty
            // one.
            setNumber(node, node->right->result == 0 ? 1 : 0);
        } else {
            setNumber(node, 0);
        }
        break;
    case kTokPreIncr: case kTokPreDecr: case kTokPostIncr: case kTokPostDecr:
        if (!evalIncrement(node)) return false;
        break;
    case kTokAssign: case kTokPlusEQ: case kTokMinusEQ: case kTokMulEQ: case kTokDivEQ: case kTokModEQ:
        if (!evalAssign(node, depth)) return false;
        break;
    case kTokOR: case kTokAND: case kTokBitOR: case kTokBitXOR: case kTokBitAND: case kTokEQ: case kTokNE:
    case kTokciEQ: case kTokciNE: case kTokGT: case kTokGE: case kTokLT: case kTokLE: case kTokPlus:
    case kTokMinus: case kTokMul: case kTokDiv: case kTokModulus: case kTokStmtSep:
        if (!evalBinary(node, depth)) return false;
        break;
    default:
        return false;
    }
    // Reached only on success; a node that failed stays unmarked and would be evaluated again on
    // the next visit.
    node->evaluated = 1;
    return true;
}

// The left side runs first. For || and && the right side is skipped once the left one decides, so
// an assignment inside it does not happen.
bool CExpression::evalBinary(CParseNode* node, int depth) {
    CParseNode* l = node->left;
    CParseNode* r = node->right;
    if (!l || !r) return false;
    int32_t k = node->value.kind;
    if (!evalNode(l, depth + 1)) return false;
    if (k == kTokOR && l->result != 0) {
        setNumber(node, 1);
        return true;
    }
    if (k == kTokAND && l->result == 0) {
        setNumber(node, 0);
        return true;
    }
    if (!evalNode(r, depth + 1)) return false;
    switch (k) {
    case kTokOR: case kTokAND:
        setNumber(node, r->result != 0 ? 1 : 0);
        return true;
    // Both statements run whatever the first one gives; the result is 1 when at least one of them
    // is nonzero.
    case kTokStmtSep:
        node->result = (l->result != 0 || r->result != 0) ? 1 : 0;
        return true;
    case kTokBitOR: setNumber(node, numeric(l) | numeric(r)); return true;
    case kTokBitXOR: setNumber(node, numeric(l) ^ numeric(r)); return true;
    case kTokBitAND: setNumber(node, numeric(l) & numeric(r)); return true;
    case kTokEQ: case kTokNE: case kTokciEQ: case kTokciNE: return evalEquality(node);
    case kTokGT: case kTokGE: case kTokLT: case kTokLE: return evalOrdering(node);
    case kTokPlus:
        // Joining is chosen by the kind of the operand, not by what it holds: 5 + "a" gives "5a",
        // while two variables that hold text are added as numbers, each counting as 0.
        if (l->value.kind == kTokString || r->value.kind == kTokString) {
            auto part = [&](CParseNode* n) -> std::string {
                if (n->value.kind == kTokVariable) {
                    int32_t ex = 0;
                    // The stored value is joined as it is, without expansion; an unset variable
                    // adds nothing.
                    const char* val = GetVariable(n->value.hasText ? n->value.text.c_str() : "", &ex);
                    return val ? val : "";
                }
                return n->value.Text();
            };
            std::string joined = part(l) + part(r);
            setText(node, joined);
            return true;
        }
        // Added as unsigned, because signed overflow is undefined in C++. The sum wraps, so
        // INT64_MAX + 1 becomes INT64_MIN.
        node->result = int64_t(uint64_t(numeric(l)) + uint64_t(numeric(r)));
        node->value.resultType = l->value.resultType == kResultText ? kResultNumber : l->value.resultType;
        return true;
    case kTokMinus: setNumber(node, int64_t(uint64_t(numeric(l)) - uint64_t(numeric(r)))); return true;
    case kTokMul: setNumber(node, int64_t(uint64_t(numeric(l)) * uint64_t(numeric(r)))); return true;
    case kTokDiv: case kTokModulus: {
        int64_t a = numeric(l), b = numeric(r);
        int64_t res = 0;
        // The two divisions that the processor or the language cannot carry out, by zero and
        // INT64_MIN by -1, give 0. So 7 / 2 is 3 and 7 / 0 is 0, and the same holds for the
        // remainder.
        if (b != 0 && !(b == -1 && a == INT64_MIN)) res = k == kTokDiv ? a / b : a % b;
        setNumber(node, res);
        return true;
    }
    default:
        return false;
    }
}

// One text side is enough for a text comparison: 5 == "5" compares "5" with "5" and gives 1. The
// forms that ignore case compare as text even between two numbers.
bool CExpression::evalEquality(CParseNode* node) {
    CParseNode* l = node->left;
    CParseNode* r = node->right;
    int32_t k = node->value.kind;
    bool ci = k == kTokciEQ || k == kTokciNE;
    bool wantEqual = k == kTokEQ || k == kTokciEQ;
    if (ci || l->value.resultType == kResultText || r->value.resultType == kResultText) {
        std::string a, b;
        // Each side is copied into its own string before the next pass, since both expansions
        // write to the same WorkBuffer.
        for (int side = 0; side < 2; side++) {
            CParseNode* n = side == 0 ? l : r;
            std::string& out = side == 0 ? a : b;
            if (n->value.kind == kTokVariable) {
                if (!ExpandText(n->value.hasText ? n->value.text.c_str() : "", WorkBuffer, sizeof WorkBuffer))
                    return false;
                n->value.SetTempText(WorkBuffer, strlen(WorkBuffer));
                out = WorkBuffer;
            } else {
                out = n->value.Text();
            }
        }
        bool equal = ci ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
        // Covers both directions: for != wantEqual is false, so equal texts give 0 and different
        // ones give 1.
        setNumber(node, equal == wantEqual ? 1 : 0);
        return true;
    }
    int64_t vals[2];
    for (int side = 0; side < 2; side++) {
        CParseNode* n = side == 0 ? l : r;
        if (n->value.kind == kTokVariable) {
            if (!ExpandText(n->value.hasText ? n->value.text.c_str() : "", WorkBuffer, sizeof WorkBuffer)) return false;
            // The variable is read again as a 32-bit decimal, and the value from its evaluation is
            // replaced. Digits beyond 32 bits wrap, so "4294967297" compares as 1.
            n->result = ReadDecimal32(WorkBuffer);
        }
        vals[side] = numeric(n);
    }
    setNumber(node, (vals[0] == vals[1]) == wantEqual ? 1 : 0);
    return true;
}

// The left side decides how to compare. With a string literal there, bytes are compared: "10" < 9
// gives 1, since '1' sorts before '9'. With a number there, 10 < "9" compares 10 with 9 and gives
// 0.
bool CExpression::evalOrdering(CParseNode* node) {
    CParseNode* l = node->left;
    CParseNode* r = node->right;
    int32_t k = node->value.kind;
    int64_t cmp;
    if (l->value.kind == kTokString) {
        std::string a = l->value.Text();
        std::string b = r->value.Text();
        int c = strcmp(a.c_str(), b.c_str());
        cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else {
        int64_t right;
        if (r->value.kind == kTokString) {
            right = r->value.Number();
        } else if (r->value.kind == kTokVariable) {
            int32_t ex = 0;
            const char* val = GetVariable(r->value.hasText ? r->value.text.c_str() : "", &ex);
            // A variable on the right that holds text counts as the code of its first byte, 97 for
            // "abc"; otherwise its decimal digits are read.
            if (val && r->value.resultType == kResultText) right = static_cast<unsigned char>(r->varValue[0]);
            else right = val ? ReadDecimal32(val) : 0;
        } else {
            right = numeric(r);
        }
        int64_t left = numeric(l);
        cmp = left < right ? -1 : left > right ? 1 : 0;
    }
    bool res = k == kTokGT ? cmp > 0 : k == kTokGE ? cmp >= 0 : k == kTokLT ? cmp < 0 : cmp <= 0;
    setNumber(node, res ? 1 : 0);
    return true;
}

// A plain = evaluates only the right side and uses the left one for its name. The compound forms
// need the old value, so they evaluate both sides.
bool CExpression::evalAssign(CParseNode* node, int depth) {
    CParseNode* l = node->left;
    CParseNode* r = node->right;
    if (!l || !r) return false;
    int32_t k = node->value.kind;
    const char* leftName = l->value.hasText ? l->value.text.c_str() : "";
    char num[32];
    if (k == kTokAssign) {
        if (!evalNode(r, depth + 1)) return false;
        std::string valueText;
        const char* valuePtr;
        if (r->value.kind == kTokVariable) {
            int32_t ex = 0;
            valuePtr = GetVariable(r->value.hasText ? r->value.text.c_str() : "", &ex);
            if (valuePtr) {
                // Copied before the assignment, which may change the storage the pointer refers
                // to, as in $a = $a. An unset right side is passed on as null.
                valueText = valuePtr;
                valuePtr = valueText.c_str();
            }
        } else if (isNumberNode(r)) {
            // The variable receives the low 32 bits as decimal text while the node keeps all 64:
            // 4294967297 is stored as "1".
            snprintf(num, sizeof num, "%d", int32_t(r->result));
            valuePtr = num;
        } else {
            valueText = r->value.Text();
            valuePtr = valueText.c_str();
        }
        SetVariable(leftName, valuePtr);
        node->result = r->result;
        node->value.resultType = r->value.resultType != kResultUnset ? r->value.resultType : r->value.kind;
        if (node->value.resultType == kResultText) {
            // The result keeps pointing at the right side's text, which lives in the tree.
        }
        return true;
    }
    if (!evalNode(l, depth + 1) || !evalNode(r, depth + 1)) return false;
    // Here += joins: with "ab" in $x, $x += "c" stores "abc". This needs a left variable that
    // holds text, or an unset one with text on the right; the other cases fall through to the
    // arithmetic below.
    if (k == kTokPlusEQ && l->value.kind == kTokVariable &&
        (l->value.resultType == kResultText ||
         (l->value.resultType == kResultUnset && (r->value.kind == kTokString || r->value.resultType == kResultText)))) {
        int32_t ex = 0;
        const char* cur = GetVariable(leftName, &ex);
        std::string joined = cur ? cur : "";
        if (r->value.kind == kTokVariable) {
            const char* rv = GetVariable(r->value.hasText ? r->value.text.c_str() : "", &ex);
            joined += rv ? rv : "";
        } else {
            joined += r->value.Text();
        }
        node->value.NewString();
        // The joined text is kept in the operator's own node, so that the result pointer lasts as
        // long as the tree.
        node->value.SetString(joined.c_str());
        node->value.resultType = kResultText;
        node->result = reinterpret_cast<int64_t>(node->value.text.c_str());
        SetVariable(leftName, node->value.text.c_str());
        return true;
    }
    if (l->value.kind == kTokNumber || l->value.kind == kTokVariable || l->value.resultType == kResultNumber) {
        int64_t amount;
        if (r->value.kind == kTokVariable || r->value.kind == kTokString) {
            int32_t ex = 0;
            const char* rname = r->value.hasText ? r->value.text.c_str() : "";
            const char* rv = GetVariable(rname, &ex);
            amount = rv ? ReadDecimal32(rv) : 0;
        } else {
            amount = numeric(r);
        }
        int64_t a = numeric(l);
        int64_t res = 0;
        switch (k) {
        case kTokPlusEQ: res = int64_t(uint64_t(a) + uint64_t(amount)); break;
        case kTokMinusEQ: res = int64_t(uint64_t(a) - uint64_t(amount)); break;
        case kTokMulEQ: res = int64_t(uint64_t(a) * uint64_t(amount)); break;
        case kTokDivEQ:
            // The same two cases as in evalBinary give 0.
            res = amount == 0 || (amount == -1 && a == INT64_MIN) ? 0 : a / amount;
            break;
        case kTokModEQ:
            res = amount == 0 || (amount == -1 && a == INT64_MIN) ? 0 : a % amount;
            break;
        default: break;
        }
        // The left node takes the new value too, so it does not go on showing the one from before
        // the assignment.
        l->result = res;
        setNumber(node, res);
        if (l->value.kind == kTokVariable) {
            snprintf(num, sizeof num, "%ld", long(int32_t(res)));
            SetVariable(leftName, num);
        }
        return true;
    }
    // A left side that is neither a variable nor a number, such as a string literal, gives 0 and
    // nothing is stored.
    setNumber(node, 0);
    return true;
}

// The operator node has no operand below it: the parser put the variable's name into the node's
// own text.
bool CExpression::evalIncrement(CParseNode* node) {
    tExprToken& v = node->value;
    std::string name = v.Text();
    if (!ExpandText(name.c_str(), WorkBuffer, sizeof WorkBuffer)) return false;
    int64_t n;
    // A value that is no whole integer is left unchanged, and the expression gives 0.
    if (!ParseScriptInteger(WorkBuffer, &n)) {
        node->result = 0;
        return true;
    }
    bool incr = v.kind == kTokPreIncr || v.kind == kTokPostIncr;
    bool pre = v.kind == kTokPreIncr || v.kind == kTokPreDecr;
    int64_t next = incr ? int64_t(uint64_t(n) + 1) : int64_t(uint64_t(n) - 1);
    char num[32];
    snprintf(num, sizeof num, "%ld", long(next));
    SetVariable(name.c_str(), num);
    // With 5 in $x both forms store 6; ++$x gives 6 and $x++ gives 5.
    int64_t res = pre ? next : n;
    v.temp.clear();
    v.SetNumber(res);
    // The node becomes a number token, so that Text() and Number() give its value to a join or a
    // comparison. It must come after the tests of the kind above, and the variable's name is gone
    // from the node from here on.
    v.kind = kTokNumber;
    setNumber(node, res);
    return true;
}

// ---- base functions ----

namespace {

// kErrOffset takes three strings, kErrIndexEmpty none and the others two; the code that formats
// them has to match.
const char* kErrMissingArgs = "EvalParseTree: missing arguments to function @%s in expression '%s'";
const char* kErrMissingArg = "EvalParseTree: missing argument to function @%s in expression '%s'";
const char* kErrFirstArg = "EvalParseTree: invalid first argument to function @%s in expression '%s'";
const char* kErrSecondArg = "EvalParseTree: invalid second argument to function @%s in expression '%s'";
const char* kErrThirdArg = "EvalParseTree: invalid third argument to function @%s in expression '%s'";
const char* kErrRegexThird =
    "EvalParseTree: illegal third argument in regexp form of function @%s in expression '%s'";
const char* kErrOffset = "Template \"%s\": invalid offset to IS Script function @%s in expression '%s'";
const char* kErrArg = "EvalParseTree: invalid argument to function @%s in expression '%s'";
const char* kErrSplitString = "EvalParseTree: unable to process string in function @%s in expression '%s'";
const char* kErrIndexEmpty = "SSI: ???";
const char* kErrCaseMissing = "SSI: missing argument to function @%s in expression '%s'";

bool kindIn(const CParseNode* n, std::initializer_list<int32_t> kinds) {
    for (int32_t k : kinds)
        if (n->value.kind == k) return true;
    return false;
}

// The function's text result, kept in its text object.
void setFuncText(CParseNode* f, const std::string& text) {
    // Text() prefers a non-empty temp to text, so an old temp would hide the result.
    f->value.temp.clear();
    // The function's name was kept in this text, so nothing may read the name from the node after
    // this.
    f->value.NewString();
    f->value.SetStringN(text.data(), text.size());
    f->value.resultType = kResultText;
    f->result = reinterpret_cast<int64_t>(f->value.text.c_str());
}

void setFuncNumber(CParseNode* f, int64_t v) {
    f->value.number = v;
    f->value.resultType = kResultNumber;
    f->result = v;
}

// The compiled pattern of an evaluated RegExp argument, or null.
bool compiledPattern(CParseNode* n, CompiledRegex* re) {
    // The node must have been evaluated: its result is the compile code and temp holds the
    // compiled form. Text() on a pattern node can write to temp, so it must not be called in
    // between.
    if (n->result != 0) return false;
    const char* p = n->value.temp.c_str();
    return re->Compile(p, false) == 0;
}

}  // namespace

// Expects evaluated arguments, apart from the first one of split. Names are matched without regard
// to case, and arguments are checked by token kind. A false return without ErrorText means that an
// expansion failed.
bool CExpression::EvalFunctions(CParseNode* f) {
    const char* name = f->value.hasText ? f->value.text.c_str() : "";
    if (*name == '@') name++;
    std::vector<CParseNode*> a = FunctionArguments(f);
    std::string fname = name;
    auto done = [&]() {
        f->evaluated = 1;
        return true;
    };
    if (strcasecmp(name, "split") == 0) {
        if (a.size() < 2) return setError(kErrMissingArgs, f);
        if (!kindIn(a[0], {kTokVariable, kTokString})) return setError(kErrFirstArg, f);
        if (!kindIn(a[1], {kTokString, kTokNumber})) return setError(kErrSecondArg, f);
        std::string value;
        if (!argValue(a[0], &value)) return setError(kErrSplitString, f);
        // An empty value gives an empty result, and the variable is not written.
        if (value.empty()) {
            setFuncText(f, "");
            return done();
        }
        std::string sep;
        if (a[1]->value.kind == kTokNumber) {
            // A number names the separator by its character code: 44 splits at commas. A code of 0
            // means no separator, so the whole value is returned.
            char c = char(a[1]->result);
            if (c) sep.assign(1, c);
        } else {
            sep = a[1]->value.Text();
        }
        size_t at = sep.empty() ? std::string::npos : value.find(sep);
        std::string head = at == std::string::npos ? value : value.substr(0, at);
        std::string rest = at == std::string::npos ? std::string() : value.substr(at + sep.size());
        // With "a,b,c" in $x and a comma as separator the call returns "a" and leaves "b,c" in $x.
        // Without a separator in the value the variable becomes empty, so repeated calls come to
        // an end.
        if (a[0]->value.kind == kTokVariable) SetVariable(a[0]->value.text.c_str(), rest.c_str());
        setFuncText(f, head);
        return done();
    }
    if (strcasecmp(name, "substr") == 0) {
        if (a.size() < 2) return setError(kErrMissingArgs, f);
        if (!kindIn(a[0], {kTokString, kTokVariable, kTokRegExp})) return setError(kErrFirstArg, f);
        if (!kindIn(a[1], {kTokNumber, kTokRegExp})) return setError(kErrSecondArg, f);
        if (a.size() > 2 && a[1]->value.kind == kTokRegExp) return setError(kErrRegexThird, f);
        if (a.size() > 2 && a[2]->value.kind != kTokNumber) return setError(kErrThirdArg, f);
        std::string value;
        if (!argValue(a[0], &value)) return false;
        if (value.empty()) {
            setFuncText(f, "");
            return done();
        }
        if (a[1]->value.kind == kTokRegExp) {
            CompiledRegex re;
            const char* start = nullptr;
            const char* end = compiledPattern(a[1], &re) ? re.Search(value.c_str(), &start) : nullptr;
            // The pattern form returns the matched part, or empty text when the pattern is bad or
            // does not match.
            setFuncText(f, end && end > start ? std::string(start, size_t(end - start)) : std::string());
            return done();
        }
        int64_t off = a[1]->result;
        // An offset equal to the length is allowed and gives empty text; only one beyond it is an
        // error.
        if (off < 0 || uint64_t(off) > value.size()) return setError(kErrOffset, f);
        int64_t count = a.size() > 2 ? a[2]->result : -1;
        // A missing or negative count, or one that runs past the end, means the rest of the text:
        // offset 1 and count 3 of "hello" give "ell", offset 3 and count 9 give "lo".
        if (count < 0 || uint64_t(off) + uint64_t(count) > value.size()) count = int64_t(value.size()) - off;
        setFuncText(f, value.substr(size_t(off), size_t(count)));
        return done();
    }
    if (strcasecmp(name, "length") == 0) {
        if (a.empty()) return setError(kErrMissingArg, f);
        int64_t total = 0;
        for (size_t i = 0; i < a.size(); i++) {
            if (!kindIn(a[i], {kTokString, kTokVariable, kTokNumber, kTokRegExp})) return setError(kErrArg, f);
            std::string v;
            if (!argValue(a[i], &v)) return false;
            // Each argument after the first adds one more, as if they were joined with a single
            // character: "ab" and "cd" give 5.
            total += int64_t(v.size()) + (i > 0 ? 1 : 0);
        }
        setFuncNumber(f, total);
        return done();
    }
    if (strcasecmp(name, "indexof") == 0) {
        if (a.size() < 2) return setError(kErrMissingArgs, f);
        if (!kindIn(a[0], {kTokString, kTokRegExp, kTokVariable})) return setError(kErrFirstArg, f);
        if (!kindIn(a[1], {kTokString, kTokVariable, kTokNumber, kTokRegExp})) return setError(kErrSecondArg, f);
        std::string value;
        if (!argValue(a[0], &value)) return false;
        // Positions count from 0, and -1 means not found: "an" in "banana" gives 1.
        int64_t pos = -1;
        if (a[1]->value.kind == kTokNumber) {
            char c = char(a[1]->result);
            size_t at = value.empty() || !c ? std::string::npos : value.find(c);
            pos = at == std::string::npos ? -1 : int64_t(at);
        } else if (a[1]->value.kind == kTokRegExp) {
            CompiledRegex re;
            const char* start = nullptr;
            if (!value.empty() && compiledPattern(a[1], &re) && re.Search(value.c_str(), &start))
                pos = int64_t(start - value.c_str());
        } else {
            std::string needle;
            if (!argValue(a[1], &needle)) return false;
            // An empty search text is an error here, though std::string::find would report
            // position 0 for it.
            if (needle.empty()) return setError(kErrIndexEmpty, f);
            size_t at = value.empty() ? std::string::npos : value.find(needle);
            pos = at == std::string::npos ? -1 : int64_t(at);
        }
        setFuncNumber(f, pos);
        return done();
    }
    if (strcasecmp(name, "upper") == 0 || strcasecmp(name, "lower") == 0) {
        if (a.empty()) return setError(kErrCaseMissing, f);
        if (!kindIn(a[0], {kTokString, kTokVariable, kTokNumber, kTokRegExp})) return setError(kErrArg, f);
        std::string v;
        if (!argValue(a[0], &v)) return false;
        // Only the first 4095 bytes are kept.
        if (v.size() > 4095) v.resize(4095);
        bool up = strcasecmp(name, "upper") == 0;
        // The cast is needed because toupper and tolower are undefined for negative char values.
        // The change is made byte by byte.
        for (char& c : v) c = char(up ? toupper(static_cast<unsigned char>(c)) : tolower(static_cast<unsigned char>(c)));
        setFuncText(f, v);
        return done();
    }
    if (strcasecmp(name, "rand") == 0) {
        uint64_t max = 0;
        if (!a.empty()) {
            if (a[0]->value.kind == kTokNumber) max = uint64_t(a[0]->result);
            else if (a[0]->value.kind == kTokVariable) {
                std::string v;
                if (argValue(a[0], &v)) max = uint64_t(ReadLeadingInteger(v.c_str()));
            }
        }
        uint64_t r;
        // Without a usable limit the result is 0. Otherwise the narrowest generator that takes the
        // limit is used: 65534 still goes to the 16-bit one, 65535 to the 32-bit one.
        if (max == 0) r = 0;
        else if (max <= 0xFFFE) r = ZPRandom16(uint16_t(max));
        else if (max <= 0xFFFFFFFEull) r = ZPRandom32(uint32_t(max));
        else r = ZPRandom64(max);
        f->value.number = int64_t(r);
        f->result = int64_t(r);
        return done();
    }
    // An unknown function name is no error; the call gives 0.
    f->result = 0;
    return done();
}
