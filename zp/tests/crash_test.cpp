/*
 * Crashes child processes on purpose, reads back the reports they leave, and then checks stack
 * traces of running, waiting and spinning tasks. A crash test gives EXPECT_EXIT a routine that
 * sets folder and prefix, installs the handlers and dies, while the parent waits and then opens
 * the files. The guarded-call test differs: its faults happen in the test process itself, which
 * has to survive them. The fixture resets folder and prefix after a test, because these settings
 * outlast it. Task bodies and print callbacks are captureless lambdas, so they reach their data
 * through statics and globals.
 */
#include "zp/zp_crash.h"
#include "zr_asan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <vector>

#include "zr_temp_dir.h"

namespace {


// Yields an empty string for a file that cannot be opened, so callers check the text for emptiness
// or look for content in it.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Follows symbolic links and accepts any kind of file, not just regular ones.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

// The fault the tests provoke: a null write through a pointer the compiler cannot see. A sanitizer
// build must let it reach the signal handler instead of reporting it first.
volatile int* volatile gNullTarget = nullptr;
// Reading the pointer from a volatile makes the compiler load it at run time, so it cannot treat
// the store as a known null write and drop or replace it.
ZP_KEEP_WHOLE __attribute__((no_sanitize("null"))) void ZrTestWriteThroughNull() {
    volatile int* p = gNullTarget;
    *p = 42;
    asm volatile("" ::: "memory");
}

// The barrier after the call keeps it from becoming a tail call. Without that, this frame could be
// gone from the stack and the "called from" line the tests look for would be missing.
ZP_KEEP_WHOLE void ZrTestCrashHere() {
    ZrTestWriteThroughNull();
    asm volatile("" ::: "memory");
}

namespace {

// Reports go to the test's folder under the prefix "zaruvevu"; the test's own output stays quiet.
void PrepareCrash(const std::string& dir, bool dumps) {
    // The prefix goes in with mixed case while the tests open lower-case names, so they also
    // depend on the prefix being folded to lower case. The handlers go in last, when folder,
    // prefix and options are already set.
    ZPSetCrashFolder(dir.c_str());
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDump(dumps, 17);
    ZPSetCrashOptions(0, 3, 10);
    ZPInstallCrashHandlers();
}

// Meant for the child of a death test: it does not return, and the settings it makes die with the
// child.
void CrashInFolder(const std::string& dir, bool dumps) {
    PrepareCrash(dir, dumps);
    ZrTestCrashHere();
}

class CrashReport : public ::testing::Test {
  protected:
    void SetUp() override {
        // The "threadsafe" style would start the program again and rerun SetUp in the child, which
        // would then crash into a temporary folder of its own.
        GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's folder
        dir_ = tmp_.path();
        // A fatal failure here makes gtest skip the test body, so no crash is provoked without a
        // folder.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // Later tests in this process must not write into a folder that is gone (the report
        // would fall back to the working folder).
        ZPSetCrashFolder("");
        ZPSetCrashFilePrefix("");
    }
    // Lives as long as the fixture object, which gtest destroys after TearDown, so the folder
    // setting is cleared first.
    zrtest::TempDir tmp_{"zrcrash"};
    std::string dir_;
};

} // namespace

TEST_F(CrashReport, NullWriteLeavesReportNamingFunctionLineAndCause) {
    // The child has to die from SIGSEGV itself, so the handler must write its report and still let
    // the signal end the process. The empty pattern accepts whatever the child prints to stderr.
    EXPECT_EXIT(CrashInFolder(dir_, false), ::testing::KilledBySignal(SIGSEGV), "");
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    ASSERT_FALSE(rpt.empty());
    EXPECT_NE(rpt.find("*** Fatal exception in program "), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("    Location: ZrTestWriteThroughNull()"), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("crash_test.cpp, line "), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("       Error: Access violation (Write at 0x0000000000000000)"), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("       Cause: Write attempted at NULL (0x0000000000000000)"), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("        RIP="), std::string::npos) << rpt;
    // The summary traceback walks from the fault to its callers.
    size_t tb = rpt.find("\r\nSummary Traceback:\r\n");
    ASSERT_NE(tb, std::string::npos) << rpt;
    // Searching from tb on keeps the Location line higher up in the report from satisfying the
    // check.
    EXPECT_NE(rpt.find(" Traceback is: ZrTestWriteThroughNull()", tb), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("  called from: ZrTestCrashHere()", tb), std::string::npos) << rpt;
    // Report lines end in CR LF.
    EXPECT_EQ(rpt.find("\n"), rpt.find("\r\n") + 1);
}

TEST_F(CrashReport, ReportNamesTheFaultingSourceLine) {
    EXPECT_EXIT(CrashInFolder(dir_, false), ::testing::KilledBySignal(SIGSEGV), "");
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    // The parent never ran the function, so compute the line the same way the child did.
    int line = 0;
    {
        // The path must lead to the same source the binary was built from, or the line number
        // computed here will not match the debug information.
        std::ifstream src(std::string(ZR_SOURCE_DIR) + "/zp/tests/crash_test.cpp");
        std::string l;
        // The last matching line wins. The line holding this test contains the searched text too,
        // and is ruled out because it also contains "find". Keep the faulting statement's text out
        // of other lines, comments included, or the computed number moves there.
        for (int n = 1; std::getline(src, l); ++n)
            if (l.find("*p = 42;") != std::string::npos && l.find("find") == std::string::npos) line = n;
    }
    ASSERT_GT(line, 0);
    std::string want = "crash_test.cpp, line " + std::to_string(line) + "]";
    EXPECT_NE(rpt.find(want), std::string::npos) << "want " << want << "\n" << rpt;
}

// The newest report keeps the plain name and the older one moves to number 2. Comparing the full
// text shows that the first report was moved unchanged, not written again.
TEST_F(CrashReport, SecondCrashRotatesTheFirstReport) {
    EXPECT_EXIT(CrashInFolder(dir_, false), ::testing::KilledBySignal(SIGSEGV), "");
    std::string first = ReadFile(dir_ + "/zaruvevu.RPT");
    ASSERT_FALSE(first.empty());
    EXPECT_EXIT(CrashInFolder(dir_, false), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_EQ(first, ReadFile(dir_ + "/zaruvevu2.RPT"));
    EXPECT_TRUE(Exists(dir_ + "/zaruvevu.RPT"));
    EXPECT_FALSE(Exists(dir_ + "/zaruvevu3.RPT"));
}

TEST_F(CrashReport, RotationKeepsAtMostTheConfiguredNumber) {
    // Four crashes leave three reports. The fourth pushes the earlier ones along, and the oldest
    // drops out instead of becoming number 4.
    for (int i = 0; i < 4; ++i) EXPECT_EXIT(CrashInFolder(dir_, false), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(Exists(dir_ + "/zaruvevu.RPT"));
    EXPECT_TRUE(Exists(dir_ + "/zaruvevu2.RPT"));
    EXPECT_TRUE(Exists(dir_ + "/zaruvevu3.RPT"));
    EXPECT_FALSE(Exists(dir_ + "/zaruvevu4.RPT"));
}

TEST_F(CrashReport, CoreDumpOpensInGdbWithTheCrashInfoBesideIt) {
#if defined(ZR_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer turns core dumps off";
#endif
    EXPECT_EXIT(CrashInFolder(dir_, true), ::testing::KilledBySignal(SIGSEGV), "");
    std::string core = dir_ + "/zaruvevu.core";
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    // A missing core is excused only when the report itself says it was not found. If the report
    // is silent about it, the assertion below fails.
    if (!Exists(core) && rpt.find("Core dump not found") != std::string::npos)
        GTEST_SKIP() << "this machine's core_pattern sends cores elsewhere: " << rpt;
    ASSERT_TRUE(Exists(core)) << rpt;
    ZPCrashInfo info;
    ASSERT_EQ(0, ZPReadCrashInfo((core + ".info").c_str(), &info, nullptr, 0));
    EXPECT_EQ(1u, info.version);
    // The record's texts are counted strings: byte 0 holds the length and the characters start at
    // byte 1, so the length must come from there and not from a terminator.
    std::string desc(reinterpret_cast<char*>(info.description + 1), info.description[0]);
    EXPECT_EQ("Access violation (Write at 0x0000000000000000)", desc);
    std::string sym(reinterpret_cast<char*>(info.symbol + 1), info.symbol[0]);
    // rfind with position 0 matches only at the start, which makes this a prefix test. The offset
    // after the plus sign depends on the generated code and is left open.
    EXPECT_EQ(0u, sym.rfind("ZrTestWriteThroughNull()+", 0)) << sym;
    std::string prefix(reinterpret_cast<char*>(info.prefix + 1), info.prefix[0]);
    EXPECT_EQ("zaruvevu", prefix);
    // The checks above have already run at this point, so a machine without gdb still covers the
    // core and its info file.
    if (system("command -v gdb >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb not installed";
    char exe[512];
    // readlink does not terminate the text, so one byte is held back for the zero stored at
    // exe[n].
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string out = dir_ + "/gdb.txt";
    // -nx keeps a user's gdb start-up files from changing the output, and -batch makes gdb exit
    // after the backtrace. Both output streams go to the file, so a gdb complaint shows up in the
    // failure message.
    std::string cmd = "gdb -batch -nx -ex bt '" + std::string(exe) + "' '" + core + "' >'" + out + "' 2>&1";
    EXPECT_EQ(0, system(cmd.c_str()));
    std::string bt = ReadFile(out);
    EXPECT_NE(bt.find("ZrTestWriteThroughNull"), std::string::npos) << bt;
}

TEST(CrashInfo, ReadingAFileThatIsNotANoteFileGives4118AndLeavesTheRecord) {
    char path[] = "/tmp/zrnoteXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Five bytes of plain text make a file that exists and can be read but holds no crash record.
    ASSERT_EQ(5, write(fd, "hello", 5));
    close(fd);
    ZPCrashInfo info;
    // The fill pattern makes a write to the start of the record visible: after the failed read,
    // the first byte must still be 0xAB.
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(4118, ZPReadCrashInfo(path, &info, nullptr, 0));
    EXPECT_EQ(0xAB, reinterpret_cast<uint8_t*>(&info)[0]);
    unlink(path);
    // With the file gone the error changes to 4105, so callers can tell a missing file from one
    // with the wrong content.
    EXPECT_EQ(4105, ZPReadCrashInfo(path, &info, nullptr, 0));
}

namespace {
// The 7 is a marker: the guarded call must return -1 instead, which shows that control did not
// come back through this return.
__attribute__((no_sanitize("null"))) long FaultingCall(void*) {
    *gNullTarget = 1;
    return 7;
}
long FineCall(void* arg) { return *static_cast<long*>(arg) * 2; }
// Counts how often the guard reports a failure; arg must point to an int that outlives the guarded
// call.
void CountFailure(void* arg) { ++*static_cast<int*>(arg); }
} // namespace

TEST_F(CrashReport, GuardedCallSurvivesAFaultAndWritesATraceOnlyReport) {
    // This installs the handlers in the test process, not in a child, because the point is that
    // the process carries on after the faults.
    PrepareCrash(dir_, false);
    long twenty = 20;
    // The normal path passes the function's own result through: 20 * 2 gives 40, and no failure
    // routine is needed.
    EXPECT_EQ(40, ZPGuardedCall(FineCall, &twenty, nullptr, nullptr, true));
    int failures = 0;
    EXPECT_EQ(-1, ZPGuardedCall(FaultingCall, nullptr, CountFailure, &failures, true));
    EXPECT_EQ(1, failures);
    // A second fault shows that the guard works again after a recovery. It also writes a second
    // report, which is why the first one is then found as zaruvevu2.RPT.
    EXPECT_EQ(-1, ZPGuardedCall(FaultingCall, nullptr, CountFailure, &failures, true));
    EXPECT_EQ(2, failures);
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    EXPECT_NE(rpt.find("Location: (anonymous namespace)::FaultingCall"), std::string::npos) << rpt;
    EXPECT_EQ(ReadFile(dir_ + "/zaruvevu2.RPT").find("Location: (anonymous namespace)::FaultingCall") != std::string::npos, true);
    // Both faults have been recovered from, so the nesting count must be back at zero; a leftover
    // level would make a later fault look nested.
    EXPECT_EQ(0, ZPExceptionDepth());
}

TEST(CrashFiles, SearchMatchesPrefixAndTableExtensions) {
    zrtest::TempDir tmp("zrcrash");
    std::string dir = tmp.path();
    // Three of these five should match by default: "other.core" has the wrong prefix and ".txt" is
    // not a default extension.
    for (const char* name : {"zaruvevu.core", "zaruvevu.core.info", "zaruvevu2.RPT", "other.core", "zaruvevu.txt"}) {
        std::ofstream(dir + "/" + name) << "x";
    }
    mkdir((dir + "/zaruvevu.rpt").c_str(), 0700); // a folder never matches
    // Nor does anything else that is no regular file.
    ASSERT_EQ(0, mkfifo((dir + "/zaruvevu.1.rpt").c_str(), 0600));
    // The link's name fits, but its target is a device, so the name alone must not be enough.
    ASSERT_EQ(0, symlink("/dev/null", (dir + "/zaruvevu.2.rpt").c_str()));
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPCrashFileSearch s;
    std::vector<std::string> seen;
    // A search runs from First through Next until a non-zero code comes back, and is then closed
    // with End before the record is used again. The names are sorted because a folder listing has
    // no fixed order.
    for (ZPErr e = ZPFirstCrashFile(&s, dir.c_str(), nullptr, 0); e == 0; e = ZPNextCrashFile(&s)) seen.push_back(s.name);
    ZPEndCrashFileSearch(&s);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"zaruvevu.core", "zaruvevu.core.info", "zaruvevu2.RPT"}), seen);
    const char* extra[] = {".txt", nullptr};
    int withExtra = 0;
    for (ZPErr e = ZPFirstCrashFile(&s, dir.c_str(), extra, 0); e == 0; e = ZPNextCrashFile(&s)) ++withExtra;
    ZPEndCrashFileSearch(&s);
    // The three default matches plus zaruvevu.txt, which the extra extension list lets in.
    EXPECT_EQ(4, withExtra);
    // Number 1 has to be the second name in sorted order, so the numbering starts at zero.
    EXPECT_EQ(0, ZPFindCrashFile(&s, dir.c_str(), 1));
    EXPECT_STREQ("zaruvevu.core.info", s.name);
    ZPSetCrashFilePrefix("");
    EXPECT_FALSE(ZPHasCrashFile(dir.c_str(), nullptr, 0));
}

// --- inside tasks ----------------------------------------------------------------------------------

#include "task_test_util.h"

// The routine that compiled code calls when a function's stack guard has changed. It is declared
// here so that a test can call it directly.
extern "C" void __stack_chk_fail();

namespace {

// Spawn receives a pointer to the function object, so the object has to outlive the call that
// creates the task.
std::function<void()> gTaskBody;
// The print callbacks capture nothing, so they find their output list here. A test must point it
// at its own vector before printing.
std::vector<std::string>* gLinesForTask;

void CrashInTask(const std::string& dir) {
    PrepareCrash(dir, false);
    gTaskBody = [] { ZrTestCrashHere(); };
    tasktest::RunKernel([] {
        ZPTaskID t = tasktest::Spawn(&gTaskBody);
        // The name has to be in place before the task's body runs, since the report is expected to
        // show it.
        ZPTaskSetName(t, "Crasher");
    });
}

} // namespace

TEST_F(CrashReport, CrashInsideATaskNamesTheTaskAndItsOwnFrames) {
    EXPECT_EXIT(CrashInTask(dir_), ::testing::KilledBySignal(SIGSEGV), "");
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    EXPECT_NE(rpt.find("    Location: ZrTestWriteThroughNull()"), std::string::npos) << rpt;
    size_t tb = rpt.find("Summary Traceback:");
    ASSERT_NE(tb, std::string::npos) << rpt;
    EXPECT_NE(rpt.find("  called from: ZrTestCrashHere()", tb), std::string::npos) << rpt;
    // The walk ends where the task's stack begins: the kernel's own frames are not the task's.
    size_t ctx = rpt.find("Current task context:");
    ASSERT_NE(ctx, std::string::npos) << rpt;
    // Only the text between the two headings is searched, so a kernel frame listed elsewhere in
    // the report does not matter.
    EXPECT_EQ(rpt.substr(tb, ctx - tb).find("ZPTaskRunKernel"), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("Crasher", ctx), std::string::npos) << rpt;
}

TEST(Traceback, TracebackFromATaskListsTheTasksOwnFrames) {
    // Static, so that the captureless lambdas below can use it; cleared first because it keeps its
    // content when the test is repeated in one process.
    static std::vector<std::string> lines;
    lines.clear();
    static std::function<void()> body = [] {
        ZPStackTrace t;
        ZPCaptureTrace(0, &t, 32);
        gLinesForTask = &lines;
        ZPPrintTaskTrace(&t, [](const char* s) { gLinesForTask->push_back(s); });
    };
    tasktest::RunKernel([] {
        ZPTaskID t = tasktest::Spawn(&body);
        ZPTaskSetName(t, "Tracer");
    });
    // At least the heading and two frames are needed before the first and last lines are examined.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(" Traceback for task 'Tracer':\n", lines[0]);
    std::string all;
    for (auto& l : lines) all += l;
    EXPECT_NE(all.find("ZPCaptureTrace"), std::string::npos) << all;
    EXPECT_EQ(all.find("ZPTaskRunKernel"), std::string::npos) << all;
    // The walk ends in the routine where every task's stack begins.
    EXPECT_NE(lines.back().find("TaskStart"), std::string::npos) << all;
}

// --- the stall detector's sample and the overrun report ------------------------------------------

namespace {
// Must be true before the kernel starts, or the task would leave its loop at once. The sampler
// thread clears it, which is the only way the loop ends.
std::atomic<bool> gSpin{false};
ZP_KEEP_WHOLE void ZrTestBusyTask() {
    while (gSpin.load()) asm volatile("" ::: "memory");
}
} // namespace

TEST(SampleKernelStack, ShowsWhereTheRunningTaskIsStuck) {
    static std::function<void()> body = [] { ZrTestBusyTask(); };
    gSpin = true;
    ZPStackTrace sample{};
    std::thread sampler([&] {
        // Wait until the kernel runs the task inside its loop, then let it go. A sample can
        // land while the kernel is still on its way into the task (switching, or in the
        // run-time library), so it is taken again until one shows the loop.
        const auto loop = uint64_t(uintptr_t(&ZrTestBusyTask));
        // Treats an address as inside the loop when it lies less than 64 bytes past the start of
        // ZrTestBusyTask. That works because the function is tiny and is kept as a separate piece
        // of code.
        auto inLoop = [&](const ZPStackTrace& s) {
            for (uint32_t f = 0; f < s.frames; ++f)
                if (s.addresses[f] >= loop && s.addresses[f] < loop + 64) return true;
            return false;
        };
        // Tries up to 2000 times with at least a millisecond between samples. A non-empty sample
        // is kept even if it misses the loop, so a failure has a trace to print.
        for (int i = 0; i < 2000; ++i) {
            usleep(1000);
            ZPStackTrace s{};
            ZPSampleKernelStack(&s);
            if (s.frames == 0) continue;
            sample = s;
            if (inLoop(s)) break;
        }
        // Cleared whether or not the loop was seen. Otherwise the task would spin on, RunKernel
        // would not return, and the test would hang instead of failing.
        gSpin = false;
    });
    tasktest::RunKernel([] {
        ZPTaskID t = tasktest::Spawn(&body);
        ZPTaskSetName(t, "Spinner");
    });
    // The sampler writes to sample, so the thread must be finished before it is read here.
    sampler.join();
    ASSERT_GT(sample.frames, 0u);
    EXPECT_NE(0u, sample.taskId);
    std::string all;
    std::vector<std::string> lines;
    gLinesForTask = &lines;
    ZPPrintTrace(sample.addresses, sample.frames, [](const char* s) { gLinesForTask->push_back(s); });
    for (auto& l : lines) all += l;
    EXPECT_NE(all.find("ZrTestBusyTask"), std::string::npos) << all;
}

// Volatile keeps the length from being known at compile time, so the compiler cannot spot the
// overrun and warn about it or change the call.
volatile size_t gOverrunLength = 64;
// Writes 64 bytes into a 16-byte buffer. The damage is noticed when the function returns and its
// guard is compared, so it must not be inlined and must be built with stack protection.
__attribute__((noinline)) void ZrTestOverrunLocalBuffer() {
    char buffer[16];
    memset(buffer, 'x', gOverrunLength); // writes past the buffer over the stack guard
    asm volatile("" ::"r"(buffer) : "memory");
}

TEST_F(CrashReport, AnOverwrittenStackGuardEndsTheProcessWithAReport) {
#if defined(ZR_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer stops the overrun itself, before the stack guard is checked";
#endif
    auto overrun = [](const std::string& dir) {
        PrepareCrash(dir, false);
        ZrTestOverrunLocalBuffer();
    };
    // This is an ordinary exit with status 9, unlike the null writes, which end in SIGSEGV.
    EXPECT_EXIT(overrun(dir_), ::testing::ExitedWithCode(0x09), "");
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    EXPECT_NE(rpt.find("       Error: Stack buffer overrun"), std::string::npos) << rpt;
}

TEST_F(CrashReport, StackOverrunEndsTheProcessWithAReport) {
    auto overrun = [](const std::string& dir) {
        PrepareCrash(dir, false);
        // Calling the guard's failure routine directly damages no memory, so this variant needs no
        // exception for AddressSanitizer.
        __stack_chk_fail();
    };
    EXPECT_EXIT(overrun(dir_), ::testing::ExitedWithCode(0x09), "");
    std::string rpt = ReadFile(dir_ + "/zaruvevu.RPT");
    EXPECT_NE(rpt.find("       Error: Stack buffer overrun"), std::string::npos) << rpt;
    EXPECT_NE(rpt.find("Stack frame overwritten by a local variable or parameter in this function."),
              std::string::npos)
        << rpt;
}

namespace {
// Does double duty: it is the semaphore the tasks share, and its address is the key under which
// the watcher's task value is stored.
ZPSemaphore* gGate;
// The barrier keeps the wait from becoming a tail call, so this function's frame is still on the
// stack when the watcher walks it.
ZP_KEEP_WHOLE void ZrTestWaitAtTheGate() {
    ZPTaskAcqSemaphore(gGate, 1, true);
    asm volatile("" ::: "memory");
}
} // namespace

// The waiter blocks on a semaphore created with a count of zero. The watcher then yields, prints
// the waiter's stack and releases the semaphore so that the waiter can finish.
TEST(Traceback, ASuspendedTaskIsWalkedFromWhereItWaits) {
    static std::vector<std::string> lines;
    static int printed;
    lines.clear();
    static std::function<void()> waiter = [] { ZrTestWaitAtTheGate(); };
    static std::function<void()> watcher = [] {
        // The task value is a pointer to waiterId, not the id itself, which is why waiterId is
        // static.
        ZPTaskID w = *static_cast<ZPTaskID*>(ZPTaskGetValue(nullptr, &gGate));
        ZPTaskYield(); // let the waiter block
        gLinesForTask = &lines;
        printed = ZPPrintTaskStack(w, [](const char* s) { gLinesForTask->push_back(s); });
        // The running task has no saved context.
        EXPECT_EQ(0, ZPPrintTaskStack(nullptr, nullptr));
        // Without this release the waiter would stay blocked on the semaphore.
        ZPTaskRelSemaphore(gGate, 1);
    };
    static ZPTaskID waiterId;
    tasktest::RunKernel([] {
        gGate = ZPTaskNewSemaphore(0);
        waiterId = tasktest::Spawn(&waiter);
        ZPTaskSetName(waiterId, "Waiter");
        ZPTaskID w = tasktest::Spawn(&watcher);
        ZPTaskSetValue(w, &gGate, &waiterId);
    });
    ZPTaskDisposeSemaphore(&gGate);
    ASSERT_GT(printed, 1);
    std::string all;
    for (auto& l : lines) all += l;
    EXPECT_EQ(" Traceback for task 'Waiter':\n", lines[0]);
    EXPECT_NE(all.find("ZrTestWaitAtTheGate"), std::string::npos) << all;
    EXPECT_NE(lines.back().find("TaskStart"), std::string::npos) << all;
}
