// HMAC (RFC 2104) over any digest, and the hexadecimal helpers of the digest family.
#include <cstring>

#include "charset/digest.h"
#include "zp/zp_hex.h"
#include "digest_rt.h"

// Computes keyed digests with a caller's CDigestor and converts between bytes and hexadecimal
// text. HMACDigest runs the digestor once more for an over-long key, then over the inner pad and
// message, then over the outer pad and inner digest. It returns only success or failure; the
// result stays in the digestor, to be read with GetDigest.
bool HMACDigest(CDigestor* d, const void* key, size_t keyLength, const void* message, size_t messageLength) {
    if (!d) return false;
    const size_t B = size_t(d->GetBlockSize());
    const size_t L = size_t(d->GetDigestSize());
    uint8_t stackInner[128], stackOuter[128];
    uint8_t* inner = stackInner;
    uint8_t* outer = stackOuter;
    if (B > sizeof stackInner) {
        inner = static_cast<uint8_t*>(digest_rt::NewPtr(B));
        outer = static_cast<uint8_t*>(digest_rt::NewPtr(B));
        if (!inner || !outer) {
            if (inner) digest_rt::DisposePtr(inner);
            if (outer) digest_rt::DisposePtr(outer);
            return false;
        }
    }
    // A key longer than a block is replaced by its digest; a shorter one is filled up with zeros.
    d->Init();
    if (keyLength > B) {
        d->Update(key, keyLength);
        d->Final();
        // The digest must not be longer than a block, because inner holds B bytes.
        std::memcpy(inner, d->GetDigest(), L);
        keyLength = L;
        d->Init();
    } else if (keyLength) {
        std::memcpy(inner, key, keyLength);
    }
    std::memset(inner + keyLength, 0, B - keyLength);
    for (size_t i = 0; i < B; ++i) {
        // outer is derived first, since the next line overwrites the plain key in inner.
        outer[i] = inner[i] ^ 0x5c;
        inner[i] ^= 0x36;
    }
    d->Update(inner, B);
    if (messageLength) d->Update(message, messageLength);
    d->Final();
    // The inner pad is used up, so its buffer takes the inner digest. The copy is needed because
    // the outer run replaces the digestor's own.
    std::memcpy(inner, d->GetDigest(), L);
    d->Init();
    d->Update(outer, B);
    d->Update(inner, L);
    d->Final();
    // The padded key stays out of memory that outlives the call.
    std::memset(inner, 0, B);
    std::memset(outer, 0, B);
    if (inner != stackInner) {
        digest_rt::DisposePtr(inner);
        digest_rt::DisposePtr(outer);
    }
    return true;
}

size_t HexEncodeLower(char* dest, const void* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        dest[2 * i] = kDigits[p[i] >> 4];
        dest[2 * i + 1] = kDigits[p[i] & 15];
    }
    return n;
}

namespace {
inline unsigned HexValue(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    // 'A' is 65 and gives 10. Other characters are not rejected, so the text must already be known
    // to be hexadecimal.
    return unsigned(c) - 55;
}
inline bool IsHexDigit(unsigned char c) { return ZPHexDigitValue(char(c)) >= 0; }
}  // namespace

size_t HexDecode(void* dest, const char* text, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(dest);
    // An odd last character is ignored: n = 5 writes 2 bytes.
    size_t count = n / 2;
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>((HexValue(text[2 * i]) << 4) + HexValue(text[2 * i + 1]));
    return count;
}

// Raw digests of 16 or 20 bytes return 1 or 3, hexadecimal text of 32 or 40 characters returns 2
// or 4, and everything else returns 0.
int DigestFormOf(const void* data, size_t length) {
    if (length == 16) return 1;
    if (length == 20) return 3;
    if (length != 32 && length != 40) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i)
        if (!IsHexDigit(p[i])) return 0;
    return length == 32 ? 2 : 4;
}
