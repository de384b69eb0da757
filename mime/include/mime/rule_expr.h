// The expression language of the mail rules (shared with the web template script): tokens that
// double as node values, parse nodes, the one-pass parser with its fixed grammar, the tree printer,
// the evaluator with its built-in functions, and the tables of rule variables.
//
// A tree is owned by its root; evaluation writes results into the nodes, so a stored tree is
// evaluated through a fresh copy (CParseNode::CopyOf) that is destroyed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Token kinds: indexes of kExprKindNames and kExprPrintSymbols.
enum tExprKind : int32_t {
    kTokUndef = 0, kTokComma, kTokString, kTokNumber, kTokVariable, kTokRegExp, kTokOpenParen, kTokCloseParen,
    kTokExpr, kTokFunc, kTokPlusEQ, kTokMinusEQ, kTokMulEQ, kTokDivEQ, kTokModEQ, kTokOR, kTokAND, kTokBitOR,
    kTokBitXOR, kTokBitAND, kTokEQ, kTokNE, kTokciEQ, kTokciNE, kTokGT, kTokGE, kTokLT, kTokLE, kTokPlus,
    kTokMinus, kTokMul, kTokDiv, kTokModulus, kTokNOT, kTokIncr, kTokDecr, kTokPreIncr, kTokPreDecr,
    kTokPostIncr, kTokPostDecr, kTokAssign, kTokStmtSep,
    kTokKindCount  // 42
};
extern const char* const kExprKindNames[kTokKindCount];
extern const char* const kExprPrintSymbols[kTokKindCount];
// The name of a kind, "???" outside the table.
const char* ExprKindName(int32_t kind);

// Result types of a token.
enum : int32_t { kResultUnset = 0, kResultText = 2, kResultNumber = 3 };

// Whole text (after leading white space) as an integer: optional sign, then "0x" hexadecimal, a
// leading 0 with octal digits, or decimal digits ("-" refused with hexadecimal and octal; "+"
// alone reads as 0). False on anything else, the empty text included, and for a value beyond
// 64 bits (beyond the signed range for decimal digits).
bool ParseScriptInteger(const char* text, int64_t* value);
// The quote that closes a string opened just before start, in [start, end): the only unescaped
// one, or the last character when it is the quote and at most two unescaped ones are there, else
// the first unescaped one; null when there is none (the string then runs to end).
const char* FindClosingQuote(const char* start, const char* end, char quote);
// The leading integer of a text with automatic base: blanks, an optional sign, then octal after a
// leading 0, else decimal; "0x" is not taken as hexadecimal. 0 when none.
int64_t ReadLeadingInteger(const char* text);
// A 32-bit decimal integer: leading blanks, an optional sign, digits; 0 when none.
int32_t ReadDecimal32(const char* text);

struct tExprToken {
    int32_t kind = kTokUndef;
    int32_t resultType = kResultUnset;
    bool hasText = false;  // the text object exists
    std::string text;
    int64_t number = 0;
    int32_t argListOpen = 0;
    char numberText[36] = {0};
    std::string temp;  // derived text; takes precedence over the text object when not empty

    void Init();
    // Drops text object, number, temporary text, number text and argument-list flag; kind and
    // result type stay.
    void Reset();
    void Destroy();
    bool NewString();
    void TakeString(std::string* value);  // null leaves the token without text
    bool AppendText(const char* bytes, size_t count);
    bool AppendCStr(const char* s) { return s ? AppendText(s, strlenSafe(s)) : false; }
    bool SetString(const char* s) { return s ? SetStringN(s, strlenSafe(s)) : false; }
    bool SetStringN(const char* bytes, size_t count);
    // Copy into the temporary text (count 0: up to the NUL); returns the stored text.
    const char* SetTempText(const char* bytes, size_t count);
    int64_t SetNumber(int64_t value);
    // The text form; never null.
    const char* Text();
    int64_t Number();
    // The text of a Variable token as written, or null.
    const char* VariableName() const;
    bool CopyFrom(const tExprToken* source);

  private:
    static size_t strlenSafe(const char* s);
};

constexpr uint32_t kParseNodeLive = 0xFEF1F0FB;
constexpr uint32_t kParseNodeDead = 0xABADD00D;

class CParseNode {
  public:
    CParseNode();
    // Destroys the node and its subtrees; a node whose signature is not the live one is not
    // walked (logged under "InetSvc"), only its value is freed.
    ~CParseNode();
    CParseNode(const CParseNode&) = delete;
    CParseNode& operator=(const CParseNode&) = delete;

    // A new tree equal to this one (results and evaluated flags included), or null.
    CParseNode* CopyOf() const;
    void ResetValue() { value.Reset(); }

    uint32_t signature = kParseNodeLive;
    CParseNode* left = nullptr;
    CParseNode* right = nullptr;
    CParseNode* parent = nullptr;
    tExprToken value;
    int64_t result = 0;
    int32_t evaluated = 0;
    // The value of a Variable leaf found by the evaluator; a text result points into it.
    std::string varValue;
};

// Trees deeper than this are refused by the parser, so that copying, printing and evaluating
// (which recurse) stay within a task's stack.
constexpr int kMaxExprDepth = 200;

class CExpression {
  public:
    CExpression() = default;
    virtual ~CExpression() = default;

    // The text as one expression: a new tree owned by the caller, or null (nothing parsable, a
    // syntax error, memory exhausted).
    virtual CParseNode* BuildParseTree(const char* text, size_t length);
    // Evaluates the tree once (it records its results in the nodes). value and isNumber are
    // filled also on failure.
    virtual bool EvalParseTree(CParseNode* root, int64_t* value, bool* isNumber);
    // Reads one token into token; returns the position after it. current: the current node's
    // token, or null.
    virtual const char* NextToken(const char* pos, const char* end, tExprToken* token, const tExprToken* current);
    virtual void PrintNode(const char* label, const CParseNode* node, int indent);
    // The tree as infix text; returns the characters written (at most size - 1, NUL-terminated).
    virtual size_t PrintTree(char* buffer, size_t size, CParseNode* node, bool recurse);
    // Computes a function node (its arguments already evaluated). False fails the evaluation
    // (ErrorText is then set).
    virtual bool EvalFunctions(CParseNode* func);
    virtual bool ExpandText(const char* text, char* buffer, size_t size) = 0;
    virtual int32_t SetVariable(const char* name, const char* value) = 0;
    // The value or null; expand is set when the value may be expanded and read as a number.
    virtual const char* GetVariable(const char* name, int32_t* expand) = 0;

    // The last function error: a format with the function name and the expression.
    const char* ErrorText = nullptr;
    std::string ErrorFunction;
    char WorkBuffer[4096] = {0};

  protected:
    bool evalNode(CParseNode* node, int depth);
    bool setError(const char* format, CParseNode* func);
    // An argument's value: a Variable's expansion, else its text form.
    bool argValue(CParseNode* arg, std::string* out);
    std::string expressionText_;

  private:
    bool evalBinary(CParseNode* node, int depth);
    bool evalEquality(CParseNode* node);
    bool evalOrdering(CParseNode* node);
    bool evalAssign(CParseNode* node, int depth);
    bool evalIncrement(CParseNode* node);
};

// Destroys a tree of any depth without recursion (trees that the parser refused may be deep).
void DestroyParseTree(CParseNode* root);
// The arguments of a function node in order.
std::vector<CParseNode*> FunctionArguments(CParseNode* func);
// The text of a text result (the address kept in the node's result), or null.
const char* ResultText(const CParseNode* node);

// Named text variables of the mail rules, in insertion order; names compared exactly.
class CVarTable {
  public:
    virtual ~CVarTable() { Clear(); }
    // A leading "$" of the name is skipped; an existing entry gets the new value. 0, or 1002.
    virtual int32_t Add(const char* name, const char* value);
    virtual void Clear();
    // Looks the name up as given; an existing entry gets the value, else Add.
    virtual int32_t Set(const char* name, const char* value);
    // A leading "$" is skipped; null when absent or without value.
    virtual const char* Get(const char* name);
    virtual bool Has(const char* name);
    size_t Count() const { return entries_.size(); }

  private:
    struct tVarEntry {
        uint32_t hash;
        std::string name;
        bool hasValue;
        std::string value;
    };
    tVarEntry* Find(const char* name);
    std::vector<tVarEntry> entries_;
};

// The variables that rule documents declare; lives for the whole run.
extern CVarTable gDeclaredVars;

// Every line the rule code writes to the configuration module ("InetCfg", and "InetSvc" for
// damaged nodes) also goes to this hook when one is set (tests read the lines there).
typedef void (*tRuleLogHook)(int level, const char* line);
tRuleLogHook SetRuleLogHook(tRuleLogHook hook);
