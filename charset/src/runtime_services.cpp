// Hands the runtime the character-set services it uses (resource texts, property streams, the
// end of the run). Every program that links this library registers them before main runs: the
// library's link options pull this file in.
#include "charset/charset.h"
#include "zp/zp_codepage.h"

namespace {

bool Convert(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP) {
    uint16_t scp = fromCP, dcp = toCP;
    uint64_t room = *dstLen;
    CharsetConvert(src, len, &scp, dst, &room, &dcp, kLineEndNone, 3, NormalizationForm(0));
    *dstLen = uint32_t(room);
    return room > 0 || len == 0;
}

const ZPCharsetServices kServices = {Convert, InitCharsets, ReleaseCharsetTranslators, GetResourceCharset};

struct Registration {
    Registration() { ZPSetCharsetServices(&kServices); }
};
Registration gRegistration;

}  // namespace

extern "C" {
__attribute__((used, visibility("default"))) extern const int charset_runtime_services_anchor = 1;
}
