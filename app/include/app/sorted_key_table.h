// Texts mapped to optional fixed-size elements through their CRC-32. Keys are appended while a
// document is parsed and sorted in one step at its end; keys added later are still found by a
// linear search of the unsorted tail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/cfg_log.h"

struct SortedKeyPair {
    uint32_t key;    // CRC-32 of the text; 0 is never found
    int32_t index;   // element index, -1 for none
};

// Prints one element for SortedKeyTable::Dump; false stops the walk.
typedef bool (*SortedKeyElementPrinter)(const void* element, size_t elementSize, tCfgLogProc log);

class SortedKeyTable {
public:
    SortedKeyTable() { Init(0); }
    explicit SortedKeyTable(size_t elementSize) { Init(elementSize); }
    ~SortedKeyTable() { Clear(); }
    SortedKeyTable(const SortedKeyTable&) = delete;
    SortedKeyTable& operator=(const SortedKeyTable&) = delete;

    void Init(size_t elementSize);
    void Clear();
    int32_t AddData(const void* element);
    int AddKey(const char* text, int32_t index);
    int AddDataAndKey(const void* element, const char* text);
    int Finish(bool shrink);
    bool FindKey(SortedKeyPair* pair) const;
    const void* Lookup(const char* text, SortedKeyPair* out) const;
    void Dump(SortedKeyElementPrinter printer, tCfgLogProc log) const;

    size_t ElementSize() const { return elemSize_; }
    int32_t DataCount() const { return elemCount_; }
    int32_t KeyCount() const { return keyCount_; }
    int32_t SortedCount() const { return sortedCount_; }
    int32_t KeyCapacity() const { return keyCapacity_; }
    int32_t DataCapacity() const { return elemCapacity_; }

    static uint32_t KeyOf(const char* text);

private:
    size_t elemSize_ = 0;
    uint8_t* elems_ = nullptr;
    int32_t elemCount_ = 0;
    int32_t elemCapacity_ = 0;
    SortedKeyPair* keys_ = nullptr;
    int32_t keyCount_ = 0;
    int32_t sortedCount_ = 0;
    int32_t keyCapacity_ = 0;
};
