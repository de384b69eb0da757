// A connection that keeps the requests the inbound decoder sends instead of sending them, and the
// decoder's records read back: the kinds in order, the data streams, the packed names. Used by
// the decoder tests, its fuzz target and its benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/item_header.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "mime/imrfcd.h"
#include "zp/zp_endian.h"

namespace rfcdtest {

struct SentRecord {
    int cls;
    std::vector<uint8_t> rec;  // kMGPRecvRecord bytes
    int length;                // the stated length, -1 when the codec takes it from the record
    bool reply;
    int16_t obj() const { return int16_t(ZPLoad16(rec.data())); }
    uint16_t kind() const { return ZPLoad16(rec.data() + 2); }
    int16_t index() const { return int16_t(ZPLoad16(rec.data() + 4)); }
    int16_t req() const { return int16_t(ZPLoad16(rec.data() + 6)); }
    uint16_t count() const { return ZPLoad16(rec.data() + 8); }
    std::string data() const {
        return std::string(reinterpret_cast<const char*>(rec.data() + 10), count() & 0x7FFF);
    }
    bool last() const { return (count() & 0x8000) != 0; }
};

struct RecordingConn : CMGConnObject {
    std::vector<SentRecord> sent;
    bool keep = true;  // false: count only (benchmarks)
    size_t sentCount = 0;
    RecordingConn() {
        fState = kConnLoggedIn;
        ZPStore16(fLoginReply + 32, 65001);
        ZPStore16(fLoginReply + 22, 13000);
    }
    ZPErr Keep(int cls, uint8_t* record, int length, bool reply) {
        sentCount++;
        if (!keep) return 0;
        SentRecord r{cls, std::vector<uint8_t>(record, record + kMGPRecvRecord), length, reply};
        sent.push_back(std::move(r));
        return 0;
    }
    ZPErr Send(int cls, uint8_t* record, bool replyForm) override { return Keep(cls, record, -1, replyForm); }
    ZPErr SendIndexed(int cls, uint8_t* record, int length, bool replyForm) override {
        return Keep(cls, record, length, replyForm);
    }
    void ReportError(int32_t, ZPErr, const uint8_t*) override {}

    // Class-8 records of a kind (all kinds when 0).
    std::vector<const SentRecord*> OfKind(uint16_t kind) const {
        std::vector<const SentRecord*> out;
        for (const SentRecord& r : sent)
            if (r.cls == 8 && (kind == 0 || r.kind() == kind)) out.push_back(&r);
        return out;
    }
    // The concatenated data of a stream kind to one object.
    std::string Stream(uint16_t kind, int16_t obj) const {
        std::string s;
        for (const SentRecord& r : sent)
            if (r.cls == 8 && r.kind() == kind && r.obj() == obj) s += r.data();
        return s;
    }
    std::vector<uint16_t> Kinds() const {
        std::vector<uint16_t> k;
        for (const SentRecord& r : sent)
            if (r.cls == 8) k.push_back(r.kind());
        return k;
    }
};

// A packed name of a record (the sender of kind 3 at 16, a recipient at 10): its flags and text.
struct PackedName {
    uint16_t flags = 0;
    uint32_t value1 = 0;
    std::string text;
};
inline PackedName ReadName(const SentRecord& r) {
    tMGPItemHeader h{};
    size_t at = r.kind() == 3 ? 16 : 10;
    UnpackItemHeader(&h, r.rec.data() + at, r.rec.data() + r.rec.size());
    PackedName n;
    n.flags = h.flags;
    n.value1 = h.value1;
    n.text.assign(reinterpret_cast<const char*>(h.name + 1), h.name[0]);
    return n;
}

// The saved header text uploaded as form field 8014.
inline std::string SavedHeaderText(const RecordingConn& c, int16_t obj) {
    std::string s = c.Stream(20, obj);
    if (s.size() < 7 || uint8_t(s[0]) != 0x1F || uint8_t(s[1]) != 0x4E) return {};
    return s.substr(7);
}

// A decoder whose log lines and waits the test sees.
struct TestDecoder : CIMRFCd {
    std::vector<std::string> logLines;
    std::function<void()> onWait;
    bool quiet = false;
    void LogLine(int, const char* text) override {
        if (!quiet) logLines.push_back(text);
    }
    void WaitRound(int32_t* backoff) override {
        if (onWait) onWait();
        CIMRFCd::WaitRound(backoff);
    }
    bool Logged(const std::string& part) const {
        for (const std::string& l : logLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

}  // namespace rfcdtest
