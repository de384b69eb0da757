// Calendar pages: the sorter run of a calendar view and the places of its entries by day.
#include "http/calendar_pages.h"

#include <cstring>

#include "data/calendar.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "zp/zp_date.h"

namespace {

constexpr uint32_t kDaySeconds = 86400;

bool AddPlace(FieldList* places, int16_t field, int32_t index, int32_t position) {
    FieldValue v{};
    ClearFieldValue(&v);
    SetFieldValueLong(&v, position, field, index);
    bool ok = AddFieldValue(places, &v);
    ClearFieldValue(&v);
    return ok;
}

}  // namespace

uint32_t HTTPCalendarDateArgument(const char* text) {
    if (!text || strlen(text) != 8) return 0;
    int v[8];
    for (int i = 0; i < 8; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        v[i] = text[i] - '0';
    }
    ZPDateTimeRec r{};
    r.year = int16_t(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
    r.month = int16_t(v[4] * 10 + v[5]);
    r.day = int16_t(v[6] * 10 + v[7]);
    r.hour = 12;
    if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > ZPDaysInMonth(r.month, r.year)) return 0;
    ZPSeconds seconds = 0;
    if (!ZPDateToSeconds(&r, &seconds) || seconds <= 0 || seconds > 0xFFFFFFFFLL) return 0;
    return uint32_t(seconds);
}

bool HTTPRecordCalendarDays(CInetClient& session, FieldList* places, const CMeetingSorter& sorter,
                            uint32_t viewStart) {
    int32_t next[kCalendarViewDays] = {};
    for (int32_t i = 0; i < sorter.Count(); i++) {
        const tMeeting& m = sorter.Meeting(i);
        // An entry whose item is gone (its calendar closed) has no place: the page could not
        // show it.
        if (!session.GetObjectListItem(m.objID, m.index)) continue;
        const uint32_t day = m.day ? m.day : sorter.today;
        if (day < viewStart) continue;
        const uint32_t d = (day - viewStart) / kDaySeconds;
        if (d >= uint32_t(kCalendarViewDays)) continue;
        if (!AddPlace(places, int16_t(kCalendarDayFieldBase + int16_t(d)), next[d], i)) return false;
        next[d]++;
    }
    return true;
}

bool HTTPRecordTodayList(FieldList* places, const CMeetingSorter& sorter) {
    for (int32_t i = 0; i < sorter.Count(); i++)
        if (!AddPlace(places, kCalendarTodayField, i, i)) return false;
    return true;
}

ZPErr HTTPRunCalendarView(CICHTTP& s, int16_t formID, uint32_t base, uint32_t* viewStart) {
    ClearFieldList(&s.calendarFields);
    // The calendars this one links to are opened one level deep and their entries shown too.
    MeetingSorterRequest request{};
    request.formID = formID;
    request.baseTime = base;
    request.options = 0x8;
    request.depthLimit = 1;
    if (ZPErr e = s.RunMeetingSorter(&request)) return e;
    // The entries' days are in the user's zone: the view's first day as the sorter saw it.
    const CMeetingSorter* sorter = s.Sorter();
    if (!sorter) return 1014;
    if (viewStart) *viewStart = sorter->rangeStart;
    if (!HTTPRecordCalendarDays(s, &s.calendarFields, *sorter, sorter->rangeStart)) return kInetErrNoMemory2;
    return 0;
}
