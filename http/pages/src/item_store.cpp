// The session's own core-server operations behind HTTPItemStore.
#include "data/ml_item.h"
#include "data/record_store.h"
#include "http/http_session.h"
#include "http/pages/index_operations.h"
#include "inetcli/inet_client.h"

namespace {
constexpr int32_t kUnsolicitedOpen = 7;
constexpr uint16_t kRunRules = 32;
}  // namespace

MLItem* HTTPItemStore::ListItemAt(CICHTTP& s, int32_t index) {
    return index == -1 ? s.GetObjectItem(-1) : s.GetObjectListItem(-1, index);
}
MLItem* HTTPItemStore::EntryOf(CICHTTP& s, int16_t objID, int32_t index) {
    return index < 0 ? nullptr : s.GetObjectListItem(objID, index);
}
int32_t HTTPItemStore::ListRowCount(CICHTTP& s) {
    CRecordDataStore* list = s.GetObjectListData(-1);
    return list ? list->RowCount() : -1;
}
bool HTTPItemStore::RowHasItem(CICHTTP& s, int32_t row) {
    CRecordDataStore* list = s.GetObjectListData(-1);
    return list && list->GetItem(row) != nullptr;
}
bool HTTPItemStore::CalendarOpen(CICHTTP& s) { return s.IsCalendarOpen(true); }
ZPErr HTTPItemStore::Delete(CICHTTP& s, int32_t index) { return s.DeleteObject(int16_t(index)); }
ZPErr HTTPItemStore::Undelete(CICHTTP& s, int32_t index) { return s.UndeleteObject(int16_t(index)); }
ZPErr HTTPItemStore::Watch(CICHTTP& s, int16_t objID, int32_t index, int32_t state) {
    return s.WatchObject(objID, int16_t(index), int16_t(state));
}
ZPErr HTTPItemStore::SendItem(CICHTTP& s, int16_t objID, int32_t index) {
    return s.CInetClient::SendItem(objID, int16_t(index), 0, 0, 0);
}
ZPErr HTTPItemStore::Unread(CICHTTP& s, int16_t objID, int32_t index, int32_t state) {
    return s.CInetClient::Unread(objID, int16_t(index), int16_t(state));
}
ZPErr HTTPItemStore::Unsend(CICHTTP& s, int16_t objID, int32_t index, uint32_t low, uint32_t high) {
    return s.CInetClient::Unsend(objID, uint16_t(index), low, high);
}
ZPErr HTTPItemStore::Approve(CICHTTP& s, int16_t objID, int32_t index, int32_t approve) {
    return s.ApproveItem(objID, int16_t(index), approve);
}
ZPErr HTTPItemStore::SetListField(CICHTTP& s, int16_t objID, int32_t index, int16_t fieldID, int16_t type,
                                  const void* value, uint32_t length) {
    return s.CInetClient::SetListField(objID, int16_t(index), fieldID, type, value, length, false);
}
ZPErr HTTPItemStore::SetName(CICHTTP& s, const char* name, int32_t index) {
    return s.SetItemName(name, int16_t(index));
}
ZPErr HTTPItemStore::SetSubject(CICHTTP& s, const char* subject, int32_t index) {
    return s.SetItemSubject(subject, int16_t(index));
}
ZPErr HTTPItemStore::Reorder(CICHTTP& s, int32_t index, int32_t position) {
    return s.ReorderObject(int16_t(index), int16_t(position));
}
ZPErr HTTPItemStore::RunRules(CICHTTP& s, int32_t index, uint32_t first, uint32_t second) {
    ZPErr r = s.CInetClient::Send(int16_t(index), kRunRules, first, second);
    if (!r && s.GetConnObject()) s.GetConnObject()->RegisterUnsolicited(&s, kUnsolicitedOpen, -1);
    return r;
}
ZPErr HTTPItemStore::TakeOpenedObject(CICHTTP& s) { return s.GetOpenUnsolicitedObject(); }
void HTTPItemStore::CancelOpenedObject(CICHTTP& s, int16_t) {
    if (s.GetConnObject()) s.GetConnObject()->UnregisterUnsolicited(&s, kUnsolicitedOpen, -1);
}
ZPErr HTTPItemStore::OpenNeighbour(CICHTTP& s, int16_t objID, int32_t index, int32_t option) {
    return s.OpenNextPrev(objID, index, int16_t(option), -1);
}

HTTPItemStore& HTTPSessionItemStore() {
    static HTTPItemStore store;
    return store;
}
