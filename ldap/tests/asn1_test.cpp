#include "ldap/asn1.h"
#include "ldap_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct DecodeCase {
    const char* hex;
    const char* picture;  // null: the decode must fail
};

TEST(ASN1Decode, ValuesOfTheProtocolDecodeToTheirTrees) {
    const DecodeCase cases[] = {
        // A simple bind: version 3, empty name, empty simple password.
        {"30 0C 02 01 01 60 07 02 01 03 04 00 80 00", "S(I(1),A0(I(3),O(),C0(O())))"},
        {"42 00", "A2(O())"},  // unbind request, primitive
        {"30 00", "S()"},
        {"02 02 FF 38", "I(-200)"},
        {"02 01 80", "I(-128)"},
        {"02 05 01 00 00 00 2A", "I(42)"},  // longer contents keep their last four octets
        {"01 01 FF", "B(1)"},
        {"0A 01 07", "E(7)"},
        {"05 00", "N"},
        {"31 03 02 01 05", "T(I(5))"},
        {"04 81 05 68 65 6C 6C 6F", "O(68656c6c6f)"},  // non-minimal long form length
        {"04 03 61 00 62", "O(610062)"},                // a zero byte inside the text survives
        {"5F 81 05 00", "A133(O())"},                   // high-tag-number form
        {"A3 08 04 02 63 6E 04 02 4A 6F", "C3(O(636e),O(4a6f))"},
        {"04 88 00 00 00 00 00 00 00 01 41", "O(41)"},  // eight length octets are read
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Hex(c.hex);
        size_t used = 0;
        auto v = Decode(bytes, &used);
        ASSERT_TRUE(v) << c.hex;
        EXPECT_EQ(Picture(v.get()), c.picture) << c.hex;
        EXPECT_EQ(used, bytes.size()) << c.hex;
    }
}

TEST(ASN1Decode, BadInputIsRefusedWithTheCursorUnmoved) {
    const char* const cases[] = {
        "30 80 02 01 01 00 00",                 // indefinite length
        "04 89 00 00 00 00 00 00 00 00 01 41",  // nine length octets
        "04 05 61 62",                          // length past the data
        "30 05 02 04 00 00 00 01",              // child runs past the parent's contents
        "30 06 02 01 01 04 05 61 61 61 61 61",  // child fits the buffer but not the parent
        "06 03 2B 06 01",                       // OBJECT IDENTIFIER
        "30 08 02 01 01 06 03 2B 06 01",        // an OID anywhere refuses the whole message
        "24 04 04 02 61 62",                    // constructed octet string
        "C0 00",                                // private class
        "02 00",                                // INTEGER of no octets
        "0A 00",                                // ENUMERATED of no octets
        "01 00",                                // BOOLEAN of no octets
        "02",                                   // no length octet
        "04 84 00 00",                          // length octets cut off
        "5F 81",                                // tag number cut off
        "",
    };
    for (const char* hex : cases) {
        std::vector<uint8_t> bytes = Hex(hex);
        bytes.reserve(1);
        const uint8_t* start = bytes.data();
        const uint8_t* cursor = start;
        CASN1Type* v = ASN1DecodeValue(cursor, bytes.size());
        EXPECT_EQ(v, nullptr) << hex;
        delete v;
        EXPECT_EQ(cursor, start) << hex;
    }
}

TEST(ASN1Decode, NestingIsBounded) {
    // SEQUENCEs nested far deeper than any message needs are refused without exhausting the stack.
    for (int depth : {10, kASN1MaxDepth - 1, 5000}) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < depth; ++i) {
            bytes.push_back(0x30);
            bytes.push_back(0x84);
            uint32_t len = uint32_t((depth - 1 - i) * 6);
            for (int k = 3; k >= 0; --k) bytes.push_back(uint8_t(len >> (8 * k)));
        }
        auto v = Decode(bytes);
        EXPECT_EQ(v != nullptr, depth < kASN1MaxDepth) << depth;
    }
}

TEST(ASN1Length, DecodeTable) {
    struct Case {
        const char* hex;
        uint64_t length;
        size_t moved;
    } cases[] = {
        {"05", 5, 1},
        {"81 05", 5, 2},
        {"81 FF", 255, 2},
        {"82 01 00", 256, 3},
        {"88 00 00 00 00 00 00 01 00", 256, 9},
        {"80", kASN1IndefiniteLength, 0},
        {"89 00 00 00 00 00 00 00 00 01", kASN1LengthTooLong, 0},
        {"83 01 00", kASN1LengthTooLong, 0},  // the length octets run past the data
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Hex(c.hex);
        const uint8_t* cursor = bytes.data();
        EXPECT_EQ(ASN1DecodeLength(cursor, bytes.size()), c.length) << c.hex;
        EXPECT_EQ(size_t(cursor - bytes.data()), c.moved) << c.hex;
    }
}

TEST(ASN1Length, EncodeTable) {
    struct Case {
        uint64_t length;
        const char* hex;
    } cases[] = {
        {127, "7F"},          {128, "81 80"},          {255, "81 FF"},
        {256, "82 01 00"},    {65535, "82 FF FF"},     {65536, "83 01 00 00"},
        {16777216, "84 01 00 00 00"},
    };
    for (const auto& c : cases) {
        uint8_t buf[8];
        uint8_t* end = ASN1EncodeLength(buf, c.length);
        EXPECT_EQ(ToHex(buf, size_t(end - buf)), c.hex);
        EXPECT_EQ(ASN1LengthSize(c.length), uint32_t(end - buf));
    }
    EXPECT_EQ(ASN1EncodeLength(nullptr, 5), nullptr);
}

TEST(ASN1Encode, IntegersAndBooleans) {
    struct Case {
        int32_t v;
        const char* hex;
    } cases[] = {
        {127, "02 01 7F"},          {128, "02 02 00 80"},          {32767, "02 02 7F FF"},
        {32768, "02 04 00 00 80 00"}, {-1, "02 01 FF"},             {-129, "02 02 FF 7F"},
        {0, "02 01 00"},            {INT32_MIN, "02 04 80 00 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(Encoded(CASN1Integer(c.v)), c.hex) << c.v;
    EXPECT_EQ(Encoded(CASN1Enum(49)), "0A 01 31");
    auto t = Decode(Hex("01 01 FF"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetBool(), -1);
    EXPECT_EQ(t->GetInt(), -1);
    EXPECT_EQ(Encoded(*t), "01 01 FF");
    CASN1Boolean b;
    b.value = 0x100;  // true, though its low octet is zero
    EXPECT_EQ(Encoded(b), "01 01 FF");
}

TEST(ASN1OctString, ExplicitLengthSurvivesReencoding) {
    auto v = Decode(Hex("04 03 61 00 62"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->GetStringLength(), 3u);
    EXPECT_EQ(memcmp(v->GetString(), "a\0b", 4), 0);
    EXPECT_EQ(Encoded(*v), "04 03 61 00 62");

    CASN1OctString s;
    EXPECT_EQ(s.GetString(), nullptr);
    EXPECT_EQ(Encoded(s), "04 00");
    ASSERT_TRUE(s.SetString("cn"));
    EXPECT_EQ(Encoded(s), "04 02 63 6E");
    ASSERT_TRUE(s.SetString(nullptr));
    EXPECT_EQ(s.GetString(), nullptr);
    EXPECT_EQ(s.GetStringLength(), 0u);

    std::string big(300, 'x');
    CASN1OctString l(big.data(), uint32_t(big.size()));
    EXPECT_EQ(l.GetEncodedSize(), 304u);
    EXPECT_EQ(Encoded(l).substr(0, 11), "04 82 01 2C");
}

TEST(ASN1Encode, ResponseTreeRoundTrips) {
    // A BindResponse of invalidCredentials, built as the server builds it.
    CASN1Sequence msg;
    msg.AddChild(new CASN1Integer(7));
    auto* op = new CASN1Application(1);
    op->AddChild(new CASN1Enum(49));
    auto* dn = new CASN1OctString();
    dn->SetString("");
    op->AddChild(dn);
    auto* text = new CASN1OctString();
    text->SetString("bad");
    op->AddChild(text);
    msg.AddChild(op);
    EXPECT_EQ(Encoded(msg), "30 0F 02 01 07 61 0A 0A 01 31 04 00 04 03 62 61 64");
    auto back = Decode(Hex(Encoded(msg)));
    ASSERT_TRUE(back);
    EXPECT_EQ(Picture(back.get()), "S(I(7),A1(E(49),O(),O(626164)))");

    // A primitive tagged value is written back constructed around its octet string, and a
    // high tag number keeps its multi-octet identifier.
    auto unbind = Decode(Hex("42 00"));
    ASSERT_TRUE(unbind);
    EXPECT_EQ(Encoded(*unbind), "62 02 04 00");
    auto high = Decode(Hex("5F 81 05 00"));
    ASSERT_TRUE(high);
    EXPECT_EQ(Encoded(*high), "7F 81 05 02 04 00");
    auto again = Decode(Hex(Encoded(*high)));
    ASSERT_TRUE(again);
    EXPECT_EQ(Picture(again.get()), "A133(O())");
}

TEST(ASN1Tag, IdentifierOctets) {
    struct Case {
        const char* hex;
        uint32_t tag;
        int cls, constructed;
        size_t moved;
    } cases[] = {
        {"30", 16, 0, 1, 1}, {"63", 3, 1, 1, 1}, {"87", 7, 2, 0, 1}, {"5F 81 05", 133, 1, 0, 3},
        {"DF 1F", 31, 3, 0, 2},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = Hex(c.hex);
        const uint8_t* cursor = b.data();
        int cls = -1, k = -1;
        EXPECT_EQ(ASN1DecodeTag(cursor, b.size(), &cls, &k), c.tag) << c.hex;
        EXPECT_EQ(cls, c.cls) << c.hex;
        EXPECT_EQ(k, c.constructed) << c.hex;
        EXPECT_EQ(size_t(cursor - b.data()), c.moved) << c.hex;
    }
    std::vector<uint8_t> cut = Hex("5F 81");
    const uint8_t* cursor = cut.data();
    int cls = -1, k = -1;
    EXPECT_EQ(ASN1DecodeTag(cursor, cut.size(), &cls, &k), 0u);
    EXPECT_EQ(cls, -1);
}

TEST(LDAPFraming, MessageSizeFromReadAhead) {
    struct Case {
        const char* hex;
        uint64_t total;
    } cases[] = {
        {"30 05 02 01 01 42 00", 7},        // unbind request, the smallest message
        {"30 0C 02 01 01 60 07", 14},
        {"30 81 FF 02 01 01", 258},          // 255 in a long form, read whole
        {"30 82 04 00 02 01", 1028},         // 1024
        {"30 82 04 01 02 01", 0},            // 1025: absurd
        {"30 00 00 00 00 00", 0},            // zero length
        {"30 03 02 01 01 00", 0},            // under 7 bytes in all
        {"30 04 02 01 01 00", 0},
        {"30 80 02 01 01 00", 0},            // indefinite
        {"30 89 00 00 00 00", 0},            // nine length octets
        {"31 05 02 01 01 42", 0},            // not a SEQUENCE
        {"30 85 00 00 00 00", 0},            // length octets beyond the read-ahead
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = Hex(c.hex);
        b.resize(kLDAPReadAhead);
        EXPECT_EQ(LDAPMessageTotalSize(b.data()), c.total) << c.hex;
    }
}

}  // namespace
