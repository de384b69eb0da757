// Small readers of form texts shared by the field-name and applying code.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <strings.h>

namespace formtext {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at *p (no sign) into a value held at most at cap (longer runs read whole, saturated);
// *p moves past them. False when there is no digit.
inline bool ReadDigits(const char** p, int64_t cap, int64_t* out) {
    const char* s = *p;
    if (!IsDigit(*s)) return false;
    int64_t v = 0;
    for (; IsDigit(*s); s++) {
        if (v <= cap) v = v * 10 + (*s - '0');
    }
    *p = s;
    *out = v > cap ? cap + 1 : v;
    return true;
}

// The decimal reading of a value: leading white space, an optional sign, the digits up to the
// first other character (no digits: 0), kept to 32 bits (saturated).
inline int32_t DecimalValue(const char* text, const char** end = nullptr) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') p++;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t v = 0;
    if (!ReadDigits(&p, int64_t(INT32_MAX) + 1, &v)) {
        if (end) *end = text;
        return 0;
    }
    if (end) *end = p;
    if (negative) return v > int64_t(INT32_MAX) + 1 ? INT32_MIN : int32_t(-v);
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// Numbers separated by one character as sscanf's "%d<sep>%d..." reads them: count numbers, each
// after optional white space, the separator between them; what follows the last is not looked at.
// False when fewer come.
inline bool ReadNumberList(const char* text, char separator, int32_t* out, int count) {
    const char* p = text;
    for (int k = 0; k < count; k++) {
        const char* end = nullptr;
        out[k] = DecimalValue(p, &end);
        if (!end || end == p) return false;
        p = end;
        if (k + 1 < count) {
            if (*p != separator) return false;
            p++;
        }
    }
    return true;
}

// Whether text begins with prefix, letters in any case.
inline bool BeginsWith(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, __builtin_strlen(prefix)) == 0;
}

}  // namespace formtext
