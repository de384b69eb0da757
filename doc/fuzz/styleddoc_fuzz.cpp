// Arbitrary bytes as a stored styled-text block, as plain text and as a URL list: measuring and
// loading must not read past the data, and every kind a document offers is written; a loaded
// block writes back to the same bytes while unedited, and written anew (in its own code page and
// converted to UTF-8) it measures whole, loads again and writes the same block.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "charset/charset.h"
#include "doc/styleddoc.h"

namespace {

void WrittenAnew(const tStyledDoc& doc, uint16_t cp) {
    std::vector<uint8_t> w;
    if (!WriteDocEditDataWithText(&doc, &w, cp)) return;
    if (MeasureDocEditData(w.data(), w.size(), nullptr) != int64_t(w.size())) abort();
    tStyledDoc again;
    again.SetTextCharset(cp);
    if (again.SetData(w.data(), w.size(), 13, cp) != 0) abort();
    std::vector<uint8_t> w2;
    if (!WriteDocEditDataWithText(&again, &w2, cp)) abort();
    // Converting again may add records for texts whose length changes; the layout stays whole.
    if (MeasureDocEditData(w2.data(), w2.size(), nullptr) != int64_t(w2.size())) abort();
    if (cp == 20000 && w2 != w) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (InitCharsets(), true);
    (void)ready;
    int64_t total = 0;
    const int64_t measured = MeasureDocEditData(data, size, &total);
    if (measured > int64_t(size)) abort();
    // The same bytes as plain text and as a URL list, then a link name applied to what they made:
    // every kind the document then offers is written within its buffers.
    for (const int32_t kind : {39, 15}) {
        tStyledDoc other;
        other.SetTextCharset(65001);
        (void)other.SetData(data, size, kind, kind == 39 ? 1252 : 65001);
        (void)other.SetData(data, size, 19, 65001);
        const std::vector<int32_t> kinds = other.DataKinds();
        for (const int32_t k : kinds) {
            std::vector<uint8_t> w;
            (void)other.GetData(&w, k, 65001);
        }
    }
    tStyledDoc doc;
    if (doc.SetData(data, size, 13, 20000) != 0) return 0;
    std::vector<uint8_t> out;
    if (!doc.GetData(&out, 13, 20000)) abort();
    if (out.size() != size || (size && std::vector<uint8_t>(data, data + size) != out)) abort();
    WrittenAnew(doc, 20000);
    tStyledDoc utf8;
    utf8.SetTextCharset(65001);
    if (utf8.SetData(data, size, 13, 1252) != 0) return 0;
    WrittenAnew(utf8, 65001);
    return 0;
}
