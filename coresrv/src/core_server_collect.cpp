// The test control's commands for the collectors: where a user's external account is (its host
// and port, told to the gateway at once as directory lines), the feed states kept and the
// messages filed through the gateway's link.
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>

#include "coresrv/core_server.h"
#include "core_session_internal.h"

using namespace coresess;

namespace {

// "host" or "host:port" with a port of 1 to 65535, a host without blanks or separators, and then
// perhaps "/Folder" (the folder an IMAP account collects, the page of a web account).
bool GoodHostPort(const std::string& text) {
    if (text.empty() || text.size() > 255 || text.find_first_of(" \t\r\n|") != std::string::npos) return false;
    const size_t slash = text.find('/');
    if (slash != std::string::npos && slash + 1 == text.size()) return false;
    const std::string s = text.substr(0, slash);
    if (s.empty()) return false;
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return true;
    std::string port = s.substr(colon + 1);
    if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = std::atol(port.c_str());
    return n >= 1 && n <= 65535;
}

}  // namespace

std::optional<std::string> CoreServer::ExecuteCollect(const std::string& cmd, std::istream& in) {
    if (cmd == "extmail-host") {
        // extmail-host <user> <n> <host>[:<port>][/<folder>]: the user's external account n (from 1, in the
        // seed's order) is on that host; the dir sync item is written anew and the gateway's
        // connections get the user's line and account lines ("ok N": how many connections).
        std::string user, where;
        long n = 0;
        if (!(in >> user >> n >> where) || n < 1 || !GoodHostPort(where))
            return "error extmail-host <user> <n> <host>[:<port>]";
        if (!fStore->FindUser(user)) return "error no user " + user;
        if (!fStore->SetExtmailHost(user, size_t(n), where)) return "error " + user + " has no account " + std::to_string(n);
        // The user's own line makes it current at the gateway, which drops that user's accounts;
        // its account lines follow.
        std::istringstream lines(fStore->DirSyncText(fStore->Setting("dirsync.domain")));
        size_t sent = 0;
        bool inUser = false;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("A\t", 0) == 0) inUser = line.compare(2, user.size() + 1, user + "\t") == 0;
            else if (line.rfind("M\t", 0) != 0) inUser = false;
            if (inUser) sent = SendDirectoryLine(line);
        }
        ControlLog("external account " + std::to_string(n) + " of " + user + " now at " + where);
        int64_t object = std::atoll(fStore->Setting("dirsync.object").c_str());
        if (object > 0) Changed(object);
        return "ok " + std::to_string(sent);
    }
    if (cmd == "feeds") {
        // feeds: "ok" and, for each feed state kept, " [<state>]" (see KeepCollected).
        std::string out = "ok";
        for (const std::string& s : fStore->FeedStates()) out += " [" + s + "]";
        return out;
    }
    if (cmd == "filed") {
        // filed [user]: "ok" and, for each message filed through the link (for that user) that
        // the store still holds, " <id>:<user>:<sender>:<subject>:<categories>", each text
        // line-safe with its colons as \x3A too (field 1002, the name, field 8021), so that the
        // five parts split apart whatever the texts hold (a clipping's URL, a trace record's time).
        const auto part = [](const std::string& v) {
            std::string out;
            for (char c : LineSafe(v)) out += c == ':' ? std::string("\\x3A") : std::string(1, c);
            return out;
        };
        std::string only;
        in >> only;
        std::string out = "ok";
        for (const auto& [user, id] : fStore->Filed()) {
            if (!only.empty() && user != only) continue;
            std::optional<CoreObject> o = fStore->GetObject(id);
            if (!o) continue;
            std::optional<CoreField> sender = fStore->GetField(id, 1002, -1);
            // A short record leaves the field at the stream's index (-1), a long one at its own (0).
            std::optional<CoreField> categories = fStore->GetField(id, 8021, -1);
            if (!categories) categories = fStore->GetField(id, 8021, 0);
            out += " " + std::to_string(id) + ":" + part(user) + ":" + part(sender ? sender->value : "") + ":" +
                   part(o->name) + ":" + part(categories ? categories->value : "");
        }
        return out;
    }
    return std::nullopt;
}
