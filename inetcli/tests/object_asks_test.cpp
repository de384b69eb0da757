// What sessions ask of open objects on the scripted peer: the records of the data-range, open-attribute,
// select and user-list requests, the forms of the who-is queries, and special opens that the server
// answers with an unsolicited open (resumes wait for it, but no longer than the reply limit; the
// other special opens hand the answer back at once).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "inet_hook_session.h"
#include "mgp_conn_fake.h"
#include "zp/zp_clock.h"

namespace {

std::vector<std::string>* gAskLines = nullptr;
void AskLog(int level, const char* format, ...) {
    if (!gAskLines || level > 5) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gAskLines->push_back(text);
}

// A session whose waits give up with an error of their own once a guard time has passed, so that a
// wait that would never end fails the test instead of hanging it.
struct GuardedSession : CInetClient {
    GuardedSession() : CInetClient(AskLog, 0) {}
    ZPErr Idle() override { return 0; }
    ZPErr IdleConn(int32_t ms) override {
        if (ZPTickCount() > guardUntil) return kGuardError;
        return CInetClient::IdleConn(ms);
    }
    static constexpr ZPErr kGuardError = 4242;
    uint64_t guardUntil = ZPTickCount() + 20 * 60;
};

class ObjectAsksTest : public PeerSessionTest {
protected:
    void SetUp() override {
        PeerSessionTest::SetUp();
        gAskLines = &lines;
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& l : lines) printf("log: %s\n", l.c_str());
        gAskLines = nullptr;
        PeerSessionTest::TearDown();
    }
    static std::vector<uint8_t> OpenReply(int code, int type, int objID) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), uint16_t(code));
        r[2] = uint8_t(type);
        ZPStore16(r.data() + 4, uint16_t(objID));
        return r;
    }
    // An open folder of the connection with one sub-folder entry, current for the session.
    CInetObject* Folder(CInetClient& s, int16_t objID) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = objID;
        o->fObjType = 2;
        o->fOwnItem.ObjType = 2;
        o->fItemStore = new CMessageListData(160, nullptr);
        o->State.state = kObjReady;
        MLItem e;
        e.Index = 0;
        e.ObjType = e.typeBlock[0] = 2;
        e.name[0] = 3;
        memcpy(e.name + 1, "sub", 3);
        o->StoreItem(&e);
        s.SetConnection(c);
        s.fCurrent = o;
        return o;
    }
    bool Logged(const std::string& part) const {
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
uint16_t W(const Msg* m, size_t at) { return ZPLoad16(m->rec.data() + at); }

TEST_F(ObjectAsksTest, DataRangeRequestsCarryTheirRangeAndOptions) {
    struct Case {
        const char* what;
        std::function<ZPErr(CInetClient&)> ask;
        uint64_t start;
        uint16_t startKind;
        uint64_t end;
        uint16_t endKind;
        uint16_t a, b;
        bool deletedWanted;
    } cases[] = {
        {"refill with options",
         [](CInetClient& s) {
             uint16_t a = 0x11, b = 0x22;
             return s.RefillListing(-1, &a, &b);
         },
         0, 1, 0, 24, 0x11, 0x22, false},
        {"refill without options", [](CInetClient& s) { return s.RefillListing(-1, nullptr, nullptr); }, 0, 1, 0, 24, 0,
         0, false},
        {"calendar range", [](CInetClient& s) { return s.FillCalendar(-1, 1800000000u, 1803628800u); }, 1800000000u, 0,
         1803628800u, 0, 0x2000, 0x40, false},
        {"deleted items", [](CInetClient& s) { return s.GetDeletedItems(-1); }, 0, 1, 0, 24, 0x4, 0x10, true},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        HookSession session;
        CInetObject* folder = Folder(session, 71);
        int before = s->Count(66);
        ASSERT_EQ(tc.ask(session), 0);
        ASSERT_EQ(s->Count(66), before + 1);
        const Msg* m = s->Last(66);
        EXPECT_EQ(W(m, 0), 71);
        EXPECT_EQ(W(m, 2), 1);
        EXPECT_EQ(Load64(m->rec.data() + 4), tc.start);
        EXPECT_EQ(W(m, 12), tc.startKind);
        EXPECT_EQ(Load64(m->rec.data() + 14), tc.end);
        EXPECT_EQ(W(m, 22), tc.endKind);
        EXPECT_EQ(W(m, 24), tc.a);
        EXPECT_EQ(W(m, 26), tc.b);
        EXPECT_EQ(folder->State.state, kObjFilling);
        EXPECT_EQ(folder->State.error, 0);
        EXPECT_EQ(folder->DeletedItemsWanted, tc.deletedWanted);
        session.Logout(0, 0);
    }
}

TEST_F(ObjectAsksTest, AttributeSelectAndUserListRecords) {
    HookSession session;
    CInetObject* folder = Folder(session, 71);
    // Open attributes: a field update of 8104 that leaves the object's state alone.
    ASSERT_EQ(session.SetObjectOpenAttrs(-1, 0x0155), 0);
    const Msg* m = s->Last(9);
    ASSERT_NE(m, nullptr);
    const uint16_t attrs[] = {71, 8104, 0, 0, 4, 122, 0x0155};
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(W(m, 2 * i), attrs[i]) << i;
    EXPECT_EQ(folder->State.state, kObjReady);
    // Select with and without the second value.
    struct Sel {
        int16_t second;
        std::vector<uint16_t> words;
    } sels[] = {{-1, {71, 5, 0, 0, 7}}, {6, {71, 5, 1, 6, 7}}};
    for (auto& sel : sels) {
        ASSERT_EQ(session.Select(-1, 5, sel.second, 7), 0);
        m = s->Last(34);
        ASSERT_NE(m, nullptr);
        for (size_t i = 0; i < sel.words.size(); i++) EXPECT_EQ(W(m, 2 * i), sel.words[i]) << sel.second << "/" << i;
    }
    // List users: the name is cut to 41 characters.
    std::string name(60, 'n');
    name[40] = 'L';
    std::vector<uint8_t> pname{uint8_t(name.size())};
    pname.insert(pname.end(), name.begin(), name.end());
    ASSERT_EQ(session.ListUsers(-1, 3, 2, pname.data()), 0);
    m = s->Last(41);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(W(m, 0), 0);
    EXPECT_EQ(m->rec[2], 2);
    EXPECT_EQ(W(m, 4), 3);
    EXPECT_EQ(m->rec[6], 41);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->rec.data() + 7), 41), name.substr(0, 41));
    EXPECT_EQ(m->rec[7 + 41], 0);
    EXPECT_EQ(folder->State.state, kObjFilling);
    // The object must exist.
    int sent = int(s->sent.size());
    EXPECT_EQ(session.Select(99, 1, -1, 0), 1005);
    EXPECT_EQ(session.RefillListing(99, nullptr, nullptr), 1005);
    EXPECT_EQ(int(s->sent.size()), sent);
    // The open-attribute update above is unconfirmed and this stand-in answers no confirmation: a
    // logout that kept the connection would wait the reply limit (5 s) for one. It disconnects.
    session.Logout(1, 0);
    HookSession none;
    EXPECT_EQ(none.FillCalendar(-1, 0, 1), 1027);
}

TEST_F(ObjectAsksTest, WhoIsQueriesByKind) {
    HookSession session;
    session.SetConnection(c);
    // A kind of 256 or more travels in a name/value list: the kind (tag 1006) and the name (tag 1000).
    s->Reply(7, OpenReply(0, 7, 50));
    ASSERT_EQ(session.WhosOnline("bob", 300), 0);
    const Msg* m = s->Last(59);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(int16_t(W(m, 0)), -1);
    EXPECT_EQ(m->rec[7], 64);
    const uint8_t* list = m->rec.data() + 11;
    EXPECT_EQ(m->rec[10], 3 + 2 + 3 + 3);
    EXPECT_EQ(ZPLoad16(list), 1006);
    EXPECT_EQ(list[2], 2);
    EXPECT_EQ(ZPLoad16(list + 3), 300);
    EXPECT_EQ(ZPLoad16(list + 5), 1000);
    EXPECT_EQ(list[7], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list + 8), 3), "bob");
    // An invitation names the conference, kind 12 and second value 23; a who-is-present query its
    // object and kind. Both carry the name as a length-prefixed string.
    struct Case {
        const char* what;
        std::function<ZPErr()> ask;
        int16_t objID;
        uint16_t second;
        uint8_t kind;
        std::string name;
    } cases[] = {
        {"invite", [&] { return session.Invite(50, "carol"); }, 50, 23, 12, "carol"},
        {"present", [&] { return session.WhosPresent(50, "dave", 5); }, 50, 0, 5, "dave"},
    };
    int16_t id = 51;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        s->Reply(7, OpenReply(0, 7, id));
        ASSERT_EQ(tc.ask(), 0);
        EXPECT_EQ(session.GetCurrentObjID(), id++);
        m = s->Last(59);
        EXPECT_EQ(int16_t(W(m, 0)), tc.objID);
        EXPECT_EQ(W(m, 2), tc.second);
        EXPECT_EQ(m->rec[6], 0);
        EXPECT_EQ(m->rec[7], tc.kind);
        EXPECT_EQ(m->rec[10], tc.name.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->rec.data() + 11), tc.name.size()), tc.name);
    }
    session.Logout(0, 0);
}

TEST_F(ObjectAsksTest, ResumeAnsweredUnsolicitedTakesTheObjectThatArrives) {
    GuardedSession session;
    session.SetConnection(c);
    s->Reply(7, OpenReply(1068, 0, 0));
    s->Reply(60, OpenReply(0, 2, 44));
    ASSERT_EQ(session.OpenResumeByName("bob", 7), 0);
    // Sent once: the unsolicited answer is awaited, not asked for again.
    EXPECT_EQ(s->Count(52), 1);
    CInetObject* o = session.GetInetObject(-1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->ObjID, 44);
    // It carries the resume request, so that the same question finds it again.
    EXPECT_EQ(o->ReqData.cls, 52u);
    // Taken off the connection's list of objects waiting for the session.
    EXPECT_EQ(c->CountUnsolicitedObjects(&session), 0);
    session.Logout(0, 0);
}

TEST_F(ObjectAsksTest, ResumeWaitingForTheUnsolicitedAnswerEndsAtTheReplyLimit) {
    GuardedSession session;
    session.SetConnection(c);
    InetClientSetReplyTimeout(1);
    s->Reply(7, OpenReply(1068, 0, 0));
    EXPECT_EQ(session.OpenResumeByName("bob", 8), 1027);
    EXPECT_TRUE(Logged("OpenResumePriv: no unsolicited answer from the server"));
    EXPECT_TRUE(c->fFlaggedForDisconnect);
    EXPECT_EQ(c->Unsolicited().FindOwnerEntry(&session, 7, -1), nullptr);
    EXPECT_EQ(session.GetInetObject(-1), nullptr);
    session.Logout(0, 0);
}

TEST_F(ObjectAsksTest, OtherSpecialOpensReturnAnUnsolicitedAnswerUnchanged) {
    GuardedSession session;
    CInetObject* folder = Folder(session, 71);
    s->Reply(7, OpenReply(1068, 0, 0));
    EXPECT_EQ(session.OpenACL(-1, 0, 0), 1068);
    EXPECT_EQ(s->Count(55), 1);
    EXPECT_EQ(session.GetInetObject(-1), folder);
    EXPECT_EQ(c->Unsolicited().FindOwnerEntry(&session, 7, -1), nullptr);
    s->Reply(7, OpenReply(1068, 0, 0));
    EXPECT_EQ(session.OpenUserDesktop("bob"), 1068);
    EXPECT_EQ(s->Count(61), 1);
    EXPECT_EQ(session.GetInetObject(-1), folder);
    session.Logout(0, 0);
}

// A listener that notes what it is told.
struct NotingListener : CInetListener {
    void ObjectGone() override { gone++; }
    void Fill() override { fills++; }
    bool IsRowVisible(int32_t) override { return true; }
    int32_t OnRowChanged(int32_t) override { return 1; }
    int32_t RemoveNode(int32_t) override { return 1; }
    int32_t FindNode(int32_t) override { return -1; }
    int32_t GetNodeRow(int32_t) override { return -1; }
    int gone = 0, fills = 0;
};

TEST_F(ObjectAsksTest, ListenersComeAndGoWithTheObject) {
    auto* o = new CInetObject(c, 2, nullptr);
    NotingListener a, b;
    EXPECT_EQ(o->RemoveListener(&a), 1081);  // no listeners yet
    ASSERT_EQ(o->AddListener(&a), 0);
    ASSERT_EQ(o->AddListener(&b), 0);
    EXPECT_EQ(o->AddListener(&a), 1702);  // listed once only
    EXPECT_EQ(o->RemoveListener(&b), 0);
    EXPECT_EQ(o->RemoveListener(&b), 1081);
    o->TellListenersFill();
    EXPECT_EQ(a.fills, 1);
    EXPECT_EQ(b.fills, 0);
    o->Release();
    EXPECT_EQ(a.gone, 1);
    EXPECT_EQ(b.gone, 0);
}

}  // namespace
