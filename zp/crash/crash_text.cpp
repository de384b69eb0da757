/*
 * Formats text into a buffer the caller supplies and writes text to a file descriptor, allocating
 * nothing. Every append ends in strn, which stops one byte short of the capacity and keeps the
 * terminator in place. Further appends to a full buffer are therefore dropped without an error,
 * and chained calls need no checks.
 */
#include "crash_text.h"

#include <cerrno>
#include <unistd.h>

namespace zpcrash {

size_t StrLen(const char* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

CrashText& CrashText::strn(const char* s, size_t n) {
    if (!s) s = "(null)", n = 6;
    for (size_t i = 0; i < n && s[i] && len_ + 1 < cap_; ++i) buf_[len_++] = s[i];
    if (cap_) buf_[len_] = 0;
    return *this;
}

CrashText& CrashText::str(const char* s) { return strn(s, SIZE_MAX); }

CrashText& CrashText::ch(char c) {
    char s[2] = {c, 0};
    return strn(s, 1);
}

CrashText& CrashText::udec(uint64_t v) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) ch(tmp[--n]);
    return *this;
}

CrashText& CrashText::dec(int64_t v) {
    if (v < 0) {
        ch('-');
        // Negating as unsigned also covers the lowest int64_t, whose positive value does not fit
        // the signed type.
        return udec(uint64_t(0) - uint64_t(v));
    }
    return udec(uint64_t(v));
}

// Digits are collected lowest first and emitted in reverse: hex(0x1A, 4) gives 001A. Padding stops
// at 16 digits.
CrashText& CrashText::hex(uint64_t v, int width) {
    static const char digits[] = "0123456789ABCDEF";
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = digits[v & 15];
        v >>= 4;
    } while (v);
    while (n < width && n < 16) tmp[n++] = '0';
    while (n) ch(tmp[--n]);
    return *this;
}

CrashText& CrashText::ptr(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    str("0x");
    for (int shift = 60; shift >= 0; shift -= 4) ch(digits[(v >> shift) & 15]);
    return *this;
}

void WriteAll(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= size_t(w);
    }
}

} // namespace zpcrash
