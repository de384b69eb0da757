// Monitor records, packets and commands without a core server: a link stand-in keeps the packets.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "defence_testkit.h"
#include "tcpconn/abuse_monitor.h"
#include "tcpconn/inet_mon.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_log.h"
#include "zp/zp_tasklist.h"
#include "tcpconn/inet_svc.h"
#include <ctime>

namespace {

std::vector<std::string> gSent;
uint32_t gSize = 1056;
bool gOpen = true;
std::vector<int32_t> gConsole;

struct Rec {
    int16_t id, type;
    std::string value;
    size_t size;
};

std::vector<Rec> Records(const std::string& p) {
    std::vector<Rec> out;
    uint16_t len;
    std::memcpy(&len, p.data() + 8, 2);
    size_t end = 10 + (len & 0x7FFF), pos = 10;
    auto be = [&](size_t o) { return uint16_t(uint8_t(p[o]) << 8 | uint8_t(p[o + 1])); };
    while (pos + 6 <= end) {
        size_t l = be(pos + 2);
        out.push_back(Rec{int16_t(be(pos)), int16_t(be(pos + 4)), p.substr(pos + 6, l - 2), l + 4});
        pos += l + 4;
    }
    return out;
}

class InetMonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        defence::Install();
        gSent.clear();
        gConsole.clear();
        gSize = 1056;
        gOpen = true;
        MonitorLinkHooks h;
        h.monitorOpen = [] { return gOpen; };
        h.maxRequestSize = [] { return gSize; };
        h.sendPacket = [](uint8_t* p, size_t n) -> ZPErr {
            gSent.emplace_back(reinterpret_cast<char*>(p), n);
            return 0;
        };
        h.linkStatus = []() -> int16_t { return 2026; };
        h.serverVersionAtLeast = [](int major, int) { return major <= 10; };
        SetMonitorLinkHooks(h);
        SetMonitorConsoleHook([](int32_t c) { gConsole.push_back(c); });
        ASSERT_EQ(InitInetMon(), 0);  // no kernel: cycles are driven by the test
        idle_ = HTTPIdleParameter();
    }
    void TearDown() override {
        StopInetMon();
        SetConfigStatus(kStatAlarm);  // the status at program start
        SetHTTPIdleParameter(idle_);
        SetMonitorConsoleHook(nullptr);
        SetMonitorLinkHooks(MonitorLinkHooks());
        SetMonitorRequestSizeLimit(0);
        FlushAbuseMonitor();
        ResetAbuseSettings();
        defence::Remove();
    }
    int32_t idle_ = 5;
};

TEST(MonitorRecords, FieldWritersAndByteCounts) {
    uint8_t area[64] = {0};
    EXPECT_EQ(PutNumberField(area, 0, 1223, 40000), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 10), std::string("\x04\xc7\x00\x06\x00\x0e\x00\x00\x9c\x40", 10));
    EXPECT_EQ(PutNumberField(area, 0, 1223, 300), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 8), std::string("\x04\xc7\x00\x04\x00\x07\x01\x2c", 8));
    EXPECT_EQ(PutNumberField(area, 0, 1, -32768), 8u);
    EXPECT_EQ(PutNumberField(area, 0, 1, 32768), 10u);
    EXPECT_EQ(PutAttributeField(area, 0, 1242, 512), 10u);
    EXPECT_EQ(PutTextField(area, 64, 0, 1213, "16.210"), 13u);
    EXPECT_EQ(area[6], 6);
    EXPECT_EQ(PutTextField(area, 12, 0, 1213, "16.210"), 0u) << "a text that does not fit is left out";
    struct {
        uint64_t value;
        const char* text;
        int32_t unit;
    } cases[] = {{10000000, "9765k", 1}, {9999, "9999", 0}, {10000, "9k", 1}, {0, "0", 0},
                 {uint64_t(5) << 40, "5120G", 3}, {uint64_t(20000) << 40, "19x10^15", 5}};
    for (auto& c : cases) {
        char text[64];
        int32_t unit = -1;
        FormatByteCount(text, c.value, unit);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(unit, c.unit) << c.text;
    }
}

TEST(MonitorRecords, LoadStatusRisesAndStays) {
    MonitorStatRecord r;
    r.Init();
    r.Reset();
    r.sessions = 14;
    UpdateLoadStatus(r, 20);
    EXPECT_EQ(r.loadPercent, 70);
    EXPECT_EQ(r.loadStatus, kStatWarn);
    r.sessions = 20;
    UpdateLoadStatus(r, 20);
    EXPECT_EQ(r.loadStatus, kStatAlarm);
    r.sessions = 0;
    UpdateLoadStatus(r, 20);
    EXPECT_EQ(r.loadStatus, kStatAlarm);
    UpdateLoadStatus(r, 0);  // a limit of 0 counts as 1
    EXPECT_EQ(r.loadPercent, 0);
}

TEST_F(InetMonTest, OneUpdateFitsOnePacketAndOlderServersGetAnEmptyLastOne) {
    ASSERT_TRUE(MonitorCycle());
    ASSERT_EQ(gSent.size(), 1u);
    uint16_t len;
    std::memcpy(&len, gSent[0].data() + 8, 2);
    EXPECT_TRUE(len & 0x8000);
    std::map<int, Rec> seen;
    for (const Rec& r : Records(gSent[0])) seen[r.id] = r;
    EXPECT_EQ(seen[1213].value, std::string("\x06" "16.210"));
    EXPECT_EQ(seen[1218].value, std::string("\x07\xec", 2));  // configuration status 2028 at start
    EXPECT_EQ(seen.count(1225), 0u) << "no black hole";
    // A server older than 10.0: the fields without the last flag, then an empty last packet.
    MonitorLinkHooks h;
    h.monitorOpen = [] { return gOpen; };
    h.maxRequestSize = [] { return gSize; };
    h.sendPacket = [](uint8_t* p, size_t n) -> ZPErr {
        gSent.emplace_back(reinterpret_cast<char*>(p), n);
        return 0;
    };
    h.serverVersionAtLeast = [](int, int) { return false; };
    SetMonitorLinkHooks(h);
    gSent.clear();
    SetConfigStatus(kStatOK);
    ASSERT_TRUE(MonitorCycle());
    ASSERT_EQ(gSent.size(), 2u);
    std::memcpy(&len, gSent[0].data() + 8, 2);
    EXPECT_FALSE(len & 0x8000);
    EXPECT_GT(len, 0);
    std::memcpy(&len, gSent[1].data() + 8, 2);
    EXPECT_EQ(len, 0x8000);
}

TEST_F(InetMonTest, ClosedMonitorObjectSkipsTheCycle) {
    gOpen = false;
    EXPECT_FALSE(MonitorCycle());
    EXPECT_TRUE(gSent.empty());
    gOpen = true;
    gSize = 0;  // no connection: no update
    EXPECT_FALSE(MonitorCycle());
    EXPECT_TRUE(gSent.empty());
}

// A packet size so small that a section cannot start even in an empty packet ends the update
// with a warning instead of sending empty packets for ever.
TEST_F(InetMonTest, TooSmallPacketSizeEndsTheUpdate) {
    for (uint32_t size : {1u, 18u, 200u, 339u, 349u, 360u, 380u}) {
        SCOPED_TRACE(size);
        gSent.clear();
        gSize = size;
        SendMonitorUpdate();
        EXPECT_LE(gSent.size(), 64u);
        for (const std::string& p : gSent) EXPECT_LE(p.size(), size_t(size));
    }
}

// The abuse section of a suspect with a 255-character host name cannot start even in an empty
// 400-byte packet: the update ends after the sections before it instead of looping.
TEST_F(InetMonTest, SectionThatNeverFitsEndsTheUpdate) {
    defence::Clock() = LogLocalSecs1904(time(nullptr)) + 2;
    ZPIPAddr a;
    IPAddrParse(a, "192.0.2.77");
    ASSERT_EQ(AddTaskEntry(0x9200, InetTag('I', 'M', 'A', 'P')), 0);
    ResetTaskEntry(0x9200, a, 143, 0, 0, "session");
    CountAuthFailure(a, "root");
    CountAuthFailure(a, "root");
    MonitorCycle();  // the reset
    gSent.clear();
    MonitorCycle();
    InetMonState st{};
    GetInetMonState(&st);
    ASSERT_EQ(st.cursor, 0);
    AbuseScoreEntry* e = GetSuspect(0, 0);
    ASSERT_NE(e, nullptr);
    e->names = new char*[1];
    e->names[0] = new char[256];
    std::memset(e->names[0], 'h', 255);
    e->names[0][255] = 0;
    e->nameCount = 1;
    gSent.clear();
    gSize = 400;
    EXPECT_EQ(SendMonitorUpdate(), 1);  // the overview alone, then the warning
    ASSERT_EQ(gSent.size(), 1u);
    gSize = 1056;
    gSent.clear();
    EXPECT_GE(SendMonitorUpdate(), 1);
    bool named = false;
    for (const std::string& p : gSent)
        for (const Rec& r : Records(p))
            if (r.id == 1242 && r.type == 0) named = r.value.size() == 256;
    EXPECT_TRUE(named);
    DeleteTaskEntry(0x9200);
}

TEST_F(InetMonTest, CommandsMoveTheCursorAndChangeLevels) {
    // Three suspects of different types.
    defence::Clock() = LogLocalSecs1904(time(nullptr)) + 2;
    ZPIPAddr a;
    uint64_t tid = 0x9100;
    for (const char* t : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        IPAddrParse(a, t);
        ASSERT_EQ(AddTaskEntry(tid, InetTag('I', 'M', 'A', 'P')), 0);
        ResetTaskEntry(tid++, a, 143, 0, 0, "session");
    }
    for (const char* t : {"192.0.2.1", "192.0.2.2"}) {
        IPAddrParse(a, t);
        for (int i = 0; i < 2; i++) CountAuthFailure(a, "root");  // type 5, forced pass
    }
    IPAddrParse(a, "192.0.2.3");
    for (int i = 0; i < 3; i++) CountAuthFailure(a, "bob");  // type 4
    ASSERT_TRUE(MonitorCycle());  // the first cycle resets the statistics and the selection
    MonitorCycle();
    InetMonState st{};
    GetInetMonState(&st);
    EXPECT_EQ(st.cursor, 0);
    EXPECT_EQ(st.suspectCount, 3);
    HandleMonitorCommand(1307);
    HandleMonitorCommand(1307);
    HandleMonitorCommand(1307);  // stops at the last
    GetInetMonState(&st);
    EXPECT_EQ(st.cursor, 2);
    HandleMonitorCommand(1308);
    GetInetMonState(&st);
    EXPECT_EQ(st.cursor, 1);
    // 11004: only type-4 suspects, nothing selected until the next cycle picks the first.
    HandleMonitorCommand(11004);
    GetInetMonState(&st);
    EXPECT_EQ(st.typeFilter, 4);
    EXPECT_EQ(st.cursor, -1);
    MonitorCycle();
    GetInetMonState(&st);
    EXPECT_EQ(st.suspectCount, 1);
    EXPECT_EQ(st.cursor, 0);
    // Blocking the only suspect of the filter leaves no selection.
    HandleMonitorCommand(1306);
    GetInetMonState(&st);
    EXPECT_EQ(st.cursor, -1);
    EXPECT_TRUE(IsTempBlocked("192.0.2.3", kBlockAbuse, false, -1));
    // Log levels: 10211 lowers TaskList (slot 1) through console command 1200 + 10 + level.
    int32_t saved = gLogModules[kLogTaskList].level;
    gLogModules[kLogTaskList].level = 3;
    HandleMonitorCommand(10211);
    HandleMonitorCommand(10202);  // InetSvc up by one
    HandleMonitorCommand(10221 + 10 * 20 - 10 * 2);  // slot 20 is empty: nothing
    HandleMonitorCommand(10599);  // out of range of the slots: nothing
    HandleMonitorCommand(1302);
    ASSERT_EQ(gConsole.size(), 2u);
    EXPECT_EQ(gConsole[0], 1200 + 10 + 2);
    EXPECT_EQ(gConsole[1], 1200 + 0 + gLogModules[kLogInetSvc].level + 1);
    gLogModules[kLogTaskList].level = saved;
    // HTTP idle parameter within 5..600.
    SetHTTPIdleParameter(5);
    HandleMonitorCommand(1319);
    EXPECT_EQ(HTTPIdleParameter(), 5);
    HandleMonitorCommand(1320);
    EXPECT_EQ(HTTPIdleParameter(), 6);
    // The console's own numbers pass as they are (10002 is the console's High priority), 10100
    // and up as the diagnostics' 1100 and up; the reload and the web cache's flush as the
    // console's "Get Configuration" and "Flush HTTP Cache".
    const struct {
        uint16_t code;
        int32_t console;
    } kPassed[] = {{10002, 10002}, {10001, 10001}, {10000, 10000}, {10102, 1102}, {10199, 1199},
                   {1303, 10000}, {1304, 1104}};
    for (const auto& c : kPassed) {
        gConsole.clear();
        HandleMonitorCommand(c.code);
        ASSERT_EQ(gConsole.size(), 1u) << c.code;
        EXPECT_EQ(gConsole[0], c.console) << c.code;
    }
    for (uint64_t t = 0x9100; t < tid; t++) DeleteTaskEntry(t);
}

}  // namespace
