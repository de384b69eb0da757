// Task list: one entry per task id, kept as a sorted front part and an unsorted tail.
#include "zp/zp_tasklist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "zp/zp_format.h"
#include "zp/zp_task.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

// Ids in entries[0, sortedCount) ascend; the entries after them are in order of arrival.
// highestSorted is an upper bound for the front part, not always its last id: deleting that last
// entry leaves the value as it was, and the lookups still work. An id not above it can still sit
// in the tail.
struct TaskList {
    TaskListEntry* entries = nullptr;  // null: the list does not exist
    int capacity = 0;
    int count = 0;
    int sortedCount = 0;
    uint64_t highestSorted = 0;
    int sorts = 0;
};

TaskList gList;
char gText[1025];  // status texts and console lines are formatted here

// Both hooks may be null; the auth functions below then skip the call.
TaskAuthFailureProc gCountFailure = nullptr;
TaskAuthClearProc gClearFailures = nullptr;

// The entry storage; relocated as a whole when it grows.
TaskListEntry* allocEntries(TaskListEntry* old, int capacity) {
    // With a null old pointer this is a plain allocation. Growth may move the block, so entry
    // pointers do not survive it. Entries are moved here and in DeleteTaskEntry as raw bytes, so
    // TaskListEntry must stay trivially copyable.
    return static_cast<TaskListEntry*>(realloc(old, size_t(capacity) * sizeof(TaskListEntry)));
}

void freeEntries(TaskListEntry* p) { free(p); }

// The pointer holds only until the next add, delete or sort. Id 0 is never found, even if an entry
// was added under it.
TaskListEntry* find(uint64_t tid) {
    TaskList& L = gList;
    if (tid == 0 || !L.entries || L.count == 0) return nullptr;
    if (L.sortedCount > 0 && L.highestSorted >= tid) {
        TaskListEntry* b = L.entries;
        TaskListEntry* e = L.entries + L.sortedCount;
        // lower_bound answers the first id not below tid, which may be a larger one, hence the
        // equality test after it.
        TaskListEntry* it = std::lower_bound(b, e, tid, [](const TaskListEntry& x, uint64_t t) { return x.TID < t; });
        if (it != e && it->TID == tid) return it;
    }
    // Reached also after a failed binary search: with 5 and 9 sorted and 7 in the tail, 7 is below
    // highestSorted but is found only here.
    for (int i = L.sortedCount; i < L.count; i++)
        if (L.entries[i].TID == tid) return &L.entries[i];
    return nullptr;
}

// Merges the tail into the front by sorting everything. Entries change places, so callers must
// look theirs up again. A list without a tail returns early and is not counted in sorts.
void sortAll() {
    TaskList& L = gList;
    if (!L.entries || L.sortedCount == L.count) return;
    std::sort(L.entries, L.entries + L.count,
              [](const TaskListEntry& a, const TaskListEntry& b) { return a.TID < b.TID; });
    L.sortedCount = L.count;
    L.highestSorted = L.count ? L.entries[L.count - 1].TID : 0;
    L.sorts++;
}

unsigned low32(uint64_t tid) { return unsigned(tid & 0xffffffffu); }
int taskNo(uint64_t tid) { return tid == 0 || LogTaskID(tid) == kLogNoTask ? 0 : int(ZPTaskNumber(ZPTaskID(tid))); }

// Expands to four arguments for "%c%c%c%c", highest byte first: 0x46545020 prints as "FTP ". The
// argument is evaluated four times, so it must have no side effects.
#define TYPE_CHARS(t) char((t) >> 24), char((t) >> 16), char((t) >> 8), char(t)

void logLine(int level, const char* fmt, ...) ZP_PRINTF(2, 3);
void logLine(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ModuleLogV(kLogTaskList, level, fmt, ap);
    va_end(ap);
}

// A null format stores an empty status. The text is formatted in gText first and then cut to
// kTaskListStatusMax characters, so status needs room for one more byte, the terminator.
void setStatus(TaskListEntry* e, const char* fmt, va_list ap) {
    if (fmt)
        ZPVSNPrintf(gText, 1025, fmt ? fmt : "", ap);
    else
        gText[0] = 0;
    size_t n = strnlen(gText, kTaskListStatusMax);
    memcpy(e->status, gText, n);
    e->status[n] = 0;
}

uint32_t nowSecs() { return LogLocalSecs1904(time(nullptr)); }

}  // namespace

// The first add creates the list. Adding an id that is already listed does not duplicate it but
// wipes its entry, including status, start time and bytes callback. When memory runs out the list
// stays as it was.
ZPErr AddTaskEntry(uint64_t tid, uint32_t type) {
    TaskList& L = gList;
    if (!L.entries) {
        L.entries = allocEntries(nullptr, kTaskListInitialCapacity);
        if (!L.entries) return kZPErrNoMemory;
        L.capacity = kTaskListInitialCapacity;
        L.count = L.sortedCount = L.sorts = 0;
        L.highestSorted = 0;
    }
    TaskListEntry* e = find(tid);
    bool appended = !e;
    if (!e) {
        if (L.count >= L.capacity) {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // valid, and the list must keep it.
            TaskListEntry* grown = allocEntries(L.entries, L.capacity * 2);
            if (!grown) return kZPErrNoMemory;
            L.entries = grown;
            L.capacity *= 2;
        }
        e = &L.entries[L.count];
        // The front grows without a sort only while there is no tail. Adding 5, 9, 7, 12 gives a
        // front of 5, 9; 7 starts the tail, and 12 must follow it there although it is above 9.
        if (L.sortedCount == L.count && tid > L.highestSorted) {
            L.sortedCount++;
            L.highestSorted = tid;
        }
        L.count++;
    }
    memset(e, 0, sizeof *e);
    e->TID = tid;
    e->type = type;
    // Sorts once the tail outweighs the front: 11 entries with 5 sorted qualify (11 > 10), with 6
    // sorted they do not (11 > 12 fails). Short lists are scanned instead.
    if (appended && L.count > 10 && L.count > 2 * L.sortedCount) {
        sortAll();
        e = find(tid);
    }
    logLine(1, "Added entry for TID %08x (task %d), Type '%c%c%c%c'", low32(tid), taskNo(tid), TYPE_CHARS(type));
    return kZPNoErr;
}

void DeleteTaskEntry(uint64_t tid) {
    TaskList& L = gList;
    if (!L.entries || tid == 0) return;
    if (TaskListEntry* e = find(tid)) {
        int i = int(e - L.entries);
        // Closing the gap by shifting, rather than by moving the last entry into it, keeps the
        // front in order.
        memmove(e, e + 1, size_t(L.count - i - 1) * sizeof *e);
        if (i < L.sortedCount) L.sortedCount--;
        L.count--;
        // The last delete releases the storage, which ends the list; the next AddTaskEntry creates
        // it afresh and restarts the sort count.
        if (L.count == 0) {
            freeEntries(L.entries);
            L.entries = nullptr;
            L.capacity = 0;
            L.sortedCount = 0;
            L.highestSorted = 0;
        }
    }
    logLine(1, "Deleted entry for TID %08x (task %d)", low32(tid), taskNo(tid));
}

// Starts a new piece of work on an existing entry: the clock restarts and the auth status is
// dropped, while type and bytes callback stay. An unknown id is ignored without a log line.
void ResetTaskEntry(uint64_t tid, const ZPIPAddr& addr, uint16_t port, int32_t td1, int32_t td2, const char* format,
                    ...) {
    TaskListEntry* e = find(tid);
    if (!e) return;
    e->addr = addr;
    e->port = port;
    e->startTime = nowSecs();
    e->TD1 = td1;
    e->TD2 = td2;
    e->authStatus = 0;
    va_list ap;
    va_start(ap, format);
    setStatus(e, format, ap);
    va_end(ap);
    // The level is tested here so that the address is turned into text only when the line is
    // wanted.
    if (gLogModules[kLogTaskList].level >= 3) {
        char a[64];
        IPAddrToText(a, sizeof a, addr, kZPIPTextDotted);
        logLine(3, "Reset: TID=%08x; task=%d; Type='%c%c%c%c'; Addr=%s:%u, TD1=%d; TD2=%d; TS=\"%s\"", low32(tid),
                taskNo(tid), TYPE_CHARS(e->type), a, unsigned(port), td1, td2, e->status);
    }
}

// Like ResetTaskEntry but with no peer: the address is blanked and both data values are zeroed.
// The bytes callback stays registered.
void ClearTaskEntry(uint64_t tid, uint16_t port, const char* format, ...) {
    TaskListEntry* e = find(tid);
    if (!e) return;
    IPAddrClear(e->addr);
    e->port = port;
    e->startTime = nowSecs();
    e->TD1 = e->TD2 = 0;
    e->authStatus = 0;
    va_list ap;
    va_start(ap, format);
    setStatus(e, format, ap);
    va_end(ap);
    logLine(3, "Clear: TID=%08x; task=%d; Type='%c%c%c%c'; TS=\"%s\"", low32(tid), taskNo(tid), TYPE_CHARS(e->type),
            e->status);
}

// Leaves startTime, address and auth status alone, so the time shown keeps running across updates.
// Without a list it returns silently; with one, an unknown id is logged at level 0.
void UpdateTaskEntry(uint64_t tid, int32_t td1, int32_t td2, const char* format, ...) {
    if (!gList.entries) return;
    TaskListEntry* e = find(tid);
    if (!e) {
        logLine(0, "UpdateTaskEntry: Unknown TID %lu", static_cast<unsigned long>(tid));
        return;
    }
    e->TD1 = td1;
    e->TD2 = td2;
    va_list ap;
    va_start(ap, format);
    setStatus(e, format, ap);
    va_end(ap);
    logLine(4, "Update: TID=%08x; task=%d; Type='%c%c%c%c'; TD1=%d; TD2=%d; TS=\"%s\"", low32(tid), taskNo(tid),
            TYPE_CHARS(e->type), td1, td2, e->status);
}

void SetAuthStatus(uint64_t tid, uint32_t value) {
    if (!gList.entries) return;
    TaskListEntry* e = find(tid);
    if (!e) {
        logLine(0, "Set Auth Status: Unknown TID %lu", static_cast<unsigned long>(tid));
        return;
    }
    e->authStatus = value;
    logLine(4, "Set Auth Status: TID=%08x; task=%d; Type='%c%c%c%c'; Auth Status=%u;", low32(tid), taskNo(tid),
            TYPE_CHARS(e->type), value);
}

void ClearAuthStatus(uint64_t tid, const char* user) {
    if (!gList.entries) return;
    TaskListEntry* e = find(tid);
    if (!e) {
        logLine(0, "ClearAuthStatus: Unknown TID %lu", static_cast<unsigned long>(tid));
        return;
    }
    // The hook gets the address held in the entry, so ResetTaskEntry has to have stored it before.
    // It must not add, delete or sort entries, because e is used again afterwards.
    if (gClearFailures) gClearFailures(e->addr, user);
    e->authStatus = 0;
    logLine(4, "Clear Auth Status: TID=%08x; task=%d; Type='%c%c%c%c'", low32(tid), taskNo(tid), TYPE_CHARS(e->type));
}

// Nothing in the entry changes; it only supplies the address, and the counting is left to the
// hook.
void IncrementAuthAttempts(uint64_t tid, const char* user) {
    if (!gList.entries) return;
    TaskListEntry* e = find(tid);
    if (!e) {
        logLine(0, "IncrementAuthAttempts: Unknown TID %lu", static_cast<unsigned long>(tid));
        return;
    }
    if (gCountFailure) gCountFailure(e->addr, user);
}

// Only the pointer is kept, not what it points to. data must stay valid while the entry, or a copy
// of it, can still be passed to TaskEntryBytes.
void SetBytesXFerredCB(uint64_t tid, TaskBytesProc cb, void* data) {
    if (!gList.entries) return;
    TaskListEntry* e = find(tid);
    if (!e) {
        logLine(0, "SetBytesXFerredCB: Unknown TID %lu", static_cast<unsigned long>(tid));
        return;
    }
    e->bytesCB = cb;
    e->bytesData = data;
}

// Hands out a copy, which later moves of the list cannot disturb. A null out just asks whether the
// id is listed.
int GetTaskEntry(uint64_t tid, TaskListEntry* out) {
    TaskListEntry* e = find(tid);
    if (!e) return 0;
    if (out) *out = *e;
    return 1;
}

// Answers the next index, or -1 past the end: with three entries, 0, 1 and 2 give 1, 2 and 3, and
// 3 gives -1. Sorting first makes the walk follow the ids; an add or delete during the walk shifts
// the positions.
int GetTaskEntryByIndex(TaskListEntry* out, int index) {
    TaskList& L = gList;
    if (!L.entries || index < 0 || index >= L.count) return -1;
    sortAll();
    if (out) *out = L.entries[index];
    return index + 1;
}

void SortTaskList() { sortAll(); }

uint64_t TaskEntryBytes(const TaskListEntry* e) { return e && e->bytesCB ? e->bytesCB(e->bytesData) : 0; }

// The answer points into gText, so the next line or status formatted overwrites it. now must count
// seconds as nowSecs does.
const char* TaskEntryLine(const TaskListEntry* e, uint32_t now) {
    if (!e) {
        gText[0] = 0;
        return gText;
    }
    // Stays 7, shown as '~', when the id names no task or its state cannot be had.
    int state = 7;
    char letter;
    uint32_t st = kZPTaskDead;
    if (e->TID != 0 && LogTaskID(e->TID) != kLogNoTask && ZPTaskGetState(ZPTaskID(e->TID), &st)) state = int(st);
    switch (state) {
    case 0: letter = ' '; break;
    case 1: letter = 'W'; break;
    case 2: letter = 'R'; break;
    case 3: letter = 'I'; break;
    case 4: letter = 's'; break;
    case 5: letter = 'S'; break;
    case 6: letter = '*'; break;
    case 7: letter = '~'; break;
    default: letter = '?'; break;
    }
    char addr[64];
    const uint16_t* g = e->addr.group;
    // The IPv6 loopback, ::1, is shown in its IPv4 form.
    bool v6Loop = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0 && g[7] == 1;
    if (v6Loop)
        snprintf(addr, sizeof addr, "127.0.0.1");
    else
        IPAddrToText(addr, sizeof addr, e->addr, kZPIPTextDotted);
    // A start time of 0 means the entry was never reset or cleared. The difference is taken modulo
    // 2^32, so from 0xFFFFFFF0 to 0x10 it is 32.
    unsigned long secs = e->startTime ? static_cast<unsigned long>(uint32_t(now - e->startTime)) : 0;
    uint64_t bytes = TaskEntryBytes(e);
    snprintf(gText, sizeof gText, "[%c%4d] %c%c%c%c-%s:%4u, %4lu, 0x%08X%08X, %2d, %2d, %s", letter, taskNo(e->TID),
             TYPE_CHARS(e->type), addr, unsigned(e->port), secs, unsigned(bytes >> 32), unsigned(bytes & 0xffffffffu),
             e->TD1, e->TD2, e->status);
    return gText;
}

void TaskListHeader() {
    ZPConsolePrintf("[   ID] Type- IP Address    :Port, Time,  Bytes Transferred, D1, D2, Comment\n");
    ZPConsolePrintf("%s\n", "----------------------------------------------------------------------------");
}

void TaskListPrint(uint32_t now) {
    TaskListHeader();
    TaskListEntry e;
    for (int i = 0; GetTaskEntryByIndex(&e, i) != -1; i++) ZPConsolePrintf("%s\n", TaskEntryLine(&e, now));
}

// With spin 10, counters up to 10 only yield, 11 to 20 wait 1 microsecond, and from 21 on the wait
// is counter - 20 milliseconds, so 25 gives 5.
int PollBackoffWait(int32_t counter, int32_t spin, uint32_t* amount) {
    uint32_t a = 0;
    int kind;
    if (counter <= spin) {
        kind = kPollYield;
    } else if (counter <= 2 * spin) {
        kind = kPollMicros;
        a = 1;
    } else {
        kind = kPollMillis;
        a = uint32_t(int64_t(counter) - 2 * int64_t(spin));
    }
    if (amount) *amount = a;
    return kind;
}

// One wait per call; the caller owns the counter and sets it back once there is work again. The
// maximum bounds the wait too: with spin 10 and maximum 50 it levels off at 30 milliseconds.
void PollBackoff(int32_t* counter, int32_t spin, int32_t maximum) {
    if (!counter) return;
    int32_t c = *counter;
    uint32_t amount;
    switch (PollBackoffWait(c, spin, &amount)) {
    case kPollYield: ZPTaskYield(); break;
    case kPollMicros: ZPTaskYieldMicros(amount, true); break;
    default: ZPTaskYieldMillis(amount, false); break;
    }
    if (c < maximum) *counter = c + 1;
}

// All four characters must match, case and padding included: the FTP code ends in a space.
bool IsServerTaskType(uint32_t type) {
    switch (type) {
    case ZPMakeFourCC("FTP "): case ZPMakeFourCC("HTPS"): case ZPMakeFourCC("HTTP"): case ZPMakeFourCC("IMAP"):
    case ZPMakeFourCC("IMPS"): case ZPMakeFourCC("LDAP"): case ZPMakeFourCC("LDPS"): case ZPMakeFourCC("POP3"):
    case ZPMakeFourCC("POPS"): case ZPMakeFourCC("PRXY"): case ZPMakeFourCC("SCon"): case ZPMakeFourCC("XMPP"):
    case ZPMakeFourCC("XMPS"):
        return true;
    default:
        return false;
    }
}

// Fills info even when there is no list; the answer tells whether one exists.
bool TaskListGetInfo(TaskListInfo* info) {
    if (!info) return false;
    TaskList& L = gList;
    info->count = L.count;
    info->sortedCount = L.sortedCount;
    info->capacity = L.capacity;
    info->highestSorted = L.highestSorted;
    info->sorts = L.sorts;
    return L.entries != nullptr;
}

void TaskListSetAbuseHooks(TaskAuthFailureProc countFailure, TaskAuthClearProc clearFailures) {
    gCountFailure = countFailure;
    gClearFailures = clearFailures;
}
