// Binary search, sorted insertion and the in-place quicksort.
#include "zp/zp_sort.h"

#include "zp/zp_mem.h"

#include <cstring>

namespace {
// With no compare function the order is that of unsigned bytes, so on a little-endian machine the
// 16-bit value 256 (00 01) comes before 1 (01 00).
inline int Cmp(const void* key, const void* element, uint32_t size, ZPSearchCompare compare, void* context) {
    return compare ? compare(key, element, context) : memcmp(key, element, size);
}
}  // namespace

// Halves the range of n elements that starts at base until it is empty or a match is pinned down;
// among equal elements the first is reported. Without a match, *index receives the place where the
// key keeps the order: for 4 in {1, 3, 5, 7} the middles are 5 and then 3, base moves to slot 2, n
// reaches 0 and the result is 2.
bool ZPBinarySearch(const void* key, const void* array, uint32_t count, uint32_t elementSize,
                    ZPSearchCompare compare, void* context, uint32_t* index) {
    const auto* start = (const char*)array;
    const char* base = start;
    uint32_t n = count;
    bool found = false;
    const char* result = base;
    while (true) {
        if (n == 0) {
            result = base;
            break;
        }
        const char* mid = base + uint64_t(n / 2) * elementSize;
        int c = Cmp(key, mid, elementSize, compare, context);
        if (c < 0) {
            n = n / 2;
        } else if (c > 0) {
            base = mid + elementSize;
            n = n - n / 2 - 1;
        } else {
            found = true;
            // n > 1 puts mid at least one element past base, so the element before it is inside
            // the range. With five equal elements n goes 5, 3, 2, and at 2 that earlier element is
            // base itself.
            if (n > 1 && Cmp(key, mid - elementSize, elementSize, compare, context) == 0) {
                if (n > 2) {
                    // The first equal element lies in the first half, which ends with the middle.
                    n = n / 2 + 1;
                    found = false;
                    continue;
                }
                result = base;
            } else {
                result = mid;
            }
            break;
        }
    }
    if (index) *index = uint32_t((result - start) / (elementSize ? elementSize : 1));
    return found;
}

// Opens a zero-filled slot at index, moving the later elements up by one; index may equal *count,
// which appends.
bool ZPArrayInsertSlot(void** array, uint32_t index, uint32_t* count, uint32_t elementSize, uint32_t* capacity,
                       uint32_t growthStep) {
    if (!array || !count || elementSize == 0) return false;
    // Without a capacity pointer the array is taken as exactly full, so each insertion reallocates
    // and spare slots from an earlier growth are not remembered.
    uint32_t cap = capacity ? *capacity : *count;
    if (cap < *count || index > *count) return false;
    if (cap == *count) {
        if (growthStep == 0) return false;
        if (uint64_t(0xFFFFFFFFu) / elementSize - cap < growthStep) return false;
        void* grown = ZPRealloc(*array, uint64_t(cap + growthStep) * elementSize);
        // *array, *count and *capacity are still unchanged here, so the caller keeps its old array
        // on failure.
        if (!grown) return false;
        *array = grown;
        cap += growthStep;
        if (capacity) *capacity = cap;
    }
    char* a = (char*)*array;
    // Source and destination overlap, which memcpy does not allow. With *count 5 and index 2,
    // three elements move from slot 2 to slot 3.
    memmove(a + uint64_t(index + 1) * elementSize, a + uint64_t(index) * elementSize,
            uint64_t(*count - index) * elementSize);
    memset(a + uint64_t(index) * elementSize, 0, elementSize);
    (*count)++;
    return true;
}

bool ZPSortedInsert(const void* element, void** array, uint32_t* count, uint32_t elementSize,
                    ZPSearchCompare compare, void* context, uint32_t* capacity, uint32_t growthStep,
                    uint32_t* index, bool* found) {
    if (!array || !count) return false;
    uint32_t at = 0;
    bool eq = ZPBinarySearch(element, *array, *count, elementSize, compare, context, &at);
    // Both results are written before the insertion is tried, so they are set even when growing
    // fails.
    if (found) *found = eq;
    if (index) *index = at;
    // An equal element counts as success and the array stays as it was; only *found tells this
    // from a real insertion.
    if (eq) return true;
    if (growthStep == 0) growthStep = 1;
    if (!ZPArrayInsertSlot(array, at, count, elementSize, capacity, growthStep)) return false;
    // *array is read again because growing may have moved the block.
    memcpy((char*)*array + uint64_t(at) * elementSize, element, elementSize);
    return true;
}

namespace {

inline void SwapBytes(char* a, char* b, size_t size) {
    if (a == b) return;
    for (size_t i = 0; i < size; ++i) {
        char t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

}  // namespace

// Sorts in place and does not keep the order of equal elements. Without a compare function it
// returns with the array untouched, unlike the search, which falls back to memcmp.
void QuickSortCtx(void* array, size_t count, size_t elementSize, ZPSortCompare compare, void* context) {
    if (count < 2 || elementSize == 0 || !compare) return;
    char* base = (char*)array;
    const size_t w = elementSize;
    // Pending ranges; the larger part is pushed and the smaller taken next, so the depth stays
    // below log2(count) + 1 <= 64.
    struct Range {
        char* lo;
        char* hi;
    } stack[64];
    int depth = 0;
    char* lo = base;
    // hi is the address of the last element, not one past it.
    char* hi = base + (count - 1) * w;
    for (;;) {
        size_t n = size_t(hi - lo) / w + 1;
        if (n > 8) {
            SwapBytes(lo + (n / 2) * w, lo, w);  // the middle element becomes the pivot
            char* i = lo;
            char* j = hi + w;
            for (;;) {
                // The bounds are tested before compare, so i stops at most one element past hi and
                // j no lower than lo. Both scans pass over elements equal to the pivot.
                do i += w;
                while (i <= hi && compare(i, lo, context) <= 0);
                do j -= w;
                while (j > lo && compare(j, lo, context) >= 0);
                if (j < i) break;
                SwapBytes(i, j, w);
            }
            // The pivot lands in its final place at j. Elements between j and i equal it and
            // belong to neither part, so a range of equal elements is finished in one pass.
            SwapBytes(lo, j, w);
            // Parts lo..j-1 and i..hi.
            size_t left = j > lo ? size_t(j - lo) / w : 0;
            size_t right = i <= hi ? size_t(hi - i) / w + 1 : 0;
            char* smallLo;
            char* smallHi;
            size_t smallN;
            if (left >= right) {
                if (left > 1 && depth < 64) stack[depth++] = {lo, j - w};
                smallLo = i;
                smallHi = hi;
                smallN = right;
            } else {
                if (right > 1 && depth < 64) stack[depth++] = {i, hi};
                smallLo = lo;
                smallHi = j - w;
                smallN = left;
            }
            // A smaller part of one or no elements is already in order, so control falls through
            // to the next pending range.
            if (smallN > 1) {
                lo = smallLo;
                hi = smallHi;
                continue;
            }
        } else {
            // Selection: the largest element (the first of equal ones) to the end, shrinking.
            while (hi > lo) {
                char* max = lo;
                for (char* p = lo + w; p <= hi; p += w)
                    if (compare(p, max, context) > 0) max = p;
                SwapBytes(max, hi, w);
                hi -= w;
            }
        }
        if (depth == 0) break;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
    }
}
