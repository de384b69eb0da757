// Calendar entries: their condensed information, view ranges and the meeting sorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"

// Fields of the calendar entry forms that the sorter tests by name.
inline constexpr uint16_t kCalFieldDuration = 1002;  // seconds
inline constexpr uint16_t kCalFieldToDo = 1011;

// Calendar entry forms: 161 events, 163 tasks, 11212.
bool IsCalendarFormID(int32_t formID);
// Fields that change how an entry shows in a calendar (colour, and kin): 1003, 1005, 1008, 1017, 8021.
bool IsCalendarInfoField(int32_t fieldID);
// The date range a calendar view of form formID shows around base (seconds, local): month views
// six weeks from the week of the month's first day, week views from the first weekday (1 = Sunday),
// day views one day, 165 the rest of the day, 166 the rest of the week. False for other forms.
bool ComputeViewRange(uint32_t base, int32_t formID, int firstWeekday, uint32_t* start, uint32_t* end);

// The times, repeat pattern, state and identity of one calendar item, condensed from its fields.
struct CalendarEntryInfo {
    uint32_t start = 0;     // 1001
    uint32_t duration = 0;  // 1002, seconds
    uint8_t repeatType = 0;  // 1007, low byte: the kinds of data/calendar_recur.h; others never repeat
    uint8_t busy = 0;        // 1010
    uint32_t repeatEnd = 0;  // 1004; 0 open-ended
    uint32_t colour = 0;     // 1003
    uint8_t toDo = 0;        // 1011
    uint8_t foreign = 0;     // neither 1011 nor 1002
    uint8_t status = 0;      // 1012; 1 completed
    uint32_t completed = 0;  // 1018, or the item's date
    uint16_t options = 0;    // first two bytes of 37
    uint32_t zone = 0;       // 8030
    int32_t interval = 0;    // 1158
    int32_t repeatOption = 0;  // 1159
    uint32_t idHigh = 0, idLow = 0;  // MessageID, or ThreadID for exceptions and exclusions
    int16_t objID = -1;
    int16_t index = 0;
    int16_t hasExclusions = 0, isExclusion = 0, isException = 0;
};
// The item's calendar information (fields as above; the date of its list header stands in for a
// missing start of a foreign message or document).
void GetCalendarInfo(const MLItem* item, CalendarEntryInfo* out);

// One piece of a meeting as a calendar view lists it.
struct tMeeting {
    uint32_t start = 0;
    uint32_t duration = 0;
    uint32_t day = 0;
    uint32_t occurrenceStart = 0;
    uint32_t idHigh = 0, idLow = 0;
    int16_t objID = -1;
    int16_t index = 0;
    int16_t hasExclusions = 0, isExclusion = 0, isException = 0;
    int16_t priority = 0;
    int32_t busy = 0;
    uint32_t colour = 0;
    int32_t conflict = 0;  // 1 overlaps a later meeting, 3 an earlier one
    uint8_t continued = 0;
    uint8_t overdue = 0;
    uint8_t allDay = 0;
    uint8_t toDo = 0;
    uint8_t foreign = 0;
    int32_t columnStart = 0, columnSpan = 0;
};

// Lays out the meetings of one date range: every occurrence of every entry added that falls into
// [start, end), cut into pieces by day, exceptions and deleted occurrences applied, duplicates from
// several calendars dropped, sorted and with overlaps marked.
class CMeetingSorter {
public:
    // Flags: 0x01 future open tasks, 0x02 tasks due, 0x04 completed tasks, 0x08 open foreign items,
    // 0x10 completed foreign items, 0x20 all-day events, 0x40 timed events, 0x1000 today list,
    // 0x2000 the day view's columns leave all-day events out.
    typedef uint32_t (*PieceLengthProc)(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                        uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    typedef void (*EntryProc)(const tMeeting* meeting, void* context);

    CMeetingSorter(uint32_t rangeStart, uint32_t rangeEnd, uint32_t now, int firstWeekday, uint32_t flags,
                   uint32_t storageZone, uint32_t displayZone, uint8_t containerSubtype, int32_t weekRun,
                   int firstWorkday);
    virtual ~CMeetingSorter() = default;

    int AddEntry(const CalendarEntryInfo& info);
    // Sorts; drops duplicates of one event keeping the copy of keyObjID (-1: none dropped); applies
    // exceptions and deleted occurrences; marks conflicts. Calls the entry callback for each meeting.
    void Finish(int16_t keyObjID);

    int32_t Count() const { return static_cast<int32_t>(meetings.size()); }
    const tMeeting& Meeting(int32_t n) const { return meetings[size_t(n)]; }

    std::vector<tMeeting> meetings;
    std::vector<tMeeting> exclusions;
    uint32_t rangeStart, rangeEnd, now, today;
    uint32_t storageZone, displayZone;
    uint8_t containerSubtype;
    uint32_t flags;
    int firstWeekday;
    int32_t weekRun;
    int firstWorkday;
    PieceLengthProc pieceLength = nullptr;
    void* pieceContext = nullptr;
    EntryProc entryProc = nullptr;
    void* entryContext = nullptr;
    // Most occurrences one entry adds to one range (setting Calendar/MaxOccurrences), so a minute
    // series cannot fill a month view with tens of thousands of pieces.
    static constexpr int32_t kDefaultMaxOccurrences = 1000;
    int32_t maxOccurrences;

    static uint32_t DefaultPieceLength(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                       uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    static uint32_t RangeClipPieceLength(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                         uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    // Month view: a piece that does not end its occurrence runs on through the week (mode 0), or with
    // mode 1 up to the two days before the first workday (the weekend), whichever comes first.
    static uint32_t WeekRunPieceLength(uint32_t rangeStart, uint32_t rangeEnd, int firstWeekday, uint32_t start,
                                       uint32_t remaining, void* context, int32_t weekRun, int firstWorkday);
    static int32_t CompareMeetings(const tMeeting& a, const tMeeting& b);

private:
    void AddOccurrence(tMeeting record, uint32_t start, uint32_t length);
    void AddRecord(const tMeeting& record);
    void RemoveDuplicates(int16_t key);
    void ApplyExclusions();
    void MarkConflicts();
};
