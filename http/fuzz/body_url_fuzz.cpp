// Arbitrary bytes as a request body after its head, or as a request target and query. The first
// byte chooses: even, a body read by length or in chunks (the second byte picks the framing, the
// drip step and whether the body is kept) with a small limit; odd, the URL parser, the argument
// list and a percent-coding round trip. What is checked: a kept body is the handle's content with
// one NUL after it and never over the limit; a refusal comes with an answer; paths rebuilt from
// segments stay within their buffer; encoding and decoding well-formed UTF-8 gives it back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/request_body.h"
#include "http/url_parser.h"
#include "mime/immimein.h"

namespace {

uint16_t UTF8Server() { return 65001; }

bool WellFormed(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = uint8_t(s[i]);
        size_t need = b < 0x80 ? 0 : (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : 9;
        if (need == 9 || i + need >= s.size() + (need ? 0 : 1)) return false;
        unsigned cp = need == 0 ? b : b & (0x3F >> need);
        for (size_t k = 1; k <= need; k++) {
            auto c = uint8_t(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += need + 1;
    }
    return true;
}

void Body(const uint8_t* data, size_t size) {
    if (size < 2) return;
    uint8_t how = data[1];
    std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    HTTPBodyFrame frame;
    frame.kind = (how & 1) ? HTTPBodyKind::chunked : HTTPBodyKind::length;
    frame.length = (how >> 1) & 1 ? input.size() / 2 : uint64_t(how) * 37;
    CHTTPMemStream stream(input);
    if (how & 0x30) stream.Drip((how >> 4) & 3);
    HTTPBodyContext context;
    context.limit = 4096;
    context.maxTrailerBytes = 512;
    bool keep = !(how & 0x80);
    ZPHandle handle = 0;
    HTTPBodyOutcome outcome;
    ZPErr r = HTTPReadBody(stream, frame, context, keep ? &handle : nullptr, &outcome);
    if (r == 0) {
        if (outcome.bytes > context.limit || outcome.answer) __builtin_trap();
        if (keep) {
            if (!handle || ZPGetHandleSize64(handle) != outcome.bytes + 1) __builtin_trap();
            auto* p = static_cast<const char*>(ZPLockHandle(handle));
            if (p[outcome.bytes] != 0) __builtin_trap();
            ZPUnlockHandle(handle);
            ZPDisposeHandle(handle);
        }
        if (stream.Consumed() > input.size()) __builtin_trap();
    } else {
        if (handle) __builtin_trap();
        if (r == kHTTPErrBadBody && outcome.answer != 400 && outcome.answer != 413) __builtin_trap();
    }
}

void URL(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string url = text.substr(0, text.find('\0'));
    CURLParser parser;
    int32_t count = parser.IURLParser(url.c_str());
    if (count >= 0) {
        if (strlen(parser.Range(0, count)) > CURLParser::kTextMax) __builtin_trap();
        if (strlen(parser.PathAndQuery()) > CURLParser::kTextMax) __builtin_trap();
        if (strlen(parser.Range(count / 2, count / 2)) > CURLParser::kTextMax) __builtin_trap();
        for (int32_t i = 0; i < count; i++)
            if (strstr(parser.Segment(i), "<script")) __builtin_trap();
    }
    CURLArgList args;
    int32_t n = args.Parse(url.c_str(), 65001);
    if (n < 0 || n != args.Count()) __builtin_trap();
    // Encoding then decoding gives well-formed UTF-8 back whole.
    if (WellFormed(url) && url.size() < 300) {
        char encoded[1024], decoded[1024];
        PercentEncode(url.c_str(), encoded, sizeof encoded, nullptr, 65001);
        size_t len = PercentDecode(encoded, decoded, sizeof decoded, 65001);
        if (std::string(decoded, len) != url) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        tMIMEInConfig c = MIMEInConfig();
        c.serverCharset = UTF8Server;
        SetMIMEInConfig(c);
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    if (data[0] & 1) URL(data, size);
    else Body(data, size);
    return 0;
}
