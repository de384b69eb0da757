// Recipients of a message being written kept in step with the session's own list, their
// deletion, instant-messaging recipients and chat commands, access-list headers and rights,
// history records, the document-edit data replaced as a whole and the unsend request, against
// the core-server stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "tap_link.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"

namespace {

using Names = std::vector<std::string>;

class RecipientOpsTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text = "object 6000 102 FOLDER Sub\nacl 6000 alice 7\nacl 6000 bob 3\n";
    }
    void TearDown() override {
        for (auto& [conn, tap] : taps) conn->fSession = tap->real;
        taps.clear();
        CoreFixture::TearDown();
    }
    TapLink* Tap(GatewaySession& s) {
        CICMGConnObject* c = s.Connection();
        taps.emplace_back(c, std::make_unique<TapLink>(c->fSession));
        c->fSession = taps.back().second.get();
        return taps.back().second.get();
    }
    void Login(GatewaySession& s) {
        InetLoginInfo r;
        r.service = 16;
        r.user = "alice";
        r.password = "Wonder1and";
        ASSERT_EQ(s.ConnectPooled(&r), 0);
    }
    // A reply to the first message of alice's mailbox, current; its ObjID.
    int16_t Compose(GatewaySession& s) {
        Login(s);
        if (::testing::Test::HasFatalFailure()) return -1;
        EXPECT_EQ(s.OpenTypedFolder(1), 0);
        int16_t box = s.GetCurrentObjID();
        EXPECT_EQ(s.ReplyMessage(box, 0, 0, 0), 0);
        CInetObject* o = s.GetInetObject(-1);
        return o ? o->ObjID : -1;
    }
    // The names of the current object's local recipients of a kind, by their index.
    static std::vector<std::string> Local(GatewaySession& s, int16_t kind) {
        std::vector<std::string> out;
        CInetObject* o = s.GetInetObject(-1);
        if (!o || !o->fListData) return out;
        out.resize(size_t(s.GetCurrentRecipientCount(kind)));
        for (int32_t r = 0; r < o->fListData->RowCount(); r++) {
            MLItem* e = o->fListData->GetItem(r);
            if (!e || e->ObjType != kind || e->Index < 0 || size_t(e->Index) >= out.size()) continue;
            out[size_t(e->Index)] = std::string(reinterpret_cast<const char*>(e->name + 1), e->name[0]);
        }
        return out;
    }
    // The recipients the stand-in holds for a stored message, in their order.
    Names StoredRecipients(int64_t id) {
        Names out;
        for (const CoreField& f : store.Fields(id))
            if (f.id == 1050) out.push_back(f.value);
        return out;
    }
    static bool Holds(const std::vector<uint8_t>& record, const uint8_t* bytes, size_t n) {
        return std::search(record.begin(), record.end(), bytes, bytes + n) != record.end();
    }
    std::vector<std::pair<CICMGConnObject*, std::unique_ptr<TapLink>>> taps;
};

TEST_F(RecipientOpsTest, ResolvedRecipientsJoinTheLocalListAndDeletesLeaveIt) {
    GatewaySession s;
    ASSERT_GE(Compose(s), 0);
    const int64_t replyStoreId = store.Children(2).back().id;
    EXPECT_EQ(s.UpdateRecipientName(4, "bob", 0), 0);
    EXPECT_EQ(s.UpdateRecipient(4, 0, 1001), 0);  // by client id, inserted before bob
    EXPECT_EQ(Local(s, 4), (Names{"alice", "bob"}));
    uint8_t record[204] = {0};
    record[2] = 3;
    memcpy(record + 3, "bob", 3);
    EXPECT_EQ(s.UpdateRecipientRecord(5, record, 0), 0);
    EXPECT_EQ(record[2], 3);
    EXPECT_EQ(Local(s, 5), (Names{"bob"}));
    // A name that matches nobody changes nothing.
    EXPECT_EQ(s.UpdateRecipientName(4, "nobody-here", 2), 1003);
    EXPECT_EQ(s.ReplaceRecipient(4, 1, 99999), 1003);
    EXPECT_EQ(Local(s, 4), (Names{"alice", "bob"}));
    // Replacing in place keeps the count.
    EXPECT_EQ(s.ReplaceRecipient(4, 1, 1001), 0);
    EXPECT_EQ(Local(s, 4), (Names{"alice", "alice"}));

    TapLink* tap = Tap(s);
    EXPECT_EQ(s.DeleteRecipient(4, 7), 1020);  // no such recipient: nothing sent
    EXPECT_EQ(tap->Count(30), 0);
    EXPECT_EQ(s.DeleteRecipient(4, 0), 0);
    ASSERT_EQ(tap->Count(30), 1);
    const std::vector<uint8_t>& del = tap->Of(30)[0]->record;
    EXPECT_EQ(int16_t(ZPLoad16(del.data())), s.GetCurrentObjID());
    EXPECT_EQ(ZPLoad16(del.data() + 2), 4);
    EXPECT_EQ(ZPLoad16(del.data() + 4), 0);
    EXPECT_EQ(del[6], 2);
    EXPECT_EQ(Local(s, 4), (Names{"alice"}));
    // The stand-in keeps the recipients it resolved in order; the first of kind 4 (bob) is gone.
    char who[64];
    ASSERT_EQ(s.ResolveCID(1001, who, sizeof who, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(StoredRecipients(replyStoreId), (Names{"alice", "bob"}));
    // Kinds 4 and 5 go (highest index first); kind 14 has none, which ends with 1020.
    EXPECT_EQ(s.UpdateRecipientName(4, "bob", 1), 0);
    EXPECT_EQ(s.DeleteAllAddressees(), 1020);
    EXPECT_EQ(s.GetCurrentRecipientCount(4), 0);
    EXPECT_EQ(s.GetCurrentRecipientCount(5), 0);
    std::vector<const TapLink::Sent*> sent = tap->Of(30);
    ASSERT_GE(sent.size(), 4u);
    // The two kind-4 deletes went out from the top: index 1, then 0.
    std::vector<int> kind4;
    for (const TapLink::Sent* e : sent)
        if (e->record[6] == 2 && ZPLoad16(e->record.data() + 2) == 4) kind4.push_back(ZPLoad16(e->record.data() + 4));
    EXPECT_EQ(kind4, (std::vector<int>{0, 1, 0}));
    ASSERT_EQ(s.ResolveCID(1001, who, sizeof who, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(StoredRecipients(replyStoreId), Names{});
}

TEST_F(RecipientOpsTest, DeletingAllAddresseesStopsAtTheFirstKindThatFails) {
    GatewaySession s;
    EXPECT_EQ(s.DeleteRecipient(4, 0), 1027);
    Login(s);
    EXPECT_EQ(s.DeleteRecipient(4, 0), 1015);  // no current object
    EXPECT_EQ(s.DeleteAllRecipients(4), 1015);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.ReplyMessage(s.GetCurrentObjID(), 0, 0, 0), 0);
    EXPECT_EQ(s.UpdateRecipientName(5, "bob", 0), 0);
    EXPECT_EQ(s.DeleteAllAddressees(), 1020);  // kind 4 is empty
    EXPECT_EQ(Local(s, 5), (Names{"bob"}));     // kind 5 was not reached
}

TEST_F(RecipientOpsTest, InstantMessagingRecipientsGoOutAsOneClientIdList) {
    GatewaySession s;
    int16_t reply = Compose(s);
    ASSERT_GE(reply, 0);
    EXPECT_EQ(s.AddMGXIMRecipients(4, 0, nullptr, 2, -1), 1002);
    const uint32_t none[1] = {0};
    EXPECT_EQ(s.AddMGXIMRecipients(4, 0, none, 0, -1), 1002);
    EXPECT_EQ(s.AddMGXIMRecipients(4, 0, none, 1, 999), 1005);
    TapLink* tap = Tap(s);
    const uint32_t ids[3] = {1001, 1002, 0x01020304};
    // The stand-in resolves client ids given one at a time only: the list matches nobody.
    EXPECT_EQ(s.AddMGXIMRecipients(4, 0, ids, 3, -1), 1003);
    ASSERT_EQ(tap->Count(30), 1);
    const std::vector<uint8_t>& r = tap->Of(30)[0]->record;
    EXPECT_EQ(r[7], 95);  // raw field records
    uint8_t expect[12];
    for (int i = 0; i < 3; i++) ZPPutBE32(expect + 4 * i, ids[i]);
    EXPECT_TRUE(Holds(r, expect, sizeof expect));
    uint8_t field[2];
    ZPPutBE16(field, 1007);
    EXPECT_EQ(memcmp(r.data() + 11, field, 2), 0);
    EXPECT_EQ(s.GetCurrentRecipientCount(4), 0);
    // A listed item that is no instant-messaging chat, and one that does not exist.
    CInetObject* box = nullptr;
    for (int16_t id = 0; id < 64 && !box; id++)
        if (CInetObject* o = s.Connection()->FindInetObject(id); o && o->ObjID != reply && o->fListData) box = o;
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(s.WaitForObject(box->ObjID), 0);
    EXPECT_EQ(s.AddMGXIMRecipient(4, 0, box->ObjID, 0, -1), 1014);
    EXPECT_EQ(s.AddMGXIMRecipient(4, 0, box->ObjID, 900, -1), 1005);
    EXPECT_EQ(tap->Count(30), 1);
    // A listed chat (a container of subtype 71 with its participants in 8129): its ids go out as they
    // are held.
    MLItem* chat = box->ListingStore()->GetItem(0);
    ASSERT_NE(chat, nullptr);
    chat->ObjType = 2;
    chat->SubType = 71;
    const uint8_t members[8] = {0, 0, 0x03, 0xE9, 0x7F, 0, 0, 0x11};
    ASSERT_NE(MLItem::SetFieldData(chat, 8129, 122, members, sizeof members), 0);
    EXPECT_EQ(s.AddMGXIMRecipient(4, 0, box->ObjID, int16_t(chat->Index), -1), 1003);
    ASSERT_EQ(tap->Count(30), 2);
    const std::vector<uint8_t>& r2 = tap->Of(30)[1]->record;
    EXPECT_EQ(memcmp(r2.data() + 11, field, 2), 0);
    EXPECT_TRUE(Holds(r2, members, sizeof members));
}

TEST_F(RecipientOpsTest, ChatCommandsNeedAnInstantMessagingChat) {
    GatewaySession s;
    EXPECT_EQ(s.MGXChatCommand(3, -1), 1027);
    Login(s);
    EXPECT_EQ(s.MGXChatCommand(3, -1), 1015);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    EXPECT_EQ(s.MGXChatCommand(3, 777), 1005);
    TapLink* tap = Tap(s);
    EXPECT_EQ(s.MGXChatCommand(3, -1), 1014);  // a mailbox is no chat
    EXPECT_EQ(tap->Count(9), 0);
    // The same container taken as an instant-messaging chat: the command goes out, also when it
    // repeats the last one.
    CInetObject* o = s.GetInetObject(-1);
    o->fOwnItem.SubType = 71;
    EXPECT_EQ(s.MGXChatCommand(0x10203, -1), 0);
    EXPECT_EQ(s.MGXChatCommand(0x10203, -1), 0);
    ASSERT_EQ(tap->Count(9), 2);
    uint8_t expect[8];
    ZPPutBE32(expect, uint32_t(s.GetUserCID()));
    ZPPutBE32(expect + 4, 0x10203);
    EXPECT_TRUE(Holds(tap->Of(9)[1]->record, expect, sizeof expect));
}

TEST_F(RecipientOpsTest, AccessListHeaderAndRights) {
    GatewaySession s;
    InetLoginInfo login;
    login.service = 14;
    login.isPublic = 1;
    ASSERT_EQ(s.ConnectPooled(&login), 0);
    ASSERT_EQ(s.OpenPathSpecial(2, "|/1:12", nullptr, nullptr), 0);
    CInetObject* folder = s.GetInetObject(-1);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.SendACLHeader(), 1014);
    EXPECT_EQ(s.SetRights(0, 1), 1014);
    int16_t row = -1;
    CRecordDataStore* list = folder->ListingStore();
    for (int32_t r = 0; list && r < list->RowCount() && row < 0; r++)
        if (MLItem* m = list->GetItem(r)) {
            const uint8_t* n = MLItem::GetFieldPtr(m, 8010);
            if (n && std::string(reinterpret_cast<const char*>(n + 1), n[0]) == "Sub") row = int16_t(m->Index);
        }
    ASSERT_GE(row, 0);
    ASSERT_EQ(s.OpenACL(folder->ObjID, row, 0), 0);
    CInetObject* acl = s.GetInetObject(-1);
    ASSERT_EQ(acl->fObjType, 11);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    // The view's entries as the session holds them: alice (index 0) with 7, bob (index 1) with 3.
    // They are placed here, since the view's rows are not filed into the session's list data.
    ASSERT_NE(acl->fListData, nullptr);
    for (int16_t i = 0; i < 2; i++) {
        MLItem e;
        e.ObjType = 29;
        e.Index = i;
        MLItem::SetFieldLong(&e, 8029, i == 0 ? 7 : 3);
        ASSERT_EQ(acl->fListData->SetItem(acl->fListData->RowCount(), &e), 0);
    }
    TapLink* tap = Tap(s);
    // alice's entry (index 0) already has 7: nothing is sent.
    EXPECT_EQ(s.SetRights(0, 7), 0);
    EXPECT_EQ(tap->Count(9), 0);
    EXPECT_EQ(s.SetRights(5, 7), 1023);
    EXPECT_EQ(s.SetRights(1, 0x1F), 0);
    EXPECT_EQ(tap->Count(9), 1);
    // The header follows the form fields: 1000 set, 1002 clear, 1001 set, the value from 1004.
    int32_t one = 1, zero = 0, value = 0x00ABCDEF;
    acl->AclInfo.flags = 0x40;
    ClearFieldList(&acl->Fields);
    FieldValue v{};
    SetFieldValueLong(&v, one, 1000, 0);
    AddFieldValue(&acl->Fields, &v);
    SetFieldValueLong(&v, zero, 1002, 0);
    AddFieldValue(&acl->Fields, &v);
    SetFieldValueLong(&v, one, 1001, 0);
    AddFieldValue(&acl->Fields, &v);
    SetFieldValueLong(&v, value, 1004, 0);
    AddFieldValue(&acl->Fields, &v);
    ClearFieldValue(&v);
    EXPECT_EQ(s.SendACLHeader(), 0);
    // The record is packed: its fields are compared by value, never bound by reference.
    EXPECT_EQ(int(acl->AclInfo.flags), 0x82);
    EXPECT_EQ(uint32_t(acl->AclInfo.value), uint32_t(value));
    std::vector<const TapLink::Sent*> sent = tap->Of(9);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ZPLoad16(sent[1]->record.data() + 2), 18);
    // A round trip, then the stand-in's store holds bob's new rights and alice's old ones.
    char name[64];
    ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);
    std::vector<std::pair<std::string, uint32_t>> rights = store.Rights(6000);
    ASSERT_EQ(rights.size(), 2u);
    EXPECT_EQ(rights[0], (std::pair<std::string, uint32_t>{"alice", 7}));
    EXPECT_EQ(rights[1], (std::pair<std::string, uint32_t>{"bob", 0x1F}));
}

TEST_F(RecipientOpsTest, HistoryRecordsAreInsertedIntoTheNamedObject) {
    GatewaySession s;
    Login(s);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    TapLink* tap = Tap(s);
    uint8_t record[38];
    for (int i = 0; i < 38; i++) record[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(s.AddHistoryRecord(record, 2, 999), 1005);
    EXPECT_EQ(tap->Count(10), 0);
    EXPECT_EQ(s.AddHistoryRecord(record, 2, box), 0);
    ASSERT_EQ(tap->Count(10), 1);
    const std::vector<uint8_t>& r = tap->Of(10)[0]->record;
    EXPECT_EQ(int16_t(ZPLoad16(r.data())), box);
    EXPECT_EQ(ZPLoad16(r.data() + 2), 21);
    EXPECT_EQ(ZPLoad16(r.data() + 4), 2);
    EXPECT_TRUE(Holds(r, record, sizeof record));
    EXPECT_EQ(s.GetCurrentObjID(), box);
}

TEST_F(RecipientOpsTest, ReplacingDocumentEditDataTakesOverTheHandle) {
    GatewaySession s;
    ASSERT_GE(Compose(s), 0);
    CInetObject* o = s.GetInetObject(-1);
    int64_t replyId = store.Children(2).back().id;
    const std::string before = "a first and rather longer edit text";
    ASSERT_EQ(s.SetDocEditData(before.data(), before.size(), 0), 0);
    const std::string after = "short edit";
    ZPHandle h = ZPNewHandle64(after.size());
    ASSERT_NE(h, ZPHandle(0));
    uint8_t state = 0;
    memcpy(ZPLockHandle(h, &state), after.data(), after.size());
    ZPUnlockHandle(h, state);
    ZPHandle given = h;
    EXPECT_EQ(s.ReplaceDocEdit(&h), 0);
    EXPECT_EQ(h, ZPHandle(0));
    EXPECT_EQ(o->DocEditHandle, given);
    char name[64];
    ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(store.Data(replyId, 42).value_or("<none>"), after);
    // An empty handle only clears.
    TapLink* tap = Tap(s);
    ZPHandle none = 0;
    EXPECT_EQ(s.ReplaceDocEdit(&none), 0);
    EXPECT_EQ(ZPGetHandleSize64(o->DocEditHandle), 0u);
    ASSERT_EQ(tap->sent.size(), 1u);  // the clear from 0, and no data
    EXPECT_EQ(tap->sent[0].cls, 11);
    EXPECT_EQ(ZPLoad16(tap->sent[0].record.data() + 2), 42);
    EXPECT_EQ(ZPLoad32(tap->sent[0].record.data() + 4), 0u);
}

TEST_F(RecipientOpsTest, UnsendGoesOutAndClearsTheSentMark) {
    GatewaySession s;
    EXPECT_EQ(s.Unsend(-1, 0x8000, 0, 0), 1027);
    Login(s);
    EXPECT_EQ(s.Unsend(-1, 0x8000, 0, 0), 1015);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    EXPECT_EQ(s.Unsend(999, 0x8000, 0, 0), 1005);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* o = s.GetInetObject(-1);
    MLItem* entry = o->ListingStore() ? o->ListingStore()->GetItem(0) : nullptr;
    ASSERT_NE(entry, nullptr);
    MLItem::SetStatus(entry, uint16_t(MLItem::GetStatus(entry) | 0x20));
    MLItem::SetStatus(&o->fOwnItem, uint16_t(MLItem::GetStatus(&o->fOwnItem) | 0x20));
    TapLink* tap = Tap(s);
    EXPECT_EQ(s.Unsend(box, 0, 0, 0), 0);  // the listed entry
    EXPECT_EQ(MLItem::GetStatus(entry) & 0x20, 0);
    EXPECT_NE(MLItem::GetStatus(&o->fOwnItem) & 0x20, 0);
    EXPECT_EQ(s.Unsend(-1, 0x8000, 0, 0), 0);  // the object itself
    EXPECT_EQ(MLItem::GetStatus(&o->fOwnItem) & 0x20, 0);
    EXPECT_NE(o->fObjFlags & 0x20, 0u);
    std::vector<const TapLink::Sent*> sent = tap->Of(26);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(int16_t(ZPLoad16(sent[i]->record.data())), box);
        EXPECT_EQ(ZPLoad16(sent[i]->record.data() + 2), i == 0 ? 0 : 0x8000);
        EXPECT_EQ(ZPLoad16(sent[i]->record.data() + 4), 1);
    }
}

TEST_F(RecipientOpsTest, ACreatedUserThatTheServerRefusesLeavesTheContainerCurrent) {
    GatewaySession s;
    EXPECT_EQ(s.CreateUser(3, "carol"), 1027);
    Login(s);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    int32_t depth = s.StackDepth();
    TapLink* tap = Tap(s);
    // The stand-in creates no users: its refusal is the result, not a success.
    EXPECT_EQ(s.CreateUser(3, "a-user-name-longer-than-twenty-three"), 1017);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    EXPECT_EQ(s.StackDepth(), depth);
    ASSERT_EQ(tap->Count(13), 1);
    const std::vector<uint8_t>& r = tap->Of(13)[0]->record;
    EXPECT_EQ(r[0], 21);
    EXPECT_EQ(r[2], 23);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 3), 23), "a-user-name-longer-than");
    EXPECT_EQ(ZPLoad16(r.data() + 28), 3);
}

TEST_F(RecipientOpsTest, UserListRefreshAndChatAcceptNeedTheirObjects) {
    GatewaySession s;
    EXPECT_EQ(s.RefreshUserList(5, 0, 0, "x"), 1027);
    Login(s);
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    EXPECT_EQ(s.RefreshUserList(999, 0, 0, nullptr), 1005);
    // A mailbox is no user list: it stays open and current.
    EXPECT_EQ(s.RefreshUserList(box, 0, 0, nullptr), 1014);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    ASSERT_NE(s.Connection()->FindInetObject(box), nullptr);
    EXPECT_EQ(s.WaitForObject(box), 0);
    // No invitation and no open object with that ObjID.
    EXPECT_EQ(s.AcceptChat(999), 1005);
    EXPECT_EQ(s.GetCurrentObjID(), box);
}

}  // namespace
