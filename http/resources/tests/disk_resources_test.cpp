// The program's own resource files in its "config" folder: which files become languages and sets,
// under which names, and what a damaged or unusual file does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "resource_fixture.h"

using namespace resfix;

namespace {

std::vector<std::string> Languages() {
    std::vector<std::string> names;
    const DiskResourceTable& t = HTTPDiskResources();
    for (int32_t i = 0; i < t.count; i++) names.push_back(t.entries[i].name);
    return names;
}

std::string DiskText(const char* language, int16_t id) {
    CRezFmt* rez = FindDiskResourceFile(language, nullptr);
    if (!rez) return "<none>";
    char text[64];
    return rez->ReadString(text, id, 63, 20000) ? text : "<missing>";
}

TEST(DiskResources, FilesBecomeLanguagesAndSets) {
    ProgramFolder folder;
    folder.Write("de.rez", ForkBytes({Str(1, "de")}));
    folder.Write("en.mg", ForkBytes({Str(1, "en from mg")}));
    folder.Write("Fr.REZ", ForkBytes({Str(1, "Fr")}));
    folder.Write("icons.rez", ForkBytes({Str(1, "icons")}));
    folder.Write("readme.txt", "not a resource file");
    folder.Write("noextension", ForkBytes({Str(1, "x")}));
    folder.Folder("sub.rez");
    ASSERT_EQ(LoadDiskResources(), 0);
    std::vector<std::string> names = Languages();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "en");  // en.mg without en.rez is the final fallback
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"en", "Fr", "de"}));
    EXPECT_EQ(DiskText("en", 1), "en from mg");
    EXPECT_EQ(DiskText("fr", 1), "Fr");  // listed as Fr.REZ, found by any case
    EXPECT_EQ(DiskText("FR", 1), "Fr");
    EXPECT_EQ(DiskText("icons", 1), "icons");
    EXPECT_NE(HTTPDiskResources().icons, nullptr);
    EXPECT_EQ(HTTPDiskResources().pictures, nullptr);
    // A second load without an unload changes nothing.
    folder.Write("it.rez", ForkBytes({Str(1, "it")}));
    EXPECT_EQ(LoadDiskResources(), 0);
    EXPECT_EQ(DiskText("it", 1), "<none>");
    UnloadDiskResources();
    EXPECT_EQ(HTTPDiskResources().count, 0);
    EXPECT_EQ(HTTPDiskResources().icons, nullptr);
    EXPECT_EQ(LoadDiskResources(), 0);
    EXPECT_EQ(DiskText("it", 1), "it");
}

// Two files of one name in different letter case: one is loaded, the other refused; no crash.
TEST(DiskResources, SameNameInTwoCases) {
    ProgramFolder folder;
    folder.Write("en.rez", ForkBytes({Str(1, "en")}));
    folder.Write("Fr.REZ", ForkBytes({Str(1, "upper")}));
    folder.Write("fr.rez", ForkBytes({Str(1, "lower")}));
    ASSERT_EQ(LoadDiskResources(), 0);
    EXPECT_EQ(Languages().size(), 2u);
    std::string text = DiskText("fr", 1);
    EXPECT_TRUE(text == "upper" || text == "lower") << text;
    // The file loaded is the one listed under the name it was loaded by.
    const char* name = nullptr;
    FindDiskResourceFile("fR", &name);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(text, std::string(name) == "Fr" ? "upper" : "lower");
}

TEST(DiskResources, WithoutEnTheFirstLanguageIsTheFallback) {
    ProgramFolder folder;
    folder.Write("fr.rez", ForkBytes({Str(1, "fr")}));
    ASSERT_EQ(LoadDiskResources(), 0);
    EXPECT_EQ(Languages(), std::vector<std::string>{"fr"});
    RoomInstalled room;
    HTTPResourceSet set;
    set.SetSiteLanguages(nullptr, nullptr, "de");
    char text[16];
    EXPECT_EQ(set.GetString(1, text, sizeof text, nullptr), kScopeDisk);
    EXPECT_STREQ(text, "fr");
}

// The core server's copy of a language wins over the disk file; "en" is loaded all the same.
TEST(DiskResources, CoreServerLanguagesAreNotLoadedFromDisk) {
    ProgramFolder folder;
    SiteSource source;
    source.Add("", "", "de", ForkBytes({Str(1, "core de")}));
    source.Add("", "", "en", ForkBytes({Str(1, "core en")}));
    for (const char* l : {"en", "de", "fr"}) folder.Write(std::string(l) + ".rez", ForkBytes({Str(1, l)}));
    ASSERT_EQ(LoadDiskResources(), 0);
    std::vector<std::string> names = Languages();
    EXPECT_EQ(names, (std::vector<std::string>{"en", "fr"}));
    int32_t index = -1;
    EXPECT_EQ(AddDiskLanguage("de", &index, false), 1702);
    EXPECT_EQ(AddDiskLanguage("FR", &index, false), 1702);
    EXPECT_EQ(AddDiskLanguage("de", &index, true), 0);
    EXPECT_EQ(index, 2);
}

TEST(DiskResources, ATableOf32Languages) {
    ProgramFolder folder;
    std::string bytes = ForkBytes({Str(1, "x")});
    folder.Write("en.rez", bytes);
    for (int i = 0; i < 40; i++) folder.Write("l" + std::to_string(i) + ".rez", bytes);
    ASSERT_EQ(LoadDiskResources(), 0);
    EXPECT_EQ(HTTPDiskResources().count, 32);
    EXPECT_EQ(Languages()[0], "en");
    EXPECT_EQ(AddDiskLanguage("another", nullptr, true), 1037);
}

TEST(DiskResources, LoadOneFile) {
    ProgramFolder folder;
    folder.Write("Pictures.MG", ForkBytes({Str(1, "p")}));
    CRezFmt* rez = reinterpret_cast<CRezFmt*>(1);
    EXPECT_EQ(LoadDiskResourceFile("pictures.rez", &rez), 0);  // the extension given is cut
    ASSERT_NE(rez, nullptr);
    rez->Release();
    rez = reinterpret_cast<CRezFmt*>(1);
    EXPECT_EQ(LoadDiskResourceFile("nothere", &rez), kFSNotFound);
    EXPECT_EQ(rez, nullptr);
    EXPECT_EQ(LoadDiskResourceFile(nullptr, &rez), 7001);
    EXPECT_EQ(LoadDiskResourceFile("x", nullptr), 7001);
}

// A resource file cut at every length: refused, or loaded with what it still holds; a lookup
// answers the text whole or not at all, and falls back to the default language.
TEST(DiskResources, FileCutAtEveryLength) {
    std::string whole = ForkBytes({Str(1, "first"), StrList(7519, {"one", "two", "three"}), Str(2, "second")});
    RoomInstalled room;
    for (size_t length = 0; length <= whole.size(); length++) {
        ProgramFolder folder;
        folder.Write("en.rez", ForkBytes({Str(1, "fallback"), StrList(7519, {"f1", "f2", "f3"})}));
        folder.Write("fr.rez", whole.substr(0, length));
        ASSERT_EQ(LoadDiskResources(), 0);
        bool loaded = FindDiskResourceFile("fr", nullptr) != nullptr;
        if (length == whole.size()) EXPECT_TRUE(loaded);
        HTTPResourceSet set;
        set.SetSiteLanguages(nullptr, nullptr, "fr");
        char text[32];
        int32_t scope = set.GetIndString(7519, 2, text, sizeof text, nullptr);
        std::string got = text;
        EXPECT_TRUE((scope == kScopeDisk && (got == "two" || got == "f2"))) << "length " << length << ": " << got;
        if (!loaded) EXPECT_EQ(got, "f2") << "length " << length;
        if (length == whole.size()) EXPECT_EQ(got, "two");
    }
}

// A length word that points past the end of the file: the item is refused (the lookup goes on
// to the next language), the file's other items still answer.
TEST(DiskResources, LengthPastTheFileRefusesTheItem) {
    std::string bytes = ForkBytes({Str(1, "good"), Str(2, "bad")});
    // The data area starts at the offset in the header's first word; the items follow in order,
    // each a 4-byte length and its bytes.
    uint32_t dataStart = (uint8_t(bytes[0]) << 24) | (uint8_t(bytes[1]) << 16) | (uint8_t(bytes[2]) << 8) | uint8_t(bytes[3]);
    size_t second = dataStart + 4 + 5;  // after "good" as a counted string
    ASSERT_EQ(bytes.substr(second + 4, 4), PString("bad"));
    bytes[second] = char(0x7F);
    ProgramFolder folder;
    folder.Write("en.rez", ForkBytes({Str(2, "fallback")}));
    folder.Write("fr.rez", bytes);
    ASSERT_EQ(LoadDiskResources(), 0);
    RoomInstalled room;
    HTTPResourceSet set;
    set.SetSiteLanguages(nullptr, nullptr, "fr");
    char text[32];
    EXPECT_EQ(set.GetString(1, text, sizeof text, nullptr), kScopeDisk);
    EXPECT_STREQ(text, "good");
    EXPECT_EQ(set.GetString(2, text, sizeof text, nullptr), kScopeDisk);
    EXPECT_STREQ(text, "fallback");
}

}  // namespace
