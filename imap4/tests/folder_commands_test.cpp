// The pieces of the folder commands that need no core server: rights words as letters, names
// with empty levels, and one level in the client's form.
#include <gtest/gtest.h>

#include <string>

#include "src/imap_commands.h"
#include "src/mailbox_store.h"

namespace {

TEST(IMAP4Rights, WordsBecomeLettersInTheirOrder) {
    struct {
        uint32_t word;
        const char* letters;
    } cases[] = {
        {0x0000, "l"},
        {0x1220, "lrsw"},  // both read bits and a write bit
        {0x0008, "lic"},   // insert and create share one bit
        {0xFFFF, "lrswipcda"},
        {0x1000, "l"},  // one read bit alone is not read access
        {0x0200, "l"},
        {0x0010, "lw"},
        {0x0004, "ld"},
        {0x0100, "ld"},
        {0x0800, "lp"},
        {0x0001, "la"},
        {0x8000, "l"},
    };
    for (const auto& c : cases) EXPECT_EQ(IMAP4RightsLetters(c.word), c.letters) << std::hex << c.word;
}

TEST(IMAP4FolderNames, EmptyLevels) {
    struct {
        const char* name;
        bool empty;
    } cases[] = {
        {"a", false}, {"a/b", false}, {"a/", false},  {"/a", false}, {"a//b", true},
        {"//", true}, {"", true},     {"/", true},    {"a///", true}, {"~/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IMAP4HasEmptyLevel(c.name), c.empty) << c.name;
}

TEST(IMAP4FolderNames, OneLevelInTheClientsForm) {
    struct {
        const char* internal;
        const char* display;
    } cases[] = {
        {"Plain", "Plain"},
        {"R&D", "R&-D"},
        {"A/B", "A&AC8-B"},  // a delimiter inside a level never splits it
        {"Entw\xC3\xBC" "rfe", "Entw&APw-rfe"},
        {"say \"hi\"", "say \"hi\""},  // unquoted: the reply writer quotes
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(IMAP4DisplayLevel(c.internal), c.display) << c.internal;
}

// Names holding a NUL or another control character, raw or shifted, are no mailbox names: the
// folder commands refuse them as broken (-1) instead of making a folder of them.
TEST(IMAP4FolderNames, ControlCharactersAreRefused) {
    struct {
        std::string name;
        int levels;
    } cases[] = {
        {"Work", 1},
        {"Work/Sub", 2},
        {"Entw&APw-rfe", 1},
        {"&AAA-", -1},                        // U+0000
        {"a&AAA-b", -1},
        {"Work/&AB8-", -1},                   // U+001F in the second level
        {"&AH8-", -1},                        // U+007F
        {"&AIA-", -1},                        // U+0080, a C1 control
        {"&AJ8-", -1},                        // U+009F
        {"&AKA-", 1},                         // U+00A0 is no control
        {std::string("a\0b", 3), -1},         // a NUL would cut the name to "a"
        {std::string("\0", 1), -1},
        {"tab\there", -1},
        {"bell\x07", -1},
    };
    for (const auto& c : cases) {
        CPathParser p;
        EXPECT_EQ(IMAP4ParseMailbox(&p, c.name), c.levels) << c.name;
    }
}

TEST(IMAP4FolderNames, ControlCheckOnUTF8) {
    EXPECT_FALSE(IMAPNameHasControl("Entw\xC3\xBCrfe"));
    EXPECT_FALSE(IMAPNameHasControl("\xC2\xA0"));
    EXPECT_TRUE(IMAPNameHasControl(std::string_view("a\0", 2)));
    EXPECT_TRUE(IMAPNameHasControl("\x7F"));
    EXPECT_TRUE(IMAPNameHasControl("x\xC2\x85y"));  // U+0085
    EXPECT_FALSE(IMAPNameHasControl(""));
}

}  // namespace
