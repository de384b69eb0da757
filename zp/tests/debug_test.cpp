/*
 * Tests debug printing, memory dumps, error texts and system information. Output is caught in two
 * ways: FdCapture redirects a file descriptor into a temporary file, and hook or line callbacks
 * store what they receive in globals. A test that installs a debug hook removes it again, since
 * the hook is global and would otherwise affect later tests.
 */
#include "zp/zp_console.h"
#include "zp/zp_debug.h"
#include "zp/zp_sysinfo.h"
#include "zp/zp_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Captures what a file descriptor receives while it lives.
class FdCapture {
  public:
    // Flushes before the switch, so text already buffered still goes to the old target and not
    // into the capture.
    explicit FdCapture(int fd) : fd_(fd) {
        fflush(nullptr);
        tmp_ = tmpfile();
        saved_ = dup(fd);
        dup2(fileno(tmp_), fd);
    }
    ~FdCapture() { Stop(); }
    // Puts the descriptor back and returns what was captured. It may be called repeatedly: once
    // saved_ is -1 the stored text is returned as it is, which lets the destructor call it again.
    std::string Stop() {
        if (saved_ >= 0) {
            // Must come before the descriptor is restored, or text still in stdio's buffers would
            // go to the real output and be missing from the capture.
            fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
            rewind(tmp_);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, tmp_)) > 0)
                text_.append(buf, n);
            fclose(tmp_);
        }
        return text_;
    }

  private:
    int fd_;
    int saved_ = -1;
    FILE* tmp_ = nullptr;
    std::string text_;
};

std::vector<std::string> gLines;
// Adds to a shared list, so a test clears gLines before it starts a dump.
void Collect(const char* line) {
    gLines.push_back(line);
}

TEST(DebugOutput, DefaultRoutingByThread) {
    ZPSetDebugOutputHook(nullptr);
    // Marks this thread as the one whose debug text goes to the console. The worker below is not
    // marked, so its text is expected on stderr.
    ZPRecordKernelThread();
    int saved = ZPConsoleGetOutput();
    ZPConsoleSetOutput(1);
    FdCapture out(STDOUT_FILENO), err(STDERR_FILENO);
    ZPDebugPrintf("x%d", 1);
    ZPThreadHandle h = ZPCreateThread(
        [](void*) -> uint32_t {
            ZPDebugPrintf("y%d", 2);
            return 0;
        },
        nullptr, 0, 0, 1, nullptr);
    // The worker has to finish before the captures stop, or its line could come too late to be
    // seen.
    ZPThreadJoin(h);
    std::string o = out.Stop(), e = err.Stop();
    ZPConsoleSetOutput(saved);
    EXPECT_NE(o.find("x1\n"), std::string::npos) << o;
    EXPECT_EQ(o.find("y2"), std::string::npos) << o; // foreign threads leave the console alone
    EXPECT_NE(e.find("y2\n"), std::string::npos) << e;
}

std::atomic<int> gInHook{0};
std::atomic<bool> gOverlap{false};
std::vector<std::string> gHooked;
// fetch_add returns the earlier count, so a non-zero value means another call is still inside. The
// sleep makes an overlap more likely to show. gHooked has no lock of its own and relies on the
// calls being serialized.
void SlowHook(int32_t code, int32_t, const char* fmt, va_list ap) {
    if (gInHook.fetch_add(1) != 0) gOverlap = true;
    char buf[128];
    vsnprintf(buf, sizeof buf, fmt, ap);
    usleep(2000);
    gHooked.push_back(std::to_string(code) + ":" + buf);
    gInHook.fetch_sub(1);
}

TEST(DebugOutput, HookCallsNeverOverlapAndGetNoNewline) {
    gHooked.clear();
    ZPSetDebugOutputHook(SlowHook);
    auto proc = [](void*) -> uint32_t {
        for (int i = 0; i < 5; i++)
            ZPDebugPrintfEx(4105, 0, "worker %d\n", i);
        return 0;
    };
    ZPThreadHandle a = ZPCreateThread(proc, nullptr, 0, 0, 1, nullptr);
    ZPThreadHandle b = ZPCreateThread(proc, nullptr, 0, 0, 1, nullptr);
    ZPDebugPrintf("main %s", "text");
    ZPThreadJoin(a);
    ZPThreadJoin(b);
    ZPSetDebugOutputHook(nullptr);
    EXPECT_FALSE(gOverlap);
    // Two workers with five lines each, plus one line from the main thread.
    ASSERT_EQ(gHooked.size(), 11u);
    int mains = 0;
    for (auto& s : gHooked)
        if (s == "0:main text")
            mains++;
        else
            EXPECT_EQ(s.substr(0, 12), "4105:worker ");
    EXPECT_EQ(mains, 1);
}

TEST(HexDump, LinesAndColumns) {
    alignas(16) unsigned char buf[48];
    for (int i = 0; i < 48; i++)
        buf[i] = uint8_t(0x41 + i);
    // These three bytes test the text column: A0 is shown as it is, while 7F and 9F become dots.
    buf[8] = 0xA0;
    buf[9] = 0x7F;
    buf[10] = 0x9F;
    gLines.clear();
    // The start is rounded down to a multiple of 16, so the dump begins at buf and also shows the
    // 8 bytes before the requested ones. The 20 bytes end at offset 28, which leaves 12 on the
    // second line; its missing columns are filled with spaces.
    EXPECT_TRUE(ZPDumpMemory(buf + 8, 20, 0, Collect));
    ASSERT_EQ(gLines.size(), 2u);
    char addr[32];
    snprintf(addr, sizeof addr, "    %08lX: ", (unsigned long)(uintptr_t)buf);
    EXPECT_EQ(gLines[0].substr(0, strlen(addr)), addr);
    std::string l0 = gLines[0].substr(strlen(addr));
    EXPECT_EQ(l0, "41 42 43 44 45 46 47 48 A0 7F 9F 4C 4D 4E 4F 50 ABCDEFGH\xA0..LMNOP\n");
    std::string l1 = gLines[1].substr(strlen(addr));
    EXPECT_EQ(l1, "51 52 53 54 55 56 57 58 59 5A 5B 5C             QRSTUVWXYZ[\\    \n");

    gLines.clear();
    EXPECT_TRUE(ZPDumpMemory(buf + 8, 4, kZPDumpNoAlign | kZPDumpNoChars, Collect));
    ASSERT_EQ(gLines.size(), 1u);
    // Without alignment the line starts at the given address. Four bytes leave 12 empty columns of
    // three characters, hence the 36 spaces.
    EXPECT_EQ(gLines[0].substr(gLines[0].find(": ") + 2), "A0 7F 9F 4C " + std::string(36, ' ') + "\n");
}

TEST(HexDump, StopsAtAnUnreadablePage) {
    long page = sysconf(_SC_PAGESIZE);
    char* p = static_cast<char*>(
        mmap(nullptr, size_t(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    // Makes the second page unreadable, so the dump meets a real access fault halfway through its
    // 64 bytes.
    ASSERT_EQ(mprotect(p + page, size_t(page), PROT_NONE), 0);
    memset(p, 'z', size_t(page));
    gLines.clear();
    EXPECT_FALSE(ZPDumpMemory(p + page - 32, 64, 0, Collect));
    // The 32 readable bytes make two lines, and the third carries the INVALID mark in place of
    // data.
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_NE(gLines[1].find("7A 7A"), std::string::npos);
    EXPECT_NE(gLines[2].find("* INVALID *\n"), std::string::npos);
    munmap(p, size_t(page) * 2);
}

std::string gLast;
// Keeps only the latest message, so a check must follow right after the call it belongs to.
void LastHook(int32_t, int32_t, const char* fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    gLast = buf;
}

TEST(ErrorText, DescribesErrnoValues) {
    ZPSetDebugOutputHook(LastHook);
    ZPDescribeWindowsError(ENOENT, false);
    EXPECT_EQ(gLast, std::string("Windows error 2 is \"") + strerror(ENOENT) + "\"");
    ZPDescribeWindowsError(99999, false);
    EXPECT_EQ(gLast, "Windows error 99999 is not recognized by the OS.");
    ZPSetDebugOutputHook(nullptr);
    char buf[8];
    EXPECT_TRUE(ZPErrorText(EACCES, buf, sizeof buf));
    // The message is longer than the buffer, so it is cut to 7 characters plus the terminator and
    // the call still succeeds.
    EXPECT_EQ(strlen(buf), 7u);
}

TEST(SysInfo, RecordAndTexts) {
    const ZPSystemInfo& si = ZPSystemInfo::Get();
    EXPECT_EQ(si.GetRecordVersion(), 1);
    EXPECT_EQ(si.GetPlatform(), -1);
    EXPECT_EQ(si.GetProcessorCount(), int32_t(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(si.TestFlags(0xFF), 0x08u);
    EXPECT_GT(si.GetVersion(), 2000);

    char os[256], cpu[128];
    cpu[0] = 'x';
    si.Describe(os, sizeof os, nullptr, 0);
    EXPECT_NE(std::string(os).find("Linux"), std::string::npos) << os;
    si.Describe(nullptr, 0, cpu, sizeof cpu);
    EXPECT_NE(std::string(cpu).find("installed"), std::string::npos);
    // Size 6 includes the terminator, so five characters remain.
    si.Describe(os, 6, nullptr, 0);
    EXPECT_EQ(strlen(os), 5u);

    ZPFormatProcessorText(cpu, sizeof cpu, 1, 2400);
    EXPECT_STREQ(cpu, "1 processor installed running at 2400 MHz");
    // A speed of 0 means unknown: the "running at" part is left out, and two processors also
    // switch the text to the plural.
    ZPFormatProcessorText(cpu, sizeof cpu, 2, 0);
    EXPECT_STREQ(cpu, "2 processors installed");
    EXPECT_EQ(ZPProcessorSpeed(0, false), 0u);
    EXPECT_EQ(ZPProcessorSpeed(1, false), 0u);
}

TEST(SysInfo, MemoryStatus) {
    ZPMemoryStatus m;
    ZPGetMemoryStatus(&m);
    EXPECT_GT(m.physTotal, 1e6);
    EXPECT_LE(m.physAvail, m.physTotal);
    EXPECT_LE(m.appAvail, m.physTotal);
    // What the program can still get is limited by both physical memory and free address space, so
    // it may exceed neither.
    EXPECT_LE(m.appAvail, m.addressAvail);
    EXPECT_EQ(m.appTotal, m.pageTotal);
    EXPECT_GT(m.addressAvail, 0);
}

// Halves round away from zero: 10 * 3 / 4 is 7.5 and gives 8, and -7 / 2 gives -4. A zero divisor
// or a result too large for 32 bits gives -1. The product itself may exceed 32 bits, as INT32_MAX
// * INT32_MAX / INT32_MAX shows.
TEST(SysInfo, MulDiv) {
    struct {
        int32_t a, b, c, want;
    } cases[] = {{10, 3, 4, 8},
                 {-10, 3, 4, -8},
                 {7, 1, 2, 4},
                 {-7, 1, 2, -4},
                 {5, 5, 0, -1},
                 {INT32_MAX, 2, 1, -1},
                 {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
                 {1, 1, 3, 0},
                 {INT32_MIN, 1, 1, INT32_MIN}};
    for (auto& c : cases)
        EXPECT_EQ(ZPMulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
    EXPECT_FALSE(ZPUserAbort());
    EXPECT_EQ(ZPGetExitCode(), 0);
}

} // namespace
