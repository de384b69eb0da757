#include "zp/zp_vardump.h"
#include "zr_asan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string* gOut;
void Collect(const char* text) { *gOut += text; }

struct Inner {
    int depth;
};
struct Outer {
    int id;
    Inner inner;
    char label[8];
};

// Built without optimisation so that its locals live in its frame where the dump can find them
// (Clang's attribute for it is optnone).
#if defined(__clang__)
__attribute__((noinline, optnone))
#else
__attribute__((noinline, optimize("O0")))
#endif
std::string DumpOwnLocals(int argument) {
    int answer = 42;
    Outer record = {7, {3}, "hello"};
    int userPassword = 1234;
    std::string out;
    gOut = &out;
    ZPDumpFrameLocals(ZPGetSymbolLoader(), reinterpret_cast<uint64_t>(__builtin_return_address(0)) ? reinterpret_cast<uint64_t>(&&here) : 0,
                      reinterpret_cast<uint64_t>(__builtin_frame_address(0)), Collect);
here:
    asm volatile("" ::"r"(&answer), "r"(&record), "r"(&userPassword), "r"(argument) : "memory");
    return out;
}

} // namespace

// AddressSanitizer moves locals off the frame into its own shadowed stack, where the debug
// information no longer places them.
#if defined(ZR_TEST_ASAN)
#define ZR_SKIP_UNDER_ASAN() GTEST_SKIP() << "locals live on AddressSanitizer's own stack"
#else
#define ZR_SKIP_UNDER_ASAN() (void)0
#endif

TEST(VarDump, FrameLocalsShowTypesAndValuesAndHidePasswords) {
    ZR_SKIP_UNDER_ASAN();
    std::string out = DumpOwnLocals(5);
    EXPECT_NE(out.find("    Parameter argument int = 5 (0x00000005)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Local answer int = 42 (0x0000002A)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    Local record [Outer] \n"), std::string::npos) << out;
    EXPECT_NE(out.find("      id int = 7 (0x00000007)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("      inner [Inner] \n"), std::string::npos) << out;
    EXPECT_NE(out.find("        depth int = 3 (0x00000003)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("      label [array(8x1)] [string] = \"hello\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("userPassword"), std::string::npos) << out;
    EXPECT_EQ(out.find("1234"), std::string::npos) << out;
    // Standard-library objects show their name and type only.
    EXPECT_NE(out.find("    Local out [string] \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("_M_dataplus"), std::string::npos) << out;
}

TEST(VarDump, NestingLimitStopsExpansion) {
    ZR_SKIP_UNDER_ASAN();
    ZPSetSymbolNesting(1);
    std::string out = DumpOwnLocals(1);
    ZPSetSymbolNesting(10);
    EXPECT_NE(out.find("      inner [Inner]  (nesting limit reached)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("depth int"), std::string::npos) << out;
}
