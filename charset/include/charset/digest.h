// Message digests (MD2, MD4, MD5, SHA-1, SHA-2), HMAC over any of them, and hexadecimal helpers.
//
// Every digest is a plain value owned by its user (usually on the stack). One object computes any
// number of digests in a row: Final() stores the digest and its lower-case hexadecimal text inside
// the object and starts a new message. The bits are those of RFC 1319/1320/1321 and FIPS 180-4.
#pragma once

#include <cstddef>
#include <cstdint>

// The common interface. No data and no virtual destructor: digest objects are never deleted through
// this type, so the destructor is protected.
class CDigestor {
public:
    virtual void Init() = 0;
    virtual void Update(const void* data, size_t length) = 0;
    // Finishes the message, keeps digest and text, starts a new message; returns the text.
    virtual const char* Final() = 0;
    virtual const uint8_t* GetDigest() const = 0;
    virtual const char* GetHexDigest() const = 0;
    virtual int GetDigestSize() const = 0;
    virtual int GetHexSize() const = 0;
    virtual int GetBlockSize() const = 0;

protected:
    CDigestor() = default;
    ~CDigestor() = default;
    CDigestor(const CDigestor&) = default;
    CDigestor& operator=(const CDigestor&) = default;
};

// The MD family's common state: bit count (low word first), 64-byte buffer, four state words,
// digest and text.
class CMessageDigest : public CDigestor {
public:
    const char* Final() override;
    const uint8_t* GetDigest() const override { return fDigest; }
    const char* GetHexDigest() const override { return fHex; }
    int GetDigestSize() const override { return 16; }
    int GetHexSize() const override { return 32; }
    int GetBlockSize() const override { return 64; }
    void Update(const void* data, size_t length) override;

    virtual void Transform(const uint8_t* block) = 0;
    // 32-bit words to little-endian bytes; returns the byte count.
    virtual size_t Encode(const uint32_t* words, size_t count, uint8_t* dest);
    // Little-endian bytes to 32-bit words; returns the byte count.
    virtual size_t Decode(const uint8_t* src, size_t count, uint32_t* words);

protected:
    CMessageDigest();
    ~CMessageDigest() = default;
    // Pads, appends the bit count and produces the digest from the state words (MD4, MD5).
    virtual void Finish();

    uint32_t fCount[2];   // message length in bits, low word first (MD2: byte count)
    uint8_t fBuffer[64];  // partial input block
    uint32_t fState[4];   // MD2 keeps its 16-byte state here
    uint8_t fDigest[16];
    char fHex[33];
};

class MD2 final : public CMessageDigest {
public:
    MD2();
    void Init() override;
    void Update(const void* data, size_t length) override;
    int GetBlockSize() const override { return 16; }
    void Transform(const uint8_t* block) override;

private:
    void Finish() override;
    uint8_t fChecksum[16];
};

class MD4 final : public CMessageDigest {
public:
    MD4();
    void Init() override;
    void Transform(const uint8_t* block) override;
};

class MD5 final : public CMessageDigest {
public:
    MD5();
    void Init() override;
    void Transform(const uint8_t* block) override;
};

class CSHA1 final : public CDigestor {
public:
    CSHA1();
    void Init() override;
    void Update(const void* data, size_t length) override;
    const char* Final() override;
    const uint8_t* GetDigest() const override { return fDigest; }
    const char* GetHexDigest() const override { return fHex; }
    int GetDigestSize() const override { return 20; }
    int GetHexSize() const override { return 40; }
    int GetBlockSize() const override { return 64; }

private:
    uint32_t fState[5];
    uint8_t fBuffer[64];
    uint32_t fBuffered;  // bytes in fBuffer
    uint64_t fTotal;     // message length in bytes
    uint8_t fDigest[20];
    char fHex[41];  // follows the digest, as the runtime expects
};

// SHA-224 and SHA-256: eight 32-bit words, 64-byte blocks.
class CSHA2_64 : public CDigestor {
public:
    void Update(const void* data, size_t length) override;
    const char* Final() override;
    const uint8_t* GetDigest() const override { return fDigest; }
    const char* GetHexDigest() const override { return fHex; }
    int GetBlockSize() const override { return 64; }

protected:
    CSHA2_64() = default;
    ~CSHA2_64() = default;
    void Reset(const uint32_t (&iv)[8]);

    uint32_t fState[8];
    uint8_t fBuffer[64];
    uint32_t fBuffered;
    uint64_t fTotal;
    uint8_t fDigest[32];
    char fHex[65];
};

class CSHA224 final : public CSHA2_64 {
public:
    CSHA224();
    void Init() override;
    int GetDigestSize() const override { return 28; }
    int GetHexSize() const override { return 56; }
};

class CSHA256 final : public CSHA2_64 {
public:
    CSHA256();
    void Init() override;
    int GetDigestSize() const override { return 32; }
    int GetHexSize() const override { return 64; }
};

// SHA-384, SHA-512, SHA-512/224, SHA-512/256: eight 64-bit words, 128-byte blocks.
class CSHA2_128 : public CDigestor {
public:
    void Update(const void* data, size_t length) override;
    const char* Final() override;
    const uint8_t* GetDigest() const override { return fDigest; }
    const char* GetHexDigest() const override { return fHex; }
    int GetBlockSize() const override { return 128; }

protected:
    CSHA2_128() = default;
    ~CSHA2_128() = default;
    void Reset(const uint64_t (&iv)[8]);

    uint64_t fState[8];
    uint8_t fBuffer[128];
    uint32_t fBuffered;
    uint64_t fTotal;
    uint8_t fDigest[64];
    char fHex[129];
};

class CSHA384 final : public CSHA2_128 {
public:
    CSHA384();
    void Init() override;
    int GetDigestSize() const override { return 48; }
    int GetHexSize() const override { return 96; }
};

class CSHA512 final : public CSHA2_128 {
public:
    CSHA512();
    void Init() override;
    int GetDigestSize() const override { return 64; }
    int GetHexSize() const override { return 128; }
};

class CSHA512_224 final : public CSHA2_128 {
public:
    CSHA512_224();
    void Init() override;
    int GetDigestSize() const override { return 28; }
    int GetHexSize() const override { return 56; }
};

class CSHA512_256 final : public CSHA2_128 {
public:
    CSHA512_256();
    void Init() override;
    int GetDigestSize() const override { return 32; }
    int GetHexSize() const override { return 64; }
};

// HMAC (RFC 2104) with the given digest; the MAC is left in the digestor (GetDigest, GetHexDigest).
// False when the digestor is null or work memory could not be had.
bool HMACDigest(CDigestor* digestor, const void* key, size_t keyLength, const void* message,
                size_t messageLength);

// Writes 2n lower-case hexadecimal characters, high nibble first, no NUL; returns n.
size_t HexEncodeLower(char* dest, const void* bytes, size_t n);

// Reads n characters as n / 2 bytes (a trailing odd character is ignored); returns n / 2.
// Lenient: 0-9 are digits, any other character counts as its upper-case form minus 55.
size_t HexDecode(void* dest, const char* text, size_t n);

// 1 raw MD5 (16 bytes), 3 raw SHA-1 (20 bytes), 2 MD5 hex text (32), 4 SHA-1 hex text (40), else 0.
int DigestFormOf(const void* data, size_t length);
