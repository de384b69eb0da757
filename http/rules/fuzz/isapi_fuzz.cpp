// Arbitrary input for the parsers of server extensions and handlers. The first byte picks:
//   even: an AddHandler document (twice, as a reload reads it), then its URL handlers matched
//         and rewritten for a few paths into small buffers;
//   odd:  the text of HSE_REQ_SEND_RESPONSE_HEADER: the status text up to the first NUL, the
//         header text after it, read into a bag and written as a response head.
// What is checked: nothing reads or writes out of bounds (AddressSanitizer), a rewrite never
// passes its buffer, the body of a header text starts inside it, and the head written holds no
// line that is not "name: value" (no header smuggled in by a CR or LF of the extension's text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/cgi/cgi_env.h"
#include "http/http_session.h"
#include "http/cgi/isapi_host.h"
#include "http/rules/rule_docs.h"

namespace {

void Documents(const char* text, size_t length) {
    CAddHandler handlers;
    tRuleDocReader reader;
    for (int pass = 0; pass < 2; pass++) {
        handlers.MarkHandlersStale();
        reader.ParseText(text, length, &handlers);
        handlers.DropStaleHandlers();
    }
    CHTTPHeaderBag headers;
    headers.Set("content-type", "text/plain");
    for (const char* path : {"/old/a/b", "/", "/help", "/x/y/z/1/2/3/4/5/6/7/8/9"}) {
        tURLHandlerGroups groups;
        const tURLHandler* h = FindURLHandler(&handlers, "demo", "en", path, headers, &groups);
        if (!h) continue;
        char out[17];
        memset(out, 'X', sizeof out);
        if (RewriteURL(h, path, groups, out, 16) && (strlen(out) > 15 || out[16] != 'X')) abort();
    }
}

void HeaderText(const char* text, size_t length) {
    size_t statusLength = strnlen(text, length);
    std::string status(text, statusLength);
    const char* header = statusLength < length ? text + statusLength + 1 : text + length;
    size_t headerLength = statusLength < length ? length - statusLength - 1 : 0;
    int32_t code = 0;
    std::string reason;
    ISAPIParseStatus(status.c_str(), &code, &reason);
    if (code < 100 || code > 599 || reason.find_first_of("\r\n") != std::string::npos) abort();
    CHTTPHeaderBag bag;
    int64_t contentLength = -2;
    size_t body = ISAPIParseHeader(header, headerLength, &bag, &contentLength);
    if (body > headerLength || contentLength < -1) abort();

    static CICHTTP* s = [] {
        auto* session = new CICHTTP;
        session->stream.reset(new CHTTPMemStream(""));
        return session;
    }();
    s->Reset();
    s->stream.reset(new CHTTPMemStream(""));
    s->serverVersion = s->clientVersion = 257;
    s->keepAlive = 1;
    snprintf(s->methodName, sizeof s->methodName, "GET");
    snprintf(s->curHTTPPath, sizeof s->curHTTPPath, "/cgi-bin/x.so");
    const char* type = bag.Find("content-type") ? bag.GetValue("content-type") : nullptr;
    s->HTTPSendHeaders(HTTPHead(code).Reason(reason.empty() ? nullptr : reason.c_str())
            .Type(type && *type ? type : "text/html").Length(contentLength).Extra(&bag));
    s->SndData(nullptr, 0, 1);
    const std::string& out = static_cast<CHTTPMemStream*>(s->stream.get())->Output();
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) abort();
    // Every line after the status line is "name: value" with a token name.
    size_t pos = out.find("\r\n") + 2;
    while (pos < end) {
        size_t eol = out.find("\r\n", pos);
        std::string line = out.substr(pos, eol - pos);
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) abort();
        for (size_t i = 0; i < colon; i++)
            if (!HTTPIsTokenChar(uint8_t(line[i]))) abort();
        for (char c : line)
            if (c == '\r' || c == '\n' || c == 0) abort();
        pos = eol + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ISAPISetLoading(false);
    const char* text = reinterpret_cast<const char*>(data + 1);
    if (data[0] & 1)
        HeaderText(text, size - 1);
    else
        Documents(text, size - 1);
    return 0;
}
