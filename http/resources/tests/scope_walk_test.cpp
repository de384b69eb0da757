// The scope walk of a session's resource set over resource files on disk and of the core server:
// which files a lookup is offered, in which order, for the site, languages and sets of a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource_fixture.h"

using namespace resfix;

namespace {

// Every file offered, as "SCOPE|package", none accepted.
int32_t Record(CResFile* file, void* context, int32_t scope, const char* package) {
    // A null file leaves no mark in the list, and the 0 lets the walk go on.
    if (!file) return 0;
    // The context must be a std::string for any file that gets here. The last test passes null,
    // which works only while a refused package name never brings a file to this callback.
    auto* seen = static_cast<std::string*>(context);
    *seen += (seen->empty() ? "" : " ") + std::string(ResourceScopeName(scope)) + "|" + (package ? package : "-");
    // Any file accepted here would end the list early, so the order of the later scopes would go
    // unchecked.
    return 0;
}

// Files on disk and of the core server, each holding 'STR ' 100 with its own place's name.
class ScopeWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writes en.rez and fr.rez, whose texts are "disk en" and "disk fr", so a looked-up text
        // tells which file it came from.
        for (const char* lang : {"en", "fr"}) folder.Write(std::string(lang) + ".rez", ForkBytes({Str(100, std::string("disk ") + lang)}));
        folder.Write("icons.rez", ForkBytes({Str(100, "disk icons")}));
        // Comes after the writes, so that the files are in the folder when it is loaded.
        ASSERT_EQ(LoadDiskResources(), 0);
        // The arguments are site, language, package name and bytes. Which of the first two are
        // filled decides the scope: both give LANGUAGESITE, the site alone DOMAINSITE, neither
        // CLUSTER, and the registry's name as site GLOBAL.
        source.Add("demo", "fr", "fr", ForkBytes({Str(100, "site fr in fr")}));
        source.Add("demo", "", "fr", ForkBytes({Str(100, "site fr")}));
        source.Add("demo", "", "blue", ForkBytes({Str(100, "site blue icons")}));
        // This file carries a string list instead of text 100. The rows that reach en-gb are also
        // the ones that expect GLOBAL|British, at the very end of the walk.
        source.Add("", "", "en-gb", ForkBytes({StrList(128, {"British"})}));
        source.Add("", "", "icons", ForkBytes({Str(100, "cluster icons")}));
        source.Add("__RESOURCEREGISTRY", "", "fr", ForkBytes({Str(100, "registry fr")}));
        source.Add("__RESOURCEREGISTRY", "", "British", ForkBytes({Str(100, "registry British")}));
    }
    // Members are built in this order before SetUp runs and destroyed in reverse, so the folder
    // goes last.
    ProgramFolder folder;
    SiteSource source;
    RoomInstalled room;
};

struct WalkRow {
    const char* what;
    const char* site;
    const char* siteLanguage;
    const char* accept;
    // The set "blue" is offered ahead of all else for icons and for everything, and not at all for
    // sounds.
    const char* iconSet;
    bool merged;  // an override package merged
    int32_t selector;
    // A plain language follows its regional forms: "en-us,en-gb,fr;q=0.5" becomes
    // "en-us,en-gb,en,fr". A list without English gets "EN" at its end, so "fr" becomes "fr,EN",
    // and that entry is offered as DISK|en.
    const char* languages;  // the language list built
    const char* offered;    // the files offered, in order
};

// Languages are the outer order and scopes the inner one. In the first row en-us has no file,
// en-gb gives CLUSTER, en gives DISK, and only then does fr run through LANGUAGESITE, DOMAINSITE,
// GLOBAL and DISK.
const WalkRow kRows[] = {
    {"browser languages with regions, site in French", "demo", "fr", "en-us,en-gb,fr;q=0.5", "", false,
     kSelectLanguages, "en-us,en-gb,en,fr",
     "CLUSTER|en-gb DISK|en LANGUAGESITE|fr DOMAINSITE|fr GLOBAL|fr DISK|fr GLOBAL|British"},
    {"override packages come first", "demo", "fr", "en-us,en-gb,fr;q=0.5", "", true, kSelectLanguages,
     "en-us,en-gb,en,fr",
     "OVERRIDE|- CLUSTER|en-gb DISK|en LANGUAGESITE|fr DOMAINSITE|fr GLOBAL|fr DISK|fr GLOBAL|British"},
    {"no site: no site scopes", "", "", "fr", "", false, kSelectLanguages, "fr,EN", "GLOBAL|fr DISK|fr DISK|en"},
    {"site without a language: no language-site scope", "demo", "", "fr", "", false, kSelectLanguages, "fr,EN",
     "DOMAINSITE|fr GLOBAL|fr DISK|fr DISK|en"},
    {"a language nobody has: the final fallback", "demo", "fr", "de", "", false, kSelectLanguages, "de,EN",
     "DISK|en"},
    {"no languages asked: the default", "", "", "", "", false, kSelectLanguages, "EN", "DISK|en"},
    {"icons: the set, the session, the icon files, the fallback; never the languages", "demo", "fr", "fr", "blue",
     true, kSelectIcons, "fr,EN", "DOMAINSITE|blue OVERRIDE|- CLUSTER|icons DISK|icons DISK|en"},
    {"sounds without any sound files: the fallback only", "demo", "fr", "fr", "blue", false, kSelectSounds, "fr,EN",
     "DISK|en"},
    {"everything", "demo", "fr", "fr", "blue", false, kSelectAll, "fr,EN",
     "DOMAINSITE|blue LANGUAGESITE|fr DOMAINSITE|fr GLOBAL|fr DISK|fr DISK|en CLUSTER|icons DISK|icons"},
};

TEST_F(ScopeWalk, OffersFilesInScopeOrder) {
    std::string package = ForkBytes({Str(100, "session")});
    for (const WalkRow& row : kRows) {
        SCOPED_TRACE(row.what);
        // A fresh set for each row keeps languages, icon set and override package from leaking
        // into the next one.
        HTTPResourceSet set;
        set.SetSiteLanguages(row.site, row.siteLanguage, row.accept);
        set.SetIconSet(row.iconSet);
        if (row.merged)
            ASSERT_EQ(set.AddOverridePackage("session.rez", 1, reinterpret_cast<const uint8_t*>(package.data()),
                                             package.size(), nullptr, nullptr),
                      0);
        EXPECT_STREQ(set.LanguageList(), row.languages) << "row: " << row.what;
        std::string seen;
        // kScopeNone is the answer of a walk in which no file was accepted.
        EXPECT_EQ(set.WalkScopes(row.selector, Record, &seen), kScopeNone) << "row: " << row.what;
        EXPECT_EQ(seen, row.offered) << "row: " << row.what;
    }
}

// The first file that has the text answers, with its scope and package name.
TEST_F(ScopeWalk, StringComesFromTheFirstScopeThatHasIt) {
    struct Row {
        const char* accept;
        bool merged;
        const char* text;
        int32_t scope;
        const char* package;
    } rows[] = {
        {"fr", false, "site fr in fr", kScopeLanguageSite, "fr"},
        {"fr", true, "session", kScopeOverride, ""},
        {"de,en", false, "disk en", kScopeDisk, "en"},
        {"de", false, "disk en", kScopeDisk, "en"},
    };
    std::string package = ForkBytes({Str(100, "session")});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.accept) + (row.merged ? " merged" : ""));
        HTTPResourceSet set;
        set.SetSiteLanguages("demo", "fr", row.accept);
        if (row.merged)
            ASSERT_EQ(set.AddOverridePackage("s.rez", 3, reinterpret_cast<const uint8_t*>(package.data()),
                                             package.size(), nullptr, nullptr),
                      0);
        char text[64], where[64];
        uint16_t charset = 20000;
        // The return value is the scope that answered, not a length as one might expect from a
        // string getter.
        EXPECT_EQ(set.GetStringFrom(100, text, sizeof text, &charset, where, sizeof where), row.scope);
        EXPECT_STREQ(text, row.text);
        // An override package has no name: here that is an empty string, while the walk's callback
        // gets null and records "-".
        EXPECT_STREQ(where, row.package);
    }
}

// A text nobody has: 0 and an empty buffer, whatever the buffer held; a bad buffer: -1.
TEST_F(ScopeWalk, MissingTextEmptiesTheBuffer) {
    HTTPResourceSet set;
    set.SetSiteLanguages("demo", "fr", "fr");
    char text[16] = "stale";
    // No file of the fixture holds 4242, so even the final fallback has nothing to give.
    EXPECT_EQ(set.GetString(4242, text, sizeof text, nullptr), 0);
    EXPECT_STREQ(text, "");
    // Text 100 does exist for this set, so the -1 can come only from the bad buffer.
    EXPECT_EQ(set.GetString(100, nullptr, 10, nullptr), -1);
    EXPECT_EQ(set.GetString(100, text, 0, nullptr), -1);
    EXPECT_EQ(set.WalkPackageScopes("", Record, nullptr), kScopeError);
    EXPECT_EQ(set.WalkPackageScopes(nullptr, Record, nullptr), kScopeError);
}

}  // namespace
