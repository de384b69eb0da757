/*
 * Checks stack capture, the text made for addresses and symbols, guarded reads and the walk along
 * frame pointers. Printing calls hand their lines to a callback that appends them to the vector
 * behind a global pointer, so a test points it at its own vector before it prints. The walk tests
 * fill in a register record by hand, which fixes where the walk starts and what it finds.
 */
#include "zp/zp_traceback.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>
#include <functional>
#include <cstring>

namespace {

// The callback receives nothing but the text, so the target has to be a global. It points to a
// local vector and is valid only while that test runs.
std::vector<std::string>* gLines;
void Collect(const char* text) { gLines->push_back(text); }

__attribute__((noinline)) uint32_t Inner(ZPStackTrace* t) {
    uint32_t n = ZPCaptureTrace(0, t, 32);
    // Work after the call keeps it from becoming a tail call, which would remove this function's
    // frame from the trace. Together with noinline this gives Inner and Outer an entry each.
    asm volatile("" ::: "memory");
    return n;
}
__attribute__((noinline)) uint32_t Outer(ZPStackTrace* t) {
    uint32_t n = Inner(t);
    asm volatile("" ::: "memory");
    return n;
}

} // namespace

TEST(Traceback, CaptureListsCallersInOrderAndPrintsTheirNames) {
    ZPStackTrace t;
    // At least three entries are needed: the capture call itself, Inner and Outer.
    ASSERT_GE(Outer(&t), 3u);
    std::vector<std::string> lines;
    gLines = &lines;
    ZPPrintTrace(t.addresses, t.frames, Collect);
    ASSERT_GE(lines.size(), 3u);
    // Entry 0 is the address in the function that asked for the capture.
    EXPECT_EQ(0u, lines[0].find(" Traceback is: ZPCaptureTrace")) << lines[0];
    EXPECT_EQ(0u, lines[1].find("  called from: (anonymous namespace)::Inner")) << lines[1];
    EXPECT_EQ(0u, lines[2].find("  called from: (anonymous namespace)::Outer")) << lines[2];
    // Needs line information in the test binary, not just symbol names.
    EXPECT_NE(lines[1].find("traceback_test.cpp, line "), std::string::npos) << lines[1];
}

TEST(Traceback, AtMost32FramesAreCaptured) {
    // A std::function because the lambda calls itself. Sixty nested calls give more than 32
    // frames, and the capture asks for 1000, so only the built-in limit can yield 32.
    std::function<uint32_t(int)> deep = [&](int n) -> uint32_t {
        if (n == 0) {
            ZPStackTrace t;
            return ZPCaptureTrace(0, &t, 1000);
        }
        uint32_t r = deep(n - 1);
        asm volatile("" ::: "memory");
        return r;
    };
    EXPECT_EQ(32u, deep(60));
}

TEST(AddressText, NullAndSmallAddresses) {
    EXPECT_STREQ("NULL (0x0000000000000000)", ZPAddressText(0, true, nullptr));
    EXPECT_STREQ("NULL+00000010 (0x0000000000000010)", ZPAddressText(0x10, true, nullptr));
    // The flag picks the form of the offset: 0x10 is 00000010 in hexadecimal and 16 in decimal.
    // The address in brackets stays hexadecimal.
    EXPECT_STREQ("NULL+16 (0x0000000000000010)", ZPAddressText(0x10, false, nullptr));
    EXPECT_STREQ("<Unknown> (0x0000000000123456)", ZPAddressText(0x123456, true, nullptr));
    EXPECT_STREQ("LIBC.SO.6! (0x0000000000123456)", ZPAddressText(0x123456, true, "LIBC.SO.6!"));
}

TEST(SymbolText, OwnCodeHasNoPrefixAndSystemCodeHasTheModuleName) {
    ZPSymbolLoader* loader = ZPGetSymbolLoader();
    ASSERT_TRUE(loader->enabled);
    // Four bytes past the start, so the text must name the function and show +00000004.
    std::string own = ZPSymbolText(loader, reinterpret_cast<uint64_t>(&ZPAddressText) + 4, true);
    EXPECT_EQ(0u, own.find("ZPAddressText(unsigned long, bool, char const*)+00000004 (")) << own;
    // getpid is one the sanitizers leave alone, so it is libc's own in every build.
    std::string sys = ZPSymbolText(loader, reinterpret_cast<uint64_t>(&getpid), true);
    EXPECT_EQ(0u, sys.find("LIBC.SO.6!")) << sys;
}

TEST(SafeRead, UnmappedMemoryIsReportedNotTouched) {
    uint64_t v = 0;
    // Address 8 lies in the lowest page, which a Linux process normally has not mapped.
    EXPECT_FALSE(ZPSafeRead(8, &v, sizeof v));
    uint64_t here = 0x1122334455667788ULL;
    EXPECT_TRUE(ZPSafeRead(reinterpret_cast<uint64_t>(&here), &v, sizeof v));
    EXPECT_EQ(here, v);
}

TEST(WalkStack, SkippingMoreFramesThanExistReturnsZeroAndPrintsNothing) {
    ZPContext c{};
    c.rip = reinterpret_cast<uint64_t>(&ZPTraceback);
    // A zero frame pointer leaves no caller to follow, so skipping five frames uses up the walk.
    c.rbp = 0;
    std::vector<std::string> lines;
    gLines = &lines;
    EXPECT_EQ(0, ZPWalkStack(&c, nullptr, 5, nullptr, -1, false, false, Collect));
    EXPECT_TRUE(lines.empty());
}

TEST(WalkStack, AFramePointerLoopEndsTheWalk) {
    // A frame whose saved frame pointer points at itself.
    alignas(16) uint64_t frame[2];
    // On x86-64 the first slot holds the caller's frame pointer and the second the return address.
    // Pointing the first at itself would make an unchecked walk go on for ever.
    frame[0] = reinterpret_cast<uint64_t>(&frame[0]);
    frame[1] = reinterpret_cast<uint64_t>(&ZPTraceback) + 1;
    ZPContext c{};
    c.rip = reinterpret_cast<uint64_t>(&ZPTraceback) + 1;
    c.rbp = reinterpret_cast<uint64_t>(&frame[0]);
    std::vector<std::string> lines;
    gLines = &lines;
    ZPWalkStack(&c, nullptr, 0, nullptr, -1, false, false, Collect);
    // One line comes from rip and one is the loop message; the return address in the second slot
    // is not printed.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find(" Traceback is: ZPTraceback"));
    EXPECT_EQ("  (Traceback aborted due to frame pointer loop.)\n", lines[1]);
}
