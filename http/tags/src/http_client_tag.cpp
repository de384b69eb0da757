// HTTP-CLIENT: what the outbound requests of a form operation brought back, for the results page
// that the operation redirects to. The tag addresses a client (the page's own, or one named by its
// registry id), one of its requests and one of that request's responses.
//
// Everything a remote server or a request's URL can write is HTML-encoded before it reaches the
// page: header names and values, URLs and bodies. The bytes as they came (LITERAL, RAW) are given
// to trusted templates only.
#include "http/tags/http_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "doc/htmlencode.h"
#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/tags/tag_user.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

constexpr const char* kWhat = "X-MG-HTTP-CLIENT";

const CHTTPHeaderBag& BagOf(const CHTTPHeaderBag* bag) {
    static const CHTTPHeaderBag kEmpty;
    return bag ? *bag : kEmpty;
}

struct ClientRun {
    ClientRun(CICHTTP& session, const TemplateRecord& record, int32_t* at, bool trustedTemplate)
        : s(session), r(record), cursor(at), trusted(trustedTemplate) {}
    CICHTTP& s;
    const TemplateRecord& r;
    int32_t* cursor;
    bool trusted;
    CHTTPClient* client = nullptr;
    uint32_t id = 0;
    uint32_t ttl = 0;
    bool hasRequest = false;
    HTTPClientRequestView request;
    bool keep = false;

    // The next argument, copied: an expansion reuses the buffer of the one before.
    bool Next(std::string* out) {
        const char* a = GetTagArg(s, r, cursor, nullptr);
        if (!a) return false;
        *out = a;
        return true;
    }
    const char* Empty() {
        char* out = TagResult(s);
        out[0] = 0;
        return out;
    }
    const char* Encoded(const std::string& text) {
        std::string out;
        AppendHTMLEncoded(&out, FieldTextToPage(text, kCPUTF8, TagPageCodePage(s)), false);
        return TagPutText(s, out, kWhat);
    }
    // The bytes as they are for a trusted template, encoded for any other.
    const char* Literal(const std::string& text) {
        if (!trusted) return Encoded(text);
        char* out = TagResult(s);
        TagCopyCut(out, kTagResultSize, text.data(), text.size(), kWhat);
        return out;
    }
    const char* ResultText(int32_t code, const std::string& form) {
        if (!Is(form.c_str(), "STRING")) return Printed(s, "%d", int(code));
        char* out = TagResult(s);
        out[0] = 0;
        if (code > 0 && !s.GetResErrorText(code, out, kTagResultSize, TagPageCodePage(s))) out[0] = 0;
        return out;
    }
    // The request of that id as the current one; none when the client has no such request.
    void SelectRequest(int32_t requestID) {
        hasRequest = requestID != -1 && HTTPClientReadRequest(client, requestID, &request);
    }
    void SelectNthRequest(int32_t n) {
        SelectRequest(n >= 0 && n < HTTPClientRequestCount(client) ? HTTPClientRequestID(client, n) : -1);
    }
};

// A header of a bag: R is what follows "HEADER" in the keyword.
const char* HeaderOutput(ClientRun& c, const CHTTPHeaderBag& bag, const char* rest) {
    if (Is(rest, ".COUNT")) return Printed(c.s, "%d", int(bag.Count()));
    if (*rest != '[') return c.Empty();
    const char* p = rest + 1;
    const HTTPHeaderPair* pair = nullptr;
    if (isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        unsigned long n = strtoul(p, &end, 10);
        p = end;
        pair = bag.Nth(size_t(n));
    } else {
        const char* nameStart = *p == '"' ? p + 1 : p;
        const char* nameEnd = strchr(nameStart, *p == '"' ? '"' : ']');
        if (!nameEnd) return c.Empty();
        std::string name(nameStart, std::min<size_t>(size_t(nameEnd - nameStart), 255));
        pair = bag.Find(name.c_str());
        p = *p == '"' ? nameEnd + 1 : nameEnd;
    }
    if (*p != ']') return c.Empty();
    std::string m;
    bool hasM = c.Next(&m);
    if (hasM && Is(m.c_str(), "EXISTS")) return Printed(c.s, "%d", pair ? 1 : 0);
    if (!pair) return c.Empty();
    if (hasM && Is(m.c_str(), "NAME")) return c.Encoded(pair->GetName());
    if (hasM && Is(m.c_str(), "ESCAPED")) return TagPutText(c.s, TagScriptString(c.s, pair->GetValue(), false), kWhat);
    if (hasM && Is(m.c_str(), "LITERAL")) return c.Literal(pair->GetValue());
    return c.Encoded(pair->GetValue());
}

// The body's text HTML-encoded from its code page, piece by piece as the encoder takes it.
void SendEncodedBody(CICHTTP& s, const char* body, uint64_t length, uint16_t codePage) {
    char out[kTagResultSize], work[kTagResultSize];
    uint64_t at = 0;
    while (at < length) {
        uint32_t piece = uint32_t(std::min<uint64_t>(length - at, 1024));
        uint32_t taken = HTMLEncodeTextLen(body + at, piece, out, sizeof out, codePage, work, sizeof work,
                                           TagPageCodePage(s), true);
        if (taken == 0) {
            // A byte the encoder cannot take (part of no character): alone, and never as markup.
            const char* entity = HTMLEscapeEntity(static_cast<uint8_t>(body[at]));
            if (entity && (body[at] == '<' || body[at] == '>' || body[at] == '&' || body[at] == '"')) {
                snprintf(out, sizeof out, "%s", entity);
            } else {
                out[0] = body[at];
                out[1] = 0;
            }
            taken = 1;
        }
        at += taken;
        if (out[0] && s.SndData(out, int64_t(strlen(out)))) return;
    }
}

void SendEscapedBody(CICHTTP& s, const char* body, uint64_t length) {
    for (uint64_t at = 0; at < length;) {
        // A piece escapes into at most five bytes a byte: within the tag result.
        size_t piece = size_t(std::min<uint64_t>(length - at, 400));
        std::string text = TagScriptString(s, std::string(body + at, piece), false);
        at += piece;
        if (!text.empty() && s.SndData(text.data(), int64_t(text.size()))) return;
    }
}

// Hexadecimal dump, W characters a line: each line's last blank becomes "<br/>".
void SendHexBody(CICHTTP& s, const unsigned char* body, uint64_t length, const std::string& m) {
    size_t width = 48;
    if (m.size() > 4 && m[3] == '.') {
        long w = strtol(m.c_str() + 4, nullptr, 10);
        if (w >= 3 && w <= 2044) width = size_t(w);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string line;
    auto send = [&]() {
        line.pop_back();
        line += "<br/>";
        bool ok = s.SndData(line.data(), int64_t(line.size())) == 0;
        line.clear();
        return ok;
    };
    for (uint64_t i = 0; i < length; i++) {
        if (!line.empty() && line.size() + 2 > width && !send()) return;
        line += kDigits[body[i] >> 4];
        line += kDigits[body[i] & 15];
        line += ' ';
    }
    if (!line.empty()) send();
}

const char* BodyOutput(ClientRun& c, const HTTPClientResponseView& response) {
    uint8_t state = 0;
    const char* body = response.body ? static_cast<const char*>(ZPLockHandle(response.body, &state)) : nullptr;
    uint64_t length = body ? ZPGetHandleSize64(response.body) : 0;
    const CHTTPHeaderBag& headers = BagOf(response.headers);
    uint16_t codePage = 20000;
    if (const HTTPHeaderPair* cs = headers.Find("Content-Charset")) codePage = CharsetNameToCP(cs->GetValue());
    const HTTPHeaderPair* type = headers.Find("Content-Type");
    bool binary = !(type && Begins(type->GetValue(), "text/"));
    std::string m;
    bool hasM = c.Next(&m);
    const char* out = nullptr;
    if (hasM && Is(m.c_str(), "EXISTS")) {
        out = Printed(c.s, "%d", body ? 1 : 0);
    } else if (hasM && Is(m.c_str(), "LENGTH")) {
        out = Printed(c.s, "%llu", static_cast<unsigned long long>(length));
    } else if (hasM && Is(m.c_str(), "RAW") && c.trusted) {
        if (length) c.s.SndData(body, int64_t(length));
    } else if (hasM && Is(m.c_str(), "ESCAPED")) {
        SendEscapedBody(c.s, body, length);
    } else if (hasM && (Begins(m.c_str(), "HEX") || (binary && !Is(m.c_str(), "TEXT")))) {
        SendHexBody(c.s, reinterpret_cast<const unsigned char*>(body), length, m);
    } else {
        SendEncodedBody(c.s, body, length, codePage);
    }
    if (body) ZPUnlockHandle(response.body, state);
    return out;
}

const char* ResponseLevel(ClientRun& c, const std::string& k) {
    // Response 0 is the request's own; the further ones are the answers that led to it.
    long n = 0;
    std::string sub;
    bool hasSub = true;
    if (Begins(k.c_str(), "RESPONSE[")) {
        char* end = nullptr;
        n = strtol(k.c_str() + 9, &end, 10);
        if (strncmp(end, "].", 2) == 0) sub = end + 2;
        else if (strcmp(end, "]") == 0) {
            if (!c.Next(&sub)) return c.Empty();
        } else {
            return c.Empty();
        }
    } else if (Is(k.c_str(), "RESPONSE")) {
        hasSub = c.Next(&sub);
    } else if (Begins(k.c_str(), "RESPONSE.")) {
        sub = k.substr(9);
    } else {
        sub = k;
    }
    HTTPClientResponseView response;
    bool exists = n >= 0 && n <= INT32_MAX &&
                  (HTTPClientReadResponse(c.client, c.request.id, int32_t(n), &response) || n == 0);
    const char* s = sub.c_str();
    if (!hasSub || Is(s, "EXISTS")) return Printed(c.s, "%d", exists ? 1 : 0);
    if (!exists) return c.Empty();
    if (Is(s, "RESULT")) return Printed(c.s, "%d", int(response.status));
    if (Begins(s, "HEADER")) return HeaderOutput(c, BagOf(response.headers), s + 6);
    if (Begins(s, "BODY")) return BodyOutput(c, response);
    if (Is(s, "SAVERESULT")) {
        std::string form;
        c.Next(&form);
        return c.ResultText(c.request.saveResult, form);
    }
    if (Is(s, "SAVEURL")) {
        if (!c.request.saveURL || c.request.saveResult != 0) return c.Empty();
        return c.Encoded(std::string(c.request.saveURL).substr(0, kTagResultSize - 1));
    }
    return c.Empty();  // MULTISTATUS, LOCKTOKEN and unknown words
}

const char* RequestLevel(ClientRun& c, const std::string& k, bool hasK) {
    if (!hasK || Is(k.c_str(), "EXISTS")) return Printed(c.s, "%d", c.hasRequest ? 1 : 0);
    if (!c.hasRequest) return c.Empty();
    const HTTPClientRequestView& q = c.request;
    if (Begins(k.c_str(), "REQUEST")) {
        std::string sub;
        if (k.size() > 7 && k[7] == '.') sub = k.substr(8);
        else if (!c.Next(&sub)) return c.Empty();
        const char* s = sub.c_str();
        std::string form;
        if (Is(s, "ID")) return Printed(c.s, "%d", int(q.id));
        if (Is(s, "ERROR")) {
            c.Next(&form);
            return c.ResultText(q.result, form);
        }
        if (Is(s, "METHOD")) {
            if (c.Next(&form) && Is(form.c_str(), "NUMBER")) return Printed(c.s, "%d", int(q.method));
            return Printed(c.s, "%s", HTTPClientMethodName(q.method));
        }
        if (Is(s, "URL")) return c.Encoded(q.url ? q.url : "");
        if (Begins(s, "HEADER")) return HeaderOutput(c, BagOf(q.headers), s + 6);
        if (Is(s, "SECURE")) return Printed(c.s, "%d", q.secure ? 1 : 0);
        return c.Empty();  // PROPLIST, OPLIST, LOCK, BODY and unknown words
    }
    // A request always has its own response.
    if (Is(k.c_str(), "NUMRESPONSES")) return Printed(c.s, "%d", int(std::max<int32_t>(q.responseCount, 1)));
    return ResponseLevel(c, k);
}

const char* ClientLevel(ClientRun& c, std::string k, bool hasK) {
    if (!hasK || Is(k.c_str(), "EXISTS")) return Printed(c.s, "%d", c.client ? 1 : 0);
    if (Is(k.c_str(), "NUMREQUESTS")) return Printed(c.s, "%d", int(HTTPClientRequestCount(c.client)));
    if (!c.client) return c.Empty();
    if (Is(k.c_str(), "ID")) return Printed(c.s, "%08X", unsigned(c.id));
    if (Is(k.c_str(), "TTL")) return Printed(c.s, "%u", unsigned(c.ttl));
    if (Is(k.c_str(), "TTL.RESET")) {
        c.keep = true;
        return c.Empty();
    }
    if (Begins(k.c_str(), "REQUEST[")) {
        long n = strtol(k.c_str() + 8, nullptr, 10);
        c.SelectNthRequest(n >= 0 && n <= INT32_MAX ? int32_t(n) : -1);
        hasK = c.Next(&k);
    }
    return RequestLevel(c, k, hasK);
}

uint32_t DefaultTTL(CICHTTP& s) {
    if (s.settings.httpClientTTL > 0) return uint32_t(s.settings.httpClientTTL);
    return TagLoginState(s) != 0 ? 300 : 5;
}

}  // namespace

const char* HTTPClientMethodName(int32_t method) {
    static const char* const kNames[] = {"OPTIONS", "TRACE", "GET",  "HEAD", "PROPFIND", "POST",   "PUT",   "PROPPATCH",
                                         "MKCOL",   "DELETE", "MOVE", "COPY", "LOCK",     "UNLOCK", "REPORT"};
    return method >= 0 && method < int32_t(sizeof kNames / sizeof kNames[0]) ? kNames[method] : "UNKNOWN";
}

const char* RunHTTPClientTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t trusted) {
    ClientRun c(s, r, cursor, (trusted & 1) != 0);
    int32_t requestID = -1;
    c.client = TagCurrentHTTPClient(s, &c.id, &requestID);
    bool held = false;
    std::string k;
    bool hasK = c.Next(&k);
    if (hasK && Begins(k.c_str(), "CLIENT[")) {
        c.client = nullptr;
        char* end = nullptr;
        unsigned long n = strtoul(k.c_str() + 7, &end, 16);
        if (n != 0 && n <= 0xFFFFFFFFul && end != k.c_str() + 7 && *end == ']' && k[7] != '-' && k[7] != '+') {
            c.client = HTTPClientLock(&s, uint32_t(n));
            held = c.client != nullptr;
            c.ttl = HTTPClientRemainingSeconds(&s, uint32_t(n));
            c.id = uint32_t(n);
        }
        // A client named by its id starts at its first request.
        if (c.client) c.SelectNthRequest(0);
        hasK = c.Next(&k);
    } else if (c.client) {
        c.ttl = DefaultTTL(s);
        if (requestID != -1) c.SelectRequest(requestID);
        else c.SelectNthRequest(0);
    }
    const char* out = ClientLevel(c, k, hasK);
    if (held) {
        CHTTPClient* client = c.client;
        // One the registry no longer holds is the tag's to delete.
        if (!HTTPClientRelease(&s, &client, c.keep)) HTTPClientDelete(client);
    }
    return out;
}
