// S/MIME in incoming mail, checked with messages that the openssl command line makes with a test
// CA: detached and opaque signatures (SHA-1 and SHA-256), tampered, untrusted and expired
// signers, envelopes for one recipient and for several (opened with the gateway's own
// certificate), signed then encrypted; the result lines, the icons and the decrypted parts.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "mime/immimein.h"
#include "mime/packed_parts.h"
#include "mime_test_util.h"
#include "mimein_msgrun.h"
#include "tcpconn/ser_ssl.h"

namespace {

using namespace mimeintest;

// Binary mode keeps CR LF pairs as they are. A file that can't be opened gives an empty string,
// not an error.
std::string ReadAllFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The content that gets signed or encrypted, itself a multipart message. Its boundary stands
// without quotes, which keeps it apart from the quoted outer boundary that openssl writes.
const char* kEntity =
    "Content-Type: multipart/mixed; boundary=inner\r\n\r\n"
    "--inner\r\nContent-Type: text/plain\r\n\r\nQuarterly figures attached.\r\n"
    "--inner\r\nContent-Type: application/octet-stream; name=figures.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\r\n--inner--\r\n";
// The decoded form of the attachment above: the byte values 0 to 31. The first is a zero byte, so
// it has to be compared as a std::string and never as a C string.
const std::string kFigures = [] {
    std::string s;
    for (int i = 0; i < 32; i++) s += char(i);
    return s;
}();

// Keys and certificates are made once for the whole suite and shared by its tests through static
// members. The certificate items go into the configuration of the process, so everything added has
// to be taken out again at the end.
class SMIMEInTest : public ::testing::Test {
  protected:
    static TempDir* dir;
    static std::string path;
    // The names of the items AddItem has set, kept so that the teardown can reset exactly these.
    static std::vector<std::string> items;

    static std::string Run(const std::string& cmd, int* status) {
        // The parentheses make the redirection cover a whole chain of commands, so error output of
        // any of them is part of the returned text and can be shown when a test fails. The path is
        // put in single quotes and must not contain one.
        return RunCommand("cd '" + path + "' && ( " + cmd + " ) 2>&1", status);
    }
    static void AddItem(const std::string& name, const std::string& text) {
        SetCfgCertItem(name.c_str(), text.data(), text.size());
        items.push_back(name);
    }
    // A certificate for address signed by the CA, valid from days ago to days ahead.
    static void MakeCert(const std::string& base, const std::string& address, long fromDays, long toDays) {
        // These strings must live as long as the BIOs made from them, because BIO_new_mem_buf
        // reads the caller's memory and doesn't copy it.
        std::string caKey = ReadAllFile(path + "/ca.key"), caCert = ReadAllFile(path + "/ca.pem");
        BIO* b = BIO_new_mem_buf(caKey.data(), int(caKey.size()));
        EVP_PKEY* ca = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(caCert.data(), int(caCert.size()));
        X509* caX = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        // Version numbers are stored counting from zero, so 2 means an X.509 version 3
        // certificate.
        X509_set_version(x, 2);
        // Serials differ: an envelope names its recipients by issuer and serial.
        static long serial = 90;
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
        // Both times are offsets in seconds from now. Days of -30 and -1 give a certificate that
        // ended yesterday, and -1 and 10 one that is valid today.
        X509_gmtime_adj(X509_getm_notBefore(x), 86400L * fromDays);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * toDays);
        X509_set_pubkey(x, key);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(base.c_str()), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "emailAddress", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
        // The issuer must equal the subject of the CA certificate, since that is how a verifier
        // finds the certificate that signed this one.
        X509_set_issuer_name(x, X509_get_subject_name(caX));
        // Signing comes after all fields are set, because the signature covers them; a change made
        // later would make it invalid.
        X509_sign(x, ca, EVP_sha256());
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, x);
        char* p = nullptr;
        long len = BIO_get_mem_data(out, &p);
        // The pointer leads into the BIO's own memory, so the data is written out before the BIO
        // is freed. The stream is a temporary and closes at the end of the statement, so the file
        // is complete when a command reads it.
        std::ofstream(path + "/" + base + ".pem", std::ios::binary) << std::string(p, size_t(len));
        BIO_free(out);
        out = BIO_new(BIO_s_mem());
        // No cipher is given, so the key is stored unencrypted and openssl can use it later
        // without asking for a passphrase.
        PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        len = BIO_get_mem_data(out, &p);
        std::ofstream(path + "/" + base + ".key", std::ios::binary) << std::string(p, size_t(len));
        BIO_free(out);
        X509_free(x);
        X509_free(caX);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca);
    }

    static void SetUpTestSuite() {
        dir = new TempDir();
        path = dir->path;
        int st = 0;
        // The CA has to exist first, since MakeCert reads its key and certificate from the
        // directory. The mallory certificate signs itself but carries Alice's address, so it
        // passes the address check while no trusted CA stands behind it.
        std::string log = Run(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Inbound Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout mallory.key -out mallory.pem -days 30 "
            "-subj '/CN=mallory/emailAddress=alice@example.test'",
            &st);
        ASSERT_EQ(st, 0) << log;
        MakeCert("alice", "alice@example.test", -1, 10);
        MakeCert("Alice2", "Alice@Example.test", -1, 10);
        MakeCert("bob", "bob@example.test", -1, 10);
        MakeCert("carol", "carol@example.test", -1, 10);
        MakeCert("gateway", "postmaster@example.test", -1, 10);
        // Same address as alice, but the validity ended a day ago, so only the dates set it apart.
        MakeCert("expired", "alice@example.test", -30, -1);
        std::ofstream(path + "/entity.txt", std::ios::binary) << kEntity;
        AddItem("ca.inbound-test", ReadAllFile(path + "/ca.pem"));
        // An item for a mail address holds the certificate followed by its private key. Bob and
        // Carol have one, while Dave, used in a later test, has none.
        AddItem("bob@example.test", ReadAllFile(path + "/bob.pem") + ReadAllFile(path + "/bob.key"));
        AddItem("carol@example.test", ReadAllFile(path + "/carol.pem") + ReadAllFile(path + "/carol.key"));
        AddItem("zgate", ReadAllFile(path + "/gateway.pem") + ReadAllFile(path + "/gateway.key"));
        // Called once the CA item is in place, and again in the teardown after the items were
        // reset, so that the CA store follows the configuration.
        InitCAStore();
    }
    static void TearDownTestSuite() {
        for (const std::string& n : items) SetCfgCertItem(n.c_str(), nullptr, 0);
        items.clear();
        InitCAStore();
        delete dir;
        dir = nullptr;
    }

    // The openssl output as message text (header lines of our own first).
    static std::string Make(const std::string& cmd, const std::string& to = "bob@example.test") {
        int st = 0;
        std::string out = Run(cmd, &st);
        // A check that doesn't return is used because ASSERT macros can't stand in a function that
        // returns a value.
        EXPECT_EQ(st, 0) << out;
        // There is no blank line between these header lines and the output, because openssl starts
        // with header lines of its own. The From address is Alice's whoever signs, which is what
        // the address checks compare against.
        return "From: Alice <alice@example.test>\r\nTo: " + to + "\r\nSubject: figures\r\nMIME-Version: 1.0\r\n" + out;
    }

    struct Result {
        std::vector<std::string> lines;  // the X-MG-SMIME results in order
        int16_t icon = 0;
        std::string body;
        std::vector<std::string> names;
        std::string figures;
    };
    static Result Decode(const std::string& message, const std::vector<std::string>& recipients = {"bob@example.test"}) {
        MsgRun run;
        for (const std::string& r : recipients) {
            tResolvedName n{};
            snprintf(n.fullAddress, sizeof n.fullAddress, "%s", r.c_str());
            // The envelope recipients are given before the message is fed. They are independent of
            // the To line, so a test can deliver a message to somebody the header doesn't name.
            run.dec.AddEnvelopeRecipient(&n);
        }
        run.Feed(message);
        Result r;
        std::string header = SavedHeaderText(run.conn, kObj);
        // The stored header text ends each line with a CR.
        for (size_t at = header.find("X-MG-SMIME: "); at != std::string::npos; at = header.find("X-MG-SMIME: ", at)) {
            // The label is 12 characters long, so this moves to the start of the value. The next
            // search goes on from there and can't find the same label twice.
            at += 12;
            r.lines.push_back(header.substr(at, header.find_first_of("\r\n", at) - at));
        }
        r.icon = run.dec.MsgInfo.IconID;
        r.body = run.Body();
        r.names = run.AttachmentNames();
        // The figures stay empty if there is no attachment of that name. The tests use this to
        // tell that an envelope was not opened.
        for (size_t i = 0; i < r.names.size(); i++)
            if (r.names[i] == "figures.bin") r.figures = run.Fork(i);
        return r;
    }
};
TempDir* SMIMEInTest::dir = nullptr;
std::string SMIMEInTest::path;
std::vector<std::string> SMIMEInTest::items;

TEST_F(SMIMEInTest, SignedMessagesGiveTheirResultsAndIcons) {
    const std::string valid = "The sender's certificate has not expired";
    const std::string matches = "The From address matches the certificate address";
    // The lines are compared as a complete list, so their order counts and an extra line fails the
    // row. The icon is 2032 for a good result and 2033 for one with reservations. In the last two
    // rows the same certificate is judged differently: the detached form ignores case in the
    // address, while the opaque form reports a mismatch and gets 2033 although the signature
    // verifies.
    struct Case {
        std::string what, cmd;
        std::vector<std::string> lines;
        int16_t icon;
    } cases[] = {
        {"detached SHA-1", "openssl smime -sign -md sha1 -in entity.txt -signer alice.pem -inkey alice.key",
         {valid, matches, "Signed S/MIME message verified"}, 2032},
        {"detached SHA-256", "openssl smime -sign -md sha256 -in entity.txt -signer alice.pem -inkey alice.key",
         {valid, matches, "Signed S/MIME message verified"}, 2032},
        {"opaque SHA-256", "openssl smime -sign -nodetach -md sha256 -in entity.txt -signer alice.pem -inkey alice.key",
         {valid, matches, "Signed S/MIME message verified"}, 2032},
        {"cms detached SHA-512", "openssl cms -sign -md sha512 -in entity.txt -signer alice.pem -inkey alice.key",
         {valid, matches, "Signed S/MIME message verified"}, 2032},
        {"untrusted signer", "openssl smime -sign -in entity.txt -signer mallory.pem -inkey mallory.key",
         {valid, matches, "S/MIME message verified with untrusted certificate"}, 2033},
        {"expired signer", "openssl smime -sign -in entity.txt -signer expired.pem -inkey expired.key",
         {"The sender's certificate has expired", matches, "S/MIME message verified with untrusted certificate"}, 2033},
        // Neither the signature nor the configuration has the signer's certificate: not checked.
        {"no certificates", "openssl smime -sign -nocerts -in entity.txt -signer alice.pem -inkey alice.key",
         {"S/MIME message not verified: no certificate for the signer"}, 2033},
        {"address in another case, detached",
         "openssl smime -sign -in entity.txt -signer Alice2.pem -inkey Alice2.key",
         {valid, matches, "Signed S/MIME message verified"}, 2032},
        {"address in another case, opaque",
         "openssl smime -sign -nodetach -in entity.txt -signer Alice2.pem -inkey Alice2.key",
         {valid,
          "The email address in the sender's certificate (Alice@Example.test) doesn't match the From address "
          "(alice@example.test)",
          "Signed S/MIME message verified"},
         2033},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Decode(Make(c.cmd));
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.icon, c.icon);
        // The content has to arrive in every row, whatever the signature check found.
        EXPECT_NE(r.body.find("Quarterly figures attached."), std::string::npos);
        EXPECT_EQ(r.figures, kFigures);
    }
}

TEST_F(SMIMEInTest, TamperedAndBrokenSignaturesFail) {
    std::string signedMsg = Make("openssl smime -sign -in entity.txt -signer alice.pem -inkey alice.key");
    std::string tampered = signedMsg;
    // A detached signature leaves the content readable in the message, so the text can be found
    // and changed directly. Replacing one letter keeps the length and structure and breaks nothing
    // but the digest.
    size_t at = tampered.find("Quarterly figures");
    ASSERT_NE(at, std::string::npos);
    tampered[at] = 'q';
    // An error left in OpenSSL's queue by earlier work does not stand in the result.
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
    Result r = Decode(tampered);
    // The error raised above is removed again, so that it can't reach the checks that follow.
    ERR_clear_error();
    ASSERT_FALSE(r.lines.empty());
    // rfind with position 0 tests whether the line starts with this text. What follows is the
    // reason, which isn't compared in full.
    EXPECT_EQ(r.lines.back().rfind("S/MIME message failed verification: ", 0), 0u) << r.lines.back();
    // "no content" is the reason text of the error raised on purpose above. Finding it would mean
    // that the result was read from an old entry in the queue.
    EXPECT_EQ(r.lines.back().find("no content"), std::string::npos) << r.lines.back();
    EXPECT_EQ(r.icon, 2031);
    // The content is still stored.
    EXPECT_NE(r.body.find("quarterly figures attached."), std::string::npos);

    // A signature of other content: the signature part of one message put into another.
    std::string other = Make("printf 'Content-Type: text/plain\\r\\n\\r\\nother text\\r\\n' > other.txt && "
                             "openssl smime -sign -in other.txt -signer alice.pem -inkey alice.key");
    size_t sigAt = other.find("Content-Type: application/x-pkcs7-signature");
    size_t mineAt = signedMsg.find("Content-Type: application/x-pkcs7-signature");
    ASSERT_NE(sigAt, std::string::npos);
    ASSERT_NE(mineAt, std::string::npos);
    // The front comes from the first message, up to the header of its signature part, and the rest
    // from the other one. Both halves are well formed, and only the signature doesn't belong to
    // the content.
    std::string swapped = signedMsg.substr(0, mineAt) + other.substr(sigAt);
    // The boundary differs: rename the other message's closing boundary to ours.
    std::string ourBoundary = signedMsg.substr(signedMsg.find("boundary=\"") + 10);
    ourBoundary = ourBoundary.substr(0, ourBoundary.find('"'));
    std::string theirBoundary = other.substr(other.find("boundary=\"") + 10);
    theirBoundary = theirBoundary.substr(0, theirBoundary.find('"'));
    // Replacing starts at the point where the two messages were joined. Without it the outer
    // multipart would never see its closing boundary, and the test would check a broken structure
    // and not a wrong signature.
    for (size_t p = swapped.find(theirBoundary, mineAt); p != std::string::npos; p = swapped.find(theirBoundary, p))
        swapped.replace(p, theirBoundary.size(), ourBoundary);
    r = Decode(swapped);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind("S/MIME message failed verification: ", 0), 0u) << r.lines.back();
    EXPECT_EQ(r.icon, 2031);

    struct Case {
        const char* what;
        std::string der;
        const char* type;
        std::string line;
    } cases[] = {
        {"zero bytes", "", "application/pkcs7-mime; smime-type=enveloped-data", "Not a valid S/MIME message"},
        {"truncated DER", "\x30\x82\x10\x00\x06\x09", "application/pkcs7-mime; smime-type=enveloped-data",
         "Not a valid S/MIME message"},
        {"opaque, not DER", "not der at all", "application/pkcs7-mime; smime-type=signed-data",
         "Invalid S/MIME opaque signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string msg = "From: alice@example.test\r\nMIME-Version: 1.0\r\nContent-Type: " + std::string(c.type) +
                          "; name=smime.p7m\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Of(c.der) + "\r\n";
        r = Decode(msg);
        EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(r.icon, 2031);
        // Content that can't be read as S/MIME is not lost: the part remains as an attachment
        // under its own name.
        EXPECT_NE(std::find(r.names.begin(), r.names.end(), "smime.p7m"), r.names.end());
    }
}

TEST_F(SMIMEInTest, EnvelopesAreOpened) {
    // One recipient with a certificate item: decrypted, no result line.
    Result r = Decode(Make("openssl smime -encrypt -aes128 -in entity.txt bob.pem"));
    // The message after the check is only evaluated if the check fails, so the first line is never
    // read from an empty list.
    EXPECT_TRUE(r.lines.empty()) << r.lines[0];
    EXPECT_EQ(r.icon, 2032);
    EXPECT_NE(r.body.find("Quarterly figures attached."), std::string::npos);
    EXPECT_EQ(r.figures, kFigures);
    // The encrypted part is kept as an attachment next to the parts that came out of it.
    EXPECT_NE(std::find(r.names.begin(), r.names.end(), "smime.p7m"), r.names.end());

    // Sent to two recipients: opened with the gateway's own certificate.
    r = Decode(Make("openssl smime -encrypt -aes256 -in entity.txt bob.pem gateway.pem", "bob@example.test, carol@example.test"),
               {"bob@example.test", "carol@example.test"});
    EXPECT_TRUE(r.lines.empty()) << r.lines[0];
    EXPECT_EQ(r.figures, kFigures);

    // No key for the recipient: not decrypted, reported as not checked (never without findings).
    r = Decode(Make("openssl smime -encrypt -in entity.txt carol.pem"), {"dave@example.test"});
    EXPECT_EQ(r.lines, std::vector<std::string>{"S/MIME message not decrypted: no certificate or key for the recipient"});
    EXPECT_EQ(r.icon, 2033);
    EXPECT_TRUE(r.figures.empty());

    // Encrypted for someone else: the recipient's key does not open it.
    r = Decode(Make("openssl smime -encrypt -in entity.txt carol.pem"));
    EXPECT_EQ(r.lines, std::vector<std::string>{"Error decrypting S/MIME message"});
    EXPECT_EQ(r.icon, 2031);
}

TEST_F(SMIMEInTest, SignedThenEncryptedShowsBothSteps) {
    for (const char* sign : {"openssl smime -sign -in entity.txt -signer alice.pem -inkey alice.key",
                             "openssl smime -sign -nodetach -in entity.txt -signer alice.pem -inkey alice.key"}) {
        SCOPED_TRACE(sign);
        // The signed message goes to a file first, so that only the encrypted result appears in
        // the output that Make returns. Each pass overwrites the file.
        Result r = Decode(Make(std::string(sign) + " > signed.eml && openssl smime -encrypt -in signed.eml bob.pem"));
        // The three lines come from the signature; opening the envelope adds none. They can only
        // appear if the decrypted content is itself examined as a signed message. The extra
        // parentheses keep the macro from taking the commas in the list as separate arguments.
        EXPECT_EQ(r.lines, (std::vector<std::string>{"The sender's certificate has not expired",
                                                     "The From address matches the certificate address",
                                                     "Signed S/MIME message verified"}));
        EXPECT_EQ(r.icon, 2032);
        EXPECT_EQ(r.figures, kFigures);
    }
}

}  // namespace
