#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core_client.h"
#include "coresrv/core_server.h"
#include "zr_temp_dir.h"

namespace {

const char kFixture[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

struct LogSink {
    std::mutex lock;
    std::condition_variable added;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> Fn() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(s);
            added.notify_all();
        };
    }
    // Waits (at most ms) for a line that holds part.
    bool WaitFor(const std::string& part, int ms = 5000) {
        std::unique_lock<std::mutex> g(lock);
        return added.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (auto& l : lines)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> g(lock);
        for (auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

struct Fixture {
    CoreStore store;
    CoreRSAKey key;
    LogSink log;
    CoreConfig config;
    explicit Fixture(uint16_t version = 13000, const std::string& db = ":memory:") {
        std::string err;
        EXPECT_TRUE(store.Open(db, kFixture, &err)) << err;
        EXPECT_TRUE(key.LoadFixed());
        config.deterministic = true;
        config.serverVersion = version;
        config.log = log.Fn();
    }
};

std::string Hex(const std::string& s) { return CoreHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Logs in with a method; the proofs are computed here from the password as the client does.
bool LoginWith(TestClient& t, const std::string& user, const std::string& pw, int method, tMGPMsg* reply,
               const CoreRSAKey* key = nullptr) {
    if (method == 3) {
        std::string digest = CoreMD5Hex(user + CoreUpper(pw));
        t.SendField(-6, 1002, 122, CoreHMACHex("MD5", digest, t.challenge));
    } else if (method == 14) {
        std::string digest = CoreSHA512Hex(CoreUpper(user) + pw);
        t.SendField(-6, 1002, 122, CoreHMACHex("SHA512", digest, t.challenge));
    } else if (method == 7) {
        uint8_t b[128] = {0};
        b[0] = uint8_t(pw.size());
        std::memcpy(b + 1, pw.data(), pw.size());
        size_t m = std::min<size_t>(t.challenge.size(), 128);
        for (size_t i = 0; i < m; i++) b[i] ^= uint8_t(t.challenge[i]);
        for (size_t i = std::max(m, pw.size() + 1); i < 128; i++) b[i] = uint8_t(i * 7);
        std::string token;
        if (key) {
            std::vector<uint8_t> n = key->Modulus(), e = key->Exponent();
            std::vector<uint8_t> enc = TestClient::PublicRaw(std::string(n.begin(), n.end()), std::string(e.begin(), e.end()), b);
            token = CoreHex(enc.data(), enc.size());
        } else {
            token = CoreHex(b, 128);
        }
        t.SendField(-6, 1009, 122, token);
    }
    return t.Login(user, pw, method, 5, reply);
}

// A login on a Legacy link to a server that offers the RSA-encrypted password; the reply in *r.
bool LegacyLogin(Fixture& fx, const std::string& user, const std::string& pw, int method, tMGPMsg* r) {
    fx.config.authFlags = 1;
    TestClient t(&fx.store, fx.config);
    return t.Handshake(0xC0) && t.Negotiate(kMGPCryptLegacy) && t.ReadChallenge() &&
           LoginWith(t, user, pw, method, r, &fx.key);
}

}  // namespace

TEST(CoreFault, Parse) {
    struct { const char* text; bool ok; CoreFault::Kind kind; int after, code; } cases[] = {
        {"drop:3", true, CoreFault::kDrop, 3, 0},       {"stall:0", true, CoreFault::kStall, 0, 0},
        {"reorder:2", true, CoreFault::kReorder, 2, 0}, {"error:4:1030", true, CoreFault::kError, 4, 1030},
        {"error:4", false, CoreFault::kNone, 0, 0},      {"drop:-1", false, CoreFault::kNone, 0, 0},
        {"burn:1", false, CoreFault::kNone, 0, 0},       {"", false, CoreFault::kNone, 0, 0},
    };
    for (auto& c : cases) {
        CoreFault f;
        EXPECT_EQ(CoreFault::Parse(c.text, &f), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(f.kind, c.kind) << c.text;
            EXPECT_EQ(f.afterFrames, c.after) << c.text;
            EXPECT_EQ(f.code, c.code) << c.text;
        }
    }
}

// The handshake reply, byte for byte: MGP1 frame (id ED ED, seq 0, cmd 51 without the reply
// marker, CS4 check, length 22), then result 0, flags, packet size, window, server version and
// the server's keystream state, all most significant byte first.
// The server key's private operation inverts its public one, again and again (its context is
// kept between operations), and it and the public parts offered in the key negotiation follow
// the key when a new one replaces it.
TEST(CoreCrypto, PublicPartsAndPrivateOperationAreThoseOfTheKeyHeldNow) {
    CoreRSAKey key;
    ASSERT_TRUE(key.LoadFixed());
    const std::vector<uint8_t> fixedModulus = key.Modulus();
    ASSERT_EQ(fixedModulus.size(), 128u);
    EXPECT_EQ(key.Exponent(), (std::vector<uint8_t>{1, 0, 1}));
    std::vector<uint8_t> block(128);
    for (size_t i = 1; i < block.size(); i++) block[i] = uint8_t(i * 37 + 11);  // below the modulus
    const std::vector<uint8_t> fixedSealed = key.PublicRaw(block.data(), block.size());
    ASSERT_EQ(fixedSealed.size(), 128u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(key.PrivateRaw(fixedSealed.data(), fixedSealed.size()), block);
    ASSERT_TRUE(key.Generate(1024));
    EXPECT_EQ(key.Modulus().size(), 128u);
    EXPECT_NE(key.Modulus(), fixedModulus);
    EXPECT_EQ(key.Exponent(), (std::vector<uint8_t>{1, 0, 1}));
    const std::vector<uint8_t> sealed = key.PublicRaw(block.data(), block.size());
    ASSERT_EQ(sealed.size(), 128u);
    EXPECT_NE(sealed, fixedSealed);
    EXPECT_EQ(key.PrivateRaw(sealed.data(), sealed.size()), block);
    EXPECT_NE(key.PrivateRaw(fixedSealed.data(), fixedSealed.size()), block);
    ASSERT_TRUE(key.LoadFixed());
    EXPECT_EQ(key.Modulus(), fixedModulus);
    EXPECT_EQ(key.PrivateRaw(fixedSealed.data(), fixedSealed.size()), block);
}

TEST(CoreHandshake, GoldenReply) {
    Fixture fx(10000);
    TestClient t(&fx.store, fx.config);
    // Request: flags 0xC0 (MGP2, encryption), packet 512, window 8, state 0x01020304, hint 0.
    const uint8_t req[] = {0xED, 0xED, 0x00, 0x33, 0x00, 0x00, 0x14, 0, 0, 0, 0, 0, 0, 0, 0,
                           0xC0, 0x00, 0x02, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00};
    uint8_t frame[sizeof req];
    std::memcpy(frame, req, sizeof req);
    uint16_t ck = CalcCS4(frame, sizeof frame);
    std::memcpy(frame + 4, &ck, 2);
    t.SendRaw(std::string(reinterpret_cast<char*>(frame), sizeof frame));
    std::string out = t.ReadRaw(29);
    ASSERT_GE(out.size(), 29u);
    const uint8_t want[] = {0xED, 0xED, 0x00, 0x33, 0xFF, 0xFF, 0x16,  // check compared below
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x02, 0x00,
                            0x00, 0x08, 0x27, 0x10, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00};
    std::string head = out.substr(0, 29);
    for (size_t i = 0; i < sizeof want; i++) {
        if (i == 4 || i == 5 || (i >= 23 && i <= 26)) continue;
        EXPECT_EQ(uint8_t(head[i]), want[i]) << "byte " << i << " of " << Hex(head);
    }
    uint8_t got[29];
    std::memcpy(got, head.data(), 29);
    uint16_t stored;
    std::memcpy(&stored, got + 4, 2);
    got[4] = got[5] = 0;
    EXPECT_EQ(CalcCS4(got, 29), stored);
    // Version 10000 authenticates without key negotiation: the challenge for object -6 follows
    // in the agreed framing (MGP2 header EA EA, Legacy keystream).
    out += t.ReadRaw(8);
    ASSERT_EQ(out.size(), 29u + 8);
    out += t.ReadRaw(size_t(uint8_t(out[35]) << 8 | uint8_t(out[36])));
    EXPECT_EQ(uint8_t(out[29]), 0xEA);
    EXPECT_EQ(uint8_t(out[30]), 0xEA);
    EXPECT_EQ(uint8_t(out[31]), 1);     // seq 1
    EXPECT_EQ(uint8_t(out[32]), 0x88);  // class 8 with the reply marker
    // Its data is enciphered with the Legacy keystream from the state the reply announced:
    // each 4-byte group XOR the state (most significant byte first), then
    // state := state * 1664525 + 1013904223.
    uint32_t state = uint32_t(uint8_t(out[23])) << 24 | uint32_t(uint8_t(out[24])) << 16 |
                     uint32_t(uint8_t(out[25])) << 8 | uint8_t(out[26]);
    size_t len = size_t(uint8_t(out[35]) << 8 | uint8_t(out[36]));
    ASSERT_EQ(out.size(), 29u + 8 + len);
    std::string plain;
    for (size_t i = 0; i < len; i++) {
        plain += char(uint8_t(out[37 + i]) ^ uint8_t(state >> (24 - 8 * (i % 4))));
        if (i % 4 == 3) state = state * 1664525u + 1013904223u;
    }
    // Object -6, data type 20, index -1, last block; first record: field 1006, kind 0, the challenge.
    const uint8_t head6[] = {0xFF, 0xFA, 0x00, 0x14, 0xFF, 0xFF, 0x00, 0x00};
    for (size_t i = 0; i < sizeof head6; i++) EXPECT_EQ(uint8_t(plain[i]), head6[i]) << "byte " << i << " " << Hex(plain);
    EXPECT_EQ(uint8_t(plain[8]) & 0x80, 0x80);
    EXPECT_EQ(plain.substr(10, 2), std::string("\x03\xEE", 2));  // field 1006
    EXPECT_EQ(plain.substr(14, 2), std::string("\x00\x00", 2));  // kind 0
    EXPECT_EQ(plain[17], '<');
}

TEST(CoreLogin, GoldenProofs) {
    Fixture fx(10995);
    struct { int method; const char* proof; } cases[] = {
        {3, "4fe88f087b5908eed619693ed95fbcfb"},
        {14, "3e857b837be86e487c4287073f99aabdc5700ddb1494cbe4c37eb1af442cf6613a09b9be304580e36a5ceb1d8a4d9645295707a2e83a1fe50adce1702b66bf75"},
    };
    for (auto& c : cases) {
        TestClient t(&fx.store, fx.config);
        ASSERT_TRUE(t.Handshake(0x40));
        ASSERT_TRUE(t.Negotiate(kMGPCryptCAST));
        ASSERT_TRUE(t.ReadChallenge());
        ASSERT_EQ(t.challenge, "<4fe9c5975c45d5e750238710c0c558b0@coresrv>");
        t.SendField(-6, 1002, 122, c.proof);
        tMGPMsg r{};
        ASSERT_TRUE(t.Login("alice", "", c.method, 5, &r)) << t.error;
        EXPECT_EQ(R16(r, 0), 0) << "method " << c.method;
    }
    // The credential digests behind those proofs.
    EXPECT_EQ(CoreStore::MakeMD5Digest("alice", "Wonder1and"), "78ae50816c9132f8e472e3570498bbb7");
    EXPECT_EQ(CoreSHA512Hex("ALICEWonder1and").substr(0, 32), "0163b37bcfb6032d4f5ee664cdbdfbd3");
}

// Credentials beyond ASCII: the client upper-cases every letter of a UTF-8 user id (SHA-512 form)
// or password (MD5 form) before hashing, the sharp s excepted; the digests were computed apart.
TEST(CoreLogin, CredentialsBeyondASCIIAreUpperCasedAsTheClientDoes) {
    EXPECT_EQ(CoreUpper("j\xc3\xbcrgen"), "J\xc3\x9cRGEN");
    EXPECT_EQ(CoreUpper("p\xc3\xa4ssw\xc3\xb6rd"), "P\xc3\x84SSW\xc3\x96RD");
    EXPECT_EQ(CoreUpper("gr\xc3\xbc\xc3\x9f" "e"), "GR\xc3\x9c\xc3\x9f" "E");
    EXPECT_EQ(CoreUpper("Wonder1and"), "WONDER1AND");
    EXPECT_EQ(CoreStore::MakeMD5Digest("umlaut", "p\xc3\xa4ssw\xc3\xb6rd"), "ee9abaf9c14d2da01a07d950123ae253");
    EXPECT_EQ(CoreSHA512Hex(CoreUpper("j\xc3\xbcrgen") + "gr\xc3\xbc\xc3\x9f" "e-7"),
              "cdcc69493dbf9810c56e02c3078d21e90d369d1319226cfb9e2237155c64e66e8700af68910ac0ef118c0c86567e6046451e950d5c0a0ab0c700ed77b7d27495");
}

// Every server version with every cipher it can negotiate and every proof method it can check.
TEST(CoreLogin, VersionsCiphersMethods) {
    const uint16_t versions[] = {5909, 10000, 10995, 13000};
    for (uint16_t v : versions) {
        std::vector<uint32_t> ciphers = {0};
        if (v >= 10174) ciphers = {kMGPCryptNone, kMGPCryptLegacy, kMGPCryptCAST};
        std::vector<int> methods = {0};
        if (v >= 5910) methods = {0, 3, 14, 7};
        for (uint32_t cipher : ciphers) {
            for (int method : methods) {
                for (uint8_t hsFlags : {uint8_t(0x40), uint8_t(0xC0), uint8_t(0x00)}) {
                    // A 7-byte header carries at most 255 bytes: no room for the 256-character token.
                    if (method == 7 && !(hsFlags & 0x40)) continue;
                    Fixture fx(v);
                    fx.config.authFlags = method == 7 ? 1 : 0;
                    TestClient t(&fx.store, fx.config);
                    SCOPED_TRACE(testing::Message() << "version " << v << " cipher " << cipher << " method " << method
                                                    << " flags " << int(hsFlags));
                    ASSERT_TRUE(t.Handshake(hsFlags)) << t.error;
                    EXPECT_EQ(t.serverVersion, v);
                    if (v >= 10174) {
                        uint32_t offered = 0;
                        ASSERT_TRUE(t.Negotiate(cipher, &offered)) << t.error;
                        EXPECT_EQ(offered, kMGPCryptNone | kMGPCryptLegacy | kMGPCryptCAST);
                    }
                    if (v >= 5910) {
                        ASSERT_TRUE(t.ReadChallenge()) << t.error;
                        EXPECT_EQ(t.offeredFlags, fx.config.authFlags);
                    }
                    tMGPMsg r{};
                    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", method, &r, v >= 10174 ? &fx.key : nullptr)) << t.error;
                    EXPECT_EQ(R16(r, 0), 0);
                    EXPECT_EQ(R16(r, 22), v);
                    uint16_t flags = uint16_t(r.b[24] | r.b[25] << 8);
                    EXPECT_TRUE(flags & 0x40);
                    EXPECT_EQ(flags >> 11, 5);  // platform code echoed
                    EXPECT_EQ(R16(r, 32), 65001);
                    EXPECT_NE(R16(r, 2), 0);
                    EXPECT_TRUE(fx.log.Has("login of alice"));
                }
            }
        }
    }
}

TEST(CoreLogin, RefusalsAreCodedAndLogged) {
    struct { const char* user; const char* pw; int method; uint16_t code; const char* logPart; } cases[] = {
        {"mallory", "x", 0, kCoreErrLoginRefused, "unknown user"},
        {"alice", "wrong", 0, kCoreErrLoginRefused, "wrong password"},
        {"alice", "wonder1and", 14, kCoreErrLoginRefused, "wrong password"},  // SHA-512 form keeps case
        {"alice", "wrong", 3, kCoreErrLoginRefused, "wrong password"},
        {"alice", "wrong", 7, kCoreErrLoginRefused, "wrong password"},
        {"alice", "Wonder1and", 9, kCoreErrNotSupported, "method not supported"},
    };
    for (auto& c : cases) {
        Fixture fx(13000);
        tMGPMsg r{};
        ASSERT_TRUE(LegacyLogin(fx, c.user, c.pw, c.method, &r));
        EXPECT_EQ(R16(r, 0), c.code) << c.user << " " << c.method;
        EXPECT_TRUE(fx.log.Has(c.logPart)) << c.logPart;
    }
}

TEST(CoreLogin, LongPasswordAndUserFields) {
    Fixture fx(5909);
    std::string err;
    ASSERT_TRUE(fx.store.Seed("user averyveryverylonguser Fourteen-chars! 1\n", &err)) << err;
    TestClient t(&fx.store, fx.config);
    ASSERT_TRUE(t.Handshake(0x00));
    tMGPMsg r{};
    ASSERT_TRUE(t.Login("averyveryverylonguser", "Fourteen-chars!", 0, 1, &r));
    EXPECT_EQ(R16(r, 0), 0);
}

TEST(CoreLogin, FloodEndsTheConnection) {
    Fixture fx(5909);
    TestClient t(&fx.store, fx.config);
    ASSERT_TRUE(t.Handshake(0x00));
    tMGPMsg r{};
    for (int i = 0; i < fx.config.maxLoginAttempts; i++) {
        ASSERT_TRUE(t.Login("alice", "nope", 0, 1, &r));
        EXPECT_EQ(R16(r, 0), kCoreErrLoginRefused);
    }
    EXPECT_FALSE(t.Login("alice", "Wonder1and", 0, 1, &r));
    EXPECT_TRUE(t.SessionEnded());
    EXPECT_TRUE(fx.log.Has("login flood"));
}

namespace {

// Logs alice in at 13000 with CAST.
void LoggedIn(TestClient& t) {
    ASSERT_TRUE(t.Handshake(0x40));
    ASSERT_TRUE(t.Negotiate(kMGPCryptCAST));
    ASSERT_TRUE(t.ReadChallenge());
    tMGPMsg r{};
    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
    ASSERT_EQ(R16(r, 0), 0);
}

struct Opened {
    int16_t objId = -1;
    uint8_t type = 0;
    uint16_t count = 0;  // containers: sub-containers + items of the open reply
    std::vector<std::string> childNames;
    std::vector<TestField> fields;
};

// Open (class 7) and read everything up to the end-of-data marker.
void SendOpen(TestClient& t, uint16_t parent, uint16_t index) {
    tMGPMsg rec{};
    W16(rec, 0, parent);
    W16(rec, 2, index);
    t.Send(7, rec);
}

// The answer to an open sent before: the reply, then the object's data up to its end.
bool ReadOpen(TestClient& t, Opened* o, uint16_t* code = nullptr) {
    tMGPMsg r{};
    if (!t.Expect(7, &r)) return false;
    if (code) *code = R16(r, 0);
    if (R16(r, 0) != 0) return true;
    o->objId = int16_t(R16(r, 4));
    o->type = r.b[2];
    o->count = uint16_t(R16(r, 8) + R16(r, 10));
    std::string item;
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d) || int16_t(R16(d, 0)) != o->objId) return false;
        uint16_t type = R16(d, 2);
        if (type == 24) break;
        if (type == 4 || type == 5) {
            const uint8_t* p = d.b + 10;
            for (int i = 0; i < R16(d, 8); i++) {
                tMGPItemHeader h{};
                p = UnpackItemHeader(&h, p, d.b + 623);
                if (!p) return false;
                o->childNames.emplace_back(reinterpret_cast<char*>(h.name + 1), h.name[0]);
            }
        } else if ((type == 44 || type == 20) && int16_t(R16(d, 4)) == -1) {
            // The own item's list information, then its fields as field data.
            item.append(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF);
        }
    }
    return TestClient::ParseRecords(item, &o->fields);
}

bool OpenAndRead(TestClient& t, uint16_t parent, uint16_t index, Opened* o, uint16_t* code = nullptr) {
    SendOpen(t, parent, index);
    return ReadOpen(t, o, code);
}

std::string FieldText(const std::vector<TestField>& fs, uint16_t id) {
    for (auto& f : fs)
        if (f.id == id) return f.kind == 0 ? f.value.substr(1, uint8_t(f.value[0])) : f.value;
    return "<missing>";
}

}  // namespace

TEST(CoreObjects, OpenReadUpdateCloseSurvivesRestart) {
    zrtest::TempDir dir("coresrv-test");
    const std::string db = dir.file("store.db");
    {
        Fixture fx(13000, db);
        TestClient t(&fx.store, fx.config);
        LoggedIn(t);
        Opened desk;
        ASSERT_TRUE(OpenAndRead(t, 0, 0xFFFF, &desk)) << t.error;
        EXPECT_EQ(desk.type, 0);
        EXPECT_EQ(desk.childNames, (std::vector<std::string>{"Mailbox", "Projects", "Sent", "Drafts", "Trash"}));
        Opened box;
        ASSERT_TRUE(OpenAndRead(t, uint16_t(desk.objId), 0, &box)) << t.error;
        EXPECT_EQ(box.type, 24);
        ASSERT_EQ(box.count, 2);
        EXPECT_EQ(box.childNames, (std::vector<std::string>{"Welcome to the demo", "Lunch on Friday"}));
        // A single field by data range: data type = the field id.
        tMGPMsg one{};
        W16(one, 0, uint16_t(box.objId));
        t.Send(66, one);  // the mailbox has no fields: only the end marker and the reply
        tMGPMsg e8{}, e66{};
        ASSERT_TRUE(t.Expect(8, &e8));
        EXPECT_EQ(R16(e8, 2), 24);
        ASSERT_TRUE(t.Expect(66, &e66));
        Opened msg;
        ASSERT_TRUE(OpenAndRead(t, uint16_t(box.objId), 0, &msg)) << t.error;
        EXPECT_EQ(msg.type, 4);
        EXPECT_EQ(FieldText(msg.fields, 1001), "Welcome to the demo");
        {
            tMGPMsg q{};
            W16(q, 0, uint16_t(msg.objId));
            W16(q, 2, 1);
            W16(q, 12, 1002);  // start kind
            W16(q, 22, 1002);  // end kind
            t.Send(66, q);
            tMGPMsg d{};
            ASSERT_TRUE(t.Expect(8, &d));
            EXPECT_EQ(R16(d, 2), 1002);
            EXPECT_EQ(R16(d, 8), 0x8000 | 8);  // kind 0, length byte 5, "admin"
            EXPECT_EQ(std::string(reinterpret_cast<char*>(d.b + 13), 5), "admin");
            ASSERT_TRUE(t.Expect(8, &d));
            EXPECT_EQ(R16(d, 2), 24);
            ASSERT_TRUE(t.Expect(66, &d));
            EXPECT_EQ(R16(d, 0), 0);
        }
        // Update the subject, and a long body sent as a short record plus class-10 chunks.
        t.SendField(msg.objId, 1001, 0, std::string("\x0b") + "New subject", -1);
        std::string body(600, 'x');
        for (size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
        t.SendField(msg.objId, 1003, 0, std::string("\xff"));
        for (size_t off = 0; off < body.size(); off += 250) {
            std::string part = body.substr(off, 250);
            tMGPMsg c{};
            W16(c, 0, uint16_t(msg.objId));
            W16(c, 2, 1003);
            W16(c, 4, 0);
            W32(c, 6, uint32_t(3 + off));
            W16(c, 10, uint16_t(part.size()));
            std::memcpy(c.b + 12, part.data(), part.size());
            t.Send(10, c);
        }
        // Data range read (class 66): the stream, the end marker, then the reply.
        tMGPMsg q{};
        W16(q, 0, uint16_t(msg.objId));
        t.Send(66, q);
        std::vector<TestField> fs;
        ASSERT_TRUE(t.ReadStream(msg.objId, &fs)) << t.error;
        tMGPMsg end{};
        ASSERT_TRUE(t.Expect(8, &end));
        EXPECT_EQ(R16(end, 2), 24);
        tMGPMsg r66{};
        ASSERT_TRUE(t.Expect(66, &r66));
        EXPECT_EQ(R16(r66, 0), 0);
        EXPECT_EQ(FieldText(fs, 1001), "New subject");
        bool sawBody = false;
        for (auto& f : fs)
            if (f.id == 1003 && f.index == 0) {
                sawBody = true;
                EXPECT_EQ(f.kind, 100);
                EXPECT_EQ(f.value, body);
            }
        EXPECT_TRUE(sawBody);
        // Close and logout.
        tMGPMsg c{};
        W16(c, 0, uint16_t(msg.objId));
        t.Send(12, c);
        tMGPMsg r12{};
        ASSERT_TRUE(t.Expect(12, &r12));
        EXPECT_EQ(R16(r12, 0), 0);
        EXPECT_EQ(int16_t(R16(r12, 2)), msg.objId);
        t.Send(12, c);  // a second close names an object that is no longer open
        ASSERT_TRUE(t.Expect(12, &r12));
        EXPECT_EQ(R16(r12, 0), 1005);
        t.Send(5, tMGPMsg{});
        tMGPMsg r5{};
        ASSERT_TRUE(t.Expect(5, &r5));
        EXPECT_EQ(R16(r5, 0), 0);
        EXPECT_TRUE(t.SessionEnded());
    }
    // A new server on the same store: the change is there, the fixture is not seeded again.
    Fixture fx(13000, db);
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened msg;
    ASSERT_TRUE(OpenAndRead(t, 0, 4, &msg)) << t.error;
    EXPECT_EQ(FieldText(msg.fields, 1001), "New subject");
    EXPECT_EQ(fx.store.Children(2).size(), 2u);
}

TEST(CoreObjects, OpenQueryAndExtendedOpenAndAccess) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    // Class 25: store id 6 answers (parent 0, index 6), which then opens.
    tMGPMsg q{};
    W16(q, 2, 6);
    t.Send(25, q);
    tMGPMsg r{};
    ASSERT_TRUE(t.Expect(25, &r));
    EXPECT_EQ(R16(r, 0), 0);
    EXPECT_EQ(R16(r, 2), 0);
    EXPECT_EQ(R16(r, 4), 6);
    Opened o;
    ASSERT_TRUE(OpenAndRead(t, 0, 6, &o));
    EXPECT_EQ(FieldText(o.fields, 1001), "Project plan");
    // Bob's objects are not reachable for alice.
    uint16_t code = 0;
    Opened b;
    ASSERT_TRUE(OpenAndRead(t, 0, 12, &b, &code));
    EXPECT_EQ(code, 1005);
    // Class 63: open by name below the desktop.
    Opened desk;
    ASSERT_TRUE(OpenAndRead(t, 0, 0xFFFF, &desk));
    tMGPMsg x{};
    W16(x, 0, uint16_t(desk.objId));
    W16(x, 2, 0xFFFF);
    const char name[] = "Projects";
    x.b[14] = sizeof name - 1;
    std::memcpy(x.b + 15, name, sizeof name - 1);
    t.Send(63, x);
    tMGPMsg r63{};
    ASSERT_TRUE(t.Expect(63, &r63));
    EXPECT_EQ(R16(r63, 0), 0);
    EXPECT_EQ(r63.b[10], 2);  // FOLDER
    int16_t id = int16_t(R16(r63, 12));
    EXPECT_GT(id, 0);
    for (;;) {
        tMGPMsg d{};
        ASSERT_TRUE(t.Expect(8, &d));
        EXPECT_EQ(int16_t(R16(d, 0)), id);
        if (R16(d, 2) == 24) break;
    }
}

// A 7-byte header has one length byte: the open reply (and the fixed 623-byte object-data
// bodies) cannot travel, and the connection ends with a log line instead of sending a frame
// with a wrong length.
TEST(CoreObjects, SevenByteHeaderEndsWhenAMessageDoesNotFit) {
    Fixture fx(5909);
    TestClient t(&fx.store, fx.config);
    ASSERT_TRUE(t.Handshake(0x00));
    tMGPMsg r{};
    ASSERT_TRUE(t.Login("alice", "Wonder1and", 0, 1, &r)) << t.error;
    EXPECT_EQ(R16(r, 0), 0);
    tMGPMsg rec{};
    W16(rec, 2, 4);
    t.Send(7, rec);
    int cls = 0;
    bool reply = false;
    EXPECT_FALSE(t.Receive(&cls, &reply, &r, nullptr, 3000));  // nothing with a wrong length comes
    EXPECT_TRUE(t.SessionEnded());
    EXPECT_TRUE(fx.log.Has("a message of class 7 does not fit a 7-byte-header frame"));
}

TEST(CoreObjects, UnknownClassesAnsweredWith1017InTheirClass) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    for (int cls : {53, 65}) {
        tMGPMsg rec{};
        t.Send(cls, rec);
        int c;
        bool reply;
        tMGPMsg r{};
        ASSERT_TRUE(t.Receive(&c, &reply, &r));
        EXPECT_EQ(c, cls);
        EXPECT_TRUE(reply);
        EXPECT_EQ(R16(r, 0), 1017);
    }
    // Creates of an empty record name no container: refused in their class as well.
    for (int cls : {13, 21}) {
        tMGPMsg rec{};
        t.Send(cls, rec);
        int c;
        bool reply;
        tMGPMsg r{};
        ASSERT_TRUE(t.Receive(&c, &reply, &r));
        EXPECT_EQ(c, cls);
        EXPECT_EQ(R16(r, 0), 1005);
    }
    EXPECT_TRUE(fx.log.Has("class 65 not supported"));
    // A class beyond the codec's table is no request at all: no answer, the connection ends.
    uint8_t body[4] = {0};
    t.SendBody(99, body, 4);
    EXPECT_TRUE(t.SessionEnded());
    EXPECT_TRUE(fx.log.WaitFor("request of class 99, which the protocol does not have"));
}

TEST(CoreBadInput, EndsTheConnectionWithALogLine) {
    struct Case {
        const char* name;
        std::function<void(TestClient&)> act;
        const char* logPart;
    } cases[] = {
        {"bad id", [](TestClient& t) { t.SendRaw(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)); }, "bad link id"},
        {"over-long", [](TestClient& t) { t.SendRaw(std::string("\xEA\xEA\x01\x08\x00\x00\x04\x21", 8)); }, "over-long body"},
        {"bad check", [](TestClient& t) {
             uint8_t frame[16] = {0xEA, 0xEA, uint8_t(t.NextSequence()), 12, 0x12, 0x34, 0, 2, 0, 0};
             t.SendRaw(std::string(reinterpret_cast<char*>(frame), 10));
         }, "bad frame check"},
        {"control frame", [](TestClient& t) {
             uint8_t frame[8] = {0xEA, 0xEA, 1, 1, 0, 0, 0, 0};
             uint16_t ck = CalcCS4(frame, 8);
             std::memcpy(frame + 4, &ck, 2);
             t.SendRaw(std::string(reinterpret_cast<char*>(frame), 8));
         }, "illegal control frame"},
        {"truncated update", [](TestClient& t) {
             tMGPMsg rec{};
             W16(rec, 0, 1);
             W16(rec, 2, 1001);
             W16(rec, 8, 900);  // claims more than the body holds
             uint8_t body[20] = {0};
             std::memcpy(body, rec.b, 20);
             for (int i : {0, 2, 8}) std::swap(body[i], body[i + 1]);
             t.SendBody(9, body, 20);
         }, "malformed field update"},
    };
    for (auto& c : cases) {
        Fixture fx;
        TestClient t(&fx.store, fx.config);
        LoggedIn(t);
        c.act(t);
        EXPECT_TRUE(t.SessionEnded()) << c.name;
        EXPECT_TRUE(fx.log.Has(c.logPart)) << c.name;
        // The store is intact and serves the next client.
        TestClient u(&fx.store, fx.config);
        LoggedIn(u);
        Opened o;
        ASSERT_TRUE(OpenAndRead(u, 0, 4, &o)) << c.name;
        EXPECT_EQ(FieldText(o.fields, 1001), "Welcome to the demo");
    }
}

// A client that does not start with the handshake frame (here: an HTTP request) is not searched
// for one: its connection ends at once.
TEST(CoreBadInput, SomethingElseThanAFrameFirst) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    t.SendRaw("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(t.SessionEnded());
    EXPECT_TRUE(fx.log.Has("connection ends: malformed frame (bad link id 47)"));
}

TEST(CoreBadInput, ClientVanishingMidFrameIsLogged) {
    for (bool midFrame : {true, false}) {
        Fixture fx;
        TestClient t(&fx.store, fx.config);
        if (midFrame) {
            t.SendRaw(std::string("\xED\xED\x00\x33", 4));
        } else {
            ASSERT_TRUE(t.Handshake(0x40));
        }
        t.Close();
        const char* want = midFrame ? "vanished in the middle of a frame" : "peer closed the connection";
        // The server logs it when its loop next turns: a bound for a loaded machine, not a pace.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fx.log.Has(want) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(fx.log.Has(want)) << want;
    }
}

// A logged-in client that sends part of a frame and then nothing is closed at the idle limit,
// however much of the frame came: the unfinished frame is no input. On both links: the 8-byte
// header with CAST, and the 7-byte header in clear.
TEST(CoreBadInput, UnfinishedFrameAfterLoginEndsAtTheIdleLimit) {
    struct {
        bool mgp2;
        uint8_t cls;
        size_t body;
        size_t cut;  // bytes of the frame sent
    } cases[] = {
        // The id bytes only, a whole header without its body, and a header with part of its body.
        {true, 7, 32, 2}, {true, 7, 32, 8}, {true, 7, 32, 10},
        {false, 7, 32, 2}, {false, 7, 32, 7}, {false, 7, 32, 8}, {false, 7, 32, 10},
        // A whole object update promised (412 bytes) and 50 of them sent.
        {true, 9, 412, 8 + 50},
        // All but the last byte.
        {true, 9, 412, 8 + 411},
    };
    // Each case on a server of its own, all at once: each waits out its own idle limit.
    auto run = [](const auto& c) {
        Fixture fx(c.mgp2 ? 13000 : 5909);
        fx.config.idleSeconds = 1;
        TestClient t(&fx.store, fx.config);
        if (c.mgp2) {
            LoggedIn(t);
        } else {
            ASSERT_TRUE(t.Handshake(0x00));
            tMGPMsg r{};
            ASSERT_TRUE(t.Login("alice", "Wonder1and", 0, 1, &r)) << t.error;
            ASSERT_EQ(R16(r, 0), 0);
        }
        std::vector<uint8_t> body(c.body, 0);
        std::string frame;
        t.capture = &frame;
        t.SendBody(c.cls, body.data(), int(body.size()));
        t.capture = nullptr;
        ASSERT_GT(frame.size(), c.cut);
        t.SendRaw(frame.substr(0, c.cut));
        EXPECT_TRUE(t.SessionEnded(20000)) << c.mgp2 << " " << c.body << " " << c.cut;
        EXPECT_TRUE(fx.log.WaitFor("idle for 1 s", 20000)) << c.mgp2 << " " << c.body << " " << c.cut;
    };
    std::vector<std::thread> running;
    for (const auto& c : cases) running.emplace_back([&run, &c] { run(c); });
    for (std::thread& r : running) r.join();
}

// A frame whose class byte names nothing the server could take ends the connection at once,
// long before the idle limit: class 0 (a control command, or the reply mark alone), a reply of a
// class the server never asks a client for, and a request of a class past the protocol's table
// (70 to 127), right after the handshake, after the key negotiation or after login.
TEST(CoreBadInput, FrameOfUnknownClassEndsTheConnection) {
    enum Stage { kHandshake, kNegotiated, kLoggedIn };
    struct {
        uint8_t cmd;
        Stage stage;
        const char* logged;
    } cases[] = {
        {0x80, kLoggedIn, "frame of no class (cmd 128)"},
        {0x00, kLoggedIn, "illegal control frame in a stream link (cmd 0)"},
        {0xFF, kLoggedIn, "reply of class 127 from the client, which answers no request"},
        {0x8C, kLoggedIn, "reply of class 12 from the client, which answers no request"},
        {0x87, kNegotiated, "reply of class 7 from the client, which answers no request"},
        {70, kLoggedIn, "request of class 70, which the protocol does not have"},
        {100, kLoggedIn, "request of class 100, which the protocol does not have"},
        {127, kLoggedIn, "request of class 127, which the protocol does not have"},
        {70, kNegotiated, "request of class 70, which the protocol does not have"},
        {100, kNegotiated, "request of class 100, which the protocol does not have"},
        {127, kNegotiated, "request of class 127, which the protocol does not have"},
        {70, kHandshake, "request of class 70, which the protocol does not have"},
        {100, kHandshake, "request of class 100, which the protocol does not have"},
        {127, kHandshake, "request of class 127, which the protocol does not have"},
    };
    for (const auto& c : cases) {
        Fixture fx;
        fx.config.idleSeconds = 600;
        TestClient t(&fx.store, fx.config);
        if (c.stage == kLoggedIn) {
            LoggedIn(t);
        } else {
            ASSERT_TRUE(t.Handshake(0x40));
            if (c.stage == kNegotiated) ASSERT_TRUE(t.Negotiate(kMGPCryptCAST));
        }
        uint8_t body[16] = {0};
        t.SendBody(c.cmd, body, sizeof body);
        EXPECT_TRUE(t.SessionEnded(10000)) << int(c.cmd) << " at stage " << c.stage;
        EXPECT_TRUE(fx.log.WaitFor(c.logged)) << c.logged << " at stage " << c.stage;
    }
    // A request of a class of the table without a handler is still answered (1017) and the
    // connection stays.
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    tMGPMsg rec{};
    t.Send(65, rec);
    int cls = 0;
    bool reply = false;
    tMGPMsg r{};
    ASSERT_TRUE(t.Receive(&cls, &reply, &r));
    EXPECT_EQ(cls, 65);
    EXPECT_EQ(R16(r, 0), 1017);
    EXPECT_FALSE(t.SessionEnded(0));
}

namespace {

struct ServerFixture {
    zrtest::TempDir dir{"coresrv-test"};
    CoreStore store;
    LogSink log;
    std::unique_ptr<CoreServer> server;
    explicit ServerFixture(const CoreFault& fault = CoreFault(), const std::function<void(CoreConfig&)>& tune = nullptr) {
        std::string err;
        EXPECT_TRUE(store.Open(dir.file("db"), kFixture, &err)) << err;
        CoreConfig c;
        c.deterministic = true;
        c.fault = fault;
        c.log = log.Fn();
        if (tune) tune(c);
        server = std::make_unique<CoreServer>(&store, c);
        EXPECT_TRUE(server->Listen("127.0.0.1", 0, &err)) << err;
        server->Start();
    }
    ~ServerFixture() { server->Stop(); }
};

}  // namespace

TEST(CoreServerTcp, RefusesNonLoopback) {
    CoreStore store;
    std::string err;
    ASSERT_TRUE(store.Open(":memory:", "", &err));
    CoreServer s(&store, CoreConfig());
    EXPECT_FALSE(s.Listen("10.1.2.3", 0, &err));
    EXPECT_FALSE(s.Listen("0.0.0.0", 0, &err));
}

TEST(CoreServerTcp, FiftyConcurrentClients) {
    ServerFixture sf;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; i++) {
        threads.emplace_back([&, i] {
            TestClient t(sf.server->Port());
            if (!t.Handshake(i % 2 ? 0xC0 : 0x40)) return;
            if (!t.Negotiate(i % 3 == 0 ? kMGPCryptCAST : i % 3 == 1 ? kMGPCryptLegacy : kMGPCryptNone)) return;
            if (!t.ReadChallenge()) return;
            tMGPMsg r{};
            const char* users[] = {"alice", "bob"};
            const char* pws[] = {"Wonder1and", "Builder42"};
            if (!LoginWith(t, users[i % 2], pws[i % 2], i % 2 ? 3 : 14, &r) || R16(r, 0) != 0) return;
            Opened desk, box, msg;
            if (!OpenAndRead(t, 0, 0xFFFF, &desk) || !OpenAndRead(t, uint16_t(desk.objId), 0, &box) ||
                !OpenAndRead(t, uint16_t(box.objId), 0, &msg))
                return;
            std::string subject = FieldText(msg.fields, 1001);
            if (subject != (i % 2 ? "Re: Lunch on Friday" : "Welcome to the demo")) return;
            t.Send(5, tMGPMsg{});
            tMGPMsg r5{};
            if (!t.Expect(5, &r5) || R16(r5, 0) != 0) return;
            good++;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 50);
    EXPECT_FALSE(sf.log.Has("malformed"));
}

// Twenty logged-in clients on one server each send 50 bytes of a frame that promises 412, then
// nothing: every one of them is closed at the idle limit, each one's log line with it.
TEST(CoreServerTcp, UnfinishedFramesOfManyClientsAllEndAtTheIdleLimit) {
    ServerFixture sf(CoreFault(), [](CoreConfig& c) { c.idleSeconds = 1; });
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<TestClient>(sf.server->Port()));
        TestClient& t = *clients.back();
        LoggedIn(t);
        std::vector<uint8_t> body(412, 0);
        std::string frame;
        t.capture = &frame;
        t.SendBody(9, body.data(), int(body.size()));
        t.capture = nullptr;
        t.SendRaw(frame.substr(0, 8 + 50));
    }
    int ended = 0;
    for (auto& t : clients) ended += t->SessionEnded(20000) ? 1 : 0;
    EXPECT_EQ(ended, kClients);
    std::lock_guard<std::mutex> g(sf.log.lock);
    EXPECT_EQ(std::count_if(sf.log.lines.begin(), sf.log.lines.end(),
                            [](const std::string& l) { return l.find("idle for 1 s") != std::string::npos; }),
              kClients);
}

// Each scripted fault gives the client the code it reports: a dropped or reordered link 1027,
// an error answer its code, a stall no answer (the client's wait expires: 1027).
TEST(CoreServerTcp, ScriptedFaults) {
    struct { const char* script; int want; } cases[] = {
        {"drop:5", 1027}, {"reorder:5", 1027}, {"error:5:1030", 1030}, {"stall:5", 1027},
    };
    for (auto& c : cases) {
        CoreFault f;
        ASSERT_TRUE(CoreFault::Parse(c.script, &f));
        ServerFixture sf(f);
        TestClient t(sf.server->Port());
        LoggedIn(t);  // handshake, 1201, 1000, 1002 and the login request: 5 frames
        tMGPMsg rec{};
        W16(rec, 0, 0);
        W16(rec, 2, 0xFFFF);
        t.Send(7, rec);
        int code = 0;
        tMGPMsg r{};
        int cls;
        bool reply;
        if (!t.Receive(&cls, &reply, &r, nullptr, c.want == 1027 && std::string(c.script).rfind("stall", 0) == 0 ? 300 : 3000)) {
            code = t.error;
        } else if (R16(r, 0) != 0) {
            code = R16(r, 0);
        } else {
            // Reordered: the next frame overtook the reply.
            if (!t.Receive(&cls, &reply, &r)) code = t.error;
        }
        EXPECT_EQ(code, c.want) << c.script;
    }
}

// Random bytes after a good login, in random slices: the session ends or goes on, never crashes,
// and the store still serves the demo data.
TEST(CoreBadInput, RandomBytesAfterLogin) {
    Fixture fx;
    fx.config.log = [](const std::string&) {};
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 200; round++) {
        TestClient t(&fx.store, fx.config);
        LoggedIn(t);
        std::string junk(size_t(next() % 3000), '\0');
        for (char& c : junk) c = char(next());
        if (round % 2) {  // a plausible header in front
            junk.insert(0, std::string("\xEA\xEA\x05", 3));
        }
        for (size_t off = 0; off < junk.size() && !t.SessionEnded(0);) {
            size_t n = std::min(junk.size() - off, size_t(1 + next() % 700));
            t.SendRaw(junk.substr(off, n));
            off += n;
        }
    }
    TestClient u(&fx.store, fx.config);
    LoggedIn(u);
    Opened o;
    ASSERT_TRUE(OpenAndRead(u, 0, 4, &o));
    EXPECT_EQ(FieldText(o.fields, 1001), "Welcome to the demo");
}

namespace {

// Key negotiation on the message seam: the client chooses None, no secret, only field 1000.
bool ChooseNoCipher(CoreSession& s) {
    tMGPMsg f{};
    W16(f, 0, uint16_t(-9));
    W16(f, 2, 1000);
    W16(f, 8, 6);
    const uint8_t none[] = {0x00, 0x0E, 0x80, 0x00, 0x00, 0x00};
    std::memcpy(f.b + 10, none, sizeof none);
    return s.Dispatch(9, false, f, 16);
}

// The user's proof of method 14 for the challenge, then the login request.
bool ProveAndLogIn(CoreSession& s, const std::string& challenge, const std::string& user, const std::string& pw) {
    std::string proof = CoreHMACHex("SHA512", CoreSHA512Hex(CoreUpper(user) + pw), challenge);
    tMGPMsg p{};
    W16(p, 0, uint16_t(-6));
    W16(p, 2, 1002);
    W16(p, 8, uint16_t(2 + proof.size()));
    p.b[11] = 122;
    std::memcpy(p.b + 12, proof.data(), proof.size());
    if (!s.Dispatch(9, false, p, int(12 + proof.size()))) return false;
    tMGPMsg login{};
    login.b[0] = uint8_t(user.size());
    std::memcpy(login.b + 1, user.data(), user.size());
    login.b[34] = 0x20 | 3;
    W16(login, 38, 14);
    return s.Dispatch(4, false, login, 40);
}

// The data messages (class 8) of one object and data type, joined; every chunk's length is kept.
std::string JoinedData(const std::vector<std::pair<int, tMGPMsg>>& sent, int16_t objId, uint16_t type,
                       std::vector<size_t>* chunks = nullptr) {
    std::string all;
    for (auto& [cls, r] : sent) {
        if (cls != 8 || int16_t(R16(r, 0)) != objId || R16(r, 2) != type) continue;
        size_t n = R16(r, 8) & 0x7FFF;
        all.append(reinterpret_cast<const char*>(r.b + 10), n);
        if (chunks) chunks->push_back(n);
    }
    return all;
}

}  // namespace

// The message-level seam for a link layer that frames and codes messages itself: decoded records
// in, reply-form records out, the key switch through the hook.
TEST(CoreMessageLink, NegotiateAndLoginWithoutFrames) {
    Fixture fx(13000);
    CoreSession s(&fx.store, fx.config, &fx.key, 3);
    std::vector<std::pair<int, tMGPMsg>> sent;
    std::vector<uint32_t> keyKinds;
    s.AttachMessageLink([&](int cls, const tMGPMsg& r, int) { sent.emplace_back(cls, r); },
                        [&](uint32_t kind, const uint8_t*, int sl, const uint8_t*, int rl) {
                            keyKinds.push_back(kind);
                            return sl == 16 && rl == 16;
                        });
    tMGPMsg early{};
    EXPECT_FALSE(CoreSession(&fx.store, fx.config, &fx.key, 4).Dispatch(7, false, early, 6));  // before the handshake
    s.HandshakeAnswered(1024);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 8);
    EXPECT_EQ(int16_t(R16(sent[0].second, 0)), -9);
    EXPECT_EQ(R16(sent[0].second, 2), 20);
    ASSERT_TRUE(ChooseNoCipher(s));
    ASSERT_EQ(keyKinds, std::vector<uint32_t>{kMGPCryptNone});
    ASSERT_EQ(sent.size(), 3u);  // key material, then the challenge
    EXPECT_EQ(int16_t(R16(sent[2].second, 0)), -6);
    std::vector<TestField> ch;
    ASSERT_TRUE(TestClient::ParseRecords(std::string(reinterpret_cast<char*>(sent[2].second.b + 10),
                                                     R16(sent[2].second, 8) & 0x7FFF), &ch));
    ASSERT_FALSE(ch.empty());
    std::string challenge = ch[0].value.substr(1, uint8_t(ch[0].value[0]));
    size_t before = sent.size();
    ASSERT_TRUE(ProveAndLogIn(s, challenge, "bob", "Builder42"));
    // The login reply, then the system profile on object -3 with the last-block bit.
    ASSERT_GE(sent.size(), before + 2);
    EXPECT_EQ(sent[before].first, 4);
    EXPECT_EQ(R16(sent[before].second, 0), 0);
    EXPECT_EQ(sent.back().first, 8);
    EXPECT_EQ(int16_t(R16(sent.back().second, 0)), -3);
    EXPECT_EQ(R16(sent.back().second, 2), 20);
    EXPECT_TRUE(R16(sent.back().second, 8) & 0x8000);
    EXPECT_TRUE(s.LoggedIn());
}

// A packet size with no room for data: the data still goes out in 64-byte pieces that fit the
// message, the last one marked, and arrives whole.
TEST(CoreMessageLink, TinyPacketSizeStillCarriesDataInPieces) {
    Fixture fx(13000);
    CoreSession s(&fx.store, fx.config, &fx.key, 3);
    std::vector<std::pair<int, tMGPMsg>> sent;
    s.AttachMessageLink([&](int cls, const tMGPMsg& r, int) { sent.emplace_back(cls, r); },
                        [](uint32_t, const uint8_t*, int, const uint8_t*, int) { return true; });
    s.HandshakeAnswered(5);
    ASSERT_TRUE(ChooseNoCipher(s));
    std::vector<TestField> ch;
    ASSERT_TRUE(TestClient::ParseRecords(JoinedData(sent, -6, 20), &ch));
    ASSERT_FALSE(ch.empty());
    ASSERT_TRUE(ProveAndLogIn(s, ch[0].value.substr(1, uint8_t(ch[0].value[0])), "alice", "Wonder1and"));
    ASSERT_TRUE(s.LoggedIn());
    sent.clear();
    tMGPMsg open{};
    W16(open, 0, 0);
    W16(open, 2, 4);
    ASSERT_TRUE(s.Dispatch(7, false, open, 6));
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].first, 7);
    ASSERT_EQ(R16(sent[0].second, 0), 0);
    int16_t objId = int16_t(R16(sent[0].second, 4));
    std::vector<size_t> chunks;
    std::vector<TestField> fields;
    ASSERT_TRUE(TestClient::ParseRecords(JoinedData(sent, objId, 20, &chunks), &fields));
    ASSERT_GT(chunks.size(), 1u);
    for (size_t i = 0; i + 1 < chunks.size(); i++) EXPECT_EQ(chunks[i], 64u) << "piece " << i;
    EXPECT_GT(chunks.back(), 0u);
    EXPECT_LE(chunks.back(), 64u);
    size_t lastFlags = 0;
    for (auto& [cls, r] : sent)
        if (cls == 8 && R16(r, 2) == 20) lastFlags = (lastFlags << 1) | (R16(r, 8) >> 15);
    EXPECT_EQ(lastFlags, 1u) << "only the last piece is marked last";
    bool subject = false;
    for (auto& f : fields) subject |= f.id == 1001 && f.value.find("Welcome to the demo") != std::string::npos;
    EXPECT_TRUE(subject);
}

// The scripted faults strike on the frame after the N-th (the handshake counts as the first).
TEST(CoreMessageLink, ScriptedFaultsCountTheFrames) {
    using A = CoreSession::FrameAction;
    struct {
        const char* script;
        std::vector<A> actions;
        std::vector<bool> reorder;  // ReorderSends after each frame
    } cases[] = {
        {"drop:2", {A::kDispatch, A::kDispatch, A::kEnd, A::kEnd}, {false, false, false, false}},
        {"stall:1", {A::kDispatch, A::kIgnore, A::kIgnore}, {false, false, false}},
        {"reorder:2", {A::kDispatch, A::kDispatch, A::kDispatch}, {false, false, true}},
        {"error:1:1030", {A::kDispatch, A::kDispatch}, {false, false}},
    };
    for (auto& c : cases) {
        Fixture fx;
        ASSERT_TRUE(CoreFault::Parse(c.script, &fx.config.fault));
        CoreSession s(&fx.store, fx.config, &fx.key, 1);
        for (size_t i = 0; i < c.actions.size(); i++) {
            EXPECT_EQ(s.FrameReceived(), c.actions[i]) << c.script << " frame " << i + 1;
            EXPECT_EQ(s.ReorderSends(), c.reorder[i]) << c.script << " frame " << i + 1;
        }
        if (c.actions.back() == A::kEnd) {
            EXPECT_TRUE(fx.log.Has("connection ends: scripted fault: drop after 2 frames"));
        }
        if (c.actions.back() == A::kIgnore) {
            EXPECT_TRUE(fx.log.Has("scripted fault: stall after 1 frames"));
        }
    }
}

// A window's worth of frames in one read (as a link sends them) is taken frame by frame.
TEST(CoreObjects, WindowOfFramesInOneRead) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened msg;
    ASSERT_TRUE(OpenAndRead(t, 0, 4, &msg));
    std::string batch;
    t.capture = &batch;
    for (int i = 0; i < 32; i++) {
        std::string v = "part " + std::to_string(i) + std::string(900, 'x');
        t.SendField(msg.objId, uint16_t(2000 + i), 122, v, -1);
    }
    t.capture = nullptr;
    ASSERT_GT(batch.size(), 32u * 900);
    t.SendRaw(batch);
    // Updates get no answer: a close of an object that is not open is answered after them.
    tMGPMsg c{};
    W16(c, 0, 999);
    t.Send(12, c);
    tMGPMsg r12{};
    ASSERT_TRUE(t.Expect(12, &r12)) << t.error;
    EXPECT_EQ(R16(r12, 0), 1005);
    EXPECT_FALSE(t.SessionEnded(0));
    EXPECT_EQ(fx.store.Fields(4).size(), 4u + 32u);
    EXPECT_EQ(fx.store.GetField(4, 2031, -1)->value.substr(0, 7), "part 31");
}

namespace {

// Logs alice in on a server's port (CAST, method 14).
bool LogInOn(TestClient& t, const std::string& user = "alice", const std::string& pw = "Wonder1and") {
    if (!t.Handshake(0x40) || !t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    tMGPMsg r{};
    return LoginWith(t, user, pw, 14, &r) && R16(r, 0) == 0;
}

void SendChunk(TestClient& t, int16_t objId, uint16_t field, uint32_t offset, const std::string& bytes) {
    tMGPMsg c{};
    W16(c, 0, uint16_t(objId));
    W16(c, 2, field);
    W16(c, 4, 0xFFFF);
    W32(c, 6, offset);
    W16(c, 10, uint16_t(bytes.size()));
    std::memcpy(c.b + 12, bytes.data(), bytes.size());
    t.Send(10, c);
}

// Field 1003 (index -1) of store object 4, read over a connection of its own.
std::string BodyOfObject4(uint16_t port) {
    TestClient r(port);
    if (!LogInOn(r)) return "<login failed>";
    Opened o;
    if (!OpenAndRead(r, 0, 4, &o)) return "<open failed>";
    for (auto& f : o.fields)
        if (f.id == 1003 && f.index == -1) return f.kind == 0 ? f.value.substr(1, uint8_t(f.value[0])) : f.value;
    return "<missing>";
}

std::string Pattern(size_t n, char first) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = char(first + i % 23);
    return s;
}

}  // namespace

// The desktop opens as the client's OpenDesktop asks for it: class 7 on the object id of the
// login reply with index -1. The older form {0, -1} still works.
TEST(CoreObjects, DesktopOpensFromTheLoginReplysObjectId) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    ASSERT_NE(t.ownObjId, 0);
    for (uint16_t parent : {t.ownObjId, uint16_t(0)}) {
        Opened desk;
        uint16_t code = 0xFFFF;
        ASSERT_TRUE(OpenAndRead(t, parent, 0xFFFF, &desk, &code)) << parent;
        EXPECT_EQ(code, 0) << parent;
        EXPECT_EQ(desk.type, 0) << parent;
        EXPECT_NE(desk.objId, int16_t(t.ownObjId));
        EXPECT_EQ(desk.childNames, (std::vector<std::string>{"Mailbox", "Projects", "Sent", "Drafts", "Trash"})) << parent;
    }
    // Index -1 on another open object opens that object again; an id that is not open is refused.
    Opened box, again;
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
    ASSERT_TRUE(OpenAndRead(t, uint16_t(box.objId), 0xFFFF, &again));
    EXPECT_EQ(again.type, 24);
    EXPECT_EQ(again.childNames, box.childNames);
    uint16_t code = 0;
    Opened none;
    ASSERT_TRUE(OpenAndRead(t, 4321, 0xFFFF, &none, &code));
    EXPECT_EQ(code, 1005);
}

// A stored empty password locks the account: no method logs in with it, not even with the proof
// an empty password gives.
TEST(CoreLogin, EmptyStoredPasswordNeverLogsIn) {
    zrtest::TempDir dir("coresrv-test");
    const std::string db = dir.file("store.db");
    {
        Fixture seed(13000, db);
    }
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    std::string sql = "UPDATE users SET password='', md5digest='" + CoreStore::MakeMD5Digest("bob", "") +
                      "' WHERE name='bob'";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    for (int method : {0, 3, 14, 7}) {
        Fixture fx(13000, db);
        tMGPMsg r{};
        ASSERT_TRUE(LegacyLogin(fx, "bob", "", method, &r)) << method;
        EXPECT_EQ(R16(r, 0), kCoreErrLoginRefused) << method;
        EXPECT_TRUE(fx.log.Has("the account has no password")) << method;
    }
}

// User ids and other client text cannot break or forge a log line.
TEST(CoreLogin, ClientTextInLogLinesIsEscaped) {
    Fixture fx(5909);
    TestClient t(&fx.store, fx.config);
    ASSERT_TRUE(t.Handshake(0x00));
    tMGPMsg r{};
    ASSERT_TRUE(t.Login("x\ncoresrv[9]: ", "pw", 0, 1, &r));
    EXPECT_EQ(R16(r, 0), kCoreErrLoginRefused);
    EXPECT_TRUE(fx.log.Has("login refused for \"x\\x0Acoresrv[9]: \""));
    std::lock_guard<std::mutex> g(fx.log.lock);
    for (auto& l : fx.log.lines) {
        for (char c : l) EXPECT_GE(uint8_t(c), 0x20) << l;
    }
    struct { std::string in, out; } cases[] = {
        {"plain", "plain"}, {"a\rb", "a\\x0Db"}, {"back\\slash", "back\\x5Cslash"},
        {std::string("nul\0x", 5), "nul\\x00x"}, {"\xC3\xA9t\xC3\xA9", "\\xC3\\xA9t\\xC3\\xA9"},
        {std::string(300, 'y'), std::string(200, 'y') + "..."},
    };
    for (auto& c : cases) EXPECT_EQ(CoreLogText(c.in), c.out) << c.out;
}

// Without a random source there is no keystream state, challenge or key material: the
// connection ends instead of running on predictable bytes.
TEST(CoreLogin, FailingRandomSourceEndsTheConnection) {
    Fixture fx;
    fx.config.deterministic = false;
    fx.config.randomSource = [](unsigned char*, int) { return 0; };
    TestClient t(&fx.store, fx.config);
    EXPECT_FALSE(t.Handshake(0xC0));
    EXPECT_TRUE(t.SessionEnded());
    EXPECT_TRUE(fx.log.WaitFor("no random bytes for the keystream state"));

    // The source fails only later: at the challenge after a key negotiation without cipher.
    static std::atomic<int> calls{0};
    calls = 0;
    Fixture later;
    later.config.deterministic = false;
    later.config.randomSource = [](unsigned char* p, int n) {
        if (calls++ >= 1) return 0;
        std::memset(p, 7, size_t(n));
        return 1;
    };
    TestClient u(&later.store, later.config);
    ASSERT_TRUE(u.Handshake(0x40));
    EXPECT_FALSE(u.Negotiate(kMGPCryptNone) && u.ReadChallenge());
    EXPECT_TRUE(later.log.WaitFor("no random bytes"));
}

// An object whose parent chain loops is refused, and the connection goes on.
TEST(CoreObjects, ParentChainThatLoopsIsRefused) {
    Fixture fx;
    std::string err;
    ASSERT_TRUE(fx.store.Seed("object 50 51 FOLDER a\nobject 51 50 FOLDER b\n", &err)) << err;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    for (uint16_t id : {50, 51}) {
        Opened o;
        uint16_t code = 0;
        ASSERT_TRUE(OpenAndRead(t, 0, id, &o, &code)) << id;
        EXPECT_EQ(code, 1005) << id;
    }
    EXPECT_TRUE(fx.log.Has("the parent chain of object 50 loops"));
    Opened ok;
    ASSERT_TRUE(OpenAndRead(t, 0, 4, &ok));
    EXPECT_EQ(ok.type, 4);
}

// A request shorter than its class needs ends the connection (it is not zero-filled and
// answered); a class of the table without a handler is still answered with 1017.
TEST(CoreBadInput, ShortRequestBodyEndsTheConnection) {
    // Without a cipher: a block cipher pads every body to whole blocks.
    auto logIn = [](TestClient& t) {
        tMGPMsg r{};
        ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptNone) && t.ReadChallenge());
        ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
        ASSERT_EQ(R16(r, 0), 0);
    };
    struct { int cls; int length; } cases[] = {{7, 4}, {12, 1}, {66, 20}, {4, 30}, {10, 8}, {63, 15}};
    for (auto& c : cases) {
        Fixture fx;
        TestClient t(&fx.store, fx.config);
        logIn(t);
        uint8_t body[64] = {0};
        if (c.cls == 63) body[14] = 5;  // a name of 5 bytes announced, none sent
        t.SendBody(uint8_t(c.cls), body, c.length);
        EXPECT_TRUE(t.SessionEnded()) << c.cls;
        EXPECT_TRUE(fx.log.WaitFor("request of class " + std::to_string(c.cls)) ||
                    fx.log.Has("open request of class 63")) << c.cls;
    }
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    logIn(t);
    tMGPMsg rec{};
    t.Send(65, rec);
    int cls = 0;
    bool reply = false;
    tMGPMsg r{};
    ASSERT_TRUE(t.Receive(&cls, &reply, &r));
    EXPECT_EQ(cls, 65);
    EXPECT_EQ(R16(r, 0), 1017);
}

// A long value sent as a field update plus chunks replaces the stored one only once it is
// complete: readers see the old value meanwhile, and a writer that vanishes halfway leaves it.
TEST(CoreObjects, ChunkedValueIsStoredWholeOrNotAtAll) {
    ServerFixture sf(CoreFault(), [](CoreConfig& c) { c.valueQuietMs = 60000; });
    const uint16_t port = sf.server->Port();
    const std::string before = BodyOfObject4(port);
    ASSERT_EQ(before, "Hello Alice, this desktop was seeded from the demo fixture.");
    const std::string body = Pattern(5000, 'A');
    {
        TestClient w(port);
        ASSERT_TRUE(LogInOn(w));
        Opened msg;
        ASSERT_TRUE(OpenAndRead(w, 0, 4, &msg));
        w.SendField(msg.objId, 1003, 0, std::string("\xff"), -1);
        for (size_t off = 0; off < 2500; off += 500) SendChunk(w, msg.objId, 1003, uint32_t(3 + off), body.substr(off, 500));
        // Another client still reads the old value, whole.
        EXPECT_EQ(BodyOfObject4(port), before);
        w.Close();  // vanishes halfway
        EXPECT_TRUE(sf.log.WaitFor("value of field 1003 not stored (2500 bytes received)"));
    }
    EXPECT_EQ(BodyOfObject4(port), before);
    {
        TestClient w(port);
        ASSERT_TRUE(LogInOn(w));
        Opened msg;
        ASSERT_TRUE(OpenAndRead(w, 0, 4, &msg));
        w.SendField(msg.objId, 1003, 0, std::string("\xff"), -1);
        for (size_t off = 0; off < body.size(); off += 1000) SendChunk(w, msg.objId, 1003, uint32_t(3 + off), body.substr(off, 1000));
        // The next request completes it.
        tMGPMsg c{};
        W16(c, 0, uint16_t(msg.objId));
        w.Send(12, c);
        tMGPMsg r{};
        ASSERT_TRUE(w.Expect(12, &r));
        EXPECT_EQ(R16(r, 0), 0);
    }
    EXPECT_EQ(BodyOfObject4(port), body);
}

// A field value is stored as its kind holds it: a short of two bytes, a long of four, a counted
// text (whole, also past the 255 its length byte can say when the record carries more). A value
// that does not fit its kind is refused with 1019 and the stored one stays.
TEST(CoreObjects, FieldValuesAreStoredAsTheirKindHoldsThemOrRefused) {
    ServerFixture sf;
    TestClient w(sf.server->Port());
    ASSERT_TRUE(LogInOn(w));
    Opened msg;
    ASSERT_TRUE(OpenAndRead(w, 0, 4, &msg));
    const std::string longText = Pattern(300, 't');
    struct Case {
        const char* name;
        uint16_t field, kind;
        std::string sent;
        bool stored;
        std::string kept;  // the stored value when stored
    } cases[] = {
        {"short of two bytes", 1100, 7, std::string("\x12\x34", 2), true, std::string("\x12\x34", 2)},
        {"long of four bytes", 1101, 14, std::string("\x00\x01\x02\x03", 4), true, std::string("\x00\x01\x02\x03", 4)},
        {"counted text", 1102, 0, std::string("\x05hello"), true, "hello"},
        {"text past 255 bytes", 1103, 0, "\xff" + longText, true, longText},
        {"short of four bytes", 1104, 7, std::string("\x00\x00\x12\x34", 4), false, ""},
        {"short of one byte", 1105, 7, std::string("\x12", 1), false, ""},
        {"long of two bytes", 1106, 14, std::string("\x12\x34", 2), false, ""},
        {"text whose length runs past the record", 1107, 0, std::string("\x0ahey"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.SendField(msg.objId, c.field, c.kind, c.sent, -1);
        tMGPMsg r{};
        if (!c.stored) {
            ASSERT_TRUE(w.Expect(9, &r));
            EXPECT_EQ(R16(r, 0), 1019);
            EXPECT_TRUE(sf.log.WaitFor("field " + std::to_string(c.field) + " refused"));
        }
        // A round trip: what was sent before it has been stored or refused.
        tMGPMsg q{};
        W16(q, 2, 4);
        w.Send(25, q);
        ASSERT_TRUE(w.Expect(25, &r));
        std::optional<CoreField> f = sf.store.GetField(4, c.field, -1);
        EXPECT_EQ(f.has_value(), c.stored);
        if (f && c.stored) {
            EXPECT_EQ(f->value, c.kept);
        }
    }
    EXPECT_FALSE(w.SessionEnded(0));
}

// A client that sends a whole value and then waits (no further message) has it stored once its
// connection has been quiet for a moment.
TEST(CoreObjects, ChunkedValueIsStoredAfterAQuietMoment) {
    ServerFixture sf(CoreFault(), [](CoreConfig& c) { c.valueQuietMs = 100; });
    const std::string body = Pattern(3000, 'a');
    TestClient w(sf.server->Port());
    ASSERT_TRUE(LogInOn(w));
    Opened msg;
    ASSERT_TRUE(OpenAndRead(w, 0, 4, &msg));
    w.SendField(msg.objId, 1003, 0, std::string("\xff"), -1);
    for (size_t off = 0; off < body.size(); off += 1000) SendChunk(w, msg.objId, 1003, uint32_t(3 + off), body.substr(off, 1000));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<CoreField> f;
    while (std::chrono::steady_clock::now() < until) {
        f = sf.store.GetField(4, 1003, -1);
        if (f && f->value == body) break;
        std::this_thread::yield();
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->value == body);
    EXPECT_FALSE(w.SessionEnded(0));
}

// A user's keep-alive (an empty class-48 message) is input: a link that sends nothing else stays
// open past the idle limit. Nothing answers it, and one that comes between the chunks of a value
// neither ends the value nor joins it.
TEST(CoreObjects, KeepAliveKeepsTheLinkAndLeavesAChunkedValueWhole) {
    ServerFixture sf(CoreFault(), [](CoreConfig& c) {
        c.valueQuietMs = 60000;
        c.idleSeconds = 1;
    });
    const std::string body = Pattern(4000, 'K');
    TestClient w(sf.server->Port());
    ASSERT_TRUE(LogInOn(w));
    Opened msg;
    ASSERT_TRUE(OpenAndRead(w, 0, 4, &msg));
    w.SendField(msg.objId, 1003, 0, std::string("\xff"), -1);
    tMGPMsg keepAlive{};
    for (size_t off = 0; off < body.size(); off += 1000) {
        SendChunk(w, msg.objId, 1003, uint32_t(3 + off), body.substr(off, 1000));
        w.Send(48, keepAlive);
    }
    // Quiet but for keep-alives, three times the idle limit: the link stays.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(w.SessionEnded(250));
        w.Send(48, keepAlive);
    }
    // The next request completes the value; its reply is the first message that comes.
    tMGPMsg c{};
    W16(c, 0, uint16_t(msg.objId));
    w.Send(12, c);
    tMGPMsg r{};
    ASSERT_TRUE(w.Expect(12, &r)) << w.error;
    EXPECT_EQ(R16(r, 0), 0);
    std::optional<CoreField> f = sf.store.GetField(4, 1003, -1);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->value == body);
    EXPECT_FALSE(sf.log.Has("idle for 1 s"));
}

// Chunks that do not continue the announced value are refused with 1019 and the value is dropped;
// a value may not pass 16 MiB.
TEST(CoreObjects, ChunksOutOfOrderOrTooLongAreRefused) {
    struct Case {
        const char* name;
        uint32_t secondOffset;  // the first chunk covers [3, 1003)
        uint16_t secondField;
    } cases[] = {{"hole", 1500, 1003}, {"overlap", 500, 1003}, {"other field", 1003, 1001}};
    for (auto& c : cases) {
        ServerFixture sf;
        const uint16_t port = sf.server->Port();
        const std::string before = BodyOfObject4(port);
        TestClient w(port);
        ASSERT_TRUE(LogInOn(w));
        Opened msg;
        ASSERT_TRUE(OpenAndRead(w, 0, 4, &msg));
        w.SendField(msg.objId, 1003, 0, std::string("\xff"), -1);
        SendChunk(w, msg.objId, 1003, 3, std::string(1000, 'q'));
        SendChunk(w, msg.objId, c.secondField, c.secondOffset, std::string(100, 'r'));
        tMGPMsg r{};
        ASSERT_TRUE(w.Expect(10, &r)) << c.name;
        EXPECT_EQ(R16(r, 0), 1019) << c.name;
        tMGPMsg close{};
        W16(close, 0, uint16_t(msg.objId));
        w.Send(12, close);
        ASSERT_TRUE(w.Expect(12, &r)) << c.name;
        EXPECT_EQ(BodyOfObject4(port), before) << c.name;
    }
    // The cap, at the message level: 16 MiB fit, one byte more does not.
    Fixture fx;
    std::vector<std::pair<int, tMGPMsg>> sent;
    CoreSession s(&fx.store, fx.config, &fx.key, 1);
    s.AttachMessageLink([&](int cls, const tMGPMsg& rec, int) { sent.push_back({cls, rec}); },
                        [](uint32_t, const uint8_t*, int, const uint8_t*, int) { return true; });
    s.HandshakeAnswered(1024);
    ASSERT_TRUE(ChooseNoCipher(s));
    std::vector<TestField> ch;
    ASSERT_TRUE(TestClient::ParseRecords(JoinedData(sent, -6, 20), &ch));
    ASSERT_TRUE(ProveAndLogIn(s, ch[0].value.substr(1, uint8_t(ch[0].value[0])), "alice", "Wonder1and"));
    tMGPMsg open{};
    W16(open, 2, 7);
    ASSERT_TRUE(s.Dispatch(7, false, open, 6));
    int16_t objId = -1;
    for (auto& [cls, rec] : sent)
        if (cls == 7) objId = int16_t(R16(rec, 4));
    ASSERT_GT(objId, 0);
    tMGPMsg upd{};
    W16(upd, 0, uint16_t(objId));
    W16(upd, 2, 1010);
    W16(upd, 4, 0xFFFF);
    W16(upd, 8, 2);
    upd.b[11] = 122;
    ASSERT_TRUE(s.Dispatch(9, false, upd, 12));
    tMGPMsg chunk{};
    W16(chunk, 0, uint16_t(objId));
    W16(chunk, 2, 1010);
    W16(chunk, 4, 0xFFFF);
    W16(chunk, 10, 1024);
    sent.clear();
    for (uint32_t off = 0; off < kCoreMaxFieldValue; off += 1024) {
        W32(chunk, 6, 2 + off);
        ASSERT_TRUE(s.Dispatch(10, false, chunk, 12 + 1024));
    }
    EXPECT_TRUE(sent.empty());
    W32(chunk, 6, 2 + uint32_t(kCoreMaxFieldValue));
    W16(chunk, 10, 1);
    ASSERT_TRUE(s.Dispatch(10, false, chunk, 13));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 10);
    EXPECT_EQ(R16(sent[0].second, 0), 1019);
    EXPECT_FALSE(fx.store.GetField(7, 1010, -1).has_value());
}

// Connections that do not log in are closed after the login time limit.
TEST(CoreServerTcp, SilentConnectionIsClosedAfterTheLoginLimit) {
    ServerFixture sf(CoreFault(), [](CoreConfig& c) { c.loginSeconds = 1; });
    TestClient silent(sf.server->Port());
    TestClient handshakeOnly(sf.server->Port());
    ASSERT_TRUE(handshakeOnly.Handshake(0x40));
    EXPECT_TRUE(silent.SessionEnded(5000));
    EXPECT_TRUE(handshakeOnly.SessionEnded(5000));
    EXPECT_TRUE(sf.log.Has("no login within 1 s"));
    // A client that logs in stays.
    TestClient t(sf.server->Port());
    ASSERT_TRUE(LogInOn(t));
    EXPECT_FALSE(t.SessionEnded(2500));
    Opened o;
    EXPECT_TRUE(OpenAndRead(t, 0, 4, &o));
}

// A server whose connections are all logged in and quiet sleeps until a time limit is due (the
// idle limit, ten minutes away) instead of waking every second; a limit that is due still ends
// its connection on time.
TEST(CoreServerTcp, QuietServerSleepsUntilATimeLimitIsDue) {
    ServerFixture sf(CoreFault(), [](CoreConfig& c) { c.loginSeconds = 2; });
    TestClient t(sf.server->Port());
    ASSERT_TRUE(LogInOn(t));
    Opened o;
    ASSERT_TRUE(OpenAndRead(t, 0, 4, &o));
    const int64_t before = sf.server->TimedWakes();
    // A measuring window, not a wait for an event: a once-a-second round shows three wakes here.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_LE(sf.server->TimedWakes() - before, 1);
    // A newcomer that stays silent is closed at its login limit, though the loop slept long.
    const auto start = std::chrono::steady_clock::now();
    TestClient silent(sf.server->Port());
    EXPECT_TRUE(silent.SessionEnded(6000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_TRUE(sf.log.Has("no login within 2 s"));
    EXPECT_FALSE(t.SessionEnded(0));
}

// Silent sockets beyond the caps push out the longest-waiting ones instead of locking real
// clients out: the cap per address and the overall one.
TEST(CoreServerTcp, SilentSocketsCannotLockClientsOut) {
    struct { int perAddress, total; const char* logPart; } cases[] = {
        {4, 100, "pushed out: too many connections waiting for a login from 127.0.0.1"},
        {100, 4, "pushed out: too many connections waiting for a login"},
    };
    for (auto& c : cases) {
        ServerFixture sf(CoreFault(), [&](CoreConfig& cfg) {
            cfg.maxWaitingPerAddress = c.perAddress;
            cfg.maxWaiting = c.total;
        });
        const uint16_t port = sf.server->Port();
        std::vector<std::unique_ptr<TestClient>> silent;
        for (int i = 0; i < 4; i++) silent.push_back(std::make_unique<TestClient>(port));
        // Once all four are counted, a real client comes.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sf.server->WaitingForLogin() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_EQ(sf.server->WaitingForLogin(), 4) << c.logPart;
        TestClient t(port);
        ASSERT_TRUE(LogInOn(t)) << c.logPart;
        EXPECT_TRUE(silent[0]->SessionEnded()) << c.logPart;
        EXPECT_FALSE(silent[1]->SessionEnded(0)) << c.logPart;
        EXPECT_TRUE(sf.log.Has(c.logPart)) << c.logPart;
        // The server counts the login just after its reply went out.
        until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sf.server->WaitingForLogin() != 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_EQ(sf.server->WaitingForLogin(), 3) << c.logPart;
        Opened o;
        EXPECT_TRUE(OpenAndRead(t, 0, 4, &o)) << c.logPart;
    }
}

// One loop serves every connection: the server's threads do not grow with its connections, and a
// client that stops reading holds up neither the loop nor the others.
TEST(CoreServerTcp, OneLoopForAllConnectionsAndNoStallBehindASlowReader) {
    auto threads = [] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
        return n;
    };
    ServerFixture sf;
    const uint16_t port = sf.server->Port();
    const int before = threads();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 40; i++) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(LogInOn(*clients.back())) << i;
    }
    EXPECT_EQ(sf.server->ActiveConnections(), 40);
    EXPECT_EQ(threads(), before);
    // The slow reader stores a 256 KiB value, asks for it 80 times (far more than the socket
    // buffers hold) and reads none of it for now.
    TestClient slow(port);
    ASSERT_TRUE(LogInOn(slow));
    Opened msg;
    ASSERT_TRUE(OpenAndRead(slow, 0, 4, &msg));
    const std::string big = Pattern(256 * 1024, 'a');
    slow.SendField(msg.objId, 1010, 122, std::string(), -1);
    for (size_t off = 0; off < big.size(); off += 1000)
        SendChunk(slow, msg.objId, 1010, uint32_t(2 + off), big.substr(off, 1000));
    tMGPMsg q{};
    W16(q, 0, uint16_t(msg.objId));
    W16(q, 2, 1);
    W16(q, 12, 1010);
    W16(q, 22, 1010);
    for (int i = 0; i < 80; i++) slow.Send(66, q);
    // All forty ask at once: the slow reader must not go unread for longer than the server's
    // send time-out, however slow this machine answers each of them.
    for (auto& c : clients) SendOpen(*c, 0, 4);
    for (size_t i = 0; i < clients.size(); i++) {
        Opened o;
        ASSERT_TRUE(ReadOpen(*clients[i], &o)) << i;
        EXPECT_EQ(FieldText(o.fields, 1001), "Welcome to the demo");
    }
    // The slow reader's replies are all there, in order, once it reads.
    for (int i = 0; i < 80; i++) {
        std::vector<TestField> fs;
        ASSERT_TRUE(slow.ReadStream(msg.objId, &fs)) << i;
        ASSERT_EQ(fs.size(), 1u) << i;
        EXPECT_EQ(fs[0].id, 1010);
        EXPECT_TRUE(fs[0].value == big) << i;
        tMGPMsg r{};
        ASSERT_TRUE(slow.Expect(8, &r)) << i;
        ASSERT_TRUE(slow.Expect(66, &r)) << i;
    }
}

namespace {

// Reads an open reply of class cls and the new object's data up to the end-of-data marker.
bool ReadOpened(TestClient& t, int cls, Opened* o, uint16_t* code = nullptr) {
    tMGPMsg r{};
    if (!t.Expect(cls, &r)) return false;
    if (code) *code = R16(r, 0);
    if (R16(r, 0) != 0) return true;
    o->objId = int16_t(R16(r, 4));
    o->type = r.b[2];
    std::string item;
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d) || int16_t(R16(d, 0)) != o->objId) return false;
        uint16_t type = R16(d, 2);
        if (type == 24) break;
        if ((type == 44 || type == 20) && int16_t(R16(d, 4)) == -1)
            item.append(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF);
    }
    return TestClient::ParseRecords(item, &o->fields);
}

// Sends a request of 16-bit words and reads its one-record answer in the same class.
uint16_t Request(TestClient& t, int cls, std::initializer_list<std::pair<int, uint16_t>> words, int16_t* second = nullptr) {
    tMGPMsg rec{};
    for (auto& [offset, value] : words) W16(rec, offset, value);
    t.Send(cls, rec);
    tMGPMsg r{};
    if (!t.Expect(cls, &r)) return 0xFFFF;
    if (second) *second = int16_t(R16(r, 2));
    return R16(r, 0);
}

std::vector<std::string> ChildNames(CoreStore& store, int64_t parent) {
    std::vector<std::string> out;
    for (auto& c : store.Children(parent)) out.push_back(c.name);
    return out;
}

}  // namespace

TEST(CoreWrites, SystemProfileOpensUnsolicitedOnRequest) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    EXPECT_EQ(FieldText(t.profile, 7001), "alice");
    tMGPMsg rec{};
    t.Send(46, rec);
    Opened p;
    ASSERT_TRUE(ReadOpened(t, 60, &p)) << t.error;
    EXPECT_EQ(p.type, 17);
    EXPECT_GE(p.objId, 10);
    std::string cid;
    for (auto& f : p.fields)
        if (f.id == 7006) cid = f.value;
    EXPECT_EQ(cid, std::string("\x00\x00\x03\xe9", 4));  // 1001
    // The profile is the server's: it is read, never written.
    t.SendField(p.objId, 7006, 14, std::string("\0\0\0\1", 4), -1);
    tMGPMsg r{};
    ASSERT_TRUE(t.Expect(9, &r));
    EXPECT_EQ(R16(r, 0), 1019);
}

TEST(CoreWrites, CopyLinkReorderReplyAndForward) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened box, projects;
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
    ASSERT_TRUE(OpenAndRead(t, 0, 3, &projects));
    const uint16_t b = uint16_t(box.objId), p = uint16_t(projects.objId);
    // Copy "Welcome to the demo" (row 0) with its body and attachment into Projects. This
    // connection has Projects open: its listing learns the new row before the answer, which
    // names the copy's item id (high word at 4, low word at 6).
    tMGPMsg req{};
    for (auto [offset, value] : {std::pair<int, uint16_t>{0, b}, {2, 0}, {4, p}, {6, 0xFFFF}, {8, 1}})
        W16(req, offset, value);
    t.Send(16, req);
    tMGPMsg answer{};
    int cls = 0, updates = 0;
    bool isReply = false;
    while (updates < 100 && t.Receive(&cls, &isReply, &answer) && cls != 16) updates++;
    ASSERT_EQ(cls, 16);
    EXPECT_EQ(R16(answer, 0), 0);
    EXPECT_GT(updates, 0);
    std::optional<int64_t> copy = fx.store.FindChildByName(3, "Welcome to the demo");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(uint32_t(R16(answer, 4)) << 16 | R16(answer, 6), uint32_t(*copy));
    EXPECT_NE(*copy, 4);
    EXPECT_EQ(fx.store.Data(*copy, 6), fx.store.Data(4, 6));
    EXPECT_EQ(ChildNames(fx.store, *copy), std::vector<std::string>{"agenda.txt"});
    // Link "Lunch on Friday" (row 1): the new entry opens its source's fields.
    EXPECT_EQ(Request(t, 17, {{0, b}, {2, 1}, {4, p}, {6, 0xFFFF}, {8, 1}, {18, 1}}), 0);
    size_t linkRow = fx.store.Children(3).size() - 1;
    Opened linked;
    ASSERT_TRUE(OpenAndRead(t, p, uint16_t(linkRow), &linked));
    EXPECT_EQ(FieldText(linked.fields, 1001), "Lunch on Friday");
    // Reorder within the mailbox: row 1 to position 0.
    EXPECT_EQ(Request(t, 15, {{0, b}, {2, 1}, {4, b}, {6, 0}, {8, 1}, {18, 2}}), 0);
    EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Lunch on Friday", "Welcome to the demo"}));
    // Reply to row 0 (class 25 {container, Index, type, form}); forward row 1 (class 24).
    tMGPMsg rec{};
    W16(rec, 0, b);
    W16(rec, 2, 0);
    W16(rec, 4, 1);
    W16(rec, 6, 0);
    t.Send(25, rec);
    Opened reply;
    ASSERT_TRUE(ReadOpened(t, 7, &reply)) << t.error;
    EXPECT_EQ(FieldText(reply.fields, 1001), "Re: Lunch on Friday");
    W16(rec, 2, 1);
    t.Send(24, rec);
    Opened forward;
    ASSERT_TRUE(ReadOpened(t, 7, &forward)) << t.error;
    EXPECT_EQ(FieldText(forward.fields, 1001), "Fw: Welcome to the demo");
    std::optional<int64_t> fw = fx.store.FindChildByName(2, "Fw: Welcome to the demo");
    ASSERT_TRUE(fw.has_value());
    EXPECT_EQ(fx.store.Data(*fw, 6), fx.store.Data(4, 6));
    EXPECT_EQ(ChildNames(fx.store, *fw), std::vector<std::string>{"agenda.txt"});
}

// A link's row names what it links (field 8200, the source's store number), so that a client can
// tell two links apart and find the link of a given folder without opening it.
TEST(CoreWrites, LinkRowCarriesItsSource) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened box, projects;
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
    ASSERT_TRUE(OpenAndRead(t, 0, 3, &projects));
    const uint16_t b = uint16_t(box.objId), p = uint16_t(projects.objId);
    std::optional<int64_t> source = fx.store.FindChildByName(2, "Lunch on Friday");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(Request(t, 17, {{0, b}, {2, 1}, {4, p}, {6, 0xFFFF}, {8, 1}, {18, 1}}), 0);
    int64_t link = fx.store.Children(3).back().id;
    ASSERT_NE(link, *source);
    std::string number;
    for (const CoreField& f : fx.store.RowFields(link))
        if (f.id == 8200) number = f.value;
    ASSERT_EQ(number.size(), 4u);
    const uint8_t* n = reinterpret_cast<const uint8_t*>(number.data());
    EXPECT_EQ(uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3], uint32_t(*source));
    // An ordinary row carries no such field.
    for (const CoreField& f : fx.store.RowFields(*source)) EXPECT_NE(f.id, 8200);
}

TEST(CoreWrites, RefusedWritesLeaveTheStoreAsItWas) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened desk, box;
    ASSERT_TRUE(OpenAndRead(t, 0, 0xFFFF, &desk));
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
    const uint16_t d = uint16_t(desk.objId), b = uint16_t(box.objId);
    struct {
        const char* what;
        int cls;
        std::initializer_list<std::pair<int, uint16_t>> words;
        uint16_t code;
    } cases[] = {
        {"move the mailbox into itself", 15, {{0, d}, {2, 0}, {4, b}, {6, 0xFFFF}, {8, 1}}, 1019},
        {"delete the desktop", 11, {{0, d}, {2, 0xFFFF}, {4, 1}}, 1017},
        {"delete a row that is not there", 11, {{0, b}, {2, 9}, {4, 7}}, 1005},
        {"delete through an ObjID that is not open", 11, {{0, 999}, {2, 0}, {4, 7}}, 1005},
        {"copy from an ObjID that is not open", 16, {{0, 999}, {2, 0}, {4, b}, {6, 0xFFFF}, {8, 1}}, 1005},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Request(t, c.cls, c.words), c.code);
    }
    EXPECT_EQ(ChildNames(fx.store, 1), (std::vector<std::string>{"Mailbox", "Projects", "Sent", "Drafts", "Trash"}));
    EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Welcome to the demo", "Lunch on Friday"}));
    // A copy into one's own subtree is refused too: the tree stays a tree.
    EXPECT_EQ(Request(t, 16, {{0, d}, {2, 0}, {4, b}, {6, 0xFFFF}, {8, 1}}), 1019);
    EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Welcome to the demo", "Lunch on Friday"}));
}

TEST(CoreWrites, NewItemUploadAndDataAtOffsets) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened projects;
    ASSERT_TRUE(OpenAndRead(t, 0, 3, &projects));
    // Class 21: a new file in the container, answered {0, new ObjID, 12, size} and its data.
    tMGPMsg rec{};
    W16(rec, 2, uint16_t(projects.objId));
    W16(rec, 4, 0xFFFF);
    const char name[] = "notes.bin";
    rec.b[128] = sizeof name - 1;
    std::memcpy(rec.b + 129, name, sizeof name - 1);
    t.Send(21, rec);
    tMGPMsg r{};
    ASSERT_TRUE(t.Expect(21, &r));
    ASSERT_EQ(R16(r, 0), 0);
    EXPECT_EQ(R16(r, 4), 12);
    int16_t file = int16_t(R16(r, 2));
    for (tMGPMsg d{}; t.Expect(8, &d) && R16(d, 2) != 24;) {
    }
    // Upload chunks of fork 12: {ObjID, 12, 0, length | end, data}; stored whole at the end mark.
    std::string fork;
    for (int i = 0; i < 3; i++) {
        std::string piece(700, char('A' + i));
        fork += piece;
        tMGPMsg c{};
        W16(c, 0, uint16_t(file));
        W16(c, 2, 12);
        W16(c, 6, uint16_t(piece.size() | (i == 2 ? 0x8000 : 0)));
        std::memcpy(c.b + 8, piece.data(), piece.size());
        t.Send(10, c);
    }
    std::optional<int64_t> id = fx.store.FindChildByName(3, "notes.bin");
    ASSERT_TRUE(id.has_value());
    // Data at offsets (class 10 {ObjID, 6, index, u32 offset, u16 length, bytes}): a write at an
    // offset keeps what lies before it; one past the end is refused.
    auto chunk = [&](uint32_t offset, const std::string& bytes) {
        tMGPMsg c{};
        W16(c, 0, uint16_t(file));
        W16(c, 2, 6);
        W16(c, 4, 0xFFFF);
        W32(c, 6, offset);
        W16(c, 10, uint16_t(bytes.size()));
        std::memcpy(c.b + 12, bytes.data(), bytes.size());
        t.Send(10, c);
    };
    chunk(0, "Hello, ");
    chunk(7, "world");
    Opened again;  // any other message completes the write
    ASSERT_TRUE(OpenAndRead(t, uint16_t(projects.objId), 0xFFFF, &again));
    EXPECT_EQ(fx.store.Data(*id, 12), fork);
    EXPECT_EQ(fx.store.Data(*id, 6), "Hello, world");
    chunk(5, "!");
    ASSERT_TRUE(OpenAndRead(t, uint16_t(projects.objId), 0xFFFF, &again));
    EXPECT_EQ(fx.store.Data(*id, 6), "Hello!");
    chunk(100, "x");
    ASSERT_TRUE(t.Expect(10, &r));
    EXPECT_EQ(R16(r, 0), 1019);
    EXPECT_EQ(fx.store.Data(*id, 6), "Hello!");
    EXPECT_TRUE(fx.log.Has("past the 6 bytes held"));
    // Class 9 with a data type replaces bytes inside the data, growing it past its end; the rest
    // stays.
    auto replace = [&](uint32_t offset, const std::string& bytes) {
        tMGPMsg c{};
        W16(c, 0, uint16_t(file));
        W16(c, 2, 6);
        W16(c, 4, 0xFFFF);
        W32(c, 6, offset);
        W16(c, 10, uint16_t(bytes.size()));
        std::memcpy(c.b + 12, bytes.data(), bytes.size());
        t.Send(9, c);
    };
    replace(0, "J");
    replace(4, "y there");
    ASSERT_TRUE(OpenAndRead(t, uint16_t(projects.objId), 0xFFFF, &again));
    EXPECT_EQ(fx.store.Data(*id, 6), "Jelly there");
    replace(50, "z");
    ASSERT_TRUE(t.Expect(9, &r));
    EXPECT_EQ(R16(r, 0), 1019);
    EXPECT_EQ(fx.store.Data(*id, 6), "Jelly there");
}

namespace {

// A path open (class 68): start (parent ObjID, index), then names, as packed attributes
// {id, length, type, value}, big-endian, from byte 4.
void SendPathOpen(TestClient& t, int16_t parent, int16_t index, const std::vector<std::string>& names) {
    tMGPMsg rec{};
    int at = 4;
    auto put = [&](uint16_t id, uint16_t type, const std::string& value) {
        std::string v = type == 0 ? std::string(1, char(value.size())) + value : value;
        uint8_t* p = rec.b + at;
        p[0] = uint8_t(id >> 8), p[1] = uint8_t(id);
        p[2] = uint8_t((v.size() + 2) >> 8), p[3] = uint8_t(v.size() + 2);
        p[4] = uint8_t(type >> 8), p[5] = uint8_t(type);
        std::memcpy(p + 6, v.data(), v.size());
        at += 6 + int(v.size());
    };
    put(1000, 7, std::string{char(uint16_t(parent) >> 8), char(parent)});
    put(1001, 7, std::string{char(uint16_t(index) >> 8), char(index)});
    for (auto& n : names) put(1003, 0, n);
    W16(rec, 0, uint16_t(at - 4));
    W16(rec, 2, 1);
    t.Send(68, rec);
}

// Reads a class-68 open reply and the listing that follows; the names of the children in order.
bool ReadPathOpen(TestClient& t, std::vector<std::string>* names, uint16_t* code) {
    tMGPMsg r{};
    if (!t.Expect(68, &r)) return false;
    *code = R16(r, 0);
    if (*code != 0) return true;
    int16_t id = int16_t(R16(r, 12));
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d) || int16_t(R16(d, 0)) != id) return false;
        uint16_t type = R16(d, 2);
        if (type == 24) return true;
        if (type == 4 || type == 5) {
            const uint8_t* p = d.b + 10;
            for (int i = 0; i < R16(d, 8); i++) {
                tMGPItemHeader h{};
                p = UnpackItemHeader(&h, p, d.b + 623);
                if (!p) return false;
                names->emplace_back(reinterpret_cast<char*>(h.name + 1), h.name[0]);
            }
        }
    }
}

}  // namespace

// Fifty clients log in at once (the gateway account among them) and list folders through
// typed-folder and path opens; every reply arrives, in the order of the requests.
TEST(CoreServerTcp, FiftyClientsListFoldersInOrder) {
    ServerFixture sf;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    std::mutex failLock;
    std::vector<std::string> failures;
    for (int i = 0; i < 50; i++) {
        threads.emplace_back([&, i] {
            auto fail = [&](const std::string& why) {
                std::lock_guard<std::mutex> g(failLock);
                failures.push_back(std::to_string(i) + ": " + why);
            };
            TestClient t(sf.server->Port());
            if (!t.Handshake(0x40) || !t.Negotiate(i % 2 ? kMGPCryptLegacy : kMGPCryptCAST) || !t.ReadChallenge())
                return fail("handshake");
            tMGPMsg r{};
            bool gateway = i % 5 == 0;
            if (!LoginWith(t, gateway ? "zaruvevu" : "alice", gateway ? "Gate-Way-1" : "Wonder1and", 14, &r) ||
                R16(r, 0) != 0)
                return fail("login");
            if (gateway) {
                // The server's opens of the gateway's desktop, mailbox and monitor come first.
                for (int k = 0; k < 3; k++) {
                    int c;
                    bool reply;
                    tMGPMsg q{};
                    if (!t.Receive(&c, &reply, &q) || reply || (c != 63 && c != 7)) return fail("server open");
                }
            }
            // Typed folder, then two path opens, then the first again; each answered in turn.
            struct Step {
                int16_t parent, index;
                std::vector<std::string> names, expect;
            };
            std::vector<Step> steps = gateway
                ? std::vector<Step>{{1, 12, {"Filters"},
                                     {"Filters", "Lists.blocked", "Rules.default", "Rules.MailRules", "Rules.SMTPDebug",
                                      "Rules.AttachBlock", "Rules.RSSFeedBlock"}},
                                    {1, 17, {"demo.example"},
                                     {"en", "docs", ".templates", "fr", "index.html", "readme.txt", "big.bin", "logo.png",
                                      "news.xml"}},
                                    {1, 14, {}, {"en", "pictures.mg"}}}
                : std::vector<Step>{{1, 1, {}, {"Welcome to the demo", "Lunch on Friday"}},
                                    {0, -1, {"Projects"}, {"Project plan", "Budget"}},
                                    {0, -1, {}, {"Mailbox", "Projects", "Sent", "Drafts", "Trash"}}};
            for (auto& s : steps) SendPathOpen(t, s.parent, s.index, s.names);
            for (auto& s : steps) {
                std::vector<std::string> names;
                uint16_t code = 0xFFFF;
                if (!ReadPathOpen(t, &names, &code) || code != 0) return fail("path open " + std::to_string(code));
                if (names != s.expect) {
                    std::string got;
                    for (const std::string& n : names) got += " \"" + n + "\"";
                    return fail("listing of " + std::to_string(s.index) + ":" + got);
                }
            }
            t.Send(5, tMGPMsg{});
            if (!t.Expect(5, &r) || R16(r, 0) != 0) return fail("logout");
            good++;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 50);
    for (auto& f : failures) ADD_FAILURE() << f;
}

// Writes and path opens whose bodies lie about their own lengths end the connection with a log
// line; the store is untouched.
TEST(CoreBadInput, MalformedWritesAndPathsEndTheConnection) {
    struct {
        const char* what;
        int cls;
        std::vector<uint8_t> body;
        const char* line;
    } cases[] = {
        // Attributes of 6 bytes announced, the one inside claims 40 bytes of value.
        {"path attribute past its area", 68, {0, 6, 0, 1, 0x03, 0xEB, 0, 40, 0, 0}, "malformed attribute"},
        // The attribute area claims more than the body holds.
        {"path area past the body", 68, {0x02, 0, 0, 1, 0, 0}, "attributes run past"},
        // An upload chunk of fork 12 claiming 500 bytes in a 16-byte body.
        {"upload chunk longer than its body", 10, {0, 10, 0, 12, 0, 0, 0x01, 0xF4, 1, 2, 3, 4, 5, 6, 7, 8}, "malformed upload chunk"},
        // A body chunk of data type 6 claiming 300 bytes.
        {"data chunk longer than its body", 10, {0, 10, 0, 6, 0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0x2C, 1, 2, 3, 4}, "malformed data chunk"},
        {"short move record", 15, {0, 10, 0, 0, 0, 10}, "short body"},
        // Only an upload chunk may be as short as its 8-byte head.
        {"data chunk without its length", 10, {0, 10, 0, 6, 0, 0, 0, 0}, "short body (8 bytes, needs 12)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        TestClient t(&fx.store, fx.config);
        tMGPMsg r{};
        ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptNone) && t.ReadChallenge());
        ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
        Opened box;
        ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
        ASSERT_EQ(box.objId, 10);  // the chunks above name ObjID 10
        t.SendBody(uint8_t(c.cls), c.body.data(), int(c.body.size()));
        EXPECT_TRUE(t.SessionEnded());
        EXPECT_TRUE(fx.log.WaitFor(c.line));
        EXPECT_EQ(fx.store.Data(2, 6), std::nullopt);
        EXPECT_EQ(fx.store.Children(2).size(), 2u);
    }
}

// An empty last chunk ends a fork: an empty resource fork is stored and the connection goes on.
TEST(CoreBadInput, AnEmptyLastUploadChunkStoresAnEmptyFork) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    tMGPMsg r{};
    ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptNone) && t.ReadChallenge());
    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
    Opened box;
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
    ASSERT_EQ(box.objId, 10);
    const uint8_t chunk[] = {0, 10, 0, 13, 0, 0, 0x80, 0};
    t.SendBody(10, chunk, int(sizeof chunk));
    t.Send(5, tMGPMsg{});
    ASSERT_TRUE(t.Expect(5, &r));
    EXPECT_EQ(R16(r, 0), 0);
    EXPECT_EQ(fx.store.Data(2, 13), std::optional<std::string>(""));
}

// Bob's desktop in the demo seed: a calendar (a conference of subtype 21) with an event, a user
// list, a directory and a chat beside the mailbox; the open reply carries the subtype.
TEST(CoreObjects, DemoCalendarUserListDirectoryAndChat) {
    Fixture fx;
    TestClient t(&fx.store, fx.config);
    ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge());
    tMGPMsg r{};
    ASSERT_TRUE(LoginWith(t, "bob", "Builder42", 14, &r));
    ASSERT_EQ(R16(r, 0), 0);
    Opened desk;
    ASSERT_TRUE(OpenAndRead(t, 0, 0xFFFF, &desk));
    EXPECT_EQ(desk.childNames, (std::vector<std::string>{"Mailbox", "Calendar", "Sent", "Drafts", "Trash", "Users", "Directory",
                                                    "Lunch chat"}));
    struct {
        uint16_t store;
        uint8_t type, subtype;
    } cases[] = {{13, 1, 21}, {15, 9, 0}, {18, 7, 0}, {22, 14, 0}, {14, 4, 0}};
    for (auto& c : cases) {
        tMGPMsg rec{};
        W16(rec, 2, c.store);
        t.Send(7, rec);
        ASSERT_TRUE(t.Expect(7, &r));
        ASSERT_EQ(R16(r, 0), 0) << c.store;
        EXPECT_EQ(r.b[2], c.type) << c.store;
        EXPECT_EQ(r.b[3], c.subtype) << c.store;
        for (tMGPMsg d{}; t.Expect(8, &d) && R16(d, 2) != 24;) {
        }
    }
    Opened event;
    ASSERT_TRUE(OpenAndRead(t, 0, 14, &event));
    EXPECT_EQ(FieldText(event.fields, 1001), "Team meeting");
}

// A hex field of the fixture is decoded with the checked decoder: a stray character or an odd
// digit refuses the fixture with a message instead of ending the program.
TEST(CoreFixture, HexFieldsAreChecked) {
    zrtest::TempDir tmp("corefix");
    struct Case {
        const char* value;
        bool ok;
    } cases[] = {{"00ff10", true}, {"0g", false}, {"abc", false}};
    for (const Case& c : cases) {
        std::string path = tmp / "f.txt";
        std::ofstream(path) << "user alice pw 1\nobject 1 0 DESKTOP Desk\nfield 1 1001 -1 hex " << c.value << "\n";
        CoreStore store;
        std::string err;
        EXPECT_EQ(store.Open(":memory:", path, &err), c.ok) << c.value << " " << err;
        if (!c.ok) {
            EXPECT_NE(err.find("bad hexadecimal value"), std::string::npos) << err;
        }
    }
}

namespace {

// Opens a file of alice's "Projects" folder by path; the file's ObjID, -1 when the open fails.
int16_t OpenProjectFile(TestClient& t, const std::string& name) {
    SendPathOpen(t, 0, -1, {"Projects", name});
    tMGPMsg r{};
    if (!t.Expect(68, &r) || R16(r, 0) != 0) return -1;
    return int16_t(R16(r, 12));
}

// The fork records of a file's open: every data byte, how many records carried the last-record
// flag and whether the last data record carried it.
struct ForkTrace {
    std::string bytes;
    int flagged = 0;
    bool lastFlagged = false;
    bool ended = false;  // the open's end of data came
};

bool ReadForkRecord(TestClient& t, int16_t id, ForkTrace* trace, int* cls) {
    tMGPMsg d{};
    bool reply = false;
    if (!t.Receive(cls, &reply, &d)) return false;
    if (*cls != 8 || int16_t(R16(d, 0)) != id) return true;
    uint16_t type = R16(d, 2), word = R16(d, 8);
    if (type == 24) trace->ended = true;
    if (type != 12) return true;
    trace->bytes.append(reinterpret_cast<char*>(d.b + 10), word & 0x7FFF);
    trace->lastFlagged = (word & 0x8000) != 0;
    if (trace->lastFlagged) trace->flagged++;
    return true;
}

// Asks for the bytes of the open file's data fork from..to (a data request with a range).
void SendForkRange(TestClient& t, int16_t id, uint64_t from, uint64_t to) {
    tMGPMsg range{};
    W16(range, 0, uint16_t(id));
    W16(range, 2, 1);
    std::memcpy(range.b + 4, &from, 8);
    W16(range, 12, 12);
    std::memcpy(range.b + 14, &to, 8);
    W16(range, 22, 12);
    t.Send(66, range);
}

std::string ModPattern(size_t from, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char((from + i) % 251);
    return s;
}

}  // namespace

// A data fork larger than one turn's share follows its open in pieces: every byte in order, one
// last-record flag on the last piece, then the end of data.
TEST(CoreFileForks, ALargeForkFollowsItsOpenWhole) {
    ServerFixture sf;
    std::string err;
    constexpr size_t kSize = (3u << 20) + 17;
    ASSERT_TRUE(sf.store.Seed("object 900 3 FILE big.bin\ndata 900 12 pattern " + std::to_string(kSize) + "\n", &err))
        << err;
    TestClient t(sf.server->Port());
    tMGPMsg r{};
    ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge());
    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
    ASSERT_EQ(R16(r, 0), 0);
    int16_t id = OpenProjectFile(t, "big.bin");
    ASSERT_GE(id, 0);
    ForkTrace trace;
    int cls = 0;
    while (!trace.ended) ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls));
    ASSERT_EQ(trace.bytes.size(), kSize);
    EXPECT_TRUE(trace.bytes == ModPattern(0, kSize));
    EXPECT_EQ(trace.flagged, 1);
    EXPECT_TRUE(trace.lastFlagged);
    // The connection goes on serving requests afterwards.
    t.Send(18, tMGPMsg{});
    ASSERT_TRUE(t.Expect(18, &r));
}

// A file may hold up to the store's largest size and no more: a seed of 100 MB and one of
// exactly the limit are taken, one byte more is refused; the 100 MB file opens, and a range at its
// end comes exactly.
TEST(CoreFileForks, AHundredMegabyteFileIsKeptAndReadToItsEnd) {
    struct SizeCase {
        uint64_t size;
        bool taken;
    };
    const SizeCase kSizes[] = {{100u << 20, true}, {kCoreMaxFileBytes, true}, {kCoreMaxFileBytes + 1, false}};
    for (const SizeCase& c : kSizes) {
        CoreStore probe;
        std::string err;
        ASSERT_TRUE(probe.Open(":memory:", "", &err)) << err;
        EXPECT_EQ(probe.Seed("object 900 3 FILE sized.bin\ndata 900 12 pattern " + std::to_string(c.size) + "\n", &err),
                  c.taken)
            << c.size << ": " << err;
        if (c.taken) EXPECT_EQ(probe.DataSize(900, 12), c.size);
    }
    ServerFixture sf;
    std::string err;
    constexpr size_t kSize = 100u << 20;
    ASSERT_TRUE(sf.store.Seed("object 900 3 FILE hundred.bin\ndata 900 12 pattern " + std::to_string(kSize) + "\n", &err))
        << err;
    TestClient t(sf.server->Port());
    tMGPMsg r{};
    ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge());
    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
    ASSERT_EQ(R16(r, 0), 0);
    int16_t id = OpenProjectFile(t, "hundred.bin");
    ASSERT_GE(id, 0);
    ForkTrace trace;
    int cls = 0;
    while (trace.bytes.empty()) ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls));
    tMGPMsg abort{};
    W16(abort, 0, uint16_t(id));
    t.Send(66, abort);
    for (cls = 0; cls != 66;) ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls));
    const uint64_t from = kSize - 300000, to = kSize;
    SendForkRange(t, id, from, to);
    ForkTrace tail;
    while (!tail.ended) ASSERT_TRUE(ReadForkRecord(t, id, &tail, &cls));
    ASSERT_EQ(tail.bytes.size(), 300000u);
    EXPECT_TRUE(tail.bytes == ModPattern(size_t(from), 300000));
}

// A request sent while a fork streams out is answered: the sends that carry the fork read the
// request off the socket into the link, where the loop must still find it.
TEST(CoreFileForks, ARequestSentDuringAForkIsAnswered) {
    ServerFixture sf;
    std::string err;
    constexpr size_t kSize = (2u << 20) + 5;
    ASSERT_TRUE(sf.store.Seed("object 900 3 FILE big.bin\ndata 900 12 pattern " + std::to_string(kSize) + "\n", &err))
        << err;
    TestClient t(sf.server->Port());
    tMGPMsg r{};
    ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge());
    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
    ASSERT_EQ(R16(r, 0), 0);
    int16_t id = OpenProjectFile(t, "big.bin");
    ASSERT_GE(id, 0);
    for (int round = 0; round < 3; round++) {
        ForkTrace trace;
        int cls = 0;
        ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls));
        t.Send(18, tMGPMsg{});
        bool answered = false;
        while (!trace.ended || !answered) {
            ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls)) << "round " << round;
            answered = answered || cls == 18;
        }
        ASSERT_EQ(trace.bytes.size(), kSize);
        if (round == 2) break;
        // The whole fork again, as a range.
        const uint64_t from = 0, to = kSize;
        SendForkRange(t, id, from, to);
    }
}

// The client's abort of the transfer (a data request without a range) stops the fork: the open
// ends with its end of data and the abort's answer long before the fork's end, and a range asked
// for afterwards comes as asked.
TEST(CoreFileForks, AnAbortStopsTheForkThatFollowsAnOpen) {
    ServerFixture sf;
    std::string err;
    constexpr size_t kSize = 64u << 20;
    ASSERT_TRUE(sf.store.Seed("object 900 3 FILE huge.bin\ndata 900 12 pattern " + std::to_string(kSize) + "\n", &err))
        << err;
    TestClient t(sf.server->Port());
    tMGPMsg r{};
    ASSERT_TRUE(t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge());
    ASSERT_TRUE(LoginWith(t, "alice", "Wonder1and", 14, &r));
    ASSERT_EQ(R16(r, 0), 0);
    int16_t id = OpenProjectFile(t, "huge.bin");
    ASSERT_GE(id, 0);
    ForkTrace trace;
    int cls = 0;
    while (trace.bytes.empty()) ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls));
    tMGPMsg abort{};
    W16(abort, 0, uint16_t(id));
    t.Send(66, abort);
    bool answered = false;
    while (!answered) {
        ASSERT_TRUE(ReadForkRecord(t, id, &trace, &cls));
        if (cls == 66) {
            answered = true;
            EXPECT_TRUE(trace.ended) << "the open ends before the abort's answer";
        }
    }
    EXPECT_LT(trace.bytes.size(), kSize / 2);
    EXPECT_EQ(trace.flagged, 0);
    EXPECT_TRUE(trace.bytes == ModPattern(0, trace.bytes.size()));
    // A range from 40 MB on: exactly its bytes, then its end.
    const uint64_t from = 40u << 20, to = from + 100000;
    SendForkRange(t, id, from, to);
    ForkTrace slice;
    while (!slice.ended) ASSERT_TRUE(ReadForkRecord(t, id, &slice, &cls));
    EXPECT_TRUE(slice.bytes == ModPattern(size_t(from), 100000));
}

namespace {

// Opens a container and gathers the list information of each of its rows (data type 44 with the
// row as index) as fields, by row.
bool OpenRows(TestClient& t, uint16_t parent, uint16_t index, int16_t* objId,
              std::map<int, std::vector<TestField>>* rows) {
    tMGPMsg rec{};
    W16(rec, 0, parent);
    W16(rec, 2, index);
    t.Send(7, rec);
    tMGPMsg r{};
    if (!t.Expect(7, &r) || R16(r, 0) != 0) return false;
    *objId = int16_t(R16(r, 4));
    std::map<int, std::string> raw;
    for (;;) {
        tMGPMsg d{};
        if (!t.Expect(8, &d) || int16_t(R16(d, 0)) != *objId) return false;
        uint16_t type = R16(d, 2);
        if (type == 24) break;
        if (type == 44 && int16_t(R16(d, 4)) >= 0)
            raw[int16_t(R16(d, 4))].append(reinterpret_cast<char*>(d.b + 10), R16(d, 8) & 0x7FFF);
    }
    for (auto& [row, bytes] : raw)
        if (!TestClient::ParseRecords(bytes, &(*rows)[row])) return false;
    return true;
}

const TestField* RowField(const std::vector<TestField>& fs, uint16_t id) {
    for (auto& f : fs)
        if (f.id == id) return &f;
    return nullptr;
}

uint32_t BE32(const std::string& v) {
    return v.size() == 4 ? uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 |
                               uint32_t(uint8_t(v[2])) << 8 | uint8_t(v[3])
                         : 0xFFFFFFFFu;
}

std::string Counted(const std::string& s) { return std::string(1, char(s.size())) + s; }

}  // namespace

// A file's row carries its size (field 12) and the date its contents were last written (1004);
// the rows of other kinds keep their layout without a size.
TEST(CoreRows, FileRowsCarrySizeAndDate) {
    Fixture fx;
    const uint32_t before = uint32_t(std::time(nullptr));
    // A file in the Projects folder, written now.
    std::optional<int64_t> id = fx.store.CreateObject(3, 6, 0, "plan.txt", {});
    ASSERT_TRUE(id.has_value());
    const std::string contents = "1. Welcome\n2. Lunch\n";
    ASSERT_TRUE(fx.store.PutData(*id, 12, contents));
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    int16_t box = -1, projects = -1;
    std::map<int, std::vector<TestField>> boxRows, rows;
    ASSERT_TRUE(OpenRows(t, 0, 2, &box, &boxRows));
    ASSERT_TRUE(OpenRows(t, 0, 3, &projects, &rows)) << t.error;
    int row = -1;
    for (auto& [r, fs] : rows)
        if (FieldText(fs, 8010) == "plan.txt") row = r;
    ASSERT_GE(row, 0);
    const TestField* size = RowField(rows[row], 12);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->kind, 14);
    EXPECT_EQ(BE32(size->value), contents.size());
    const TestField* date = RowField(rows[row], 1004);
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->kind, 14);
    // The file's date is the time of its last write.
    EXPECT_LE(uint32_t(before - 5), BE32(date->value));
    EXPECT_GE(uint32_t(std::time(nullptr)), BE32(date->value));
    // Messages keep their own date and get no size field.
    ASSERT_EQ(FieldText(boxRows[0], 8010), "Welcome to the demo");
    EXPECT_EQ(RowField(boxRows[0], 12), nullptr);
    ASSERT_NE(RowField(boxRows[0], 1004), nullptr);
    EXPECT_EQ(BE32(RowField(boxRows[0], 1004)->value), 1700000000u);
    // A new upload changes the row's size; an empty fork is listed as 0.
    for (auto [bytes, expected] : {std::pair<std::string, uint32_t>{std::string(70000, 'x'), 70000u}, {"", 0u}}) {
        ASSERT_TRUE(fx.store.PutData(*id, 12, bytes));
        rows.clear();
        ASSERT_TRUE(OpenRows(t, 0, 3, &projects, &rows));
        ASSERT_NE(RowField(rows[row], 12), nullptr);
        EXPECT_EQ(BE32(RowField(rows[row], 12)->value), expected);
    }
}

// A name written to a row of an open container (field 8010 with the row as index) renames the
// entry itself: the store's name changes and no stray field is kept beside it.
TEST(CoreRows, NameWriteRenamesTheEntry) {
    Fixture fx;
    std::optional<int64_t> file = fx.store.CreateObject(3, 6, 0, "plan.txt", {});
    ASSERT_TRUE(file.has_value());
    const uint16_t fileRow = uint16_t(fx.store.Children(3).size() - 1);
    TestClient t(&fx.store, fx.config);
    LoggedIn(t);
    Opened box, projects;
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &box));
    ASSERT_TRUE(OpenAndRead(t, 0, 3, &projects));
    t.SendField(box.objId, 8010, 0, Counted("Lunch moved"), 1);
    t.SendField(projects.objId, 8010, 0, Counted("renamed.txt"), int16_t(fileRow));
    Opened again;  // any other message completes the writes
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &again));
    EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Welcome to the demo", "Lunch moved"}));
    EXPECT_EQ(again.childNames, (std::vector<std::string>{"Welcome to the demo", "Lunch moved"}));
    EXPECT_EQ(fx.store.GetObject(*file)->name, "renamed.txt");
    EXPECT_FALSE(fx.store.GetField(2, 8010, 1).has_value());
    EXPECT_FALSE(fx.store.GetField(3, 8010, fileRow).has_value());
    // Refusals leave the names as they were.
    struct {
        const char* what;
        int16_t container;
        int16_t index;
        std::string value;
        uint16_t code;
    } cases[] = {
        {"a file name longer than an entry takes", projects.objId, int16_t(fileRow), Counted(std::string(64, 'n')), 1019},
        {"a row that is not there", box.objId, 9, Counted("ghost"), 1005},
        {"a name with a NUL", box.objId, 0, Counted(std::string("a\0b", 3)), 1019},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        t.SendField(c.container, 8010, 0, c.value, c.index);
        tMGPMsg r{};
        ASSERT_TRUE(t.Expect(9, &r)) << t.error;
        EXPECT_EQ(R16(r, 0), c.code);
        EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Welcome to the demo", "Lunch moved"}));
        EXPECT_EQ(fx.store.GetObject(*file)->name, "renamed.txt");
    }
    // A name of only its length byte announces a value in chunks; the next message completes it as
    // empty, which is refused before that message is answered.
    t.SendField(box.objId, 8010, 0, Counted(""), 0);
    tMGPMsg open{};
    W16(open, 2, 2);
    t.Send(7, open);
    tMGPMsg refused{};
    ASSERT_TRUE(t.Expect(9, &refused)) << t.error;
    EXPECT_EQ(R16(refused, 0), 1019);
    ASSERT_TRUE(t.Expect(7, &refused)) << t.error;
    for (tMGPMsg d{}; t.Expect(8, &d) && R16(d, 2) != 24;) {
    }
    EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Welcome to the demo", "Lunch moved"}));
    // On an item the name field with an index is a field like any other: the item keeps its name.
    Opened message;
    ASSERT_TRUE(OpenAndRead(t, uint16_t(box.objId), 0, &message));
    t.SendField(message.objId, 8010, 0, Counted("a field"), 0);
    ASSERT_TRUE(OpenAndRead(t, 0, 2, &again));
    EXPECT_EQ(ChildNames(fx.store, 2), (std::vector<std::string>{"Welcome to the demo", "Lunch moved"}));
    ASSERT_TRUE(fx.store.GetField(4, 8010, 0).has_value());
    EXPECT_EQ(fx.store.GetField(4, 8010, 0)->value, "a field");
}

namespace {

// A TCP client logged in as demo, whose DAV folder links "Many" (10,000 files).
bool DemoOnTcp(TestClient& t) {
    tMGPMsg r{};
    return t.Handshake(0x40) && t.Negotiate(kMGPCryptCAST) && t.ReadChallenge() &&
           LoginWith(t, "demo", "demo-pass", 14, &r) && R16(r, 0) == 0;
}

// What one object's data told: the rows whose list information came (in order of arrival) and
// whether its end of data came.
struct ObjectData {
    std::vector<int16_t> rows;
    bool ended = false;
};

void TakeData(const tMGPMsg& d, int16_t objId, ObjectData* o) {
    if (int16_t(R16(d, 0)) != objId) return;
    const uint16_t type = R16(d, 2);
    const int16_t index = int16_t(R16(d, 4));
    if (type == 24) o->ended = true;
    // A row's list information may span records: a row counts once, at its first record.
    if (type == 44 && index >= 0 && (o->rows.empty() || o->rows.back() != index)) o->rows.push_back(index);
}

}  // namespace

// A large listing goes out whole and in order behind its open, and a request made while it goes
// out is answered after its end, as before it.
TEST(CoreServerTcp, ALargeListingArrivesWholeBeforeTheNextAnswer) {
    ServerFixture sf;
    TestClient t(sf.server->Port());
    ASSERT_TRUE(DemoOnTcp(t)) << t.error;
    SendPathOpen(t, 0, -1, {"DAV", "Many"});
    tMGPMsg r{};
    ASSERT_TRUE(t.Expect(68, &r)) << t.error;
    ASSERT_EQ(R16(r, 0), 0);
    const int16_t many = int16_t(R16(r, 12));
    t.Send(18, tMGPMsg{});  // the focus request: answered at once by class 18
    ObjectData data;
    bool focusAnswered = false;
    while (!focusAnswered) {
        int cls = 0;
        bool reply = false;
        tMGPMsg d{};
        ASSERT_TRUE(t.Receive(&cls, &reply, &d)) << "after " << data.rows.size() << " rows";
        if (cls == 8) {
            ASSERT_FALSE(data.ended) << "data of the folder after its end";
            TakeData(d, many, &data);
        } else if (cls == 18) {
            EXPECT_TRUE(data.ended) << "the focus answer came after " << data.rows.size() << " rows";
            focusAnswered = true;
        }
    }
    ASSERT_EQ(data.rows.size(), 10000u);
    for (size_t i = 0; i < data.rows.size(); i++) ASSERT_EQ(data.rows[i], int16_t(i));
}

// A client that closes a folder while its listing goes out gets no more of it: the close is
// answered, the next open is answered at once, and most of the rows never left the server.
TEST(CoreServerTcp, AClosedListingStopsAndTheNextOpenIsAnswered) {
    ServerFixture sf;
    TestClient t(sf.server->Port());
    ASSERT_TRUE(DemoOnTcp(t)) << t.error;
    SendPathOpen(t, 0, -1, {"DAV", "Many"});
    tMGPMsg r{};
    ASSERT_TRUE(t.Expect(68, &r)) << t.error;
    ASSERT_EQ(R16(r, 0), 0);
    const int16_t many = int16_t(R16(r, 12));
    tMGPMsg close{};
    W16(close, 0, uint16_t(many));
    t.Send(12, close);
    SendPathOpen(t, 0, -1, {"DAV"});
    ObjectData data;
    bool closed = false;
    for (;;) {
        int cls = 0;
        bool reply = false;
        tMGPMsg d{};
        ASSERT_TRUE(t.Receive(&cls, &reply, &d)) << "after " << data.rows.size() << " rows";
        if (cls == 8) {
            ASSERT_FALSE(closed) << "data of the folder after its close was answered";
            TakeData(d, many, &data);
        } else if (cls == 12) {
            EXPECT_EQ(R16(d, 0), 0);
            closed = true;
        } else if (cls == 68) {
            EXPECT_TRUE(closed);
            EXPECT_EQ(R16(d, 0), 0);
            break;
        }
    }
    EXPECT_FALSE(data.ended);
    // What the socket buffers held at the close went out; the rest stayed.
    EXPECT_LT(data.rows.size(), 9000u);
    EXPECT_TRUE(sf.log.WaitFor("listing of object " + std::to_string(many) + " closed with"));
}
