// DATE, SERVER-TIME and REQUEST-TIME.
#include "http/tags/tag_clock.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_run.h"
#include "zp/zp_clock.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "tag_words.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

// Prints three kinds of time for page tags: an item's date, the server's clock and the timings of
// the current request. The first two work alike: they pick a time and a zone, turn the tag
// argument into a format with FormatTagValue, and hand all three to Write, which renders through
// HTTPMakeDate. The request timings need none of this and come out as plain numbers.
constexpr uint16_t kFormZoneField = 8030;

// The item's own zone (field 8030) when it has one, else the user's.
uint32_t FormZone(CICHTTP& s, const MLItem* item) {
    // Zone 0 stands for no zone set, and a missing item is treated the same way.
    int32_t z = item ? MLItem::GetFieldLong(item, kFormZoneField) : 0;
    return uint32_t(z ? z : s.GetSysProfileNumber(7007));
}

const char* Write(CICHTTP& s, uint32_t time, uint32_t zone, const char* format) {
    char* out = TagResult(s);
    out[0] = 0;
    HTTPMakeDate(s, time, out, kTagResultSize, zone, format);
    return out;
}

}  // namespace

const char* RunDateTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    const uint8_t* header = s.GetObjectHeader(-1);
    // The header's date word is in host order, as the client keeps it and as every other reader
    // of the header takes it.
    uint32_t date = header ? ZPLoad32(header) : 0;
    // The fallback date lies big-endian two bytes into the type block, unlike the host-order
    // header word, so the two reads are not interchangeable.
    if (!date && item) date = ZPGetBE32(item->typeBlock + 2);
    uint32_t zone = FormZone(s, item);
    char format[256] = {};
    const char* a = *cursor >= 0 ? GetTagArg(s, r, cursor, nullptr) : nullptr;
    // The 3 is the field id that FormatTagValue falls back on for a bare FORM or a PROP argument.
    if (a) FormatTagValue(s, date, a, format, sizeof format, 3);
    else snprintf(format, sizeof format, "%s", kTagClockFormat);
    return Write(s, date, zone, format);
}

const char* RunServerTimeTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    uint32_t now = s.GetServerClock();
    if (!now) now = ZPGetCachedDateTime();
    uint32_t zone = uint32_t(s.GetSysProfileNumber(7008));
    const char* a = *cursor >= 0 ? GetTagArg(s, r, cursor, nullptr) : nullptr;
    std::string rest = a ? a : "";
    const char* p = rest.c_str();
    bool zoneWord = true;
    if (tagwords::Take(&p, "FORM")) zone = FormZone(s, item);
    else if (tagwords::Take(&p, "USER")) zone = uint32_t(s.GetSysProfileNumber(7007));
    else if (tagwords::Take(&p, "UTC")) zone = kTagUTCZone;
    else if (!tagwords::Take(&p, "SERVER")) zoneWord = false;
    std::string left = p;
    // A zone word standing alone hands over to the next argument: UTC followed by SHORT formats in
    // UTC with the SHORT entry. Without a next argument a becomes null, which selects the default
    // format below. An argument that starts with no zone word is itself the format, in the
    // server's zone.
    if (a && zoneWord && left.empty()) {
        const char* next = GetTagArg(s, r, cursor, nullptr);
        a = next;
        left = next ? next : "";
    }
    if (a && Is(left.c_str(), "TIMEZONE")) {
        if (s.logLevel >= 4) HTTPLog(4, "X-MG-SERVER-TIME %s: TZ=%u", LogEscapeText(left, 64).c_str(), unsigned(zone));
        return Printed(s, "%u", unsigned(zone));
    }
    char format[256] = {};
    if (a) FormatTagValue(s, now, left.c_str(), format, sizeof format, 0);
    else snprintf(format, sizeof format, "%s", kTagClockFormat);
    if (s.logLevel >= 4)
        HTTPLog(4, "X-MG-SERVER-TIME:  Time=%lu, TZ=%lu, Fmt='%s'", static_cast<unsigned long>(now),
                static_cast<unsigned long>(zone), LogEscapeText(format, 128).c_str());
    return Write(s, now, zone, format);
}

const char* RunRequestTimeTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    const char* k = GetTagArg(s, r, cursor, nullptr);
    // The answer when no keyword below matches: milliseconds since the request began.
    int64_t value = (ZPMicroseconds() - s.requestStart) / 1000;
    const int32_t* m = s.timingMarks;
    auto ends = [](const char*, const char* rest, const char* ending) { return strcasecmp(rest, ending) == 0; };
    if (Begins(k, "OPEN")) {
        // Any suffix other than .START selects the end mark, so OPEN and OPEN.END answer alike.
        value = ends("OPEN", k + 4, ".START") ? m[kMarkOpenStart] : m[kMarkOpenEnd];
    } else if (Begins(k, "LOGIN")) {
        value = ends("LOGIN", k + 5, ".START") ? m[kMarkLoginStart] : m[kMarkLoginEnd];
    } else if (Begins(k, "BODY")) {
        const char* rest = k + 4;
        value = ends("", rest, ".SETUPSTART") ? m[kMarkBodySetupStart]
              : ends("", rest, ".SETUPEND")   ? m[kMarkBodySetupEnd]
              : ends("", rest, ".STYLEDONE")  ? m[kMarkBodyStyleDone]
                                              : m[kMarkBodyEnd];
    } else if (Begins(k, "TEMPLATE")) {
        const char* rest = k + 8;
        // Bare TEMPLATE gives the time between two marks, where its two suffixes give one mark
        // each. The cast to uint32_t keeps a difference of -1 from being read as the N/A value
        // below.
        value = ends("", rest, ".START") ? m[kMarkTemplateStart]
              : ends("", rest, ".END")   ? m[kMarkTemplateEnd]
                                         : int64_t(uint32_t(m[kMarkTemplateEnd] - m[kMarkTemplateStart]));
    } else if (Is(k, "HEADER")) {
        value = m[kMarkHeaderDone];
    } else if (Is(k, "SEARCH")) {
        value = m[kMarkObjectReady];
    } else if (Is(k, "RUNCOUNT")) {
        // How often the connection's task has run in the kernel's current statistics period.
        ZPTaskTaskStats stats;
        ZPTaskGetTaskStats(&stats, ZPTaskCurrent());
        value = stats.runs;
    }
    // Without this test a mark of -1 would be printed unsigned, as 4294967295.
    if (value == -1) return Printed(s, "N/A");
    return Printed(s, "%u", unsigned(uint32_t(value)));
}
