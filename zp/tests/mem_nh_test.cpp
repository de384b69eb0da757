#include "zp/zp_mem.h"

#include "mem_test_util.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using memtest::Capture;
using memtest::Ptr;

// Every allocation goes through the heap entry points whatever the build; only the tests that look
// inside the NH heap are left out when the system allocator stands in for it.

TEST(Heap, ZeroSizeMarkerAndRealloc) {
    void* a = ZPMalloc(0);
    void* b = ZPMalloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ((const char*)a, "BAD");
    EXPECT_EQ(ZPFree(a), 0);
    EXPECT_EQ(ZPMallocSize(a), 0u);
    void* c = ZPRealloc(a, 100);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    memset(c, 7, 100);
    EXPECT_EQ(ZPRealloc(c, 0), nullptr);  // frees
    EXPECT_EQ(ZPFree(nullptr), 0);
}

TEST(Heap, CallocZeroesAndRefusesOverflow) {
    // Dirty a block of the same class first so that calloc must clear a reused slot.
    void* dirty = ZPMalloc(300);
    memset(dirty, 0xAB, 300);
    ZPFree(dirty);
    auto* p = (unsigned char*)ZPCalloc(30, 10);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0) << i;
    ZPFree(p);
    EXPECT_EQ(ZPCalloc(uint64_t(1) << 33, uint64_t(1) << 33), nullptr);
}

TEST(Heap, HugeRequestsFailWithoutAborting) {
    volatile uint64_t huge = uint64_t(1) << 60;
    EXPECT_EQ(ZPMalloc(huge), nullptr);
    void* p = ZPMalloc(64);
    ASSERT_NE(p, nullptr);
    memcpy(p, "still here", 11);
    EXPECT_EQ(ZPRealloc(p, huge), nullptr);
    EXPECT_STREQ((const char*)p, "still here");  // the old block is untouched
    ZPFree(p);
}

#if !ZR_SYSTEM_ALLOC
// With the system allocator the sanitizer's operator new stands in and reports instead.
TEST(Heap, OperatorNewThrowsBadAllocAndTheNothrowFormReturnsNull) {
    volatile size_t huge = size_t(1) << 60;
    char* p = nullptr;
    EXPECT_THROW(p = new char[huge], std::bad_alloc);
    EXPECT_EQ(p, nullptr);
    struct alignas(64) Wide {
        char bytes[64];
    };
    volatile size_t hugeCount = size_t(1) << 50;
    Wide* volatile wide = nullptr;
    EXPECT_THROW(wide = new Wide[hugeCount], std::bad_alloc);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(new (std::nothrow) char[huge], nullptr);
    std::unique_ptr<int> q(new (std::nothrow) int(5));
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, 5);
    // A standard container sees the failure as an exception it can pass on, not a null.
    std::string s;
    EXPECT_THROW(s.reserve(size_t(1) << 50), std::bad_alloc);
    EXPECT_TRUE(s.empty());
}

TEST(Heap, TheNewHandlerGetsItsChanceBeforeBadAlloc) {
    // The handler frees a reserve block; a request that fits then succeeds on the retry.
    static int calls;
    calls = 0;
    struct Restore {
        std::new_handler old = std::set_new_handler(nullptr);
        ~Restore() { std::set_new_handler(old); }
    } restore;
    std::set_new_handler([] {
        if (++calls >= 3) std::set_new_handler(nullptr);
    });
    volatile size_t huge = size_t(1) << 60;
    char* volatile sink = nullptr;
    EXPECT_THROW(sink = new char[huge], std::bad_alloc);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(calls, 3);  // called until it gave up its place
}
#endif

TEST(Heap, AlignedNewHonoursTheAlignment) {
    struct alignas(256) Wide {
        char bytes[300];
    };
    std::vector<std::unique_ptr<Wide>> v;
    for (int i = 0; i < 20; ++i) {
        v.emplace_back(new Wide);
        ASSERT_TRUE(v.back());
        EXPECT_EQ(uintptr_t(v.back().get()) % 256, 0u);
        memset(v.back()->bytes, i, sizeof v.back()->bytes);
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i]->bytes[299], char(i));
}

#if !ZR_SYSTEM_ALLOC

extern "C" const int zp_nh_link_anchor;

TEST(Heap, OperatorNewIsTheNHHeap) {
    EXPECT_EQ(zp_nh_link_anchor, 1);
    auto* i = new int(42);
    EXPECT_TRUE(nhIsHeapBlock(i));
    delete i;
    std::string s(1000, 'x');  // allocated inside the standard library's code
    EXPECT_TRUE(nhIsHeapBlock(s.data()));
    std::vector<int> v(10);
    EXPECT_TRUE(nhIsHeapBlock(v.data()));
    auto* arr = new char[0];  // distinct objects, distinct addresses
    auto* arr2 = new char[0];
    EXPECT_NE(arr, arr2);
    delete[] arr;
    delete[] arr2;
}

TEST(Heap, ProgramsThatNeverCallTheRuntimeStillGetItsOperatorNew) {
    // The probe links the runtime's archive but names nothing in it.
    int rc = system(ZP_LINK_PROBE);
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

TEST(Heap, SizeClassBoundaries) {
    struct Case {
        uint64_t from, to;
        bool stays;
    } cases[] = {
        {1, 64, true},          {64, 1, true},         {64, 65, false},         {100, 120, true},
        {100, 200, false},      {65536, 65473, true},  {65536, 65537, false},   {65537, 131072, true},
        {131072, 131073, false}, {1048577, 2097152, true}, {2097152, 1048576, false},
    };
    for (const Case& c : cases) {
        auto* p = (unsigned char*)ZPMalloc(c.from);
        ASSERT_NE(p, nullptr);
        uint64_t keep = std::min(c.from, c.to);
        for (uint64_t i = 0; i < keep; ++i) p[i] = uint8_t(i * 7);
        auto* q = (unsigned char*)ZPRealloc(p, c.to);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.stays) << c.from << " -> " << c.to;
        EXPECT_EQ(ZPMallocSize(q), c.to);
        bool same = true;
        for (uint64_t i = 0; i < keep; ++i) same &= q[i] == uint8_t(i * 7);
        EXPECT_TRUE(same) << c.from << " -> " << c.to;
        ZPFree(q);
    }
}

// The heap-listing lines of the calling thread's arena.
std::vector<std::string> OwnArenaLines(const std::vector<std::string>& lines) {
    std::vector<std::string> own;
    int arena = zpmem::nhCurrentArena();
    for (const std::string& line : lines) {
        int n = -1;
        if (sscanf(line.c_str(), "%d", &n) == 1 && n == arena) own.push_back(line);
    }
    return own;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(Heap, LargeHeapGeometryAndRelease) {
    // Another part of the program may hold blocks of this class in our arena already; then
    // the new block joins that heap, and only what does not depend on its fill is checked.
    bool existed;
    {
        Capture cap;
        // Room for the listing up front: a line table growing through this very class while
        // the listing runs would show up as the heap we look for.
        cap.console.reserve(1 << 16);
        nhDumpHeaps(false, false);
        existed = HasLine(OwnArenaLines(cap.console), " 131072-byte   large heap");
    }
    nhStats before = nhGetStats(-1);
    void* p = ZPMalloc(65537);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ZPMallocSize(p), 65537u);
    nhStats during = nhGetStats(-1);
    EXPECT_EQ(during.bytes, before.bytes + 65537);
    EXPECT_EQ(during.allocations, before.allocations + 1);
    if (existed) {
        EXPECT_EQ(during.heaps, before.heaps);
        EXPECT_EQ(ZPFree(p), 0);
        EXPECT_EQ(nhGetStats(-1).heaps, before.heaps);
        return;
    }
    // A large heap of 131072-byte items whose single extent is 196608 bytes.
    EXPECT_EQ(during.heaps, before.heaps + 1);
    EXPECT_EQ(during.systemBytes, before.systemBytes + 196608);
    Capture cap;
    cap.console.reserve(1 << 16);
    nhDumpHeaps(true, false);
    EXPECT_TRUE(cap.Console(" 131072-byte   large heap,    1 exts,      1 of      1 items [---],   131088 of   196608 bytes):"));
    nhStats listed = nhGetStats(-1);  // the listing's own lines may have made heaps of their own
    ZPFree(p);
    nhStats after = nhGetStats(-1);
    EXPECT_EQ(after.heaps + 1, listed.heaps);  // the large heap is gone with its last block
    EXPECT_EQ(after.systemBytes + 196608, listed.systemBytes);
}

#if !ZR_SYSTEM_ALLOC
// Resident bytes of the pages under the blocks (an unmapped range counts nothing).
size_t ResidentUnder(void* const* blocks, int count, size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(size / page + 2);
    size_t resident = 0;
    for (int i = 0; i < count; ++i) {
        uintptr_t start = reinterpret_cast<uintptr_t>(blocks[i]) & ~uintptr_t(page - 1);
        size_t length = (reinterpret_cast<uintptr_t>(blocks[i]) + size - start + page - 1) & ~(page - 1);
        if (mincore(reinterpret_cast<void*>(start), length, pages.data()) != 0) continue;
        for (size_t k = 0; k < length / page; k++) resident += (pages[k] & 1) ? page : 0;
    }
    return resident;
}

// Extents given back are kept for reuse with their pages: a free never hands pages to the
// system. The trim (the idle kernel's) gives back the pages past a few megabytes per arena, so
// that what a load took does not stay resident after it.
TEST(Heap, CachedExtentsKeepTheirPagesUntilTheTrim) {
    constexpr size_t kBlock = 640 * 1024 + 7;  // a size no other test keeps
    constexpr int kBlocks = 20;                // 12.5 MB in all
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* p[kBlocks];
    void* again = nullptr;
    std::atomic<int> step{0};
    // A thread of its own allocates from an arena of its own.
    std::thread owner([&] {
        for (auto& q : p) {
            ASSERT_NE(q = ZPMalloc(kBlock), nullptr);
            std::memset(q, 0x5A, kBlock);
        }
        for (void* q : p) ZPFree(q);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        again = ZPMalloc(kBlock);
        ZPFree(again);
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_GE(ResidentUnder(p, kBlocks, kBlock), kBlocks * (kBlock - page));
    zpmem::nhTrimCaches();
    // At most the 8 MB kept warm and each extent's first page (its signature).
    EXPECT_LE(ResidentUnder(p, kBlocks, kBlock), size_t(8 * 1048576) + kBlocks * page);
    step = 2;
    owner.join();
    // The extents are still the heap's: the next block of the size takes one of them again.
    EXPECT_NE(std::find(std::begin(p), std::end(p), again), std::end(p));
}

// A command's worth of blocks freed at its end leaves its extents to the next command: the
// second burst lives in the extents of the first, whatever the class.
TEST(Heap, ABurstOfBlocksReusesTheExtentsOfTheLastOne) {
    // (block size, blocks): the large class's blocks take an extent each.
    for (auto [size, count] : {std::pair<uint64_t, int>{48, 2000}, {1440, 2000}, {5000, 2000}, {70000, 40}}) {
        SCOPED_TRACE(size);
        std::thread([size = size, count = count] {
            std::vector<char*> blocks(count);
            std::vector<uintptr_t> granules;
            for (int round = 0; round < 2; ++round) {
                for (auto& b : blocks) {
                    ASSERT_NE(b = (char*)ZPMalloc(size), nullptr);
                    b[0] = 1;
                    b[size - 1] = 2;
                }
                std::vector<uintptr_t> now;
                for (char* b : blocks) now.push_back(uintptr_t(b) >> 16);
                std::sort(now.begin(), now.end());
                now.erase(std::unique(now.begin(), now.end()), now.end());
                if (round == 0) {
                    granules = now;
                } else {
                    int outside = 0;
                    for (uintptr_t g : now) outside += !std::binary_search(granules.begin(), granules.end(), g);
                    EXPECT_EQ(outside, 0);
                }
                for (char* b : blocks) ASSERT_EQ(ZPFree(b), 0);
            }
        }).join();
    }
}

// Slots are formatted when first handed out. A slot never handed out is not a block, whatever
// its bytes say (an extent taken again from the cache holds what its last use left there).
TEST(Heap, ASlotNeverHandedOutIsNotABlock) {
    static constexpr uint64_t kSize = 6100;  // a class no other test uses: a heap of its own
    static constexpr uint64_t kSlot = 6144 + 16;
    std::thread([] {
        Capture cap;
        auto* first = (char*)ZPMalloc(kSize);
        ASSERT_NE(first, nullptr);
        char* next = first + kSlot;  // the slot behind it, never handed out
        // A header as a block in use of this extent would have: signature, size, extent.
        uint32_t sig = 212991228, size = uint32_t(kSize);
        void* extent;
        memcpy(&extent, first - 8, sizeof extent);
        memcpy(next - 16, &sig, 4);
        memcpy(next - 12, &size, 4);
        memcpy(next - 8, &extent, 8);
        EXPECT_EQ(ZPMallocSize(next), 0u);
        EXPECT_FALSE(nhIsHeapBlock(next));
        EXPECT_EQ(ZPFree(next), 1);
        EXPECT_TRUE(cap.Diag("NHLIB: Attempt to use invalid pointer (" + Ptr(next) + ")."));
        // The slot is handed out in its turn, a sound block.
        auto* second = (char*)ZPMalloc(kSize);
        EXPECT_EQ(second, next);
        EXPECT_EQ(ZPMallocSize(second), kSize);
        memset(second, 7, kSize);
        EXPECT_EQ(ZPFree(second), 0);
        EXPECT_EQ(ZPFree(first), 0);
    }).join();
}

// Blocks a thread frees are kept by it for its next allocations; they are blocks no more: a
// second free or a size query of one is refused as for any freed block, and the statistics do
// not count them once the thread has ended.
TEST(Heap, BlocksAThreadKeepsForReuseAreFreedBlocks) {
    // The traceback of the refused free below would load the symbol tables, which stay.
    struct NoTracebacks {
        NoTracebacks() { nhSetChecks(-1, -1, 0); }
        ~NoTracebacks() { nhSetChecks(-1, -1, 1); }
    } quiet;
    std::thread([] {}).join();
    nhStats before = nhGetStats(-1);
    std::thread([] {
        std::vector<void*> blocks;
        for (uint64_t n = 1; n <= 4096; n += 61) blocks.push_back(ZPMalloc(n));
        std::vector<uint64_t> sizes(blocks.size(), 1);
        int refused = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(ZPFree(blocks[i]), 0);
            sizes[i] = ZPMallocSize(blocks[i]);  // nothing allocates in between
        }
        for (uint64_t size : sizes) EXPECT_EQ(size, 0u);
        {
            Capture cap;
            void* p = ZPMalloc(3000);
            ASSERT_EQ(ZPFree(p), 0);
            refused = ZPFree(p);
            EXPECT_TRUE(cap.Diag("NHLIB: Attempt to use freed pointer (" + Ptr(p) + ")."));
        }
        EXPECT_EQ(refused, 1);
        // Taken again, in any order of sizes, each is whole and of its new size.
        std::vector<std::pair<char*, uint64_t>> again;
        again.reserve(200);
        for (uint64_t n = 4096; n >= 1 && n <= 4096; n -= 61) {
            auto* p = (char*)ZPMalloc(n);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(ZPMallocSize(p), n);
            memset(p, int(n & 0xFF), n);
            again.emplace_back(p, n);
        }
        for (auto [p, n] : again) {
            EXPECT_EQ(uint8_t(p[0]), uint8_t(n & 0xFF));
            EXPECT_EQ(uint8_t(p[n - 1]), uint8_t(n & 0xFF));
            EXPECT_EQ(ZPFree(p), 0);
        }
    }).join();
    nhStats after = nhGetStats(-1);
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.bytes, before.bytes);
}
#endif  // !ZR_SYSTEM_ALLOC

TEST(Heap, LargeHeapGoesWithItsLastBlockInAnyExtent) {
    // Three blocks of one large size take three extents; whichever is freed last, the heap and
    // all of its extents are given back.
    for (int order : {0, 1, 2}) {
        SCOPED_TRACE(order);
        nhStats before = nhGetStats(-1);
        void* p[3];
        for (auto& q : p) ASSERT_NE(q = ZPMalloc(1536 * 1024 + 5), nullptr);  // a size no other test keeps
        EXPECT_EQ(nhGetStats(-1).heaps, before.heaps + 1);
        const int frees[3][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
        for (int i : frees[order]) ZPFree(p[i]);
        nhStats after = nhGetStats(-1);
        EXPECT_EQ(after.heaps, before.heaps);
        EXPECT_EQ(after.systemBytes, before.systemBytes);
    }
}

TEST(Heap, SixtyFourByteHeapHas816SlotsPerExtent) {
    std::vector<void*> blocks;
    for (int i = 0; i < 900; ++i) blocks.push_back(ZPMalloc(40));
    Capture cap;
    nhDumpHeaps(false, false);
    bool seen = false;
    for (auto& line : OwnArenaLines(cap.console)) {
        if (line.find("     64-byte indexed heap") == std::string::npos) continue;
        unsigned long exts = 0, used = 0, cap64 = 0;
        const char* s = strstr(line.c_str(), "heap, ");
        ASSERT_EQ(sscanf(s, "heap, %lu exts, %lu of %lu items", &exts, &used, &cap64), 3) << line;
        EXPECT_GE(exts, 2u);
        EXPECT_EQ(cap64, exts * 816);
        EXPECT_GE(used, 900u);
        seen = true;
    }
    EXPECT_TRUE(seen);
    for (void* b : blocks) ZPFree(b);
}

TEST(Heap, DoubleFreeAndForeignPointersAreRefused) {
    Capture cap;
    void* p = ZPMalloc(48);
    EXPECT_EQ(ZPFree(p), 0);
    EXPECT_EQ(ZPFree(p), 1);
    EXPECT_TRUE(cap.Diag("NHLIB: Attempt to use freed pointer (" + Ptr(p) + ")."));

    int onStack = 0;
    EXPECT_EQ(ZPFree(&onStack), 1);
    EXPECT_TRUE(cap.Diag("NHLIB: Attempt to use invalid pointer (" + Ptr(&onStack) + ")."));
    void* sys = malloc(32);  // a block of the system allocator is not ours to free
    EXPECT_EQ(ZPFree(sys), 1);
    free(sys);
    auto* q = (char*)ZPMalloc(200);
    EXPECT_EQ(ZPFree(q + 8), 1);  // inside a block, not its start
    EXPECT_EQ(ZPMallocSize(q + 8), 0u);
    EXPECT_EQ(ZPFree(q), 0);
    EXPECT_EQ(ZPFree((void*)16), 1);
}

// Tests that switch on fill patterns, watches, free-list checks or tracking: each is off
// again afterwards (and tracebacks on), whatever the test did.
class HeapSettings : public testing::Test {
protected:
    void TearDown() override {
        nhSetFillMem(0);
        nhSetWatch(0, 0, false);
        nhSetChecks(-1, 0, 1);
        nhStopTracking();
    }
};

TEST_F(HeapSettings, FillPatterns) {
    nhSetFillMem(1);
    auto* p = (unsigned char*)ZPMalloc(10);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0xFA) << i;
    auto* q = (unsigned char*)ZPMalloc(40);
    ZPFree(q);
    // The free-list links take the first 16 bytes; the rest reads the free pattern.
    for (int i = 16; i < 40; ++i) EXPECT_EQ(q[i], 0xFE) << i;
    nhSetFillMem(0);
    ZPFree(p);
}

TEST(Heap, MembershipOfRanges) {
    auto* p = (char*)ZPMalloc(100);
    EXPECT_TRUE(nhIsHeapBlock(p));
    EXPECT_FALSE(nhIsHeapBlock(p + 16));
    EXPECT_TRUE(nhIsInHeapBlock(p, 100));
    EXPECT_TRUE(nhIsInHeapBlock(p + 50, 50));
    EXPECT_FALSE(nhIsInHeapBlock(p + 50, 51));
    EXPECT_FALSE(nhIsInHeapBlock(p - 4, 4));
    int local;
    EXPECT_FALSE(nhIsInHeapBlock(&local, 4));
    ZPFree(p);
    EXPECT_FALSE(nhIsHeapBlock(p));
}

// Exported so that the leak report can name it.
extern "C" __attribute__((noinline)) void* ZPTestLeakyAllocationSite(uint64_t n) {
    void* p = ZPMalloc(n);
    asm volatile("" ::: "memory");
    return p;
}

TEST_F(HeapSettings, LeakReportNamesTheAllocationSite) {
    nhNewCheckpoint();
    nhStartTracking();
    void* blocks[2];
    volatile int two = 2;  // a count the compiler cannot unroll: one call site for both blocks
    for (int i = 0, n = two; i < n; ++i) blocks[i] = ZPTestLeakyAllocationSite(777);
    auto* c = new std::string(5000, 'y');  // another site, another group
    Capture cap;
    nhReportLeaks(true);
    std::string all = cap.AllConsole();
    EXPECT_NE(all.find("Active allocation, 2 occurrences of 777 bytes (heap=832) totalling 1554 bytes at address "),
              std::string::npos)
        << all;
    // The first traceback line of that group is the function that called the allocator.
    bool named = false;
    for (size_t i = 0; i + 1 < cap.console.size(); ++i)
        if (cap.console[i].find("Active allocation, 2 occurrences of 777 bytes") != std::string::npos) {
            named = cap.console[i + 1].find("ZPTestLeakyAllocationSite") != std::string::npos;
            break;
        }
    EXPECT_TRUE(named) << all;
    EXPECT_TRUE(cap.Console("Most common possible leak is 2 occurrences of 777 bytes totalling 1554 bytes."));
    EXPECT_TRUE(cap.Console("possible leaks totalling"));
    for (void* b : blocks) ZPFree(b);
    delete c;
    cap.console.clear();
    nhReportLeaks(false);
    EXPECT_FALSE(Capture::In(cap.console, "of 777 bytes"));
    nhStopTracking();
    nhStartTracking();  // drops every record
    nhReportLeaks(false);
    EXPECT_TRUE(cap.Console("Found no leaks (max table size= "));
    nhStopTracking();
}

TEST_F(HeapSettings, WatchReportsAllocationsOfOneClass) {
    Capture cap;
    nhSetWatch(2048, 2, false);
    void* a = ZPMalloc(2000);
    void* b = ZPMalloc(100);  // another class: not reported
    ZPFree(a);
    void* c = ZPMalloc(2040);  // count used up
    EXPECT_TRUE(cap.Diag("*** Heap watch recognized 2048-byte allocation."));
    EXPECT_TRUE(cap.Diag("*** Heap watch recognized 2048-byte deallocation."));
    EXPECT_EQ(cap.diag.size(), 2u);
    ZPFree(b);
    ZPFree(c);
}

TEST_F(HeapSettings, DamagedFreeListRetiresTheExtent) {
    Capture cap;
    nhSetChecks(-1, 1, 0);
    const uint64_t n = 2900;  // a class no other test uses
    std::vector<char*> keep;
    for (int i = 0; i < 4; ++i) keep.push_back((char*)ZPMalloc(n));
    ZPFree(keep[0]);
    memcpy(keep[0], "\x11\x22\x33\x44\x55\x66\x77\x08", 8);  // a write after free into the links
    EXPECT_EQ(ZPFree(keep[1]), 0);
    // The scan of the extent on free finds the bad link of the freed record.
    EXPECT_TRUE(cap.Diag("NH: Invalid free record 0x877665544332211 in 2944-byte heap extent at "));
    // The extent serves no more blocks; the heap grows instead and allocation goes on.
    char* fresh = (char*)ZPMalloc(n);
    ASSERT_NE(fresh, nullptr);
    memset(fresh, 1, n);
    EXPECT_EQ(ZPFree(keep[2]), 1);  // frees in a retired extent are refused
    EXPECT_EQ(ZPFree(fresh), 0);
}

TEST(Heap, ThreadsAllocateAndFreeConcurrently) {
    std::thread([] {}).join();  // the run-time library's one-time thread set-up is not ours to count
    nhStats before = nhGetStats(-1);
    std::atomic<int> bad{0};
    auto work = [&](int seed) {
        std::mt19937 rng(seed);
        std::vector<std::pair<unsigned char*, uint32_t>> live;
        for (int i = 0; i < 20000; ++i) {
            if (live.size() < 200 && (rng() & 1)) {
                uint32_t n = 2 + rng() % (rng() % 8 == 0 ? 200000 : 2000);
                auto* p = (unsigned char*)ZPMalloc(n);
                if (!p) {
                    bad++;
                    continue;
                }
                p[0] = uint8_t(seed);
                p[n - 1] = uint8_t(n);
                live.emplace_back(p, n);
            } else if (!live.empty()) {
                size_t k = rng() % live.size();
                auto [p, n] = live[k];
                if (p[0] != uint8_t(seed) || p[n - 1] != uint8_t(n)) bad++;
                if (ZPFree(p) != 0) bad++;
                live[k] = live.back();
                live.pop_back();
            }
        }
        for (auto [p, n] : live) ZPFree(p);
    };
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back(work, t + 1);
        for (auto& t : threads) t.join();
    }
    ASSERT_EQ(bad.load(), 0);
    nhStats after = nhGetStats(-1);
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(HeapSettings, LibrariesAllocateFromTheHeap) {
    EXPECT_TRUE(ZPInstallLibraryAllocators());
    Capture cap;
    nhNewCheckpoint();
    nhStartTracking();
    const char xml[] = "<a><b x='1'>text</b><b/></a>";
    xmlDocPtr doc = xmlReadMemory(xml, int(sizeof xml - 1), "t.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(nhIsHeapBlock(doc));
    xmlChar* text = xmlNodeGetContent(xmlDocGetRootElement(doc));
    EXPECT_STREQ((const char*)text, "text");
    EXPECT_TRUE(nhIsHeapBlock(text));
    xmlFree(text);
    xmlFreeDoc(doc);

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(nhIsHeapBlock(ctx));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, "abc", 3);
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(md[0], 0xba);  // SHA-256("abc") begins ba 78 16 bf
    EXPECT_EQ(md[1], 0x78);
    nhStopTracking();
    // No block of either library was refused on its way back.
    EXPECT_FALSE(cap.Diag("NHLIB"));
}

#endif  // !ZR_SYSTEM_ALLOC

#if !ZR_SYSTEM_ALLOC
// Threads allocate from arenas of their own, so they do not all queue on one lock; a block
// freed by another thread goes back to the arena it came from.
// A thread alone at its arena takes the arena's lock without an atomic exchange once it has
// used it unopposed for a while; other threads freeing its blocks (and a statistics reader
// walking every arena) withdraw that. Blocks handed across threads while the owner keeps
// allocating must keep their contents, be freed once each, and leave the counts balanced.
TEST(HeapThreads, BlocksFreedByOtherThreadsWhileTheOwnerAllocates) {
    std::thread([] {}).join();  // the run-time library's one-time thread set-up is not ours to count
    nhStats before = nhGetStats(-1);
    // Rounds of own churn long enough for the bias to set in, each followed by a few blocks
    // handed to the other threads, which free them while the next round runs.
    constexpr int kRounds = 300, kChurn = 1500, kPerRound = 20, kHandOvers = kRounds * kPerRound;
    std::mutex m;
    std::vector<std::pair<uint64_t*, uint64_t>> handed;  // block, its stamp
    std::atomic<bool> producing{true};
    std::atomic<int> bad{0}, freedByOthers{0}, rounds{0};
    auto stampOk = [](uint64_t* p, uint64_t stamp, size_t words) {
        for (size_t i = 0; i < words; i++)
            if (p[i] != stamp + i) return false;
        return true;
    };
    std::thread owner([&] {
        std::mt19937_64 rng(5);
        std::vector<std::pair<uint64_t*, uint64_t>> own;
        // A 64-byte block filled with consecutive words from a random stamp; false (counted bad)
        // when none could be had.
        auto stamped = [&](std::vector<std::pair<uint64_t*, uint64_t>>& into) {
            auto* p = (uint64_t*)ZPMalloc(64);
            if (!p) {
                bad++;
                return false;
            }
            uint64_t stamp = rng();
            for (size_t w = 0; w < 8; w++) p[w] = stamp + w;
            into.emplace_back(p, stamp);
            return true;
        };
        for (int round = 0; round < kRounds; round++) {
            for (int k = 0; k < kChurn; k++) {
                if (!stamped(own)) continue;
                if (own.size() > 64) {
                    auto [q, st] = own.front();
                    if (!stampOk(q, st, 8)) bad++;
                    if (ZPFree(q) != 0) bad++;
                    own.erase(own.begin());
                }
            }
            for (int k = 0; k < kPerRound; k++) {
                std::lock_guard<std::mutex> g(m);
                stamped(handed);
            }
            rounds++;
        }
        for (auto [q, st] : own) {
            if (!stampOk(q, st, 8)) bad++;
            if (ZPFree(q) != 0) bad++;
        }
        producing = false;
    });
    auto freer = [&] {
        for (;;) {
            std::vector<std::pair<uint64_t*, uint64_t>> take;
            {
                std::lock_guard<std::mutex> g(m);
                take.swap(handed);
            }
            for (auto [q, st] : take) {
                if (!stampOk(q, st, 8)) bad++;
                if (ZPFree(q) != 0) bad++;
                freedByOthers++;
            }
            if (take.empty()) {
                if (!producing.load()) {
                    std::lock_guard<std::mutex> g(m);
                    if (handed.empty()) return;
                }
                std::this_thread::yield();
            }
        }
    };
    std::thread f1(freer), f2(freer);
    // Now and then (not so often that the bias never sets in) the statistics are read too.
    std::thread reader([&] {
        int seen = 0;
        while (producing.load()) {
            int r = rounds.load();
            if (r - seen < 10) {
                std::this_thread::yield();
                continue;
            }
            seen = r;
            nhStats s = nhGetStats(-1);
            if (s.allocations > before.allocations + 1000000) bad++;
        }
    });
    owner.join();
    f1.join();
    f2.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(freedByOthers.load(), kHandOvers);
    nhStats after = nhGetStats(-1);
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.bytes, before.bytes);
}

// After fork() only the forking thread is left: it must be able to free a block of an arena
// whose lock was biased to a thread the child does not have, and go on allocating.
TEST(HeapThreads, AChildProcessFreesBlocksOfAnotherThreadsBiasedArena) {
    std::atomic<void*> kept{nullptr};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; i < 5000; i++) ZPFree(ZPMalloc(48));  // long enough for the bias
        void* p = ZPMalloc(48);
        memset(p, 0x5A, 48);
        kept = p;
        while (!done.load()) std::this_thread::yield();
    });
    while (!kept.load()) std::this_thread::yield();
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 0;
        auto* p = (unsigned char*)kept.load();
        for (int i = 0; i < 48; i++) rc |= p[i] != 0x5A;
        rc |= ZPFree(p) != 0;
        for (int i = 0; i < 5000; i++) {
            void* q = ZPMalloc(48 + i % 200);
            rc |= q == nullptr;
            ZPFree(q);
        }
        _exit(rc ? 3 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    done = true;
    owner.join();
    EXPECT_EQ(ZPFree(kept.load()), 0);  // the parent's copy is untouched
}

TEST(HeapThreads, EachNewThreadAllocatesFromAnArenaOfItsOwn) {
    constexpr int kThreads = 4;
    uint64_t before[16];
    for (int i = 0; i < 16; ++i) before[i] = nhGetStats(i).allocations;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    void* blocks[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            blocks[t] = ZPMalloc(100);
            holding++;
            while (!release.load()) std::this_thread::yield();
        });
    }
    while (holding.load() < kThreads) std::this_thread::yield();
    int arenasUsed = 0;
    for (int i = 0; i < 16; ++i) arenasUsed += nhGetStats(i).allocations > before[i];
    release = true;
    for (auto& t : threads) t.join();
    EXPECT_GE(arenasUsed, kThreads);
    uint64_t held = nhGetStats(-1).allocations;
    for (void* b : blocks) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(ZPFree(b), 0);  // freed on this thread, counted off where they were made
    }
    EXPECT_EQ(nhGetStats(-1).allocations, held - kThreads);
}
#endif
