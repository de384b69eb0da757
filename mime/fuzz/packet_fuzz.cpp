// Arbitrary core-server message packets into the header encoder: nothing may be read past a
// packet, and the encoder must finish the message whatever the packets held.
#include <cstdint>
#include <cstring>
#include <vector>

#include "doc/docbuf.h"
#include "mime/imrfce.h"
#include "mime/name_trans.h"

namespace {

class NullBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void*, uint64_t) override { return 0; }
    DocStatus WriteLine(const void*, uint64_t) override { return 0; }
};

}  // namespace

// Input: a run of packets, each one byte of class selector (7, 63, 8, 22 or another), two bytes of
// length, then that many bytes (cut at the end of the input).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        NameMapSetPrimary("Demo Site", "example.org");
        NameMapAddSite("Demo Site", "example.org");
        return true;
    }();
    (void)once;
    static const int32_t kClasses[] = {7, 63, 8, 8, 8, 8, 22, 5};
    NullBuf sink;
    CIMRFCe e;
    (void)e.IInetMsg(&sink, 65001);
    size_t pos = 0;
    while (pos + 3 <= size) {
        int32_t cls = kClasses[data[pos] & 7];
        size_t len = size_t(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        // An exactly sized copy, so that a read past the packet is caught.
        std::vector<uint8_t> packet(data + pos, data + pos + len);
        e.AcceptMGPData(cls, packet.data(), packet.size());
        pos += len;
    }
    (void)e.Data(nullptr, 0);
    e.EndOfMessage();
    return 0;
}
