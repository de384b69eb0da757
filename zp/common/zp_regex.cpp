#include "zp/zp_regex.h"

#include <cstdlib>
#include <cstring>
#include <string>

bool IsRegexSpecialChar(int c) {
    switch (c) {
    case '.': case '*': case '+': case '?': case '[': case ']': case '^': case '$': case '(': case ')':
        return true;
    default:
        return false;
    }
}

char* WildcardToRegex(const char* wildcard, bool anchored) {
    if (!wildcard) return nullptr;
    size_t n = strlen(wildcard);
    char* out = static_cast<char*>(malloc(2 * n + 3));
    if (!out) return nullptr;
    char* q = out;
    if (anchored) *q++ = '^';
    for (const char* p = wildcard; *p; p++) {
        switch (*p) {
        case '*': *q++ = '.'; *q++ = '*'; break;
        case '?': *q++ = '.'; break;
        case '^': case '$': case '.': case '[': case ']': case '+':
            *q++ = '\\';
            *q++ = *p;
            break;
        default: *q++ = *p;
        }
    }
    if (anchored) *q++ = '$';
    *q = 0;
    return out;
}

namespace {

bool refusedStart(const char* pattern) {
    return !pattern || !*pattern || *pattern == '*' || *pattern == '+' || *pattern == '?';
}

// The program's syntax as POSIX extended syntax: characters that are plain here but special to
// POSIX are escaped, and "\c" for a plain c is the literal c (POSIX gives some of them meanings).
//
// A quantifier directly after another ("a?+*") is refused: it adds nothing a single one would not
// say, and the C library's compiler takes time exponential in the length of such a run.
bool toPosix(const char* pattern, std::string& out) {
    out.clear();
    bool afterQuantifier = false;
    for (const char* p = pattern; *p; p++) {
        char c = *p;
        bool quantifier = c == '*' || c == '+' || c == '?';
        if (quantifier && afterQuantifier) return false;
        afterQuantifier = quantifier;
        if (c == '\\') {
            char n = p[1];
            if (!n) return false;
            p++;
            if (IsRegexSpecialChar(n) || n == '\\' || n == '{' || n == '}' || n == '|') {
                out += '\\';
                out += n;
            } else {
                out += n;
            }
        } else if (c == '[') {
            // A bracket expression is copied as it stands up to its closing ']'.
            const char* e = p + 1;
            if (*e == '^') e++;
            if (*e == ']') e++;
            while (*e && *e != ']') e++;
            if (!*e) return false;
            out.append(p, size_t(e - p) + 1);
            p = e;
        } else if (c == '{' || c == '}' || c == '|') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return true;
}

const char* matchWith(const regex_t* re, const char* text, const char* start, RegGroups* groups) {
    regmatch_t m[10];
    int flags = (start && text != start) ? REG_NOTBOL : 0;
    if (regexec(re, text, 10, m, flags) != 0 || m[0].rm_so != 0) return nullptr;
    if (groups) {
        for (int i = 0; i < 10; i++) {
            groups->start[i] = m[i].rm_so >= 0 ? text + m[i].rm_so : nullptr;
            groups->end[i] = m[i].rm_so >= 0 ? text + m[i].rm_eo : nullptr;
        }
    }
    return text + m[0].rm_eo;
}

const char* matchOnce(const char* text, const char* compiled, const char* start, RegGroups* groups, bool icase) {
    if (!text || !compiled) return nullptr;
    CompiledRegex re;
    if (re.Compile(compiled, icase) != 0) return nullptr;
    return re.MatchHere(text, start, groups);
}

}  // namespace

CompiledRegex::~CompiledRegex() {
    if (compiled_) regfree(&re_);
}

int CompiledRegex::Compile(const char* pattern, bool ignoreCase) {
    if (compiled_) {
        regfree(&re_);
        compiled_ = false;
    }
    if (refusedStart(pattern)) return 1;
    std::string posix;
    if (!toPosix(pattern, posix)) return 3;
    if (regcomp(&re_, posix.c_str(), REG_EXTENDED | (ignoreCase ? REG_ICASE : 0)) != 0) return 3;
    compiled_ = true;
    return 0;
}

const char* CompiledRegex::MatchHere(const char* text, const char* start, RegGroups* groups) const {
    if (!compiled_ || !text) return nullptr;
    return matchWith(&re_, text, start, groups);
}

const char* CompiledRegex::Search(const char* text, const char** matchStart) const {
    if (!compiled_ || !text) return nullptr;
    regmatch_t m[1];
    if (regexec(&re_, text, 1, m, 0) != 0) return nullptr;
    if (matchStart) *matchStart = text + m[0].rm_so;
    return text + m[0].rm_eo;
}

namespace {

int regCompChecked(const char* pattern, char* buffer, size_t bufferSize, bool icase) {
    if (refusedStart(pattern)) return 1;
    if (!buffer) return 2;
    size_t n = strlen(pattern);
    if (n + 1 > bufferSize) return 3;
    CompiledRegex probe;
    if (probe.Compile(pattern, icase) != 0) return 3;
    memcpy(buffer, pattern, n + 1);
    return 0;
}

}  // namespace

int RegCompNoCase(const char* pattern, char* buffer, size_t bufferSize) {
    return regCompChecked(pattern, buffer, bufferSize, true);
}

int RegComp(const char* pattern, char* buffer, size_t bufferSize) {
    return regCompChecked(pattern, buffer, bufferSize, false);
}

const char* RegMatchHere(const char* text, const char* compiled, const char* start, RegGroups* groups) {
    return matchOnce(text, compiled, start, groups, false);
}

const char* RegMatchHereNoCase(const char* text, const char* compiled, const char* start, RegGroups* groups) {
    return matchOnce(text, compiled, start, groups, true);
}
