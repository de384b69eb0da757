// Hash table with incremental rehashing.
//
// A slot: next (8 bytes), size (8), hash (8), flags (1) and padding to 32, then the data area:
// the inline size rounded up to 16 bytes, at least 16 (the entry's bytes, or a pointer to a
// separate block for a longer entry). Slots are a multiple of 16 bytes and the arrays and nodes
// come 16-byte aligned from the heap, so an entry sits aligned for any type it holds. Bucket slots sit in the array block; further entries of a bucket are overflow nodes of
// the same layout chained behind the bucket slot.
#include "zp/zp_hash.h"

#include "zp/zp_mem.h"

#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

constexpr uint64_t kOffNext = 0;
constexpr uint64_t kOffSize = 8;
constexpr uint64_t kOffHash = 16;
constexpr uint64_t kOffFlags = 24;
constexpr uint64_t kOffData = 32;
constexpr uint64_t kAlign = 16;

constexpr uint64_t SlotBytes(uint64_t inlineSize) {
    uint64_t area = inlineSize < kAlign ? kAlign : inlineSize;
    return kOffData + (area + kAlign - 1) / kAlign * kAlign;
}
constexpr uint8_t kInUse = 1;
constexpr uint8_t kHandedOver = 2;
constexpr int kMigrateBudget = 10;

inline uint8_t* NextOf(const uint8_t* s) {
    uint8_t* p;
    memcpy(&p, s + kOffNext, sizeof p);
    return p;
}
inline void SetNext(uint8_t* s, uint8_t* n) { memcpy(s + kOffNext, &n, sizeof n); }
inline uint8_t& FlagsOf(uint8_t* s) { return s[kOffFlags]; }
inline uint64_t SizeOf(const uint8_t* s) {
    uint64_t v;
    memcpy(&v, s + kOffSize, 8);
    return v;
}
inline void SetSize(uint8_t* s, uint64_t v) { memcpy(s + kOffSize, &v, 8); }
inline uint64_t HashOf(const uint8_t* s) {
    uint64_t v;
    memcpy(&v, s + kOffHash, 8);
    return v;
}
inline void SetHash(uint8_t* s, uint64_t v) { memcpy(s + kOffHash, &v, 8); }

// A per-table random start value: one random seed for the process, mixed per table.
uint64_t NextTableSeed() {
    static std::atomic<uint64_t> state{0};
    uint64_t s = state.load(std::memory_order_relaxed);
    if (s == 0) {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            seed = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 32) ^ uint64_t(uintptr_t(&ts));
        }
        seed |= 1;
        uint64_t expected = 0;
        state.compare_exchange_strong(expected, seed);
    }
    // splitmix64
    uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The folded 128-bit product: every input bit reaches every output bit in one multiply.
inline uint64_t Fold(uint64_t a, uint64_t b) {
    unsigned __int128 p = (unsigned __int128)a * b;
    return uint64_t(p) ^ uint64_t(p >> 64);
}

// The hash of plain keys: eight bytes a step, seeded per table so that peers cannot choose keys
// that share a bucket. A byte-at-a-time hash costs about five dependent operations per byte,
// which for short keys is most of a lookup.
uint64_t PlainHash(const void* key, uint64_t length, uint64_t seed) {
    constexpr uint64_t k1 = 0xA0761D6478BD642Full, k2 = 0xE7037ED1A0B428DBull, k3 = 0x8EBC6AF09C88C6E3ull;
    const auto* p = (const uint8_t*)key;
    uint64_t h = seed ^ Fold(length ^ k1, k2);
    while (length >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = Fold(h ^ w ^ k1, k2 ^ (h >> 7));
        p += 8;
        length -= 8;
    }
    if (length) {
        uint64_t w = 0;
        memcpy(&w, p, length);
        h = Fold(h ^ w ^ k3, k2 ^ (h >> 7));
    }
    return Fold(h ^ k3, k1);
}

}  // namespace

uint64_t ZPHashBytes(const void* bytes, uint64_t length, uint64_t start) {
    const auto* p = (const int8_t*)bytes;
    uint64_t h = start;
    for (uint64_t i = 0; i < length; ++i) {
        h += uint64_t(int64_t(p[i]));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

// ---------------------------------------------------------------------------------------------

CHashTable::CHashTable(uint64_t inlineSize, HashFunc hash, CompareFunc compare, void* user)
    : CHashTable(inlineSize, 100, 100, hash, compare, user) {}

CHashTable::CHashTable(uint64_t inlineSize, uint64_t initialSize, uint16_t maxLoad, HashFunc hash,
                       CompareFunc compare, void* user)
    : fHashFunc(hash),
      fCompareFunc(compare),
      fUser(user),
      fInlineSize(inlineSize),
      fMaxLoad(maxLoad ? maxLoad : 100),
      fInitialSize(initialSize),
      fIterators(nullptr),
      fSlotBytes(SlotBytes(inlineSize)),
      fSeed(NextTableSeed()) {}

CHashTable::~CHashTable() { CHashTable::Clear(); }

uint64_t CHashTable::Hash(const void* key, uint64_t keyLength, void* user, int op) {
    if (fHashFunc) return fHashFunc(key, keyLength, user, op);
    return ZPHashBytes(key, keyLength, fSeed);
}

bool CHashTable::Compare(const void* key, uint64_t keyLength, const void* data, uint64_t size, void* user, int op) {
    if (fCompareFunc) return fCompareFunc(key, keyLength, data, size, user, op);
    return keyLength == size && (size == 0 || memcmp(key, data, size) == 0);
}

uint8_t* CHashTable::DataArea(uint8_t* slot) const {
    if (SizeOf(slot) <= fInlineSize) return slot + kOffData;
    uint8_t* p;
    memcpy(&p, slot + kOffData, sizeof p);
    return p;
}

const void* CHashTable::EntryData(const void* slot) const { return DataArea((uint8_t*)slot); }
uint64_t CHashTable::EntrySize(const void* slot) const { return SizeOf((const uint8_t*)slot); }

void CHashTable::FreeData(uint8_t* slot) {
    if (!(FlagsOf(slot) & kHandedOver) && SizeOf(slot) > fInlineSize) {
        uint8_t* p;
        memcpy(&p, slot + kOffData, sizeof p);
        ZPFree(p);
    }
    SetSize(slot, 0);
}

// hash % a.buckets by multiplying with a 128-bit reciprocal (exact for every 64-bit hash and
// bucket count); the two arrays' divisors are kept.
uint64_t CHashTable::BucketOf(const Array& a, uint64_t hash) {
    const uint64_t d = a.buckets;
    Divisor* v = fDivisors[0].d == d ? &fDivisors[0] : fDivisors[1].d == d ? &fDivisors[1] : nullptr;
    if (!v) {
        if (d <= 1) return 0;
        v = &fDivisors[fDivisors[0].d == fCurrent.buckets || fDivisors[0].d == fPrevious.buckets ? 1 : 0];
        v->d = d;
        v->m = ~(unsigned __int128)0 / d + 1;
    }
    if (d <= 1) return 0;
    unsigned __int128 low = v->m * hash;
    unsigned __int128 t = (unsigned __int128)uint64_t(low) * d;
    unsigned __int128 u = (unsigned __int128)uint64_t(low >> 64) * d + (t >> 64);
    return uint64_t(u >> 64);
}

uint64_t CHashTable::KeyHash(const void* key, uint64_t keyLength, int op) {
    if (!fPlainKey) return Hash(key, keyLength, fUser, op);
    // An entry shorter than the key hashes as it is and can never be found by a key.
    return PlainHash(key, keyLength, fSeed);
}

inline bool CHashTable::KeyMatches(const void* key, uint64_t keyLength, uint8_t* slot, int op) {
    if (!fPlainKey) return Compare(key, keyLength, DataArea(slot), SizeOf(slot), fUser, op);
    if (keyLength != fPlainKey || SizeOf(slot) < fPlainKey) return false;
    const uint8_t* data = DataArea(slot);
    if (fPlainKey == 8) {
        uint64_t a, b;
        memcpy(&a, key, 8);
        memcpy(&b, data, 8);
        return a == b;
    }
    return memcmp(key, data, fPlainKey) == 0;
}

bool CHashTable::SetPlainKey(uint64_t keyLength) {
    if (Count() != 0) return false;
    fPlainKey = keyLength;
    return true;
}

uint8_t* CHashTable::Find(Array& a, uint64_t hash, const void* key, uint64_t keyLength, int op, bool unlink) {
    if (a.buckets == 0 || a.count == 0) return nullptr;
    uint64_t bucket = BucketOf(a, hash);
    uint8_t* pred = nullptr;
    for (uint8_t* s = SlotAt(a, bucket); s && (FlagsOf(s) & kInUse); pred = s, s = NextOf(s)) {
        if (HashOf(s) != hash) continue;
        if (!KeyMatches(key, keyLength, s, op)) continue;
        if (unlink) {
            Unlink(a, bucket, s, pred);
            return nullptr;
        }
        return s;
    }
    return nullptr;
}

uint8_t* CHashTable::Add(Array& a, uint64_t hash) {
    if (a.buckets == 0) return nullptr;
    uint8_t* b = SlotAt(a, BucketOf(a, hash));
    if (FlagsOf(b) & kInUse) {
        auto* node = (uint8_t*)ZPCalloc(1, fSlotBytes);
        if (!node) return nullptr;
        memcpy(node, b, fSlotBytes);
        // Iterators standing on the bucket slot follow its entry into the node.
        for (CHashTableIterator* it = fIterators; it; it = it->fNext)
            if (it->fCurrent == b) it->fCurrent = node;
        memset(b, 0, fSlotBytes);
        SetNext(b, node);
    }
    FlagsOf(b) = kInUse;
    SetHash(b, hash);
    a.count++;
    return b;
}

void CHashTable::Unlink(Array& a, uint64_t bucket, uint8_t* slot, uint8_t* pred) {
    a.count--;
    if (pred) {
        uint8_t* succ = NextOf(slot);
        SetNext(pred, succ);
        for (CHashTableIterator* it = fIterators; it; it = it->fNext) {
            if (it->fCurrent != slot) continue;
            it->fCurrent = succ;
            if (!succ) it->fBucket++;  // the chain ends here: on to the next bucket
        }
        FreeData(slot);
        ZPFree(slot);
        return;
    }
    uint8_t* node = NextOf(slot);
    FreeData(slot);
    if (node) {
        for (CHashTableIterator* it = fIterators; it; it = it->fNext)
            if (it->fCurrent == node) it->fCurrent = slot;
        memcpy(slot, node, fSlotBytes);
        ZPFree(node);
        return;
    }
    for (CHashTableIterator* it = fIterators; it; it = it->fNext) {
        if (it->fCurrent != slot) continue;
        it->fCurrent = nullptr;
        it->fBucket++;
    }
    FlagsOf(slot) = 0;
    (void)bucket;
}

bool CHashTable::Migrate(Array* source, Array* target) {
    if (fIterators && target) return false;
    int budget = kMigrateBudget;
    for (uint64_t visited = 0; source->buckets && visited < source->buckets && budget > 0 && source->count > 0;
         ++visited) {
        uint64_t bucket = source->position % source->buckets;
        uint8_t* b = SlotAt(*source, bucket);
        while ((FlagsOf(b) & kInUse) && budget > 0) {
            if (target) {
                uint8_t* t = Add(*target, HashOf(b));
                if (!t) return false;
                uint8_t* keepNext = NextOf(t);
                memcpy(t, b, fSlotBytes);
                SetNext(t, keepNext);
                FlagsOf(t) = kInUse;
                FlagsOf(b) |= kHandedOver;
            }
            Unlink(*source, bucket, b, nullptr);
            budget--;
        }
        source->position++;
    }
    if (source->count == 0 && source->block) {
        ZPFree(source->block);
        *source = Array();
    }
    return true;
}

bool CHashTable::GrowthStep() {
    if (fPrevious.buckets) Migrate(&fPrevious, &fCurrent);
    if (fCurrent.buckets == 0) {
        uint64_t n = fInitialSize + 1;
        auto* block = (uint8_t*)ZPCalloc(n, fSlotBytes);
        if (!block) return false;
        fCurrent = Array{block, 0, n, 0};
    }
    uint64_t target = fCurrent.buckets;
    if (fCurrent.count * 100 > uint64_t(fMaxLoad) * fCurrent.buckets) target *= 2;
    if (target == fCurrent.buckets) return true;
    while (fPrevious.count > 0)
        if (!Migrate(&fPrevious, &fCurrent)) return true;  // no growth now; still correct, only fuller
    if (fPrevious.block) {
        ZPFree(fPrevious.block);
        fPrevious = Array();
    }
    auto* block = (uint8_t*)ZPCalloc(target, fSlotBytes);
    if (!block) return true;
    fPrevious = fCurrent;
    fCurrent = Array{block, 0, target, 0};
    // Iterators walking the old current array go on walking it as the previous one; those still
    // in the (empty) old previous array start on it from its first bucket.
    for (CHashTableIterator* it = fIterators; it; it = it->fNext) {
        if (it->fPhase == 1) {
            it->fPhase = 0;
        } else {
            it->fCurrent = nullptr;
            it->fBucket = 0;
        }
    }
    return true;
}

bool CHashTable::Insert(const void* data, uint64_t size) {
    GrowthStep();
    uint8_t* separate = nullptr;
    if (size > fInlineSize) {
        separate = (uint8_t*)ZPMalloc(size);
        if (!separate) return false;
        memcpy(separate, data, size);
    }
    // A plain key is the entry's first bytes; callbacks are handed the whole entry.
    const uint64_t keyLength = fPlainKey && size > fPlainKey ? fPlainKey : size;
    uint64_t hash = KeyHash(data, keyLength, kOpInsert);
    uint8_t* s = Find(fPrevious, hash, data, keyLength, kOpInsert);
    if (!s) s = Find(fCurrent, hash, data, keyLength, kOpInsert);
    if (!s) s = Add(fCurrent, hash);
    if (!s) {
        ZPFree(separate);
        return false;
    }
    FreeData(s);
    FlagsOf(s) &= ~kHandedOver;
    SetSize(s, size);
    if (separate)
        memcpy(s + kOffData, &separate, sizeof separate);
    else if (size)
        memmove(s + kOffData, data, size);  // the source may be this entry's own bytes
    return true;
}

void CHashTable::Remove(const void* key, uint64_t keyLength) {
    if (fPrevious.buckets) Migrate(&fPrevious, &fCurrent);
    uint64_t hash = KeyHash(key, keyLength, kOpRemove);
    Find(fPrevious, hash, key, keyLength, kOpRemove, true);
    Find(fCurrent, hash, key, keyLength, kOpRemove, true);
}

bool CHashTable::Lookup(const void* key, uint64_t keyLength, void** data, uint64_t* size) {
    uint64_t hash = KeyHash(key, keyLength, kOpFind);
    uint8_t* s = Find(fPrevious, hash, key, keyLength, kOpFind);
    if (!s) s = Find(fCurrent, hash, key, keyLength, kOpFind);
    if (!s) return false;
    if (data) *data = DataArea(s);
    if (size) *size = SizeOf(s);
    return true;
}

bool CHashTable::LookupCopy(const void* key, uint64_t keyLength, void* buffer, uint64_t* size) {
    void* data;
    uint64_t n;
    if (!Lookup(key, keyLength, &data, &n)) return false;
    if (!buffer) return true;
    if (size && *size >= n) {
        if (n) memcpy(buffer, data, n);
        *size = n;
        return true;
    }
    if (size) *size = n;
    return false;
}

bool CHashTable::LookupFixed(const void* key, uint64_t keyLength, void* buffer, uint64_t size) {
    void* data;
    uint64_t n;
    if (!Lookup(key, keyLength, &data, &n)) return false;
    if (!buffer) return true;
    if (n <= size && n) memcpy(buffer, data, n);
    return n == size;
}

bool CHashTable::LookupSized(const void* key, uint64_t keyLength, void** data, uint64_t expectedSize) {
    uint64_t n;
    return Lookup(key, keyLength, data, &n) && n == expectedSize;
}

uint64_t CHashTable::MemoryUse() const { return 128 + fSlotBytes * (fCurrent.buckets + fPrevious.buckets); }

void CHashTable::Clear() {
    while (fIterators) fIterators->Detach();
    while (fCurrent.count > 0) Migrate(&fCurrent, nullptr);
    if (fCurrent.block) ZPFree(fCurrent.block);
    fCurrent = Array();
    while (fPrevious.count > 0) Migrate(&fPrevious, nullptr);
    if (fPrevious.block) ZPFree(fPrevious.block);
    fPrevious = Array();
}

// ---------------------------------------------------------------------------------------------

void CHashTableIterator::Init() {
    fTable = nullptr;
    fNext = fPrev = nullptr;
    fDone = true;
    fCurrent = nullptr;
    fPhase = 0;
    fBucket = 0;
}

void CHashTableIterator::Attach(CHashTable* table) {
    Detach();
    if (!table) return;
    fTable = table;
    fPrev = nullptr;
    fNext = table->fIterators;
    if (fNext) fNext->fPrev = this;
    table->fIterators = this;
    fDone = false;
    fCurrent = nullptr;
    fPhase = 0;
    fBucket = 0;
    Position();
}

void CHashTableIterator::Detach() {
    if (fTable) {
        if (fPrev)
            fPrev->fNext = fNext;
        else
            fTable->fIterators = fNext;
        if (fNext) fNext->fPrev = fPrev;
    }
    Init();
}

void CHashTableIterator::Position() {
    while (!fDone && !fCurrent) {
        const CHashTable::Array& a = fPhase == 0 ? fTable->fPrevious : fTable->fCurrent;
        while (fBucket < a.buckets) {
            uint8_t* s = fTable->SlotAt(a, fBucket);
            if (FlagsOf(s) & kInUse) {
                fCurrent = s;
                return;
            }
            fBucket++;
        }
        if (fPhase == 0) {
            fPhase = 1;
            fBucket = 0;
        } else {
            fDone = true;
        }
    }
}

void CHashTableIterator::MoveOn() {
    uint8_t* n = NextOf(fCurrent);
    if (n) {
        fCurrent = n;
        return;
    }
    fCurrent = nullptr;
    fBucket++;
    Position();
}

const void* CHashTableIterator::Next() {
    if (!fTable || fDone) return nullptr;
    if (!fCurrent) Position();
    if (!fCurrent) return nullptr;
    uint8_t* taken = fCurrent;
    MoveOn();
    return taken;
}

bool CHashTableIterator::NextCopy(void* buffer, uint64_t* size) {
    const void* slot = Next();
    if (!slot) return false;
    uint64_t n = fTable ? fTable->EntrySize(slot) : 0;
    if (!size) return false;
    if (!buffer) {
        *size = n;
        return true;
    }
    if (n > *size) return false;  // passed over
    if (n) memcpy(buffer, fTable->EntryData(slot), n);
    return true;
}

bool CHashTableIterator::NextPtr(void** data, uint64_t* size) {
    const void* slot = Next();
    if (!slot) return false;
    if (data) *data = (void*)fTable->EntryData(slot);
    if (size) *size = fTable->EntrySize(slot);
    return true;
}
