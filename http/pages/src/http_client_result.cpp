// The results page of outbound HTTP requests: the client found by its id and held while the page
// is made, the page of the request's method, or one response's body sent as another origin's.
#include "http/pages/http_client_result.h"

#include <ctype.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/get_request.h"
#include "http/header_bag.h"
#include "http/http_client_hook.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/image_formats.h"
#include "http/pages/picture_saveback.h"
#include "http/tags/http_client.h"
#include "http/url_parser.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr int32_t kMsgNoResultTemplate = 752123;  // string list 7521, message 23
constexpr size_t kResultNameMax = 63;
constexpr size_t kResultTypeMax = 128;

// "I[.N[.M]]": false when I is no hexadecimal number or a part is not a number.
bool ParseSelector(const char* text, uint32_t* id, int32_t* request, int32_t* response) {
    *request = *response = 0;
    if (!text || !isxdigit(uint8_t(*text))) return false;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 16);
    if (v == 0 || v > 0xFFFFFFFFull) return false;
    *id = uint32_t(v);
    for (int32_t* part : {request, response}) {
        if (*end != '.') break;
        const char* p = end + 1;
        if (*p < '0' || *p > '9') return false;
        const long long n = strtoll(p, &end, 10);
        if (n > INT32_MAX) return false;
        *part = int32_t(n);
    }
    return *end == 0;
}

// The media type of a response as it is sent: "type/subtype" of its Content-Type (parameters
// dropped, at most 39 characters each, "text" for a missing type), or a byte stream.
std::string ResultMediaType(const CHTTPHeaderBag* headers) {
    const char* v = headers ? headers->GetValue("Content-Type") : nullptr;
    std::string t = v ? v : "";
    t = t.substr(t.find_first_not_of(" \t") == std::string::npos ? t.size() : t.find_first_not_of(" \t"));
    t = t.substr(0, t.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    const size_t slash = t.find('/');
    if (t.empty() || slash == std::string::npos || slash + 1 >= t.size()) return "application/octet-stream";
    std::string type = slash ? t.substr(0, slash) : "text", sub = t.substr(slash + 1);
    type.resize(std::min<size_t>(type.size(), 39));
    sub.resize(std::min<size_t>(sub.size(), 39));
    for (const std::string* part : {&type, &sub})
        for (unsigned char c : *part)
            if (c <= 0x20 || c >= 0x7F || strchr("()<>@,;:\\\"/[]?={}", c)) return "application/octet-stream";
    return (type + "/" + sub).substr(0, kResultTypeMax);
}

ZPErr SendPage(CICHTTP& s, CHTTPClient* client, uint32_t id, int32_t requestID, int32_t method) {
    HTTPTemplates* templates = HTTPGetTemplates();
    const char* name = HTTPClientMethodName(method);
    if (method < 0 || method > 13) name = "HTTPCLIENT";
    const void* compiled = templates ? templates->Load(s, name, HTTPTagTable::kList) : nullptr;
    if (!compiled && templates && strcmp(name, "HTTPCLIENT") != 0) {
        name = "HTTPCLIENT";
        compiled = templates->Load(s, name, HTTPTagTable::kList);
    }
    if (!compiled) {
        HTTPLog(2, "HTTP client results: no template \"%s\"", name);
        s.HTTPSendResponse(404, kMsgNoResultTemplate, nullptr, 1081, nullptr, true);
        return 0;
    }
    TagSetCurrentHTTPClient(s, client, id, requestID);
    const ZPErr r = templates->RunPage(s, compiled, 1, nullptr);
    if (r) HTTPLog(2, "HTTP client results: template \"%s\" ended with %d", name, int(r));
    s.FlushOutput();
    templates->Release(s, compiled);
    TagSetCurrentHTTPClient(s, nullptr, 0, -1);
    s.responseState = 2;
    return 0;
}

// Where a logged-in user asks a body to be stored ("SaveDest", else "EmbedDest", which embeds
// it): empty on a read-only site, for a visitor, or without such an argument.
std::string StoreDestination(CICHTTP& s, bool* embed) {
    *embed = false;
    const CURLArgList* args = s.pURLArgs.get();
    if (!args || s.siteReadOnly || !s.isUserLogin) return std::string();
    if (const char* save = args->GetValue("SaveDest")) return save;
    const char* embedded = args->GetValue("EmbedDest");
    *embed = embedded && *embedded;
    return embedded ? embedded : "";
}

// The name a body is sent (and stored) under: the destination's last segment, else the URL's.
std::string ResultFileName(const std::string& destination, const char* lastSegment) {
    std::string name = destination.substr(destination.rfind('/') == std::string::npos ? 0 : destination.rfind('/') + 1);
    if (name.empty()) name = lastSegment ? lastSegment : "";
    name.resize(std::min(name.size(), kResultNameMax));
    return name;
}

// A picture's body as the request asks for it: in the kind its file name names (else its own),
// with the URL's image arguments applied. The converted picture, which the caller disposes, with
// its type into *type; 0 when the body goes as it came (nothing asked, or no conversion made).
ZPHandle ConvertedPicture(CICHTTP& s, ZPHandle body, const std::string& name, std::string* type) {
    if (strncasecmp(type->c_str(), "image/", 6) != 0 || ZPGetHandleSize64(body) > kHTTPConvertFileMax) return 0;
    const int32_t from = ImageFormatOfType(type->c_str(), 0);
    int32_t to = ImageTypeFromFileName(name.c_str(), 0);
    if (!to) to = from;
    if (!from || (from == to && !HasImageConversionArgs(s.pURLArgs.get()))) return 0;
    ZPHandle source = body;
    ZPHandle converted = s.DoImageConvert(from, to, source, nullptr, 0);
    if (!converted || converted == body) return 0;
    char mime[kResultTypeMax + 1] = {};
    ImageKindContentType(to, mime, sizeof mime);
    *type = mime;
    return converted;
}

// Sends the body, converted as a picture where asked; a picture with a destination is stored
// first, as it is sent. The store's failure does not keep the body from the browser: 0, or the
// store's code when the link to the core server is lost.
ZPErr SendBody(CICHTTP& s, const HTTPClientResponseView& response, const char* lastSegment) {
    bool embed = false;
    const std::string destination = StoreDestination(s, &embed);
    const std::string name = ResultFileName(destination, lastSegment);
    std::string type = ResultMediaType(response.headers);
    ZPHandle converted = ConvertedPicture(s, response.body, name, &type);
    ZPHandle body = converted ? converted : response.body;
    const uint64_t size = ZPGetHandleSize64(body);
    uint8_t state = 0;
    const void* data = ZPLockHandle(body, &state);
    if (!data && size) {
        s.HTTPSendResponse(500, kMsgNoResources, nullptr, 1002, nullptr, true);
        if (converted) ZPDisposeHandle(converted);
        return 0;
    }
    ZPErr result = 0;
    if (!destination.empty() && strncasecmp(type.c_str(), "image/", 6) == 0) {
        bool created = false;
        const ZPErr r = HTTPSavePictureBack(s, destination.c_str(), embed, data, size, &created);
        if (r) HTTPLog(3, "HTTP client results: storing \"%s\" failed, reason %d", LogEscapeText(name).c_str(), int(r));
        if (IsConnFatalError(r)) result = r;
    }
    CHTTPHeaderBag extra;
    for (const auto& line : HTTPAttachmentHeaders(type.c_str(), name).lines)
        extra.Set(line.first.c_str(), line.second.c_str());
    try {
        s.statusCode = 200;
        if (s.HTTPSendHeaders(HTTPHead(200).Type(type.c_str()).Length(int64_t(size)).Expires(-1).Extra(&extra)) == 0) {
            if (size && !s.isHeadRequest) s.SndBinaryData(data, int64_t(size));
            s.SndData(nullptr, 0);
        }
    } catch (...) {
        HTTPLog(1, "Exception sending HTTP Client data");
    }
    if (data) ZPUnlockHandle(body, state);
    if (converted) ZPDisposeHandle(converted);
    s.responseState = 2;
    return result;
}

}  // namespace

ZPErr SendHTTPClientResult(CICHTTP& s) {
    s.curOp = opDone;
    CURLParser* u = s.pURLParser.get();
    const int32_t first = u && u->LoginPath() ? 1 : 0;
    const int32_t segments = u ? u->SegmentCount() - first : 0;
    uint32_t id = 0;
    int32_t n = 0, m = 0;
    if (segments < 2 || !ParseSelector(u->Segment(first + 1), &id, &n, &m)) {
        s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1005, nullptr, true);
        return 0;
    }
    CHTTPClient* client = HTTPClientLock(&s, id);
    if (!client) {
        HTTPLog(3, "HTTP client results: no client %08lX", static_cast<unsigned long>(id));
        s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1005, nullptr, true);
        return 0;
    }
    const int32_t requestID = HTTPClientRequestID(client, n);
    HTTPClientRequestView request;
    if (requestID < 0 || !HTTPClientReadRequest(client, requestID, &request)) {
        HTTPClientRelease(&s, &client, false);
        s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1020, nullptr, true);
        return 0;
    }
    if (segments == 2) {
        const ZPErr r = SendPage(s, client, id, requestID, request.method);
        HTTPClientRelease(&s, &client, true);
        return r;
    }
    HTTPClientResponseView response;
    if (!HTTPClientReadResponse(client, requestID, m, &response)) {
        HTTPClientRelease(&s, &client, false);
        s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1020, nullptr, true);
        return 0;
    }
    if (!response.body) {
        HTTPClientRelease(&s, &client, false);
        s.HTTPSendResponse(404, kMsgNotFound, nullptr, 1081, nullptr, true);
        return 0;
    }
    const ZPErr r = SendBody(s, response, u->LastSegment());
    HTTPClientRelease(&s, &client, true);
    return r;
}
