// The SASL mechanisms: names found whole, the CRAM-MD5 challenge's form and uniqueness, and the
// decoders of PLAIN and CRAM-MD5 responses on good and bad input.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "svc/sasl.h"

namespace {

TEST(SASL, MechanismsAreFoundByTheirWholeName) {
    struct Case {
        const char* name;
        SASLMechanism mechanism;
    };
    const Case cases[] = {
        {"PLAIN", SASLMechanism::kPlain},   {"plain", SASLMechanism::kPlain},
        {"LOGIN", SASLMechanism::kLogin},   {"CRAM-MD5", SASLMechanism::kCramMD5},
        {"cram-md5", SASLMechanism::kCramMD5},
        // Longer, shorter and other names are none of them.
        {"PLAINX", SASLMechanism::kNone},   {"PLAI", SASLMechanism::kNone},
        {"PLAIN ", SASLMechanism::kNone},   {"LOGIN PLAIN", SASLMechanism::kNone},
        {"CRAM-MD5X", SASLMechanism::kNone}, {"DIGEST-MD5", SASLMechanism::kNone},
        {"EXTERNAL", SASLMechanism::kNone}, {"", SASLMechanism::kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(FindSASLMechanism(c.name), c.mechanism) << '"' << c.name << '"';
    EXPECT_STREQ(SASLMechanismName(SASLMechanism::kCramMD5), "CRAM-MD5");
    // A name with a NUL inside is not the name before it.
    EXPECT_EQ(FindSASLMechanism(std::string_view("PLAIN\0X", 7)), SASLMechanism::kNone);
}

TEST(SASL, CramMD5ChallengesHaveOneFormAndNeverRepeat) {
    const std::time_t now = 1767225600;  // 2026-01-01 00:00:00 UTC
    std::set<std::string> seen;
    const std::regex form(R"(<\d{14}\.[0-9a-f]{16}@mail\.example>)");
    for (int i = 0; i < 200; i++) {
        std::string c = SASLCramMD5Challenge("mail.example", now);
        EXPECT_TRUE(std::regex_match(c, form)) << c;
        EXPECT_TRUE(seen.insert(c).second) << "repeated: " << c;
    }
    // A host name is cut, not let run past the challenge's bounds.
    std::string longHost(400, 'h');
    std::string c = SASLCramMD5Challenge(longHost, now);
    EXPECT_EQ(c.back(), '>');
    EXPECT_LT(c.size(), 260u);
}

TEST(SASL, PlainResponses) {
    SASLPlainResponse r;
    // "\0alice\0secret" and "admin\0alice\0secret"
    ASSERT_EQ(SASLDecodePlain(SASLEncode(std::string("\0alice\0secret", 13)), 255, &r), SASLPlainResult::kDecoded);
    EXPECT_EQ(r.authzid, "");
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.password, "secret");
    ASSERT_EQ(SASLDecodePlain(SASLEncode(std::string("admin\0alice\0pa ss", 17)), 255, &r), SASLPlainResult::kDecoded);
    EXPECT_EQ(r.authzid, "admin");
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.password, "pa ss");
    // UTF-8 names and passwords come out byte for byte as the client sent them.
    const std::string utf8 = std::string("\0J\xc3\xbcrgen\0p\xc3\xa4ssw\xc3\xb6rd", 19);
    ASSERT_EQ(SASLDecodePlain(SASLEncode(utf8), 255, &r), SASLPlainResult::kDecoded);
    EXPECT_EQ(r.user, "J\xc3\xbcrgen");
    EXPECT_EQ(r.password, "p\xc3\xa4ssw\xc3\xb6rd");
    // An empty password is a part too; the session decides what it makes of it.
    ASSERT_EQ(SASLDecodePlain(SASLEncode(std::string("\0alice\0", 7)), 255, &r), SASLPlainResult::kDecoded);
    EXPECT_EQ(r.password, "");

    struct Case {
        std::string base64;
        SASLPlainResult result;
    };
    const Case bad[] = {
        {SASLEncode("alice secret"), SASLPlainResult::kMissing},                    // no NULs
        {SASLEncode(std::string("alice\0secret", 12)), SASLPlainResult::kMissing},  // two parts
        {SASLEncode(std::string("\0alice", 6)), SASLPlainResult::kMissing},         // no password part
        {SASLEncode(std::string("a\0b\0c\0d", 7)), SASLPlainResult::kMalformed},    // four parts
        {"AGFsaWNlAHNlY3JldA", SASLPlainResult::kMalformed},                        // padding missing
        {"AGFsaWNl*AHNlY3JldA==", SASLPlainResult::kMalformed},                     // outside the alphabet
        {"AGFsaWNlAHNlY3JldA=A", SASLPlainResult::kMalformed},                      // padding inside
    };
    for (const Case& c : bad) {
        SASLPlainResponse untouched;
        EXPECT_EQ(SASLDecodePlain(c.base64, 255, &untouched), c.result) << c.base64;
        EXPECT_TRUE(untouched.user.empty() && untouched.password.empty()) << c.base64;
    }
}

TEST(SASL, PlainResponsesFromXMLTextPassOverOtherCharacters) {
    SASLPlainResponse r;
    const std::string wrapped = "AGRl\n  bW8A\r\nZGVt*by1wYXNz";  // "\0demo\0demo-pass", wrapped and marked
    EXPECT_EQ(SASLDecodePlain(wrapped, 255, &r), SASLPlainResult::kMalformed);
    ASSERT_EQ(SASLDecodePlain(wrapped, 255, &r, SASLBase64::kSkipOthers), SASLPlainResult::kDecoded);
    EXPECT_EQ(r.user, "demo");
    EXPECT_EQ(r.password, "demo-pass");
    EXPECT_EQ(SASLDecodePlain("*!*!", 255, &r, SASLBase64::kSkipOthers), SASLPlainResult::kMissing);
    EXPECT_EQ(SASLDecodePlain("=", 255, &r, SASLBase64::kSkipOthers), SASLPlainResult::kMissing);
    // The limit counts what is decoded, not the characters passed over.
    const std::string padded = std::string(1000, ' ') + SASLEncode(std::string("\0u\0p", 4));
    EXPECT_EQ(SASLDecodePlain(padded, 255, &r, SASLBase64::kSkipOthers), SASLPlainResult::kDecoded);
    EXPECT_EQ(SASLDecodePlain(SASLEncode(std::string("\0u\0", 3) + std::string(300, 'p')), 255, &r,
                              SASLBase64::kSkipOthers),
              SASLPlainResult::kTooLong);
}

TEST(SASL, PlainResponsesPastTheLimitAreRefusedWhole) {
    SASLPlainResponse r;
    const std::string head("\0alice\0", 7);
    // 255 bytes decoded pass; 256 do not, and neither does a long text that is not even base64.
    EXPECT_EQ(SASLDecodePlain(SASLEncode(head + std::string(248, 'p')), 255, &r), SASLPlainResult::kDecoded);
    EXPECT_EQ(r.password.size(), 248u);
    EXPECT_EQ(SASLDecodePlain(SASLEncode(head + std::string(249, 'p')), 255, &r), SASLPlainResult::kTooLong);
    EXPECT_EQ(SASLDecodePlain(std::string(100 * 1024, '*'), 255, &r), SASLPlainResult::kTooLong);
    // The limit counts decoded bytes, padding taken off: 254 bytes are 340 characters with "==".
    const std::string b254 = SASLEncode(head + std::string(247, 'p'));
    ASSERT_EQ(b254.size(), 340u);
    EXPECT_EQ(SASLDecodePlain(b254, 254, &r), SASLPlainResult::kDecoded);
    EXPECT_EQ(SASLDecodePlain(b254, 253, &r), SASLPlainResult::kTooLong);
}

TEST(SASL, LoginLines) {
    std::string out;
    ASSERT_TRUE(SASLDecodeLogin(SASLEncode("p\xc3\xa4ssw\xc3\xb6rd"), 255, &out));
    EXPECT_EQ(out, "p\xc3\xa4ssw\xc3\xb6rd");
    ASSERT_TRUE(SASLDecodeLogin(SASLEncode(std::string(255, 'u')), 255, &out));
    EXPECT_EQ(out.size(), 255u);
    ASSERT_TRUE(SASLDecodeLogin("", 255, &out));
    EXPECT_EQ(out, "");
    out = "kept";
    for (const std::string& bad : {SASLEncode(std::string(256, 'u')), SASLEncode(std::string("a\0b", 3)),
                                   std::string("dXNlcg"), std::string("dXN!cg==")}) {
        EXPECT_FALSE(SASLDecodeLogin(bad, 255, &out)) << bad;
        EXPECT_EQ(out, "kept") << bad;
    }
}

TEST(SASL, CramMD5Responses) {
    std::string user, digest;
    ASSERT_TRUE(SASLDecodeCramMD5(SASLEncode("tim b913a602c7eda7a495b4e6e7334d3890"), &user, &digest));
    EXPECT_EQ(user, "tim");
    EXPECT_EQ(digest, "b913a602c7eda7a495b4e6e7334d3890");
    // A user name with blanks: the last blank parts it from the digest.
    ASSERT_TRUE(SASLDecodeCramMD5(SASLEncode("Tim Smith 0123456789abcdef0123456789abcdef"), &user, &digest));
    EXPECT_EQ(user, "Tim Smith");
    for (const char* bad : {"nodigest", " leadingblank", "trailing "}) {
        EXPECT_FALSE(SASLDecodeCramMD5(SASLEncode(bad), &user, &digest)) << bad;
    }
    EXPECT_FALSE(SASLDecodeCramMD5("not base64!", &user, &digest));
    EXPECT_FALSE(SASLDecodeCramMD5(SASLEncode(std::string("tim\0x 0123", 10)), &user, &digest));
    EXPECT_FALSE(SASLDecodeCramMD5(SASLEncode("tim " + std::string(300, 'a')), &user, &digest, 255));
}

TEST(SASL, EncodeDecodeRoundTrip) {
    for (size_t n = 0; n < 40; n++) {
        std::string bytes;
        for (size_t i = 0; i < n; i++) bytes += char(i * 37 + 11);
        std::string back;
        ASSERT_TRUE(SASLDecode(SASLEncode(bytes), &back)) << n;
        EXPECT_EQ(back, bytes) << n;
    }
}

}  // namespace
