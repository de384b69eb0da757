// The test control's commands for instant messaging: an instant message posted as a user, a
// user's status text changed, and a person added to a user's desktop.
#include <istream>
#include <string>
#include <vector>

#include "coresrv/core_server.h"
#include "core_session_internal.h"

using namespace coresess;

bool CoreServer::ExecuteIM(const std::string& cmd, std::istream& in, std::string* answer) {
    auto changed = [this](int64_t id) { Changed(id); };
    if (cmd == "im") {
        // im <from> <to> <subject>|<body>: filed in both conversation folders as a send files it.
        IMToFile m;
        std::string text;
        if (!(in >> m.sender >> m.recipient)) {
            *answer = "error im <from user> <to user> <subject>|<body>";
            return true;
        }
        text = ControlRest(in);
        size_t bar = text.find('|');
        m.subject = text.substr(0, bar);
        m.body = bar == std::string::npos ? std::string() : text.substr(bar + 1);
        m.number = int64_t(++fPostedMessages) | (int64_t(1) << 30);  // clear of the store's own numbers
        uint16_t code = 0;
        std::string why;
        std::optional<std::vector<int64_t>> filed =
            FileInstantMessage(fStore, m, changed, [this](int64_t id) { RowChanged(id); }, &code, &why);
        if (!filed) {
            *answer = "error " + std::to_string(code) + " " + why;
            return true;
        }
        ControlLog("instant message from " + m.sender + " to " + m.recipient + " filed");
        *answer = "ok " + std::to_string((*filed)[0]) + " " + std::to_string((*filed)[1]);
        return true;
    }
    if (cmd == "presence") {
        // presence <user> <status text>
        std::string user;
        if (!(in >> user) || !fStore->FindUser(user)) {
            *answer = "error presence <user> <status text>";
            return true;
        }
        std::string text = ControlRest(in);
        if (text.size() > 199) {
            *answer = "error a status text holds 199 bytes at most";
            return true;
        }
        int rows = WritePresence(fStore, user, {CoreField{7020, -1, 0, text}}, changed);
        if (rows < 0) {
            *answer = "error store refused";
            return true;
        }
        ControlLog("status text of " + user + " changed");
        *answer = "ok " + std::to_string(rows);
        return true;
    }
    if (cmd == "person") {
        // person <desktop's user> <user>: the user as a person on the other's desktop, last in it.
        std::string owner, user;
        std::optional<CoreUser> o, u;
        if (!(in >> owner >> user) || !(o = fStore->FindUser(owner)) || !(u = fStore->FindUser(user)) || o->name == u->name) {
            *answer = "error person <desktop's user> <user>";
            return true;
        }
        std::optional<int64_t> profile = fStore->Link(u->desktop, "folder:" + std::to_string(kProfileSubtype));
        const uint32_t cid = ProfileNumber(fStore, u->name, 7006);
        if (!profile || cid == 0) {
            *answer = "error " + user + " has no profile folder or client id";
            return true;
        }
        std::vector<CoreField> fields{CoreField{kAliasField, -1, 14, BE32(uint32_t(*profile))},
                                      CoreField{8110, -1, 14, BE32(cid)}};
        for (const CoreField& f : fStore->Profile(u->name))
            if ((f.id == 7019 || f.id == 7020) && f.index == -1) fields.push_back(f);
        std::optional<int64_t> id = fStore->CreateObject(o->desktop, 2, kProfileSubtype, u->name, fields);
        if (!id || !fStore->SetStatus(*id, 0x1000)) {
            *answer = "error store refused";
            return true;
        }
        ControlLog(user + " added to the people of " + owner);
        Changed(o->desktop);
        *answer = "ok " + std::to_string(*id);
        return true;
    }
    return false;
}
