// Arbitrary DocEditData blocks and text replayed through the styled-text reader into the HTML
// writer (and the WML writer): nothing may be read past the blocks or the text, every run ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "doc/docbuf.h"
#include "doc/dt_html.h"
#include "doc/dt_wml.h"
#include "doc/dtmg.h"

namespace {

class NullDocBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t) override { return 0; }
};

}  // namespace

// Input: one byte of mode (bits 0-1 frame, bit 2 UTF-8 or windows-1252, bit 3 quoted-printable,
// bit 4 editable, bit 5 WML instead of HTML, bits 6-7 piece size), two bytes of block length,
// then the block and the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const size_t blockLen = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
    const uint8_t* block = data + 3;
    const char* text = reinterpret_cast<const char*>(block + blockLen);
    const size_t textLen = size - 3 - blockLen;
    const size_t piece = size_t(1) + (mode >> 6) * 11;
    const uint16_t cp = (mode & 4) ? 65001 : 1252;

    NullDocBuf sink;
    CDTTextHTML html;
    CDTTextWML wml;
    CDocTranslator* writer = (mode & 32) ? static_cast<CDocTranslator*>(&wml) : static_cast<CDocTranslator*>(&html);
    writer->SetNested(mode & 3);
    if (mode & 8) writer->SetQPEncode(1);
    if (mode & 16) writer->SetEditable(1);
    writer->SetSrcCharSet(cp);
    writer->SetDstCharSet(cp);
    if (mode & 32) writer->SetMaxLength(size);
    if (writer->IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) abort();
    CDTMG reader;
    if (reader.IInboundTranslator(writer, nullptr, nullptr, nullptr) != 0) abort();
    reader.SetSrcCharSet(cp);
    for (size_t i = 0; i < blockLen; i += piece) (void)reader.DocEditData(block + i, std::min(piece, blockLen - i));
    (void)reader.DocEditData(nullptr, 0);
    for (size_t i = 0; i < textLen; i += piece) (void)reader.BodyData(text + i, std::min(piece, textLen - i));
    (void)reader.BodyData(nullptr, 0);
    if (!(mode & 32) && html.TableDepth() != 0) abort();  // the end closes every table
    return 0;
}
