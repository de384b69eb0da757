// Request/reply round trips per second over loopback: an MGP session (handshake done, Legacy
// cipher) against a raw TCP echo that moves the same number of bytes each way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "zr_loopback.h"
#include "mgp/mgp_api.h"
#include "mgp/mgp_frame.h"

namespace {

struct Session {
    MGPHandle listener = nullptr, client = nullptr, server = nullptr;
    bool ok = false;
    Session() {
        if (MGPOpen(&listener, kMGPConnTCP, "TCPLISTEN=1\nTCPLOCPORT=0\nBINDADDR=127.0.0.1\n", nullptr, nullptr, nullptr,
                    nullptr, nullptr, 1))
            return;
        std::string p = "SERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(MGPListenPort(listener)) + "\nMGPENCRYPT=1\n";
        if (MGPOpen(&client, kMGPConnTCP, p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0)) return;
        for (int i = 0; i < 2000000 && !ok; i++) {
            if (MGPPoll(client)) return;
            if (!server) {
                MGPPoll(listener);
                MGPAccept(&server, listener, kMGPConnTCP, "", nullptr, 0);
            } else {
                int cls = 0, rf = 0;
                tMGPMsg m;
                MGPReceive(server, &cls, &m, &rf);
                if (cls == 51) {
                    MGPAnswerHandshake(server, &m, 0, 13000, true);
                    MGPSetClientVersion(server, 13000);
                    MGPSetReplyMark(server, true);
                    uint32_t f = 0;
                    MGPStatus(server, &f, nullptr);
                }
            }
            uint32_t flags = 0;
            MGPStatus(client, &flags, nullptr);
            ok = (flags & kMGPStatusUp) != 0;
        }
    }
    ~Session() {
        if (client) MGPDispose(client);
        if (server) MGPDispose(server);
        if (listener) MGPDispose(listener);
    }
};

bool Receive(MGPHandle h, tMGPMsg* m) {
    int cls = 0, rf = 0;
    while (cls == 0)
        if (MGPReceive(h, &cls, m, &rf)) return false;
    return true;
}

// Class 24 is a small fixed body, class 39 a middling one, class 53 (subtype 0) a large one.
int BodyLength(int cls, const tMGPMsg& r, bool reply) {
    tMGPMsg body;
    int len = 0;
    if (reply)
        MGPEncodeReply(cls, &r, &body, -1, &len, 13000);
    else
        MGPEncodeRequest(cls, &r, &body, &len, 13000);
    return len;
}

tMGPMsg Record(int cls) {
    tMGPMsg r;
    std::memset(&r, 0x31, sizeof r);
    if (cls == 53) r.b[0] = r.b[1] = r.b[2] = r.b[3] = 0;  // subtype 0 in both forms
    return r;
}

void BM_MGPRoundTrip(benchmark::State& state) {
    const int cls = int(state.range(0));
    Session s;
    if (!s.ok) {
        state.SkipWithError("no session");
        return;
    }
    tMGPMsg req = Record(cls), rep = Record(cls), in;
    for (auto _ : state) {
        if (MGPSend(s.client, cls, &req, false) || !Receive(s.server, &in) || MGPSend(s.server, cls, &rep, true) ||
            !Receive(s.client, &in)) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    int up = kMGP2HeaderLength + BodyLength(cls, req, false), down = kMGP2HeaderLength + BodyLength(cls, rep, true);
    state.counters["frame_up"] = up;
    state.counters["frame_down"] = down;
    state.counters["round_trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawEchoRoundTrip(benchmark::State& state) {
    const int cls = int(state.range(0));
    tMGPMsg r = Record(cls);
    const int up = kMGP2HeaderLength + BodyLength(cls, r, false), down = kMGP2HeaderLength + BodyLength(cls, r, true);
    int c = -1, s = -1;
    if (!zrtest::LoopbackPair(&c, &s)) {
        state.SkipWithError("no loopback socket");
        return;
    }
    char buf[2048] = {0};
    auto readAll = [&](int fd, int n) {
        int got = 0;
        while (got < n) {
            ssize_t k = read(fd, buf, size_t(n - got));
            if (k <= 0) return false;
            got += int(k);
        }
        return true;
    };
    for (auto _ : state) {
        if (write(c, buf, size_t(up)) != up || !readAll(s, up) || write(s, buf, size_t(down)) != down ||
            !readAll(c, down)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.counters["frame_up"] = up;
    state.counters["frame_down"] = down;
    state.counters["round_trips/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    close(c);
    close(s);
}

BENCHMARK(BM_MGPRoundTrip)->Arg(24)->Arg(39)->Arg(53);
BENCHMARK(BM_RawEchoRoundTrip)->Arg(24)->Arg(39)->Arg(53);

}  // namespace

BENCHMARK_MAIN();
