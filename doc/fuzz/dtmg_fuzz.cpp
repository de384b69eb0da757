// Arbitrary StyleData or DocEditData blocks and text replayed through the styled-text reader into
// the plain-text writer: nothing may be read past the blocks or the text, and the run must end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "doc/docbuf.h"
#include "doc/dtmg.h"
#include "doc/dttextplain.h"

namespace {

class NullDocBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t) override { return 0; }
};

}  // namespace

// Input: one byte of mode (bit 0 legacy block, bit 1 UTF-8 text, bit 2 page selection, bit 3 the
// same block and text also as the signature, bits 4-7 piece size; bit 7 also writes Shift_JIS, so
// that the multi-byte line breaker runs), two bytes of block length, then the block and the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const size_t blockLen = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
    const uint8_t* block = data + 3;
    const char* text = reinterpret_cast<const char*>(block + blockLen);
    const size_t textLen = size - 3 - blockLen;
    const size_t piece = size_t(1) + (mode >> 4) * 7;

    NullDocBuf sink;
    CDTTextPlain writer;
    if (writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) abort();
    CDTMG reader;
    if (reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr) != 0) abort();
    const uint16_t cp = (mode & 2) ? 65001 : 1252;
    reader.SetSrcCharSet(cp);
    writer.SetSrcCharSet(cp);
    writer.SetDstCharSet((mode & 0x80) ? 932 : cp);
    if (mode & 4) reader.SelectPage(mode >> 4 & 3);
    if ((mode & 8) && blockLen && textLen) (void)reader.SetSignature(text, textLen, block, blockLen, 1252);
    for (size_t i = 0; i < blockLen; i += piece) {
        const size_t n = std::min(piece, blockLen - i);
        if (mode & 1) (void)reader.StyleData(block + i, n);
        else (void)reader.DocEditData(block + i, n);
    }
    if (mode & 1) (void)reader.StyleData(nullptr, 0);
    else (void)reader.DocEditData(nullptr, 0);
    for (size_t i = 0; i < textLen; i += piece) (void)reader.BodyData(text + i, std::min(piece, textLen - i));
    (void)reader.BodyData(nullptr, 0);
    return 0;
}
