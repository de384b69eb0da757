// Message-list items: life cycle, field storage (inline area and heap block), deep copies and the
// flat image.
#include <algorithm>
#include <cstring>
#include <new>

#include "data/ml_item.h"
#include "src/ml_item_records.h"

namespace {

void FreeHeap(MLItem* item) {
    delete[] item->heapData;
    item->heapData = nullptr;
    item->dataCapacity = item->inlineCapacity;
}

// Releases the storage and resets everything but the inline capacity.
void Reset(MLItem* item) {
    FreeHeap(item);
    MLItem::DropIndex(item);
    static_cast<MLItemFixed&>(*item) = MLItemFixed();
    item->dataLength = 0;
    item->dataCapacity = item->inlineCapacity;
}

// Storage lengths carried in the flat image behind the fixed part.
struct FlatLengths {
    int32_t dataLength;
    int32_t indexCount;
};

constexpr size_t kFlatHead = sizeof(MLItemFixed) + sizeof(FlatLengths);

// Where the inline area begins: the bytes a trimmed item takes before its room.
size_t InlineOffset() {
    static const size_t offset = [] {
        static const MLItem probe;
        return size_t(probe.inlineData - reinterpret_cast<const uint8_t*>(&probe));
    }();
    return offset;
}

}  // namespace

MLItem::MLItem() noexcept { std::memset(inlineData, 0, sizeof inlineData); }

MLItem::MLItem(const MLItem& other) : MLItem() { CopyFrom(this, &other); }

// The inline area beyond the room is not there: nothing here touches it.
MLItem::MLItem(TrimmedRoom room) noexcept
    : inlineCapacity(room.room), dataCapacity(room.room), inlineRoom(room.room) {}

MLItem* MLItem::NewTrimmed(const MLItem* from) {
    if (!from) return nullptr;
    int32_t room = from->dataLength <= kInlineCapacity ? std::min((from->dataLength + 7) & ~7, kInlineCapacity) : 0;
    size_t bytes = (InlineOffset() + size_t(room) + alignof(MLItem) - 1) & ~(alignof(MLItem) - 1);
    void* raw = ::operator new(bytes, std::nothrow);
    if (!raw) return nullptr;
    MLItem* item = new (raw) MLItem(TrimmedRoom{room});
    if (!CopyFrom(item, from)) {
        FreeTrimmed(item);
        return nullptr;
    }
    return item;
}

void MLItem::FreeTrimmed(MLItem* item) {
    if (!item) return;
    item->~MLItem();
    ::operator delete(static_cast<void*>(item));
}

MLItem::MLItem(MLItem&& other) noexcept : MLItemFixed(other) {
    // The inline area is copied as far as it is used; the heap block and index change owner.
    inlineCapacity = other.inlineCapacity;
    dataLength = other.dataLength;
    dataCapacity = other.dataCapacity;
    heapData = other.heapData;
    fieldIndex = other.fieldIndex;
    indexCount = other.indexCount;
    indexCapacity = other.indexCapacity;
    if (!heapData) {
        std::memcpy(inlineData, other.inlineData, size_t(dataLength));
        std::memset(inlineData + dataLength, 0, sizeof inlineData - size_t(dataLength));
    } else {
        std::memset(inlineData, 0, sizeof inlineData);
    }
    other.heapData = nullptr;
    other.fieldIndex = nullptr;
    other.indexCount = -1;
    other.indexCapacity = 0;
    other.dataLength = 0;
    other.dataCapacity = other.inlineCapacity;
}

MLItem& MLItem::operator=(const MLItem& other) {
    CopyFrom(this, &other);
    return *this;
}

MLItem& MLItem::operator=(MLItem&& other) noexcept {
    if (this == &other) return *this;
    FreeHeap(this);
    DropIndex(this);
    static_cast<MLItemFixed&>(*this) = other;
    if (other.heapData) {
        heapData = other.heapData;
        dataCapacity = other.dataCapacity;
        dataLength = other.dataLength;
        other.heapData = nullptr;
        other.dataCapacity = other.inlineCapacity;
    } else if (other.dataLength <= inlineCapacity) {
        std::memcpy(inlineData, other.inlineData, size_t(other.dataLength));
        dataLength = other.dataLength;
    } else {
        // This item's inline area is smaller than the other's data: move them to a block of their
        // own; without memory the item keeps no field data.
        uint8_t* block = new (std::nothrow) uint8_t[size_t(other.dataLength)];
        if (block) {
            std::memcpy(block, other.inlineData, size_t(other.dataLength));
            heapData = block;
            dataCapacity = other.dataLength;
            dataLength = other.dataLength;
        } else {
            dataLength = 0;
        }
    }
    if (dataLength == other.dataLength) {
        fieldIndex = other.fieldIndex;
        indexCount = other.indexCount;
        indexCapacity = other.indexCapacity;
        other.fieldIndex = nullptr;
    }
    DropIndex(&other);
    other.dataLength = 0;
    return *this;
}

MLItem::~MLItem() {
    delete[] heapData;
    delete[] fieldIndex;
}

void MLItem::Init(MLItem* item) {
    item->inlineCapacity = item->inlineRoom;
    Reset(item);
    std::memset(item->inlineData, 0, size_t(item->inlineRoom));
}

void MLItem::Clear(MLItem* item) { Reset(item); }

bool MLItem::GrowFieldData(MLItem* item, size_t size) {
    if (size < size_t(item->dataLength) || size > size_t(INT32_MAX)) return false;
    uint8_t* block = new (std::nothrow) uint8_t[std::max<size_t>(size, 1)];
    if (!block) return false;
    if (item->dataLength) std::memcpy(block, GetFieldData(item), size_t(item->dataLength));
    delete[] item->heapData;
    item->heapData = block;
    item->dataCapacity = static_cast<int32_t>(size);
    return true;
}

// Room for `total` bytes of field data: inline while they fit, else a heap block of exactly that
// size. Honours the item's field-data limit.
bool MLItemReserveData(MLItem* item, size_t total) {
    if (item->fieldLimit && total > item->fieldLimit) return false;
    if (total <= size_t(item->dataCapacity)) return true;
    return MLItem::GrowFieldData(item, total);
}

bool MLItemSpliceData(MLItem* item, size_t at, size_t removeCount, const uint8_t* insert, size_t insertCount) {
    size_t length = size_t(item->dataLength);
    if (at > length || removeCount > length - at) return false;
    size_t total = length - removeCount + insertCount;
    if (insertCount > removeCount && !MLItemReserveData(item, total)) return false;
    uint8_t* d = item->heapData ? item->heapData : item->inlineData;
    size_t tail = length - at - removeCount;
    if (insertCount != removeCount && tail) std::memmove(d + at + insertCount, d + at + removeCount, tail);
    if (insertCount) std::memcpy(d + at, insert, insertCount);
    item->dataLength = static_cast<int32_t>(total);
    return true;
}

bool MLItemReplaceData(MLItem* item, const uint8_t* bytes, size_t length) {
    item->indexCount = -1;
    item->dataLength = 0;
    if (length > size_t(INT32_MAX)) return false;
    if (length > size_t(item->dataCapacity) && !MLItem::GrowFieldData(item, length)) return false;
    if (length) std::memcpy(item->heapData ? item->heapData : item->inlineData, bytes, length);
    item->dataLength = static_cast<int32_t>(length);
    return true;
}

bool MLItem::AppendFieldBytes(MLItem* item, const void* bytes, size_t length) {
    if (length && !bytes) return false;
    if (length > size_t(INT32_MAX) - size_t(item->dataLength)) return false;
    if (!MLItemSpliceData(item, size_t(item->dataLength), 0, static_cast<const uint8_t*>(bytes), length)) return false;
    DropIndex(item);
    return true;
}

bool MLItem::SetFieldBytes(MLItem* item, const void* bytes, size_t length) {
    item->dataLength = 0;
    DropIndex(item);
    return AppendFieldBytes(item, bytes, length);
}

void MLItem::SetInlineCapacity(MLItem* item, int32_t n) {
    n = std::clamp<int32_t>(n, 0, item->inlineRoom);
    item->inlineCapacity = n;
    if (!item->heapData) {
        item->dataCapacity = n;
        if (item->dataLength > n) {
            item->dataLength = n;
            DropIndex(item);
        }
    }
}

size_t MLItem::GetStoredSize(const MLItem* item) {
    return sizeof(MLItemFixed) + (item->heapData ? 0 : size_t(item->dataLength));
}

int MLItem::CopyFrom(MLItem* item, const MLItem* other) {
    if (item == other) return 1;
    FreeHeap(item);
    DropIndex(item);
    item->dataLength = 0;
    int ok = 1;
    if (other->dataLength > item->dataCapacity && !GrowFieldData(item, size_t(other->dataLength))) ok = 0;
    static_cast<MLItemFixed&>(*item) = *other;
    if (ok) {
        if (other->dataLength) std::memcpy(item->heapData ? item->heapData : item->inlineData, GetFieldData(other),
                                           size_t(other->dataLength));
        item->dataLength = other->dataLength;
        if (other->indexCount > 0 && other->fieldIndex) {
            FieldIndexEntry* copy = new (std::nothrow) FieldIndexEntry[size_t(other->indexCount)];
            if (copy) {
                std::copy(other->fieldIndex, other->fieldIndex + other->indexCount, copy);
                item->fieldIndex = copy;
                item->indexCount = other->indexCount;
                item->indexCapacity = other->indexCount;
            }
        } else if (other->indexCount == 0) {
            item->indexCount = 0;
        }
    } else {
        // No room for the data: the copy has none (and nothing is left to convert).
        item->dataLength = 0;
        item->indexCount = 0;
        item->convertPending = false;
    }
    return ok;
}

bool MLItem::Detach(MLItem* item) {
    // A bytewise copy shares the original's heap block and index; give it its own block and let the
    // index be rebuilt on use.
    item->fieldIndex = nullptr;
    item->indexCount = -1;
    item->indexCapacity = 0;
    if (!item->heapData) return true;
    const uint8_t* shared = item->heapData;
    uint8_t* block = new (std::nothrow) uint8_t[std::max<size_t>(size_t(item->dataCapacity), 1)];
    if (!block) {
        item->heapData = nullptr;
        item->dataCapacity = item->inlineCapacity;
        item->dataLength = 0;
        return false;
    }
    std::memcpy(block, shared, size_t(item->dataLength));
    item->heapData = block;
    return true;
}

// ---- the index array ----------------------------------------------------------------------------

bool MLItem::GrowIndex(const MLItem* item, int32_t n) {
    int32_t cap = item->indexCapacity;
    if (n <= 0) {
        n = cap * 11 / 10;
        if (n - cap < 8) n = cap + 8;
    }
    if (n < std::max(item->indexCount, 0)) return false;
    FieldIndexEntry* grown = new (std::nothrow) FieldIndexEntry[size_t(n)];
    if (!grown) return false;
    if (item->indexCount > 0) std::copy(item->fieldIndex, item->fieldIndex + item->indexCount, grown);
    delete[] item->fieldIndex;
    item->fieldIndex = grown;
    item->indexCapacity = n;
    return true;
}

void MLItem::DropIndex(MLItem* item) {
    delete[] item->fieldIndex;
    item->fieldIndex = nullptr;
    item->indexCount = -1;
    item->indexCapacity = 0;
}

// ---- flat image ---------------------------------------------------------------------------------

size_t MLItem::GetFlatSize(const MLItem* item) {
    return kFlatHead + size_t(item->dataLength) +
           (item->indexCount > 0 ? sizeof(FieldIndexEntry) * size_t(item->indexCount) : 0);
}

bool MLItem::Flatten(const MLItem* item, void* out, size_t size) {
    if (!out || size < GetFlatSize(item)) return false;
    uint8_t* p = static_cast<uint8_t*>(out);
    std::memcpy(p, static_cast<const MLItemFixed*>(item), sizeof(MLItemFixed));
    FlatLengths lengths{item->dataLength, item->indexCount};
    std::memcpy(p + sizeof(MLItemFixed), &lengths, sizeof lengths);
    p += kFlatHead;
    if (item->dataLength) std::memcpy(p, GetFieldData(item), size_t(item->dataLength));
    p += item->dataLength;
    if (item->indexCount > 0)
        std::memcpy(p, item->fieldIndex, sizeof(FieldIndexEntry) * size_t(item->indexCount));
    return true;
}

bool MLItem::Unflatten(MLItem* item, const void* image, size_t size) {
    int32_t keepInline = item->inlineCapacity;
    if (!image || size < kFlatHead) {
        Init(item);
        SetInlineCapacity(item, keepInline);
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(image);
    FlatLengths lengths;
    std::memcpy(&lengths, p + sizeof(MLItemFixed), sizeof lengths);
    FreeHeap(item);
    DropIndex(item);
    item->dataLength = 0;
    std::memcpy(static_cast<MLItemFixed*>(item), p, sizeof(MLItemFixed));
    // The image's bool members are taken as bytes; keep them to 0 and 1.
    item->complete = p[offsetof(MLItemFixed, complete)] != 0;
    item->convertPending = p[offsetof(MLItemFixed, convertPending)] != 0;
    size_t indexBytes = lengths.indexCount > 0 ? sizeof(FieldIndexEntry) * size_t(lengths.indexCount) : 0;
    if (lengths.dataLength < 0 || size - kFlatHead < size_t(lengths.dataLength) ||
        size - kFlatHead - size_t(lengths.dataLength) < indexBytes)
        return false;
    p += kFlatHead;
    if (lengths.dataLength > item->dataCapacity) {
        uint8_t* block = new (std::nothrow) uint8_t[size_t(lengths.dataLength)];
        if (!block) return false;
        item->heapData = block;
        item->dataCapacity = lengths.dataLength;
    }
    if (lengths.dataLength) std::memcpy(item->heapData ? item->heapData : item->inlineData, p, size_t(lengths.dataLength));
    item->dataLength = lengths.dataLength;
    p += lengths.dataLength;
    if (lengths.indexCount > 0) {
        FieldIndexEntry* entries = new (std::nothrow) FieldIndexEntry[size_t(lengths.indexCount)];
        if (entries) {
            std::memcpy(entries, p, indexBytes);
            // The entries are trusted only when they name every whole record of these data, in
            // order; otherwise the index is rebuilt from the data on the next lookup.
            FieldRecordView r;
            int32_t records = 0;
            for (size_t at = 0; ParseFieldRecord(GetFieldData(item), size_t(item->dataLength), at, &r);
                 at += r.head + r.storedLength)
                records++;
            bool sound = records == lengths.indexCount;
            for (int32_t i = 0; i < lengths.indexCount && sound; i++) {
                const FieldIndexEntry& e = entries[i];
                sound = ParseFieldRecord(GetFieldData(item), size_t(item->dataLength), e.offset, &r) &&
                        int16_t(r.id) == e.id &&
                        (i == 0 || entries[i - 1].id < e.id ||
                         (entries[i - 1].id == e.id && entries[i - 1].offset < e.offset));
            }
            if (sound) {
                item->fieldIndex = entries;
                item->indexCount = lengths.indexCount;
                item->indexCapacity = lengths.indexCount;
            } else {
                delete[] entries;
            }
        }
    }
    return true;
}
