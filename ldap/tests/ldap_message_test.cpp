#include "ldap/ldap_message.h"
#include "ldap_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct Bound {
    int rc;
    LDAPBindData data;
};

Bound Bind(const std::vector<uint8_t>& bytes) {
    Bound r{};
    const uint8_t* c = bytes.data();
    std::unique_ptr<CASN1Type> root(ASN1DecodeValue(c, bytes.size()));
    LDAPMessageHead head;
    if (!root || !ReadLDAPMessageHead(root.get(), &head) || head.protocolOp != 0) {
        r.rc = -1;
        return r;
    }
    r.rc = DecodeBindRequest(head.request, &r.data);
    return r;
}

// The bytes of a simple bind, with correct lengths, written by hand.
std::vector<uint8_t> SimpleBind(int version, const std::string& name, const std::string& password,
                                uint8_t authTag = 0x80) {
    auto len = [](std::vector<uint8_t>& v, size_t n) {
        uint8_t buf[8];
        uint8_t* e = ASN1EncodeLength(buf, n);
        v.insert(v.end(), buf, e);
    };
    std::vector<uint8_t> body = {0x02, 0x01, uint8_t(version), 0x04};
    len(body, name.size());
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(authTag);
    len(body, password.size());
    body.insert(body.end(), password.begin(), password.end());
    std::vector<uint8_t> op = {0x60};
    len(op, body.size());
    op.insert(op.end(), body.begin(), body.end());
    std::vector<uint8_t> msg = {0x30};
    len(msg, op.size() + 3);
    msg.insert(msg.end(), {0x02, 0x01, 0x01});
    msg.insert(msg.end(), op.begin(), op.end());
    return msg;
}

TEST(LDAPBind, NamesPasswordsAndChoices) {
    auto r = Bind(SimpleBind(3, "cn=John Smith, o=Org", "secret"));
    EXPECT_EQ(r.rc, kLDAPSuccess);
    EXPECT_STREQ(r.data.name, "John Smith");
    EXPECT_STREQ(r.data.password, "secret");
    EXPECT_EQ(r.data.version, 3);

    r = Bind(SimpleBind(2, "jsmith", ""));
    EXPECT_EQ(r.rc, kLDAPSuccess);
    EXPECT_STREQ(r.data.name, "jsmith");
    EXPECT_STREQ(r.data.password, "");
    EXPECT_EQ(r.data.version, 2);

    r = Bind(SimpleBind(3, "ou=Sales,o=Org", "x"));  // a DN without cn binds under the whole name
    EXPECT_STREQ(r.data.name, "ou=Sales,o=Org");

    std::string pw255(255, 'p'), pw256(256, 'p'), pw30(30, 'q');
    r = Bind(SimpleBind(3, "u", pw30));
    EXPECT_EQ(r.rc, kLDAPSuccess);
    EXPECT_EQ(std::string(r.data.password), pw30);  // never cut to a shorter password
    r = Bind(SimpleBind(3, "u", pw255));
    EXPECT_EQ(r.rc, kLDAPSuccess);
    EXPECT_EQ(std::string(r.data.password), pw255);
    EXPECT_EQ(Bind(SimpleBind(3, "u", pw256)).rc, kLDAPInvalidCredentials);
    EXPECT_EQ(Bind(SimpleBind(3, "u", std::string("ab\0cd", 5))).rc, kLDAPInvalidCredentials);
    EXPECT_EQ(Bind(SimpleBind(3, std::string(64, 'n'), "x")).rc, kLDAPInvalidCredentials);
    EXPECT_EQ(Bind(SimpleBind(3, std::string(63, 'n'), "x")).rc, kLDAPSuccess);

    // SASL ([3] constructed) is a protocol error; the Kerberos choices are not supported.
    std::vector<uint8_t> sasl = Hex("30 16 02 01 01 60 11 02 01 03 04 00 A3 0A 04 08 43 52 41 4D 2D 4D 44 35");
    EXPECT_EQ(Bind(sasl).rc, kLDAPProtocolError);
    EXPECT_EQ(Bind(SimpleBind(2, "u", "x", 0x81)).rc, kLDAPAuthMethodNotSupported);
    EXPECT_EQ(Bind(SimpleBind(2, "u", "x", 0x82)).rc, kLDAPAuthMethodNotSupported);
    // No authentication at all, or no name.
    EXPECT_EQ(Bind(Hex("30 0A 02 01 01 60 05 02 01 03 04 00")).rc, kLDAPProtocolError);
    EXPECT_EQ(Bind(Hex("30 08 02 01 01 60 03 02 01 03")).rc, kLDAPProtocolError);
    // The simple bind of the BER cases: empty name and password.
    r = Bind(Hex("30 0C 02 01 01 60 07 02 01 03 04 00 80 00"));
    EXPECT_EQ(r.rc, kLDAPSuccess);
    EXPECT_STREQ(r.data.name, "");
}

TEST(LDAPMessage, HeadAndAbandon) {
    struct Case {
        const char* hex;
        bool ok;
        int op;
        uint32_t id;
    } cases[] = {
        {"30 05 02 01 07 42 00", true, 2, 7},
        {"30 07 02 01 07 04 00 42 00", true, 2, 7},       // an OCTET STRING after the ID is skipped
        {"30 03 02 01 07", false, -1, 7},
        {"30 06 02 01 07 02 01 01", false, -1, 7},
        {"30 05 04 01 07 42 00", false, -1, 0},
        {"30 05 02 01 FF 42 00", false, -1, 0},           // negative ID
        {"31 05 02 01 07 42 00", false, -1, 0},
    };
    for (const auto& c : cases) {
        auto v = Decode(Hex(c.hex));
        ASSERT_TRUE(v) << c.hex;
        LDAPMessageHead head;
        EXPECT_EQ(ReadLDAPMessageHead(v.get(), &head), c.ok) << c.hex;
        EXPECT_EQ(head.protocolOp, c.op) << c.hex;
        EXPECT_EQ(head.messageID, c.id) << c.hex;
    }

    struct Abandon {
        const char* hex;
        int rc;
        int32_t id;
    } abandons[] = {
        {"50 02 01 2C", kLDAPSuccess, 300},      // primitive form, as clients send it
        {"50 01 05", kLDAPSuccess, 5},
        {"70 03 02 01 09", kLDAPSuccess, 9},     // an INTEGER inside
        {"50 00", kLDAPProtocolError, 0},
        {"50 05 01 02 03 04 05", kLDAPProtocolError, 0},
        {"70 02 05 00", kLDAPProtocolError, 0},
    };
    for (const auto& a : abandons) {
        auto v = Decode(Hex(a.hex));
        ASSERT_TRUE(v) << a.hex;
        int32_t id = 0;
        EXPECT_EQ(DecodeAbandonRequest(v.get(), &id), a.rc) << a.hex;
        EXPECT_EQ(id, a.id) << a.hex;
    }
}

TEST(LDAPMessage, DetectVersion) {
    struct Case {
        const char* hex;
        LDAPFirstMessage::Action action;
        uint32_t version;
        bool searchFirst;
        int responseOp, code;
    } cases[] = {
        {"30 0C 02 01 01 60 07 02 01 03 04 00 80 00", LDAPFirstMessage::kHandler, 3, false, -1, 0},
        {"30 0C 02 01 01 60 07 02 01 02 04 00 80 00", LDAPFirstMessage::kHandler, 2, false, -1, 0},
        {"30 0C 02 01 01 60 07 02 01 04 04 00 80 00", LDAPFirstMessage::kRefuse, 3, false, 1, 2},  // version 4
        {"30 0C 02 01 01 60 07 04 01 03 04 00 80 00", LDAPFirstMessage::kDrop, 3, false, -1, 0},   // no version
        {"30 25 02 01 02 63 20 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 87 0B 6F 62 6A 65 63 74 43 6C 61 73 73 30 00",
         LDAPFirstMessage::kHandler, 3, true, -1, 0},
        {"30 05 02 01 01 42 00", LDAPFirstMessage::kDrop, 3, false, -1, 0},                        // unbind
        {"30 06 02 01 01 50 01 05", LDAPFirstMessage::kDrop, 3, false, -1, 0},                     // abandon
        {"30 0E 02 01 01 6E 09 04 00 30 05 04 01 61 04 00", LDAPFirstMessage::kRefuse, 3, false, 15, 2},  // compare
        {"30 07 02 01 01 77 02 80 00", LDAPFirstMessage::kRefuse, 3, false, 24, 2},                // extended
        {"30 00", LDAPFirstMessage::kDrop, 3, false, -1, 0},
        {"30 80 02 01 01 42 00 00 00", LDAPFirstMessage::kDrop, 3, false, -1, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = Hex(c.hex);
        LDAPFirstMessage m = DetectVersion(0, b.data(), uint32_t(b.size()));
        EXPECT_EQ(m.action, c.action) << c.hex;
        EXPECT_EQ(m.version, c.version) << c.hex;
        EXPECT_EQ(m.searchFirst, c.searchFirst) << c.hex;
        EXPECT_EQ(m.responseOp, c.responseOp) << c.hex;
        EXPECT_EQ(m.resultCode, c.code) << c.hex;
    }
}

TEST(LDAPMessage, ResponseOperations) {
    struct Case {
        int op, response;
    } cases[] = {{0, 1}, {2, -1}, {3, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15}, {16, -1}, {23, 24}, {-1, 24}};
    for (const auto& c : cases) EXPECT_EQ(LDAPResponseOperation(c.op), c.response) << c.op;
}

TEST(LDAPMessage, ResultsEncode) {
    std::unique_ptr<CASN1Sequence> m(NewLDAPResult(4, 1, kLDAPInvalidCredentials, nullptr, nullptr));
    ASSERT_TRUE(m);
    std::vector<uint8_t> out;
    ASSERT_TRUE(EncodeLDAPMessage(*m, &out));
    EXPECT_EQ(ToHex(out.data(), out.size()), "30 0C 02 01 04 61 07 0A 01 31 04 00 04 00");

    m.reset(NewLDAPResult(9, 5, kLDAPSuccess, "", "Request was abandoned"));
    ASSERT_TRUE(EncodeLDAPMessage(*m, &out));
    auto back = Decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(Picture(back.get()),
              "S(I(9),A5(E(0),O(),O(5265717565737420776173206162616e646f6e6564)))");

    // The notice of disconnection names itself in responseName, [10] primitive.
    m.reset(NewLDAPResult(0, 24, kLDAPProtocolError, nullptr, nullptr));
    ASSERT_TRUE(EncodeLDAPMessage(*m, &out));
    EXPECT_EQ(ToHex(out.data(), out.size()),
              "30 24 02 01 00 78 1F 0A 01 02 04 00 04 00 8A 16 31 2E 33 2E 36 2E 31 2E 34 2E 31 2E 31 34 36 36 "
              "2E 32 30 30 33 36");
    m.reset(NewLDAPResult(0, 24, kLDAPOperationsError, nullptr, nullptr));
    ASSERT_TRUE(EncodeLDAPMessage(*m, &out));
    EXPECT_EQ(ToHex(out.data(), out.size()), "30 0C 02 01 00 78 07 0A 01 01 04 00 04 00");
}

TEST(LDAPMessage, DumpPieces) {
    std::vector<uint8_t> b(40);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
    auto pieces = DumpMessagePieces("Sending response", b.data(), b.size());
    std::string all;
    for (const auto& p : pieces) all += p;
    std::string want = "Sending response=\"\\x00\"\n\"";
    for (int i = 1; i <= 16; ++i) {
        char h[8];
        snprintf(h, sizeof h, "\\x%02x", i);
        want += h;
    }
    want += "\"\n";
    EXPECT_EQ(all.substr(0, want.size()), want);
    EXPECT_EQ(all.substr(all.size() - 6), "\\x27\";"); 
    for (const auto& p : pieces) EXPECT_LE(p.size(), 144u + 20);
    EXPECT_GE(pieces.size(), 2u);
    auto empty = DumpMessagePieces("x", nullptr, 0);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], "x=\"\";");
}

}  // namespace
