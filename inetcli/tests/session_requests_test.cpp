// Sessions on the scripted peer: information views that are not retried, who-is queries that
// sessions share, conference lines and member events, keyed attachments and the in-use count, and
// calendar runs that open linked calendars.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "inet_hook_session.h"
#include "mgp_conn_fake.h"
#include "zp/zp_date.h"

namespace {

class RequestsFakeTest : public PeerSessionTest {
protected:
    static std::vector<uint8_t> OpenReply(int code, int type, int objID, int subType = 0) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), uint16_t(code));
        r[2] = uint8_t(type);
        r[3] = uint8_t(subType);
        ZPStore16(r.data() + 4, uint16_t(objID));
        return r;
    }
    // An open object of the connection with a listing, made current for the session.
    CInetObject* Container(HookSession& s, int16_t objID, uint8_t type, uint8_t subType) {
        auto* o = new CInetObject(c, 2, nullptr);
        o->ObjID = objID;
        o->fObjType = type;
        o->fOwnItem.ObjType = type;
        o->fOwnItem.SubType = subType;
        o->fItemStore = new CMessageListData(160, nullptr);
        o->State.state = kObjReady;
        s.fCurrent = o;
        return o;
    }
};

MLItem Entry(int32_t index, uint8_t type, uint8_t subType, const char* name) {
    MLItem m;
    m.Index = index;
    m.ObjType = type;
    m.SubType = subType;
    m.typeBlock[0] = type;
    m.typeBlock[1] = subType;
    m.name[0] = uint8_t(strlen(name));
    memcpy(m.name + 1, name, strlen(name));
    return m;
}

void SetMessageID(MLItem* m, uint32_t low) {
    uint8_t v[8] = {0, 0, 0, 0, uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8), uint8_t(low)};
    MLItem::SetFieldData(m, 39, 122, v, 8);
}

TEST_F(RequestsFakeTest, InformationViewAnsweredMinusOneIsNotRetried) {
    struct Case {
        const char* what;
        std::function<ZPErr(HookSession&)> open;
        int cls;
        int sends;
    } cases[] = {
        {"get info", [](HookSession& s) { return s.OpenGetInfo(-1, 0); }, 19, 1},
        {"rules folder", [](HookSession& s) { return s.OpenRulesFolder(-1, 0); }, 63, 2},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        HookSession session;
        session.SetConnection(c);
        CInetObject* folder = Container(session, 71, 2, 0);
        MLItem e = Entry(0, 2, 0, "sub");
        folder->StoreItem(&e);
        // Both answers name an object this connection never opened: the open gives -1.
        std::vector<uint8_t> dup(kMGPRecvRecord, 0);
        ZPStore16(dup.data() + 4, 777);
        s->Reply(62, dup);
        s->Reply(62, dup);
        int before = s->Count(tc.cls);
        EXPECT_EQ(tc.open(session), 1081);
        EXPECT_EQ(s->Count(tc.cls) - before, tc.sends);
        EXPECT_EQ(session.GetInetObject(-1), folder);  // the folder is current again
        s->inbox.clear();
        session.fCurrent = nullptr;
        folder->Release();
        session.Logout(0, 0);
    }
}

TEST_F(RequestsFakeTest, MissingEntriesAndNamesAreRefused) {
    HookSession session;
    session.SetConnection(c);
    EXPECT_EQ(session.OpenACL(-1, 0, 0), 1015);  // no current object
    CInetObject* folder = Container(session, 71, 2, 0);
    EXPECT_EQ(session.OpenACL(-1, 5, 0), 1081);
    EXPECT_EQ(session.OpenGetInfo(-1, 5), 1081);
    EXPECT_EQ(session.OpenResource(nullptr), 1007);
    EXPECT_EQ(session.OpenACL(99, 0, 0), 1005);  // no object with that ObjID
    EXPECT_EQ(s->Count(55) + s->Count(19), 0);
    session.fCurrent = nullptr;
    folder->Release();
    session.Logout(0, 0);
}

TEST_F(RequestsFakeTest, SessionsAskingWhoIsOnlineWithOneNameShareOneObject) {
    HookSession a, b;
    a.SetConnection(c);
    b.SetConnection(c);
    s->Reply(7, OpenReply(0, 7, 50));
    ASSERT_EQ(a.WhosOnline("bob", 3), 0);
    CInetObject* list = a.GetInetObject(-1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ObjID, 50);
    EXPECT_EQ(s->Count(59), 1);
    EXPECT_EQ(list->ReqData.cls, 59u);
    // The same question from the other session: answered by the open object, nothing sent.
    ASSERT_EQ(b.WhosOnline("bob", 3), 0);
    EXPECT_EQ(b.GetInetObject(-1), list);
    EXPECT_EQ(s->Count(59), 1);
    // Another name is another question.
    s->Reply(7, OpenReply(0, 7, 51));
    ASSERT_EQ(b.WhosOnline("carol", 3), 0);
    EXPECT_EQ(b.GetCurrentObjID(), 51);
    EXPECT_EQ(s->Count(59), 2);
    a.Logout(0, 0);
    b.Logout(0, 0);
}

TEST_F(RequestsFakeTest, UnsolicitedObjectsAreTakenOverByObjIDOrByForm) {
    HookSession session;
    session.SetConnection(c);
    // Two objects the server opened without being asked: a folder and a message of form 53.
    s->Reply(60, OpenReply(0, 2, 41));
    auto invitation = OpenReply(0, 4, 42);
    ZPStore16(invitation.data() + 10, 53);
    s->Reply(60, invitation);
    ASSERT_EQ(session.IdleConn(0), 0);
    ASSERT_EQ(session.IdleConn(0), 0);
    ASSERT_EQ(c->CountUnsolicitedObjects(nullptr), 2);
    // Looking without taking leaves it unclaimed.
    EXPECT_EQ(session.FindUnsolicitedFormObject(false), 42);
    EXPECT_EQ(c->CountUnsolicitedObjects(nullptr), 2);
    EXPECT_EQ(session.GetInetObject(-1), nullptr);
    int focus = s->Count(18);
    EXPECT_EQ(session.FindUnsolicitedFormObject(true), 42);
    EXPECT_EQ(session.GetCurrentObjID(), 42);
    EXPECT_EQ(s->Count(18), focus + 1);
    EXPECT_EQ(c->CountUnsolicitedObjects(nullptr), 1);
    EXPECT_EQ(session.FindUnsolicitedFormObject(true), -1);
    // The folder by its ObjID; a second take finds nothing.
    ASSERT_EQ(session.OpenUnsolicited(41), 0);
    EXPECT_EQ(session.GetCurrentObjID(), 41);
    EXPECT_EQ(session.StackDepth(), 1);
    EXPECT_EQ(c->CountUnsolicitedObjects(nullptr), 0);
    EXPECT_EQ(session.OpenUnsolicited(41), 1081);
    session.Logout(0, 0);
    HookSession none;
    EXPECT_EQ(none.OpenUnsolicited(41), 1027);
    EXPECT_EQ(none.FindUnsolicitedFormObject(false), -1);
}

TEST_F(RequestsFakeTest, ResumeSources) {
    struct Case {
        const char* name;
        int16_t source;
        uint8_t nameLength;
    } cases[] = {{"", 3, 0}, {nullptr, 3, 0}, {"bob", 0, 3}};
    int16_t id = 60;
    for (auto& tc : cases) {
        HookSession session;
        session.SetConnection(c);
        s->Reply(7, OpenReply(0, 2, id));
        ASSERT_EQ(session.OpenResumeByName(tc.name, 1), 0);
        EXPECT_EQ(session.GetCurrentObjID(), id++);
        const Msg* m = s->Last(52);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16(m->rec.data() + 42)), tc.source) << (tc.name ? tc.name : "null");
        EXPECT_EQ(int16_t(ZPLoad16(m->rec.data() + 44)), -1);
        EXPECT_EQ(m->rec[0], tc.nameLength);
        session.Logout(0, 0);
    }
}

// ---- conference data ---------------------------------------------------------------------------------

// A field record with the long header: {0, id, index, length}, the type and the value (big-endian).
void Rec(std::vector<uint8_t>& out, uint16_t id, int32_t index, uint16_t type, const std::vector<uint8_t>& value) {
    PutB16(out, 0);
    PutB16(out, id);
    PutB32(out, uint32_t(index));
    PutB32(out, uint32_t(value.size() + 2));
    PutB16(out, type);
    out.insert(out.end(), value.begin(), value.end());
}
std::vector<uint8_t> Num(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
std::vector<uint8_t> PStr(const std::string& s) {
    std::vector<uint8_t> v{uint8_t(s.size())};
    v.insert(v.end(), s.begin(), s.end());
    return v;
}

class ChatTest : public RequestsFakeTest {
protected:
    void SetUp() override {
        RequestsFakeTest::SetUp();
        chat = new CInetObject(c, 2, nullptr);
        chat->ObjID = 90;
        chat->fObjType = 14;
        chat->fOwnItem.ObjType = 14;
        chat->State.state = kObjReady;
    }
    void TearDown() override {
        chat->Release();
        RequestsFakeTest::TearDown();
    }
    void Feed(int kind, int index, const std::vector<uint8_t>& payload, bool last) {
        auto r = ObjData(90, kind, index, payload, last);
        chat->HandleObjData(r.data());
    }
    // A member listed by the server (type 23): row, member number (typing events), UID, name.
    MLItem* AddMember(int32_t row, uint8_t number, uint32_t uid, const char* name, bool own) {
        CMessageListData* store = chat->NeedListData(10);
        MLItem m = Entry(row, 23, number, name);
        m.UID = uid;
        if (own) MLItem::SetStatus(&m, 0x8);
        store->SetItem(store->RowCount(), &m);
        return store->GetItem(store->RowCount() - 1);
    }
    MLItem* Member(uint32_t uid) {
        for (int32_t r = 0; chat->fListData && r < chat->fListData->RowCount(); r++)
            if (MLItem* m = chat->fListData->GetItem(r); m && m->UID == uid) return m;
        return nullptr;
    }
    std::string Text(FieldList* list, int16_t id, int32_t index) {
        FieldValue* v = FindFieldValue(list, id, index);
        if (!v) return "<none>";
        uint64_t n = 0;
        const uint8_t* p = GetFieldValueData(v, &n);
        return std::string(reinterpret_cast<const char*>(p), size_t(n));
    }
    int32_t Number(FieldList* list, int16_t id, int32_t index) {
        FieldValue* v = FindFieldValue(list, id, index);
        return v ? GetFieldValueNumber(v, false) : -999;
    }
    CInetObject* chat = nullptr;
};

TEST_F(ChatTest, FormsDataInThreePiecesMakesLinesAtTheLast) {
    AddMember(0, 1, 501, "alice", false);
    std::vector<uint8_t> block;
    Rec(block, 1001, -1, 0, PStr("Lunch chat"));   // a conference field before the lines
    Rec(block, 8049, 0, 14, Num(501));             // line 0: a known member
    Rec(block, 8047, 0, 0, PStr("hello"));
    Rec(block, 8052, 0, 14, Num(13));
    Rec(block, 8049, 1, 14, Num(999));             // line 1: nobody we know, no name
    Rec(block, 8047, 1, 0, PStr("who?"));
    size_t third = block.size() / 3;
    std::vector<uint8_t> p1(block.begin(), block.begin() + long(third)),
        p2(block.begin() + long(third), block.begin() + long(2 * third)), p3(block.begin() + long(2 * third), block.end());
    Feed(20, -1, p1, false);
    Feed(20, -1, p2, false);
    EXPECT_EQ(NextFieldIndex(&chat->Fields, 8052), 0);
    EXPECT_EQ(FindFieldValue(&chat->Fields, 1001, -1), nullptr);
    Feed(20, -1, p3, true);
    EXPECT_EQ(chat->State.state, kObjReady);
    EXPECT_EQ(Text(&chat->Fields, 1001, -1), "Lunch chat");
    EXPECT_EQ(NextFieldIndex(&chat->Fields, 8052), 2);
    EXPECT_EQ(Text(&chat->Fields, 8047, 0), "hello");
    EXPECT_EQ(Text(&chat->Fields, 100, 0), "alice");
    EXPECT_EQ(Number(&chat->Fields, 8052, 0), 13);
    EXPECT_EQ(Text(&chat->Fields, 100, 1), "<??\?>");
    EXPECT_EQ(Number(&chat->Fields, 8049, 1), 0);
    EXPECT_NE(FindFieldValue(&chat->Fields, 8048, 1), nullptr);
    EXPECT_EQ(chat->ChatForms->Count(), 0u);  // the complete entry was taken
}

TEST_F(ChatTest, ConferenceAndMemberPiecesStayApart) {
    AddMember(3, 1, 501, "alice", true);
    std::vector<uint8_t> conf, row;
    Rec(conf, 8049, 0, 14, Num(501));
    Rec(conf, 8047, 0, 0, PStr("for all"));
    Rec(row, 8049, 0, 14, Num(501));
    Rec(row, 8047, 0, 0, PStr("row text"));
    size_t hc = conf.size() / 2, hr = row.size() / 2;
    Feed(20, -1, std::vector<uint8_t>(conf.begin(), conf.begin() + long(hc)), false);
    Feed(41, 3, std::vector<uint8_t>(row.begin(), row.begin() + long(hr)), false);
    EXPECT_EQ(chat->ChatForms->Count(), 2u);
    Feed(41, 3, std::vector<uint8_t>(row.begin() + long(hr), row.end()), true);
    Feed(20, -1, std::vector<uint8_t>(conf.begin() + long(hc), conf.end()), true);
    EXPECT_EQ(Text(&chat->Fields, 8047, 0), "for all");
    EXPECT_EQ(Text(&chat->LateFields, 8047, 0), "row text");
    EXPECT_EQ(Number(&chat->LateFields, 102, 0), 1);  // the session's own member, in a member row
    EXPECT_EQ(FindFieldValue(&chat->Fields, 102, 0), nullptr);
}

TEST_F(ChatTest, FormsDataCreatesAMemberByName) {
    std::vector<uint8_t> block;
    Rec(block, 8049, 0, 14, Num(700));
    Rec(block, 8053, 0, 0, PStr("dave"));
    Rec(block, 8052, 0, 14, Num(2));
    Feed(20, -1, block, true);
    MLItem* dave = Member(700);
    ASSERT_NE(dave, nullptr);
    EXPECT_EQ(dave->ObjType, 11);
    EXPECT_EQ(dave->icon, 0);  // a line from a member resets its icon
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dave->name + 1), dave->name[0]), "dave");
    EXPECT_EQ(Text(&chat->Fields, 100, 0), "dave");
    // A second line of the same member finds it instead of making another.
    Feed(20, -1, block, true);
    int members = 0;
    for (int32_t r = 0; r < chat->fListData->RowCount(); r++) members += chat->fListData->GetItem(r) != nullptr;
    EXPECT_EQ(members, 1);
}

TEST_F(ChatTest, MemberNamesAreConvertedToTheConnectionsCodePage) {
    ASSERT_EQ(c->GetLoginCharset(), 65001);
    chat->fOwnItem.codePage = 1252;  // the conference's names arrive in Windows Latin-1
    AddMember(0, 1, 501, "Ren\xE9", false);
    std::vector<uint8_t> block;
    Rec(block, 8049, 0, 14, Num(501));
    Rec(block, 8047, 0, 0, PStr("salut"));
    Feed(20, -1, block, true);
    EXPECT_EQ(Text(&chat->Fields, 100, 0), "Ren\xC3\xA9");
    // The same page on both sides: the name as it is.
    chat->fOwnItem.codePage = 65001;
    AddMember(1, 2, 502, "Zo\xC3\xAB", false);
    block.clear();
    Rec(block, 8049, 1, 14, Num(502));
    Feed(20, -1, block, true);
    EXPECT_EQ(Text(&chat->Fields, 100, 1), "Zo\xC3\xAB");
}

TEST_F(ChatTest, MemberEventsChangeMembersAndLines) {
    MLItem* own = AddMember(0, 4, 501, "alice", true);
    AddMember(1, 5, 502, "bob", false);
    auto event = [&](uint16_t code, uint16_t row, const std::vector<uint8_t>& tail) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), 90);
        ZPStore16(r.data() + 2, 22);
        ZPStore16(r.data() + 8, code);
        ZPStore16(r.data() + 10, row);
        memcpy(r.data() + 12, tail.data(), tail.size());
        chat->HandleObjData(r.data());
    };
    auto number = [](uint32_t n) {
        std::vector<uint8_t> v(4);
        ZPStore32(v.data(), n);
        return v;
    };
    // Typing (9) and stopping (8) by member number: the own member's bit goes to the own item.
    event(9, 0, number(4));
    EXPECT_TRUE(MLItem::GetStatus(own) & 0x2);
    EXPECT_TRUE(MLItem::GetStatus(&chat->fOwnItem) & 0x2);
    event(8, 0, number(4));
    EXPECT_FALSE(MLItem::GetStatus(&chat->fOwnItem) & 0x2);
    EXPECT_EQ(MLItem::GetFieldLong(&chat->fOwnItem, 8052), 8);
    // Away (4) by row: icon and status of the member, and of the own item for the own member.
    event(4, 0, PStr(""));
    EXPECT_EQ(own->icon, 9803);
    EXPECT_EQ(chat->fOwnItem.icon, 9803);
    EXPECT_EQ(NextFieldIndex(&chat->LateFields, 8052), 0);  // no line for these codes
    // An event for an unknown row is dropped.
    event(4, 9, PStr(""));
    event(9, 0, number(77));
    EXPECT_EQ(NextFieldIndex(&chat->LateFields, 8052), 0);
    // A conference text (13) makes a line without member.
    event(13, 0, PStr("carol"));
    EXPECT_EQ(Number(&chat->LateFields, 8052, 0), 13);
    EXPECT_EQ(Text(&chat->LateFields, 100, 0), "carol");
    // Bob leaves (2): a line with his name and id, then his row and his forms entry go; the
    // forms entry of the row above moves down.
    std::vector<uint8_t> piece;
    Rec(piece, 8047, 0, 0, PStr("x"));
    Feed(41, 1, piece, false);  // bob's row: key 2
    Feed(41, 2, piece, false);  // the row above: key 3
    event(2, 1, PStr("bye"));
    EXPECT_EQ(Number(&chat->LateFields, 8052, 1), 2);
    EXPECT_EQ(Text(&chat->LateFields, 100, 1), "bob");
    EXPECT_EQ(Number(&chat->LateFields, 8049, 1), 502);
    EXPECT_EQ(Text(&chat->LateFields, 8047, 1), "bye");
    EXPECT_EQ(Member(502), nullptr);
    ASSERT_NE(Member(501), nullptr);
    EXPECT_EQ(chat->ChatForms->Count(), 1u);
    // The moved entry completes under its new key: row 1.
    Feed(41, 1, piece, true);
    EXPECT_EQ(chat->ChatForms->Count(), 0u);
}

TEST(ChatFormsListTest, EntriesCompleteTakeAndRenumber) {
    CChatFormsDataList list;
    int32_t complete = -1;
    EXPECT_EQ(list.AppendForms(0, nullptr, &complete), 1007);
    auto piece = [](const std::string& text, bool last) { return ObjData(1, 20, 0, std::vector<uint8_t>(text.begin(), text.end()), last); };
    auto a = piece("ab", false), b = piece("cd", true), c = piece("zz", false);
    EXPECT_EQ(list.AppendForms(1, nullptr, nullptr), 1007);
    ASSERT_EQ(list.AppendForms(1, a.data(), &complete), 0);
    EXPECT_EQ(complete, 0);
    std::vector<uint8_t> out;
    EXPECT_FALSE(list.TakeForms(1, &out));
    EXPECT_EQ(list.PeekForms(1), nullptr);
    ASSERT_EQ(list.AppendForms(3, c.data(), &complete), 0);
    ASSERT_EQ(list.AppendForms(1, b.data(), &complete), 0);
    EXPECT_EQ(complete, 1);
    ASSERT_NE(list.PeekForms(1), nullptr);
    ASSERT_TRUE(list.TakeForms(1, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcd");
    EXPECT_EQ(list.Count(), 1u);
    list.RemoveForms(2, true);  // no entry 2, but key 3 moves to 2
    ASSERT_EQ(list.AppendForms(2, b.data(), &complete), 0);
    ASSERT_TRUE(list.TakeForms(2, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "zzcd");
}

// ---- attachments and the in-use count ------------------------------------------------------------------

int gFreed = 0;
std::vector<int*> gFreedData;
void FreeInt(void* p) {
    gFreed++;
    gFreedData.push_back(static_cast<int*>(p));
}
bool KeepOdd(void* p) { return *static_cast<int*>(p) % 2 == 1; }

TEST_F(RequestsFakeTest, KeyedAttachments) {
    gFreed = 0;
    gFreedData.clear();
    auto* o = new CInetObject(c, 2, nullptr);
    int one = 1, two = 2, three = 3, four = 4;
    EXPECT_FALSE(HasAttachments(o));
    ASSERT_TRUE(SetAttachment(o, 7, &one, FreeInt, KeepOdd));
    // A key in use: the old data goes through the old free function first.
    ASSERT_TRUE(SetAttachment(o, 7, &two, FreeInt, KeepOdd));
    EXPECT_EQ(gFreedData, std::vector<int*>{&one});
    EXPECT_EQ(GetAttachment(o, 7), &two);
    // Replacing the data frees nothing.
    ASSERT_TRUE(ReplaceAttachmentData(o, 7, &three));
    EXPECT_EQ(gFreed, 1);
    EXPECT_FALSE(ReplaceAttachmentData(o, 8, &four));
    ASSERT_TRUE(SetAttachment(o, 8, &four, FreeInt, KeepOdd));
    ASSERT_TRUE(SetAttachment(o, 9, &two, FreeInt, nullptr));  // no keep test: never pruned
    PruneAttachments(o);  // 8 (four, even) goes; 7 (three, odd) and 9 stay
    EXPECT_EQ(gFreedData, (std::vector<int*>{&one, &four}));
    EXPECT_EQ(GetAttachment(o, 8), nullptr);
    EXPECT_EQ(GetAttachment(o, 7), &three);
    // Moving hands the records over; the destroyed object frees what it still holds.
    auto* other = new CInetObject(c, 2, nullptr);
    MoveAttachments(other, o);
    EXPECT_FALSE(HasAttachments(o));
    EXPECT_EQ(GetAttachment(other, 9), &two);
    RemoveAttachment(other, 9);
    EXPECT_EQ(gFreed, 3);
    other->Release();
    EXPECT_EQ(gFreed, 4);
    EXPECT_EQ(gFreedData.back(), &three);
    o->Release();
}

TEST_F(RequestsFakeTest, InUseCountNeverGoesBelowZeroAndBlocksCaching) {
    auto* o = new CInetObject(c, 2, nullptr);
    o->DropBusy();
    EXPECT_EQ(o->GetBusy(), 0);
    EXPECT_TRUE(o->CanCache());
    o->AddBusy();
    o->AddBusy();
    EXPECT_FALSE(o->CanCache());
    o->DropBusy();
    o->DropBusy();
    o->DropBusy();
    EXPECT_EQ(o->GetBusy(), 0);
    EXPECT_TRUE(o->CanCache());
    o->Release();
}

// ---- calendar runs -------------------------------------------------------------------------------


MLItem Event(int32_t index, uint32_t id, uint32_t start) {
    MLItem m = Entry(index, 4, 0, "event");
    SetMessageID(&m, id);
    MLItem::SetFieldLong(&m, 1001, int32_t(start));
    MLItem::SetFieldLong(&m, 1002, 3600);
    return m;
}

MLItem Link(int32_t index, uint32_t id, uint32_t colour, const char* name) {
    MLItem m = Entry(index, 1, 21, name);
    SetMessageID(&m, id);
    MLItem::SetFieldLong(&m, 1003, int32_t(colour));
    return m;
}

class CalendarRunTest : public RequestsFakeTest {
protected:
    // Calendar R (ObjID 71, MessageID 1000): event 1 and a link to B (2000). B, opened as ObjID 80:
    // event 2, the shared event 1 again and a link back to R.
    void SetUp() override {
        RequestsFakeTest::SetUp();
        session.SetConnection(c);
        // Times around the server clock: links listed as entries are placed under today.
        // Noon of the server's day: an hour-long event must not reach into the next day whatever
        // the time the test runs at (a day's piece each would list it twice).
        now = session.GetServerClock();
        now = now - now % 86400 + 12 * 3600;
        root = Container(session, 71, 1, 21);
        SetMessageID(&root->fOwnItem, 1000);
        MLItem e1 = Event(0, 1, now - 2 * 86400), l = Link(1, 2000, 0xC0FFEE, "B");
        root->StoreItem(&e1);
        root->StoreItem(&l);
        session.afterStep = [this]() {
            CInetObject* b = c->FindInetObject(80);
            if (!b || filled.count(b)) return;
            filled[b] = true;
            if (!b->fItemStore) b->fItemStore = new CMessageListData(160, nullptr);
            MLItem e2 = Event(0, 2, now - 86400), e1 = Event(1, 1, now - 2 * 86400), back = Link(2, 1000, 0x111, "R");
            for (MLItem* m : {&e2, &e1, &back}) b->StoreItem(m);
            b->State.state = kObjReady;
        };
    }
    void TearDown() override {
        session.Logout(0, 0);
        RequestsFakeTest::TearDown();
    }
    std::vector<uint32_t> Ids() {
        std::vector<uint32_t> ids;
        for (int i = 0; session.Sorter() && i < session.Sorter()->Count(); i++)
            ids.push_back(session.Sorter()->Meeting(i).idLow);
        return ids;
    }
    ZPErr Run(uint8_t depth) {
        MeetingSorterRequest r{};
        r.rangeStart = now - 10 * 86400;
        r.rangeEnd = now + 10 * 86400;
        r.depthLimit = depth;
        return session.RunMeetingSorter(&r);
    }
    HookSession session;
    uint32_t now = 0;
    CInetObject* root = nullptr;
    std::map<CInetObject*, bool> filled;
};

TEST_F(CalendarRunTest, LinkBackToTheStartingCalendarIsNotOpenedAgain) {
    s->Reply(7, OpenReply(0, 1, 80, 21));
    ASSERT_EQ(Run(3), 0);
    EXPECT_EQ(s->Count(7), 1);  // only B was opened
    // Every event once, B's copy of the shared one dropped for R's.
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(session.Sorter()->Meeting(0).objID, 71);
    // B's own events come in the colour of its link.
    EXPECT_EQ(session.Sorter()->Meeting(1).colour, 0xC0FFEEu);
    EXPECT_EQ(session.GetInetObject(-1), root);
}

TEST_F(CalendarRunTest, MonthViewOfCalendarsLinkingBackSortsEveryEventOnce) {
    s->Reply(7, OpenReply(0, 1, 80, 21));
    MeetingSorterRequest r{};
    r.formID = 158;
    r.baseTime = now - 2 * 86400;  // the day of the first event: both events fall in its month view
    r.options = 1;
    r.depthLimit = 3;
    ASSERT_EQ(session.RunMeetingSorter(&r), 0);
    EXPECT_EQ(r.rangeEnd - r.rangeStart, 3628800u);
    EXPECT_LE(r.rangeStart, now - 2 * 86400);
    EXPECT_EQ(ZPDayOfWeek(ZPSeconds(r.rangeStart)), 1);
    EXPECT_EQ(s->Count(7), 1);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(session.GetInetObject(-1), root);
    // Nothing of B stays open for the session: its walk closed it.
    EXPECT_EQ(session.StackDepth(), 0);
}

// The entries a form's view shows when the request names none, and a form that is no calendar
// view: the week around now in the week view's form. A mask the request names is kept.
TEST_F(CalendarRunTest, EachFormShowsItsOwnEntriesAndAnUnknownFormTheWeek) {
    const struct {
        int16_t form;
        uint32_t mask;
        int16_t formAfter;
        uint32_t flags;
    } cases[] = {
        {158, 0, 158, 125}, {159, 0, 159, 125}, {160, 0, 160, 127}, {164, 0, 164, 127},
        {167, 0, 167, 101}, {158, 0x20, 158, 0x20}, {4, 0, 159, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        MeetingSorterRequest r{};
        r.formID = c.form;
        r.baseTime = now;
        r.options = 1;
        r.displayMask = c.mask;
        ASSERT_EQ(session.RunMeetingSorter(&r), 0);
        ASSERT_NE(session.Sorter(), nullptr);
        EXPECT_EQ(r.formID, c.formAfter);
        EXPECT_EQ(session.Sorter()->flags, c.flags);
        EXPECT_EQ(session.Sorter()->firstWeekday, 1);
        EXPECT_LE(r.rangeStart, now);
        EXPECT_GT(r.rangeEnd, now);
        if (c.form == 4) {
            EXPECT_EQ(r.rangeEnd - r.rangeStart, 604800u);
            EXPECT_EQ(r.baseTime, session.Sorter()->now);
        }
    }
}

// A thousand repeating entries of every kind, 600 in R and 600 in B, 200 of them in both: the month
// view lists each occurrence of each entry once, as a sorter fed the thousand entries alone does.
TEST_F(CalendarRunTest, MonthViewOfAThousandRepeatingEntriesInTwoCalendars) {
    auto generated = [this](int32_t index, uint32_t i) {
        MLItem m = Event(index, 10000 + i, now - (i * 7919 % 400) * 86400 + (i * 37 % 96) * 900);
        uint8_t type = uint8_t(i % 17);
        MLItem::SetFieldLong(&m, 1007, type);
        MLItem::SetFieldLong(&m, 1002, int32_t(900 * (1 + i % 8)));
        MLItem::SetFieldLong(&m, 1158, type == 15 ? int32_t(90 + i % 60) : type == 16 ? int32_t(2 + i % 3) : int32_t(1 + i % 3));
        if (type == 11) MLItem::SetFieldLong(&m, 1159, int32_t(i % 3));
        if (type == 12) MLItem::SetFieldLong(&m, 1159, 0x7F);
        if (type == 13 || type == 14) MLItem::SetFieldLong(&m, 1159, int32_t(i % 2));
        return m;
    };
    for (uint32_t i = 0; i < 600; i++) {
        MLItem m = generated(int32_t(2 + i), i);
        root->StoreItem(&m);
    }
    session.afterStep = [this, &generated]() {
        CInetObject* b = c->FindInetObject(80);
        if (!b || filled.count(b)) return;
        filled[b] = true;
        if (!b->fItemStore) b->fItemStore = new CMessageListData(160, nullptr);
        for (uint32_t i = 400; i < 1000; i++) {
            MLItem m = generated(int32_t(i - 400), i);
            b->StoreItem(&m);
        }
        b->State.state = kObjReady;
    };
    s->Reply(7, OpenReply(0, 1, 80, 21));
    MeetingSorterRequest r{};
    r.formID = 158;
    r.baseTime = now;
    r.options = 1;
    r.depthLimit = 3;
    ASSERT_EQ(session.RunMeetingSorter(&r), 0);
    const CMeetingSorter* got = session.Sorter();
    ASSERT_NE(got, nullptr);

    CMeetingSorter alone(got->rangeStart, got->rangeEnd, got->now, got->firstWeekday, got->flags, got->storageZone,
                         got->displayZone, 21, 1, 2);
    MLItem e1 = Event(0, 1, now - 2 * 86400);
    CalendarEntryInfo info;
    GetCalendarInfo(&e1, &info);
    alone.AddEntry(info);
    for (uint32_t i = 0; i < 1000; i++) {
        MLItem m = generated(0, i);
        GetCalendarInfo(&m, &info);
        alone.AddEntry(info);
    }
    alone.Finish(-1);
    std::multiset<std::pair<uint32_t, uint32_t>> want, listed;  // (id, piece start)
    for (int i = 0; i < alone.Count(); i++) want.insert({alone.Meeting(i).idLow, alone.Meeting(i).start});
    for (int i = 0; i < got->Count(); i++) {
        const tMeeting& m = got->Meeting(i);
        if (m.idLow >= 10000) listed.insert({m.idLow, m.start});
        else if (m.idLow == 1) listed.insert({1, m.start});
        if (m.idLow >= 10400 && m.idLow < 10600) EXPECT_EQ(m.objID, 71) << m.idLow;  // R's copy
        if (i > 0) ASSERT_LE(CMeetingSorter::CompareMeetings(got->Meeting(i - 1), m), 0) << i;
    }
    EXPECT_GT(want.size(), 3000u);
    EXPECT_TRUE(want == listed) << want.size() << " wanted, " << listed.size() << " listed";
    session.afterStep = nullptr;  // it refers to this test's generator
}

TEST_F(CalendarRunTest, DepthZeroListsLinksAndDepthOneOpensThem) {
    ASSERT_EQ(Run(0), 0);
    EXPECT_EQ(s->Count(7), 0);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2000}));  // the link itself is an entry
    s->Reply(7, OpenReply(0, 1, 80, 21));
    ASSERT_EQ(Run(1), 0);
    EXPECT_EQ(s->Count(7), 1);
    // Inside B the link back to R is at the limit: an entry, not an open.
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2, 1000}));
}

TEST_F(CalendarRunTest, ALinkWithoutRightsIsSkipped) {
    s->Reply(7, OpenReply(1030, 0, 0));
    ASSERT_EQ(Run(1), 0);
    EXPECT_EQ(s->Count(7), 1);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(session.GetInetObject(-1), root);
}

TEST_F(CalendarRunTest, UnknownFormFallsBackToTheWeekOfNow) {
    MeetingSorterRequest r{};
    r.formID = 200;
    r.options = 2;  // weeks start on Monday
    ASSERT_EQ(session.RunMeetingSorter(&r), 0);
    EXPECT_EQ(r.formID, 159);
    EXPECT_EQ(r.rangeEnd - r.rangeStart, 604800u);
    EXPECT_EQ(ZPDayOfWeek(ZPSeconds(r.rangeStart)), 2);
    EXPECT_LE(r.rangeStart, session.GetServerClock());
    EXPECT_EQ(session.RunMeetingSorter(nullptr), 1007);
    session.fCurrent = nullptr;
    EXPECT_EQ(session.RunMeetingSorterRange(1, 2), 1015);
    session.fCurrent = root;
}

}  // namespace
