// Connection object, login proofs, dispatch and server objects, driven by a scripted peer that hands
// the connection host-order records, as the codec would after decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "charset/digest.h"
#include "mgp/mgp_conn.h"
#include "mgp_conn_fake.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_task.h"

#include "zr_temp_dir.h"
#include "zp/zp_codepage.h"

namespace {

// This 1024-bit modulus stands for the server key in the login tests. It is 256 hex digits, so
// FromHex yields 128 bytes, and its first byte, C3, has the top bit set. A password block starting
// with 0x34 is therefore numerically below it, while a block of 0xFF bytes is above it and has to
// be refused. The golden ciphertexts below depend on this exact value, so changing a digit means
// computing them again.
const char* kModulusHex =
    "C3AA140AF81F4CC9C45AFF84AF87557F9281F2BC2F3302F9D4A0F1282F1FBB8D2CB5BE6FEB4403BAFD88EC2B9566EF2B3EAD9C211CBB91C1"
    "2E9B7B60C14AB338B52610E57296A6721509ED473C08FBA16A3A47109E43A76DE31FDFF6D8DD65195774F97747DE5C182814C18E98E4DD2C"
    "076A9FA9510C562E7569A026D00FAD3B";

// The server's fields for one of the login's objects (-6 authentication, -9 key negotiation), sent
// as one last type-20 chunk; the connection takes them.
void ServerSends(CMGConnObject* c, FakeSession* s, int objID, const FieldStream& fields) {
    // The closing true marks the chunk as the last one, so the object sees a complete set of
    // fields and can answer. -6 and -9 are fixed ids that exist before login, unlike the positive
    // ids handed out by open replies.
    s->Reply(8, ObjData(objID, 20, -1, fields.bytes, true));
    c->Poll(2);
}

// The key negotiation's offer: the ciphers the server takes and its RSA key (exponent, modulus).
FieldStream KeyOffer(uint32_t ciphers) {
    FieldStream offer;
    offer.Long(1000, ciphers).Bytes(1100, {1, 0, 1}).Bytes(1104, FromHex(kModulusHex));
    return offer;
}

// ---- golden proofs -------------------------------------------------------------------------------
// Reference values from python3's hashlib/hmac and pow() over the same inputs.

TEST(LoginProofs, GoldenDigestsAndProofs) {
    // Names and passwords are counted strings, a length byte followed by the text. The literal is
    // split after \x05 because a hex escape takes as many hex digits as follow it, so joined to
    // "alice" it would also swallow the a.
    const uint8_t user[] = "\x05" "alice";
    const uint8_t pass[] = "\x07" "Secret1";
    // The digest comes back as a counted string too: md5[0] is 32 and the hex digits start at md5
    // + 1. That is the form MakeMD5Proof takes as its first argument.
    uint8_t md5[40];
    MakeMD5Digest(user, pass, md5, 65001);
    ASSERT_EQ(md5[0], 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md5 + 1), 32), "308c20a24765340151ee0ca3bf2cb5d2");
    char proof[129];
    MakeMD5Proof(md5, "3f9a1c77e0b2", proof);
    EXPECT_STREQ(proof, "691f40136fa6b9caa85a643fe7231471");

    char sha[129];
    MakeSHA512Digest(user, pass, 65001, sha, sizeof sha);
    EXPECT_STREQ(sha,
                 "419727fa2355c52deb1cd61604fd97e5f47573e38e6fe4755882c5730ebd3aaf877550365becde267b07c54ff6d55de4"
                 "772548c4293c32386ba52cf83e69da2e");
    // MakeSHA512Digest writes a terminated C string of 128 digits, but MakeSHA512Proof wants a
    // counted one. The text is therefore copied behind a length byte: 1 + 128 bytes are used, and
    // the terminator is left out.
    uint8_t shaCounted[130];
    shaCounted[0] = 128;
    memcpy(shaCounted + 1, sha, 128);
    MakeSHA512Proof(shaCounted, "3f9a1c77e0b2", proof, sizeof proof);
    EXPECT_STREQ(proof,
                 "dd90c578fc08d2e66927b16f1bab6f9cd9ea8cf92081b3420d6cb1ca6c83d912801f4e07bc9920ba2157374df9089c11"
                 "47ac12764f465096524f33d612d310b9");
    // A short buffer gets an empty text, never an overrun.
    char small[64] = "x";
    MakeSHA512Proof(shaCounted, "c", small, sizeof small);
    EXPECT_STREQ(small, "");
}

// The password mixes one-, two- and three-byte UTF-8 characters, 2 + 2 + 3 = 7 bytes. Upper-casing
// bytes one at a time would miss the accented letter, so the expected digest holds only when the
// case change works on whole characters of code page 65001.
TEST(LoginProofs, UTF8PasswordIsUpperCasedBeforeTheDigest) {
    const uint8_t user[] = "\x03" "bob";
    std::string pw = "zo\xc3\xab\xe2\x82\xac";  // zoë€
    uint8_t pass[16];
    pass[0] = uint8_t(pw.size());
    memcpy(pass + 1, pw.data(), pw.size());
    uint8_t md5[40];
    MakeMD5Digest(user, pass, md5, 65001);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md5 + 1), 32), "502859c68c7b76a2a776f217ceecf44a");
}

// Checks the plain block first and its encryption second, so a wrong ciphertext can be traced to
// the block or to the arithmetic. FillA5 replaces the random fill, which makes both results
// repeatable.
TEST(LoginProofs, PasswordBlockAndRawRSA) {
    const uint8_t pass[] = "\x07" "Secret1";
    uint8_t block[128];
    BuildPasswordBlock(pass, "3f9a1c77e0b2", 12, block, FillA5);
    // The block is the counted password combined with the challenge by exclusive or. Byte 0 is 07
    // ^ '3' (33) = 34 and byte 1 is 'S' (53) ^ 'f' (66) = 35. The password ends after byte 7, so
    // bytes 8 to 11 are the challenge's "e0b2" unchanged (65 30 62 32), and the fill starts at
    // byte 12, where the challenge ends.
    EXPECT_EQ(std::vector<uint8_t>(block, block + 16), FromHex("34355c024306430665306232a5a5a5a5"));
    auto n = FromHex(kModulusHex);
    const uint8_t e[] = {0x01, 0x00, 0x01};
    uint8_t out[128];
    ASSERT_TRUE(RSAPublicRawBytes(e, 3, n.data(), 128, block, 128, out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 128),
              FromHex("27459f641c1481a5ad1b6d0dcc9f1658c09c516a017a350b8a2d6942646afd8047f0cb2adfc34d2967e0ffd1bb7a5969"
                      "11fb8b454adbf4af0157c3ea10b60d4a117a59d1b638b1e032bfb9764c525cdeaf632fb606b079e21c49af7c4d60b2cb"
                      "c389d1cb4495f04e0859b1c0f6bf33b8dea49c1d2dd08148768a07af4260dc8c"));
    // A message not below the modulus is refused.
    uint8_t big[128];
    memset(big, 0xFF, sizeof big);
    EXPECT_FALSE(RSAPublicRawBytes(e, 3, n.data(), 128, big, 128, out));
}

// Covers the two ways the lengths can differ: a challenge longer than the block, and a password
// longer than the challenge. The fill begins after the longer of the two, and the block stays at
// 128 bytes whatever is passed in.
TEST(LoginProofs, PasswordBlockEdges) {
    // A 200-byte challenge is combined over the first 128 bytes only and leaves no random fill.
    std::string ch(200, 'z');
    const uint8_t pass[] = "\x03" "abc";
    uint8_t block[128];
    BuildPasswordBlock(pass, ch.data(), ch.size(), block, FillA5);
    EXPECT_EQ(block[0], 3 ^ 'z');
    // Byte 4 lies behind the counted password (1 + 3 bytes), so the challenge is combined with
    // zero there and shows through as it is.
    EXPECT_EQ(block[4], 'z');
    EXPECT_EQ(block[127], 'z');
    // A 20-character password with a 5-byte challenge keeps bytes 5..20; the fill starts at 21.
    uint8_t pw20[21];
    pw20[0] = 20;
    memcpy(pw20 + 1, "ABCDEFGHIJKLMNOPQRST", 20);
    BuildPasswordBlock(pw20, "\x01\x01\x01\x01\x01", 5, block, FillA5);
    EXPECT_EQ(block[0], 20 ^ 1);
    // Index 4 holds the fourth character, because index 0 is the length byte. It is the last
    // position the 5-byte challenge reaches, so from index 5 on the password stands unchanged.
    EXPECT_EQ(block[4], 'D' ^ 1);
    for (int i = 5; i <= 20; i++) EXPECT_EQ(block[i], pw20[i]) << i;
    EXPECT_EQ(block[21], 0xA5);
}

// Gathers three small helpers that the login depends on: picking a cipher from two bit masks,
// deciding which error codes end a connection, and reading one key from a settings text.
TEST(ConnMisc, CipherMasksFatalErrorsAndProfileLookup) {
    EXPECT_EQ(LowestCommonBit(kMGPCipherLegacy | kMGPCipherCAST | kMGPCipherNone, kMGPCipherLegacy), kMGPCipherLegacy);
    uint32_t p, a;
    ConnCipherMasks(3, &p, &a);
    // Kind 3 gives two masks that treat the same offer differently. The first shares no bit with
    // CAST or None, so the result is 0. The second finds CAST, and since the lowest common bit
    // wins, CAST is chosen although None is offered too.
    EXPECT_EQ(LowestCommonBit(kMGPCipherCAST | kMGPCipherNone, p), 0u);
    EXPECT_EQ(LowestCommonBit(kMGPCipherCAST | kMGPCipherNone, a), kMGPCipherCAST);
    // 1699 and 1700 lie on the two sides of a boundary. The codes around 1000 show that the answer
    // there does not follow from size: 1004 and 1013 are not fatal, yet 1019 and 1027 are.
    struct { ZPErr code; bool fatal; } cases[] = {{1500, true}, {1699, true}, {1700, false}, {1004, false},
                                                  {1013, false}, {1209, false}, {1027, true}, {1019, true}};
    for (auto& c : cases) EXPECT_EQ(IsConnFatalError(c.code), c.fatal) << c.code;
    uint8_t v[64];
    // Three rules in one text: lines may end in CR LF or a bare CR, blanks around the value are
    // dropped, and the result counts the characters stored. The limit of 63 fits v, which needs
    // one more byte for the length.
    EXPECT_EQ(ConnProfileString("A = 1\r\nPROXYADDR = \"0.0.0.0\"\rUSERID=  bob  \r", "USERID", v, 63), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v + 1), v[0]), "bob");
    ConnProfileString("PROXYADDR = \"0.0.0.0\"\r", "PROXYADDR", v, 63);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v + 1), v[0]), "0.0.0.0");
    // A key has to match as a whole word. USERID is a prefix of USERIDX, and taking that line
    // would hand back another setting's value, so the answer is an empty string.
    EXPECT_EQ(ConnProfileString("USERIDX = 1\r", "USERID", v, 63), 0);
    // The value is 34 characters long and the limit 27, so it is cut to 27 and the length byte
    // says so. A caller's buffer needs the limit plus one byte.
    ConnProfileString("PASSWORD = 0123456789012345678901234567890123\r", "PASSWORD", v, 27);
    EXPECT_EQ(v[0], 27);
}

// ---- connection state machine and login ----------------------------------------------------------

TEST_F(ConnTest, ConnectPreconditions) {
    auto* c = new TestConn;
    c->SetClientInfo(3, int16_t(kCPUTF8), 7, nullptr, nullptr);
    EXPECT_EQ(c->Connect(), kConnErrNoConnType);  // no profile text: no session is made
    EXPECT_EQ(c->fSession, nullptr);
    auto* s = new FakeSession;
    auto* d = MakeConn(s);
    EXPECT_EQ(d->Connect(), 0);
    EXPECT_EQ(d->fState, kConnOpening);
    EXPECT_EQ(d->ConnectEx(0, nullptr, nullptr, nullptr), kConnErrSessionExists);
    EXPECT_TRUE(IsValidConnObject(d));
    DestroyConnObject(d, nullptr);
    // The pointer is stale here, so the check has to look the address up among the known
    // connections and must not read through it.
    EXPECT_FALSE(IsValidConnObject(d));
}

// One row of the login table. It gives what the server and the caller ask for, and what the client
// must then send. A proofLength of 32 means MD5 hex digits and 128 means SHA-512 hex digits.
struct VersionCase {
    uint32_t version;
    int method;           // auth method given to ConnectEx
    uint32_t offerFlags;  // field 1010 of the authentication object
    int sentMethod;       // method in the login request
    int proofLength;      // length of field 1002, 0 when none
};

// Walks each row through the whole login up to kConnLoggedIn. Version 5909 goes straight to the
// login request, 10000 adds the authentication object -6, and 10995 and 13000 go through key
// negotiation on -9 first. Method 0 leaves the choice to the connection, which the sentMethod
// column pins.
TEST_F(ConnTest, LoginByServerVersionAndMethod) {
    const VersionCase cases[] = {
        {5909, 0, 0, 0, 0},       // login at once, password in the request
        {10000, 0, 0, 3, 32},     // authentication object, MD5 proof
        {10000, 3, 0, 3, 32},
        {10995, 0, 0, 14, 128},   // no stored 32-character digest: SHA-512
        {13000, 0, 0, 14, 128},   // after key negotiation
        {13000, 3, 0, 3, 32},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "version " << tc.version << " method " << tc.method);
        auto* s = new FakeSession;
        s->version = tc.version;
        s->cipher = kMGPCipherNone;
        auto* c = MakeConn(s);
        ASSERT_EQ(c->ConnectEx(tc.method, nullptr, nullptr, nullptr), 0);
        c->Poll(1);
        // The path depends on the server version alone in this table: below 5910 the request goes
        // out during the first poll, from 5910 the connection waits for the server's challenge,
        // and from 10174 it waits for a cipher offer before that.
        if (tc.version < 5910) {
            EXPECT_EQ(c->fState, kConnLoginSent);
        } else if (tc.version < 10174) {
            EXPECT_EQ(c->fState, kConnAuthentication);
        } else {
            ASSERT_EQ(c->fState, kConnKeyNegotiation);
            // With None as the agreed cipher there is nothing to protect with a secret, so the
            // offer carries no RSA key and the answer is a single field.
            ServerSends(c, s, -9, FieldStream().Long(1000, kMGPCipherNone));
            auto f = s->Fields(-9);
            ASSERT_EQ(f.size(), 1u);  // None: no secret, only the choice
            EXPECT_EQ(f[0].first, 1000);
            EXPECT_EQ(ZPGetBE32(f[0].second.data() + 2), kMGPCipherNone);
            // Even with None, the negotiation ends only when field 1200 arrives. Without this
            // reply the connection would remain in kConnKeyNegotiation and the challenge below
            // would come too early.
            ServerSends(c, s, -9, FieldStream().Bytes(1200, std::vector<uint8_t>(33, 0x22)));
            EXPECT_EQ(c->fState, kConnAuthentication);
        }
        if (tc.version >= 5910) {
            ServerSends(c, s, -6, FieldStream().Text(1006, "3f9a1c77e0b2").Long(1010, tc.offerFlags));
            ASSERT_EQ(c->fState, kConnLoginSent);
        }
        // The login request is a fixed host-order record: counted user ID at byte 0, counted
        // password at byte 16, client flags and platform at 34, and the method at 38.
        const Msg* login = s->Last(4);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16((login->rec.data()) + 38)), tc.sentMethod);
        EXPECT_EQ(login->rec[0], 5);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&login->rec[1]), 5), "alice");
        EXPECT_EQ(int16_t(ZPLoad16((login->rec.data()) + 34)) & 0x20, 0x20);
        if (tc.sentMethod == 0) {
            EXPECT_EQ(login->rec[16], 7);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&login->rec[17]), 7), "Secret1");
        } else {
            // A zero length byte is what tells the server that the password is not here. With
            // methods 3 and 14 the proof in field 1002 takes its place.
            EXPECT_EQ(login->rec[16], 0);  // no password in the request
        }
        std::string proof;
        // A sent field starts with a two-byte type word, so the text begins at offset 2. When no
        // 1002 was sent, proof stays empty, which matches a proofLength of 0.
        for (auto& f : s->Fields(-6))
            if (f.first == 1002) proof.assign(f.second.begin() + 2, f.second.end());
        ASSERT_EQ(int(proof.size()), tc.proofLength);
        if (tc.sentMethod == 3) {
            EXPECT_EQ(proof, "691f40136fa6b9caa85a643fe7231471");
        }
        if (tc.sentMethod == 14) {
            EXPECT_EQ(proof,
                      "dd90c578fc08d2e66927b16f1bab6f9cd9ea8cf92081b3420d6cb1ca6c83d912801f4e07bc9920ba2157374df9089c"
                      "1147ac12764f465096524f33d612d310b9");
        }
        s->Reply(4, LoginReply(0, int(tc.version)));
        c->Poll(2);
        EXPECT_EQ(c->fState, kConnLoggedIn);
        EXPECT_TRUE(c->errors.empty());
        DestroyConnObject(c, nullptr);
    }
}

// Follows one secret through the whole login. The client's random goes out under the server's RSA
// key, comes back mixed into the link keys, and the same RSA key later encrypts the password.
// Fixed fills take the place of the random source so that every byte can be foretold.
TEST_F(ConnTest, KeyNegotiationInstallsXoredKeysAndRSAPasswordGoesEncrypted) {
    SetMGPRandomProc(Fill11);
    auto* s = new FakeSession;
    s->version = 13000;
    s->cipher = kMGPCipherNone;
    auto* c = MakeConn(s);
    ASSERT_EQ(c->ConnectEx(0, nullptr, nullptr, nullptr), 0);
    c->Poll(1);
    ASSERT_EQ(c->fState, kConnKeyNegotiation);
    ServerSends(c, s, -9, KeyOffer(kMGPCipherCAST | kMGPCipherNone));
    auto f = s->Fields(-9);
    // The secret is sent before the cipher choice, and the order is part of what is checked. Field
    // 1201 has 130 bytes: the two-byte type word and the 128-byte RSA result, as long as the
    // modulus.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].first, 1201);
    EXPECT_EQ(f[0].second.size(), 130u);
    EXPECT_EQ(f[1].first, 1000);
    EXPECT_EQ(ZPGetBE32(f[1].second.data() + 2), kMGPCipherCAST);
    // The client random is 0x11 bytes with the top bit of byte 0 cleared; key material of 33 bytes
    // gives 16-byte keys from bytes 1-16 and 17-32 after the exclusive or.
    std::vector<uint8_t> km(33);
    for (int i = 0; i < 33; i++) km[i] = uint8_t(0x40 + i);
    ServerSends(c, s, -9, FieldStream().Bytes(1200, km));
    ASSERT_EQ(c->fState, kConnAuthentication);
    EXPECT_EQ(s->keyCipher, kMGPCipherCAST);
    ASSERT_EQ(s->txKey.size(), 16u);
    ASSERT_EQ(s->rxKey.size(), 16u);
    for (int i = 0; i < 16; i++) {
        // The first send key byte is 0x41 ^ 0x11 = 0x50 and the first receive key byte is 0x51 ^
        // 0x11 = 0x40. Byte 0 of the material, 0x40, goes into neither key; an offset slip by one
        // would shift both keys.
        EXPECT_EQ(s->txKey[i], uint8_t((0x40 + 1 + i) ^ 0x11));
        EXPECT_EQ(s->rxKey[i], uint8_t((0x40 + 17 + i) ^ 0x11));
    }
    // The server accepts an RSA password: method 7, field 1009 holds the hex of the encrypted block.
    SetMGPRandomProc(FillA5);
    // Value 1 in field 1010 is what turns method 0 into method 7 here. The key comes from the
    // offer on -9, which is why that object has to stay alive until the password has been
    // encrypted.
    ServerSends(c, s, -6, FieldStream().Text(1006, "3f9a1c77e0b2").Long(1010, 1));
    ASSERT_EQ(c->fState, kConnLoginSent);
    const Msg* login = s->Last(4);
    EXPECT_EQ(int16_t(ZPLoad16((login->rec.data()) + 38)), 7);
    EXPECT_EQ(login->rec[16], 0);
    std::string token;
    for (auto& fld : s->Fields(-6))
        if (fld.first == 1009) token.assign(fld.second.begin() + 2, fld.second.end());
    EXPECT_EQ(token,
              "27459f641c1481a5ad1b6d0dcc9f1658c09c516a017a350b8a2d6942646afd8047f0cb2adfc34d2967e0ffd1bb7a5969"
              "11fb8b454adbf4af0157c3ea10b60d4a117a59d1b638b1e032bfb9764c525cdeaf632fb606b079e21c49af7c4d60b2cb"
              "c389d1cb4495f04e0859b1c0f6bf33b8dea49c1d2dd08148768a07af4260dc8c");
    // No sent record anywhere carries the password in the clear.
    for (auto& m : s->sent) {
        std::string all(m.rec.begin(), m.rec.end());
        EXPECT_EQ(all.find("Secret1"), std::string::npos) << "class " << m.cls;
    }
    // The login reply queues both login objects for closing.
    s->Reply(4, LoginReply(0, 13000));
    c->Poll(2);
    EXPECT_EQ(c->fState, kConnLoggedIn);
    // Queued closes are carried out by a later poll, not while the login reply is being handled.
    // This extra poll lets both objects go before they are looked up.
    c->Poll(0);
    EXPECT_EQ(c->FindServObject(-9), nullptr);
    EXPECT_EQ(c->FindServObject(-6), nullptr);
}

// One way for the cipher negotiation to fail. encOverride is the cipher kind the session reports,
// with -1 in the rows that leave it alone, offer holds the server's cipher bits, and setKeys is
// the result the link gives when keys are installed.
struct FailCase {
    const char* what;
    int encOverride;
    uint32_t offer;
    ZPErr setKeys;
};

// The rows fail at three different points: when the cipher is chosen, when a secret would have to
// be encrypted without a server key, and when the link is handed the finished keys. All must end
// the same way, closed and without a login request.
TEST_F(ConnTest, CipherFailuresEndTheLoginWith1109) {
    const FailCase cases[] = {
        {"nothing in common", 2, kMGPCipherNone, 0},  // kind 2 accepts CAST only
        {"no server key for CAST", -1, kMGPCipherCAST, 0},
        {"keys refused by the link", -1, kMGPCipherLegacy, 1109},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto* s = new FakeSession;
        s->version = 13000;
        s->encOverride = tc.encOverride;
        s->setKeysResult = tc.setKeys;
        // The log belongs to the test and not to the session. A failed login deletes the session,
        // so reading s->sent afterwards would touch freed memory.
        std::vector<int> sentClasses;  // the session is gone once the login has failed
        s->sentLog = &sentClasses;
        auto* c = MakeConn(s);
        c->ConnectEx(3, nullptr, nullptr, nullptr);
        c->Poll(1);
        // Only the Legacy row includes the RSA key. It has to get past the secret and reach the
        // installing of the keys, while the CAST row has to stop because the key is absent.
        ServerSends(c, s, -9,
                    tc.offer == kMGPCipherLegacy ? KeyOffer(tc.offer) : FieldStream().Long(1000, tc.offer));
        // Keys are made only once the server's 33 bytes of material have arrived, so the third row
        // needs this further reply before SetKeys can refuse them.
        if (tc.setKeys) {
            ServerSends(c, s, -9, FieldStream().Bytes(1200, std::vector<uint8_t>(33, 7)));
        }
        EXPECT_EQ(c->fState, kConnClosed);
        EXPECT_EQ(c->fSession, nullptr);
        ASSERT_FALSE(c->errors.empty());
        EXPECT_EQ(c->errors.back(), kConnErrCipher);
        EXPECT_EQ(std::count(sentClasses.begin(), sentClasses.end(), 4), 0);  // no login request went out
        DestroyConnObject(c, nullptr);
    }
}

// The server offers the RSA password login, but no key negotiation took place at this version, so
// there is no key to encrypt with. The login must stop with the cipher error and must not fall
// back to a weaker method.
TEST_F(ConnTest, Method7WithoutKeyObjectFailsInsteadOfSendingThePassword) {
    auto* s = new FakeSession;
    s->version = 10000;  // no key negotiation below 10174
    auto* c = MakeConn(s);
    bool closed = false;
    // The peer reports its close through a flag of the test, since the session object does not
    // survive the failure.
    s->closedFlag = &closed;
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    c->Poll(1);
    ASSERT_EQ(c->fState, kConnAuthentication);
    ServerSends(c, s, -6, FieldStream().Text(1006, "abc").Long(1010, 1));
    EXPECT_TRUE(closed);
    EXPECT_EQ(c->fState, kConnClosed);
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), kConnErrCipher);
}

// Version 5909 would get the password inside the login request. REQDIGPW = 1 forbids that, so the
// connection closes with its own error before any login succeeds.
TEST_F(ConnTest, RequireDigestRefusesPasswordLogin) {
    auto* s = new FakeSession;
    s->version = 5909;
    auto* c = MakeConn(s, "USERID = alice\rPASSWORD = Secret1\rREQDIGPW = 1\r");
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    c->Poll(1);
    EXPECT_EQ(c->fState, kConnClosed);
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), kConnErrPasswordRefused);
}

// The request record has room for 15 characters of user ID and 13 of password. A 21-character name
// and a 14-character password are therefore cut there, and the full texts travel in fields 1003
// and 1004 on object -6, even to a server too old for the authentication step.
TEST_F(ConnTest, LongPasswordAndUserIDGoInFields) {
    auto* s = new FakeSession;
    s->version = 5909;
    auto* c = MakeConn(s, "USERID = a-very-long-user-name\rPASSWORD = fourteenchars!\r");
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    c->Poll(1);
    const Msg* login = s->Last(4);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->rec[16], 13);
    EXPECT_EQ(login->rec[0], 15);
    std::string f1003, f1004;
    for (auto& f : s->Fields(-6)) {
        // The offset is 3 because the text is counted: two bytes of type word, then the length
        // byte, then the characters.
        if (f.first == 1004) f1004.assign(f.second.begin() + 3, f.second.end());
        if (f.first == 1003) f1003.assign(f.second.begin() + 3, f.second.end());
    }
    EXPECT_EQ(f1004, "fourteenchars!");
    EXPECT_EQ(f1003, "a-very-long-user-name");
}

// A refusal by the server is an answer and not a lost link, so trying again would only repeat it.
// Three attempts are allowed and ten polls give them time to happen, yet there must be one error
// and an untouched attempt count.
TEST_F(ConnTest, WrongPasswordReportsTheRefusalOnceWithoutRetrying) {
    auto* s = new FakeSession;
    s->version = 10000;
    auto* c = MakeConn(s);
    c->ConOpts.reconnectAttempts = 3;
    c->ConnectEx(3, nullptr, nullptr, nullptr);
    c->Poll(1);
    ServerSends(c, s, -6, FieldStream().Text(1006, "xyz").Long(1010, 0));
    s->Reply(4, LoginReply(1011, 10000));
    for (int i = 0; i < 10; i++) c->Poll(3);
    EXPECT_EQ(c->fState, kConnClosed);
    EXPECT_EQ(c->fSession, nullptr);
    ASSERT_EQ(c->errors.size(), 1u);
    EXPECT_EQ(c->errors[0], 1011);
    EXPECT_EQ(c->fAttemptsLeft, 3);  // no reconnect was scheduled
    EXPECT_EQ(c->fFailureCode, 1011);
}

// A handshake that fails counts as a link problem and is retried quietly. Only when the allowed
// attempts are used up does the owner hear of it, so connectErrors is still empty after the first
// failure and has one entry after the second.
TEST_F(ConnTest, HandshakeFailureRetriesThenReports) {
    auto* s = new FakeSession;
    s->statFlags = kMGPStatFailed;
    s->progress = 12;
    auto* c = MakeConn(s);
    c->ConOpts.reconnectAttempts = 1;
    // Without a delay, the next poll after the failure is already allowed to reopen, which keeps
    // the test free of waiting.
    c->ConOpts.reconnectDelay = 0;
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    c->Poll(1);
    EXPECT_EQ(c->fState, kConnReconnectWait);
    EXPECT_TRUE(c->connectErrors.empty());
    auto* s2 = new FakeSession;
    s2->statFlags = kMGPStatFailed;
    s2->progress = 12;
    // gNext hands over the session that the next open will use. It has to be set before the poll
    // that reopens, because the connection makes its session inside that poll.
    gNext = s2;
    c->Poll(1);  // reopens
    EXPECT_EQ(c->fState, kConnOpening);
    c->Poll(1);
    ASSERT_EQ(c->connectErrors.size(), 1u);
    EXPECT_EQ(c->connectErrors[0], 4007);
}

// The login reply is not kept as it arrived. The stored copy in fLoginReply is completed and
// checked first, and that copy is what the rest of the client reads, so the checks look there and
// not at the record that was sent.
TEST_F(ConnTest, LoginReplyOfOldServerGetsFeatureWords) {
    auto* s = new FakeSession;
    s->version = 5909;
    auto* c = MakeConn(s);
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    c->Poll(1);
    auto r = LoginReply(0, 10184);
    ZPStore16((r.data()) + 28, uint16_t(1 << 14));
    s->Reply(4, r);
    c->Poll(2);
    EXPECT_EQ(c->fState, kConnLoggedIn);
    EXPECT_TRUE(int16_t(ZPLoad16(c->fLoginReply + 30)) & (1 << 8));
    EXPECT_TRUE(int16_t(ZPLoad16(c->fLoginReply + 38)) & (1 << 4));
    EXPECT_EQ(int16_t(ZPLoad16(c->fLoginReply + 32)), 10000);
    // A platform mismatch is put in the record for HandleLogin, which refuses it.
    auto* s2 = new FakeSession;
    s2->version = 5909;
    auto* d = MakeConn(s2);
    d->ConnectEx(0, nullptr, nullptr, nullptr);
    d->Poll(1);
    // The third argument makes the reply name platform 3. The result code is still 0, so it is the
    // platform check and not the server that ends this login.
    s2->Reply(4, LoginReply(0, 5909, 3));
    d->Poll(2);
    EXPECT_EQ(d->fState, kConnClosed);
    ASSERT_FALSE(d->errors.empty());
    EXPECT_EQ(d->errors.back(), kConnErrPlatform);
}

// ---- requests and replies --------------------------------------------------------------------------


TEST_F(LoggedInTest, RingGrowsAndMatchesInOrder) {
    // Replies carry nothing here that tells the requests apart, as each one is a zeroed record, so
    // a reply can only be matched by its place in the queue. Seventeen requests, one more than
    // sixteen, make the ring end up at 32 entries, and the order must survive the growth.
    std::vector<Recorder*> objs;
    uint8_t rec[kMGPRecvRecord] = {0};
    for (int i = 0; i < 17; i++) {
        auto* o = new Recorder(c);
        o->tag = i;
        objs.push_back(o);
        ZPStore16(rec, uint16_t(100 + i));
        // The qualified call runs CMGSendReply's own Send even if Recorder declares or overrides
        // that name.
        o->CMGSendReply::Send(19, rec, 0, 0);
    }
    EXPECT_EQ(c->fRing.size(), 32u);
    EXPECT_EQ(s->Count(19), 17);
    for (int i = 0; i < 17; i++) {
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        ZPStore16(r.data(), uint16_t(0));
        s->Reply(19, r);
    }
    for (int i = 0; i < 5; i++) c->Poll(2);
    for (int i = 0; i < 17; i++) {
        ASSERT_EQ(objs[i]->replies.size(), 1u) << i;
        EXPECT_EQ(objs[i]->fPendingReplies, 0);
    }
    // Equal head and tail mean an empty ring, so neither a request nor a cancelled entry was left
    // behind.
    EXPECT_EQ(c->fHead, c->fTail);
}

// Covers requests and replies that do not pair up: a request class that has no reply, a reply
// nobody asked for, and a reply whose asker has given up.
TEST_F(LoggedInTest, RequestRulesAndUnmatchedReplies) {
    auto* o = new Recorder(c);
    uint8_t rec[kMGPRecvRecord] = {0};
    o->CMGSendReply::Send(9, rec, 0, 0);  // no reply expected for class 9
    o->CMGSendReply::Send(12, rec, 0, 0);
    // Both sends report through the failure callback and queue nothing. An entry for a class
    // without a reply would stay at the front of the ring and take the reply meant for a later
    // request.
    ASSERT_EQ(o->fails.size(), 2u);
    EXPECT_EQ(o->fails[0].second, kConnErrNoReplyClass);
    EXPECT_EQ(o->fPendingReplies, 0);
    // A class-7 reply with nothing pending is unmatched: 1208.
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    s->Reply(7, r);
    c->Poll(2);
    ASSERT_FALSE(c->errors.empty());
    EXPECT_EQ(c->errors.back(), kConnErrUnmatched);
    // An open reply for a cancelled entry closes the opened object at once.
    o->SendOpen(2, 5, 0);
    // Cancelling keeps the entry's place in the ring, because the server will still answer. Were
    // the entry taken out, the coming reply would be matched with the next request instead.
    c->CancelPendingReplies(o);
    // Bytes 4 and 5 of an open reply hold the id the server gave the new object. Nobody is left to
    // own object 77, so the connection sends the class-12 close itself and the server does not
    // keep it open.
    ZPStore16((r.data()) + 4, uint16_t(77));
    s->Reply(7, r);
    c->Poll(2);
    const Msg* close = s->Last(12);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(close->rec.data())), 77);
    EXPECT_EQ(close->rec[2], 1);
}

// Each waiting request must hear exactly once that the connection is lost, oldest first, with the
// class it was sent under (7) and kConnErrLost.
TEST_F(LoggedInTest, DisconnectFailsEightPendingRequestsInOrder) {
    std::vector<int> order;
    Recorder::order = &order;
    std::vector<Recorder*> objs;
    for (int i = 0; i < 8; i++) {
        auto* o = new Recorder(c);
        o->tag = i;
        o->AddRef();  // keep it to look at after the connection drops it
        objs.push_back(o);
        o->SendOpen(2, int16_t(i), 0);
    }
    c->Disconnect(false);
    // order is a static pointer to a local vector, so it is cleared before the vector goes away.
    // Otherwise a recorder in a later test would write to a dead vector.
    Recorder::order = nullptr;
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (auto* o : objs) {
        ASSERT_EQ(o->fails.size(), 1u);
        EXPECT_EQ(o->fails[0], (std::pair<int, int>{7, kConnErrLost}));
        EXPECT_EQ(o->fPendingReplies, 0);
        o->Release();
    }
}

// The reply's counts decide how much room the list reserves and how far it grows at a time, so
// that a long listing does not cause an allocation for each entry.
TEST_F(LoggedInTest, OpenReplyReservesRows) {
    struct Case {
        int type;
        uint32_t flags;
        int count;
        int rows, step;
    } cases[] = {{4, 0x20, 200, 217, 27}, {22, 0x20, 200, 201, 25}, {4, 0, 10, 11, 16}, {11, 0x01, 5, 5 + 3 + 16 + 16, 16}};
    for (auto& tc : cases) {
        auto* o = new Recorder(c);
        o->SendOpen(2, 1, 0);
        std::vector<uint8_t> r(kMGPRecvRecord, 0);
        r[2] = uint8_t(tc.type);
        ZPStore16((r.data()) + 4, uint16_t(40));
        ZPStore16((r.data()) + 8, uint16_t(tc.count));
        ZPStore16((r.data()) + 10, uint16_t(tc.count));
        ZPStore16((r.data()) + 12, uint16_t(3));
        memcpy(r.data() + 30, &tc.flags, 4);
        s->Reply(7, r);
        c->Poll(2);
        EXPECT_EQ(o->ObjID, 40);
        ASSERT_NE(o->fListData, nullptr);
        EXPECT_EQ(o->fListData->reserved, tc.rows) << tc.type;
        EXPECT_EQ(o->fListData->growStep, tc.step) << tc.type;
        EXPECT_EQ(o->fObjCodePage, 10000);
        // Queueing the close and polling drops the object before the next row, which is given id
        // 40 again and must not meet an old owner of it.
        o->QueueClose();
        c->Poll(0);
    }
    // The close goes out with the saved id when the object goes.
    const Msg* close = s->Last(12);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(close->rec.data())), 40);
}

// The reader has to carry a partly received record from one block to the next, even when the break
// falls inside the four-byte header. A field must then arrive once and whole, and the flag for the
// last field belongs to the final one alone.
TEST_F(LoggedInTest, FieldRecordSplitOverTwoBlocksIsDeliveredOnce) {
    auto* o = new Recorder(c);
    o->ObjID = 9;
    FieldStream fs;
    fs.Bytes(50, {0, 7}, 0);  // RecID 50 with a 2-byte value: default index 7 (kind bytes are the value)
    fs.bytes.resize(fs.bytes.size() - 2);
    // Rewrite as a real RecID-50 record: header {50, 2}, body {0, 7}.
    fs.bytes = {0, 50, 0, 2, 0, 7};
    fs.Long(1234, 0xDEADBEEF);
    fs.Text(1300, "abc");
    // Split the second record's header 1+3.
    size_t cut = 6 + 1;
    std::vector<uint8_t> a(fs.bytes.begin(), fs.bytes.begin() + cut), b(fs.bytes.begin() + cut, fs.bytes.end());
    std::vector<uint8_t> r1 = ObjData(9, 20, 3, a, false), r2 = ObjData(9, 20, 3, b, true);
    s->Reply(8, r1);
    s->Reply(8, r2);
    c->Poll(2);
    // Three records went in and two fields come out. The record with id 50 is an instruction to
    // the reader: it sets the index that the following fields carry, 7 here, and is not passed on.
    ASSERT_EQ(o->fields.size(), 2u);
    EXPECT_EQ(o->fields[0].id, 1234);
    EXPECT_EQ(o->fields[0].index, 7);
    EXPECT_EQ(o->fields[0].length, 4);
    EXPECT_EQ(ZPLoad32((o->fields[0].body.data()) + 2), 0xDEADBEEFu);
    EXPECT_EQ(o->fields[0].last, 0);
    EXPECT_EQ(o->fields[1].id, 1300);
    EXPECT_EQ(o->fields[1].length, 3);
    EXPECT_EQ(std::string(o->fields[1].body.begin() + 2, o->fields[1].body.begin() + 5), "abc");
    EXPECT_EQ(o->fields[1].last, 1);
    // A type-0 text arrives as type 100 without its length byte.
    std::vector<uint8_t> t0 = {0x04, 0xD2, 0, 6, 0, 0, 3, 'x', 'y', 'z'};
    s->Reply(8, ObjData(9, 20, 3, t0, true));
    c->Poll(2);
    ASSERT_EQ(o->fields.size(), 3u);
    EXPECT_EQ(int16_t(ZPLoad16(o->fields[2].body.data())), 100);
    EXPECT_EQ(o->fields[2].length, 3);
}

// A record's length comes from the peer and may be any 32-bit number, so it is judged before room
// is made for it. Type 4 obeys the object's own size limit when that is set, type 2 accepts 70000
// with none set, and a length near 2^31 is refused in either case.
TEST_F(LoggedInTest, OversizedFieldRecordsStopTheStream) {
    struct Case {
        int objType;
        int16_t sizeWord;
        uint32_t recLen;
        bool refused;
    } cases[] = {{4, 64, 70000, true}, {4, 64, 60000, false}, {2, 0, 70000, false}, {2, 0, 0x7FFFFFF0u, true},
                 {4, 0, 0x7FFFFFF0u, true}};
    for (auto& tc : cases) {
        auto* o = new Recorder(c);
        o->ObjID = 11;
        o->fObjType = uint16_t(tc.objType);
        o->fOwnItem.sizeLimit = tc.sizeWord;
        // An id word of 0 announces the long header: the real id 1234, then a 32-bit index of 1
        // and a 32-bit length in place of the 16-bit one. Just four body bytes follow, so even an
        // accepted record stays incomplete and no field may be delivered yet.
        std::vector<uint8_t> hdr = {0, 0, 0x04, 0xD2, 0, 0, 0, 1};
        PutB32(hdr, tc.recLen);
        hdr.insert(hdr.end(), {0, 122, 1, 2});
        s->Reply(8, ObjData(11, 20, 0, hdr, false));
        c->Poll(2);
        EXPECT_EQ(o->fReader.error == kConnErrTooLarge, tc.refused) << tc.objType << " " << tc.recLen;
        EXPECT_TRUE(o->fields.empty());
        // With a negative id the removal sends no close, and id 11 is free for the next row's
        // object.
        o->ObjID = -1;
        c->RemoveServObject(o);
    }
}

// A peer that keeps what class-9 and class-10 messages write into a field, like the server's store.
TEST_F(LoggedInTest, ObjUpdateOfLargeValueGoesInChunksAndReassembles) {
    auto* o = new Recorder(c);
    o->ObjID = 21;
    s->packetSize = 512;
    std::vector<uint8_t> value(40000);
    // Adding i >> 8 keeps the pattern from repeating every 256 bytes. With i * 7 alone, all full
    // 512-byte chunks would be identical, and a swapped or repeated chunk would go unnoticed.
    for (size_t i = 0; i < value.size(); i++) value[i] = uint8_t(i * 7 + (i >> 8));
    o->ObjUpdate(1500, 2, value.data(), int32_t(value.size()), 122);
    ASSERT_GE(s->sent.size(), 2u);
    const Msg& head = s->sent[0];
    EXPECT_EQ(head.cls, 9);
    EXPECT_EQ(int16_t(ZPLoad16((head.rec.data()) + 8)), 2);  // Amt: the field type only
    EXPECT_EQ(ZPGetBE16(&head.rec[10]), 122);
    std::vector<uint8_t> got;
    // Offsets count from the start of the stored field, whose first two bytes are the type word
    // from the head message. The value therefore starts at 2, and the next chunks go to 514, 1026
    // and so on.
    uint32_t expectOffset = 2;
    int chunks = 0;
    for (size_t i = 1; i < s->sent.size(); i++) {
        const Msg& m = s->sent[i];
        ASSERT_EQ(m.cls, 10);
        EXPECT_EQ(int16_t(ZPLoad16(m.rec.data())), 21);
        EXPECT_EQ(int16_t(ZPLoad16((m.rec.data()) + 2)), 1500);
        EXPECT_EQ(ZPLoad32((m.rec.data()) + 6), expectOffset);
        int len = int16_t(ZPLoad16((m.rec.data()) + 10));
        ASSERT_LE(len, 512);
        got.insert(got.end(), m.rec.begin() + 12, m.rec.begin() + 12 + len);
        expectOffset += uint32_t(len);
        chunks++;
    }
    // Rounded up, 40000 / 512 gives 79 chunks: 78 full ones hold 39936 bytes and the last one
    // holds the remaining 64.
    EXPECT_EQ(chunks, (40000 + 511) / 512);
    EXPECT_EQ(got, value);
}

// A 32-bit integer (type 14) is sent in the 16-bit form (type 7) when its value fits. 40000 is
// above 32767, so it keeps 2 + 4 = 6 bytes, while -5 shrinks to 2 + 2 = 4 bytes and must keep its
// sign.
TEST_F(LoggedInTest, ObjUpdateIntegerForms) {
    auto* o = new Recorder(c);
    o->ObjID = 5;
    int32_t big = 40000, small = -5;
    o->ObjUpdate(1001, 0, &big, 4, 14);
    o->ObjUpdate(1002, 0, &small, 4, 14);
    auto f = s->Fields(5);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].second.size(), 6u);
    EXPECT_EQ(ZPGetBE16(f[0].second.data()), 14);
    EXPECT_EQ(ZPGetBE32(f[0].second.data() + 2), 40000u);
    EXPECT_EQ(f[1].second.size(), 4u);
    EXPECT_EQ(ZPGetBE16(f[1].second.data()), 7);
    EXPECT_EQ(int16_t(ZPGetBE16(f[1].second.data() + 2)), -5);
}

// Says which objects cause a close request and when. Ids of 0 and below are not opened by the
// server for this client, so dropping such an object sends nothing; a positive id is closed
// exactly once.
TEST_F(LoggedInTest, CloseRules) {
    for (int id : {0, -1, -2, -100}) {
        auto* o = new Recorder(c);
        o->ObjID = int16_t(id);
        s->sent.clear();
        c->RemoveServObject(o);
        EXPECT_EQ(s->Count(12), 0) << id;
    }
    auto* o = new Recorder(c);
    o->ObjID = 5;
    o->QueueClose();
    o->QueueClose();
    // The second QueueClose finds the object already queued and must not count it again, or the
    // pending count would stay above zero after the close had gone out.
    EXPECT_EQ(c->fPendingCloses, 1);
    o->CancelClose();  // an immediate close cannot be cancelled
    EXPECT_EQ(o->fClosePriority, 1);
    c->fLingerLimit = 10;
    auto* p = new Recorder(c);
    p->ObjID = 6;
    p->CloseAfter(30, 1);
    int32_t deadline = p->fCloseDeadline;
    // A second CloseAfter may change the priority but leaves the deadline where the first one put
    // it. Repeated calls could otherwise push the close back again and again.
    p->CloseAfter(30, 3);
    EXPECT_EQ(p->fClosePriority, 3);
    EXPECT_EQ(p->fCloseDeadline, deadline);
    s->sent.clear();
    c->Poll(0);
    // The poll carries out the immediate close of object 5, while object 6 is still within its
    // delay. Hence there is one class-12 message, and its id is 5.
    EXPECT_FALSE(c->HasServObject(o));
    EXPECT_TRUE(c->HasServObject(p));
    ASSERT_EQ(s->Count(12), 1);
    EXPECT_EQ(int16_t(ZPLoad16(s->Last(12)->rec.data())), 5);
}

// The extra reference lets the object live on after its connection is destroyed. Its send methods
// must then notice that the connection is gone, SendMsg with kConnErrLost and SendData with 0, and
// not follow the old pointer.
TEST_F(LoggedInTest, ObjectOutlivingItsConnectionDoesNothing) {
    auto* o = new Recorder(c);
    o->AddRef();
    o->ObjID = 4;
    DestroyConnObject(c, nullptr);
    uint8_t rec[kMGPRecvRecord] = {0};
    EXPECT_EQ(o->SendMsg(kMGPClassDelete, rec, false), kConnErrLost);
    EXPECT_EQ(o->SendData(rec, 10, 0, 1000, 0, false), 0);
    o->Release();
}

// ---- profiles -------------------------------------------------------------------------------------

TEST(Profiles, BuiltInProfileByConnVia) {
    ZPInitResources();
    struct Case {
        const char* via;
        ZPErr rc;
        int type;
    } cases[] = {{"TCP-IP.foo", 0, 8}, {"Dial up internet", 0, 19}, {"udp_ip", 0, 19}, {"MODEM", 0, 4},
                 {"NoSuchProfile", kConnErrProfile, 0}};
    for (auto& tc : cases) {
        CMGConnObject c;
        std::string settings = std::string("CONNVIA = ") + tc.via + "\rUSERID = u\rPASSWORD = p\r";
        EXPECT_EQ(c.LoadSettingsText(settings.c_str(), nullptr, 0), tc.rc) << tc.via;
        if (tc.rc == 0) {
            EXPECT_EQ(c.ConOpts.connType, tc.type) << tc.via;
            uint8_t v[64];
            ConnProfileString(c.ConOpts.profile.c_str(), "CONNTYPE", v, 63);
            EXPECT_GT(v[0], 0);
        }
        // This check also runs for the row whose profile is not found: the user's own settings are
        // kept even when the profile lookup fails.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(c.ConOpts.userID + 1), c.ConOpts.userID[0]), "u");
    }
    // A profile text given by the caller skips the lookup.
    CMGConnObject d;
    EXPECT_EQ(d.LoadSettingsText("CONNVIA = nothing\r", "CONNTYPE = 19\r", 19), 0);
    EXPECT_EQ(d.ConOpts.connType, 19);
}

// Profiles can also be files in an mgp folder, with modem scripts in a modems folder beside it. A
// profile that fails to load must leave the connection's options as they were.
TEST(Profiles, ProfileFilesAndScripts) {
    zrtest::TempDir tmp("k14prof");
    ASSERT_FALSE(tmp.path().empty());
    std::string dir = tmp.path();
    ASSERT_EQ(system(("mkdir -p " + dir + "/mgp " + dir + "/modems").c_str()), 0);
    // The lambda returns nothing, as ASSERT_NE needs in order to return on failure. A failed open
    // therefore leaves only the lambda, and the test itself goes on.
    auto write = [&](const std::string& path, const std::string& text) {
        FILE* f = fopen((dir + "/" + path).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    };
    write("mgp/bad", "CONNTYPE = 8\rSCRIPT = -2\r");
    write("mgp/zero", "CONNTYPE = 0\r");
    write("mgp/dial", "CONNTYPE = 9\rSCRIPT = hayes\r");
    write("modems/hayes", "ATZ\r");
    struct Case {
        const char* name;
        ZPErr rc;
    } cases[] = {{"bad", kConnErrScript}, {"zero", kConnErrNoConnType}, {"dial", 0}};
    for (auto& tc : cases) {
        CMGConnObject c;
        // 77 is a marker that none of the files contains. If it is still there after an error,
        // LoadProfile wrote no option before it had checked the whole profile.
        c.ConOpts.connType = 77;
        uint8_t name[64];
        name[0] = uint8_t(strlen(tc.name));
        memcpy(name + 1, tc.name, name[0]);
        EXPECT_EQ(c.LoadProfile(name, dir.c_str()), tc.rc) << tc.name;
        if (tc.rc == 0) {
            EXPECT_EQ(c.ConOpts.connType, 9);
            // The profile names its script, and the option ends up holding the text of that script
            // file, not the name "hayes".
            EXPECT_EQ(c.ConOpts.script, "ATZ\r");
        } else {
            EXPECT_EQ(c.ConOpts.connType, 77);
        }
    }
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace

namespace {

// Packs item headers one after another into a single body, as in a listing reply. The buffer
// starts at the largest body size, PackItemHeader returns where the next entry goes, and the final
// resize cuts the unused rest. Names have to fit 63 bytes, because they are copied behind a length
// byte into a 64-byte buffer.
std::vector<uint8_t> Entries(const std::vector<std::string>& names, uint32_t state = 0) {
    std::vector<uint8_t> out(kMGPMaxBody, 0);
    uint8_t* pos = out.data();
    for (auto& n : names) {
        tMGPItemHeader h{};
        h.flags = 0;
        h.value1 = state;
        uint8_t name[64];
        name[0] = uint8_t(n.size());
        memcpy(name + 1, n.data(), n.size());
        pos = PackItemHeader(&h, name, nullptr, pos);
    }
    out.resize(size_t(pos - out.data()));
    return out;
}

// Entries are ordered by the type of the reply they came in and not by arrival. The type-34 entry
// is sent last but lands in row 0, ahead of the two type-4 entries, which keep their own order.
TEST_F(LoggedInTest, ListingEntriesGoToTheirSections) {
    auto* o = new Recorder(c);
    o->ObjID = 12;
    auto r4 = ObjData(12, 4, 0, Entries({"one", "two"}), true);
    ZPStore16((r4.data()) + 8, uint16_t(2));  // entry count
    auto r34 = ObjData(12, 34, 0, Entries({"head"}), true);
    ZPStore16((r34.data()) + 8, uint16_t(1));
    s->Reply(8, r4);
    s->Reply(8, r34);
    c->Poll(2);
    ASSERT_NE(o->fListData, nullptr);
    ASSERT_EQ(o->fListData->RowCount(), 3);
    EXPECT_EQ(o->fListData->GetItem(0)->ObjType, 34);
    EXPECT_EQ(o->fListData->GetItem(1)->ObjType, 4);
    EXPECT_EQ(o->fListData->GetItem(2)->ObjType, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(o->fListData->GetItem(1)->name + 1), 3), "one");
    // A count far beyond what the record holds stops at the record's end.
    auto bad = ObjData(12, 5, 0, Entries({"x"}), true);
    // The count claims 32767 entries where the body holds one. The unpacking has to be bounded by
    // the record's length, since trusting the count would read far beyond it.
    ZPStore16((bad.data()) + 8, uint16_t(0x7FFF));
    s->Reply(8, bad);
    c->Poll(2);
    EXPECT_LE(o->fSections[2], kMGPMaxBody);
}

// Ties reference counts to queued requests: the registry holds one reference and each waiting
// request another, so an object cannot vanish while its reply is under way.
TEST_F(LoggedInTest, WaitForReplyAndReferenceCounts) {
    auto* o = new Recorder(c);
    EXPECT_EQ(o->RefCount, 1);  // the registry's reference
    EXPECT_EQ(o->WaitForReply(1), 0);  // nothing queued
    o->SendOpen(2, 1, 0);
    EXPECT_EQ(o->RefCount, 2);
    EXPECT_EQ(o->fPendingReplies, 1);
    EXPECT_EQ(o->WaitForReply(1), 0);  // no reply within one tick
    auto* p = new Recorder(c);
    p->SendOpen(2, 2, 0);
    EXPECT_EQ(o->WaitForReply(60), 0);  // o's request is not the last queued one
    // Dropping an object with a queued request cancels the entry; its reply only closes the object.
    c->RemoveServObject(p);
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16((r.data()) + 4, uint16_t(31));
    s->Reply(7, r);
    ZPStore16((r.data()) + 4, uint16_t(32));
    s->Reply(7, r);
    c->Poll(2);
    EXPECT_EQ(o->ObjID, 31);
    // Once the reply has been handled, the request's reference is given back and the registry's is
    // the one that remains.
    EXPECT_EQ(o->RefCount, 1);
    const Msg* close = s->Last(12);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(int16_t(ZPLoad16(close->rec.data())), 32);
}

// When the link reports an error, the waiting requests fail with that code, 1044, and not with the
// general kConnErrLost, in the order they were sent. The owner hears of it as a connect error, and
// the state is kConnFailed, not kConnClosed.
TEST_F(LoggedInTest, SessionErrorFailsPendingWithItsCode) {
    struct Failing : FakeSession {};
    std::vector<int> order;
    Recorder::order = &order;
    std::vector<Recorder*> objs;
    for (int i = 0; i < 8; i++) {
        auto* o = new Recorder(c);
        o->tag = i;
        o->AddRef();
        objs.push_back(o);
        o->SendOpen(2, int16_t(i), 0);
    }
    // The next receive reports a broken link.
    struct BrokenOnce {
        static ZPErr Code() { return 1044; }
    };
    s->inbox.clear();
    auto* real = s;
    // Wraps the working fake so that receiving fails while sending, status and closing still reach
    // it. The wrapper takes ownership of the inner session and deletes it in its destructor.
    struct Broken : CMGPSessionLink {
        FakeSession* inner;
        explicit Broken(FakeSession* f) : inner(f) {}
        ~Broken() override { delete inner; }
        ZPErr Poll() override { return 0; }
        ZPErr Status(uint32_t* f, tMGPStatusRec* r) override { return inner->Status(f, r); }
        uint32_t ServerVersion() override { return 13000; }
        ZPErr Close() override { return inner->Close(); }
        ZPErr Send(int cl, const uint8_t* r, bool f) override { return inner->Send(cl, r, f); }
        ZPErr SendLength(int cl, const uint8_t* r, int l, bool f) override { return inner->SendLength(cl, r, l, f); }
        ZPErr Receive(int* cl, uint8_t*, bool*) override {
            *cl = 0;
            return BrokenOnce::Code();
        }
        uint32_t GetCipher() override { return kMGPCipherNone; }
        ZPErr SetKeys(uint32_t, const uint8_t*, int, const uint8_t*, int) override { return 0; }
        int GetPacketSize() override { return 500; }
        int GetEncryptOverride() override { return -1; }
    };
    // The connection's pointer is replaced without deleting the old session, because the wrapper
    // now owns it. Deleting it here as well would free it twice.
    c->fSession = new Broken(real);
    EXPECT_EQ(c->MGPReceive(), 1044);
    Recorder::order = nullptr;
    EXPECT_EQ(c->fState, kConnFailed);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (auto* o : objs) {
        EXPECT_EQ(o->fails.at(0).second, 1044);
        o->Release();
    }
    ASSERT_FALSE(c->connectErrors.empty());
    EXPECT_EQ(c->connectErrors.back(), 1044);
}

}  // namespace

namespace {
// Uses CMGConnObject itself and not the recording subclass, so the class's own handling of a
// refused login is what runs: the session closes and the reply's code is kept in fFailureCode.
TEST_F(ConnTest, BaseConnectionRefusesALoginReplyWithACode) {
    auto* s = new FakeSession;
    s->version = 5909;
    auto* c = new CMGConnObject;
    c->SetClientInfo(3, int16_t(kCPUTF8), 7, nullptr, nullptr);
    c->LoadSettingsText("USERID = alice\rPASSWORD = x\r", "CONNTYPE = 8\r", 8);
    gNext = s;
    c->ConnectEx(0, nullptr, nullptr, nullptr);
    c->Poll(1);
    auto r = LoginReply(1052, 5909);
    s->Reply(4, r);
    c->Poll(2);
    EXPECT_EQ(c->fState, kConnClosed);
    EXPECT_EQ(c->fFailureCode, 1052);
}
}  // namespace

namespace {

// Code walks the registry with callbacks that may reorder or remove objects, so both the order and
// the walk's hold on its place matter. The return value is the number of objects visited,
// including the one at which a callback stopped the walk.
TEST_F(LoggedInTest, RegistryWalkMoveToFrontAndDelivery) {
    std::vector<Recorder*> objs;
    for (int i = 0; i < 4; i++) {
        objs.push_back(new Recorder(c));
        objs.back()->tag = i;
    }
    // Registry order is newest first: 3, 2, 1, 0.
    std::vector<int> seen;
    auto collect = [](CMGServObject* o, void* d) {
        static_cast<std::vector<int>*>(d)->push_back(static_cast<Recorder*>(o)->tag);
        return 0;
    };
    EXPECT_EQ(c->ForEachServObject(collect, &seen), 4);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(c->MoveServObjectToFront(objs[1]), objs[1]);
    seen.clear();
    c->ForEachServObject(collect, &seen);
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 2, 0}));
    // A callback that answers 1 stops the walk; one that drops the object it is given does not.
    auto stopAtTwo = [](CMGServObject* o, void*) { return static_cast<Recorder*>(o)->tag == 2 ? 1 : 0; };
    // The order is now 1, 3, 2, 0, so the object tagged 2 is the third one visited and the walk
    // ends there with 3.
    EXPECT_EQ(c->ForEachServObject(stopAtTwo, nullptr), 3);
    auto dropIt = [](CMGServObject* o, void* d) {
        // The callback removes the object it was handed, which may delete it at once. The walk
        // must have fetched the next object before the call, or it would read freed memory; a
        // result of 4 shows that it reached the end.
        static_cast<CMGConnObject*>(d)->RemoveServObject(o);
        return 0;
    };
    // This reference keeps objs[0] alive past its removal, as the later calls still use it. The
    // other three must not be touched after the walk.
    objs[0]->AddRef();
    EXPECT_EQ(c->ForEachServObject(dropIt, c), 4);
    EXPECT_EQ(c->fRegistryCount, 0);
    EXPECT_EQ(c->MoveServObjectToFront(objs[0]), nullptr);  // no longer registered
    // Delivery goes to the object's own HandleObjData.
    FieldStream fs;
    fs.Long(1001, 42);
    auto rec = ObjData(0, 20, 0, fs.bytes, true);
    EXPECT_EQ(c->DeliverObjData(objs[0], rec.data()), 0);
    ASSERT_EQ(objs[0]->fields.size(), 1u);
    EXPECT_EQ(objs[0]->fields[0].id, 1001);
    EXPECT_EQ(c->DeliverObjData(nullptr, rec.data()), -1);
    objs[0]->Release();
}

// Follows one block of client data through its owners. Passing the pointer's address lets the
// connection clear the caller's copy, so there is one owner at a time and the block is freed
// exactly once.
TEST_F(LoggedInTest, ClientDataIsTakenOverAndDisposedOnce) {
    static int disposed = 0;
    // The counter is static because a lambda without captures can reach it and still serve as a
    // plain function pointer. It is reset here so that repeated runs in one process start from
    // zero.
    disposed = 0;
    void* data = ZPNewPtr(32);
    c->SetClientData(&data, nullptr);
    EXPECT_EQ(data, nullptr);  // the connection owns it now
    void* kept = c->GetClientData();
    ASSERT_NE(kept, nullptr);
    // Setting new data disposes the old one through the allocator (ASan sees a double free or leak).
    void* more = ZPNewPtr(16);
    auto disposer = [](void** p, CMGConnObject*) {
        disposed++;
        ZPDisposePtr(*p);
        *p = nullptr;
    };
    // The first block was set without a disposer, so it is freed by the allocator and not by the
    // new disposer. disposed therefore stays at 0 here, which the check further down relies on.
    c->SetClientData(&more, disposer);
    EXPECT_EQ(c->GetClientData() != nullptr, true);
    void* taken = c->TakeClientData();
    EXPECT_EQ(c->GetClientData(), nullptr);
    c->DisposeClientData();
    EXPECT_EQ(disposed, 0);  // taken data is the caller's
    // Taking the data ended the connection's duty to free it. It is handed back with its disposer
    // so that destroying the connection has something to dispose, once.
    c->SetClientData(&taken, disposer);
    DestroyConnObject(c, nullptr);  // the destructor disposes it
    EXPECT_EQ(disposed, 1);
}

}  // namespace

namespace {

// Tests the key object in two parts, first with a fixed public key against known results, then
// with a fresh pair, where the private operation has to undo the public one.
TEST(RSAKeys, ComponentsPublicAndPrivateRawOperations) {
    // The public operation over the server key of the proofs gives python3's pow() result.
    auto n = FromHex(kModulusHex);
    const uint8_t e[] = {0x01, 0x00, 0x01};
    const uint8_t pass[] = "\x07" "Secret1";
    uint8_t block[128];
    BuildPasswordBlock(pass, "3f9a1c77e0b2", 12, block, FillA5);
    tRSAKey* pub = NewRSAKey();
    ASSERT_NE(pub, nullptr);
    uint8_t out[128];
    EXPECT_EQ(RSAPublicRaw(128, block, out, pub), -1);  // no components yet
    ASSERT_EQ(SetRSAComponent(pub, kRSAPublicExponent, e, 3), 0);
    ASSERT_EQ(SetRSAComponent(pub, kRSAModulus, n.data(), 128), 0);
    EXPECT_EQ(SetRSAComponent(pub, 5, e, 3), -1);
    ASSERT_EQ(RSAPublicRaw(128, block, out, pub), 128);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), FromHex("27459f64"));
    EXPECT_EQ(std::vector<uint8_t>(out + 124, out + 128), FromHex("4260dc8c"));
    EXPECT_EQ(RSAPublicRaw(127, block, out, pub), -1);  // not the modulus size
    uint8_t big[128];
    memset(big, 0xFF, sizeof big);
    EXPECT_EQ(RSAPublicRaw(128, big, out, pub), -1);  // not below the modulus
    const uint8_t one[] = {1};
    // Raising to the power 1 gives the block back unchanged, so an offer with exponent 1 would put
    // the password on the wire unencrypted. The key accepts the component, and the operation
    // itself refuses it.
    ASSERT_EQ(SetRSAComponent(pub, kRSAPublicExponent, one, 1), 0);
    EXPECT_EQ(RSAPublicRaw(128, block, out, pub), -1);  // exponent 1 would send the block as it is
    FreeRSAKey(pub);

    // A generated pair: components read back, private undoes public.
    tRSAKey* pair = GenerateRSAKey(1024, 65537);
    ASSERT_NE(pair, nullptr);
    uint8_t mod[256], exp[8];
    // The lengths work both ways: the buffer's size goes in and the component's length comes out.
    // A 1024-bit modulus gives 128, and a size of 64 is refused below for the private exponent
    // since it would not fit.
    uint16_t modLength = sizeof mod, expLength = sizeof exp;
    ASSERT_EQ(GetRSAComponent(pair, kRSAModulus, mod, &modLength), 0);
    EXPECT_EQ(modLength, 128);
    ASSERT_EQ(GetRSAComponent(pair, kRSAPublicExponent, exp, &expLength), 0);
    EXPECT_EQ(std::vector<uint8_t>(exp, exp + expLength), FromHex("010001"));
    uint16_t small = 64;
    EXPECT_EQ(GetRSAComponent(pair, kRSAPrivateExponent, mod, &small), -1);
    EXPECT_EQ(GetRSAComponent(pair, 7, mod, &modLength), -1);
    uint8_t msg[128], enc[128], dec[128];
    for (int i = 0; i < 128; i++) msg[i] = uint8_t(i * 13 + 1);
    // The modulus of a 1024-bit key has its top bit set, so its first byte is at least 0x80. A
    // message that begins with 0x01 is therefore smaller for any generated pair, and the test does
    // not depend on chance.
    msg[0] = 0x01;  // below any 1024-bit modulus
    ASSERT_EQ(RSAPublicRaw(128, msg, enc, pair), 128);
    EXPECT_NE(memcmp(enc, msg, 128), 0);
    ASSERT_EQ(RSAPrivateRaw(128, enc, dec, pair), 128);
    EXPECT_EQ(memcmp(dec, msg, 128), 0);
    FreeRSAKey(pair);
    // An even exponent shares the factor 2 with (p-1)(q-1), so it has no inverse and no private
    // key can exist for it.
    EXPECT_EQ(GenerateRSAKey(1024, 4), nullptr);
}

}  // namespace

namespace {

// Proofs from the caller's field-1002 text; expected values from python3's hashlib and hmac over
// the challenge "3f9a1c77e0b2".
TEST_F(ConnTest, ProofMethodsFromTheCallersText) {
    // The texts are built from one 32-digit piece, so their lengths are easy to follow: 32, 32 + 8
    // = 40, 2 * 32 = 64 and 2 * 64 = 128.
    const std::string t32 = "0123456789abcdef0123456789abcdef", t40 = t32 + "01234567";
    const std::string t64 = t32 + t32, t128 = t64 + t64;
    struct Case {
        int method;
        std::string text;
        bool secondary;       // a secondary id makes the server's object be answered for every method
        ZPErr error;
        std::string proof;    // field 1002 as sent
        int answerFlags;      // field 1010 as sent, -1 when not sent
    } cases[] = {
        {8, t40, false, 0, "7d44da3ab506e5e8b6f50a25f3e39f4e6cf1eddf", -1},
        {10, t40, false, 0, "7d44da3ab506e5e8b6f50a25f3e39f4e6cf1eddf", 2},
        {12, t32, false, 0, "ada4a6f17631e2465f6c6d32739b2f2af924d39d", -1},
        {13, t40, false, 0, "7d44da3ab506e5e8b6f50a25f3e39f4e6cf1eddf", -1},
        {15, t64, true, 0, "36a7e4b9660bcbdf3806e01df997c1d1af23e04fe008151d30d6808c45d134fa", -1},
        {18, t128, true, 0,
         "88f898d62f008a29fdcad396ff9fe6f29d5f5f67df4be93bed3a501a4a17e30ff3727c855fe73bd3e8b31273d411ea8ff3f1f45e6cf411"
         "4eefffc09a77f7a366",
         2},
        {8, t32, false, kConnErrBadProofText, "", -1},
        {12, "", false, kConnErrBadProofText, "", -1},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "method " << tc.method << " text " << tc.text.size());
        auto* s = new FakeSession;
        s->version = 10000;
        std::vector<int> sentClasses;
        s->sentLog = &sentClasses;
        auto* c = MakeConn(s);
        // A secondary identity adds two fields of its own: its number in 1011 and, in 1012, a
        // proof made from its digest and the same challenge.
        if (tc.secondary) {
            c->ConOpts.secondaryID = 0x01020304;
            const char* sd = "fedcba9876543210fedcba9876543210";
            c->ConOpts.secondaryDigest[0] = 32;
            memcpy(c->ConOpts.secondaryDigest + 1, sd, 32);
        }
        // An empty text is passed as a null pointer, so the last row tests a caller who gives no
        // text at all. The name "first" is expected back in field 1001.
        ASSERT_EQ(c->ConnectEx(tc.method, "first", tc.text.empty() ? nullptr : tc.text.c_str(), nullptr), 0);
        c->Poll(1);
        ASSERT_EQ(c->fState, kConnAuthentication);
        ServerSends(c, s, -6, FieldStream().Text(1006, "3f9a1c77e0b2").Long(1010, 0));
        if (tc.error) {
            EXPECT_EQ(c->fState, kConnClosed);
            ASSERT_FALSE(c->errors.empty());
            EXPECT_EQ(c->errors.back(), tc.error);
            EXPECT_EQ(std::count(sentClasses.begin(), sentClasses.end(), 4), 0);
            DestroyConnObject(c, nullptr);
            continue;
        }
        ASSERT_EQ(c->fState, kConnLoginSent);
        std::map<int, std::string> fields;
        std::map<int, int> kinds;
        for (auto& f : s->Fields(-6)) {
            fields[f.first] = std::string(f.second.begin() + 2, f.second.end());
            kinds[f.first] = ZPGetBE16(f.second.data());
        }
        EXPECT_EQ(fields[1001], "first");
        EXPECT_EQ(fields[1002], tc.proof);
        if (tc.answerFlags < 0) {
            // count is used here because indexing a map would create the missing entry and hide
            // whether the field was sent.
            EXPECT_EQ(fields.count(1010), 0u);
        } else {
            // A small 32-bit value goes out as a 16-bit one (kind 7).
            EXPECT_EQ(kinds[1010], 7);
            ASSERT_EQ(fields[1010].size(), 2u);
            EXPECT_EQ(ZPGetBE16(reinterpret_cast<const uint8_t*>(fields[1010].data())), tc.answerFlags);
        }
        if (tc.secondary) {
            ASSERT_EQ(fields[1011].size(), 4u);
            EXPECT_EQ(ZPGetBE32(reinterpret_cast<const uint8_t*>(fields[1011].data())), 0x01020304u);
            EXPECT_EQ(fields[1012], "c7752a89e0b22d784277b6c67cbe2b84");
        }
        const Msg* login = s->Last(4);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16((login->rec.data()) + 38)), tc.method);
        EXPECT_EQ(login->rec[16], 0);  // no password in the request
        DestroyConnObject(c, nullptr);
    }
}

}  // namespace

namespace {

// Two logins whose proof does not come from where the method number suggests: a token that
// replaces the challenge proof, and method 19, which turns into method 3 with a digest that
// depends on the server version.
TEST_F(ConnTest, TokenAndRecomputedDigestLogins) {
    // A token: the server's authentication data is not answered, the token goes in field 1009.
    {
        auto* s = new FakeSession;
        s->version = 10000;
        auto* c = MakeConn(s);
        c->ConOpts.token = "tok-123";
        c->ConOpts.hasToken = true;
        ASSERT_EQ(c->Connect(), 0);
        c->Poll(1);
        ServerSends(c, s, -6, FieldStream().Text(1006, "3f9a1c77e0b2").Long(1010, 0));
        ASSERT_EQ(c->fState, kConnLoginSent);
        // With a token there is nothing to prove, so the authentication object is dropped when the
        // server's data arrives. The login goes out as method 4.
        EXPECT_EQ(c->FindServObject(-6), nullptr);
        std::string token;
        for (auto& f : s->Fields(-6))
            if (f.first == 1009) token.assign(f.second.begin() + 2, f.second.end());
        EXPECT_EQ(token, "tok-123");
        EXPECT_EQ(int16_t(ZPLoad16((s->Last(4)->rec.data()) + 38)), 4);
        DestroyConnObject(c, nullptr);
    }
    // Method 19 with a stored digest: older servers get the stored one (without flag bit 1),
    // servers from 11005 on one computed from the password.
    struct Case {
        int version;
        const char* proof;
    } cases[] = {{10000, "6509fa6fb1a81de0ad0419db94b0f73a"}, {11005, "691f40136fa6b9caa85a643fe7231471"}};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.version);
        auto* s = new FakeSession;
        s->version = uint32_t(tc.version);
        auto* c = MakeConn(s, "USERID = alice\rPASSWORD = Secret1\rMD5DIGEST = 0123456789abcdef0123456789abcdef\r");
        // The settings are loaded again to give another profile text. MGPNEWENC = 0 turns key
        // negotiation off, so that even version 11005, which is above 10174, goes straight to the
        // authentication step.
        c->LoadSettingsText("USERID = alice\rPASSWORD = Secret1\rMD5DIGEST = 0123456789abcdef0123456789abcdef\r",
                            "CONNTYPE = 8\rMGPNEWENC = 0\r", 8);
        ASSERT_EQ(c->ConnectEx(19, nullptr, nullptr, nullptr), 0);
        c->Poll(1);
        ASSERT_EQ(c->fState, kConnAuthentication);
        ServerSends(c, s, -6, FieldStream().Text(1006, "3f9a1c77e0b2").Long(1010, 0));
        ASSERT_EQ(c->fState, kConnLoginSent);
        std::map<int, std::string> fields;
        for (auto& f : s->Fields(-6)) fields[f.first] = std::string(f.second.begin() + 2, f.second.end());
        EXPECT_EQ(fields[1002], tc.proof);
        EXPECT_EQ(fields.count(1010), 0u);  // no flag bit added
        EXPECT_EQ(int16_t(ZPLoad16((s->Last(4)->rec.data()) + 38)), 3);
        DestroyConnObject(c, nullptr);
    }
}

}  // namespace

namespace {

// A connection whose owner is asked about server keys that do not match the configured one.
struct KeyConn : TestConn {
    bool accept = true;
    std::vector<std::pair<std::string, std::string>> asked;
    bool AcceptServerKey(const uint8_t* expected, const uint8_t* computed) override {
        asked.push_back({std::string(reinterpret_cast<const char*>(expected + 1), expected[0]),
                         std::string(reinterpret_cast<const char*>(computed + 1), computed[0])});
        return accept;
    }
};

// The fingerprint ties the RSA key to the server the user expects, and the check has to come
// before the secret is encrypted with that key. A match goes on without a question; a mismatch or
// an empty setting leaves the decision to the owner.
TEST_F(ConnTest, ServerKeyFingerprintDecidesOrAsksTheOwner) {
    const std::string right = "c569f6769539f50cd0ff5193e62e81ec";  // MD5 of modulus then exponent (python3)
    std::string wrong = right;
    wrong[5] = '0';
    struct Case {
        std::string configured;
        bool accept;
        bool asked;
        bool proceeds;
    } cases[] = {{right, false, false, true}, {wrong, true, true, true}, {wrong, false, true, false},
                 {"", true, true, true}};
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "'" << tc.configured << "' accept " << tc.accept);
        auto* s = new FakeSession;
        s->version = 13000;
        s->encOverride = 2;  // CAST only
        std::vector<int> sentClasses;
        s->sentLog = &sentClasses;
        auto* c = new KeyConn;
        c->accept = tc.accept;
        c->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        std::string settings = "USERID = alice\rPASSWORD = Secret1\rSRVPUBKEYFP = " + tc.configured + "\r";
        c->LoadSettingsText(settings.c_str(), "CONNTYPE = 8\r", 8);
        gNext = s;
        c->ConnectEx(3, nullptr, nullptr, nullptr);
        c->Poll(1);
        ASSERT_EQ(c->fState, kConnKeyNegotiation);
        ServerSends(c, s, -9, KeyOffer(kMGPCipherCAST));
        EXPECT_EQ(c->asked.size(), tc.asked ? 1u : 0u);
        if (!c->asked.empty()) {
            EXPECT_EQ(c->asked[0].first, tc.configured);
            EXPECT_EQ(c->asked[0].second, right);
        }
        if (tc.proceeds) {
            auto f = s->Fields(-9);
            ASSERT_EQ(f.size(), 2u);
            EXPECT_EQ(f[0].first, 1201);
            EXPECT_EQ(f[1].first, 1000);
            // Accepting the key sends the secret and the choice but does not finish the
            // negotiation, which still waits for the server's key material.
            EXPECT_EQ(c->fState, kConnKeyNegotiation);
        } else {
            EXPECT_EQ(c->fState, kConnClosed);
            EXPECT_EQ(c->fSession, nullptr);
            EXPECT_EQ(std::count(sentClasses.begin(), sentClasses.end(), 9), 0);  // no secret went out
        }
        DestroyConnObject(c, nullptr);
    }
}

// Link keys are made from the server's material and the client's own secret. Material that comes
// before the secret was sent, or after the server refused it, must not install keys, because the
// two sides would then not share them.
TEST_F(ConnTest, KeyMaterialIsIgnoredUnlessTheSecretWentOut) {
    auto* s = new FakeSession;
    s->version = 13000;
    auto* c = MakeConn(s);
    c->ConnectEx(3, nullptr, nullptr, nullptr);
    c->Poll(1);
    ASSERT_EQ(c->fState, kConnKeyNegotiation);
    // Key material before any offer: ignored.
    ServerSends(c, s, -9, FieldStream().Bytes(1200, std::vector<uint8_t>(33, 5)));
    EXPECT_TRUE(s->txKey.empty());
    EXPECT_EQ(c->fState, kConnKeyNegotiation);
    // The offer is answered; then an error reply to the object's messages forgets the secret.
    ServerSends(c, s, -9, KeyOffer(kMGPCipherLegacy));
    ASSERT_EQ(s->Fields(-9).size(), 2u);
    std::vector<uint8_t> refused(kMGPRecvRecord, 0);
    // An error reply to a field message has the result in its first word and the object in its
    // second. Naming -9 directs the refusal to the key object, which then forgets its secret, so
    // the same material as before is ignored again.
    ZPStore16(refused.data(), uint16_t(1030));
    ZPStore16((refused.data()) + 2, uint16_t(-9));
    s->Reply(9, refused);
    c->Poll(2);
    ServerSends(c, s, -9, FieldStream().Bytes(1200, std::vector<uint8_t>(33, 5)));
    EXPECT_TRUE(s->txKey.empty());
    EXPECT_EQ(c->fState, kConnKeyNegotiation);
    DestroyConnObject(c, nullptr);
}

}  // namespace

namespace {

// Covers three additions to the login: the option word, the stored login address, and platform
// codes that older servers are told in other terms. For 5909, platform 20 becomes 10 and both 27
// and 30 become 1, while 7 stays; version 10751 gets 20 as it is.
TEST_F(ConnTest, LoginOptionAddressAndOldPlatformCodes) {
    struct Case {
        int version;
        int platform;  // client platform code
        int sent;      // platform code in the request
    } cases[] = {{5909, 20, 10}, {5909, 27, 1}, {5909, 30, 1}, {5909, 7, 7}, {10751, 20, 20}};
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.version << " platform " << tc.platform);
        auto* s = new FakeSession;
        s->version = uint32_t(tc.version);
        auto* c = new TestConn;
        // The platform code takes the low five bits and 0x20 is a flag beside it. This is why the
        // request's word is masked with 0x1F before it is compared.
        c->SetClientInfo(3, int16_t(kCPUTF8), uint16_t(0x20 | tc.platform), nullptr, nullptr);
        c->LoadSettingsText("USERID = alice\rPASSWORD = Secret1\r", "CONNTYPE = 8\rMGPNEWENC = 0\r", 8);
        // The two bytes differ, so a swapped byte order would show up as 0x0201.
        c->ConOpts.loginOption = 0x0102;
        const char* address = "192.0.2.7";
        c->ConOpts.loginAddress[0] = uint8_t(strlen(address));
        memcpy(c->ConOpts.loginAddress + 1, address, strlen(address));
        gNext = s;
        c->ConnectEx(0, nullptr, nullptr, nullptr);
        c->Poll(1);
        if (tc.version >= 5910) {
            ServerSends(c, s, -6, FieldStream().Text(1006, "abc").Long(1010, 0));
        }
        const Msg* login = s->Last(4);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(int16_t(ZPLoad16((login->rec.data()) + 34)) & 0x1F, tc.sent);
        // The option word travels in field 1017 as a 16-bit value.
        std::map<int, std::vector<uint8_t>> fields;
        for (auto& f : s->Fields(-6)) fields[f.first] = f.second;
        ASSERT_EQ(fields[1017].size(), 4u);
        EXPECT_EQ(ZPGetBE16(fields[1017].data()), 7);
        EXPECT_EQ(ZPGetBE16(fields[1017].data() + 2), 0x0102);
        // The stored login address goes first, to object -3.
        const Msg* addr = nullptr;
        for (auto& m : s->sent)
            if (m.cls == 9 && int16_t(ZPLoad16(m.rec.data())) == -3) addr = &m;
        ASSERT_NE(addr, nullptr);
        const uint8_t* r = addr->rec.data();
        EXPECT_EQ(int16_t(ZPLoad16(r + 2)), 20);
        // The body is 16 bytes for a nine-character text: two for the field id, two for the
        // length, two for the type, one length byte and the text. The field's own length, 9 + 3 =
        // 12, leaves out the first four.
        EXPECT_EQ(int16_t(ZPLoad16(r + 10)), 9 + 7);
        EXPECT_EQ(ZPGetBE16(r + 12), 1008);
        EXPECT_EQ(ZPGetBE16(r + 14), 9 + 3);
        EXPECT_EQ(ZPGetBE16(r + 16), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 19), r[18]), address);
        // The server echoes the code it was sent: the login is accepted.
        s->Reply(4, LoginReply(0, tc.version, tc.sent));
        c->Poll(2);
        EXPECT_EQ(c->fState, kConnLoggedIn);
        // The same address again is not resent unless forced; an empty one is never sent.
        int before = s->Count(9);
        // The argument is the connection's own stored buffer, so the method must cope with source
        // and destination being the same memory.
        c->SendLoginAddress(c->ConOpts.loginAddress, false);
        EXPECT_EQ(s->Count(9), before);
        c->SendLoginAddress(c->ConOpts.loginAddress, true);
        EXPECT_EQ(s->Count(9), before + 1);
        const uint8_t empty[1] = {0};
        c->SendLoginAddress(empty, true);
        EXPECT_EQ(s->Count(9), before + 1);
        // An empty address sends nothing, yet it does replace the stored one, so the old address
        // is forgotten.
        EXPECT_EQ(c->ConOpts.loginAddress[0], 0);
        DestroyConnObject(c, nullptr);
    }
}

// ---- a disconnect waits for its server without spinning ----------------------------------------

// What a slow peer saw; it outlives the peer, which goes with the disconnect.
struct SlowPeerCounts {
    int receives = 0, statusLooks = 0, waits = 0, logouts = 0;
};

// A peer that answers the logout only after a while and ends its stream a while after the close,
// counting how often the connection looks at it meanwhile.
struct SlowPeer : FakeSession {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kLag{40};
    SlowPeerCounts* counts = nullptr;
    // The largest time stands for "not yet", so the comparisons with the current time fail until a
    // logout or a close sets a real moment.
    Clock::time_point logoutAnswerAt = Clock::time_point::max();
    Clock::time_point streamEndAt = Clock::time_point::max();
    ZPErr Send(int cls, const uint8_t* record, bool replyForm) override {
        // The logout (class 5) is held back from the fake and only starts the clock. Its answer is
        // queued later by Receive, so the connection really has to wait for it.
        if (cls != 5) return FakeSession::Send(cls, record, replyForm);
        counts->logouts++;
        logoutAnswerAt = Clock::now() + kLag;
        return 0;
    }
    ZPErr Receive(int* cls, uint8_t* record, bool* replyForm) override {
        counts->receives++;
        if (Clock::now() >= logoutAnswerAt) {
            // Putting the moment back to the maximum makes this a single answer, however many
            // times the connection looks afterwards.
            logoutAnswerAt = Clock::time_point::max();
            Reply(5, {});
        }
        return FakeSession::Receive(cls, record, replyForm);
    }
    ZPErr Close() override {
        // Close returns at once while the stream is still open. The connection can learn of the
        // end only through Status, which clears its flags when the lag is over.
        streamEndAt = Clock::now() + kLag;
        return 0;
    }
    ZPErr Status(uint32_t* flags, tMGPStatusRec* rec) override {
        counts->statusLooks++;
        if (Clock::now() >= streamEndAt) statFlags = 0;
        return FakeSession::Status(flags, rec);
    }
    void WaitInput(uint32_t micros, const int64_t* also, int alsoCount) override {
        counts->waits++;
        // Calls the base link's wait directly, so the task waits as it would on a link without an
        // override of its own, and the call is counted.
        CMGPSessionLink::WaitInput(micros, also, alsoCount);
    }
};

struct SlowDisconnect {
    TestConn* conn = nullptr;
    std::chrono::steady_clock::duration took{};
};
// The task's entry is a plain function and cannot capture the test's local variables, so it
// reaches the run through this pointer. It is set before the tasks start and cleared when they
// have ended.
SlowDisconnect* gSlowDisconnect = nullptr;

// In a task, the waits for the logout answer and for the end of the stream sleep between looks
// at the link instead of yielding in a loop (which kept a processor busy through every
// disconnect); both waits still last until the server has answered and ended its stream.
TEST_F(ConnTest, ADisconnectInATaskSleepsWhileItsServerIsSlow) {
    SlowPeerCounts counts;
    auto* peer = new SlowPeer;
    peer->counts = &counts;
    peer->version = 5909;
    SlowDisconnect run;
    run.conn = new TestConn;
    RunLogin(run.conn, peer, LoginReply(0, 13000), "CONNTYPE = 8\rMGPENCRYPT = 1\r");
    ASSERT_EQ(run.conn->fState, kConnLoggedIn);
    // The login also polled the peer. The counters are cleared in place, because the peer keeps
    // their address, so that what follows counts the disconnect alone.
    counts = SlowPeerCounts{};
    gSlowDisconnect = &run;
    ZPErr r = ZPTaskRunKernel(0, nullptr, 0,
                              [](void*) -> ZPErr {
                                  ZPTaskCreate(65536 * 2,
                                               [](ZPTaskID) {
                                                   auto t0 = std::chrono::steady_clock::now();
                                                   gSlowDisconnect->conn->Disconnect(false);
                                                   gSlowDisconnect->took = std::chrono::steady_clock::now() - t0;
                                               },
                                               nullptr);
                                  // Leaving the critical state and yielding lets the new task run
                                  // its disconnect. The state is entered again afterwards, so the
                                  // callback returns as it was called.
                                  ZPTaskLeaveCritical(false);
                                  ZPTaskYield();
                                  ZPTaskEnterCritical(false);
                                  return 0;
                              },
                              nullptr);
    gSlowDisconnect = nullptr;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run.conn->fState, kConnClosed);
    EXPECT_EQ(counts.logouts, 1);
    // Both lags were waited out: neither the answer nor the end of the stream was skipped.
    EXPECT_GE(run.took, 2 * SlowPeer::kLag);
    // Each look at the link follows a sleep of a few milliseconds at most (a busy loop looks
    // thousands of times in 80 ms).
    EXPECT_GE(counts.waits, 2);
    // The bounds grow with the number of waits, so a slow machine does not break the test: at most
    // two looks for each sleep, and four more for the start and the end. The fixed limit of 200
    // then catches waits that are too short to be of use.
    EXPECT_LE(counts.receives, 2 * counts.waits + 4);
    EXPECT_LE(counts.statusLooks, 2 * counts.waits + 4);
    EXPECT_LE(counts.receives + counts.statusLooks, 200);
    DestroyConnObject(run.conn, nullptr);
}

}  // namespace
