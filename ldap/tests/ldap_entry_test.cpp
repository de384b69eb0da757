#include "ldap/ldap_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(LDAPAttributes, NamesAndMasks) {
    struct Case {
        const char* name;
        uint32_t mask;
    } cases[] = {
        {"objectClass", 0x1}, {"CN", 0x2},          {"commonname", 0x2},  {"givenName", 0x4},
        {"initials", 0x8},    {"surname", 0x10},    {"MAIL", 0x20},       {"telephoneNumber", 0x40},
        {"organizationalUnitName", 0x80},           {"o", 0x100},         {"streetAddress", 0x200},
        {"l", 0x400},         {"st", 0x800},        {"c", 0x1000},        {"postalCode", 0x2000},
        {"fax", 0x4000},      {"facsimileTelephoneNumber", 0x4000},       {"url", 0x8000},
        {"homePhone", 0x10000}, {"homePostalAddress", 0x20000},           {"department", 0x40000},
        {"co", 0x80000},      {"userClass", 0x100000}, {"UniqueID", 0x200000}, {"customid", 0x400000},
        {"dc", 0},            {"", 0},              {"cn ", 0},           {"mailx", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(AttributeMaskForName(c.name), c.mask) << c.name;
    EXPECT_EQ(AttributeMaskForName(nullptr), 0u);

    struct Back {
        uint32_t mask;
        const char* name;
    } backs[] = {{0x2, "cn"}, {0x10, "sn"}, {0x4000, "OfficeFax"}, {0x80000, "comment"}, {0x200000, "uid"}};
    for (const auto& b : backs) EXPECT_STREQ(AttributeNameForMask(b.mask), b.name);
    EXPECT_EQ(AttributeNameForMask(0), nullptr);
    EXPECT_EQ(AttributeNameForMask(0x800000), nullptr);
    EXPECT_EQ(AttributeNameForMask(0x3), nullptr);
}

TEST(LDAPEntryValues, SettersMailsAndTrim) {
    LDAPEntry e;
    EXPECT_EQ(e.GetAttributeValue(kAttrCN), nullptr);
    ASSERT_TRUE(e.SetCN("John Smith"));
    ASSERT_TRUE(e.SetUID(4294967295u));
    EXPECT_STREQ(e.GetAttributeValue(kAttrCN), "John Smith");
    EXPECT_STREQ(e.GetAttributeValue(kAttrUID), "4294967295");
    ASSERT_TRUE(e.SetCN(nullptr));
    EXPECT_EQ(e.GetAttributeValue(kAttrCN), nullptr);
    EXPECT_EQ(e.GetAttributeValue(kAttrMail), nullptr);
    EXPECT_FALSE(e.SetAttributeValue(kAttrHomePhone, "1"));
    EXPECT_FALSE(e.HasMail());
    EXPECT_TRUE(e.AddMail(""));
    EXPECT_TRUE(e.AddMail(nullptr));
    EXPECT_FALSE(e.HasMail());
    EXPECT_TRUE(e.AddMail("a@x"));
    EXPECT_TRUE(e.AddMail("b@x"));
    std::vector<std::string> mails;
    for (const char* m = e.FirstMail(); m; m = e.NextMail()) mails.push_back(m);
    EXPECT_EQ(mails, (std::vector<std::string>{"a@x", "b@x"}));

    char t[] = "  a b \t ";
    EXPECT_STREQ(TrimSpaces(t), "a b \t");
    char u[] = "   ";
    EXPECT_STREQ(TrimSpaces(u), "");
}

struct DNCase {
    const char* dn;
    const char* cn;
    const char* ou;
    const char* o;
    std::vector<std::string> mails;
};

TEST(LDAPDN, ParseDN) {
    const DNCase cases[] = {
        {"cn=Smith\\, John,ou=Sales,o=Org", "Smith, John", "Sales", "Org", {}},
        {"cn=\"Smith, John\";o=Org", "Smith, John", nullptr, "Org", {}},
        {"o=Org,cn", nullptr, nullptr, "Org", {}},  // parsing stops at the RDN without '='
        {"o=Org,cn=,ou=X", nullptr, nullptr, "Org", {}},
        {"dc=example,dc=com", nullptr, nullptr, nullptr, {}},
        {"mail=a@x, mail=b@x ,,o = Org ", nullptr, nullptr, "Org", {"a@x", "b@x"}},
        {"cn=First,cn=Second", "Second", nullptr, nullptr, {}},
        {"cn=Smith\\; John", "Smith; John", nullptr, nullptr, {}},
        {"cn=\"unbalanced, o=Org", "\"unbalanced, o=Org", nullptr, nullptr, {}},
        {"cn=trailing\\", "trailing,", nullptr, nullptr, {}},
        {"", nullptr, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        LDAPEntry e;
        ParseDN(&e, c.dn);
        auto same = [](const char* got, const char* want) {
            return want ? (got && std::string(got) == want) : got == nullptr;
        };
        EXPECT_TRUE(same(e.GetAttributeValue(kAttrCN), c.cn)) << c.dn << " cn=" << (e.GetAttributeValue(kAttrCN) ?: "(null)");
        EXPECT_TRUE(same(e.GetAttributeValue(kAttrOU), c.ou)) << c.dn;
        EXPECT_TRUE(same(e.GetAttributeValue(kAttrO), c.o)) << c.dn;
        std::vector<std::string> mails;
        for (const char* m = e.FirstMail(); m; m = e.NextMail()) mails.push_back(m);
        EXPECT_EQ(mails, c.mails) << c.dn;
    }
    LDAPEntry e;
    ParseDN(&e, nullptr);
    EXPECT_EQ(e.GetAttributeValue(kAttrCN), nullptr);
    // A long text without '=' or delimiters costs one pass and changes nothing.
    std::string big(100000, 'x');
    ParseDN(&e, big.c_str());
    EXPECT_EQ(e.GetAttributeValue(kAttrCN), nullptr);
}

TEST(LDAPDN, FormatRDN) {
    LDAPEntry e;
    EXPECT_STREQ(FormatRDN(&e, kAttrCN, "John Smith"), "cn=John Smith");
    EXPECT_STREQ(FormatRDN(&e, kAttrCN, "Smith, John"), "cn=\"Smith, John\"");
    EXPECT_STREQ(FormatRDN(&e, kAttrCN, "two  blanks"), "cn=\"two  blanks\"");
    EXPECT_STREQ(FormatRDN(&e, kAttrCN, "say \"hi\", a+b"), "cn=say \\\"hi\\\"\\, a\\+b");
    EXPECT_STREQ(FormatRDN(&e, kAttrMail, "a@x"), "mail=a@x");
    EXPECT_STREQ(FormatRDN(&e, 0x3, "x"), "");
    // Long values stay within the buffer; an escape pair or a UTF-8 character is never split.
    std::string quotes(400, '"');
    const char* r = FormatRDN(&e, kAttrCN, quotes.c_str());
    EXPECT_LE(strlen(r), LDAPEntry::kRDNMax);
    EXPECT_EQ(strlen(r) % 2, 1u);  // "cn=" and whole pairs
    std::string utf8;
    for (int i = 0; i < 200; ++i) utf8 += "\xC3\xA9";
    utf8 += ",";
    r = FormatRDN(&e, kAttrCN, utf8.c_str());
    size_t n = strlen(r);
    EXPECT_LE(n, LDAPEntry::kRDNMax);
    EXPECT_EQ(r[n - 1], '"');
    EXPECT_EQ(r[n - 2], '\xA9');
}

TEST(LDAPDN, BuildDN) {
    LDAPEntry e;
    e.SetC("DE");
    e.SetO("Org");
    e.SetOU("Sales");
    e.SetCN("Smith, John");
    e.SetGivenName("John");
    EXPECT_STREQ(BuildDN(&e, 0x1182), "cn=\"Smith, John\", ou=Sales, o=Org, c=DE");
    e.SetPostalCode("12345");
    EXPECT_STREQ(BuildDN(&e, 0x3000), "postalCode=12345, c=DE");
    e.AddMail("a@x");
    e.AddMail("b@x");
    EXPECT_STREQ(BuildDN(&e, 0x22), "cn=\"Smith, John\", mail=a@x, mail=b@x");
    EXPECT_STREQ(BuildDN(&e, 0), "");
    std::string longValue(250, 'v');
    LDAPEntry big;
    big.SetCN(longValue.c_str());
    big.SetOU(longValue.c_str());
    big.SetO(longValue.c_str());
    big.SetL(longValue.c_str());
    big.SetST(longValue.c_str());
    EXPECT_EQ(strlen(BuildDN(&big, 0xFFFFFFFF)), LDAPEntry::kDNMax);
}

TEST(LDAPDN, SplitCommonName) {
    struct Case {
        const char* cn;
        const char* given;
        const char* initials;
        const char* sn;
    } cases[] = {
        {"Anna", nullptr, nullptr, "Anna"},
        {"John Smith", "John", nullptr, "Smith"},
        {"John A. Smith", "John", "A.", "Smith"},
        {"John A.B. Smith", "John", "A.B.", "Smith"},
        {"Anna Maria Smith", "Anna", nullptr, "Maria Smith"},
        {"Dr. John A. Smith", "Dr.", nullptr, "John A. Smith"},
        {"John Smith Jr.", "John", nullptr, "Smith Jr."},
    };
    for (const auto& c : cases) {
        LDAPEntry e;
        e.SetCN(c.cn);
        SplitCommonName(0, &e, 1252);
        auto same = [](const char* got, const char* want) {
            return want ? (got && std::string(got) == want) : got == nullptr;
        };
        EXPECT_TRUE(same(e.GetAttributeValue(kAttrGivenName), c.given)) << c.cn;
        EXPECT_TRUE(same(e.GetAttributeValue(kAttrInitials), c.initials)) << c.cn;
        EXPECT_TRUE(same(e.GetAttributeValue(kAttrSN), c.sn)) << c.cn << " sn=" << (e.GetAttributeValue(kAttrSN) ?: "(null)");
    }
    LDAPEntry none;
    SplitCommonName(0, &none, 1252);
    EXPECT_EQ(none.GetAttributeValue(kAttrSN), nullptr);
}

}  // namespace

TEST(LDAPDN, NormalizedNamesAndScopes) {
    using RDNs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(NormalizeDN(""), RDNs{});
    EXPECT_EQ(NormalizeDN("  "), RDNs{});
    EXPECT_EQ(NormalizeDN("commonName=Bob Smith ,OU = Sales, o=\"Demo, Inc.\";C=us"),
              (RDNs{{"cn", "bob smith"}, {"ou", "sales"}, {"o", "demo, inc."}, {"c", "us"}}));
    EXPECT_EQ(NormalizeDN("cn=a\\,b\\20,o=x"), (RDNs{{"cn", "a,b "}, {"o", "x"}}));
    EXPECT_EQ(NormalizeDN("cn=\\41lice"), (RDNs{{"cn", "alice"}}));
    struct Case {
        const char* entry;
        const char* base;
        uint32_t scope;
        bool in;
    } cases[] = {
        {"cn=bob, ou=Sales, o=Demo", "", 2, true},
        {"cn=bob, ou=Sales, o=Demo", "", 1, false},
        {"cn=bob, ou=Sales, o=Demo", "o=demo", 2, true},
        {"cn=bob, ou=Sales, o=Demo", "o=demo", 1, false},
        {"cn=bob, ou=Sales, o=Demo", "ou=sales,o=demo", 1, true},
        {"cn=bob, ou=Sales, o=Demo", "ou=Other,o=demo", 2, false},
        {"cn=bob, ou=Sales, o=Demo", "cn=bob,ou=sales,o=demo", 0, true},
        {"cn=bob, ou=Sales, o=Demo", "cn=bob,ou=sales,o=demo", 2, true},
        {"cn=bob, ou=Sales, o=Demo", "cn=bob,ou=sales,o=demo", 1, false},
        {"cn=bob, ou=Sales, o=Demo", "cn=bo,ou=sales,o=demo", 0, false},
        {"cn=bob, ou=Sales, o=Demo", "cn=bob,ou=sales,o=demo,c=us", 2, false},
        {"cn=bob", "cn=bob", 0, true},
        {"cn=bob", "o=demo", 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DNInScope(c.entry, c.base, c.scope), c.in) << c.entry << " / " << c.base << " / " << c.scope;
}

TEST(LDAPDN, SuffixesAsWrittenAndInCommon) {
    struct Case {
        const char* dn;
        size_t rdns;
        const char* suffix;
    } cases[] = {
        {"cn=bob, ou=Sales, o=Demo", 0, ""},
        {"cn=bob, ou=Sales, o=Demo", 1, "o=Demo"},
        {"cn=bob, ou=Sales, o=Demo", 2, "ou=Sales, o=Demo"},
        {"cn=bob, ou=Sales, o=Demo", 3, "cn=bob, ou=Sales, o=Demo"},
        {"cn=bob, ou=Sales, o=Demo", 9, "cn=bob, ou=Sales, o=Demo"},
        // Separators inside quotes and escapes belong to their value.
        {"cn=\"Smith, Bob\", o=\"Demo; Inc.\"", 1, "o=\"Demo; Inc.\""},
        {"cn=Smith\\, Bob,o=Demo", 2, "cn=Smith\\, Bob,o=Demo"},
        {"cn=Smith\\, Bob;o=Demo", 1, "o=Demo"},
        {"", 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DNSuffix(c.dn, c.rdns), c.suffix) << c.dn << " / " << c.rdns;
    EXPECT_EQ(DNCommonSuffix("cn=bob, ou=Sales, o=Demo, c=US", "OU=sales,o=demo,C=us"), 3u);
    EXPECT_EQ(DNCommonSuffix("cn=bob, ou=Sales, o=Demo, c=US", "cn=bob,ou=Other,o=Demo,c=US"), 2u);
    EXPECT_EQ(DNCommonSuffix("cn=bob, ou=Sales, o=Demo, c=US", "ou=Sales"), 0u);
    EXPECT_EQ(DNCommonSuffix("cn=bob, ou=Sales", ""), 0u);
}
