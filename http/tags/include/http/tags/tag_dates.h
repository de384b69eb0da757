// Dates of pages: the strftime-like formatter of the web server with its own directives and "#"
// forms, day and month names from the session's resources, the conversion between zones, and the
// date-format arguments of tags (keywords, literals, resource references, relative formats).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_date.h"

class CICHTTP;

// The session's date format when a caller gives none.
constexpr const char* kHTTPDefaultDateFormat = "%a, %d %b %Y %H:%M:%S";

// Formats time (seconds since 1904, local to zone; zone 0: the core server's zone) by format into
// out (size bytes, terminated). Returns the length written; 0 with an empty text when the format
// ends in "%", a date directive meets a date outside 1904 to 2039, or the output reaches the end
// of out; 0 with nothing written when out or format is missing or size is 0.
size_t HTTPStrFTime(CICHTTP& session, char* out, size_t size, const char* format, uint32_t time, uint32_t zone);
// time converted from the session's zone to zone (0: none) and formatted; a null or empty format
// is the session's date format.
size_t HTTPMakeDate(CICHTTP& session, uint32_t time, char* out, size_t size, uint32_t zone, const char* format);

// A date value of a tag in the tags' result buffer: as a decimal number when the format argument
// is missing or "NUMBER", else by the format the argument names, converted from the session's
// zone into zone.
const char* TagDateText(CICHTTP& session, uint32_t date, const char* argument, uint32_t zone);

// Whether a broken-down date lies in the range the formatter prints.
bool IsValidDateTimeRec(const ZPDateTimeRec* rec);
int DayOfYear(const ZPDateTimeRec& rec);

// The date-format text that a tag's format argument names (null: empty) into out; null when out
// is null. date is read by RELATIVE only, fieldID by FORM and PROP.
char* FormatTagValue(CICHTTP& session, uint32_t date, const char* argument, char* out, size_t size, int16_t fieldID);
// Whether the date lies in the range text (unit letter, optional ">" or "<", bound, optional
// "-" and second bound); difference is date - now in seconds.
bool MatchDateRange(const char* range, size_t length, int32_t difference, const ZPDateTimeRec& now,
                    const ZPDateTimeRec& date);
// The name of the entry numbered number in a ";"-separated list of names with optional "=number"
// (length 0: up to the NUL); false when none has it or list or out is null.
bool FindListName(int32_t number, const char* list, size_t length, char* out, size_t size);
