// Helpers of the calendar part tests: form field records as the encoder's walker reads them
// (big-endian), and a collector of the lines a part writer produces.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/vcal.h"
#include "mime_vcal_test_util.h"

namespace vcaltest {

// Builds a byte string of records, one after another in the order of the calls; an ID may occur
// more than once.
struct FormRecords {
    std::string bytes;
    void Record(uint16_t id, uint16_t kind, const std::string& value) {
        // The length counts the two bytes of the kind as well as the value. Long(1002, 3600)
        // therefore gives 03 EA, 00 06, 00 0E, 00 00 0E 10. It is stored in 16 bits, so a value
        // may have at most 65533 bytes.
        const uint32_t len = uint32_t(value.size() + 2);
        bytes += char(id >> 8), bytes += char(id & 0xFF);
        bytes += char(len >> 8), bytes += char(len & 0xFF);
        bytes += char(kind >> 8), bytes += char(kind & 0xFF);
        bytes += value;
    }
    void Long(uint16_t id, uint32_t v) {
        Record(id, 14, std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
    }
    void Short(uint16_t id, uint16_t v) { Record(id, 7, std::string{char(v >> 8), char(v)}); }
    void Text(uint16_t id, const std::string& s) { Record(id, 100, s); }
};

inline std::string DecodeQP(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // An equals sign without two hex digits after it is copied unchanged, so a soft line break
        // would stay visible. The casts matter because isxdigit is undefined for negative char
        // values.
        if (s[i] == '=' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Part {
    std::vector<std::string> lines;
    // The sink holds this Part's address, so the Part must stay in place while a writer uses it.
    // It returns 0 each time, meaning success.
    VCalLineSink Sink() {
        return [this](const char* l) {
            lines.push_back(l);
            return 0;
        };
    }
    bool Has(const std::string& l) const {
        for (const std::string& x : lines)
            if (x == l) return true;
        return false;
    }
    // Matches beginnings, whereas Has compares whole lines.
    size_t Count(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& x : lines) n += x.rfind(prefix, 0) == 0;
        return n;
    }
    // The calendar text from BEGIN:VCALENDAR on, lines ended by CR LF.
    std::string Body() const {
        std::string out;
        bool on = false;
        for (const std::string& x : lines) {
            // Once set, the flag stays on, so the part headers are skipped and everything after
            // them is kept.
            on = on || x == "BEGIN:VCALENDAR";
            if (on) out += x + "\r\n";
        }
        return out;
    }
    // The quoted-printable body decoded and unfolded.
    std::vector<std::string> Card() const { return Unfold(DecodeQP(Body())); }
    bool CardHas(const std::string& l) const {
        for (const std::string& x : Card())
            if (x == l) return true;
        return false;
    }
    size_t CardCount(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& x : Card()) n += x.rfind(prefix, 0) == 0;
        return n;
    }
};

}  // namespace vcaltest
