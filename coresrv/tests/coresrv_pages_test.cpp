// What the gateway's web pages read and write through the session API, against the demo seed:
// a folder's window and view settings, schemas and layout fields; list items with their fields
// (attachments, an HTML alternative, injection texts); the login information record and the
// system profile; objects, broadcasts and change notices the server sends unasked; creating,
// replying to, forwarding and sending messages; a container's search form and its hit list; the
// 1,000-message folder. Expected values are read from the seed file itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coresrv/core_server.h"
#include "inet_core_fixture.h"
#include "inetcli/field_value.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"

namespace pagestest {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

// The seed's lines that begin with a word, split into words (the rest of a line as the last).
std::vector<std::vector<std::string>> SeedLines(const std::string& word, size_t words) {
    std::ifstream in(kDemo);
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string w;
        if (!(s >> w) || w != word) continue;
        std::vector<std::string> parts;
        for (size_t i = 1; i < words && s >> w; i++) parts.push_back(w);
        std::string rest;
        std::getline(s >> std::ws, rest);
        if (!rest.empty()) parts.push_back(rest);
        out.push_back(parts);
    }
    return out;
}

// The seed's value of one field line ("field <object> <id> <index> <kind> <value>").
std::string SeedField(const std::string& object, const std::string& id, std::string* kind = nullptr) {
    for (const auto& l : SeedLines("field", 5))
        if (l.size() == 5 && l[0] == object && l[1] == id) {
            if (kind) *kind = l[3];
            return l[4];
        }
    return "(not in the seed)";
}

std::string FromHex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// A field of a list item; a counted text (kind 0) without its count byte.
// A column list (a count, then column id and width, big-endian) as (id, width) pairs, without the
// kind marker column (-3) the client stack puts in front of a sorted list's name.
using ColumnList = std::vector<std::pair<int, int>>;
ColumnList Columns(const std::string& bytes) {
    ColumnList out;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size() >= 2 ? ZPGetBE16(b) : 0;
    for (size_t i = 0; i < n && 2 + 4 * i + 4 <= bytes.size(); i++) {
        const int id = int16_t(ZPGetBE16(b + 2 + 4 * i));
        if (id != -3) out.push_back({id, ZPGetBE16(b + 4 + 4 * i)});
    }
    return out;
}
ColumnList Columns(const FieldValue* v) {
    return v && v->data ? Columns(std::string(reinterpret_cast<const char*>(v->data), v->dataLength)) : ColumnList();
}

std::string ItemText(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, field, &kind, &length) : nullptr;
    if (!v) return "(absent)";
    if (kind == 0 && length > 0 && v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), length - 1);
    return std::string(reinterpret_cast<const char*>(v), length);
}

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(store.Open(scratch.path() + "/db", kDemo, &err)) << err;
        seedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        cfg.log = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back(l);
            if (getenv("ZR_CORE_LOG")) fprintf(stderr, "%s\n", l.c_str());
        };
        server = std::make_unique<CoreServer>(&store, cfg);
        ASSERT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        control = scratch.path() + "/ctl";
        ASSERT_TRUE(server->ListenControl(control, &err)) << err;
        server->Start();
        ASSERT_TRUE(WriteConnectionDocument(scratch.path(), server->Port()));
        ConnLibStartup(10);
        ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, nullptr, true), 0);
    }
    void TearDown() override {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        InetClientSetReplyTimeout(120);
        server->Stop();
    }
    void LoginDemo(GatewaySession& s) {
        InetLoginInfo r;
        r.service = 16;
        r.user = "demo";
        r.password = "demo-pass";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
    }
    // Opens a folder of demo's desktop by its path of names and waits for its listing.
    CInetObject* OpenFolder(GatewaySession& s, const std::string& names) {
        if (s.OpenPathSpecial(2, ("|/0:-1|" + names).c_str(), nullptr, nullptr) != 0) return nullptr;
        if (s.WaitForObject(-1) != 0) return nullptr;
        return s.GetInetObject(-1);
    }
    // A round trip: once its answer is in, the server has handled everything sent before.
    static void Sync(GatewaySession& s) {
        char name[64];
        ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);
    }
    // Idle steps until the session has an event of that code (other events are dropped), or the
    // limit passes: the event, or code 9999.
    static InetEvent AwaitEvent(GatewaySession& s, int32_t code, int seconds = 30) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            InetEvent e = s.GetEvent();
            if (e.code == code) return e;
            if (e.code == kInetNoEvent && s.IdleConn(5) != 0) break;
        }
        return InetEvent{kInetNoEvent, 0, {0}};
    }
    std::string Control(const std::string& line) {
        return ControlLine(control, line);
    }
    bool Logged(const std::string& part) {
        std::lock_guard<std::mutex> g(logLock);
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // The names of a listing's rows, in listing order.
    static std::vector<std::string> RowNames(GatewaySession& s, CInetObject* o) {
        std::vector<std::string> names;
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++)
            if (const MLItem* item = s.GetObjectListItem(o->ObjID, i)) names.push_back(ItemText(item, 8010));
        return names;
    }
    // Bytes of a memory handle.
    static std::string HandleBytes(ZPHandle h) {
        std::string out(size_t(ZPGetHandleSize64(h)), '\0');
        uint64_t n = out.size();
        if (h && ZPGetHandleData64(h, out.data(), &n) != 0) return std::string();
        out.resize(size_t(n));
        return out;
    }

    zrtest::TempDir scratch{"coresrv-pages"};
    CoreStore store;
    CoreConfig cfg;
    std::unique_ptr<CoreServer> server;
    std::string control;
    double seedMs = 0;
    std::mutex logLock;
    std::vector<std::string> log;
};

TEST_F(PagesTest, FolderWindowViewAndLayoutFieldsComeBackAsSeeded) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* views = OpenFolder(s, "Web|Views");
    ASSERT_NE(views, nullptr);
    const auto* info = reinterpret_cast<const uint8_t*>(s.GetContainerInfo(-1));
    ASSERT_NE(info, nullptr);
    std::vector<std::vector<std::string>> window = SeedLines("window", 8);
    ASSERT_EQ(window.size(), 1u);
    ASSERT_EQ(window[0].size(), 7u);
    ASSERT_EQ(window[0][0], "32001");
    // Rectangle at 4 (top, left, bottom, right), the view word at 12 and the flag word at 14.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(int16_t(ZPLoad16(info + 4 + 2 * i)), std::stoi(window[0][size_t(1 + i)])) << "rectangle word " << i;
    EXPECT_EQ(ZPLoad16(info + 12), std::stoi(window[0][5])) << "view word";
    EXPECT_EQ(ZPLoad16(info + 14), std::stoi(window[0][6])) << "flag word";
    // Two messages listed, no folder, one of them marked deleted (the ninth word).
    EXPECT_EQ(ZPLoad16(info + 0), 0);
    EXPECT_EQ(ZPLoad16(info + 2), 2);
    EXPECT_EQ(ZPLoad16(info + 16), 1);
    // The rights word lies past the window and the deleted count: a folder with a stored window
    // still grants the edit right.
    EXPECT_EQ(ZPLoad16(info + 18), 0x800);
    // The view word agrees with the layout fields: split 50% of the rectangle's height at the
    // position 1101 gives, the panes' views and the lower pane's reverse sort.
    const uint16_t view = ZPLoad16(info + 12);
    FieldList* fields = s.GetObjectFormFields(-1);
    ASSERT_NE(fields, nullptr);
    auto number = [&](int16_t id) {
        const FieldValue* v = FindFieldValue(fields, id, 0);
        return v ? int64_t(GetFieldValueNumber(v, false)) : INT64_MIN;
    };
    const int64_t split = number(1101);
    EXPECT_EQ(split & 0xFFFF, 1);
    EXPECT_EQ((view & 0xFF), (split >> 16) * 100 / (560 - 40));
    EXPECT_EQ((view >> 12) & 7, number(13074));
    EXPECT_EQ((view >> 8) & 7, number(13174));
    EXPECT_EQ((view & 0x800) != 0, (number(13165) & 0x80000000) != 0);
    EXPECT_EQ((view & 0x8000) != 0, (number(13065) & 0x80000000) != 0);
    // Every numeric layout field and both column lists as the seed gives them.
    for (const char* id : {"1101", "13003", "13016", "13053", "13065", "13074", "13075", "13165", "13174", "13900", "13909"})
        EXPECT_EQ(std::to_string(int32_t(number(int16_t(std::stoi(id))))), SeedField("32001", id)) << id;
    for (const char* id : {"13000", "13100"}) {
        const FieldValue* v = FindFieldValue(fields, int16_t(std::stoi(id)), 0);
        ASSERT_NE(v, nullptr) << id;
        EXPECT_EQ(Columns(v), Columns(FromHex(SeedField("32001", id)))) << id;
    }
    uint64_t n = 0;
    const FieldValue* font = FindFieldValue(fields, 13015, 0);
    ASSERT_NE(font, nullptr);
    const uint8_t* d = GetFieldValueData(font, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), SeedField("32001", "13015"));
    // A folder without a stored window: no rectangle, no view word, its counts, no entry marked
    // deleted, and the edit right.
    ASSERT_NE(OpenFolder(s, "Web|Samples"), nullptr);
    info = reinterpret_cast<const uint8_t*>(s.GetContainerInfo(-1));
    ASSERT_NE(info, nullptr);
    for (int off = 4; off <= 14; off += 2) EXPECT_EQ(ZPLoad16(info + off), 0) << off;
    EXPECT_EQ(ZPLoad16(info + 2), 3);
    EXPECT_EQ(ZPLoad16(info + 16), 0);
    EXPECT_EQ(ZPLoad16(info + 18), 0x800);
}

TEST_F(PagesTest, ListItemsCarryTheFieldsTheSeedGives) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* samples = OpenFolder(s, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    // The seed's objects of the folder, in order.
    std::vector<std::pair<std::string, std::string>> seeded;  // id, name
    for (const auto& l : SeedLines("object", 4))
        if (l.size() == 4 && l[1] == "32002") seeded.push_back({l[0], l[3]});
    ASSERT_EQ(seeded.size(), 3u);
    ASSERT_EQ(RowNames(s, samples), (std::vector<std::string>{seeded[0].second, seeded[1].second, seeded[2].second}));
    std::map<std::string, std::string> statusOf;
    for (const auto& l : SeedLines("status", 3)) statusOf[l[0]] = l[1];
    for (int32_t i = 0; i < 3; i++) {
        const MLItem* item = s.GetObjectListItem(samples->ObjID, i);
        ASSERT_NE(item, nullptr);
        const std::string& id = seeded[size_t(i)].first;
        SCOPED_TRACE(seeded[size_t(i)].second);
        EXPECT_EQ(MLItem::GetItemID(item), std::stoul(id));
        EXPECT_EQ(MLItem::GetStatus(item) & 0xF8, std::stoul(statusOf[id], nullptr, 16));
        // The message id: the site number (the seed's site line), then the item id.
        std::string msg = ItemText(item, 39);
        ASSERT_EQ(msg.size(), 8u);
        EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(msg.data())), std::stoul(SeedLines("site", 2)[0][0]));
        EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(msg.data()) + 4), std::stoul(id));
        std::string date = ItemText(item, 1004);
        ASSERT_EQ(date.size(), 4u);
        EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(date.data())), std::stoul(SeedField(id, "1004")));
        std::string kind;
        const std::string thread = SeedField(id, "38", &kind);
        if (kind == "hex") EXPECT_EQ(ItemText(item, 38), FromHex(thread));
    }
    // The injection texts reach the client byte for byte (a page encodes them, the store does not).
    const MLItem* bad = s.GetObjectListItem(samples->ObjID, 2);
    EXPECT_EQ(ItemText(bad, 8010), seeded[2].second);
    ASSERT_EQ(s.OpenObject(samples->ObjID, 2, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const FieldValue* from = s.GetFormFieldValue(-1, 1002, -1, nullptr);
    ASSERT_NE(from, nullptr);
    uint64_t n = 0;
    const uint8_t* d = GetFieldValueData(from, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), SeedField("32015", "1002"));
    ASSERT_EQ(s.CloseObject(0), 0);
    // The newsletter: its body, the sanitised alternative (70) and the raw HTML as an attachment.
    ASSERT_EQ(s.OpenObject(samples->ObjID, 1, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* news = s.GetInetObject(-1);
    ASSERT_NE(news, nullptr);
    ASSERT_NE(s.GetAltBodyData(-1), ZPHandle(0));
    std::string alt = HandleBytes(s.GetAltBodyData(-1));
    for (const auto& l : SeedLines("data", 4))
        if (l.size() == 3 && l[0] == "32012" && l[1] == "70") EXPECT_EQ(alt, l[2].substr(l[2].find(' ') + 1));
    EXPECT_EQ(alt.find("<script"), std::string::npos);
    EXPECT_EQ(s.GetItemInfo(-1)->attachments, 1);
    ASSERT_EQ(s.CloseObject(0), 0);
    // The report's attachment is counted in its open reply.
    ASSERT_EQ(s.OpenObject(samples->ObjID, 0, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.GetItemInfo(-1)->attachments, 1);
    ASSERT_EQ(s.CloseObject(0), 0);
}

TEST_F(PagesTest, LoginInformationRecordAndSystemProfileAsSeeded) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    const uint8_t* info = s.GetLoginInfo();
    ASSERT_NE(info, nullptr);
    std::vector<std::vector<std::string>> li = SeedLines("loginfo", 6);
    ASSERT_EQ(li.size(), 1u);
    ASSERT_EQ(li[0].size(), 5u);
    EXPECT_EQ(li[0][0], "demo");
    EXPECT_EQ(ZPLoad32(info + 10), std::stoul(li[0][1])) << "connect time used";
    EXPECT_EQ(int32_t(ZPLoad32(info + 14)), std::stol(li[0][2])) << "time limit";
    EXPECT_EQ(int16_t(ZPLoad16(info + 18)), std::stoi(li[0][3])) << "automatic registration";
    EXPECT_EQ(ZPLoad16(info + 20), std::stoi(li[0][4])) << "link version";
    EXPECT_EQ(ZPLoad16(info + 22), cfg.serverVersion);
    // Each privilege the seed names is set (privilege n: bit 7 - n % 8 of byte n / 8).
    std::vector<std::vector<std::string>> pv = SeedLines("privileges", 4);
    ASSERT_EQ(pv.size(), 1u);
    ASSERT_EQ(pv[0].size(), 3u);
    for (int set = 0; set < 2; set++) {
        const std::string bytes = FromHex(pv[0][size_t(1 + set)]);
        for (int n = 0; n < 32; n++)
            if (uint8_t(bytes[size_t(n / 8)]) & (0x80 >> (n % 8)))
                EXPECT_NE(info[(set ? 38 : 28) + n / 8] & (0x80 >> (n % 8)), 0) << "set " << set << " privilege " << n;
    }
    // The site: its number and name, and the login time on the server's clock.
    std::vector<std::vector<std::string>> site = SeedLines("site", 2);
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(ZPLoad32(info + 42), std::stoul(site[0][0]));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 47), info[46]), site[0][1]);
    const uint32_t clock = s.GetServerClock();
    EXPECT_LE(ZPLoad32(info + 34), clock);
    EXPECT_GE(ZPLoad32(info + 34) + 60, clock);
    // The system profile: every field the seed gives demo, the user's names and the ticket.
    for (const auto& l : SeedLines("profile", 5)) {
        if (l.size() != 5 || l[0] != "demo") continue;
        SCOPED_TRACE("profile field " + l[1]);
        const FieldValue* v = s.GetSysProfileField(int16_t(std::stoi(l[1])), -1);
        if (!v) v = s.GetSysProfileField(int16_t(std::stoi(l[1])), 0);
        ASSERT_NE(v, nullptr);
        if (l[3] == "text") {
            uint64_t n = 0;
            const uint8_t* d = GetFieldValueData(v, &n);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), l[4]);
        } else if (l[1] != "7009") {  // the disk use is counted at each login
            EXPECT_EQ(uint32_t(GetFieldValueNumber(v, false)), uint32_t(std::stoll(l[4])));
        }
    }
    EXPECT_EQ(s.GetSysProfileNumber(7007), 4);
    for (int16_t id : {int16_t(7001), int16_t(7012)}) {
        const uint8_t* name = s.GetSysProfileString(id);
        ASSERT_NE(name, nullptr) << id;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "demo") << id;
    }
    char ticket[64] = {0};
    ASSERT_EQ(s.GetServerLoginTicket(ticket, sizeof ticket), 0);
    EXPECT_EQ(std::strlen(ticket), 32u);
    EXPECT_EQ(std::strspn(ticket, "0123456789abcdefABCDEF"), 32u);
}

TEST_F(PagesTest, RemindersInvitationsBroadcastsAndNoticesReachTheSession) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CICMGConnObject* conn = s.Connection();
    ASSERT_NE(conn, nullptr);
    // A chat invitation opened for the session: event 52 names it.
    ASSERT_EQ(conn->RegisterUnsolicited(&s, 7, -1), 0);
    EXPECT_EQ(Control("unsolicited demo 32021"), "ok 1");
    InetEvent e = AwaitEvent(s, 52);
    ASSERT_EQ(e.code, 52);
    int16_t objID = 0;
    std::memcpy(&objID, e.data, 2);
    ASSERT_EQ(s.GetOpenUnsolicitedObject(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.GetCurrentObjID(), objID);
    EXPECT_EQ(s.GetObjectType(-1), 14);
    EXPECT_EQ(ItemText(s.GetObjectItem(-1), 8010), "Chat with alice");
    ASSERT_EQ(s.CloseObject(0), 0);
    // A reminder (form 109) is announced as event 80.
    ASSERT_EQ(conn->RegisterUnsolicited(&s, 7, -1), 0);
    EXPECT_EQ(Control("unsolicited demo 32020"), "ok 1");
    e = AwaitEvent(s, 80);
    ASSERT_EQ(e.code, 80);
    ASSERT_EQ(s.GetOpenUnsolicitedObject(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.GetObjectFormID(-1), 109);
    ASSERT_EQ(s.CloseObject(0), 0);
    // An object outside the user's store is not opened for it; an unknown one neither.
    EXPECT_EQ(Control("unsolicited demo 401"), "ok 0");
    EXPECT_EQ(Control("unsolicited demo 999999"), "ok 0");
    // A broadcast: kept by the connection, unseen until marked.
    EXPECT_EQ(Control("broadcast demo The server stops at noon."), "ok 1");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (conn->CountBroadcasts(false) == 0 && std::chrono::steady_clock::now() < until) ASSERT_EQ(s.IdleConn(5), 0);
    ASSERT_EQ(conn->CountBroadcasts(true), 1);
    uint32_t when = 0;
    bool seen = true;
    EXPECT_STREQ(conn->GetBroadcast(0, true, &when, &seen), "The server stops at noon.");
    EXPECT_FALSE(seen);
    conn->MarkBroadcastSeen(0, true);
    EXPECT_EQ(conn->CountBroadcasts(true), 0);
    EXPECT_EQ(conn->CountBroadcasts(false), 1);
    // A change notice of a calendar (subtype 21) dates the session's last calendar change.
    EXPECT_EQ(conn->ContainerChangeTime(0), 0u);
    EXPECT_EQ(Control("notice demo 21 Calendar"), "ok 1");
    Sync(s);
    EXPECT_NE(conn->ContainerChangeTime(0), 0u);
    EXPECT_EQ(conn->ContainerChangeTime(1), 0u);
    EXPECT_EQ(Control("notice nobody 21 Calendar"), "ok 0");
}

TEST_F(PagesTest, CreateReplyForwardSendAndSearchLeaveTheirObjectsAndEvents) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* samples = OpenFolder(s, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    const int16_t folder = samples->ObjID;
    ASSERT_EQ(s.FocusObject(), 0);
    // A new message in the folder, addressed by name and sent: alice's mailbox gets a copy.
    ASSERT_EQ(s.CreateObject(4, "Lunch on Friday", 0, 0, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const std::string subject = "Lunch on Friday";
    ASSERT_EQ(s.SetFormField(-1, 1001, -1, 0, subject.c_str(), subject.size(), false), 0);
    ASSERT_EQ(s.AddBodyText("Noon at the river?", 18, 0), 0);
    ASSERT_EQ(s.UpdateRecipientName(4, "alice", 0), 0);
    ASSERT_EQ(s.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    Sync(s);
    std::optional<CoreUser> alice = store.FindUser("alice");
    ASSERT_TRUE(alice.has_value());
    std::optional<int64_t> aliceBox = store.Mailbox(*alice);
    ASSERT_TRUE(aliceBox.has_value());
    std::vector<CoreObject> got = store.Children(*aliceBox);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const CoreObject& o) { return o.name == "Lunch on Friday"; }));
    // A reply and a forward of the report: new messages beside it.
    ASSERT_EQ(s.OpenObject(folder, -1, false), 0);
    ASSERT_EQ(s.ReplyMessage(folder, 0, 0, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.UpdateRecipientName(4, "alice", 0), 0);
    ASSERT_EQ(s.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.ForwardMessage(folder, 0, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    // A forward sent to nobody is refused, and nothing of it goes anywhere.
    ASSERT_EQ(s.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(s.WaitForObject(-1), 1019);
    ASSERT_EQ(s.CloseObject(0), 0);
    Sync(s);
    EXPECT_TRUE(Logged("refused: no recipient"));
    std::vector<std::string> names;
    for (const CoreObject& o : store.Children(32002)) names.push_back(o.name);
    for (const char* n : {"Lunch on Friday", "Re: Quarterly report", "Fw: Quarterly report"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    for (const CoreObject& o : store.Children(32002))
        if (o.name == "Fw: Quarterly report") EXPECT_FALSE(store.GetField(o.id, 1021, -1).has_value());
    got = store.Children(*aliceBox);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const CoreObject& o) { return o.name == "Re: Quarterly report"; }));
    EXPECT_FALSE(std::any_of(got.begin(), got.end(), [](const CoreObject& o) { return o.name == "Fw: Quarterly report"; }));

    // The folder's search form: a text found in subjects, senders and bodies; the hit list comes
    // as an object opened for the session (event 52) and its hits open like rows.
    ASSERT_EQ(s.OpenObject(folder, -1, false), 0);
    ASSERT_EQ(s.FocusObject(), 0);
    ASSERT_EQ(s.OpenSearchForm(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.GetObjectType(-1), 17);
    ASSERT_EQ(s.SetFormField(-1, 1202, 0, 0, "REPORT", 6, false), 0);
    const int32_t messages = -2;  // messages only
    ASSERT_EQ(s.SetFormField(-1, 1227, 0, 7, &messages, 4, false), 0);
    ASSERT_EQ(s.DoSearch(), 0);
    InetEvent e = AwaitEvent(s, 52);
    ASSERT_EQ(e.code, 52);
    ASSERT_EQ(s.GetOpenUnsolicitedObject(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* hits = s.GetInetObject(-1);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(s.GetObjectType(-1), 19);
    std::vector<std::string> found = RowNames(s, hits);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"Fw: Quarterly report", "Quarterly report", "Re: Quarterly report"}));
    // A hit opens as its entry.
    std::vector<std::string> order = RowNames(s, hits);
    const int32_t report = int32_t(std::find(order.begin(), order.end(), "Quarterly report") - order.begin());
    ASSERT_EQ(s.OpenObject(hits->ObjID, int16_t(report), false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(MLItem::GetItemID(s.GetObjectItem(-1)), 32010u);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.CloseObject(0), 0);

    // A form that asks for nothing and a field that is not the form's are refused; no hit list.
    ASSERT_EQ(s.OpenObject(folder, -1, false), 0);
    ASSERT_EQ(s.FocusObject(), 0);
    ASSERT_EQ(s.OpenSearchForm(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.SetFormField(-1, 1202, 0, 0, "", 0, false), 0);
    const int32_t one = 1;
    ASSERT_EQ(s.SetFormField(-1, 1500, 0, 14, &one, 4, false), 0);
    EXPECT_EQ(s.ConfirmSent(), 1019);  // the refusal of the field reaches the session
    EXPECT_TRUE(Logged("search form field 1500 refused"));
    ASSERT_EQ(s.DoSearch(), 0);
    EXPECT_EQ(s.ConfirmSent(), 1019);  // and that of the search
    EXPECT_TRUE(Logged("search refused: the form asks for nothing"));
    for (InetEvent e = s.GetEvent(); e.code != kInetNoEvent; e = s.GetEvent()) EXPECT_NE(e.code, 52);
    EXPECT_EQ(s.Connection()->CountUnsolicitedObjects(&s), 0);
}

// A message written from nothing, as the web's message actions write one: a draft to its writer,
// its subject given as the client's form field 7 (sent as the envelope's subject), sent before its
// writer closes it. The copies carry the subject as their name and are no drafts; the message
// itself is marked sent, and a message stored without a send is no draft either. A reply is a
// draft until it is sent.
TEST_F(PagesTest, MessagesWrittenOnTheWebAreDraftsUntilSent) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* samples = OpenFolder(s, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    const int16_t folder = samples->ObjID;
    ASSERT_EQ(s.FocusObject(), 0);
    ASSERT_EQ(s.CreateObject(4, "", 0, 0, 0, 0xFFFF, nullptr, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(MLItem::GetStatus(s.GetObjectItem(-1)) & 0x28, 0x08);
    const std::string subject = "Written on the web";
    ASSERT_EQ(s.SetFormField(-1, 7, 0, 100, subject.c_str(), subject.size(), false), 0);
    ASSERT_EQ(s.UpdateRecipientName(4, "alice", 32000), 0);
    ASSERT_EQ(s.ConfirmSent(), 0);
    ASSERT_EQ(s.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
    const int64_t sent = int64_t(MLItem::GetItemID(s.GetObjectItem(-1)));
    ASSERT_EQ(s.CloseObject(0), 0);
    Sync(s);
    std::optional<CoreUser> alice = store.FindUser("alice");
    ASSERT_TRUE(alice.has_value());
    std::optional<int64_t> box = store.Mailbox(*alice);
    ASSERT_TRUE(box.has_value());
    bool found = false;
    for (const CoreObject& o : store.Children(*box))
        if (o.name == subject) {
            found = true;
            EXPECT_EQ(store.Status(o.id) & 0x28, 0);
            std::optional<CoreField> f = store.GetField(o.id, 1001, -1);
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->value, subject);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(store.Status(sent) & 0x28, 0x20);
    // Written and stored without a send: a message as any other.
    ASSERT_EQ(s.OpenObject(folder, -1, false), 0);
    ASSERT_EQ(s.FocusObject(), 0);
    ASSERT_EQ(s.CreateObject(4, "Kept", 0, 0, 0, 0xFFFF, nullptr, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int64_t kept = int64_t(MLItem::GetItemID(s.GetObjectItem(-1)));
    ASSERT_EQ(s.CloseObject(0), 0);
    Sync(s);
    EXPECT_FALSE(store.IsUnfinished(kept));
    EXPECT_EQ(store.Status(kept) & 0x08, 0);
    // A reply: a draft until sent.
    ASSERT_EQ(s.ReplyMessage(folder, 0, 0, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int64_t reply = int64_t(MLItem::GetItemID(s.GetObjectItem(-1)));
    EXPECT_EQ(store.Status(reply) & 0x28, 0x08);
    ASSERT_EQ(s.UpdateRecipientName(4, "alice", 32000), 0);
    ASSERT_EQ(s.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(store.Status(reply) & 0x28, 0x20);
    ASSERT_EQ(s.CloseObject(0), 0);
}

// A search leaves the session with no current object and the folder stacked below the hit list to
// come. The session's end gives back every share it holds, the stacked ones too: the folder's
// proxy is left to the connection alone, to close at its time, instead of living on.
TEST_F(PagesTest, ASessionEndingAfterASearchGivesBackTheFolderItStacked) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* samples = OpenFolder(s, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    CICMGConnObject* conn = s.Connection();
    const int16_t folder = samples->ObjID;
    auto refs = [&] {
        CInetObject* o = conn->FindInetObject(folder);
        return o ? o->RefCount : 0;
    };
    // Opened again by its id: a second share of the same proxy.
    ASSERT_EQ(s.OpenObject(folder, -1, false), 0);
    EXPECT_EQ(s.GetInetObject(-1), samples);
    const int32_t held = refs();
    ASSERT_EQ(s.FocusObject(), 0);
    ASSERT_EQ(s.OpenSearchForm(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.SetFormField(-1, 1202, 0, 0, "REPORT", 6, false), 0);
    ASSERT_EQ(s.DoSearch(), 0);
    EXPECT_EQ(s.GetInetObject(-1), nullptr);
    EXPECT_EQ(s.StackDepth(), 2);
    EXPECT_EQ(refs(), held);
    ASSERT_EQ(s.Logout(0, 600), 0);
    ASSERT_TRUE(IsValidConnObject(conn));
    // Both of the session's shares went back: at most the connection's own reference is left
    // (none once the folder closed).
    EXPECT_LE(refs(), held - 2);
}

TEST_F(PagesTest, TheThousandMessageFolderListsEveryMessageOnce) {
    // The Bench folder's own generated messages (other folders have generated messages too).
    std::vector<std::vector<std::string>> gen;
    for (const auto& l : SeedLines("messages", 4))
        if (!l.empty() && l[0] == "32004") gen.push_back(l);
    ASSERT_EQ(gen.size(), 1u);
    ASSERT_EQ(gen[0].size(), 3u);
    const int64_t count = std::stol(gen[0][1]), first = std::stol(gen[0][2]);
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    const auto start = std::chrono::steady_clock::now();
    CInetObject* bench = OpenFolder(s, "Web|Bench");
    const double listMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(bench, nullptr);
    ASSERT_EQ(bench->ListingStore()->RowCount(), count);
    std::set<uint32_t> ids;
    std::set<std::string> names;
    for (int32_t i = 0; i < count; i++) {
        const MLItem* item = s.GetObjectListItem(bench->ObjID, i);
        ASSERT_NE(item, nullptr) << i;
        ids.insert(MLItem::GetItemID(item));
        names.insert(ItemText(item, 8010));
        EXPECT_EQ(ItemText(item, 1002).empty(), false) << i;
        EXPECT_EQ(ItemText(item, 38).size(), 8u) << i;
    }
    EXPECT_EQ(int64_t(ids.size()), count);
    EXPECT_EQ(int64_t(*ids.begin()), first);
    EXPECT_EQ(int64_t(*ids.rbegin()), first + count - 1);
    EXPECT_EQ(int64_t(names.size()), count);
    EXPECT_EQ(s.GetContainerInfo(-1)->items, count);
    // The eight columns of the folder's schema, as seeded.
    const FieldValue* cols = FindFieldValue(s.GetObjectFormFields(-1), 13000, 0);
    ASSERT_NE(cols, nullptr);
    EXPECT_EQ(Columns(cols), Columns(FromHex(SeedField("32004", "13000"))));
    RecordProperty("seed_load_ms", std::to_string(seedMs));
    RecordProperty("thousand_listing_ms", std::to_string(listMs));
    std::printf("seed loaded in %.1f ms; %lld messages listed in %.1f ms\n", seedMs, (long long)count, listMs);
}

// The bytes a seed "data <id> 12 text|hex <value>" line gives ("\n" a CR LF, "\t" a tab).
std::string SeedFileData(const std::string& id) {
    for (const auto& l : SeedLines("data", 4)) {
        if (l.size() != 4 || l[0] != id || l[1] != "12") continue;
        if (l[2] == "hex") return FromHex(l[3]);
        std::string out;
        if (l[2] == "pattern") {  // count bytes whose value is their offset modulo 251
            for (long i = 0; i < std::stol(l[3]); i++) out += char(i % 251);
            return out;
        }
        for (size_t i = 0; i < l[3].size(); i++) {
            if (l[3][i] == '\\' && i + 1 < l[3].size() && (l[3][i + 1] == 'n' || l[3][i + 1] == 't')) {
                out += l[3][++i] == 'n' ? "\r\n" : "\t";
            } else {
                out += l[3][i];
            }
        }
        return out;
    }
    return "(not in the seed)";
}

// The files of the folder a seed "templates <folder> <first id> <directory>" line fills, by name.
std::map<std::string, std::string> SeedTemplateFiles(std::string* folderId) {
    std::map<std::string, std::string> files;
    // The first line fills the site's own template folder.
    std::vector<std::vector<std::string>> lines = SeedLines("templates", 3);
    if (lines.empty() || lines[0].size() != 3) return files;
    *folderId = lines[0][0];
    const std::string dir = std::string(ZR_SOURCE_DIR "/coresrv/fixtures/") + lines[0][2];
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[e.path().filename().string()] = bytes.str();
    }
    return files;
}

// The seed's store number of a link line ("link <desktop> <name> <object>"); -1 when absent.
int64_t SeedLink(const std::string& desktop, const std::string& name) {
    for (const auto& l : SeedLines("link", 4))
        if (l.size() == 3 && l[0] == desktop && l[1] == name) return std::stoll(l[2]);
    return -1;
}

// A text field of an open object (its list of form fields), without a count byte.
std::string FieldText(GatewaySession& s, int16_t objId, int16_t field, int32_t index) {
    FieldValue* v = FindFieldValue(s.GetObjectFormFields(objId), field, index);
    uint64_t n = 0;
    const uint8_t* d = v ? GetFieldValueData(v, &n) : nullptr;
    return d ? std::string(reinterpret_cast<const char*>(d), size_t(n)) : std::string("(absent)");
}

// Template folders and the files below the system's special roots, opened by the keys the web
// side gives (lower-cased as its cache names them, or as written), as a web session and as the
// gateway's account; the site's resource packages with their versions; and the special opens:
// published pages, typed folders, the system profile, the next and previous entry the server
// finds, an entry's history and an open object opened again. Each is compared with the seed.
TEST_F(PagesTest, TemplatesPackagesAndSpecialPathsReadAsSeeded) {
    std::string templatesFolder;
    std::map<std::string, std::string> templates = SeedTemplateFiles(&templatesFolder);
    ASSERT_FALSE(templates.empty()) << "the seed fills a template folder from the project's templates";
    using Opener = std::function<ZPErr(GatewaySession&)>;
    using Check = std::function<void(GatewaySession&, CInetObject*)>;
    struct Case {
        std::string path;      // opened with OpenPathSpecial unless open is given
        std::string expected;  // a file's data fork; unused when storeId is given
        int64_t storeId = 0;   // the unique id (49) of what opens, instead of file bytes
        std::string user;      // empty: every user of the run
        Opener open;
        Check check;
    };
    auto row = [](const std::string& path, const std::string& expected, int64_t storeId = 0,
                  const std::string& user = std::string()) {
        Case c;
        c.path = path;
        c.expected = expected;
        c.storeId = storeId;
        c.user = user;
        return c;
    };
    std::vector<Case> cases;
    for (const auto& [name, bytes] : templates) {
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        cases.push_back(row("|/1:12|www|demo.example|en|.templates|" + lower, bytes));
        cases.push_back(row("|/1:12|WWW|demo.example|en|.templates|" + name, bytes));
    }
    cases.push_back(row("|/1:12|www|template sets|classic|page.html", SeedFileData("35002")));
    cases.push_back(row("|/1:17|cal|.templates|month.html", SeedFileData("35012")));
    cases.push_back(row("|/1:14|en|OnlineHelp|index.html", SeedFileData("35022")));
    // Past the language the site's own tree is reached as before.
    cases.push_back(row("|/1:12|www|demo.example|en|docs|guide.txt", SeedFileData("20706")));
    cases.push_back(row("|/1:12|www|demo.example|en|readme.txt", SeedFileData("20701")));
    // A user's published pages by name and by client id (the seed's profile field 7006).
    std::string demoCid;
    for (const auto& l : SeedLines("profile", 5))
        if (l.size() == 5 && l[0] == "demo" && l[1] == "7006") demoCid = l[4];
    ASSERT_FALSE(demoCid.empty());
    cases.push_back(row("|~demo|index.html", SeedFileData("371")));
    cases.push_back(row("|~#" + demoCid + ";|index.html", SeedFileData("371")));
    const int64_t demoPages = SeedLink("300", "folder:15");
    ASSERT_GT(demoPages, 0);
    cases.push_back(row("|~demo|", "", demoPages));
    cases.push_back(row("|~#" + demoCid + ";|", "", demoPages));

    // The site's resource packages in its language folder, as the gateway's configuration reads
    // them: the icon set, and the package the folder names (13400) with its version (13401).
    cases.push_back(row("|/0:-1|WWW|demo.example|en|icons.rez", SeedFileData("135"), 0, "zaruvevu"));
    const std::string package = SeedField("133", "13400"), version = SeedField("133", "13401");
    ASSERT_EQ(package, "demo-look.mg");
    Case named = row("", SeedFileData("136"), 0, "zaruvevu");
    named.open = [&](GatewaySession& s) -> ZPErr {
        if (ZPErr rc = s.OpenPathSpecial(2, "|/0:-1|WWW|demo.example|en", nullptr, nullptr)) return rc;
        if (ZPErr rc = s.WaitForObject(-1)) return rc;
        const int16_t folder = s.GetCurrentObjID();
        EXPECT_EQ(FieldText(s, folder, 13400, 0), package);
        const FieldValue* v = FindFieldValue(s.GetObjectFormFields(folder), 13401, 0);
        EXPECT_EQ(v ? GetFieldValueNumber(v, false) : -1, std::stol(version));
        return s.OpenResource(package.c_str());
    };
    cases.push_back(named);

    // Demo's typed folders, each the object its link names.
    for (const auto& l : SeedLines("link", 4))
        if (l.size() == 3 && l[0] == "300" && l[1].rfind("folder:", 0) == 0 && l[1] != "folder:12")
            cases.push_back(row("|/1:" + l[1].substr(7) + "|", "", std::stoll(l[2]), "demo"));
    // The system profile: the seed's profile fields.
    Case profile = row("", "", 0, "demo");
    profile.open = [](GatewaySession& s) { return s.OpenSystemProfile(); };
    profile.check = [&](GatewaySession&, CInetObject* o) {
        EXPECT_EQ(o->fObjType, 17);
        EXPECT_EQ(MLItem::GetFieldLong(&o->fOwnItem, 7006), std::stol(demoCid));
    };
    cases.push_back(profile);

    // The mailbox's entries in listing order, their status words and the seed's history lines.
    const int64_t mailbox = SeedLink("300", "folder:1");
    std::vector<CoreObject> entries = store.Children(mailbox);
    ASSERT_GE(entries.size(), 4u);
    auto openMailbox = [](GatewaySession& s) -> int16_t {
        if (s.OpenPathSpecial(2, "|/1:1|", nullptr, nullptr) != 0 || s.WaitForObject(-1) != 0) return -1;
        return s.GetCurrentObjID();
    };
    // The next and previous entry as the server finds them (pane 9 has no row map on the client,
    // so the client asks the server): the next one of any kind, the next unread one and the
    // previous unread one. Each is what the store holds when it is asked (an open marks read).
    auto unreadFrom = [&](size_t row, int step) -> int64_t {
        for (int64_t i = int64_t(row) + step; i >= 0 && size_t(i) < entries.size(); i += step)
            if ((store.Status(entries[size_t(i)].id) & 0x90) == 0x80) return entries[size_t(i)].id;
        return -1;
    };
    struct Step {
        int16_t kind;
        size_t from;
    };
    for (const Step& st : {Step{3, 0}, Step{1, 0}, Step{4, entries.size() - 1}}) {
        auto expected = std::make_shared<int64_t>(-1);
        Case next = row("", "", 0, "demo");
        next.open = [=, &entries, &unreadFrom](GatewaySession& s) -> ZPErr {
            *expected = st.kind == 1 ? entries[st.from + 1].id : unreadFrom(st.from, st.kind == 3 ? 1 : -1);
            const int16_t box = openMailbox(s);
            return box < 0 ? ZPErr(1005) : s.OpenNextPrev(box, int16_t(st.from), st.kind, 9);
        };
        next.check = [=](GatewaySession&, CInetObject* o) {
            EXPECT_GT(*expected, 0) << "the seed has such an entry";
            EXPECT_EQ(MLItem::GetFieldLong(&o->fOwnItem, 49), *expected) << "kind " << st.kind;
        };
        cases.push_back(next);
    }
    // An entry's history: the seed's history lines of the first message that has some.
    std::vector<std::vector<std::string>> history;
    for (const auto& l : SeedLines("history", 5))
        if (l.size() == 4 && (history.empty() || history[0][0] == l[0])) history.push_back(l);
    ASSERT_FALSE(history.empty());
    const int64_t withHistory = std::stoll(history[0][0]);
    const size_t historyRow = size_t(std::find_if(entries.begin(), entries.end(),
                                                  [&](const CoreObject& o) { return o.id == withHistory; }) -
                                     entries.begin());
    ASSERT_LT(historyRow, entries.size());
    Case seen = row("", "", 0, "demo");
    seen.open = [=](GatewaySession& s) -> ZPErr {
        const int16_t box = openMailbox(s);
        return box < 0 ? ZPErr(1005) : s.OpenHistory(box, int16_t(historyRow));
    };
    seen.check = [&](GatewaySession& s, CInetObject* o) {
        CRecordDataStore* rows = o->ListingStore();
        ASSERT_NE(rows, nullptr);
        ASSERT_EQ(size_t(rows->RowCount()), history.size());
        for (size_t r = 0; r < history.size(); r++) {
            const MLItem* m = rows->GetItem(int32_t(r));
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->SubType, std::stoi(history[r][1])) << r;
            uint32_t when;
            std::memcpy(&when, m->typeBlock + 2, 4);
            EXPECT_EQ(when, std::stoul(history[r][2])) << r;
            EXPECT_EQ(ItemText(m, 8010), history[r][3]) << r;
        }
    };
    cases.push_back(seen);
    // An open object named by its ObjID (a web address's "__OBJID_n"): the same entry.
    Case again = row("", "", mailbox, "demo");
    again.open = [=](GatewaySession& s) -> ZPErr {
        const int16_t box = openMailbox(s);
        return box < 0 ? ZPErr(1005) : s.OpenObject(box, -1, false);
    };
    cases.push_back(again);

    for (const char* user : {"demo", "zaruvevu"}) {
        GatewaySession s;
        InetLoginInfo r;
        r.service = 16;
        r.user = user;
        r.password = std::string(user) == "demo" ? "demo-pass" : "Gate-Way-1";
        ASSERT_EQ(s.ConnectPooled(&r), 0) << user;
        for (const Case& c : cases) {
            if (!c.user.empty() && c.user != user) continue;
            SCOPED_TRACE(std::string(user) + " " + (c.path.empty() ? "(special open)" : c.path) + " " +
                         std::to_string(c.storeId));
            ASSERT_EQ(c.open ? c.open(s) : s.OpenPathSpecial(2, c.path.c_str(), nullptr, nullptr), 0);
            ASSERT_EQ(s.WaitForObject(-1), 0);
            CInetObject* o = s.GetInetObject(-1);
            ASSERT_NE(o, nullptr);
            if (c.storeId) {
                EXPECT_EQ(MLItem::GetFieldLong(&o->fOwnItem, 49), c.storeId);
            } else if (!c.check) {
                EXPECT_EQ(o->fObjType, 6);
                EXPECT_EQ(HandleBytes(o->DataForkHandle), c.expected);
            }
            if (c.check) c.check(s, o);
            while (s.GetInetObject(-1)) s.CloseObject(0);
        }
        // The template folder lists its files in name order, each with its store number as the
        // unique id (what a change notice names).
        SCOPED_TRACE(user);
        ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12|www|demo.example|en|.templates", nullptr, nullptr), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        CInetObject* folder = s.GetInetObject(-1);
        std::vector<std::string> names;
        for (const auto& [name, bytes] : templates) names.push_back(name);
        EXPECT_EQ(RowNames(s, folder), names);
        EXPECT_EQ(MLItem::GetFieldLong(&folder->fOwnItem, 49), std::stoll(templatesFolder));
        s.CloseObject(0);
        // A key that names nothing is refused.
        EXPECT_EQ(s.OpenPathSpecial(2, "|/1:12|www|demo.example|en|.templates|no-such.html", nullptr, nullptr), 1005);
    }
}

// The site's templates as web sessions read them: every user reaches the web-publishing area of
// the configuration folder (a user without a configuration folder of their own only that), a
// language with a template folder of its own reads its templates from there (the French login
// page, the project's others laid under it), and a file put by the control is made, then changed
// in place; a path that leads nowhere is logged.
TEST_F(PagesTest, SiteTemplatesReadForEveryUserAndLanguage) {
    auto file = [](const std::string& name) {
        std::ifstream in(std::string(ZR_SOURCE_DIR "/http/web/templates/") + name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    ASSERT_FALSE(file("fr/138").empty());
    ASSERT_NE(file("fr/138"), file("en/138"));
    struct Case {
        const char* user;
        const char* password;
        const char* path;
        std::string expected;  // the data fork; empty: the open is refused
    } cases[] = {
        {"alice", "Wonder1and", "|/1:12|www|demo.example|en|.templates|-1", file("en/-1")},
        {"demo", "demo-pass", "|/1:12|www|demo.example|en|.templates|-1", file("en/-1")},
        {"alice", "Wonder1and", "|/1:12|www|demo.example|fr|.templates|138", file("fr/138")},
        {"alice", "Wonder1and", "|/1:12|www|demo.example|fr|.templates|-17", file("en/-17")},
        {"alice", "Wonder1and", "|/1:12|www|demo.example|en|.templates|138", file("en/138")},
        // The configuration folder's other entries, and the folder itself, stay out of reach.
        {"alice", "Wonder1and", "|/1:12|HeaderMatch", ""},
        {"alice", "Wonder1and", "|/1:12", ""},
        {"alice", "Wonder1and", "|/1:12|www|demo.example|en|.templates|no-such", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.path);
        GatewaySession s;
        InetLoginInfo r;
        r.service = 16;
        r.user = c.user;
        r.password = c.password;
        ASSERT_EQ(s.ConnectPooled(&r), 0);
        ZPErr opened = s.OpenPathSpecial(2, c.path, nullptr, nullptr);
        if (c.expected.empty()) {
            EXPECT_NE(opened, 0);
            continue;
        }
        ASSERT_EQ(opened, 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        CInetObject* o = s.GetInetObject(-1);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(HandleBytes(o->DataForkHandle), c.expected);
        s.CloseObject(0);
    }
    {
        std::lock_guard<std::mutex> g(logLock);
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [](const std::string& l) {
                                   return l.find("path open of |www|demo.example|en|.templates|no-such found nothing") !=
                                          std::string::npos;
                               }),
                  log.end());
    }
    // A file put by the control: made (its id), then given new bytes in place, from hexadecimal,
    // a local file and a pattern.
    const std::string made = Control("file 34000 probe.action 3c613e");
    ASSERT_EQ(made.rfind("ok ", 0), 0u) << made;
    const int64_t id = std::stoll(made.substr(3));
    EXPECT_EQ(store.Data(id, 12), "<a>");
    const std::string local = scratch.path() + "/probe.bin";
    std::ofstream(local, std::ios::binary) << std::string("<b>\0</b>", 8);
    EXPECT_EQ(Control("file 34000 probe.action from " + local), made);
    EXPECT_EQ(store.Data(id, 12), std::string("<b>\0</b>", 8));
    EXPECT_EQ(Control("file 34000 probe.action pattern 300"), made);
    EXPECT_EQ(store.Data(id, 12).value_or("").size(), 300u);
    EXPECT_EQ(Control("file 34000 probe.action 3c6"), "error file <folder> <name> <hex bytes>");
    EXPECT_EQ(Control("file 34000 probe.action from " + local + ".none").rfind("error", 0), 0u);
    EXPECT_EQ(Control("file 999999 x.action 00").rfind("error", 0), 0u);
    // A local file of 100 MB is taken whole; one past the store's largest file is refused and
    // the file keeps what it held.
    {
        std::string big(100u << 20, '\0');
        for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i >> 12);
        std::ofstream(local, std::ios::binary | std::ios::trunc) << big;
        EXPECT_EQ(Control("file 34000 probe.action from " + local), made);
        EXPECT_TRUE(store.Data(id, 12) == big);
        std::filesystem::resize_file(local, kCoreMaxFileBytes + 1);
        EXPECT_EQ(Control("file 34000 probe.action from " + local).rfind("error", 0), 0u);
        EXPECT_EQ(store.DataSize(id, 12), big.size());
        std::filesystem::remove(local);
    }
}

// A template folder of a thousand files seeds and lists whole, in name order.
TEST_F(PagesTest, AThousandFileTemplateFolderSeedsAndListsWhole) {
    zrtest::TempDir dir{"coresrv-templates"};
    std::vector<std::string> names;
    for (int i = 0; i < 1000; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "t%04d.html", i);
        names.push_back(name);
        std::ofstream(dir.path() + "/" + name) << "<p>" << i << "</p>\n";
    }
    std::string err;
    CoreStore big;
    const std::string fixture = "user t secret 1\nobject 1 0 DESKTOP T\nobject 2 1 FOLDER .templates\n"
                                "templates 2 100 " + dir.path() + "\n";
    ASSERT_TRUE(big.Open(scratch.path() + "/big", "", &err)) << err;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(big.Seed(fixture, &err)) << err;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> seeded;
    for (const CoreObject& o : big.Children(2)) seeded.push_back(o.name);
    EXPECT_EQ(seeded, names);
    EXPECT_EQ(big.Data(100 + 437, 12), "<p>437</p>\n");
    std::printf("1,000 template files seeded in %.1f ms\n", ms);
    // A line whose directory is not there fails the seed, naming it; nothing of it stays.
    CoreStore missing;
    ASSERT_TRUE(missing.Open(scratch.path() + "/missing", "", &err)) << err;
    EXPECT_FALSE(missing.Seed("user t secret 1\nobject 1 0 DESKTOP T\ntemplates 1 100 " + dir.path() + "/none\n", &err));
    EXPECT_NE(err.find("/none"), std::string::npos) << err;
    EXPECT_FALSE(missing.GetObject(1).has_value());
}

// A message box the server sends reaches the session whole (text, title, style and id) only once
// its last part is in; the answer goes back at the box's id, and the box is gone.
TEST_F(PagesTest, MessageBoxReachesTheSessionAndItsAnswerTheServer) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    EXPECT_FALSE(s.GetMessageBox(nullptr, nullptr, nullptr, nullptr));
    struct {
        const char* command;
        const char* title;
        const char* text;
        int32_t style;
    } boxes[] = {
        {"msgbox demo 3 Quota|Your mailbox is nearly full.", "Quota", "Your mailbox is nearly full.", 3},
        {"msgbox demo -1 |A box without a title", "", "A box without a title", -1},
    };
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.command);
        const std::string answer = Control(b.command);
        ASSERT_EQ(answer.substr(0, 3), "ok ");
        const int32_t id = std::stoi(answer.substr(3));
        EXPECT_EQ(answer, "ok " + std::to_string(id) + " 1");  // one connection of demo told
        std::string text = "?", title = "?";
        int32_t style = 0, boxId = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!s.GetMessageBox(&text, &title, &style, &boxId) && std::chrono::steady_clock::now() < until)
            ASSERT_EQ(s.IdleConn(5), 0);
        EXPECT_EQ(text, b.text);
        EXPECT_EQ(title, b.title);
        EXPECT_EQ(style, b.style);
        EXPECT_EQ(boxId, id);
        ASSERT_EQ(s.GetConnObject()->AnswerServerDialog(2, -1), 0);
        EXPECT_FALSE(s.GetMessageBox(nullptr, nullptr, nullptr, nullptr));
        Sync(s);
        EXPECT_TRUE(Logged("message box " + std::to_string(id) + " of demo answered 2"));
    }
    // A box for a user with no connection tells nobody.
    const std::string none = Control("msgbox carol 0 T|x");
    EXPECT_EQ(none.substr(none.rfind(' ')), " 0");
    EXPECT_EQ(Control("msgbox demo 0 no bar"), "error msgbox <user> <style> <title>|<text>");
}

// The attachments of an ordinary message (not one the gateway's delivery opens) are the rows of
// its listing, and each opens by its row ("@N" relative to the message): its name and its data
// fork are the seed's. A row past the last is refused and leaves the message current.
TEST_F(PagesTest, AttachmentsOfOrdinaryMessagesOpenByTheirRows) {
    struct Case {
        std::string folder, message;  // the folder's path of names, the message's store number
    };
    const Case cases[] = {{"Web|Samples", "32010"}, {"Web|Samples", "32012"}, {"Mailbox", "308"}};
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.message);
        std::string messageName;
        std::vector<std::pair<std::string, std::string>> attachments;  // id, name, in seed order
        for (const auto& l : SeedLines("object", 4)) {
            if (l.size() != 4) continue;
            if (l[0] == c.message) messageName = l[3];
            if (l[1] == c.message) attachments.push_back({l[0], l[3]});
        }
        ASSERT_FALSE(attachments.empty());
        CInetObject* folder = OpenFolder(s, c.folder);
        ASSERT_NE(folder, nullptr);
        const std::vector<std::string> rows = RowNames(s, folder);
        const auto at = std::find(rows.begin(), rows.end(), messageName);
        ASSERT_NE(at, rows.end());
        ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(at - rows.begin()), false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        const int16_t message = s.GetCurrentObjID();
        CInetObject* m = s.GetInetObject(message);
        ASSERT_NE(m, nullptr);
        std::vector<std::string> names;
        for (const auto& a : attachments) names.push_back(a.second);
        EXPECT_EQ(RowNames(s, m), names);
        for (size_t k = 0; k < attachments.size(); k++) {
            SCOPED_TRACE(attachments[k].second);
            ASSERT_EQ(s.OpenAttachment(message, int16_t(k)), 0);
            ASSERT_EQ(s.WaitForObject(-1), 0);
            CInetObject* a = s.GetInetObject(-1);
            ASSERT_NE(a, nullptr);
            EXPECT_NE(a->ObjID, message);
            EXPECT_EQ(a->fObjType, 6);
            EXPECT_EQ(MLItem::GetItemID(s.GetObjectItem(-1)), std::stoul(attachments[k].first));
            EXPECT_EQ(HandleBytes(a->DataForkHandle), SeedFileData(attachments[k].first));
            ASSERT_EQ(s.CloseObject(0), 0);
            ASSERT_EQ(s.SetOpenInetObj(message, nullptr), 0);
        }
        EXPECT_NE(s.OpenAttachment(message, int16_t(attachments.size())), 0);
        EXPECT_EQ(s.GetCurrentObjID(), message);
        ASSERT_EQ(s.CloseObject(0), 0);
        ASSERT_EQ(s.SetOpenInetObj(folder->ObjID, nullptr), 0);
        ASSERT_EQ(s.CloseObject(0), 0);
    }
}

// The people of an ordinary message (second listing): the sender, named by the seed's field 1002,
// is the kind-34 entry at index 0, and the TO, CC and BCC entries are the seed's recipients of
// each kind in the seed's order. The injection texts of the Samples message come as they are.
TEST_F(PagesTest, MessagesNameTheirSenderAndRecipientsToEveryReader) {
    struct Case {
        std::string folder, message;
    };
    const Case cases[] = {{"Mailbox", "302"}, {"Mailbox", "305"}, {"Mailbox", "307"}, {"Web|Samples", "32015"}};
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.message);
        std::string messageName;
        for (const auto& l : SeedLines("object", 4))
            if (l.size() == 4 && l[0] == c.message) messageName = l[3];
        std::map<int, std::vector<std::string>> want;  // kind: names in seed order
        want[34].push_back(SeedField(c.message, "1002"));
        for (const auto& l : SeedLines("recipient", 3))
            if (l.size() == 3 && l[0] == c.message) want[std::stoi(l[1])].push_back(l[2]);
        CInetObject* folder = OpenFolder(s, c.folder);
        ASSERT_NE(folder, nullptr);
        const std::vector<std::string> rows = RowNames(s, folder);
        const auto at = std::find(rows.begin(), rows.end(), messageName);
        ASSERT_NE(at, rows.end());
        ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(at - rows.begin()), false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        CMessageListData* people = s.GetObjectAttachmentList(-1);
        ASSERT_NE(people, nullptr);
        std::map<int, std::vector<std::string>> got;
        int senders = 0;
        for (int32_t r = 0; r < people->RowCount(); r++) {
            const MLItem* p = people->GetItem(r);
            if (!p) continue;
            std::string name(reinterpret_cast<const char*>(p->name + 1), p->name[0]);
            if (p->ObjType == 34 && p->Index == 0) {
                senders++;
                got[34].insert(got[34].begin(), name);
            } else {
                got[p->ObjType].push_back(name);
            }
        }
        EXPECT_EQ(senders, 1);
        EXPECT_EQ(got, want);
        ASSERT_EQ(s.CloseObject(0), 0);
        ASSERT_EQ(s.SetOpenInetObj(folder->ObjID, nullptr), 0);
        ASSERT_EQ(s.CloseObject(0), 0);
    }
}

// A message written and sent on a connection names its writer, not its subject, as its sender:
// the recipient's copy and the writer's own sent message keep the writer's name (field 1002), and
// the reader's first kind-34 entry (index 0), from which a reply quotes, carries it.
TEST_F(PagesTest, ASentMessageNamesItsWriterAsItsSender) {
    GatewaySession demo, alice;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(demo));
    InetLoginInfo a;
    a.service = 16;
    a.user = "alice";
    a.password = "Wonder1and";
    ASSERT_EQ(alice.ConnectPooled(&a), 0);
    const std::string subject = "Who wrote this?";
    ASSERT_NE(OpenFolder(alice, "Mailbox"), nullptr);
    ASSERT_EQ(alice.FocusObject(), 0);
    ASSERT_EQ(alice.CreateObject(4, subject.c_str(), 0, 0, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(alice.WaitForObject(-1), 0);
    ASSERT_EQ(alice.SetFormField(-1, 1001, -1, 0, subject.c_str(), 14, false), 0);
    ASSERT_EQ(alice.AddBodyText("Guess.", 6, 0), 0);
    ASSERT_EQ(alice.UpdateRecipientName(4, "demo", 0), 0);
    ASSERT_EQ(alice.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(alice.WaitForObject(-1), 0);
    ASSERT_EQ(alice.CloseObject(0), 0);
    Sync(alice);
    // Both stored messages of that subject: alice's sent one and demo's copy.
    std::vector<int64_t> stored;
    for (const std::string& who : {"alice", "demo"}) {
        std::optional<CoreUser> u = store.FindUser(who);
        ASSERT_TRUE(u);
        std::optional<int64_t> box = store.Mailbox(*u);
        ASSERT_TRUE(box);
        for (const CoreObject& o : store.Children(*box))
            if (o.name == subject) stored.push_back(o.id);
    }
    ASSERT_EQ(stored.size(), 2u);
    for (int64_t id : stored) {
        std::optional<CoreField> from = store.GetField(id, 1002, -1);
        EXPECT_EQ(from ? from->value : std::string("(none)"), "alice") << id;
    }
    // What demo's reader sees of it.
    CInetObject* folder = OpenFolder(demo, "Mailbox");
    ASSERT_NE(folder, nullptr);
    const std::vector<std::string> rows = RowNames(demo, folder);
    const auto at = std::find(rows.begin(), rows.end(), subject);
    ASSERT_NE(at, rows.end());
    ASSERT_EQ(demo.OpenObject(folder->ObjID, int16_t(at - rows.begin()), false), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    CMessageListData* people = demo.GetObjectAttachmentList(-1);
    ASSERT_NE(people, nullptr);
    std::vector<std::string> senders;
    for (int32_t r = 0; r < people->RowCount(); r++) {
        const MLItem* p = people->GetItem(r);
        if (!p) continue;
        const std::string name(reinterpret_cast<const char*>(p->name + 1), p->name[0]);
        if (p->ObjType == 34 && p->Index == 0) senders.push_back(name);
    }
    EXPECT_EQ(senders, std::vector<std::string>{"alice"});
    ASSERT_EQ(demo.CloseObject(0), 0);
    ASSERT_EQ(demo.SetOpenInetObj(folder->ObjID, nullptr), 0);
    ASSERT_EQ(demo.CloseObject(0), 0);
}

// Every reader of a message gets its date (field 1004, seconds since 1970) in the open's header,
// as the reader's server zone's wall clock since 1904 in host order; a message without a date of
// its own leaves the word 0, and the reader takes the row's date.
TEST_F(PagesTest, MessagesCarryTheirDateInTheHeaderForEveryReader) {
    uint32_t zone = 0;
    for (const auto& l : SeedLines("profile", 5))
        if (l.size() == 5 && l[0] == "demo" && l[1] == "7008") zone = uint32_t(std::stoul(l[4]));
    ASSERT_NE(zone, 0u);
    const std::pair<std::string, std::string> cases[] = {
        {"Mailbox", "302"}, {"Mailbox", "305"}, {"Mailbox", "311"}, {"Web|Samples", "32015"}};
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    for (const auto& [folderName, message] : cases) {
        SCOPED_TRACE(folderName + " " + message);
        std::string messageName;
        for (const auto& l : SeedLines("object", 4))
            if (l.size() == 4 && l[0] == message) messageName = l[3];
        std::string kind;
        const std::string seeded = SeedField(message, "1004", &kind);
        uint32_t want = 0;
        if (kind == "long")
            want = uint32_t(ZPConvertTime(ZPSeconds(std::stoull(seeded) + 2082844800ull), kZPTZUTC, ZPTZId(zone)));
        CInetObject* folder = OpenFolder(s, folderName);
        ASSERT_NE(folder, nullptr);
        const std::vector<std::string> rows = RowNames(s, folder);
        const auto at = std::find(rows.begin(), rows.end(), messageName);
        ASSERT_NE(at, rows.end());
        ASSERT_EQ(s.OpenObject(folder->ObjID, int16_t(at - rows.begin()), false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        const uint8_t* header = s.GetObjectHeader(-1);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(ZPLoad32(header), want);
        ASSERT_EQ(s.CloseObject(0), 0);
        ASSERT_EQ(s.SetOpenInetObj(folder->ObjID, nullptr), 0);
        ASSERT_EQ(s.CloseObject(0), 0);
    }
}

// Named panes: view filters installed in the row maps of the 1,000-message folder come back as
// installed, and each pane shows as many rows as the store holds entries that the filter takes.
TEST_F(PagesTest, NamedPaneFiltersShowTheRowsTheStoreHolds) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* bench = OpenFolder(s, "Web|Bench");
    ASSERT_NE(bench, nullptr);
    std::vector<CoreObject> entries = store.Children(32004);
    ASSERT_EQ(int32_t(entries.size()), bench->ListingStore()->RowCount());
    auto countIn = [&](uint16_t bits) {
        return int32_t(std::count_if(entries.begin(), entries.end(),
                                     [&](const CoreObject& o) { return (store.Status(o.id) & bits) == bits; }));
    };
    // A filter that takes flagged entries only (status 0x40), by the item check of the filter.
    ViewFilter::ItemCheck flagged = [](const MLItem* item, void**, int32_t op, void**) -> int32_t {
        if (op == 0) return (MLItem::GetStatus(item) & 0x40) ? 1 : 0;
        return op == 2 ? 1 : 0;
    };
    struct Case {
        int32_t rowMap;
        uint16_t flags;
        bool flaggedOnly;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 0, false, countIn(0)},
        {13100, ViewFilter::kUnreadOnly, false, countIn(0x80)},
        {2, 0, true, countIn(0x40)},
        {3, ViewFilter::kUnreadOnly, true, countIn(0xC0)},
    };
    ASSERT_GT(cases[1].expected, 0);
    ASSERT_GT(cases[3].expected, 0);
    ASSERT_LT(cases[3].expected, cases[2].expected);
    // A named pane that was never given a filter has no row map.
    ViewFilter none;
    EXPECT_EQ(s.GetObjectViewFilter(bench->ObjID, &none, 3), 1081);
    for (const Case& c : cases) {
        SCOPED_TRACE("row map " + std::to_string(c.rowMap));
        ViewFilter f;
        f.ShowFlags = uint16_t(c.flags | ViewFilter::kAscending);
        f.SortColumn = 1004;
        if (c.flaggedOnly) {
            void* none = nullptr;
            f.SetCustomFilter(flagged, &none);
        }
        ASSERT_EQ(s.SetObjectViewFilter(bench->ObjID, &f, c.rowMap), 0);
        ViewFilter back;
        ASSERT_EQ(s.GetObjectViewFilter(bench->ObjID, &back, c.rowMap), 0);
        EXPECT_TRUE(back.Equals(f));
        CInetRowMap* map = bench->GetRowMap(c.rowMap == 13100 ? 1 : c.rowMap, false);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->GetVisibleCount(), c.expected);
    }
}

// Each message filed for a reader dates the reader's last delivery: a send by name reaches the
// reader's connections as a change notice of the mailbox (the "other containers" time, not the
// calendar's or the instant messages'); the sender and the gateway's account, whose mailbox is
// its outbound queue, are not told.
TEST_F(PagesTest, AMessageFiledForAReaderDatesTheReadersLastDelivery) {
    GatewaySession demo, alice, gateway;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(demo));
    InetLoginInfo a;
    a.service = 16;
    a.user = "alice";
    a.password = "Wonder1and";
    ASSERT_EQ(alice.ConnectPooled(&a), 0);
    InetLoginInfo g;
    g.service = 16;
    g.user = "zaruvevu";
    g.password = "Gate-Way-1";
    ASSERT_EQ(gateway.ConnectPooled(&g), 0);
    ASSERT_NE(demo.Connection(), alice.Connection());
    for (GatewaySession* x : {&demo, &alice, &gateway})
        for (int which = 0; which < 4; which++) ASSERT_EQ(x->Connection()->ContainerChangeTime(which), 0u) << which;
    struct Case {
        const char* to;
        GatewaySession* told;  // null: nobody
    };
    const Case cases[] = {{"demo", &demo}, {"someone@elsewhere.example", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        ASSERT_NE(OpenFolder(alice, "Mailbox"), nullptr);
        ASSERT_EQ(alice.FocusObject(), 0);
        ASSERT_EQ(alice.CreateObject(4, "Delivery check", 0, 0, 0, 0, nullptr, 0), 0);
        ASSERT_EQ(alice.WaitForObject(-1), 0);
        ASSERT_EQ(alice.SetFormField(-1, 1001, -1, 0, "Delivery check", 14, false), 0);
        ASSERT_EQ(alice.AddBodyText("Did it arrive?", 14, 0), 0);
        ASSERT_EQ(alice.UpdateRecipientName(4, c.to, 0), 0);
        ASSERT_EQ(alice.Send(-1, 0, 0, 0), 0);
        EXPECT_EQ(alice.WaitForObject(-1), 0);
        ASSERT_EQ(alice.CloseObject(0), 0);
        Sync(alice);
        // Each reader's round trip after the send: a notice sent before it has come in.
        for (GatewaySession* x : {&demo, &alice, &gateway}) Sync(*x);
        if (c.told) {
            const uint32_t when = c.told->Connection()->ContainerChangeTime(3);
            EXPECT_NE(when, 0u);
            EXPECT_LE(when, c.told->GetServerClock() + 1);
            for (int which = 0; which < 3; which++) EXPECT_EQ(c.told->Connection()->ContainerChangeTime(which), 0u) << which;
        }
        for (GatewaySession* x : {&alice, &gateway})
            if (x != c.told) EXPECT_EQ(x->Connection()->ContainerChangeTime(3), 0u);
    }
}

// The control commands change a folder while a page holds it open: a new message becomes a row of
// the open listing, unread, and a changed field of it reaches that row.
TEST_F(PagesTest, ControlCommandsChangeAFolderAPageHoldsOpen) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* samples = OpenFolder(s, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    const int16_t folder = samples->ObjID;
    const size_t before = RowNames(s, samples).size();
    // The row of a name in the open listing once the session has taken what came (null until then).
    auto rowNamed = [&](const std::string& name) -> const MLItem* {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            CInetObject* o = s.GetInetObject(folder);
            CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
            for (int32_t i = 0; rows && i < rows->RowCount(); i++)
                if (const MLItem* item = s.GetObjectListItem(folder, i); item && ItemText(item, 8010) == name) return item;
            if (s.IdleConn(5) != 0) break;
        }
        return nullptr;
    };
    const std::string made = Control("message 32002 Late arrival");
    ASSERT_EQ(made.substr(0, 3), "ok ");
    const int64_t id = std::stoll(made.substr(3));
    const MLItem* row = rowNamed("Late arrival");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(MLItem::GetItemID(row), uint64_t(id));
    EXPECT_NE(MLItem::GetStatus(row) & 0x80, 0);
    EXPECT_EQ(RowNames(s, s.GetInetObject(folder)).size(), before + 1);
    // A field of the new entry changes: the open listing's row carries the new date.
    const uint32_t date = 1767312000;
    EXPECT_EQ(Control("field " + std::to_string(id) + " 1004 -1 long " + std::to_string(date)), "ok");
    auto rowDate = [&]() -> uint32_t {
        const std::string d = ItemText(rowNamed("Late arrival"), 1004);
        return d.size() == 4 ? ZPGetBE32(reinterpret_cast<const uint8_t*>(d.data())) : 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rowDate() != date && std::chrono::steady_clock::now() < until) ASSERT_EQ(s.IdleConn(5), 0);
    EXPECT_EQ(rowDate(), date);
    // Commands that name nothing change nothing.
    EXPECT_EQ(Control("message 999999 Nowhere"), "error message <folder> <subject>");
    EXPECT_EQ(Control("field 999999 1002 -1 text x"), "error no object 999999");
}

// A password change is the close of the change-password form (53 or 139, opened from ObjID -7):
// each refusal comes back as the close's code and leaves the password as it was; a change that
// passes lets the next login in with the new password.
// A user's desktop opened by the user's name answers at once: the user's own and, for an
// administrator, anyone's; another user's refused, an unknown name not found (each within the short
// reply limit set here, where an unanswered request would wait it out and fail as the connection's).
TEST_F(PagesTest, AUsersDesktopOpensByNameForTheUserAndAnAdministratorOnly) {
    InetClientSetReplyTimeout(10);
    struct Case {
        const char* user;
        const char* password;
        const char* desktopOf;
        ZPErr expected;
        int64_t desktop;
    };
    const Case cases[] = {
        {"demo", "demo-pass", "demo", 0, 300},
        {"demo", "demo-pass", "DEMO", 0, 300},
        {"demo", "demo-pass", "dave", 1030, 0},
        {"demo", "demo-pass", "nobody-here", 1005, 0},
        {"carol", "Secret-7", "dave", 0, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " opens the desktop of " + c.desktopOf);
        GatewaySession s;
        InetLoginInfo r;
        r.service = 16;
        r.user = c.user;
        r.password = c.password;
        ASSERT_EQ(s.ConnectPooled(&r), 0);
        const auto start = std::chrono::steady_clock::now();
        ZPErr rc = s.OpenUserDesktop(c.desktopOf);
        if (rc == 0) rc = s.WaitForObject(-1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(rc, c.expected);
        if (c.expected == 0) {
            CInetObject* o = s.GetInetObject(-1);
            ASSERT_NE(o, nullptr);
            std::optional<CoreObject> d = store.GetObject(c.desktop);
            ASSERT_TRUE(d);
            std::vector<std::string> names = RowNames(s, o);
            std::vector<CoreObject> kids = store.Children(c.desktop);
            ASSERT_FALSE(kids.empty());
            EXPECT_NE(std::find(names.begin(), names.end(), kids.front().name), names.end()) << kids.front().name;
        }
    }
}

TEST_F(PagesTest, PasswordChangesAreRefusedWithTheirCodesOrTakeEffect) {
    const std::string now = "demo-pass";
    struct Case {
        int16_t form;
        std::string old, fresh, again;
        ZPErr expected;
    };
    const Case cases[] = {
        {139, "Demo-pass", "N3w-Pass", "N3w-Pass", 1035},             // the password now, in the wrong case
        {139, "", "N3w-Pass", "N3w-Pass", 1035},                      // no password given
        {53, now, "", "", 1101},                                      // no new password
        {139, now, "N3w-Pass", "N3w-Pazz", 1102},                     // the repetition differs
        {139, now, "N3w\x01Pass", "N3w\x01Pass", 1003},               // a control character
        {139, now, std::string(64, 'p'), std::string(64, 'p'), 1003},  // longer than a login carries
        {53, now, now, now, 1103},                                    // the same as before
        {139, now, "N3w-Pass", "N3w-Pass", 0},
    };
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    auto setText = [&](uint16_t field, const std::string& v) {
        return s.SetFormField(-1, int16_t(field), 0, 0, v.data(), uint32_t(v.size()), false);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.form) + " " + std::to_string(c.expected));
        ASSERT_EQ(s.OpenObject(-7, c.form, false), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        EXPECT_EQ(s.GetObjectFormID(-1), c.form);
        ASSERT_EQ(setText(1004, c.old), 0);
        ASSERT_EQ(setText(1005, c.fresh), 0);
        ASSERT_EQ(setText(1006, c.again), 0);
        EXPECT_EQ(s.CloseObjectRequest(-1), c.expected);
        EXPECT_EQ(store.FindUser("demo")->password, c.expected ? now : c.fresh);
    }
    EXPECT_TRUE(Logged("password change of demo refused: the new password and its repetition differ"));
    EXPECT_FALSE(Logged("N3w-Pass")) << "a password reached the log";
    // A field that is not the form's is refused in its own class.
    ASSERT_EQ(s.OpenObject(-7, 139, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(setText(1202, "x"), 0);
    EXPECT_EQ(s.ConfirmSent(), 1019);
    EXPECT_TRUE(Logged("password form field 1202 refused"));
    // A form closed with nothing in it: the password now is not given.
    EXPECT_EQ(s.CloseObjectRequest(-1), 1035);
    // The new password logs in (a connection of its own: the pool has none for it), and the digest
    // that digest logins are checked against is made from it.
    GatewaySession again;
    InetLoginInfo r;
    r.service = 16;
    r.user = "demo";
    r.password = "N3w-Pass";
    EXPECT_EQ(again.ConnectPooled(&r), 0);
    EXPECT_NE(again.Connection(), s.Connection());
    EXPECT_EQ(store.FindUser("demo")->md5Digest, CoreStore::MakeMD5Digest("demo", "N3w-Pass"));
}

// File operations through the session API: an upload of both forks becomes a file of the folder;
// a copy and a move carry it into another folder; a folder moved into itself is refused and stays;
// session deletes are only marks until committed (an undo clears them, the store keeps the
// entries), and the commit deletes what was marked.
TEST_F(PagesTest, UploadCopyMoveAndSessionDeletesLeaveTheStore) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CInetObject* web = OpenFolder(s, "Web");
    ASSERT_NE(web, nullptr);
    const int16_t webID = web->ObjID;
    CInetObject* views = OpenFolder(s, "Web|Views");
    ASSERT_NE(views, nullptr);
    const int16_t viewsID = views->ObjID;
    CInetObject* samples = OpenFolder(s, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    const int16_t samplesID = samples->ObjID;
    auto namesIn = [&](int64_t folder) {
        std::vector<std::string> names;
        for (const CoreObject& o : store.Children(folder)) names.push_back(o.name);
        return names;
    };
    auto count = [&](int64_t folder, const std::string& name) {
        const std::vector<std::string> n = namesIn(folder);
        return std::count(n.begin(), n.end(), name);
    };
    auto rowOf = [&](int16_t objID, const std::string& name) {
        const std::vector<std::string> rows = RowNames(s, s.GetInetObject(objID));
        const auto at = std::find(rows.begin(), rows.end(), name);
        return at == rows.end() ? int16_t(-1) : int16_t(at - rows.begin());
    };
    // The upload: data fork and resource fork, stored when the file is closed.
    std::string data(5000, '\0'), resource = "RSRC fork of the notes";
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
    // As a page uploads: list updates of the folder asked for first, so that its listing shows the file.
    ASSERT_EQ(s.RequestAsyncRiveruz(samplesID), 0);
    ASSERT_EQ(s.NewUploadedFileTyped("notes.txt", 0x54455854, 0x74747874, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 12, true), 0);
    ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(resource.data()), resource.size(), 13, true), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    Sync(s);
    ASSERT_EQ(count(32002, "notes.txt"), 1);
    int64_t notes = 0;
    for (const CoreObject& o : store.Children(32002))
        if (o.name == "notes.txt") notes = o.id;
    EXPECT_EQ(store.Data(notes, 12), data);
    EXPECT_EQ(store.Data(notes, 13), resource);
    // A copy into Views: the same bytes under a store number of its own.
    ASSERT_EQ(s.SetOpenInetObj(samplesID, nullptr), 0);
    int16_t row = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((row = rowOf(samplesID, "notes.txt")) < 0 && std::chrono::steady_clock::now() < until) ASSERT_EQ(s.IdleConn(5), 0);
    ASSERT_GE(row, 0);
    uint32_t copied = 0;
    ASSERT_EQ(s.CopyObject(samplesID, row, viewsID, -1, 0, &copied), 0);
    ASSERT_EQ(count(32001, "notes.txt"), 1);
    for (const CoreObject& o : store.Children(32001))
        if (o.name == "notes.txt") {
            EXPECT_NE(o.id, notes);
            EXPECT_EQ(store.Data(o.id, 12), data);
            EXPECT_EQ(store.Data(o.id, 13), resource);
        }
    // A move of the original: it leaves Samples and Views has two.
    ASSERT_EQ(s.MoveObject(samplesID, row, viewsID, -1), 0);
    EXPECT_EQ(count(32002, "notes.txt"), 0);
    EXPECT_EQ(count(32001, "notes.txt"), 2);
    EXPECT_EQ(store.GetObject(notes)->parent, 32001);
    // The folder Views moved into itself is refused; it stays where it was.
    const int16_t viewsRow = rowOf(webID, "Views");
    ASSERT_GE(viewsRow, 0);
    EXPECT_NE(s.MoveObject(webID, viewsRow, viewsID, -1), 0);
    EXPECT_EQ(store.GetObject(32001)->parent, 32000);
    // Session deletes in Views, opened afresh as the next page does: marks until committed;
    // undone, the store keeps both files.
    ASSERT_EQ(s.SetOpenInetObj(viewsID, nullptr), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_NE(OpenFolder(s, "Web|Views"), nullptr);
    const std::vector<std::string> before = namesIn(32001);
    ASSERT_EQ(RowNames(s, s.GetInetObject(-1)), before);
    auto markNotes = [&]() {
        for (size_t i = 0; i < before.size(); i++)
            if (before[i] == "notes.txt") ASSERT_EQ(s.SessDeleteObject(int16_t(i)), 0);
    };
    ASSERT_NO_FATAL_FAILURE(markNotes());
    int32_t undone = 0;
    ASSERT_EQ(s.UnDeleteAllSessDeletedObjects(&undone), 0);
    EXPECT_EQ(undone, 2);
    Sync(s);
    EXPECT_EQ(namesIn(32001), before);
    ASSERT_NO_FATAL_FAILURE(markNotes());
    ASSERT_EQ(s.DeleteAllSessDeletedObjects(), 0);
    Sync(s);
    EXPECT_EQ(count(32001, "notes.txt"), 0);
    EXPECT_EQ(namesIn(32001).size(), before.size() - 2);
}

// The times the client keeps for an open folder follow what reaches it: a message filed into the
// open mailbox dates its last delivery and its last new item, and a later change of that entry
// only its last update. A folder the message did not reach keeps its zeros. The new row is the
// store's new entry, dated as the store dates it.
// An object's change time is on the server's clock, as its deliveries and the session's server
// clock are: with the core server's clock an hour behind this machine's (the offset the login
// measured), a change of an entry of the open mailbox is dated by the server's hour, not by the
// local one (it was, so a change came "after" the server's now; with the one-second offset a login
// can measure between two processes of one machine, one run in a few failed the check above).
TEST_F(PagesTest, ObjectChangeTimesAreOnTheServersClock) {
    GatewaySession demo;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(demo));
    CInetObject* box = OpenFolder(demo, "Mailbox");
    ASSERT_NE(box, nullptr);
    const int16_t mailbox = box->ObjID;
    demo.Connection()->fClockOffset -= 3600;
    const int64_t storeBox = *store.Mailbox(*store.FindUser("demo"));
    std::vector<CoreObject> entries = store.Children(storeBox);
    ASSERT_FALSE(entries.empty());
    const uint32_t before = demo.GetServerClock();
    const uint32_t date = 1767312000;
    ASSERT_EQ(Control("field " + std::to_string(entries.front().id) + " 1004 -1 long " + std::to_string(date)), "ok");
    // The change has come once the entry's row holds the new date.
    auto rowDate = [&]() -> uint32_t {
        CInetObject* o = demo.GetInetObject(mailbox);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++) {
            const MLItem* item = demo.GetObjectListItem(mailbox, i);
            if (!item || MLItem::GetItemID(item) != uint64_t(entries.front().id)) continue;
            const std::string d = ItemText(item, 1004);
            return d.size() == 4 ? ZPGetBE32(reinterpret_cast<const uint8_t*>(d.data())) : 0;
        }
        return 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rowDate() != date && std::chrono::steady_clock::now() < until) ASSERT_EQ(demo.IdleConn(5), 0);
    ASSERT_EQ(rowDate(), date);
    const uint32_t changed = demo.GetObjectLastUpdate(mailbox);
    EXPECT_GE(changed, before);
    EXPECT_LE(changed, demo.GetServerClock());
}

TEST_F(PagesTest, ObjectTimesFollowDeliveriesNewEntriesAndChanges) {
    GatewaySession demo, alice;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(demo));
    InetLoginInfo a;
    a.service = 16;
    a.user = "alice";
    a.password = "Wonder1and";
    ASSERT_EQ(alice.ConnectPooled(&a), 0);
    ASSERT_NE(demo.Connection(), alice.Connection());
    CInetObject* samples = OpenFolder(demo, "Web|Samples");
    ASSERT_NE(samples, nullptr);
    const int16_t other = samples->ObjID;
    CInetObject* box = OpenFolder(demo, "Mailbox");
    ASSERT_NE(box, nullptr);
    const int16_t mailbox = box->ObjID;
    const int64_t storeBox = *store.Mailbox(*store.FindUser("demo"));
    ASSERT_EQ(RowNames(demo, box).size(), store.Children(storeBox).size());

    // Just opened: taken records, no delivery and no new entry yet. An object not open has none.
    for (int16_t id : {mailbox, other}) {
        EXPECT_GT(demo.GetObjectProgress(id), 0) << id;
        EXPECT_NE(demo.GetObjectLastUpdate(id), 0u) << id;
        EXPECT_LE(demo.GetObjectLastUpdate(id), demo.GetServerClock()) << id;
        EXPECT_EQ(demo.GetObjectLastNew(id), 0u) << id;
        EXPECT_EQ(demo.GetObjectLastDelivery(id), 0u) << id;
    }
    const int16_t notOpen = 31999;
    ASSERT_EQ(demo.GetInetObject(notOpen), nullptr);
    EXPECT_EQ(demo.GetObjectLastUpdate(notOpen), 0u);
    EXPECT_EQ(demo.GetObjectLastNew(notOpen), 0u);
    EXPECT_EQ(demo.GetObjectLastDelivery(notOpen), 0u);
    EXPECT_EQ(demo.GetObjectProgress(notOpen), 0);

    const int32_t progressBefore = demo.GetObjectProgress(mailbox);
    const uint32_t otherUpdate = demo.GetObjectLastUpdate(other);
    const uint32_t before = demo.GetServerClock();
    ASSERT_NE(OpenFolder(alice, "Mailbox"), nullptr);
    ASSERT_EQ(alice.FocusObject(), 0);
    ASSERT_EQ(alice.CreateObject(4, "Times check", 0, 0, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(alice.WaitForObject(-1), 0);
    ASSERT_EQ(alice.SetFormField(-1, 1001, -1, 0, "Times check", 14, false), 0);
    ASSERT_EQ(alice.AddBodyText("What time is it?", 14, 0), 0);
    ASSERT_EQ(alice.UpdateRecipientName(4, "demo", 0), 0);
    ASSERT_EQ(alice.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(alice.WaitForObject(-1), 0);
    ASSERT_EQ(alice.CloseObject(0), 0);
    Sync(alice);

    // The row of the filed message in demo's open mailbox, once it and the notice have come.
    auto filedRow = [&]() -> const MLItem* {
        CInetObject* o = demo.GetInetObject(mailbox);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t i = 0; rows && i < rows->RowCount(); i++)
            if (const MLItem* item = demo.GetObjectListItem(mailbox, i); item && ItemText(item, 8010) == "Times check")
                return item;
        return nullptr;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!filedRow() || demo.GetObjectLastDelivery(mailbox) == 0) && std::chrono::steady_clock::now() < until)
        ASSERT_EQ(demo.IdleConn(5), 0);
    const MLItem* row = filedRow();
    ASSERT_NE(row, nullptr);
    const uint32_t after = demo.GetServerClock();

    std::vector<CoreObject> entries = store.Children(storeBox);
    EXPECT_EQ(RowNames(demo, demo.GetInetObject(mailbox)).size(), entries.size());
    auto stored = std::find_if(entries.begin(), entries.end(), [](const CoreObject& o) { return o.name == "Times check"; });
    ASSERT_NE(stored, entries.end());
    EXPECT_EQ(MLItem::GetItemID(row), uint64_t(stored->id));
    EXPECT_EQ(ZPGetBE32(row->typeBlock + 2), store.ModStamp(stored->id));

    const uint32_t delivered = demo.GetObjectLastDelivery(mailbox), fresh = demo.GetObjectLastNew(mailbox);
    EXPECT_GE(delivered, before);
    EXPECT_LE(delivered, after);
    EXPECT_GE(fresh, before);
    EXPECT_LE(fresh, after);
    EXPECT_EQ(fresh, row->changeStamp);
    EXPECT_GE(demo.GetObjectLastUpdate(mailbox), fresh);
    EXPECT_GT(demo.GetObjectProgress(mailbox), progressBefore);
    // The other open folder heard of nothing.
    EXPECT_EQ(demo.GetObjectLastDelivery(other), 0u);
    EXPECT_EQ(demo.GetObjectLastNew(other), 0u);
    EXPECT_EQ(demo.GetObjectLastUpdate(other), otherUpdate);

    // A change of the entry: a new update, no new entry and no delivery.
    const int32_t progressFiled = demo.GetObjectProgress(mailbox);
    const uint32_t beforeChange = demo.GetServerClock();
    const uint32_t date = 1767312000;
    ASSERT_EQ(Control("field " + std::to_string(stored->id) + " 1004 -1 long " + std::to_string(date)), "ok");
    auto rowDate = [&]() -> uint32_t {
        const std::string d = ItemText(filedRow(), 1004);
        return d.size() == 4 ? ZPGetBE32(reinterpret_cast<const uint8_t*>(d.data())) : 0;
    };
    const auto changeUntil = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rowDate() != date && std::chrono::steady_clock::now() < changeUntil) ASSERT_EQ(demo.IdleConn(5), 0);
    ASSERT_EQ(rowDate(), date);
    EXPECT_GE(demo.GetObjectLastUpdate(mailbox), beforeChange);
    EXPECT_LE(demo.GetObjectLastUpdate(mailbox), demo.GetServerClock());
    EXPECT_GT(demo.GetObjectProgress(mailbox), progressFiled);
    EXPECT_EQ(demo.GetObjectLastNew(mailbox), fresh);
    EXPECT_EQ(demo.GetObjectLastDelivery(mailbox), delivered);
}

}  // namespace pagestest

namespace pagestest {

// What the web forms post into new items of forms 96 (a document), 105 and 106 (a contact and a
// contact group), 161 and 163 (a calendar event and a task): fields of every kind the forms post,
// recipients, and the body, alternate body, style and document-edit data written in pieces at
// offsets. The store holds each as written once the item is closed.
TEST_F(PagesTest, FormWritesOfEveryKindReachTheStore) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    struct Case {
        uint16_t form;
        uint8_t type;
        const char* folder;
    };
    const Case cases[] = {
        {96, 22, "Archive"}, {105, 17, "Contacts"}, {106, 17, "Contacts"}, {161, 17, "Calendar"}, {163, 17, "Calendar"},
    };
    const std::string longText(600, 'w');  // past one record: it goes in chunks
    const std::string bytes("\x00\x01\xfe\xff\x10", 5);
    const std::string style1 = FromHex("000100000005000c00010002"), style2 = FromHex("00020003");
    const std::string edit1 = FromHex("444f4345444954310002"), edit2 = FromHex("0010ff");
    for (const Case& c : cases) {
        const std::string name = "Form " + std::to_string(c.form) + " item";
        SCOPED_TRACE(name);
        CInetObject* folder = OpenFolder(s, c.folder);
        ASSERT_NE(folder, nullptr);
        const int64_t folderId = MLItem::GetFieldLong(&folder->fOwnItem, 49);
        ASSERT_EQ(s.FocusObject(), 0);
        ASSERT_EQ(s.CreateObject(c.type, name.c_str(), c.form, 0, 0, 0, nullptr, 0), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        const int16_t item = s.GetCurrentObjID();
        const int16_t shortValue = -1234;
        const int32_t longValue = 3870000000u & 0x7FFFFFFF;
        ASSERT_EQ(s.SetFormField(item, 1003, -1, 0, "Room 4", 6, true), 0);
        ASSERT_EQ(s.SetFormField(item, 1004, -1, 100, longText.data(), longText.size(), true), 0);
        ASSERT_EQ(s.SetFormField(item, 1008, -1, 7, &shortValue, sizeof shortValue, true), 0);
        ASSERT_EQ(s.SetFormField(item, 1001, -1, 14, &longValue, sizeof longValue, true), 0);
        ASSERT_EQ(s.SetFormField(item, 1160, -1, 122, bytes.data(), bytes.size(), true), 0);
        ASSERT_EQ(s.SetFormField(item, 1017, 2, 0, "third", 5, true), 0);  // an indexed value
        ASSERT_EQ(s.UpdateRecipientName(4, "alice", 0), 0);
        ASSERT_EQ(s.UpdateRecipientName(5, "bob", 0), 0);
        // Each stream in two pieces, the second at an offset inside the first: what lies before
        // the offset stays, the rest is replaced.
        ASSERT_EQ(s.AddBodyText("Hello there", 11, 0), 0);
        ASSERT_EQ(s.AddBodyText("world", 5, 6), 0);
        ASSERT_EQ(s.AddAlternateBody("<p>Hello</p>", 12, 0), 0);
        ASSERT_EQ(s.AddAlternateBody("<b>Hi</b></p>", 13, 3), 0);
        ASSERT_EQ(s.SetStyleData(style1.data(), style1.size(), 0), 0);
        ASSERT_EQ(s.SetStyleData(style2.data(), style2.size(), 8), 0);
        ASSERT_EQ(s.SetDocEditData(edit1.data(), edit1.size(), 0), 0);
        ASSERT_EQ(s.SetDocEditData(edit2.data(), edit2.size(), 10), 0);
        ASSERT_EQ(s.CloseObject(0), 0);
        Sync(s);

        int64_t made = 0;
        for (const CoreObject& o : store.Children(folderId))
            if (o.name == name) made = o.id;
        ASSERT_NE(made, 0);
        EXPECT_EQ(store.GetObject(made)->type, c.type);
        auto field = [&](uint16_t id, int32_t index) -> std::string {
            std::optional<CoreField> f = store.GetField(made, id, index);
            return f ? f->value : "(absent)";
        };
        auto kind = [&](uint16_t id, int32_t index) -> int {
            std::optional<CoreField> f = store.GetField(made, id, index);
            return f ? f->kind : -1;
        };
        EXPECT_EQ(field(8121, -1), std::string({char(c.form >> 8), char(c.form & 0xFF)}));
        EXPECT_EQ(field(1003, -1), "Room 4");
        EXPECT_EQ(kind(1003, -1), 0);
        EXPECT_EQ(field(1004, -1), longText);
        EXPECT_EQ(field(1008, -1), std::string({char(uint16_t(shortValue) >> 8), char(shortValue & 0xFF)}));
        EXPECT_EQ(kind(1008, -1), 7);
        EXPECT_EQ(field(1001, -1), std::string({char(longValue >> 24), char(longValue >> 16 & 0xFF),
                                                 char(longValue >> 8 & 0xFF), char(longValue & 0xFF)}));
        EXPECT_EQ(kind(1001, -1), 14);
        EXPECT_EQ(field(1160, -1), bytes);
        EXPECT_EQ(field(1017, 2), "third");
        // The recipients by name, each with its kind.
        EXPECT_EQ(field(1050, 0), "alice");
        EXPECT_EQ(field(1051, 0), std::string("\x00\x04", 2));
        EXPECT_EQ(field(1050, 1), "bob");
        EXPECT_EQ(field(1051, 1), std::string("\x00\x05", 2));
        EXPECT_EQ(store.Data(made, 6).value_or("(absent)"), "Hello world");
        EXPECT_EQ(store.Data(made, 70).value_or("(absent)"), "<p><b>Hi</b></p>");
        EXPECT_EQ(store.Data(made, 32).value_or("(absent)"), style1.substr(0, 8) + style2);
        EXPECT_EQ(store.Data(made, 42).value_or("(absent)"), edit1 + edit2);
        // Opened again, the item reads back as stored.
        ASSERT_EQ(s.OpenPathSpecial(2, ("|/0:-1|" + std::string(c.folder) + "|" + name).c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        EXPECT_EQ(s.GetObjectFormID(-1), c.form);
        EXPECT_EQ(FieldText(s, -1, 1003, -1), "Room 4");
        EXPECT_EQ(HandleBytes(s.GetBodyData(-1)), "Hello world");
        while (s.GetInetObject(-1)) s.CloseObject(0);
    }
}

}  // namespace pagestest

namespace pagestest {

// A RAD form opens its windows for the session unasked: each an object of the form (the form's
// ObjID in its item, its row as index), the lowest row the window a page goes to. A contact's
// photo is a picture in a blob field, read back byte for byte with its header. The calendar views
// carry their view forms and list their meetings as seeded.
TEST_F(PagesTest, RADFormBlobPictureAndCalendarViewsReadAsSeeded) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    CICMGConnObject* conn = s.Connection();
    ASSERT_NE(conn, nullptr);

    // The RAD form and its windows, in the seed's order.
    std::vector<std::pair<int64_t, std::string>> windows;
    for (const auto& l : SeedLines("object", 4))
        if (l.size() == 4 && l[1] == "32051") windows.push_back({std::stoll(l[0]), l[3]});
    ASSERT_EQ(windows.size(), 2u);
    ASSERT_EQ(SeedField("32051", "8121"), "8921");
    ASSERT_EQ(s.OpenPathSpecial(2, "|/0:-1|Web|Forms|Expense app", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t form = s.GetCurrentObjID();
    EXPECT_EQ(s.GetObjectFormID(-1), 8921);
    // The windows' items once both have come: (row, unique id) by ObjID.
    std::map<int16_t, std::pair<int32_t, int64_t>> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < windows.size() && std::chrono::steady_clock::now() < until) {
        got.clear();
        const int32_t waiting = conn->CountUnsolicitedObjects(nullptr);
        for (int32_t i = 0; i < waiting; i++)
            if (CInetObject* o = conn->GetUnsolicitedObject(i); o && o->fOwnItem.ObjID == form && o->State.state == kObjReady)
                got[o->ObjID] = {o->fOwnItem.Index, MLItem::GetFieldLong(&o->fOwnItem, 49)};
        if (got.size() < windows.size()) {
            ASSERT_EQ(s.IdleConn(5), 0);
        }
    }
    ASSERT_EQ(got.size(), windows.size());
    int16_t lowest = -1;
    for (const auto& [objId, item] : got) {
        SCOPED_TRACE(objId);
        ASSERT_GE(item.first, 0);
        ASSERT_LT(size_t(item.first), windows.size());
        EXPECT_EQ(item.second, windows[size_t(item.first)].first);
        if (lowest < 0 || item.first < got[lowest].first) lowest = objId;
    }
    ASSERT_EQ(s.OpenUnsolicited(lowest), 0);
    EXPECT_EQ(s.GetCurrentObjID(), lowest);
    EXPECT_EQ(MLItem::GetFieldLong(&s.GetInetObject(-1)->fOwnItem, 49), windows[0].first);
    EXPECT_EQ(ItemText(&s.GetInetObject(-1)->fOwnItem, 8010), windows[0].second);
    while (s.GetInetObject(-1)) s.CloseObject(0);

    // The photo: the blob as seeded, its header naming where the PNG file starts.
    const std::string blob = FromHex(SeedField("32054", "1001"));
    ASSERT_GT(blob.size(), 75u);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/0:-1|Web|Forms|Card with photo", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    FieldValue* photo = FindFieldValue(s.GetObjectFormFields(-1), 1001, -1);
    ASSERT_NE(photo, nullptr);
    const uint8_t* bytes = photo->data ? photo->data : photo->inlineArea;
    const std::string read(reinterpret_cast<const char*>(bytes), size_t(photo->dataLength));
    EXPECT_EQ(read, blob);
    EXPECT_EQ(read.substr(0, 10), "MGBlob Hdr");
    const size_t header = ZPGetBE16(bytes + 10);
    ASSERT_LT(header, read.size());
    EXPECT_EQ(read.substr(header), SeedFileData("20703")) << "the picture after the header is the PNG file";
    while (s.GetInetObject(-1)) s.CloseObject(0);

    // The calendar views: each calendar's view form and its meeting's start and duration.
    int views = 0;
    for (const auto& l : SeedLines("object", 4)) {
        if (l.size() != 4 || l[1] != "32060") continue;
        SCOPED_TRACE(l[3]);
        views++;
        ASSERT_EQ(s.OpenPathSpecial(2, ("|/0:-1|Web|Calendar views|" + l[3]).c_str(), nullptr, nullptr), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        EXPECT_EQ(s.GetObjectFormID(-1), std::stoi(SeedField(l[0], "8121")));
        std::vector<std::vector<std::string>> meetings;
        for (const auto& m : SeedLines("object", 4))
            if (m.size() == 4 && m[1] == l[0]) meetings.push_back(m);
        ASSERT_EQ(meetings.size(), 1u);
        const MLItem* row = s.GetObjectListItem(-1, 0);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(ItemText(row, 8010), meetings[0][3]);
        EXPECT_EQ(uint32_t(MLItem::GetFieldLong(row, 1001)), std::stoul(SeedField(meetings[0][0], "1001")));
        EXPECT_EQ(MLItem::GetFieldLong(row, 1002), std::stol(SeedField(meetings[0][0], "1002")));
        while (s.GetInetObject(-1)) s.CloseObject(0);
    }
    EXPECT_EQ(views, 5);
}

}  // namespace pagestest

namespace pagestest {

// A neighbour the server finds is opened with the entry's own item: its name and its row of the
// listing it was found in (the first live row after the one asked from).
TEST_F(PagesTest, TheNeighbourTheServerOpensCarriesItsEntry) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:1|", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t box = s.GetCurrentObjID();
    CRecordDataStore* rows = s.GetInetObject(box)->ListingStore();
    ASSERT_GT(rows->RowCount(), 2);
    int32_t want = 1;
    while (want < rows->RowCount() && (MLItem::GetStatus(rows->GetItem(want)) & 0x10)) want++;
    ASSERT_LT(want, rows->RowCount());
    const MLItem* entry = rows->GetItem(want);
    const std::string name(reinterpret_cast<const char*>(entry->name + 1), entry->name[0]);
    // Pane 9 has no view here: the client asks the server.
    ASSERT_EQ(s.OpenNextPrev(box, 0, 1, 9), 0);
    const MLItem* own = s.GetObjectItem(-1);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(s.GetCurrentObjID(), box);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(own->name + 1), own->name[0]), name);
    EXPECT_EQ(own->Index, want);
    EXPECT_EQ(own->ObjID, box);
    s.CloseObject(0);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    while (s.GetInetObject(-1)) s.CloseObject(0);
}

// The server finds no entry past the last row, nor an unread one before the first: refused as none
// found, with the log line saying from where.
TEST_F(PagesTest, NoNextOrPreviousEntryPastTheEndsIsRefused) {
    GatewaySession s;
    ASSERT_NO_FATAL_FAILURE(LoginDemo(s));
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:1|", nullptr, nullptr), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    const int16_t box = s.GetCurrentObjID();
    const int32_t rows = s.GetInetObject(box)->ListingStore()->RowCount();
    ASSERT_GT(rows, 1);
    struct Case {
        int16_t kind, from;
        const char* logged;
    } cases[] = {{1, int16_t(rows - 1), "no next entry from row "}, {4, 0, "no previous entry from row 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // None found (1062), which the client tells from a missing object (1005).
        EXPECT_EQ(s.OpenNextPrev(box, c.from, c.kind, 9), 1062);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Logged(c.logged) && std::chrono::steady_clock::now() < until) ASSERT_EQ(s.IdleConn(5), 0);
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_EQ(s.GetCurrentObjID(), box);
    }
}

}  // namespace pagestest
