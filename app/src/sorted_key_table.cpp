#include "app/sorted_key_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "charset/crc.h"
#include "zp/zp_format.h"

void CfgNoLog(int, const char*, ...) {}

namespace {
// A tenth more each time; a store shrunk below ten entries by Finish still grows by one.
int32_t grownCapacity(int32_t cap) {
    if (cap == 0) return 10;
    int32_t next = int32_t(int64_t(cap) * 11 / 10);
    return next > cap ? next : cap + 1;
}
}  // namespace

uint32_t SortedKeyTable::KeyOf(const char* text) { return CalcCRC32(text, strlen(text)); }

void SortedKeyTable::Init(size_t elementSize) {
    elems_ = nullptr;
    keys_ = nullptr;
    elemCount_ = elemCapacity_ = 0;
    keyCount_ = sortedCount_ = keyCapacity_ = 0;
    elemSize_ = elementSize;
}

void SortedKeyTable::Clear() {
    free(elems_);
    free(keys_);
    elems_ = nullptr;
    keys_ = nullptr;
    elemCount_ = elemCapacity_ = 0;
    keyCount_ = sortedCount_ = keyCapacity_ = 0;
}

int32_t SortedKeyTable::AddData(const void* element) {
    if (!element || elemSize_ == 0) return -1;
    if (elemCount_ >= elemCapacity_) {
        int32_t cap = grownCapacity(elemCapacity_);
        void* p = realloc(elems_, size_t(cap) * elemSize_);
        if (!p) return -1;
        elems_ = static_cast<uint8_t*>(p);
        elemCapacity_ = cap;
    }
    memcpy(elems_ + size_t(elemCount_) * elemSize_, element, elemSize_);
    return elemCount_++;
}

int SortedKeyTable::AddKey(const char* text, int32_t index) {
    if (!text) return kCfgErrBadKey;
    if (elemSize_ == 0 ? index != -1 : (index < 0 || index >= elemCount_)) return kCfgErrBadKey;
    SortedKeyPair pair{KeyOf(text), -1};
    if (FindKey(&pair)) return kCfgErrBadKey;
    if (keyCount_ >= keyCapacity_) {
        int32_t cap = grownCapacity(keyCapacity_);
        void* p = realloc(keys_, size_t(cap) * sizeof(SortedKeyPair));
        if (!p) return kCfgErrAlloc;
        keys_ = static_cast<SortedKeyPair*>(p);
        keyCapacity_ = cap;
    }
    keys_[keyCount_++] = SortedKeyPair{pair.key, index};
    if (keyCount_ > 10 && sortedCount_ < keyCount_ / 2) Finish(false);
    return 0;
}

int SortedKeyTable::AddDataAndKey(const void* element, const char* text) {
    int32_t index = AddData(element);
    if (index < 0) return kCfgErrAlloc;
    return AddKey(text, index);
}

int SortedKeyTable::Finish(bool shrink) {
    if (shrink) {
        if (elemCount_ < elemCapacity_) {
            if (elemCount_ == 0) {
                free(elems_);
                elems_ = nullptr;
            } else {
                void* p = realloc(elems_, size_t(elemCount_) * elemSize_);
                if (!p) return kCfgErrAlloc;
                elems_ = static_cast<uint8_t*>(p);
            }
            elemCapacity_ = elemCount_;
        }
        if (keyCount_ < keyCapacity_) {
            if (keyCount_ == 0) {
                free(keys_);
                keys_ = nullptr;
            } else {
                void* p = realloc(keys_, size_t(keyCount_) * sizeof(SortedKeyPair));
                if (!p) return kCfgErrAlloc;
                keys_ = static_cast<SortedKeyPair*>(p);
            }
            keyCapacity_ = keyCount_;
        }
    }
    if (keyCount_ == 0) return 0;
    if (sortedCount_ < keyCount_) {
        std::sort(keys_, keys_ + keyCount_,
                  [](const SortedKeyPair& a, const SortedKeyPair& b) { return a.key < b.key; });
        sortedCount_ = keyCount_;
    }
    return 0;
}

bool SortedKeyTable::FindKey(SortedKeyPair* pair) const {
    if (!pair || pair->key == 0 || keyCount_ == 0) return false;
    const SortedKeyPair* hit = nullptr;
    if (sortedCount_ > 0) {
        const SortedKeyPair* end = keys_ + sortedCount_;
        const SortedKeyPair* p = std::lower_bound(static_cast<const SortedKeyPair*>(keys_), end, pair->key,
            [](const SortedKeyPair& e, uint32_t k) { return e.key < k; });
        if (p != end && p->key == pair->key) hit = p;
    }
    for (int32_t i = sortedCount_; !hit && i < keyCount_; i++)
        if (keys_[i].key == pair->key) hit = &keys_[i];
    if (!hit) return false;
    pair->index = hit->index;
    return true;
}

const void* SortedKeyTable::Lookup(const char* text, SortedKeyPair* out) const {
    if (out) *out = SortedKeyPair{0, -1};
    if (!text) return nullptr;
    SortedKeyPair pair{KeyOf(text), -1};
    if (!FindKey(&pair)) return nullptr;
    if (out) *out = pair;
    if (elemSize_ == 0 || pair.index < 0 || pair.index >= elemCount_) return nullptr;
    return elems_ + size_t(pair.index) * elemSize_;
}

void SortedKeyTable::Dump(SortedKeyElementPrinter printer, tCfgLogProc log) const {
    if (elemSize_ != 0 && elemCount_ > 0) {
        ZPPrintf("DataElemSize = %u, %d Data elements\n", unsigned(elemSize_), elemCount_);
        if (printer)
            for (int32_t i = 0; i < elemCount_; i++)
                if (!printer(elems_ + size_t(i) * elemSize_, elemSize_, log ? log : CfgNoLog)) break;
    } else {
        ZPPrintf("No data elements\n");
    }
    if (keyCount_ == 0) {
        ZPPrintf("No keys\n");
        return;
    }
    ZPPrintf("***%d keys (%d sorted)***\n", keyCount_, sortedCount_);
    for (int32_t i = 0; i < keyCount_; i++) {
        const SortedKeyPair& k = keys_[i];
        if (k.index >= 0 && k.index < elemCount_)
            ZPPrintf("Key %8.8lX - data offset %8.8lX\n", (unsigned long)k.key, (unsigned long)k.index);
        else if (k.index == -1)
            ZPPrintf("Key %8.8lX - no data stored\n", (unsigned long)k.key);
        else
            ZPPrintf("Key %8.8lX - error with stored data (%d)\n", (unsigned long)k.key, k.index);
    }
}
