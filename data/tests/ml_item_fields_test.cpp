// Field index, record storage, typed values, text conversion and statistics of message-list items.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "zp/zp_endian.h"

namespace {

// One field record in the server's short form.
std::vector<uint8_t> Record(uint16_t id, uint16_t kind, const std::vector<uint8_t>& value) {
    // Six header bytes hold the id, the stored length and the kind, all big-endian. The stored
    // length also counts the two kind bytes: id 3, kind 14 with a four-byte value gives 00 03 00
    // 06 00 0E and then the value.
    std::vector<uint8_t> r(6);
    ZPPutBE16(r.data(), id);
    ZPPutBE16(r.data() + 2, uint16_t(value.size() + 2));
    ZPPutBE16(r.data() + 4, kind);
    r.insert(r.end(), value.begin(), value.end());
    return r;
}
// Builds a text value with its length byte first, so s may have at most 255 bytes.
std::vector<uint8_t> Text(const std::string& s) {
    std::vector<uint8_t> v(1, uint8_t(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return v;
}
// Tells a missing field from an empty one. The value length n includes the length byte, so at most
// n - 1 characters are read even if the length byte claims more.
std::string TextOf(const MLItem* item, uint16_t id) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, id, &kind, &n);
    if (!v) return "<absent>";
    if (n == 0) return "";
    return std::string(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], n - 1));
}
// The bytes go in as raw data, which lets tests add malformed records too. ASSERT_TRUE returns
// from this helper only, so the calling test runs on after a failure.
void Append(MLItem* item, const std::vector<uint8_t>& r) {
    ASSERT_TRUE(MLItem::AppendFieldBytes(item, r.data(), r.size()));
}
// Copies the data, so a snapshot taken before a change can be compared with the item after it.
std::vector<uint8_t> Bytes(const MLItem& item) {
    const uint8_t* d = MLItem::GetFieldData(&item);
    return std::vector<uint8_t>(d, d + MLItem::GetFieldDataLength(&item));
}

TEST(MLItemIndex, DuplicateIdsFindTheFirstAndReplaceOnlyIt) {
    MLItem item;
    Append(&item, Record(9, 0, Text("first")));
    Append(&item, Record(5, 14, {0, 0, 0, 7}));
    Append(&item, Record(9, 0, Text("second")));
    EXPECT_EQ(MLItem::FieldCount(&item), 3);
    EXPECT_EQ(TextOf(&item, 9), "first");
    // The 7 is the length byte plus six characters. That is one byte more than the old value, so
    // the records behind it have to move.
    ASSERT_TRUE(MLItem::PutFieldRecord(&item, 9, Text("FIRST!").data(), 7, 0));
    EXPECT_EQ(TextOf(&item, 9), "FIRST!");
    // The second record of the id stays, in its place after the first.
    int32_t pos = MLItem::FindFieldIndex(&item, 9);
    ASSERT_GE(pos, 0);
    const uint8_t* next = MLItem::GetFieldAt(&item, pos + 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(ZPGetBE16(next), 9);
    // GetFieldAt points at the record's header, so the characters start after six header bytes and
    // the length byte, at offset 7.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(next + 7), 6), "second");
    EXPECT_EQ(MLItem::GetFieldLong(&item, 5), 7);
}

TEST(MLItemIndex, ReplacementsOfOtherLengthsKeepEveryFieldReadable) {
    struct Case {
        const char* name;
        // The long value is cut to 200 bytes because its length has to fit the length byte.
        std::string value;
    } cases[] = {{"same length", "abc"}, {"longer", std::string(300, 'x').substr(0, 200)}, {"shorter", "z"},
                 {"empty", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem item;
        Append(&item, Record(1, 14, {0, 0, 0, 1}));
        Append(&item, Record(9, 0, Text("abc")));
        Append(&item, Record(40, 14, {0, 0, 1, 0}));
        Append(&item, Record(8010, 0, Text("name")));
        ASSERT_EQ(MLItem::FieldCount(&item), 4);  // built before the change
        // An empty text still has its length byte, so the field stays present with a one-byte
        // value and TextOf gives "" rather than "<absent>".
        std::vector<uint8_t> v = Text(c.value);
        ASSERT_TRUE(MLItem::PutFieldRecord(&item, 9, v.data(), v.size(), 0));
        EXPECT_EQ(TextOf(&item, 9), c.value);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 1), 1);
        // The bytes 0, 0, 1, 0 read big-endian are 256. This record lies behind the replaced one,
        // so a wrong shift of the data would show here.
        EXPECT_EQ(MLItem::GetFieldLong(&item, 40), 256);
        EXPECT_EQ(TextOf(&item, 8010), "name");
        EXPECT_EQ(MLItem::FieldCount(&item), 4);
    }
}

TEST(MLItemIndex, BadStoredLengthEndsTheIndexAndEarlierRecordsStay) {
    struct Case {
        const char* name;
        // A stored length of 0 or 1 cannot cover the two kind bytes. A length of 40 still runs
        // past the end with record 4 appended, since only 14 bytes follow the length field.
        std::vector<uint8_t> tail;
    } cases[] = {
        {"stored length 0", {0, 7, 0, 0, 0, 14}},
        {"stored length 1", {0, 7, 0, 1, 0}},
        {"past the data", {0, 7, 0, 40, 0, 14, 1, 2}},
        {"three bytes left", {0, 7, 0}},
        {"long form cut short", {0, 0, 0, 7, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem item;
        Append(&item, Record(3, 14, {0, 0, 0, 3}));
        Append(&item, c.tail);
        Append(&item, Record(4, 14, {0, 0, 0, 4}));  // behind the bad record: never indexed
        // A bad record does not make the build fail: it returns 0 as usual and the index simply
        // stops before that record.
        EXPECT_EQ(MLItem::BuildIndex(&item), 0);
        EXPECT_EQ(MLItem::FieldCount(&item), 1);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 3), 3);
        EXPECT_EQ(MLItem::FindField(&item, 7, nullptr, nullptr), nullptr);
        EXPECT_EQ(MLItem::FindField(&item, 4, nullptr, nullptr), nullptr);
    }
}

TEST(MLItemIndex, EmptyDataHasNoFields) {
    MLItem item;
    EXPECT_EQ(MLItem::FieldCount(&item), 0);
    EXPECT_EQ(MLItem::GetFieldAt(&item, 0), nullptr);
    // A negative position gives null just like one past the end.
    EXPECT_EQ(MLItem::GetFieldAt(&item, -1), nullptr);
    EXPECT_EQ(MLItem::GetFieldLong(&item, 9), 0);
    // For a missing field GetFieldPtr gives a readable zero byte instead of null, so callers can
    // take it as an empty length-first text.
    EXPECT_EQ(MLItem::GetFieldPtr(&item, 9)[0], 0);
}

TEST(MLItemStore, ValueOverTheStoredLengthIsRefusedAndTheItemUnchanged) {
    MLItem item;
    Append(&item, Record(9, 0, Text("keep")));
    std::vector<uint8_t> before = Bytes(item);
    // One byte over the limit. The stored length is 16 bits wide and includes the two kind bytes,
    // which leaves 65533 for the value.
    std::vector<uint8_t> big(MLItem::kMaxFieldValue + 1, 'a');
    // Id 9 exists and id 12 does not, so both replacing and adding a record are shown to refuse
    // the value and leave the data as it was.
    EXPECT_FALSE(MLItem::PutFieldRecord(&item, 9, big.data(), big.size(), 100));
    EXPECT_FALSE(MLItem::PutFieldRecord(&item, 12, big.data(), big.size(), 100));
    EXPECT_EQ(Bytes(item), before);
    EXPECT_EQ(TextOf(&item, 9), "keep");
    // The largest value that fits is stored whole, with stored length 65535.
    big.pop_back();
    ASSERT_TRUE(MLItem::PutFieldRecord(&item, 12, big.data(), big.size(), 100));
    // GetFieldLength gives the length of the value alone, without the two kind bytes that the
    // stored length includes.
    EXPECT_EQ(MLItem::GetFieldLength(&item, 12), MLItem::kMaxFieldValue);
    EXPECT_EQ(TextOf(&item, 9), "keep");
}

TEST(MLItemStore, TypedValuesReadByKind) {
    MLItem item;
    Append(&item, Record(1, 6, {0xFF, 0xFE}));          // -2
    Append(&item, Record(2, 7, {0x01, 0x00}));          // 256
    Append(&item, Record(3, 14, {0xFF, 0xFF, 0xFF, 0xFF}));  // -1
    Append(&item, Record(4, 0, Text("123")));
    // 2.5 and -0.75 have exact binary forms in float and double, so the checks below see no
    // rounding from either type.
    ASSERT_TRUE(MLItem::SetFieldDouble(&item, 5, 2.5));
    ASSERT_TRUE(MLItem::SetFieldFloat(&item, 6, -0.75f));
    struct Case {
        // The getters go by the stored kind and do not convert freely: text "123" reads as 0, and
        // a real read as a long gives 0, not its whole part. The missing id 99 reads as 0 as well.
        uint16_t id;
        int32_t asLong;
        double asDouble;
    } cases[] = {{1, -2, -2}, {2, 256, 256}, {3, -1, -1}, {4, 0, 0}, {5, 0, 2.5}, {6, 0, -0.75}, {99, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(MLItem::GetFieldLong(&item, c.id), c.asLong);
        EXPECT_DOUBLE_EQ(MLItem::GetFieldDouble(&item, c.id), c.asDouble);
        EXPECT_FLOAT_EQ(MLItem::GetFieldFloat(&item, c.id), float(c.asDouble));
    }
    // Reals are stored big-endian.
    const uint8_t* v = MLItem::FindField(&item, 5, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    // 2.5 as an IEEE double is 0x4004000000000000, so with the high byte first the value starts 40
    // 04.
    EXPECT_EQ(v[0], 0x40);
    EXPECT_EQ(v[1], 0x04);
}

TEST(MLItemStore, IdPairsAreWrittenHighWordFirst) {
    MLItem item;
    // The low word is the first argument and the high word the second.
    ASSERT_TRUE(MLItem::SetThreadID64(&item, 0x11223344, 0x55667788));
    ASSERT_TRUE(MLItem::SetMessageID64(&item, 7, 9));
    EXPECT_EQ(MLItem::GetThreadID(&item), 0x11223344u);
    EXPECT_EQ(MLItem::GetThreadIDHigh(&item), 0x55667788u);
    EXPECT_EQ(MLItem::GetMessageID(&item), 7u);
    EXPECT_EQ(MLItem::GetMessageIDHigh(&item), 9u);
    // Setting the pair again has to replace the record. A lookup finds the first record of an id,
    // so a second one added behind it would leave the old values showing.
    ASSERT_TRUE(MLItem::SetThreadID64(&item, 1, 2));
    EXPECT_EQ(MLItem::GetThreadID(&item), 1u);
    EXPECT_EQ(MLItem::GetThreadIDHigh(&item), 2u);
}

TEST(MLItemConvert, LongNameIsCutAtAWholeCharacterWithItsLength) {
    // 200 characters of Mac Roman 0x8A (a-umlaut) are 400 bytes of UTF-8; the name keeps the
    // whole characters within 255 bytes and says so in its length byte.
    struct Case {
        // The 0x8A character takes two bytes in UTF-8, so 127 of them make 254 and a 128th would
        // pass 255. Byte 0xA5 is the bullet, three bytes in UTF-8, so three of them give 9; 255
        // plain letters fit exactly.
        int count;
        uint8_t byte;
        size_t expectedBytes;
    } cases[] = {{200, 0x8A, 254}, {127, 0x8A, 254}, {100, 0x8A, 200}, {255, 'a', 255}, {3, 0xA5, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        MLItem item;
        // Code page 10000 is Mac Roman and 65001, the target below, is UTF-8. The item must know
        // its source page before the conversion.
        item.codePage = 10000;
        std::vector<uint8_t> v(1, uint8_t(c.count));
        v.insert(v.end(), size_t(c.count), c.byte);
        Append(&item, Record(9, 0, v));
        // A record behind the text shows that the stored length was updated along with the value;
        // otherwise this field could not be found afterwards.
        Append(&item, Record(40, 14, {0, 0, 0, 5}));
        ASSERT_TRUE(MLItem::ConvertText(&item, 65001));
        uint32_t n = 0;
        const uint8_t* p = MLItem::FindField(&item, 9, nullptr, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(size_t(p[0]), c.expectedBytes);
        EXPECT_EQ(n, c.expectedBytes + 1);
        // Only whole UTF-8 sequences: the last byte is never a lead byte.
        if (c.expectedBytes) EXPECT_NE(p[c.expectedBytes] & 0xC0, 0xC0);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 40), 5);
    }
}

TEST(MLItemConvert, PendingConversionRunsAtTheIndexBuildAndKeepsRecordOrder) {
    MLItem item;
    item.codePage = 10000;
    Append(&item, Record(8018, 0, Text("\x8A" "1")));
    Append(&item, Record(8018, 0, Text("b2")));
    // This value has no length byte and ends with a zero, so the conversion has to handle that
    // form of text too.
    Append(&item, Record(100, 100, {0x8A, 'z', 0}));
    item.convertPending = true;
    // No call to ConvertText is needed: the first lookup builds the index, and that build converts
    // the text because the flag is set.
    EXPECT_EQ(TextOf(&item, 8018), "\xC3\xA4" "1");
    int32_t pos = MLItem::FindFieldIndex(&item, 8018);
    const uint8_t* second = MLItem::GetFieldAt(&item, pos + 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 7), 2), "b2");
    const uint8_t* z = MLItem::FindField(&item, 100, nullptr, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(z), "\xC3\xA4z");
    // The flag is cleared by the conversion, so a later index build does not convert the UTF-8
    // text a second time.
    EXPECT_FALSE(item.convertPending);
}

TEST(MLItemCompare, LengthsThenTypeBlocksThenData) {
    MLItem a, b;
    Append(&a, Record(9, 0, Text("abc")));
    Append(&b, Record(9, 0, Text("abcd")));
    // The records take 10 and 11 bytes, so the result is 11 - 10 = 1: the item with less data
    // gives the positive result.
    EXPECT_EQ(MLItem::Compare(&a, &b), 1);   // other's length minus this one's
    EXPECT_EQ(MLItem::Compare(&b, &a), -1);
    // The copy has the same data and type block. Changing one byte of the block afterwards leaves
    // that block alone to decide the result.
    MLItem c = a;
    EXPECT_EQ(MLItem::Compare(&a, &c), 0);
    c.typeBlock[3] = 1;
    EXPECT_LT(MLItem::Compare(&a, &c), 0);
}

TEST(MLItemFolders, FolderIdsFromAStartPosition) {
    MLItem item;
    for (uint32_t i = 0; i < 5; i++) {
        // Each value is eight bytes, high word first: i in the upper half and 100 + i in the
        // lower. The five records share one id, so the call has to walk all of them.
        std::vector<uint8_t> v(8);
        ZPPutBE32(v.data(), i);
        ZPPutBE32(v.data() + 4, 100 + i);
        Append(&item, Record(8131, 122, v));
    }
    uint64_t out[3] = {};
    // Starting at position 2 with room for three fills out from records 2, 3 and 4. The return
    // value is the number of ids in the item, 5, not the number written.
    EXPECT_EQ(MLItem::GetFolderIDs(&item, out, 3, 2), 5);
    EXPECT_EQ(out[0], (uint64_t(2) << 32) | 102);
    EXPECT_EQ(out[2], (uint64_t(4) << 32) | 104);
}

TEST(MLItemStats, CountersByKindAndFlags) {
    struct Case {
        const char* name;
        uint8_t type, sub;
        uint16_t flags;
        bool counting;
        // A pointer to member lets each row name the one counter it checks, so several rows can
        // look at different counters for the same input.
        uint32_t ListStats::*counter;
        uint32_t expected;
    } cases[] = {
        {"deleted adds to Hidden", 4, 0, 0x10, true, &ListStats::Hidden, 1},
        {"deleted counted hidden", 4, 0, 0x10, true, &ListStats::HiddenCounted, 1},
        {"deleted not counted", 4, 0, 0x10, true, &ListStats::Counted, 0},
        {"deleted unread is not UnreadAll", 4, 0, 0x90, true, &ListStats::UnreadAll, 0},
        {"left out", 4, 0, 0x01, true, &ListStats::Considered, 0},
        {"message", 4, 0, 0, true, &ListStats::Messages, 1},
        {"calendar", 1, 21, 0, true, &ListStats::Calendars, 1},
        {"shared container", 2, 0, 0x1000, true, &ListStats::SharedContainers, 1},
        {"plain container", 24, 0, 0, true, &ListStats::PlainContainers, 1},
        {"unread not counting", 4, 0, 0x80, false, &ListStats::UnreadAll, 1},
        {"unread not counting, counted", 4, 0, 0x80, false, &ListStats::UnreadCounted, 0},
        {"unsent", 4, 0, 0x4028, true, &ListStats::Unsent, 1},
        {"sendable", 4, 0, 0x4008, true, &ListStats::Sendable, 1},
        {"outgoing is not NotOutgoing", 4, 0, 0x0008, true, &ListStats::NotOutgoing, 0},
        {"file not uploaded", 6, 0, 0x0400, true, &ListStats::Uploaded, 0},
        {"uploaded", 6, 0, 0, true, &ListStats::Uploaded, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem item;
        item.ObjType = c.type;
        item.SubType = c.sub;
        MLItem::SetStatus(&item, c.flags);
        // The call adds to the counters it is given, so they start from zero for each case and
        // hold the share of this one item.
        ListStats s{};
        MLItemAddToStats(&item, &s, c.counting, false);
        EXPECT_EQ(s.*c.counter, c.expected);
    }
}

TEST(MLItemStats, TasksAndHiddenInstantMessagingFolders) {
    MLItem task;
    task.ObjType = 12;
    MLItem::SetFieldLong(&task, 1011, 1);
    ListStats s{};
    // With the last argument true the item goes into the task counters and leaves Messages alone;
    // the second call below passes false and the same item counts as a message.
    MLItemAddToStats(&task, &s, true, true);
    EXPECT_EQ(s.TaskItems, 1u);
    EXPECT_EQ(s.TaskForms, 1u);
    EXPECT_EQ(s.Messages, 0u);
    ListStats t{};
    MLItemAddToStats(&task, &t, true, false);  // tasks not told apart
    EXPECT_EQ(t.Messages, 1u);
    MLItem im;
    im.ObjType = 1;
    im.SubType = 71;
    MLItem::SetFieldLong(&im, 8133, 0);
    ListStats u{};
    MLItemAddToStats(&im, &u, true, false);
    // The folder is counted as hidden instead of as a conference, so both counters are checked.
    EXPECT_EQ(u.Hidden, 1u);
    EXPECT_EQ(u.Conferences, 0u);
}

}  // namespace
