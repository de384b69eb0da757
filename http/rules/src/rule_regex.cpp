// The rule documents' regular-expression engine: compiler to byte code and backtracking matcher.
//
// Byte code, zero-terminated: 1-127 a literal character; 0x80 and a byte, a literal byte above
// 0x7F; 0xA4 end anchor; 0xDE start anchor; 0xAE any character but newline; 0xDB and a 32-byte
// bitmap, a class; 0xA8 n and 0xA9 n, the open and close mark of group n (1-10); 0xAA, 0xAB, 0xBF
// ('*', '+', '?') stand before the element they repeat. Class bitmap: byte i holds characters
// 4i..4i+3 in bits 0-3; bit 7 is always set so that no byte is zero; bit 4 of the first byte marks
// a negated class (which then also takes every byte above 0x7F).
#include "http/rules/rule_regex.h"

#include <cctype>
#include <cstring>

#include "http/http_session.h"
#include "zp/zp_mem.h"

namespace RuleRegex {

namespace {

enum : uint8_t {
    kOpHigh = 0x80,
    kOpEnd = 0xA4,
    kOpOpen = 0xA8,
    kOpClose = 0xA9,
    kOpStar = 0xAA,
    kOpPlus = 0xAB,
    kOpAny = 0xAE,
    kOpOpt = 0xBF,
    kOpClass = 0xDB,
    kOpStart = 0xDE,
};
constexpr uint8_t kClassNegated = 0x10;
constexpr int kMaxDepth = 600;  // nested repetitions one match may stack (a task's stack is small)

size_t ElemLen(const uint8_t* code) {
    switch (code[0]) {
        case kOpClass: return 33;
        case kOpHigh:
        case kOpOpen:
        case kOpClose: return 2;
        default: return 1;
    }
}

bool IsOct(char c) { return c >= '0' && c <= '7'; }
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One literal character of the pattern at *p (which moves on); its value 0-255.
int ParseChar(const char** pp) {
    const char* p = *pp;
    if (*p != '\\') {
        *pp = p + 1;
        return static_cast<unsigned char>(*p);
    }
    p++;
    char e = *p;
    if (e == 0 || e == '\n') {
        *pp = p;
        return '\\';
    }
    int v;
    switch (tolower(static_cast<unsigned char>(e))) {
        case 'b': v = 8; p++; break;
        case 'e': v = 27; p++; break;
        case 'f': v = 12; p++; break;
        case 'n': v = 10; p++; break;
        case 'r': v = 13; p++; break;
        case 's': v = 32; p++; break;
        case 't': v = 9; p++; break;
        case 'x': {
            p++;
            v = 0;
            for (int i = 0; i < 3 && HexVal(*p) >= 0; i++, p++) v = v * 16 + HexVal(*p);
            v &= 0xFF;
            break;
        }
        case '^': {
            p++;
            if (*p == 0 || *p == '\n') {
                v = '^';
                break;
            }
            v = (toupper(static_cast<unsigned char>(*p)) - 64) & 0xFF;
            p++;
            break;
        }
        default:
            if (IsOct(e)) {
                v = 0;
                for (int i = 0; i < 3 && IsOct(*p); i++, p++) v = v * 8 + (*p - '0');
                v &= 0xFF;
            } else {
                v = static_cast<unsigned char>(e);
                p++;
            }
    }
    *pp = p;
    return v;
}

void ClassAdd(uint8_t* bits, int c) {
    if (c >= 0 && c < 128) bits[c >> 2] |= uint8_t(1u << (c & 3));
}

// The class after '[' at *pp into bits (32 bytes).
void CompileClass(const char** pp, uint8_t* bits) {
    const char* p = *pp;
    bool negated = false;
    if (*p == '^') {
        negated = true;
        p++;
    }
    memset(bits, 0x80, 32);
    if (*p == ']') {
        p++;
    } else {
        bool first = true;
        while (*p && *p != '\n' && *p != ']') {
            if (*p == '-') {
                if (first || p[1] == ']') {  // first or last: a literal '-'
                    ClassAdd(bits, '-');
                    p++;
                    first = false;
                    continue;
                }
                if (p[1] == 0 || p[1] == '\n') {
                    p++;
                    break;
                }
                int lo = static_cast<unsigned char>(p[-1]), hi = static_cast<unsigned char>(p[1]);
                if (lo > hi) std::swap(lo, hi);
                for (int c = lo; c <= hi; c++) ClassAdd(bits, c);
                p += 2;
                continue;
            }
            ClassAdd(bits, ParseChar(&p));
            first = false;
        }
        if (*p == ']') p++;
    }
    if (negated) {
        for (int i = 0; i < 32; i++) bits[i] ^= 0x0F;
        bits[0] |= kClassNegated;
    }
    *pp = p;
}

struct Ctx {
    const char* start;  // where '^' matches and group offsets count from
    const char* end;    // the first byte past the text
    bool noCase;
    int64_t* groups;
    uint64_t steps;
    bool exhausted;
    int depth;
};

bool AtEnd(const Ctx& x, const char* p) { return p >= x.end || *p == 0; }
bool IsAlpha(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool InClass(const uint8_t* bits, uint8_t c) {
    if (c >= 0x80) return (bits[0] & kClassNegated) != 0;
    return (bits[c >> 2] >> (c & 3)) & 1;
}

// One element at *p: true and *p moved on past what it took.
bool MatchOne(const Ctx& x, const uint8_t* e, const char** pp) {
    const char* p = *pp;
    switch (e[0]) {
        case kOpEnd: return AtEnd(x, p) || *p == '\n';
        case kOpStart: return p == x.start;
        case kOpOpen:
        case kOpClose: return false;  // a repeated group mark matches no text
        case kOpAny:
            if (AtEnd(x, p) || *p == '\n') return false;
            *pp = p + 1;
            return true;
        case kOpHigh:
            if (AtEnd(x, p) || static_cast<uint8_t>(*p) != e[1]) return false;
            *pp = p + 1;
            return true;
        case kOpClass: {
            if (AtEnd(x, p)) return false;
            uint8_t c = static_cast<uint8_t>(*p);
            bool member = InClass(e + 1, c);
            if (x.noCase && IsAlpha(c)) {
                // Folded, a letter is in a class when either case is; it is in a negated class
                // only when neither case was named.
                bool other = InClass(e + 1, uint8_t(c ^ 0x20));
                member = (e[1] & kClassNegated) ? member && other : member || other;
            }
            if (!member) return false;
            *pp = p + 1;
            return true;
        }
        default: {
            if (AtEnd(x, p)) return false;
            uint8_t c = static_cast<uint8_t>(*p);
            if (c != e[0] && !(x.noCase && IsAlpha(c) && (c ^ 0x20) == e[0])) return false;
            *pp = p + 1;
            return true;
        }
    }
}

bool LiteralAt(const Ctx& x, uint8_t lit, const char* p) {
    if (AtEnd(x, p)) return false;
    uint8_t c = static_cast<uint8_t>(*p);
    return c == lit || (x.noCase && IsAlpha(c) && (c ^ 0x20) == lit);
}

bool Spend(Ctx& x) {
    if (++x.steps > kRegStepBudget) x.exhausted = true;
    return !x.exhausted;
}

bool Match(Ctx& x, const uint8_t* code, const char* pos, const char** out) {
    if (++x.depth > kMaxDepth) x.exhausted = true;
    struct DepthGuard {
        Ctx& x;
        ~DepthGuard() { x.depth--; }
    } guard{x};
    for (;;) {
        if (!Spend(x)) return false;
        uint8_t op = code[0];
        if (op == 0) {
            *out = pos;
            return true;
        }
        if (op == kOpOpen || op == kOpClose) {
            if (!x.groups) {
                code += 2;
                continue;
            }
            int slot = (code[1] - 1) * 2 + (op == kOpClose);
            int64_t old = x.groups[slot];
            x.groups[slot] = pos - x.start;
            if (Match(x, code + 2, pos, out)) return true;
            x.groups[slot] = old;  // this way failed: the slot goes back to what it held
            return false;
        }
        if (op == kOpOpt) {
            const uint8_t* e = code + 1;
            const uint8_t* rest = e + ElemLen(e);
            const char* p = pos;
            if (MatchOne(x, e, &p) && p != pos) {
                if (Match(x, rest, p, out)) return true;
                if (x.exhausted) return false;
            }
            code = rest;
            continue;
        }
        if (op == kOpStar || op == kOpPlus) {
            const uint8_t* e = code + 1;
            const uint8_t* rest = e + ElemLen(e);
            const char* p = pos;
            if (op == kOpPlus && !MatchOne(x, e, &p)) return false;
            const char* low = p;
            for (;;) {
                const char* q = p;
                if (!MatchOne(x, e, &q) || q == p) break;
                p = q;
                if (!Spend(x)) return false;
            }
            if (rest[0] == 0) {
                *out = p;
                return true;
            }
            // Where the rest begins with a literal, only the places that hold it are tried.
            const uint8_t lit = rest[0] < 0x80 ? rest[0] : 0;
            for (;;) {
                if (!lit || LiteralAt(x, lit, p)) {
                    if (Match(x, rest, p, out)) return true;
                    if (x.exhausted) return false;
                }
                if (p == low || !Spend(x)) return false;
                p--;
            }
        }
        if (!MatchOne(x, code, &pos)) return false;
        code += ElemLen(code);
    }
}

void LogExhausted() {
    HTTPLog(0, "HTTP: pattern match given up after %llu steps", static_cast<unsigned long long>(kRegStepBudget));
}

const char* ResultOf(const Ctx& x, const char* end) { return end > x.start ? end - 1 : x.start; }

const char* MatchAnchored(const char* text, const char* end, const uint8_t* code, const char* textStart,
                          int64_t* groups, bool noCase) {
    if (!text || !code) return nullptr;
    Ctx x{textStart ? textStart : text, end, noCase, groups, 0, false, 0};
    const char* e = nullptr;
    if (Match(x, code, text, &e)) return ResultOf(x, e);
    if (x.exhausted) LogExhausted();
    return nullptr;
}

const char* Search(const char* text, size_t length, const uint8_t* code, const char** start, bool noCase) {
    if (!text || !code || length == 0) return nullptr;
    if (text[0] == 0) {
        bool anchorsOnly = (code[0] == kOpEnd && code[1] == 0) || (code[0] == kOpStart && code[1] == 0) ||
                           (code[0] == kOpStart && code[1] == kOpEnd && code[2] == 0);
        if (start) *start = text;
        return anchorsOnly ? text : nullptr;
    }
    Ctx x{text, text + length, noCase, nullptr, 0, false, 0};
    const char* p = text;
    const uint8_t lit = code[0] < 0x80 ? code[0] : 0;
    for (; p < x.end && *p; p++) {
        if (lit && !LiteralAt(x, lit, p)) continue;
        const char* e = nullptr;
        if (Match(x, code, p, &e)) {
            if (start) *start = p;
            return ResultOf(x, e);
        }
        if (x.exhausted) {
            LogExhausted();
            break;
        }
    }
    if (start) *start = p;
    return nullptr;
}

}  // namespace

RegStatus RegComp(const char* pattern, uint8_t* buffer, size_t size) {
    const char* p = pattern;
    if (!p || *p == 0 || *p == '\n' || *p == '*' || *p == '+' || *p == '?') return kRegBadPattern;
    if (!buffer) return kRegNoBuffer;
    size_t out = 0;
    size_t last = 0;
    enum { kNone, kAnchor, kRepeat, kPlain } lastKind = kNone;
    int groups = 0;
    bool open = false;
    auto fits = [&](size_t n) { return out + n + 1 <= size; };
    while (*p && *p != '\n') {
        char c = *p;
        if (c == '*' || c == '+' || c == '?') {
            if (lastKind != kPlain) return kRegTooLong;
            if (!fits(1)) return kRegTooLong;
            memmove(buffer + last + 1, buffer + last, out - last);
            buffer[last] = c == '*' ? kOpStar : c == '+' ? kOpPlus : kOpOpt;
            out++;
            lastKind = kRepeat;
            p++;
            continue;
        }
        size_t at = out;
        if (c == '$' && (p[1] == 0 || p[1] == '\n')) {
            if (!fits(1)) return kRegTooLong;
            buffer[out++] = kOpEnd;
            lastKind = kAnchor;
            p++;
        } else if (c == '^' && out == 0) {
            if (!fits(1)) return kRegTooLong;
            buffer[out++] = kOpStart;
            lastKind = kAnchor;
            p++;
        } else if (c == '.') {
            if (!fits(1)) return kRegTooLong;
            buffer[out++] = kOpAny;
            lastKind = kPlain;
            p++;
        } else if (c == '[') {
            if (!fits(33)) return kRegTooLong;
            p++;
            buffer[out] = kOpClass;
            CompileClass(&p, buffer + out + 1);
            out += 33;
            lastKind = kPlain;
        } else if (c == '\\' && (p[1] == '(' || p[1] == ')') &&
                   ((p[1] == '(' && !open && groups < kRegMaxGroups) || (p[1] == ')' && open))) {
            if (!fits(2)) return kRegTooLong;
            if (p[1] == '(') {
                groups++;
                open = true;
                buffer[out++] = kOpOpen;
            } else {
                open = false;
                buffer[out++] = kOpClose;
            }
            buffer[out++] = uint8_t(groups);
            lastKind = kPlain;
            p += 2;
        } else {
            int v = (c == '\\' && (p[1] == '(' || p[1] == ')')) ? (p += 2, static_cast<unsigned char>(p[-1]))
                                                                  : ParseChar(&p);
            // A NUL could never match (it ends every text) and would end the code early.
            if (v == 0) return kRegBadPattern;
            if (v >= 0x80) {
                if (!fits(2)) return kRegTooLong;
                buffer[out++] = kOpHigh;
                buffer[out++] = uint8_t(v);
            } else {
                if (!fits(1)) return kRegTooLong;
                buffer[out++] = uint8_t(v);
            }
            lastKind = kPlain;
        }
        last = at;
    }
    if (size < out + 1) return kRegTooLong;
    buffer[out] = 0;
    return kRegOK;
}

RegStatus RegCompNoCase(const char* pattern, uint8_t* buffer, size_t size) { return RegComp(pattern, buffer, size); }

size_t RegCodeSize(const uint8_t* code) {
    if (!code) return 0;
    const uint8_t* p = code;
    while (*p) p += ElemLen(p);
    return size_t(p - code) + 1;
}

const char* RegSearchN(const char* text, size_t length, const uint8_t* code, const char** start) {
    return Search(text, length, code, start, false);
}
const char* RegSearch(const char* text, const uint8_t* code, const char** start) {
    return Search(text, text ? strlen(text) : 0, code, start, false);
}
const char* RegSearchNoCaseN(const char* text, size_t length, const uint8_t* code, const char** start) {
    return Search(text, length, code, start, true);
}
const char* RegSearchNoCase(const char* text, const uint8_t* code, const char** start) {
    return Search(text, text ? strlen(text) : 0, code, start, true);
}

const char* RegMatchHere(const char* text, const uint8_t* code, const char* textStart, int64_t* groups) {
    return text ? MatchAnchored(text, text + strlen(text), code, textStart, groups, false) : nullptr;
}
const char* RegMatchAt(const char* text, size_t length, const uint8_t* code, const char* textStart, int64_t* groups) {
    return text ? MatchAnchored(text, text + length, code, textStart, groups, false) : nullptr;
}
const char* RegMatchHereNoCase(const char* text, const uint8_t* code, const char* textStart, int64_t* groups) {
    return text ? MatchAnchored(text, text + strlen(text), code, textStart, groups, true) : nullptr;
}
const char* RegMatchAtNoCase(const char* text, size_t length, const uint8_t* code, const char* textStart,
                             int64_t* groups) {
    return text ? MatchAnchored(text, text + length, code, textStart, groups, true) : nullptr;
}

char* WildcardToRegex(const char* wildcard, bool anchored) {
    if (!wildcard) wildcard = "";
    size_t n = strlen(wildcard) + 1 + (anchored ? 2 : 0);
    for (const char* p = wildcard; *p; p++)
        if (strchr("*^$.[]+", *p)) n += *p == '^' ? 3 : 1;
    char* out = static_cast<char*>(ZPNewPtr(n));
    if (!out) return nullptr;
    char* o = out;
    if (anchored) *o++ = '^';
    for (const char* p = wildcard; *p; p++) {
        if (*p == '*') {
            *o++ = '.';
            *o++ = '*';
        } else if (*p == '?') {
            *o++ = '.';
        } else if (*p == '^') {
            // "\^" followed by a character is a control character in patterns: the caret goes
            // in octal, which reads exactly three digits.
            memcpy(o, "\\136", 4);
            o += 4;
        } else if (strchr("$.[]+", *p)) {
            *o++ = '\\';
            *o++ = *p;
        } else {
            *o++ = *p;
        }
    }
    if (anchored) *o++ = '$';
    *o = 0;
    return out;
}

bool IsRegexMeta(char c) { return c == 0 || strchr(".*+?[]^$()", c) != nullptr; }

}  // namespace RuleRegex
