// Collects what configuration items write through their log callback.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

struct CapturedLine {
    int level;
    std::string text;
};

inline std::vector<CapturedLine>& CapturedLog() {
    static std::vector<CapturedLine> lines;
    return lines;
}

inline void CaptureLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void CaptureLog(int level, const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    CapturedLog().push_back({level, buf});
}

inline bool LogHas(int level, const std::string& text) {
    for (const auto& l : CapturedLog())
        if (l.level == level && l.text == text) return true;
    return false;
}

inline bool LogContains(const std::string& part) {
    for (const auto& l : CapturedLog())
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

#include <gtest/gtest.h>

#include "zp/zp_console.h"

// Console text of one block of code; the console-output switch is restored afterwards.
class StdoutCapture {
public:
    StdoutCapture() : saved_(ZPConsoleGetOutput()) {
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
    ~StdoutCapture() {
        if (!stopped_) Stop();
    }

private:
    int saved_;
    bool stopped_ = false;
};
