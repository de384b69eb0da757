// Small helpers shared by several of the runtime tests: calendar seconds, length-prefixed text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zp/zp_date.h"

namespace zptest {

// An environment variable as it was when made, to put back in a fixture's tear-down.
class SavedEnv {
public:
    explicit SavedEnv(const char* name) : name_(name) {
        const char* v = getenv(name);
        had_ = v != nullptr;
        value_ = v ? v : "";
    }
    void Restore() const {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string value_;
};

inline ZPDateTimeRec Rec(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return ZPDateTimeRec{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), int16_t(mi), int16_t(s), 0};
}

// The seconds of a calendar date and time; a date the library refuses fails the test.
inline ZPSeconds Secs(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    ZPDateTimeRec r = Rec(y, mo, d, h, mi, s);
    ZPSeconds out = -1;
    EXPECT_TRUE(ZPDateToSeconds(&r, &out)) << y << "-" << mo << "-" << d;
    return out;
}

// A length-prefixed string as text.
inline std::string P(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

}  // namespace zptest
