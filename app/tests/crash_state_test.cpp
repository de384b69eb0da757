// The program's section of a crash report, read back from the report a crashed child wrote: the
// version and system lines, the memory left, the crashed task's task-list line and the service
// task list; also when the task crashed holding every lock of the heap, where a report that
// allocated would wait for ever.
#include "app/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/program.h"
#include "console_capture.h"
#include "data/data_hooks.h"
#include "mgp/mgp_api.h"
#include "zp/zp_crash.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"

// The target is read at run time, so the compiler cannot prove the write faults and drop the call.
volatile int* volatile gStateTestTarget = nullptr;
ZP_KEEP_WHOLE __attribute__((no_sanitize("null"))) void ZrStateTestCrash() {
    volatile int* p = gStateTestTarget;
    *p = 7;
    asm volatile("" ::: "memory");
}

namespace {

constexpr uint32_t ListTag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

bool gInsideHeapLocks = false;

// The child: a task listed as waiting, and one that fails (inside the heap's locks when asked).
void CrashWithListedTasks(const std::string& dir) {
    // A report that waits for a lock its own task holds ends the child by this alarm instead.
    alarm(90);
    ZPSetCrashFolder(dir.c_str());
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDump(false, 17);
    ZPSetCrashOptions(0, 3, 10);
    InstallCrashStateReport();
    ZPInstallCrashHandlers();
    static std::function<void()> waiter = [] { ZPTaskYieldMillis(600000, false); };
    static std::function<void()> crasher = [] {
        if (gInsideHeapLocks) nhHoldHeapLocksForTest(ZrStateTestCrash);
        else ZrStateTestCrash();
    };
    zrtest::RunKernel([] {
        ZPTaskID w = zrtest::Spawn(&waiter);
        AddTaskEntry(w.value, ListTag('W', 'A', 'I', 'T'));
        UpdateTaskEntry(w.value, 1, 2, "waiting for the other one");
        ZPTaskID c = zrtest::Spawn(&crasher);
        AddTaskEntry(c.value, ListTag('C', 'R', 'S', 'H'));
        UpdateTaskEntry(c.value, 3, 4, "about to fail");
    });
}

std::string ReportText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // The report keeps CR LF line ends.
    std::string text;
    for (char c : s.str())
        if (c != '\r') text += c;
    return text;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class CrashState : public ::testing::TestWithParam<bool> {};

TEST_P(CrashState, TheReportHoldsTheProgramsSection) {
    GTEST_FLAG_SET(death_test_style, "fast");
    zrtest::TempDir dir("zrstate");
    gInsideHeapLocks = GetParam();
    EXPECT_EXIT(CrashWithListedTasks(dir.path()), ::testing::KilledBySignal(SIGSEGV), "");
    const std::string report = ReportText(dir.file("zaruvevu.RPT"));
    ASSERT_FALSE(report.empty());
    const size_t section = report.find("Zirodozi Riravove version 16.210\n");
    ASSERT_NE(section, std::string::npos) << report;
    const std::string state = report.substr(section);
    struct Line {
        const char* what;
        const char* text;
        size_t times;
    };
    const Line lines[] = {
        {"the system line", "\nRunning ", 1},
        {"the memory left", "\nMem avail=", 1},
        {"the list's header", "\n[   ID] Type- IP Address    :Port, Time,  Bytes Transferred, D1, D2, Comment\n", 1},
        // The crashed task's line, alone and again in the list.
        {"the crashed task", "CRSH-0.0.0.0:   0,    0, 0x0000000000000000,  3,  4, about to fail\n", 2},
        {"the waiting task", "WAIT-0.0.0.0:   0,    0, 0x0000000000000000,  1,  2, waiting for the other one\n", 1},
    };
    for (const Line& l : lines) EXPECT_EQ(Occurrences(state, l.text), l.times) << l.what << "\n" << state;
    // The memory line holds a number of bytes.
    const size_t mem = state.find("Mem avail=");
    ASSERT_NE(mem, std::string::npos);
    EXPECT_GT(std::stod(state.substr(mem + 10)), 0.0);
}

INSTANTIATE_TEST_SUITE_P(AndInsideTheHeapLocks, CrashState, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "InsideHeapLocks" : "Plain"; });

TEST(CrashStateText, PrintToCallbackFormatsIntoTheReservedLineAndCutsIt) {
    static std::string got;
    got.clear();
    auto keep = [](const char* text) { got += text; };
    EXPECT_EQ(PrintToCallback(keep, "%s %d\n", "line", 7), 1);
    EXPECT_EQ(got, "line 7\n");
    got.clear();
    std::string longText(3000, 'x');
    PrintToCallback(keep, "%s", longText.c_str());
    EXPECT_EQ(got, std::string(1023, 'x'));
}

// The core-server protocol library's lines (and the container layer's, which go the same way)
// reach the program's log up to the InetSvc module's level.
TEST(CrashStateText, CoreProtocolLinesReachTheLogUpToTheLevel) {
    ConsoleCapture console;
    MGPTraceFn saved = MGPTraceHook;
    MGPTraceHook = MGPLogHook;
    gLogModules[kLogInetSvc].level = 2;
    struct Case {
        int level;
        int written;
    };
    const Case cases[] = {{0, 1}, {2, 1}, {3, 0}, {6, 0}};
    for (const Case& c : cases) EXPECT_EQ(MGPTraceHook(c.level, "frame at level %d", c.level), c.written) << c.level;
    EXPECT_EQ(MGPTraceHook(3, nullptr), 0);
    EXPECT_EQ(MGPTraceHook(1, nullptr), 1);
    ASSERT_NE(DataTraceHook, nullptr);
    DataTraceHook(2, "Unknown Column '%ld'", 77L);
    MGPTraceHook = saved;
    const std::string text = console.Text();
    EXPECT_NE(text.find("MGP: frame at level 0"), std::string::npos) << text;
    EXPECT_NE(text.find("MGP: frame at level 2"), std::string::npos) << text;
    EXPECT_EQ(text.find("frame at level 3"), std::string::npos) << text;
    EXPECT_NE(text.find("MGP: Unknown Column '77'"), std::string::npos) << text;
}

}  // namespace
