// The crash report's dump of the message text an SMTP session has received: its address range,
// then the text in pieces of at most 500 characters with the client's control bytes escaped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "smtp/smtp_con.h"

namespace {

std::vector<std::string>* gOut = nullptr;
void Collect(const char* text) { gOut->push_back(text); }

std::vector<std::string> Dump(const char* text, size_t length) {
    std::vector<std::string> out;
    gOut = &out;
    DumpMessageText(Collect, text, length);
    gOut = nullptr;
    return out;
}

std::string Hex(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

TEST(DumpMessageText, RangeThenPiecesOfAtMost500CharactersEscaped) {
    // 600 letters, a control byte and a backslash, a line end, a tab, DEL, then 597 more.
    std::string text = std::string(600, 'a') + "\x01\\\n\t\x7f" + std::string(597, 'b');
    ASSERT_EQ(text.size(), 1202u);
    std::vector<std::string> out = Dump(text.data(), text.size());
    ASSERT_EQ(out.size(), 2u + 3u + 1u) << "range, three pieces (500, 500, 202 characters), a closing line end";
    EXPECT_EQ(out[0], "msg: 00000000\n");
    EXPECT_EQ(out[1], "end: " + Hex(text.data() + text.size()) + "\n");
    EXPECT_EQ(out[2], std::string(500, 'a'));
    // The second piece: 100 letters, the five bytes above (line end and tab kept as they are),
    // then 395 letters: 500 characters of the text.
    EXPECT_EQ(out[3], std::string(100, 'a') + "\\x01\\x5C\n\t\\x7F" + std::string(395, 'b'));
    EXPECT_EQ(out[4], std::string(202, 'b'));
    EXPECT_EQ(out[5], "\n");
}

TEST(DumpMessageText, NoTextGivesTheRangeAlone) {
    std::vector<std::string> out = Dump(nullptr, 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "msg: 00000000\n");
    EXPECT_EQ(out[1], "end: 00000000\n");
    std::string empty;
    out = Dump(empty.data(), 0);
    ASSERT_EQ(out.size(), 3u) << "an empty text: the range and the closing line end";
    EXPECT_EQ(out[2], "\n");
}

}  // namespace
