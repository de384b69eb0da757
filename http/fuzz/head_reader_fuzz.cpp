// Arbitrary bytes as what a client sends on one connection: the session reads request heads from
// them, answers, keeps alive and ends as it would on a socket. The server settings take the first
// byte's choice of head bound, so that both a small and the default bound are exercised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HTTPServerSettings s;
    if (size > 0 && (data[0] & 1)) s.maxHeadBytes = 2048;
    HTTPSetServerSettings(s);
    auto* stream = new CHTTPMemStream(std::string(reinterpret_cast<const char*>(data), size));
    CICHTTP session;
    session.RunOn(stream);
    // Every answer the session gives starts with a status line.
    const std::string& out = stream->Output();
    if (!out.empty() && out.compare(0, 7, "HTTP/1.") != 0) __builtin_trap();
    return 0;
}
