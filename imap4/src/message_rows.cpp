// Finding a message of the selected folder again by its UID: rows move when other messages come
// and go, so a handler that walks in steps looks its message up before it changes it.
#include "data/ml_item.h"
#include "data/record_store.h"
#include "selected_state.h"

namespace {

bool IsMessageRow(MLItem* m, bool inbox, uint32_t uid) {
    uint32_t id = 0;
    return m && IMAP4IsVisibleMessage(m, inbox, false, &id) && id == uid && !(MLItem::GetStatus(m) & 0x10);
}

}  // namespace

int32_t IMAP4FindMessageRow(CInetClient* core, int16_t objID, bool inbox, uint32_t uid, MLItem** item,
                            int32_t expected) {
    if (item) *item = nullptr;
    CInetObject* o = core ? core->GetInetObject(objID) : nullptr;
    CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
    if (!rows) return -1;
    const int32_t count = rows->RowCount();
    auto hit = [&](int32_t i) {
        MLItem* m = rows->GetItem(i);
        if (!IsMessageRow(m, inbox, uid)) return false;
        if (item) *item = m;
        return true;
    };
    // A UID names one row, so looking near the expected row first finds the same row a scan from
    // the top would: rows drift from their sequence numbers only by the hidden and removed rows
    // before them, so the search widens outwards from there.
    if (expected < 0 || expected >= count) expected = expected < 0 ? 0 : count - 1;
    for (int32_t d = 0; d < count; d++) {
        int32_t below = expected - d, above = expected + d;
        if (below < 0 && above >= count) break;
        if (above < count && hit(above)) return above;
        if (d && below >= 0 && hit(below)) return below;
    }
    return -1;
}

bool IMAP4MessageDeleted(const MLItem* row) { return (row->itemFlags & 0x80) || (MLItem::GetStatus(row) & 0x10); }
