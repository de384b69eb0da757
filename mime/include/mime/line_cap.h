// The length limit of lines in mail that goes out: RFC 5322 allows 998 octets before CR LF.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Keeps the lines of a text that goes out as SMTP data within the 998 octets RFC 5322 allows
// (strict servers refuse a message with a longer one). A longer line is folded before its last
// blank within the limit, a fold that changes nothing of a header field; a line without such a
// blank is broken at the limit with CR LF and a blank that starts the rest, as a header's
// continuation must. Whatever signs the text must take it after this, so that it signs what is
// sent.
class CMailLineCap {
  public:
    static constexpr size_t kMaxOctets = 998;
    // Writes one line or a piece of one (lineEnd false: the line goes on in the next call)
    // through emit(text, length, lineEnd), folded where it must be; false when emit failed.
    template <class Emit>
    bool Put(const char* text, size_t length, bool lineEnd, Emit&& emit);
    void Reset() { used_ = 0, lastNonBlank_ = false; }
    // The line already holds this many octets (a transparency dot the caller adds, say).
    void Begin(size_t used) { used_ = used, lastNonBlank_ = used > 0; }

  private:
    static bool Blank(char c) { return c == ' ' || c == '\t'; }
    size_t used_ = 0;            // octets of the current output line so far
    bool lastNonBlank_ = false;  // its last octet is not a blank
};

template <class Emit>
bool CMailLineCap::Put(const char* text, size_t length, bool lineEnd, Emit&& emit) {
    while (used_ + length > kMaxOctets) {
        const size_t room = kMaxOctets - used_;
        // A blank at k with something that is no blank before it, the line not left empty.
        size_t fold = SIZE_MAX;
        for (size_t k = std::min(room, length - 1) + 1; k-- > 0;) {
            if (!Blank(text[k])) continue;
            const bool after = k > 0 ? !Blank(text[k - 1]) : lastNonBlank_ && used_ > 0;
            if (after) {
                fold = k;
                break;
            }
        }
        if (fold != SIZE_MAX) {
            if (!emit(text, fold, true)) return false;
            text += fold, length -= fold;
            used_ = 0, lastNonBlank_ = false;
            continue;
        }
        if (!emit(text, room, true) || !emit(" ", 1, false)) return false;
        text += room, length -= room;
        used_ = 1, lastNonBlank_ = false;
    }
    if (length || lineEnd) {
        if (!emit(text, length, lineEnd)) return false;
    }
    if (lineEnd) {
        used_ = 0, lastNonBlank_ = false;
    } else if (length) {
        used_ += length;
        lastNonBlank_ = !Blank(text[length - 1]);
    }
    return true;
}
