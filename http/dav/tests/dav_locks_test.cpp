// The lock records: lock texts written and read back (each row's text written out by hand), texts
// that must not read, lock tokens and their forms, activity at the edge of a timeout, and the
// lookups of a list and of a path list by token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/dav/dav_locks.h"

namespace {

uint32_t gNow = 0;
uint32_t TestClock(void*) { return gNow; }

// An entry of the lists below.
DAVLockEntry E(uint32_t scope, int32_t depth, uint32_t user, uint32_t created, uint32_t refreshed, uint32_t timeout,
               const char* owner = "", uint64_t tokenObject = 0) {
    DAVLockEntry e;
    e.scope = scope;
    e.depth = depth;
    e.ownerUser = user;
    e.created = created;
    e.refreshed = refreshed;
    e.timeout = timeout;
    e.ownerText = owner;
    e.tokenObjectID = tokenObject;
    return e;
}

class DAVLocks : public ::testing::Test {
  protected:
    void SetUp() override { gNow = 0x5f3a0100; }
    static DAVLockList List(uint64_t object) {
        DAVLockList l(7, TestClock, nullptr);
        l.SetObject(object, "/DAV/file.txt");
        return l;
    }
};

struct TextCase {
    const char* name;
    std::vector<DAVLockEntry> entries;
    uint64_t replacement;
    const char* text;  // written out by hand
};

std::ostream& operator<<(std::ostream& out, const TextCase& c) { return out << c.name; }

const TextCase kTexts[] = {
    {"ExclusiveInfiniteWithoutTimeout", {E(0, 2, 0x3f2, 0x5f3a0000, 0, 0)}, 0, "2a13;\"\"-0-C-5f3a0000-0-0-3f2;"},
    {"NewLockWithTimeoutUsesTheStar", {E(1, 0, 0x3f2, 0x5f3a0000, 0x5f3a0000, 0xe10)}, 0,
     "2a13;\"\"-1-A-5f3a0000-*-e10-3f2;"},
    {"RefreshedLockKeepsBothTimes", {E(0, 1, 1, 0x5f3a0000, 0x5f3a0080, 0xe10)}, 0,
     "2a13;\"\"-0-B-5f3a0000-5f3a0080-e10-1;"},
    {"OwnerEscaped",
     {E(0, 0, 1, 0x10, 0, 0, "<a:owner xmlns:a=\"DAV:\">J\xC3\xB6rg 100%; 'x'</a:owner>")},
     0,
     "2a13;\"<a:owner%20xmlns:a=%22DAV:%22>J%C3%B6rg%20100%25%3B%20%27x%27</a:owner>\"-0-A-10-0-0-1;"},
    {"TwoLocksInOrder", {E(1, 2, 1, 0x10, 0, 0), E(1, 2, 2, 0x11, 0, 0)}, 0,
     "2a13;\"\"-1-C-10-0-0-1;\"\"-1-C-11-0-0-2;"},
    {"ExpiredLockLeftOut", {E(0, 0, 1, 0x10, 0x10, 0x20), E(0, 0, 2, 0x5f3a0000, 0, 0)}, 0,
     "2a13;\"\"-0-A-5f3a0000-0-0-2;"},
    {"EveryLockExpiredIsAnEmptyText", {E(0, 0, 1, 0x10, 0x10, 0x20)}, 0, ""},
    {"ReplacedItemCarriesItsOldId", {E(0, 2, 1, 0x10, 0, 0)}, 0x77, "77;\"\"-0-C-10-0-0-1-2a13;"},
    {"OwnTokenObjectKeptAcrossReplacement", {E(0, 2, 1, 0x10, 0, 0, "", 0x55)}, 0x77, "77;\"\"-0-C-10-0-0-1-55;"},
};

class DAVLockText : public DAVLocks, public ::testing::WithParamInterface<TextCase> {};

TEST_P(DAVLockText, WritesAsWrittenByHandAndReadsBack) {
    const TextCase& c = GetParam();
    DAVLockList l = List(0x2a13);
    for (DAVLockEntry e : c.entries) ASSERT_TRUE(l.Add(&e));
    l.SetReplacementID(c.replacement);
    std::string text;
    ASSERT_TRUE(l.WriteText(&text));
    EXPECT_EQ(text, c.text);
    if (text.empty()) return;
    // Read for the item that now holds it.
    DAVLockList back = List(c.replacement ? c.replacement : 0x2a13);
    ASSERT_TRUE(back.ReadText(text.data(), text.size())) << text;
    std::string again;
    ASSERT_TRUE(back.WriteText(&again));
    // Read back, the text of the new item no longer names a replacement: each record keeps the
    // id its token was issued under.
    if (!c.replacement) EXPECT_EQ(again, text);
    int32_t active = 0;
    for (const DAVLockEntry& e : c.entries) active += e.IsActive(gNow) ? 1 : 0;
    ASSERT_EQ(back.GetCount(), active);
    for (int32_t i = 0, j = 0; i < int32_t(c.entries.size()); i++) {
        const DAVLockEntry& want = c.entries[size_t(i)];
        if (!want.IsActive(gNow)) continue;
        const DAVLockEntry* got = back.GetEntry(j++);
        EXPECT_EQ(got->ownerText, want.ownerText);
        EXPECT_EQ(got->scope, want.scope);
        EXPECT_EQ(got->depth, want.depth);
        EXPECT_EQ(got->created, want.created);
        EXPECT_EQ(got->refreshed, want.refreshed);
        EXPECT_EQ(got->timeout, want.timeout);
        EXPECT_EQ(got->ownerUser, want.ownerUser);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DAVLockText, ::testing::ValuesIn(kTexts),
                         [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

// Texts that do not read: each must be refused whole (the caller counts the item as locked),
// or, written for another item, refused as foreign (the item is unlocked).
struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    bool foreign;
    int32_t entries;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) { return out << c.name; }

class DAVLockTextRead : public DAVLocks, public ::testing::WithParamInterface<ReadCase> {};

const ReadCase kReads[] = {
    {"Empty", "", true, false, 0},
    {"HeaderOnly", "2a13;", true, false, 0},
    {"TrailingNulFromTheStore", std::string("2a13;\"\"-0-C-10-0-0-1;\0", 23), true, false, 1},
    {"AnotherItem", "2a14;\"\"-0-C-10-0-0-1;", false, true, 0},
    {"NoHeaderEnd", "2a13", false, false, 0},
    {"CutInARecord", "2a13;\"\"-0-C-10-0-0-1;\"\"-0-C-11-0", false, false, 1},
    {"TooFewParts", "2a13;\"\"-0-C-10-0-0;", false, false, 0},
    {"ScopeOutOfRange", "2a13;\"\"-7-C-10-0-0-1;", false, false, 0},
    {"DepthOutOfRange", "2a13;\"\"-0-D-10-0-0-1;", false, false, 0},
    {"NumberTooLong", "2a13;\"\"-0-A-123456789-0-0-1;", false, false, 0},
    {"OwnerUnterminated", "2a13;\"abc-0-A-1-0-0-1;", false, false, 0},
    {"BadEscape", "2a13;\"a%zz\"-0-A-1-0-0-1;", false, false, 0},
    {"HeaderOf17Digits", "12345678901234567;", false, false, 0},
    {"OwnerWithoutQuotes", "2a13;me-0-A-1-0-0-1;", true, false, 1},
};

TEST_P(DAVLockTextRead, ReadsOrRefusesWhole) {
    const ReadCase& c = GetParam();
    DAVLockList l = List(0x2a13);
    bool foreign = false;
    EXPECT_EQ(l.ReadText(c.text.data(), c.text.size(), &foreign), c.ok);
    EXPECT_EQ(foreign, c.foreign);
    EXPECT_EQ(l.GetCount(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Table, DAVLockTextRead, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// The text grows with the locks up to its bound and is refused beyond it, never cut.
TEST_F(DAVLocks, TextPastItsBoundIsRefusedNotCut) {
    DAVLockList l = List(0x2a13);
    std::string text;
    for (uint32_t i = 0; i < 1000; i++) {
        DAVLockEntry e = E(1, 2, 0x3f2, 0x5f3a0000 + i, 0, 0);
        ASSERT_TRUE(l.Add(&e));
    }
    // 1,000 records of 24 bytes and the header.
    ASSERT_TRUE(l.WriteText(&text));
    EXPECT_EQ(text.size(), 5u + 1000u * 24u);
    EXPECT_FALSE(l.WriteText(&text, 5 + 1000 * 24 - 1));
    EXPECT_TRUE(text.empty());
    DAVLockList back = List(0x2a13);
    ASSERT_TRUE(l.WriteText(&text));
    ASSERT_TRUE(back.ReadText(text.data(), text.size()));
    EXPECT_EQ(back.GetCount(), 1000);
}

TEST_F(DAVLocks, ActivityAtTheEdgeOfTheTimeout) {
    DAVLockEntry e = E(0, 0, 1, 100, 100, 50);
    gNow = 150;
    EXPECT_TRUE(e.IsActive(gNow));
    gNow = 151;
    EXPECT_FALSE(e.IsActive(gNow));
    DAVLockEntry forever = E(0, 0, 1, 100, 0, 0);
    gNow = 0xFFFFFFFF;
    EXPECT_TRUE(forever.IsActive(gNow));
}

struct TokenCase {
    const char* text;
    bool ok;
    uint32_t site;
    uint64_t object;
    uint32_t user, created;
};

TEST_F(DAVLocks, TokenForms) {
    const TokenCase cases[] = {
        {"mgdl:7-2a13-3f2-5f3a0000", true, 7, 0x2a13, 0x3f2, 0x5f3a0000},
        {"<mgdl:7-2a13-3f2-5f3a0000>", true, 7, 0x2a13, 0x3f2, 0x5f3a0000},
        {"mgdl:7-1234567890abcdef-1-2", true, 7, 0x1234567890abcdefull, 1, 2},
        {"<mgdl:7-2a13-3f2-5f3a0000", false, 0, 0, 0, 0},
        {"mgdl:7-2a13-3f2-5f3a0000>", false, 0, 0, 0, 0},
        {"mgdl:7-2a13-3f2-5f3a0000x", false, 0, 0, 0, 0},
        {"<mgdl:7-2a13-3f2-5f3a0000> ", false, 0, 0, 0, 0},
        {"MGDL:7-2a13-3f2-5f3a0000", false, 0, 0, 0, 0},
        {"mgdl:7-2a13-3f2", false, 0, 0, 0, 0},
        {"mgdl:7-2a13-3f2-", false, 0, 0, 0, 0},
        {"mgdl:7_2a13-3f2-1", false, 0, 0, 0, 0},
        {"mgdl:7-0123456789012345678901234567890123456789-3f2-1", false, 0, 0, 0, 0},
        {"mgdl:123456789-1-1-1", false, 0, 0, 0, 0},
        {"opaquelocktoken:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const TokenCase& c : cases) {
        uint32_t site = 0, user = 0, created = 0;
        uint64_t object = 0;
        EXPECT_EQ(ParseLockToken(c.text, &site, &object, &user, &created), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(site, c.site) << c.text;
        EXPECT_EQ(object, c.object) << c.text;
        EXPECT_EQ(user, c.user) << c.text;
        EXPECT_EQ(created, c.created) << c.text;
    }
    EXPECT_FALSE(ParseLockToken(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(MakeLockToken(7, 0x2a13, E(0, 2, 0x3f2, 0x5f3a0000, 0, 0)), "mgdl:7-2a13-3f2-5f3a0000");
    char small[10];
    EXPECT_EQ(MakeLockToken(7, 0x2a13, E(0, 2, 0x3f2, 0x5f3a0000, 0, 0), small, sizeof small), 9u);
    EXPECT_STREQ(small, "mgdl:7-2a");
}

TEST_F(DAVLocks, LockObjectIds) {
    EXPECT_EQ(MakeLockObjectID(5, 5), 5u);
    EXPECT_EQ(MakeLockObjectID(5, 6), 0x0000000600000005ull);
    uint32_t low = 0, high = 0;
    SplitLockObjectID(0x0000000600000005ull, &low, &high);
    EXPECT_EQ(low, 5u);
    EXPECT_EQ(high, 6u);
    SplitLockObjectID(5, &low, &high);
    EXPECT_EQ(low, 5u);
    EXPECT_EQ(high, 0u);
}

// Tokens issued before a replacement still name their locks once the text is read for the new
// item; a token of another site, user, time or item does not.
TEST_F(DAVLocks, FindByTokenAcrossAReplacement) {
    DAVLockList old = List(0x2a13);
    DAVLockEntry e = E(0, 2, 0x3f2, 0x5f3a0000, 0, 0, "<a:owner>demo</a:owner>");
    ASSERT_TRUE(old.Add(&e));
    const std::string token = "mgdl:7-2a13-3f2-5f3a0000";
    EXPECT_TRUE(old.FindByToken(token.c_str(), nullptr, nullptr));
    old.SetReplacementID(0x77);
    std::string text;
    ASSERT_TRUE(old.WriteText(&text));
    DAVLockList fresh = List(0x77);
    ASSERT_TRUE(fresh.ReadText(text.data(), text.size()));
    int32_t index = -1;
    DAVLockEntry copy;
    EXPECT_TRUE(fresh.FindByToken(token.c_str(), &index, &copy));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(copy.ownerText, "<a:owner>demo</a:owner>");
    EXPECT_TRUE(fresh.FindByToken("mgdl:7-77-3f2-5f3a0000", nullptr, nullptr));
    for (const char* other : {"mgdl:8-2a13-3f2-5f3a0000", "mgdl:7-2a13-3f3-5f3a0000", "mgdl:7-2a13-3f2-5f3a0001",
                              "mgdl:7-99-3f2-5f3a0000", "mgdl:7-0-3f2-5f3a0000"})
        EXPECT_FALSE(fresh.FindByToken(other, nullptr, nullptr)) << other;
}

TEST_F(DAVLocks, ExpiredLockIsNotFoundByItsToken) {
    DAVLockList l = List(0x2a13);
    DAVLockEntry e = E(0, 0, 1, 0x100, 0x100, 0x10);
    ASSERT_TRUE(l.Add(&e));
    gNow = 0x110;
    EXPECT_TRUE(l.FindByToken("mgdl:7-2a13-1-100", nullptr, nullptr));
    gNow = 0x111;
    EXPECT_FALSE(l.FindByToken("mgdl:7-2a13-1-100", nullptr, nullptr));
    EXPECT_FALSE(l.ValidateToken("mgdl:7-2a13-1-100", 0, nullptr));
}

// ValidateToken stops at the first entry none of whose ids is the token's, even when a later
// entry would match; it checks the depth asked for and marks the list.
TEST_F(DAVLocks, ValidateTokenStopsAtAnEntryOfAnotherItem) {
    DAVLockList l = List(0x2a13);
    DAVLockEntry first = E(0, 2, 1, 0x10, 0, 0, "", 0x55);
    DAVLockEntry second = E(0, 0, 2, 0x20, 0, 0, "", 0x99);
    ASSERT_TRUE(l.Add(&first));
    ASSERT_TRUE(l.Add(&second));
    EXPECT_FALSE(l.ValidateToken("mgdl:7-99-2-20", 0, nullptr));
    EXPECT_FALSE(l.TokenMatched());
    // FindByToken passes over such an entry.
    EXPECT_TRUE(l.FindByToken("mgdl:7-99-2-20", nullptr, nullptr));
    DAVLockList m = List(0x2a13);
    DAVLockEntry a = E(0, 0, 2, 0x20, 0, 0, "", 0x99);
    ASSERT_TRUE(m.Add(&a));
    EXPECT_FALSE(m.ValidateToken("mgdl:7-99-2-20", 1, nullptr));
    int32_t index = -1;
    EXPECT_TRUE(m.ValidateToken("mgdl:7-99-2-20", 0, &index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(m.TokenMatched());
}

// A text that did not read counts as one lock of every depth that no token opens, and is never
// written over by what was read of it.
TEST_F(DAVLocks, UnreadableListCountsAsLocked) {
    DAVLockList l = List(0x2a13);
    const std::string bad = "2a13;\"\"-0-C-10-0-0-1;\"\"-0-C-11";
    EXPECT_FALSE(l.ReadText(bad.data(), bad.size()));
    l.SetUnreadable();
    EXPECT_EQ(l.CountActive(0), 1);
    EXPECT_EQ(l.CountActive(2), 1);
    EXPECT_EQ(l.GetActive(0, 0), nullptr);
    EXPECT_FALSE(l.ValidateToken("mgdl:7-2a13-1-10", 0, nullptr));
    std::string text = "x";
    EXPECT_FALSE(l.WriteText(&text));
}

// Element 0 the deepest: along the path from depth 1, element 0 counts its locks of depth 1 or
// more, elements 1 and 2 their infinite ones; from element 1 on, element 1 counts depth 1.
TEST_F(DAVLocks, CountActiveAlongPath) {
    DAVPathLockList path(7, TestClock, nullptr);
    const int32_t depths[3][3] = {{0, 1, 2}, {0, 1, 2}, {2, 2, 0}};
    for (int i = 0; i < 3; i++) {
        std::unique_ptr<DAVLockList> l(new DAVLockList(7, TestClock, nullptr));
        l->SetObject(uint64_t(100 + i), ("/p" + std::to_string(i)).c_str());
        for (int j = 0; j < 3; j++) {
            DAVLockEntry e = E(1, depths[i][j], 1, uint32_t(10 * i + j), 0, 0);
            ASSERT_TRUE(l->Add(&e));
        }
        ASSERT_TRUE(path.AddList(&l));
    }
    EXPECT_EQ(path.CountActiveAlongPath(1), 2 + 1 + 2);
    EXPECT_EQ(path.CountActiveAlongPath(0), 3 + 2 + 2);
    EXPECT_EQ(path.CountActiveAlongPath(1, 1), 2 + 2);
    EXPECT_EQ(path.CountActiveAlongPath(-1), 0);
    EXPECT_EQ(path.CountActiveAt(5, 0), 0);
    EXPECT_EQ(path.GetPathAt(5), nullptr);
    std::string text = "x";
    EXPECT_TRUE(path.WriteTextAt(5, &text));
    EXPECT_TRUE(text.empty());
    // The first element of the token's object, by path when a name is given.
    int32_t element = -1, index = -1;
    EXPECT_TRUE(path.FindByToken(nullptr, "mgdl:7-65-1-c", &index, nullptr, &element));
    EXPECT_EQ(element, 1);
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(path.FindByToken("/P1", "mgdl:7-65-1-c", &index, nullptr, &element));
    EXPECT_FALSE(path.FindByToken("/p2", "mgdl:7-65-1-c", &index, nullptr, &element));
    // Validation by depth along the path: element 1's depth-1 lock only from depth 0 at element 0.
    EXPECT_TRUE(path.ValidateToken("mgdl:7-65-1-b", 0, &element, &index));
    EXPECT_EQ(element, 1);
    EXPECT_FALSE(path.ValidateToken("mgdl:7-65-1-b", 1, &element, &index));
    EXPECT_TRUE(path.ValidateToken("mgdl:7-65-1-c", 1, &element, &index));
    EXPECT_FALSE(path.AddEmpty(0, "/x"));
    EXPECT_FALSE(path.AddEmpty(5, ""));
    EXPECT_TRUE(path.AddEmpty(5, "/x"));
    EXPECT_EQ(path.GetCount(), 4);
}

}  // namespace
