// The milestones of a request: when its head was decoded, its login began and was made, its object
// opened, its listing ready, its page templates loaded and a form's body built, each in
// milliseconds since the request began (timingMarks of the session; -1 until it happens, reset
// for every request). Pages print them with REQUEST-TIME.
#pragma once

class CICHTTP;

enum HTTPTimingMark : int {
    kMarkLoginStart, kMarkLoginEnd, kMarkHeaderDone, kMarkOpenStart, kMarkOpenEnd, kMarkObjectReady,
    kMarkBodySetupStart, kMarkBodySetupEnd, kMarkBodyStyleDone, kMarkBodyEnd, kMarkTemplateStart, kMarkTemplateEnd,
    kTimingMarkCount
};

// Sets the milestone to the time since the request began.
void HTTPMarkRequestTime(CICHTTP& session, HTTPTimingMark mark);
// The same, only when the milestone has not happened yet in this request.
void HTTPMarkRequestTimeOnce(CICHTTP& session, HTTPTimingMark mark);
