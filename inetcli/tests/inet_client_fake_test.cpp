// The session and its pooled connection on the scripted peer: the back-off schedule of the waits,
// unsolicited opens, broadcasts, the close transaction, logoff warnings and answers that name
// objects the connection never opened.
#include <gtest/gtest.h>

#include <cstdarg>
#include <ctime>

#include "inetcli/inet_client.h"
#include "mgp_conn_fake.h"
#include "zp/zp_date.h"

namespace {

std::vector<std::string>* gFakeLines = nullptr;

void FakeLog(int level, const char* format, ...) {
    if (!gFakeLines || level > 5) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gFakeLines->push_back(text);
}

struct FakeICConn : CICMGConnObject {
    FakeICConn() : CICMGConnObject(-1) {}
};

// A session that notes the wait of every step.
struct StepSession : CInetClient {
    StepSession() : CInetClient(FakeLog, 0) {}
    std::vector<int32_t> waits;
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t ms) override {
        waits.push_back(ms);
        return CInetClient::IdleConn(ms);
    }
};

class SessionFakeTest : public LoggedInTestOf<FakeICConn> {
protected:
    void SetUp() override {
        LoggedInTestOf<FakeICConn>::SetUp();
        gFakeLines = &lines;
        c->fPoolTag = kPoolTag;
        // One message per receive: replies queued ahead reach the requests in turn.
        c->fMessagesPerReceive = 1;
        InetClientSetReplyTimeout(5);
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& l : lines) printf("log: %s\n", l.c_str());
        gFakeLines = nullptr;
        InetClientSetReplyTimeout(120);
        LoggedInTestOf<FakeICConn>::TearDown();
    }
    bool Logged(const std::string& part) const {
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // An open reply of class cls (7 or 60): object type at 2, the ObjID at 4.
    static std::vector<uint8_t> OpenReply(int code, int type, int objID) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), code);
        r[2] = uint8_t(type);
        ZPStore16(r.data() + 4, objID);
        return r;
    }
    std::vector<std::string> lines;
};

TEST_F(SessionFakeTest, BackoffScheduleOfTheWaits) {
    StepSession session;
    session.SetConnection(c);
    struct Case {
        int32_t max, yields, micros, step;
        int passes;
        std::vector<int32_t> tail;  // the waits after the plain yields and microsecond sleeps
        int zeros, ones;
    } cases[] = {
        {5, 10, 50, 1, 60, {2, 3, 4, 5, 5, 5, 5, 5, 5, 5}, 10, 40},
        {5, 10, 10, 1, 15, {2, 3, 4, 5, 5}, 10, 0},
        {20, 2, 4, 10, 7, {11, 20, 20}, 2, 2},
    };
    for (auto& tc : cases) {
        session.waits.clear();
        int32_t counter = 0;
        for (int i = 0; i < tc.passes; i++)
            ASSERT_EQ(session.IdleBackoff(&counter, tc.max, tc.yields, tc.micros, tc.step), 0);
        EXPECT_EQ(counter, tc.passes);
        std::vector<int32_t> expected(size_t(tc.zeros), 0);
        expected.insert(expected.end(), size_t(tc.ones), 1);
        expected.insert(expected.end(), tc.tail.begin(), tc.tail.end());
        EXPECT_EQ(session.waits, expected) << tc.yields << "/" << tc.micros;
    }
    // A step whose connection dropped its login reports it.
    c->fState = kConnClosed;
    int32_t counter = 0;
    EXPECT_EQ(session.IdleBackoff(&counter, 5, 10, 50, 1), 1010);
    c->fState = kConnLoggedIn;
    session.Logout(1, 0);
}

TEST_F(SessionFakeTest, UnsolicitedOpenReachesTheRegisteredSession) {
    StepSession session;
    session.SetConnection(c);
    ASSERT_EQ(c->RegisterUnsolicited(&session, 7, -1), 0);
    s->Reply(60, OpenReply(0, 2, 40));
    ASSERT_EQ(session.IdleConn(0), 0);
    InetEvent e = session.GetEvent();
    EXPECT_EQ(e.code, 52);
    EXPECT_EQ(int16_t(ZPLoad16(e.data)), 40);
    EXPECT_EQ(int16_t(ZPLoad16(e.data + 4)), 2);
    CInetObject* o = c->TakeUnsolicitedObject(&session);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ObjID, 40);
    EXPECT_EQ(c->TakeUnsolicitedObject(&session), nullptr);
    // Without a registration the object is kept unclaimed, and no event is posted.
    s->Reply(60, OpenReply(0, 2, 41));
    ASSERT_EQ(session.IdleConn(0), 0);
    EXPECT_EQ(session.GetEvent().code, kInetNoEvent);
    EXPECT_EQ(c->CountUnsolicitedObjects(nullptr), 1);
    EXPECT_TRUE(c->Unsolicited().HasObjectID(41));
    o->Release();
    session.Logout(1, 0);
}

TEST_F(SessionFakeTest, ServerMessagesBecomeBroadcasts) {
    StepSession a, b;
    a.SetConnection(c);
    b.SetConnection(c);
    for (const char* text : {"first", "second"}) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        r[0] = uint8_t(strlen(text));
        memcpy(r.data() + 1, text, strlen(text));
        s->Reply(39, r);
    }
    ASSERT_EQ(a.IdleConn(0), 0);
    ASSERT_EQ(b.IdleConn(0), 0);
    for (StepSession* x : {&a, &b}) {
        EXPECT_EQ(x->GetEvent().code, 4);
        EXPECT_EQ(x->GetEvent().code, 4);
        EXPECT_EQ(x->GetEvent().code, kInetNoEvent);
    }
    EXPECT_EQ(c->CountBroadcasts(false), 2);
    c->MarkBroadcastSeen(0, false);
    EXPECT_EQ(c->CountBroadcasts(true), 1);
    bool seen = true;
    uint32_t when = 0;
    EXPECT_STREQ(c->GetBroadcast(0, true, &when, &seen), "second");
    EXPECT_FALSE(seen);
    EXPECT_NE(when, 0u);
    EXPECT_EQ(c->GetBroadcast(1, true, &when, &seen), nullptr);
    EXPECT_EQ(when, 0u);
    a.Logout(0, 0);
    b.Logout(1, 0);
}

TEST_F(SessionFakeTest, OneCloseAtATime) {
    auto* o = new CInetObject(c, -1, FakeLog);
    o->AddRef();
    o->ObjID = 12;
    o->BusyCount = 1;
    auto* other = new CInetObject(c, -1, FakeLog);
    other->AddRef();
    other->ObjID = 13;
    EXPECT_EQ(c->TakeCloseResult(12), 1011);
    ASSERT_EQ(c->BeginClose(o), 0);
    EXPECT_EQ(s->Count(12), 1);
    EXPECT_EQ(c->BeginClose(other), 1018);
    EXPECT_EQ(c->BeginClose(o), 0);  // the same object only adds a waiter
    EXPECT_EQ(s->Count(12), 1);
    EXPECT_TRUE(c->IsCloseInProgress(12));
    EXPECT_EQ(c->TakeCloseResult(12), 1067);
    EXPECT_EQ(c->TakeCloseResult(13), 1005);
    std::vector<uint8_t> reply(kMGPRecvRecord, 0);
    ZPStore16(reply.data() + 2, 12);
    s->Reply(12, reply);
    c->Poll(2);
    EXPECT_TRUE(c->IsCloseDone(12));
    EXPECT_EQ(c->TakeCloseResult(12), 0);
    EXPECT_TRUE(c->IsCloseInProgress(12));  // one waiter left
    EXPECT_EQ(c->TakeCloseResult(12), 0);
    EXPECT_FALSE(c->IsCloseInProgress(-1));
    EXPECT_EQ(c->BeginClose(other), 0);
    other->Release();
    o->Release();
}

TEST_F(SessionFakeTest, LogoffWarningWithoutSessionEndsTheConnectionOnce) {
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    s->Reply(38, r);
    c->Poll(2);
    EXPECT_FALSE(c->fDisposeRequested);
    r[2] = 1;
    s->Reply(38, r);
    c->Poll(2);
    EXPECT_TRUE(c->fDisposeRequested);
}

TEST_F(SessionFakeTest, LogoffWarningWithSessionsFlagsTheConnection) {
    StepSession session;
    session.SetConnection(c);
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    r[2] = 1;
    s->Reply(38, r);
    ASSERT_EQ(session.IdleConn(0), 0);
    EXPECT_TRUE(c->fFlaggedForDisconnect);
    EXPECT_FALSE(c->fDisposeRequested);
    EXPECT_TRUE(InetClientConnUnusable(c));
    // The last session's release disconnects it.
    EXPECT_EQ(session.Logout(0, 600), 0);
    EXPECT_TRUE(c->fDisposeRequested);
}

TEST_F(SessionFakeTest, LoginReplyWithoutServerTimeKeepsTheLocalClock) {
    // The local clock, seconds since 1904 (the cached reading may lag by a second).
    uint32_t before = uint32_t(ZPNow());
    uint32_t clock = c->GetServerClock();
    EXPECT_GE(clock + 1, before);
    EXPECT_LE(clock, uint32_t(ZPNow()));
}

TEST_F(SessionFakeTest, AnswersNamingUnknownObjectsEndTheOpen) {
    for (int named : {777, 32767}) {
        SCOPED_TRACE(named);
        lines.clear();
        StepSession session;
        session.SetConnection(c);
        int closes = s->Count(12);
        std::vector<uint8_t> dup(kMGPRecvRecord, 0);
        ZPStore16(dup.data() + 4, named);
        s->Reply(62, dup);
        s->Reply(62, dup);
        EXPECT_EQ(session.OpenObjectPriv(0, 4, false, false), 1081);
        EXPECT_EQ(s->Count(7), 2);  // the request and its one retry
        EXPECT_EQ(s->Count(12) - closes, 2);
        EXPECT_TRUE(Logged("Received open dup for unknown objID " + std::to_string(named)));
        EXPECT_EQ(session.GetInetObject(-1), nullptr);
        s->sent.clear();
        session.Logout(0, 0);
    }
}

TEST_F(SessionFakeTest, ExplicitUnknownObjIDsAreRefused) {
    StepSession session;
    session.SetConnection(c);
    EXPECT_EQ(session.WaitForObject(-1), 1015);
    EXPECT_EQ(session.WaitForObject(555), 1005);
    EXPECT_EQ(session.FillObject(-32768), 1005);
    EXPECT_EQ(session.OpenObject(1234, -1, false), 1005);
    EXPECT_EQ(session.RemoveObjID(1234, 0), 1005);
    EXPECT_TRUE(Logged("RemoveObjID: Removed 0 stored instances of ObjID 1234"));
    session.Logout(0, 0);
    StepSession none;
    EXPECT_EQ(none.WaitForObject(-1), 1027);
    EXPECT_TRUE(Logged("WaitForObject: Invalid conn obj"));
}

TEST_F(SessionFakeTest, AnswerOf1068TakesTheUnsolicitedObject) {
    StepSession session;
    session.SetConnection(c);
    s->Reply(7, OpenReply(1068, 0, 0));
    s->Reply(7, OpenReply(1068, 0, 0));
    s->Reply(60, OpenReply(0, 2, 44));
    ASSERT_EQ(session.OpenObjectPriv(0, 4, false, false), 0);
    EXPECT_EQ(s->Count(7), 2);
    CInetObject* o = session.GetInetObject(-1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ObjID, 44);
    // The object carries the request that asked for it, so a later equal open finds it.
    EXPECT_EQ(int16_t(ZPLoad16(o->ReqData.record)), 0);
    EXPECT_EQ(int16_t(ZPLoad16(o->ReqData.record + 2)), 4);
    EXPECT_EQ(o->ReqData.cls, 7u);
    session.Logout(0, 0);
}

// A field update waits for no answer, so its refusal may come after the session that sent it has
// done: the session takes it as it lets the pooled connection go, and the next session of the
// connection, which sent nothing refused, is not told of it.
TEST_F(SessionFakeTest, AnUpdateRefusedAfterItsSessionEndedStaysWithThatSession) {
    std::vector<uint8_t> refusal(kMGPRecvRecord, 0), answer(kMGPRecvRecord, 0);
    ZPStore16(refusal.data(), 1017);
    ZPStore16(refusal.data() + 2, 44);
    {
        StepSession first;
        first.SetConnection(c);
        s->Reply(7, OpenReply(0, 2, 44));
        ASSERT_EQ(first.OpenObjectPriv(0, 4, false, false), 0);
        ASSERT_EQ(first.WatchObject(-1, 0, 1), 0);  // an update (class 9), refused below
        EXPECT_TRUE(c->UpdatesUnconfirmed());
        // The core server refuses it, then answers the round trip that confirms what was sent.
        s->Reply(9, refusal);
        s->Reply(30, answer);
        const int lookups = s->Count(30);
        ASSERT_EQ(first.Logout(0, 30), 0);
        EXPECT_EQ(s->Count(30) - lookups, 1) << "the round trip of the session's own updates";
        EXPECT_TRUE(Logged("Logout: an update of this session was refused: 1017"));
        EXPECT_FALSE(c->UpdatesUnconfirmed());
    }
    StepSession next;
    next.SetConnection(c);
    s->Reply(30, answer);
    EXPECT_EQ(next.ConfirmSent(), 0);
    // A session with nothing unconfirmed lets the connection go without a round trip.
    const int lookups = s->Count(30);
    EXPECT_EQ(next.Logout(0, 30), 0);
    EXPECT_EQ(s->Count(30), lookups);
}

TEST_F(SessionFakeTest, IdleConnectionExpiresAtItsDeadline) {
    StepSession session;
    session.SetConnection(c);
    ASSERT_EQ(session.Logout(0, 30), 0);
    EXPECT_FALSE(c->fDisposeRequested);
    c->fIdleDeadline = c->GetServerClock();
    c->Poll(3);
    EXPECT_FALSE(c->fDisposeRequested);
    c->fIdleDeadline = c->GetServerClock() - 1;
    c->Poll(3);
    EXPECT_TRUE(c->fDisposeRequested);
}

TEST_F(SessionFakeTest, ObjectNumbersNearTheWrapRetireTheConnection) {
    StepSession session;
    session.SetConnection(c);
    c->fShareable = true;
    InetLoginInfo r;
    r.user = "alice";
    r.password = "Secret1";
    ASSERT_TRUE(InetClientPoolMatch(&r, c));
    s->Reply(7, OpenReply(0, 2, 32600));
    ASSERT_EQ(session.OpenObjectPriv(0, 4, false, false), 0);
    EXPECT_EQ(session.GetCurrentObjID(), 32600);
    c->Poll(0);
    EXPECT_TRUE(c->fFlaggedForDisconnect);
    EXPECT_FALSE(InetClientPoolMatch(&r, c));
    // The session keeps working on it until it lets go; then the connection goes.
    s->Reply(8, ObjData(32600, 24, -1, {}, true));
    EXPECT_EQ(session.WaitForObject(-1), 0);
    EXPECT_EQ(session.GetInetObject(-1)->State.state, kObjReady);
    EXPECT_EQ(session.Logout(0, 600), 0);
    EXPECT_TRUE(c->fDisposeRequested);
}

}  // namespace
