// A response written with random settings and body writes, into a stream that records it; the
// recording is then read back as a client would and must be what the head announced: one status
// line, header lines without stray line breaks, and a body framed by its Content-Length or by
// strict chunks, whose gzip member inflates to the bytes written with a matching trailer.
//
// Input: 8 bytes of settings, then body writes of two bytes each (kind, size).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"

namespace {

// Names the broken check before stopping.
[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "response_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Fail() FailAt(__LINE__)

std::string Header(const std::string& head, const char* name) {
    std::string key = std::string("\r\n") + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

// Strict chunk framing; false when it is broken.
bool Unchunk(const std::string& in, std::string* out) {
    size_t at = 0;
    for (;;) {
        size_t eol = in.find("\r\n", at);
        if (eol == std::string::npos || eol == at || eol - at > 8) return false;
        std::string line = in.substr(at, eol - at);
        if (line.find_first_not_of("0123456789abcdef") != std::string::npos || (line.size() > 1 && line[0] == '0'))
            return false;
        size_t size = std::stoul(line, nullptr, 16);
        at = eol + 2;
        if (size == 0) return in.compare(at, std::string::npos, "\r\n") == 0;
        if (at + size + 2 > in.size() || in.compare(at + size, 2, "\r\n") != 0) return false;
        out->append(in, at, size);
        at += size + 2;
    }
}

bool Gunzip(const std::string& member, std::string* out) {
    static const char kHead[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 11};
    if (member.size() < 18 || memcmp(member.data(), kHead, 10) != 0) return false;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + 10));
    z.avail_in = uInt(member.size() - 10);
    char buf[16384];
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out->append(buf, sizeof buf - z.avail_out);
        if (r == Z_BUF_ERROR) break;
    }
    size_t rest = z.avail_in;
    inflateEnd(&z);
    if (r != Z_STREAM_END || rest != 8) return false;
    const auto* t = reinterpret_cast<const uint8_t*>(member.data() + member.size() - 8);
    uint32_t crc = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
    uint32_t len = uint32_t(t[4]) | uint32_t(t[5]) << 8 | uint32_t(t[6]) << 16 | uint32_t(t[7]) << 24;
    return crc == uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out->data()), uInt(out->size()))) &&
           len == uint32_t(out->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    static const int32_t kStatuses[] = {0, 200, 201, 204, 206, 301, 302, 304, 400, 401, 404, 416, 500, 507};
    const uint8_t* s = data;
    int32_t status = kStatuses[s[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    bool knownLength = s[1] & 1, gzipAsked = s[1] & 2, http10Client = s[1] & 4, force10 = s[1] & 8;
    bool head = s[1] & 16, keep = s[1] & 32, loggedIn = s[1] & 64, binary = s[1] & 128;
    bool range = s[2] & 1, typeText = s[2] & 2, suffix = s[2] & 4;
    int32_t expiry = int32_t(s[3] % 4) - 2;
    int64_t rangeA = s[4] * 37, rangeB = s[5] * 53;
    int32_t keepLeft = s[6] % 4;
    int32_t curOp = s[7] % 100;

    // The body: writes of random sizes, the bytes drawn from the rest of the input.
    std::string body;
    std::vector<std::pair<int, size_t>> writes;
    for (size_t i = 8; i + 1 < size && writes.size() < 64; i += 2) {
        size_t n = size_t(data[i + 1]) * 97 % 20011;
        if (data[i] & 1) n = data[i + 1];
        writes.emplace_back(data[i] >> 1 & 3, n);
    }
    uint32_t x = size;
    for (auto& w : writes)
        for (size_t k = 0; k < w.second; k++) body += char('a' + ((x = x * 1103515245 + 12345) >> 27));

    auto* mem = new CHTTPMemStream("");
    CICHTTP session;
    session.stream.reset(mem);
    session.clientVersion = http10Client ? 256 : 257;
    session.serverVersion = 257;
    session.forceHTTP10 = force10;
    session.keepAlive = keep;
    session.keepAliveLeft = keepLeft;
    session.isHeadRequest = head;
    session.isUserLogin = loggedIn;
    session.curOp = curOp;
    session.statusCode = status;
    snprintf(session.methodName, sizeof session.methodName, head ? "HEAD" : "GET");
    if (gzipAsked) session.reqHeaders.Set("accept-encoding", "gzip");
    if (range) {
        session.rangeActive = 1;
        session.rangeFirst = suffix ? -1 : std::min(rangeA, rangeB);
        session.rangeLast = suffix ? rangeB + 1 : std::max(rangeA, rangeB);
        binary = true;  // only binary data is cut to a range
    }
    int64_t length = knownLength || range ? int64_t(body.size()) : -1;
    ZPErr r = session.HTTPSendHeaders(HTTPHead(status).Type(typeText ? "text/plain" : "application/octet-stream")
            .Length(length).Expires(expiry));
    if (r) Fail();
    // The head may drop the range (an HTTP/1.0 answer goes whole).
    range = session.rangeActive != 0;
    int64_t expectFirst = session.rangeFirst, expectLast = session.rangeLast;
    bool sendBody = !head && status != 301 && status != 302 && status != 204 && status != 304;
    size_t at = 0;
    for (auto& w : writes) {
        if (!sendBody) break;
        const char* p = body.data() + at;
        at += w.second;
        if (binary) r = session.SndBinaryData(p, int64_t(w.second));
        else if (w.first == 3 && w.second) r = session.SndData(p, int64_t(w.second), 1);
        else if (w.second) r = session.SndData(p, int64_t(w.second));
        if (r) Fail();
        if (w.first == 2 && session.SndData(nullptr, 0)) Fail();
    }
    if (session.SndData(nullptr, -1)) Fail();

    // Read back.
    const std::string& out = mem->Output();
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos || out.compare(0, 7, "HTTP/1.") != 0) Fail();
    std::string headText = out.substr(0, end + 2), rest = out.substr(end + 4);
    for (size_t p = 0; p < headText.size(); p++) {
        if (headText[p] == '\r' && headText[p + 1] != '\n') Fail();
        if (headText[p] == '\n' && (p == 0 || headText[p - 1] != '\r')) Fail();
    }
    if (headText.find("\r\nHTTP/1.") != std::string::npos) Fail();
    std::string te = Header(headText, "Transfer-Encoding"), ce = Header(headText, "Content-Encoding");
    std::string cl = Header(headText, "Content-Length");
    if (!te.empty() && !cl.empty()) Fail();
    if (!ce.empty() && te.empty()) Fail();
    if (!ce.empty() && range) Fail();
    // A body without a length or chunks ends with the connection: nothing may be promised after it.
    if (te.empty() && cl.empty() && (session.keepAlive && session.keepAliveLeft > 0)) Fail();
    if (te.empty() && cl.empty() && headText.find("\r\nKeep-Alive: ") != std::string::npos) Fail();
    std::string sent = body.substr(0, sendBody ? body.size() : 0);
    if (range && sendBody) {
        if (expectFirst < 0 || expectLast < expectFirst || expectLast >= int64_t(body.size())) Fail();
        sent = body.substr(size_t(expectFirst), size_t(expectLast - expectFirst + 1));
    }
    if (head || !sendBody) {
        if (!rest.empty()) Fail();
        return 0;
    }
    std::string got;
    if (!te.empty()) {
        if (!Unchunk(rest, &got)) Fail();
    } else {
        got = rest;
        if (!cl.empty() && std::to_string(got.size()) != cl) Fail();
    }
    if (!ce.empty()) {
        std::string plain;
        if (!Gunzip(got, &plain)) Fail();
        got = plain;
    }
    if (got != sent) Fail();
    return 0;
}
