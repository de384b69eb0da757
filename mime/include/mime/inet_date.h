// Internet dates: the RFC 1123 text of a time with a numeric zone, and the date forms of mail and
// HTTP headers read back into a time.
//
// Times are seconds since 1904-01-01 (zp_date.h) read in a zone (zp_tz.h): kZPTZUTC is UTC, and
// 0 stands for the local zone of this machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_date.h"
#include "zp/zp_tz.h"

// The zone id of this machine's current UTC offset (0x0ACE0000 plus the offset in quarter hours).
ZPTZId InetLocalZone();

// Writes "Sun, 06 Nov 1994 08:49:37 GMT" or "... -0500": the time, taken in fromZone, shown in
// toZone with that zone's offset. fromZone 0 is the local zone; toZone 0 is fromZone. At most
// size - 1 characters and a NUL; nothing for a null buffer or size 0. A time that cannot be shown
// gives "Thu, 01 Jan 1970 12:00:00 GMT".
void FormatInetDate(ZPSeconds time, char* buffer, size_t size, ZPTZId fromZone, ZPTZId toZone);

// Reads an RFC 822 / RFC 1123 date (day name optional, any of its letters' case, two- or
// four-digit year, optional seconds, a numeric zone or one of GMT UT EST EDT CST CDT MST MDT PST
// PDT) or the asctime form ("Sun Nov  6 08:49:37 1994", read as UTC). Tokens are separated by
// blanks, colons and hyphens. A date without seconds keeps the zone that follows its minutes.
// Years 0-38 are 2000-2038, 39-99 are 1939-1999; years from 100 to 1904 and from 2039 on are
// refused. On success *out is the time in zone (0 = local) and the answer is true; a text that
// yields no date answers false and leaves *out untouched.
[[nodiscard]] bool ParseInetDate(const char* text, ZPTZId zone, ZPSeconds* out);

// Reads an ISO 8601 date-time as CalDAV and WebDAV texts carry it: "2027-03-22T09:00:00Z",
// "2027-03-22T09:00:00.250+01:00" (with or without a fraction, an offset or Z), the basic forms
// "20270322T090000Z", "20270322T090000" (taken as UTC) and "20270322"; anything else as
// ParseInetDate reads it in UTC. The answer is seconds since 1904 (UTC), 0 for an empty or null
// text. A moment before 1904 is 0; *valid (when given) is false for a text that holds no date.
ZPSeconds ParseDateTimeText(const char* text, bool* valid = nullptr);
