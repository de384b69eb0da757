// A MIME decoder over a recording connection that answers every attachment's download request at
// once, fed a message text line by line; the body, forks and attachment names it sent are read
// back from the recording. Used by the message decoder and part decoder tests.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "mime/immimein.h"
#include "rfcd_recorder.h"
#include "zp/zp_endian.h"

namespace mimeintest {

using rfcdtest::RecordingConn;
using rfcdtest::SavedHeaderText;

constexpr int16_t kObj = 31;

// Answers the core server's download request for every attachment at once.
struct TestIn : CIMMIMEIn {
    std::vector<int16_t> attachmentObjects;
    void WaitRound(int32_t*) override {
        uint8_t request[kMGPRecvRecord] = {0};
        ZPStore16(request, uint16_t(ObjID));
        ZPStore16(request + 4, 77);
        if (HandleMGPDownload(22, request)) attachmentObjects.push_back(attObjID);
    }
    void LogLine(int, const char*) override {}
    // Nested messages answer their own attachments' requests the same way.
    CIMMIMEIn* NewNestedDecoder() override { return new (std::nothrow) TestIn; }
};

struct MsgRun {
    RecordingConn conn;
    TestIn dec;
    explicit MsgRun(bool smtp = false) {
        EXPECT_EQ(dec.OpenWithEnvelope(4242, "zgate", &conn, kObj, 0, 3900000000u, "mx.example.net",
                                       "sender@example.org", "192.0.2.1", "192.0.2.2", "mx.example.net", 0, 0, 0, 1,
                                       smtp),
                  0);
    }
    void Feed(const std::string& text, bool end = true) {
        size_t at = 0;
        while (at < text.size()) {
            size_t e = text.find('\n', at);
            size_t stop = e == std::string::npos ? text.size() : e;
            size_t len = stop - at;
            if (len && text[stop - 1] == '\r') len--;
            dec.Line(text.data() + at, len);
            at = e == std::string::npos ? text.size() : e + 1;
        }
        if (end) dec.Line(nullptr);
    }
    std::string Body() const { return conn.Stream(6, kObj); }
    std::string Fork(size_t attachment) const {
        return attachment < dec.attachmentObjects.size() ? conn.Stream(12, dec.attachmentObjects[attachment]) : "";
    }
    // The names of the attachment requests, in order.
    std::vector<std::string> AttachmentNames() const {
        std::vector<std::string> out;
        for (const rfcdtest::SentRecord* r : conn.OfKind(7))
            if (r->rec[24]) out.emplace_back(reinterpret_cast<const char*>(r->rec.data() + 25), r->rec[24]);
        return out;
    }
    bool Ended() const { return !conn.OfKind(24).empty(); }
};

inline std::string Base64Of(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        size_t k = bytes.size() - i;
        if (k > 1) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (k > 2) v |= uint8_t(bytes[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += k > 1 ? a[(v >> 6) & 63] : '=';
        out += k > 2 ? a[v & 63] : '=';
    }
    return out;
}

}  // namespace mimeintest
