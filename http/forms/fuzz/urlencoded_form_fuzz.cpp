// Arbitrary URL-encoded form bodies in arbitrary code pages, applied to an item of the scripted
// core server of the form tests: the first byte picks the form's and the object's code pages and
// the body type, the rest is the body (its Charset, BodyType and VKey fields among the input). The
// session has no core-server connection: its validation keys are the real session's, none held.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "tests/scripted_core.h"

namespace {

class FuzzSession : public CICHTTP {
  public:
    int16_t CoreCurrentObjID() override { return 7; }
    ZPErr CoreAddBodyText(const void*, uint64_t, uint64_t) override { return 0; }
    ZPErr CoreSetStyleData(const void*, uint64_t, uint64_t) override { return 0; }
    ZPErr CoreSetDocEditData(const void*, uint64_t, uint64_t) override { return 0; }
    ZPErr IdleConnLimitIO(int32_t) override { return 0; }
};

constexpr uint16_t kPages[] = {65001, 1252, 932, 20000, 28591, 50220, 10000, 1200, 936, 949, 65000, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzSession s;
    s.stream.reset(new CHTTPMemStream(""));
    auto core = std::make_unique<formtest::ScriptedCore>(s);
    core->record = false;
    SetFormCore(s, std::move(core));
    BeginFormRequest(s);
    FormOpRecord op;
    const uint8_t pick = data[0];
    op.incomingCodePage = kPages[pick % (sizeof kPages / sizeof kPages[0])];
    op.objectCodePage = kPages[(pick >> 4) % (sizeof kPages / sizeof kPages[0])];
    op.bodyType = int32_t(pick & 3) - 1;
    op.readOnly = (pick & 0x80) != 0;
    s.settings.requireValidationKeys = (pick & 0x40) != 0;
    (void)ApplyURLEncodedForm(s, &op, reinterpret_cast<const char*>(data + 1), size - 1);
    return 0;
}
