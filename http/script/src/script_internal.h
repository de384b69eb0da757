// What the evaluator and the built-in functions share inside the script library.
#pragma once

#include <cstdint>
#include <string>

#include "http/script/is_script.h"

// A String node made from a variable reference whose value is empty: false as a truth value.
constexpr int32_t kEmptyVarMark = 2;

// The state of one evaluation.
struct tISScriptEval {
    tISScriptConn& conn;
    const char* expr;       // the whole expression (for log lines)
    size_t exprLength;
    uint8_t* regexWork = nullptr;  // compiled patterns, allocated on first need

    tISScriptEval(tISScriptConn& c, const char* e, size_t n) : conn(c), expr(e), exprLength(n) {}
    ~tISScriptEval();
    // The expression made safe for a log line.
    std::string ExprForLog() const;
    // The compiled pattern of a RegExp node, or null when it does not compile (logged).
    const uint8_t* Regex(CParseNode* node);
};

// Values of evaluated nodes.
bool ISNodeIsString(const CParseNode* n);
bool ISNodeIsRegex(const CParseNode* n);
const char* ISNodeText(CParseNode* n);
// The number form; false when a text's leading integer does not fit in 64 bits.
bool ISNodeNumber(CParseNode* n, int64_t* value);
// Makes the node a text (false when it is too long or memory ran out) or a number.
bool ISSetText(CParseNode* n, const char* text, size_t length);
void ISSetNumber(CParseNode* n, int64_t value);

// The leading integer of a text ("-", then octal after a leading 0, else decimal; 0 without
// digits); false when it does not fit in 64 bits.
bool ISLeadingInteger(const char* text, int64_t* value);

// Computes a function node whose arguments are evaluated. False fails the expression (only for
// memory exhaustion and overlong results); argument errors are logged and give the number 0.
bool ISEvalFunction(tISScriptEval& ev, CParseNode* func);
// @split evaluates only its second argument.
bool ISFunctionIsSplit(const CParseNode* func);

// Writes one line of the "HTTPScript" log with the template's name in front.
void ISLog(const tISScriptConn& conn, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
