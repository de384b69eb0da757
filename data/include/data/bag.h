// A keyed value bag: small typed values under a key of id, index and kind, kept sorted by key in
// one array. For the ids 13400 to 13410 the bag numbers the indexes itself, so that repeated
// groups of values can be added one group after another.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kBagAutoFirst = 13400;
constexpr int32_t kBagAutoLast = 13410;
constexpr int32_t kBagInlineBytes = 48;

struct tBagEntry {
    int32_t id = -1;
    int32_t index = 0;
    int32_t size = 0;
    int16_t kind = 0;   // 0 untyped data; -1 in a search key matches every kind
    uint16_t flags = 0; // bit 0: the data lie in a block the entry owns
    union {
        uint8_t bytes[kBagInlineBytes];
        uint8_t* block;
    } data{};

    // Frees an owned block and empties the entry (id -1).
    void Reset();
    void FreeData();
    // Stores the key and a copy of the data (inline up to 48 bytes); false when no block can be had.
    bool Set(int32_t id, int32_t index, int16_t kind, const void* bytes, int32_t size);
    bool Assign(const tBagEntry& other);
    bool CopyFrom(const tBagEntry& other);
    // The 32-bit value of an integer kind (7, 14, 114, 132, 133); false for other kinds.
    bool GetInt(int32_t* out) const;
    // The data when *kind is -1 or the entry's kind; *kind and *size get the entry's.
    const uint8_t* GetData(int32_t* size, int16_t* kind) const;
    const uint8_t* Bytes() const { return (flags & 1) ? data.block : data.bytes; }
};

bool IsBagIntKind(int16_t kind);

class CBag {
public:
    typedef bool (*EntryProc)(tBagEntry* entry, void* context);

    CBag();
    virtual ~CBag();
    CBag(const CBag&) = delete;
    CBag& operator=(const CBag&) = delete;

    void Clear();
    virtual bool Add(const tBagEntry& entry);
    virtual void Remove(tBagEntry* entry);
    tBagEntry* Find(int32_t id, int32_t index, int16_t kind) const;
    void RemoveAll(int32_t id, int32_t index, int16_t kind);
    int32_t LowerBound(int32_t id, int32_t index, int16_t kind) const;

    const uint8_t* GetData(int32_t id, int32_t index, int32_t* size) const;
    const uint8_t* GetDataOfKind(int32_t id, int32_t index, int32_t* size, int16_t kind) const;
    const uint8_t* GetDataAnyKind(int32_t id, int32_t index, int32_t* size, int16_t* kind) const;
    bool GetInt(int32_t id, int32_t index, int32_t* out, int16_t kind) const;

    bool SetData(int32_t id, int32_t index, const void* data, int32_t size);
    bool SetDataOfKind(int32_t id, int32_t index, int16_t kind, const void* data, int32_t size);
    bool SetInt(int32_t id, int32_t index, int32_t value, int16_t kind);

    void ForEachEntry(EntryProc proc, bool backward, void* context);
    void ForEachFrom(EntryProc proc, bool backward, int32_t id, int32_t index, int16_t kind, void* context);
    void ShiftIndicesUp(int32_t id, int32_t index, int16_t kind);
    void ShiftIndicesDown(int32_t id, int32_t index, int16_t kind);

    int32_t Count() const { return count; }
    const tBagEntry* EntryAt(int32_t i) const { return i >= 0 && i < count ? &entries[i] : nullptr; }

    tBagEntry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    uint32_t keep = 0;  // non-zero: an existing entry is not overwritten by the Set operations
    int32_t runBase[11];
    int32_t lastIndex[11];

private:
    bool SetEntry(int32_t id, int32_t index, int16_t kind, int16_t findKind, const void* data, int32_t size);
};
