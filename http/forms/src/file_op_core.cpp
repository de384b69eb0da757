// The core-server operations of file operations over the session's own connection.
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_object.h"
#include "reception_parts.h"

bool FileOpCore::ResolveTarget(const char* name, int16_t* objID, int32_t* index) {
    *objID = -1;
    *index = -1;
    int16_t attIdx = -1;
    const char* slash = strrchr(name, '/');
    if (!slash) return session.ResolvePathObject(name, objID, index, &attIdx, nullptr, 0, true) && attIdx < 0;
    // A path of the site: its folder opened (and kept cached), the last element looked up in it.
    const std::string folder(name, size_t(slash - name));
    uint8_t path[1024];
    MakeURLFromPath(session, path, sizeof path, folder.empty() ? "/" : folder.c_str());
    ZPErr r = session.CoreOpenPath(path);
    if (r == 0) r = session.CoreWaitForObject();
    if (r) return false;
    const bool found = session.ResolvePathObject(slash + 1, objID, index, &attIdx, nullptr, 0, true) && attIdx < 0;
    session.CoreCloseObject(1200);
    return found;
}

ZPErr FileOpCore::OpenDestination(const char* path, int16_t* objID) {
    *objID = -1;
    CURLParser parser;
    if (parser.IURLParser(path) <= 0) return 1081;
    uint8_t serverPath[1024];
    session.MakeSpecialURL(serverPath, sizeof serverPath, &parser, parser.LoginPath() ? 1 : 0, -1);
    const int16_t before = session.GetCurrentObjID();
    ZPErr r = session.CoreOpenPath(serverPath);
    if (r == 0) r = session.CoreWaitForObject();
    if (r) return r;
    *objID = session.GetCurrentObjID();
    // The destination stays open beneath the request's own object, which is current again.
    if (before >= 0 && before != *objID) session.SetOpenInetObj(before, nullptr);
    return 0;
}

int16_t FileOpCore::CurrentObjID() { return session.GetCurrentObjID(); }
const MLItem* FileOpCore::CurrentItem() { return session.GetObjectItem(-1); }
uint16_t FileOpCore::ObjectTypeOf(int16_t objID) { return session.GetObjectType(objID); }
const MLItem* FileOpCore::ListItem(int16_t objID, int32_t index) { return session.GetObjectListItem(objID, index); }
ZPErr FileOpCore::ListRows(std::vector<MLItem>* rows) { return session.CoreListRows(false, rows); }
bool FileOpCore::CalendarOpen() { return session.IsCalendarOpen(true); }
ZPErr FileOpCore::SetOpenObject(int16_t objID) { return session.SetOpenInetObj(objID, nullptr); }
ZPErr FileOpCore::OpenObject(int16_t objID) { return session.OpenObject(objID, -1, false); }
ZPErr FileOpCore::CloseObject(int32_t seconds) { return session.CloseObject(seconds); }
ZPErr FileOpCore::CloseObjectRequest() { return session.CloseObjectRequest(session.GetCurrentObjID()); }
ZPErr FileOpCore::WaitForObject() { return session.WaitForObject(-1); }
bool FileOpCore::FindOpenItem(int16_t objID, int32_t index, int16_t* openObjID) {
    return session.FindOpenObject(openObjID, objID, index);
}
ZPErr FileOpCore::CloseItemRequest(int16_t objID, int32_t index) { return session.CloseItemRequest(objID, index); }
int32_t FileOpCore::OtherReferences(int16_t objID) {
    CInetObject* o = session.GetInetObject(objID);
    return o ? o->CountOtherRefs() : 0;
}
std::string FileOpCore::CurrentObjectURL() { return session.GetObjectURL(session.GetObjectItem(-1), false, true); }
void FileOpCore::SetCurrentItemText(uint16_t fieldID, const std::string& text) {
    if (MLItem* item = session.GetObjectItem(-1)) FormSetItemText(item, fieldID, text);
}

ZPErr FileOpCore::Select(int16_t objID, int16_t index, int16_t value, int16_t fieldID) {
    return session.Select(objID, index, value, fieldID);
}
ZPErr FileOpCore::CreateObject(uint8_t type, const char* name, uint16_t subtype, uint16_t icon) {
    return session.CreateObject(type, name, subtype, icon, 0, 0xFFFF, nullptr, 0);
}
ZPErr FileOpCore::DeleteObject(int16_t index) { return session.CInetClient::DeleteObject(index); }
ZPErr FileOpCore::UndeleteObject(int16_t index) { return session.UndeleteObject(index); }
ZPErr FileOpCore::SendItem(int16_t objID, int16_t index, uint16_t options, uint32_t option, uint32_t parameter) {
    return session.SendItem(objID, index, options, option, parameter);
}
ZPErr FileOpCore::Send(int16_t index, uint16_t options, uint32_t option, uint32_t parameter) {
    return session.CInetClient::Send(index, options, option, parameter);
}
ZPErr FileOpCore::Unsend(int16_t objID, int16_t index) { return session.Unsend(objID, uint16_t(index), 0, 0); }
ZPErr FileOpCore::Unread(int16_t objID, int16_t index, int16_t state) { return session.Unread(objID, index, state); }
ZPErr FileOpCore::SubscribeItem(int16_t objID, int16_t index, const char* name) {
    return session.SubscribeItem(objID, index, name);
}
ZPErr FileOpCore::LinkObject(int16_t objID, int16_t index, int16_t destination, int16_t position) {
    return session.LinkObject(objID, index, destination, position);
}
ZPErr FileOpCore::CopyObject(int16_t objID, int16_t index, int16_t destination, int16_t position, int16_t option) {
    return session.CInetClient::CopyObject(objID, index, destination, position, option, nullptr);
}
ZPErr FileOpCore::MoveObject(int16_t objID, int16_t index, int16_t destination, int16_t position) {
    return session.MoveObject(objID, index, destination, position);
}
ZPErr FileOpCore::ReorderObject(int16_t index, int16_t position) { return session.ReorderObject(index, position); }
ZPErr FileOpCore::ApproveItem(int16_t objID, int16_t index, int32_t value) {
    return session.ApproveItem(objID, index, value);
}
ZPErr FileOpCore::WatchObject(int16_t objID, int16_t index, int16_t state) {
    return session.WatchObject(objID, index, state);
}
ZPErr FileOpCore::SetItemName(const char* name, int16_t index) { return session.SetItemName(name, index); }
ZPErr FileOpCore::SetListField(int16_t index, int16_t fieldID, int16_t type, const void* data, uint64_t length) {
    return session.SetListField(-1, index, fieldID, type, data, length, true);
}
ZPErr FileOpCore::DeleteUser(int32_t clientID, const char* name) { return session.DeleteUser(clientID, name); }
ZPErr FileOpCore::AuditUser(int32_t clientID) { return session.AuditUser(clientID); }
ZPErr FileOpCore::AdminCommand(int16_t code) { return session.AdminCommand(code); }
ZPErr FileOpCore::LogoffUser(const char* userID) { return session.LogoffUser(userID); }
ZPErr FileOpCore::LogoffUserAt(int16_t index, int16_t objID) { return session.LogoffUserAt(index, objID); }
ZPErr FileOpCore::Broadcast(const char* text) { return session.Broadcast(text); }

bool FileOpCore::FormNumber(int16_t fieldID, int32_t index, int32_t* out) {
    FieldValue v{};
    ClearFieldValue(&v);
    const FieldValue* f = session.GetCurrentFormField(fieldID, index, &v);
    if (f) *out = GetFieldValueNumber(f, false);
    ClearFieldValue(&v);
    return f != nullptr;
}

bool FileOpCore::FormText(int16_t fieldID, int32_t index, std::string* out) {
    FieldValue v{};
    ClearFieldValue(&v);
    const FieldValue* f = session.GetCurrentFormField(fieldID, index, &v);
    if (f) {
        uint64_t n = 0;
        const uint8_t* d = GetFieldValueData(f, &n);
        out->assign(d ? reinterpret_cast<const char*>(d) : "", d ? size_t(n) : 0);
        out->resize(strnlen(out->c_str(), out->size()));
    }
    ClearFieldValue(&v);
    return f != nullptr;
}

std::string FileOpCore::CommandName(int32_t command) {
    char text[256] = {};
    session.GetResIDString(command, text, sizeof text, 0, "");
    return text;
}

void FileOpCore::RegisterUnsolicited(int32_t kind, int16_t objID) { FormStateOf(session).core->RegisterUnsolicited(kind, objID); }
void FileOpCore::CancelUnsolicited(int32_t kind, int16_t objID) { FormStateOf(session).core->CancelUnsolicited(kind, objID); }
int32_t FileOpCore::NextEvent(ZPErr* result) { return FormStateOf(session).core->NextEvent(result); }
ZPErr FileOpCore::OpenUnsolicited() { return session.GetOpenUnsolicitedObject(); }
void FileOpCore::SetAnswerVar(const char* name, const char* value) { session.templateVars.SetVar(name, value); }

FileOpCore& FileOpCoreOf(CICHTTP& session) {
    HTTPFormState& state = FormStateOf(session);
    if (!state.fileOpCore) state.fileOpCore = std::make_unique<FileOpCore>(session);
    return *state.fileOpCore;
}

void SetFileOpCore(CICHTTP& session, std::unique_ptr<FileOpCore> core) {
    FormStateOf(session).fileOpCore = core ? std::move(core) : std::make_unique<FileOpCore>(session);
}
