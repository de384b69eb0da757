// The start and duration of a calendar item from the start, end and duration a form posted.
#include "data/calendar_recur.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_records.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "zp/zp_date.h"

ZPErr ProcessSchedulingFields(CICHTTP& s, uint32_t start, uint32_t end, uint32_t duration, bool allDay,
                              uint16_t flags) {
    FormCore& core = *FormStateOf(s).core;
    int32_t formZone = 0;
    if (!core.CurrentFormNumber(8030, &formZone) || formZone == 0) formZone = core.SysProfileNumber(7007);
    const uint32_t serverZone = uint32_t(core.SysProfileNumber(7008));
    uint32_t zone = formZone ? uint32_t(formZone) : serverZone;

    const bool hasStart = flags & kSchedStart, hasEnd = flags & kSchedEnd, hasDuration = flags & kSchedDuration;
    if (hasStart && hasDuration) {
    } else if (hasStart && hasEnd && end >= start) {
        duration = CalTimeDiff(end, start, zone);
    } else if (hasEnd && hasDuration && end >= duration) {
        start = CalAdjustTime(end, duration, zone, false);
    } else {
        duration = 0;
    }
    if (start != 0 && serverZone != 0) start = CalConvertTime(start, zone, serverZone);
    if (allDay) {
        start = uint32_t(ZPStartOfDay(start));
        WidenToWholeDays(&start, &duration, serverZone, zone);
    }
    if (s.logLevel >= 5) HTTPLog(5, "ProcessSchedulingFields: Starts At=%u, Duration=%u", start, duration);
    const int32_t startValue = int32_t(start), durationValue = int32_t(duration);
    core.SetFormField(core.CurrentObjID(), 1001, 0, 14, &startValue, 4, false);
    return core.SetFormField(core.CurrentObjID(), 1002, 0, 14, &durationValue, 4, false);
}
