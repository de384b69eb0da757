// The ETRN exchange of dial-up runs (RFC 1985): the relay that holds the mail for this gateway's
// domain while the line is down is asked to start delivering it, when it says it can.
#include "smtp/smtp_etrn.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_task.h"

namespace {

void ELog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ELog(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ModuleLogForV(kLogGWSrvr, level, kLogNoTask, format, ap);
    va_end(ap);
}

// Minutes of a setting of form 81 as seconds; the default when it is not set or not positive.
uint32_t MinutesSetting(int16_t field, int16_t dflt) {
    int16_t v = dflt;
    if (!GetCfgShort(nullptr, &v, kCfgFormMail, field, 0) || v <= 0) v = dflt;
    return uint32_t(v) * 60;
}

ETRNTimings gETRNTimings;
bool gETRNRunning = false;

struct ETRNRequest {
    std::string host;
    uint16_t port;
};

void ETRNTask(ZPTaskID self) {
    ETRNRequest* r = static_cast<ETRNRequest*>(ZPTaskOwnerData(self));
    if (r) (void)SendETRN(r->host.c_str(), r->port);
    delete r;
    gETRNRunning = false;
}

// The exchange's states.
enum { kGreeting = 1, kEhloReply = 2, kAnyLine = 3, kClosing = 4 };

}  // namespace

void SetETRNTimings(const ETRNTimings& t) { gETRNTimings = t; }

ZPErr SendETRN(const char* hostText, uint16_t port) {
    CTCPConn* conn = new (std::nothrow) CTCPConn();
    CCmdStrm* strm = new (std::nothrow) CCmdStrm();
    if (!conn || !strm) {
        ELog(0, "Error connecting: not enough memory");
        delete strm;
        delete conn;
        return 1002;
    }
    char domain[256] = {0};
    GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgHostName, 0);
    const uint32_t replySeconds = gETRNTimings.replySeconds ? gETRNTimings.replySeconds : MinutesSetting(1507, 3);
    const uint32_t connectSeconds = gETRNTimings.connectSeconds ? gETRNTimings.connectSeconds : MinutesSetting(1509, 5);
    // The host text may carry its own port after its last ':'.
    std::string host = hostText ? hostText : "";
    if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = uint16_t(std::atoi(host.c_str() + colon + 1));
        host.erase(colon);
    }
    if (host.size() > 255) host.resize(255);
    if (port == 0) port = 25;
    ZPErr status = conn->Connect(host.c_str(), port, connectSeconds);
    if (status != 0) {
        ELog(1, "Error connecting to %s: remote host did not respond", LogEscapeText(host).c_str());
        delete strm;
        delete conn;
        return status;
    }
    if ((status = strm->Init(conn, connectSeconds, 0, 1023, 1023)) != 0) {
        ELog(0, "Error connecting: not enough memory");
        delete strm;
        delete conn;
        return status;
    }
    int state = kGreeting;
    bool etrnSeen = false;
    // Sends one command; false when the send failed (the exchange ends without QUIT).
    auto command = [&](const char* format, const char* arg) {
        char line[400];
        std::snprintf(line, sizeof line, format, arg);
        ELog(3, "Snd: %s", LogEscapeText(line).c_str());
        status = strm->SndLineNoVA(line, std::strlen(line));
        return status == 0;
    };
    while (IsServiceRunning()) {
        const int ev = strm->Event(0);
        if (ev == 0) {
            // Nothing yet: sleep until the socket or the stream's time limit wakes the task.
            if (!conn->Ready()) conn->WaitForEvent(strm->QuietMillis(1000));
            else ZPTaskYieldMicros(1, true);
            continue;
        }
        if (ev == 2) break;
        if (ev == 3) {
            ELog(3, "Stream timed out, closing");
            strm->Close();
            state = kClosing;
            continue;
        }
        char line[1024];
        size_t n = sizeof line - 1;
        int partial = 0;
        status = strm->RcvLine(line, &n, 1, &partial);
        if (status == kCmdStrmNoData) {
            // Part of a line: the rest wakes the task.
            if (!conn->Ready()) conn->WaitForEvent(strm->QuietMillis(1000));
            continue;
        }
        if (status != 0) break;
        line[std::min(n, sizeof line - 1)] = 0;
        char* text = line;
        while (*text == '\r' || *text == '\n') text++;
        size_t len = std::strlen(text);
        while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = 0;
        if (!*text) continue;
        ELog(3, "Rcv: %s", LogEscapeText(text).c_str());
        strm->SetTimeout(replySeconds);
        const bool last = len < 4 || text[3] != '-';
        if (state == kGreeting) {
            // The greeting's continuation lines wait for its last.
            if (!last) continue;
            if (!command("EHLO %s", domain)) break;
            state = kEhloReply;
            continue;
        }
        if (state == kEhloReply && text[0] == '2') {
            // Only a line that names the extension alone announces it.
            if (len > 4 && strcasecmp(text + 4, "ETRN") == 0) etrnSeen = true;
            if (!last) continue;
            if (etrnSeen) {
                if (!command("ETRN %s", domain)) break;
                state = kAnyLine;
                continue;
            }
        }
        if (state == kEhloReply || state == kAnyLine) {
            // Whatever the server answered (a refused EHLO, no ETRN, the ETRN reply): done.
            if (!command("%s", "QUIT")) break;
            strm->Close();
            state = kClosing;
        }
        // kClosing: the lines up to the server's close are read and dropped.
    }
    strm->Term();
    delete strm;
    delete conn;
    return status;
}

bool StartETRN(const char* host, uint16_t port) {
    if (gETRNRunning) {
        ELog(1, "ETRN to %s: the last exchange is still under way", LogEscapeText(host ? host : "").c_str());
        return false;
    }
    ETRNRequest* r = new (std::nothrow) ETRNRequest();
    if (!r) return false;
    try {
        r->host = host ? host : "";
    } catch (const std::bad_alloc&) {
        delete r;
        return false;
    }
    r->port = port;
    ZPTaskID t = ZPTaskCreate(65000, ETRNTask, r);
    if (!t) {
        delete r;
        return false;
    }
    ZPTaskSetName(t, "ETRN");
    gETRNRunning = true;
    return true;
}

bool ETRNRunning() { return gETRNRunning; }
