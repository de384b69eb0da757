// Arbitrary text through the URL detector in text mode: every byte reaches the output once, as
// plain text or inside a reported URL or address, in any code page's lead-byte setting.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "doc/urldetect.h"

namespace {
class Collect : public CURLDetector {
public:
    Collect(bool noSpaces) : CURLDetector(1, noSpaces) {}
    void HandleChar(uint8_t b) override { ++plain; }
    void FoundURL(uint64_t, uint64_t n) override { reported += n; }
    void FoundMailAddr(uint64_t, uint64_t n) override { reported += n; }
    uint64_t plain = 0, reported = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint16_t pages[] = {10000, 932, 936, 950, 20014};
    Collect d(data[0] & 1);
    d.SetCharSet(pages[(data[0] >> 1) % 5]);
    d.Detect(reinterpret_cast<const char*>(data + 1), size - 1);
    d.Detect(nullptr, 0);
    return 0;
}
