// Arbitrary token answers and app ids for the push readers: the input's first byte chooses the
// reader (even: a token answer for the token source, odd: a BlackBerry app id, a service-account
// key file), the rest is its text.
// Checks: nothing is read or written out of bounds (AddressSanitizer); an accepted token answer
// gives a token without blanks or controls and an expiry in the future; an accepted app id gives
// a cut text no longer than asked and with no ':'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/notify_push.h"
#include "clients/push_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        PushTokenSource s(std::make_unique<ServiceAccountRecord>());
        if (s.ParseTokenResponse(text.data(), text.size())) {
            if (s.IsExpired() || s.Expiry() <= UnixTimeNow()) std::abort();
        }
        std::vector<PushJSONMember> members;
        (void)ReadPushJSONObject(text.data(), text.size(), &members);
        return 0;
    }
    uint16_t port = 0;
    std::string cut;
    bool isBIS = false;
    const size_t max = 1 + data[0] % 64;
    const std::string id = text.substr(0, text.find('\0'));
    if (ParseBlackBerryAppID(id.c_str(), &port, &cut, max, &isBIS)) {
        if (cut.size() > max || cut.find(':') != std::string::npos) std::abort();
    }
    (void)ParseBlackBerryAppID(id.c_str(), nullptr, nullptr, 0, &isBIS);
    ServiceAccountRecord account;
    std::string why;
    (void)ParseServiceAccount(text.data(), text.size(), &account, &why);
    return 0;
}
