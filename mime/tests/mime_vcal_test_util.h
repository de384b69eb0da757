// Helpers of the calendar and contact writer tests: text handles read back as strings, local times
// from dates, and a scope that sets the server's zone and puts the old one back.
#pragma once

#include <string>
#include <vector>

#include "mime/inet_msg.h"
#include "zp/zp_date.h"
#include "zp/zp_mem.h"

namespace vcaltest {

inline std::string HandleText(ZPHandle h) {
    if (!h) return "";
    const auto* p = static_cast<const char*>(ZPLockHandle(h));
    std::string s(p ? p : "", p ? ZPGetHandleSize64(h) : 0);
    ZPUnlockHandle(h);
    return s;
}

// A handle owned by the test.
struct Handle {
    ZPHandle h = ZPNewHandle(0);
    ~Handle() { ZPDisposeHandle(h); }
    std::string Text() const { return HandleText(h); }
};

inline uint32_t At(int y, int mo, int d, int hh = 0, int mi = 0, int ss = 0) {
    ZPDateTimeRec r{};
    r.year = int16_t(y), r.month = int16_t(mo), r.day = int16_t(d);
    r.hour = int16_t(hh), r.minute = int16_t(mi), r.second = int16_t(ss);
    ZPSeconds s = 0;
    if (!ZPDateToSeconds(&r, &s)) return 0;
    return uint32_t(s);
}

// Physical lines of CR LF text (without their CR LF).
inline std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t e = s.find("\r\n", at);
        if (e == std::string::npos) e = s.size();
        out.push_back(s.substr(at, e - at));
        at = e + 2;
    }
    return out;
}

// Unfolds content lines (a line starting with a space continues the one before).
inline std::vector<std::string> Unfold(const std::string& s) {
    std::vector<std::string> out;
    for (const std::string& l : Lines(s)) {
        if (!l.empty() && l[0] == ' ' && !out.empty())
            out.back() += l.substr(1);
        else
            out.push_back(l);
    }
    return out;
}

struct ServerZoneScope {
    uint32_t old = GetInetMsgServerZone();
    explicit ServerZoneScope(uint32_t z) { SetInetMsgServerZone(z); }
    ~ServerZoneScope() { SetInetMsgServerZone(old); }
};

}  // namespace vcaltest
