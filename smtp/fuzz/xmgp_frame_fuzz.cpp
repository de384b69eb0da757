// Arbitrary bytes after "354 BEGIN" through the XMGP frame reader, fed at once and again in pieces
// of sizes taken from the input: both feedings give the same frames and the same refusal; no
// frame is longer than the limit, none is handed out past a refusal; every frame's payload goes
// through the codec's decoding for its class as the session does it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgp/mgp_codec.h"
#include "smtp/xmgp_frame.h"

namespace {

struct Outcome {
    std::vector<std::string> frames;  // class (2 bytes) then payload
    XMGPFrameReader::Status end = XMGPFrameReader::kNeedMore;
};

Outcome Feed(const uint8_t* data, size_t size, const std::vector<size_t>& sizes) {
    Outcome o;
    static XMGPFrameReader reader;  // large: kept off the stack
    reader.Reset();
    size_t at = 0, piece = 0;
    while (at < size) {
        size_t n = sizes.empty() ? size - at : sizes[piece++ % sizes.size()];
        if (n > size - at) n = size - at;
        size_t taken = 0;
        while (taken < n) {
            size_t used = 0;
            const XMGPFrameReader::Status st = reader.More(data + at + taken, n - taken, &used);
            if (used > n - taken) abort();
            taken += used;
            if (st == XMGPFrameReader::kNeedMore) {
                if (taken != n) abort();  // "need more" takes everything given
                break;
            }
            if (st != XMGPFrameReader::kFrame) {
                o.end = st;
                return o;
            }
            if (reader.Length() > kXMGPMaxPayload) abort();
            const uint16_t cls = reader.Class();
            std::string f(reinterpret_cast<const char*>(&cls), 2);
            f.append(reinterpret_cast<const char*>(reader.Payload()), reader.Length());
            o.frames.push_back(f);
            if (cls < kMGPClassCount) {
                tMGPMsg wire{}, record{};
                std::memcpy(wire.b, reader.Payload(), reader.Length());
                std::memcpy(record.b, reader.Payload(), reader.Length());
                (void)MGPDecodeReply(cls, &wire, &record, int(reader.Length()), kXMGPCodecVersion);
            }
        }
        at += n;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; i++) sizes.push_back(1 + ((data[0] >> (2 * i)) & 3) * 5);
    data += 1;
    size -= 1;
    const Outcome whole = Feed(data, size, {});
    const Outcome pieces = Feed(data, size, sizes);
    if (whole.frames != pieces.frames || whole.end != pieces.end) abort();
    return 0;
}
