// The XMGP frame, in which two servers of the product pass a message's MGP messages over an SMTP
// connection after the "MGP" command: a 6-byte head (big-endian payload length, check word,
// message class), then the payload, one MGP message in the codec's reply form. The check word is
// the length XOR a constant both sides share; it only makes a stray or foreign sender fail at its
// first frame. Both sides code the payload with one layout version, whatever the versions of
// their own core servers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mgp/mgp_codec.h"
#include "zp/zp_endian.h"

constexpr uint16_t kXMGPFrameCheck = 0x5A3C;
constexpr size_t kXMGPHeadSize = 6;
constexpr uint32_t kXMGPCodecVersion = 13000;
// Longest payload a frame carries: one message of the codec (a record), which the reader keeps in
// a buffer of its own. A longer length is refused at the head, before any of the payload is read.
constexpr size_t kXMGPMaxPayload = kMGPMaxBody;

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

// A push reader of XMGP frames: the received bytes in, whole frames out. It does no I/O. A head
// is taken only once all six of its bytes are in and a payload is handed out only whole, so a
// read that ends inside either keeps the frame's boundary for the next. A head whose check word
// does not belong to its length, or whose length is over kXMGPMaxPayload, ends the reading: every
// later call gives the same refusal.
class XMGPFrameReader {
  public:
    enum Status {
        kNeedMore,   // everything given was taken; no whole frame yet
        kFrame,      // a whole frame is ready (Class, Payload, Length), until the next call
        kBadCheck,   // a head with a wrong check word
        kTooLong,    // a head with a length over the limit
    };
    // Takes bytes of data (at most length) up to the end of the next frame; *used: the bytes
    // taken (the rest is for the next call).
    [[nodiscard]] Status More(const uint8_t* data, size_t length, size_t* used);
    uint16_t Class() const { return cls_; }
    uint16_t Length() const { return length_; }
    const uint8_t* Payload() const { return payload_; }
    // The last head's fields as read (for the log line of a refusal).
    uint16_t HeadLength() const { return length_; }
    uint16_t HeadCheck() const { return check_; }
    // A new transfer: nothing held, no refusal.
    void Reset();

  private:
    uint8_t head_[kXMGPHeadSize] = {0};
    size_t headHave_ = 0;
    uint8_t payload_[kXMGPMaxPayload] = {0};
    size_t payloadHave_ = 0;
    uint16_t length_ = 0, check_ = 0, cls_ = 0;
    bool inPayload_ = false;
    Status refused_ = kNeedMore;
};
