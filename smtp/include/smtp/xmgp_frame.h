// The XMGP frame, in which two servers of the product pass a message's MGP messages over an SMTP
// connection after the "MGP" command: a 6-byte head (big-endian payload length, check word,
// message class), then the payload, one MGP message in the codec's reply form. The check word is
// the length XOR a constant both sides share; it only makes a stray or foreign sender fail at its
// first frame. Both sides code the payload with one layout version, whatever the versions of
// their own core servers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_endian.h"

constexpr uint16_t kXMGPFrameCheck = 0x5A3C;
constexpr size_t kXMGPHeadSize = 6;
constexpr uint32_t kXMGPCodecVersion = 13000;
// Longest payload a frame carries (the reader takes the length as signed).
constexpr size_t kXMGPMaxPayload = 8000;

inline void XMGPPutHead(uint8_t* out, uint16_t length, uint16_t cls) {
    ZPPutBE16(out, length);
    ZPPutBE16(out + 2, uint16_t(length ^ kXMGPFrameCheck));
    ZPPutBE16(out + 4, cls);
}

// False when the check word does not belong to the length.
inline bool XMGPReadHead(const uint8_t* in, uint16_t* length, uint16_t* cls) {
    const uint16_t n = ZPGetBE16(in);
    if (length) *length = n;
    if (cls) *cls = ZPGetBE16(in + 4);
    return uint16_t(ZPGetBE16(in + 2) ^ kXMGPFrameCheck) == n;
}
