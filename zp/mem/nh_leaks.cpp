// The leak report: the allocations the tracking table holds, grouped by size and traceback.
#include "zp/zp_mem.h"

#include "mem/mem_internal.h"

#if !ZR_SYSTEM_ALLOC

#include <algorithm>
#include <cstring>
#include <mutex>

#include "mem/nh_track.h"

using namespace zpmem;

// Prints one entry for each group of tracked blocks that share a size and a traceback, then the
// totals and the most notable groups. It sorts an array of record indexes so that equal records
// become neighbours, then walks the runs, counting each one and printing it through its first
// record. The table itself is not reordered. g_trackLock is held from start to end, so code that
// takes the same lock cannot change records between the sort and the walk, and t_inTracking keeps
// the report's own allocations out of the table. If the table cannot be mapped, nothing is
// printed.
void nhReportLeaks(bool withTracebacks) {
    std::lock_guard<std::recursive_mutex> lock(g_trackLock);
    if (!EnsureTrackTable()) return;
    // What the report itself allocates (the console's own buffers) is not recorded.
    struct NoTracking {
        // The member initializer runs before the constructor body, so saved holds the flag's
        // earlier value; the destructor restores it on the early return too.
        bool saved = t_inTracking;
        NoTracking() { t_inTracking = true; }
        ~NoTracking() { t_inTracking = saved; }
    } noTracking;
    // Order: records in use first, then by size, traceback length, traceback, block address.
    static uint32_t order[kTrackRecords];
    // Being static keeps the array's 32768 indexes of 4 bytes, 128 KB, off the stack; the lock
    // keeps two threads from sharing it, and each call refills it.
    for (uint32_t i = 0; i < kTrackRecords; ++i) order[i] = i;
    auto less = [](uint32_t x, uint32_t y) {
        const nhTrackRecord& a = g_trackTable[x];
        const nhTrackRecord& b = g_trackTable[y];
        // A record counts as in use only while its signature is kTrackSig; sorting those first
        // lets the walk below stop at the first other record.
        bool ua = a.signature == kTrackSig, ub = b.signature == kTrackSig;
        if (ua != ub) return ua;
        if (a.size != b.size) return a.size < b.size;
        if (a.tracebackLength != b.tracebackLength) return a.tracebackLength < b.tracebackLength;
        for (uint32_t i = 0; i < a.tracebackLength; ++i)
            if (a.traceback[i] != b.traceback[i]) return uintptr_t(a.traceback[i]) < uintptr_t(b.traceback[i]);
        return uintptr_t(a.block) < uintptr_t(b.block);
    };
    std::sort(order, order + kTrackRecords, less);
    auto same = [](const nhTrackRecord& a, const nhTrackRecord& b) {
        // These must be the fields that less compares before the address, or equal records would
        // not be neighbours and one group would print as several.
        return a.size == b.size && a.tracebackLength == b.tracebackLength &&
               memcmp(a.traceback, b.traceback, sizeof(void*) * a.tracebackLength) == 0;
    };
    uint64_t groups = 0, totalCount = 0, totalBytes = 0;
    uint64_t commonCount = 0, commonSize = 0, largestCount = 0, largestSize = 0, overallCount = 0,
             overallSize = 0;
    uint32_t i = 0;
    while (i < kTrackRecords && g_trackTable[order[i]].signature == kTrackSig) {
        const nhTrackRecord& first = g_trackTable[order[i]];
        uint32_t j = i + 1;
        while (j < kTrackRecords && g_trackTable[order[j]].signature == kTrackSig &&
               same(g_trackTable[order[j]], first))
            ++j;
        // With sorted sizes 16, 16, 32 and one common traceback, the first pass has i = 0 and j =
        // 2, so count is 2; i then moves to 2.
        uint64_t count = j - i;
        uint64_t size = first.size;
        uint64_t heapItem = 0;
        const char* bad = nhTrackedHeapItem(first, &heapItem);
        char tail = withTracebacks && first.tracebackLength ? ':' : ' ';
        if (bad)
            MemConsole("Active allocation, %zu occurrence%s of %zu bytes %s totalling %zu bytes at address %p%c\n",
                       size_t(count), count == 1 ? "" : "s", size_t(size), bad, size_t(count * size), first.block,
                       tail);
        else
            MemConsole(
                "Active allocation, %zu occurrence%s of %zu bytes (heap=%zu) totalling %zu bytes at address %p%c\n",
                size_t(count), count == 1 ? "" : "s", size_t(size), size_t(heapItem), size_t(count * size),
                first.block, tail);
        if (withTracebacks) {
            for (uint32_t k = 0; k < first.tracebackLength; ++k) {
                char text[256];
                MemSymbolText(first.traceback[k], text, sizeof text);
                MemConsole("    %s\n", text);
            }
        }
        groups++;
        totalCount += count;
        totalBytes += count * size;
        if (count > commonCount || (count == commonCount && size > commonSize)) {
            commonCount = count;
            commonSize = size;
        }
        if (size > largestSize || (size == largestSize && count > largestCount)) {
            largestSize = size;
            largestCount = count;
        }
        // Strictly greater keeps the earlier group on a tie: 3 blocks of 100 bytes come before 1
        // of 300 in the sort, so the former stays.
        if (count * size > overallCount * overallSize) {
            overallCount = count;
            overallSize = size;
        }
        i = j;
    }
    if (groups == 0) {
        MemConsole("Found no leaks (max table size= %u / %u, %u allocations not tracked due to full table).\n",
                   g_trackHighest, kTrackRecords, g_notTracked);
        return;
    }
    MemConsole(
        "Found %zu possible leaks totalling %zu bytes (max table usage= %u / %u, %u allocations not tracked due to "
        "full table).\n",
        size_t(totalCount), size_t(totalBytes), g_trackHighest, kTrackRecords, g_notTracked);
    MemConsole("Most common possible leak is %zu occurrence%s of %zu bytes totalling %zu bytes.\n",
               size_t(commonCount), commonCount == 1 ? "" : "s", size_t(commonSize),
               size_t(commonCount * commonSize));
    MemConsole("Largest individual possible leak has %zu occurrence%s and is %zu bytes totalling %zu bytes.\n",
               size_t(largestCount), largestCount == 1 ? "" : "s", size_t(largestSize),
               size_t(largestCount * largestSize));
    MemConsole("Largest overall possible leak is %zu occurrence%s of %zu bytes totalling %zu bytes.\n",
               size_t(overallCount), overallCount == 1 ? "" : "s", size_t(overallSize),
               size_t(overallCount * overallSize));
}

#endif  // !ZR_SYSTEM_ALLOC
