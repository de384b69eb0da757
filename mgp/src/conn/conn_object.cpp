// The connection object: lifecycle, connect phase, sending, the pending-reply ring, receiving and
// dispatch, and the process-wide list of live connections.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "../mgp_rt.h"
#include "charset/charset.h"
#include "conn_internal.h"
#include "data/data_hooks.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_net.h"

#include "zp/zp_codepage.h"
#include "zp/zp_task.h"
#include "zp/zp_clock.h"
#include "zp/zp_mem.h"
#include "zp/zp_sysinfo.h"

namespace mgp_conn {

int gTraceLevel = 1;

void Trace(int level, const char* format, ...) {
    if (level > gTraceLevel) return;
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    mgp_rt::ConsolePrintf("%s\n", line);
}

}  // namespace mgp_conn

using namespace mgp_conn;

namespace {

CMGConnObject* gConnList = nullptr;
uint64_t gConnRemovals = 0;  // connections taken off the list so far
// The connections of the list by address: IsValidConnObject answers from it in one look-up. A walk
// of the list touches every connection's memory, and tasks that keep a connection ask on every
// wake (with a thousand sessions logged in, the SMTP client's overseer spent a fifth of an idle
// gateway's time walking). A connection the set could not take (out of memory) is counted, and
// while any is, an address not in the set is looked for on the list.
std::unordered_set<const void*> gLiveConns;
size_t gConnsNotInSet = 0;
int gLibState = 0;
int32_t gIdleInterval = 10;
int32_t gIdleCountdown = 0;
int gPollDepth = 0;
// The rounds of PollConnections: the connections of the running round that had something to do,
// input that came meanwhile, and what the last round found.
int gRoundBusy = 0;
std::atomic<bool> gRoundInput{false};
bool gLastRoundQuiet = false;
std::atomic<uint64_t> gRoundTask{0};
ConnectionRoundHook gRoundHook = nullptr;

void WakeRoundTask(ZPSocket) {
    gRoundInput.store(true, std::memory_order_release);
    if (uint64_t t = gRoundTask.load(std::memory_order_acquire)) ZPTaskWake(ZPTaskID(t), 1);
}
MGPSessionOpenProc gOpener = nullptr;

const uint8_t kEmptyText[1] = {0};

// The objects registered when a pass over a connection's registry starts, each held for the pass.
// A step of the pass can unregister and free objects other than the one it looks at (releasing an
// upload releases its nested part, which may be the next one on the list), so a pass never follows
// a link it read before the step: it walks this list and skips what is no longer registered.
class RegistryPass {
public:
    explicit RegistryPass(CMGServObject* head) {
        for (CMGServObject* o = head; o; o = o->fNext) {
            o->AddRef();
            fObjects.push_back(o);
        }
    }
    ~RegistryPass() {
        for (CMGServObject* o : fObjects) o->Release();
    }
    RegistryPass(const RegistryPass&) = delete;
    RegistryPass& operator=(const RegistryPass&) = delete;
    std::vector<CMGServObject*>::const_iterator begin() const { return fObjects.begin(); }
    std::vector<CMGServObject*>::const_iterator end() const { return fObjects.end(); }

private:
    std::vector<CMGServObject*> fObjects;
};


bool IsRequestClass(int cls) {
    static const int kClasses[] = {7,  8,  11, 13, 15, 16, 17, 19, 21, 22, 24, 25, 26, 27, 29, 30, 33, 34,
                                   41, 42, 43, 52, 53, 55, 57, 59, 60, 61, 62, 63, 64, 65, 66, 68, 69};
    for (int c : kClasses)
        if (c == cls) return true;
    return false;
}

// The low 32 bits of the tick count: compare them with ZPCountBefore32 and kin, never with
// < or -, since they wrap.
int32_t NowTicks() { return static_cast<int32_t>(static_cast<uint32_t>(ZPTickCount())); }
bool TicksBefore(int32_t a, int32_t b) { return ZPCountBefore32(uint32_t(a), uint32_t(b)); }

}  // namespace

MGPSessionOpenProc SetMGPSessionOpener(MGPSessionOpenProc proc) {
    MGPSessionOpenProc old = gOpener;
    gOpener = proc;
    return old;
}

// ---- library --------------------------------------------------------------------------------------

ZPErr ConnLibStartup(int32_t idleInterval) {
    gIdleInterval = idleInterval;
    gLibState = 1;
    return 0;
}

void ConnLibShutdown() {
    gLibState = 2;
    while (gConnList) DestroyConnObject(gConnList, nullptr);
    gLibState = 3;
}

ZPErr PollConnections(uint32_t flags) {
    if (gLibState != 1) return kConnErrNoConnType;
    ZPErr result = 0;
    if (++gPollDepth == 1) {
        gRoundBusy = 0;
        gRoundInput.store(false, std::memory_order_release);
    }
    for (CMGConnObject* c = gConnList; c;) {
        CMGConnObject* next = c->fNextConn;
        const uint64_t removals = gConnRemovals;
        if (gPollDepth == 1 && c->fDisposeRequested && !c->fDisconnecting) {
            DestroyConnObject(c, nullptr);
        } else {
            ZPErr rc = c->Poll(flags);
            if (rc) result = rc;
        }
        // The successor may have been destroyed by a hook; the round ends then. It is looked
        // for in the list only when some connection went: a search per step would make the
        // round quadratic in the number of connections.
        c = next && (gConnRemovals == removals || IsValidConnObject(next)) ? next : nullptr;
    }
    if (gPollDepth == 1 && gRoundHook) gRoundHook();
    if (--gPollDepth == 0) gLastRoundQuiet = gRoundBusy == 0 && result == 0;
    return result;
}

ConnectionRoundHook SetConnectionRoundHook(ConnectionRoundHook hook) {
    ConnectionRoundHook old = gRoundHook;
    gRoundHook = hook;
    return old;
}

bool ConnectionsQuiet() { return gLastRoundQuiet && !gRoundInput.load(std::memory_order_acquire); }

void WakeConnectionRound() { WakeRoundTask(kInvalidSocket); }

uint32_t ConnectionsNextDueMillis() {
    uint32_t due = CMGConnObject::kNoTimedWork;
    for (CMGConnObject* c = gConnList; c; c = c->fNextConn) due = std::min(due, c->MillisUntilDue());
    return due;
}

namespace {
// Milliseconds from now to a deadline in ticks (sixtieths of a second), rounded up so that the
// deadline has passed when they have; 0 once it is reached.
uint32_t MillisUntilTicks(int32_t deadline) {
    const int32_t ticks = ZPCountDistance32(uint32_t(NowTicks()), uint32_t(deadline));
    return ticks <= 0 ? 0 : uint32_t((uint64_t(ticks) * 1000 + 59) / 60) + 1;
}
}  // namespace

uint32_t CMGConnObject::MillisUntilDue() {
    uint32_t due = kNoTimedWork;
    if (fPendingCloses > 0 || fTimedCloses > fLingerLimit) return 0;
    if (fTimedCloses > 0) due = std::min(due, MillisUntilTicks(fEarliestDeadline));
    if (fState == kConnReconnectWait) due = std::min(due, MillisUntilTicks(fReconnectDeadline));
    return due;
}

void SetConnectionRoundTask(ZPTaskID task) {
    gRoundTask.store(task.value, std::memory_order_release);
    gSocketMonitor.SetMarkHook(task.value ? WakeRoundTask : nullptr);
}

void DestroyConnections() {
    while (gLibState == 1 && gConnList) DestroyConnObject(gConnList, nullptr);
}

void DestroyConnObject(CMGConnObject* conn, CMGConnObject** variable) {
    if (!conn) return;
    if (variable && *variable == conn) *variable = nullptr;
    conn->Disconnect(false);
    conn->fDisposeRequested = false;
    delete conn;
}

bool IsValidConnObject(const void* pointer) {
    if (!pointer) return false;
    if (gLiveConns.count(pointer)) return true;
    if (gConnsNotInSet == 0) return false;
    for (CMGConnObject* c = gConnList; c; c = c->fNextConn)
        if (c == pointer) return true;
    return false;
}

CMGConnObject* FindFailedConnection() {
    for (CMGConnObject* c = gConnList; c; c = c->fNextConn)
        if (c->fFailureCode) return c;
    return nullptr;
}

// ---- construction ---------------------------------------------------------------------------------

namespace {
// The row maps of the container layer hold a connection's replies back through its busy count.
int32_t* BusyCountOf(CMGConnObject* conn) { return conn ? &conn->fReceiveBlock : nullptr; }
[[maybe_unused]] const bool kBusyCountInstalled = (DataConnBusyCountHook = BusyCountOf, true);
}  // namespace


CMGConnObject::CMGConnObject() {
    try {
        fRing.resize(16);
    } catch (const std::bad_alloc&) {
    }
    fNextConn = gConnList;
    if (gConnList) gConnList->fPrevConn = this;
    gConnList = this;
    try {
        gLiveConns.insert(this);
    } catch (const std::bad_alloc&) {
        gConnsNotInSet++;
    }
}

CMGConnObject::~CMGConnObject() {
    CMGConnObject::Poll(3);
    if (fState == kConnLoggedIn && fSession) Disconnect(false);
    delete fSession;
    fSession = nullptr;
    // The registry's reference to each object goes with the connection. Objects dropped on
    // destruction are removed as usual; the others are detached first, so an object that its owner
    // still holds a reference to lives on without a connection, and one that nobody else holds is
    // freed instead of being left behind.
    {
        RegistryPass pass(fRegistry);
        for (CMGServObject* o : pass) {
            if (!HasServObject(o)) continue;
            if (fDropOnDestroy) {
                RemoveServObject(o);
            } else {
                if (o->fPrev) o->fPrev->fNext = o->fNext;
                else fRegistry = o->fNext;
                if (o->fNext) o->fNext->fPrev = o->fPrev;
                o->fNext = o->fPrev = nullptr;
                fRegistryCount--;
                o->fConn = nullptr;
                o->Release();
            }
        }
    }
    DisposeClientData();
    // Queue entries still naming objects go with the ring.
    for (auto& e : fRing) {
        if (e.object) {
            e.object->fPendingReplies--;
            CMGSendReply* obj = e.object;
            e.object = nullptr;
            obj->Release();
        }
    }
    if (fPrevConn) fPrevConn->fNextConn = fNextConn;
    else if (gConnList == this) gConnList = fNextConn;
    if (fNextConn) fNextConn->fPrevConn = fPrevConn;
    gConnRemovals++;
    if (gLiveConns.erase(this) == 0 && gConnsNotInSet > 0) gConnsNotInSet--;
}

ZPErr CMGConnObject::SetClientInfo(int16_t kind, int16_t charset, uint16_t flags, MGPIdleProc idle,
                                   MGPIdleProc linkWait) {
    fClientKind = kind;
    fClientCharset = charset;
    fClientFlags = flags;
    fIdleProc = idle;
    fLinkWaitProc = linkWait;
    return 0;
}

void CMGConnObject::ReportError(int32_t context, ZPErr code, const uint8_t* message) {
    if (code == kConnErrNotLoggedIn && fState == kConnSuspended) code = kConnErrSuspended;
    char text[256];
    size_t n = message ? message[0] : 0;
    if (n) memcpy(text, message + 1, n);
    text[n] = 0;
    ReportText(code, context, text);
}

bool CMGConnObject::IsLoggedIn() {
    if (fState == kConnLoggedIn && fSession) return true;
    ReportError(0, kConnErrNotLoggedIn, kEmptyText);
    return false;
}

uint16_t CMGConnObject::ServerCodePage() const {
    uint16_t cp = static_cast<uint16_t>(int16_t(ZPLoad16(fLoginReply + 32)));
    return cp ? cp : 10000;
}

uint32_t CMGConnObject::GetServerVersion() {
    if (fState != kConnLoggedIn && fSession) {
        uint32_t v = fSession->ServerVersion();
        if (v) return v;
    }
    return static_cast<uint16_t>(int16_t(ZPLoad16(fLoginReply + 22)));
}

ZPErr CMGConnObject::GetServerAddressText(std::string* text) {
    text->clear();
    if (!fSession) return 1027;
    char address[1024];
    ZPErr rc = fSession->ServerAddressText(address, sizeof address);
    if (rc) return rc;
    *text = address;
    return text->empty() ? 1027 : 0;
}

void CMGConnObject::NoteObjID(int32_t id) {
    if (id != 32765) fLastObjID = id;
}

// ---- connect --------------------------------------------------------------------------------------

ZPErr CMGConnObject::Connect() { return ConnectEx(ConOpts.hasToken ? 4 : 0, nullptr, nullptr, nullptr); }

ZPErr CMGConnObject::ConnectEx(int32_t authMethod, const char* t1, const char* t2, const char* t3) {
    ZPErr err = 0;
    if (fSession) err = kConnErrSessionExists;
    else if (fClientKind <= 0 || ConOpts.settings.empty() || ConOpts.profile.empty()) err = kConnErrNoConnType;
    if (!err) {
        fAuthMethod = authMethod;
        fHead = fTail = 0;
        fAttemptsLeft = ConOpts.reconnectAttempts;
        const char* texts[3] = {t1, t2, t3};
        try {
            for (int i = 0; i < 3; i++) {
                fHasConnText[i] = texts[i] != nullptr;
                fConnText[i] = texts[i] ? texts[i] : "";
            }
        } catch (const std::bad_alloc&) {
            err = kConnErrNoMemory;
        }
    }
    if (!err) {
        err = OpenSession();
        if (err && !fResuming) Disconnect(false);
    }
    if (err) {
        if (fResuming) {
            fResuming = false;
            HandleResume(err);
        } else {
            ConOpts.lastError = err;
            HandleConnectError(err);
        }
    }
    return err;
}

ZPErr CMGConnObject::OpenSession() {
    uint8_t discard;
    (void)MGPRandomBytes(&discard, 1);
    if (!fResuming) DropServObjects(fDropOnConnect);
    Trace(4, "MGPOpen ConOpts.pDocCfg:'%s'\nConnConfig '%s'", ConOpts.settings.c_str(), ConOpts.profile.c_str());
    if (!gOpener) gOpener = DefaultMGPSessionOpener();
    if (!gOpener) return kConnErrNoConnType;
    CMGPSessionLink* session = nullptr;
    ZPErr err = gOpener(&session, ConOpts.connType, ConOpts.profile.c_str(), ConOpts.settings.c_str(),
                        ConOpts.script.c_str(), ConOpts.script2.c_str(), ConOpts.fourth.c_str(), fLinkWaitProc);
    if (err == 0 && session) {
        fSession = session;
        fState = kConnOpening;
        ReportProgress(kConnOpening, 1, fAttemptsLeft, -1, nullptr);
    } else if (err == 0) {
        err = kConnErrLost;
    }
    return err;
}

bool CMGConnObject::ScheduleReconnect() {
    if (fAttemptsLeft <= 0) return false;
    fAttemptsLeft--;
    fState = kConnReconnectWait;
    fReconnectDeadline = int32_t(uint32_t(NowTicks()) + uint32_t(ConOpts.reconnectDelay) * 60u);
    fLastSeconds = -2;
    return true;
}

void CMGConnObject::PollConnect() {
    ZPErr failure = 0;
    bool failed = false, retriable = false;
    if (fState == kConnOpening) {
        if (!fSession) {
            failed = true;
        } else {
            uint32_t flags = 0;
            tMGPStatusRec st;
            ZPErr rc = fSession->Poll();
            if (!rc) rc = fSession->Status(&flags, &st);
            if (rc) {
                failed = true;
                failure = rc;
            } else {
                if (st.progress != fLastProgress) {
                    fLastProgress = st.progress;
                    memcpy(fLastStatusText, st.text, sizeof fLastStatusText);
                    ReportProgress(kConnOpening, st.progress, fAttemptsLeft, -1, st.text);
                }
                if (flags & kMGPStatConnected) {
                    uint32_t version = fSession->ServerVersion();
                    uint8_t enc[256];
                    ConnProfileString(ConOpts.profile.c_str(), "MGPNEWENC", enc, 255);
                    bool negotiationOff = enc[0] == 1 && enc[1] == '0';
                    if (version < 5910) {
                        SendLogin();
                    } else if (version < 10174 || negotiationOff) {
                        fState = kConnAuthentication;
                    } else {
                        fState = kConnKeyNegotiation;
                        ReportProgress(kConnKeyNegotiation, fLastProgress, fAttemptsLeft, -1, "");
                    }
                } else if (flags & kMGPStatFailed) {
                    failed = true;
                    retriable = true;
                    switch (st.progress) {
                    case 10: failure = 4006; break;
                    case 11: failure = 4008; break;
                    case 12: failure = 4007; break;
                    case 13: failure = 4044; break;
                    default: failure = 4009;
                    }
                }
            }
        }
    } else if (fState == kConnReconnectWait) {
        int32_t seconds = ZPCountDistance32(uint32_t(NowTicks()), uint32_t(fReconnectDeadline)) / 60;
        if (seconds != fLastSeconds) {
            fLastSeconds = seconds;
            ReportProgress(kConnReconnectWait, 24, fAttemptsLeft, seconds, nullptr);
        }
        if (seconds <= 0) {
            ZPErr rc = OpenSession();
            if (rc) {
                failed = true;
                failure = rc;
            }
        }
    }
    if (!failed) {
        if (!ZPUserAbort()) return;
        failed = true;
        failure = 0;
    }
    fFailureCode = failure;
    Disconnect(false);
    if (retriable && ScheduleReconnect()) return;
    if (failure) {
        ConOpts.lastError = failure;
        HandleConnectError(failure);
    }
}

ZPErr CMGConnObject::Poll(uint32_t flags) {
    // Counted as busy unless it ends at the quiet look below.
    gRoundBusy++;
    if ((fLastObjID > 32000 && fHead == fTail) || fLastObjID > 32500) {
        HandleWrappingObjIDs();
        fLastObjID = 0;
        if (fDisposeRequested) return 0;
    }
    if (fState == kConnFailed) return kConnErrLost;
    if ((flags & 1) && fState != kConnLoggedIn) PollConnect();
    if (fServiceCount > 0) {
        if (gIdleCountdown-- <= 0) {
            gIdleCountdown = gIdleInterval;
            IdlePass();
        }
    }
    if (fPendingCloses > 0 || fTimedCloses > fLingerLimit ||
        (fTimedCloses > 0 && ZPCountReached32(uint32_t(NowTicks()), uint32_t(fEarliestDeadline)))) {
        ZPErr rc = ClosePass();
        if (rc) return rc;
    }
    if ((flags & 2) && (fState == kConnLoggedIn || fState == kConnKeyNegotiation ||
                        fState == kConnAuthentication || fState == kConnLoginSent)) {
        // An idle logged-in connection, or one that holds its login challenge for a login still to
        // come, costs a look at a few fields, not a read from its socket.
        if ((fState == kConnLoggedIn || fChallengeHeld) && fReceiveBlock <= 0 && fSession && fSession->Quiet()) {
            if (fServiceCount <= 0 && fPendingCloses <= 0) gRoundBusy--;
            return 0;
        }
        return MGPReceive();
    }
    return 0;
}

void CMGConnObject::DropServObjects(bool drop) {
    RegistryPass pass(fRegistry);
    for (CMGServObject* o : pass) {
        if (!HasServObject(o)) continue;
        if (o->fConn && IsValidConnObject(o->fConn) && o->fConn->fState == kConnLoggedIn && o->ObjID != -1) {
            o->ClosingNotice(2);
            o->SendObjClose();
        }
        if (drop) {
            if (o->fConn) RemoveServObject(o);
            else o->Release();
        } else if (o->ObjID >= 0) {
            o->ObjID = -1;
        }
    }
}

// One step of a wait for the server during a disconnect (its logout answer, its acknowledgements,
// the end of its stream): a task sleeps until the link's socket has news, bounded so that a
// link without a socket of its own (or a missed event) is still looked at every few
// milliseconds; off the kernel the caller's idle procedure runs, as in every other wait.
void CMGConnObject::AwaitLinkProgress() {
    constexpr uint32_t kDisconnectStepMicros = 2000;
    if (fSession && ZPTaskCurrent()) fSession->WaitInput(kDisconnectStepMicros, nullptr, 0);
    else if (fIdleProc) fIdleProc();
}

void CMGConnObject::Disconnect(bool noWait) {
    if (fDisconnecting) return;
    fDisconnecting = true;
    if (fServiceCount > 0) {
        RegistryPass pass(fRegistry);
        for (CMGServObject* o : pass)
            if (HasServObject(o)) o->DisconnectNotice();
    }
    DropServObjects(fSuspending ? false : fDropOnDisconnect);
    if (fState == kConnLoggedIn && fSession) {
        uint8_t rec[kMGPRecvRecord] = {0};
        SendVia(fSession, 5, rec, false);
        uint64_t end = ZPTickCount() + 300;
        while (fState == kConnLoggedIn && ZPTickCount() < end) {
            MGPReceive();
            if (fState != kConnLoggedIn) break;
            AwaitLinkProgress();
            if (ZPUserAbort()) break;
        }
    }
    fState = kConnClosed;
    fChallengeHeld = false;
    FailPendingReplies(kConnErrLost);
    if (fSession) {
        if (fSession->Close() == 0 && !noWait) {
            uint64_t end = ZPTickCount() + 600;
            for (;;) {
                uint32_t flags = 0;
                if (fSession->Poll() || fSession->Status(&flags, nullptr)) break;
                if (!(flags & kMGPStatConnected)) break;
                AwaitLinkProgress();
                if (ZPUserAbort()) break;
                if (ZPTickCount() >= end) break;
            }
        }
        delete fSession;
        fSession = nullptr;
    }
    fLastProgress = -1;
    fDisconnecting = false;
    ReportProgress(fState, 0, -1, -1, fLastStatusText);
    HandleDisconnected();
}

ZPErr CMGConnObject::Suspend(const uint8_t* loginReply) {
    if (fState == kConnLoggedIn) {
        fSuspending = true;
        Disconnect(false);
        fSuspending = false;
    } else if (loginReply) {
        memcpy(fLoginReply, loginReply, sizeof fLoginReply);
    } else {
        return kConnErrNotLoggedIn;
    }
    fState = kConnSuspended;
    return 0;
}

ZPErr CMGConnObject::Resume(bool force) {
    if (fState != kConnSuspended && !force) return kConnErrNotLoggedIn;
    fResuming = true;
    return ConnectEx(fAuthMethod, nullptr, nullptr, nullptr);
}

// ---- sending --------------------------------------------------------------------------------------

ZPErr CMGConnObject::Send(int cls, uint8_t* record, bool replyForm) {
    ZPErr err;
    if (replyForm || fState == kConnLoggedIn || fState == kConnKeyNegotiation || fState == kConnAuthentication)
        err = fSession ? fSession->Send(cls, record, replyForm) : kConnErrNoSession;
    else
        err = kConnErrNotLoggedIn;
    if (err) ReportError(0, err, kEmptyText);
    else if (cls == 9 && !replyForm) fUpdatesSent++;
    return err;
}

ZPErr CMGConnObject::SendIndexed(int cls, uint8_t* record, int length, bool replyForm) {
    if (!replyForm && fState != kConnLoggedIn) return kConnErrNotLoggedIn;
    return fSession ? fSession->SendLength(cls, record, length, replyForm) : kConnErrNoSession;
}

ZPErr CMGConnObject::SendVia(CMGPSessionLink* session, int cls, uint8_t* record, bool replyForm) {
    return session ? session->Send(cls, record, replyForm) : kConnErrNoSession;
}

ZPErr CMGConnObject::SendIndexedVia(CMGPSessionLink* session, int cls, uint8_t* record, int length, bool replyForm) {
    return session ? session->SendLength(cls, record, length, replyForm) : kConnErrNoSession;
}

void CMGConnObject::PushEntry(CMGSendReply* object, int cls, int extra1, int extra2, bool atHead) {
    int cap = static_cast<int>(fRing.size());
    if (cap == 0) {
        // No ring at all: the request cannot be tracked; fail it rather than lose it.
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(static_cast<int16_t>(kConnErrNoMemory)));
        object->RequestFail(cls, rec);
        return;
    }
    int slot;
    if (atHead) {
        fHead = fHead == 0 ? cap - 1 : fHead - 1;
        slot = fHead;
    } else {
        slot = fTail;
        fTail = fTail + 1 == cap ? 0 : fTail + 1;
    }
    tPendingEntry& e = fRing[slot];
    e.object = object;
    e.classes[0] = cls;
    e.classes[1] = extra1;
    e.classes[2] = extra2;
    e.count = static_cast<int16_t>(1 + (extra1 != 0) + (extra2 != 0));
    // Compact the extra classes so the first count entries are the valid ones.
    if (!extra1 && extra2) {
        e.classes[1] = extra2;
        e.classes[2] = 0;
    }
    object->fPendingReplies++;
    object->AddRef();
    if (fTail == fHead) {
        std::vector<tPendingEntry> grown;
        try {
            grown.resize(static_cast<size_t>(cap) + 16);
        } catch (const std::bad_alloc&) {
            // Cannot grow: take the entry just added back out and fail it at once.
            if (atHead) {
                fHead = fHead + 1 == cap ? 0 : fHead + 1;
            } else {
                fTail = fTail == 0 ? cap - 1 : fTail - 1;
            }
            fRing[slot] = tPendingEntry();
            object->fPendingReplies--;
            uint8_t rec[kMGPRecvRecord] = {0};
            ZPStore16(rec, uint16_t(static_cast<int16_t>(kConnErrNoMemory)));
            object->RequestFail(cls, rec);
            object->Release();
            return;
        }
        int n = 0;
        for (int i = fHead; i < cap; i++) grown[n++] = fRing[i];
        for (int i = 0; i < fTail; i++) grown[n++] = fRing[i];
        fRing.swap(grown);
        fHead = 0;
        fTail = cap;
    }
}

void CMGConnObject::SendRequest(CMGSendReply* object, uint8_t* record, int cls, int extra1, int extra2) {
    if (fState != kConnLoggedIn || !IsRequestClass(cls)) {
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(static_cast<int16_t>(fState != kConnLoggedIn ? kConnErrNotLoggedIn : kConnErrNoReplyClass)));
        object->RequestFail(cls, rec);
        return;
    }
    if (fPendingCloses > 0) SendQueuedCloses(object);
    Send(cls, record, false);
    PushEntry(object, cls, extra1, extra2, false);
}

// The closes a session queued go out before its next request. The server then sees objects closed
// in the order the session let them go: an open of a folder just closed gets a fresh object, not
// the answer that it is still open under a number the session no longer knows (which failed the
// open whenever the periodic pass that sends queued closes had not run in between).
void CMGConnObject::SendQueuedCloses(CMGSendReply* requester) {
    // A close can queue another (an object's child goes with it), so each round looks from the start.
    for (int32_t guard = fRegistryCount + fPendingCloses; guard > 0 && fPendingCloses > 0; guard--) {
        CMGServObject* queued = nullptr;
        for (CMGServObject* o = fRegistry; o && !queued; o = o->fNext)
            if (o->fClosePriority > 0 && o->fCloseDeadline == 0 && static_cast<CMGSendReply*>(o) != requester)
                queued = o;
        if (!queued) return;
        PendingCloseDone();
        RemoveServObject(queued);
    }
}

void CMGConnObject::SendRequestFirst(CMGSendReply* object, int cls, int extra1, int extra2) {
    PushEntry(object, cls, extra1, extra2, true);
}

tPendingEntry* CMGConnObject::LastPendingEntry() {
    if (fRing.empty()) return nullptr;
    int i = fTail == 0 ? static_cast<int>(fRing.size()) - 1 : fTail - 1;
    return &fRing[i];
}

void CMGConnObject::CancelPendingReplies(CMGSendReply* object) {
    for (auto& e : fRing) {
        if (e.object == object) {
            e.object = nullptr;
            object->fPendingReplies--;
            object->Release();
        }
    }
}

void CMGConnObject::FailPendingReplies(ZPErr code) {
    while (fHead != fTail && !fRing.empty()) {
        tPendingEntry e = fRing[fHead];
        fRing[fHead] = tPendingEntry();
        fHead = fHead + 1 == static_cast<int>(fRing.size()) ? 0 : fHead + 1;
        if (e.object) {
            uint8_t rec[kMGPRecvRecord] = {0};
            ZPStore16(rec, uint16_t(static_cast<int16_t>(code)));
            e.object->RequestFail(e.classes[0], rec);
            e.object->fPendingReplies--;
            e.object->Release();
        }
    }
}

bool CMGConnObject::MatchPendingReply(int cls, uint8_t* record) {
    if (fHead == fTail || fRing.empty()) return false;
    tPendingEntry& head = fRing[fHead];
    bool match = false;
    for (int i = 0; i < head.count && i < 3; i++)
        if (head.classes[i] == cls) match = true;
    if (!match) return false;
    tPendingEntry e = head;
    head = tPendingEntry();
    fHead = fHead + 1 == static_cast<int>(fRing.size()) ? 0 : fHead + 1;
    if (e.object) {
        e.object->HandleReply(cls, record);
        e.object->fPendingReplies--;
        e.object->Release();
    } else if (cls == 7 || cls == 63 || cls == 68) {
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(int16_t(ZPLoad16(record + (cls == 7 ? 4 : 12)))));
        rec[2] = 1;
        SendVia(fSession, 12, rec, false);
    }
    return true;
}

ZPErr CMGConnObject::WaitForMGPBuffer() {
    for (;;) {
        if (!fSession || fDisposeRequested) {
            fState = kConnFailed;
            return kConnErrLost;
        }
        uint32_t flags = 0;
        ZPErr rc = fSession->Status(&flags, nullptr);
        if (rc) {
            Trace(5, "WaitForMGPBuffer::MGPStatus rc:%d", static_cast<int>(rc));
            return rc;
        }
        if (!(flags & kMGPStatConnected)) {
            fState = kConnFailed;
            return kConnErrLost;
        }
        if (flags & kMGPStatFailed) {
            Trace(5, "WaitForMGPBuffer::mgpConnFailed");
            fState = kConnFailed;
            return kConnErrLost;
        }
        if (flags & kMGPStatMaySend) return 0;
        if (fIdleProc) fIdleProc();
        rc = MGPReceive();
        if (rc) {
            Trace(5, "WaitForMGPBuffer::PollMGP rc:%d", static_cast<int>(rc));
            fState = kConnFailed;
            return kConnErrLost;
        }
    }
}

ZPErr CMGConnObject::CloseWithNotice(CMGServObject* object) {
    if (fAwaitedCloseID != -1) return kConnErrNoReplyClass;
    fAwaitedCloseID = object->ObjID;
    object->SendObjClose();
    return 0;
}

// ---- registry -------------------------------------------------------------------------------------

void CMGConnObject::AddServObject(CMGServObject* object) {
    object->AddRef();
    object->fPrev = nullptr;
    object->fNext = fRegistry;
    if (fRegistry) fRegistry->fPrev = object;
    fRegistry = object;
    fRegistryCount++;
}

bool CMGConnObject::HasServObject(CMGServObject* object) {
    for (CMGServObject* o = fRegistry; o; o = o->fNext)
        if (o == object) return true;
    return false;
}

bool CMGConnObject::RemoveServObject(CMGServObject* object) {
    bool registered = HasServObject(object);
    if (registered) {
        if (object->fPrev) object->fPrev->fNext = object->fNext;
        else fRegistry = object->fNext;
        if (object->fNext) object->fNext->fPrev = object->fPrev;
        object->fNext = object->fPrev = nullptr;
        fRegistryCount--;
    }
    if (object->fPendingReplies > 0) CancelPendingReplies(object);
    if (registered) object->Release();
    return registered;
}

int32_t CMGConnObject::ForEachServObject(int (*proc)(CMGServObject* object, void* data), void* data) {
    int32_t calls = 0;
    for (CMGServObject* o = fRegistry; o;) {
        CMGServObject* next = o->fNext;
        calls++;
        if (proc(o, data) == 1) break;
        // A callback may unregister the successor; stop rather than follow a stale link.
        if (next && !HasServObject(next)) break;
        o = next;
    }
    return calls;
}

CMGServObject* CMGConnObject::MoveServObjectToFront(CMGServObject* object) {
    if (!HasServObject(object)) return nullptr;
    if (fRegistry == object) return object;
    if (object->fPrev) object->fPrev->fNext = object->fNext;
    if (object->fNext) object->fNext->fPrev = object->fPrev;
    object->fPrev = nullptr;
    object->fNext = fRegistry;
    fRegistry->fPrev = object;
    fRegistry = object;
    return object;
}

int32_t CMGConnObject::DeliverObjData(CMGServObject* object, uint8_t* record) {
    if (!object) return -1;
    object->HandleObjData(record);
    return 0;
}

void CMGConnObject::SetClientData(void** data, ClientDataDisposer dispose) {
    DisposeClientData();
    fClientData = data ? *data : nullptr;
    if (data) *data = nullptr;
    fClientDataDisposer = dispose;
}

void* CMGConnObject::TakeClientData() {
    void* data = fClientData;
    fClientData = nullptr;
    fClientDataDisposer = nullptr;
    return data;
}

void CMGConnObject::DisposeClientData() {
    if (fClientDataDisposer) {
        ClientDataDisposer dispose = fClientDataDisposer;
        fClientDataDisposer = nullptr;
        dispose(&fClientData, this);
    }
    ZPDisposePtrAndClear(fClientData);
}

CMGServObject* CMGConnObject::FindServObject(int32_t id) {
    if (id == 0) id = int16_t(ZPLoad16(fLoginReply + 2));
    for (CMGServObject* o = fRegistry; o; o = o->fNext)
        if (o->ObjID == id) return o;
    return nullptr;
}

void CMGConnObject::AddTimedClose(int32_t deadline) {
    fTimedCloses++;
    if (fEarliestDeadline == 0 || ZPCountBefore32(uint32_t(deadline), uint32_t(fEarliestDeadline)))
        fEarliestDeadline = deadline;
    WakeConnectionRound();
}

ZPErr CMGConnObject::ClosePass() {
    int32_t earliest = 0;
    {
        RegistryPass pass(fRegistry);
        for (CMGServObject* o : pass) {
            if (!HasServObject(o)) continue;
            if (o->IsCloseDue()) {
                if (o->GetCloseDeadline()) TimedCloseDone();
                else PendingCloseDone();
                RemoveServObject(o);
            } else if (o->fClosePriority > 0 && o->fCloseDeadline != 0) {
                if (!earliest || TicksBefore(o->fCloseDeadline, earliest)) earliest = o->fCloseDeadline;
            }
        }
    }
    if (fTimedCloses > fLingerLimit) {
        CMGServObject* pick = nullptr;
        for (CMGServObject* o = fRegistry; o; o = o->fNext) {
            if (o->fClosePriority <= 0) continue;
            if (!pick || o->fClosePriority < pick->fClosePriority ||
                (o->fClosePriority == pick->fClosePriority && TicksBefore(o->fCloseDeadline, pick->fCloseDeadline)))
                pick = o;
        }
        if (pick) {
            TimedCloseDone();
            RemoveServObject(pick);
            earliest = 0;
            for (CMGServObject* o = fRegistry; o; o = o->fNext)
                if (o->fClosePriority > 0 && o->fCloseDeadline != 0 &&
                    (!earliest || TicksBefore(o->fCloseDeadline, earliest)))
                    earliest = o->fCloseDeadline;
        }
    }
    if (earliest) fEarliestDeadline = earliest;
    return 0;
}

void CMGConnObject::IdlePass() {
    for (CMGServObject* o = fRegistry; o; o = o->fNext) {
        if (o->WantsPeriodicTask()) {
            if (o->ObjID == -2) {
                if (o->fConn) RemoveServObject(o);
                else o->Release();
            } else {
                o->PeriodicTask();
            }
            return;
        }
    }
}

// ---- receiving ------------------------------------------------------------------------------------

void CMGPSessionLink::WaitInput(uint32_t micros, const int64_t* also, int alsoCount) {
    gSocketMonitor.Wait(also, also ? alsoCount : 0, micros);
}

void CMGConnObject::WaitInput(uint32_t micros, const int64_t* also, int alsoCount) {
    if (fSession)
        fSession->WaitInput(micros, also, alsoCount);
    else
        gSocketMonitor.Wait(also, also ? alsoCount : 0, micros);
}

ZPErr CMGConnObject::MGPReceive() {
    if (fReceiveBlock > 0) {
        Trace(5, "MGPReceive blocked. ");
        return fSession ? fSession->Poll() : -1;
    }
    switch (fState) {
    case kConnClosed: return kConnErrNotLoggedIn;
    case kConnFailed: return kConnErrLost;
    case kConnLoggedIn: case kConnKeyNegotiation: case kConnAuthentication: case kConnLoginSent: break;
    default: return 0;
    }
    ZPErr result = 0;
    for (int i = 0; i < fMessagesPerReceive; i++) {
        if (!fSession) return -1;
        int cls = 0;
        bool replyForm = false;
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        ZPErr rc = fSession->Receive(&cls, rec, &replyForm);
        // The server's end of stream, once everything before it was taken, is the end of the
        // login: an idle pooled connection is let go at once, not at the link's next status
        // check, while the round looks at it again and again.
        if (rc == 0 && cls == 0 && !fSession->InputEnded()) return 0;
        if (rc == 0 && cls == 0) rc = kConnErrLost;
        if (rc) {
            ZPStore16(rec, uint16_t(static_cast<int16_t>(rc)));
            fState = rc == kConnErrNotLoggedIn ? kConnClosed : kConnFailed;
            while (fHead != fTail) {
                tPendingEntry e = fRing[fHead];
                fRing[fHead] = tPendingEntry();
                fHead = fHead + 1 == static_cast<int>(fRing.size()) ? 0 : fHead + 1;
                if (e.object) {
                    e.object->RequestFail(e.classes[0], rec);
                    e.object->fPendingReplies--;
                    e.object->Release();
                }
            }
            ConOpts.lastError = rc;
            HandleConnectError(rc);
            return static_cast<int16_t>(rc);
        }
        if (!replyForm) {
            RouteServerRequest(cls, rec);
            return 0;
        }
        result = MGPReply(cls, rec);
        if (result != 0 || cls == 5 || fReceiveBlock > 0) break;
    }
    return result;
}

void CMGConnObject::RouteServerRequest(int cls, uint8_t* record) {
    if (cls == 7 || cls == 11 || cls == 12 || cls == 22 || cls == 63) {
        int16_t id = int16_t(ZPLoad16(record));
        if (id >= 0) {
            if (CMGServObject* o = FindServObject(id)) {
                o->HandleRequest(cls, record);
                return;
            }
        }
    }
    HandleServerRequest(cls, record);
}

ZPErr CMGConnObject::ErrorExit(uint8_t* record, const uint8_t* message) {
    ZPErr code = int16_t(ZPLoad16(record));
    if (code == kConnErrNotLoggedIn) fState = kConnClosed;
    ReportError(0, code, message ? message : kEmptyText);
    return code;
}

void CMGConnObject::HandleUnsolicitedOpen(uint8_t* record) {
    Trace(3, "Unsolicited open not handled");
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(int16_t(ZPLoad16(record + 4))));
    rec[2] = 1;
    SendVia(fSession, 12, rec, false);
}

void CMGConnObject::HandleUnsolicitedOpenEx(uint8_t* record) {
    Trace(3, "Unsolicited open not handled");
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(int16_t(ZPLoad16(record + 12))));
    rec[2] = 1;
    SendVia(fSession, 12, rec, false);
}

void CMGConnObject::HandleUnsolicitedDownload(uint8_t* record) {
    Trace(3, "Unsolicited Download not handled");
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(int16_t(ZPLoad16(record + 2))));
    rec[2] = 1;
    SendVia(fSession, 12, rec, false);
}

namespace {
bool IsUnsolicitedObjectData(const uint8_t* record) {
    const uint8_t* p = record + 10;
    uint16_t id = ZPGetBE16(p), len;
    const uint8_t* data;
    if (id != 0) {
        len = ZPGetBE16(p + 2);
        data = p + 4;
    } else {
        id = ZPGetBE16(p + 2);
        uint32_t l = ZPGetBE32(p + 8);
        len = l > 0xFFFF ? 0 : static_cast<uint16_t>(l);
        data = p + 12;
    }
    return id == 2 && len == 18 && (data[2 + 7] & 0x80);
}
}  // namespace

ZPErr CMGConnObject::MGPReply(int cls, uint8_t* record) {
    switch (cls) {
    case 4:
        return HandleLoginReply(record);
    case 5:
        if (fState == kConnLoggedIn) {
            fState = kConnClosed;
            ZPStore16(fLoginReply + 22, uint16_t(0));
            HandleLogoff(record);
            Disconnect(false);
        }
        return 0;
    case 8: {
        if (MatchPendingReply(cls, record)) {
            HandleObjData(record);
            return 0;
        }
        int16_t id = int16_t(ZPLoad16(record));
        if (CMGServObject* o = FindServObject(id)) {
            o->HandleObjData(record);
            return 0;
        }
        if (id == -9) {
            CEncryptionServObject* enc = new (std::nothrow) CEncryptionServObject(this);
            if (!enc) {
                Disconnect(false);
                ZPStore16(record, uint16_t(static_cast<int16_t>(kConnErrNoMemory)));
                return ErrorExit(record, nullptr);
            }
            enc->ObjID = -9;
            enc->HandleObjData(record);
        } else if (id == -6) {
            int m = fAuthMethod;
            if (m == 0 || m == 3 || m == 8 || m == 10 || m == 12 || m == 13 || m == 19 || ConOpts.secondaryID) {
                uint32_t version = GetServerVersion();
                uint16_t cs = version >= 10534 ? kCPUTF8 : static_cast<uint16_t>(fClientCharset);
                CAuthServObject* auth = new (std::nothrow) CAuthServObject(this, fAuthMethod, cs, version);
                if (!auth) {
                    Disconnect(false);
                    ZPStore16(record, uint16_t(static_cast<int16_t>(kConnErrNoMemory)));
                    return ErrorExit(record, nullptr);
                }
                auth->ObjID = -6;
                auth->HandleObjData(record);
            } else {
                SendLogin();
            }
        } else {
            int16_t kind = int16_t(ZPLoad16(record + 2));
            if ((kind == 44 && IsUnsolicitedObjectData(record)) || (kind == 1 && (record[15] & 0x80)))
                HandleUnsolicitedObject(record);
        }
        HandleObjData(record);
        return 0;
    }
    case 9:
        if (int16_t(ZPLoad16(record + 2)) != -9) {
            const ZPErr code = int16_t(ZPLoad16(record));
            if (code && !fUpdateRefusal) fUpdateRefusal = code;
            return CodeTest(record);
        }
        [[fallthrough]];
    case 11:
        if (MatchPendingReply(cls, record)) return 0;
        [[fallthrough]];
    case 10:
    case 14: {
        if (CMGServObject* o = FindServObject(int16_t(ZPLoad16(record + 2)))) {
            o->HandleReply(cls, record);
            return 0;
        }
        return CodeTest(record);
    }
    case 12: {
        int16_t id = int16_t(ZPLoad16(record + 2));
        ZPErr code = int16_t(ZPLoad16(record));
        if (fAwaitedCloseID != -1 && id == fAwaitedCloseID) {
            fAwaitedCloseID = -1;
            HandleCloseNotice(id, code);
        }
        if (code == 1005) return 0;
        if (code == 0 && id > 0) {
            if (CMGServObject* o = FindServObject(id)) {
                o->ObjID = -1;
                if (o->fRemoveOnServerClose) RemoveServObject(o);
            }
        }
        return CodeTest(record);
    }
    case 18:
        return 0;
    case 19:
        if (MatchPendingReply(cls, record)) return 0;
        return CodeTest(record);
    case 38:
        HandleWarnLogoff(record);
        return 0;
    case 39: {
        uint16_t src = static_cast<uint16_t>(int16_t(ZPLoad16(fLoginReply + 32)));
        if (src == 0) src = 10000;
        if (record[0] > 100) record[0] = 100;
        CharsetConvertPString(record, 101, src, kCPUTF8);
        ReportError(0, 0, record);
        return 0;
    }
    case 54:
        HandleChangeNotice(record);
        return 0;
    default:
        break;
    }
    if (IsRequestClass(cls) && cls != 8 && cls != 11 && cls != 19 && cls != 61) {
        if (MatchPendingReply(cls, record)) return 0;
        switch (cls) {
        case 13: case 16: case 17: case 24: case 25: case 26: case 29: case 30: case 33: case 34: case 53: case 66:
            return CodeTest(record);
        case 15: {
            if (CMGServObject* o = FindServObject(int16_t(ZPLoad16(record + 2)))) {
                o->HandleReply(cls, record);
                return 0;
            }
            return CodeTest(record);
        }
        case 22: HandleUnsolicitedDownload(record); return 0;
        case 60: HandleUnsolicitedOpen(record); return 0;
        case 69: HandleUnsolicitedOpenEx(record); return 0;
        default: break;
        }
        if (int16_t(ZPLoad16(record)) == 0) ZPStore16(record, uint16_t(static_cast<int16_t>(kConnErrUnmatched)));
        char text[96];
        int n = snprintf(text, sizeof text, "MGPReply: %ld Head: %ld Tail: %ld", static_cast<long>(cls),
                         static_cast<long>(fHead), static_cast<long>(fTail));
        uint8_t msg[256];
        msg[0] = static_cast<uint8_t>(std::min(n, 255));
        memcpy(msg + 1, text, msg[0]);
        HandleUnmatchedReply(cls);
        return ErrorExit(record, msg);
    }
    return CodeTest(record);
}
