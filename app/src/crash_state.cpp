// The program's own section of a crash report: what it is, the memory left, the crashed task's
// line of the task list and the whole list. It runs inside the crash handler, on whatever thread
// crashed, possibly while that thread holds the heap's or the console's lock: it allocates
// nothing and takes no lock. Every line is formatted into a buffer reserved with the program and
// handed to the report's print function; the system line is made once at start.
#include <cstdarg>
#include <cstdio>

#include "app/crash_report.h"
#include "app/program.h"
#include "app/stall_detector.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_thread.h"
#include "zp/zp_traceback.h"

namespace {

char gLine[1024];
char gSystemLine[1024] = "Running an unknown system\n";
int gNesting = 0;

}  // namespace

int PrintToCallback(ZPOutputFn out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(gLine, sizeof gLine, format, ap);
    va_end(ap);
    if (out) out(gLine);
    else ZPConsolePrintf("%s", gLine);
    return 1;
}

void CrashStateReport(uint32_t detailed, ZPOutputFn out) {
    ++gNesting;
    NoteCrashStateReport(true);
    if (detailed) PrintToCallback(out, "Zirodozi Riravove version %s\n", kBuildText);
    PrintToCallback(out, "%s", gSystemLine);
    ZPMemoryStatus memory{};
    ZPGetMemoryStatus(&memory);
    PrintToCallback(out, "Mem avail=%.0f bytes.\n\n", memory.appAvail);
    const uint32_t now = ZPGetCachedDateTime(nullptr);
    TaskListEntry entry;
    ZPTaskID self = ZPIsKernelThread() ? ZPTaskCurrent() : ZPTaskID{};
    if (self && GetTaskEntry(self.value, &entry)) PrintToCallback(out, "%s\n", TaskEntryLine(&entry, now));
    // The service task list, as the console's task listing shows it.
    PrintToCallback(out, "\n[   ID] Type- IP Address    :Port, Time,  Bytes Transferred, D1, D2, Comment\n");
    PrintToCallback(out, "----------------------------------------------------------------------------\n");
    for (int i = 0; GetTaskEntryByIndex(&entry, i) != -1; i++) PrintToCallback(out, "%s\n", TaskEntryLine(&entry, now));
    NoteCrashStateReport(false);
    --gNesting;
}

bool CrashStateReportRunning() { return gNesting != 0; }

void InstallCrashStateReport() {
    char os[512], cpu[256];
    ZPSystemInfo::Get().Describe(os, sizeof os, cpu, sizeof cpu);
    if (cpu[0])
        snprintf(gSystemLine, sizeof gSystemLine, "Running %s [%s]\n", os, cpu);
    else
        snprintf(gSystemLine, sizeof gSystemLine, "Running %s\n", os);
    ZPSetTaskContextHook(CrashStateReport);
}
