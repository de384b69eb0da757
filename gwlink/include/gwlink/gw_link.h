// The gateway link: the program's own permanent login to the core server with the account of
// "zaruvevu.mg". One task keeps the connection logged in (connect, answer the core server's
// requests, a keep-alive every 30 seconds, reconnect after a failure). The link carries the
// monitor channel (the monitor object the core server opens, monitor packets and commands), the
// notification channel id, the configuration change notices and the new-item notices for push.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

class CMGConnObject;
struct MLItem;

// What the link hands to the layers above (the program installs these).
struct GWLinkHooks {
    void (*setNotifyChannel)(uint32_t channel) = nullptr;  // field 7006
    void (*notifyChanged)(uint32_t uniqueID) = nullptr;    // a change notice
    // A new item for a user's device (the notice names its app id, 7035, or its token, 7025):
    // for the push service. Called in the link's task; the item is the link's.
    void (*newNotify)(const MLItem* item) = nullptr;
    // The link has logged in (the first time and after each reconnect): what was kept from the
    // core server while the link was down may be stale. Called in the link's task, which it may
    // hold while it waits.
    void (*linkUp)() = nullptr;
    // The core server told the gateway to stop altogether (a logoff warning of kind 3). Without
    // this hook the link task ends.
    void (*stopProgram)() = nullptr;
    // The core server's schedule fired: a collection pass for the user id (0: every account).
    void (*requestImports)(uint32_t userKey) = nullptr;
    // A feed is due: the 686-byte request record. False when the feed collector is off.
    bool (*requestFeed)(const uint8_t* record) = nullptr;
    // The batch connection (dial-up mode): the modules' passes and the relay's ETRN exchange.
    void (*startBatchRun)() = nullptr;       // sets the run flags of the enabled modules
    bool (*batchRunDone)() = nullptr;        // true once every module has cleared its flag
    void (*etrn)(const char* host, uint16_t port) = nullptr;
};
void SetGWLinkHooks(const GWLinkHooks& hooks);

// Timings of the link, in milliseconds; tests shorten them. sanityMs 0 turns the reply watchdog
// off ("SET_ReverseSanitySeconds" of the local settings, 60 seconds by default).
struct GWLinkTimings {
    uint32_t keepAliveMs = 30000;        // a cSanity this often
    uint32_t sanityMs = 60000;           // the core server's silence that fails the link
    uint32_t graceMs = 120000;           // the login and the desktop and mailbox opens
    uint32_t retryMs = 10000;            // reconnect after a failure
    uint32_t badSettingsRetryMs = 60000; // reconnect after a refused login (1003, 1017, 1035)
    uint32_t usersWaitMs = 60000;        // how long a reconnect waits for the link's users
    uint32_t logoutWaitMs = 6000;        // at the end: the core server's logout
};
void SetGWLinkTimings(const GWLinkTimings& timings);
GWLinkTimings GetGWLinkTimings();

// Starts the link and its task, loading the connection settings from "zaruvevu.mg" in the program
// folder (or documentPath); 0 or an error code.
ZPErr GWSrvrInit(const char* documentPath = nullptr);
// Ends the task and disconnects; true once the task has ended (call again until then).
bool GWSrvrStop();

// Link-wide state.
uint32_t NotificationChannelID();
bool GWLinkLoggedIn();
// For tests and fuzz targets: a connection of their own stands in for the link's (null: the
// link's own again). The link counts as logged in while that connection is.
void GWLinkUseConnForTest(CMGConnObject* conn);
int16_t GatewayLinkStatus();  // 2025 until the link is up, then its status
int32_t GWLinkState();        // 1..8
CMGConnObject* GWConnObject();
uint32_t GWMaxRequestSize();
bool GWMonitorOpen();
int16_t GWMonitorRef();
uint32_t GetServerTime();
// The core server's clock offset (seconds) and time zone id from the login reply and field 7008.
int32_t GWServerClockOffset();
uint32_t GWServerTimeZone();
// The last login reply (110 bytes), or null before the first one.
const uint8_t* GetServerLoginRecord();
// The gateway's Internet account name (field 7003 of its profile when it differs).
const char* GWAccountName();
// The core server has opened the gateway's mailbox: mail may come in over the link.
bool GWMailboxOpen();
bool GWDesktopOpen();
bool GWBatchRequested();
// Asks for a batch connection (the console's "Force Internet Connection"): the link starts it
// once it is logged in. Any thread.
void GWSrvrTriggerConnection();
// Every object built on the link counts itself while it lives; a reconnect waits for them (for at
// most usersWaitMs, then it goes ahead and logs it).
void GWLinkAddUser();
void GWLinkRemoveUser();
int32_t GWLinkUserCount();
// Object ids and request numbers on the link's connection.
int16_t GWTakeObjID();
uint16_t GWTakeSeq();
// Logged out by the server's warning of kind 3 (the link task ended).
bool GWLinkStoppedByServer();
// The administrator-error store: lines wait until the monitor object is open.
void StoreAdminError(const char* text);
void FlushAdminErrors();
size_t GWAdminErrorsPending();
// The link's status flags of its MGP session (0 without a connection).
uint32_t GetGWLinkStatus();
// Monitor packets (class 8 on the monitor object while it is open).
ZPErr GWSendMonitorPacket(uint8_t* packet, size_t length);
// A monitor packet that may wait a moment (an access-log line): it goes with the ones gathered
// before and after it, at the latest a fraction of a second later, or at the link's stop.
ZPErr GWQueueMonitorPacket(uint8_t* packet, size_t length);

// An event record for the core server over the link; counts a refusal of the connection filter.
ZPErr SendEventRecord(const char* host, const char* address, int32_t kind, const char* detail);

// Counters for tests.
struct GWLinkCounters {
    int32_t logins;
    int32_t changeNotices;
    int32_t pushNotices;
    int32_t monitorCommands;
    int32_t monitorPackets;
    int32_t sanitySent;
    int32_t userLogins;      // logins by user answered
    int32_t syncLines;       // directory lines received live
    int32_t watchdogFailures;
    int32_t forcedReconnects; // users still counted when the wait ended
    int32_t adminErrorsSent;
    int32_t schedules;
};
void GWGetCounters(GWLinkCounters* out);
