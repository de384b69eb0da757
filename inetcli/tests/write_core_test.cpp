// Sessions that change the store of the core-server stand-in: field writes, a composed and sent
// reply with an uploaded attachment, moves, copies, links, reorders and deletes, the
// administration gate, the raw-request retry, navigation and chat lines. Results are read back
// from the stand-in's store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "inet_core_fixture.h"
#include "tap_link.h"
#include "zp/zp_mem.h"

namespace {

InetLoginInfo UserLogin(const char* name, const char* password) {
    InetLoginInfo r;
    r.service = 16;
    r.user = name;
    r.password = password;
    return r;
}

class WriteCoreTest : public CoreFixture {
protected:
    void TearDown() override {
        for (auto& [conn, tap] : taps) conn->fSession = tap->real;
        taps.clear();
        CoreFixture::TearDown();
    }
    TapLink* Tap(GatewaySession& s) {
        CICMGConnObject* c = s.Connection();
        for (auto& [conn, tap] : taps)
            if (conn == c) return tap.get();
        taps.emplace_back(c, std::make_unique<TapLink>(c->fSession));
        c->fSession = taps.back().second.get();
        return taps.back().second.get();
    }
    void Login(GatewaySession& s, const char* user, const char* password) {
        InetLoginInfo r = UserLogin(user, password);
        ASSERT_EQ(s.ConnectPooled(&r), 0);
    }
    // A round trip: once its answer is in, the server has handled everything sent before.
    void Sync(GatewaySession& s) {
        char name[64];
        ASSERT_EQ(s.ResolveCID(1001, name, sizeof name, nullptr, 0, 0, 0), 0);
        EXPECT_STREQ(name, "alice");
    }
    std::vector<std::string> Names(int64_t parent) {
        std::vector<std::string> out;
        for (const CoreObject& o : store.Children(parent)) out.push_back(o.name);
        return out;
    }
    std::vector<std::pair<CICMGConnObject*, std::unique_ptr<TapLink>>> taps;
};

TEST_F(WriteCoreTest, FormNameIsCutTo63AndAnUnchangedValueIsSentOnceUnlessForced) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    ASSERT_EQ(s.OpenObject(box, 0, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    TapLink* tap = Tap(s);
    std::string name(100, 'n');
    name[62] = 'X';
    ASSERT_EQ(s.SetFormField(-1, 8010, 0, 0, name.c_str(), name.size(), false), 0);
    Sync(s);
    std::optional<CoreField> f = store.GetField(4, 8010, 0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->value, name.substr(0, 63));
    EXPECT_EQ(tap->Count(9), 1);
    // The local copy holds it: the same value again sends nothing; forced it goes out again.
    EXPECT_EQ(s.SetFormField(-1, 8010, 0, 0, name.c_str(), name.size(), false), 0);
    EXPECT_EQ(tap->Count(9), 1);
    EXPECT_EQ(s.SetFormField(-1, 8010, 0, 0, name.c_str(), name.size(), true), 0);
    EXPECT_EQ(tap->Count(9), 2);
    // A generic text field and a number take the same path into the form fields.
    ASSERT_EQ(s.SetFormField(-1, 1003, 0, 0, "new body text", 0, false), 0);
    int32_t n = 77;
    ASSERT_EQ(s.SetFormField(-1, 1005, 0, 14, &n, 4, false), 0);
    EXPECT_EQ(s.SetFormField(-1, 1005, 0, 14, &n, 4, false), 0);
    EXPECT_EQ(tap->Count(9), 4);
    EXPECT_EQ(s.SetFormField(-1, 1005, 0, 14, &n, 3, false), 1007);  // a number of 3 bytes
    Sync(s);
    EXPECT_EQ(store.GetField(4, 1003, 0)->value, "new body text");
    std::optional<CoreField> num = store.GetField(4, 1005, 0);
    ASSERT_TRUE(num.has_value());
    EXPECT_EQ(num->value, std::string("\0\x4d", 2));  // 77 goes out as a short
}

TEST_F(WriteCoreTest, AReplyAddressedByNameWithAnUploadedAttachmentIsSent) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    ASSERT_EQ(s.ReplyMessage(box, 0, 0, 0), 0);
    CInetObject* reply = s.GetInetObject(-1);
    ASSERT_NE(reply, nullptr);
    ASSERT_NE(reply->ObjID, box);
    std::vector<std::string> names = Names(2);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "Re: Welcome to the demo");
    int64_t replyId = store.Children(2)[2].id;

    EXPECT_EQ(s.UpdateRecipientName(4, "bob", 0), 0);
    EXPECT_EQ(s.UpdateRecipientName(4, "nobody-here", 1), 1003);
    std::optional<CoreField> rcpt = store.GetField(replyId, 1050, 0);
    ASSERT_TRUE(rcpt.has_value());
    EXPECT_EQ(rcpt->value, "bob");
    EXPECT_FALSE(store.GetField(replyId, 1050, 1).has_value());

    ASSERT_EQ(s.AddBodyText("Noon is fine.", 13, 0), 0);
    ASSERT_EQ(s.NewAttachment("notes.bin", nullptr, 0, 0), 0);
    CInetObject* file = s.GetInetObject(-1);
    ASSERT_NE(file, reply);
    TapLink* tap = Tap(s);
    const int32_t chunk = InetUploadChunkSize(s.Connection()->fSession->GetPacketSize());
    std::string data(size_t(chunk) * 3 + size_t(chunk) / 2, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 3);
    ASSERT_EQ(s.UploadFile(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 12, true), 0);
    std::vector<const TapLink::Sent*> chunks = tap->Of(10);
    ASSERT_EQ(chunks.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        uint16_t word = ZPLoad16(chunks[i]->record.data() + 6);
        EXPECT_EQ((word & 0x8000) != 0, i == 3) << i;
        EXPECT_EQ(word & 0x7FFF, i < 3 ? chunk : chunk / 2) << i;
    }
    EXPECT_EQ(file->FillPos, data.size());
    ASSERT_EQ(s.UploadFile(nullptr, 0, 12, false), 0);  // closes the file: the reply is current again
    EXPECT_EQ(s.GetInetObject(-1), reply);

    ASSERT_EQ(s.Send(-1, 0, 0, 0), 0);
    EXPECT_EQ(s.WaitForObject(-1), 0);
    EXPECT_NE(MLItem::GetStatus(&reply->fOwnItem) & 0x20, 0);
    Sync(s);
    // The attachment's bytes, the body and the sent stamp are in the store; bob's mailbox got it.
    std::vector<CoreObject> parts = store.Children(replyId);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "notes.bin");
    std::string stored = store.Data(parts[0].id, 12).value_or("");
    EXPECT_EQ(stored.size(), data.size());
    EXPECT_TRUE(stored == data);
    EXPECT_EQ(store.Data(replyId, 6).value_or(""), "Noon is fine.");
    EXPECT_TRUE(store.GetField(replyId, 1021, -1).has_value());
    std::vector<std::string> bobs = Names(11);
    EXPECT_NE(std::find(bobs.begin(), bobs.end(), "Re: Welcome to the demo"), bobs.end());
}

TEST_F(WriteCoreTest, MoveCopyLinkReorderAndDeleteChangeBothListings) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.OpenDesktop(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.OpenObject(s.GetCurrentObjID(), 1, false), 0);  // Projects
    int16_t projects = s.GetCurrentObjID();
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(Names(3), (std::vector<std::string>{"Project plan", "Budget"}));

    EXPECT_EQ(s.CopyObject(box, 0, projects, -1, 0), 0);
    EXPECT_EQ(Names(2), (std::vector<std::string>{"Welcome to the demo", "Lunch on Friday"}));
    EXPECT_EQ(Names(3), (std::vector<std::string>{"Project plan", "Budget", "Welcome to the demo"}));
    EXPECT_EQ(s.MoveObject(box, 1, projects, -1), 0);
    EXPECT_EQ(Names(2), (std::vector<std::string>{"Welcome to the demo"}));
    EXPECT_EQ(Names(3).back(), "Lunch on Friday");
    EXPECT_EQ(s.LinkObject(box, 0, projects, -1), 0);
    Sync(s);
    EXPECT_EQ(Names(3).size(), 5u);
    EXPECT_EQ(Names(3).back(), "Welcome to the demo");
    EXPECT_EQ(Names(2).size(), 1u);  // a link leaves its source where it was

    // Projects is current: delete its first entry, then move its new first entry to the end. The
    // deleted entry keeps its row (marked deleted), so the new first entry is still row 1.
    EXPECT_EQ(s.DeleteObject(0), 0);
    EXPECT_EQ(Names(3), (std::vector<std::string>{"Budget", "Welcome to the demo", "Lunch on Friday",
                                                 "Welcome to the demo"}));
    EXPECT_NE(MLItem::GetStatus(s.GetInetObject(projects)->ListingStore()->GetItem(0)) & 0x10, 0);
    EXPECT_EQ(s.ReorderObject(1, 3), 0);
    EXPECT_EQ(Names(3), (std::vector<std::string>{"Welcome to the demo", "Lunch on Friday", "Welcome to the demo",
                                                 "Budget"}));
    EXPECT_NE(s.GetCurrentObjID(), projects);  // the reordered container was closed
    // A move from an object that is not open names nothing.
    EXPECT_EQ(s.MoveObject(999, 0, box, -1), 1005);
}

TEST_F(WriteCoreTest, AdministrationNeedsTheAdministratorBit) {
    GatewaySession alice, gate;
    Login(alice, "alice", "Wonder1and");
    TapLink* tap = Tap(alice);
    EXPECT_EQ(alice.AdminCommand(3), 1029);
    EXPECT_EQ(alice.DeleteUser(1002, "bob"), 1029);
    EXPECT_EQ(alice.Broadcast("hello"), 1029);
    EXPECT_EQ(alice.LogoffUser("bob"), 1029);
    EXPECT_EQ(alice.AuditUser(1002), 1029);
    EXPECT_TRUE(tap->sent.empty());
    EXPECT_TRUE(tap->attempts.empty());

    InetLoginInfo r;
    r.service = 14;
    r.isPublic = 1;
    ASSERT_EQ(gate.ConnectPooled(&r), 0);  // the gateway account is an administrator
    TapLink* gtap = Tap(gate);
    EXPECT_EQ(gate.AdminCommand(3), 0);
    ASSERT_EQ(gtap->Count(53), 1);
    EXPECT_EQ(ZPLoad16(gtap->Of(53)[0]->record.data()), 3);
    EXPECT_EQ(gate.AuditUser(0), 1007);
}

TEST_F(WriteCoreTest, SendMGPRetriesWhileTheLinkWouldBlock) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    TapLink* tap = Tap(s);
    tap->scriptedLeft = 3;
    tap->scriptedCode = 1012;
    uint8_t rec[4] = {0};
    ZPStore16(rec, uint16_t(s.GetCurrentObjID()));
    EXPECT_EQ(s.SendMGP(int16_t(-1), 18, rec, 2), 0);
    EXPECT_EQ(tap->attempts.size(), 4u);
    EXPECT_EQ(tap->Count(18), 1);
    // The first other code ends it.
    tap->attempts.clear();
    tap->scriptedLeft = 1;
    tap->scriptedCode = 1019;
    EXPECT_EQ(s.SendMGP(18, rec, 2), 1019);
    EXPECT_EQ(tap->attempts.size(), 1u);
    Sync(s);  // the connection still works
}

TEST_F(WriteCoreTest, NextAndPreviousWrapOrGive1062) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* box = s.GetInetObject(-1);
    int32_t i = 1;
    EXPECT_EQ(s.GetNextPrevIndex(-1, &i, 2, 0, -1), 1081);  // no view yet: the server would find it
    ASSERT_NE(box->GetRowMap(0, true), nullptr);
    box->RebuildRowMaps();
    ASSERT_EQ(box->RowMap->RowCount(), 2);
    struct Case {
        int32_t start;
        int16_t option;
        int32_t wrap;
        ZPErr result;
        int32_t index;
    } cases[] = {
        {0, 2, -1, 0, 1},     // next
        {1, 2, -1, 0, 0},     // next from the last wraps
        {1, 2, 0, 1062, 1},   // ... unless told not to
        {0, 1, -1, 0, 1},     // previous from the first wraps
        {0, 1, 0, 1062, 0},
        {0, 6, -1, 1062, 0},  // same thread: the messages have no thread id
    };
    for (const Case& c : cases) {
        int32_t idx = c.start;
        EXPECT_EQ(s.GetNextPrevIndex(-1, &idx, c.option, 0, c.wrap), c.result) << c.start << "/" << c.option;
        EXPECT_EQ(idx, c.index) << c.start << "/" << c.option;
    }
    // Next unread: none of the seeded messages is marked unread.
    int32_t idx = 0;
    EXPECT_EQ(s.GetNextPrevIndex(-1, &idx, 4, 0, -1), 1062);
    // Opening the next item opens the second message.
    ASSERT_EQ(s.OpenNextPrev(-1, 0, 2, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_NE(s.GetInetObject(-1), box);
    EXPECT_TRUE(IsMessageType(s.GetInetObject(-1)->fObjType));
}

TEST_F(WriteCoreTest, ChatLinesAreCutAndStyledLinesGoOutInMarkedChunks) {
    GatewaySession s;
    Login(s, "bob", "Builder42");
    ASSERT_EQ(s.OpenDesktop(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    EXPECT_EQ(s.ChatMessage("not a chat", 0), 1017);
    ASSERT_EQ(s.OpenObject(s.GetCurrentObjID(), 4, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.GetInetObject(-1)->fObjType, 14);
    TapLink* tap = Tap(s);
    std::string line(300, 'c');
    EXPECT_EQ(s.ChatMessage(line.c_str(), 0), 0);
    ASSERT_EQ(tap->Count(58), 1);
    EXPECT_EQ(tap->Of(58)[0]->record[4], 231);

    std::string styled(2500, 's');
    ZPHandle style = ZPNewHandle(40);
    ASSERT_NE(style, ZPHandle(0));
    EXPECT_EQ(s.StyledChatMessage(styled.c_str(), uint32_t(styled.size()), style), 0);
    ZPDisposeHandle(style);
    std::vector<const TapLink::Sent*> parts = tap->Of(8);
    ASSERT_GE(parts.size(), 3u);
    size_t total = 0;
    for (size_t k = 0; k < parts.size(); k++) {
        uint16_t word = ZPLoad16(parts[k]->record.data() + 8);
        EXPECT_EQ((word & 0x8000) != 0, k + 1 == parts.size()) << k;
        EXPECT_EQ(ZPLoad16(parts[k]->record.data() + 2), 41);
        total += word & 0x7FFF;
    }
    EXPECT_GT(total, styled.size());
}

TEST(UploadChunk, AChunkNeverPassesItsFifteenBitLength) {
    EXPECT_EQ(InetUploadChunkSize(1024), 1016);
    for (int32_t packet : {32775, 32776, 40000, 65536, 1 << 20}) EXPECT_LE(InetUploadChunkSize(packet), 32767) << packet;
    EXPECT_GE(InetUploadChunkSize(4), 1);
}

}  // namespace

namespace {

class WriteCoreMoreTest : public WriteCoreTest {};

TEST_F(WriteCoreMoreTest, ListFieldsChecksTypesLengthsAndTheOwnItem) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* box = s.GetInetObject(-1);
    TapLink* tap = Tap(s);
    uint8_t three[3] = {1, 2, 3};
    // A number of 3 bytes is refused before the column is looked at, even for a text column.
    EXPECT_EQ(s.SetListField(-1, 0, 7, 14, three, 3, false), 1007);
    uint8_t loc[4] = {0, 1, 0, 2};
    EXPECT_EQ(s.SetListField(-1, 0, 4, 122, loc, 2, false), 1002);
    EXPECT_EQ(s.SetListField(-1, 0, 2, 0, "x", 1, false), 1017);  // the date column is the server's
    EXPECT_EQ(s.SetListField(-1, 99, 7, 0, "x", 1, false), 1081);
    EXPECT_TRUE(tap->sent.empty());
    EXPECT_EQ(s.SetListField(-1, 0, 4, 122, loc, 4, false), 0);
    EXPECT_EQ(tap->Count(9), 1);
    EXPECT_EQ(s.SetListField(-1, 0, 4, 122, loc, 4, false), 0);  // unchanged
    EXPECT_EQ(tap->Count(9), 1);
    // The name column of an entry goes out as a typed update of field 8010 at the entry's index,
    // and the local entry takes the name.
    tap->sent.clear();
    ASSERT_EQ(s.SetListField(-1, 1, 7, 0, "Lunch moved", 0, false), 0);
    ASSERT_EQ(tap->Count(9), 1);
    const uint8_t* u = tap->sent[0].record.data();
    EXPECT_EQ(ZPLoad16(u + 2), 8010);
    EXPECT_EQ(ZPLoad16(u + 4), 1);
    EXPECT_EQ(u[12], 11);
    EXPECT_EQ(memcmp(u + 13, "Lunch moved", 11), 0);
    MLItem* entry = s.GetObjectListItem(-1, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->name + 1), entry->name[0]), "Lunch moved");
    EXPECT_EQ(s.SetListField(-1, 1, 7, 0, "Lunch moved", 0, false), 0);
    EXPECT_EQ(tap->Count(9), 1);
    // Index -1 is the object's own item; 8056 carries the item's own index member.
    int32_t view = 5;
    tap->sent.clear();
    ASSERT_EQ(s.SetListField(-1, -1, 8056, 14, &view, 4, false), 0);
    ASSERT_EQ(tap->Count(9), 1);
    EXPECT_EQ(int16_t(ZPLoad16(tap->sent[0].record.data() + 2)), 8056);
    EXPECT_EQ(int16_t(ZPLoad16(tap->sent[0].record.data() + 4)), int16_t(box->fOwnItem.Index));
    uint8_t flags[4];
    MLItem::GetRecurFlags(&box->fOwnItem, flags);
    EXPECT_EQ(flags[0] >> 4, 5);
    EXPECT_EQ(s.SetListField(-1, -1, 8056, 14, &view, 4, false), 0);
    EXPECT_EQ(tap->Count(9), 1);
}

TEST_F(WriteCoreMoreTest, FieldDataBlocksUseTheNarrowestNumberAndSplitOrRefuse) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.OpenObject(s.GetCurrentObjID(), 0, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    TapLink* tap = Tap(s);
    FieldList list;
    InitFieldList(&list, 4);
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, 40000, 2001, 0);
    AddFieldValue(&list, &v);
    SetFieldValueLong(&v, 400, 2002, 0);
    AddFieldValue(&list, &v);
    SetFieldValueString(&v, "ab", 2, 2003, 2);
    AddFieldValue(&list, &v);
    ClearFieldValue(&v);
    ASSERT_EQ(s.SetFieldDataBlock(-1, -1, 20, &list, false), 0);
    ASSERT_EQ(tap->Count(9), 1);
    const uint8_t* r = tap->sent[0].record.data();
    EXPECT_EQ(ZPLoad16(r + 2), 20);
    const uint8_t* b = r + 12;  // the block behind the update's head
    uint16_t count;
    memcpy(&count, b + 4, 2);
    EXPECT_EQ(count, ZPLoad16(r + 10) - 4);
    const uint8_t* rec = b + 6;
    const uint8_t want1[] = {0x07, 0xD1, 0x00, 0x06, 0x00, 0x0E, 0x00, 0x00, 0x9C, 0x40};
    EXPECT_EQ(memcmp(rec, want1, sizeof want1), 0);
    rec += sizeof want1;
    const uint8_t want2[] = {0x07, 0xD2, 0x00, 0x04, 0x00, 0x07, 0x01, 0x90};
    EXPECT_EQ(memcmp(rec, want2, sizeof want2), 0);
    rec += sizeof want2;
    // Index 2: the long header even for a short value.
    const uint8_t want3[] = {0, 0, 0x07, 0xD3, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 2, 'a', 'b'};
    EXPECT_EQ(memcmp(rec, want3, sizeof want3), 0);
    // The local copy took them: the same list again sends nothing.
    EXPECT_EQ(s.SetFieldDataBlock(-1, -1, 20, &list, false), 0);
    EXPECT_EQ(tap->Count(9), 1);
    // A value too large for an empty block: 1020, after the block before it went out.
    FieldList big;
    InitFieldList(&big, 2);
    SetFieldValueLong(&v, 1, 2004, 0);
    AddFieldValue(&big, &v);
    std::string huge(4000, 'h');
    ASSERT_TRUE(SetFieldValueData(&v, huge.data(), huge.size(), 122, 2005, 0));
    AddFieldValue(&big, &v);
    ClearFieldValue(&v);
    EXPECT_EQ(s.SetFieldDataBlock(-1, -1, 20, &big, false), 1020);
    EXPECT_EQ(tap->Count(9), 1);
    FreeFieldList(&big);
    FreeFieldList(&list);
}

TEST_F(WriteCoreMoreTest, ResolvingAClientIdFillsTheBuffersOrLeavesThemAlone) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    char name[32] = "untouched", second[32];
    EXPECT_EQ(s.ResolveCID(424242, name, sizeof name, second, sizeof second, 0, 0), 1003);
    EXPECT_STREQ(name, "untouched");
    char one[1] = {'x'};
    EXPECT_EQ(s.ResolveCID(1001, one, sizeof one, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(one[0], 0);
    char small[4];
    EXPECT_EQ(s.ResolveCID(1001, small, sizeof small, nullptr, 0, 0, 0), 0);
    EXPECT_STREQ(small, "ali");
}

TEST_F(WriteCoreMoreTest, CreateAndSessionDeletes) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenDesktop(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.OpenObject(s.GetCurrentObjID(), 1, false), 0);  // Projects
    ASSERT_EQ(s.WaitForObject(-1), 0);
    int16_t projects = s.GetCurrentObjID();
    std::string longName(80, 'f');
    ASSERT_EQ(s.CreateObject(2, longName.c_str(), 0, 0, 0, 0, nullptr, 0), 0);
    EXPECT_NE(s.GetCurrentObjID(), projects);
    std::vector<std::string> names = Names(3);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], longName.substr(0, 63));
    ASSERT_EQ(s.CloseObject(0), 0);
    ASSERT_EQ(s.GetCurrentObjID(), projects);

    CInetObject* p = s.GetInetObject(-1);
    ASSERT_NE(p->ListingStore(), nullptr);
    ASSERT_GE(p->ListingStore()->RowCount(), 2);
    EXPECT_EQ(s.SessDeleteObject(0), 0);
    EXPECT_EQ(s.SessDeleteObject(99), 1081);
    TapLink* tap = Tap(s);
    EXPECT_EQ(s.UndeleteObject(0), 0);  // only the mark is cleared
    EXPECT_TRUE(tap->sent.empty());
    EXPECT_EQ(s.SessDeleteObject(0), 0);
    EXPECT_EQ(s.SessDeleteObject(1), 0);
    int32_t cleared = 0;
    EXPECT_EQ(s.UnDeleteAllSessDeletedObjects(&cleared), 0);
    EXPECT_EQ(cleared, 2);
    EXPECT_TRUE(tap->sent.empty());
    // Deleted at the server: only what is marked, and the session's marks go with it.
    EXPECT_EQ(s.SessDeleteObject(0), 0);
    EXPECT_EQ(s.DeleteAllSessDeletedObjects(), 0);
    EXPECT_EQ(Names(3), (std::vector<std::string>{"Budget", longName.substr(0, 63)}));
}

}  // namespace

namespace {

TEST_F(WriteCoreMoreTest, DirectorySearchOpensAnAnswerThatIsNotCached) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    TapLink* tap = Tap(s);
    ASSERT_EQ(s.DirSearch("carol", 0, 0), 0);
    CInetObject* answer = s.GetInetObject(-1);
    ASSERT_NE(answer, nullptr);
    EXPECT_NE(answer->ObjID, box);
    EXPECT_TRUE(answer->NoCacheOnClose);
    // The match is the answer's one row.
    CRecordDataStore* rows = answer->fListData ? answer->fListData : answer->ListingStore();
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->RowCount(), 1);
    MLItem* match = rows->GetItem(0);
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(match->name + 1), match->name[0]), "carol");
    ASSERT_EQ(tap->Count(30), 1);
    const uint8_t* r = tap->Of(30)[0]->record.data();
    EXPECT_EQ(int16_t(ZPLoad16(r)), -1);
    EXPECT_EQ(r[10], 5);
    EXPECT_EQ(memcmp(r + 11, "carol", 5), 0);
    EXPECT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    // A scope puts the request into its attribute form.
    ASSERT_EQ(s.DirSearch("carol", 0, 7), 0);
    r = tap->Of(30)[1]->record.data();
    EXPECT_EQ(r[7], '@');
    EXPECT_EQ(ZPGetBE16(r + 11), 1006);
}

TEST_F(WriteCoreMoreTest, NameValidateWithoutACurrentObjectSendsNothing) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    TapLink* tap = Tap(s);
    EXPECT_EQ(s.NameValidate(0, "bob", 4, 0, 0, 0), 1027);
    EXPECT_TRUE(tap->sent.empty());
}

}  // namespace

namespace {

TEST_F(WriteCoreMoreTest, ComposingWritesKeepLocalCopiesAndReachTheStore) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    TapLink* tap = Tap(s);
    // A calendar reply type goes out at once and opens nothing.
    EXPECT_EQ(s.ReplyMessage(box, 0, 0, 8), 0);
    EXPECT_EQ(tap->Count(25), 1);
    EXPECT_EQ(s.GetCurrentObjID(), box);
    ASSERT_EQ(s.ForwardMessage(box, 1, 0), 0);
    CInetObject* fw = s.GetInetObject(-1);
    ASSERT_NE(fw->ObjID, box);
    std::vector<CoreObject> kids = store.Children(2);
    ASSERT_EQ(kids.back().name, "Fw: Lunch on Friday");
    int64_t fwId = kids.back().id;

    std::string body(3000, 'b');
    for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
    for (int k = 0; k < 3; k++) ASSERT_EQ(s.AddBodyText(body.data() + 1000 * k, 1000, uint64_t(1000 * k)), 0);
    EXPECT_GE(ZPGetHandleSize64(fw->BodyHandle), 3000u);
    EXPECT_EQ(fw->FillPos, 3000u);
    ASSERT_EQ(s.SetStyleData("0123456789", 10, 0), 0);
    ASSERT_EQ(s.SetStyleData("abc", 3, 0), 0);
    EXPECT_EQ(ZPGetHandleSize64(fw->StyleHandle), 3u);
    Sync(s);
    EXPECT_EQ(store.Data(fwId, 6).value_or("").size(), 3000u);
    EXPECT_TRUE(store.Data(fwId, 6).value_or("") == body);

    // Clearing form fields with nothing held locally empties them and clears from offset 0.
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, 1, 1300, 0);
    AddFieldValue(&fw->Fields, &v);
    tap->sent.clear();
    EXPECT_EQ(s.ClearObjectData(-1, 20, 500), 0);
    EXPECT_EQ(GetFieldCount(&fw->Fields), 0);
    ASSERT_EQ(tap->Count(11), 1);
    EXPECT_EQ(ZPLoad32(tap->sent[0].record.data() + 4), 0u);
    EXPECT_EQ(ZPLoad32(tap->sent[0].record.data() + 10), 0xFFFFFFFFu);
    // A field index of 32767 travels in the 32-bit slot.
    SetFieldValueLong(&v, 1, 1300, 32767);
    AddFieldValue(&fw->Fields, &v);
    EXPECT_EQ(s.ClearField(-1, 1300, 32767), 0);
    ASSERT_EQ(tap->Count(11), 2);
    EXPECT_EQ(ZPLoad32(tap->sent[1].record.data() + 14), 32767u);
    EXPECT_EQ(FindFieldValue(&fw->Fields, 1300, 32767), nullptr);
    // Deleting the current object itself returns at once.
    EXPECT_EQ(s.DeleteObject(-1), 0);
    EXPECT_EQ(s.GetInetObject(-1)->State.state, kObjDeleting);
}

// A forward's original body still streaming in when the new body is written: the original comes
// first and the written bytes replace it, whatever the order the server's pieces arrive in.
TEST_F(WriteCoreMoreTest, WritingAForwardWaitsForTheOriginalBodyStillArriving) {
    std::vector<CoreObject> kids = store.Children(2);
    ASSERT_GE(kids.size(), 2u);
    // Large enough to go out in several pieces after the open's answer.
    std::string original(1536 * 1024, 'o');
    ASSERT_TRUE(store.PutData(kids[1].id, 6, original));
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    ASSERT_EQ(s.ForwardMessage(box, 1, 0), 0);
    CInetObject* fw = s.GetInetObject(-1);
    ASSERT_NE(fw->ObjID, box);
    std::string mine(3000, 'm');
    ASSERT_EQ(s.AddBodyText(mine.data(), mine.size(), 0), 0);
    EXPECT_EQ(fw->FillPos, mine.size());
    ASSERT_GE(ZPGetHandleSize64(fw->BodyHandle), mine.size());
    uint8_t state = 0;
    auto* p = static_cast<const char*>(ZPLockHandle(fw->BodyHandle, &state));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, mine.size()), mine);
    ZPUnlockHandle(fw->BodyHandle, state);
    // No piece of the original is still on its way to land behind the written bytes.
    Sync(s);
    EXPECT_EQ(fw->FillPos, mine.size());
}

TEST_F(WriteCoreMoreTest, WindowInformationGoesOutForContainersAlwaysAndForItemsOnChange) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    CInetObject* box = s.GetInetObject(-1);
    TapLink* tap = Tap(s);
    int16_t rect[4] = {0, 0, 400, 600};
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, int32_t((200u << 16) | 1), 1101, 0);  // 200 pixels of a 400-pixel height
    AddFieldValue(&box->Fields, &v);
    ASSERT_EQ(box->ContainerInfo.rights, 0x800);  // the server's edit right for the mailbox
    ASSERT_EQ(s.UpdateWInfo(rect), 0);
    ASSERT_EQ(tap->Count(9), 1);
    // The window is kept where the record has it, and the rights word beside it stays.
    for (int i = 0; i < 4; i++) EXPECT_EQ(box->ContainerInfo.window[i], rect[i]) << i;
    EXPECT_EQ(box->ContainerInfo.rights, 0x800);
    const uint8_t* r = tap->sent[0].record.data();
    EXPECT_EQ(ZPLoad16(r + 2), 17);
    EXPECT_EQ(ZPLoad16(r + 14) & 0xFF, 51);
    EXPECT_EQ((ZPLoad16(r + 14) >> 12) & 7, 2);  // no sort fields: key 2 ascending
    ASSERT_EQ(s.UpdateWInfo(rect), 0);
    EXPECT_EQ(tap->Count(9), 2);  // a container always sends

    ASSERT_EQ(s.OpenObject(box->ObjID, 0, false), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.UpdateWInfo(rect), 0);
    EXPECT_EQ(tap->Count(9), 3);
    ASSERT_EQ(s.UpdateWInfo(rect), 0);  // an item with the same rectangle sends nothing
    EXPECT_EQ(tap->Count(9), 3);
}

class OldServerTest : public WriteCoreTest {
protected:
    void SetUp() override {
        cfg.serverVersion = 10249;
        WriteCoreTest::SetUp();
    }
};

TEST_F(OldServerTest, LargeFieldIndexesAndTheLoginTicketNeedANewerServer) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    TapLink* tap = Tap(s);
    EXPECT_EQ(s.ClearField(-1, 1300, 40000), 1017);
    EXPECT_TRUE(tap->sent.empty());
    char ticket[64];
    EXPECT_EQ(s.GetServerLoginTicket(ticket, sizeof ticket), 1017);
    EXPECT_EQ(s.GetServerLoginTicket(nullptr, 0), 1019);
    char url[10] = "x";
    EXPECT_EQ(s.GetSitePublishingURL(url, sizeof url, -1), 1017);
    EXPECT_EQ(url[0], 0);
    EXPECT_TRUE(tap->sent.empty());
}

}  // namespace

namespace {

TEST_F(WriteCoreMoreTest, APreparedCopyRecordIsSentAsItIs) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    int16_t box = s.GetCurrentObjID();
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.OpenDesktop(), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_EQ(s.OpenObject(s.GetCurrentObjID(), 1, false), 0);
    int16_t projects = s.GetCurrentObjID();
    ASSERT_EQ(s.WaitForObject(-1), 0);
    uint8_t rec[24] = {0};
    ZPStore16(rec, uint16_t(box));
    ZPStore16(rec + 2, 1);
    ZPStore16(rec + 4, uint16_t(projects));
    ZPStore16(rec + 6, uint16_t(-1));
    ZPStore16(rec + 8, 1);
    EXPECT_EQ(s.MoveCopyObject(16, rec), 0);
    EXPECT_EQ(Names(3).back(), "Lunch on Friday");
    EXPECT_EQ(Names(2).size(), 2u);
    ZPStore16(rec, 999);
    EXPECT_EQ(s.MoveCopyObject(16, rec), 1005);
    EXPECT_EQ(s.MoveCopyObject(16, nullptr), 1007);
}

}  // namespace

namespace {

// A new entry written the way calendar and contact clients' items are: made, its own list
// information and envelope header sent, closed; the confirmation after them reports no refusal
// and the entry is there under its name.
TEST_F(WriteCoreMoreTest, AnItemsOwnListInformationAndEnvelopeAreTaken) {
    GatewaySession s;
    Login(s, "alice", "Wonder1and");
    ASSERT_EQ(s.OpenTypedFolder(1), 0);
    const int16_t box = s.GetCurrentObjID();
    ASSERT_EQ(s.CreateObject(4, "written.ics", 161, 23034, uint16_t(box), 0xFFFF, nullptr, 0), 0);
    ASSERT_EQ(s.WaitForObject(-1), 0);
    ASSERT_NE(s.GetCurrentObjID(), box);
    EXPECT_EQ(s.SendCurrentListInfo(-1), 0);
    EXPECT_EQ(s.SendEnvInfo(-1), 0);
    ASSERT_EQ(s.CloseObject(0), 0);
    EXPECT_EQ(s.ConfirmSent(), 0) << "a list information or envelope header refused";
    std::vector<std::string> names = Names(2);
    EXPECT_NE(std::find(names.begin(), names.end(), "written.ics"), names.end());
}

}  // namespace
