// Times of iCalendar text: DATE and DATE-TIME values into the server zone's local time, through
// zone names, the Windows zone names and the calendar's own VTIMEZONE components; durations, UTC
// offsets and the numbering of RRULE parts.
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mime/inet_msg.h"
#include "mime/vparsers.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"

namespace {

// The zones that calendar programs number in "X-MICROSOFT-CDO-TZID", by that number.
const char* const kCdoZones[77] = {
    "UTC",                  "GMT",                "Europe/Belgrade",
    "Europe/Paris",         "Europe/Berlin",      "Europe/Minsk",
    "Europe/Budapest",      "Europe/Athens",      "America/Sao_Paulo",
    "America/Halifax",      "America/New_York",   "America/Chicago",
    "America/Denver",       "America/Los_Angeles", "America/Anchorage",
    "Pacific/Honolulu",     "Pacific/Midway",     "Pacific/Auckland",
    "Australia/Brisbane",   "Australia/Adelaide", "Asia/Tokyo",
    "Asia/Singapore",       "Asia/Bangkok",       "Asia/Kolkata",
    "Asia/Muscat",          "Asia/Tehran",        "Asia/Baghdad",
    "Asia/Jerusalem",       "America/St_Johns",   "Atlantic/Cape_Verde",
    "Atlantic/South_Georgia", "Africa/Casablanca", "America/Argentina/Buenos_Aires",
    "America/Caracas",      "America/Indiana/Indianapolis", "America/Lima",
    "America/Regina",       "America/Mexico_City", "America/Phoenix",
    "Pacific/Kwajalein",    "Pacific/Fiji",       "Asia/Magadan",
    "Australia/Hobart",     "Pacific/Guam",       "Australia/Darwin",
    "Asia/Shanghai",        "Asia/Almaty",        "Asia/Karachi",
    "Asia/Kabul",           "Africa/Cairo",       "Africa/Harare",
    "Europe/Moscow",        "Floating",           "Atlantic/Cape_Verde",
    "Asia/Yerevan",         "America/Regina",     "Africa/Nairobi",
    "Australia/Sydney",     "Asia/Yekaterinburg", "Europe/Helsinki",
    "America/Godthab",      "Asia/Rangoon",       "Asia/Katmandu",
    "Asia/Irkutsk",         "Asia/Krasnoyarsk",   "America/Santiago",
    "Asia/Colombo",         "Pacific/Tongatapu",  "Asia/Vladivostok",
    "Africa/Luanda",        "Asia/Yakutsk",       "Asia/Dhaka",
    "Asia/Seoul",           "Australia/Perth",    "Asia/Riyadh",
    "Asia/Taipei",          "Australia/Sydney",
};

// One row of the lookup table below. The name is matched whole, without regard to case, and the id
// is handed back as it stands.
struct WindowsZone {
    const char* name;
    uint32_t id;
};

// Windows standard-time zone names and the zone ids they stand for, searched in this order; an
// id of 0 counts as unknown.
const WindowsZone kWindowsZones[] = {
    {"Samoa Standard Time", 2621908},
    {"Hawaiian Standard Time", 3932632},
    {"Alaskan Standard Time", 5243612},
    {"Pacific Standard Time (Mexico)", 6689248},
    {"Pacific Standard Time", 6554336},
    {"US Mountain Standard Time", 7864804},
    {"Mountain Standard Time (Mexico)", 7864804},
    {"Mountain Standard Time", 9175780},
    {"Central Standard Time", 10486504},
    {"Central Standard Time (Mexico)", 11801064},
    {"Canada Central Standard Time", 13107688},
    {"SA Pacific Standard Time", 14418412},
    {"Eastern Standard Time", 15729388},
    {"US Eastern Standard Time", 17043948},
    {"Atlantic Standard Time", 18350832},
    {"SA Western Standard Time", 19661296},
    {"Pacific SA Standard Time", 20320240},
    {"Newfoundland Standard Time", 20972274},
    {"E. South America Standard Time", 22284788},
    {"SA Eastern Standard Time", 23593460},
    {"Greenland Standard Time", 23593461},
    {"Azores Standard Time", 26214908},
    {"Cape Verde Standard Time", 26214908},
    {"UTC", 181272576},
    {"GMT Standard Time", 28837376},
    {"Greenwich Standard Time", 27525376},
    {"W. Europe Standard Time", 30147588},
    {"Central Europe Standard Time", 34079748},
    {"Romance Standard Time", 38011908},
    {"Central European Standard Time", 34079748},
    {"GTB Standard Time", 39322376},
    {"Egypt Standard Time", 41945608},
    {"South Africa Standard Time", 43254536},
    {"FLE Standard Time", 44565256},
    {"Israel Standard Time", 45875464},
    {"E. Europe Standard Time", 40633096},
    {"Arabic Standard Time", 48496908},
    {"Russian Standard Time", 49810188},
    {"E. Africa Standard Time", 51118348},
    {"Iran Standard Time", 52429070},
    {"Arabian Standard Time", 55050512},
    {"Caucasus Standard Time", 56361232},
    {"Afghanistan Standard Time", 56426770},
    {"Ekaterinburg Standard Time", 57674516},
    {"India Standard Time", 58982678},
    {"N. Central Asia Standard Time", 51118349},
    {"SE Asia Standard Time", 61604124},
    {"North Asia Standard Time", 0},
    {"China Standard Time", 62914848},
    {"North Asia East Standard Time", 0},
    {"Singapore Standard Time", 65536288},
    {"W. Australia Standard Time", 64225568},
    {"Taipei Standard Time", 66847008},
    {"Tokyo Standard Time", 68157732},
    {"Korea Standard Time", 69468452},
    {"Yakutsk Standard Time", 70781732},
    {"Cen. Australia Standard Time", 72091430},
    {"AUS Central Standard Time", 73400614},
    {"E. Australia Standard Time", 74711336},
    {"AUS Eastern Standard Time", 76023592},
    {"West Pacific Standard Time", 77332776},
    {"Tasmania Standard Time", 78645288},
    {"Vladivostok Standard Time", 79956776},
    {"New Zealand Standard Time", 83889456},
    {"Fiji Standard Time", 85199920},
};

// The order matters: the position plus one is the weekday number used throughout, Sunday 1 to
// Saturday 7, and ByDayMask uses the position itself as the bit, Sunday being bit 0.
const char* const kWeekdays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// The group of properties that stand directly in a VTIMEZONE. Its STANDARD and DAYLIGHT parts have
// groups that continue this text after a dot, which is how GetTimeZoneOffset tells the levels
// apart.
constexpr const char* kZoneGroup = "VCALENDAR.VTIMEZONE";

// Looks at exactly n characters and does not stop at a terminator, so a caller must know that many
// exist. A length of zero gives true, so callers check the length first.
bool AllDigits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

// "YYYYMMDD" or "YYYYMMDDTHHMMSS" (a final "Z" allowed and ignored) into a record; false for any
// other text.
bool ReadBasicDateTime(const char* text, ZPDateTimeRec* rec, bool needTime) {
    *rec = ZPDateTimeRec{0, 0, 0, 0, 0, 0, 0};
    size_t n = text ? std::strlen(text) : 0;
    if (n < 8 || !AllDigits(text, 8)) return false;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The widths in the format cut the unbroken run of digits into fields: "20240331" becomes
    // 2024, 3 and 31. Only the shape is checked here; callers pass the record to ZPDateToSeconds
    // before they use it as a time.
    if (sscanf(text, "%4d%2d%2d", &y, &mo, &d) != 3) return false;
    if (n >= 15 && (text[8] == 'T' || text[8] == 't') && AllDigits(text + 9, 6)) {
        if (sscanf(text + 9, "%2d%2d%2d", &h, &mi, &s) != 3) return false;
    } else if (needTime || n != 8) {
        // Reached when no well-formed time follows the date. A bare date of eight characters still
        // passes as midnight, unless the caller insists on a time.
        return false;
    }
    *rec = ZPDateTimeRec{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(s), 0};
    return true;
}

// The server zone's local time of a UTC instant.
ZPSeconds ServerLocalOfUTC(ZPSeconds utc) {
    const uint32_t server = GetInetMsgServerZone();
    int32_t off = 0;
    // The flag tells how the first argument is to be read: true for a UTC instant, as here, false
    // for local time of the zone, as in the other calls.
    if (!ZPGetUTCOffsetFromTZ(utc, true, server, &off, nullptr, nullptr)) {
        LogIMRFCd(1, "ZPGetUTCOffsetFromTZ failed for user timezone");
        return utc;
    }
    // Offsets count seconds east of UTC, so they are added to go from UTC to local time and
    // subtracted to go back.
    return utc + off;
}

// One STANDARD or DAYLIGHT part of a VTIMEZONE, as items of the parser.
struct Observance {
    // These pointers borrow items that belong to the parser, so an Observance must not outlive
    // them. Null means that the part lacks the property.
    const tVCardItem* dtstart = nullptr;
    const tVCardItem* rrule = nullptr;
    // A part may carry several RDATE properties, and each may hold a comma-separated list, so
    // these are collected where the other properties have one slot each.
    std::vector<const tVCardItem*> rdates;
    const tVCardItem* offsetTo = nullptr;
    const tVCardItem* offsetFrom = nullptr;
};

// The onset of a yearly rule in the given year (local time), or kZPSecondsNone.
ZPSeconds RuleOnset(const char* rrule, const ZPDateTimeRec& start, int year) {
    // DTSTART supplies whatever the rule leaves out: the month here, and the day below when there
    // is no BYDAY. With a start at 02:00, "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU" gives 31 March 2024,
    // 02:00 for the year 2024.
    int month = start.month;
    std::string byday;
    std::string until;
    std::string freq;
    const char* p = rrule;
    while (p && *p) {
        const char* semi = std::strchr(p, ';');
        std::string token(p, semi ? size_t(semi - p) : std::strlen(p));
        p = semi ? semi + 1 : nullptr;
        size_t eq = token.find('=');
        if (eq == std::string::npos) continue;
        std::string name = token.substr(0, eq), value = token.substr(eq + 1);
        // The case numbers are those RRulePartKind returns: 1 FREQ, 2 UNTIL, 8 BYDAY, 12 BYMONTH.
        // Parts are only stored in this loop and applied after it, so their order in the text
        // makes no difference.
        switch (CVCalendarParser::RRulePartKind(name.c_str())) {
            case 1: freq = value; break;
            case 2: until = value; break;
            case 8: byday = value.substr(0, 15); break;
            case 12: month = int(strtol(value.c_str(), nullptr, 10)); break;
            default: break;
        }
    }
    // A rule without FREQ is taken as yearly; one with another frequency gives no onset, and the
    // caller falls back on DTSTART and the RDATEs.
    if (!freq.empty() && strcasecmp(freq.c_str(), "YEARLY") != 0) return kZPSecondsNone;
    if (month < 1 || month > 12) return kZPSecondsNone;
    ZPDateTimeRec rec{int16_t(year), int16_t(month), start.day, start.hour, start.minute, start.second, 0};
    if (!byday.empty()) {
        int day = ByDayToMonthDay(rec, byday.c_str());
        if (day == 0) return kZPSecondsNone;
        rec.day = int16_t(day);
    }
    ZPSeconds t = 0;
    if (!ZPDateToSeconds(&rec, &t)) return kZPSecondsNone;
    if (!until.empty()) {
        ZPDateTimeRec u;
        ZPSeconds ut = 0;
        // UNTIL of a zone rule is given in UTC; a day's difference is no matter for yearly onsets.
        if (ReadBasicDateTime(until.c_str(), &u, false) && ZPDateToSeconds(&u, &ut) && t > ut + kZPSecondsPerDay)
            return kZPSecondsNone;
    }
    return t;
}

// The latest onset of the observance at or before t (local time), or kZPSecondsNone.
ZPSeconds LatestOnset(const Observance& o, ZPSeconds t, ZPSeconds* first) {
    *first = kZPSecondsNone;
    ZPDateTimeRec start;
    ZPSeconds t0 = 0;
    if (!o.dtstart || !ReadBasicDateTime(o.dtstart->value, &start, false)) return kZPSecondsNone;
    // A start before the scale (calendar programs write 1601) means "since always".
    if (!ZPDateToSeconds(&start, &t0) && start.year >= 1904) return kZPSecondsNone;
    *first = t0;
    // The start has already been stored in first, so the caller can still use this part as the
    // earliest one when t lies before every onset.
    if (t0 > t) return kZPSecondsNone;
    ZPSeconds best = t0;
    if (o.rrule && o.rrule->value) {
        ZPDateTimeRec now;
        ZPSecondsToDate(t, &now);
        // Two years are enough for a yearly rule: if this year's onset is still ahead of t, last
        // year's is the latest. For 10 January 2024 and a rule for the last Sunday in March, 31
        // March 2024 is too late, so 26 March 2023 is taken. Going downwards lets the first hit
        // end the search.
        for (int year = now.year; year >= now.year - 1 && year >= start.year; --year) {
            ZPSeconds on = RuleOnset(o.rrule->value, start, year);
            if (on != kZPSecondsNone && on <= t && on >= t0 && on > best) {
                best = on;
                break;
            }
        }
    }
    // RDATEs are weighed against whatever the start and the rule gave, so a part may use a rule, a
    // list of dates, or both. Entries that cannot be read are passed over.
    for (const tVCardItem* r : o.rdates) {
        const char* v = r->value;
        while (v && *v) {
            const char* comma = std::strchr(v, ',');
            std::string one(v, comma ? size_t(comma - v) : std::strlen(v));
            v = comma ? comma + 1 : nullptr;
            ZPDateTimeRec rd;
            ZPSeconds on = 0;
            if (ReadBasicDateTime(one.c_str(), &rd, false) && ZPDateToSeconds(&rd, &on) && on <= t && on > best)
                best = on;
        }
    }
    return best;
}

}  // namespace

// Numbers the days from Sunday 1 to Saturday 7 and returns 0 for anything else. The whole text
// must match, so an ordinal such as the 2 in "2TU" has to be skipped before the call.
int VCalWeekdayNumber(const char* text) {
    if (text == nullptr) return 0;
    for (int i = 0; i < 7; ++i)
        if (strcasecmp(text, kWeekdays[i]) == 0) return i + 1;
    return 0;
}

// Turns a BYDAY value with an ordinal into a day of the month, using just the year and month of
// rec. In March 2024, whose Sundays are 3, 10, 17, 24 and 31, "2SU" gives 10 and "-2SU" gives 24.
// The result 0 means that no such day was found.
int ByDayToMonthDay(const ZPDateTimeRec& rec, const char* byday) {
    if (byday == nullptr) return 0;
    const char* p = byday;
    bool fromEnd = false;
    if (*p == '-' || *p == '+') {
        fromEnd = *p == '-';
        ++p;
    }
    // One or two digits: the week of the month, 1 to 5.
    int week = 0;
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(*p)) && digits < 2) {
        week = week * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    // A plain weekday such as "SU" names every Sunday of the month, not one day, so it is refused
    // here along with ordinals beyond 5.
    if (digits == 0 || week < 1 || week > 5) return 0;
    const int weekday = VCalWeekdayNumber(p);
    if (weekday == 0) return 0;
    ZPSeconds t = ZPNthWeekday(rec.year, rec.month, fromEnd ? 0 : week, weekday, 0, 0, 0);
    if (t == kZPSecondsNone) return 0;
    // Week 0 asked ZPNthWeekday for the last such weekday, and counting from the end goes back
    // whole weeks from there: nothing for -1, seven days for -2. A -5 can run into the month
    // before, which the check on month and year catches.
    if (fromEnd) t -= int64_t(week - 1) * 7 * kZPSecondsPerDay;
    ZPDateTimeRec out;
    ZPSecondsToDate(t, &out);
    // The fifth weekday of a month that has four names no day of it.
    if (out.month != rec.month || out.year != rec.year) return 0;
    return out.day;
}

// Reads "+HHMM" or "+HHMMSS" into seconds east of UTC, the sign being optional: "+0530" gives
// 19800 and "-0330" gives -12600. Malformed text also gives 0, so a caller cannot tell it from
// "+0000".
int32_t ParseUTCOffset(const char* text) {
    if (text == nullptr) return 0;
    int sign = 1;
    if (*text == '-' || *text == '+') {
        sign = *text == '-' ? -1 : 1;
        ++text;
    }
    const size_t n = std::strlen(text);
    if ((n != 4 && n != 6) || !AllDigits(text, n)) return 0;
    const int hh = (text[0] - '0') * 10 + (text[1] - '0');
    const int mm = (text[2] - '0') * 10 + (text[3] - '0');
    const int ss = n == 6 ? (text[4] - '0') * 10 + (text[5] - '0') : 0;
    if (mm > 59 || ss > 59) return 0;
    return sign * ((hh * 60 + mm) * 60 + ss);
}

const char* CdoTimeZoneName(long index) { return index >= 0 && index < 77 ? kCdoZones[index] : nullptr; }

uint32_t FindTimeZoneByOffset(int64_t time, int32_t offset) {
    for (const char* name : kCdoZones) {
        ZPTZId zone = ZPTZFindByName(name);
        if (zone == 0) continue;
        int32_t total = 0;
        if (ZPGetUTCOffsetFromTZ(time, false, zone, &total, nullptr, nullptr) && total == offset) return zone;
    }
    return 0;
}

// The result 0 covers both a name that is not in the table and one listed with id 0, so callers
// treat the two alike.
uint32_t LookupWindowsTimeZone(const char* name) {
    if (name == nullptr) return 0;
    for (const WindowsZone& z : kWindowsZones)
        if (strcasecmp(z.name, name) == 0) return z.id;
    return 0;
}

// The numbers are positions in the list plus one, and RuleOnset and ReadRecurrenceRule switch on
// them as literals. Reordering or inserting names would silently change what those cases mean.
// Extension parts starting with "X-" give 15, unknown ones 0.
int CVCalendarParser::RRulePartKind(const char* name) {
    static const char* const kParts[] = {"FREQ",       "UNTIL",     "COUNT",    "INTERVAL", "BYSECOND",
                                         "BYMINUTE",   "BYHOUR",    "BYDAY",    "BYMONTHDAY", "BYYEARDAY",
                                         "BYWEEKNO",   "BYMONTH",   "BYSETPOS"};
    if (name == nullptr) return 0;
    for (int i = 0; i < 13; ++i)
        if (strcasecmp(name, kParts[i]) == 0) return i + 1;
    if (strncasecmp(name, "X-", 2) == 0) return 15;
    return 0;
}

// Adds up the parts of a duration in seconds: "-PT1H30M" gives 3600 + 1800, then the sign, so
// -5400. Malformed text gives 0, the same as an empty duration.
int64_t CVCalendarParser::ParseDuration(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    int64_t sign = 1;
    if (*p == '-' || *p == '+') {
        sign = *p == '-' ? -1 : 1;
        ++p;
    }
    if (*p != 'P' && *p != 'p') return 0;
    ++p;
    // No duration worth reading lasts longer than this (about 3,000 years); longer is malformed.
    constexpr int64_t kMax = int64_t(1) << 40;
    int64_t sum = 0;
    while (*p) {
        int64_t value = 0;
        bool digits = false;
        while (isdigit(static_cast<unsigned char>(*p))) {
            value = value * 10 + (*p - '0');
            // Checking after each digit keeps the value small enough that neither the next digit
            // nor the multiplication by up to 604800 below can overflow 64 bits.
            if (value > kMax) return 0;
            digits = true;
            ++p;
        }
        const char unit = char(toupper(static_cast<unsigned char>(*p)));
        if (unit == '\0') return 0;  // digits without a designator
        ++p;
        switch (unit) {
            case 'W':
                // Weeks must end the text, so "P1W2D" is refused.
                if (*p != '\0') return 0;
                sum += value * 604800;
                break;
            case 'D': sum += value * 86400; break;
            case 'H': sum += value * 3600; break;
            // M stands for minutes on either side of the T, as iCalendar durations have no months.
            case 'M': sum += value * 60; break;
            case 'S': sum += value; break;
            case 'T':
                // The T only separates days from times and takes no number; digits before it, as
                // in "P1T2H", make the text malformed.
                if (digits) return 0;
                break;
            default: return 0;
        }
        if (sum > kMax) return 0;
    }
    return sign * sum;
}

// The length picks the form: 8 for a date, 15 for a local date and time, 16 with a final Z for
// UTC. Dates and times without a TZID stay as written, the others are moved into the server zone.
// It returns 0 for text it cannot read, and zone stays 0 unless a zone was identified.
int64_t CVCalendarParser::ParseDateTime(const char* text, const tVCardParam* params, uint32_t* zone) {
    if (zone) *zone = 0;
    if (text == nullptr || *text == '\0') return 0;
    const size_t n = std::strlen(text);
    ZPDateTimeRec rec;
    ZPSeconds t = 0;
    if (n == 8) {
        if (!ReadBasicDateTime(text, &rec, false) || !ZPDateToSeconds(&rec, &t)) return 0;
        return t;  // a floating date
    }
    if (n == 15) {
        if (!ReadBasicDateTime(text, &rec, true) || !ZPDateToSeconds(&rec, &t)) return 0;
        const char* tzid = nullptr;
        for (const tVCardParam* p = params; p; p = p->next)
            if (p->name && strcasecmp(p->name, "TZID") == 0) {
                tzid = p->value;
                break;
            }
        if (tzid == nullptr) return t;  // floating
        // An unknown TZID gives an offset of 0, so the time is then kept as written, like a
        // floating one.
        return t + GetTimeZoneOffset(rec, tzid, zone);
    }
    if (n == 16 && (text[15] == 'Z' || text[15] == 'z')) {
        if (!ReadBasicDateTime(text, &rec, true) || !ZPDateToSeconds(&rec, &t)) return 0;
        // The zone reports how the value was written, not the clock of the result, which is server
        // local time.
        if (zone) *zone = kZPTZUTC;
        return ServerLocalOfUTC(t);
    }
    return 0;
}

// Returns the seconds to add to rec to get server local time, not an offset from UTC. Sources are
// tried in order: zone name, Windows name, the component's CDO number, then the offsets in the
// component itself. For noon in a zone at +7200 and a server at +3600, UTC is 10:00, the server
// shows 11:00 and the result is -3600. Nothing found gives 0.
int64_t CVCalendarParser::GetTimeZoneOffset(const ZPDateTimeRec& rec, const char* tzid, uint32_t* zone) {
    ZPSeconds t = 0;
    if (tzid == nullptr || !ZPDateToSeconds(&rec, &t)) return 0;
    // A local time of a known zone: through UTC into the server zone, with the offsets in force
    // at that moment in each zone.
    auto through = [&](uint32_t z) -> int64_t {
        // Set before the offset is looked up, so the caller learns the zone even when that lookup
        // fails and the time stays unchanged.
        if (zone) *zone = z;
        int32_t off = 0;
        if (!ZPGetUTCOffsetFromTZ(t, false, z, &off, nullptr, nullptr)) return 0;
        return ServerLocalOfUTC(t - off) - t;
    };
    uint32_t z = ZPTZFindByName(tzid);
    if (z == 0) z = LookupWindowsTimeZone(tzid);
    if (z != 0) return through(z);

    // The calendar's own VTIMEZONE of that TZID: the items from its TZID up to the next TZID or
    // the first item outside VTIMEZONE components. Each STANDARD or DAYLIGHT part begins where the
    // group changes to it or where a second DTSTART shows a new part of the same kind.
    size_t begin = items_.size();
    // Only a TZID directly in the VTIMEZONE counts. Its value is compared with regard to case,
    // unlike the group and property names.
    for (size_t i = 0; i < items_.size(); ++i) {
        const tVCardItem* it = items_[i];
        if (it->group && strcasecmp(it->group, kZoneGroup) == 0 && it->name && strcasecmp(it->name, "TZID") == 0 &&
            it->value && std::strcmp(it->value, tzid) == 0) {
            begin = i;
            break;
        }
    }
    if (begin == items_.size()) return 0;
    std::vector<Observance> parts;
    const tVCardItem* cdo = nullptr;
    const char* lastGroup = nullptr;
    const size_t zoneLen = std::strlen(kZoneGroup);
    for (size_t i = begin; i < items_.size(); ++i) {
        const tVCardItem* it = items_[i];
        // Comparing the prefix alone would also accept a longer component name, so the next
        // character must end the group or be the dot before a part.
        if (!it->group || strncasecmp(it->group, kZoneGroup, zoneLen) != 0 ||
            (it->group[zoneLen] != '\0' && it->group[zoneLen] != '.'))
            break;
        if (!it->name) continue;
        if (it->group[zoneLen] == '\0') {
            if (i != begin && strcasecmp(it->name, "TZID") == 0) break;  // the next VTIMEZONE
            if (strcasecmp(it->name, "X-MICROSOFT-CDO-TZID") == 0 && !cdo) cdo = it;
            // A property of the VTIMEZONE itself ends the current part, so a part after it starts
            // afresh even if its group is the same as before.
            lastGroup = nullptr;
            continue;
        }
        // The property's slot in a part; one that is already filled shows the next part of the
        // same kind (parts of one kind share their group).
        const bool newGroup = !lastGroup || strcasecmp(lastGroup, it->group) != 0;
        if (newGroup || parts.empty()) parts.emplace_back();
        lastGroup = it->group;
        Observance* o = &parts.back();
        auto slotOf = [&](Observance& x) -> const tVCardItem** {
            if (strcasecmp(it->name, "DTSTART") == 0) return &x.dtstart;
            if (strcasecmp(it->name, "RRULE") == 0) return &x.rrule;
            if (strcasecmp(it->name, "TZOFFSETTO") == 0) return &x.offsetTo;
            if (strcasecmp(it->name, "TZOFFSETFROM") == 0) return &x.offsetFrom;
            return nullptr;
        };
        const bool isRDate = strcasecmp(it->name, "RDATE") == 0;
        const tVCardItem** slot = slotOf(*o);
        if (slot && *slot) {
            // Growing the vector may move its elements, so both o and slot are fetched again
            // afterwards; the old pointers would dangle.
            parts.emplace_back();
            o = &parts.back();
            slot = slotOf(*o);
        }
        if (slot) *slot = it;
        else if (isRDate) o->rdates.push_back(it);
    }
    if (cdo && cdo->value) {
        char* end = nullptr;
        long index = strtol(cdo->value, &end, 10);
        if (const char* name = CdoTimeZoneName(index)) {
            // A CDO number that maps to a known zone wins over the written offsets, because a real
            // zone brings its full history of changes. Otherwise the collected parts decide.
            uint32_t known = ZPTZFindByName(name);
            if (known != 0) return through(known);
        }
    }
    // The part in force is the one whose latest onset at or before t is the latest; before every
    // onset, the offset that the earliest part changes from.
    const Observance* current = nullptr;
    const Observance* earliest = nullptr;
    ZPSeconds best = kZPSecondsNone, earliestStart = kZPSecondsNone;
    for (const Observance& o : parts) {
        // Without TZOFFSETTO a part cannot say which offset it brings in, so it takes no part in
        // the choice, not even as the earliest.
        if (!o.offsetTo) continue;
        ZPSeconds first = kZPSecondsNone;
        ZPSeconds on = LatestOnset(o, t, &first);
        // On 15 January 2024, a STANDARD onset of 29 October 2023 beats a DAYLIGHT one of 26 March
        // 2023, so the standard offset applies. The pointers kept here stay valid because parts no
        // longer grows.
        if (on != kZPSecondsNone && (best == kZPSecondsNone || on > best)) {
            best = on;
            current = &o;
        }
        if (first != kZPSecondsNone && (earliestStart == kZPSecondsNone || first < earliestStart)) {
            earliestStart = first;
            earliest = &o;
        }
    }
    int32_t offset = 0;
    if (current) {
        offset = ParseUTCOffset(current->offsetTo->value);
    } else if (earliest) {
        offset = ParseUTCOffset(earliest->offsetFrom ? earliest->offsetFrom->value : earliest->offsetTo->value);
    } else {
        return 0;
    }
    // The zone found is a label for the caller. The conversion below uses the offset itself and
    // works even when no zone matches and the label is 0.
    if (zone) *zone = FindTimeZoneByOffset(t, offset);
    return ServerLocalOfUTC(t - offset) - t;
}

// ---- recurrence rules ---------------------------------------------------------------------------

int32_t ByDayMask(const char* byday) {
    int32_t mask = 0;
    const char* p = byday;
    while (p && *p) {
        const char* comma = std::strchr(p, ',');
        std::string token(p, comma ? size_t(comma - p) : std::strlen(p));
        p = comma ? comma + 1 : nullptr;
        const char* t = token.c_str();
        if (*t == '-' || *t == '+') ++t;
        if (*t >= '1' && *t <= '9') ++t;
        if (int day = VCalWeekdayNumber(t)) mask |= 1 << (day - 1);
    }
    return mask;
}

namespace {

// Clearing the lowest set bit leaves nothing when there was just one. The upper bound rejects bits
// beyond Saturday.
bool SingleDay(int32_t m) { return m != 0 && (m & (m - 1)) == 0 && m <= 0x40; }

// The start's date with months added; kZPSecondsMax past the scale, 0 when it cannot be built.
int64_t AddMonths(int64_t start, int64_t months) {
    // Also catches the saturated products from RecurrenceEnd before they enter the sums below,
    // where they would overflow.
    if (months > 12 * 10000) return kZPSecondsMax;
    ZPDateTimeRec rec;
    ZPSecondsToDate(start, &rec);
    // Months are counted from 0 so that division carries the year: November plus 3 is 10 + 3 = 13,
    // one year on and remainder 1, which is February. The year is checked before it is narrowed to
    // 16 bits.
    const int64_t total = int64_t(rec.month - 1) + months;
    const int64_t year = rec.year + total / 12;
    if (year > 9999) return kZPSecondsMax;
    rec.year = int16_t(year);
    rec.month = int16_t(total % 12 + 1);
    ZPSeconds t = 0;
    if (!ZPDateToSeconds(&rec, &t)) return t == kZPSecondsMax ? kZPSecondsMax : 0;
    return t;
}

// The date that lies months after the start and on the same weekday of the month (the second
// Tuesday stays a second Tuesday; a fifth one becomes the last); kZPSecondsMax past the scale.
int64_t AddMonthsByWeekday(int64_t start, int64_t months) {
    if (months > 12 * 10000) return kZPSecondsMax;
    ZPDateTimeRec rec;
    ZPSecondsToDate(start, &rec);
    const int64_t total = int64_t(rec.month - 1) + months;
    const int64_t year = rec.year + total / 12;
    if (year > 9999) return kZPSecondsMax;
    // Days 1 to 7 are week 1, 8 to 14 week 2 and so on; 29 to 31 give 5. That is passed on as 0,
    // the last such weekday, since many months have no fifth.
    const int week = (rec.day - 1) / 7 + 1;
    ZPSeconds t = ZPNthWeekday(int(year), int(total % 12 + 1), week >= 5 ? 0 : week, rec.dayOfWeek, rec.hour,
                               rec.minute, rec.second);
    return t == kZPSecondsNone ? 0 : t;
}

// The count-th occurrence of a weekly rule on the days of mask, every repeat weeks, weeks
// beginning on Monday; the start counts only when its weekday is one of the days.
int64_t WeeklyByDaysEnd(int64_t start, int64_t count, int64_t repeat, int32_t mask) {
    // Holds the chosen days as distances from Monday in ascending order, so an index into it is
    // also the order of occurrences within a week.
    int positions[7];
    int k = 0;
    for (int pos = 0; pos < 7; ++pos)  // Monday first: bit (pos + 1) % 7
        if (mask & (1 << ((pos + 1) % 7))) positions[k++] = pos;
    if (k == 0) return 0;
    const int s = (ZPDayOfWeek(start) + 5) % 7;  // the start's position, Monday 0
    // Monday of the start's week, with the start's time of day kept, so that whole days added to
    // it land on the right clock time.
    const int64_t weekStart = start - int64_t(s) * 86400;
    int first = 0;
    for (int i = 0; i < k; ++i)
        if (positions[i] >= s) ++first;
    // The end falls in the start's own week. The last "first" entries of positions are the days
    // not yet past, and count picks among them.
    if (count <= first) return weekStart + int64_t(positions[k - first + count - 1]) * 86400;
    const int64_t rest = count - first;
    // Full weeks after the first. For Monday to Friday from a Wednesday with count 10, three fall
    // in the first week and 7 remain: weeks = 6 / 5 + 1 = 2 and idx = 1, so the end is Tuesday two
    // weeks later.
    const int64_t weeks = (rest - 1) / k + 1;
    const int idx = int((rest - 1) % k);
    // Dividing the room left on the scale avoids multiplying weeks by repeat first, which could
    // overflow. The repeat must be at least 1, which RecurrenceEnd ensures.
    if (weeks > (kZPSecondsMax - weekStart) / 604800 / repeat) return kZPSecondsMax;
    return weekStart + weeks * repeat * 604800 + int64_t(positions[idx]) * 86400;
}

// start + n × unit, saturating at the end of the scale.
int64_t AddUnits(int64_t start, int64_t n, int64_t unit) {
    if (n <= 0 || unit <= 0) return start;
    if (n > (kZPSecondsMax - start) / unit) return kZPSecondsMax;
    return start + n * unit;
}

}  // namespace

// Gives the start of the last occurrence of a counted rule, without stepping through them. The
// kinds are those ReadRecurrenceRule assigns. It returns 0 when the kind has no end to compute and
// kZPSecondsMax when the end lies past the scale.
int64_t RecurrenceEnd(int64_t start, int64_t count, int32_t kind, int64_t repeat, int32_t days) {
    if (count < 2) return start;
    // The start is the first occurrence, so count 5 of a daily rule is 4 days on. The weekly rules
    // by days take the full count instead, because their start may not be one of the chosen days.
    const int64_t n = count - 1;
    // A rule without INTERVAL repeats every period.
    const int64_t rep = repeat > 0 ? repeat : 1;
    constexpr int64_t kDay = 86400, kWeek = 604800;
    // n × repeat, saturating (both come from text).
    auto times = [](int64_t a, int64_t b) -> int64_t {
        if (a <= 0 || b <= 0) return 0;
        // Count and interval may each be as large as 10^12, and their product would not fit in 64
        // bits. The saturated value then makes AddUnits and AddMonths return the end of the scale.
        return a > INT64_MAX / b ? INT64_MAX : a * b;
    };
    switch (kind) {
        case 1: return AddUnits(start, n, kDay);
        case 2: return AddUnits(start, n, kWeek);
        case 3: return AddMonths(start, n);
        case 4: return AddMonths(start, times(n, 12));
        case 5: return WeeklyByDaysEnd(start, count, 1, 0x3E);
        case 6: return WeeklyByDaysEnd(start, count, 1, 0x41);
        case 7: return AddUnits(start, times(n, 2), kWeek);
        case 8: return AddMonths(start, times(n, 2));
        case 9: return AddMonths(start, times(n, 4));
        case 11: return AddUnits(start, times(n, rep), kDay);
        case 12: return days != 0 ? WeeklyByDaysEnd(start, count, rep, days) : AddUnits(start, times(n, rep), kWeek);
        // For monthly and yearly kinds, days is a flag and not a mask: nonzero keeps the start's
        // weekday of the month, zero keeps its date.
        case 13: return days != 0 ? AddMonthsByWeekday(start, times(n, rep)) : AddMonths(start, times(n, rep));
        case 14: {
            const int64_t months = times(times(n, rep), 12);
            return days != 0 ? AddMonthsByWeekday(start, months) : AddMonths(start, months);
        }
        case 15: return AddUnits(start, times(n, rep), 60);
        case 16: return AddUnits(start, times(n, rep), 3600);
        default: return 0;
    }
}

// Collects the parts of the rule first and settles the kind afterwards, since FREQ, INTERVAL and
// BYDAY together decide it and may come in any order. The end is computed last, from the finished
// kind, repeat and days.
tVCalRecurrence ReadRecurrenceRule(CVCalendarParser& parser, const char* rrule, int64_t start,
                                   const tVCardParam* startParams, uint32_t startZone) {
    tVCalRecurrence r;
    int64_t interval = 0;
    int32_t mask = 0;
    const char* p = rrule;
    while (p && *p) {
        const char* semi = std::strchr(p, ';');
        std::string token(p, semi ? size_t(semi - p) : std::strlen(p));
        p = semi ? semi + 1 : nullptr;
        if (token.size() > 255) token.resize(255);
        size_t eq = token.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = token.substr(0, eq);
        // Points into token, so the token must be cut to length before this and left unchanged
        // while value is in use.
        const char* value = token.c_str() + eq + 1;
        // Counts and intervals beyond this are "without end" in any calendar.
        auto number = [](const char* v) -> int64_t {
            long long x = strtoll(v, nullptr, 10);
            return x < 0 ? 0 : (x > 1000000000000LL ? 1000000000000LL : x);
        };
        switch (CVCalendarParser::RRulePartKind(name.c_str())) {
            case 1: {
                // Plain kinds that the switch below may refine. SECONDLY maps to 0, for which no
                // end is computed.
                static const struct {
                    const char* name;
                    int32_t kind;
                } kFreq[] = {{"SECONDLY", 0}, {"MINUTELY", 15}, {"HOURLY", 16}, {"DAILY", 1},
                             {"WEEKLY", 2},   {"MONTHLY", 3},   {"YEARLY", 4}};
                for (const auto& f : kFreq)
                    if (strcasecmp(value, f.name) == 0) r.kind = f.kind;
                break;
            }
            case 2:
                // The parameters of the start are passed along so that an UNTIL without Z is read
                // in the start's TZID. An unreadable one leaves until as it was.
                if (int64_t t = parser.ParseDateTime(value, startParams)) r.until = t;
                break;
            case 3: r.count = number(value); break;
            case 4: interval = number(value); break;
            case 8: mask = ByDayMask(value); break;
            default: break;
        }
    }
    const int64_t i = interval;
    r.interval = interval;
    r.mask = mask;
    switch (r.kind) {
        case 1:
            if (i > 1) {
                r.kind = 11;
                r.repeat = i;
            }
            break;
        case 2:
            if (SingleDay(mask)) {
                r.kind = 12;
                r.repeat = i ? i : 1;
            } else if (i == 2 && mask == 0) {
                r.kind = 7;
            } else if (i > 1) {
                r.kind = 2;
            } else if (mask == 0x3E) {
                // 0x3E is bits 1 to 5, Monday to Friday; 0x41 below is bits 0 and 6, Sunday and
                // Saturday. RecurrenceEnd uses the same two masks for kinds 5 and 6.
                r.kind = 5;
            } else if (mask == 0x41) {
                r.kind = 6;
            } else if (mask != 0) {
                r.kind = 12;
                r.repeat = i ? i : 1;
                // Here days carries the whole weekday mask, which WeeklyByDaysEnd walks through
                // for kind 12.
                r.days = mask;
            }
            break;
        case 3:
            if (SingleDay(mask)) {
                r.kind = 13;
                r.repeat = i;
                r.days = 1;
            } else if (mask != 0) {
                r.kind = 13;
                r.repeat = i;
            } else if (i == 2) {
                // Every second and every fourth month have kinds of their own, 8 and 9, with the
                // interval built in. Others such as INTERVAL=3 become kind 13 with the interval in
                // repeat.
                r.kind = 8;
            } else if (i == 4) {
                r.kind = 9;
            } else if (i > 1) {
                r.kind = 13;
                r.repeat = i;
            }
            break;
        case 4:
            if (i > 1 || SingleDay(mask)) {
                r.kind = 14;
                // May be 0 when a weekday alone led here, as no INTERVAL was given. RecurrenceEnd
                // reads that as 1.
                r.repeat = i;
                r.days = SingleDay(mask) ? 1 : 0;
            }
            break;
        case 15:
        case 16: r.repeat = i; break;
        default: break;
    }
    if (r.kind != 0 && r.count != 0) {
        // Counted on the clocks of the start's zone (a Tuesday there may be a Monday in the
        // server's zone), then brought into the server zone.
        const uint32_t server = GetInetMsgServerZone();
        // The conversion is skipped when the start has no known zone or already has the server's.
        const bool own = startZone != 0 && startZone != server;
        const int64_t local = own ? ZPConvertTime(start, server, startZone) : start;
        int64_t end = RecurrenceEnd(local, r.count, r.kind, r.repeat, r.days);
        // 0 and kZPSecondsMax are markers, not times, and shifting them by an offset would make
        // them unrecognizable.
        if (own && end != 0 && end != kZPSecondsMax) end = ZPConvertTime(end, startZone, server);
        if (end != 0) r.end = end;
    }
    return r;
}
