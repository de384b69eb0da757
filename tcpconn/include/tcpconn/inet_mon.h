// The monitor task ('IMon'): live statistics of every service in fixed records, turned once a
// second into monitor packets for the core server's administration tools while the core server
// holds the gateway's monitor object open, and the monitor commands that come back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

enum : int16_t { kStatOff = 2025, kStatOK = 2026, kStatWarn = 2027, kStatAlarm = 2028 };

struct MonitorStatRecord {
    int32_t poolIndex = -1;
    int16_t status = kStatOff;
    int32_t sessions = 0;
    int32_t pooled = -1;
    int16_t loadPercent = 0;
    int16_t loadStatus = kStatOff;
    uint64_t countA = 0, countB = 0;
    uint64_t totalA = 0, totalB = 0;
    int32_t unitA = 0, unitB = 0;
    int16_t lastStatus = kStatOff;
    int32_t lastSessions = 0;
    int32_t lastPooled = -1;
    int16_t zero = 1;
    void Init();
    void Reset();
};

enum : int { kMonitorSlots = 20, kMonitorLogSlots = 36 };

// Service slots.
enum : int {
    kMonSMTP = 0, kMonSMTPOut = 1, kMonPOP3 = 2, kMonHTTP = 3, kMonLDAP = 4, kMonCollectors = 7,
    kMonPush = 8, kMonIMAP4 = 9, kMonInbound = 10, kMonOutbound = 11, kMonFTP = 12, kMonXMPP = 14,
    kMonProxy = 15, kMonSubmission = 16, kMonIMAPCollector = 17, kMonRSS = 18, kMonSMTPTLS = 19,
};

struct InetMonStats {
    MonitorStatRecord slots[kMonitorSlots];
    MonitorStatRecord link;     // only status
    MonitorStatRecord filter;   // A: refused + event records, B: passed
    MonitorStatRecord spam;
    MonitorStatRecord blackHole;
};
InetMonStats& MonitorStats();

// What the monitor needs of the gateway link (which lives in a later layer and installs these
// when it starts). Without them no packet is sent and the monitor object counts as closed.
struct MonitorLinkHooks {
    bool (*monitorOpen)() = nullptr;
    ZPErr (*sendPacket)(uint8_t* packet, size_t length) = nullptr;
    // Sent with others a moment later (see QueueMonitorPacket); without it, sendPacket at once.
    ZPErr (*queuePacket)(uint8_t* packet, size_t length) = nullptr;
    uint32_t (*maxRequestSize)() = nullptr;
    int16_t (*linkStatus)() = nullptr;
    bool (*serverVersionAtLeast)(int major, int minor) = nullptr;
};
void SetMonitorLinkHooks(const MonitorLinkHooks& hooks);
bool GatewayMonitorObjectOpen();
uint32_t GetGatewayMaxRequestSize();
// A smaller packet size than the link's (0: the link's own); for tests and diagnostics.
void SetMonitorRequestSizeLimit(uint32_t bytes);
ZPErr SendMonitorPacket(uint8_t* packet, size_t length);
// A packet that may wait a moment and go with others in one write (the access log's lines); it
// is copied, so the caller's buffer is free on return.
ZPErr QueueMonitorPacket(uint8_t* packet, size_t length);

// Console commands that monitor commands produce (1200 + 10 x slot + level sets a log level;
// the program's console installs its dispatcher; without one the log levels are set here).
typedef void (*MonitorConsoleProc)(int32_t command);
void SetMonitorConsoleHook(MonitorConsoleProc proc);

ZPErr InitInetMon();
bool StopInetMon();
void SetConfigStatus(int16_t status);
void HandleMonitorCommand(uint16_t code);
void MoveIntervalCounts(uint64_t& interval, uint64_t& total);
void UpdateLoadStatus(MonitorStatRecord& record, int32_t limit);
// One update: every packet it needs; returns the packets sent (0 without a link).
int SendMonitorUpdate();
// One cycle of the monitor task (tests drive it directly); true when an update was sent.
bool MonitorCycle();

// Packet records.
size_t PutShortField(uint8_t* area, size_t pos, int16_t id, int16_t value);
size_t PutNumberField(uint8_t* area, size_t pos, int16_t id, int32_t value);
size_t PutAttributeField(uint8_t* area, size_t pos, int16_t id, uint32_t flags);
size_t PutTextField(uint8_t* area, size_t limit, size_t pos, int16_t id, const char* text);
void FormatByteCount(char text[64], uint64_t value, int32_t& unit);

// State read by tests and the HTTP server.
struct InetMonState {
    int32_t typeFilter;
    int32_t cursor;
    int32_t suspectCount;
    int32_t hostIndex;
    int32_t httpIdle;
    int16_t configStatus;
    bool resetPending;
    bool running;
};
void GetInetMonState(InetMonState* out);
// The log module of a log-level slot (null for an empty slot).
const char* MonitorLogSlotModule(int slot);
