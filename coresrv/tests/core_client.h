// A small MGP client for the tests: frames, request-form encoding, key negotiation and the login
// proofs written out on the client's side, over TCP to a server of its own or to a given port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coresrv/core_crypto.h"
#include "coresrv/core_server.h"
#include "coresrv/core_session.h"
#include "mgp/mgp_codec.h"
#include "mgp/mgp_frame.h"
#include "mgp/mgp_legacy_keys.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"

// Host-order words of a decoded record.
inline uint16_t R16(const tMGPMsg& m, int off) { return ZPLoad16(m.b + off); }
inline uint32_t R32(const tMGPMsg& m, int off) { return ZPLoad32(m.b + off); }
inline void W16(tMGPMsg& m, int off, uint16_t v) { ZPStore16(m.b + off, v); }
inline void W32(tMGPMsg& m, int off, uint32_t v) { ZPStore32(m.b + off, v); }

struct TestField {
    uint16_t id;
    int32_t index;
    uint16_t kind;
    std::string value;  // after the kind (text: with its length byte)
};

class TestClient {
public:
    // A server of its own on a free loopback port, over the store with the configuration.
    TestClient(CoreStore* store, const CoreConfig& config) : fServer(std::make_unique<CoreServer>(store, config)) {
        Init();
        std::string err;
        if (!fServer->Listen("127.0.0.1", 0, &err)) return;
        fServer->Start();
        Connect(fServer->Port());
    }
    // Over TCP to a loopback port.
    explicit TestClient(uint16_t port) {
        Init();
        Connect(port);
    }
    void Connect(uint16_t port) {
        fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fFd);
            fFd = -1;
        }
        int one = 1;
        setsockopt(fFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TestClient() {
        Close();
        if (fServer) fServer->Stop();
    }
    void Close() {
        if (fFd >= 0) close(fFd);
        fFd = -1;
    }

    tMGPFraming f;
    uint16_t serverVersion = 0;
    int error = 0;  // the client-side code of the last failure (1027 link lost or broken)
    std::string challenge;
    uint32_t offeredFlags = 0;
    uint16_t ownObjId = 0;

    std::string* capture = nullptr;  // set: frames are collected instead of sent
    void SendRaw(const std::string& bytes) {
        if (capture) {
            capture->append(bytes);
            return;
        }
        if (fFd >= 0) (void)!send(fFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // The server ended the connection: its close arrives within waitMs (0: already there). The
    // default deadlines are long because sanitizer builds on a loaded machine answer slowly;
    // a test that passes returns as soon as the answer is there.
    // What it sent before is kept for Receive.
    bool SessionEnded(int waitMs = 10000) {
        if (fEnded) return true;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fFd, POLLIN, 0};
            if (fFd < 0 || poll(&p, 1, int(std::max<int64_t>(0, left.count()))) <= 0) return fEnded;
            char buf[8192];
            ssize_t n = recv(fFd, buf, sizeof buf, 0);
            if (n <= 0) return fEnded = true;
            fInbox.append(buf, size_t(n));
        }
    }
    // The next n bytes as they came, whatever they are; shorter when they do not come.
    std::string ReadRaw(size_t n, int timeoutMs = 10000) {
        while (fInbox.size() < n && Pull(timeoutMs)) {
        }
        std::string head = fInbox.substr(0, n);
        fInbox.erase(0, head.size());
        return head;
    }
    int NextSequence() const { return fTxSeq; }
    void Send(int cls, const tMGPMsg& rec) {
        tMGPMsg body{};
        int len = 0;
        MGPEncodeRequest(cls, &rec, &body, &len, serverVersion);
        SendBody(uint8_t(cls), body.b, len);
    }
    void SendBody(uint8_t cmd, const uint8_t* body, int len) {
        uint8_t frame[kMGPMaxFrame + 16] = {0};
        std::memcpy(frame + f.headerLength, body, size_t(len));
        int n = MGPFinishDataFrame(&f, frame, uint8_t(fTxSeq), cmd, len);
        fTxSeq = (fTxSeq + 1) % fModulus;
        SendRaw(std::string(reinterpret_cast<char*>(frame), size_t(n)));
    }
    // One message from the server; false with error set when the link fails or nothing comes.
    bool Receive(int* cls, bool* reply, tMGPMsg* rec, int* length = nullptr, int timeoutMs = 10000) {
        for (;;) {
            if (fInbox.size() >= 2) {
                int h = uint8_t(fInbox[0]) == kMGP2StreamId ? kMGP2HeaderLength : kMGP1HeaderLength;
                if (fInbox.size() >= size_t(h)) {
                    const uint8_t* p = reinterpret_cast<const uint8_t*>(fInbox.data());
                    int len = h == kMGP2HeaderLength ? (p[6] << 8 | p[7]) : p[6];
                    if (uint8_t(fInbox[0]) != f.linkId[0] || len > kMGPMaxData) return Fail();
                    if (fInbox.size() >= size_t(h + len)) {
                        uint8_t frame[kMGPMaxFrame + 16] = {0};
                        std::memcpy(frame, p, size_t(h + len));
                        fInbox.erase(0, size_t(h + len));
                        if (!MGPVerifyFrame(&f, frame) || frame[2] != fRxSeq) return Fail();
                        fRxSeq = (fRxSeq + 1) % fModulus;
                        uint8_t body[kMGPMaxData + 16] = {0};
                        int n = MGPOpenDataFrame(&f, frame, body);
                        *cls = frame[3] & 0x7F;
                        *reply = (frame[3] & 0x80) != 0;
                        tMGPMsg wire{};
                        std::memcpy(wire.b, body, size_t(n));
                        std::memcpy(rec->b, body, size_t(n));
                        std::memset(rec->b + n, 0, size_t(kMGPMaxBody - n));
                        if (*cls == 51) MGPDecodeReply(51, &wire, rec, n, serverVersion);
                        else if (*reply) MGPDecodeReply(*cls, &wire, rec, n, serverVersion);
                        else MGPDecodeRequest(*cls, &wire, rec, n, serverVersion);
                        if (length) *length = n;
                        return true;
                    }
                }
            }
            if (!Pull(timeoutMs)) return Fail();
        }
    }
    // Receives a reply of the class; any other message first is a failure.
    bool Expect(int cls, tMGPMsg* rec) {
        int c;
        bool r;
        if (!Receive(&c, &r, rec)) return false;
        if (c != cls) {
            error = 1208;
            return false;
        }
        return true;
    }

    bool Handshake(uint8_t flags, uint16_t packet = 1024, uint16_t window = 32) {
        tMGPMsg rec{};
        rec.b[8] = flags;
        W16(rec, 10, packet);
        W16(rec, 12, window);
        W32(rec, 14, fTxState);
        SendBody(51, EncodeHandshake(rec).b, 20);
        tMGPMsg r{};
        int c;
        bool reply;
        if (!Receive(&c, &reply, &r) || c != 51 || reply) return false;
        if (R16(r, 0) != 0) {
            error = R16(r, 0);
            return false;
        }
        uint8_t rf = r.b[8];
        serverVersion = R16(r, 14);
        int win = R16(r, 12);
        fModulus = (254 / win) * win;
        f.headerLength = (rf & 0x40) ? kMGP2HeaderLength : kMGP1HeaderLength;
        f.linkId[0] = f.linkId[1] = (rf & 0x40) ? kMGP2StreamId : kMGP1StreamId;
        uint32_t s = R32(r, 16);
        uint8_t tx[4] = {uint8_t(fTxState >> 24), uint8_t(fTxState >> 16), uint8_t(fTxState >> 8), uint8_t(fTxState)};
        uint8_t rx[8] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
        if (rf & 0x80) f.SetKeys(kMGPCryptLegacy, tx, 4, rx, 5);
        else f.SetKeys(kMGPCryptNone, nullptr, 0, nullptr, 0);
        f.check = CalcCS4;
        return true;
    }
    tMGPMsg EncodeHandshake(const tMGPMsg& rec) {
        tMGPMsg body{};
        int len = 0;
        MGPEncodeRequest(51, &rec, &body, &len, 0);
        return body;
    }

    // Reads the field records of one object-data stream (data type 20) up to its last block.
    bool ReadStream(int16_t objId, std::vector<TestField>* out) {
        std::string bytes;
        for (;;) {
            tMGPMsg r{};
            if (!Expect(8, &r)) return false;
            if (int16_t(R16(r, 0)) != objId || R16(r, 2) != 20) {
                error = 1208;
                return false;
            }
            uint16_t w = R16(r, 8);
            bytes.append(reinterpret_cast<char*>(r.b + 10), w & 0x7FFF);
            if (w & 0x8000) break;
        }
        return ParseRecords(bytes, out);
    }
    static bool ParseRecords(const std::string& s, std::vector<TestField>* out) {
        size_t p = 0;
        auto be16 = [&](size_t o) { return ZPGetBE16(reinterpret_cast<const uint8_t*>(s.data()) + o); };
        while (p + 4 <= s.size()) {
            TestField fld{};
            size_t len;
            if (be16(p) != 0) {
                fld.id = be16(p);
                fld.index = -1;
                len = be16(p + 2);
                p += 4;
            } else {
                if (p + 12 > s.size()) return false;
                fld.id = be16(p + 2);
                fld.index = int32_t(uint32_t(be16(p + 4)) << 16 | be16(p + 6));
                len = size_t(be16(p + 8)) << 16 | be16(p + 10);
                p += 12;
            }
            if (len < 2 || p + len > s.size()) return false;
            fld.kind = be16(p);
            fld.value = s.substr(p + 2, len - 2);
            p += len;
            out->push_back(fld);
        }
        return p == s.size();
    }

    // Field update (class 9) of one value: {ObjID, field, index, 0, Amt, kind, value}.
    void SendField(int16_t objId, uint16_t field, uint16_t kind, const std::string& value, int16_t index = 0) {
        tMGPMsg rec{};
        W16(rec, 0, uint16_t(objId));
        W16(rec, 2, field);
        W16(rec, 4, uint16_t(index));
        W16(rec, 8, uint16_t(2 + value.size()));
        rec.b[10] = uint8_t(kind >> 8);
        rec.b[11] = uint8_t(kind);
        std::memcpy(rec.b + 12, value.data(), value.size());
        Send(9, rec);
    }

    // Key negotiation from the client's side; cipher is the bit the client chooses.
    bool Negotiate(uint32_t cipher, uint32_t* offered = nullptr) {
        std::vector<TestField> offer;
        if (!ReadStream(-9, &offer)) return false;
        std::string e, n;
        uint32_t mask = 0;
        for (auto& x : offer) {
            if (x.id == 1000) mask = ZPGetBE32(reinterpret_cast<const uint8_t*>(x.value.data()));
            if (x.id == 1100) e = x.value;
            if (x.id == 1104) n = x.value;
        }
        if (offered) *offered = mask;
        uint8_t random[128] = {0};
        if (cipher != kMGPCryptNone) {
            for (int i = 0; i < 128; i++) random[i] = uint8_t(i * 37 + 11);
            random[0] &= 0x7F;
            std::vector<uint8_t> enc = PublicRaw(n, e, random);
            if (enc.size() != 128) return false;
            SendField(-9, 1201, 122, std::string(enc.begin(), enc.end()));
        }
        std::string c = {char(cipher >> 24), char(cipher >> 16), char(cipher >> 8), char(cipher)};
        SendField(-9, 1000, 14, c);
        std::vector<TestField> material;
        if (!ReadStream(-9, &material) || material.size() != 1 || material[0].id != 1200) return false;
        std::string m = material[0].value;
        int len = int(std::min<size_t>(m.size(), 128));
        uint8_t k[128];
        for (int i = 0; i < len; i++) k[i] = uint8_t(uint8_t(m[size_t(i)]) ^ random[i]);
        int h = (len - 1) / 2;
        f.SetKeys(cipher, k + 1, h, k + 1 + h, h);
        f.check = CalcCS4;
        return true;
    }
    static std::vector<uint8_t> PublicRaw(const std::string& n, const std::string& e, const uint8_t* in);

    bool ReadChallenge() {
        std::vector<TestField> ch;
        if (!ReadStream(-6, &ch)) return false;
        for (auto& x : ch) {
            if (x.id == 1006 && !x.value.empty()) challenge = x.value.substr(1, uint8_t(x.value[0]));
            if (x.id == 1010 && x.value.size() == 4)
                offeredFlags = uint32_t(uint8_t(x.value[3])) | uint32_t(uint8_t(x.value[2])) << 8;
        }
        return !challenge.empty();
    }

    // Login request (class 4) with the given method; proof fields are sent before it by the caller.
    bool Login(const std::string& user, const std::string& password, int method, uint16_t platform, tMGPMsg* reply) {
        tMGPMsg rec{};
        std::string u = user.substr(0, 15), p = method == 0 ? password.substr(0, 13) : std::string();
        if (user.size() > 15) SendLoginText(1003, user);
        if (method == 0 && password.size() > 13) SendLoginText(1004, password);
        rec.b[0] = uint8_t(u.size());
        std::memcpy(rec.b + 1, u.data(), u.size());
        rec.b[16] = uint8_t(p.size());
        std::memcpy(rec.b + 17, p.data(), p.size());
        W16(rec, 32, 1);
        uint16_t flags = uint16_t(platform | 0x20);
        rec.b[34] = uint8_t(flags);  // carried unconverted
        rec.b[35] = uint8_t(flags >> 8);
        W16(rec, 36, 65001);
        W16(rec, 38, uint16_t(method));
        Send(4, rec);
        if (!Expect(4, reply)) return false;
        if (R16(*reply, 0) != 0) return true;
        ownObjId = R16(*reply, 2);
        // The system profile follows every login on object -3.
        profile.clear();
        return ReadStream(-3, &profile);
    }
    void SendLoginText(uint16_t field, const std::string& text) {
        std::string v(1, char(text.size()));
        SendField(-6, field, 0, v + text);
    }

    std::string inboxForTests() const { return fInbox; }
    std::vector<TestField> profile;  // the system profile of the last login

private:
    void Init() {
        f.headerLength = kMGP1HeaderLength;
        f.linkId[0] = f.linkId[1] = kMGP1StreamId;
        f.SetKeys(kMGPCryptNone, nullptr, 0, nullptr, 0);
        f.check = CalcCS4;
    }
    bool Fail() {
        if (!error) error = 1027;
        return false;
    }
    bool Pull(int timeoutMs) {
        if (fFd < 0) return false;
        pollfd p{fFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[8192];
        ssize_t n = recv(fFd, buf, sizeof buf, 0);
        if (n <= 0) {
            fEnded = true;
            return false;
        }
        fInbox.append(buf, size_t(n));
        return true;
    }

    std::unique_ptr<CoreServer> fServer;
    int fFd = -1;
    bool fEnded = false;
    std::string fInbox;
    int fTxSeq = 0, fRxSeq = 0, fModulus = 224;
    uint32_t fTxState = 0x12345678;
};

// One line to the server's control socket at path, its answer (without the line end) back.
// halfClose ends the sending side right after the line, as `echo line | socat - UNIX-CONNECT:...`.
inline std::string ControlLine(const std::string& path, const std::string& line, bool halfClose = false) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return "<no connection>";
    }
    std::string text = line + "\n", answer;
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) answer = "<write failed>";
    if (halfClose) shutdown(fd, SHUT_WR);
    char c;
    while (answer.empty() || answer.back() != '\n') {
        if (read(fd, &c, 1) != 1) break;
        answer += c;
    }
    close(fd);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}
