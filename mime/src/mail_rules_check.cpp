// The checkers: which rules of a decoder's rule set match a header line, a mark, a link or the
// body; the sub-matches of the last match for action texts; the pattern lists.
#include <strings.h>

#include <cinttypes>
#include <cstring>

#include "mime/content_headers.h"
#include "mime/imrfcd.h"
#include "mime/mail_rule_expr.h"
#include "mime/mail_rules.h"
#include "rule_log.h"

CMailRulesBase::CMailRulesBase(CIMRFCd* d, CMyBetterList& sets) : decoder(d), sets_(sets) {
    ruleSet = AcquireRuleSet(sets_, decoder);
}

CMailRulesBase::~CMailRulesBase() {
    if (decoder && decoder->ActiveChecker == this) decoder->ActiveChecker = nullptr;
    if (ruleSet) ReleaseRuleSet(sets_, decoder);
}

CMailRules::CMailRules(CIMRFCd* d) : CMailRulesBase(d, Document().Sets()) {}
CSMTPDebugRules::CSMTPDebugRules(CIMRFCd* d) : CMailRulesBase(d, Document().Sets()) {}

int32_t CMailRules::BeginCheck(const char* text) {
    int32_t r = CMailRulesBase::BeginCheck(text);
    if (r == 1 && decoder) decoder->ActiveChecker = this;
    return r;
}

int32_t CSMTPDebugRules::BeginCheck(const char* text) {
    int32_t r = CMailRulesBase::BeginCheck(text);
    if (r == 1 && decoder) decoder->ActiveChecker = this;
    return r;
}

bool CMailRulesBase::HasBodyRules() const { return ruleSet && !ruleSet->lists[kRuleListBody].empty(); }

int32_t CMailRulesBase::BeginCheck(const char* text) {
    currentRule = nullptr;
    nameEnd = nullptr;
    value = nullptr;
    headerPos = 0;
    charset = 0;
    line = text;
    if (!text) return 1;
    if (text[0] && !text[1] && strchr("^>*<.@", text[0])) return 1;
    const char* colon = strchr(text, ':');
    if (!colon) return 0;
    const char* e = colon;
    while (e > text && (e[-1] == ' ' || e[-1] == '\t')) e--;
    nameEnd = e;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    value = v;
    if (strchr(v, '=')) {
        size_t n = strlen(v);
        if (n > 1023) n = 1023;
        memcpy(decodedValue, v, n);
        decodedValue[n] = 0;
        uint16_t cs = 0;
        if (RFC2047Decode(decodedValue, sizeof decodedValue, &cs) == 1) {
            value = decodedValue;
            charset = cs;
        }
    }
    return 1;
}

bool CMailRulesBase::patternMet(const tMailRule* rule, const char* text, const char* what, const char* where) {
    const tRuleCondition* c = rule->condition;
    bool negated = c->negation == '-';
    if (!text) {
        RuleLog(1, "CMailRules::%s: regexp: %s was NULL", where, what);
        return false;
    }
    memset(matchOffsets, 0, sizeof matchOffsets);
    bool matched = false;
    if (c->patternKind == 'e') {
        regmatch_t m[10];
        if (regexec(&c->posix, text, 10, m, 0) == 0) {
            matched = true;
            for (int i = 1; i < 10; i++) {
                matchOffsets[i - 1][0] = m[i].rm_so;
                matchOffsets[i - 1][1] = m[i].rm_eo;
            }
        }
    } else if (c->patternKind == 'x') {
        RegGroups g;
        if (c->compiled.MatchHere(text, text, &g)) {
            matched = true;
            for (int i = 1; i < 10; i++) {
                matchOffsets[i - 1][0] = g.start[i] ? g.start[i] - text : -1;
                matchOffsets[i - 1][1] = g.end[i] ? g.end[i] - text : -1;
            }
        }
    } else {
        matched = c->compiled.Search(text, nullptr) != nullptr;
    }
    if (RuleLogWanted(5))
        RuleLog(5, "CMailRules::%s: Header=%s, value='%.40s', pattern %s, rc=%d", where,
                rule->hasName ? rule->name.c_str() : "null", RuleLogText(text, 40).c_str(), c->pattern.c_str(),
                matched ? 1 : 0);
    return negated ? !matched : matched;
}

bool CMailRulesBase::expressionMet(const tMailRule* rule, const char* variable, const char* text, uint16_t cs,
                                   const char* where) {
    CParseNode* copy = rule->condition->tree ? rule->condition->tree->CopyOf() : nullptr;
    if (!copy) {
        RuleLog(1, "CMailRules::%s: out of memory for parse node", where);
        return false;
    }
    CMailRuleExpr expr(decoder, true, cs);
    if (decoder) expr.SetVariable(variable, text);
    memset(matchOffsets, 0, sizeof matchOffsets);
    int64_t result = 0;
    bool isNumber = false;
    bool met = false;
    if (expr.EvalParseTree(copy, &result, &isNumber)) {
        if (isNumber || result < 1024) {
            met = int32_t(result) != 0;
        } else {
            const char* t = ResultText(copy);
            met = t && *t;
        }
    }
    if (RuleLogWanted(5))
        RuleLog(5, "CMailRules::%s: Header=%s, value='%.40s', eval %d", where,
                rule->hasName ? rule->name.c_str() : "null", RuleLogText(text, 40).c_str(), met ? 1 : 0);
    DestroyParseTree(copy);
    return met;
}

namespace {

// A general rule meets a header when its name begins with '*' or equals the header's whole name
// (any case). A line without a name meets only the '*' rules.
bool nameMatches(const tMailRule* rule, const char* line, const char* nameEnd) {
    if (rule->hasName && rule->name[0] == '*') return true;
    if (!nameEnd || !rule->hasName) return false;
    size_t n = size_t(nameEnd - line);
    return n > 0 && rule->name.size() == n && strncasecmp(rule->name.c_str(), line, n) == 0;
}

}  // namespace

tRuleAction* CMailRulesBase::CheckHeader(int32_t* stop) {
    if (!ruleSet) return nullptr;
    int list = kRuleListGeneral;
    if (!line) list = kRuleListEndOfHeaders;
    else if (strcmp(line, "^") == 0) list = kRuleListPreHeader;
    else if (strcmp(line, "@") == 0) list = kRuleListAttachment;
    else if (strcmp(line, ".") == 0) list = kRuleListEndOfMessage;
    std::vector<tMailRule*>& rules = ruleSet->lists[list];
    if (list == kRuleListGeneral && RuleLogWanted(3))
        RuleLog(3, "CMailRules::CheckHeader: checking Header %s", RuleLogText(line).c_str());
    for (size_t i = headerPos; i < rules.size(); i++) {
        const tMailRule* r = rules[i];
        RuleLog(5, "CMailRules::CheckHeader: rule %s", r->hasName ? r->name.c_str() : "null");
        if (list == kRuleListGeneral && !nameMatches(r, line, nameEnd)) continue;
        bool met = false;
        if (!r->condition) met = false;
        else if (r->condition->kind == 1) met = patternMet(r, value, "value", "CheckHeader");
        else met = expressionMet(r, "Header", value, charset, "CheckHeader");
        if (met) {
            headerPos = i + 1;
            currentRule = r;
            if (stop) *stop = r->stop;
            return r->actions;
        }
    }
    headerPos = rules.size();
    currentRule = nullptr;
    return nullptr;
}

tRuleAction* CMailRulesBase::checkList(std::vector<tMailRule*>& rules, size_t* pos, const char* text,
                                       const char* variable, const char* where, int32_t* stop) {
    value = text;
    for (size_t i = *pos; i < rules.size(); i++) {
        const tMailRule* r = rules[i];
        bool met = false;
        if (!r->condition) met = false;
        else if (r->condition->kind == 1) met = patternMet(r, text, strcmp(where, "CheckBody") == 0 ? "pBody" : "value", where);
        else met = expressionMet(r, variable, text, 0, where);
        if (met) {
            *pos = i + 1;
            currentRule = r;
            if (stop) *stop = r->stop;
            return r->actions;
        }
    }
    *pos = rules.size();
    currentRule = nullptr;
    return nullptr;
}

tRuleAction* CMailRulesBase::CheckURL(int32_t restart, const char* url, int32_t* stop) {
    if (RuleLogWanted(3)) RuleLog(3, "CMailRules::CheckURL: checking URL %s", RuleLogText(url).c_str());
    if (!url || !ruleSet) return nullptr;
    if (restart) urlPos = 0;
    return checkList(ruleSet->lists[kRuleListURL], &urlPos, url, "URL", "CheckURL", stop);
}

tRuleAction* CMailRulesBase::CheckBody(int32_t restart, const char* body, int32_t* stop) {
    RuleLog(3, "CMailRules::CheckBody: checking Body");
    if (!ruleSet) return nullptr;
    if (restart) bodyPos = 0;
    return checkList(ruleSet->lists[kRuleListBody], &bodyPos, body, "BODY", "CheckBody", stop);
}

int32_t CMailRulesBase::ExpandMatches(char* buffer, size_t size, const char* text) {
    if (!currentRule || !value || !buffer || size == 0) return 7000;
    if (!text) {
        if (!currentRule->actions || !currentRule->actions->hasText) return 7000;
        text = currentRule->actions->text.c_str();
    }
    size_t o = 0;
    size_t valueLen = strlen(value);
    for (const char* p = text; *p && o + 1 < size; p++) {
        if (*p != '\\') {
            buffer[o++] = *p;
            continue;
        }
        if (!p[1]) break;
        char c = *++p;
        if (c < '0' || c > '9') continue;
        int pair = c == '0' ? 9 : c - '1';
        int64_t s = matchOffsets[pair][0], e = matchOffsets[pair][1];
        if (s < 0 || e <= s || uint64_t(e) > valueLen) continue;
        for (int64_t i = s; i < e && o + 1 < size; i++) buffer[o++] = value[i];
    }
    buffer[o] = 0;
    return 0;
}

// ---- pattern lists ----

bool CPatternList::AddPattern(const char* regex, bool caseInsensitive) {
    char probe[1024];
    if (RegCompNoCase(regex, probe, sizeof probe) != 0) return false;
    auto re = std::make_unique<CompiledRegex>();
    if (re->Compile(regex, caseInsensitive) != 0) return false;
    entries_.push_back(std::move(re));
    return true;
}

bool CPatternList::AddWildcard(const char* wildcard) {
    char* rx = WildcardToRegex(wildcard, true);
    if (!rx) return false;
    bool ok = AddPattern(rx, true);
    free(rx);
    return ok;
}

bool CPatternList::Match(const char* text) const {
    if (!text) return false;
    for (const auto& e : entries_)
        if (e->Search(text, nullptr)) return true;
    return false;
}

bool tBlockPatterns::AddTypeCreator(const char* text) {
    if (!text) return false;
    if (*text == '\'') text++;
    if (strlen(text) < 9 || text[4] != ':') return false;
    std::string rx;
    for (int i = 0; i < 9; i++) {
        char c = text[i];
        if (i == 4) {
            rx += ':';
            continue;
        }
        if (c == '?') rx += '.';
        else if (strchr("^$.[]*+", c)) {
            rx += '\\';
            rx += c;
        } else {
            rx += c;
        }
    }
    return typeCreators.AddPattern(rx.c_str(), false);
}

bool tBlockPatterns::MatchTypeCreator(uint32_t type, uint32_t creator) const {
    const uint32_t unknown = 0x3F3F3F3Fu;  // "????"
    if ((type == 0 || type == unknown) && (creator == 0 || creator == unknown)) return false;
    if (typeCreators.Count() == 0) return false;
    char t[10];
    for (int i = 0; i < 4; i++) {
        char a = char((type >> (24 - 8 * i)) & 0xFF);
        char b = char((creator >> (24 - 8 * i)) & 0xFF);
        t[i] = a ? a : '?';
        t[5 + i] = b ? b : '?';
    }
    t[4] = ':';
    t[9] = 0;
    return typeCreators.Match(t);
}
