// The parser of IS Script: builds a tree of parse nodes from tokens, one token at a time.
#pragma once

#include <cstddef>
#include <string>

#include "mime/rule_expr.h"
#include "script_internal.h"

// The kind's name for log lines ("INVALID" outside the language's kinds).
const char* ISKindName(int32_t kind);

// Token texts: memory exhaustion throws and is caught where the evaluation starts.
inline void ISTokenSet(tExprToken* t, const char* bytes, size_t count) {
    t->hasText = true;
    t->text.assign(bytes, count);
    t->temp.clear();
}
inline void ISTokenAppend(tExprToken* t, const char* bytes, size_t count) {
    t->hasText = true;
    t->text.append(bytes, count);
}

struct tISParser {
    explicit tISParser(tISScriptEval& e) : ev(e) {}
    // The tree built so far stays in root (the caller frees it) also after a failure.
    bool Parse(const char* p, const char* end);

    tISScriptEval& ev;
    CParseNode* root = nullptr;
    CParseNode* cur = nullptr;

  private:
    bool Token(CParseNode* n, bool hadBlank);
    bool Word(CParseNode* n, bool hadBlank);
    bool OpenParen(CParseNode* n);
    bool CloseParen();
    bool AndOr(CParseNode* n);
    bool Arithmetic(CParseNode* n);
    bool Comparison(CParseNode* n);
    void Root(CParseNode* n);
    void Child(CParseNode* n);
    void Argument(CParseNode* n);
    void Insert(CParseNode* n);
    void Replace(CParseNode* s, CParseNode* n);
    bool Climb(bool (*climb)(int32_t), bool (*stop)(int32_t, int), int* steps);
    bool Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool InvalidBefore(CParseNode* n, bool comma);
    bool Fail();

    bool reuse = false;  // the token was merged or dropped: its node serves the next token
};
