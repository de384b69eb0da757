// Feeds arbitrary text, delimiters, quotes, modes and buffer sizes to the tokenizer and the
// unquoted scanners: nothing may be read past the text or written past the buffer.
#include "zp/zp_string.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int32_t mode = data[0] % 3;
    size_t bufSize = data[1] % 40;
    bool skipRuns = data[2] & 1, keepEmpty = data[2] & 2, useRange = data[2] & 4;
    size_t split = data[3] % 8;
    data += 4;
    size -= 4;
    if (split > size) split = size;
    std::vector<char> delims(data, data + split);
    delims.push_back(0);
    // The text is an exact-size copy, so reading past its end is caught.
    std::vector<char> text(data + split, data + size);
    text.push_back(0);
    size_t len = strlen(text.data());

    ZPTokenizer t;
    ZPTokenizerInit(&t, delims[0] ? delims.data() : nullptr, mode);
    if (data[0] & 0x80) ZPTokenizerSetQuotes(&t, "\"'");
    t.skipRuns = skipRuns;
    t.keepEmpty = keepEmpty;
    if (useRange)
        ZPTokenizerSetRange(&t, text.data(), len / 2);
    else
        ZPTokenizerSetText(&t, text.data());
    std::vector<char> out(bufSize ? bufSize : 1);
    for (int i = 0; i < 1000; i++) {
        const char* before = t.position;
        char* r = ZPTokenizerNext(&t, bufSize ? out.data() : nullptr, bufSize);
        if (bufSize && strlen(out.data()) >= bufSize) __builtin_trap();
        if (!r && t.position == before) break;
    }
    const char* next = nullptr;
    ZPTokenizerNextFrom(&t, text.data(), out.data(), out.size(), nullptr, &next);
    ZPStrChrUnquoted(text.data(), ',');
    ZPStrRChrUnquoted(text.data(), '"');
    return 0;
}
