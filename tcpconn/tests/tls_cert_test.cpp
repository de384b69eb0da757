// The certificate layer and the TLS contexts: items in PEM, DER, PKCS#7 and PKCS#12 form, pass
// phrases, the CA store, bad items, protocol flags, cipher lists and DH parameters.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcpconn/ser_ssl.h"
#include "tls_testkit.h"
#include "zp/zp_mem.h"

namespace {

// Lines logged by the code under test land here through Capture, and Logged and LoggedPrefix
// search them. The mutex is not recursive: a test that holds it to look at neighbouring lines must
// not call either helper meanwhile.
std::mutex gLogLock;
std::vector<std::pair<int, std::string>> gLog;

// The sink that SetUp installs. It copies the line into a string, so the caller's buffer need not
// outlive the call.
void Capture(int level, const char* line) {
    std::lock_guard<std::mutex> g(gLogLock);
    gLog.emplace_back(level, line);
}

// A session that is never connected: the contexts and items alone.
class Bare : public CSerSSL {
  public:
    // No socket stands behind a Bare, so there is nothing to wait for and the answer is constant.
    int Poll() override { return 1; }
};

// A server context built from an item, freed with the object.
struct Built {
    // ctx, cert and key are plain pointers that b takes over, so they are good only while the
    // Built lives. A connection prepared from ctx is declared after it and so goes first.
    Bare b;
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ZPErr result;
    // The result is kept instead of asserted, so a test can also build from an item that must
    // fail. Adoption runs in both cases; after a failure the tests expect ctx and key to be null
    // still.
    explicit Built(const char* item) {
        result = b.InitCTX(item, &ctx, &cert, &key);
        b.AdoptServerContext(ctx, cert, key);
    }
};

// Items, CA store, cipher setting, DH file and log sink belong to the whole process, not to a
// session. The fixture therefore resets them around each test; a test that changes another global
// setting has to restore it itself.
class TLSCertTest : public ::testing::Test {
  protected:
    // The sink goes in last, so each test starts with an empty log that holds nothing from
    // clearing the items.
    void SetUp() override {
        ClearCfgCertItems();
        gLog.clear();
        SSLSetLogSink(Capture);
    }
    // The sink is removed first, which keeps lines from the resets below out of gLog. InitCAStore
    // has to follow the clearing of the items: it rebuilds the store from the items present, so in
    // the other order this test's authorities would stay for the next one.
    void TearDown() override {
        SSLSetLogSink(nullptr);
        ClearCfgCertItems();
        InitCAStore();
        SSLSetCipherSuite(nullptr);
        SSLSetDHParametersFile(nullptr);
    }
    // Type 0 leaves the type to be worked out from name and text; another value is stored as
    // given, as the "odd.bin" case with 9 does. The size is passed along because DER text may
    // contain zero bytes.
    static void Item(const char* name, const std::string& text, int32_t type = 0) {
        SetCfgCertItem(name, text.data(), text.size(), type);
    }
    // Compares the whole line, so a message with a variable tail needs LoggedPrefix instead. A
    // negative level matches a line of any level.
    static bool Logged(const std::string& text, int level = -1) {
        std::lock_guard<std::mutex> g(gLogLock);
        for (auto& l : gLog)
            if (l.second == text && (level < 0 || l.first == level)) return true;
        return false;
    }
    // For lines that end in the library's own error text. rfind with position 0 tries the start of
    // the line alone, so a prefix found further in does not count.
    static bool LoggedPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> g(gLogLock);
        for (auto& l : gLog)
            if (l.second.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Reads the type stored now, which a load may have changed. The lambda captures nothing so
    // that it converts to a plain function pointer, and t travels through the user pointer; -1
    // comes back if the callback is not run.
    static int32_t TypeOf(const char* name) {
        int32_t t = -1;
        GetCfgCertificate([](const char*, const char*, long, int32_t* type, void* u) {
                              *static_cast<int32_t*>(u) = *type;
                              return 1;
                          },
                          &t, name);
        return t;
    }
};

TEST_F(TLSCertTest, ItemTypesFollowNameAndText) {
    // The rows show which side wins. "a.pem" is PEM although its text is not, and "a.CER" is DER
    // although its text is PEM, so there the name decides, in either case. "a.crt" goes by the
    // text, where the marker need not come first. "a.p12" with DER bytes starts as DER, not as
    // PKCS#12.
    struct Case {
        const char* name;
        std::string text;
        int32_t type;
    } cases[] = {
        {"a.pem", "anything", kCertItemPEM},
        {"a.CER", "-----BEGIN CERTIFICATE-----", kCertItemDER},
        {"a.crt", "x-----BEGIN CERTIFICATE-----", kCertItemPEM},
        {"a.p12", std::string("\x30\x82\x01", 3), kCertItemDER},
    };
    for (const Case& c : cases) EXPECT_EQ(CertItemTypeFor(c.name, c.text.data(), c.text.size()), c.type) << c.name;
}

TEST_F(TLSCertTest, ItemLinesAreFoundWhateverTheirCase) {
    // Covers the awkward parts at once: a line of junk first, names in another case than the one
    // asked for, a tab and spaces before the value, and a carriage return that must not end up in
    // it.
    std::string text = "junk\npassword:\t  my phrase\r\nCACERTIFICATE: ca.chain.pem\n";
    char out[64];
    ASSERT_TRUE(FindCertItemLine(text.data(), text.size(), "Password:", out, sizeof out));
    EXPECT_STREQ(out, "my phrase");
    ASSERT_TRUE(FindCertItemLine(text.data(), text.size(), "CACertificate:", out, sizeof out));
    EXPECT_STREQ(out, "ca.chain.pem");
    EXPECT_FALSE(FindCertItemLine(text.data(), text.size(), "Other:", out, sizeof out));
}

TEST_F(TLSCertTest, EncryptedKeyOpensWithALowerCasePasswordLineOrTheCallersPhrase) {
    tls::PKI& pki = tls::Shared();
    Item("with.pem", pki.ServerItem("password: "));
    Item("without.pem", pki.ServerItem(nullptr));
    // The certificate must load in all five cases; the phrase decides only about the key. A wrong
    // caller's phrase does no harm when the item has its own line, but without that line the key
    // opens with the right phrase alone.
    struct Case {
        const char* item;
        const char* callerPhrase;
        bool keyExpected;
    } cases[] = {
        {"with.pem", nullptr, true},
        {"with.pem", "wrong", true},  // the item's own line wins
        {"without.pem", tls::PKI::kPass, true},
        {"without.pem", "wrong", false},
        {"without.pem", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " / " + (c.callerPhrase ? c.callerPhrase : "none"));
        EVP_PKEY* key = nullptr;
        STACK_OF(X509)* chain = nullptr;
        X509* cert = LoadNamedCertificate(c.item, c.callerPhrase, &key, &chain);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(X509_cmp(cert, pki.server), 0);
        EXPECT_EQ(key != nullptr, c.keyExpected);
        if (key) {
            EXPECT_EQ(X509_check_private_key(cert, key), 1);
        }
        // Certificate, key and chain are the caller's to free, and the free functions accept the
        // null key of the failing cases.
        X509_free(cert);
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
        // A key that did not open leaves errors in the thread's OpenSSL queue; they are dropped so
        // that the next case does not start with them.
        ERR_clear_error();
    }
}

TEST_F(TLSCertTest, PemItemBringsTheChainItsCACertificateLineNames) {
    tls::PKI& pki = tls::Shared();
    // The chain is an item of its own, found by the name in the server item's CACertificate line.
    // The chain returned holds just the authority: the server's certificate comes back separately
    // and is not repeated in it.
    Item("ca.chain.pem", pki.caPem);
    Item("srv.pem", pki.ServerItem("Password: ", "ca.chain.pem"));
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    X509* cert = LoadNamedCertificate("srv.pem", nullptr, &key, &chain);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(sk_X509_num(chain), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), pki.ca), 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
}

TEST_F(TLSCertTest, PKCS12InADerItemIsReadAsDerThenAsPKCS12) {
    tls::PKI& pki = tls::Shared();
    // A bundle under a .cer name is first taken for a DER certificate. The load notices what it
    // is, succeeds, and stores the new type with the item, so the type differs before and after
    // the same call.
    Item("bundle.cer", pki.p12Der);
    ASSERT_EQ(TypeOf("bundle.cer"), kCertItemDER);
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* chain = nullptr;
    X509* cert = LoadNamedCertificate("bundle.cer", tls::PKI::kP12Pass, &key, &chain);
    EXPECT_TRUE(Logged("LoadCertAndPrivKey: 'bundle.cer' Type: ASN1", 5));
    EXPECT_EQ(TypeOf("bundle.cer"), kCertItemPKCS12);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert, pki.server), 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    // The chain: the bundle's certificates as text, then the further certificates of the parse.
    ASSERT_NE(chain, nullptr);
    bool hasCA = false;
    // Looks for the authority anywhere in the chain, because the chain is put together from two
    // sources and the test fixes neither its order nor its length.
    for (int i = 0; i < sk_X509_num(chain); i++) hasCA |= X509_cmp(sk_X509_value(chain, i), pki.ca) == 0;
    EXPECT_TRUE(hasCA);
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);

    // The next load starts with the PKCS#12 reader.
    gLog.clear();
    // key still holds the pointer freed above and is simply overwritten. The null chain argument
    // shows that a caller may leave the chain out.
    cert = LoadNamedCertificate("bundle.cer", tls::PKI::kP12Pass, &key, nullptr);
    EXPECT_TRUE(Logged("LoadCertAndPrivKey: 'bundle.cer' Type: PKCS12", 5));
    EXPECT_FALSE(Logged("LoadCertAndPrivKey: 'bundle.cer' Type: ASN1"));
    EXPECT_NE(cert, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST_F(TLSCertTest, P12toPEMNeedsTheRightPassPhraseForEncryptedSafes) {
    tls::PKI& pki = tls::Shared();
    // d2i_PKCS12 moves the pointer it is given past what it parsed, so it gets a copy and not the
    // string's own pointer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pki.p12Der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, long(pki.p12Der.size()));
    ASSERT_NE(p12, nullptr);
    char* pem = P12toPEM(p12, tls::PKI::kP12Pass);
    ASSERT_NE(pem, nullptr);
    std::string text(pem);
    // P12toPEM returns a block from the ZP allocator, which goes back through ZPDisposePtr and not
    // free. The text is copied first because the checks below still need it.
    ZPDisposePtr(pem);
    EXPECT_NE(text.find(pki.serverPem), std::string::npos);
    EXPECT_NE(text.find(pki.caPem), std::string::npos);
    // The bundle's private key must not appear in the text: P12toPEM hands out certificates only.
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(P12toPEM(p12, "wrong"), nullptr);
    PKCS12_free(p12);
    EXPECT_EQ(DERtoPEM("garbage", 7, nullptr), nullptr);
    EXPECT_TRUE(Logged("DERtoPEM: unable to load PKCS12 object", 1));
}

TEST_F(TLSCertTest, PKCS7BundleGivesItsFirstCertificate) {
    tls::PKI& pki = tls::Shared();
    Item("chain.p7b", pki.p7Der);
    X509* cert = LoadNamedCert("chain.p7b");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert, pki.server), 0);
    // Loading leaves the item marked as PKCS#7, while the plain certificate below keeps its DER
    // type.
    EXPECT_EQ(TypeOf("chain.p7b"), kCertItemPKCS7);
    X509_free(cert);
    // DER certificates read directly.
    Item("one.cer", tls::CertDer(pki.site));
    cert = LoadNamedCert("one.cer");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert, pki.site), 0);
    EXPECT_EQ(TypeOf("one.cer"), kCertItemDER);
    X509_free(cert);
}

TEST_F(TLSCertTest, BadItemsGiveNothingAndALoggedReason) {
    tls::PKI& pki = tls::Shared();
    std::string corruptPem = "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n";
    // Half a bundle begins like a real one, but its outer length announces more bytes than follow,
    // so the parse has to fail at the end of the data and not at the first byte.
    std::string truncatedP12 = pki.p12Der.substr(0, pki.p12Der.size() / 2);
    struct Case {
        const char* name;
        std::string text;
        int32_t type;
        const char* failurePrefix;  // null: no failure line at all
    } cases[] = {
        {"bad.pem", corruptPem, 0, "LoadCert: PEM_read_bio_X509 failed for certificate 'bad.pem': "},
        {"bad.cer", "not DER at all", 0, "LoadCert: d2i_PKCS12/7_bio failed for certificate 'bad.cer': "},
        {"cut.cer", truncatedP12, 0, "LoadCert: d2i_PKCS12/7_bio failed for certificate 'cut.cer': "},
        {"odd.bin", "whatever", 9, nullptr},
    };
    // The first three items reach a reader and must log why it failed. "odd.bin" has a type
    // without a reader, so nothing is tried: the only trace is the line naming the type as
    // unknown, and no line may speak of a failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gLog.clear();
        Item(c.name, c.text, c.type);
        EXPECT_EQ(LoadNamedCert(c.name), nullptr);
        if (c.failurePrefix) {
            EXPECT_TRUE(LoggedPrefix(c.failurePrefix));
        } else {
            EXPECT_TRUE(Logged("LoadCert: 'odd.bin' Type: Unknown", 5));
            EXPECT_FALSE(LoggedPrefix("LoadCert: ?"));
            bool anyFailure = false;
            for (auto& l : gLog) anyFailure |= l.second.find("failed") != std::string::npos;
            EXPECT_FALSE(anyFailure);
            EVP_PKEY* key = nullptr;
            EXPECT_EQ(LoadNamedCertificate(c.name, nullptr, &key, nullptr), nullptr);
            EXPECT_EQ(key, nullptr);
            EXPECT_TRUE(Logged("LoadCertAndPrivKey: 'odd.bin' Type: Unknown", 5));
        }
        ERR_clear_error();
    }
    EXPECT_EQ(LoadNamedCert("absent.pem"), nullptr);
}

TEST_F(TLSCertTest, AuthorityLoadedTwiceIsReportedAndTheWalkGoesOn) {
    // Expected count: ca.root.pem is stored, ca.again.cer is the same certificate in DER and is
    // reported as loaded, ca.broken.pem fails, ca.site.pem is stored, and server.pem is not taken
    // as an authority. That makes two.
    tls::PKI& pki = tls::Shared();
    Item("ca.root.pem", pki.caPem);
    Item("ca.again.cer", tls::CertDer(pki.ca));
    Item("ca.broken.pem", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n");
    Item("ca.site.pem", tls::CertPem(pki.site));
    Item("server.pem", pki.ServerItem());  // not an authority item
    X509_STORE* store = InitCAStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(GetCAStore(), store);
    EXPECT_TRUE(Logged("LoadCACertificates: certificate 'ca.again.cer' already loaded", 1));
    EXPECT_TRUE(LoggedPrefix("LoadCACertificates: error loading certificate 'ca.broken.pem': "));
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    int certs = 0;
    bool site = false, server = false;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        // A store can also hold revocation lists, for which X509_OBJECT_get0_X509 returns null.
        if (!x) continue;
        certs++;
        site |= X509_cmp(x, pki.site) == 0;
        server |= X509_cmp(x, pki.server) == 0;
    }
    EXPECT_EQ(certs, 2);
    EXPECT_TRUE(site);  // loaded after the duplicate and the broken one
    EXPECT_FALSE(server);
    // A new apply replaces the whole store.
    ClearCfgCertItems();
    X509_STORE* empty = InitCAStore();
    EXPECT_EQ(GetCAStore(), empty);
    // With no items left the result is an empty store, not a null one.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(empty)), 0);
}

// ---- contexts ------------------------------------------------------------------------------------

TEST_F(TLSCertTest, AllFiveProtocolFlagsRefuseTheServerContext) {
    Item("server.pem", tls::Shared().ServerItem());
    Bare b;
    // The flags are set by index, 0 to 4. With all of them on, InitCTX refuses with -1 and leaves
    // ctx null, although TLS 1.3 has no flag among them.
    for (int i = 0; i < 5; i++) b.SetDisable(i, true);
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(b.InitCTX("server.pem", &ctx, &cert, &key), -1);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(Logged("SSL InitCTX: all protocol options are disabled, can't initialize", 0));
    // Four of five still build; TLS 1.3 stays on whatever the flags say.
    b.SetDisable(kNoTLS1_2, false);
    ASSERT_EQ(b.InitCTX("server.pem", &ctx, &cert, &key), 0);
    EXPECT_TRUE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_1);
    EXPECT_FALSE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TLSv1_3);
    // b takes over the three pointers and frees them with itself; without this call the test would
    // have to free them.
    b.AdoptServerContext(ctx, cert, key);
}

// A prepared connection presents the pair it was given: the context's own, or another one set on
// the connection alone; a pair whose key does not open its certificate fails the preparation.
TEST_F(TLSCertTest, PreparedConnectionPresentsThePairItWasGiven) {
    tls::PKI& pki = tls::Shared();
    Item("server.pem", pki.ServerItem());
    Built server("server.pem");
    ASSERT_EQ(server.result, 0);
    // The third row fails because the site certificate does not match the key of the server's
    // pair. The last row passes no pair, and the connection then inherits the one in the context.
    struct Case {
        const char* what;
        X509* cert;
        EVP_PKEY* key;
        ZPErr expected;
        X509* presented;
    } cases[] = {
        {"the context's own pair", server.cert, server.key, 0, pki.server},
        {"another pair", pki.site, pki.siteKey, 0, pki.site},
        {"another certificate with the context's key", pki.site, server.key, kMGPErrConnection, nullptr},
        {"no pair", nullptr, nullptr, 0, pki.server},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bare conn;
        ZPErr rc = conn.PreAccept(&conn, server.ctx, c.cert, c.key);
        ERR_clear_error();
        EXPECT_EQ(rc, c.expected);
        if (rc != 0) {
            // A failed preparation leaves the connection in the failed state. The remaining checks
            // need a session with a pair, so the case ends here.
            EXPECT_EQ(conn.SSLState(), kSSLFailed);
            continue;
        }
        EXPECT_EQ(conn.SSLState(), kSSLPrepared);
        ASSERT_NE(conn.Session(), nullptr);
        // Certificate and key are borrowed from the session here and must not be freed.
        X509* shown = SSL_get_certificate(conn.Session());
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(X509_cmp(shown, c.presented), 0);
        EVP_PKEY* key = SSL_get_privatekey(conn.Session());
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(X509_check_private_key(shown, key), 1);
    }
}

// Whether the server context offers only forward-secret AEAD suites, and whether it offers a
// suite with RSA key exchange.
void CipherKinds(SSL_CTX* ctx, bool* onlyForwardSecretAEAD, bool* anyRSAKeyExchange) {
    *onlyForwardSecretAEAD = true;
    *anyRSAKeyExchange = false;
    // The list belongs to the context and is not freed. Both answers start from what an empty list
    // would give, and a single suite is enough to turn either one.
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        int kx = SSL_CIPHER_get_kx_nid(c);
        // TLS 1.3 suites do not name a key exchange and report NID_kx_any. Without that value in
        // the test, each of them would count as not forward-secret.
        bool fs = kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_any;
        if (!fs || !SSL_CIPHER_is_aead(c)) *onlyForwardSecretAEAD = false;
        if (kx == NID_kx_rsa) *anyRSAKeyExchange = true;
    }
}

TEST_F(TLSCertTest, CipherSettingDecidesTheOffer) {
    Item("server.pem", tls::Shared().ServerItem());
    // Null selects the strict default: forward-secret AEAD suites, TLS 1.2 at least, and the
    // server's order. A configured list replaces that as a whole, so the second row brings RSA key
    // exchange back and leaves the minimum version at 0, which OpenSSL uses for the lowest version
    // it supports.
    struct Case {
        const char* setting;  // null: not configured
        bool onlyFSAEAD;
        bool rsaKx;
        int minVersion;
        bool serverPreference;
    } cases[] = {
        {nullptr, true, false, TLS1_2_VERSION, true},
        {"ALL:-LOW:-NULL:-aNULL:-EXP:-DES:-DSS:-RC4:-3DES", false, true, 0, true},
        {"", false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(not configured)");
        // Comes before Built, since the setting is read when a context is made.
        SSLSetCipherSuite(c.setting);
        Built s("server.pem");
        ASSERT_EQ(s.result, 0);
        bool fs, rsa;
        CipherKinds(s.ctx, &fs, &rsa);
        EXPECT_EQ(fs, c.onlyFSAEAD);
        EXPECT_EQ(rsa, c.rsaKx);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(s.ctx), c.minVersion);
        EXPECT_EQ((SSL_CTX_get_options(s.ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, c.serverPreference);
    }
}

TEST_F(TLSCertTest, InvalidCipherSettingFailsEveryServerContext) {
    Item("server.pem", tls::Shared().ServerItem());
    SSLSetCipherSuite("NO-SUCH-CIPHER");
    Bare b;
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(b.InitCTX("server.pem", &ctx, &cert, &key), kMGPErrMemory);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(cert, nullptr);
    // The lock is taken directly because the test needs the order of two lines, which Logged
    // cannot tell.
    std::lock_guard<std::mutex> g(gLogLock);
    size_t i = 0;
    while (i < gLog.size() && gLog[i].second != "SSL InitCTX: error setting cipher list: 'NO-SUCH-CIPHER':") i++;
    // One check for two things: the line was found, and another one follows it. The line after it
    // carries the library's reason, indented by two spaces.
    ASSERT_LT(i + 1, gLog.size());
    EXPECT_EQ(gLog[i + 1].second.rfind("  ", 0), 0u);
    EXPECT_NE(gLog[i + 1].second.find("no cipher match"), std::string::npos) << gLog[i + 1].second;
}

TEST_F(TLSCertTest, MissingChainFailsTheServerButNotTheClient) {
    tls::PKI& pki = tls::Shared();
    // The item names a chain that is never set. A server cannot present an incomplete chain and
    // gets no context; a client needs no certificate of its own, so its context is made without
    // one.
    Item("server.pem", pki.ServerItem("Password: ", "ca.missing.pem"));
    Bare b;
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(b.InitCTX("server.pem", &ctx, &cert, &key), kMGPErrMemory);
    EXPECT_TRUE(Logged("SSL InitCTX: CACertificate ca.missing.pem not found", 1));
    ASSERT_EQ(b.InitClientCTX("server.pem", &ctx), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
    // A client context is not adopted by the session here, so the test frees it each time.
    SSL_CTX_free(ctx);
    // Unknown items: no server context; a client context without certificate.
    EXPECT_EQ(b.InitCTX("nothing.pem", &ctx, &cert, &key), kMGPErrMemory);
    EXPECT_TRUE(Logged("SSL InitCTX: Certificate nothing.pem not found", 0));
    ASSERT_EQ(b.InitClientCTX("nothing.pem", &ctx), 0);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
    SSL_CTX_free(ctx);
}

TEST_F(TLSCertTest, WrongPassPhraseOrCorruptKeyGivesNoServerContext) {
    tls::PKI& pki = tls::Shared();
    // Three different faults: an encrypted key whose Password line is wrong, a certificate with no
    // key at all, and a readable key of another certificate. The first two end in the same message
    // about reading the key, the third in one about setting it.
    std::string wrong = pki.serverPem + tls::KeyPem(pki.serverKey, tls::PKI::kPass) + "Password: nope\n";
    std::string noKey = pki.serverPem;
    std::string otherKey = pki.serverPem + tls::KeyPem(pki.siteKey);
    for (const std::string* text : {&wrong, &noKey}) {
        Item("server.pem", *text);
        Built s("server.pem");
        EXPECT_EQ(s.result, kMGPErrMemory);
        EXPECT_EQ(s.ctx, nullptr);
        EXPECT_EQ(s.key, nullptr);
        EXPECT_TRUE(Logged("SSL InitCTX: error reading private key for server.pem", 0));
        // Both rounds expect the same line, so the second would pass on the first one's if the log
        // were kept.
        gLog.clear();
    }
    // A key that does not belong to the certificate is refused by the library.
    Item("server.pem", otherKey);
    Bare b;
    SSL_CTX* ctx = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(b.InitCTX("server.pem", &ctx, &cert, &key), kMGPErrMemory);
    EXPECT_TRUE(Logged("SSL InitCTX: error setting private key for server.pem", 0));
    // For a client a pair that does not match is an error, unlike a missing chain or an unknown
    // item, which merely leave the certificate out.
    EXPECT_EQ(b.InitClientCTX("server.pem", &ctx), -1);
    EXPECT_EQ(ctx, nullptr);
}

// DH parameters whose prime is prime but not safe (p = 2q + 1 with q composite). p = 1 mod 4 makes
// q even: a prime drawn at random is safe often enough (about 1 in 200) to fail a test now and then.
std::string UnsafeDHParams() {
    BIGNUM* p = BN_new();
    BIGNUM* add = BN_new();
    BIGNUM* rem = BN_new();
    BN_set_word(add, 4);
    BN_set_word(rem, 1);
    // The third argument does not ask for a safe prime, and add and rem force p = 1 mod 4. For
    // example p = 13 gives q = 6, which is even and so composite, while the safe prime 23 gives q
    // = 11.
    BN_generate_prime_ex(p, 512, 0, add, rem, nullptr);
    BN_free(add);
    BN_free(rem);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps references to p and g until OSSL_PARAM_BLD_to_param has run, so the two
    // numbers are freed only at the end.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(pc);
    // EVP_PKEY_KEY_PARAMETERS makes a key object with the group alone, without a public or private
    // value, which is what a parameter file holds.
    EVP_PKEY_fromdata(pc, &pkey, EVP_PKEY_KEY_PARAMETERS, params);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_Parameters(b, pkey);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pc);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    return tls::BioText(b);
}

TEST_F(TLSCertTest, DHParametersAreCheckedAndAnUnsafePrimeIsLeftOut) {
    Item("server.pem", tls::Shared().ServerItem());
    // The built-in group passes its checks.
    {
        // Has to come before a parameter file is set, for the built-in group is used only until
        // then. The log must hold no complaint about it, or the check further down would prove
        // little.
        Built s("server.pem");
        ASSERT_EQ(s.result, 0);
        EXPECT_FALSE(LoggedPrefix("SSL initCTX:"));
    }
    std::string params = UnsafeDHParams();
    ASSERT_NE(params.find("BEGIN DH PARAMETERS"), std::string::npos);
    std::string path = tls::Shared().dir + "/unsafe_dh.pem";
    tls::WriteFile(path, params);
    // True means that the file was accepted, not that its prime is good: that check runs when a
    // context is built, and it drops the parameters without failing the context.
    ASSERT_TRUE(SSLSetDHParametersFile(path.c_str()));
    Built s("server.pem");
    EXPECT_EQ(s.result, 0);  // the context runs without them
    EXPECT_TRUE(Logged("SSL initCTX: DH_check: p is not a safe prime", 0));
    // p really is a prime, so the complaint must be about its being unsafe and nothing else.
    EXPECT_FALSE(Logged("SSL initCTX: DH_check: p is not prime"));
    EXPECT_FALSE(SSLSetDHParametersFile((tls::Shared().dir + "/no_such_file").c_str()));
}

TEST_F(TLSCertTest, SessionlessInformationIsEmpty) {
    Bare b;
    // The buffer starts with a text so that the test can tell an untouched buffer from one set to
    // an empty string.
    char buf[8] = "keep";
    for (int item : {0, 1, 3, 11, 19}) EXPECT_EQ(b.GetTLSInfo(item, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_STREQ(b.GetCipherName(), "");
    EXPECT_STREQ(b.GetVersion(), "");
    EXPECT_EQ(b.GetCipherBits(), 0);
    EXPECT_NE(std::string(CSerSSL::GetLibraryVersion()).find("OpenSSL 3"), std::string::npos);
}

// A client context of one protocol version that keeps its sessions, as browsers and curl do
// (in TLS 1.3 it takes a session it resumed as used up).
SSL_CTX* TicketClientContext(int version) {
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    // Lowest and highest version are the same, so the handshake can only use this one or fail.
    SSL_CTX_set_min_proto_version(cctx, version);
    SSL_CTX_set_max_proto_version(cctx, version);
    // The client has no authorities loaded, so with verification on it would reject the test
    // certificates.
    SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_CLIENT);
    return cctx;
}

// One handshake in memory between a client of the client context and a server of the server
// context, the client offering the session given (or none); the server's first byte of data
// brings a TLS 1.3 client its tickets. done: the handshake and the byte went through.
struct TicketHandshake {
    bool done = false;
    bool resumed = false;
    SSL_SESSION* session = nullptr;  // the client's afterwards, owned
    TicketHandshake(SSL_CTX* cctx, SSL_CTX* serverCtx, SSL_SESSION* offer) {
        SSL* c = SSL_new(cctx);
        SSL* s = SSL_new(serverCtx);
        BIO *cb = nullptr, *sb = nullptr;
        // The two BIOs are joined back to back: what one end writes the other reads, with no
        // socket or thread. Each session then owns its BIO, so freeing the session frees it.
        BIO_new_bio_pair(&cb, 0, &sb, 0);
        SSL_set_bio(c, cb, cb);
        SSL_set_bio(s, sb, sb);
        SSL_set_connect_state(c);
        SSL_set_accept_state(s);
        // SSL_set_session takes a reference of its own; the caller still owns the session it
        // offered.
        if (offer) SSL_set_session(c, offer);
        bool clientDone = false, serverDone = false, stuck = false;
        // The ends take turns on one thread. Wanting to read means that an end waits for the
        // other's next message; any other error ends the loop, and 50 passes bound it in case
        // neither side gets on.
        for (int pass = 0; pass < 50 && !(clientDone && serverDone) && !stuck; pass++) {
            for (auto [ssl, finished] : {std::pair<SSL*, bool*>{c, &clientDone}, {s, &serverDone}}) {
                if (*finished) continue;
                int r = SSL_do_handshake(ssl);
                if (r == 1) *finished = true;
                else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) stuck = true;
            }
        }
        char byte = 0;
        // In TLS 1.3 the tickets follow the handshake, and the client takes them in while it
        // reads. Without this byte its session would carry no ticket.
        if (clientDone && serverDone && SSL_write(s, "x", 1) == 1 && SSL_read(c, &byte, 1) == 1 && byte == 'x') {
            done = true;
            resumed = SSL_session_reused(s) == 1;
            // Takes a reference, so the session survives the SSL_free of the client below.
            session = SSL_get1_session(c);
        }
        ERR_clear_error();
        // Both ends closed as a finished connection is (one freed without that loses its session).
        SSL_set_shutdown(c, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(c);
        SSL_free(s);
    }
    ~TicketHandshake() { SSL_SESSION_free(session); }
    // A copy would free the same session twice.
    TicketHandshake(const TicketHandshake&) = delete;
    TicketHandshake& operator=(const TicketHandshake&) = delete;
};

TEST_F(TLSCertTest, TicketsOfOneServerContextResumeOnAnotherUntilTheirKeyLeavesTheRing) {
    Item("server.pem", tls::Shared().ServerItem());
    Item("site.pem", tls::Shared().siteItem);
    // Two contexts made apart, as two listeners or an upgraded connection's own context are,
    // and one that presents another certificate.
    Built a("server.pem"), b("server.pem"), site("site.pem");
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(b.result, 0);
    ASSERT_EQ(site.result, 0);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        // The owner frees the client context even when an ASSERT leaves the test early.
        std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> owner(TicketClientContext(version), SSL_CTX_free);
        SSL_CTX* client = owner.get();
        // Each step offers the session the step before left the client, as a client does.
        TicketHandshake first(client, a.ctx, nullptr);
        ASSERT_TRUE(first.done);
        EXPECT_FALSE(first.resumed);
        ASSERT_NE(first.session, nullptr);
        ASSERT_TRUE(SSL_SESSION_has_ticket(first.session));
        // Sealed under the same key as the first ticket but not offered until that key is gone, so
        // that its refusal can come from the key's age and not from earlier use.
        TicketHandshake unused(client, a.ctx, nullptr);  // a ticket of the same key, kept back
        ASSERT_NE(unused.session, nullptr);
        TicketHandshake same(client, a.ctx, first.session);
        EXPECT_TRUE(same.done && same.resumed);
        ASSERT_NE(same.session, nullptr);
        TicketHandshake other(client, b.ctx, same.session);
        EXPECT_TRUE(other.done && other.resumed);
        ASSERT_NE(other.session, nullptr);
        // Another certificate must not resume this session. The handshake still completes in full,
        // and the session, not used up, is offered again after the rotation.
        TicketHandshake otherCertificate(client, site.ctx, other.session);
        EXPECT_TRUE(otherCertificate.done);
        EXPECT_FALSE(otherCertificate.resumed);
        // The key that sealed these tickets now only opens: the ticket still resumes and the
        // client is given one of the new key.
        ASSERT_TRUE(SSLRotateTicketKeys());
        TicketHandshake afterOne(client, b.ctx, other.session);
        EXPECT_TRUE(afterOne.done && afterOne.resumed);
        ASSERT_NE(afterOne.session, nullptr);
        // Two more keys: the kept-back ticket's has left the ring (a full handshake, not a
        // failure); the renewed ticket's key is still in it.
        ASSERT_TRUE(SSLRotateTicketKeys());
        ASSERT_TRUE(SSLRotateTicketKeys());
        TicketHandshake tooOld(client, a.ctx, unused.session);
        EXPECT_TRUE(tooOld.done);
        EXPECT_FALSE(tooOld.resumed);
        TicketHandshake renewed(client, a.ctx, afterOne.session);
        EXPECT_TRUE(renewed.done && renewed.resumed);
    }
}

TEST_F(TLSCertTest, SiteCertificatesAndIdleParameter) {
    // Names match whatever their case: the entry is set in mixed case and both found and removed
    // in lower case. A null certificate name removes the entry.
    SetSiteCertificateName("Site.Example", "site.pem");
    EXPECT_STREQ(GetSiteCertificateName("site.example"), "site.pem");
    EXPECT_EQ(GetSiteCertificateName("other.example"), nullptr);
    SetSiteCertificateName("site.example", nullptr);
    EXPECT_EQ(GetSiteCertificateName("site.example"), nullptr);
    ClearSiteCertificates();
    int32_t was = HTTPIdleParameter();
    EXPECT_EQ(was, 5);
    // The value is held within 5 to 600: 1000 becomes 600 and 1 becomes 5.
    SetHTTPIdleParameter(1000);
    EXPECT_EQ(HTTPIdleParameter(), 600);
    SetHTTPIdleParameter(1);
    EXPECT_EQ(HTTPIdleParameter(), 5);
    // The fixture does not reset this setting, so the test puts the old value back.
    SetHTTPIdleParameter(was);
}

TEST_F(TLSCertTest, SocketFunctionsRefuseKeyZeroAndStaleKeys) {
    char buf[4];
    EXPECT_EQ(MGPSocket_recv(0, buf, 4), -1);
    EXPECT_EQ(MGPSocket_send(0, buf, 4), -1);
    EXPECT_EQ(MGPSocket_close(0), -1);
    // A key reserved for something that is no transport of ours now.
    int dummy = 0;
    // Reserving and releasing gives a key that was really handed out once, so the refusal is
    // tested on a stale key and not on an invented number.
    uint32_t key = ZPPtr64Reserve(&dummy);
    ZPPtr64Release(key);
    EXPECT_EQ(MGPSocket_recv(key, buf, 4), -1);
    EXPECT_EQ(MGPSocket_send(key, buf, 4), -1);
}

}  // namespace
