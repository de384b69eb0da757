// Arbitrary messages into the MIME message decoder over a connection that keeps nothing: every
// part, transfer encoding and nesting the text names is decoded, and nothing may be read or
// written past a line or a buffer.
#include <cstdint>
#include <cstring>
#include <new>

#include "mime/immimein.h"
#include "tests/rfcd_recorder.h"

namespace {

// Answers every attachment's download request at once.
struct FuzzIn : CIMMIMEIn {
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 5);
        (void)HandleMGPDownload(22, request);
    }
    void LogLine(int, const char*) override {}
    CIMMIMEIn* NewNestedDecoder() override { return new (std::nothrow) FuzzIn; }
};

}  // namespace

// Input: one byte of mode (bit 0: an SMTP DATA transfer, bit 1: the last piece goes as a block,
// bits 2-3: the HTML mode), then the message; "\n" ends a line.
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
    FuzzIn dec;
    if (dec.OpenWithEnvelope(1, "gate", conn, 30, 0, 3900000000u, "peer", "from@example.org", "192.0.2.1",
                             "192.0.2.2", "helo", 0, 0, 0, 1, mode & 1) != 0)
        return 0;
    dec.inboundHTML = int16_t((mode >> 2) & 3);
    dec.SetDownloadTimeout(1);
    size_t start = 0;
    while (start < length) {
        const void* nl = std::memchr(text + start, '\n', length - start);
        size_t end = nl ? size_t(static_cast<const char*>(nl) - text) : length;
        if ((mode & 2) && !nl && dec.InBody) {
            (void)dec.BodyData(text + start, end - start);
        } else {
            dec.Line(text + start, end - start);
        }
        start = end + 1;
    }
    dec.Line(nullptr);
    return 0;
}
