// Mail address cleaning and the library log hook.
#include "zp/zp_mailaddr.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "zp/zp_format.h"
#include "zp/zp_console.h"
#include "zp/zp_string.h"

// ---- library log hook ----

namespace {
std::atomic<ZPLogHookProc> gLogHook{nullptr};
std::atomic<int> gLibraryDebugLevel{3};
}  // namespace

int ZPDefaultLogHook(int level, const char* format, va_list args) {
    if (gLibraryDebugLevel.load(std::memory_order_relaxed) < level) return 0;
    if (!format) return 1;
    char line[2048];
    ZPVSNPrintf(line, sizeof line, format ? format : "", args);
    ZPConsolePrintf("%s\n", line);
    return 1;
}

int ZPLogHookV(int level, const char* format, va_list args) {
    ZPLogHookProc hook = gLogHook.load(std::memory_order_acquire);
    return hook ? hook(level, format, args) : ZPDefaultLogHook(level, format, args);
}

int ZPLogHook(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = ZPLogHookV(level, format, ap);
    va_end(ap);
    return r;
}

ZPLogHookProc ZPSetLogHook(ZPLogHookProc hook) { return gLogHook.exchange(hook, std::memory_order_acq_rel); }

void ZPSetLibraryDebugLevel(int level) { gLibraryDebugLevel.store(level, std::memory_order_relaxed); }

int ZPGetLibraryDebugLevel() { return gLibraryDebugLevel.load(std::memory_order_relaxed); }

// ---- ZPCleanAddress ----

namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Specials of the local part: RFC 822 specials, the space, controls, DEL and 8-bit bytes.
bool isSpecial(unsigned char c) {
    if (c < 32 || c >= 127 || c == ' ') return true;
    return strchr("<>()[]\\,;:@\"", c) != nullptr;
}

bool isDomainChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void log4(const char* msg) { ZPLogHook(4, "%s", msg); }

// Checks the domain starting at d; returns the character position that ends it, or null.
const char* checkDomain(const char* d) {
    const char* p = d;
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '#') {
            p++;
            if (!(*p >= '0' && *p <= '9')) {
                log4("ZPCleanAddress: invalid '#IP' domain part");
                return nullptr;
            }
            while (*p >= '0' && *p <= '9') p++;
            if (*p != '.') {
                log4("ZPCleanAddress: invalid '#IP' domain part");
                return nullptr;
            }
        } else if (c == '[') {
            p++;
            for (;;) {
                if (!(*p >= '0' && *p <= '9')) {
                    log4("ZPCleanAddress: invalid [x.x.x.x] IP domain part");
                    return nullptr;
                }
                unsigned v = 0;
                while (*p >= '0' && *p <= '9') {
                    v = v * 10 + unsigned(*p - '0');
                    if (v > 255) break;
                    p++;
                }
                if (v > 255 || (*p != '.' && *p != ']')) {
                    log4("ZPCleanAddress: invalid [x.x.x.x] IP domain part");
                    return nullptr;
                }
                if (*p == ']') {
                    p++;
                    break;
                }
                p++;
            }
        } else if (isDomainChar(c)) {
            while (isDomainChar(static_cast<unsigned char>(*p))) p++;
        } else {
            ZPLogHook(4, "ZPCleanAddress: invalid character in domain part '%c'", c ? c : ' ');
            return nullptr;
        }
        if (*p != '.') return p;
        p++;
    }
}

// The mailbox of an address (text from its start, mend its end: the "@" when domain is set): a
// single "@", the last one after routing ("@a,@b:box@domain"), else the part in angle brackets
// (cut in work). False when no "@" can be told apart.
bool FindMailbox(std::string& work, const char*& text, const char*& mend, const char*& domain) {
    for (;;) {
        const char* firstAt = strchr(text, '@');
        const char* lastAt = strrchr(text, '@');
        if (!firstAt) {
            const char* lt = ZPStrChrUnquoted(text, '<');
            const char* gt = ZPStrChrUnquoted(lt ? lt : text, '>');
            mend = gt ? gt : text + strlen(text);
            return true;
        }
        if (firstAt == lastAt) {
            mend = firstAt;
            domain = firstAt + 1;
            return true;
        }
        const char* colon = nullptr;
        for (const char* p = text; p < lastAt; p++)
            if (*p == ':') colon = p;
        if (colon) {
            ZPLogHook(5, "ZPCleanAddress:  culled routing info");
            text = colon + 1;
            mend = lastAt;
            domain = lastAt + 1;
            return true;
        }
        const char* lt = strchr(text, '<');
        if (!lt) {
            log4("ZPCleanAddress: too many '@'signs");
            return false;
        }
        // Work on the bracketed part only (cut at its ">").
        char* t = &work[size_t(lt + 1 - work.c_str())];
        if (char* gt = strchr(t, '>')) *gt = 0;
        text = t;
    }
}

// Where the local part ending at mend begins: a quoted string, or the characters back to the first
// special one. mend when there is no valid local part.
const char* LocalPartStart(const char* text, const char* mend) {
    const char* start = mend;
    bool boxOk = true;
    long i = long(mend - text) - 1;
    if (i > 0 && text[i] == '"' && text[i - 1] != '\\') {
        long j = i - 1;
        for (;;) {
            if (j < 0) {
                log4("ZPCleanAddress: unterminated quoted mailbox part");
                boxOk = false;
                break;
            }
            char c = text[j];
            bool escaped = j > 0 && text[j - 1] == '\\';
            if (c == '"' && !escaped) {
                start = text + j;
                break;
            }
            if ((c == '\r' || c == '\n') && !escaped) {
                log4("ZPCleanAddress: unescaped line break in mailbox");
                boxOk = false;
                break;
            }
            j -= escaped ? 2 : 1;
        }
    } else {
        long j = i;
        while (j >= 0) {
            if (!isSpecial(static_cast<unsigned char>(text[j])))
                j--;
            else if (j > 0 && text[j - 1] == '\\')
                j -= 2;
            else
                break;
        }
        start = text + (j + 1);
    }
    if (boxOk && start >= mend) boxOk = false;
    if (!boxOk) {
        log4("ZPCleanAddress: unable to isolate valid mailbox");
        return mend;
    }
    return start;
}

// Whether the characters around the address [start, e) match: <...>, two equal ones, or white space.
bool EnclosingMatches(const char* text, const char* start, const char* e) {
    char ec = *e;
    bool eEnd = ec == 0;
    bool atStart = start == text;
    char bc = atStart ? 0 : start[-1];
    bool enclosingOk = true;
    if (!eEnd && !atStart)
        enclosingOk = (bc == '<' && ec == '>') || bc == ec || (isWhite(bc) && isWhite(ec));
    if (eEnd && !atStart && !isWhite(bc)) enclosingOk = false;
    if (atStart && !eEnd && !isWhite(ec)) enclosingOk = false;
    return enclosingOk;
}

// The display name: what stands before and after the address, trimmed and unquoted.
void TakeDisplayName(const char* text, const char* start, const char* e, char* name, size_t nameSize) {
    char buf[256];
    int pre = start - text > 1 ? int(start - text - 1) : 0;
    snprintf(buf, sizeof buf, "%.*s%s", pre, text, *e == 0 ? "" : e + 1);
    char* b = buf;
    while (isWhite(*b)) b++;
    size_t n = strlen(b);
    while (n && isWhite(b[n - 1])) b[--n] = 0;
    ZPStripEnclosing(b, '"', '"');
    n = strlen(b);
    size_t k = n < nameSize - 1 ? n : nameSize - 1;
    memcpy(name, b, k);
    name[k] = 0;
}

}  // namespace

bool ZPCleanAddress(const char* address, char* out, size_t outSize, char* name, size_t nameSize) {
    if (!address) address = "";
    ZPLogHook(4, "ZPCleanAddress attempting to normalize addr '%s'", address);
    bool inPlace = out == address;
    std::string work = inPlace ? std::string(address, strnlen(address, 255)) : std::string(address);
    if (out && outSize) out[0] = 0;
    if (name && nameSize) name[0] = 0;
    if (!out || outSize == 0) {
        ZPLogHook(4, "ZPCleanAddress failed");
        return false;
    }

    const char* text = work.c_str();
    const char* mend = nullptr;    // end of the mailbox (the "@" when there is a domain)
    const char* domain = nullptr;  // first character of the domain
    bool ok = false;

    if (!FindMailbox(work, text, mend, domain)) {
        ZPLogHook(4, "ZPCleanAddress failed");
        return false;
    }

    const char* e;
    if (domain) {
        e = checkDomain(domain);
        if (!e) {
            log4("ZPCleanAddress: unable to isolate valid domain name");
            ZPLogHook(4, "ZPCleanAddress failed");
            return false;
        }
    } else {
        e = mend;
    }

    // The local part, walking backwards from the end of the mailbox.
    const char* start = LocalPartStart(text, mend);
    ok = start != mend;

    if (!EnclosingMatches(text, start, e)) {
        log4("ZPCleanAddress: Enclosing characters do not match");
        ok = false;
    }

    // Copy the address.
    size_t localLen = size_t(mend - start);
    bool copied = true;
    if (localLen > outSize - 1) {
        ok = false;
        copied = false;
    } else {
        memcpy(out, start, localLen);
        size_t n = localLen;
        out[n] = 0;
        if (domain) {
            size_t domLen = size_t(e - domain);
            if (n + 1 + domLen > outSize - 1) ok = false;
            if (n < outSize - 1) out[n++] = '@';
            size_t room = outSize - 1 - n;
            size_t k = domLen < room ? domLen : room;
            memcpy(out + n, domain, k);
            n += k;
            out[n] = 0;
        }
    }

    // Display name: what stands before and after the address.
    if (copied && name && nameSize && !inPlace) TakeDisplayName(text, start, e, name, nameSize);

    if (ok)
        ZPLogHook(4, "ZPCleanAddress succeeded, cleaned name is '%s'", out);
    else
        ZPLogHook(4, "ZPCleanAddress failed");
    return ok;
}
