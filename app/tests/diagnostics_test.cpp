// Console diagnostics: log-level commands with their menu checks, the formatters, the priority
// switch, console logging and the reports.
#include "app/diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "console_capture.h"
#include "src/diag_internal.h"
#include "zp/zp_log.h"
#include "zp/zp_format.h"
#include "zp/zp_mem.h"
#include "zp/zp_menu.h"
#include "zp/zp_task.h"

namespace {

std::vector<int> gNiceCalls;
int gNiceResult = 0;
int RecordNice(int value) {
    gNiceCalls.push_back(value);
    return gNiceResult;
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        DiagResetState();
        DiagSetNiceProc(RecordNice);
        gNiceCalls.clear();
        gNiceResult = 0;
        sleepMode_ = ZPTaskGetSleepMode();
        for (auto& m : gLogModules) m.level = 0;
        bar_ = std::make_unique<CMenuBar>();
        ASSERT_EQ(LoadMenuBar(bar_.get()), 0);
    }
    void TearDown() override {
        DiagResetState();
        DiagSetNiceProc(nullptr);
        ZPTaskSetSleepMode(sleepMode_);
    }
    int Level(int module) const { return gLogModules[module].level; }

    ConsoleCapture console_;
    std::unique_ptr<CMenuBar> bar_;
    int sleepMode_ = 1;
};

TEST_F(Diagnostics, LogLevelCommandsSetTheSlotsModule) {
    SetDiagnosticsMenuBar(bar_.get());
    gLogModules[kLogIMRFCd].level = 4;
    DiagnosticsCommand(1250);  // slot 5, level 0
    EXPECT_EQ(Level(kLogIMRFCd), 0);
    EXPECT_EQ(Level(kLogIMRFCe), 0);

    DiagnosticsCommand(1479);  // slot 27 has no menu item but a module
    EXPECT_EQ(Level(kLogHTTPMsg), 9);

    gLogModules[kLogInetSvc].level = 3;
    bar_->CheckItem(1203);
    DiagnosticsCommand(1205);
    EXPECT_EQ(Level(kLogInetSvc), 5);
    EXPECT_FALSE(bar_->IsItemChecked(1203));
    EXPECT_TRUE(bar_->IsItemChecked(1205));
}

TEST_F(Diagnostics, LevelsChangeWithoutAMenuBar) {
    // Service mode: no check marks, the level still changes.
    DiagnosticsCommand(1342);  // slot 14 HTTP, level 2
    EXPECT_EQ(Level(kLogHTTP), 2);
    EXPECT_FALSE(bar_->IsItemChecked(1342));
}

TEST_F(Diagnostics, SlotsWithoutAModuleChangeNoLevel) {
    SetDiagnosticsMenuBar(bar_.get());
    for (int slot : {20, 21, 22, 29}) {
        EXPECT_EQ(LogMenuSlotModule(slot), nullptr) << slot;
        DiagnosticsCommand(1200 + 10 * slot + 7);
    }
    for (const auto& m : gLogModules) EXPECT_EQ(m.level, 0) << m.name;
}

TEST_F(Diagnostics, IdsWithoutAnEntryDoNothing) {
    SetDiagnosticsMenuBar(bar_.get());
    static int calls;
    calls = 0;
    for (int h = 0; h < kDiagHookCount; ++h) SetDiagnosticsHook(DiagnosticsHook(h), [] { ++calls; });
    SetConfigDumpHook([](int) { ++calls; });
    gLogModules[kLogInetSvc].level = 3;
    gLogModules[kLogRSSMsg].level = 2;
    std::vector<int> ids = {1560, 1569, 1599, 1105, 1106, 1108, 1099, 1600, 0, -1, 10001,
                            std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    for (int id = 1122; id <= 1129; ++id) ids.push_back(id);
    for (int id = 1132; id <= 1139; ++id) ids.push_back(id);
    std::string before = console_.Text();
    for (int id : ids) DiagnosticsCommand(id);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Level(kLogInetSvc), 3);
    EXPECT_EQ(Level(kLogRSSMsg), 2);
    EXPECT_FALSE(ConsoleLoggingOn());
    EXPECT_EQ(console_.Text(), before);
}

TEST_F(Diagnostics, ResetAfterZeroRestoresTheSavedLevels) {
    SetDiagnosticsMenuBar(bar_.get());
    // Levels as the local settings file set them, saved at the end of the pre-configuration.
    gLogModules[kLogInetSvc].level = 3;
    gLogModules[kLogHTTP].level = 12;  // beyond the menu's digits: the check shows 2
    gLogModules[kLogResolver].level = 6;
    SaveLogLevels();
    EXPECT_EQ(SavedLogLevel(0), 3);
    EXPECT_EQ(SavedLogLevel(20), -1);
    // Changed from the menu, then zeroed.
    DiagnosticsCommand(1201);  // InetSvc 1
    DiagnosticsCommand(1224);  // Resolver 4
    DiagnosticsCommand(kDiagZeroLogLevels);
    for (int s = 0; s < kLogMenuSlots; ++s)
        if (LogModule* m = LogMenuSlotModule(s)) EXPECT_EQ(m->level, 0) << m->name;
    EXPECT_TRUE(bar_->IsItemChecked(1200));
    EXPECT_FALSE(bar_->IsItemChecked(1201));
    EXPECT_TRUE(bar_->IsItemChecked(1220));

    DiagnosticsCommand(kDiagResetLogLevels);
    EXPECT_EQ(Level(kLogInetSvc), 3);
    EXPECT_EQ(Level(kLogHTTP), 12);
    EXPECT_EQ(Level(kLogResolver), 6);
    EXPECT_EQ(Level(kLogFTP), 0);
    EXPECT_TRUE(bar_->IsItemChecked(1203));
    EXPECT_FALSE(bar_->IsItemChecked(1200));
    EXPECT_TRUE(bar_->IsItemChecked(1342));
    EXPECT_TRUE(bar_->IsItemChecked(1226));
}

TEST_F(Diagnostics, ResetWithoutSavedLevelsLeavesLevels) {
    gLogModules[kLogFTP].level = 4;
    DiagnosticsCommand(kDiagResetLogLevels);  // nothing saved yet: every slot holds -1
    EXPECT_EQ(Level(kLogFTP), 4);
}

TEST(Formatters, ScaledSize) {
    struct Case {
        uint64_t bytes;
        int unit;
        const char* text;
    } cases[] = {
        {1048576, 0, "1024k"},   {20000000, 0, "19M"},      {5000, 0, "5000x10^0"}, {20000, 1, "19k"},
        {10000, 0, "10000x10^0"}, {10001, 0, "9k"},         {0, 0, "0x10^0"},       {0, 3, "0G"},
        {uint64_t(5) << 40, 0, "5120G"},                    {UINT64_MAX, 0, "15x10^18"},
        {UINT64_MAX, 7, "0x10^21"},                        {123, -4, "123x10^0"},  {123, 1000, "0x10^90"},
    };
    for (const Case& c : cases) EXPECT_STREQ(FormatScaledSize(c.bytes, c.unit), c.text) << c.bytes << " " << c.unit;
}

TEST(Formatters, Thousands) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1234567.0, "1,234,567"},
        {999.0, "999"},
        {1000.0, "1,000"},
        {0.5, ""},
        {-5.0, ""},
        {0.0, "0"},
        {1.9, "1"},
        {12345.678, "12,345"},
        {1e18, "1000,000,000,000,000,000"},  // no separator beyond the fifth group
        {std::numeric_limits<double>::infinity(), ""},
        {std::nan(""), ""},
    };
    char buf[32];
    for (const Case& c : cases) EXPECT_STREQ(FormatThousands(buf, c.value), c.text) << c.value;
    // The longest text stays inside the 32-byte buffer.
    memset(buf, 'x', sizeof buf);
    FormatThousands(buf, 1e300);
    EXPECT_LT(strlen(buf), sizeof buf);
}

TEST(Formatters, ThousandsU32) {
    char buf[32];
    EXPECT_STREQ(FormatThousandsU32(buf, 0), "0");
    EXPECT_STREQ(FormatThousandsU32(buf, 7), "7");
    EXPECT_STREQ(FormatThousandsU32(buf, 4294967295u), "4,294,967,295");
    EXPECT_STREQ(FormatThousandsU32(buf, 100000), "100,000");
}

TEST_F(Diagnostics, PriorityChoicesAndTheirChecks) {
    SetDiagnosticsMenuBar(bar_.get());
    EXPECT_EQ(CurrentPriorityChoice(), -1);
    EXPECT_EQ(CurrentPriorityValue(), 3);

    SetProcessPriority(1039);  // the configuration's High
    EXPECT_EQ(CurrentPriorityChoice(), 0);
    EXPECT_EQ(ZPTaskGetSleepMode(), 0);
    EXPECT_EQ(IdlePeriodMillis(), 330u);
    EXPECT_TRUE(bar_->IsItemChecked(10002));
    ASSERT_EQ(gNiceCalls.size(), 1u);
    EXPECT_EQ(gNiceCalls[0], PriorityNiceValue(0));

    SetProcessPriority(7);  // any other value is Low
    EXPECT_EQ(CurrentPriorityChoice(), 2);
    EXPECT_EQ(ZPTaskGetSleepMode(), 2);
    EXPECT_EQ(IdlePeriodMillis(), 50u);
    EXPECT_FALSE(bar_->IsItemChecked(10002));
    EXPECT_TRUE(bar_->IsItemChecked(10004));

    std::string before = console_.Text();
    SetProcessPriority(2);  // the current one again: no line, the checks stay
    EXPECT_EQ(console_.Text(), before);
    EXPECT_TRUE(bar_->IsItemChecked(10004));

    // Negative and huge choices are Low too: no new line, no new check.
    for (int32_t choice : {-1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 1038, 1040}) {
        SetProcessPriority(choice);
        EXPECT_EQ(CurrentPriorityChoice(), 2) << choice;
        EXPECT_EQ(gNiceCalls.back(), PriorityNiceValue(2)) << choice;
    }
    EXPECT_EQ(console_.Text(), before);

    SetProcessPriority(1);
    EXPECT_EQ(ZPTaskGetSleepMode(), 1);
    EXPECT_EQ(IdlePeriodMillis(), 150u);
    std::string text = console_.Text();
    EXPECT_NE(text.find("Priority set to High\n"), std::string::npos);
    EXPECT_NE(text.find("Priority set to Low\n"), std::string::npos);
    EXPECT_NE(text.find("Priority set to Medium\n"), std::string::npos);
    EXPECT_EQ(text.find("Priority set to Low\n"), text.rfind("Priority set to Low\n"));
}

TEST_F(Diagnostics, PriorityTheSystemRefusesIsLoggedAndTheKernelStillFollows) {
    gNiceResult = 13;  // EACCES: raising the priority needs a privilege
    SetProcessPriority(0);
    EXPECT_EQ(ZPTaskGetSleepMode(), 0);
    EXPECT_EQ(CurrentPriorityChoice(), 0);
    std::string text = console_.Text();
    EXPECT_NE(text.find("Could not set the process priority to High"), std::string::npos) << text;
    EXPECT_NE(text.find("Priority set to High\n"), std::string::npos);
}

TEST_F(Diagnostics, SaveConsoleTogglesLoggingAndItsCheck) {
    SetDiagnosticsMenuBar(bar_.get());
    DiagnosticsCommand(kDiagSaveConsole);
    EXPECT_TRUE(ConsoleLoggingOn());
    EXPECT_TRUE(ZPConsoleLogIsOpen());
    EXPECT_TRUE(bar_->IsItemChecked(kDiagSaveConsole));
    EXPECT_NE(console_.Text().find("Console logging enabled"), std::string::npos);
    DiagnosticsCommand(kDiagSaveConsole);
    EXPECT_FALSE(ConsoleLoggingOn());
    EXPECT_FALSE(ZPConsoleLogIsOpen());
    EXPECT_FALSE(bar_->IsItemChecked(kDiagSaveConsole));
}

TEST_F(Diagnostics, CommandsReachTheirModulesHooks) {
    static std::vector<int> seen;
    seen.clear();
    SetDiagnosticsHook(kDiagHookBlockListReport, [] { seen.push_back(1112); });
    SetDiagnosticsHook(kDiagHookBlackHoleFlush, [] { seen.push_back(1115); });
    SetDiagnosticsHook(kDiagHookFlushHTTPCache, [] { seen.push_back(1104); });
    SetConfigDumpHook([](int level) { seen.push_back(2000 + level); });
    for (int id : {1112, 1115, 1104, 1142, 1149}) DiagnosticsCommand(id);
    EXPECT_EQ(seen, (std::vector<int>{1112, 1115, 1104, 2002, 2009}));
    std::string text = console_.Text();
    EXPECT_NE(text.find("-- Dumping configuration (level 2) --"), std::string::npos);
    EXPECT_NE(text.find("-- Dumping configuration (level 9) --"), std::string::npos);
    EXPECT_NE(text.find("-- Config Dump Complete --"), std::string::npos);
}

TEST_F(Diagnostics, ImportListsReportFramesTheCollectorsLists) {
    SetDiagnosticsHook(kDiagHookIMAPImports, [] { ZPPrintf("imap-list\n"); });
    DiagnosticsCommand(1110);
    std::string text = console_.Text();
    size_t a = text.find("Dumping POP3 import list...\n"), b = text.find("Dumping IMAP imaport list...\n"),
           c = text.find("imap-list\n"), d = text.find("+++\n"), e = text.find("Import dump complete.\n");
    ASSERT_NE(e, std::string::npos) << text;
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << text;
}

TEST_F(Diagnostics, GeneralStatisticsPrintsTheMonitorAndCompression) {
    SetMonitorDataProvider([](MonitorData* d) {
        d->sessions[3] = MonitorEntry{2026, 4, 1234, 20000000, 0};  // HTTP
        d->totalActive = 2;
        d->totalHits = 77;
        d->rblOn = true;
        d->rblCount = 5;  // only three are printed
        for (int i = 0; i < 3; ++i) {
            snprintf(d->rbl[i].zone, sizeof d->rbl[i].zone, "zone%d.example", i);
            d->rbl[i].enabled = i != 1;
            d->rbl[i].queries = 10 + unsigned(i);
        }
        d->gzipIn = 1000;
        d->gzipOut = 250;
        d->deflateIn = 1000;  // deflate out 0: no line
    });
    DiagnosticsCommand(1116);
    std::string text = console_.Text();
    EXPECT_NE(text.find("\n---  Monitor Data  ---\n"), std::string::npos);
    EXPECT_NE(text.find("  HTTP        on             4         1234                20000000 (19M)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  FTP         off            0            0                       0 (0x10^0)\n"),
              std::string::npos);
    EXPECT_NE(text.find("  Total                2       77\n"), std::string::npos);
    EXPECT_NE(text.find("zone1.example         no                    11"), std::string::npos) << text;
    EXPECT_EQ(text.find("RBL disabled"), std::string::npos);
    EXPECT_NE(text.find("HTTP gzip compression: uncompressed 1000 bytes, compressed 250, ratio 75.0%"),
              std::string::npos);
    EXPECT_EQ(text.find("HTTP deflate compression"), std::string::npos);
}

TEST_F(Diagnostics, WithoutAMonitorTheReportShowsEverythingOff) {
    DumpMonitorData();
    std::string text = console_.Text();
    EXPECT_NE(text.find("RBL disabled\n"), std::string::npos);
    EXPECT_NE(text.find("  Notificati  off"), std::string::npos) << text;
    EXPECT_NE(text.find("---  End Monitor Data  ---\n\n"), std::string::npos);
}

TEST_F(Diagnostics, MemoryAndKernelReports) {
    DiagnosticsCommand(1103);
    DumpMemoryStats();
    DiagnosticsCommand(1154);
    std::string text = console_.Text();
    for (const char* line : {"---  Kernel Statistics  ---", "Iterations through task list: ", "---  End Worker Statistics  ---",
                             "Begin memory stats...", "System memory totals: app ", "HTTP Cache limit: 0 bytes",
                             "IS memory: ", "System memory: "})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

} // namespace

namespace {

TEST_F(Diagnostics, MemoryTrackingFindsABlockKeptSinceTheCheckpoint) {
    DiagnosticsCommand(1151);  // tracking starts
    void* kept = ZPMalloc(12347);
    ASSERT_NE(kept, nullptr);
    size_t from = console_.Text().size();
    DiagnosticsCommand(1150);  // checkpoint: reports what is still held, then starts a fresh table
    std::string first = console_.Text().substr(from);
    if (first.find("not available") != std::string::npos) {
        ZPFree(kept);
        DiagnosticsCommand(1152);
        GTEST_SKIP() << "allocation tracking needs the program's own heap";
    }
    EXPECT_NE(first.find("Memory checkpoint #"), std::string::npos) << first;
    EXPECT_NE(first.find(" of 12347 bytes"), std::string::npos) << first;
    EXPECT_NE(first.find("Begin memory stats..."), std::string::npos) << first;
    // Held before the new checkpoint: not reported again at the next one.
    from = console_.Text().size();
    DiagnosticsCommand(1150);
    std::string second = console_.Text().substr(from);
    EXPECT_EQ(second.find(" of 12347 bytes"), std::string::npos) << second;
    ZPFree(kept);
    DiagnosticsCommand(1152);
    EXPECT_NE(console_.Text().find("Memory leak tracking STOP"), std::string::npos);
}

TEST_F(Diagnostics, EveryCommandRunsWithoutItsSubjects) {
    // Outside the task kernel, before the resolver, monitor or caches exist: reports print their
    // frames and nothing breaks.
    for (int id : {1100, 1101, 1102, 1103, 1104, 1107, 1109, 1110, 1112, 1113, 1114, 1115, 1116, 1119, 1120, 1121,
                   1130, 1131, 1140, 1154, 1151, 1152})
        DiagnosticsCommand(id);
    std::string text = console_.Text();
    for (const char* line : {"\n---  Task List  ---\n", "---  End of Task List  ---\n\n", "\n---  DNS Cache  ---\n",
                             "Memory leak tracking START", "Memory leak tracking STOP"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

} // namespace
