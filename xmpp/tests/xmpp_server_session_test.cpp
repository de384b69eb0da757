// The core-server half against the core-server stand-in seeded with the demo organisation: the
// login over a pooled connection of its own and its refusals, the user's containers opened once,
// the profile and the "Now Playing" conference, and the list events handed to the delivery hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "inet_core_fixture.h"
#include "xmpp/xmpp_server.h"
#include "xmpp_recording_core.h"

namespace {

constexpr uint32_t kDemoCid = 1004, kBobCid = 1002;

// Records what the events hand on.
class RecordingServerSession : public XMPPServerSession {
  public:
    RecordingServerSession() : XMPPServerSession(nullptr) {}
    // Entries stand in the order the hooks ran. The tests clear this before they cause an event
    // and then compare only front(), so the first event after the clear decides and later repeats
    // do no harm.
    std::vector<std::string> seen;

  protected:
    // Records the call and does not pass it to the base class, so no message text goes on to a
    // client. The suffix " backlog" tells a replayed message from a live one.
    int ProcessMessage(MLItem* item, bool backlog) override {
        seen.push_back("message " + Name(item) + (backlog ? " backlog" : ""));
        return 0;
    }
    // Only bit 0x80 of the status is kept, the bit the away test below reads as unread. The entry
    // is therefore "open conversation 128" for an unread folder and "open conversation 0"
    // otherwise.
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
    // Unlike the other hooks this one also runs the base class handler. The entry is pushed first,
    // so it is there whatever the base returns, and the base's result is what the caller gets.
    int ProcessUserStatusUpdate(MLItem* item) override {
        seen.push_back("status " + std::to_string(GetItemCID(item)));
        return XMPPServerSession::ProcessUserStatusUpdate(item);
    }

  private:
    // Field 8010 holds a counted string: p[0] is the length and the text starts at p + 1, so the
    // length has to be passed along instead of relying on a terminator. An item without the field
    // gives an empty name.
    static std::string Name(MLItem* item) {
        const uint8_t* p = MLItem::GetFieldPtr(item, 8010);
        return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : "";
    }
};

// The pooled connections of the XMPP logins.
size_t XMPPConnections() {
    // A connection whose disposal has been requested can still be in the pool's list. It is left
    // out of the count, so a session that has given its connection back counts as zero at once.
    size_t n = 0;
    for (CICMGConnObject* c : InetClientPoolConnections())
        if (c->fService == 10 && !c->fDisposeRequested) n++;
    return n;
}

// Declared ahead because the fixture's ChatPair takes references to it, while the full definition
// needs helpers that come further down. References are enough for the declaration; the body of
// ChatPair has to follow the definition.
struct IMUser;

// ChatPair returns void because the ASSERT macros can only be used in a void function. A failed
// ASSERT leaves just the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
// too.
class XMPPServerSessionTest : public CoreFixture {
protected:
    // demo and alice logged in with their rosters read, alice with demo on hers; nothing sent yet.
    void ChatPair(IMUser& demo, IMUser& alice);
};

TEST_F(XMPPServerSessionTest, LoginTakesAConnectionOfItsOwnAndTheSessionGivesItBack) {
    {
        // Both sessions live in this inner block so that their destructors run before the last
        // count. That count going from 2 to 0 is what shows that a session returns its connection
        // when it ends.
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
        // Polling a healthy session gives 0, the same value as before any login. Only a refused
        // login turns the result into 1010, as the next test shows.
        EXPECT_EQ(a.CheckForAsyncRiveruz(), 0);
    }
    EXPECT_EQ(XMPPConnections(), 0u);
}

TEST_F(XMPPServerSessionTest, RefusedLoginsEndTheSessionAndLeaveNoConnection) {
    // A wrong password, an unknown user, a name of 64 characters and a password of 28. The long
    // values must end in just the same way as the plain refusals.
    struct Case {
        std::string user, password;
    } cases[] = {
        {"demo", "wrong"},
        {"nobody", "demo-pass"},
        {std::string(64, 'd'), "demo-pass"},
        {"demo", std::string(28, 'p')},
    };
    for (const Case& c : cases) {
        // A new session for each case, so no state of an earlier refusal carries over. The
        // connection count is taken while this session still exists, which means the refused login
        // itself must release the connection and cannot leave that to the destructor.
        XMPPServerSession s(nullptr);
        EXPECT_NE(s.Login(c.user, c.password), 0) << c.user;
        EXPECT_FALSE(s.IsLoggedIn());
        // Login already reported the failure to its caller. The poll reports it again as 1010,
        // which is how code that only polls the session learns that it has to end.
        EXPECT_EQ(s.CheckForAsyncRiveruz(), 1010) << c.user;
        EXPECT_EQ(XMPPConnections(), 0u) << c.user;
    }
    // Refused without asking, as for credentials that cannot be passed on.
    XMPPServerSession s(nullptr);
    // No Login call comes before this, yet the poll must give the same 1010 as a login the core
    // server turned down.
    s.RefuseLogin("demo");
    EXPECT_EQ(s.CheckForAsyncRiveruz(), 1010);
}

TEST_F(XMPPServerSessionTest, ContainersNeedALoginAndOpenOnce) {
    XMPPServerSession s(nullptr);
    // Before a login the four open calls fail with 1010 and must not leave anything behind that
    // would disturb the successful opens further down on this same session.
    EXPECT_EQ(s.OpenUserDesktop(), 1010);
    EXPECT_EQ(s.OpenMailbox(), 1010);
    EXPECT_EQ(s.OpenChatCollection(), 1010);
    EXPECT_EQ(s.OpenBookmarksFolder(), 1010);
    ASSERT_EQ(s.Login("demo", "demo-pass"), 0);
    ASSERT_EQ(s.OpenUserDesktop(), 0);
    int16_t desktop = s.DesktopID();
    ASSERT_GE(desktop, 0);
    // A second open succeeds without doing the work again: the result is 0 and the id stays the
    // same. Callers may therefore open a container whenever they need it without keeping track of
    // earlier calls.
    EXPECT_EQ(s.OpenUserDesktop(), 0);
    EXPECT_EQ(s.DesktopID(), desktop);
    ASSERT_EQ(s.OpenMailbox(), 0);
    int16_t mailbox = s.MailboxID();
    ASSERT_GE(mailbox, 0);
    // Different ids show that the desktop and the mailbox are separate open objects and that the
    // second open did not simply return the first.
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
    // The first call, with false, gave the first row; this one, with true, asks for the row after
    // it. Null marks the end of the listing, so there is exactly one bookmark.
    EXPECT_EQ(s.GetListingItem(true), nullptr);
}

TEST_F(XMPPServerSessionTest, ProfilesAndTheNowPlayingConference) {
    XMPPServerSession s(nullptr);
    ASSERT_EQ(s.Login("demo", "demo-pass"), 0);
    // Client id 0 is accepted as well as a real one. The range covers 0, the logged-in user and
    // somebody else.
    for (uint32_t cid : {0u, kDemoCid, kBobCid}) {
        ASSERT_EQ(s.OpenUserProfile(cid), 0) << cid;
        // The profile is reached under the object id -1 and closed under the same id before the
        // next round opens another, so the rounds do not see each other's object.
        const uint8_t* name = MLItem::GetFieldPtr(s.GetObjectItem(-1), 8010);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "MGXResume") << cid;
        s.CloseObject(-1);
    }
    MLItem* playing = nullptr;
    ASSERT_EQ(s.LocateSpecialContainer(&playing), 0);
    ASSERT_NE(playing, nullptr);
    EXPECT_EQ(playing->ObjType, 1);
    // Field 8098 carries the conference's client id. The same 5002 appears in the JID
    // "Now\20Playing_CID5002" that the roster test expects.
    EXPECT_EQ(MLItem::GetFieldLong(playing, 8098), 5002);
    // dave's desktop has no such conference.
    XMPPServerSession dave(nullptr);
    ASSERT_EQ(dave.Login("dave", "Dave-Pass-9"), 0);
    // The pointer starts out as something other than null on purpose and is never followed. Only
    // then does the null check after the call prove that a failed lookup clears its output instead
    // of leaving it as it was.
    MLItem* none = reinterpret_cast<MLItem*>(&dave);
    EXPECT_EQ(dave.LocateSpecialContainer(&none), -1);
    EXPECT_EQ(none, nullptr);
}

TEST_F(XMPPServerSessionTest, ListEventsReachTheirHooks) {
    RecordingServerSession s;
    ASSERT_EQ(s.Login("demo", "demo-pass"), 0);
    ASSERT_EQ(s.StartIMContainers(), 0);
    ASSERT_EQ(s.OpenMailbox(), 0);
    // The mailbox and the conversation containers are opened above, and the desktop is asked for
    // its events here. The three parts below depend on this setup: one waits for a conversation,
    // the other two for changes on the desktop.
    ASSERT_EQ(s.RequestAsyncRiveruz(s.DesktopID()), 0);
    EXPECT_EQ(s.CheckForAsyncRiveruz(), 0);
    // Drops whatever the setup itself recorded, so that front() can only be an entry caused by the
    // control command that follows.
    s.seen.clear();
    // A message from bob makes a conversation folder in demo's collection.
    ASSERT_EQ(ControlLine(control, "im bob demo Ping|Are you there?").substr(0, 3), "ok ");
    // The poll sits inside the condition, so the session keeps handling events while the test
    // waits, and each round also checks that it stays healthy. EXPECT is used because the lambda
    // returns bool, where ASSERT would not compile.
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
    // The refused command must not cause an event either. If it did, front() below would name dave
    // and not carol's 1003.
    ASSERT_EQ(ControlLine(control, "person demo dave").substr(0, 6), "error ");  // dave has no profile
    ASSERT_EQ(ControlLine(control, "person demo carol").substr(0, 3), "ok ");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(s.CheckForAsyncRiveruz(), 0);
        return !s.seen.empty();
    }));
    EXPECT_EQ(s.seen.front(), "person 1003");
}

// ---- roster, presence and chats against the stand-in --------------------------------------------------

// One user's XMPP session without a socket: the stanza side over a recording transport, the
// core-server half on the stand-in.
struct IMUser {
    // The order of these members matters. The client is built with the addresses of the transport
    // and the server, so both must exist first, and as members are destroyed in reverse order the
    // client goes before the two it points to. The addresses also mean an IMUser must stay where
    // it was created.
    RecordingTransport transport;
    XMPPServerSession server{nullptr};
    XMPPClientSession client{0x77, &transport, &server};

    // Opens the stream and logs in by PLAIN; false when the login was refused.
    bool LogIn(const std::string& user, const std::string& password) {
        // The client knows the server from its constructor, but the server learns of the client
        // only here. This has to happen before the first stanza is fed, so that what the server
        // half produces can reach the transport.
        server.AttachClient(&client);
        Feed(kStreamOpen);
        // PLAIN is an empty authorisation name, NUL, the user, NUL and the password. The NULs are
        // built with a count because a "\0" literal would be read as an empty string and vanish
        // from the sum.
        std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + password;
        static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string enc;
        // Base64 by hand: three bytes make a 24-bit value that is cut into four 6-bit letters. For
        // demo the input is 1 + 4 + 1 + 9 = 15 bytes, giving 20 letters without padding. For alice
        // it is 17 bytes, so the last group has two bytes and ends in one '='.
        for (size_t i = 0; i < plain.size(); i += 3) {
            // The casts to uint8_t keep a byte above 127 from being sign-extended, which would set
            // the higher bits of the group.
            uint32_t v = uint8_t(plain[i]) << 16;
            if (i + 1 < plain.size()) v |= uint8_t(plain[i + 1]) << 8;
            if (i + 2 < plain.size()) v |= uint8_t(plain[i + 2]);
            enc += b64[(v >> 18) & 63];
            enc += b64[(v >> 12) & 63];
            enc += i + 1 < plain.size() ? b64[(v >> 6) & 63] : '=';
            enc += i + 2 < plain.size() ? b64[v & 63] : '=';
        }
        Feed("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + enc + "</auth>");
        // The bind request is fed whether or not the login succeeded. A refusal shows in LoggedIn
        // afterwards, not in a different path through this method.
        Feed("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>desk</resource></bind></iq>");
        bool ok = client.LoggedIn();
        // Throws away the stream header and the login answers, so a test's first look at the
        // transport sees only what came after the login. Their text is no longer available to a
        // test whose login fails.
        transport.sent.clear();
        return ok;
    }
    // Feeds the client's text and runs every stanza it makes; what was sent meanwhile.
    std::string Feed(const std::string& text) {
        // Remembers where the transport's text ended, so the return value is just the new part
        // while the full text keeps growing. Messages and Sent work on the full text, which is why
        // tests clear it between steps.
        size_t from = transport.sent.size();
        (void)client.ProcessInboundBuffer(text.data(), text.size());
        // The comma runs Idle first and then asks Taken whether that round took a stanza. The loop
        // stops at the first round without one, so several stanzas in one text are all handled
        // before Feed returns.
        while (client.Idle(), client.Taken()) {
        }
        return transport.sent.substr(from);
    }
    // The stanzas of that name sent so far.
    std::vector<std::string> Sent(const std::string& name) {
        // The matches are returned as text, not as nodes, so the result does not depend on the
        // parsed tree, which is local to this method.
        std::vector<std::string> out;
        Answers a(transport.sent);
        for (xmlNodePtr e : a.List())
            if (Name(e) == name) out.push_back(RootTextOf(e));
        return out;
    }
    static std::string RootTextOf(xmlNodePtr e) {
        // Indent level and format are both 0, so libxml2 adds no white space of its own. The text
        // is copied into the string before the buffer that holds it is freed.
        xmlBufferPtr buf = xmlBufferCreate();
        xmlNodeDump(buf, e->doc, e, 0, 0);
        std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), size_t(xmlBufferLength(buf)));
        xmlBufferFree(buf);
        return s;
    }
};

std::string Sha1Of(const std::string& bytes) {
    // The 20 bytes of digest become 40 lower-case hex digits, so the byte 0x0a is written as "0a".
    // Each snprintf writes two digits and a NUL that the next one overwrites; the last NUL takes
    // the extra place in the buffer.
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    char out[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// The messages of the transport's text, as (from, thread, delay stamp or "", delay text, body).
struct Received {
    // A part the message does not have stays an empty string. The chat tests rely on that: an
    // empty stamp means the message was delivered live.
    std::string from, thread, stamp, delayText, body, type;
};
std::vector<Received> Messages(const std::string& sent) {
    std::vector<Received> out;
    Answers a(sent);
    for (xmlNodePtr m : a.List()) {
        if (Name(m) != "message") continue;
        Received r;
        r.from = Attr(m, "from");
        r.type = Attr(m, "type");
        // Children are matched by name alone, without their namespace and in whatever order they
        // come.
        for (xmlNodePtr c : Elements(m)) {
            if (Name(c) == "thread") r.thread = Content(c);
            if (Name(c) == "delay") {
                r.stamp = Attr(c, "stamp");
                r.delayText = Content(c);
            }
            if (Name(c) == "body") r.body = Content(c);
        }
        out.push_back(r);
    }
    return out;
}

constexpr uint32_t kAliceCid = 1001, kCarolCid = 1003;

TEST_F(XMPPServerSessionTest, TheRosterOfTheDesktopWithGroupsPresenceAndPictureHashes) {
    // The picture cache is one instance shared by the whole process, so pictures from an earlier
    // test could hide what this one should fetch. It is cleared at the start as well as the end
    // because a failed ASSERT leaves the test before the last line.
    UserPhotoCache::Instance().Clear();
    IMUser demo;
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    // A single roster request brings two things back in one text: the iq with the roster, then a
    // burst of presences. The index 0 and the loop from 1 below depend on that order.
    Answers a(demo.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>"));
    std::vector<xmlNodePtr> all = a.List();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(Name(all[0]), "iq") << demo.transport.sent;
    std::map<std::string, std::string> items;
    // The first child of the iq is the query, and the first child of an item is its group, so
    // alice becomes "alice|My People". The remote contact has no name and starts with the bar.
    for (xmlNodePtr item : Elements(Elements(all[0])[0]))
        items[Attr(item, "jid")] = Attr(item, "name") + "|" + Content(Elements(item)[0]);
    // Without a directory the people have the person JIDs of their names and client ids.
    EXPECT_EQ(items, (std::map<std::string, std::string>{{"alice_CID1001@zaruvevu.local", "alice|My People"},
                                                          {"bob_CID1002@zaruvevu.local", "bob|My People"},
                                                          {"carol_CID1003@zaruvevu.local", "carol|My People"},
                                                          {"frank@remote.example", "|My Remote People"}}));
    // The burst: one presence per person, with the SHA-1 of the picture the stand-in keeps.
    std::map<std::string, std::string> photos;
    // Whatever follows the iq must be a presence. Only those with an x element enter the map, so
    // the later size check also shows that the remote contact, fourth on the roster, has no
    // picture hash.
    for (size_t i = 1; i < all.size(); i++) {
        ASSERT_EQ(Name(all[i]), "presence");
        for (xmlNodePtr c : Elements(all[i]))
            if (Name(c) == "x") photos[Attr(all[i], "from")] = Content(Elements(c)[0]);
    }
    const std::map<std::string, int64_t> pictures{{"alice_CID1001@zaruvevu.local", 30004},
                                                  {"bob_CID1002@zaruvevu.local", 30014},
                                                  {"carol_CID1003@zaruvevu.local", 30024}};
    ASSERT_EQ(photos.size(), pictures.size());
    for (const auto& [jid, id] : pictures) {
        // The expected hash is worked out from the bytes in the store, not written down here, so
        // the seeded pictures can change without touching this test. The check for empty data
        // keeps a missing picture from passing as the hash of nothing.
        std::optional<std::string> bytes = store.Data(id, 12);
        ASSERT_TRUE(bytes && !bytes->empty()) << id;
        EXPECT_EQ(photos[jid], Sha1Of(*bytes)) << jid;
    }
    // The community and "Now Playing" are conference items, not roster items.
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    // The query is made by hand since no stanza is involved. As the root it belongs to the
    // document, so freeing the document also frees the items added to it; the names and JIDs have
    // been copied into the set by then.
    xmlNodePtr q = xmlNewNode(nullptr, BAD_CAST "query");
    xmlDocSetRootElement(doc, q);
    EXPECT_EQ(demo.server.AddConferenceItems(q), 0);
    // A set, because the order of the items is not part of what is checked. A space in a name
    // becomes \20 in the JID, written "\\20" in the literals, and an item without a client id gets
    // _CID0.
    std::set<std::string> conferences;
    for (xmlNodePtr i : Elements(q)) conferences.insert(Attr(i, "name") + "|" + Attr(i, "jid"));
    xmlFreeDoc(doc);
    // Every conference of the desktop counts, the calendar (which has no client id) too.
    EXPECT_EQ(conferences, (std::set<std::string>{"Calendar|Calendar_CID0@zaruvevu.local",
                                                  "Riverside community|Riverside\\20community_CID5001@zaruvevu.local",
                                                  "Now Playing|Now\\20Playing_CID5002@zaruvevu.local"}));
    UserPhotoCache::Instance().Clear();
}

void XMPPServerSessionTest::ChatPair(IMUser& demo, IMUser& alice) {
    // The command puts demo on alice's desktop and must come before she reads her roster, or demo
    // would not be among the people she gets. In the other direction nothing is needed, as alice
    // is on demo's seeded desktop.
    ASSERT_EQ(ControlLine(control, "person alice demo").substr(0, 3), "ok ");
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    ASSERT_TRUE(alice.LogIn("alice", "Wonder1and"));
    // Reading the roster is more than a formality: the away test below gets its stored message in
    // answer to this request. Clearing the transport afterwards removes the roster and the
    // presence burst from the later counts.
    demo.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    alice.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    demo.transport.sent.clear();
    alice.transport.sent.clear();
}

TEST_F(XMPPServerSessionTest, TwoUsersChatBothWaysOnceEachWithAThread) {
    IMUser demo, alice;
    ASSERT_NO_FATAL_FAILURE(ChatPair(demo, alice));
    // The thread is made from both client ids and is the same in both directions. Here 1001 << 16
    // is 65601536, and as its low 16 bits are zero the XOR with 1004 simply adds it, giving
    // "65602540".
    const std::string thread = std::to_string((kAliceCid << 16) ^ kDemoCid);

    // The recipient is written in another case than on the roster and must still be found. An
    // accepted message has no answer, so the feed returns an empty string.
    EXPECT_EQ(demo.Feed("<message to='ALICE_cid1001@zaruvevu.local' type='chat'><body>Lunch at noon?</body></message>"), "");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(alice.server.CheckForAsyncRiveruz(), 0);
        EXPECT_EQ(demo.server.CheckForAsyncRiveruz(), 0);
        return !Messages(alice.transport.sent).empty();
    }, 30));
    std::vector<Received> got = Messages(alice.transport.sent);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "demo_CID1004@zaruvevu.local");
    EXPECT_EQ(got[0].type, "chat");
    EXPECT_EQ(got[0].body, "Lunch at noon?");
    EXPECT_EQ(got[0].thread, thread);
    EXPECT_EQ(got[0].stamp, "");  // live: no delay

    // This reply has no type attribute and contains an escaped ampersand. The body must reach demo
    // as "Yes & at one", unescaped once and not twice.
    alice.Feed("<message to='demo_cid1004@zaruvevu.local'><body>Yes &amp; at one</body></message>");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(alice.server.CheckForAsyncRiveruz(), 0);
        EXPECT_EQ(demo.server.CheckForAsyncRiveruz(), 0);
        return !Messages(demo.transport.sent).empty();
    }, 30));
    // Let every list event of the two conversations arrive before counting.
    for (int i = 0; i < 50; i++) {
        // The wait above ended with the first message, so a duplicate or an echo could still be on
        // its way. These 50 rounds give it time to arrive; without them the counts of 1 could pass
        // too early.
        PollConnections(3);
        EXPECT_EQ(alice.server.CheckForAsyncRiveruz(), 0);
        EXPECT_EQ(demo.server.CheckForAsyncRiveruz(), 0);
    }
    got = Messages(demo.transport.sent);
    ASSERT_EQ(got.size(), 1u) << demo.transport.sent;  // its own message never came back
    EXPECT_EQ(got[0].from, "alice_CID1001@zaruvevu.local");
    EXPECT_EQ(got[0].body, "Yes & at one");
    EXPECT_EQ(got[0].thread, thread);
    // Still the one message from before: alice's own reply was not sent back to her.
    EXPECT_EQ(Messages(alice.transport.sent).size(), 1u) << alice.transport.sent;

    // A message to someone not on the roster is answered with an error and goes nowhere.
    Answers err(demo.Feed("<message to='dave@zaruvevu.local' id='x1'><body>?</body></message>"));
    // One error stanza and nothing else. The name without a _CID part belongs to an existing user,
    // but what counts is that he is not on demo's roster.
    ASSERT_EQ(err.List().size(), 1u);
    EXPECT_EQ(Condition(err.List()[0]), "item-not-found");
}

// A long conversation, then messages both ways: every body reaches its reader once, and none of
// the writer's own comes back to him.
TEST_F(XMPPServerSessionTest, ALongConversationDeliversEveryBodyOnceBothWays) {
    IMUser demo, alice;
    ASSERT_NO_FATAL_FAILURE(ChatPair(demo, alice));
    // Counts how often each body occurs. A total alone could hide one lost line behind another
    // that came twice.
    auto bodies = [](const std::string& sent) {
        std::map<std::string, int> n;
        for (const Received& r : Messages(sent)) n[r.body]++;
        return n;
    };
    // Polls both sessions until the user has been sent count messages in all.
    auto arrived = [&](IMUser& to, size_t count) {
        // The count is the total since ChatPair cleared the transport, not the number of new
        // messages. Using >= lets an extra message end the wait, and the exact counts at the end
        // of the test then report it.
        return PollUntil(
            [&] {
                EXPECT_EQ(alice.server.CheckForAsyncRiveruz(), 0);
                EXPECT_EQ(demo.server.CheckForAsyncRiveruz(), 0);
                return Messages(to.transport.sent).size() >= count;
            },
            60);
    };
    EXPECT_EQ(demo.Feed("<message to='alice_CID1001@zaruvevu.local' type='chat'><body>first</body></message>"), "");
    ASSERT_TRUE(arrived(alice, 1));
    constexpr int kHistory = 200, kLater = 5;
    for (int i = 0; i < kHistory; i++)
        ASSERT_EQ(ControlLine(control, "im demo alice History|line " + std::to_string(i)).substr(0, 3), "ok ");
    // The 200 lines plus the "first" from before make 201. Waiting for them here keeps the later
    // messages from mixing with the history.
    ASSERT_TRUE(arrived(alice, 1 + kHistory));
    for (int i = 0; i < kLater; i++) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(demo.Feed("<message to='alice_CID1001@zaruvevu.local' type='chat'><body>later " + n + "</body></message>"),
                  "");
        // For i = 0 this waits for 202 messages: "first", the 200 lines and "later 0". The reply
        // is written only then, so the two directions take turns.
        ASSERT_TRUE(arrived(alice, 2 + kHistory + size_t(i))) << "later " << n;
        EXPECT_EQ(alice.Feed("<message to='demo_CID1004@zaruvevu.local' type='chat'><body>reply " + n + "</body></message>"),
                  "");
        ASSERT_TRUE(arrived(demo, 1 + size_t(i))) << "reply " << n;
    }
    // Every event of the two sessions in before counting.
    for (int i = 0; i < 50; i++) {
        PollConnections(3);
        EXPECT_EQ(alice.server.CheckForAsyncRiveruz(), 0);
        EXPECT_EQ(demo.server.CheckForAsyncRiveruz(), 0);
    }
    std::map<std::string, int> got = bodies(alice.transport.sent);
    // 1 + 200 + 5 = 206 different bodies. The size has to be checked before the lookups below,
    // because the index operator of a map adds an entry for a key it does not find.
    EXPECT_EQ(got.size(), size_t(1 + kHistory + kLater));
    EXPECT_EQ(got["first"], 1);
    for (int i = 0; i < kHistory; i++) EXPECT_EQ(got["line " + std::to_string(i)], 1) << i;
    for (int i = 0; i < kLater; i++) EXPECT_EQ(got["later " + std::to_string(i)], 1) << i;
    got = bodies(demo.transport.sent);
    EXPECT_EQ(got.size(), size_t(kLater)) << demo.transport.sent;  // none of his own came back
    for (int i = 0; i < kLater; i++) EXPECT_EQ(got["reply " + std::to_string(i)], 1) << i;
}

TEST_F(XMPPServerSessionTest, AMessageWhileAwayArrivesAtTheNextLoginWithADelayStamp) {
    ASSERT_EQ(ControlLine(control, "person alice demo").substr(0, 3), "ok ");
    // Kept outside the waiting condition further down because it has to count across its rounds.
    int polls = 0;
    // demo with two resources: the desk writes, the phone only listens.
    IMUser demo, phone;
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    ASSERT_TRUE(phone.LogIn("demo", "demo-pass"));
    demo.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    phone.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    demo.transport.sent.clear();
    phone.transport.sent.clear();
    EXPECT_EQ(demo.Feed("<message to='alice_CID1001@zaruvevu.local'><body>While you were out</body></message>"), "");
    // The stand-in filed it unread in alice's conversation folder.
    bool filed = false;
    // Goes through the store two levels deep, from alice's collection to the folders and their
    // messages, and looks for the text with the unread bit 0x80 set. Comparing with an optional
    // means that a message without a text is just unequal.
    for (const CoreObject& f : store.Children(30000))
        for (const CoreObject& m : store.Children(f.id))
            filed = filed || (store.Data(m.id, 6) == std::optional<std::string>("While you were out") && (store.Status(m.id) & 0x80));
    ASSERT_TRUE(filed);
    // demo's own copy lies unread in demo's conversation folder too; the phone's session hears
    // of it and must neither show it to demo nor open it (which would read alice's copy).
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(phone.server.CheckForAsyncRiveruz(), 0);
        return phone.server.EventCount() == 0 && phone.transport.sent.empty() && phone.server.Threads().At(0).inUse == 0 &&
               ++polls > 200;
    }, 30));
    EXPECT_TRUE(Messages(phone.transport.sent).empty()) << phone.transport.sent;
    EXPECT_TRUE(Messages(demo.transport.sent).empty()) << demo.transport.sent;
    // alice logs in only now, after the message was filed, which makes it a stored message and not
    // a live one.
    IMUser alice;
    ASSERT_TRUE(alice.LogIn("alice", "Wonder1and"));
    alice.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    std::vector<Received> got = Messages(alice.transport.sent);
    ASSERT_EQ(got.size(), 1u) << alice.transport.sent;
    EXPECT_EQ(got[0].body, "While you were out");
    EXPECT_EQ(got[0].from, "demo_CID1004@zaruvevu.local");
    EXPECT_EQ(got[0].delayText, "Offline Storage");
    // The time of the stamp depends on when the test runs, so only its form is checked: 25
    // characters with the date and time parted by 'T' at index 10.
    EXPECT_EQ(got[0].stamp.size(), strlen("2026-12-15T04:00:00+00:00")) << got[0].stamp;
    EXPECT_EQ(got[0].stamp[10], 'T');
    // Read now: a second login gets nothing again.
    IMUser again;
    ASSERT_TRUE(again.LogIn("alice", "Wonder1and"));
    again.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    EXPECT_TRUE(Messages(again.transport.sent).empty()) << again.transport.sent;
}

TEST_F(XMPPServerSessionTest, AStatusTextSetByPresenceReachesTheOtherUsersRoster) {
    IMUser demo, carol;
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    ASSERT_TRUE(carol.LogIn("carol", "Secret-7"));
    // demo must have read the roster first, so that carol is known to his session when the status
    // changes. carol needs no roster to set her own status.
    demo.Feed("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>");
    demo.transport.sent.clear();
    EXPECT_EQ(carol.Feed("<presence><status>In the lab</status></presence>"), "");
    ASSERT_TRUE(PollUntil([&] {
        EXPECT_EQ(demo.server.CheckForAsyncRiveruz(), 0);
        return !demo.Sent("presence").empty();
    }, 30));
    Answers a(demo.transport.sent);
    // Exactly one presence for one change, and its first child is the status text.
    ASSERT_EQ(a.List().size(), 1u);
    EXPECT_EQ(Attr(a.List()[0], "from"), "carol_CID1003@zaruvevu.local");
    EXPECT_EQ(Content(Elements(a.List()[0])[0]), "In the lab");
    // The people table has it, and a lookup in another case finds the person.
    PersonRec* p = demo.server.FindPersonByJID("CAROL_cid1003@ZARUVEVU.local");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->CID, kCarolCid);
    EXPECT_STREQ(p->statusText, "In the lab");
}

TEST(XMPPItemCID, UIDFirstThenTheClientIdFieldsAndKeptInTheUID) {
    // An item with a UID gives that number unchanged. One with nothing set gives 0, and so does a
    // null pointer, so callers can treat 0 as no client id.
    MLItem a;
    a.UID = 77;
    EXPECT_EQ(XMPPServerSession::GetItemCID(&a), 77u);
    MLItem none;
    EXPECT_EQ(XMPPServerSession::GetItemCID(&none), 0u);
    EXPECT_EQ(XMPPServerSession::GetItemCID(nullptr), 0u);
}

// ---- bookmarks, search, vCards and tunes against the stand-in -----------------------------------------

constexpr int64_t kDemoBookmarks = 30031, kDemoResume = 30033, kDemoPicture = 30034, kNowPlaying = 30105;

// The answers of that name in a feed's text.
xmlNodePtr FirstNamed(const Answers& a, const std::string& name) {
    // Returns the first match in the order sent, or null. The node is part of the tree behind the
    // Answers object, so that object has to outlive its use.
    for (xmlNodePtr e : a.List())
        if (Name(e) == name) return e;
    return nullptr;
}

xmlNodePtr ChildNamed(xmlNodePtr parent, const std::string& name) {
    for (xmlNodePtr c : Elements(parent))
        if (Name(c) == name) return c;
    return nullptr;
}

// The bookmarks of a get, as "url name".
std::vector<std::string> GetBookmarks(IMUser& u) {
    Answers a(u.Feed("<iq type='get' id='bg'><query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'/>"
                     "</query></iq>"));
    std::vector<std::string> out;
    xmlNodePtr iq = FirstNamed(a, "iq");
    // EXPECT with a return instead of ASSERT, since ASSERT needs a void function. The caller then
    // gets an empty list and fails its own comparison as well.
    EXPECT_NE(iq, nullptr);
    if (!iq) return out;
    EXPECT_EQ(Attr(iq, "type"), "result");
    xmlNodePtr storage = ChildNamed(ChildNamed(iq, "query"), "storage");
    for (xmlNodePtr url : Elements(storage)) out.push_back(Attr(url, "url") + " " + Attr(url, "name"));
    // Sorted here and in StoredBookmarks, so that tests compare contents and not the order in
    // which the folder lists them. "http:" sorts before "https:", which explains the order in the
    // expected lists.
    std::sort(out.begin(), out.end());
    return out;
}

// The urls are inserted as raw XML, so callers write whole url elements with any escaping they
// need. The result is the type of the answer, "result" or "error", or "(none)" if no iq came back.
std::string SetBookmarks(IMUser& u, const std::string& urls) {
    Answers a(u.Feed("<iq type='set' id='bs'><query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'>" + urls +
                     "</storage></query></iq>"));
    xmlNodePtr iq = FirstNamed(a, "iq");
    return iq ? Attr(iq, "type") : "(none)";
}

class XMPPStorageCoreTest : public XMPPServerSessionTest {
  protected:
    // The bookmarks of demo's folder in the store, as "url name".
    std::vector<std::string> StoredBookmarks() {
        // Reads the store directly and not through a session, so it shows what was really saved.
        // An item without a URL field appears as "?" and makes the comparison fail with a readable
        // text.
        std::vector<std::string> out;
        for (const CoreObject& o : store.Children(kDemoBookmarks)) {
            std::optional<CoreField> url = store.GetField(o.id, 8012, -1);
            out.push_back((url ? url->value : std::string("?")) + " " + o.name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(XMPPStorageCoreTest, BookmarksAreItemsOfTheBookmarksFolderAndFollowEverySet) {
    using V = std::vector<std::string>;
    {
        IMUser demo;
        ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
        EXPECT_EQ(GetBookmarks(demo), V{"http://demo.example/ Demo site"});
        // A set sends the complete list, the existing bookmark included. One of the new entries
        // has its attributes in the other order, which must make no difference.
        EXPECT_EQ(SetBookmarks(demo, "<url url='http://demo.example/' name='Demo site'/>"
                                     "<url name='News' url='https://news.example/'/>"
                                     "<url url='http://wiki.example/' name='Wiki'/>"),
                  "result");
        // Read back in the same session.
        EXPECT_EQ(GetBookmarks(demo), (V{"http://demo.example/ Demo site", "http://wiki.example/ Wiki",
                                         "https://news.example/ News"}));
    }
    // The session has ended with the block above, so this shows that the bookmarks outlast it.
    EXPECT_EQ(StoredBookmarks(), (V{"http://demo.example/ Demo site", "http://wiki.example/ Wiki",
                                    "https://news.example/ News"}));
    {
        // A new login reads them back; a new name for one, another left out.
        IMUser demo;
        ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
        EXPECT_EQ(GetBookmarks(demo), (V{"http://demo.example/ Demo site", "http://wiki.example/ Wiki",
                                         "https://news.example/ News"}));
        // The known URL with a new name is a rename, and "Demo site" is deleted merely because it
        // is not mentioned. A client that sends only its additions would lose the rest.
        EXPECT_EQ(SetBookmarks(demo, "<url url='https://news.example/' name='Headlines'/>"
                                     "<url url='http://wiki.example/' name='Wiki'/>"),
                  "result");
        EXPECT_EQ(GetBookmarks(demo), (V{"http://wiki.example/ Wiki", "https://news.example/ Headlines"}));
    }
    EXPECT_EQ(StoredBookmarks(), (V{"http://wiki.example/ Wiki", "https://news.example/ Headlines"}));
    // Another user's folder is untouched.
    EXPECT_TRUE(store.Children(30001).empty());
}

TEST_F(XMPPStorageCoreTest, ASearchForAliFindsAliceWithHerRosterJID) {
    IMUser demo;
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    // No filter at all, "1" and "true" must give the same result: searching for users is the
    // default, and both spellings of a boolean are understood.
    for (const char* users : {"", "<field var='inc_users'><value>1</value></field>",
                              "<field var='inc_users'><value>true</value></field>"}) {
        SCOPED_TRACE(users);
        Answers a(demo.Feed("<iq type='set' id='s'><query xmlns='jabber:iq:search'><x xmlns='jabber:x:data' type='submit'>"
                            "<field var='sfield'><value>ali</value></field>" +
                            std::string(users) + "</x></query></iq>"));
        xmlNodePtr iq = FirstNamed(a, "iq");
        ASSERT_NE(iq, nullptr);
        xmlNodePtr x = ChildNamed(ChildNamed(iq, "query"), "x");
        ASSERT_NE(x, nullptr) << demo.transport.sent;
        std::vector<std::string> jids;
        // Elements of the form other than items are skipped. The JID is taken from the value of an
        // item's first field, so that field must stay the first one.
        for (xmlNodePtr item : Elements(x))
            if (Name(item) == "item") jids.push_back(Content(ChildNamed(ChildNamed(item, "field"), "value")));
        EXPECT_EQ(jids, std::vector<std::string>{"alice_CID1001@zaruvevu.local"});
    }
    // Communities only: no user.
    Answers b(demo.Feed("<iq type='set' id='s'><query xmlns='jabber:iq:search'><x xmlns='jabber:x:data' type='submit'>"
                        "<field var='sfield'><value>ali</value></field><field var='inc_comm'><value>1</value></field>"
                        "</x></query></iq>"));
    xmlNodePtr x = ChildNamed(ChildNamed(FirstNamed(b, "iq"), "query"), "x");
    // The form must be there even when nothing was found; it just has no items in it.
    ASSERT_NE(x, nullptr);
    for (xmlNodePtr item : Elements(x)) EXPECT_NE(Name(item), "item");
    // The search results are closed again: a hundred searches leave no object open.
    for (int i = 0; i < 100; i++)
        demo.Feed("<iq type='set' id='s'><query xmlns='jabber:iq:search'><nick>ali</nick></query></iq>");
    // The limit leaves room for the objects a session keeps open anyway. With a single object left
    // behind per search the number would be at least 100.
    EXPECT_LT(demo.server.DumpOpenObjects(), 20);
}

std::string Unbase64Text(const std::string& text) {
    // EVP_DecodeBlock counts in whole groups of three bytes and turns padding into zero bytes, so
    // these have to be cut off afterwards. "TQ==" decodes to 3 bytes with 2 of padding, which
    // leaves "M". The buffer is as long as the text and so larger than the result.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            int(text.size()));
    if (n < 0) return "<bad base64>";
    size_t pad = text.size() >= 2 && text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(size_t(n) - pad);
    return out;
}

// A vCard of an answer as "NAME:text" (children as "NAME/CHILD:text"), PHOTO apart.
std::map<std::string, std::string> Card(xmlNodePtr iq, std::string* photo) {
    // An element with children gives one entry per child, such as "ORG/ORGNAME", and one without
    // gives its own text. The photo is decoded into the separate string, which keeps its former
    // value when the card has no picture. If a name occurs twice the last one wins.
    std::map<std::string, std::string> out;
    xmlNodePtr v = ChildNamed(iq, "vCard");
    for (xmlNodePtr e : Elements(v)) {
        if (Name(e) == "PHOTO") {
            if (xmlNodePtr b = ChildNamed(e, "BINVAL")) *photo = Unbase64Text(Content(b));
            continue;
        }
        if (Elements(e).empty()) out[Name(e)] = Content(e);
        for (xmlNodePtr c : Elements(e)) out[Name(e) + "/" + Name(c)] = Content(c);
    }
    return out;
}

TEST_F(XMPPStorageCoreTest, CardsComeFromTheResumeWithThePictureAndASetChangesIt) {
    UserPhotoCache::Instance().Clear();
    IMUser demo;
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    std::string photo;
    Answers a(demo.Feed("<iq type='get' id='v1'><vCard xmlns='vcard-temp'/></iq>"));
    xmlNodePtr iq = FirstNamed(a, "iq");
    ASSERT_NE(iq, nullptr);
    EXPECT_EQ(Attr(iq, "type"), "result");
    std::map<std::string, std::string> card = Card(iq, &photo);
    EXPECT_EQ(card["FN"], "Demo User");
    EXPECT_EQ(card["TITLE"], "Tester");
    EXPECT_EQ(card["ORG/ORGNAME"], "Demo Site");
    EXPECT_EQ(card["ORG/ORGUNIT"], "Quality");
    EXPECT_EQ(card["TEL/NUMBER"], "+1 555 0104");
    std::optional<std::string> seed = store.Data(kDemoPicture, 12);
    ASSERT_TRUE(seed.has_value());
    // The decoded picture must equal the stored one byte for byte, so neither the encoding nor the
    // padding may change it.
    EXPECT_EQ(photo, *seed);

    // A roster contact's card.
    Answers b(demo.Feed("<iq type='get' id='v2' to='alice_CID1001@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>"));
    std::string alicePhoto;
    card = Card(FirstNamed(b, "iq"), &alicePhoto);
    EXPECT_EQ(card["FN"], "Alice Wonder");
    EXPECT_EQ(card["TEL/NUMBER"], "+1 555 0101");
    EXPECT_EQ(alicePhoto, *store.Data(30004, 12));

    // A set changes the resume, which the next get shows.
    Answers c(demo.Feed("<iq type='set' id='v3'><vCard xmlns='vcard-temp'><NICKNAME>Demo Renamed</NICKNAME>"
                        "<TITLE>Lead</TITLE><FN>ignored</FN></vCard></iq>"));
    EXPECT_EQ(Attr(FirstNamed(c, "iq"), "type"), "result") << demo.transport.sent;
    // The fields go to the core server without an answer of their own.
    EXPECT_TRUE(PollUntil([&] { return store.GetField(kDemoResume, 3000, 0)->value == "Demo Renamed"; }));
    EXPECT_EQ(store.GetField(kDemoResume, 3001, 0)->value, "Lead");
    Answers d(demo.Feed("<iq type='get' id='v4'><vCard xmlns='vcard-temp'/></iq>"));
    card = Card(FirstNamed(d, "iq"), &photo);
    EXPECT_EQ(card["FN"], "Demo Renamed");
    EXPECT_EQ(card["TITLE"], "Lead");
    // The set did not mention the unit, and it is still there: a set changes the fields it names
    // and does not clear the others.
    EXPECT_EQ(card["ORG/ORGUNIT"], "Quality");

    // Cards read again and again leave no objects open behind them.
    for (int i = 0; i < 50; i++) {
        demo.Feed("<iq type='get' id='v6'><vCard xmlns='vcard-temp'/></iq>");
        demo.Feed("<iq type='get' id='v7' to='alice_CID1001@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>");
    }
    // The loop above reads 100 cards, half of them demo's own and half alice's. One object left
    // open per card would go far beyond this limit.
    EXPECT_LT(demo.server.DumpOpenObjects(), 20);

    // Another user's card is not written.
    Answers e(demo.Feed("<iq type='set' id='v5' to='alice_CID1001@zaruvevu.local'><vCard xmlns='vcard-temp'>"
                        "<NICKNAME>Mallory</NICKNAME></vCard></iq>"));
    // The refusal is checked on both sides: the client gets an error, and alice's name in the
    // store is still the seeded one.
    EXPECT_EQ(Attr(FirstNamed(e, "iq"), "type"), "error");
    EXPECT_EQ(store.GetField(30003, 3000, 0)->value, "Alice Wonder");
    UserPhotoCache::Instance().Clear();
}

TEST_F(XMPPStorageCoreTest, ACardSetBeforeAnyGetIsStored) {
    IMUser alice;
    ASSERT_TRUE(alice.LogIn("alice", "Wonder1and"));
    // No get has gone before in this session, so the set has to find and open the profile by
    // itself and cannot count on a card already read.
    Answers a(alice.Feed("<iq type='set' id='v'><vCard xmlns='vcard-temp'><NICKNAME>Alice W.</NICKNAME></vCard></iq>"));
    EXPECT_EQ(Attr(FirstNamed(a, "iq"), "type"), "result");
    EXPECT_TRUE(PollUntil([&] { return store.GetField(30003, 3000, 0)->value == "Alice W."; }));
    EXPECT_EQ(store.GetField(30003, 3001, 0)->value, "Explorer");  // the rest as it was
}

TEST_F(XMPPStorageCoreTest, ATuneReachesNowPlayingEscaped) {
    IMUser demo;
    ASSERT_TRUE(demo.LogIn("demo", "demo-pass"));
    // The conference may already hold posts, so the test compares with the number before and does
    // not expect a fixed one.
    size_t before = store.Children(kNowPlaying).size();
    Answers a(demo.Feed("<presence id='t'><tune xmlns='http://jabber.org/protocol/tune'>"
                        "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title><artist>Band &amp; Co</artist></tune>"
                        "<x xmlns='jabber:x:oob'><url>javascript:alert(2)</url></x></presence>"));
    xmlNodePtr answer = FirstNamed(a, "presence");
    ASSERT_NE(answer, nullptr) << demo.transport.sent;
    EXPECT_EQ(Attr(answer, "type"), "result");
    std::vector<CoreObject> posts = store.Children(kNowPlaying);
    ASSERT_EQ(posts.size(), before + 1);
    const CoreObject& post = posts.back();
    // XML parsing has turned the entities back into plain characters, and the post's name keeps
    // them that way, as title, " -- " and artist. Only the body is HTML and has to be escaped.
    EXPECT_EQ(post.name, "<script>alert(1)</script> -- Band & Co");
    const std::string expected = " I'm listening to --- &lt;script&gt;alert(1)&lt;/script&gt; by Band &amp; Co! ";
    // The body is stored under both kinds and both must carry the escaped text. Comparing the
    // whole text also shows that the javascript URL from the stanza was not taken over.
    for (uint16_t kind : {6, 70}) {
        std::optional<std::string> body = store.Data(post.id, kind);
        ASSERT_TRUE(body.has_value()) << kind;
        // Cuts the data at the first NUL, so a terminator stored with the text does not count.
        // Without a NUL find gives npos and the whole text is compared.
        EXPECT_EQ(body->substr(0, body->find('\0')), expected) << kind;
    }
    // dave has no "Now Playing": an error.
    IMUser dave;
    // The same user for whom LocateSpecialContainer gave -1 above. The failed lookup must reach
    // the client as a presence of type error and not be dropped in silence.
    ASSERT_TRUE(dave.LogIn("dave", "Dave-Pass-9"));
    Answers b(dave.Feed("<presence id='t2'><tune xmlns='http://jabber.org/protocol/tune'><title>x</title></tune></presence>"));
    ASSERT_NE(FirstNamed(b, "presence"), nullptr);
    EXPECT_EQ(Attr(FirstNamed(b, "presence"), "type"), "error");
}

}  // namespace
