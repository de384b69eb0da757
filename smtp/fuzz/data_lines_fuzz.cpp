// Arbitrary DATA transfers through the session's line framing, fed at once and again in pieces
// of sizes taken from the input: both feedings must give the same lines, the same end and the
// same number of bytes taken; the end is only ever found behind CR LF "." CR LF; no line is longer
// than the limit. The address check takes arbitrary envelope addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "smtp/smtp_srv_data.h"

namespace {

struct Taken {
    std::vector<std::string> lines;
    static void Take(void* self, const char* text, size_t length) {
        static_cast<Taken*>(self)->lines.emplace_back(text, length);
    }
};

struct Outcome {
    Taken taken;
    size_t used = 0;
    bool ended = false, overflowed = false;
};

// Feeds data in pieces whose sizes come from sizes (cycled; an empty list feeds it whole), the
// line ends strict from the first empty line on, as the session does after the header section.
Outcome Feed(const uint8_t* data, size_t size, const std::vector<size_t>& sizes, size_t maxLine, bool strictBody) {
    Outcome o;
    CSMTPDataLines lines(&Taken::Take, &o.taken, maxLine);
    size_t at = 0, piece = 0;
    while (at < size && !lines.Ended()) {
        size_t n = sizes.empty() ? size - at : sizes[piece++ % sizes.size()];
        if (n > size - at) n = size - at;
        size_t used = lines.Feed(data + at, n);
        if (used > n) abort();
        at += used;
        if (strictBody && !lines.Strict())
            for (const std::string& l : o.taken.lines)
                if (l.empty()) lines.SetStrict(true);
        if (used < n && !lines.Ended()) abort();  // bytes are left over only behind the end
    }
    o.used = at;
    o.ended = lines.Ended();
    o.overflowed = lines.Overflowed();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t maxLine = 64 + data[0] * 4;
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; i++) sizes.push_back(1 + ((data[1] >> (2 * i)) & 3) * 7);
    data += 2;
    size -= 2;
    Outcome whole = Feed(data, size, {}, maxLine, false);
    Outcome pieces = Feed(data, size, sizes, maxLine, false);
    if (whole.used != pieces.used || whole.ended != pieces.ended || whole.taken.lines != pieces.taken.lines ||
        whole.overflowed != pieces.overflowed)
        abort();
    for (const std::string& l : whole.taken.lines)
        if (l.size() > maxLine) abort();
    if (whole.ended) {
        // The end mark is CR LF "." CR LF (or "." CR LF at the very start) and the bytes taken end
        // with it.
        const std::string taken(reinterpret_cast<const char*>(data), whole.used);
        bool atStart = taken == ".\r\n";
        bool behind = taken.size() >= 5 && taken.compare(taken.size() - 5, 5, "\r\n.\r\n") == 0;
        if (!atStart && !behind) abort();
    } else if (whole.used != size) {
        abort();
    }
    // The strict body mode must still end exactly where a CR LF "." CR LF stands.
    Outcome strict = Feed(data, size, sizes, maxLine, true);
    if (strict.ended && strict.used >= 3) {
        const std::string taken(reinterpret_cast<const char*>(data), strict.used);
        if (taken.compare(taken.size() - 3, 3, ".\r\n") != 0) abort();
    }
    // Envelope addresses of any bytes: an answer of 250 or 501, nothing else.
    std::string address(reinterpret_cast<const char*>(data), size < 600 ? size : 600);
    address = address.c_str();
    int32_t r = AddressSyntaxCheck(address.c_str(), (size & 1) != 0);
    if (r != 250 && r != 501) abort();
    return 0;
}
