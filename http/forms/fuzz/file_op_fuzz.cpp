// Arbitrary file-operation bodies through the command reader and the run of their command, over
// the scripted core servers of the form tests (writing nothing down): the first byte picks
// whether keys are required, whether the targets' folder is the current object, how many rows the
// listing has and which of them are deleted; the rest is the URL-encoded body (its objects,
// users, command, parameter, field, texts and filters all from the input). Whatever the body,
// the run ends with the request's handles and texts released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "data/ml_item.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "tests/scripted_core.h"
#include "tests/scripted_file_ops.h"

namespace {

class FuzzSession : public CICHTTP {
  public:
    int16_t CoreCurrentObjID() override { return 7; }
    ZPErr IdleConnLimitIO(int32_t) override { return 0; }
};

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FuzzSession s;
    s.stream.reset(new CHTTPMemStream(""));
    s.curOp = opFileOp;
    auto core = std::make_unique<formtest::ScriptedCore>(s);
    core->record = false;
    SetFormCore(s, std::move(core));
    auto ops = std::make_unique<formtest::ScriptedFileOps>(s);
    ops->record = false;
    const uint8_t pick = data[0];
    ops->current = (pick & 0x01) ? 7 : 3;
    for (int i = 0; i < (pick >> 2 & 0x0F); i++) {
        MLItem m;
        m.Index = i;
        m.ObjID = 7;
        m.ObjType = 4;
        if (pick & 0x80 && i % 3 == 0) m.itemFlags |= 0x80;
        MLItem::SetFieldLong(&m, 1100, i % 3);
        ops->rows.push_back(m);
    }
    SetFileOpCore(s, std::move(ops));
    BeginFormRequest(s);
    s.settings.requireValidationKeys = (pick & 0x02) != 0;
    FormOpRecord op;
    const int read = ApplyURLEncodedForm(s, &op, reinterpret_cast<const char*>(data + 1), size - 1);
    if (read == 0) (void)DoFileOp(s, &op.fileOp);
    // A run releases what the request held; a refused reading leaves it to the record.
    if (read == 0) Check(!op.fileOp.targets && !op.fileOp.users && !op.fileOp.text && !op.fileOp.filter);
    return 0;
}
