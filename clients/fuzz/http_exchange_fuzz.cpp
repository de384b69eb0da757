// Arbitrary server bytes as the answers of the outbound HTTP client: a loopback peer writes the
// input (after its first two bytes) in pieces whose sizes those bytes choose, then ends its side;
// the client reads them as the answers to a GET, a HEAD and a POST run on the calling thread, with
// a small byte limit so that the limits are reached. The input is also split as a redirect
// target against a client that already has an origin.
// Checks: nothing is read or written out of bounds (AddressSanitizer); the run ends without
// waiting for its time limit (the peer has always ended its side); a request with result 0 has a
// status from a status line, a HEAD, 1xx, 204 or 304 answer has no body, and no kept body is
// larger than the byte limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/http_client.h"
#include "loopback_peer.h"

namespace {

constexpr uint64_t kLimit = 65536;

void CheckRequest(const HTTPClientRequest* q) {
    if (q->result == kHTTPClnTimeout) std::abort();  // the peer had ended: nothing to wait for
    const HTTPClientResponse& r = q->response;
    if (q->result == 0 && q->response.status < 200 && q->response.status != 0) std::abort();
    if (r.body && ZPGetHandleSize64(r.body) > kLimit) std::abort();
    if (r.body && (q->method == kHTTPHead || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoopbackPeer& peer = LoopbackPeer::Get();
    // The redirect target, split without any connection.
    {
        CHTTPClient c;
        if (c.AddGetRequest("http://origin.example:8080/dir/page") < 0) std::abort();
        HTTPClientRequest* q = c.FindRequest(0);
        bool changed = false;
        if (c.ParseRequestURL(reinterpret_cast<const char*>(data), size, q, &changed)) {
            const char* url = q->GetURL();
            if (url[0] != '/') std::abort();
            for (const char* p = url; *p; p++)
                if (uint8_t(*p) < 0x20 || *p == ' ' || uint8_t(*p) >= 0x7F) std::abort();
        }
    }
    size_t step = size >= 2 ? size_t(data[0]) * 256 + data[1] + 1 : 4096;
    const uint8_t* answer = size >= 2 ? data + 2 : data;
    size_t answerSize = size >= 2 ? size - 2 : size;
    peer.Start(answer, answerSize, step);
    CHTTPClient c;
    c.SetTimeout(20);
    c.SetMaxRedirects(0);
    c.SetMaxResponseBytes(kLimit);
    std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());
    c.AddGetRequest((base + "/").c_str());
    c.AddHeadRequest("/head");
    ZPHandle body = ZPNewHandle(3);
    c.AddPostRequest("/post", "text/plain", &body);
    if (body) ZPDisposeHandle(body);
    c.RunRequestsInline(false);
    for (int32_t i = 0; i < c.GetRequestCount(); i++) CheckRequest(c.FindRequest(c.GetRequestID(i)));
    peer.Stop();
    return 0;
}
