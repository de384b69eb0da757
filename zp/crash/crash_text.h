// Text building that is safe inside a signal handler: fixed buffers, no allocation, no locale,
// no stdio. The crash path formats everything it writes through this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zpcrash {

class CrashText {
  public:
    CrashText(char* buf, size_t cap) : buf_(buf), cap_(cap) { clear(); }
    void clear() {
        len_ = 0;
        if (cap_) buf_[0] = 0;
    }
    CrashText& str(const char* s);
    CrashText& strn(const char* s, size_t n);
    CrashText& ch(char c);
    CrashText& dec(int64_t v);
    CrashText& udec(uint64_t v);
    // Upper-case hexadecimal, zero-padded to at least width digits.
    CrashText& hex(uint64_t v, int width);
    // An address as %p writes it: 0x followed by 16 lower-case digits.
    CrashText& ptr(uint64_t v);
    const char* c_str() const { return buf_; }
    size_t size() const { return len_; }

  private:
    char* buf_;
    size_t cap_;
    size_t len_;
};

// write(2) until done or a hard error; EINTR is retried.
void WriteAll(int fd, const char* s, size_t n);
size_t StrLen(const char* s);

} // namespace zpcrash
