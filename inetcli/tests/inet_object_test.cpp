// The object proxy driven by scripted replies: open, fill, duplicate, close and error states;
// listing changes; data streams with and past their announced sizes; file information; field
// data with layout merges and the short/long text rule.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inetcli/inet_object.h"
#include "mgp_conn_fake.h"
#include "data/item_fields.h"

namespace {

// Host-order open reply (class 7): result, type, subtype, ObjID, the 22-byte info at 8, object
// flags at 30.
std::vector<uint8_t> OpenReply(int objID, uint8_t type, uint8_t sub, const void* info, uint32_t flags = 0,
                               int result = 0) {
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16(r.data(), uint16_t(result));
    r[2] = type;
    r[3] = sub;
    ZPStore16((r.data()) + 4, uint16_t(objID));
    if (info) memcpy(r.data() + 8, info, 22);
    memcpy(r.data() + 30, &flags, 4);
    return r;
}

std::vector<uint8_t> Field(uint16_t id, uint16_t kind, const std::vector<uint8_t>& value) {
    return FieldStream().Bytes(id, value, kind).bytes;
}

// Item data for a listing row: the type block (type, subtype, status word at 6-7) and fields.
std::vector<uint8_t> RowData(uint8_t type, uint16_t status, const std::vector<uint8_t>& more = {}) {
    std::vector<uint8_t> block(16, 0);
    block[0] = type;
    block[6] = uint8_t(status >> 8);
    block[7] = uint8_t(status);
    auto v = Field(2, 122, block);
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

std::vector<uint8_t> Layout(std::initializer_list<std::pair<uint16_t, uint16_t>> entries) {
    std::vector<uint8_t> v;
    PutB16(v, uint16_t(entries.size()));
    for (auto [id, word] : entries) {
        PutB16(v, id);
        PutB16(v, word);
    }
    return v;
}

std::vector<std::pair<int, int>> Entries(const FieldValue* f) {
    std::vector<std::pair<int, int>> out;
    if (!f || !f->data || f->dataLength < 2) return out;
    uint32_t n = ZPGetBE16(f->data);
    for (uint32_t i = 0; i < n && 2 + 4 * i + 4 <= f->dataLength; i++)
        out.push_back({ZPGetBE16(f->data + 2 + 4 * i), ZPGetBE16(f->data + 4 + 4 * i)});
    return out;
}

std::vector<std::string>* gLog = nullptr;
void Logger(int level, const char* format, ...) {
    if (!gLog) return;
    char text[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gLog->push_back(std::to_string(level) + " " + text);
}

CInetObject* gTaker = nullptr;
CInetObject* NoStream(CInetObject*) { return nullptr; }
CInetObject* GiveStream(CInetObject* source) { return gTaker = new CInetObject(source->fConn, source->ObjID, nullptr); }

class InetObjectTest : public LoggedInTest {
protected:
    void SetUp() override {
        LoggedInTest::SetUp();
        savedThreshold = StreamThreshold;
        // Session tests that ran before may have set the threshold and the streaming layer.
        StreamThreshold = 102400;
        savedFactory = SetStreamDownloadFactory(nullptr);
        gLog = &log;
    }
    void TearDown() override {
        StreamThreshold = savedThreshold;
        SetStreamDownloadFactory(savedFactory);
        gLog = nullptr;
        gTaker = nullptr;
        LoggedInTest::TearDown();
    }
    void Deliver(const std::vector<uint8_t>& rec) {
        s->Reply(8, rec);
        c->Poll(2);
    }
    // The server version the objects see (as the login reply gives it).
    void Version(int v) { ZPStore16(c->fLoginReply + 22, uint16_t(v)); }
    void Answer(int cls, const std::vector<uint8_t>& rec) {
        s->Reply(cls, rec);
        c->Poll(2);
    }
    // An object opened from (2, index) and answered with the given reply; left Filling.
    CInetObject* Opened(int objID, uint8_t type, uint8_t sub, const void* info, int16_t index = 5,
                        uint32_t flags = 0) {
        auto* o = new CInetObject(c, 2, Logger);
        EXPECT_EQ(o->DoObjOpenItem(2, index), 0);
        o->State.state = kObjOpening;  // the caller's wait loop
        Answer(7, OpenReply(objID, type, sub, info, flags));
        EXPECT_EQ(o->State.state, kObjFilling);
        return o;
    }
    std::vector<uint8_t> Body(const CInetObject* o, ZPHandle h) {
        uint64_t size = ZPGetHandleSize64(h);
        uint8_t state;
        auto* p = static_cast<uint8_t*>(ZPLockHandle(h, &state));
        std::vector<uint8_t> v(p, p + size);
        ZPUnlockHandle(h, state);
        return v;
    }
    StreamDownloadFactory savedFactory = nullptr;
    uint64_t savedThreshold = 0;
    std::vector<std::string> log;
};

tContainerInfo Container(uint16_t subs, uint16_t items, uint16_t rights = 0) {
    tContainerInfo i{};
    i.subContainers = subs;
    i.items = items;
    i.rights = rights;
    return i;
}

// An open answered with 1084 ("in use") takes what the reply holds and still fails with the code,
// so that the caller does not take the object for its own.
TEST_F(InetObjectTest, OpenAnsweredInUseFailsWithTheCode) {
    tContainerInfo info = Container(0, 1);
    auto* o = new CInetObject(c, 2, Logger);
    ASSERT_EQ(o->DoObjOpenItem(2, 6), 0);
    o->State.state = kObjOpening;
    Answer(7, OpenReply(23, 2, 0, &info, 0, 1084));
    EXPECT_EQ(o->ObjID, 23);
    EXPECT_EQ(o->State.state, kObjError);
    EXPECT_EQ(o->State.error, 1084);
}

// History records (object data of kind 21) become the rows of a history's listing: the entry kind
// as the subtype, the date in the type block, the name.
TEST_F(InetObjectTest, HistoryRecordsFillTheListing) {
    tContainerInfo info = Container(0, 2);
    auto* o = Opened(24, 13, 0, &info);
    ASSERT_NE(o->ListingStore(), nullptr);
    struct Entry {
        int16_t index;
        uint8_t kind;
        uint32_t date;
        std::string name;
    } entries[] = {{0, 22, 3900000000u, "far@example.net"}, {1, 9, 3900000600u, "example.net"}};
    for (const Entry& e : entries) {
        std::vector<uint8_t> rec(kMGPRecvRecord, 0);
        ZPStore16(rec.data(), 24);
        ZPStore16(rec.data() + 2, 21);
        ZPStore16(rec.data() + 4, uint16_t(e.index));
        rec[8] = e.kind;
        ZPStore32(rec.data() + 10, e.date);
        rec[14] = uint8_t(e.name.size());
        memcpy(rec.data() + 15, e.name.data(), e.name.size());
        Deliver(rec);
    }
    CRecordDataStore* rows = o->ListingStore();
    ASSERT_EQ(rows->RowCount(), 2);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.index);
        MLItem* m = rows->GetItem(e.index);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->ObjType, 13);
        EXPECT_EQ(m->SubType, e.kind);
        EXPECT_EQ(ZPLoad32(m->typeBlock + 2), e.date);
        uint16_t kind = 0;
        uint32_t n = 0;
        const uint8_t* v = MLItem::FindField(m, kFieldName, &kind, &n);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 1), v[0]), e.name);
    }
}

TEST_F(InetObjectTest, OpenFillAndReady) {
    tContainerInfo info = Container(1, 2);
    auto* o = Opened(20, 2, 42, &info);
    const Msg* sent = s->Last(7);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(sent->rec.data())), 2);
    EXPECT_EQ(int16_t(ZPLoad16((sent->rec.data()) + 2)), 5);
    EXPECT_EQ(o->ObjID, 20);
    EXPECT_TRUE(o->DeletedItemsWanted);  // the trash can lists deleted entries
    ASSERT_NE(o->ListingStore(), nullptr);
    Deliver(ObjData(20, 44, 0, RowData(4, 0x80), true));
    Deliver(ObjData(20, 44, 1, RowData(4, 0x00), true));
    Deliver(ObjData(20, 44, 2, RowData(4, 0x90), true));  // unread but deleted
    EXPECT_EQ(o->State.state, kObjFilling);
    Deliver(ObjData(20, 24, -1, {}, true));
    EXPECT_EQ(o->State.state, kObjReady);
    EXPECT_EQ(o->fOwnItem.unreadCount, 1);
    EXPECT_TRUE(o->FieldsComplete);
    EXPECT_EQ(ObjStateName(o->State.state), std::string("Ready"));
}

TEST_F(InetObjectTest, RequestCacheAnswersASecondIdenticalOpen) {
    tContainerInfo info = Container(0, 0);
    auto* first = Opened(21, 2, 0, &info, 6);
    Deliver(ObjData(21, 24, -1, {}, true));
    int opens = s->Count(7);
    auto* second = new CInetObject(c, 2, Logger);
    EXPECT_EQ(second->DoObjOpenItem(2, 6), 21);
    EXPECT_EQ(second->State.state, kObjDuplicate);
    EXPECT_EQ(second->State.extra, 21);
    EXPECT_EQ(s->Count(7), opens);
    // Bit 0x4 bypasses the cache.
    auto* third = new CInetObject(c, 2, Logger);
    uint16_t option = 0x4;
    EXPECT_EQ(third->DoObjOpenByRef(2, 6, &option, nullptr), 0);
    EXPECT_EQ(s->Count(63), 1);
    EXPECT_EQ(third->State.state, kObjNotOpen);
    // An object in error is no answer, and is closed when nobody else holds it: its close goes
    // to the server ahead of the new open.
    first->State = {kObjError, 1005, -1};
    int closes = s->Count(12);
    auto* fourth = new CInetObject(c, 2, Logger);
    EXPECT_EQ(fourth->DoObjOpenItem(2, 6), 0);
    EXPECT_EQ(fourth->State.state, kObjNotOpen);
    EXPECT_EQ(s->Count(12), closes + 1);
    EXPECT_FALSE(c->HasServObject(first));
}

TEST_F(InetObjectTest, ServerDuplicateOnlyWhileOpening) {
    tContainerInfo info = Container(0, 0);
    auto* first = Opened(22, 2, 0, &info, 7);
    Deliver(ObjData(22, 24, -1, {}, true));
    auto* o = new CInetObject(c, 2, Logger);
    ASSERT_EQ(o->DoObjOpenItem(3, 1), 0);
    o->State.state = kObjOpening;
    std::vector<uint8_t> dup(kMGPRecvRecord, 0);
    ZPStore16((dup.data()) + 4, uint16_t(22));
    Answer(62, dup);
    EXPECT_EQ(o->State.state, kObjDuplicate);
    EXPECT_EQ(o->State.extra, 22);
    EXPECT_EQ(memcmp(&first->ReqData, &o->ReqData, sizeof o->ReqData), 0);  // the next such open finds it
    // Class 62 while Ready changes nothing.
    int state = first->State.state;
    first->HandleReply(62, dup.data());
    EXPECT_EQ(first->State.state, state);
}

TEST_F(InetObjectTest, OpenReplyAfterCloseClosesAtOnce) {
    auto* o = new CInetObject(c, 2, Logger);
    ASSERT_EQ(o->DoObjOpenItem(2, 9), 0);
    o->State.state = kObjClosing;
    tContainerInfo info = Container(0, 0);
    Answer(7, OpenReply(23, 2, 0, &info));
    EXPECT_EQ(o->State.state, kObjClosing);
    EXPECT_EQ(o->ObjID, -1);
    EXPECT_EQ(o->fSavedObjID, 23);
    c->Poll(2);
    const Msg* close = s->Last(12);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(close->rec.data())), 23);
}

TEST_F(InetObjectTest, FailedOpenIsAnErrorWithTheCode) {
    auto* o = new CInetObject(c, 2, Logger);
    ASSERT_EQ(o->DoObjOpenItem(2, 10), 0);
    o->State.state = kObjOpening;
    Answer(7, OpenReply(0, 0, 0, nullptr, 0, 1005));
    EXPECT_EQ(o->State.state, kObjError);
    EXPECT_EQ(o->State.error, 1005);
    EXPECT_FALSE(IsBusyState(o->State.state));
}

TEST_F(InetObjectTest, DeleteMarksContainerEntriesAndMoveRemovesThem) {
    tContainerInfo info = Container(0, 3);
    auto* o = Opened(24, 2, 0, &info);
    for (int i = 0; i < 3; i++) Deliver(ObjData(24, 44, i, RowData(4, 0), true));
    Deliver(ObjData(24, 24, -1, {}, true));
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16((r.data()) + 4, uint16_t(1));
    // A delete notification while no delete is outstanding: marked, state kept.
    o->HandleReply(11, r.data());
    ASSERT_NE(o->ListingStore()->GetItem(1), nullptr);
    EXPECT_EQ(MLItem::GetStatus(o->ListingStore()->GetItem(1)) & 0x10, 0x10);
    EXPECT_EQ(o->State.state, kObjReady);
    EXPECT_EQ(o->ContainerInfo.deletedCount, 1);
    EXPECT_EQ(o->ContainerInfo.items, 2);
    // A move of row 0 takes it out of the listing.
    o->State.state = kObjMoving;
    ZPStore16((r.data()) + 4, uint16_t(0));
    o->RequestMatch(15, r.data());
    EXPECT_EQ(o->State.state, kObjReady);
    EXPECT_EQ(o->ListingStore()->RowCount(), 2);
    EXPECT_EQ(o->ContainerInfo.deletedCount, 1);  // a move is no deletion
    // A requested delete ends Deleting.
    o->State.state = kObjDeleting;
    ZPStore16((r.data()) + 4, uint16_t(0));
    o->HandleReply(11, r.data());
    EXPECT_EQ(o->State.state, kObjReady);
}

TEST_F(InetObjectTest, SiteUrlRequestFailureLeavesAnEmptyField) {
    auto* o = new CInetObject(c, 2, Logger);
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16(r.data(), uint16_t(5));
    ZPStore16((r.data()) + 6, uint16_t(8084));
    o->HandleReply(9, r.data());
    FieldValue* f = FindFieldValue(&o->Fields, 8084, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, 0);
    EXPECT_EQ(GetFieldValueLength(f), 0u);
}

TEST_F(InetObjectTest, StateTables) {
    std::vector<int> busy;
    for (int st = 0; st <= kObjSelecting; st++)
        if (IsBusyState(st)) busy.push_back(st);
    EXPECT_EQ(busy, (std::vector<int>{2, 6, 7, 10, 11, 12, 13, 14, 15, 16}));
    struct Case {
        int step, kind;
    } cases[] = {{1, 3}, {2, 20}, {3, 20}, {4, 1}, {6, 1}, {25, 1}, {27, 1}, {7, 6}, {9, 6},  {10, 32},
                 {12, 32}, {13, 42}, {15, 42}, {16, 70}, {18, 70}, {19, 13}, {21, 13}, {22, 12}, {24, 12}, {28, 0}, {0, 0}};
    for (auto& k : cases) EXPECT_EQ(GetEncoderStepDataKind(k.step), k.kind) << k.step;
    EXPECT_STREQ(ObjStateName(15), "Copy Reply");
}

// ---- data streams -------------------------------------------------------------------------------------

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
    return v;
}

TEST_F(InetObjectTest, BodyFillsPastItsAnnouncedSize) {
    tItemInfo item{};
    item.bodySize = 100;
    auto* o = Opened(30, 4, 0, &item);
    std::vector<uint8_t> all;
    for (int i = 0; i < 3; i++) {
        auto part = Bytes(60, uint8_t(i * 60));
        all.insert(all.end(), part.begin(), part.end());
        Deliver(ObjData(30, 6, -1, part, i == 2));
    }
    ASSERT_NE(o->BodyHandle, 0u);
    EXPECT_EQ(o->FillPos, 180u);
    // 100 announced; 110 % of 100 is short of 120, so exactly 120; then 180.
    EXPECT_EQ(ZPGetHandleSize64(o->BodyHandle), 180u);
    EXPECT_EQ(Body(o, o->BodyHandle), all);
    EXPECT_TRUE(o->DataSeen);
}

TEST_F(InetObjectTest, AnnouncedBodySizeDoesNotReserveMemoryUpFront) {
    tItemInfo item{};
    item.bodySize = 0xFFFFFFF0u;  // a 4 GiB promise
    auto* o = Opened(31, 4, 0, &item);
    Deliver(ObjData(31, 6, -1, Bytes(10, 1), false));
    ASSERT_NE(o->BodyHandle, 0u);
    EXPECT_EQ(ZPGetHandleSize64(o->BodyHandle), StreamThreshold);
    EXPECT_EQ(o->FillPos, 10u);
    // Within the announcement the block doubles.
    std::vector<uint8_t> chunk = Bytes(1000, 7);
    uint64_t sent = 10;
    while (sent <= StreamThreshold) {
        Deliver(ObjData(31, 6, -1, chunk, false));
        sent += chunk.size();
    }
    EXPECT_EQ(ZPGetHandleSize64(o->BodyHandle), 2 * StreamThreshold);
    EXPECT_EQ(o->FillPos, sent);
}

TEST_F(InetObjectTest, UnannouncedBodyAppendsAndLeavesTheCounter) {
    tItemInfo item{};
    auto* o = Opened(32, 4, 0, &item);
    Deliver(ObjData(32, 6, -1, Bytes(5, 1), false));
    Deliver(ObjData(32, 6, -1, Bytes(4, 9), false));
    Deliver(ObjData(32, 32, -1, Bytes(3, 50), false));
    EXPECT_EQ(ZPGetHandleSize64(o->BodyHandle), 9u);
    EXPECT_EQ(o->FillPos, 0u);
    EXPECT_EQ(ZPGetHandleSize64(o->StyleHandle), 3u);
    // A record that claims more than a message holds is dropped.
    auto rec = ObjData(32, 6, -1, {}, false);
    ZPStore16((rec.data()) + 8, uint16_t(0x7FFF));
    Deliver(rec);
    EXPECT_EQ(ZPGetHandleSize64(o->BodyHandle), 9u);
}

std::vector<uint8_t> FileInfoRecord(int objID, uint64_t data, uint64_t resource, const std::string& shortName,
                                    const std::string& longName) {
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16(r.data(), uint16_t(objID));
    ZPStore16((r.data()) + 2, uint16_t(43));
    ZPStore16((r.data()) + 4, uint16_t(-1));
    uint8_t* fi = r.data() + 8;
    fi[96] = uint8_t(shortName.size());
    memcpy(fi + 97, shortName.data(), shortName.size());
    memcpy(fi + 120, &data, 8);
    memcpy(fi + 128, &resource, 8);
    fi[208] = uint8_t(longName.size());
    memcpy(fi + 209, longName.data(), longName.size());
    return r;
}

std::string Name(const MLItem& item) { return std::string(reinterpret_cast<const char*>(item.name + 1), item.name[0]); }

TEST_F(InetObjectTest, FileInformationKeepsSizesOf4GiBAndMore) {
    SetStreamDownloadFactory(NoStream);
    tItemInfo item{};
    auto* o = Opened(33, 6, 0, &item);
    uint64_t big = 5ull << 30;
    Deliver(FileInfoRecord(33, big, 0x100000000ull, "SHORT", "A long name.txt"));
    EXPECT_EQ(o->DataForkSize(), big);
    EXPECT_EQ(o->ResourceForkSize(), 0x100000000ull);
    EXPECT_EQ(uint32_t(MLItem::GetFieldLong(&o->fOwnItem, 12)), 0xFFFFFFFFu);  // saturated, not 1 GiB
    EXPECT_EQ(uint32_t(MLItem::GetFieldLong(&o->fOwnItem, 13)), 0xFFFFFFFFu);  // saturated, not 0
    EXPECT_EQ(Name(o->fOwnItem), "A long name.txt");
    // Far above the threshold: the streamed download that cannot be made is an error.
    EXPECT_EQ(o->State.state, kObjError);
    EXPECT_EQ(o->State.error, 1201);
}

TEST_F(InetObjectTest, StreamThresholdDecidesTheHandOver) {
    struct Case {
        uint64_t data, resource;
        bool handedOver;
    } cases[] = {{60000, 42400, false}, {60000, 42401, true}, {102400, 0, false}, {~0ull, 5, true}};
    SetStreamDownloadFactory(GiveStream);
    int16_t id = 40;
    for (auto& k : cases) {
        tItemInfo item{};
        auto* o = Opened(id, 6, 0, &item, id);
        gTaker = nullptr;
        Deliver(FileInfoRecord(id, k.data, k.resource, "s", ""));
        EXPECT_EQ(o->StreamTaker != nullptr, k.handedOver) << k.data << "+" << k.resource;
        EXPECT_EQ(o->StreamTaker, gTaker);
        EXPECT_EQ(Name(o->fOwnItem), "s");  // the short name when there is no long one
        EXPECT_NE(o->State.state, kObjError);
        id++;
    }
}

TEST_F(InetObjectTest, WithoutAStreamLayerTheFileStaysInTheObject) {
    tItemInfo item{};
    auto* o = Opened(34, 6, 0, &item);
    Deliver(FileInfoRecord(34, 200000, 0, "f", ""));
    EXPECT_EQ(o->State.state, kObjFilling);
    EXPECT_TRUE(o->Cacheable);
    Deliver(ObjData(34, 12, -1, Bytes(100, 3), false));
    // The data fork announced 200000 bytes; the first block stops at the threshold.
    EXPECT_EQ(ZPGetHandleSize64(o->DataForkHandle), StreamThreshold);
}

TEST_F(InetObjectTest, OverlongNamesInFileInformationStayInTheirSlots) {
    tItemInfo item{};
    auto* o = Opened(35, 6, 0, &item);
    auto rec = FileInfoRecord(35, 1, 0, "", "");
    rec[8 + 208] = 255;  // claims more than the record holds
    memset(rec.data() + 8 + 209, 'L', 63);
    Deliver(rec);
    EXPECT_EQ(Name(o->fOwnItem), std::string(63, 'L'));
}

// ---- fields -------------------------------------------------------------------------------------------

class InetFieldsTest : public InetObjectTest {
protected:
    CInetObject* Folder(int objID) {
        tContainerInfo info = Container(0, 0);
        auto* o = Opened(objID, 2, 0, &info);
        EXPECT_NE(o->GetSchema(), nullptr);
        return o;
    }
    void Fields(int objID, const std::vector<uint8_t>& stream, bool last = true) {
        Deliver(ObjData(objID, 20, 0, stream, last));  // short records take the index word
    }
};

TEST_F(InetFieldsTest, TextRuleAndNumbersWithText) {
    auto* o = Folder(50);
    std::string t41(41, 'x'), t42(42, 'y');
    FieldStream f;
    f.Text(500, t41).Text(501, t42).Text(502, "label").Long(502, 9).Long(503, 4).Text(503, "four");
    Fields(50, f.bytes);
    FieldValue* a = FindFieldValue(&o->Fields, 500, 0);
    FieldValue* b = FindFieldValue(&o->Fields, 501, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, 0);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(b->type, 100);
    EXPECT_EQ(b->dataLength, 42u);
    for (int16_t id : {502, 503}) {
        FieldValue* v = FindFieldValue(&o->Fields, id, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, 80) << id;
        uint64_t n = 0;
        const uint8_t* t = GetFieldValueData(v, &n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), id == 502 ? "label" : "four");
        EXPECT_EQ(GetFieldValueNumber(v, false), id == 502 ? 9 : 4);
    }
}

TEST_F(InetFieldsTest, LayoutMergesKeepTheLastOccurrence) {
    auto* o = Folder(51);
    FieldStream f;
    f.Bytes(13000, Layout({{7, 200}, {8, 100}})).Bytes(13000, Layout({{8, 50}, {9, 10}}));
    Fields(51, f.bytes, false);
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13000, 0)),
              (std::vector<std::pair<int, int>>{{7, 200}, {8, 50}, {9, 10}}));
    // An odd-length value replaces the stored one as it came.
    FieldStream g;
    g.Bytes(13000, {0, 1, 0, 7, 0});
    Fields(51, g.bytes, false);
    FieldValue* v = FindFieldValue(&o->Fields, 13000, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(v->data, v->data + v->dataLength), (std::vector<uint8_t>{0, 1, 0, 7, 0}));
    // A count beyond the bytes is lowered to the entries present.
    FieldStream h;
    h.Bytes(13100, {0, 9, 0, 5, 0, 1});
    Fields(51, h.bytes, false);
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13100, 0)), (std::vector<std::pair<int, int>>{{5, 1}}));
}

// The group marker's field id (-3) as the entry reader gives it.
constexpr int kMarker = 0xFFFD;

TEST_F(InetFieldsTest, CompletionMergesTheDefaultLayoutAndBuildsColumns) {
    auto* o = Folder(52);
    FieldStream f;
    f.Bytes(13000, Layout({{8040, 90}, {2, 33}}));
    std::vector<uint8_t> one = {0, 1};
    f.Bytes(13299, one, 7);
    Fields(52, f.bytes, false);
    EXPECT_FALSE(o->FieldsComplete);
    Deliver(ObjData(52, 24, -1, {}, true));
    ASSERT_TRUE(o->FieldsComplete);
    // The folder's default list first, then the stored entries; the stored Date entry replaces
    // the default one, and 8040 (no column a folder can show) is dropped.
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13000, 0)),
              (std::vector<std::pair<int, int>>{
                  {5, 16}, {9, 12}, {10, 12}, {7, 250}, {kMarker, 14}, {8, 220}, {6, 40}, {2, 33}}));
    // The dropped id made no column either.
    CSchema* schema = o->GetSchema();
    EXPECT_EQ(schema->FindColumn(8040), -1);
    EXPECT_EQ(schema->ColumnCount(), 23);
    // Sort and group of both views: the folder's defaults (date descending, grouped by subject).
    for (int16_t list : {int16_t(13000), int16_t(13100)}) {
        EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, int16_t(list + 65), 0), false), int32_t(0x80000002u));
        EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, int16_t(list + 75), 0), false), 8);
    }
    // 13100 had no value: it received the default list.
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13100, 0)),
              (std::vector<std::pair<int, int>>{
                  {5, 16}, {9, 12}, {10, 12}, {7, 250}, {kMarker, 14}, {8, 220}, {6, 40}, {2, 120}}));
    EXPECT_EQ(schema->PrimaryColumn(), schema->FindColumn(7));
    EXPECT_EQ(schema->noTitles, 1u);
}

TEST_F(InetFieldsTest, ListsArrivingLaterAreRepairedToo) {
    auto* o = Folder(58);
    Deliver(ObjData(58, 24, -1, {}, true));  // Ready: both views hold the folder's default list
    ASSERT_TRUE(o->FieldsComplete);
    // The second view is now sorted by name and grouped by a column the folder cannot show, and
    // a list arrives for it. It joins the stored default list (the last of every id kept, the
    // marker included); then the unknown 999 goes, and the marker with the unknown group.
    FieldStream f;
    f.Long(13165, 7).Long(13175, 999);
    f.Bytes(13100, Layout({{5, 16}, {0xFFFD, 14}, {999, 40}, {7, 100}, {8, 50}, {7, 130}}));
    Fields(58, f.bytes, false);
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13100, 0)),
              (std::vector<std::pair<int, int>>{{9, 12}, {10, 12}, {6, 40}, {2, 120}, {5, 16}, {8, 50}, {7, 130}}));
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, 13165, 0), false), 7);
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, 13175, 0), false), -1);
    EXPECT_EQ(o->GetSchema()->FindColumn(999), -1);
    // The first view kept its default list, sort and group.
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13000, 0)),
              (std::vector<std::pair<int, int>>{
                  {5, 16}, {9, 12}, {10, 12}, {7, 250}, {kMarker, 14}, {8, 220}, {6, 40}, {2, 120}}));
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, 13075, 0), false), 8);
}

TEST_F(InetFieldsTest, SchemaFieldsAndEditRights) {
    tContainerInfo info = Container(0, 0, 0x800);
    auto* o = Opened(53, 1, 0, &info);  // a conference
    o->GetSchema();
    FieldStream f;
    std::vector<uint8_t> zero = {0, 0};
    f.Bytes(13299, zero, 7);
    f.Bytes(13200, {0x1F, 0x4A}, 7);    // column 0: field 8010
    f.Text(13202, "Subject line");       // column 0: title
    Fields(53, f.bytes, true);           // the last record completes
    ASSERT_TRUE(o->FieldsComplete);
    CSchema* schema = o->GetSchema();
    SchemaColumn col;
    ASSERT_EQ(schema->GetColumn(0, &col), 0);
    EXPECT_EQ(col.fieldID, 8010);
    EXPECT_EQ(col.title, "Subject line");
    EXPECT_TRUE(o->CanEdit);  // a conference with edit rights
}

TEST_F(InetFieldsTest, ChecksumNameAndSingleFieldRecords) {
    auto* o = Folder(54);
    Deliver(ObjData(54, 24, -1, {}, true));  // Ready
    FieldStream f;
    f.Long(49, 0).Long(49, 0x1234).Text(8010, "Renamed");
    Fields(54, f.bytes, false);
    EXPECT_EQ(FindFieldValue(&o->Fields, 49, 0), nullptr);
    EXPECT_EQ(MLItem::GetFieldLong(&o->fOwnItem, 49), 0x1234);
    EXPECT_EQ(Name(o->fOwnItem), "Renamed");
    // Kind 8084: one long-form record.
    std::vector<uint8_t> rec = ObjData(54, 8084, -1, {}, false);
    std::vector<uint8_t> body = {0, 0, 0x02, 0x58, 0, 0, 0, 3, 0, 0, 0, 6, 0, 14, 0, 0, 0x01, 0x02};
    memcpy(rec.data() + 10, body.data(), body.size());
    Deliver(rec);
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, 600, 3), false), 0x102);
    // A length past the message is dropped.
    body[8] = 0x7F;
    memcpy(rec.data() + 10, body.data(), body.size());
    int changes = o->ChangeCount;
    Deliver(rec);
    EXPECT_EQ(o->ChangeCount, changes);
    // Kinds 1900, 8000 and 8085 replace their value.
    auto text = ObjData(54, 8000, -1, {}, false);
    text[12] = 2;
    text[13] = 'o';
    text[14] = 'k';
    Deliver(text);
    uint64_t n;
    const uint8_t* t = GetFieldValueData(FindFieldValue(&o->Fields, 8000, 0), &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), "ok");
}

TEST_F(InetFieldsTest, LateFieldsAndAttributes) {
    auto* o = Folder(55);
    uint8_t text[] = {'h', 'i'};
    o->HandleLateFieldData(700, 2, 100, text, 2);
    int32_t seven = 7;
    o->HandleLateFieldData(700, 2, 14, reinterpret_cast<uint8_t*>(&seven), 4);
    FieldValue* v = FindFieldValue(&o->LateFields, 700, 2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, 80);
    EXPECT_EQ(GetFieldValueNumber(v, false), 7);
    EXPECT_EQ(GetFieldCount(&o->Fields), 0);
    uint8_t typed[5] = {0, 0, 'a', 'b', 'c'};
    int16_t bytesType = 122;
    memcpy(typed, &bytesType, 2);
    o->HandleLateFieldData(701, 0, typed, 3);
    FieldValue* late = FindFieldValue(&o->LateFields, 701, 0);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->type, 122);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(late->data), late->dataLength), "abc");
    uint32_t attr = 0xABCD;
    o->StoreFieldValue(701, 0, 114, reinterpret_cast<uint8_t*>(&attr), 4, 0);
    int16_t a = 3;
    o->StoreFieldValue(701, 0, 133, reinterpret_cast<uint8_t*>(&a), 2, 0);
    v = FindFieldValue(&o->Fields, 701, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attr114, 0xABCDu);
    EXPECT_EQ(v->attr133, 3);
}

TEST_F(InetFieldsTest, HiddenColumnsJoinTheLayoutWhenAnEntryHasTheField) {
    auto* o = Folder(56);
    std::vector<uint8_t> attach = Field(10, 7, {0, 1});
    Deliver(ObjData(56, 44, 0, RowData(4, 0), true));
    Deliver(ObjData(56, 44, 1, RowData(4, 0, attach), true));
    FieldStream f;
    f.Bytes(13000, Layout({{7, 200}}));
    // The built-in columns, then the server's schema makes column 10 hide-if-empty (its element
    // at index 0 lands after the 23 built-in columns and replaces the built-in column 10).
    f.Bytes(13299, {0, 2}, 7);
    f.Bytes(13200, {0, 10}, 7);
    f.Bytes(13208, {0, 0x45}, 7);
    f.Bytes(13207, {0, 20}, 7);
    Fields(56, f.bytes, false);
    Deliver(ObjData(56, 24, -1, {}, true));
    // Column 10 (attachments) shows only when an entry has attachments; entry 1 has.
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13000, 0)),
              (std::vector<std::pair<int, int>>{{7, 200}, {10, 20}}));
    // Asking for a row without the field adds nothing more.
    EXPECT_EQ(o->BuildListColumns(0), 0);
    EXPECT_EQ(Entries(FindFieldValue(&o->Fields, 13000, 0)).size(), 2u);
}

TEST_F(InetFieldsTest, FlagFieldMarksMembersOnlyWhenItChanges) {
    auto* o = Folder(57);
    std::vector<uint8_t> member(kMGPRecvRecord, 0);
    ZPStore16(member.data(), uint16_t(57));
    ZPStore16((member.data()) + 2, uint16_t(23));
    ZPStore16((member.data()) + 4, uint16_t(0x0003));
    member[8] = 3;
    memcpy(member.data() + 9, "Ann", 3);
    Deliver(member);
    ASSERT_NE(o->fListData, nullptr);
    MLItem* m = o->fListData->GetItem(0);
    ASSERT_NE(m, nullptr);
    auto flag = [&](int value) {
        auto rec = ObjData(57, 8054, -1, {}, false);
        rec[10] = 0;
        rec[11] = 7;
        rec[12] = uint8_t(value >> 8);
        rec[13] = uint8_t(value);
        Deliver(rec);
    };
    flag(1);
    EXPECT_EQ(MLItem::GetStatus(m) & 0x2, 0x2);
    MLItem::SetStatus(m, 0);
    flag(1);  // unchanged: the member keeps what it has
    EXPECT_EQ(MLItem::GetStatus(m) & 0x2, 0);
    flag(0);
    EXPECT_EQ(GetFieldValueNumber(FindFieldValue(&o->Fields, 8054, 0), false), 0);
}

TEST_F(InetObjectTest, DirectoryQueryAnsweredAgainClearsTheOldRows) {
    auto* o = new CInetObject(c, 2, Logger);
    o->ObjID = 60;
    o->fObjType = 7;
    o->ReqData.cls = 59;
    auto entry = [&](int index) {
        auto rec = ObjData(60, 10, index, {}, false);
        ZPStore16((rec.data()) + 8, uint16_t(0));
        ZPStore16((rec.data()) + 10, uint16_t(1));
        rec[11] = 1;
        rec[12] = uint8_t('a' + index);
        Deliver(rec);
    };
    o->State.state = kObjFilling;
    entry(0);
    entry(1);
    ASSERT_NE(o->fListData, nullptr);
    EXPECT_EQ(o->fListData->RowCount(), 2);
    o->State.state = kObjReady;
    entry(0);
    EXPECT_EQ(o->State.state, kObjFilling);
    EXPECT_EQ(o->fListData->RowCount(), 1);
}

}  // namespace

namespace {

class OpenRequestTest : public InetObjectTest {};

TEST_F(OpenRequestTest, PackedPathQueryRecord) {
    auto* o = new CInetObject(c, 2, Logger);
    uint8_t elements[64];
    PathToElementList("|Mail|\\H", elements, sizeof elements);
    uint16_t option = 0x1;
    uint8_t bytes[2] = {0x12, 0x34};
    ASSERT_EQ(o->DoObjOpenPath(elements, &option, bytes, "RAW", 3), 0);
    const Msg* m = s->Last(68);
    ASSERT_NE(m, nullptr);
    // Name, then the option word low byte first (view kind 1, no cache, raw data), the option
    // bytes as given, then the raw data.
    std::vector<uint8_t> attrs = {0x03, 0xEB, 0, 7, 0, 0, 4, 'M', 'a', 'i', 'l', 0x03, 0xF2, 0, 4, 0, 0x7A, 0x05, 0x10,
                                  0x03, 0xF3, 0, 4, 0, 0x7A, 0x12, 0x34, 'R', 'A', 'W'};
    EXPECT_EQ(int16_t(ZPLoad16(m->rec.data())), int(attrs.size()));
    EXPECT_EQ(int16_t(ZPLoad16((m->rec.data()) + 2)), 1);
    EXPECT_EQ(std::vector<uint8_t>(m->rec.begin() + 4, m->rec.begin() + 4 + attrs.size()), attrs);
    EXPECT_TRUE(o->NoCacheOnClose);
    EXPECT_EQ(o->ReqData.option, 0x1005);
    EXPECT_EQ(o->ReqData.dataMarker, 1);
}

TEST_F(OpenRequestTest, OverflowSendsNothing) {
    auto* o = new CInetObject(c, 2, Logger);
    std::string name(250, 'n'), path;
    for (int i = 0; i < 5; i++) path += "|" + name;
    std::vector<uint8_t> elements(2048);
    PathToElementList(path.c_str(), elements.data(), int32_t(elements.size()));
    EXPECT_EQ(o->DoObjOpenPath(elements.data(), nullptr, nullptr, nullptr, 0), kInetErrPackOverflow);
    EXPECT_EQ(s->Count(68), 0);
    EXPECT_EQ(o->State.state, kObjNotOpen);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("DoObjOpenPath: PackOOQ buffer overflow!"), std::string::npos);
    // Data that no longer fits behind the attributes.
    std::vector<uint8_t> data(1052, 'd');
    PathToElementList("x", elements.data(), int32_t(elements.size()));
    EXPECT_EQ(o->DoObjOpenPath(elements.data(), nullptr, nullptr, data.data(), uint32_t(data.size())),
              kInetErrPackOverflow);
    EXPECT_EQ(s->Count(68), 0);
}

TEST_F(OpenRequestTest, InstantMessagingFolderIds) {
    std::vector<uint32_t> ids(262);
    for (size_t i = 0; i < ids.size(); i++) ids[i] = uint32_t(0x01020300 + i);
    auto* o = new CInetObject(c, 2, Logger);
    o->State = {kObjReady, 0, -1};
    ASSERT_EQ(o->DoObjOpenMGXIMFolder(ids.data(), 261), 0);
    const Msg* m = s->Last(68);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(m->rec.data())), 1050);
    EXPECT_EQ(ZPGetBE16(m->rec.data() + 4), 1041);
    EXPECT_EQ(ZPGetBE16(m->rec.data() + 6), 261 * 4 + 2);
    EXPECT_EQ(ZPGetBE16(m->rec.data() + 8), 122);
    EXPECT_EQ(ZPGetBE32(m->rec.data() + 10), 0x01020300u);
    EXPECT_EQ(ZPGetBE32(m->rec.data() + 10 + 260 * 4), 0x01020300u + 260);
    EXPECT_EQ(o->State.state, kObjReady);  // left as it was
    auto* p = new CInetObject(c, 2, Logger);
    EXPECT_EQ(p->DoObjOpenMGXIMFolder(ids.data(), 262), kInetErrPackOverflow);
    EXPECT_EQ(s->Count(68), 1);
}

TEST_F(OpenRequestTest, SpecialOpensAndFixedRecords) {
    struct Case {
        int kind;
        std::vector<uint8_t> tail;  // option word and option bytes records
    } cases[] = {{3, {0x03, 0xF2, 0, 4, 0, 0x7A, 0x42, 0, 0x03, 0xF3, 0, 4, 0, 0x7A, 0x40, 0}},
                 {6, {0x03, 0xF2, 0, 4, 0, 0x7A, 0x62, 0, 0x03, 0xF3, 0, 4, 0, 0x7A, 0x20, 0}},
                 {9, {0x03, 0xF2, 0, 4, 0, 0x7A, 0x42, 0, 0x03, 0xF3, 0, 4, 0, 0x7A, 0, 0}}};
    for (auto& k : cases) {
        auto* o = new CInetObject(c, 2, Logger);
        ASSERT_EQ(o->DoObjOpenSpecial(int16_t(80 + k.kind), 4, k.kind), 0);
        const Msg* m = s->Last(68);
        ASSERT_NE(m, nullptr);
        std::vector<uint8_t> head = {0x03, 0xE8, 0, 4, 0, 7, 0, uint8_t(80 + k.kind), 0x03, 0xE9, 0, 4, 0, 7, 0, 4};
        head.insert(head.end(), k.tail.begin(), k.tail.end());
        EXPECT_EQ(std::vector<uint8_t>(m->rec.begin() + 4, m->rec.begin() + 4 + head.size()), head) << k.kind;
    }
    auto* acl = new CInetObject(c, 2, Logger);
    ASSERT_EQ(acl->DoObjOpenACL(3, 4, 0x22), 0);
    EXPECT_EQ(int16_t(ZPLoad16((s->Last(55)->rec.data()) + 6)), 0x22);
    auto* rules = new CInetObject(c, 2, Logger);
    ASSERT_EQ(rules->DoObjOpenRulesFolder(3, 4), 0);
    EXPECT_EQ(int16_t(ZPLoad16((s->Last(63)->rec.data()) + 6)), 0x5000);
    auto* user = new CInetObject(c, 2, Logger);
    const uint8_t name[] = "\x1E" "abcdefghijklmnopqrstuvwxyz0123";
    user->ReqData.cls = 99;
    ASSERT_EQ(user->DoObjCreateUser(7, name), 0);
    const Msg* m = s->Last(13);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rec[0], 21);
    EXPECT_EQ(m->rec[2], 23);  // cut to 23 characters
    EXPECT_EQ(int16_t(ZPLoad16((m->rec.data()) + 28)), 7);
    EXPECT_EQ(user->ReqData.cls, 99u);  // the create leaves the cached request alone
}

}  // namespace

namespace {

TEST_F(InetObjectTest, RepliesEndTheirRequestStates) {
    struct Case {
        int cls;
        int before;
        int after;
    } cases[] = {{26, kObjSending, kObjReady},     {34, kObjSelecting, kObjReady}, {66, kObjAborting, kObjPaused},
                 {15, kObjReordering, kObjReady},  {15, kObjMoving, kObjReady},    {11, kObjDeleting, kObjReady},
                 {9, kObjFilling, kObjReady},      {26, kObjMoving, kObjMoving},    {8, kObjReady, kObjFilling}};
    for (auto& k : cases) {
        auto* o = new CInetObject(c, 2, Logger);
        o->State = {k.before, 0, -1};
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        EXPECT_EQ(o->RequestMatch(k.cls, r.data()), 0) << k.cls;
        EXPECT_EQ(o->State.state, k.after) << k.cls << " from " << ObjStateName(k.before);
    }
    // A copy into this object itself.
    auto* o = new CInetObject(c, 2, Logger);
    o->ObjID = 90;
    o->State = {kObjCopying, 0, 90};
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    o->RequestMatch(16, r.data());
    EXPECT_EQ(o->State.state, kObjCopyReply);
    EXPECT_EQ(o->State.extra, -1);
    // An object already in error stays there with its code.
    o->State = {kObjReady, 1005, -1};
    EXPECT_EQ(o->RequestMatch(26, r.data()), 1005);
    EXPECT_EQ(o->State.state, kObjError);
}

TEST_F(InetObjectTest, DownloadOpenKeepsA64BitForkSize) {
    auto* o = new CInetObject(c, 2, Logger);
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16((r.data()) + 2, uint16_t(77));
    ZPStore16((r.data()) + 4, uint16_t(12));
    uint64_t size = 6ull << 30;
    memcpy(r.data() + 6, &size, 8);
    EXPECT_EQ(o->RequestMatch(21, r.data()), 0);
    EXPECT_EQ(o->State.state, kObjFilling);
    EXPECT_EQ(o->ObjID, 77);
    EXPECT_EQ(o->fObjType, 6);
    EXPECT_EQ(o->DataForkSize(), size);
    ZPStore16((r.data()) + 4, uint16_t(13));
    EXPECT_EQ(o->RequestMatch(27, r.data()), 0);
    EXPECT_EQ(o->ResourceForkSize(), size);
}

TEST_F(InetObjectTest, InformationReplyFillsTheOwnItem) {
    struct Case {
        int version;
        int state;
    } cases[] = {{10165, kObjFilling}, {10164, kObjReady}};
    for (auto& k : cases) {
        Version(k.version);
        auto* o = new CInetObject(c, 2, Logger);
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16((r.data()) + 2, uint16_t(33));
        for (int i = 0; i < 4; i++) {
            uint32_t v = 1000u + uint32_t(i);
            memcpy(r.data() + 6 + 4 * i, &v, 4);
        }
        o->HandleReply(41, r.data());
        EXPECT_EQ(o->State.state, k.state) << k.version;
        EXPECT_EQ(MLItem::GetFieldLong(&o->fOwnItem, 103), 1003);
    }
}

}  // namespace
