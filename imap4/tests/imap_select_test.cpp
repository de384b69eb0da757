// SELECT, EXAMINE, CLOSE and UNSELECT through the dispatcher on the demo user's mailbox of the
// core-server stand-in: what each answers, and what becomes of the messages this session marked
// deleted (only CLOSE of a read-write selection removes them).
#include <gtest/gtest.h>

#include <string>

#include "data/item_kinds.h"
#include "imap4/imap_protocol.h"
#include "imap_core_host.h"
#include "inet_core_fixture.h"

namespace {

constexpr int64_t kPlainText = 302;   // "Plain text" in the demo mailbox
constexpr int64_t kSentNote = 312;    // "Sent note"

class IMAP4SelectTest : public CoreFixture {
  protected:
    void Login(GatewaySession& s) {
        ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    }
    // Runs one command line; the replies it sent.
    std::string Run(CIMAP4Protocol& p, CoreHost& h, const std::string& line) {
        h.out.clear();
        EXPECT_EQ(p.DispatchCommand(line), 0) << line;
        return h.out;
    }
    // Marks the message deleted for this session in the selected folder's listing.
    void SessionDelete(GatewaySession& s, CIMAP4Protocol& p, int64_t storeId) {
        int16_t box = p.Selection().objID;
        ASSERT_GE(box, 0);
        ASSERT_EQ(s.SetOpenInetObj(box, nullptr), 0);
        CRecordDataStore* rows = s.GetInetObject(box)->ListingStore();
        ASSERT_NE(rows, nullptr);
        for (int32_t i = 0; i < rows->RowCount(); i++) {
            MLItem* m = rows->GetItem(i);
            if (m && MLItem::GetItemID(m) == uint32_t(storeId)) {
                ASSERT_EQ(s.SessDeleteObject(int16_t(m->Index)), 0);
                return;
            }
        }
        FAIL() << "no row for " << storeId;
    }
    bool Exists(int64_t id) { return store.GetObject(id).has_value(); }
};

TEST_F(IMAP4SelectTest, SelectAnswersTheMailboxState) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    std::string out = Run(p, h, "a SELECT INBOX");
    // Ten visible messages; the one deleted on the server is not one of them. The first unread
    // message is the first one.
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "* 10 EXISTS");
    EXPECT_NE(out.find("* OK [UNSEEN 1] message 1 is first unseen\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("* OK [UIDVALIDITY 1] UIDs valid\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 36), "a OK [READ-WRITE] SELECT completed\r\n");
    EXPECT_EQ(p.Selection().messageCount, 10u);
    EXPECT_TRUE(p.Selection().inbox);
    // The reply index notes the mailbox's threaded messages; one in no thread answers nothing and
    // is not kept.
    size_t threaded = 0;
    for (const CoreObject& o : store.Children(store.GetObject(kPlainText)->parent)) {
        std::optional<CoreField> thread = store.GetField(o.id, 38, -1);
        if (IsMessageType(o.type) && !(store.Status(o.id) & 0x10) && thread && thread->value != std::string(8, '\0'))
            threaded++;
    }
    EXPECT_EQ(p.Selection().replies.Count(), threaded);

    out = Run(p, h, "b EXAMINE \"Nowhere\"");
    EXPECT_EQ(out.rfind("b NO EXAMINE could not open 'Nowhere', reason ", 0), 0u) << out;
    EXPECT_FALSE(p.Selection().Selected());
    EXPECT_EQ(Run(p, h, "c CLOSE"), "c OK CLOSE completed\r\n");
}

// The untagged responses of SELECT and EXAMINE and their tagged answer leave in one write.
TEST_F(IMAP4SelectTest, TheAnswerLeavesInOneWrite) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    for (const char* line : {"a SELECT INBOX", "b EXAMINE INBOX"}) {
        h.writes = 0;
        std::string out = Run(p, h, line);
        EXPECT_NE(out.find("* 10 EXISTS\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" completed\r\n"), std::string::npos) << out;
        EXPECT_EQ(h.writes, 1) << line;
        EXPECT_EQ(h.holds, 0);
    }
}

TEST_F(IMAP4SelectTest, OnlyCloseOfAReadWriteSelectionRemovesDeletedMessages) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    int depth = s.StackDepth();

    // Selecting again undoes the marks: nothing is expunged.
    Run(p, h, "a SELECT INBOX");
    SessionDelete(s, p, kPlainText);
    EXPECT_NE(Run(p, h, "b EXAMINE INBOX").find("b OK [READ-ONLY] EXAMINE completed"), std::string::npos);
    EXPECT_TRUE(Exists(kPlainText));
    // ...and the mark is gone: CLOSE after a new SELECT removes nothing.
    Run(p, h, "c SELECT INBOX");
    EXPECT_EQ(Run(p, h, "d CLOSE"), "d OK CLOSE completed\r\n");
    EXPECT_TRUE(Exists(kPlainText));

    // UNSELECT keeps them too.
    Run(p, h, "e SELECT INBOX");
    SessionDelete(s, p, kPlainText);
    EXPECT_EQ(Run(p, h, "f UNSELECT"), "f OK UNSELECT completed\r\n");
    EXPECT_TRUE(Exists(kPlainText));

    // CLOSE of a read-only selection deletes nothing.
    Run(p, h, "g EXAMINE INBOX");
    SessionDelete(s, p, kSentNote);
    Run(p, h, "h CLOSE");
    EXPECT_TRUE(Exists(kSentNote));

    // CLOSE of a read-write selection removes the marked message, and only it.
    Run(p, h, "i SELECT INBOX");
    SessionDelete(s, p, kSentNote);
    EXPECT_EQ(Run(p, h, "j CLOSE"), "j OK CLOSE completed\r\n");
    EXPECT_FALSE(Exists(kSentNote) && !(store.Status(kSentNote) & 0x10));
    EXPECT_TRUE(Exists(kPlainText));
    EXPECT_FALSE(p.Selection().Selected());
    EXPECT_EQ(s.StackDepth(), depth);
}

TEST_F(IMAP4SelectTest, BadFetchAnswersCountAgainstTheSession) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    IMAP4Settings settings;
    settings.badCommandLimit = 4;
    CIMAP4Protocol p(&h, settings);
    EXPECT_EQ(Run(p, h, "a FETCH 1 FLAGS"), "a BAD [CLIENTBUG] FETCH folder not open\r\n");
    Run(p, h, "b SELECT INBOX");
    EXPECT_EQ(Run(p, h, "c FETCH 99 FLAGS"), "c BAD [CLIENTBUG] FETCH invalid sequence\r\n");
    EXPECT_EQ(Run(p, h, "d FETCH 1 (FLAGS"), "d BAD [CLIENTBUG] FETCH bad/missing parameters\r\n");
    EXPECT_EQ(p.BadCommands(), 3);
    EXPECT_FALSE(p.CloseRequested());
    EXPECT_EQ(Run(p, h, "e FETCH 1 BOGUS"), "e BAD FETCH parameters BOGUS unknown\r\n");
    EXPECT_TRUE(p.CloseRequested());
}

TEST_F(IMAP4SelectTest, IdleTimeoutUndoesThisSessionsDeletions) {
    GatewaySession s;
    Login(s);
    // Closed folders stay cached for a while, listing and marks with them.
    s.fContainerCloseDelay = 60;
    CoreHost h(&s);
    int depth = s.StackDepth();
    {
        CIMAP4Protocol p(&h, IMAP4Settings{});
        Run(p, h, "a SELECT INBOX");
        SessionDelete(s, p, kPlainText);
        h.out.clear();
        p.OnIdleTimeout();
        EXPECT_EQ(h.out, "* BYE autologout; exceeded maximum idle time\r\n");
        EXPECT_TRUE(p.CloseRequested());
        EXPECT_FALSE(p.Selection().Selected());
    }
    // The mailbox was closed and nothing removed.
    EXPECT_EQ(s.StackDepth(), depth);
    EXPECT_TRUE(Exists(kPlainText));
    // The mark itself is gone: selecting the mailbox again on the same core connection and closing
    // it (which removes what is still marked) keeps the message.
    CIMAP4Protocol again(&h, IMAP4Settings{});
    Run(again, h, "b SELECT INBOX");
    EXPECT_EQ(Run(again, h, "c CLOSE"), "c OK CLOSE completed\r\n");
    EXPECT_TRUE(Exists(kPlainText));
    EXPECT_FALSE(store.Status(kPlainText) & 0x10);
}

}  // namespace
