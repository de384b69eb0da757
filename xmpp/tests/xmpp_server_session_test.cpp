// The core-server half against the core-server stand-in seeded with the demo organisation: the
// login over a pooled connection of its own and its refusals, the user's containers opened once,
// the profile and the "Now Playing" conference, and the list events handed to the delivery hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "xmpp/xmpp_server.h"

namespace {

constexpr uint32_t kDemoCid = 1004, kBobCid = 1002;

// Records what the events hand on.
class RecordingServerSession : public XMPPServerSession {
  public:
    RecordingServerSession() : XMPPServerSession(nullptr) {}
    std::vector<std::string> seen;

  protected:
    int ProcessMessage(MLItem* item, bool backlog) override {
        seen.push_back("message " + Name(item) + (backlog ? " backlog" : ""));
        return 0;
    }
    int OpenIMFolder(MLItem* item) override {
        seen.push_back("open conversation " + std::to_string(MLItem::GetStatus(item) & 0x80));
        return 0;
    }
    int ProcessIMFolder(MLItem* item) override {
        seen.push_back("conversation " + std::to_string(item->SubType));
        return 0;
    }
    int AddPerson(uint32_t cid, MLItem*) override {
        seen.push_back("person " + std::to_string(cid));
        return 0;
    }
    int ProcessUserStatusUpdate(MLItem* item) override {
        seen.push_back("status " + std::to_string(GetItemCID(item)));
        return XMPPServerSession::ProcessUserStatusUpdate(item);
    }

  private:
    static std::string Name(MLItem* item) {
        const uint8_t* p = MLItem::GetFieldPtr(item, 8010);
        return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : "";
    }
};

// The pooled connections of the XMPP logins.
size_t XMPPConnections() {
    size_t n = 0;
    for (CICMGConnObject* c : InetClientPoolConnections())
        if (c->fService == 10 && !c->fDisposeRequested) n++;
    return n;
}

class XMPPServerSessionTest : public CoreFixture {};

TEST_F(XMPPServerSessionTest, LoginTakesAConnectionOfItsOwnAndTheSessionGivesItBack) {
    {
        XMPPServerSession a(nullptr), b(nullptr);
        EXPECT_EQ(a.CheckForAsyncRiveruz(), 0);  // no login tried yet: nothing to end
        EXPECT_EQ(a.LoginState(), kXMPPLoginNotTried);
        ASSERT_EQ(a.Login("demo", "demo-pass"), 0);
        ASSERT_EQ(b.Login("demo", "demo-pass"), 0);
        EXPECT_EQ(a.LoginState(), kXMPPLoginTried);
        EXPECT_TRUE(a.IsLoggedIn());
        EXPECT_EQ(a.UserCID(), kDemoCid);
        // Two logins of one user, two connections: nothing a session opens is shared.
        EXPECT_NE(a.Connection(), b.Connection());
        EXPECT_EQ(XMPPConnections(), 2u);
        EXPECT_EQ(a.CheckForAsyncRiveruz(), 0);
    }
    EXPECT_EQ(XMPPConnections(), 0u);
}

TEST_F(XMPPServerSessionTest, RefusedLoginsEndTheSessionAndLeaveNoConnection) {
    struct Case {
        std::string user, password;
    } cases[] = {
        {"demo", "wrong"},
        {"nobody", "demo-pass"},
        {std::string(64, 'd'), "demo-pass"},
        {"demo", std::string(28, 'p')},
    };
    for (const Case& c : cases) {
        XMPPServerSession s(nullptr);
        EXPECT_NE(s.Login(c.user, c.password), 0) << c.user;
        EXPECT_FALSE(s.IsLoggedIn());
        EXPECT_EQ(s.CheckForAsyncRiveruz(), 1010) << c.user;
        EXPECT_EQ(XMPPConnections(), 0u) << c.user;
    }
    // Refused without asking, as for credentials that cannot be passed on.
    XMPPServerSession s(nullptr);
    s.RefuseLogin();
    EXPECT_EQ(s.CheckForAsyncRiveruz(), 1010);
}

TEST_F(XMPPServerSessionTest, ContainersNeedALoginAndOpenOnce) {
    XMPPServerSession s(nullptr);
    EXPECT_EQ(s.OpenUserDesktop(), 1010);
    EXPECT_EQ(s.OpenMailbox(), 1010);
    EXPECT_EQ(s.OpenChatCollection(), 1010);
    EXPECT_EQ(s.OpenBookmarksFolder(), 1010);
    ASSERT_EQ(s.Login("demo", "demo-pass"), 0);
    ASSERT_EQ(s.OpenUserDesktop(), 0);
    int16_t desktop = s.DesktopID();
    ASSERT_GE(desktop, 0);
    EXPECT_EQ(s.OpenUserDesktop(), 0);
    EXPECT_EQ(s.DesktopID(), desktop);
    ASSERT_EQ(s.OpenMailbox(), 0);
    int16_t mailbox = s.MailboxID();
    ASSERT_GE(mailbox, 0);
    EXPECT_NE(mailbox, desktop);
    EXPECT_EQ(s.OpenMailbox(), 0);
    EXPECT_EQ(s.MailboxID(), mailbox);
    ASSERT_EQ(s.StartIMContainers(), 0);
    int16_t collection = s.IMCollectionID();
    ASSERT_GE(collection, 0);
    EXPECT_EQ(s.StartIMContainers(), 0);
    EXPECT_EQ(s.IMCollectionID(), collection);
    ASSERT_EQ(s.OpenBookmarksFolder(), 0);
    ASSERT_GE(s.BookmarksID(), 0);
    // The bookmarks folder lists demo's one bookmark.
    MLItem* item = s.GetListingItem(false);
    ASSERT_NE(item, nullptr);
    const uint8_t* name = MLItem::GetFieldPtr(item, 8010);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "Demo site");
    EXPECT_EQ(s.GetListingItem(true), nullptr);
}

TEST_F(XMPPServerSessionTest, ProfilesAndTheNowPlayingConference) {
    XMPPServerSession s(nullptr);
    ASSERT_EQ(s.Login("demo", "demo-pass"), 0);
    for (uint32_t cid : {0u, kDemoCid, kBobCid}) {
        ASSERT_EQ(s.OpenUserProfile(cid), 0) << cid;
        const uint8_t* name = MLItem::GetFieldPtr(s.GetObjectItem(-1), 8010);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "MGXResume") << cid;
        s.CloseObject(-1);
    }
    MLItem* playing = nullptr;
    ASSERT_EQ(s.LocateSpecialContainer(&playing), 0);
    ASSERT_NE(playing, nullptr);
    EXPECT_EQ(playing->ObjType, 1);
    EXPECT_EQ(MLItem::GetFieldLong(playing, 8098), 5002);
    // dave's desktop has no such conference.
    XMPPServerSession dave(nullptr);
    ASSERT_EQ(dave.Login("dave", "Dave-Pass-9"), 0);
    MLItem* none = reinterpret_cast<MLItem*>(&dave);
    EXPECT_EQ(dave.LocateSpecialContainer(&none), -1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(XMPPServerSessionTest, ListEventsReachTheirHooks) {
    RecordingServerSession s;
    ASSERT_EQ(s.Login("demo", "demo-pass"), 0);
    ASSERT_EQ(s.StartIMContainers(), 0);
    ASSERT_EQ(s.OpenMailbox(), 0);
    ASSERT_EQ(s.RequestAsyncRiveruz(s.DesktopID()), 0);
    EXPECT_EQ(s.CheckForAsyncRiveruz(), 0);
    s.seen.clear();
    // A message from bob makes a conversation folder in demo's collection.
    ASSERT_EQ(ControlLine(control, "im bob demo Ping|Are you there?").substr(0, 3), "ok ");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(s.CheckForAsyncRiveruz(), 0);
        return !s.seen.empty();
    }));
    EXPECT_EQ(s.seen.front(), "conversation 71");
    // A changed status text of a person on demo's desktop.
    s.seen.clear();
    ASSERT_EQ(ControlLine(control, "presence alice In a meeting").substr(0, 3), "ok ");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(s.CheckForAsyncRiveruz(), 0);
        return !s.seen.empty();
    }));
    EXPECT_EQ(s.seen.front(), "status 1001");
    // A new person on the desktop, with the CID of its row.
    s.seen.clear();
    ASSERT_EQ(ControlLine(control, "person demo dave").substr(0, 6), "error ");  // dave has no profile
    ASSERT_EQ(ControlLine(control, "person demo carol").substr(0, 3), "ok ");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(s.CheckForAsyncRiveruz(), 0);
        return !s.seen.empty();
    }));
    EXPECT_EQ(s.seen.front(), "person 1003");
}

TEST(XMPPItemCID, UIDFirstThenTheClientIdFieldsAndKeptInTheUID) {
    MLItem a;
    a.UID = 77;
    EXPECT_EQ(XMPPServerSession::GetItemCID(&a), 77u);
    MLItem none;
    EXPECT_EQ(XMPPServerSession::GetItemCID(&none), 0u);
    EXPECT_EQ(XMPPServerSession::GetItemCID(nullptr), 0u);
}

}  // namespace
