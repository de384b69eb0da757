// Time zones: parser of the zone data text, transitions per zone, conversions and names.
#include "zp/zp_tz.h"
#include "zp/zp_endian.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "zp/zp_console.h"
#include "zp/zp_numtext.h"
#include "zp/zp_task.h"
#include "zp_date_res.h"

namespace {

constexpr uint32_t kHeaderMagic = 0xBAADF00D;
// Zone lines that ended before this year are dropped by the parser, and ZPTZBuildTransitions
// starts its walk here, so times before it read with the first transition.
constexpr int kFirstYear = 1995;
// The Gregorian calendar repeats itself every 400 years, weekdays included.
constexpr ZPSeconds kCycle = 146097LL * kZPSecondsPerDay;

// ---- Console output of parse errors ------------------------------------------------------------

void ReportParseError(const std::string& msg) { ZPConsolePrintf("TZDataParser: %s\r\n", msg.c_str()); }

// ---- Calendar helpers on day numbers since 1904 --------------------------------------------------

int64_t DayOfMonthStart(int year, int month) {
    ZPDateTimeRec r{int16_t(year), int16_t(month), 1, 0, 0, 0, 0};
    ZPSeconds s;
    if (!ZPDateToSeconds(&r, &s)) return -1;
    return s / kZPSecondsPerDay;
}

// Day 0 gives 6 and day 2 gives 1, so Sunday is 1 and Saturday 7, the numbering of the weekday
// keywords.
int WeekdayOfDay(int64_t day) { return int((day + 5) % 7) + 1; }  // 1904-01-01 was a Friday

int YearOf(ZPSeconds s) {
    ZPDateTimeRec r;
    ZPSecondsToDate(s, &r);
    return r.year;
}

ZPSeconds StartOfYear(int year) {
    if (year > 9999) return kZPSecondsMax;
    int64_t d = DayOfMonthStart(year, 1);
    return d < 0 ? 0 : d * kZPSecondsPerDay;
}

// Local seconds of a rule or UNTIL moment, adjusted from its time type to wall-clock time with the
// offsets in force before it. kZPSecondsNone when the moment cannot be built.
ZPSeconds ZPTZRuleTime(int year, int month, const TZDaySpec& spec, int hour, int minute, int second, int32_t type,
                   int32_t stdOffset, int32_t save) {
    // Month 0 stands for January, as day 0 below stands for the 1st, so that an UNTIL may give
    // just a year.
    if (month == 0) month = 1;
    if (year == 0 || year < 1904 || year > 9999 || month < 1 || month > 12) return kZPSecondsNone;
    int64_t first = DayOfMonthStart(year, month);
    if (first < 0) return kZPSecondsNone;
    int64_t day;
    int wd = spec.weekday;
    switch (spec.kind) {
        case 0:
            day = first + (spec.weekOrDay == 0 ? 1 : spec.weekOrDay) - 1;
            break;
        case 1:
            // A positive week n starts its search at day 7n - 6, and 0 asks for the last such
            // weekday of the month. With a month ending on Tuesday (3) and Sunday (1) wanted, the
            // last branch goes back (3 - 1 + 7) % 7 = 2 days.
            if (spec.weekOrDay > 0) {
                int64_t base = first + 7 * int64_t(spec.weekOrDay) - 7;
                day = base + (wd - WeekdayOfDay(base) + 7) % 7;
            } else {
                int64_t last = first + ZPDaysInMonth(month, year) - 1;
                day = last - (WeekdayOfDay(last) - wd + 7) % 7;
            }
            break;
        case 2: {
            int64_t base = first + spec.weekOrDay - 1;
            // The 7 added keeps the remainder from going negative. For Sunday on or after the 8th
            // with the 8th a Wednesday, (1 - 4 + 7) % 7 = 4 leads to the 12th.
            day = base + (wd - WeekdayOfDay(base) + 7) % 7;
            break;
        }
        case 3: {
            int64_t base = first + spec.weekOrDay - 1;
            day = base - (WeekdayOfDay(base) - wd + 7) % 7;
            break;
        }
        default:
            return kZPSecondsNone;
    }
    ZPSeconds t = day * kZPSecondsPerDay + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
    // Standard time lacks the saving and universal time lacks both offsets, so they are added to
    // reach the wall clock: 01:00 universal with a standard offset of 3600 and no saving is 02:00.
    if (type == kTZStandardTime) t += save;
    else if (type == kTZUniversalTime) t += int64_t(stdOffset) + save;
    if (t < 0 || t > kZPSecondsMax - kZPSecondsPerDay) return kZPSecondsNone;
    return t;
}

ZPSeconds RuleTimeIn(const TZRule& r, int year, int32_t stdOffset, int32_t save) {
    return ZPTZRuleTime(year, r.inMonth, r.on, r.atHour, r.atMinute, 0, r.atType, stdOffset, save);
}

// ---- Tables ------------------------------------------------------------------------------------

struct ZoneEntry {
    TZZone pub;
    // Set with release order after transitions, periodic and tailBase are filled under gLock;
    // readers that see it true need no lock.
    std::atomic<bool> computed{false};
    std::vector<TZTransition> transitions;
    bool periodic = false;   // the last line repeats its rules for ever
    ZPSeconds tailBase = 0;  // from here on the transitions repeat every kCycle
};

// What one load produced. Transitions point into rules and lines, so neither vector may grow or
// move once the tables are in use; zones are held by pointer because callers and the lookup cache
// keep their addresses.
struct Tables {
    std::vector<TZRule> rules;
    std::vector<TZZoneLine> lines;
    std::vector<std::unique_ptr<ZoneEntry>> zones;
    uint32_t dataVersion = 0;
    uint64_t generation = 0;
};

// Guards the replacement of gTables and the computing of transitions. It is not recursive, so
// Get() has to be called before it is taken.
std::mutex gLock;
std::atomic<Tables*> gTables{nullptr};
std::atomic<uint64_t> gGeneration{1};
std::atomic<bool> gLoading{false};
std::mutex gErrorLock;
std::string gLastError;

void SetLastError(const std::string& msg) {
    std::lock_guard<std::mutex> g(gErrorLock);
    gLastError = msg;
}

// Yields to other tasks when running as a task of the kernel (the loading of the zone data
// shares the processor); does nothing elsewhere.
bool InTask() { return ZPTaskCurrent() != nullptr; }

// ---- Tokenizer ---------------------------------------------------------------------------------

enum Sym {
    kSymEnd = 0,
    kSymComment = 1,
    kSymRule = 2,
    kSymNumber = 3,
    kSymColon = 4,
    kSymWord = 5,
    kSymMonth = 6,
    kSymWeekday = 7,
    kSymFirst = 8,
    kSymLast = 9,
    kSymCompare = 10,
    kSymZone = 11,
    kSymLink = 12,
    kSymLineEnd = 13,
    kSymMin = 14,
    kSymMax = 15,
    kSymOnly = 16,
};

struct Keyword {
    const char* text;
    Sym sym;
    int index;
    bool bounded;  // needs a word boundary after it
};

// Lexer::Next takes the first entry that matches, so "\r\n" stands before "\r" to count as one
// line end. Entries without a boundary may run into the next word: "lastSun" becomes last and Sun.
const std::vector<Keyword>& Keywords() {
    static const std::vector<Keyword> k = [] {
        std::vector<Keyword> v = {{"#", kSymComment, 0, false}, {"Rule", kSymRule, 0, true},
                                  {"Zone", kSymZone, 0, true},  {":", kSymColon, 0, false},
                                  {"first", kSymFirst, 0, false}, {"last", kSymLast, 0, false},
                                  {">=", kSymCompare, 0, true}, {"<=", kSymCompare, 1, true},
                                  {">", kSymCompare, 2, true},  {"<", kSymCompare, 3, true}};
        static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                            "Saturday", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December",
                                              "Jan",     "Feb",      "Mar",       "Apr",     "May",      "Jun",
                                              "Jul",     "Aug",      "Sep",       "Oct",     "Nov",      "Dec"};
        for (int i = 0; i < 14; i++) v.push_back({kDays[i], kSymWeekday, i % 7 + 1, true});
        for (int i = 0; i < 24; i++) v.push_back({kMonths[i], kSymMonth, i % 12 + 1, true});
        v.push_back({"\r\n", kSymLineEnd, 0, false});
        v.push_back({"\r", kSymLineEnd, 0, false});
        v.push_back({"\n", kSymLineEnd, 0, false});
        v.push_back({"Link", kSymLink, 0, true});
        v.push_back({"only", kSymOnly, 0, true});
        v.push_back({"min", kSymMin, 0, true});
        v.push_back({"max", kSymMax, 0, true});
        return v;
    }();
    return k;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Token {
    Sym sym = kSymEnd;
    std::string text;
    int64_t number = 0;
    // Kept apart from number because "-0:30" has the number 0, which cannot carry the sign.
    bool negative = false;
    int index = 0;
};

// Holds one token of lookahead, read by the constructor already, so Cur() is valid at once. At the
// end of the text Next() leaves kSymEnd, however often it is called. The text is not copied and
// must outlive the lexer.
class Lexer {
public:
    Lexer(const char* p, const char* end) : p_(p), end_(end) { Next(); }
    const Token& Cur() const { return cur_; }
    size_t Remaining() const { return size_t(end_ - p_); }

    void Next() {
        cur_ = Token{};
        while (p_ < end_ && IsBlank(*p_)) p_++;
        if (p_ >= end_) return;
        size_t left = size_t(end_ - p_);
        for (const Keyword& k : Keywords()) {
            if (k.text[0] != *p_) continue;
            size_t n = strlen(k.text);
            if (n > left || memcmp(p_, k.text, n) != 0) continue;
            if (k.bounded && n < left) {
                char next = p_[n];
                // A bounded keyword must be followed by a space or by the other class of
                // character: "Sun" matches in "Sun>=8" but not in "Sundown", which becomes a word.
                if (!IsSpace(next) && IsAlnum(k.text[0]) == IsAlnum(next)) continue;
            }
            cur_.sym = k.sym;
            cur_.text = k.text;
            cur_.index = k.index;
            p_ += n;
            if (k.sym == kSymComment) {
                while (p_ < end_ && *p_ != '\r' && *p_ != '\n') p_++;
            }
            return;
        }
        const char* q = p_;
        bool neg = false;
        // A minus sign belongs to a number if a digit follows; a lone "-" falls through to a word,
        // which the parser reads as no rules or no type.
        if (*q == '-' && q + 1 < end_ && q[1] >= '0' && q[1] <= '9') {
            neg = true;
            q++;
        }
        if (q < end_ && *q >= '0' && *q <= '9') {
            int64_t v = 0;
            while (q < end_ && *q >= '0' && *q <= '9') {
                if (v < 100000000) v = v * 10 + (*q - '0');
                q++;
            }
            cur_.sym = kSymNumber;
            cur_.number = neg ? -v : v;
            cur_.negative = neg;
            cur_.text.assign(p_, q);
            p_ = q;
            return;
        }
        while (q < end_ && !IsSpace(*q)) q++;
        cur_.sym = kSymWord;
        cur_.text.assign(p_, size_t(q - p_) > 255 ? 255 : size_t(q - p_));
        p_ = q;
    }

private:
    const char* p_;
    const char* end_;
    Token cur_;
};

// ---- Parser ------------------------------------------------------------------------------------

struct ParseStop {};

// Descends through the grammar with one token in hand and appends to the tables as it goes. A
// failure throws ParseStop, caught in Run, so the nested readers need no error returns; the rules
// and lines added before it stay in the tables.
class TZDataParser {
public:
    TZDataParser(Lexer& lx, Tables& t) : lx_(lx), t_(t) {}

    // True when the text was parsed to its end.
    bool Run() {
        try {
            size_t mark = lx_.Remaining();
            while (lx_.Cur().sym != kSymEnd) {
                // Share the processor every 5120 bytes of text.
                if (lx_.Remaining() < mark) {
                    if (InTask()) ZPTaskYield();
                    // The next threshold is what is left, rounded down to a multiple of 5120: with
                    // 11900 bytes left it becomes 10240.
                    mark = lx_.Remaining() / 5120 * 5120;
                }
                Sym s = lx_.Cur().sym;
                if (s == kSymComment || s == kSymLineEnd) {
                    lx_.Next();
                } else if (s == kSymRule) {
                    lx_.Next();
                    ParseRule();
                } else if (s == kSymZone) {
                    lx_.Next();
                    ParseZone();
                } else {
                    Expect(kSymLink);
                    Expect(kSymWord);
                    Expect(kSymWord);
                }
            }
        } catch (const ParseStop&) {
            return false;
        }
        return true;
    }

private:
    [[noreturn]] void Fail(const std::string& msg) {
        SetLastError(msg);
        ReportParseError(msg);
        throw ParseStop{};
    }

    // The token is consumed on a match alone, so callers can try one symbol after another.
    bool Accept(Sym s, Token* out = nullptr) {
        if (lx_.Cur().sym != s) return false;
        if (out) *out = lx_.Cur();
        lx_.Next();
        return true;
    }

    Token Expect(Sym s) {
        Token t;
        if (Accept(s, &t)) return t;
        // A text that ends too early is recorded but, unlike the errors going through Fail, not
        // printed.
        if (lx_.Cur().sym == kSymEnd) {
            SetLastError("unexpected end of the zone data");
            throw ParseStop{};
        }
        char buf[128];
        snprintf(buf, sizeof buf, "Parse failed, bad grammar.  Expected symbol type %d, encountered symbol type %d.",
                 int(s), int(lx_.Cur().sym));
        Fail(buf);
    }

    // Hours, optionally ":" minutes and ":" seconds; minutes and seconds take the hour's sign.
    int32_t TimeValue() {
        Token h = Expect(kSymNumber);
        // The sign comes from the flag, so "-3:30" gives -10800 - 1800 = -12600 and "-0:30" gives
        // -1800.
        int64_t sign = h.negative ? -1 : 1;
        int64_t v = h.number * 3600;
        if (Accept(kSymColon)) {
            v += sign * Expect(kSymNumber).number * 60;
            if (Accept(kSymColon)) v += sign * Expect(kSymNumber).number;
        }
        return int32_t(v);
    }

    int32_t TimeType() {
        Token w;
        // With no letter the time is on the wall clock. A word here must be a single letter, as in
        // "2:00s", which the lexer splits after the last digit.
        if (!Accept(kSymWord, &w)) return kTZWallTime;
        if (w.text.size() != 1) Fail("Bad time option length");
        switch (w.text[0]) {
            case 'g':
            case 'u':
            case 'z':
                return kTZUniversalTime;
            case 's':
                return kTZStandardTime;
            case 'w':
                return kTZWallTime;
            default:
                Fail("Unknown time option");
        }
    }

    // Returns false with nothing consumed when no day follows; ParseRule treats that as an error,
    // ParseZone as an UNTIL that ends with its month.
    bool DaySpec(TZDaySpec* d) {
        Token t;
        if (Accept(kSymNumber, &t)) {
            d->kind = 0;
            d->weekOrDay = int32_t(t.number);
            d->weekday = 1;
            return true;
        }
        if (Accept(kSymFirst) || lx_.Cur().sym == kSymLast) {
            bool last = Accept(kSymLast);
            d->kind = 1;
            d->weekOrDay = last ? 0 : 1;
            d->weekday = Expect(kSymWeekday).index;
            return true;
        }
        if (Accept(kSymWeekday, &t)) {
            d->weekday = t.index;
            int cmp = Expect(kSymCompare).index;
            int64_t n = Expect(kSymNumber).number;
            // The exact day: "Sunday>=8" is the first Sunday on or after the 8th, "Sat<=30" the last
            // Saturday on or before the 30th; ">" and "<" move the bound by one day.
            d->kind = (cmp == 0 || cmp == 2) ? 2 : 3;
            // "Sun>7" is stored as on or after the 8th and "Sun<8" as on or before the 7th, so
            // ZPTZRuleTime needs just the two inclusive kinds.
            d->weekOrDay = int32_t(cmp == 2 ? n + 1 : (cmp == 3 ? n - 1 : n));
            return true;
        }
        return false;
    }

    void ParseRule() {
        TZRule r;
        r.name = Expect(kSymWord).text;
        Token t;
        if (Accept(kSymNumber, &t)) {
            r.fromYear = int16_t(t.number);
        } else {
            Expect(kSymMin);
            // Year 0 means open: no first year here, no last year for "max" below.
            // ZPTZBuildTransitions tests toYear for it.
            r.fromYear = 0;
        }
        if (Accept(kSymNumber, &t)) {
            r.toYear = int16_t(t.number);
        } else if (Accept(kSymOnly)) {
            r.toYear = r.fromYear;
        } else {
            Expect(kSymMax);
            r.toYear = 0;
        }
        r.type = Expect(kSymWord).text;
        if (r.type != "-") Fail("Rule.Type is too complex to process.");
        r.inMonth = int16_t(Expect(kSymMonth).index);
        if (!DaySpec(&r.on)) Fail("Grammar error: Expected day or week relative");
        r.atHour = int16_t(Expect(kSymNumber).number);
        Expect(kSymColon);
        r.atMinute = int16_t(Expect(kSymNumber).number);
        r.atType = TimeType();
        Token sh = Expect(kSymNumber);
        r.saveHours = int32_t(sh.number);
        if (Accept(kSymColon)) {
            int32_t m = int32_t(Expect(kSymNumber).number);
            r.saveMinutes = sh.negative ? -m : m;
        }
        if (Accept(kSymWord, &t) || Accept(kSymNumber, &t)) {
            r.letter = t.text;
        } else {
            Expect(kSymWord);
        }
        // Rules of one name stay together: after the last of the name, or at the front.
        auto& v = t_.rules;
        if (!v.empty() && v.back().name == r.name) {  // the usual case: rules of a name come together
            v.push_back(std::move(r));
            return;
        }
        auto last = std::find_if(v.rbegin(), v.rend(), [&](const TZRule& x) { return x.name == r.name; });
        // base() of the reverse iterator is the place just past the rule found, so rules of a name
        // keep the order of the text, which decides between two rules at the same moment.
        v.insert(last == v.rend() ? v.begin() : last.base(), std::move(r));
    }

    // Reads a zone with its continuation lines: a line with an UNTIL is followed by another that
    // takes over at that moment, and the first without one ends the zone. A text that stops after
    // an UNTIL therefore fails.
    void ParseZone() {
        std::string name = Expect(kSymWord).text;
        for (;;) {
            TZZoneLine z;
            z.zoneName = name;
            z.gmtOffset = TimeValue();
            Token t;
            if (Accept(kSymWord, &t)) {
                if (t.text != "-") {
                    z.hasRules = true;
                    z.ruleName = t.text;
                }
            } else if (lx_.Cur().sym == kSymNumber) {
                z.fixedSave = TimeValue();
            } else {
                Expect(kSymWord);
            }
            if (Accept(kSymWord, &t)) {
                z.format = t.text;
            } else {
                z.format = Expect(kSymNumber).text;
                Token slash;
                if (lx_.Cur().sym == kSymWord && lx_.Cur().text == "/") {
                    Accept(kSymWord);
                    z.format += "/" + Expect(kSymNumber).text;
                }
            }
            bool hasUntil = false;
            if (Accept(kSymNumber, &t)) {
                hasUntil = true;
                z.untilYear = int16_t(t.number);
                Token m;
                if (Accept(kSymMonth, &m)) {
                    z.untilMonth = int16_t(m.index);
                    if (DaySpec(&z.untilDay)) {
                        Token h;
                        if (Accept(kSymNumber, &h)) {
                            z.untilHour = int16_t(h.number);
                            Expect(kSymColon);
                            z.untilMinute = int16_t(Expect(kSymNumber).number);
                            if (Accept(kSymColon)) z.untilSecond = int16_t(Expect(kSymNumber).number);
                            z.untilType = TimeType();
                        }
                    }
                }
            }
            // Only what is in force from 1995 on is kept.
            if (!hasUntil || z.untilYear >= kFirstYear) {
                auto& v = t_.lines;
                if (!v.empty() && v.back().zoneName == name) {
                    v.push_back(std::move(z));
                } else {
                    auto last = std::find_if(v.rbegin(), v.rend(),
                                             [&](const TZZoneLine& x) { return x.zoneName == name; });
                    v.insert(last == v.rend() ? v.begin() : last.base(), std::move(z));
                }
            }
            while (lx_.Cur().sym == kSymComment || lx_.Cur().sym == kSymLineEnd) lx_.Next();
            if (!hasUntil) break;
        }
    }

    Lexer& lx_;
    Tables& t_;
};

// ---- Loading -----------------------------------------------------------------------------------

void AddZoneList(Tables& t, const char* list, size_t len) {
    const char* p = list;
    const char* end = list + len;
    unsigned char pname[256];
    int32_t number = 0;
    // The first entry with an id becomes its primary one; later entries with the same id serve as
    // further names, found by ZPTZFindByName but passed over by FindEntry and ZPTZListIds.
    std::unordered_set<ZPTZId> seen;
    while (ZPNameListNext(&p, end, pname, &number)) {
        std::string name;
        for (int i = 1; i <= pname[0]; i++)
            if (pname[i] >= 0x20 && pname[i] != 0x7F) name += char(pname[i]);
        if (name.empty()) continue;
        auto e = std::make_unique<ZoneEntry>();
        e->pub.id = ZPTZId(number);
        e->pub.name = name;
        e->pub.primary = seen.insert(e->pub.id).second;
        t.zones.push_back(std::move(e));
    }
}

// Gives the caller tables that nobody else sees yet. After a parse error they hold what was read
// up to it, and parsedAll receives false.
Tables* BuildTables(const char* text, size_t textLen, const char* list, size_t listLen, bool* parsedAll) {
    auto* t = new Tables;
    SetLastError("");
    bool ok = true;
    if (text) {
        Lexer lx(text, text + textLen);
        TZDataParser ps(lx, *t);
        ok = ps.Run();
    }
    if (list) AddZoneList(*t, list, listLen);
    // Shrinking may move the elements, so it has to come before any transition points at them.
    t->rules.shrink_to_fit();
    t->lines.shrink_to_fit();
    // The first tables get 2, so the initial generation 0 in the cache of FindEntry does not match
    // them.
    t->generation = gGeneration.fetch_add(1) + 1;
    if (parsedAll) *parsedAll = ok;
    return t;
}

// The header ZPTZ 98: magic, format 1, data version (big-endian words); 0 when not valid.
uint32_t HeaderVersion(const std::string& h) {
    if (h.size() < 12) return 0;
    auto be = [&](size_t o) { return ZPGetBE32(reinterpret_cast<const uint8_t*>(h.data()) + o); };
    if (be(0) != kHeaderMagic || be(4) != 1) return 0;
    return be(8);
}

Tables* LoadTables() {
    // A resource file of the chain overrides the program's own zone data only with a newer version.
    const ZPFourCC type = ZPMakeFourCC("ZPTZ");
    std::string chainHeader, ownHeader, text, list;
    uint32_t chainVersion = 0, ownVersion = 0;
    if (zpdate::ResourceData(type, 98, &chainHeader)) chainVersion = HeaderVersion(chainHeader);
    if (zpdate::BuiltinResourceData(type, 98, &ownHeader)) ownVersion = HeaderVersion(ownHeader);
    // On equal versions the program's own data is used. Text and list are then both asked of the
    // source chosen here, so that they belong together.
    bool fromChain = chainVersion != 0 && ownVersion < chainVersion;
    auto fetch = fromChain ? zpdate::ResourceData : zpdate::BuiltinResourceData;
    bool haveText = fetch(type, 100, &text);
    if (InTask()) (void)ZPTaskLimitIO(-1);
    bool haveList = fetch(type, 99, &list);
    if (InTask()) (void)ZPTaskLimitIO(-1);
    Tables* t = BuildTables(haveText ? text.data() : nullptr, text.size(), haveList ? list.data() : nullptr,
                            list.size(), nullptr);
    t->dataVersion = std::max(chainVersion, ownVersion);
    return t;
}

// Publishes loaded tables unless others were published meanwhile.
void Publish(Tables* t) {
    std::lock_guard<std::mutex> g(gLock);
    Tables* expected = nullptr;
    if (!gTables.compare_exchange_strong(expected, t, std::memory_order_acq_rel)) delete t;
}

Tables* Get() {
    for (;;) {
        Tables* t = gTables.load(std::memory_order_acquire);
        if (t) return t;
        bool expected = false;
        if (gLoading.compare_exchange_strong(expected, true)) {
            Publish(LoadTables());
            gLoading.store(false);
            continue;
        }
        // Another caller is loading. A task waits a tick at a time; anyone else (a thread, or the
        // kernel's mainline, which must not wait for a task) loads a copy of its own.
        if (InTask()) {
            ZPTaskYieldTicks(1, false);
        } else {
            Publish(LoadTables());
        }
    }
}

// ---- Transitions -------------------------------------------------------------------------------

void AddTransition(std::vector<TZTransition>& v, const TZTransition& tr) {
    auto it = std::lower_bound(v.begin(), v.end(), tr.time,
                               [](const TZTransition& a, ZPSeconds t) { return a.time < t; });
    if (it != v.begin()) {
        const TZTransition& prev = *(it - 1);
        // A transition that changes neither offset nor saving against its predecessor is left out,
        // since the clocks do not move.
        if (prev.stdOffset == tr.stdOffset && prev.save == tr.save) return;
    }
    v.insert(it, tr);
}

// Walks the zone's lines in order from kFirstYear and, within a line, repeatedly picks the
// earliest rule application still ahead. T is the wall-clock moment reached and Y its year; stdOff
// and save are the offsets in force there. A final pass derives the UTC and local starting points.
// Runs under gLock, once per entry.
void ZPTZBuildTransitions(const Tables& t, ZoneEntry& z) {
    std::vector<const TZZoneLine*> lines;
    for (const TZZoneLine& l : t.lines)
        if (l.zoneName == z.pub.name) lines.push_back(&l);
    auto runOf = [&](const std::string& name) {
        std::vector<const TZRule*> run;
        for (const TZRule& r : t.rules)
            if (r.name == name) run.push_back(&r);
        return run;
    };

    // How far to compute: the rules of the last line repeat from year S on; past S + 400 the
    // transitions are those of 400 years earlier shifted by one calendar cycle.
    ZPSeconds horizon = kZPSecondsMax;
    if (!lines.empty() && lines.back()->hasRules && lines.back()->untilYear == 0) {
        int s = kFirstYear;
        if (lines.size() > 1) s = std::max(s, lines[lines.size() - 2]->untilYear + 1);
        bool periodic = false;
        for (const TZRule* r : runOf(lines.back()->ruleName)) {
            if (r->toYear == 0) {
                periodic = true;
                s = std::max(s, int(r->fromYear));
            } else {
                s = std::max(s, r->toYear + 1);
            }
        }
        // With s = 2007 the tail starts at 2008 and transitions are computed up to 2409, a year
        // beyond one full cycle, so a lookup moved into the first cycle finds them present. Years
        // past 9999 cannot be built, hence the limit.
        if (periodic && s + 402 <= 9999) {
            z.periodic = true;
            z.tailBase = StartOfYear(s + 1);
            horizon = StartOfYear(s + 402);
        } else {
            horizon = StartOfYear(std::min(s + 1, 9999));
        }
    }

    std::vector<TZTransition>& out = z.transitions;
    ZPSeconds T = StartOfYear(kFirstYear);
    int Y = kFirstYear;
    int32_t stdOff = 0, save = 0;
    ZPSeconds until = 0;
    for (const TZZoneLine* L : lines) {
        // The line before has no end, so nothing can follow it.
        if (until == kZPSecondsNone) break;
        stdOff = L->gmtOffset;
        // The UNTIL moment on this line's clocks, from its time type and the saving then in force.
        auto untilAt = [&](int32_t curSave) {
            if (!L->untilYear) return kZPSecondsNone;
            return ZPTZRuleTime(L->untilYear, L->untilMonth, L->untilDay, L->untilHour, L->untilMinute, L->untilSecond,
                            L->untilType, stdOff, curSave);
        };
        if (L->hasRules) {
            std::vector<const TZRule*> run = runOf(L->ruleName);
            const ZPSeconds start = T;
            // The saving in force when the line begins: the latest rule application before it. A rule
            // that has not applied yet (v = 0) does not count: without any, there is no saving.
            ZPSeconds best = 0;
            const TZRule* bestRule = nullptr;
            for (const TZRule* r : run) {
                ZPSeconds v = 0;
                // A rule that has ended counts with its last year. One in force counts with this
                // year, or with the year before if this year's date is still ahead: at the start
                // of 1995 an October rule counts with October 1994, provided it began by then.
                if (r->toYear && r->toYear < Y) {
                    v = RuleTimeIn(*r, r->toYear, stdOff, save);
                } else if (Y >= r->fromYear) {
                    v = RuleTimeIn(*r, Y, stdOff, save);
                    if (v != kZPSecondsNone && v > T)
                        v = r->fromYear < Y ? RuleTimeIn(*r, Y - 1, stdOff, save) : 0;
                }
                // A rule due exactly at T is left to the loop below, which can put it in place of
                // the line's first transition.
                if (v != kZPSecondsNone && v < T && v > best) {
                    best = v;
                    bestRule = r;
                }
            }
            save = bestRule ? bestRule->Save() : 0;
            // The line's first transition goes in before the rules' own, so that a rule that
            // restores the previous line's offsets is not taken for a repetition of them.
            size_t before = out.size();
            AddTransition(out, TZTransition{start, stdOff, save, L, nullptr});
            bool pendingKept = out.size() > before;
            for (;;) {
                // Worked out anew each round, because an UNTIL in standard or universal time falls
                // on another wall-clock time once the saving has changed.
                ZPSeconds limit = std::min(untilAt(save), horizon);
                const TZRule* chosen = nullptr;
                for (const TZRule* r : run) {
                    if (r->toYear && r->toYear < Y) continue;
                    ZPSeconds c;
                    if (Y < r->fromYear) {
                        c = RuleTimeIn(*r, r->fromYear, stdOff, save);
                    } else {
                        c = RuleTimeIn(*r, Y, stdOff, save);
                        if (c < T) c = (r->toYear && Y >= r->toYear) ? kZPSecondsNone : RuleTimeIn(*r, Y + 1, stdOff, save);
                    }
                    if (c < T) continue;  // only moments still ahead (odd AT times could land behind)
                    // Strictly earlier wins, so of two rules at one moment the first in the text
                    // is taken, and a rule due at the UNTIL moment is left to the next line.
                    if (c < limit) {
                        chosen = r;
                        limit = c;
                    }
                }
                if (!chosen) break;
                save = chosen->Save();
                TZTransition tr{limit, stdOff, save, L, chosen};
                // A rule due at the very start replaces the line's first transition instead of
                // adding a second at the same time. If that transition was dropped as a
                // repetition, there is nothing to replace.
                if (limit == start && pendingKept) {
                    auto it = std::find_if(out.begin(), out.end(), [&](const TZTransition& x) { return x.time == start; });
                    if (it != out.end()) *it = tr;
                } else {
                    AddTransition(out, tr);
                }
                // Moves past the moment just handled so that the walk advances. A rule in standard
                // or universal time that turns on a saving of 3600 may come up once more, 3600
                // later on the wall clock, and AddTransition then drops it as a repetition.
                T = limit + 1;
                Y = YearOf(T);
            }
        } else {
            save = L->fixedSave;
            AddTransition(out, TZTransition{T, stdOff, save, L, nullptr});
        }
        until = untilAt(save);
        if (until != kZPSecondsNone) {
            T = until;
            Y = YearOf(T);
        }
    }
    // Starting points: the UTC instant of each change, and the first local time read with it: the
    // change's time less the daylight saving in force before it, that is the change's moment on the
    // standard-time clocks of the period before. A local time in an hour that is repeated or skipped
    // is read by that rule alike for every kind of change (saving going on or off, a negative
    // saving, a new standard offset), and stored local times keep the meaning they were written with.
    for (size_t i = 0; i < out.size(); i++) {
        TZTransition& tr = out[i];
        const TZTransition& p = i ? out[i - 1] : tr;  // the first uses its own values
        // With a standard offset of 3600, a change at 02:00 with no saving before it starts at
        // 01:00 UTC and local 02:00. One at 03:00 with a saving of 3600 before it also starts at
        // 01:00 UTC and local 02:00, so the repeated hour reads as the later period.
        tr.utcStart = tr.time - p.stdOffset - p.save;
        tr.localStart = tr.time - p.save;
    }
    out.shrink_to_fit();
}

// ---- Zone lookup -------------------------------------------------------------------------------

ZoneEntry* FindEntry(Tables* t, ZPTZId id) {
    // A small cache of recently found zones in front of the linear search (per thread, so no lock).
    thread_local struct {
        uint64_t generation = 0;
        ZPTZId id[4] = {};
        ZoneEntry* zone[4] = {};
    } cache;
    // New tables mean that the cached pointers lead into old ones, so a change of generation
    // empties the cache.
    if (cache.generation != t->generation) {
        cache = {};
        cache.generation = t->generation;
    }
    for (int i = 0; i < 4; i++) {
        // The pointer test keeps an unused slot, whose id is 0, from matching id 0.
        if (cache.zone[i] && cache.id[i] == id) return cache.zone[i];
    }
    for (auto& z : t->zones) {
        if (z->pub.primary && z->pub.id == id) {
            memmove(&cache.id[1], &cache.id[0], 3 * sizeof cache.id[0]);
            memmove(&cache.zone[1], &cache.zone[0], 3 * sizeof cache.zone[0]);
            cache.id[0] = id;
            cache.zone[0] = z.get();
            return z.get();
        }
    }
    return nullptr;
}

// Computes transitions at the first request for a zone. The flag is tested once without the lock
// and again under it, because another caller may have finished the work while this one waited.
ZoneEntry* ComputedEntry(ZPTZId id) {
    Tables* t = Get();
    ZoneEntry* z = FindEntry(t, id);
    if (!z) return nullptr;
    if (!z->computed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(gLock);
        if (!z->computed.load(std::memory_order_relaxed)) {
            ZPTZBuildTransitions(*t, *z);
            z->computed.store(true, std::memory_order_release);
        }
    }
    return z;
}

// The low byte is a signed count of quarter hours: 0x16 is 22 and gives 19800 seconds, 0xF0 is -16
// and gives -14400.
int32_t FixedOffset(ZPTZId id) { return int32_t(int8_t(id & 0xFF)) * 900; }

}  // namespace

int32_t TZRule::Save() const {
    int32_t h = saveHours;
    return h * 3600 + saveMinutes * 60;
}

// ---- Public operations -------------------------------------------------------------------------

void ZPTZLoad() { (void)Get(); }

// Pointers handed out by ZPTZFindById and ZPTZTransitions end with the tables. The next lookup
// loads the zone data again through Get().
void ZPTZDispose() {
    std::lock_guard<std::mutex> g(gLock);
    delete gTables.exchange(nullptr);
}

// Replaces the current tables even when parsing stops early, with what was read until then; the
// result tells whether the text was read to its end. A null text counts as read.
bool ZPTZLoadText(const char* zoneText, size_t zoneTextLen, const char* zoneList, size_t zoneListLen) {
    bool ok = false;
    Tables* t = BuildTables(zoneText, zoneTextLen, zoneList, zoneListLen, &ok);  // may yield: no lock held
    std::lock_guard<std::mutex> g(gLock);
    delete gTables.exchange(t);
    return ok;
}

std::string ZPTZLastParseError() {
    std::lock_guard<std::mutex> g(gErrorLock);
    return gLastError;
}

uint32_t ZPTZDataVersion() { return Get()->dataVersion; }

ZPTZId ZPTZFindByName(const char* name) {
    if (!name) return 0;
    Tables* t = Get();
    for (auto& z : t->zones)
        if (z->pub.name == name) return z->pub.id;
    return 0;
}

ZPTZId ZPTZFindByName(const unsigned char* pname) {
    if (!pname) return 0;
    return ZPTZFindByName(std::string(reinterpret_cast<const char*>(pname + 1), pname[0]).c_str());
}

const TZZone* ZPTZFindById(ZPTZId id) {
    ZoneEntry* z = FindEntry(Get(), id);
    return z ? &z->pub : nullptr;
}

std::vector<ZPTZId> ZPTZListIds() {
    std::vector<ZPTZId> ids;
    for (auto& z : Get()->zones)
        if (z->pub.primary && !ZPIsFixedOffsetTZ(z->pub.id)) ids.push_back(z->pub.id);
    return ids;
}

// The upper 16 bits mark an id that carries its offset in itself; such ids need no table.
bool ZPIsFixedOffsetTZ(ZPTZId id) { return (id >> 16) == 0x0ACE; }

bool ZPIsValidTZ(ZPTZId id) { return id == 0 || ZPIsFixedOffsetTZ(id) || ZPTZFindById(id) != nullptr; }

const std::vector<TZTransition>* ZPTZTransitions(ZPTZId id) {
    if (id == 0 || ZPIsFixedOffsetTZ(id)) return nullptr;
    ZoneEntry* z = ComputedEntry(id);
    return z ? &z->transitions : nullptr;
}

bool ZPGetTZRule(ZPTZId id, ZPSeconds t, bool isUTC, TZTransition* out, int32_t* position) {
    if (id == 0 || ZPIsFixedOffsetTZ(id)) return false;
    ZoneEntry* z = ComputedEntry(id);
    if (!z || z->transitions.empty()) return false;
    const auto& v = z->transitions;
    // Past the computed years the rules repeat with the calendar.
    ZPSeconds shift = 0;
    // For t two and a half cycles past tailBase the shift is two cycles, so q falls in the first
    // cycle after tailBase, where the transitions are computed; the times returned are moved
    // forward by the same shift.
    if (z->periodic && t >= z->tailBase + kCycle) shift = (t - z->tailBase) / kCycle * kCycle;
    ZPSeconds q = t - shift;
    auto it = isUTC ? std::upper_bound(v.begin(), v.end(), q,
                                       [](ZPSeconds x, const TZTransition& a) { return x < a.utcStart; })
                    : std::upper_bound(v.begin(), v.end(), q,
                                       [](ZPSeconds x, const TZTransition& a) { return x < a.localStart; });
    size_t idx = it == v.begin() ? 0 : size_t(it - v.begin()) - 1;
    if (out) {
        *out = v[idx];
        out->time += shift;
        out->utcStart += shift;
        out->localStart += shift;
    }
    // Counted from the end: the last computed transition is 1 and the first is v.size().
    if (position) *position = int32_t(v.size() - idx);
    return true;
}

// The outputs may be null; on failure those given are set to 0, so a caller that ignores the
// result works with no offset.
bool ZPGetUTCOffsetFromTZ(ZPSeconds t, bool isUTC, ZPTZId id, int32_t* total, int32_t* standard, int32_t* daylight) {
    int32_t s = 0, d = 0;
    bool ok = false;
    if (ZPIsFixedOffsetTZ(id)) {
        s = FixedOffset(id);
        ok = true;
    } else if (id != 0) {
        TZTransition tr;
        if (ZPGetTZRule(id, t, isUTC, &tr, nullptr)) {
            s = tr.stdOffset;
            d = tr.save;
            ok = true;
        }
    }
    if (total) *total = s + d;
    if (standard) *standard = s;
    if (daylight) *daylight = d;
    return ok;
}

int32_t ZPGetTZOffsetAt(ZPSeconds local, ZPTZId id) {
    int32_t total = 0;
    (void)ZPGetUTCOffsetFromTZ(local, false, id, &total, nullptr, nullptr);
    return total;
}

ZPSeconds ZPConvertTime(ZPSeconds t, ZPTZId from, ZPTZId to) {
    constexpr ZPSeconds kEdge = 3 * kZPSecondsPerDay;
    // Two fixed offsets shift a time by at most 2 * 128 * 900 = 230400 seconds, less than the
    // three days kept free at both ends. Times nearer to an end come back unchanged, as do those
    // with zone 0.
    if (from == 0 || to == 0 || t < kEdge || t > kZPSecondsMax - kEdge) return t;
    int32_t offFrom, offTo;
    if (!ZPGetUTCOffsetFromTZ(t, false, from, &offFrom, nullptr, nullptr)) return t;
    // offFrom is looked up by local time and offTo by UTC; mixing the two would pick the wrong
    // period near a change.
    ZPSeconds utc = t - offFrom;
    if (!ZPGetUTCOffsetFromTZ(utc, true, to, &offTo, nullptr, nullptr)) return t;
    return utc + offTo;
}

ZPSeconds ZPAdjustTimeInZone(ZPSeconds t, int64_t delta, ZPTZId zone, ZPTZId other, bool add) {
    ZPSeconds x = ZPConvertTime(t, zone, other);
    x = ZPAddSecondsClamped(x, delta, add);
    return ZPConvertTime(x, other, zone);
}

// Adding in UTC counts elapsed seconds: noon plus 86400 across a change that moves clocks forward
// an hour gives 13:00 on the next day.
ZPSeconds ZPAdjustTime(ZPSeconds t, int64_t delta, ZPTZId zone, bool add) {
    return ZPAdjustTimeInZone(t, delta, zone, kZPTZUTC, add);
}

// Elapsed seconds without sign: midnight to midnight over a day that loses an hour gives 82800.
int64_t ZPTimeDiff(ZPSeconds t1, ZPSeconds t2, ZPTZId id) {
    int64_t d = ZPConvertTime(t1, id, kZPTZUTC) - ZPConvertTime(t2, id, kZPTZUTC);
    return d < 0 ? -d : d;
}

size_t ZPFormatISO8601UTC(ZPSeconds local, ZPTZId id, char* out, size_t size) {
    if (!out || size < 21) return 0;
    ZPDateTimeRec r;
    ZPSecondsToDate(ZPConvertTime(local, id, kZPTZUTC), &r);
    int n = snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02dZ", r.year, r.month, r.day, r.hour, r.minute, r.second);
    return n < 0 ? 0 : size_t(n);
}

bool ZPFormatUTCOffset(int32_t offset, unsigned char* out, size_t size) {
    if (!out || size < 7) return false;
    int64_t a = offset < 0 ? -int64_t(offset) : offset;
    char buf[16];
    // An offset of -12600 becomes "-0330"; seconds beyond the full minute are dropped.
    int n = snprintf(buf, sizeof buf, "%c%02d%02d", offset >= 0 ? '+' : '-', int(a / 3600 % 24), int(a / 60 % 60));
    size_t len = std::min(size_t(n), size - 2);
    memcpy(out + 1, buf, len);
    out[0] = uint8_t(len);
    return true;
}

bool ZPGetTZName(ZPTZId id, bool offsetOnly, unsigned char* out, size_t size, const char* list, size_t listLen) {
    if (!out || !ZPIsValidTZ(id)) return false;
    // A name from the list can take 255 bytes with its length byte, and ZPNameListFindNumber gets
    // no size, so smaller buffers go straight to the offset text.
    if (!offsetOnly && size >= 255) {
        std::string res;
        const char* text = list;
        size_t len = listLen;
        if (text && len == 0) len = strlen(text);
        if (!text && zpdate::StringResource(131, &res)) {
            text = res.data();
            len = res.size();
        }
        if (text && ZPNameListFindNumber(int32_t(id), text, len, out, nullptr)) return true;
    }
    int32_t total;
    ZPSeconds now = ZPNow();
    // The offset is the one in force now, so the text of a zone with daylight saving changes over
    // the year.
    if (!ZPGetUTCOffsetFromTZ(now, false, id, &total, nullptr, nullptr)) return false;
    return ZPFormatUTCOffset(total, out, size);
}

// Falls back to the other form: an id whose offset cannot be found may still have a name in the
// list.
bool ZPGetTZNameEither(ZPTZId id, bool offsetOnly, unsigned char* out, size_t size, const char* list, size_t listLen) {
    return ZPGetTZName(id, offsetOnly, out, size, list, listLen) || ZPGetTZName(id, !offsetOnly, out, size, list, listLen);
}
