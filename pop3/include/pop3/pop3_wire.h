// The POP3 wire helpers that need no connection: command words and numbers, the APOP time stamp
// and argument, the capability list and the sizes and TOP cuts of a message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The first blank-separated word of a line, upper-cased (at most 255 characters); empty when none.
std::string POP3CommandWord(std::string_view line, std::string_view* rest);
// The next blank-separated token of rest (rest moves past it); false when there is none.
bool POP3NextToken(std::string_view* rest, std::string_view* token);
// A message number or line count: optional sign and decimal digits. Values beyond the 32-bit range
// clamp to INT32_MAX or INT32_MIN; a token that is not a number gives 0 (as a missing one).
int32_t POP3Number(std::string_view token);
// "<yyyymmddhhmmss.task@host>" for the greeting (host at most 255 characters).
std::string POP3Timestamp(int year, int month, int day, int hour, int minute, int second, long task,
                          std::string_view host);
// Splits the APOP argument at its last blank; false without a blank, with an empty name or digest.
bool POP3SplitAPOP(std::string_view argument, std::string* user, std::string* digest);
// True for a digest of 32 hexadecimal digits.
bool POP3IsDigest(std::string_view digest);
// The capability list's lines, the first "+OK" and the last ".".
// "USER" is left out while USER and PASS are refused (logins in clear before STLS).
std::vector<std::string> POP3Capabilities(bool offerSTLS, bool offerUser = true);

// A message as RETR sends it: CRLF lines, lines beginning with "." doubled, the "." line last.
// Its size for LIST, STAT and "+OK n octets": every line before the "." line with its CRLF, a
// doubled "." counted once.
uint64_t POP3MessageOctets(std::string_view wire);
// TOP's text: the header lines up to and with the blank line, then at most bodyLines body lines,
// then the "." line. bodyLines 0 sends no body line.
std::string POP3TopText(std::string_view wire, int32_t bodyLines);
// Closes a text that the encoder left without its final line end or "." line.
void POP3FinishText(std::string* wire);

// Counts what POP3MessageOctets gives for a text once POP3FinishText closed it, as the text
// comes, piece by piece, without keeping it: a message's size is learnt by writing it into this
// counter, at the cost of a few bytes whatever its length.
class POP3OctetCounter {
  public:
    void Add(std::string_view bytes);
    // The octets of the text added so far, closed; the counter may go on being added to.
    uint64_t Octets() const;

  private:
    static constexpr size_t kTail = 8;  // enough for what POP3FinishText looks at
    uint64_t fBytes = 0;
    uint64_t fDotLines = 0;  // lines that begin with "."
    bool fLineStart = true;  // the next byte begins a line
    char fLast = 0;
    char fTail[kTail] = {};  // the last bytes, oldest first
    size_t fTailSize = 0;
};
