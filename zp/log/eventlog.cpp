// The event-log writer: log lines at or below the configured event-log level ("NTLogLevel")
// go to syslog(3).
#include <syslog.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "zp/zp_format.h"
#include "zp/zp_log.h"

namespace {

constexpr size_t kEventLineMax = 2047;

// Lines carry level 0 unless LogSetLevel ran first, so the starting value of 0 lets those through
// and holds back levels 1 and up.
std::atomic<int> gEventLevel{0};
std::atomic<EventLogSinkProc> gSink{nullptr};
std::mutex gSourceLock;
std::string gSource;  // syslog ident; openlog keeps the pointer, so it lives as long as the process
bool gOpened = false;

// Collects one thread's line over several calls. len counts the bytes before the NUL and stays at
// or below kEventLineMax.
struct PendingEvent {
    char text[kEventLineMax + 1];
    size_t len;
};
thread_local PendingEvent tEvent;

std::atomic<bool> gHaveSource{false};

bool haveSource() { return gHaveSource.load(std::memory_order_relaxed); }

void report(int level, int id, const char* line) {
    // An installed sink takes the line in place of syslog and the debug output.
    if (EventLogSinkProc sink = gSink.load()) {
        sink(level, id, line);
        return;
    }
    {
        std::lock_guard<std::mutex> g(gSourceLock);
        if (!gOpened) {
            openlog(gSource.c_str(), LOG_PID, LOG_USER);
            gOpened = true;
        }
    }
    int prio = level == 1 ? LOG_ERR : level == 2 ? LOG_WARNING : LOG_INFO;
    syslog(prio, "%s", line);
    if (gEventLevel.load(std::memory_order_relaxed) >= 5) ZPOutputDebugString(line);
}

}  // namespace

// Non-null text is appended to the thread's pending line; a null text ends the line and reports
// it.
int WriteEventLog(int eventLevel, int eventId, const char* text) {
    PendingEvent& E = tEvent;
    if (!gSink.load() && !haveSource()) {
        E.len = 0;
        return 0;
    }
    if (text) {
        size_t n = strnlen(text, kEventLineMax);
        // With 2000 bytes held and 100 arriving, 47 are copied.
        if (E.len + n > kEventLineMax) n = kEventLineMax - E.len;
        memcpy(E.text + E.len, text, n);
        E.len += n;
        E.text[E.len] = 0;
        return 1;
    }
    if (E.len == 0) return 0;
    E.text[E.len] = 0;
    // Reset before the level test, so a filtered line does not run into the next one.
    E.len = 0;
    if (eventLevel > gEventLevel.load(std::memory_order_relaxed)) return 0;
    report(eventLevel, eventId, E.text);
    return 1;
}

int EventLogLineMax() { return int(kEventLineMax); }

void SetEventLogLevel(int level) { gEventLevel.store(level); }

int GetEventLogLevel() { return gEventLevel.load(); }

void SetEventLogSource(const char* name) {
    std::lock_guard<std::mutex> g(gSourceLock);
    // syslog still points into the old string, so it is closed before gSource changes; the next
    // report() reopens it.
    if (gOpened) {
        closelog();
        gOpened = false;
    }
    gSource = name ? name : "";
    gHaveSource.store(!gSource.empty());
}

void SetEventLogSink(EventLogSinkProc sink) { gSink.store(sink); }
