// Shared by the outbound tests: the configuration the queue client and the delivery read (form 80
// and 81 fields from two tables) and the encoder the deliveries make.
#pragma once

#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "mime/immime.h"
#include "zp/zp_config.h"

namespace smtptest {

class TestConfig : public ZPConfigSource {
  public:
    std::map<std::pair<int, int>, int32_t> numbers;
    std::map<std::pair<int, int>, std::string> texts;
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = numbers.find({form, field});
        if (it == numbers.end()) return false;
        *value = int16_t(it->second);
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = texts.find({form, field});
        if (it == texts.end() || !buf || !size) return false;
        std::snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
};
inline TestConfig gConfig;

inline bool ReadLongForTest(int16_t form, int16_t field, int32_t* out) {
    auto it = gConfig.numbers.find({form, field});
    if (it == gConfig.numbers.end()) return false;
    *out = it->second;
    return true;
}

inline CInetMsg* NewTestEncoder() { return new (std::nothrow) CIMMIME(kOutAll); }

}  // namespace smtptest
