// The gateway link: the program's own permanent login to the core server with the account of
// "zaruvevu.mg". One task keeps the connection logged in (connect, answer the core server's
// requests, a keep-alive every 30 seconds, reconnect after a failure). The link carries the
// monitor channel (the monitor object the core server opens, monitor packets and commands), the
// notification channel id and the configuration change notices.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

class CMGConnObject;

// What the link hands to the configuration loader (a later layer installs these).
struct GWLinkHooks {
    void (*setNotifyChannel)(uint32_t channel) = nullptr;  // field 7006
    void (*notifyChanged)(uint32_t uniqueID) = nullptr;    // a change notice
};
void SetGWLinkHooks(const GWLinkHooks& hooks);

// Starts the link and its task, loading the connection settings from "zaruvevu.mg" in the program
// folder (or documentPath); 0 or an error code.
ZPErr GWSrvrInit(const char* documentPath = nullptr);
// Ends the task and disconnects; true once the task has ended (call again until then).
bool GWSrvrStop();

// Link-wide state.
uint32_t NotificationChannelID();
bool GWLinkLoggedIn();
int16_t GatewayLinkStatus();  // 2025 until the link is up, then its status
int32_t GWLinkState();        // 1..8
CMGConnObject* GWConnObject();
uint32_t GWMaxRequestSize();
bool GWMonitorOpen();
int16_t GWMonitorRef();
uint32_t GetServerTime();
// Monitor packets (class 8 on the monitor object while it is open).
ZPErr GWSendMonitorPacket(uint8_t* packet, size_t length);

// An event record for the core server over the link; counts a refusal of the connection filter.
ZPErr SendEventRecord(const char* host, const char* address, int32_t kind, const char* detail);

// Counters for tests.
struct GWLinkCounters {
    int32_t logins;
    int32_t changeNotices;
    int32_t monitorCommands;
    int32_t monitorPackets;
    int32_t sanitySent;
};
void GWGetCounters(GWLinkCounters* out);
