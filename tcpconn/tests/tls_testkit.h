// TLS test kit: a small certificate authority made at run time (EC P-256 keys), the items the
// configuration would hold, files for the openssl command-line peers, a TLS client over a plain
// socket (with byte-by-byte sends when asked), and a runner for command-line peers.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tls {

inline std::string BioText(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, size_t(n));
    BIO_free(b);
    return s;
}

inline EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

inline X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, const char* san,
                      long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
    X509V3_CTX v;
    X509V3_set_ctx(&v, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (san) add(NID_subject_alt_name, san);
    X509_sign(x, issuer ? issuerKey : key, EVP_sha256());
    return x;
}

inline std::string CertPem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    return BioText(b);
}
inline std::string KeyPem(EVP_PKEY* k, const char* pass = nullptr) {
    BIO* b = BIO_new(BIO_s_mem());
    if (pass)
        PEM_write_bio_PrivateKey(b, k, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(pass), int(std::strlen(pass)),
                                 nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(b);
}
inline std::string CertDer(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    i2d_X509_bio(b, x);
    return BioText(b);
}

inline void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// One authority with a server certificate (localhost, 127.0.0.1), a site certificate, a client
// certificate, and a self-signed stranger; PEM, DER, PKCS#7 and PKCS#12 forms; files in a
// temporary folder for the command-line peers.
struct PKI {
    EVP_PKEY *caKey, *serverKey, *siteKey, *clientKey, *strangerKey;
    X509 *ca, *server, *site, *client, *stranger;
    std::string dir;
    std::string caPem, serverPem, serverKeyPem, siteItem, clientItem, strangerPem, strangerKeyPem;
    std::string p12Der;       // server certificate, key and authority; pass phrase "p12 pass"
    std::string p7Der;        // signed-data bundle holding the server certificate and the authority
    static constexpr const char* kPass = "Secret pass";
    static constexpr const char* kP12Pass = "p12 pass";

    PKI() {
        caKey = NewKey();
        serverKey = NewKey();
        siteKey = NewKey();
        clientKey = NewKey();
        strangerKey = NewKey();
        ca = MakeCert("Test Root", caKey, nullptr, nullptr, true, nullptr, 1);
        server = MakeCert("localhost", serverKey, ca, caKey, false, "DNS:localhost,IP:127.0.0.1", 2);
        site = MakeCert("site.example", siteKey, ca, caKey, false, "DNS:site.example", 3);
        client = MakeCert("client.example", clientKey, ca, caKey, false, nullptr, 4);
        stranger = MakeCert("localhost", strangerKey, nullptr, nullptr, false, "DNS:localhost,IP:127.0.0.1", 5);
        caPem = CertPem(ca);
        serverPem = CertPem(server);
        serverKeyPem = KeyPem(serverKey);
        siteItem = CertPem(site) + KeyPem(siteKey);
        clientItem = CertPem(client) + KeyPem(clientKey);
        strangerPem = CertPem(stranger);
        strangerKeyPem = KeyPem(strangerKey);

        STACK_OF(X509)* cas = sk_X509_new_null();
        sk_X509_push(cas, ca);
        PKCS12* p12 = PKCS12_create(kP12Pass, "server", serverKey, server, cas, 0, 0, 0, 0, 0);
        BIO* b = BIO_new(BIO_s_mem());
        i2d_PKCS12_bio(b, p12);
        p12Der = BioText(b);
        PKCS12_free(p12);
        sk_X509_free(cas);

        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        PKCS7_add_certificate(p7, server);
        PKCS7_add_certificate(p7, ca);
        b = BIO_new(BIO_s_mem());
        i2d_PKCS7_bio(b, p7);
        p7Der = BioText(b);
        PKCS7_free(p7);

        char tmpl[] = "/tmp/zr_tls_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        WriteFile(dir + "/ca.pem", caPem);
        WriteFile(dir + "/server.crt", serverPem);
        WriteFile(dir + "/server.key", serverKeyPem);
        WriteFile(dir + "/client.crt", CertPem(client));
        WriteFile(dir + "/client.key", KeyPem(clientKey));
        WriteFile(dir + "/stranger.crt", strangerPem);
        WriteFile(dir + "/stranger.key", strangerKeyPem);
    }
    ~PKI() {
        for (X509* x : {ca, server, site, client, stranger}) X509_free(x);
        for (EVP_PKEY* k : {caKey, serverKey, siteKey, clientKey, strangerKey}) EVP_PKEY_free(k);
        if (dir.rfind("/tmp/zr_tls_", 0) == 0) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    }
    // The server item: certificate, encrypted key and its "Password:" line, chain by name.
    std::string ServerItem(const char* passLine = "Password: ", const char* caLine = nullptr) const {
        std::string s = serverPem + KeyPem(serverKey, kPass);
        if (passLine) s += std::string(passLine) + kPass + "\n";
        if (caLine) s += std::string("CACertificate: ") + caLine + "\n";
        return s;
    }
};

inline PKI& Shared() {
    static PKI p;
    return p;
}

// Runs a shell command and gives its combined output.
inline std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A TLS client over a connected blocking socket through memory BIOs: every byte that OpenSSL
// writes goes out by the socket, in one-byte sends when split is set.
struct Client {
    int fd;
    SSL_CTX* ctx;
    SSL* ssl;
    BIO *in, *out;
    bool split = false;

    explicit Client(int socket, int maxVersion = 0, const char* ciphers = nullptr) : fd(socket) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx, maxVersion);
        if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~Client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Sends what OpenSSL wrote, keeping back the last `holdBack` bytes.
    bool Flush(size_t holdBack = 0) {
        char buf[16384];
        int n;
        std::string all;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
        if (all.size() > holdBack) all.resize(all.size() - holdBack);
        size_t step = split ? 1 : all.size();
        for (size_t off = 0; off < all.size(); off += step) {
            if (send(fd, all.data() + off, std::min(step, all.size() - off), MSG_NOSIGNAL) <= 0) return false;
        }
        return true;
    }
    // Feeds socket bytes to OpenSSL; false on end or error.
    bool Pump(int limitMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0) return false;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        BIO_write(in, buf, int(n));
        return true;
    }
    bool Handshake(int limitMs = 10000) {
        for (;;) {
            int r = SSL_do_handshake(ssl);
            if (!Flush()) return false;
            if (r == 1) return true;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
            if (!Pump(limitMs)) return false;
        }
    }
    bool Write(const std::string& s, size_t holdBack = 0) {
        if (SSL_write(ssl, s.data(), int(s.size())) != int(s.size())) return false;
        return Flush(holdBack);
    }
    std::string ReadUntil(const std::string& want, int limitMs = 10000) {
        std::string got;
        char buf[16384];
        while (got.find(want) == std::string::npos) {
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                got.append(buf, size_t(r));
                continue;
            }
            Flush();
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !Pump(limitMs)) break;
        }
        return got;
    }
};

}  // namespace tls
