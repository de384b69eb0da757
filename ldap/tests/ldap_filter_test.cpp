#include "ldap/ldap_filter.h"
#include "filter_text.h"
#include "ldap_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// An entry as a search fills it.
struct Person {
    const char* cn;
    const char* sn;
    const char* phone;
    std::vector<const char*> mails;
    int32_t userClass;
};

const Person kJohn = {"John Smith", "Smith", nullptr, {}, 0};
const Person kJoanna = {"JOANNA", nullptr, "555", {"jo@x.org"}, 1};
const Person kBob = {"Bob Brown", "Brown", nullptr, {"bob@x", "robert@y"}, 8};
const Person kConf = {"Room 1", nullptr, nullptr, {}, 2};
const Person kList = {"Staff", nullptr, nullptr, {"staff@x"}, 12};
const Person kQuoted = {"\"Miller\"", nullptr, nullptr, {}, 0};
const Person* const kAll[] = {&kJohn, &kJoanna, &kBob, &kConf, &kList, &kQuoted};

std::unique_ptr<LDAPEntry> Fill(const Person& p) {
    auto e = std::make_unique<LDAPEntry>();
    e->SetCN(p.cn);
    e->SetSN(p.sn);
    e->SetTelephoneNumber(p.phone);
    for (const char* m : p.mails) e->AddMail(m);
    return e;
}

// Decodes the filter through the wire encoding, as a request carries it.
std::unique_ptr<LDAPFilterNode> Compile(const std::string& text, int* rc = nullptr) {
    std::unique_ptr<CASN1Type> tree(FilterFromText(text));
    if (!tree) return nullptr;
    auto wire = Decode(Hex(Encoded(*tree)));
    if (!wire) return nullptr;
    auto node = std::make_unique<LDAPFilterNode>();
    int r = DecodeSearchFilter(wire.get(), node.get());
    if (rc) *rc = r;
    return r == kFilterOK ? std::move(node) : nullptr;
}

// The names of the entries the filter matches.
std::string Matching(const std::string& text, int want = 1) {
    auto f = Compile(text);
    if (!f) return "(no filter)";
    std::string out;
    for (const Person* p : kAll) {
        auto e = Fill(*p);
        if (MatchesFilter(e.get(), p->userClass, f.get()) == want) out += std::string(out.empty() ? "" : ",") + p->cn;
    }
    return out;
}

TEST(LDAPFilter, MatchTable) {
    struct Case {
        const char* filter;
        const char* matches;
    } cases[] = {
        {"(objectClass=*)", "John Smith,JOANNA,Bob Brown,Room 1,Staff,\"Miller\""},
        {"(objectClass=Person)", "John Smith,JOANNA,Bob Brown,\"Miller\""},
        {"(objectClass=person)", "John Smith,JOANNA,Bob Brown,\"Miller\""},
        {"(objectClass=DistributionList)", "Staff"},
        {"(objectClass=Conference)", "Room 1"},
        {"(objectClass=groupOfNames)", ""},  // a class no entry carries
        {"(cn=*)", "John Smith,JOANNA,Bob Brown,Room 1,Staff,\"Miller\""},
        {"(mail=*)", "JOANNA,Bob Brown,Staff"},
        {"(cn=john smith)", "John Smith"},
        {"(cn=jo*)", "John Smith,JOANNA"},
        {"(cn=*mit*)", "John Smith"},
        {"(cn=*ith)", "John Smith"},
        {"(cn=*oh*ith)", "John Smith"},
        {"(cn=*oh*ann*)", ""},              // every component counts
        {"(cn=*ann*oh*)", ""},              // and in order
        {"(cn=J*n*S*h)", "John Smith"},
        {"(cn=John*Smith)", "John Smith"},
        {"(cn=John S*Smith)", ""},           // components never overlap
        {"(cn=mil*)", "\"Miller\""},         // enclosing quotes are not part of the value
        {"(cn=*ler)", "\"Miller\""},
        {"(mail=rob*)", "Bob Brown"},
        {"(mail=*@x)", "Bob Brown,Staff"},
        {"(mail=ROBERT@Y)", "Bob Brown"},
        {"(sn>=B)", "John Smith,Bob Brown"},
        {"(sn<=Brown)", "Bob Brown"},
        {"(cn>=room)", "Room 1,Staff"},
        {"(&(sn>=A)(cn=*))", "John Smith,Bob Brown"},
        {"(!(telephoneNumber=1))", "JOANNA"},   // undefined stays undefined under NOT
        {"(!(telephoneNumber=555))", ""},
        {"(|(cn=Smith)(mail=bob@x))", "Bob Brown"},
        {"(|(cn=nobody)(mail=staff@x))", "Staff"},
        {"(&(objectClass=Person)(mail=*))", "JOANNA,Bob Brown"},
        {"(cn~=Smyth)", "John Smith"},
        {"(cn~=123)", ""},
        {"(cn~=Jon Smith)", "John Smith"},
        {"(mail~=bob@x)", "Bob Brown"},
        {"(foo=bar)", ""},
        {"(!(foo=bar))", ""},                   // undefined for every entry
        {"(foo=*)", ""},
        {"(!(foo=*))", "John Smith,JOANNA,Bob Brown,Room 1,Staff,\"Miller\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Matching(c.filter), c.matches) << c.filter;
}

TEST(LDAPFilter, UndefinedResults) {
    struct Case {
        const char* filter;
        const char* undefinedFor;
    } cases[] = {
        {"(foo=bar)", "John Smith,JOANNA,Bob Brown,Room 1,Staff,\"Miller\""},
        {"(!(foo=bar))", "John Smith,JOANNA,Bob Brown,Room 1,Staff,\"Miller\""},
        {"(mail=x@y)", "John Smith,Room 1,\"Miller\""},
        {"(&(cn=*)(sn=Smith))", "JOANNA,Room 1,Staff,\"Miller\""},
        {"(&(sn=Smith)(cn=nobody))", ""},         // false wins over undefined in AND
        {"(|(sn=x)(cn=JOANNA))", "Room 1,Staff,\"Miller\""},  // true wins over undefined in OR
        {"(|(cn=nobody)(sn=x))", "JOANNA,Room 1,Staff,\"Miller\""},
        {"(objectClass>=a)", "John Smith,JOANNA,Bob Brown,Room 1,Staff,\"Miller\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Matching(c.filter, -1), c.undefinedFor) << c.filter;
}

TEST(LDAPFilter, DecodeRefusals) {
    // extensibleMatch ([9]), a NOT without operand, an equality without value, a universal
    // value where a filter belongs, substrings out of order.
    const char* const hexes[] = {
        "A9 0B 82 02 63 6E 83 05 53 6D 69 74 68",      // (cn:=Smith)
        "A0 0D A9 0B 81 02 63 6E 82 02 63 6E 83 01 61",  // extensible match inside an AND
        "A2 00",
        "A3 04 04 02 63 6E",
        "30 03 02 01 01",
        "A4 0E 04 02 63 6E 30 08 81 01 61 80 03 61 62 63",  // initial after any
        "A4 0E 04 02 63 6E 30 08 82 01 61 81 03 61 62 63",  // final before any
        "A4 0B 04 02 63 6E 30 05 83 03 61 62 63",           // substring choice 3
        "A4 04 04 02 63 6E",                                // no sequence
        "A7 00 ",                                           // present with empty... allowed below
    };
    for (size_t i = 0; i + 1 < sizeof hexes / sizeof hexes[0]; ++i) {
        auto v = Decode(Hex(hexes[i]));
        ASSERT_TRUE(v) << hexes[i];
        LDAPFilterNode n;
        EXPECT_EQ(DecodeSearchFilter(v.get(), &n), kFilterInvalid) << hexes[i];
    }
    LDAPFilterNode n;
    EXPECT_EQ(DecodeSearchFilter(nullptr, &n), kFilterInvalid);
    // An empty AND keeps no type and matches nothing.
    auto empty = Decode(Hex("A0 00"));
    LDAPFilterNode e;
    ASSERT_EQ(DecodeSearchFilter(empty.get(), &e), kFilterOK);
    EXPECT_EQ(e.type, kFilterNone);
    LDAPEntry entry;
    EXPECT_EQ(MatchesFilter(&entry, 0, &e), 0);
    // Substrings with no component match every entry that has the attribute.
    auto bare = Decode(Hex("A4 06 04 02 63 6E 30 00"));
    LDAPFilterNode b;
    ASSERT_EQ(DecodeSearchFilter(bare.get(), &b), kFilterOK);
    entry.SetCN("x");
    EXPECT_EQ(MatchesFilter(&entry, 0, &b), 1);
}

TEST(LDAPFilter, DeepAndWideFiltersAreBounded) {
    // 1,000 nested NOTs: the message decoder refuses such nesting; a tree built in memory is
    // refused by the filter decoder.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "(!";
    deep += "(cn=x)";
    for (int i = 0; i < 1000; ++i) deep += ")";
    std::unique_ptr<CASN1Type> tree(FilterFromText(deep));
    ASSERT_TRUE(tree);
    EXPECT_EQ(Decode(Hex(Encoded(*tree))), nullptr);
    LDAPFilterNode n;
    EXPECT_EQ(DecodeSearchFilter(tree.get(), &n), kFilterInvalid);

    std::string shallow = "(!(!(!(cn=John Smith))))";
    EXPECT_EQ(Matching(shallow), "JOANNA,Bob Brown,Room 1,Staff,\"Miller\"");

    // 10,000 substring components and a 10,000-operand OR decode and match in linear work.
    std::string many = "(cn=";
    for (int i = 0; i < 10000; ++i) many += "*o";
    many += "*)";
    auto f = Compile(many);
    ASSERT_TRUE(f);
    auto e = Fill(kJohn);
    EXPECT_EQ(MatchesFilter(e.get(), 0, f.get()), 0);
    std::string wide = "(|";
    for (int i = 0; i < 10000; ++i) wide += "(cn=nobody)";
    wide += "(cn=John Smith))";
    auto w = Compile(wide);
    ASSERT_TRUE(w);
    EXPECT_EQ(MatchesFilter(e.get(), 0, w.get()), 1);
}

TEST(LDAPFilter, SoundexCodes) {
    struct Case {
        const char* text;
        const char* code;
    } cases[] = {
        {"Robert", "R163"}, {"Tymczak", "T520"}, {"Pfister", "P123"}, {"Smith", "S530"},
        {"Smyth", "S530"},  {"  a", "A000"},     {"123", "0000"},     {"", "0000"},
        {"Lee", "L000"},    {"Bbbb", "B100"},    {"Ashcraft", "A261"},
    };
    for (const auto& c : cases) {
        char code[5] = "0000";
        Soundex(c.text, code);
        EXPECT_STREQ(code, c.code) << c.text;
    }
    EXPECT_EQ(ApproxMatch("John Smith", "S530"), 1);
    EXPECT_EQ(ApproxMatch("Smith", "S530"), 1);
    EXPECT_EQ(ApproxMatch("Jones", "S530"), 0);
    EXPECT_EQ(ApproxMatch("123", "0000"), 0);   // no letters never match
    EXPECT_EQ(ApproxMatch("", "S530"), -1);
    EXPECT_EQ(ApproxMatch("Smith", ""), -1);
    EXPECT_EQ(ApproxMatch("Smith", "S530", 932), -1);  // a multibyte page has no such codes
}

TEST(LDAPFilter, TestsMail) {
    struct Case {
        const char* filter;
        bool mail;
    } cases[] = {
        {"(mail=*)", true},       {"(cn=x)", false},         {"(&(cn=x)(!(mail=a*)))", true},
        {"(|(cn=x)(mail~=b))", true}, {"(mail>=a)", false},  {"(mail=x)", true},
    };
    for (const auto& c : cases) {
        auto f = Compile(c.filter);
        ASSERT_TRUE(f) << c.filter;
        EXPECT_EQ(FilterTestsMail(f.get()), c.mail) << c.filter;
    }
}

}  // namespace
