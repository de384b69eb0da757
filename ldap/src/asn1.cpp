#include "ldap/asn1.h"

#include "zp/zp_mem.h"
#include "zp/zp_string.h"

#include <cstring>
#include <new>

namespace {

// Reads the identifier octets; false (cursor unmoved) when they are cut off.
bool ReadTag(const uint8_t*& cursor, uint64_t available, uint32_t& number, int& cls, int& constructed) {
    if (!cursor || available == 0) return false;
    const uint8_t* p = cursor;
    const uint8_t* end = cursor + available;
    uint8_t first = *p++;
    cls = first >> 6;
    constructed = (first & 0x20) ? 1 : 0;
    number = first & 0x1F;
    if (number == 31) {
        number = 0;
        for (;;) {
            if (p >= end) return false;
            uint8_t b = *p++;
            number = (number << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
    }
    cursor = p;
    return true;
}

uint32_t IdentifierSize(uint32_t tag) {
    if (tag < 31) return 1;
    uint32_t n = 1;
    for (uint32_t t = tag; t; t >>= 7) ++n;
    return n;
}

uint8_t* WriteIdentifier(uint8_t* out, uint8_t leading, uint32_t tag) {
    if (tag < 31) {
        *out++ = uint8_t(leading | tag);
        return out;
    }
    *out++ = uint8_t(leading | 0x1F);
    int groups = int(IdentifierSize(tag)) - 1;
    for (int i = groups - 1; i >= 0; --i) {
        uint8_t b = uint8_t((tag >> (7 * i)) & 0x7F);
        if (i) b |= 0x80;
        *out++ = b;
    }
    return out;
}

// Contents octets of an INTEGER or ENUMERATED as this encoder writes them.
uint32_t IntegerOctets(int32_t v) {
    if (v >= -128 && v <= 127) return 1;
    if (v >= -32768 && v <= 32767) return 2;
    return 4;
}

// The header of a primitive element whose identifier is exactly one octet: on success the
// contents start at contents and hold length bytes, all within available.
bool PrimitiveHeader(const uint8_t* cursor, uint64_t available, uint8_t identifier, const uint8_t*& contents,
                     uint64_t& length) {
    if (!cursor || available == 0 || cursor[0] != identifier) return false;
    const uint8_t* p = cursor + 1;
    length = ASN1DecodeLength(p, available - 1);
    uint64_t header = uint64_t(p - cursor);
    if (header == 1 && available < 2) return false;  // no length octet at all
    if (length > available - header) return false;
    contents = p;
    return true;
}

}  // namespace

uint64_t ASN1DecodeLength(const uint8_t*& cursor, uint64_t available) {
    if (!cursor || available == 0) return 0;
    uint8_t b = cursor[0];
    if (b == 0x80) return kASN1IndefiniteLength;
    if (b < 0x80) {
        ++cursor;
        return b;
    }
    uint64_t n = b & 0x7F;
    // Length octets that run past the data are refused like an overlong form: reading the few
    // that are there would invent a length the sender never wrote.
    if (n > 8 || n + 1 > available) return kASN1LengthTooLong;
    uint64_t length = 0;
    for (uint64_t i = 1; i <= n; ++i) length = (length << 8) | cursor[i];
    cursor += n + 1;
    return length;
}

uint32_t ASN1LengthSize(uint64_t length) {
    if (length < 0x80) return 1;
    if (length <= 0xFF) return 2;
    if (length <= 0xFFFF) return 3;
    if (length <= 0xFFFFFF) return 4;
    return 5;
}

uint8_t* ASN1EncodeLength(uint8_t* out, uint64_t length) {
    if (!out) return nullptr;
    uint32_t size = ASN1LengthSize(length);
    if (size == 1) {
        *out++ = uint8_t(length);
        return out;
    }
    uint32_t n = size - 1;
    *out++ = uint8_t(0x80 | n);
    for (int i = int(n) - 1; i >= 0; --i) *out++ = uint8_t(length >> (8 * i));
    return out;
}

uint32_t ASN1DecodeTag(const uint8_t*& cursor, uint64_t available, int* cls, int* constructed) {
    if (!cursor || !cls || !constructed || available == 0) return 0;
    uint32_t number;
    int c, k;
    if (!ReadTag(cursor, available, number, c, k)) return 0;
    *cls = c;
    *constructed = k;
    return number;
}

CASN1Type* ASN1DecodeValue(const uint8_t*& cursor, uint64_t available, int depth) {
    if (!cursor || available == 0 || depth > kASN1MaxDepth) return nullptr;
    const uint8_t* p = cursor;
    uint32_t number;
    int cls, constructed;
    if (!ReadTag(p, available, number, cls, constructed)) return nullptr;
    CASN1Type* value = nullptr;
    if (cls == 1) {
        value = new (std::nothrow) CASN1Application(0);
    } else if (cls == 2) {
        value = new (std::nothrow) CASN1Context(0);
    } else if (cls == 0) {
        switch (number) {
        case 1: value = new (std::nothrow) CASN1Boolean(); break;
        case 2: value = new (std::nothrow) CASN1Integer(0); break;
        case 4: value = new (std::nothrow) CASN1OctString(); break;
        case 5: value = new (std::nothrow) CASN1Null(); break;
        case 10: value = new (std::nothrow) CASN1Enum(0); break;
        case 16: value = new (std::nothrow) CASN1Sequence(); break;
        case 17: value = new (std::nothrow) CASN1Set(); break;
        default: break;
        }
    }
    if (!value) return nullptr;
    const uint8_t* q = cursor;
    if (!value->Decode(q, available, depth)) {
        delete value;
        return nullptr;
    }
    cursor = q;
    return value;
}

// ---- INTEGER, BOOLEAN, ENUMERATED ---------------------------------------------------------

uint64_t CASN1Integer::GetEncodedSize() const { return 2 + IntegerOctets(value); }

uint8_t* CASN1Integer::Encode(uint8_t* out) const {
    if (!out) return nullptr;
    uint32_t n = IntegerOctets(value);
    *out++ = uint8_t(GetTag());
    *out++ = uint8_t(n);
    uint32_t u = uint32_t(value);
    for (int i = int(n) - 1; i >= 0; --i) *out++ = uint8_t(u >> (8 * i));
    return out;
}

bool CASN1Integer::Decode(const uint8_t*& cursor, uint64_t available, int) {
    value = 0;
    const uint8_t* contents;
    uint64_t length;
    if (!PrimitiveHeader(cursor, available, uint8_t(GetTag()), contents, length)) return false;
    if (length == 0) return false;  // an INTEGER has at least one contents octet
    uint32_t v = uint32_t(int32_t(int8_t(contents[0])));
    for (uint64_t i = 1; i < length; ++i) v = (v << 8) | contents[i];
    value = int32_t(v);
    cursor = contents + length;
    return true;
}

uint8_t* CASN1Boolean::Encode(uint8_t* out) const {
    if (!out) return nullptr;
    *out++ = 0x01;
    *out++ = 0x01;
    uint8_t b = uint8_t(value);
    if (value != 0 && b == 0) b = 0xFF;  // a true value must not be written as false
    *out++ = b;
    return out;
}

// ---- OCTET STRING -------------------------------------------------------------------------

CASN1OctString::CASN1OctString(const void* bytes, uint32_t len) {
    text = static_cast<char*>(ZPNewPtr(uint64_t(len) + 1));
    if (!text) return;
    if (len) memcpy(text, bytes, len);
    text[len] = 0;
    length = len;
}

CASN1OctString::~CASN1OctString() { ZPDisposePtr(text); }

uint64_t CASN1OctString::GetEncodedSize() const {
    uint32_t l = GetStringLength();
    return uint64_t(l) + 1 + ASN1LengthSize(l);
}

uint8_t* CASN1OctString::Encode(uint8_t* out) const {
    if (!out) return nullptr;
    uint32_t l = GetStringLength();
    *out++ = 0x04;
    out = ASN1EncodeLength(out, l);
    if (l) memcpy(out, text, l);
    return out + l;
}

bool CASN1OctString::Decode(const uint8_t*& cursor, uint64_t available, int) {
    ZPDisposePtr(text);
    text = nullptr;
    length = 0;
    const uint8_t* contents;
    uint64_t len;
    if (!PrimitiveHeader(cursor, available, 0x04, contents, len)) return false;
    if (len >= 0xFFFFFFFFull) return false;
    text = static_cast<char*>(ZPNewPtr(len + 1));
    if (!text) return false;
    if (len) memcpy(text, contents, len);
    text[len] = 0;
    length = uint32_t(len);
    cursor = contents + len;
    return true;
}

bool CASN1OctString::SetString(const char* s) {
    if (!ZPSetString(&text, s)) {
        length = 0;
        return false;
    }
    length = text ? uint32_t(strlen(text)) : 0;
    return true;
}

uint64_t CASN1ContextString::GetEncodedSize() const {
    uint32_t l = GetStringLength();
    return uint64_t(l) + IdentifierSize(tag) + ASN1LengthSize(l);
}

uint8_t* CASN1ContextString::Encode(uint8_t* out) const {
    if (!out) return nullptr;
    uint32_t l = GetStringLength();
    out = WriteIdentifier(out, 0x80, tag);
    out = ASN1EncodeLength(out, l);
    if (l) memcpy(out, text, l);
    return out + l;
}

// ---- NULL ---------------------------------------------------------------------------------

uint8_t* CASN1Null::Encode(uint8_t* out) const {
    if (!out) return nullptr;
    *out++ = 0x05;
    *out++ = 0x00;
    return out;
}

bool CASN1Null::Decode(const uint8_t*& cursor, uint64_t available, int) {
    const uint8_t* contents;
    uint64_t length;
    if (!PrimitiveHeader(cursor, available, 0x05, contents, length)) return false;
    cursor = contents + length;
    return true;
}

// ---- SEQUENCE, SET and tagged values ------------------------------------------------------

CASN1Sequence::~CASN1Sequence() { DeleteChildren(); }

void CASN1Sequence::DeleteChildren() {
    CASN1Type* c = head;
    while (c) {
        CASN1Type* n = c->next;
        delete c;
        c = n;
    }
    head = tail = nullptr;
}

uint64_t CASN1Sequence::GetEncodedSize() const {
    uint64_t s = 0;
    for (CASN1Type* c = head; c; c = c->next) s += c->GetEncodedSize();
    return s + IdentifierSize(GetTag()) + ASN1LengthSize(s);
}

uint8_t* CASN1Sequence::Encode(uint8_t* out) const {
    if (!out) return nullptr;
    uint64_t s = 0;
    for (CASN1Type* c = head; c; c = c->next) s += c->GetEncodedSize();
    out = WriteIdentifier(out, uint8_t((GetClass() << 6) | 0x20), GetTag());
    out = ASN1EncodeLength(out, s);
    for (CASN1Type* c = head; c; c = c->next) out = c->Encode(out);
    return out;
}

CASN1Type* CASN1Sequence::AddChild(CASN1Type* child) {
    if (!child) return this;
    if (!head) {
        head = tail = child;
    } else {
        tail->next = child;
        tail = child;
    }
    return this;
}

bool CASN1Sequence::Decode(const uint8_t*& cursor, uint64_t available, int depth) {
    DeleteChildren();
    if (!cursor || available == 0) return false;
    const uint8_t* p = cursor;
    uint32_t number;
    int cls, constructed;
    if (!ReadTag(p, available, number, cls, constructed)) return false;
    if (cls != GetClass() || number != GetTag()) return false;
    uint64_t left = available - uint64_t(p - cursor);
    if (left == 0) return false;
    uint64_t length = ASN1DecodeLength(p, left);
    left = available - uint64_t(p - cursor);
    if (length > left) return false;
    const uint8_t* end = p + length;
    while (p < end) {
        CASN1Type* child = ASN1DecodeValue(p, uint64_t(end - p), depth + 1);
        if (!child) return false;
        AddChild(child);
    }
    cursor = end;
    return true;
}

namespace {

// The shared decoding of [APPLICATION n] and [n] values: a constructed encoding holds a list of
// values, a primitive one its raw contents as a single octet-string child.
bool DecodeTagged(CASN1Sequence* self, uint32_t& tag, int wantClass, const uint8_t*& cursor,
                  uint64_t available, int depth) {
    if (!cursor || available == 0) return false;
    const uint8_t* p = cursor;
    uint32_t number;
    int cls, constructed;
    if (!ReadTag(p, available, number, cls, constructed)) return false;
    if (cls != wantClass) return false;
    tag = number;
    if (constructed) return self->CASN1Sequence::Decode(cursor, available, depth);
    uint64_t left = available - uint64_t(p - cursor);
    if (left == 0) return false;
    uint64_t length = ASN1DecodeLength(p, left);
    left = available - uint64_t(p - cursor);
    if (length > left || length >= 0xFFFFFFFFull) return false;
    // A failed allocation of the child leaves the value without it (or without text), as the
    // tagged value itself was read.
    CASN1OctString* child = new (std::nothrow) CASN1OctString(p, uint32_t(length));
    self->AddChild(child);
    cursor = p + length;
    return true;
}

}  // namespace

bool CASN1Application::Decode(const uint8_t*& cursor, uint64_t available, int depth) {
    return DecodeTagged(this, tag, 1, cursor, available, depth);
}

bool CASN1Context::Decode(const uint8_t*& cursor, uint64_t available, int depth) {
    return DecodeTagged(this, tag, 2, cursor, available, depth);
}

uint64_t LDAPMessageTotalSize(const uint8_t* head, uint64_t* statedLength) {
    if (statedLength) *statedLength = 0;
    if (!head || head[0] != 0x30) return 0;
    const uint8_t* p = head + 1;
    uint64_t length = ASN1DecodeLength(p, kLDAPReadAhead - 1);
    if (statedLength) *statedLength = length;
    if (length == 0 || length > kLDAPMaxMessage) return 0;
    uint64_t total = uint64_t(p - head) + length;
    if (total < 7) return 0;
    return total;
}
