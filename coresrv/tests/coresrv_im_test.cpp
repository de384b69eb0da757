// Instant messaging, presence, profiles, bookmarks and directory searches, played by two users'
// sessions of the gateway's own client stack (pooled connections and object proxies) against the
// server in the test's process, seeded with the demo organisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core_client.h"
#include "core_document.h"
#include "coresrv/core_server.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "stack_util.h"
#include "zp/zp_endian.h"

namespace {

const char kDemoSeed[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

// The seed's client ids and the typed folders kept for each user.
constexpr uint32_t kAliceCid = 1001, kBobCid = 1002, kCarolCid = 1003, kDemoCid = 1004;
constexpr int64_t kAliceConversations = 30000, kBobConversations = 30010, kDemoConversations = 30030;
constexpr int16_t kConversationsType = 72;

struct IMSession : CInetClient {
    IMSession() : CInetClient(nullptr, 0) {}
    ZPErr Idle() override { return 0; }
};

std::string Text(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, field, &kind, &length) : nullptr;
    if (!v || length == 0) return {};
    if (kind == 0 && v[0] == length - 1) return std::string(reinterpret_cast<const char*>(v + 1), v[0]);
    return std::string(reinterpret_cast<const char*>(v), length);
}

std::string Bytes(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, field, &kind, &length) : nullptr;
    return v ? std::string(reinterpret_cast<const char*>(v), length) : std::string();
}

std::string BE(std::initializer_list<uint32_t> ids) {
    std::string s;
    for (uint32_t id : ids) s += std::string{char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
    return s;
}

class CoreIMTest : public ::testing::Test, public stacktest::InProcessCore {
protected:
    CoreIMTest() : InProcessCore("coresrv-im") {}
    void SetUp() override {
        ASSERT_TRUE(OpenCore(kDemoSeed));
        ASSERT_TRUE(StartCore());
        ASSERT_TRUE(WriteConnectionDocument(scratch.path(), server->Port()));
        ConnLibStartup(10);
        ASSERT_EQ(InetClientInit(20, (scratch.path() + "/zaruvevu.mg").c_str(), 32, nullptr, true), 0);
    }
    void TearDown() override {
        InetClientShutdownService(0);
        DestroyConnections();
        InetClientEnd();
        InetClientSetReplyTimeout(120);
        server->Stop();
        if (getenv("ZR_CORE_LOG") || HasFailure())
            for (const std::string& l : lines) fprintf(stderr, "core: %s\n", l.c_str());
    }
    static ZPErr Login(IMSession& s, const char* user, const char* password) {
        InetLoginInfo r;
        r.service = 16;
        r.user = user;
        r.password = password;
        return s.ConnectPooled(&r);
    }
    // Opens a typed folder and asks for its list events; its ObjID, -1 on failure.
    static int16_t Watch(IMSession& s, int16_t type) {
        if (s.OpenTypedFolder(type) != 0 || s.WaitForObject(-1) != 0) return -1;
        int16_t id = s.GetCurrentObjID();
        return s.RequestAsyncRiveruz(id) == 0 ? id : -1;
    }
    // Polls until the session has list event code for the object; the event's Index, -1 when none
    // came. Events of other objects and codes are passed over.
    static int WaitEvent(IMSession& s, int32_t code, int16_t objId) {
        int index = -1;
        PollUntil([&] {
            for (InetEvent e = s.GetEvent(); e.code != kInetNoEvent; e = s.GetEvent()) {
                int16_t o = int16_t(ZPLoad16(e.data)), i = int16_t(ZPLoad16(e.data + 2));
                if (e.code == code && o == objId) {
                    index = i;
                    return true;
                }
            }
            return false;
        });
        return index;
    }
    // Writes and sends an instant message to the client ids given; the first failing step's code.
    static ZPErr SendIM(IMSession& s, std::vector<uint32_t> ids, const char* subject, const std::string& body) {
        if (ZPErr r = s.OpenObject(-7, 23032, false)) return r;
        if (ZPErr r = s.WaitForObject(-1)) return r;
        ZPErr r = s.AddMGXIMRecipients(4, -1, ids.data(), int32_t(ids.size()), -1);
        if (r == 0 && subject) r = s.SetItemSubject(subject, -1);
        if (r == 0 && !body.empty()) r = s.AddBodyText(body.data(), body.size(), 0);
        if (r == 0) r = s.Send(-1, 0, 0, 0);
        if (r == 0) r = s.WaitForObject(-1);
        s.CloseObject(-1);
        return r;
    }
    // The row of the current object's listing with that name; -1 when none.
    static int16_t Row(IMSession& s, const std::string& name) {
        CInetObject* o = s.GetInetObject(-1);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* item = rows->GetItem(r); item && Text(item, 8010) == name) return int16_t(item->Index);
        return -1;
    }
    // Opens the named entry of the current container; its ObjID, -1 on failure.
    static int16_t OpenNamed(IMSession& s, const std::string& name) {
        int16_t parent = s.GetCurrentObjID(), row = Row(s, name);
        if (row < 0 || s.OpenObject(parent, row, false) != 0 || s.WaitForObject(-1) != 0) return -1;
        return s.GetCurrentObjID();
    }
    // A text form field of an open object.
    static std::string FormText(IMSession& s, int16_t objId, int16_t field, int32_t index) {
        FieldValue* v = FindFieldValue(s.GetObjectFormFields(objId), field, index);
        uint64_t n = 0;
        const uint8_t* d = v ? GetFieldValueData(v, &n) : nullptr;
        return d ? std::string(reinterpret_cast<const char*>(d), size_t(n)) : std::string();
    }
    // The whole data fork of the current object.
    static std::string Fork(IMSession& s) {
        std::string got;
        std::vector<uint8_t> chunk(4096);
        for (;;) {
            uint64_t n = chunk.size();
            int32_t r = s.ReadObjectDataEx(12, chunk.data(), &n, got.size(), 1);
            if (r != 0 || n == 0) break;
            got.append(reinterpret_cast<const char*>(chunk.data()), size_t(n));
        }
        return got;
    }
    // Demo's first message to alice makes their conversation folders; each side then opens its
    // folder (named after the partner) and watches it, as the XMPP sessions do.
    static void StartConversation(IMSession& demo, IMSession& alice, int16_t* demoConv, int16_t* aliceConv) {
        ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
        ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
        ASSERT_EQ(SendIM(demo, {kAliceCid, kDemoCid}, nullptr, "hello"), 0);
        auto hold = [](IMSession& s, const char* partner) -> int16_t {
            if (s.OpenTypedFolder(kConversationsType) != 0 || s.WaitForObject(-1) != 0) return -1;
            int16_t folder = OpenNamed(s, partner);
            return folder >= 0 && s.RequestAsyncRiveruz(folder) == 0 ? folder : -1;
        };
        *demoConv = hold(demo, "alice");
        *aliceConv = hold(alice, "demo");
        ASSERT_GE(*demoConv, 10);
        ASSERT_GE(*aliceConv, 10);
    }
    // Waits for n list events (new or changed rows) of the object; other events are passed over.
    static bool ListEvents(IMSession& s, int16_t objId, int n, std::vector<int>* rows = nullptr) {
        int seen = 0;
        return PollUntil(
            [&] {
                for (InetEvent e = s.GetEvent(); e.code != kInetNoEvent; e = s.GetEvent())
                    if ((e.code == 13 || e.code == 15) && int16_t(ZPLoad16(e.data)) == objId) {
                        seen++;
                        if (rows) rows->push_back(int16_t(ZPLoad16(e.data + 2)));
                    }
                return seen >= n;
            },
            30);
    }
    // One message from demo: alice's row of it comes, she opens it and reads the body, demo's row
    // of his copy changes (read). An open on alice's connection afterwards is answered only once
    // the server has finished her reading (it serves a connection's requests in order).
    static ::testing::AssertionResult ChatTrip(IMSession& demo, IMSession& alice, int16_t demoConv, int16_t aliceConv,
                                               const std::string& body, const char* subject = nullptr) {
        if (ZPErr r = SendIM(demo, {kAliceCid, kDemoCid}, subject, body)) return ::testing::AssertionFailure() << "send " << r;
        std::vector<int> rows;
        if (!ListEvents(alice, aliceConv, 1, &rows)) return ::testing::AssertionFailure() << "no row for alice: " << body;
        if (alice.OpenObject(aliceConv, int16_t(rows[0]), false) != 0 || alice.WaitForObject(-1) != 0)
            return ::testing::AssertionFailure() << "alice cannot open row " << rows[0];
        std::string got = stacktest::Bytes(alice.GetInetObject(-1)->BodyHandle);
        alice.CloseObject(-1);
        if (got != body) return ::testing::AssertionFailure() << "alice read \"" << got << "\" for \"" << body << "\"";
        if (!ListEvents(demo, demoConv, 1)) return ::testing::AssertionFailure() << "demo's copy of " << body << " not read";
        if (alice.OpenTypedFolder(kConversationsType) != 0 || alice.WaitForObject(-1) != 0)
            return ::testing::AssertionFailure() << "alice's closing open";
        alice.CloseObject(-1);
        return ::testing::AssertionSuccess();
    }
    // The messages of a user's conversation folders, by folder.
    std::vector<std::vector<CoreObject>> Conversations(int64_t collection) {
        std::vector<std::vector<CoreObject>> out;
        for (const CoreObject& f : store.Children(collection)) out.push_back(store.Children(f.id));
        return out;
    }
};

// An instant message from demo to alice lands unread in the conversation folder of each, alice's
// collection gets the new folder as event 13 with its participants, the message row carries what
// a reader of conversations reads, and alice's reading it makes both copies and both folders read,
// which demo's watched collection sees as event 15.
TEST_F(CoreIMTest, AMessageLandsUnreadOnBothSidesAndOneReadReadsBoth) {
    IMSession demo, alice;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
    int16_t aliceColl = Watch(alice, kConversationsType);
    ASSERT_GE(aliceColl, 10);

    ASSERT_EQ(SendIM(demo, {kAliceCid, kDemoCid}, "Hello", "Hi Alice, lunch at noon?"), 0);
    int row = WaitEvent(alice, 13, aliceColl);
    ASSERT_GE(row, 0);
    MLItem* folder = alice.GetObjectListItem(aliceColl, row);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->SubType, 71);
    EXPECT_TRUE(MLItem::GetStatus(folder) & 0x80);
    EXPECT_EQ(Bytes(folder, 8129), BE({kAliceCid, kDemoCid}));

    // One copy, unread, in each user's folder; the copies share message and thread ids.
    auto mine = Conversations(kDemoConversations), theirs = Conversations(kAliceConversations);
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    ASSERT_EQ(mine[0].size(), 1u);
    ASSERT_EQ(theirs[0].size(), 1u);
    const int64_t demoCopy = mine[0][0].id, aliceCopy = theirs[0][0].id;
    EXPECT_TRUE(store.Status(demoCopy) & 0x80);
    EXPECT_TRUE(store.Status(aliceCopy) & 0x80);
    EXPECT_EQ(store.Data(aliceCopy, 6), std::optional<std::string>("Hi Alice, lunch at noon?"));
    EXPECT_EQ(store.GetField(demoCopy, 39, -1)->value, store.GetField(aliceCopy, 39, -1)->value);
    // The id a copy is known by (its row's, a notice's) is the shared one, not its own number's.
    EXPECT_EQ(store.MessageId(aliceCopy), store.GetField(demoCopy, 39, -1)->value);
    EXPECT_NE(store.MessageId(aliceCopy), CoreStore::NumberedMessageId(4242, aliceCopy));

    IMSession demoWatch;  // demo's collection, watched on a session of its own
    ASSERT_EQ(Login(demoWatch, "demo", "demo-pass"), 0);
    int16_t demoColl = Watch(demoWatch, kConversationsType);
    ASSERT_GE(demoColl, 10);

    // Alice opens the folder: the message row as a reader of conversations reads it.
    ASSERT_EQ(alice.OpenObject(aliceColl, int16_t(row), false), 0);
    ASSERT_EQ(alice.WaitForObject(-1), 0);
    int16_t conv = alice.GetCurrentObjID();
    MLItem* m = alice.GetObjectListItem(conv, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ObjType, 4);
    EXPECT_TRUE(MLItem::GetStatus(m) & 0x80);
    EXPECT_EQ(MLItem::GetFieldLong(m, 8121), 23032);
    EXPECT_EQ(ZPLoad16(m->typeBlock + 12), 23032);  // the icon
    EXPECT_EQ(MLItem::GetFieldLong(m, 8110), int32_t(kDemoCid));
    EXPECT_EQ(Bytes(m, 8129), BE({kAliceCid, kDemoCid}));
    EXPECT_EQ(Text(m, 8010), "Hello");
    EXPECT_NE(MLItem::GetThreadID(m), 0u);
    EXPECT_EQ(Bytes(m, 38), store.GetField(demoCopy, 38, -1)->value);

    // Reading it reads both copies; both folders are read again.
    ASSERT_EQ(alice.OpenObject(conv, 0, false), 0);
    ASSERT_EQ(alice.WaitForObject(-1), 0);
    EXPECT_EQ(stacktest::Bytes(alice.GetInetObject(-1)->BodyHandle), "Hi Alice, lunch at noon?");
    ASSERT_TRUE(PollUntil([&] { return !(store.Status(demoCopy) & 0x80); }));
    EXPECT_FALSE(store.Status(aliceCopy) & 0x80);
    int updated = WaitEvent(demoWatch, 15, demoColl);
    ASSERT_GE(updated, 0);
    MLItem* demoFolder = demoWatch.GetObjectListItem(demoColl, updated);
    ASSERT_NE(demoFolder, nullptr);
    EXPECT_EQ(demoFolder->SubType, 71);
    EXPECT_FALSE(MLItem::GetStatus(demoFolder) & 0x80);
    for (const CoreObject& f : store.Children(kAliceConversations)) EXPECT_FALSE(store.Status(f.id) & 0x80);

    // A second message goes to the same two folders.
    ASSERT_EQ(SendIM(alice, {kDemoCid, kAliceCid}, nullptr, "Yes!"), 0);
    mine = Conversations(kDemoConversations);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].size(), 2u);
    EXPECT_EQ(Conversations(kAliceConversations)[0].size(), 2u);
    EXPECT_EQ(mine[0][1].name, "Instant Message");  // no subject given
}

// A message's send (its two copies, both folders marked unread, the draft's end) is one write of
// the store, and so is its reading (the copy opened, the other copy and both folders read): each
// commits once, and what it told the watchers is in the store when they hear of it.
TEST_F(CoreIMTest, ASendAndAReadEachCommitOnce) {
    IMSession demo, alice;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
    ASSERT_EQ(SendIM(demo, {kAliceCid, kDemoCid}, nullptr, "first"), 0);  // the folders are made
    if (alice.OpenTypedFolder(kConversationsType) != 0 || alice.WaitForObject(-1) != 0) FAIL();
    const int16_t aliceConv = OpenNamed(alice, "demo");
    ASSERT_GE(aliceConv, 10);
    ASSERT_EQ(alice.RequestAsyncRiveruz(aliceConv), 0);

    ASSERT_EQ(demo.OpenObject(-7, 23032, false), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    // The body first: the recipients' answer comes after the body is stored (a connection's
    // requests are served in order), so what the send writes is counted alone.
    ASSERT_EQ(demo.AddBodyText("second", 6, 0), 0);
    const uint32_t ids[] = {kAliceCid, kDemoCid};
    ASSERT_EQ(demo.AddMGXIMRecipients(4, -1, ids, 2, -1), 0);
    int64_t before = store.WriteCommits();
    ASSERT_EQ(demo.Send(-1, 0, 0, 0), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    EXPECT_EQ(store.WriteCommits() - before, 1) << "the send";
    demo.CloseObject(-1);
    auto mine = Conversations(kDemoConversations), theirs = Conversations(kAliceConversations);
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    ASSERT_EQ(mine[0].size(), 2u);
    ASSERT_EQ(theirs[0].size(), 2u);
    const int64_t demoCopy = mine[0][1].id, aliceCopy = theirs[0][1].id;
    EXPECT_TRUE(store.Status(theirs[0][1].id) & 0x80);

    // Alice's row of it comes; she opens it: both copies and her folder are read.
    int row = WaitEvent(alice, 13, aliceConv);
    ASSERT_GE(row, 0);
    before = store.WriteCommits();
    ASSERT_EQ(alice.OpenObject(aliceConv, int16_t(row), false), 0);
    ASSERT_EQ(alice.WaitForObject(-1), 0);
    EXPECT_EQ(stacktest::Bytes(alice.GetInetObject(-1)->BodyHandle), "second");
    alice.CloseObject(-1);
    EXPECT_EQ(store.WriteCommits() - before, 1) << "the reading";
    EXPECT_FALSE(store.Status(aliceCopy) & 0x80);
    EXPECT_FALSE(store.Status(demoCopy) & 0x80);
}

// Two users who hold their conversation open, as the XMPP sessions do, the reader opening each
// message as it comes: the store's work for a message (its filing, the rows that go out, its
// reading and the folders' unread state) is counted in steps of SQLite's machine, not on a clock,
// and after the conversation has grown by 300 messages a message costs what it did at its start.
TEST_F(CoreIMTest, AMessageCostsTheSameHoweverLongTheConversationGrew) {
    IMSession demo, alice;
    int16_t demoConv = -1, aliceConv = -1;
    ASSERT_NO_FATAL_FAILURE(StartConversation(demo, alice, &demoConv, &aliceConv));
    int sent = 0;
    auto trip = [&] { return ChatTrip(demo, alice, demoConv, aliceConv, "message " + std::to_string(++sent)); };
    auto events = [](IMSession& s, int16_t objId, int n) { return ListEvents(s, objId, n); };
    constexpr int kTrips = 3, kHistory = 300;
    for (int i = 0; i < 2; i++) ASSERT_TRUE(trip());  // statements prepared, listings live
    const int64_t early0 = store.StatementSteps();
    for (int i = 0; i < kTrips; i++) ASSERT_TRUE(trip());
    const int64_t early = store.StatementSteps() - early0;

    // The conversation grows by 300 messages, posted as demo; both sides get their rows, and the
    // messages are then read, as a long conversation's are.
    for (int i = 0; i < kHistory; i++) {
        std::string answer = ControlLine(control, "im demo alice History|line " + std::to_string(i));
        ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    }
    ASSERT_TRUE(events(alice, aliceConv, kHistory));
    ASSERT_TRUE(events(demo, demoConv, kHistory));
    for (int64_t collection : {kDemoConversations, kAliceConversations}) {
        for (const CoreObject& f : store.Children(collection)) {
            ASSERT_TRUE(store.SetStatus(f.id, uint16_t(store.Status(f.id) & ~0x80)));
            for (const CoreObject& m : store.Children(f.id))
                ASSERT_TRUE(store.SetStatus(m.id, uint16_t(store.Status(m.id) & ~0x80)));
        }
    }
    auto folders = Conversations(kAliceConversations);
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_GE(folders[0].size(), size_t(kHistory + 2 * kTrips));

    const int64_t late0 = store.StatementSteps();
    for (int i = 0; i < kTrips; i++) ASSERT_TRUE(trip());
    const int64_t late = store.StatementSteps() - late0;
    RecordProperty("steps_early", std::to_string(early));
    RecordProperty("steps_late", std::to_string(late));
    // A listing compared whole, or a folder's children read one by one, would cost each message
    // some thousands of steps more by now.
    EXPECT_LE(late, early + early / 4) << "steps of " << kTrips << " messages at the start " << early
                                       << ", after " << kHistory << " more " << late;
    EXPECT_GT(early, 0);
}

// The store's work for one chat message as the XMPP sessions make it (the draft, its filing in
// both conversations, the rows that go out, its reading and both folders' unread state), counted
// in statements run and transactions committed, so that a statement per row or a commit per
// field written cannot come back unnoticed.
TEST_F(CoreIMTest, AChatMessageTakesFewCommitsAndABoundedNumberOfStatements) {
    IMSession demo, alice;
    int16_t demoConv = -1, aliceConv = -1;
    ASSERT_NO_FATAL_FAILURE(StartConversation(demo, alice, &demoConv, &aliceConv));
    for (int i = 0; i < 2; i++) ASSERT_TRUE(ChatTrip(demo, alice, demoConv, aliceConv, "warm " + std::to_string(i)));
    constexpr int kTrips = 4;
    const int64_t statements0 = store.StatementsRun(), commits0 = store.WriteCommits();
    // With a subject, as the XMPP sessions write every message.
    for (int i = 0; i < kTrips; i++)
        ASSERT_TRUE(ChatTrip(demo, alice, demoConv, aliceConv, "line " + std::to_string(i), "Instant Message"));
    const int64_t statements = (store.StatementsRun() - statements0) / kTrips;
    const int64_t commits = (store.WriteCommits() - commits0) / kTrips;
    RecordProperty("statements_per_message", std::to_string(statements));
    RecordProperty("commits_per_message", std::to_string(commits));
    // One commit for each turn that changes the store: the draft's making, its filing (body, copies
    // and the draft's end together) and alice's reading.
    EXPECT_LE(commits, 3) << statements << " statements a message";
    EXPECT_LE(statements, 184) << commits << " commits a message";
    EXPECT_GT(statements, 0);
}

// The store cannot take the commit of the send's turn: neither copy is filed, nor the draft's body,
// nor the folders' unread marks; demo's send gets no answer that it went (his connection ends),
// and alice, who watches her conversation, is told nothing of it: the first row she is told of
// afterwards is the next message's. The server then serves both users as before.
TEST_F(CoreIMTest, ASendWhoseTurnCannotBeStoredIsNeitherFiledNorAnswered) {
    IMSession demo, alice;
    int16_t demoConv = -1, aliceConv = -1;
    ASSERT_NO_FATAL_FAILURE(StartConversation(demo, alice, &demoConv, &aliceConv));
    ASSERT_TRUE(ChatTrip(demo, alice, demoConv, aliceConv, "kept"));
    auto copies = [&] {
        std::vector<std::string> bodies;
        for (int64_t coll : {kDemoConversations, kAliceConversations})
            for (const std::vector<CoreObject>& folder : Conversations(coll))
                for (const CoreObject& m : folder) bodies.push_back(store.Data(m.id, 6).value_or("<none>"));
        return bodies;
    };
    const std::vector<std::string> before = copies();
    ASSERT_EQ(before.size(), 4u);  // "hello" and "kept", on each side
    // The conversation folders' unread marks (the draft, unfinished, is none of them).
    auto folderMarks = [&] {
        std::vector<uint16_t> marks;
        for (int64_t coll : {kDemoConversations, kAliceConversations})
            for (const CoreObject& f : store.Children(coll))
                if (!store.IsUnfinished(f.id)) marks.push_back(store.Status(f.id));
        return marks;
    };
    const std::vector<uint16_t> marks = folderMarks();

    ASSERT_EQ(demo.OpenObject(-7, 23032, false), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    const int64_t draft = [&] {
        for (const CoreObject& o : store.Children(kDemoConversations))
            if (store.IsUnfinished(o.id)) return o.id;
        return int64_t(-1);
    }();
    ASSERT_GT(draft, 0);
    // The body waits for the send, whose turn stores it with the copies.
    const uint32_t ids[] = {kAliceCid, kDemoCid};
    ASSERT_EQ(demo.AddMGXIMRecipients(4, -1, ids, 2, -1), 0);
    ASSERT_EQ(demo.AddBodyText("lost", 4, 0), 0);
    store.RefuseTurnCommits(1);
    ZPErr sent = demo.Send(-1, 0, 0, 0);
    if (sent == 0) sent = demo.WaitForObject(-1);
    EXPECT_NE(sent, 0);
    EXPECT_TRUE(PollUntil([&] { return Logged("the changes of its requests cannot be stored"); }));
    demo.CloseObject(-1);
    EXPECT_EQ(copies(), before);
    EXPECT_EQ(folderMarks(), marks);
    // The draft is as the turn found it: unfinished (the send's end of it was not kept either).
    EXPECT_TRUE(store.IsUnfinished(draft));
    EXPECT_TRUE(store.GetObject(draft));

    IMSession again;
    ASSERT_EQ(Login(again, "demo", "demo-pass"), 0);
    ASSERT_EQ(again.OpenTypedFolder(kConversationsType), 0);
    ASSERT_EQ(again.WaitForObject(-1), 0);
    const int16_t againConv = OpenNamed(again, "alice");
    ASSERT_GE(againConv, 10);
    ASSERT_EQ(again.RequestAsyncRiveruz(againConv), 0);
    EXPECT_TRUE(ChatTrip(again, alice, againConv, aliceConv, "after"));
    EXPECT_EQ(copies().size(), before.size() + 2);
    EXPECT_FALSE(Logged("the changes it was told of cannot be stored"));
}

// Bad input: nothing is filed, the code comes back and the server says why.
TEST_F(CoreIMTest, RefusedMessagesFileNothing) {
    IMSession demo;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    struct Case {
        const char* what;
        std::vector<uint32_t> ids;
        size_t bodyBytes;
        const char* logged;
    } cases[] = {
        {"unknown client id", {kDemoCid, 4242}, 10, "unknown client id 4242"},
        {"two other users' conversation", {kAliceCid, kBobCid}, 10, "the writer is not among the participants"},
        {"three participants", {kAliceCid, kBobCid, kDemoCid}, 10, "3 participants"},
        {"oversized body", {kAliceCid, kDemoCid}, 70000, "a body of 70000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(SendIM(demo, c.ids, "Bad", std::string(c.bodyBytes, 'x')), 0);
        EXPECT_TRUE(PollUntil([&] { return Logged(c.logged); }));
        for (int64_t coll : {kAliceConversations, kBobConversations, kDemoConversations})
            EXPECT_TRUE(PollUntil([&] { return store.Children(coll).empty(); })) << coll;
    }
    // A new object from the pseudo ObjID without a form, or from a form not served.
    for (int16_t form : {0, 777}) {
        ZPErr r = demo.OpenObject(-7, form, false);
        if (r == 0) r = demo.WaitForObject(-1);
        EXPECT_NE(r, 0) << form;
    }
    EXPECT_TRUE(PollUntil([&] { return Logged("new object from a form refused: no form given"); }));
    EXPECT_TRUE(PollUntil([&] { return Logged("new object from form 777 refused"); }));
    // Drafts that were not sent are gone with their close: nothing unfinished stays.
    for (int64_t coll : {kAliceConversations, kBobConversations, kDemoConversations})
        EXPECT_TRUE(PollUntil([&] { return store.Children(coll).empty(); })) << coll;
}

// A status text alice writes on her system profile reaches the row that shows her on demo's
// desktop as event 15, and her profile keeps it.
TEST_F(CoreIMTest, AStatusTextReachesThePersonRowOnOtherDesktops) {
    IMSession demo, alice;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
    ASSERT_EQ(demo.OpenDesktop(), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    int16_t desk = demo.GetCurrentObjID();
    ASSERT_EQ(demo.RequestAsyncRiveruz(desk), 0);
    int aliceRow = -1;
    CRecordDataStore* rows = demo.GetInetObject(desk)->ListingStore();
    ASSERT_NE(rows, nullptr);
    for (int32_t r = 0; r < rows->RowCount(); r++) {
        MLItem* item = rows->GetItem(r);
        if (item && item->SubType == 33 && MLItem::GetFieldLong(item, 8110) == int32_t(kAliceCid)) aliceRow = item->Index;
    }
    ASSERT_GE(aliceRow, 0);
    EXPECT_EQ(Text(demo.GetObjectListItem(desk, aliceRow), 7020), "Available");
    EXPECT_TRUE(MLItem::GetStatus(demo.GetObjectListItem(desk, aliceRow)) & 0x1000);

    FieldList list;
    InitFieldList(&list, 10);
    FieldValue v{};
    ClearFieldValue(&v);
    ASSERT_TRUE(SetFieldValueCString(&v, "Out to lunch", 7020, -1));
    ASSERT_TRUE(AddFieldValue(&list, &v));
    ClearFieldValue(&v);
    ASSERT_EQ(alice.SetFieldDataBlock(-3, -1, 20, &list, true), 0);
    FreeFieldList(&list);
    EXPECT_EQ(WaitEvent(demo, 15, desk), aliceRow);
    EXPECT_EQ(Text(demo.GetObjectListItem(desk, aliceRow), 7020), "Out to lunch");
    bool kept = false;
    for (const CoreField& f : store.Profile("alice")) kept = kept || (f.id == 7020 && f.value == "Out to lunch");
    EXPECT_TRUE(kept);
}

// A user's own "MGXResume" is written as a block of form fields and read back by another user
// through the profile opened by client id, with the picture byte for byte; the other user may not
// write it, and a picture larger than a profile takes is refused with the old one kept.
TEST_F(CoreIMTest, ProfilesAndPicturesReadBack) {
    IMSession demo, alice;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
    ASSERT_EQ(alice.OpenTypedFolder(33), 0);
    ASSERT_EQ(alice.WaitForObject(-1), 0);
    int16_t own = OpenNamed(alice, "MGXResume");
    ASSERT_GE(own, 10);
    EXPECT_EQ(FormText(alice, own, 3000, 0), "Alice Wonder");
    const std::string description(200, 'd');
    FieldList list;
    InitFieldList(&list, 10);
    for (auto [field, text] : {std::pair<int16_t, const char*>{3000, "Alice W. Liddell"}, {3010, "+44 1865 000000"},
                               {3019, description.c_str()}}) {
        FieldValue v{};
        ClearFieldValue(&v);
        ASSERT_TRUE(SetFieldValueCString(&v, text, field, 0));
        ASSERT_TRUE(AddFieldValue(&list, &v));
        ClearFieldValue(&v);
    }
    ASSERT_EQ(alice.SetFieldDataBlock(own, -1, 20, &list, true), 0);
    ASSERT_TRUE(PollUntil([&] {
        std::optional<CoreField> f = store.GetField(30003, 3019, 0);
        return f && f->value.size() == description.size();
    })) << [&] {
        std::string out;
        for (const CoreField& f : store.Fields(30003))
            out += std::to_string(f.id) + "/" + std::to_string(f.index) + ":" + std::to_string(f.value.size()) + " ";
        return out;
    }();

    ASSERT_EQ(demo.OpenResumeByCID(kAliceCid, 12), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    int16_t folder = demo.GetCurrentObjID();
    int16_t resume = OpenNamed(demo, "MGXResume");
    ASSERT_GE(resume, 10);
    EXPECT_EQ(FormText(demo, resume, 3000, 0), "Alice W. Liddell");
    EXPECT_EQ(FormText(demo, resume, 3010, 0), "+44 1865 000000");
    EXPECT_EQ(FormText(demo, resume, 3019, 0), description);
    EXPECT_EQ(FormText(demo, resume, 3004, 0), "Demo Site");
    FreeFieldList(&list);
    // Reading another user's profile is all: a write is refused and changes nothing.
    InitFieldList(&list, 10);
    FieldValue v{};
    ClearFieldValue(&v);
    ASSERT_TRUE(SetFieldValueCString(&v, "Mallory", 3000, 0));
    ASSERT_TRUE(AddFieldValue(&list, &v));
    ClearFieldValue(&v);
    ASSERT_EQ(demo.SetFieldDataBlock(resume, -1, 20, &list, true), 0);
    FreeFieldList(&list);
    ASSERT_TRUE(PollUntil([&] { return Logged("field block refused: object 30003 is not demo's"); }));
    EXPECT_EQ(store.GetField(30003, 3000, 0)->value, "Alice W. Liddell");

    ASSERT_EQ(demo.SetOpenInetObj(folder, nullptr), 0);
    ASSERT_GE(OpenNamed(demo, "profile_50x67.jpg"), 10);
    std::optional<std::string> seeded = store.Data(30004, 12);
    ASSERT_TRUE(seeded && seeded->size() > 100);
    EXPECT_EQ(seeded->substr(0, 2), std::string("\xFF\xD8"));  // a JPEG
    EXPECT_EQ(Fork(demo), *seeded);
    // An unknown client id has no profile.
    EXPECT_NE(demo.OpenResumeByCID(4242, 12) == 0 && demo.WaitForObject(-1) == 0, true);
    EXPECT_TRUE(PollUntil([&] { return Logged("profile of client id 4242 not found"); }));
}

// A profile picture larger than 256 KiB written over the stored one is refused whole and the
// stored one stays; one of exactly 256 KiB replaces it.
TEST_F(CoreIMTest, AProfilePictureOverTheLimitIsRefusedWhole) {
    IMSession alice;
    ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
    const std::optional<std::string> seeded = store.Data(30004, 12);
    ASSERT_TRUE(seeded && !seeded->empty());
    auto upload = [&](IMSession& s, const std::string& bytes) {
        ASSERT_EQ(s.OpenTypedFolder(33), 0);
        ASSERT_EQ(s.WaitForObject(-1), 0);
        ASSERT_GE(OpenNamed(s, "profile_50x67.jpg"), 10);
        s.UploadFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 12, true);
        s.CloseObject(-1);
        s.CloseObject(-1);
    };
    std::string big(700 * 1024, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + (i >> 8));
    ASSERT_NO_FATAL_FAILURE(upload(alice, big.substr(0, 256 * 1024 + 1)));
    EXPECT_TRUE(PollUntil([&] { return Logged("profile picture 30004 refused: more than 256 KiB"); }));
    EXPECT_EQ(store.Data(30004, 12), seeded);
    // The refusal answers the upload on that connection; the next one goes on a new connection.
    EXPECT_EQ(alice.Logout(1, 0), 0);
    // A picture far over the limit, its chunks sent without waiting for an answer: those after
    // the refusal are no new upload, so no tail of it is stored in the old one's place.
    IMSession large;
    ASSERT_EQ(Login(large, "alice", "Wonder1and"), 0);
    ASSERT_EQ(large.OpenTypedFolder(33), 0);
    ASSERT_EQ(large.WaitForObject(-1), 0);
    ASSERT_GE(OpenNamed(large, "profile_50x67.jpg"), 10);
    CInetObject* picture = large.GetInetObject(-1);
    ASSERT_NE(picture, nullptr);
    for (size_t at = 0; at < big.size();) {
        const size_t n = std::min<size_t>(1000, big.size() - at);
        const bool last = at + n == big.size();
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(picture->ObjID));
        ZPStore16(rec + 2, 12);
        ZPStore16(rec + 6, uint16_t(n | (last ? 0x8000 : 0)));
        std::memcpy(rec + 8, big.data() + at, n);
        ASSERT_EQ(large.SendMGP(picture, 10, rec, int32_t(n + 8)), 0);
        at += n;
    }
    EXPECT_TRUE(PollUntil([&] { return Logged("the rest of a refused upload of fork 12 dropped: "); }));
    large.CloseObject(-1);
    large.CloseObject(-1);
    EXPECT_EQ(large.Logout(1, 0), 0);
    EXPECT_TRUE(PollUntil([&] { return LoggedTimes("connection ends: logout of alice") == 2; }));
    EXPECT_EQ(store.Data(30004, 12), seeded);
    EXPECT_EQ(LoggedTimes("profile picture 30004 refused: more than 256 KiB"), 2u);
    big.resize(256 * 1024);
    IMSession again;
    ASSERT_EQ(Login(again, "alice", "Wonder1and"), 0);
    ASSERT_NO_FATAL_FAILURE(upload(again, big));
    EXPECT_TRUE(PollUntil([&] { return store.Data(30004, 12) == std::optional<std::string>(big); }));
}

// One line of a chat object's conference data, as the client stack numbers them.
struct ChatLine {
    int32_t kind = 0, cid = 0;
    std::string name, text;
    bool operator==(const ChatLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ChatLine& l) {
    return out << "{" << l.kind << ", " << l.cid << ", \"" << l.name << "\", \"" << l.text << "\"}";
}

// The lines a chat object holds, in order.
std::vector<ChatLine> ChatLines(IMSession& s, int16_t chat) {
    std::vector<ChatLine> out;
    FieldList* late = s.GetObjectLateFields(chat);
    auto text = [&](int16_t field, int32_t n) {
        FieldValue* v = FindFieldValue(late, field, n);
        uint64_t length = 0;
        const uint8_t* d = v ? GetFieldValueData(v, &length) : nullptr;
        return d ? std::string(reinterpret_cast<const char*>(d), size_t(length)) : std::string();
    };
    for (int32_t n = 0; late; n++) {
        FieldValue* kind = FindFieldValue(late, 8052, n);
        if (!kind) break;
        FieldValue* cid = FindFieldValue(late, 8049, n);
        out.push_back(ChatLine{GetFieldValueNumber(kind, false), cid ? GetFieldValueNumber(cid, false) : 0,
                               text(100, n), text(8047, n)});
    }
    return out;
}

// A community on the desktop opens as a live chat: its room holds every user with it open (carol
// through her link to demo's community), a line said by one member reaches every member with the
// speaker's name and client id, and members joining and leaving (by a close or the end of the
// connection) are told to the others. Chat commands are not served.
TEST_F(CoreIMTest, AChatConferenceCarriesLinesBetweenItsMembers) {
    IMSession demo, carol;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(Login(carol, "carol", "Secret-7"), 0);
    auto join = [&](IMSession& s) -> int16_t {
        if (s.OpenDesktop() != 0 || s.WaitForObject(-1) != 0) return -1;
        return OpenNamed(s, "Riverside community");
    };
    auto say = [&](IMSession& s, int16_t chat, const std::string& line) {
        ASSERT_EQ(s.SetOpenInetObj(chat, nullptr), 0);
        ASSERT_EQ(s.ChatMessage(line.data(), uint32_t(line.size())), 0);
    };
    auto heard = [&](IMSession& s, int16_t chat, const ChatLine& want) {
        return PollUntil([&] {
            for (const ChatLine& l : ChatLines(s, chat))
                if (l == want) return true;
            return false;
        });
    };
    const int16_t demoChat = join(demo);
    ASSERT_GE(demoChat, 10);
    EXPECT_EQ(demo.GetObjectType(demoChat), 14);
    const int16_t carolChat = join(carol);
    ASSERT_GE(carolChat, 10);
    EXPECT_EQ(carol.GetObjectType(carolChat), 14);
    EXPECT_TRUE(heard(demo, demoChat, ChatLine{13, 0, "carol joined", ""}));

    const std::string greeting = "Hello from carol, Gr\xC3\xBC\xC3\x9F" "e";
    ASSERT_NO_FATAL_FAILURE(say(carol, carolChat, greeting));
    const ChatLine fromCarol{0, int32_t(kCarolCid), "carol", greeting};
    EXPECT_TRUE(heard(demo, demoChat, fromCarol));
    EXPECT_TRUE(heard(carol, carolChat, fromCarol));  // the speaker hears her own line
    const std::string longest(231, 'w');
    ASSERT_NO_FATAL_FAILURE(say(demo, demoChat, longest));
    EXPECT_TRUE(heard(carol, carolChat, ChatLine{0, int32_t(kDemoCid), "demo", longest}));
    // The order of the lines is the order they were said in.
    std::vector<ChatLine> lines = ChatLines(carol, carolChat);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], fromCarol);

    // Chat commands are not kept: refused with 1017 and a log line; the chat goes on.
    ASSERT_EQ(demo.SetOpenInetObj(demoChat, nullptr), 0);
    ASSERT_EQ(demo.ChatCommand(5, 0), 0);
    EXPECT_TRUE(PollUntil([&] { return Logged("chat command 5 not supported"); }));

    // Leaving by a close, joining again, leaving by the end of the connection.
    ASSERT_EQ(carol.SetOpenInetObj(carolChat, nullptr), 0);
    ASSERT_EQ(carol.CloseObject(-1), 0);
    EXPECT_TRUE(heard(demo, demoChat, ChatLine{13, 0, "carol left", ""}));
    const size_t before = ChatLines(demo, demoChat).size();
    const int16_t again = join(carol);
    ASSERT_GE(again, 10);
    ASSERT_TRUE(PollUntil([&] { return ChatLines(demo, demoChat).size() == before + 1; }));
    EXPECT_EQ(ChatLines(demo, demoChat).back(), (ChatLine{13, 0, "carol joined", ""}));
    EXPECT_EQ(carol.Logout(1, 0), 0);
    EXPECT_TRUE(PollUntil([&] { return ChatLines(demo, demoChat).size() == before + 2; }));
    EXPECT_EQ(ChatLines(demo, demoChat).back(), (ChatLine{13, 0, "carol left", ""}));
    // Nothing of the chat was stored in the conference.
    EXPECT_TRUE(store.Children(30104).empty());
}

// A message of the now-playing form written in the "Now Playing" conference is posted there,
// unread, by its send alone (the writer does not wait for it or close it); a message of another
// form written there waits for its close as every message does.
TEST_F(CoreIMTest, ANowPlayingMessageIsPostedInItsConferenceBySend) {
    IMSession demo;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(demo.OpenDesktop(), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    const int16_t conference = OpenNamed(demo, "Now Playing");
    ASSERT_GE(conference, 10);
    const std::string text = " I'm listening to --- Blue in Green by Miles Davis! Kind of Blue";
    ASSERT_EQ(demo.CreateObject(4, "Blue in Green -- Miles Davis", 21008, 9626, 0, -1, nullptr, 0), 0);
    ASSERT_EQ(demo.UpdateRecipientName(5, "Now Playing", 0), 0);
    ASSERT_EQ(demo.AddAlternateBody(text.data(), text.size(), 0), 0);
    ASSERT_EQ(demo.AddBodyText(text.data(), text.size(), 0), 0);
    ASSERT_EQ(demo.Send(-1, 0, 0, 0), 0);
    auto posted = [&](const std::string& name) -> int64_t {
        for (const CoreObject& o : store.Children(30105))
            if (o.name == name && !store.IsUnfinished(o.id)) return o.id;
        return 0;
    };
    ASSERT_TRUE(PollUntil([&] { return posted("Blue in Green -- Miles Davis") != 0; }));
    const int64_t id = posted("Blue in Green -- Miles Davis");
    EXPECT_TRUE(store.Status(id) & 0x80);
    EXPECT_EQ(store.Data(id, 6), std::optional<std::string>(text));
    EXPECT_EQ(store.Data(id, 70), std::optional<std::string>(text));
    EXPECT_TRUE(PollUntil([&] { return Logged("now-playing message " + std::to_string(id) + " posted"); }));
    demo.CloseObject(-1);

    // Another form: not posted by its send, stored by its close.
    ASSERT_EQ(demo.SetOpenInetObj(conference, nullptr), 0);
    ASSERT_EQ(demo.CreateObject(4, "Just a note", 0, 0, 0, -1, nullptr, 0), 0);
    ASSERT_EQ(demo.AddBodyText("note", 4, 0), 0);
    ASSERT_EQ(demo.Send(-1, 0, 0, 0), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    EXPECT_EQ(posted("Just a note"), 0);
    ASSERT_EQ(demo.CloseObject(-1), 0);
    EXPECT_TRUE(PollUntil([&] { return posted("Just a note") != 0; }));
}

// Bookmarks are form documents of form 69 in the bookmarks folder: made, replaced (deleted and
// made anew) and deleted through the client, listed with their address and the bookmark bit, and
// still there, with the store whole, when the store is opened again.
TEST_F(CoreIMTest, BookmarksSurviveAReopenedStore) {
    IMSession demo;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    ASSERT_EQ(demo.OpenTypedFolder(16), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    int16_t folder = demo.GetCurrentObjID();
    MLItem* seeded = demo.GetObjectListItem(folder, Row(demo, "Demo site"));
    ASSERT_NE(seeded, nullptr);
    EXPECT_TRUE(MLItem::GetStatus(seeded) & 0x200);
    EXPECT_EQ(Bytes(seeded, 8012), "http://demo.example/");
    auto create = [&](const char* name, const std::string& url) {
        ASSERT_EQ(demo.SetOpenInetObj(folder, nullptr), 0);
        ASSERT_EQ(demo.CreateObject(17, name, 69, 70, 0, -1, nullptr, 0), 0);
        int16_t made = demo.GetCurrentObjID();
        ASSERT_EQ(demo.SetFormField(made, 8012, 0, 122, url.data(), url.size(), true), 0);
        demo.CloseObject(-1);
    };
    create("Project wiki", "http://wiki.demo.example/");
    create("Old news", "http://news.demo.example/");
    // The client replaces a bookmark by deleting it and making it anew.
    auto bookmarks = [&] {
        std::map<std::string, std::string> out;
        for (const CoreObject& o : store.Children(30031))
            if (store.Status(o.id) & 0x200) {
                std::optional<CoreField> a = store.GetField(o.id, 8012, -1);
                out[o.name] = a ? a->value : std::string();
            }
        return out;
    };
    ASSERT_TRUE(PollUntil([&] { return bookmarks().size() == 3; }));
    // As a private-storage request does: the folder opened afresh, an entry deleted by its row.
    auto reopen = [&] {
        ASSERT_EQ(demo.SetOpenInetObj(folder, nullptr), 0);
        ASSERT_EQ(demo.CloseObject(-1), 0);
        ASSERT_EQ(demo.OpenTypedFolder(16), 0);
        ASSERT_EQ(demo.WaitForObject(-1), 0);
        folder = demo.GetCurrentObjID();
    };
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_GE(Row(demo, "Old news"), 0);
    ASSERT_EQ(demo.DeleteObject(Row(demo, "Old news")), 0);
    create("Latest news", "http://news.demo.example/");
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_GE(Row(demo, "Project wiki"), 0);
    ASSERT_EQ(demo.DeleteObject(Row(demo, "Project wiki")), 0);
    const std::map<std::string, std::string> want{{"Demo site", "http://demo.example/"},
                                                  {"Latest news", "http://news.demo.example/"}};
    ASSERT_TRUE(PollUntil([&] { return bookmarks() == want; }));

    server->Stop();
    CoreStore again;
    std::string err;
    ASSERT_TRUE(again.Open(scratch.path() + "/db", "", &err)) << err;
    std::map<std::string, std::string> reopened;
    for (const CoreObject& o : again.Children(30031))
        if (again.Status(o.id) & 0x200) reopened[o.name] = again.GetField(o.id, 8012, -1)->value;
    EXPECT_EQ(reopened, want);
    EXPECT_EQ(again.IntegrityCheck(), "ok");
}

// The directory searches of an instant-messaging session: users by a key (options 4), communities
// (2), both (6), and one user by client id.
TEST_F(CoreIMTest, DirectorySearchesFindUsersCommunitiesAndClientIds) {
    IMSession demo;
    ASSERT_EQ(Login(demo, "demo", "demo-pass"), 0);
    auto names = [&]() {
        std::vector<std::string> out;
        CInetObject* o = demo.GetInetObject(-1);
        CRecordDataStore* rows = o ? o->ListingStore() : nullptr;
        if (!rows && o && o->fListData) rows = o->fListData;
        for (int32_t r = 0; rows && r < rows->RowCount(); r++)
            if (MLItem* item = rows->GetItem(r)) out.push_back(std::string(reinterpret_cast<const char*>(item->name + 1), item->name[0]));
        demo.CloseObject(-1);
        return out;
    };
    struct Case {
        const char* key;
        uint32_t options;
        std::vector<std::string> want;
    } cases[] = {
        {"alice", 4, {"alice"}},
        {"river", 2, {"Riverside community"}},
        {"alice", 2, {}},
        {"i", 6, {"alice", "dave", "Riverside community"}},  // dave by his alias david
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.options));
        ASSERT_EQ(demo.DirSearch(c.key, c.options, 0), 0);
        ASSERT_EQ(demo.WaitForObject(-1), 0);
        EXPECT_EQ(names(), c.want);
    }
    ASSERT_EQ(demo.DirSearchByCID(int32_t(kAliceCid), 12, 0), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"alice"});
    ASSERT_EQ(demo.DirSearchByCID(4242, 12, 0), 0);
    ASSERT_EQ(demo.WaitForObject(-1), 0);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// The test control posts an instant message as a user, changes a status text and adds a person,
// each reaching the watching sessions as the clients' own writes do; bad lines are refused.
TEST_F(CoreIMTest, ControlCommandsPostChangeAndAdd) {
    IMSession alice, carol;
    ASSERT_EQ(Login(alice, "alice", "Wonder1and"), 0);
    ASSERT_EQ(Login(carol, "carol", "Secret-7"), 0);
    int16_t coll = Watch(alice, kConversationsType);
    ASSERT_GE(coll, 10);
    std::string answer = ControlLine(control, "im bob alice Ping|Are you there?");
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    int row = WaitEvent(alice, 13, coll);
    ASSERT_GE(row, 0);
    EXPECT_EQ(Bytes(alice.GetObjectListItem(coll, row), 8129), BE({kAliceCid, kBobCid}));
    ASSERT_EQ(Conversations(kBobConversations).size(), 1u);
    EXPECT_EQ(store.Data(Conversations(kBobConversations)[0][0].id, 6), std::optional<std::string>("Are you there?"));

    ASSERT_EQ(carol.OpenDesktop(), 0);
    ASSERT_EQ(carol.WaitForObject(-1), 0);
    int16_t desk = carol.GetCurrentObjID();
    ASSERT_EQ(carol.RequestAsyncRiveruz(desk), 0);
    EXPECT_EQ(ControlLine(control, "presence alice In a meeting"), "ok 2");  // demo's and carol's rows
    int updated = WaitEvent(carol, 15, desk);
    ASSERT_GE(updated, 0);
    EXPECT_EQ(Text(carol.GetObjectListItem(desk, updated), 7020), "In a meeting");

    IMSession bob;
    ASSERT_EQ(Login(bob, "bob", "Builder42"), 0);
    ASSERT_EQ(bob.OpenDesktop(), 0);
    ASSERT_EQ(bob.WaitForObject(-1), 0);
    int16_t bobDesk = bob.GetCurrentObjID();
    ASSERT_EQ(bob.RequestAsyncRiveruz(bobDesk), 0);
    answer = ControlLine(control, "person bob demo");
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    int added = WaitEvent(bob, 13, bobDesk);
    ASSERT_GE(added, 0);
    MLItem* person = bob.GetObjectListItem(bobDesk, added);
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(person->SubType, 33);
    EXPECT_TRUE(MLItem::GetStatus(person) & 0x1000);
    EXPECT_EQ(MLItem::GetFieldLong(person, 8110), int32_t(kDemoCid));
    EXPECT_EQ(Text(person, 7020), "Available");

    for (const char* bad : {"im bob nobody Hi|there", "im bob bob Hi|there", "presence nobody x", "person carol carol",
                            "person carol dave"})  // dave has no profile folder
        EXPECT_EQ(ControlLine(control, bad).substr(0, 6), "error ") << bad;
}

}  // namespace
