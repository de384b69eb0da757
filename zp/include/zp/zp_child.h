// Child programs (CGI and the like): started with an explicit argument vector and environment,
// never through a shell, in a working folder of the caller's choice and in a process group of
// their own, with standard input, output and error on pipes. A task feeds the input and takes
// the output as the pipes become ready, sleeping in the task kernel's epoll set in between; the
// output it keeps is bounded, and a program that passes its time or its output limit is killed
// with its whole group. Whatever happens, the child is reaped before the object goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zp/zp_types.h"

struct ZPChildSpec {
    std::string program;            // the program file (an absolute path, or relative to folder)
    std::vector<std::string> argv;  // argv[0] first; empty: the program path alone
    std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
    std::string folder;             // the working folder; empty: the gateway's own
};

struct ZPChildLimits {
    uint64_t millis = 60000;        // the program's time, from its start; 0: no limit
    size_t maxOutput = 1 << 20;     // the standard output kept; past it the group is killed
    // The longest time the program may stay silent: every read of its output (standard output
    // or error) starts this time again. 0: no limit.
    uint64_t silenceMillis = 0;
};

enum class ZPChildEnd {
    kExited,        // the program ended by itself (see ExitStatus)
    kTimedOut,      // killed: its time passed
    kTooMuchOutput, // killed: it wrote more than maxOutput bytes
    kStopped,       // killed: the output sink refused more
    kNotStarted,    // Start failed or was not called
};

class ZPChildProcess {
public:
    // Lines the program writes to its standard error; by default they go to the log, escaped.
    using ErrorSink = std::function<void(std::string_view line)>;
    // Standard output as it arrives, one read at a time; false stops the program (killed).
    using OutputSink = std::function<bool(std::string_view bytes)>;

    ZPChildProcess() = default;
    ZPChildProcess(const ZPChildProcess&) = delete;
    ZPChildProcess& operator=(const ZPChildProcess&) = delete;
    ~ZPChildProcess();  // kills the group of a program still running and reaps it

    // Starts the program. 0, or the errno of what failed (the program missing or not
    // executable is ENOENT or EACCES, found before the start).
    ZPErr Start(const ZPChildSpec& spec);

    // Writes `input` to the program's standard input and closes it (a program that does not
    // read it gets the rest dropped once it ends), keeps its standard output in `output` and
    // hands its standard error to the sink line by line, until the program has ended and both
    // pipes are closed, or a limit passes. The program is always reaped when Run returns.
    ZPChildEnd Run(std::string_view input, const ZPChildLimits& limits, std::string* output,
                   ErrorSink errors = nullptr);
    // The same with the output handed on as it arrives instead of kept (maxOutput is not used):
    // nothing more than one read is held here. A sink that returns false ends the run as
    // kStopped.
    ZPChildEnd Run(std::string_view input, const ZPChildLimits& limits, const OutputSink& output,
                   ErrorSink errors = nullptr);

    // Kills the whole group and reaps the program. Harmless when it has ended.
    void Kill();

    pid_t Pid() const { return fPid; }
    // The wait status of the ended program (WIFEXITED and the others); -1 before it ended.
    int ExitStatus() const { return fStatus; }

private:
    void CloseFds();
    bool Reap(bool wait);

    pid_t fPid = -1;
    int fPidFd = -1;
    int fIn = -1, fOut = -1, fErr = -1;
    int fStatus = -1;
    bool fReaped = true;
};
