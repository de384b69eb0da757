// S/MIME signing and enveloping checked by the openssl command line: a test CA and the users'
// certificates are made by openssl when the suite starts, messages are verified with "openssl
// smime" and "openssl cms", envelopes opened with each recipient's key, and Python's email
// package reads every structure.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "mime/dbmcstm.h"
#include "mime/immime.h"
#include "mime/smime.h"
#include "mime_test_util.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_codepage.h"

namespace {

// Shared by the tests because SMIMESetup is given a plain function, which has no object to write
// into. SetUp empties it before each test of the fixture, and loops that look for one case's line
// empty it again per case.
std::vector<std::string> gLog;
// The level goes in front of the text, so a test can check both at once: level 2 with "S/MIME
// AddRecipient: ..." is stored as "2 S/MIME AddRecipient: ...". vsnprintf cuts a longer line to
// 1023 characters and still terminates it.
int CaptureLog(int level, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gLog.push_back(std::to_string(level) + " " + text);
    return 1;
}
// Matches a part of a line, in any line kept since gLog was last cleared. A missing clear would
// let the line of an earlier case satisfy a later one.
bool Logged(const std::string& fragment) {
    for (const std::string& l : gLog)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

// Read in binary so that CRLF line ends survive for exact comparison. A file that cannot be opened
// gives an empty string, which then fails the comparison with EntityText.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// An output stream that keeps what it sends.
class StringStream : public CDBMCStm {
public:
    StringStream() : CDBMCStm(nullptr, nullptr) {}
    std::string out;

protected:
    // The base is built with two null pointers, so this override is what presents the stream as a
    // connected one. The sending overrides below put everything into out.
    bool HasConnection() const override { return true; }
    // The text comes without a line end, so CRLF is added here; SendBytes adds nothing because its
    // data carries its own line ends.
    DocStatus SendLine(const char* text, size_t length) override {
        out.append(text, length);
        out += "\r\n";
        return 0;
    }
    DocStatus SendBytes(const void* data, size_t length) override {
        out.append(static_cast<const char*>(data), length);
        return 0;
    }
};

const char* kSender = "alice@example.test";
// The lines are picked for what can go wrong on the way to the digest: 8-bit text, a leading dot,
// an empty line and a last line ending in a space. The literal is split after \x9F because the
// following "e" is a hex digit and would otherwise be read as part of the escape.
const std::vector<std::string> kEntity = {
    "Content-Type: text/plain; charset=utf-8",
    "Content-Transfer-Encoding: 8bit",
    "",
    "Quarterly figures attached.",
    "Gr\xC3\xBC\xC3\x9F" "e, Alice",
    ".a line that begins with a dot",
    "",
    "-- ",
};
// The exact bytes openssl must give back. The last line has its CRLF too: in the signed message a
// further empty line precedes the boundary, and that line end belongs to the boundary, not to the
// entity.
std::string EntityText() {
    std::string s;
    for (const std::string& l : kEntity) s += l + "\r\n";
    return s;
}

class SMIMETest : public ::testing::Test {
protected:
    // Static because SetUpTestSuite makes the keys once for all tests of the fixture. Tests
    // therefore share one directory, and a file such as inner.eml is overwritten by whichever test
    // writes it next.
    static TempDir* dir;
    static std::string path;
    static std::vector<std::string> items;

    // The parentheses make 2>&1 cover every command of a chain, so the error text of an early
    // openssl call reaches the returned log as well. Relative file names work because the shell
    // first changes into the suite's directory.
    static std::string Run(const std::string& cmd, int* status) { return RunCommand("cd '" + path + "' && ( " + cmd + " ) 2>&1", status); }

    // Null text with length 0 takes the item away. The name stays in items, so an item removed and
    // added again is listed twice and is cleared twice at the end of the suite.
    static void RemoveItem(const std::string& name) { SetCfgCertItem(name.c_str(), nullptr, 0); }
    // Certificate items live outside the fixture, so each name is noted for TearDownTestSuite to
    // clear.
    static void AddItem(const std::string& name, const std::string& text) {
        SetCfgCertItem(name.c_str(), text.data(), text.size());
        items.push_back(name);
    }

    // A certificate signed by the test CA, valid from daysFrom to daysTo around now.
    static void MakeExpired(const std::string& base) {
        std::string caKey = ReadFile(path + "/ca.key"), caCert = ReadFile(path + "/ca.pem");
        // BIO_new_mem_buf reads from the caller's memory without copying it, so caKey and caCert
        // must outlive their BIOs.
        BIO* b = BIO_new_mem_buf(caKey.data(), int(caKey.size()));
        EVP_PKEY* ca = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(caCert.data(), int(caCert.size()));
        X509* caX = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        // The version field counts from zero: 2 means an X.509 v3 certificate.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
        // Offsets are seconds from now: the start is 30 days back and the end one day back
        // (-86400), so the certificate ran out yesterday whenever the suite is run.
        X509_gmtime_adj(X509_getm_notBefore(x), -86400L * 30);
        X509_gmtime_adj(X509_getm_notAfter(x), -86400L);
        X509_set_pubkey(x, key);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("expired"), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(caX));
        // Signing comes after all fields are set, because the signature covers them; a field
        // changed later would make it invalid.
        X509_sign(x, ca, EVP_sha256());
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, x);
        // The key follows the certificate in the same file, with no cipher and so no pass phrase.
        // This lets the expired item be used for signing with an empty pass phrase once the
        // validity check is off.
        PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* p = nullptr;
        // p points into the BIO's own memory and has no terminator, so the text is copied by
        // length before BIO_free.
        long len = BIO_get_mem_data(out, &p);
        std::ofstream(path + "/" + base + ".pem", std::ios::binary) << std::string(p, size_t(len));
        BIO_free(out);
        X509_free(x);
        X509_free(caX);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca);
    }

    // Runs once, in a fixed order: the CA first, since it signs the others, then the users, the
    // encrypted keys and the expired certificate, and last the items read from those files. A
    // failed ASSERT leaves this function at once, with the later items not added.
    static void SetUpTestSuite() {
        dir = new TempDir();
        path = dir->path;
        int st = 0;
        std::string log = Run(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
            &st);
        ASSERT_EQ(st, 0) << log;
        // The extensions fit the users for both roles: digitalSignature for signing,
        // keyEncipherment for receiving an envelope's key, and emailProtection for the purpose
        // openssl checks when it verifies S/MIME.
        std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=emailProtection\n";
        std::ofstream(path + "/user.ext") << ext;
        // Each user gets a plain key file, a request and a certificate from the test CA. The plain
        // keys stay on disk so that openssl can later open envelopes without a pass phrase.
        for (const char* who : {"alice", "bob", "carol", "dave"}) {
            std::string w = who;
            log = Run("openssl req -newkey rsa:2048 -nodes -keyout " + w + ".key -out " + w + ".csr -subj '/CN=" + w +
                          "/emailAddress=" + w + "@example.test' && openssl x509 -req -in " + w +
                          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 10 -extfile user.ext -out " + w + ".pem",
                      &st);
            ASSERT_EQ(st, 0) << log;
        }
        // Alice's key is kept encrypted with her pass phrase.
        log = Run("openssl pkey -in alice.key -aes256 -passout pass:'open sesame' -out alice.enc.key && "
                  "openssl pkey -in dave.key -aes256 -passout pass:'dave pass' -out dave.enc.key",
                  &st);
        ASSERT_EQ(st, 0) << log;
        MakeExpired("expired");
        // Certificate and encrypted key in one item: signing as alice works only with the pass
        // phrase "open sesame", which is the default of Protect.
        AddItem(kSender, ReadFile(path + "/alice.pem") + ReadFile(path + "/alice.enc.key"));
        // Bob's and Carol's items hold no key, since enveloping needs the recipient's certificate
        // alone. Their keys are used by the openssl command line only.
        AddItem("bob@example.test", ReadFile(path + "/bob.pem"));
        AddItem("carol@example.test", ReadFile(path + "/carol.pem"));
        // Dave's item holds his key and its own pass-phrase line.
        AddItem("dave@example.test", ReadFile(path + "/dave.pem") + "Password: dave pass\n" + ReadFile(path + "/dave.enc.key"));
        AddItem("expired@example.test", ReadFile(path + "/expired.pem"));
        // The PEM frame is in order but what it holds is not a certificate, so the item is found
        // and then fails to load, which has a code of its own, apart from a missing item.
        AddItem("notpem@example.test", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
        AddItem("nokey@example.test", ReadFile(path + "/bob.pem"));
        // Both halves load without trouble; only the comparison of the certificate's public key
        // with the private key shows that they do not belong together.
        AddItem("mismatch@example.test", ReadFile(path + "/alice.pem") + ReadFile(path + "/bob.key"));
    }
    static void TearDownTestSuite() {
        for (const std::string& n : items) SetCfgCertItem(n.c_str(), nullptr, 0);
        items.clear();
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { gLog.clear(); }
    // Digest and cipher are settings of the whole process, not of a context. Without this reset
    // the last case of a loop, such as sha512, would carry over into the next test.
    void TearDown() override {
        SMIMESetDigest(nullptr);
        SMIMESetCipher(nullptr);
    }

    // Writes one protected message the way the MIME encoder does: the top headers unfed, the
    // entity fed (and sent when signing only), then the signature or the envelope.
    std::string Protect(int16_t mode, const std::vector<std::string>& recipients, int32_t* status,
                        const std::string& pass = "open sesame") {
        int32_t err = 0;
        tSMIMEContext* ctx = SMIMESetup(CaptureLog, mode, kSender, pass.c_str(), true, &err);
        EXPECT_NE(ctx, nullptr) << err;
        // EXPECT_NE does not leave the function, so the null context needs its own exit: the
        // caller gets the setup code and an empty message.
        if (!ctx) {
            *status = err;
            return "";
        }
        for (const std::string& r : recipients) (void)AddRecipient(ctx, r.c_str());
        StringStream s;
        *status = SMIMEAttachStream(ctx, &s);
        auto line = [&](const std::string& l) { EXPECT_EQ(s.WriteLine(l.data(), l.size()), 0); };
        line("From: Alice <alice@example.test>");
        line("Subject: figures");
        line("MIME-Version: 1.0");
        if (mode == kSMIMESign) {
            line("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";");
            // The header is written before the signature exists, so the digest name comes from the
            // current setting. The setting must not change between here and DoSMIMEStuff, or the
            // header would name another digest than the signature uses.
            line(std::string(" micalg=") + SMIMEMicAlg() + "; boundary=\"=_sig\"");
            line("");
            line("This is a cryptographically signed message in MIME format.");
            line("");
            line("--=_sig");
            // Switched on directly after the opening boundary: the entity's first header line is
            // the first thing signed, and the boundary and the preamble stay out.
            s.SetFeedMode(CDBMCStm::kSendAndFeed);
        } else {
            line("Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"");
            line("Content-Transfer-Encoding: base64");
            line("Content-Disposition: attachment; filename=\"smime.p7m\"");
            line("");
            // In both modes the entity is fed without being sent, so its text does not appear in
            // clear. Sign-then-encrypt keeps it as well, because the entity is needed a second
            // time, inside the multipart/signed message that goes into the envelope.
            s.SetFeedMode(mode == kSMIMEEncrypt ? CDBMCStm::kFeedOnly : CDBMCStm::kFeedAndKeep);
        }
        if (*status == 0)
            for (const std::string& l : kEntity) line(l);
        // Feeding ends before the closing lines; a boundary fed by mistake would become part of
        // the signed or encrypted content.
        s.SetFeedMode(CDBMCStm::kSendOnly);
        if (mode == kSMIMESign) {
            line("");
            line("--=_sig");
        }
        // The boundary passed must be the one in the headers above. In sign-then-encrypt mode it
        // is also the boundary of the inner multipart/signed, whose headers are produced by this
        // call.
        if (*status == 0) *status = DoSMIMEStuff(ctx, &s, 0x3F, "=_sig");
        if (mode == kSMIMESign) {
            line("");
            line("--=_sig--");
        }
        // FreeSMIMEContext releases what the context holds but not the context itself, so the
        // delete must follow it, in this order.
        FreeSMIMEContext(ctx);
        delete ctx;
        return s.out;
    }

    // Writes into the suite's directory, so commands passed to Run can name the file without a
    // path. The returned string can also be put straight on a command line.
    std::string Save(const std::string& name, const std::string& text) { return dir->File(name, text); }
};
TempDir* SMIMETest::dir = nullptr;
std::string SMIMETest::path;
std::vector<std::string> SMIMETest::items;

}  // namespace

TEST_F(SMIMETest, SetupFailuresGiveTheirCodesAndLogLines) {
    struct Case {
        const char* what;
        int16_t mode;
        const char* sender;
        const char* pass;
        bool check;
        int32_t code;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"no certificate item", kSMIMESign, "nobody@example.test", "", true, kSMIMEErrNoCert,
         "SMIMESetup: Certificate not found for \"nobody@example.test\""},
        {"no item, sign and encrypt", kSMIMESignEncrypt, "nobody@example.test", "", true, kSMIMEErrNoCert,
         "Certificate not found"},
        {"wrong pass phrase", kSMIMESign, kSender, "wrong", true, kSMIMEErrKey, "no private key"},
        {"empty pass phrase for an encrypted key", kSMIMESign, kSender, "", true, kSMIMEErrKey, "no private key"},
        {"item that is no certificate", kSMIMESign, "notpem@example.test", "", true, kSMIMEErrLoadCert,
         "SMIMESetup: LoadCertAndPrivKey failed for \"notpem@example.test\""},
        {"certificate without key", kSMIMESign, "nokey@example.test", "", true, kSMIMEErrKey, "no private key"},
        {"key of someone else", kSMIMESign, "mismatch@example.test", "", true, kSMIMEErrKey,
         "SMIMESetup: X509_check_private_key failed for \"mismatch@example.test\""},
        {"expired certificate", kSMIMESign, "expired@example.test", "", true, kSMIMEErrExpired, "expired"},
    };
    for (const Case& c : cases) {
        gLog.clear();
        // An odd starting value shows that SMIMESetup really writes the code; a value it left
        // alone would not match any case.
        int32_t err = 12345;
        tSMIMEContext* ctx = SMIMESetup(CaptureLog, c.mode, c.sender, c.pass, c.check, &err);
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
        EXPECT_TRUE(Logged(c.log)) << c.what << ": " << (gLog.empty() ? "" : gLog.back());
        // Reached only when a case wrongly succeeds; the expectations above let the loop go on, so
        // the context is released here.
        if (ctx) {
            FreeSMIMEContext(ctx);
            delete ctx;
        }
    }
    // What succeeds: encryption needs no sender certificate, an expired one is taken when validity
    // is not checked, a pass phrase from the item's own line, and null arguments give nothing.
    struct Ok {
        int16_t mode;
        const char* sender;
        const char* pass;
        bool check;
    };
    for (const Ok& o : std::vector<Ok>{{kSMIMEEncrypt, "nobody@example.test", "", true},
                                       {kSMIMESign, "expired@example.test", "", false},
                                       {kSMIMESign, "dave@example.test", "", true},
                                       {kSMIMESignEncrypt, kSender, "open sesame", true}}) {
        // Starts at 1 so that the check for 0 below proves success is written too, not just
        // failure.
        int32_t err = 1;
        tSMIMEContext* ctx = SMIMESetup(CaptureLog, o.mode, o.sender, o.pass, o.check, &err);
        ASSERT_NE(ctx, nullptr) << o.sender << " " << o.mode;
        EXPECT_EQ(err, 0);
        EXPECT_NE(ctx->p7, nullptr);
        // Signing then enveloping needs two PKCS7 objects: p7 for the signature and p7env for the
        // envelope. With a single operation p7 serves for either one and p7env stays null.
        EXPECT_EQ(ctx->p7env != nullptr, o.mode == kSMIMESignEncrypt);
        FreeSMIMEContext(ctx);
        EXPECT_EQ(ctx->p7, nullptr);
        delete ctx;
    }
    int32_t err = 5;
    // A null sender or pass phrase gives a null context with code 0, so a caller has to test the
    // pointer as well as the code.
    EXPECT_EQ(SMIMESetup(CaptureLog, kSMIMESign, nullptr, "", true, &err), nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(SMIMESetup(CaptureLog, kSMIMESign, kSender, nullptr, true, &err), nullptr);
    EXPECT_EQ(err, 0);
}

TEST_F(SMIMETest, RecipientsWithoutUsableCertificatesAreBounced) {
    int32_t err = 0;
    tSMIMEContext* ctx = SMIMESetup(CaptureLog, kSMIMEEncrypt, kSender, "", true, &err);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char* address;
        int32_t code;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{{"nobody@example.test", kSMIMEErrNoRecipCert, "no certificate"},
                                           {"notpem@example.test", kSMIMEErrRecipCert, "an invalid certificate"},
                                           {"expired@example.test", kSMIMEErrRecipExpired,
                                            "an expired or not yet valid certificate"},
                                           {"bob@example.test", 0, nullptr}}) {
        // Cleared per address, otherwise the bounce lines of the first three would make the
        // "bouncing" check for bob fail.
        gLog.clear();
        EXPECT_EQ(AddRecipient(ctx, c.address), c.code) << c.address;
        if (c.reason)
            EXPECT_TRUE(Logged(std::string("2 S/MIME AddRecipient: Internet address \"") + c.address + "\" has " +
                               c.reason + "; bouncing"))
                << c.address;
        else
            EXPECT_FALSE(Logged("bouncing"));
    }
    // Four addresses were tried and one was taken. The context's own count and OpenSSL's list in
    // the envelope must agree, so a refused address leaves no trace in either.
    EXPECT_EQ(ctx->recipients, 1);
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(ctx->p7->d.enveloped->recipientinfo), 1);
    FreeSMIMEContext(ctx);
    delete ctx;
    // In sign-then-encrypt mode the recipients go to the envelope, not to the signed data.
    ctx = SMIMESetup(CaptureLog, kSMIMESignEncrypt, kSender, "open sesame", true, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(AddRecipient(ctx, "carol@example.test"), 0);
    // Looked up in p7env here, while the encrypt-only context above had its recipients in p7. p7
    // must still be the signed type.
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(ctx->p7env->d.enveloped->recipientinfo), 1);
    EXPECT_TRUE(PKCS7_type_is_signed(ctx->p7));
    FreeSMIMEContext(ctx);
    delete ctx;
    // An envelope for nobody is not written.
    ctx = SMIMESetup(CaptureLog, kSMIMEEncrypt, kSender, "", true, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(AddRecipient(ctx, "nobody@example.test"), kSMIMEErrNoRecipCert);
    StringStream s;
    // The refusal comes when the stream is attached, before any entity line is fed; Protect relies
    // on this and skips the entity when the status is not 0.
    EXPECT_EQ(SMIMEAttachStream(ctx, &s), kSMIMEErrNoRecipCert);
    FreeSMIMEContext(ctx);
    delete ctx;
}

TEST_F(SMIMETest, SignedMessagesVerifyWithOpensslSmimeAndCms) {
    struct Case {
        const char* digest;
        const char* micalg;
        const char* printed;
    };
    for (const Case& c : std::vector<Case>{{nullptr, "sha-256", "sha256"}, {"sha1", "sha1", "sha1"}, {"sha512", "sha-512", "sha512"}}) {
        // Set before Protect, because both the micalg header and the signature depend on it. Null
        // selects the default, which the first case expects to be sha-256.
        ASSERT_TRUE(SMIMESetDigest(c.digest));
        int32_t st = -5;
        std::string msg = Protect(kSMIMESign, {}, &st);
        ASSERT_EQ(st, 0);
        EXPECT_NE(msg.find(std::string(" micalg=") + c.micalg + ";"), std::string::npos);
        EXPECT_NE(msg.find("Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n"),
                  std::string::npos);
        Save("signed.eml", msg);
        int status = 0;
        std::string log = Run("openssl smime -verify -CAfile ca.pem -in signed.eml -out smime.out", &status);
        EXPECT_EQ(status, 0) << log;
        // Compared byte for byte: openssl writes the signed part with its headers, so a lost
        // trailing space, a changed line end or a doubled dot would show here.
        EXPECT_EQ(ReadFile(path + "/smime.out"), EntityText());
        log = Run("openssl cms -verify -CAfile ca.pem -in signed.eml -out cms.out", &status);
        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(ReadFile(path + "/cms.out"), EntityText());
        // The digest and the capabilities, as openssl reads them from the signature.
        log = Run("openssl smime -pk7out -in signed.eml | openssl cms -cmsout -print -inform PEM", &status);
        // The commands form a pipe, so the status is that of the last one, which prints the
        // structure; an empty result from the first makes it fail.
        EXPECT_EQ(status, 0);
        EXPECT_NE(log.find(std::string("algorithm: ") + c.printed), std::string::npos) << log;
        size_t caps = log.find("S/MIME Capabilities");
        // The attribute's name is looked for in its long form and then its short form, as the
        // printed name can be either.
        if (caps == std::string::npos) caps = log.find("smimeCapabilities");
        EXPECT_NE(caps, std::string::npos);
        // The first place of each name counts. The order matters because S/MIME capabilities are
        // listed by preference, so aes-128-cbc, the default cipher, has to come before
        // des-ede3-cbc.
        size_t aes128 = log.find("aes-128-cbc"), des3 = log.find("des-ede3-cbc");
        EXPECT_NE(aes128, std::string::npos);
        EXPECT_NE(des3, std::string::npos);
        EXPECT_LT(aes128, des3) << "the configured cipher is named first";
    }
}

TEST_F(SMIMETest, AChangedByteFailsVerification) {
    int32_t st = -5;
    std::string msg = Protect(kSMIMESign, {}, &st);
    ASSERT_EQ(st, 0);
    struct Change {
        const char* what;
        std::string from, to;
    };
    // Each replacement has the length of the original, so only content changes and the message
    // keeps its structure. Both strings occur in the entity and not in the top headers, so the
    // first match is inside the signed part.
    for (const Change& c : std::vector<Change>{{"one letter of the text", "Quarterly", "Quarterlz"},
                                               {"a header of the signed part", "charset=utf-8", "charset=utf-9"}}) {
        std::string bad = msg;
        size_t at = bad.find(c.from);
        ASSERT_NE(at, std::string::npos);
        bad.replace(at, c.from.size(), c.to);
        Save("bad.eml", bad);
        int status = 0;
        std::string log = Run("openssl smime -verify -CAfile ca.pem -in bad.eml -out /dev/null", &status);
        EXPECT_NE(status, 0) << c.what << log;
        log = Run("openssl cms -verify -CAfile ca.pem -in bad.eml -out /dev/null", &status);
        EXPECT_NE(status, 0) << c.what << log;
    }
    // The control: the same command accepts the untouched message, so the failures above come from
    // the changed byte and not from the CA file or the command line.
    Save("good.eml", msg);
    int status = 0;
    Run("openssl smime -verify -CAfile ca.pem -in good.eml -out /dev/null", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(SMIMETest, EnvelopesOpenWithEachRecipientsKeyOnly) {
    struct Case {
        const char* cipher;
        const char* printed;
    };
    for (const Case& c : std::vector<Case>{{nullptr, "aes-128-cbc"}, {"des-ede3-cbc", "des-ede3-cbc"}, {"aes-256-cbc", "aes-256-cbc"}}) {
        ASSERT_TRUE(SMIMESetCipher(c.cipher));
        int32_t st = -5;
        // The address in the middle has no certificate. The status must still be 0 and both others
        // must be able to open the result.
        std::string msg = Protect(kSMIMEEncrypt, {"bob@example.test", "nobody@example.test", "carol@example.test"}, &st);
        ASSERT_EQ(st, 0);
        Save("env.eml", msg);
        for (const char* who : {"bob", "carol"}) {
            std::string w = who;
            int status = 0;
            std::string log = Run("openssl smime -decrypt -in env.eml -recip " + w + ".pem -inkey " + w + ".key -out s.out", &status);
            EXPECT_EQ(status, 0) << log;
            EXPECT_EQ(ReadFile(path + "/s.out"), EntityText()) << who;
            log = Run("openssl cms -decrypt -in env.eml -recip " + w + ".pem -inkey " + w + ".key -out c.out", &status);
            EXPECT_EQ(status, 0) << log;
            EXPECT_EQ(ReadFile(path + "/c.out"), EntityText()) << who;
        }
        int status = 0;
        // Alice's key is given in its plain form, so no pass phrase can be the cause of the
        // failure: the envelope has no entry for her certificate.
        std::string log = Run("openssl smime -decrypt -in env.eml -recip alice.pem -inkey alice.key -out x.out", &status);
        EXPECT_NE(status, 0) << "alice is no recipient";
        log = Run("openssl cms -cmsout -print -in env.eml", &status);
        EXPECT_NE(log.find(std::string("algorithm: ") + c.printed), std::string::npos) << log.substr(0, 2000);
    }
}

TEST_F(SMIMETest, SignedThenEnvelopedOpensAndVerifies) {
    int32_t st = -5;
    std::string msg = Protect(kSMIMESignEncrypt, {"bob@example.test", "carol@example.test"}, &st);
    ASSERT_EQ(st, 0);
    Save("both.eml", msg);
    // Two recipients times two tools: each round opens the envelope, then verifies what was
    // inside, and the second command runs only if the first succeeded.
    for (const char* who : {"bob", "carol"}) {
        std::string w = who;
        for (const char* tool : {"smime", "cms"}) {
            std::string t = tool;
            int status = 0;
            std::string log = Run("openssl " + t + " -decrypt -in both.eml -recip " + w + ".pem -inkey " + w +
                                      ".key -out inner.eml && openssl " + t +
                                      " -verify -CAfile ca.pem -in inner.eml -out content.out",
                                  &status);
            EXPECT_EQ(status, 0) << who << " " << tool << log;
            EXPECT_EQ(ReadFile(path + "/content.out"), EntityText()) << who << " " << tool;
            std::string inner = ReadFile(path + "/inner.eml");
            // rfind with position 0 tests for a prefix: the decrypted text must begin with its own
            // multipart/signed header, with nothing in front.
            EXPECT_EQ(inner.rfind("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";\r\n"
                                  " micalg=sha-256; boundary=\"=_sig\"\r\n",
                                  0),
                      0u)
                << inner.substr(0, 200);
            // The signature inside the envelope is in lines of 64 base64 characters.
            size_t sig = inner.find("filename=\"smime.p7s\"\r\n\r\n");
            ASSERT_NE(sig, std::string::npos);
            // The text starts at the filename header, so lines[0] is the rest of that header,
            // lines[1] the empty line and lines[2] the first line of base64. SplitLines leaves the
            // CR on, hence 64 + 1 = 65.
            std::vector<std::string> lines = SplitLines(inner.substr(sig));
            ASSERT_GT(lines.size(), 4u);
            EXPECT_EQ(lines[2].size(), 65u) << "64 characters and the CR";
        }
    }
    // The inner message with one byte changed does not verify.
    int status = 0;
    // The envelope is opened afresh and only the inner text is changed. Decryption has already
    // succeeded, so it is the inner signature alone that has to notice the change.
    Run("openssl smime -decrypt -in both.eml -recip bob.pem -inkey bob.key -out inner.eml", &status);
    ASSERT_EQ(status, 0);
    std::string inner = ReadFile(path + "/inner.eml");
    size_t at = inner.find("Quarterly");
    ASSERT_NE(at, std::string::npos);
    // "Quarterly" becomes "quarterly": one byte of the signed text, with every length left as it
    // was.
    inner[at] = 'q';
    Save("inner_bad.eml", inner);
    Run("openssl smime -verify -CAfile ca.pem -in inner_bad.eml -out /dev/null", &status);
    EXPECT_NE(status, 0);
}

TEST_F(SMIMETest, PythonReadsEachStructure) {
    int32_t st = 0;
    std::string signedMsg = Protect(kSMIMESign, {}, &st);
    ASSERT_EQ(st, 0);
    std::string envMsg = Protect(kSMIMEEncrypt, {"bob@example.test"}, &st);
    ASSERT_EQ(st, 0);
    std::string bothMsg = Protect(kSMIMESignEncrypt, {"bob@example.test"}, &st);
    ASSERT_EQ(st, 0);
    int status = 0;
    Run("openssl smime -decrypt -in " + Save("b.eml", bothMsg) + " -recip bob.pem -inkey bob.key -out inner.eml", &status);
    ASSERT_EQ(status, 0);
    // Prints one line per file: number of parse defects, content types in walking order, micalg,
    // smime-type, and the decoded size of a body that is not multipart. A value that does not
    // apply prints as "-", so each line can be split at spaces.
    const char* script = R"PY(
import sys, email
from email import policy
for p in sys.argv[1:]:
    m = email.message_from_bytes(open(p, 'rb').read(), policy=policy.default)
    d = len(m.defects) + sum(len(x.defects) for x in m.walk())
    print(d, ' '.join(x.get_content_type() for x in m.walk()), m.get_param('micalg') or '-',
          m.get_param('smime-type') or '-', len(m.get_payload(decode=True) or b'') if not m.is_multipart() else '-')
)PY";
    std::string out = Run("/usr/bin/python3 " + Save("r.py", script) + " " + Save("s.eml", signedMsg) + " " +
                              Save("e.eml", envMsg) + " inner.eml",
                          &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    // Zero defects, the container and its two parts, the digest, then "-" for the missing
    // smime-type and "-" because a multipart has no size of its own.
    EXPECT_EQ(lines[0], "0 multipart/signed text/plain application/pkcs7-signature sha-256 - -");
    EXPECT_EQ(lines[1].rfind("0 application/pkcs7-mime - enveloped-data ", 0), 0u) << lines[1];
    // The size is the number after the last space. It varies with the encoding of the envelope, so
    // only a lower limit is checked, enough to show that the base64 body decoded to real content.
    EXPECT_GT(std::stoi(lines[1].substr(lines[1].rfind(' ') + 1)), 500);
    EXPECT_EQ(lines[2], "0 multipart/signed text/plain application/pkcs7-signature sha-256 - -");
}

// Runs without the fixture and expects the default at its start, so it depends on other tests
// putting their settings back; it restores both settings itself. Names are accepted in more than
// one spelling ("SHA1", "sha-384"), while SMIMEMicAlg gives the form used in the header.
TEST(SMIMESettings, UnknownNamesLeaveTheSettingAndNullRestoresTheDefault) {
    EXPECT_STREQ(SMIMEMicAlg(), "sha-256");
    EXPECT_TRUE(SMIMESetDigest("SHA1"));
    EXPECT_STREQ(SMIMEMicAlg(), "sha1");
    // A refused name must leave sha1 in force and not fall back to the default, which the next
    // line tells apart.
    EXPECT_FALSE(SMIMESetDigest("md5"));
    EXPECT_STREQ(SMIMEMicAlg(), "sha1");
    EXPECT_TRUE(SMIMESetDigest("sha-384"));
    EXPECT_STREQ(SMIMEMicAlg(), "sha-384");
    EXPECT_TRUE(SMIMESetDigest(nullptr));
    EXPECT_STREQ(SMIMEMicAlg(), "sha-256");
    EXPECT_FALSE(SMIMESetCipher("rc2-40-cbc"));
    EXPECT_TRUE(SMIMESetCipher(nullptr));
}

TEST(SMIMEStuff, MissingPiecesFailWithoutWriting) {
    StringStream s;
    EXPECT_EQ(DoSMIMEStuff(nullptr, &s, 0x3F, "b"), kSMIMEErrFinish);
    // A context that was never set up holds no PKCS7 object, so finishing it fails just as a null
    // context does.
    tSMIMEContext empty;
    EXPECT_EQ(DoSMIMEStuff(&empty, &s, 0x3F, "b"), kSMIMEErrFinish);
    EXPECT_EQ(SMIMEAttachStream(&empty, nullptr), 0);
    EXPECT_TRUE(s.out.empty());
    char buf[8];
    BIO* mem = BIO_new(BIO_s_mem());
    // The text is formatted in the caller's buffer first: 8 bytes hold 7 characters and the
    // terminator, so "abcdefghijkl" goes out as "abcdefg". The cut is not reported as an error.
    EXPECT_EQ(BIOPrintf(mem, buf, sizeof buf, "%s", "abcdefghijkl"), 0);
    // Zero-filled because BIO_read adds no terminator; the 7 bytes read are then a valid string
    // for the comparison.
    char got[16] = {0};
    EXPECT_EQ(BIO_read(mem, got, sizeof got), 7);
    EXPECT_STREQ(got, "abcdefg");
    BIO_free(mem);
}

namespace {

// The object flags of a message on its way out (status bits 0x08 and 0x20 both set): the only
// messages whose S/MIME settings are applied.
constexpr uint16_t kSMIMEOutgoing = 0x28;

// A message on the S/MIME form through the MIME encoder's own events: the header record, the
// recipients, the form data with the S/MIME mode (field 8059), the body and the end.
std::string EncodeOnSMIMEForm(int16_t mode, const std::vector<std::string>& to, const std::string& body,
                              int32_t* lastResult, bool withForm = true, uint16_t objFlags = kSMIMEOutgoing) {
    auto e = NewMIMEEncoder();
    StringStream s;
    EXPECT_EQ(e->IInetMsg(&s, int16_t(kCPUTF8)), 0);
    e->SetOptionText(1003, "open sesame");  // the pass phrase of the message being written
    // Zeroed first, so header fields not set below are 0 and not leftovers from the stack.
    tInetMsgHeader h{};
    h.FormID = 145;
    h.ObjType = 4;
    h.CharSet = 65001;
    h.BodySize = int32_t(body.size());
    h.Date = 3850000000u;
    h.ItemID = 77;
    h.ObjFlags = objFlags;
    snprintf(h.Subject, sizeof h.Subject, "%s", "Signed figures");
    snprintf(h.Sender.fullAddress, sizeof h.Sender.fullAddress, "%s", "Alice <alice@example.test>");
    h.Sender.nameType = 0;
    EXPECT_EQ(e->Header(&h), 0);
    for (size_t i = 0; i < to.size(); i++) {
        tResolvedName n{};
        n.nameType = 1;
        // Marks the end of the recipient list: with two addresses the first gets -1 and the second
        // 1.
        n.lastName = i + 1 == to.size() ? 1 : -1;
        snprintf(n.fullAddress, sizeof n.fullAddress, "%s", to[i].c_str());
        e->Name(&n);
    }
    if (withForm) {
        // Numbers are high byte first: 0x1F7B is 8059 and 0x0006 the kind. The mode takes the last
        // two bytes with the high one fixed at 0, so it has to fit into a single byte.
        const uint8_t form[] = {0x1F, 0x7B, 0x00, 0x04, 0x00, 0x06, 0x00, uint8_t(mode)};  // 8059, kind 6
        EXPECT_EQ(e->FormData(form, sizeof form), 0);
        // A null pointer with length 0 ends the form data; the body below is ended in the same
        // way.
        EXPECT_EQ(e->FormData(nullptr, 0), 0);
    }
    // The first failure is the message's result (the caller stops feeding after it).
    int32_t r = e->Data(body.data(), body.size());
    if (r == 0) r = e->Data(nullptr, 0);
    // Called after a failure as well, so the message is always closed; a failure from Data is kept
    // in r and takes precedence over LastResult.
    e->EndOfMessage();
    *lastResult = r ? r : e->LastResult();
    // As a mail reader gets it: without the final "." and with dots unstuffed.
    std::string text;
    for (const std::string& l : SplitLines(s.out)) {
        std::string line = l;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == ".") break;
        // A line "..a" becomes ".a". Undoing this matters for signed mail: a dot too many would
        // change the text and the signature would no longer verify.
        text += (line.size() > 1 && line[0] == '.' ? line.substr(1) : line) + "\r\n";
    }
    return text;
}

}  // namespace

TEST_F(SMIMETest, TheEncoderSignsAndEnvelopesMessagesOnTheSMIMEForm) {
    // One character outside ASCII forces a transfer encoding, and a bare CR separates the lines,
    // so the encoder has to produce the CRLF line ends that are signed.
    const std::string body = "The figures, signed: 12 \xE2\x82\xAC.\rSecond line.";
    struct Case {
        const char* what;
        int16_t mode;
        const char* check;  // the openssl commands that must succeed
    };
    const std::vector<Case> cases = {
        {"signed", kSMIMESign, "openssl smime -verify -CAfile ca.pem -in m.eml -out out.txt"},
        {"enveloped", kSMIMEEncrypt, "openssl cms -decrypt -in m.eml -recip carol.pem -inkey carol.key -out out.txt"},
        {"signed then enveloped", kSMIMESignEncrypt,
         "openssl smime -decrypt -in m.eml -recip bob.pem -inkey bob.key -out inner.eml && "
         "openssl cms -verify -CAfile ca.pem -in inner.eml -out out.txt"},
    };
    for (const Case& c : cases) {
        int32_t last = -5;
        // One address with a display name and one without: the certificate lookup has to work from
        // the bare address in both. The checks below open one envelope as carol and the other as
        // bob.
        std::string msg = EncodeOnSMIMEForm(c.mode, {"Bob <bob@example.test>", "carol@example.test"}, body, &last);
        EXPECT_EQ(last, 0) << c.what;
        EXPECT_NE(msg.find("Subject: Signed figures\r\n"), std::string::npos) << c.what;
        // For a signed message the expected value is the same search, so this line tests the two
        // enveloped modes, where the text must not be found.
        EXPECT_EQ(msg.find("Second line"), c.mode == kSMIMESign ? msg.find("Second line") : std::string::npos)
            << c.what << ": an envelope hides the text";
        Save("m.eml", msg);
        int status = 0;
        std::string log = Run(c.check, &status);
        ASSERT_EQ(status, 0) << c.what << "\n" << log << "\n" << msg.substr(0, 1500);
        std::string out = ReadFile(path + "/out.txt");
        EXPECT_NE(out.find("Content-Type: text/plain"), std::string::npos) << c.what << out;
        EXPECT_NE(out.find("Second line"), std::string::npos) << c.what << out;
        EXPECT_EQ(out.find("\xE2\x82\xAC"), std::string::npos) << c.what << ": 8-bit text is encoded";
        // The three UTF-8 bytes E2 82 AC of the euro sign must appear as "=E2=82=AC". The encoding
        // has to be done before signing, since openssl gives back exactly what was signed.
        EXPECT_NE(out.find("=E2=82=AC"), std::string::npos) << c.what << out;
        // The signed entity as Python reads the whole message.
        if (c.mode == kSMIMESign) {
            std::string py = Run("/usr/bin/python3 -c \"import email;from email import policy;m=email.message_from_bytes(open('m.eml','rb').read(),policy=policy.default);"
                                 "print(len(m.defects)+sum(len(p.defects) for p in m.walk()), ' '.join(p.get_content_type() for p in m.walk()), m.get_param('micalg'))\"",
                                 &status);
            EXPECT_EQ(py, "0 multipart/signed text/plain application/pkcs7-signature sha-256\n") << msg;
            EXPECT_NE(msg.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos) << msg;
        }
    }
    // No form data: the message goes out as it is. A sender without certificate: the encoder's
    // result says why and nothing of the body is written.
    int32_t last = -5;
    std::string plain = EncodeOnSMIMEForm(kSMIMESign, {"bob@example.test"}, body, &last, false);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(plain.find("pkcs7"), std::string::npos);
    EXPECT_NE(plain.find("Second line"), std::string::npos);
    // The form's settings apply only to a message whose flags say it is being sent: any other
    // combination (none, only one of the two bits, other bits) goes out as it is, in every mode.
    for (uint16_t flags : {0x00, 0x08, 0x20, 0x40 | 0x80, 0x08 | 0x80, 0x20 | 0x40}) {
        for (int16_t mode : {kSMIMESign, kSMIMEEncrypt, kSMIMESignEncrypt}) {
            int32_t r = -5;
            std::string kept = EncodeOnSMIMEForm(mode, {"bob@example.test"}, body, &r, true, flags);
            EXPECT_EQ(r, 0) << flags << "/" << mode;
            EXPECT_EQ(kept.find("pkcs7"), std::string::npos) << flags << "/" << mode << kept;
            EXPECT_NE(kept.find("Second line"), std::string::npos) << flags << "/" << mode << kept;
        }
    }
    // Other bits beside the two do not stop it.
    int32_t extra = -5;
    // 0x28 | 0x40 is 0x68: both needed bits and one more, so the encoder must mask the flags and
    // not compare them with 0x28.
    std::string marked = EncodeOnSMIMEForm(kSMIMESign, {"bob@example.test"}, body, &extra, true, 0x28 | 0x40);
    EXPECT_EQ(extra, 0);
    EXPECT_NE(marked.find("multipart/signed"), std::string::npos) << marked;
    // Written into a buffer rather than a connection stream (a FETCH of the sent message): as stored.
    {
        auto e = NewMIMEEncoder();
        // Takes the place of StringStream: a plain sink that is not a connection stream, so there
        // is nothing a context could be attached to and the text has to come out unprotected.
        LineSink sink;
        ASSERT_EQ(e->IInetMsg(&sink, int16_t(kCPUTF8)), 0);
        tInetMsgHeader h{};
        h.FormID = 145;
        h.ObjType = 4;
        h.CharSet = 65001;
        h.BodySize = int32_t(body.size());
        snprintf(h.Sender.fullAddress, sizeof h.Sender.fullAddress, "%s", kSender);
        ASSERT_EQ(e->Header(&h), 0);
        const uint8_t form[] = {0x1F, 0x7B, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00};
        EXPECT_EQ(e->FormData(form, sizeof form), 0);
        EXPECT_EQ(e->FormData(nullptr, 0), 0);
        EXPECT_EQ(e->Data(body.data(), body.size()), 0);
        EXPECT_EQ(e->Data(nullptr, 0), 0);
        e->EndOfMessage();
        EXPECT_EQ(e->LastResult(), 0);
        EXPECT_EQ(sink.text.find("pkcs7"), std::string::npos) << sink.text;
        EXPECT_NE(sink.text.find("Second line"), std::string::npos) << sink.text;
    }
    // The items are shared by the whole suite, so alice's is put back directly after the one call
    // that needs it gone and before any check, so that later tests can sign again.
    RemoveItem(kSender);
    std::string failed = EncodeOnSMIMEForm(kSMIMESign, {"bob@example.test"}, body, &last);
    AddItem(kSender, ReadFile(path + "/alice.pem") + ReadFile(path + "/alice.enc.key"));
    EXPECT_EQ(last, kSMIMEErrNoCert);
    // Besides the error code, the output itself is checked: when signing cannot be set up, the
    // body must not go out unsigned, nor may a multipart/signed header be left without its
    // signature.
    EXPECT_EQ(failed.find("Second line"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("multipart/signed"), std::string::npos) << failed;
}
