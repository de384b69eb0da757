// Mail values from a name translation's answer, and the home-page URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap/ldap_mail.h"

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

}  // namespace
