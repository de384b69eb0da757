// The request's cookies and byte range, the user agent's name, version, platform and quirks, a
// list of named numbers and the byte-size text of listings.
#include "http/request_utils.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "http/http_session.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

std::string UATrimEnd(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string UATrimStart(const std::string& s) {
    size_t at = s.find_first_not_of(' ');
    return at == std::string::npos ? std::string() : s.substr(at);
}

void UACopyOut(const std::string& text, char* out, size_t size) {
    if (!out || !size) return;
    snprintf(out, size, "%s", text.c_str());
}

// A value holding a control byte (CR, LF, NUL and the like) is not taken from a cookie.
bool CookieHasControlByte(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A decimal number of at most 19 digits after optional blanks, read as 64-bit; false when there
// are no digits or the number does not fit. *end: the first character after the digits.
bool ReadRangeNumber(const char* p, int64_t* value, const char** end) {
    while (*p == ' ' || *p == '\t') p++;
    if (!isdigit(uint8_t(*p))) return false;
    int64_t v = 0;
    for (; isdigit(uint8_t(*p)); p++) {
        int d = *p - '0';
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    while (*p == ' ' || *p == '\t') p++;
    *value = v;
    *end = p;
    return true;
}

}  // namespace

void CICHTTP::ParseCookies() {
    const HTTPHeaderPair* cookie = reqHeaders.Find("cookie");
    if (!cookie || !cookie->GetValue()) return;
    const char* p = cookie->GetValue();
    bool haveAuth = false;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        const char* eq = strchr(p, '=');
        const char* semi = strchr(p, ';');
        // A pair without "=" before the next ";" has an empty value.
        const char* nameEnd = eq && (!semi || eq < semi) ? eq : semi ? semi : p + strlen(p);
        std::string name(p, std::min<size_t>(size_t(nameEnd - p), 255));
        if (name.empty()) break;
        const char* v = *nameEnd == '=' ? nameEnd + 1 : nameEnd;
        const char* vEnd = strchr(v, ';');
        if (!vEnd) vEnd = v + strlen(v);
        std::string value(v, std::min<size_t>(size_t(vEnd - v), 255));
        if (CookieHasControlByte(value)) {
            HTTPLog(1, "Cookie %s with a control byte ignored", LogEscapeText(name.c_str()).c_str());
        } else if (name == "mgisac" && !haveAuth) {
            haveAuth = true;
            snprintf(authCookie, sizeof authCookie, "%s", value.c_str());
            if (logLevel >= 5) HTTPLog(5, "Found auth cookie %s", LogEscapeText(authCookie).c_str());
        } else if (name == "mgislang") {
            if (!value.empty()) {
                if (logLevel >= 5) HTTPLog(5, "Found lang override cookie %s", LogEscapeText(value.c_str()).c_str());
                const HTTPHeaderPair* al = reqHeaders.Find("accept-language");
                std::string old = al && al->GetValue() ? al->GetValue() : "";
                std::string now = old.empty() ? value : value + ";" + old;
                if (now.size() > 2047) now.resize(2047);
                reqHeaders.Set("accept-language", now.c_str());
            }
        } else if (name == "mgchallenge") {
            if (value != "00000000") challengeCookie = 1;
        }
        if (!*vEnd) break;
        p = vEnd + 1;
    }
}

void CICHTTP::ParseRangeHeader() {
    rangeActive = 0;
    rangeSeen = 0;
    rangeFirst = 0;
    rangeLast = -1;
    const HTTPHeaderPair* range = reqHeaders.Find("range");
    const char* v = range && range->GetValue() ? range->GetValue() : "";
    if (strncasecmp(v, "bytes", 5) != 0) return;
    const char* eq = strchr(v, '=');
    if (!eq) return;
    const char* ranges = eq + 1;
    if (strchr(ranges, ',')) return;  // several ranges: the whole body
    while (*ranges == ' ' || *ranges == '\t') ranges++;
    const char* dash = strchr(ranges, '-');
    if (!dash) return;
    int64_t first = 0, last = 0;
    const char* end = nullptr;
    if (dash == ranges) {
        // The last N bytes.
        if (!ReadRangeNumber(dash + 1, &last, &end) || *end) return;
        rangeFirst = -1;
        rangeLast = last;
        rangeActive = 1;
        return;
    }
    if (!ReadRangeNumber(ranges, &first, &end) || end != dash) return;
    const char* after = dash + 1;
    while (*after == ' ' || *after == '\t') after++;
    if (!*after) {
        rangeFirst = first;
        rangeActive = 1;
        return;
    }
    if (!ReadRangeNumber(after, &last, &end) || *end) return;
    if (first > last) return;
    rangeFirst = first;
    rangeLast = last;
    rangeActive = 1;
}

void DetectUserAgentQuirks(CICHTTP& s, const char* ua) {
    s.forceHTTP10 = 0;
    s.uaForce10 = 0;
    if (!ua) ua = "";
    if (strncmp(ua, "Mozilla/2", 9) == 0) s.keepAliveLeft = 0;
    if (strstr(ua, "MSIE 4.0b2;")) s.forceHTTP10 = s.uaForce10 = 1;
    if (strstr(ua, "Java/1.0") || strstr(ua, "JDK/1.0") || strstr(ua, "RealPlayer 4.0")) s.forceHTTP10 = 1;
}

void ParseUserAgent(CICHTTP& s, char* nameOut, size_t nameSize, char* versionOut, size_t versionSize,
                    char* platformOut, size_t platformSize) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("user-agent");
    std::string u = h && h->GetValue() ? h->GetValue() : "";
    if (u.empty()) {
        UACopyOut("Unknown", nameOut, nameSize);
        UACopyOut("1.0", versionOut, versionSize);
        UACopyOut("Unknown", platformOut, platformSize);
        return;
    }
    std::string name, version, platform;
    size_t paren = u.find('(');
    size_t start = u.find_first_not_of(' ');
    if (start == std::string::npos) start = u.size();
    size_t stop = paren == std::string::npos ? u.size() : paren;
    name = start < stop ? u.substr(start, std::min<size_t>(stop - start, 63)) : std::string();
    // "product/version" words.
    auto splitProduct = [&](const std::string& token) {
        size_t slash = token.find('/');
        if (slash == std::string::npos) {
            name = token;
            return;
        }
        std::string v = UATrimEnd(token.substr(slash + 1));
        version = v.substr(0, v.find(' '));
        name = token.substr(0, slash);
    };
    if (name.find('/') != std::string::npos) splitProduct(name);
    name = UATrimEnd(name);
    if (paren != std::string::npos) {
        size_t c = paren + 1;
        auto item = [&](size_t from, size_t* end) {
            size_t e = u.find_first_of(";)", from);
            if (e == std::string::npos) e = u.size();
            *end = e;
            return u.substr(from, e - from);
        };
        size_t end = 0;
        if (u.compare(c, 11, "compatible;") == 0) {
            size_t from = u.find_first_not_of(' ', c + 11);
            if (from == std::string::npos) from = u.size();
            std::string first = UATrimEnd(item(from, &end));
            size_t blank = first.find(' ');
            if (blank != std::string::npos) {
                version = UATrimEnd(UATrimStart(first.substr(blank + 1)));
                first.resize(blank);
            }
            name = first;
            if (end < u.size() && u[end] == ';') {
                size_t next = u.find_first_not_of(' ', end + 1);
                if (next == std::string::npos) next = u.size();
                platform = UATrimEnd(item(next, &end));
            }
        } else {
            platform = item(c, &end);
        }
        // The product tokens after the comment: the last one wins.
        size_t close = u.find(')', c);
        size_t at = close == std::string::npos ? u.size() : close + 1;
        while (at < u.size()) {
            if (u[at] == ' ') {
                at++;
                continue;
            }
            if (u[at] == '(' || u[at] == '[') {
                size_t e = u.find(u[at] == '(' ? ')' : ']', at);
                at = e == std::string::npos ? u.size() : e + 1;
                continue;
            }
            size_t e = u.find(' ', at);
            if (e == std::string::npos) e = u.size();
            std::string token = u.substr(at, e - at);
            if (isdigit(uint8_t(token[0]))) version = token;
            else splitProduct(token);
            at = e;
        }
    }
    if (name.size() > 63) name.resize(63);
    if (version.size() > 63) version.resize(63);
    if (platform.size() > 63) platform.resize(63);
    UACopyOut(name, nameOut, nameSize);
    UACopyOut(version, versionOut, versionSize);
    UACopyOut(platform, platformOut, platformSize);
}

int32_t GetClientPlatform(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("user-agent");
    const char* ua = h && h->GetValue() ? h->GetValue() : "";
    const char* c = strchr(ua, '(');
    if (!c) return 0;
    if (strstr(c, "Mac")) return 1;
    if (strstr(c, "nix") || strstr(c, "Linux")) return 3;
    if (strstr(c, "Win")) return 2;
    return 0;
}

bool IsMSIE10OrLater(CICHTTP& s) {
    char name[64], version[64];
    ParseUserAgent(s, name, sizeof name, version, sizeof version, nullptr, 0);
    if (strcasecmp(name, "MSIE") != 0) return false;
    long v = 0;
    for (const char* p = version; isdigit(uint8_t(*p)) && v < 1000; p++) v = v * 10 + (*p - '0');
    return v >= 10;
}

bool CEmbeddedAttList::Add(const char* name, uint32_t number) {
    if (!name) name = "";
    size_t n = strlen(name);
    auto* item = static_cast<uint8_t*>(ZPNewPtr(n + 8));
    if (!item) return false;
    memcpy(item, &number, 4);
    memcpy(item + 4, name, n + 1);
    if (!AddItem(item)) {
        ZPDisposePtr(item);
        return false;
    }
    return true;
}

uint32_t CEmbeddedAttList::Find(const char* name) {
    if (!name) return 0xFFFFFFFF;
    for (CListNode* node = GetFirst(); node; node = node->next) {
        const auto* item = static_cast<const uint8_t*>(node->item);
        if (strcmp(reinterpret_cast<const char*>(item + 4), name) == 0) {
            uint32_t number;
            memcpy(&number, item, 4);
            return number;
        }
    }
    return 0xFFFFFFFF;
}

char* FormatByteSize(bool grouping, uint64_t count, char* buffer, size_t size) {
    if (!buffer || !size) return buffer;
    std::string text;
    if (grouping) {
        std::string digits = std::to_string(count);
        for (size_t i = 0; i < digits.size(); i++) {
            if (i && (digits.size() - i) % 3 == 0) text += ',';
            text += digits[i];
        }
    } else if (count < 1000) {
        text = std::to_string(count);
    } else {
        uint64_t scale = count < 1000000 ? 1000 : count < 1000000000 ? 1000000 : 1000000000;
        char unit = scale == 1000 ? 'K' : scale == 1000000 ? 'M' : 'G';
        uint64_t whole = count / scale;
        // The next three decimal digits, rounded half up at the fourth.
        uint64_t rest = count % scale;
        uint64_t fraction = scale == 1000 ? rest : (rest * 1000 + scale / 2) / scale;
        if (fraction >= 1000) {
            whole++;
            fraction = 0;
        }
        char piece[64];
        if (fraction) snprintf(piece, sizeof piece, "%llu.%03u%cb", static_cast<unsigned long long>(whole),
                               unsigned(fraction), unit);
        else snprintf(piece, sizeof piece, "%llu%cb", static_cast<unsigned long long>(whole), unit);
        text = piece;
    }
    snprintf(buffer, size, "%s", text.c_str());
    return buffer;
}

uint32_t ConvertStrCharsetN(const void* text, uint32_t length, uint16_t sourceCP, void* buffer, uint32_t size,
                            uint16_t targetCP) {
    if (!buffer) return 0;
    uint32_t nul = CPNulSize(targetCP);
    if (size < nul) return 0;
    uint64_t written = 0;
    if (text && length && size > nul) {
        written = size - nul;
        // Complete: a character cut at the end of the text is final, so nothing stays behind
        // that would have to be copied over unconverted.
        CharsetConvert(text, length, &sourceCP, buffer, &written, &targetCP, kLineEndNone, kCSFlagComplete, kNormNone);
    }
    PutNulCP(static_cast<char*>(buffer) + written, targetCP);
    return uint32_t(written);
}

uint32_t ConvertStrCharset(const void* text, uint16_t sourceCP, void* buffer, uint32_t size, uint16_t targetCP) {
    return ConvertStrCharsetN(text, text ? StrLenCP(text, sourceCP) : 0, sourceCP, buffer, size, targetCP);
}

uint32_t ConvertStrCharsetTo(const void* text, uint16_t sourceCP, void* buffer, uint32_t size, uint16_t targetCP) {
    return ConvertStrCharset(text, sourceCP, buffer, size, targetCP);
}

bool SupportsACLMethod(uint16_t objectType, uint8_t subType) {
    return objectType == 1 || objectType == 24 || IsCalendarContainer(objectType, subType);
}

const char* const kHTTPLoginArgs[13] = {"userid",  "password", "challenge", "md5challenge", "md5",
                                             "sha1",    "sha256",   "sha512",    "savedpw",      "ticket",
                                             "mgticket", "skey",    "sticket"};

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool HTTPIsPlainName(const char* text, size_t max) {
    if (!text || !*text) return false;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++, n++) {
        if (n >= max || *p < 0x20 || *p == 0x7F || *p == '|' || *p == '/' || *p == '\\') return false;
        if (p[0] == '.' && p[1] == '.') return false;
    }
    return true;
}

bool HTTPIsCredentialArg(const char* name, size_t length) {
    std::string decoded;
    for (size_t i = 0; i < length; i++) {
        if (name[i] == '%' && i + 2 < length && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
            decoded += char(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
            i += 2;
        } else {
            decoded += name[i] == '+' ? ' ' : name[i];
        }
    }
    // The user id names the account: it is no secret.
    if (strcasecmp(decoded.c_str(), "userid") == 0) return false;
    for (const char* secret : kHTTPLoginArgs)
        if (strcasecmp(decoded.c_str(), secret) == 0) return true;
    return false;
}

std::string HTTPRequestLineForLog(const char* line) {
    std::string out = line ? line : "";
    size_t query = out.find('?');
    if (query == std::string::npos) return out;
    size_t end = out.find(' ', query);
    if (end == std::string::npos) end = out.size();
    for (size_t at = query + 1; at < end;) {
        size_t stop = out.find('&', at);
        if (stop == std::string::npos || stop > end) stop = end;
        size_t eq = out.find('=', at);
        if (eq != std::string::npos && eq < stop && HTTPIsCredentialArg(out.data() + at, eq - at)) {
            out.replace(eq + 1, stop - eq - 1, "*");
            end -= stop - eq - 2;
            stop = eq + 2;
        }
        at = stop + 1;
    }
    return out;
}

int16_t AddressFieldID(const char* word) {
    if (!word) return 0;
    static const struct {
        const char* name;
        int16_t field;
    } kFields[] = {{"TO", 4},       {"CC", 5},   {"BCC", 14},  {"ACCESS", 29},   {"MEMBERS", 30},
                   {"CONFGRP", 19}, {"FWD", 34}, {"FROM", 34}, {"CHATNAME", 23}};
    auto begins = [word](const char* prefix) { return strncasecmp(word, prefix, strlen(prefix)) == 0; };
    for (const auto& f : kFields)
        if (begins(f.name)) return f.field;
    if (begins("NAMEVAL")) {
        int n = atoi(word + 7);
        return n >= 1 && n <= 10 ? int16_t(56 + n) : int16_t(0);
    }
    const char* p = begins("FID") ? word + 3 : word;
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    errno = 0;
    long n = strtol(p, nullptr, 10);
    return errno || n < 1 || n > 32767 ? int16_t(0) : int16_t(n);
}
