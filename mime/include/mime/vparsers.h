// Parsers of directory text in the content-line syntax: vCard (RFC 2425/2426, also 2.1 and 4.0)
// and iCalendar (RFC 5545 and the older vCalendar). Both keep one item per property, in input
// order, and answer lookups by name and group; the calendar parser nests components and uses
// the path of the open components ("VCALENDAR.VEVENT") as each property's group; a "." or "\"
// inside a component's name is written "\." or "\\" in the path.
//
// Result codes of the parse operations: 0 success, -1 parse error, 7000 out of memory, 1002 no
// memory for the parser of a further event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zp/zp_date.h"
#include "zp/zp_mem.h"

enum : int32_t {
    kVParseOK = 0,
    kVParseError = -1,
    kVParseNoMemory = 7000,
    kVParseNoEventParser = 1002,
};

// One parameter of a property. name is null for a bare parameter (vCard 2.1 "TEL;WORK;VOICE").
// Strings are ZPNewPtr blocks owned by the record; a chain is owned by whoever holds its head.
struct tVCardParam {
    tVCardParam* next = nullptr;
    char* name = nullptr;
    char* value = nullptr;

    ~tVCardParam() { Clear(); }
    void Clear();
    // Each stores a copy; 0, or 7000 when a non-null source could not be copied.
    int32_t SetName(const char* text);
    int32_t SetValue(const char* text);
    int32_t Set(const char* name, const char* value);
    // Appends text to the value (sets it when there is none); 7000 for null text or no memory.
    int32_t AppendValue(const char* text);
};

// A new parameter record with copies of name (may be null) and value; null when out of memory.
tVCardParam* NewVCardParam(const char* name, const char* value);
// Frees every record of the chain and sets the head to null.
void DisposeParamList(tVCardParam*& list);
// A copy of the chain in order; null for an empty chain or when memory ran out (nothing kept).
tVCardParam* CloneParamList(const tVCardParam* list);

// One property. group is null when the line had none.
struct tVCardItem {
    char* group = nullptr;
    char* name = nullptr;
    char* value = nullptr;
    tVCardParam* params = nullptr;
    tVCardParam* paramCursor = nullptr;

    ~tVCardItem() { Clear(); }
    void Clear();
    // Each stores a copy: 0, or 7000 when the field is null afterwards (null source or no memory).
    int32_t SetGroup(const char* text);
    int32_t SetName(const char* text);
    int32_t SetValue(const char* text);
    // Takes over the chain (the caller's pointer becomes null) and appends it to the parameters.
    int32_t AppendParam(tVCardParam*& list);
    // Without parameters: takes a copy of list. Else every named parameter whose name is in list
    // (case-insensitive) takes the list's value; parameters the item lacks are not added. 0 or 7000.
    int32_t MergeParams(const tVCardParam* list);
    tVCardParam* FirstParam();
    tVCardParam* NextParam();
    tVCardParam* LastParam() const;
};

// Helpers shared by both parsers.
char* VCardStrDup(const char* text, size_t count = 0);           // ZPNewPtr copy; null on failure
const char* VCardFindUnquoted(const char* text, char c);         // outside double quotes, after escapes
char* VCardUnescape(char* text);                                 // "\n" -> CR, "\x" -> x, in place
char* VCardDecodeQP(char* text);                                 // quoted-printable, in place
const char* FindCharN(const char* text, char c, size_t count);  // stops at a NUL byte

class CVCardParser {
public:
    explicit CVCardParser(int64_t logId = 0);
    virtual ~CVCardParser();
    CVCardParser(const CVCardParser&) = delete;
    CVCardParser& operator=(const CVCardParser&) = delete;

    // Takes a chunk of text of any size; null data ends the input (sets endOfInput). A line
    // that ends in a later chunk is carried over. Returns 0, -1 or 7000; after an error the rest
    // of the chunk is dropped and the parser takes further chunks.
    [[nodiscard]] virtual int32_t vCardParse(const void* data, size_t length);
    // New handle with every item as "group.NAME;P=V:value" and CR, then one NUL; 0 on failure.
    // Backslashes and line breaks inside values are escaped so that the text parses back the same.
    virtual ZPHandle Dump();

    // Appends the item and clears the caller's pointer; 7000 (item stays the caller's) on failure.
    int32_t AddItem(tVCardItem** item);
    // Lookups: names compare case-insensitively; a null group matches only items without group.
    tVCardItem* FindItem(const char* name, const char* group) const;
    tVCardItem* FindFirstItem(const char* name, const char* group);
    tVCardItem* FindNextItem(const char* name, const char* group);
    // Removes every item of that name and group whose value equals value exactly (null matches
    // only an item without value); true when one was removed.
    bool RemoveItems(const char* name, const char* group, const char* value);
    const char* Lookup(const char* name, const char* group, tVCardParam** params = nullptr) const;
    const char* FindFirst(const char* name, const char* group, tVCardParam** params = nullptr);
    const char* FindNext(const char* name, const char* group, tVCardParam** params = nullptr);
    // Walk of the properties whose name begins "X-"; every out argument is required.
    const char* FirstExtension(const char** name, const char** group, tVCardParam** params);
    const char* NextExtension(const char** name, const char** group, tVCardParam** params);
    // Walk of the groups: the group of each next item whose group differs from the last one.
    const char* FirstGroup();
    const char* NextGroup();
    void PushCurrentGroupPos();
    void PopCurrentGroupPos();
    // Writes ";name=value" or ";value" per parameter (a bare empty one is left out) into buffer,
    // never more than size - 1 characters, always terminated when size > 0.
    static void FormatParams(const tVCardParam* params, char* buffer, size_t size);
    // A vCard date or date-time as local seconds since 1904 (the local clock's offset from UTC
    // added): mode 3 (vCard 3.0 and older) also reads the extended forms "2024-03-12T09:30:00Z"
    // (taken as UTC) and "2024-03-12"; both modes read "20240312T09:30:00Z", the extended form
    // with an offset ("...T09:30:00-05:00") and "20240312". A date alone is midnight UTC.
    // 0 when the text matches no form or the date lies outside the calendar's scale.
    static int64_t ParseDateTime(const char* text, int mode);

    size_t Count() const { return items_.size(); }
    const std::vector<tVCardItem*>& Items() const { return items_; }

    int32_t endOfInput = 0;

protected:
    // Splits a chunk into physical lines and hands each completed logical line to OnLine.
    int32_t FeedChunk(const char* data, size_t length, bool soh);
    virtual int32_t OnLine(const std::string& line) { return ParseVCardLine(line); }
    int32_t ParseVCardLine(const std::string& line);
    // Line joining: a line starting with white space continues the previous one, minus that
    // first character (a folded line).
    int32_t PutPhysicalLine(const char* piece, size_t length);
    int32_t FlushPendingLine();
    bool RemoveItemAt(size_t index);
    static bool Matches(const tVCardItem* item, const char* name, const char* group);

    int64_t logId_;
    std::vector<tVCardItem*> items_;
    ptrdiff_t cursor_ = -1;  // search cursor: index of the current item, -1 before the first
    ptrdiff_t groupPos_ = -1;
    std::string lastGroup_;  // a copy: the item it came from may be removed meanwhile
    bool haveLastGroup_ = false;
    ptrdiff_t pushedGroupPos_ = -1;
    std::string pushedLastGroup_;
    bool pushedHaveLastGroup_ = false;
    bool pushed_ = false;
    std::string carry_;      // bytes of a line whose end lies in a later chunk
    std::string pending_;    // the logical line being collected
    bool havePending_ = false;
};

class CVCalendarParser : public CVCardParser {
public:
    explicit CVCalendarParser(int64_t logId = 0);
    ~CVCalendarParser() override;

    // Queues the logical lines of the chunk; the end call (null data) parses them all.
    [[nodiscard]] int32_t vCardParse(const void* data, size_t length) override;
    // New handle with the calendar as text: BEGIN and END lines from the group paths (an
    // ungrouped property closes the open components first), each line followed by lineEnd[0],
    // then one NUL. Values are escaped as in CVCardParser::Dump and
    // parameter values holding ':', ';' or ',' are quoted, so the text parses back the same.
    ZPHandle Dump(const char* lineEnd);
    // The item dump of the vCard parser stays available (groups written as "path.NAME").
    using CVCardParser::Dump;

    // Sets the value of the first property of that name and group (merging params into its
    // parameters), or adds the property when there is none. True on success.
    bool SetProperty(const char* name, const char* group, const char* value, const tVCardParam* params);
    // Removes every equal property (name, group, value), then appends a new one with a copy of
    // params. The caller keeps its chain. True on success.
    bool AddProperty(const char* name, const char* group, const char* value, const tVCardParam* params);
    // Removes the first property of that name and group whose value equals value exactly.
    bool RemoveProperty(const char* name, const char* group, const char* value);
    bool MergePropertyParams(const char* name, const char* group, const char* value, const tVCardParam* params);

    // Lenient mode (stored calendar text): properties outside every component are kept without
    // group. Set before the first chunk.
    void SetLenient(bool on) { allowUngrouped = on ? 1 : 0; }

    // 1: the byte 0x01 is data; only CR and LF end lines.
    uint8_t noSOHBreak = 0;
    // 1: a property outside every component is stored without group instead of failing.
    uint8_t allowUngrouped = 0;
    uint8_t seenEvent = 0;
    // The further VEVENT components, each split off into a parser of its own.
    std::vector<std::unique_ptr<CVCalendarParser>> eventParsers;
    // 1: every further VTODO is split off the same way into todoParsers (set before the first
    // chunk), so that each task of a calendar stays apart from the first one.
    uint8_t splitTodos = 0;
    uint8_t seenTodo = 0;
    std::vector<std::unique_ptr<CVCalendarParser>> todoParsers;

    // One logical line into a new item without group; null when it does not parse.
    tVCardItem* ParseLine(std::string line);

    // A DATE or DATE-TIME value as seconds since 1904 in the server's time zone
    // (GetInetMsgServerZone): "YYYYMMDD" and "YYYYMMDDTHHMMSS" without TZID stay as written
    // (floating), a TZID converts through the zone of that name, the Windows zone table or the
    // calendar's own VTIMEZONE, and a final "Z" converts from UTC. 0 when the text is none of
    // these or the date lies outside the scale. zone (may be null) receives the zone the text was
    // read in (0 for floating values).
    int64_t ParseDateTime(const char* text, const tVCardParam* params, uint32_t* zone = nullptr);
    // Seconds to add to a local time of the zone named tzid to get the server zone's local time
    // at that moment; 0 when the date or the zone is unknown.
    int64_t GetTimeZoneOffset(const ZPDateTimeRec& rec, const char* tzid, uint32_t* zone);
    // Signed seconds of an iCalendar duration ("-PT15M", "P1DT2H", "P2W"); 0 when malformed.
    static int64_t ParseDuration(const char* text);
    // The number of an RRULE part name: FREQ 1, UNTIL 2, COUNT 3, INTERVAL 4, BYSECOND 5,
    // BYMINUTE 6, BYHOUR 7, BYDAY 8, BYMONTHDAY 9, BYYEARDAY 10, BYWEEKNO 11, BYMONTH 12,
    // BYSETPOS 13, "X-..." 15, anything else 0.
    static int RRulePartKind(const char* name);

    // Full comparisons of event texts made by the duplicate check so far.
    uint64_t DuplicateComparisons() const { return duplicateComparisons_; }

protected:
    int32_t OnLine(const std::string& line) override;
    int32_t EndPass();
    int32_t SplitEvent();
    // Takes the lines of the component just begun (VEVENT or VTODO) up to its END into a parser
    // of its own.
    int32_t SplitComponent(const char* name);
    bool IsDuplicateEvent(CVCalendarParser* parser);

    std::deque<std::string> lineQueue;
    std::string componentPath;
    // A key (hash of the dump text) per kept event, filled during one pass; equal keys are
    // confirmed by comparing the texts.
    std::unordered_multimap<uint64_t, size_t> eventKeys_;
    size_t keyedEvents_ = 0;
    uint64_t duplicateComparisons_ = 0;
};

// Weekday of a BYDAY value ("SU" 1 ... "SA" 7, case-insensitive); 0 for any other text.
int VCalWeekdayNumber(const char* text);
// The day of the month that a BYDAY value such as "2SU", "-1SU" or "-2FR" names in the record's
// year and month; 0 when the value is malformed or names no day of that month.
int ByDayToMonthDay(const ZPDateTimeRec& rec, const char* byday);
// Signed seconds of a UTC offset "+hhmm", "-hhmm" or "+hhmmss"; 0 when malformed.
int32_t ParseUTCOffset(const char* text);
// The zone of the calendar programs' numbered zone table (0 to 76) whose offset from UTC at the
// local time equals offset; 0 when none does.
uint32_t FindTimeZoneByOffset(int64_t time, int32_t offset);
// The zone id that a Windows standard-time zone name ("W. Europe Standard Time") stands for,
// compared case-insensitively; 0 when unknown.
uint32_t LookupWindowsTimeZone(const char* name);
// The zone name of a row of the numbered zone table; null outside 0 to 76.
const char* CdoTimeZoneName(long index);

// An RRULE value as calendar items keep it. kind: 1 daily, 2 weekly, 3 monthly, 4 yearly,
// 5 weekdays, 6 weekends, 7 every two weeks, 8 every two months, 9 every four months, 11 every
// N days, 12 every N weeks (on the days of the mask), 13 every N months, 14 every N years,
// 15 every N minutes, 16 every N hours; 0 none (also SECONDLY). repeat is the N of kinds above 10,
// days the weekday mask (0x01 Sunday ... 0x40 Saturday) of kind 12 or 1 for "on a weekday" of
// kinds 13 and 14.
struct tVCalRecurrence {
    int32_t kind = 0;
    int64_t repeat = 0;
    int32_t days = 0;
    int64_t until = 0;  // from UNTIL, in the server zone; 0 none
    int64_t count = 0;  // from COUNT; 0 none
    int64_t end = 0;    // the last occurrence's day that COUNT gives; 0 none
    int64_t interval = 0;  // INTERVAL as the rule gives it (0 none)
    int32_t mask = 0;      // the weekdays of its BYDAY (ByDayMask)
};
// Reads the rule; start is the item's start (server zone) and startParams the parameters of its
// DTSTART (an UNTIL without "Z" is read in the start's zone). startZone is the zone the start was
// written in: the days of the rule are that zone's days, so the end is counted there (0: the
// server zone's).
tVCalRecurrence ReadRecurrenceRule(CVCalendarParser& parser, const char* rrule, int64_t start,
                                   const tVCardParam* startParams, uint32_t startZone = 0);
// The weekday mask of a BYDAY value ("MO,WE,-1FR"); a count of more than one digit names no day.
int32_t ByDayMask(const char* byday);
// The start of the count-th occurrence of a recurrence of that kind (the start for a count below
// 2); 0 for a kind without one. Ends past the scale are kZPSecondsMax.
int64_t RecurrenceEnd(int64_t start, int64_t count, int32_t kind, int64_t repeat, int32_t days);
