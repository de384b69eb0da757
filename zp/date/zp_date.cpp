// Calendar time on the 1904 scale: Gregorian arithmetic of our own, no platform records.
#include "zp/zp_date.h"

#include <cstring>
#include <ctime>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any month 1-12, day 1-31).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March, so January and February belong to the previous year and the
    // leap day comes last. 1904-01-01 becomes y = 1903 with month index 10.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to get the floor.
    // yoe then stays within 0-399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // (153 * index + 2) / 5 gives the days before a month counted from March: 0, 31, 61, 92 and so
    // on. For January the index is 10, which gives 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 1904-01-01 this is 4 * 146097 + 110973 - 719468 = -24107.
    return era * 146097 + int64_t(doe) - 719468;
}

struct Civil {
    int64_t y;
    unsigned m, d;
};

// Inverse of DaysFromCivil: shift to the March-based origin, split off the era, then find year,
// month and day within it.
constexpr Civil CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out before dividing by 365. Without the last term the final day of an
    // era would land in year 400: 146096 - 100 + 4 - 1 = 145999, which still gives 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the civil year they belong to, undoing the shift made in
    // DaysFromCivil.
    return Civil{y + (m <= 2), m, d};
}

constexpr int64_t kDays1904 = DaysFromCivil(1904, 1, 1);  // -24107
// The three checks tie the constants of the header to the arithmetic above, so changing one side
// alone stops the build. The second one fixes the top of the scale at the last second of year
// 9999.
static_assert(-kDays1904 * kZPSecondsPerDay == kZPUnixEpochSeconds);
static_assert((DaysFromCivil(10000, 1, 1) - kDays1904) * kZPSecondsPerDay - 1 == kZPSecondsMax);
static_assert(uint64_t(kDays1904 - DaysFromCivil(1601, 1, 1)) * 864000000000ULL == kZPFileTimeEpoch1904);

// Seconds of a valid date (no range check against the scale).
int64_t RawSeconds(int64_t y, unsigned m, unsigned d, int64_t h, int64_t mi, int64_t s) {
    return (DaysFromCivil(y, m, d) - kDays1904) * kZPSecondsPerDay + h * 3600 + mi * 60 + s;
}

bool PlatformAccepts(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    // The same calendar range the original platform records took (years 1601-30827).
    if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1) return false;
    if (d > unsigned(ZPDaysInMonth(int(mo), int(y)))) return false;
    return h <= 23 && mi <= 59 && s <= 59;
}

// Brings a time onto the scale, 0 to kZPSecondsMax inclusive. The functions below rely on this to
// keep quotients and remainders from going negative.
ZPSeconds ClampScale(ZPSeconds s) { return s < 0 ? 0 : (s > kZPSecondsMax ? kZPSecondsMax : s); }

}  // namespace

// ---- File times --------------------------------------------------------------------------------

ZPSeconds ZPFileTimeToSeconds(ZPFileTime ft) {
    // s needs no initial value, because the checked variant stores a result on failure too. The
    // caller gets the nearest end of the scale.
    ZPSeconds s;
    (void)ZPFileTimeToSecondsChecked(ft, &s);
    return s;
}

// Fractions of a second are cut off. A time outside the scale stores the nearer end and returns
// false; out may be null when just the verdict matters.
bool ZPFileTimeToSecondsChecked(ZPFileTime ft, ZPSeconds* out) {
    ZPSeconds s;
    bool ok = true;
    // Compare before subtracting: the values are unsigned, and an earlier time would wrap to a
    // huge one.
    if (ft < kZPFileTimeEpoch1904) {
        s = 0;
        ok = false;
    } else {
        uint64_t secs = (ft - kZPFileTimeEpoch1904) / 10000000ULL;
        if (secs > uint64_t(kZPSecondsMax)) {
            s = kZPSecondsMax;
            ok = false;
        } else {
            s = ZPSeconds(secs);
        }
    }
    if (out) *out = s;
    return ok;
}

ZPFileTime ZPSecondsToFileTime(ZPSeconds s, ZPFileTime* out) {
    ZPFileTime ft = kZPFileTimeEpoch1904 + uint64_t(ClampScale(s)) * 10000000ULL;
    if (out) *out = ft;
    return ft;
}

ZPFileTime ZPUnixToFileTime(int64_t unixSeconds, int64_t nanoseconds) {
    // 1601-01-01 is 11644473600 seconds before 1970-01-01.
    constexpr int64_t k1601 = 11644473600LL;
    if (unixSeconds < -k1601) return 0;
    // Beyond this bound the product with 10000000 would no longer fit a signed 64-bit value, so
    // the result saturates. Times before 1601 give 0 instead.
    if (unixSeconds > INT64_MAX / 10000000LL - k1601) return UINT64_MAX;
    return uint64_t(unixSeconds + k1601) * 10000000ULL + uint64_t(nanoseconds / 100);
}

// Saturates at both ends and returns false when it had to, so *out is set in every case. out must
// not be null.
bool ZPSecondsToStored32(ZPSeconds s, uint32_t* out) {
    if (s < 0) {
        *out = 0;
        return false;
    }
    if (s > kZPStored32Max) {
        *out = 0xFFFFFFFFu;
        return false;
    }
    *out = uint32_t(s);
    return true;
}

// ---- Conversions -------------------------------------------------------------------------------

ZPDateTimeRec* ZPSecondsToDate(ZPSeconds s, ZPDateTimeRec* rec) {
    // After clamping, days and rest are not negative. For 90061 seconds days is 1 and rest is
    // 3661, which gives 1904-01-02 01:01:01, weekday 7 (Saturday).
    s = ClampScale(s);
    int64_t days = s / kZPSecondsPerDay;
    int64_t rest = s % kZPSecondsPerDay;
    Civil c = CivilFromDays(days + kDays1904);
    rec->year = int16_t(c.y);
    rec->month = int16_t(c.m);
    rec->day = int16_t(c.d);
    rec->hour = int16_t(rest / 3600);
    rec->minute = int16_t(rest / 60 % 60);
    rec->second = int16_t(rest % 60);
    rec->dayOfWeek = int16_t((days + 5) % 7 + 1);  // 1904-01-01 was a Friday (6)
    return rec;
}

// A record with fields slightly too large is normalised by carrying, then checked again. On
// failure *out holds 0, or kZPSecondsMax for a date past the end of the scale; rec itself is not
// changed.
bool ZPDateToSeconds(const ZPDateTimeRec* rec, ZPSeconds* out) {
    // A negative field is not a date (read as unsigned it would land centuries away).
    if (rec->year < 0 || rec->month < 0 || rec->day < 0 || rec->hour < 0 || rec->minute < 0 || rec->second < 0) {
        *out = 0;
        return false;
    }
    uint16_t y = uint16_t(rec->year), mo = uint16_t(rec->month), d = uint16_t(rec->day);
    uint16_t h = uint16_t(rec->hour), mi = uint16_t(rec->minute), s = uint16_t(rec->second);
    if (!PlatformAccepts(y, mo, d, h, mi, s)) {
        // Carry each field that is out of range into the next larger one, once.
        if (s >= 60) {
            // The carries run from the smallest field up, since each may push the next one over
            // its limit. 2023-01-31 23:59:60 becomes minute 60, then hour 24, then day 32, and
            // ends as 2023-02-01 00:00:00.
            mi = uint16_t(mi + s / 60);
            s = uint16_t(s % 60);
        }
        if (mi >= 60) {
            h = uint16_t(h + mi / 60);
            mi = uint16_t(mi % 60);
        }
        if (h > 23) {
            d = uint16_t(d + h / 24);
            h = uint16_t(h % 24);
        }
        // The month is put in range before the day is looked at, because the length of the month
        // depends on it.
        if (mo > 12) {
            y = uint16_t(y + (mo - 1) / 12);
            mo = uint16_t((mo - 1) % 12 + 1);
        }
        // One month length is taken off, not more. Day 62 of January becomes day 31 of February,
        // which the second check rejects.
        if (mo >= 1 && mo <= 12 && y >= 1 && d > ZPDaysInMonth(mo, y)) {
            d = uint16_t(d - ZPDaysInMonth(mo, y));
            mo = uint16_t(mo + 1);
            // A day carried out of December makes month 13, which becomes January of the next
            // year.
            if (mo > 12) {
                y = uint16_t(y + (mo - 1) / 12);
                mo = uint16_t((mo - 1) % 12 + 1);
            }
        }
        if (!PlatformAccepts(y, mo, d, h, mi, s)) {
            *out = 0;
            return false;
        }
    }
    int64_t secs = RawSeconds(y, mo, d, h, mi, s);
    // Years 1601 to 1903 pass the calendar check but lie before the scale starts.
    if (secs < 0) {
        *out = 0;
        return false;
    }
    if (secs > kZPSecondsMax) {
        *out = kZPSecondsMax;
        return false;
    }
    *out = secs;
    return true;
}

ZPSeconds* ZPGetDateTime(ZPSeconds* out) {
    *out = ZPNow();
    return out;
}

// Returns local wall-clock time, not UTC: the zone offset in force now is added before converting.
// A failing clock or zone lookup gives 0.
ZPSeconds ZPNow() {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    tm lt;
    time_t t = ts.tv_sec;
    if (!localtime_r(&t, &lt)) return 0;
    return ClampScale(ZPUnixToSeconds(int64_t(ts.tv_sec) + lt.tm_gmtoff));
}

// ---- Calendar arithmetic -----------------------------------------------------------------------

bool ZPIsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Returns 0 for a month outside 1-12; ZPClampDay and ZPNthWeekday use that as their test for a bad
// month.
int ZPDaysInMonth(int month, int year) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && ZPIsLeapYear(year) ? 29 : kDays[month - 1];
}

// Meant to follow a month or year step, which can leave 31 February behind. Days below 1 are not
// touched, and with an invalid month the day stays as it is.
int ZPClampDay(ZPDateTimeRec* rec) {
    int last = ZPDaysInMonth(rec->month, rec->year);
    if (last && rec->day > last) rec->day = int16_t(last);
    return rec->day;
}

int ZPDayOfWeek(ZPSeconds s) { return int((ClampScale(s) / kZPSecondsPerDay + 5) % 7 + 1); }

ZPSeconds ZPStartOfDay(ZPSeconds s) {
    s = ClampScale(s);
    return s - s % kZPSecondsPerDay;
}

ZPSeconds ZPStartOfMonth(ZPSeconds s) {
    ZPDateTimeRec r;
    ZPSecondsToDate(s, &r);
    // RawSeconds does no range check, but r comes from a clamped time, so the first of its month
    // is on the scale.
    return RawSeconds(r.year, unsigned(r.month), 1, 0, 0, 0);
}

ZPSeconds ZPStartOfWeek(ZPSeconds s, int weekday) {
    // The double remainder keeps the step back within 0-6. From a Wednesday (4) to weekday 6 it is
    // (-2 % 7 + 7) % 7 = 5 days, the Friday before.
    int back = ((ZPDayOfWeek(s) - weekday) % 7 + 7) % 7;
    ZPSeconds r = ZPStartOfDay(s) - back * kZPSecondsPerDay;
    // The first week of the scale may begin before 1904-01-01, a Friday; it then starts at 0.
    return r < 0 ? 0 : r;
}

// Ranges from 86400 at midnight down to 1 in the last second of the day; it is never 0.
int32_t ZPSecondsToEndOfDay(ZPSeconds s) { return int32_t(kZPSecondsPerDay - ClampScale(s) % kZPSecondsPerDay); }

int ZPCompareDays(ZPSeconds a, ZPSeconds b) {
    int64_t da = a / kZPSecondsPerDay, db = b / kZPSecondsPerDay;
    return da < db ? -1 : (da > db ? 1 : 0);
}

namespace {
// ISO weekday of January 1 of a year: 1 = Monday ... 7 = Sunday.
int IsoJan1(int64_t year) {
    int64_t days = DaysFromCivil(year, 1, 1);  // 1970-01-01 was a Thursday (4)
    // Shifting by 3 makes Monday come out as 1. The extra + 7 is for years before 1970, where the
    // day count is negative.
    return int(((days + 3) % 7 + 7) % 7) + 1;
}
int IsoWeeksInYear(int64_t year) {
    int j = IsoJan1(year);
    // A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year.
    return (j == 4 || (j == 3 && ZPIsLeapYear(int(year)))) ? 53 : 52;
}
}  // namespace

int ZPWeekOfYear(ZPSeconds s) {
    ZPDateTimeRec r;
    ZPSecondsToDate(s, &r);
    int64_t days = ClampScale(s) / kZPSecondsPerDay + kDays1904;
    int ordinal = int(days - DaysFromCivil(r.year, 1, 1)) + 1;
    int isoDow = r.dayOfWeek == 1 ? 7 : r.dayOfWeek - 1;
    // ISO week from the day of the year and a Monday-based weekday. 2021-01-01, a Friday, gives (1
    // - 5 + 10) / 7 = 0 and so belongs to the last week of 2020, week 53.
    int week = (ordinal - isoDow + 10) / 7;
    if (week < 1) return IsoWeeksInYear(r.year - 1);
    // The last days of December can belong to week 1 of the next year: 2024-12-31 computes to 53,
    // but 2024 has 52 weeks.
    if (week > IsoWeeksInYear(r.year)) return 1;
    return week;
}

ZPSeconds ZPNthWeekday(int year, int month, int week, int weekday, int hour, int minute, int second) {
    ZPDateTimeRec r{int16_t(year), int16_t(month), 0, int16_t(hour), int16_t(minute), int16_t(second), 0};
    ZPSeconds t;
    // A week of 0 or less asks for the last such weekday: start at the last day of the month and
    // step back. For Sunday (1) in October 2024 the 31st is a Thursday (5), so 4 days back gives
    // the 27th.
    if (week <= 0) {
        int last = ZPDaysInMonth(month, year);
        if (!last) return kZPSecondsNone;
        r.day = int16_t(last);
        if (!ZPDateToSeconds(&r, &t)) return kZPSecondsNone;
        int d = ZPDayOfWeek(t) - weekday;
        if (d < 0) d += 7;
        t -= d * kZPSecondsPerDay;
        return t < 0 ? kZPSecondsNone : t;
    }
    if (week > 5) return kZPSecondsNone;
    // The earliest day the nth weekday can fall on: 1, 8, 15, 22 or 29. For the second Sunday of
    // March 2024 this is Friday the 8th, and d = 1 - 6 + 7 = 2 leads to the 10th.
    r.day = int16_t(7 * week - 6);
    if (!ZPDateToSeconds(&r, &t)) return kZPSecondsNone;
    int d = weekday - ZPDayOfWeek(t);
    if (d < 0) d += 7;
    if (t > kZPSecondsMax - d * kZPSecondsPerDay) return kZPSecondsNone;
    return t + d * kZPSecondsPerDay;
}

ZPSeconds ZPAddSecondsClamped(ZPSeconds s, int64_t delta, bool add) {
    // 128 bits hold any sum or difference of two 64-bit values, including the negation of the
    // smallest delta, so clamping works on the true result.
    __int128 r = __int128(s) + (add ? __int128(delta) : -__int128(delta));
    if (r < 0) return 0;
    if (r > kZPSecondsMax) return kZPSecondsMax;
    return ZPSeconds(r);
}

// The day is left alone; ZPClampDay brings it back into the new month. From December 9999 it
// returns false with the month already set to January and the year unchanged.
bool ZPNextMonth(ZPDateTimeRec* rec) {
    if (++rec->month > 12) {
        rec->month = 1;
        if (rec->year >= 9999) return false;
        rec->year++;
    }
    return true;
}

bool ZPPrevMonth(ZPDateTimeRec* rec) {
    if (--rec->month < 1) {
        rec->month = 12;
        if (rec->year <= 1904) return false;
        rec->year--;
    }
    return true;
}

bool ZPNextYear(ZPDateTimeRec* rec) {
    if (rec->year >= 9999) return false;
    rec->year++;
    return true;
}

bool ZPPrevYear(ZPDateTimeRec* rec) {
    if (rec->year <= 1904) return false;
    rec->year--;
    return true;
}

// ---- Fixed-layout parsers ----------------------------------------------------------------------

namespace {

// kMissing means the text ended before a digit was found, kBad that a number had too few digits.
// Lenient parsing forgives the first, not the second.
enum class Num { kOk, kMissing, kBad };

// Skips non-digits to the next digit and reads exactly `width` digits.
Num ReadField(const char*& p, int width, int16_t* out) {
    while (*p && (*p < '0' || *p > '9')) p++;
    if (!*p) return Num::kMissing;
    int v = 0;
    for (int i = 0; i < width; i++) {
        // The terminating zero fails this test too, so a short number at the end of the text stops
        // here.
        if (p[i] < '0' || p[i] > '9') return Num::kBad;
        v = v * 10 + (p[i] - '0');
    }
    // Moving on by exactly width digits lets fields stand without separators, as in "20240115".
    p += width;
    *out = int16_t(v);
    return Num::kOk;
}

// fields: 3 date, 5 up to minutes, 6 up to seconds.
bool ParseFields(const char* text, ZPDateTimeRec* rec, int fields, bool lenient) {
    // Fields are collected in r, and *rec is written on success alone. Values are not
    // range-checked: month 13 passes here and is left to ZPDateToSeconds.
    if (!text || !rec) return false;
    ZPDateTimeRec r{};
    const char* p = text;
    if (ReadField(p, 4, &r.year) != Num::kOk || ReadField(p, 2, &r.month) != Num::kOk ||
        ReadField(p, 2, &r.day) != Num::kOk)
        return false;
    if (fields > 3) {
        Num n = ReadField(p, 2, &r.hour);
        // A lenient date without any time keeps the zeros of r, that is midnight. An hour without
        // a minute is refused even then.
        if (n == Num::kMissing && lenient) {
            *rec = r;
            return true;
        }
        if (n != Num::kOk || ReadField(p, 2, &r.minute) != Num::kOk) return false;
        if (fields > 5) {
            n = ReadField(p, 2, &r.second);
            if (n == Num::kMissing && lenient) {
                r.second = 0;
            } else if (n != Num::kOk) {
                return false;
            }
        }
    }
    *rec = r;
    return true;
}

const char* PStrToC(const unsigned char* ptext, char (&buf)[40]) {
    if (!ptext) return nullptr;
    // The first byte is the length. Longer texts are cut to 39 bytes, leaving one for the
    // terminator.
    size_t n = ptext[0] > 39 ? 39 : ptext[0];
    memcpy(buf, ptext + 1, n);
    buf[n] = 0;
    return buf;
}

}  // namespace

bool ZPParseDate(const char* text, ZPDateTimeRec* rec) { return ParseFields(text, rec, 3, false); }
bool ZPParseDateTime5(const char* text, ZPDateTimeRec* rec) { return ParseFields(text, rec, 5, false); }
bool ZPParseDateTime(const char* text, ZPDateTimeRec* rec, bool lenient) {
    return ParseFields(text, rec, 6, lenient);
}

bool ZPParseDate(const unsigned char* ptext, ZPDateTimeRec* rec) {
    char buf[40];
    // PStrToC returns const char*, which selects the C-string overload; a null ptext stays null
    // and is refused by ParseFields.
    return ZPParseDate(PStrToC(ptext, buf), rec);
}
bool ZPParseDateTime5(const unsigned char* ptext, ZPDateTimeRec* rec) {
    char buf[40];
    return ZPParseDateTime5(PStrToC(ptext, buf), rec);
}
bool ZPParseDateTime(const unsigned char* ptext, ZPDateTimeRec* rec, bool lenient) {
    char buf[40];
    return ZPParseDateTime(PStrToC(ptext, buf), rec, lenient);
}
