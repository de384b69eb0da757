// The outbound SMTP queue client: a connection of its own to the core server, the gateway's
// Mailbox opened on it, every listed message put into the urgent, normal or bulk queue, and the
// overseer task 'SCln' that keeps the connection logged in and hands the queued messages, one a
// pass, to the delivery tasks 'SMsg' through the delivery queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "mgp/mgp_conn.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"
#include "zp/zp_types.h"

class CInetMsg;
class CISMemoryChunk;
class CSMTPMsg;
struct MLItem;

// ---- queue entries ------------------------------------------------------------------------------
enum : uint8_t { kSMTPPriorityUrgent = 1, kSMTPPriorityBulk = 2 };

// One queued message, copied by value. Entries of unsentMsgQ carry only ObjID and Index.
struct tQueuedSMTPMsg {
    int16_t ObjID = 0;
    int16_t Index = 0;      // the identity used for the duplicate and unsent checks
    int16_t Size = 0;       // kilobytes as the listing gives them (negative: megabytes)
    uint8_t priority = 0;   // 1 urgent, 2 bulk, anything else normal
    uint8_t noBounce = 0;   // 1: the message must not produce bounce texts
    uint32_t uid = 0;       // the message's unique id (field 49) and size in the listing: the
    uint32_t bytes = 0;     // same message when it is listed again on a new connection
};

// First in, first out. Every operation is bounded by the entries held; none allocates beyond one
// entry.
class tQueuedSMTPMsgQ {
  public:
    // False when no memory was left for the copy.
    bool AddMsgQEntry(const tQueuedSMTPMsg& entry);
    // The head entry, removed; all zero when the queue is empty.
    tQueuedSMTPMsg PopMsgQEntry();
    // Removes the entry the pointer names (one FindIndex gave); null purges the queue.
    void RemoveMsgQEntry(const tQueuedSMTPMsg* entry);
    void PurgeMsgQ() { fEntries.clear(); }
    // The first entry with that Index, or null.
    const tQueuedSMTPMsg* FindIndex(int16_t index) const;
    size_t Count() const { return fEntries.size(); }
    bool Empty() const { return fEntries.empty(); }
    // The head entry without taking it, or null.
    const tQueuedSMTPMsg* Head() const { return fEntries.empty() ? nullptr : &fEntries.front(); }

  private:
    std::list<tQueuedSMTPMsg> fEntries;
};

// The delivery message objects that a delivery task has in hand.
class tActiveHandlerList {
  public:
    bool AddActiveHandler(CSMTPMsg* msg);
    void RemoveActiveHandler(CSMTPMsg* msg);
    bool IsActiveHandler(int16_t objID, int16_t index) const;
    size_t Count() const { return fHandlers.size(); }

  private:
    std::list<CSMTPMsg*> fHandlers;
};

extern tQueuedSMTPMsgQ urgentMsgQ, normalMsgQ, bulkMsgQ, deliveryMsgQ, unsentMsgQ;

// Recipients an exchanger confirmed, kept by message (unique id and size of its listing) from the
// exchanger's answer on: the core server records a confirmation only afterwards, and a link lost
// in between (even before the gateway notices) leaves the message queued with the recipient
// unrecorded; its next delivery leaves the recipient out instead of sending it twice. Bounded (1024
// messages, 16384 addresses); the oldest messages go first.
void NoteUnrecordedDelivery(uint32_t uid, uint32_t bytes, const std::string& address);
bool WasDeliveredUnrecorded(uint32_t uid, uint32_t bytes, const std::string& address);
size_t UnrecordedDeliveryCount();
// Forgets them all (a store whose unique ids start again, as each test's does).
void ForgetUnrecordedDeliveries();
extern tActiveHandlerList gActiveHandlers;

// ---- settings and module state ------------------------------------------------------------------
// Creates the MIME encoder of one outgoing message (null: out of memory).
typedef CInetMsg* (*SMTPEncoderFactory)();

struct tSMTPClnSettings {
    char smtpDomain[256] = {0};     // 80/1020; empty: the module does not start
    int32_t maxOutbound = 10;       // 80/1504, delivery tasks
    int32_t bulkCredit = 3;         // 81/1506, bulk deliveries at once
    int16_t bulkThreshold = 0;      // 81/1521, KB above which a message is bulk (0: no size rule)
    int32_t replyTimeout = 180;     // seconds (81/1507 minutes)
    int32_t connectTimeout = 300;   // seconds (81/1509 minutes)
    int32_t retryInterval = 1800;   // seconds (81/1510 minutes)
    int32_t retryCount = 144;       // 81/1511, delivery attempts
    bool useRelay = false;          // 81/1202
    char relayHost[256] = {0};      // 81/1203, cut at its last ':'
    uint16_t relayPort = 25;
    char relayUser[256] = {0};      // 81/1206
    char relayPassword[256] = {0};  // 81/1207
    uint32_t zombieAge = 0;         // seconds: z + z/2 + 60, z = (retryCount + 1) x retryInterval
};

// Reads one 32-bit value of the loaded configuration; false when it is not there. The program
// installs the configuration's reader; without one the 16-bit reader of the runtime serves.
typedef bool (*SMTPClnLongReader)(int16_t form, int16_t field, int32_t* out);
void SetSMTPClnLongReader(SMTPClnLongReader reader);

// Reads the outbound settings from the configuration into out (fields absent keep the defaults).
void ReadSMTPClnSettings(tSMTPClnSettings* out);

// Timings of the overseer in ticks of 1/60 second; tests shorten them.
struct tSMTPClnTimings {
    uint32_t retryTicks = 600;        // after a failed login or a link loss
    uint32_t badSettingsTicks = 3600; // after 1003, 1017 or 1035
    uint32_t keepAliveTicks = 1800;
    uint32_t statusLogTicks = 600;
};
void SetSMTPClnTimings(const tSMTPClnTimings& timings);

class CMyMGConnObject;

struct tSMTPClnState {
    bool smtpClnEnabled = false;
    bool smtpClnStopped = true;
    CMyMGConnObject* gpMGConnObject = nullptr;
    ZPTaskID overseer;
    ZPSemaphore* deliverySemaphore = nullptr;
    int32_t deliveryTaskCount = 0;
    int32_t retiringTasks = 0;
    bool linkUp = false;
    bool deliverNow = false;
    int32_t messageObjects = 0;
    int32_t deliveriesRunning = 0;
    int32_t idleDepth = 0;
    int32_t bulkCredit = 0;            // the live credit
    CISMemoryChunk* packetPool = nullptr;
    int32_t packetPoolUsers = 0;       // delivery tasks that hold the pool
    SMTPEncoderFactory encoderFactory = nullptr;
    char siteName[80] = {0};           // field 7003 of the opened Mailbox
    // Counters for the console and the tests.
    int64_t logins = 0;
    int64_t listed = 0;                // list items seen
    int64_t queued = 0;                // entries appended to a priority queue
    int64_t handedOver = 0;            // entries placed in the delivery queue
    int64_t unsentSkipped = 0;         // entries dropped as unsent by their user
    int64_t linkLosses = 0;
};
extern tSMTPClnState gSMTPCln;
extern tSMTPClnSettings gSMTPClnSettings;

// The overseer's state names.
enum : int32_t {
    cscWaitToConnect = 1,
    cscConnecting = 2,
    cscConnected = 3,
    cscLurking = 4,
    cscLinkDown = 5,
    cscWaitForObjects = 6,
};

// ---- the delivery run ---------------------------------------------------------------------------
// The delivery of one message a delivery task took: it gets the message object (built on the
// module connection with the entry copied in) and returns when the delivery is over. The delivery
// driver installs it; without one the message is left in the Mailbox, to be listed again.
typedef void (*SMTPDeliveryRun)(CSMTPMsg* msg);
void SetSMTPDeliveryRun(SMTPDeliveryRun run);
// Called as a delivery task takes an entry off the delivery queue (before the message object is
// made); for measurements.
typedef void (*SMTPHandOffHook)(const tQueuedSMTPMsg& entry);
void SetSMTPHandOffHook(SMTPHandOffHook hook);

// ---- the Mailbox client -------------------------------------------------------------------------
class CSMTPCln : public CMGServObject {
  public:
    explicit CSMTPCln(CMGConnObject* conn);
    ~CSMTPCln() override;

    void HandleReply(int cls, uint8_t* record) override { CMGServObject::HandleReply(cls, record); }
    void RequestFail(int cls, uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;
    void HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) override;
    // Every complete item of the Mailbox listing.
    void StoreItem(MLItem* item) override { ListItem(item); }
    void ListItem(MLItem* item);
    int32_t HandleUnsolicitedObjData(uint8_t* record);

    // The overseer loop; 0 when it ends.
    int32_t Overseer(ZPTaskID task);

    uint64_t overseerTask = 0;
    int32_t state = cscWaitToConnect;
    int32_t result = 1027;
    ZPTimeout retryTimer;
    ZPTimeout keepAliveTimer;
    ZPTimeout statusLogTimer;
    CMyMGConnObject* ownConn = nullptr;

  private:
    // The overseer's steps: the wait for its next event, one step of each connection state, and
    // the end.
    void OverseerWait(bool startedFullTime);
    void OverseerConnect(ZPTaskID task);
    void OverseerConnecting(ZPTaskID task);
    void OverseerConnected(ZPTaskID task);
    void OverseerLurking(ZPTaskID task, bool startedFullTime);
    void OverseerLinkDown(ZPTaskID task);
    void OverseerWaitForObjects(ZPTaskID task);
    void OverseerEnd(ZPTaskID task);
    // Whether a status line of the kind is due in the log (a kind repeats only after a while).
    bool StatusLineDue(int32_t kind);
    int32_t statusLogKind = 0;
};

class CMyMGConnObject : public CMGConnObject {
  public:
    CMyMGConnObject() = default;
    ~CMyMGConnObject() override;

    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;
    void HandleConnectError(ZPErr code) override;
    int32_t HandleLogin(uint8_t* record) override;
    void HandleLogoff(uint8_t* record) override;
    void HandleWarnLogoff(uint8_t* record) override;
    void HandleObjData(uint8_t* record) override;
    void HandleWrappingObjIDs() override;

    CSMTPCln* client = nullptr;
};

// Starts the module (or, while it runs, re-reads the settings, resets the bulk credit and adjusts
// the number of delivery tasks); 0, 7002 for an empty domain, 1002 or a failing step's code.
// documentPath names the connection file (null: "zaruvevu.mg" in the program folder).
ZPErr SMTPClnSetup(SMTPEncoderFactory encoderFactory, const char* documentPath = nullptr);
// 1 when the module is stopped (or was), 0 when a graceful stop left the overseer to end by itself.
int32_t SMTPClnStop(bool force);
// A batch run: what waits is delivered now (in dial-up mode only then); the overseer wakes for it.
void SMTPClnDeliverNow();
// The overseer's client, or null.
CSMTPCln* SMTPClnClient();
