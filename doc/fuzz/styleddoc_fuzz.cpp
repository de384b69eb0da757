// Arbitrary bytes as a stored styled-text block: loading must refuse or accept without reading
// past the block, and an accepted block must write back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "doc/styleddoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tStyledDoc doc;
    if (doc.SetData(data, size, 13, 20000) != 0) return 0;
    std::vector<uint8_t> out;
    if (!doc.GetData(&out, 13, 20000)) abort();
    if (out.size() != size || (size && std::vector<uint8_t>(data, data + size) != out)) abort();
    return 0;
}
