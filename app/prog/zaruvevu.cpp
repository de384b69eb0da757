// The gateway program. The framework start-up brings up the runtime (crash handling, symbols,
// console and its log file) and calls the program entry, which runs the task kernel with its
// worker threads until the last task has ended, then stops them again.
#include "app/crash_report.h"
#include "zp/zp_console.h"
#include "zp/zp_crash.h"
#include "zp/zp_format.h"
#include "zp/zp_task.h"
#include "zp/zp_version.h"
#include "zp/zp_worker.h"

namespace {

// The main task: start-up work of the modules lands here as they are built.
void MainTask(ZPTaskID) { ZPPrintf("%s version %s: task kernel running\n", ZR_PRODUCT_NAME, ZR_VERSION_TEXT); }

ZPErr FirstTask(void*) {
    ZPTaskID main = ZPTaskCreate(0, MainTask, nullptr);
    if (!main) return kZPErrNoMemory;
    ZPTaskSetName(main, "Main");
    // Scheduling starts here; the kernel returns when no task is left.
    ZPTaskLeaveCritical(false);
    ZPTaskYield();
    ZPTaskEnterCritical(false);
    return 0;
}

int ProgramEntry() {
    // Faults the run-time reports get our log lines and tracebacks; every crash dump carries the
    // program's own block.
    InstallCrashHandlers();
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDataProvider(CrashAppInfo, nullptr);
    // An interactive run shows its console text and keeps it in the console log file.
    ZPConsoleSetOutput(1);
    ZPConsoleEnable();
    ZPConsoleLogOpen(nullptr, false);
    ZPPrintf("%s version %s starting\n", ZR_PRODUCT_NAME, ZR_VERSION_TEXT);
    ZPSetMaxWorkers(64);
    if (!ZPInitWorkerThreads()) {
        ZPPrintf("Error initializing worker threads\n");
        return 1;
    }
    ZPErr err = ZPTaskRunKernel(0, nullptr, 0, FirstTask, nullptr);
    ZPStopWorkerThreads();
    if (err) ZPPrintf("Task kernel ended with error %d\n", int(err));
    ZPPrintf("%s stopped\n", ZR_PRODUCT_NAME);
    return err ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) { return ZPProcessMain(argc, argv, ProgramEntry); }
