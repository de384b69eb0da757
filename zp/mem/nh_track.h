// The allocation tracking table, shared by the allocator that fills it and the leak report that
// reads it.
#pragma once

#include <cstdint>
#include <mutex>

namespace zpmem {

constexpr uint32_t kTrackSig = 0x4B415254;  // "TRAK"
constexpr uint32_t kTrackRecords = 32768;

struct nhTrackRecord {
    uint32_t signature;
    uint32_t index;
    void* block;
    void* extent;  // the extent of the block's slot
    uint64_t size;
    uint32_t nextFree;
    uint32_t tracebackLength;
    void* traceback[27];
};

extern std::recursive_mutex g_trackLock;
extern nhTrackRecord* g_trackTable;  // kTrackRecords records, mapped on first use
extern uint32_t g_trackHighest;
extern uint32_t g_notTracked;
// Set while the thread is in the tracking code: what it allocates is not recorded.
extern thread_local bool t_inTracking;

// Maps the table on first use; false when no memory.
bool EnsureTrackTable();
// The item size of the heap a tracked block's extent belongs to (in item, null returned), or the
// text naming what is wrong with the extent.
const char* nhTrackedHeapItem(const nhTrackRecord& record, uint64_t* item);

}  // namespace zpmem
