#include "coresrv/core_server.h"
#include "zp/zp_hex.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "mgp/mgp_net.h"

namespace {

constexpr int kMessagesPerTurn = 64;  // then the other connections get their turn
constexpr size_t kDataPerTurn = 256u << 10;  // bytes of a following data fork sent per turn
constexpr int kAcceptsPerTurn = 64;
constexpr auto kCloseWait = std::chrono::seconds(2);
// The short tick of closing connections: how often one whose socket stays quiet is looked at.
constexpr auto kCloseTick = std::chrono::milliseconds(20);

std::string LinkFailure(MGPHandle h, const std::string& fallback, ZPErr code) {
    char text[96];
    MGPGetFailure(h, text, sizeof text);
    if (text[0]) return text;
    return fallback + " (" + std::to_string(code) + ")";
}

void TraceLine(void* arg, const char* line) { static_cast<CoreSession*>(arg)->Log(line); }

std::string PeerAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
        else if (ss.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

// A message a turn sent, or the switch of the link's keys, waiting for the turn's commit.
struct CoreServer::HeldOutput {
    int cls = 0;
    int length = 0;
    bool replyForm = false;
    bool keys = false;  // a key switch, not a message
    uint32_t kind = 0;
    tMGPMsg record;
    std::string sendKey, receiveKey;
};

struct CoreServer::Connection {
    struct Outgoing {
        int cls;
        int length;
        tMGPMsg record;
        bool replyForm;
    };
    MGPHandle h = nullptr;
    int fd = -1;
    int number = 0;
    std::string address;
    std::unique_ptr<CoreSession> session;
    std::deque<Outgoing> out;  // replies the link could not take yet, in order
    Clock::time_point accepted, lastInput, blockedSince, closeUntil;
    bool blocked = false;
    bool answered = false;  // the class-51 handshake is answered
    bool mgp2 = true;
    bool waiting = true;    // counted among the connections that have not logged in
    bool more = false;      // input may wait inside the link: read again without an event
    // A closing connection is looked at when its socket had an event, and otherwise on the
    // short tick (not on every turn of the loop, which many of them then cost a read each).
    bool closeEvent = false;
    Clock::time_point nextCloseLook;
    enum { kOpen, kDraining, kClosing } phase = kOpen;
    uint32_t events = 0;  // the epoll interest in force
    bool heldForTurn = false;  // its output waits for the end of another connection's turn (fHeldForTurn)
    // What a turn sent it (its own replies, or what another connection's turn told it), and the
    // switch of its link's keys among them, in order: held until the turn's changes are in the
    // store, dropped should they not be (fCommitHolders).
    std::vector<HeldOutput> held;
    bool holding = false;  // listed in fCommitHolders
};

CoreServer::CoreServer(CoreStore* store, const CoreConfig& config) : fStore(store), fConfig(config) {
    if (config.deterministic) fKey.LoadFixed();
    else if (!fKey.Generate(1024)) fKey.LoadFixed();
    // Sessions run on the loop's thread: what they report is handled there too.
    fConfig.changed = [this](int64_t storeId) { Changed(storeId); };
    fConfig.rowChanged = [this](int64_t storeId) { RowChanged(storeId); };
    fConfig.delivered = [this](const std::string& user, int64_t folder) { Delivered(user, folder); };
    if (!fConfig.web) fConfig.web = std::make_shared<CoreWebState>();
    fConfig.monitorPacket = [this, log = config.monitorPacket](const std::string& user, const std::string& packet) {
        fMonitorPackets++;
        fConfig.web->AddPacket(user, packet);
        if (log) log(user, packet);
    };
    fConfig.openFault = [this](int64_t storeId) -> uint16_t {
        fOpens++;
        auto it = fOpenFaults.find(storeId);
        return it == fOpenFaults.end() ? 0 : it->second;
    };
    fConfig.onlineUsers = [this](int64_t storeId) { return OnlineUsers(storeId); };
    fConfig.chat = [this](uint32_t room, const std::string& user, uint32_t cid, int what, const std::string& text) {
        Tell([=](Connection* c) {
            if (!c->session->Ended()) c->session->NotifyChat(room, user, cid, what, text);
        });
    };
    fConfig.silent = [this] { return fSilent; };
    fConfig.sendFault = [this] { return fSendFault; };
    fConfig.takeFault = [this](int cls) { return TakeNextFault(cls); };
    fConfig.leaveUnconfirmed = [this, given = fConfig.leaveUnconfirmed] {
        return fUnconfirmed || (given && given());
    };
    // One hold covers the next download request, whichever connection makes it.
    fConfig.holdDownload = [this] { return std::exchange(fHoldDownload, false); };
}

CoreSession* CoreServer::ConnectionSession(Connection* c) {
    return c && c->phase == Connection::kOpen ? c->session.get() : nullptr;
}

void CoreServer::Changed(int64_t storeId, bool entries) {
    Tell([storeId, entries](Connection* c) { c->session->NotifyChanged(storeId, entries); });
}

// Outside a turn every open connection is told at once. During one the connection whose turn it
// is is told at once (its output waits for the turn's commit anyway), the others once the turn's
// changes are in the store: what is not stored is told to nobody, and no session of another
// connection counts on its client knowing of it.
void CoreServer::Tell(std::function<void(Connection*)> tell) {
    Connection* turning = fHoldingForCommit ? fTurning : nullptr;
    if (turning) {
        if (turning->phase == Connection::kOpen) tell(turning);
        try {
            fToldAtCommit.push_back(std::move(tell));
            return;
        } catch (const std::bad_alloc&) {
            // Told now, then: the output waits for the commit all the same.
        }
    }
    for (auto& [fd, c] : fConnections)
        if (c->phase == Connection::kOpen && c.get() != turning) tell(c.get());
}

CoreServer::~CoreServer() {
    Stop();
    fConnections.clear();
    for (auto& [fd, text] : fControlClients) close(fd);
    if (fControlFd >= 0) {
        close(fControlFd);
        unlink(fControlPath.c_str());
    }
    if (fListener) MGPDispose(fListener);
    if (fEpoll >= 0) close(fEpoll);
    if (fWake >= 0) close(fWake);
}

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
    fEpoll = epoll_create1(EPOLL_CLOEXEC);
    fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fEpoll < 0 || fWake < 0) {
        *error = std::string("cannot set up the event loop: ") + std::strerror(errno);
        return false;
    }
    std::string profile = "TCPLISTEN=1\nTCPLOCPORT=" + std::to_string(port) + "\nBINDADDR=" + address + "\n";
    ZPErr e = MGPOpen(&fListener, kMGPConnTCP, profile.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    int fds[2];
    if (e || MGPGetDescriptors(fListener, fds, 2) != 1) {
        if (!e) MGPDispose(fListener);
        fListener = nullptr;
        *error = "cannot listen on " + address + " port " + std::to_string(port) + " (code " + std::to_string(e) + ")";
        return false;
    }
    fListenFd = fds[0];
    fPort = MGPListenPort(fListener);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fListenFd;
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, fListenFd, &ev);
    ev.data.fd = fWake;
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &ev);
    return true;
}

void CoreServer::Start() {
    fThread = std::thread([this] { Run(); });
}

void CoreServer::Stop() {
    fStop = true;
    if (fWake >= 0) {
        uint64_t one = 1;
        (void)!write(fWake, &one, sizeof one);
    }
    if (fThread.joinable()) fThread.join();
}

void CoreServer::Run() {
    if (!fListener) return;
    fNextSweep = Clock::now();
    std::vector<epoll_event> events(256);
    while (!fStop.load()) {
        // Sleep until something happens or a time limit is due, and only briefly while
        // connections close or hold input inside their links.
        bool busy = false, closing = false;
        Clock::time_point wakeBy = fNextSweep;
        for (auto& [fd, c] : fConnections) {
            // A connection told to end closes at its next turn once its replies are out, or
            // when they have waited the send time-out (room to write wakes the loop before).
            if (c->phase == Connection::kDraining) {
                if (c->out.empty()) busy = true;
                else wakeBy = std::min(wakeBy, c->closeUntil);
            }
            // A send reads the socket into the link: a request that arrived while replies or data
            // went out waits there, and the socket no longer wakes the loop for it.
            if (c->phase == Connection::kOpen && c->out.empty() && MGPInputPending(c->h)) c->more = true;
            busy = busy || c->more ||
                   (c->phase == Connection::kOpen && c->out.empty() && c->session->HasOutgoingData());
            closing = closing || c->phase == Connection::kClosing;
        }
        // The end of the earliest requeue delay wakes the loop too.
        if (const uint32_t holdEnd = fStore->NextHoldEnd(); holdEnd != UINT32_MAX) {
            const int64_t left = int64_t(holdEnd) - int64_t(std::time(nullptr));
            wakeBy = std::min(wakeBy, Clock::now() + std::chrono::seconds(std::clamp<int64_t>(left, 0, kLongestSweepGap)));
        }
        int timeout = 0;
        if (!busy) {
            const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(wakeBy - Clock::now()).count();
            timeout = int(std::clamp<int64_t>(untilDue, 0, int64_t(kLongestSweepGap) * 1000));
            if (closing) timeout = std::min(timeout, int(kCloseTick.count()));
        }
        int n = epoll_wait(fEpoll, events.data(), int(events.size()), timeout);
        if (n < 0 && errno != EINTR) break;
        if (n == 0) fTimedWakes++;
        for (int i = 0; i < n; i++) {
            int fd = events[size_t(i)].data.fd;
            if (fd == fWake) continue;
            if (fd == fListenFd) {
                Accept();
                continue;
            }
            if (fd == fControlFd || fControlClients.count(fd)) {
                ControlReadable(fd);
                continue;
            }
            auto it = fConnections.find(fd);
            if (it == fConnections.end()) continue;
            Connection* c = it->second.get();
            if (c->phase == Connection::kClosing) {
                c->closeEvent = true;
                continue;
            }
            if (events[size_t(i)].events & EPOLLOUT) Flush(c);
            if (c->phase == Connection::kOpen && c->out.empty()) c->more = true;
        }
        // Every connection with input to read: a turn each.
        std::vector<int> ready;
        Clock::time_point now = Clock::now();
        for (auto& [fd, c] : fConnections)
            if (c->more || c->phase == Connection::kDraining ||
                (c->phase == Connection::kClosing && (c->closeEvent || now >= c->nextCloseLook)))
                ready.push_back(fd);
        // What a turn tells other connections (the rows and notices of its changes) waits with
        // their own output for the end of the turn: a connection told of several changes gets
        // them in one write, not one write and one wake-up each.
        fTurnsOpen = true;
        for (int fd : ready) {
            auto it = fConnections.find(fd);
            if (it == fConnections.end()) continue;
            Connection* c = it->second.get();
            if (c->phase == Connection::kOpen) {
                c->more = false;
                // The replies and data of a turn leave a window at a time, not a frame per write.
                HoldOutput(c, true);
                fTurning = c;
                {
                    // The turn's changes commit once, at its end, before anything it sent leaves.
                    CoreStore::TurnScope turn(fStore);
                    fHoldingForCommit = true;
                    Readable(c);
                    fHoldingForCommit = false;
                    const bool kept = turn.Commit();
                    EndCommitHolds(c, kept, turn.Failure());
                }
                fTurning = nullptr;
                // What the turn told other connections leaves before the turn's own replies: a
                // client told by a reply that its change is stored must find the others already
                // told of it (another session of the same user reading the folder next).
                ReleaseTurnHolds();
                c->heldForTurn = false;
                HoldOutput(c, false);
                // The link may have failed while the turn's output left (a bad frame read
                // meanwhile): the session has ended and the connection closes.
                if (c->session->Ended()) Finish(c);
            }
            if (c->phase != Connection::kOpen) PollClosing(c, now);
            else Watch(c);
        }
        fTurnsOpen = false;
        ReleaseTurnHolds();
        // The login times of the turn, written after the logins' answers went out.
        fStore->KeepLogins();
        // Data that follows an open goes out a piece a turn while the link takes it, between the
        // connection's requests.
        for (auto& [fd, c] : fConnections) {
            if (c->phase != Connection::kOpen || !c->out.empty() || !c->session->HasOutgoingData()) continue;
            HoldOutput(c.get(), true);
            c->session->SendMoreData(kDataPerTurn);
            HoldOutput(c.get(), false);
            Watch(c.get());
        }
        now = Clock::now();
        if (now >= fNextSweep) Sweep(now);
        EndHolds();
    }
    fStore->KeepLogins();
    for (auto& [fd, c] : fConnections) {
        if (c->phase == Connection::kOpen) c->session->Fail("server stops");
        MGPDispose(c->h);
        c->h = nullptr;
    }
    fConnections.clear();
    fActive = 0;
    fWaiting = 0;
}

void CoreServer::Accept() {
    for (int i = 0; i < kAcceptsPerTurn; i++) {
        MGPHandle h = nullptr;
        MGPPoll(fListener);
        ZPErr e = MGPAccept(&h, fListener, kMGPConnTCP, "", nullptr, 0);
        if (e) {
            // Out of descriptors or memory: the pending connection stays pending, and the
            // listener is left alone until the next sweep instead of waking the loop at once.
            std::string line = "coresrv: cannot accept a connection (code " + std::to_string(e) + ")";
            if (fConfig.log) fConfig.log(line);
            else std::fprintf(stderr, "%s\n", line.c_str());
            epoll_ctl(fEpoll, EPOLL_CTL_DEL, fListenFd, nullptr);
            fListenPaused = true;
            fNextSweep = std::min(fNextSweep, Clock::now() + std::chrono::seconds(1));
            return;
        }
        if (!h) return;
        Admit(h);
    }
}

// A newcomer over a limit on connections that have not logged in pushes out the one of them
// that has waited longest (from the same address when the address is over its own limit).
void CoreServer::Evict(const std::string& address) {
    Connection* oldest = nullptr;
    for (auto& [fd, c] : fConnections)
        if (c->waiting && c->phase == Connection::kOpen && (address.empty() || c->address == address) &&
            (!oldest || c->accepted < oldest->accepted))
            oldest = c.get();
    if (!oldest) return;
    oldest->session->Fail("pushed out: too many connections waiting for a login" +
                          std::string(address.empty() ? "" : " from " + address));
    Finish(oldest);
}

void CoreServer::Admit(MGPHandle h) {
    int fds[2];
    if (MGPGetDescriptors(h, fds, 2) != 1) {
        MGPDispose(h);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->h = h;
    c->fd = fds[0];
    c->number = ++fNumber;
    c->address = PeerAddress(c->fd);
    c->accepted = c->lastInput = Clock::now();
    c->session = std::make_unique<CoreSession>(fStore, fConfig, &fKey, c->number);
    int fromAddress = 0, waiting = 0;
    for (auto& [fd, o] : fConnections) {
        if (!o->waiting || o->phase != Connection::kOpen) continue;
        waiting++;
        if (o->address == c->address) fromAddress++;
    }
    if (fromAddress >= fConfig.maxWaitingPerAddress) Evict(c->address);
    else if (waiting >= fConfig.maxWaiting || int(fConnections.size()) >= kMaxConnections) Evict("");
    if (int(fConnections.size()) >= kMaxConnections) {
        c->session->Log("refused: " + std::to_string(kMaxConnections) + " connections");
        MGPDispose(h);
        return;
    }
    Connection* raw = c.get();
    raw->session->AttachMessageLink(
        [this, raw](int cls, const tMGPMsg& rec, int given) { Send(raw, cls, rec, given, true); },
        [this, raw, h](uint32_t kind, const uint8_t* sendKey, int sendLen, const uint8_t* receiveKey, int receiveLen) {
            // The switch comes right after the frame that announces it, which a turn holds.
            if (fHoldingForCommit && raw->answered && sendLen >= 0 && receiveLen >= 0) {
                HeldOutput k;
                k.keys = true;
                k.kind = kind;
                k.sendKey.assign(reinterpret_cast<const char*>(sendKey), size_t(sendLen));
                k.receiveKey.assign(reinterpret_cast<const char*>(receiveKey), size_t(receiveLen));
                return HoldForCommit(raw, std::move(k));
            }
            return MGPSetKeys(h, kind, sendKey, sendLen, receiveKey, receiveLen) == 0;
        });
    raw->session->AttachRequestLink([this, raw](int cls, const tMGPMsg& rec) { Send(raw, cls, rec, -1, false); });
    if (fConfig.trace) {
        MGPSetTraceSink(h, TraceLine, raw->session.get());
        MGPSetDebug(h, "DLSEND=1\nDLRCV=1\n");
    }
    // A client that loses a frame boundary is broken: its connection ends, the others go on.
    MGPSetStrictFraming(h, true);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = raw->fd;
    if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, raw->fd, &ev) != 0) {
        raw->session->Log(std::string("cannot watch the connection: ") + std::strerror(errno));
        MGPDispose(h);
        return;
    }
    raw->events = EPOLLIN;
    raw->more = true;  // the first bytes may already be there
    fConnections[raw->fd] = std::move(c);
    fActive++;
    fWaiting++;
}

// Frames sent while held are written a window at a time; the release writes the rest. Only an
// answered connection holds (the handshake answer changes the framing).
void CoreServer::HoldOutput(Connection* c, bool hold) {
    if (!c->answered || c->phase == Connection::kClosing || !c->h) return;
    ZPErr e = MGPHoldOutput(c->h, hold);
    if (e && c->phase == Connection::kOpen) c->session->Fail(LinkFailure(c->h, "queued replies cannot be sent", e));
}

// The link takes a reply at once when it has room; otherwise the reply joins the connection's
// queue, which the loop empties as the socket takes more.
bool CoreServer::Send(Connection* c, int cls, const tMGPMsg& rec, int given, bool replyForm) {
    if (c->phase == Connection::kClosing) return false;
    if (fHoldingForCommit && c->answered) {
        HeldOutput m;
        m.cls = cls;
        m.length = given;
        m.replyForm = replyForm;
        m.record = rec;
        return HoldForCommit(c, std::move(m));
    }
    if (fTurnsOpen && c != fTurning && !c->heldForTurn && c->phase == Connection::kOpen && c->answered) {
        try {
            fHeldForTurn.push_back(c->fd);
            c->heldForTurn = true;
            HoldOutput(c, true);
        } catch (const std::bad_alloc&) {
        }
    }
    if (c->out.empty()) {
        ZPErr e = MGPTrySend(c->h, cls, &rec, given, replyForm);
        if (!e) return true;
        if (e != kMGPErrWouldBlock) {
            if (e == kMGPErrNoFit && !c->mgp2)
                c->session->Fail("a message of class " + std::to_string(cls) + " does not fit a 7-byte-header frame");
            else
                c->session->Fail(LinkFailure(c->h, "reply of class " + std::to_string(cls) + " cannot be sent", e));
            return false;
        }
    }
    if (!c->blocked) {
        c->blocked = true;
        c->blockedSince = Clock::now();
    }
    c->out.push_back(Connection::Outgoing{cls, given, rec, replyForm});
    return true;
}

bool CoreServer::HoldForCommit(Connection* c, HeldOutput&& item) {
    try {
        if (!c->holding) {
            fCommitHolders.push_back(c->fd);
            c->holding = true;
        }
        c->held.push_back(std::move(item));
        return true;
    } catch (const std::bad_alloc&) {
        // What cannot be held cannot be sent in its place: the connection ends instead.
        c->session->Fail("out of memory for the replies of a turn");
        return false;
    }
}

// The end of a turn: once the turn's changes are in the store the other connections are told of
// them, then what the turn held goes out. When they are not, nothing of it leaves: the turn's
// connection ends (its session counts on its client knowing what it sent), and so does any other
// whose output was held (which its session counts on in the same way).
void CoreServer::EndCommitHolds(Connection* turning, bool kept, const std::string& why) {
    std::vector<std::function<void(Connection*)>> told;
    told.swap(fToldAtCommit);
    if (kept)
        for (const auto& tell : told)
            for (auto& [fd, c] : fConnections)
                if (c->phase == Connection::kOpen && c.get() != turning) tell(c.get());
    std::vector<int> holders;
    holders.swap(fCommitHolders);
    std::stable_partition(holders.begin(), holders.end(), [&](int fd) { return fd != turning->fd; });
    for (int fd : holders) {
        auto it = fConnections.find(fd);
        if (it == fConnections.end()) continue;
        Connection* c = it->second.get();
        c->holding = false;
        std::vector<HeldOutput> items;
        items.swap(c->held);
        if (!kept) {
            if (c->phase == Connection::kOpen && !items.empty()) {
                c->session->Fail(c == turning ? "the changes of its requests cannot be stored: " + why
                                              : "the changes it was told of cannot be stored: " + why);
                Finish(c);
            }
        } else {
            for (const HeldOutput& item : items) {
                if (c->phase == Connection::kClosing) break;
                if (!item.keys) {
                    // After a message the link refused (the session has failed) nothing more goes.
                    if (!Send(c, item.cls, item.record, item.length, item.replyForm)) break;
                    continue;
                }
                if (MGPSetKeys(c->h, item.kind, reinterpret_cast<const uint8_t*>(item.sendKey.data()),
                               int(item.sendKey.size()), reinterpret_cast<const uint8_t*>(item.receiveKey.data()),
                               int(item.receiveKey.size())) != 0) {
                    c->session->Fail("the link's keys cannot be switched");
                    Finish(c);
                    break;
                }
            }
        }
        // A link that refused what was held has ended its session: the connection closes.
        if (c->session->Ended()) Finish(c);
        // The room stays for the next turn.
        items.clear();
        c->held.swap(items);
    }
}

void CoreServer::ReleaseTurnHolds() {
    std::vector<int> held;
    held.swap(fHeldForTurn);
    for (int fd : held) {
        auto it = fConnections.find(fd);
        if (it == fConnections.end()) continue;
        Connection* c = it->second.get();
        if (!c->heldForTurn) continue;
        c->heldForTurn = false;
        HoldOutput(c, false);
        if (c->session->Ended()) Finish(c);
        if (c->phase == Connection::kOpen) Watch(c);
    }
}

void CoreServer::Flush(Connection* c) {
    MGPPoll(c->h);
    HoldOutput(c, true);
    while (!c->out.empty() && c->phase != Connection::kClosing) {
        const Connection::Outgoing& o = c->out.front();
        ZPErr e = MGPTrySend(c->h, o.cls, &o.record, o.length, o.replyForm);
        if (e == kMGPErrWouldBlock) {
            HoldOutput(c, false);
            return;
        }
        if (e) {
            c->out.clear();
            c->session->Fail(LinkFailure(c->h, "reply of class " + std::to_string(o.cls) + " cannot be sent", e));
            break;
        }
        c->out.pop_front();
        c->blockedSince = Clock::now();  // progress: the send time-out starts again
    }
    HoldOutput(c, false);
    c->out.clear();
    c->blocked = false;
    if (c->phase == Connection::kOpen) c->more = true;  // input waited for the queue
}

// The epoll interest follows the connection: input while nothing waits to go out, room to
// write while the link or the queue holds output.
void CoreServer::Watch(Connection* c) {
    ArmSweep(c);
    uint32_t want = 0;
    if (c->phase == Connection::kOpen && c->out.empty()) want |= EPOLLIN;
    if (!c->out.empty() || MGPOutputPending(c->h)) want |= EPOLLOUT;
    if (want == c->events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = c->fd;
    epoll_ctl(fEpoll, EPOLL_CTL_MOD, c->fd, &ev);
    c->events = want;
}

void CoreServer::Readable(Connection* c) {
    for (int i = 0; i < kMessagesPerTurn; i++) {
        if (c->session->Ended()) break;
        if (!c->out.empty()) return;  // resumed once the queue has drained
        int cls = 0, replyForm = 0, length = 0;
        tMGPMsg rec;
        ZPErr e = MGPReceiveEx(c->h, &cls, &rec, &replyForm, &length);
        if (!cls) {
            uint32_t flags = 0;
            if (!e) e = MGPStatus(c->h, &flags, nullptr);
            if (e) c->session->Fail(LinkFailure(c->h, "link error", e));
            break;
        }
        c->lastInput = Clock::now();
        if (!Handle(c, cls, replyForm, rec, length, e)) break;
        if (i + 1 == kMessagesPerTurn) c->more = true;
    }
    CountLogin(c);
    if (c->session->Ended()) Finish(c);
}

bool CoreServer::Handle(Connection* c, int cls, int replyForm, const tMGPMsg& rec, int length, ZPErr e) {
    CoreSession& session = *c->session;
    CoreSession::FrameAction action = session.FrameReceived();
    if (action == CoreSession::FrameAction::kEnd) return false;
    if (action == CoreSession::FrameAction::kIgnore) return true;
    if (session.ReorderSends()) MGPSetSendReorder(c->h, true);
    if (!c->answered) {
        if (cls != 51 || replyForm || length != 20)
            return session.Fail("expected the class-51 handshake, got class " + std::to_string(cls));
        MGPSetHandshakeState(c->h, session.HandshakeState());
        if (session.Ended()) return false;  // no random source
        e = MGPAnswerHandshake(c->h, &rec, 0, fConfig.serverVersion, fConfig.allowLegacy);
        if (e) return session.Fail(LinkFailure(c->h, "handshake answer cannot be sent", e));
        MGPSetClientVersion(c->h, fConfig.serverVersion);
        MGPSetReplyMark(c->h, true);
        uint32_t flags = 0;
        MGPStatus(c->h, &flags, nullptr);
        c->answered = true;
        c->mgp2 = (rec.b[8] & 0x40) != 0;  // the request's flags, as received
        int packet = int(MGPGetPacketSize(c->h));
        if (!c->mgp2) packet = std::min(packet, 255);
        session.Log("handshake: MGP" + std::to_string(c->mgp2 ? 2 : 1) + " packet " + std::to_string(packet) +
                    " cipher " + CryptName(MGPGetCipher(c->h)) + " version " + std::to_string(fConfig.serverVersion));
        session.HandshakeAnswered(packet);
        return !session.Ended();
    }
    // A class without a codec row comes with the codec's refusal and its raw bytes; any other
    // refusal is a malformed body.
    if (e && cls < kMGPClassCount)
        return session.Fail("malformed body of class " + std::to_string(cls) + " (" + std::to_string(e) + ")");
    CoreStore::RequestScope scope(fStore);
    return session.Dispatch(cls, replyForm != 0, rec, length);
}

void CoreServer::CountLogin(Connection* c) {
    if (c->waiting && c->session->LoggedIn()) {
        c->waiting = false;
        fWaiting--;
    }
}

// The session has ended: what it queued goes out, then a graceful close that waits (briefly)
// for the client's end.
void CoreServer::Finish(Connection* c) {
    if (c->phase != Connection::kOpen) return;
    c->phase = Connection::kDraining;
    c->closeUntil = Clock::now() + std::chrono::seconds(kSendTimeoutSeconds);
    c->more = false;
    if (c->waiting) {
        c->waiting = false;
        fWaiting--;
    }
}

void CoreServer::PollClosing(Connection* c, Clock::time_point now) {
    if (c->phase == Connection::kDraining) {
        if (!c->out.empty()) Flush(c);
        if (c->out.empty() || now >= c->closeUntil) {
            c->out.clear();
            MGPClose(c->h);
            c->phase = Connection::kClosing;
            c->closeUntil = now + kCloseWait;
            // The client's end (or its last bytes) wakes the loop once, so that a client waiting
            // for the close is not held for the short tick; an end that is always readable would
            // wake it again and again, so the watch is not renewed and the tick covers the rest.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.fd = c->fd;
            if (epoll_ctl(fEpoll, EPOLL_CTL_MOD, c->fd, &ev) == 0) {
                c->events = ev.events;
            } else {
                epoll_ctl(fEpoll, EPOLL_CTL_DEL, c->fd, nullptr);
                c->events = 0;
            }
        } else {
            Watch(c);
            return;
        }
    }
    MGPPoll(c->h);
    uint32_t flags = 0;
    MGPStatus(c->h, &flags, nullptr);
    if (!flags || now >= c->closeUntil) {
        Destroy(c->fd);
        return;
    }
    c->closeEvent = false;
    c->nextCloseLook = now + kCloseTick;
}

void CoreServer::Destroy(int fd) {
    auto it = fConnections.find(fd);
    if (it == fConnections.end()) return;
    Connection* c = it->second.get();
    if (c->events) epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
    if (c->waiting) fWaiting--;
    MGPDispose(c->h);
    // Messages whose delivery the connection left unfinished are queued again: the other
    // gateways' queues hear of it (they do not list their mailbox again by themselves).
    const std::vector<int64_t> freed = c->session ? c->session->DropDeliveryFlags() : std::vector<int64_t>();
    fConnections.erase(it);
    fActive--;
    for (int64_t entry : freed) Changed(entry);
}

// A limit that has passed without the sweep acting on it (an idle connection with replies still
// queued) is looked at again a second later, as long as it stands.
CoreServer::Clock::time_point CoreServer::DueOf(const Connection* c, Clock::time_point now) const {
    Clock::time_point due = now + std::chrono::seconds(kLongestSweepGap);
    if (c->phase != Connection::kOpen) return due;
    // The sweep's tests are "longer than": a moment past each limit.
    constexpr auto kPast = std::chrono::milliseconds(1);
    auto take = [&](Clock::time_point limit) { due = std::min(due, limit > now ? limit : now + std::chrono::seconds(1)); };
    if (c->session->HasPendingValue()) take(c->lastInput + std::chrono::milliseconds(fConfig.valueQuietMs));
    if (c->waiting) take(c->accepted + std::chrono::seconds(fConfig.loginSeconds) + kPast);
    take(c->lastInput + std::chrono::seconds(fConfig.idleSeconds) + kPast);
    if (c->blocked) take(c->blockedSince + std::chrono::seconds(kSendTimeoutSeconds) + kPast);
    return due;
}

void CoreServer::ArmSweep(const Connection* c) { fNextSweep = std::min(fNextSweep, DueOf(c, Clock::now())); }

// When a time limit is due: connections that did not log in in time, quiet ones, and clients
// that have not taken a reply for the send time-out. The next sweep is set for the earliest
// limit that remains.
void CoreServer::Sweep(Clock::time_point now) {
    fNextSweep = now + std::chrono::seconds(kLongestSweepGap);
    // After a crowd has gone, the memory it held goes back to the system.
    fPeakConnections = std::max(fPeakConnections, fConnections.size());
    if (fPeakConnections >= 64 && fConnections.size() <= fPeakConnections / 4) {
        malloc_trim(0);
        fPeakConnections = fConnections.size();
    }
    if (fListenPaused) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fListenFd;
        if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, fListenFd, &ev) == 0) fListenPaused = false;
        else fNextSweep = now + std::chrono::seconds(1);
    }
    for (auto& [fd, c] : fConnections) {
        if (c->phase != Connection::kOpen) continue;
        if (c->session->HasPendingValue() && now - c->lastInput >= std::chrono::milliseconds(fConfig.valueQuietMs)) {
            c->session->StorePendingValue();
            Watch(c.get());
        }
        std::string why;
        if (c->waiting && now - c->accepted > std::chrono::seconds(fConfig.loginSeconds))
            why = "no login within " + std::to_string(fConfig.loginSeconds) + " s";
        else if (now - c->lastInput > std::chrono::seconds(fConfig.idleSeconds) && c->out.empty())
            why = "idle for " + std::to_string(fConfig.idleSeconds) + " s";
        else if (c->blocked && now - c->blockedSince > std::chrono::seconds(kSendTimeoutSeconds))
            why = "the client has not read for " + std::to_string(kSendTimeoutSeconds) + " s";
        if (why.empty()) {
            fNextSweep = std::min(fNextSweep, DueOf(c.get(), now));
            continue;
        }
        c->out.clear();
        c->session->Fail(why);
        Finish(c.get());
    }
}

size_t CoreServer::EndHolds(uint32_t upTo) {
    const uint32_t now = upTo ? upTo : uint32_t(std::time(nullptr));
    if (fStore->NextHoldEnd() > now) return 0;
    const std::vector<int64_t> ended = fStore->EndHolds(now);
    for (int64_t id : ended) {
        const std::string l = "coresrv: queued message " + std::to_string(id) + " listed again: its delay has ended";
        if (fConfig.log) fConfig.log(l);
        else std::fprintf(stderr, "%s\n", l.c_str());
        Changed(id);
    }
    return ended.size();
}

// ---- test control --------------------------------------------------------------------------------

bool CoreServer::ListenControl(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "control socket path too long or empty";
        return false;
    }
    if (fEpoll < 0) {
        *error = "listen on the MGP port first";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev);
    fControlFd = fd;
    fControlPath = path;
    return true;
}

void CoreServer::ControlReadable(int fd) {
    if (fd == fControlFd) {
        for (;;) {
            int c = accept4(fControlFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) return;
            if (fControlClients.size() >= 8) {
                close(c);
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            epoll_ctl(fEpoll, EPOLL_CTL_ADD, c, &ev);
            fControlClients[c];
        }
    }
    std::string& in = fControlClients[fd];
    char buf[4096];
    ssize_t n;
    bool gone = false;
    while ((n = read(fd, buf, sizeof buf)) > 0) in.append(buf, size_t(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
    // One command a line; a line without its end that grows past 64 KiB ends the client. Whole
    // lines are carried out even when the client closed its side right after sending them (as
    // `echo ... | socat` does); their answers go out while the socket still takes them.
    size_t end;
    bool writable = true;
    while ((end = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, end);
        in.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string answer = Execute(line) + "\n";
        if (writable && write(fd, answer.data(), answer.size()) != ssize_t(answer.size())) writable = false;
    }
    if (!writable) gone = true;
    if (in.size() > 65536) gone = true;
    if (gone) {
        epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        fControlClients.erase(fd);
    }
}

// Commands:
//   field <object> <field id> <index> text|short|long|hex <value>   change a field, tell the gateway
//   data <object> <data type> <text>                                change a body or fork, tell
//   notify <object>                                                 send a change notice
//   message <folder> <subject>                                      a new unread message, "ok <id>"
//   delete <object>                                                 removes it and what is below it
//   dirline <kind>|<field>|...                                      a directory line, sent live
//   queue <user> <address> <subject>                                Internet mail of a user, queued
//                                                                   in the gateway's mailbox, "ok <id>"
//   holds end                                                       the requeue delays end now, "ok N"
//   monitor <user> <data type> <text>                               a monitor command on object -3
//   warn <user> <minutes>                                           a logoff warning (class 38)
//   silent on|off                                                   leave logged-in requests unanswered
//   unconfirmed on|off                                              incoming mail closed unconfirmed
//   fail <object> <code>                                            opens of it answered with code (0 clears)
//   fail send <code>                                                sends answered with code (0 clears)
//   wrap <first ObjID>                                              where new connections number from
//   packets                                                         monitor packets received so far
//   integrity                                                       SQLite's integrity check
//   logons open|closed [user]                                       logins taken, by all or one account
//   gateway login <user> <version>                                  the server's requests to the
//   gateway logout [warning kind]                                   gateway account's connections
//   gateway open <ObjID> <index>                                    (classes 4, 5 after 38, 7, 48
//   gateway sanity                                                  and 53); "ok N" with their count
//   gateway schedule [user id]
//   gateway feed <client id> <feed id> <last request> <URL> <recipient>
//   gateway answers                                                 what the gateway answered
//   hold download                                                   the next download request waits
//   release                                                         held download requests go out
//   history <object>                                                an object's history entries
//   im <from> <to> <subject>|<body>                                 an instant message, "ok <copies>"
//   presence <user> <status text>                                   "ok N" with the person rows
//   person <desktop's user> <user>                                  a person on a desktop, "ok <id>"
// The rest of a control command's line, without its leading blanks.
std::string CoreServer::ControlRest(std::istream& in) {
    std::string r;
    std::getline(in, r);
    size_t b = r.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : r.substr(b);
}

void CoreServer::ControlLog(const std::string& text) {
    if (fConfig.quiet) return;
    std::string l = "coresrv: control: " + CoreLogText(text);
    if (fConfig.log) fConfig.log(l);
    else std::fprintf(stderr, "%s\n", l.c_str());
}

// The logged-in connections of a user.
std::vector<CoreSession*> CoreServer::SessionsOf(const std::string& user) {
    std::vector<CoreSession*> out;
    for (auto& [fd, c] : fConnections)
        if (c->phase == Connection::kOpen && c->session->LoggedIn() && c->session->User() == user)
            out.push_back(c->session.get());
    return out;
}

// A directory line (its fields TAB-separated, at most 1000 bytes) to every connection of the
// gateway account, ended by CR, as object data of data type 47 on object -4 (the monitor
// object's live directory changes); how many connections got it.
size_t CoreServer::SendDirectoryLine(const std::string& line) {
    std::string text = line.substr(0, 1000) + "\r";
    tMGPMsg r{};
    int16_t monitor = -4;
    uint16_t type = 47, index = 0xFFFF, word = uint16_t(text.size() | 0x8000);
    std::memcpy(r.b, &monitor, 2);
    std::memcpy(r.b + 2, &type, 2);
    std::memcpy(r.b + 4, &index, 2);
    std::memcpy(r.b + 8, &word, 2);
    std::memcpy(r.b + 10, text.data(), text.size());
    std::vector<CoreSession*> to = SessionsOf(fStore->GatewayAccount());
    for (CoreSession* s : to) s->SendUnsolicited(8, r, -1);
    return to.size();
}

// Control commands that change the store while connections are open: fields, data, new
// messages, deletes, change notices and directory lines.
std::optional<std::string> CoreServer::ExecuteStore(const std::string& cmd, std::istream& in) {
    auto rest = [&]() { return ControlRest(in); };
    auto log = [&](const std::string& text) { ControlLog(text); };
    if (cmd == "field") {
        int64_t object = 0, id = 0, index = 0;
        std::string kind;
        if (!(in >> object >> id >> index >> kind)) return "error field <object> <field id> <index> <kind> <value>";
        CoreField f;
        f.id = uint16_t(id);
        f.index = int32_t(index);
        if (!fStore->GetObject(object)) return "error no object " + std::to_string(object);
        if (!CoreStore::ParseValue(kind, rest(), &f)) return "error bad value";
        if (!fStore->PutField(object, f)) return "error store refused";
        log("field " + std::to_string(id) + " of object " + std::to_string(object) + " changed");
        Changed(object);
        return "ok";
    }
    if (cmd == "data") {
        int64_t object = 0, kind = 0;
        if (!(in >> object >> kind)) return "error data <object> <data type> <text>";
        if (!fStore->GetObject(object)) return "error no object " + std::to_string(object);
        if (!fStore->PutData(object, uint16_t(kind), rest())) return "error store refused";
        log("data of type " + std::to_string(kind) + " of object " + std::to_string(object) + " changed");
        Changed(object);
        return "ok";
    }
    if (cmd == "message") {
        // A message arriving the way mail does: unread, with a subject, last in its folder.
        int64_t folder = 0;
        if (!(in >> folder) || !fStore->GetObject(folder)) return "error message <folder> <subject>";
        std::string subject = rest();
        std::optional<int64_t> id = fStore->CreateObject(folder, 4, 0, subject, {CoreField{1001, -1, 0, subject}});
        if (!id || !fStore->SetStatus(*id, 0x80)) return "error store refused";
        log("message " + std::to_string(*id) + " made in " + std::to_string(folder));
        Changed(folder);
        return "ok " + std::to_string(*id);
    }
    if (cmd == "status") {
        // An object's status word (0x80 unread, 0x40 flagged, 0x200 a link that opens its URL).
        int64_t object = 0;
        std::string text;
        char* stop = nullptr;
        unsigned long word = (in >> object >> text) ? std::strtoul(text.c_str(), &stop, 0) : 0;
        if (text.empty() || *stop || word > 0xFFFF || !fStore->GetObject(object)) return "error status <object> <word>";
        if (!fStore->SetStatus(object, uint16_t(word))) return "error store refused";
        log("status of object " + std::to_string(object) + " is " + text);
        Changed(object);
        return "ok";
    }
    if (cmd == "delete") {
        int64_t object = 0;
        std::optional<CoreObject> o = (in >> object) ? fStore->GetObject(object) : std::nullopt;
        if (!o) return "error no such object";
        // The object itself is told of first (what was kept of it goes), then its folder.
        Changed(object);
        if (!fStore->DeleteObject(object)) return "error store refused";
        log("object " + std::to_string(object) + " deleted");
        Changed(o->parent);
        return "ok";
    }
    if (cmd == "file") {
        // A file of a folder by its name, made or given new bytes: its data fork in hexadecimal,
        // "pattern" and a size (its bytes: offset modulo 251), or "from" and a local file whose
        // bytes it takes (at most the largest file the store keeps).
        int64_t folder = 0;
        std::string name, hex;
        if (!(in >> folder >> name >> hex) || !fStore->GetObject(folder))
            return "error file <folder> <name> <hex bytes>|pattern <size>|from <path>";
        std::string bytes;
        uint64_t size = 0;
        const bool pattern = hex == "pattern";
        if (pattern) {
            if (!(in >> size)) return "error file <folder> <name> pattern <size>";
        } else if (hex == "from") {
            std::ifstream file(rest(), std::ios::binary);
            std::stringstream read;
            read << file.rdbuf();
            if (!file || read.str().size() > kCoreMaxFileBytes) return "error file <folder> <name> from <path>: cannot read it";
            bytes = read.str();
        } else {
            bytes.assign(hex.size() / 2, '\0');
            if (hex.size() % 2 || !ZPHexDecode(hex.data(), hex.size(), reinterpret_cast<uint8_t*>(bytes.data())))
                return "error file <folder> <name> <hex bytes>";
        }
        std::optional<int64_t> id = fStore->FindChildByName(folder, name);
        const bool made = !id;
        if (made) id = fStore->CreateObject(folder, 6, 0, name, {});
        std::string err;
        bool stored = id && (pattern ? fStore->Seed("data " + std::to_string(*id) + " 12 pattern " +
                                                        std::to_string(size) + "\n", &err)
                                     : fStore->PutData(*id, 12, bytes));
        if (!stored) return "error store refused " + err;
        log("file " + std::to_string(*id) + (made ? " made in " : " changed in ") + std::to_string(folder));
        if (!made) Changed(*id);
        Changed(folder);
        return "ok " + std::to_string(*id);
    }
    if (cmd == "notify") {
        int64_t object = 0;
        if (!(in >> object) || !fStore->GetObject(object)) return "error no such object";
        Changed(object);
        return "ok";
    }
    if (cmd == "dirline") {
        // A change of the directory: the line joins the dir sync item and goes to the gateway's
        // connections as monitor data (object -4, data type 47).
        std::string spec = rest();
        if (spec.size() < 2 || spec.size() > 1000) return "error dirline <kind>|<field>|...";
        if (!fStore->AddDirLine(spec)) return "error store refused";
        size_t to = SendDirectoryLine(CoreStore::DirLineText(spec));
        log("directory line sent to " + std::to_string(to) + " gateway connection(s)");
        int64_t object = std::atoll(fStore->Setting("dirsync.object").c_str());
        if (object > 0) Changed(object);
        return "ok " + std::to_string(to);
    }
    return std::nullopt;
}

// Control commands that make Internet mail of a user: queued in the gateway's mailbox, its
// delivery flags, and what is attached to it.
std::optional<std::string> CoreServer::ExecuteMail(const std::string& cmd, std::istream& in) {
    auto rest = [&]() { return ControlRest(in); };
    auto log = [&](const std::string& text) { ControlLog(text); };
    if (cmd == "queue") {
        // Internet mail of a seeded user: a sent message to an outside address, put in the
        // gateway's mailbox (its outbound queue) as a send with such a recipient puts it.
        std::string user, address;
        if (!(in >> user >> address) || address.find('@') == std::string::npos)
            return "error queue <user> <address> <subject>";
        std::string subject = rest();
        std::optional<CoreUser> from = fStore->FindUser(user);
        std::optional<CoreUser> gateway = fStore->FindUser(fStore->GatewayAccount());
        std::optional<int64_t> box = gateway ? fStore->Mailbox(*gateway) : std::nullopt;
        if (!from || !box) return "error no such user or no gateway mailbox";
        uint32_t now = uint32_t(std::time(nullptr));
        CoreNewItem item;
        item.name = subject;
        item.status = 0x80;  // queued: waiting for delivery
        item.fields = {CoreField{1001, -1, 0, subject}, CoreField{1002, -1, 0, from->name},
                       CoreField{1004, -1, 14, std::string{char(now >> 24), char(now >> 16), char(now >> 8), char(now)}}};
        item.data[6] = "Queued for " + address + " by " + from->name + ".\r\n";
        item.recipients = {CoreRecipient{4, address}};
        std::optional<std::vector<int64_t>> id = fStore->FileItem(item, {*box});
        if (!id) return "error store refused";
        log("message " + std::to_string(id->front()) + " of " + from->name + " queued for " + address);
        Changed(*box);
        return "ok " + std::to_string(id->front());
    }
    if (cmd == "mailflags") {
        // The delivery flags of a queued message, as its sender's mail program sets them.
        int64_t message = 0;
        unsigned long word = 0;
        std::string text;
        std::optional<CoreObject> m = (in >> message >> text) ? fStore->GetObject(message) : std::nullopt;
        char* stop = nullptr;
        if (!text.empty()) word = std::strtoul(text.c_str(), &stop, 0);
        if (!m || m->type != 4 || text.empty() || *stop || word > 0xFFFF) return "error mailflags <message> <word>";
        if (!fStore->SetMailFlags(message, uint16_t(word))) return "error store refused";
        log("message " + std::to_string(message) + " has delivery flags " + text);
        return "ok";
    }
    if (cmd == "attach") {
        // A file attached to a message: its name and its data fork in hexadecimal, or "pattern"
        // and a size for a file too large for a control line (its bytes: offset modulo 251).
        int64_t message = 0;
        std::string name, hex;
        std::optional<CoreObject> m = (in >> message >> name >> hex) ? fStore->GetObject(message) : std::nullopt;
        if (m && m->type == 4 && hex == "message") {
            // A message attached to the message (its subject the name, a line of text), which
            // takes files and messages of its own in turn.
            std::optional<int64_t> id = fStore->CreateObject(message, 4, 0, name, {CoreField{1001, -1, 0, name}});
            if (!id || !fStore->PutData(*id, 6, "Text of " + name + ".\r\n")) return "error store refused";
            log("message " + std::to_string(*id) + " attached to " + std::to_string(message));
            Changed(message);
            return "ok " + std::to_string(*id);
        }
        if (m && m->type == 4 && hex == "form") {
            // A form document (a contact, say), its fields set with "field" afterwards.
            std::optional<int64_t> id = fStore->CreateObject(message, 17, 0, name, {});
            if (!id) return "error store refused";
            log("form document " + std::to_string(*id) + " attached to " + std::to_string(message));
            Changed(message);
            return "ok " + std::to_string(*id);
        }
        if (m && m->type == 4 && hex == "document") {
            // A document (type 22) whose content is a data fork of that many pattern bytes.
            uint64_t size = 0;
            if (!(in >> size)) return "error attach <message> <name> document <size>";
            std::optional<int64_t> id = fStore->CreateObject(message, 22, 0, name, {});
            std::string err;
            if (!id || !fStore->Seed("data " + std::to_string(*id) + " 12 pattern " + std::to_string(size) + "\n", &err))
                return "error store refused " + err;
            log("document " + std::to_string(*id) + " of " + std::to_string(size) + " bytes attached to " +
                std::to_string(message));
            Changed(message);
            return "ok " + std::to_string(*id);
        }
        if (m && m->type == 4 && hex == "pattern") {
            uint64_t size = 0;
            if (!(in >> size)) return "error attach <message> <file name> pattern <size>";
            std::optional<int64_t> id = fStore->CreateObject(message, 6, 0, name, {});
            std::string err;
            if (!id || !fStore->Seed("data " + std::to_string(*id) + " 12 pattern " + std::to_string(size) + "\n", &err))
                return "error store refused " + err;
            log("file " + std::to_string(*id) + " of " + std::to_string(size) + " pattern bytes attached to " +
                std::to_string(message));
            Changed(message);
            return "ok " + std::to_string(*id);
        }
        if (!m || m->type != 4 || hex.size() % 2) return "error attach <message> <file name> <hex bytes>";
        std::string bytes(hex.size() / 2, '\0');
        if (!ZPHexDecode(hex.data(), hex.size(), reinterpret_cast<uint8_t*>(bytes.data())))
            return "error attach <message> <file name> <hex bytes>";
        std::optional<int64_t> id = fStore->CreateObject(message, 6, 0, name, {});
        if (!id || !fStore->PutData(*id, 12, bytes)) return "error store refused";
        log("file " + std::to_string(*id) + " of " + std::to_string(bytes.size()) + " bytes attached to " +
            std::to_string(message));
        Changed(message);
        return "ok " + std::to_string(*id);
    }
    return std::nullopt;
}

// Control commands that speak for the server on the gateway's link and to users' connections:
// monitor data, logoff warnings, the server's requests to the gateway, held downloads, histories.
std::optional<std::string> CoreServer::ExecuteLink(const std::string& cmd, std::istream& in) {
    auto rest = [&]() { return ControlRest(in); };
    auto log = [&](const std::string& text) { ControlLog(text); };
    if (cmd == "monitor" || cmd == "warn") {
        std::string user;
        int kind = 0;
        if (!(in >> user >> kind)) return "error " + cmd + " <user> <number> ...";
        std::vector<CoreSession*> to = SessionsOf(user);
        tMGPMsg r{};
        int cls = 38, length = -1;
        if (cmd == "monitor") {
            std::string text = rest().substr(0, 600);
            int16_t profile = -3;
            std::memcpy(r.b, &profile, 2);
            uint16_t type = uint16_t(kind), index = 0xFFFF, word = uint16_t(text.size() | 0x8000);
            std::memcpy(r.b + 2, &type, 2);
            std::memcpy(r.b + 4, &index, 2);
            std::memcpy(r.b + 8, &word, 2);
            std::memcpy(r.b + 10, text.data(), text.size());
            cls = 8;
        } else {
            uint16_t minutes = uint16_t(kind);
            std::memcpy(r.b + 4, &minutes, 2);
        }
        for (CoreSession* s : to) s->SendUnsolicited(cls, r, length);
        log(cmd + " sent to " + std::to_string(to.size()) + " connection(s) of " + user);
        return "ok " + std::to_string(to.size());
    }
    if (cmd == "gateway") {
        std::string what;
        in >> what;
        std::vector<CoreSession*> to;
        for (CoreSession* g : SessionsOf(fStore->GatewayAccount()))
            if (g->IsGateway()) to.push_back(g);
        if (what == "answers") {
            // class:code:... per answer, oldest first, the connections one after the other.
            std::string out = "ok";
            for (CoreSession* g : to)
                for (const CoreSession::GatewayAnswer& a : g->GatewayAnswers()) {
                    out += " " + std::to_string(a.cls) + ":" + std::to_string(a.code) + ":" + std::to_string(a.objId);
                    if (a.cls == 4)
                        out += ":" + std::to_string(a.clientKind) + ":" + std::to_string(a.clientVersion) + ":" +
                               std::to_string(a.userId) + ":" + CoreLogText(a.account, 63);
                    else
                        out += ":" + std::to_string(a.objType);
                }
            return out;
        }
        std::function<bool(CoreSession*)> request;
        if (what == "login") {
            std::string user;
            long version = -1;
            if (!(in >> user >> version) || version < 0 || version > 65535 || user.size() > 15)
                return "error gateway login <user (at most 15 bytes)> <version>";
            request = [user, version](CoreSession* g) { return g->RequestUserLogin(user, uint16_t(version)); };
        } else if (what == "logout") {
            // Without a kind no warning goes first.
            std::string word;
            in >> word;
            long kind = -1;
            if (!word.empty()) {
                char* end = nullptr;
                kind = std::strtol(word.c_str(), &end, 10);
                if (*end != '\0' || kind < 0 || kind > 255) return "error gateway logout [warning kind 0..255]";
            }
            request = [kind](CoreSession* g) { return g->RequestLogout(int(kind)); };
        } else if (what == "open") {
            long object = 0, index = 0;
            if (!(in >> object >> index) || object < -32768 || object > 32767 || index < -32768 || index > 32767)
                return "error gateway open <ObjID> <index>";
            request = [object, index](CoreSession* g) { return g->RequestOpen(int16_t(object), int16_t(index)); };
        } else if (what == "sanity") {
            request = [](CoreSession* g) { return g->RequestSanity(); };
        } else if (what == "schedule") {
            std::string uid;
            in >> uid;
            if (uid.size() > 20 || uid.find_first_not_of("0123456789") != std::string::npos)
                return "error gateway schedule [user id]";
            request = [uid](CoreSession* g) { return g->RequestSchedule(uid); };
        } else if (what == "feed") {
            CoreSession::FeedRequest feed;
            if (!(in >> feed.recipientCid >> feed.feedId >> feed.lastRequest >> feed.url)) return "error gateway feed <client id> <feed id> <last request> <URL> <recipient>";
            feed.recipient = rest();
            // A URL "user:password@" after its scheme gives the feed's credentials.
            const size_t scheme = feed.url.find("://");
            const size_t at = feed.url.find('@');
            const size_t slash = scheme == std::string::npos ? std::string::npos : feed.url.find('/', scheme + 3);
            if (scheme != std::string::npos && at != std::string::npos && at > scheme && (slash == std::string::npos || at < slash)) {
                const std::string userInfo = feed.url.substr(scheme + 3, at - scheme - 3);
                const size_t colon = userInfo.find(':');
                feed.user = userInfo.substr(0, colon);
                feed.password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
                feed.url.erase(scheme + 3, at - scheme - 2);
            }
            if (feed.url.size() > 255 || feed.recipient.empty() || feed.recipient.size() > 149 || feed.user.size() > 99 ||
                feed.password.size() > 99)
                return "error gateway feed: a URL of at most 255 bytes, a recipient of 1 to 149, a user and password of at most 99";
            request = [feed](CoreSession* g) { return g->RequestFeed(feed); };
        } else {
            return "error gateway login|logout|open|sanity|schedule|feed|answers";
        }
        int sent = 0;
        for (CoreSession* g : to) sent += request(g) ? 1 : 0;
        log("gateway " + what + " sent to " + std::to_string(sent) + " connection(s)");
        return "ok " + std::to_string(sent);
    }
    if (cmd == "hold") {
        std::string what;
        if (!(in >> what) || what != "download") return "error hold download";
        fHoldDownload = true;
        log("the next download request is held");
        return "ok";
    }
    if (cmd == "holds") {
        std::string what;
        if (!(in >> what) || what != "end") return "error holds end";
        // The test's clock: the delays of requeued messages end now, as if their time had come.
        const size_t ended = EndHolds(UINT32_MAX);
        log(std::to_string(ended) + " requeue delay(s) ended");
        return "ok " + std::to_string(ended);
    }
    if (cmd == "release") {
        fHoldDownload = false;
        int released = 0;
        for (auto& [fd, c] : fConnections)
            if (c->phase == Connection::kOpen) released += c->session->ReleaseDownloads();
        log(std::to_string(released) + " download request(s) released");
        return "ok " + std::to_string(released);
    }
    if (cmd == "history") {
        int64_t object = 0;
        if (!(in >> object) || !fStore->GetObject(object)) return "error history <object>";
        std::string out = "ok";
        for (const CoreHistoryEntry& e : fStore->History(object))
            out += " " + std::to_string(e.event) + ":" + std::to_string(e.time) + ":" + CoreLogText(e.who, 23);
        return out;
    }
    return std::nullopt;
}

// Control commands that make the server misbehave on purpose: unconfirmed mail, silence, refused
// opens and sends, where object ids start.
std::optional<std::string> CoreServer::ExecuteFaults(const std::string& cmd, std::istream& in) {
    auto log = [&](const std::string& text) { ControlLog(text); };
    if (cmd == "unconfirmed") {
        std::string how;
        in >> how;
        if (how != "on" && how != "off") return "error unconfirmed on|off";
        fUnconfirmed = how == "on";
        log("unconfirmed " + how);
        return "ok";
    }
    if (cmd == "silent") {
        std::string how;
        in >> how;
        if (how != "on" && how != "off") return "error silent on|off";
        fSilent = how == "on";
        log("silent " + how);
        return "ok";
    }
    if (cmd == "fail") {
        int64_t object = 0;
        long code = -1;
        if (in >> std::ws && in.peek() == 's') {
            std::string what;
            if (!(in >> what >> code) || what != "send" || code < 0 || code > 65535) return "error fail send <code>";
            fSendFault = uint16_t(code);
            log("sends answered with " + std::to_string(code));
            return "ok";
        }
        if (!(in >> object >> code) || code < 0 || code > 65535) return "error fail <object> <code>";
        if (code == 0) fOpenFaults.erase(object);
        else fOpenFaults[object] = uint16_t(code);
        log("opens of object " + std::to_string(object) + " answered with " + std::to_string(code));
        return "ok";
    }
    if (cmd == "wrap") {
        long first = 0;
        if (!(in >> first) || first < 10 || first > 32000) return "error wrap <10..32000>";
        fConfig.firstObjId = int16_t(first);
        return "ok";
    }
    return std::nullopt;
}

std::string CoreServer::Execute(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    auto rest = [&]() { return ControlRest(in); };
    auto log = [&](const std::string& text) { ControlLog(text); };
    if (std::string answer; ExecuteWeb(cmd, in, &answer)) return answer;
    if (std::string answer; ExecuteIM(cmd, in, &answer)) return answer;
    if (std::string answer; ExecuteFiles(cmd, in, &answer)) return answer;
    for (auto group : {&CoreServer::ExecuteStore, &CoreServer::ExecuteMail, &CoreServer::ExecuteLink,
                       &CoreServer::ExecuteFaults, &CoreServer::ExecuteCollect, &CoreServer::ExecutePush})
        if (std::optional<std::string> answer = (this->*group)(cmd, in)) return *answer;
    if (cmd == "packets") return "ok " + std::to_string(fMonitorPackets.load());
    if (cmd == "opens") return "ok " + std::to_string(fOpens.load());
    if (cmd == "integrity") return "ok " + fStore->IntegrityCheck();
    if (cmd == "logons") {
        std::string err;
        if (!fStore->Seed("logons " + rest() + "\n", &err)) return "error " + err;
        log("logons " + line.substr(std::min<size_t>(line.size(), 7)));
        return "ok";
    }
    return "error unknown command " + CoreLogText(cmd, 40);
}
