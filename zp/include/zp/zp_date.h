// Calendar time: seconds since 1904-01-01 00:00:00, the broken-down record, calendar arithmetic
// and the fixed-layout numeric date parsers.
//
// The scale is signed 64-bit inside the program (ZPSeconds), from 1904-01-01 00:00:00 (0) to
// 9999-12-31 23:59:59 (kZPSecondsMax), so dates and recurrences after 2040 work. It carries no
// time zone: by convention it is local wall-clock time (zp_tz.h converts between zones). Only
// stored formats and the wire hold the old unsigned 32-bit form (last moment 2040-02-06 06:28:15);
// convert with ZPSecondsToStored32(), which reports a date outside that range as an error instead
// of wrapping it.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

typedef int64_t ZPSeconds;

// 100-nanosecond intervals since 1601-01-01 00:00:00 (the file-time scale of stored records).
typedef uint64_t ZPFileTime;

constexpr ZPSeconds kZPSecondsMax = 255485145599LL;   // 9999-12-31 23:59:59
constexpr ZPSeconds kZPSecondsNone = INT64_MAX;       // "no such moment" (ZPNthWeekday failure and kin)
constexpr ZPSeconds kZPStored32Max = 0xFFFFFFFFLL;    // 2040-02-06 06:28:15, end of 32-bit stored dates
constexpr int64_t kZPUnixEpochSeconds = 2082844800LL;  // 1970-01-01 00:00:00 on the 1904 scale
constexpr ZPFileTime kZPFileTimeEpoch1904 = 95616288000000000ULL;  // 1904-01-01 as a file time
constexpr int64_t kZPSecondsPerDay = 86400;

// Seven signed 16-bit fields, in this order. dayOfWeek: 1 = Sunday ... 7 = Saturday; filled by
// ZPSecondsToDate, ignored by ZPDateToSeconds.
struct ZPDateTimeRec {
    int16_t year;
    int16_t month;
    int16_t day;
    int16_t hour;
    int16_t minute;
    int16_t second;
    int16_t dayOfWeek;
};

// ---- File times --------------------------------------------------------------------------------

// Whole seconds since 1904 (the 100-ns remainder is dropped); 0 before 1904, kZPSecondsMax after
// the end of the scale.
ZPSeconds ZPFileTimeToSeconds(ZPFileTime ft);
// As above; false (and 0 or kZPSecondsMax) when the time lies outside the scale.
[[nodiscard]] bool ZPFileTimeToSecondsChecked(ZPFileTime ft, ZPSeconds* out);
// Epoch + seconds x 10,000,000; also stored in *out when given. Negative seconds count as 0.
ZPFileTime ZPSecondsToFileTime(ZPSeconds s, ZPFileTime* out = nullptr);
// Unix time (seconds and nanoseconds since 1970) as a file time; times before 1601 give 0.
ZPFileTime ZPUnixToFileTime(int64_t unixSeconds, int64_t nanoseconds = 0);

// Unix seconds <-> the 1904 scale (no clamping: callers that need the scale clamp themselves).
inline ZPSeconds ZPUnixToSeconds(int64_t unixSeconds) { return unixSeconds + kZPUnixEpochSeconds; }
inline int64_t ZPSecondsToUnix(ZPSeconds s) { return s - kZPUnixEpochSeconds; }

// ---- 32-bit stored formats and the wire --------------------------------------------------------

// The unsigned 32-bit form of a date. False when the date lies outside 1904-01-01 ...
// 2040-02-06 06:28:15: *out is then 0 (before) or 0xFFFFFFFF (after), and the caller must not
// store the value as if it were the date.
[[nodiscard]] bool ZPSecondsToStored32(ZPSeconds s, uint32_t* out);
inline ZPSeconds ZPStored32ToSeconds(uint32_t v) { return ZPSeconds(v); }

// ---- Conversions and the clock -----------------------------------------------------------------

// Fills all seven fields; never fails (a value outside the scale is clamped to it). Returns rec.
ZPDateTimeRec* ZPSecondsToDate(ZPSeconds s, ZPDateTimeRec* rec);
// Record to seconds with the normalisation of out-of-range fields (February 31 is March 3, 23:59:60
// the next minute; see zp_date.cpp). False with *out = 0 for a date that cannot be built or lies
// before 1904, false with *out = kZPSecondsMax after the end of the scale.
[[nodiscard]] bool ZPDateToSeconds(const ZPDateTimeRec* rec, ZPSeconds* out);
// The current local wall-clock time; also returns out.
ZPSeconds* ZPGetDateTime(ZPSeconds* out);
// The current local wall-clock time as a value.
ZPSeconds ZPNow();

// ---- Calendar arithmetic -----------------------------------------------------------------------

bool ZPIsLeapYear(int year);
int ZPDaysInMonth(int month, int year);           // month 1-12; 0 for another month
int ZPClampDay(ZPDateTimeRec* rec);               // lowers day to the month's last; returns the day
int ZPDayOfWeek(ZPSeconds s);                     // 1 = Sunday ... 7 = Saturday
ZPSeconds ZPStartOfDay(ZPSeconds s);
ZPSeconds ZPStartOfMonth(ZPSeconds s);
ZPSeconds ZPStartOfWeek(ZPSeconds s, int weekday);  // midnight of the latest weekday on or before s
int32_t ZPSecondsToEndOfDay(ZPSeconds s);         // 86400 - seconds since midnight
int ZPCompareDays(ZPSeconds a, ZPSeconds b);      // -1, 0, 1 by whole days
// ISO 8601 week number (weeks begin on Monday, week 1 holds the year's first Thursday): 1 to 53.
// January days before week 1 belong to the last week (52 or 53) of the previous year, December days
// of the next year's week 1 are week 1.
int ZPWeekOfYear(ZPSeconds s);
// The week-th given weekday (1-7) of the month at h:m:s; week <= 0 is the last one. A fifth week in
// a short month runs into the next month. kZPSecondsNone on failure.
ZPSeconds ZPNthWeekday(int year, int month, int week, int weekday, int hour, int minute, int second);
// s + delta (add) or s - delta, saturating at 0 and kZPSecondsMax.
ZPSeconds ZPAddSecondsClamped(ZPSeconds s, int64_t delta, bool add);

// Step a record by one calendar month or year keeping day and time (the day is not clamped: it is
// normalised by ZPDateToSeconds). False at the ends of the scale (years 1904 and 9999): next month
// from December 9999 gives January 9999, previous month from January 1904 gives December 1904.
bool ZPNextMonth(ZPDateTimeRec* rec);
bool ZPPrevMonth(ZPDateTimeRec* rec);
bool ZPNextYear(ZPDateTimeRec* rec);
bool ZPPrevYear(ZPDateTimeRec* rec);

// ---- Fixed-layout numeric text -----------------------------------------------------------------
// Each number is found by skipping non-digits; the year needs four consecutive digits, every other
// field exactly two. Fields are not range-checked. The unsigned char* forms take a counted string
// (at most its first 39 characters are used).

[[nodiscard]] bool ZPParseDate(const char* text, ZPDateTimeRec* rec);
[[nodiscard]] bool ZPParseDateTime5(const char* text, ZPDateTimeRec* rec);
// lenient: a missing hour gives 00:00:00, a missing second 0; a missing minute always fails.
[[nodiscard]] bool ZPParseDateTime(const char* text, ZPDateTimeRec* rec, bool lenient);
[[nodiscard]] bool ZPParseDate(const unsigned char* ptext, ZPDateTimeRec* rec);
[[nodiscard]] bool ZPParseDateTime5(const unsigned char* ptext, ZPDateTimeRec* rec);
[[nodiscard]] bool ZPParseDateTime(const unsigned char* ptext, ZPDateTimeRec* rec, bool lenient);
