// The scripted peer of the connection tests: a session that hands the connection host-order
// records (as the codec would after decoding) and keeps what the connection sends, with the
// fixtures of a connection that is logging in or logged in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "zp/zp_endian.h"
#include "zp/zp_hex.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_codepage.h"

namespace conntest {

// ---- record helpers -----------------------------------------------------------------------------
inline void PutB16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(uint8_t(x >> 8)); v.push_back(uint8_t(x)); }
// Writes the high half first, so 0x00010002 becomes the bytes 00 01 00 02 whatever the byte order
// of the host.
inline void PutB32(std::vector<uint8_t>& v, uint32_t x) { PutB16(v, uint16_t(x >> 16)); PutB16(v, uint16_t(x)); }

// Two hex digits make one byte. Bad hex is reported as a test failure that shows the text, but the
// test goes on with the vector as it stands.
inline std::vector<uint8_t> FromHex(const char* h) {
    std::vector<uint8_t> v(strlen(h) / 2);
    EXPECT_TRUE(ZPHexDecode(h, strlen(h), v.data())) << h;
    return v;
}

// Field records of a type-20 stream (short headers).
struct FieldStream {
    std::vector<uint8_t> bytes;
    // The length word counts the two kind bytes as well as the value, hence 6 for a four-byte
    // long. Long(1500, 7) appends 05 DC 00 06 00 0E 00 00 00 07. Returning the stream lets calls
    // be chained in wire order.
    FieldStream& Long(uint16_t id, uint32_t value) {
        PutB16(bytes, id); PutB16(bytes, 6); PutB16(bytes, 14); PutB32(bytes, value);
        return *this;
    }
    // The length word is 16 bits wide and includes the kind, so data may hold at most 65533 bytes.
    // Three data bytes give a length of 5 and a record of nine bytes in all.
    FieldStream& Bytes(uint16_t id, const std::vector<uint8_t>& data, uint16_t kind = 122) {
        PutB16(bytes, id); PutB16(bytes, uint16_t(data.size() + 2)); PutB16(bytes, kind);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // The characters go in as they are, with no terminator and no length byte of their own.
    FieldStream& Text(uint16_t id, const std::string& s) {
        return Bytes(id, std::vector<uint8_t>(s.begin(), s.end()), 100);
    }
};

// Used in both directions, so the size of rec depends on its source: kMGPMaxBody bytes from Send,
// the exact length from SendLength, kMGPRecvRecord bytes from Reply.
struct Msg {
    int cls;
    std::vector<uint8_t> rec;
    bool replyForm;
};

// The word at offset 8 holds the payload size in its low 15 bits and the last-chunk mark in the
// top bit: five final bytes give 0x8005, five bytes with more to follow give 0x0005. The payload
// starts at offset 10 and must fit in the rest of a kMGPRecvRecord buffer. Bytes 6 and 7 stay
// zero.
inline std::vector<uint8_t> ObjData(int objID, int type, int index, const std::vector<uint8_t>& payload, bool last) {
    std::vector<uint8_t> r(kMGPRecvRecord, 0);
    ZPStore16(r.data(), uint16_t(objID));
    ZPStore16((r.data()) + 2, uint16_t(type));
    ZPStore16((r.data()) + 4, uint16_t(index));
    ZPStore16((r.data()) + 8, uint16_t(int(payload.size()) | (last ? 0x8000 : 0)));
    if (!payload.empty()) memcpy(r.data() + 10, payload.data(), payload.size());
    return r;
}

// ---- the scripted peer --------------------------------------------------------------------------
struct FakeSession : CMGPSessionLink {
    uint32_t version = 13000;
    uint32_t statFlags = kMGPStatConnected | kMGPStatMaySend;
    int16_t progress = 0;
    uint32_t cipher = kMGPCipherNone;
    int encOverride = -1;
    int packetSize = 1000;
    // A nonzero value makes SetKeys fail. The keys offered are still recorded then, but cipher
    // keeps its former value.
    ZPErr setKeysResult = 0;
    std::vector<uint8_t> txKey, rxKey;
    uint32_t keyCipher = 0;
    std::vector<Msg> sent;
    std::deque<Msg> inbox;
    // Set by the destructor, so a test can learn that the session was deleted without touching the
    // dead object. The bool must outlive the session.
    bool* closedFlag = nullptr;
    std::vector<int>* sentLog = nullptr;  // classes sent, kept by the test beyond the session's life
    ~FakeSession() override {
        if (closedFlag) *closedFlag = true;
    }
    ZPErr Poll() override { return 0; }
    ZPErr Status(uint32_t* flags, tMGPStatusRec* rec) override {
        *flags = statFlags;
        if (rec) rec->progress = progress;
        return 0;
    }
    uint32_t ServerVersion() override { return version; }
    // Clearing the flags makes the next Status report neither connected nor ready to send.
    // Messages still in the inbox stay there.
    ZPErr Close() override {
        statFlags = 0;
        return 0;
    }
    ZPErr Send(int cls, const uint8_t* record, bool replyForm) override {
        // Copies kMGPMaxBody bytes however short the real message is, so record must be readable
        // that far, and a test must take the length from the record's own fields rather than from
        // rec.size().
        sent.push_back({cls, std::vector<uint8_t>(record, record + kMGPMaxBody), replyForm});
        if (sentLog) sentLog->push_back(cls);
        if (cls == 5) Reply(5, {});  // the server confirms a logout at once
        return 0;
    }
    ZPErr SendLength(int cls, const uint8_t* record, int length, bool replyForm) override {
        // Unlike Send, this keeps the exact length, adds nothing to sentLog and never queues a
        // logout reply.
        sent.push_back({cls, std::vector<uint8_t>(record, record + length), replyForm});
        return 0;
    }
    ZPErr Receive(int* cls, uint8_t* record, bool* replyForm) override {
        // Class 0 tells the caller that nothing is waiting; record and replyForm are left
        // untouched.
        if (inbox.empty()) {
            *cls = 0;
            return 0;
        }
        // Copied, because pop_front destroys the queued element before its bytes are handed over.
        Msg m = inbox.front();
        inbox.pop_front();
        *cls = m.cls;
        memcpy(record, m.rec.data(), std::min<size_t>(m.rec.size(), kMGPRecvRecord));
        *replyForm = m.replyForm;
        return 0;
    }
    uint32_t GetCipher() override { return cipher; }
    ZPErr SetKeys(uint32_t c, const uint8_t* tx, int txLength, const uint8_t* rx, int rxLength) override {
        keyCipher = c;
        txKey.assign(tx, tx + txLength);
        rxKey.assign(rx, rx + rxLength);
        if (setKeysResult == 0) cipher = c;
        return setKeysResult;
    }
    int GetPacketSize() override { return packetSize; }
    int GetEncryptOverride() override { return encOverride; }
    void Reply(int cls, std::vector<uint8_t> rec) {
        // Pads a short reply with zeros to a full receive record, so the connection reads zeros,
        // not stale bytes, in the fields a test left out.
        rec.resize(kMGPRecvRecord, 0);
        inbox.push_back({cls, rec, true});
    }
    // Class-9 field updates and login fields sent to an object, as (field id, value bytes).
    std::vector<std::pair<int, std::vector<uint8_t>>> Fields(int objID) const {
        std::vector<std::pair<int, std::vector<uint8_t>>> out;
        for (auto& m : sent)
            if (m.cls == 9 && int16_t(ZPLoad16(m.rec.data())) == objID) {
                // The count is used unmasked and signed, so it must be a plain length without the
                // top-bit mark that ObjData sets. A count of 3 takes bytes 10 to 12.
                int amt = int16_t(ZPLoad16((m.rec.data()) + 8));
                out.push_back({int16_t(ZPLoad16((m.rec.data()) + 2)), std::vector<uint8_t>(m.rec.begin() + 10, m.rec.begin() + 10 + amt)});
            }
        return out;
    }
    const Msg* Last(int cls) const {
        // Searches from the newest message back. The pointer returned points into sent, so the
        // next send or a clear of sent invalidates it.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->cls == cls) return &*it;
        return nullptr;
    }
    int Count(int cls) const {
        int n = 0;
        for (auto& m : sent) n += m.cls == cls;
        return n;
    }
};

// Holds the peer for one open only. OpenFake empties it, so a second connect without a new peer
// fails with 1044.
inline FakeSession* gNext = nullptr;
inline ZPErr OpenFake(CMGPSessionLink** s, int32_t, const char*, const char*, const char*, const char*, const char*,
               MGPIdleProc) {
    if (!gNext) return 1044;
    *s = gNext;
    gNext = nullptr;
    return 0;
}

// A fixed pattern in place of random bytes makes values drawn from it the same in each run.
inline bool FillA5(void* b, size_t n) {
    memset(b, 0xA5, n);
    return true;
}
inline bool Fill11(void* b, size_t n) {
    memset(b, 0x11, n);
    return true;
}
// A connection that records its reports.
struct TestConn : CMGConnObject {
    std::vector<ZPErr> errors;
    std::vector<ZPErr> connectErrors;
    // Zero means no override: HandleLogin then returns the signed code at the start of the reply.
    int32_t loginVerdict = 0;
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { errors.push_back(code); }
    void HandleConnectError(ZPErr code) override { connectErrors.push_back(code); }
    int32_t HandleLogin(uint8_t* record) override { return loginVerdict ? loginVerdict : int16_t(ZPLoad16(record)); }
};

class ConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConnLibStartup(10);
        SetMGPSessionOpener(OpenFake);
        SetMGPRandomProc(FillA5);
    }
    void TearDown() override {
        SetMGPRandomProc(nullptr);
        DestroyConnections();
        SetMGPSessionOpener(nullptr);  // later tests in this program open real sessions
    }
    // Gives `conn` the test account and runs its login on `peer`, which answers with `reply`; the
    // caller checks the state it expects.
    void RunLogin(CMGConnObject* conn, FakeSession* peer, const std::vector<uint8_t>& reply,
                  const char* linkText = "CONNTYPE = 8\r", int platform = 0x20 | 7) {
        conn->SetClientInfo(3, int16_t(kCPUTF8), platform, nullptr, nullptr);
        conn->LoadSettingsText("USERID = alice\rPASSWORD = Secret1\r", linkText, 8);
        // The peer must be in place before ConnectEx, which may call the opener at once.
        gNext = peer;
        conn->ConnectEx(0, nullptr, nullptr, nullptr);
        // The first poll runs before the login reply is queued, so the connection cannot find an
        // answer ahead of its own request.
        conn->Poll(1);
        peer->Reply(4, reply);
        conn->Poll(2);
    }
    // Only prepares the connection; the caller starts it with ConnectEx. A second call before that
    // replaces the waiting peer.
    TestConn* MakeConn(FakeSession* s, const char* settings = "USERID = alice\rPASSWORD = Secret1\r") {
        auto* c = new TestConn;
        c->SetClientInfo(3, int16_t(kCPUTF8), 0x20 | 7, nullptr, nullptr);
        c->LoadSettingsText(settings, "CONNTYPE = 8\rMGPENCRYPT = 1\r", 8);
        gNext = s;
        return c;
    }
    // Login reply of the server (host order).
    static std::vector<uint8_t> LoginReply(int code, int version, int platform = 7) {
        std::vector<uint8_t> r(110, 0);
        ZPStore16(r.data(), uint16_t(code));
        ZPStore16((r.data()) + 2, uint16_t(1));
        ZPStore16((r.data()) + 22, uint16_t(version));
        // The platform sits above bit 10, so it must be below 32 to survive the cast. Platform 7
        // gives 0x3840.
        ZPStore16((r.data()) + 24, uint16_t((platform << 11) | 0x40));
        return r;
    }
};

// Replies are noted and then passed to the base class, while failures and field data stop here and
// do not reach it.
struct Recorder : CMGServObject {
    explicit Recorder(CMGConnObject* c) : CMGServObject(c) {}
    std::vector<std::pair<int, int>> replies;  // (class, code)
    std::vector<std::pair<int, int>> fails;
    struct Field {
        int32_t id, index, length, last;
        std::vector<uint8_t> body;
    };
    std::vector<Field> fields;
    int tag = 0;
    // Shared by all recorders: with a distinct tag on each, the vector shows the order in which
    // failures reached them. It outlives a test, so whoever sets it must also reset it to null.
    static inline std::vector<int>* order = nullptr;
    void HandleReply(int cls, uint8_t* record) override {
        replies.push_back({cls, int16_t(ZPLoad16(record))});
        CMGServObject::HandleReply(cls, record);
    }
    void RequestFail(int cls, uint8_t* record) override {
        fails.push_back({cls, int16_t(ZPLoad16(record))});
        if (order) order->push_back(tag);
    }
    void HandleFieldData(int32_t id, int32_t index, uint8_t* data, int32_t length, int last) override {
        // The body keeps the two bytes that come before the counted value, so length 4 stores six
        // bytes and a negative length stores two.
        fields.push_back({id, index, length, last, std::vector<uint8_t>(data, data + 2 + std::max(length, 0))});
    }
};

// A connection of the kind Conn logged in on a scripted peer whose login reply names
// replyVersion; what the login sent is forgotten.
template <class Conn, int replyVersion = 13000>
class LoggedInTestOf : public ConnTest {
protected:
    void SetUp() override {
        // Runs first because it installs the fake opener that RunLogin depends on.
        ConnTest::SetUp();
        s = new FakeSession;
        // The session reports 5909 while the login reply names replyVersion. With this value the
        // login completes on the single class 4 reply that RunLogin queues.
        s->version = 5909;
        c = new Conn;
        RunLogin(c, s, LoginReply(0, replyVersion), "CONNTYPE = 8\rMGPENCRYPT = 1\r");
        // A fatal failure here keeps the test body from running on a connection that is not logged
        // in.
        ASSERT_EQ(c->fState, kConnLoggedIn);
        s->sent.clear();
    }
    FakeSession* s = nullptr;
    Conn* c = nullptr;
};
using LoggedInTest = LoggedInTestOf<TestConn>;

}  // namespace conntest

using namespace conntest;
