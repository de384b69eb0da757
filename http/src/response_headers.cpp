// The status line and header block of a response, in their fixed order, and the body writer
// armed for the framing they announce (Content-Length, chunks, or the end of the connection)
// and the compression they chose.
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "charset/charset.h"
#include "charset/digest.h"
#include "mime/inet_date.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"

namespace {

bool (*gCompressibleHook)(const char*) = nullptr;
HTTPSessionKeys* gSessionKeys = nullptr;

// The version text of the Server header.
constexpr const char* kServerVersionText = "16.2";

bool StartsWithNoCase(const char* text, const char* prefix) {
    return text && strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// A header value as text of one line: CR, LF and the other control bytes but the tab leave.
void CleanLine(char* line) {
    char* w = line;
    for (const char* r = line; *r; r++)
        if (uint8_t(*r) >= 0x20 || *r == '\t') *w++ = *r;
    *w = 0;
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

const char* HTTPStatusText(int32_t status) {
    switch (status) {
        case 0:
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Authentication Failed";
        case 402: return "Payment Required";
        case 403: return "Permission Denied";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Out Of Range";
        case 417: return "Expectation Failed";
        case 422: return "Bad Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Server Overload";
        case 504: return "Gateway Timeout";
        case 505: return "Unsupported HTTP Version";
        case 507: return "Insufficient Storage";
        default: break;
    }
    if (status >= 200 && status < 300) return "OK";
    if (status >= 300 && status < 400) return "Moved";
    if (status >= 400 && status < 500) return "Request Failed";
    return "Internal Server Error";
}

bool OpTakesCacheHeaders(int32_t op) {
    if (op == 10) return false;
    if (op >= 50 && op <= 58 && op != 54) return false;
    if (op >= 90 && op <= 95) return false;
    return true;
}

ZPErr CICHTTP::HTTPSendHeaders(int32_t status, const char* reason, const char* contentType, int64_t length,
                               uint32_t lastModified, const char* location, int32_t expiry,
                               const CHTTPHeaderBag* extraHeaders, const char* entityTag) {
    if (headersSent) return 0;
    ZPErr failed = 0;
    char line[2048];
    // One header line: cut at 2047 characters, without line breaks or other control bytes.
    auto put = [&](const char* format, ...) {
        if (failed) return;
        va_list ap;
        va_start(ap, format);
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        CleanLine(line);
        if (HTTPModuleLogLevel() >= 4) HTTPLog(4, "%s", LogEscapeText(line).c_str());
        ZPErr r = SndLine(line);
        if (r) failed = r;
        else headerBytes += uint32_t(strlen(line)) + 2;
    };
    headerBytes = 0;
    headFixedLength = -1;
    // A body of an earlier response that was never ended does not leak into this one.
    if (compression) EndCompression();

    // Framing defaults.
    bool chunked = length == -1;
    bool gzip = false;

    // A request body left unread ends the connection after this answer.
    const HTTPHeaderPair* cte = reqHeaders.Find("content-transfer-encoding");
    const HTTPHeaderPair* te = reqHeaders.Find("transfer-encoding");
    const HTTPHeaderPair* clen = reqHeaders.Find("content-length");
    bool hasBody = (cte && strcasecmp(cte->GetValue(), "chunked") == 0) || (te && strcasestr(te->GetValue(), "chunked")) ||
                   (clen && atoll(clen->GetValue()) > 0);
    if (hasBody && !bodyReceived) keepAliveLeft = 0;
    // A failed upload whose body was not read to its end leaves the framing unknown as well; one
    // read whole leaves the connection usable.
    if (status >= 400 && !bodyReceived &&
        (curOp == opPost || curOp == opPut || curOp == opPutCalendar || curOp == opPutContact))
        keepAliveLeft = 0;

    // Time and zone.
    ZPTZId zone = ZPTZId(GetSysProfileNumber(7008));
    uint32_t now = GetServerClock();
    if (!now) {
        now = ZPGetCachedDateTime();
        zone = 0;
    }

    // Version and status.
    if (serverVersion > 256 && (forceHTTP10 || uaForce10)) serverVersion = 256;
    // Ranges are cut only from HTTP/1.1 bodies: an HTTP/1.0 answer carries the whole body.
    if (serverVersion <= 256) rangeActive = 0;
    if (status == 0) status = 200;
    if (status == 301 || status == 302) {
        length = 0;
        chunked = false;
        lastModified = 0;
    }
    // 1xx, 204 and 304 answers never carry a body, whatever length the caller gave: no chunks
    // and no last chunk may follow their head.
    if ((status >= 100 && status < 200) || status == 204 || status == 304) {
        length = 0;
        chunked = false;
        if (status == 204) statusCode = 204;
    }
    // A range applies to a whole body of 200 only, and only where it selects bytes of it:
    // otherwise the body goes whole, without a Content-Range that would not match it.
    if (rangeActive) {
        bool whole = status != 200 && status != 206;
        if (length >= 0) {
            if (length == 0) whole = true;
            else if (rangeFirst >= 0 && rangeFirst >= length) whole = true;
            else if (rangeFirst < 0 && rangeLast <= 0) whole = true;
        }
        if (rangeFirst >= 0 && rangeLast >= 0 && rangeLast < rangeFirst) whole = true;
        if (length < 0 && (rangeFirst < 0 || rangeLast < 0)) whole = true;
        if (whole) rangeActive = 0;
    }
    if (status == 200 && rangeActive) {
        status = 206;
        // The access log tells the partial answer, not the whole one.
        statusCode = 206;
    }
    if (!reason || !*reason) reason = HTTPStatusText(status);
    put("HTTP/%d.%d %d %s", serverVersion >> 8, serverVersion & 0xFF, int(status), reason);
    if (HTTPModuleLogLevel() >= 1) HTTPLog(1, "Response: \"%s\"", LogEscapeText(line).c_str());

    // TLS upgrade.
    if (status == 426) {
        put("Upgrade: TLS/1.0, HTTP/1.1");
        put("Connection: Upgrade");
        keepAlive = 0;
    } else if (SiteAllowsTLSUpgrade(siteTLSMode) && !isSecure && !connTLSMode) {
        put("Upgrade: TLS/1.0");
    }

    // Date.
    char date[64] = {};
    if (serverVersion > 256 || curOp == opOptions) {
        const HTTPHeaderPair* d = extraHeaders ? extraHeaders->Find("date") : nullptr;
        if (d) {
            put("Date: %s", d->GetValue());
        } else {
            uint32_t when = status == 304 && cachedModTime ? cachedModTime : now;
            FormatInetDate(ZPSeconds(when), date, sizeof date, zone, kZPTZUTC);
            put("Date: %s", date);
        }
    }
    if (settings.sendHTTPServerHeader) put("Server: Rivorovovu/%s", kServerVersionText);

    // The answer to a Digest login: the server's proof that it knows the secret too, and the
    // session cookie when the browser has none yet.
    if (status != 401 && isUserLogin && loginType == 2) {
        uint64_t secretLength = 0;
        const uint8_t* secret = settings.suppressDigestReverseAuth ? nullptr : GetSysProfileData(7023, &secretLength);
        if (secret && secretLength == 20) {
            // Lower-case hexadecimal digest of text by the credentials' algorithm.
            auto hashHex = [&](const std::string& text) {
                MD5 md5;
                CSHA1 sha1;
                CDigestor& h = digestSHA1 ? static_cast<CDigestor&>(sha1) : static_cast<CDigestor&>(md5);
                h.Update(text.data(), text.size());
                return std::string(h.Final(), size_t(h.GetHexSize()));
            };
            static const char kDigits[] = "0123456789abcdef";
            std::string secretHex;
            for (int i = 0; i < 20; i++) {
                secretHex += kDigits[secret[i] >> 4];
                secretHex += kDigits[secret[i] & 15];
            }
            std::string ha2 = hashHex(std::string(":") + digestURI);
            std::string ha1 = secretHex.substr(0, ha2.size());
            char nc[9];
            snprintf(nc, sizeof nc, "%08x", unsigned(digestNC));
            std::string rspauth = hashHex(ha1 + ":" + digestNonce + ":" + nc + ":" + digestCNonce + ":auth:" + ha2);
            put("Authentication-Info: qop=auth, rspauth=\"%s\", cnonce=\"%s\", nc=%08lx", rspauth.c_str(),
                digestCNonce, static_cast<unsigned long>(digestNC));
        }
        uint64_t key = 0;
        if (!authCookie[0] && (settings.allowedAuthModes & 0x800) && !setCookieName[0] && GetSessionKey(&key)) {
            snprintf(authCookie, sizeof authCookie, "%016llX", static_cast<unsigned long long>(key));
            snprintf(setCookieName, sizeof setCookieName, "mgisac");
            std::string path = clientIDInPath && loginClientID ? MakeLoginPathPrefix(false) : std::string("/");
            snprintf(setCookieValue, sizeof setCookieValue, "%s; path=%s", authCookie, path.c_str());
        }
    }

    // Redirects.
    if (status == 301 || status == 302) {
        std::string target;
        if (location) {
            target = location;
        } else {
            if (!fullHTTPPath[0]) BuildRequestURL();
            std::string url = fullHTTPPath;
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
            if (formID) arg("FormID=" + std::to_string(formID));
            if (!pageDate.empty()) {
                PercentEncodeN(pageDate.data(), pageDate.size(), enc, sizeof enc, nullptr, 20000);
                arg(std::string("Date=") + enc);
            }
            if (templateSet[0]) {
                PercentEncode(templateSet, enc, sizeof enc, nullptr, 20000);
                arg(std::string("Templates=") + enc);
            }
            if (settings.plugin[0]) {
                PercentEncode(settings.plugin, enc, sizeof enc, nullptr, 20000);
                arg(std::string("Plugin=") + enc);
            }
            uint32_t f = viewFlags;
            bool filtered = (f & (0x0004 | 0x0008 | 0x0010 | 0x8000)) != 0;
            if ((f & 0x0004) && !(f & 0x0018) && pURLArgs && pURLArgs->Has("showDeleted")) {
                arg("ShowDeleted=1");
            } else if (f & (0x0004 | 0x0008 | 0x0020)) {
                int show = ((f & 0x0004) ? 1 : 0) + ((f & 0x0008) ? 2 : 0) + ((f & 0x0010) ? 4 : 0) +
                           ((f & 0x0020) ? 8 : 0) + ((f & 0x8000) ? 16 : 0);
                arg("Show=" + std::to_string(show));
            }
            if (closeIndex >= 0) arg("Close=-1");
            if (peekFlag) arg("Peek=1");
            uint64_t key = 0;
            if (isUserLogin && loginType == 32 && GetSessionKey(&key)) {
                char k[20];
                snprintf(k, sizeof k, "%016llX", static_cast<unsigned long long>(key));
                arg(std::string("SKey=") + k);
            }
            if (settings.requireValidationKeys && vkeyState != 0 && vkeyState != -2 && gSessionKeys) {
                if (uint32_t vkey = gSessionKeys->GetVKey(*this)) {
                    char k[12];
                    snprintf(k, sizeof k, "%08X", unsigned(vkey));
                    arg(std::string("VKey=") + k);
                }
            }
            if (pURLArgs) {
                for (int32_t i = 0; i < pURLArgs->Count(); i++) {
                    const URLArg* a = pURLArgs->Nth(i);
                    if (!a || !a->name) continue;
                    const char* n = a->name;
                    if ((formID && !strcasecmp(n, "formid")) || (!pageDate.empty() && !strcasecmp(n, "date")) ||
                        (templateSet[0] && !strcasecmp(n, "templates")) ||
                        (settings.plugin[0] && !strcasecmp(n, "plugin")) || !strcasecmp(n, "peek") ||
                        (filtered && (!strcasecmp(n, "showdeleted") || !strcasecmp(n, "show"))))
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
            target = args.empty() ? url : base + args;
            if (target.size() >= sizeof fullHTTPPath) target.resize(sizeof fullHTTPPath - 1);
            snprintf(fullHTTPPath, sizeof fullHTTPPath, "%s", target.c_str());
        }
        // A location made of decoded text keeps its line breaks, blanks and other control
        // bytes only as escapes.
        char safe[2048];
        PercentEncodeN(target.data(), target.size(), safe, sizeof safe, "", 65001);
        put("URI: <%s>", safe);
        put("Location: %s", safe);
        HTTPLog(1, "HTTPSendHeaders: redirected to %s", LogEscapeText(safe).c_str());
    }

    // Challenges.
    if (status == 401) {
        uint32_t modes = settings.allowedAuthModes;
        // A Digest challenge carries a fresh login-in-progress nonce and, as its opaque value, a
        // new session key; without one no Digest line is written.
        uint32_t high = 0, low = 0;
        char nonce[128];
        // One line per algorithm (a challenge that named two would be read as either or neither),
        // MD5-sess first: clients take the first challenge they can answer, and more of them
        // know MD5-sess. Some clients join repeated header lines into one list and keep the last
        // value of each parameter; the SHA1-sess line therefore names its algorithm right after
        // the scheme word, where such a reader takes "Digest algorithm" for a parameter of its
        // own, and MD5-sess stays the algorithm it answers. The other parameters of both lines
        // are the same.
        if ((modes & 0x2) && gSessionKeys && gSessionKeys->ServerVersionAtLeast(*this, 10, 0) &&
            gSessionKeys->MakeSessionKey(*this, &high, &low) && gSessionKeys->AddLoggingIn(nonce, sizeof nonce)) {
            const char* stale = (digestFlags & 2) ? ", stale=\"true\"" : "";
            put("WWW-authenticate: Digest realm=\"%s\", domain=\"/Login\", nonce=\"%s\", algorithm=MD5-sess, "
                "qop=\"auth\", opaque=\"%08X%08X\"%s",
                authRealm, nonce, unsigned(high), unsigned(low), stale);
            put("WWW-authenticate: Digest algorithm=SHA1-sess, realm=\"%s\", domain=\"/Login\", nonce=\"%s\", "
                "qop=\"auth\", opaque=\"%08X%08X\"%s",
                authRealm, nonce, unsigned(high), unsigned(low), stale);
        }
        if (modes & (0x8000 | 0x10000)) put("WWW-authenticate: OAuth realm=\"%s\"", authRealm);
        if (modes & 0x1) put("WWW-authenticate: Basic realm=\"%s\"", authRealm);
    }

    // Content type.
    const char* type = contentType && *contentType ? contentType
                       : settings.contentType[0]  ? settings.contentType
                                                  : "text/html";

    // Compression: "gzip" in Accept-Encoding with a weight above 0, for text, XML and the types
    // the MIME document marks compressible. The header is a weighted list like Accept's: blanks
    // around its commas, any letter case and q parameters (curl sends "deflate, gzip, br, zstd").
    // A ranged answer is never compressed: its range is cut from the bytes as they are, and
    // Content-Range names those bytes.
    if (settings.allowCompression && (length > 64 || length == -1) && !rangeActive) {
        const HTTPHeaderPair* ae = reqHeaders.Find("accept-encoding");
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
        if (accepted && (StartsWithNoCase(type, "text/") || StartsWithNoCase(type, "application/xml") ||
                         (gCompressibleHook && gCompressibleHook(type)))) {
            gzip = true;
            length = -1;
            chunked = true;
        }
    }

    // Chunking.
    if (chunked && clientVersion > 256 && serverVersion > 256) {
        put("Transfer-Encoding: chunked");
    } else {
        chunked = false;
        gzip = false;
    }

    // The compression stream.
    if (gzip) {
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
        if (ok) put("Content-Encoding: gzip");
        else gzip = false;
    }

    // A body framed by neither a length nor chunks ends with the connection, so no further
    // request may follow on it.
    if (length < 0 && !chunked) keepAliveLeft = 0;

    // Connection.
    if (keepAlive) {
        if (clientVersion < 256 || serverVersion < 256 || keepAliveLeft <= 0) {
            put("Connection: close");
            keepAliveLeft = 0;
        } else {
            put("Keep-Alive: timeout=%d, max=%d", int(keepAliveTimeout), int(keepAliveLeft));
            if (serverVersion > 256) put("Connection: Keep-Alive");
        }
    }

    // Range.
    if (rangeActive) {
        if (length == -1) {
            put("Content-Range: bytes %lld-%lld/*", static_cast<long long>(rangeFirst),
                static_cast<long long>(rangeLast));
            length = rangeLast - rangeFirst + 1;
        } else {
            if (rangeFirst == -1) {
                rangeFirst = std::max<int64_t>(0, length - rangeLast);
                rangeLast = length - 1;
            }
            if (rangeLast == -1 || rangeLast >= length) rangeLast = length - 1;
            put("Content-Range: bytes %lld-%lld/%lld", static_cast<long long>(rangeFirst),
                static_cast<long long>(rangeLast), static_cast<long long>(length));
            length = rangeLast - rangeFirst + 1;
        }
    }

    if (statusCode == 204) {
        chunked = false;
        length = 0;
    }
    if (length >= 0 && !chunked) {
        put("Content-Length: %lld", static_cast<long long>(length));
        headFixedLength = length;
    }
    if (length != 0 || chunked) {
        const char* charsetName = nullptr;
        if (settings.responseCharset != 20000 && (StartsWithNoCase(settings.contentType, "text/") ||
                                                  StartsWithNoCase(settings.contentType, "application/")))
            charsetName = CPToCharsetName(uint16_t(settings.responseCharset));
        if (charsetName) put("Content-Type: %s; charset=\"%s\"", type, charsetName);
        else put("Content-Type: %s", type);
    }
    if (lastModified) {
        char lm[64];
        FormatInetDate(ZPSeconds(lastModified), lm, sizeof lm, zone, kZPTZUTC);
        put("Last-Modified: %s", lm);
    }

    // Caching.
    if (OpTakesCacheHeaders(curOp) && (isUserLogin || curOp == opLoginPage || curOp == opChallenge)) {
        if (expiry == -2 || (length >= 0 && strcasecmp(type, "text/html") != 0 && curOp != opTouch && curOp != opGetVKey))
            put("Cache-Control: Must-Revalidate, Private");
        else
            put("Cache-Control: No-Cache, Must-Revalidate, Private");
        date[0] = 0;
        if (expiry != -2) expiry = 0;
    }
    const HTTPHeaderPair* ex = extraHeaders ? extraHeaders->Find("expires") : nullptr;
    if (ex) {
        put("Expires: %s", ex->GetValue());
    } else if (expiry < 0 && curOp != opLogout) {
        // none
    } else if (serverVersion > 256 && date[0] && curOp != opLogout) {
        if (expiry > 0) {
            char later[64];
            FormatInetDate(ZPSeconds(now) + expiry, later, sizeof later, zone, kZPTZUTC);
            put("Expires: %s", later);
        } else {
            put("Expires: %s", date);
        }
    } else {
        put("Expires: Tue, 01 Jan 1980 00:00:00 GMT");
    }

    // Cookies.
    if (setCookieName[0]) {
        put("Set-Cookie: %s=%s", setCookieName, setCookieValue);
        setCookieName[0] = setCookieValue[0] = 0;
    }
    if (challengeCookie && authCookie[0] && strcmp(authCookie, "00000000") != 0)
        put("Set-Cookie: mgchallenge=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/");

    // Entity tag.
    if (status >= 200 && status <= 299 && (webDAVBehaviours & 0x4)) {
        const char* tag = entityTag ? entityTag : currentETag.c_str();
        if (tag && *tag) put("ETag: \"%s\"", tag);
    }

    // The caller's headers and the alias entry's lines.
    if (extraHeaders) {
        for (size_t i = 0; i < extraHeaders->Count(); i++) {
            const HTTPHeaderPair* p = extraHeaders->Nth(i);
            const char* n = p->GetName() ? p->GetName() : "";
            if (!strcasecmp(n, "content-type") || !strcasecmp(n, "status") || !strcasecmp(n, "date") ||
                !strcasecmp(n, "expires") || !strcasecmp(n, "content-length"))
                continue;
            put("%s: %s", StartsWithNoCase(n, "Set-Cookie") ? "Set-Cookie" : n, p->GetValue() ? p->GetValue() : "");
        }
    }
    for (const std::string& l : aliasHeaders) put("%s", l.c_str());

    // Some clients trip over a head of 256 bytes or thereabouts.
    if (headerBytes >= 255 && headerBytes <= 258) put("X-Bogus: 1");
    if (!failed) {
        ZPErr r = SndLine("");
        if (r) failed = r;
        else headersSent = 1;
    }

    // The body writer. The head of a HEAD answer announces what GET would send, but no body
    // follows it.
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
