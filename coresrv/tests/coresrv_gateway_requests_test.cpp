// The server's own requests to the gateway account and what it makes of the answers, played with
// the gateway's client stack: logins by user, logouts after a logoff warning, opens, sanity, the
// schedule and feed operations; the login reply's time zone and clock; a delivery's history
// entries on a queued message; a download request held by the test control until released; and
// data ranges past the end of an attachment's fork.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core_client.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "mgp/mgp_conn.h"
#include "stack_util.h"
#include "tests/gateway_link.h"
#include "zp/zp_date.h"
#include "data/item_fields.h"

using namespace gwlink;

namespace {

using stacktest::Bytes;
using stacktest::Ref;
using stacktest::WaitReady;

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

struct GatewayRequests : testing::Test, stacktest::InProcessCore {
    GatewayRequests() : InProcessCore("coresrv") {}
    Gateway* gw = nullptr;
    std::vector<StackConn*> others;

    void SetUp() override {
        ASSERT_TRUE(OpenCore(kDemo));
        ConnLibStartup(10);
    }
    // The server (with the time zone given, in quarter hours) and the gateway's link logged in.
    void Start(int tzQuarters = 0) {
        cfg.timeZoneQuarters = tzQuarters;
        ASSERT_TRUE(StartCore());
        ConnLibStartup(10);
        gw = new Gateway;
        ASSERT_NO_FATAL_FAILURE(Connect(gw, "zaruvevu", "Gate-Way-1"));
        // The server has opened the gateway's desktop, mailbox and monitor.
        ASSERT_TRUE(PollUntil([&] { return Logged("the gateway opened its monitor object as 28"); }));
    }
    void TearDown() override {
        others.push_back(gw);
        for (StackConn* c : others)
            if (c) {
                c->fDropOnDestroy = true;
                DestroyConnObject(c, nullptr);
            }
        DestroyConnections();
        if (server) server->Stop();
        if (HasFailure())
            for (auto& l : lines) std::printf("%s\n", l.c_str());
    }
    void ClearLog() {
        std::lock_guard<std::mutex> g(linesLock);
        lines.clear();
    }
    std::string Control(const std::string& line) { return ControlLine(control, line); }
};

std::string Counted(const std::vector<uint8_t>& r, size_t at) {
    return std::string(reinterpret_cast<const char*>(r.data() + at + 1), r[at]);
}

}  // namespace

// A login by user reaches the gateway with the user's name and program version; the gateway's
// answer (its session's ObjID, client kind 13, version 10500, its user id and account name) is
// what the server keeps. Opens of the monitor get a fresh ObjID, of anything else 1005; sanity
// goes out unanswered; the schedule's and the feed's operations carry their records.
TEST_F(GatewayRequests, LoginByUserOpensSanityScheduleAndFeed) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Control("gateway login alice 10500"), "ok 1");
    ASSERT_TRUE(PollUntil([&] { return Logged("the gateway took the login by user"); }));
    ASSERT_EQ(gw->userLogins.size(), 1u);
    EXPECT_EQ(gw->userLogins[0].user, "alice");
    EXPECT_EQ(gw->userLogins[0].version, 10500);
    EXPECT_EQ(Control("gateway answers"), "ok 63:0:10:0 63:0:27:24 7:0:28:36 4:0:29:13:10500:9000:zaruvevu");

    EXPECT_EQ(Control("gateway open -4 -1"), "ok 1");
    EXPECT_EQ(Control("gateway open 5 0"), "ok 1");
    ASSERT_TRUE(PollUntil([&] { return Logged("the gateway refused the open (class 7) with 1005"); }));
    std::string answers = Control("gateway answers");
    EXPECT_NE(answers.find(" 7:0:30:36 7:1005:0:0"), std::string::npos) << answers;

    EXPECT_EQ(Control("gateway sanity"), "ok 1");
    EXPECT_TRUE(PollUntil([&] { return gw->sanity == 1; }));

    EXPECT_EQ(Control("gateway schedule"), "ok 1");
    EXPECT_EQ(Control("gateway schedule 1004"), "ok 1");
    EXPECT_EQ(Control("gateway feed 1004 77 3900000000 http://127.0.0.1:1/news.xml demo"), "ok 1");
    EXPECT_EQ(Control("gateway feed 1 2 3 https://reader:s3cret@127.0.0.1:1/a@b.xml Demo User"), "ok 1");
    ASSERT_TRUE(PollUntil([&] { return gw->controls.size() == 4; }));
    auto op = [&](size_t i) { return uint16_t(gw->controls[i][0] | gw->controls[i][1] << 8); };
    EXPECT_EQ(op(0), 10);
    EXPECT_EQ(gw->controls[0][2], 0) << "no user id";
    EXPECT_EQ(op(1), 10);
    EXPECT_EQ(Counted(gw->controls[1], 2), "1004");
    EXPECT_EQ(op(2), 15);
    uint32_t cid, last, feed;
    // The layout the gateway reads from byte 2: ids at 64, 68 and 76, texts at 80, 230, 330, 430.
    std::memcpy(&cid, gw->controls[2].data() + 66, 4);
    std::memcpy(&feed, gw->controls[2].data() + 70, 4);
    std::memcpy(&last, gw->controls[2].data() + 78, 4);
    EXPECT_EQ(cid, 1004u);
    EXPECT_EQ(last, 3900000000u);
    EXPECT_EQ(feed, 77u);
    EXPECT_EQ(Counted(gw->controls[2], 82), "demo");
    EXPECT_EQ(Counted(gw->controls[2], 232), "");
    EXPECT_EQ(Counted(gw->controls[2], 432), "http://127.0.0.1:1/news.xml");
    EXPECT_EQ(op(3), 15);
    EXPECT_EQ(Counted(gw->controls[3], 82), "Demo User");
    EXPECT_EQ(Counted(gw->controls[3], 232), "reader");
    EXPECT_EQ(Counted(gw->controls[3], 332), "s3cret");
    EXPECT_EQ(Counted(gw->controls[3], 432), "https://127.0.0.1:1/a@b.xml");

    // Bad commands are refused and send nothing.
    for (const char* bad : {"gateway login averyverylongname 1", "gateway login alice 70000", "gateway login alice",
                            "gateway open x", "gateway open 40000 0", "gateway schedule 12a", "gateway bogus",
                            "gateway feed 1 2 3 http://127.0.0.1/x", "gateway logout x", "gateway logout 256",
                            "gateway logout -1", "hold upload", "history 999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Control(bad).substr(0, 6), "error ");
    }
    EXPECT_EQ(gw->userLogins.size(), 1u);
    EXPECT_TRUE(gw->errors.empty());
    EXPECT_EQ(gw->fState, kConnLoggedIn);
}

// The server tells the gateway before it logs it off: a logoff warning of the kind asked for
// (none without one), then the logout; the gateway's answer ends the connection. A gateway that
// warns and logs out on its own gets no refusal for its warning.
TEST_F(GatewayRequests, LogoffWarningThenLogoutEndsTheLink) {
    struct Case {
        const char* command;
        std::vector<int> warnings;
    } cases[] = {{"gateway logout 1", {1}}, {"gateway logout 3", {3}}, {"gateway logout", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ClearLog();
        if (!server) {
            ASSERT_NO_FATAL_FAILURE(Start());
        } else {
            others.push_back(gw);
            gw = new Gateway;
            ASSERT_NO_FATAL_FAILURE(Connect(gw, "zaruvevu", "Gate-Way-1"));
        }
        const int before = server->ActiveConnections();
        EXPECT_EQ(Control(c.command), "ok 1");
        ASSERT_TRUE(PollUntil([&] { return gw->logouts == 1; }));
        EXPECT_EQ(gw->warnings, c.warnings);
        ASSERT_TRUE(PollUntil([&] { return Logged("logged off by the server: the gateway answered its logout"); }));
        EXPECT_TRUE(PollUntil([&] { return server->ActiveConnections() == before - 1; }));
        EXPECT_TRUE(PollUntil([&] { return gw->fState != kConnLoggedIn; }));
        EXPECT_EQ(Control("gateway sanity"), "ok 0") << "no gateway left to ask";
    }
    // The gateway's own warning (the request form of class 38 carries no body): the server logs
    // it out at once, which a stopping gateway waits for, and its answer ends the connection.
    others.push_back(gw);
    gw = new Gateway;
    ASSERT_NO_FATAL_FAILURE(Connect(gw, "zaruvevu", "Gate-Way-1"));
    ClearLog();
    const int before = server->ActiveConnections();
    uint8_t rec[kMGPRecvRecord] = {0};
    rec[2] = 3;
    ASSERT_EQ(gw->SendVia(gw->fSession, 38, rec, false), 0);
    ASSERT_TRUE(PollUntil([&] { return Logged("the gateway warns that it logs off"); }));
    EXPECT_FALSE(Logged("class 38 not supported"));
    ASSERT_TRUE(PollUntil([&] { return gw->logouts == 1; }));
    EXPECT_TRUE(gw->warnings.empty()) << "no warning of the server's own before its logout";
    EXPECT_TRUE(PollUntil([&] { return Logged("logged off by the server: the gateway answered its logout"); }));
    EXPECT_TRUE(PollUntil([&] { return server->ActiveConnections() == before - 1; }));
}

// The login reply carries the server's time zone in quarter hours (a signed byte at 26) and its
// clock at 34: its wall-clock time, seconds since 1904; the client stack's server clock follows it.
TEST_F(GatewayRequests, LoginReplyTimeZoneAndServerClock) {
    for (int tz : {-20, 22}) {
        SCOPED_TRACE(tz);
        if (server) {
            TearDown();
            others.clear();
            server.reset();
            ClearLog();
        }
        ASSERT_NO_FATAL_FAILURE(Start(tz));
        const int64_t expected = int64_t(std::time(nullptr)) + kZPUnixEpochSeconds + int64_t(tz) * 900;
        EXPECT_EQ(int8_t(gw->fLoginReply[26]), tz);
        uint32_t clock;
        std::memcpy(&clock, gw->fLoginReply + 34, 4);
        EXPECT_NEAR(double(clock), double(expected), 10.0);
        auto* user = new CICMGConnObject(-1);
        ASSERT_NO_FATAL_FAILURE(Connect(user, "demo", "demo-pass"));
        const int64_t now = int64_t(std::time(nullptr)) + kZPUnixEpochSeconds + int64_t(tz) * 900;
        EXPECT_NEAR(double(user->GetServerClock()), double(now), 10.0);
        user->fDropOnDestroy = true;
        DestroyConnObject(user, nullptr);
    }
}

// The delivery side's history entries (class 10, data type 21) on a queued message it opened:
// kept in order, listed by the message's history view (class 57) as history records, and given by
// the control command; entries on no open item, or without a subject, are refused and kept out.
TEST_F(GatewayRequests, DeliveryHistoryIsKeptAndReadBack) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string ok = Control("queue demo far@example.net Lunch next week");
    ASSERT_EQ(ok.substr(0, 3), "ok ");
    const int64_t queued = std::stoll(ok.substr(3));
    auto* delivery = new StackConn;
    others.push_back(delivery);
    ASSERT_NO_FATAL_FAILURE(Connect(delivery, "zaruvevu", "Gate-Way-1"));
    Ref box(new CInetObject(delivery, 1, nullptr));
    box->DoObjOpenItem(1, 1);
    ASSERT_TRUE(WaitReady(box.p));
    int16_t row = -1;
    CRecordDataStore* rows = box->ListingStore();
    for (int32_t r = 0; rows && r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == queued) row = int16_t(r);
    ASSERT_GE(row, 0);
    Ref msg(new CInetObject(delivery, box->ObjID, nullptr));
    uint16_t options = 0x84;
    msg->DoObjOpenByRef(box->ObjID, row, &options, nullptr);
    ASSERT_TRUE(WaitReady(msg.p));
    auto entry = [&](int16_t objId, uint16_t event, uint32_t when, const std::string& who) {
        uint8_t rec[kMGPRecvRecord] = {0};
        Put16(rec, uint16_t(objId));
        Put16(rec + 2, 21);
        Put16(rec + 6, event);
        Put32(rec + 8, when);
        rec[12] = uint8_t(who.size());
        std::memcpy(rec + 13, who.data(), who.size());
        return delivery->SendVia(delivery->fSession, 10, rec, false);
    };
    ASSERT_EQ(entry(msg->ObjID, 22, 3900000000u, "far@example.net"), 0);
    ASSERT_EQ(entry(msg->ObjID, 9, 3900000600u, "example.net"), 0);
    // Refused: the mailbox (no item), an ObjID nobody opened, an empty subject.
    ASSERT_EQ(entry(box->ObjID, 9, 1, "x"), 0);
    ASSERT_EQ(entry(999, 9, 1, "x"), 0);
    ASSERT_EQ(entry(msg->ObjID, 9, 1, ""), 0);
    // A refusal names the object of its entry, which takes the code (its state turns to error);
    // one for an ObjID the connection does not know reaches the connection.
    ASSERT_TRUE(PollUntil([&] { return delivery->errors.size() == 1 && msg->State.error != 0 && box->State.error != 0; }));
    EXPECT_EQ(delivery->errors, (std::vector<ZPErr>{1005}));
    EXPECT_EQ(box->State.error, 1005);
    EXPECT_EQ(msg->State.error, 1019);
    EXPECT_TRUE(Logged("refused: no subject"));
    EXPECT_TRUE(Logged("history entry for object 999 refused"));
    EXPECT_TRUE(Logged("history entry for object " + std::to_string(box->ObjID) + " refused"));
    std::vector<CoreHistoryEntry> kept = store.History(queued);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].event, 22);
    EXPECT_EQ(kept[0].time, 3900000000u);
    EXPECT_EQ(kept[0].who, "far@example.net");
    EXPECT_EQ(kept[1].event, 9);
    EXPECT_EQ(kept[1].who, "example.net");
    EXPECT_EQ(Control("history " + std::to_string(queued)), "ok 22:3900000000:far@example.net 9:3900000600:example.net");
    // The history view lists them as history records.
    Ref history(new CInetObject(delivery, box->ObjID, nullptr));
    history->DoObjOpenHistory(box->ObjID, row);
    ASSERT_TRUE(WaitReady(history.p));
    CRecordDataStore* listed = history->ListingStore();
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->RowCount(), 2);
    struct Want {
        int kind;
        uint32_t when;
        const char* who;
    } want[] = {{22, 3900000000u, "far@example.net"}, {9, 3900000600u, "example.net"}};
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r);
        MLItem* m = listed->GetItem(r);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->ObjType, 13);
        EXPECT_EQ(m->SubType, want[r].kind);
        uint32_t when;
        std::memcpy(&when, m->typeBlock + 2, 4);
        EXPECT_EQ(when, want[r].when);
        uint16_t kind = 0;
        uint32_t n = 0;
        const uint8_t* v = MLItem::FindField(m, kFieldName, &kind, &n);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 1), v[0]), want[r].who);
    }
    // The same view asked for by a path: the entry's place and the history view ("\\H", bits
    // 12-14 of the path's option word) give a history object with the same rows.
    const uint8_t viewOnly[] = {2, '\\', 'H', 0, 0};
    Ref viaPath(new CInetObject(delivery, box->ObjID, nullptr));
    ASSERT_EQ(viaPath->DoObjOpenRelPath(box->ObjID, row, viewOnly, nullptr, nullptr), 0);
    ASSERT_TRUE(WaitReady(viaPath.p));
    EXPECT_EQ(viaPath->fObjType, 13);
    CRecordDataStore* byPath = viaPath->ListingStore();
    ASSERT_NE(byPath, nullptr);
    ASSERT_EQ(byPath->RowCount(), 2);
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r);
        MLItem* m = byPath->GetItem(r);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->SubType, want[r].kind);
    }
    EXPECT_TRUE(Logged("path open of the history of object " + std::to_string(queued)));
    EXPECT_EQ(delivery->errors.size(), 1u) << "no later request was blamed";
}

// "hold download" holds the next download request of an incoming message's attachment until
// "release": the gateway waits, as on a slow server, and the message is filed whole after it.
// One hold covers one request.
TEST_F(GatewayRequests, HeldDownloadRequestGoesOutOnRelease) {
    ASSERT_NO_FATAL_FAILURE(Start());
    size_t demoBefore = store.Children(301).size();
    EXPECT_EQ(Control("release"), "ok 0");
    EXPECT_EQ(Control("hold download"), "ok");
    int16_t tid = gw->Announce();
    gw->Name(tid, 0, 3, 0x8004, "mailer@example.org,zaruvevu");
    gw->Name(tid, 0, 4, 0xC004, "demo,Demo Site");
    gw->Subject(tid, 0, "Slow server");
    gw->Stream(tid, 0, 6, "See the attachment.\r\n");
    gw->BeginAttachment(tid, 0, 35, "notes.txt", 6, 0, 0);
    ASSERT_TRUE(PollUntil([&] { return Logged("download request 1 held"); }));
    EXPECT_TRUE(gw->downloads.empty()) << "held, not sent";
    EXPECT_EQ(Control("release"), "ok 1");
    ASSERT_TRUE(PollUntil([&] { return gw->downloads.size() == 1; }));
    Gateway::Download d = gw->downloads[0];
    EXPECT_EQ(d.parent, tid);
    EXPECT_EQ(d.request, 1);
    gw->Stream(d.given, d.request, 12, "notes\n");
    gw->EndAttachment(tid, 0);
    // The hold is spent: the next attachment's request goes out at once.
    Gateway::Download second;
    ASSERT_TRUE(gw->Attach(tid, 0, 35, "more.txt", 4, 0, 0, &second));
    gw->Stream(second.given, second.request, 12, "more");
    gw->EndAttachment(tid, 0);
    gw->End(tid);
    ASSERT_TRUE(PollUntil([&] { return std::find(gw->closed.begin(), gw->closed.end(), tid) != gw->closed.end(); }));
    EXPECT_NE(std::find(gw->confirmed.begin(), gw->confirmed.end(), tid), gw->confirmed.end());
    ASSERT_EQ(store.Children(301).size(), demoBefore + 1);
    int64_t filed = store.Children(301).back().id;
    std::vector<CoreObject> kids = store.Children(filed);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(store.Data(kids[0].id, 12).value(), "notes\n");
    EXPECT_EQ(store.Data(kids[1].id, 12).value(), "more");
}

// An attachment reached by an open query (class 68, the message's child by position): a position
// past the last attachment is refused with 1005; a range of its data fork (class 66) that runs past
// the fork's end gets the bytes up to it, one that starts at the end gets none, and one that starts
// past the end or ends before it starts is refused with 1019 without reading anything.
TEST_F(GatewayRequests, AttachmentOpenQueryAndRangesPastTheEnd) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto* reader = new StackConn;
    others.push_back(reader);
    ASSERT_NO_FATAL_FAILURE(Connect(reader, "demo", "demo-pass"));
    // The demo message with an attachment (308), found by its row in the mailbox.
    auto open = [&](const char* path) {
        auto o = std::make_unique<Ref>(new CInetObject(reader, -1, nullptr));
        uint8_t elements[512];
        PathToElementList(path, elements, sizeof elements);
        (*o)->DoObjOpenPath(elements, nullptr, nullptr, nullptr, 0);
        return o;
    };
    std::unique_ptr<Ref> box = open("/1:1");
    ASSERT_TRUE(WaitReady(box->p));
    int32_t msgRow = -1;
    CRecordDataStore* rows = (*box)->ListingStore();
    for (int32_t r = 0; rows && r < rows->RowCount(); r++)
        if (MLItem* m = rows->GetItem(r); m && MLItem::GetFieldLong(m, 40) == 308) msgRow = r;
    ASSERT_GE(msgRow, 0);
    const std::vector<CoreObject> atts = store.Children(308);
    ASSERT_FALSE(atts.empty());
    const std::string fork = store.Data(atts[0].id, 12).value_or("");
    ASSERT_GT(fork.size(), 10u);
    const std::string path = "/1:1|@" + std::to_string(msgRow) + "|@";
    std::unique_ptr<Ref> past = open((path + std::to_string(atts.size())).c_str());
    EXPECT_FALSE(WaitReady(past->p));
    EXPECT_EQ((*past)->State.error, 1005);
    std::unique_ptr<Ref> att = open((path + "0").c_str());
    ASSERT_TRUE(WaitReady(att->p));
    CInetObject* a = att->p;
    ASSERT_EQ(a->DataForkSize(), fork.size());
    const uint64_t size = fork.size();
    auto held = [&] {
        uint64_t n = ZPGetHandleSize64(a->DataForkHandle);
        const char* p = static_cast<const char*>(ZPLockHandle(a->DataForkHandle));
        std::string all(p, n);
        ZPUnlockHandle(a->DataForkHandle);
        return all;
    };
    // A range that runs past the end: the bytes up to it.
    uint64_t had = held().size();
    int32_t changes = a->ChangeCount;
    ASSERT_EQ(a->RequestData(12, size - 4, 12, size + 100), 0);
    ASSERT_TRUE(PollUntil([&] { return a->ChangeCount > changes && held().size() >= had + 4; }));
    // (The handle grows ahead of what it holds, as for the ranges of any file.)
    EXPECT_EQ(held().substr(had, 4), fork.substr(size - 4));
    // One that starts at the end gets nothing; the refusals (1019, which the connection reports)
    // read nothing either. Replies come in order: once the last refusal is in, so is the rest.
    had = held().size();
    ASSERT_EQ(a->RequestData(12, size, 12, 0), 0);
    struct Refused {
        uint64_t from, to;
    } refused[] = {{size + 1, 0}, {size + 1000000, size + 2000000}, {8, 4}};
    for (const Refused& r : refused) ASSERT_EQ(a->RequestData(12, r.from, 12, r.to), 0);
    ASSERT_TRUE(PollUntil([&] { return reader->errors.size() == 3; }));
    EXPECT_EQ(reader->errors, (std::vector<ZPErr>{1019, 1019, 1019}));
    EXPECT_EQ(held().size(), had);
    EXPECT_TRUE(Logged("refused: it starts past the end of the data"));
    EXPECT_TRUE(Logged("refused: it ends before it starts"));
    EXPECT_EQ(reader->fState, kConnLoggedIn);
}
