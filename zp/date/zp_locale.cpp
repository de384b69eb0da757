// Locale texts and collation through ICU.
#include "zp/zp_locale.h"

#include <unicode/coll.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "zp/zp_format.h"

namespace {

// Also guards the override, the resolved name and the cache below. It is not recursive, so code
// holding it must not call the public functions that take it.
std::mutex gLock;          // ICU formatters and collators are not safe for concurrent use
std::string gOverride;     // ZPSetLocaleName
std::string gLocaleName;   // resolved ICU name, "" until first use

// Everything built for one locale. date is indexed by form: 0 short, 1 full, 2 abbreviated; time
// by 0 without and 1 with seconds. Entries may be null when ICU could not create them.
struct Formatters {
    std::unique_ptr<icu::SimpleDateFormat> date[3];
    std::unique_ptr<icu::SimpleDateFormat> time[2];
    std::unique_ptr<icu::Collator> collator;
    bool uses24 = false;
};
// Keyed by resolved locale name. Entries outlive a change of locale, so switching back costs
// nothing; ZPCompareUTF8Text can empty the map.
std::map<std::string, std::unique_ptr<Formatters>> gCache;

std::string ResolveLocaleName() {
    // The override wins over LC_ALL, and that over LANG; an empty variable counts as unset.
    std::string name = gOverride;
    if (name.empty()) {
        const char* v = getenv("LC_ALL");
        if (!v || !*v) v = getenv("LANG");
        name = v ? v : "";
    }
    // Drops encoding and modifier, then unifies the separator: "de-DE.UTF-8" becomes "de_DE".
    name = name.substr(0, name.find_first_of(".@"));
    for (char& c : name)
        if (c == '-') c = '_';
    if (name.empty() || name == "C" || name == "POSIX") name = "en_US";
    return name;
}

// Applies f to every pattern letter run outside quoted literal text.
template <typename F>
icu::UnicodeString MapPatternRuns(const icu::UnicodeString& pat, F f) {
    icu::UnicodeString out;
    bool quoted = false;
    int32_t i = 0, n = pat.length();
    while (i < n) {
        char16_t c = pat.charAt(i);
        // A doubled quote, which stands for a literal one, toggles twice and leaves the state as
        // it was.
        if (c == u'\'') {
            quoted = !quoted;
            out.append(c);
            i++;
            continue;
        }
        bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (quoted || !letter) {
            out.append(c);
            i++;
            continue;
        }
        int32_t j = i;
        while (j < n && pat.charAt(j) == c) j++;
        // f receives the letter and its run length and returns the new length. With the short-date
        // rule, "dd.MM.yy" becomes "dd.MM.y".
        int32_t run = f(c, j - i);
        for (int32_t k = 0; k < run; k++) out.append(c);
        i = j;
    }
    return out;
}

std::unique_ptr<icu::SimpleDateFormat> MakeFormat(const icu::UnicodeString& pattern, const icu::Locale& loc) {
    UErrorCode st = U_ZERO_ERROR;
    auto f = std::make_unique<icu::SimpleDateFormat>(pattern, loc, st);
    if (U_FAILURE(st)) return nullptr;
    // Our seconds are wall-clock time without a zone: format them as if they were UTC.
    f->adoptTimeZone(icu::TimeZone::createTimeZone(u"Etc/UTC"));
    return f;
}

// Gives an empty pattern when the formatter is not a SimpleDateFormat.
icu::UnicodeString PatternOf(icu::DateFormat* f) {
    icu::UnicodeString p;
    if (auto* s = dynamic_cast<icu::SimpleDateFormat*>(f)) s->toPattern(p);
    return p;
}

// The caller must hold gLock, and may use the returned pointer just as long, since the cache can
// be emptied afterwards. The formatters are built on first use of a locale.
Formatters* Get() {
    if (gLocaleName.empty()) gLocaleName = ResolveLocaleName();
    auto& slot = gCache[gLocaleName];
    if (slot) return slot.get();
    auto fm = std::make_unique<Formatters>();
    icu::Locale loc = icu::Locale::createCanonical(gLocaleName.c_str());
    std::unique_ptr<icu::DateFormat> shortDate(icu::DateFormat::createDateInstance(icu::DateFormat::kShort, loc));
    std::unique_ptr<icu::DateFormat> longDate(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, loc));
    std::unique_ptr<icu::DateFormat> shortTime(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, loc));
    std::unique_ptr<icu::DateFormat> mediumTime(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, loc));
    // If one of the four is missing, all date and time entries stay null and FormatWith yields
    // empty text.
    if (shortDate && longDate && shortTime && mediumTime) {
        // The short date with the full year, so that no date text is ambiguous.
        icu::UnicodeString sd = MapPatternRuns(PatternOf(shortDate.get()), [](char16_t c, int32_t run) {
            return (c == u'y' && run == 2) ? 1 : run;
        });
        icu::UnicodeString ld = PatternOf(longDate.get());
        // Cutting long runs to three letters turns full names into abbreviated ones: "EEEE, MMMM
        // d, y" becomes "EEE, MMM d, y".
        icu::UnicodeString ad = MapPatternRuns(ld, [](char16_t, int32_t run) { return run > 3 ? 3 : run; });
        fm->date[0] = MakeFormat(sd, loc);
        fm->date[1] = MakeFormat(ld, loc);
        fm->date[2] = MakeFormat(ad, loc);
        icu::UnicodeString st = PatternOf(shortTime.get());
        fm->time[0] = MakeFormat(st, loc);
        fm->time[1] = MakeFormat(PatternOf(mediumTime.get()), loc);
        // H and k are the 24-hour pattern letters. Quoted text is skipped, because such a letter
        // there is literal.
        bool quoted = false;
        for (int32_t i = 0; i < st.length(); i++) {
            char16_t c = st.charAt(i);
            if (c == u'\'') quoted = !quoted;
            else if (!quoted && (c == u'H' || c == u'k')) fm->uses24 = true;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    fm->collator.reset(icu::Collator::createInstance(loc, status));
    // Without a collator the entry is still cached, and comparisons then report 0.
    if (U_FAILURE(status)) {
        fm->collator.reset();
    } else {
        // Primary strength compares base letters, so case does not count, nor do accents in a
        // locale such as English.
        fm->collator->setStrength(icu::Collator::PRIMARY);
    }
    slot = std::move(fm);
    return slot.get();
}

// Writes at most size - 1 bytes plus a terminator and returns the length without it. A size of 0
// stands for 256, so out must then have that much room.
size_t FormatWith(icu::SimpleDateFormat* f, ZPSeconds s, char* out, size_t size) {
    if (size == 0) size = 256;
    std::string text;
    if (f) {
        icu::UnicodeString u;
        // UDate counts milliseconds since 1970, hence the factor. The formatter runs in UTC, so
        // the wall-clock time comes out unshifted.
        f->format(UDate(double(ZPSecondsToUnix(s)) * 1000.0), u);
        // Plain blanks instead of the narrow no-break space of newer locale data ("3:05 PM").
        u.findAndReplace(icu::UnicodeString(u'\u202F'), icu::UnicodeString(u' '));
        u.toUTF8String(text);
    }
    // n is then moved back while the first dropped byte is a continuation byte. "Mär" with size 3
    // starts at n = 2, inside the "ä", and ends as "M".
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && n < text.size() && (uint8_t(text[n]) & 0xC0) == 0x80) n--;
    memcpy(out, text.data(), n);
    out[n] = 0;
    return n;
}

// Writes a length byte followed by the text, so out needs n + 1 bytes. memmove permits c and out
// to overlap.
void ToPStr(const char* c, size_t n, unsigned char* out) {
    if (n > 255) n = 255;
    memmove(out + 1, c, n);
    out[0] = uint8_t(n);
}

}  // namespace

void ZPSetLocaleName(const char* name) {
    std::lock_guard<std::mutex> g(gLock);
    gOverride = name ? name : "";
    // Clearing the name makes the next use resolve it again. A null or empty name returns to the
    // environment variables.
    gLocaleName.clear();
}

std::string ZPGetLocaleName() {
    std::lock_guard<std::mutex> g(gLock);
    if (gLocaleName.empty()) gLocaleName = ResolveLocaleName();
    return gLocaleName;
}

size_t ZPDateStringN(ZPSeconds s, int form, char* out, size_t size) {
    std::lock_guard<std::mutex> g(gLock);
    // An unknown form falls back to the short date, which keeps the array index in range.
    if (form < 0 || form > 2) form = 0;
    return FormatWith(Get()->date[form].get(), s, out, size);
}

void ZPDateString(ZPSeconds s, int form, unsigned char* out) {
    char buf[256];
    // gLock is not taken here, because ZPDateStringN takes it itself. The buffer of 256 limits the
    // text to 255 bytes, what a length byte can express.
    size_t n = ZPDateStringN(s, form, buf, sizeof buf);
    ToPStr(buf, n, out);
}

size_t ZPTimeStringN(ZPSeconds s, bool withSeconds, char* out, size_t size) {
    std::lock_guard<std::mutex> g(gLock);
    return FormatWith(Get()->time[withSeconds ? 1 : 0].get(), s, out, size);
}

void ZPTimeString(ZPSeconds s, bool withSeconds, unsigned char* out) {
    char buf[256];
    size_t n = ZPTimeStringN(s, withSeconds, buf, sizeof buf);
    ToPStr(buf, n, out);
}

// maxLen counts text bytes without the length byte, so out needs maxLen + 1 bytes.
void ZPDateTimeString(ZPSeconds s, int dateForm, bool withSeconds, unsigned char* out, size_t maxLen) {
    if (maxLen > 255) maxLen = 255;
    std::string text;
    char buf[256];
    auto append = [&](const char* p, size_t n) {
        // The date takes its room first, then the two blanks, then the time; whatever exceeds
        // maxLen is dropped.
        size_t room = maxLen > text.size() ? maxLen - text.size() : 0;
        text.append(p, n < room ? n : room);
    };
    size_t n = ZPDateStringN(s, dateForm, buf, sizeof buf);
    append(buf, n);
    append("  ", 2);
    n = ZPTimeStringN(s, withSeconds, buf, sizeof buf);
    append(buf, n);
    ToPStr(text.data(), text.size(), out);
}

// Offset from UTC in seconds, positive to the east, as it applies now, so it changes with summer
// time. A failed lookup gives 0.
int32_t ZPGetUTCOffset() {
    time_t now = time(nullptr);
    tm lt;
    if (!localtime_r(&now, &lt)) return 0;
    return int32_t(lt.tm_gmtoff);
}

int ZPCompareUTF8Text(const char* a, size_t lenA, const char* b, size_t lenB) {
    std::lock_guard<std::mutex> g(gLock);
    // Two null texts of length 0 are a request to drop all cached formatters and collators. The
    // next use builds them again.
    if (!a && !b && lenA == 0 && lenB == 0) {
        gCache.clear();
        return 0;
    }
    Formatters* f = Get();
    if (!f->collator) return 0;  // no collator: the comparison cannot be made
    UErrorCode st = U_ZERO_ERROR;
    // A null text compares as empty, whatever its length says.
    UCollationResult r = f->collator->compareUTF8(icu::StringPiece(a ? a : "", a ? int32_t(lenA) : 0),
                                                  icu::StringPiece(b ? b : "", b ? int32_t(lenB) : 0), st);
    if (U_FAILURE(st)) return 0;
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// Null strings are passed on as "" rather than null, so this call cannot trigger the emptying of
// the cache.
int ZPCompareUTF8PStr(const unsigned char* a, const unsigned char* b) {
    return ZPCompareUTF8Text(a ? reinterpret_cast<const char*>(a + 1) : "", a ? a[0] : 0,
                             b ? reinterpret_cast<const char*>(b + 1) : "", b ? b[0] : 0);
}

bool ZPUses24HourClock() {
    std::lock_guard<std::mutex> g(gLock);
    return Get()->uses24;
}

void ZPTimeTodayText(unsigned char* out, int hour, int minute) {
    // The day merely carries the time: ZPTimeString shows the time part alone, in the short form
    // of the locale.
    ZPSeconds t = ZPStartOfDay(ZPNow()) + int64_t(hour) * 3600 + int64_t(minute) * 60;
    ZPTimeString(t, false, out);
}

// Returns 1 for null text, 0 for text that is not a time, 2 when rewriting was asked for and done,
// and 3 when the time was accepted otherwise. *hour (0-23) and *minute are set just for 2 and 3.
int ZPParseTime12(unsigned char* text, int* hour, int* minute, bool rewrite, int32_t seconds, int threshold) {
    if (!text) return 1;
    // Asked before anything else, while no lock is held: this call and ZPTimeTodayText further
    // down each take gLock.
    const bool h24 = ZPUses24HourClock();
    bool changed = false, pm = false;
    int h = 0, m = 0;
    // -1 means that the text is to be read. Any other value supplies the time itself, and text
    // then serves as output.
    if (seconds == -1) {
        size_t n = text[0];
        if (n == 0) return 0;
        if (n > 19) n = 19;
        char u[20];
        for (size_t i = 0; i < n; i++) {
            char c = char(text[1 + i]);
            // Letters are put in upper case in the caller's text as well, so the marker tests
            // below need one case.
            u[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
            if (u[i] != c) {
                text[1 + i] = uint8_t(u[i]);
                changed = true;
            }
        }
        size_t i = 0;
        while (i < n && u[i] >= '0' && u[i] <= '9') h = h * 10 + (u[i++] - '0');
        // Minutes are optional and may follow a colon or a dot: "7" is 7:00 and "3.30" is 3:30.
        if (i < n && (u[i] == ':' || u[i] == '.')) {
            i++;
            while (i < n && u[i] >= '0' && u[i] <= '9') m = m * 10 + (u[i++] - '0');
        }
        // With a 12-hour clock, 0:00 is refused, and so is text that does not start with a number.
        if ((h == 0 && m == 0 && !h24) || h > 23 || m > 59) return 0;
        size_t mark = n;
        for (size_t k = 0; k < n; k++) {
            if (u[k] == 'A' || u[k] == 'P') {
                mark = k;
                break;
            }
        }
        if (h24) {
            // A 24-hour locale still honours a marker: "3 PM" gives 15 and "12 AM" gives 0.
            if (mark < n && u[mark] == 'P' && h < 12) h += 12;
            if (mark < n && u[mark] == 'A' && h == 12) h = 0;
            *hour = h;
            *minute = m;
            ZPTimeTodayText(text, h, m);
            return rewrite ? 2 : 3;
        }
        if (mark == n) {
            // Without a marker, hours from 1 up to but excluding threshold count as afternoon.
            // With threshold 7, "3:30" becomes 15:30 while "8:00" stays in the morning.
            pm = h >= 12 || (h != 0 && h < threshold);
            changed = true;
        } else if (mark == n - 1) {
            // A lone A or P at the end is enough; changed is set so that the full marker gets
            // written out.
            pm = u[mark] == 'P';
            changed = true;
        } else if (u[mark + 1] == 'M' && mark + 2 == n) {
            pm = u[mark] == 'P';
            // A complete marker needs no rewriting, except for hour 0, which is shown as 12.
            if (h == 0) changed = true;
        } else {
            return 0;
        }
        if (h >= 13) {
            // Hours from 13 contradict AM but agree with PM: "15:00 PM" is accepted and rewritten
            // as "3:00 PM".
            if (!pm) return 0;
            changed = true;
        } else if (h == 12 && !pm) {
            // 12 AM is midnight, hour 0. 12 PM matches none of these branches and stays 12.
            h = 0;
        } else if (h < 12 && pm) {
            h += 12;
        }
    } else {
        // Seconds since midnight: 55800 gives hour 15 and minute 30, written as "3:30 PM" below.
        h = seconds / 3600;
        m = seconds % 3600 / 60;
        if (h24) {
            *hour = h;
            *minute = m;
            ZPTimeTodayText(text, h, m);
            return rewrite ? 2 : 3;
        }
        pm = h >= 12;
        changed = true;
    }
    *hour = h;
    *minute = m;
    if (!rewrite || !changed) return 3;
    char buf[32];
    int len;
    if (h == 12) len = ZPSNPrintf(buf, sizeof buf, "12:%02d PM", m);
    else if (h > 12) len = ZPSNPrintf(buf, sizeof buf, "%d:%02d PM", h - 12, m);
    else if (h >= 1) len = ZPSNPrintf(buf, sizeof buf, "%d:%02d AM", h, m);
    else len = ZPSNPrintf(buf, sizeof buf, "12:%02d AM", m);
    ToPStr(buf, size_t(len), text);
    return 2;
}

namespace {

char gUserLocaleName[256];
// The name is worked out once per process; later changes to the environment or calls to
// ZPSetLocaleName do not affect it.
std::once_flag gUserLocaleOnce;

// "de_DE.UTF-8@euro" -> "de-DE"; "en-US" for C, POSIX, an empty or unusable name.
void FillUserLocaleName() {
    const char* v = getenv("LC_ALL");
    if (!v || !*v) v = getenv("LC_MESSAGES");
    if (!v || !*v) v = getenv("LANG");
    // The default is stored first, so each early return below leaves a usable name.
    strcpy(gUserLocaleName, "en-US");
    if (!v || !*v) return;
    // Zero filling keeps both parts terminated, as the loops copy at most 8 characters.
    char lang[16] = {}, country[16] = {};
    size_t i = 0, n = 0;
    while (v[i] && ((v[i] >= 'a' && v[i] <= 'z') || (v[i] >= 'A' && v[i] <= 'Z')) && n < 8) lang[n++] = v[i++];
    // A language has two or three letters and must be followed by an underscore. "C" and "POSIX"
    // fail here and keep the default.
    if (n < 2 || n > 3 || v[i] != '_') return;
    ++i;
    n = 0;
    while (v[i] && ((v[i] >= 'A' && v[i] <= 'Z') || (v[i] >= 'a' && v[i] <= 'z') || (v[i] >= '0' && v[i] <= '9')) && n < 8)
        country[n++] = v[i++];
    // The country part may contain digits, so "es_419" gives "es-419". After it the name must end
    // or go on with an encoding or modifier.
    if (n < 2 || n > 3 || (v[i] && v[i] != '.' && v[i] != '@')) return;
    snprintf(gUserLocaleName, sizeof gUserLocaleName, "%s-%s", lang, country);
}

}  // namespace

void GetUserLocaleName(char* out, uint32_t max) {
    if (!out) return;
    // Threads arriving during the first call wait until the name is filled in; afterwards it is
    // just read.
    std::call_once(gUserLocaleOnce, FillUserLocaleName);
    size_t n = strlen(gUserLocaleName);
    // max does not count the terminator, so out needs room for max + 1 bytes.
    if (n > max) n = max;
    memcpy(out, gUserLocaleName, n);
    out[n] = 0;
}
