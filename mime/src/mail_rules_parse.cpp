// Rule lines of "Rules.MailRules" and "Rules.SMTPDebug" into rules, the rule sets of the two
// documents, and their listing.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "mime/mail_rule_expr.h"
#include "mime/mail_rules.h"
#include "rule_log.h"
#include "zp/zp_string.h"

const tMailRuleActionName MailRuleActions[17] = {
    {"BCC", kRuleBCC},           {"BLACKLIST", kRuleBlacklist},   {"DEBUG", kRuleDebug},
    {"DISCARDHEADER", kRuleDiscardHeader}, {"DISCARDMESSAGE", kRuleDiscardMessage}, {"DONE", kRuleDone},
    {"INJECT", kRuleInject},     {"LOG", kRuleLog},               {"NDN", kRuleRefuse},
    {"NODECODEATTACH", kRuleNoDecodeAttach}, {"REDIRECT", kRuleRedirect}, {"REFUSE", kRuleRefuse},
    {"REPLACE", kRuleReplace},   {"SET", kRuleSet},               {"SPAM", kRuleSpam},
    {"SPAMSUSPECTED", kRuleProbableSpam}, {"STRIKE", kRuleStrike},
};

int32_t ActionCodeByName(const char* keyword) {
    if (!keyword) return 0;
    for (const auto& a : MailRuleActions)
        if (strcasecmp(a.keyword, keyword) == 0) return a.code;
    return 0;
}

const char* ActionNameByCode(int32_t code) {
    for (const auto& a : MailRuleActions)
        if (a.code == code) return a.keyword;
    return "???";
}

std::string ActionNameOrNumber(int32_t code) {
    for (const auto& a : MailRuleActions)
        if (a.code == code) return a.keyword;
    return std::to_string(code);
}

tRuleCondition::~tRuleCondition() {
    if (posixCompiled) regfree(&posix);
    DestroyParseTree(tree);
}

tMailRule::~tMailRule() {
    delete condition;
    while (actions) {
        tRuleAction* n = actions->next;
        delete actions;
        actions = n;
    }
}

tMailRuleSet::~tMailRuleSet() {
    for (auto& l : lists)
        for (tMailRule* r : l) delete r;
}

size_t tMailRuleSet::RuleCount() const {
    size_t n = 0;
    for (const auto& l : lists) n += l.size();
    return n;
}

// ---- the line's words ----

namespace {

// Words of a rule line: blank and tab separate them; a double-quoted stretch keeps its quotes and
// its delimiters, and inside it backslash escapes are decoded (unless kept as written).
struct tLineWords {
    const char* pos;
    bool keepLeading = false;  // a delimiter at the position gives an empty word
    bool keepEscapes = false;
    const char* delims = " \t";
    char ended = 0;  // the delimiter that ended the last word (0 at the end of the line)

    bool isDelim(char c) const { return c && strchr(delims, c) != nullptr; }

    // False at the end of the line (no word).
    bool next(std::string* word) {
        word->clear();
        ended = 0;
        if (!keepLeading)
            while (*pos && isDelim(*pos)) pos++;
        if (!*pos) return false;
        bool quoted = false;
        while (*pos) {
            char c = *pos;
            if (!quoted && isDelim(c)) {
                ended = c;
                pos++;
                return true;
            }
            if (c == '"') {
                quoted = !quoted;
                word->push_back(c);
                pos++;
                continue;
            }
            if (quoted && c == '\\' && pos[1] && !keepEscapes) {
                pos++;
                decodeEscape(word);
                continue;
            }
            word->push_back(c);
            pos++;
        }
        return true;
    }

    void decodeEscape(std::string* word) {
        char c = *pos++;
        switch (c) {
        case 'n': word->push_back('\n'); return;
        case 't': word->push_back('\t'); return;
        case 'r': word->push_back('\r'); return;
        case 'a': word->push_back('\a'); return;
        case 'b': word->push_back('\b'); return;
        case 'f': word->push_back('\f'); return;
        case 'v': word->push_back('\v'); return;
        case 'e': word->push_back('\x1b'); return;
        case 'x': {
            int v = 0, n = 0;
            while (n < 2 && isxdigit(static_cast<unsigned char>(*pos))) {
                v = v * 16 + (isdigit(static_cast<unsigned char>(*pos)) ? *pos - '0' : (tolower(*pos) - 'a' + 10));
                pos++;
                n++;
            }
            word->push_back(n ? char(v) : 'x');
            return;
        }
        case 'c':
            if (*pos) {
                word->push_back(char(toupper(static_cast<unsigned char>(*pos)) & 0x1F));
                pos++;
                return;
            }
            word->push_back('c');
            return;
        default:
            if (c >= '0' && c <= '7') {
                int v = c - '0', n = 1;
                while (n < 3 && *pos >= '0' && *pos <= '7') {
                    v = v * 8 + (*pos++ - '0');
                    n++;
                }
                word->push_back(char(v));
                return;
            }
            word->push_back(c);
        }
    }
};

void trimRight(std::string& s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

bool startsNoCase(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// The first ':' outside double quotes, or null.
const char* findNameColon(const char* s) {
    bool quoted = false;
    for (const char* p = s; *p; p++) {
        if (*p == '"') quoted = !quoted;
        else if (*p == ':' && !quoted) return p;
    }
    return nullptr;
}

// Why an extended pattern would make the C library's compiler or matcher take time out of all
// proportion to the pattern (null when it is fine): a back-reference (\\1 to \\9 outside a bracket
// expression, matched by backtracking), a repetition directly after another ("a+++", whose
// compilation is exponential in the length of the run), an interval above 100 or more than two
// intervals (each copies the repeated expression that many times).
const char* unsafeExtendedPattern(const char* p) {
    bool bracket = false;
    bool afterRepeat = false;
    int intervals = 0;
    for (; *p; p++) {
        if (bracket) {
            if (*p == ']') bracket = false;
            continue;
        }
        bool repeat = false;
        if (*p == '[') {
            bracket = true;
            if (p[1] == '^') p++;
            if (p[1] == ']') p++;
        } else if (*p == '\\' && p[1]) {
            if (p[1] >= '1' && p[1] <= '9') return "back-references are not supported";
            p++;
        } else if (*p == '*' || *p == '+' || *p == '?') {
            repeat = true;
        } else if (*p == '{') {
            repeat = true;
            if (++intervals > 2) return "more than two intervals";
            long bound = 0;
            for (const char* q = p + 1; *q && *q != '}'; q++) {
                if (*q >= '0' && *q <= '9') {
                    bound = bound * 10 + (*q - '0');
                    if (bound > 100) return "interval above 100";
                } else {
                    bound = 0;
                }
            }
            const char* close = strchr(p, '}');
            if (close) p = close;
        }
        if (repeat && afterRepeat) return "repetition after repetition";
        afterRepeat = repeat;
    }
    return nullptr;
}

}  // namespace

// Parses the condition after "if": 1 and the tree, or 0.
static int32_t ParseIfCondition(tLineWords& words, CParseNode** tree) {
    const char* p = words.pos;
    if (*p != '(') return 0;
    int depth = 0;
    bool quoted = false;
    const char* start = p + 1;
    const char* close = nullptr;
    for (; *p; p++) {
        if (*p == '"') quoted = !quoted;
        if (quoted) continue;
        if (*p == '(') depth++;
        else if (*p == ')' && --depth == 0) {
            close = p;
            break;
        }
    }
    if (!close || close - start > 1022) return 0;
    std::string cond(start, size_t(close - start));
    words.pos = close + 1;
    CMailRuleExpr parser(nullptr, true);
    *tree = parser.BuildParseTree(cond.c_str(), cond.size());
    if (!*tree) {
        RuleLog(1, "CMailRules::ParseExpression: invalid expression (%s)", cond.c_str());
        return 0;
    }
    return 1;
}

// One declaration; false when the statement fails.
static bool declareOne(std::string decl) {
    trimRight(decl);
    if (decl.size() > 1022) return false;
    if (decl.empty()) return true;
    CMailRuleExpr parser(nullptr, true);
    CParseNode* tree = parser.BuildParseTree(decl.c_str(), decl.size());
    if (!tree) {
        RuleLog(1, "CMailRules::ParseExpression: invalid expression (%s)", decl.c_str());
        return false;
    }
    bool ok = tree->value.kind == kTokAssign && tree->left && tree->left->value.kind == kTokVariable;
    if (!ok) {
        RuleLog(1, "CMailRules::ParseExpression: invalid declaration (%s)", decl.c_str());
    } else {
        std::string value = tree->left->value.Text();
        gDeclaredVars.Add(tree->left->value.VariableName(), value.c_str());
    }
    DestroyParseTree(tree);
    return ok;
}

static int32_t parseDeclarationWords(tLineWords& words) {
    words.keepLeading = true;
    words.keepEscapes = true;
    words.delims = " \t,;";
    std::string decl, w;
    for (;;) {
        bool got = words.next(&w);
        if (!got || w.empty()) {
            // The end of the line, or a second delimiter in a row, ends the statement.
            return declareOne(decl) ? 1 : 0;
        }
        if (strcasecmp(w.c_str(), "and") == 0) {
            if (!declareOne(decl)) return 0;
            decl.clear();
            continue;
        }
        decl += w;
        if (words.ended == ' ' || words.ended == '\t') decl += words.ended;
        if (words.ended == ',' || words.ended == ';') {
            if (!declareOne(decl)) return 0;
            decl.clear();
        }
        if (!words.ended) return declareOne(decl) ? 1 : 0;
    }
}

int32_t ParseDeclarations(const char* text) {
    tLineWords words{text ? text : ""};
    return parseDeclarationWords(words);
}

// ---- one line ----

CMailRuleDocument::~CMailRuleDocument() {
    delete building_;
    for (tMailRuleSet* s : sets_) delete s;
}

void CMailRuleDocument::ParseMailRule() {
    LineBuffer[sizeof LineBuffer - 1] = 0;
    std::string line = LineBuffer;
    const char* first = line.c_str();
    while (*first && isspace(static_cast<unsigned char>(*first))) first++;
    if (!*first || *first == '#') return;
    trimRight(line);
    bool debugDoc = strcmp(className_, "CSMTPDebugRules") == 0;
    RuleLog(3, "%s::ParseMailRule: '%s'", debugDoc ? "CSMTPDebuglRules" : className_, line.c_str());
    // The comment: the first '#' outside quotes that does not follow '{' or '$'.
    const char* from = line.c_str();
    for (;;) {
        const char* hash = ZPStrChrUnquoted(from, '#');
        if (!hash) break;
        if (hash > line.c_str() && (hash[-1] == '{' || hash[-1] == '$')) {
            from = hash + 1;
            continue;
        }
        line.resize(size_t(hash - line.c_str()));
        trimRight(line);
        break;
    }
    if (line.empty()) return;
    tMailRule* rule = new (std::nothrow) tMailRule;
    if (!rule) {
        RuleLog(0, "%s::ParseMailRule: out of memory for rule", className_);
        return;
    }
    std::string work = line;
    if (!parseLine(work.data(), rule)) {
        RuleLog(0, "%s::ParseMailRule: error parsing rule: %s", className_, line.c_str());
        delete rule;
    }
}

bool CMailRuleDocument::parseLine(char* text, tMailRule* rule) {
    const char* rest;
    if (*text == ':') {
        rest = text + 1;
    } else {
        const char* colon = findNameColon(text);
        if (!colon) return false;
        std::string name(text, size_t(colon - text));
        trimRight(name);
        if (!name.empty()) {
            rule->hasName = true;
            rule->name = name;
        }
        rest = colon + 1;
    }
    tLineWords words{rest};
    std::string w;
    if (!words.next(&w)) return false;
    bool negated = false;
    if (strcasecmp(w.c_str(), "not") == 0) {
        negated = true;
        if (!words.next(&w)) return false;
    }
    char kind = 's';
    bool icase = false;
    size_t cut = 0;
    if (startsNoCase(w, "regexp:")) kind = 'x', cut = 7;
    else if (startsNoCase(w, "eregexp:")) kind = 'e', cut = 8;
    else if (startsNoCase(w, "eregexpi:")) kind = 'e', icase = true, cut = 9;
    if (cut) {
        w.erase(0, cut);
        if (w.empty() && !words.next(&w)) return false;
    }
    bool declared = false;
    if (!w.empty() && w[0] == '"') {
        if (w.size() >= 2 && w.back() == '"') w = w.substr(1, w.size() - 2);
        std::string pattern;
        if (kind == 's') {
            char* rx = WildcardToRegex(w.c_str(), false);
            if (!rx) {
                RuleLog(0, "%s::ParseMailRule: out of memory for pattern", className_);
                return false;
            }
            pattern = rx;
            free(rx);
        } else {
            pattern = w;
        }
        tRuleCondition* cond = new (std::nothrow) tRuleCondition;
        if (!cond) {
            RuleLog(0, "%s::ParseMailRule: out of memory for condition", className_);
            return false;
        }
        rule->condition = cond;
        cond->kind = 1;
        const char* unsafe = kind == 'e' ? unsafeExtendedPattern(pattern.c_str()) : nullptr;
        if (unsafe) {
            // One hostile rule would cost exponential time on every message (or at load).
            RuleLog(0, "%s::ParseMailRule:: %s: %s", className_, unsafe, pattern.c_str());
            return false;
        }
        if (kind == 'e') {
            int rc = regcomp(&cond->posix, pattern.c_str(), REG_EXTENDED | (icase ? REG_ICASE : 0));
            if (rc != 0) {
                char msg[1024];
                regerror(rc, &cond->posix, msg, sizeof msg);
                RuleLog(0, "%s::ParseMailRule:: %s", className_, msg);
                return false;
            }
            cond->posixCompiled = true;
        } else {
            char probe[1023];
            int rc = RegCompNoCase(pattern.c_str(), probe, sizeof probe);
            if (rc == 0 && cond->compiled.Compile(pattern.c_str(), true) != 0) rc = 3;
            if (rc == 1) RuleLog(0, "%s::ParseMailRule: illegal character(s) in pattern: %s", className_, pattern.c_str());
            if (rc == 2) RuleLog(0, "%s::ParseMailRule: no pattern", className_);
            if (rc == 3) RuleLog(0, "%s::ParseMailRule: pattern too long: %s", className_, pattern.c_str());
            if (rc != 0) return false;
        }
        cond->negation = negated ? '-' : '+';
        cond->patternKind = kind;
        cond->pattern = pattern;
    } else if (strcasecmp(w.c_str(), "declare") == 0) {
        if (!parseDeclarationWords(words)) return false;
        declared = true;
    } else if (strcasecmp(w.c_str(), "undeclare") == 0) {
        declared = true;
    } else if (strcasecmp(w.c_str(), "if") == 0) {
        CParseNode* tree = nullptr;
        words.keepLeading = true;
        words.keepEscapes = true;
        if (!ParseIfCondition(words, &tree)) return false;
        tRuleCondition* cond = new (std::nothrow) tRuleCondition;
        if (!cond) {
            DestroyParseTree(tree);
            RuleLog(0, "%s::ParseMailRule: out of memory", className_);
            return false;
        }
        cond->kind = 2;
        cond->tree = tree;
        rule->condition = cond;
    } else {
        RuleLog(0, "%s::ParseMailRule: unrecognized keyword %s", className_, w.c_str());
        return false;
    }
    if (declared) {
        delete rule;
        return true;
    }
    if (!parseActions(words.pos, rule)) return false;

    int list = kRuleListGeneral;
    const char* what = "rule";
    if (!rule->hasName) list = kRuleListEndOfHeaders, what = "end of header rule";
    else if (rule->name == "^") list = kRuleListPreHeader, what = "start rule";
    else if (rule->name == "@") list = kRuleListAttachment, what = "attachment rule";
    else if (rule->name == "<") list = kRuleListURL, what = "body rule";
    else if (rule->name == ">") list = kRuleListBody, what = "body rule";
    else if (rule->name == ".") list = kRuleListEndOfMessage, what = "end of message rule";
    if (!building_) {
        RuleLog(0, "%s::ParseMailRule: out of memory adding %s", className_, what);
        return false;
    }
    building_->lists[list].push_back(rule);
    return true;
}

bool CMailRuleDocument::parseActions(const char* text, tMailRule* rule) {
    // Action texts: split at ';' outside quotes, a run of ';' counting as one.
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (const char* p = text; *p; p++) {
        if (*p == '"') quoted = !quoted;
        if (*p == ';' && !quoted) {
            parts.push_back(cur);
            cur.clear();
            while (p[1] == ';') p++;
            continue;
        }
        cur.push_back(*p);
    }
    parts.push_back(cur);
    tRuleAction** tail = &rule->actions;
    for (const std::string& part : parts) {
        const char* p = part.c_str();
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t') e++;
        if (e == p) break;  // an action text without a word ends the list
        std::string keyword(p, size_t(e - p) > 63 ? 63 : size_t(e - p));
        int32_t code = ActionCodeByName(keyword.c_str());
        if (!code) {
            RuleLog(0, "%s::ParseMailRule: unrecognized ACTION (%s)", className_, part.c_str());
            return false;
        }
        tRuleAction* a = new (std::nothrow) tRuleAction;
        if (!a) {
            RuleLog(0, "%s::ParseMailRule: out of memory setting rule action", className_);
            return false;
        }
        a->code = code;
        *tail = a;
        tail = &a->next;
        while (*e == ' ' || *e == '\t') e++;
        std::string arg = e;
        if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
        switch (code) {
        case kRuleRefuse:
            if (arg.empty()) {
                arg = "550 Delivery failure.";
            } else {
                int n = atoi(arg.c_str());
                if (n < 200 || n > 599) {
                    RuleLog(0, "%s::ParseMailRule: SMTP return code out of range (%d)", className_, n);
                    return false;
                }
            }
            a->hasText = true;
            a->text = arg;
            break;
        case kRuleReplace: case kRuleInject: case kRuleBlacklist: case kRuleRedirect: case kRuleBCC:
        case kRuleLog: case kRuleDebug:
            if (!arg.empty()) {
                a->hasText = true;
                a->text = arg;
            }
            break;
        case kRuleSet: {
            CMailRuleExpr parser(nullptr, false);
            a->expr = parser.BuildParseTree(arg.c_str(), arg.size());
            if (!a->expr) {
                RuleLog(0, "%s::ParseMailRule: out of memory parsing expression", className_);
                return false;
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// ---- documents and sets ----

void CMailRuleDocument::HandleFilterData(const char* text, size_t length, bool eof) {
    RuleLog(5, "%s::HandleFilterData: EOF = %d", className_, eof ? 1 : 0);
    if (!building_) {
        building_ = new (std::nothrow) tMailRuleSet;
        if (!building_) {
            RuleLog(0, "%s::HandleFilterData: memory allocation failed", className_);
            if (!eof) skip_ = true;
            return;
        }
    }
    if (skip_) {
        if (eof) skip_ = false;
        return;
    }
    for (size_t i = 0; text && i < length; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == 0) {
            if (LineFill) {
                LineBuffer[LineFill] = 0;
                ParseMailRule();
                LineFill = 0;
            }
            continue;
        }
        if (LineFill < sizeof LineBuffer - 1) LineBuffer[LineFill++] = c;
    }
    if (eof) {
        if (LineFill) {
            LineBuffer[LineFill] = 0;
            ParseMailRule();
            LineFill = 0;
        }
        RetireRuleSets(sets_);
        sets_.push_back(building_);
        building_ = nullptr;
    }
}

void CMailRuleDocument::Clear() {
    delete building_;
    building_ = nullptr;
    LineFill = 0;
    RetireRuleSets(sets_);
}

tMailRuleSet* AcquireRuleSet(CMyBetterList& sets, const void* user) {
    for (tMailRuleSet* s : sets) {
        if (s->retired) continue;
        s->users.push_back(user);
        return s;
    }
    return nullptr;
}

bool ReleaseRuleSet(CMyBetterList& sets, const void* user) {
    for (auto it = sets.begin(); it != sets.end(); ++it) {
        tMailRuleSet* s = *it;
        for (auto u = s->users.begin(); u != s->users.end(); ++u) {
            if (*u != user) continue;
            s->users.erase(u);
            if (s->retired && s->users.empty()) {
                sets.erase(it);
                delete s;
            }
            return true;
        }
    }
    return false;
}

void RetireRuleSets(CMyBetterList& sets) {
    for (auto it = sets.begin(); it != sets.end();) {
        tMailRuleSet* s = *it;
        if (s->users.empty()) {
            it = sets.erase(it);
            delete s;
        } else {
            s->retired = 1;
            ++it;
        }
    }
}

// ---- listing ----

namespace {
const char* const kListNames[kRuleListCount] = {"general", "pre-header", "end of headers", "attachment",
                                                "URL", "body", "end of message"};
}

size_t FormatMailRule(char* buffer, size_t size, const tMailRule* rule) {
    if (!buffer || size == 0) return 0;
    std::string out = (rule->hasName ? rule->name : std::string()) + ": ";
    const tRuleCondition* c = rule->condition;
    CMailRuleExpr printer(nullptr, true);
    char printed[1024];
    if (!c) {
        out += "NO CONDITION";
    } else if (c->kind == 1 && c->patternKind != 's') {
        out += c->negation == '-' ? "NOT " : "";
        out += c->patternKind == 'e' ? "e" : "";
        out += "regexp:\"" + c->pattern + "\" ";
    } else if (c->kind == 1) {
        out += "\"" + c->pattern + "\" ";
    } else {
        printer.PrintTree(printed, sizeof printed, c->tree, true);
        out += "IF (";
        out += printed[0] == ' ' ? printed + 1 : printed;
        out += ") ";
    }
    for (const tRuleAction* a = rule->actions; a; a = a->next) {
        out += ActionNameByCode(a->code);
        if (a->hasText) {
            out += " " + a->text;
        } else if (a->expr) {
            printer.PrintTree(printed, sizeof printed, a->expr, true);
            out += printed;
        }
    }
    size_t n = out.size() < size - 1 ? out.size() : size - 1;
    memcpy(buffer, out.data(), n);
    buffer[n] = 0;
    return n;
}

void ListRuleSet(int detail, const char* label, tMailRuleSet* set, tRulePrintProc print) {
    if (!print) return;
    if (detail == 2) {
        print(0, "%zu %s rules defined", set ? set->RuleCount() : size_t(0), label);
        return;
    }
    if (detail != 3 && detail != 4) return;
    if (!set) {
        print(0, "No %s rules defined", label);
        return;
    }
    if (detail == 3) {
        for (int i = 0; i < kRuleListCount; i++)
            print(0, "%zu %s %s rules defined", set->lists[i].size(), label, kListNames[i]);
        return;
    }
    char line[1024];
    for (int i = 0; i < kRuleListCount; i++) {
        if (set->lists[i].empty()) continue;
        print(0, "%s %s rules:", label, kListNames[i]);
        for (const tMailRule* r : set->lists[i]) {
            FormatMailRule(line, 1024, r);
            print(0, "  %s", line);
        }
    }
}

void CMailRuleDocument::List(int detail, tRulePrintProc print) {
    if (!print) return;
    static const char kListingUser = 0;
    tMailRuleSet* set = AcquireRuleSet(sets_, &kListingUser);
    ListRuleSet(detail, label_, set, print);
    if (set) ReleaseRuleSet(sets_, &kListingUser);
}

CMailRuleDocument& CMailRules::Document() {
    static CMailRuleDocument doc("CMailRules", "Mail");
    return doc;
}

CMailRuleDocument& CSMTPDebugRules::Document() {
    static CMailRuleDocument doc("CSMTPDebugRules", "SMTP Debug");
    return doc;
}

void ClearMailRules() { CMailRules::Document().Clear(); }
void ClearSMTPDebugRules() { CSMTPDebugRules::Document().Clear(); }
void ListMailRules(int detail, tRulePrintProc print) { CMailRules::Document().List(detail, print); }
void ListSMTPDebugRules(int detail, tRulePrintProc print) { CSMTPDebugRules::Document().List(detail, print); }
