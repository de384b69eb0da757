/*
 * Exercises memory handles from creation to disposal: locking, resizing, purging, copying,
 * appending and deleting bytes. A handle is a number, not an address, so a test reaches the bytes
 * by locking it and uses the pointer until the last unlock. Misuse must return an error, null or
 * zero and usually leaves a message, which the tests read back through a capture object created
 * before the misuse. Handle numbering carries over between tests in one process, so the test that
 * needs exact first values runs in a child process.
 */
#include "zp/zp_mem.h"

#include "mem_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Tests pass fragments as well as whole messages, such as one starting at "to resize a handle (",
// so the match must accept part of a message.
struct DiagCapture : memtest::Capture {
    bool Has(const std::string& text) const { return Diag(text); }
};

// Eight digits is a minimum, so 1 becomes "00000001" while a handle wider than 32 bits prints in
// full.
std::string Hex(ZPHandle h) {
    char buf[32];
    snprintf(buf, sizeof buf, "%08lX", (unsigned long)h);
    return buf;
}

}  // namespace

// The low 20 bits are the slot and the next 8 a serial that moves on with each issue: the second
// handle has slot 1 and serial 1, giving 0x50100001.
TEST(Handle, FirstHandleOfAProcessIs0x50000000) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no handle issued yet
    EXPECT_EXIT(
        {
            ZPHandle h = ZPNewHandle(10);
            ZPHandle h2 = ZPNewHandle(10);
            _exit(h == 0x50000000u && h2 == 0x50100001u ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Handle, EmptyHandleLocksToNonNull) {
    ZPHandle h = ZPNewHandle(0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ZPGetHandleSize(h), 0u);
    // Null is how a lock reports failure, so even a handle of size 0 needs a real address.
    EXPECT_NE(ZPLockHandle(h), nullptr);
    ZPUnlockHandle(h);
    EXPECT_EQ(ZPDisposeHandle(h), 0);
    EXPECT_EQ(h, 0u);
}

TEST(Handle, ResizeRefusedWhileLockedAndLocksNest) {
    DiagCapture diag;
    ZPHandle h = 0;
    ASSERT_EQ(ZPPtrToHandle("abcdef", &h, 6), 0);
    uint8_t state = 0xFF;
    char* p1 = (char*)ZPLockHandle(h, &state);
    EXPECT_EQ(state & 2, 0);  // was not locked before
    char* p2 = (char*)ZPLockHandle(h, &state);
    EXPECT_EQ(state & 2, 2);  // already locked
    EXPECT_EQ(p1, p2);
    // This takes the lock count from 2 to 1, which is why the resize below is refused and its
    // message says "locked (1)".
    ZPUnlockHandle(h);
    EXPECT_TRUE(ZPIsHandleLocked(h));
    EXPECT_EQ(ZPSetHandleSize(h, 100000), kZPErrHandleLocked);
    EXPECT_TRUE(diag.Has("to resize a handle (" + Hex(h) + ") locked (1) from 6 to 100000."));
    EXPECT_EQ(ZPGetHandleSize(h), 6u);
    EXPECT_EQ(std::string(p1, 6), "abcdef");
    ZPUnlockHandle(h);
    EXPECT_FALSE(ZPIsHandleLocked(h));
    EXPECT_EQ(ZPSetHandleSize(h, 100000), 0);
    // A resize may move the data, so p1 must not be used again; the address is taken afresh.
    char* p3 = (char*)ZPLockHandle(h);
    EXPECT_EQ(std::string(p3, 6), "abcdef");
    ZPUnlockHandle(h);
    ZPUnlockHandle(h);  // one too many
    EXPECT_TRUE(diag.Has("Error: Attempt to unlock handle (" + Hex(h) + ") with bad refcount (0)."));
    ZPDisposeHandle(h);
}

TEST(Handle, DisposedAndReissuedHandlesAreCaught) {
    DiagCapture diag;
    ZPHandle a = ZPNewHandle(8);
    ZPHandle copy = a;
    ZPDisposeHandle(a);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(ZPDisposeHandle(a), 0);  // a variable holding 0 is left alone
    EXPECT_EQ(ZPLockHandle(copy), nullptr);
    EXPECT_TRUE(diag.Has("Error: Attempt to use freed handle (" + Hex(copy) + ")."));
    // Disposing takes the variable itself and zeroes it on success, so the value is saved to show
    // that a failed dispose leaves it alone.
    ZPHandle stale = copy;
    EXPECT_EQ(ZPDisposeHandle(copy), kZPErrBadHandle);
    EXPECT_EQ(copy, stale);  // left unchanged
    EXPECT_EQ(ZPLockHandle(1), nullptr);
    EXPECT_TRUE(diag.Has("Error: Attempt to use invalid handle value (00000001)."));
}

TEST(Handle, StaleHandleCaughtEvenAfter256Reissues) {
    DiagCapture diag;
    ZPHandle first = ZPNewHandle(4);
    ZPHandle stale = first;
    ZPDisposeHandle(first);
    // The free list is last-in first-out: every issue below reuses the same slot.
    bool sameSlotAndLowSerial = false;
    // The 8-bit serial repeats after 256 issues, so 512 rounds are sure to bring back the stale
    // handle's low 32 bits. Only the bits above those can then tell the two apart.
    for (int i = 0; i < 512; ++i) {
        ZPHandle h = ZPNewHandle(4);
        ASSERT_EQ(h & 0xFFFFF, stale & 0xFFFFF);
        if (uint32_t(h) == uint32_t(stale)) {
            sameSlotAndLowSerial = true;
            EXPECT_NE(h, stale);
            EXPECT_EQ(ZPGetHandleSize(stale), 0u);
            EXPECT_TRUE(diag.Has("Error: Attempt to use an unowned handle (" + Hex(stale) + ")."));
            EXPECT_EQ(ZPGetHandleSize(h), 4u);
        }
        ZPDisposeHandle(h);
    }
    EXPECT_TRUE(sameSlotAndLowSerial);  // the low 32 bits did come round again
}

TEST(Handle, DisposingALockedHandleKeepsDataUntilLastUnlock) {
    DiagCapture diag;
    ZPHandle h = 0;
    // Five bytes take in the terminating zero, which the string comparison below relies on.
    ASSERT_EQ(ZPPtrToHandle("keep", &h, 5), 0);
    ZPHandle number = h;
    char* p = (char*)ZPLockHandle(h);
    // Here the error does not mean nothing happened: the variable is zeroed and the handle is
    // marked freed, with only the release of its data put off.
    EXPECT_EQ(ZPDisposeHandle(h), kZPErrHandleLocked);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(diag.Has("dispose of a handle (" + Hex(number) + ") locked (1)"));
    EXPECT_STREQ(p, "keep");  // still ours to read
    EXPECT_EQ(ZPLockHandle(number), nullptr);  // no new locks
    EXPECT_TRUE(diag.Has("Error: Attempt to use freed handle (" + Hex(number) + ")."));
    // The handle still counts as in use here; the unlock that follows is what finally releases it.
    ZPHandleStats before = ZPGetHandleStats();
    ZPUnlockHandle(number);
    ZPHandleStats after = ZPGetHandleStats();
    EXPECT_EQ(after.inUse + 1, before.inUse);
    EXPECT_FALSE(ZPIsValidHandle(number));
}

TEST(Handle, PurgeReleasesUnlockedPurgeableData) {
    DiagCapture diag;
    ZPHandle a = ZPNewHandle(1000), b = ZPNewHandle(500), c = ZPNewHandle(300);
    ZPMarkHandlePurgeable(a);
    ZPMarkHandlePurgeable(b);
    ZPLockHandle(b);  // locked: kept
    EXPECT_TRUE(ZPPurgeHandles(1000));
    EXPECT_TRUE(ZPIsHandlePurged(a));
    EXPECT_FALSE(ZPIsHandlePurged(b));
    EXPECT_FALSE(ZPIsHandlePurged(c));
    EXPECT_EQ(ZPGetHandleSize(a), 1000u);  // the size stays
    EXPECT_EQ(ZPLockHandle(a), nullptr);
    EXPECT_TRUE(diag.Has("Error: Attempt to lock purged handle (" + Hex(a) + ")."));
    // The request is for one byte, yet it fails: a is already purged, b is locked and c was never
    // marked.
    EXPECT_FALSE(ZPPurgeHandles(1));  // nothing left to release
    EXPECT_EQ(ZPReallocateHandle(a, 1000), 0);
    EXPECT_FALSE(ZPIsHandlePurged(a));
    void* p = ZPLockHandle(a);
    EXPECT_NE(p, nullptr);
    ZPUnlockHandle(a);
    // Without this unlock, disposing b would report it as locked.
    ZPUnlockHandle(b);
    ZPDisposeHandle(a);
    ZPDisposeHandle(b);
    ZPDisposeHandle(c);
}

TEST(Handle, CopyAppendDeleteAndGetData) {
    ZPHandle h = 0;
    ASSERT_EQ(ZPPtrToHandle(nullptr, &h, 0), 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ZPAppendToHandle("hello ", h, 6), 0);
    EXPECT_EQ(ZPAppendToHandle("world", h, 5), 0);
    EXPECT_EQ(ZPAppendToHandle(nullptr, h, 0), 0);
    ZPHandle copy = ZPHandToHand(h);
    char buf[32] = {};
    // The length goes in as the buffer's capacity and comes back as the bytes copied. A capacity
    // of 5 for 11 bytes is no error, just a shorter copy.
    uint32_t len = sizeof buf;
    EXPECT_EQ(ZPGetHandleData(copy, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "hello world");
    len = 5;
    EXPECT_EQ(ZPGetHandleData(copy, buf, &len), 0);
    EXPECT_EQ(len, 5u);

    // The cases run in order on one handle, each starting from the text the last one left.
    // Deleting 6 at offset 5 ends at 11, the size, and passes; 5 at offset 1 ends at 6, past the 5
    // bytes left, and is refused whole.
    struct Case {
        uint64_t offset;
        int64_t count;
        ZPErr err;
        const char* after;
    } cases[] = {
        {0, 0, 0, "hello world"},   {5, 6, 0, "hello"},        // ends exactly at the end
        {1, 5, kZPErrHandleParam, "hello"},                    // one beyond
        {0, -1, kZPErrHandleParam, "hello"}, {1, 3, 0, "ho"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ZPDeleteHandleBytes(h, c.offset, c.count), c.err) << c.offset << "," << c.count;
        len = sizeof buf;
        ZPGetHandleData(h, buf, &len);
        EXPECT_EQ(std::string(buf, len), c.after);
    }
    EXPECT_EQ(ZPSetHandleData("xyz", h, 3), 0);
    EXPECT_EQ(ZPGetHandleSize(h), 3u);
    EXPECT_EQ(ZPSetHandleData(nullptr, h, 7), kZPErrHandleParam);
    EXPECT_EQ(ZPGetHandleSize(h), 7u);  // the size is already changed
    ZPDisposeHandle(h);
    ZPDisposeHandle(copy);
    EXPECT_EQ(ZPGetHandleSize(h), 0u);
}

TEST(Handle, NewHandleClearIsZeroed) {
    ZPHandle h = ZPNewHandleClear(4096);
    auto* p = (unsigned char*)ZPLockHandle(h);
    ASSERT_NE(p, nullptr);
    size_t nonzero = 0;
    for (int i = 0; i < 4096; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
}

TEST(Handle, GrownAByteAtATimeKeepsEveryByteAndItsEnd) {
    // Handles grow in small appends (header lines, form values); whatever room the heap keeps
    // behind a handle, its size and contents are exactly what was appended, and shrinking and
    // growing again leaves no stale bytes inside the size.
    ZPHandle h = ZPNewHandle(0);
    ASSERT_NE(h, 0u);
    std::string want;
    for (int i = 0; i < 5000; i++) {
        char c = char('a' + i % 26);
        ASSERT_EQ(ZPAppendToHandle(&c, h, 1), 0);
        want += c;
        ASSERT_EQ(ZPGetHandleSize64(h), want.size());
    }
    ASSERT_EQ(std::string(static_cast<const char*>(ZPLockHandle(h)), want.size()), want);
    ZPUnlockHandle(h);
    // Offsets 100 to 102 held "wxy" before the shrink, so the "xyz" appended next differs from the
    // old bytes in every position.
    ASSERT_EQ(ZPSetHandleSize64(h, 100), 0);
    ASSERT_EQ(ZPAppendToHandle("xyz", h, 3), 0);
    ASSERT_EQ(std::string(static_cast<const char*>(ZPLockHandle(h)), 103), want.substr(0, 100) + "xyz");
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the sanitizer, while Clang is asked through __has_feature. That query
// sits in a nested #if because a compiler without it could not parse the line.
#define ZR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZR_TEST_ASAN 1
#endif
#endif
#ifdef ZR_TEST_ASAN
TEST(Handle, AByteJustPastAGrownHandleIsCaughtUnderTheSanitizer) {
    // The room a grown handle keeps behind its size is not the handle's: touching it is reported
    // as it would be on an exactly sized block.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handle grows to 10000 bytes and the write lands at offset 10000, the first byte outside.
    // The volatile pointer keeps the compiler from dropping the write, and the crash stays in the
    // child process.
    EXPECT_DEATH(
        {
            ZPHandle h = ZPNewHandle(0);
            for (int i = 0; i < 1000; i++) ZPAppendToHandle("0123456789", h, 10);
            volatile char* p = static_cast<char*>(ZPLockHandle(h));
            p[ZPGetHandleSize64(h)] = 1;
        },
        "AddressSanitizer");
}
#endif
