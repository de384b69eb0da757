// Arbitrary calendar text as the calendar part of a message, through the MIME message decoder
// over a connection that keeps nothing: the parser, the conversion of every event and task into
// item fields, attendees, ATTACH data and link documents, and both deliveries (the message as the
// item, an item attached to it). Nothing may be read or written past a buffer.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "mime/immimein.h"
#include "mime/inet_msg.h"
#include "tests/rfcd_recorder.h"
#include "zp/zp_tz.h"

namespace {

struct FuzzIn : CIMMIMEIn {
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 5);
        (void)HandleMGPDownload(22, request);
    }
    void LogLine(int, const char*) override {}
};

bool From10(int, int) { return true; }
bool Below10(int major, int) { return major < 10; }

}  // namespace

// Input: one byte of mode (bit 0: a 10.0 server, bit 1: the part is an alternative of the body,
// bit 2: application/ics inline, bit 3: a Berlin server zone, else UTC; bits 4-5: METHOD REQUEST,
// REPLY, CANCEL or COUNTER on the part), then the calendar's text; "\n" ends a line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    static rfcdtest::RecordingConn* conn = [] {
        auto* c = new rfcdtest::RecordingConn;
        c->keep = false;
        return c;
    }();
    static const uint32_t berlin = ZPTZFindByName("Europe/Berlin");
    tMIMEInConfig config = MIMEInConfig();
    config.serverVersionAtLeast = (mode & 1) ? &From10 : &Below10;
    SetMIMEInConfig(config);
    SetInetMsgServerZone((mode & 8) ? berlin : kZPTZUTC);

    static const char* const kMethods[] = {"REQUEST", "REPLY", "CANCEL", "COUNTER"};
    const std::string method = kMethods[(mode >> 4) & 3];
    const std::string type = (mode & 4) ? "application/ics\nContent-Disposition: inline"
                                        : "text/calendar; charset=utf-8; method=" + method;
    std::string message = "From: a@example.org\nTo: b@example.org\nSubject: s\nMIME-Version: 1.0\n";
    message += std::string("Content-Type: multipart/") + ((mode & 2) ? "alternative" : "mixed") +
               "; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nwords\n--b\nContent-Type: " + type + "\n\n";
    message.append(reinterpret_cast<const char*>(data + 1), size - 1);
    message += "\n--b--\n";

    FuzzIn dec;
    if (dec.OpenWithEnvelope(1, "gate", conn, 30, 0, 3900000000u, "peer", "from@example.org", "192.0.2.1",
                             "192.0.2.2", "helo", 0, 0, 0, 1, false) != 0)
        return 0;
    dec.SetDownloadTimeout(1);
    size_t start = 0;
    while (start < message.size()) {
        const size_t nl = message.find('\n', start);
        const size_t end = nl == std::string::npos ? message.size() : nl;
        dec.Line(message.data() + start, end - start);
        start = end + 1;
    }
    dec.Line(nullptr);
    return 0;
}
