// The code tables of styled text: object type codes and font names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Four-character code as a 32-bit value, first letter in the top byte.
constexpr uint32_t DocTypeCode(const char (&c)[5]) {
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint8_t(c[3]);
}

// The code of a type index 1..41; 0 for index 0 and indexes outside the table.
uint32_t TypeIndexToCode(int32_t index);
// The type index of a code when an embedded object is made: "GIFf" 23, "JPEG" 28, "PNG " 24,
// "XPM " 25; every other code 0.
int32_t TypeCodeToIndex(uint32_t code);

// The built-in font names of numbers 0..15; null outside.
const char* BuiltInFontName(int32_t number);

// Font names beyond the built-in ones, numbered from 16 in the order added.
class tFontNameList {
public:
    // Built-in names first (case-insensitive), then the list; an unknown name is appended.
    int32_t FontNumber(const char* name);
    // The name of a number, or null when unknown.
    const char* FontName(int32_t number) const;
    int32_t Count() const { return int32_t(names_.size()); }

private:
    std::vector<std::string> names_;
};
