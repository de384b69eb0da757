// The test control's commands for the web server's side of the store: the kept monitor packets
// (the access log), login tickets, the rule documents of the configuration folder, and dropping a
// user's connections.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "coresrv/core_crypto.h"
#include "coresrv/core_server.h"

namespace {

// "\n" in a control line stands for a line end (CR LF) and "\t" for a tab, as in the seed.
std::string Unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == 'n' || v[i + 1] == 't')) {
            out += v[i + 1] == 'n' ? "\r\n" : "\t";
            i++;
        } else {
            out += v[i];
        }
    }
    return out;
}

// A broadcast line (at most 100 bytes of text), or a change notice: {1, the container subtype,
// its name as a counted string (23) at 4, the time of the change at 30 (seconds since 1904)}.
tMGPMsg UnsolicitedLine(bool notice, std::string text, long kind) {
    tMGPMsg r{};
    if (!notice) {
        text = text.substr(0, 100);
        r.b[0] = uint8_t(text.size());
        std::memcpy(r.b + 1, text.data(), text.size());
        return r;
    }
    text = text.substr(0, 23);
    uint16_t one = 1, sub = uint16_t(kind);
    std::memcpy(r.b, &one, 2);
    std::memcpy(r.b + 2, &sub, 2);
    r.b[4] = uint8_t(text.size());
    std::memcpy(r.b + 5, text.data(), text.size());
    uint32_t now = uint32_t(int64_t(std::time(nullptr)) + 2082844800);
    std::memcpy(r.b + 30, &now, 4);
    return r;
}

}  // namespace

std::vector<std::string> CoreServer::OnlineUsers(int64_t storeId) {
    std::vector<std::string> users;
    for (auto& [fd, c] : fConnections) {
        CoreSession* s = ConnectionSession(c.get());
        if (s && s->LoggedIn() && (storeId == 0 || s->HoldsOpen(storeId))) users.push_back(s->User());
    }
    return users;
}

// Commands:
//   monitor-log <N>                  "ok <count>", then a tab and one line per packet, the last N
//                                    of those kept (the last 1,000), oldest first
//   ticket-seconds <N>               the lifetime of the login tickets handed out from now on
//   tickets expire                   every ticket handed out so far is expired; "ok N" unused ones
//   ticket <user>                    a new login ticket of the user, as a web session asks for one;
//                                    "ok <ticket>"
//   rule <document name>|<text>      a new body for a document of the configuration folder ("\n"
//                                    a line end, "\t" a tab); its stamp moves and the gateway is
//                                    told; "ok <id>"
//   drop <user>                      ends every connection of the user; "ok N"
int CoreServer::EachSessionOf(const std::string& user, const std::function<bool(CoreSession*, Connection*)>& each) {
    int n = 0;
    for (auto& [fd, c] : fConnections) {
        CoreSession* s = ConnectionSession(c.get());
        if (s && s->LoggedIn() && s->User() == user && each(s, c.get())) n++;
    }
    return n;
}

void CoreServer::Delivered(const std::string& user, int64_t folder) {
    std::optional<CoreObject> f = fStore->GetObject(folder);
    if (!f) return;
    // The notice names the folder and its subtype: the client dates its last delivery of that
    // kind (a calendar's, or the mailbox's with the other containers) and marks the folder's row.
    const tMGPMsg r = UnsolicitedLine(true, f->name, f->subtype);
    Tell([user, r](Connection* c) {
        CoreSession* s = ConnectionSession(c);
        if (s && s->LoggedIn() && s->User() == user) s->SendUnsolicited(54, r);
    });
}

bool CoreServer::ExecuteWeb(const std::string& cmd, std::istream& in, std::string* answer) {
    auto rest = [&]() { return ControlRest(in); };
    auto log = [&](const std::string& text) { ControlLog(text); };
    if (cmd == "monitor-log") {
        long n = 0;
        if (!(in >> n) || n < 0) {
            *answer = "error monitor-log <count>";
            return true;
        }
        std::vector<std::string> lines = fConfig.web->LastPackets(size_t(n));
        std::string out = "ok " + std::to_string(lines.size());
        for (const std::string& l : lines) out += "\t" + l;
        *answer = out;
        return true;
    }
    if (cmd == "ticket-seconds") {
        int seconds = -1;
        if (!(in >> seconds) || seconds < 0) {
            *answer = "error ticket-seconds <seconds>";
            return true;
        }
        fConfig.web->SetTicketSeconds(seconds);
        log("login tickets last " + std::to_string(seconds) + " s");
        *answer = "ok";
        return true;
    }
    if (cmd == "tickets") {
        std::string what;
        if (!(in >> what) || what != "expire") {
            *answer = "error tickets expire";
            return true;
        }
        int n = fConfig.web->ExpireTickets();
        log(std::to_string(n) + " unused login ticket(s) expired");
        *answer = "ok " + std::to_string(n);
        return true;
    }
    if (cmd == "ticket") {
        std::string user;
        uint8_t raw[16];
        if (!(in >> user) || !fStore->FindUser(user)) {
            *answer = "error ticket <user>: no such user";
            return true;
        }
        if (RAND_bytes(raw, sizeof raw) != 1) {
            *answer = "error no random bytes";
            return true;
        }
        std::string ticket = CoreHex(raw, sizeof raw);
        fConfig.web->AddTicket(ticket, user);
        log("login ticket for " + CoreLogText(user) + " (" + std::to_string(fConfig.web->TicketSeconds()) + " s)");
        *answer = "ok " + ticket;
        return true;
    }
    if (cmd == "rule") {
        std::string line = rest();
        size_t bar = line.find('|');
        std::optional<CoreUser> gateway = fStore->FindUser(fStore->GatewayAccount());
        std::optional<int64_t> config = gateway ? fStore->Link(gateway->desktop, "folder:12") : std::nullopt;
        std::optional<int64_t> doc = config && bar != std::string::npos && bar > 0
                                         ? fStore->FindChildByName(*config, line.substr(0, bar))
                                         : std::nullopt;
        std::optional<CoreObject> o = doc ? fStore->GetObject(*doc) : std::nullopt;
        if (!o || o->type != 22) {
            *answer = "error rule <document name>|<text>: no such document";
            return true;
        }
        if (!fStore->PutData(*doc, 6, Unescape(line.substr(bar + 1)))) {
            *answer = "error store refused";
            return true;
        }
        log("rule document \"" + o->name + "\" (" + std::to_string(*doc) + ") changed");
        Changed(*doc);
        *answer = "ok " + std::to_string(*doc);
        return true;
    }
    if (cmd == "broadcast" || cmd == "notice" || cmd == "unsolicited") {
        // broadcast <user> <text>: a broadcast line (class 39, at most 100 bytes);
        // notice <user> <kind> <name>: a change notice of a container of that subtype (class 54);
        // unsolicited <user> <object>: the store object opened for the client (class 60).
        std::string user;
        long kind = 0;
        int64_t object = 0;
        if (!(in >> user) || (cmd == "notice" && !(in >> kind)) || (cmd == "unsolicited" && !(in >> object))) {
            *answer = "error " + cmd + " <user> ...";
            return true;
        }
        const tMGPMsg r = cmd == "unsolicited" ? tMGPMsg{} : UnsolicitedLine(cmd == "notice", rest(), kind);
        int n = EachSessionOf(user, [&](CoreSession* s, Connection*) {
            if (cmd == "unsolicited") return s->SendUnsolicitedOpen(object);
            s->SendUnsolicited(cmd == "broadcast" ? 39 : 54, r);
            return true;
        });
        log(cmd + " sent to " + std::to_string(n) + " connection(s) of " + user);
        *answer = "ok " + std::to_string(n);
        return true;
    }
    if (cmd == "msgbox") {
        // msgbox <user> <style> <title>|<text>: a message box to each connection of the user.
        std::string user;
        long style = 0;
        std::string line;
        if (!(in >> user >> style) || (line = rest()).find('|') == std::string::npos || style < -32768 || style > 32767) {
            *answer = "error msgbox <user> <style> <title>|<text>";
            return true;
        }
        const int32_t id = ++fMessageBoxes;
        int n = EachSessionOf(user, [&](CoreSession* s, Connection*) {
            s->SendMessageBox(id, line.substr(0, line.find('|')), line.substr(line.find('|') + 1), int16_t(style));
            return true;
        });
        log("message box " + std::to_string(id) + " sent to " + std::to_string(n) + " connection(s) of " + user);
        *answer = "ok " + std::to_string(id) + " " + std::to_string(n);
        return true;
    }
    if (cmd == "drop") {
        std::string user;
        if (!(in >> user)) {
            *answer = "error drop <user>";
            return true;
        }
        int n = EachSessionOf(user, [&](CoreSession* s, Connection* c) {
            s->Fail("dropped by the server");
            Finish(c);
            return true;
        });
        log(std::to_string(n) + " connection(s) of " + user + " dropped");
        *answer = "ok " + std::to_string(n);
        return true;
    }
    return false;
}
