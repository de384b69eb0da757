// The administrator's mail rules: the documents "Rules.MailRules" and "Rules.SMTPDebug" parsed
// line by line into rule sets, the published set that each decoder holds to the end of its
// message, the checkers that find the rules matching a header, a mark, a link or the body, and
// the pattern lists of the attachment block list.
//
// Rule line:  name: [not] [regexp:|eregexp:|eregexpi:]"pattern" action [args][; action ...]
//             name: if (expression) action ...      name: declare $v = 1 [and $w = 2]
// The name is a header name, "*" for every header, "^" the start of the message, "" (the line
// begins with ':') the end of the headers, "@" each attachment, "<" each link, ">" the body and
// "." the end of the message.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "mime/rule_expr.h"
#include "zp/zp_regex.h"

class CIMRFCd;

// Action codes.
enum : int32_t {
    kRuleSpam = 1, kRuleRefuse = 2, kRuleDone = 3, kRuleDiscardHeader = 4, kRuleReplace = 5, kRuleInject = 6,
    kRuleDiscardMessage = 7, kRuleSet = 8, kRuleStrike = 9, kRuleBlacklist = 10, kRuleRedirect = 11,
    kRuleBCC = 12, kRuleProbableSpam = 13, kRuleLog = 14, kRuleDebug = 15, kRuleNoDecodeAttach = 16,
};

struct tMailRuleActionName {
    const char* keyword;
    int32_t code;
};
// The action keywords in table order (17 rows).
extern const tMailRuleActionName MailRuleActions[17];
int32_t ActionCodeByName(const char* keyword);   // 0 when unknown; any case
const char* ActionNameByCode(int32_t code);      // "???" when none
std::string ActionNameOrNumber(int32_t code);

struct tRuleAction {
    int32_t code = 0;
    bool hasText = false;
    std::string text;
    CParseNode* expr = nullptr;  // owned
    tRuleAction* next = nullptr;
    ~tRuleAction() { DestroyParseTree(expr); }
};

struct tRuleCondition {
    int32_t kind = 0;      // 1 pattern, 2 expression
    char negation = '+';   // '+' plain, '-' negated
    char patternKind = 's';  // 's' simple, 'x' the program's regexp, 'e' POSIX extended
    std::string pattern;   // the pattern as compiled (for the listing and traces)
    CompiledRegex compiled;  // 's' and 'x'
    regex_t posix{};         // 'e'
    bool posixCompiled = false;
    CParseNode* tree = nullptr;  // kind 2, owned
    ~tRuleCondition();
};

struct tMailRule {
    bool hasName = false;
    std::string name;
    tRuleCondition* condition = nullptr;  // owned
    tRuleAction* actions = nullptr;       // owned chain
    int32_t stop = 0;
    ~tMailRule();
};

// The lists of a rule set, in order.
enum : int { kRuleListGeneral = 0, kRuleListPreHeader, kRuleListEndOfHeaders, kRuleListAttachment, kRuleListURL,
             kRuleListBody, kRuleListEndOfMessage, kRuleListCount };

struct tMailRuleSet {
    std::vector<tMailRule*> lists[kRuleListCount];  // owned rules
    int32_t retired = 0;
    std::vector<const void*> users;
    ~tMailRuleSet();
    size_t RuleCount() const;
};

// The loaded sets of one document in order of publication; at most one is not retired.
typedef std::list<tMailRuleSet*> CMyBetterList;

tMailRuleSet* AcquireRuleSet(CMyBetterList& sets, const void* user);
bool ReleaseRuleSet(CMyBetterList& sets, const void* user);
void RetireRuleSets(CMyBetterList& sets);

typedef void (*tRulePrintProc)(int level, const char* format, ...);
void ListRuleSet(int detail, const char* label, tMailRuleSet* set, tRulePrintProc print);
// The rule as one line of the listing; returns the characters written.
size_t FormatMailRule(char* buffer, size_t size, const tMailRule* rule);

// One rule document: its line buffer, the set under construction and the loaded sets.
class CMailRuleDocument {
  public:
    // className: in front of the parser's log lines; label: "Mail" or "SMTP Debug".
    CMailRuleDocument(const char* className, const char* label) : className_(className), label_(label) {}
    ~CMailRuleDocument();
    void HandleFilterData(const char* text, size_t length, bool eof);
    void Clear();
    void List(int detail, tRulePrintProc print);
    // Parses the line in the line buffer into the set under construction.
    void ParseMailRule();
    CMyBetterList& Sets() { return sets_; }
    // How many loaded sets are still held (for the configuration dump and tests).
    size_t LoadedSetCount() const { return sets_.size(); }

    char LineBuffer[1024] = {0};
    size_t LineFill = 0;

  private:
    bool parseLine(char* line, tMailRule* rule);
    bool parseActions(const char* text, tMailRule* rule);
    const char* className_;
    const char* label_;
    tMailRuleSet* building_ = nullptr;
    bool skip_ = false;
    CMyBetterList sets_;
};

// A declaration statement ("$v = 1 and $w = 2"): 1 when every declaration was entered.
int32_t ParseDeclarations(const char* text);

class CMailRulesBase {
  public:
    CMailRulesBase(CIMRFCd* decoder, CMyBetterList& sets);
    virtual ~CMailRulesBase();
    CMailRulesBase(const CMailRulesBase&) = delete;
    CMailRulesBase& operator=(const CMailRulesBase&) = delete;

    // 1 for a header line with ':', a mark or null (the end of the headers); 0 for a line
    // without ':'. The line must stay valid until its checks are over.
    virtual int32_t BeginCheck(const char* line);
    virtual void EndCheck() {}
    // The actions of the next rule that matches the current line, or null.
    virtual tRuleAction* CheckHeader(int32_t* stop);
    virtual tRuleAction* CheckURL(int32_t restart, const char* url, int32_t* stop);
    virtual tRuleAction* CheckBody(int32_t restart, const char* body, int32_t* stop);
    // Copies text (or the current rule's first action text) with \1 to \9 replaced by the
    // sub-matches of the last match. 0, or 7000.
    virtual int32_t ExpandMatches(char* buffer, size_t size, const char* text);
    bool HasBodyRules() const;

    const tMailRule* currentRule = nullptr;
    CIMRFCd* decoder;
    size_t headerPos = 0;
    uint16_t charset = 0;
    const char* line = nullptr;
    const char* nameEnd = nullptr;
    const char* value = nullptr;
    char decodedValue[1024] = {0};
    tMailRuleSet* ruleSet = nullptr;
    size_t urlPos = 0, bodyPos = 0;
    int64_t matchOffsets[10][2] = {};

  private:
    bool patternMet(const tMailRule* rule, const char* text, const char* what, const char* rc);
    bool expressionMet(const tMailRule* rule, const char* variable, const char* text, uint16_t cs,
                       const char* where);
    tRuleAction* checkList(std::vector<tMailRule*>& list, size_t* pos, const char* text, const char* variable,
                           const char* where, int32_t* stop);
    CMyBetterList& sets_;
};

class CMailRules : public CMailRulesBase {
  public:
    explicit CMailRules(CIMRFCd* decoder);
    int32_t BeginCheck(const char* line) override;

    // The document "Rules.MailRules".
    static CMailRuleDocument& Document();
    static void HandleFilterData(const char* text, size_t length, bool eof) {
        Document().HandleFilterData(text, length, eof);
    }
};

class CSMTPDebugRules : public CMailRulesBase {
  public:
    explicit CSMTPDebugRules(CIMRFCd* decoder);
    int32_t BeginCheck(const char* line) override;

    // The document "Rules.SMTPDebug".
    static CMailRuleDocument& Document();
    static void HandleFilterData(const char* text, size_t length, bool eof) {
        Document().HandleFilterData(text, length, eof);
    }
};

void ClearMailRules();
void ClearSMTPDebugRules();
void ListMailRules(int detail, tRulePrintProc print);
void ListSMTPDebugRules(int detail, tRulePrintProc print);

// Compiled patterns matched in order; an entry matched without regard to case or with it.
class CPatternList {
  public:
    bool AddPattern(const char* regex, bool caseInsensitive);
    // The whole text must match: '*' any run, '?' any one character.
    bool AddWildcard(const char* wildcard);
    bool AddRegExp(const char* regex) { return AddPattern(regex, false); }
    bool Match(const char* text) const;
    size_t Count() const { return entries_.size(); }

  private:
    std::vector<std::unique_ptr<CompiledRegex>> entries_;
};

// The attachment block list: file-name wildcards and type:creator patterns.
struct tBlockPatterns {
    CPatternList names;
    CPatternList typeCreators;
    bool AddName(const char* wildcard) { return names.AddWildcard(wildcard); }
    bool AddTypeCreator(const char* text);
    bool MatchName(const char* name) const { return names.Match(name); }
    bool MatchTypeCreator(uint32_t type, uint32_t creator) const;
};
