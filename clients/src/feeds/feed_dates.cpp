// Feed dates and the syndication module's schedule.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clients/feed_document.h"
#include "mime/inet_date.h"
#include "zp/zp_date.h"

namespace {

struct DatePattern {
    const char* format;
    int fields;
    char zone;  // 'o': "+" or "-" with an offset; 'z': "Z"; 0: none (UTC)
};

// In order; the first that reads its number of fields with the right zone character wins. The
// ISO 8601 forms without a zone, and a date alone with its hyphens, are read as UTC.
constexpr DatePattern kPatterns[] = {
    {"%4d-%2d-%2dT%2d:%2d:%2d.%d%c%2d:%2d", 10, 'o'},
    {"%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", 9, 'o'},
    {"%4d-%2d-%2dT%2d:%2d:%2d.%d%c", 8, 'z'},
    {"%4d-%2d-%2dT%2d:%2d:%2d%c", 7, 'z'},
    {"%4d%2d%2dT%2d%2d%2d%c", 7, 'z'},
    {"%4d%2d%2dT%2d%2d%2d", 6, 0},
    {"%4d-%2d-%2dT%2d:%2d:%2d", 6, 0},
    {"%4d-%2d-%2d", 3, 0},
    {"%4d%2d%2d", 3, 0},
};

bool Read(const DatePattern& p, const char* text, ZPSeconds* out) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    int fraction = 0, offH = 0, offM = 0;
    char zone = 0;
    int n = 0;
    const char* f = p.format;
    if (p.fields == 10) n = std::sscanf(text, f, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &fraction, &zone, &offH, &offM);
    else if (p.fields == 9) n = std::sscanf(text, f, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &zone, &offH, &offM);
    else if (p.fields == 8) n = std::sscanf(text, f, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &fraction, &zone);
    else if (p.fields == 7) n = std::sscanf(text, f, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &zone);
    else if (p.fields == 6) n = std::sscanf(text, f, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    else n = std::sscanf(text, f, &v[0], &v[1], &v[2]);
    if (n != p.fields) return false;
    if (p.zone == 'o' && zone != '+' && zone != '-') return false;
    if (p.zone == 'z' && zone != 'Z' && zone != 'z') return false;
    // Values no calendar has are no date (the fields are carried, not wrapped endlessly).
    if (v[0] < 1904 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 || v[3] > 24 ||
        v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 60 || offH < 0 || offH > 23 || offM < 0 || offM > 59)
        return false;
    ZPDateTimeRec r{int16_t(v[0]), int16_t(v[1]), int16_t(v[2]), int16_t(v[3]), int16_t(v[4]), int16_t(v[5]), 0};
    ZPSeconds s = 0;
    if (!ZPDateToSeconds(&r, &s)) return false;
    if (p.zone == 'o') {
        const ZPSeconds offset = ZPSeconds(offH) * 3600 + ZPSeconds(offM) * 60;
        s += zone == '+' ? -offset : offset;
    }
    *out = s;
    return true;
}

uint32_t Stored(ZPSeconds s) {
    if (s <= 0) return 0;
    return s > ZPSeconds(UINT32_MAX) ? UINT32_MAX : uint32_t(s);
}

}  // namespace

bool ReadFeedDate(const char* text, uint32_t* seconds) {
    if (!text || !*text) return false;
    ZPSeconds s = 0;
    for (const DatePattern& p : kPatterns) {
        if (Read(p, text, &s)) {
            *seconds = Stored(s);
            return *seconds != 0;
        }
    }
    if (!ParseInetDate(text, kZPTZUTC, &s)) return false;
    *seconds = Stored(s);
    return *seconds != 0;
}

uint32_t ParseFeedDate(const char* text) {
    if (!text || !*text) return 0;
    uint32_t s = 0;
    if (ReadFeedDate(text, &s)) return s;
    return Stored(ZPNow());
}

int32_t SyndicationInterval(const char* period, const char* frequency, const char* base) {
    if (!period || !*period) period = "daily";
    if (!frequency || !*frequency) frequency = "1";
    const long f = std::strtol(frequency, nullptr, 10);
    static const struct {
        const char* name;
        int64_t minutes;
    } kPeriods[] = {{"hourly", 60}, {"daily", 1440}, {"weekly", 10080}, {"monthly", 43200}, {"yearly", 525600}};
    int64_t minutes = 0;
    for (const auto& p : kPeriods)
        if (strcasecmp(period, p.name) == 0) minutes = p.minutes;
    if (minutes == 0 || f <= 0) return 0;
    if (!base || !*base) return int32_t(minutes / f);
    int64_t t = ParseFeedDate(base);
    const int64_t step = minutes * 60 / f;
    // A schedule of updates more often than once a second has no next update to wait for.
    if (step <= 0) return 0;
    const int64_t now = ZPNow();
    if (t < now) t += ((now - t + step - 1) / step) * step;
    return int32_t((t - now) / 60);
}
