// Small readers of request headers (the user agent's name, version, platform and quirks), a list
// of named numbers, and the byte-size text of listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_list.h"

class CICHTTP;

// Clears the user-agent flags of the request, then sets those the agent needs: "Mozilla/2" closes
// the connection after the answer; "MSIE 4.0b2;", "Java/1.0", "JDK/1.0" and "RealPlayer 4.0" get
// HTTP/1.0 answers.
void DetectUserAgentQuirks(CICHTTP& session, const char* userAgent);
// The browser's name, version and platform from the session's "User-Agent" (each buffer optional;
// at most size - 1 characters and a NUL). Without a user agent: "Unknown", "1.0", "Unknown".
void ParseUserAgent(CICHTTP& session, char* name, size_t nameSize, char* version, size_t versionSize,
                    char* platform, size_t platformSize);
// 1 Macintosh, 2 Windows, 3 Unix or Linux, 0 any other, from the user agent's comment.
int32_t GetClientPlatform(CICHTTP& session);
bool IsMSIE10OrLater(CICHTTP& session);

// The URL and form arguments of a login: the user id and those that carry a credential (a
// password, an answer to a challenge, a ticket, a session key).
extern const char* const kHTTPLoginArgs[13];
// Whether an argument name (percent-encoded, compared without regard to case) carries a credential.
bool HTTPIsCredentialArg(const char* name, size_t length);
// A request line as it may be logged: the value of each credential argument of its query (the name
// read percent-decoded) is replaced by "*".
std::string HTTPRequestLineForLog(const char* line);

// Whether a text a request gives is a plain name of a template, a template set or a plug-in, never
// a path: 1 to max bytes, no control byte, no "|", "/" or "\\" and no "..".
bool HTTPIsPlainName(const char* text, size_t max);

// Named 32-bit numbers in the order they were added.
class CEmbeddedAttList : public CList {
  public:
    CEmbeddedAttList() = default;
    ~CEmbeddedAttList() { Clear(); }
    bool Add(const char* name, uint32_t number);
    // The number of the first item of that name (case-sensitive); 0xFFFFFFFF when none.
    uint32_t Find(const char* name);
    void Clear() { DisposeAll(); }
};

// A byte count as text: grouped by threes with commas ("1,234,567"), or scaled with K, M or G and
// a three-digit fraction ("1.500Mb", "2Kb", "999"). Returns buffer.
char* FormatByteSize(bool grouping, uint64_t count, char* buffer, size_t size);

// A text from one code page into another: at most size bytes with the target page's terminator
// (1, 2 or 4 bytes), whole characters only (a text that does not fit is cut between characters,
// and no unconverted byte of the source is ever put behind the converted ones). The bytes written
// before the terminator; 0 when size cannot hold the terminator. ConvertStrCharset and
// ConvertStrCharsetTo measure a NUL-terminated text in its page; ConvertStrCharsetN takes length
// bytes.
uint32_t ConvertStrCharsetN(const void* text, uint32_t length, uint16_t sourceCP, void* buffer, uint32_t size,
                            uint16_t targetCP);
uint32_t ConvertStrCharset(const void* text, uint16_t sourceCP, void* buffer, uint32_t size, uint16_t targetCP);
uint32_t ConvertStrCharsetTo(const void* text, uint16_t sourceCP, void* buffer, uint32_t size, uint16_t targetCP);

// Whether the OPTIONS answer for an object offers ACL: for a conference (type 1), a mailbox (type
// 24) and a calendar container (a conference or collection of a calendar subtype).
bool SupportsACLMethod(uint16_t objectType, uint8_t subType);

// The address field a word names, compared from its start, any case: "TO" 4, "CC" 5, "BCC" 14,
// "ACCESS" 29, "MEMBERS" 30, "CONFGRP" 19, "FWD" and "FROM" 34, "CHATNAME" 23, "NAMEVAL" n (1 to
// 10) 56 + n, or a number with or without "FID" before it (1 to 32767). 0: none.
int16_t AddressFieldID(const char* word);
