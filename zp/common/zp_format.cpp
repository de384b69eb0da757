// The runtime's formatter. It writes straight into the caller's buffer: integers,
// strings, characters and pointers are formatted here; floating-point conversions are
// handed to the C library, writing into the room that is left.
#include "zp/zp_format.h"
#include "zp/zp_console.h"
#include "common/zp_poolbuf.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <unistd.h>

namespace {

// Output cursor: at most cap characters; buf has room for cap + 1 bytes.
struct Out {
    char* buf;
    size_t cap;
    size_t len;

    size_t room() const { return cap - len; }
    void put(char c) {
        if (len < cap) buf[len++] = c;
    }
    void put(const char* s, size_t n) {
        if (n > room()) n = room();
        memcpy(buf + len, s, n);
        len += n;
    }
    void fill(char c, size_t n) {
        if (n > room()) n = room();
        memset(buf + len, c, n);
        len += n;
    }
};

// The argument list travels in a struct, so helpers can take it by reference.
struct Args {
    va_list ap;
};

enum SizeClass { kSizeDefault, kSize8, kSize16, kSize64, kSizeLong, kSizePtr, kSizeIntMax, kSizeLongDouble };

struct Spec {
    bool left = false, plus = false, space = false, zero = false, counted = false;
    int width = 0;
    int prec = -1;
    SizeClass size = kSizeDefault;
    bool wide = false; // "l" before c or s
};

constexpr int kMaxField = 100000; // widths and precisions beyond the output cap mean nothing

void Pad(Out& o, const Spec& sp, size_t n, const char* s) {
    size_t w = sp.width > 0 ? size_t(sp.width) : 0;
    if (!sp.left && w > n) o.fill(' ', w - n);
    o.put(s, n);
    if (sp.left && w > n) o.fill(' ', w - n);
}

void FormatInt(Out& o, const Spec& sp, uint64_t mag, bool neg, bool isSigned, unsigned base, bool upper) {
    char digits[24];
    int nd = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    if (!(mag == 0 && sp.prec == 0)) {
        // Constant divisors, so the compiler turns them into multiplications and shifts.
        if (base == 10) {
            static const char kPairs[] =
                "00010203040506070809101112131415161718192021222324252627282930313233343536"
                "37383940414243444546474849505152535455565758596061626364656667686970717273"
                "7475767778798081828384858687888990919293949596979899";
            while (mag >= 100) {
                unsigned r = unsigned(mag % 100);
                mag /= 100;
                digits[nd++] = kPairs[2 * r + 1];
                digits[nd++] = kPairs[2 * r];
            }
            if (mag >= 10) {
                digits[nd++] = kPairs[2 * mag + 1];
                digits[nd++] = kPairs[2 * mag];
            } else {
                digits[nd++] = char('0' + mag);
            }
        } else if (base == 16) {
            do {
                digits[nd++] = set[mag & 15];
                mag >>= 4;
            } while (mag);
        } else {
            do {
                digits[nd++] = char('0' + (mag & 7));
                mag >>= 3;
            } while (mag);
        }
    }
    char sign = 0;
    if (isSigned) {
        if (neg)
            sign = '-';
        else if (sp.plus)
            sign = '+';
        else if (sp.space)
            sign = ' ';
    }
    size_t zeros = sp.prec > nd ? size_t(sp.prec - nd) : 0;
    size_t body = size_t(nd) + zeros + (sign ? 1 : 0);
    size_t w = sp.width > 0 ? size_t(sp.width) : 0;
    if (!sp.left && sp.zero && sp.prec < 0 && w > body) {
        zeros += w - body;
        body = w;
    }
    if (!sp.left && w > body) o.fill(' ', w - body);
    if (sign) o.put(sign);
    o.fill('0', zeros);
    char ordered[24];
    for (int i = 0; i < nd; i++)
        ordered[i] = digits[nd - 1 - i];
    o.put(ordered, size_t(nd));
    if (sp.left && w > body) o.fill(' ', w - body);
}

size_t EncodeUtf8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x10000) return EncodeUtf8(c, out);
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

void FormatWideString(Out& o, const Spec& sp, const wchar_t* ws) {
    if (!ws) {
        Pad(o, sp, sp.prec >= 0 && sp.prec < 6 ? size_t(sp.prec) : 6, "(null)");
        return;
    }
    // Measure the UTF-8 length within the precision, then pad and write.
    size_t limit = sp.prec >= 0 ? size_t(sp.prec) : SIZE_MAX;
    size_t n = 0;
    const wchar_t* p = ws;
    char tmp[4];
    for (; *p; p++) {
        size_t k = EncodeUtf8(uint32_t(*p), tmp);
        if (n + k > limit) break;
        n += k;
    }
    size_t w = sp.width > 0 ? size_t(sp.width) : 0;
    if (!sp.left && w > n) o.fill(' ', w - n);
    for (const wchar_t* q = ws; q < p; q++) {
        size_t k = EncodeUtf8(uint32_t(*q), tmp);
        o.put(tmp, k);
    }
    if (sp.left && w > n) o.fill(' ', w - n);
}

// Floating-point conversions go to the C library, written into the room left.
void FormatFloat(Out& o, const Spec& sp, char conv, Args& a) {
    char f[32];
    size_t k = 0;
    f[k++] = '%';
    if (sp.left) f[k++] = '-';
    if (sp.plus) f[k++] = '+';
    if (sp.space) f[k++] = ' ';
    if (sp.zero) f[k++] = '0';
    f[k++] = '*';
    f[k++] = '.';
    f[k++] = '*';
    if (sp.size == kSizeLongDouble) f[k++] = 'L';
    f[k++] = conv;
    f[k] = 0;
    int prec = sp.prec;
    // "%.*f" with a negative precision behaves as if none was given.
    int ret;
    if (sp.size == kSizeLongDouble) {
        long double v = va_arg(a.ap, long double);
        ret = snprintf(o.buf + o.len, o.room() + 1, f, sp.width, prec, v);
    } else {
        double v = va_arg(a.ap, double);
        ret = snprintf(o.buf + o.len, o.room() + 1, f, sp.width, prec, v);
    }
    if (ret > 0) o.len += size_t(ret) < o.room() ? size_t(ret) : o.room();
}

uint64_t ReadUnsigned(SizeClass sc, Args& a) {
    switch (sc) {
    case kSize8:
        return uint8_t(va_arg(a.ap, unsigned int));
    case kSize16:
        return uint16_t(va_arg(a.ap, unsigned int));
    case kSize64:
        return va_arg(a.ap, unsigned long long);
    case kSizeLong:
        return va_arg(a.ap, unsigned long);
    case kSizePtr:
        return va_arg(a.ap, size_t);
    case kSizeIntMax:
        return va_arg(a.ap, uintmax_t);
    default:
        return va_arg(a.ap, unsigned int);
    }
}

int64_t ReadSigned(SizeClass sc, Args& a) {
    switch (sc) {
    case kSize8:
        return int8_t(va_arg(a.ap, int));
    case kSize16:
        return int16_t(va_arg(a.ap, int));
    case kSize64:
        return va_arg(a.ap, long long);
    case kSizeLong:
        return va_arg(a.ap, long);
    case kSizePtr:
        return va_arg(a.ap, ptrdiff_t);
    case kSizeIntMax:
        return va_arg(a.ap, intmax_t);
    default:
        return va_arg(a.ap, int);
    }
}

// %s and %S: a C string, a counted ("#") string, or a wide string as UTF-8, cut to the precision.
void FormatString(Out& o, const Spec& sp, char c, Args& a) {
    if ((sp.wide && sp.size == kSizeLong) || c == 'S') {
        FormatWideString(o, sp, va_arg(a.ap, const wchar_t*));
        return;
    }
    const char* s;
    size_t n;
    if (sp.counted) {
        const unsigned char* ps = va_arg(a.ap, const unsigned char*);
        if (ps) {
            s = reinterpret_cast<const char*>(ps + 1);
            n = ps[0];
        } else {
            s = "(null)";
            n = 6;
        }
    } else {
        s = va_arg(a.ap, const char*);
        if (!s) s = "(null)";
        n = sp.prec >= 0 ? strnlen(s, size_t(sp.prec)) : strlen(s);
    }
    if (sp.prec >= 0 && n > size_t(sp.prec)) n = size_t(sp.prec);
    Pad(o, sp, n, s);
}

// %p: the address in hexadecimal after "0x", "(nil)" for none.
void FormatPointer(Out& o, const Spec& sp, Args& a) {
    const void* v = va_arg(a.ap, const void*);
    if (!v) {
        Pad(o, sp, 5, "(nil)");
        return;
    }
    char tmp[20];
    size_t n = 0;
    uintptr_t u = reinterpret_cast<uintptr_t>(v);
    char rev[16];
    int k = 0;
    do {
        rev[k++] = "0123456789abcdef"[u & 15];
        u >>= 4;
    } while (u);
    tmp[n++] = '0';
    tmp[n++] = 'x';
    while (k)
        tmp[n++] = rev[--k];
    Pad(o, sp, n, tmp);
}

// Where the reading of a conversion's flags, width and precision stands.
struct SpecState {
    bool dot = false, widthDigits = false;
};

// One character c of a conversion's flags, width, precision or size into sp (p past it; an "I"
// size reads on). False when c is the conversion itself (or the end of the format).
bool ReadSpecChar(char c, const char*& p, Spec& sp, SpecState& st, Args& a) {
    bool& dot = st.dot;
    bool& widthDigits = st.widthDigits;
    switch (c) {
    case '-':
        sp.left = true;
        return true;
    case '+':
        sp.plus = true;
        return true;
    case ' ':
        sp.space = true;
        return true;
    case '#':
        sp.counted = true;
        return true;
    case '0':
        if (!dot && !widthDigits) {
            sp.zero = true;
            return true;
        }
        [[fallthrough]];
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        if (dot) {
            sp.prec = sp.prec * 10 + (c - '0');
            if (sp.prec > kMaxField) sp.prec = kMaxField;
        } else {
            widthDigits = true;
            sp.width = sp.width * 10 + (c - '0');
            if (sp.width > kMaxField) sp.width = kMaxField;
        }
        return true;
    case '.':
        dot = true;
        sp.prec = 0;
        return true;
    case '*': {
        int v = va_arg(a.ap, int);
        if (dot) {
            sp.prec = v < 0 ? -1 : (v > kMaxField ? kMaxField : v);
        } else {
            if (v < 0) {
                sp.left = true;
                v = v == INT32_MIN ? kMaxField : -v;
            }
            sp.width = v > kMaxField ? kMaxField : v;
        }
        return true;
    }
    case 'h':
        sp.size = sp.size == kSize16 ? kSize8 : kSize16;
        return true;
    case 'w':
        sp.size = kSize16;
        return true;
    case 'l':
        if (sp.size == kSizeLong)
            sp.size = kSize64;
        else
            sp.size = kSizeLong;
        sp.wide = true;
        return true;
    case 'q':
        sp.size = kSize64;
        return true;
    case 'L':
        sp.size = kSizeLongDouble;
        return true;
    case 'j':
        sp.size = kSizeIntMax;
        return true;
    case 'z':
    case 't':
    case 'Z':
        sp.size = kSizePtr;
        return true;
    case 'I':
        if (p[0] == '6' && p[1] == '4') {
            sp.size = kSize64;
            p += 2;
        } else if (p[0] == '3' && p[1] == '2') {
            sp.size = kSizeDefault;
            p += 2;
        } else if (p[0] == '1' && p[1] == '6') {
            sp.size = kSize16;
            p += 2;
        } else if (p[0] == '8') {
            sp.size = kSize16;
            p += 1;
        } else {
            sp.size = kSizePtr;
        }
        return true;
    default:
        return false;
    }
}

// The conversion c of the directive sp (its flags, width and precision) that began at start (p past it).
void FormatConversion(Out& o, const Spec& sp, char c, const char* start, const char* p, Args& a) {
    switch (c) {
    case '%':
        o.put('%');
        break;
    case 'd':
    case 'i': {
        int64_t v = ReadSigned(sp.size, a);
        uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        FormatInt(o, sp, mag, v < 0, true, 10, false);
        break;
    }
    case 'u':
        FormatInt(o, sp, ReadUnsigned(sp.size, a), false, false, 10, false);
        break;
    case 'o':
        FormatInt(o, sp, ReadUnsigned(sp.size, a), false, false, 8, false);
        break;
    case 'x':
        FormatInt(o, sp, ReadUnsigned(sp.size, a), false, false, 16, false);
        break;
    case 'X':
        FormatInt(o, sp, ReadUnsigned(sp.size, a), false, false, 16, true);
        break;
    case 'c':
    case 'C': {
        int v = va_arg(a.ap, int);
        char tmp[4];
        size_t n = 1;
        if (sp.wide || c == 'C')
            n = EncodeUtf8(uint32_t(v), tmp);
        else
            tmp[0] = char(v);
        Pad(o, sp, n, tmp);
        break;
    }
    case 's':
    case 'S':
        FormatString(o, sp, c, a);
        break;
    case 'p':
        FormatPointer(o, sp, a);
        break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        FormatFloat(o, sp, c, a);
        break;
    case 'n':
        // Not supported: the pointer is read so later arguments stay in place,
        // and nothing is stored through it.
        (void)va_arg(a.ap, void*);
        break;
    default:
        // Not a conversion: the text stands as written.
        o.put(start, size_t(p - start));
        break;
    }
}

void Format(Out& o, const char* fmt, Args& a) {
    const char* p = fmt;
    while (*p && o.len < o.cap) {
        if (*p != '%') {
            const char* q = strchrnul(p, '%');
            o.put(p, size_t(q - p));
            p = q;
            continue;
        }
        const char* start = p++;
        Spec sp;
        SpecState st;
        char c = *p++;
        while (ReadSpecChar(c, p, sp, st, a)) c = *p++;
        // The format ends inside a conversion: the unfinished part is dropped.
        if (c == 0) return;
        FormatConversion(o, sp, c, start, p, a);
    }
}

} // namespace

int ZPVSNPrintf(char* buffer, size_t size, const char* format, va_list args) {
    if (!buffer || size == 0) return 0;
    Out o{buffer, size - 1 < kZPFormatMax ? size - 1 : kZPFormatMax, 0};
    if (format) {
        Args a;
        va_copy(a.ap, args);
        Format(o, format, a);
        va_end(a.ap);
    }
    buffer[o.len] = 0;
    return int(o.len);
}

int ZPSNPrintf(char* buffer, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = ZPVSNPrintf(buffer, size, format, ap);
    va_end(ap);
    return n;
}

int ZPVSPrintf(char* buffer, const char* format, va_list args) {
    return ZPVSNPrintf(buffer, kZPFormatMax + 1, format, args);
}

int ZPSPrintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = ZPVSNPrintf(buffer, kZPFormatMax + 1, format, ap);
    va_end(ap);
    return n;
}

int ZPVPrintf(const char* format, va_list args) {
    ZPPoolBuffer buf;
    if (!buf.Data()) return 0;
    int n = ZPVSNPrintf(buf.Data(), buf.Size(), format, args);
    ZPConsoleWriteText(buf.Data(), size_t(n));
    return n;
}

int ZPPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = ZPVPrintf(format, ap);
    va_end(ap);
    return n;
}

int ZPVFPrintf(FILE* stream, const char* format, va_list args) {
    if (!stream) return 0;
    return ZPStreamVPrintf(stream, format, args);
}

int ZPFPrintf(FILE* stream, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = ZPVFPrintf(stream, format, ap);
    va_end(ap);
    return n;
}

void ZPOutputDebugString(const char* text) {
    if (!text) return;
    size_t n = strlen(text);
    // One write per message, so messages of different threads do not interleave.
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) break;
        text += w;
        n -= size_t(w);
    }
}

int ZPOutputDebugPrintf(const char* format, ...) {
    ZPPoolBuffer buf;
    if (!buf.Data()) return 0;
    va_list ap;
    va_start(ap, format);
    ZPVSNPrintf(buf.Data(), buf.Size(), format, ap);
    va_end(ap);
    ZPOutputDebugString(buf.Data());
    return 0;
}

int FormatIntoBuffer(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || size == 0) return 0;
    va_list ap;
    va_start(ap, format);
    int n = ZPVSNPrintf(buffer, size < 1025 ? size : 1025, format, ap);
    va_end(ap);
    return n;
}

void ZPParamText(unsigned char* text, size_t capacity, const unsigned char* p0, const unsigned char* p1,
                 const unsigned char* p2, const unsigned char* p3) {
    if (!text) return;
    if (capacity > 255) capacity = 255;
    const unsigned char* params[4] = {p0, p1, p2, p3};
    unsigned char out[256];
    size_t n = 0;
    size_t len = text[0];
    for (size_t i = 1; i <= len && n < capacity; i++) {
        unsigned char c = text[i];
        if (c == '^' && i < len) {
            unsigned char d = text[++i];
            if (d >= '0' && d <= '3') {
                const unsigned char* prm = params[d - '0'];
                if (prm)
                    for (size_t k = 1; k <= prm[0] && n < capacity; k++)
                        out[n++] = prm[k];
                continue;
            }
            c = d;
        }
        out[n++] = c;
    }
    text[0] = uint8_t(n);
    memcpy(text + 1, out, n);
}
