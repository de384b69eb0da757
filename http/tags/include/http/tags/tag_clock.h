// The date and time tags: DATE (and DATE-SENT) the date of the page's object, SERVER-TIME the
// current time in the server's, the user's, the form's or the UTC zone, REQUEST-TIME how long the
// request and its parts took.
#pragma once

#include <cstdint>

#include "http/request_timing.h"
#include "http/template/compiled_template.h"

class CICHTTP;
struct MLItem;

// The default format of DATE and SERVER-TIME.
constexpr const char* kTagClockFormat = "%a, %d %b %Y %H:%M:%S %Z";
// The zone of fixed offset 0.
constexpr uint32_t kTagUTCZone = 0x0ACE0000;

const char* RunDateTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
const char* RunServerTimeTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
const char* RunRequestTimeTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
