// Closing objects against the core-server stand-in: a cached close that a second session's open
// finds, a close at the server that two sessions share, and a silent server during a close.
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

TEST_F(CloseCoreTest, CloseRequestErrors) {
    LoggingSession a;
    EXPECT_EQ(a.CloseObjectRequest(-1), 1027);  // no connection
    ASSERT_NE(OpenPath(a, "|/1:12"), nullptr);
    EXPECT_EQ(a.CloseObjectRequest(999), 1005);
    a.CloseObject(0);
    EXPECT_EQ(a.CloseObjectRequest(-1), 1015);
}

}  // namespace
