// The gateway link: one connection object logged in as the gateway's account, kept alive by the
// link task 'GWSv'. It answers the core server's opens of the gateway's desktop, mailbox and
// monitor object, hands monitor commands to the monitor and change notices and the notification
// channel id to the configuration loader, and carries the monitor packets.
#include "gwlink/gw_link.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "inetcli/inet_status.h"
#include "mime/inet_msg.h"
#include "mime/name_maps.h"
#include "zp/cfg_fields.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_date.h"
#include "zp/zp_locale.h"
#include "zp/zp_tz.h"
#include "mgp/mgp_conn.h"
#include "mime/mime_util.h"
#include "tcpconn/inet_mon.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"
#include "zp/zp_console.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_modlog.h"

namespace {

constexpr uint32_t kRequestSize = 1056;

#define GLog ModuleLogOf<kLogGWSrvr>

class CGWConn;

struct Link {
    GWLinkHooks hooks;
    GWLinkTimings timings;
    CGWConn* conn = nullptr;
    int32_t state = 0;
    ZPErr linkResult = kInetErrConnGone;
    bool loggedOutByServer = false;
    bool stoppedByServer = false;
    bool monitorOpen = false, desktopOpen = false, mailboxOpen = false;
    bool popHTTPReady = false, imapReady = false, rssReady = false;
    int16_t monitorRef = 0, mailboxRef = 0;
    int16_t nextObjID = 10;
    uint16_t nextSeq = 0;
    int32_t users = 0;
    int16_t status = 2025;
    bool batchRequested = false;
    bool batchAgain = false;  // asked for while a batch run was open: one more run follows
    bool batchOpen = false;
    int16_t batchStatus = 2025;
    bool dialFailureSent = false;
    uint32_t channel = 0;
    int32_t clockOffset = 0;
    uint32_t serverZone = 0;
    uint8_t loginRecord[110] = {0};
    bool loginRecordValid = false;
    uint32_t userID = 0;
    char accountName[65] = {0};
    std::string adminErrors;
    bool adminStore = false;
    bool running = false;
    bool taskAlive = false;
    ZPTaskID task;
    ZPTimeout reconnect{}, keepAlive{}, grace{}, watchdog{}, usersWait{};
    GWLinkCounters counters{};
};
Link gL;
// A batch connection asked for from outside the link task (the console's input runs on a thread
// of its own): the task takes it up once it is logged in and lurking.
std::atomic<bool> gBatchTrigger{false};

// Monitor records that may wait a moment (the access log's lines) gather here and go to the
// core server together, in one write of the link, rather than a send (and a read on the server's
// side) for every request: when kQueuedRecords have gathered, or kQueuedMillis after the first.
constexpr size_t kQueuedRecords = 16;
constexpr uint32_t kQueuedMillis = 200;
struct QueuedRecords {
    std::vector<uint8_t> bytes;     // the records, one after the other
    std::vector<uint32_t> lengths;  // their lengths, in order
    ZPTimeout due{};
};
QueuedRecords gQueued;

// The core server asks for a batch run. One asked for while a run is open follows it: the modules
// may have finished their part of the open run before the request came.
bool DialUp();
void StartBatchRun();

// Work asked for while a batch run is open. With a full-time connection the run's modules take it
// at once: one that had finished its part would otherwise wait until every other module is done,
// and a session stuck on a silent server holds a run open up to its time limit (three minutes in
// which no other collector took a new sweep). A dial-up run gets a run of its own after this one.
void RequestBatch() {
    if (gL.batchOpen) {
        if (DialUp()) gL.batchAgain = true;
        else StartBatchRun();
    }
    gL.batchRequested = true;
}

int16_t NextObjID() {
    if (gL.nextObjID >= 19900) gL.nextObjID = 27;
    return gL.nextObjID++;
}

void ClearOpenFlags() {
    gL.monitorOpen = gL.desktopOpen = gL.mailboxOpen = false;
    gL.popHTTPReady = gL.imapReady = gL.rssReady = false;
}

// The time-zone id of a fixed offset from UTC in quarter hours.
uint32_t FixedZone(int quarters) { return kZPTZUTC | uint8_t(int8_t(quarters)); }

void ResetSanityTimer() {
    if (gL.timings.sanityMs == 0) ZPTimeoutNever(&gL.watchdog);
    else ZPTimeoutStartMillis(&gL.watchdog, gL.timings.sanityMs);
}

// The link's fields (7003 account name, 7006 notification channel, 7008 server time zone) and, for
// any data type other than field records, the monitor commands of the core server's administrator.
class CGWSrvr : public CMGServObject {
  public:
    explicit CGWSrvr(CMGConnObject* c) : CMGServObject(c) { ObjID = -3; }
    ~CGWSrvr() override { ObjID = -1; }
    void HandleReply(int, uint8_t*) override {}
    void HandleObjData(uint8_t* record) override {
        int16_t type = int16_t(ZPLoad16(record + 2));
        GLog(5, "HandleUnsolicitedObjData: ObjDataType = %d, ObjID = %d", int(type), int(int16_t(ZPLoad16(record))));
        if (type == 20) {
            CMGServObject::HandleObjData(record);
            return;
        }
        gL.counters.monitorCommands++;
        HandleMonitorCommand(uint16_t(type));
    }
    void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) override {
        GLog(5, "Received FieldID: %d; Index: %d; Len: %ld; LastRecord: %d", int(fieldID), int(index), long(length),
             last);
        if (fieldID == 7003 && length >= 0) {
            char name[65];
            size_t n = std::min<size_t>(size_t(length), 64);
            std::memcpy(name, data + 2, n);
            name[n] = 0;
            if (char* nul = static_cast<char*>(std::memchr(name, 0, n))) *nul = 0;
            if (strcasecmp(name, gL.accountName) != 0) {
                GLog(0, "Internet account field on Basic Internet Setup form (%s) does not match settings file (%s), "
                        "using settings file name.",
                     LogEscapeText(gL.accountName).c_str(), LogEscapeText(name).c_str());
                std::snprintf(gL.accountName, sizeof gL.accountName, "%s", name);
            }
        } else if (fieldID == 7006 && length >= 4) {
            uint32_t v;
            std::memcpy(&v, data + 2, 4);
            bool changed = v != gL.channel;
            gL.channel = v;
            if (changed && gL.hooks.setNotifyChannel) gL.hooks.setNotifyChannel(v);
        } else if (fieldID == 7008 && length >= 4) {
            uint32_t v;
            std::memcpy(&v, data + 2, 4);
            if (v) gL.serverZone = v;
            else if (!gL.serverZone) gL.serverZone = FixedZone(ZPGetUTCOffset() / 900);
            SetInetMsgServerZone(gL.serverZone);
        }
    }
};

// The notification object (-11): its items are the core server's change notices, each naming
// the unique id of a changed object (field 49), and the new-item notices for users' devices,
// which name the device's app (7035) or token (7025) and go to the push service.
class CNotifyDataObject : public CMGServObject {
  public:
    explicit CNotifyDataObject(CMGConnObject* c) : CMGServObject(c) { ObjID = -11; }
    void HandleReply(int, uint8_t*) override {}
    void StoreItem(MLItem* item) override {
        uint16_t kind = 0;
        if (MLItem::GetFieldValue(item, 7035, &kind, nullptr) || MLItem::GetFieldValue(item, 7025, &kind, nullptr)) {
            gL.counters.pushNotices++;
            if (gL.hooks.newNotify) gL.hooks.newNotify(item);
            return;
        }
        uint32_t uid = uint32_t(MLItem::GetFieldLong(item, 49));
        GLog(5, "Flushing UniqueID: %08lx;", static_cast<unsigned long>(uid));
        gL.counters.changeNotices++;
        if (gL.hooks.notifyChanged) gL.hooks.notifyChanged(uid);
    }
};

void LinkDown(ZPErr code, const char* what) {
    gL.state = 7;
    gL.linkResult = code;
    ClearOpenFlags();
    GLog(2, "%s - linkresult = %d", what, int(code));
}

class CGWConn : public CMGConnObject {
  public:
    CGWSrvr* self = nullptr;
    CNotifyDataObject* notices = nullptr;

    void HandleConnectError(ZPErr code) override {
        gL.state = 3;
        gL.linkResult = code;
        ClearOpenFlags();
        GLog(2, "HandleConnectError - linkresult = %d", int(code));
    }
    int32_t HandleLogin(uint8_t* record) override {
        int16_t result = int16_t(ZPLoad16(record));
        gL.state = 3;
        gL.linkResult = result;
        if (!gL.serverZone) gL.serverZone = FixedZone(int8_t(record[26]));
        std::memcpy(gL.loginRecord, record, sizeof gL.loginRecord);
        gL.loginRecordValid = true;
        uint32_t serverClock = ZPLoad32(record + 34);
        ZPSeconds now = 0;
        ZPGetDateTime(&now);
        gL.clockOffset = int32_t(int64_t(serverClock) - int64_t(now));
        GLog(4, "HandleLogin - linkresult = %d", int(result));
        if (result == 0) gL.counters.logins++;
        return result;
    }
    ZPErr MGPReply(int cls, uint8_t* record) override {
        ResetSanityTimer();
        return CMGConnObject::MGPReply(cls, record);
    }
    void HandleLogoff(uint8_t* record) override { LinkDown(int16_t(ZPLoad16(record)), "HandleLogoff"); }
    void HandleWarnLogoff(uint8_t* record) override {
        if (record[2] == 3) {
            // The core server wants the gateway gone altogether.
            ClearOpenFlags();
            gL.stoppedByServer = true;
            gL.loggedOutByServer = true;
            GLog(2, "HandleWarnLogoff - linkresult = %d", int(gL.linkResult));
            if (gL.hooks.stopProgram) gL.hooks.stopProgram();
            else gL.running = false;
            return;
        }
        LinkDown(kInetLoginTimeLimit, "HandleWarnLogoff");
    }
    void HandleWrappingObjIDs() override { LinkDown(kInetErrConnGone, "HandleWrappingObjIDs"); }
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { GLog(1, "GWSrvr error %d", int(code)); }

    // Object data no registered object took: the monitor object's directory lines and the
    // server's list items of the change notices.
    void HandleObjData(uint8_t* record) override {
        if (!gL.running) return;
        int16_t id = int16_t(ZPLoad16(record)), type = int16_t(ZPLoad16(record + 2));
        GLog(5, "HandleUnsolicitedObjData: ObjDataType = %d, ObjID = %d", int(type), int(id));
        if (id != -4 || type != 47) return;
        size_t length = ZPLoad16(record + 8) & 0x7FFF;
        length = std::min<size_t>(length, kMGPRecvRecord - 10);
        std::string text(reinterpret_cast<const char*>(record + 10), length);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t cr = text.find('\r', pos);
            if (cr == std::string::npos) cr = text.size();
            std::string line = text.substr(pos, cr - pos);
            if (!line.empty() && line[0] == '\n') line.erase(0, 1);
            gL.counters.syncLines++;
            NameSyncLine(line.c_str(), true);
            pos = cr + 1;
        }
    }

    void HandleServerRequest(int cls, uint8_t* record) override {
        // Stopping, the link waits for the server's logout (class 5): that one is still answered.
        if (!gL.running && cls != 5) return;
        ResetSanityTimer();
        GLog(4, "HandleRequest: Request = %d", cls);
        if (gL.nextObjID >= 19900) gL.nextObjID = 27;
        uint8_t reply[kMGPRecvRecord] = {0};
        int16_t a = int16_t(ZPLoad16(record)), b = int16_t(ZPLoad16(record + 2));
        switch (cls) {
            case 48:
                GLog(4, "HandleRequest: cSanity packet recieved");
                return;
            case 4: {
                char user[256];
                size_t n = std::min<size_t>(record[0], 31);
                std::memcpy(user, record + 1, n);
                user[n] = 0;
                uint16_t gui = ZPLoad16(record + 32);
                GLog(3, "Login by user \"%s\"; GUIVersion: %d", LogEscapeText(user).c_str(), int(gui));
                ZPStore16(reply + 2, uint16_t(NextObjID()));
                ZPStore16(reply + 4, 13);
                ZPStore32(reply + 6, 10500);
                ZPStore32(reply + 10, gL.userID);
                size_t an = std::min<size_t>(std::strlen(gL.accountName), 63);
                reply[46] = uint8_t(an);
                std::memcpy(reply + 47, gL.accountName, an);
                gL.counters.userLogins++;
                SendVia(fSession, 4, reply, true);
                return;
            }
            case 5:
                GLog(2, "Logout received");
                SendVia(fSession, 5, reply, true);
                gL.loggedOutByServer = true;
                LinkDown(kInetErrConnGone, "Logout");
                ZPTimeoutStartMillis(&gL.grace, gL.timings.graceMs);
                return;
            case 53: {
                int16_t op = a;
                GLog(3, "cControl received, opCode = %d", int(op));
                if (op == 10) {
                    uint32_t key = 0;
                    if (record[2]) {
                        char digits[32];
                        size_t n = std::min<size_t>(record[2], 31);
                        std::memcpy(digits, record + 3, n);
                        digits[n] = 0;
                        key = uint32_t(std::strtoul(digits, nullptr, 10));
                        GLog(4, "Server's schedule triggered for uid %lu, starting batch connection...",
                             static_cast<unsigned long>(key));
                    } else {
                        GLog(4, "Server's schedule triggered, starting batch connection...");
                    }
                    gL.counters.schedules++;
                    if (gL.hooks.requestImports) gL.hooks.requestImports(key);
                    RequestBatch();
                } else if (op == 15) {
                    // The request follows the operation code: 686 bytes from byte 2 of the record.
                    uint8_t feed[2 + 686];
                    std::memcpy(feed, record, sizeof feed);
                    bool on = gL.hooks.requestFeed != nullptr;
                    GLog(4, "Server's schedule triggered for CID %lu, %s",
                         static_cast<unsigned long>(ZPLoad32(feed + 66)), on ? "starting RSS fetch..." : "RSS import disabled");
                    if (on && gL.hooks.requestFeed(feed + 2)) RequestBatch();
                }
                return;
            }
            case 7:
            case 63:
                break;
            default:
                return;
        }
        GLog(3, cls == 7 ? "Server requests ObjOpen of %d/%d" : "Server requests ObjOpenSpecial of %d/%d", int(a), int(b));
        int shift = cls == 63 ? 8 : 0;
        int16_t id = 0;
        int type = -1;
        bool flush = false;
        if (cls == 7 && a == -4) {
            type = 36;
            id = NextObjID();
            gL.monitorRef = id;
            gL.monitorOpen = true;
            flush = true;
        } else if (cls == 63 && a == 10) {
            type = 0;
            id = 10;
            gL.desktopOpen = true;
        } else if (cls == 63 && a == 1 && b == 1) {
            type = 24;
            id = NextObjID();
            gL.mailboxRef = id;
            gL.mailboxOpen = gL.popHTTPReady = gL.imapReady = gL.rssReady = true;
            if (gL.desktopOpen) ZPTimeoutNever(&gL.grace);
        }
        if (type < 0) {
            ZPStore16(reply, uint16_t(1005));
        } else {
            reply[2 + shift] = uint8_t(type);
            ZPStore16(reply + 4 + shift, uint16_t(id));
        }
        SendVia(fSession, cls, reply, true);
        if (flush) FlushAdminErrors();
    }
};

int16_t HookLinkStatus() { return gL.status; }
bool HookMonitorOpen() { return gL.monitorOpen && gL.conn && gL.conn->fState == kConnLoggedIn; }
uint32_t HookMaxRequest() { return GWMaxRequestSize(); }
ZPErr HookSend(uint8_t* p, size_t n) { return GWSendMonitorPacket(p, n); }
bool HookVersion(int major, int minor) {
    uint32_t v = gL.conn ? gL.conn->GetServerVersion() : 0;
    return v >= uint32_t(major * 1000 + minor * 100);
}

// The live connection object, or null once it has gone.
CGWConn* LiveConn() { return gL.conn; }

// Ends the connection. After a failure or a logout the server is gone or has been told already, so
// the connection does not send its own logout and wait for the answer.
void DisconnectLink(bool told) {
    CGWConn* c = LiveConn();
    if (!c) return;
    if (told && c->fState == kConnLoggedIn) c->fState = kConnClosed;
    c->Disconnect(told);
}

void YieldOnce() { ZPTaskYield(); }

void Connect(uint64_t me) {
    UpdateTaskEntry(me, 1, 0, "Connecting to Server");
    GLog(1, "Attempting connection to Rivorovovu Server");
    gL.loggedOutByServer = false;
    gL.nextObjID = 10;
    gL.nextSeq = 0;
    ZPTimeoutStartMillis(&gL.keepAlive, gL.timings.keepAliveMs);
    ResetSanityTimer();
    gL.linkResult = 0;
    ZPErr r = gL.conn->ConnectEx(0, nullptr, nullptr, nullptr);
    gL.state = r ? 3 : 2;
    if (r) gL.linkResult = r;
    ZPTimeoutStartMillis(&gL.grace, gL.timings.graceMs);
}

void SendRecord(int cls, uint8_t kindByte) {
    CGWConn* c = LiveConn();
    if (!c || c->fState != kConnLoggedIn) return;
    uint8_t rec[kMGPRecvRecord] = {0};
    rec[2] = kindByte;
    c->Send(cls, rec, false);
}

// One look at the logged-in link: 1 when it failed (the state is then 7).
int IdleGWLink() {
    CGWConn* c = LiveConn();
    auto fail = [&](ZPErr code) {
        if (code) gL.linkResult = code;
        ClearOpenFlags();
        gL.state = 7;
        GLog(1, "IdleGWLink - WatchError linkResult = %d", int(gL.linkResult));
        return 1;
    };
    if (!c) return fail(kConnErrLost);
    ZPErr r = c->Poll(3);
    if (gL.state == 7) return 1;  // a hook took the link down while receiving
    if (r) {
        if (IsConnFatalError(r)) return fail(r);
        GLog(1, "Warning: link error %d.", int(r));
    }
    if (c->fState != kConnLoggedIn) return fail(kConnErrLost);
    if (gL.loggedOutByServer) {
        GLog(5, "IdleGWLink - Server not logged in");
        if (!ZPTimeoutExpired(&gL.grace)) return 0;
        GLog(1, "GW link sanity failure, bailing.");
        return fail(kConnErrLost);
    }
    bool allOpen = gL.mailboxOpen && gL.popHTTPReady && gL.imapReady && gL.rssReady && gL.desktopOpen;
    if (!allOpen && ZPTimeoutExpired(&gL.grace)) {
        GLog(1, "GW link sanity failure, mailbox or desktop closed (%d:%d).", int(gL.mailboxOpen), int(gL.desktopOpen));
        return fail(kConnErrLost);
    }
    if (ZPTimeoutExpired(&gL.keepAlive)) {
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPErr s = c->Send(48, rec, false);
        ZPTimeoutStartMillis(&gL.keepAlive, gL.timings.keepAliveMs);
        if (s && IsConnFatalError(s)) return fail(s);
        if (s) {
            GLog(1, "Warning: SendMGP(cSanity) link error %d.", int(s));
        } else {
            gL.counters.sanitySent++;
            GLog(4, "Sanity packet dispatched");
        }
    }
    if (ZPTimeoutExpired(&gL.watchdog)) {
        GLog(1, "GW link sanity failure, no sanity reply received from server");
        gL.counters.watchdogFailures++;
        return fail(kConnErrLost);
    }
    return 0;
}

// The batch connection of dial-up mode: 1 connected, -1 failed.
int DialBatchConnection() {
    int16_t route = 0;
    GetCfgShort(nullptr, &route, kCfgFormMail, 1202, 0);
    char hosts[2][256] = {{0}, {0}};
    uint16_t ports[2] = {25, 25};
    for (int i = 0; i < 2; i++) {
        GetCfgString(nullptr, hosts[i], sizeof hosts[i], kCfgFormMail, int16_t(1203 + i), 0);
        if (char* colon = std::strrchr(hosts[i], ':')) {
            ports[i] = uint16_t(std::atoi(colon + 1));
            *colon = 0;
        }
    }
    if (!hosts[0][0] && route) {
        GLog(0, "Error %d connecting to (%s:%d).", 1082, hosts[0], int(ports[0]));
        if (!gL.dialFailureSent) {
            gL.dialFailureSent = true;
            char text[400];
            std::snprintf(text, sizeof text,
                          "Error %d connecting to (%.64s:%d). Dial up requires the \"Route through one SMTP server\" "
                          "be configured on the Routing tab of the Advanced Mail form. Click here to configure - "
                          "mgp:///Internet%%20Services/Advanced%%20Mail",
                          1082, hosts[0], int(ports[0]));
            SendGatewayNotice(text);
        }
        return -1;
    }
    // The Internet connection of this machine is always up.
    int which = hosts[1][0] ? 1 : 0;
    if (hosts[which][0] && gL.hooks.etrn) gL.hooks.etrn(hosts[which], ports[which]);
    return 1;
}

bool DialUp() {
    int16_t type = kCfgFullTime;
    GetCfgShort(nullptr, &type, kCfgFormMain, kCfgConnectionType, 0);
    return type != kCfgFullTime;
}

void StartBatchRun() {
    if (gL.hooks.startBatchRun) gL.hooks.startBatchRun();
    gL.batchOpen = true;
}

// The gathered records go out together (one write where the link's window holds them). With
// the monitor object closed meanwhile they are dropped, as each would have been on its own.
void SendQueuedRecords() {
    if (gQueued.lengths.empty()) return;
    CGWConn* c = LiveConn();
    CMGPSessionLink* link = c && gL.monitorOpen ? c->fSession : nullptr;
    if (link) link->HoldOutput(true);
    size_t at = 0;
    for (uint32_t n : gQueued.lengths) {
        GWSendMonitorPacket(gQueued.bytes.data() + at, n);
        at += n;
    }
    if (link && LiveConn() == c && c->fSession == link) link->HoldOutput(false);
    gQueued.bytes.clear();
    gQueued.lengths.clear();
}

// The link task's wait for its next event: logged in, asleep until the server sends something or a
// timer is due (a stop wakes the task).
void LinkWait() {
    CGWConn* c = gL.conn;
    if (gL.state >= 4 && gL.state <= 6 && c && c->fState == kConnLoggedIn) {
        // Logged in: asleep until the server sends something or a timer is due; a stop wakes
        // the task.
        uint64_t micros = ZPTimeoutRemaining(&gL.keepAlive);
        micros = std::min<uint64_t>(micros, ZPTimeoutRemaining(&gL.watchdog));
        micros = std::min<uint64_t>(micros, ZPTimeoutRemaining(&gL.grace));
        micros = std::min<uint64_t>(micros, 1000000);
        if (gL.state != 4) micros = std::min<uint64_t>(micros, 50000);
        if (!gQueued.lengths.empty()) micros = std::min<uint64_t>(micros, ZPTimeoutRemaining(&gQueued.due));
        if (micros > 0) c->WaitInput(uint32_t(micros));
        else ZPTaskYield();
    } else {
        ZPTaskYieldMillis(5, true);
    }
}

// The login under way: its end, or the grace time's.
void LinkConnecting() {
    CGWConn* c = gL.conn;
    if (!c) {
        gL.state = 3;
        gL.linkResult = 1017;
        GLog(1, "cgsConnecting -  Conn obj has gone NULL!");
        return;
    }
    ZPErr rc = c->Poll(3);
    int32_t ls = c->fState;
    if (ZPTimeoutExpired(&gL.grace)) {
        GLog(1, "GW link sanity failure, during cgsConnecting - LoginState = %d rc = %d.", int(ls), int(rc));
        ls = 10;
    }
    if (gL.state != 2) return;  // HandleLogin or HandleConnectError ended the attempt
    if (ls == kConnFailed || ls == 10 || ls == kConnClosed) {
        if (!gL.linkResult) gL.linkResult = kInetErrConnGone;
        GLog(1, "cgsConnecting - login error: TheLoginState = %d, rc = %d, linkresult = %d", int(ls), int(rc),
             int(gL.linkResult));
        gL.state = 3;
    } else if (ls == kConnLoggedIn) {
        gL.state = 3;
    } else {
        GLog(6, "cgsConnecting -  TheLoginState = %d, rc = %d", int(ls), int(rc));
    }
}

// The login ended: logged in, or a wait before the next attempt.
void LinkConnected(uint64_t me) {
    CGWConn* c = gL.conn;
    UpdateTaskEntry(me, 3, 0, "Connected to Server");
    if (c && c->fState == kConnLoggedIn && gL.linkResult == 0) {
        gL.state = 4;
        gL.status = 2026;
        GLog(1, "Connection successful");
        UpdateTaskEntry(me, 4, 0, "Lurking");
        gL.batchRequested = false;
        gL.batchAgain = false;
        if (gL.hooks.linkUp) gL.hooks.linkUp();
    } else {
        bool settings = InetLoginBadCredentials(gL.linkResult) || gL.linkResult == 1003 ||
                        gL.linkResult == 1017 || gL.linkResult == 1035;
        gL.status = settings ? 2028 : 2027;
        char text[96];
        if (settings) {
            std::snprintf(text, sizeof text, "Connection failed with %d; Gateway Server halted", int(gL.linkResult));
            GLog(0, "Connection to Rivorovovu failed with %d, check settings", int(gL.linkResult));
        } else {
            std::snprintf(text, sizeof text, "Connection failed with %d; waiting to retry", int(gL.linkResult));
            GLog(0, "Connection to Rivorovovu failed with: %d; retrying", int(gL.linkResult));
        }
        UpdateTaskEntry(me, 1, 0, "%s", text);
        DisconnectLink(false);
        ZPTimeoutStartMillis(&gL.reconnect, settings ? gL.timings.badSettingsRetryMs : gL.timings.retryMs);
        gL.state = 1;
    }
}

// The link is down: the server is told, and the link's users are waited for.
void LinkDown(uint64_t me) {
    gL.status = 2027;
    UpdateTaskEntry(me, 7, 0, "Link down, resetting connection timers");
    if (gL.linkResult == 1049 || gL.linkResult == 0) GLog(1, "Server requires us to logoff; disconnecting");
    else GLog(0, "Connection to Rivorovovu terminated with %d", int(gL.linkResult));
    if (!gL.loggedOutByServer) {
        SendRecord(38, 3);
        SendRecord(5, 0);
    }
    UpdateTaskEntry(me, 8, 0, "Logged out; waiting for connection objects to exit");
    ClearOpenFlags();
    ZPTimeoutStartMillis(&gL.usersWait, gL.timings.usersWaitMs);
    gL.state = 8;
}

// Once the link's users have ended (or the wait is over): disconnected, and a new attempt later.
void LinkReconnect(uint64_t me) {
    if (gL.users > 0 && !ZPTimeoutExpired(&gL.usersWait)) return;
    if (gL.users > 0) {
        // A user that never ends must not keep the link down for good.
        GLog(0, "Connection objects still in use (%d) after %u ms; forcing the reconnect", int(gL.users),
             unsigned(gL.timings.usersWaitMs));
        gL.counters.forcedReconnects++;
    }
    DisconnectLink(true);
    UpdateTaskEntry(me, 1, 0, "Waiting to connect");
    GLog(1, "Connection terminated, waiting to reconnect");
    ZPTimeoutStartMillis(&gL.reconnect, gL.timings.retryMs);
    gL.state = 1;
}

// Shutting down: the monitor channel closes, the server is told, and it logs the gateway out.
void LinkShutdown(uint64_t me) {
    UpdateTaskEntry(me, 0, 0, "Waiting for connection tasks to finish");
    ZPTimeout usersGone;
    ZPTimeoutStartMillis(&usersGone, gL.timings.usersWaitMs);
    while (gL.users > 0 && !ZPTimeoutExpired(&usersGone)) ZPTaskYieldMillis(10, true);
    gL.status = 2025;
    if (CGWConn* c = LiveConn(); c && c->fState == kConnLoggedIn && !gL.stoppedByServer) {
        SendQueuedRecords();
        if (gL.monitorOpen) {
            uint8_t rec[kMGPRecvRecord] = {0};
            ZPStore16(rec, uint16_t(gL.monitorRef));
            ZPStore16(rec + 2, 24);
            c->Send(8, rec, false);
        }
        gL.monitorOpen = false;
        ClearOpenFlags();
        SendRecord(38, 3);
        UpdateTaskEntry(me, 0, 0, "Waiting for Server to log out");
        ZPTimeout wait;
        ZPTimeoutStartMillis(&wait, gL.timings.logoutWaitMs);
        // Each pass reads what the server sent (its logout): a poll would skip a link it finds
        // quiet, and the stop would wait out the whole limit for an answer already there.
        while (LiveConn() && LiveConn()->fState == kConnLoggedIn && !gL.loggedOutByServer && !ZPTimeoutExpired(&wait)) {
            if (LiveConn()->MGPReceive()) break;
            if (!gL.loggedOutByServer) LiveConn()->WaitInput(10000);
        }
        if (!gL.loggedOutByServer) GLog(4, "Timed out waiting for Server to log out");
    }
    UpdateTaskEntry(me, 0, 0, "Logging out of Server");
    ClearOpenFlags();
    if (gL.conn && gL.conn->fState == kConnLoggedIn) DisconnectLink(gL.stoppedByServer || gL.loggedOutByServer);
}

void LinkTask(ZPTaskID self) {
    uint64_t me = self.value;
    AddTaskEntry(me, InetTag('G', 'W', 'S', 'v'));
    ClearTaskEntry(me, 0, "Waiting to connect");
    while (gL.running) {
        LinkWait();
        if (!gL.running) break;
        if (gL.nextSeq >= 32600) gL.nextSeq = 0;
        switch (gL.state) {
            case 1:
                if (ZPTimeoutExpired(&gL.reconnect)) Connect(me);
                break;
            case 2: LinkConnecting(); break;
            case 3: LinkConnected(me); break;
            case 4:
                if (IdleGWLink()) break;
                if (!gQueued.lengths.empty() && ZPTimeoutExpired(&gQueued.due)) SendQueuedRecords();
                if (gBatchTrigger.exchange(false)) gL.batchRequested = true;
                if (gL.batchRequested) {
                    GLog(1, "Starting batch connection to Internet");
                    if (DialUp()) {
                        gL.state = 5;
                    } else {
                        StartBatchRun();
                        gL.state = 6;
                    }
                }
                break;
            case 5: {
                if (IdleGWLink()) break;
                if (!gQueued.lengths.empty() && ZPTimeoutExpired(&gQueued.due)) SendQueuedRecords();
                int d = DialBatchConnection();
                if (d < 0) {
                    GLog(1, "Batch connection to Internet failed");
                    gL.state = 4;
                    gL.batchRequested = false;
                } else if (d > 0) {
                    StartBatchRun();
                    gL.batchStatus = 2026;
                    gL.state = 6;
                }
                break;
            }
            case 6:
                if (IdleGWLink()) break;
                if (!gQueued.lengths.empty() && ZPTimeoutExpired(&gQueued.due)) SendQueuedRecords();
                if (!gL.hooks.batchRunDone || gL.hooks.batchRunDone()) {
                    if (gL.batchAgain) {
                        // Work asked for while this run was open: the modules may have finished
                        // their part before it came, so they run once more.
                        gL.batchAgain = false;
                        GLog(1, "Batch run asked for during the last one; running again");
                        StartBatchRun();
                        break;
                    }
                    GLog(1, "Closing batch connection to Internet");
                    gL.batchRequested = false;
                    gL.batchOpen = false;
                    if (DialUp()) gL.batchStatus = 2025;
                    gL.state = 4;
                }
                break;
            case 7: LinkDown(me); break;
            case 8:
            default: LinkReconnect(me); break;
        }
    }
    LinkShutdown(me);
    DeleteTaskEntry(me);
    gL.taskAlive = false;
    gL.task = ZPTaskID();
}

void NameMapStore(const char* text) { StoreAdminError(text); }
void NameMapFlush() { FlushAdminErrors(); }

}  // namespace

void SetGWLinkHooks(const GWLinkHooks& hooks) { gL.hooks = hooks; }

void SetGWLinkTimings(const GWLinkTimings& timings) { gL.timings = timings; }
GWLinkTimings GetGWLinkTimings() { return gL.timings; }

ZPErr GWSrvrInit(const char* documentPath) {
    if (gL.taskAlive) return 0;
    std::string path = documentPath ? documentPath
                                    : std::string(ZPProgramFolder() ? ZPProgramFolder() : ".") + "/zaruvevu.mg";
    ZPInitResources();
    CRezFmt* doc = OpenResFile(path.c_str());
    if (!doc) {
        gL.status = 2028;
        return 1072;
    }
    if (!gL.conn) {
        gL.conn = new (std::nothrow) CGWConn;
        if (!gL.conn) {
            delete doc;
            gL.status = 2028;
            return 1002;
        }
        gL.conn->self = new (std::nothrow) CGWSrvr(gL.conn);
        gL.conn->notices = new (std::nothrow) CNotifyDataObject(gL.conn);
        if (!gL.conn->self || !gL.conn->notices) {
            delete doc;
            gL.status = 2028;
            return 1002;
        }
        // Registered objects stay across reconnections.
        gL.conn->fDropOnConnect = false;
        gL.conn->SetClientInfo(3, kCPUTF8, 0x20 | 7, YieldOnce, nullptr);
    }
    std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    ZPErr rc = gL.conn->LoadSettings(doc, folder.empty() ? nullptr : folder.c_str(), nullptr, 8);
    delete doc;
    if (rc) {
        gL.status = 2028;
        return rc == -1 ? 1072 : rc;
    }
    {
        char uid[64];
        size_t n = std::min<size_t>(gL.conn->ConOpts.userID[0], sizeof uid - 1);
        std::memcpy(uid, gL.conn->ConOpts.userID + 1, n);
        uid[n] = 0;
        gL.userID = uint32_t(std::strtoul(uid, nullptr, 10));
    }
    gL.accountName[0] = 0;
    GetCfgString(nullptr, gL.accountName, sizeof gL.accountName, kCfgFormMain, kCfgSiteName, 0);
    gL.users = 0;
    gL.batchRequested = false;
    gL.stoppedByServer = false;
    gL.loginRecordValid = false;
    ZPTimeoutNever(&gL.watchdog);
    // Gateway event records of the mail code go out as monitor packets while the monitor is open.
    SetGatewayEventSender(GWSendMonitorPacket);
    MonitorLinkHooks mh;
    mh.monitorOpen = HookMonitorOpen;
    mh.sendPacket = HookSend;
    mh.queuePacket = GWQueueMonitorPacket;
    mh.maxRequestSize = HookMaxRequest;
    mh.linkStatus = HookLinkStatus;
    mh.serverVersionAtLeast = HookVersion;
    SetMonitorLinkHooks(mh);
    // Name translation reports the directory's conflicts through the administrator-error store.
    // The collectors' account hooks stay as they are.
    NameMapHooks nh = GetNameMapHooks();
    nh.storeAdminError = NameMapStore;
    nh.flushAdminErrors = NameMapFlush;
    SetNameMapHooks(nh);
    gL.state = 1;
    gL.linkResult = kInetErrConnGone;
    ZPTimeoutInit(&gL.reconnect);
    ZPTimeoutStartTicks(&gL.reconnect, 0);
    gL.running = true;
    gL.task = ZPTaskCreate(65000, LinkTask, nullptr);
    if (!gL.task.value) {
        gL.running = false;
        gL.status = 2028;
        return 1002;
    }
    gL.taskAlive = true;
    gL.status = 2027;
    return 0;
}

bool GWSrvrStop() {
    gL.running = false;
    if (gL.taskAlive) {
        ZPTaskWake(gL.task, 1);
        return false;
    }
    SetGatewayEventSender(nullptr);
    MonitorLinkHooks none;
    SetMonitorLinkHooks(none);
    NameMapHooks nh = GetNameMapHooks();
    nh.storeAdminError = nullptr;
    nh.flushAdminErrors = nullptr;
    SetNameMapHooks(nh);
    if (gL.conn) {
        CMGConnObject* c = gL.conn;
        gL.conn = nullptr;
        c->fDropOnDestroy = true;
        DestroyConnObject(c, nullptr);
    }
    gL.state = 0;
    gL.status = 2025;
    gL.channel = 0;  // a new link announces its channel again
    gL.counters = GWLinkCounters{};
    gL.adminErrors.clear();
    gL.adminStore = false;
    gL.users = 0;
    gQueued.bytes.clear();
    gQueued.lengths.clear();
    ClearOpenFlags();
    return true;
}

uint32_t NotificationChannelID() { return gL.channel; }
CMGConnObject* gTestConn = nullptr;
void GWLinkUseConnForTest(CMGConnObject* conn) { gTestConn = conn; }
bool GWLinkLoggedIn() {
    if (gTestConn) return gTestConn->fState == kConnLoggedIn;
    // Logged in and lurking, or holding a batch connection (dialling it, or open): the link
    // serves its users in all three.
    return gL.conn && gL.conn->fState == kConnLoggedIn && gL.state >= 4 && gL.state <= 6;
}
int16_t GatewayLinkStatus() { return gL.status; }
int32_t GWLinkState() { return gL.state; }
CMGConnObject* GWConnObject() { return gTestConn ? gTestConn : gL.conn; }
uint32_t GWMaxRequestSize() { return GWLinkLoggedIn() ? kRequestSize : 0; }
bool GWMonitorOpen() { return HookMonitorOpen(); }
int16_t GWMonitorRef() { return gL.monitorRef; }
uint32_t GetServerTime() { return ZPGetCachedDateTime() + uint32_t(gL.clockOffset); }
int32_t GWServerClockOffset() { return gL.clockOffset; }
uint32_t GWServerTimeZone() { return gL.serverZone; }
const uint8_t* GetServerLoginRecord() { return gL.loginRecordValid ? gL.loginRecord : nullptr; }
const char* GWAccountName() { return gL.accountName; }
bool GWMailboxOpen() { return gL.mailboxOpen; }
bool GWDesktopOpen() { return gL.desktopOpen; }
bool GWBatchRequested() { return gL.batchRequested; }
void GWSrvrTriggerConnection() { gBatchTrigger = true; }
void GWLinkAddUser() { gL.users++; }
void GWLinkRemoveUser() {
    if (gL.users > 0) gL.users--;
}
int32_t GWLinkUserCount() { return gL.users; }
int16_t GWTakeObjID() { return NextObjID(); }
uint16_t GWTakeSeq() { return gL.nextSeq++; }
bool GWLinkStoppedByServer() { return gL.stoppedByServer; }
uint32_t GetGWLinkStatus() {
    if (!gL.conn || !gL.conn->fState) return 0;
    return uint32_t(gL.conn->fState);
}

void StoreAdminError(const char* text) {
    if (!text) return;
    try {
        gL.adminErrors += text;
        gL.adminErrors += '\n';
        gL.adminStore = true;
    } catch (const std::bad_alloc&) {
        GLog(0, "Out of memory storing admin error");
    }
}

void FlushAdminErrors() {
    if (!gL.adminStore || !gL.monitorOpen) return;
    std::string text = std::move(gL.adminErrors);
    gL.adminErrors.clear();
    gL.adminStore = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (!line.empty()) {
            SendGatewayNotice(line.c_str());
            gL.counters.adminErrorsSent++;
        }
        pos = nl + 1;
    }
}

size_t GWAdminErrorsPending() {
    size_t n = 0;
    for (char c : gL.adminErrors) n += c == '\n';
    return n;
}

ZPErr GWSendMonitorPacket(uint8_t* packet, size_t length) {
    if (!gL.conn || !gL.monitorOpen) return 0;
    ZPStore16(packet, uint16_t(gL.monitorRef));
    gL.counters.monitorPackets++;
    return gL.conn->SendIndexed(8, packet, int(length), false);
}

ZPErr GWQueueMonitorPacket(uint8_t* packet, size_t length) {
    if (!gL.conn || !gL.monitorOpen) return 0;
    if (length > kRequestSize || !gL.taskAlive) return GWSendMonitorPacket(packet, length);
    try {
        // Room for a whole batch once: the records that follow are copied without allocating.
        gQueued.bytes.reserve(kQueuedRecords * kRequestSize);
        gQueued.lengths.reserve(kQueuedRecords);
    } catch (const std::bad_alloc&) {
        return GWSendMonitorPacket(packet, length);
    }
    gQueued.bytes.insert(gQueued.bytes.end(), packet, packet + length);
    gQueued.lengths.push_back(uint32_t(length));
    if (gQueued.lengths.size() >= kQueuedRecords) {
        SendQueuedRecords();
    } else if (gQueued.lengths.size() == 1) {
        // The link task's sleep ends by the time this record is due.
        ZPTimeoutStartMillis(&gQueued.due, kQueuedMillis);
        ZPTaskWake(gL.task, 1);
    }
    return 0;
}

ZPErr SendEventRecord(const char* host, const char* address, int32_t kind, const char* detail) {
    MonitorStats().filter.countA++;
    GLog(3, "Event record %d for %s (%s): %s", int(kind), host ? host : "", address ? address : "",
         detail ? detail : "");
    return 0;
}

void GWGetCounters(GWLinkCounters* out) {
    if (out) *out = gL.counters;
}
