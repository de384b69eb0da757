/*
 * Turns numbers, byte sizes and durations into text and reads numbers, clock times, name lists and
 * Base64 back from text. Many results are counted strings, written through one helper that clips
 * them at 255 characters. The integer readers share one magnitude parser, on which the signed
 * reader puts the minus sign and its narrower range. Duration and message texts take their formats
 * from string-list resources. The name-list functions share one cursor-driven reader that must go
 * through a list in order, because an entry without a number counts on from the one before.
 */
#include "zp/zp_numtext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "zp/zp_format.h"
#include "zp/zp_mem.h"
#include "zp_date_res.h"

namespace {

// Fills a counted string: length byte first, then the characters, with no terminating zero. The
// length has to fit one byte, so longer text is cut to 255; out needs room for the cut length plus
// one.
void SetPStr(unsigned char* out, const char* text, size_t n) {
    if (n > 255) n = 255;
    memmove(out + 1, text, n);
    out[0] = uint8_t(n);
}

// printf-style formatting of a resource text (the format comes from our own resources).
int VFormat(char* out, size_t size, const char* format, va_list args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return ZPVSNPrintf(out, size, format, args);
#pragma GCC diagnostic pop
}

int Format(char* out, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = VFormat(out, size, format, ap);
    va_end(ap);
    return n;
}

}  // namespace

void ZPNumToPStr(int32_t value, unsigned char* out) {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%d", value);
    SetPStr(out, buf, size_t(n));
}

void ZPFormatSize(uint64_t v, bool inKilobytes, unsigned char* out) {
    static const char kBytes[] = "KMGT";
    static const char kKilo[] = "MGTP";
    char buf[32];
    if (v <= 1000) {
        int n = snprintf(buf, sizeof buf, inKilobytes ? "%llu" "K" : "%llu", (unsigned long long)v);
        SetPStr(out, buf, size_t(n));
        return;
    }
    uint64_t d = 1000;
    int unit = 0;
    // The strict comparison keeps 1000000 as "1000K", while 1000001 moves on to "1M". Stopping at
    // unit 3 keeps the index inside the four letters and d at 10^12 or less, so d * 1000 cannot
    // overflow.
    while (unit < 3 && v > d * 1000) {
        d *= 1000;
        unit++;
    }
    char letter = inKilobytes ? kKilo[unit] : kBytes[unit];
    uint64_t q = v / d;
    // Tenths are cut, not rounded: 1990 gives q = 1 and tenth = 9, printed "1.9K". From ten units
    // up the tenth is left out, so 10500 prints "10K".
    uint64_t tenth = (v % d) * 10 / d;
    int n;
    if (v < 10 * d && tenth != 0)
        n = snprintf(buf, sizeof buf, "%llu.%llu%c", (unsigned long long)q, (unsigned long long)tenth, letter);
    else
        n = snprintf(buf, sizeof buf, "%llu%c", (unsigned long long)q, letter);
    SetPStr(out, buf, size_t(n));
}

// ---- Integers from text ------------------------------------------------------------------------

namespace {

// Up to base 36 letters count from 10 in either case; above it the digits follow the Base64 order,
// so 'A' is 0, 'a' is 26 and '0' is 52. A character outside the base gives -1, which ends the
// number.
int DigitValue(char c, int base) {
    int v = -1;
    if (base <= 36) {
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
    } else {
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
    }
    return v < base ? v : -1;
}

// The magnitude; *overflow set when it passed 2^64 - 1 (the value then saturates).
uint64_t ParseMagnitude(const char* p, size_t limit, const char** end, int base, bool* overflow) {
    *overflow = false;
    size_t used = 0;
    auto room = [&](size_t n) { return limit == 0 || used + n <= limit; };
    // Base 0 takes the base from the prefix: "0x1F" is 31, "017" is 15, "17" is 17. A lone "0"
    // goes through the octal branch, which has already passed the zero, so end still lands behind
    // it.
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && room(2)) {
            base = 16;
            p += 2;
            used += 2;
        } else if (p[0] == '0' && room(1)) {
            base = 8;
            p++;
            used++;
        } else {
            base = 10;
        }
    } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && room(2)) {
        p += 2;
        used += 2;
    }
    uint64_t v = 0;
    while (*p && room(1)) {
        int d = DigitValue(*p, base);
        if (d < 0) break;
        if (!*overflow) {
            unsigned __int128 w = (unsigned __int128)v * unsigned(base) + unsigned(d);
            if (w > UINT64_MAX) {
                *overflow = true;
                v = UINT64_MAX;
            } else {
                v = uint64_t(w);
            }
        }
        p++;
        used++;
    }
    *end = p;
    return v;
}

}  // namespace

// A null text or a base outside 0 and 2 to 64 reads nothing: the result is 0, end points at text
// and overflow is false. Leading blanks are not skipped.
uint64_t ZPStrToNumN(const char* text, size_t limit, const char** end, int base, bool* overflow) {
    bool ovf = false;
    const char* e = text;
    uint64_t v = 0;
    if (text && base >= 0 && base <= 64 && base != 1) v = ParseMagnitude(text, limit, &e, base, &ovf);
    if (end) *end = e;
    if (overflow) *overflow = ovf;
    return v;
}

int64_t ZPStrToSignedNumN(const char* text, size_t limit, const char** end, int base, bool* overflow) {
    if (!text || base < 0 || base > 64 || base == 1) {
        if (end) *end = text;
        if (overflow) *overflow = false;
        return 0;
    }
    bool neg = *text == '-';
    bool ovf = false;
    const char* e;
    uint64_t m = ParseMagnitude(text + (neg ? 1 : 0), limit, &e, base, &ovf);
    if (e == text + 1 && neg) e = text;  // a lone "-" is no number
    int64_t v;
    if (neg) {
        if (ovf || m > uint64_t(INT64_MAX) + 1) {
            ovf = true;
            v = INT64_MIN;
        } else {
            v = m == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(m);
        }
    } else {
        if (ovf || m > uint64_t(INT64_MAX)) {
            ovf = true;
            v = INT64_MAX;
        } else {
            v = int64_t(m);
        }
    }
    if (end) *end = e;
    if (overflow) *overflow = ovf;
    return v;
}

int64_t ZPStrToSignedNum(const char* text, const char** end, int base, bool* overflow) {
    return ZPStrToSignedNumN(text, 0, end, base, overflow);
}

uint64_t ZPStrToNum(const char* text, const char** end, int base, bool* overflow) {
    return ZPStrToNumN(text, 0, end, base, overflow);
}

// ---- String-list texts -------------------------------------------------------------------------

namespace {

// Formats into out, which must have room for 8000 bytes, the fixed bound passed to VFormat. A
// missing text or a format longer than 512 characters leaves out empty and returns false.
bool VFormatListString(char* out, int16_t listId, int16_t item, va_list args) {
    std::string fmt;
    if (!zpdate::ListString(listId, item, &fmt) || fmt.size() > 512) {
        out[0] = 0;
        return false;
    }
    VFormat(out, 8000, fmt.c_str(), args);
    return true;
}

}  // namespace

// item is an int and narrowed in the body because va_start needs a last named parameter that
// argument promotion does not change.
bool ZPFormatListString(char* out, int16_t listId, int item, ...) {
    va_list ap;
    va_start(ap, item);
    bool found = VFormatListString(out, listId, int16_t(item), ap);
    va_end(ap);
    return found;
}

bool ZPFormatListStringP(unsigned char* out, int16_t listId, int item, ...) {
    char buf[8000];
    va_list ap;
    va_start(ap, item);
    bool found = VFormatListString(buf, listId, int16_t(item), ap);
    va_end(ap);
    SetPStr(out, buf, strlen(buf));
    return found;
}

// ---- Durations ---------------------------------------------------------------------------------

namespace {

// The duration text as a counted string of at most 255 characters.
void DurationText(int64_t n, int style, uint32_t units, ZPDurationTextProc proc, std::string* text) {
    text->clear();
    if (n <= 0) return;
    // f numbers the wording, 0 to 2, and selects the resource item below: f + 1 + 3 * i, so style
    // 0 (f = 1) takes item 8 for hours.
    int f = style == 1 ? 0 : (style == 0 ? 1 : 2);
    int64_t count[5] = {};
    static const int64_t kUnit[4] = {604800, 86400, 3600, 60};
    // The largest unit goes first and hands its remainder on. 90000 seconds give 1 day and 1 hour;
    // without the day bit they give 25 hours.
    for (int i = 0; i < 4; i++) {
        if (units & (1u << i)) {
            count[i] = n / kUnit[i];
            n %= kUnit[i];
        }
    }
    count[4] = (units & kZPDurSeconds) ? n : 0;
    char part[8000];
    if (style == 3) {
        std::string fmt;
        if (zpdate::ListString(143, 16, &fmt))
            Format(part, sizeof part, fmt.c_str(), int(count[2]), int(count[3]), int(count[4]));
        else
            part[0] = 0;
        *text = part;
        if (text->size() > 255) text->resize(255);
        return;
    }
    static const char* const kWords[5] = {"weeks", "days", "hours", "minutes", "seconds"};
    for (int i = 0; i < 5; i++) {
        // The third wording prints hours, minutes and seconds even at zero, so 90 seconds come out
        // as 0, 1 and 30.
        bool always = f == 2 && i >= 2;
        if (count[i] == 0 && !always) continue;
        int16_t list = count[i] == 1 ? 147 : 143;
        int16_t item = int16_t(f + 1 + 3 * i);
        if (proc) {
            unsigned char p[256] = {0};
            proc(p, list, int16_t(f + 1), 0, kWords[i], count[i]);
            text->append(reinterpret_cast<const char*>(p + 1), p[0]);
        } else {
            std::string fmt;
            if (!zpdate::ListString(list, item, &fmt)) continue;
            Format(part, sizeof part, fmt.c_str(), long(count[i]));
            text->append(part);
        }
    }
    if (text->size() > 255) text->resize(255);
    if (!text->empty() && (*text)[0] == ' ') text->erase(0, 1);
}

}  // namespace

size_t ZPFormatDuration(int64_t seconds, char* out, size_t size, int style, uint32_t units,
                        ZPDurationTextProc proc) {
    std::string text;
    DurationText(seconds, style, units, proc, &text);
    size_t n = text.size() < size ? text.size() : size;
    memcpy(out, text.data(), n);
    return n;
}

// size counts the characters without the length byte, so out needs size + 1 bytes.
size_t ZPFormatDurationP(int64_t seconds, unsigned char* out, size_t size, int style, uint32_t units,
                         ZPDurationTextProc proc) {
    if (size > 255) size = 255;
    size_t n = ZPFormatDuration(seconds, reinterpret_cast<char*>(out + 1), size, style, units, proc);
    out[0] = uint8_t(n);
    return n;
}

// Reads a counted string such as "7:05.30" into 7, 5 and 30; parts that are absent stay 0, and a
// null text gives three zeros. Ranges are not checked: "1:75" yields 75 minutes.
void ZPParseClockTime(const unsigned char* text, int32_t* hours, int32_t* minutes, int32_t* seconds) {
    int32_t v[3] = {0, 0, 0};
    size_t n = text ? text[0] : 0;
    const unsigned char* p = text ? text + 1 : nullptr;
    size_t i = 0;
    for (int part = 0; part < 3; part++) {
        if (part > 0) {
            if (i >= n || (p[i] != ':' && p[i] != '.')) break;
            i++;
        }
        while (i < n && p[i] >= '0' && p[i] <= '9') {
            // Adding stops once the value reaches 100000000, which caps it at 999999999 within
            // int32_t; later digits are passed over so that the next separator is still found.
            if (v[part] < 100000000) v[part] = v[part] * 10 + (p[i] - '0');
            i++;
        }
    }
    *hours = v[0];
    *minutes = v[1];
    *seconds = v[2];
}

// ---- Name lists --------------------------------------------------------------------------------

bool ZPNameListNext(const char** cursor, const char* end, unsigned char* name, int32_t* number) {
    const char* p = *cursor;
    name[0] = 0;
    if (!p || p >= end) return false;
    const char* start = p;
    while (p < end && *p != '=' && *p != ';') p++;
    size_t len = size_t(p - start);
    // A name over 254 characters is returned as empty, though its number is still read.
    if (len <= 254) SetPStr(name, start, len);
    // An entry without a number takes the one before plus one: "A=5;B;C=9" gives 5, 6 and 9. The
    // caller therefore sets number before the first call and leaves it alone between calls.
    if (p < end && *p == '=') {
        p++;
        int64_t v = 0;
        bool neg = false, digits = true;
        for (; p < end && *p != ';'; p++) {
            if (*p == '-') neg = true;
            if (!digits) continue;
            if (*p >= '0' && *p <= '9') {
                if (v < 1000000000000LL) v = v * 10 + (*p - '0');
            } else if (*p != ' ' && *p != '\t' && *p != '-') {
                digits = false;  // the rest of the entry is ignored
            }
        }
        *number = int32_t(neg ? -v : v);
    } else {
        *number += 1;
    }
    if (p < end && *p == ';') p++;
    *cursor = p;
    return true;
}

int32_t ZPNameListCount(const char* text, size_t size, const char* excluded) {
    if (!text) return 0;
    const char* p = text;
    const char* end = text + size;
    unsigned char name[256];
    int32_t number = 0, count = 0;
    size_t exLen = excluded ? strlen(excluded) : 0;
    while (ZPNameListNext(&p, end, name, &number)) {
        if (!excluded || name[0] != exLen || memcmp(name + 1, excluded, exLen) != 0) count++;
    }
    return count;
}

int32_t ZPNameListCountHandle(uint64_t handle, const char* excluded) {
    ZPHandle h = handle;
    uint8_t state = 0;
    auto* p = static_cast<const char*>(ZPLockHandle(h, &state));
    if (!p) return 0;
    int32_t n = ZPNameListCount(p, size_t(ZPGetHandleSize64(h)), excluded);
    ZPUnlockHandle(h, state);
    return n;
}

// The first entry with the number wins; position counts from 0. name needs up to 255 bytes, and on
// failure neither output is touched.
bool ZPNameListFindNumber(int32_t number, const char* text, size_t size, unsigned char* name,
                          int32_t* position) {
    if (!text) return false;
    const char* p = text;
    const char* end = text + size;
    unsigned char entry[256];
    int32_t n = 0, pos = 0;
    while (ZPNameListNext(&p, end, entry, &n)) {
        if (n == number) {
            if (name) memcpy(name, entry, size_t(entry[0]) + 1);
            if (position) *position = pos;
            return true;
        }
        pos++;
    }
    return false;
}

// ---- Base64 ------------------------------------------------------------------------------------

size_t ZPBase64Decode(const char* text, size_t length, uint8_t* out, size_t capacity) {
    static const auto kTable = [] {
        struct T {
            int8_t v[128];
        } t;
        memset(t.v, -1, sizeof t.v);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; i++) t.v[uint8_t(a[i])] = int8_t(i);
        // Padding decodes as 0 so that it fills its place in a group; chars keeps the raw
        // character to tell it from 'A'.
        t.v[uint8_t('=')] = 0;
        return t;
    }();
    if (!text) return 0;
    size_t count = 0;
    uint8_t group[4];
    char chars[4];
    int have = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t c = uint8_t(text[i]);
        if (c >= 128 || kTable.v[c] < 0) continue;
        chars[have] = char(c);
        group[have++] = uint8_t(kTable.v[c]);
        if (have < 4) continue;
        have = 0;
        // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110. The
        // casts drop the bits shifted above the byte.
        uint8_t bytes[3] = {uint8_t(group[0] << 2 | group[1] >> 4), uint8_t(group[1] << 4 | group[2] >> 2),
                            uint8_t(group[2] << 6 | group[3])};
        int n = chars[2] == '=' ? 1 : (chars[3] == '=' ? 2 : 3);
        for (int k = 0; k < n; k++) {
            // Counting goes on past capacity or with a null out, so the result is the full decoded
            // size and a first call can measure.
            if (out && count < capacity) out[count] = bytes[k];
            count++;
        }
    }
    return count;
}
