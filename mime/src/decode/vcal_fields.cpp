// The field records of one event or task of a parsed calendar (the conversion of the calendar
// part decoder), and the attendees with the answers of a reply.
#include "mime/vcal_fields.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mime/calform.h"
#include "mime/partdecoders.h"
#include "mime/inet_msg.h"
#include "mime/vcal.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"

namespace {

// A time as the 32-bit value of the records; 0 (no record) outside 1904 to 2040.
uint32_t Stored(int64_t t) {
    uint32_t out = 0;
    if (t <= 0 || !ZPSecondsToStored32(t, &out)) return 0;
    return out;
}

bool AddNumber(tVCalConversion& c, int16_t field, int32_t index, uint32_t value) {
    if (AddFieldDataRecord(c.block, field, index, 14, 4, &value) == 0) return false;
    ++c.records;
    return true;
}

bool AddShort(tVCalConversion& c, int16_t field, uint16_t value) {
    if (AddFieldDataRecord(c.block, field, 0, 6, 2, &value) == 0) return false;
    ++c.records;
    return true;
}

bool Is(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// Each comma-separated part of a value, at most 255 characters.
template <class F>
void ForEachToken(const char* value, F&& f) {
    const char* p = value;
    while (p && *p) {
        const char* comma = std::strchr(p, ',');
        std::string token(p, comma ? size_t(comma - p) : std::strlen(p));
        if (token.size() > 255) token.resize(255);
        p = comma ? comma + 1 : nullptr;
        f(token);
    }
}

// The properties kept in an event's stored text, in this order.
const char* const kStoredNames[] = {"ATTENDEE", "CATEGORIES", "CLASS",         "CREATED",  "DESCRIPTION",
                                    "DTEND",    "DTSTAMP",    "DTSTART",       "DURATION", "GEO",
                                    "LAST-MODIFIED", "LOCATION", "ORGANIZER",  "RECURRENCE-ID", "RRULE",
                                    "SEQUENCE", "STATUS",     "SUMMARY",       "TRANSP",   "UID"};

// The UTC text of a server-zone time, "YYYYMMDDTHHMMSSZ".
std::string UtcText(int64_t local) {
    const uint32_t server = GetInetMsgServerZone();
    int32_t off = 0;
    (void)ZPGetUTCOffsetFromTZ(local, false, server, &off, nullptr, nullptr);
    ZPDateTimeRec r;
    ZPSecondsToDate(local - off, &r);
    char buf[80];  // room for any int in each field
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", r.year, r.month, r.day, r.hour, r.minute, r.second);
    return buf;
}

// The stored calendar text of an event (0x01 between lines), gzipped into field 1160.
bool AddStoredText(CVCalendarParser& parser, const char* path, tVCalConversion& c, const char* method,
                   const char* prodId, const char* calScale) {
    ZPHandle h = 0;
    bool ok = true;
    auto line = [&](const char* name, const char* value, const char* params) {
        ok = AddVCalLine(&h, name, value, params) && ok;
    };
    if (method) line("METHOD", method, nullptr);
    if (prodId) line("PRODID", prodId, nullptr);
    if (calScale) line("CALSCALE", calScale, nullptr);
    char params[1024];
    for (const char* name : kStoredNames) {
        tVCardParam* list = nullptr;
        for (const char* v = parser.FindFirst(name, path, &list); v; v = parser.FindNext(name, path, &list)) {
            if (Is(name, "DTSTART") || Is(name, "DTEND")) {
                const int64_t t = Is(name, "DTSTART") ? c.start : c.end;
                if (t > 0) line(name, UtcText(t).c_str(), nullptr);
                continue;
            }
            CVCardParser::FormatParams(list, params, sizeof params);
            LogIMMIMEIn(6, "Saving event property: '%s,%s'", LogEscapeText(v).c_str(), LogEscapeText(params).c_str());
            line(name, v, params);
        }
    }
    const char *xname = nullptr, *xgroup = nullptr;
    tVCardParam* xparams = nullptr;
    for (const char* v = parser.FirstExtension(&xname, &xgroup, &xparams); v;
         v = parser.NextExtension(&xname, &xgroup, &xparams)) {
        // Names of this prefix in capitals belong to the calendar program that wrote them.
        if (std::strncmp(xname, "X-MICROSOFT-CDO-", 16) == 0) continue;
        CVCardParser::FormatParams(xparams, params, sizeof params);
        LogIMMIMEIn(6, "Saving event property: '%s,%s'", LogEscapeText(v).c_str(), LogEscapeText(params).c_str());
        line(xname, v, params);
    }
    bool added = true;
    if (h != 0 && ok) {
        const uint64_t n = ZPGetHandleSize64(h);
        std::string text;
        if (void* p = ZPLockHandle(h)) {
            text.assign(static_cast<const char*>(p), n);
            ZPUnlockHandle(h);
            text.push_back('\0');
            std::string value;
            if (MakeCalFormData(text.data(), text.size(), &value, &c.compressor)) {
                added = AddFieldDataRecord(c.block, 1160, 0, 122, uint32_t(value.size()), value.data()) != 0;
                if (added) ++c.records;
            }
        }
    }
    if (h != 0) ZPDisposeHandle(h);
    return added;
}

}  // namespace

bool VCalAddTextRecord(tVCalConversion& c, int16_t field, const char* text) {
    const int r = AddTextFieldRecord(c.block, field, text, text ? std::strlen(text) : 0);
    if (r < 0) return false;
    if (r > 0) ++c.records;
    return true;
}

bool VCalReadAttendees(CVCalendarParser& parser, const char* path, tVCalConversion& c) {
    tVCardParam* params = nullptr;
    for (const char* v = parser.FindFirst("ATTENDEE", path, &params); v; v = parser.FindNext("ATTENDEE", path, &params)) {
        const char* type = nullptr;
        const char* cn = nullptr;
        bool participant = true, accepted = false, declined = false, tentative = false;
        for (const tVCardParam* p = params; p; p = p->next) {
            if (!p->name) continue;
            if (Is(p->name, "CUTYPE")) {
                type = p->value;
            } else if (Is(p->name, "TYPE")) {
                if (!type) type = p->value;
            } else if (Is(p->name, "ROLE")) {
                participant = Is(p->value, "REQ-PARTICIPANT") || Is(p->value, "OPT-PARTICIPANT") || Is(p->value, "CHAIR");
            } else if (Is(p->name, "PARTSTAT") && c.reply) {
                if (Is(p->value, "ACCEPTED")) accepted = true;
                else if (Is(p->value, "DECLINED")) declined = true;
                else if (Is(p->value, "TENTATIVE")) tentative = true;
            } else if (Is(p->name, "CN")) {
                cn = p->value;
            }
        }
        std::string address;
        const bool mailto = strncasecmp(v, "mailto:", 7) == 0;
        if (mailto) {
            const char* rest = v + 7;
            const char* semi = std::strchr(rest, ';');
            const std::string addr = semi ? std::string(rest, size_t(semi - rest)) : std::string(rest);
            address = cn && *cn ? "\"" + std::string(cn) + "\" <" + addr + ">" : addr;
        } else if (strncasecmp(v, "http:", 5) == 0 || strncasecmp(v, "https:", 6) == 0) {
            address = v;
        } else {
            // Any other address form is kept as it stands.
            address = v;
        }
        if (address.size() > 255) address.resize(255);
        if (!type || Is(type, "INDIVIDUAL") || Is(type, "GROUP") || Is(type, "UNKNOWN")) {
            c.people.push_back(address);
        } else if (Is(type, "RESOURCE") || Is(type, "ROOM")) {
            c.resources.push_back(address);
            continue;
        } else {
            continue;
        }
        if (c.reply && participant && (accepted || declined || tentative)) {
            if (!AddNumber(c, 1163, 0, accepted ? 7 : declined ? 8 : 11)) return false;
            if (mailto && v[7] && !VCalAddTextRecord(c, 1161, v + 7)) return false;
            if (!AddNumber(c, 1167, 0, 1)) return false;
        }
    }
    return true;
}

namespace {

// A component's alarm: a trigger offset from its start or end (related), or an absolute time.
struct tVCalAlarm {
    bool present = false;
    int64_t offset = 0, absolute = 0;
    const char* related = nullptr;
};

// The kind of the component at path, and everything read from an earlier component cleared: its
// alarm, end or exception must not stick to this one.
void BeginComponent(const char* path, tVCalConversion& c) {
    c.isEvent = Is(path, "VCALENDAR.VEVENT");
    c.formId = c.isEvent ? 161 : 163;
    c.iconId = c.isEvent ? 23034 : 23035;
    c.otherMethod = false;
    c.start = c.end = c.recurrenceId = 0;
    c.startZone = 0;
    c.exceptionInstance = c.cancelledInstance = c.hasRecurrenceId = false;
    c.haveReplyIds = false;
}

// The calendar's method of an event (a reply, a cancel, or one not handled), with its product
// and scale for the stored text; null for a task or a calendar without one.
const char* ReadMethod(CVCalendarParser& parser, tVCalConversion& c, const char** prodId, const char** calScale) {
    *prodId = *calScale = nullptr;
    if (!c.isEvent) return nullptr;
    const char* method = parser.Lookup("METHOD", "VCALENDAR");
    if (Is(method, "REPLY")) {
        c.reply = true;
    } else if (Is(method, "CANCEL")) {
        c.cancel = true;
    } else if (Is(method, "ADD") || Is(method, "REFRESH") || Is(method, "COUNTER")) {
        c.otherMethod = true;
        LogIMMIMEIn(1, "Unhandled text/calendar method: %s\n", LogEscapeText(method).c_str());
    } else if (!method) {
        LogIMMIMEIn(1, "Missing text/calendar method for %s\n", "EVENT");
    }
    *prodId = parser.Lookup("PRODID", "VCALENDAR");
    *calScale = parser.Lookup("CALSCALE", "VCALENDAR");
    return method;
}

// The audio or display alarm of the component at path.
tVCalAlarm ReadAlarm(CVCalendarParser& parser, const char* path) {
    tVCalAlarm alarm;
    char alarmPath[256];
    snprintf(alarmPath, sizeof alarmPath, "%s.VALARM", path);
    const char* action = parser.Lookup("ACTION", alarmPath);
    if (!Is(action, "AUDIO") && !Is(action, "DISPLAY")) return alarm;
    tVCardParam* tp = nullptr;
    const char* trigger = parser.Lookup("TRIGGER", alarmPath, &tp);
    if (!trigger) return alarm;
    for (const tVCardParam* p = tp; p; p = p->next) {
        if (Is(p->name, "RELATED")) {
            alarm.related = p->value;
            break;
        }
        if (Is(p->name, "VALUE") && Is(p->value, "DATE-TIME")) {
            alarm.absolute = parser.ParseDateTime(trigger, tp);
            break;
        }
    }
    if (alarm.related || alarm.absolute == 0) {
        alarm.offset = CVCalendarParser::ParseDuration(trigger);
        if (!alarm.related) alarm.related = "START";
    }
    alarm.present = true;
    return alarm;
}

// The start (DTSTART, else DTSTAMP or CREATED, else now) with its zone, and an alarm before it as
// its lead time. *startParams the parameters of the start read.
bool AddStart(CVCalendarParser& parser, const char* path, tVCalConversion& c, int64_t now, const tVCalAlarm& alarm,
              tVCardParam** startParams) {
    const char* startText = parser.Lookup("DTSTART", path, startParams);
    if (!startText) startText = parser.Lookup("DTSTAMP", path, startParams);
    if (!startText) startText = parser.Lookup("CREATED", path, startParams);
    c.start = startText ? parser.ParseDateTime(startText, *startParams, &c.startZone) : now;
    const uint32_t start = Stored(c.start);
    if (start == 0) return true;
    if (!AddNumber(c, 1001, 0, start)) return false;
    int64_t lead = -1;
    if (alarm.present && alarm.offset <= 0 && Is(alarm.related, "START")) lead = -alarm.offset;
    else if (alarm.present && alarm.absolute != 0 && alarm.absolute < c.start) lead = c.start - alarm.absolute;
    else if (alarm.present && alarm.offset > 0) lead = alarm.offset;
    if (lead >= 0 && lead <= INT32_MAX) {
        if (!AddNumber(c, 1202, 0, 1) || !AddNumber(c, 1008, 0, 2) || !AddNumber(c, 1005, 0, uint32_t(lead)))
            return false;
    }
    return c.startZone == 0 || AddNumber(c, 8030, 0, c.startZone);
}

// The recurrence id of one instance of a series: a cancelled instance, or an exception.
bool AddRecurrenceId(CVCalendarParser& parser, const char* path, tVCalConversion& c) {
    tVCardParam* ridParams = nullptr;
    const char* rid = parser.Lookup("RECURRENCE-ID", path, &ridParams);
    if (!rid) return true;
    c.recurrenceId = parser.ParseDateTime(rid, ridParams);
    if (c.cancel) {
        c.cancelledInstance = true;
        if (!AddNumber(c, 1167, 0, 1)) return false;
    } else {
        c.exceptionInstance = true;
    }
    if (!AddNumber(c, 1022, 0, 1) || !AddNumber(c, 1066, 0, Stored(c.recurrenceId))) return false;
    c.hasRecurrenceId = true;
    return true;
}

// The exception dates, each once, in the order first met (after the recurrence id, when there is
// one).
bool AddExceptionDates(CVCalendarParser& parser, const char* path, tVCalConversion& c) {
    std::vector<uint32_t> exdates;
    tVCardParam* exParams = nullptr;
    for (const char* v = parser.FindFirst("EXDATE", path, &exParams); v; v = parser.FindNext("EXDATE", path, &exParams)) {
        ForEachToken(v, [&](const std::string& token) {
            const uint32_t t = Stored(parser.ParseDateTime(token.c_str(), exParams));
            if (t != 0 && std::find(exdates.begin(), exdates.end(), t) == exdates.end()) exdates.push_back(t);
        });
    }
    if (exdates.empty()) return true;
    int32_t index = c.hasRecurrenceId ? 1 : 0;
    for (uint32_t t : exdates)
        if (!AddNumber(c, 1066, index++, t)) return false;
    return AddNumber(c, 1022, 0, uint32_t(index));
}

// The end (DTEND of an event, DUE of a task, else the start and a DURATION) with the length, and
// an alarm before the end as its lead time.
bool AddEnd(CVCalendarParser& parser, const char* path, tVCalConversion& c, const tVCalAlarm& alarm) {
    const uint32_t start = Stored(c.start);
    tVCardParam* endParams = nullptr;
    const char* endText = parser.Lookup(c.isEvent ? "DTEND" : "DUE", path, &endParams);
    if (endText) {
        c.end = parser.ParseDateTime(endText, endParams);
        const uint32_t end = Stored(c.end);
        if (end == 0) return true;
        if (!AddNumber(c, 8032, 0, end)) return false;
        if (end >= start && start != 0 && !AddNumber(c, 1002, 0, end - start)) return false;
        const int64_t span = int64_t(end) - int64_t(start);
        if (c.isEvent && alarm.present && alarm.offset <= 0 && Is(alarm.related, "END") && span >= 0 &&
            -alarm.offset >= span) {
            if (!AddNumber(c, 1008, 0, 2) || !AddNumber(c, 1005, 0, uint32_t(-alarm.offset - span))) return false;
        }
        return true;
    }
    const int64_t d = CVCalendarParser::ParseDuration(parser.Lookup("DURATION", path));
    if (d != 0 && start != 0 && d > INT32_MIN && d < INT32_MAX) {
        c.end = c.start + d;
        const uint32_t end = Stored(c.end);
        if (end != 0 && (!AddNumber(c, 8032, 0, end) || !AddNumber(c, 1002, 0, uint32_t(int32_t(d))))) return false;
    }
    return true;
}

// The location (carriage returns made blanks), the categories, the colour and the busy status.
bool AddDescription(CVCalendarParser& parser, const char* path, tVCalConversion& c) {
    if (const char* location = parser.Lookup("LOCATION", path)) {
        std::string text = location;
        for (char& ch : text)
            if (ch == '\r') ch = ' ';
        if (!VCalAddTextRecord(c, 1009, text.c_str())) return false;
    }
    if (!VCalAddTextRecord(c, 8021, parser.Lookup("CATEGORIES", path))) return false;
    if (const char* colour = parser.Lookup("X-COLOR", path)) {
        unsigned r = 0, g = 0, b = 0;
        if (sscanf(colour, "%02X%02X%02X", &r, &g, &b) == 3 && !AddNumber(c, 1003, 0, (r << 24) + (g << 16) + (b << 8)))
            return false;
    }
    const char* busy = parser.Lookup("X-MICROSOFT-CDO-BUSYSTATUS", path);
    int32_t busyValue = -1;
    if (Is(busy, "BUSY")) busyValue = 0;
    else if (Is(busy, "BUSY-TENTATIVE")) busyValue = 1;
    else if (Is(busy, "BUSY-UNAVAILABLE")) busyValue = 2;
    else if (Is(busy, "FREE")) busyValue = 10;
    else if (!busy && !c.isEvent) busyValue = 10;
    return busyValue < 0 || AddNumber(c, 1010, 0, uint32_t(busyValue));
}

// A task's own fields: its status and the time it was completed.
bool AddTaskFields(CVCalendarParser& parser, const char* path, tVCalConversion& c) {
    if (!AddShort(c, 1011, 1)) return false;
    const char* status = parser.Lookup("STATUS", path);
    uint32_t state = Is(status, "COMPLETED") ? 1 : Is(status, "IN-PROCESS") ? 2 : Is(status, "CANCELLED") ? 5 : 0;
    if (!AddNumber(c, 1012, 0, state)) return false;
    tVCardParam* doneParams = nullptr;
    if (const char* done = parser.Lookup("COMPLETED", path, &doneParams)) {
        const uint32_t t = Stored(parser.ParseDateTime(done, doneParams));
        if (t != 0 && !AddNumber(c, 1018, 0, t)) return false;
    }
    return true;
}

// The recurrence rule: its kind, repeat, days and end (startParams those of the start, for the
// zone of an end date).
bool AddRecurrence(CVCalendarParser& parser, const char* path, tVCalConversion& c, tVCardParam* startParams) {
    const char* rrule = parser.Lookup("RRULE", path);
    if (!rrule) return true;
    const tVCalRecurrence r = ReadRecurrenceRule(parser, rrule, c.start, startParams, c.startZone);
    if (const uint32_t until = Stored(r.until); until != 0 && !AddNumber(c, 1004, 0, until)) return false;
    if (r.kind == 0) return true;
    if (!AddNumber(c, 1007, 0, uint32_t(r.kind))) return false;
    const uint32_t repeat = r.repeat > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(r.repeat);
    if (r.kind > 10 && !AddNumber(c, 1158, 0, repeat)) return false;
    if (r.days != 0 && r.kind != 15 && r.kind != 16 && !AddNumber(c, 1159, 0, uint32_t(r.days))) return false;
    if (r.end != 0) {
        // An end past the stored scale is its last moment: the series runs to the end.
        uint32_t end = Stored(r.end);
        if (end == 0 && r.end > 0) end = uint32_t(kZPStored32Max);
        if (!AddNumber(c, 1004, 0, end)) return false;
    }
    return true;
}

// A reply's ids of the item it answers, read from a UID this system wrote ("mg.<ids>@...").
bool AddReplyIds(CVCalendarParser& parser, const char* path, tVCalConversion& c) {
    const char* uid = parser.Lookup("UID", path);
    const char* at = uid ? std::strchr(uid, '@') : nullptr;
    unsigned long w[5] = {0, 0, 0, 0, 0};
    if (uid && strncasecmp(uid, "mg.", 3) == 0 && at && at - uid >= 34 &&
        sscanf(uid + 3, "%08lx%08lx%08lx%08lx.%lx@", &w[0], &w[1], &w[2], &w[3], &w[4]) == 5) {
        if (!AddNumber(c, 1162, 0, uint32_t(w[4]))) return false;
        c.haveReplyIds = true;
        for (int i = 0; i < 5; ++i) c.replyIds[i] = uint32_t(w[i]);
    }
    return AddShort(c, 1017, 0);
}

}  // namespace

bool VCalConvertComponent(CVCalendarParser& parser, const char* path, tVCalConversion& c, int64_t now) {
    BeginComponent(path, c);
    const char *prodId = nullptr, *calScale = nullptr;
    const char* method = ReadMethod(parser, c, &prodId, &calScale);
    const tVCalAlarm alarm = ReadAlarm(parser, path);
    tVCardParam* startParams = nullptr;
    if (!AddStart(parser, path, c, now, alarm, &startParams)) return false;
    if (!AddRecurrenceId(parser, path, c) || !AddExceptionDates(parser, path, c)) return false;
    if (c.cancel && (!AddNumber(c, 1164, 0, 1) || !AddNumber(c, 1167, 0, 1))) return false;
    if (!AddEnd(parser, path, c, alarm) || !AddDescription(parser, path, c)) return false;
    if (!c.isEvent && !AddTaskFields(parser, path, c)) return false;
    if (!AddRecurrence(parser, path, c, startParams)) return false;
    if (c.otherMethod) return true;
    if (!VCalReadAttendees(parser, path, c)) return false;
    if (c.isEvent && !AddStoredText(parser, path, c, method, prodId, calScale)) return false;
    return !c.reply || AddReplyIds(parser, path, c);
}
