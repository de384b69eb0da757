// The key a search filter gives the core server's directory search.
#include <gtest/gtest.h>

#include <memory>

#include "filter_text.h"
#include "ldap/ldap_handler.h"
#include "ldap_test_util.h"

namespace {

std::string KeyOf(const std::string& text, bool* found) {
    std::unique_ptr<CASN1Type> tree(FilterFromText(text));
    EXPECT_TRUE(tree) << text;
    if (!tree) return "?";
    auto wire = Decode(Hex(Encoded(*tree)));
    LDAPFilterNode node;
    EXPECT_EQ(DecodeSearchFilter(wire.get(), &node), kFilterOK) << text;
    char key[1024] = "unchanged";
    *found = FindSearchKey(&node, key, sizeof key);
    return *found ? std::string(key) : std::string();
}

TEST(LDAPSearchKey, FromTheFilter) {
    struct Case {
        const char* filter;
        bool found;
        const char* key;
    } cases[] = {
        {"(cn=Smith)", true, "Smith"},
        {"(sn=Jones)", true, "Jones"},
        {"(givenName=Anna)", true, "Anna"},
        {"(mail=bob@x)", false, ""},               // only names key the search
        {"(cn=Smith*)", true, "Smith"},
        {"(sn=Jo*)", true, "Jo"},
        {"(givenName=An*)", true, "An"},
        {"(mail=bo*)", false, ""},                 // only names key the search, initial parts too
        {"(telephoneNumber=+49*)", false, ""},
        {"(cn=*mit*)", false, ""},                 // no initial part
        {"(cn=*)", false, ""},
        {"(&(objectClass=Person)(cn=al*))", true, "al"},
        {"(&(mail=x)(sn=Lee)(cn=Kim))", true, "Lee"},  // the first one found, depth first
        {"(!(cn=Smith))", false, ""},              // NOT is passed over
        {"(&(!(cn=Smith))(cn=Jo*))", true, "Jo"},
        {"(|(cn=Smith)(mail=bob@x))", false, ""},  // one key cannot stand for both branches
        {"(&(|(cn=a)(cn=b))(sn=c))", true, "c"},
    };
    for (const Case& c : cases) {
        bool found = false;
        std::string key = KeyOf(c.filter, &found);
        EXPECT_EQ(found, c.found) << c.filter;
        EXPECT_EQ(key, c.key) << c.filter;
    }
}

TEST(LDAPSearchKey, LongValuesAreCutToTheBuffer) {
    std::string name(300, 'n');
    std::unique_ptr<CASN1Type> tree(FilterFromText("(cn=" + name + ")"));
    ASSERT_TRUE(tree);
    auto wire = Decode(Hex(Encoded(*tree)));
    LDAPFilterNode node;
    ASSERT_EQ(DecodeSearchFilter(wire.get(), &node), kFilterOK);
    char key[16];
    ASSERT_TRUE(FindSearchKey(&node, key, sizeof key));
    EXPECT_EQ(std::string(key), std::string(15, 'n'));
    EXPECT_FALSE(FindSearchKey(nullptr, key, sizeof key));
}

}  // namespace
