// The core-server operations of form fields over the session's own connection, and the form
// state that the connection keeps.
#include <cstring>

#include "data/layout_columns.h"
#include "data/ml_item.h"
#include "data/schema.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/tags/tag_dates.h"
#include "inetcli/field_value.h"
#include "mime/immimein.h"
#include "zp/zp_codepage.h"

int16_t FormCore::CurrentObjID() { return session.GetCurrentObjID(); }

uint16_t FormCore::CurrentFormID() {
    const MLItem* item = session.GetObjectItem(-1);
    return item ? item->FormID : session.GetCurrentFormID();
}

bool FormCore::CurrentFormNumber(int16_t fieldID, int32_t* out) {
    FieldValue v{};
    ClearFieldValue(&v);
    const FieldValue* f = session.CoreCurrentField(fieldID, &v);
    if (f) *out = GetFieldValueNumber(f, false);
    ClearFieldValue(&v);
    return f != nullptr;
}

int32_t FormCore::SysProfileNumber(int16_t fieldID) { return session.GetSysProfileNumber(fieldID); }

bool FormCore::ServerVersionAtLeast(int major, int minor) {
    bool (*f)(int, int) = MIMEInConfig().serverVersionAtLeast;
    return f ? f(major, minor) : true;
}

uint16_t FormCore::ServerCodePage() { return session.CoreServerCodePage(); }
uint32_t FormCore::ServerClock() { return session.GetServerClock(); }

void FormCore::ResString(int32_t group, int32_t entry, char* out, size_t size, uint16_t codePage) {
    session.GetResString(group, entry, out, size, codePage, "");
}

void FormCore::ChoiceList(int32_t formID, int16_t fieldID, char* out, size_t size, uint16_t codePage) {
    session.GetResStringN(uint32_t(formID), fieldID, 10, out, size, codePage, "", 0);
}

bool FormCore::ResNumber(int32_t formID, int16_t fieldID, int32_t kind, int32_t* out) {
    FieldValue v{};
    ClearFieldValue(&v);
    const bool found = session.GetResFieldValue(uint32_t(formID), fieldID, kind, &v, 0, 0) > 0;
    if (found) *out = GetFieldValueNumber(&v, true);
    ClearFieldValue(&v);
    return found;
}

bool FormCore::ResolvePath(const char* text, int16_t* objID, int32_t* index, const char** end, bool listInfo) {
    int16_t attIdx = -1;
    return session.ResolvePathObject(text, objID, index, &attIdx, end, listInfo ? 1 : 0, listInfo);
}

ZPErr FormCore::SetFormField(int16_t objID, int16_t fieldID, int32_t index, int16_t type, const void* data,
                             uint64_t length, bool active) {
    return session.SetFormField(objID, fieldID, index, type, data, length, active);
}

ZPErr FormCore::SetListField(int16_t objID, int16_t index, int16_t fieldID, int16_t type, const void* data,
                             uint64_t length) {
    return session.SetListField(objID, index, fieldID, type, data, length, false);
}

ZPErr FormCore::SetProfileField(const FieldValue& value) {
    FieldList list{};
    InitFieldList(&list, 1);
    ZPErr err = AddFieldValue(&list, &value) ? session.SetFieldDataBlock(-3, -1, 20, &list, false) : 108;
    FreeFieldList(&list);
    return err;
}

std::vector<int32_t> FormCore::FieldIndexes(int16_t objID, int16_t fieldID) {
    std::vector<int32_t> out;
    const FieldList* list = session.GetObjectFormFields(objID);
    if (!list) return out;
    for (int32_t i = 0, n = GetFieldCount(list); i < n; i++) {
        const FieldValue* v = GetFieldAt(list, i);
        if (v && v->fieldID == fieldID) out.push_back(v->index);
    }
    return out;
}

ZPErr FormCore::ClearField(int16_t objID, int16_t fieldID, int32_t index) {
    return session.ClearField(objID, fieldID, index);
}

ZPErr FormCore::WaitForObject() { return session.WaitForObject(-1); }
ZPErr FormCore::SetObjectState(int32_t state) { return session.SetMGSetObjState(state, 0, -1); }
ZPErr FormCore::SetCloseOptions(uint32_t options) { return session.SetMGSerObjCloseOptions(options); }
ZPErr FormCore::ClearBodyText() { return session.ClearBodyText(); }
ZPErr FormCore::ClearObjectData(uint16_t kind) { return session.ClearCurrentObjectData(kind, 0); }
ZPErr FormCore::SetStyleData(const void* bytes, uint64_t length) { return session.SetStyleData(bytes, length, 0); }
MLItem* FormCore::ObjectItem() { return session.GetObjectItem(-1); }
MLItem* FormCore::ListItemAt(int32_t index) {
    return index < 0 ? session.GetObjectItem(-1) : session.GetListItemAt(index);
}
ZPErr FormCore::SendListInfo(int16_t index) { return session.SendCurrentListInfo(index); }
ZPErr FormCore::SetOpenObject(int16_t objID) { return session.SetOpenInetObj(objID, nullptr); }

ZPErr FormCore::DeleteAllAddressees() { return session.DeleteAllAddressees(); }
ZPErr FormCore::UpdateRecipient(int16_t kind, int16_t position, int32_t clientID) {
    return session.CoreUpdateRecipient(kind, position, clientID);
}
ZPErr FormCore::UpdateRecipientName(int16_t kind, const char* name, int16_t position) {
    return session.CoreUpdateRecipientName(kind, name, position);
}

ZPErr FormCore::AnswerMessageBox(int16_t answer, int32_t box) { return session.AnswerMessageBox(answer, box); }
ZPErr FormCore::ResetRowMaps() { return session.ResetRowMaps(-1); }

ZPErr FormCore::SetRights(int16_t index, uint32_t rights) { return session.SetRights(index, rights); }
ZPErr FormCore::ChatMessage(const char* text, uint32_t length) { return session.ChatMessage(text, length); }
ZPErr FormCore::ChatCommand(int16_t command, int32_t value) { return session.ChatCommand(command, value); }
ZPErr FormCore::MGXChatCommand(int32_t command, int16_t objID) { return session.MGXChatCommand(command, objID); }
ZPErr FormCore::UpdateWInfo(const int16_t* rect) { return session.UpdateWInfo(rect); }

ZPErr FormCore::SetListSortAndGroup(int32_t sort, int32_t group, const uint8_t kind[2], int32_t paneBase) {
    return session.SetListSortOrder(sort, group, 1, kind, paneBase, -1);
}

ZPErr FormCore::CheckLayout(std::vector<uint8_t>* layout, int32_t* sort, int32_t* group, const uint8_t kind[2]) {
    CSchema* schema = session.CoreObjectSchema();
    if (!schema) return 0;
    return AddFormFieldColumn(schema, layout, sort, group, kind[0], kind[1]);
}

namespace {
void DeleteFormState(HTTPFormState* state) { delete state; }
}  // namespace

HTTPFormState& FormStateOf(CICHTTP& s) {
    if (!s.formState) s.formState = std::unique_ptr<HTTPFormState, void (*)(HTTPFormState*)>(new HTTPFormState, DeleteFormState);
    if (!s.formState->core) s.formState->core = std::make_unique<FormCore>(s);
    return *s.formState;
}

void SetFormCore(CICHTTP& s, std::unique_ptr<FormCore> core) {
    HTTPFormState& state = FormStateOf(s);
    state.core = core ? std::move(core) : std::make_unique<FormCore>(s);
}

void BeginFormRequest(CICHTTP& s) {
    HTTPFormState& state = FormStateOf(s);
    state.recipientState = -1;
    state.closeTime = -1;
}

const uint8_t* FormCore::ObjectHeader() { return session.CoreObjectHeader(); }
uint32_t FormCore::ObjectRights() { return session.CoreObjectRights(); }

ZPErr FormCore::AddBodyText(const void* text, uint64_t length, uint64_t offset) {
    return session.CoreAddBodyText(text, length, offset);
}

uint64_t FormCore::BodySize() { return session.GetBodyLength(-1); }

int32_t FormCore::RecipientCount() {
    int32_t n = 0;
    for (int16_t kind : {4, 5, 14}) n += session.GetCurrentRecipientCount(kind);  // To, Cc, Bcc
    return n;
}

ZPErr FormCore::ConfirmSent() { return session.CoreConfirmSent(); }
ZPErr FormCore::Send(uint16_t options) { return session.CoreSend(options); }
ZPErr FormCore::LoginIdle() { return session.CoreLoginIdle(); }

int32_t FormCore::NextEvent(ZPErr* result) {
    const InetEvent e = session.CoreEvent();
    *result = e.result;
    return e.code;
}

ZPErr FormCore::OpenUnsolicited() { return session.CoreOpenUnsolicited(); }

void FormCore::RegisterUnsolicited(int32_t kind, int16_t objID) {
    if (CICMGConnObject* conn = session.Connection()) conn->RegisterUnsolicited(&session, kind, objID);
}

void FormCore::CancelUnsolicited(int32_t kind, int16_t objID) { session.CoreCancelUnsolicited(kind, objID); }

ZPErr FormCore::CloseObject(int32_t seconds) {
    if (seconds > 0) return session.CoreCloseObject(seconds);
    // Closed at the server, with the server's answer to the close (a refused save among them).
    const int16_t objID = session.GetCurrentObjID();
    if (objID < 0) return 1015;
    ZPErr r = session.CloseObjectRequest(objID);
    if (session.GetCurrentObjID() == objID) session.CoreCloseObject(0);
    return r;
}

namespace {

// A preference held at the default index (-1), else at index 0.
const FieldValue* PrefsValue(CICHTTP& s, int16_t fieldID) {
    const FieldValue* v = s.GetPrefsField(fieldID, -1);
    return v ? v : s.GetPrefsField(fieldID, 0);
}

}  // namespace

bool FormCore::PrefsText(int16_t fieldID, std::string* out) {
    const FieldValue* v = PrefsValue(session, fieldID);
    if (!v) return false;
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(v, &n);
    if (!d) return false;
    out->assign(reinterpret_cast<const char*>(d), size_t(n));
    out->resize(strnlen(out->c_str(), out->size()));
    return true;
}

bool FormCore::PrefsNumber(int16_t fieldID, int32_t* out) {
    const FieldValue* v = PrefsValue(session, fieldID);
    if (!v) return false;
    *out = GetFieldValueNumber(v, false);
    return true;
}

uint64_t FormCore::DocEditSize() { return session.CoreDocEditDataSize(); }
ZPErr FormCore::ReplaceDocEdit(ZPHandle* handle) { return session.CoreReplaceDocEdit(handle); }

ZPErr FormCore::ReadObjectData(uint16_t kind, std::string* out) {
    out->clear();
    bool fresh = true;
    for (;;) {
        uint8_t chunk[8192];
        uint64_t n = sizeof chunk;
        const int32_t r = session.CoreReadDataWaiting(kind, fresh, chunk, &n);
        fresh = false;
        if (r != 0 && r != 3) return r;
        out->append(reinterpret_cast<const char*>(chunk), size_t(n));
        if (r == 3) return 0;
    }
}

uint64_t FormCore::AlternateBodySize() { return session.GetAltBodyLength(-1); }

ZPErr FormCore::FillObject() {
    ZPErr r = session.FillObject(-1);
    return r ? r : session.CoreWaitForObject();
}

ZPErr FormCore::PeopleRows(std::vector<MLItem>* rows) { return session.CoreListRows(true, rows); }

void FormCore::ResIDString(int32_t number, char* out, size_t size, const char* def) {
    session.GetResIDString(number, out, size, 0, def);
}

size_t FormCore::FormatDate(uint32_t time, const char* keyword, uint32_t zone, char* out, size_t size) {
    char format[256] = {};
    FormatTagValue(session, time, keyword, format, sizeof format, 0);
    if (size) out[0] = 0;
    return HTTPMakeDate(session, time, out, size, zone, format);
}

ZPErr FormCore::OpenMemForm(int16_t formID) {
    ZPErr r = session.CoreOpenEntry(-7, formID);
    return r ? r : session.CoreWaitForObject();
}

ZPErr FormCore::AddIMRecipients(int16_t folderObjID) { return session.AddMGXIMRecipient(4, 0, folderObjID, -1, -1); }

ZPErr FormCore::SendACLHeader() { return session.SendACLHeader(); }

ZPErr FormCore::NewAttachment(const char* name, const uint8_t info[58], uint16_t options, uint16_t icon) {
    ZPErr r = session.CInetClient::NewAttachment(name, info, options, icon);
    return r ? r : session.CoreWaitForObject();
}

int32_t FormCore::UploadChunkSize() { return session.CInetClient::UploadChunkSize(); }

ZPErr FormCore::DeleteLastListItem(int32_t unlisted) {
    if (ZPErr r = session.CoreWaitForObject()) return r;
    int32_t count = 0;
    while (session.GetListItemAt(count)) count++;
    if (count == 0) {
        // A listing not read yet (a message being written): filled first.
        if (ZPErr r = session.FillObject(-1)) return r;
        if (ZPErr r = session.CoreWaitForObject()) return r;
        while (session.GetListItemAt(count)) count++;
    }
    // Still none (the rows of a message being written are not sent): the position given.
    if (count == 0) return unlisted >= 0 ? session.DeleteObject(int16_t(unlisted)) : ZPErr(1081);
    const MLItem* last = session.GetListItemAt(count - 1);
    return last ? session.DeleteObject(int16_t(last->Index)) : ZPErr(1081);
}

ZPErr FormCore::UploadFile(const uint8_t* data, uint64_t length, int16_t fork, bool end) {
    static const uint8_t kNothing = 0;
    return session.CInetClient::UploadFile(data ? data : (end ? &kNothing : nullptr), length, fork, end);
}

bool FormCore::ServerUsesUTF8() { return ServerCodePage() == kCPUTF8; }
FieldList* FormCore::ObjectFormFields() { return session.GetObjectFormFields(-1); }
FieldList* FormCore::ObjectLateFields() { return session.GetObjectLateFields(-1); }
void FormCore::SetObjectCharset(uint16_t codePage) { session.SetObjectCharset(codePage); }
ZPErr FormCore::SendEnvInfo() { return session.SendEnvInfo(-1); }
ZPErr FormCore::SetItemSubject(const char* text) { return session.SetItemSubject(text, -1); }
ZPErr FormCore::OpenTypedFolder(int16_t type) { return session.OpenTypedFolder(type); }
ZPErr FormCore::RequestListUpdates(int16_t objID) { return session.RequestAsyncRiveruz(objID); }
ZPErr FormCore::CancelListUpdates(int16_t objID) { return session.CancelAsyncUpdateRequest(objID); }
ZPErr FormCore::WaitForServer() { return session.IdleConn(100); }
int32_t FormCore::NextEventData(ZPErr* result, uint8_t data[12]) {
    const InetEvent e = session.CoreEvent();
    *result = e.result;
    memcpy(data, e.data, sizeof e.data);
    return e.code;
}
