// Header-match rules: the parser of one rule line, the evaluation of a rule set against a request
// and what each parameter does to the session.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset/charset.h"
#include "http/http_credentials.h"
#include "http/rule_docs.h"
#include "http/rule_regex.h"
#include "inetcli/field_value.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_string.h"

using namespace RuleRegex;

namespace {

// Ties a parameter's name in a rule to its code. The code is also the case label in RestoreParam
// and SetParam and the index into the marks of Apply, so renumbering one means changing all of
// these together.
struct ParamName {
    const char* name;
    int32_t code;
};
// Several spellings may share a code, as "calview" and "calendarview" do with 32. Names are stored
// in lower case, and code 0 is kept free to mean unknown.
const ParamName kParams[] = {
    {"allowhttptrace", 1}, {"sendhttpserverheader", 2}, {"204response", 3}, {"forcehttpver10", 4},
    {"keepalive", 5}, {"keepalivetimeout", 6}, {"usecomplianterrorcodes", 7}, {"allowcompression", 8},
    {"trailingslashredirect", 9}, {"404redirect", 10}, {"suppresshttpdigestreverseauthentication", 11},
    {"timeout", 12}, {"contenttype", 13}, {"templatecontenttype", 14}, {"charset", 15},
    {"enablecontentnegotiation", 16}, {"allowbasicauth", 17}, {"allowedauthmodes", 18}, {"addauthmodes", 19},
    {"removeauthmodes", 20}, {"requirevalidationkeys", 21}, {"clientlogintype", 22}, {"maxsessidletime", 23},
    {"uniquesessionurls", 24}, {"commontemplates", 25}, {".templates", 26}, {"templates", 26}, {"plugin", 27},
    {"defaulttemplateextension", 28}, {"icons", 29}, {"pictures", 30}, {"sounds", 31}, {"calview", 32},
    {"calendarview", 32}, {"calopts", 33}, {"calendaroptions", 33}, {"legacybodyfontsize", 34},
    {"legacyfileurls", 35}, {"forcedircontacts", 36}, {"urlspaceversion", 37},
    {"disablenonsecuresharedcontent", 38}, {"contentsite", 39}, {"containerview", 40}, {"defaultsortgroup", 41},
    {"unixdates", 42}, {"fatalhtmlparseerrors", 43}, {"dodefaultrecipientpurge", 44},
    {"defaultbodyinputformat", 45}, {"enablewebdavfeatures", 46}, {"proppatchmultistatusresponse", 47},
    {"webdavobjectfilter", 48}, {"webdavbehaviors", 49}, {"webdavbehaviours", 49}, {"httpclientenable", 50},
    {"httpclientauthentication", 51}, {"httpclientacceptcookies", 52}, {"httpclientwebdav", 53},
    {"httpclientwhitelist", 54}, {"httpclientblacklist", 55}, {"httpclientsecurelist", 56}, {"httpclientttl", 57},
    {"debuglevel", 58}, {"oldmobileclient", 59},
};

// Cuts src to fit and terminates dst as long as size is not 0; null is copied as an empty text.
// The two buffers must not overlap.
void Copy(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

void Lower(char* s) {
    // The cast matters because tolower is undefined for negative char values other than EOF, which
    // bytes above 127 can be.
    for (; *s; s++) *s = char(tolower(static_cast<unsigned char>(*s)));
}
void Upper(char* s) {
    for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

// Strips one pair of enclosing quotes in place. A lone quote is kept, since the length must be at
// least 2.
void Unquote(char* s) {
    size_t n = strlen(s);
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        // For "ab" with its quotes n is 4: two bytes move down over the opening quote and the
        // terminator lands at index 2.
        memmove(s, s + 1, n - 2);
        s[n - 2] = 0;
    }
}

bool StartsNoCase(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

// Gives the opposite operator for a condition written with '!'. The codes are 0 present, 1 absent,
// 2 equal, 3 not equal, 4 greater, 5 less, 6 greater or equal, 7 less or equal, so 4 pairs with 7
// and 5 with 6.
int32_t Negate(int32_t op) {
    static const int32_t kNot[8] = {1, 0, 3, 2, 7, 6, 5, 4};
    return op >= 0 && op < 8 ? kNot[op] : op;
}

}  // namespace

// The comparison is exact, so a name is found only when it is given in lower case. Null and
// unknown names both give 0.
int32_t HeaderMatchParamCode(const char* name) {
    if (!name) return 0;
    for (const ParamName& p : kParams)
        if (strcmp(p.name, name) == 0) return p.code;
    return 0;
}

// A leading '1' is enough, so "10" is on, and "enabled" passes by its prefix. IsOffWord is not the
// plain opposite: an empty text or an unrelated word is neither on nor off, and callers in
// SetParam rely on telling these cases apart.
bool IsOnWord(const char* t) {
    if (!t) return false;
    return t[0] == '1' || !strcasecmp(t, "on") || !strcasecmp(t, "true") || !strcasecmp(t, "yes") ||
           !strcasecmp(t, "oui") || StartsNoCase(t, "enable");
}

// Null counts as off, an empty text does not. A leading '0' is enough, so "05" is off as well.
bool IsOffWord(const char* t) {
    if (!t) return true;
    return t[0] == '0' || !strcasecmp(t, "off") || !strcasecmp(t, "false") || !strcasecmp(t, "no") ||
           !strcasecmp(t, "non") || !strcasecmp(t, "none") || StartsNoCase(t, "disable");
}

// ---- parsing ----

struct HMLineParser {
    // The rule set receives the finished rule, the error texts and the userDependent flag. Both it
    // and line are only borrowed and must outlive the parser.
    CHeaderMatch& set;
    const char* line;
    ZPTokenizer t;
    // The one current token. Next and Skip write over it, so whatever is needed after the
    // following read has to be copied out first.
    char tok[128];
    bool silent = false;  // the failed action has said all there is to say

    HMLineParser(CHeaderMatch& s, const char* l) : set(s), line(l) {}

    void Log(const char* format, ...) ZP_PRINTF(2, 3) {
        // One message goes to two places: escaped and shortened to the log, and unescaped with the
        // line number into the error list of the set.
        char text[1400];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        std::string escaped = LogEscapeText(text, 1300);
        HTTPLog(0, "HTTP: HeaderMatch: %s", escaped.c_str());
        // The cap stops a long run of bad lines from growing the list without limit; further
        // messages still reach the log.
        if (set.errors.size() < 1000)
            set.errors.push_back(std::string(text) + " (line " + std::to_string(set.lineNumber) + ")");
    }
    // Reads one token into tok. Action passes a delimiter list that includes '=', so that
    // "name=value" is split there as well as at blanks.
    bool Next(const char* delims = nullptr) { return ZPTokenizerNext(&t, tok, sizeof tok, delims) != nullptr; }
    // The next token without taking it: false when none is left.
    bool Peek(char* out, size_t size) {
        // The position after the token goes into a local that is dropped, so the tokenizer itself
        // stays where it was.
        const char* next = nullptr;
        if (ZPTokenizerNextFrom(&t, t.position, out, size, nullptr, &next)) return true;
        out[0] = 0;
        // An empty token still counts as one when text remains.
        const char* p = t.position;
        while (p && (*p == ' ' || *p == '\t')) p++;
        return p && *p;
    }
    // Takes the token that Peek has just shown. It lands in tok, replacing what was there.
    void Skip() { ZPTokenizerNext(&t, tok, sizeof tok); }

    // '!' and parentheses around a name; true when negated.
    static bool Name(char* name) {
        // The '!' is looked for before the bracket, so "!(12.1)" becomes "12.1" and returns true,
        // while "(!x)" becomes "!x" and returns false.
        bool neg = false;
        if (name[0] == '!') {
            neg = true;
            // Moving strlen(name) bytes from the second character takes the terminator along: for
            // "!abc" these are the 4 bytes of "abc" and its end.
            memmove(name, name + 1, strlen(name));
        }
        if (name[0] == '(') {
            // The last ')' closes the name and anything after it is cut off. Without a closing
            // bracket the text stays unchanged.
            if (char* close = strrchr(name, ')')) {
                *close = 0;
                memmove(name, name + 1, strlen(name));
            }
        }
        return neg;
    }

    // Operators of field and variable conditions: *op, and the operand into operand.
    bool Operator(int32_t* op, char* operand, size_t size) {
        // The next token is looked at before it is taken, because it may belong to whatever
        // follows the condition.
        char look[128];
        // At the line's end the condition is refused, since an action still has to follow it.
        if (!Peek(look, sizeof look)) return false;
        // With no operator the condition asks only whether the field or variable is there. The
        // word that ended it stays unread, so Parse finds it as its next token. The words are
        // tested as prefixes and without regard to case.
        if (!look[0] || StartsNoCase(look, "VAR") || StartsNoCase(look, "SET") || StartsNoCase(look, "AND")) {
            *op = 0;
            return true;
        }
        // These numbers are the ones Compare and Negate work with; a new operator needs an entry
        // in all three. Tokens are matched whole, so an operator must have blanks around it.
        static const struct {
            const char* word;
            int32_t op;
        } kOps[] = {{"==", 2}, {"=", 2}, {"!=", 3}, {">", 4}, {"<", 5}, {">=", 6}, {"<=", 7}};
        for (const auto& o : kOps)
            if (!strcmp(look, o.word)) {
                *op = o.op;
                // The first read consumes the operator that was only peeked at, the second brings
                // the operand into tok. A missing operand fails the condition.
                Skip();
                if (!Next()) return false;
                Copy(operand, size, tok);
                return true;
            }
        Log("unknown if operator '%s'", look);
        return false;
    }

    // Builds a test of a header or the URL path (kind 4), a cookie (5) or a URL parameter (6). The
    // pattern is compiled here, so a bad one rejects the line at parse time and evaluation only
    // has to search.
    std::unique_ptr<tHMCIf> MatchCondition(int32_t kind, const char* nameText) {
        std::unique_ptr<tHMCRegExpIf> c(new tHMCRegExpIf);
        c->kind = kind;
        char name[128];
        // A copy, because Name and Unquote edit the text and nameText may be tok, which the reads
        // below overwrite.
        Copy(name, sizeof name, nameText);
        bool neg = Name(name);
        Unquote(name);
        Copy(c->name, sizeof c->name, name);
        // TestCondition compares the stored name with "url" exactly, so that special name depends
        // on this step.
        Lower(c->name);
        char look[128];
        if (!Peek(look, sizeof look)) return nullptr;
        // A name followed directly by one of these words is a test for presence. The word is left
        // unread for Parse.
        if (!look[0] || StartsNoCase(look, "VAR") || StartsNoCase(look, "SET") || StartsNoCase(look, "AND")) {
            c->op = 0;
        } else if (!strcmp(look, "EXISTS")) {
            // EXISTS spells out the same presence test, but here the word has to be consumed.
            c->op = 0;
            Skip();
        } else if (!strcmp(look, "==") || !strcmp(look, "!=")) {
            c->op = look[0] == '=' ? 2 : 3;
            Skip();
            if (!Next()) return nullptr;
            Unquote(tok);
            // The operand is a search pattern rather than a fixed text: op 2 asks that it is found
            // in the value, op 3 that it is not.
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
        // The '!' is applied last, when the operator is known: "!name" turns from present (0) into
        // absent (1), and "!name == x" turns from 2 into 3.
        if (neg) c->op = Negate(c->op);
        return c;
    }

    // AUTH and SECURE: the comparison and the token after it (into tok); false at the line's end.
    bool FlagCondition(tHMCIf* c, bool* more) {
        // A bare flag means "is set", the same as comparing it with 1.
        c->op = 2;
        *more = Next();
        if (!*more) return true;
        // The token was read to see whether a comparison follows. If it is something else, it
        // already belongs to Parse, and Condition reports that through *read.
        if (!strcmp(tok, "==") || !strcmp(tok, "!=")) {
            c->op = tok[0] == '=' ? 2 : 3;
            if (!Next()) return false;
            // Comparing with 0 asks for the opposite, so the operator flips: "AUTH == 0" goes from
            // 2 to 3 and "AUTH != 0" from 3 to 2. The operand need not be stored after that.
            if (atoi(tok) == 0) c->op = c->op == 2 ? 3 : 2;
            *more = Next();
        }
        return true;
    }

    // The condition whose first token is in tok; null on failure. *read: the token after the
    // condition has been read into tok already; *more: one was there.
    std::unique_ptr<tHMCIf> Condition(bool* read, bool* more) {
        *read = false;
        // Kept apart from tok, which the reads of the individual conditions overwrite.
        char first[128];
        Copy(first, sizeof first, tok);
        if (!strcmp(first, "PREF") || !strcmp(first, "SITEPREF") || !strcmp(first, "USERPREF")) {
            std::unique_ptr<tHMCFieldIf> c(new tHMCFieldIf);
            // 0 is PREF, 1 SITEPREF and 2 USERPREF, the numbering LookupField expects.
            c->source = first[0] == 'P' ? 0 : first[0] == 'S' ? 1 : 2;
            if (!Next()) return nullptr;
            bool neg = Name(tok);
            // atoi stops at the dot, so "12.1" gives field 12 here and index 1 on the next step.
            // Without a dot the index keeps its initial value.
            c->fieldID = atoi(tok);
            if (const char* dot = strchr(tok, '.')) c->index = atoi(dot + 1);
            // Text that is not a number also ends up as 0, so one check covers a missing and a
            // malformed id.
            if (c->fieldID == 0) {
                Log("if PREF/SITEPREF/USERPREF with missing/invalid field id");
                return nullptr;
            }
            if (!Operator(&c->op, c->operand, sizeof c->operand)) return nullptr;
            if (neg) c->op = Negate(c->op);
            // Site fields do not set the flag; PREF and USERPREF fields do, as does AUTH below.
            // The flag belongs to the whole set and is never taken back here.
            if (c->source != 1) set.userDependent = true;
            return c;
        }
        // These words are compared with case, so a header written as Authorization goes on to
        // MatchCondition at the end.
        if (!strncmp(first, "AUTH", 4) || !strncmp(first, "SECURE", 6)) {
            std::unique_ptr<tHMCIf> c;
            if (first[0] == 'A') {
                c.reset(new tHMCAuthIf);
                set.userDependent = true;
            } else {
                c.reset(new tHMCSecureIf);
            }
            // FlagCondition has to read one token too far to find out whether a comparison
            // follows, so *read tells Parse not to read again.
            if (!FlagCondition(c.get(), more)) return nullptr;
            *read = true;
            return c;
        }
        // Parse sends VAR here only where a condition is expected; after a finished condition the
        // same word begins an action.
        if (!strcmp(first, "VAR")) {
            std::unique_ptr<tHMCVarIf> c(new tHMCVarIf);
            if (!Next()) return nullptr;
            bool neg = Name(tok);
            Copy(c->name, sizeof c->name, tok);
            if (!c->name[0]) {
                Log("if VAR with missing/invalid variable name");
                return nullptr;
            }
            // The name was copied from tok first, because reading the operand replaces tok.
            if (!Operator(&c->op, c->operand, sizeof c->operand)) return nullptr;
            if (neg) c->op = Negate(c->op);
            return c;
        }
        if (!strcasecmp(first, "COOKIE") || !strcasecmp(first, "URLPARAM")) {
            if (!Next()) return nullptr;
            // The first letter tells the two words apart: 5 is the cookie test, 6 the URL
            // parameter test.
            return MatchCondition(first[0] == 'C' || first[0] == 'c' ? 5 : 6, tok);
        }
        if (!strcasecmp(first, "METHOD")) {
            std::unique_ptr<tHMCMethodIf> c(new tHMCMethodIf);
            if (!Next()) return nullptr;
            // The comparison may be left out: "METHOD GET" means the same as "METHOD == GET".
            c->op = 2;
            if (!strcmp(tok, "==") || !strcmp(tok, "!=")) {
                c->op = tok[0] == '=' ? 2 : 3;
                if (!Next()) return nullptr;
            }
            Copy(c->method, sizeof c->method, tok);
            // The evaluation compares methods exactly, so the operand is brought to capitals once
            // here.
            Upper(c->method);
            return c;
        }
        // Any other word is taken as the name of a request header, or as "url" for the request
        // path.
        return MatchCondition(4, first);
    }

    // The action whose keyword is in tok; null on failure; *more: a next action's keyword is in tok.
    std::unique_ptr<tHMAAction> Action(bool* more) {
        *more = false;
        // 1 set, 2 reset, 3 clear, 4 var. ApplyHeaderMatchAction and Apply choose the type to cast
        // to by these numbers.
        int32_t kind = !strcasecmp(tok, "set") ? 1 : !strcasecmp(tok, "reset") ? 2 : !strcasecmp(tok, "clear") ? 3
                       : !strcasecmp(tok, "var")                                  ? 4
                                                                                  : 0;
        if (!kind) {
            Log("Unknown action: %s in '%s'", tok, line);
            // The message above already quotes the line, so Parse must not log it a second time.
            silent = true;
            return nullptr;
        }
        if (!Next(" \t=")) {
            silent = true;  // the line ends after the keyword
            return nullptr;
        }
        if (kind == 4) {
            std::unique_ptr<tHMAVar> v(new tHMAVar);
            Unquote(tok);
            Copy(v->name, sizeof v->name, tok);
            // The '=' between name and value is optional; the loop after this read drops tokens
            // that begin with it.
            bool have = Next();
            while (have && tok[0] == '=') have = Next();
            if (!have) {
                Log("empty var value");
                return nullptr;
            }
            std::string value = tok;
            // The number of words and the first quote are noted now, because both decide below
            // whether the value is literal.
            int count = 1;
            bool quotedFirst = tok[0] == '"';
            // Words are gathered up to AND or the end of the line and joined by single blanks, so
            // longer gaps in the rule shrink to one.
            while (Next()) {
                if (!strcasecmp(tok, "AND")) {
                    // AND promises another action, so a line that ends on it is refused. Otherwise
                    // the keyword of that action is now in tok.
                    if (!Next()) return nullptr;
                    *more = true;
                    break;
                }
                value += " ";
                value += tok;
                count++;
            }
            Copy(v->value, sizeof v->value, value.c_str());
            // Only a value made of a single quoted word is literal. One like "a" + $b has three
            // words, so it keeps its quotes and is put together by BuildVarValue each time the
            // rule applies.
            if (count == 1 && quotedFirst) {
                Unquote(v->value);
                v->literal = true;
            }
            return v;
        }
        Unquote(tok);
        if (!tok[0]) {
            Log("empty set/reset/clear parameter");
            return nullptr;
        }
        // The code is looked up while parsing, so a misspelt parameter rejects the line instead of
        // being ignored at every request.
        int32_t code = HeaderMatchParamCode(tok);
        if (!code) {
            Log("unknown set/reset/clear parameter '%s'", tok);
            return nullptr;
        }
        char entry[64] = {};
        // The commontemplates parameter takes an extra word, the entry name, between itself and
        // the value. It becomes a key of ruleVars, in lower case so that spelling variants meet.
        if (code == 25) {
            if (!Next(" \t=")) return nullptr;
            Unquote(tok);
            Copy(entry, sizeof entry, tok);
            Lower(entry);
        }
        std::unique_ptr<tHMAAction> a;
        if (kind == 3) {
            // A clear carries no value: it only restores the default.
            std::unique_ptr<tHMAClear> c(new tHMAClear);
            c->param = code;
            Copy(c->entry, sizeof c->entry, entry);
            a = std::move(c);
        } else {
            // A set and a reset share this type, since a reset restores the default and then sets
            // its value. Both therefore need a value.
            std::unique_ptr<tHMASet> s(new tHMASet);
            s->kind = kind;
            s->param = code;
            Copy(s->entry, sizeof s->entry, entry);
            if (!Next()) {
                Log("empty set value");
                return nullptr;
            }
            // The mark has to be taken before the quotes go: a quoted value is used as it stands,
            // while an unquoted $name or PREF.n is looked up later.
            if (tok[0] == '"') {
                s->quoted = true;
                Unquote(tok);
            }
            Copy(s->value, sizeof s->value, tok);
            // The status is worked out once here and SetParam uses it without looking at the text:
            // "normal" gives -1, "body" 200, "rfc" 204, and a plain number from 200 to 599 stands
            // for itself. "204x" is refused because the conversion stops before the end.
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
                // Slashes become '|' in these values, and the text is then put in lower case.
                for (char* p = s->value; *p; p++)
                    if (*p == '/') *p = '|';
                Lower(s->value);
            } else if (code == 26 || code == 27 || code == 39) {
                Lower(s->value);
            }
            a = std::move(s);
        }
        // Set once for both branches. The later casts from tHMAAction depend on it matching the
        // type that was built.
        a->kind = kind;
        if (Next(" \t=")) {
            // AND between actions is optional, so "set a 1 set b 2" reads like "set a 1 AND set b
            // 2". Either way tok ends up holding the next keyword.
            if (!strcasecmp(tok, "AND") && !Next()) return nullptr;
            *more = true;
        }
        return a;
    }

    // Reads one line of the form scope, ':', an optional "if" with conditions, then one or more
    // actions. The rule is built in a local object and joins the set only when the whole line was
    // understood, so a bad line adds no half-finished rule.
    bool Parse() {
        // The scope: the text before the first ':' outside quotes.
        const char* colon = nullptr;
        // A colon inside quotes does not end the scope.
        bool quoted = false;
        for (const char* p = line; *p; p++) {
            if (*p == '"') quoted = !quoted;
            else if (*p == ':' && !quoted) {
                colon = p;
                break;
            }
        }
        // A line without a colon is refused without a message.
        if (!colon) return false;
        std::unique_ptr<tHMRule> rule(new tHMRule);
        // The scope is cut to at most 64 characters and to the size of its field.
        snprintf(rule->scope, sizeof rule->scope, "%.*s", int(std::min<size_t>(colon - line, 64)), line);
        ZPTokenizerInit(&t, " \t", kZPEscapeDecode);
        ZPTokenizerSetText(&t, colon + 1);
        if (!Next()) return false;
        if (!strcasecmp(tok, "if")) {
            if (!Next()) return false;
            // The brackets not yet closed, innermost last. The pointers are borrowed: each bracket
            // is owned by the condition tree of the rule.
            std::vector<tHMCBracket*> open;
            // The place where the next condition will be hung: the head of the rule, the inside of
            // a bracket just opened, or the next pointer of the last condition.
            std::unique_ptr<tHMCIf>* link = &rule->conditions;
            // The last complete condition, or null while an operand is expected. The syntax checks
            // below rest on it: an operator needs it set, an operand needs it null.
            tHMCIf* current = nullptr;
            for (;;) {
                bool action = !strcasecmp(tok, "set") || !strcasecmp(tok, "reset") || !strcasecmp(tok, "clear");
                // VAR can begin a condition as well as an action; it counts as an action only
                // after a finished condition and only in capitals.
                if (action || (!strcmp(tok, "VAR") && current)) {
                    if (!open.empty()) {
                        Log("unclosed bracket in '%s'", line);
                        return false;
                    }
                    // Nothing has been read yet, or the last word was AND or OR with nothing
                    // behind it.
                    if (!current) {
                        Log("unterminated condition in '%s'", line);
                        return false;
                    }
                    // The action's keyword stays in tok, where the loop over the actions expects
                    // it.
                    break;
                }
                if (!strcmp(tok, "(")) {
                    if (current) {
                        Log("missing operand in '%s'", line);
                        return false;
                    }
                    // The tree takes ownership at once and the stack keeps a plain pointer. What
                    // follows is hung inside the bracket until ')' arrives.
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
                    // Catches both "( )" and a bracket that ends on AND or OR.
                    if (!current) {
                        Log("unterminated condition in bracket expression in '%s'", line);
                        return false;
                    }
                    // The closed bracket now acts as one finished condition, so the next operator
                    // is stored on it and the next operand follows it on the outer level.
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
                    // The operator is stored on its left operand: in "a AND b" a has join 1 and b
                    // is its next. EvaluateHeaderMatchConditions reads it that way.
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
                // The plain pointer is taken first, since c is empty after the move.
                current = c.get();
                *link = std::move(c);
                link = &current->next;
                // AUTH and SECURE have already read the following token; reading again would lose
                // it.
                if (!read) more = Next();
                // Conditions with no action after them make the line invalid.
                if (!more) return false;
            }
        }
        // Points at the empty slot after the last action, so actions are stored, and later
        // applied, in the order they are written.
        std::unique_ptr<tHMAAction>* tail = &rule->actions;
        for (;;) {
            bool more = false;
            silent = false;
            std::unique_ptr<tHMAAction> a = Action(&more);
            if (!a) {
                // Names the line under the specific message, unless the failing action asked for
                // silence.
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

// Returns 0 for a rule that was added and -1 for a refused line. A null line is nothing to do and
// gives 0.
int32_t CHeaderMatch::ParseLine(const char* line) {
    if (!line) return 0;
    HMLineParser p(*this, line);
    return p.Parse() ? 0 : -1;
}

// Compares and records in one call: a new stamp gives false the first time and true when it comes
// again. A stored stamp of 0 never counts as a match, so stamp 0 always gives false.
bool CHeaderMatch::IsUnchanged(int32_t stamp) {
    if (fStamp != 0 && fStamp == stamp) return true;
    fStamp = stamp;
    return false;
}

// Without section lines the rules go to the last set. The array stays with the caller, and a
// missing or empty one marks the parser as failed from the start.
CMultiHeaderMatchParser::CMultiHeaderMatchParser(std::unique_ptr<CHeaderMatch>* sets, int32_t count)
    : failed(!sets || count <= 0), fSets(sets), fCount(count), fCurrent(count - 1) {}

// Section lines only switch fCurrent; any other line is a rule for the set it selects. A broken
// section stops all further parsing, and that shows in failed, not in the return value, which is 0
// then too.
int32_t CMultiHeaderMatchParser::ParseLine(const char* line) {
    if (failed || !line) return 0;
    // The whole line has to match, so these words with anything after the colon are parsed as
    // rules.
    if (!strcasecmp(line, "PRE:") || !strcasecmp(line, "FIRST:")) {
        fCurrent = 0;
        return 0;
    }
    if (!strcasecmp(line, "POST:") || !strcasecmp(line, "LAST:")) {
        fCurrent = fCount - 1;
        return 0;
    }
    if (!strncasecmp(line, "MATCH:", 6)) {
        // Sections count from 0, so with 3 sets "MATCH:2" picks the last one and "MATCH:3" fails.
        // Text without a number gives section 0.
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
    // A set is created by the first rule line of its section; sections without such lines keep a
    // null pointer.
    if (!set) {
        set.reset(new (std::nothrow) CHeaderMatch);
        if (!set) {
            failed = true;
            return 0;
        }
    }
    // Passed down so that the parser's messages carry the number of the line in the whole text.
    set->lineNumber = lineNumber;
    return set->ParseLine(line);
}

// ---- evaluation ----

static tHTTPSitePrefsSource gSitePrefsSource = nullptr;

// One source serves all sessions of the process. Null switches the site fields off, and SITEPREF
// conditions then see them as missing.
void HTTPSetSitePrefsSource(tHTTPSitePrefsSource source) { gSitePrefsSource = source; }

// The source is asked for the request's host and current language. False means that out has
// nothing to read.
bool CICHTTP::GetSitePrefsField(int16_t fieldID, int32_t index, FieldValue* out) {
    if (!gSitePrefsSource || !out) return false;
    return gSitePrefsSource(requestHost, curLanguage, fieldID, index, out);
}

// Reads "first_second" into group. "12_34" gives 12 and 34, "12" gives 12 and 0, and a text
// without a leading number leaves both at 0.
void CICHTTP::ParseSortGroup(const char* text, int32_t group[2], int16_t* flags) {
    group[0] = group[1] = 0;
    *flags = 0;
    if (!text) return;
    struct Mark {
        const char* text;
        int16_t flags;
    };
    // A zero cannot carry a sign as a number, so these spellings are told apart by a flag while
    // both group values stay 0.
    static const Mark kMarks[] = {{"0", 16},  {"0_0", 16},  {"-0", 32}, {"-0_0", 32},
                                  {"+0", 64}, {"+0_0", 64}, {"^0", 64}, {"^0_0", 64}};
    for (const Mark& m : kMarks)
        if (!strcmp(text, m.text)) {
            *flags = m.flags;
            return;
        }
    // Values outside 32 bits are held at the nearest limit: 3000000000 becomes 2147483647. *end
    // equals the start when there was no number.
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
    // A second number counts only directly behind '_'; any other text after the first is ignored.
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
    // Copies are ruled out because both objects would clear the same value when they go.
    HeldField(const HeldField&) = delete;
    HeldField& operator=(const HeldField&) = delete;
};

// The field of a PREF (0), SITEPREF (1) or USERPREF (2) source, or null; a site field lives in held.
const FieldValue* LookupField(CICHTTP& s, int32_t source, int32_t fieldID, int32_t index, HeldField* held) {
    switch (source) {
        case 0: return s.GetPrefsField(int16_t(fieldID), index);
        // The result points into held, so the caller must keep held alive for as long as it reads
        // the field.
        case 1: return s.GetSitePrefsField(int16_t(fieldID), index, &held->value) ? &held->value : nullptr;
        case 2: return s.GetSysProfileField(int16_t(fieldID), index);
        default: return nullptr;
    }
}

// An exact match wins; only without one are the names compared regardless of case. The returned
// text belongs to varTable and lasts until that entry is changed.
const char* FindVar(const CICHTTP& s, const char* name) {
    auto it = s.varTable.find(name);
    if (it != s.varTable.end()) return it->second.c_str();
    for (const auto& [k, v] : s.varTable)
        if (!strcasecmp(k.c_str(), name)) return v.c_str();
    return nullptr;
}

// The presence operators 0 and 1 have no meaning here and give false, so callers deal with them
// first.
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

// Called once a value exists, which settles the presence operators: present is true and absent is
// false. The others search for the compiled pattern anywhere in the value.
bool TestPattern(int32_t op, const uint8_t* code, const char* value) {
    if (op == 0) return true;
    if (op == 1) return false;
    bool found = RegSearchNoCase(value, code, nullptr) != nullptr;
    return op == 2 ? found : op == 3 ? !found : false;
}

// The value of the cookie name in the request's cookie header, into out; false when absent.
bool FindCookie(const CICHTTP& s, const char* name, char* out, size_t size) {
    // Walks the header as a list of name=value parts separated by ';' and stops at the first part
    // with the wanted name. Names are compared without regard to case.
    const HTTPHeaderPair* h = s.reqHeaders.Find("cookie");
    if (!h) return false;
    const char* p = h->GetValue();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ';') p++;
        const char* n = p;
        while (*p && *p != '=' && *p != ';') p++;
        size_t nameLen = size_t(p - n);
        while (nameLen && (n[nameLen - 1] == ' ' || n[nameLen - 1] == '\t')) nameLen--;
        // Stays empty for a part without '=', which still counts as a cookie that is present.
        std::string value;
        if (*p == '=') {
            p++;
            bool quoted = false;
            // A ';' inside quotes belongs to the value. The quotes themselves are kept, so a
            // pattern sees them.
            while (*p && (quoted || *p != ';')) {
                if (*p == '"') quoted = !quoted;
                value += *p++;
            }
        }
        // Comparing the lengths first keeps "id" from matching the start of "idx".
        if (nameLen == strlen(name) && !strncasecmp(n, name, nameLen)) {
            Copy(out, size, value.c_str());
            return true;
        }
    }
    return false;
}

// Tests a single condition; chains and brackets are handled by EvaluateHeaderMatchConditions,
// which calls back into this one. The kind decides which type the pointer is cast to.
bool TestCondition(const tHMCIf* c, CICHTTP& s) {
    // The answer for a missing header, cookie, parameter, field or variable. Only operator 1 is
    // true then: "cookie x != a" is false when there is no cookie x, although its value could not
    // equal "a".
    const bool absent = c->op == 1;
    switch (c->kind) {
        case 1: return EvaluateHeaderMatchConditions(static_cast<const tHMCBracket*>(c)->inner.get(), s);
        case 2: {
            bool secure = s.isSecure || s.connTLSMode;
            return c->op == 2 ? secure : !secure;
        }
        case 3: {
            bool equal = strcmp(s.methodName, static_cast<const tHMCMethodIf*>(c)->method) == 0;
            // Every operator but 3 asks for equality.
            return c->op == 3 ? !equal : equal;
        }
        case 4: {
            auto* r = static_cast<const tHMCRegExpIf*>(c);
            const char* value;
            // The name "url" stands for the request path, so a real header of that name is never
            // looked at.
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
            // Presence is settled before the value is fetched, because a parameter may exist
            // without one. The pattern operators are false for such a parameter, whether they ask
            // for a match or not.
            if (c->op == 0) return true;
            if (c->op == 1) return false;
            const char* value = s.pURLArgs->GetValue(r->name);
            if (!value) return false;
            return TestPattern(c->op, r->code, value);
        }
        case 7: return c->op == 2 ? s.isUserLogin != 0 : s.isUserLogin == 0;
        case 8: {
            auto* f = static_cast<const tHMCFieldIf*>(c);
            // Has to live as long as v, which points into it for a site field.
            HeldField held;
            const FieldValue* v = LookupField(s, f->source, f->fieldID, f->index, &held);
            if (!v) return absent;
            if (c->op == 0) return true;
            if (c->op == 1) return false;
            // Fields of these types are compared as numbers, with the operand converted to match;
            // an operand without digits counts as 0.
            if (v->type == 6 || v->type == 7 || v->type == 14)
                return Compare(c->op, GetFieldValueNumber(v, false), atoll(f->operand));
            if (v->type == 0 || v->type == 100) {
                uint64_t length = 0;
                const uint8_t* data = GetFieldValueData(v, &length);
                size_t operandLen = strlen(f->operand);
                // The comparison is bounded by the field's own length, so it does not need a
                // terminator in the data.
                int cmp = strncasecmp(data ? reinterpret_cast<const char*>(data) : "", f->operand, size_t(length));
                // Settles a tie by length: "ab" against the operand "abc" is equal over 2 bytes,
                // then 2 < 3 gives -1, so "==" fails and "<" holds.
                if (cmp == 0) cmp = length > operandLen ? 1 : length < operandLen ? -1 : 0;
                return Compare(c->op, cmp, 0);
            }
            return false;
        }
        case 9: {
            auto* v = static_cast<const tHMCVarIf*>(c);
            const char* value = FindVar(s, v->name);
            if (!value) return absent;
            // Equality compares texts without regard to case, the orderings compare numbers: "10"
            // > "9" is true, and text without digits counts as 0.
            switch (c->op) {
                case 0: return true;
                case 1: return false;
                case 2: return strcasecmp(value, v->operand) == 0;
                case 3: return strcasecmp(value, v->operand) != 0;
                default: return Compare(c->op, atoll(value), atoll(v->operand));
            }
        }
        default: return false;
    }
}

// What an action's value stands for; scratch is the call's own buffer (128 bytes).
const char* ResolveHeaderMatchValue(const char* value, bool quoted, CICHTTP& s, char* scratch) {
    // Quotes in the rule mean the text itself. Otherwise the form of the value decides where it
    // comes from, and null means that it could not be found.
    if (!value || quoted) return value;
    if (!strncmp(value, "PREF.", 5) || !strncmp(value, "SITEPREF.", 9) || !strncmp(value, "USERPREF.", 9)) {
        const char* dot = strchr(value, '.');
        int32_t source = value[0] == 'S' ? 1 : value[0] == 'U' ? 2 : 0;
        // For "PREF.12.3" the number after the first dot is field 12 and the one after the second
        // is index 3; a missing index is 0.
        int32_t field = int32_t(int16_t(atoi(dot + 1)));
        const char* dot2 = strchr(dot + 1, '.');
        int32_t index = dot2 ? atoi(dot2 + 1) : 0;
        if (field == 0) return nullptr;
        HeldField held;
        const FieldValue* v = LookupField(s, source, field, index, &held);
        if (!v) return nullptr;
        // The number is written to scratch while held still owns the field. Only the numeric
        // reading of a field is available to actions.
        snprintf(scratch, 128, "%d", int(GetFieldValueNumber(v, false)));
        return scratch;
    }
    // The text after '$' names a variable, possibly one set earlier by a rule in the same request.
    if (value[0] == '$') return FindVar(s, value + 1);
    if (StartsNoCase(value, "URLPARAM:")) {
        if (!s.pURLArgs) return nullptr;
        // The parameter's name is copied so that its quotes can be taken off without touching the
        // rule, which must stay unchanged while it is evaluated.
        Copy(scratch, 128, value + 9);
        Unquote(scratch);
        return s.pURLArgs->Has(scratch) ? s.pURLArgs->GetValue(scratch) : nullptr;
    }
    if (StartsNoCase(value, "HEADER:")) {
        const char* name = value + 7;
        if (!strcmp(name, "url")) return s.curHTTPPath;
        // A missing header gives an empty text, where the other sources give null.
        return s.reqHeaders.GetValue(name);
    }
    return value;
}

// A name in a word list and the bits it stands for. A name may cover several bits, so tables can
// hold groups next to single flags.
struct Word {
    const char* word;
    uint32_t bits;
};

// The named sets are sums of the single bits: "Legacy80" is 0x2 + 0x4 + 0x20 and "Default" is 0x2
// + 0x4 + 0x8.
const Word kCalWords[] = {
    {"VerboseFieldData", 0x1}, {"FirstDayOfWeek", 0x2}, {"AllDayEvents", 0x4}, {"PunchThrough", 0x8},
    {"MonthViewDaySpan", 0x10}, {"IncludeAllItems", 0x20}, {"Legacy55", 0x21}, {"Legacy70", 0x22},
    {"Legacy80", 0x26}, {"Default", 0xE},
};
// "Errors" joins the three error bits. "ClientCompatible" and "Default" share one value, which
// leaves out Error_InvalidTable and Warning_UnsupportedTags.
const Word kHTMLWords[] = {
    {"Error_UnknownTags", 0x1}, {"Error_Malformed", 0x2}, {"Error_InvalidTable", 0x4},
    {"Warning_ExternCSS", 0x10000}, {"Warning_ExternImages", 0x20000}, {"Warning_Script", 0x40000},
    {"Warning_Forms", 0x80000}, {"Warning_Framesets", 0x100000}, {"Warning_IFrames", 0x200000},
    {"Warning_EmbeddedApp", 0x400000}, {"Warning_ImageMaps", 0x800000}, {"Warning_ExternEmbeddedApp", 0x1000000},
    {"Warning_UnsupportedTags", 0x80000000}, {"Errors", 0x7}, {"ExternalContent", 0x1070000},
    {"ClientCompatible", 0x1FF0003}, {"None", 0}, {"All", 0xFFFFFFFF}, {"Default", 0x1FF0003},
};
// "Default" is Basic plus Locking, the same 3 that RestoreParam and ResetHeaderMatchSettings
// write.
const Word kDAVWords[] = {
    {"WebDAV_Basic", 0x1}, {"WebDAV_Locking", 0x2}, {"WebDAV_Etag", 0x4}, {"WebDAV_ACL", 0x8},
    {"WebDAV_CalDAV", 0x100}, {"WebDAV_CardDAV", 0x200}, {"Disabled", 0}, {"All", 0xFFFF}, {"Default", 3},
};
// "Default" adds up Files, FileStorage, RegularFolders and RegularConferences: 0x10 + 0x200000 +
// 0x800000 + 0x2000000. ResetHeaderMatchSettings repeats the number, so both have to change
// together.
const Word kFilterWords[] = {
    {"Conferences", 0x1}, {"Folders", 0x2}, {"Files", 0x10}, {"Calendars", 0x10000}, {"ContactDBs", 0x20000},
    {"Communities", 0x40000}, {"FileStorage", 0x200000}, {"TypedFolders", 0x400000},
    {"RegularFolders", 0x800000}, {"TypedConferences", 0x1000000}, {"RegularConferences", 0x2000000},
    {"All", 0xFFFFFFFF}, {"None", 0}, {"Default", 0x2A00010},
};

// A ','-separated word list; a hexadecimal word keeps the bits of the list's width.
template <class Words>
uint32_t WordList(const char* value, const Words& words, uint32_t width) {
    // Words act from left to right, so a '!' word removes only what an earlier word has added:
    // with the filter table "Default,!Files" goes from 0x2A00010 to 0x2A00000, while
    // "!Files,Default" keeps the bit.
    uint32_t result = 0;
    ZPTokenizer t;
    ZPTokenizerInit(&t, ",", kZPEscapeDecode);
    ZPTokenizerSetText(&t, value ? value : "");
    char w[128];
    while (ZPTokenizerNext(&t, w, sizeof w)) {
        const char* word = w;
        bool remove = false;
        if (*word == '!') {
            remove = true;
            word++;
        }
        bool found = false;
        uint32_t bits = 0;
        for (const auto& x : words)
            if (!strcasecmp(x.word, word)) {
                bits = x.bits;
                found = true;
                break;
            }
        if (!found) {
            // Names from the table come first. Another word is read as hexadecimal if it starts
            // with such a digit and is skipped otherwise.
            if (!isxdigit(static_cast<unsigned char>(*word))) continue;
            // The width limits hexadecimal input only; bits from the table are taken as they are.
            bits = uint32_t(strtoul(word, nullptr, 16)) & width;
        }
        if (remove) result &= ~bits;
        else result |= bits;
    }
    return result;
}

// Text without a leading number gives 0.
int32_t Number(const char* v) { return int32_t(strtol(v, nullptr, 10)); }

// A view name with its view number and the option bits it adds. SetParam puts first into the lower
// 16 bits of the options and second into the upper 16.
struct ViewWord {
    const char* word;
    int32_t view;
    uint32_t first, second;
};
// "typedfolders" has second 0x1 and so adds 0x10000. "quillmoss" is the sum of communities,
// watches and people: 0x400 + 0x800 + 0x1000.
const ViewWord kViews[] = {
    {"upper", 4, 0, 0}, {"folders", 4, 0, 0}, {"lower", 5, 0, 0}, {"items", 5, 0, 0}, {"all", 1, 0, 0},
    {"both", 6, 0, 0}, {"containers", 17, 0x1, 0}, {"leaves", 18, 0x2, 0}, {"conferences", 17, 0x4, 0},
    {"folder", 17, 0x8, 0}, {"mail", 18, 0x10, 0}, {"documents", 18, 0x20, 0}, {"files", 18, 0x40, 0},
    {"others", 18, 0x80, 0}, {"calendars", 17, 0x100, 0}, {"contactdbs", 17, 0x200, 0},
    {"communities", 17, 0x400, 0}, {"watches", 17, 0x800, 0}, {"people", 17, 0x1000, 0},
    {"workflowinboxes", 17, 0x2000, 0}, {"quillmoss", 17, 0x1C00, 0}, {"filestorage", 17, 0x4000, 0},
    {"normalfolders", 17, 0x8000, 0}, {"typedfolders", 17, 0, 0x1}, {"normalconferences", 17, 0, 0x2},
    {"typedconferences", 17, 0, 0x4},
};

// The session keeps seconds, so 2 minutes are stored as 120. An open stream is told at once,
// because the request is already running on it.
void SetTimeoutMinutes(CICHTTP& s, int32_t n) {
    s.connTimeout = n * 60;
    if (s.stream) s.stream->SetTimeout(uint32_t(s.connTimeout));
}

// Restores a parameter's default (reset and clear).
void RestoreParam(CICHTTP& s, int32_t p, const char* entry) {
    HTTPRequestSettings& r = s.settings;
    // A freshly built object supplies the defaults of the two fields below that are restored from
    // it.
    const HTTPRequestSettings d;
    switch (p) {
        case 1: r.allowHTTPTrace = 0; break;
        case 2: r.sendHTTPServerHeader = 0; break;
        case 3: r.response204 = -1; break;
        case 4:
            // Undoes what setting the parameter did to keepAlive. It has to come before the next
            // step, which overwrites the flag it tests.
            if (s.forceHTTP10 && s.keepAliveLeft == 0) s.keepAlive = 1;
            s.forceHTTP10 = HTTPGetServerSettings().version10 ? 1 : 0;
            break;
        case 5: s.keepAlive = 0; break;
        case 6: s.keepAliveTimeout = 5; break;
        case 7: r.useCompliantErrorCodes = -1; break;
        case 8: r.allowCompression = 1; break;
        case 9: r.noTrailingSlashRedirect = 0; break;
        case 10: r.redirect404.clear(); break;
        case 11: r.suppressDigestReverseAuth = 0; break;
        case 12: {
            int16_t n = 1;
            if (!GetCfgShort(nullptr, &n, 84, 2001, 0)) n = 1;
            // The configured minutes count only from 1 to 60; a missing or other value gives 1.
            if (n > 60 || n < 1) n = 1;
            SetTimeoutMinutes(s, n);
            break;
        }
        case 13: r.contentType[0] = 0; break;
        case 14: s.templateContentType[0] = 0; break;
        case 15: r.responseCharset = 20000; break;
        // The field is stored the other way round: 0 when the server setting is on. SetParam
        // writes it in the same sense.
        case 16: s.enableContentNegotiation = HTTPGetServerSettings().contentNegotiation ? 0 : 1; break;
        // Only bit 0x1 comes back; the other modes stay as earlier rules left them.
        case 17: r.allowedAuthModes |= 0x1; break;
        case 18: r.allowedAuthModes = kHTTPDefaultAuthModes; break;
        // Brings back the whole set of modes. The two parameters that add and remove modes have no
        // default of their own, so nothing happens for them.
        case 19:
        case 20: break;
        case 21: r.requireValidationKeys = 0; break;
        case 22: r.clientLoginType = -1; break;
        case 23: r.maxSessIdleTime = 0; break;
        case 24: r.uniqueSessionURLs = 0; break;
        case 25:
            if (entry && entry[0]) {
                auto it = r.ruleVars.find(entry);
                if (it != r.ruleVars.end()) it->second.clear();
            }
            break;
        case 26:
            r.templatesFolder[0] = 0;
            r.templatesDisabled = 0;
            break;
        case 27: r.plugin[0] = 0; break;
        case 28: r.defaultTemplateExtension[0] = 0; break;
        case 29: r.icons[0] = 0; break;
        case 30: r.pictures[0] = 0; break;
        case 31: r.sounds[0] = 0; break;
        case 32: r.calView = 0; break;
        case 33: r.calOpts = 0x8000; break;
        case 34: r.legacyBodyFontSize = 0; break;
        case 35: r.legacyFileURLs = 0; break;
        case 36: r.forceDirContacts = 0; break;
        case 37: r.urlSpaceVersion = 1; break;
        case 38: r.disableNonSecureSharedContent = 1; break;
        case 39: r.contentSite[0] = 0; break;
        case 40:
            r.containerView = 0;
            r.containerViewOptions = 0;
            break;
        case 41:
            r.defaultSortGroup[0] = r.defaultSortGroup[1] = 0;
            r.defaultSortGroupFlags = 0;
            break;
        case 42: r.unixDates = 0; break;
        case 43: r.fatalHTMLParseErrors = d.fatalHTMLParseErrors; break;
        case 44: r.doDefaultRecipientPurge = 0; break;
        case 45: r.defaultBodyInputFormat = 0; break;
        case 46: r.enableWebDAVFeatures = 3; break;
        case 47: r.proppatchMultiStatusResponse = 1; break;
        case 48: r.webDAVObjectFilter = d.webDAVObjectFilter; break;
        case 49: s.webDAVBehaviours = 0; break;
        case 50: r.httpClientEnable = 2; break;
        case 51: r.httpClientAuthentication = 2; break;
        case 52: r.httpClientAcceptCookies = 1; break;
        case 53: r.httpClientWebDAV = 1; break;
        case 54:
        // Both list parameters share one field, so restoring either empties it for both.
        case 55:
            r.httpClientList[0] = 0;
            r.httpClientListIsWhite = 0;
            break;
        case 56: r.httpClientSecureList[0] = 0; break;
        case 57: r.httpClientTTL = 0; break;
        case 58: s.logLevel = 0; break;
        case 59:
            r.oldMobileClient = 0;
            // Takes back the option bit that SetParam adds for this parameter and leaves the
            // others alone.
            r.containerViewOptions &= ~(0x10u << 16);
            break;
        default: break;
    }
}

// Expects v to be a text, never null: the first character is read straight away.
// ApplyHeaderMatchAction passes an empty text when a value could not be found.
void SetParam(CICHTTP& s, const tHMASet* a, const char* v) {
    HTTPRequestSettings& r = s.settings;
    // Both can be false, for an empty text or any other word. Some parameters react to one side
    // only and otherwise keep their value.
    const bool on = IsOnWord(v), off = IsOffWord(v);
    const bool digit = isdigit(static_cast<unsigned char>(v[0])) != 0;
    switch (a->param) {
        case 1: r.allowHTTPTrace = Number(v); break;
        case 2: r.sendHTTPServerHeader = Number(v); break;
        // Uses the status worked out while parsing; v is not looked at.
        case 3: r.response204 = a->status; break;
        case 4:
            s.forceHTTP10 = on ? 1 : 0;
            if (s.keepAliveLeft == 0) s.keepAlive = 0;
            break;
        case 5:
            if (on) {
                s.keepAlive = 1;
                // Turning keep-alive on fills in 100 and 5 only where the count or the timeout is
                // 0, so values already there survive.
                if (s.keepAliveLeft == 0) s.keepAliveLeft = 100;
                if (s.keepAliveTimeout == 0) s.keepAliveTimeout = 5;
            } else {
                s.keepAliveLeft = 0;
                if (s.forceHTTP10) s.keepAlive = 0;
            }
            break;
        case 6: {
            // A number stands for itself, an on word means 5 and anything else 0. 0 also switches
            // keep-alive off through the count, as the previous case does.
            int32_t n = digit ? Number(v) : on ? 5 : 0;
            if (n) {
                s.keepAlive = 1;
                if (s.keepAliveLeft == 0) s.keepAliveLeft = 100;
            } else {
                s.keepAliveLeft = 0;
                if (s.forceHTTP10) s.keepAlive = 0;
            }
            s.keepAliveTimeout = n;
            break;
        }
        // Three states: 1 for an on word, -1 for "-1" or "default", and 0 for the rest.
        case 7: r.useCompliantErrorCodes = on ? 1 : (!strcmp(v, "-1") || !strcasecmp(v, "default")) ? -1 : 0; break;
        case 8: r.allowCompression = Number(v); break;
        case 9:
            // The field says "no redirect", so an off word sets it; an on word leaves it as it is,
            // and only a reset or clear takes it back.
            if (off) r.noTrailingSlashRedirect = 1;
            break;
        case 10:
            if (v[0]) r.redirect404 = v;
            break;
        case 11:
            if (on) r.suppressDigestReverseAuth = 1;
            break;
        case 12: {
            int32_t n = Number(v);
            // Values above 60 or below 0 become one minute, so "90" is stored as 60 seconds.
            if (n > 60 || n < 0) n = 1;
            SetTimeoutMinutes(s, n);
            break;
        }
        case 13: Copy(r.contentType, sizeof r.contentType, v); break;
        case 14: Copy(s.templateContentType, sizeof s.templateContentType, v); break;
        case 15: r.responseCharset = int16_t(CharsetNameToCP(v)); break;
        case 16: s.enableContentNegotiation = on ? 0 : 1; break;
        case 17:
            // Numbers other than 0 count as on too: "2" is no on word but still adds the bit.
            if (on || (digit && Number(v) != 0)) r.allowedAuthModes |= 0x1;
            else r.allowedAuthModes &= ~0x1u;
            break;
        // This parameter replaces the modes, the next two add to or take from whatever is set at
        // that moment, so the order of the rules matters.
        case 18: r.allowedAuthModes = WordList(v, HTTPAuthModeWords(), 0xFFFFFFFF); break;
        case 19: r.allowedAuthModes |= WordList(v, HTTPAuthModeWords(), 0xFFFFFFFF); break;
        case 20: r.allowedAuthModes &= ~WordList(v, HTTPAuthModeWords(), 0xFFFFFFFF); break;
        case 21: r.requireValidationKeys = on ? 1 : 0; break;
        case 22: r.clientLoginType = int16_t(Number(v)); break;
        case 23: r.maxSessIdleTime = Number(v); break;
        case 24:
            if (on) r.uniqueSessionURLs = 1;
            break;
        case 25:
            // The first rule to name an entry wins. The check belongs here because Apply lets
            // rules for this parameter through regardless of its mark, as each may name another
            // entry.
            if (a->entry[0] && v[0] && !r.ruleVars.count(a->entry)) r.ruleVars[a->entry] = v;
            break;
        case 26:
            // "None" turns templates off but keeps the folder name; naming a folder turns them on
            // again.
            if (!strcasecmp(v, "None")) {
                r.templatesDisabled = 1;
            } else {
                Copy(r.templatesFolder, sizeof r.templatesFolder, v);
                r.templatesDisabled = 0;
            }
            break;
        case 27: Copy(r.plugin, sizeof r.plugin, v); break;
        case 28: Copy(r.defaultTemplateExtension, sizeof r.defaultTemplateExtension, v); break;
        case 29: Copy(r.icons, sizeof r.icons, v); break;
        case 30: Copy(r.pictures, sizeof r.pictures, v); break;
        case 31: Copy(r.sounds, sizeof r.sounds, v); break;
        case 32: r.calView = Number(v); break;
        case 33: r.calOpts = WordList(v, kCalWords, 0xFFFF); break;
        case 34: r.legacyBodyFontSize = on ? 1 : 0; break;
        case 35: r.legacyFileURLs = on ? 1 : 0; break;
        case 36: r.forceDirContacts = on ? 1 : 0; break;
        case 37: r.urlSpaceVersion = Number(v); break;
        case 38:
            if (on) r.disableNonSecureSharedContent = 0;
            break;
        case 39: Copy(r.contentSite, sizeof r.contentSite, v); break;
        case 40: {
            if (!strncasecmp(v, "tfilter:", 8)) {
                // The text after the prefix is hexadecimal and only 14 bits are kept:
                // "tfilter:FFFF" gives 0x3FFF. This form replaces the options, while a view name
                // below adds to them.
                uint32_t bits = uint32_t(strtoul(v + 8, nullptr, 16)) & 0x3FFF;
                r.containerViewOptions = bits;
                r.containerView = IsSimpleSortFlags(uint16_t(bits)) ? 18 : 17;
                break;
            }
            for (const ViewWord& w : kViews)
                if (!strcasecmp(w.word, v)) {
                    r.containerView = w.view;
                    // "calendars" selects view 17 and adds 0x100. Bits from earlier rules stay,
                    // and an unknown name changes nothing.
                    r.containerViewOptions |= w.first | (w.second << 16);
                    break;
                }
            break;
        }
        case 41: CICHTTP::ParseSortGroup(v, r.defaultSortGroup, &r.defaultSortGroupFlags); break;
        case 42: r.unixDates = Number(v); break;
        case 43: r.fatalHTMLParseErrors = WordList(v, kHTMLWords, 0xFFFFFFFF); break;
        case 44: r.doDefaultRecipientPurge = on ? 0 : 1; break;
        case 45:
            if (!strcasecmp(v, "ALTHTML")) {
                HTTPSessionKeys* keys = HTTPGetSessionKeys();
                // Format 2 needs a server of version 10.0 or later; an older one, or a server
                // without session keys, gets 1.
                r.defaultBodyInputFormat = keys && keys->ServerVersionAtLeast(s, 10, 0) ? 2 : 1;
            } else {
                r.defaultBodyInputFormat = !strcasecmp(v, "HTML") ? 1 : !strcasecmp(v, "PLAIN") ? 0 : digit ? Number(v) : 0;
            }
            break;
        case 46: {
            uint32_t f = WordList(v, kDAVWords, 0xFFFF);
            // Either of the CalDAV and CardDAV bits brings in WebDAV_Etag and WebDAV_ACL: 0x100
            // becomes 0x10C.
            if (f & 0x300) f |= 0xC;
            r.enableWebDAVFeatures = f;
            break;
        }
        case 47:
            if (off) r.proppatchMultiStatusResponse = 0;
            break;
        case 48: r.webDAVObjectFilter = WordList(v, kFilterWords, 0xFFFFFFFF); break;
        case 49: {
            int32_t b = 0;
            ZPTokenizer t;
            ZPTokenizerInit(&t, ",", kZPEscapeDecode);
            ZPTokenizerSetText(&t, v);
            char w[128];
            while (ZPTokenizerNext(&t, w, sizeof w)) {
                // Unlike WordList, this list knows neither '!' nor hexadecimal; other words are
                // ignored.
                if (!strcasecmp(w, "WebDAV_CalHomeSet_Root")) b |= 0x1;
                else if (!strcasecmp(w, "WebDAV_Force_Filename")) b |= 0x2;
            }
            s.webDAVBehaviours = b;
            break;
        }
        // The off and on words are tested first, so a value that starts with '0' or '1' never gets
        // as far as Number.
        case 50: r.httpClientEnable = off ? 0 : on ? 1 : StartsNoCase(v, "auth") ? 2 : Number(v); break;
        case 51:
            // "all" and the on words give 3, which is basic 1 plus digest 2; "oauth" gives
            // 0x18000, which is 0x8000 plus 0x10000 for its two versions.
            r.httpClientAuthentication = off                                  ? 0
                                         : (on || !strcasecmp(v, "all"))      ? 3
                                         : !strcasecmp(v, "basic")            ? 1
                                         : !strcasecmp(v, "digest")           ? 2
                                         : !strcasecmp(v, "oauth")            ? 0x18000
                                         : !strcasecmp(v, "oauth1")           ? 0x8000
                                         : !strcasecmp(v, "oauth2")           ? 0x10000
                                                                              : int32_t(strtoul(v, nullptr, 16));
            break;
        case 52: r.httpClientAcceptCookies = (on || !strcasecmp(v, "session")) ? 1 : 0; break;
        case 53: r.httpClientWebDAV = on ? 1 : 0; break;
        case 54:
        case 55:
            Copy(r.httpClientList, sizeof r.httpClientList, v);
            r.httpClientListIsWhite = a->param == 55 ? 1 : 0;
            break;
        case 56: Copy(r.httpClientSecureList, sizeof r.httpClientSecureList, v); break;
        case 57: r.httpClientTTL = Number(v); break;
        case 58: s.logLevel = Number(a->value); break;
        case 59:
            if (on) {
                r.oldMobileClient = 1;
                // The flag goes into the upper half of the options, which view names fill as well,
                // so it is added and not assigned.
                r.containerViewOptions |= 0x10u << 16;
            }
            break;
        default: break;
    }
}

// The value of a var action that is not literal: its '+'-joined parts, each literal when quoted,
// else resolved.
bool BuildVarValue(const tHMAVar* a, CICHTTP& s, std::string* out) {
    // With b holding "1", the value "a" + $b is split at '+' into a quoted part and a variable,
    // and the result is a1.
    ZPTokenizer t;
    ZPTokenizerInit(&t, "+", kZPEscapeDecode);
    ZPTokenizerSetText(&t, a->value);
    char part[128], scratch[128];
    while (ZPTokenizerNext(&t, part, sizeof part)) {
        char* p = part;
        while (*p == ' ' || *p == '\t') p++;
        // Blanks around '+' are dropped. A part that needs outer blanks has to be quoted.
        size_t n = strlen(p);
        while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) p[--n] = 0;
        if (p[0] == '"') {
            Unquote(p);
            out->append(p);
            continue;
        }
        const char* v = ResolveHeaderMatchValue(p, false, s, scratch);
        // A part that cannot be found adds nothing and the rest is still joined. The text is
        // appended at once, because the next part may reuse scratch.
        if (v) out->append(v);
    }
    return true;
}

}  // namespace

// Walks the chain from left to right and stops as soon as an operator decides it. AND has no
// precedence over OR: in "a AND b OR c" a false a ends the chain with false before c is tested, so
// other groupings need brackets. An empty chain is true, which makes a rule without "if" apply.
bool EvaluateHeaderMatchConditions(const tHMCIf* c, CICHTTP& s) {
    bool result = true;
    int pending = -1;  // 1 AND, 0 OR
    for (; c; c = c->next.get()) {
        result = TestCondition(c, s);
        if (pending == 1 && !result) return false;
        if (pending == 0 && result) return true;
        // The join of the last condition has no right side and is not looked at.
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

// Puts the parameters named here back to their starting values and empties ruleVars. Most of these
// values are also written by RestoreParam, so a changed default belongs in both. Connection state
// such as keep-alive and the timeout is not touched.
void CICHTTP::ResetHeaderMatchSettings() {
    HTTPRequestSettings& r = settings;
    Copy(r.templatesFolder, sizeof r.templatesFolder, ".templates");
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

// Carries out a chain in order. Each action takes effect at once, so a later one can use a
// variable set by an earlier one through $name.
void CICHTTP::ApplyHeaderMatchAction(const tHMAAction* a) {
    char scratch[128];  // this call's own: another session may apply the same rules
    for (; a; a = a->next.get()) {
        if (a->kind == 2 || a->kind == 3) {
            int32_t p = a->kind == 3 ? static_cast<const tHMAClear*>(a)->param : static_cast<const tHMASet*>(a)->param;
            const char* entry =
                a->kind == 3 ? static_cast<const tHMAClear*>(a)->entry : static_cast<const tHMASet*>(a)->entry;
            // A reset is a clear followed by a set: the default comes back first, which matters
            // for parameters whose new value is added to the old one.
            RestoreParam(*this, p, entry);
            if (a->kind == 3) continue;
        }
        if (a->kind == 1 || a->kind == 2) {
            auto* set = static_cast<const tHMASet*>(a);
            const char* v = ResolveHeaderMatchValue(set->value, set->quoted, *this, scratch);
            // A value that was not found arrives as an empty text, which is neither an on nor an
            // off word.
            SetParam(*this, set, v ? v : "");
        } else if (a->kind == 4) {
            auto* var = static_cast<const tHMAVar*>(a);
            if (var->literal) {
                varTable[var->name] = var->value;
            } else {
                // Built completely before it is stored, so a variable may take part in its own new
                // value, as in var x $x + "a".
                std::string value;
                if (BuildVarValue(var, *this, &value)) varTable[var->name] = value;
            }
        }
    }
}

// Applies the rules of the set whose scope fits, whose first action passes its mark and whose
// conditions hold. The marks record by parameter code what has been set, so the array needs an
// entry for every code up to 59 and must be carried on by the caller if several sets are to
// respect each other.
void CHeaderMatch::Apply(CICHTTP& s, uint8_t* marks) const {
    char site[194];
    // With a language the site name is "alias.language", so a scope that gives only the alias does
    // not match then.
    if (s.curLanguage[0]) snprintf(site, sizeof site, "%s.%s", s.curServerAlias, s.curLanguage);
    else snprintf(site, sizeof site, "%s", s.curServerAlias);
    for (const auto& rule : fRules) {
        const char* sc = rule->scope;
        // Read again for each rule, because a rule may set the plugin and so change which scopes
        // fit the rules after it.
        const char* plugin = s.settings.plugin;
        // '*' fits everything. PLUGIN. scopes count only while a plugin is set and SITE. scopes
        // only while none is; a bare site name counts either way.
        bool applies;
        if (sc[0] == '*') applies = true;
        else if (!strncmp(sc, "PLUGIN.", 7)) applies = plugin[0] && (sc[7] == '*' || !strcasecmp(sc + 7, plugin));
        else if (!strncmp(sc, "SITE.", 5)) applies = !plugin[0] && (sc[5] == '*' || !strcasecmp(sc + 5, site));
        else applies = !strcasecmp(sc, site);
        if (!applies) continue;
        // Only the first action decides whether the rule may run. Once it may, the whole chain is
        // applied, even where a later action sets a parameter that is already marked.
        const tHMAAction* first = rule->actions.get();
        if (!first) continue;
        int32_t k = first->kind;
        int32_t p = k == 3 ? static_cast<const tHMAClear*>(first)->param
                    : k == 4 ? 0
                             : static_cast<const tHMASet*>(first)->param;
        bool gate;
        // The first set of a parameter wins: a set runs only while its mark is clear. A reset runs
        // regardless of the mark.
        if (k == 1 || k == 2) {
            // Added and removed modes act on whatever the request's modes are by then: the
            // defaults, or what an "allowedauthmodes" rule set.
            if (p == 19 || p == 20) gate = true;
            else if (p == 54) gate = !marks[55];
            else if (p == 25) gate = true;
            else gate = k == 2 || !marks[p];
        } else if (k == 3) {
            // A clear runs only if something has set the parameter before. For added and removed
            // modes it never does, as they have no value to restore.
            gate = p == 19 || p == 20 ? false : p == 54 ? marks[55] != 0 : marks[p] != 0;
        } else {
            gate = true;
        }
        if (!gate) continue;
        if (!EvaluateHeaderMatchConditions(rule->conditions.get(), s)) continue;
        s.ApplyHeaderMatchAction(rule->actions.get());
        // A set or reset marks its parameter, and a clear takes the mark away, so a later set can
        // apply again. Variables have no mark.
        for (const tHMAAction* a = first; a; a = a->next.get()) {
            if (a->kind == 4) continue;
            int32_t q = a->kind == 3 ? static_cast<const tHMAClear*>(a)->param : static_cast<const tHMASet*>(a)->param;
            // The two client lists share one field and therefore one mark, 55, which the checks
            // above read for 54 as well.
            if (q == 54) q = 55;
            if (q > 0 && q < kHeaderMatchParams) marks[q] = a->kind == 3 ? 0 : 1;
        }
    }
}
