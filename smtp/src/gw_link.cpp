// The gateway link: one connection object logged in as the gateway's account, kept alive by the
// link task 'GWSv'. It answers the core server's opens of the gateway's desktop, mailbox and
// monitor object, hands monitor commands to the monitor and change notices and the notification
// channel id to the configuration loader, and carries the monitor packets.
#include "smtp/gw_link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "inetcli/inet_status.h"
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

namespace {

constexpr uint32_t kRequestSize = 1056;
constexpr uint32_t kKeepAliveSecs = 30;
// The longest sleep of the logged-in link between two looks at its connection.
constexpr uint64_t kLurkWaitMicros = uint64_t(kKeepAliveSecs) * 1000000;
constexpr uint32_t kLoginGraceSecs = 120;

// The format attribute makes the compiler check each call's arguments against its format string:
// the format is parameter 2, the values start at parameter 3.
void GLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void GLog(int level, const char* format, ...) {
    // Returns before any formatting, so a line above the module's level costs one comparison. At
    // module level 3, for example, level 3 lines are written and level 4 lines are dropped.
    if (gLogModules[kLogGWSrvr].level < level) return;
    va_list ap;
    va_start(ap, format);
    LogSetLevel(level);
    LogPrefix(gLogModules[kLogGWSrvr].name, LogCurrentTask());
    LogWriteLine(nullptr, format, ap);
    va_end(ap);
}

class CGWConn;

// The state of the one link, shared by the link task, the connection's handlers and the exported
// functions. The field state runs 0 stopped, 1 waiting to reconnect, 2 logging in, 3 outcome
// known, 4 logged in, 7 link lost. The field status is what other code is told: 2025 stopped, 2026
// logged in, 2027 down with another try to come, 2028 a setup failure or a refused login.
struct Link {
    GWLinkHooks hooks;
    CGWConn* conn = nullptr;
    int32_t state = 0;
    ZPErr linkResult = kInetErrConnGone;
    bool monitorOpen = false, desktopOpen = false, mailboxOpen = false;
    int16_t monitorRef = 0, mailboxRef = 0;
    int16_t nextObjID = 10;
    int16_t status = 2025;
    uint32_t channel = 0;
    int32_t clockOffset = 0;
    bool running = false;
    bool taskAlive = false;
    ZPTaskID task;
    ZPTimeout reconnect{}, keepAlive{}, grace{};
    GWLinkCounters counters{};
};
Link gL;

// Hands out the ids the gateway gives to objects the core server opens. They count up to 19899,
// after which the next call gives 27, so the ids stay positive 16-bit numbers. Connect starts the
// count again.
int16_t NextObjID() {
    if (gL.nextObjID >= 19900) gL.nextObjID = 27;
    return gL.nextObjID++;
}

void ClearOpenFlags() { gL.monitorOpen = gL.desktopOpen = gL.mailboxOpen = false; }

// The gateway's own account object (-3): its field records (7003, 7006, 7008) and, for any data
// type other than field records, the monitor commands of the core server's administrator.
class CGWSrvr : public CMGServObject {
  public:
    explicit CGWSrvr(CMGConnObject* c) : CMGServObject(c) { ObjID = -3; }
    void HandleReply(int, uint8_t*) override {}
    void HandleObjData(uint8_t* record) override {
        int16_t type = int16_t(ZPLoad16(record + 2));
        GLog(5, "HandleUnsolicitedObjData: ObjDataType = %d, ObjID = %d", int(type), int(int16_t(ZPLoad16(record))));
        // Field records go to the base class and return here, so that they are neither counted nor
        // passed on as monitor commands.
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
        // Of the field records only 7006 is acted on; the others are just logged. The value is
        // copied with memcpy because data + 2 need not be aligned for a 32-bit read.
        if (fieldID == 7006 && length >= 4) {
            uint32_t v;
            std::memcpy(&v, data + 2, 4);
            bool changed = v != gL.channel;
            gL.channel = v;
            // Called only when the id differs from the stored one, so a reconnection that brings
            // the same channel does not disturb the loader. The new value is stored first, so
            // NotificationChannelID already gives it inside the hook.
            if (changed && gL.hooks.setNotifyChannel) gL.hooks.setNotifyChannel(v);
        }
    }
};

// The change-notice object (-11): every item names the unique id of a changed object.
class CNotifyDataObject : public CMGServObject {
  public:
    explicit CNotifyDataObject(CMGConnObject* c) : CMGServObject(c) { ObjID = -11; }
    void HandleReply(int, uint8_t*) override {}
    void StoreItem(MLItem* item) override {
        uint32_t uid = uint32_t(MLItem::GetFieldLong(item, 49));
        GLog(5, "Flushing UniqueID: %08lx;", static_cast<unsigned long>(uid));
        gL.counters.changeNotices++;
        if (gL.hooks.notifyChanged) gL.hooks.notifyChanged(uid);
    }
};

// The handlers here only record what happened, in state, linkResult and the open flags.
// Disconnecting and timing the next attempt are left to LinkTask, which acts on the state in its
// switch.
class CGWConn : public CMGConnObject {
  public:
    CGWSrvr* self = nullptr;
    CNotifyDataObject* notices = nullptr;

    void HandleConnectError(ZPErr code) override {
        // State 3 with a non-zero result takes the failure branch of LinkTask, which disconnects
        // and sets the reconnect timer.
        gL.state = 3;
        gL.linkResult = code;
        ClearOpenFlags();
        GLog(2, "HandleConnectError - linkresult = %d", int(code));
    }
    int32_t HandleLogin(uint8_t* record) override {
        int16_t result = int16_t(ZPLoad16(record));
        // Success and refusal both lead to state 3; LinkTask tells them apart by linkResult, where
        // 0 means logged in.
        gL.state = 3;
        gL.linkResult = result;
        GLog(4, "HandleLogin - linkresult = %d", int(result));
        if (result == 0) gL.counters.logins++;
        return result;
    }
    void HandleLogoff(uint8_t* record) override {
        gL.state = 7;
        gL.linkResult = int16_t(ZPLoad16(record));
        ClearOpenFlags();
        GLog(2, "HandleLogoff - linkresult = %d", int(gL.linkResult));
    }
    void HandleWarnLogoff(uint8_t*) override {
        gL.state = 7;
        gL.linkResult = kInetLoginTimeLimit;
        ClearOpenFlags();
        GLog(2, "HandleWarnLogoff - linkresult = %d", int(gL.linkResult));
    }
    // Handled as a lost link: LinkTask disconnects and, 10 seconds later, makes a new connection,
    // for which Connect restarts the gateway's own ids.
    void HandleWrappingObjIDs() override {
        gL.state = 7;
        gL.linkResult = kInetErrConnGone;
        ClearOpenFlags();
        GLog(2, "HandleWrappingObjIDs - linkresult = %d", int(gL.linkResult));
    }
    void ReportError(int32_t, ZPErr code, const uint8_t*) override { GLog(1, "GWSrvr error %d", int(code)); }

    void HandleServerRequest(int cls, uint8_t* record) override {
        GLog(4, "HandleRequest: Request = %d", cls);
        uint8_t reply[kMGPRecvRecord] = {0};
        int16_t a = int16_t(ZPLoad16(record)), b = int16_t(ZPLoad16(record + 2));
        if (cls == 48) {
            GLog(4, "HandleRequest: cSanity packet recieved");
            return;
        }
        if (cls == 5) {
            GLog(2, "Logout received");
            // The answer goes out before the state changes, while the connection is still up;
            // LinkTask disconnects when it next handles state 7.
            SendVia(fSession, 5, reply, true);
            gL.state = 7;
            gL.linkResult = kInetErrConnGone;
            ClearOpenFlags();
            return;
        }
        if (cls != 7 && cls != 63) return;
        GLog(3, cls == 7 ? "Server requests ObjOpen of %d/%d" : "Server requests ObjOpenSpecial of %d/%d", int(a), int(b));
        // The answer to class 63 has its type and id 8 bytes further on than the answer to class
        // 7: the type is at byte 10 instead of 2, the id at byte 12 instead of 4.
        int shift = cls == 63 ? 8 : 0;
        int16_t id = 0;
        int type = -1;
        if (cls == 7 && a == -4) {
            type = 36;
            id = NextObjID();
            gL.monitorRef = id;
            gL.monitorOpen = true;
        } else if (cls == 63 && a == 10) {
            type = 0;
            id = 10;
            gL.desktopOpen = true;
        } else if (cls == 63 && a == 1 && b == 1) {
            type = 24;
            id = NextObjID();
            gL.mailboxRef = id;
            gL.mailboxOpen = true;
        }
        // An open of anything but the three known objects is answered with 1005 in the first word.
        // For a known object that word stays 0 from the cleared buffer.
        if (type < 0) {
            ZPStore16(reply, uint16_t(1005));
        } else {
            reply[2 + shift] = uint8_t(type);
            ZPStore16(reply + 4 + shift, uint16_t(id));
        }
        SendVia(fSession, cls, reply, true);
    }
};

int16_t HookLinkStatus() { return gL.status; }
bool HookMonitorOpen() { return gL.monitorOpen && gL.conn && gL.conn->fState == kConnLoggedIn; }
uint32_t HookMaxRequest() { return GWMaxRequestSize(); }
ZPErr HookSend(uint8_t* p, size_t n) { return GWSendMonitorPacket(p, n); }
bool HookVersion(int major, int minor) {
    uint32_t v = gL.conn ? gL.conn->GetServerVersion() : 0;
    // The version is compared as one number, major times 1000 plus minor times 100: asking for 6.5
    // needs at least 6500. Without a connection the version counts as 0.
    return v >= uint32_t(major * 1000 + minor * 100);
}

void Connect() {
    GLog(1, "Attempting connection to Rivorovovu Server");
    gL.nextObjID = 10;
    ZPTimeoutStartSecs(&gL.keepAlive, kKeepAliveSecs);
    ZPTimeoutStartSecs(&gL.grace, kLoginGraceSecs);
    // Cleared before the attempt, because state 3 reads 0 as success and a result left from the
    // last failure would make a good login look refused.
    gL.linkResult = 0;
    ZPErr r = gL.conn->ConnectEx(0, nullptr, nullptr, nullptr);
    gL.state = r ? 3 : 2;
    if (r) gL.linkResult = r;
}

// The task's loop: wait, then take one step of the state machine. It alone makes the connection
// attempts and, until it ends, the disconnects. The usual path is 1, 2, 3, 4; a refused login goes
// from 3 back to 1, a lost link from 4 through 7 to 1.
void LinkTask(ZPTaskID self) {
    uint64_t me = self.value;
    AddTaskEntry(me, InetTag('G', 'W', 'S', 'v'));
    ClearTaskEntry(me, 0, "Waiting to connect");
    while (gL.running) {
        if (gL.state == 4 && gL.conn) {
            // Logged in: asleep until the server sends something or the keep-alive is due (the
            // connection's own timed work is the main task's round); a stop wakes the task.
            uint64_t micros = std::min<uint64_t>(ZPTimeoutRemaining(&gL.keepAlive), kLurkWaitMicros);
            // The wait is capped at 30 seconds, that is 30,000,000 microseconds, which fits the
            // 32-bit argument. With the keep-alive already due the task only yields, so the packet
            // is sent in this same round.
            if (micros > 0) gL.conn->WaitInput(uint32_t(micros));
            else ZPTaskYield();
        } else {
            ZPTaskYieldMillis(5, true);
        }
        // A stop may have been requested during the wait, so this is tested again before the
        // connection is used.
        if (!gL.running) break;
        CGWConn* c = gL.conn;
        switch (gL.state) {
            case 1:
                if (ZPTimeoutExpired(&gL.reconnect)) {
                    UpdateTaskEntry(me, 1, 0, "Connecting to Server");
                    Connect();
                }
                break;
            case 2:
                c->Poll(3);
                if (c->fState == kConnLoggedIn) gL.state = 3;
                // An attempt that fails, or has no outcome within 120 seconds, ends here. A result
                // still at 0 is replaced by an error, since state 3 would otherwise have no cause
                // to report.
                if (c->fState == kConnFailed || ZPTimeoutExpired(&gL.grace)) {
                    if (!gL.linkResult) gL.linkResult = kInetErrConnGone;
                    gL.state = 3;
                }
                break;
            case 3:
                if (c->fState == kConnLoggedIn && gL.linkResult == 0) {
                    gL.state = 4;
                    gL.status = 2026;
                    UpdateTaskEntry(me, 4, 0, "Lurking");
                } else {
                    GLog(1, "cgsConnecting - login error: rc = %d", int(gL.linkResult));
                    // Bad credentials or a wrong account type will hardly mend by themselves, so
                    // they give status 2028 and a retry after 60 seconds; other failures give 2027
                    // and a retry after 10.
                    gL.status = (InetLoginBadCredentials(gL.linkResult) || gL.linkResult == kInetErrWrongType)
                                    ? 2028
                                    : 2027;
                    c->Disconnect(false);
                    ZPTimeoutStartSecs(&gL.reconnect, gL.status == 2028 ? 60 : 10);
                    gL.state = 1;
                    UpdateTaskEntry(me, 1, 0, "Waiting to connect");
                }
                break;
            case 4: {
                ZPErr r = c->Poll(3);
                // The connection can drop during Poll. Its error is kept when there is one,
                // otherwise 1027, and state 7 does the clearing up in the next round.
                if (c->fState != kConnLoggedIn) {
                    gL.linkResult = r ? r : 1027;
                    gL.state = 7;
                    break;
                }
                if (ZPTimeoutExpired(&gL.keepAlive)) {
                    uint8_t rec[kMGPRecvRecord] = {0};
                    c->Send(48, rec, false);
                    gL.counters.sanitySent++;
                    ZPTimeoutStartSecs(&gL.keepAlive, kKeepAliveSecs);
                    GLog(4, "Sanity packet dispatched");
                }
                break;
            }
            case 7:
            // An unknown state is handled like a lost link, so the machine returns to waiting for
            // a reconnect.
            default:
                UpdateTaskEntry(me, 7, 0, "Link down, resetting connection timers");
                ClearOpenFlags();
                gL.status = 2027;
                c->Disconnect(false);
                ZPTimeoutStartSecs(&gL.reconnect, 10);
                gL.state = 1;
                break;
        }
    }
    ClearOpenFlags();
    if (gL.conn && gL.conn->fState == kConnLoggedIn) gL.conn->Disconnect(false);
    DeleteTaskEntry(me);
    // Cleared only after the task's last use of the connection: from here on GWSrvrStop may
    // destroy it.
    gL.taskAlive = false;
    gL.task = ZPTaskID();
}

}  // namespace

void SetGWLinkHooks(const GWLinkHooks& hooks) { gL.hooks = hooks; }

// Loads the settings, joins the link to the monitor and starts the link task. It returns 0 once
// the task exists, not once the login is done; GWLinkLoggedIn tells that. While a task is alive a
// further call changes nothing.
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
    // The connection object is kept when a later step fails, so another call reuses it and only
    // loads the settings again.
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
        gL.conn->SetClientInfo(3, 65001, 0x20 | 7, nullptr, nullptr);
    }
    std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    ZPErr rc = gL.conn->LoadSettings(doc, folder.empty() ? nullptr : folder.c_str(), nullptr, 8);
    delete doc;
    if (rc) {
        gL.status = 2028;
        return rc == -1 ? 1072 : rc;
    }
    // Gateway event records of the mail code go out as monitor packets while the monitor is open.
    SetGatewayEventSender(GWSendMonitorPacket);
    MonitorLinkHooks mh;
    mh.monitorOpen = HookMonitorOpen;
    mh.sendPacket = HookSend;
    mh.maxRequestSize = HookMaxRequest;
    mh.linkStatus = HookLinkStatus;
    mh.serverVersionAtLeast = HookVersion;
    SetMonitorLinkHooks(mh);
    gL.state = 1;
    gL.linkResult = kInetErrConnGone;
    ZPTimeoutInit(&gL.reconnect);
    // A timeout of 0 ticks is due at once, so the first attempt does not wait for a reconnect
    // delay.
    ZPTimeoutStartTicks(&gL.reconnect, 0);
    // Set before the task is created, because LinkTask leaves its loop as soon as it finds this
    // false.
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

// Stops in steps and must be called until it returns true. While the task lives, it only requests
// the end and wakes the task, which could otherwise sleep for up to 30 seconds; a call after the
// task has ended does the clearing up.
bool GWSrvrStop() {
    gL.running = false;
    if (gL.taskAlive) {
        ZPTaskWake(gL.task, 1);
        return false;
    }
    // The senders and monitor hooks are taken away before the connection goes, so that neither
    // path leads to a destroyed object.
    SetGatewayEventSender(nullptr);
    MonitorLinkHooks none;
    SetMonitorLinkHooks(none);
    if (gL.conn) {
        CMGConnObject* c = gL.conn;
        // Cleared before the destruction, so that the functions that test gL.conn report no link
        // meanwhile.
        gL.conn = nullptr;
        c->fDropOnDestroy = true;
        DestroyConnObject(c, nullptr);
    }
    gL.state = 0;
    gL.status = 2025;
    gL.channel = 0;  // a new link announces its channel again
    gL.counters = GWLinkCounters{};
    ClearOpenFlags();
    return true;
}

uint32_t NotificationChannelID() { return gL.channel; }
// Both tests are needed: the connection can be logged in before LinkTask has accepted the login in
// state 3, or still be so after a logoff notice has set state 7.
bool GWLinkLoggedIn() { return gL.conn && gL.conn->fState == kConnLoggedIn && gL.state == 4; }
int16_t GatewayLinkStatus() { return gL.status; }
int32_t GWLinkState() { return gL.state; }
CMGConnObject* GWConnObject() { return gL.conn; }
uint32_t GWMaxRequestSize() { return GWLinkLoggedIn() ? kRequestSize : 0; }
bool GWMonitorOpen() { return HookMonitorOpen(); }
int16_t GWMonitorRef() { return gL.monitorRef; }
// The offset is added modulo 2^32, so a negative one moves the time back: -5 becomes 4294967291,
// and the sum wraps to 5 seconds less.
uint32_t GetServerTime() { return ZPGetCachedDateTime() + uint32_t(gL.clockOffset); }

// Writes the monitor's object id over the first two bytes of the caller's packet, so the caller
// must leave them free. With the monitor closed the packet is dropped uncounted and the result is
// still 0.
ZPErr GWSendMonitorPacket(uint8_t* packet, size_t length) {
    if (!gL.conn || !gL.monitorOpen) return 0;
    ZPStore16(packet, uint16_t(gL.monitorRef));
    gL.counters.monitorPackets++;
    return gL.conn->SendIndexed(8, packet, int(length), false);
}

// Counts the event and logs it at level 3; nothing is sent from here. Null texts are logged as
// empty ones, since %s must not be given a null pointer.
ZPErr SendEventRecord(const char* host, const char* address, int32_t kind, const char* detail) {
    MonitorStats().filter.countA++;
    GLog(3, "Event record %d for %s (%s): %s", int(kind), host ? host : "", address ? address : "",
         detail ? detail : "");
    return 0;
}

void GWGetCounters(GWLinkCounters* out) {
    if (out) *out = gL.counters;
}
