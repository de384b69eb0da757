#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "app/block_list.h"
#include "cfg_test_util.h"

namespace {

class ListTest : public testing::Test {
protected:
    void TearDown() override { BlockListSetYieldHook(nullptr, nullptr); }
    void load(const std::string& text) { ASSERT_EQ(l_.Load(text.data(), text.size(), nullptr, 0), 1); }
    std::vector<std::string> words() {
        std::vector<std::string> out;
        char buf[2048];
        uint64_t c;
        for (bool ok = l_.FirstWord(&c, buf, sizeof buf); ok; ok = l_.NextWord(&c, buf, sizeof buf)) out.push_back(buf);
        return out;
    }
    tCfgListData l_;
};

ZPIPAddr ip(const char* t) {
    ZPIPAddr a;
    IPAddrParse(a, t);
    return a;
}

}  // namespace

TEST_F(ListTest, WordBoundaries) {
    load("buy now\nnow\n spam\nfree \n#comment\n #hash\n\n\r\nviagra\r\n10.1.*.*\nLast");
    struct Case {
        const char* text;
        bool caseSensitive;
        bool found;
        const char* match;
    } cases[] = {
        {"Please BUY NOW!", false, true, "BUY NOW"},
        {"buy nowhere", false, false, nullptr},
        {"let it snow", false, false, nullptr},          // only at word starts
        {"(now)", true, true, "now"},
        {"NOW", true, false, nullptr},
        {"NOW", false, true, "NOW"},
        {"spam", true, true, "spam"},                    // leading blank of the line dropped
        {"free", true, false, nullptr},                  // the stored word keeps its blank
        {"free money", true, false, nullptr},            // ... so a blank must follow it
        {"free  money", true, true, "free "},
        {"all free ", true, true, "free "},
        {"#hash tag", true, true, "#hash"},
        {"comment", true, false, nullptr},
        {"x,viagra.", true, true, "viagra"},
        {"from 10.1.*.* on", true, true, "10.1.*.*"},    // an address pattern is a word too
        {"last", false, true, "last"},                   // the final line without its end
        {"", false, false, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(l_.FindWord(c.text, c.caseSensitive, 0), c.found) << c.text;
        if (c.match)
            EXPECT_STREQ(l_.LastMatch(), c.match) << c.text;
        else
            EXPECT_EQ(l_.LastMatch(), nullptr) << c.text;
    }
    EXPECT_FALSE(l_.FindWord(nullptr, false, 0));
}

TEST_F(ListTest, StoredWordsAndIPPatterns) {
    load("alpha\n   beta\n#c\n 10.0.0.1 - 10.0.0.9\n192.168.*.*\n2001:db8::/4\nnot-an-ip\n1.2.3.4 - junk");
    auto w = words();
    std::vector<std::string> expected = {"10.0.0.1 - 10.0.0.9", "192.168.*.*", "1.2.3.4 - junk", "2001:db8::/4",
                                         "alpha", "beta", "not-an-ip"};
    std::sort(w.begin(), w.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(w, expected);
    EXPECT_EQ(l_.list.IPCount(), 2);
    EXPECT_TRUE(l_.IsIPInList(ip("10.0.0.5")));
    EXPECT_FALSE(l_.IsIPInList(ip("10.0.0.10")));
    EXPECT_TRUE(l_.IsIPInList(ip("192.168.200.1")));
    EXPECT_FALSE(l_.IsIPInList(ip("1.2.3.4")));   // the range whose end does not parse
}

TEST_F(ListTest, LongLineCutTo1023) {
    std::string line(2000, 'x');
    load(line + "\nnext");
    auto w = words();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[1], std::string(1023, 'x'));
    EXPECT_EQ(w[0], "next");
}

TEST_F(ListTest, PiecesAcrossCalls) {
    BlockList b;
    b.SetName("pieces");
    const char* parts[] = {"wo", "rd1\nwor", "d2\r", "\nword3"};
    for (int i = 0; i < 4; i++) b.LoadText(parts[i], strlen(parts[i]), i == 3);
    EXPECT_EQ(b.WordCount(), 3u);
    EXPECT_TRUE(b.FindWord("a word2 b", true, 0));
    EXPECT_TRUE(b.FindWord("word3", true, 0));
    EXPECT_STREQ(b.Name(), "pieces");
}

TEST_F(ListTest, CountWords) {
    load("win\nwin big\nbig\n");
    EXPECT_EQ(l_.CountWords("win big, WIN! win", false, 0), 5);   // "win" x3, "win big", "big"
    EXPECT_EQ(l_.CountWords("win big, WIN! win", true, 0), 4);
    EXPECT_EQ(l_.CountWords("twin", false, 0), 0);
    EXPECT_EQ(l_.CountWords("", false, 0), 0);
    l_.FindWord("big", true, 0);
    l_.CountWords("win", true, 0);
    EXPECT_STREQ(l_.LastMatch(), "big");   // counting leaves the last match alone
}

TEST_F(ListTest, CodePageLeavesProcessLocaleAlone) {
    load("caf\xe9\n\xc9t\xe9\n");
    std::string before = setlocale(LC_CTYPE, nullptr);
    EXPECT_TRUE(l_.FindWord("un caf\xe9 noir", false, 1252));
    EXPECT_EQ(l_.CountWords("caf\xe9 caf\xe9", false, 28591), 2);
    EXPECT_EQ(before, setlocale(LC_CTYPE, nullptr));
}

TEST_F(ListTest, SearchPausedAcrossReloadReadsNoFreedWords) {
    // Enough word starts for several pauses; the match is at the very end.
    load("needle\nhay1\nhay2\n");
    std::string text;
    for (int i = 0; i < 3500; i++) text += "straw ";
    text += "needle";
    struct Ctx {
        tCfgListData* list;
        int pauses = 0;
        int refused = 0;
    } ctx{&l_};
    BlockListSetYieldHook(
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            c->pauses++;
            // Another task reloads the list while the search is paused.
            std::string other = "other\nwords\n";
            if (c->list->Load(other.data(), other.size(), nullptr, 0) == 0) c->refused++;
        },
        &ctx);
    EXPECT_TRUE(l_.FindWord(text.c_str(), false, 0));
    EXPECT_EQ(l_.LastMatch(), nullptr);   // went with the cleared words
    EXPECT_EQ(ctx.pauses, 3);
    EXPECT_EQ(ctx.refused, 3);
    // Released: the list was cleared for the loader, whose next run loads the new text.
    EXPECT_EQ(l_.useCount, 0);
    EXPECT_TRUE(l_.flags & kCfgReloadDeferred);
    EXPECT_EQ(l_.list.WordCount(), 0u);
    l_.flags = kCfgDirty;
    EXPECT_EQ(l_.NeedsReload(), kCfgDirty);
    BlockListSetYieldHook(nullptr, nullptr);
    load("other\nwords\n");
    EXPECT_TRUE(l_.FindWord("some other text", false, 0));
    EXPECT_FALSE(l_.FindWord("needle", false, 0));
}

TEST_F(ListTest, BinaryAndEmptyBodies) {
    std::string bin;
    for (int i = 0; i < 5000; i++) bin += char((i * 131) & 0xff);
    load(bin);
    EXPECT_GT(l_.list.WordCount(), 0u);
    l_.FindWord(bin.c_str(), false, 0);
    l_.CountWords(bin.c_str(), true, 0);
    ASSERT_EQ(l_.Load(nullptr, 10, nullptr, 0), 1);
    EXPECT_EQ(l_.list.WordCount(), 0u);
    EXPECT_FALSE(l_.FindWord("anything", false, 0));
    uint64_t c;
    char buf[8];
    EXPECT_FALSE(l_.FirstWord(&c, buf, sizeof buf));
}

TEST_F(ListTest, Collection) {
    BlockListCollection col;
    ASSERT_TRUE(col.BeginList("Lists.Bad"));
    col.LoadText("evil\n", 5, false);
    col.LoadText("worse", 5, true);
    ASSERT_TRUE(col.BeginList("Lists.Good"));
    col.LoadText("fine", 4, true);
    EXPECT_EQ(col.Count(), 2u);
    EXPECT_NE(col.FindList("lists.bad"), nullptr);
    EXPECT_EQ(col.FindList(""), nullptr);
    EXPECT_TRUE(col.FindWord("LISTS.BAD", "so worse", true, 0));
    EXPECT_STREQ(col.LastMatch("Lists.Bad"), "worse");
    EXPECT_FALSE(col.FindWord("Lists.Good", "evil", true, 0));
    EXPECT_EQ(col.CountWords("Lists.Missing", "evil", true, 0), 0);
    char buf[16];
    uint64_t c;
    ASSERT_TRUE(col.FirstWord("Lists.Good", &c, buf, sizeof buf));
    EXPECT_STREQ(buf, "fine");
    EXPECT_FALSE(col.NextWord("Lists.Good", &c, buf, sizeof buf));
    col.FreeAll();
    EXPECT_EQ(col.FindList("Lists.Bad"), nullptr);
}
