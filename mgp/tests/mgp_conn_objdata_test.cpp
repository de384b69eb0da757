// Object data that fills a server object's own item, item store and listing: item data in one or
// several blocks, directory, user, named and type-23 entries, UID matching of listing entries,
// object headers, name-lookup replies and schemas. Records reach the object through the scripted
// peer as the codec hands them over (host-order heads, big-endian field records).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mgp/mgp_conn.h"
#include "mgp_conn_fake.h"

namespace {

std::string Name(const MLItem& item) { return std::string(reinterpret_cast<const char*>(item.name + 1), item.name[0]); }

// A field record with a short header: {id, length, kind, value}.
std::vector<uint8_t> Field(uint16_t id, uint16_t kind, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> v;
    PutB16(v, id);
    PutB16(v, uint16_t(value.size() + 2));
    PutB16(v, kind);
    v.insert(v.end(), value.begin(), value.end());
    return v;
}

// The type block that opens item data: field 2 of length 18, kind 122, 16 bytes.
std::vector<uint8_t> TypeBlock(uint8_t objType, uint8_t subType) {
    std::vector<uint8_t> block(16, 0);
    block[0] = objType;
    block[1] = subType;
    block[15] = 0x5A;
    return Field(2, 122, block);
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string FieldText(const MLItem& item, uint16_t id) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(&item, id, &kind, &length);
    return v ? std::string(reinterpret_cast<const char*>(v), length) : std::string("<none>");
}

// A server object that counts the hooks the listing code calls.
struct Lister : Recorder {
    explicit Lister(CMGConnObject* c) : Recorder(c) {}
    bool keepByUID = false;
    bool matchAnswer = false;
    std::vector<uint32_t> asked;  // UIDs of rows RowMatchesUID was asked about
    std::vector<std::pair<int, bool>> stored;  // (ObjType, replaced) of ListRowStored
    bool RowMatchesUID(MLItem* row) override {
        asked.push_back(row->UID);
        return matchAnswer;
    }
    bool KeepRowsByUID() override { return keepByUID; }
    void ListRowStored(MLItem* item, bool replaced) override { stored.push_back({item->ObjType, replaced}); }
    std::vector<int> Kinds() const {
        std::vector<int> k;
        for (int32_t r = 0; r < fListData->RowCount(); r++) k.push_back(fListData->GetItem(r) ? fListData->GetItem(r)->ObjType : -1);
        return k;
    }
};

class ObjDataTest : public LoggedInTest {
protected:
    Lister* Make(int16_t id, uint16_t type = 2) {
        auto* o = new Lister(c);
        o->ObjID = id;
        o->fObjType = type;
        return o;
    }
    void Deliver(const std::vector<uint8_t>& rec) {
        s->Reply(8, rec);
        c->Poll(2);
    }
    // Sets the server version the objects see (as the login reply gives it).
    void Version(int v) { ZPStore16(c->fLoginReply + 22, uint16_t(v)); }
};

// ---- item data (data type 44) ---------------------------------------------------------------------

TEST_F(ObjDataTest, ItemDataForTheObjectItselfFillsTheOwnItemAndKeepsItsIdentity) {
    auto* o = Make(14, 4);
    o->fOwnItem.Index = 7;
    o->fOwnItem.ObjID = 3;
    auto payload = Cat(TypeBlock(4, 2), Field(1001, 100, {'H', 'i'}));
    Deliver(ObjData(14, 44, -1, payload, true));
    EXPECT_EQ(o->fOwnItem.ObjType, 4);
    EXPECT_EQ(o->fOwnItem.SubType, 2);
    EXPECT_EQ(o->fOwnItem.typeBlock[15], 0x5A);
    EXPECT_EQ(o->fOwnItem.Index, 7);
    EXPECT_EQ(o->fOwnItem.ObjID, 3);
    EXPECT_EQ(o->fOwnItem.OpenObjID, 14);
    EXPECT_TRUE(o->fOwnItem.complete);
    EXPECT_EQ(FieldText(o->fOwnItem, 1001), "Hi");
    // The type block is not part of the field data.
    EXPECT_EQ(MLItem::FindField(&o->fOwnItem, 2, nullptr, nullptr), nullptr);
}

TEST_F(ObjDataTest, ItemDataInThreeBlocksIsStoredOnceWhenTheLastArrives) {
    auto* o = Make(15);
    o->fItemStore = new CRecordDataStore(2000);
    std::vector<uint8_t> big(700);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t('a' + i % 26);
    auto all = Cat(Cat(TypeBlock(4, 0), Field(1001, 100, {'S', 'u', 'b'})), Field(1300, 122, big));
    // Split at arbitrary points, one of them inside a field record.
    std::vector<uint8_t> a(all.begin(), all.begin() + 30), b(all.begin() + 30, all.begin() + 400),
        last(all.begin() + 400, all.end());
    Deliver(ObjData(15, 44, 5, a, false));
    EXPECT_EQ(o->fItemStore->GetItem(5), nullptr);
    ASSERT_NE(o->fPendingItem, nullptr);
    Deliver(ObjData(15, 44, 5, b, false));
    EXPECT_EQ(o->fItemStore->GetItem(5), nullptr);
    Deliver(ObjData(15, 44, 5, last, true));
    EXPECT_EQ(o->fPendingItem, nullptr);
    MLItem* item = o->fItemStore->GetItem(5);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Index, 5);
    EXPECT_EQ(item->ObjID, 15);
    EXPECT_EQ(item->ObjType, 4);
    EXPECT_TRUE(item->complete);
    EXPECT_EQ(FieldText(*item, 1001), "Sub");
    EXPECT_EQ(FieldText(*item, 1300), std::string(big.begin(), big.end()));
    // A later single block for the same index starts from the stored item and replaces its fields.
    Deliver(ObjData(15, 44, 5, Field(1001, 100, {'N', 'e', 'w'}), true));
    item = o->fItemStore->GetItem(5);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ObjType, 4);  // kept from the stored item
    EXPECT_EQ(FieldText(*item, 1001), "New");
    EXPECT_EQ(FieldText(*item, 1300), "<none>");
}

TEST_F(ObjDataTest, ItemDataBeyondTheStoreRowIsKeptButNeverComplete) {
    auto* o = Make(16);
    o->fItemStore = new CRecordDataStore(209);  // 209 bytes of field data per pending item
    std::vector<uint8_t> part(150, 'x');
    Deliver(ObjData(16, 44, 2, Field(1001, 122, part), false));
    Deliver(ObjData(16, 44, 2, Field(1002, 122, part), true));
    MLItem* item = o->fItemStore->GetItem(2);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->complete);
    EXPECT_EQ(FieldText(*item, 1001), std::string(150, 'x'));
    EXPECT_LE(MLItem::GetFieldDataLength(item), 209u);
}

TEST_F(ObjDataTest, OwnItemAssembledFromSeveralBlocksBecomesTheOwnItem) {
    auto* o = Make(17, 4);
    o->fOwnItem.Index = 9;
    Deliver(ObjData(17, 44, -1, TypeBlock(4, 1), false));
    Deliver(ObjData(17, 44, -1, Field(1001, 100, {'a', 'b'}), true));
    EXPECT_EQ(FieldText(o->fOwnItem, 1001), "ab");
    EXPECT_EQ(o->fOwnItem.SubType, 1);
    EXPECT_EQ(o->fOwnItem.Index, 9);
    EXPECT_EQ(o->fOwnItem.OpenObjID, 17);
    EXPECT_EQ(o->fPendingItem, nullptr);
}

TEST_F(ObjDataTest, MalformedItemDataIsRefused) {
    auto* o = Make(18);
    o->fItemStore = new CRecordDataStore(2000);
    // A first block, then one whose length word claims more than any message holds: the pending
    // item is dropped and nothing is stored.
    Deliver(ObjData(18, 44, 1, Field(1001, 100, {'a'}), false));
    auto bad = ObjData(18, 44, 1, Field(1002, 100, {'b'}), true);
    ZPStore16((bad.data()) + 8, uint16_t(0x7FFF));
    Deliver(bad);
    EXPECT_EQ(o->fPendingItem, nullptr);
    EXPECT_EQ(o->fItemStore->GetItem(1), nullptr);
    // A type block cut short by the payload's end is not taken; the bytes stay field data.
    auto block = TypeBlock(9, 9);
    block.resize(12);
    Deliver(ObjData(18, 44, 3, block, true));
    MLItem* item = o->fItemStore->GetItem(3);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ObjType, 0);
    EXPECT_EQ(MLItem::GetFieldDataLength(item), 12u);
    // A field stream with the same over-long claim stops with 1019.
    auto stream = ObjData(18, 20, 0, Field(1001, 100, {'c'}), true);
    ZPStore16((stream.data()) + 8, uint16_t(0x8000 | 1047));
    Deliver(stream);
    EXPECT_EQ(o->fReader.error, kConnErrTooLarge);
    EXPECT_TRUE(o->fields.empty());
}

// ---- entries of the listing ----------------------------------------------------------------------

TEST_F(ObjDataTest, DirectoryUserNamedAndType23EntriesGoToTheEnd) {
    Version(13000);
    auto* o = Make(20, 7);
    // Directory entry: status word at 8, sub nibble at 10, name at 11.
    auto dir = ObjData(20, 10, 4, {}, false);
    uint32_t status = 0x0001A002;  // count word with high byte 0xA0; byte 10: sub 1
    memcpy(dir.data() + 8, &status, 4);
    dir[11] = 5;
    memcpy(dir.data() + 12, "Alice", 5);
    Deliver(dir);
    auto ignored = dir;
    ignored[10] = 0x30;  // sub nibble 0: not an entry
    Deliver(ignored);
    // User entry at 8: byte, pad, UID, names in slots 6, 35, 56, 78.
    auto user = ObjData(20, 33, 2, {}, false);
    uint32_t uid = 0xCAFE0001;
    memcpy(user.data() + 10, &uid, 4);
    const char* names[4] = {"Bob Builder", "bob", "x", "bob@example.org"};
    const int slots[4] = {6, 35, 56, 78};
    for (int i = 0; i < 4; i++) {
        user[size_t(8 + slots[i])] = uint8_t(strlen(names[i]));
        memcpy(user.data() + 8 + slots[i] + 1, names[i], strlen(names[i]));
    }
    Deliver(user);
    // Named entry of type 29: name at 10, value at 34, UID at 38.
    auto named = ObjData(20, 29, 11, {}, false);
    ZPStore16((named.data()) + 8, uint16_t(0x4001));
    named[10] = 4;
    memcpy(named.data() + 11, "Inbx", 4);
    uint32_t value = 123456, nuid = 77;
    memcpy(named.data() + 34, &value, 4);
    memcpy(named.data() + 38, &nuid, 4);
    Deliver(named);
    // Type 23: name at 8, Index word: bit 15 flag, low byte sub-type.
    auto t23 = ObjData(20, 23, int16_t(0x8000 | 0x0042), {}, false);
    t23[8] = 3;
    memcpy(t23.data() + 9, "Tag", 3);
    Deliver(t23);

    ASSERT_NE(o->fListData, nullptr);
    ASSERT_EQ(o->fListData->RowCount(), 4);
    MLItem* r0 = o->fListData->GetItem(0);
    EXPECT_EQ(Name(*r0), "Alice");
    EXPECT_EQ(r0->status, ZPLoad32((dir.data()) + 8));  // the count word and the bytes behind it
    EXPECT_EQ(r0->icon, 9200 + 0xA0);
    EXPECT_EQ(r0->Index, 4);
    MLItem* r1 = o->fListData->GetItem(1);
    EXPECT_EQ(Name(*r1), "Bob Builder");
    EXPECT_EQ(r1->UID, uid);
    EXPECT_EQ(r1->ObjType, 55);
    EXPECT_EQ(FieldText(*r1, 8013), "bob@example.org");
    MLItem* r2 = o->fListData->GetItem(2);
    EXPECT_EQ(Name(*r2), "Inbx");
    EXPECT_EQ(r2->UID, 77u);
    EXPECT_EQ(r2->userClass, 0x4001);
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(r2, 8029, &kind, &length);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(kind, 14);
    EXPECT_EQ(ZPGetBE32(v), 123456u);
    MLItem* r3 = o->fListData->GetItem(3);
    EXPECT_EQ(Name(*r3), "Tag");
    EXPECT_EQ(r3->ObjType, 23);
    EXPECT_EQ(r3->SubType, 0x42);
    EXPECT_EQ(r3->flags & 8, 8);
    EXPECT_EQ(r3->Index, 0);
    EXPECT_EQ(o->fSections[5], 2);
    EXPECT_EQ(o->fSections[1], 1);
    EXPECT_EQ(o->fSections[4], 1);
    // A second user entry with the same UID replaces the row instead of adding one.
    memcpy(user.data() + 8 + 6 + 1, "Rob", 3);
    user[8 + 6] = 3;
    Deliver(user);
    EXPECT_EQ(Name(*o->fListData->GetItem(1)), "Rob");
    EXPECT_EQ(o->fListData->RowCount(), 4);
    EXPECT_EQ(o->fSections[5], 2);  // no row was added
    // The next entry goes right behind the last row, leaving no empty row.
    Deliver(t23);
    EXPECT_EQ(o->fListData->RowCount(), 5);
    EXPECT_NE(o->fListData->GetItem(4), nullptr);
}

TEST_F(ObjDataTest, NamedEntryUIDOnlyFromServersThatSendIt) {
    struct Case {
        int version;
        uint32_t uid;
    } cases[] = {{10807, 0}, {10808, 91}};
    for (auto& tc : cases) {
        Version(tc.version);
        auto* o = Make(21, 7);
        auto named = ObjData(21, 19, 0, {}, false);
        named[10] = 1;
        named[11] = 'n';
        uint32_t uid = 91;
        memcpy(named.data() + 38, &uid, 4);
        Deliver(named);
        ASSERT_NE(o->fListData, nullptr);
        EXPECT_EQ(o->fListData->GetItem(0)->UID, tc.uid) << tc.version;
        EXPECT_EQ(o->fSections[3], 1);
        o->ObjID = -1;
        c->RemoveServObject(o);
    }
}

std::vector<uint8_t> Entry55(uint32_t uid, uint16_t state, const char* name) {
    std::vector<uint8_t> out(300, 0);
    tMGPItemHeader h{};
    h.flags = kMGPItemLongForm;
    h.value1 = uint32_t(state) << 16;
    h.value2 = uid;
    uint8_t n[64];
    n[0] = uint8_t(strlen(name));
    memcpy(n + 1, name, n[0]);
    uint8_t* end = PackItemHeader(&h, n, nullptr, out.data());
    out.resize(size_t(end - out.data()));
    return out;
}

TEST_F(ObjDataTest, Type55EntriesAreMatchedByUIDByServerVersion) {
    struct Case {
        const char* what;
        int version;
        bool keep;
        bool match;
        uint16_t objType;
        uint16_t first, second;  // state bits of the two entries with the same UID
        int rows;
        int asked;  // RowMatchesUID calls
    } cases[] = {
        {"old server adds everything", 11199, false, true, 2, 0x01, 0x01, 2, 0},
        {"state bit 7 adds without asking", 12000, false, true, 2, 0x81, 0x81, 2, 0},
        {"user list adds without asking", 12000, false, true, 9, 0x81, 0x01, 2, 0},
        {"no match found: added", 12000, false, false, 2, 0x81, 0x01, 2, 1},
        {"match: not added", 12000, false, true, 2, 0x81, 0x01, 1, 1},
        {"new server adds unless kept", 12100, false, true, 2, 0x81, 0x01, 2, 0},
        {"kept by UID: asked, not added", 12100, true, false, 2, 0x81, 0x01, 1, 1},
        {"empty state nibble skipped", 12100, false, false, 2, 0x80, 0x80, 0, 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Version(tc.version);
        auto* o = Make(22, tc.objType);
        o->keepByUID = tc.keep;
        o->matchAnswer = tc.match;
        for (int i = 0; i < 2; i++) {
            auto r = ObjData(22, 55, 0, Entry55(500, i ? tc.second : tc.first, i ? "second" : "first"), false);
            ZPStore16((r.data()) + 8, uint16_t(1));
            Deliver(r);
        }
        int rows = o->fListData ? o->fListData->RowCount() : 0;
        EXPECT_EQ(rows, tc.rows);
        EXPECT_EQ(int(o->asked.size()), tc.asked);
        for (uint32_t u : o->asked) EXPECT_EQ(u, 500u);
        o->ObjID = -1;
        c->RemoveServObject(o);
    }
}

TEST_F(ObjDataTest, Type56EntryForAListedRowReplacesItInPlace) {
    Version(13000);
    auto* o = Make(23, 2);
    auto first = ObjData(23, 56, 0, Cat(Entry55(1, 1, "one"), Entry55(2, 1, "two")), false);
    ZPStore16((first.data()) + 8, uint16_t(2));
    Deliver(first);
    ASSERT_EQ(o->fListData->RowCount(), 2);
    auto again = ObjData(23, 56, 0, Entry55(1, 1, "ONE"), false);
    ZPStore16((again.data()) + 8, uint16_t(1));
    Deliver(again);
    ASSERT_EQ(o->fListData->RowCount(), 2);
    EXPECT_EQ(o->fSections[5], 2);
    std::vector<std::string> names;
    for (int r = 0; r < 2; r++) names.push_back(Name(*o->fListData->GetItem(r)));
    EXPECT_EQ(names, (std::vector<std::string>{"ONE", "two"}));
}

TEST_F(ObjDataTest, EntriesWithItemDataOfRunawayLengthStopAtTheRecordEnd) {
    auto* o = Make(24, 2);
    std::vector<uint8_t> payload(40, 0);
    tMGPItemHeader h{};
    h.flags = kMGPItemLongForm;
    h.dataLength = 60000;  // far beyond the record
    uint8_t n[] = {1, 'z'};
    PackItemHeader(&h, n, nullptr, payload.data());
    auto r = ObjData(24, 4, 0, payload, false);
    ZPStore16((r.data()) + 8, uint16_t(3));
    Deliver(r);
    EXPECT_TRUE(!o->fListData || o->fListData->RowCount() == 0);
    EXPECT_EQ(o->fSections[1], 0);
}

// ---- object header (data type 3) -----------------------------------------------------------------

TEST_F(ObjDataTest, ObjectHeaderFillsTheHeaderAndTheSectionZeroRow) {
    struct Case {
        int version;
        uint16_t objType;
        uint16_t headerCP;  // header bytes 38-39 afterwards
    } cases[] = {{5311, 4, 1252}, {13000, 4, 10000}, {5311, 5, 1252}};
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.version << " type " << tc.objType);
        Version(tc.version);
        auto* o = Make(25, tc.objType);
        o->fObjCodePage = 10000;
        o->fListData = new CMessageListData(209, nullptr);
        auto r = ObjData(25, 3, 0, {}, false);
        uint8_t* pos = r.data() + 16;
        if (tc.objType != 5) {
            tMGPItemHeader h{};
            h.flags = 0;
            uint8_t n[] = {4, 'R', 'o', 'o', 't'};
            pos = PackItemHeader(&h, n, nullptr, pos);
        }
        const uint8_t tail[] = {0x00, 0x01, 0x02, 0x03, 0xAA, 0xBB, 0x04, 0xE4};  // 1252 big-endian
        memcpy(pos, tail, sizeof tail);
        Deliver(r);
        uint32_t v;
        memcpy(&v, o->fObjHeader + 32, 4);
        EXPECT_EQ(v, 0x00010203u);
        EXPECT_EQ(o->fObjHeader[36], 0xAA);
        uint16_t cp;
        memcpy(&cp, o->fObjHeader + 38, 2);
        EXPECT_EQ(cp, tc.headerCP);
        if (tc.version <= 5311) {
            EXPECT_EQ(o->fOwnItem.codePage, 1252);
        }
        EXPECT_EQ(o->fSections[0], 1);
        ASSERT_EQ(o->fListData->RowCount(), 1);
        MLItem* row = o->fListData->GetItem(0);
        EXPECT_EQ(row->ObjType, 34);
        EXPECT_EQ(Name(*row), tc.objType == 5 ? "" : "Root");
        o->ObjID = -1;
        c->RemoveServObject(o);
    }
}

// ---- name lookups and schemas --------------------------------------------------------------------

TEST_F(ObjDataTest, NameLookupRepliesBecomeListingRows) {
    Version(13000);
    // Short form, sub 1: a directory row named from offset 9; the object keeps its requested id.
    auto* o = Make(-1, 7);
    uint8_t req[211] = {0};
    ZPStore16(req, uint16_t(40));
    o->SendNameLookup(req);
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16((r.data()) + 2, uint16_t(41));
    ZPStore16((r.data()) + 6, uint16_t(0x0012));
    ZPStore16((r.data()) + 8, uint16_t(0x0001));
    r[9] = 5;
    memcpy(r.data() + 10, "Carol", 5);
    s->Reply(30, r);
    c->Poll(2);
    EXPECT_EQ(o->ObjID, -1);  // requested id 40 > 0 and sub 1: the id is not taken
    ASSERT_NE(o->fListData, nullptr);
    ASSERT_EQ(o->fListData->RowCount(), 1);
    EXPECT_EQ(Name(*o->fListData->GetItem(0)), "Carol");
    // The status word is the reply's 32-bit value at 6, moved to 8 of the directory entry.
    EXPECT_EQ(o->fListData->GetItem(0)->status, ZPLoad32((r.data()) + 6));

    // Long form, sub 2: the id is taken and the entry arrives as data type 55 with its header.
    auto* p = Make(-1, 2);
    ZPStore16(req, uint16_t(0));
    p->SendNameLookup(req);
    std::vector<uint8_t> q(kMGPRecvRecord, 0);
    ZPStore16((q.data()) + 2, uint16_t(42));
    ZPStore16((q.data()) + 6, uint16_t(0x0080));
    ZPStore16((q.data()) + 8, uint16_t(0x0002));
    ZPStore16((q.data()) + 10, uint16_t(kMGPItemLongForm));
    uint32_t state = 0x00810000, uid = 0xBEEF;
    memcpy(q.data() + 12, &state, 4);
    memcpy(q.data() + 16, &uid, 4);
    q[24] = 4;
    memcpy(q.data() + 25, "Dave", 4);
    s->Reply(30, q);
    c->Poll(2);
    EXPECT_EQ(p->ObjID, 42);
    ASSERT_NE(p->fListData, nullptr);
    ASSERT_EQ(p->fListData->RowCount(), 1);
    MLItem* row = p->fListData->GetItem(0);
    EXPECT_EQ(Name(*row), "Dave");
    EXPECT_EQ(row->ObjType, 55);
    EXPECT_EQ(row->UID, 0xBEEFu);
    EXPECT_EQ(p->fSections[5], 1);
    EXPECT_TRUE(p->fails.empty());
}

TEST_F(ObjDataTest, OpenReplyMakesTheSchemaOfTheListKind) {
    struct Case {
        int cls;
        uint8_t type;
        bool schema;
    } cases[] = {{7, 2, true}, {7, 4, false}, {7, 5, false}, {41, 0, true}, {21, 0, false}};
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "class " << tc.cls << " type " << int(tc.type));
        auto* o = Make(-1, 65535);
        if (tc.cls == 7) o->SendOpen(2, 1, 0);
        else {
            uint8_t rec[kMGPRecvRecord] = {0};
            o->CMGSendReply::Send(tc.cls, rec, 0, 0);
        }
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        r[2] = tc.type;
        ZPStore16((r.data()) + 2, uint16_t(tc.cls == 7 ? tc.type : 50));
        ZPStore16((r.data()) + 4, uint16_t(50));
        s->Reply(tc.cls, r);
        c->Poll(2);
        EXPECT_EQ(o->ObjID, 50);
        EXPECT_EQ(o->fSchema != nullptr, tc.schema);
        if (o->fSchema) {
            EXPECT_EQ(o->fSchema->kind, o->fObjType);
        }
        if (o->fListData) {
            EXPECT_EQ(o->fListData->schema, o->fSchema);
        }
        o->QueueClose();
        c->Poll(0);
    }
}

TEST_F(ObjDataTest, AnswerToACreateClearsTheUnsolicitedMarkBeforeTheObjectSeesIt) {
    struct Watcher : Lister {
        using Lister::Lister;
        int marked = -1;
        void HandleObjData(uint8_t* record) override {
            // The type block sits behind a short (4-byte) or long (12-byte) field header.
            if (int16_t(ZPLoad16(record + 2)) == 44) marked = (ZPGetBE16(record + 10) ? record[16 + 7] : record[24 + 7]) & 0x80;
            CMGServObject::HandleObjData(record);
        }
    };
    for (bool longHeader : {false, true}) {
        SCOPED_TRACE(longHeader ? "long field header" : "short field header");
        auto* created = new Watcher(c);
        created->ObjID = 60;
        auto* o = Make(-1, 2);
        uint16_t three[3] = {1, 2, 3};
        const uint8_t name[] = "\x04" "Note";
        o->SendCreateObject(1, 2, 3, name, 4, three, nullptr, 5, 6, 7);
        std::vector<uint8_t> ok(kMGPRecvRecord, 0);
        s->Reply(13, ok);
        c->Poll(2);
        std::vector<uint8_t> block;
        if (longHeader) {
            block = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 18, 0, 122};
            block.resize(block.size() + 16, 0);
            block[14 + 7] = 0x80;  // eighth byte of the type block
        } else {
            block = TypeBlock(4, 0);
            block[6 + 7] |= 0x80;
        }
        s->Reply(8, ObjData(60, 44, 3, block, true));
        c->Poll(2);
        EXPECT_EQ(created->marked, 0);
        const Msg* open = s->Last(7);
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16(open->rec.data())), 60);
        EXPECT_EQ(int16_t(ZPLoad16((open->rec.data()) + 2)), 3);
        std::vector<uint8_t> opened(kMGPRecvRecord, 0);  // answers the open, leaving the ring empty
        ZPStore16((opened.data()) + 4, uint16_t(60));
        s->Reply(7, opened);
        c->Poll(2);
        EXPECT_EQ(c->fHead, c->fTail);
        c->RemoveServObject(created);
        o->ObjID = -1;
        c->RemoveServObject(o);
    }
}

TEST_F(ObjDataTest, OverLongNamesAreCutToTheirLimits) {
    Version(13000);
    auto* o = Make(26, 7);
    // A named entry whose length byte says 250: the name keeps 200 characters.
    auto named = ObjData(26, 30, 0, {}, false);
    named[10] = 250;
    memset(named.data() + 11, 'n', 250);
    Deliver(named);
    ASSERT_NE(o->fListData, nullptr);
    EXPECT_EQ(o->fListData->GetItem(0)->name[0], 200);
    // A type-23 name of 255 characters stays whole (it is converted into 255 bytes at most).
    auto t23 = ObjData(26, 23, 0, {}, false);
    t23[8] = 255;
    memset(t23.data() + 9, 't', 255);
    Deliver(t23);
    ASSERT_EQ(o->fListData->RowCount(), 2);
    EXPECT_EQ(Name(*o->fListData->GetItem(1)), std::string(255, 't'));
}

}  // namespace

namespace {

// Records of every data type filled with noise must neither read outside the record nor leave the
// object unable to take a well-formed listing afterwards.
TEST(ObjDataNoise, RandomRecordsLeaveTheObjectUsable) {
    const uint16_t kTypes[] = {3, 4, 5, 10, 11, 14, 19, 20, 23, 24, 29, 30, 33, 34, 44, 55, 56, 60, 1000, 1500};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    Recorder o(nullptr);
    o.ObjID = 3;
    o.fObjType = 4;
    o.fOwnItem.sizeLimit = 64;  // field records above 64 KiB are refused
    o.fItemStore = new CRecordDataStore(400);
    std::vector<uint8_t> rec(kMGPRecvRecord);
    for (int i = 0; i < 3000; i++) {
        for (auto& b : rec) b = uint8_t(next());
        uint16_t type = kTypes[next() % (sizeof kTypes / sizeof kTypes[0])];
        memcpy(rec.data() + 2, &type, 2);
        if (next() % 2) {
            // Mostly plausible lengths and counts, sometimes anything.
            uint16_t word = uint16_t(next() % 1100) | (next() % 2 ? 0x8000 : 0);
            memcpy(rec.data() + 8, &word, 2);
        }
        o.HandleObjData(rec.data());
        if (i % 100 == 99) o.ResetListSections();  // keeps the listing to a test's size
    }
    o.ResetListSections();
    auto r = ObjData(3, 4, 0, {}, false);
    uint8_t* pos = r.data() + 10;
    for (const char* n : {"alpha", "beta"}) {
        tMGPItemHeader h{};
        uint8_t name[16];
        name[0] = uint8_t(strlen(n));
        memcpy(name + 1, n, name[0]);
        pos = PackItemHeader(&h, name, nullptr, pos);
    }
    ZPStore16((r.data()) + 8, uint16_t(2));
    o.HandleObjData(r.data());
    ASSERT_NE(o.fListData, nullptr);
    ASSERT_EQ(o.fListData->RowCount(), 2);
    EXPECT_EQ(Name(*o.fListData->GetItem(0)), "alpha");
    EXPECT_EQ(Name(*o.fListData->GetItem(1)), "beta");
    EXPECT_EQ(o.fSections[1], 2);
}

}  // namespace
