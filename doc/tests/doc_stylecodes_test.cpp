// Object type codes and font names.
#include <gtest/gtest.h>

#include "doc/stylecodes.h"

TEST(StyleCodes, TypeCodes) {
    const struct {
        int32_t index;
        const char* code;
    } rows[] = {{1, "hfs "}, {7, "PICT"}, {15, "URLp"}, {23, "GIFf"}, {24, "PNGf"}, {28, "JPEG"}, {41, "ut16"}};
    for (const auto& r : rows) {
        uint32_t c = TypeIndexToCode(r.index);
        char s[5] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c), 0};
        EXPECT_STREQ(r.code, s) << r.index;
    }
    EXPECT_EQ(0u, TypeIndexToCode(0));
    EXPECT_EQ(0u, TypeIndexToCode(42));
    EXPECT_EQ(0u, TypeIndexToCode(-1));
    EXPECT_EQ(23, TypeCodeToIndex(0x47494666u));  // "GIFf"
    EXPECT_EQ(28, TypeCodeToIndex(0x4A504547u));  // "JPEG"
    EXPECT_EQ(24, TypeCodeToIndex(0x504E4720u));  // "PNG "
    EXPECT_EQ(25, TypeCodeToIndex(0x58504D20u));  // "XPM "
    EXPECT_EQ(0, TypeCodeToIndex(0x504E4766u));   // "PNGf" is not one of the four
}

TEST(StyleCodes, FontNames) {
    EXPECT_STREQ("Palatino", BuiltInFontName(15));
    EXPECT_STREQ("Chicago", BuiltInFontName(0));
    EXPECT_EQ(nullptr, BuiltInFontName(16));
    tFontNameList list;
    EXPECT_EQ(11, list.FontNumber("times new roman"));
    EXPECT_EQ(16, list.FontNumber("Arial"));
    EXPECT_EQ(17, list.FontNumber("Verdana"));
    EXPECT_EQ(16, list.FontNumber("ARIAL"));
    EXPECT_EQ(2, list.Count());
    EXPECT_STREQ("Arial", list.FontName(16));
    EXPECT_STREQ("Courier", list.FontName(13));
    EXPECT_EQ(nullptr, list.FontName(18));
    EXPECT_EQ(nullptr, list.FontName(-1));
    EXPECT_EQ(-1, list.FontNumber(nullptr));
}
