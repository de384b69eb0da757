// Arbitrary blocks through every loader of list items and as flat images, each given exactly the
// block's bytes; the items that load are then read through their index, converted, copied,
// flattened and taken back, compared, and stored back field by field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/ml_item.h"

namespace {

// The id of a record: its first word, or in the long form (first word 0) the word after it.
uint16_t RecordID(const uint8_t* r) {
    uint16_t id = static_cast<uint16_t>(r[0] << 8 | r[1]);
    return id ? id : static_cast<uint16_t>(r[2] << 8 | r[3]);
}

int Visit(const uint8_t* record, void* context) {
    ++*static_cast<int32_t*>(context);
    return record != nullptr;
}

void Exercise(MLItem* item) {
    int32_t n = MLItem::FieldCount(item);
    int32_t visited = 0;
    MLItem::ForEachField(item, Visit, &visited);
    if (visited != n) __builtin_trap();
    for (int32_t i = 0; i < n; i++) {
        const uint8_t* r = MLItem::GetFieldAt(item, i);
        if (!r) __builtin_trap();
        uint16_t id = RecordID(r);
        uint16_t kind = 0;
        uint32_t len = 0;
        const uint8_t* v = MLItem::FindField(item, id, &kind, &len);
        if (!v) __builtin_trap();
        (void)MLItem::GetFieldLong(item, id);
        (void)MLItem::GetFieldDouble(item, id);
        uint8_t copy[64];
        uint32_t room = sizeof copy;
        MLItem::GetFieldCopy(item, id, &kind, copy, &room);
    }
    MLItem other;
    MLItem::CopyFrom(&other, item);
    if (MLItem::Compare(item, &other) != 0) __builtin_trap();
    // The flat image comes back equal, also into an item with a smaller inline area.
    std::vector<uint8_t> image(MLItem::GetFlatSize(item));
    if (!MLItem::Flatten(item, image.data(), image.size())) __builtin_trap();
    MLItem back;
    MLItem::SetInlineCapacity(&back, 64);
    if (!MLItem::Unflatten(&back, image.data(), image.size()) || MLItem::Compare(item, &back) != 0) __builtin_trap();
    if (MLItem::FieldCount(&back) != MLItem::FieldCount(item)) __builtin_trap();
    uint64_t ids[4];
    MLItem::GetFolderIDs(item, ids, 4, 1);
    item->codePage = 10000;
    MLItem::ConvertText(item, 65001);
    MLItem::FieldCount(item);
    ListStats stats{};
    MLItemAddToStats(item, &stats, true, true);
    if (n > 0) {
        const uint8_t* r = MLItem::GetFieldAt(item, 0);
        if (r) MLItem::PutFieldRecord(item, RecordID(r) | 1, "x", 1, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t which = data[0];
    // The block alone, in a buffer of exactly its size, so a read past it is caught.
    std::vector<uint8_t> block(data + 1, data + size);
    const uint8_t* b = block.empty() ? nullptr : block.data();
    size_t n = block.size();
    MLItem item;
    bool ok = false;
    switch (which % 8) {
    case 0: ok = MLItem::InitFromListData(&item, b, n, 10000, true, (which & 8) != 0); break;
    case 1: ok = MLItem::InitFromHistoryRecord(&item, b, n, 10000, true, (which & 8) != 0); break;
    case 2: ok = MLItem::InitFromUserRecord(&item, b, n, 1252, true, (which & 8) != 0); break;
    case 3: ok = MLItem::InitFromDirectoryRecord(&item, b, n, 1, 2, 55, 10000, (which & 8) != 0); break;
    case 4: ok = MLItem::InitFromMonitorRecord(&item, b, n, 10000, true, (which & 8) != 0); break;
    case 5:
        // An object-data block: a 10-byte head, then data bounded by what is there.
        if (n >= 10) ok = MLItem::InitFromObjData(&item, b, int32_t(n - 10), 10000, true, true) != 0;
        break;
    case 7:
        // A flat image, taken into an inline area of some size.
        MLItem::SetInlineCapacity(&item, (which >> 4) * 80);
        ok = MLItem::Unflatten(&item, b, n);
        break;
    default:
        // Raw field data.
        MLItem::SetFieldBytes(&item, block.data(), block.size());
        item.convertPending = (which & 8) != 0;
        ok = true;
        break;
    }
    if (ok) Exercise(&item);
    return 0;
}
