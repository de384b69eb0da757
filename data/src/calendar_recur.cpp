// Repeat patterns of calendar entries on the 32-bit local date-times of the store.
#include "data/calendar_recur.h"

#include <algorithm>

#include "zp/zp_date.h"
#include "zp/zp_tz.h"

namespace {

constexpr uint32_t kDay = 86400;
constexpr uint32_t kWeek = 7 * kDay;
constexpr uint32_t kNone = kCalNoTime;
// Steps of the day-by-day walks before a walk gives up (a weekly mask needs at most 7 days, plus
// the skipped weeks, per occurrence).
constexpr int kWalkCap = 64;
// Months searched for an n-th weekday of a custom monthly or yearly series.
constexpr int kMonthSearchCap = 12 * 200;
// Last year a month or year step may reach, and the year month arithmetic may not reach.
constexpr int kLastStepYear = 2038;
constexpr int kMonthLimitYear = 2040;

uint32_t Clamp32(ZPSeconds s) {
    if (s <= 0) return 0;
    if (s >= ZPSeconds(kNone)) return kNone;
    return static_cast<uint32_t>(s);
}

uint32_t Add(uint32_t a, uint64_t b) {
    uint64_t s = uint64_t(a) + b;
    return s >= kNone ? kNone : static_cast<uint32_t>(s);
}

ZPDateTimeRec Rec(uint32_t t) {
    ZPDateTimeRec r;
    ZPSecondsToDate(ZPSeconds(t), &r);
    return r;
}

uint32_t FromRec(const ZPDateTimeRec& r) {
    ZPSeconds s = 0;
    if (!ZPDateToSeconds(&r, &s)) return kNone;
    return s >= ZPSeconds(kNone) ? kNone : Clamp32(s);
}

uint32_t Midnight(uint32_t t) { return t - t % kDay; }
uint32_t TimeOfDay(uint32_t t) { return t % kDay; }
int Weekday(uint32_t t) { return ZPDayOfWeek(ZPSeconds(t)); }

bool NextMonth(ZPDateTimeRec* r) {
    if (r->month >= 12 && r->year + 1 > kLastStepYear) return false;
    return ZPNextMonth(r);
}

bool NextYear(ZPDateTimeRec* r) {
    if (r->year + 1 > kLastStepYear) return false;
    return ZPNextYear(r);
}

// k months on, the day of month set back to day and clamped; false when the year reaches 2040.
bool AddMonths(ZPDateTimeRec* r, int64_t k, int day) {
    if (k < 0) return false;
    int64_t months = int64_t(r->month - 1) + k % 12;
    int64_t year = int64_t(r->year) + k / 12 + months / 12;
    if (year >= kMonthLimitYear) return false;
    r->year = static_cast<int16_t>(year);
    r->month = static_cast<int16_t>(months % 12 + 1);
    r->day = static_cast<int16_t>(day);
    ZPClampDay(r);
    return true;
}

// Smallest multiple of b greater than a, or kNone when it leaves the 32 bits.
uint64_t RoundUp(uint64_t a, uint64_t b) { return (a / b + 1) * b; }

// The week of month of a day: 1-4, or 0 ("last") within the month's last seven days.
int WeekOfMonth(const ZPDateTimeRec& r) {
    if (r.day > ZPDaysInMonth(r.month, r.year) - 7) return 0;
    return (r.day - 1) / 7 + 1;
}

uint32_t NthWeekday(int year, int month, int week, int weekday, uint32_t timeOfDay) {
    if (year > kLastStepYear + 1) return kNone;
    ZPSeconds s = ZPNthWeekday(year, month, week, weekday, int(timeOfDay / 3600), int(timeOfDay / 60 % 60),
                               int(timeOfDay % 60));
    if (s == kZPSecondsNone) return kNone;
    return Clamp32(s);
}

bool InMask(int32_t mask, int weekday) { return (mask >> (weekday - 1)) & 1; }

int32_t Interval(const CalendarEntryInfo& info) { return info.interval < 1 ? 1 : info.interval; }

// Months per step of the month-based kinds; 0 for the others.
int64_t MonthsPerStep(const CalendarEntryInfo& info) {
    switch (info.repeatType) {
    case kRepeatMonthly: return 1;
    case kRepeatBimonthly: return 2;
    case kRepeatQuarterly: return 3;
    case kRepeatCustomMonthly: return Interval(info);
    case kRepeatCustomYearly: return 12 * int64_t(Interval(info));
    default: return 0;
    }
}

// The fixed step of the kinds that repeat after a fixed number of seconds; 0 for the others.
uint64_t FixedStep(const CalendarEntryInfo& info) {
    uint64_t n = uint64_t(Interval(info));
    switch (info.repeatType) {
    case kRepeatDaily: return kDay;
    case kRepeatWeekly: return kWeek;
    case kRepeatBiweekly: return 2 * uint64_t(kWeek);
    case kRepeatCustomDaily: return info.repeatOption == 0 ? n * kDay : 0;
    case kRepeatCustomWeekly: return info.repeatOption == 0 ? n * kWeek : 0;
    case kRepeatMinutely: return n * 60;
    case kRepeatHourly: return n * 3600;
    default: return 0;
    }
}

// Weekday series: the next Monday to Friday after the day of t (or t's own day when its
// occurrence lies after t).
uint32_t NextWeekday(uint32_t t, uint32_t timeOfDay) {
    uint32_t c = Add(Midnight(t), timeOfDay);
    int w = Weekday(t);
    if (w == 1) c = Add(c, kDay);
    else if (w == 7) c = Add(c, 2 * kDay);
    if (c != kNone && c <= t) c = Add(c, w == 6 ? 3 * kDay : kDay);
    return c;
}

uint32_t NextWeekendDay(uint32_t t, uint32_t timeOfDay) {
    uint32_t c = Add(Midnight(t), timeOfDay);
    int w = Weekday(t);
    if (w >= 2 && w <= 6) c = Add(c, uint32_t(7 - w) * kDay);
    if (c != kNone && c <= t) c = Add(c, Weekday(c) == 1 ? 6 * kDay : kDay);
    return c;
}

}  // namespace

uint32_t CalConvertTime(uint32_t t, uint32_t from, uint32_t to) {
    if (t == kNone || from == to) return t;
    return Clamp32(ZPConvertTime(ZPSeconds(t), from, to));
}

uint32_t CalAdjustTime(uint32_t t, uint32_t delta, uint32_t zone, bool add) {
    if (t == kNone) return kNone;
    return Clamp32(ZPAdjustTime(ZPSeconds(t), int64_t(delta), zone, add));
}

uint32_t CalTimeDiff(uint32_t a, uint32_t b, uint32_t zone) {
    int64_t d = ZPTimeDiff(ZPSeconds(a), ZPSeconds(b), zone);
    return d >= int64_t(kNone) ? kNone : static_cast<uint32_t>(d);
}

bool IsCalendarSubtype(uint8_t subtype) { return subtype == 21 || subtype == 22 || subtype == 23 || subtype == 28; }

void NormaliseCalendarEntry(CalendarEntryInfo* info, uint32_t storageZone, uint8_t containerSubtype) {
    if (!info->toDo && IsCalendarSubtype(containerSubtype)) return;
    if (info->start == 0) info->start = 1;
    if (info->duration == 0) {
        info->duration = CalTimeDiff(info->start, kNone, storageZone);
        info->repeatType = kRepeatNone;
    }
    info->busy = 10;
}

void ToEntryZone(CalendarEntryInfo* info, uint32_t storageZone) {
    if (info->zone == 0) info->zone = storageZone;
    info->start = CalConvertTime(info->start, storageZone, info->zone);
    if (info->repeatEnd) info->repeatEnd = CalConvertTime(info->repeatEnd, storageZone, info->zone);
    if (info->completed) info->completed = CalConvertTime(info->completed, storageZone, info->zone);
}

uint32_t SeriesEnd(uint32_t repeatEnd, uint32_t start, uint8_t repeatType) {
    if (repeatEnd == 0) return kNone;
    if (repeatEnd < start) return start;
    if (repeatType == kRepeatMinutely || repeatType == kRepeatHourly) return repeatEnd;
    return Add(Midnight(repeatEnd), kDay - 1);
}

uint32_t NextOccurrenceAfter(const CalendarEntryInfo& info, uint32_t t) {
    const uint32_t start = info.start;
    if (t < start) return start;
    const ZPDateTimeRec S = Rec(start);
    const ZPDateTimeRec T = Rec(t);
    const uint32_t tod = TimeOfDay(start);
    const int64_t n = Interval(info);
    const int32_t o = info.repeatOption;
    uint32_t c = kNone;
    uint8_t type = info.repeatType;
    // The custom daily kinds that walk weekdays or weekends.
    if (type == kRepeatCustomDaily && o == 1) type = kRepeatWeekdays;
    else if (type == kRepeatCustomDaily && o == 2) type = kRepeatWeekends;

    if (uint64_t step = FixedStep(info); step && type != kRepeatWeekdays && type != kRepeatWeekends) {
        uint64_t k = RoundUp(uint64_t(t - start), step);
        c = Add(start, k);
    } else if (type == kRepeatMonthly || type == kRepeatYearly) {
        ZPDateTimeRec r = S;
        r.year = T.year;
        if (type == kRepeatMonthly) r.month = T.month;
        ZPClampDay(&r);
        c = FromRec(r);
        if (c != kNone && c <= t) {
            bool ok = type == kRepeatMonthly ? NextMonth(&r) : NextYear(&r);
            r.day = S.day;
            ZPClampDay(&r);
            c = ok ? FromRec(r) : kNone;
        }
    } else if (type == kRepeatBimonthly || type == kRepeatQuarterly ||
               ((type == kRepeatCustomMonthly || type == kRepeatCustomYearly) && o != 1)) {
        int64_t m = MonthsPerStep(info);
        int64_t k = int64_t(T.month) + 12 * int64_t(T.year - S.year) - S.month;
        if (k > 0) k--;
        k = int64_t(RoundUp(uint64_t(k), uint64_t(m)));
        ZPDateTimeRec r = S;
        if (AddMonths(&r, k, S.day)) {
            c = FromRec(r);
            if (c != kNone && c <= t) c = AddMonths(&r, m, S.day) ? FromRec(r) : kNone;
        }
    } else if (type == kRepeatWeekdays) {
        c = NextWeekday(t, tod);
    } else if (type == kRepeatWeekends) {
        c = NextWeekendDay(t, tod);
    } else if (type == kRepeatMonthSameWeekday) {
        int week = WeekOfMonth(S);
        c = NthWeekday(T.year, T.month, week, S.dayOfWeek, tod);
        if (c != kNone && c <= t) {
            ZPDateTimeRec r = T;
            r.day = 1;
            c = NextMonth(&r) ? NthWeekday(r.year, r.month, week, S.dayOfWeek, tod) : kNone;
        }
    } else if ((type == kRepeatCustomMonthly || type == kRepeatCustomYearly) && o == 1) {
        int64_t m = MonthsPerStep(info);
        int week = WeekOfMonth(S);
        ZPDateTimeRec r = T;
        r.day = 1;
        bool ok = true;
        if (r.year == S.year && r.month == S.month) ok = NextMonth(&r);
        for (int i = 0; ok && i < kMonthSearchCap; i++) {
            int64_t distance = int64_t(r.month) + 12 * int64_t(r.year - S.year) - S.month;
            if (distance % m == 0) {
                uint32_t x = NthWeekday(r.year, r.month, week, S.dayOfWeek, tod);
                if (x == kNone) break;
                if (x > t) {
                    c = x;
                    break;
                }
            }
            ok = NextMonth(&r);
        }
    } else if (type == kRepeatCustomWeekly && (o & 0x7F)) {
        // Weeks of the series begin on Sunday: blocks of n weeks from the Sunday of the start's
        // week, as the enumeration below walks them.
        uint64_t block = uint64_t(n) * kWeek;
        uint64_t back = uint64_t(S.dayOfWeek - 1) * kDay;
        uint64_t week0 = Midnight(start) >= back ? Midnight(start) - back : 0;
        uint64_t k = (uint64_t(t) - week0) / block;
        if (k > 0) k--;
        uint64_t base = week0 + k * block;
        for (int blocks = 0; blocks < 3 && c == kNone; blocks++, base += block) {
            for (uint32_t d = 0; d < 7; d++) {
                uint64_t occ = base + uint64_t(d) * kDay + tod;
                if (occ >= kNone) return kNone;
                if (InMask(o, int(d) + 1) && occ > t && occ > start) {
                    c = static_cast<uint32_t>(occ);
                    break;
                }
            }
        }
    } else {
        return kNone;
    }
    if (c == kNone || c <= t || c <= start) return kNone;
    if (c > SeriesEnd(info.repeatEnd, start, info.repeatType)) return kNone;
    return c;
}

int32_t ForEachOccurrence(const CalendarEntryInfo& info, uint32_t z, uint32_t D, uint32_t R0, uint32_t R1,
                          uint32_t displayStart, uint32_t L, int32_t maxOccurrences, const OccurrenceSink& sink,
                          bool* capped) {
    if (capped) *capped = false;
    const uint32_t seriesEnd = SeriesEnd(info.repeatEnd, info.start, info.repeatType);
    const uint32_t R0z = CalConvertTime(R0, D, z);
    if (displayStart > R1) return 0;
    if (seriesEnd != kNone && Add(seriesEnd, info.duration) < R0z) return 0;
    uint32_t r = CalAdjustTime(CalAdjustTime(R0z, info.duration, z, false), 1, z, false);
    uint32_t first = NextOccurrenceAfter(info, r);
    if (first == kNone || first < r) return 0;
    const uint32_t E = CalConvertTime(R1, D, z);

    const ZPDateTimeRec S = Rec(info.start);
    const int dayOfMonth = S.day;
    // The n-th weekday kinds keep the week of month and weekday of the series' own start, so the
    // series is the same whatever window it is walked from.
    const int weekOfMonth = WeekOfMonth(S);
    const int nthWeekday = S.dayOfWeek;
    const int64_t n = Interval(info);
    const int32_t o = info.repeatOption;
    const int64_t months = MonthsPerStep(info);
    ZPDateTimeRec rec = Rec(first);
    int w = rec.dayOfWeek;
    int counter = w;
    const uint32_t tod = TimeOfDay(info.start);

    auto weekdayStep = [&](uint32_t cur) {
        uint32_t days = w < 6 ? 1 : uint32_t(9 - w);
        w = w < 6 ? w + 1 : 2;
        return Add(cur, uint64_t(days) * kDay);
    };
    auto weekendStep = [&](uint32_t cur) {
        uint32_t days = w == 1 ? 6 : w == 7 ? 1 : uint32_t(7 - w);
        w = w == 7 ? 1 : 7;
        return Add(cur, uint64_t(days) * kDay);
    };
    auto monthSteps = [&](int64_t count, bool nth) -> uint32_t {
        for (int64_t i = 0; i < count; i++) {
            if (!nth) rec.day = static_cast<int16_t>(dayOfMonth);
            else rec.day = 1;
            if (!NextMonth(&rec)) return 0;
        }
        if (nth) return NthWeekday(rec.year, rec.month, weekOfMonth, nthWeekday, tod);
        rec.day = static_cast<int16_t>(dayOfMonth);
        ZPClampDay(&rec);
        return FromRec(rec);
    };

    int32_t given = 0;
    int64_t steps = 0;
    // Every step moves forward by at least a minute; the bound stops a walk that would not.
    const int64_t stepCap = int64_t(maxOccurrences) * 4 + 1024;
    uint32_t cur = first;
    while (cur < E && cur <= seriesEnd) {
        if (++steps > stepCap) break;
        uint32_t next = kNone;
        bool ends = false;  // a failing month or year step ends the whole enumeration after cur
        switch (info.repeatType) {
        case kRepeatDaily: next = Add(cur, kDay); break;
        case kRepeatWeekly: next = Add(cur, kWeek); break;
        case kRepeatBiweekly: next = Add(cur, 2 * uint64_t(kWeek)); break;
        case kRepeatMonthly: case kRepeatBimonthly: case kRepeatQuarterly:
            next = monthSteps(months, false);
            if (next == 0) ends = true;
            break;
        case kRepeatYearly:
            rec.day = static_cast<int16_t>(dayOfMonth);
            if (!NextYear(&rec)) {
                ends = true;
                break;
            }
            ZPClampDay(&rec);
            next = FromRec(rec);
            break;
        case kRepeatWeekdays: next = weekdayStep(cur); break;
        case kRepeatWeekends: next = weekendStep(cur); break;
        case kRepeatMonthSameWeekday:
            next = monthSteps(1, true);
            if (next == 0) ends = true;
            break;
        case kRepeatCustomDaily:
            if (o == 0) next = Add(cur, uint64_t(n) * kDay);
            else if (o == 1) next = weekdayStep(cur);
            else if (o == 2) next = weekendStep(cur);
            break;
        case kRepeatCustomWeekly:
            if (o == 0) {
                next = Add(cur, uint64_t(n) * kWeek);
            } else if (o & 0x7F) {
                uint32_t x = cur;
                for (int i = 0; i < kWalkCap && x != kNone; i++) {
                    if (counter >= 7) {
                        counter = 0;
                        x = Add(x, uint64_t(n - 1) * kWeek);
                    }
                    x = Add(x, kDay);
                    counter++;
                    w = w % 7 + 1;
                    if (InMask(o, w)) {
                        next = x;
                        break;
                    }
                }
            }
            // A mask without any weekday has no further occurrence.
            break;
        case kRepeatCustomMonthly: case kRepeatCustomYearly:
            next = monthSteps(months, o == 1);
            if (next == 0) ends = true;
            break;
        case kRepeatMinutely: next = Add(cur, uint64_t(n) * 60); break;
        case kRepeatHourly: next = Add(cur, uint64_t(n) * 3600); break;
        default: break;
        }
        if (ends || next < cur) next = kNone;
        if (next == cur) next = kNone;
        uint32_t length = L;
        bool skip = false;
        // The next occurrence exists when it starts by the series end (which it may reach exactly).
        if (next <= seriesEnd && next != kNone) {
            if (next - cur < L) length = next - cur;
            // One that ends where the window begins does not reach into it.
            skip = cur < R0z && Add(cur, length) <= R0z;
        }
        if (!skip) {
            if (given >= maxOccurrences) {
                if (capped) *capped = true;
                break;
            }
            given++;
            if (!sink(CalConvertTime(cur, z, D), length)) break;
        }
        if (ends) break;
        cur = next;
    }
    return given;
}

bool EntryOccursIn(const CalendarEntryInfo& given, uint32_t a, uint32_t b, uint32_t zone, uint8_t containerSubtype,
                   uint32_t* occurrence) {
    CalendarEntryInfo info = given;
    NormaliseCalendarEntry(&info, zone, containerSubtype);
    ToEntryZone(&info, zone);
    if (info.toDo || info.foreign) return false;
    uint32_t az = CalConvertTime(a, zone, info.zone), bz = CalConvertTime(b, zone, info.zone);
    if (bz < info.start) return false;
    uint32_t m = CalAdjustTime(CalAdjustTime(az, info.duration, info.zone, false), 1, info.zone, false);
    uint32_t o = NextOccurrenceAfter(info, m);
    if (o == kNone || o >= bz) return false;
    if (az >= CalAdjustTime(o, info.duration, info.zone, true)) return false;
    if (occurrence) *occurrence = CalConvertTime(o, info.zone, zone);
    return true;
}

bool IsAllDayEvent(uint32_t start, uint32_t duration, uint32_t zone) {
    if (duration == 0 || start % kDay != 0) return false;
    uint32_t end = CalAdjustTime(start, duration, zone, true);
    return end != kNone && end % kDay == 0;
}

void WidenToWholeDays(uint32_t* start, uint32_t* duration, uint32_t a, uint32_t b) {
    uint32_t end = CalConvertTime(CalAdjustTime(*start, *duration, a, true), a, b);
    uint32_t first = Midnight(CalConvertTime(*start, a, b));
    uint32_t last = Midnight(end);
    if (end % kDay) last = Add(last, kDay);
    if (first == last) last = Add(first, kDay);
    *start = CalConvertTime(first, b, a);
    *duration = CalTimeDiff(*start, CalConvertTime(last, b, a), a);
}
