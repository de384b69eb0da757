// Arbitrary HTTP/2 frames as the push server's side of a connection: after its first byte the
// input is what the server sends, handed to the client in pieces whose sizes the first byte's
// seed chooses, to DecodeFrame for two pushes on one connection (the first prepares it) and to
// ServeIdle between them. The input is also fed whole to a fresh HPACK decoder and to the
// Huffman decoder.
// Checks: nothing is read or written out of bounds (AddressSanitizer); every exchange ends once
// the input is used up (the transport then reports the connection gone, never "wait"); an
// exchange that succeeds has a status of 200 to 599 and keeps at most 4096 bytes of body; the
// stream id moves on by 2 for each push made; the HPACK table keeps to its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/apns_push.h"
#include "clients/h2_wire.h"

namespace {

class InputServer : public H2Transport {
  public:
    InputServer(const uint8_t* data, size_t size, uint32_t seed) : fData(data), fSize(size), fSeed(seed | 1) {}
    ZPErr Send(const uint8_t*, size_t) override { return 0; }
    ZPErr Receive(uint8_t* buffer, size_t size, size_t* got) override {
        *got = 0;
        if (fAt == fSize) return kAPNSClosed;
        // Pieces of 1 to 64 bytes, or the whole rest, as the seed says.
        fSeed = fSeed * 1103515245u + 12345u;
        size_t n = (fSeed >> 16) % 4 == 0 ? fSize - fAt : 1 + (fSeed >> 20) % 64;
        n = std::min({n, size, fSize - fAt});
        std::memcpy(buffer, fData + fAt, n);
        fAt += n;
        *got = n;
        return 0;
    }
    bool Wait(uint32_t) override { std::abort(); }  // never asked: the input ends the exchange

  private:
    const uint8_t* fData;
    size_t fSize, fAt = 0;
    uint32_t fSeed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    {
        HPACKDecoder d;
        H2HeaderList fields;
        (void)d.Decode(data, size, &fields);
        if (d.TableSize() > 4096) std::abort();
        std::string text;
        (void)HPACKHuffmanDecode(data, size, &text);
    }
    InputServer server(data + 1, size - 1, data[0]);
    H2Limits limits;
    H2Connection conn(&server, limits);
    const std::string token(32, '\x42');
    const std::string payload = "{\"aps\":{\"badge\":1}}";
    uint32_t next = 0;
    for (int push = 0; push < 2; push++) {
        if (push == 1 && (conn.ServeIdle() != 0 || conn.GoingAway())) break;
        const uint32_t before = next;
        APNSAnswer a;
        const ZPErr r = DecodeFrame(&conn, reinterpret_cast<const uint8_t*>(token.data()), token.size(), payload.data(),
                                    payload.size(), &next, "api.push.example", "com.kestrove.appstore.fuzz", &a);
        if (a.body.size() > limits.bodyKept) std::abort();
        if (r == 0 && (a.status < 200 || a.status > 599)) std::abort();
        if (next != 0 && next != (before ? before : 1) + 2) std::abort();
        if (r != 0) break;
    }
    return 0;
}
