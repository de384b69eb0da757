// Closing objects against the core-server stand-in: a cached close that a second session's open
// finds, a close at the server that two sessions share, a silent server during a close, and an
// object the core server changed, which no later open is answered from.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "zp/zp_task.h"

namespace {

std::vector<std::string>* gLines = nullptr;

void CloseLog(int level, const char* format, ...) {
    if (!gLines || level > 6) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gLines->push_back(text);
}

struct LoggingSession : GatewaySession {
    LoggingSession() { fLog = CloseLog; }
};

class CloseCoreTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        gLines = &lines;
    }
    void TearDown() override {
        gLines = nullptr;
        CoreFixture::TearDown();
    }
    static std::vector<int16_t> Opened(CICMGConnObject* conn) {
        std::vector<int16_t> ids;
        for (CMGServObject* o = conn->fRegistry; o; o = o->fNext)
            if (o->ObjID >= 10) ids.push_back(o->ObjID);
        return ids;
    }
    int Count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines;
};

TEST_F(CloseCoreTest, ACachedCloseIsFoundByTheNextSession) {
    LoggingSession a, b;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(a.ConnectPooled(&r), 0);
    ASSERT_EQ(a.OpenTypedFolder(12), 0);
    CInetObject* folder = a.GetInetObject(-1);
    ASSERT_EQ(a.WaitForObject(-1), 0);
    int16_t id = folder->ObjID;
    EXPECT_EQ(a.CloseObject(300), 0);  // option 1, 300 seconds
    EXPECT_EQ(a.GetInetObject(-1), nullptr);
    // Still open on the connection, held by the cache.
    std::vector<int16_t> before = Opened(a.Connection());
    EXPECT_NE(std::find(before.begin(), before.end(), id), before.end());
    EXPECT_EQ(a.Connection()->FindInetObject(id), folder);

    ASSERT_EQ(b.ConnectPooled(&r), 0);
    ASSERT_EQ(b.Connection(), a.Connection());
    ASSERT_EQ(b.OpenTypedFolder(12), 0);
    EXPECT_EQ(b.GetInetObject(-1), folder);
    PollConnections(3);
    EXPECT_EQ(Opened(b.Connection()), before);  // no second object at the server
    // A close without delay lets it go.
    EXPECT_EQ(b.CloseObject(0), 0);
    PollConnections(5);
    EXPECT_EQ(b.Connection()->FindInetObject(id), nullptr);
}

// Two sessions on their own tasks, both holding the folder, both asking for its close.
struct TwoCloses {
    CloseCoreTest* test = nullptr;
    CoreFixture* fixture = nullptr;
    ZPErr result[2] = {-1, -1};
    int16_t id = -1;
    int done = 0;
    LoggingSession* s[2] = {nullptr, nullptr};
};
TwoCloses* gTwo = nullptr;

TEST_F(CloseCoreTest, TwoSessionsShareOneCloseAndItsResult) {
    LoggingSession a, b;
    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(a.ConnectPooled(&r), 0);
    ASSERT_EQ(b.ConnectPooled(&r), 0);
    ASSERT_EQ(a.OpenTypedFolder(12), 0);
    ASSERT_EQ(a.WaitForObject(-1), 0);
    ASSERT_EQ(b.OpenTypedFolder(12), 0);
    CInetObject* folder = a.GetInetObject(-1);
    ASSERT_EQ(b.GetInetObject(-1), folder);
    TwoCloses two;
    two.id = folder->ObjID;
    two.s[0] = &a;
    two.s[1] = &b;
    gTwo = &two;
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        for (intptr_t i = 0; i < 2; i++) {
                            ZPTaskCreate(0x100000, [](ZPTaskID t) {
                                int k = int(reinterpret_cast<intptr_t>(ZPTaskOwnerData(t)));
                                gTwo->result[k] = gTwo->s[k]->CloseObjectRequest(gTwo->id);
                                gTwo->done++;
                            }, reinterpret_cast<void*>(i));
                        }
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    gTwo = nullptr;
    EXPECT_EQ(two.done, 2);
    EXPECT_EQ(two.result[0], 0);
    EXPECT_EQ(two.result[1], 0);
    EXPECT_EQ(Count("Initiating close"), 1);
    EXPECT_EQ(Count("already issued"), 1);
    EXPECT_EQ(Count("Waiting for other sessions to close"), 1);  // the first waited for the second
    EXPECT_FALSE(a.Connection()->IsCloseInProgress(-1));
    PollConnections(3);
    EXPECT_EQ(a.Connection()->FindInetObject(two.id), nullptr);
    EXPECT_EQ(a.GetInetObject(-1), nullptr);
    EXPECT_EQ(b.GetInetObject(-1), nullptr);
}

TEST_F(CloseCoreTest, ASilentServerEndsTheCloseAtTheDeadline) {
    LoggingSession a;
    ASSERT_NE(OpenPath(a, "|/1:12"), nullptr);
    ASSERT_EQ(a.WaitForObject(-1), 0);
    InetClientSetReplyTimeout(1);
    ASSERT_EQ(ControlLine(control, "silent on"), "ok");
    EXPECT_EQ(a.CloseObjectRequest(-1), 1027);
    EXPECT_EQ(Count("no answer from the server"), 1);
    // The connection no longer waits on that close.
    EXPECT_FALSE(a.Connection()->IsCloseDone(-1));
    ASSERT_EQ(ControlLine(control, "silent off"), "ok");
}

// A folder let go without caching and opened again at once by its path: the close, still queued
// at the connection, reaches the server before the open. The server answers a path open of an
// object the connection holds with that object's number; had the open gone first, that would be
// the number the session has just given up, and the open would fail.
TEST_F(CloseCoreTest, AFolderClosedAndOpenedAgainAtOnceOpens) {
    LoggingSession a;
    for (int round = 0; round < 3; round++) {
        CInetObject* folder = OpenPath(a, "|/1:12");
        ASSERT_NE(folder, nullptr) << round;
        ASSERT_EQ(a.WaitForObject(-1), 0) << round;
        int16_t id = folder->ObjID;
        EXPECT_GE(id, 10);
        a.SetNoCacheOnClose(-1);
        ASSERT_EQ(a.CloseObject(0), 0);
        EXPECT_EQ(a.GetInetObject(-1), nullptr);
    }
    ASSERT_NE(OpenPath(a, "|/1:12"), nullptr);
    EXPECT_EQ(a.WaitForObject(-1), 0);
    EXPECT_EQ(Count("open dup for unknown"), 0);
    PollConnections(3);
    // One folder open at the server, not one per round.
    EXPECT_EQ(Opened(a.Connection()).size(), 1u);
}

// A file under the configuration folder that the core server changes while a session keeps it
// open (held, or let go with a delayed close that later opens are answered from).
class ChangedObjectCoreTest : public CloseCoreTest {
protected:
    static constexpr uint32_t kFileUID = 7010;
    void Seed(std::string* text) override {
        *text = "object 7010 102 FILE page.html\n"
                "data 7010 12 text old page\n"
                "object 7011 102 FILE other.html\n"
                "data 7011 12 text other page\n";
    }
    // The whole data fork of the session's current object, read from its start.
    static std::string ReadFile(LoggingSession& s) {
        std::string out;
        std::vector<uint8_t> buf(64);
        uint64_t n = buf.size();
        int32_t r = s.ReadObjectDataFresh(12, buf.data(), &n, 1);
        while (r == 0) {
            out.append(reinterpret_cast<const char*>(buf.data()), n);
            n = buf.size();
            r = s.ReadObjectData(12, buf.data(), &n, 1);
        }
        EXPECT_EQ(r, 3) << out;
        return out;
    }
    static bool Registered(CICMGConnObject* conn, const CMGServObject* object) {
        for (CMGServObject* o = conn->fRegistry; o; o = o->fNext)
            if (o == object) return true;
        return false;
    }
};

TEST_F(ChangedObjectCoreTest, ANoticeOfItsUniqueIDStopsTheReuseOfAnOpenObject) {
    struct Case {
        const char* what;
        uint32_t notice;  // the unique id the notice names (0: no notice)
        bool held;        // the first session still holds the file when the second opens it
        int32_t marked;   // objects the notice marks
        bool reused;      // the second open is answered from the first object
    };
    // A held object is the one the server answers the second open with: it is shared. Once its
    // holders let it go, even with a delay, a marked object goes at the server.
    const Case cases[] = {
        {"no notice, delayed close", 0, false, 0, true},
        {"notice of another object", 7011, false, 0, true},
        {"notice of the file, delayed close", kFileUID, false, 1, false},
        {"notice of the file, still held", kFileUID, true, 1, true},
        {"no notice, still held", 0, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ControlLine(control, "data 7010 12 old page"), "ok");
        LoggingSession a, b, later;
        CInetObject* first = OpenPath(a, "|/1:12|page.html");
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(a.WaitForObject(-1), 0);
        ASSERT_EQ(ReadFile(a), "old page");
        ASSERT_EQ(uint32_t(MLItem::GetFieldLong(&first->fOwnItem, 49)), kFileUID);
        if (!c.held) {
            ASSERT_EQ(a.CloseObject(300), 0);  // kept open for later opens
        }

        ASSERT_EQ(ControlLine(control, "data 7010 12 new page"), "ok");
        EXPECT_EQ(InetClientObjectChanged(c.notice), c.marked);
        PollConnections(3);
        // Let go with a delay, a changed object goes at the server at once; one held stays.
        EXPECT_EQ(Registered(a.Connection(), first), c.held || !c.marked);

        CInetObject* second = OpenPath(b, "|/1:12|page.html");
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(b.WaitForObject(-1), 0);
        // (A first object that went may leave its address to the second: only live ones compare.)
        if (c.reused) {
            EXPECT_EQ(second, first);
        }
        EXPECT_EQ(ReadFile(b), c.reused ? "old page" : "new page");
        // Every holder lets go with a delay: a marked object goes, another stays for later opens,
        // which then read the change once there was a notice.
        if (c.held) {
            ASSERT_EQ(a.CloseObject(300), 0);
        }
        ASSERT_EQ(b.CloseObject(300), 0);
        PollConnections(3);
        EXPECT_EQ(Registered(b.Connection(), second), !(c.marked && c.reused));
        ASSERT_NE(OpenPath(later, "|/1:12|page.html"), nullptr);
        ASSERT_EQ(later.WaitForObject(-1), 0);
        EXPECT_EQ(ReadFile(later), c.marked ? "new page" : "old page");
        ASSERT_EQ(later.CloseObject(0), 0);
        PollConnections(3);
        EXPECT_EQ(Count("open dup for unknown"), 0);
    }
}

TEST_F(CloseCoreTest, CloseRequestErrors) {
    LoggingSession a;
    EXPECT_EQ(a.CloseObjectRequest(-1), 1027);  // no connection
    ASSERT_NE(OpenPath(a, "|/1:12"), nullptr);
    EXPECT_EQ(a.CloseObjectRequest(999), 1005);
    a.CloseObject(0);
    EXPECT_EQ(a.CloseObjectRequest(-1), 1015);
}

}  // namespace
