// Mail values from a name translation's answer, and the home-page URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/ldap_mail.h"
#include "data/ml_item.h"
#include "mime/name_trans.h"

namespace {

std::vector<std::string> Mails(LDAPEntry& e) {
    std::vector<std::string> out;
    for (const char* m = e.FirstMail(); m; m = e.NextMail()) out.push_back(m);
    return out;
}

TEST(LDAPMailValues, FromTheAliasAndTheAliasList) {
    const std::string longName(300, 'x');
    const std::string longAlias = longName + "@d";
    struct Case {
        const char* what;
        const char* alias;
        bool own;
        const char* list;
        int setting;
        bool filterTestsMail;
        std::vector<std::string> want;
    } cases[] = {
        {"alias alone", "bob@demo.example", false, nullptr, 0, false, {"bob@demo.example"}},
        {"list of one: the alias", "bob@demo.example", false, "bobby", 0, false, {"bob@demo.example"}},
        {"list of several, domain added", "bob@demo.example", false, "bob, bobby@other.example,robert", 0, false,
         {"bob@demo.example", "bobby@other.example", "robert@demo.example"}},
        {"empty elements skipped", "bob@demo.example", true, ",bob,,", kLDAPAliasOwnOnly, true, {"bob@demo.example"}},
        {"own alias under own-only", "bob@demo.example", true, nullptr, kLDAPAliasOwnOnly, true, {"bob@demo.example"}},
        {"own list under own-only", "bob@demo.example", true, "a,b", kLDAPAliasOwnOnly, false,
         {"a@demo.example", "b@demo.example"}},
        {"generated alias, filter tests mail", "b.smith@demo.example", false, "a,b", kLDAPAliasOwnOnly, true, {}},
        {"generated alias, filter does not", "b.smith@demo.example", false, "a,b", kLDAPAliasOwnOnly, false,
         {"b.smith@demo.example"}},
        {"no alias", "", false, nullptr, 0, false, {}},
        {"long values cut", longAlias.c_str(), false, nullptr, 0, false, {longName.substr(0, 255)}},
    };
    for (const Case& c : cases) {
        LDAPEntry e;
        LDAPResolvedAlias r;
        r.alias = c.alias;
        r.ownAliasField = c.own;
        r.aliasList = c.list;
        r.siteDomain = "demo.example";
        AddMailValues(&e, r, c.setting, c.filterTestsMail);
        EXPECT_EQ(Mails(e), c.want) << c.what;
    }
}

TEST(LDAPMailValues, HomePageURL) {
    char url[64];
    EXPECT_TRUE(BuildHomePageURL(url, sizeof url, "www.demo.example", "bob@demo.example"));
    EXPECT_STREQ(url, "http://www.demo.example/~bob/");
    EXPECT_TRUE(BuildHomePageURL(url, sizeof url, "d.example", "carol"));
    EXPECT_STREQ(url, "http://d.example/~carol/");
    EXPECT_FALSE(BuildHomePageURL(url, sizeof url, "", "bob@x"));
    EXPECT_STREQ(url, "");
    EXPECT_FALSE(BuildHomePageURL(url, sizeof url, "d.example", "@x"));
    // A URL that does not fit is not given out cut.
    char tiny[12] = "unchanged";
    EXPECT_FALSE(BuildHomePageURL(tiny, sizeof tiny, "d.example", "bob@x"));
    EXPECT_STREQ(tiny, "");
    char exact[23];  // "http://d.example/~bob/" and its end
    EXPECT_TRUE(BuildHomePageURL(exact, sizeof exact, "d.example", "bob@x"));
    EXPECT_STREQ(exact, "http://d.example/~bob/");
}

// A directory row as the search listing brings it: field 8010 holds "name,site".
MLItem Row(const std::string& name8010, uint32_t uid = 0) {
    MLItem item;
    std::string value(1, char(name8010.size()));
    value += name8010;
    MLItem::SetFieldData(&item, 8010, 0, value.data(), value.size());
    item.UID = uid;
    return item;
}

// The name map as the directory synchronisation fills it: two sites, users with alias lists.
class LDAPItemMail : public ::testing::Test {
protected:
    void SetUp() override {
        NameMapClear();
        NameMapSetPrimary("Demo Site", "demo.example");
        NameMapAddSite("Demo Site", "demo.example");
        NameMapAddSite("Far Site", "far.example");
        Add("Bob Builder", "Demo Site", 11, "bob, bobby@other.example,robert");
        Add("Carol", "Demo Site", 12, "carol");
        Add("Far User", "Far Site", 13, "fu,fuser");
    }
    void TearDown() override { NameMapClear(); }
    static void Add(const char* name, const char* site, uint32_t cid, const char* aliases) {
        tDirUser u{};
        snprintf(u.name, sizeof u.name, "%s", name);
        snprintf(u.site, sizeof u.site, "%s", site);
        u.CID = cid;
        snprintf(u.aliases, sizeof u.aliases, "%s", aliases);
        NameMapAddEntry(u);
    }
};

TEST_F(LDAPItemMail, RowsGetTheirAliasesAsMailValues) {
    struct Case {
        const char* what;
        const char* row;
        uint32_t uid;
        int setting;
        bool filterTestsMail;
        std::vector<std::string> want;
    } cases[] = {
        {"alias list, each element", "Bob Builder", 0, 0, false,
         {"bob@demo.example", "bobby@other.example", "robert@demo.example"}},
        {"name with its site", "bob builder,Demo Site", 0, 0, false,
         {"bob@demo.example", "bobby@other.example", "robert@demo.example"}},
        {"found by client id", "Robert B.", 11, 0, false,
         {"bob@demo.example", "bobby@other.example", "robert@demo.example"}},
        {"one own alias", "Carol", 0, 0, false, {"carol@demo.example"}},
        {"own alias under own-only, filter on mail", "Carol", 0, kLDAPAliasOwnOnly, true, {"carol@demo.example"}},
        {"own list under own-only", "Bob Builder", 0, kLDAPAliasOwnOnly, true,
         {"bob@demo.example", "bobby@other.example", "robert@demo.example"}},
        {"other site's domain for bare elements", "Far User,Far Site", 0, 0, false,
         {"fu@far.example", "fuser@far.example"}},
        {"not in the map: generated alias", "New Person", 0, 0, false, {"New_Person@demo.example"}},
        {"Internet site counts as none", "New Person,Internet", 0, 0, false, {"New_Person@demo.example"}},
        {"generated under own-only, filter on mail", "New Person", 0, kLDAPAliasOwnOnly, true, {}},
        {"generated under own-only, no mail filter", "New Person", 0, kLDAPAliasOwnOnly, false,
         {"New_Person@demo.example"}},
    };
    for (const Case& c : cases) {
        MLItem item = Row(c.row, c.uid);
        LDAPEntry e;
        EXPECT_TRUE(AddItemMailValues(&e, &item, c.setting, c.filterTestsMail)) << c.what;
        EXPECT_EQ(Mails(e), c.want) << c.what;
    }
}

TEST_F(LDAPItemMail, WithoutADomainNothingIsAdded) {
    NameMapClear();
    MLItem item = Row("Carol");
    LDAPEntry e;
    EXPECT_FALSE(AddItemMailValues(&e, &item, 0, false));
    EXPECT_FALSE(e.HasMail());
    CompleteMailAndURL(&e, &item, kAttrMail | kAttrURL, 0, "www.demo.example", 1);
    EXPECT_FALSE(e.HasMail());
    EXPECT_EQ(e.GetAttributeValue(kAttrURL), nullptr);
}

TEST_F(LDAPItemMail, CompletionBeforeSending) {
    struct Case {
        const char* what;
        const char* row;
        uint32_t bits;
        int setting;
        const char* domain;
        int userClass;
        const char* mailBefore;
        const char* urlBefore;
        std::vector<std::string> wantMail;
        std::string wantURL;  // "" = none
    } cases[] = {
        {"mail asked, none yet", "New Person", kAttrMail, 0, "", 1, nullptr, nullptr, {"New_Person@demo.example"}, ""},
        {"mail asked, own alias", "Bob Builder", kAttrMail, kLDAPAliasOwnOnly, "", 1, nullptr, nullptr,
         {"bob@demo.example"}, ""},
        {"generated alias under own-only", "New Person", kAttrMail, kLDAPAliasOwnOnly, "", 1, nullptr, nullptr, {}, ""},
        {"mail already there", "Bob Builder", kAttrMail, 0, "", 1, "x@y.example", nullptr, {"x@y.example"}, ""},
        {"mail not asked", "Bob Builder", kAttrCN, 0, "www.demo.example", 1, nullptr, nullptr, {}, ""},
        {"URL of a regular user", "Bob Builder", kAttrURL, 0, "www.demo.example", 1, nullptr, nullptr, {},
         "http://www.demo.example/~bob/"},
        {"URL of a remote-name user", "Far User,Far Site", kAttrURL, 0, "www.demo.example", 5, nullptr, nullptr, {},
         "http://www.demo.example/~fu/"},
        {"no URL for other classes", "Bob Builder", kAttrURL, 0, "www.demo.example", 2, nullptr, nullptr, {}, ""},
        {"no URL without a domain", "Bob Builder", kAttrURL, 0, "", 1, nullptr, nullptr, {}, ""},
        {"URL already there", "Bob Builder", kAttrURL, 0, "www.demo.example", 1, nullptr, "http://own.example/",
         {}, "http://own.example/"},
        {"both", "Carol", kAttrMail | kAttrURL, 0, "www.demo.example", 1, nullptr, nullptr, {"carol@demo.example"},
         "http://www.demo.example/~carol/"},
    };
    for (const Case& c : cases) {
        MLItem item = Row(c.row);
        LDAPEntry e;
        if (c.mailBefore) e.AddMail(c.mailBefore);
        if (c.urlBefore) e.SetURL(c.urlBefore);
        CompleteMailAndURL(&e, &item, c.bits, c.setting, c.domain, c.userClass);
        EXPECT_EQ(Mails(e), c.wantMail) << c.what;
        const char* url = e.GetAttributeValue(kAttrURL);
        EXPECT_EQ(url ? std::string(url) : std::string(), c.wantURL) << c.what;
    }
}

}  // namespace
