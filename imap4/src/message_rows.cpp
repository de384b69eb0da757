// Finding a message of the selected folder again by its UID: rows move when other messages come
// and go, so a handler that walks in steps looks its message up before it changes it.
#include "data/ml_item.h"
#include "data/record_store.h"
#include "selected_state.h"

int32_t IMAP4FindMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem** item) {
    if (item) *item = nullptr;
    CInetObject* o = core ? core->GetInetObject(objID) : nullptr;
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
        MLItem* m = rows->GetItem(i);
        uint32_t id = 0;
        if (!m || !IMAP4IsVisibleMessage(m, inbox, false, &id) || id != uid) continue;
        if (MLItem::GetStatus(m) & 0x10) continue;
        if (item) *item = m;
        return i;
    }
    return -1;
}

bool IMAP4MessageDeleted(const MLItem* row) { return (row->itemFlags & 0x80) || (MLItem::GetStatus(row) & 0x10); }
