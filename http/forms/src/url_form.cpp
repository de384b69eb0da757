// Form fields that come as the arguments of a request URL: applied to the current object as a
// posted form's are, each taken out of the list once it was applied or refused.
#include <cstring>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "http/forms/form_apply.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "reception_parts.h"
#include "zp/zp_log.h"

namespace {

constexpr uint32_t kArgRightChange = 0x20, kArgRightAdd = 0x08;

// The user may not change the object: a container without the right to add or change, any other
// object without the right to change.
bool IsURLFormReadOnly(CICHTTP& s, FormCore& core) {
    const uint32_t rights = core.ObjectRights();
    if (IsContainerType(s.CoreObjectType())) return (rights & (kArgRightAdd | kArgRightChange)) == 0;
    return (rights & kArgRightChange) == 0;
}

}  // namespace

void ProcessURLForm(CICHTTP& s, CURLArgList* list) {
    FormCore& core = *FormStateOf(s).core;
    const bool own = list == nullptr;
    if (own) list = s.pURLArgs.get();
    if (!list || !core.ObjectItem()) return;
    HTTPLog(5, "Processing form URL arguments");
    FormOpRecord op;
    op.formID = int16_t(core.CurrentFormID());
    op.readOnly = IsURLFormReadOnly(s, core);
    op.serverCodePage = core.ServerCodePage();
    ChooseFormCodePages(op.serverCodePage, core.ObjectHeader(), &op.incomingCodePage, &op.objectCodePage);
    // The request's own arguments were decoded in the server's code page.
    if (own) op.incomingCodePage = op.serverCodePage;
    if (const char* charset = list->GetValue("Charset")) op.incomingCodePage = CharsetNameToCP(charset);
    if (list->Has("VKey")) {
        const char* key = list->GetValue("VKey");
        FormTakeVKey(s, key ? key : "", "ProcessURLForm");
        list->Remove("VKey");
    }
    FormFillZones(core, &op);
    const uint32_t startZone = op.timeZone;
    bool activeSet = false;
    for (int32_t i = 0; i < list->Count();) {
        const URLArg* a = list->Nth(i);
        int16_t fieldID = 0;
        int32_t index = 0, format = 0;
        const uint32_t kind = a && a->value ? ClassifyFormKey(s, a->name, &fieldID, &index, &format) : kKeyNone;
        if (kind == kKeyNone) {
            i++;  // not a field: left for the request
            continue;
        }
        if (IsChangingFormKey(kind) && !s.SpendVKey()) {
            HTTPLog(2, "ProcessURLForm: Rejected URL parameter \"%s\" due to lack of validation key",
                    LogEscapeText(a->name, 200).c_str());
            list->RemoveNth(i);
            continue;
        }
        if (op.readOnly && IsRefusedOnReadOnly(op.formID, kind, fieldID)) {
            HTTPLog(7, "ProcessURLForm: GET URL data type %d received for non-editable object.", int(kind));
            list->RemoveNth(i);
            continue;
        }
        HTTPLog(7, "ProcessURLForm: Processing field %d, ID=%d.%d, type=%d", int(i), int(fieldID), int(index),
                int(kind));
        int32_t follow = 0, number = 0;
        const bool active = kind == kKeyActiveField;
        if (ApplyFormField(s, int32_t(kind), fieldID, index, format, a->value, op.incomingCodePage,
                           op.objectCodePage, &follow, &number)) {
            FormTakeFollowUp(&op, follow, number, active, fieldID, index);
            if (active) activeSet = true;
        }
        list->RemoveNth(i);
    }
    FormSettleScheduling(s, core, op);
    NormaliseDateFields(s, &op, startZone);
    if (activeSet && core.WaitForObject() == 1027) core.SetObjectState(9);
}
