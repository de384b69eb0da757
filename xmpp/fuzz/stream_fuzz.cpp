// Arbitrary byte streams in arbitrary segments through the stream parser over a recording
// transport. The input's first bytes choose the transport's STARTTLS behaviour and the segment
// sizes; the rest is the stream. A small depth limit lets the fuzzer reach the limit paths.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xmpp/xmpp_wire.h"

namespace {

class Recording : public XMPPTransport {
  public:
    int Send(const char* text, size_t length) override {
        if (sent.size() < 1 << 20) sent.append(text, length);
        return 0;
    }
    bool CanStartTLS() override { return canStartTLS; }
    int StartTLS(std::string_view answer) override {
        sent.append(answer);
        return tlsStatus;
    }
    std::string sent;
    bool canStartTLS = false;
    int tlsStatus = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Recording t;
    t.canStartTLS = data[0] & 1;
    static const int kTLS[] = {0, kXMPPTLSUnavailable, 7105};
    t.tlsStatus = kTLS[(data[0] >> 1) % 3];
    XMPPLimits limits;
    if (data[0] & 8) {
        limits.depthMax = 4;
        limits.stanzaMax = 512;
        limits.attributesMax = 3;
        limits.nameMax = 8;
    }
    uint8_t seed = data[1];
    data += 2;
    size -= 2;
    XMPPStanzaQueue queue;
    XMPPMessageParser parser(0x1234, &queue, &t, limits);
    size_t at = 0;
    while (at < size) {
        size_t n = 1 + (seed % 64);
        seed = uint8_t(seed * 33 + 7 + data[at]);
        if (n > size - at) n = size - at;
        int r = parser.ParseMessage(reinterpret_cast<const char*>(data + at), n);
        at += n;
        while (xmlDocPtr d = queue.Take()) {
            StanzaHeader h;
            (void)GetStanzaHeader(xmlDocGetRootElement(d), &h);
            xmlFreeDoc(d);
        }
        if (r != kXMPPOK) break;
    }
    return 0;
}
