// Header-match rules at work: a rule set's conditions evaluated against a request, the values of
// its actions resolved, and the actions applied in order with the marks of the parameters set.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "header_match_params.h"
#include "header_match_text.h"
#include "http/rules/rule_docs.h"
#include "http/rules/rule_regex.h"
#include "inetcli/field_value.h"
#include "zp/zp_string.h"

using namespace RuleRegex;

// Applies header-match rules to a request. CHeaderMatch::Apply walks the rules in order, filters
// each by scope and by the mark of its first action's parameter, tests its conditions, then runs
// its actions and updates the marks. Conditions and action values read the same live request state
// (headers, cookies, URL arguments, template variables, preference fields), so a variable set by
// one rule is seen by the rules after it. Site preference fields come through gSitePrefsSource,
// one callback shared by the whole process; until it is set, those lookups find nothing.
static tHTTPSitePrefsSource gSitePrefsSource = nullptr;

void HTTPSetSitePrefsSource(tHTTPSitePrefsSource source) { gSitePrefsSource = source; }

bool CICHTTP::GetSitePrefsField(int16_t fieldID, int32_t index, FieldValue* out) {
    if (!gSitePrefsSource || !out) return false;
    return gSitePrefsSource(requestHost, curLanguage, fieldID, index, out);
}

// Splits "first_second" into two numbers: "12_3" gives {12, 3}, while "5" and "5_" both give {5,
// 0}. The eight spellings in the table give a flag instead and leave the group at {0, 0}. Null or
// non-numeric text leaves group and flags all zero, so the outputs are set on every path.
void CICHTTP::ParseSortGroup(const char* text, int32_t group[2], int16_t* flags) {
    group[0] = group[1] = 0;
    *flags = 0;
    if (!text) return;
    struct Mark {
        const char* text;
        int16_t flags;
    };
    static const Mark kMarks[] = {{"0", 16},  {"0_0", 16},  {"-0", 32}, {"-0_0", 32},
                                  {"+0", 64}, {"+0_0", 64}, {"^0", 64}, {"^0_0", 64}};
    for (const Mark& m : kMarks)
        if (!strcmp(text, m.text)) {
            *flags = m.flags;
            return;
        }
    // strtoll saturates at the 64-bit limits and the clamp then brings the result into int32_t
    // range, so an oversized number becomes INT32_MAX or INT32_MIN instead of wrapping. An end
    // equal to the start tells the caller that there were no digits.
    auto number = [](const char* p, const char** end) {
        char* e = nullptr;
        long long n = strtoll(p, &e, 10);
        *end = e;
        if (n > INT32_MAX) n = INT32_MAX;
        if (n < INT32_MIN) n = INT32_MIN;
        return int32_t(n);
    };
    const char* end = nullptr;
    int32_t first = number(text, &end);
    if (end == text) return;
    group[0] = first;
    if (*end != '_') return;
    const char* second = end + 1;
    int32_t n = number(second, &end);
    if (end != second) group[1] = n;
}

namespace {

// A field of the site preferences, held in a copy of its own: the configuration may drop the
// record it came from while the rules still read it.
struct HeldField {
    FieldValue value{};
    HeldField() { ClearFieldValue(&value); }
    ~HeldField() { ClearFieldValue(&value); }
    // A copy would make two destructors clear the same field value.
    HeldField(const HeldField&) = delete;
    HeldField& operator=(const HeldField&) = delete;
};

// The field of a PREF (0), SITEPREF (1) or USERPREF (2) source, or null; a site field lives in held.
const FieldValue* LookupField(CICHTTP& s, int32_t source, int32_t fieldID, int32_t index, HeldField* held) {
    switch (source) {
        case 0: return s.GetPrefsField(int16_t(fieldID), index);
        // The pointer returned here points into the caller's held, so held must outlive every use
        // of the result.
        case 1: return s.GetSitePrefsField(int16_t(fieldID), index, &held->value) ? &held->value : nullptr;
        case 2: return s.GetSysProfileField(int16_t(fieldID), index);
        default: return nullptr;
    }
}

// An exact lookup comes first; failing that, the first name that matches without regard to case
// wins, in the table's iteration order.
const char* FindVar(const CICHTTP& s, const char* name) {
    auto& vars = const_cast<CHTTPVarTable&>(s.templateVars);  // lookups change nothing
    if (const char* v = vars.GetVar(name)) return v;
    const char* found = nullptr;
    vars.ForEach([&](const tHTTPVar& v) {
        if (!found && !strcasecmp(v.Name(), name)) found = v.Value();
    });
    return found;
}

// Operators 2 to 7 are the comparisons; 0 and 1 ask for presence and absence, which callers settle
// beforehand, so here they are false like any unknown operator.
bool Compare(int32_t op, long long a, long long b) {
    switch (op) {
        case 2: return a == b;
        case 3: return a != b;
        case 4: return a > b;
        case 5: return a < b;
        case 6: return a >= b;
        case 7: return a <= b;
        default: return false;
    }
}

// Called once a value has been found: that alone makes operator 0 true and operator 1 false,
// without touching the code. A search that exhausts its step budget counts as not found, so
// operator 3 is then true.
bool TestPattern(int32_t op, const uint8_t* code, const char* value) {
    if (op == 0) return true;
    if (op == 1) return false;
    bool found = RegSearchNoCase(value, code, nullptr) != nullptr;
    return op == 2 ? found : op == 3 ? !found : false;
}

// The value of the cookie name in the request's cookie header, into out; false when absent.
bool FindCookie(const CICHTTP& s, const char* name, char* out, size_t size) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("cookie");
    if (!h) return false;
    const char* p = h->GetValue();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ';') p++;
        const char* n = p;
        while (*p && *p != '=' && *p != ';') p++;
        size_t nameLen = size_t(p - n);
        while (nameLen && (n[nameLen - 1] == ' ' || n[nameLen - 1] == '\t')) nameLen--;
        std::string value;
        if (*p == '=') {
            p++;
            bool quoted = false;
            // A semicolon inside double quotes belongs to the value. Looking for b in a=1; b="x;y"
            // gives "x;y" with its quotes kept, since they are copied along with the rest.
            while (*p && (quoted || *p != ';')) {
                if (*p == '"') quoted = !quoted;
                value += *p++;
            }
        }
        // Comparing the lengths first keeps a name from matching a longer cookie name that begins
        // with it. The first cookie that matches wins, and one without '=' gives an empty value.
        if (nameLen == strlen(name) && !strncasecmp(n, name, nameLen)) {
            hm::Copy(out, size, value.c_str());
            return true;
        }
    }
    return false;
}

// The kind decides which derived type c is cast to, so the two must agree. Where the item tested
// is missing, the answer is absent: operator 1 holds and every other fails, so "not equal" (3) is
// false for a header that was not sent.
bool TestCondition(const tHMCIf* c, CICHTTP& s) {
    const bool absent = c->op == 1;
    switch (c->kind) {
        case 1: return EvaluateHeaderMatchConditions(static_cast<const tHMCBracket*>(c)->inner.get(), s);
        case 2: {
            bool secure = s.isSecure || s.connTLSMode;
            return c->op == 2 ? secure : !secure;
        }
        case 3: {
            bool equal = strcmp(s.methodName, static_cast<const tHMCMethodIf*>(c)->method) == 0;
            return c->op == 3 ? !equal : equal;
        }
        case 4: {
            auto* r = static_cast<const tHMCRegExpIf*>(c);
            const char* value;
            // The name "url" stands for the request path, not for a header, and so is never
            // treated as missing.
            if (!strcmp(r->name, "url")) {
                value = s.curHTTPPath;
            } else {
                const HTTPHeaderPair* h = s.reqHeaders.Find(r->name);
                if (!h) return absent;
                value = h->GetValue();
            }
            return TestPattern(c->op, r->code, value);
        }
        case 5: {
            auto* r = static_cast<const tHMCRegExpIf*>(c);
            char value[1024];  // this call's own scratch
            if (!FindCookie(s, r->name, value, sizeof value)) return absent;
            return TestPattern(c->op, r->code, value);
        }
        case 6: {
            auto* r = static_cast<const tHMCRegExpIf*>(c);
            if (!s.pURLArgs || !s.pURLArgs->Has(r->name)) return absent;
            if (c->op == 0) return true;
            if (c->op == 1) return false;
            const char* value = s.pURLArgs->GetValue(r->name);
            // An argument that is present but has no value satisfies operator 0, yet fails both
            // the match and the non-match test.
            if (!value) return false;
            return TestPattern(c->op, r->code, value);
        }
        case 7: return c->op == 2 ? s.isUserLogin != 0 : s.isUserLogin == 0;
        case 8: {
            auto* f = static_cast<const tHMCFieldIf*>(c);
            HeldField held;
            const FieldValue* v = LookupField(s, f->source, f->fieldID, f->index, &held);
            if (!v) return absent;
            if (c->op == 0) return true;
            if (c->op == 1) return false;
            if (v->type == 6 || v->type == 7 || v->type == 14)
                return Compare(c->op, GetFieldValueNumber(v, false), atoll(f->operand));
            if (v->type == 0 || v->type == 100) {
                uint64_t length = 0;
                const uint8_t* data = GetFieldValueData(v, &length);
                size_t operandLen = strlen(f->operand);
                // The count is the field's own length, so the compare does not depend on a
                // terminating zero in the data. It can therefore tie on a prefix, and the lengths
                // then decide: field "ab" against operand "abc" ties over 2 characters, 2 < 3
                // gives -1, and operator 5 (less) is true.
                int cmp = strncasecmp(data ? reinterpret_cast<const char*>(data) : "", f->operand, size_t(length));
                if (cmp == 0) cmp = length > operandLen ? 1 : length < operandLen ? -1 : 0;
                return Compare(c->op, cmp, 0);
            }
            return false;
        }
        case 9: {
            auto* v = static_cast<const tHMCVarIf*>(c);
            const char* value = FindVar(s, v->name);
            if (!value) return absent;
            switch (c->op) {
                case 0: return true;
                case 1: return false;
                case 2: return strcasecmp(value, v->operand) == 0;
                case 3: return strcasecmp(value, v->operand) != 0;
                // Equality (2, 3) compares text without regard to case, but ordering compares
                // numbers: "10" is greater than "9" here. Text without leading digits counts as 0.
                default: return Compare(c->op, atoll(value), atoll(v->operand));
            }
        }
        default: return false;
    }
}

// What an action's value stands for; scratch is the call's own buffer (128 bytes).
const char* ResolveHeaderMatchValue(const char* value, bool quoted, CICHTTP& s, char* scratch) {
    // The result may point into scratch, the request or value itself, so use it before scratch is
    // filled again. Null means that nothing was found.
    if (!value || quoted) return value;
    if (!strncmp(value, "PREF.", 5) || !strncmp(value, "SITEPREF.", 9) || !strncmp(value, "USERPREF.", 9)) {
        const char* dot = strchr(value, '.');
        int32_t source = value[0] == 'S' ? 1 : value[0] == 'U' ? 2 : 0;
        // atoi stops at the second dot: "SITEPREF.12.3" reads source 1, field 12, index 3. Without
        // a second dot the index is 0.
        int32_t field = int32_t(int16_t(atoi(dot + 1)));
        const char* dot2 = strchr(dot + 1, '.');
        int32_t index = dot2 ? atoi(dot2 + 1) : 0;
        if (field == 0) return nullptr;
        HeldField held;
        const FieldValue* v = LookupField(s, source, field, index, &held);
        if (!v) return nullptr;
        // held is destroyed on return, so the number is written to scratch rather than returning
        // anything that points into the field.
        snprintf(scratch, 128, "%d", int(GetFieldValueNumber(v, false)));
        return scratch;
    }
    if (value[0] == '$') return FindVar(s, value + 1);
    if (hm::StartsNoCase(value, "URLPARAM:")) {
        if (!s.pURLArgs) return nullptr;
        // Unquote edits in place, and the rule's text is const and shared between sessions, so the
        // name is unquoted in a copy.
        hm::Copy(scratch, 128, value + 9);
        hm::Unquote(scratch);
        return s.pURLArgs->Has(scratch) ? s.pURLArgs->GetValue(scratch) : nullptr;
    }
    if (hm::StartsNoCase(value, "HEADER:")) {
        const char* name = value + 7;
        if (!strcmp(name, "url")) return s.curHTTPPath;
        return s.reqHeaders.GetValue(name);
    }
    // Text with no known prefix stands for itself.
    return value;
}

// The value of a var action that is not literal: its '+'-joined parts, each literal when quoted,
// else resolved.
bool BuildVarValue(const tHMAVar* a, CICHTTP& s, std::string* out) {
    ZPTokenizer t;
    ZPTokenizerInit(&t, "+", kZPEscapeDecode);
    ZPTokenizerSetText(&t, a->value);
    char part[128], scratch[128];
    while (ZPTokenizerNext(&t, part, sizeof part)) {
        // Blanks are trimmed before the quote test, so a part written after "+ " is still
        // recognised as quoted. With user set to bob, the parts "id-" (quoted) and $user join to
        // id-bob.
        char* p = part;
        while (*p == ' ' || *p == '\t') p++;
        size_t n = strlen(p);
        while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) p[--n] = 0;
        if (p[0] == '"') {
            hm::Unquote(p);
            out->append(p);
            continue;
        }
        const char* v = ResolveHeaderMatchValue(p, false, s, scratch);
        // A part that resolves to nothing adds nothing, and the rest is still joined. v may point
        // into scratch, which the next part overwrites, so it is appended at once.
        if (v) out->append(v);
    }
    return true;
}

}  // namespace

// Works from left to right without precedence, and stops as soon as a condition settles the
// result: a false one before an AND gives false, a true one before an OR gives true. Later
// conditions are then not evaluated. Grouping is done by bracket conditions, which recurse into
// this function. An empty list is true, so a rule without conditions passes.
bool EvaluateHeaderMatchConditions(const tHMCIf* c, CICHTTP& s) {
    bool result = true;
    int pending = -1;  // 1 AND, 0 OR
    for (; c; c = c->next.get()) {
        result = TestCondition(c, s);
        if (pending == 1 && !result) return false;
        if (pending == 0 && result) return true;
        if (c->next) {
            if (c->join) {
                if (!result) return false;
                pending = 1;
            } else {
                if (result) return true;
                pending = 0;
            }
        }
    }
    return result;
}

// Strings held in arrays are emptied through their first byte. templateContentType belongs to the
// request object and not to settings, so it needs its own reset here.
void CICHTTP::ResetHeaderMatchSettings() {
    HTTPRequestSettings& r = settings;
    hm::Copy(r.templatesFolder, sizeof r.templatesFolder, ".templates");
    r.ruleVars.clear();
    r.templatesDisabled = 0;
    r.icons[0] = r.pictures[0] = r.sounds[0] = 0;
    r.defaultTemplateExtension[0] = 0;
    r.contentType[0] = 0;
    templateContentType[0] = 0;
    r.calView = 0;
    r.calOpts = 0x8000;
    r.legacyBodyFontSize = r.legacyFileURLs = r.forceDirContacts = 0;
    r.urlSpaceVersion = 1;
    r.enableWebDAVFeatures = 3;
    r.webDAVObjectFilter = 0x2A00010;
    r.proppatchMultiStatusResponse = 1;
    r.allowedAuthModes = kHTTPDefaultAuthModes;
    r.noTrailingSlashRedirect = 0;
    r.disableNonSecureSharedContent = 1;
    r.redirect404.clear();
}

// Kind 1 sets a parameter, 2 restores it and then sets it, 3 only restores it, and 4 sets a
// template variable. Actions run in list order, so a later $name sees a variable set earlier in
// the same rule.
void CICHTTP::ApplyHeaderMatchAction(const tHMAAction* a) {
    char scratch[128];  // this call's own: another session may apply the same rules
    for (; a; a = a->next.get()) {
        if (a->kind == 2 || a->kind == 3) {
            int32_t p = a->kind == 3 ? static_cast<const tHMAClear*>(a)->param : static_cast<const tHMASet*>(a)->param;
            const char* entry =
                a->kind == 3 ? static_cast<const tHMAClear*>(a)->entry : static_cast<const tHMASet*>(a)->entry;
            RestoreHeaderMatchParam(*this, p, entry);
            if (a->kind == 3) continue;
        }
        if (a->kind == 1 || a->kind == 2) {
            auto* set = static_cast<const tHMASet*>(a);
            const char* v = ResolveHeaderMatchValue(set->value, set->quoted, *this, scratch);
            // A value that cannot be resolved sets the parameter to empty text; the action is not
            // skipped.
            SetHeaderMatchParam(*this, *set, v ? v : "");
        } else if (a->kind == 4) {
            auto* var = static_cast<const tHMAVar*>(a);
            if (var->literal) {
                if (!templateVars.SetVar(var->name, var->value)) HTTPLog(0, "HeaderMatch: no memory for a variable");
            } else {
                std::string value;
                if (BuildVarValue(var, *this, &value) && !templateVars.SetVar(var->name, value.c_str()))
                    HTTPLog(0, "HeaderMatch: no memory for a variable");
            }
        }
    }
}

// marks holds one byte per parameter, non-zero once a rule has set it. The caller owns the array
// and it is not cleared here, so calls that share it also share which parameters count as set.
void CHeaderMatch::Apply(CICHTTP& s, uint8_t* marks) const {
    char site[194];
    // With alias "shop" and language "en" the site is "shop.en": scope "SITE.shop.en" fits and
    // "SITE.shop" does not. PLUGIN scopes need an active plugin and SITE scopes need none, while a
    // bare site name is compared in either case.
    if (s.curLanguage[0]) snprintf(site, sizeof site, "%s.%s", s.curServerAlias, s.curLanguage);
    else snprintf(site, sizeof site, "%s", s.curServerAlias);
    for (const auto& rule : fRules) {
        const char* sc = rule->scope;
        const char* plugin = s.settings.plugin;
        bool applies;
        if (sc[0] == '*') applies = true;
        else if (!strncmp(sc, "PLUGIN.", 7)) applies = plugin[0] && (sc[7] == '*' || !strcasecmp(sc + 7, plugin));
        else if (!strncmp(sc, "SITE.", 5)) applies = !plugin[0] && (sc[5] == '*' || !strcasecmp(sc + 5, site));
        else applies = !strcasecmp(sc, site);
        if (!applies) continue;
        const tHMAAction* first = rule->actions.get();
        if (!first) continue;
        int32_t k = first->kind;
        int32_t p = k == 3 ? static_cast<const tHMAClear*>(first)->param
                    : k == 4 ? 0
                             : static_cast<const tHMASet*>(first)->param;
        // The first action alone decides for the whole rule. For an ordinary parameter, kind 1
        // runs while it is unmarked, so the earliest passing rule wins; kind 2 runs regardless;
        // kind 3 needs the mark. If one rule sets parameter 7, a later kind 1 rule starting with 7
        // is skipped until a kind 3 rule clears that mark.
        bool gate;
        if (k == 1 || k == 2) {
            // Added and removed modes act on whatever the request's modes are by then: the
            // defaults, or what an "allowedauthmodes" rule set.
            if (p == 19 || p == 20) gate = true;
            else if (p == 54) gate = !marks[55];
            else if (p == 25) gate = true;
            else gate = k == 2 || !marks[p];
        } else if (k == 3) {
            gate = p == 19 || p == 20 ? false : p == 54 ? marks[55] != 0 : marks[p] != 0;
        } else {
            gate = true;
        }
        if (!gate) continue;
        // Conditions are tested after the gate, so a rule that is shut out costs no pattern
        // matching. They see whatever earlier rules have already changed.
        if (!EvaluateHeaderMatchConditions(rule->conditions.get(), s)) continue;
        s.ApplyHeaderMatchAction(rule->actions.get());
        // Every parameter the rule touched is marked, not just the first. A rule setting 3 and 9
        // also blocks later kind 1 rules that start with 9.
        for (const tHMAAction* a = first; a; a = a->next.get()) {
            if (a->kind == 4) continue;
            int32_t q = a->kind == 3 ? static_cast<const tHMAClear*>(a)->param : static_cast<const tHMASet*>(a)->param;
            // Parameter 54 has no mark of its own and shares that of 55, as the gate above
            // expects; setting either one closes the gate for 54.
            if (q == 54) q = 55;
            if (q > 0 && q < kHeaderMatchParams) marks[q] = a->kind == 3 ? 0 : 1;
        }
    }
}
