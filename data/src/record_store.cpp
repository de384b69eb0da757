// The rows of a listing.
#include "data/record_store.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>

#include "data/item_name.h"
#include "src/row_codec.h"

namespace {

// Blocks begin small (most listings hold a few rows) and double up to the largest; a row longer
// than a quarter of that gets a block of its own.
constexpr uint32_t kFirstBlock = 512;
constexpr uint32_t kLargestBlock = 65536 - 64;
// Block numbers have 15 bits in a row's slot.
constexpr size_t kMaxBlocks = 32767;

size_t VarLength(size_t n) {
    size_t k = 1;
    while (n >= 0x80) {
        n >>= 7;
        k++;
    }
    return k;
}

// The scratch item a row is decoded into on its way to becoming an item of its own.
MLItem& DecodeScratch() {
    static thread_local MLItem scratch;
    return scratch;
}

// Whether CountUnreadRows counts the row: unread (status 0x80), not deleted (0x10), without
// flag 0x80, and of a counted type.
bool CountsAsUnread(const MLItem* item) {
    uint16_t status = MLItem::GetStatus(item);
    if (!(status & 0x80) || (status & 0x10) || (item->flags & 0x80)) return false;
    switch (item->ObjType) {
    case 3: case 4: case 5: case 6: case 12: case 22:
        return true;
    case 17:
        return (status & 0x200) != 0;
    default:
        return false;
    }
}

}  // namespace

int32_t CountUnreadRows(const CRecordDataStore* store) { return store ? store->UnreadRows() : 0; }

int32_t CRecordDataStore::UnreadRows() const {
    int32_t n = 0;
    for (size_t r = 0; r < fRows.size(); r++) {
        const Slot s = fRows[r];
        if (s) n += IsItem(s) ? CountsAsUnread(ItemOf(s)) : fUnread[r];
    }
    return n;
}

void CRecordDataStore::MarkRow(size_t row, const MLItem* item) {
    fNameKeys[row] = KeptNameKey(item);
    fUnread[row] = CountsAsUnread(item);
}

uint32_t CRecordDataStore::NameKey(std::string_view name) {
    uint32_t h = 2166136261u;
    for (char c : name) {
        h ^= uint32_t(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    return h;
}

uint32_t CRecordDataStore::KeptNameKey(const MLItem* item) const {
    // A row that does not keep its field 8010 keeps no name either.
    return NameKey(KeepsField(item, 8010) ? MLItemNameView(item) : std::string_view());
}

bool CRecordDataStore::RowMayBeNamed(int32_t row, uint32_t key) const {
    if (row < 0 || size_t(row) >= fRows.size()) return false;
    const Slot s = fRows[size_t(row)];
    return s != 0 && (IsItem(s) || fNameKeys[size_t(row)] == key);
}

CRecordDataStore::CRecordDataStore(int32_t rowRoom) : recordSize(148 + rowRoom), fCodec(new CRowCodec) {}

CRecordDataStore::~CRecordDataStore() {
    for (MLItem* item : fItems) MLItem::FreeTrimmed(item);
}

CRecordDataStore::Slot CRecordDataStore::HoldItem(MLItem* item) {
    try {
        uint32_t number;
        if (!fFreeItems.empty()) {
            number = fFreeItems.back();
            fFreeItems.pop_back();
            fItems[number] = item;
        } else {
            if (fItems.size() >= (size_t(1) << 31)) return 0;
            number = uint32_t(fItems.size());
            fItems.push_back(item);
        }
        fItemRows++;
        return Slot(number) << 1 | 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

const uint8_t* CRecordDataStore::RowBytes(Slot s, size_t* length) const {
    const size_t block = size_t(s >> 17) - 1;
    const uint8_t* p = fBlocks[block].get() + ((s >> 1) & 0xFFFF);
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = *p++;
        n |= size_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    *length = n;
    return p;
}

uint8_t* CRecordDataStore::Room(size_t need, Slot* slot) {
    if (fBlocks.empty() || fBlockSize.back() - fFill < need) {
        // A row longer than a block gets one of its own, which is then full.
        if (fBlocks.size() >= kMaxBlocks) return nullptr;
        uint32_t size = fBlocks.empty() ? kFirstBlock : std::clamp(fBlockSize.back() * 2, kFirstBlock, kLargestBlock);
        if (need > size) size = uint32_t(need);
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
        if (!block) return nullptr;
        try {
            fBlocks.reserve(fBlocks.size() + 1);
            fBlockSize.reserve(fBlockSize.size() + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        fBlocks.push_back(std::move(block));
        fBlockSize.push_back(size);
        fFill = 0;
    }
    const Slot block = Slot(fBlocks.size());
    *slot = (block << 16 | fFill) << 1;
    uint8_t* p = fBlocks.back().get() + fFill;
    fFill += uint32_t(need);
    return p;
}

CRecordDataStore::Slot CRecordDataStore::Write(const MLItem* item) {
    static thread_local std::string form;
    form.clear();
    if (!fCodec->Encode(item, &form)) return 0;
    const size_t need = VarLength(form.size()) + form.size();
    if (need > UINT32_MAX / 2) return 0;
    Slot slot = 0;
    uint8_t* p = Room(need, &slot);
    if (!p) return 0;
    size_t n = form.size();
    while (n >= 0x80) {
        *p++ = uint8_t(n) | 0x80;
        n >>= 7;
    }
    *p++ = uint8_t(n);
    std::memcpy(p, form.data(), form.size());
    fLive += need;
    return slot;
}

CRecordDataStore::Slot CRecordDataStore::Store(const MLItem* item) {
    if (Slot n = Write(item)) return n;
    // A row that has no compact form (the shapes or block numbers are used up, or no block could
    // be had) is kept as an item.
    MLItem* copy = MLItem::NewTrimmed(item);
    if (!copy) return 0;
    Slot n = HoldItem(copy);
    if (!n) MLItem::FreeTrimmed(copy);
    return n;
}

void CRecordDataStore::Release(Slot s) {
    if (!s) return;
    if (IsItem(s)) {
        MLItem::FreeTrimmed(ItemOf(s));
        fItems[s >> 1] = nullptr;
        try {
            fFreeItems.push_back(s >> 1);
        } catch (const std::bad_alloc&) {
            // The number is not used again.
        }
        // Once no row is an item the table of them goes too (a command may have lent out all).
        if (--fItemRows == 0) {
            std::vector<MLItem*>().swap(fItems);
            std::vector<uint32_t>().swap(fFreeItems);
        }
        return;
    }
    size_t n = 0;
    RowBytes(s, &n);
    const size_t total = VarLength(n) + n;
    fLive -= total;
    fDead += total;
}

void CRecordDataStore::Repack() {
    if (fDead < 4096 || fDead < fLive) return;
    // The live rows are copied in row order into new blocks; without memory for them the rows stay
    // where they are.
    std::vector<Slot> moved;
    try {
        moved.reserve(fRows.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    std::vector<std::unique_ptr<uint8_t[]>> oldBlocks;
    std::vector<uint32_t> oldSizes;
    oldBlocks.swap(fBlocks);
    oldSizes.swap(fBlockSize);
    const uint32_t oldFill = fFill;
    fFill = 0;
    for (Slot s : fRows) {
        if (!s || IsItem(s)) {
            moved.push_back(s);
            continue;
        }
        const uint8_t* from = oldBlocks[size_t(s >> 17) - 1].get() + ((s >> 1) & 0xFFFF);
        size_t n = 0, head = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = from[head++];
            n |= size_t(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
        }
        Slot at = 0;
        uint8_t* to = Room(head + n, &at);
        if (!to) {
            fBlocks.swap(oldBlocks);
            fBlockSize.swap(oldSizes);
            fFill = oldFill;
            return;
        }
        std::memcpy(to, from, head + n);
        moved.push_back(at);
    }
    fRows.swap(moved);
    fDead = 0;
}

void CRecordDataStore::RemoveRow(int32_t row) {
    if (row < 0 || row >= RowCount()) return;
    Release(fRows[size_t(row)]);
    fRows[size_t(row)] = 0;
    Repack();
}

void CRecordDataStore::Compact() {
    size_t kept = 0;
    for (size_t r = 0; r < fRows.size(); r++) {
        if (!fRows[r]) continue;
        fRows[kept] = fRows[r];
        fNameKeys[kept] = fNameKeys[r];
        fUnread[kept] = fUnread[r];
        kept++;
    }
    fRows.resize(kept);
    fNameKeys.resize(kept);
    fUnread.resize(kept);
    fRows.shrink_to_fit();
    fNameKeys.shrink_to_fit();
    fUnread.shrink_to_fit();
}

// The rows go; their room in the row table stays for the next listing, which starts its own base.
void CRecordDataStore::Clear() {
    for (MLItem* item : fItems) MLItem::FreeTrimmed(item);
    fItems.clear();
    fFreeItems.clear();
    fRows.clear();
    fNameKeys.clear();
    fUnread.clear();
    fBlocks.clear();
    fBlockSize.clear();
    fFill = 0;
    fLive = fDead = 0;
    fItemRows = 0;
    fCodec->Reset();
}

MLItem* CRecordDataStore::GetItem(int32_t row) {
    if (row < 0 || row >= RowCount()) return nullptr;
    Slot s = fRows[size_t(row)];
    if (!s) return nullptr;
    if (IsItem(s)) return ItemOf(s);
    MLItem& scratch = DecodeScratch();
    size_t n = 0;
    const uint8_t* bytes = RowBytes(s, &n);
    if (!fCodec->Decode(bytes, n, &scratch)) return nullptr;
    MLItem* item = MLItem::NewTrimmed(&scratch);
    if (!item) return nullptr;
    Slot held = HoldItem(item);
    if (!held) {
        MLItem::FreeTrimmed(item);
        return nullptr;
    }
    Release(s);
    fRows[size_t(row)] = held;
    Repack();
    return item;
}

const MLItem* CRecordDataStore::Peek(int32_t row, MLItem* scratch, bool fixedOnly) const {
    if (row < 0 || row >= RowCount()) return nullptr;
    Slot s = fRows[size_t(row)];
    if (!s) return nullptr;
    if (IsItem(s)) return ItemOf(s);
    size_t n = 0;
    const uint8_t* bytes = RowBytes(s, &n);
    const bool ok = fixedOnly ? fCodec->DecodeFixedOnly(bytes, n, scratch) : fCodec->Decode(bytes, n, scratch);
    return ok ? scratch : nullptr;
}

const MLItem* CRecordDataStore::PeekItem(int32_t row, MLItem* scratch) const { return Peek(row, scratch, false); }

const MLItem* CRecordDataStore::PeekFixed(int32_t row, MLItem* scratch) const { return Peek(row, scratch, true); }

int32_t CRecordDataStore::SetItem(int32_t row, const MLItem* item) {
    if (row < 0 || !item) return 7123;
    try {
        if (size_t(row) >= fRows.size()) {
            fNameKeys.resize(static_cast<size_t>(row) + 1, 0);
            fUnread.resize(static_cast<size_t>(row) + 1, false);
            fRows.resize(static_cast<size_t>(row) + 1, 0);
        }
    } catch (const std::bad_alloc&) {
        fNameKeys.resize(fRows.size());
        fUnread.resize(fRows.size());
        return 1002;
    }
    if (IsItem(fRows[size_t(row)])) {
        MLItem* own = ItemOf(fRows[size_t(row)]);
        return own == item || MLItem::CopyFrom(own, item) ? 0 : 1002;
    }
    Slot n = Store(item);
    if (!n) return 1002;
    Release(fRows[size_t(row)]);
    fRows[size_t(row)] = n;
    MarkRow(size_t(row), item);
    Repack();
    return 0;
}

int32_t CRecordDataStore::InsertItem(int32_t position, const MLItem* item) {
    if (position < 0 || !item) return 7123;
    if (size_t(position) >= fRows.size()) return SetItem(position, item);
    try {
        fRows.reserve(fRows.size() + 1);
        fNameKeys.reserve(fRows.size() + 1);
        fUnread.reserve(fRows.size() + 1);
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    Slot n = Store(item);
    if (!n) return 1002;
    // With the room reserved, no insert can fail.
    fRows.insert(fRows.begin() + position, n);
    fNameKeys.insert(fNameKeys.begin() + position, 0);
    fUnread.insert(fUnread.begin() + position, false);
    MarkRow(size_t(position), item);
    return 0;
}

int32_t CRecordDataStore::CopyItem(int32_t row, MLItem* out) const {
    if (!RowPresent(row)) return 7123;
    Slot s = fRows[size_t(row)];
    if (IsItem(s)) return MLItem::CopyFrom(out, ItemOf(s)) ? 0 : 1002;
    size_t n = 0;
    const uint8_t* bytes = RowBytes(s, &n);
    return fCodec->Decode(bytes, n, out) ? 0 : 1002;
}

int32_t CRecordDataStore::Reserve(int32_t count, int32_t step) {
    reserved = count;
    growStep = step;
    try {
        fRows.reserve(static_cast<size_t>(std::max(count, 0)));
        fNameKeys.reserve(static_cast<size_t>(std::max(count, 0)));
        fUnread.reserve(static_cast<size_t>(std::max(count, 0)));
    } catch (const std::bad_alloc&) {
        return 6001;
    }
    return 0;
}

void CRecordDataStore::Settle() {
    if (!fItemRows) return;
    for (size_t r = 0; r < fRows.size(); r++) {
        Slot& s = fRows[r];
        if (!IsItem(s)) continue;
        MLItem* item = ItemOf(s);
        Slot n = Write(item);
        if (!n) continue;  // stays an item
        MarkRow(r, item);
        Release(s);
        s = n;
    }
    Repack();
}

void CRecordDataStore::KeepMessageFields(const uint16_t* ids, size_t count) { fCodec->KeepFields(ids, count); }
void CRecordDataStore::KeepAllFields() { fCodec->KeepAll(); }
bool CRecordDataStore::KeepsField(const MLItem* item, uint16_t fieldID) const { return fCodec->Keeps(item, fieldID); }
const MLItem* CRecordDataStore::AsKept(const MLItem* item, MLItem* scratch) const { return fCodec->Filter(item, scratch); }

void CRecordDataStore::ShrinkToFit() {
    if (fBlocks.empty() || fFill == fBlockSize.back()) return;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[std::max<uint32_t>(fFill, 1)]);
    if (!block) return;
    std::memcpy(block.get(), fBlocks.back().get(), fFill);
    fBlocks.back() = std::move(block);
    fBlockSize.back() = fFill;
}

size_t CRecordDataStore::BlockBytes() const {
    size_t n = 0;
    for (uint32_t b : fBlockSize) n += b;
    return n;
}
