// Basic types shared by every layer of the program.
#pragma once

#include <cstddef>
#include <cstdint>

// Status code: 0 is success, anything else names the failure (1002 out of memory,
// 41xx file layer, 47xx resource files, 48xx memory handles, ...).
typedef int32_t ZPErr;

enum : ZPErr {
    kZPNoErr = 0,
    kZPErrNoMemory = 1002,
};

// Every printf-like function carries this, so the compiler checks each call.
#define ZP_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Four-character codes (resource types, task types) as one big-endian 32-bit value:
// 'STR#' reads as the bytes 'S','T','R','#' in a resource map.
typedef uint32_t ZPFourCC;

constexpr ZPFourCC ZPMakeFourCC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint32_t(uint8_t(d));
}

constexpr ZPFourCC ZPMakeFourCC(const char (&s)[5]) { return ZPMakeFourCC(s[0], s[1], s[2], s[3]); }
