// Date, duration and recurrence texts of calendar parts, the calendar identifier builder, VTIMEZONE
// blocks from the runtime's zone rules, and the content-line writers of quoted-printable mail parts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "mime/vcal.h"
#include "zp/zp_codepage.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"

namespace {

// Turns times, zone rules and repeat settings into iCalendar text and writes the content lines of
// calendar and vCard parts. The formatters convert a time to the zone wanted, split it into fields
// and print those into the caller's buffer. For a zone block, TimezoneLines collects finished
// lines from the zone's transitions, and two public functions pass them to a part handle or to a
// line sink. The property writers each build one logical line in a LineBuilder, which folds it and
// hands the pieces to the sink. Where the output is quoted-printable, "=" is written as "=3D".
// Nothing is remembered between calls.
const char* const kWeekday[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
const char kHex[] = "0123456789ABCDEF";

// The 32-bit times given to the public date and recurrence formatters count in this zone and are
// converted from it before they are split into fields.
uint32_t ServerZone() { return GetInetMsgServerZone(); }

ZPDateTimeRec Rec(ZPSeconds s) {
    ZPDateTimeRec r{};
    ZPSecondsToDate(s, &r);
    return r;
}

// The day of the month that a rule's day spec names in year/month.
int DayOfMonth(const TZDaySpec& d, int year, int month) {
    const int days = ZPDaysInMonth(month, year);
    if (days <= 0) return 1;
    // Gives 1 for Sunday to 7 for Saturday, the numbering that kWeekday is indexed with after
    // subtracting 1. A date that cannot be converted counts as 1.
    auto weekdayOf = [&](int day) {
        ZPDateTimeRec r{};
        r.year = int16_t(year), r.month = int16_t(month), r.day = int16_t(day);
        ZPSeconds s = 0;
        if (!ZPDateToSeconds(&r, &s)) return 1;
        return ZPDayOfWeek(s);
    };
    switch (d.kind) {
        case 1: {
            if (d.weekOrDay <= 0) {
                // The last such weekday is found by walking back from the month's end. The lower
                // bound ends the loop even if the weekday is outside 1 to 7.
                int day = days;
                while (day > 1 && weekdayOf(day) != d.weekday) day--;
                return day;
            }
            // Finds the weekday within the first seven days, then adds whole weeks: with the first
            // Sunday on the 5th, week 2 gives 5 + 7 = 12. A fifth week that the month does not
            // have is cut to its last day.
            int day = 1;
            while (day < 7 && weekdayOf(day) != d.weekday) day++;
            day += 7 * (d.weekOrDay - 1);
            return day <= days ? day : days;
        }
        case 2: {
            // First such weekday on or after a day: Sunday from the 8th on, with the 8th a
            // Wednesday, gives the 12th.
            int day = d.weekOrDay < 1 ? 1 : d.weekOrDay;
            while (day < days && weekdayOf(day) != d.weekday) day++;
            return day;
        }
        case 3: {
            // Last such weekday on or before a day: Sunday up to the 25th, with the 25th a
            // Tuesday, gives the 23rd.
            int day = d.weekOrDay > days ? days : d.weekOrDay;
            while (day > 1 && weekdayOf(day) != d.weekday) day--;
            return day;
        }
        default:
            return d.weekOrDay < 1 ? 1 : (d.weekOrDay > days ? days : d.weekOrDay);
    }
}

// The yearly rule of a zone transition; empty when the transition has no rule.
std::string TransitionRRule(const TZTransition& t, const char* eq) {
    if (!t.rule) return "";
    const TZRule& r = *t.rule;
    char text[160];
    // Keeps the table index in range; a weekday outside 1 to 7 is taken as Sunday.
    const int wd = (r.on.weekday >= 1 && r.on.weekday <= 7) ? r.on.weekday - 1 : 0;
    // Month 3, week 2, weekday 1 gives BYMONTH=3;BYDAY=2SU; a week of 0 or less gives -1SU, the
    // last Sunday.
    if (r.on.kind == 1) {
        snprintf(text, sizeof text, "RRULE:FREQ%sYEARLY;BYMONTH%s%d;BYDAY%s%d%s", eq, eq, int(r.inMonth), eq,
                 r.on.weekOrDay <= 0 ? -1 : int(r.on.weekOrDay), kWeekday[wd]);
    } else if (r.on.kind == 2 && (r.on.weekOrDay - 1) % 7 == 0 && r.on.weekOrDay <= 22) {
        // "the first weekday on or after the 8th" is the second one of the month
        snprintf(text, sizeof text, "RRULE:FREQ%sYEARLY;BYMONTH%s%d;BYDAY%s%d%s", eq, eq, int(r.inMonth), eq,
                 (r.on.weekOrDay - 1) / 7 + 1, kWeekday[wd]);
    } else if (r.on.kind == 2 || r.on.kind == 3) {
        // Seven days in a row contain a weekday exactly once, so listing them pins down the date.
        // On or after the 9th gives days 9 to 15; on or before the 25th gives 19 to 25.
        int first = r.on.kind == 2 ? r.on.weekOrDay : r.on.weekOrDay - 6;
        if (first < 1) first = 1;
        if (first > 22) first = 22;
        std::string days;
        for (int d = first; d < first + 7; d++) days += (d == first ? "" : ",") + std::to_string(d);
        snprintf(text, sizeof text, "RRULE:FREQ%sYEARLY;BYMONTH%s%d;BYDAY%s%s;BYMONTHDAY%s%s", eq, eq,
                 int(r.inMonth), eq, kWeekday[wd], eq, days.c_str());
    } else {
        snprintf(text, sizeof text, "RRULE:FREQ%sYEARLY;BYMONTH%s%d;BYMONTHDAY%s%d", eq, eq, int(r.inMonth), eq,
                 int(r.on.weekOrDay));
    }
    std::string out = text;
    // A toYear of 0, or of 9999 and above, leaves the rule without an end.
    if (r.toYear != 0 && r.toYear < 9999) {
        // The rule stops in its last year: the last change falls in that year's month.
        const int day = DayOfMonth(r.on, r.toYear, r.inMonth);
        // The end of that day keeps the last change itself inside the rule. A change on the first
        // Sunday of April, last made in 2006, ends with 20060402T235959Z.
        snprintf(text, sizeof text, ";UNTIL%s%04d%02d%02dT235959Z", eq, int(r.toYear), int(r.inMonth), day);
        out += text;
    }
    return out;
}

// The abbreviation of a transition: the zone line's format with the rule's letter, the part of a
// "STD/DST" format that fits the saving; empty for numeric formats.
std::string TransitionName(const TZTransition& t) {
    if (!t.line) return "";
    std::string f = t.line->format;
    if (f.empty() || f.find("%z") != std::string::npos) return "";
    const size_t slash = f.find('/');
    // "GMT/BST" gives "BST" while the saving is not zero and "GMT" otherwise.
    if (slash != std::string::npos) return t.save ? f.substr(slash + 1) : f.substr(0, slash);
    const size_t pos = f.find("%s");
    if (pos != std::string::npos) {
        // "E%sT" with the letter "D" gives "EDT". A letter of "-" stands for no letter, so "CE%sT"
        // becomes "CET".
        std::string letter = t.rule ? t.rule->letter : "";
        if (letter == "-") letter.clear();
        f.replace(pos, 2, letter);
    }
    return f;
}

std::string Offset(int32_t seconds) {
    unsigned char buf[16] = {0};
    if (!ZPFormatUTCOffset(seconds, buf, sizeof buf)) return "+0000";
    // ZPFormatUTCOffset fills a counted string: the first byte is the length and the text follows
    // it.
    return std::string(reinterpret_cast<const char*>(buf + 1), buf[0]);
}

std::string Stamp(ZPSeconds t) {
    const ZPDateTimeRec r = Rec(t);
    char buf[80];  // room for any int in each field
    // Written without a "Z", because DTSTART inside a VTIMEZONE is local time.
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", int(r.year), int(r.month), int(r.day), int(r.hour),
             int(r.minute), int(r.second));
    return buf;
}

// The lines of a VTIMEZONE block; empty when the zone has nothing to say.
std::vector<std::string> TimezoneLines(uint32_t zone, const char* tzid, uint32_t reference, bool quoted) {
    std::vector<std::string> lines;
    if (!tzid || !*tzid) return lines;
    // A reference of 0 means now, taken in the zone's own local time.
    ZPSeconds ref = reference ? ZPSeconds(reference) : ZPConvertTime(ZPNow(), kZPTZUTC, zone);
    // 31557600 seconds are 365.25 days, so the rule is looked up about a year before the
    // reference; smaller values start at 0.
    ref = ref > 31557600 ? ref - 31557600 : 0;
    TZTransition e0;
    int32_t position = 0;
    if (!ZPGetTZRule(zone, ref, false, &e0, &position) || !e0.line) return lines;
    const std::vector<TZTransition>* all = ZPTZTransitions(zone);
    const TZTransition* e1 = nullptr;
    if (position > 1 && all) {
        // e1 is the entry that follows e0 in the zone's table. The bound i + 1 keeps the access
        // inside the table; if e0 is its last entry, there is no follower and a single block is
        // written.
        for (size_t i = 0; i + 1 < all->size(); i++)
            if ((*all)[i].utcStart == e0.utcStart) {
                e1 = &(*all)[i + 1];
                break;
            }
    }
    // Used for the recurrence rules, the generated lines that contain an equals sign.
    const char* eq = quoted ? "=3D" : "=";
    lines.push_back("BEGIN:VTIMEZONE");
    lines.push_back(std::string("TZID:") + tzid);
    // Each block is labelled by its own saving: DAYLIGHT while clocks are ahead, STANDARD otherwise.
    auto block = [&](const TZTransition& own, int32_t fromOffset) {
        const char* kind = own.save != 0 ? "DAYLIGHT" : "STANDARD";
        lines.push_back(std::string("BEGIN:") + kind);
        const std::string name = TransitionName(own);
        if (!name.empty()) lines.push_back("TZNAME:" + name);
        lines.push_back("TZOFFSETFROM:" + Offset(fromOffset));
        lines.push_back("TZOFFSETTO:" + Offset(own.stdOffset + own.save));
        lines.push_back("DTSTART:" + Stamp(own.time));
        const std::string rule = TransitionRRule(own, eq);
        if (!rule.empty()) lines.push_back(rule);
        lines.push_back(std::string("END:") + kind);
    };
    const int32_t off0 = e0.stdOffset + e0.save;
    // A single block has no change to describe, so both its offsets are the same.
    if (!e1) {
        block(e0, off0);
    } else {
        // Two blocks alternate, so each one starts from the offset of the other. With -5 hours
        // standard and -4 hours daylight, the STANDARD block runs from -0400 to -0500 and the
        // DAYLIGHT block from -0500 to -0400.
        const int32_t off1 = e1->stdOffset + e1->save;
        block(e0, off1);
        block(*e1, off0);
    }
    lines.push_back("END:VTIMEZONE");
    return lines;
}

}  // namespace

char* FormatByDayPosition(uint32_t time, char* buffer, size_t size, uint32_t zone) {
    if (!buffer || size == 0) return buffer;
    const ZPDateTimeRec r = Rec(ZPConvertTime(ZPSeconds(time), ServerZone(), zone));
    const int days = ZPDaysInMonth(r.month, r.year);
    // The last seven days of a month count as -1, the last such weekday. In a month of 30 days,
    // days 24 to 30 give -1, while day 8 gives (8 - 1) / 7 + 1 = 2. A fifth week therefore does
    // not occur, which some months would lack.
    const int pos = r.day >= days - 6 ? -1 : (r.day - 1) / 7 + 1;
    const int wd = r.dayOfWeek >= 1 && r.dayOfWeek <= 7 ? r.dayOfWeek - 1 : 0;
    snprintf(buffer, size, "%d%s", pos, kWeekday[wd]);
    return buffer;
}

// Local times are written bare, since their zone has to be named elsewhere; others are converted
// to UTC and marked with "Z".
size_t FormatVCalDateTime(uint32_t time, uint32_t zone, bool local, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    const ZPSeconds t = ZPConvertTime(ZPSeconds(time), ServerZone(), local ? zone : kZPTZUTC);
    const ZPDateTimeRec r = Rec(t);
    int n = snprintf(buffer, size, "%04d%02d%02dT%02d%02d%02d%s", int(r.year), int(r.month), int(r.day), int(r.hour),
                     int(r.minute), int(r.second), local ? "" : "Z");
    if (n < 0) return 0;
    // Returns the number of characters really in the buffer, not the length that a cut text would
    // have needed.
    return size_t(n) < size ? size_t(n) : size - 1;
}

void FormatVCalDuration(uint32_t seconds, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    if (seconds == 0) {
        snprintf(buffer, size, "PT0S");
        return;
    }
    // iCalendar does not allow weeks to be combined with other units, so they are used for exact
    // multiples only: 1209600 gives P2W, while eight days give P8D.
    if (seconds % 604800 == 0) {
        snprintf(buffer, size, "P%uW", seconds / 604800);
        return;
    }
    const unsigned days = seconds / 86400, rest = seconds % 86400;
    std::string s = "P";
    char part[64];
    if (days) {
        snprintf(part, sizeof part, "%uD", days);
        s += part;
    }
    // The time part is left out for whole days. 90000 seconds are one day and one hour and give
    // P1DT1H0M0S.
    if (rest) {
        snprintf(part, sizeof part, "T%uH%uM%uS", rest / 3600, rest % 3600 / 60, rest % 60);
        s += part;
    }
    snprintf(buffer, size, "%s", s.c_str());
}

// On false a usable buffer holds an empty string. Zone 0 and fixed offsets have no rule name to
// give.
bool GetTZRuleName(uint32_t zone, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    if (zone == 0 || ZPIsFixedOffsetTZ(zone)) return false;
    const TZZone* z = ZPTZFindById(zone);
    if (!z || z->name.empty()) return false;
    snprintf(buffer, size, "%s", z->name.c_str());
    return true;
}

// An unknown kind returns false with an empty buffer. The base rule is built first; month day,
// month, week start and end are then appended in that order.
bool FormatVCalRRule(const VCalRepeat& r, bool quoted, char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    const char* eq = quoted ? "=3D" : "=";
    const int interval = r.interval < 1 ? 1 : r.interval;
    char pos[16];
    std::string rule;
    char t[128];
    // An n of 0 leaves INTERVAL out, which iCalendar reads as 1.
    auto fixed = [&](const char* freq, int n) {
        if (n)
            snprintf(t, sizeof t, "RRULE:FREQ%s%s;INTERVAL%s%d", eq, freq, eq, n);
        else
            snprintf(t, sizeof t, "RRULE:FREQ%s%s", eq, freq);
        rule = t;
    };
    switch (r.kind) {
        case 1: fixed("DAILY", 0); break;
        case 2: fixed("WEEKLY", 0); break;
        case 3: fixed("MONTHLY", 0); break;
        case 4: fixed("YEARLY", 0); break;
        case 5:
            snprintf(t, sizeof t, "RRULE:FREQ%sWEEKLY;BYDAY%sMO,TU,WE,TH,FR", eq, eq);
            rule = t;
            break;
        case 6:
            snprintf(t, sizeof t, "RRULE:FREQ%sWEEKLY;BYDAY%sSA,SU", eq, eq);
            rule = t;
            break;
        case 7: fixed("WEEKLY", 2); break;
        case 8: fixed("MONTHLY", 2); break;
        case 9: fixed("MONTHLY", 3); break;  // a quarter is three months
        case 10:
            snprintf(t, sizeof t, "RRULE:FREQ%sMONTHLY;BYDAY%s%s", eq, eq, FormatByDayPosition(r.start, pos, sizeof pos, r.zone));
            rule = t;
            break;
        case 11:
            // The meaning of dayFlags depends on the kind. Here it is a choice of daily, working
            // days or weekend; for kind 12 it is a bit mask of weekdays; for kinds 13 and 14 the
            // value 1 asks for a weekday position.
            if (r.dayFlags == 0)
                fixed("DAILY", interval);
            else if (r.dayFlags == 1)
                snprintf(t, sizeof t, "RRULE:FREQ%sWEEKLY;INTERVAL%s1;BYDAY%sMO,TU,WE,TH,FR", eq, eq, eq), rule = t;
            else if (r.dayFlags == 2)
                snprintf(t, sizeof t, "RRULE:FREQ%sWEEKLY;INTERVAL%s1;BYDAY%sSA,SU", eq, eq, eq), rule = t;
            else
                return false;
            break;
        case 12: {
            fixed("WEEKLY", interval);
            std::string days;
            // Bit 0 is Sunday and bit 6 Saturday, so 0x2A (bits 1, 3 and 5) gives MO,WE,FR.
            for (int b = 0; b < 7; b++)
                if (r.dayFlags & (1 << b)) days += (days.empty() ? "" : ",") + std::string(kWeekday[b]);
            if (days.empty()) {
                // A weekly rule takes weekdays without a position: the start's own weekday.
                const ZPDateTimeRec sw = Rec(ZPConvertTime(ZPSeconds(r.start), ServerZone(), r.zone));
                days = kWeekday[sw.dayOfWeek >= 1 && sw.dayOfWeek <= 7 ? sw.dayOfWeek - 1 : 0];
            }
            rule += std::string(";BYDAY") + eq + days;
            break;
        }
        case 13:
        case 14:
            fixed(r.kind == 13 ? "MONTHLY" : "YEARLY", interval);
            // A start on the second Tuesday of its month gives BYDAY=2TU.
            if (r.dayFlags == 1) rule += std::string(";BYDAY") + eq + FormatByDayPosition(r.start, pos, sizeof pos, r.zone);
            break;
        case 15: fixed("MINUTELY", interval); break;
        case 16: fixed("HOURLY", interval); break;
        default:
            return false;
    }
    const ZPSeconds startLocal = ZPConvertTime(ZPSeconds(r.start), ServerZone(), r.zone);
    const ZPDateTimeRec sd = Rec(startLocal);
    // Month days past the 28th: the calendar moves to the month's last day where the day is missing.
    const bool byDay = (r.kind == 13 || r.kind == 14) && r.dayFlags == 1;
    if ((r.kind == 3 || r.kind == 4 || r.kind == 8 || r.kind == 9 || ((r.kind == 13 || r.kind == 14) && !byDay)) &&
        sd.day >= 29) {
        // For day 31 the rule offers the 31st and the last day and takes the first that exists:
        // the 30th in April, the 31st in May. For day 30, May has both the 30th and the 31st, and
        // BYSETPOS=1 picks the 30th.
        snprintf(t, sizeof t, ";BYMONTHDAY%s%d,-1;BYSETPOS%s1", eq, int(sd.day), eq);
        rule += t;
    }
    // Without BYMONTH, a yearly rule with a month day would apply in all months, and 2TU would
    // mean the second Tuesday of the year.
    if ((r.kind == 4 || r.kind == 14) && (sd.day >= 29 || byDay)) {
        snprintf(t, sizeof t, ";BYMONTH%s%d", eq, int(sd.month));
        rule += t;
    }
    // iCalendar weeks start on Monday by default. With an interval of 2 or more, the start of the
    // week decides which Sunday belongs to a counted week.
    if (r.kind == 12 && (r.dayFlags & 0x7F)) rule += std::string(";WKST") + eq + "SU";
    if (r.until) {
        // Minute and hour series end at the until itself; the others on the until's day, at the
        // start's time of day, both read in the zone the start is written in.
        const bool clock = r.kind == 15 || r.kind == 16;
        const ZPSeconds untilLocal = ZPConvertTime(ZPSeconds(r.until), ServerZone(), r.zone);
        // Drops the until's time of day and adds the start's. With a start at 09:30 and an until
        // at 17:00, the series ends at 09:30 on the until's day, so that day's occurrence is still
        // included.
        const ZPSeconds moved = clock ? untilLocal : untilLocal - untilLocal % 86400 + startLocal % 86400;
        if (moved > startLocal) {
            const ZPDateTimeRec u = Rec(ZPConvertTime(moved, r.zone, kZPTZUTC));
            snprintf(t, sizeof t, ";UNTIL%s%04d%02d%02dT%02d%02d%02dZ", eq, int(u.year), int(u.month), int(u.day),
                     int(u.hour), int(u.minute), int(u.second));
            rule += t;
        }
    }
    snprintf(buffer, size, "%s", rule.c_str());
    return true;
}

void BuildVCalUID(char* buffer, size_t size, uint32_t messageHigh, uint32_t messageLow, uint32_t threadHigh,
                  uint32_t threadLow, uint32_t seriesID, uint32_t itemID, const char* domain) {
    if (!buffer || size == 0) return;
    // The items of a series share the series number in these three places, so they get the same
    // identifier as long as the two high words and the domain agree. Series 0x2a, for instance,
    // ends in 0000002a.2a before the "@".
    if (seriesID) messageLow = threadLow = itemID = seriesID;
    snprintf(buffer, size, "mg.%08lx%08lx%08lx%08lx.%lx@%s", (unsigned long)messageHigh, (unsigned long)messageLow,
             (unsigned long)threadHigh, (unsigned long)threadLow, (unsigned long)itemID, domain ? domain : "");
}

bool AddVCalTimezone(ZPHandle h, uint32_t zone, const char* tzid, uint32_t reference) {
    const std::vector<std::string> lines = TimezoneLines(zone, tzid, reference, false);
    if (lines.empty()) return false;
    bool ok = true;
    // The call stands before "&& ok" so that the remaining lines are still added after one has
    // failed; the result is true if all were added.
    for (const std::string& l : lines) ok = AddVCalRawLine(h, l.c_str()) && ok;
    return ok;
}

// The result tells whether the zone had lines to write; what the sink returns is not looked at.
bool WriteVCalTimezoneLines(const VCalLineSink& sink, uint32_t zone, const char* tzid, uint32_t reference) {
    const std::vector<std::string> lines = TimezoneLines(zone, tzid, reference, true);
    if (lines.empty()) return false;
    for (const std::string& l : lines) (void)sink(l.c_str());
    return true;
}

// ---- quoted-printable content lines --------------------------------------------------------------

namespace {

// Builds one content line with folding: a line longer than `width` is written and continued with a
// single space.
class LineBuilder {
public:
    // Keeps a reference, so the sink has to outlive the builder. The writers below create the
    // builder as a local variable for one property.
    explicit LineBuilder(const VCalLineSink& sink) : sink_(sink) {}
    // The name starts the line, cut at 80 characters.
    void Start(const char* name) {
        line_.assign(name ? name : "");
        if (line_.size() > 80) line_.resize(80);
    }
    // Called before a character is added, so an escape sequence is not split between two lines.
    // The space that opens the new line marks it as a continuation and is dropped by the reader.
    void FoldIfLonger(size_t width) {
        if (line_.size() > width) {
            (void)sink_(line_.c_str());
            line_ = " ";
        }
    }
    void Add(const char* s) { line_ += s; }
    void Add(char c) { line_ += c; }
    std::string& Text() { return line_; }
    void Finish() {
        // A line holding nothing but the fold's space carries no text and is not written.
        if (!line_.empty() && line_ != " ") (void)sink_(line_.c_str());
        line_.clear();
    }

private:
    const VCalLineSink& sink_;
    std::string line_;
};

// Escapes UTF-8 bytes as a quoted-printable property value; *prevCR carries a CR across calls.
void AddEscapedQP(LineBuilder& b, const uint8_t* p, size_t n, bool* prevCR) {
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = p[i];
        // Folds keep UTF-8 sequences whole.
        if ((c & 0xC0) != 0x80) b.FoldIfLonger(70);
        // A CR has already written the line break, so the LF of a pair is dropped. The flag lives
        // with the caller because the pair can be split between two converted pieces.
        if (c == '\n' && *prevCR) {
            *prevCR = false;
            continue;
        }
        *prevCR = c == '\r';
        if (c == '\r' || c == '\n') {
            b.Add("\\n");
        } else if (c == ';' || c == ',' || c == '\\') {
            b.Add('\\');
            b.Add(char(c));
        } else if (c < 0x20 || c > 0x7F || c == '=') {
            // "=" itself is encoded too: the part is quoted-printable.
            b.Add('=');
            // The two hex digits of the byte: 0xC3 becomes =C3 and a tab becomes =09.
            b.Add(kHex[c >> 4]);
            b.Add(kHex[c & 15]);
        } else {
            b.Add(char(c));
        }
    }
}

// Converts text from codePage to UTF-8 and feeds it to the escaper in steps of up to 256 bytes.
void AddConverted(LineBuilder& b, uint16_t codePage, const char* text, uint32_t length, bool* prevCR) {
    if (!text || length == 0) return;
    // Code page 0 is treated like UTF-8: the bytes go to the escaper without conversion.
    if (codePage == kCPUTF8 || codePage == 0) {
        AddEscapedQP(b, reinterpret_cast<const uint8_t*>(text), length, prevCR);
        return;
    }
    uint64_t done = 0;
    while (done < length) {
        uint8_t out[256];
        // On entry the size of the buffer, on return the bytes written. It and both code pages are
        // set anew in each round because the call gets pointers to them.
        uint64_t outLen = sizeof out;
        uint16_t src = codePage, dst = kCPUTF8;
        const uint64_t used = CharsetConvert(text + done, length - done, &src, out, &outLen, &dst, kLineEndNone,
                                             kCSFlagComplete, kNormNone);
        if (used == 0) {
            // Nothing converts: pass the rest as bytes rather than loop.
            AddEscapedQP(b, reinterpret_cast<const uint8_t*>(text + done), length - done, prevCR);
            return;
        }
        AddEscapedQP(b, out, outLen, prevCR);
        // Advances by the input consumed, which can differ from the number of UTF-8 bytes
        // produced.
        done += used;
    }
}

}  // namespace

// Null or empty text still writes the line "name:". The return value is 0 in every case.
int32_t WriteVCalTextProperty(const VCalLineSink& sink, uint16_t codePage, const char* name, const char* text,
                              uint32_t length) {
    LineBuilder b(sink);
    b.Start(name);
    b.Add(':');
    bool prevCR = false;
    AddConverted(b, codePage, text, length, &prevCR);
    b.Finish();
    return 0;
}

int32_t WriteVCardProperty(const VCalLineSink& sink, uint16_t codePage, const char* name, int32_t count,
                           const VCardValue* values) {
    LineBuilder b(sink);
    b.Start(name);
    b.Add(':');
    bool prevCR = false;
    // A null text adds an empty component but keeps its separator, so later values stay in their
    // positions.
    for (int32_t i = 0; i < count && values; i++) {
        if (i) b.Add(';');
        AddConverted(b, codePage, values[i].text, values[i].text ? values[i].length : 0, &prevCR);
    }
    // Trailing separators of empty components are removed: "a", "b" and "" give "a;b;" and then
    // "a;b". A semicolon after a backslash is part of a value and stays.
    std::string& t = b.Text();
    while (!t.empty() && t.back() == ';' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.pop_back();
    b.Finish();
    return 0;
}

int32_t WriteVCalRawProperty(const VCalLineSink& sink, const char* name, const char* value, uint32_t length) {
    LineBuilder b(sink);
    // Starts empty and adds the name character by character, so a long name is folded here and not
    // cut at 80 as in Start.
    b.Start("");
    for (const char* p = name ? name : ""; *p; p++) {
        b.FoldIfLonger(75);
        b.Add(*p);
    }
    b.Add(':');
    for (uint32_t i = 0; value && i < length; i++) {
        const char c = value[i];
        b.FoldIfLonger(70);
        if (c == '\r' || c == '\n') {
            // Takes CR and LF together as one break; the LF is looked at only if it still lies
            // within length.
            if (c == '\r' && i + 1 < length && value[i + 1] == '\n') i++;
            b.Add("\\n");
        } else if ((c == ';' || c == ',') && !(i > 0 && value[i - 1] == '\\')) {
            // A separator that already has a backslash before it is copied as it is, so values
            // escaped beforehand are not escaped twice.
            b.Add('\\');
            b.Add(c);
        } else {
            b.Add(c);
        }
    }
    b.Finish();
    return 0;
}
