// Shared helpers of the defence tests: a settable clock, settings and address lists for the
// hooks, and console capture. Each fixture restores the hooks and empties the tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "tcpconn/net_defence.h"
#include "zp/zp_console.h"

namespace defence {

inline uint32_t& Clock() {
    static uint32_t now = 3800000000u;
    return now;
}
inline std::map<std::pair<int, int>, int32_t>& Settings() {
    static std::map<std::pair<int, int>, int32_t> s;
    return s;
}
inline std::set<std::string>& Listed() {
    static std::set<std::string> s;
    return s;
}
inline std::set<std::string>& Trusted() {
    static std::set<std::string> s;
    return s;
}
inline std::string Text(const ZPIPAddr& a) {
    char buf[64];
    IPAddrToText(buf, sizeof buf, a, kZPIPTextDotted);
    return buf;
}

inline void Install() {
    Settings().clear();
    Listed().clear();
    Trusted().clear();
    Clock() = 3800000000u;
    NetDefenceHooks h;
    h.readLong = [](int16_t form, int16_t field, int32_t* out) {
        auto it = Settings().find({form, field});
        if (it == Settings().end()) return false;
        *out = it->second;
        return true;
    };
    h.isSpamIP = [](const ZPIPAddr& a, int32_t) { return Listed().count(Text(a)) > 0; };
    h.isTrustedIP = [](const ZPIPAddr& a, int32_t) { return Trusted().count(Text(a)) > 0; };
    SetNetDefenceHooks(h);
    SetNetDefenceClock([] { return Clock(); });
    FlushStrikeTables();
}

inline void Remove() {
    FlushStrikeTables();
    DestroyBlackHole();
    SetNetDefenceHooks(NetDefenceHooks());
    SetNetDefenceClock(nullptr);
    Settings().clear();
    Listed().clear();
    Trusted().clear();
}

// Console text of one block of code; the console-output switch is restored afterwards.
class ConsoleCapture {
  public:
    ConsoleCapture() : saved_(ZPConsoleGetOutput()) {
        ZPConsoleSetOutput(1);
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    std::string Stop() {
        fflush(stdout);
        std::string s = testing::internal::GetCapturedStdout();
        ZPConsoleSetOutput(saved_);
        stopped_ = true;
        return s;
    }
    ~ConsoleCapture() {
        if (!stopped_) Stop();
    }

  private:
    int saved_;
    bool stopped_ = false;
};

}  // namespace defence
