// The gateway link against the core-server stand-in: login with the account of "zaruvevu.mg",
// the notification channel, change notices, the monitor object with its packets and commands.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresrv/core_server.h"
#include "coresrv/core_store.h"
#include "mgp/mgp_conn.h"
#include "mime/inet_msg.h"
#include "mime/mime_util.h"
#include "mime/name_trans.h"
#include "gwlink/gw_link.h"
#include "tcpconn/inet_mon.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"
#include "core_client.h"
#include "core_document.h"

namespace {


struct Field {
    int16_t id;
    int16_t type;
    std::string value;  // raw big-endian value bytes
    size_t size;        // the whole record
};

// The fields of one monitor packet's field area.
std::vector<Field> Fields(const std::string& p, size_t length) {
    std::vector<Field> out;
    size_t pos = 10;
    while (pos + 6 <= 10 + length && pos + 6 <= p.size()) {
        auto be = [&](size_t o) { return uint16_t(uint8_t(p[o]) << 8 | uint8_t(p[o + 1])); };
        Field f{int16_t(be(pos)), int16_t(be(pos + 4)), "", 0};
        size_t len = be(pos + 2);
        f.value = p.substr(pos + 6, len - 2);
        f.size = len + 4;
        out.push_back(f);
        pos += len + 4;
    }
    return out;
}

std::mutex gLock;
std::vector<std::string> gPackets;
std::vector<uint32_t> gChannels, gChanged;
// The app id (field 7035) and token (7025) of each notice the push hook got.
std::vector<std::pair<std::string, std::string>> gPushed;
// Each call of the link-up hook: whether the link counted as logged in then.
std::vector<bool> gLinkUps;

class GWLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(store.Open(dir.path() + "/db", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", &err)) << err;
        {
            std::lock_guard<std::mutex> g(gLock);
            gPackets.clear();
            gChannels.clear();
            gChanged.clear();
            gLinkUps.clear();
            gPushed.clear();
        }
        cfg.log = [](const std::string&) {};
        cfg.monitorPacket = [](const std::string&, const std::string& p) {
            std::lock_guard<std::mutex> g(gLock);
            gPackets.push_back(p);
        };
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        control = dir.path() + "/control";
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        ASSERT_TRUE(WriteConnectionDocument(dir.path(), server->Port()));
        ConnLibStartup(10);
        GWLinkHooks h;
        h.setNotifyChannel = [](uint32_t c) {
            std::lock_guard<std::mutex> g(gLock);
            gChannels.push_back(c);
        };
        h.notifyChanged = [](uint32_t u) {
            std::lock_guard<std::mutex> g(gLock);
            gChanged.push_back(u);
        };
        h.linkUp = [] {
            std::lock_guard<std::mutex> g(gLock);
            gLinkUps.push_back(GWLinkLoggedIn());
        };
        h.newNotify = [](const MLItem* item) {
            auto text = [item](uint16_t id) {
                uint16_t kind = 0;
                uint32_t n = 0;
                const uint8_t* v = MLItem::GetFieldValue(item, id, &kind, &n);
                if (!v) return std::string("-");
                if (kind == 0 && n > 0) return std::string(reinterpret_cast<const char*>(v + 1), v[0]);
                return std::string(reinterpret_cast<const char*>(v), n);
            };
            std::lock_guard<std::mutex> g(gLock);
            gPushed.emplace_back(text(7035), text(7025));
        };
        SetGWLinkHooks(h);
        savedLevel = gLogModules[kLogInetSvc].level;
        savedZone = GetInetMsgServerZone();
    }
    void TearDown() override {
        SetGWLinkTimings(GWLinkTimings());
        SetInetMsgServerZone(savedZone);
        NameMapClear();
        gLogModules[kLogInetSvc].level = savedLevel;
        SetMonitorRequestSizeLimit(0);
        SetGWLinkHooks(GWLinkHooks());
        DestroyConnections();
        server->Stop();
    }
    // Yields until the condition holds (at most ms); true when it held.
    static bool Wait(const std::function<bool()>& cond, int ms = 10000) {
        for (int i = 0; i < ms / 5; i++) {
            if (cond()) return true;
            ZPTaskYieldMillis(5, false);
        }
        return cond();
    }
    static std::vector<bool> LinkUps() {
        std::lock_guard<std::mutex> g(gLock);
        return gLinkUps;
    }
    static size_t Packets() {
        std::lock_guard<std::mutex> g(gLock);
        return gPackets.size();
    }
    // Runs the checks in a task of the kernel with the link started; the link is stopped after them
    // whatever they found.
    void WithLink(const std::function<void()>& checks) {
        static const std::function<void()>* current;
        static GWLinkTest* self;
        current = &checks;
        self = this;
        zrtest::RunKernel([] {
            ZPTaskCreate(0x40000, [](ZPTaskID) {
                EXPECT_EQ(GWSrvrInit((self->dir.path() + "/zaruvevu.mg").c_str()), 0);
                (*current)();
                EXPECT_TRUE(Wait([] { return GWSrvrStop(); }, 20000));
            }, nullptr);
        });
    }
    // The link is up: logged in, desktop, mailbox and monitor open.
    static bool Up(int ms = 10000) {
        return Wait([] { return GWLinkState() == 4 && GWMailboxOpen() && GWDesktopOpen() && GWMonitorOpen(); }, ms);
    }
    static GWLinkCounters Counters() {
        GWLinkCounters c{};
        GWGetCounters(&c);
        return c;
    }
    static GWLinkTimings Quick() {
        GWLinkTimings t;
        t.keepAliveMs = 200;
        t.sanityMs = 1500;
        t.graceMs = 8000;
        t.retryMs = 100;
        t.badSettingsRetryMs = 100;
        t.usersWaitMs = 800;
        t.logoutWaitMs = 300;
        return t;
    }
    static std::string Who(const char* address) {
        tResolvedName r;
        if (ResolveRecipient(address, &r, 0) != 0) return "error";
        if (!(r.flags & kNameDeliverable)) return "-";
        return std::string(r.userName) + "," + r.siteName + "," + std::to_string(r.CID);
    }
    zrtest::TempDir dir{"gwlink"};
    uint32_t savedZone = 0;
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
    int32_t savedLevel = 0;
};

// A stopping link warns the server, which logs it out at once: the stop takes a moment, not the
// link's whole wait for that logout.
TEST_F(GWLinkTest, StopEndsOnTheServersLogoutNotItsTimeLimit) {
    static std::vector<std::string> lines;
    static std::mutex linesLock;
    lines.clear();
    cfg.log = [](const std::string& l) {
        std::lock_guard<std::mutex> g(linesLock);
        lines.push_back(l);
    };
    server->Stop();
    server = std::make_unique<CoreServer>(&store, cfg);
    std::string err;
    ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
    server->Start();
    std::filesystem::remove(dir.path() + "/zaruvevu.mg");  // written again for the new port
    ASSERT_TRUE(WriteConnectionDocument(dir.path(), server->Port()));
    GWLinkTimings t = Quick();
    t.logoutWaitMs = 30000;
    SetGWLinkTimings(t);
    static int64_t tookMs = -1;
    tookMs = -1;
    WithLink([] {
        ASSERT_TRUE(Up());
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(Wait([] { return GWSrvrStop(); }, 20000));
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    });
    EXPECT_GE(tookMs, 0);
    EXPECT_LT(tookMs, 5000) << "the stop waited for the server's logout in vain";
    // The server's thread logs the end of the connection once it has read the answer.
    auto answered = [] {
        std::lock_guard<std::mutex> g(linesLock);
        for (const std::string& l : lines)
            if (l.find("logged off by the server: the gateway answered its logout") != std::string::npos) return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(answered());
}

TEST_F(GWLinkTest, LinkCarriesChannelNoticesPacketsAndCommands) {
    zrtest::RunKernel([&] {
        static std::function<void()> body, checks;
        body = [&] {
            checks();
            // The link task ends whatever the checks found, so the kernel can return.
            Wait([] { return GWSrvrStop(); }, 20000);
        };
        checks = [&] {
            ASSERT_EQ(GWSrvrInit((dir.path() + "/zaruvevu.mg").c_str()), 0);
            ASSERT_TRUE(Wait([] { return GWMonitorOpen(); })) << "state " << GWLinkState();
            EXPECT_TRUE(GWLinkLoggedIn());
            EXPECT_EQ(GatewayLinkStatus(), 2026);
            // Field 7006 of the account's profile went to the loader's hook.
            EXPECT_EQ(NotificationChannelID(), 9000u);
            {
                std::lock_guard<std::mutex> g(gLock);
                ASSERT_EQ(gChannels.size(), 1u);
                EXPECT_EQ(gChannels[0], 9000u);
            }
            // A changed configuration form arrives as a notice naming its unique id.
            EXPECT_EQ(ControlLine(control, "field 110 1002 -1 short 30"), "ok");
            EXPECT_TRUE(Wait([] {
                std::lock_guard<std::mutex> g(gLock);
                return !gChanged.empty();
            }));
            {
                std::lock_guard<std::mutex> g(gLock);
                ASSERT_FALSE(gChanged.empty());
                EXPECT_EQ(gChanged[0], 110u);
            }
            // Monitor packets: a 40000 count goes as a 10-byte type-14 record, 10,000,000 bytes as
            // "9765k"; a 300-byte packet size splits the update.
            ASSERT_EQ(InitInetMon(), 0);
            StopInetMon();  // the test drives the cycles itself
            ASSERT_TRUE(Wait([] { return StopInetMon(); }));
            // The first cycle resets the statistics and sends them whole.
            ASSERT_TRUE(MonitorCycle());
            ASSERT_TRUE(Wait([&] { return server->MonitorPackets() > 0 && Packets() == size_t(server->MonitorPackets()); }));
            ZPTaskYieldMillis(200, false);
            const int64_t before = server->MonitorPackets();
            {
                std::lock_guard<std::mutex> g(gLock);
                gPackets.clear();
            }
            MonitorStats().slots[kMonPOP3].status = kStatOK;
            MonitorStats().slots[kMonPOP3].countA = 40000;
            MonitorStats().slots[kMonPOP3].countB = 10000000;
            SetMonitorRequestSizeLimit(400);
            ASSERT_TRUE(MonitorCycle());
            ASSERT_TRUE(Wait([&] { return Packets() > 0 && Packets() == size_t(server->MonitorPackets() - before); }));
            ZPTaskYieldMillis(200, false);
            std::vector<std::string> packets;
            {
                std::lock_guard<std::mutex> g(gLock);
                packets = gPackets;
            }
            ASSERT_GE(packets.size(), 2u);
            std::map<int, Field> seen;
            for (size_t i = 0; i < packets.size(); i++) {
                const std::string& p = packets[i];
                ASSERT_GE(p.size(), 10u);
                uint16_t word1 = ZPLoad16(p.data() + 2), number = ZPLoad16(p.data() + 4), len = ZPLoad16(p.data() + 8);
                EXPECT_EQ(word1, 20);
                EXPECT_EQ(number, i);
                EXPECT_EQ((len & 0x8000) != 0, i + 1 == packets.size()) << "packet " << i;
                EXPECT_LE(10u + (len & 0x7FFF), 400u);
                size_t sum = 0;
                for (const Field& f : Fields(p, len & 0x7FFF)) {
                    seen[f.id] = f;
                    sum += f.size;
                }
                EXPECT_EQ(sum, size_t(len & 0x7FFF)) << "packet " << i;
            }
            ASSERT_TRUE(seen.count(1025));  // POP3 slot (2): total A
            EXPECT_EQ(seen[1025].type, 14);
            EXPECT_EQ(seen[1025].size, 10u);
            EXPECT_EQ(seen[1025].value, std::string("\x00\x00\x9c\x40", 4));
            ASSERT_TRUE(seen.count(1027));  // total B as text
            EXPECT_EQ(seen[1027].type, 0);
            EXPECT_EQ(seen[1027].value, std::string("\x05" "9765k"));
            ASSERT_TRUE(seen.count(1021));
            EXPECT_EQ(seen[1021].value, std::string("\x07\xea", 2));  // 2026
            EXPECT_EQ(seen[1213].value, std::string("\x06" "16.210"));
            // A gateway event record of the mail code goes out as one monitor packet.
            const int64_t beforeEvent = server->MonitorPackets();
            {
                std::lock_guard<std::mutex> g(gLock);
                gPackets.clear();
            }
            SendEventRecord("host.example", "192.0.2.9", "m@x.example", "RBL", "listed");
            ASSERT_TRUE(Wait([&] { return server->MonitorPackets() == beforeEvent + 1 && Packets() == 1; }));
            {
                std::lock_guard<std::mutex> g(gLock);
                const std::string& p = gPackets[0];
                ASSERT_GE(p.size(), 12u);
                EXPECT_EQ(ZPLoad16(p.data() + 2), 3002);
                uint16_t len = ZPLoad16(p.data() + 8);
                EXPECT_TRUE(len & 0x8000);
                ASSERT_GE(p.size(), 10u + (len & 0x7FFF));
                EXPECT_EQ(std::string(p.data() + 12, (len & 0x7FFF) - 2u),
                          "host.example\t192.0.2.9\tm@x.example\tRBL\tlisted");
            }
            // A monitor command raises the InetSvc log level by one.
            gLogModules[kLogInetSvc].level = 2;
            EXPECT_EQ(ControlLine(control, "monitor zaruvevu 10202 x"), "ok 1");
            EXPECT_TRUE(Wait([] { return gLogModules[kLogInetSvc].level == 3; }));
            GWLinkCounters c{};
            GWGetCounters(&c);
            EXPECT_EQ(c.monitorCommands, 1);
            EXPECT_EQ(c.logins, 1);
        };
        ZPTaskCreate(0x40000, [](ZPTaskID) { body(); }, nullptr);
    });
}

// Access-log records of the web server sent through the link's monitor path reach the core
// server, whose control gives them back with "monitor-log", oldest first.
TEST_F(GWLinkTest, AccessLogRecordsReachTheServersMonitorLog) {
    zrtest::RunKernel([&] {
        static std::function<void()> body, checks;
        body = [&] {
            checks();
            Wait([] { return GWSrvrStop(); }, 20000);
        };
        checks = [&] {
            ASSERT_EQ(GWSrvrInit((dir.path() + "/zaruvevu.mg").c_str()), 0);
            ASSERT_TRUE(Wait([] { return GWMonitorOpen(); })) << "state " << GWLinkState();
            // The record: data type 3000 and the length word in host order, then the word 107
            // big-endian, the line and its NUL.
            auto send = [](const std::string& line) {
                std::vector<uint8_t> rec(1056, 0);
                uint16_t type = 3000, word = uint16_t(0x8000 | (line.size() + 2));
                std::memcpy(rec.data() + 2, &type, 2);
                std::memcpy(rec.data() + 8, &word, 2);
                rec[11] = 107;
                std::memcpy(rec.data() + 12, line.data(), line.size());
                return GWSendMonitorPacket(rec.data(), 12 + line.size() + 1);
            };
            const std::string lines[] = {
                "127.0.0.1 - - [14/Dec/2026:15:00:00 +0000] \"GET /index.html HTTP/1.1\" 200 1534",
                "127.0.0.1 - demo [14/Dec/2026:15:00:02 +0000] \"GET /Login/ HTTP/1.1\" 302 120",
                "127.0.0.1 - - [14/Dec/2026:15:00:03 +0000] \"GET /big.bin HTTP/1.1\" 200 5242880",
            };
            ASSERT_EQ(send(lines[0]), 0);
            ASSERT_EQ(send(lines[1]), 0);
            ASSERT_TRUE(Wait([&] { return server->MonitorPackets() == 2; }));
            EXPECT_EQ(ControlLine(control, "monitor-log 2"),
                      "ok 2\tzaruvevu: " + lines[0] + "\tzaruvevu: " + lines[1]);
            ASSERT_EQ(send(lines[2]), 0);
            ASSERT_TRUE(Wait([&] { return server->MonitorPackets() == 3; }));
            EXPECT_EQ(ControlLine(control, "monitor-log 5"),
                      "ok 3\tzaruvevu: " + lines[0] + "\tzaruvevu: " + lines[1] + "\tzaruvevu: " + lines[2]);
            GWLinkCounters c{};
            GWGetCounters(&c);
            EXPECT_EQ(c.monitorPackets, 3);
        };
        ZPTaskCreate(0x40000, [](ZPTaskID) { body(); }, nullptr);
    });
}

// Access-log records queued by the web server wait and go together: none leaves with its own
// send, a batch of 16 leaves at once, fewer leave a moment later, all in order, and what is still
// queued when the link stops reaches the server before the link logs out.
TEST_F(GWLinkTest, QueuedAccessLogRecordsGoTogetherInOrder) {
    static std::vector<uint8_t> records[40];
    static std::string lines[40];
    for (int i = 0; i < 40; i++) {
        lines[i] = "127.0.0.1 - - [14/Dec/2026:15:00:00 +0000] \"GET /page" + std::to_string(i) + " HTTP/1.1\" 200 " +
                   std::to_string(100 + i);
        std::vector<uint8_t>& rec = records[i];
        rec.assign(1056, 0);
        uint16_t type = 3000, word = uint16_t(0x8000 | (lines[i].size() + 2));
        std::memcpy(rec.data() + 2, &type, 2);
        std::memcpy(rec.data() + 8, &word, 2);
        rec[11] = 107;
        std::memcpy(rec.data() + 12, lines[i].data(), lines[i].size());
    }
    // The monitor log's answer for lines [from, to).
    static auto logOf = [](int from, int to) {
        std::string want = "ok " + std::to_string(to - from);
        for (int i = from; i < to; i++) want += "\tzaruvevu: " + lines[i];
        return want;
    };
    WithLink([this] {
        ASSERT_TRUE(Up());
        const int sentBefore = Counters().monitorPackets;
        // Three records wait for more.
        for (int i = 0; i < 3; i++) ASSERT_EQ(QueueMonitorPacket(records[i].data(), records[i].size()), 0);
        EXPECT_EQ(Counters().monitorPackets, sentBefore);
        // ... and go a moment later, in order.
        ASSERT_TRUE(Wait([&] { return server->MonitorPackets() == 3; }));
        EXPECT_EQ(ControlLine(control, "monitor-log 3"), logOf(0, 3));
        // Sixteen gathered leave with the sixteenth, without waiting.
        for (int i = 3; i < 19; i++) ASSERT_EQ(QueueMonitorPacket(records[i].data(), records[i].size()), 0);
        EXPECT_EQ(Counters().monitorPackets, sentBefore + 19);
        ASSERT_TRUE(Wait([&] { return server->MonitorPackets() == 19; }));
        EXPECT_EQ(ControlLine(control, "monitor-log 16"), logOf(3, 19));
        // Queued just before the stop: sent by the stop.
        for (int i = 19; i < 24; i++) ASSERT_EQ(QueueMonitorPacket(records[i].data(), records[i].size()), 0);
    });
    // ... before the stop's close of the monitor object (a monitor packet of its own).
    EXPECT_EQ(server->MonitorPackets(), 25);
    const std::string log = ControlLine(control, "monitor-log 6");
    const std::string queued = logOf(19, 24).substr(4);  // without "ok 5"
    EXPECT_EQ(log.substr(0, 4 + queued.size()), "ok 6" + queued);
    EXPECT_EQ(log.find("GET /page", 4 + queued.size()), std::string::npos) << log;
}

TEST_F(GWLinkTest, LinkAnswersTheServerAndFollowsTheDirectory) {
    SetGWLinkTimings(Quick());
    // The configuration loader's synchronisation from the seed's directory document.
    NameMapSetPrimary("Demo Site", "demo.example");
    std::string doc = store.DirSyncText("demo.example");
    size_t pos = 0;
    while (pos < doc.size()) {
        size_t cr = doc.find('\r', pos);
        if (cr == std::string::npos) cr = doc.size();
        std::string line = doc.substr(pos, cr - pos);
        if (!line.empty() && line[0] == '\n') line.erase(0, 1);
        if (line.size() >= 2) NameSyncLine(line.c_str(), false);
        pos = cr + 1;
    }
    ASSERT_EQ(NameSyncEnd(), 0);
    EXPECT_EQ(Who("David@demo.example"), "dave,Demo Site,1005");
    EXPECT_EQ(Who("alice.wonder@demo.example"), "alice,Demo Site,1001");
    EXPECT_EQ(Who("erin@far.example"), "erin,Far Site,0");  // a remote user: no client id
    EXPECT_EQ(Who("nobody@far.example"), "-");
    EXPECT_EQ(Who("e.rin@far.example"), "erin,Far Site,0");
    // An administrator message waits for the monitor object.
    StoreAdminError("first notice");
    StoreAdminError("second notice");
    EXPECT_EQ(GWAdminErrorsPending(), 2u);
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        EXPECT_EQ(GatewayLinkStatus(), 2026);
        // The profile's fields: the account name 7003 and the server's zone 7008.
        EXPECT_STREQ(GWAccountName(), "Demo Site");
        EXPECT_EQ(GWServerTimeZone(), 4u);
        EXPECT_EQ(GetInetMsgServerZone(), 4u);
        const uint8_t* login = GetServerLoginRecord();
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(login + 47), login[46]), "Demo Site");
        // The stored messages went out when the monitor opened.
        EXPECT_TRUE(Wait([] { return Counters().adminErrorsSent == 2; }));
        EXPECT_EQ(GWAdminErrorsPending(), 0u);
        // A login by user is answered with the client kind, version, user id and account.
        EXPECT_EQ(ControlLine(control, "gateway login carol 1234"), "ok 1");
        EXPECT_TRUE(Wait([&] { return ControlLine(control, "gateway answers").find(" 4:") != std::string::npos; }));
        std::string answers = ControlLine(control, "gateway answers");
        EXPECT_NE(answers.find(":13:10500:0:Demo Site"), std::string::npos) << answers;
        EXPECT_EQ(Counters().userLogins, 1);
        // Opens of anything but the monitor are refused with 1005.
        EXPECT_EQ(ControlLine(control, "gateway open 55 0"), "ok 1");
        EXPECT_TRUE(Wait([&] { return ControlLine(control, "gateway answers").find(" 7:1005:") != std::string::npos; }));
        // The schedule asks for a batch run.
        EXPECT_EQ(ControlLine(control, "gateway schedule 77"), "ok 1");
        EXPECT_TRUE(Wait([] { return Counters().schedules == 1; }));
        // The keep-alive rhythm: a cSanity every 200 ms.
        int before = Counters().sanitySent;
        EXPECT_TRUE(Wait([&] { return Counters().sanitySent >= before + 3; }, 5000));
        // A directory change over the link changes the answer at once.
        EXPECT_EQ(ControlLine(control, "dirline A|dave|dave.new|Demo Site|1005|1"), "ok 1");
        EXPECT_TRUE(Wait([] { return Who("dave.new@demo.example") == "dave,Demo Site,1005"; }));
        EXPECT_EQ(Who("david@demo.example"), "-");
        EXPECT_EQ(ControlLine(control, "dirline *1002"), "ok 1");
        EXPECT_TRUE(Wait([] { return Who("bob@demo.example") == "-"; }));
        EXPECT_EQ(Counters().syncLines, 2);
        EXPECT_EQ(Counters().logins, 1);
        EXPECT_EQ(Counters().watchdogFailures, 0);
    });
}

// The notification object carries two kinds of item: a new-item notice for a device goes to the
// push hook (and is no change notice: it used to reach the configuration loader as one for the
// unique id 0, which reloads everything), a change notice goes to the loader as before.
TEST_F(GWLinkTest, PushNoticesGoToThePushHookAndChangeNoticesToTheLoader) {
    SetGWLinkTimings(Quick());
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        {
            std::lock_guard<std::mutex> g(gLock);
            gChanged.clear();
        }
        const std::string token(64, 'a');
        EXPECT_EQ(ControlLine(control, "push demo " + token + " com.kestrove.appstore.demo"), "ok 1");
        EXPECT_EQ(ControlLine(control, "push demo - com.kestrove.android.demo"), "ok 1");
        EXPECT_TRUE(Wait([] { return Counters().pushNotices == 2; }));
        EXPECT_EQ(ControlLine(control, "field 110 1002 -1 short 31"), "ok");
        EXPECT_TRUE(Wait([] {
            std::lock_guard<std::mutex> g(gLock);
            return !gChanged.empty();
        }));
        std::lock_guard<std::mutex> g(gLock);
        ASSERT_EQ(gPushed.size(), 2u);
        EXPECT_EQ(gPushed[0].first, "com.kestrove.appstore.demo");
        EXPECT_EQ(gPushed[0].second, std::string(32, char(0xAA)));
        EXPECT_EQ(gPushed[1].first, "com.kestrove.android.demo");
        EXPECT_EQ(gPushed[1].second, "-");
        ASSERT_EQ(gChanged.size(), 1u) << "a push notice was taken for a change notice";
        EXPECT_EQ(gChanged[0], 110u);
    });
}

TEST_F(GWLinkTest, LinkSeesSilenceAndComesBackAfterARestart) {
    SetGWLinkTimings(Quick());
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        // The server falls silent: the watchdog takes the link down, it logs in again.
        EXPECT_EQ(ControlLine(control, "silent on"), "ok");
        ASSERT_TRUE(Wait([] { return Counters().watchdogFailures >= 1; }, 10000));
        EXPECT_FALSE(GWMailboxOpen());
        EXPECT_EQ(ControlLine(control, "silent off"), "ok");
        ASSERT_TRUE(Up(15000)) << "state " << GWLinkState();
        int logins = Counters().logins;
        EXPECT_GE(logins, 2);
        // The server goes away and comes back on the same port.
        uint16_t port = server->Port();
        server->Stop();
        ASSERT_TRUE(Wait([] { return GWLinkState() != 4; }, 10000));
        EXPECT_FALSE(GWMailboxOpen());
        server = std::make_unique<CoreServer>(&store, cfg);
        std::string err;
        ASSERT_TRUE(Wait([&] { return server->Listen("127.0.0.1", port, &err); }, 10000)) << err;
        server->Start();
        ASSERT_TRUE(Up(15000)) << "state " << GWLinkState();
        EXPECT_GT(Counters().logins, logins);
        EXPECT_EQ(GatewayLinkStatus(), 2026);
    });
}

TEST_F(GWLinkTest, WarnLogoffReconnectsOrStops) {
    SetGWLinkTimings(Quick());
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        // The layers above hear of each login once, with the link already up.
        EXPECT_EQ(LinkUps(), std::vector<bool>{true});
        // A warning of another kind, then the logout: the link logs in again.
        EXPECT_EQ(ControlLine(control, "gateway logout 1"), "ok 1");
        ASSERT_TRUE(Wait([] { return Counters().logins >= 2 && GWLinkState() == 4; }, 15000)) << GWLinkState();
        EXPECT_FALSE(GWLinkStoppedByServer());
        EXPECT_EQ(LinkUps(), std::vector<bool>(size_t(Counters().logins), true));
        // Kind 3: the gateway stops.
        EXPECT_EQ(ControlLine(control, "gateway logout 3"), "ok 1");
        EXPECT_TRUE(Wait([] { return GWLinkStoppedByServer(); }, 10000));
        EXPECT_TRUE(Wait([] { return GWSrvrStop(); }, 10000));
        EXPECT_EQ(GWLinkState(), 0);
    });
}

TEST_F(GWLinkTest, ALeakedUserDoesNotKeepTheLinkDown) {
    SetGWLinkTimings(Quick());
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        GWLinkAddUser();
        GWLinkAddUser();
        GWLinkRemoveUser();
        EXPECT_EQ(GWLinkUserCount(), 1);
        EXPECT_EQ(ControlLine(control, "gateway logout"), "ok 1");
        // While the user lives the link waits in state 8, then goes ahead.
        ASSERT_TRUE(Wait([] { return GWLinkState() == 8; }, 5000));
        ASSERT_TRUE(Wait([] { return Counters().forcedReconnects == 1; }, 5000));
        ASSERT_TRUE(Up(15000)) << "state " << GWLinkState();
        GWLinkRemoveUser();
        EXPECT_EQ(GWLinkUserCount(), 0);
        // Without users the next reconnect forces nothing.
        EXPECT_EQ(ControlLine(control, "gateway logout"), "ok 1");
        ASSERT_TRUE(Wait([] { return Counters().logins >= 3 && GWLinkState() == 4; }, 15000));
        EXPECT_EQ(Counters().forcedReconnects, 1);
    });
}

// Dial-up mode: the configuration names the relay hosts of the batch connection.
class DialUpConfig : public ZPConfigSource {
  public:
    const char* first = "";
    const char* second = "";
    int16_t route = 1;
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        if (form == kCfgFormMain && field == kCfgConnectionType) *value = 2302;
        else if (form == kCfgFormMail && field == 1202) *value = route;
        else return false;
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        const char* v = form == kCfgFormMail && field == 1203 ? first : form == kCfgFormMail && field == 1204 ? second : nullptr;
        if (!v || !buf) return false;
        if (size) snprintf(buf, size, "%s", v);
        return true;
    }
};

std::vector<std::pair<std::string, int>> gETRN;
int gBatchRuns = 0;

TEST_F(GWLinkTest, DialUpBatchRuns) {
    SetGWLinkTimings(Quick());
    DialUpConfig dial;
    ZPConfigSource* saved = ZPGetConfigSource();
    ZPSetConfigSource(&dial);
    gETRN.clear();
    gBatchRuns = 0;
    GWLinkHooks h;
    h.etrn = [](const char* host, uint16_t port) { gETRN.push_back({host, port}); };
    h.startBatchRun = [] { gBatchRuns++; };
    SetGWLinkHooks(h);
    auto notices = [] {
        std::lock_guard<std::mutex> g(gLock);
        int n = 0;
        for (const std::string& p : gPackets)
            if (p.size() > 12 && ZPLoad16(p.data() + 2) == 3003 && p.find("Dial up requires") != std::string::npos) n++;
        return n;
    };
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        // No relay host with the routing flag set: the batch fails, the administrator hears it once.
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(ControlLine(control, "gateway schedule"), "ok 1");
            ASSERT_TRUE(Wait([&] { return Counters().schedules == i + 1 && !GWBatchRequested(); }));
        }
        EXPECT_TRUE(Wait([&] { return notices() == 1; }));
        EXPECT_EQ(gBatchRuns, 0);
        // The second host with its port is the one contacted; the first keeps its own.
        dial.first = "relay.example";
        dial.second = "backup.example:2525";
        EXPECT_EQ(ControlLine(control, "gateway schedule 5"), "ok 1");
        ASSERT_TRUE(Wait([&] { return gBatchRuns == 1 && !GWBatchRequested(); }));
        dial.second = "";
        EXPECT_EQ(ControlLine(control, "gateway schedule 5"), "ok 1");
        ASSERT_TRUE(Wait([&] { return gBatchRuns == 2 && !GWBatchRequested(); }));
        EXPECT_EQ(gETRN, (std::vector<std::pair<std::string, int>>{{"backup.example", 2525}, {"relay.example", 25}}));
        EXPECT_EQ(notices(), 1);
    });
    ZPSetConfigSource(saved);
}

std::atomic<int> gRuns{0}, gImports{0};
std::atomic<bool> gRunDone{false};

// A schedule that fires while a batch run is open starts the run's modules again at once (with a
// full-time connection): a module that had finished its part of the open run would not see the
// request otherwise, and would wait for the slowest module's end.
TEST_F(GWLinkTest, AScheduleDuringAnOpenBatchRunStartsItsModulesAtOnce) {
    SetGWLinkTimings(Quick());
    gRuns = 0;
    gImports = 0;
    gRunDone = false;
    GWLinkHooks h;
    h.startBatchRun = [] {
        gRunDone = false;
        gRuns++;
    };
    h.batchRunDone = [] { return gRunDone.load(); };
    h.requestImports = [](uint32_t) { gImports++; };
    SetGWLinkHooks(h);
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        EXPECT_EQ(ControlLine(control, "gateway schedule"), "ok 1");
        ASSERT_TRUE(Wait([] { return gRuns == 1; }));
        // The first run is still open (its modules are not done): the second schedule's imports
        // and its run start without waiting for it.
        EXPECT_EQ(ControlLine(control, "gateway schedule 12"), "ok 1");
        ASSERT_TRUE(Wait([] { return gImports == 2 && gRuns == 2; }));
        EXPECT_FALSE(gRunDone.load());
        EXPECT_TRUE(GWBatchRequested());
        gRunDone = true;
        ASSERT_TRUE(Wait([] { return !GWBatchRequested(); }));
        EXPECT_EQ(gRuns, 2);
    });
}

// In dial-up mode a schedule during an open run gets a run of its own once that one is over.
TEST_F(GWLinkTest, ADialUpScheduleDuringAnOpenBatchRunGetsARunOfItsOwn) {
    SetGWLinkTimings(Quick());
    DialUpConfig dial;
    dial.first = "relay.example";
    ZPConfigSource* saved = ZPGetConfigSource();
    ZPSetConfigSource(&dial);
    gRuns = 0;
    gImports = 0;
    gRunDone = false;
    GWLinkHooks h;
    h.etrn = [](const char*, uint16_t) {};
    h.startBatchRun = [] {
        gRunDone = false;
        gRuns++;
    };
    h.batchRunDone = [] { return gRunDone.load(); };
    h.requestImports = [](uint32_t) { gImports++; };
    SetGWLinkHooks(h);
    WithLink([&] {
        ASSERT_TRUE(Up()) << "state " << GWLinkState();
        EXPECT_EQ(ControlLine(control, "gateway schedule"), "ok 1");
        ASSERT_TRUE(Wait([] { return gRuns == 1; }));
        EXPECT_EQ(ControlLine(control, "gateway schedule 12"), "ok 1");
        ASSERT_TRUE(Wait([] { return gImports == 2; }));
        EXPECT_EQ(gRuns, 1);
        gRunDone = true;
        ASSERT_TRUE(Wait([] { return gRuns == 2; }));
        EXPECT_TRUE(GWBatchRequested());
        gRunDone = true;
        ASSERT_TRUE(Wait([] { return !GWBatchRequested(); }));
        EXPECT_EQ(gRuns, 2);
    });
    ZPSetConfigSource(saved);
}

TEST_F(GWLinkTest, MissingConnectionFileIsAnError) {
    EXPECT_NE(GWSrvrInit((dir.path() + "/nothing.mg").c_str()), 0);
    EXPECT_EQ(GatewayLinkStatus(), 2028);
    EXPECT_TRUE(GWSrvrStop());
}

}  // namespace
