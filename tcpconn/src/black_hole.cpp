// The connection black hole: blocked SPAM senders are answered "200 " and then held, their input
// read and dropped and one character trickled to them every 30 seconds, until the hold time ends.
#include <cstdio>
#include <cstring>
#include <new>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_console.h"
#include "zp/zp_random.h"
#include "zp/cfg_fields.h"

namespace {

constexpr uint32_t kNever = 0xFFFFFFFFu;
constexpr uint32_t kPassSeconds = 30;
constexpr int32_t kDefaultSlots = 25;
constexpr size_t kScratch = 16384;

uint8_t gScratch[kScratch];
CBlackHole* gBlackHole = nullptr;
uint32_t gHoldSeconds = 300;

bool StreamClosed(CConnStrm* s) { return !s || s->Status(nullptr) == 2; }

char TrickleChar() {
    uint16_t r = ZPRandom16(61);  // 0 to 61: the bound is inclusive
    if (r < 26) return char('A' + r);
    if (r < 52) return char('a' + (r - 26));
    return char('0' + (r - 52));
}

}  // namespace

void BlackHoleSlot::Release() {
    if (releasing) return;
    releasing = 1;
    if (conn) conn->Close(true, 0);
    delete stream;
    delete conn;
    heldSince = release = 0;
    conn = nullptr;
    stream = nullptr;
    releasing = 0;
}

CBlackHole::~CBlackHole() {
    ReleaseAll();
    delete[] slots_;
}

void CBlackHole::ReleaseSlot(int32_t i) {
    slots_[i].Release();
    while (count_ > 0 && !slots_[count_ - 1].conn) count_--;
}

ZPErr CBlackHole::SetCapacity(int32_t n) {
    ReleaseAll();
    delete[] slots_;
    slots_ = nullptr;
    capacity_ = count_ = 0;
    if (n <= 0) return 0;
    slots_ = new (std::nothrow) BlackHoleSlot[size_t(n)];
    if (!slots_) return kDefErrMemory;
    capacity_ = n;
    return 0;
}

ZPErr CBlackHole::Hold(CTCPConn*& conn, uint32_t holdSeconds) {
    CTCPConn* c = conn;
    conn = nullptr;
    if (!c) return kDefErrBadAddress;
    auto refuse = [&](ZPErr e) {
        c->Close(true, 0);
        delete c;
        return e;
    };
    if (!slots_ && SetCapacity(kDefaultSlots) != 0) return refuse(kDefErrMemory);
    Service();
    int32_t slot = -1, oldest = -1;
    for (int32_t i = 0; i < count_; i++) {
        if (!slots_[i].conn) {
            slot = i;
            break;
        }
        if (!slots_[i].releasing && (oldest < 0 || slots_[i].heldSince < slots_[oldest].heldSince)) oldest = i;
    }
    if (slot < 0) {
        if (count_ < capacity_) {
            slot = count_++;
        } else if (oldest >= 0) {
            slots_[oldest].Release();
            slot = oldest;
        } else {
            return refuse(kDefErrFull);
        }
    }
    BlackHoleSlot& s = slots_[slot];
    s.releasing = 0;
    s.conn = c;
    s.stream = new (std::nothrow) CConnStrm;
    ZPErr r = s.stream ? s.stream->Init(c, 60) : kDefErrMemory;
    if (r == 0) {
        uint32_t now = NetDefenceNow();
        s.heldSince = now;
        s.release = (holdSeconds == 0 || uint64_t(now) + holdSeconds >= kNever) ? kNever : now + holdSeconds;
        if (s.stream->Send("200 ", 4, true) == kConnStrmClosed) r = kDefErrPeerGone;
    }
    if (r != 0) ReleaseSlot(slot);
    return r;
}

void CBlackHole::Service() {
    uint32_t now = NetDefenceNow();
    if (count_ == 0 || !slots_) return;
    if (!forced_ && now - lastPass_ < kPassSeconds) return;
    forced_ = false;
    char trickle = TrickleChar();
    for (int32_t i = count_ - 1; i >= 0; i--) {
        BlackHoleSlot& s = slots_[i];
        if (!s.stream) continue;
        if (StreamClosed(s.stream) || now > s.release) {
            ReleaseSlot(i);
            continue;
        }
        size_t n = kScratch;
        s.stream->Rcv(gScratch, &n);
        if (s.stream->Send(&trickle, 1, true) == kConnStrmClosed) ReleaseSlot(i);
    }
    lastPass_ = now;
}

void CBlackHole::Walk(WalkProc proc, void* user) {
    uint32_t now = NetDefenceNow();
    for (int32_t i = count_ - 1; i >= 0; i--) {
        BlackHoleSlot& s = slots_[i];
        if (!s.stream) continue;
        if (StreamClosed(s.stream) || now > s.release) {
            ReleaseSlot(i);
            continue;
        }
        if (s.releasing) continue;
        uint32_t remaining = s.release == kNever ? kNever : s.release - now;
        if (proc && !proc(s.conn, now - s.heldSince, remaining, user)) return;
    }
}

int32_t CBlackHole::Count() {
    int32_t n = 0;
    Walk(
        [](CTCPConn*, uint32_t, uint32_t, void* u) {
            ++*static_cast<int32_t*>(u);
            return true;
        },
        &n);
    return n;
}

void CBlackHole::ReleaseAll() {
    for (int32_t i = 0; i < count_; i++) slots_[i].Release();
    count_ = 0;
}

int32_t CBlackHole::ReleaseAddress(const ZPIPAddr& addr) {
    if (IPAddrIsAny(addr)) return 0;
    int32_t n = 0;
    for (int32_t i = count_ - 1; i >= 0; i--) {
        if (!slots_[i].conn) continue;
        ZPIPAddr peer;
        slots_[i].conn->GetPeerAddr(&peer);
        if (IPAddrEqual(peer, addr)) {
            ReleaseSlot(i);
            n++;
        }
    }
    return n;
}

int32_t CBlackHole::ReleaseAddress(const char* addr) {
    if (!addr) return 0;
    ZPIPAddr a;
    IPAddrParse(a, addr);
    return ReleaseAddress(a);
}

CBlackHole* GetBlackHole() { return gBlackHole; }

void ConfigureBlackHole() {
    int32_t capacity = NetDefenceSetting(kCfgFormMain, kCfgBlackHoleSize, 0);
    gHoldSeconds = uint32_t(NetDefenceSetting(kCfgFormMain, kCfgBlackHoleSeconds, 300));
    if (capacity <= 0) {
        DestroyBlackHole();
        return;
    }
    if (!gBlackHole) gBlackHole = new (std::nothrow) CBlackHole;
    if (gBlackHole && gBlackHole->Capacity() != capacity) gBlackHole->SetCapacity(capacity);
}

void DestroyBlackHole() {
    delete gBlackHole;
    gBlackHole = nullptr;
}

uint32_t BlackHoleHoldSeconds() { return gHoldSeconds; }

void ReportBlackHole() {
    if (!gBlackHole) {
        ZPConsolePrintf("-- Connection black hole is not activated --\n\n");
        return;
    }
    ZPConsolePrintf("-- Blackholed connections list -- \n");
    ZPConsolePrintf("IP:Port, Seconds Held, Seconds Remaining\n");
    gBlackHole->Walk(
        [](CTCPConn* c, uint32_t held, uint32_t remaining, void*) {
            ZPConsolePrintf("%s:%u, %lu, %lu\n", c->GetPeerIPText(), unsigned(c->Port()),
                            static_cast<unsigned long>(held), static_cast<unsigned long>(remaining));
            return true;
        },
        nullptr);
    ZPConsolePrintf("-- End of Blackholed connections list -- \n\n");
}

void FlushBlackHole() {
    if (gBlackHole) gBlackHole->ReleaseAll();
}

bool FilterAcceptedConnection(CTCPConn*& conn, uint32_t tag, int32_t serviceClass) {
    if (!conn) return false;
    ZPIPAddr peer;
    conn->GetPeerAddr(&peer);
    if (IsTrustedIPAddr(peer, serviceClass)) return true;
    if (!IsTempBlocked(peer, 0, false, serviceClass)) return true;
    int32_t kind = 0;
    GetTempBlockInfo(peer, &kind);
    bool tlsOnly = tag == InetTag('H', 'T', 'P', 'S') || tag == InetTag('P', 'O', 'P', 'S') ||
                   tag == InetTag('I', 'M', 'P', 'S') || tag == InetTag('L', 'D', 'P', 'S') ||
                   tag == InetTag('X', 'M', 'P', 'S');
    bool toHole = false;
    switch (kind) {
        case kBlockAbuse: toHole = NetDefenceSetting(kCfgFormMain, kCfgBlackHoleAbuse, 1) != 0; break;
        case 3: toHole = NetDefenceSetting(kCfgFormMain, kCfgBlackHoleKind3, 1) != 0; break;
        case kBlockStrikes:
        case kBlockSMTP: toHole = NetDefenceSetting(kCfgFormMain, kCfgBlackHoleStrikes, 0) != 0; break;
        case kBlockListed: toHole = NetDefenceSetting(kCfgFormMain, kCfgBlackHoleListed, 0) != 0; break;
        default: break;
    }
    if (toHole && !tlsOnly && gBlackHole) {
        auto ch = [&](int shift) {
            char c = char((tag >> shift) & 0xFF);
            return c ? c : ' ';
        };
        InetSvcLog(1, "Blackholeing SPAM connection received from %s for service '%c%c%c%c', reason=%d",
                   conn->GetPeerIPText(), ch(24), ch(16), ch(8), ch(0), kind);
        gBlackHole->Hold(conn, gHoldSeconds);
    }
    return false;
}
