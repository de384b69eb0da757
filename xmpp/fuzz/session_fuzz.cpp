// Arbitrary stanzas through the stanza side's dispatcher, before and after a login, against a
// recording core-server half. The first byte chooses whether the session logs in first and what
// the core server answers to logins and opens; the rest follows the stream header as the client's
// stanzas, cut in pieces whose sizes the second byte seeds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/xmpp_recording_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    SessionRun run;
    run.core.loginStatus = (data[0] & 2) ? 1003 : 0;
    run.core.openStatus = (data[0] & 4) ? 1010 : 0;
    if (data[0] & 1) {
        int status = run.core.loginStatus;
        run.core.loginStatus = 0;
        run.LogIn();
        run.core.loginStatus = status;
    }
    uint8_t seed = data[1];
    data += 2;
    size -= 2;
    size_t at = 0;
    while (at < size) {
        size_t n = 1 + (seed % 128);
        seed = uint8_t(seed * 33 + 7 + data[at]);
        if (n > size - at) n = size - at;
        int r = run.session.ProcessInboundBuffer(reinterpret_cast<const char*>(data + at), n);
        at += n;
        for (;;) {
            run.session.Idle();
            if (!run.session.Taken()) break;
        }
        if (run.transport.sent.size() > (1u << 20)) run.transport.sent.clear();
        if (r != kXMPPOK) break;
    }
    return 0;
}
