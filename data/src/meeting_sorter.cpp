// Calendar ranges, the calendar information of list items and the meeting sorter that lays out the
// occurrences of calendar entries over one date range.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "data/calendar.h"
#include "data/calendar_recur.h"
#include "zp/zp_log.h"
#include "zp/zp_settings.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"
#include "data/item_fields.h"

namespace {

constexpr uint32_t kDay = 86400;
constexpr uint32_t kWeek = 7 * kDay;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// No zone is passed, so the day boundary is that of the clock the value is already in; AddEntry
// converts a start to the display zone before asking for its day.
uint32_t StartOfDay(uint32_t t) { return static_cast<uint32_t>(ZPStartOfDay(ZPSeconds(t))); }

uint32_t StartOfWeek(uint32_t t, int firstWeekday) {
    if (firstWeekday < 1 || firstWeekday > 7) firstWeekday = 1;
    return static_cast<uint32_t>(ZPStartOfWeek(ZPSeconds(t), firstWeekday));
}

// a + b, or kNone when the sum leaves the 32-bit dates.
uint32_t Add(uint32_t a, uint64_t b) {
    // Adding in 64 bits keeps a carry from wrapping: 0xFFFFFFF0 + 0x20 would come out as 0x10 in
    // 32 bits, a date before the start, and gives kNone here. A sum of exactly kNone counts as out
    // of range too.
    uint64_t s = uint64_t(a) + b;
    return s >= kNone ? kNone : static_cast<uint32_t>(s);
}

// The top three bits of the options word index the table, so 0x2000 has index 1 and rank 1, ahead
// of an entry without options at rank 2. Ranks stay below 8 because AddEntry adds 8 to mark a
// finished task and CompareMeetings tests for that.
int16_t PriorityRank(uint16_t options) {
    static const int16_t kRanks[8] = {2, 1, 3, 4, 0, 0, 0, 0};
    return kRanks[(options >> 13) & 7];  // bits 5-7 of the first stored byte
}

}  // namespace

// None of these three forms has a case in ComputeViewRange, which returns false for them.
bool IsCalendarFormID(int32_t formID) { return formID == 161 || formID == 163 || formID == 11212; }

bool IsCalendarInfoField(int32_t f) { return f == 1003 || f == 1005 || f == 1008 || f == 1017 || f == 8021; }

// Yields a half-open range, start included and end excluded, with the end held at kNone when it
// would pass the 32-bit dates. On an unlisted form both outputs stay as they were, and either
// pointer may be null.
bool ComputeViewRange(uint32_t base, int32_t formID, int firstWeekday, uint32_t* start, uint32_t* end) {
    uint32_t s = 0, e = 0;
    switch (formID) {
    case 158: case 11202:
        // Going back to the week start can put up to 6 days before the month, and 6 + 31 = 37 days
        // need six rows, hence the fixed 42 days.
        s = StartOfWeek(static_cast<uint32_t>(ZPStartOfMonth(ZPSeconds(base))), firstWeekday);
        e = Add(s, 42 * kDay);
        break;
    case 159: case 11203:
        s = StartOfWeek(base, firstWeekday);
        e = Add(s, kWeek);
        break;
    case 160: case 164: case 167: case 11204:
        s = StartOfDay(base);
        e = Add(s, kDay);
        break;
    case 165:
        // Starts at the given moment, not at midnight, so a base of 15:00 gives what is left of
        // that day. The next case does the same for the week.
        s = base;
        e = Add(StartOfDay(base), kDay);
        break;
    case 166:
        s = base;
        e = Add(StartOfWeek(base, firstWeekday), kWeek);
        break;
    default:
        return false;
    }
    if (start) *start = s;
    if (end) *end = e;
    return true;
}

// Fills the entry with values as stored. AddEntry later normalises a copy and moves it to the
// entry's zone, so a caller that uses this result directly sees neither step.
void GetCalendarInfo(const MLItem* item, CalendarEntryInfo* out) {
    *out = CalendarEntryInfo{};
    auto num = [item](uint16_t id) { return MLItem::GetFieldLong(item, id); };
    out->start = static_cast<uint32_t>(num(1001));
    out->duration = static_cast<uint32_t>(num(kCalFieldDuration));
    out->repeatType = static_cast<uint8_t>(num(1007));
    out->busy = static_cast<uint8_t>(num(1010));
    out->repeatEnd = static_cast<uint32_t>(num(1004));
    out->colour = static_cast<uint32_t>(num(1003));
    out->toDo = static_cast<uint8_t>(num(kCalFieldToDo));
    out->status = static_cast<uint8_t>(num(1012));
    // Big-endian date of the item, used below as the fallback for a missing completion time and
    // for the start of some foreign items.
    uint32_t date = uint32_t(item->typeBlock[2]) << 24 | uint32_t(item->typeBlock[3]) << 16 |
                    uint32_t(item->typeBlock[4]) << 8 | item->typeBlock[5];
    if (out->status == 1) {
        out->completed = static_cast<uint32_t>(num(1018));
        if (!out->completed) out->completed = date;
    }
    uint16_t kind = 0;
    uint32_t length = 0;
    if (const uint8_t* v = MLItem::FindField(item, kFieldOptions, &kind, &length); v && length >= 2)
        out->options = uint16_t(v[0] << 8 | v[1]);
    uint32_t zone = static_cast<uint32_t>(num(8030));
    // A zone the library does not know is stored as 0, the same as an absent one, so later code
    // has one "no zone" case to handle.
    out->zone = zone && ZPIsValidTZ(zone) ? zone : 0;
    out->interval = num(1158);
    out->repeatOption = num(1159);
    uint8_t recur[4];
    MLItem::GetRecurFlags(item, recur);
    // Field 51 holds two words in the host's (little-endian) order; the recurrence flags are in the
    // second one (the first carries the size unit and the view kind).
    uint16_t w = uint16_t(recur[2] | recur[3] << 8);
    // Bits 2, 3 and 4 of w come from the third byte: 0x14 there means an entry that has exclusions
    // and is one itself.
    out->hasExclusions = (w >> 2) & 1;
    out->isExclusion = (w >> 4) & 1;
    out->isException = (w >> 3) & 1;
    bool noToDo = !MLItem::FindField(item, kCalFieldToDo, &kind, &length);
    bool noDuration = !MLItem::FindField(item, kCalFieldDuration, &kind, &length);
    // Presence decides here, not value: an entry that stores a duration of 0 still has the field
    // and is not foreign.
    out->foreign = noToDo && noDuration ? 1 : 0;
    // Foreign items of other types keep a start of 0, which AddEntry turns into today.
    if (out->foreign && out->start == 0) {
        uint8_t t = item->ObjType;
        if (t == 3 || t == 4 || t == 12 || t == 17 || t == 22) out->start = date;
    }
    // An exception or exclusion is a separate item, so it takes its thread ID as identity while
    // ordinary entries take their message ID. SameOccurrence relies on this to pair it with the
    // series it belongs to.
    if (out->isException || out->isExclusion) {
        out->idHigh = MLItem::GetThreadIDHigh(item);
        out->idLow = MLItem::GetThreadID(item);
    } else {
        out->idHigh = MLItem::GetMessageIDHigh(item);
        out->idLow = MLItem::GetMessageID(item);
    }
    out->objID = item->ObjID;
    out->index = static_cast<int16_t>(MLItem::GetMGPIndex(item));
}

// The leading :: in the body picks the free function; without it the name would resolve to this
// member and recurse without end.
uint32_t MLItem::GetCalendarInfo(const MLItem* item, CalendarEntryInfo* out) {
    ::GetCalendarInfo(item, out);
    return out->start;
}

// ---- the sorter -----------------------------------------------------------------------------------

CMeetingSorter::CMeetingSorter(uint32_t rangeStart, uint32_t rangeEnd, uint32_t now, int firstWeekday,
                               uint32_t flags, uint32_t storageZone, uint32_t displayZone, uint8_t containerSubtype,
                               int32_t weekRun, int firstWorkday)
    : rangeStart(rangeStart), rangeEnd(rangeEnd), now(now), today(StartOfDay(now)),
      storageZone(storageZone && displayZone ? storageZone : 0), displayZone(storageZone && displayZone ? displayZone : 0),
      containerSubtype(containerSubtype), flags(flags), firstWeekday(firstWeekday), weekRun(weekRun),
      firstWorkday(firstWorkday),
      maxOccurrences(ZPReadSettingInt("Calendar", "MaxOccurrences", kDefaultMaxOccurrences)) {
    // A limit below 1 would leave no room for any occurrence of a repeating entry, so the default
    // replaces it.
    if (maxOccurrences < 1) maxOccurrences = kDefaultMaxOccurrences;
}

// Splits at midnight: 5 hours starting at 22:00 give a piece of 2 hours, and the next call gets
// the remaining 3.
uint32_t CMeetingSorter::DefaultPieceLength(uint32_t, uint32_t, int, uint32_t start, uint32_t remaining, void*,
                                            int32_t, int) {
    uint32_t toMidnight = StartOfDay(start) + kDay - start;
    return std::min(remaining, toMidnight);
}

// Lets a piece run over several days: to the end of the week for weekRun 0, and for weekRun 1 also
// stopping before the two days that precede the first workday. Other values, and entries that end
// the same day, use the daily split.
uint32_t CMeetingSorter::WeekRunPieceLength(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                            uint32_t remaining, void* context, int32_t weekRun, int firstWorkday) {
    uint32_t base = DefaultPieceLength(rangeStart, rangeEnd, firstWeekday, start, remaining, context, weekRun,
                                       firstWorkday);
    if (base >= remaining || (weekRun != 0 && weekRun != 1)) return base;
    if (firstWeekday < 1 || firstWeekday > 7) firstWeekday = 1;
    int wd = ZPDayOfWeek(ZPSeconds(start));
    uint64_t dayStart = StartOfDay(start);
    // Days after this one that still belong to its week.
    uint64_t days = uint64_t((firstWeekday - wd - 1 + 14) % 7);
    if (weekRun == 1) {
        int w = firstWorkday < 1 || firstWorkday > 7 ? 2 : firstWorkday;
        // With w = 2 this gives (2 + 4) % 7 + 1 = 7, and the line after gives 7 % 7 + 1 = 1, so
        // days 7 and 1 are kept as single-day pieces.
        int first = (w + 4) % 7 + 1;  // w - 2, cyclic
        int second = first % 7 + 1;   // w - 1
        if (wd == first || wd == second) return base;
        // The return above rules out wd == first, so the remainder is 1 to 6 and taking 1 off
        // cannot go negative. From day 4 to first = 7 it leaves 2, a piece through day 6.
        days = std::min<uint64_t>(days, uint64_t((first - wd + 7) % 7 - 1));
    }
    // For weekRun 0, firstWeekday 1 and a start on day 4, days is (1 - 4 - 1 + 14) % 7 = 3, so the
    // piece ends at the midnight after day 7.
    uint64_t end = dayStart + (days + 1) * kDay;
    uint64_t piece = end - start;
    return piece < remaining ? static_cast<uint32_t>(piece) : remaining;
}

// Keeps an occurrence in one piece, cut only at the range end. The 1 for a start at or past the
// end avoids a 0, which AddOccurrence would read as "take everything left".
uint32_t CMeetingSorter::RangeClipPieceLength(uint32_t, uint32_t rangeEnd, int, uint32_t start, uint32_t remaining,
                                              void*, int32_t, int) {
    return std::min(remaining, rangeEnd > start ? rangeEnd - start : 1u);
}

// Turns one entry into records; the result is 1 on every path, also when nothing is listed. Call
// Finish after the last entry, since sorting, exclusions and conflicts are settled there.
int CMeetingSorter::AddEntry(const CalendarEntryInfo& given) {
    CalendarEntryInfo info = given;
    // A foreign item is handled as a task without length. Busy 10 keeps it out of MarkConflicts,
    // and a finished status without a completion time is dropped because such a task has no day to
    // be listed under.
    if (info.foreign) {
        if (info.start == 0) info.start = today;
        if (!info.completed) info.status = 0;
        info.busy = 10;
        info.duration = 0;
        info.toDo = 1;
    }
    NormaliseCalendarEntry(&info, storageZone, containerSubtype);
    ToEntryZone(&info, storageZone);
    uint32_t entryZone = info.zone;

    tMeeting m;
    m.duration = info.duration;
    m.objID = info.objID;
    m.index = info.index;
    m.idHigh = info.idHigh;
    m.idLow = info.idLow;
    m.colour = info.colour;
    m.busy = static_cast<int8_t>(info.busy);
    m.hasExclusions = info.hasExclusions;
    m.isExclusion = info.isExclusion;
    m.isException = info.isException;
    m.toDo = given.toDo;
    m.foreign = given.foreign;
    bool event = !given.toDo && !given.foreign;
    if (event && info.duration) {
        m.allDay = IsAllDayEvent(info.start, info.duration, entryZone) ? 1 : 0;
        if (m.allDay) {
            // All-day events keep their days in whatever zone the viewer is in.
            info.duration = CalTimeDiff(info.start, CalAdjustTime(info.start, info.duration, entryZone, true),
                                        displayZone);
            // With both zones equal, the conversions below ask for no shift and the entry stays on
            // its own dates. Its length was measured again in the display zone, where a clock
            // change can make a day longer or shorter.
            info.zone = entryZone = displayZone;
        }
    }
    // The constructor keeps the two zones as a pair: if either was 0, both are 0 here.
    uint32_t start = CalConvertTime(info.start, entryZone, displayZone);
    m.start = m.occurrenceStart = start;
    m.priority = PriorityRank(info.options);

    // Each entry falls under exactly one view bit, and an entry whose bit is off in flags is
    // dropped before any range work. Tasks not yet finished split by whether their start day has
    // been reached.
    uint32_t bit;
    if (given.foreign) bit = info.status == 1 ? 0x10 : 0x08;
    else if (given.toDo) bit = info.status == 1 ? 0x04 : (today >= StartOfDay(start) ? 0x02 : 0x01);
    else bit = m.allDay ? 0x20 : 0x40;
    if (!(flags & bit)) return 1;

    // The end is found in the entry's zone and then converted by itself, so a clock change in
    // either zone between start and end shows up in the length.
    uint32_t displayEnd =
        CalConvertTime(CalAdjustTime(info.start, info.duration, entryZone, true), entryZone, displayZone);
    uint32_t length = displayEnd > start ? displayEnd - start : 0;
    m.duration = length;
    if (info.interval < 1) info.interval = 1;

    if (!event) {
        if (info.status == 1) {
            // Ranks go up to 4, so 8 on top moves a finished task behind the open ones: rank 2
            // becomes 10.
            m.priority = static_cast<int16_t>(m.priority + 8);
            uint32_t day = StartOfDay(info.completed);
            if ((flags & 0x1000) && day == today) m.day = 0;
            else if (day >= rangeStart && day < rangeEnd) m.day = info.completed;
            else return 1;
            AddRecord(m);
            return 1;
        }
        // Overdue and running tasks are listed under today when the range shows today; a task that
        // has not begun yet is listed on its start day, in the current range as in any later one.
        uint32_t todayMark = (flags & 0x1000) ? 0 : today;
        // With now at 12:00, a task that ended at 11:00 is overdue, one from 11:00 to 14:00 is
        // running, and one from 15:00 falls through to the start-day test below.
        if (today >= rangeStart && today < rangeEnd) {
            if (displayEnd < now) {
                m.overdue = 1;
                m.day = todayMark;
                AddRecord(m);
                return 1;
            }
            if (start <= now) {
                m.day = todayMark;
                AddRecord(m);
                return 1;
            }
        }
        if (start >= today && start >= rangeStart && start < rangeEnd) {
            m.day = start;
            AddRecord(m);
        }
        return 1;
    }

    if (info.repeatType == kRepeatNone) {
        // The inclusive test on the end lets an entry of length 0 at rangeStart through; one that
        // merely ends there is dropped by AddOccurrence.
        if (rangeStart <= displayEnd && start < rangeEnd) AddOccurrence(m, start, length);
        return 1;
    }

    // AddOccurrence takes its record by value, so m stays an unchanged template for every
    // repetition.
    bool capped = false;
    ForEachOccurrence(info, entryZone, displayZone, rangeStart, rangeEnd, start, length, maxOccurrences,
                      [this, &m](uint32_t s, uint32_t l) {
                          AddOccurrence(m, s, l);
                          return true;
                      },
                      &capped);
    if (capped)
        LogPrintf("CMeetingSorter::AddEntry: entry %08X%08X (ObjID %d, index %d) stopped after %d occurrences\n",
                  unsigned(info.idHigh), unsigned(info.idLow), int(info.objID), int(info.index),
                  int(maxOccurrences));
    return 1;
}

void CMeetingSorter::AddOccurrence(tMeeting record, uint32_t start, uint32_t length) {
    record.occurrenceStart = start;
    if (start < rangeStart) {
        // An occurrence begun 2 hours before the range with a length of 4 is shown from rangeStart
        // with 2 hours left. occurrenceStart keeps the uncut start.
        uint32_t cut = rangeStart - start;
        if (cut >= length) return;
        length -= cut;
        start = rangeStart;
        record.continued = 1;
    }
    PieceLengthProc proc = pieceLength ? pieceLength : DefaultPieceLength;
    for (;;) {
        uint32_t piece = proc(rangeStart, rangeEnd, firstWeekday, start, length, pieceContext, weekRun, firstWorkday);
        // Whatever a piece procedure returns, each turn uses up some length or all of it, so the
        // loop ends. An occurrence of length 0 still gets its one record.
        if (piece == 0 || piece > length) piece = length;
        record.start = record.day = start;
        record.duration = piece;
        AddRecord(record);
        length -= piece;
        if (length == 0) return;
        uint32_t next = Add(start, piece);
        if (next == kNone || next >= rangeEnd) return;
        start = next;
        record.continued = 1;
    }
}

// Compares the start of the piece, not occurrenceStart; duration and index take no part.
static bool SameOccurrence(const tMeeting& a, const tMeeting& b) {
    return a.start == b.start && a.idHigh == b.idHigh && a.idLow == b.idLow && a.objID == b.objID;
}

// Exceptions and exclusions wait in their own list until Finish, so entries may be added in any
// order. That list holds one record per occurrence: a later exclusion replaces what is there, a
// later exception is ignored.
void CMeetingSorter::AddRecord(const tMeeting& record) {
    try {
        if (!record.isException && !record.isExclusion) {
            meetings.push_back(record);
            return;
        }
        for (auto& e : exclusions) {
            if (!SameOccurrence(e, record)) continue;
            if (record.isExclusion) e = record;
            return;
        }
        exclusions.push_back(record);
    } catch (const std::bad_alloc&) {
        // A record that cannot be kept is dropped; the view shows the rest.
    }
}

// Events come before tasks and foreign items, and open tasks before finished ones; only then do
// day and start count. Unsigned values are compared, not subtracted, since a difference could
// wrap.
int32_t CMeetingSorter::CompareMeetings(const tMeeting& a, const tMeeting& b) {
    auto diff = [](uint32_t x, uint32_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    bool ea = !a.toDo && !a.foreign, eb = !b.toDo && !b.foreign;
    if (ea != eb) return ea ? -1 : 1;
    if (!ea) {
        bool ca = a.priority >= 8, cb = b.priority >= 8;
        if (ca != cb) return ca ? 1 : -1;
        if (a.toDo != b.toDo) return a.toDo < b.toDo ? -1 : 1;
        if (a.foreign != b.foreign) return a.foreign < b.foreign ? -1 : 1;
    }
    if (int32_t d = diff(a.day, b.day)) return d;
    if (int32_t d = diff(a.start, b.start)) return d;
    if (int32_t d = diff(a.occurrenceStart, b.occurrenceStart)) return d;
    if (a.priority != b.priority) return a.priority < b.priority ? -1 : 1;
    if (int32_t d = diff(a.idHigh, b.idHigh)) return d;
    if (int32_t d = diff(a.idLow, b.idLow)) return d;
    if (a.objID != b.objID) return a.objID < b.objID ? -1 : 1;
    if (a.index != b.index) return a.index < b.index ? -1 : 1;
    return 0;
}

// Looks at neighbours only, so the list must be sorted first. Of copies with objIDs 4, 7 and 9,
// key 7 keeps the second, and a key that matches none keeps the first.
void CMeetingSorter::RemoveDuplicates(int16_t key) {
    std::vector<tMeeting> kept;
    kept.reserve(meetings.size());
    size_t i = 0;
    while (i < meetings.size()) {
        size_t j = i + 1;
        while (j < meetings.size() && meetings[j].start == meetings[i].start &&
               meetings[j].idHigh == meetings[i].idHigh && meetings[j].idLow == meetings[i].idLow)
            j++;
        size_t pick = i;
        for (size_t k = i; k < j; k++)
            if (meetings[k].objID == key) pick = k;
        kept.push_back(meetings[pick]);
        i = j;
    }
    meetings.swap(kept);
}

// An exclusion removes the matching meeting and an exception takes over its place in the order. An
// exception without a matching meeting is not listed.
void CMeetingSorter::ApplyExclusions() {
    if (exclusions.empty()) return;
    size_t matched = 0;
    std::vector<tMeeting> kept;
    kept.reserve(meetings.size());
    for (auto& m : meetings) {
        if (matched < exclusions.size()) {
            const tMeeting* hit = nullptr;
            for (auto& e : exclusions)
                if (SameOccurrence(e, m)) {
                    hit = &e;
                    break;
                }
            if (hit) {
                matched++;
                if (hit->isExclusion) continue;
                kept.push_back(*hit);
                continue;
            }
        }
        kept.push_back(m);
    }
    meetings.swap(kept);
}

// One pass over starts in ascending order, comparing with the meeting that ends last so far. For
// 9-12, 10-11 and 11:30-12:30 the third is checked against the first, not the second; the marks
// become 1, 3 and 3. Meetings that only touch do not conflict.
void CMeetingSorter::MarkConflicts() {
    tMeeting* latest = nullptr;
    uint64_t latestEnd = 0;
    for (auto& m : meetings) {
        if (m.busy == 10 || m.toDo) continue;
        uint64_t end = uint64_t(m.start) + m.duration;
        if (latest && m.start < latestEnd) {
            m.conflict = 3;
            // A meeting already marked 3 keeps that mark when a later one overlaps it.
            if (!latest->conflict) latest->conflict = 1;
        } else {
            m.conflict = 0;
        }
        if (!latest || end > latestEnd) {
            latest = &m;
            latestEnd = end;
        }
    }
}

// The order matters: duplicates are found among sorted neighbours, and conflicts come last so that
// removed occurrences cannot cause one. A key of -1 keeps all copies. The callback sees records in
// their final state.
void CMeetingSorter::Finish(int16_t keyObjID) {
    std::stable_sort(meetings.begin(), meetings.end(),
                     [](const tMeeting& a, const tMeeting& b) { return CompareMeetings(a, b) < 0; });
    if (keyObjID != -1) RemoveDuplicates(keyObjID);
    ApplyExclusions();
    MarkConflicts();
    if (entryProc)
        for (auto& m : meetings) entryProc(&m, entryContext);
}
