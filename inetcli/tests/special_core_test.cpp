// Special opens against the core-server stand-in: the access-control list and the history of a
// listed entry, the rights checks made before anything is sent, and the system profile that a
// second open shares, or that a silent server no longer holds for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "zp/zp_clock.h"

namespace {

std::vector<std::string>* gSpecialLines = nullptr;
void SpecialLog(int level, const char* format, ...) {
    if (!gSpecialLines || level > 5) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gSpecialLines->push_back(text);
}

struct LoggingSession : GatewaySession {
    LoggingSession() { fLog = SpecialLog; }
};

// Its waits give up with an error of their own after a guard time, so that a wait that would never
// end fails the test instead of hanging it.
struct GuardedSession : LoggingSession {
    ZPErr IdleConn(int32_t ms) override { return ZPTickCount() > guardUntil ? 4242 : LoggingSession::IdleConn(ms); }
    uint64_t guardUntil = ZPTickCount() + 20 * 60;
};

class SpecialCoreTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        gSpecialLines = &lines;
    }
    void TearDown() override {
        gSpecialLines = nullptr;
        CoreFixture::TearDown();
    }
    // The first listing row of the current object whose type passes the test; -1 when none.
    static int32_t RowOf(CInetClient& s, bool (*kind)(uint16_t)) {
        CInetObject* o = s.GetInetObject(-1);
        CRecordDataStore* store = o ? o->ListingStore() : nullptr;
        for (int32_t r = 0; store && r < store->RowCount(); r++)
            if (MLItem* m = store->GetItem(r); m && kind(m->ObjType)) return r;
        return -1;
    }
    // The Index of the listing entry of the current object with that name; -1 when none.
    static int16_t IndexOf(CInetClient& s, const std::string& name) {
        CInetObject* o = s.GetInetObject(-1);
        CRecordDataStore* store = o ? o->ListingStore() : nullptr;
        for (int32_t r = 0; store && r < store->RowCount(); r++)
            if (MLItem* m = store->GetItem(r)) {
                const uint8_t* n = MLItem::GetFieldPtr(m, 8010);
                if (n && std::string(reinterpret_cast<const char*>(n + 1), n[0]) == name) return int16_t(m->Index);
            }
        return -1;
    }
    int64_t Opens() {
        std::string answer = ControlLine(control, "opens");
        return answer.rfind("ok ", 0) == 0 ? std::stoll(answer.substr(3)) : -1;
    }
    bool Logged(const std::string& part) const {
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // A sub-folder and a message in the gateway's configuration folder ("|/1:12").
    void Seed(std::string* text) override {
        *text = "object 6000 102 FOLDER Sub\nobject 6001 102 MESSAGE Note\nfield 6001 1001 -1 text Note\n"
                "acl 6000 \"All Users\" 0x1220\nacl 6000 bob 0x8\n";
    }
    std::vector<std::string> lines;
};

TEST_F(SpecialCoreTest, AccessListOfAListedContainer) {
    LoggingSession s;
    CInetObject* desk = OpenPath(s, "|/1:12");
    ASSERT_NE(desk, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int32_t row = RowOf(s, IsContainerType);
    ASSERT_GE(row, 0);
    uint8_t subType = s.GetListItemAt(row)->SubType;
    int32_t depth = s.StackDepth();
    ASSERT_EQ(s.OpenACL(desk->ObjID, int16_t(row), 0), 0);
    CInetObject* acl = s.GetInetObject(-1);
    ASSERT_NE(acl, nullptr);
    EXPECT_NE(acl, desk);
    EXPECT_EQ(acl->fOwnItem.ObjType, 11);
    EXPECT_EQ(acl->fOwnItem.SubType, subType);  // the entry's subtype again after the open
    EXPECT_EQ(s.StackDepth(), depth + 1);
    EXPECT_TRUE(Logged("OpenACL: ObjID="));
    // A message is no container.
    ASSERT_EQ(s.CloseObject(0), 0);
    CInetObject* box = OpenPath(s, "|/1:12");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int32_t message = RowOf(s, IsMessageType);
    ASSERT_GE(message, 0);
    EXPECT_EQ(s.OpenACL(-1, int16_t(message), 0), 1017);
    EXPECT_EQ(s.GetInetObject(-1), box);
}

// The entries of an access list arrive as rows of a view without a listing: they are kept in its
// list data, where a rights update finds the entry by its index and changes that entry alone.
TEST_F(SpecialCoreTest, AccessListEntriesAreKeptAndUpdatedByIndex) {
    LoggingSession s;
    CInetObject* desk = OpenPath(s, "|/1:12");
    ASSERT_NE(desk, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t sub = IndexOf(s, "Sub");
    ASSERT_GE(sub, 0);
    ASSERT_EQ(s.OpenACL(desk->ObjID, sub, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CMessageListData* entries = s.GetObjectAttachmentList(-1);
    ASSERT_NE(entries, nullptr);
    std::vector<std::pair<std::string, int32_t>> got;
    int32_t bobIndex = -1;
    for (int32_t r = 0; r < entries->RowCount(); r++) {
        MLItem* e = entries->GetItem(r);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ObjType, 29);
        const uint8_t* n = MLItem::GetFieldPtr(e, 8010);
        ASSERT_NE(n, nullptr);
        std::string name(reinterpret_cast<const char*>(n + 1), n[0]);
        if (name == "bob") bobIndex = e->Index;
        got.emplace_back(name, MLItem::GetFieldLong(e, 8029));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int32_t>>{{"All Users", 0x1220}, {"bob", 0x8}}));
    ASSERT_GE(bobIndex, 0);
    ASSERT_EQ(s.SetRights(int16_t(bobIndex), 0x108), 0);
    // The update has no answer: a close, which is answered, comes after it.
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    CInetObject* again = OpenPath(s, "|/1:12");
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    std::vector<std::pair<std::string, uint32_t>> stored = store.Rights(6000);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::pair<std::string, uint32_t>>{{"All Users", 0x1220}, {"bob", 0x108}}));
    // The entry of that index leaves the list; the other stays.
    int16_t sub2 = IndexOf(s, "Sub");
    ASSERT_GE(sub2, 0);
    ASSERT_EQ(s.OpenACL(again->ObjID, sub2, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.DeleteRecipient(29, bobIndex), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_NE(OpenPath(s, "|/1:12"), nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(store.Rights(6000), (std::vector<std::pair<std::string, uint32_t>>{{"All Users", 0x1220}}));
    // A user's name validated on the list joins it with no rights; a name that is nobody's adds nothing.
    int16_t sub3 = IndexOf(s, "Sub");
    ASSERT_GE(sub3, 0);
    CInetObject* folder = s.GetInetObject(-1);
    ASSERT_EQ(s.OpenACL(folder->ObjID, sub3, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int32_t depth = s.StackDepth();
    EXPECT_EQ(s.NameValidate(-1, "carol", 29, 5, 0, 0), 0);
    while (s.StackDepth() > depth) ASSERT_EQ(s.CloseObject(0), 0);
    s.NameValidate(-1, "nobody-here", 29, 5, 0, 0);
    while (s.StackDepth() > depth) ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_NE(OpenPath(s, "|/1:12"), nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(store.Rights(6000), (std::vector<std::pair<std::string, uint32_t>>{{"All Users", 0x1220}, {"carol", 0}}));
}

TEST_F(SpecialCoreTest, AccessListOfTheObjectItselfNeedsItsRights) {
    LoggingSession s;
    CInetObject* box = OpenPath(s, "|/1:12");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(box->fObjFlags & 0x8001u, 0u);  // the stand-in grants history rights only
    int32_t depth = s.StackDepth();
    size_t registered = 0;
    for (CMGServObject* o = s.Connection()->fRegistry; o; o = o->fNext) registered++;
    EXPECT_EQ(s.OpenACL(-1, -1, 0), 1030);
    // Refused before anything was sent: no proxy made, nothing pushed.
    size_t after = 0;
    for (CMGServObject* o = s.Connection()->fRegistry; o; o = o->fNext) after++;
    EXPECT_EQ(after, registered);
    EXPECT_EQ(s.StackDepth(), depth);
    EXPECT_EQ(s.GetInetObject(-1), box);
}

TEST_F(SpecialCoreTest, HistoryOfAMessage) {
    LoggingSession s;
    CInetObject* box = OpenPath(s, "|/1:12");
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_TRUE(box->fObjFlags & 0x10000);
    int32_t message = RowOf(s, IsMessageType);
    ASSERT_GE(message, 0);
    ASSERT_EQ(s.OpenHistory(-1, int16_t(message)), 0);
    CInetObject* h = s.GetInetObject(-1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fOwnItem.ObjType, 13);
    // Its parent was the mailbox: closing the history makes the mailbox current again.
    ASSERT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.GetInetObject(-1), box);
    // A container has no history; a missing entry gives 1081.
    EXPECT_EQ(s.OpenHistory(-1, 999), 1081);
}

TEST_F(SpecialCoreTest, InformationViewOfAListedEntry) {
    LoggingSession s;
    CInetObject* desk = OpenPath(s, "|/1:12");
    ASSERT_NE(desk, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t sub = IndexOf(s, "Sub");
    ASSERT_GE(sub, 0);
    int32_t depth = s.StackDepth();
    ASSERT_EQ(s.OpenGetInfo(desk->ObjID, sub), 0);
    CInetObject* info = s.GetInetObject(-1);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info, desk);
    EXPECT_EQ(s.StackDepth(), depth + 1);
    const uint8_t* name = MLItem::GetFieldPtr(&info->fOwnItem, 8010);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "Sub");
    ASSERT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.GetInetObject(-1), desk);
}

// An information view answered as a duplicate of an object this connection never opened gives up at
// once; the rules folder, on the ordinary road, asks a second time first.
TEST_F(SpecialCoreTest, FailedInformationViewIsNotRetried) {
    struct Case {
        const char* what;
        ZPErr (*open)(CInetClient&, int16_t, int16_t);
        int64_t asked;
    } cases[] = {
        {"information view", [](CInetClient& s, int16_t id, int16_t at) { return s.OpenGetInfo(id, at); }, 1},
        {"rules folder", [](CInetClient& s, int16_t id, int16_t at) { return s.OpenRulesFolder(id, at); }, 2},
    };
    LoggingSession s;
    CInetObject* desk = OpenPath(s, "|/1:12");
    ASSERT_NE(desk, nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t sub = IndexOf(s, "Sub");
    ASSERT_GE(sub, 0);
    ASSERT_EQ(ControlLine(control, "fail 6000 62"), "ok");
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        lines.clear();
        int64_t before = Opens();
        EXPECT_EQ(tc.open(s, desk->ObjID, sub), 1081);
        EXPECT_EQ(Opens() - before, tc.asked);
        EXPECT_TRUE(Logged("Received open dup for unknown objID"));
        EXPECT_EQ(s.GetInetObject(-1), desk);
    }
    ASSERT_EQ(ControlLine(control, "fail 6000 0"), "ok");
    EXPECT_EQ(s.OpenGetInfo(desk->ObjID, sub), 0);
}

TEST_F(SpecialCoreTest, SystemProfileOpensOnceAndIsShared) {
    LoggingSession a, b;
    ASSERT_NE(OpenPath(a, "|/1:12"), nullptr);
    ASSERT_EQ(a.OpenSystemProfile(), 0);
    CInetObject* profile = a.GetInetObject(-1);
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(a.WaitForObject(-1), 0);
    EXPECT_EQ(profile->ReqData.cls, 46u);
    EXPECT_EQ(profile->fObjType, 17);  // the profile form document the server opened for the session
    EXPECT_TRUE(Logged("Opening System Profile"));
    int16_t id = profile->ObjID;
    // The second session on the same pooled connection takes the open profile: no second object.
    ASSERT_NE(OpenPath(b, "|/1:12"), nullptr);
    ASSERT_EQ(b.Connection(), a.Connection());
    ASSERT_EQ(b.OpenSystemProfile(), 0);
    EXPECT_EQ(b.GetInetObject(-1), profile);
    EXPECT_EQ(b.GetCurrentObjID(), id);
    int profiles = 0;
    for (CMGServObject* o = a.Connection()->fRegistry; o; o = o->fNext)
        if (auto* io = dynamic_cast<CInetObject*>(o); io && io->ReqData.cls == 46) profiles++;
    EXPECT_EQ(profiles, 1);
}

TEST_F(SpecialCoreTest, SilentServerEndsTheSystemProfileOpenAtTheDeadline) {
    GuardedSession s;
    ASSERT_NE(OpenPath(s, "|/1:12"), nullptr);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    InetClientSetReplyTimeout(1);
    ASSERT_EQ(ControlLine(control, "silent on"), "ok");
    EXPECT_EQ(s.OpenSystemProfile(), 1027);
    EXPECT_TRUE(Logged("OpenSystemProfile: no answer from the server"));
    EXPECT_TRUE(s.Connection()->fFlaggedForDisconnect);
    // The registration for the unsolicited answer is withdrawn.
    EXPECT_EQ(s.Connection()->Unsolicited().FindOwnerEntry(&s, 7, -1), nullptr);
    ASSERT_EQ(ControlLine(control, "silent off"), "ok");
}

}  // namespace
