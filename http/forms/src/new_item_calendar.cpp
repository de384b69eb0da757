// The first values of a new calendar entry: its time zone, start, duration and reminder, each
// from its URL argument where the request gives one, else from the user's preferences, the
// form's resources and the server's clock.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data/calendar.h"
#include "data/item_kinds.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "message_parts.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_tz.h"
#include "data/object_types.h"

namespace {

constexpr int16_t kFieldStart = 1001, kFieldDuration = 1002, kFieldLead = 1005, kFieldReminder = 1008,
                  kFieldZone = 8030;
constexpr int32_t kDefaultStartOffset = 32400;  // nine in the morning
constexpr int32_t kDefaultLength = 3600;
constexpr int32_t kKindNumber = 11, kKindSwitch = 85;
constexpr uint32_t kFormEvent = 161, kFormTask = 163, kFormAppointment = 71, kFormReminders = 127;

// A calendar argument of the request taken out: its text, or none.
bool TakeArg(CICHTTP& s, const char* name, char* out, size_t size) {
    const char* v = s.pURLArgs ? s.pURLArgs->GetValue(name) : nullptr;
    if (!v) return false;
    snprintf(out, size, "%s", v);
    RemoveURLArg(s, name);
    return true;
}

// The "FieldID_<field>_LONG" argument of a field, taken out: false without one.
bool TakeLongArg(CICHTTP& s, int16_t field, int32_t* out) {
    char name[40], text[64];
    snprintf(name, sizeof name, "FieldID_%d_LONG", int(field));
    if (!TakeArg(s, name, text, sizeof text)) return false;
    *out = int32_t(strtol(text, nullptr, 10));
    return true;
}

int32_t PrefOr(FormCore& core, int16_t field, int32_t fallback) {
    int32_t v = 0;
    return core.PrefsNumber(field, &v) ? v : fallback;
}

int32_t ResOr(FormCore& core, uint32_t form, int16_t field, int32_t kind, int32_t fallback) {
    int32_t v = 0;
    return core.ResNumber(int32_t(form), field, kind, &v) ? v : fallback;
}

// The start the request names ("FieldID_1001_DATE", else "Date" and "Time"), in the entry's
// zone: a date and time as given, a date alone at the day's default start, nothing the default
// start of the server's day (none for an appointment of form 71).
ZPSeconds StartInEntryZone(CICHTTP& s, FormCore& core, uint32_t formID) {
    char text[41] = {};
    char name[40];
    snprintf(name, sizeof name, "FieldID_%d_DATE", int(kFieldStart));
    if (!TakeArg(s, name, text, sizeof text)) {
        char date[41] = {}, time[41] = {};
        const bool haveDate = TakeArg(s, "Date", date, sizeof date);
        const bool haveTime = TakeArg(s, "Time", time, sizeof time);
        if (haveDate || haveTime) snprintf(text, sizeof text, "%s%s%s", date, *date && *time ? " " : "", time);
    }
    ZPDateTimeRec rec{};
    ZPSeconds at = 0;
    // A time without its seconds is a time too.
    const bool timed = text[0] && (ZPParseDateTime(text, &rec, false) || ZPParseDateTime5(text, &rec));
    if (timed && ZPDateToSeconds(&rec, &at)) return at;
    const int32_t offset = PrefOr(core, 1152, kDefaultStartOffset);
    rec = {};
    if (text[0] && ZPParseDate(text, &rec) && ZPDateToSeconds(&rec, &at)) return at + offset;
    if (formID == kFormAppointment) return 0;
    return ZPStartOfDay(ZPSeconds(core.ServerClock())) + offset;
}

int32_t DefaultDuration(FormCore& core, uint32_t formID) {
    if (formID == kFormEvent) {
        int32_t v = 0;
        if (core.PrefsNumber(1155, &v)) return v;
        return ResOr(core, kFormEvent, kFieldDuration, kKindNumber, kDefaultLength);
    }
    if (formID == kFormAppointment) return ResOr(core, kFormAppointment, kFieldDuration, kKindNumber, 0);
    return 0;
}

void WriteNumber(FormCore& core, int16_t field, int32_t value) {
    const uint32_t v = uint32_t(value);
    core.SetFormField(-1, field, 0, 14, &v, 4, false);
}

}  // namespace

bool NewItemIsCalendarEntry(uint16_t containerType, uint8_t containerSubtype, uint32_t formID) {
    return IsCalendarContainer(containerType, containerSubtype) || (containerType == kObjTypeFolder && containerSubtype == kSubTypeVoiceGreetings) ||
           formID == kFormAppointment || IsCalendarFormID(int32_t(formID));
}

void WriteCalendarDefaults(CICHTTP& s, uint32_t formID) {
    FormCore& core = *FormStateOf(s).core;
    int32_t zone = 0;
    if (!TakeLongArg(s, kFieldZone, &zone)) {
        zone = PrefOr(core, kFieldZone, 0);
        if (!zone) zone = core.SysProfileNumber(7007);
    }
    WriteNumber(core, kFieldZone, zone);
    const ZPSeconds start = ZPConvertTime(StartInEntryZone(s, core, formID), ZPTZId(zone),
                                          ZPTZId(core.SysProfileNumber(7008)));
    WriteNumber(core, kFieldStart, int32_t(uint32_t(start)));
    int32_t duration = 0;
    if (!TakeLongArg(s, kFieldDuration, &duration)) duration = DefaultDuration(core, formID);
    WriteNumber(core, kFieldDuration, duration);
    int32_t switchOn = 0;
    const bool remindByDefault =
        core.PrefsNumber(1161, &switchOn) ? switchOn != 0 : ResOr(core, kFormReminders, 1161, kKindSwitch, 0) != 0;
    int32_t reminder = 0;
    if (!TakeLongArg(s, kFieldReminder, &reminder)) reminder = remindByDefault ? 2 : 0;
    WriteNumber(core, kFieldReminder, reminder);
    int32_t lead = 0;
    if (TakeLongArg(s, kFieldLead, &lead)) {
        WriteNumber(core, kFieldLead, lead);
    } else if (remindByDefault) {
        WriteNumber(core, kFieldLead, PrefOr(core, 1162, ResOr(core, kFormReminders, 1162, kKindNumber, kDefaultLength)));
    }
    if (formID == kFormTask) {
        WriteNumber(core, 1011, 1);
        WriteNumber(core, 1018, 0);
    }
    HTTPLog(6, "New calendar entry of form %u: start %lld in zone %d, %d seconds", unsigned(formID),
            static_cast<long long>(start), int(zone), int(duration));
}
