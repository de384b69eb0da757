// Arbitrary bytes read as text/enriched, text/richtext or HTML into the styled-text writer: no
// read or write out of bounds, no leak, every input ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "doc/docbuf.h"
#include "doc/dt_enriched.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc/textparser.h"

namespace {

class NullDocBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t) override { return 0; }
};

}  // namespace

// Input: one byte of mode (bits 0-1 reader: enriched lines, richtext, HTML, enriched pieces;
// bits 2-3 source page: UTF-8, windows-1252, UTF-16LE, ISO-2022-JP; bits 4-7 piece size), then
// the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;
    static const uint16_t kPages[] = {65001, 1252, 1200, 20002};
    const uint16_t cp = kPages[(mode >> 2) & 3];
    const size_t piece = size_t(1) + size_t(mode >> 4) * 37;

    NullDocBuf sink;
    CDTMG writer;
    writer.SetSrcCharSet(cp);
    writer.SetDstCharSet(cp == 20002 ? 932 : 65001);
    if (writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) return 0;

    switch (mode & 3) {
        case 0: {
            CDTTextEnriched reader;
            if (reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr) != 0) break;
            size_t start = 0;
            for (size_t i = 0; i <= len; ++i)
                if (i == len || text[i] == '\n') {
                    (void)reader.BodyData(i > start ? text + start : "", i - start);
                    start = i + 1;
                }
            (void)reader.BodyData(nullptr, 0);
            break;
        }
        case 1: {
            CRichtextParser p(&writer);
            for (size_t off = 0; off < len; off += piece) (void)p.Parse(text + off, std::min(piece, len - off));
            (void)p.Parse(nullptr, 0);
            break;
        }
        case 2: {
            CDTTextHTML reader;
            if (reader.IInboundTranslator(&writer, nullptr, nullptr, nullptr) != 0) break;
            reader.SetSrcCharSet(cp);
            for (size_t off = 0; off < len; off += piece) (void)reader.BodyData(text + off, std::min(piece, len - off));
            (void)reader.BodyData(nullptr, 0);
            (void)reader.GetParseErrors();
            break;
        }
        case 3: {
            CEnrichedParser p(&writer);
            for (size_t off = 0; off < len; off += piece) (void)p.Parse(text + off, std::min(piece, len - off));
            (void)p.Parse(nullptr, 0);
            break;
        }
    }
    (void)writer.Body(nullptr, 0);
    return 0;
}
