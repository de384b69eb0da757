// Internet dates: RFC 1123 text out, the mail and HTTP date forms in.
#include "mime/inet_date.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Minutes are counted east of UTC, so zones to the west are negative: EST at -300 becomes -18000
// seconds in ZoneOffset.
struct ZoneName {
    const char* name;
    int minutes;
};
const ZoneName kZones[] = {{"GMT", 0},    {"UT", 0},     {"EST", -300}, {"EDT", -240}, {"CST", -360},
                           {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};

// Longest token accepted, without its NUL; a buffer handed to the scanner must hold kTokenMax + 1
// bytes.
constexpr size_t kTokenMax = 14;

bool IsSep(char c) { return c == ' ' || c == '\t' || c == ':' || c == '-' || c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads tokens off a text; every read is bounded by the text's terminating NUL.
struct DateScanner {
    // Read position; saving it and assigning it back rewinds the scan, as ParseInetDate does when
    // no day name leads the text.
    const char* p;

    // Next token separated by blanks, colons and hyphens; false when none or longer than 14.
    bool Token(char* out) {
        while (*p && IsSep(*p)) p++;
        return Take(out, IsSep);
    }
    // Next token ending at a blank (leading blanks skipped).
    bool BlankToken(char* out) {
        while (*p && IsBlank(*p)) p++;
        return Take(out, IsBlank);
    }
    // Copies up to the first stop character or the NUL and leaves p on that character, so a caller
    // can check which separator follows. An overlong token fails with p unmoved and out
    // unterminated; an empty one fails with out set to "".
    bool Take(char* out, bool (*stop)(char)) {
        size_t n = 0;
        while (p[n] && !stop(p[n])) {
            if (n == kTokenMax) return false;
            out[n] = p[n];
            n++;
        }
        out[n] = 0;
        p += n;
        return n > 0;
    }
};

// A whole token of decimal digits.
bool Number(const char* token, int32_t* out) {
    if (!isdigit(static_cast<unsigned char>(token[0]))) return false;
    int64_t v = 0;
    for (const char* q = token; *q; q++) {
        if (!isdigit(static_cast<unsigned char>(*q))) return false;
        v = v * 10 + (*q - '0');
        // Stopping here keeps v far from overflow however many digits the token has.
        if (v > 100000) return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The bounds must fit int16_t, since the value is narrowed after the check; out is untouched on
// failure.
bool InRange(const char* token, int32_t lo, int32_t hi, int16_t* out) {
    int32_t v;
    if (!Number(token, &v) || v < lo || v > hi) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

bool Month(const char* token, int16_t* out) {
    // Only the three-letter form passes, in any case: "nov" gives 11, "November" fails.
    if (strlen(token) != 3) return false;
    for (int i = 0; i < 12; i++)
        if (strcasecmp(token, kMonthNames[i]) == 0) {
            *out = static_cast<int16_t>(i + 1);
            return true;
        }
    return false;
}

bool Year(const char* token, int16_t* out) {
    int32_t y;
    if (!Number(token, &y)) return false;
    // Leaves 0-99 and 1905-2038. The two-digit years then pivot at 38: "38" becomes 2038, "39"
    // becomes 1939 and "94" becomes 1994.
    if (y >= 2039 || (y >= 100 && y <= 1904)) return false;
    if (y <= 38) y += 2000;
    else if (y <= 99) y += 1900;
    *out = static_cast<int16_t>(y);
    return true;
}

// The zone token's offset in seconds; an unknown name counts as 0.
int32_t ZoneOffset(const char* token) {
    const char* q = token;
    int sign = 1;
    if (*q == '+' || *q == '-') {
        sign = *q == '-' ? -1 : 1;
        q++;
    }
    if (strlen(q) == 4 && isdigit((unsigned char)q[0]) && isdigit((unsigned char)q[1]) &&
        isdigit((unsigned char)q[2]) && isdigit((unsigned char)q[3])) {
        // Read as hhmm: "-0800" gives 480 minutes and returns -28800. More than a day wraps, so
        // "2500" is 1500 minutes and counts as 60.
        int32_t minutes = ((q[0] - '0') * 10 + (q[1] - '0')) * 60 + (q[2] - '0') * 10 + (q[3] - '0');
        if (minutes > 1440) minutes %= 1440;
        return sign * minutes * 60;
    }
    // Names are matched against the whole token, sign included, and without regard to case.
    for (const ZoneName& z : kZones)
        if (strcasecmp(token, z.name) == 0) return z.minutes * 60;
    return 0;
}

}  // namespace

ZPTZId InetLocalZone() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // The zone is held as signed quarter hours in the low byte: five hours west is -18000 / 900 =
    // -20, stored as 0xEC. The cast through uint8_t keeps the sign bits out of the rest of the id.
    // The offset is the one in force now, daylight time included.
    int32_t quarters = static_cast<int32_t>(tm.tm_gmtoff / 900);
    return kZPTZUTC | (static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(quarters))));
}

// A zero fromZone means the local zone, and a zero toZone means the same as fromZone, so fromZone
// has to be settled first.
void FormatInetDate(ZPSeconds time, char* buffer, size_t size, ZPTZId fromZone, ZPTZId toZone) {
    if (!buffer || size == 0) return;
    if (fromZone == 0) fromZone = InetLocalZone();
    if (toZone == 0) toZone = fromZone;
    ZPSeconds t = ZPConvertTime(time, fromZone, toZone);
    // Reading t as toZone time and converting it to UTC yields that zone's offset at this moment:
    // 3600 for a zone one hour ahead.
    int64_t offset = t - ZPConvertTime(t, toZone, kZPTZUTC);
    ZPDateTimeRec rec{};
    if (time < 0 || t < 0 || t > kZPSecondsMax) {
        snprintf(buffer, size, "Thu, 01 Jan 1970 12:00:00 GMT");
        return;
    }
    ZPSecondsToDate(t, &rec);
    // Both fields index the name tables below, and dayOfWeek counts from 1 for Sunday.
    if (rec.dayOfWeek < 1 || rec.dayOfWeek > 7 || rec.month < 1 || rec.month > 12) {
        snprintf(buffer, size, "Thu, 01 Jan 1970 12:00:00 GMT");
        return;
    }
    int n = snprintf(buffer, size, "%s, %02d %s %04d %02d:%02d:%02d", kDayNames[rec.dayOfWeek - 1], rec.day,
                     kMonthNames[rec.month - 1], rec.year, rec.hour, rec.minute, rec.second);
    // A date that was cut short gets no zone; the buffer keeps the truncated, terminated text.
    // With a four-digit year, 32 bytes hold the longest result, numeric zone included.
    if (n < 0 || static_cast<size_t>(n) >= size) return;
    if (offset == 0) {
        snprintf(buffer + n, size - size_t(n), " GMT");
    } else {
        // The sign is printed separately so that the divisions work on a positive value: -19800
        // gives "-0530".
        int64_t a = offset < 0 ? -offset : offset;
        snprintf(buffer + n, size - size_t(n), " %c%02d%02d", offset < 0 ? '-' : '+', int(a / 3600),
                 int(a % 3600 / 60));
    }
}

// Writes out only on success, as a time in the given zone, where zero means local. Text after the
// last token needed is ignored.
bool ParseInetDate(const char* text, ZPTZId zone, ZPSeconds* out) {
    if (!text || !out) return false;
    DateScanner s{text};
    while (*s.p && IsBlank(*s.p)) s.p++;
    if (!*s.p) return false;

    char tok[kTokenMax + 1];
    ZPDateTimeRec rec{};
    int32_t offset = 0;

    const char* start = s.p;
    if (!s.Token(tok)) return false;
    bool dayName = false;
    // Three letters are enough, so "Sun,", "Sunday," and "sun" all count; the comma stays in the
    // token because it is not a separator.
    for (const char* d : kDayNames)
        if (strncasecmp(tok, d, 3) == 0) dayName = true;
    if (!dayName) s.p = start;
    if (!s.Token(tok)) return false;

    // A leading number means day, month, year, time and zone; the hyphens of "06-Nov-94" are
    // skipped as separators.
    if (!isdigit(static_cast<unsigned char>(tok[0]))) {
        // asctime: "Nov  6 08:49:37 1994", always UTC.
        if (!Month(tok, &rec.month)) return false;
        if (!s.Token(tok) || !InRange(tok, 1, 31, &rec.day)) return false;
        if (!s.Token(tok) || !InRange(tok, 0, 23, &rec.hour)) return false;
        if (!s.Token(tok) || !InRange(tok, 0, 59, &rec.minute)) return false;
        // Token stops on the colon without consuming it, so a colon followed by a digit shows that
        // seconds are present.
        if (s.p[0] == ':' && isdigit(static_cast<unsigned char>(s.p[1]))) {
            s.p++;
            if (!s.BlankToken(tok) || !InRange(tok, 0, 59, &rec.second)) return false;
        }
        if (!s.Token(tok) || !Year(tok, &rec.year)) return false;
    } else {
        if (!InRange(tok, 1, 31, &rec.day)) return false;
        if (!s.Token(tok) || !Month(tok, &rec.month)) return false;
        if (!s.Token(tok) || !Year(tok, &rec.year)) return false;
        if (!s.Token(tok) || !InRange(tok, 0, 23, &rec.hour)) return false;
        if (!s.Token(tok) || !InRange(tok, 0, 59, &rec.minute)) return false;
        if (s.p[0] == ':' && isdigit(static_cast<unsigned char>(s.p[1]))) {
            s.p++;
            if (!s.BlankToken(tok)) return false;
            int32_t sec;
            if (Number(tok, &sec) && sec < 60) {
                rec.second = static_cast<int16_t>(sec);
                // BlankToken is needed for the zone: Token would skip the hyphen of "-0800" and
                // lose the sign. With no zone the offset stays 0, meaning UTC.
                if (s.BlankToken(tok)) offset = ZoneOffset(tok);
            } else {
                rec.second = 0;
                offset = ZoneOffset(tok);
            }
        } else if (s.BlankToken(tok)) {
            // No seconds: the zone still follows the minutes.
            offset = ZoneOffset(tok);
        }
    }
    ZPSeconds local;
    if (!ZPDateToSeconds(&rec, &local)) return false;
    // The offset is east of UTC, so it is subtracted: 08:49:37 -0800 becomes 16:49:37 UTC.
    ZPSeconds utc = local - offset;
    if (utc < 0) return false;
    *out = ZPConvertTime(utc, kZPTZUTC, zone == 0 ? InetLocalZone() : zone);
    return true;
}

namespace {

// n digits at p into *v; false when one is not a digit.
bool Digits(const char*& p, int n, int* v) {
    // p and v change only when all n digits are there; a NUL is not a digit, so short text ends
    // the loop in time.
    int x = 0;
    for (int i = 0; i < n; i++) {
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
        x = x * 10 + (p[i] - '0');
    }
    p += n;
    *v = x;
    return true;
}

// The ISO 8601 forms: the extended one with hyphens and colons, the basic one without.
bool ParseISODateTime(const char* p, ZPSeconds* out) {
    // The time fields start at zero, so a date alone means midnight UTC.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!Digits(p, 4, &y)) return false;
    // The character after the year settles the form for the whole text: separators are then
    // required throughout or not accepted, except in the zone, where the colon is optional.
    const bool extended = *p == '-';
    if (extended) p++;
    // The && skips the increment in the basic form, so p moves over a separator only in the
    // extended one.
    if (!Digits(p, 2, &mo) || (extended && *p++ != '-') || !Digits(p, 2, &d)) return false;
    int64_t offset = 0;
    if (*p == 'T' || *p == 't') {
        p++;
        if (!Digits(p, 2, &h) || (extended && *p++ != ':') || !Digits(p, 2, &mi) || (extended && *p++ != ':') ||
            !Digits(p, 2, &sec))
            return false;
        // A fraction needs at least one digit and is dropped, not rounded.
        if (*p == '.' || *p == ',') {
            p++;
            if (!isdigit(static_cast<unsigned char>(*p))) return false;
            while (isdigit(static_cast<unsigned char>(*p))) p++;
        }
        if (*p == 'Z' || *p == 'z') {
            p++;
        } else if (*p == '+' || *p == '-') {
            const int sign = *p++ == '-' ? -1 : 1;
            int oh = 0, om = 0;
            if (!Digits(p, 2, &oh)) return false;
            if (*p == ':') p++;
            if (!Digits(p, 2, &om) || oh > 23 || om > 59) return false;
            offset = sign * (oh * 3600 + om * 60);
        }
    }
    // Anything left over rejects the text, which lets ParseDateTimeText go on to the mail forms.
    if (*p) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
    // Earlier years are valid but clamp to 0, as does a time that the offset pushes below zero
    // further down.
    if (y < 1904) {
        *out = 0;
        return true;
    }
    ZPDateTimeRec rec{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(sec), 0};
    ZPSeconds t = 0;
    if (!ZPDateToSeconds(&rec, &t) && t == 0) return false;
    t -= offset;
    *out = t < 0 ? 0 : t;
    return true;
}

}  // namespace

// Returns UTC. Null or blank text gives 0 and still counts as valid; only text that neither parser
// accepts sets valid to false, so a 0 alone does not signal failure.
ZPSeconds ParseDateTimeText(const char* text, bool* valid) {
    if (valid) *valid = true;
    if (!text) return 0;
    while (IsBlank(*text)) text++;
    if (!*text) return 0;
    // The copy allows trailing blanks to be removed, which the ISO parser would reject, and looks
    // at no more than 64 characters.
    std::string trimmed(text, strnlen(text, 64));
    while (!trimmed.empty() && IsBlank(trimmed.back())) trimmed.pop_back();
    ZPSeconds t = 0;
    // A copy that fills all 64 characters may have been cut, so it is not tried as ISO; the mail
    // parser gets the full text instead.
    if (trimmed.size() < 64 && ParseISODateTime(trimmed.c_str(), &t)) return t;
    if (ParseInetDate(text, kZPTZUTC, &t)) return t < 0 ? 0 : t;
    if (valid) *valid = false;
    return 0;
}

