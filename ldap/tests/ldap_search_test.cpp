#include "ldap/ldap_message.h"
#include "ldap/ldap_search.h"
#include "filter_text.h"
#include "ldap_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Request {
    std::string base = "o=Org";
    int scope = 2, deref = 0, size = 0, time = 0;
    bool typesOnly = false;
    std::string filter = "(objectClass=*)";
    std::vector<std::string> attrs;
};

std::vector<uint8_t> Bytes(const Request& q) {
    CASN1Application op(3);
    op.AddChild(new CASN1OctString(q.base.data(), uint32_t(q.base.size())));
    op.AddChild(new CASN1Enum(q.scope));
    op.AddChild(new CASN1Enum(q.deref));
    op.AddChild(new CASN1Integer(q.size));
    op.AddChild(new CASN1Integer(q.time));
    auto* b = new CASN1Boolean();
    b->value = q.typesOnly;
    op.AddChild(b);
    op.AddChild(FilterFromText(q.filter));
    auto* list = new CASN1Sequence();
    for (const auto& a : q.attrs) list->AddChild(new CASN1OctString(a.data(), uint32_t(a.size())));
    op.AddChild(list);
    return Hex(Encoded(op));
}

int DecodeBytes(const std::vector<uint8_t>& bytes, LDAPSearchRequest* r) {
    auto v = Decode(bytes);
    if (!v) return -1;
    return DecodeSearchRequest(r, v.get());
}

TEST(LDAPSearchRequestDecode, AsLdapsearchSendsIt) {
    // ldapsearch -x -b o=Org -s sub "(cn=jo*)" cn mail: primitive tagged filter pieces.
    std::vector<uint8_t> bytes = Hex(
        "63 2E 04 05 6F 3D 4F 72 67 0A 01 02 0A 01 00 02 01 05 02 01 0A 01 01 00"
        " A4 0A 04 02 63 6E 30 04 80 02 6A 6F 30 0A 04 02 63 6E 04 04 6D 61 69 6C");
    LDAPSearchRequest r;
    ASSERT_EQ(DecodeBytes(bytes, &r), 0);
    EXPECT_STREQ(r.baseText, "o=Org");
    EXPECT_STREQ(r.base.GetAttributeValue(kAttrO), "Org");
    EXPECT_EQ(r.scope, 2u);
    EXPECT_EQ(r.sizeLimit, 5);
    EXPECT_EQ(r.timeLimit, 10u);
    EXPECT_EQ(r.typesOnly, 0u);
    EXPECT_EQ(r.attributeBits, kAttrCN | kAttrMail);
    EXPECT_EQ(r.rootDSEBits, 0u);
    EXPECT_EQ(r.filter.type, kFilterSubstrings);
    LDAPEntry e;
    e.SetCN("John Smith");
    EXPECT_EQ(MatchesFilter(&e, 0, &r.filter), 1);

    // (mail=*) as a primitive [7].
    std::vector<uint8_t> present = Hex(
        "63 23 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 87 04 6D 61 69 6C 30 0A 04 02 63 6E 04 04 6D 61 69 6C");
    LDAPSearchRequest p;
    ASSERT_EQ(DecodeBytes(present, &p), 0);
    EXPECT_EQ(p.filter.type, kFilterPresent);
    EXPECT_EQ(p.filter.presentMask, int32_t(kAttrMail));
    EXPECT_STREQ(p.baseText, "");
}

TEST(LDAPSearchRequestDecode, AttributeLists) {
    struct Case {
        std::vector<std::string> attrs;
        uint32_t bits, root;
    } cases[] = {
        {{}, 0xFFFFFFFFu, 0},
        {{"cn", "SURNAME", "fax"}, kAttrCN | kAttrSN | kAttrFax, 0},
        {{"namingContexts", "supportedLDAPVersion"}, 0, kRootNamingContexts | kRootSupportedLDAPVersion},
        {{"SUBSCHEMASUBENTRY", "objectClasses", "attributeTypes", "supportedSASLMechanisms"}, 0, 0x1D},
        {{"1.1"}, 0, 0},
        {{"*"}, 0xFFFFFFFFu, 0},
        {{"*", "+"}, 0xFFFFFFFFu, kRootAll},
        {{"+"}, 0, kRootAll},
        {{"supportedControl", "cn"}, kAttrCN, kRootSupportedControl},
        {{"mail", "unknownThing"}, kAttrMail, 0},
    };
    for (const auto& c : cases) {
        Request q;
        q.attrs = c.attrs;
        LDAPSearchRequest r;
        ASSERT_EQ(DecodeBytes(Bytes(q), &r), 0);
        EXPECT_EQ(r.attributeBits, c.bits) << (c.attrs.empty() ? "" : c.attrs[0]);
        EXPECT_EQ(r.rootDSEBits, c.root) << (c.attrs.empty() ? "" : c.attrs[0]);
    }
}

TEST(LDAPSearchRequestDecode, MalformedRequestsAreProtocolErrors) {
    std::vector<Request> bad;
    Request q;
    q.scope = 3;
    bad.push_back(q);
    q = Request();
    q.scope = -1;
    bad.push_back(q);
    q = Request();
    q.size = -5;
    bad.push_back(q);
    q = Request();
    q.time = -1;
    bad.push_back(q);
    q = Request();
    q.base = std::string(256, 'b');
    bad.push_back(q);
    q = Request();
    q.base = std::string("o=A\0B", 5);
    bad.push_back(q);
    for (const auto& b : bad) {
        LDAPSearchRequest r;
        EXPECT_EQ(DecodeBytes(Bytes(b), &r), kLDAPProtocolError) << b.scope << " " << b.size;
    }
    for (int scope : {0, 1, 2}) {
        Request ok;
        ok.scope = scope;
        LDAPSearchRequest r;
        EXPECT_EQ(DecodeBytes(Bytes(ok), &r), 0) << scope;
    }
    // Extensible match, a missing attribute list, elements of the wrong kind.
    const char* const hexes[] = {
        "63 20 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 A9 0B 81 02 63 6E 82 02 63 6E 83 01 61 30 00",
        "63 15 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 87 02 63 6E",
        "63 17 04 00 02 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 87 02 63 6E 30 00",
        "63 17 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 89 02 63 6E 30 00",
        "63 1A 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 87 02 63 6E 30 03 02 01 00",
    };
    for (const char* h : hexes) {
        auto v = Decode(Hex(h));
        ASSERT_TRUE(v) << h;
        LDAPSearchRequest r;
        EXPECT_EQ(DecodeSearchRequest(&r, v.get()), kLDAPProtocolError) << h;
    }
}

}  // namespace

namespace {

// [0] Controls holding one control: its OID, criticality (absent when -1) and value (absent when
// null), as a client sends it after the search request.
std::unique_ptr<CASN1Type> Controls(const std::string& oid, int critical, const CASN1Type* value) {
    auto* control = new CASN1Sequence();
    control->AddChild(new CASN1OctString(oid.data(), uint32_t(oid.size())));
    if (critical >= 0) {
        auto* b = new CASN1Boolean();
        b->value = critical;
        control->AddChild(b);
    }
    if (value) {
        std::vector<uint8_t> bytes = Hex(Encoded(*value));
        control->AddChild(new CASN1OctString(bytes.data(), uint32_t(bytes.size())));
    }
    CASN1Context controls(0);
    controls.AddChild(control);
    return Decode(Hex(Encoded(controls)));
}

std::unique_ptr<CASN1Type> Paged(int32_t size, const std::string& cookie, int critical = -1) {
    CASN1Sequence v;
    v.AddChild(new CASN1Integer(size));
    v.AddChild(new CASN1OctString(cookie.data(), uint32_t(cookie.size())));
    return Controls(kLDAPPagedResultsOID, critical, &v);
}

}  // namespace

TEST(LDAPSearchControls, PagedResultsSizeAndCookie) {
    struct Case {
        int32_t size;
        std::string cookie;
        int critical;
        int result;
        uint32_t offset;
    } cases[] = {
        {2, "", -1, 0, 0},
        {2, "", 1, 0, 0},
        {5, PagedCookie(10), 0, 0, 10},
        {0, PagedCookie(4), 1, 0, 4},
        {2, "junk", 0, kLDAPUnwillingToPerform, 0},
        {2, "pg:", 0, kLDAPUnwillingToPerform, 0},
        {2, "pg:12x", 0, kLDAPUnwillingToPerform, 0},
        {2, "pg:0", 0, kLDAPUnwillingToPerform, 0},
        {-1, "", 0, kLDAPProtocolError, 0},
    };
    for (const auto& c : cases) {
        LDAPSearchRequest r;
        auto controls = Paged(c.size, c.cookie, c.critical);
        ASSERT_TRUE(controls);
        EXPECT_EQ(DecodeSearchControls(&r, controls.get()), c.result) << c.size << " " << c.cookie;
        if (c.result) continue;
        EXPECT_TRUE(r.paged);
        EXPECT_EQ(r.pageSize, c.size);
        EXPECT_EQ(r.pageOffset, c.offset);
    }
    EXPECT_EQ(PagedCookie(0), "");
}

TEST(LDAPSearchControls, UnknownControlsAndMalformedOnes) {
    LDAPSearchRequest r;
    EXPECT_EQ(DecodeSearchControls(&r, nullptr), 0);
    CASN1OctString empty;
    auto critical = Controls("1.2.3.4", 1, nullptr);
    EXPECT_EQ(DecodeSearchControls(&r, critical.get()), kLDAPUnavailableCriticalExtension);
    auto optional = Controls("1.2.3.4", 0, &empty);
    EXPECT_EQ(DecodeSearchControls(&r, optional.get()), 0);
    auto plain = Controls("1.2.3.4", -1, nullptr);
    EXPECT_EQ(DecodeSearchControls(&r, plain.get()), 0);
    EXPECT_FALSE(r.paged);
    // The paged control without its value, or with a value that is not the size and cookie.
    auto noValue = Controls(kLDAPPagedResultsOID, 1, nullptr);
    EXPECT_EQ(DecodeSearchControls(&r, noValue.get()), kLDAPProtocolError);
    CASN1Integer notSequence(3);
    auto bad = Controls(kLDAPPagedResultsOID, 0, &notSequence);
    EXPECT_EQ(DecodeSearchControls(&r, bad.get()), kLDAPProtocolError);
    // Something other than [0] where the controls go.
    CASN1Sequence other;
    EXPECT_EQ(DecodeSearchControls(&r, &other), kLDAPProtocolError);
}
