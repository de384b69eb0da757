// Decodes arbitrary MGP frames and bodies: the frame check and cipher path, both codec forms at
// every peer-version threshold, a re-encode of whatever decoded, and a walk over item headers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mgp/mgp_codec.h"
#include "mgp/mgp_frame.h"
#include "mgp/mgp_prims.h"

namespace {

const uint32_t kVersions[] = {0, 2399, 2400, 2440, 2500, 8499, 8500, 10009, 10010, 10178,
                              10499, 10500, 10526, 10527, 12099, 12100, 13000, 0xFFFFFFFF};

void DecodeBody(int cls, bool reply, const uint8_t* data, int length, uint32_t version) {
    tMGPMsg wire, record, out;
    std::memset(&wire, 0xA5, sizeof wire);
    std::memcpy(wire.b, data, size_t(length));
    record = wire;
    ZPErr err = reply ? MGPDecodeReply(cls, &wire, &record, length, version)
                      : MGPDecodeRequest(cls, &wire, &record, length, version);
    if (err) return;
    int outLength = 0;
    if (reply) MGPEncodeReply(cls, &record, &out, -1, &outLength, version);
    else MGPEncodeRequest(cls, &record, &out, &outLength, version);
    if (outLength < 0 || outLength > kMGPMaxBody) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t cmd = data[0];
    const uint32_t version = kVersions[data[1] % (sizeof kVersions / sizeof kVersions[0])];
    const uint8_t mode = data[2];
    data += 3;
    size -= 3;
    const int length = size > size_t(kMGPMaxBody) ? kMGPMaxBody : int(size);

    // 1. The body alone, in the form the command byte names.
    DecodeBody(cmd & 0x7F, cmd & 0x80, data, length, version);

    // 2. The same bytes as a whole frame, through the check and the cipher.
    tMGPFraming f;
    f.headerLength = (mode & 1) ? kMGP2HeaderLength : kMGP1HeaderLength;
    static const MGPCheckFn kChecks[] = {CalcCS, CalcCS4, CalcLinkCRC};
    f.check = kChecks[(mode >> 1) % 3];
    static const uint32_t kKinds[] = {kMGPCryptNone, kMGPCryptLegacy, kMGPCryptCAST, kMGPCryptSplint};
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    f.SetKeys(kKinds[(mode >> 3) & 3], key, 16, key, 16);
    uint8_t frame[kMGPMaxFrame];
    std::memset(frame, 0, sizeof frame);
    if (size >= size_t(f.headerLength)) {
        std::memcpy(frame, data, size < sizeof frame ? size : sizeof frame);
        int available = int(size < sizeof frame ? size : sizeof frame) - f.headerLength;
        // Like the stream reader, take only frames whose data arrived whole.
        if (MGPFrameDataLength(f.headerLength, frame) <= available && MGPVerifyFrame(&f, frame)) {
            tMGPMsg body;
            int n = MGPOpenDataFrame(&f, frame, body.b);
            uint8_t c = frame[3];
            if (c > 3) DecodeBody(c & 0x7F, c & 0x80, body.b, n, version);
        }
        char line[160];
        MGPFormatTrace(line, sizeof line, &f, "< Packet:", frame, -1);
    }

    // 3. A walk over named item headers.
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    uint8_t sink[64];
    for (int i = 0; p && p < end && i < 1000; ++i) {
        tMGPItemHeader h;
        p = UnpackItemHeaderData(&h, p, end, sink, sizeof sink);
        if (p && h.name[0] > kMGPItemNameMax) __builtin_trap();
    }
    return 0;
}
