// Legacy style block.
#include "doc/styledata.h"

int32_t ReadStyleData(const uint8_t* data, uint64_t len, tStyleData* out) {
    *out = tStyleData();
    if (!data || len < 10) return 4911;
    out->field2 = uint16_t(data[2] << 8 | data[3]);
    const uint32_t nFonts = data[4];
    const uint32_t nRuns = uint32_t(data[6] << 8 | data[7]);
    const uint32_t nStyles = uint32_t(data[8] << 8 | data[9]);
    uint64_t p = 10;
    for (uint32_t i = 0; i < nFonts; ++i) {
        if (p >= len || data[p] > len - p - 1) return *out = tStyleData(), 4911;
        out->fontNames.emplace_back(reinterpret_cast<const char*>(data + p + 1), data[p]);
        p += 1 + uint64_t(data[p]);
    }
    if (uint64_t(nRuns) * 3 > len - p) return *out = tStyleData(), 4911;
    uint64_t base = 0;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < nRuns; ++i, p += 3) {
        uint32_t off = uint32_t(data[p] << 8 | data[p + 1]);
        // Start offsets are 16-bit: a smaller offset than the previous one has wrapped.
        if (i > 0 && off < prev) base += 65536;
        prev = off;
        out->runs.push_back({base + off, data[p + 2]});
    }
    for (uint32_t i = 0; i < nStyles; ++i) {
        if (len - p < 3) return *out = tStyleData(), 4911;
        tStyleDataStyle s{data[p], data[p + 1], data[p + 2], 0, 0, 0};
        p += 3;
        if (s.face & 0x80) {
            if (len - p < 3) return *out = tStyleData(), 4911;
            s.red = data[p];
            s.green = data[p + 1];
            s.blue = data[p + 2];
            p += 3;
        }
        out->styles.push_back(s);
    }
    return 0;
}
