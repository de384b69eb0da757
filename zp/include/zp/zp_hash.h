// Hash table of byte-string entries with incremental rehashing, and its iterators.
//
// Entries are copied in; an entry's key is whatever part of it the hash and compare callbacks
// look at (by default the whole entry). The table doubles when its load passes the maximum and
// then moves the entries of the previous bucket array a few at a time during later inserts and
// removals. Iterators attached to a table stay valid while entries are removed. Tables take no
// locks.
//
// The default hash starts from a random value of its own table, so keys that come from peers
// cannot be chosen to collide. Callbacks that hash peer keys should do the same with HashSeed().
#pragma once

#include "zp/zp_types.h"

#include <cstdint>

// One-at-a-time hash over the bytes (taken as signed), from the start value h.
uint64_t ZPHashBytes(const void* bytes, uint64_t length, uint64_t start);

class CHashTableIterator;

class CHashTable {
public:
    enum : int { kOpInsert = 0, kOpRemove = 1, kOpFind = 2 };
    typedef uint64_t (*HashFunc)(const void* key, uint64_t keyLength, void* user, int op);
    typedef bool (*CompareFunc)(const void* key, uint64_t keyLength, const void* data, uint64_t size, void* user,
                                int op);

    struct Array {
        uint8_t* block = nullptr;
        uint64_t count = 0;
        uint64_t buckets = 0;
        uint64_t position = 0;
    };

    CHashTable(uint64_t inlineSize, HashFunc hash, CompareFunc compare, void* user);
    CHashTable(uint64_t inlineSize, uint64_t initialSize, uint16_t maxLoad, HashFunc hash, CompareFunc compare,
               void* user);
    virtual ~CHashTable();
    CHashTable(const CHashTable&) = delete;
    CHashTable& operator=(const CHashTable&) = delete;

    virtual void Clear();
    virtual uint64_t Hash(const void* key, uint64_t keyLength, void* user, int op);
    virtual bool Compare(const void* key, uint64_t keyLength, const void* data, uint64_t size, void* user, int op);
    // One step of moving entries from source to target (null target: drop them).
    virtual bool Migrate(Array* source, Array* target);

    // Makes the key plain: the first keyLength bytes of each entry (shorter entries never match),
    // hashed with ZPHashBytes from the table's seed and compared byte for byte, without calling
    // through Hash and Compare or the callbacks. Only while the table holds no entries (false
    // otherwise); 0 goes back to the callbacks. Inserts pass whole entries, finds and removes
    // the bare key of that length.
    bool SetPlainKey(uint64_t keyLength);
    uint64_t PlainKeyLength() const { return fPlainKey; }

    // Adds the entry, or replaces the data of the entry whose key matches; false when memory ran out.
    bool Insert(const void* data, uint64_t size);
    void Remove(const void* key, uint64_t keyLength);
    // The pointer points into the table's own storage, valid until the entry changes.
    bool Lookup(const void* key, uint64_t keyLength, void** data = nullptr, uint64_t* size = nullptr);
    bool LookupCopy(const void* key, uint64_t keyLength, void* buffer, uint64_t* size);
    bool LookupFixed(const void* key, uint64_t keyLength, void* buffer, uint64_t size);
    bool LookupSized(const void* key, uint64_t keyLength, void** data, uint64_t expectedSize);
    uint64_t MemoryUse() const;

    uint64_t Count() const { return fCurrent.count + fPrevious.count; }
    uint64_t HashSeed() const { return fSeed; }
    const Array& CurrentArray() const { return fCurrent; }
    const Array& PreviousArray() const { return fPrevious; }

    // An entry's bytes and size, for the slots iterators hand out.
    const void* EntryData(const void* slot) const;
    uint64_t EntrySize(const void* slot) const;

private:
    friend class CHashTableIterator;

    uint8_t* SlotAt(const Array& a, uint64_t i) const { return a.block + i * fSlotBytes; }
    // A bucket count with its reciprocal: the bucket of a hash without a division.
    struct Divisor {
        uint64_t d = 0;
        unsigned __int128 m = 0;
    };
    uint64_t BucketOf(const Array& a, uint64_t hash);
    uint64_t KeyHash(const void* key, uint64_t keyLength, int op);
    bool KeyMatches(const void* key, uint64_t keyLength, uint8_t* slot, int op);
    // Searches one array; `op` is the operation code handed to the compare callback (the insert
    // passes 0 because its key is the whole new entry), `unlink` removes the match.
    uint8_t* Find(Array& a, uint64_t hash, const void* key, uint64_t keyLength, int op, bool unlink = false);
    uint8_t* Add(Array& a, uint64_t hash);
    void Unlink(Array& a, uint64_t bucket, uint8_t* slot, uint8_t* pred);
    void FreeData(uint8_t* slot);
    bool GrowthStep();
    uint8_t* DataArea(uint8_t* slot) const;

    HashFunc fHashFunc;
    CompareFunc fCompareFunc;
    void* fUser;
    uint64_t fInlineSize;
    uint16_t fMaxLoad;
    uint64_t fInitialSize;
    Array fCurrent;
    Array fPrevious;
    CHashTableIterator* fIterators;
    uint64_t fSlotBytes;
    uint64_t fSeed;
    uint64_t fPlainKey = 0;
    Divisor fDivisors[2];
};

class CHashTableIterator {
public:
    CHashTableIterator() { Init(); }
    ~CHashTableIterator() { Detach(); }
    CHashTableIterator(const CHashTableIterator&) = delete;
    CHashTableIterator& operator=(const CHashTableIterator&) = delete;

    void Init();
    void Attach(CHashTable* table);
    void Detach();
    // The entry the iterator stands on (then moves on); null at the end.
    const void* Next();
    bool NextCopy(void* buffer, uint64_t* size);
    bool NextFixed(void* buffer, uint64_t size) { return NextCopy(buffer, &size); }
    bool NextPtr(void** data, uint64_t* size);

private:
    friend class CHashTable;
    void Position();
    void MoveOn();

    CHashTable* fTable;
    CHashTableIterator* fNext;
    CHashTableIterator* fPrev;
    bool fDone;
    uint8_t* fCurrent;
    uint8_t fPhase;
    uint64_t fBucket;
};
