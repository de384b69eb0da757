// Style sheets of the HTML reader: a flat list of rules, each a selector text with the
// declarations given for it, and the parser that reads sheets and single declarations.
#pragma once

#include <cstdint>

#include "doc/translator.h"

// One declaration: the property's code (1-52 in the order of the property table, 0 unknown), a
// colour the parser reads for colour properties, and the value text.
struct tCSSProperty {
    tCSSProperty* next = nullptr;
    int32_t code = 0;
    uint32_t number = 0;
    char* text = nullptr;  // ZPNewPtr'd, or null
};
// Frees a property handed out by the parser (its text, then itself).
void CSSFreeProperty(tCSSProperty* p);
// A new property with the same code, number and a copy of the text; null without memory.
tCSSProperty* CSSCopyProperty(const tCSSProperty* p);

struct tCSSRule {
    tCSSRule* next = nullptr;
    char* selector = nullptr;
    char* pattern = nullptr;  // never set
    tCSSProperty* properties = nullptr;

    tCSSRule() = default;
    ~tCSSRule();
    tCSSRule(const tCSSRule&) = delete;
    tCSSRule& operator=(const tCSSRule&) = delete;
    // length 0: the whole text. 0, or 1002 without memory.
    int32_t SetSelector(const char* text, uint32_t length);
    void AddProperty(tCSSProperty* p);
};

struct tCSSRuleList {
    tCSSRule* first = nullptr;
    tCSSRule* last = nullptr;

    tCSSRuleList() = default;
    ~tCSSRuleList() { DeleteAll(); }
    tCSSRuleList(const tCSSRuleList&) = delete;
    tCSSRuleList& operator=(const tCSSRuleList&) = delete;

    void Init() { first = last = nullptr; }
    void DeleteAll();
    void Append(tCSSRule* r);
    // Exact selector comparison ignoring case; a null name finds nothing.
    tCSSRule* Find(const char* selector) const;
    const tCSSProperty* FindProperties(const char* selector) const;
    // The rule "tag.class", else ".class"; with no class, the rule of the tag.
    const tCSSProperty* FindForClass(const char* tag, const char* cls) const;
};

class tCSSParser {
public:
    void Init(tCSSRuleList* rules, DTLogProc log) {
        rules_ = rules;
        log_ = log;
        inComment_ = false;
    }
    // Reads a sheet (writable, NUL-terminated; restored afterwards) into the rule list: 0 when read
    // to its end, -1 without a rule list, on an unsupported selector, without memory, or at the
    // hundredth rule attempt that consumed nothing.
    int32_t Parse(char* text);
    // One declaration at *cursor (writable text; restored); the cursor always moves on. Null when
    // nothing usable was read.
    tCSSProperty* ParseDeclaration(char** cursor);
    void Dump() const;

private:
    int32_t ParseRule(char** cursor);
    tCSSRuleList* rules_ = nullptr;
    DTLogProc log_ = nullptr;
    bool inComment_ = false;
};

int32_t CSSLookupProperty(const char* name, uint32_t length);
const char* CSSPropertyName(int32_t code);
int32_t CSSBorderStyleCode(const char* text);
