// Shared pieces of the session's write operations: numbers read by their length, raw updates and
// the requests the object proxies send without waiting.
#pragma once

#include <cstdint>
#include <cstring>

#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "zp/zp_endian.h"
#include "zp/zp_types.h"

namespace inetwrite {

constexpr ZPErr kBadValue = 1002;
constexpr ZPErr kBadArgument = 1007;
constexpr ZPErr kExclusion = 1008;
constexpr ZPErr kRefused = 1017;
constexpr ZPErr kNoValue = 1019;
constexpr ZPErr kTooLarge = 1020;
constexpr ZPErr kNoACLEntry = 1023;
constexpr ZPErr kNoAdmin = 1029;
constexpr ZPErr kNoRights = 1030;
constexpr ZPErr kNoneFound = 1062;
constexpr ZPErr kNoMatch = 1003;
constexpr ZPErr kWrongKind = 1014;

inline bool IsNumericType(int16_t type) { return type == 6 || type == 7 || type == 14; }

// A caller's number by its length: 1 byte signed 8-bit, 2 bytes signed 16-bit, 4 or 8 bytes the
// first four bytes as 32-bit. false for a missing buffer or any other length.
inline bool ReadNumber(const void* value, uint64_t length, int32_t* out) {
    if (!value) return false;
    switch (length) {
        case 1: *out = *static_cast<const int8_t*>(value); return true;
        case 2: {
            int16_t x;
            memcpy(&x, value, 2);
            *out = x;
            return true;
        }
        case 4:
        case 8: {
            int32_t x;
            memcpy(&x, value, 4);
            *out = x;
            return true;
        }
        default: return false;
    }
}

// A text's length: its string length, cut to the value length when that is smaller (and not 0
// when zeroMeansAll).
inline uint64_t TextLength(const void* value, uint64_t length, bool zeroMeansAll) {
    const char* t = static_cast<const char*>(value);
    uint64_t n = strnlen(t, (zeroMeansAll && length == 0) || length > 0xFFFFFF ? 0xFFFFFF : length);
    return n;
}

// The bytes of a form value of any type: a text's characters, else its data block or inline bytes.
inline const uint8_t* ValueBytes(const FieldValue* v, uint64_t* length) {
    if (v->type == 0 || v->type == 100 || v->type == 107) return GetFieldValueData(v, length);
    *length = v->dataLength;
    return v->data ? v->data : v->inlineArea;
}

// A raw update (class 9) of an object: ObjID, data type and index, then the bytes as they are
// (the codec places them by data type). Returns the send result.
ZPErr RawUpdate(CMGServObject* o, uint16_t dataType, int16_t index, const void* bytes, int32_t length);
// A raw update of a data type that carries an offset and a length word (field data blocks,
// window information of data types 20, 41, 44 and the like): u32 offset 0 at 6, u16 length at
// 10, bytes at 12.
ZPErr RawBlockUpdate(CMGServObject* o, uint16_t dataType, int16_t index, const void* bytes, int32_t length);

}  // namespace inetwrite
