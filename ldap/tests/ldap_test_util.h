// Helpers of the directory server's tests.
#pragma once

#include "ldap/asn1.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::unique_ptr<CASN1Type> Decode(const std::vector<uint8_t>& bytes, size_t* consumed = nullptr) {
    const uint8_t* cursor = bytes.data();
    CASN1Type* v = ASN1DecodeValue(cursor, bytes.size());
    if (consumed) *consumed = size_t(cursor - bytes.data());
    return std::unique_ptr<CASN1Type>(v);
}

inline std::string Encoded(const CASN1Type& v) {
    std::vector<uint8_t> buf(v.GetEncodedSize() + 8, 0xEE);
    uint8_t* end = v.Encode(buf.data());
    if (size_t(end - buf.data()) != v.GetEncodedSize()) return "size mismatch";
    return ToHex(buf.data(), size_t(end - buf.data()));
}

// A readable picture of a value tree: I(n) INTEGER, B(0|1) BOOLEAN, E(n) ENUMERATED, O(hex)
// OCTET STRING, N NULL, S(...) SEQUENCE, T(...) SET, A<n>(...) and C<n>(...) tagged values.
inline std::string Picture(const CASN1Type* v) {
    std::string s;
    auto children = [&](const CASN1Type* p) {
        std::string c = "(";
        bool first = true;
        for (const CASN1Type* k = p->GetFirstChild(); k; k = k->next) {
            if (!first) c += ",";
            c += Picture(k);
            first = false;
        }
        return c + ")";
    };
    if (v->GetClass() == 1) return "A" + std::to_string(v->GetTag()) + children(v);
    if (v->GetClass() == 2) return "C" + std::to_string(v->GetTag()) + children(v);
    switch (v->GetTag()) {
    case 1: return std::string("B(") + (v->GetBool() ? "1" : "0") + ")";
    case 2: return "I(" + std::to_string(v->GetInt()) + ")";
    case 10: return "E(" + std::to_string(v->GetEnum()) + ")";
    case 4: {
        std::string h;
        static const char d[] = "0123456789abcdef";
        const uint8_t* t = reinterpret_cast<const uint8_t*>(v->GetString());
        for (uint32_t i = 0; t && i < v->GetStringLength(); ++i) {
            h += d[t[i] >> 4];
            h += d[t[i] & 15];
        }
        return "O(" + h + ")";
    }
    case 5: return "N";
    case 16: return "S" + children(v);
    case 17: return "T" + children(v);
    default: return "?";
    }
}
