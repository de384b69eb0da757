// The monitor task ('IMon'), its statistics records, the monitor commands and the monitor packets.
#include "tcpconn/inet_mon.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "module_log.h"
#include "tcpconn/abuse_monitor.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_clock.h"
#include "zp/zp_date.h"
#include "charset/crc.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "zp/zp_modlog.h"

namespace {

constexpr size_t kPacketMax = 1056;
constexpr size_t kHeader = 10;

const char* const kLogSlots[kMonitorLogSlots] = {
    "InetSvc", "TaskList", "Resolver", "InetCfg", "MGNmTrns", "IMRFCd", "IMRFCe", "IMMIMEIn", "InetCli",
    "Notify", "POP3", "IMAP4", "LDAP", "LDAPMsg", "HTTP", "FTP", "GWSrvr", "SMTPCln", "SMTPMsg", "SMTPCon",
    nullptr, nullptr, nullptr, "POP3Cln", "POP3Msg", "HTTPScript", "HTTPCln", "HTTPMsg", "SSL", nullptr,
    "XMPP", "MGPProxy", "IMAP4Cln", "IMAP4Msg", "RSSCln", "RSSMsg"};

const int32_t kPoolIndex[kMonitorSlots] = {-1, -1, -1, 14, 18, -1, -1, 15, -1, 16,
                                           -1, -1, 19, -1, 11, -1, -1, 16, 14, -1};
// 1 inbound, 2 outbound, 0 none.
const int kGroup[kMonitorSlots] = {1, 2, 1, 1, 1, 0, 0, 1, 2, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

struct StatusRecord {
    int16_t status = kStatOff;
    bool sentOff = false;
};

struct MonState {
    InetMonStats stats;
    MonitorLinkHooks link;
    MonitorConsoleProc console = nullptr;
    bool reset = true;
    uint32_t resetTime = 0;
    uint16_t lastCRC = 0;
    bool haveCRC = false;
    int16_t priority = 3, lastPriority = 3;
    bool logging = false, lastLogging = false;
    int16_t configStatus = kStatAlarm, lastConfigStatus = kStatOff;
    int16_t internetStatus = kStatOK;
    int64_t lastMicros = 0;
    uint64_t lastSwitches = 0;
    bool haveReading = false;
    uint32_t switchTime = 0, maxSwitch = 0;
    int16_t switchLoad = 0, maxStatus = kStatOff;
    double ratio = 1.0;
    int16_t heap = kStatOff, lastHeap = kStatOff;
    int32_t typeFilter = 0, cursor = -1, suspects = 0, lastShown = -1;
    int32_t hostIndex = -1;
    int32_t remembered[kMonitorLogSlots] = {0};
    StatusRecord reserved[3];
    StatusRecord blockLists[4];
    bool running = false;
    bool taskAlive = false;
    ZPTaskID task;
    int16_t savedSlot0 = 0, savedSlot16 = 0;
    uint32_t sizeLimit = 0;
};
MonState gS;

#define MLog ModuleLogOf<kLogGWSrvr>

void PutBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
    PutBE16(p, uint16_t(v >> 16));
    PutBE16(p + 2, uint16_t(v));
}

int LogModuleIndex(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kLogModuleCount; i++)
        if (gLogModules[i].name && strcasecmp(gLogModules[i].name, name) == 0) return i;
    return -1;
}

int32_t SlotLevel(int slot) {
    int m = LogModuleIndex(kLogSlots[slot]);
    return m >= 0 ? gLogModules[m].level : 0;
}

// The console's "Get Configuration" (a reload from the core server) and "Flush HTTP Cache".
constexpr int32_t kConsoleGetConfiguration = 10000;
constexpr int32_t kConsoleFlushHTTPCache = 1104;

// Console commands of the monitor: without the program's console the log-level commands are
// carried out here.
void ConsoleCommand(int32_t command) {
    if (gS.console) {
        gS.console(command);
        return;
    }
    if (command >= 1200 && command < 1200 + 10 * kMonitorLogSlots) {
        int slot = (command - 1200) / 10;
        int m = LogModuleIndex(kLogSlots[slot]);
        if (m >= 0) gLogModules[m].level = (command - 1200) % 10;
    }
}

void Wake() {
    if (gS.taskAlive && gS.task.value) ZPTaskWake(gS.task, 1);
}

int16_t LinkStatus() { return gS.link.linkStatus ? gS.link.linkStatus() : int16_t(kStatOff); }

int16_t SwitchLoad(uint32_t x) {
    if (x >= 950000) return 100;
    if (x >= 250000) return int16_t(90 + (uint64_t(x) - 250000) * 10 / 750000);
    if (x >= 50000) return int16_t(80 + (uint64_t(x) - 50000) * 10 / 200000);
    if (x >= 10000) return int16_t(25 + (uint64_t(x) - 10000) * 55 / 40000);
    if (x >= 1000) return int16_t(10 + (uint64_t(x) - 1000) * 15 / 9000);
    return int16_t(x / 100);
}

void PutScaled(uint8_t* area, size_t& pos, int16_t id, int16_t scaleId, uint32_t v) {
    if (v < 1000) {
        pos = PutShortField(area, pos, id, int16_t(v));
        pos = PutShortField(area, pos, scaleId, 0);
    } else if (v < 1000000) {
        pos = PutShortField(area, pos, id, int16_t(v / 1000));
        pos = PutShortField(area, pos, scaleId, 1);
    } else {
        pos = PutNumberField(area, pos, id, int32_t(v / 1000000));
        pos = PutShortField(area, pos, scaleId, 2);
    }
}

size_t Overview(uint8_t* area, size_t pos) {
    pos = PutNumberField(area, pos, 1212, int32_t(gS.resetTime));
    pos = PutShortField(area, pos, 1300, gS.internetStatus);
    pos = PutTextField(area, kPacketMax, pos, 1213, "16.210");
    const int16_t radio[4] = {0, 1216, 0, 1215};
    auto radioOf = [&](int16_t p) -> int16_t { return p >= 10 ? 1214 : (p >= 3 ? radio[3] : radio[1]); };
    if (gS.priority != gS.lastPriority) {
        pos = PutShortField(area, pos, radioOf(gS.lastPriority), kStatOff);
        gS.lastPriority = gS.priority;
    }
    pos = PutShortField(area, pos, radioOf(gS.priority), kStatOK);
    if (gS.logging || gS.lastLogging) pos = PutShortField(area, pos, 1217, gS.logging ? kStatOK : kStatOff);
    gS.lastLogging = gS.logging;
    if (gS.configStatus != kStatOff || gS.lastConfigStatus != kStatOff) pos = PutShortField(area, pos, 1218, gS.configStatus);
    gS.lastConfigStatus = gS.configStatus;
    // The HTTP object cache's counters read 0 until the cache exists.
    pos = PutShortField(area, pos, 1221, kStatOff);
    pos = PutTextField(area, kPacketMax, pos, 1220, "0");
    pos = PutNumberField(area, pos, 1223, 0);
    pos = PutShortField(area, pos, 1222, 0);
    pos = PutNumberField(area, pos, 1229, 0);
    pos = PutShortField(area, pos, 1224, 0);
    pos = PutShortField(area, pos, 1228, 0);
    MonitorStatRecord& bh = gS.stats.blackHole;
    if (bh.status != kStatOff || bh.lastStatus != kStatOff) {
        pos = PutShortField(area, pos, 1226, bh.status);
        char text[32];
        std::snprintf(text, sizeof text, "%d / %d", int(bh.sessions), int(bh.loadStatus));
        pos = PutTextField(area, kPacketMax, pos, 1225, text);
        if (bh.loadPercent || bh.lastSessions) pos = PutShortField(area, pos, 1227, bh.loadPercent);
        bh.lastStatus = bh.status;
        bh.lastSessions = bh.sessions;
    }
    PutScaled(area, pos, 1230, 1231, gS.switchTime);
    if (gS.maxSwitch < gS.switchTime) {
        gS.maxSwitch = gS.switchTime;
        gS.maxStatus = gS.switchLoad == 100 ? kStatAlarm : (gS.switchLoad < 90 ? kStatOK : kStatWarn);
    }
    pos = PutShortField(area, pos, 1234, gS.switchLoad);
    pos = PutShortField(area, pos, 1235, gS.maxStatus);
    PutScaled(area, pos, 1232, 1233, gS.maxSwitch);
    pos = PutShortField(area, pos, 1257, gS.heap);
    gS.lastHeap = gS.heap;
    return pos;
}

struct Progress {
    bool overview = false, abuse = false;
    int reserved = 0, blockList = 0, slot = 0, logSlot = 0;
};

size_t AbuseSection(uint8_t* area, size_t pos, size_t limit) {
    auto counts = [&](MonitorStatRecord& r, int16_t idA, int16_t idB, int16_t idTA, int16_t idTB) {
        if (r.countB || !r.zero) pos = PutNumberField(area, pos, idA, int32_t(r.countB));
        if (r.countA || !r.zero) pos = PutNumberField(area, pos, idB, int32_t(r.countA));
        MoveIntervalCounts(r.countB, r.totalB);
        MoveIntervalCounts(r.countA, r.totalA);
        char text[64];
        if (r.totalB || !r.zero) {
            FormatByteCount(text, r.totalB, r.unitB);
            pos = PutTextField(area, limit, pos, idTA, text);
        }
        if (r.totalA || !r.zero) {
            FormatByteCount(text, r.totalA, r.unitA);
            pos = PutTextField(area, limit, pos, idTB, text);
        }
        r.zero = r.totalA == 0 && r.totalB == 0;
    };
    counts(gS.stats.filter, 1236, 1238, 1237, 1239);
    counts(gS.stats.spam, 1244, 1246, 1245, 1247);
    AbuseScoreEntry* e = gS.cursor >= 0 ? GetSuspect(gS.cursor, gS.typeFilter) : nullptr;
    if (e) {
        char text[48];
        IPAddrToText(text, sizeof text, e->addr, kZPIPTextDotted);
        pos = PutTextField(area, limit, pos, 1241, text);
        int32_t hi = gS.hostIndex;
        if (hi < 0) hi = 0;
        if (e->nameCount && hi >= e->nameCount) hi = e->nameCount - 1;
        bool named = e->nameCount > 0 && !(e->nameCount == 1 && e->names[0][0] == 0);
        if (named) {
            pos = PutTextField(area, limit, pos, 1242, e->names[hi]);
            pos = PutAttributeField(area, pos, 1242, 512);
            pos = PutShortField(area, pos, 1256, 0);
            pos = PutAttributeField(area, pos, 1256, 256);
            pos = PutShortField(area, pos, 1254, int16_t(hi + 1));
            pos = PutShortField(area, pos, 1255, int16_t(e->nameCount));
        } else {
            pos = PutTextField(area, limit, pos, 1242, "");
            pos = PutAttributeField(area, pos, 1242, 256);
            pos = PutShortField(area, pos, 1256, e->nameCount == 0 && e->lookup ? 1 : 2);
            pos = PutAttributeField(area, pos, 1256, 128);
            pos = PutShortField(area, pos, 1254, 0);
            pos = PutShortField(area, pos, 1255, int16_t(e->nameCount == 1 ? 0 : (e->lookup ? -2 : -1)));
        }
        if (e->type) pos = PutShortField(area, pos, 1243, int16_t(e->type));
        pos = PutShortField(area, pos, 1240, int16_t(2026 + e->level));
        pos = PutNumberField(area, pos, 1250, int32_t(uint32_t(e->maximum)));
        pos = PutNumberField(area, pos, 1251, int32_t(e->abuseTime));
        if (e->lastUpdate) pos = PutNumberField(area, pos, 1252, int32_t(e->lastUpdate));
        char tag[5] = {0};
        if (e->topService)
            for (int i = 0; i < 4; i++) tag[i] = char((e->topService >> (24 - 8 * i)) & 0xFF);
        pos = PutTextField(area, limit, pos, 1253, tag);
        gS.lastShown = gS.cursor;
    } else {
        if (gS.lastShown >= 0) {
            pos = PutTextField(area, limit, pos, 1241, "");
            pos = PutTextField(area, limit, pos, 1242, "");
            pos = PutShortField(area, pos, 1256, 2);
            pos = PutAttributeField(area, pos, 1256, 256);
            pos = PutAttributeField(area, pos, 1242, 256);
            pos = PutShortField(area, pos, 1254, 0);
            pos = PutShortField(area, pos, 1255, -1);
            pos = PutShortField(area, pos, 1243, 0);
            pos = PutNumberField(area, pos, 1250, 0);
            pos = PutNumberField(area, pos, 1251, 0);
            pos = PutNumberField(area, pos, 1252, 0);
            pos = PutTextField(area, limit, pos, 1253, "");
        }
        gS.lastShown = -1;
        pos = PutShortField(area, pos, 1240, kStatOK);
    }
    pos = PutNumberField(area, pos, 1249, gS.suspects);
    pos = PutNumberField(area, pos, 1248, gS.cursor + 1);
    return pos;
}

size_t SlotSection(uint8_t* area, size_t pos, size_t limit, int s) {
    MonitorStatRecord& r = gS.stats.slots[s];
    int16_t B = int16_t(1000 + 10 * s);
    if (s != kMonInbound && s != kMonOutbound)
        pos = PutShortField(area, pos, int16_t(B + 1), r.status);
    else
        pos = PutShortField(area, pos, int16_t(B + 4), r.loadStatus);
    if (r.sessions || r.lastSessions) {
        pos = PutNumberField(area, pos, int16_t(B + 2), r.sessions);
        pos = PutShortField(area, pos, int16_t(B + 3), r.loadPercent);
    }
    if (r.pooled > 0 || r.lastPooled > 0) pos = PutNumberField(area, pos, int16_t(B + 8), r.pooled);
    if (r.totalA || !r.zero) pos = PutNumberField(area, pos, int16_t(B + 5), int32_t(uint32_t(r.totalA)));
    if (r.totalB) pos = PutNumberField(area, pos, int16_t(B + 6), int32_t(std::min<uint64_t>(r.totalB, 2147483647)));
    if (r.totalB || !r.zero) {
        char text[64];
        FormatByteCount(text, r.totalB, r.unitB);
        pos = PutTextField(area, limit, pos, int16_t(B + 7), text);
    }
    r.lastStatus = r.status;
    r.lastSessions = r.sessions;
    r.lastPooled = r.pooled;
    r.zero = r.totalA == 0 && r.totalB == 0;
    return pos;
}

}  // namespace

void MonitorStatRecord::Init() {
    status = kStatOff;
    sessions = 0;
    pooled = -1;
    loadPercent = 0;
    loadStatus = kStatOff;
    countA = countB = totalA = totalB = 0;
    unitA = unitB = 0;
    lastStatus = kStatOff;
    lastSessions = 0;
    lastPooled = -1;
    zero = 1;
}

void MonitorStatRecord::Reset() {
    countA = countB = totalA = totalB = 0;
    unitA = unitB = 0;
    loadStatus = kStatOK;
    zero = 0;
}

InetMonStats& MonitorStats() { return gS.stats; }

void SetMonitorLinkHooks(const MonitorLinkHooks& hooks) { gS.link = hooks; }
bool GatewayMonitorObjectOpen() { return gS.link.monitorOpen && gS.link.monitorOpen(); }
uint32_t GetGatewayMaxRequestSize() {
    uint32_t n = gS.link.maxRequestSize ? gS.link.maxRequestSize() : 0;
    if (gS.sizeLimit) n = std::min(n, gS.sizeLimit);
    return std::min<uint32_t>(n, kPacketMax);
}
void SetMonitorRequestSizeLimit(uint32_t bytes) { gS.sizeLimit = bytes; }
ZPErr SendMonitorPacket(uint8_t* packet, size_t length) {
    return gS.link.sendPacket ? gS.link.sendPacket(packet, length) : 0;
}
ZPErr QueueMonitorPacket(uint8_t* packet, size_t length) {
    return gS.link.queuePacket ? gS.link.queuePacket(packet, length) : SendMonitorPacket(packet, length);
}
void SetMonitorConsoleHook(MonitorConsoleProc proc) { gS.console = proc; }

size_t PutShortField(uint8_t* area, size_t pos, int16_t id, int16_t value) {
    PutBE16(area + pos, uint16_t(id));
    PutBE16(area + pos + 2, 4);
    PutBE16(area + pos + 4, 7);
    PutBE16(area + pos + 6, uint16_t(value));
    return pos + 8;
}

size_t PutNumberField(uint8_t* area, size_t pos, int16_t id, int32_t value) {
    if (value >= -32768 && value <= 32767) return PutShortField(area, pos, id, int16_t(value));
    PutBE16(area + pos, uint16_t(id));
    PutBE16(area + pos + 2, 6);
    PutBE16(area + pos + 4, 14);
    PutBE32(area + pos + 6, uint32_t(value));
    return pos + 10;
}

size_t PutAttributeField(uint8_t* area, size_t pos, int16_t id, uint32_t flags) {
    PutBE16(area + pos, uint16_t(id));
    PutBE16(area + pos + 2, 6);
    PutBE16(area + pos + 4, 114);
    PutBE32(area + pos + 6, flags);
    return pos + 10;
}

size_t PutTextField(uint8_t* area, size_t limit, size_t pos, int16_t id, const char* text) {
    size_t len = std::min<size_t>(text ? std::strlen(text) : 0, 255);
    if (pos > limit || limit - pos < len + 7) return pos;
    PutBE16(area + pos, uint16_t(id));
    PutBE16(area + pos + 2, uint16_t(len + 3));
    PutBE16(area + pos + 4, 0);
    area[pos + 6] = uint8_t(len);
    if (len) std::memcpy(area + pos + 7, text, len);
    return pos + 7 + len;
}

void FormatByteCount(char text[64], uint64_t value, int32_t& unit) {
    int32_t n = 0;
    while (value > 9999) {
        value /= 1024;
        n++;
    }
    unit = n;
    static const char* const kSuffix[] = {"", "k", "M", "G", "T"};
    if (n <= 4)
        std::snprintf(text, 64, "%u%s", unsigned(value), kSuffix[n]);
    else
        std::snprintf(text, 64, "%ux10^%u", unsigned(value), unsigned(3 * n));
}

void MoveIntervalCounts(uint64_t& interval, uint64_t& total) {
    total += interval;
    interval = 0;
}

void UpdateLoadStatus(MonitorStatRecord& r, int32_t limit) {
    if (limit <= 0) limit = 1;
    r.loadPercent = int16_t(int64_t(r.sessions) * 100 / limit);
    if (r.sessions >= limit)
        r.loadStatus = kStatAlarm;
    else if (r.loadStatus < kStatWarn && r.sessions >= limit - limit / 3)
        r.loadStatus = kStatWarn;
}

int SendMonitorUpdate() {
    uint32_t size = GetGatewayMaxRequestSize();
    if (size == 0) return 0;
    if (size <= kHeader + 8) {
        MLog(0, "Warning: Inadequate packet size for monitor data (%d packets of %u bytes)", 0, size);
        return 0;
    }
    size_t limit = size - kHeader;
    uint8_t packet[kPacketMax];
    Progress pr;
    int number = 0;
    int sent = 0;
    bool last = false;
    while (!last) {
        std::memset(packet, 0, sizeof packet);
        uint16_t w = 20;
        std::memcpy(packet + 2, &w, 2);
        w = uint16_t(number++);
        std::memcpy(packet + 4, &w, 2);
        uint8_t* area = packet + kHeader;
        size_t pos = 0;
        size_t startPos = 0;
        bool progressed = false;
        if (!pr.overview) {
            if (limit < 340) {
                // The overview is written whole, so a packet this small cannot carry an update.
                MLog(0, "Warning: Inadequate packet size for monitor data (%d packets of %u bytes)", 0, size);
                return sent;
            }
            pos = Overview(area, pos);
            pr.overview = true;
            progressed = true;
        }
        if (!pr.abuse) {
            AbuseScoreEntry* e = gS.cursor >= 0 ? GetSuspect(gS.cursor, gS.typeFilter) : nullptr;
            size_t nameLen = e && e->nameCount ? std::strlen(e->names[0]) : 0;
            if (pos + nameLen + 287 < limit) {
                pos = AbuseSection(area, pos, limit);
                pr.abuse = true;
                progressed = true;
            }
        }
        if (pr.abuse) {
            while (pr.reserved < 3 && pos + 8 < limit) {
                StatusRecord& r = gS.reserved[pr.reserved];
                if (r.status != kStatOff || !r.sentOff) pos = PutShortField(area, pos, int16_t(1600 + 10 * pr.reserved), r.status);
                r.sentOff = r.status == kStatOff;
                pr.reserved++;
                progressed = true;
            }
            while (pr.reserved == 3 && pr.blockList < 3 && pos + 46 < limit) {
                StatusRecord& r = gS.blockLists[pr.blockList];
                if (r.status != kStatOff || !r.sentOff) pos = PutShortField(area, pos, int16_t(1400 + 10 * pr.blockList), r.status);
                r.sentOff = r.status == kStatOff;
                pr.blockList++;
                progressed = true;
            }
            if (pr.blockList == 3 && pos + 40 < limit) {
                StatusRecord& r = gS.blockLists[3];
                if (r.status != kStatOff || !r.sentOff) pos = PutShortField(area, pos, 1500, r.status);
                r.sentOff = r.status == kStatOff;
                pos = PutShortField(area, pos, 1034, int16_t(HTTPIdleParameter()));
            }
            while (pr.blockList == 3 && pr.slot < kMonitorSlots && pos + 64 < limit) {
                pos = SlotSection(area, pos, limit, pr.slot++);
                progressed = true;
            }
            while (pr.slot == kMonitorSlots && pr.logSlot < kMonitorLogSlots && pos + 8 < limit) {
                int m = pr.logSlot++;
                progressed = true;
                if (!kLogSlots[m]) continue;
                int32_t level = SlotLevel(m);
                if (level || gS.remembered[m]) {
                    pos = PutShortField(area, pos, int16_t(10200 + 10 * m), int16_t(level));
                    gS.remembered[m] = level;
                }
            }
        }
        bool complete = pr.abuse && pr.reserved == 3 && pr.blockList == 3 && pr.slot == kMonitorSlots &&
                        pr.logSlot == kMonitorLogSlots;
        if (!complete && !progressed && pos == startPos) {
            // Nothing could start even in an empty packet: the update would never end.
            MLog(0, "Warning: Inadequate packet size for monitor data (%d packets of %u bytes)", number, size);
            return sent;
        }
        if (complete) {
            bool old = gS.link.serverVersionAtLeast && !gS.link.serverVersionAtLeast(10, 0);
            if (number == 1 && old) {
                uint16_t len = uint16_t(pos);
                std::memcpy(packet + 8, &len, 2);
                MLog(7, "Monitor packet: %d+%d/%u bytes", 10, int(pos), size);
                SendMonitorPacket(packet, kHeader + pos);
                sent++;
                std::memset(packet, 0, sizeof packet);
                w = 20;
                std::memcpy(packet + 2, &w, 2);
                w = uint16_t(number++);
                std::memcpy(packet + 4, &w, 2);
                pos = 0;
            }
            last = true;
        }
        uint16_t len = uint16_t(pos | (last ? 0x8000 : 0));
        std::memcpy(packet + 8, &len, 2);
        MLog(7, "Monitor packet: %d+%d/%u bytes", 10, int(pos), size);
        if (gLogModules[kLogGWSrvr].level >= 8)
            LogHexDump(LogCurrentTask(), 8, &gLogModules[kLogGWSrvr], "Mon packet", packet, kHeader + pos);
        SendMonitorPacket(packet, kHeader + pos);
        sent++;
    }
    if (sent < 8)
        MLog(7, "Monitor update complete (%d packet(s) of %u bytes max size)", sent, size);
    else
        MLog(0, "Warning: Inadequate packet size for monitor data (%d packets of %u bytes)", sent, size);
    return sent;
}

bool MonitorCycle() {
    if (!GatewayMonitorObjectOpen()) return false;
    RunAbuseScoring(nullptr, false);
    gS.suspects = CountSuspects(gS.typeFilter);
    if (gS.suspects == 0)
        gS.cursor = -1;
    else if (gS.cursor >= gS.suspects)
        gS.cursor = gS.suspects - 1;
    else if (gS.cursor == -1)
        gS.cursor = 0;
    InetMonStats& st = gS.stats;
    gS.savedSlot0 = st.slots[0].status;
    gS.savedSlot16 = st.slots[16].status;
    if (st.slots[0].status == kStatOK) st.slots[0].status = LinkStatus();
    if (st.slots[16].status == kStatOK) st.slots[16].status = LinkStatus();
    for (int g : {kMonInbound, kMonOutbound}) {
        st.slots[g].sessions = 0;
        st.slots[g].pooled = 0;
        st.slots[g].countA = st.slots[g].countB = 0;
    }
    InetSvcStats is{};
    InetSvcGetStats(&is);
    for (int s = 0; s < kMonitorSlots; s++) {
        if (!kGroup[s] || s == kMonInbound || s == kMonOutbound) continue;
        MonitorStatRecord& r = st.slots[s];
        MonitorStatRecord& sum = st.slots[kGroup[s] == 1 ? kMonInbound : kMonOutbound];
        sum.sessions += r.sessions;
        sum.countA += r.countA;
        sum.countB += r.countB;
        if (r.pooled > 0) sum.pooled += r.pooled;
        UpdateLoadStatus(r, kGroup[s] == 1 ? is.handlers : 1);
    }
    gS.heap = ZPHeapWatchLevel() ? kStatAlarm : kStatOff;
    if (gS.reset) {
        ZPSeconds t = 0;
        ZPGetDateTime(&t);
        gS.resetTime = uint32_t(t);
        for (MonitorStatRecord& r : st.slots) r.Reset();
        for (StatusRecord& r : gS.reserved)
            if (r.status != kStatOff) r.status = kStatOK;
        for (StatusRecord& r : gS.blockLists)
            if (r.status != kStatOff) r.status = kStatOK;
        st.filter.Reset();
        st.spam.Reset();
        gS.haveCRC = false;
        gS.maxSwitch = 0;
        gS.maxStatus = kStatOff;
        gS.cursor = -1;
        gS.suspects = 0;
        gS.typeFilter = 0;
        gS.reset = false;
    }
    for (MonitorStatRecord& r : st.slots) {
        MoveIntervalCounts(r.countA, r.totalA);
        MoveIntervalCounts(r.countB, r.totalB);
    }
    CBlackHole* bh = GetBlackHole();
    if (bh && bh->Capacity() > 0) {
        st.blackHole.sessions = bh->Count();
        st.blackHole.loadStatus = int16_t(bh->Capacity());
        st.blackHole.loadPercent = int16_t(st.blackHole.sessions * 100 / bh->Capacity());
        st.blackHole.status = st.blackHole.loadPercent >= 100 ? kStatAlarm
                              : st.blackHole.loadPercent >= 90 ? kStatWarn : kStatOK;
    } else {
        st.blackHole.Reset();
        st.blackHole.sessions = 0;
        st.blackHole.loadPercent = 0;
        st.blackHole.loadStatus = 0;
        st.blackHole.status = kStatOff;
    }
    int64_t us = ZPMicroseconds();
    ZPTaskKernelStats ks{};
    ZPTaskGetStats(&ks, false);
    uint64_t switches = uint64_t(ks.switches);
    if (!gS.haveReading) {
        gS.haveReading = true;
    } else if (switches > gS.lastSwitches) {
        double x = double(us - gS.lastMicros) / double(switches - gS.lastSwitches);
        if (gS.switchTime) {
            gS.ratio = x / double(gS.switchTime);
        } else {
            if (x < 1) x = 1;
            gS.ratio = x;
        }
        if (uint32_t(x) == gS.switchTime)
            gS.ratio = 1.0;
        else
            gS.switchTime = uint32_t(x);
        gS.switchLoad = SwitchLoad(gS.switchTime);
    }
    gS.lastMicros = us;
    gS.lastSwitches = switches;
    uint16_t crc = 0;
    auto add = [&](const void* p, size_t n) { crc = CalcCRC16(p, uint32_t(n), crc); };
    for (MonitorStatRecord& r : st.slots) add(&r.status, sizeof r.status), add(&r.sessions, sizeof r.sessions),
                                          add(&r.totalA, sizeof r.totalA), add(&r.totalB, sizeof r.totalB),
                                          add(&r.pooled, sizeof r.pooled), add(&r.loadStatus, sizeof r.loadStatus);
    add(&st.filter.totalA, 8);
    add(&st.filter.totalB, 8);
    add(&st.spam.totalA, 8);
    add(&st.spam.totalB, 8);
    add(&st.blackHole.sessions, 4);
    add(&st.blackHole.status, 2);
    add(&gS.cursor, 4);
    add(&gS.suspects, 4);
    add(&gS.typeFilter, 4);
    int32_t idle = HTTPIdleParameter();
    add(&idle, 4);
    add(&gS.heap, 2);
    if (AbuseScoreEntry* e = gS.cursor >= 0 ? GetSuspect(gS.cursor, gS.typeFilter) : nullptr) {
        add(&e->maximum, 8);
        add(&e->type, 4);
        add(&e->level, 4);
        add(&e->nameCount, 4);
    }
    add(&gS.hostIndex, 4);
    for (int m = 0; m < kMonitorLogSlots; m++) {
        int32_t l = kLogSlots[m] ? SlotLevel(m) : 0;
        add(&l, 4);
    }
    bool same = gS.haveCRC && crc == gS.lastCRC && gS.priority == gS.lastPriority && gS.logging == gS.lastLogging &&
                gS.configStatus == gS.lastConfigStatus && gS.ratio >= 0.9 && gS.ratio <= 1.1;
    bool sentAny = false;
    if (!same) {
        gS.lastCRC = crc;
        gS.haveCRC = true;
        sentAny = SendMonitorUpdate() > 0;
    }
    st.slots[0].status = gS.savedSlot0;
    st.slots[16].status = gS.savedSlot16;
    return sentAny;
}

namespace {
void MonitorTask(ZPTaskID self) {
    uint64_t me = self.value;
    AddTaskEntry(me, InetTag('I', 'M', 'o', 'n'));
    ClearTaskEntry(me, 0, "Sending Monitor data");
    while (gS.running) {
        ZPTaskYieldMillis(1000, true);
        if (!gS.running) break;
        MonitorCycle();
    }
    DeleteTaskEntry(me);
    gS.taskAlive = false;
    gS.task = ZPTaskID();
}
}  // namespace

ZPErr InitInetMon() {
    for (int s = 0; s < kMonitorSlots; s++) {
        gS.stats.slots[s].Init();
        gS.stats.slots[s].poolIndex = kPoolIndex[s];
    }
    gS.stats.link.Init();
    gS.stats.filter.Init();
    gS.stats.spam.Init();
    gS.stats.blackHole.Init();
    gS.reset = true;
    ZPSeconds t = 0;
    ZPGetDateTime(&t);
    gS.resetTime = uint32_t(t);
    LoadAbuseSettings();
    std::memset(gS.remembered, 0, sizeof gS.remembered);
    gS.running = true;
    if (gS.taskAlive) return 0;
    if (!ZPTaskCurrent().value) return 0;  // no kernel: the cycle is driven by hand (tests)
    gS.task = ZPTaskCreate(65000, MonitorTask, nullptr);
    if (!gS.task.value) {
        gS.running = false;
        return 1002;
    }
    gS.taskAlive = true;
    return 0;
}

bool StopInetMon() {
    gS.running = false;
    if (gS.taskAlive) {
        Wake();
        return false;
    }
    return true;
}

void SetConfigStatus(int16_t status) {
    gS.configStatus = status;
    Wake();
}

void HandleMonitorCommand(uint16_t code) {
    bool wake = true;
    auto recount = [] { gS.suspects = CountSuspects(gS.typeFilter); };
    if (code >= 10000 && code <= 10099) {
        if (code == 10002) gS.priority = 10;
        if (code == 10003) gS.priority = 3;
        if (code == 10004) gS.priority = 1;
        ConsoleCommand(code);  // the console's own numbers: 10000 Get Configuration, 10001 ...
    } else if (code >= 10100 && code <= 10199) {
        ConsoleCommand(int32_t(code) - 9000);
    } else if (code >= 11000 && code <= 11099) {
        gS.typeFilter = code - 11000;
        gS.cursor = -1;
        wake = false;
    } else if (code >= 10200 && code <= 10599) {
        int slot = (code - 10200) / 10;
        int ending = code % 10;
        wake = false;
        if (slot < kMonitorLogSlots && kLogSlots[slot] && (ending == 1 || ending == 2)) {
            int32_t level = SlotLevel(slot);
            level = ending == 1 ? std::max(level - 1, 0) : std::min(level + 1, 9);
            ConsoleCommand(1200 + 10 * slot + level);
            wake = true;
        }
    } else {
        switch (code) {
            case 1301: gS.reset = true; break;
            case 1303: ConsoleCommand(kConsoleGetConfiguration); break;
            case 1304: ConsoleCommand(kConsoleFlushHTTPCache); break;
            case 1305:
                for (int s = 0; s < kMonitorLogSlots; s++)
                    if (kLogSlots[s]) ConsoleCommand(1200 + 10 * s);
                break;
            case 1306:
                if (gS.cursor != -1) {
                    BlockSuspect(gS.cursor, gS.typeFilter);
                    recount();
                }
                break;
            case 1307:
                if (gS.cursor < gS.suspects - 1) gS.cursor++;
                break;
            case 1308:
                if (gS.cursor > 0) gS.cursor--;
                break;
            case 1309:
                if (gS.suspects > 0) gS.cursor = 0;
                break;
            case 1315: gS.cursor = gS.suspects - 1; break;
            case 1310:
                if (gS.cursor != -1) {
                    ForgiveSuspect(gS.cursor, gS.typeFilter);
                    recount();
                }
                break;
            case 1316: ForgiveAbuseAddress(nullptr); break;
            case 1317:
                if (gS.cursor != -1) LookUpSuspectNames(gS.cursor, gS.typeFilter);
                break;
            case 1321: gS.hostIndex++; break;
            case 1322:
                if (gS.hostIndex > 0) gS.hostIndex--;
                break;
            case 1311:
            case 1312:
            case 1313:
            case 1314:
            case 1318: break;  // block lists are switched by the resolver's own settings
            case 1319: SetHTTPIdleParameter(std::max(HTTPIdleParameter() - 1, 5)); break;
            case 1320: SetHTTPIdleParameter(std::min(HTTPIdleParameter() + 1, 600)); break;
            default: wake = false; break;
        }
    }
    if (wake) Wake();
}

void GetInetMonState(InetMonState* out) {
    out->typeFilter = gS.typeFilter;
    out->cursor = gS.cursor;
    out->suspectCount = gS.suspects;
    out->hostIndex = gS.hostIndex;
    out->httpIdle = HTTPIdleParameter();
    out->configStatus = gS.configStatus;
    out->resetPending = gS.reset;
    out->running = gS.running;
}


const char* MonitorLogSlotModule(int slot) { return slot >= 0 && slot < kMonitorLogSlots ? kLogSlots[slot] : nullptr; }
