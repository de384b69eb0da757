// The tests' own BinHex 4.0 encoder (checked against macutils' hexbin by the transfer decoder
// tests): a file's record, forks, CRCs and run-length marks as BinHex text with its header line.
#pragma once

#include <cstdint>
#include <string>

namespace hqxtest {

inline uint16_t Crc16(const std::string& bytes) {
    uint16_t crc = 0;
    for (unsigned char b : bytes) {
        crc ^= uint16_t(b << 8);
        for (int i = 0; i < 8; i++) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

inline void Put32(std::string* s, uint32_t v) {
    for (int i = 3; i >= 0; i--) *s += char(v >> (8 * i));
}

struct HqxFile {
    std::string name = "test.bin";
    uint32_t type = 0x54455854, creator = 0x3F3F3F3F;
    uint16_t flags = 0x0100;
    std::string data, res;
    bool rle = true;
    int badCRC = 0;  // 1 the data fork's, 2 the resource fork's
};

// The BinHex 4.0 text of a file (the test's own encoder; checked against hexbin below).
inline std::string EncodeHqx(const HqxFile& f, size_t cut = std::string::npos) {
    std::string s;
    s += char(f.name.size());
    s += f.name;
    s += '\0';
    Put32(&s, f.type);
    Put32(&s, f.creator);
    s += char(f.flags >> 8);
    s += char(f.flags);
    Put32(&s, uint32_t(f.data.size()));
    Put32(&s, uint32_t(f.res.size()));
    uint16_t c = Crc16(s);
    s += char(c >> 8);
    s += char(c);
    auto fork = [&s](const std::string& bytes, bool bad) {
        s += bytes;
        uint16_t k = Crc16(bytes) ^ (bad ? 0x5A5A : 0);
        s += char(k >> 8);
        s += char(k);
    };
    fork(f.data, f.badCRC == 1);
    fork(f.res, f.badCRC == 2);
    if (cut < s.size()) s.resize(cut);
    std::string packed;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = uint8_t(s[i]);
        size_t run = 1;
        while (f.rle && i + run < s.size() && uint8_t(s[i + run]) == b && run < 255) run++;
        if (b == 0x90) {
            packed += '\x90';
            packed += '\0';
            i++;
            continue;
        }
        if (run >= 3) {
            packed += char(b);
            packed += '\x90';
            packed += char(run);
            i += run;
        } else {
            packed += char(b);
            i++;
        }
    }
    static const char* kAlpha = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string chars = ":";
    for (size_t i = 0; i < packed.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(packed[i])) << 16;
        size_t k = packed.size() - i;
        if (k > 1) v |= uint32_t(uint8_t(packed[i + 1])) << 8;
        if (k > 2) v |= uint8_t(packed[i + 2]);
        chars += kAlpha[v >> 18];
        chars += kAlpha[(v >> 12) & 63];
        if (k > 1) chars += kAlpha[(v >> 6) & 63];
        if (k > 2) chars += kAlpha[v & 63];
    }
    chars += ':';
    std::string text = "(This file must be converted with BinHex 4.0)\r\n\r\n";
    for (size_t i = 0; i < chars.size(); i += 64) text += chars.substr(i, 64) + "\r\n";
    return text;
}

}  // namespace hqxtest
