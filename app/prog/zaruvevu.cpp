// The gateway program. The framework start-up brings up the runtime (crash handling, symbols,
// console and its log file) and calls the program entry, which decides the run mode and runs
// the gateway until it is stopped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/crash_report.h"
#include "app/program.h"
#include "zp/zp_console.h"
#include "zp/zp_crash.h"

namespace {

int gArgc = 0;
int gStatus = 0;
char** gArgv = nullptr;

int ProgramEntry() {
    // Faults the run-time reports get our log lines and tracebacks; every crash dump carries the
    // program's own block.
    InstallCrashHandlers();
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDataProvider(CrashAppInfo, nullptr);
    gStatus = ProgramMain(gArgc, gArgv);
    return gStatus;
}

}  // namespace

int main(int argc, char** argv) {
    // "--services": the services' names, switches and listener fields as JSON, for the test
    // harness, which starts services by name.
    if (argc == 2 && strcmp(argv[1], "--services") == 0) {
        fputs(ServiceTable().c_str(), stdout);
        return 0;
    }
    // ZARUVEVU_HOME names the folder of "zaruvevu.mg", "zaruvevu.cf", "zaruvevu.reg" and the log
    // when the program's own folder is not the place for them (a build tree, a packaged binary).
    // Crash files are written to and sent from that folder too.
    if (const char* home = getenv("ZARUVEVU_HOME"); home && *home) {
        ZPSetProgramFolder(home);
        ZPSetCrashFolder(home);
    }
    gArgc = argc;
    gArgv = argv;
    ZPProcessMain(argc, argv, ProgramEntry);
    return gStatus;
}
