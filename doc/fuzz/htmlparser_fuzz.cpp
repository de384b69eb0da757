// Arbitrary bytes in arbitrary code pages read by the HTML reader into the styled-text writer, in
// pieces of arbitrary sizes: no read or write out of bounds, no leak, every input ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "doc/docbuf.h"
#include "doc/dtmg.h"
#include "doc/htmlparser.h"

namespace {

class NullDocBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t) override { return 0; }
    DocStatus DocEditData(const void*, uint64_t) override { return 0; }
};

const uint16_t kPages[8] = {65001, 1252, 1200, 1201, 12000, 12001, 50220, 932};

}  // namespace

// Input: one byte of source page (bits 0-2) and target page (bits 3-5), one byte of piece size,
// then the HTML.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t src = kPages[data[0] & 7];
    const uint16_t dst = (data[0] & 0x38) ? kPages[(data[0] >> 3) & 7] : 65001;
    const size_t piece = size_t(1) + data[1] * 7;
    const char* html = reinterpret_cast<const char*>(data + 2);
    const size_t len = size - 2;

    NullDocBuf sink;
    CDTMG writer;
    writer.SetSrcCharSet(src);
    writer.SetDstCharSet(dst == 1200 || dst == 1201 || dst >= 12000 ? 65001 : dst);
    if (writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) abort();
    {
        HTMLParser parser(&writer);
        if (!parser.Init()) abort();
        parser.codePage = src;
        parser.SetupDefaultFont();
        for (size_t i = 0; i < len; i += piece)
            if (parser.Parse(html + i, std::min(piece, len - i)) != 0) break;
        (void)parser.Parse(nullptr, 0);
        if (parser.styleStack.TopIndex() >= HTMLParser::kStyleStackSize) abort();
        if (parser.inputStack.TopIndex() != -1) abort();  // saved inputs are only kept during a link
    }
    (void)writer.Body(nullptr, 0);
    return 0;
}
