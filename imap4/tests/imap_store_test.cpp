// STORE, COPY and EXPUNGE through the dispatcher on the demo user's mailbox of the core-server
// stand-in: the replies, what reaches the store, and that every command leaves the session's
// object stack and the selection as it found them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imap4/imap_protocol.h"
#include "../src/selected_state.h"
#include "imap_core_host.h"
#include "inet_core_fixture.h"

namespace {

// A folder "Work" on the demo user's desktop with three messages, numbered 1, 2 and 3 by SELECT:
// unread; read and flagged; read. Each has a thread of its own.
constexpr int64_t kFirst = 7001;
constexpr int64_t kSecond = 7002;
constexpr int64_t kThird = 7003;

class IMAP4StoreTest : public CoreFixture {
  protected:
    void Seed(std::string* text) override {
        *text = "object 7000 300 FOLDER Work\n";
        const char* status[] = {"0x80", "0x40", "0"};
        for (int i = 0; i < 3; i++) {
            std::string n = std::to_string(kFirst + i);
            *text += "object " + n + " 7000 MESSAGE Note " + n + "\nfield " + n + " 1001 -1 text Note " + n +
                     "\nfield " + n + " 38 -1 hex 00000000000070" + std::to_string(10 + i) + "\ndata " + n +
                     " 6 text Body " + n + "\\n\nstatus " + n + " " + status[i] + "\n";
        }
    }
    void Login(GatewaySession& s) {
        ASSERT_EQ(LoginAs(s, "demo", "demo-pass"), 0);
    }
    // Runs one command line to its end (a walking command takes its steps on quiet turns, as the
    // session gives them); the replies it sent.
    std::string Run(CIMAP4Protocol& p, CoreHost& h, const std::string& line) {
        h.out.clear();
        EXPECT_EQ(p.DispatchCommand(line), 0) << line;
        for (int steps = 0; p.HandlerRunning() && steps < 1000; steps++) EXPECT_EQ(p.HandleEvent(kInetNoEvent, 0), 0);
        EXPECT_FALSE(p.HandlerRunning()) << line;
        return h.out;
    }
    bool Exists(int64_t id) { return store.GetObject(id).has_value(); }
    std::string DatabasePath() { return scratch.path() + "/db"; }
    // One value as the store holds it now, read on a connection of the test's own, past the server
    // (the server's store object would wait for the server's own writes): the first column of the
    // first row of sql with object bound to its parameter; empty without a row.
    std::string StoredValue(const char* sql, int64_t object) {
        sqlite3* c = nullptr;
        std::string value;
        if (sqlite3_open_v2(DatabasePath().c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* q = nullptr;
            if (sqlite3_prepare_v2(c, sql, -1, &q, nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(q, 1, object);
                if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_type(q, 0) != SQLITE_NULL)
                    value.assign(static_cast<const char*>(sqlite3_column_blob(q, 0)), size_t(sqlite3_column_bytes(q, 0)));
            }
            sqlite3_finalize(q);
        }
        sqlite3_close(c);
        return value;
    }
    // A message's status word as the store holds it now (0 without a row), read past the server.
    uint16_t StoredStatus(int64_t message) {
        std::string word = StoredValue("SELECT word FROM status WHERE object=?", message);
        return word.empty() ? 0 : uint16_t(std::stoul(word));
    }
};

// Makes the core server slow to write, as a loaded machine does, to a size a test sees: a second
// connection to the store holds its write lock for a while from construction (a second unless
// told), so that a write of the server waits for it. Shorter than the store's own wait for a lock
// (5 s), the server's write goes through after it; longer, the store refuses the write. Held() is
// false when the lock could not be taken.
class SlowStore {
  public:
    explicit SlowStore(const std::string& db, int milliseconds = 1000) {
        std::promise<bool> locked;
        std::future<bool> held = locked.get_future();
        fHolder = std::thread([db, milliseconds, locked = std::move(locked)]() mutable {
            sqlite3* c = nullptr;
            bool ok = sqlite3_open(db.c_str(), &c) == SQLITE_OK && sqlite3_busy_timeout(c, 5000) == SQLITE_OK &&
                      sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
            locked.set_value(ok);
            if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(c);
        });
        fHeld = held.get();
    }
    ~SlowStore() { fHolder.join(); }
    SlowStore(const SlowStore&) = delete;
    SlowStore& operator=(const SlowStore&) = delete;
    bool Held() const { return fHeld; }

  private:
    std::thread fHolder;
    bool fHeld = false;
};

TEST_F(IMAP4StoreTest, DeletedMarksGoWithExpungeNumberedAsTheClientCounts) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_NE(Run(p, h, "a SELECT Work").find("a OK [READ-WRITE]"), std::string::npos);
    int depth = s.StackDepth();
    const uint32_t count = p.Selection().messageCount;
    EXPECT_EQ(Run(p, h, "b UID STORE 7001,7003 +FLAGS.SILENT (\\Deleted)"), "b OK STORE completed\r\n");
    EXPECT_EQ(p.Selection().sessionDeleted, 2);
    // The flags shown are those of the seed.
    EXPECT_EQ(Run(p, h, "c STORE 1:3 -FLAGS (\\Deleted)"),
              "* 1 FETCH (FLAGS ())\r\n* 2 FETCH (FLAGS (\\Seen \\Flagged))\r\n* 3 FETCH (FLAGS (\\Seen))\r\n"
              "c OK STORE completed\r\n");
    EXPECT_EQ(p.Selection().sessionDeleted, 0);
    EXPECT_EQ(Run(p, h, "d STORE 1,3 +FLAGS (\\Deleted)"),
              "* 1 FETCH (FLAGS (\\Deleted))\r\n* 3 FETCH (FLAGS (\\Seen \\Deleted))\r\nd OK STORE completed\r\n");
    // Nothing left the store yet.
    EXPECT_TRUE(Exists(kFirst));
    EXPECT_TRUE(Exists(kThird));
    // Message 3 is message 2 once message 1 has gone.
    EXPECT_EQ(Run(p, h, "e EXPUNGE"), "* 1 EXPUNGE\r\n* 2 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
    EXPECT_FALSE(Exists(kFirst));
    EXPECT_TRUE(Exists(kSecond));
    EXPECT_FALSE(Exists(kThird));
    EXPECT_EQ(p.Selection().messageCount, count - 2);
    EXPECT_EQ(Run(p, h, "f FETCH 1 (UID)"), "* 1 FETCH (UID 7002)\r\nf OK FETCH completed\r\n");
    EXPECT_EQ(Run(p, h, "g EXPUNGE"), "g OK EXPUNGE completed\r\n");
    EXPECT_EQ(s.StackDepth(), depth);
}

// A keyword stored by STORE is in the store when the command answers OK, also while the core
// server is slow to write it: a client that opens the mailbox on another connection right after
// that OK must find it.
TEST_F(IMAP4StoreTest, KeywordIsStoredBeforeStoreAnswersOk) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_NE(Run(p, h, "a SELECT Work").find("a OK [READ-WRITE]"), std::string::npos);
    // The kept flags of the first message as the store holds them now.
    auto kept = [this] { return StoredValue("SELECT value FROM fields WHERE object=? AND field=8310", kFirst); };
    ASSERT_EQ(kept().find("$Label1"), std::string::npos);
    std::string reply, now;
    {
        SlowStore slow(DatabasePath());
        ASSERT_TRUE(slow.Held());
        reply = Run(p, h, "b STORE 1 +FLAGS ($Label1)");
        now = kept();
    }
    EXPECT_EQ(reply, "* FLAGS (\\Answered \\Deleted \\Seen \\Flagged \\Draft \\Recent $Label1)\r\n"
                     "* 1 FETCH (FLAGS ($Label1))\r\nb OK STORE completed\r\n");
    EXPECT_NE(now.find("$Label1"), std::string::npos) << "stored: " << now;
}

// \Seen and \Flagged are in the store when STORE answers OK, also while the core server is slow
// to write them: the unread mark (0x80) and the flagged bit (0x40) of each message's status word,
// read past the server right after the OK. The cases run in turn on the seed (1 unread, 2 read
// and flagged, 3 read), each on what the ones before left.
TEST_F(IMAP4StoreTest, FlagsAreStoredBeforeStoreAnswersOk) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_NE(Run(p, h, "a SELECT Work").find("a OK [READ-WRITE]"), std::string::npos);
    struct Stored {
        int64_t message;
        uint16_t status;  // the unread and flagged bits the store must hold after the OK
    };
    const struct {
        const char* line;
        const char* reply;
        std::vector<Stored> stored;
    } cases[] = {
        {"b STORE 1 +FLAGS (\\Flagged)", "* 1 FETCH (FLAGS (\\Flagged))\r\nb OK STORE completed\r\n",
         {{kFirst, 0xC0}}},
        {"c STORE 2 -FLAGS (\\Flagged)", "* 2 FETCH (FLAGS (\\Seen))\r\nc OK STORE completed\r\n", {{kSecond, 0}}},
        {"d STORE 3 -FLAGS (\\Seen)", "* 3 FETCH (FLAGS ())\r\nd OK STORE completed\r\n", {{kThird, 0x80}}},
        {"e STORE 1 +FLAGS (\\Seen)", "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\ne OK STORE completed\r\n",
         {{kFirst, 0x40}}},
        {"f UID STORE 7002 +FLAGS.SILENT (\\Flagged)", "f OK STORE completed\r\n", {{kSecond, 0x40}}},
        // Several messages and both flags in one command: every write is in before the OK.
        {"g STORE 1:3 FLAGS (\\Flagged)",
         "* 1 FETCH (FLAGS (\\Flagged))\r\n* 2 FETCH (FLAGS (\\Flagged))\r\n* 3 FETCH (FLAGS (\\Flagged))\r\n"
         "g OK STORE completed\r\n",
         {{kFirst, 0xC0}, {kSecond, 0xC0}, {kThird, 0xC0}}},
        {"h STORE 1:3 FLAGS (\\Seen)",
         "* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (FLAGS (\\Seen))\r\n"
         "h OK STORE completed\r\n",
         {{kFirst, 0}, {kSecond, 0}, {kThird, 0}}},
    };
    for (const auto& c : cases) {
        std::string reply;
        std::vector<uint16_t> now;
        {
            SlowStore slow(DatabasePath());
            ASSERT_TRUE(slow.Held()) << c.line;
            reply = Run(p, h, c.line);
            for (const Stored& want : c.stored) now.push_back(StoredStatus(want.message));
        }
        EXPECT_EQ(reply, c.reply) << c.line;
        for (size_t i = 0; i < c.stored.size(); i++)
            EXPECT_EQ(now[i] & 0xC0, c.stored[i].status) << c.line << ": message " << c.stored[i].message;
    }
}

// A flag write the store refuses (its lock held past the store's own wait for it) answers NO, and
// no FETCH response claims the flag.
TEST_F(IMAP4StoreTest, RefusedFlagAnswersNo) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_NE(Run(p, h, "a SELECT Work").find("a OK [READ-WRITE]"), std::string::npos);
    std::string reply;
    {
        SlowStore slow(DatabasePath(), 6500);
        ASSERT_TRUE(slow.Held());
        reply = Run(p, h, "b STORE 1 +FLAGS (\\Flagged)");
    }
    EXPECT_EQ(reply.find("FETCH"), std::string::npos) << reply;
    EXPECT_EQ(reply.rfind("b NO ", 0), 0u) << reply;
    EXPECT_EQ(StoredStatus(kFirst) & 0x40, 0) << reply;
}

// A STORE whose writes the core server never confirms answers NO, and claims no flags in FETCH
// responses: the server here takes requests and answers none of them, and the session's wait for
// an answer ends at the reply limit.
TEST_F(IMAP4StoreTest, UnconfirmedFlagsAnswerNo) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_NE(Run(p, h, "a SELECT Work").find("a OK [READ-WRITE]"), std::string::npos);
    InetClientSetReplyTimeout(1);
    ASSERT_EQ(ControlLine(control, "silent on"), "ok");
    std::string reply = Run(p, h, "b STORE 1 +FLAGS (\\Flagged)");
    EXPECT_EQ(ControlLine(control, "silent off"), "ok");
    EXPECT_EQ(reply.find("FETCH"), std::string::npos) << reply;
    EXPECT_EQ(reply.rfind("b NO ", 0), 0u) << reply;
    // Nothing reached the store.
    EXPECT_EQ(StoredStatus(kFirst) & 0x40, 0) << reply;
}

// 0 is neither a message number nor a UID; the highest 32-bit number is a number like any other,
// not "*": past the mailbox it matches nothing, while "*" still names the last message.
TEST_F(IMAP4StoreTest, ZeroIsBadAndNumbersPastTheMailboxMatchNothing) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    ASSERT_NE(Run(p, h, "a SELECT Work").find("a OK [READ-WRITE]"), std::string::npos);
    ASSERT_EQ(p.Selection().messageCount, 3u);
    const uint16_t third = store.Status(kThird);
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"b FETCH 0 (UID)", "b BAD [CLIENTBUG] FETCH invalid sequence\r\n"},
        {"c FETCH 0:2 (UID)", "c BAD [CLIENTBUG] FETCH invalid sequence\r\n"},
        {"d STORE 0 +FLAGS (\\Deleted)", "d BAD [CLIENTBUG] STORE invalid sequence\r\n"},
        {"e UID FETCH 0:* (UID)", "e BAD [CLIENTBUG] FETCH invalid sequence\r\n"},
        {"f UID STORE 0 +FLAGS (\\Deleted)", "f BAD [CLIENTBUG] STORE invalid sequence\r\n"},
        {"g FETCH 4294967295 (UID)", "g BAD [CLIENTBUG] FETCH invalid sequence\r\n"},
        {"h UID FETCH 4294967295 (UID)", "h OK FETCH completed\r\n"},
        {"i UID STORE 4294967295 +FLAGS (\\Flagged)", "i OK STORE completed\r\n"},
        {"j STORE 4294967295 +FLAGS (\\Flagged)", "j OK STORE completed\r\n"},
        {"jj STORE 4294967295 +FLAGS (\\Deleted)", "jj OK STORE completed\r\n"},
        {"k FETCH * (UID)", "* 3 FETCH (UID 7003)\r\nk OK FETCH completed\r\n"},
        {"l UID FETCH 7003:4294967295 (UID)", "* 3 FETCH (UID 7003)\r\nl OK FETCH completed\r\n"},
        {"m UID FETCH 4294967295:* (UID)", "* 3 FETCH (UID 7003)\r\nm OK FETCH completed\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Run(p, h, c.line), c.reply) << c.line;
    // Nothing was marked: the last message is as it was, and no message waits for EXPUNGE.
    EXPECT_EQ(p.Selection().sessionDeleted, 0);
    EXPECT_EQ(store.Status(kThird), third);
    EXPECT_EQ(Run(p, h, "n EXPUNGE"), "n OK EXPUNGE completed\r\n");
    EXPECT_TRUE(Exists(kThird));
}

TEST_F(IMAP4StoreTest, CopyLeavesTheSelectionAndTheStackAsTheyWere) {
    GatewaySession s;
    Login(s);
    CoreHost h(&s);
    CIMAP4Protocol p(&h, IMAP4Settings{});
    Run(p, h, "a SELECT Work");
    int depth = s.StackDepth();
    int16_t box = p.Selection().objID;
    size_t archived = store.Children(store.GetObject(kFirst)->parent).size();
    // Archive's messages, counted through the gateway before the copy.
    std::string before = Run(p, h, "x STATUS Archive (MESSAGES)");
    size_t at = before.find("MESSAGES ");
    ASSERT_NE(at, std::string::npos) << before;
    unsigned long archive = std::stoul(before.substr(at + 9));
    ASSERT_GE(archive, 1u);
    EXPECT_EQ(s.GetCurrentObjID(), p.Selection().objID);
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"b COPY 1 Nowhere", "b NO [TRYCREATE] COPY 'Nowhere' does not exist\r\n"},
        {"c UID COPY 99999 Work", "c OK COPY completed\r\n"},
        {"d COPY 99 Work", "d BAD COPY invalid sequence\r\n"},
        // Copies that were made answer COPYUID: checked below against the store.
        {"e COPY 1,3 Work", nullptr},
        {"g COPY 2 Archive", nullptr},
    };
    std::map<std::string, std::string> copyReplies;
    for (const auto& c : cases) {
        if (c.reply) EXPECT_EQ(Run(p, h, c.line), c.reply) << c.line;
        else copyReplies[std::string(1, c.line[0])] = Run(p, h, c.line);
        EXPECT_EQ(s.StackDepth(), depth) << c.line;
        EXPECT_EQ(p.Selection().objID, box) << c.line;
        EXPECT_EQ(s.GetCurrentObjID(), box) << c.line;
    }
    // Two more messages in Work, the originals unchanged; the new ones are the copies COPYUID
    // named, in the order of their sources.
    std::vector<CoreObject> work = store.Children(store.GetObject(kFirst)->parent);
    ASSERT_EQ(work.size(), archived + 2);
    std::vector<int64_t> made;
    for (const CoreObject& o : work)
        if (o.id != kFirst && o.id != kSecond && o.id != kThird) made.push_back(o.id);
    ASSERT_EQ(made.size(), 2u);
    std::sort(made.begin(), made.end());
    EXPECT_EQ(store.GetObject(made[0])->name, "Note 7001");
    EXPECT_EQ(store.GetObject(made[1])->name, "Note 7003");
    std::string newUIDs = std::to_string(made[0]) + "," + std::to_string(made[1]);
    // (the sources do not climb by one, so neither side is a range)
    EXPECT_EQ(copyReplies["e"], "e OK [COPYUID 1 7001,7003 " + newUIDs + "] COPY completed\r\n");
    // The copy into Archive: the one new entry there.
    std::string g = copyReplies["g"];
    ASSERT_EQ(g.rfind("g OK [COPYUID 1 7002 ", 0), 0u) << g;
    int64_t archived2 = std::stoll(g.substr(strlen("g OK [COPYUID 1 7002 ")));
    std::optional<CoreObject> copy2 = store.GetObject(archived2);
    ASSERT_TRUE(copy2.has_value()) << g;
    EXPECT_EQ(copy2->name, "Note 7002");
    EXPECT_NE(copy2->parent, store.GetObject(kFirst)->parent);
    EXPECT_EQ(g, "g OK [COPYUID 1 7002 " + std::to_string(archived2) + "] COPY completed\r\n");
    EXPECT_TRUE(Exists(kFirst));
    // The selection still reads its messages.
    EXPECT_EQ(Run(p, h, "f FETCH 2 (UID)"), "* 2 FETCH (UID 7002)\r\nf OK FETCH completed\r\n");
    // The other target was closed, not kept with a listing from before the copy: opening it again
    // shows the copy.
    EXPECT_EQ(Run(p, h, "h STATUS Archive (MESSAGES)"),
              "* STATUS \"Archive\" (MESSAGES " + std::to_string(archive + 1) + ")\r\nh OK STATUS completed\r\n");
}

// The two sets of COPYUID name the copies one to one: a range only where both sides climb by one.
TEST(IMAP4CopyUIDCode, RangesOnlyWhereBothSidesClimb) {
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    const struct {
        Pairs copied;
        const char* code;
    } cases[] = {
        {{{5, 100}}, "[COPYUID 1 5 100]"},
        {{{5, 100}, {6, 101}, {7, 102}}, "[COPYUID 1 5:7 100:102]"},
        // The source climbs, the copies do not (another writer took 101).
        {{{5, 100}, {6, 102}, {7, 103}}, "[COPYUID 1 5,6:7 100,102:103]"},
        // The copies climb, the sources skip a message that was not copied.
        {{{5, 100}, {7, 101}}, "[COPYUID 1 5,7 100,101]"},
        {{{1, 4294967294u}, {2, 4294967295u}}, "[COPYUID 1 1:2 4294967294:4294967295]"},
    };
    for (const auto& c : cases) EXPECT_EQ(IMAP4CopyUIDCode(c.copied), c.code);
}

}  // namespace
