// The status line and header block of a response, in their fixed order, and the body writer
// armed for the framing they announce (Content-Length, chunks, or the end of the connection)
// and the compression they chose.
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <initializer_list>
#include <string_view>
#include <cstdio>
#include <cstring>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "charset/charset.h"
#include "charset/digest.h"
#include "mime/inet_date.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

bool (*gCompressibleHook)(const char*) = nullptr;
HTTPSessionKeys* gSessionKeys = nullptr;

// The version text of the Server header.
constexpr const char* kServerVersionText = "16.2";

bool StartsWithNoCase(const char* text, const char* prefix) {
    return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

void HTTPSetCompressibleTypeHook(bool (*hook)(const char* type)) { gCompressibleHook = hook; }
void HTTPSetSessionKeys(HTTPSessionKeys* keys) { gSessionKeys = keys; }
HTTPSessionKeys* HTTPGetSessionKeys() { return gSessionKeys; }

bool IsFormOpName(const char* segment, const char* method, int32_t urlSpaceVersion) {
    static const char* const kNames[] = {"FormNew", "Search", "Send", "Attach", "FileOp",
                                         "FormEdit", "FormPost", "FormSave", "Forward", "Reply"};
    if (!segment) return false;
    bool plain = (method && strcmp(method, "POST") == 0) || urlSpaceVersion == 1;
    const char* name = segment;
    if (name[0] == '_' && name[1] == '_') name += 2;
    else if (!plain) return false;
    for (const char* n : kNames)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}

bool CICHTTP::GetSessionKey(uint64_t* key) {
    *key = 0;
    return gSessionKeys && gSessionKeys->GetSessionKey(*this, key) && *key;
}

std::string CICHTTP::MakeLoginPathPrefix(bool forceKey) {
    // "/Login", "_" and a client id of up to ten digits, "_" and the 16 digits of the key: the
    // whole of both, since the URL parser finds a session only by all 16 digits.
    char prefix[48];
    int n = snprintf(prefix, sizeof prefix, "/Login");
    bool client = clientIDInPath && loginClientID;
    if (client) n += snprintf(prefix + n, sizeof prefix - size_t(n), "_%u", unsigned(loginClientID));
    uint64_t key = 0;
    if ((settings.allowedAuthModes & 0x400) && (forceKey || loginType == 4) && GetSessionKey(&key))
        snprintf(prefix + n, sizeof prefix - size_t(n), "%s%016llX", client ? "_" : "",
                 static_cast<unsigned long long>(key));
    return prefix;
}

bool OpTakesCacheHeaders(int32_t op) {
    if (op == 10) return false;
    if (op >= 50 && op <= 58 && op != 54) return false;
    if (op >= 90 && op <= 95) return false;
    return true;
}

namespace {

// A head in the making: what its steps decide and the lines they write.
struct HeadWork {
    HTTPResponseHead head;
    int64_t length = 0;
    bool chunked = false;
    bool gzip = false;
    uint32_t lastModified = 0;
    int32_t expiry = -1;
    const char* type = "text/html";
    ZPTZId zone = 0;
    uint32_t now = 0;
    char date[64] = {};

    // One header line, logged as it will go out.
    void Put(const char* format, ...) ZP_PRINTF(2, 3) {
        char line[2048];
        va_list ap;
        va_start(ap, format);
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        Keep(std::string(line));
    }
    // A line of its pieces as they are (most lines need no formatting), cut and cleaned as Put
    // cuts and cleans a formatted one.
    void Line(std::initializer_list<std::string_view> parts) {
        size_t n = 0;
        for (std::string_view p : parts) n += p.size();
        std::string line;
        line.reserve(std::min(n, kHTTPHeadLineMax + 1));
        for (std::string_view p : parts) {
            if (line.size() > kHTTPHeadLineMax) break;
            line.append(p.substr(0, kHTTPHeadLineMax + 1 - line.size()));
        }
        Keep(std::move(line));
    }
    void Keep(std::string line) {
        HTTPCleanHeadLineInPlace(&line);
        head.lines.push_back(std::move(line));
        if (HTTPModuleLogLevel() >= 4) HTTPLog(4, "%s", LogEscapeText(head.lines.back()).c_str());
    }
};

// A number as the text of a header value.
struct HeadNumber {
    char text[24];
    std::string_view view;
    explicit HeadNumber(int64_t n) {
        auto r = std::to_chars(text, text + sizeof text, n);
        view = std::string_view(text, size_t(r.ptr - text));
    }
};

// A time of a head line as text, kept for the next head: the Date stays the same all through
// one second, a file's Last-Modified for as long as the file.
struct KeptDate {
    bool made = false;
    uint32_t when = 0;
    ZPTZId zone = 0;
    char text[64] = {};
};
thread_local KeptDate gKeptDate, gKeptModified;

const char* HeadDate(KeptDate& kept, uint32_t when, ZPTZId zone) {
    if (!kept.made || kept.when != when || kept.zone != zone) {
        FormatInetDate(ZPSeconds(when), kept.text, sizeof kept.text, zone, kZPTZUTC);
        kept.made = true;
        kept.when = when;
        kept.zone = zone;
    }
    return kept.text;
}

// A request body left unread ends the connection after this answer; so does a failed upload
// whose body was not read to its end (its framing is unknown as well). One read whole leaves the
// connection usable.
void EndAfterUnreadBody(CICHTTP& s, int32_t status) {
    const HTTPHeaderPair* cte = s.reqHeaders.Find("content-transfer-encoding");
    const HTTPHeaderPair* te = s.reqHeaders.Find("transfer-encoding");
    const HTTPHeaderPair* clen = s.reqHeaders.Find("content-length");
    bool hasBody = (cte && strcasecmp(cte->GetValue(), "chunked") == 0) || (te && strcasestr(te->GetValue(), "chunked")) ||
                   (clen && atoll(clen->GetValue()) > 0);
    if (hasBody && !s.bodyReceived) s.keepAliveLeft = 0;
    int32_t op = s.curOp;
    if (status >= 400 && !s.bodyReceived && (op == opPost || op == opPut || op == opPutCalendar || op == opPutContact))
        s.keepAliveLeft = 0;
}

// The version, the status and the body's framing as the status and the request's range allow.
void SettleStatus(CICHTTP& s, HeadWork& w) {
    if (s.serverVersion > 256 && (s.forceHTTP10 || s.uaForce10)) s.serverVersion = 256;
    // Ranges are cut only from HTTP/1.1 bodies: an HTTP/1.0 answer carries the whole body.
    if (s.serverVersion <= 256) s.rangeActive = 0;
    int32_t& status = w.head.status;
    if (status == 0) status = 200;
    if (status == 301 || status == 302) {
        w.length = 0;
        w.chunked = false;
        w.lastModified = 0;
    }
    // 1xx, 204 and 304 answers never carry a body, whatever length the caller gave: no chunks
    // and no last chunk may follow their head.
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
        w.length = 0;
        w.chunked = false;
        if (status == 204) s.statusCode = 204;
    }
    // A range applies to a whole body of 200 only, and only where it selects bytes of it:
    // otherwise the body goes whole, without a Content-Range that would not match it.
    if (s.rangeActive) {
        bool whole = status != 200 && status != 206;
        int64_t length = w.length;
        if (length >= 0) {
            if (length == 0) whole = true;
            else if (s.rangeFirst >= 0 && s.rangeFirst >= length) whole = true;
            else if (s.rangeFirst < 0 && s.rangeLast <= 0) whole = true;
        }
        if (s.rangeFirst >= 0 && s.rangeLast >= 0 && s.rangeLast < s.rangeFirst) whole = true;
        if (length < 0 && (s.rangeFirst < 0 || s.rangeLast < 0)) whole = true;
        if (whole) s.rangeActive = 0;
    }
    if (status == 200 && s.rangeActive) {
        status = 206;
        // The access log tells the partial answer, not the whole one.
        s.statusCode = 206;
    }
}

// The TLS upgrade, Date and Server lines.
void PutUpgradeDateServer(CICHTTP& s, HeadWork& w, const CHTTPHeaderBag* extra) {
    int32_t status = w.head.status;
    if (status == 426) {
        w.Line({"Upgrade: TLS/1.0, HTTP/1.1"});
        w.Line({"Connection: Upgrade"});
        s.keepAlive = 0;
    } else if (SiteAllowsTLSUpgrade(s.siteTLSMode) && !s.isSecure && !s.connTLSMode) {
        w.Line({"Upgrade: TLS/1.0"});
    }
    if (s.serverVersion > 256 || s.curOp == opOptions) {
        const HTTPHeaderPair* d = extra ? extra->Find("date") : nullptr;
        if (d) {
            w.Line({"Date: ", d->GetValue()});
        } else {
            uint32_t when = status == 304 && s.cachedModTime ? s.cachedModTime : w.now;
            const char* date = HeadDate(gKeptDate, when, w.zone);
            const size_t n = std::min(strlen(date), sizeof w.date - 1);
            memcpy(w.date, date, n);
            w.date[n] = 0;
            w.Line({"Date: ", w.date});
        }
    }
    if (s.settings.sendHTTPServerHeader) w.Line({"Server: Rivorovovu/", kServerVersionText});
}

// The answer to a Digest login: the server's proof that it knows the secret too, and the
// session cookie when the browser has none yet.
void PutDigestProof(CICHTTP& s, HeadWork& w) {
    if (w.head.status == 401 || !s.isUserLogin || s.loginType != 2) return;
    uint64_t secretLength = 0;
    const uint8_t* secret = s.settings.suppressDigestReverseAuth ? nullptr : s.GetSysProfileData(7023, &secretLength);
    if (secret && secretLength == 20) {
        // Lower-case hexadecimal digest of text by the credentials' algorithm.
        auto hashHex = [&](const std::string& text) {
            MD5 md5;
            CSHA1 sha1;
            CDigestor& h = s.digestSHA1 ? static_cast<CDigestor&>(sha1) : static_cast<CDigestor&>(md5);
            h.Update(text.data(), text.size());
            return std::string(h.Final(), size_t(h.GetHexSize()));
        };
        static const char kDigits[] = "0123456789abcdef";
        std::string secretHex;
        for (int i = 0; i < 20; i++) {
            secretHex += kDigits[secret[i] >> 4];
            secretHex += kDigits[secret[i] & 15];
        }
        std::string ha2 = hashHex(std::string(":") + s.digestURI);
        std::string ha1 = secretHex.substr(0, ha2.size());
        char nc[9];
        snprintf(nc, sizeof nc, "%08x", unsigned(s.digestNC));
        std::string rspauth = hashHex(ha1 + ":" + s.digestNonce + ":" + nc + ":" + s.digestCNonce + ":auth:" + ha2);
        w.Put("Authentication-Info: qop=auth, rspauth=\"%s\", cnonce=\"%s\", nc=%08lx", rspauth.c_str(), s.digestCNonce,
              static_cast<unsigned long>(s.digestNC));
    }
    uint64_t key = 0;
    if (!s.authCookie[0] && (s.settings.allowedAuthModes & 0x800) && !s.setCookieName[0] && s.GetSessionKey(&key)) {
        snprintf(s.authCookie, sizeof s.authCookie, "%016llX", static_cast<unsigned long long>(key));
        snprintf(s.setCookieName, sizeof s.setCookieName, "mgisac");
        std::string path = s.clientIDInPath && s.loginClientID ? s.MakeLoginPathPrefix(false) : std::string("/");
        snprintf(s.setCookieValue, sizeof s.setCookieValue, "%s; path=%s", s.authCookie, path.c_str());
    }
}

// The request's own URL as a redirect's target, with the page state that redirects carry along
// and the request's other arguments; kept in fullHTTPPath.
std::string RedirectToRequest(CICHTTP& s) {
    if (!s.fullHTTPPath[0]) s.BuildRequestURL();
    std::string url = s.fullHTTPPath;
    size_t q = url.find('?');
    std::string base = q == std::string::npos ? url : url.substr(0, q);
    std::string args;
    char sep = '?';
    char enc[1024];
    auto arg = [&](const std::string& a) {
        args += sep;
        args += a;
        sep = '&';
    };
    if (s.formID) arg("FormID=" + std::to_string(s.formID));
    if (!s.pageDate.empty()) {
        PercentEncodeN(s.pageDate.data(), s.pageDate.size(), enc, sizeof enc, nullptr, 20000);
        arg(std::string("Date=") + enc);
    }
    if (!s.pageTime.empty()) {
        PercentEncodeN(s.pageTime.data(), s.pageTime.size(), enc, sizeof enc, nullptr, 20000);
        arg(std::string("Time=") + enc);
    }
    if (s.templateSet[0]) {
        PercentEncode(s.templateSet, enc, sizeof enc, nullptr, 20000);
        arg(std::string("Templates=") + enc);
    }
    if (s.settings.plugin[0]) {
        PercentEncode(s.settings.plugin, enc, sizeof enc, nullptr, 20000);
        arg(std::string("Plugin=") + enc);
    }
    uint32_t f = s.viewFlags;
    bool filtered = (f & (0x0004 | 0x0008 | 0x0010 | 0x8000)) != 0;
    if ((f & 0x0004) && !(f & 0x0018) && s.pURLArgs && s.pURLArgs->Has("showDeleted")) {
        arg("ShowDeleted=1");
    } else if (f & (0x0004 | 0x0008 | 0x0020)) {
        int show = ((f & 0x0004) ? 1 : 0) + ((f & 0x0008) ? 2 : 0) + ((f & 0x0010) ? 4 : 0) + ((f & 0x0020) ? 8 : 0) +
                   ((f & 0x8000) ? 16 : 0);
        arg("Show=" + std::to_string(show));
    }
    if (s.closeIndex >= 0) arg("Close=-1");
    if (s.peekFlag) arg("Peek=1");
    uint64_t key = 0;
    if (s.isUserLogin && s.loginType == 32 && s.GetSessionKey(&key)) {
        char k[20];
        snprintf(k, sizeof k, "%016llX", static_cast<unsigned long long>(key));
        arg(std::string("SKey=") + k);
    }
    if (s.settings.requireValidationKeys && s.vkeyState != 0 && s.vkeyState != -2 && gSessionKeys) {
        if (uint32_t vkey = gSessionKeys->GetVKey(s)) {
            char k[12];
            snprintf(k, sizeof k, "%08X", unsigned(vkey));
            arg(std::string("VKey=") + k);
        }
    }
    if (s.pURLArgs) {
        for (int32_t i = 0; i < s.pURLArgs->Count(); i++) {
            const URLArg* a = s.pURLArgs->Nth(i);
            if (!a || !a->name) continue;
            const char* n = a->name;
            if ((s.formID && !strcasecmp(n, "formid")) || (!s.pageDate.empty() && !strcasecmp(n, "date")) ||
                (!s.pageTime.empty() && !strcasecmp(n, "time")) ||
                (s.templateSet[0] && !strcasecmp(n, "templates")) || (s.settings.plugin[0] && !strcasecmp(n, "plugin")) ||
                !strcasecmp(n, "peek") || (filtered && (!strcasecmp(n, "showdeleted") || !strcasecmp(n, "show"))))
                continue;
            PercentEncode(n, enc, sizeof enc, nullptr, 20000);
            std::string one = enc;
            if (a->value) {
                PercentEncode(a->value, enc, sizeof enc, nullptr, 20000);
                one += std::string("=") + enc;
            }
            arg(one);
        }
    }
    std::string target = args.empty() ? url : base + args;
    if (target.size() >= sizeof s.fullHTTPPath) target.resize(sizeof s.fullHTTPPath - 1);
    snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "%s", target.c_str());
    return target;
}

// A redirect's URI and Location lines.
void PutRedirect(CICHTTP& s, HeadWork& w, const char* location) {
    if (w.head.status != 301 && w.head.status != 302) return;
    std::string target = location ? std::string(location) : RedirectToRequest(s);
    // A location made of decoded text keeps its line breaks, blanks and other control bytes only
    // as escapes.
    char safe[2048];
    PercentEncodeN(target.data(), target.size(), safe, sizeof safe, "", kCPUTF8);
    w.Put("URI: <%s>", safe);
    w.Put("Location: %s", safe);
    HTTPLog(1, "HTTPSendHeaders: redirected to %s", LogEscapeText(safe).c_str());
}

// The challenges of a 401.
void PutChallenges(CICHTTP& s, HeadWork& w) {
    if (w.head.status != 401) return;
    uint32_t modes = s.settings.allowedAuthModes;
    // A Digest challenge carries a fresh login-in-progress nonce and, as its opaque value, a new
    // session key; without one no Digest line is written.
    uint32_t high = 0, low = 0;
    char nonce[128];
    // One line per algorithm (a challenge that named two would be read as either or neither),
    // MD5-sess first: clients take the first challenge they can answer, and more of them know
    // MD5-sess. Some clients join repeated header lines into one list and keep the last value of
    // each parameter; the SHA1-sess line therefore names its algorithm right after the scheme
    // word, where such a reader takes "Digest algorithm" for a parameter of its own, and MD5-sess
    // stays the algorithm it answers. The other parameters of both lines are the same.
    if ((modes & 0x2) && gSessionKeys && gSessionKeys->ServerVersionAtLeast(s, 10, 0) &&
        gSessionKeys->MakeSessionKey(s, &high, &low) && gSessionKeys->AddLoggingIn(nonce, sizeof nonce)) {
        const char* stale = (s.digestFlags & 2) ? ", stale=\"true\"" : "";
        w.Put("WWW-authenticate: Digest realm=\"%s\", domain=\"/Login\", nonce=\"%s\", algorithm=MD5-sess, "
              "qop=\"auth\", opaque=\"%08X%08X\"%s",
              s.authRealm, nonce, unsigned(high), unsigned(low), stale);
        w.Put("WWW-authenticate: Digest algorithm=SHA1-sess, realm=\"%s\", domain=\"/Login\", nonce=\"%s\", "
              "qop=\"auth\", opaque=\"%08X%08X\"%s",
              s.authRealm, nonce, unsigned(high), unsigned(low), stale);
    }
    if (modes & (0x8000 | 0x10000)) w.Put("WWW-authenticate: OAuth realm=\"%s\"", s.authRealm);
    if (modes & 0x1) w.Put("WWW-authenticate: Basic realm=\"%s\"", s.authRealm);
}

// Compression: "gzip" in Accept-Encoding with a weight above 0, for text, XML and the types the
// MIME document marks compressible. The header is a weighted list like Accept's: blanks around
// its commas, any letter case and q parameters (curl sends "deflate, gzip, br, zstd"). A ranged
// answer is never compressed: its range is cut from the bytes as they are, and Content-Range
// names those bytes.
void ChooseCompression(CICHTTP& s, HeadWork& w) {
    if (!s.settings.allowCompression || !(w.length > 64 || w.length == -1) || s.rangeActive) return;
    const HTTPHeaderPair* ae = s.reqHeaders.Find("accept-encoding");
    CAcceptClass codings;
    bool accepted = false;
    if (ae && codings.Parse(ae->GetValue())) {
        for (size_t i = 0; i < codings.Count(); i++) {
            const AcceptEntry* e = codings.Entry(i);
            if (strcasecmp(e->mediaType, "gzip") == 0) {
                accepted = e->weight > 0;
                break;
            }
        }
    }
    if (accepted && (StartsWithNoCase(w.type, "text/") || StartsWithNoCase(w.type, "application/xml") ||
                     (gCompressibleHook && gCompressibleHook(w.type)))) {
        w.gzip = true;
        w.length = -1;
        w.chunked = true;
    }
}

// The Connection lines and the Content-Range of a ranged answer (which sets the length sent).
void PutConnectionAndRange(CICHTTP& s, HeadWork& w) {
    // A body framed by neither a length nor chunks ends with the connection, so no further
    // request may follow on it.
    if (w.length < 0 && !w.chunked) s.keepAliveLeft = 0;
    if (s.keepAlive) {
        if (s.clientVersion < 256 || s.serverVersion < 256 || s.keepAliveLeft <= 0) {
            w.Line({"Connection: close"});
            s.keepAliveLeft = 0;
        } else {
            w.Line({"Keep-Alive: timeout=", HeadNumber(int(s.keepAliveTimeout)).view, ", max=", HeadNumber(int(s.keepAliveLeft)).view});
            if (s.serverVersion > 256) w.Line({"Connection: Keep-Alive"});
        }
    }
    if (!s.rangeActive) return;
    if (w.length == -1) {
        w.Put("Content-Range: bytes %lld-%lld/*", static_cast<long long>(s.rangeFirst),
              static_cast<long long>(s.rangeLast));
        w.length = s.rangeLast - s.rangeFirst + 1;
        return;
    }
    if (s.rangeFirst == -1) {
        s.rangeFirst = std::max<int64_t>(0, w.length - s.rangeLast);
        s.rangeLast = w.length - 1;
    }
    if (s.rangeLast == -1 || s.rangeLast >= w.length) s.rangeLast = w.length - 1;
    w.Put("Content-Range: bytes %lld-%lld/%lld", static_cast<long long>(s.rangeFirst),
          static_cast<long long>(s.rangeLast), static_cast<long long>(w.length));
    w.length = s.rangeLast - s.rangeFirst + 1;
}

// Content-Length, Content-Type and Last-Modified.
void PutEntity(CICHTTP& s, HeadWork& w) {
    if (s.statusCode == 204) {
        w.chunked = false;
        w.length = 0;
    }
    if (w.length >= 0 && !w.chunked) {
        w.Line({"Content-Length: ", HeadNumber(w.length).view});
        s.headFixedLength = w.length;
    }
    if (w.length != 0 || w.chunked) {
        const char* charsetName = nullptr;
        const HTTPRequestSettings& set = s.settings;
        if (set.responseCharset != 20000 &&
            (StartsWithNoCase(set.contentType, "text/") || StartsWithNoCase(set.contentType, "application/")))
            charsetName = CPToCharsetName(uint16_t(set.responseCharset));
        if (charsetName) w.Line({"Content-Type: ", w.type, "; charset=\"", charsetName, "\""});
        else w.Line({"Content-Type: ", w.type});
    }
    if (w.lastModified) w.Line({"Last-Modified: ", HeadDate(gKeptModified, w.lastModified, w.zone)});
}

// Cache-Control and Expires.
void PutCaching(CICHTTP& s, HeadWork& w, const CHTTPHeaderBag* extra) {
    int32_t op = s.curOp;
    if (OpTakesCacheHeaders(op) && (s.isUserLogin || op == opLoginPage || op == opChallenge)) {
        // A page of a signed-in user is kept by no cache, the browser's own included: after the
        // sign-out, Back asks the server again and gets the login page.
        if (w.expiry == -2 || (w.length >= 0 && strcasecmp(w.type, "text/html") != 0 && op != opTouch && op != opGetVKey))
            w.Line({"Cache-Control: Must-Revalidate, Private"});
        else
            w.Line({"Cache-Control: no-store"});
        w.date[0] = 0;
        if (w.expiry != -2) w.expiry = 0;
    }
    const HTTPHeaderPair* ex = extra ? extra->Find("expires") : nullptr;
    if (ex) {
        w.Line({"Expires: ", ex->GetValue()});
    } else if (w.expiry < 0 && op != opLogout) {
        // none
    } else if (s.serverVersion > 256 && w.date[0] && op != opLogout) {
        if (w.expiry > 0) {
            char later[64];
            FormatInetDate(ZPSeconds(w.now) + w.expiry, later, sizeof later, w.zone, kZPTZUTC);
            w.Line({"Expires: ", later});
        } else {
            w.Line({"Expires: ", w.date});
        }
    } else {
        w.Line({"Expires: Tue, 01 Jan 1980 00:00:00 GMT"});
    }
}

// What every answer tells the browser: no guessing of the type and no page address handed to
// another site (a caller's own line of the same name stands instead), and no framing by another
// site's page (beside any policy of the caller's, which a browser enforces as well).
void PutBrowserSafety(HeadWork& w, const CHTTPHeaderBag* extra) {
    static const char* const kLines[][2] = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "same-origin"}};
    for (const auto& l : kLines)
        if (!extra || !extra->Find(l[0])) w.Line({l[0], ": ", l[1]});
    w.Line({"Content-Security-Policy: frame-ancestors 'self'"});
}

// The cookies, the entity tag, the caller's headers and the alias entry's lines.
void PutCookiesTagAndExtras(CICHTTP& s, HeadWork& w, const HTTPHead& spec) {
    if (s.setCookieName[0]) {
        // The session cookie is no script's to read, goes along on another site's links but not
        // on its posts, and what was set over TLS is never sent in clear.
        const bool session = strcmp(s.setCookieName, "mgisac") == 0;
        w.Line({"Set-Cookie: ", s.setCookieName, "=", s.setCookieValue, session ? "; HttpOnly; SameSite=Lax" : "",
                session && s.isSecure ? "; Secure" : ""});
        s.setCookieName[0] = s.setCookieValue[0] = 0;
    }
    if (s.challengeCookie && s.authCookie[0] && strcmp(s.authCookie, "00000000") != 0)
        w.Put("Set-Cookie: mgchallenge=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/");
    if (w.head.status >= 200 && w.head.status <= 299 && (s.webDAVBehaviours & 0x4)) {
        const char* tag = spec.entityTag ? spec.entityTag : s.currentETag.c_str();
        if (tag && *tag) w.Line({"ETag: \"", tag, "\""});
    }
    if (spec.extra) {
        for (size_t i = 0; i < spec.extra->Count(); i++) {
            const HTTPHeaderPair* p = spec.extra->Nth(i);
            const char* n = p->GetName() ? p->GetName() : "";
            if (!strcasecmp(n, "content-type") || !strcasecmp(n, "status") || !strcasecmp(n, "date") ||
                !strcasecmp(n, "expires") || !strcasecmp(n, "content-length"))
                continue;
            w.Line({StartsWithNoCase(n, "Set-Cookie") ? "Set-Cookie" : n, ": ", p->GetValue() ? p->GetValue() : ""});
        }
    }
    for (const std::string& l : s.aliasHeaders) w.Line({l.c_str()});
}

}  // namespace

ZPErr CICHTTP::HTTPSendHeaders(const HTTPHead& spec) {
    if (headersSent) return 0;
    headerBytes = 0;
    headFixedLength = -1;
    // A body of an earlier response that was never ended does not leak into this one.
    if (compression) EndCompression();

    HeadWork w;
    w.head.status = spec.status;
    w.length = spec.length;
    w.chunked = spec.length == -1;
    w.lastModified = spec.lastModified;
    w.expiry = spec.expiry;
    EndAfterUnreadBody(*this, spec.status);
    w.zone = ZPTZId(GetSysProfileNumber(7008));
    w.now = GetServerClock();
    if (!w.now) {
        w.now = ZPGetCachedDateTime();
        w.zone = 0;
    }
    SettleStatus(*this, w);
    w.head.version = serverVersion;
    w.head.reason = spec.reason && *spec.reason ? spec.reason : HTTPStatusText(w.head.status);
    if (HTTPModuleLogLevel() >= 1) {
        std::string statusLine = HTTPStatusLine(w.head.version, w.head.status, w.head.reason);
        if (HTTPModuleLogLevel() >= 4) HTTPLog(4, "%s", LogEscapeText(statusLine).c_str());
        HTTPLog(1, "Response: \"%s\"", LogEscapeText(statusLine).c_str());
    }
    PutUpgradeDateServer(*this, w, spec.extra);
    PutDigestProof(*this, w);
    PutRedirect(*this, w, spec.location);
    PutChallenges(*this, w);
    w.type = spec.contentType && *spec.contentType ? spec.contentType
             : settings.contentType[0]             ? settings.contentType
                                                   : "text/html";
    ChooseCompression(*this, w);
    if (w.chunked && clientVersion > 256 && serverVersion > 256) {
        w.Line({"Transfer-Encoding: chunked"});
    } else {
        w.chunked = false;
        w.gzip = false;
    }
    // The compression stream; without one the body goes plain.
    if (w.gzip) {
        if (!pCompressor) pCompressor = new (std::nothrow) z_stream{};
        else deflateEnd(pCompressor);
        bool ok = false;
        if (pCompressor) {
            *pCompressor = z_stream{};
            ok = deflateInit2(pCompressor, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
            if (!ok) {
                delete pCompressor;
                pCompressor = nullptr;
            }
        }
        if (ok) w.Line({"Content-Encoding: gzip"});
        else w.gzip = false;
    }
    PutConnectionAndRange(*this, w);
    PutEntity(*this, w);
    PutCaching(*this, w, spec.extra);
    PutCookiesTagAndExtras(*this, w, spec);
    PutBrowserSafety(w, spec.extra);

    std::string head = HTTPWriteResponseHead(w.head);
    ZPErr failed = SndData(head.data(), int64_t(head.size()));
    if (!failed) {
        headersSent = 1;
        headerBytes = uint32_t(head.size() - 2);
    }
    return ArmHeadBody(w.length, w.chunked, w.gzip, failed);
}

// The body writer after a head. The head of a HEAD answer announces what GET would send, but no
// body follows it.
ZPErr CICHTTP::ArmHeadBody(int64_t length, bool chunked, bool gzip, ZPErr failed) {
    if (isHeadRequest) {
        chunked = false;
        gzip = false;
    }
    if (!gzip && pCompressor) EndCompression();
    if (length < 0 || chunked || gzip) {
        if (sendPending) {
            ZPErr r = SndData(nullptr, 0, 1);
            if (r && !failed) failed = r;
        }
        isChunked = chunked ? 1 : 0;
        compression = gzip ? 1 : 0;
        if (gzip) {
            static const uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x0B};
            memcpy(SendBuffer(), kGzipHeader, sizeof kGzipHeader);
            sendPending = sizeof kGzipHeader;
            gzipCRC = uint32_t(crc32(0, nullptr, 0));
            gzipLength = 0;
            pCompressor->next_out = reinterpret_cast<Bytef*>(SendBuffer() + sendPending);
            pCompressor->avail_out = uInt(kSendBufSize - sendPending);
        }
    }
    return failed;
}
