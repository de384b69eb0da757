// A session's resource set: the language list from Accept-Language, command names, string counts,
// the merge of override packages and the scope descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "resource_fixture.h"
#include "zp/zp_propstream.h"

using namespace resfix;

namespace {

TEST(LanguageList, BuiltFromAcceptLanguage) {
    struct Row {
        const char* accept;
        const char* list;
        int32_t count;
    } rows[] = {
        {"en-us,en-gb,fr;q=0.5", "en-us,en-gb,en,fr", 4},
        {"en-us, fr", "en-us,en, fr", 3},  // blanks stay part of a code
        {"fr,fr-ca", "fr,fr-ca,EN", 3},
        {"en-us,en", "en-us,en", 2},
        {"de-at,de-ch,fr-ca", "de-at,de-ch,de,fr-ca,fr,EN", 6},  // the last primary before the defaults
        {"", "EN", 1},
        {",,;q=1,", "EN", 1},
        {"FR,fr", "FR,EN", 2},  // no code twice, whatever its case
    };
    for (const Row& row : rows) {
        HTTPResourceSet set;
        set.SetSiteLanguages("site", "fr", row.accept);
        EXPECT_STREQ(set.LanguageList(), row.list) << "row: \"" << row.accept << "\"";
        EXPECT_EQ(set.GetLanguageCount(), row.count) << "row: \"" << row.accept << "\"";
        char code[64];
        EXPECT_TRUE(set.GetLanguage(row.count - 1, code, sizeof code)) << "row: \"" << row.accept << "\"";
        EXPECT_FALSE(set.GetLanguage(row.count, code, sizeof code)) << "row: \"" << row.accept << "\"";
    }
}

TEST(LanguageList, LongListsStayWithinTheirBounds) {
    std::string many;
    for (int i = 0; i < 200; i++) many += (i ? "," : "") + std::string("x") + std::to_string(i) + ";q=0." + std::to_string(i % 10);
    std::string huge = "fr," + std::string(8192, 'a');
    std::string longCode = std::string(100, 'b') + ",cc,dd";
    for (const std::string& accept : {many, huge, longCode}) {
        HTTPResourceSet set;
        set.SetSiteLanguages("s", "l", accept.c_str());
        std::string list = set.LanguageList();
        EXPECT_LE(list.size(), 128u);
        EXPECT_GE(set.GetLanguageCount(), 1);
        // The count is the number of codes in the list, none of them with its quality value.
        size_t commas = std::count(list.begin(), list.end(), ',');
        EXPECT_EQ(size_t(set.GetLanguageCount()), commas + 1) << list;
        EXPECT_EQ(list.find(';'), std::string::npos) << list;
    }
    // Only the first 128 characters of the header are read and a code is at most 63: the 8 KB
    // code is cut, and the default still fits after it.
    HTTPResourceSet set;
    set.SetSiteLanguages("s", "l", huge.c_str());
    EXPECT_STREQ(set.LanguageList(), ("fr," + std::string(63, 'a') + ",EN").c_str());
    // A region's primary language makes the list longer than the header: the default that would
    // overflow it is dropped.
    std::string region = "a-" + std::string(58, 'b'), other(60, 'c');
    set.SetSiteLanguages("s", "l", (region + "," + other + ",zz").c_str());
    EXPECT_STREQ(set.LanguageList(), (region + ",a," + other + ",zz").c_str());
    EXPECT_EQ(set.GetLanguageCount(), 4);
}

// Command names through the language scopes: 16 to a list from list 800, fields split at ';'.
class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> first(16, "unused");
        first[0] = "&Open;$wOpen file$iOpen item";
        first[1] = "x;y;z";
        first[2] = "whole";
        first[3] = "$wWindows$iWeb";
        first[4] = "$wWindows";
        first[15] = "sixteenth";
        folder.Write("en.rez", ForkBytes({StrList(800, first), StrList(801, {"seventeenth;second field"})}));
        ASSERT_EQ(LoadDiskResources(), 0);
    }
    ProgramFolder folder;
    RoomInstalled room;
};

TEST_F(Commands, FieldOfACommandName) {
    struct Row {
        int32_t number, field;
        const char* text;
    } rows[] = {
        {1, 0, "Open"},         {1, 1, "Open item"}, {2, 1, "y"},          {2, 2, "z"},
        {2, 3, "x"},            {3, 0, "whole"},     {3, 5, "whole"},      {4, 0, "Web"},
        {5, 0, "$wWindows"},    {16, 0, "sixteenth"}, {17, 0, "seventeenth"}, {17, 1, "second field"},
    };
    HTTPResourceSet set;
    set.SetSiteLanguages(nullptr, nullptr, "en");
    for (const Row& row : rows) {
        char out[64] = "stale";
        EXPECT_EQ(set.GetCommandString(row.number, row.field, out, sizeof out, 20000), kScopeDisk)
            << "row: " << row.number << "." << row.field;
        EXPECT_STREQ(out, row.text) << "row: " << row.number << "." << row.field;
    }
    char out[8] = "stale";
    EXPECT_EQ(set.GetCommandString(40, 0, out, sizeof out, 20000), kScopeNone);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(set.GetCommandString(1, 0, nullptr, 8, 20000), -1);
    // Cut to the buffer.
    char small[4];
    EXPECT_EQ(set.GetCommandString(17, 1, small, sizeof small, 20000), kScopeDisk);
    EXPECT_STREQ(small, "sec");
}

TEST_F(Commands, CountOfAStringList) {
    HTTPResourceSet set;
    set.SetSiteLanguages(nullptr, nullptr, "en");
    int32_t count = -1;
    EXPECT_EQ(set.CountIndStrings(800, &count), kScopeDisk);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(set.CountIndStrings(801, &count), kScopeDisk);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(set.CountIndStrings(802, &count), kScopeNone);
    EXPECT_EQ(count, 0);
}

// Override packages: merged into the session file, registered in order, the first version kept.
TEST(OverridePackages, MergeRegisterAndRefuse) {
    RoomInstalled room;
    HTTPResourceSet set;
    set.SetSiteLanguages(nullptr, nullptr, "en");
    auto add = [&](const char* name, uint32_t version, const std::string& bytes) {
        return set.AddOverridePackage(name, version, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      nullptr, nullptr);
    };
    EXPECT_FALSE(set.HasOverride());
    EXPECT_EQ(add("first.rez", 7, ForkBytes({Str(100, "one"), StrList(200, {"a", "b"})})), 0);
    EXPECT_EQ(add("first.rez", 9, ForkBytes({Str(100, "two")})), 0);
    EXPECT_TRUE(set.HasOverride());
    EXPECT_EQ(set.FindRegistryName("FIRST.REZ"), 7u);
    char text[32];
    EXPECT_EQ(set.GetString(100, text, sizeof text, nullptr), kScopeOverride);
    EXPECT_STREQ(text, "two");  // the later package's resource replaced the earlier one's
    EXPECT_EQ(set.GetIndString(200, 2, text, sizeof text, nullptr), kScopeOverride);
    EXPECT_STREQ(text, "b");

    // Not a resource file: refused under a resource file's name, else one plain file.
    std::string garbage = "this is no resource file at all";
    EXPECT_EQ(add("broken.rez", 1, garbage), kRezBadMap);
    EXPECT_EQ(add("broken.MG", 1, garbage), kRezBadMap);
    EXPECT_EQ(set.FindRegistryName("broken.rez"), 0u);
    EXPECT_EQ(add("notes.txt", 1, garbage), 0);
    EXPECT_EQ(set.FindRegistryName("notes.txt"), 1u);
    EXPECT_EQ(add("", 1, garbage), 7001);

    // A fork whose header names a map of another layout (a wrong version of the format).
    std::string wrong = ForkBytes({Str(100, "x")});
    wrong[4] = char(0x7F);  // the map offset now points far past the data
    EXPECT_NE(add("wrong.rez", 2, wrong), 0);
    EXPECT_EQ(set.FindRegistryName("wrong.rez"), 0u);

    set.Reset();
    EXPECT_FALSE(set.HasOverride());
    EXPECT_EQ(set.FindRegistryName("first.rez"), 0u);
}

// The merge gives way every 25 resources; a yield that fails ends it with its code, and the
// package is not registered.
TEST(OverridePackages, YieldEvery25Resources) {
    RoomInstalled room;
    std::vector<Resource> many;
    for (int16_t i = 1; i <= 60; i++) many.push_back(Str(i, "s" + std::to_string(i)));
    std::string bytes = ForkBytes(many);
    struct Yields {
        int calls = 0;
        int32_t failAt = 0;
    };
    auto yield = [](void* context, int32_t) -> int32_t {
        auto* y = static_cast<Yields*>(context);
        return ++y->calls == y->failAt ? 7103 : 0;
    };
    Yields ok;
    HTTPResourceSet set;
    EXPECT_EQ(set.AddOverridePackage("many.rez", 1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), yield,
                                     &ok),
              0);
    EXPECT_EQ(ok.calls, 2);
    Yields failing{0, 2};
    HTTPResourceSet other;
    EXPECT_EQ(other.AddOverridePackage("many.rez", 1, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       yield, &failing),
              7103);
    EXPECT_EQ(other.FindRegistryName("many.rez"), 0u);
}

TEST(ScopeNames, DescribeWhereAResourceWasFound) {
    struct Row {
        int32_t scope;
        const char* language;
        const char* package;
        const char* text;
    } rows[] = {
        {kScopeGlobal, nullptr, "fr", "GLOBAL|fr"},
        {kScopeLanguageSite, "fr", "fr", "LANGUAGESITE:fr|fr"},
        {kScopeLanguageSite, nullptr, "fr", "LANGUAGESITE:<??\?>|fr"},
        {kScopeOverride, nullptr, nullptr, "OVERRIDE|<??\?>"},
        {kScopeDisk, nullptr, "", "DISK|<??\?>"},
        {kScopeNone, "fr", "fr", "UNKNOWN"},
        {kScopeError, nullptr, "x", "ERROR"},
        {17, nullptr, "x", "UNKNOWN|x"},
    };
    for (const Row& row : rows) {
        char out[64];
        size_t n = FormatResourceScope(out, sizeof out, row.scope, row.language, row.package);
        EXPECT_STREQ(out, row.text) << "row: " << row.scope;
        EXPECT_EQ(n, strlen(row.text)) << "row: " << row.scope;
    }
    char small[5];
    EXPECT_EQ(FormatResourceScope(small, sizeof small, kScopeCluster, nullptr, "abc"), 4u);
    EXPECT_STREQ(small, "CLUS");
}

}  // namespace

namespace {

// A form's property list: code page, property 3, a title, and two entries (property 1 starts an
// entry, the 250 before it is its value). Texts come out of the list NUL-terminated.
std::string FormList(const std::string& title) {
    CPropertyStream s;
    EXPECT_EQ(s.PutShort(38, int16_t(65001 - 65536)), 0);
    EXPECT_EQ(s.PutLong(3, 0x01020304), 0);
    EXPECT_EQ(s.PutText(10, title.data(), int32_t(title.size())), 0);
    EXPECT_EQ(s.PutShort(250, 77), 0);
    EXPECT_EQ(s.PutShort(1, 1), 0);
    EXPECT_EQ(s.PutText(20, "first entry", 11), 0);
    EXPECT_EQ(s.PutShort(250, 88), 0);
    EXPECT_EQ(s.PutShort(1, 2), 0);
    EXPECT_EQ(s.PutText(20, "second entry", 12), 0);
    EXPECT_EQ(s.PutShort(30, 42), 0);
    std::string bytes(static_cast<const char*>(ZPLockHandle(s.Data())), size_t(s.Length()));
    ZPUnlockHandle(s.Data());
    return bytes;
}

class Forms : public ::testing::Test {
  protected:
    void SetUp() override {
        folder.Write("en.rez", ForkBytes({{"MGuf", 500, FormList("Disk title"), ""}}));
        ASSERT_EQ(LoadDiskResources(), 0);
        set.SetSiteLanguages(nullptr, nullptr, "en");
    }
    ProgramFolder folder;
    RoomInstalled room;
    HTTPResourceSet set;
};

TEST_F(Forms, PropertyOfAFormEntry) {
    struct Row {
        int16_t entry;
        int32_t property;
        const char* text;  // bytes expected, or null for a number
        int32_t number;
    } rows[] = {
        {0, 10, "Disk title", 0}, {0, 20, "first entry", 0}, {2, 20, "second entry", 0}, {1, 20, "first entry", 0},
        {2, 250, nullptr, 88},    {1, 1, nullptr, 1},        {0, 30, nullptr, 42},
    };
    for (const Row& row : rows) {
        FormPropertyQuery q;
        uint8_t buffer[64] = {};
        uint32_t type = 0;
        q.entrySelector = row.entry;
        q.propertyID = row.property;
        q.buffer = buffer;
        q.length = sizeof buffer;
        q.resourceType = &type;
        EXPECT_EQ(set.FindFormProperty(0, 500, &q), kScopeDisk) << "row: " << row.entry << "/" << row.property;
        ASSERT_TRUE(q.stateFlags & kFormFound) << "row: " << row.entry << "/" << row.property;
        EXPECT_EQ(type, ZPMakeFourCC("MGuf"));
        if (row.text)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), strnlen(reinterpret_cast<char*>(buffer), q.length)), row.text)
                << "row: " << row.entry << "/" << row.property;
        else
            EXPECT_EQ(q.number, row.number) << "row: " << row.entry << "/" << row.property;
        EXPECT_EQ(q.codePage, 65001) << "row: " << row.entry << "/" << row.property;
        int32_t p3;
        memcpy(&p3, q.property3, 4);
        EXPECT_EQ(p3, 0x01020304) << "row: " << row.entry << "/" << row.property;
    }
}

TEST_F(Forms, MissingFormsPropertiesAndShortBuffers) {
    FormPropertyQuery absent;
    absent.propertyID = 99;
    EXPECT_EQ(set.FindFormProperty(8, 500, &absent), kScopeDisk);  // the form is there, the property not
    EXPECT_FALSE(absent.stateFlags & kFormFound);
    FormPropertyQuery other;
    other.propertyID = 10;
    EXPECT_EQ(set.FindFormProperty(8, 501, &other), kScopeNone);
    EXPECT_EQ(set.FindFormProperty(4, 500, &other), kScopeNone);  // system forms only
    EXPECT_EQ(set.FindFormProperty(0, 500, nullptr), -1);

    uint8_t small[4];
    FormPropertyQuery cut;
    cut.propertyID = 10;
    cut.buffer = small;
    cut.length = sizeof small;
    EXPECT_EQ(set.FindFormProperty(0, 500, &cut), kScopeDisk);
    EXPECT_EQ(cut.length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 4), "Disk");
    FormPropertyQuery grown;
    grown.propertyID = 10;
    grown.buffer = small;
    grown.length = sizeof small;
    grown.bufferFlags = kFormMayAllocate;
    EXPECT_EQ(set.FindFormProperty(0, 500, &grown), kScopeDisk);
    EXPECT_TRUE(grown.bufferFlags & kFormAllocated);
    EXPECT_EQ(grown.length, 11u);
    EXPECT_STREQ(reinterpret_cast<char*>(grown.buffer), "Disk title");
}

// The current form's list is kept for the request; a merged package with forms lets it go, so
// the next lookup finds the package's form (a kept list would still answer from the disk).
TEST_F(Forms, MergedFormsReplaceTheKeptList) {
    auto title = [&]() {
        FormPropertyQuery q;
        uint8_t buffer[64];
        q.propertyID = 10;
        q.buffer = buffer;
        q.length = sizeof buffer;
        int32_t scope = set.FindFormProperty(0, 500, &q);
        return std::to_string(scope) + ":" + std::string(reinterpret_cast<char*>(buffer), strnlen(reinterpret_cast<char*>(buffer), q.length));
    };
    set.SetCurrentForm(500);
    EXPECT_EQ(title(), "1:Disk title");
    std::string strings = ForkBytes({Str(1, "x")});
    ASSERT_EQ(set.AddOverridePackage("strings.rez", 1, reinterpret_cast<const uint8_t*>(strings.data()),
                                     strings.size(), nullptr, nullptr),
              0);
    EXPECT_EQ(title(), "1:Disk title");
    std::string forms = ForkBytes({{"MGuf", 500, FormList("Session title"), ""}});
    ASSERT_EQ(set.AddOverridePackage("forms.rez", 1, reinterpret_cast<const uint8_t*>(forms.data()), forms.size(),
                                     nullptr, nullptr),
              0);
    EXPECT_EQ(title(), "6:Session title");
}

// A lookup answered from the kept list reports the same scope, type and package as the lookup
// that read the form.
TEST_F(Forms, TheKeptListKnowsItsPackage) {
    std::vector<std::string> seen;
    for (int i = 0; i < 3; i++) {
        FormPropertyQuery q;
        uint32_t type = 0;
        char package[64] = "unset";
        q.propertyID = 10;
        q.resourceType = &type;
        q.scopeName = package;
        q.scopeNameSize = sizeof package;
        const int32_t scope = set.FindFormProperty(0, 500, &q);
        seen.push_back(std::to_string(scope) + "/" + std::to_string(type == ZPMakeFourCC("MGuf")) + "/" + package);
    }
    EXPECT_NE(seen[0].substr(seen[0].rfind('/') + 1), "unset");
    EXPECT_EQ(seen[0].substr(0, 4), "1/1/");
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
}

}  // namespace
