// Calls of the file and resource layer into the character-set layer.
#include "file/zp_bridge.h"

#include "charset/charset.h"

namespace zpbridge {

bool ConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP) {
    uint16_t scp = fromCP, dcp = toCP;
    uint64_t room = *dstLen;
    CharsetConvert(src, len, &scp, dst, &room, &dcp, kLineEndNone, 3, NormalizationForm(0));
    *dstLen = uint32_t(room);
    return room > 0 || len == 0;
}

void UserLocaleName(char* out, uint32_t max) {
    GetUserLocaleName(out, max);
}

void InitCharsets() {
    ::InitCharsets();
}

uint16_t ResourceCharset() {
    return GetResourceCharset();
}

}  // namespace zpbridge
