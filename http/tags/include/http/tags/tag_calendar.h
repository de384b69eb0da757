// The calendar entry tags of form templates: CALENDAR-ITEM prints one datum of a sorted calendar
// entry, CALENDAR-ITEM-COUNT how many entries a place holds, CALENDAR-ITEM-URI an entry's URL.
//
// An entry is addressed by its place on the page: "n" the n-th entry of the today list, "d.n" the
// n-th entry of day d of the calendar view. The page that ran the sorter recorded, in the
// connection's calendarFields, which sorted entry stands at which place (field 4018 for the today
// list, 5750 + d for day d); a place that was not recorded, or whose position lies outside the
// sorter's entries, or whose list item is gone, prints nothing.
#pragma once

#include <cstdint>

#include "http/calendar_pages.h"
#include "http/template/compiled_template.h"

class CICHTTP;

const char* RunCalendarItemTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunCalendarCountTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunCalendarURITag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
