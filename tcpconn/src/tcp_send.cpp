// Threaded sends of large blocks: CTCPConn::SendOnThread and the send thread's writer.
#include <poll.h>

#include <algorithm>
#include <atomic>

#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn/thread_work.h"
#include "zp/zp_clock.h"
#include "zp/zp_settings.h"

namespace {

TCPSendStats gStats = {0, 0, 0, 0, 0};
// The most a send hands to a plain socket before it turns to the send thread.
constexpr uint64_t kInlineSendBytes = 1u << 20;
// Zero means that no limit was set here, and IdleLimitSeconds then falls back to the setting. A
// new value applies from the next send, since a running one keeps the ticks it was given at its
// start.
std::atomic<uint32_t> gIdleLimitSeconds{0};

uint32_t IdleLimitSeconds() {
    uint32_t s = gIdleLimitSeconds.load();
    if (s) return s;
    // The settings file is read again on every call: read it once.
    static const uint32_t fromSettings = [] {
        // A zero or negative setting counts as 60, so the fallback cannot yield a limit of no time
        // at all.
        int32_t v = ZPReadSettingInt("InetSvc", "SendIdleSeconds", 60);
        return v > 0 ? uint32_t(v) : 60u;
    }();
    return fromSettings;
}

}  // namespace

// One threaded send. It lives on the stack of SendOnThread for the whole send.
struct tTCPSendWork : tThreadWork {
    const uint8_t* data = nullptr;
    uint64_t remaining = 0;
    uint64_t* sentCounter = nullptr;
    ZPSocket socket = -1;
    CSerTCP* driver = nullptr;
    int32_t secure = 0;
    ZPTimeout inactivity{};
    uint32_t idleTicks = 0;
    int16_t* pending = nullptr;
    uint64_t* doneCounter = nullptr;
};

// Makes one pass over a send that may take several. A pass hands over at most one chunk or names
// the event to wait for, and everything that must last until the next pass is kept in the work
// item.
static int tcpThreadWriter(tThreadWork* base) {
    tTCPSendWork* w = static_cast<tTCPSendWork*>(base);
    ZPErr r = 0;
    if (!TCPNetworkAlive()) {
        if (gLinkFailures) InetSvcLog(0, "tcpThreadWriter: Shutdown abort");
        r = kTCPErrNoDriver;
    } else if ((r = w->driver->Idle()) != 0) {
        if (gLinkFailures) InetSvcLog(0, "tcpThreadWriter: Idle failed: %d", int(r));
    } else {
        // The flag behind `pending` reads 1 while the write it belongs to is still going.
        bool outstanding = w->pending && *w->pending == 1;
        if (!gSocketMonitor.IsWritable(w->socket)) {
            if ((outstanding || w->remaining) && ZPTimeoutExpired(&w->inactivity)) {
                r = kTCPErrTimeout;
            } else {
                w->waitFd = int(w->socket);
                w->waitEvents = POLLOUT;
                return 0;
            }
        } else if (w->remaining && !outstanding) {
            // The next chunk is held back while the last one is outstanding. For example, 150,000
            // bytes go as 65,536, 65,536 and 18,928.
            uint64_t chunk = w->remaining < 65536 ? w->remaining : 65536;
            int16_t* p = nullptr;
            r = w->driver->WriteAsync(w->data, int32_t(chunk), &p);
            if (r) {
                if (gLinkFailures) InetSvcLog(0, "tcpThreadWriter: Write failed: %d", int(r));
            } else {
                w->pending = p;
                *w->doneCounter += chunk;
                *w->sentCounter += chunk;
                w->data += chunk;
                w->remaining -= chunk;
                // Each accepted chunk restarts the timeout, so it limits the time without
                // progress, not the length of the whole send.
                ZPTimeoutStartTicks(&w->inactivity, w->idleTicks);
            }
        } else if (outstanding && ZPTimeoutExpired(&w->inactivity)) {
            r = kTCPErrTimeout;
        }
        // Dropping the finished flag lets the test below end the send once nothing remains.
        if (!r && w->pending && *w->pending != 1) w->pending = nullptr;
    }
    // The result is stored before `done`, so that whoever sees `done` set also finds the result in
    // place.
    w->result = r;
    if (r || (!w->remaining && !w->pending)) w->done.store(true);
    return 0;
}

// The buffer is not copied here: the work item points into it, so it must stay valid and unchanged
// until the call returns. If PrepareWrite fails, the statistics stay untouched.
ZPErr CTCPConn::SendOnThread(const void* buffer, uint64_t length) {
    ZPErr r = PrepareWrite();
    if (r) return r;

    // Declared outside the block because the totals need it after the work item is gone. It counts
    // the bytes the driver accepted, also when the send fails halfway.
    uint64_t written = 0;
    ZPErr status;
    int32_t number;
    int64_t start = int64_t(ZPMicroseconds());
    {
        tTCPSendWork w;
        InitThreadWorkItem(&w, tcpThreadWriter);
        w.data = static_cast<const uint8_t*>(buffer);
        w.remaining = length;
        w.sentCounter = &fBytesSent;
        w.socket = fDriver->GetSocket();
        w.driver = fDriver;
        w.secure = fSecure;
        w.doneCounter = &written;
        // The limit is turned into ticks at 60 to the second, so 60 seconds become 3600.
        w.idleTicks = IdleLimitSeconds() * 60;
        ZPTimeoutInit(&w.inactivity);
        ZPTimeoutStartTicks(&w.inactivity, w.idleTicks);

        gStats.active++;
        if (gStats.active > gStats.maxParallel) gStats.maxParallel = gStats.active;
        // Numbers start at 0, and sends that finish without the send thread are counted too.
        number = gStats.dispatched++;
        status = 0;
        if (!fSecure) {
            // A plain socket usually takes the block at once: what it takes now needs no trip to
            // the send thread. The rest (and every secure send) goes there.
            uint64_t chunk = std::min<uint64_t>(w.remaining, kInlineSendBytes);
            int16_t* p = nullptr;
            status = fDriver->WriteAsync(w.data, int32_t(chunk), &p);
            if (status == 0) {
                if (p && *p == 1) w.pending = p;
                written += chunk;
                fBytesSent += chunk;
                w.data += chunk;
                w.remaining -= chunk;
            }
        }
        // A plain send of 3 MB hands over 1 MB above and leaves 2 MB, or 32 chunks, for the
        // writer. A write still outstanding also needs the thread, even with nothing remaining.
        if (status == 0 && (w.remaining || w.pending)) {
            InetSvcLog(4, "Dispatching send thread #%d (%d active), size=%lu", number, gStats.active,
                       (unsigned long)length);
            status = QueueThreadWork(&w);
            // Cancelled at shutdown (-1) or handed back unfinished: never taken for sent.
            if (status == -1) status = kTCPErrClosed;
            if (status == 0) status = w.result;
        }
    }
    // Microseconds are rounded up to milliseconds, so 2,500 become 3. The minimum of 1 keeps the
    // rate below from dividing by zero.
    uint64_t elapsed = (uint64_t(int64_t(ZPMicroseconds()) - start) + 999) / 1000;
    if (elapsed == 0) elapsed = 1;
    gStats.totalBytes += written;
    gStats.totalMillis += elapsed;
    gStats.active--;
    double rate = double(written) * 1000.0 / double(elapsed);
    if (status == 0)
        InetSvcLog(5, "Send #%d complete (%d active), time=%dms, transfer rate=%.2f bytes/sec", number, gStats.active,
                   int(elapsed), rate);
    else if (status == kTCPErrClosed)
        InetSvcLog(5, "Send #%d aborted after %lu bytes (%d active), time=%dms, transfer rate=%.2f bytes/sec", number,
                   (unsigned long)written, gStats.active, int(elapsed), rate);
    else
        InetSvcLog(5, "Send #%d failed after %lu bytes, rc=%d (%d active), time=%dms, transfer rate=%.2f bytes/sec",
                   number, (unsigned long)written, int(status), gStats.active, int(elapsed), rate);
    // The average divides by the summed time of the sends, so parallel sends do not raise it: two
    // sends of 1,000 bytes that overlap for one second give 1,000 bytes/sec, not 2,000.
    InetSvcLog(6, "Total Sends Dispatched=%d, Max Parallel=%d, Total Bytes=%llu, Avg Xfer Rate=%.2f bytes/sec",
               gStats.dispatched, gStats.maxParallel, (unsigned long long)gStats.totalBytes,
               gStats.totalMillis ? double(gStats.totalBytes) * 1000.0 / double(gStats.totalMillis) : 0.0);
    return status;
}

void TCPGetSendStats(TCPSendStats* out) { *out = gStats; }
void TCPResetSendStats() { gStats = TCPSendStats{0, 0, 0, 0, 0}; }
void TCPSetSendIdleLimit(uint32_t seconds) { gIdleLimitSeconds.store(seconds); }
