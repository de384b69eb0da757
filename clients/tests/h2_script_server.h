// A scripted HTTP/2 server in memory for the push client's tests and fuzz target: it reads what
// the client sends (the preface, then frames), answers the client's SETTINGS with the script's
// handshake bytes and each finished request (the END_STREAM of its DATA) with the script's
// answer for that stream, and keeps every frame the client sent.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clients/apns_push.h"

namespace h2test {

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    uint8_t head[kH2FrameHeaderSize];
    PutFrameHeader(head, uint32_t(payload.size()), type, flags, stream);
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + payload;
}
inline std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string Setting(uint16_t id, uint32_t v) { return std::string{char(id >> 8), char(id)} + Be32(v); }
// The server's usual first words: its SETTINGS and the acknowledgement of the client's.
inline std::string Handshake(const std::string& settings = "") {
    return Frame(kH2Settings, 0, 0, settings) + Frame(kH2Settings, kH2FlagAck, 0, "");
}
// A :status as a literal with incremental indexing under the name of static 8.
inline std::string StatusLiteral(const std::string& status) {
    return std::string("\x48") + char(status.size()) + status;
}
inline std::string Headers(uint32_t stream, const std::string& block, bool endStream = true) {
    return Frame(kH2Headers, uint8_t(kH2FlagEndHeaders | (endStream ? kH2FlagEndStream : 0)), stream, block);
}
inline std::string GoAway(uint32_t last, uint32_t code, const std::string& debug = "") {
    return Frame(kH2GoAway, 0, 0, Be32(last) + Be32(code) + debug);
}

struct ClientFrame {
    H2FrameHeader h;
    std::string payload;
};

class ScriptServer : public H2Transport {
  public:
    // What the server sends after the client's SETTINGS, and for each finished request.
    std::string handshake = Handshake();
    std::function<std::string(uint32_t stream)> answer = [](uint32_t s) { return Headers(s, "\x88"); };
    // Bytes sent as soon as the client has sent anything (before it is read).
    std::string early;
    // Once everything scripted has been read: the connection ends (1027) instead of staying
    // silent (7102).
    bool closeWhenDone = false;
    // The bytes come one at a time.
    bool byteByByte = false;

    std::vector<ClientFrame> frames;  // every frame the client sent
    bool prefaceOK = false;
    size_t sends = 0;

    ZPErr Send(const uint8_t* data, size_t length) override {
        sends++;
        fFromClient.append(reinterpret_cast<const char*>(data), length);
        if (!early.empty()) {
            fToClient += early;
            early.clear();
        }
        Parse();
        return 0;
    }
    ZPErr Receive(uint8_t* buffer, size_t size, size_t* got) override {
        *got = 0;
        if (fToClient.empty()) return closeWhenDone ? 1027 : 7102;
        size_t n = std::min(byteByByte ? size_t(1) : size, fToClient.size());
        std::memcpy(buffer, fToClient.data(), n);
        fToClient.erase(0, n);
        *got = n;
        return 0;
    }
    bool Wait(uint32_t) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    void Push(const std::string& bytes) { fToClient += bytes; }
    // The frames of one type the client sent.
    std::vector<ClientFrame> Of(uint8_t type) const {
        std::vector<ClientFrame> out;
        for (const ClientFrame& f : frames)
            if (f.h.type == type) out.push_back(f);
        return out;
    }

  private:
    void Parse() {
        if (!prefaceOK) {
            if (fFromClient.size() < kH2Preface.size()) return;
            prefaceOK = fFromClient.compare(0, kH2Preface.size(), kH2Preface) == 0;
            fFromClient.erase(0, kH2Preface.size());
        }
        while (fFromClient.size() >= kH2FrameHeaderSize) {
            size_t held = fFromClient.size();
            ClientFrame f;
            GetFrameHeader(reinterpret_cast<const uint8_t*>(fFromClient.data()), &held, &f.h);
            if (held < f.h.length) return;
            f.payload = fFromClient.substr(kH2FrameHeaderSize, f.h.length);
            fFromClient.erase(0, kH2FrameHeaderSize + f.h.length);
            frames.push_back(f);
            if (f.h.type == kH2Settings && !(f.h.flags & kH2FlagAck)) fToClient += handshake;
            if (f.h.type == kH2Data && (f.h.flags & kH2FlagEndStream)) fToClient += answer(f.h.streamId);
        }
    }
    std::string fFromClient, fToClient;
};

}  // namespace h2test
