// The expressions of the mail rules: the operator words (NOT, AND, OR, GT, LT, GE, LE), the
// message variables of a decoder, the rule variables and the mail functions (word lists, trusted
// and spam tables, URI block lists, recipients, header presence, capitals and punctuation).
#pragma once

#include <cstdint>
#include <string>

#include "mime/rule_expr.h"
#include "zp/zp_ipaddr.h"

class CIMRFCd;

// What the mail functions need of the configuration; the configuration layer installs them. A
// missing hook answers 0 / false / "".
struct tMailRuleConfigHooks {
    // A word of the named list in text; matched receives the word.
    bool (*matchWordList)(const char* list, const char* text, uint16_t codePage, bool caseSensitive,
                          std::string* matched) = nullptr;
    int32_t (*countListWords)(const char* list, const char* text, uint16_t codePage, bool caseSensitive) = nullptr;
    bool (*listHasIP)(const char* list, const ZPIPAddr& addr) = nullptr;
    bool (*isTrustedIP)(const ZPIPAddr& addr) = nullptr;
    bool (*isSpamIP)(const ZPIPAddr& addr) = nullptr;
    bool (*isTrustedAddress)(const char* address) = nullptr;
    bool (*isSpamAddress)(const char* address) = nullptr;
    // A field of a configuration form: its text (false when it has none) and its integer.
    bool (*formText)(int form, int field, std::string* text) = nullptr;
    bool (*formInteger)(int form, int field, int32_t* value) = nullptr;
    // The URI block-list lookup of a link text: > 0 when listed.
    int32_t (*surblLookup)(const char* url) = nullptr;
    bool (*isLocalAddress)(const ZPIPAddr& addr) = nullptr;
};
void SetMailRuleConfigHooks(const tMailRuleConfigHooks& hooks);
const tMailRuleConfigHooks& MailRuleConfigHooks();

class CMailRuleExpr : public CExpression {
  public:
    // decoder: the message's decoder, null for an object that only parses. conditionMode: the
    // word AND is the logical operator (else the statement separator). codePage: the character
    // set of the examined texts, 0 for the message's.
    CMailRuleExpr(CIMRFCd* decoder, bool conditionMode, uint16_t codePage = 0)
        : Decoder(decoder), Mode(conditionMode ? 1 : 0), CodePage(codePage) {}

    const char* NextToken(const char* pos, const char* end, tExprToken* token, const tExprToken* current) override;
    bool EvalFunctions(CParseNode* func) override;
    bool ExpandText(const char* text, char* buffer, size_t size) override;
    // 1 when a built-in took the value, 0 when it is read-only; else the table's status.
    int32_t SetVariable(const char* name, const char* value) override;
    const char* GetVariable(const char* name, int32_t* expand) override;

    CIMRFCd* Decoder;
    int32_t Mode;
    uint16_t CodePage;
    char ValueBuffer[512] = {0};

  private:
    uint16_t codePageFor(const char* text) const;
    std::string valueStore_;
};

// Character classes of a code page (its locale's classification; the process locale is never
// switched): 1 when text has an upper-case letter and no lower-case one.
bool AllCapsInCodePage(const char* text, uint16_t codePage);
int32_t PunctCountInCodePage(const char* text, uint16_t codePage);
