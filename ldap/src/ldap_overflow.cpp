// A client that connects while every handler task is busy should neither be cut off nor be told
// "busy" when a handler is only a moment away: sessions of clients that have just unbound still
// hold their handlers for a few milliseconds while they log out. Such a connection is held here
// and queued as soon as a handler is free. One still waiting after kWaitTicks gets its first
// request answered with resultCode busy (51) in the response of that request, and is closed.
#include "ldap_overflow.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "ldap/asn1.h"
#include "ldap/ldap_handler.h"
#include "ldap/ldap_message.h"
#include "ldap_log.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc_overflow.h"
#include "svc/login_guard.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"

namespace {

constexpr uint64_t kWaitTicks = 3 * 60;      // how long a connection waits for a handler
constexpr uint64_t kAnswerTicks = 10 * 60;   // how long a refused client has to send its request
constexpr size_t kHeldMax = 256;             // beyond this, new connections are closed at once
constexpr size_t kMessageMax = 1024 + 6;     // the longest message a session accepts
constexpr int kLDAPBusy = 51;
constexpr int kLDAPUnavailable = 52;

struct Held {
    CTCPConn* conn = nullptr;  // owned until queued
    const tInetListener* listener = nullptr;
    uint64_t since = 0;
    std::unique_ptr<CConnStrm> stream;  // set once the connection is being refused
    std::vector<uint8_t> message;
    uint64_t answerBy = 0;
};

std::deque<std::unique_ptr<Held>> gHeld;
bool gTaskRunning = false;

void CloseConn(CTCPConn* c) {
    if (!c) return;
    c->Close(true, 0);
    delete c;
}

// Ends a refused (or given up) connection: the client is told with a notice of disconnection, and
// the stream sends what it holds and closes.
void Finish(std::unique_ptr<Held> h) {
    if (h->stream) {
        std::string notice = LDAPNoticeOfDisconnection(kLDAPUnavailable, "Too many connections, try again later");
        h->stream->Send(notice.data(), notice.size(), true);
        h->stream->Close();
    }
    h->stream.reset();
    CloseConn(h->conn);
    h->conn = nullptr;
}

// Reads what has come of the first message; true once it is whole (or can never be).
bool ReadSome(Held* h, bool* usable) {
    *usable = false;
    int e = h->stream->Event(0);
    if (e == 2 || e == 3) return true;
    for (;;) {
        uint8_t buf[256];
        size_t want = sizeof buf;
        if (h->message.size() >= 6) {
            uint64_t total = LDAPMessageTotalSize(h->message.data());
            if (total == 0 || total > kMessageMax) return true;
            if (h->message.size() >= total) {
                h->message.resize(size_t(total));
                *usable = true;
                return true;
            }
            want = std::min<size_t>(want, size_t(total) - h->message.size());
        } else {
            want = std::min<size_t>(want, 6 - h->message.size());
        }
        size_t n = want;
        ZPErr r = h->stream->Rcv(buf, &n);
        if (r == kConnStrmNothing) return false;
        if (r) return true;
        h->message.insert(h->message.end(), buf, buf + n);
    }
}

// Answers the first request with busy in the response that request expects.
void AnswerBusy(Held* h) {
    LDAPFirstMessage first = DetectVersion(0, h->message.data(), uint32_t(h->message.size()));
    if (first.action == LDAPFirstMessage::kDrop) return;
    int op = first.action == LDAPFirstMessage::kRefuse ? first.responseOp : first.searchFirst ? 5 : 1;
    if (op < 0) return;
    CLDAPHandler handler(0, first.version, false);
    handler.Configure(nullptr, h->stream.get());
    handler.SendResponse(first.messageID, kLDAPBusy, op, nullptr, nullptr);
    LDAPLog(kLogLDAP, 1, "No free session handler: request %u answered busy", unsigned(first.messageID));
}

// One pass over the held connections; entries leave the list before anything that yields.
void Pass() {
    uint64_t now = ZPTickCount();
    for (size_t i = 0; i < gHeld.size();) {
        Held* h = gHeld[i].get();
        if (!h->stream) {
            if (InetSvcOfferHeld(h->listener, h->conn)) {
                h->conn = nullptr;
                gHeld.erase(gHeld.begin() + std::ptrdiff_t(i));
                continue;
            }
            if (now - h->since < kWaitTicks) {
                i++;
                continue;
            }
            h->stream.reset(new (std::nothrow) CConnStrm());
            if (!h->stream || h->stream->Init(h->conn, 60)) {
                std::unique_ptr<Held> gone = std::move(gHeld[i]);
                gHeld.erase(gHeld.begin() + std::ptrdiff_t(i));
                gone->stream.reset();
                CloseConn(gone->conn);
                continue;
            }
            h->answerBy = now + kAnswerTicks;
        }
        bool usable = false;
        if (!ReadSome(h, &usable) && now < h->answerBy) {
            i++;
            continue;
        }
        std::unique_ptr<Held> done = std::move(gHeld[i]);
        gHeld.erase(gHeld.begin() + std::ptrdiff_t(i));
        if (usable) AnswerBusy(done.get());
        Finish(std::move(done));
    }
}

void HeldTask(ZPTaskID) {
    while (!gHeld.empty()) {
        if (!IsServiceRunning()) {
            while (!gHeld.empty()) {
                std::unique_ptr<Held> h = std::move(gHeld.front());
                gHeld.pop_front();
                Finish(std::move(h));
            }
            break;
        }
        Pass();
        if (!gHeld.empty()) ZPTaskYieldMillis(2, true);
    }
    gTaskRunning = false;
}

void Overflow(CTCPConn* conn, const tInetListener* listener) {
    std::unique_ptr<Held> h(new (std::nothrow) Held);
    if (!h || gHeld.size() >= kHeldMax) {
        LDAPLog(kLogLDAP, 1, "No free session handler: connection closed");
        std::string notice = LDAPNoticeOfDisconnection(kLDAPUnavailable, "Too many connections, try again later");
        InetSvcAnswerAndClose(conn, notice.data(), notice.size());
        return;
    }
    h->conn = conn;
    h->listener = listener;
    h->since = ZPTickCount();
    try {
        gHeld.push_back(std::move(h));
    } catch (const std::bad_alloc&) {
        CloseConn(conn);
        return;
    }
    if (!gTaskRunning) {
        gTaskRunning = true;
        ZPTaskID t = ZPTaskCreate(128 * 1024, HeldTask, nullptr);
        if (!t) {
            gTaskRunning = false;
            std::unique_ptr<Held> back = std::move(gHeld.back());
            gHeld.pop_back();
            CloseConn(back->conn);
            return;
        }
        ZPTaskSetName(t, "LDAP overflow");
    }
}

}  // namespace

void LDAPSetOverflow(bool on) { SetInetSvcOverflow(InetTag('L', 'D', 'A', 'P'), on ? Overflow : nullptr); }

size_t LDAPHeldConnections() { return gHeld.size(); }

std::string LDAPNoticeOfDisconnection(int resultCode, const char* text) {
    static const char kOID[] = "1.3.6.1.4.1.1466.20036";
    std::string diag(text ? text : "");
    if (diag.size() > 80) diag.resize(80);
    // Every length below stays under 128: one length octet each.
    std::string body;
    body += '\x0a';  // resultCode ENUMERATED
    body += '\x01';
    body += char(uint8_t(resultCode));
    body += '\x04';  // matchedDN
    body += '\x00';
    body += '\x04';  // diagnosticMessage
    body += char(diag.size());
    body += diag;
    body += '\x8a';  // responseName [10]
    body += char(sizeof kOID - 1);
    body += kOID;
    std::string message;
    message += '\x02';  // messageID 0
    message += '\x01';
    message += '\x00';
    message += '\x78';  // ExtendedResponse [APPLICATION 24]
    message += char(body.size());
    message += body;
    std::string out;
    out += '\x30';
    out += char(message.size());
    out += message;
    return out;
}
