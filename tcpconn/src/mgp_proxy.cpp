// The MGP proxy session and module state.
#include "tcpconn/mgp_proxy.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mgp/mgp_conn.h"
#include "module_log.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_tasklist.h"
#include "zp/cfg_fields.h"
#include "zp/zp_modlog.h"

namespace {

constexpr size_t kDefaultRing = 524288;
constexpr size_t kSendMax = 32768;
constexpr uint16_t kDefaultPort = 510;
// Longest idle wait of one pass: the timeout is checked at least this often.
constexpr uint32_t kIdleWaitMillis = 1000;

struct ProxyState {
    char target[256] = {0};
    uint16_t port = kDefaultPort;
    bool enabled = false;
    int32_t active = 0;
    int32_t timeoutOverride = 0;
};
ProxyState gP;

#define PLog ModuleLogOf<kLogMGPProxy>

bool Level(int n) { return gLogModules[kLogMGPProxy].level >= n; }

// "KEY = value" lines (CR or LF ended) of a settings or profile text.
std::string Lookup(const std::string& text, const char* key) {
    uint8_t out[257] = {0};
    int n = ConnProfileString(text.c_str(), key, out, 255);
    return n > 0 ? std::string(reinterpret_cast<const char*>(out + 1), size_t(out[0])) : std::string();
}

}  // namespace

ZPErr ProxyInit(const char* documentPath) {
    std::string path;
    if (documentPath)
        path = documentPath;
    else
        path = std::string(ZPProgramFolder() ? ZPProgramFolder() : ".") + "/zaruvevu.mg";
    ZPInitResources();
    CRezFmt* doc = OpenResFile(path.c_str());
    if (!doc) return 1072;
    std::string folder = path;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    ZPErr rc;
    std::string server, port;
    {
        auto probe = std::make_unique<CMGConnObject>();
        rc = probe->LoadSettings(doc, folder.empty() ? nullptr : folder.c_str(), nullptr, 8);
        if (rc == -1) rc = 1072;
        // The settings text names the server directly, or through the profile it points at.
        server = Lookup(probe->ConOpts.settings, "SERVER");
        if (server.empty()) server = Lookup(probe->ConOpts.profile, "SERVER");
        port = Lookup(probe->ConOpts.settings, "TCPREMPORT");
        if (port.empty()) port = Lookup(probe->ConOpts.profile, "TCPREMPORT");
    }
    delete doc;
    if (rc != 0 && server.empty()) return rc;
    long p = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    ProxySetTarget(server.c_str(), p > 0 && p < 65536 ? uint16_t(p) : kDefaultPort);
    return 0;
}

void ProxySetTarget(const char* server, uint16_t port) {
    std::snprintf(gP.target, sizeof gP.target, "%s", server ? server : "");
    gP.port = port ? port : kDefaultPort;
    gP.enabled = gP.target[0] != 0;
}

bool ProxyStop() {
    gP.enabled = false;
    return gP.active == 0;
}

int32_t ProxyActiveSessions() { return gP.active; }
const char* ProxyTarget() { return gP.target; }
uint16_t ProxyServerPort() { return gP.port; }
bool ProxyEnabled() { return gP.enabled; }
void ProxySetSessionTimeout(int32_t seconds) { gP.timeoutOverride = seconds; }

CInetSvc* NewMGPProxy() { return new (std::nothrow) CMGPProxy; }

CMGPProxy::CMGPProxy() {
    int32_t minutes = NetDefenceSetting(kCfgFormMain, kCfgProxyIdleMinutes, 2);
    if (minutes < 0) minutes = 2;
    sessionTimeout = gP.timeoutOverride > 0 ? gP.timeoutOverride : minutes * 60;
    uint32_t a = uint32_t(NetDefenceSetting(kCfgFormMain, kCfgProxyServerRing, 0));
    uint32_t b = uint32_t(NetDefenceSetting(kCfgFormMain, kCfgProxyClientRing, 0));
    toServer.SetSize(a ? a : kDefaultRing);
    toClient.SetSize(b ? b : kDefaultRing);
    ZPTimeoutInit(&idleTimer);
}

CMGPProxy::~CMGPProxy() {
    if (server) {
        server->Close(true, 0);
        delete server;
        server = nullptr;
    }
    if (connection) {
        connection->Close(true, 0);
        delete connection;
        connection = nullptr;
    }
}

uint64_t CMGPProxy::GetBytesTransferred() {
    return (server ? server->BytesReceived() : 0) + (connection ? connection->BytesReceived() : 0);
}

ZPErr CMGPProxy::RelayStep(CTCPConn* conn, CCircBuffer& readBuffer, CCircBuffer& sendBuffer, Side& side,
                           const Side& other, const char* name) {
    ZPErr result = 0;
    uint16_t ev = conn->PollEvents();
    if (ev & kTCPEventRead) {
        size_t room = 0;
        uint8_t* place = readBuffer.GetWritePtr(&room);
        if (place && room) {
            size_t n = room;
            ZPErr r = conn->ReadLarge(place, &n);
            if (r && r != kTCPErrNothingToRead) {
                PLog(3, "Error %d reading data from %s connection", int(r), name);
                n = 0;
                if (r == kTCPErrClosed || r == kTCPErrNoDriver) side.finished = true;
            } else if (r) {
                n = 0;
            }
            if (n) {
                moved_ = true;
                if (Level(9)) LogHexDump(LogTaskID(taskId.value), 9, &gLogModules[kLogMGPProxy], name, place, n);
                ZPTimeoutStartSecs(&idleTimer, uint64_t(sessionTimeout));
                if (!readBuffer.CommitWrite(n))
                    PLog(2, "Sanity error: failed to advance %s read buffer by %zu bytes (data avail %zu, space remaining %zu)",
                         name, n, readBuffer.DataAvail(), readBuffer.FreeSpace());
                PLog(7, "Read %zu bytes from %s connection (data avail %zu, space remaining %zu)", n, name,
                     readBuffer.DataAvail(), readBuffer.FreeSpace());
                if (Level(8)) readBuffer.Dump();
            }
        }
    }
    if ((ev & kTCPEventWrite) && side.inFlight) {
        if (!sendBuffer.CommitRead(side.inFlight))
            PLog(2, "Sanity error: failed to consume %zu bytes from %s send buffer (data avail %zu, space avail %zu)",
                 side.inFlight, name, sendBuffer.DataAvail(), sendBuffer.FreeSpace());
        PLog(7, "Send of %zu bytes on %s connection complete (data avail %zu, space remaining %zu)", side.inFlight,
             name, sendBuffer.DataAvail(), sendBuffer.FreeSpace());
        if (Level(8)) sendBuffer.Dump();
        side.inFlight = 0;
        moved_ = true;
        ZPTimeoutStartSecs(&idleTimer, uint64_t(sessionTimeout));
    }
    if (ev & kTCPEventClosed) {
        PLog(4, "Close received for %s connection", name);
        side.finished = true;
        moved_ = true;
        result = kTCPErrNoDriver;
    }
    if (result != 0 || side.inFlight) return result;
    if (sendBuffer.DataAvail()) {
        size_t n = kSendMax;
        uint8_t* p = sendBuffer.GetReadPtr(&n);
        if (p && n) {
            ZPErr r = conn->Send(p, uint32_t(n));
            if (r == 0) {
                side.inFlight = n;
                moved_ = true;
                PLog(7, "Initiated send of %zu bytes on %s connection", n, name);
                if (Level(8)) sendBuffer.Dump();
            } else {
                PLog(3, "Error %d attempting to send %zu bytes on %s connection", int(r), n, name);
                // The bytes stay and are offered again: hand them back.
                sendBuffer.UnhandRead(n);
            }
        }
    }
    if (!sendBuffer.DataAvail() && !side.inFlight && other.finished && !side.finished) {
        conn->Close(false, 1);
        side.finished = true;
        moved_ = true;
    }
    return result;
}

void CMGPProxy::Run(ZPTaskID handler) {
    taskId = handler;
    uint64_t me = handler.value;
    gP.active++;
    UpdateTaskEntry(me, 0, 0, "Begin MGP Proxy request");
    result_ = 0;
    if (connection)
        PLog(1, "Initiating MGP proxy connection from IP %s on port %u", connection->GetPeerIPText(),
             unsigned(connection->Port()));
    if (connection) {
        server = new (std::nothrow) CTCPConn;
        if (!server) {
            result_ = 1002;
        } else {
            ZPTimeoutStartSecs(&idleTimer, uint64_t(sessionTimeout));
            UpdateTaskEntry(me, 0, 0, "Connecting to server");
            ZPErr r = server->Connect(gP.target, gP.port, uint32_t(sessionTimeout), false);
            if (r) {
                PLog(3, "Fatal Error %d opening MGP proxy connection to server %s on port %u", int(r), gP.target,
                     unsigned(gP.port));
                result_ = r;
            } else {
                PLog(4, "Connected to server, MGP proxy running");
                UpdateTaskEntry(me, 0, 0, "Running MGP proxy connection");
                Side srv, cln;
                while (gP.enabled && IsServiceRunning() && !(srv.finished && cln.finished)) {
                    if (ZPTimeoutExpired(&idleTimer)) {
                        PLog(2, "Session timeout, stopping proxy");
                        srv.finished = cln.finished = true;
                        server->Close(false, 1);
                        connection->Close(false, 1);
                        break;
                    }
                    moved_ = false;
                    if (!srv.finished) RelayStep(server, toClient, toServer, srv, cln, "server");
                    if (!cln.finished) RelayStep(connection, toServer, toClient, cln, srv, "client");
                    if (moved_)
                        ZPTaskYield();
                    else
                        CTCPConn::WaitForEither(srv.finished ? nullptr : server, cln.finished ? nullptr : connection,
                                                kIdleWaitMillis);
                }
            }
        }
    }
    PLog(4, "Shutting down MGP proxy");
    UpdateTaskEntry(me, 0, 0, "Shutting down MGP proxy connection");
    if (server) {
        server->Close(true, 0);
        delete server;
        server = nullptr;
    }
    if (connection) {
        connection->Close(true, 0);
        delete connection;
        connection = nullptr;
    }
    gP.active--;
    PLog(1, "MGP proxy connection complete");
}
