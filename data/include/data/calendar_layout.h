// Lay-outs of a finished meeting sorter: the day view's side-by-side columns and the month view's
// day spans, read back from each meeting's column start and column span.
#pragma once

#include <cstdint>

#include "data/calendar.h"

// Day, then occurrence start, then the sorter's own order.
int32_t CompareByDay(const tMeeting& a, const tMeeting& b);
// Places the timed meetings in columns so that overlapping meetings never share one; *columns is the
// page's column count (at least 1). 0 when the column table cannot be kept.
int LayoutColumns(CMeetingSorter* sorter, int32_t* columns);
// Gives every meeting the number of days it covers as its column span.
int LayoutRows(CMeetingSorter* sorter);

// Most columns a day page is divided into; groups whose common multiple would pass it are fitted
// into the page's columns by proportion instead.
constexpr int32_t kMaxLayoutColumns = 1 << 16;
