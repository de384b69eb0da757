// Pointer blocks, the 64-bit pointer table, the scratch buffer pool and the chunked manager.
#include "zp/zp_mem.h"

#include "mem_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

using memtest::Capture;

namespace {

// Runs the body with the given settings and restores the defaults after it.
struct SettingsScope {
    explicit SettingsScope(int checkFree, int heapChecks = 1) {
        zpmem::HeapSettings s;
        s.checkFree = checkFree;
        s.heapChecks = heapChecks;
        s.heapTracebacks = 0;
        zpmem::MemSetHeapSettings(s);
    }
    ~SettingsScope() { zpmem::MemSetHeapSettings(zpmem::HeapSettings()); }
};

std::string Hex8(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08lX", (unsigned long)v);
    return buf;
}

}  // namespace

TEST(PtrBlock, CheckedBlockCatchesAnOverrunAtDispose) {
    SettingsScope checked(1);
    Capture cap;
    auto* p = (unsigned char*)ZPNewPtr(8);
    ASSERT_NE(p, nullptr);
    memset(p, 0x11, 8);
    p[8] = 0x01;  // one byte past the block: the footer's first byte
    ZPDisposePtr(p);
    EXPECT_TRUE(cap.Diag("CheckFreeMem: Bad footer signature (FEEDBE01) ignored."));
    // The block was left allocated; mend the footer and it frees cleanly.
    p[8] = 0xEF;
    cap.diag.clear();
    ZPDisposePtr(p);
    EXPECT_TRUE(cap.diag.empty());

    // Bytes inside the rounding of a 5-byte block go unnoticed.
    auto* q = (unsigned char*)ZPNewPtr(5);
    memset(q, 0x22, 8);
    ZPDisposePtr(q);
    EXPECT_TRUE(cap.diag.empty());
}

TEST(PtrBlock, CheckedUnderrunAndForeignPointers) {
    SettingsScope checked(1);
    Capture cap;
    auto* p = (unsigned char*)ZPNewPtr(16);
    p[-16] = 0;  // the header signature's low byte
    ZPDisposePtr(p);
    EXPECT_TRUE(cap.Diag("CheckFreeMem: Bad header signature (BEEFFE00) ignored."));
    p[-16] = 0xED;
    ZPDisposePtr(p);
    ZPDisposePtr((void*)16);
    EXPECT_TRUE(cap.Diag("CheckFreeMem: Null-like pointer (00000010) ignored."));
#if !ZR_SYSTEM_ALLOC
    int local[8] = {};
    ZPDisposePtr(&local[4]);  // not a heap block: refused by membership, never read
    EXPECT_TRUE(cap.Diag("CheckFreeMem: Bad pointer ("));
#endif
}

#if !ZR_SYSTEM_ALLOC
TEST(PtrBlock, CheckedDoubleFreeIsRefused) {
    SettingsScope checked(1);
    Capture cap;
    void* p = ZPNewPtr(24);
    ZPDisposePtr(p);
    ZPDisposePtr(p);
    // The heap's free-list links now fill the first bytes of the freed block.
    EXPECT_TRUE(cap.Diag("CheckFreeMem: Bad header signature ("));
    EXPECT_FALSE(cap.Diag("NHLIB"));  // the heap was not asked twice
}
#endif

TEST(PtrBlock, PlausibilityLevels) {
    SettingsScope level1(0, 1);
    Capture cap;
    ZPDisposePtr((void*)16);
    EXPECT_TRUE(cap.Diag("Error: Attempt to free invalid pointer (0x10)."));
    void* p = ZPNewPtr(32);
    EXPECT_TRUE(ZPIsValidPtr(p, 32));
    EXPECT_FALSE(ZPIsValidPtr((void*)255, 0));
    ZPDisposePtr(p);
#if !ZR_SYSTEM_ALLOC
    {
        SettingsScope level2(0, 2);
        void* q = ZPNewPtr(32);
        EXPECT_TRUE(ZPIsValidPtr(q, 32));
        EXPECT_FALSE(ZPIsValidPtr((char*)q + 16, 32));  // runs past the block
        int local = 0;
        EXPECT_FALSE(ZPIsValidPtr(&local, 4));
        cap.diag.clear();
        ZPDisposePtr((char*)q + 8);
        EXPECT_TRUE(cap.Diag("Error: Attempt to free invalid pointer ("));
        ZPDisposePtr(q);
    }
#endif
    void* r = nullptr;
    ZPDisposePtrAndClear(r);
    r = ZPNewPtr(4);
    ZPDisposePtrAndClear(r);
    EXPECT_EQ(r, nullptr);
}

TEST(Ptr64, KeysSerialsAndReuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int a = 0;
            int b = 0;
            uint32_t k1 = ZPPtr64Reserve(&a);
            uint32_t k2 = ZPPtr64Reserve(&b);
            _exit(k1 == 0x42000000u && k2 == 0x43000001u ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    Capture cap;
    int x, y;
    uint32_t kx = ZPPtr64Reserve(&x);
    ASSERT_NE(kx, 0u);
    EXPECT_EQ(ZPPtr64Lookup(kx), &x);
    ZPPtr64Release(kx);
    uint32_t ky = ZPPtr64Reserve(&y);
    EXPECT_EQ(ky & 0xFFFFFF, kx & 0xFFFFFF);  // the index is reused
    EXPECT_NE(ky, kx);                        // with a new serial
    EXPECT_EQ(ZPPtr64Lookup(kx), nullptr);
    EXPECT_TRUE(cap.Diag("Error: Bad key on 64-bit pointer lookup (0x" + Hex8(kx) + ")."));
    EXPECT_EQ(ZPPtr64Lookup(0), nullptr);
    EXPECT_TRUE(cap.Diag("Error: Null key on 64-bit pointer lookup."));
    EXPECT_EQ(ZPPtr64Lookup(0x42FFFFFF), nullptr);
    EXPECT_TRUE(cap.Diag("Error: Out of range (0xFFFFFF) key"));
    EXPECT_EQ(ZPPtr64Lookup(ky), &y);
    ZPPtr64Release(ky);
    ZPPtr64Compact();

    // Serials never come back as 0 after wrapping.
    std::set<uint32_t> serials;
    for (int i = 0; i < 600; ++i) {
        uint32_t k = ZPPtr64Reserve(&x);
        serials.insert(k >> 24);
        ZPPtr64Release(k);
    }
    EXPECT_EQ(serials.count(0), 0u);
}

TEST(Pool, BorrowReleaseAndGrowth) {
    int t1 = -2;
    char* b1 = ZPGetPoolBuffer(&t1);
    ASSERT_NE(b1, nullptr);
    memset(b1, 'x', kZPPoolBufferSize);
    ZPReleasePoolBuffer(&t1);
    int t2 = -2;
    char* b2 = ZPGetPoolBuffer(&t2);
    EXPECT_EQ(b2, b1);
    EXPECT_EQ(t2, t1);
    ZPReleasePoolBuffer(&t2);
    int none = -1;
    ZPReleasePoolBuffer(&none);  // changes nothing
    ZPReleasePoolBuffer(&t2);    // not in use: nothing

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // 257 borrows without release: the last grows the pool and gets token 256.
            int token = -1;
            std::vector<char*> got;
            for (int i = 0; i < 257; ++i) got.push_back(ZPGetPoolBuffer(&token));
            std::set<char*> distinct(got.begin(), got.end());
            _exit(token == 256 && distinct.size() == 257 && !distinct.count(nullptr) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Chunk, BlocksChunksReuseAndCrossLinks) {
    CISMemoryChunk::SetDisabled(false);
    Capture cap;
    CISMemoryChunk a(20, 48), b(20, 48);
    std::vector<void*> blocks;
    for (int i = 0; i < 21; ++i) {
        void* p = a.MallocBlock();
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ((char*)p, "New");
        blocks.push_back(p);
    }
    // 21 blocks: two chunks; blocks of one chunk are contiguous.
    EXPECT_EQ((char*)blocks[1] - (char*)blocks[0], (char*)blocks[2] - (char*)blocks[1]);
    memset(blocks[5], 0, 48);
    a.FreeBlock(blocks[5]);
    EXPECT_EQ(a.MallocBlock(), blocks[5]);  // the block just freed comes back first
    a.FreeBlock(blocks[6]);
    a.FreeBlock(blocks[6]);  // a second free does nothing
    EXPECT_EQ(a.MallocBlock(), blocks[6]);
    void* fromB = b.MallocBlock();
    EXPECT_EQ(b.MallocBlock() == blocks[7], false);
    cap.console.clear();
    b.FreeBlock(blocks[7]);  // manager A's block handed to B
    EXPECT_TRUE(cap.Console("FreeBlock(): Cross linked memory block detected ptr="));
    void* next = b.MallocBlock();
    EXPECT_NE(next, blocks[7]);  // B's free list is unchanged
    b.FreeBlock(fromB);
}

TEST(Chunk, SwitchedOffPassesToTheHeap) {
    CISMemoryChunk::SetDisabled(true);
    {
        CISMemoryChunk m(20, 100);
        void* p = m.MallocBlock();
        ASSERT_NE(p, nullptr);
#if !ZR_SYSTEM_ALLOC
        EXPECT_TRUE(nhIsHeapBlock(p));
#endif
        m.FreeBlock(p);
    }
    CISMemoryChunk::SetDisabled(false);
}
