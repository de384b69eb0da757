// The pieces of the inbound SMTP session that work on text alone: the check of an envelope
// address, and the framing of the message data into lines with the end of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 250 when the envelope address is acceptable, 501 when it is not: an optional source route
// ("@a,@b:"), a local part (double quotes group, a backslash inside them escapes, no control
// characters) and, after the first '@' outside quotes, a domain of letters, digits and ".-_#[]".
// An address without a domain is valid unless an '@' stood inside its quotes. An empty address
// is valid only when allowEmpty is set.
int32_t AddressSyntaxCheck(const char* address, bool allowEmpty = false);

// Splits the bytes of a DATA transfer into lines and finds its end. Only CR LF "." CR LF ends the
// data: a "." line whose own end or whose preceding line's end was a bare LF or CR stays message
// text, so that what another server passed on as content can never end a message here and have
// the rest read as commands. In lenient mode (the header section, or clients known to send bare
// LF) a bare LF or CR also ends a line; in strict mode only CR LF does, and a bare CR or LF is
// part of the line. A line of any length is handed on whole, up to maxLine bytes; a longer one is
// cut there and the rest of it dropped (Overflowed tells).
class CSMTPDataLines {
  public:
    // Called for every line, without its line end; the transparency dot is left on.
    typedef void (*LineProc)(void* owner, const char* text, size_t length);

    CSMTPDataLines(LineProc proc, void* owner, size_t maxLine = kDefaultMaxLine)
        : proc_(proc), owner_(owner), maxLine_(maxLine) {}

    // Back to the start of a message: lenient, as after a CR LF.
    void Reset();
    void SetStrict(bool strict) { strict_ = strict; }
    bool Strict() const { return strict_; }
    // Takes bytes up to the end of the data: the number of bytes used (the rest belongs to the
    // commands that follow). Ended() tells when the end was found.
    size_t Feed(const uint8_t* data, size_t length);
    bool Ended() const { return ended_; }
    bool Overflowed() const { return overflowed_; }
    // Bytes of the current, unfinished line.
    size_t Pending() const { return line_.size(); }

    static constexpr size_t kDefaultMaxLine = 16u << 20;

  private:
    void Emit(bool crlf);
    void Append(const uint8_t* data, size_t length);

    LineProc proc_;
    void* owner_;
    size_t maxLine_;
    std::string line_;
    bool strict_ = false;
    bool pendingCR_ = false;     // the last byte taken was a CR whose follower is not known yet
    bool afterCRLF_ = true;      // the previous line ended with CR LF (or nothing came yet)
    bool ended_ = false;
    bool overflowed_ = false;
};
