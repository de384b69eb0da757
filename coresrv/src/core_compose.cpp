// Sending a composed message (class 26) and name/value resolution (class 30).
//
// A recipient resolved on an open message (mode 0, insert) is stored on it as field 1050 (the
// user's name, text) with field 1051 (the recipient kind, short) at the same index. Sending the
// message stamps it with field 1021 (the server clock, long) and puts a copy into the mailbox (typed
// folder 1, else the first mailbox on the desktop) of every recipient who has one.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "coresrv/core_session.h"
#include "core_session_internal.h"
#include "zp/zp_endian.h"

using coresess::BE32;

namespace {

constexpr uint16_t kRecipientName = 1050, kRecipientKind = 1051, kSentTime = 1021, kSenderName = 1002;

// local@domain: one '@' with text on both sides, no blanks, quotes or controls.
bool IsInternetAddress(const std::string& text) {
    size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= text.size() || text.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F || c == '"' || c == '<' || c == '>' || c == ',' || c == ';') return false;
    return true;
}

// An address as a mail header names a mailbox: an Internet address alone, or a display name
// (plain or quoted) followed by the address in angle brackets.
bool IsMailbox(const std::string& text) {
    if (IsInternetAddress(text)) return true;
    const size_t open = text.rfind('<');
    if (open == std::string::npos || text.size() < open + 3 || text.back() != '>') return false;
    for (size_t i = 0; i < open; i++)
        if (static_cast<unsigned char>(text[i]) < ' ' || text[i] == '<' || text[i] == '>') return false;
    return IsInternetAddress(text.substr(open + 1, text.size() - open - 2));
}

std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

// A reply goes to whom the original came from and, to all, to the people it went to (To stays
// To, Cc stays Cc), each once and never to the user who answers, each as an address entry (a user
// here by the directory's mail domain; without one by name, 1050 with its kind 1051).
void CoreSession::AddressReply(const CoreObject& original, int64_t reply, bool all) {
    std::vector<std::pair<uint16_t, std::string>> people;
    std::optional<CoreField> from = fStore->GetField(original.id, kSenderName, -1);
    std::string sender = from && from->kind == 0 ? from->value : std::string();
    if (size_t comma = sender.find(','); comma != std::string::npos && !IsMailbox(sender)) sender.resize(comma);
    if (!sender.empty()) people.emplace_back(4, sender);
    if (all) {
        std::map<int32_t, std::string> names;
        std::map<int32_t, uint16_t> kinds;
        for (const CoreField& f : fStore->Fields(original.id)) {
            if (f.id == kRecipientName && f.kind == 0) names[f.index] = f.value;
            if (f.id == kRecipientKind && f.value.size() == 2)
                kinds[f.index] = ZPGetBE16(reinterpret_cast<const uint8_t*>(f.value.data()));
        }
        for (const auto& [index, name] : names)
            if (kinds.count(index) && (kinds[index] == 4 || kinds[index] == 5)) people.emplace_back(kinds[index], name);
        for (const CoreRecipient& r : fStore->Recipients(original.id))
            if (r.kind == 4 || r.kind == 5) people.emplace_back(r.kind, r.address);
    }
    std::vector<std::string> taken;
    int32_t next = 0;
    const std::string domain = fStore->Setting("dirsync.domain");
    for (const auto& [kind, who] : people) {
        const std::string user = fStore->FindUser(who) ? who : fStore->LocalUserOf(who);
        const std::string key = AsciiLower(user.empty() ? who : user);
        if (key.empty() || key == AsciiLower(fUser) || std::find(taken.begin(), taken.end(), key) != taken.end()) continue;
        taken.push_back(key);
        if (fStore->FindUser(who) && !domain.empty()) {
            // A user here by the directory's address: an address entry is a recipient the writer
            // sees (and may take away), and the send files it in the user's mailbox.
            fStore->AddRecipient(reply, kind, who + "@" + domain);
        } else if (fStore->FindUser(who)) {
            fStore->PutField(reply, CoreField{kRecipientName, next, 0, who});
            fStore->PutField(reply, CoreField{kRecipientKind, next, 7, std::string{char(kind >> 8), char(kind)}});
            next++;
        } else if (IsMailbox(who)) {
            fStore->AddRecipient(reply, kind, who);
        }
    }
    Log("reply " + std::to_string(reply) + " to message " + std::to_string(original.id) + " addressed to " +
        std::to_string(taken.size()) + (all ? " (all)" : ""));
}

constexpr uint16_t kRunRulesOption = 32;

bool CoreSession::HandleSend(const tMGPMsg& rec) {
    int16_t objId = int16_t(ZPLoad16(rec.b)), index = int16_t(ZPLoad16(rec.b + 2));
    if (index == -1 && fIMDrafts.count(objId) && fWriting.count(objId)) return SendInstantMessage(objId);
    if (index == -1 && IsSearchForm(objId)) return RunSearchForm(objId);
    int64_t id = ObjectAt(objId, index);
    std::optional<CoreObject> m = id > 0 ? fStore->GetObject(id) : std::nullopt;
    tMGPMsg r{};
    ZPStore16(r.b + 2, uint16_t(objId));
    if (!m || !Mine(m->id)) {
        ZPStore16(r.b, 1005);
        SendReply(26, r);
        return true;
    }
    // Option 32 asks for the user's mail rules to be run on the object, not for it to be sent.
    // The stand-in keeps no rules: the run changes nothing and opens nothing.
    if (ZPLoad16(rec.b + 4) == kRunRulesOption) {
        Log("rules run on object " + std::to_string(m->id) + ": no rules");
        SendReply(26, r);
        return true;
    }
    if (index == -1 && PostNowPlaying(objId, *m)) return true;
    if (uint16_t refused = fConfig.sendFault ? fConfig.sendFault() : 0) {
        ZPStore16(r.b, refused);
        Log("send of object " + std::to_string(m->id) + " refused with " + std::to_string(refused));
        SendReply(26, r);
        return true;
    }
    // A message for nobody is refused, not sent to no one (one written in a conference goes there).
    const std::vector<CoreField> fields = fStore->Fields(m->id);
    const std::vector<CoreRecipient> entries = fStore->Recipients(m->id);
    std::optional<CoreObject> place = fStore->GetObject(m->parent);
    if ((!place || place->type != 1) && std::none_of(fields.begin(), fields.end(), [](const CoreField& f) { return f.id == kRecipientName; }) &&
        std::none_of(entries.begin(), entries.end(), [](const CoreRecipient& e) {
            return e.kind == 4 || e.kind == 5 || e.kind == 14 || e.kind == 34;
        })) {
        Log("send of object " + std::to_string(m->id) + " refused: no recipient");
        ZPStore16(r.b, coresess::kCoreErrBadRecord);
        SendReply(26, r);
        return true;
    }
    fStore->PutField(m->id, CoreField{kSentTime, -1, 14, BE32(uint32_t(time(nullptr)))});
    // The message and its copies name their sender (field 1002) as a delivered message does: a
    // reader's header, the first of its people and a reply's quote take it from there, and
    // without it they would name the subject. One the gateway named already keeps its sender.
    if (std::optional<CoreField> from = fStore->GetField(m->id, kSenderName, -1); !from || from->value.empty()) {
        std::optional<CoreUser> me = fStore->FindUser(fUser);
        const std::string sender = me ? me->name : fUser;
        if (!sender.empty()) fStore->PutField(m->id, CoreField{kSenderName, -1, 0, sender});
    }
    // The copies are no drafts, and a message sent while it is written carries its subject as
    // its name into them; the message itself is marked sent once they are made.
    if (m->name.empty() && fStore->IsUnfinished(m->id)) fStore->NameUnfinished(m->id);
    const uint16_t status = fStore->Status(m->id);
    if (status & coresess::kDraftStatus) fStore->SetStatus(m->id, uint16_t(status & ~coresess::kDraftStatus));
    int delivered = 0;
    // Each user's mailbox gets one copy, however often the message names the user (by name and
    // by address, as a reply addressed by the server and again by its writer does).
    std::set<std::string> reached;
    for (const CoreField& f : fStore->Fields(m->id)) {
        if (f.id != kRecipientName) continue;
        std::optional<CoreUser> u = fStore->FindUser(f.value);
        if (u && !reached.insert(AsciiLower(u->name)).second) continue;
        std::optional<int64_t> box = u ? fStore->Mailbox(*u) : std::nullopt;
        if (box && fStore->CopyObject(m->id, *box)) {
            delivered++;
            Changed(*box);
            Delivered(u->name, *box);
        }
    }
    // Internet addresses of users here (the directory's mail domain) reach their mailboxes at
    // once; the gateway delivers the others, from its mailbox.
    for (const CoreRecipient& r : fStore->Recipients(m->id)) {
        if ((r.kind != 4 && r.kind != 5 && r.kind != 14) || !IsInternetAddress(r.address)) continue;
        const std::string local = fStore->LocalUserOf(r.address);
        std::optional<CoreUser> u = local.empty() ? std::nullopt : fStore->FindUser(local);
        if (u && !reached.insert(AsciiLower(u->name)).second) continue;
        std::optional<int64_t> box = u ? fStore->Mailbox(*u) : std::nullopt;
        if (box && fStore->CopyObject(m->id, *box)) {
            delivered++;
            Log("object " + std::to_string(m->id) + " filed for " + local + " (" + CoreLogText(r.address) + ")");
            Changed(*box);
            Delivered(u->name, *box);
        }
    }
    for (const CoreRecipient& r : fStore->Recipients(m->id)) {
        if ((r.kind != 4 && r.kind != 5 && r.kind != 14) || !IsInternetAddress(r.address) ||
            !fStore->LocalUserOf(r.address).empty())
            continue;
        std::optional<CoreUser> gateway = fStore->FindUser(fStore->GatewayAccount());
        std::optional<int64_t> box = gateway ? fStore->Mailbox(*gateway) : std::nullopt;
        std::optional<int64_t> copy = box ? fStore->CopyObject(m->id, *box) : std::nullopt;
        if (copy && fStore->SetStatus(*copy, 0x80)) {  // queued: waiting for delivery
            delivered++;
            Log("object " + std::to_string(m->id) + " queued for the gateway (Internet recipients)");
            // The gateway's delivery sends its failure reports on the connection whose queue
            // lists the mailbox: the queued copy is news to that listing too, row by row, like a
            // copy (a change of its own would tell it nothing, and the report would wait for the
            // next change of the mailbox).
            SendListUpdates(*copy, true);
            fOwnListsCurrent = true;
            Changed(*box);
            fOwnListsCurrent = false;
        }
        break;
    }
    fStore->SetStatus(m->id, uint16_t((status & ~coresess::kDraftStatus) | coresess::kSentStatus));
    Log("sent object " + std::to_string(m->id) + " to " + std::to_string(delivered) + " mailbox(es)");
    Changed(m->parent);
    SendReply(26, r);
    return true;
}

// {ObjID, kind, index, mode byte at 6, flag byte at 7, length at 10, name or field records at 11}:
// a name (flag 31), a client id in a field record of field 1001, or (a directory search with a
// kind below 256) a user name as the key. The answer:
// {0, ObjID, .., flag byte at 7, matches at 8, the user's name as a counted string at 9}.
// A conference of that name on the user's desktop.
bool CoreSession::ConferenceOnDesktop(const std::string& name) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    if (!u || name.empty()) return false;
    for (const CoreObject& c : fStore->Children(u->desktop))
        if (c.type == 1 && c.name == name) return true;
    return false;
}

bool CoreSession::HandleNameValue(const tMGPMsg& rec) {
    int16_t objId = int16_t(ZPLoad16(rec.b));
    uint16_t kind = ZPLoad16(rec.b + 2);
    uint8_t mode = rec.b[6], flag = rec.b[7], n = rec.b[10];
    std::string data(reinterpret_cast<const char*>(rec.b + 11), std::min<size_t>(n, 200));
    if (mode == 2 && flag == 0 && n == 0) {
        // Removes the recipient of that kind and number (counted within its kind); no answer.
        int16_t index = int16_t(ZPLoad16(rec.b + 4));
        auto it = fObjects.find(objId);
        if (it != fObjects.end() && it->second.aclOf > 0 && kind == 29) {
            // On an access-list view: the entry of that number leaves the list.
            std::vector<std::pair<std::string, uint32_t>> rights = fStore->Rights(it->second.aclOf);
            if (index < 0 || size_t(index) >= rights.size()) return true;
            if (fStore->RemoveRights(it->second.aclOf, rights[size_t(index)].first)) {
                Log("access of \"" + CoreLogText(rights[size_t(index)].first) + "\" on " +
                    std::to_string(it->second.aclOf) + " removed");
                Changed(it->second.aclOf);
            }
            return true;
        }
        if (it == fObjects.end() || it->second.storeId <= 0 || !Mine(it->second.storeId)) return true;
        int64_t id = it->second.storeId;
        int16_t seen = 0;
        for (const CoreField& f : fStore->Fields(id)) {
            if (f.id != kRecipientKind || f.value.size() != 2 || ZPGetBE16(reinterpret_cast<const uint8_t*>(f.value.data())) != kind)
                continue;
            if (seen++ != index) continue;
            fStore->RemoveField(id, kRecipientName, f.index);
            fStore->RemoveField(id, kRecipientKind, f.index);
            Log("recipient " + std::to_string(f.index) + " removed from object " + std::to_string(id));
            return true;
        }
        // Otherwise a kept address of that kind, numbered as the recipient listing shows them.
        if (fStore->RemoveRecipient(id, kind, index))
            Log("address " + std::to_string(index) + " of kind " + std::to_string(kind) + " removed from object " +
                std::to_string(id));
        return true;
    }
    // The participants of an instant message being written: field 1007, the client ids as bytes
    // (on any other object such a list matches nobody).
    if (flag == 95 && mode == 0 && fIMDrafts.count(objId) && data.size() >= 6 &&
        ZPGetBE16(reinterpret_cast<const uint8_t*>(data.data())) == 1007) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
        size_t len = ZPGetBE16(p + 2);
        if (len < 2 || 4 + len > data.size()) return End("participant list longer than its record");
        return HandleIMRecipients(objId, data.substr(6, len - 2));
    }
    std::string user;
    if (flag == 31) {
        if (fStore->FindUser(data)) {
            user = data;
        } else if (mode == 0 && (kind == 4 || kind == 5 || kind == 14) &&
                   (IsMailbox(data) || ConferenceOnDesktop(data))) {
            // An Internet address (with or without its display name) is no directory name: it is
            // kept as it is, as a recipient entry of the message (as mail that came in carries its
            // addresses). So is the name of a conference on the writer's desktop (a now-playing
            // post names its conferences).
            auto it = fObjects.find(objId);
            if (it != fObjects.end() && it->second.storeId > 0 && Mine(it->second.storeId) &&
                fStore->AddRecipient(it->second.storeId, kind, data)) {
                Log("address \"" + CoreLogText(data) + "\" added to object " + std::to_string(it->second.storeId));
                tMGPMsg r{};
                ZPStore16(r.b + 2, uint16_t(objId));
                r.b[8] = 1;
                r.b[9] = uint8_t(data.size());
                memcpy(r.b + 10, data.data(), data.size());
                SendReply(30, r);
                return true;
            }
        }
    } else if (data.size() >= 10 && ZPGetBE16(reinterpret_cast<const uint8_t*>(data.data())) == 1001) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
        uint16_t type = ZPGetBE16(p + 4);
        int32_t cid = type == 14 ? int32_t(ZPGetBE32(p + 6)) : int16_t(ZPGetBE16(p + 6));
        user = fStore->UserByClientID(cid);
    } else if (rec.b[7] != '@' && fStore->FindUser(data)) {
        user = data;  // a directory search by a name key
    }
    tMGPMsg r{};
    ZPStore16(r.b + 2, uint16_t(objId));
    if (!user.empty()) {
        r.b[8] = 1;
        size_t len = std::min<size_t>(user.size(), 200);
        r.b[9] = uint8_t(len);
        memcpy(r.b + 10, user.data(), len);
        auto it = fObjects.find(objId);
        if (mode == 0 && it != fObjects.end() && it->second.storeId > 0 && Mine(it->second.storeId)) {
            int32_t next = 0;
            for (const CoreField& f : fStore->Fields(it->second.storeId))
                if (f.id == kRecipientName) next = std::max(next, f.index + 1);
            fStore->PutField(it->second.storeId, CoreField{kRecipientName, next, 0, user});
            fStore->PutField(it->second.storeId,
                             CoreField{kRecipientKind, next, 7, std::string{char(kind >> 8), char(kind)}});
            Log("recipient \"" + CoreLogText(user) + "\" added to object " + std::to_string(it->second.storeId));
        }
    }
    SendReply(30, r);
    return true;
}
