// Arbitrary client streams through whole inbound SMTP sessions on loopback, over a recording
// gateway link: the session's MGP messages are counted instead of sent, and a stand-in core-server
// task answers as the core server would: a download request for every attachment begun, and for
// every message whose data has ended its confirmation and close (or the close alone, unconfirmed,
// as the input's first byte says). The first byte also chooses the session's settings: HELO
// required, the AUTH mechanisms offered, relaying refused. The rest of the input is what the client
// sends, in pieces whose sizes the second byte seeds; the client then closes its side and reads
// until the session has closed the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <thread>

#include "mgp/mgp_conn.h"
#include "gwlink/gw_link.h"
#include "smtp/smtp_con.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/net_defence.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

namespace {

constexpr uint32_t kTag = 0x53436F6E;  // 'SCon'

struct Answer {
    int cls;
    int16_t id;
};

// The link's connection: nothing leaves; what the core server would answer is queued for the
// stand-in task.
struct RecordingLink : CMGConnObject {
    std::deque<Answer> due;
    ZPSemaphore* wake = nullptr;
    bool confirm = true;
    size_t sent = 0;
    RecordingLink() {
        fState = kConnLoggedIn;
        ZPStore16(fLoginReply + 32, 65001);
        ZPStore16(fLoginReply + 22, 13000);
    }
    void Note(int cls, const uint8_t* record) {
        sent++;
        if (cls != 8) return;
        const int16_t obj = int16_t(ZPLoad16(record));
        const uint16_t kind = ZPLoad16(record + 2);
        // Messages are 10 to 19899; attachments and relay copies lie above.
        if (kind == 7) due.push_back({22, obj});
        if (kind == 24 && obj >= 10 && obj < 19900) {
            if (confirm) due.push_back({11, obj});
            due.push_back({12, obj});
        }
        if (!due.empty() && wake) ZPTaskRelSemaphore(wake, 1);
    }
    ZPErr Send(int cls, uint8_t* record, bool) override {
        Note(cls, record);
        return 0;
    }
    ZPErr SendIndexed(int cls, uint8_t* record, int, bool) override {
        Note(cls, record);
        return 0;
    }
    void ReportError(int32_t, ZPErr, const uint8_t*) override {}
};

// The settings the first byte chooses; every other field keeps the session's default.
struct Settings : ZPConfigSource {
    uint8_t mode = 0;
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        static const int16_t kMasks[4] = {0, 6, 5, 15};
        if (form == kCfgFormMail && field == 1512) *value = (mode >> 1) & 1;
        else if (form == kCfgFormMail && field == 1554) *value = kMasks[(mode >> 2) & 3];
        else if (form == kCfgFormMain && field == 2460) *value = (mode >> 4) & 1;
        else return false;
        return true;
    }
    bool GetString(CCfgLoader*, char*, size_t, int16_t, int16_t, int32_t) override { return false; }
};
Settings gSettings;

RecordingLink* gLink = nullptr;
std::atomic<bool> gClientDone{false};
bool gCoreRunning = false;

// Hands the queued answers to the objects they are for, as the link's reader would.
void CoreTask(ZPTaskID) {
    while (gCoreRunning) {
        ZPTaskAcqSemaphore(gLink->wake, 1, true);
        while (!gLink->due.empty()) {
            Answer a = gLink->due.front();
            gLink->due.pop_front();
            uint8_t record[kMGPRecvRecord] = {0};
            ZPStore16(record, uint16_t(a.id));
            ZPStore16(record + 4, 1);
            if (CMGServObject* o = gLink->FindServObject(a.id)) o->HandleRequest(a.cls, record);
        }
    }
}

int ConnectTo(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads and drops what the server says until it closes (or a minute passes without a byte).
void Drain(int s, bool untilClosed) {
    char buf[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, untilClosed ? 60000 : 0) <= 0) return;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return;
    }
}

// The client, on a thread of its own: sends the input in pieces, reading what comes back as it
// goes, closes its side and reads to the end.
void Client(uint16_t port, const uint8_t* data, size_t size, uint8_t seed) {
    int s = ConnectTo(port);
    if (s >= 0) {
        size_t at = 0;
        while (at < size) {
            size_t n = 1 + (seed % 200) * 7;
            seed = uint8_t(seed * 33 + 7 + data[at]);
            if (n > size - at) n = size - at;
            if (send(s, data + at, n, MSG_NOSIGNAL) <= 0) break;
            at += n;
            Drain(s, false);
        }
        shutdown(s, SHUT_WR);
        Drain(s, true);
        close(s);
    }
    gClientDone = true;
}

struct Run {
    const uint8_t* data;
    size_t size;
    uint8_t mode, seed;
};
Run gRun;

ZPErr Body(void*) {
    ZPTaskCreate(0x40000, [](ZPTaskID) {
        ResetBlockLists();
        if (InitInetSvc(4, 0) != 0 || AddListener(NewSMTPCon, "127.0.0.1", 0, kTag, 0) != 0) {
            StopInetSvc();
            return;
        }
        gLink->confirm = !(gRun.mode & 1);
        gLink->wake = ZPTaskNewSemaphore(0);
        gCoreRunning = true;
        ZPTaskCreate(0x40000, CoreTask, nullptr);
        gClientDone = false;
        std::thread client(Client, InetSvcListenerPort(kTag, "127.0.0.1"), gRun.data, gRun.size, gRun.seed);
        while (!gClientDone) ZPTaskYieldMillis(1, false);
        client.join();
        while (!StopInetSvc()) ZPTaskYieldMillis(1, false);
        gCoreRunning = false;
        ZPTaskRelSemaphore(gLink->wake, 1);
        ZPTaskYield();
        gLink->due.clear();
        ZPTaskDisposeSemaphore(&gLink->wake);
    }, nullptr);
    ZPTaskLeaveCritical(false);
    ZPTaskYield();
    ZPTaskEnterCritical(false);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static bool ready = [] {
        for (LogModule& m : gLogModules) m.level = -1;
        InetSvcSetLogSink([](int, const char*) {});
        gLink = new RecordingLink;
        GWLinkUseConnForTest(gLink);
        ZPSetConfigSource(&gSettings);
        return true;
    }();
    (void)ready;
    gRun = {data + 2, size - 2, data[0], data[1]};
    gSettings.mode = data[0];
    TCPConnInit(nullptr);
    ZPTaskRunKernel(0, nullptr, 0, Body, nullptr);
    TCPConnEnd();
    return 0;
}
