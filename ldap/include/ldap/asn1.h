// BER values of the directory server: a received message becomes a tree of values in one call
// (ASN1DecodeValue); a response is built as a tree, measured (GetEncodedSize), written in one
// pass (Encode) and deleted. Only the types the directory protocol uses are known.
#pragma once

#include <cstdint>

// Results of ASN1DecodeLength that are not lengths; both exceed every available count.
constexpr uint64_t kASN1IndefiniteLength = 0xFFFFFFFFull;
constexpr uint64_t kASN1LengthTooLong = 0xFFFFFFFEull;
// Constructed values nested deeper than this are refused, so that hostile input cannot
// exhaust a task's stack (a real directory message nests a few levels).
constexpr int kASN1MaxDepth = 100;

class CASN1Type {
public:
    CASN1Type() = default;
    CASN1Type(const CASN1Type&) = delete;
    CASN1Type& operator=(const CASN1Type&) = delete;
    virtual ~CASN1Type() = default;

    virtual uint32_t GetTag() const = 0;
    virtual int GetClass() const { return 0; }  // 0 universal, 1 application, 2 context
    virtual uint64_t GetEncodedSize() const = 0;
    virtual uint32_t GetStringLength() const { return 0; }
    virtual int32_t GetBool() const { return 0; }
    virtual int32_t GetInt() const { return 0; }
    virtual int32_t GetEnum() const { return 0; }
    virtual const char* GetString() const { return nullptr; }
    // Writes the encoding at out (room for GetEncodedSize octets) and returns the position
    // after it; a null out writes nothing and gives null.
    virtual uint8_t* Encode(uint8_t* out) const { return nullptr; }
    // Parses the element at cursor within available bytes; on success the cursor moves past
    // it, on failure it stays.
    virtual bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) { return false; }
    virtual CASN1Type* GetFirstChild() const { return nullptr; }
    // Appends a child and takes ownership (constructed values only; others leave it to the caller).
    virtual CASN1Type* AddChild(CASN1Type* child) { return this; }

    CASN1Type* next = nullptr;  // following sibling inside a constructed value
};

class CASN1Integer : public CASN1Type {
public:
    explicit CASN1Integer(int32_t v = 0) : value(v) {}
    uint32_t GetTag() const override { return 2; }
    uint64_t GetEncodedSize() const override;
    int32_t GetInt() const override { return value; }
    uint8_t* Encode(uint8_t* out) const override;
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override;

    int32_t value;
};

class CASN1Boolean : public CASN1Integer {
public:
    CASN1Boolean() : CASN1Integer(0) {}
    uint32_t GetTag() const override { return 1; }
    uint64_t GetEncodedSize() const override { return 3; }
    int32_t GetBool() const override { return value; }
    uint8_t* Encode(uint8_t* out) const override;
};

class CASN1Enum : public CASN1Integer {
public:
    explicit CASN1Enum(int32_t v = 0) : CASN1Integer(v) {}
    uint32_t GetTag() const override { return 10; }
    int32_t GetEnum() const override { return value; }
};

// The text is a ZPNewPtr block of length + 1 bytes ending in a zero byte; the contents may hold
// zero bytes of their own, and the stored length (not the first zero byte) says where they end.
class CASN1OctString : public CASN1Type {
public:
    CASN1OctString() = default;
    CASN1OctString(const void* bytes, uint32_t length);  // text stays null when memory runs out
    ~CASN1OctString() override;
    uint32_t GetTag() const override { return 4; }
    uint64_t GetEncodedSize() const override;
    uint32_t GetStringLength() const override { return text ? length : 0; }
    const char* GetString() const override { return text; }
    uint8_t* Encode(uint8_t* out) const override;
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override;
    // Replaces the text by a copy of a zero-terminated string (null only frees it); false when
    // memory runs out.
    virtual bool SetString(const char* s);

    char* text = nullptr;
    uint32_t length = 0;
};

// An implicitly tagged primitive string, [n] IMPLICIT OCTET STRING (an LDAPOID in a response).
class CASN1ContextString : public CASN1OctString {
public:
    explicit CASN1ContextString(uint32_t t) : tag(t) {}
    uint32_t GetTag() const override { return tag; }
    int GetClass() const override { return 2; }
    uint64_t GetEncodedSize() const override;
    uint8_t* Encode(uint8_t* out) const override;
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override { return false; }

    uint32_t tag;
};

class CASN1Null : public CASN1Type {
public:
    uint32_t GetTag() const override { return 5; }
    uint64_t GetEncodedSize() const override { return 2; }
    uint8_t* Encode(uint8_t* out) const override;
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override;
};

class CASN1Sequence : public CASN1Type {
public:
    ~CASN1Sequence() override;
    uint32_t GetTag() const override { return 16; }
    uint64_t GetEncodedSize() const override;
    uint8_t* Encode(uint8_t* out) const override;
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override;
    CASN1Type* GetFirstChild() const override { return head; }
    CASN1Type* AddChild(CASN1Type* child) override;

    CASN1Type* head = nullptr;
    CASN1Type* tail = nullptr;

private:
    void DeleteChildren();
};

class CASN1Set : public CASN1Sequence {
public:
    uint32_t GetTag() const override { return 17; }
};

class CASN1Application : public CASN1Sequence {
public:
    explicit CASN1Application(uint32_t t = 0) : tag(t) {}
    uint32_t GetTag() const override { return tag; }
    int GetClass() const override { return 1; }
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override;

    uint32_t tag;
};

class CASN1Context : public CASN1Sequence {
public:
    explicit CASN1Context(uint32_t t = 0) : tag(t) {}
    uint32_t GetTag() const override { return tag; }
    int GetClass() const override { return 2; }
    bool Decode(const uint8_t*& cursor, uint64_t available, int depth = 0) override;

    uint32_t tag;
};

// Length octets at cursor: the length (cursor moved past them), kASN1IndefiniteLength for the
// indefinite form or kASN1LengthTooLong for more than 8 length octets (cursor unmoved); 0 with no
// cursor or no bytes.
uint64_t ASN1DecodeLength(const uint8_t*& cursor, uint64_t available);
// Writes the length octets; null when out is null.
uint8_t* ASN1EncodeLength(uint8_t* out, uint64_t length);
// Number of length octets ASN1EncodeLength writes.
uint32_t ASN1LengthSize(uint64_t length);
// Identifier octets: the tag number, with the class (0-3) and the constructed flag stored; 0
// and nothing stored when an argument is missing, nothing is available or the number is cut off.
uint32_t ASN1DecodeTag(const uint8_t*& cursor, uint64_t available, int* cls, int* constructed);
// One complete element as a new value the caller owns, or null (cursor unmoved).
CASN1Type* ASN1DecodeValue(const uint8_t*& cursor, uint64_t available, int depth = 0);

// Largest directory message the server takes, and the bytes it reads before it knows a size.
constexpr uint64_t kLDAPMaxMessage = 1024;
constexpr uint64_t kLDAPReadAhead = 6;
// The total size of the message whose first kLDAPReadAhead bytes are head, or 0 when it is
// absurd: not a SEQUENCE, an indefinite, overlong or zero length, above kLDAPMaxMessage, or
// smaller in all than the smallest message there is (an unbind request, 7 bytes), which would
// also leave read-ahead bytes outside the message.
uint64_t LDAPMessageTotalSize(const uint8_t* head, uint64_t* statedLength = nullptr);
