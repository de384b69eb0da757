// Messages the gateway's collectors file through its link, played with the gateway's own client
// stack as a collector session sends them (the open, the sender item, the recipient, the subject,
// the body, a feed's state block and its categories, the end of data): what the server files,
// confirms and keeps, read back through the control commands "filed" and "feeds"; and the
// external accounts the collectors work from ('M' lines), moved by the control "extmail-host".
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core_client.h"
#include "coresrv/core_server.h"
#include "mgp/mgp_conn.h"
#include "stack_util.h"
#include "tests/gateway_link.h"

using namespace gwlink;

namespace {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

// A 32-bit field record as the feed session packs it: {id, 6, 14, value}, big-endian.
std::string LongRecord(uint16_t id, uint32_t v) {
    return BE16(id) + BE16(6) + BE16(14) + std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// A long text field record {0, id, index 0, length, 107, text}, as a category text of 256
// characters or more goes.
std::string LongTextRecord(uint16_t id, const std::string& text) {
    uint32_t n = uint32_t(text.size() + 2);
    return BE16(0) + BE16(id) + std::string(4, '\0') +
           std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + BE16(107) + text;
}

struct Collect : testing::Test, stacktest::InProcessCore {
    Collect() : InProcessCore("coresrv") {}
    Gateway* gw = nullptr;

    void SetUp() override {
        ASSERT_TRUE(OpenCore(kDemo));
        ASSERT_TRUE(StartCore());
        ConnLibStartup(10);
        gw = new Gateway;
        ASSERT_NO_FATAL_FAILURE(Connect(gw, "zaruvevu", "Gate-Way-1"));
    }
    void TearDown() override {
        if (gw) {
            gw->fDropOnDestroy = true;
            DestroyConnObject(gw, nullptr);
        }
        DestroyConnections();
        server->Stop();
        if (HasFailure())
            for (auto& l : lines) std::printf("%s\n", l.c_str());
    }
    bool Closed(int16_t tid) {
        return PollUntil([&] { return std::find(gw->closed.begin(), gw->closed.end(), tid) != gw->closed.end(); });
    }
    bool Confirmed(int16_t tid) {
        return std::find(gw->confirmed.begin(), gw->confirmed.end(), tid) != gw->confirmed.end();
    }
    // A feed's state block (request code 8112) on the message: the field data from offset 10,
    // their length with bit 15 at 8.
    void FeedState(int16_t tid, const std::string& fields) {
        gw->Simple(tid, 0, 8112, [&](uint8_t* rec) {
            Put16(rec + 8, uint16_t(fields.size() | 0x8000));
            std::memcpy(rec + 10, fields.data(), fields.size());
        });
    }
    // One collected message to alice as a collector session sends it: the sender item (item
    // flags 4), the recipient, the subject, the body; then whatever the case adds; then the end.
    int16_t Collected(const std::string& sender, const std::string& subject, const std::function<void(int16_t)>& add) {
        int16_t tid = gw->Announce();
        gw->Name(tid, 0, 3, 4, sender);
        gw->Name(tid, 0, 4, 0xC004, "alice,Demo Site");
        gw->Subject(tid, 0, subject);
        gw->Stream(tid, 0, 6, "Collected text of " + subject + ".\r\n");
        if (add) add(tid);
        gw->End(tid);
        return tid;
    }
    std::string Control(const std::string& line) { return ControlLine(control, line); }
};

// Each row on a fresh seed: one message a collector files for alice, with what its kind adds;
// whether the server confirms it, and what "filed alice" and "feeds" then print. A "%ID" in the
// expected texts stands for the filed message's store id.
struct CollectCase {
    const char* name;
    const char* before;                // a control line first, or ""
    std::string sender;
    std::function<void(Collect&, int16_t)> add;
    bool confirmed;
    uint16_t closeCode;
    std::string filed;                 // after "ok"; "" when nothing is filed
    std::string feeds;                 // after "ok"
};

std::ostream& operator<<(std::ostream& out, const CollectCase& c) { return out << c.name; }

class CollectTable : public Collect, public ::testing::WithParamInterface<CollectCase> {};

std::string TenThousandCategories() {
    std::string s;
    char one[16];
    for (int i = 1; i <= 10000; i++) {
        std::snprintf(one, sizeof one, "c%05d\x02", i);
        s += one;
    }
    return s;
}

const CollectCase kCases[] = {
    {"Pop3MessageIsFiledAndConfirmed", "", "pop3server@pop.example.net", nullptr, true, 0,
     " %ID:alice:pop3server@pop.example.net:Collected\\x20one:", ""},
    {"FeedItemKeepsItsStateAndCategories", "", "Demo Feed",
     [](Collect& t, int16_t tid) {
         t.FeedState(tid, LongRecord(1000, 1001) + LongRecord(1001, 77) + LongRecord(1003, 30));
         t.gw->Stream(tid, 0, 20, TextRecord(8021, "news\x02world\x02"));
     },
     true, 0, " %ID:alice:Demo\\x20Feed:Collected\\x20one:news\\x02world\\x02",
     " [cid=1001 feed=77 message=%ID 1000=1001 1001=77 1003=30]"},
    {"FeedItemLeftUnconfirmedKeepsNoState", "unconfirmed on", "Demo Feed",
     [](Collect& t, int16_t tid) { t.FeedState(tid, LongRecord(1000, 1001) + LongRecord(1001, 77) + LongRecord(1003, 30)); },
     false, 1019, "", ""},
    {"FeedStateWithoutTheFeedIdIsRefused", "", "Demo Feed",
     [](Collect& t, int16_t tid) { t.FeedState(tid, LongRecord(1000, 1001) + LongRecord(1003, 30)); }, false, 1019, "",
     ""},
    {"FeedStateWhoseRecordsRunPastItIsRefused", "", "Demo Feed",
     [](Collect& t, int16_t tid) { t.FeedState(tid, LongRecord(1000, 1001) + LongRecord(1001, 77).substr(0, 7)); },
     false, 1019, "", ""},
    {"FeedStateWithOtherRecordsKeepsThemInOrder", "", "Demo Feed",
     [](Collect& t, int16_t tid) {
         t.FeedState(tid, LongRecord(1001, 78) + ShortRecord(1002, 9) + LongRecord(1000, 1001) + LongRecord(1004, 5));
     },
     true, 0, " %ID:alice:Demo\\x20Feed:Collected\\x20one:",
     " [cid=1001 feed=78 message=%ID 1001=78 1002:7:2 1000=1001 1004=5]"},
};

TEST_P(CollectTable, FiledConfirmedAndKept) {
    const CollectCase& c = GetParam();
    if (*c.before) ASSERT_EQ(Control(c.before), "ok");
    const int16_t tid = Collected(c.sender, "Collected one", [&](int16_t t) {
        if (c.add) c.add(*this, t);
    });
    ASSERT_TRUE(Closed(tid));
    EXPECT_EQ(Confirmed(tid), c.confirmed);
    for (size_t i = 0; i < gw->closed.size(); i++)
        if (gw->closed[i] == tid) EXPECT_EQ(gw->closeCodes[i], c.closeCode);
    if (*c.before) ASSERT_EQ(Control("unconfirmed off"), "ok");
    // The filed copy's id, from alice's mailbox: the newest entry of that subject.
    int64_t id = 0;
    std::optional<int64_t> box = store.Mailbox(*store.FindUser("alice"));
    ASSERT_TRUE(box.has_value());
    for (const CoreObject& o : store.Children(*box))
        if (o.name == "Collected one") id = o.id;
    EXPECT_EQ(id != 0, !c.filed.empty());
    auto withId = [&](std::string s) {
        for (size_t at; (at = s.find("%ID")) != std::string::npos;) s.replace(at, 3, std::to_string(id));
        return s;
    };
    EXPECT_EQ(Control("filed alice"), "ok" + withId(c.filed));
    EXPECT_EQ(Control("feeds"), "ok" + withId(c.feeds));
}

INSTANTIATE_TEST_SUITE_P(Table, CollectTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CollectCase>& i) { return std::string(i.param.name); });

// A later message of the same feed for the same recipient replaces the state kept; another
// recipient's state of that feed stays beside it.
TEST_F(Collect, TheLastStateOfAFeedWins) {
    auto item = [&](uint32_t cid, uint32_t interval) {
        return Collected("Demo Feed", "Item", [&](int16_t tid) {
            FeedState(tid, LongRecord(1000, cid) + LongRecord(1001, 77) + LongRecord(1003, interval));
        });
    };
    const int16_t first = item(1001, 30), second = item(1001, 60), third = item(1002, 15);
    for (int16_t tid : {first, second, third}) {
        ASSERT_TRUE(Closed(tid));
        EXPECT_TRUE(Confirmed(tid));
    }
    const std::string feeds = Control("feeds");
    EXPECT_EQ(feeds.find("1003=30"), std::string::npos) << feeds;
    EXPECT_NE(feeds.find("cid=1001 feed=77 "), std::string::npos) << feeds;
    EXPECT_NE(feeds.find(" 1003=60]"), std::string::npos) << feeds;
    EXPECT_NE(feeds.find("cid=1002 feed=77 "), std::string::npos) << feeds;
    EXPECT_NE(feeds.find(" 1003=15]"), std::string::npos) << feeds;
}

// Ten thousand categories in one long text (kind 107, in many form-data pieces) are kept as
// sent on the filed message, and "filed" prints them.
TEST_F(Collect, TenThousandCategoriesAreKeptAsSent) {
    const std::string categories = TenThousandCategories();
    const int16_t tid = Collected("Demo Feed", "Many categories", [&](int16_t t) {
        FeedState(t, LongRecord(1000, 1001) + LongRecord(1001, 79) + LongRecord(1003, 30));
        gw->Stream(t, 0, 20, LongTextRecord(8021, categories));
    });
    ASSERT_TRUE(Closed(tid));
    EXPECT_TRUE(Confirmed(tid));
    int64_t id = 0;
    for (const CoreObject& o : store.Children(*store.Mailbox(*store.FindUser("alice"))))
        if (o.name == "Many categories") id = o.id;
    ASSERT_NE(id, 0);
    // A long record carries its index (0, as the field-data block writes it); a short one has the
    // stream's own (-1).
    std::optional<CoreField> f = store.GetField(id, 8021, 0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->kind, 107);
    EXPECT_EQ(f->value, categories);
    const std::string filed = Control("filed alice");
    EXPECT_NE(filed.find(":c00001\\x02c00002\\x02"), std::string::npos) << filed.substr(0, 200);
    EXPECT_NE(filed.find("c10000\\x02"), std::string::npos);
}

// The external accounts as directory lines: bob's three ('M' after his 'A'); "extmail-host" moves
// one, the dir sync item holds the new host and the gateway gets bob's lines at once. Refusals
// leave everything as it was.
TEST_F(Collect, ExtmailHostMovesAnAccountAndTellsTheGateway) {
    const std::string seeded = store.Data(131, 6).value_or("");
    const std::string bobLines =
        "A\tbob\t";  // his aliases and client id follow; the accounts right after the line
    const size_t at = seeded.find(bobLines);
    ASSERT_NE(at, std::string::npos);
    const size_t end = seeded.find("\r\n", at);
    const std::string accounts = seeded.substr(end + 2, seeded.find("\r\nA\t", end) - end - 2);
    EXPECT_EQ(accounts,
              "M\t127.0.0.1:2111\tbob.pop\tBob-Pop-1\tbob@pop.example.net\t0\t0\t0\r\n"
              "M\t127.0.0.1:2144\tbob.imap\tBob-Imap-2\tbob@imap.example.net\t1\t0\t1\r\n"
              "M\t!127.0.0.1:2081/clips/today.html\tbob.web\t\tbob@web.example.net\t2\t0\t0");
    struct Row {
        const char* line;
        const char* answer;
    };
    const Row refused[] = {
        {"extmail-host bob 4 127.0.0.1:2000", "error bob has no account 4"},
        {"extmail-host bob 0 127.0.0.1:2000", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 1 127.0.0.1:0", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 1 127.0.0.1:65536", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 1 a|b:110", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 2 127.0.0.1:2144/", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 2 /Archive", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 2 127.0.0.1:21x4/Archive", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host bob 2 127.0.0.1:70000/Archive", "error extmail-host <user> <n> <host>[:<port>]"},
        {"extmail-host nobody 1 127.0.0.1:2000", "error no user nobody"},
        {"extmail-host carol 1 127.0.0.1:2000", "error carol has no account 1"},
    };
    for (const Row& r : refused) EXPECT_EQ(Control(r.line), r.answer) << r.line;
    EXPECT_EQ(store.Data(131, 6).value_or(""), seeded);
    // The gateway's monitor object takes the live lines.
    struct Monitor : CMGServObject {
        explicit Monitor(CMGConnObject* c) : CMGServObject(c) { ObjID = -4; }
        std::string text;
        void HandleObjData(uint8_t* record) override {
            uint16_t type, word;
            std::memcpy(&type, record + 2, 2);
            std::memcpy(&word, record + 8, 2);
            if (type == 47) text.append(reinterpret_cast<const char*>(record + 10), word & 0x7FFF);
        }
    };
    auto* monitor = new Monitor(gw);
    monitor->AddRef();
    EXPECT_EQ(Control("extmail-host bob 2 127.0.0.1:31443"), "ok 1");
    const std::string moved = "M\t127.0.0.1:31443\tbob.imap\tBob-Imap-2\tbob@imap.example.net\t1\t0\t1";
    EXPECT_TRUE(PollUntil([&] { return monitor->text.find(moved + "\r") != std::string::npos; })) << monitor->text;
    EXPECT_EQ(monitor->text.rfind("A\tbob\t", 0), 0u) << "bob's own line comes first: " << monitor->text;
    EXPECT_EQ(monitor->text.find("alice"), std::string::npos) << monitor->text;
    const std::string now = store.Data(131, 6).value_or("");
    EXPECT_NE(now.find(moved + "\r\n"), std::string::npos);
    EXPECT_EQ(now.find("127.0.0.1:2144"), std::string::npos);
    EXPECT_NE(now.find("M\t127.0.0.1:2111\tbob.pop"), std::string::npos) << "the other accounts stay";
    // An IMAP account's host may name the folder it collects.
    EXPECT_EQ(Control("extmail-host bob 2 127.0.0.1:31443/Archive"), "ok 1");
    EXPECT_NE(store.Data(131, 6).value_or("").find("M\t127.0.0.1:31443/Archive\tbob.imap\t"), std::string::npos);
    EXPECT_TRUE(PollUntil([&] { return monitor->text.find("M\t127.0.0.1:31443/Archive\tbob.imap") != std::string::npos; }))
        << monitor->text;
    monitor->Release();
}

}  // namespace

namespace {

// The gateway link's notification object (ObjID -11): each list item (data type 44) it gets,
// its field records by id (kind and value), in the order they came.
struct NotifyObject : CMGServObject {
    explicit NotifyObject(CMGConnObject* c) : CMGServObject(c) { ObjID = -11; }
    struct Field {
        uint16_t kind;
        std::string value;
    };
    std::vector<std::map<uint16_t, Field>> items;
    std::vector<std::vector<uint16_t>> order;
    std::string pending;
    void HandleObjData(uint8_t* record) override {
        uint16_t type, word;
        std::memcpy(&type, record + 2, 2);
        std::memcpy(&word, record + 8, 2);
        if (type != 44) return;
        pending.append(reinterpret_cast<const char*>(record + 10), word & 0x7FFF);
        if (!(word & 0x8000)) return;
        std::map<uint16_t, Field> fields;
        std::vector<uint16_t> ids;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pending.data());
        for (size_t pos = 0; pos + 6 <= pending.size();) {
            uint16_t id = ZPGetBE16(p + pos), n = ZPGetBE16(p + pos + 2), kind = ZPGetBE16(p + pos + 4);
            size_t skip = kind == 0 ? 3 : 2;
            if (n < skip || pos + 4 + n > pending.size()) break;
            fields[id] = Field{kind, pending.substr(pos + 4 + skip, n - skip)};
            ids.push_back(id);
            pos += 4 + n;
        }
        items.push_back(fields);
        order.push_back(ids);
        pending.clear();
    }
};

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

// One notice per row, on a fresh seed where a collector has just filed a message for alice (so
// her newest unread message is known): the control line's answer and the fields the gateway's
// notification object gets ("" for a field that must be absent). "%UNREAD" stands for alice's
// unread count, counted in the store; "%MSGID" for the message id of her newest unread message,
// which no stored field gives: the seed's site number 4242 and the message's store number.
struct PushCase {
    const char* name;
    std::string args;  // after "push alice "
    const char* answer;
    std::vector<std::pair<uint16_t, std::string>> fields;
};

std::ostream& operator<<(std::ostream& out, const PushCase& c) { return out << c.name; }

class PushTable : public Collect, public ::testing::WithParamInterface<PushCase> {};

const std::string kAppleToken(32, '\xA5');
const std::string kAndroidToken = "fcm-registration-token:APA91b";

std::string BE16s(uint16_t v) { return std::string{char(v >> 8), char(v)}; }

const PushCase kPushCases[] = {
    {"AppleNoticeWithPayloadAndSilentSound", Hex(kAppleToken) + " com.kestrove.appstore.demo options=32 payload=New mail for you",
     "ok 1",
     {{7025, kAppleToken}, {7035, "com.kestrove.appstore.demo"}, {7036, BE16s(32)}, {8010, "pop3server@pop.example.net"},
      {9, "Push me"}, {1001, "%UNREAD"}, {1000, "New mail for you"}, {1008, ""}}},
    {"AndroidNoticeWithoutPayload", Hex(kAndroidToken) + " com.kestrove.android.demo", "ok 1",
     {{7025, kAndroidToken}, {7035, "com.kestrove.android.demo"}, {7036, BE16s(0)}, {9, "Push me"}, {1000, ""}}},
    {"BlackBerryNoticeNamesItsServer", "2100000a com.kestrove.bb.demo:bes:7874 bes=bes.demo.example", "ok 1",
     {{7025, std::string("\x21\x00\x00\x0a", 4)}, {7035, "com.kestrove.bb.demo:bes:7874"}, {1008, "bes.demo.example"},
      {39, "%MSGID"}}},
    {"NoticeWithoutATokenGoesWithoutOne", "- com.kestrove.appstore.demo", "ok 1",
     {{7025, ""}, {7035, "com.kestrove.appstore.demo"}, {8010, "pop3server@pop.example.net"}, {1001, "%UNREAD"},
      {39, "%MSGID"}}},
    {"TokenThatIsNoHexIsRefused", "a5zz com.kestrove.appstore.demo", "error push <user> <token hex|-> <app id> [options=<n>] [bes=<host>] [payload=<text>]", {}},
    {"OddTokenIsRefused", "a5a com.kestrove.appstore.demo", "error push <user> <token hex|-> <app id> [options=<n>] [bes=<host>] [payload=<text>]", {}},
    {"UnknownWordIsRefused", "a5a5 com.kestrove.appstore.demo sound=x", "error push <user> <token hex|-> <app id> [options=<n>] [bes=<host>] [payload=<text>]", {}},
};

TEST_P(PushTable, TheNotificationObjectGetsTheNotice) {
    const PushCase& c = GetParam();
    const int16_t tid = Collected("pop3server@pop.example.net", "Push me", nullptr);
    ASSERT_TRUE(Closed(tid));
    ASSERT_TRUE(Confirmed(tid));
    uint32_t unread = 0;
    int64_t newest = 0;
    for (const CoreObject& o : store.Children(*store.Mailbox(*store.FindUser("alice"))))
        if ((store.Status(o.id) & 0x90) == 0x80) unread++, newest = o.id;
    ASSERT_NE(newest, 0);
    ASSERT_FALSE(store.GetField(newest, 39, -1)) << "the collected message should have no stored id";
    auto* notify = new NotifyObject(gw);
    notify->AddRef();
    EXPECT_EQ(Control("push alice " + c.args), c.answer);
    if (!c.fields.empty()) {
        EXPECT_TRUE(PollUntil([&] { return !notify->items.empty(); }));
        ASSERT_EQ(notify->items.size(), 1u);
        const auto& got = notify->items[0];
        for (const auto& [id, want] : c.fields) {
            SCOPED_TRACE("field " + std::to_string(id));
            auto f = got.find(id);
            if (want.empty()) {
                EXPECT_EQ(f, got.end());
                continue;
            }
            ASSERT_NE(f, got.end());
            if (want == "%UNREAD") {
                EXPECT_EQ(f->second.kind, 14);
                EXPECT_EQ(f->second.value, std::string({char(unread >> 24), char(unread >> 16), char(unread >> 8), char(unread)}));
            } else if (want == "%MSGID") {
                EXPECT_EQ(f->second.kind, 122);
                EXPECT_EQ(f->second.value, std::string("\x00\x00\x10\x92", 4) +
                                               std::string({char(newest >> 24), char(newest >> 16), char(newest >> 8), char(newest)}));
            } else {
                EXPECT_EQ(f->second.value, want);
            }
        }
    } else {
        // A refused notice sends nothing: the next one is the first the object gets.
        EXPECT_EQ(Control("push alice - com.kestrove.android.demo"), "ok 1");
        EXPECT_TRUE(PollUntil([&] { return !notify->items.empty(); }));
        ASSERT_EQ(notify->items.size(), 1u);
        EXPECT_EQ(notify->items[0].at(7035).value, "com.kestrove.android.demo");
    }
    notify->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, PushTable, ::testing::ValuesIn(kPushCases),
                         [](const ::testing::TestParamInfo<PushCase>& i) { return std::string(i.param.name); });

// Two notices in a row are two items: the second does not take the first's token.
TEST_F(Collect, EachNoticeIsAnItemOfItsOwn) {
    auto* notify = new NotifyObject(gw);
    notify->AddRef();
    EXPECT_EQ(Control("push alice " + Hex(kAppleToken) + " com.kestrove.appstore.demo"), "ok 1");
    EXPECT_EQ(Control("push alice - com.kestrove.appstore.demo"), "ok 1");
    EXPECT_TRUE(PollUntil([&] { return notify->items.size() == 2; }));
    ASSERT_EQ(notify->items.size(), 2u);
    EXPECT_EQ(notify->items[0].count(7025), 1u);
    EXPECT_EQ(notify->items[1].count(7025), 0u);
    notify->Release();
}

// With nothing unread the notice is a badge update: no name and no subject, the count 0; a user
// without a mailbox gets none.
TEST_F(Collect, BadgeUpdateWhenNothingIsUnread) {
    std::optional<int64_t> box = store.Mailbox(*store.FindUser("carol"));
    ASSERT_TRUE(box.has_value());
    for (const CoreObject& o : store.Children(*box)) ASSERT_TRUE(store.SetStatus(o.id, store.Status(o.id) & ~0x80));
    auto* notify = new NotifyObject(gw);
    notify->AddRef();
    EXPECT_EQ(Control("push carol " + Hex(kAppleToken) + " com.kestrove.appstore.demo"), "ok 1");
    EXPECT_TRUE(PollUntil([&] { return !notify->items.empty(); }));
    ASSERT_EQ(notify->items.size(), 1u);
    EXPECT_EQ(notify->items[0].count(8010), 0u);
    EXPECT_EQ(notify->items[0].count(9), 0u);
    EXPECT_EQ(notify->items[0].at(1001).value, std::string(4, '\0'));
    EXPECT_EQ(Control("push nobody - com.kestrove.appstore.demo"), "error no mailbox of nobody");
    notify->Release();
}

// The certificate items of the push services, named by bundle id: a certificate and its key
// made for this store (the BlackBerry item holds none), and no authority item beside them.
TEST_F(Collect, PushCertificatesAreMadeForTheSeed) {
    struct Row {
        int64_t id;
        const char* name;
        bool key;
    };
    const Row rows[] = {{52000, "com.kestrove.appstore.demo", true},
                        {52001, "com.kestrove.android.demo", true},
                        {52002, "com.kestrove.bb.demo", false},
                        {52003, "com.kestrove.winappstore.demo", true}};
    std::vector<std::string> names;
    for (const CoreObject& o : store.Children(129)) names.push_back(o.name);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<CoreObject> o = store.GetObject(r.id);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->name, r.name);
        const std::string pem = store.Data(r.id, 6).value_or("");
        EXPECT_EQ(pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos, r.key);
        EXPECT_EQ(pem.find("PRIVATE KEY-----") != std::string::npos, r.key);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ca." + std::string(r.name)), 0);
        if (!r.key) continue;
        // A client certificate: push servers that ask for one check that it may serve a client.
        BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
        X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(X509_check_purpose(x, X509_PURPOSE_SSL_CLIENT, 0), 1);
        X509_free(x);
    }
    // Made afresh for every store: a second store's key differs.
    stacktest::InProcessCore other("coresrv");
    ASSERT_TRUE(other.OpenCore(kDemo));
    EXPECT_NE(other.store.Data(52000, 6).value_or(""), store.Data(52000, 6).value_or(""));
}

}  // namespace
