// The rows of a listing.
#include "data/record_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "charset/charset.h"
#include "zp/zp_endian.h"

int32_t CountUnreadRows(CRecordDataStore* store) {
    if (!store) return 0;
    int32_t n = 0;
    for (int32_t r = 0; r < store->RowCount(); r++) {
        const MLItem* item = store->GetItem(r);
        if (!item) continue;
        uint16_t status = MLItem::GetStatus(item);
        if (!(status & 0x80) || (status & 0x10) || (item->flags & 0x80)) continue;
        switch (item->ObjType) {
        case 3: case 4: case 5: case 6: case 12: case 22:
            n++;
            break;
        case 17:
            if (status & 0x200) n++;
            break;
        default:
            break;
        }
    }
    return n;
}

void CRecordDataStore::RemoveRow(int32_t row) {
    if (row >= 0 && row < RowCount()) rows[static_cast<size_t>(row)].reset();
}

void CRecordDataStore::Compact() {
    rows.erase(std::remove(rows.begin(), rows.end(), nullptr), rows.end());
    rows.shrink_to_fit();
}

// The rows go; their room stays for the next listing and goes with the store.
void CRecordDataStore::Clear() { rows.clear(); }

MLItem* CRecordDataStore::GetItem(int32_t row) {
    if (row < 0 || row >= RowCount()) return nullptr;
    return rows[static_cast<size_t>(row)].get();
}

int32_t CRecordDataStore::SetItem(int32_t row, const MLItem* item) {
    if (row < 0 || !item) return 7123;
    try {
        if (row >= RowCount()) rows.resize(static_cast<size_t>(row) + 1);
        auto& slot = rows[static_cast<size_t>(row)];
        if (!slot) {
            slot.reset(MLItem::NewTrimmed(item));
            if (!slot) return 1002;
        } else if (slot.get() != item && !MLItem::CopyFrom(slot.get(), item)) {
            return 1002;
        }
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t CRecordDataStore::InsertItem(int32_t position, const MLItem* item) {
    if (position < 0 || !item) return 7123;
    if (position >= RowCount()) return SetItem(position, item);
    try {
        std::unique_ptr<MLItem, MLItem::TrimmedDeleter> copy(MLItem::NewTrimmed(item));
        if (!copy) return 1002;
        rows.insert(rows.begin() + position, std::move(copy));
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t CRecordDataStore::CopyItem(int32_t row, MLItem* out) const {
    if (row < 0 || row >= RowCount() || !rows[static_cast<size_t>(row)]) return 7123;
    return MLItem::CopyFrom(out, rows[static_cast<size_t>(row)].get()) ? 0 : 1002;
}

int32_t CRecordDataStore::Reserve(int32_t count, int32_t step) {
    reserved = count;
    growStep = step;
    try {
        rows.reserve(static_cast<size_t>(std::max(count, 0)));
    } catch (const std::bad_alloc&) {
        return 6001;
    }
    return 0;
}
