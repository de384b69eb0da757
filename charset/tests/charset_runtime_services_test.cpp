// The runtime converts resource texts and property streams through the services this library
// registers before main: a program that links it must get real conversions, not copies.
#include "charset/charset.h"
#include "zp/zp_codepage.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(RuntimeServices, RegisteredBeforeMain) {
    const char latin1[] = "caf\xE9";
    char out[16] = {};
    uint32_t outLen = sizeof out - 1;
    ASSERT_TRUE(ZPConvertText(latin1, 4, kCPWindowsLatin1, out, &outLen, kCPUTF8));
    EXPECT_EQ(outLen, 5u);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_EQ(ZPResourceCharset(), GetResourceCharset());
}

TEST(RuntimeServices, TooSmallTargetWritesNothingAndSaysSo) {
    char out[2] = {};
    uint32_t outLen = 0;
    EXPECT_FALSE(ZPConvertText("abc", 3, kCPUTF8, out, &outLen, kCPUTF16LE));
    EXPECT_EQ(outLen, 0u);
}
