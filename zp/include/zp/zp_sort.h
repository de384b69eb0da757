// Sorted arrays of fixed-size records, binary search, in-place sorting with a context, and a few
// numeric helpers.
#pragma once

#include "zp/zp_types.h"

#include <cstddef>
#include <cstdint>

// (key, element, context) -> negative when the key sorts before the element, 0 equal, positive after.
typedef int (*ZPSearchCompare)(const void* key, const void* element, void* context);

// True when an element equals the key. index gets the first equal element, or the place where
// the key would be inserted. Without a compare function the bytes of the element size are compared.
bool ZPBinarySearch(const void* key, const void* array, uint32_t count, uint32_t elementSize,
                    ZPSearchCompare compare, void* context, uint32_t* index);

// Opens a zero-filled slot at index (growing the heap block by growthStep elements when full;
// without a capacity the capacity equals the count).
bool ZPArrayInsertSlot(void** array, uint32_t index, uint32_t* count, uint32_t elementSize, uint32_t* capacity,
                       uint32_t growthStep);

// Inserts a copy of element in order unless an equal one exists (found set, nothing inserted).
// True when the element is present afterwards.
bool ZPSortedInsert(const void* element, void** array, uint32_t* count, uint32_t elementSize,
                    ZPSearchCompare compare, void* context, uint32_t* capacity, uint32_t growthStep,
                    uint32_t* index, bool* found);

// (a, b, context) -> negative, 0 or positive.
typedef int (*ZPSortCompare)(const void* a, const void* b, void* context);
// Sorts ascending in place; not stable.
void QuickSortCtx(void* array, size_t count, size_t elementSize, ZPSortCompare compare, void* context);

inline uint32_t ZPSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t ZPByteSwap32(uint32_t v) { return __builtin_bswap32(v); }
inline int64_t ZPPtrDiff(const void* p, const void* base) { return (const char*)p - (const char*)base; }
inline uint64_t ZPPtrDiffU(const void* p, const void* base) {
    return uint64_t((const char*)p - (const char*)base);
}
inline int32_t ZPClampToInt(uint64_t v) { return v < (1ull << 31) ? int32_t(v) : 2147483647; }
inline uint32_t ZPClampToUInt32(uint64_t v) { return v < (1ull << 32) ? uint32_t(v) : 0xFFFFFFFFu; }
