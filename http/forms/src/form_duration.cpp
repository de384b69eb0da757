// Durations written as numbers and unit words in the user's language.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "form_text.h"
#include "http/forms/form_keys.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "zp/zp_log.h"

namespace {

constexpr size_t kTokenMax = 80;
constexpr char kDelimiters[] = " ,;/\\.&+";

std::vector<std::string> Tokens(const char* text) {
    std::vector<std::string> out;
    const char* p = text;
    for (;;) {
        const size_t n = strcspn(p, kDelimiters);
        out.emplace_back(p, n < kTokenMax ? n : kTokenMax);
        if (!p[n]) break;
        p += n + 1;
    }
    return out;
}

bool StartsDigit(const std::string& t) { return !t.empty() && formtext::IsDigit(t[0]); }

// Where a token changes between digits and other characters; npos when it does not.
size_t Boundary(const std::string& t) {
    if (t.empty()) return std::string::npos;
    const bool digit = formtext::IsDigit(t[0]);
    for (size_t i = 1; i < t.size(); i++) {
        if (formtext::IsDigit(t[i]) != digit) return i;
    }
    return std::string::npos;
}

bool Begins(const char* text, const std::string& prefix) { return strncasecmp(text, prefix.c_str(), prefix.size()) == 0; }

// The unit number (1 seconds ... 7) of a unit word; 0 when none matches.
int UnitOf(FormCore& core, const std::string& unit, uint16_t codePage) {
    char text[26];
    for (int n = 1; n <= 7; n++) {
        for (int32_t group : {7524, 7525, 305, 306}) {
            text[0] = 0;
            core.ResString(group, n, text, sizeof text, codePage);
            if (!text[0]) continue;
            const bool prefixOnly = group == 7524 || group == 305;
            if (Begins(text, unit)) return n;
            if (!prefixOnly && !unit.empty() && Begins(unit.c_str(), text)) return n;
        }
    }
    return 0;
}

}  // namespace

bool ParseDuration(CICHTTP& s, const char* text, int32_t* seconds, uint16_t codePage) {
    *seconds = 0;
    if (!text) return false;
    FormCore& core = *FormStateOf(s).core;
    if (s.logLevel >= 6) HTTPLog(6, "Duration: '%s'", LogEscapeText(text, 200).c_str());
    int64_t units[6] = {0, 0, 0, 0, 0, 0};  // index 1 seconds ... 5 weeks
    const std::vector<std::string> tokens = Tokens(text);
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string& t = tokens[i];
        if (s.logLevel >= 7) HTTPLog(7, "Duration: 1='%s'", LogEscapeText(t).c_str());
        std::string first = t, second;
        const size_t at = Boundary(t);
        if (at != std::string::npos) {
            first = t.substr(0, at);
            second = t.substr(at);
            if (s.logLevel >= 7) {
                HTTPLog(7, "Duration: 1='%s', 2='%s'", LogEscapeText(first).c_str(), LogEscapeText(second).c_str());
            }
        } else if (i + 1 < tokens.size()) {
            second = tokens[++i];
        } else {
            if (StartsDigit(t)) units[1] = formtext::DecimalValue(t.c_str());
            break;
        }
        if (StartsDigit(first) == StartsDigit(second)) continue;
        const std::string& value = StartsDigit(first) ? first : second;
        const std::string& unit = StartsDigit(first) ? second : first;
        if (s.logLevel >= 7) {
            HTTPLog(7, "Duration: i='%s', v='%s'", LogEscapeText(unit).c_str(), LogEscapeText(value).c_str());
        }
        const int n = UnitOf(core, unit, codePage);
        if (n >= 1 && n <= 5) units[n] = formtext::DecimalValue(value.c_str());
    }
    if (s.logLevel >= 6) {
        HTTPLog(6, "Duration: w=%lld d=%lld h=%lld m=%lld s=%lld", (long long)units[5], (long long)units[4],
                (long long)units[3], (long long)units[2], (long long)units[1]);
    }
    const int64_t total = units[5] * 604800 + units[4] * 86400 + units[3] * 3600 + units[2] * 60 + units[1];
    if (total > INT32_MAX || total < INT32_MIN) {
        if (s.logLevel >= 3) HTTPLog(3, "Duration: '%s' is out of range", LogEscapeText(text, 200).c_str());
        return false;
    }
    *seconds = int32_t(total);
    return total != 0;
}
