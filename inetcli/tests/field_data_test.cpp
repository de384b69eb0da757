// Field data blocks: the byte format of both headers, numbers turned big-endian, and the reader's
// answers to partial and malformed records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inet_test_util.h"
#include "inetcli/field_data.h"

namespace {

using inettest::Hex;

struct Block {
    FieldDataBlock b;
    Block() { FieldDataBlockInit(&b); }
    ~Block() { FieldDataBlockDispose(&b); }
    std::vector<uint8_t> Bytes() {
        uint32_t n = 0;
        const uint8_t* p = FieldDataBlockTrim(&b, &n);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
    // A reader over exactly these bytes.
    void Load(const std::vector<uint8_t>& bytes) {
        ZPHandle h = 0;
        ASSERT_EQ(ZPPtrToHandle(bytes.data(), &h, bytes.size()), 0);
        FieldDataBlockAttach(&b, &h);
        EXPECT_EQ(h, 0u);
    }
};

TEST(FieldDataBlock, ShortHeaderText) {
    Block k;
    const uint8_t hello[] = {5, 'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(AddFieldDataRecord(&k.b, 8010, 0, 0, sizeof hello, hello), 1);
    EXPECT_EQ(k.Bytes(), Hex("1F4A 0008 0000 0568656C6C6F"));
}

TEST(FieldDataBlock, LongHeaderNumberRoundTrip) {
    Block k;
    uint32_t number = 0x01020304;  // host order in, big-endian out
    ASSERT_EQ(AddFieldDataRecord(&k.b, 39, 2, 14, 4, &number), 1);
    EXPECT_EQ(k.Bytes(), Hex("0000 0027 00000002 00000006 000E 01020304"));
    k.b.readPosition = 0;
    int16_t id = 0, type = 0;
    int32_t index = 0;
    uint32_t n = 0;
    const uint8_t* v = ReadFieldDataRecord(&k.b, &id, &index, &type, &n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(id, 39);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(type, 14);
    EXPECT_EQ(n, 4u);
    uint32_t back;
    memcpy(&back, v, 4);
    EXPECT_EQ(back, 0x01020304u);
    EXPECT_EQ(ReadFieldDataRecord(&k.b, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(k.b.readError, 0u);
}

TEST(FieldDataBlock, HeaderChoice) {
    struct Case {
        int16_t id;
        int32_t index;
        uint32_t length;
        size_t header;
    } cases[] = {{0, 0, 1, 12}, {5, 1, 1, 12}, {5, 0, 65533, 4}, {5, 0, 65534, 12}, {-2, 0, 3, 4}};
    for (auto& c : cases) {
        Block k;
        std::vector<uint8_t> data(c.length, 0x5A);
        ASSERT_EQ(AddFieldDataRecord(&k.b, c.id, c.index, 122, c.length, data.data()), 1);
        auto bytes = k.Bytes();
        ASSERT_EQ(bytes.size(), c.header + 2 + c.length) << c.id << "/" << c.length;
        if (c.header == 4) {
            EXPECT_EQ(bytes[2] << 8 | bytes[3], int(c.length + 2));
        } else {
            EXPECT_EQ(bytes[0] | bytes[1], 0);
            EXPECT_EQ(uint32_t(bytes[8]) << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11], c.length + 2);
        }
        k.b.readPosition = 0;
        int16_t id;
        int32_t index;
        uint32_t n;
        const uint8_t* v = ReadFieldDataRecord(&k.b, &id, &index, nullptr, &n);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(n, c.length);
        EXPECT_EQ(v[c.length - 1], 0x5A);
    }
}

TEST(FieldDataBlock, NumbersSwappedOnlyAtTheirWidth) {
    Block k;
    uint16_t s = 0x1234;
    uint8_t three[3] = {1, 2, 3};
    ASSERT_EQ(AddFieldDataRecord(&k.b, 7, 0, 7, 2, &s), 1);
    ASSERT_EQ(AddFieldDataRecord(&k.b, 8, 0, 7, 3, three), 1);
    ASSERT_EQ(AddFieldDataRecord(&k.b, 9, 0, 133, 2, &s), 1);
    EXPECT_EQ(k.Bytes(), Hex("0007 0004 0007 1234  0008 0005 0007 010203  0009 0004 0085 1234"));
    k.b.readPosition = 0;
    uint32_t n;
    const uint8_t* v = ReadFieldDataRecord(&k.b, nullptr, nullptr, nullptr, &n);
    uint16_t back;
    memcpy(&back, v, 2);
    EXPECT_EQ(back, 0x1234);
    v = ReadFieldDataRecord(&k.b, nullptr, nullptr, nullptr, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(v, k.b.data + 8 + 6);  // a pointer into the block, unswapped
    EXPECT_EQ(memcmp(v, three, 3), 0);
}

TEST(FieldDataBlock, ReaderEnds) {
    struct Case {
        const char* name;
        const char* bytes;
        int records;
        uint32_t error;
    } cases[] = {
        {"partial header after a record", "0001 0003 0000 41  0002 00", 1, 0},
        {"zero word with less than 12 bytes", "0001 0003 0000 41  0000 0002 00", 1, 0},
        {"length past the block", "0001 0009 0000 41", 0, 1},
        {"record length 0", "0001 0000 0000", 0, 1},
        {"record length 1", "0001 0001 0000", 0, 1},
        {"long length past the block", "0000 0001 00000000 FFFFFFF0 0000", 0, 1},
        {"empty block", "", 0, 0},
    };
    for (auto& c : cases) {
        Block k;
        auto bytes = Hex(c.bytes);
        if (bytes.empty()) {
            EXPECT_EQ(ReadFieldDataRecord(&k.b, nullptr, nullptr, nullptr, nullptr), nullptr);
            continue;
        }
        k.Load(bytes);
        int n = 0;
        while (ReadFieldDataRecord(&k.b, nullptr, nullptr, nullptr, nullptr)) n++;
        EXPECT_EQ(n, c.records) << c.name;
        EXPECT_EQ(k.b.readError, c.error) << c.name;
        // A malformed block keeps failing.
        EXPECT_EQ(ReadFieldDataRecord(&k.b, nullptr, nullptr, nullptr, nullptr), nullptr);
    }
}

TEST(FieldDataBlock, ManyRecordsAndHandleCopies) {
    Block k;
    for (int i = 0; i < 500; i++) {
        std::string text = "value " + std::to_string(i);
        ASSERT_EQ(AddFieldDataRecord(&k.b, int16_t(1000 + i), i % 3, 100, uint32_t(text.size()), text.data()), 1);
    }
    ZPHandle h = GetFieldDataHandle(&k.b);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(k.b.allocated, k.b.used);
    k.b.readPosition = 0;
    for (int i = 0; i < 500; i++) {
        int16_t id, type;
        int32_t index;
        ZPHandle v = ReadFieldDataRecordHandle(&k.b, &id, &index, &type);
        ASSERT_NE(v, 0u) << i;
        std::string text = "value " + std::to_string(i);
        ASSERT_EQ(ZPGetHandleSize64(v), text.size());
        uint8_t state;
        EXPECT_EQ(memcmp(ZPLockHandle(v, &state), text.data(), text.size()), 0);
        ZPUnlockHandle(v, state);
        ZPDisposeHandle(v);
        EXPECT_EQ(id, 1000 + i);
        EXPECT_EQ(index, i % 3);
        EXPECT_EQ(type, 100);
    }
    EXPECT_EQ(ReadFieldDataRecordHandle(&k.b, nullptr, nullptr, nullptr), 0u);
}

TEST(FieldDataBlock, RecordFromHandle) {
    Block k;
    ZPHandle h = 0;
    ASSERT_EQ(ZPPtrToHandle("abc", &h, 3), 0);
    ASSERT_EQ(AddFieldDataRecordFromHandle(&k.b, 12, 0, 122, h), 1);
    ZPDisposeHandle(h);
    EXPECT_EQ(k.Bytes(), Hex("000C 0005 007A 616263"));
    EXPECT_EQ(AddFieldDataRecordFromHandle(&k.b, 12, 0, 122, 0), 0);
}

}  // namespace
