// The CAST-128 block cipher (RFC 2144) with 128-bit keys, 16 rounds, buffers in ECB fashion.
#pragma once

#include <cstddef>
#include <cstdint>

// Key bytes x0..xF to the four key words the schedule reads: destination byte 4k+3-j := key byte
// 4k+j (the words hold x(4k) as their most significant byte in host order).
void CASTKeyBytesToWords(void* dest16, const void* key16);

// Builds the 32-word schedule (Km1..Km16, then Kr1..Kr16) into a 128-byte area.
void CASTKeySchedule(const void* keyWords16, void* schedule128);

// Enciphers / deciphers in place every 8-byte block that starts before length rounded up to a
// multiple of 8; the caller's buffer holds that rounded-up length. Blocks are independent (ECB).
void CASTEncryptBuffer(void* data, size_t length, const void* schedule128);
void CASTDecryptBuffer(void* data, size_t length, const void* schedule128);
