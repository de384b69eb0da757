// Time zones: the program's own zone data (resources ZPTZ 98, 99, 100 and the display names in
// string resource 131), parsed on first use; transitions per zone computed on first request.
//
// Times are on the 1904 seconds scale of zp_date.h; "local" means seconds read as wall-clock time
// of a zone. A zone is named by a 32-bit id: 0 is no zone (valid, without offset); ids whose high
// 16 bits are 0x0ACE are fixed offsets (the low byte, signed, in quarter hours: 0x0ACE0000 is UTC,
// 0x0ACE00E8 UTC-6); all other ids come from the zone list and are opaque.
//
// Local times that a change makes ambiguous or skips are read with the offsets in force after the
// change: a local time in the hour repeated when clocks go back is standard time, one in the hour
// skipped in spring is daylight time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zp/zp_date.h"

typedef uint32_t ZPTZId;

constexpr ZPTZId kZPTZNone = 0;
constexpr ZPTZId kZPTZUTC = 0x0ACE0000;

// Day of a rule or UNTIL: kind 0 a day of the month (weekOrDay); kind 1 the
// weekOrDay-th weekday of the month (0 = the last); kind 2 the first weekday on or after day
// weekOrDay; kind 3 the last weekday on or before day weekOrDay. weekday 1 = Sunday ... 7.
struct TZDaySpec {
    uint8_t kind = 0;
    int32_t weekOrDay = 1;
    int32_t weekday = 1;
};

enum : int32_t { kTZWallTime = 0, kTZUniversalTime = 1, kTZStandardTime = 2 };

struct TZRule {
    std::string name;
    int16_t fromYear = 0;  // 0 = min
    int16_t toYear = 0;    // 0 = max
    std::string type;
    int16_t inMonth = 1;
    TZDaySpec on;
    int16_t atHour = 0, atMinute = 0;
    int32_t atType = kTZWallTime;
    int32_t saveHours = 0, saveMinutes = 0;
    std::string letter;
    int32_t Save() const;  // daylight saving in seconds
};

struct TZZoneLine {
    std::string zoneName;
    int32_t gmtOffset = 0;  // seconds east of UTC
    bool hasRules = false;
    std::string ruleName;
    int32_t fixedSave = 0;  // seconds, lines without rules
    std::string format;
    int16_t untilYear = 0;  // 0 = no UNTIL
    int16_t untilMonth = 0;
    TZDaySpec untilDay;
    int16_t untilHour = 0, untilMinute = 0, untilSecond = 0;
    int32_t untilType = kTZWallTime;
};

struct TZTransition {
    ZPSeconds time = 0;          // local wall-clock time as read on the clocks before it
    int32_t stdOffset = 0;       // seconds east of UTC
    int32_t save = 0;            // daylight saving in seconds
    const TZZoneLine* line = nullptr;
    const TZRule* rule = nullptr;  // none for the first transition of a line and lines without rules
    ZPSeconds utcStart = 0;      // the UTC instant it takes effect
    ZPSeconds localStart = 0;    // the first local time read with it
};

struct TZZone {
    bool primary = false;
    ZPTZId id = 0;
    std::string name;
};

// Loads the data once (every lookup calls it first).
void ZPTZLoad();
// Frees all tables and transitions; the next lookup loads again. For the end of the program (and
// tests): no other thread may be using zone data at that moment.
void ZPTZDispose();
// Replaces the data with the given zone text and zone list (for resource files that carry their
// own, and for tests). Returns false when the zone text did not parse to its end.
bool ZPTZLoadText(const char* zoneText, size_t zoneTextLen, const char* zoneList, size_t zoneListLen);
// The message of the last grammar error ("" when the last parse ended cleanly).
std::string ZPTZLastParseError();
// The version of the loaded data (0 when unknown).
uint32_t ZPTZDataVersion();

// Exact, case-sensitive lookup of a zone name (aliases included); 0 when unknown.
ZPTZId ZPTZFindByName(const unsigned char* pname);
ZPTZId ZPTZFindByName(const char* name);
// The primary entry of an id; null when unknown.
const TZZone* ZPTZFindById(ZPTZId id);
// Every primary zone, in zone-list order.
std::vector<ZPTZId> ZPTZListIds();

bool ZPIsFixedOffsetTZ(ZPTZId id);
bool ZPIsValidTZ(ZPTZId id);

// The transition in force at time t (isUTC: t is UTC, else local time of the zone), and its
// position counted from the end of the zone's list (1 = the last). False for fixed-offset, unknown
// and zero ids.
bool ZPGetTZRule(ZPTZId id, ZPSeconds t, bool isUTC, TZTransition* out, int32_t* position);
// Offsets in seconds east of UTC at time t; any out pointer may be null. False (and zeros) for
// unknown ids and id 0.
bool ZPGetUTCOffsetFromTZ(ZPSeconds t, bool isUTC, ZPTZId id, int32_t* total, int32_t* standard,
                          int32_t* daylight);
// The total offset at a local time; 0 when unknown.
int32_t ZPGetTZOffsetAt(ZPSeconds local, ZPTZId id);
// A local time of zone `from` as local time of zone `to`. Unchanged when either id is 0 or unknown,
// or the time lies in the first or last three days of the scale.
ZPSeconds ZPConvertTime(ZPSeconds t, ZPTZId from, ZPTZId to);
// Converts t from `zone` to `other`, adds (or subtracts) delta there, converts back.
ZPSeconds ZPAdjustTimeInZone(ZPSeconds t, int64_t delta, ZPTZId zone, ZPTZId other, bool add);
// ZPAdjustTimeInZone through UTC: adding 24 hours across a change keeps 24 real hours.
ZPSeconds ZPAdjustTime(ZPSeconds t, int64_t delta, ZPTZId zone, bool add);
// Absolute difference in seconds after converting both times from the zone to UTC.
int64_t ZPTimeDiff(ZPSeconds t1, ZPSeconds t2, ZPTZId id);
// "YYYY-MM-DDTHH:MM:SSZ" of a local time of the zone; returns the length written (0 when size < 21).
size_t ZPFormatISO8601UTC(ZPSeconds local, ZPTZId id, char* out, size_t size);
// "+hhmm" / "-hhmm" as a counted string; false when size is below 7.
bool ZPFormatUTCOffset(int32_t offset, unsigned char* out, size_t size);
// The zone's display name from the given name list (or string resource 131 when list is null;
// listLen 0 means NUL-terminated) unless offsetOnly is set or size is below 255; otherwise, or when
// no name is found, the zone's current offset as "+hhmm". False when out is null, the id is not
// valid or the offset is unknown.
bool ZPGetTZName(ZPTZId id, bool offsetOnly, unsigned char* out, size_t size, const char* list = nullptr,
                 size_t listLen = 0);
// ZPGetTZName with the flag given, then with the flag inverted.
bool ZPGetTZNameEither(ZPTZId id, bool offsetOnly, unsigned char* out, size_t size, const char* list = nullptr,
                       size_t listLen = 0);

// The transitions of a zone (computed on first use) for diagnostics and tests; null when unknown.
const std::vector<TZTransition>* ZPTZTransitions(ZPTZId id);
