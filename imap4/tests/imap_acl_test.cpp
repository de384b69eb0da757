// The access-list commands through the dispatcher on the core-server stand-in: each one closes
// everything it opened (the folder's parent and its access list), whether it answers OK or NO, so
// that a session that ran them holds no object it did not hold before.
#include <gtest/gtest.h>

#include <string>

#include "imap4/imap_protocol.h"
#include "imap_core_host.h"
#include "inet_core_fixture.h"

namespace {

class IMAP4ACLTest : public CoreFixture {
  protected:
    std::string Run(CIMAP4Protocol& p, CoreHost& h, const std::string& line) {
        h.out.clear();
        EXPECT_EQ(p.DispatchCommand(line), 0) << line;
        return h.out;
    }
    // The tagged reply's status word ("OK", "NO" or "BAD").
    static std::string Status(const std::string& out, const std::string& tag) {
        size_t at = out.rfind(tag + " ");
        if (at == std::string::npos) return "";
        size_t from = at + tag.size() + 1;
        return out.substr(from, out.find(' ', from) - from);
    }
};

TEST_F(IMAP4ACLTest, EveryCommandClosesWhatItOpened) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_EQ(s.GetCurrentObjID(), -1);
    ASSERT_EQ(s.StackDepth(), 0);
    ASSERT_EQ(Status(Run(p, h, "c CREATE Shared/Team"), "c"), "OK") << h.out;
    EXPECT_EQ(s.GetCurrentObjID(), -1);

    struct {
        const char* line;
        const char* status;
    } cases[] = {
        {"a1 GETACL INBOX", "OK"},
        {"a2 GETACL Shared/Team", "OK"},
        {"a3 GETACL Shared", "OK"},
        {"a4 MYRIGHTS INBOX", "OK"},
        {"a5 MYRIGHTS Shared/Team", "OK"},
        {"a6 SETACL Shared/Team alice lr", "OK"},
        {"a7 LISTRIGHTS Shared/Team alice", "OK"},
        {"a8 SETACL Shared/Team alice -r", "OK"},
        {"a9 DELETEACL Shared/Team alice", "OK"},
        {"b1 LISTRIGHTS Shared/Team nobody", "NO"},
        {"b2 GETACL Shared/Missing", "NO"},  // the parent opens, the leaf is not there
        {"b3 GETACL Nowhere/At/All", "NO"},  // the parent does not open
        {"b4 MYRIGHTS Nowhere", "NO"},
    };
    for (const auto& c : cases) {
        std::string tag = std::string(c.line).substr(0, 2);
        std::string out = Run(p, h, c.line);
        EXPECT_EQ(Status(out, tag), c.status) << c.line << "\n" << out;
        EXPECT_EQ(s.GetCurrentObjID(), -1) << c.line;
        EXPECT_EQ(s.StackDepth(), 0) << c.line;
    }
    // The folders are as usable as before: selected, renamed and deleted.
    EXPECT_EQ(Status(Run(p, h, "d1 SELECT Shared/Team"), "d1"), "OK") << h.out;
    EXPECT_EQ(Status(Run(p, h, "d2 CLOSE"), "d2"), "OK") << h.out;
    EXPECT_EQ(Status(Run(p, h, "d3 RENAME Shared/Team Shared/Crew"), "d3"), "OK") << h.out;
    EXPECT_EQ(Status(Run(p, h, "d4 DELETE Shared/Crew"), "d4"), "OK") << h.out;
    EXPECT_EQ(Status(Run(p, h, "d5 DELETE Shared"), "d5"), "OK") << h.out;
    EXPECT_EQ(s.GetCurrentObjID(), -1);
}

// With a mailbox selected, the commands leave the selection as it was.
TEST_F(IMAP4ACLTest, TheSelectionStaysOpen) {
    GatewaySession s;
    ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_EQ(Status(Run(p, h, "a SELECT INBOX"), "a"), "OK") << h.out;
    int16_t current = s.GetCurrentObjID();
    int32_t depth = s.StackDepth();
    for (const char* line : {"b GETACL INBOX", "b MYRIGHTS INBOX", "b GETACL Nowhere/At/All"}) {
        Run(p, h, line);
        EXPECT_EQ(s.GetCurrentObjID(), current) << line;
        EXPECT_EQ(s.StackDepth(), depth) << line;
    }
    EXPECT_EQ(Status(Run(p, h, "c CLOSE"), "c"), "OK") << h.out;
}

}  // namespace
