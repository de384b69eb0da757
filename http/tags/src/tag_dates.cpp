// The date formatter of pages and the date-format arguments of tags.
#include "http/tags/tag_dates.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <string>
#include <string_view>
#include <utility>

#include "data/ml_item.h"
#include "gwlink/gw_link.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_tz.h"

namespace {

// Turns a tag's date argument into a format and a time into text. FormatTagValue resolves the
// argument (a keyword, a quoted text, a resource reference or a relative range) to a format
// string; HTTPMakeDate moves the time from the session's zone to the wanted one; HTTPStrFTime then
// walks the format and writes through Out, taking day, month and AM/PM names from the session's
// resources. TagDateText runs that whole path in one call. MatchDateRange serves the relative
// ranges, and FindListName stands apart, looking up a name by number in a list.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Entries 2 to 8 are the date formats behind the keywords LONG to ABBRTIME; entries 9 and 10 hold
// the day prefixes and suffixes used by %e.
constexpr int32_t kDateFormatList = 7505;
constexpr int32_t kRelativeFormatList = 7506;
constexpr int32_t kMarkList = 7526;

uint32_t ServerZone() { return GWServerTimeZone(); }

// The session's own zone: its login's time-zone preference, else the core server's.
uint32_t SessionZone(CICHTTP& s) {
    int32_t z = s.GetSysProfileNumber(7008);
    return z ? uint32_t(z) : ServerZone();
}

// The output of one format walk.
struct Out {
    char* buffer;
    size_t room;  // bytes for text (the NUL excluded)
    size_t at = 0;
    // Writes text cut to the room left less one byte when it does not fit.
    void Put(const char* text, size_t n) {
        size_t left = room - at;
        // With room 10, at 8 and five bytes to write, left is 2 and one byte is copied. The byte
        // kept back means a cut text does not fill the buffer, so the walk in HTTPStrFTime does
        // not fail at once.
        if (n > left) n = left ? left - 1 : 0;
        memcpy(buffer + at, text, n);
        at += n;
    }
    void Put(const char* text) { Put(text, strlen(text)); }
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[64];
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (n > 0) Put(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
    }
};

void Name(CICHTTP& s, int32_t list, int32_t entry, const char* def, Out& out) {
    char text[256];
    s.GetResString(list, entry, text, sizeof text, 0, def);
    out.Put(text[0] ? text : def);
}
void DayName(CICHTTP& s, bool full, int dow, Out& out) {
    // Days count from 1 for Sunday, hence dow - 1 in the table. The built-in default is the short
    // English name for both lengths.
    if (dow < 1 || dow > 7) return;
    Name(s, full ? 602 : 601, dow, kDayNames[dow - 1], out);
}
void MonthName(CICHTTP& s, bool full, int month, Out& out) {
    if (month < 1 || month > 12) return;
    Name(s, full ? 604 : 603, month, kMonthNames[month - 1], out);
}
int Hour12(int hour) { return hour == 0 ? 12 : hour > 12 ? hour - 12 : hour; }
void Mark(CICHTTP& s, int hour, Out& out) { Name(s, kMarkList, hour < 12 ? 1 : 2, hour < 12 ? "AM" : "PM", out); }

// The entry of a ";"-separated affix list for day: "text=day", else the first entry without "=".
void Affix(CICHTTP& s, int32_t entry, int day, Out& out) {
    char list[4096];
    s.GetResString(kDateFormatList, entry, list, sizeof list, 0, "");
    // With the list st=1;nd=2;rd=3;th day 2 writes nd and day 5 writes th. The entry without a
    // number ends the search at once, so it has to come after the numbered ones. The separators
    // are overwritten in the local copy.
    for (char* e = list; *e;) {
        char* stop = strchr(e, ';');
        if (stop) *stop = 0;
        char* eq = strrchr(e, '=');
        if (!eq) {
            out.Put(e);
            return;
        }
        if (atoi(eq + 1) == day) {
            out.Put(e, size_t(eq - e));
            return;
        }
        if (!stop) break;
        e = stop + 1;
    }
}

void Offset(uint32_t time, uint32_t zone, Out& out) {
    int32_t total = 0;
    ZPGetUTCOffsetFromTZ(ZPSeconds(time), false, zone, &total, nullptr, nullptr);
    unsigned char text[16];
    if (ZPFormatUTCOffset(total, text, sizeof text)) out.Put(reinterpret_cast<const char*>(text + 1), text[0]);
}

// A directive that needs a valid date; false ends the walk.
bool NeedsDate(char d) { return !strchr("%NuwZz", d); }

}  // namespace

bool IsValidDateTimeRec(const ZPDateTimeRec* r) {
    return r && r->year >= 1904 && r->year <= 2039 && r->month >= 1 && r->month <= 12 && r->day >= 0 &&
           r->day <= 31 && r->hour >= 0 && r->hour <= 23 && r->minute >= 0 && r->minute <= 60 && r->second >= 0 &&
           r->second <= 60 && r->dayOfWeek >= 1 && r->dayOfWeek <= 7;
}

int DayOfYear(const ZPDateTimeRec& rec) {
    ZPDateTimeRec first = rec;
    first.month = 1;
    first.day = 1;
    first.hour = first.minute = first.second = 0;
    ZPSeconds a = 0, b = 0;
    if (!ZPDateToSeconds(&rec, &a) || !ZPDateToSeconds(&first, &b)) return 0;
    // Whole days since 1 January at midnight, plus 1 because that day is number 1: 1 February at
    // 15:00 is 31 full days on and gives 32.
    return int((a - b) / 86400) + 1;
}

// The time must already be in zone: the walk converts nothing except at %u, and zone otherwise
// serves only %Z and %z. Returns the length without the NUL. A failure during the walk returns 0
// with an empty buffer, which looks the same as an empty format.
size_t HTTPStrFTime(CICHTTP& s, char* buffer, size_t size, const char* format, uint32_t time, uint32_t zone) {
    if (!buffer || !format || size == 0) {
        ModuleLog(kLogHTTPScript, 5, "Call to HTTPStrFTime with invalid parameter");
        return 0;
    }
    ZPDateTimeRec d{};
    ZPSecondsToDate(ZPSeconds(time), &d);
    bool ok = IsValidDateTimeRec(&d);
    if (zone == 0) zone = ServerZone();
    ModuleLog(kLogHTTPScript, 7, "HTTPStrFTime: time=%X (TZ=%d, OK=%d), format=\"%s\", bufsize=%zu, csOut=%d", time,
              int(zone), int(ok), LogEscapeText(format).c_str(), size, kCPUTF8);
    Out out{buffer, size - 1};
    auto fail = [&]() -> size_t {
        buffer[0] = 0;
        return 0;
    };
    for (const char* p = format; *p; p++) {
        // A full buffer with format still to come fails the whole call and empties the output; a
        // format that ends exactly when the buffer is full passes.
        if (out.at >= out.room) return fail();
        if (*p != '%') {
            buffer[out.at++] = *p;
            continue;
        }
        bool alt = false;
        // %#d is the variant form: 5 instead of 05. p moves onto the # so that p[1] is the letter
        // in both cases.
        if (p[1] == '#') {
            alt = true;
            p++;
        }
        char c = p[1];
        if (!c) {
            ModuleLog(kLogHTTPScript, 1, "HTTPStrFTime - ran out of format string processing %%");
            return fail();
        }
        p++;
        // An invalid date fails only at a directive in this list, so %N and %Z still print, and an
        // unknown letter goes on to the default branch. ok is tested each time because %u can
        // change it.
        if (NeedsDate(c) && strchr("aAbBcdDeHIijmMpPSUWxXyY", c) && !ok) return fail();
        switch (c) {
            case '%': out.Put("%"); break;
            case 'a': DayName(s, false, d.dayOfWeek, out); break;
            case 'A': DayName(s, true, d.dayOfWeek, out); break;
            case 'b': MonthName(s, false, d.month, out); break;
            case 'B': MonthName(s, true, d.month, out); break;
            case 'c':
                // Friday 5 January 2024 at 15:07 gives Fri,5 Jan,24 3:07 PM; the # form takes the
                // full names, pads the parts and adds a four-digit year and seconds.
                DayName(s, alt, d.dayOfWeek, out);
                out.Printf(alt ? ",%02d " : ",%d ", d.day);
                MonthName(s, alt, d.month, out);
                if (alt) out.Printf(",%04d %02d:%02d:%02d ", d.year, Hour12(d.hour), d.minute, d.second);
                else out.Printf(",%d %d:%02d ", d.year % 100, Hour12(d.hour), d.minute);
                Mark(s, d.hour, out);
                break;
            case 'd': out.Printf(alt ? "%d" : "%02d", d.day); break;
            case 'D':
                if (alt) out.Printf("%04d%02d%02d%02d%02d", d.year, d.month, d.day, d.hour, d.minute);
                else out.Printf("%04d%02d%02d", d.year, d.month, d.day);
                break;
            case 'e':
                Affix(s, 9, d.day, out);
                out.Printf(alt ? "%d" : "%02d", d.day);
                Affix(s, 10, d.day, out);
                break;
            case 'H': out.Printf(alt ? "%d" : "%02d", d.hour); break;
            case 'I': out.Printf(alt ? "%d" : "%02d", Hour12(d.hour)); break;
            case 'i': out.Printf("%d", Hour12(d.hour)); break;
            case 'j': out.Printf(alt ? "%d" : "%03d", DayOfYear(d)); break;
            case 'm': out.Printf(alt ? "%d" : "%02d", d.month); break;
            case 'M': out.Printf(alt ? "%d" : "%02d", d.minute); break;
            case 'N':
                // The plain form prints the time as held; the # form counts from the Unix epoch
                // and shows 0 for anything earlier.
                if (alt) out.Printf("%lld", time < kZPUnixEpochSeconds ? 0LL : (long long)(time - kZPUnixEpochSeconds));
                else out.Printf("%lu", (unsigned long)time);
                break;
            case 'p': Mark(s, d.hour, out); break;
            case 'P': out.Put(d.hour < 12 ? "0" : "1"); break;
            case 'S': out.Printf(alt ? "%d" : "%02d", d.second); break;
            case 'u':
                // Takes effect from here on: text already written keeps the old zone, later
                // directives use UTC. d, ok and zone must change along with time, or %H and %Z
                // would disagree; the new zone also makes a second %u do nothing.
                if (zone == kZPTZUTC) {
                    ModuleLog(kLogHTTPScript, 8, "HTTPStrfTime: Output time as UTC ignored, data already in UTC");
                } else {
                    time = uint32_t(ZPConvertTime(ZPSeconds(time), zone, kZPTZUTC));
                    ZPSecondsToDate(ZPSeconds(time), &d);
                    ok = IsValidDateTimeRec(&d);
                    zone = kZPTZUTC;
                    ModuleLog(kLogHTTPScript, 8, "HTTPStrfTime: Output TZ set to UTC (new date value %x, OK=%d)", time,
                              int(ok));
                }
                break;
            case 'U':
            case 'W': out.Printf(alt ? "%d" : "%02d", ZPWeekOfYear(ZPSeconds(time))); break;
            case 'w': out.Printf("%d", alt ? d.dayOfWeek - 1 : d.dayOfWeek); break;
            case 'x':
                out.Printf("%d ", d.day);
                MonthName(s, alt, d.month, out);
                if (alt) out.Printf(",%04d", d.year);
                else out.Printf(",%d", d.year % 100);
                break;
            case 'X':
                if (alt) out.Printf("%02d:%02d:%02d", d.hour, d.minute, d.second);
                else {
                    out.Printf("%02d:%02d:%02d ", Hour12(d.hour), d.minute, d.second);
                    Mark(s, d.hour, out);
                }
                break;
            case 'y': out.Printf(alt ? "%d" : "%02d", d.year % 100); break;
            case 'Y': out.Printf(alt ? "%d" : "%04d", d.year); break;
            case 'Z': Offset(time, zone, out); break;
            case 'z': {
                char names[4096];
                s.GetResIDString(131, names, sizeof names, 0, "");
                unsigned char name[256];
                if (ZPGetTZName(zone, false, name, sizeof name, names[0] ? names : nullptr))
                    out.Put(reinterpret_cast<const char*>(name + 1), name[0]);
                else
                    Offset(time, zone, out);
                break;
            }
            default:
                // An unknown letter is logged and writes nothing, and the walk goes on.
                ModuleLog(kLogHTTPScript, 1, "HTTPStrFTime - unknown format specifier %c",
                          isprint(static_cast<unsigned char>(c)) ? c : '?');
                break;
        }
    }
    if (out.at > out.room) return fail();
    buffer[out.at] = 0;
    ModuleLog(kLogHTTPScript, 7, "HTTPStrFTime - outputting \"%s\" length = %ld", LogEscapeText(buffer).c_str(),
              long(out.at));
    return out.at;
}

size_t HTTPMakeDate(CICHTTP& s, uint32_t time, char* out, size_t size, uint32_t zone, const char* format) {
    // The time is taken to be in the session's zone. A zone of 0 asks for no conversion, and the
    // session's zone is then passed on for %Z and %z.
    uint32_t source = SessionZone(s);
    if (zone) time = uint32_t(ZPConvertTime(ZPSeconds(time), source, zone));
    else zone = source;
    ModuleLog(kLogHTTPScript, 8, "HTTPMakeDate: TZ corrected time=%x, SourceTZ=%d, DestTZ=%d, dateFmt=\"%s\"", time,
              int(source), int(zone), format ? LogEscapeText(format).c_str() : "(null)");
    if (!format || !*format) format = kHTTPDefaultDateFormat;
    return HTTPStrFTime(s, out, size, format, time, zone);
}

const char* TagDateText(CICHTTP& s, uint32_t date, const char* argument, uint32_t zone) {
    char* out = TagResult(s);
    // The number is printed as it came, without zone conversion. Through FormatTagValue NUMBER
    // would become %N, and HTTPMakeDate converts the time before that is printed.
    if (!argument || strcasecmp(argument, "NUMBER") == 0) {
        snprintf(out, kTagResultSize, "%u", unsigned(date));
        return out;
    }
    char format[256] = {};
    FormatTagValue(s, date, argument, format, sizeof format, 0);
    out[0] = 0;
    HTTPMakeDate(s, date, out, kTagResultSize, zone, format);
    return out;
}

namespace {

void CopyFormat(char* out, size_t size, const char* text, size_t n) {
    if (n > size - 1) n = size - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// The seconds of a record with the parts below the unit dropped, in units.
int64_t UnitCount(const ZPDateTimeRec& r, char unit) {
    ZPDateTimeRec c = r;
    int64_t divisor = 1;
    switch (unit) {
        // Counting whole units makes differences follow the calendar rather than elapsed time:
        // 23:50 and 00:10 the next day are one day apart, though only twenty minutes lie between.
        case 'D': case 'd': c.hour = c.minute = c.second = 0; divisor = 86400; break;
        case 'H': case 'I': c.minute = c.second = 0; divisor = 3600; break;
        case 'M': c.second = 0; divisor = 60; break;
        default: break;
    }
    ZPSeconds v = 0;
    if (!ZPDateToSeconds(&c, &v)) return 0;
    return int64_t(v) / divisor;
}

// An optional "-" and digits from p (at most end); no digits read as 0.
int64_t ReadBound(const char*& p, const char* end) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        p++;
    }
    // No digit is read once v has reached 1000000000, so a long run of digits cannot overflow.
    int64_t v = 0;
    while (p < end && isdigit(static_cast<unsigned char>(*p)) && v < 1000000000) v = v * 10 + (*p++ - '0');
    return negative ? -v : v;
}

}  // namespace

bool MatchDateRange(const char* range, size_t length, int32_t difference, const ZPDateTimeRec& now,
                    const ZPDateTimeRec& date) {
    if (!range || length == 0) return false;
    const char* p = range;
    const char* end = range + length;
    // A range is a unit letter, an optional sign and one bound, or two bounds joined by a minus:
    // D-7--1 reads as days from -7 to -1, the past week without today. The past is negative, as
    // each value is date minus now. Case matters: M is minutes, m months.
    char unit = *p++;
    // strchr also finds the closing NUL of its list, so a zero byte needs its own test.
    if (!strchr("DdHIMmYys", unit) || unit == 0) return false;
    char sign = 0;
    if (p < end && (*p == '>' || *p == '<')) sign = *p++;
    // A unit without a bound matches nothing.
    if (p >= end || !(isdigit(static_cast<unsigned char>(*p)) || (*p == '-' && p + 1 < end))) return false;
    int64_t low = ReadBound(p, end), high = low;
    bool isRange = false;
    if (p < end && *p == '-' && p + 1 < end) {
        p++;
        high = ReadBound(p, end);
        // Bounds given the wrong way round are swapped, so D5-2 matches 2 to 5.
        if (high < low) std::swap(low, high);
        isRange = true;
    }
    int64_t value;
    switch (unit) {
        case 's': value = difference; break;
        // Counting months across years keeps the turn of the year from being a jump: December 2023
        // against January 2024 is 24288 - 24289 = -1.
        case 'm': value = (int64_t(date.year) * 12 + date.month) - (int64_t(now.year) * 12 + now.month); break;
        case 'Y': case 'y': value = int64_t(date.year) - now.year; break;
        default: value = UnitCount(date, unit) - UnitCount(now, unit); break;
    }
    if (isRange) return low <= value && value <= high;
    // Both signs include the bound itself, so D>0 also matches today. A range has returned above
    // and ignores the sign.
    if (sign == '>') return value >= low;
    if (sign == '<') return value <= low;
    return value == low;
}

bool FindListName(int32_t number, const char* list, size_t length, char* out, size_t size) {
    if (!list || !out || size == 0) return false;
    if (length == 0) length = strlen(list);
    const char* p = list;
    const char* end = list + length;
    int32_t running = 0;
    while (p < end) {
        // One entry: up to a ";" outside double quotes.
        const char* start = p;
        bool quoted = false;
        while (p < end && (quoted || *p != ';')) {
            if (*p == '"') quoted = !quoted;
            p++;
        }
        std::string_view entry(start, size_t(p - start));
        if (p < end) p++;
        // Empty entries are skipped without using up a number.
        if (entry.empty()) continue;
        // The entry is cut before its = is looked for, so a number beyond the first 63 bytes is
        // not seen and the entry counts by position.
        if (entry.size() > 63) entry = entry.substr(0, 63);
        size_t eq = entry.rfind('=');
        std::string_view name = entry.substr(0, eq);
        if (name.size() > 47) name = name.substr(0, 47);
        // An entry without = takes the number after its predecessor's: in A;B=5;C the numbers are
        // 0, 5 and 6.
        int32_t own = running;
        if (eq != std::string_view::npos) {
            std::string digits(entry.substr(eq + 1, 15));
            own = int32_t(strtol(digits.c_str(), nullptr, 10));
        }
        if (own == number) {
            std::string_view n = name;
            if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
            CopyFormat(out, size, n.data(), n.size());
            return true;
        }
        running = own + 1;
    }
    return false;
}

namespace {

// The resource item (form or resource id, item or field id, property); null when absent.
const HTTPResourceItem* ResourceItem(CICHTTP& s, int32_t t, int32_t i, int32_t k) {
    uint16_t charset = 0;
    const HTTPResourceItem* item = nullptr;
    return s.resources.GetResourceText(0, uint32_t(t), i, k, nullptr, 0, &charset, &item) > 0 ? item : nullptr;
}
int32_t ResourceNumber(CICHTTP& s, int32_t t, int32_t i, int32_t k) {
    const HTTPResourceItem* item = ResourceItem(s, t, i, k);
    return item && item->isNumber ? item->number : 0;
}

// The form of the list object: its own, else that of its item.
uint16_t ListObjectFormID(CICHTTP& s) {
    int16_t objID = s.GetCurrentObjID();
    uint16_t form = s.GetObjectFormID(objID);
    if (form == 0)
        if (const MLItem* own = s.CoreObjectItemOf(objID)) form = own->FormID;
    return form;
}

// Whether the text after a keyword's dot may name the list object's form: empty or a number.
bool NamesOwnForm(const char* rest) { return !*rest || isdigit(static_cast<unsigned char>(*rest)); }

// The format text of a resource reference (T, I, K) as FormatTagValue reads it.
void ResourceFormat(CICHTTP& s, int32_t t, int32_t i, int32_t k, char* out, size_t size) {
    if (k == 91) {
        // A form field's display style: its date style (property 91) and whether it shows the
        // time (property 95) choose an entry of the date-format list.
        bool withTime = ResourceNumber(s, t, i, 95) != 0;
        int32_t style = ResourceNumber(s, t, i, 91);
        // Picks the same entries as the keywords: style 1 gives 3, SHORT, and with the time 7,
        // SHORTTIME. A missing style reads as 0 and gives 4, ABBR, or 8 with the time.
        i = (style == 0 ? 4 : style == 1 ? 3 : 2) + (withTime ? 4 : 0);
        t = kDateFormatList;
        k = 0;
    }
    char text[1024];
    text[0] = 0;
    if (k > 0) {
        // Only a text names a format; a number gives none.
        const HTTPResourceItem* item = ResourceItem(s, t, i, k);
        if (item && !item->isNumber) CopyFormat(text, sizeof text, item->text.data(), item->text.size());
    } else if (i > 0) {
        s.GetResString(t, i, text, sizeof text, 0, "");
    } else if (t > 0) {
        s.GetResIDString(t, text, sizeof text, 0, "");
    }
    CopyFormat(out, size, text, strlen(text));
}

}  // namespace

// Writes a format for HTTPStrFTime, not a finished date; the date itself counts only for RELATIVE.
// An empty result is no error: HTTPMakeDate puts its default format in its place. fieldID is the
// field meant by a bare FORM or a PROP argument.
char* FormatTagValue(CICHTTP& s, uint32_t date, const char* arg, char* out, size_t size, int16_t fieldID) {
    if (!out || size == 0) return nullptr;
    out[0] = 0;
    if (!arg) return out;
    int32_t t = 0, i = 0, k = 0;
    static const char* const kKeywords[] = {"LONG", "SHORT", "ABBR", "TIME", "LONGTIME", "SHORTTIME", "ABBRTIME"};
    if (arg[0] == '"' || arg[0] == '\'') {
        size_t n = strlen(arg);
        // Matching quotes are dropped and the inside is used as a format; an unclosed one is
        // copied with its quote.
        if (n >= 2 && arg[n - 1] == arg[0]) CopyFormat(out, size, arg + 1, n - 2);
        else CopyFormat(out, size, arg, n);
        return out;
    }
    if (strcasecmp(arg, "NUMBER") == 0) {
        CopyFormat(out, size, "%N", 2);
        return out;
    }
    for (int n = 0; n < 7; n++)
        if (strcasecmp(arg, kKeywords[n]) == 0) {
            t = kDateFormatList;
            i = n + 2;
        }
    if (t == 0 && strncasecmp(arg, "LANG.", 5) == 0) {
        // LANG.7505.3 reads list 7505, entry 3. Numbers left out stay 0, which ResourceFormat uses
        // to tell a property, a list entry and a single text apart.
        if (sscanf(arg + 5, "%d.%d.%d", &t, &i, &k) < 1) t = i = k = 0;
    } else if (t == 0 && strncasecmp(arg, "FORM", 4) == 0) {
        uint16_t form = ListObjectFormID(s);
        if (arg[4] == '.') {
            sscanf(arg + 5, "%d.%d", &i, &k);
            if (NamesOwnForm(arg + 5)) t = form;
        } else {
            t = form;
            i = fieldID;
        }
        // Without a property the field's display style is meant: FORM.12 becomes property 91 of
        // field 12.
        if (t != 0 && k == 0) k = 91;
    } else if (t == 0 && strncasecmp(arg, "PROP.", 5) == 0) {
        sscanf(arg + 5, "%d", &k);
        if (NamesOwnForm(arg + 5)) {
            t = ListObjectFormID(s);
            i = fieldID;
        }
    } else if (t == 0 && strncasecmp(arg, "RELATIVE", 8) == 0) {
        int32_t list = arg[8] == '.' ? atoi(arg + 9) : kRelativeFormatList;
        uint32_t now = s.GetServerClock();
        // The subtraction is done unsigned and then read as signed, so a date before now is
        // negative.
        int32_t difference = int32_t(date - now);
        ZPDateTimeRec rn{}, rd{};
        ZPSecondsToDate(ZPSeconds(now), &rn);
        ZPSecondsToDate(ZPSeconds(date), &rd);
        char entry[512];
        int32_t count = s.resources.CountIndStrings(list);
        for (int32_t n = 1; n <= count; n++) {
            uint16_t cs = 0;
            if (s.resources.GetIndString(list, n, entry, sizeof entry, &cs) <= 0) continue;
            // The first colon ends the range, so the format may hold colons: D0:%H:%M gives the
            // range D0 and the format %H:%M. The first matching entry wins, so narrow ranges must
            // come before wide ones.
            char* colon = strchr(entry, ':');
            if (!entry[0] || !colon) continue;
            if (MatchDateRange(entry, size_t(colon - entry), difference, rn, rd)) {
                CopyFormat(out, size, colon + 1, strlen(colon + 1));
                break;
            }
        }
        return out;
    } else if (t == 0) {
        // Any other argument is taken as a format itself, such as %d.%m.
        CopyFormat(out, size, arg, strlen(arg));
        return out;
    }
    ResourceFormat(s, t, i, k, out, size);
    return out;
}
