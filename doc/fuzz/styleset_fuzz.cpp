// Arbitrary DocEditData loaded into a document, every run copied into a second document through a
// style set, the copy written and loaded again: nothing may be read past a record or the text.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "doc/styleddoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tStyledDoc src;
    if (src.SetData(data, size, 13, 20000) != 0) return 0;
    tStyledDoc dst;
    tStyleSet set;
    const int32_t runs = src.RunCount() < 4096 ? src.RunCount() : 4096;
    for (int32_t n = 0; n < runs; ++n) {
        if (n % 3) set.Clear();  // also reuse a set across runs
        if (!src.GetRunFormat(n, &set, nullptr, 20000)) continue;
        (void)dst.AppendRun(set);
    }
    std::vector<uint8_t> out;
    if (!dst.GetData(&out, 13, 20000)) abort();
    tStyledDoc again;
    if (again.SetData(out.data(), out.size(), 13, 20000) != 0) abort();
    return 0;
}
