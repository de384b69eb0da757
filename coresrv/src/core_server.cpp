#include "coresrv/core_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "mgp/mgp_net.h"

namespace {

using Clock = std::chrono::steady_clock;

// The connection thread's view of a send that waits for room in the link's window.
struct SendWaitState {
    const std::atomic<bool>* stop = nullptr;
    bool blocked = false;
    Clock::time_point since{};
};
thread_local SendWaitState tSendWait;

// The link calls this while a send waits: a client that stops reading loses its connection
// after the send time-out instead of holding its thread.
ZPErr SendWait(void*) {
    const Clock::time_point now = Clock::now();
    if (!tSendWait.blocked) {
        tSendWait.blocked = true;
        tSendWait.since = now;
    }
    if ((tSendWait.stop && tSendWait.stop->load()) ||
        now - tSendWait.since > std::chrono::seconds(CoreServer::kSendTimeoutSeconds))
        return kMGPErrConnection;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Sleeps between polls of a quiet session: briefly right after traffic, longer the longer it
// stays quiet.
void Pause(int quietRounds) {
    std::this_thread::sleep_for(quietRounds < 200    ? std::chrono::microseconds(50)
                                : quietRounds < 3000 ? std::chrono::microseconds(1000)
                                                     : std::chrono::microseconds(10000));
}

std::string LinkFailure(MGPHandle h, const std::string& fallback, ZPErr code) {
    char text[96];
    MGPGetFailure(h, text, sizeof text);
    if (text[0]) return text;
    return fallback + " (" + std::to_string(code) + ")";
}

void TraceLine(void* arg, const char* line) { static_cast<CoreSession*>(arg)->Log(line); }

}  // namespace

CoreServer::CoreServer(CoreStore* store, const CoreConfig& config) : fStore(store), fConfig(config) {
    if (config.deterministic) fKey.LoadFixed();
    else if (!fKey.Generate(1024)) fKey.LoadFixed();
}

CoreServer::~CoreServer() { Stop(); }

bool CoreServer::Listen(const std::string& address, uint16_t port, std::string* error) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127) {
            *error = "only loopback addresses are served";
            return false;
        }
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
            *error = "only loopback addresses are served";
            return false;
        }
    } else {
        *error = "bad address " + address;
        return false;
    }
    std::string profile = "TCPLISTEN=1\nTCPLOCPORT=" + std::to_string(port) + "\nBINDADDR=" + address + "\n";
    ZPErr e = MGPOpen(&fListener, kMGPConnTCP, profile.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    if (e) {
        fListener = nullptr;
        *error = "cannot listen on " + address + " port " + std::to_string(port) + " (code " + std::to_string(e) + ")";
        return false;
    }
    fPort = MGPListenPort(fListener);
    return true;
}

void CoreServer::Start() {
    fAcceptThread = std::thread([this] { Run(); });
}

void CoreServer::Run() {
    int quiet = 0;
    while (!fStop.load() && fListener) {
        ReapFinished();
        MGPPoll(fListener);
        MGPHandle h = nullptr;
        ZPErr e = MGPAccept(&h, fListener, kMGPConnTCP, "", SendWait, 0);
        if (e || !h) {
            Pause(quiet++);
            continue;
        }
        quiet = 0;
        if (fActive.load() >= kMaxConnections) {
            MGPDispose(h);
            continue;
        }
        int number = ++fNumber;
        fActive++;
        std::lock_guard<std::mutex> g(fThreadsLock);
        Worker w;
        w.done = std::make_unique<std::atomic<bool>>(false);
        std::atomic<bool>* done = w.done.get();
        w.thread = std::thread([this, h, number, done] { Serve(h, number, done); });
        fThreads.push_back(std::move(w));
    }
}

void CoreServer::Stop() {
    fStop = true;
    if (fAcceptThread.joinable()) fAcceptThread.join();
    std::vector<Worker> threads;
    {
        std::lock_guard<std::mutex> g(fThreadsLock);
        threads.swap(fThreads);
    }
    for (auto& t : threads)
        if (t.thread.joinable()) t.thread.join();
    if (fListener) MGPDispose(fListener);
    fListener = nullptr;
}

// Joins the threads of connections that have ended.
void CoreServer::ReapFinished() {
    std::vector<Worker> finished;
    {
        std::lock_guard<std::mutex> g(fThreadsLock);
        for (auto it = fThreads.begin(); it != fThreads.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = fThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) w.thread.join();
}

void CoreServer::Serve(MGPHandle h, int number, std::atomic<bool>* done) {
    tSendWait.stop = &fStop;
    CoreSession session(fStore, fConfig, &fKey, number);
    bool mgp2 = true;
    session.AttachMessageLink(
        [&](int cls, const tMGPMsg& rec, int given) {
            ZPErr e = given >= 0 ? MGPSendLength(h, cls, &rec, given, true) : MGPSend(h, cls, &rec, true);
            if (!e) return;
            if (e == kMGPErrNoFit && !mgp2)
                session.Fail("a message of class " + std::to_string(cls) + " does not fit a 7-byte-header frame");
            else
                session.Fail(LinkFailure(h, "reply of class " + std::to_string(cls) + " cannot be sent", e));
        },
        [h](uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey, int receiveLen) {
            return MGPSetKeys(h, kind, sendKey, sendLen, receiveKey, receiveLen) == 0;
        });
    if (fConfig.trace) {
        MGPSetTraceSink(h, TraceLine, &session);
        MGPSetDebug(h, "DLSEND=1\nDLRCV=1\n");
    }
    // A client that loses a frame boundary is broken: its connection ends, the others go on.
    MGPSetStrictFraming(h, true);
    Clock::time_point lastInput = Clock::now();
    int quiet = 0;
    bool answered = false;
    while (!session.Ended()) {
        if (fStop.load()) {
            session.Fail("server stops");
            break;
        }
        tSendWait.blocked = false;
        int cls = 0, replyForm = 0, length = 0;
        tMGPMsg rec;
        ZPErr e = MGPReceiveEx(h, &cls, &rec, &replyForm, &length);
        if (!cls) {
            uint32_t flags = 0;
            if (!e) e = MGPStatus(h, &flags, nullptr);
            if (e) {
                session.Fail(LinkFailure(h, "link error", e));
                break;
            }
            if (Clock::now() - lastInput > std::chrono::seconds(kIdleSeconds)) {
                session.Fail("idle for " + std::to_string(kIdleSeconds) + " s");
                break;
            }
            Pause(quiet++);
            continue;
        }
        quiet = 0;
        lastInput = Clock::now();
        CoreSession::FrameAction action = session.FrameReceived();
        if (action == CoreSession::FrameAction::kEnd) break;
        if (action == CoreSession::FrameAction::kIgnore) continue;
        if (session.ReorderSends()) MGPSetSendReorder(h, true);
        if (!answered) {
            if (cls != 51 || replyForm || length != 20) {
                session.Fail("expected the class-51 handshake, got class " + std::to_string(cls));
                break;
            }
            MGPSetHandshakeState(h, session.HandshakeState());
            e = MGPAnswerHandshake(h, &rec, 0, fConfig.serverVersion, fConfig.allowLegacy);
            if (e) {
                session.Fail(LinkFailure(h, "handshake answer cannot be sent", e));
                break;
            }
            MGPSetClientVersion(h, fConfig.serverVersion);
            MGPSetReplyMark(h, true);
            uint32_t flags = 0;
            MGPStatus(h, &flags, nullptr);
            answered = true;
            mgp2 = (rec.b[8] & 0x40) != 0;  // the request's flags, as received
            int packet = int(MGPGetPacketSize(h));
            if (!mgp2) packet = std::min(packet, 255);
            session.Log("handshake: MGP" + std::to_string(mgp2 ? 2 : 1) + " packet " + std::to_string(packet) +
                        " cipher " + CryptName(MGPGetCipher(h)) + " version " + std::to_string(fConfig.serverVersion));
            session.HandshakeAnswered(packet);
            continue;
        }
        // A class without a codec row comes with the codec's refusal and its raw bytes; any other
        // refusal is a malformed body.
        if (e && cls < kMGPClassCount) {
            session.Fail("malformed body of class " + std::to_string(cls) + " (" + std::to_string(e) + ")");
            break;
        }
        if (!session.Dispatch(cls, replyForm != 0, rec, length)) break;
    }
    // What was queued goes out, then a graceful close that waits (briefly) for the client's end.
    if (!fStop.load()) {
        MGPClose(h);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
        for (int round = 0; !fStop.load() && Clock::now() < until; round++) {
            MGPPoll(h);
            uint32_t flags = 0;
            MGPStatus(h, &flags, nullptr);
            if (!flags) break;
            Pause(round + 200);
        }
    }
    MGPDispose(h);
    fActive--;
    done->store(true);
}
