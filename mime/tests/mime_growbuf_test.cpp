// The growable buffer: the three growth modes, locking, the sticky error, take-over and close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mime/growbuf.h"

namespace {

struct Buf {
    tGrowBuf b;
    Buf(uint32_t mode, int32_t chunk) { GrowBufInit(&b, mode, chunk); }
    ~Buf() { GrowBufFree(&b); }
};

TEST(GrowBuf, ChunkModeGrowsByAQuarterSoLineByLineAppendsMoveLittle) {
    // A megabyte appended in lines of 80 bytes: one chunk more each time would resize the handle
    // 256 times, copying all it holds each time; a quarter of the size at a time does it in a
    // few dozen steps.
    Buf g(2, -1);
    std::string line(80, 'x');
    int resizes = 0;
    uint64_t last = 0;
    while (g.b.used < (1u << 20)) {
        ASSERT_EQ(GrowBufAppend(&g.b, line.data(), line.size()), 0);
        if (g.b.capacity != last) resizes++;
        last = g.b.capacity;
        ASSERT_EQ(g.b.capacity % 4096, 0u);
        ASSERT_GE(g.b.capacity, g.b.used);
        ASSERT_LE(g.b.capacity, g.b.used + g.b.used / 4 + 4096 + 80);
    }
    EXPECT_LT(resizes, 40);
    EXPECT_EQ(ZPGetHandleSize64(g.b.handle), g.b.capacity);
}

TEST(GrowBuf, ChunkModeGrowsInWholeChunks) {
    Buf g(2, -1);
    EXPECT_EQ(g.b.chunk, 4096);
    std::string ten(10, 'a'), big(5000, 'b');
    ASSERT_EQ(GrowBufAppend(&g.b, ten.data(), ten.size()), 0);
    EXPECT_EQ(g.b.capacity, 4096u);
    ASSERT_EQ(GrowBufAppend(&g.b, big.data(), big.size()), 0);
    EXPECT_EQ(g.b.capacity, 8192u);
    EXPECT_EQ(g.b.used, 5010u);
    // One append far beyond the next chunk takes as many chunks as it needs.
    std::string huge(20000, 'c');
    ASSERT_EQ(GrowBufAppend(&g.b, huge.data(), huge.size()), 0);
    EXPECT_EQ(g.b.capacity, 28672u);  // 7 chunks hold 25010 bytes
    EXPECT_EQ(ZPGetHandleSize64(g.b.handle), 28672u);
    const char* p = GrowBufLock(&g.b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), ten + big + huge);
}

TEST(GrowBuf, TenthModeGrowsByATenthOrTheAppend) {
    Buf g(1, 0);
    std::string hundred(100, 'x');
    ASSERT_EQ(GrowBufAppend(&g.b, hundred.data(), 100), 0);
    EXPECT_EQ(g.b.capacity, 100u);
    ASSERT_EQ(GrowBufAppend(&g.b, "y", 1), 0);
    EXPECT_EQ(g.b.capacity, 110u);
    std::string fifty(50, 'z');
    ASSERT_EQ(GrowBufAppend(&g.b, fifty.data(), 50), 0);
    EXPECT_EQ(g.b.capacity, 160u);
    EXPECT_EQ(g.b.used, 151u);
}

TEST(GrowBuf, ExactModeHandleMatchesContents) {
    Buf g(0, 0);
    ASSERT_EQ(GrowBufAppend(&g.b, "abc", 3), 0);
    EXPECT_EQ(ZPGetHandleSize64(g.b.handle), 3u);
    char* p = GrowBufLock(&g.b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "abc", 4), 0);  // NUL included
    EXPECT_EQ(ZPGetHandleSize64(g.b.handle), 4u);
    EXPECT_EQ(g.b.used, 3u);
    EXPECT_EQ(GrowBufLock(&g.b), p);  // a second lock gives the held pointer
    EXPECT_EQ(GrowBufUnlock(&g.b), 0);
    EXPECT_EQ(ZPGetHandleSize64(g.b.handle), 3u);
    ZPHandle h = GrowBufDetach(&g.b);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ZPGetHandleSize64(h), 3u);
    EXPECT_EQ(g.b.handle, 0u);
    EXPECT_EQ(g.b.used, 0u);
    ZPDisposeHandle(h);
}

TEST(GrowBuf, LockingAFullBufferGrowsItForTheTerminator) {
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        Buf g(mode, 8);
        ASSERT_EQ(GrowBufAppend(&g.b, "12345678", 8), 0);
        ASSERT_EQ(g.b.capacity, 8u);
        const char* p = GrowBufLock(&g.b);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, "12345678");
        EXPECT_EQ(g.b.used, 8u);
        EXPECT_GT(g.b.capacity, 8u);
    }
}

TEST(GrowBuf, EmptyBufferLocksToNull) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        Buf g(mode, -1);
        EXPECT_EQ(GrowBufLock(&g.b), nullptr);
        EXPECT_EQ(g.b.lastError, 0);
    }
}

TEST(GrowBuf, AppendWhileLockedIsRefusedWithoutTouchingTheError) {
    Buf g(2, -1);
    ASSERT_EQ(GrowBufAppend(&g.b, "ab", 2), 0);
    ASSERT_NE(GrowBufLock(&g.b), nullptr);
    EXPECT_EQ(GrowBufAppend(&g.b, "cd", 2), kGrowBufLocked);
    EXPECT_EQ(g.b.lastError, 0);
    EXPECT_EQ(g.b.used, 2u);
    EXPECT_EQ(GrowBufUnlock(&g.b), 0);
    EXPECT_EQ(GrowBufAppend(&g.b, "cd", 2), 0);
    EXPECT_STREQ(GrowBufLock(&g.b), "abcd");
}

TEST(GrowBuf, ErrorIsStickyUntilLockUnlockOrReset) {
    Buf g(1, 0);
    ASSERT_EQ(GrowBufAppend(&g.b, "ab", 2), 0);
    g.b.lastError = kGrowBufNoLock;  // as a failed lock inside an append leaves it
    EXPECT_EQ(GrowBufAppend(&g.b, "cd", 2), kGrowBufNoLock);
    EXPECT_EQ(g.b.used, 2u);
    ASSERT_NE(GrowBufLock(&g.b), nullptr);  // clears the error
    EXPECT_EQ(GrowBufUnlock(&g.b), 0);
    EXPECT_EQ(GrowBufAppend(&g.b, "cd", 2), 0);
    g.b.lastError = kGrowBufNoLock;
    GrowBufReset(&g.b);
    EXPECT_EQ(g.b.lastError, 0);
    EXPECT_EQ(g.b.handle, 0u);
    EXPECT_EQ(GrowBufAppend(&g.b, "z", 1), 0);
    EXPECT_STREQ(GrowBufLock(&g.b), "z");
}

TEST(GrowBuf, AllocSizesTheFirstHandleByMode) {
    struct Case {
        uint32_t mode;
        int32_t chunk;
        uint64_t ask, size;
    } cases[] = {{0, 0, 500, 0}, {1, 0, 500, 500}, {2, 100, 250, 300}, {2, 100, 0, 0}, {2, -1, 1, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ask);
        Buf g(c.mode, c.chunk);
        ASSERT_EQ(GrowBufAlloc(&g.b, c.ask), 0);
        EXPECT_EQ(ZPGetHandleSize64(g.b.handle), c.size);
        ZPHandle first = g.b.handle;
        EXPECT_EQ(GrowBufAlloc(&g.b, c.ask * 2 + 1), 0);  // a handle exists: nothing changes
        EXPECT_EQ(g.b.handle, first);
    }
}

TEST(GrowBuf, BytesWithNulsAreKept) {
    Buf g(0, 0);
    const char bytes[] = {'a', 0, 'b', 0};
    ASSERT_EQ(GrowBufAppend(&g.b, bytes, 4), 0);
    const char* p = GrowBufLock(&g.b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, bytes, 4), 0);
    EXPECT_EQ(g.b.used, 4u);
}

TEST(GrowBuf, ConvertedAppend) {
    char work[8];
    {
        // Equal pages: a plain append, whatever the bytes.
        Buf g(0, 0);
        ASSERT_EQ(GrowBufAppendConverted(&g.b, "\xE9t\xE9", 3, 1252, 1252, work, sizeof work), 0);
        EXPECT_STREQ(GrowBufLock(&g.b), "\xE9t\xE9");
    }
    {
        // Windows-1252 into UTF-8 through a small work area: converted piece by piece.
        Buf g(1, 0);
        std::string text;
        for (int i = 0; i < 20; i++) text += "\xE9t\xE9 ";
        ASSERT_EQ(GrowBufAppendConverted(&g.b, text.data(), text.size(), 1252, 65001, work, sizeof work), 0);
        std::string want;
        for (int i = 0; i < 20; i++) want += "\xC3\xA9t\xC3\xA9 ";
        EXPECT_EQ(std::string(GrowBufLock(&g.b)), want);
    }
    {
        // A work area too small for one converted character: nothing converts, the rest goes
        // as it is.
        Buf g(2, -1);
        char tiny[1];
        ASSERT_EQ(GrowBufAppendConverted(&g.b, "\xE9xyz", 4, 1252, 65001, tiny, sizeof tiny), 0);
        EXPECT_STREQ(GrowBufLock(&g.b), "\xE9xyz");
    }
}

TEST(GrowBuf, CloseAndTakeOver) {
    Buf g(2, -1), other(0, 0);
    ASSERT_EQ(GrowBufAppend(&g.b, "abc", 3), 0);
    GrowBufClose(&g.b);
    EXPECT_EQ(g.b.handle, 0u);
    EXPECT_EQ(GrowBufAppend(&g.b, "x", 1), kGrowBufClosed);
    EXPECT_EQ(GrowBufAlloc(&g.b, 10), kGrowBufClosed);
    EXPECT_EQ(GrowBufUnlock(&g.b), kGrowBufClosed);
    EXPECT_EQ(GrowBufLock(&g.b), nullptr);
    EXPECT_EQ(g.b.lastError, kGrowBufClosed);
    EXPECT_EQ(GrowBufDetach(&g.b), 0u);
    char work[16];
    EXPECT_EQ(GrowBufAppendConverted(&g.b, "x", 1, 1252, 65001, work, sizeof work), kGrowBufClosed);

    ASSERT_EQ(GrowBufAppend(&other.b, "hello", 5), 0);
    GrowBufTake(&g.b, &other.b);  // reopens the closed buffer with the other's contents
    EXPECT_EQ(g.b.closed, 0);
    EXPECT_EQ(g.b.mode, 0u);
    EXPECT_EQ(other.b.handle, 0u);
    EXPECT_EQ(other.b.used, 0u);
    EXPECT_EQ(GrowBufAppend(&g.b, "!", 1), 0);
    EXPECT_STREQ(GrowBufLock(&g.b), "hello!");
    // The source keeps its mode and works on.
    EXPECT_EQ(GrowBufAppend(&other.b, "new", 3), 0);
    EXPECT_STREQ(GrowBufLock(&other.b), "new");
}

TEST(GrowBuf, TakeOverReleasesTheTargetsOwnHandle) {
    Buf a(1, 0), b(2, 64);
    ASSERT_EQ(GrowBufAppend(&a.b, "old", 3), 0);
    ASSERT_NE(GrowBufLock(&a.b), nullptr);  // a locked target is unlocked first
    ASSERT_EQ(GrowBufAppend(&b.b, "new", 3), 0);
    GrowBufTake(&a.b, &b.b);
    EXPECT_EQ(a.b.mode, 2u);
    EXPECT_EQ(a.b.chunk, 64);
    EXPECT_STREQ(GrowBufLock(&a.b), "new");
    EXPECT_EQ(b.b.mode, 2u);
    EXPECT_EQ(b.b.chunk, 64);
}

}  // namespace
