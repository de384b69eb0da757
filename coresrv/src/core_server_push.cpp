// The test control's command for push: a new-item notice for one of a user's devices, handed to
// the gateway link's notification object on every connection of the gateway account.
#include <cctype>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <string>

#include "coresrv/core_server.h"
#include "core_session_internal.h"

using namespace coresess;

namespace {

CoreField Text(uint16_t id, const std::string& v) { return CoreField{id, -1, 0, v.substr(0, 255)}; }
CoreField Long(uint16_t id, uint32_t v) { return CoreField{id, -1, 14, BE32(v)}; }

bool FromHex(const std::string& hex, std::string* out) {
    if (hex.empty() || hex.size() % 2 || hex.size() > 510) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = std::isxdigit(static_cast<unsigned char>(hex[i])), lo = std::isxdigit(static_cast<unsigned char>(hex[i + 1]));
        if (!hi || !lo) return false;
        *out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return true;
}

}  // namespace

std::optional<std::string> CoreServer::ExecutePush(const std::string& cmd, std::istream& in) {
    if (cmd != "push") return std::nullopt;
    // push <user> <token hex|-> <app id> [options=<n>] [bes=<host>] [payload=<text to the end>]:
    // the notice of the user's newest unread message (none: a badge update without a name):
    // 7025 the device token (left out for "-"), 7035 the app id, 7036 the options, 8010 the
    // message's sender (field 1002, else its name), 9 its subject, 1001 the mailbox's unread
    // count, 1000 the payload text, 1008 the BES host, 39 the message id, 8121 the form id, 8098
    // the sender's client id when the sender is a user here. "ok N": the gateway connections.
    const char* usage = "error push <user> <token hex|-> <app id> [options=<n>] [bes=<host>] [payload=<text>]";
    std::string user, tokenHex, appId;
    if (!(in >> user >> tokenHex >> appId) || appId.size() > 255) return usage;
    std::string token;
    if (tokenHex != "-" && !FromHex(tokenHex, &token)) return usage;
    long options = 0;
    std::string bes, payload;
    for (std::string word; in >> word;) {
        if (word.rfind("options=", 0) == 0) {
            options = std::strtol(word.c_str() + 8, nullptr, 0);
            if (options < 0 || options > 0xFFFF) return usage;
        } else if (word.rfind("bes=", 0) == 0) {
            bes = word.substr(4);
        } else if (word.rfind("payload=", 0) == 0) {
            std::string rest;
            std::getline(in, rest);
            payload = word.substr(8) + rest;
            break;
        } else {
            return usage;
        }
    }
    std::optional<CoreUser> u = fStore->FindUser(user);
    std::optional<int64_t> box = u ? fStore->Mailbox(*u) : std::nullopt;
    if (!box) return "error no mailbox of " + user;
    uint32_t unread = 0;
    std::optional<CoreObject> newest;
    for (const CoreObject& o : fStore->Children(*box)) {
        const uint16_t status = fStore->Status(o.id);
        if (!(status & 0x80) || (status & 0x10)) continue;
        unread++;
        newest = o;
    }
    std::vector<CoreField> fields;
    if (!token.empty()) fields.push_back(CoreField{7025, -1, 122, token});
    fields.push_back(Text(7035, appId));
    fields.push_back(CoreField{7036, -1, 7, std::string{char(options >> 8), char(options)}});
    if (newest) {
        std::optional<CoreField> sender = fStore->GetField(newest->id, 1002, -1);
        const std::string from = sender && !sender->value.empty() ? sender->value : newest->name;
        fields.push_back(Text(8010, from));
        fields.push_back(Text(9, newest->name));
    }
    fields.push_back(Long(1001, unread));
    if (!payload.empty()) fields.push_back(Text(1000, payload));
    if (!bes.empty()) fields.push_back(Text(1008, bes));
    if (newest) {
        // The id its listing row shows, by which the gateway finds the message again.
        fields.push_back(CoreField{39, -1, 122, fStore->MessageId(newest->id)});
        if (std::optional<CoreField> f = fStore->GetField(newest->id, 8121, -1)) fields.push_back(*f);
        std::optional<CoreField> sender = fStore->GetField(newest->id, 1002, -1);
        std::string name = sender ? sender->value.substr(0, sender->value.find(',')) : std::string();
        if (uint32_t cid = name.empty() || !fStore->FindUser(name) ? 0 : ProfileNumber(fStore, name, 7006))
            fields.push_back(Long(8098, cid));
    }
    std::vector<CoreSession*> to = SessionsOf(fStore->GatewayAccount());
    for (CoreSession* s : to) s->SendPushNotice(fields);
    ControlLog("new-item notice for " + user + " (" + appId + ") sent to " + std::to_string(to.size()) +
               " gateway connection(s)");
    return "ok " + std::to_string(to.size());
}
