// The record store's compact rows: every row read back as it was written, the rows of a large
// mailbox in a few dozen bytes each, rows made items of their own and taken back, field filters,
// and the blocks' dead room given back, and rows passed over by name without being decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "zp/zp_endian.h"
#include "data/object_types.h"

namespace {

void AppendRecord(MLItem* item, uint16_t id, uint16_t kind, const std::string& v) {
    std::string r(6, '\0');
    ZPPutBE16(reinterpret_cast<uint8_t*>(&r[0]), id);
    ZPPutBE16(reinterpret_cast<uint8_t*>(&r[2]), uint16_t(v.size() + 2));
    ZPPutBE16(reinterpret_cast<uint8_t*>(&r[4]), kind);
    r += v;
    ASSERT_TRUE(MLItem::AppendFieldBytes(item, r.data(), r.size()));
}

// A record of the long form: 0, the id, a 32-bit index word, a 32-bit length, the kind.
void AppendLongRecord(MLItem* item, uint16_t id, uint32_t index, uint16_t kind, const std::string& v) {
    std::string r(14, '\0');
    auto* p = reinterpret_cast<uint8_t*>(&r[0]);
    ZPPutBE16(p + 2, id);
    ZPPutBE32(p + 4, index);
    ZPPutBE32(p + 8, uint32_t(v.size() + 2));
    ZPPutBE16(p + 12, kind);
    r += v;
    ASSERT_TRUE(MLItem::AppendFieldBytes(item, r.data(), r.size()));
}

std::string BE32(uint32_t v) {
    std::string s(4, '\0');
    ZPPutBE32(reinterpret_cast<uint8_t*>(&s[0]), v);
    return s;
}

std::string Counted(const std::string& s) { return std::string(1, char(s.size())) + s; }

void SetName(MLItem* item, const std::string& name) {
    std::memset(item->name, 0, sizeof item->name);
    item->name[0] = uint8_t(name.size());
    std::memcpy(item->name + 1, name.data(), name.size());
}

// A row as a mailbox lists it: the type block, the name, the ids, sender and date, the subject.
MLItem MessageRow(int k) {
    MLItem m;
    m.Index = k;
    m.ObjID = 12;
    m.ObjType = 4;
    m.UID = uint32_t(100000 + k);
    m.size = 1024;
    m.complete = true;
    const uint32_t stamp = 0xE4A1B000u + 60u * uint32_t(k);
    const uint8_t block[16] = {4, 0, uint8_t(stamp >> 24), uint8_t(stamp >> 16), uint8_t(stamp >> 8), uint8_t(stamp),
                               0, uint8_t(k % 3 ? 0 : 0x80), 0, 1, uint8_t((100000 + k) >> 8), uint8_t(100000 + k),
                               0, 0, 1, 0};
    std::memcpy(m.typeBlock, block, 16);
    const std::string name = "Message " + std::to_string(k);
    SetName(&m, name);
    AppendRecord(&m, 8010, 0, Counted(name));
    AppendRecord(&m, 49, 14, BE32(100000 + k));
    AppendRecord(&m, 40, 14, BE32(100000 + k));
    AppendRecord(&m, 39, 122, BE32(1) + BE32(100000 + k));
    AppendRecord(&m, 1002, 0, Counted("alice"));
    AppendRecord(&m, 1004, 14, BE32(1767225600u + 60u * uint32_t(k)));
    AppendRecord(&m, 9, 0, Counted(name + " of box 0"));
    return m;
}

std::string Fields(const MLItem& m) {
    return std::string(reinterpret_cast<const char*>(MLItem::GetFieldData(&m)), MLItem::GetFieldDataLength(&m));
}

// Every member of the fixed part but the name.
void ExpectSameFixed(const MLItem& a, const MLItem& b) {
    EXPECT_EQ(a.Index, b.Index);
    EXPECT_EQ(a.ObjID, b.ObjID);
    EXPECT_EQ(a.OpenObjID, b.OpenObjID);
    EXPECT_EQ(a.FormID, b.FormID);
    EXPECT_EQ(a.userClass, b.userClass);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.UID, b.UID);
    EXPECT_EQ(a.ObjType, b.ObjType);
    EXPECT_EQ(a.SubType, b.SubType);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.sizeLimit, b.sizeLimit);
    EXPECT_EQ(a.codePage, b.codePage);
    EXPECT_EQ(a.icon, b.icon);
    EXPECT_EQ(a.complete, b.complete);
    EXPECT_EQ(a.convertPending, b.convertPending);
    EXPECT_EQ(0, std::memcmp(a.typeBlock, b.typeBlock, 16));
    EXPECT_EQ(a.fieldLimit, b.fieldLimit);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.changeStamp, b.changeStamp);
    EXPECT_EQ(a.sequence, b.sequence);
    EXPECT_EQ(a.unreadCount, b.unreadCount);
    EXPECT_EQ(a.itemFlags, b.itemFlags);
}

// Every member of the fixed part, the name as its counted string and the field data.
void ExpectSameRow(const MLItem& a, const MLItem& b) {
    ExpectSameFixed(a, b);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.name), a.name[0] + 1u),
              std::string(reinterpret_cast<const char*>(b.name), b.name[0] + 1u));
    EXPECT_EQ(Fields(a), Fields(b));
}

// Rows unlike each other in every member and field shape, with the edge cases of the forms.
std::vector<MLItem> VariedRows() {
    std::vector<MLItem> rows;
    std::mt19937 rng(164);
    auto any = [&](uint32_t max) { return uint32_t(uint64_t(rng()) % (uint64_t(max) + 1)); };
    for (int k = 0; k < 60; k++) {
        MLItem m;
        m.Index = k % 7 == 0 ? -5 : int32_t(any(70000));
        m.ObjID = int16_t(k % 5 == 0 ? -1 : int16_t(any(30000)));
        m.OpenObjID = int16_t(k % 3 ? 0 : -int16_t(any(300)));
        m.FormID = uint16_t(any(65535));
        m.userClass = uint16_t(any(65535));
        m.status = k % 4 ? any(0xFFFFFFFFu) : 0;
        m.UID = k % 6 == 0 ? 0xFFFFFFFFu : any(0xFFFFFFFFu);
        m.ObjType = uint8_t(any(255));
        m.SubType = uint8_t(any(255));
        m.flags = uint16_t(any(65535));
        m.sizeLimit = int16_t(any(65535) - 32768);
        m.codePage = uint16_t(k % 2 ? 65001 : 10000);
        m.icon = uint16_t(any(65535));
        m.complete = k % 2 == 0;
        m.convertPending = k % 9 == 1;
        for (int i = 0; i < 16; i++) m.typeBlock[i] = uint8_t(k % 5 ? any(255) : 0);
        m.fieldLimit = k % 8 == 0 ? 4096 : 0;
        m.size = k % 10 == 0 ? ~uint64_t(0) : uint64_t(any(0xFFFFFFFFu)) << (k % 3 * 12);
        m.changeStamp = any(0xFFFFFFFFu);
        m.sequence = any(0xFFFFFFFFu);
        m.unreadCount = int32_t(any(2000)) - 1000;
        m.itemFlags = any(0x1FF);
        std::string name(any(255), '\0');
        for (char& c : name) c = char(any(255));
        SetName(&m, name);
        switch (k % 6) {
        case 0:  // no fields
            break;
        case 1:  // the name as field 8010, repeated ids, an empty value, a value of the longest length
            AppendRecord(&m, 8010, 0, Counted(name));
            AppendRecord(&m, 8131, 101, std::string(8, char(k)));
            AppendRecord(&m, 8131, 101, std::string(8, char(k + 1)));
            AppendRecord(&m, 1001, 0, "");
            AppendRecord(&m, 1105, 100, std::string(MLItem::kMaxFieldValue, char('a' + k % 26)));
            break;
        case 2:  // the long form, kinds the same ids never had, and bytes after the last record
            AppendLongRecord(&m, 8089, any(0xFFFFFFFFu), 103, std::string(any(300), 'x'));
            AppendRecord(&m, 1004, uint16_t(any(200)), BE32(any(0xFFFFFFFFu)));
            EXPECT_TRUE(MLItem::AppendFieldBytes(&m, "\x12\x34\x00", 3)) << k;
            break;
        case 3: {  // field data that hold no record at all
            std::string junk(any(40) + 1, '\0');
            for (char& c : junk) c = char(any(255));
            junk[0] = 0;  // a long-form head cut short
            EXPECT_TRUE(MLItem::AppendFieldBytes(&m, junk.data(), junk.size()));
            break;
        }
        default: {  // many ids
            int n = int(any(40));
            for (int i = 0; i < n; i++) AppendRecord(&m, uint16_t(1 + any(9000)), uint16_t(any(140)), std::string(any(12), char(i)));
            break;
        }
        }
        rows.push_back(m);
    }
    return rows;
}

TEST(RecordStoreRows, EveryRowReadsBackAsItWasWrittenWhateverItHolds) {
    std::vector<MLItem> rows = VariedRows();
    CRecordDataStore store(160);
    for (size_t r = 0; r < rows.size(); r++) ASSERT_EQ(store.SetItem(int32_t(r), &rows[r]), 0);
    EXPECT_EQ(store.ItemRows(), 0);  // none kept as an item
    MLItem scratch, copy;
    for (size_t r = 0; r < rows.size(); r++) {
        SCOPED_TRACE(r);
        const MLItem* peeked = store.PeekItem(int32_t(r), &scratch);
        ASSERT_EQ(peeked, &scratch);
        ExpectSameRow(*peeked, rows[r]);
        ASSERT_EQ(store.CopyItem(int32_t(r), &copy), 0);
        ExpectSameRow(copy, rows[r]);
        EXPECT_EQ(MLItem::Compare(&copy, &rows[r]), 0);
        // The fixed part alone: no fields, the name only where it is not the row's field 8010.
        MLItem fixed;
        const MLItem* f = store.PeekFixed(int32_t(r), &fixed);
        ASSERT_EQ(f, &fixed);
        ExpectSameFixed(*f, rows[r]);
        EXPECT_EQ(MLItem::GetFieldDataLength(f), 0u);
        if (f->name[0]) EXPECT_EQ(0, std::memcmp(f->name, rows[r].name, rows[r].name[0] + 1u));
    }
    // Looks into one scratch item one after another: each is the row, whatever came before.
    MLItem reused;
    for (size_t k = 0; k < 3 * rows.size(); k++) {
        const size_t r = (k * 7) % rows.size();
        ExpectSameRow(*store.PeekItem(int32_t(r), &reused), rows[r]);
        ExpectSameFixed(*store.PeekFixed(int32_t(r), &reused), rows[r]);
    }
    // As items of their own too, and back in compact form after Settle.
    for (size_t r = 0; r < rows.size(); r += 2) ExpectSameRow(*store.GetItem(int32_t(r)), rows[r]);
    EXPECT_EQ(store.ItemRows(), int32_t((rows.size() + 1) / 2));
    store.Settle();
    EXPECT_EQ(store.ItemRows(), 0);
    for (size_t r = 0; r < rows.size(); r++) ExpectSameRow(*store.PeekItem(int32_t(r), &scratch), rows[r]);
}

TEST(RecordStoreRows, ReadRowsAnswerTheirFieldsThroughTheIndex) {
    CRecordDataStore store(160);
    for (int k = 0; k < 50; k++) {
        MLItem m = MessageRow(k);
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    MLItem scratch;
    for (int k = 0; k < 50; k++) {
        const MLItem* m = store.PeekItem(k, &scratch);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(MLItem::GetItemID(m), uint32_t(100000 + k));
        EXPECT_EQ(MLItem::GetMessageID(m), uint32_t(100000 + k));
        EXPECT_EQ(MLItem::GetMessageIDHigh(m), 1u);
        EXPECT_EQ(uint32_t(MLItem::GetFieldLong(m, 1004)), 1767225600u + 60u * uint32_t(k));
        EXPECT_EQ(MLItem::GetStatus(m), k % 3 ? 0 : 0x80);
    }
}

// Thirteen thousand rows of a mailbox: a few dozen bytes each, where each was an item of more
// than 400 bytes (its fixed part with a 256-byte name, its field data and the heap's head).
TEST(RecordStoreRows, AMailboxRowTakesAFewDozenBytes) {
    constexpr int kRows = 13000;
    CRecordDataStore store(160);
    ASSERT_EQ(store.Reserve(kRows, 16), 0);
    size_t fields = 0;
    for (int k = 0; k < kRows; k++) {
        MLItem m = MessageRow(k);
        fields += MLItem::GetFieldDataLength(&m);
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    EXPECT_GT(fields / kRows, 90u);  // what the rows hold
    EXPECT_LT(store.CompactBytes() / kRows, 64u);
    EXPECT_LT(store.BlockBytes(), store.CompactBytes() + 65536);
    store.ShrinkToFit();
    EXPECT_LT(store.BlockBytes(), store.CompactBytes() + 4096);  // what the full blocks could not fit
    MLItem scratch;
    MLItem last = MessageRow(kRows - 1);
    ExpectSameRow(*store.PeekItem(kRows - 1, &scratch), last);
    // Rows stored after it go to a block of their own.
    MLItem more = MessageRow(kRows);
    ASSERT_EQ(store.SetItem(kRows, &more), 0);
    ExpectSameRow(*store.PeekItem(kRows, &scratch), more);
    ExpectSameRow(*store.PeekItem(kRows - 1, &scratch), last);
}

TEST(RecordStoreRows, AnItemOfItsOwnStaysAtItsAddressUntilSettled) {
    CRecordDataStore store(160);
    for (int k = 0; k < 10; k++) {
        MLItem m = MessageRow(k);
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    MLItem* item = store.GetItem(4);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(store.GetItem(4), item);
    EXPECT_EQ(store.ItemRows(), 1);
    MLItem scratch;
    EXPECT_EQ(store.PeekItem(4, &scratch), item);  // a look at it is the item itself
    // A change made through the pointer is the row's, and a row stored over it takes its place.
    MLItem::SetStatus(item, 0x40);
    MLItem copy;
    ASSERT_EQ(store.CopyItem(4, &copy), 0);
    EXPECT_EQ(MLItem::GetStatus(&copy), 0x40);
    MLItem next = MessageRow(44);
    ASSERT_EQ(store.SetItem(4, &next), 0);
    EXPECT_EQ(store.GetItem(4), item);
    EXPECT_EQ(item->UID, 100044u);
    // Rows inserted before it and removed around it move it in the table, not in memory.
    MLItem front = MessageRow(99);
    ASSERT_EQ(store.InsertItem(0, &front), 0);
    store.RemoveRow(2);
    store.Compact();
    EXPECT_EQ(store.GetItem(4), item);
    MLItem::SetFieldLong(item, 40, 7);
    store.Settle();
    EXPECT_EQ(store.ItemRows(), 0);
    const MLItem* back = store.PeekItem(4, &scratch);
    ASSERT_EQ(back, &scratch);
    EXPECT_EQ(back->UID, 100044u);
    EXPECT_EQ(MLItem::GetItemID(back), 7u);
    ExpectSameRow(*store.PeekItem(0, &scratch), front);
}

TEST(RecordStoreRows, LooksAndCopiesMakeNoItems) {
    CRecordDataStore store(160);
    for (int k = 0; k < 100; k++) {
        MLItem m = MessageRow(k);
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    MLItem scratch, copy;
    for (int k = 0; k < 100; k++) {
        ASSERT_NE(store.PeekItem(k, &scratch), nullptr);
        ASSERT_EQ(store.CopyItem(k, &copy), 0);
    }
    EXPECT_EQ(CountUnreadRows(&store), 34);
    const MLItem* fixed = store.PeekFixed(3, &scratch);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->name[0], 0);  // a name that is the row's field 8010 is not looked for
    EXPECT_EQ(fixed->UID, 100003u);
    EXPECT_EQ(store.ItemRows(), 0);
    EXPECT_EQ(store.PeekItem(100, &scratch), nullptr);
    EXPECT_EQ(store.PeekItem(-1, &scratch), nullptr);
    store.RemoveRow(3);
    EXPECT_EQ(store.PeekItem(3, &scratch), nullptr);
    EXPECT_EQ(store.CopyItem(3, &copy), 7123);
    EXPECT_EQ(store.GetItem(3), nullptr);
}

TEST(RecordStoreRows, AFieldFilterKeepsTheListedFieldsOfMessagesAndTheNameOnlyWith8010) {
    struct Case {
        std::vector<uint16_t> keep;
        std::vector<uint16_t> kept, gone;
        bool name;
    } cases[] = {
        {{40, 1004, 39}, {40, 1004, 39}, {8010, 49, 1002, 9}, false},
        {{8010, 9}, {8010, 9}, {40, 39, 49, 1002, 1004}, true},
        {{}, {}, {8010, 40, 39, 49, 1002, 1004, 9}, false},
    };
    for (const Case& c : cases) {
        CRecordDataStore store(160);
        MLItem before = MessageRow(1);
        ASSERT_EQ(store.SetItem(0, &before), 0);  // stored before the filter: kept whole
        store.KeepMessageFields(c.keep.data(), c.keep.size());
        for (int k = 1; k < 20; k++) {
            MLItem m = MessageRow(k);
            ASSERT_EQ(store.SetItem(k, &m), 0);
        }
        // Rows of other kinds (a folder, a file) keep all their fields under the filter.
        MLItem folder = MessageRow(20), file = MessageRow(21);
        folder.ObjType = 2;
        file.ObjType = 6;
        ASSERT_EQ(store.SetItem(20, &folder), 0);
        ASSERT_EQ(store.SetItem(21, &file), 0);
        MLItem scratch, kept;
        ExpectSameRow(*store.PeekItem(20, &scratch), folder);
        ExpectSameRow(*store.PeekItem(21, &scratch), file);
        EXPECT_EQ(store.AsKept(&folder, &kept), &folder);
        ExpectSameRow(*store.PeekItem(0, &scratch), before);
        for (int k = 1; k < 20; k++) {
            const MLItem* m = store.PeekItem(k, &scratch);
            ASSERT_NE(m, nullptr);
            for (uint16_t id : c.kept) EXPECT_NE(MLItem::FindField(m, id, nullptr, nullptr), nullptr) << id;
            for (uint16_t id : c.gone) EXPECT_EQ(MLItem::FindField(m, id, nullptr, nullptr), nullptr) << id;
            EXPECT_EQ(m->name[0] != 0, c.name);
            EXPECT_EQ(m->UID, uint32_t(100000 + k));  // the fixed part stays whole
            EXPECT_EQ(m->typeBlock[7], k % 3 ? 0 : 0x80);
            // What the store would keep of the row is what it kept.
            MLItem whole = MessageRow(k);
            const MLItem* asKept = store.AsKept(&whole, &kept);
            ASSERT_EQ(asKept, &kept);
            ExpectSameRow(*asKept, *m);
        }
        store.KeepAllFields();
        MLItem whole = MessageRow(30);
        ASSERT_EQ(store.SetItem(30, &whole), 0);
        ExpectSameRow(*store.PeekItem(30, &scratch), whole);
    }
}

TEST(RecordStoreRows, RowsReplacedAgainAndAgainLeaveNoDeadRoomBehind) {
    CRecordDataStore store(160);
    for (int k = 0; k < 2000; k++) {
        MLItem m = MessageRow(k);
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    const size_t full = store.BlockBytes();
    for (int round = 0; round < 20; round++)
        for (int k = 0; k < 2000; k += 3) {
            MLItem m = MessageRow(k);
            MLItem::SetStatus(&m, uint16_t(round));
            ASSERT_EQ(store.SetItem(k, &m), 0);
        }
    EXPECT_LT(store.BlockBytes(), 3 * full);
    for (int k = 0; k < 2000; k++) {
        MLItem scratch;
        MLItem want = MessageRow(k);
        if (k % 3 == 0) MLItem::SetStatus(&want, 19);
        ExpectSameRow(*store.PeekItem(k, &scratch), want);
    }
    // Rows made items and removed give their room back too.
    for (int k = 0; k < 2000; k += 2) ASSERT_NE(store.GetItem(k), nullptr);
    for (int k = 1; k < 2000; k += 2) store.RemoveRow(k);
    store.Compact();
    store.Settle();
    EXPECT_EQ(store.RowCount(), 1000);
    EXPECT_LT(store.BlockBytes(), full / 2 + 65536);
}

TEST(RecordStoreRows, AClearedStoreTakesAListingOfAnotherKind) {
    CRecordDataStore store(160);
    for (int k = 0; k < 30; k++) {
        MLItem m = MessageRow(k);
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    ASSERT_NE(store.GetItem(3), nullptr);
    store.Clear();
    EXPECT_EQ(store.RowCount(), 0);
    EXPECT_EQ(store.ItemRows(), 0);
    std::vector<MLItem> rows = VariedRows();
    for (size_t r = 0; r < rows.size(); r++) ASSERT_EQ(store.SetItem(int32_t(r), &rows[r]), 0);
    MLItem scratch;
    for (size_t r = 0; r < rows.size(); r++) ExpectSameRow(*store.PeekItem(int32_t(r), &scratch), rows[r]);
}

// A row whose field shapes the codec cannot number any more is kept as an item of its own.
TEST(RecordStoreRows, ARowBeyondTheShapesTheCodecNumbersIsKeptWhole) {
    CRecordDataStore store(160);
    MLItem wide;
    for (int i = 0; i < 4200; i++) AppendRecord(&wide, uint16_t(1 + i), 14, BE32(uint32_t(i)));
    ASSERT_EQ(store.SetItem(0, &wide), 0);
    EXPECT_EQ(store.ItemRows(), 1);
    MLItem scratch;
    ExpectSameRow(*store.PeekItem(0, &scratch), wide);
    MLItem m = MessageRow(1);
    ASSERT_EQ(store.SetItem(1, &m), 0);
    ExpectSameRow(*store.PeekItem(1, &scratch), m);
}

// The name a row reads back with (MLItemNameView of the decoded row) is never passed over, at any
// place the row moves to; a compact row of another name is. Rows renamed in place as items are
// looked at until settled, and a filter that drops 8010 drops the name.
TEST(RecordStoreRows, ARowIsPassedOverByNameOnlyWhenItCannotCarryIt) {
    CRecordDataStore store(160);
    std::vector<MLItem> rows = VariedRows();
    MLItem blockOnly = MessageRow(70), countedOnly = MessageRow(71), plainOnly = MessageRow(72), none;
    std::memset(countedOnly.name, 0, sizeof countedOnly.name);  // the name is field 8010 alone
    ASSERT_TRUE(MLItem::RemoveField(&plainOnly, 8010));
    std::memset(plainOnly.name, 0, sizeof plainOnly.name);
    AppendRecord(&plainOnly, 8010, 0, std::string("Plain name") + '\0');
    for (const MLItem* m : {&blockOnly, &countedOnly, &plainOnly, &none}) rows.push_back(*m);
    for (size_t r = 0; r < rows.size(); r++) ASSERT_EQ(store.SetItem(int32_t(r), &rows[r]), 0);
    MLItem first = MessageRow(80);
    ASSERT_EQ(store.InsertItem(0, &first), 0);  // every row moves one on
    store.RemoveRow(5);
    const uint32_t other = CRecordDataStore::NameKey("no row has this name");
    auto expectFound = [&](const char* when) {
        MLItem scratch;
        for (int32_t r = 0; r < store.RowCount(); r++) {
            const MLItem* m = store.PeekItem(r, &scratch);
            if (!m) {
                EXPECT_FALSE(store.RowMayBeNamed(r, CRecordDataStore::NameKey(""))) << when << " row " << r;
                continue;
            }
            std::string name(MLItemNameView(m));
            EXPECT_TRUE(store.RowMayBeNamed(r, CRecordDataStore::NameKey(name))) << when << " row " << r;
            EXPECT_FALSE(store.RowMayBeNamed(r, other)) << when << " row " << r;
        }
    };
    expectFound("stored");
    EXPECT_EQ(std::string(MLItemNameView(store.PeekItem(int32_t(rows.size()) - 1, &first))), "Plain name");
    EXPECT_EQ(CRecordDataStore::NameKey("Message 70"), CRecordDataStore::NameKey("mESSAGE 70"));
    EXPECT_FALSE(store.RowMayBeNamed(-1, other));
    EXPECT_FALSE(store.RowMayBeNamed(store.RowCount(), CRecordDataStore::NameKey("")));
    store.Compact();
    expectFound("compacted");

    // Renamed in place through its item: found by the new name before and after it settles.
    int32_t at = -1;
    MLItem scratch;
    for (int32_t r = 0; r < store.RowCount() && at < 0; r++)
        if (MLItemNameView(store.PeekItem(r, &scratch)) == "Message 70") at = r;
    ASSERT_GE(at, 0);
    MLItem* item = store.GetItem(at);
    ASSERT_NE(item, nullptr);
    SetName(item, "Renamed");
    EXPECT_TRUE(store.RowMayBeNamed(at, CRecordDataStore::NameKey("renamed")));
    store.Settle();
    EXPECT_EQ(store.ItemRows(), 0);
    EXPECT_TRUE(store.RowMayBeNamed(at, CRecordDataStore::NameKey("Renamed")));
    EXPECT_FALSE(store.RowMayBeNamed(at, CRecordDataStore::NameKey("Message 70")));
    expectFound("settled");

    // Message rows that do not keep 8010 keep no name.
    const uint16_t keep[] = {40, 1004};
    store.KeepMessageFields(keep, 2);
    MLItem filtered = MessageRow(90);
    const int32_t last = store.RowCount();
    ASSERT_EQ(store.SetItem(last, &filtered), 0);
    EXPECT_FALSE(store.RowMayBeNamed(last, CRecordDataStore::NameKey("Message 90")));
    expectFound("filtered");
}

// The unread count follows every way a row changes: stored, inserted, removed, compacted, made an
// item and changed in place, settled, replaced, and the listing cleared. The expected count is
// read from the rows themselves.
TEST(RecordStoreRows, TheUnreadCountFollowsEveryChangeOfTheRows) {
    auto counted = [](const CRecordDataStore& store) {
        int32_t n = 0;
        MLItem scratch;
        for (int32_t r = 0; r < store.RowCount(); r++) {
            const MLItem* m = store.PeekFixed(r, &scratch);
            if (!m) continue;
            const uint16_t status = MLItem::GetStatus(m);
            if (!(status & 0x80) || (status & 0x10) || (m->flags & 0x80)) continue;
            const std::vector<int> types = {3, 4, 5, 6, 12, 22};
            if (std::count(types.begin(), types.end(), m->ObjType) || (m->ObjType == kObjTypeFormDoc && (status & 0x200))) n++;
        }
        return n;
    };
    CRecordDataStore store(160);
    // Unread and read messages, a deleted one, one flagged 0x80, a folder, and form documents
    // with and without 0x200.
    struct Shape {
        uint8_t type;
        uint16_t status;
        uint16_t flags;
    } shapes[] = {{4, 0x80, 0}, {4, 0, 0}, {4, 0x90, 0}, {4, 0x80, 0x80}, {2, 0x80, 0}, {17, 0x280, 0}, {17, 0x80, 0},
                  {22, 0x80, 0}, {12, 0x80, 0}};
    for (int k = 0; k < 45; k++) {
        MLItem m = MessageRow(k);
        const Shape& sh = shapes[k % 9];
        m.ObjType = sh.type;
        MLItem::SetStatus(&m, sh.status);
        m.flags = sh.flags;
        ASSERT_EQ(store.SetItem(k, &m), 0);
    }
    const int32_t stored = counted(store);
    ASSERT_GT(stored, 0);
    EXPECT_EQ(CountUnreadRows(&store), stored);
    MLItem unread = MessageRow(99);
    MLItem::SetStatus(&unread, 0x80);
    ASSERT_EQ(store.InsertItem(3, &unread), 0);
    EXPECT_EQ(CountUnreadRows(&store), stored + 1);
    store.RemoveRow(0);
    store.RemoveRow(10);
    EXPECT_EQ(CountUnreadRows(&store), counted(store));
    store.Compact();
    EXPECT_EQ(CountUnreadRows(&store), counted(store));
    // Read in place through its item, then settled back.
    for (int32_t r = 0; r < store.RowCount(); r++) {
        MLItem* item = store.GetItem(r);
        ASSERT_NE(item, nullptr);
        if (r % 2) MLItem::SetStatus(item, uint16_t(MLItem::GetStatus(item) & ~0x80));
        else MLItem::SetStatus(item, uint16_t(MLItem::GetStatus(item) | 0x80));
    }
    const int32_t changed = counted(store);
    EXPECT_EQ(CountUnreadRows(&store), changed);
    store.Settle();
    EXPECT_EQ(store.ItemRows(), 0);
    EXPECT_EQ(CountUnreadRows(&store), changed);
    EXPECT_EQ(counted(store), changed);
    MLItem read = MessageRow(5);
    MLItem::SetStatus(&read, 0);
    for (int32_t r = 0; r < store.RowCount(); r++) ASSERT_EQ(store.SetItem(r, &read), 0);
    EXPECT_EQ(CountUnreadRows(&store), 0);
    store.Clear();
    EXPECT_EQ(CountUnreadRows(&store), 0);
    ASSERT_EQ(store.SetItem(2, &unread), 0);  // rows before it are empty
    EXPECT_EQ(CountUnreadRows(&store), 1);
}

}  // namespace
