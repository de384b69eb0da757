// Table-driven checksums: the 16-bit CRC of the MGP link (polynomial 0x1021), the common CRC-32 and
// CRCBits, a CRC-like hash of selectable width used to key hash maps and stir random seeds.
// None of them guards against tampering.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16, polynomial 0x1021, most significant bit first, from the given initial value. The result
// is returned with its two bytes swapped (stored in memory it reads most significant byte first);
// a caller that chains calls feeds the swapped value back. 0xFFFF gives CRC-16/CCITT-FALSE.
uint16_t CalcCRC16(const void* data, uint32_t length, uint16_t initial);

// The raw CRC-16 step with the same table (no swapping): crc from crc over the bytes.
uint16_t CRC16Update(uint16_t crc, const void* data, size_t length);

// CRC-32 of ISO HDLC / IEEE 802.3 (zlib, PNG): reflected 0xEDB88320, initial and final value all ones.
uint32_t CalcCRC32(const void* data, uint64_t length);

// The same loop run from 0 without the final inversion.
uint32_t CalcCRC32Raw(const void* data, uint64_t length);

// CRC-32 continued from a previous CalcCRC32 result (0 to start), as zlib's crc32() does.
uint32_t CalcCRC32Update(uint32_t crc, const void* data, uint64_t length);

// CRC-like hash of width 1..64 bits (every caller uses 64); tables are built on first use, under
// a lock, and kept for the life of the process.
uint64_t CRCBits(const uint8_t* data, uint64_t count, int width);
uint64_t CRCBitsData(const void* data, uint64_t count, int width);
