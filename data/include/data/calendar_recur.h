// Repeat patterns of calendar entries: preparing an entry's information, where a series ends, the
// first occurrence after a moment, walking the occurrences of a date range, and the all-day rules.
//
// Times are unsigned 32-bit local seconds since 1904 of some zone; 0xFFFFFFFF is "no such time" or
// a series without end. Recurrence arithmetic runs in the entry's own zone, so a 09:00 meeting stays
// at 09:00 across daylight-saving changes.
#pragma once

#include <cstdint>
#include <functional>

#include "data/calendar.h"

enum : uint8_t {
    kRepeatNone = 0,
    kRepeatDaily = 1,
    kRepeatWeekly = 2,
    kRepeatMonthly = 3,
    kRepeatYearly = 4,
    kRepeatWeekdays = 5,
    kRepeatWeekends = 6,
    kRepeatBiweekly = 7,
    kRepeatBimonthly = 8,
    kRepeatQuarterly = 9,
    kRepeatMonthSameWeekday = 10,
    kRepeatCustomDaily = 11,
    kRepeatCustomWeekly = 12,
    kRepeatCustomMonthly = 13,
    kRepeatCustomYearly = 14,
    kRepeatMinutely = 15,
    kRepeatHourly = 16,
};

constexpr uint32_t kCalNoTime = 0xFFFFFFFFu;

// Subtypes 21, 22, 23 and 28: the containers whose entries are meetings.
bool IsCalendarSubtype(uint8_t subtype);
// Tasks and entries outside calendars start at 1 at the earliest, are free and, without a
// duration, run until the end of time without repeating.
void NormaliseCalendarEntry(CalendarEntryInfo* info, uint32_t storageZone, uint8_t containerSubtype);
// Moves start, repeat end and completion date from the storage zone into the entry's zone (the
// storage zone when it has none).
void ToEntryZone(CalendarEntryInfo* info, uint32_t storageZone);
// The last moment an occurrence may start: 0xFFFFFFFF without a repeat end; the end itself for
// minute and hour series; else the last second of the end's day; the start when the end is earlier.
uint32_t SeriesEnd(uint32_t repeatEnd, uint32_t start, uint8_t repeatType);
// The first occurrence that starts strictly after t (entry zone), or 0xFFFFFFFF.
uint32_t NextOccurrenceAfter(const CalendarEntryInfo& info, uint32_t t);

// Called with each occurrence's display start and length; false stops the walk.
using OccurrenceSink = std::function<bool(uint32_t displayStart, uint32_t length)>;
// Walks the occurrences of a repeating entry (already in its zone, see ToEntryZone) that reach
// into [rangeStart, rangeEnd) of displayZone. displayStart and displayLength are the entry's first
// occurrence in the display zone. At most maxOccurrences are given to the sink; the walk itself
// is bounded as well. Returns the number given; *capped tells whether the limit cut the walk.
int32_t ForEachOccurrence(const CalendarEntryInfo& info, uint32_t entryZone, uint32_t displayZone,
                          uint32_t rangeStart, uint32_t rangeEnd, uint32_t displayStart, uint32_t displayLength,
                          int32_t maxOccurrences, const OccurrenceSink& sink, bool* capped = nullptr);
// Whether an event has an occurrence overlapping [a, b) of zone (also its storage zone); its start
// in zone goes to *occurrence. Tasks and foreign items never occur.
bool EntryOccursIn(const CalendarEntryInfo& info, uint32_t a, uint32_t b, uint32_t zone, uint8_t containerSubtype,
                   uint32_t* occurrence);
// Starts at a midnight and ends at a midnight (duration counted in real seconds in zone).
bool IsAllDayEvent(uint32_t start, uint32_t duration, uint32_t zone);
// Widens an event given in zone a so that it covers whole days of zone b.
void WidenToWholeDays(uint32_t* start, uint32_t* duration, uint32_t zoneA, uint32_t zoneB);

// Zone helpers on the 32-bit form (0 and 0xFFFFFFFF clamp at the ends).
uint32_t CalConvertTime(uint32_t t, uint32_t from, uint32_t to);
uint32_t CalAdjustTime(uint32_t t, uint32_t delta, uint32_t zone, bool add);
uint32_t CalTimeDiff(uint32_t a, uint32_t b, uint32_t zone);
