// A line echo service on the dispatcher, driven by the tests and the loopback program:
//   greeting "+OK echo ready"; "MODE n" switches the line mode (-1, 0, 1); "BIG n" sends n bytes
//   of a fixed pseudo-random pattern as one block and then "+OK <sha256 of the block> <rc>";
//   "QUIT" answers "+OK bye" and closes; "REFUSE" turns on the refusal of long lines (each then
//   answered "!too long" and its first eight bytes once); "LIMIT s r" starts a login limit of s
//   seconds and r bytes a second (its end answered "-ERR time" or "-ERR slow" before the close),
//   "LOGIN" ends it; "HOG" asks for more memory than there is, as a container growing past the
//   memory left would (the session's task meets std::bad_alloc); any other line comes back as
//   "=" + line, a piece of a line longer than the stream's limit as "~" + piece.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"

namespace echo {

constexpr uint32_t kTag = InetTag('E', 'C', 'H', 'O');

inline std::atomic<uint32_t>& Timeout() {
    static std::atomic<uint32_t> t{30};
    return t;
}
// Idle sessions sleep 1 ms at a time instead of waiting for their socket (for comparison).
inline std::atomic<bool>& SleepWait() {
    static std::atomic<bool> b{false};
    return b;
}
inline std::atomic<int>& Running() {  // sessions inside Run
    static std::atomic<int> n{0};
    return n;
}
inline std::atomic<int>& Destroyed() {
    static std::atomic<int> n{0};
    return n;
}
// The last BIG block's send result of the stream.
inline std::atomic<int>& LastBigResult() {
    static std::atomic<int> r{-1};
    return r;
}

inline void Pattern(std::vector<uint8_t>& out, size_t n) {
    out.resize(n);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x);
    }
}

inline std::string Sha256Hex(const uint8_t* p, size_t n) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(p, n, md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

class Session : public CInetSvc {
  public:
    ~Session() override { Destroyed()++; }
    void Run(ZPTaskID) override {
        struct Inside {
            Inside() { Running()++; }
            ~Inside() { Running()--; }  // also when the session ends by an exception
        } inside;
        CCmdStrm s;
        if (s.Init(connection, Timeout().load(), 0, 1023, 1023) == 0) Serve(s);
        s.Term();
    }

  private:
    void Serve(CCmdStrm& s) {
        // Answers go out as soon as they are written, not held back for the peer's delayed ACK.
        s.SetSockOption(kTCPOptNoDelay);
        s.SndLine("+OK echo ready");
        int mode = 1, idle = 0;
        char line[2048];
        for (;;) {
            size_t len = sizeof line;
            int partial = 0;
            ZPErr r = s.RcvLine(line, &len, mode, &partial);
            if (r == kCmdStrmLineTooLong) {
                // With the refused line's first bytes, which the stream keeps for this answer.
                s.SndLine("!too long %s", std::string(line, std::min<size_t>(len, 8)).c_str());
                continue;
            }
            if (r == kCmdStrmNoData || (r == kCmdStrmClosed && s.LoginLimitFired())) {
                int e = s.Event(0);
                if (e == 3 && s.LoginLimitFired()) {
                    s.SetTimeout(5);
                    s.SndLine(s.LoginLimitSlow() ? "-ERR slow" : "-ERR time");
                    s.Close();
                    while (s.Event(0) != 2 && s.Status(nullptr) != 3) ZPTaskYieldMillis(1, true);
                    return;
                }
                if (e == 2 || e == 3) {
                    if (e == 3) s.Close();
                    if (e == 3) return;
                    continue;  // the peer closed: what it sent is still delivered
                }
                // Sleep until the peer sends, the output can move on, or a tenth of a second
                // passes (the stream's timer is looked at then).
                if (idle++ < 2)
                    ZPTaskYield();
                else if (SleepWait())
                    ZPTaskYieldMillis(1, true);
                else
                    connection->WaitForEvent(100);
                continue;
            }
            if (r) return;
            idle = 0;
            if (partial) {
                std::string piece = "~" + std::string(line, len);
                s.SndLineNoVA(piece.data(), piece.size());
            } else if (std::strncmp(line, "MODE ", 5) == 0) {
                mode = std::atoi(line + 5);
                s.SndLine("+OK mode %d", mode);
            } else if (std::strncmp(line, "BIG ", 4) == 0) {
                std::vector<uint8_t> block;
                Pattern(block, size_t(std::strtoull(line + 4, nullptr, 10)));
                int rc = s.SendData(block.data(), block.size());
                LastBigResult() = rc;
                s.SndLine("+OK %s %d", Sha256Hex(block.data(), block.size()).c_str(), rc);
            } else if (std::strcmp(line, "STATS") == 0) {
                InetSvcStats st;
                InetSvcGetStats(&st);
                TCPSendStats ts;
                TCPGetSendStats(&ts);
                s.SndLine("+OK passes=%llu running=%d sends=%d", (unsigned long long)st.listenerPasses, Running().load(),
                          ts.dispatched);
            } else if (std::strcmp(line, "REFUSE") == 0) {
                s.SetRefuseLongLines(true);
                s.SndLine("+OK refusing");
            } else if (std::strncmp(line, "LIMIT ", 6) == 0) {
                unsigned secs = 0, rate = 0;
                std::sscanf(line + 6, "%u %u", &secs, &rate);
                s.StartLoginLimit(secs, rate);
                s.SndLine("+OK limit %u %u", secs, rate);
            } else if (std::strcmp(line, "LOGIN") == 0) {
                s.EndLoginLimit();
                s.SndLine("+OK in");
            } else if (std::strcmp(line, "HOG") == 0) {
                void* p = ZPMalloc(uint64_t(1) << 50);  // the heap has none of that to give
                if (!p) throw std::bad_alloc();
                ZPFree(p);
                s.SndLine("+OK fed");
            } else if (std::strcmp(line, "QUIT") == 0) {
                s.SndLine("+OK bye");
                s.Close();
                while (s.Event(0) != 2 && s.Status(nullptr) != 3) ZPTaskYieldMillis(1, true);
                return;
            } else {
                std::string echoed = "=" + std::string(line, len);
                s.SndLineNoVA(echoed.data(), echoed.size());
            }
        }
    }
};

inline CInetSvc* Factory() { return new (std::nothrow) Session; }

}  // namespace echo
