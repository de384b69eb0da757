// Arbitrary header text into the MIME header reader, the encoded-word decoder and the date
// reader: nothing may be read or written past the text or its buffers.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mime/content_headers.h"
#include "mime/inet_date.h"

// Input: one byte of mode (bit 0: also encode the text back), then the text; "\n" separates the
// header lines of one part.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    tContentHeaders h;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        (void)h.AddHeaderLine(line.c_str());
        start = nl + 1;
    }
    (void)h.AddHeaderLine(nullptr);
    (void)h.GetFileName();
    (void)h.GetNameCharset();
    (void)h.GetSubtype();

    // The decoder works in place within an exactly sized buffer.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    uint16_t cp = 0;
    RFC2047Decode(buf.data(), buf.size(), &cp);

    ZPSeconds t = 0;
    (void)ParseInetDate(text.c_str(), kZPTZUTC, &t);

    if (mode & 1) {
        std::string c(text.c_str());
        delete[] RFC2047EncodeHeader(c.c_str(), 65001);
        delete[] RFC2047EncodeWord(c.c_str(), 1252);
    }
    uint8_t out[64];
    size_t used = 0;
    Base64Decode(text.data(), text.size(), out, sizeof out, &used);
    return 0;
}
