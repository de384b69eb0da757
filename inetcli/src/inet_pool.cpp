// The module set-up and the process-wide pool of client connections: sessions of the same user,
// service and site share one logged-in connection; a released connection stays until its idle
// deadline.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inet_internal.h"
#include "inetcli/inet_client.h"
#include "inetcli/stream_download.h"
#include "mgp/mgp_net.h"
#include "pool_internal.h"
#include "zp/zp_clock.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_sysinfo.h"

using namespace inetcli;

namespace {

std::vector<CICMGConnObject*> gPool;
int32_t gServiceCounts[32] = {0};
CResFile* gDocument = nullptr;
std::string gDocumentPath;
std::string gDocumentFolder;
std::string gProfile;
int32_t gConnType = 8;
int32_t gBurst = -1;
InetLogProc gLog = nullptr;
int32_t gHalfSessions = 50;
bool gThresholdOverridden = false;
// Files whose forks together pass this many bytes stream through a download's two buffers
// instead of being held whole in the object (the "SET_StreamThreshold" setting changes it).
constexpr uint64_t kInetDefaultStreamThreshold = 262144;
int32_t gReplyTimeout = 120;
// Half of the quietest server's idle limit that we know of (ten minutes).
int32_t gKeepAliveSeconds = 300;
constexpr int16_t kOwnBuild = 16210;
// Spare connections (InetClientSetSpareConnections). The rounds keep gSpareWant of them once
// logins come: the number set, more while logins take spares faster than the rounds make them
// (up to kSpareCeiling), one fewer for each that closes untaken. A login asks the next round for
// spares (gSpareTopUp, the number to make up to) and never makes one itself.
std::vector<CICMGConnObject*> gSpares;
int32_t gSpareTarget = 0;
int32_t gSpareWant = 0;
int32_t gSpareTopUp = 0;
constexpr int32_t kSpareCeiling = 16;
int32_t gSpareSeconds = 10;
// A spare this close to its end is left to close rather than given to a login.
constexpr uint64_t kSpareMarginTicks = 60;

int ServiceSlot(int16_t service) { return (service >= 0 && service < 32) ? service : 0; }

void Count(int16_t service, int delta) {
    int32_t& c = gServiceCounts[ServiceSlot(service)];
    c = std::max(0, c + delta);
}

void Logf(int level, const char* format, ...) ZP_PRINTF(2, 3);
void Logf(int level, const char* format, ...) {
    if (!gLog) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    gLog(level, "%s", text);
}

void CopyCounted(uint8_t* out, const char* text, size_t max) {
    size_t n = text ? std::min(strlen(text), max) : 0;
    out[0] = static_cast<uint8_t>(n);
    if (n) memcpy(out + 1, text, n);
    out[n + 1] = 0;
}

// Secrets are compared without an early exit.
bool SameSecret(const uint8_t* counted, const char* text) {
    size_t n = strlen(text);
    if (n != counted[0]) return false;
    return n == 0 || CRYPTO_memcmp(counted + 1, text, n) == 0;
}

bool SameSecret(const std::string& a, const char* b) {
    size_t n = strlen(b);
    return a.size() == n && (n == 0 || CRYPTO_memcmp(a.data(), b, n) == 0);
}

bool Given(const char* text) { return text && *text; }

void DiscardDocument() {
    delete gDocument;
    gDocument = nullptr;
    gDocumentPath.clear();
    gDocumentFolder.clear();
}

// Waits one pass of a login or match wait; the pass counter restarts when the state moves. The
// first passes only yield (what the last answer set going may finish without input: a connect on
// the loopback, a key computed here); after them each pass sleeps until the server's next answer
// arrives on the connection, bounded for a step that no input ends.
void LoginPass(CICMGConnObject* conn, int32_t passes) {
    if (passes < 3) ZPTaskYield();
    else if (passes < 100) conn->WaitInput(1000);
    else if (passes < 500) conn->WaitInput(static_cast<uint32_t>(passes / 100) * 1000);
    else conn->WaitInput(5000);
}

bool LoginInProgress(int32_t state) { return (state >= 2 && state <= 5) || state == 8 || state == 9; }

// Connection flags with bit 0x80 and the service index in the low five bits.
uint16_t PoolFlags(const InetLoginInfo* r) {
    return static_cast<uint16_t>(((r->flags | 0x80) & ~0x1F) | (r->service & 0x1F));
}

// A spare has no login to end: its link is closed without waiting for the server.
void Dispose(CICMGConnObject* conn) {
    conn->Disconnect(conn->fSpare);
    conn->fDisposeRequested = true;
    WakeConnectionRound();
}

void YieldOnce() { ZPTaskYield(); }
void LinkWait() { ZPTaskYield(); }

// ---- spares ----

bool SpareAlive(const CICMGConnObject* c) {
    return c->fSpare && !c->fDisposeRequested && !c->fDisconnecting &&
           (c->fState == kConnOpening || c->fState == kConnKeyNegotiation || c->fState == kConnAuthentication);
}

// A login that a spare can serve: a password (or digest) login, whose connection begins alike.
bool SpareEligible(const InetLoginInfo* r) {
    return gSpareTarget > 0 && gDocument && r->connectKind == 0 && !Given(r->credential);
}

int32_t SpareCount() {
    int32_t n = 0;
    for (CICMGConnObject* c : gSpares)
        if (SpareAlive(c)) n++;
    return n;
}

// Starts one more spare; the connection rounds carry it through the handshake and the key
// negotiation to the held challenge. False when none was started, or when the one started failed
// at once (a core server that is away refuses the connect at the first look): no more are worth
// starting now.
bool MakeSpare() {
    CICMGConnObject* conn = new (std::nothrow) CICMGConnObject(gBurst);
    if (!conn) return false;
    conn->fSpare = true;
    try {
        gSpares.push_back(conn);
    } catch (const std::bad_alloc&) {
        conn->fSpare = false;
        Dispose(conn);
        return false;
    }
    conn->fSpareUntil = ZPTickCount() + uint64_t(gSpareSeconds) * 60;
    ZPErr rc = conn->SetClientInfo(kOwnBuild, 0, 0x80, YieldOnce, LinkWait);
    if (rc == 0)
        rc = conn->LoadSettings(gDocument, gDocumentFolder.empty() ? nullptr : gDocumentFolder.c_str(),
                                gProfile.c_str(), gConnType);
    if (rc == 0) {
        conn->fCachedObjectLimit = 0;
        conn->fHoldChallenge = true;
        rc = conn->Connect();
    }
    if (rc) {
        Logf(2, "InetClient: spare connection not made (%d)", static_cast<int>(rc));
        Dispose(conn);
        conn->fSpare = false;
        return false;
    }
    Logf(5, "InetClient: spare connection %p started", static_cast<void*>(conn));
    // A connect on the near network is usually made at once: the handshake request leaves now
    // rather than at the next connection round; the server's answers wake the rounds that follow.
    conn->Poll(3);
    WakeConnectionRound();
    return IsValidConnObject(conn) && SpareAlive(conn);
}

// What a password login found of the spares: none, one on its way or one ready, or one that
// proved dead (the login is then made again on a new connection).
enum class SpareFound { kNone, kOnItsWay, kReady, kDead };

// The spare furthest on (its challenge held), else the oldest one still on its way; it leaves
// the spares. Null when none can serve.
CICMGConnObject* TakeSpare(SpareFound* found) {
    const uint64_t now = ZPTickCount();
    CICMGConnObject* best = nullptr;
    for (CICMGConnObject* c : gSpares) {
        if (!SpareAlive(c) || now + kSpareMarginTicks >= c->fSpareUntil) continue;
        if (!best || (c->fChallengeHeld && !best->fChallengeHeld)) best = c;
    }
    if (!best) return nullptr;
    gSpares.erase(std::find(gSpares.begin(), gSpares.end(), best));
    best->fSpare = false;
    *found = best->fChallengeHeld ? SpareFound::kReady : SpareFound::kOnItsWay;
    return best;
}

// What a password login tells the spares: it took one (ready with its challenge held, or still
// on its way) or found none. Logins that outrun the spares (one still on its way when taken, or
// none left while the rounds had yet to make the ones asked for) raise the number kept. The next
// round makes them: one after a login that found none (logins may be rare), up to the number
// kept after one that took a spare (logins come often).
void AskForSpares(SpareFound found) {
    if (gSpareTarget <= 0) return;
    // A dead spare says nothing of demand; the ones after it are made all the same.
    const bool took = found != SpareFound::kNone;
    const bool outrun = took ? found == SpareFound::kOnItsWay : gSpareTopUp > 0;
    if (outrun) gSpareWant = std::min(std::max(gSpareWant, gSpareTarget) + 1, kSpareCeiling);
    gSpareTopUp = took ? std::max(gSpareWant, gSpareTarget) : std::max(gSpareTopUp, 1);
    WakeConnectionRound();
}

// The rounds' part: the spares the logins asked for. A spare that fails at once ends the top-up
// until a later login asks again: while the server is away, each new one would fail alike.
void TendSpares() {
    if (gSpareTopUp <= 0) return;
    if (gSpareTarget <= 0 || !gDocument) {
        gSpareTopUp = 0;
        return;
    }
    const int32_t upTo = std::min(gSpareTopUp, std::max(gSpareWant, gSpareTarget));
    gSpareTopUp = 0;
    while (SpareCount() < upTo)
        if (!MakeSpare()) break;
}

void DropSpares() {
    gSpareTopUp = 0;
    std::vector<CICMGConnObject*> all;
    all.swap(gSpares);
    for (CICMGConnObject* c : all) {
        if (!IsValidConnObject(c)) continue;
        if (!c->fDisposeRequested && !c->HeadSession()) Dispose(c);
        c->fSpare = false;
    }
}

// Ends a connection that could not be made: the session lets go of it and it is disposed of.
ZPErr Abandon(CInetClient* session, CICMGConnObject* conn, ZPErr rc) {
    conn->DetachSession(session);
    session->DropConnection();
    Dispose(conn);
    return rc;
}

// An alternative credential replaces password and digest.
void TakeCredential(CICMGConnObject* conn, const char* credential) {
    conn->fCredential = credential;
    conn->ConOpts.token = credential;
    conn->ConOpts.hasToken = true;
    CopyCounted(conn->ConOpts.password, "", 27);
    CopyCounted(conn->ConOpts.credentialDigest, "", 128);
}

ZPErr StartLogin(CICMGConnObject* conn, const InetLoginInfo* r) {
    conn->fChallengeLogin = r->connectKind != 0;
    return r->connectKind == 0 ? conn->Connect() : conn->ConnectEx(r->connectKind, r->challenge, r->response, r->credential);
}

// A login that ended without a result: when the server could not be reached at all (refused
// connect, unreachable host, unknown name) that is what the caller hears, so that it can say the
// server was not found rather than that it refused the login.
ZPErr LoginEnded(const CICMGConnObject* conn) {
    if (conn->fFailureCode == kMGPErrUnreachable || conn->ConOpts.lastError == kMGPErrUnreachable)
        return kMGPErrUnreachable;
    return kConnErrLost;
}

// The wait of a new login; 0 once logged in.
ZPErr WaitForLogin(CICMGConnObject* conn) {
    ZPErr result = 0;
    int32_t passes = 0, lastState = conn->fState;
    uint64_t deadline = ZPTickCount() + uint64_t(gReplyTimeout) * 60;
    while (conn->fState != kConnLoggedIn && result == 0) {
        LoginPass(conn, passes++);
        CICMGConnObject* c = conn;
        if (!InetClientIsConnValid(&c)) return kConnErrLost;
        result = conn->Poll(3);
        if (conn->fState != lastState) {
            lastState = conn->fState;
            passes = 0;
        }
        if (result == kConnErrLost) result = LoginEnded(conn);
        if (conn->fState != kConnLoggedIn && !LoginInProgress(conn->fState) && result == 0) result = LoginEnded(conn);
        if (result == 0 && conn->fState != kConnLoggedIn && ZPTickCount() >= deadline) {
            Logf(1, "InetClient: no login answer from the server within %d s", gReplyTimeout);
            result = kConnErrLost;
        }
    }
    return result;
}

}  // namespace


namespace inetcli::pool {
void Enter(CICMGConnObject* conn) {
    try {
        gPool.push_back(conn);
    } catch (const std::bad_alloc&) {
    }
    Count(0, 1);
}
void SpareUntaken() { gSpareWant = std::max(gSpareTarget, gSpareWant - 1); }
void Leave(CICMGConnObject* conn) {
    auto it = std::find(gPool.begin(), gPool.end(), conn);
    if (it != gPool.end()) gPool.erase(it);
    auto sp = std::find(gSpares.begin(), gSpares.end(), conn);
    if (sp != gSpares.end()) gSpares.erase(sp);
    Count(conn->fService, -1);
}
}  // namespace inetcli::pool

// ---- set-up ----------------------------------------------------------------------------------------

bool InetClientConfigured() { return gDocument != nullptr; }

ZPErr InetClientInit(int32_t sessions, const char* path, int32_t burst, InetLogProc log, bool) {
    sessions = std::max(sessions, 1);
    // Spares were made with the settings of the load before; later logins make new ones.
    DropSpares();
    InstallStreamDownload();
    // A fixed size, not a share of the memory: a share of many gigabytes would hold a large
    // download whole in one block instead of streaming it through the two small buffers.
    if (!gThresholdOverridden) StreamThreshold = kInetDefaultStreamThreshold;
    gHalfSessions = sessions / 2;
    ZPErr result = 0;
    if (!path) {
        DiscardDocument();
    } else {
        if (gDocument && (!*path || strcasecmp(path, gDocumentPath.c_str()) != 0)) DiscardDocument();
        if (!gDocument && *path) {
            ZPInitResources();
            CRezFmt* doc = OpenResFile(path);
            if (!doc) return kInetErrBadDocument;
            std::string folder = path;
            size_t slash = folder.rfind('/');
            folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
            CICMGConnObject probe(-1);
            ZPErr rc = probe.LoadSettings(doc, folder.empty() ? nullptr : folder.c_str(), nullptr, 8);
            if (rc == 0 && probe.ConOpts.connType == 0) rc = kInetErrBadDocument;
            if (rc != 0) {
                delete doc;
                Dispose(&probe);
                probe.fDisposeRequested = false;
                return kInetErrBadDocument;
            }
            gDocument = doc;
            gDocumentPath = path;
            gDocumentFolder = folder;
            gProfile = probe.ConOpts.profile;
            gConnType = probe.ConOpts.connType;
        }
    }
    gBurst = burst;
    gLog = log;
    return result;
}

void InetClientEnd() {
    InetClientShutdownService(0);
    DiscardDocument();
    gProfile.clear();
}

uint64_t InetClientGetStreamThreshold() { return StreamThreshold; }

void InetClientSetStreamThreshold(uint64_t bytes) {
    gThresholdOverridden = bytes != 0;
    StreamThreshold = bytes ? bytes : kInetDefaultStreamThreshold;
}

int32_t InetClientServiceConnections(int16_t service) { return gServiceCounts[ServiceSlot(service)]; }
int32_t InetClientSessionCount() { return gHalfSessions * 2; }

int32_t InetClientSetReplyTimeout(int32_t seconds) {
    int32_t old = gReplyTimeout;
    gReplyTimeout = seconds > 0 ? seconds : 120;
    return old;
}
int32_t InetClientReplyTimeout() { return gReplyTimeout; }

int32_t InetClientSetKeepAlive(int32_t seconds) {
    int32_t old = gKeepAliveSeconds;
    gKeepAliveSeconds = std::max(seconds, 0);
    return old;
}
int32_t InetClientKeepAliveSeconds() { return gKeepAliveSeconds; }

std::vector<CICMGConnObject*> InetClientPoolConnections() {
    std::vector<CICMGConnObject*> v;
    for (CICMGConnObject* c : gPool)
        if (IsValidConnObject(c)) v.push_back(c);
    return v;
}

int32_t InetClientObjectChanged(uint32_t uniqueID) {
    if (uniqueID == 0) return 0;
    int32_t dropped = 0;
    for (CICMGConnObject* c : InetClientPoolConnections()) {
        for (CMGServObject* s = c->fRegistry; s; s = s->fNext) {
            auto* o = dynamic_cast<CInetObject*>(s);
            if (!o || o->ObjTag != kInetObjectTag || o->ObjID < 0 || o->ChangedAtServer) continue;
            if (uint32_t(MLItem::GetFieldLong(&o->fOwnItem, 49)) != uniqueID) continue;
            // No later open is answered from it; whoever holds it now reads on.
            o->ChangedAtServer = true;
            dropped++;
            Logf(5, "Object %d of conn obj %p changed at the server (UID %08x): no longer reused", int(o->ObjID),
                 static_cast<void*>(c), unsigned(uniqueID));
            // Kept open only for such answers: it goes at the server now.
            if (o->GetCloseDeadline() != 0) {
                o->CancelClose();
                o->QueueClose();
                WakeConnectionRound();
            }
        }
    }
    return dropped;
}

void InetClientShutdownService(int16_t service) {
    if (service == 0) DropSpares();
    if (service != 0 && InetClientServiceConnections(service) == 0) return;
    std::vector<CICMGConnObject*> all = InetClientPoolConnections();
    for (CICMGConnObject* c : all) {
        if (c->fPoolTag != kPoolTag || (service != 0 && c->fService != service)) continue;
        c->fFlaggedForDisconnect = true;
        if (!c->HeadSession() && !c->fDisposeRequested) Dispose(c);
    }
}

// ---- validity -------------------------------------------------------------------------------------------

bool InetClientIsConnValid(CICMGConnObject** conn) {
    if (*conn && (std::find(gPool.begin(), gPool.end(), *conn) != gPool.end() || IsValidConnObject(*conn)))
        return true;
    *conn = nullptr;
    return false;
}

bool InetClientConnUnusable(CICMGConnObject* conn) {
    return !conn || conn->fSpare || conn->fDisposeRequested || conn->fDisconnecting ||
           (conn->fPoolTag == kPoolTag && conn->fFlaggedForDisconnect);
}

// ---- matching ------------------------------------------------------------------------------------------

bool InetClientPoolMatch(const InetLoginInfo* r, CICMGConnObject* conn) {
    CICMGConnObject* c = conn;
    if (!r || !InetClientIsConnValid(&c)) return false;
    const bool verified = r->previousVerified && conn == r->previous;
    if (conn->fPoolTag != kPoolTag || InetClientConnUnusable(conn) || (!conn->fShareable && !verified)) return false;
    if (conn->fService != r->service || conn->fSite != r->site) return false;
    bool wantPublic = r->isPublic != 0;
    if (wantPublic != conn->fPublic) return false;
    if (!wantPublic && !verified) {
        // A user connection is shared only with a login that proves the same identity: the same
        // user name and at least one credential equal to the connection's. A ticket login names
        // no user: its ticket, a secret good for one login, is the identity.
        const bool ticketOnly = !Given(r->user) && Given(r->credential);
        if (!Given(r->user) && !ticketOnly) return false;
        const uint8_t* user = conn->ConOpts.userID;
        if (!ticketOnly && (user[0] != strlen(r->user) || memcmp(user + 1, r->user, user[0]) != 0)) return false;
        bool proven = false;
        if (Given(r->password)) {
            if (!SameSecret(conn->ConOpts.password, r->password)) return false;
            proven = true;
        }
        if (Given(r->digest)) {
            if (!SameSecret(conn->ConOpts.credentialDigest, r->digest)) return false;
            proven = true;
        }
        bool hasCredential = Given(r->credential);
        if (hasCredential != !conn->fCredential.empty()) return false;
        if (hasCredential) {
            if (!SameSecret(conn->fCredential, r->credential)) return false;
            proven = true;
        }
        if (!proven) return false;
    }
    int32_t passes = 0, last = conn->fState;
    while (LoginInProgress(conn->fState)) {
        LoginPass(conn, passes++);
        c = conn;
        if (!InetClientIsConnValid(&c)) return false;
        if (conn->fState != last) {
            last = conn->fState;
            passes = 0;
        }
    }
    return conn->fState == kConnLoggedIn;
}

CICMGConnObject* InetClientPoolFind(const InetLoginInfo* r) {
    std::vector<CICMGConnObject*> all = InetClientPoolConnections();
    for (CICMGConnObject* c : all) {
        CICMGConnObject* v = c;
        if (InetClientIsConnValid(&v) && InetClientPoolMatch(r, c)) return c;
    }
    return nullptr;
}

bool InetClientConnectionExists(const InetLoginInfo* r) { return InetClientPoolFind(r) != nullptr; }

// ---- connect -------------------------------------------------------------------------------------------

namespace {

// A login on a new connection, or on a spare (its settings loaded, its challenge held or still
// to come). *answered tells whether the server answered the login (accepted or refused).
ZPErr LoginOn(CInetClient* session, InetLoginInfo* r, CICMGConnObject* spare, SpareFound found, bool* answered) {
    *answered = false;
    Logf(4, "Configuring connection to Server");
    if (!gDocument) return kInetErrNoMemory;
    CICMGConnObject* conn = spare ? spare : new (std::nothrow) CICMGConnObject(gBurst);
    if (!conn) return kInetErrNoMemory;
    session->SetConnection(conn);
    auto fail = [&](ZPErr rc) {
        *answered = conn->fLoginError != 0;
        return Abandon(session, conn, rc);
    };
    uint16_t flags = PoolFlags(r);
    Count(0, -1);
    conn->fService = static_cast<int16_t>(r->service & 0x1F);
    Count(conn->fService, 1);
    ZPErr rc = conn->SetClientInfo(r->build ? r->build : kOwnBuild, static_cast<int16_t>(r->charset), flags,
                                   YieldOnce, LinkWait);
    if (rc) return fail(rc);
    if (!spare) {
        rc = conn->LoadSettings(gDocument, gDocumentFolder.empty() ? nullptr : gDocumentFolder.c_str(),
                                gProfile.c_str(), gConnType);
        if (rc) return fail(rc);
    }
    if (!(flags & 0x2000)) {
        if (r->gatewayCID) conn->ConOpts.secondaryID = static_cast<uint32_t>(r->gatewayCID);
        if (Given(r->user)) CopyCounted(conn->ConOpts.userID, r->user, 63);
        if (Given(r->credential)) {
            TakeCredential(conn, r->credential);
        } else if (Given(r->digest)) {
            CopyCounted(conn->ConOpts.credentialDigest, r->digest, 128);
            CopyCounted(conn->ConOpts.password, "", 27);
        } else if (Given(r->password)) {
            CopyCounted(conn->ConOpts.password, r->password, 27);
            CopyCounted(conn->ConOpts.credentialDigest, "", 128);
        }
        for (int i = 0; i < 4; i++) {
            if (r->loginTexts[i]) {
                conn->ConOpts.extra[i] = r->loginTexts[i];
                conn->ConOpts.hasExtra[i] = true;
            }
        }
    }
    const uint8_t* user = conn->ConOpts.userID;
    if (r->isPublic) {
        Logf(4, "New InetClient public connection to server as \"%.*s\" (conn %p)", user[0], user + 1,
             static_cast<void*>(conn));
        conn->fCachedObjectLimit = gHalfSessions;
    } else {
        Logf(4, "New InetClient user connection to server as \"%.*s\" (conn %p)", user[0], user + 1,
             static_cast<void*>(conn));
        conn->fCachedObjectLimit = 20;
    }
    conn->fLingerLimit = conn->fCachedObjectLimit;
    if (session->fLoginAddress[0]) CopyCounted(conn->ConOpts.loginAddress, session->fLoginAddress, 63);
    conn->fPublic = r->isPublic != 0;
    conn->fSite = r->site;
    if (spare) {
        Logf(4, "Login on a spare connection (conn %p)", static_cast<void*>(conn));
        rc = conn->AnswerHeldChallenge();
    } else {
        rc = StartLogin(conn, r);
    }
    if (rc) return fail(rc);
    conn->CreateSysProfileObject(session->fLog);
    // The next logins' spares are made by the rounds while this one waits for its answer.
    if (SpareEligible(r)) AskForSpares(found);
    rc = WaitForLogin(conn);
    if (rc == 0 && conn->fState != kConnLoggedIn) rc = conn->ConOpts.lastError ? conn->ConOpts.lastError : kConnErrLost;
    if (conn->fLoginError) rc = conn->fLoginError;
    if (rc) return fail(rc);
    *answered = true;
    if (conn->fPublic) conn->fClientFlags |= 0x2000;
    // A login proven by a challenge answer is never handed to another session: a replayed answer
    // must not reach a live login.
    conn->fShareable = r->shareMode != 1 && !conn->fChallengeLogin;
    if (r->sessionCID) {
        alignas(8) uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, -3);
        ZPStore16(rec + 2, 20);
        ZPStore16(rec + 10, 10);
        ZPPutBE16(rec + 12, 1007);
        ZPPutBE16(rec + 14, 6);
        ZPPutBE16(rec + 16, 14);
        ZPPutBE32(rec + 18, static_cast<uint32_t>(r->sessionCID));
        conn->Send(9, rec, false);
        Logf(4, "Sending mgpSessionCID to Server: %ld ", static_cast<long>(r->sessionCID));
    } else {
        Logf(4, "Not Sending mgpSessionCID to Server as is zero ");
    }
    conn->CreatePrefsObject(session->fLog);
    return 0;
}

ZPErr NewConnection(CInetClient* session, InetLoginInfo* r) {
    bool answered = false;
    SpareFound found = SpareFound::kNone;
    if (CICMGConnObject* spare = SpareEligible(r) ? TakeSpare(&found) : nullptr) {
        ZPErr rc = LoginOn(session, r, spare, found, &answered);
        // A spare that died before the server answered its login (closed by the server while it
        // waited, say) says nothing about the login: it is made again on a new connection.
        if (rc == 0 || answered || rc != kConnErrLost) return rc;
        Logf(2, "InetClient: spare connection lost before its login was answered; logging in anew");
        found = SpareFound::kDead;
    }
    return LoginOn(session, r, nullptr, found, &answered);
}

}  // namespace

ZPErr InetClientPoolConnect(CInetClient* session, InetLoginInfo* r) {
    if (!session || !r) return kInetErrNoMemory2;
    uint8_t data[12] = {0};
    CICMGConnObject* conn = nullptr;
    if (r->shareMode == 0) {
        if (r->connectKind == 1 || r->connectKind == 5 || r->connectKind == 6 || r->connectKind == 8)
            r->digest = r->response;
        if (r->previous && InetClientPoolMatch(r, r->previous)) conn = r->previous;
        else r->previous = nullptr;
        if (!conn) conn = InetClientPoolFind(r);
    }
    ZPErr result;
    if (conn) {
        const uint8_t* user = conn->ConOpts.userID;
        Logf(4, "Existing InetClient connection to server for \"%.*s\" activated (conn %p)", user[0], user + 1,
             static_cast<void*>(conn));
        conn->fIdleDeadline = 0;
        session->SetConnection(conn);
        result = 0;
    } else {
        result = NewConnection(session, r);
        data[6] = 1;
    }
    session->PostEvent(1, result, data);
    return result;
}

void InetClientPoolRelease(CInetClient* session, int disconnect, int32_t seconds) {
    std::vector<CICMGConnObject*> all = InetClientPoolConnections();
    for (CICMGConnObject* c : all) {
        if (session->Connection() && session->Connection() != c) continue;
        if (c->fPoolTag != kPoolTag || !c->DetachSession(session)) continue;
        if (disconnect == 1 || c->fFlaggedForDisconnect) {
            c->fFlaggedForDisconnect = true;
            if (!c->HeadSession()) {
                Logf(4, "InetClient conn obj %p disconnecting.", static_cast<void*>(c));
                Dispose(c);
            } else {
                Logf(4, "InetClient conn obj %p released, flagged for disconnect", static_cast<void*>(c));
            }
        } else if (seconds > 0) {
            Logf(4, "InetClient conn obj %p released (max idle %dsec).", static_cast<void*>(c), seconds);
            c->fIdleDeadline = c->GetServerClock() + static_cast<uint32_t>(seconds);
            WakeConnectionRound();  // the quiet round's sleep ends by the new deadline
        } else {
            Logf(4, "InetClient conn obj %p released", static_cast<void*>(c));
            c->fIdleDeadline = 0;
        }
        break;
    }
    if (session->Connection()) {
        Logf(4, "InetClient conn obj %p previously disposed", static_cast<void*>(session->Connection()));
        session->DropConnection();
    }
}

ZPErr InetClientConnectDirect(CInetClient* session, InetLoginInfo* r, MGPIdleProc yield, int16_t build) {
    if (!session || !r || !yield) return 1007;
    CICMGConnObject* conn = new (std::nothrow) CICMGConnObject(gBurst);
    if (!conn) return kInetErrNoMemory2;
    session->SetConnection(conn);
    auto fail = [&](ZPErr rc) { return Abandon(session, conn, rc); };
    ZPErr rc = conn->SetClientInfo(build, static_cast<int16_t>(r->charset), r->flags, yield, LinkWait);
    if (rc) return fail(rc);
    if (!gDocument || conn->LoadSettings(gDocument, nullptr, gProfile.c_str(), gConnType) != 0) {
        std::string profile = "PROXYPORT = 1080\r\nCONNTYPE = 8\r\nMGPENCRYPT = 1\r\nTCPRXBUF = 10000\r\nTCPREMPORT = " +
                              std::to_string(r->port) + "\r\n";
        std::string settings = std::string("USERID = \"NoName\"\r\nSERVER = \"") + (r->host ? r->host : "") + "\"\r\n";
        rc = conn->LoadSettingsText(settings.c_str(), profile.c_str(), 8);
        if (rc) return fail(rc);
    }
    if (Given(r->user)) CopyCounted(conn->ConOpts.userID, r->user, 63);
    if (Given(r->password)) {
        CopyCounted(conn->ConOpts.password, r->password, 27);
        CopyCounted(conn->ConOpts.credentialDigest, "", 128);
    }
    if (Given(r->credential)) {
        // Here the credential leaves the password as it is.
        uint8_t password[sizeof conn->ConOpts.password];
        memcpy(password, conn->ConOpts.password, sizeof password);
        TakeCredential(conn, r->credential);
        memcpy(conn->ConOpts.password, password, sizeof password);
        OPENSSL_cleanse(password, sizeof password);
        CopyCounted(conn->ConOpts.userID, "", 63);
    }
    conn->fCachedObjectLimit = 10;
    conn->fLingerLimit = 10;
    conn->fDropOnDisconnect = true;
    rc = StartLogin(conn, r);
    if (rc) return fail(rc);
    conn->CreateSysProfileObject(session->fLog);
    uint64_t deadline = ZPTickCount() + uint64_t(gReplyTimeout) * 60;
    while (conn->fState != kConnLoggedIn && rc == 0) {
        yield();
        rc = conn->Poll(3);
        if (rc == kConnErrLost) rc = LoginEnded(conn);
        if (rc == 0 && conn->fState != kConnLoggedIn && !(conn->fState >= 1 && conn->fState <= 5) && conn->fState != 9)
            rc = LoginEnded(conn);
        if (rc == 0 && conn->fState != kConnLoggedIn && ZPTickCount() >= deadline) rc = kConnErrLost;
    }
    if (conn->fLoginError) rc = conn->fLoginError;
    if (rc) return fail(rc);
    return 0;
}

// ---- spares ---------------------------------------------------------------------------------------------

int32_t InetClientSetSpareConnections(int32_t count) {
    int32_t old = gSpareTarget;
    gSpareTarget = std::clamp(count, 0, kSpareCeiling);
    gSpareWant = gSpareTarget;
    SetConnectionRoundHook(gSpareTarget > 0 ? TendSpares : nullptr);
    if (gSpareTarget == 0) DropSpares();
    return old;
}
int32_t InetClientSparesKept() { return gSpareTarget > 0 ? std::max(gSpareWant, gSpareTarget) : 0; }
int32_t InetClientSpareConnections() { return gSpareTarget; }

int32_t InetClientSetSpareSeconds(int32_t seconds) {
    int32_t old = gSpareSeconds;
    gSpareSeconds = seconds > 0 ? seconds : 10;
    return old;
}

int32_t InetClientSpareCount() { return SpareCount(); }

int32_t InetClientSparesReady() {
    int32_t n = 0;
    for (CICMGConnObject* c : gSpares)
        if (SpareAlive(c) && c->fChallengeHeld) n++;
    return n;
}
