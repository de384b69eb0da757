#include "core_client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

std::vector<uint8_t> TestClient::PublicRaw(const std::string& n, const std::string& e, const uint8_t* in) {
    std::vector<uint8_t> out;
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const uint8_t*>(n.data()), int(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const uint8_t*>(e.data()), int(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0) {
        EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        size_t len = 128;
        out.resize(128);
        if (!(EVP_PKEY_encrypt_init(ec) > 0 && EVP_PKEY_CTX_set_rsa_padding(ec, RSA_NO_PADDING) > 0 &&
              EVP_PKEY_encrypt(ec, out.data(), &len, in, 128) > 0))
            out.clear();
        EVP_PKEY_CTX_free(ec);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return out;
}
