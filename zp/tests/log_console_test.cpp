#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "log_test_util.h"
#include "zp/zp_console.h"

namespace {

const std::string kBOM = "\xEF\xBB\xBF";

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        ZPConsoleLogClose();
        ZPConsoleSetOutput(0);
        ZPSetProgramFolder(dir_.folder().c_str());
        ZPConsoleLogResetRun();
    }
    void TearDown() override {
        ZPConsoleLogClose();
        ZPConsoleSetOutput(0);
    }
    std::string Log() { return logtest::ReadFile(dir_.file("ZaruVevu.LOG")); }
    std::string Old() { return logtest::ReadFile(dir_.file("ZaruVevu.OLD")); }
    logtest::TempDir dir_;
};

TEST_F(Console, Paths) {
    char cur[512], old[512];
    ZPConsoleLogPaths(cur, sizeof cur, old, sizeof old);
    EXPECT_EQ(std::string(cur), dir_.file("ZaruVevu.LOG"));
    EXPECT_EQ(std::string(old), dir_.file("ZaruVevu.OLD"));
}

// Runs the framework in a child process (a run of the program) with DEBUG on.
void ChildRun(const std::string& folder, const char* text) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        ZPSetProgramFolder(folder.c_str());
        ZPConsoleLogResetRun();
        static const char* sText;
        sText = text;
        ZPFrameworkStart(nullptr, 0, "", 1, [] {
            ZPConsolePrintf("%s\n", sText);
            return 0;
        });
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
}

TEST_F(Console, RotationAcrossTwoRuns) {
    logtest::WriteFile(dir_.file("ZaruVevu.INI"), "[MGSetup]\nDEBUG=1\n");
    ChildRun(dir_.folder(), "first run");
    EXPECT_EQ(Log(), kBOM + "first run\n");
    EXPECT_FALSE(logtest::Exists(dir_.file("ZaruVevu.OLD")));
    ChildRun(dir_.folder(), "second run");
    EXPECT_EQ(Log(), kBOM + "second run\n");
    EXPECT_EQ(Old(), kBOM + "first run\n");
    ChildRun(dir_.folder(), "third run");
    EXPECT_EQ(Log(), kBOM + "third run\n");
    EXPECT_EQ(Old(), kBOM + "second run\n");
}

TEST_F(Console, NoLogFileWithoutDebug) {
    logtest::WriteFile(dir_.file("ZaruVevu.INI"), "[MGSetup]\nDEBUG=0\n");
    ChildRun(dir_.folder(), "quiet");
    EXPECT_FALSE(logtest::Exists(dir_.file("ZaruVevu.LOG")));
}

std::string Stamp(time_t t) {
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    snprintf(buf, sizeof buf, "ZaruVevu.%d%02d%02d_%02d%02d.LOG", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min);
    return buf;
}

TEST_F(Console, RolloverArchivesThePreviousRun) {
    logtest::WriteFile(dir_.file("ZaruVevu.LOG"), "current");
    logtest::WriteFile(dir_.file("ZaruVevu.OLD"), "previous");
    time_t before = time(nullptr);
    ZPConsoleLogOpen(nullptr, true);
    time_t after = time(nullptr);
    ZPConsolePrintf("new\n");
    EXPECT_EQ(Log(), kBOM + "new\n");
    EXPECT_EQ(Old(), "current");
    std::string a1 = dir_.file(Stamp(before)), a2 = dir_.file(Stamp(after));
    EXPECT_TRUE(logtest::ReadFile(a1) == "previous" || logtest::ReadFile(a2) == "previous");
    // Later opens of the same run append, with another byte-order mark.
    ZPConsoleLogClose();
    ZPConsolePrintf("not logged\n");
    ZPConsoleLogOpen(nullptr, true);
    ZPConsolePrintf("again\n");
    EXPECT_EQ(Log(), kBOM + "new\n" + kBOM + "again\n");
    EXPECT_EQ(Old(), "current");
}

TEST_F(Console, FirstOpenWithoutOldFile) {
    ZPConsoleLogSet(true, false);
    EXPECT_TRUE(ZPConsoleLogIsOpen());
    ZPConsoleLogSet(true, false);  // already open: nothing
    ZPConsolePrintf("x\n");
    ZPConsoleLogSet(false, false);
    EXPECT_FALSE(ZPConsoleLogIsOpen());
    EXPECT_EQ(Log(), kBOM + "x\n");
    EXPECT_FALSE(logtest::Exists(dir_.file("ZaruVevu.OLD")));
}

TEST_F(Console, FlushAtLineEnd) {
    ZPConsoleLogOpen(nullptr, false);
    ZPConsolePrintf("abc");
    EXPECT_EQ(Log(), kBOM);  // no line feed: still buffered
    ZPConsolePrintf("def\n");
    EXPECT_EQ(Log(), kBOM + "abcdef\n");
}

// Formatted once: stdout and the log file get the same text from one argument list.
TEST_F(Console, SameTextToBothOutputs) {
    ZPConsoleLogOpen(nullptr, false);
    std::string out = dir_.file("stdout.txt");
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    ZPConsoleSetOutput(1);
    ZPConsolePrintf("%s-%d-%.2f-%s\n", "alpha", 42, 2.5, "omega");
    ZPConsoleSetOutput(0);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(logtest::ReadFile(out), "alpha-42-2.50-omega\n");
    EXPECT_EQ(Log(), kBOM + "alpha-42-2.50-omega\n");
}

TEST_F(Console, EnableSetsSwitch) {
    ZPConsoleSetOutput(-3);
    ZPConsoleEnable();
    EXPECT_EQ(ZPConsoleGetOutput(), 1);
    ZPConsoleSetOutput(5);
    ZPConsoleEnable();
    EXPECT_EQ(ZPConsoleGetOutput(), 5);
    ZPConsoleSetOutput(0);
    EXPECT_EQ(ZPConsoleWindow(), nullptr);
}

std::atomic<int> gEvent{0};
bool OnEvent(int e) {
    gEvent = e;
    return true;
}

bool WaitEvent(int want) {
    for (int i = 0; i < 500 && gEvent.load() != want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return gEvent.load() == want;
}

TEST_F(Console, SignalsBecomeConsoleEvents) {
    ZPConsoleOpen(-2, -2, "title", 0);
    ZPSetConsoleEventCallback(OnEvent);
    gEvent = 0;
    raise(SIGINT);
    EXPECT_TRUE(WaitEvent(2));
    gEvent = 0;
    raise(SIGTERM);
    EXPECT_TRUE(WaitEvent(5));
    gEvent = 0;
    raise(SIGHUP);
    EXPECT_TRUE(WaitEvent(1));
    EXPECT_TRUE(ZPConsoleCtrlHandler(3));
    EXPECT_FALSE(ZPConsoleCtrlHandler(9));
    ZPSetConsoleEventCallback(nullptr);
    EXPECT_FALSE(ZPConsoleCtrlHandler(2));
}

TEST_F(Console, UnhandledSignalEndsTheProcess) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ZPSetConsoleEventCallback([](int) { return false; });
        ZPConsoleOpen(-2, -2, nullptr, 0);
        raise(SIGTERM);
        sleep(5);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
