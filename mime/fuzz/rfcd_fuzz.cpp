// Arbitrary text into the inbound message decoder's line intake, with a connection that keeps
// the requests: nothing may be read or written past a line or a buffer, and every limit holds.
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/rfcd_recorder.h"

// Input: one byte of mode (bit 0: an SMTP DATA transfer, bit 1: an authenticated sender, bit 2:
// add a Message-ID, bit 3: an attached message, bit 4: an attachment after the header section,
// named by the first body line, whose download request comes), then the text; "\n" ends a line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    static rfcdtest::RecordingConn* conn = [] {
        auto* c = new rfcdtest::RecordingConn;
        c->keep = false;
        return c;
    }();
    rfcdtest::TestDecoder dec;
    dec.quiet = true;
    dec.SetMailDecodingLogging(9);
    if (dec.Open(1, "gate", conn, 30, (mode & 8) ? 7 : 0, 3900000000u, "peer", "from@example.org", "192.0.2.1",
                 "192.0.2.2", "helo", mode & 4, mode & 2, 0, 1, mode & 1) != 0)
        return 0;
    tResolvedName rcpt{};
    rcpt.nameType = 1;
    std::strcpy(rcpt.fullAddress, "rcpt@example.org");
    (void)dec.AddEnvelopeRecipient(&rcpt);
    uint8_t request[kMGPRecvRecord] = {0};
    ZPStore16(request, 30);
    ZPStore16(request + 4, 5);
    dec.onWait = [&] { dec.HandleMGPDownload(22, request); };
    dec.SetDownloadTimeout(1);
    bool attached = false;
    size_t start = 0;
    while (start < length) {
        const void* nl = std::memchr(text + start, '\n', length - start);
        size_t end = nl ? size_t(static_cast<const char*>(nl) - text) : length;
        dec.Line(text + start, end - start);
        if ((mode & 16) && !attached && dec.InBody && !dec.Refused && !dec.Fatal) {
            attached = true;
            std::string name(text + start, end - start);
            if (dec.BeginAttachment(name.c_str(), nullptr, 0, 0, uint8_t(mode >> 5), 0) == 0) {
                (void)dec.DataFork(text + start, end - start);
                (void)dec.DataFork(nullptr, 0);
                (void)dec.EndAttachment();
            }
        }
        start = end + 1;
    }
    dec.Line(nullptr);
    return 0;
}
