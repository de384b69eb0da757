// The calendar page's form fill: the entries of the view's date range sorted by the core server's
// meeting sorter and written as numbered fields of the connection's form-fill list
// (session.calendarFields), which the calendar templates and their tags read.
//
// Fields written (field id, index: value):
//   1000 + i, 0   start of day cell i (cells: 158 → 42, 159 → 7, 160 → 1, 164 → 0, others 1)
//   1400, 0       the date shown; 1401 and 1404, 0: now; 1402 and 1403, 0: the previous and next date
//   1405, 0       view 167: the column count of its overlap layout
//   3008, 0       range start; 3009, 0: range end - 1
//   5750 + d, n   the n-th entry of day cell d (below 42): its position in the sorter's entries
//   4018, n       the n-th entry of the today list: its position in the today sorter's entries
// With the calendar option "VerboseFieldData" (0x01) every entry also gets its display data:
// 2000 + d flag byte, 5500 + d start, 6000 + d item id (40), 6500 + d unread icon, 7000 + d small
// icon, 7500 + d overlap icon, 8000 + d subject (9), 8500 + d reminder icon, 9000 + d duration,
// 9500 + d repeat icon, 10000 + d colour (1003, -256 for none), 10500 + d and 11000 + d the opening
// and closing markup, 11500 + d (8021), 12000 + d name (8010), 12500 + d (1009); the today list's
// the same in 4000 to 4017.
#pragma once

#include <cstdint>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;
struct tMeeting;

// Calendar options (the header-match parameter "calendaroptions").
enum : uint32_t {
    kCalOptVerbose = 0x01,
    kCalOptFirstDayOfWeek = 0x02,
    kCalOptAllDayEvents = 0x04,
    kCalOptPunchThrough = 0x08,
    kCalOptMonthDaySpan = 0x10,
    kCalOptIncludeAll = 0x20,
    kCalOptNotSet = 0x8000,
};

// The view forms that show a container as a calendar: 158 month, 159 week, 160 day, 164 today,
// 167 the day's columns.
bool IsCalendarViewFormID(int32_t formID);
// The day cells of a view.
int32_t HTTPCalendarDayCells(int32_t view);

// The same day a month later or earlier (cut to the month's length), the time of day kept;
// 0xFFFFFFFF (next) or 0 (previous) when the date cannot be built.
uint32_t NextMonthDate(uint32_t t);
uint32_t PrevMonthDate(uint32_t t);

// One value of the form-fill list, replacing one of the same id and index; texts are cut to 255
// bytes (never inside a UTF-8 character). False when memory ran out.
bool SetFieldLong(CICHTTP& session, int16_t fieldID, int32_t index, int32_t value);
bool SetFieldString(CICHTTP& session, int16_t fieldID, int32_t index, const char* text);

// The markup around an entry: bold when flagged, red when overdue, struck through when completed,
// closed in the reverse order of its opening so that the page nests.
struct HTTPCalendarMarkup {
    std::string open, close;
};
HTTPCalendarMarkup HTTPCalendarEntryMarkup(bool flagged, bool red, bool struck);
// The entry's flag word: the top byte 0x01 all day, 0x02 a task, 0x04 a foreign item, 0x08 a
// piece continued from the day before; bits 8-15 set when overdue.
uint32_t HTTPMeetingFlagWord(const tMeeting& meeting);

// Sorts the view's range around date (the user's zone) and writes the range fields; *start and
// *end the range (0 and 0xFFFFFFFF when the sort failed). The sorter's status.
ZPErr SortCalendarRange(CICHTTP& session, int32_t view, uint32_t now, uint32_t date, uint32_t* start,
                        uint32_t* end);
// The entry fields of the range from the session's sorter; nothing without one.
ZPErr FillCalendarFromDS(CICHTTP& session, uint32_t start, uint32_t end);
// The today list: its own sort (the session's today sorter) and its fields.
ZPErr FillTodayList(CICHTTP& session, int32_t view);
// The whole fill of the open calendar, from the URL arguments "Date" and "NoTodayList"; the
// form-fill list is emptied first. 0, or 1002 when memory ran out.
ZPErr RunCalendarFormsFill(CICHTTP& session);
