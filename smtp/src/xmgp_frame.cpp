// The XMGP frame reader (see smtp/xmgp_frame.h).
#include "smtp/xmgp_frame.h"

#include <algorithm>
#include <cstring>

// Takes in at most one frame per call: after kFrame the caller passes the bytes beyond *used
// again, while a partial head or payload is kept for the next call.
XMGPFrameReader::Status XMGPFrameReader::More(const uint8_t* data, size_t length, size_t* used) {
    *used = 0;
    // A refusal sticks until Reset(); kNeedMore here means none so far.
    if (refused_ != kNeedMore) return refused_;
    // The frame handed out by the last call is done with.
    if (inPayload_ && payloadHave_ == length_) {
        inPayload_ = false;
        headHave_ = payloadHave_ = 0;
    }
    while (*used < length) {
        if (!inPayload_) {
            const size_t n = std::min(kXMGPHeadSize - headHave_, length - *used);
            if (n) std::memcpy(head_ + headHave_, data + *used, n);
            headHave_ += n;
            *used += n;
            if (headHave_ < kXMGPHeadSize) return kNeedMore;
            // For a good head this gives the length back: 0x5A2C ^ 0x5A3C = 0x0010. It is set even
            // when the head is refused.
            check_ = uint16_t(ZPGetBE16(head_ + 2) ^ kXMGPFrameCheck);
            if (!XMGPReadHead(head_, &length_, &cls_)) return refused_ = kBadCheck;
            if (length_ > kXMGPMaxPayload) return refused_ = kTooLong;
            inPayload_ = true;
            payloadHave_ = 0;
        }
        const size_t n = std::min<size_t>(length_ - payloadHave_, length - *used);
        if (n) std::memcpy(payload_ + payloadHave_, data + *used, n);
        payloadHave_ += n;
        *used += n;
        // An empty payload completes here right after its head, without another byte.
        if (payloadHave_ == length_) return kFrame;
    }
    return kNeedMore;
}

void XMGPFrameReader::Reset() {
    headHave_ = payloadHave_ = 0;
    length_ = check_ = cls_ = 0;
    inPayload_ = false;
    refused_ = kNeedMore;
}
