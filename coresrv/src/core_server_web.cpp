// The test control's commands for the web server's side of the store: the kept monitor packets
// (the access log), login tickets, the rule documents of the configuration folder, and dropping a
// user's connections.
#include <cstdio>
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
    if (cmd == "drop") {
        std::string user;
        if (!(in >> user)) {
            *answer = "error drop <user>";
            return true;
        }
        int n = 0;
        for (auto& [fd, c] : fConnections) {
            CoreSession* s = ConnectionSession(c.get());
            if (!s || !s->LoggedIn() || s->User() != user) continue;
            s->Fail("dropped by the server");
            Finish(c.get());
            n++;
        }
        log(std::to_string(n) + " connection(s) of " + user + " dropped");
        *answer = "ok " + std::to_string(n);
        return true;
    }
    return false;
}
