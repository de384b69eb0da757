// An item kept in another code page on a core server that keeps its texts in UTF-8 is made a
// UTF-8 item before a form changes it: its form fields, late fields and name are converted and
// written back, and the object's code page set, so that the form's UTF-8 texts and the item's own
// are in one page. Body text is not converted: such an item is refused.
#include <cstring>
#include <string>

#include "body_parts.h"
#include "charset/charset.h"
#include "data/ml_item.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

constexpr uint16_t kItemUTF8 = kCPUTF8;
constexpr int16_t kFirstFormField = 1000;

// Frees the values of a list made here, whatever way the conversion ends.
struct OwnedFieldList {
    FieldList list{};
    OwnedFieldList() { InitFieldList(&list, 0); }
    ~OwnedFieldList() { FreeFieldList(&list); }
    OwnedFieldList(const OwnedFieldList&) = delete;
    OwnedFieldList& operator=(const OwnedFieldList&) = delete;
};

}  // namespace

ZPErr ConvertFieldListCharset(CICHTTP& s, const FieldList* source, FieldList* dest, int16_t firstID, int16_t endID,
                              uint16_t fromCodePage, uint16_t toCodePage) {
    if (!source || !dest) return 1007;
    std::string converted;
    for (int32_t at = FindFieldPosition(source, firstID, 0); at >= 0 && at < source->count; at++) {
        const FieldValue* v = &source->items[at];
        if (endID != -1 && v->fieldID >= endID) break;
        uint64_t length = 0;
        const uint8_t* text = GetFieldValueData(v, &length);
        if (!text || length == 0) continue;
        converted.clear();
        bodystyle::AppendConverted(reinterpret_cast<const char*>(text), size_t(length), fromCodePage, toCodePage,
                                   kLineEndNone, &s, &converted);
        FieldValue value{};
        ClearFieldValue(&value);
        if (!SetFieldValueString(&value, converted.data(), converted.size(), v->fieldID, v->index) ||
            !PlaceFieldValue(dest, &value)) {
            ClearFieldValue(&value);
            return 1002;
        }
    }
    return 0;
}

ZPErr WriteConvertedFields(CICHTTP& s, FieldList* objectList, FieldList* converted) {
    FormCore& core = *FormStateOf(s).core;
    if (!converted) return 0;
    for (int32_t at = 0; at < converted->count; at++) {
        FieldValue* v = &converted->items[at];
        uint64_t length = 0;
        const uint8_t* text = GetFieldValueData(v, &length);
        if (ZPErr r = core.SetFormField(-1, v->fieldID, v->index, v->type, text, length, false)) return r;
        if (objectList && !PlaceFieldValue(objectList, v)) return 1002;
    }
    return 0;
}

ZPErr RejectIfBodyText(CICHTTP& s) { return FormStateOf(s).core->BodySize() != 0 ? 1017 : 0; }

ZPErr ConvertItemToUTF8(CICHTTP& s, const MLItem* item) {
    FormCore& core = *FormStateOf(s).core;
    if (!item) item = core.ObjectItem();
    if (!item || item->codePage == kItemUTF8 || !core.ServerUsesUTF8()) return 0;
    const uint16_t from = item->codePage;
    FieldList* formFields = core.ObjectFormFields();
    FieldList* lateFields = core.ObjectLateFields();
    OwnedFieldList convertedForm, convertedLate;
    if (ZPErr r = ConvertFieldListCharset(s, formFields, &convertedForm.list, kFirstFormField, -1, from, kItemUTF8))
        return r;
    if (ZPErr r = ConvertFieldListCharset(s, lateFields, &convertedLate.list, kFirstFormField, -1, from, kItemUTF8))
        return r;
    if (ZPErr r = RejectIfBodyText(s)) return r;
    std::string name;
    bodystyle::AppendConverted(reinterpret_cast<const char*>(item->name + 1), item->name[0], from, kItemUTF8,
                               kLineEndNone, &s, &name);
    if (name.size() > 4095) name.resize(4095);
    HTTPLog(5, "Converting item from code page %u to UTF-8", unsigned(from));
    core.SetObjectCharset(kItemUTF8);
    if (ZPErr r = core.SendEnvInfo()) return r;
    if (ZPErr r = core.SetItemSubject(name.c_str())) return r;
    if (ZPErr r = WriteConvertedFields(s, formFields, &convertedForm.list)) return r;
    return WriteConvertedFields(s, lateFields, &convertedLate.list);
}
