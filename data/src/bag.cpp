// The keyed value bag.
#include "data/bag.h"

#include <cstring>
#include <new>

bool IsBagIntKind(int16_t kind) { return kind == 7 || kind == 14 || kind == 114 || kind == 132 || kind == 133; }

void tBagEntry::FreeData() {
    if (flags & 1) {
        delete[] data.block;
        data.block = nullptr;
        flags &= ~1u;
    }
}

void tBagEntry::Reset() {
    FreeData();
    id = -1;
    index = 0;
    size = 0;
    kind = 0;
    flags = 0;
    std::memset(data.bytes, 0, sizeof data.bytes);
}

bool tBagEntry::Set(int32_t newID, int32_t newIndex, int16_t newKind, const void* bytes, int32_t n) {
    Reset();
    if (n < 0) n = 0;
    uint8_t* target = data.bytes;
    if (n > kBagInlineBytes) {
        uint8_t* block = new (std::nothrow) uint8_t[size_t(n)];
        if (!block) return false;
        data.block = block;
        flags |= 1;
        target = block;
    }
    id = newID;
    index = newIndex;
    kind = newKind;
    size = n;
    if (n && bytes) std::memcpy(target, bytes, size_t(n));
    else if (n) std::memset(target, 0, size_t(n));
    return true;
}

bool tBagEntry::Assign(const tBagEntry& other) {
    if (&other == this) return true;
    return Set(other.id, other.index, other.kind, other.Bytes(), other.size);
}

bool tBagEntry::CopyFrom(const tBagEntry& other) {
    flags = 0;
    Reset();
    return Assign(other);
}

bool tBagEntry::GetInt(int32_t* out) const {
    if (!IsBagIntKind(kind) || size < 4) return false;
    std::memcpy(out, Bytes(), 4);
    return true;
}

const uint8_t* tBagEntry::GetData(int32_t* outSize, int16_t* ioKind) const {
    if (*ioKind != -1 && *ioKind != kind) return nullptr;
    *ioKind = kind;
    *outSize = size;
    return Bytes();
}

namespace {

// Key order: id, index, kind, all signed. With matchAny a kind of -1 on either side is equal.
int CompareKey(const tBagEntry& e, int32_t id, int32_t index, int16_t kind, bool matchAny) {
    if (e.id != id) return e.id < id ? -1 : 1;
    if (e.index != index) return e.index < index ? -1 : 1;
    if (matchAny && (e.kind == -1 || kind == -1)) return 0;
    if (e.kind != kind) return e.kind < kind ? -1 : 1;
    return 0;
}

}  // namespace

CBag::CBag() {
    for (int i = 0; i < 11; i++) {
        runBase[i] = 0;
        lastIndex[i] = -1;
    }
}

CBag::~CBag() { Clear(); }

void CBag::Clear() {
    for (int32_t i = 0; i < count; i++) entries[i].FreeData();
    delete[] entries;
    entries = nullptr;
    count = capacity = 0;
    keep = 0;
}

int32_t CBag::LowerBound(int32_t id, int32_t index, int16_t kind) const {
    int32_t lo = 0, hi = count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (CompareKey(entries[mid], id, index, kind, false) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

tBagEntry* CBag::Find(int32_t id, int32_t index, int16_t kind) const {
    int32_t lo = 0, hi = count - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = CompareKey(entries[mid], id, index, kind, true);
        if (c == 0) return &entries[mid];
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

bool CBag::Add(const tBagEntry& entry) {
    // An entry of this bag may move or change below: only then is its value copied first.
    tBagEntry held;
    const tBagEntry* source = &entry;
    if (count && &entry >= entries && &entry < entries + count) {
        if (!held.CopyFrom(entry)) return false;
        source = &held;
    }
    int32_t id = source->id, index = source->index;
    const int16_t kind = source->kind;
    if (id >= kBagAutoFirst && id <= kBagAutoLast) {
        int k = id - kBagAutoFirst;
        if (index == 0) runBase[k] = lastIndex[k] + 1;
        index += runBase[k];
        lastIndex[k] = index;
    }
    bool ok = true;
    tBagEntry* found = count ? Find(id, index, kind) : nullptr;
    if (found) {
        ok = found->Set(id, index, kind, source->Bytes(), source->size);
    } else {
        if (count == capacity) {
            tBagEntry* grown = new (std::nothrow) tBagEntry[size_t(capacity) + 16];
            if (!grown) {
                held.FreeData();
                return false;
            }
            // Entries move bytewise: an owned block passes to the new array.
            if (count) std::memcpy(static_cast<void*>(grown), entries, sizeof(tBagEntry) * size_t(count));
            delete[] entries;
            entries = grown;
            capacity += 16;
        }
        int32_t at = LowerBound(id, index, kind);
        if (at < count)
            std::memmove(static_cast<void*>(&entries[at + 1]), &entries[at], sizeof(tBagEntry) * size_t(count - at));
        entries[at].flags = 0;
        ok = entries[at].Set(id, index, kind, source->Bytes(), source->size);
        if (ok) count++;
        else if (at < count)
            std::memmove(static_cast<void*>(&entries[at]), &entries[at + 1], sizeof(tBagEntry) * size_t(count - at));
    }
    held.FreeData();
    return ok;
}

void CBag::Remove(tBagEntry* entry) {
    if (!entry) return;
    if (entry < entries || entry >= entries + count) return;
    entry->FreeData();
    int32_t at = int32_t(entry - entries);
    if (at + 1 < count)
        std::memmove(static_cast<void*>(&entries[at]), &entries[at + 1], sizeof(tBagEntry) * size_t(count - at - 1));
    count--;
    entries[count].flags = 0;
}

void CBag::RemoveAll(int32_t id, int32_t index, int16_t kind) {
    while (tBagEntry* e = Find(id, index, kind)) Remove(e);
}

const uint8_t* CBag::GetData(int32_t id, int32_t index, int32_t* size) const {
    tBagEntry* e = Find(id, index, 0);
    if (!e) return nullptr;
    int16_t kind = 0;
    return e->GetData(size, &kind);
}

const uint8_t* CBag::GetDataOfKind(int32_t id, int32_t index, int32_t* size, int16_t kind) const {
    tBagEntry* e = Find(id, index, kind);
    if (!e) return nullptr;
    int16_t any = -1;
    return e->GetData(size, &any);
}

const uint8_t* CBag::GetDataAnyKind(int32_t id, int32_t index, int32_t* size, int16_t* kind) const {
    tBagEntry* e = Find(id, index, -1);
    if (!e) return nullptr;
    int16_t any = -1;
    const uint8_t* d = e->GetData(size, &any);
    if (kind) *kind = any;
    return d;
}

bool CBag::GetInt(int32_t id, int32_t index, int32_t* out, int16_t kind) const {
    tBagEntry* e = Find(id, index, kind);
    return e && e->GetInt(out);
}

bool CBag::SetEntry(int32_t id, int32_t index, int16_t kind, int16_t findKind, const void* data, int32_t size) {
    if (id < kBagAutoFirst || id > kBagAutoLast) {
        if (tBagEntry* e = Find(id, index, findKind)) {
            if (keep) return true;
            return e->Set(id, index, kind, data, size);
        }
    }
    tBagEntry entry;
    if (!entry.Set(id, index, kind, data, size)) return false;
    bool ok = Add(entry);
    entry.FreeData();
    return ok;
}

bool CBag::SetData(int32_t id, int32_t index, const void* data, int32_t size) {
    return SetEntry(id, index, 0, 0, data, size);
}

bool CBag::SetDataOfKind(int32_t id, int32_t index, int16_t kind, const void* data, int32_t size) {
    return SetEntry(id, index, kind, kind, data, size);
}

bool CBag::SetInt(int32_t id, int32_t index, int32_t value, int16_t kind) {
    return SetEntry(id, index, kind, kind, &value, 4);
}

void CBag::ForEachEntry(EntryProc proc, bool backward, void* context) {
    if (backward) {
        for (int32_t i = count - 1; i >= 0; i--)
            if (!proc(&entries[i], context)) return;
    } else {
        for (int32_t i = 0; i < count; i++)
            if (!proc(&entries[i], context)) return;
    }
}

void CBag::ForEachFrom(EntryProc proc, bool backward, int32_t id, int32_t index, int16_t kind, void* context) {
    if (count == 0) return;
    int32_t at = LowerBound(id, index, kind);
    if (at >= count) return;
    if (backward) {
        for (int32_t i = at - 1; i >= 0; i--)
            if (!proc(&entries[i], context)) return;
    } else {
        for (int32_t i = at; i < count; i++)
            if (!proc(&entries[i], context)) return;
    }
}

void CBag::ShiftIndicesUp(int32_t id, int32_t index, int16_t kind) {
    for (int32_t i = LowerBound(id, index, kind); i < count && entries[i].id == id; i++) entries[i].index++;
}

void CBag::ShiftIndicesDown(int32_t id, int32_t index, int16_t kind) {
    for (int32_t i = LowerBound(id, index, kind); i < count && entries[i].id == id; i++) entries[i].index--;
}
