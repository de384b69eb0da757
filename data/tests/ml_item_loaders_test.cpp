// Loading message-list items from list, history, user, directory and monitor records: fixed
// positions, icons, and records too short for what they claim.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "zp/zp_endian.h"

namespace {

void Put16(std::vector<uint8_t>& r, size_t at, uint16_t v) { memcpy(r.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& r, size_t at, uint32_t v) { memcpy(r.data() + at, &v, 4); }
void PutP(std::vector<uint8_t>& r, size_t at, const std::string& s) {
    r[at] = uint8_t(s.size());
    memcpy(r.data() + at + 1, s.data(), s.size());
}
std::string TextOf(const MLItem* item, uint16_t id) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, id, &kind, &n);
    if (!v) return "<absent>";
    if (n == 0) return "";
    return std::string(reinterpret_cast<const char*>(v + 1), std::min<uint32_t>(v[0], n - 1));
}

TEST(MLItemLoaders, RecordsShorterThanTheirFixedPartAreRefused) {
    // Each loader with the shortest record it takes, and one byte less.
    struct Case {
        const char* name;
        size_t shortest;
        bool (*load)(MLItem*, const uint8_t*, size_t);
    } cases[] = {
        {"list data", 72, [](MLItem* i, const uint8_t* r, size_t n) { return MLItem::InitFromListData(i, r, n, 65001, true, false); }},
        {"history", 15, [](MLItem* i, const uint8_t* r, size_t n) { return MLItem::InitFromHistoryRecord(i, r, n, 65001, true, false); }},
        {"user", 12, [](MLItem* i, const uint8_t* r, size_t n) { return MLItem::InitFromUserRecord(i, r, n, 65001, true, false); }},
        {"directory", 79, [](MLItem* i, const uint8_t* r, size_t n) { return MLItem::InitFromDirectoryRecord(i, r, n, 3, 4, 55, 65001, false); }},
        {"monitor session", 117, [](MLItem* i, const uint8_t* r, size_t n) { return MLItem::InitFromMonitorRecord(i, r, n, 65001, true, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized heap blocks, so that a read past the end would be seen by the sanitizers.
        std::vector<uint8_t> full(c.shortest, 0);
        MLItem item;
        EXPECT_TRUE(c.load(&item, full.data(), full.size()));
        std::vector<uint8_t> cut(c.shortest - 1, 0);
        EXPECT_FALSE(c.load(&item, cut.data(), cut.size()));
        EXPECT_FALSE(c.load(&item, nullptr, 0));
        uint8_t none = 0;
        EXPECT_FALSE(c.load(&item, &none, 0));
    }
}

TEST(MLItemLoaders, NamesStopAtTheirAreaAndTheRecordEnd) {
    // A user record whose name claims 200 characters but whose record ends after 5 of them.
    std::vector<uint8_t> r(16, 0);
    Put16(r, 0, 7);
    Put16(r, 4, 12);
    r[11] = 200;
    memcpy(r.data() + 12, "abcd", 4);
    MLItem item;
    ASSERT_TRUE(MLItem::InitFromUserRecord(&item, r.data(), r.size(), 65001, true, false));
    EXPECT_EQ(TextOf(&item, 8010), "abcd");
    EXPECT_EQ(item.ObjID, 7);
    EXPECT_EQ(item.Index, 12);
    // A record that ends on the name's position has an empty name.
    std::vector<uint8_t> bare(12, 0);
    bare[11] = 30;
    ASSERT_TRUE(MLItem::InitFromUserRecord(&item, bare.data(), 11 + 1, 65001, true, false));
    EXPECT_EQ(TextOf(&item, 8010), "");
    // List data: the name's area ends at 64 even when its length byte says more.
    std::vector<uint8_t> list(72, 'x');
    list[24] = 90;
    Put32(list, 64, 0x54455854);
    ASSERT_TRUE(MLItem::InitFromListData(&item, list.data(), list.size(), 65001, true, false));
    EXPECT_EQ(TextOf(&item, 8010), std::string(39, 'x'));
    EXPECT_EQ(MLItem::GetFieldLong(&item, 8027), 0x54455854);
}

TEST(MLItemLoaders, HistoryIcons) {
    struct Case {
        int8_t kind;
        uint16_t icon;
    } cases[] = {{0, 9240}, {19, 9259}, {20, 9500}, {-1, 9239}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        std::vector<uint8_t> r(20, 0);
        r[8] = uint8_t(c.kind);
        Put32(r, 10, 256);
        PutP(r, 14, "hist");
        MLItem item;
        ASSERT_TRUE(MLItem::InitFromHistoryRecord(&item, r.data(), r.size(), 65001, true, false));
        EXPECT_EQ(item.icon, c.icon);
        EXPECT_EQ(item.ObjType, 13);
        uint32_t date;
        memcpy(&date, item.typeBlock + 2, 4);
        EXPECT_EQ(date, 256u);
        EXPECT_EQ(TextOf(&item, 8010), "hist");
    }
}

TEST(MLItemLoaders, MonitorSessionIconsAndFields) {
    struct Case {
        uint16_t flags;
        const char* f1000;
        uint16_t icon;
        int32_t f1003;
    } cases[] = {
        {0x1000, "", 9402, 0}, {0x0048, "", 9334, 9333}, {0x0040, "", 9331, 9333}, {0, "", 0, 0},
        {0, "x", 9331, 0},     {0x0080, "", 9330, 0},    {0x0010, "", 9335, 0},    {0x0020, "", 0, 9332},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<uint8_t> r(130, 0);
        r[8] = 2;
        r[9] = 5;
        Put16(r, 10, 0xFFFE);
        r[14] = 6;
        Put16(r, 16, c.flags);
        PutP(r, 18, "session");
        PutP(r, 42, c.f1000);
        PutP(r, 58, "subject");
        r[90] = 3;
        memcpy(r.data() + 91, "abc", 3);
        PutP(r, 116, "last");
        MLItem item;
        ASSERT_TRUE(MLItem::InitFromMonitorRecord(&item, r.data(), r.size(), 65001, true, false));
        EXPECT_EQ(item.icon, c.icon);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 1003), c.f1003);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 1002), 9312);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 1004), 5);
        EXPECT_EQ(MLItem::GetFieldLong(&item, 1001), -1);
        EXPECT_EQ(int32_t(item.UID), -2);
        EXPECT_EQ(TextOf(&item, 8010), "session");
        EXPECT_EQ(TextOf(&item, 9), "subject");
        EXPECT_EQ(TextOf(&item, 26), "abc");
        EXPECT_EQ(TextOf(&item, 1017), "last");
    }
}

TEST(MLItemLoaders, MonitorSecondLayoutReadsTenReals) {
    std::vector<uint8_t> r(192, 0);
    r[15] = 1;
    PutP(r, 16, "host");
    PutP(r, 48, "detail");
    for (int i = 0; i < 10; i++) {
        double v = i + 0.5;
        memcpy(r.data() + 112 + 8 * i, &v, 8);
    }
    MLItem item;
    ASSERT_TRUE(MLItem::InitFromMonitorRecord(&item, r.data(), r.size(), 65001, true, false));
    EXPECT_EQ(TextOf(&item, 1005), "host");
    EXPECT_EQ(TextOf(&item, 1006), "detail");
    EXPECT_DOUBLE_EQ(MLItem::GetFieldDouble(&item, 1007), 0.5);
    EXPECT_DOUBLE_EQ(MLItem::GetFieldDouble(&item, 1016), 9.5);
    EXPECT_EQ(item.icon, 0);
}

TEST(MLItemLoaders, DirectoryTextsAndLoadingIntoAStoredRow) {
    std::vector<uint8_t> r(100, 0);
    r[0] = 3;
    Put32(r, 2, 4242);
    PutP(r, 6, "Ann Example");
    PutP(r, 35, "Sales");
    PutP(r, 56, "ann");
    r[78] = 250;  // runs past the record: cut at its end
    memcpy(r.data() + 79, "ann@example.com", 15);
    MLItem item;
    MLItem::SetFieldLong(&item, 777, 1);  // an old field of the row
    ASSERT_TRUE(MLItem::InitFromDirectoryRecord(&item, r.data(), r.size(), 5, 6, 55, 65001, false));
    EXPECT_EQ(item.UID, 4242u);
    EXPECT_EQ(item.userClass, 3);
    EXPECT_EQ(item.ObjType, 55);
    EXPECT_EQ(TextOf(&item, 1029), "Ann Example");
    EXPECT_EQ(TextOf(&item, 1007), "Sales");
    EXPECT_EQ(TextOf(&item, 1011), "ann");
    EXPECT_EQ(TextOf(&item, 1009).substr(0, 15), "ann@example.com");
    EXPECT_EQ(TextOf(&item, 1009).size(), 21u);
    EXPECT_EQ(TextOf(&item, 777), "<absent>");
    // A history record loaded into a copy of a stored row (no init) keeps none of its fields.
    std::vector<uint8_t> h(20, 0);
    PutP(h, 14, "h");
    ASSERT_TRUE(MLItem::InitFromHistoryRecord(&item, h.data(), h.size(), 65001, false, false));
    EXPECT_EQ(TextOf(&item, 1029), "<absent>");
    EXPECT_EQ(TextOf(&item, 8010), "h");
}

TEST(MLItemLoaders, ObjectDataTypeRecordNeedsItsWholeLength) {
    // An object-data block: ObjID, Index, length word, then data that start like a type record
    // but end before its 22 bytes: kept as field data, the type block untouched.
    struct Case {
        const char* name;
        size_t dataLength;
        bool typeTaken;
    } cases[] = {{"whole type record", 22, true}, {"cut type record", 21, false}, {"no data", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block(10 + c.dataLength, 0);
        Put16(block, 8, uint16_t(c.dataLength | 0x8000));
        if (c.dataLength >= 4) {
            ZPPutBE16(block.data() + 10, 2);
            ZPPutBE16(block.data() + 12, 18);
        }
        if (c.dataLength >= 7) block[16] = 4;  // ObjType
        MLItem item;
        ASSERT_EQ(MLItem::InitFromObjData(&item, block.data(), int32_t(c.dataLength), 65001, true, true), 1);
        EXPECT_EQ(item.ObjType, c.typeTaken ? 4 : 0);
        EXPECT_EQ(MLItem::GetFieldDataLength(&item), c.typeTaken ? 0u : c.dataLength);
        EXPECT_EQ(MLItem::FieldCount(&item), 0);
    }
}

TEST(MLItemLoaders, ObjectDataTakesTheSizeFromTheCountWord) {
    // The type record's count word (bytes 14-15 of the type block, host order) in the unit that
    // the second byte of field 51 gives: kilobytes, a negative word megabytes, unit n 1024^(n+1).
    struct Case {
        const char* name;
        uint16_t countWord;
        int unit;  // -1: no field 51
        uint64_t size;
    } cases[] = {
        {"none", 0, -1, 0},
        {"three kilobytes", 3, -1, 3072},
        {"largest positive word", 32767, -1, 32767ull * 1024},
        {"two megabytes as a negative word", uint16_t(-2), -1, 2ull * 1048576},
        {"unit 1 in field 51", 5, 1, 5ull * 1048576},
        {"unit 0 in field 51", 7, 0, 7ull * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block(10 + 22, 0);
        ZPPutBE16(block.data() + 10, 2);
        ZPPutBE16(block.data() + 12, 18);
        block[16] = 4;  // ObjType
        std::memcpy(block.data() + 16 + 14, &c.countWord, 2);
        if (c.unit >= 0) {
            const uint8_t flags[4] = {0, uint8_t(c.unit), 0, 0};
            const size_t at = block.size();
            block.resize(at + 10);
            ZPPutBE16(block.data() + at, 51);
            ZPPutBE16(block.data() + at + 2, 6);
            ZPPutBE16(block.data() + at + 4, 122);
            std::memcpy(block.data() + at + 6, flags, 4);
        }
        const size_t dataLength = block.size() - 10;
        Put16(block, 8, uint16_t(dataLength | 0x8000));
        MLItem item;
        ASSERT_EQ(MLItem::InitFromObjData(&item, block.data(), int32_t(dataLength), 65001, true, true), 1);
        EXPECT_EQ(item.size, c.size);
    }
}

}  // namespace
