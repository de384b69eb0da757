#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_task.h"
#include "zp/zp_thread.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Sends the console log to a file of a temporary folder and reads back what was written.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        ZPConsoleLogClose();
        ZPConsoleSetOutput(0);
        ZPSetProgramFolder(dir_.folder().c_str());
        ZPConsoleLogResetRun();
        ZPConsoleLogOpen(nullptr, false);
        ASSERT_TRUE(ZPConsoleLogIsOpen());
        LogSetDateFormat("%Y-%m-%d %H:%M:%S");
        ZPRecordKernelThread();  // this thread runs the tests and the kernels they start
        for (auto& m : gLogModules) m.level = 0;
    }
    void TearDown() override {
        ZPConsoleLogClose();
        LogSetDateFormat("");
        for (auto& m : gLogModules) m.level = 0;
    }
    // The log text without its byte-order mark.
    // (Every line ends with a line feed, which flushes the file.)
    std::string Text() {
        std::string s = logtest::ReadFile(dir_.file("ZaruVevu.LOG"));
        if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
        return s;
    }
    logtest::TempDir dir_;
};

const char* kDate = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";

TEST_F(LogFile, PrefixOutsideAnyTask) {
    LogPrefix("HTTP", 0);
    LogPrintf("hello %d", 5);
    LogPrefix("HTTP", kLogNoTask);
    LogPrintf("again");
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kDate) + "HTTP: hello 5"))) << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(std::string(kDate) + "HTTP: again"))) << l[1];
}

ZPTaskID gLogTask;
int64_t gLogTaskNo = 0;

// Runs entry as the one task of a kernel started on this thread.
void RunTask(ZPTaskProc entry) {
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void* p) -> ZPErr {
                        gLogTask = ZPTaskCreate(65536, reinterpret_cast<ZPTaskProc>(p), nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    reinterpret_cast<void*>(entry));
}

TEST_F(LogFile, PrefixInsideTask) {
    RunTask([](ZPTaskID self) {
        gLogTaskNo = ZPTaskNumber(self);
        LogPrefix("HTTP", LogCurrentTask());
        LogPrintf("in task");
        LogPrefix("HTTP", 0);
        LogPrintf("no task given");
    });
    ASSERT_GT(gLogTaskNo, 0);
    LogPrefix("HTTP", LogTaskID(gLogTask.value));  // the task has ended
    LogPrintf("dead task");
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 3u);
    std::string no = std::to_string(gLogTaskNo);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kDate) + "HTTP-" + no + ": in task"))) << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(std::string(kDate) + "HTTP: no task given"))) << l[1];
    EXPECT_TRUE(std::regex_match(l[2], std::regex(std::string(kDate) + "HTTP-0: dead task"))) << l[2];
}

// The one-call module functions name the running task.
TEST_F(LogFile, ModuleFunctionInTask) {
    RunTask([](ZPTaskID self) {
        gLogTaskNo = ZPTaskNumber(self);
        LogInetCfg(0, "config %s", "loaded");
    });
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        l[0], std::regex(std::string(kDate) + "InetCfg-" + std::to_string(gLogTaskNo) + ": config loaded")))
        << l[0];
}

TEST_F(LogFile, PrefixOnWorkerThread) {
    std::thread([] {
        LogPrefix("HTTP", 0x5000);
        LogPrintf("from a worker");
        LogPrefix("SSL", 0);
        LogPrintf("again");
    }).join();
    LogPrefix("HTTP", 0);
    LogPrintf("kernel");
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kDate) + "HTTP-Thread: from a worker"))) << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(std::string(kDate) + "SSL-Thread: again"))) << l[1];
    EXPECT_TRUE(std::regex_match(l[2], std::regex(std::string(kDate) + "HTTP: kernel"))) << l[2];
}

TEST_F(LogFile, DateFormats) {
    // 1 March 2024, 09:05:07 local time, in seconds since 1904.
    const uint32_t secs = 3792128707u;
    char buf[256];
    LogSetDateFormat("%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(LogFormatDate(secs, buf, sizeof buf), 19u);
    EXPECT_STREQ(buf, "2024-03-01 09:05:07");
    LogSetDateFormat("");
    LogFormatDate(secs, buf, sizeof buf);
    EXPECT_STREQ(buf, "03/01/24 09:05:07");  // the C locale's short date and time
    // No room for the blank: the date alone.
    EXPECT_EQ(LogFormatDate(secs, buf, 9), 8u);
    EXPECT_STREQ(buf, "03/01/24");
}

// What a caller of the log core does: test the module's level (not for fatal lines of level -1),
// then the three calls.
void Line(int module, int level, const char* text) {
    if (level == -1 || gLogModules[module].level >= level) {
        LogSetLevel(level);
        LogPrefix(gLogModules[module].name, 0);
        LogPrintf("%s", text);
    }
}

TEST_F(LogFile, LevelsFilterPerModule) {
    gLogModules[kLogHTTP].level = 2;
    gLogModules[kLogSMTPCon].level = -1;
    for (int lv = -1; lv <= 3; lv++) {
        std::string t = "http level " + std::to_string(lv);
        Line(kLogHTTP, lv, t.c_str());
        t = "smtp level " + std::to_string(lv);
        Line(kLogSMTPCon, lv, t.c_str());
        t = "imap level " + std::to_string(lv);
        Line(kLogIMAP4, lv, t.c_str());
    }
    EXPECT_EQ(LogIMRFCe(1, "not written"), 0);
    EXPECT_EQ(LogIMRFCe(0, "rfc %d", 822), 1);
    EXPECT_EQ(LogIMRFCe(0, nullptr), 1);
    std::string all = Text();
    for (const char* want : {"HTTP: http level -1", "HTTP: http level 0", "HTTP: http level 1", "HTTP: http level 2",
                             "IMAP4: imap level -1", "IMAP4: imap level 0", "IMRFCe: rfc 822",
                             "SMTPCon: smtp level -1"})
        EXPECT_NE(all.find(want), std::string::npos) << want;
    for (const char* unwanted : {"http level 3", "smtp level 0", "smtp level 1", "imap level 1", "not written"})
        EXPECT_EQ(all.find(unwanted), std::string::npos) << unwanted;
    EXPECT_EQ(Lines(all).size(), 8u);
}

// The one module log function, called directly and through the pointer a session hands on.
TEST_F(LogFile, ModuleLogFiltersByTheModulesLevel) {
    gLogModules[kLogPOP3].level = 2;
    void (*asCallback)(int, const char*, ...) = ModuleLogOf<kLogPOP3>;
    struct Case {
        int level;
        bool written;
    };
    for (const Case c : {Case{-1, true}, Case{0, true}, Case{2, true}, Case{3, false}, Case{5, false}}) {
        EXPECT_EQ(ModuleLog(kLogPOP3, c.level, "direct %d", c.level), c.written ? 1 : 0) << c.level;
        EXPECT_EQ(ModuleLogOn(kLogPOP3, c.level), c.written) << c.level;
        ModuleLogOf<kLogPOP3>(c.level, "template %d", c.level);
        asCallback(c.level, "callback %d", c.level);
    }
    // A module outside the table writes nothing and does not read past it.
    EXPECT_EQ(ModuleLog(kLogModuleCount, -1, "outside"), 0);
    EXPECT_EQ(ModuleLog(-1, -1, "outside"), 0);
    EXPECT_FALSE(ModuleLogOn(kLogModuleCount, -1));
    auto l = Lines(Text());
    std::vector<std::string> bodies;
    for (const std::string& line : l) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(std::string(kDate) + R"(POP3(-\d+)?: (.*))"))) << line;
        bodies.push_back(m[2]);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"direct -1", "template -1", "callback -1", "direct 0", "template 0",
                                                "callback 0", "direct 2", "template 2", "callback 2"}));
}

TEST_F(LogFile, LevelsFromSettingsFile) {
    std::string cf = dir_.file("zaruvevu.cf");
    logtest::WriteFile(cf,
                       "[Config]\nLogDateFmt=%H:%M\n"
                       "[Debug]\nDBG_ICHTTP = 4\nDBG_TaskList=2\nDBG_IMAP4=3\nDBG_ICHTTPSSL=5\n"
                       "DBG_MGNmTrn=-1\n[Other]\nDBG_ICFTP=9\n");
    gLogModules[kLogPOP3].level = 7;  // keys missing from the file leave 0
    ASSERT_TRUE(LogReadModuleLevels(cf.c_str()));
    EXPECT_EQ(gLogModules[kLogHTTP].level, 4);
    EXPECT_EQ(gLogModules[kLogTaskList].level, 2);
    EXPECT_EQ(gLogModules[kLogIMAP4].level, 3);    // "DBG_ICIMAP4" absent: "DBG_IMAP4"
    EXPECT_EQ(gLogModules[kLogSSL].level, 5);      // "DBG_SSL" absent: "DBG_ICHTTPSSL"
    EXPECT_EQ(gLogModules[kLogMGNmTrns].level, -1);
    EXPECT_EQ(gLogModules[kLogFTP].level, 0);      // other section
    EXPECT_EQ(gLogModules[kLogPOP3].level, 0);
    char buf[64];
    EXPECT_EQ(LogFormatDate(3792128707u, buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "09:05");
    logtest::WriteFile(cf, "[Debug]\nDBG_ICIMAP4=1\nDBG_IMAP4=3\nDBG_SSL=2\nDBG_ICHTTPSSL=5\n");
    ASSERT_TRUE(LogReadModuleLevels(cf.c_str()));
    EXPECT_EQ(gLogModules[kLogIMAP4].level, 1);
    EXPECT_EQ(gLogModules[kLogSSL].level, 2);
    EXPECT_FALSE(LogReadModuleLevels(dir_.file("missing.cf").c_str()));
}

TEST_F(LogFile, LongLinesAreCut) {
    std::string text(3000, 'x');
    LogPrefix("HTTP", 0);
    LogPrintf("%s", text.c_str());
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].size(), size_t(kLogLineMax));
    size_t prefixLen = l[0].find("x");
    EXPECT_EQ(l[0].size() - prefixLen, size_t(kLogLineMax) - prefixLen);
    // A text without prefix keeps its first 2047 characters.
    LogPrintf("%s", text.c_str());
    l = Lines(Text());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], std::string(2047, 'x'));
}

int WithExtra(const char* extra, const char* fmt, ...) ZP_PRINTF(2, 3);
int WithExtra(const char* extra, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = LogWriteLine(extra, fmt, ap);
    va_end(ap);
    return r;
}

TEST_F(LogFile, ExtraTextGoesFirst) {
    LogPrefix("FTP", 0);
    WithExtra(">> ", "%s %d", "STOR", 3);
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kDate) + "FTP: >> STOR 3"))) << l[0];
}

// Library output to the standard streams goes out formatted; other streams get the format as is.
TEST_F(LogFile, StreamPrintf) {
    std::string path = dir_.file("stream.txt");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZPStreamPrintf(f, "%s=%d\n", "n", 7), 4);
    fclose(f);
    EXPECT_EQ(logtest::ReadFile(path), "n=7\n");
    EXPECT_EQ(ZPStreamPrintf(nullptr, "x"), 0);
    EXPECT_EQ(ZPStreamPrintf(stderr, "%s", ""), 0);
}

TEST_F(LogFile, HexDump) {
    gLogModules[kLogSSL].level = 1;
    unsigned char bytes[33];
    for (int i = 0; i < 33; i++) bytes[i] = static_cast<unsigned char>(i * 7);
    LogHexDump(0, 1, &gLogModules[kLogSSL], "key", bytes, 33);
    LogHexDump(0, 1, &gLogModules[kLogSSL], "five", bytes, 5);
    LogHexDump(0, 1, &gLogModules[kLogSSL], nullptr, bytes, 32);
    LogHexDump(0, 1, &gLogModules[kLogSSL], "empty", bytes, 0);
    LogHexDump(0, 2, &gLogModules[kLogSSL], "hidden", bytes, 5);
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 4u);
    std::string first32;
    char h[3];
    for (int i = 0; i < 32; i++) {
        snprintf(h, sizeof h, "%02x", bytes[i]);
        first32 += h;
    }
    EXPECT_EQ(l[0].substr(l[0].find("SSL: ") + 5), "key=\r\"" + first32 + "\"");
    EXPECT_EQ(l[1].substr(l[1].find("SSL: ") + 5), "\"e0\"");
    EXPECT_EQ(l[2].substr(l[2].find("SSL: ") + 5), "five=\"00070e151c\"");
    EXPECT_EQ(l[3].substr(l[3].find("SSL: ") + 5), "\"" + first32 + "\"");
}

TEST_F(LogFile, TextDump) {
    gLogModules[kLogHTTP].level = 3;
    const unsigned char five[] = {'a', 0x0D, 0x0A, 0xFF, '\\'};
    LogTextDump(0, 3, &gLogModules[kLogHTTP], "t", five, 5);
    std::string eighty(80, 'q');
    LogTextDump(0, 3, &gLogModules[kLogHTTP], nullptr, eighty.data(), 80);
    LogTextDump(0, 3, &gLogModules[kLogHTTP], "none", nullptr, 0);
    LogTextDump(0, 4, &gLogModules[kLogHTTP], "hidden", five, 5);
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 4u);
    auto body = [](const std::string& s) { return s.substr(s.find("HTTP: ") + 6); };
    EXPECT_EQ(body(l[0]), "t=\"a\\r\\n\\xff\\\\\"");
    EXPECT_EQ(body(l[1]), "\"" + eighty + "\"");
    EXPECT_EQ(body(l[2]), "\"\"");
    EXPECT_EQ(body(l[3]), "none=\"\"");
}

std::vector<std::pair<int, std::string>> gEvents;
void EventSink(int level, int id, const char* line) { gEvents.emplace_back(level, line); }

// Module lines reach the event log by their own level, whatever the module's debug level lets into
// the log file: debug lines only where the event log is set to take detail.
TEST_F(LogFile, ModuleLinesReachTheEventLogByTheirLevel) {
    gEvents.clear();
    SetEventLogSink(EventSink);
    gLogModules[kLogXMPP].level = 9;
    struct Case {
        int eventLogLevel;
        int lineLevel;
        int reported;  // the event level it is reported at, 0: not reported
    };
    const Case cases[] = {
        {0, -1, 0}, {0, 0, 0}, {0, 5, 0},     // the default: nothing
        {1, -1, 1}, {1, 0, 0}, {1, 5, 0},     // errors only
        {2, 0, 2},  {2, 1, 0}, {3, 1, 3},  {3, 2, 0},
        {4, 2, 4},  {4, 5, 4}, {4, 9, 4},     // detail: every debug line
    };
    for (const Case& c : cases) {
        gEvents.clear();
        SetEventLogLevel(c.eventLogLevel);
        EXPECT_EQ(ModuleLog(kLogXMPP, c.lineLevel, "line %d", c.lineLevel), 1);
        if (c.reported == 0) {
            EXPECT_TRUE(gEvents.empty()) << c.eventLogLevel << " " << c.lineLevel;
            continue;
        }
        ASSERT_EQ(gEvents.size(), 1u) << c.eventLogLevel << " " << c.lineLevel;
        EXPECT_EQ(gEvents[0].first, c.reported) << c.eventLogLevel << " " << c.lineLevel;
        EXPECT_NE(gEvents[0].second.find("line " + std::to_string(c.lineLevel)), std::string::npos);
    }
    // A plain log line after a module line starts again without an event level of its own.
    gEvents.clear();
    SetEventLogLevel(0);
    LogPrefix("HTTP", 0);
    LogPrintf("no level set");
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].first, 0);
    SetEventLogSink(nullptr);
    SetEventLogLevel(0);
}

// A module line written for another task (or none) carries that task in its prefix, is filtered
// by the module's level and reaches the event log by its own level, as every module line does.
TEST_F(LogFile, ModuleLogForNamesTheTaskGiven) {
    gEvents.clear();
    SetEventLogSink(EventSink);
    SetEventLogLevel(4);
    gLogModules[kLogSMTPCon].level = 3;
    static int written[3];
    RunTask([](ZPTaskID self) {
        gLogTaskNo = ZPTaskNumber(self);
        written[0] = ModuleLogFor(kLogSMTPCon, 1, kLogNoTask, "for no task");
        written[1] = ModuleLogFor(kLogSMTPCon, 3, LogTaskID(self.value), "for task %d", 7);
        written[2] = ModuleLogFor(kLogSMTPCon, 4, LogTaskID(self.value), "below the module's level");
    });
    EXPECT_EQ(written[0], 1);
    EXPECT_EQ(written[1], 1);
    EXPECT_EQ(written[2], 0);
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(std::regex_match(l[0], std::regex(std::string(kDate) + "SMTPCon: for no task"))) << l[0];
    EXPECT_TRUE(std::regex_match(
        l[1], std::regex(std::string(kDate) + "SMTPCon-" + std::to_string(gLogTaskNo) + ": for task 7")))
        << l[1];
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].first, 3);  // information
    EXPECT_EQ(gEvents[1].first, 4);  // detail
    // At the default event-log level neither reaches the event log.
    gEvents.clear();
    SetEventLogLevel(0);
    ModuleLogFor(kLogSMTPCon, 1, kLogNoTask, "quiet");
    EXPECT_TRUE(gEvents.empty());
    SetEventLogSink(nullptr);
}

TEST_F(LogFile, EventLogLevels) {
    gEvents.clear();
    SetEventLogSink(EventSink);
    SetEventLogLevel(0);
    LogPrefix("HTTP", 0);
    LogPrintf("no level set");  // information at event level 0
    LogSetLevel(-1);
    LogPrefix("HTTP", 0);
    LogPrintf("fatal");  // event level 1: above the configured 0
    SetEventLogLevel(2);
    EXPECT_EQ(LogSetLevel(0), 0);
    LogPrefix("HTTP", 0);
    LogPrintf("warning");
    LogSetLevel(1);
    LogPrefix("HTTP", 0);
    LogPrintf("info");  // event level 3
    SetEventLogSink(nullptr);
    SetEventLogLevel(0);
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].first, 0);
    EXPECT_NE(gEvents[0].second.find("HTTP: no level set"), std::string::npos);
    EXPECT_EQ(gEvents[1].first, 2);
    EXPECT_NE(gEvents[1].second.find("HTTP: warning"), std::string::npos);
    EXPECT_EQ(EventLogLineMax(), 2047);
}

// Eight threads write at once; every line in the file is whole and none is lost.
TEST_F(LogFile, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8, kLines = 2000;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &go] {
            while (!go.load()) {
            }
            for (int i = 0; i < kLines; i++) {
                std::string pad(size_t((i * 37 + t * 11) % 300), char('a' + t));
                LogSetLevel(0);
                LogPrefix(gLogModules[t].name, 0);
                LogPrintf("t=%d i=%d pad=%s end", t, i, pad.c_str());
            }
        });
    go = 1;
    for (auto& th : threads) th.join();
    auto l = Lines(Text());
    ASSERT_EQ(l.size(), size_t(kThreads * kLines));
    std::regex re(std::string(kDate) + R"((\w+)-Thread: t=(\d) i=(\d+) pad=([a-h]*) end)");
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines));
    for (const auto& line : l) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << line;
        int t = std::stoi(m[2]), i = std::stoi(m[3]);
        EXPECT_EQ(m[1].str(), gLogModules[t].name);
        EXPECT_EQ(m[4].str(), std::string(size_t((i * 37 + t * 11) % 300), char('a' + t)));
        EXPECT_FALSE(seen[t][i]);
        seen[t][i] = true;
    }
}

}  // namespace

// Client text in log lines: what a client sends can neither break a line nor pose as a log
// field, and a long text stays short.
TEST(LogEscape, ClientTextIsEscapedAndCut) {
    struct Case {
        std::string in;
        size_t max;
        const char* also;
        std::string want;
    } cases[] = {
        {"USER demo", 300, "", "USER demo"},
        {std::string("a\r\nb\0c", 6), 300, "", "a\\x0D\\x0Ab\\x00c"},
        {"back\\slash\x7F", 300, "", "back\\x5Cslash\\x7F"},
        {"say 'x' \"y\"", 300, "'\"", "say \\x27x\\x27 \\x22y\\x22"},
        {"say 'x'", 300, "", "say 'x'"},
        {"abcdef", 3, "", "abc..."},
        {"abc", 3, "", "abc"},
        {"\x01\x02", 4, "", "\\x01..."},
        {"caf\xC3\xA9", 300, "", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogEscapeText(c.in, c.max, c.also), c.want) << c.in;
}
