// A collector's start and stop, its settings, and what the gateway link calls.
#include <cstring>
#include <new>

#include "clients/feed_template.h"
#include "clients/rss_msg.h"
#include "collector_family.h"
#include "svc/local_settings.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_tasklist.h"

namespace {

enum : int16_t { kCfgDefaultImportHost = 2304, kCfgCollectorSessions = 1523 };

void SchedulerTaskMain(ZPTaskID) {
    auto* cln = static_cast<CCollectorCln*>(ZPTaskOwnerData(ZPTaskID()));
    cln->Run(ZPTaskCurrent());
    CollectorControl& c = CollectorOf(cln->family());
    if (c.scheduler == cln) c.scheduler = nullptr;
    delete cln;
}

CCollectorCln* NewScheduler(int family) {
    switch (family) {
        case kCollectorPOP3: return new (std::nothrow) CPOP3Cln;
        case kCollectorHTTP: return new (std::nothrow) CHTTPCln;
        case kCollectorIMAP: return new (std::nothrow) CIMAP4Cln;
        default: return new (std::nothrow) CRSSCln;
    }
}

ZPErr StartCollector(int family, CollectorDecoderFactory factory) {
    CollectorControl& c = CollectorOf(family);
    const CollectorFamily& f = FamilyOf(family);
    if (!c.sessionFactory) {
        // Nothing runs: its requests are refused until the program has its sessions.
        CollectorLog(family, 0, "%s collector not started: its account sessions are not available.", f.name);
        return 0;
    }
    if (!c.running && !c.stopped) {
        // A stop is under way: its tasks end once they see the semaphore gone, which a new one
        // made now would hide from them. The collector starts on a later configuration pass.
        TaskListEntry e;
        const bool workAlive = c.workTask && GetTaskEntry(c.workTask.value, &e) > 0;
        if (workAlive || c.schedulerTask || c.activeSessions > 0) {
            CollectorLog(family, 1, "%s collector is still stopping; it starts on a later configuration pass.", f.name);
            return 0;
        }
        c.workTask = ZPTaskID();
    }
    c.stopped = false;
    if (c.accounts) {
        char host[256] = {};
        GetCfgString(nullptr, host, sizeof host, kCfgFormMain, kCfgDefaultImportHost, 0);
        c.accounts->SetDefaultHost(host);
    }
    c.sessionLimit = GetCollectorSessionLimit();
    if (f.timeoutField) {
        int16_t minutes = 3;
        GetCfgShort(nullptr, &minutes, kCfgFormMail, f.timeoutField, 0);
        uint32_t seconds = uint32_t(minutes > 0 ? minutes : 1) * 60;
        c.connectTimeout = c.lineTimeout = c.sessionTimeout = seconds;
    }
    c.decoderFactory = factory;
    const bool madeSemaphore = !c.work;
    if (!c.work) c.work = ZPTaskNewSemaphore(0);
    CCollectorCln* made = nullptr;
    ZPTaskID madeTask;
    auto fail = [&]() -> ZPErr {
        if (madeTask) {
            ZPTaskKill(madeTask);
            c.schedulerTask = ZPTaskID();
        }
        if (made) {
            if (c.scheduler == made) c.scheduler = nullptr;
            delete made;
        }
        if (madeSemaphore || !c.work) ZPTaskDisposeSemaphore(&c.work);
        return 1002;
    };
    if (!c.work) return fail();
    if (!c.schedulerTask) {
        made = NewScheduler(family);
        if (!made) return fail();
        madeTask = ZPTaskCreate(65000, SchedulerTaskMain, made);
        if (!madeTask) return fail();
        c.scheduler = made;
        c.schedulerTask = madeTask;
    }
    if (!c.workTask) {
        c.workTask = StartWorkRequestTask(c.sessionFactory, &c.work, &c.activeSessions, f.workTag);
        if (!c.workTask) return fail();
    }
    c.running = true;
    return 0;
}

bool StopCollector(int family, bool force) {
    CollectorControl& c = CollectorOf(family);
    const CollectorFamily& f = FamilyOf(family);
    if (c.stopped) return true;
    c.running = false;
    ZPTaskDisposeSemaphore(&c.work);
    TaskListEntry e;
    const bool workEntry = c.workTask && GetTaskEntry(c.workTask.value, &e) > 0;
    if (c.activeSessions > 0 || workEntry || c.schedulerTask) {
        if (!force) return false;
        CollectorLog(family, 0, "%s Client, force killing", f.name);
    }
    int i = 0;
    while (GetTaskEntryByIndex(&e, i) > 0) {
        if (e.type == f.workTag) {
            ZPTaskKill(ZPTaskID(e.TID));
            DeleteTaskEntry(e.TID);
            if (e.TID == c.workTask.value) c.workTask = ZPTaskID();
            else if (c.activeSessions == 0)
                CollectorLog(family, 0, "%s Client shutdown sanity error: extra message session found!", f.name);
            else c.activeSessions--;
            continue;
        }
        if (e.type == f.schedulerTag) {
            ZPTaskKill(ZPTaskID(e.TID));
            DeleteTaskEntry(e.TID);
            if (e.TID == c.schedulerTask.value) {
                c.schedulerTask = ZPTaskID();
                // The killed task never deletes its scheduler.
                delete c.scheduler;
                c.scheduler = nullptr;
            } else if (c.schedulerTask) {
                CollectorLog(family, 0,
                             "%s Client shutdown sanity error: client task found (%lu) that is not the overseer (%lu)!",
                             f.name, (unsigned long)e.TID, (unsigned long)c.schedulerTask.value);
            }
            continue;
        }
        i++;
    }
    if (c.activeSessions != 0)
        CollectorLog(family, 0, "Sanity error while shutting down, %lu fewer outgoing sessions found than defined!",
                     (unsigned long)c.activeSessions);
    c.workTask = ZPTaskID();
    c.stopped = true;
    return true;
}

}  // namespace

int32_t GetCollectorSessionLimit() {
    int16_t sessions = 20, explicitCount = 0, connection = kCfgFullTime;
    GetCfgShort(nullptr, &sessions, kCfgFormMain, kCfgSessionCount, 0);
    GetCfgShort(nullptr, &explicitCount, kCfgFormMail, kCfgCollectorSessions, 0);
    GetCfgShort(nullptr, &connection, kCfgFormMain, kCfgConnectionType, 0);
    int32_t limit;
    if (explicitCount > 0 && explicitCount < sessions) limit = explicitCount;
    else if (connection == kCfgFullTime) limit = sessions / 3;
    else limit = sessions > 2 ? sessions - 1 : sessions;
    return limit > 0 ? limit : 1;
}

ZPErr StartPOP3Collector(CollectorDecoderFactory factory) { return StartCollector(kCollectorPOP3, factory); }
ZPErr StartHTTPCollector(CollectorDecoderFactory factory) { return StartCollector(kCollectorHTTP, factory); }
ZPErr StartIMAPCollector(CollectorDecoderFactory factory) { return StartCollector(kCollectorIMAP, factory); }
ZPErr StartRSSCollector(CollectorDecoderFactory factory) {
    const ZPErr r = StartCollector(kCollectorRSS, factory);
    // Each pass takes the item template as the configuration now has it.
    if (r == 0 && RSSCollector().running) {
        LoadFeedTemplateDocument();
        RegisterFeedCrashDiagnostics();
    }
    return r;
}
bool StopPOP3Collector(bool force) { return StopCollector(kCollectorPOP3, force); }
bool StopHTTPCollector(bool force) { return StopCollector(kCollectorHTTP, force); }
bool StopIMAPCollector(bool force) { return StopCollector(kCollectorIMAP, force); }
bool StopRSSCollector(bool force) {
    const bool stopped = StopCollector(kCollectorRSS, force);
    if (stopped) FreeFeedTemplate();
    return stopped;
}

void SetCollectorLimits(const LocalSettings& s) {
    CollectorControl& p = POP3Collector();
    p.messagesPerLogin = uint32_t(s.pop3ClientMessages > 0 ? s.pop3ClientMessages : 0);
    p.bytesPerLogin = uint64_t(s.pop3ClientBytes > 0 ? s.pop3ClientBytes : 0);
    p.ioLimit = uint32_t(s.pop3ClientIOLimit > 0 ? s.pop3ClientIOLimit : 0);
    CollectorControl& i = IMAPCollector();
    i.messagesPerLogin = uint32_t(s.imap4ClientMessages > 0 ? s.imap4ClientMessages : 0);
    i.bytesPerLogin = uint64_t(s.imap4ClientBytes > 0 ? s.imap4ClientBytes : 0);
    i.ioLimit = uint32_t(s.imap4ClientIOLimit > 0 ? s.imap4ClientIOLimit : 0);
    RSSCollector().messagesPerLogin = uint32_t(s.rssItemsPerFeed > 0 ? s.rssItemsPerFeed : kRSSItemsPerFeed);
}

void RequestImports(uint32_t key) {
    if (POP3Collector().running) RequestPOP3Import(key);
    if (HTTPCollector().running) RequestHTTPImport(key);
    if (IMAPCollector().running) RequestIMAPImport(key);
}

bool RequestFeed(const uint8_t* record) {
    if (!RSSCollector().running) return false;
    RequestRSSImport(record);
    return true;
}

void CollectorsStartBatch() {
    for (int f = 0; f < kCollectorCount; f++) {
        CollectorControl& c = CollectorOf(f);
        if (c.running) c.batch = true;
    }
}

bool CollectorsBatchDone() {
    for (int f = 0; f < kCollectorCount; f++)
        if (CollectorOf(f).batch) return false;
    return true;
}
