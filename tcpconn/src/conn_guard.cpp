// The pre-login clock of the streams, the busy answer and the refusal of blocked addresses.
#include "tcpconn/conn_guard.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc_overflow.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {

InetLoginLimits gLimits;

constexpr uint64_t kTicksPerSecond = 60;

}  // namespace

// The limits are replaced as a whole and handed out as a copy, so a caller holding an earlier copy
// does not see a later change.
void SetInetLoginLimits(const InetLoginLimits& limits) { gLimits = limits; }
InetLoginLimits GetInetLoginLimits() { return gLimits; }

// ---- CLoginClock ---------------------------------------------------------------------------------

void CLoginClock::Start(uint32_t seconds, uint32_t minBytesPerSecond) {
    // A new start clears the slow verdict and the byte count of the earlier run. With zero seconds
    // the deadline becomes 0, which Passed and MillisToDue both read as no clock running.
    fSlow = false;
    fLineBytes = 0;
    fMinRate = minBytesPerSecond;
    if (seconds == 0) {
        fDeadline = 0;
        return;
    }
    fStart = ZPTickCount();
    fDeadline = fStart + uint64_t(seconds) * kTicksPerSecond;
}

// pendingBefore tells whether an unfinished line was already waiting before these bytes. If not,
// they begin a new line, and its age and byte count restart here.
void CLoginClock::Count(size_t bytes, bool pendingBefore) {
    if (!pendingBefore) {
        fLineStart = ZPTickCount();
        fLineBytes = 0;
    }
    fLineBytes += bytes;
}

// Reports the end of the clock once: both true results clear fDeadline, so later calls return
// false until the next Start. fSlow then tells a line below the least rate from a spent time
// limit.
bool CLoginClock::Passed(bool pending) {
    if (!fDeadline) return false;
    uint64_t now = ZPTickCount();
    if (now >= fDeadline) {
        fSlow = false;
        fDeadline = 0;
        return true;
    }
    // A line in progress for half the time limit must have come at the least rate: one that
    // drips a byte now and then is not kept for the whole limit.
    uint64_t line = pending && fLineStart ? now - fLineStart : 0;
    if (fMinRate && line * 2 >= fDeadline - fStart && fLineBytes * kTicksPerSecond < uint64_t(fMinRate) * line) {
        fSlow = true;
        fDeadline = 0;
        return true;
    }
    return false;
}

// Must agree with Passed, or a waiter would wake too early or too late. UINT32_MAX means that no
// clock runs, and 0 that the moment has come.
uint32_t CLoginClock::MillisToDue(bool pending) const {
    if (!fDeadline) return UINT32_MAX;
    uint64_t due = fDeadline;
    if (pending && fLineStart && fMinRate) {
        // The line turns slow once it is half the limit old and its bytes are below the rate:
        // the later of the two moments, when that comes before the time limit.
        uint64_t half = (fDeadline - fStart + 1) / 2;
        // First line age at which the rate test in Passed fails. 200 bytes at a least rate of 10
        // give 200 * 60 / 10 + 1 = 1201 ticks, as at 1200 both sides are still equal.
        uint64_t slow = fLineBytes * kTicksPerSecond / fMinRate + 1;
        due = std::min(due, fLineStart + std::max(half, slow));
    }
    // The tick `due` begins at this microsecond (ticks are ZPMicroseconds * 60 / 1000000).
    int64_t at = int64_t((due * 1000000 + kTicksPerSecond - 1) / kTicksPerSecond);
    int64_t left = at - ZPMicroseconds();
    if (left <= 0) return 0;
    // One millisecond is added for the part the division drops, so that a wait does not end before
    // the tick begins. The cap keeps a long wait apart from the UINT32_MAX of no clock.
    return uint32_t(std::min<int64_t>(left / 1000 + 1, UINT32_MAX - 1));
}

// ---- busy answers --------------------------------------------------------------------------------

namespace {

struct BusyAnswer {
    uint32_t tag;
    std::string bytes;
};
std::vector<BusyAnswer> gAnswers;

// A connection taken over for its answer. It stays in gPending until Step is done with it or the
// service stops, and Drop then closes it.
struct Pending {
    CTCPConn* conn = nullptr;  // owned
    std::unique_ptr<CConnStrm> stream;
    std::string bytes;
    uint64_t giveUp = 0;
    bool sent = false;
};
std::deque<std::unique_ptr<Pending>> gPending;
bool gAnswerTaskRunning = false;

// Beyond this many waiting answers a connection is closed without one, which bounds the memory and
// sockets held.
constexpr size_t kPendingMax = 512;
constexpr uint64_t kAnswerTicks = 5 * kTicksPerSecond;  // to write the answer (TLS handshake included)

const std::string* AnswerOf(uint32_t tag) {
    for (const BusyAnswer& a : gAnswers)
        if (a.tag == tag) return &a.bytes;
    return nullptr;
}

void CloseNow(CTCPConn* c) {
    if (!c) return;
    c->Close(true, 0);
    delete c;
}

// The stream was set up on the connection, so it is destroyed before the connection is closed and
// deleted.
void Drop(std::unique_ptr<Pending> p) {
    p->stream.reset();
    CloseNow(p->conn);
    p->conn = nullptr;
}

// One step of one connection; true when it is done with.
bool Step(Pending* p) {
    // giveUp is fixed when the entry is queued, so a peer that never reads holds it for 300 ticks
    // at most, plus the wait for the next pass.
    if (ZPTickCount() >= p->giveUp) return true;
    if (!p->sent) {
        ZPErr r = p->stream->Send(p->bytes.data(), p->bytes.size(), true);
        if (r == 0) {
            p->sent = true;
            p->stream->Close();
        } else if (r != kConnStrmNoRoom) {
            // Only lack of room is worth another try: sent stays false and the next pass offers
            // the whole answer again. Other errors end the connection.
            return true;
        }
    }
    int e = p->stream->Event(0);
    return e == 2 || e == 3;
}

void BusyTask(ZPTaskID) {
    while (!gPending.empty()) {
        bool stopping = !IsServiceRunning();
        for (size_t i = 0; i < gPending.size();) {
            if (stopping || Step(gPending[i].get())) {
                // The entry leaves the queue before it is dropped, and i stays put because the
                // next entry has moved into its place.
                std::unique_ptr<Pending> done = std::move(gPending[i]);
                gPending.erase(gPending.begin() + std::ptrdiff_t(i));
                Drop(std::move(done));
                continue;
            }
            i++;
        }
        if (!gPending.empty()) ZPTaskYieldMillis(5, true);
    }
    // With the queue empty the task ends, and the cleared flag makes the next AnswerWith create a
    // new one.
    gAnswerTaskRunning = false;
}

// busy: the answer is the busy answer (its log lines say so); otherwise the caller has logged.
void AnswerWith(CTCPConn* conn, const void* bytes, size_t length, bool busy = true) {
    const char* peer = conn ? conn->GetPeerIPText() : "";
    std::unique_ptr<Pending> p(bytes && length && gPending.size() < kPendingMax ? new (std::nothrow) Pending : nullptr);
    if (p) {
        p->stream.reset(new (std::nothrow) CConnStrm());
        try {
            p->bytes.assign(static_cast<const char*>(bytes), length);
        } catch (const std::bad_alloc&) {
            p.reset();
        }
    }
    if (!p || !p->stream || p->stream->Init(conn, 5) != 0) {
        // Logged before CloseNow, since peer was obtained from the connection that is about to be
        // deleted.
        if (busy) InetSvcLog(0, "--No free handlers; connection from %s closed", peer);
        if (p) p->stream.reset();
        CloseNow(conn);
        return;
    }
    if (busy) InetSvcLog(0, "--No free handlers; connection from %s answered busy and closed", peer);
    // Set only once Init has succeeded. Until then the failure path above closes conn itself, and
    // the entry must not own it as well.
    p->conn = conn;
    p->giveUp = ZPTickCount() + kAnswerTicks;
    try {
        gPending.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
        // A push_back that throws has not moved from p, so the entry is still whole and can be
        // dropped.
        Drop(std::move(p));
        return;
    }
    if (!gAnswerTaskRunning) {
        ZPTaskID t = ZPTaskCreate(128 * 1024, BusyTask, nullptr);
        if (!t) {
            // Without a task nobody would serve the entry just queued, so it is taken back and
            // closed.
            std::unique_ptr<Pending> back = std::move(gPending.back());
            gPending.pop_back();
            Drop(std::move(back));
            return;
        }
        gAnswerTaskRunning = true;
        ZPTaskSetName(t, "Busy answers");
    }
}

struct Refusal {
    uint32_t tag;
    InetRefusalText text;
};
std::vector<Refusal> gRefusals;

InetRefusalText RefusalOf(uint32_t tag) {
    for (const Refusal& r : gRefusals)
        if (r.tag == tag) return r.text;
    return nullptr;
}

const char* BlockKindText(int32_t kind) {
    switch (kind) {
        case kBlockStrikes: return "after failed logins";
        case kBlockAbuse: return "by the abuse monitor";
        case kBlockListed: return "by the server's blocked-address list";
        case kBlockSMTP: return "after refused mail sessions";
        case kBlockLoginFailed: return "while the server accepts no logins";
        default: return "";
    }
}

// Overflow handler for the tags that have an answer. If none is found, the null bytes make
// AnswerWith simply close the connection.
void AnswerBusy(CTCPConn* conn, const tInetListener* listener) {
    const std::string* bytes = AnswerOf(InetSvcListenerTag(listener));
    AnswerWith(conn, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
}

}  // namespace

void SetInetSvcBusyAnswer(uint32_t tag, const void* bytes, size_t length) {
    // The old entry goes first, so a tag has at most one answer. Empty bytes then just remove the
    // answer and its overflow handler.
    for (auto it = gAnswers.begin(); it != gAnswers.end(); ++it) {
        if (it->tag == tag) {
            gAnswers.erase(it);
            break;
        }
    }
    if (!bytes || !length) {
        SetInetSvcOverflow(tag, nullptr);
        return;
    }
    try {
        gAnswers.push_back({tag, std::string(static_cast<const char*>(bytes), length)});
    } catch (const std::bad_alloc&) {
        return;
    }
    SetInetSvcOverflow(tag, AnswerBusy);
}

void InetSvcAnswerAndClose(CTCPConn* conn, const void* bytes, size_t length) { AnswerWith(conn, bytes, length); }

void SetInetSvcRefusal(uint32_t tag, InetRefusalText text) {
    for (auto it = gRefusals.begin(); it != gRefusals.end(); ++it) {
        if (it->tag == tag) {
            gRefusals.erase(it);
            break;
        }
    }
    if (!text) return;
    try {
        gRefusals.push_back({tag, text});
    } catch (const std::bad_alloc&) {
    }
}

// An empty result means that no block is in force. One second left after failed logins gives "is
// blocked for 1 more second after failed logins".
std::string TempBlockReason(const ZPIPAddr& addr) {
    int32_t kind = 0;
    int64_t left = GetTempBlockInfo(addr, &kind);
    if (left == 0) return std::string();
    char text[48];
    IPAddrToText(text, sizeof text, addr, kZPIPTextDotted);
    char reason[160];
    // A negative time, or one whose end would reach the 32-bit maximum, is told without a
    // duration. The sign is tested first because the cast would turn a negative value into a huge
    // one.
    if (left < 0 || uint64_t(left) >= 0xFFFFFFFFull - NetDefenceNow())
        std::snprintf(reason, sizeof reason, "the address %s is blocked %s", text, BlockKindText(kind));
    else
        std::snprintf(reason, sizeof reason, "the address %s is blocked for %lld more second%s %s", text,
                      static_cast<long long>(left), left == 1 ? "" : "s", BlockKindText(kind));
    // An unknown kind has an empty text and leaves a space at the end, which is trimmed.
    std::string out(reason);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void InetSvcRefuseBlocked(CTCPConn* conn, uint32_t tag) {
    if (!conn) return;
    ZPIPAddr peer;
    conn->GetPeerAddr(&peer);
    std::string reason = TempBlockReason(peer);
    // The block may no longer be found by now; the connection is refused all the same, with a
    // general reason.
    if (reason.empty()) reason = "the address is blocked";
    // The tag is shown as four characters, high byte first, with zero bytes as spaces: 0x46545000
    // is logged as 'FTP '.
    auto ch = [&](int shift) {
        char c = char((tag >> shift) & 0xFF);
        return c ? c : ' ';
    };
    InetSvcLog(0, "Connection from %s for service '%c%c%c%c' refused: %s", conn->GetPeerIPText(), ch(24), ch(16), ch(8),
               ch(0), reason.c_str());
    InetRefusalText text = RefusalOf(tag);
    std::string bytes;
    if (text) {
        try {
            bytes = text(reason.c_str());
        } catch (const std::bad_alloc&) {
            bytes.clear();
        }
    }
    // Without a refusal text for the tag, or when building it failed, the connection is closed
    // with no answer.
    if (bytes.empty()) {
        CloseNow(conn);
        return;
    }
    AnswerWith(conn, bytes.data(), bytes.size(), false);
}

size_t InetSvcBusyAnswersPending() { return gPending.size(); }
