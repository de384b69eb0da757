// Task list: what every network session and worker task is doing, for the console's task
// listing and the abuse monitor. Used from tasks on the kernel thread only (no lock).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

typedef uint64_t (*TaskBytesProc)(void* data);

struct TaskListEntry {
    uint64_t TID;            // task id (the task's control block address); never 0
    uint32_t type;           // four-character tag, first character in the high byte
    ZPIPAddr addr;           // peer address
    uint16_t port;           // peer port
    uint32_t startTime;      // seconds since 1904 (local) when the activity began; 0 for none
    int32_t TD1;
    int32_t TD2;
    char status[256];        // status text, at most 255 characters
    uint32_t authStatus;
    TaskBytesProc bytesCB;   // bytes moved so far; may be null
    void* bytesData;
};

enum : int { kTaskListStatusMax = 255, kTaskListInitialCapacity = 50 };

ZPErr AddTaskEntry(uint64_t tid, uint32_t type);
void DeleteTaskEntry(uint64_t tid);
void ResetTaskEntry(uint64_t tid, const ZPIPAddr& addr, uint16_t port, int32_t td1, int32_t td2,
                    const char* format, ...) ZP_PRINTF(6, 7);
void ClearTaskEntry(uint64_t tid, uint16_t port, const char* format, ...) ZP_PRINTF(3, 4);
void UpdateTaskEntry(uint64_t tid, int32_t td1, int32_t td2, const char* format, ...) ZP_PRINTF(4, 5);
void SetAuthStatus(uint64_t tid, uint32_t value);
// A successful login of the user: the abuse monitor takes back the failures of the entry's address
// that were earned against that account (others stay), and the status becomes 0.
void ClearAuthStatus(uint64_t tid, const char* user);
void IncrementAuthAttempts(uint64_t tid, const char* user);
void SetBytesXFerredCB(uint64_t tid, TaskBytesProc cb, void* data);
int GetTaskEntry(uint64_t tid, TaskListEntry* out);
int GetTaskEntryByIndex(TaskListEntry* out, int index);
void SortTaskList();
uint64_t TaskEntryBytes(const TaskListEntry* e);
const char* TaskEntryLine(const TaskListEntry* e, uint32_t now);
void TaskListHeader();
// Prints the header and every entry in ascending task id order (the console command).
void TaskListPrint(uint32_t now);

void PollBackoff(int32_t* counter, int32_t spin, int32_t maximum);
// The wait PollBackoff makes for a counter: kPollYield, kPollMicros (amount 1, waking on task
// events) or kPollMillis (amount = counter - 2 * spin, not waking on events).
enum : int { kPollYield = 0, kPollMicros = 1, kPollMillis = 2 };
int PollBackoffWait(int32_t counter, int32_t spin, uint32_t* amount);
bool IsServerTaskType(uint32_t type);

// Inspection for tests and the statistics page.
struct TaskListInfo {
    int count;
    int sortedCount;
    int capacity;
    uint64_t highestSorted;
    int sorts;  // full sorts done since the list was last created
};
bool TaskListGetInfo(TaskListInfo* info);

// Abuse-monitor hooks of the network services; without them the calls do nothing.
typedef void (*TaskAuthFailureProc)(const ZPIPAddr& addr, const char* user);
typedef void (*TaskAuthClearProc)(const ZPIPAddr& addr, const char* user);
void TaskListSetAbuseHooks(TaskAuthFailureProc countFailure, TaskAuthClearProc clearFailures);
