// One event or task of a parsed calendar as the field records of a calendar item: start, end,
// duration, alarm, zone, recurrence, exception dates, location, categories, colour, busy state,
// task state, the answers of a reply, and the component's calendar text, gzipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inetcli/field_data.h"
#include "mime/vparsers.h"
#include "zp/gzip.h"

// The state of converting the components of one calendar part. The caller sets up block
// (FieldDataBlockInit) and disposes of it; records of every component are added in turn.
struct tVCalConversion {
    FieldDataBlock* block = nullptr;
    uint32_t records = 0;
    // Address texts of the attendees: persons, and rooms or resources.
    std::vector<std::string> people, resources;
    bool reply = false, cancel = false;
    // Packs the calendar text of every component (field 1160).
    GzipCompressor compressor;

    // Of the component converted last.
    bool isEvent = true;
    int16_t formId = 161, iconId = 23034;
    bool otherMethod = false;  // METHOD ADD, REFRESH or COUNTER: delivered without attendees
    int64_t start = 0;
    uint32_t startZone = 0;
    int64_t end = 0;
    int64_t recurrenceId = 0;
    bool exceptionInstance = false, cancelledInstance = false, hasRecurrenceId = false;
    // A reply to an item of this system: the ids its UID carries (message, thread, reference).
    bool haveReplyIds = false;
    uint32_t replyIds[5] = {0, 0, 0, 0, 0};
};

// Converts the component at path ("VCALENDAR.VEVENT" or "VCALENDAR.VTODO"); now is the start of
// a component without any start. False when a record could not be added (no memory): the caller
// ends the conversion of the part.
bool VCalConvertComponent(CVCalendarParser& parser, const char* path, tVCalConversion& state, int64_t now);
// Reads every ATTENDEE of the path into the people and resources lists and, in a reply, adds the
// answer records (1163, 1161, 1167). False when a record could not be added.
bool VCalReadAttendees(CVCalendarParser& parser, const char* path, tVCalConversion& state);
// The text record rule: nothing for an empty text, type 0 with a length byte below 256
// characters, type 107 above. False when the record could not be added.
bool VCalAddTextRecord(tVCalConversion& state, int16_t field, const char* text);
