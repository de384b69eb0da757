// The request, browser and page-control tags.
#include "http/tags/tag_request.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/auth/web_sessions.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/request_utils.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_date.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

// Answers the template tags that ask about the request (browser, cookies, language, login path)
// and those that steer the reply (headers, line break, close delay, idling, the end of the
// request). Functions given a cursor read their arguments through GetTagWord or GetTagArg, which
// advance it, so the order of these calls is the order of the words in the template. Printed
// answers land in the connection's one result buffer, so such a pointer is good just until that
// buffer is written again. Tags that act instead of answering return an empty text or null.
const char* RunAuthChallengeTag(CICHTTP& s) {
    char* out = TagResult(s);
    out[0] = 0;
    if (!HTTPLoggingIn().Add(out, kTagResultSize, s.peerAddress)) {
        // Add was handed the buffer itself, so whatever a failed call left there is wiped before
        // the pointer goes back.
        out[0] = 0;
        ModuleLog(kLogHTTPScript, 1, "X-MG-GET-AUTH-CHALLENGE: no challenge could be made");
    }
    return out;
}

// Both login marks must be set for a prefix; otherwise the answer is the bare root path.
const char* RunLoginTag(CICHTTP& s) {
    if (!s.isUserLogin || !s.userLoggedIn) return tagwords::Printed(s, "/");
    std::string prefix = s.MakeLoginPathPrefix(false);
    // The prefix goes in as an argument, not as the format, so a percent sign in it is printed and
    // not interpreted.
    return tagwords::Printed(s, "%s/", prefix.c_str());
}

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

// A header that is absent or has no value gives "" and not null, so callers can dereference the
// result or build a std::string from it without a check.
const char* HeaderValue(CICHTTP& s, const char* name) {
    const HTTPHeaderPair* h = s.reqHeaders.Find(name);
    return h && h->GetValue() ? h->GetValue() : "";
}

// The client's text HTML-encoded for the page.
const char* PutEncoded(CICHTTP& s, std::string_view text, const char* what) {
    std::string out;
    // Converts from UTF-8 to the page's code page first and encodes for HTML second, so the
    // encoder works on the bytes the page will carry.
    AppendHTMLEncoded(&out, FieldTextToPage(text, kCPUTF8, TagPageCodePage(s)), false);
    return TagPutText(s, out, what);
}

// A version text as major and minor: the digits at its start, then after a "." at most two more
// digits (dots between them skipped); a single minor digit counts tens.
void ReadVersion(const char* v, int* major, int* minor) {
    *major = 0;
    *minor = 0;
    const char* p = v;
    while (*p >= '0' && *p <= '9') *major = *major * 10 + (*p++ - '0');
    // Without a dot the minor number stays 0: "7" gives 7 and 0.
    if (*p != '.') return;
    int digits = 0;
    for (; *p && digits < 2; p++) {
        if (*p == '.') continue;
        if (*p < '0' || *p > '9') break;
        *minor = *minor * 10 + (*p - '0');
        digits++;
    }
    // Brings one digit to the same scale as two: "9.5" gives minor 50, while "10.4.1" gives major
    // 10 and minor 41 because the second dot is skipped.
    if (digits == 1) *minor *= 10;
}

// Answers one word about the parsed User-Agent. NAME, VERSION and OS alone return the fact;
// followed by a dot and a text they return 1 or 0 for a comparison. The words match by prefix, so
// the character after the word decides which form is meant.
const char* BrowserFact(CICHTTP& s, const char* w) {
    char name[64] = {}, version[64] = {}, platform[64] = {};
    ParseUserAgent(s, name, sizeof name, version, sizeof version, platform, sizeof platform);
    if (Begins(w, "NAME")) {
        if (w[4] == '.') return Printed(s, "%d", strcasecmp(name, w + 5) == 0 ? 1 : 0);
        return PutEncoded(s, name, "X-MG-BROWSER");
    }
    if (Begins(w, "VERSION")) {
        int major = 0, minor = 0;
        ReadVersion(version, &major, &minor);
        if (w[7] == '.') {
            const char* want = w + 8;
            // n stays -1 when the template names a major version only, and then each minor version
            // of that major passes: "VERSION.9" accepts major 9 with minor 0.
            int m = atoi(want), n = -1;
            if (const char* dot = strchr(want, '.')) n = atoi(dot + 1);
            bool ok = major > m || (major == m && (n == -1 || minor >= n));
            return Printed(s, "%d", ok ? 1 : 0);
        }
        // Major in hex, then minor as at least two hex digits: 9 and 50 print as "0x932".
        return Printed(s, "0x%x%02x", unsigned(major), unsigned(minor));
    }
    if (Begins(w, "OS")) {
        // A substring test, unlike NAME, which compares the whole name.
        if (w[2] == '.') return Printed(s, "%d", strcasestr(platform, w + 3) ? 1 : 0);
        return PutEncoded(s, platform, "X-MG-BROWSER");
    }
    // An unknown word yields the result buffer that RunBrowserTag emptied beforehand, so the tag
    // writes nothing.
    return TagResult(s);
}

// Keeps "present" apart from "has a value": for "a=" found is true and hasValue is false, so
// EXISTS answers 1 while LENGTH answers 0.
struct CookieFound {
    bool found = false;
    bool hasValue = false;
    std::string value;
};

// The cookie of the name in the request's Cookie header: names and values in pieces of at most
// 255 bytes, leading blanks of a name dropped, the first match counts.
CookieFound FindCookie(const char* header, const char* wanted) {
    CookieFound f;
    const char* p = header;
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        const char* eq = strchr(p, '=');
        if (!eq) break;
        std::string name(p, std::min<size_t>(size_t(eq - p), 255));
        const char* v = eq + 1;
        const char* end = strchr(v, ';');
        size_t n = end ? size_t(end - v) : strlen(v);
        if (strcasecmp(name.c_str(), wanted) == 0) {
            f.found = true;
            // Taken from the uncut length; the stored value holds at most 255 bytes, which also
            // bounds what LENGTH can report.
            f.hasValue = n > 0;
            f.value.assign(v, std::min<size_t>(n, 255));
            return f;
        }
        // No semicolon means this was the last pair, and there is nothing to step to.
        if (!end) break;
        p = end + 1;
    }
    return f;
}

// NUMBER[,width[x|X|u]] and HEXNUMBER[,...]: the value in base 10 or 16, printed as asked.
const char* CookieNumber(CICHTTP& s, const char* k, const CookieFound& c) {
    bool hex = Begins(k, "HEXNUMBER");
    const char* rest = k + (hex ? 9 : 6);
    // strtol stops at the first character that is no digit of the base, so a value without leading
    // digits counts as 0, like a missing one.
    long value = c.hasValue ? strtol(c.value.c_str(), nullptr, hex ? 16 : 10) : 0;
    std::string format = "%ld";
    if (*rest == ',') {
        const char* p = rest + 1;
        std::string width;
        while (*p >= '0' && *p <= '9' && width.size() < 252) width += *p++;
        char letter = (*p == 'x' || *p == 'X' || *p == 'u') ? *p : 'd';
        // The "l" matches the long argument. "NUMBER,04x" builds "%04lx", so a cookie value of 10
        // prints as "000a"; a letter other than x, X or u falls back to d.
        format = "%" + width + "l" + letter;
    }
    char* out = TagResult(s);
    // The format is made of digits and one of four letters only.
    snprintf(out, kTagResultSize, format.c_str(), value);  // NOLINT(clang-diagnostic-format-nonliteral)
    ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE: Cookie \"%s\" %s \"%s\"= \"%s\"", "", LogEscapeText(rest, 64).c_str(),
              format.c_str(), out);
    return out;
}

// Prints the cookie's value as a date. The date keyword may stand after a comma in the same word
// or be the next argument, which is consumed only when there is no comma.
const char* CookieDate(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* k, const CookieFound& c) {
    ZPSeconds seconds = 0;
    ZPDateTimeRec rec{};
    // Parsing and conversion must both succeed; a failure of either leaves 0, the same as a cookie
    // without a value.
    if (c.hasValue && (!ZPParseDateTime(c.value.c_str(), &rec, true) || !ZPDateToSeconds(&rec, &seconds))) seconds = 0;
    const char* comma = strchr(k, ',');
    const char* keyword = comma ? comma + 1 : GetTagArg(s, r, cursor, nullptr);
    char format[81] = {};
    FormatTagValue(s, uint32_t(seconds), keyword, format, sizeof format, 0);
    int32_t zone = s.GetSysProfileNumber(7007);
    // The second profile number is asked only when the first gives 0.
    if (zone == 0) zone = s.GetSysProfileNumber(7008);
    char* out = TagResult(s);
    HTTPMakeDate(s, uint32_t(seconds), out, kTagResultSize, uint32_t(zone), format);
    return out;
}

}  // namespace

const char* RunBrowserTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    char* out = TagResult(s);
    out[0] = 0;
    const char* w = GetTagWord(s, r, cursor);
    if (!w) return PutEncoded(s, HeaderValue(s, "user-agent"), "X-MG-BROWSER");
    ModuleLog(kLogHTTPScript, 3, "X-MG-BROWSER: return <%s>", LogEscapeText(w, 64).c_str());
    if (Is(w, "language")) {
        std::string first = HeaderValue(s, "accept-language");
        first = first.substr(0, first.find(','));
        // Drops the quality part: "de-CH;q=0.9, en" is first cut to "de-CH;q=0.9", then to
        // "de-CH". An entry left empty after trimming becomes "en".
        first = first.substr(0, first.find(';'));
        while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.erase(0, 1);
        while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.pop_back();
        return PutEncoded(s, first.empty() ? std::string("en") : first, "X-MG-BROWSER");
    }
    return BrowserFact(s, w);
}

const char* RunCookieTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    char* out = TagResult(s);
    out[0] = 0;
    const char* header = HeaderValue(s, "cookie");
    const char* n = GetTagWord(s, r, cursor);
    // Tested before the null check, which works because Is answers false for null. As a first word
    // EXISTS asks about the whole Cookie header, so a cookie of that name can't be addressed.
    if (Is(n, "EXISTS")) {
        Printed(s, "%d", *header ? 1 : 0);
        ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE: Returned complete cookie existence (%s).", out);
        return out;
    }
    if (!n) {
        ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE:  Returned complete cookie string");
        return PutEncoded(s, header, "X-MG-COOKIE");
    }
    CookieFound c = FindCookie(header, n);
    const char* k = GetTagWord(s, r, cursor);
    std::string name = LogEscapeText(n, 64);
    if (Is(k, "EXISTS")) {
        Printed(s, "%d", c.found ? 1 : 0);
        ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE:  Cookie \"%s\", Exists=%s", name.c_str(), out);
        return out;
    }
    if (Is(k, "LENGTH")) {
        Printed(s, "%zu", c.hasValue ? c.value.size() : size_t(0));
        ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE:  Cookie \"%s\", Length=%s", name.c_str(), out);
        return out;
    }
    if (Begins(k, "NUMBER") || Begins(k, "HEXNUMBER")) return CookieNumber(s, k, c);
    if (Begins(k, "DATE")) {
        // The return value can be dropped: CookieDate writes to the same result buffer that out
        // points to.
        CookieDate(s, r, cursor, k, c);
        ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE: Cookie \"%s\" = %s", name.c_str(), LogEscapeText(out, 64).c_str());
        return out;
    }
    if (Begins(k, "LITERAL")) {
        TagPutText(s, c.value, "X-MG-COOKIE");
    } else {
        PutEncoded(s, c.value, "X-MG-COOKIE");
    }
    ModuleLog(kLogHTTPScript, 3, "X-MG-COOKIE: Cookie \"%s\" = \"%s\"", name.c_str(), LogEscapeText(out, 64).c_str());
    return out;
}

// The session's chosen language wins. Otherwise the first entry of Accept-Language is used, looked
// for in its first 128 bytes: "de-DE,de" gives "de-DE". A header of separators only, or none,
// gives an empty text.
const char* RunLanguageTag(CICHTTP& s) {
    if (s.curLanguage[0]) return PutEncoded(s, s.curLanguage, "X-MG-LANGUAGE");
    std::string header = std::string(HeaderValue(s, "accept-language")).substr(0, 128);
    size_t start = header.find_first_not_of(", ");
    if (start == std::string::npos) return PutEncoded(s, "", "X-MG-LANGUAGE");
    size_t end = header.find_first_of(", ", start);
    return PutEncoded(s, header.substr(start, end == std::string::npos ? std::string::npos : end - start),
                      "X-MG-LANGUAGE");
}

const char* RunSendHeadersTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    char* out = TagResult(s);
    out[0] = 0;
    if (*cursor < 0) return out;
    const char* status = GetTagArg(s, r, cursor, nullptr);
    if (!status) return out;
    // Converted to a number before the next argument is read, because expanding that one may
    // overwrite the scratch buffer this text can lie in.
    int code = atoi(status);
    std::string type;
    if (const char* t = GetTagArg(s, r, cursor, nullptr)) {
        type = t;
        // Strips one pair of equal quotes. The length test keeps a lone quote character from
        // making the new length wrap below zero.
        if (type.size() >= 2 && (type.front() == '"' || type.front() == '\'') && type.back() == type.front())
            type = type.substr(1, type.size() - 2);
    }
    if (!s.headersSent) {
        // A status of 0, or one without leading digits, keeps the code the session already has; if
        // that is 0 too, the reply goes out as 200.
        if (code) s.statusCode = code;
        HTTPHead head(s.statusCode ? s.statusCode : 200);
        if (!type.empty()) head.Type(type.c_str());
        s.HTTPSendHeaders(head.Streamed());
    }
    return out;
}

const char* RunLineBreakTag(CICHTTP& s) {
    const char* f = s.templateVars.GetVar("LINEENDFORMAT");
    // Sent straight to the connection, hence the null result. An unset or unknown format means CR
    // LF.
    s.SndData(Is(f, "CR") ? "\r" : Is(f, "LF") ? "\n" : "\r\n");
    return nullptr;
}

const char* RunCloseTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* a = GetTagArg(s, r, cursor, nullptr);
    s.closeDelay = a ? atoi(a) : 0;
    char* out = TagResult(s);
    out[0] = 0;
    return out;
}

const char* RunIdleTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* a = GetTagArg(s, r, cursor, nullptr);
    int32_t ms = a ? atoi(a) : 0;
    // Zero, negative, missing or non-numeric times all become one second.
    if (ms <= 0) ms = 1000;
    ZPErr e = s.IdleConn(ms);
    if (e) {
        ModuleLog(kLogHTTPScript, 2, "X-MG-IDLE: Error %d during idle for %dms", int(e), int(ms));
        // Only a closed or timed-out connection ends the request here; other errors are logged and
        // the page goes on.
        if (e == kHTTPErrClosed || e == kHTTPErrTimeout) s.curOp = opDone;
    } else if (s.IsCloseRequested(-1) || !IsServiceRunning()) {
        // An idle without error still ends the request when a close was asked for or the service
        // is stopping.
        s.curOp = opDone;
    } else {
        ModuleLog(kLogHTTPScript, 6, "X-MG-IDLE: Idle for %dms", int(ms));
    }
    char* out = TagResult(s);
    out[0] = 0;
    return out;
}

const char* RunHeaderOnlyTag(CICHTTP& s) {
    if (s.logLevel >= 6) HTTPLog(6, "X-MG-HEADER-ONLY: Listing ended by template");
    // No rows after the header: the listing is over (list mode 2), and the request with it.
    s.listKind = 2;
    s.curOp = opDone;
    return nullptr;
}
