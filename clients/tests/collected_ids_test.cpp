// The ids of filed messages kept per account between runs: read back by a later instance, pruned to
// what the server lists, safe against a write cut short, and one file per account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "clients/collected_ids.h"
#include "zr_temp_dir.h"

namespace {

// Reads in binary so the text compares byte for byte, line ends included. A file that cannot be
// opened gives an empty string.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

TEST(CollectedIds, NotedIdsAreReadBackByTheNextRun) {
    zrtest::TempDir dir("collids");
    const std::string folder = dir / "collected";
    {
        // The first instance lives in a block of its own and is gone before the next one reads, so
        // what the second knows can only come from the file.
        CollectedIds ids(folder, "POP3\tpop.example.net\tbob\tbob\t");
        EXPECT_FALSE(ids.Has("id-a"));
        EXPECT_TRUE(ids.Note("id-a"));
        EXPECT_TRUE(ids.Note("id-b"));
        EXPECT_TRUE(ids.Note("id-a"));  // once only
        // Three notes leave two lines: the repeated id-a still returned true but added nothing.
        EXPECT_EQ(FileText(ids.Path()), "id-a\nid-b\n");
        struct stat st {};
        ASSERT_EQ(::stat(ids.Path().c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions: owner alone for
        // the file, and for the folder below.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    CollectedIds again(folder, "POP3\tpop.example.net\tbob\tbob\t");
    EXPECT_TRUE(again.Has("id-a"));
    EXPECT_TRUE(again.Has("id-b"));
    EXPECT_EQ(again.Count(), 2u);
    // Another account (another login at the same host) has a file of its own.
    CollectedIds other(folder, "POP3\tpop.example.net\tcarol\tcarol\t");
    EXPECT_NE(other.Path(), again.Path());
    EXPECT_FALSE(other.Has("id-a"));
}

TEST(CollectedIds, IdsTheServerNoLongerListsAreForgotten) {
    zrtest::TempDir dir("collids");
    const std::string key = "IMAP\timap.example.net/INBOX\tbob\tbob\t";
    CollectedIds ids(dir.path(), key);
    for (const char* id : {"7.1", "7.2", "7.3"}) ASSERT_TRUE(ids.Note(id));
    // An intersection: 7.1, 7.2 and 7.3 are held, 7.2 and 7.9 are listed, so 7.2 stays. A listed
    // id must not count as filed, or its message would be taken for collected.
    EXPECT_TRUE(ids.KeepOnly({"7.2", "7.9"}));
    EXPECT_FALSE(ids.Has("7.1"));
    EXPECT_TRUE(ids.Has("7.2"));
    EXPECT_FALSE(ids.Has("7.9"));  // listed, never filed
    CollectedIds reread(dir.path(), key);
    EXPECT_EQ(reread.Count(), 1u);
    EXPECT_TRUE(reread.Has("7.2"));
    // No file with the .new ending may be left beside the real one once the pruning is through.
    EXPECT_FALSE(std::ifstream(ids.Path() + ".new").good());
    // Nothing listed any more: the file goes.
    EXPECT_TRUE(reread.KeepOnly({}));
    EXPECT_FALSE(std::ifstream(ids.Path()).good());
    EXPECT_EQ(CollectedIds(dir.path(), key).Count(), 0u);
}

TEST(CollectedIds, ALineCutShortIsNotTakenAndTheNextIdStandsAlone) {
    zrtest::TempDir dir("collids");
    CollectedIds first(dir.path(), "k");
    ASSERT_TRUE(first.Note("whole"));
    { std::ofstream(first.Path(), std::ios::app) << "cut-sho"; }
    // The file now holds "whole", a line end, then "cut-sho" without one. The missing line end is
    // what marks the id as incomplete.
    CollectedIds ids(dir.path(), "k");
    EXPECT_TRUE(ids.Has("whole"));
    EXPECT_FALSE(ids.Has("cut-sho"));
    // Appended straight after the torn text this id would read back as "cut-shonext". The reread
    // below must find "next" by itself and a count of 2.
    ASSERT_TRUE(ids.Note("next"));
    CollectedIds reread(dir.path(), "k");
    EXPECT_TRUE(reread.Has("next"));
    EXPECT_TRUE(reread.Has("whole"));
    EXPECT_EQ(reread.Count(), 2u);
}

TEST(CollectedIds, OnlyIdsAServerMayGiveAreKept) {
    // The bounds on both sides: 70 characters pass and 71 do not, '!' and '~' pass, while a space,
    // control characters and 0x7f are refused.
    struct Case {
        std::string id;
        bool acceptable;
    } cases[] = {
        {"a", true},
        {std::string(70, 'x'), true},
        {std::string(71, 'x'), false},
        {"", false},
        {"two words", false},
        {"tab\there", false},
        {"line\nend", false},
        {"\x7f", false},
        {"!~", true},
    };
    zrtest::TempDir dir("collids");
    CollectedIds ids(dir.path(), "k");
    for (const Case& c : cases) {
        EXPECT_EQ(CollectedIds::Acceptable(c.id), c.acceptable) << c.id;
        EXPECT_EQ(ids.Note(c.id), c.acceptable) << c.id;
        // A refused id must not be held in memory either, not just kept out of the file.
        EXPECT_EQ(ids.Has(c.id), c.acceptable) << c.id;
    }
    // The three are "a", the 70 x and "!~".
    EXPECT_EQ(CollectedIds(dir.path(), "k").Count(), 3u);
}

TEST(CollectedIds, WithoutAFolderIdsLiveInMemoryOnly) {
    CollectedIds ids("", "k");
    EXPECT_TRUE(ids.Path().empty());
    EXPECT_TRUE(ids.Note("id-a"));
    EXPECT_TRUE(ids.Has("id-a"));
    EXPECT_TRUE(ids.KeepOnly({}));
    EXPECT_FALSE(ids.Has("id-a"));
}
