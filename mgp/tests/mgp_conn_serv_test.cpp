// Server objects on a logged-in connection: the layouts of their requests, the replies that open
// them, server closes and close notices, the hooks of disconnect and idle passes, detaching, and
// the connection's default answers to opens and downloads nobody asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mgp/mgp_conn.h"
#include "mgp_conn_fake.h"

namespace {

// An object that records the hooks the connection and the base class call.
struct Hooked : Recorder {
    explicit Hooked(CMGConnObject* c) : Recorder(c) {}
    std::vector<std::pair<int, int>> openedBy;
    int duplicates = 0, closing = 0, disconnects = 0, periodic = 0;
    int wants = 0;
    void OpenedBy(int16_t id, int32_t index) override { openedBy.push_back({id, index}); }
    void DuplicateOpenNotice() override { duplicates++; }
    void ClosingNotice(int reason) override { closing += reason; }
    void DisconnectNotice() override { disconnects++; }
    void PeriodicTask() override { periodic++; }
    int WantsPeriodicTask() override { return wants; }
};

struct NoticeConn : TestConn {
    std::vector<std::pair<int, int>> closeNotices;
    int unmatched = 0;
    std::vector<int> unsolicited, objData;  // ObjIDs given to the two hooks
    void HandleUnsolicitedObject(uint8_t* record) override { unsolicited.push_back(int16_t(ZPLoad16(record))); }
    void HandleObjData(uint8_t* record) override { objData.push_back(int16_t(ZPLoad16(record))); }
    void HandleCloseNotice(int16_t id, ZPErr code) override { closeNotices.push_back({id, code}); }
    void HandleUnmatchedReply(int) override { unmatched++; }
};

class ServTest : public LoggedInTestOf<NoticeConn> {
protected:
    void Answer(int cls, std::vector<uint8_t> rec) {
        s->Reply(cls, std::move(rec));
        c->Poll(2);
    }
    static std::vector<uint8_t> Rec() { return std::vector<uint8_t>(kMGPRecvRecord, 0); }
};

TEST_F(ServTest, RequestLayouts) {
    auto* o = new Hooked(c);
    o->ObjID = 12;
    o->SendOpenById(0x1111, 0x2222, 0x3333, 0x4444);
    const Msg* m = s->Last(25);
    ASSERT_NE(m, nullptr);
    // The third and fourth values travel in swapped order.
    EXPECT_EQ(uint16_t(int16_t(ZPLoad16(m->rec.data()))), 0x1111);
    EXPECT_EQ(uint16_t(int16_t(ZPLoad16((m->rec.data()) + 2))), 0x2222);
    EXPECT_EQ(uint16_t(int16_t(ZPLoad16((m->rec.data()) + 4))), 0x4444);
    EXPECT_EQ(uint16_t(int16_t(ZPLoad16((m->rec.data()) + 6))), 0x3333);

    // A create with a 30-character name: 23 characters at 2, the whole name again at 50.
    std::string name = "A rather long name of thirty c";
    uint8_t pname[64];
    pname[0] = uint8_t(name.size());
    memcpy(pname + 1, name.data(), name.size());
    uint16_t three[3] = {0xA1, 0xA2, 0xA3};
    const uint8_t block[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    o->SendCreateObject(0x11, 0x2626, 0x2828, pname, 0x3030, three, block, 0x4646, 0x4848, 0x22);
    m = s->Last(13);
    ASSERT_NE(m, nullptr);
    const uint8_t* r = m->rec.data();
    EXPECT_EQ(r[0], 0x11);
    EXPECT_EQ(r[1], 0x22);
    EXPECT_EQ(r[2], 23);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 3), 23), name.substr(0, 23));
    EXPECT_EQ(int16_t(ZPLoad16(r + 26)), 0x2626);
    EXPECT_EQ(int16_t(ZPLoad16(r + 28)), 0x2828);
    EXPECT_EQ(int16_t(ZPLoad16(r + 30)), 0x3030);
    EXPECT_EQ(std::vector<uint8_t>(r + 32, r + 42), std::vector<uint8_t>(block, block + 10));
    EXPECT_EQ(int16_t(ZPLoad16(r + 42)), 0xA3);
    EXPECT_EQ(int16_t(ZPLoad16(r + 44)), 0xA1);
    EXPECT_EQ(int16_t(ZPLoad16(r + 46)), 0x4646);
    EXPECT_EQ(int16_t(ZPLoad16(r + 48)), 0x4848);
    EXPECT_EQ(r[50], 30);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 51), 30), name);

    // A ranged data request and a whole-data request.
    s->sent.clear();
    EXPECT_EQ(o->RequestData(3, 0x0102030405ull, 4, 0x0A0B0C0D0Eull), 0);
    EXPECT_EQ(o->RequestAllData(), 0);
    ASSERT_EQ(s->Count(66), 2);
    r = s->sent[0].rec.data();
    uint64_t start, end;
    memcpy(&start, r + 4, 8);
    memcpy(&end, r + 14, 8);
    EXPECT_EQ(int16_t(ZPLoad16(r)), 12);
    EXPECT_EQ(int16_t(ZPLoad16(r + 2)), 1);
    EXPECT_EQ(start, 0x0102030405ull);
    EXPECT_EQ(int16_t(ZPLoad16(r + 12)), 3);
    EXPECT_EQ(end, 0x0A0B0C0D0Eull);
    EXPECT_EQ(int16_t(ZPLoad16(r + 22)), 4);
    EXPECT_EQ(int16_t(ZPLoad16(s->sent[1].rec.data())), 12);
    EXPECT_EQ(int16_t(ZPLoad16((s->sent[1].rec.data()) + 2)), 0);

    // A name lookup remembers the id it asks for.
    uint8_t lookup[211] = {0};
    ZPStore16(lookup, uint16_t(-7));
    o->SendNameLookup(lookup);
    EXPECT_EQ(o->fRequestedObjID, -7);
}

TEST_F(ServTest, OpenQueryReplyOpensTheNamedEntryByServerVersion) {
    struct Case {
        int version;
        int parent;
    } cases[] = {{5800, 2}, {5801, 77}};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.version);
        ZPStore16(c->fLoginReply + 22, uint16_t(tc.version));
        auto* o = new Hooked(c);
        o->SendOpenById(1, 2, 3, 4);
        auto r = Rec();
        ZPStore16((r.data()) + 2, uint16_t(77));
        ZPStore16((r.data()) + 4, uint16_t(9));
        s->sent.clear();
        Answer(25, r);
        ASSERT_EQ(o->openedBy.size(), 1u);
        EXPECT_EQ(o->openedBy[0], (std::pair<int, int>{tc.parent, 9}));
        const Msg* open = s->Last(7);
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16(open->rec.data())), tc.parent);
        EXPECT_EQ(int16_t(ZPLoad16((open->rec.data()) + 2)), 9);
        c->CancelPendingReplies(o);
        Answer(7, Rec());  // the open's reply clears the cancelled entry
        c->RemoveServObject(o);
    }
}

TEST_F(ServTest, AlreadyOpenRepliesStillOpenAndAreReported) {
    // Class 7 with code 1084: the object is set up from the reply and still hears of the code.
    auto* o = new Hooked(c);
    o->SendOpen(2, 1, 0);
    auto r = Rec();
    ZPStore16(r.data(), uint16_t(kConnErrAlreadyOpen));
    r[2] = 4;
    ZPStore16((r.data()) + 4, uint16_t(45));
    ZPStore16((r.data()) + 8, uint16_t(5));
    Answer(7, r);
    EXPECT_EQ(o->ObjID, 45);
    EXPECT_NE(o->fListData, nullptr);
    ASSERT_EQ(o->fails.size(), 1u);
    EXPECT_EQ(o->fails[0], (std::pair<int, int>{7, kConnErrAlreadyOpen}));
    // Class 62: the object already open under that id hears of it; the asking object gets 1084.
    auto* p = new Hooked(c);
    p->SendOpen(2, 1, 0);
    auto dup = Rec();
    ZPStore16((dup.data()) + 4, uint16_t(45));
    Answer(62, dup);
    EXPECT_EQ(o->duplicates, 1);
    ASSERT_EQ(p->fails.size(), 1u);
    EXPECT_EQ(p->fails[0], (std::pair<int, int>{62, kConnErrAlreadyOpen}));
    // A refusal reaches RequestFail unchanged; 1010 also ends the login state.
    auto* q = new Hooked(c);
    q->SendOpen(2, 2, 0);
    auto refused = Rec();
    ZPStore16(refused.data(), uint16_t(kConnErrNotLoggedIn));
    Answer(7, refused);
    ASSERT_EQ(q->fails.size(), 1u);
    EXPECT_EQ(q->fails[0].second, kConnErrNotLoggedIn);
    EXPECT_EQ(q->ObjID, -1);
    EXPECT_EQ(c->fState, kConnClosed);
}

TEST_F(ServTest, ServerClosesAndCloseNotices) {
    auto* kept = new Hooked(c);
    kept->ObjID = 20;
    kept->fRemoveOnServerClose = false;
    kept->AddRef();
    auto* dropped = new Hooked(c);
    dropped->ObjID = 21;
    dropped->AddRef();
    auto close = [&](int id, int code) {
        auto r = Rec();
        ZPStore16(r.data(), uint16_t(code));
        ZPStore16((r.data()) + 2, uint16_t(id));
        Answer(12, r);
    };
    close(20, 0);
    close(21, 0);
    EXPECT_EQ(kept->ObjID, -1);
    EXPECT_TRUE(c->HasServObject(kept));
    EXPECT_EQ(dropped->ObjID, -1);
    EXPECT_FALSE(c->HasServObject(dropped));
    EXPECT_TRUE(c->errors.empty());
    // A close with notice: one at a time; the reply naming it ends the wait and reports its code.
    auto* n = new Hooked(c);
    n->ObjID = 30;
    auto* m = new Hooked(c);
    m->ObjID = 31;
    EXPECT_EQ(n->CloseWithNotice(), 0);
    EXPECT_EQ(m->CloseWithNotice(), kConnErrNoReplyClass);
    const Msg* sent = s->Last(12);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(sent->rec.data())), 30);
    close(30, 1005);  // 1005 is no error
    EXPECT_EQ(c->closeNotices, (std::vector<std::pair<int, int>>{{30, 1005}}));
    EXPECT_TRUE(c->errors.empty());
    EXPECT_EQ(m->CloseWithNotice(), 0);
    close(31, 1030);
    EXPECT_EQ(c->closeNotices.back(), (std::pair<int, int>{31, 1030}));
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), 1030);
    kept->Release();
    dropped->Release();
}

TEST_F(ServTest, DisconnectTellsObjectsAndClosesTheOpenOnes) {
    c->fServiceCount = 1;
    auto* open = new Hooked(c);
    open->ObjID = 40;
    open->AddRef();
    auto* idle = new Hooked(c);
    idle->AddRef();
    std::vector<int> sent;
    s->sentLog = &sent;
    c->Disconnect(false);
    EXPECT_EQ(open->disconnects, 1);
    EXPECT_EQ(idle->disconnects, 1);
    EXPECT_EQ(open->closing, 2);
    EXPECT_EQ(idle->closing, 0);  // not open: no notice, no close
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 12), 1);
    EXPECT_EQ(open->ObjID, -1);
    EXPECT_TRUE(c->HasServObject(open));  // not dropped on disconnect by default
    open->Release();
    idle->Release();
}

// An object that, as an upload does with its nested part, takes another object off the registry
// when it goes.
struct Nesting : Hooked {
    explicit Nesting(CMGConnObject* c) : Hooked(c) {}
    CMGServObject* nested = nullptr;
    ~Nesting() override {
        if (nested && ConnValid()) fConn->RemoveServObject(nested);
    }
};

TEST_F(ServTest, AnObjectThatTakesItsNeighbourAlongLeavesEveryPassWhole) {
    // Registry order: nesting, nested, last (each new object goes in front). The nesting object's
    // end frees the next one on the list while a pass over the list stands on it; the pass goes on
    // to the objects after it and reads nothing freed (the sanitized build checks the second).
    enum Pass { kClose, kDisconnect, kDestroy };
    for (Pass pass : {kClose, kDisconnect, kDestroy}) {
        SCOPED_TRACE(pass);
        NoticeConn* conn = pass == kDestroy ? new NoticeConn : c;
        if (pass == kDestroy) {
            conn->fDropOnDestroy = true;
        }
        conn->fDropOnDisconnect = true;
        conn->fServiceCount = 1;
        const int32_t before = conn->fRegistryCount;
        auto* last = new Hooked(conn);
        last->ObjID = 52;
        last->AddRef();
        auto* nested = new Hooked(conn);
        nested->ObjID = 51;
        auto* nesting = new Nesting(conn);
        nesting->ObjID = 50;
        nesting->nested = nested;
        if (pass == kClose) {
            last->QueueClose();
            nesting->QueueClose();
            c->Poll(0);
            // Both closes went out in the one pass, and the nested part went with its owner.
            EXPECT_EQ(c->fPendingCloses, 0);
            EXPECT_FALSE(c->HasServObject(last));
            EXPECT_EQ(c->fRegistryCount, before);
        } else if (pass == kDisconnect) {
            c->Disconnect(false);
            EXPECT_EQ(last->disconnects, 1);
            EXPECT_EQ(last->closing, 2);
            EXPECT_FALSE(c->HasServObject(last));
            EXPECT_EQ(c->fRegistryCount, before);
        } else {
            delete conn;
            EXPECT_EQ(last->fConn, conn);  // removed on destruction, not detached
        }
        last->Release();
    }
}

TEST_F(ServTest, IdlePassRunsPeriodicTasksAndSweepsMarkedObjects) {
    c->fServiceCount = 1;
    auto* worker = new Hooked(c);
    worker->wants = 1;
    worker->ObjID = 50;
    auto* quiet = new Hooked(c);  // newest first: asked first, but wants nothing
    (void)quiet;
    // The pass runs on every eleventh such poll (the countdown is shared by all connections, so
    // any 22 polls in a row hold exactly two passes).
    for (int i = 0; i < 22; i++) c->Poll(0);
    EXPECT_EQ(worker->periodic, 2);
    // An object marked -2 that wants the pass is removed by it instead.
    auto* marked = new Hooked(c);
    marked->ObjID = -2;
    marked->wants = 1;
    marked->AddRef();
    for (int i = 0; i < 11; i++) c->Poll(0);
    EXPECT_FALSE(c->HasServObject(marked));
    EXPECT_EQ(marked->periodic, 0);
    marked->Release();
}

TEST_F(ServTest, DetachedObjectKeepsItsDataAndSendsNothing) {
    auto* o = new Hooked(c);
    o->ObjID = 60;
    o->fListData = new CMessageListData(209, nullptr);
    MLItem row;
    row.UID = 5;
    o->fListData->SetItem(0, &row);
    o->DetachConn();
    EXPECT_FALSE(c->HasServObject(o));
    EXPECT_EQ(o->fConn, nullptr);
    ASSERT_EQ(s->Count(12), 1);
    EXPECT_EQ(int16_t(ZPLoad16(s->Last(12)->rec.data())), 60);
    EXPECT_EQ(o->fListData->GetItem(0)->UID, 5u);
    uint8_t rec[kMGPRecvRecord] = {0};
    EXPECT_EQ(o->SendMsg(kMGPClassDelete, rec, false), kConnErrLost);
    EXPECT_EQ(o->RequestAllData(), kConnErrLost);
    EXPECT_EQ(o->CloseWithNotice(), kConnErrLost);
    EXPECT_EQ(o->RefCount, 1);  // the caller's reference now
    DestroyConnObject(c, nullptr);
    EXPECT_EQ(o->fListData->GetItem(0)->UID, 5u);
    o->Release();
}

TEST_F(ServTest, UnaskedOpensAndDownloadsAreClosedAgain) {
    struct Case {
        int cls;
        int idOffset;
    } cases[] = {{60, 4}, {69, 12}, {22, 2}};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.cls);
        s->sent.clear();
        auto r = Rec();
        ZPStore16((r.data()) + tc.idOffset, uint16_t(321));
        Answer(tc.cls, r);
        const Msg* close = s->Last(12);
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16(close->rec.data())), 321);
        EXPECT_EQ(close->rec[2], 1);
    }
    EXPECT_TRUE(c->errors.empty());
    // Any other reply nobody asked for is unmatched: 1208.
    Answer(41, Rec());
    EXPECT_EQ(c->unmatched, 1);
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), kConnErrUnmatched);
}

TEST_F(ServTest, WrappingObjectIDsDisposeTheConnectionAtTheNextPoll) {
    c->NoteObjID(32765);  // ignored
    EXPECT_EQ(c->fLastObjID, 0);
    c->NoteObjID(32501);
    c->Poll(0);
    EXPECT_TRUE(c->fDisposeRequested);
    EXPECT_TRUE(IsValidConnObject(c));
    EXPECT_EQ(PollConnections(3), 0);
    EXPECT_FALSE(IsValidConnObject(c));
}

TEST(ConnLibrary, PollBeforeStartAndShutdownDestroysAll) {
    ConnLibShutdown();  // state 3: not started
    EXPECT_EQ(PollConnections(3), kConnErrNoConnType);
    ConnLibStartup(10);
    auto* a = new CMGConnObject;
    auto* b = new CMGConnObject;
    EXPECT_TRUE(IsValidConnObject(a));
    EXPECT_TRUE(IsValidConnObject(b));
    ConnLibShutdown();
    EXPECT_FALSE(IsValidConnObject(a));
    EXPECT_FALSE(IsValidConnObject(b));
    ConnLibStartup(10);
}

// Connections made and destroyed in any order: each live one is known, each destroyed one and an
// address that never was a connection are not, also after the list's first and last went.
TEST(ConnLibrary, EveryLiveConnectionAndOnlyTheseAreValid) {
    std::vector<CMGConnObject*> conns;
    for (int i = 0; i < 40; i++) conns.push_back(new CMGConnObject);
    int notAConnection = 0;
    EXPECT_FALSE(IsValidConnObject(&notAConnection));
    EXPECT_FALSE(IsValidConnObject(nullptr));
    // The newest (the list's head), the oldest (its tail), then every third one.
    std::vector<bool> gone(conns.size(), false);
    auto destroy = [&](size_t i) {
        DestroyConnObject(conns[i], nullptr);
        gone[i] = true;
    };
    destroy(conns.size() - 1);
    destroy(0);
    for (size_t i = 3; i + 1 < conns.size(); i += 3) destroy(i);
    for (size_t i = 0; i < conns.size(); i++) {
        if (gone[i]) continue;
        EXPECT_TRUE(IsValidConnObject(conns[i])) << i;
    }
    size_t live = 0;
    for (size_t i = 0; i < conns.size(); i++)
        if (!gone[i]) {
            live++;
            DestroyConnObject(conns[i], nullptr);
        }
    EXPECT_EQ(live, 26u);
    for (CMGConnObject* c : conns) EXPECT_FALSE(IsValidConnObject(c));
}

}  // namespace

namespace {

// Mac Roman bytes of "äöü€" and their UTF-8 form, from python3's codecs.
const std::vector<uint8_t> kMacRoman = FromHex("8a9a9fdb");
const std::vector<uint8_t> kUTF8 = FromHex("c3a4c3b6c3bce282ac");

TEST_F(ServTest, FieldTextIsConvertedBetweenTheObjectAndInternalCodePages) {
    auto* o = new Hooked(c);
    o->ObjID = 70;
    o->fObjCodePage = 10000;
    // Received: a type-0 field (length byte, Mac Roman text) arrives as type 100 in UTF-8.
    std::vector<uint8_t> value = {uint8_t(kMacRoman.size())};
    value.insert(value.end(), kMacRoman.begin(), kMacRoman.end());
    FieldStream fs;
    fs.Bytes(1001, value, 0);
    Answer(8, ObjData(70, 20, 0, fs.bytes, true));
    ASSERT_EQ(o->fields.size(), 1u);
    EXPECT_EQ(int16_t(ZPLoad16(o->fields[0].body.data())), 100);
    EXPECT_EQ(o->fields[0].length, int(kUTF8.size()));
    EXPECT_EQ(std::vector<uint8_t>(o->fields[0].body.begin() + 2, o->fields[0].body.end()), kUTF8);
    // Sent: UTF-8 text goes out as Mac Roman behind its length byte.
    o->ObjUpdate(1001, 0, kUTF8.data(), int32_t(kUTF8.size()), 0);
    auto f = s->Fields(70);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(ZPGetBE16(f[0].second.data()), 0);
    EXPECT_EQ(f[0].second[2], kMacRoman.size());
    EXPECT_EQ(std::vector<uint8_t>(f[0].second.begin() + 3, f[0].second.end()), kMacRoman);
    // A conversion that takes nothing copies the bytes as they are.
    uint8_t out[8];
    int32_t outLength = sizeof out;
    const uint8_t raw[] = {'a', 'b', 'c'};
    EXPECT_EQ(o->ConvertFieldText(raw, 3, 20000, out, &outLength, 20000), 3);
    EXPECT_EQ(outLength, 3);
    EXPECT_EQ(memcmp(out, raw, 3), 0);
}

TEST_F(ServTest, LongTextUpdateGoesAsHeadAndConvertedChunks) {
    auto* o = new Hooked(c);
    o->ObjID = 71;
    o->fObjCodePage = 10000;
    s->packetSize = 500;
    std::string text;
    while (text.size() < 2000) text.append(reinterpret_cast<const char*>(kUTF8.data()), kUTF8.size()).append("xy");
    o->ObjUpdate(1002, 4, text.data(), int32_t(text.size()), 0);
    ASSERT_GE(s->sent.size(), 2u);
    EXPECT_EQ(s->sent[0].cls, 9);
    EXPECT_EQ(int16_t(ZPLoad16((s->sent[0].rec.data()) + 8)), 3);  // the type and the length byte only
    EXPECT_EQ(s->sent[0].rec[12], 255);
    std::vector<uint8_t> got;
    uint32_t offset = 3;
    for (size_t i = 1; i < s->sent.size(); i++) {
        const Msg& m = s->sent[i];
        ASSERT_EQ(m.cls, 10);
        EXPECT_EQ(ZPLoad32((m.rec.data()) + 6), offset);
        int len = int16_t(ZPLoad16((m.rec.data()) + 10));
        got.insert(got.end(), m.rec.begin() + 12, m.rec.begin() + 12 + len);
        offset += uint32_t(len);
    }
    // The chunks carry the whole text in Mac Roman, no character split between two chunks.
    std::vector<uint8_t> expect;
    for (size_t i = 0; i < text.size();) {
        if (memcmp(text.data() + i, kUTF8.data(), kUTF8.size()) == 0) {
            expect.insert(expect.end(), kMacRoman.begin(), kMacRoman.end());
            i += kUTF8.size();
        } else {
            expect.push_back(uint8_t(text[i++]));
        }
    }
    EXPECT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < std::min(got.size(), expect.size()); i++) {
        if (got[i] != expect[i]) {
            ADD_FAILURE() << "first difference at " << i << " of " << got.size() << ": " << int(got[i]) << " for "
                          << int(expect[i]);
            break;
        }
    }
}

int gIdleCalls = 0;
FakeSession* gIdleSession = nullptr;
void OpenWindow() {
    if (++gIdleCalls == 3 && gIdleSession) gIdleSession->statFlags |= kMGPStatMaySend;
}

TEST_F(ServTest, WaitForSendBufferPumpsUntilTheLinkTakesMore) {
    gIdleCalls = 0;
    gIdleSession = s;
    c->fIdleProc = OpenWindow;
    s->statFlags = kMGPStatConnected;  // window full
    EXPECT_EQ(c->WaitForMGPBuffer(), 0);
    EXPECT_EQ(gIdleCalls, 3);
    EXPECT_EQ(c->fState, kConnLoggedIn);
    // A link that fails meanwhile ends the wait with 1027 and the failed state.
    s->statFlags = kMGPStatConnected | kMGPStatFailed;
    EXPECT_EQ(c->WaitForMGPBuffer(), kConnErrLost);
    EXPECT_EQ(c->fState, kConnFailed);
    gIdleSession = nullptr;
    c->fIdleProc = nullptr;
}

}  // namespace

namespace {

TEST_F(ServTest, TextsLongerThanTheLengthByteSurviveBothWays) {
    auto* o = new Hooked(c);
    o->ObjID = 72;
    o->fObjCodePage = 65001;
    // Received: a type-0 value of 600 characters behind a length byte of 255.
    std::vector<uint8_t> value = {255};
    for (int i = 0; i < 600; i++) value.push_back(uint8_t('a' + i % 26));
    FieldStream fs;
    fs.Bytes(1003, value, 0);
    Answer(8, ObjData(72, 20, 0, fs.bytes, true));
    ASSERT_EQ(o->fields.size(), 1u);
    EXPECT_EQ(o->fields[0].length, 600);
    EXPECT_EQ(std::vector<uint8_t>(o->fields[0].body.begin() + 2, o->fields[0].body.end()),
              std::vector<uint8_t>(value.begin() + 1, value.end()));
    // Sent to an object whose text is UTF-16: 600 characters become 1200 bytes, more than one
    // record holds, so all of them follow in chunks.
    o->fObjCodePage = 1200;
    s->sent.clear();
    std::string text(value.begin() + 1, value.end());
    o->ObjUpdate(1003, 0, text.data(), int32_t(text.size()), 0);
    ASSERT_GE(s->sent.size(), 2u);
    EXPECT_EQ(int16_t(ZPLoad16((s->sent[0].rec.data()) + 8)), 3);
    std::vector<uint8_t> got;
    for (size_t i = 1; i < s->sent.size(); i++)
        got.insert(got.end(), s->sent[i].rec.begin() + 12, s->sent[i].rec.begin() + 12 + int16_t(ZPLoad16((s->sent[i].rec.data()) + 10)));
    ASSERT_EQ(got.size(), 1200u);
    for (size_t i = 0; i < text.size(); i++) {
        ASSERT_EQ(got[2 * i], uint8_t(text[i])) << i;
        ASSERT_EQ(got[2 * i + 1], 0) << i;
    }
}

}  // namespace

namespace {

TEST_F(ServTest, ObjectDataForUnknownObjectsGoesToTheConnectionHooks) {
    auto* known = new Hooked(c);
    known->ObjID = 80;
    std::vector<uint8_t> shortBlock = {0, 2, 0, 18, 0, 122};
    shortBlock.resize(6 + 16, 0);
    std::vector<uint8_t> longBlock = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 18, 0, 122};
    longBlock.resize(14 + 16, 0);
    struct Case {
        const char* what;
        int id, type;
        std::vector<uint8_t> payload;
        int markAt;  // payload byte given the high bit, -1 none
        bool unsolicited;
    } cases[] = {
        {"marked item data, short header", 81, 44, shortBlock, 6 + 7, true},
        {"unmarked item data", 82, 44, shortBlock, -1, false},
        {"marked item data, long header", 83, 44, longBlock, 14 + 7, true},
        {"mark in the wrong byte", 84, 44, shortBlock, 6 + 6, false},
        {"marked open info", 85, 1, std::vector<uint8_t>(8, 0), 5, true},  // record byte 15
        {"registered object", 80, 44, shortBlock, 6 + 7, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        c->unsolicited.clear();
        c->objData.clear();
        auto payload = tc.payload;
        if (tc.markAt >= 0) payload[size_t(tc.markAt)] |= 0x80;
        Answer(8, ObjData(tc.id, tc.type, 0, payload, true));
        EXPECT_EQ(c->unsolicited.size(), tc.unsolicited ? 1u : 0u);
        // Every record for an unregistered object reaches the connection's hook; a registered
        // object takes its own.
        EXPECT_EQ(c->objData.size(), tc.id == 80 ? 0u : 1u);
    }
}

}  // namespace

namespace {

TEST_F(ServTest, LingeringClosesBeyondTheLimitGoLowestPriorityFirst) {
    c->fLingerLimit = 1;
    struct Spec {
        int id, seconds, priority;
    } specs[] = {{90, 60, 3}, {91, 60, 1}, {92, 30, 2}, {93, 90, 2}};
    std::vector<Hooked*> objs;
    for (auto& sp : specs) {
        auto* o = new Hooked(c);
        o->ObjID = int16_t(sp.id);
        o->CloseAfter(sp.seconds, sp.priority);
        objs.push_back(o);
    }
    EXPECT_EQ(c->fTimedCloses, 4);
    std::vector<int> closed;
    for (int i = 0; i < 4; i++) {
        s->sent.clear();
        c->Poll(0);
        for (auto& m : s->sent)
            if (m.cls == 12) closed.push_back(int16_t(ZPLoad16(m.rec.data())));
    }
    // Priority 1 first, then among the two of priority 2 the earlier deadline; the last one stays.
    EXPECT_EQ(closed, (std::vector<int>{91, 92, 93}));
    EXPECT_EQ(c->fTimedCloses, 1);
    EXPECT_TRUE(c->HasServObject(objs[0]));
    // Cancelling the remaining timed close leaves the object open and uncounted.
    objs[0]->CancelClose();
    EXPECT_EQ(c->fTimedCloses, 0);
    EXPECT_EQ(objs[0]->GetCloseDeadline(), 0);
    EXPECT_EQ(objs[0]->IsCloseDue(), 0);
}

TEST_F(ServTest, TimedCloseDeadlinesKeepTheirOrderAcrossTheTickWrap) {
    // Two deadlines a few ticks either side of the point where the 32-bit tick count turns
    // negative: the one before it is the earlier, and neither is due yet.
    const int32_t beforeWrap = 0x7FFFFFF0;
    const int32_t afterWrap = int32_t(0x80000010u);
    c->fLingerLimit = 1;
    std::vector<Hooked*> objs;
    for (int32_t deadline : {afterWrap, beforeWrap}) {
        auto* o = new Hooked(c);
        o->ObjID = int16_t(deadline == beforeWrap ? 70 : 71);
        o->CloseAfter(60, 2);
        o->fCloseDeadline = deadline;
        objs.push_back(o);
    }
    EXPECT_EQ(objs[0]->IsCloseDue(), 0);
    EXPECT_EQ(objs[1]->IsCloseDue(), 0);
    c->fEarliestDeadline = 0;
    c->AddTimedClose(afterWrap);
    c->AddTimedClose(beforeWrap);
    EXPECT_EQ(c->fEarliestDeadline, beforeWrap);
    c->TimedCloseDone();
    c->TimedCloseDone();
    // Over the linger limit, the earlier deadline of the same priority goes first.
    s->sent.clear();
    c->Poll(0);
    std::vector<int> closed;
    for (auto& m : s->sent)
        if (m.cls == 12) closed.push_back(int16_t(ZPLoad16(m.rec.data())));
    EXPECT_EQ(closed, (std::vector<int>{70}));
    EXPECT_TRUE(c->HasServObject(objs[0]));
    EXPECT_EQ(c->fEarliestDeadline, afterWrap);
}

}  // namespace
