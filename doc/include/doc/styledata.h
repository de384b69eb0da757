// The legacy style block (StyleData) of stored styled text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tStyleDataRun {
    uint64_t start;  // offset of the run in the text, with the 16-bit wrap-around undone
    uint8_t style;   // position in the style table
};

struct tStyleDataStyle {
    uint8_t font;  // 0..15 built-in, 16 and above: font name number - 16 of the block
    uint8_t face;  // bit 0x80: a colour follows in the stored entry
    uint8_t size;
    uint8_t red, green, blue;  // black when the entry has no colour
};

struct tStyleData {
    uint16_t field2 = 0;  // carried, not interpreted
    std::vector<std::string> fontNames;
    std::vector<tStyleDataRun> runs;
    std::vector<tStyleDataStyle> styles;
};

// Reads a StyleData block: 0, or 4911 when the header or a table runs past len. Nothing is read
// past len.
[[nodiscard]] int32_t ReadStyleData(const uint8_t* data, uint64_t len, tStyleData* out);
