// Header-match rules: the parser of one rule line (its scope, conditions and actions) and the
// parser that splits "User.HeaderMatch" into its sections.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "header_match_text.h"
#include "http/rules/rule_docs.h"
#include "http/rules/rule_regex.h"
#include "zp/zp_log.h"
#include "zp/zp_string.h"

using namespace RuleRegex;

namespace {

void Lower(char* s) {
    for (; *s; s++) *s = char(tolower(static_cast<unsigned char>(*s)));
}
void Upper(char* s) {
    for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

int32_t Negate(int32_t op) {
    static const int32_t kNot[8] = {1, 0, 3, 2, 7, 6, 5, 4};
    return op >= 0 && op < 8 ? kNot[op] : op;
}

}  // namespace

struct HMLineParser {
    CHeaderMatch& set;
    const char* line;
    ZPTokenizer t;
    char tok[128];
    bool silent = false;  // the failed action has said all there is to say

    HMLineParser(CHeaderMatch& s, const char* l) : set(s), line(l) {}

    void Log(const char* format, ...) ZP_PRINTF(2, 3) {
        char text[1400];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        std::string escaped = LogEscapeText(text, 1300);
        HTTPLog(0, "HTTP: HeaderMatch: %s", escaped.c_str());
        if (set.errors.size() < 1000)
            set.errors.push_back(std::string(text) + " (line " + std::to_string(set.lineNumber) + ")");
    }
    bool Next(const char* delims = nullptr) { return ZPTokenizerNext(&t, tok, sizeof tok, delims) != nullptr; }
    // The next token without taking it: false when none is left.
    bool Peek(char* out, size_t size) {
        const char* next = nullptr;
        if (ZPTokenizerNextFrom(&t, t.position, out, size, nullptr, &next)) return true;
        out[0] = 0;
        // An empty token still counts as one when text remains.
        const char* p = t.position;
        while (p && (*p == ' ' || *p == '\t')) p++;
        return p && *p;
    }
    void Skip() { ZPTokenizerNext(&t, tok, sizeof tok); }

    // '!' and parentheses around a name; true when negated.
    static bool Name(char* name) {
        bool neg = false;
        if (name[0] == '!') {
            neg = true;
            memmove(name, name + 1, strlen(name));
        }
        if (name[0] == '(') {
            if (char* close = strrchr(name, ')')) {
                *close = 0;
                memmove(name, name + 1, strlen(name));
            }
        }
        return neg;
    }

    // Operators of field and variable conditions: *op, and the operand into operand.
    bool Operator(int32_t* op, char* operand, size_t size) {
        char look[128];
        if (!Peek(look, sizeof look)) return false;
        if (!look[0] || hm::StartsNoCase(look, "VAR") || hm::StartsNoCase(look, "SET") || hm::StartsNoCase(look, "AND")) {
            *op = 0;
            return true;
        }
        static const struct {
            const char* word;
            int32_t op;
        } kOps[] = {{"==", 2}, {"=", 2}, {"!=", 3}, {">", 4}, {"<", 5}, {">=", 6}, {"<=", 7}};
        for (const auto& o : kOps)
            if (!strcmp(look, o.word)) {
                *op = o.op;
                Skip();
                if (!Next()) return false;
                hm::Copy(operand, size, tok);
                return true;
            }
        Log("unknown if operator '%s'", look);
        return false;
    }

    std::unique_ptr<tHMCIf> MatchCondition(int32_t kind, const char* nameText) {
        std::unique_ptr<tHMCRegExpIf> c(new tHMCRegExpIf);
        c->kind = kind;
        char name[128];
        hm::Copy(name, sizeof name, nameText);
        bool neg = Name(name);
        hm::Unquote(name);
        hm::Copy(c->name, sizeof c->name, name);
        Lower(c->name);
        char look[128];
        if (!Peek(look, sizeof look)) return nullptr;
        if (!look[0] || hm::StartsNoCase(look, "VAR") || hm::StartsNoCase(look, "SET") || hm::StartsNoCase(look, "AND")) {
            c->op = 0;
        } else if (!strcmp(look, "EXISTS")) {
            c->op = 0;
            Skip();
        } else if (!strcmp(look, "==") || !strcmp(look, "!=")) {
            c->op = look[0] == '=' ? 2 : 3;
            Skip();
            if (!Next()) return nullptr;
            hm::Unquote(tok);
            RegStatus r = RegCompNoCase(tok, c->code, sizeof c->code - 1);
            if (r != kRegOK) {
                Log(r == kRegBadPattern ? "if header Illegal input pattern '%s'"
                    : r == kRegNoBuffer ? "if header out of memory '%s'"
                    : r == kRegTooLong  ? "if header pattern too long '%s'"
                                        : "if header unknown error in pattern '%s'",
                    tok);
                return nullptr;
            }
        } else {
            Log("unknown if operator '%s'", look);
            return nullptr;
        }
        if (neg) c->op = Negate(c->op);
        return c;
    }

    // AUTH and SECURE: the comparison and the token after it (into tok); false at the line's end.
    bool FlagCondition(tHMCIf* c, bool* more) {
        c->op = 2;
        *more = Next();
        if (!*more) return true;
        if (!strcmp(tok, "==") || !strcmp(tok, "!=")) {
            c->op = tok[0] == '=' ? 2 : 3;
            if (!Next()) return false;
            if (atoi(tok) == 0) c->op = c->op == 2 ? 3 : 2;
            *more = Next();
        }
        return true;
    }

    // The condition whose first token is in tok; null on failure. *read: the token after the
    // condition has been read into tok already; *more: one was there.
    std::unique_ptr<tHMCIf> Condition(bool* read, bool* more) {
        *read = false;
        char first[128];
        hm::Copy(first, sizeof first, tok);
        if (!strcmp(first, "PREF") || !strcmp(first, "SITEPREF") || !strcmp(first, "USERPREF")) {
            std::unique_ptr<tHMCFieldIf> c(new tHMCFieldIf);
            c->source = first[0] == 'P' ? 0 : first[0] == 'S' ? 1 : 2;
            if (!Next()) return nullptr;
            bool neg = Name(tok);
            c->fieldID = atoi(tok);
            if (const char* dot = strchr(tok, '.')) c->index = atoi(dot + 1);
            if (c->fieldID == 0) {
                Log("if PREF/SITEPREF/USERPREF with missing/invalid field id");
                return nullptr;
            }
            if (!Operator(&c->op, c->operand, sizeof c->operand)) return nullptr;
            if (neg) c->op = Negate(c->op);
            if (c->source != 1) set.userDependent = true;
            return c;
        }
        if (!strncmp(first, "AUTH", 4) || !strncmp(first, "SECURE", 6)) {
            std::unique_ptr<tHMCIf> c;
            if (first[0] == 'A') {
                c.reset(new tHMCAuthIf);
                set.userDependent = true;
            } else {
                c.reset(new tHMCSecureIf);
            }
            if (!FlagCondition(c.get(), more)) return nullptr;
            *read = true;
            return c;
        }
        if (!strcmp(first, "VAR")) {
            std::unique_ptr<tHMCVarIf> c(new tHMCVarIf);
            if (!Next()) return nullptr;
            bool neg = Name(tok);
            hm::Copy(c->name, sizeof c->name, tok);
            if (!c->name[0]) {
                Log("if VAR with missing/invalid variable name");
                return nullptr;
            }
            if (!Operator(&c->op, c->operand, sizeof c->operand)) return nullptr;
            if (neg) c->op = Negate(c->op);
            return c;
        }
        if (!strcasecmp(first, "COOKIE") || !strcasecmp(first, "URLPARAM")) {
            if (!Next()) return nullptr;
            return MatchCondition(first[0] == 'C' || first[0] == 'c' ? 5 : 6, tok);
        }
        if (!strcasecmp(first, "METHOD")) {
            std::unique_ptr<tHMCMethodIf> c(new tHMCMethodIf);
            if (!Next()) return nullptr;
            c->op = 2;
            if (!strcmp(tok, "==") || !strcmp(tok, "!=")) {
                c->op = tok[0] == '=' ? 2 : 3;
                if (!Next()) return nullptr;
            }
            hm::Copy(c->method, sizeof c->method, tok);
            Upper(c->method);
            return c;
        }
        return MatchCondition(4, first);
    }

    // The action whose keyword is in tok; null on failure; *more: a next action's keyword is in tok.
    std::unique_ptr<tHMAAction> Action(bool* more) {
        *more = false;
        int32_t kind = !strcasecmp(tok, "set") ? 1 : !strcasecmp(tok, "reset") ? 2 : !strcasecmp(tok, "clear") ? 3
                       : !strcasecmp(tok, "var")                                  ? 4
                                                                                  : 0;
        if (!kind) {
            Log("Unknown action: %s in '%s'", tok, line);
            silent = true;
            return nullptr;
        }
        if (!Next(" \t=")) {
            silent = true;  // the line ends after the keyword
            return nullptr;
        }
        if (kind == 4) {
            std::unique_ptr<tHMAVar> v(new tHMAVar);
            hm::Unquote(tok);
            hm::Copy(v->name, sizeof v->name, tok);
            bool have = Next();
            while (have && tok[0] == '=') have = Next();
            if (!have) {
                Log("empty var value");
                return nullptr;
            }
            std::string value = tok;
            int count = 1;
            bool quotedFirst = tok[0] == '"';
            while (Next()) {
                if (!strcasecmp(tok, "AND")) {
                    if (!Next()) return nullptr;
                    *more = true;
                    break;
                }
                value += " ";
                value += tok;
                count++;
            }
            hm::Copy(v->value, sizeof v->value, value.c_str());
            if (count == 1 && quotedFirst) {
                hm::Unquote(v->value);
                v->literal = true;
            }
            return v;
        }
        hm::Unquote(tok);
        if (!tok[0]) {
            Log("empty set/reset/clear parameter");
            return nullptr;
        }
        int32_t code = HeaderMatchParamCode(tok);
        if (!code) {
            Log("unknown set/reset/clear parameter '%s'", tok);
            return nullptr;
        }
        char entry[64] = {};
        if (code == 25) {
            if (!Next(" \t=")) return nullptr;
            hm::Unquote(tok);
            hm::Copy(entry, sizeof entry, tok);
            Lower(entry);
        }
        std::unique_ptr<tHMAAction> a;
        if (kind == 3) {
            std::unique_ptr<tHMAClear> c(new tHMAClear);
            c->param = code;
            hm::Copy(c->entry, sizeof c->entry, entry);
            a = std::move(c);
        } else {
            std::unique_ptr<tHMASet> s(new tHMASet);
            s->kind = kind;
            s->param = code;
            hm::Copy(s->entry, sizeof s->entry, entry);
            if (!Next()) {
                Log("empty set value");
                return nullptr;
            }
            if (tok[0] == '"') {
                s->quoted = true;
                hm::Unquote(tok);
            }
            hm::Copy(s->value, sizeof s->value, tok);
            if (code == 3) {
                const char* v = s->value;
                char* end = nullptr;
                long n = strtol(v, &end, 10);
                if (!strcasecmp(v, "normal")) s->status = -1;
                else if (!strcasecmp(v, "body")) s->status = 200;
                else if (!strcasecmp(v, "rfc")) s->status = 204;
                else if (v[0] && isdigit(static_cast<unsigned char>(v[0])) && !*end && n >= 200 && n <= 599)
                    s->status = int32_t(n);
                else {
                    Log("invalid value for '204response': %s", v);
                    return nullptr;
                }
            } else if (code == 25) {
                for (char* p = s->value; *p; p++)
                    if (*p == '/') *p = '|';
                Lower(s->value);
            } else if (code == 26 || code == 27 || code == 39) {
                Lower(s->value);
            }
            a = std::move(s);
        }
        a->kind = kind;
        if (Next(" \t=")) {
            if (!strcasecmp(tok, "AND") && !Next()) return nullptr;
            *more = true;
        }
        return a;
    }

    bool Parse() {
        // The scope: the text before the first ':' outside quotes.
        const char* colon = nullptr;
        bool quoted = false;
        for (const char* p = line; *p; p++) {
            if (*p == '"') quoted = !quoted;
            else if (*p == ':' && !quoted) {
                colon = p;
                break;
            }
        }
        if (!colon) return false;
        std::unique_ptr<tHMRule> rule(new tHMRule);
        snprintf(rule->scope, sizeof rule->scope, "%.*s", int(std::min<size_t>(colon - line, 64)), line);
        ZPTokenizerInit(&t, " \t", kZPEscapeDecode);
        ZPTokenizerSetText(&t, colon + 1);
        if (!Next()) return false;
        if (!strcasecmp(tok, "if")) {
            if (!Next()) return false;
            std::vector<tHMCBracket*> open;
            std::unique_ptr<tHMCIf>* link = &rule->conditions;
            tHMCIf* current = nullptr;
            for (;;) {
                bool action = !strcasecmp(tok, "set") || !strcasecmp(tok, "reset") || !strcasecmp(tok, "clear");
                if (action || (!strcmp(tok, "VAR") && current)) {
                    if (!open.empty()) {
                        Log("unclosed bracket in '%s'", line);
                        return false;
                    }
                    if (!current) {
                        Log("unterminated condition in '%s'", line);
                        return false;
                    }
                    break;
                }
                if (!strcmp(tok, "(")) {
                    if (current) {
                        Log("missing operand in '%s'", line);
                        return false;
                    }
                    auto* b = new tHMCBracket;
                    link->reset(b);
                    open.push_back(b);
                    link = &b->inner;
                    if (!Next()) return false;
                    continue;
                }
                if (!strcmp(tok, ")")) {
                    if (open.empty()) {
                        Log("Unmatched close bracket in '%s'", line);
                        return false;
                    }
                    if (!current) {
                        Log("unterminated condition in bracket expression in '%s'", line);
                        return false;
                    }
                    current = open.back();
                    open.pop_back();
                    link = &current->next;
                    if (!Next()) return false;
                    continue;
                }
                bool isAnd = !strcmp(tok, "AND") || !strcmp(tok, "&&");
                if (isAnd || !strcmp(tok, "OR") || !strcmp(tok, "||")) {
                    if (!current) {
                        Log(isAnd ? "Syntax error in AND statement in '%s'" : "Syntax error in OR statement in '%s'",
                            line);
                        return false;
                    }
                    current->join = isAnd ? 1 : 0;
                    current = nullptr;
                    if (!Next()) return false;
                    continue;
                }
                if (current) {
                    Log("missing operand in '%s'", line);
                    return false;
                }
                bool read = false, more = false;
                std::unique_ptr<tHMCIf> c = Condition(&read, &more);
                if (!c) {
                    Log("'%s'", line);
                    return false;
                }
                current = c.get();
                *link = std::move(c);
                link = &current->next;
                if (!read) more = Next();
                if (!more) return false;
            }
        }
        std::unique_ptr<tHMAAction>* tail = &rule->actions;
        for (;;) {
            bool more = false;
            silent = false;
            std::unique_ptr<tHMAAction> a = Action(&more);
            if (!a) {
                if (!silent) Log("'%s'", line);
                return false;
            }
            *tail = std::move(a);
            tail = &(*tail)->next;
            if (!more) break;
        }
        set.fRules.push_back(std::move(rule));
        return true;
    }
};

int32_t CHeaderMatch::ParseLine(const char* line) {
    if (!line) return 0;
    HMLineParser p(*this, line);
    return p.Parse() ? 0 : -1;
}

bool CHeaderMatch::IsUnchanged(int32_t stamp) {
    if (fStamp != 0 && fStamp == stamp) return true;
    fStamp = stamp;
    return false;
}

CMultiHeaderMatchParser::CMultiHeaderMatchParser(std::unique_ptr<CHeaderMatch>* sets, int32_t count)
    : failed(!sets || count <= 0), fSets(sets), fCount(count), fCurrent(count - 1) {}

int32_t CMultiHeaderMatchParser::ParseLine(const char* line) {
    if (failed || !line) return 0;
    if (!strcasecmp(line, "PRE:") || !strcasecmp(line, "FIRST:")) {
        fCurrent = 0;
        return 0;
    }
    if (!strcasecmp(line, "POST:") || !strcasecmp(line, "LAST:")) {
        fCurrent = fCount - 1;
        return 0;
    }
    if (!strncasecmp(line, "MATCH:", 6)) {
        int n = atoi(line + 6);
        if (n < 0 || n >= fCount) {
            LogInetCfg(0, "User.HeaderMatch: invalid section '%s' at line %d", LogEscapeText(line).c_str(),
                       int(lineNumber));
            fCurrent = 0;
            failed = true;
            return 0;
        }
        fCurrent = n;
        return 0;
    }
    std::unique_ptr<CHeaderMatch>& set = fSets[fCurrent];
    if (!set) {
        set.reset(new (std::nothrow) CHeaderMatch);
        if (!set) {
            failed = true;
            return 0;
        }
    }
    set->lineNumber = lineNumber;
    return set->ParseLine(line);
}
