// The data pool of styled text: adding, finding and reading records, their texts converted
// between character sets (checked against glibc iconv), the length words in stored order, and the
// handle helpers of the document tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc_iconv.h"
#include "doc/datapool.h"

namespace {

using docref::Iconv;

// Scope guard around one pool. The 20000 defaults on both sides of Get and Add keep bytes
// unconverted, so a test that names no code page sees exactly what is stored.
struct Pool {
    tDataPool p;
    Pool() { PoolInit(&p); }
    ~Pool() { PoolDispose(&p); }
    std::string Get(int32_t id, uint16_t from = 20000, uint16_t to = 20000) {
        ZPHandle h = 0;
        // A refused id gives a marker text, which keeps it apart from an empty record, whose
        // result is "".
        if (!PoolGetHandle(id, &h, &p, from, to)) return "<missing>";
        std::string s(ZPGetHandleSize64(h), '\0');
        uint64_t n = s.size();
        if (n) ZPGetHandleData64(h, s.data(), &n);
        // PoolGetHandle hands over a handle that the caller must dispose of.
        ZPDisposeHandle(h);
        return s;
    }
    int32_t Add(const std::string& s, uint16_t from = 20000, uint16_t to = 20000) {
        // Ids are positions in the pool, so the record just added has id count - 1, read after
        // PoolAdd has raised the count. A refused add gives -1.
        return PoolAdd(s.data(), uint32_t(s.size()), &p, from, to) ? p.count - 1 : -1;
    }
};

// Big-endian bytes of a 32-bit word.
std::string BE(uint32_t v) {
    // The braced list builds four chars whatever their values, so zero bytes survive: BE(3) is 00
    // 00 00 03.
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

}  // namespace

TEST(DataPool, FirstAddCreatesBothHandlesAndIdsFollowTheOrder) {
    Pool pool;
    EXPECT_EQ(0u, pool.p.data);
    EXPECT_EQ(0, pool.Add("Arial"));
    EXPECT_NE(0u, pool.p.data);
    EXPECT_NE(0u, pool.p.index);
    EXPECT_EQ(1, pool.Add(std::string("\0\x01\x02", 3)));
    EXPECT_EQ(2, pool.Add(""));
    // Each record costs a 4-byte length word plus its bytes, and the empty one costs its word
    // alone: 12 + 5 + 3 = 20.
    EXPECT_EQ(3 * 4u + 5 + 3, pool.p.size);
    EXPECT_EQ("Arial", pool.Get(0));
    EXPECT_EQ(std::string("\0\x01\x02", 3), pool.Get(1));
    EXPECT_EQ("", pool.Get(2));
    EXPECT_EQ(3, PoolRecordLength(1, &pool.p));
    EXPECT_EQ(-1, PoolRecordLength(3, &pool.p));
    // A null source with a nonzero length is refused and must not raise the count.
    EXPECT_FALSE(PoolAdd(nullptr, 3, &pool.p, 20000, 20000));
    EXPECT_EQ(3, pool.p.count);
}

TEST(DataPool, FindRefusesIdsOutsideAndRecordsRunningPastTheSize) {
    Pool pool;
    pool.Add("abc");
    pool.Add("defg");
    tPoolView v;
    ASSERT_TRUE(PoolLock(&v, &pool.p));
    EXPECT_EQ(nullptr, PoolFind(-1, &v));
    EXPECT_EQ(nullptr, PoolFind(2, &v));
    EXPECT_NE(nullptr, PoolFind(1, &v));
    // The last record's length word claims more bytes than remain.
    const uint32_t big = 5;
    // Offset 7 is the second length word: the first record takes 4 + 3 bytes. Only the 4 bytes of
    // "defg" follow it, so a length of 5 overruns by one. The offset is unaligned, hence memcpy.
    std::memcpy(v.data + 7, &big, 4);
    EXPECT_EQ(nullptr, PoolFind(1, &v));
    PoolUnlock(&v, &pool.p);
    tDataPool empty;
    PoolInit(&empty);
    EXPECT_FALSE(PoolLock(&v, &empty));
}

TEST(DataPool, StringsBlocksAndCopies) {
    Pool pool;
    pool.Add(std::string("name\0", 5));
    pool.Add("word");
    pool.Add("");
    char* s = nullptr;
    // The result counts the terminating NUL. "name" is stored with its own and stays at 5, "word"
    // is stored as 4 bytes and gains one, and the empty record gives 1.
    EXPECT_EQ(5, PoolGetString(0, &s, &pool.p));
    EXPECT_STREQ("name", s);
    ZPDisposePtrAndClear(s);
    EXPECT_EQ(5, PoolGetString(1, &s, &pool.p));
    EXPECT_STREQ("word", s);
    ZPDisposePtrAndClear(s);
    EXPECT_EQ(1, PoolGetString(2, &s, &pool.p));
    EXPECT_STREQ("", s);
    ZPDisposePtrAndClear(s);
    EXPECT_EQ(-1, PoolGetString(3, &s, &pool.p));
    EXPECT_EQ(nullptr, s);
    uint8_t* b = nullptr;
    // Blocks get no terminator, so an empty record has length 0 and a null pointer.
    EXPECT_EQ(0, PoolGetBlock(2, &b, &pool.p));
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(4, PoolGetBlock(1, &b, &pool.p));
    EXPECT_EQ(0, std::memcmp(b, "word", 4));
    ZPDisposePtrAndClear(b);
    char buf[8] = {0};
    // The copy stops at the room given and returns the bytes copied, not the record's length of 4.
    EXPECT_EQ(2, PoolCopyOut(1, buf, 2, &pool.p));
    EXPECT_EQ(std::string("wo"), std::string(buf, 2));
    EXPECT_EQ(-1, PoolCopyOut(1, nullptr, 2, &pool.p));
    EXPECT_EQ(-1, PoolCopyOut(1, buf, -1, &pool.p));
    EXPECT_EQ(-1, PoolCopyOut(9, buf, 8, &pool.p));
    EXPECT_TRUE(PoolStringEquals(0, "name", &pool.p));
    EXPECT_FALSE(PoolStringEquals(1, "word", &pool.p));  // stored without its NUL
    EXPECT_TRUE(PoolDataEquals(1, "word", 4, &pool.p));
    // Id -1 stands for no string: it equals a null pointer and nothing else here.
    EXPECT_TRUE(PoolStringEquals(-1, nullptr, &pool.p));
    EXPECT_FALSE(PoolStringEquals(-1, "x", &pool.p));
}

// Texts added converted into a pool of another code page, and read back, equal iconv's.
TEST(DataPool, ConvertedTextsEqualIconv) {
    InitCharsets();
    // The literal is split after \x9F because the following "e" would otherwise be read as another
    // hex digit of the escape.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e, caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve";
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87 text";
    const struct {
        uint16_t cp;
        const char* iconvName;
        std::string text;  // UTF-8
    } pages[] = {
        {1252, "WINDOWS-1252", utf8},
        {932, "CP932", japanese},
        {1200, "UTF-16LE", utf8 + " " + japanese},
        {65001, "UTF-8", utf8 + japanese},
    };
    for (const auto& pg : pages) {
        std::string want;
        ASSERT_TRUE(Iconv(pg.iconvName, "UTF-8", pg.text, &want)) << pg.iconvName;
        Pool pool;
        // Into a pool held in the page, from UTF-8; the length word holds the converted length.
        const int32_t id = pool.Add(pg.text, 65001, pg.cp);
        ASSERT_EQ(0, id);
        EXPECT_EQ(int32_t(want.size()), PoolRecordLength(id, &pool.p)) << pg.iconvName;
        EXPECT_EQ(want, pool.Get(id)) << pg.iconvName;
        // And back out to UTF-8.
        EXPECT_EQ(pg.text, pool.Get(id, pg.cp, 65001)) << pg.iconvName;
        std::vector<char> small(4);
        // The limit counts converted bytes and may fall inside a character: for the Japanese text
        // the four bytes are one whole 3-byte character and the first byte of the next.
        EXPECT_EQ(4, PoolCopyOut(id, small.data(), 4, &pool.p, pg.cp, 65001));
        EXPECT_EQ(pg.text.substr(0, 4), std::string(small.data(), 4));
    }
}

// Shifted forms need more room than their source; no text may come back cut.
TEST(DataPool, ShiftedFormsAreNeverCut) {
    InitCharsets();
    const struct {
        uint16_t cp;
        const char* iconvName;
        std::string text;
    } pages[] = {
        {65000, "UTF-7", "\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB9 x\xC3\xA9"},
        {20002, "ISO-2022-JP", "\xE6\x97\xA5\xE6\x9C\xAC a\xE6\x96\x87\xE6\x97\xA5\xE6\x9C\xAC"},
        {1200, "UTF-16LE", "ab"},
        {12000, "UTF-32LE", "a"},
    };
    for (const auto& pg : pages) {
        Pool pool;
        const int32_t id = pool.Add(pg.text, 65001, pg.cp);
        ASSERT_EQ(0, id);
        // Read without conversion, these are the pool's raw bytes. iconv then decodes them on its
        // own, so a cut in the stored form can't be hidden by a matching cut on the way back.
        const std::string stored = pool.Get(id);
        EXPECT_GT(stored.size(), pg.text.size()) << pg.iconvName;
        std::string back;
        ASSERT_TRUE(Iconv("UTF-8", pg.iconvName, stored, &back)) << pg.iconvName;
        EXPECT_EQ(pg.text, back) << pg.iconvName;
    }
}

TEST(DataPool, DefaultPageAndEqualEightBitPagesCopyBytes) {
    InitCharsets();
    // These bytes are not valid UTF-8, so a real conversion involving 65001 could not return them
    // unchanged.
    const std::string bytes = "caf\xE9 \xFF\x01";
    Pool pool;
    pool.Add(bytes, 20000, 65001);
    pool.Add(bytes, 1252, 1252);
    pool.Add(bytes, 65001, 20000);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(bytes, pool.Get(i)) << i;
    EXPECT_FALSE(PoolConverts(1252, 1252));
    // Equal pages skip conversion for 1252 but not for UTF-8.
    EXPECT_TRUE(PoolConverts(65001, 65001));
    EXPECT_FALSE(PoolConverts(20000, 1252));
}

TEST(DataPool, ConvertPoolTextKeepsTheIdOnlyWhenTheLengthStays) {
    InitCharsets();
    Pool pool;
    pool.Add("plain");
    pool.Add("caf\xE9");
    const uint64_t sizeBefore = pool.p.size;
    EXPECT_EQ(0, ConvertPoolText(0, 1252, 65001, &pool.p));  // ASCII: same length, same id
    EXPECT_EQ(sizeBefore, pool.p.size);
    // The single byte E9 becomes C3 A9, so 4 bytes grow to 5 and no longer fit in place. The text
    // is appended under a new id, which the caller must store.
    const int32_t moved = ConvertPoolText(1, 1252, 65001, &pool.p);
    EXPECT_EQ(2, moved);
    EXPECT_EQ("caf\xC3\xA9", pool.Get(moved));
    EXPECT_EQ("caf\xE9", pool.Get(1));  // the old record stays
    // When nothing is converted, the id passed in comes back, even one that has no record.
    EXPECT_EQ(1, ConvertPoolText(1, 20000, 65001, &pool.p));
    EXPECT_EQ(1, ConvertPoolText(1, 1252, 1252, &pool.p));
    EXPECT_EQ(7, ConvertPoolText(7, 1252, 65001, &pool.p));  // no such record
    EXPECT_EQ(3, pool.p.count);
}

TEST(DataPool, LengthWordsSwapAndCount) {
    const struct {
        const char* what;
        std::string stored;
        int32_t count;  // records walked, -1 refused
        bool swaps;
    } rows[] = {
        {"two records", BE(3) + "abc" + BE(0), 2, true},
        {"empty record last", BE(0), 1, true},
        {"last record past the size", BE(3) + "abc" + BE(9) + "xy", 2, false},
        {"cut length word", BE(1) + "a" + std::string("\0\0", 2), 2, false},
        {"negative length", BE(1) + "a" + BE(0x80000000u), -1, false},
    };
    for (const auto& r : rows) {
        Pool pool;
        ZPPtrToHandle(r.stored.data(), &pool.p.data, r.stored.size());
        pool.p.size = r.stored.size();
        // The walk counts a damaged last record too: in the third row the word claims 9 bytes and
        // 2 remain, yet the count is 2. Only the swap refuses it. A length with its top bit set
        // stops the count itself.
        EXPECT_EQ(r.count, PoolCountRecords(&pool.p, 0)) << r.what;
        if (r.count < 0) continue;
        EXPECT_EQ(r.swaps, PoolSwap(&pool.p, 1)) << r.what;
    }
    // A pool claiming more records than it holds is refused.
    Pool pool;
    const std::string two = BE(1) + "a" + BE(2) + "bc";
    ZPPtrToHandle(two.data(), &pool.p.data, two.size());
    pool.p.size = two.size();
    pool.p.count = 3;
    EXPECT_FALSE(PoolSwap(&pool.p, 1));
    // Loaded, read in native order, and back to the stored bytes.
    ZPDisposeHandle(pool.p.data);
    // Fresh bytes keep anything the refused swap did to the length words out of this part; size
    // still holds 11 from above.
    ZPPtrToHandle(two.data(), &pool.p.data, two.size());
    pool.p.count = 2;
    ASSERT_TRUE(PoolSwap(&pool.p, 1));
    // Lookups read length words in native order, so the swap has to come first.
    EXPECT_EQ("bc", pool.Get(1));
    EXPECT_EQ(2, PoolCountRecords(&pool.p, 1));
    ASSERT_TRUE(PoolSwap(&pool.p, 0));
    std::string back(two.size(), '\0');
    uint64_t n = back.size();
    ZPGetHandleData64(pool.p.data, back.data(), &n);
    EXPECT_EQ(two, back);
    tDataPool none;
    PoolInit(&none);
    EXPECT_EQ(-1, PoolCountRecords(&none, 0));
}

TEST(DataPool, HandleHelpers) {
    ZPHandle h = ZPNewHandle64(100);
    ASSERT_TRUE(HandleReserve(h, 101, 1));
    // Growth leaves slack: the 100 bytes become 110, a tenth more, although 101 would do.
    EXPECT_EQ(110u, ZPGetHandleSize64(h));
    ASSERT_TRUE(HandleReserve(h, 50, 1));
    EXPECT_EQ(110u, ZPGetHandleSize64(h));
    EXPECT_FALSE(HandleReserve(h, -1, 1));
    ASSERT_TRUE(HandleReserve(h, 30, 12));  // 9 elements of 12 held: grows to 30
    // A tenth more than 9 elements falls short of 30, so the request decides: 30 * 12 = 360.
    EXPECT_EQ(360u, ZPGetHandleSize64(h));
    ZPDisposeHandle(h);

    h = ZPNewHandle64(0);
    // The arguments after the handle are the used length, then the offset, which may not exceed
    // it. The three inserts give "cd", "cdef" and "abcdef".
    ASSERT_TRUE(HandleInsertAt(h, 0, 0, "cd", 2));
    ASSERT_TRUE(HandleInsertAt(h, 2, 2, "ef", 2));  // at the used length: appends
    ASSERT_TRUE(HandleInsertAt(h, 4, 0, "ab", 2));  // at 0: moves everything up
    EXPECT_FALSE(HandleInsertAt(h, 6, 7, "x", 1));
    // Writing at the end extends the handle to "abcdefgh". Offset 9 would leave a gap and is
    // refused, while a write of no bytes succeeds at any offset tried.
    ASSERT_TRUE(HandleWriteAt(h, 6, "gh", 2));
    EXPECT_FALSE(HandleWriteAt(h, 9, "x", 1));
    EXPECT_TRUE(HandleWriteAt(h, 99, "x", 0));
    ASSERT_TRUE(HandleDeleteAt(h, 1, 2));
    // After "bc" is removed 6 bytes remain, and 4 + 3 runs past them.
    EXPECT_FALSE(HandleDeleteAt(h, 4, 3));
    std::string s(ZPGetHandleSize64(h), '\0');
    uint64_t n = s.size();
    ZPGetHandleData64(h, s.data(), &n);
    EXPECT_EQ("adefgh", s);
    ZPHandle same = ZPHandToHand(h);
    // The result works like memcmp's: 0 means equal, 1 different, so it must not be tested as a
    // boolean.
    EXPECT_EQ(0, HandlesEqual(h, same));
    ASSERT_TRUE(HandleWriteAt(same, 0, "z", 1));
    EXPECT_EQ(1, HandlesEqual(h, same));
    EXPECT_EQ(1, HandlesEqual(h, 0));
    ZPDisposeHandle(same);
    ZPDisposeHandle(h);
}
