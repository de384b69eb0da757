// The access log: one line per finished request in the common, combined or tab-separated form,
// handed to the core server's log as a monitor record (the gateway keeps no log file of its own).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "tcpconn/inet_mon.h"
#include "zp/zp_clock.h"
#include "zp/zp_date.h"
#include "zp/zp_locale.h"
#include "zp/zp_log.h"

namespace {

// A field of the line: cut to its width first, then quotes, backslashes and control bytes (tab
// included) written as escapes, so that no text of the client ends a quoted field or a column.
std::string LogField(const char* text, size_t width) {
    std::string out;
    if (!text) return out;
    static const char kDigits[] = "0123456789abcdef";
    size_t n = strnlen(text, width);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = uint8_t(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

const char* HeaderValue(const CHTTPHeaderBag& bag, const char* name) {
    const HTTPHeaderPair* p = bag.Find(name);
    return p && p->GetValue() ? p->GetValue() : "";
}

}  // namespace

bool CICHTTP::MakeAccessLogLine(const char* peer, char* line, size_t size) {
    if (!line || !size) return false;
    line[0] = 0;
    if (loginFormMark && (statusCode == 0 || statusCode == 200)) {
        loginFormMark = 0;
        return false;
    }
    if (!logLoggedIn && isUserLogin) return false;
    if (!logTemplates && pURLParser && pURLParser->SegmentCount() &&
        strcasecmp(pURLParser->Segment(0), settings.templatesFolder) == 0)
        return false;
    if (accessLogFormat < 2006 || accessLogFormat > 2008) return false;
    int status = statusCode ? int(statusCode) : 200;
    std::string user = LogField(userID, 50);
    std::string agent = LogField(HeaderValue(reqHeaders, "user-agent"), 256);
    std::string referer = LogField(HeaderValue(reqHeaders, "referer"), 256);
    uint32_t nowRaw = ZPGetCachedDateTime();
    if (accessLogDetail == 1) {
        const char* host = requestHost[0] ? requestHost : HeaderValue(reqHeaders, "host");
        std::string prefix;
        if (accessLogFormat == 2007) {
            char date[128] = {}, time[64] = {};
            ZPDateStringN(ZPSeconds(nowRaw), 0, date, sizeof date);
            ZPTimeStringN(ZPSeconds(nowRaw), true, time, sizeof time);
            prefix = "[" + std::string(date) + " " + time;
            if (prefix.size() > 41) prefix.resize(41);
            prefix += "] ";
        }
        snprintf(line, size, "%s%s\t%s\t%s\t%s\t%s\t%s\t%s", prefix.c_str(), LogField(peer, 64).c_str(), user.c_str(),
                 LogField(methodName, 128).c_str(), LogField(host, 128).c_str(), LogField(curHTTPPath, 256).c_str(),
                 LogField(HeaderValue(reqHeaders, "user-agent"), 128).c_str(), referer.c_str());
        return true;
    }
    char date[64];
    if (!nowRaw) {
        snprintf(date, sizeof date, "01/Jan/1970:12:00:00 +0000");
    } else {
        static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        ZPDateTimeRec d{};
        ZPSecondsToDate(ZPSeconds(nowRaw), &d);
        int32_t offset = ZPGetUTCOffset();
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        int month = d.month >= 1 && d.month <= 12 ? d.month - 1 : 0;
        snprintf(date, sizeof date, "%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d", d.day, kMonths[month], d.year, d.hour,
                 d.minute, d.second, sign, int(offset / 3600), int(offset / 60 % 60));
    }
    if (!fullHTTPPath[0]) BuildRequestURL();
    const char* query = pURLParser ? pURLParser->Query() : nullptr;
    bool hasQuery = query && *query;
    int n = snprintf(line, size, "%s - %s [%s] \"%s %s%s%s %s\" %d %llu", LogField(peer, 64).c_str(),
                     user.empty() ? "-" : user.c_str(), date, LogField(methodName, 10).c_str(),
                     LogField(fullHTTPPath, 256).c_str(), hasQuery ? "?" : "",
                     hasQuery ? LogField(query, 630).c_str() : "", LogField(versionText, 10).c_str(), status,
                     static_cast<unsigned long long>(bytesSent));
    if (accessLogDetail == 2 && n >= 0 && size_t(n) < size)
        snprintf(line + n, size - size_t(n), " \"%s\" \"%s\"", referer.c_str(), agent.c_str());
    return true;
}

void CICHTTP::SendStatistics(const char* peer) {
    char line[2048];
    if (!MakeAccessLogLine(peer, line, sizeof line)) return;
    if (logLevel >= 4) HTTPLog(4, "SendStatistics: Sending to server log '%s'", LogEscapeText(line).c_str());
    uint8_t record[1056] = {};
    size_t n = std::min<size_t>(strlen(line), 399);
    uint16_t type = 3000, word = uint16_t(0x8000 | (n + 2));
    memcpy(record + 2, &type, 2);
    memcpy(record + 8, &word, 2);
    record[10] = 0;
    record[11] = 107;
    memcpy(record + 12, line, n);
    // The lines of many requests reach the core server together.
    QueueMonitorPacket(record, sizeof record);
}
