// The outbound queue client and its overseer: the module connection logged in as the gateway's
// account, its Mailbox opened, the listing's messages queued by priority, one entry a pass handed
// to the delivery tasks, and every queue emptied when the link goes down (the messages stay in the
// Mailbox and are listed again after the reconnect).
#include "smtp/smtp_cln.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <unordered_map>

#include "data/ml_item.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_svc.h"
#include "zp/cfg_fields.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_console.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_tasklist.h"
#include "data/object_types.h"

// Runs outbound mail with one overseer task, which steps through connection states, and a set of
// delivery tasks fed through a semaphore. ListItem sorts listed messages into the urgent, normal
// and bulk queues; OverseerLurking moves one entry a pass to deliveryMsgQ and releases a unit, on
// which DeliveryTask wakes and runs the delivery. The connection's hooks do little themselves:
// they set the client's state and result, and the overseer acts on them in its next pass. Task
// counts, pending retirements, bulk credit and the connection are shared through gSMTPCln.
// SMTPClnSetup starts it all and SMTPClnStop takes it down.
tQueuedSMTPMsgQ urgentMsgQ, normalMsgQ, bulkMsgQ, deliveryMsgQ, unsentMsgQ;
tActiveHandlerList gActiveHandlers;

namespace {
// The recipients exchangers confirmed, by message, oldest first: a confirmation is written to the
// core server only after the exchanger's answer, and a link lost in between (the core server gone
// before the gateway has even noticed) leaves the message queued with them unrecorded.
struct tUnrecorded {
    uint64_t key;
    std::set<std::string> addresses;
};
std::list<tUnrecorded> gUnrecorded;
// Finds a message's record without walking the list. List iterators stay valid while other records
// come and go, so they can be stored here.
std::unordered_map<uint64_t, std::list<tUnrecorded>::iterator> gUnrecordedIndex;
// The sum of all the address set sizes, kept up to date so that the limit can be tested without
// walking the list.
size_t gUnrecordedAddresses = 0;
constexpr size_t kUnrecordedKept = 1024;           // messages
constexpr size_t kUnrecordedAddressesKept = 16384;  // addresses of all of them

// The uid fills the high half and the size the low half: uid 7 with 2048 bytes gives
// 0x0000000700000800. A message whose size changed is therefore a different one here.
uint64_t UnrecordedKey(uint32_t uid, uint32_t bytes) { return uint64_t(uid) << 32 | bytes; }

// The list must not be empty. The address count and the index are corrected while the record still
// exists, because both need its contents.
void DropOldestUnrecorded() {
    gUnrecordedAddresses -= gUnrecorded.front().addresses.size();
    gUnrecordedIndex.erase(gUnrecorded.front().key);
    gUnrecorded.pop_front();
}
}  // namespace

void NoteUnrecordedDelivery(uint32_t uid, uint32_t bytes, const std::string& address) {
    // A uid of 0 identifies no message, so unrelated messages would share one record.
    if (uid == 0) return;
    try {
        const uint64_t key = UnrecordedKey(uid, bytes);
        auto found = gUnrecordedIndex.find(key);
        std::list<tUnrecorded>::iterator it;
        if (found == gUnrecordedIndex.end()) {
            while (!gUnrecorded.empty() && gUnrecorded.size() >= kUnrecordedKept) DropOldestUnrecorded();
            // Records stand in the order their messages were first noted; a further address does
            // not move its message to the back.
            gUnrecorded.push_back(tUnrecorded{key, {}});
            it = std::prev(gUnrecorded.end());
            gUnrecordedIndex.emplace(key, it);
        } else {
            it = found->second;
        }
        // An address noted twice is stored once, so it is counted just when the insert really
        // added it.
        if (it->addresses.insert(address).second) gUnrecordedAddresses++;
        // The newest message stays whole: the oldest go first.
        while (gUnrecordedAddresses > kUnrecordedAddressesKept && gUnrecorded.begin() != it) DropOldestUnrecorded();
    } catch (const std::bad_alloc&) {
    }
}

// The pair of uid and bytes must be the one given to NoteUnrecordedDelivery, and the address must
// match exactly; an unknown message answers false.
bool WasDeliveredUnrecorded(uint32_t uid, uint32_t bytes, const std::string& address) {
    auto found = gUnrecordedIndex.find(UnrecordedKey(uid, bytes));
    return found != gUnrecordedIndex.end() && found->second->addresses.count(address) != 0;
}

size_t UnrecordedDeliveryCount() { return gUnrecordedAddresses; }

void ForgetUnrecordedDeliveries() {
    gUnrecorded.clear();
    gUnrecordedIndex.clear();
    gUnrecordedAddresses = 0;
}

tSMTPClnState gSMTPCln;
tSMTPClnSettings gSMTPClnSettings;

namespace {

constexpr int16_t kOwnBuild = 16210;
constexpr uint32_t kWakeListing = 0x10000;
// The longest sleep of the lurking overseer: whatever it waits for wakes it (the core server's
// input, a listing, a delivery's end, a batch run, the stop), so the nap only bounds how late a
// change of the connection settings is seen. Each wake walks the link and the queues: at ten a
// second they were most of what an idle gateway did.
constexpr uint64_t kLurkNapMicros = 1000000;

tSMTPClnTimings gTimings;
SMTPClnLongReader gLongReader = nullptr;
SMTPDeliveryRun gDeliveryRun = nullptr;
SMTPHandOffHook gHandOff = nullptr;
std::string gDocumentPath;
CSMTPCln* gClient = nullptr;

LogTaskID OverseerLogID() { return gSMTPCln.overseer ? LogTaskID(gSMTPCln.overseer.value) : kLogNoTask; }

// An installed reader replaces the configuration lookup entirely. Without one the field is read as
// a short and widened, and *out is left untouched when the read fails, so callers keep their
// default.
bool ReadLong(int16_t form, int16_t field, int32_t* out) {
    if (gLongReader) return gLongReader(form, field, out);
    int16_t v = 0;
    if (!GetCfgShort(nullptr, &v, form, field, 0)) return false;
    *out = v;
    return true;
}

// The connection recipe: a connection with the overseer's idle routine, its settings loaded from
// the connection file; registered objects survive a reopen of the session.
void OverseerIdle();

// On success the caller owns the connection in *out; on failure *out is null and nothing is left
// allocated. A settings file that cannot be opened or loaded with -1 gives 1017, which
// OverseerConnected treats as a settings problem with its own waiting time.
ZPErr MakeConnection(CMyMGConnObject** out) {
    *out = nullptr;
    CMyMGConnObject* c = new (std::nothrow) CMyMGConnObject;
    if (!c) return 1002;
    c->SetClientInfo(kOwnBuild, int16_t(kCPUTF8), 0x80CC, OverseerIdle, nullptr);
    std::string path = !gDocumentPath.empty()
                           ? gDocumentPath
                           : std::string(ZPProgramFolder() ? ZPProgramFolder() : ".") + "/zaruvevu.mg";
    ZPInitResources();
    CRezFmt* doc = OpenResFile(path.c_str());
    if (!doc) {
        delete c;
        return 1017;
    }
    // The settings are loaded relative to the file's own folder: "/srv/gw/a.mg" gives "/srv/gw",
    // while a bare file name gives an empty folder, passed on as null.
    std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    ZPErr rc = c->LoadSettings(doc, folder.empty() ? nullptr : folder.c_str(), nullptr, 8);
    delete doc;
    if (rc) {
        delete c;
        return rc == -1 ? 1017 : rc;
    }
    c->fDropOnConnect = false;
    *out = c;
    return 0;
}

void OverseerIdle() {
    CMyMGConnObject* c = gSMTPCln.gpMGConnObject;
    gSMTPCln.idleDepth++;
    // The block is raised just around the yield. Another task may destroy the connection
    // meanwhile, so it is checked again before the count is lowered.
    if (c) c->fReceiveBlock++;
    ZPTaskYield();
    if (c && IsValidConnObject(c)) c->fReceiveBlock--;
    gSMTPCln.idleDepth--;
}

bool LiveConn(CMyMGConnObject* c) { return c && IsValidConnObject(c); }

void DeleteConn(CMyMGConnObject*& c) {
    if (!c) return;
    // The argument can be gSMTPCln.gpMGConnObject itself, so the pointer is copied before it is
    // cleared. Clearing comes before the destruction, which can yield, so that no other task picks
    // up a dying connection.
    CMyMGConnObject* doomed = c;
    c = nullptr;
    if (gSMTPCln.gpMGConnObject == doomed) gSMTPCln.gpMGConnObject = nullptr;
    if (IsValidConnObject(doomed)) DestroyConnObject(doomed, nullptr);
}

// ---- delivery tasks ---------------------------------------------------------------------------------
void DeliveryTask(ZPTaskID self) {
    uint64_t me = self.value;
    // The first task to run creates the pool for all of them, with eight packets for each delivery
    // task: four tasks give 32 blocks. The user count lets the last one to leave delete it.
    if (!gSMTPCln.packetPool) {
        int blocks = std::max(1, gSMTPCln.deliveryTaskCount) * 8;
        gSMTPCln.packetPool = new (std::nothrow) CISMemoryChunk(blocks, kPacketSize);
    }
    gSMTPCln.packetPoolUsers++;
    ClearTaskEntry(me, 0, "Waiting for message");
    for (;;) {
        if (!gSMTPCln.deliverySemaphore || !ZPTaskAcqSemaphore(gSMTPCln.deliverySemaphore, 1, true)) break;
        // Retirement goes before work, whichever unit woke the task. With one entry and one
        // retirement pending, the first task to wake ends and the second one delivers the entry.
        if (gSMTPCln.retiringTasks > 0) {
            gSMTPCln.retiringTasks--;
            break;
        }
        // Purging the queue takes back no semaphore units, so a task can wake with nothing to
        // deliver and simply waits again.
        if (deliveryMsgQ.Empty()) continue;
        tQueuedSMTPMsg e = deliveryMsgQ.PopMsgQEntry();
        if (gHandOff) gHandOff(e);
        CMyMGConnObject* c = gSMTPCln.gpMGConnObject;
        // An entry handed out just before a stop is not started: the message stays queued.
        if (!LiveConn(c) || !gSMTPCln.linkUp || !IsServiceRunning() || !gSMTPCln.smtpClnEnabled) {
            // The overseer took a credit when it handed the bulk entry over; as no delivery
            // follows, it is returned here.
            if (e.priority == kSMTPPriorityBulk) gSMTPCln.bulkCredit++;
            continue;
        }
        CSMTPMsg* msg = new (std::nothrow) CSMTPMsg(c, gSMTPCln.encoderFactory, me);
        if (!msg) {
            if (e.priority == kSMTPPriorityBulk) gSMTPCln.bulkCredit++;
            continue;
        }
        // This reference keeps the message object alive through the delivery and the closing, even
        // if the connection lets go of it first; the Release below pairs with it.
        msg->AddRef();
        msg->entry = e;
        // While it is being delivered the message is in no queue, so this list is what lets
        // ListItem recognise it when it is listed again.
        gActiveHandlers.AddActiveHandler(msg);
        UpdateTaskEntry(me, 1, 0, "Delivering %d/%d", int(e.ObjID), int(e.Index));
        gSMTPCln.deliveriesRunning++;
        if (gDeliveryRun) gDeliveryRun(msg);
        gSMTPCln.deliveriesRunning--;
        // The list holds plain pointers, so the message leaves it before its reference is
        // released.
        gActiveHandlers.RemoveActiveHandler(msg);
        if (e.priority == kSMTPPriorityBulk) gSMTPCln.bulkCredit++;
        // A slot (and perhaps a bulk credit) is free: the overseer looks again.
        if (gSMTPCln.overseer) ZPTaskWake(gSMTPCln.overseer, kWakeListing);
        msg->closing = 1;
        // On a live link the close goes out with the connection's next request or poll, which
        // lets go of the object; on a dead one the object leaves the connection at once.
        if (IsValidConnObject(c) && msg->ConnValid() && c->fState == kConnLoggedIn) msg->QueueClose();
        else if (msg->ConnValid() && c->RemoveServObject(msg)) msg->fConn = nullptr;
        msg->Release();
        UpdateTaskEntry(me, 0, 0, "Waiting for message");
    }
    DeleteTaskEntry(me);
    // The last user deletes the pool, and clearing the pointer lets a task started later create a
    // new one.
    if (--gSMTPCln.packetPoolUsers <= 0) {
        gSMTPCln.packetPoolUsers = 0;
        delete gSMTPCln.packetPool;
        gSMTPCln.packetPool = nullptr;
    }
}

// Brings the number of tasks to maxOutbound. Here n counts the tasks meant to stay and r those
// told to end that have not done so yet. Going from 4 to 2 sets r to 2 and releases two units. If
// 5 are then wanted before those tasks woke, both retirements are withdrawn, n is 4 again and just
// one task is created.
ZPErr AdjustDeliveryTasks() {
    int32_t m = std::max<int32_t>(0, gSMTPClnSettings.maxOutbound);
    int32_t& n = gSMTPCln.deliveryTaskCount;
    int32_t& r = gSMTPCln.retiringTasks;
    if (m > n) {
        // More retirements are pending than tasks are wanted, so some are withdrawn and no task is
        // created: with n at 2, r at 2 and 3 wanted, one is taken back, leaving n at 3 and r at 1.
        if (r > m - n) {
            ZPTaskAcqSemaphore(gSMTPCln.deliverySemaphore, m - n, false);
            r -= m - n;
            n = m;
        } else if (r > 0) {
            ZPTaskAcqSemaphore(gSMTPCln.deliverySemaphore, r, false);
            n += r;
            r = 0;
        }
        while (n < m) {
            ZPTaskID t = ZPTaskCreate(65000, DeliveryTask, nullptr);
            // The tasks created so far stay counted in n, so a later call goes on from there.
            if (!t) return 1002;
            AddTaskEntry(t.value, InetTag('S', 'M', 's', 'g'));
            n++;
        }
    } else if (m < n) {
        // No particular task is picked. The count is raised before the units are released, so
        // whichever task wakes next finds a retirement pending.
        r += n - m;
        ZPTaskRelSemaphore(gSMTPCln.deliverySemaphore, n - m);
        n = m;
    }
    return 0;
}

void PurgeAll() {
    urgentMsgQ.PurgeMsgQ();
    normalMsgQ.PurgeMsgQ();
    bulkMsgQ.PurgeMsgQ();
    deliveryMsgQ.PurgeMsgQ();
    unsentMsgQ.PurgeMsgQ();
}

// The overseer task owns its client from here on: when Overseer returns, the connection and
// gClient stop pointing at it and then it is deleted.
void OverseerTaskEntry(ZPTaskID self) {
    CSMTPCln* client = static_cast<CSMTPCln*>(ZPTaskOwnerData(self));
    client->Overseer(self);
    if (client->ConnValid()) client->DetachConn();
    if (gClient == client) gClient = nullptr;
    CMyMGConnObject* c = client->ownConn;
    if (LiveConn(c) && c->client == client) c->client = nullptr;
    client->fConn = nullptr;
    delete client;
}

}  // namespace

// ---- queues -----------------------------------------------------------------------------------------
bool tQueuedSMTPMsgQ::AddMsgQEntry(const tQueuedSMTPMsg& entry) {
    try {
        // Running out of memory is reported as false and leaves the queue as it was.
        fEntries.push_back(entry);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

tQueuedSMTPMsg tQueuedSMTPMsgQ::PopMsgQEntry() {
    // An empty queue gives a default entry that looks like any other, so callers test Empty first.
    if (fEntries.empty()) return tQueuedSMTPMsg{};
    tQueuedSMTPMsg e = fEntries.front();
    fEntries.pop_front();
    return e;
}

// A null entry empties the whole queue. Otherwise the entry is matched by its address, not its
// contents, so the pointer must come from this same queue, as FindIndex returns it; it is no
// longer valid afterwards.
void tQueuedSMTPMsgQ::RemoveMsgQEntry(const tQueuedSMTPMsg* entry) {
    if (!entry) {
        fEntries.clear();
        return;
    }
    for (auto it = fEntries.begin(); it != fEntries.end(); ++it)
        if (&*it == entry) {
            fEntries.erase(it);
            return;
        }
}

// Compares the index alone, not the ObjID. The pointer leads into the queue itself and must not be
// used once that entry has been removed.
const tQueuedSMTPMsg* tQueuedSMTPMsgQ::FindIndex(int16_t index) const {
    for (const tQueuedSMTPMsg& e : fEntries)
        if (e.Index == index) return &e;
    return nullptr;
}

bool tActiveHandlerList::AddActiveHandler(CSMTPMsg* msg) {
    if (!msg) return false;
    try {
        fHandlers.push_back(msg);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void tActiveHandlerList::RemoveActiveHandler(CSMTPMsg* msg) { fHandlers.remove(msg); }

bool tActiveHandlerList::IsActiveHandler(int16_t objID, int16_t index) const {
    for (const CSMTPMsg* m : fHandlers)
        if (m->entry.ObjID == objID && m->entry.Index == index) return true;
    return false;
}

// ---- settings -----------------------------------------------------------------------------------------
void SetSMTPClnLongReader(SMTPClnLongReader reader) { gLongReader = reader; }
void SetSMTPClnTimings(const tSMTPClnTimings& timings) { gTimings = timings; }
void SetSMTPDeliveryRun(SMTPDeliveryRun run) { gDeliveryRun = run; }
void SetSMTPHandOffHook(SMTPHandOffHook hook) { gHandOff = hook; }
CSMTPCln* SMTPClnClient() { return gClient; }

// Starts from the defaults, so a numeric field that cannot be read keeps its default value.
// Timeouts and the retry interval are configured in minutes and held in seconds.
void ReadSMTPClnSettings(tSMTPClnSettings* s) {
    *s = tSMTPClnSettings{};
    GetCfgString(nullptr, s->smtpDomain, sizeof s->smtpDomain, kCfgFormMain, 1020, 0);
    int32_t v = 0;
    if (ReadLong(kCfgFormMain, 1504, &v)) s->maxOutbound = std::max<int32_t>(0, v);
    if (ReadLong(kCfgFormMail, 1506, &v)) s->bulkCredit = v;
    int16_t sh = 0;
    if (GetCfgShort(nullptr, &sh, kCfgFormMail, 1521, 0)) s->bulkThreshold = sh;
    if (ReadLong(kCfgFormMail, 1507, &v)) s->replyTimeout = v * 60;
    if (ReadLong(kCfgFormMail, 1509, &v)) s->connectTimeout = v * 60;
    if (ReadLong(kCfgFormMail, 1510, &v)) s->retryInterval = v * 60;
    if (ReadLong(kCfgFormMail, 1511, &v)) s->retryCount = v;
    if (GetCfgShort(nullptr, &sh, kCfgFormMail, 1202, 0)) s->useRelay = sh != 0;
    char host[256] = {0};
    if (GetCfgString(nullptr, host, sizeof host, kCfgFormMail, 1203, 0)) {
        // The last colon separates the port: "relay:2525" gives host "relay" and port 2525.
        // Without a colon relayPort keeps its default.
        if (char* colon = std::strrchr(host, ':')) {
            s->relayPort = uint16_t(std::strtoul(colon + 1, nullptr, 10));
            *colon = 0;
        }
        std::snprintf(s->relayHost, sizeof s->relayHost, "%s", host);
    }
    GetCfgString(nullptr, s->relayUser, sizeof s->relayUser, kCfgFormMail, 1206, 0);
    GetCfgString(nullptr, s->relayPassword, sizeof s->relayPassword, kCfgFormMail, 1207, 0);
    // One and a half times the whole retry period plus a minute. With 3 retries 30 minutes apart,
    // (3 + 1) * 1800 is 7200 seconds and the age becomes 7200 + 3600 + 60 = 10860. The product is
    // formed in 64 bits so that it does not overflow on the way.
    uint64_t z = (uint64_t(uint32_t(s->retryCount)) + 1) * uint64_t(uint32_t(s->retryInterval));
    s->zombieAge = uint32_t(z + z / 2 + 60);
}

// ---- the connection's hooks -------------------------------------------------------------------------
CMyMGConnObject::~CMyMGConnObject() { client = nullptr; }

void CMyMGConnObject::ReportError(int32_t, ZPErr code, const uint8_t* message) {
    // The message is a length byte followed by its text, without a terminating zero.
    std::string text = message ? std::string(reinterpret_cast<const char*>(message + 1), message[0]) : std::string();
    SMTPClnLog(1, client ? OverseerLogID() : kLogNoTask, "Error %d: %s", int(code), LogEscapeText(text).c_str());
}

// cscConnected means that the attempt has ended, not that it succeeded: OverseerConnected looks at
// the result and goes back to waiting when it is not 0.
void CMyMGConnObject::HandleConnectError(ZPErr code) {
    if (!client) return;
    client->state = cscConnected;
    client->result = code;
}

int32_t CMyMGConnObject::HandleLogin(uint8_t* record) {
    int16_t rc = int16_t(ZPLoad16(record));
    if (client) {
        client->state = cscConnected;
        client->result = rc;
    }
    return rc;
}

void CMyMGConnObject::HandleLogoff(uint8_t* record) {
    if (!client) return;
    int16_t rc = int16_t(ZPLoad16(record));
    client->state = cscLinkDown;
    // A logoff without a code becomes 1049, which OverseerLinkDown logs as a logoff the server
    // asked for rather than as an error.
    client->result = rc ? rc : 1049;
}

void CMyMGConnObject::HandleWarnLogoff(uint8_t*) {
    if (!client) return;
    client->state = cscLinkDown;
    client->result = 1049;
}

void CMyMGConnObject::HandleWrappingObjIDs() {
    if (!client) return;
    // Treated like a lost link, so the overseer purges its queues and logs in again.
    client->state = cscLinkDown;
    client->result = 1027;
}

void CMyMGConnObject::HandleObjData(uint8_t* record) {
    if (client) client->HandleUnsolicitedObjData(record);
}

// ---- the Mailbox client -------------------------------------------------------------------------------
CSMTPCln::CSMTPCln(CMGConnObject* conn) : CMGServObject(conn) {
    fRemoveOnServerClose = false;
    ZPTimeoutInit(&retryTimer);
    // A timer of zero ticks has already run out, so the first connection attempt does not wait.
    ZPTimeoutStartTicks(&retryTimer, 0);
    ZPTimeoutInit(&keepAliveTimer);
    ZPTimeoutInit(&statusLogTimer);
}

CSMTPCln::~CSMTPCln() = default;

void CSMTPCln::ReportError(int32_t, ZPErr code, const uint8_t* message) {
    std::string text = message ? std::string(reinterpret_cast<const char*>(message + 1), message[0]) : std::string();
    SMTPClnLog(1, OverseerLogID(), "Error %d: %s", int(code), LogEscapeText(text).c_str());
}

// Only object data with id -3 and type 20 is passed on to the base class; the rest is logged and
// dropped.
int32_t CSMTPCln::HandleUnsolicitedObjData(uint8_t* record) {
    int16_t id = int16_t(ZPLoad16(record)), type = int16_t(ZPLoad16(record + 2));
    SMTPClnLog(4, OverseerLogID(), "HandleUnsolicitedObjData: ObjDataType = %d", int(type));
    if (id == -3 && type == 20) CMGServObject::HandleObjData(record);
    return 0;
}

void CSMTPCln::HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) {
    SMTPClnLog(5, OverseerLogID(), "Received FieldID: %d; Index: %d; Len: %ld; LastRecord: %d", int(fieldID), int(index),
         long(length), last);
    // A negative length is refused here because it would turn into a huge size in the conversion
    // below.
    if (fieldID != 7003 || !data || length < 0) return;
    // The name is cut to leave room for the terminating zero. CollectCancellations appends this
    // site name to each attendee's address.
    size_t n = std::min<size_t>(size_t(length), sizeof gSMTPCln.siteName - 1);
    std::memcpy(gSMTPCln.siteName, data + 2, n);
    gSMTPCln.siteName[n] = 0;
}

void CSMTPCln::RequestFail(int cls, uint8_t* record) {
    int16_t rc = int16_t(ZPLoad16(record));
    SMTPClnLog(4, OverseerLogID(), "RequestFail: Reply = %d; rc = %d", cls, int(rc));
    if (cls == 11) {
        // Just the ids are filled in, which is enough because OverseerLurking matches an unsent
        // entry by its index. The entry is queued whatever the reply code was.
        tQueuedSMTPMsg e;
        e.ObjID = int16_t(ZPLoad16(record + 2));
        e.Index = int16_t(ZPLoad16(record + 4));
        SMTPClnLog(4, OverseerLogID(), "ObjDelete reply received for ObjID/Index %d/%d", int(e.ObjID), int(e.Index));
        SMTPClnLog(4, OverseerLogID(), "ObjDelete indicates an unsend, queueing");
        unsentMsgQ.AddMsgQEntry(e);
    } else if (cls == 7) {
        if (rc == 1030) {
            result = 1049;
        } else {
            result = 1027;
            SMTPClnLog(0, OverseerLogID(), "Unknown error received for cObjOpen; rc = %d", int(rc));
        }
        state = cscLinkDown;
    } else {
        SMTPClnLog(0, OverseerLogID(), "Unknown error received for command %d; rc = %d", cls, int(rc));
    }
}

// Decides whether a listed message is to be delivered and puts it in a queue by priority. Rows of
// other object types, messages in delivery, unsuitable status bits and messages already queued add
// nothing.
void CSMTPCln::ListItem(MLItem* item) {
    if (!IsServiceRunning() || !gSMTPCln.smtpClnEnabled || !item) return;
    gSMTPCln.listed++;
    const uint32_t modDate = ZPGetBE32(item->typeBlock + 2);
    uint16_t status = ZPGetBE16(item->typeBlock + 6);
    // The size is packed into 16 signed bits: kilobytes below one megabyte, negative whole
    // megabytes from there on. 512000 bytes give 500 and 5242880 bytes give -5; the limit of 32767
    // keeps the value in range.
    const int16_t size = item->size >= 1048576 ? int16_t(-std::min<uint64_t>(item->size / 1048576, 32767))
                                               : int16_t(item->size / 1024);
    const LogTaskID t = OverseerLogID();
    SMTPClnLog(6, t, "List Item: ObjID=%d Index=%d ObjType=%u SubType=%u ModDate=%lu Status=0x%lX Icon=%u Size=%u",
         int(item->ObjID), int(item->Index), unsigned(item->ObjType), unsigned(item->SubType),
         static_cast<unsigned long>(modDate), static_cast<unsigned long>(status), unsigned(item->icon),
         unsigned(uint16_t(size)));
    if (item->ObjType != kObjTypeConfItem && item->ObjType != kObjTypeMessage && item->ObjType != kObjTypeForm &&
        item->ObjType != kObjTypeChat) {
        SMTPClnLog(1, t, "Could not queue non-message (ObjType %u)", unsigned(item->ObjType));
        return;
    }
    const int16_t index = int16_t(item->Index);
    if (gActiveHandlers.IsActiveHandler(item->ObjID, index)) {
        SMTPClnLog(1, t, "Message already being processed");
        return;
    }
    ZPSeconds now = 0;
    ZPGetDateTime(&now);
    const uint32_t current = uint32_t(now);
    // A message without the 0x80 bit that has not changed for longer than zombieAge is taken
    // anyway. With an age of 10860 seconds, one last modified 11000 seconds ago gets the bit here.
    // Just this local copy changes, so that the next test lets it through.
    if (uint32_t(modDate + gSMTPClnSettings.zombieAge) < current && !(status & 0x80)) {
        status |= 0x80;
        SMTPClnLog(1, t, "Outbound message too old (mod=%lu cur=%lu Zombie=%lu), reflagging.",
             static_cast<unsigned long>(modDate), static_cast<unsigned long>(current),
             static_cast<unsigned long>(gSMTPClnSettings.zombieAge));
    }
    // To be queued a message needs 0x80 set and all five of the other bits clear.
    if (!(status & 0x80) || (status & (0x10 | 0x02 | 0x04 | 0x200 | 0x400))) {
        SMTPClnLog(1, t, "Could not queue message, status = %c%c%c%c%c%c", (status & 0x80) ? 'u' : 'U',
             (status & 0x10) ? 'D' : 'd', (status & 0x02) ? 'U' : 'u', (status & 0x04) ? 'P' : 'p',
             (status & 0x200) ? 'U' : 'u', (status & 0x400) ? 'P' : 'p');
        return;
    }
    const uint16_t flags = uint16_t(MLItem::GetFieldLong(item, 37));
    // The priority sits in bits 5 to 7 and 0x1000 suppresses the bounce: flags of 0x1020 give
    // priority 1, the urgent queue, with noBounce set.
    const uint8_t p = uint8_t((flags >> 5) & 7);
    tQueuedSMTPMsgQ* q = &normalMsgQ;
    uint8_t priority = p;
    if (p == 1) {
        q = &urgentMsgQ;
    } else if (gSMTPClnSettings.bulkThreshold != 0 && size > gSMTPClnSettings.bulkThreshold) {
        q = &bulkMsgQ;
        priority = kSMTPPriorityBulk;
    } else if (p == 2) {
        q = &bulkMsgQ;
    }
    std::string subject = LogEscapeText(reinterpret_cast<const char*>(MLItem::GetFieldPtr(item, 9) + 1),
                                        MLItem::GetFieldPtr(item, 9)[0]);
    std::string from = LogEscapeText(reinterpret_cast<const char*>(MLItem::GetFieldPtr(item, 8010) + 1),
                                     MLItem::GetFieldPtr(item, 8010)[0]);
    // A row sent again (its message changed, or listed twice) finds its entry in whichever queue
    // holds it, the delivery queue among them: a message is never queued twice.
    const bool queuedAlready = urgentMsgQ.FindIndex(index) || normalMsgQ.FindIndex(index) ||
                               bulkMsgQ.FindIndex(index) || deliveryMsgQ.FindIndex(index);
    if (queuedAlready) {
        SMTPClnLog(1, t, "Message \"%s\" from \"%s\" already queued", subject.c_str(), from.c_str());
    } else {
        tQueuedSMTPMsg e;
        e.ObjID = item->ObjID;
        e.Index = index;
        e.Size = size;
        e.priority = priority;
        e.noBounce = (flags & 0x1000) ? 1 : 0;
        e.uid = uint32_t(MLItem::GetFieldLong(item, 49));
        // The byte count is kept beside the packed Size, which has lost the exact value.
        e.bytes = uint32_t(item->size);
        if (q->AddMsgQEntry(e)) {
            gSMTPCln.queued++;
            SMTPClnLog(1, t, "Queued message \"%s\" from \"%s\"", subject.c_str(), from.c_str());
        }
    }
    if (gSMTPCln.overseer) ZPTaskWake(gSMTPCln.overseer, kWakeListing);
}

// Limits repeated status lines, since the overseer comes past on each wake. A change of kind is
// logged at once; the same kind again has to wait for the timer.
bool CSMTPCln::StatusLineDue(int32_t kind) {
    if (statusLogKind == kind && !ZPTimeoutExpired(&statusLogTimer)) return false;
    statusLogKind = kind;
    ZPTimeoutStartTicks(&statusLogTimer, gTimings.statusLogTicks);
    return true;
}

// Asleep until the listing or a delivery wakes the task, or the next timer is due.
void CSMTPCln::OverseerWait(bool startedFullTime) {
    CMyMGConnObject* c = ownConn;
    if (state == cscLurking && LiveConn(c) && c->fState == kConnLoggedIn) {
        // Asleep until the core server sends something, a listing or a delivery that ended
        // wakes the task, or the keep-alive is due; at once while an entry can move.
        const bool room = gSMTPCln.messageObjects < gSMTPCln.deliveryTaskCount;
        const bool work = !urgentMsgQ.Empty() || !normalMsgQ.Empty() ||
                          (!bulkMsgQ.Empty() && gSMTPCln.bulkCredit > 0);
        // Without a full-time connection, queued entries have to wait for SMTPClnDeliverNow and
        // must not keep the overseer awake.
        const bool gated = !startedFullTime && !gSMTPCln.deliverNow;
        uint64_t micros = std::min<uint64_t>(ZPTimeoutRemaining(&keepAliveTimer), kLurkNapMicros);
        if (room && work && !gated) micros = 0;
        if (micros) c->WaitInput(uint32_t(micros));
        else ZPTaskYield();
    } else if (gSMTPCln.messageObjects > 0) {
        ZPTaskYieldMillis(10, true);
    } else {
        ZPTaskYieldMillis(10, true);
    }
}

// Waiting to connect: once the retry time is up, the module connection (made anew when it is gone)
// logs in.
void CSMTPCln::OverseerConnect(ZPTaskID task) {
    const LogTaskID t = LogTaskID(task.value);
    CMyMGConnObject* c = ownConn;
    if (!ZPTimeoutExpired(&retryTimer)) return;
    UpdateTaskEntry(task.value, state, 0, "Connecting to Server");
    SMTPClnLog(1, t, "Attempting connection to Rivorovovu Server");
    if (!c) {
        if (LiveConn(gSMTPCln.gpMGConnObject)) {
            ownConn = c = gSMTPCln.gpMGConnObject;
        } else {
            SMTPClnLog(0, t, "Attempting connection, gpMGConnObject bad (%08lx)",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gSMTPCln.gpMGConnObject)));
            // Running deliveries still hold a pointer to the old connection, so no new one is made
            // until they have returned. The state does not change, and the next pass tries again.
            if (gSMTPCln.deliveriesRunning != 0) return;
            CMyMGConnObject* fresh = nullptr;
            ZPErr rc = MakeConnection(&fresh);
            if (rc || !fresh) {
                SMTPClnLog(0, t, "gpMGConnObject is truly hosed");
                // Going through cscConnected with 1017 leaves the longer waiting time to
                // OverseerConnected.
                state = cscConnected;
                result = 1017;
                return;
            }
            gSMTPCln.gpMGConnObject = fresh;
            ownConn = c = fresh;
            // Registered with the new connection: the Mailbox is opened on it.
            if (fConn != fresh) {
                // The client is still registered with the old connection and has to leave it
                // before joining the new one.
                if (ConnValid()) DetachConn();
                fConn = fresh;
                fresh->AddServObject(this);
            }
        }
        c->client = this;
    }
    ZPTimeoutStartTicks(&keepAliveTimer, gTimings.keepAliveTicks);
    // Cleared before Connect, because the connection's hooks can store a result while it runs.
    result = 0;
    c->Connect();
    state = cscConnecting;
}

// The login under way.
void CSMTPCln::OverseerConnecting(ZPTaskID task) {
    const LogTaskID t = LogTaskID(task.value);
    CMyMGConnObject* c = ownConn;
    if (!c) {
        state = cscConnected;
        result = 1017;
        return;
    }
    c->Poll(3);
    if (state != cscConnecting) return;  // a hook moved on
    int32_t ls = c->fState;
    // In these connection states the attempt counts as over even though no hook has said so. A
    // result that a hook did leave is kept; otherwise 1027 stands for a general failure.
    if (ls == 0 || ls == 6 || ls == 7 || ls == 8 || ls == 10) {
        state = cscConnected;
        if (!result) result = 1027;
    } else if (ls > 10) {
        SMTPClnLog(0, t, "MGP connection is cscConnecting, the state is %d", int(ls));
    }
}

// The login ended: a failure waits for the retry, a success opens the Mailbox.
void CSMTPCln::OverseerConnected(ZPTaskID task) {
    const LogTaskID t = LogTaskID(task.value);
    CMyMGConnObject* c = ownConn;
    UpdateTaskEntry(task.value, state, 0, "Connected to Server, opening Mailbox");
    if (result != 0) {
        char text[96];
        uint32_t wait = gTimings.retryTicks;
        // These codes point to the settings, so trying again soon would not help and
        // badSettingsTicks is used. The other failures use retryTicks and differ from each other
        // just in what is shown.
        if (result == 1003 || result == 1017 || result == 1035) {
            std::snprintf(text, sizeof text, "Connection failed with %d; SMTP Client halted", int(result));
            UpdateTaskEntry(task.value, state, 0, "%s", text);
            SMTPClnLog(0, t, "Connection to Rivorovovu failed with %d, check settings", int(result));
            UpdateTaskEntry(task.value, cscWaitToConnect, 0, "Waiting to connect");
            wait = gTimings.badSettingsTicks;
        } else if (result == 1030 || result == 1207 || result == 1027) {
            UpdateTaskEntry(task.value, state, 0, "Connection failed with %d; waiting to retry", int(result));
            SMTPClnLog(0, t, "Connection to Rivorovovu failed with: %d; retrying", int(result));
        } else {
            UpdateTaskEntry(task.value, cscWaitToConnect, 0, "Waiting to connect");
            SMTPClnLog(0, t, "Connection to Rivorovovu failed with: %d; retrying", int(result));
        }
        if (LiveConn(c)) {
            c->Disconnect(false);
        } else {
            SMTPClnLog(0, t, "state is connected, link result is %d, conn obj is %08lx, gpMGConnObject is %08lx",
                 int(result), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)),
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gSMTPCln.gpMGConnObject)));
            ownConn = nullptr;
        }
        state = cscWaitToConnect;
        ZPTimeoutStartTicks(&retryTimer, wait);
        return;
    }
    SMTPClnLog(1, t, "Connection successful, opening Mailbox");
    // Delivery tasks refuse to start a message while this is false.
    gSMTPCln.linkUp = true;
    gSMTPCln.logins++;
    UpdateTaskEntry(task.value, cscLurking, 0, "Lurking");
    // The state moves on before the open is sent, so that a hook reporting a lost link in the
    // meantime is not overwritten.
    state = cscLurking;
    if (LiveConn(c)) {
        ObjID = -1;
        SendOpen(1, 1, 0);
    } else if (LiveConn(gSMTPCln.gpMGConnObject)) {
        ownConn = gSMTPCln.gpMGConnObject;
    } else {
        UpdateTaskEntry(task.value, state, 0, "Connection failed; waiting to retry");
        SMTPClnLog(0, t, "Connection to Rivorovovu failed; retrying");
        state = cscLinkDown;
        result = 1027;
    }
}

// Logged in: the link's input, the keep-alive, and the next queued entry handed to a delivery task.
void CSMTPCln::OverseerLurking(ZPTaskID task, bool startedFullTime) {
    const LogTaskID t = LogTaskID(task.value);
    CMyMGConnObject* c = ownConn;
    // The connection can be destroyed between two passes, so it is checked before anything in it
    // is touched.
    if (!LiveConn(c)) {
        ownConn = nullptr;
        state = cscLinkDown;
        result = 1027;
        return;
    }
    // Closes the delivery objects queued go out here too, not only in the program's
    // connection round, so that a finished delivery's object goes at once.
    if (c->fPendingCloses > 0) c->Poll(0);
    ZPErr rc = c->MGPReceive();
    if (rc) {
        // Only a fatal error takes the link down; other errors are logged and the pass goes on.
        if (IsConnFatalError(rc)) {
            SMTPClnLog(0, t, "Link error %d.", int(rc));
            state = cscLinkDown;
            result = 1027;
            return;
        }
        SMTPClnLog(0, t, "Warning: link error %d.", int(rc));
    }
    // Receiving runs the hooks, and a logoff or a failed open may have moved the state on.
    if (state != cscLurking) return;
    if (c->fState != kConnLoggedIn) {
        state = cscLinkDown;
        result = 1027;
        return;
    }
    if (ZPTimeoutExpired(&keepAliveTimer)) {
        uint8_t rec[kMGPRecvRecord] = {0};
        SendMsg(kMGPClassSanity, rec, true);
        ZPTimeoutStartTicks(&keepAliveTimer, gTimings.keepAliveTicks);
    }
    // Read again on each pass, so a change of connection type takes effect without a restart; if
    // it cannot be read, full time is assumed.
    int16_t type = kCfgFullTime;
    GetCfgShort(nullptr, &type, kCfgFormMain, kCfgConnectionType, 0);
    const bool fullTime = type == kCfgFullTime;
    if (!fullTime) {
        if (startedFullTime && StatusLineDue(1))
            SMTPClnLog(6, t, "No long have full time Internet connection, deliver SMTP message state is %s",
                 gSMTPCln.deliverNow ? "true" : "false");
        if (!gSMTPCln.deliverNow) return;
    }
    // One message object per delivery task is the limit. Handing over more would leave entries
    // waiting in deliveryMsgQ, where a more urgent message could no longer overtake them.
    if (gSMTPCln.messageObjects >= gSMTPCln.deliveryTaskCount) {
        if (StatusLineDue(2)) SMTPClnLog(6, t, "Max outbound messages reached");
        return;
    }
    if (StatusLineDue(3))
        SMTPClnLog(6, t, "Active: %d of %d, U=%d, N=%d, B=%d", int(gSMTPCln.messageObjects),
             int(gSMTPCln.deliveryTaskCount), int(urgentMsgQ.Count()), int(normalMsgQ.Count()),
             int(bulkMsgQ.Count()));
    // The order is strict: a normal message goes when nothing urgent waits, and a bulk one when
    // both other queues are empty and a credit is left.
    tQueuedSMTPMsgQ* q = nullptr;
    const char* which = "normal";
    bool creditTaken = false;
    if (!urgentMsgQ.Empty()) {
        q = &urgentMsgQ;
        which = "urgent";
    } else if (!normalMsgQ.Empty()) {
        q = &normalMsgQ;
    } else if (!bulkMsgQ.Empty() && gSMTPCln.bulkCredit > 0) {
        q = &bulkMsgQ;
        which = "bulk";
        gSMTPCln.bulkCredit--;
        creditTaken = true;
    }
    if (!q) {
        // Nothing can be handed over. On a part-time connection the request stays set while
        // deliveries still run, since one of them may give back the credit that a waiting bulk
        // message needs.
        if (fullTime) gSMTPCln.deliverNow = false;
        else if (gSMTPCln.messageObjects == 0 && (bulkMsgQ.Empty() || gSMTPCln.bulkCredit <= 0))
            gSMTPCln.deliverNow = false;
        return;
    }
    tQueuedSMTPMsg e = q->PopMsgQEntry();
    SMTPClnLog(2, t, "Delivering %s message", which);
    // The unsend may have arrived after the message was queued, so it is checked at the last
    // moment. One unsent entry is used up by one skipped message.
    if (const tQueuedSMTPMsg* u = unsentMsgQ.FindIndex(e.Index)) {
        SMTPClnLog(4, t, "Message was unsent, skipping");
        unsentMsgQ.RemoveMsgQEntry(u);
        gSMTPCln.unsentSkipped++;
        // The credit went with a message that will never be delivered: it comes back,
        // or bulk delivery would stall after as many unsent bulk messages.
        if (creditTaken) gSMTPCln.bulkCredit++;
        return;
    }
    if (!deliveryMsgQ.AddMsgQEntry(e)) SMTPClnLog(0, t, "Out of memory queueing message %d/%d", int(e.ObjID), int(e.Index));
    else gSMTPCln.handedOver++;
    // Released after the entry is in the queue, so that the task it wakes finds it. If the entry
    // could not be added, that task finds nothing and waits again.
    ZPTaskRelSemaphore(gSMTPCln.deliverySemaphore, 1);
    SMTPClnLog(2, t, "Message %d/%d placed in delivery queue", int(e.ObjID), int(e.Index));
}

// The link is gone: the queues are emptied and the message objects let go.
void CSMTPCln::OverseerLinkDown(ZPTaskID task) {
    const LogTaskID t = LogTaskID(task.value);
    CMyMGConnObject* c = ownConn;
    UpdateTaskEntry(task.value, state, 0, "Link down, clearing queues");
    DNSSetResolverActive(false);
    // Cleared before the purge, so that a delivery task that has already popped an entry does not
    // start it.
    gSMTPCln.linkUp = false;
    if (result == 1049) SMTPClnLog(1, t, "Server requires us to logoff; disconnecting");
    else SMTPClnLog(0, t, "Connection to Rivorovovu terminated with %d", int(result));
    // The retry time already runs while the message objects are ending, so the reconnect is not
    // held up twice.
    ZPTimeoutStartTicks(&retryTimer, gTimings.retryTicks);
    if (LiveConn(c)) {
        c->Disconnect(false);
    } else {
        SMTPClnLog(0, t, "state is link down, link result is %d, conn obj is %08lx, gpMGConnObject is %08lx",
             int(result), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gSMTPCln.gpMGConnObject)));
        ownConn = nullptr;
    }
    // Dropping the entries loses no mail, but ListItem would find them as already queued after the
    // reconnect, with object ids from the old session.
    PurgeAll();
    gSMTPCln.linkLosses++;  // counted once the queues are empty
    UpdateTaskEntry(task.value, cscWaitForObjects, 0, "Disconnected; waiting for message objects to exit");
    state = cscWaitForObjects;
}

// Until the message objects have ended; then a new connection.
void CSMTPCln::OverseerWaitForObjects(ZPTaskID task) {
    CMyMGConnObject* c = ownConn;
    // The message objects belong to the old session, so the reconnect waits for them; the polling
    // meanwhile lets their closes go out. The resolver, switched off when the link went down,
    // comes back after that.
    if (gSMTPCln.messageObjects > 0) {
        if (LiveConn(c)) c->Poll(2);
        return;
    }
    DNSSetResolverActive(true);
    UpdateTaskEntry(task.value, cscWaitToConnect, 0, "Waiting to connect");
    state = cscWaitToConnect;
}

// The end: every delivery task is asked to end and waited for, then the link is logged out.
void CSMTPCln::OverseerEnd(ZPTaskID task) {
    // After SMTPClnStop the task count is already 0 and this adds nothing; when the overseer ends
    // by itself, the tasks are told to retire here.
    gSMTPCln.retiringTasks += gSMTPCln.deliveryTaskCount;
    if (gSMTPCln.deliverySemaphore && gSMTPCln.deliveryTaskCount > 0)
        ZPTaskRelSemaphore(gSMTPCln.deliverySemaphore, gSMTPCln.deliveryTaskCount);
    gSMTPCln.deliveryTaskCount = 0;
    while (gSMTPCln.messageObjects > 0 || gSMTPCln.retiringTasks > 0 || gSMTPCln.deliveryTaskCount > 0) {
        // The message objects' closes go out, and with them the connection's last references.
        if (LiveConn(ownConn)) ownConn->Poll(2);
        // A task that never took its unit (killed, or never started) must not hold the end.
        if (gSMTPCln.messageObjects <= 0 && gSMTPCln.deliveryTaskCount <= 0 && gSMTPCln.packetPoolUsers <= 0) {
            gSMTPCln.retiringTasks = 0;
            break;
        }
        ZPTaskYieldMillis(10, true);
    }
    // Disposed of after the wait, because the delivery tasks need the semaphore to wake up and
    // retire.
    ZPTaskDisposeSemaphore(&gSMTPCln.deliverySemaphore);
    gSMTPCln.gpMGConnObject = nullptr;
    CMyMGConnObject* c = ownConn;
    if (LiveConn(c) && c->fState == kConnLoggedIn) {
        c->Disconnect(false);
        // The logout gets at most 600 naps of 10 ms, about six seconds, before the connection is
        // destroyed regardless.
        for (int i = 0; i < 600 && LiveConn(c) && c->fState == kConnLoggedIn; i++) ZPTaskYieldMillis(10, true);
    }
    urgentMsgQ.PurgeMsgQ();
    bulkMsgQ.PurgeMsgQ();
    normalMsgQ.PurgeMsgQ();
    gSMTPCln.linkUp = false;
    DeleteTaskEntry(task.value);
    // An empty overseer id is what tells SMTPClnStop that the task has ended.
    gSMTPCln.overseer = ZPTaskID();
    overseerTask = 0;
    // From here the overseer's task deletes its client: a stop that finds no overseer while the
    // connection below is destroyed (which yields) must not delete it a second time.
    if (gClient == this) gClient = nullptr;
    // Nobody else releases the module connection once the overseer has ended by itself.
    if (LiveConn(c)) {
        // Cut first, so that hooks called during the destruction find no client.
        c->client = nullptr;
        if (ConnValid()) DetachConn();
        fConn = nullptr;
        ownConn = nullptr;
        DestroyConnObject(c, nullptr);
    }
}

// The main loop: wait, then one step of the current state. The steps change state themselves, and
// so do the hooks that run inside them.
int32_t CSMTPCln::Overseer(ZPTaskID task) {
    int16_t type = kCfgFullTime;
    GetCfgShort(nullptr, &type, kCfgFormMain, kCfgConnectionType, 0);
    const bool startedFullTime = type == kCfgFullTime;
    statusLogKind = 0;
    overseerTask = task.value;
    gSMTPCln.overseer = task;
    const LogTaskID t = LogTaskID(task.value);
    AddTaskEntry(task.value, InetTag('S', 'C', 'l', 'n'));
    UpdateTaskEntry(task.value, state, 0, "Waiting to connect");
    ZPTimeoutStartTicks(&statusLogTimer, 0);
    // The semaphore is part of the test because a forced stop disposes of it, which also ends the
    // loop.
    auto running = [] { return IsServiceRunning() && gSMTPCln.deliverySemaphore && gSMTPCln.smtpClnEnabled; };
    while (running()) {
        OverseerWait(startedFullTime);
        // Tested again because the wait may have lasted until a stop was asked for.
        if (!running()) break;
        // With no message object left, remaining unsent notes are dropped; a stale one could
        // otherwise match a later message that has the same index.
        if (!unsentMsgQ.Empty() && gSMTPCln.messageObjects == 0) {
            SMTPClnLog(4, t, "Purging all items in the unsentMsgQ");
            unsentMsgQ.PurgeMsgQ();
        }
        switch (state) {
            case cscWaitToConnect: OverseerConnect(task); break;
            case cscConnecting: OverseerConnecting(task); break;
            case cscConnected: OverseerConnected(task); break;
            case cscLurking: OverseerLurking(task, startedFullTime); break;
            case cscLinkDown: OverseerLinkDown(task); break;
            case cscWaitForObjects:
            default: OverseerWaitForObjects(task); break;
        }
    }
    OverseerEnd(task);
    return 0;
}

// ---- set-up and stop ------------------------------------------------------------------------------------
ZPErr SMTPClnSetup(SMTPEncoderFactory encoderFactory, const char* documentPath) {
    gSMTPCln.smtpClnStopped = false;
    tSMTPClnSettings s;
    ReadSMTPClnSettings(&s);
    if (!s.smtpDomain[0]) {
        SMTPClnLog(0, kLogNoTask, "SMTP server domain name field is empty. Enter a valid domain name, or reload configuration");
        gSMTPCln.smtpClnEnabled = false;
        return 7002;
    }
    // Taken over after the domain has been checked, so a configuration without one does not
    // replace the settings in use.
    gSMTPClnSettings = s;
    gSMTPCln.bulkCredit = s.bulkCredit;
    gSMTPCln.encoderFactory = encoderFactory;
    gDocumentPath = documentPath ? documentPath : "";
    if (!gSMTPCln.deliverySemaphore) {
        // Starts without units, so the delivery tasks sleep until something is handed to them.
        gSMTPCln.deliverySemaphore = ZPTaskNewSemaphore(0);
        if (!gSMTPCln.deliverySemaphore) {
            gSMTPCln.smtpClnEnabled = false;
            return 1002;
        }
    }
    gSMTPCln.smtpClnEnabled = true;
    if (!gSMTPCln.overseer) {
        CMyMGConnObject* c = nullptr;
        ZPErr rc = gSMTPCln.gpMGConnObject ? 0 : MakeConnection(&c);
        if (rc) {
            gSMTPCln.smtpClnEnabled = false;
            return rc;
        }
        if (c) gSMTPCln.gpMGConnObject = c;
        c = gSMTPCln.gpMGConnObject;
        CSMTPCln* client = new (std::nothrow) CSMTPCln(c);
        if (!client) {
            DeleteConn(gSMTPCln.gpMGConnObject);
            gSMTPCln.smtpClnEnabled = false;
            return 1002;
        }
        client->AddRef();
        client->ownConn = c;
        c->client = client;
        ZPTaskID task = ZPTaskCreate(65000, OverseerTaskEntry, client);
        if (!task) {
            // No task exists to delete the client, so it is taken off the connection and deleted
            // here, and the connection goes with it.
            c->client = nullptr;
            client->DetachConn();
            delete client;
            DeleteConn(gSMTPCln.gpMGConnObject);
            gSMTPCln.smtpClnEnabled = false;
            return 1002;
        }
        // Overseer stores the same id when it runs; storing it here as well lets a stop or a wake
        // find the task before then.
        gSMTPCln.overseer = task;
        client->overseerTask = task.value;
        gClient = client;
    }
    if (AdjustDeliveryTasks() != 0) {
        // An overseer that is already running sees this flag and ends by itself.
        gSMTPCln.smtpClnEnabled = false;
        return 1002;
    }
    return 0;
}

void SMTPClnDeliverNow() {
    if (!gSMTPCln.smtpClnEnabled) return;
    // Stays set until OverseerLurking finds nothing more to hand over, so one call covers the
    // whole batch.
    gSMTPCln.deliverNow = true;
    if (gSMTPCln.overseer) ZPTaskWake(gSMTPCln.overseer, kWakeListing);
}

// Returns 1 once everything is down. A plain stop just asks the tasks to end and returns 0 while
// the overseer still exists, so it has to be called again; a forced one kills the tasks and cleans
// up at once.
int32_t SMTPClnStop(bool force) {
    if (gSMTPCln.smtpClnStopped) return 1;
    gSMTPCln.smtpClnEnabled = false;
    if (gSMTPCln.deliverySemaphore && gSMTPCln.deliveryTaskCount > 0) {
        // The same retirement as in AdjustDeliveryTasks. Setting the count to 0 afterwards keeps a
        // second call, or OverseerEnd, from retiring the same tasks again.
        gSMTPCln.retiringTasks += gSMTPCln.deliveryTaskCount;
        ZPTaskRelSemaphore(gSMTPCln.deliverySemaphore, gSMTPCln.deliveryTaskCount);
        gSMTPCln.deliveryTaskCount = 0;
    }
    if (gSMTPCln.overseer) {
        ZPTaskWake(gSMTPCln.overseer, kWakeListing);
        if (!force) return 0;
        SMTPClnLog(0, kLogNoTask, "SMTP Client, force killing");
        ZPTaskDisposeSemaphore(&gSMTPCln.deliverySemaphore);
    }
    TaskListEntry e;
    int i = 0;
    // Removing an entry moves the next one to the same index, so i advances just past entries of
    // other kinds.
    while (GetTaskEntryByIndex(&e, i) > 0) {
        if (e.type == InetTag('S', 'M', 's', 'g')) {
            ZPTaskKill(ZPTaskID(e.TID));
            DeleteTaskEntry(e.TID);
            if (gSMTPCln.deliveryTaskCount == 0)
                SMTPClnLog(0, kLogNoTask, "SMTP Client shutdown sanity error: extra outgoing session found!");
            else gSMTPCln.deliveryTaskCount--;
            continue;
        }
        if (e.type == InetTag('S', 'C', 'l', 'n')) {
            ZPTaskKill(ZPTaskID(e.TID));
            DeleteTaskEntry(e.TID);
            if (e.TID == gSMTPCln.overseer.value) {
                gSMTPCln.overseer = ZPTaskID();
            } else {
                SMTPClnLog(0, kLogNoTask,
                     "SMTP Client shutdown sanity error: client task found (%u) that is not the overseer (%u)!",
                     unsigned(e.TID), unsigned(gSMTPCln.overseer.value));
            }
            continue;
        }
        i++;
    }
    if (gSMTPCln.deliveryTaskCount != 0)
        SMTPClnLog(0, kLogNoTask, "Sanity error while shutting down, %u fewer outgoing sessions found than defined!",
             unsigned(gSMTPCln.deliveryTaskCount));
    gSMTPCln.deliveryTaskCount = 0;
    // Killed tasks never reached the code that lowers these counters or frees the pool, so both
    // are settled here.
    gSMTPCln.retiringTasks = 0;
    gSMTPCln.packetPoolUsers = 0;
    delete gSMTPCln.packetPool;
    gSMTPCln.packetPool = nullptr;
    if (gClient) {
        // The killed overseer never got to release its client.
        CSMTPCln* client = gClient;
        gClient = nullptr;
        if (client->ConnValid()) client->DetachConn();
        client->fConn = nullptr;
        delete client;
    }
    // An overseer that ended by itself has cleared this pointer and destroyed the connection, so
    // this applies when it was killed or never ran to its end.
    if (LiveConn(gSMTPCln.gpMGConnObject)) {
        gSMTPCln.gpMGConnObject->client = nullptr;
        DestroyConnObject(gSMTPCln.gpMGConnObject, nullptr);
    }
    gSMTPCln.gpMGConnObject = nullptr;
    ZPTaskDisposeSemaphore(&gSMTPCln.deliverySemaphore);
    PurgeAll();
    gSMTPCln.linkUp = false;
    gSMTPCln.smtpClnStopped = true;
    return 1;
}
