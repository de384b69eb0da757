// Calendar pages: the meeting sorter run for a calendar view, and the places of its sorted entries
// recorded for the page's template (the calendar entry tags read them back).
//
// Places are values of a field list: field 4018 index n holds the position in the today sorter's
// entries of the today list's n-th entry; field 5750 + d index n the position in the calendar
// sorter's entries of the n-th entry of day d of the view (d counted from the view's first day,
// below 42).
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
class CInetClient;
class CMeetingSorter;
struct FieldList;

constexpr int16_t kCalendarTodayField = 4018;
constexpr int16_t kCalendarDayFieldBase = 5750;
constexpr int32_t kCalendarViewDays = 42;
// The view form of a month.
constexpr int16_t kCalendarMonthForm = 158;

// The day a "Date" argument names (eight digits, YYYYMMDD), at noon, in seconds since 1904; 0 for
// any other text or a day that does not exist.
uint32_t HTTPCalendarDateArgument(const char* text);

// Adds the places of the sorter's entries by day: entry i whose day (today for an entry without
// one) lies d days after viewStart (d below 42) becomes the next index of field 5750 + d. Entries
// outside the view, and entries whose list item the session no longer has, get no place. False
// when the list could not take a value (the places recorded so far stay).
bool HTTPRecordCalendarDays(CInetClient& session, FieldList* places, const CMeetingSorter& sorter,
                            uint32_t viewStart);
// Adds the places of the today list: entry i becomes index i of field 4018.
bool HTTPRecordTodayList(FieldList* places, const CMeetingSorter& sorter);

// The calendar view of form formID (158 month, 159 week, 160 day) around base (0: now) for the
// open calendar: the session's sorter run over the view's range and the places of its entries
// recorded in the connection's calendarFields (emptied first). *viewStart (when given) gets the
// view's first day. The core server's or the sorter's code on failure.
ZPErr HTTPRunCalendarView(CICHTTP& session, int16_t formID, uint32_t base, uint32_t* viewStart);
