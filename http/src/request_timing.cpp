// The milestones of a request.
#include "http/request_timing.h"

#include <cstdint>

#include "http/http_session.h"
#include "zp/zp_clock.h"

static_assert(sizeof(CICHTTP::timingMarks) / sizeof(CICHTTP::timingMarks[0]) == kTimingMarkCount,
              "one mark per milestone");

void HTTPMarkRequestTime(CICHTTP& s, HTTPTimingMark mark) {
    int64_t ms = (ZPMicroseconds() - s.requestStart) / 1000;
    s.timingMarks[mark] = ms < 0 ? 0 : int32_t(ms > INT32_MAX ? INT32_MAX : ms);
}

void HTTPMarkRequestTimeOnce(CICHTTP& s, HTTPTimingMark mark) {
    if (s.timingMarks[mark] == -1) HTTPMarkRequestTime(s, mark);
}
