// If-Match and If-None-Match lists against an item's entity tag: each row a header value as a
// client writes it, whether there is an item, and whether the request may go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/text_helpers.h"
#include "session_fixture.h"
#include "zp/zp_endian.h"

namespace {

// An item whose tag is "00000007-00000009-0000000b".
MLItem TaggedItem() {
    MLItem m;
    uint8_t id[8] = {};
    // The id is eight bytes, big-endian: 7 goes into the last four and the first four stay zero,
    // which yields the tag's first group, 00000007.
    ZPPutBE32(id + 4, 7);
    MLItem::SetField(&m, 39, id, 8, 122);
    ZPPutBE32(m.typeBlock + 2, 9);
    // Decimal 11 is 0xb, the tag's last group.
    m.size = 11;
    return m;
}
// Bare tag, without quotes and with lower-case hex digits; the strings below add the quotes, and
// the row with a capital B relies on the case.
constexpr const char kTag[] = "00000007-00000009-0000000b";

// Holds pointers only, so the text behind a row must live until the tests have run; literals and
// the namespace-scope strings below do.
struct MatchCase {
    const char* name;
    const char* ifNoneMatch;  // null: no header
    const char* ifMatch;
    bool existing;
    bool passes;
};

// GoogleTest also uses this to print a row as a parameter. A null header is shown as "-", since
// streaming a null char pointer is undefined.
std::ostream& operator<<(std::ostream& out, const MatchCase& c) {
    return out << c.name << " (If-None-Match: " << (c.ifNoneMatch ? c.ifNoneMatch : "-")
               << ", If-Match: " << (c.ifMatch ? c.ifMatch : "-") << (c.existing ? ", item" : ", no item") << ")";
}

// These strings must stay above kCases: dynamic initialization within a file follows the order of
// definition, and the rows take c_str() of strings that must already be built.
const std::string kQuoted = std::string("\"") + kTag + "\"";
const std::string kList = "\"0-0-0\",\"" + std::string(kTag) + "\"";
const std::string kListBlank = "\"0-0-0\", \"" + std::string(kTag) + "\"";
const std::string kListTab = "\"0-0-0\" ,\t\"" + std::string(kTag) + "\" ";
const std::string kWeak = std::string("W/\"") + kTag + "\"";
const std::string kWeakInList = "\"0-0-0\", W/\"" + std::string(kTag) + "\"";
// The first tag has a comma inside its quotes, so a reader that split at commas alone would cut it
// into two broken pieces.
const std::string kCommaInTag = "\"a,b\", \"" + std::string(kTag) + "\"";

// The same weak tag stops the request under either header, for opposite reasons. If-None-Match
// compares weakly, so W/ plus the item's tag is a match, and a match stops the request; If-Match
// compares strongly, so it is no match, and the lack of one stops it.
const MatchCase kCases[] = {
    {"NeitherHeader", nullptr, nullptr, true, true},
    {"NeitherHeaderNoItem", nullptr, nullptr, false, true},
    {"NoneMatchAnyOnAnItem", "*", nullptr, true, false},
    {"NoneMatchAnyOnNothing", "*", nullptr, false, true},
    {"NoneMatchItsTag", kQuoted.c_str(), nullptr, true, false},
    {"NoneMatchOtherTag", "\"0-0-0\"", nullptr, true, true},
    {"NoneMatchWeakTag", kWeak.c_str(), nullptr, true, false},
    {"NoneMatchSecondOfList", kList.c_str(), nullptr, true, false},
    {"NoneMatchSecondAfterBlank", kListBlank.c_str(), nullptr, true, false},
    {"NoneMatchWeakSecondOfList", kWeakInList.c_str(), nullptr, true, false},
    {"NoneMatchTagOfAnotherCase", "\"00000007-00000009-0000000B\"", nullptr, true, true},
    // If-None-Match alone decides when both come.
    {"NoneMatchPassesWhateverIfMatchSays", "\"0-0-0\"", "\"0-0-0\"", true, true},
    {"NoneMatchFailsWhateverIfMatchSays", kQuoted.c_str(), kQuoted.c_str(), true, false},
    {"MatchWithoutItem", nullptr, kQuoted.c_str(), false, false},
    {"MatchAnyWithoutItem", nullptr, "*", false, false},
    {"MatchAny", nullptr, "*", true, true},
    {"MatchItsTag", nullptr, kQuoted.c_str(), true, true},
    {"MatchStaleTag", nullptr, "\"00000007-00000008-0000000b\"", true, false},
    {"MatchSecondOfList", nullptr, kList.c_str(), true, true},
    {"MatchSecondAfterBlank", nullptr, kListBlank.c_str(), true, true},
    {"MatchSecondAfterBlanksAndTab", nullptr, kListTab.c_str(), true, true},
    {"MatchAfterATagWithAComma", nullptr, kCommaInTag.c_str(), true, true},
    {"MatchAnyInList", nullptr, "\"0-0-0\", *", true, true},
    {"MatchUnquoted", nullptr, kTag, true, true},
    // A weak tag never matches strongly.
    {"MatchWeakTag", nullptr, kWeak.c_str(), true, false},
    {"MatchUnclosedQuote", nullptr, "\"00000007-00000009-0000000b", true, false},
    {"EmptyHeaders", "", " ", true, true},
};

class IfMatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(IfMatchTable, LetsTheRequestGoOn) {
    const MatchCase& c = GetParam();
    httptest::MemSession m;
    // The pointer is tested, not the text: "" still sets a header, which keeps EmptyHeaders apart
    // from NeitherHeader.
    if (c.ifNoneMatch) m.s.reqHeaders.Set("if-none-match", c.ifNoneMatch);
    if (c.ifMatch) m.s.reqHeaders.Set("if-match", c.ifMatch);
    MLItem item = TaggedItem();
    char tag[64];
    // Fatal on purpose of order: the rows spell out kTag, so their results mean nothing unless the
    // item really yields it. The tag takes 26 characters and a terminator.
    ASSERT_STREQ(MakeItemETag(&item, tag, sizeof tag), kTag);
    EXPECT_EQ(m.s.CheckIfMatch(c.existing ? &item : nullptr), c.passes) << c;
}

// GoogleTest needs these names to be unique and free of blanks and punctuation, so a new row's
// name must be too.
INSTANTIATE_TEST_SUITE_P(Lists, IfMatchTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

// The list reader alone: the tags it reads, and where it stops.
TEST(EntityTagList, ReadsByTheGrammar) {
    struct Case {
        const char* text;
        // A failed read may still leave tags behind: an unclosed second tag keeps "a", while a
        // stray x right after the first tag's quote leaves none.
        bool ok;
        std::vector<std::string> tags;  // "*" for any, "W:" before a weak one
    } cases[] = {
        {"", true, {}},
        {"*", true, {"*"}},
        {"\"a\"", true, {"a"}},
        {"\"a\",\"b\"", true, {"a", "b"}},
        {" \"a\" , W/\"b\" ,,\t\"c\" ", true, {"a", "W:b", "c"}},
        {"\"a,b\", \"c\"", true, {"a,b", "c"}},
        {"w/\"x\"", true, {"W:x"}},
        {"\"\"", true, {""}},
        {"token, \"b\"", true, {"token", "b"}},
        {"\"a\"x, \"b\"", false, {}},
        {"\"a\", \"b", false, {"a"}},
    };
    for (const Case& c : cases) {
        std::vector<HTTPEntityTag> tags;
        EXPECT_EQ(HTTPReadEntityTags(c.text, &tags), c.ok) << c.text;
        std::vector<std::string> read;
        // Flattens an entry to one string for comparison: W/"b" becomes "W:b", and the any mark
        // becomes "*" whatever its tag holds.
        for (const HTTPEntityTag& t : tags) read.push_back(t.any ? "*" : (t.weak ? "W:" : "") + t.tag);
        EXPECT_EQ(read, c.tags) << c.text;
    }
}

}  // namespace
