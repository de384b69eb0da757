// Binary search, sorted insertion and the in-place quicksort.
#include "zp/zp_sort.h"

#include "zp/zp_mem.h"

#include <cstring>

namespace {
inline int Cmp(const void* key, const void* element, uint32_t size, ZPSearchCompare compare, void* context) {
    return compare ? compare(key, element, context) : memcmp(key, element, size);
}
}  // namespace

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

bool ZPArrayInsertSlot(void** array, uint32_t index, uint32_t* count, uint32_t elementSize, uint32_t* capacity,
                       uint32_t growthStep) {
    if (!array || !count || elementSize == 0) return false;
    uint32_t cap = capacity ? *capacity : *count;
    if (cap < *count || index > *count) return false;
    if (cap == *count) {
        if (growthStep == 0) return false;
        if (uint64_t(0xFFFFFFFFu) / elementSize - cap < growthStep) return false;
        void* grown = ZPRealloc(*array, uint64_t(cap + growthStep) * elementSize);
        if (!grown) return false;
        *array = grown;
        cap += growthStep;
        if (capacity) *capacity = cap;
    }
    char* a = (char*)*array;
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
    if (found) *found = eq;
    if (index) *index = at;
    if (eq) return true;
    if (growthStep == 0) growthStep = 1;
    if (!ZPArrayInsertSlot(array, at, count, elementSize, capacity, growthStep)) return false;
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

// Swaps the n elements starting at a with the n starting at b (the runs do not overlap).
inline void SwapRuns(char* a, char* b, size_t n, size_t w) {
    for (size_t k = 0; k < n; ++k, a += w, b += w) SwapBytes(a, b, w);
}

// 2 to 8 elements: the largest (the first of equal largest ones) goes to the end, shrinking.
void SelectionSort(char* lo, char* hi, size_t w, ZPSortCompare compare, void* context) {
    while (hi > lo) {
        char* max = lo;
        for (char* p = lo + w; p <= hi; p += w)
            if (compare(p, max, context) > 0) max = p;
        SwapBytes(max, hi, w);
        hi -= w;
    }
}

void SiftDown(char* base, size_t root, size_t n, size_t w, ZPSortCompare compare, void* context) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && compare(base + child * w, base + (child + 1) * w, context) < 0) ++child;
        if (compare(base + root * w, base + child * w, context) >= 0) return;
        SwapBytes(base + root * w, base + child * w, w);
        root = child;
    }
}

// The fallback for a range that keeps splitting badly: O(n log n) whatever the input.
void HeapSort(char* base, size_t n, size_t w, ZPSortCompare compare, void* context) {
    for (size_t i = n / 2; i-- > 0;) SiftDown(base, i, n, w, compare, context);
    for (size_t end = n - 1; end > 0; --end) {
        SwapBytes(base, base + end * w, w);
        SiftDown(base, 0, end, w, compare, context);
    }
}

}  // namespace

void QuickSortCtx(void* array, size_t count, size_t elementSize, ZPSortCompare compare, void* context) {
    if (count < 2 || elementSize == 0 || !compare) return;
    char* base = (char*)array;
    const size_t w = elementSize;
    // Each range carries how many more partition levels it may take before it is heap sorted;
    // twice the depth of a balanced split leaves ordinary inputs to quicksort and caps the
    // adversarial ones at O(n log n).
    int budget = 0;
    for (size_t n = count; n > 1; n >>= 1) budget += 2;
    // Pending ranges; the larger part is pushed and the smaller taken next, so the stack holds
    // fewer than log2(count) + 1 <= 64 ranges.
    struct Range {
        char* lo;
        char* hi;
        int budget;
    } stack[64];
    int depth = 0;
    char* lo = base;
    char* hi = base + (count - 1) * w;
    for (;;) {
        size_t n = size_t(hi - lo) / w + 1;
        if (n > 8 && budget <= 0) {
            HeapSort(lo, n, w, compare, context);
        } else if (n > 8) {
            // Three-way partition around the middle element, kept at lo: elements equal to the
            // pivot gather at both ends while the scan runs and are then swapped into the middle,
            // where they stay. Ranges of few distinct keys therefore shrink by every copy of the
            // pivot, not by one element per pass.
            SwapBytes(lo + (n / 2) * w, lo, w);
            char* a = lo + w;  // [lo, a): equal to the pivot
            char* b = a;       // [a, b): less
            char* c = hi;      // (c, d]: greater
            char* d = hi;      // (d, hi]: equal
            for (;;) {
                int r;
                while (b <= c && (r = compare(b, lo, context)) <= 0) {
                    if (r == 0) {
                        SwapBytes(a, b, w);
                        a += w;
                    }
                    b += w;
                }
                while (b <= c && (r = compare(c, lo, context)) >= 0) {
                    if (r == 0) {
                        SwapBytes(c, d, w);
                        d -= w;
                    }
                    c -= w;
                }
                if (b > c) break;
                SwapBytes(b, c, w);
                b += w;
                c -= w;
            }
            size_t eqLeft = size_t(a - lo) / w, less = size_t(b - a) / w;
            size_t greater = size_t(d - c) / w, eqRight = size_t(hi - d) / w;
            size_t s = eqLeft < less ? eqLeft : less;
            SwapRuns(lo, b - s * w, s, w);
            s = greater < eqRight ? greater : eqRight;
            SwapRuns(b, hi + w - s * w, s, w);
            // Parts: the less run at lo, the greater run ending at hi.
            char* leftLo = lo;
            char* leftHi = lo + less * w - w;
            char* rightLo = hi + w - greater * w;
            char* rightHi = hi;
            --budget;
            char* smallLo;
            char* smallHi;
            size_t smallN;
            if (less >= greater) {
                if (less > 1) stack[depth++] = {leftLo, leftHi, budget};
                smallLo = rightLo;
                smallHi = rightHi;
                smallN = greater;
            } else {
                if (greater > 1) stack[depth++] = {rightLo, rightHi, budget};
                smallLo = leftLo;
                smallHi = leftHi;
                smallN = less;
            }
            if (smallN > 1) {
                lo = smallLo;
                hi = smallHi;
                continue;
            }
        } else {
            SelectionSort(lo, hi, w, compare, context);
        }
        if (depth == 0) break;
        --depth;
        lo = stack[depth].lo;
        hi = stack[depth].hi;
        budget = stack[depth].budget;
    }
}
