// Special views of a listed entry (its access-control list and its history), the directory search
// and the user-information object.
#include "coresrv/core_session.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core_session_internal.h"

using coresess::ContainsNoCase;
using coresess::kCommunitySubtype;
using coresess::ProfileNumber;

namespace {

std::string BE32Text(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string ProfileText(const std::vector<CoreField>& profile, uint16_t field) {
    for (const CoreField& f : profile)
        if (f.id == field && f.kind == 0) return f.value;
    return std::string();
}

uint32_t ProfileNumberOf(const std::vector<CoreField>& profile, uint16_t field) {
    for (const CoreField& f : profile)
        if (f.id == field && f.value.size() == 4)
            return uint32_t(uint8_t(f.value[0])) << 24 | uint32_t(uint8_t(f.value[1])) << 16 |
                   uint32_t(uint8_t(f.value[2])) << 8 | uint8_t(f.value[3]);
    return 0;
}


}  // namespace

uint32_t coresess::ProfileNumber(CoreStore* store, const std::string& user, uint16_t field) {
    return ProfileNumberOf(store->Profile(user), field);
}

bool CoreSession::HandleSpecialOpen(int cls, const tMGPMsg& rec) {
    int16_t parentObj = int16_t(ZPLoad16(rec.b));
    int16_t index = int16_t(ZPLoad16(rec.b + 2));
    bool linked = false;
    int64_t storeId = ResolveOpen(7, parentObj, index, std::string(), &linked);
    std::optional<CoreObject> entry = storeId > 0 ? fStore->GetObject(storeId) : std::nullopt;
    if (!entry) {
        SendResult(cls, 1005);  // no such entry
        return true;
    }
    // The access list of a link is its source's; another user's calendar only when shared.
    if (std::optional<CoreField> a = fStore->GetField(entry->id, coresess::kAliasField, -1); cls == 55 && a && a->value.size() == 4)
        if (std::optional<CoreObject> source = fStore->GetObject(ZPGetBE32(reinterpret_cast<const uint8_t*>(a->value.data())))) {
            if (CoreStore::IsCalendarObject(*source) && !MayOpenLinked(source->id)) {
                SendResult(cls, kCoreErrNoRights);
                return true;
            }
            entry = source;
        }
    if (cls == 55) {
        OpenAccessListView(cls, 7, *entry, parentObj, index);
        return true;
    }
    CoreObject view = *entry;
    view.id = 0;  // a view has no listing of its own here
    view.type = 13;
    view.subtype = entry->subtype;
    OpenObject oo{0, view.type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(7, id, view, parentObj, index);
    SendHistoryRows(id, entry->id);
    SendEndOfData(id);
    return true;
}

// The access-control list of a store entry as an ACL object of its own (type 11, no listing of its
// own here), answered as an open of class replyClass (a refusal as one of cls): one row each
// (type 29), the user's name (8010) and the rights word (8029).
void CoreSession::OpenAccessListView(int cls, int replyClass, const CoreObject& entry, int16_t parentObj,
                                     int16_t index) {
    CoreObject view = entry;
    view.id = 0;
    view.type = 11;
    OpenObject oo{0, view.type};
    oo.aclOf = entry.id;
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return;
    }
    SendOpenReply(replyClass, id, view, parentObj, index);
    std::vector<std::pair<std::string, uint32_t>> rights = fStore->Rights(entry.id);
    for (size_t r = 0; r < rights.size() && r < 32767; r++) {
        std::string block(16, '\0');
        block[0] = char(29);
        std::string recs = FieldRecord(2, 122, block) + FieldRecord(8010, 0, rights[r].first.substr(0, 255)) +
                           FieldRecord(8029, 14, BE32Text(rights[r].second));
        SendFieldStream(id, int16_t(r), recs, 44);
    }
    SendEndOfData(id);
}

// The history: one history record each (data type 21 {ObjID, 21, Index, the event code as a byte
// at 8, the time at 10, whom it concerns as a counted string at 14}), oldest first.
void CoreSession::SendHistoryRows(int16_t id, int64_t entry) {
    std::vector<CoreHistoryEntry> history = fStore->History(entry);
    for (size_t r = 0; r < history.size() && r < 32767; r++) {
        tMGPMsg h{};
        ZPStore16(h.b, uint16_t(id));
        ZPStore16(h.b + 2, 21);
        ZPStore16(h.b + 4, uint16_t(r));
        h.b[8] = uint8_t(history[r].event);
        ZPStore32(h.b + 10, history[r].time);
        const std::string& who = history[r].who;
        size_t n = std::min<size_t>(who.size(), 255);
        h.b[14] = uint8_t(n);
        std::memcpy(h.b + 15, who.data(), n);
        SendReply(8, h, int(15 + n));
    }
}

// The history view of a store entry opened by a path with the history view in its option word: a
// HISTORY object of its own (no listing of its own here) whose rows are the entry's history.
void CoreSession::OpenHistoryView(const CoreObject& entry, int16_t parentObj, int16_t index) {
    CoreObject view = entry;
    view.id = 0;
    view.type = 13;
    OpenObject oo{0, view.type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(68, kCoreErrNotSupported);
        return;
    }
    Log("path open of the history of object " + std::to_string(entry.id));
    SendOpenReply(68, id, view, parentObj, index);
    SendHistoryRows(id, entry.id);
    SendEndOfData(id);
}

// Class 30, the directory search: {index (-1) at 0, then the short form (kind byte at 7, the key
// as a counted string at 10) or the long form ('@' at 7, the attributes' length at 10, attributes
// {id, length, type, value} from 11: 1000 the key, 1006 the kind, 1004 the scope)}. The matches are
// the users whose name or an alias holds the key (every user for an empty key), in name order.
// The answer opens a directory list (type 7): the reply (answer kind 2) carries the first match as a name entry in
// its long form (an item header with the entry's data behind the name), and every further match
// follows as directory-entry object data (data type 55, item headers packed as many as a record
// holds), then the end of data. Client programs file both kinds into the answer's list rows, so
// every match arrives with its data. An entry's item header: the user class in the class word's
// low byte and in bits 8-15 of the status word (1 for an administrator, else 0), the client id as
// its unique id, the user's name; its data: the type block (type 21, subtype 1 for an
// administrator), 8010 "name,site", 5004 the organizational unit (profile field 5004), 7006 and 49
// the client id.
bool CoreSession::HandleDirSearch(const tMGPMsg& rec, int length) {
    std::string key;
    // What to search: the options (the short form's kind byte, attribute 1006), 2 communities and 4
    // users (6 both; any other value: users, as before communities were served), and one client id
    // (attribute 1001) instead of a key.
    uint32_t options = rec.b[7] == '@' ? 0 : rec.b[7];
    uint32_t clientId = 0;
    if (rec.b[7] == '@') {
        const uint8_t* p = rec.b + 11;
        const uint8_t* end = p + rec.b[10];
        if (11 + int(rec.b[10]) > length) return End("directory search whose attributes run past its body");
        while (p + 6 <= end) {
            uint16_t id = ZPGetBE16(p), len = ZPGetBE16(p + 2), kind = ZPGetBE16(p + 4);
            if (len < 2 || p + 4 + len > end) return End("directory search with a malformed attribute");
            if (id == 1000 && kind == 0 && len >= 3) key.assign(reinterpret_cast<const char*>(p + 7), std::min<size_t>(p[6], len - 3u));
            if ((id == 1001 || id == 1006) && kind == 14 && len == 6) (id == 1001 ? clientId : options) = ZPGetBE32(p + 6);
            p += 4 + len;
        }
    } else if (length > 10) {
        key.assign(reinterpret_cast<const char*>(rec.b + 11), std::min<size_t>(rec.b[10], size_t(std::max(0, length - 11))));
    }
    if (key.size() > 200) {
        Log("directory search refused: a key of " + std::to_string(key.size()) + " bytes");
        SendResult(30, 1019);  // the store refuses the request
        return true;
    }
    // A name validated on an access-list view (kind 29) that names a user joins that list, with no
    // rights yet; the client sets them next.
    if (auto view = fObjects.find(int16_t(ZPLoad16(rec.b))); view != fObjects.end() && view->second.aclOf > 0 &&
                                                              ZPLoad16(rec.b + 2) == 29 && !key.empty()) {
        std::optional<CoreUser> u = fStore->FindUser(key);
        bool listed = false;
        for (const auto& [name, word] : fStore->Rights(view->second.aclOf)) listed |= strcasecmp(name.c_str(), key.c_str()) == 0;
        if (u && !listed && fStore->SetRights(view->second.aclOf, u->name, 0)) {
            Log("\"" + CoreLogText(u->name) + "\" added to the access list of " + std::to_string(view->second.aclOf));
            Changed(view->second.aclOf);
        }
    }
    std::string site = fStore->Setting("site.name");
    std::vector<ItemRow> entries;
    const std::string guestAccount = fStore->Setting("guest");  // the public account is nobody's entry
    const bool users = options != 2, communities = (options == 2 || options == 6) && clientId == 0;
    for (const CoreUser& u : users ? fStore->Users() : std::vector<CoreUser>()) {
        if (u.name == guestAccount) continue;
        // The user's profile is read once for the entry's client id and texts.
        std::optional<std::vector<CoreField>> profile;
        auto profileOf = [&]() -> const std::vector<CoreField>& {
            if (!profile) profile = fStore->Profile(u.name);
            return *profile;
        };
        if (clientId != 0 && ProfileNumberOf(profileOf(), 7006) != clientId) continue;
        bool hit = key.empty() || ContainsNoCase(u.name, key);
        for (const std::string& a : hit ? std::vector<std::string>() : fStore->Aliases(u.name)) hit = hit || ContainsNoCase(a, key);
        if (!hit) continue;
        uint8_t userClass = fStore->IsAdmin(u.name) ? 1 : 0;
        std::string block(16, '\0');
        block[0] = char(21);
        block[1] = char(userClass);
        uint32_t cid = ProfileNumberOf(profileOf(), 7006);
        ItemRow e{};
        e.head.flags = uint16_t(kMGPItemLongForm | userClass);
        e.head.value1 = 0x00010000u | uint32_t(userClass) << 8;  // present; the user class
        e.head.value2 = cid;
        e.head.value3 = 21;
        // The header's name is short, so that an entry with its longest data still fits one
        // object-data record (623 bytes).
        std::string shortName = u.name.substr(0, 31);
        e.head.name[0] = uint8_t(shortName.size());
        memcpy(e.head.name + 1, shortName.data(), shortName.size());
        e.data = FieldRecord(2, 122, block) + FieldRecord(8010, 0, (u.name + "," + site).substr(0, 255)) +
                 FieldRecord(5004, 0, ProfileText(profileOf(), 5004).substr(0, 255)) +
                 FieldRecord(7006, 14, BE32Text(cid)) + FieldRecord(49, 14, BE32Text(cid));
        e.head.dataLength = uint16_t(e.data.size());
        entries.push_back(std::move(e));
        if (entries.size() >= 32767) break;
    }
    // Communities: conferences of subtype 66, their client id in 8098.
    for (const CoreObject& c : communities ? fStore->ObjectsOfType(1, kCommunitySubtype) : std::vector<CoreObject>()) {
        if (!key.empty() && !ContainsNoCase(c.name, key)) continue;
        if (fStore->GetField(c.id, coresess::kAliasField, -1)) continue;  // a link to a community is none of its own
        std::optional<CoreField> idField = fStore->GetField(c.id, 8098, -1);
        uint32_t cid = idField && idField->value.size() == 4 ? ZPGetBE32(reinterpret_cast<const uint8_t*>(idField->value.data())) : 0;
        std::string block(16, '\0');
        block[0] = char(1);
        block[1] = char(kCommunitySubtype);
        ItemRow e{};
        e.head.flags = uint16_t(kMGPItemLongForm);
        e.head.value1 = 0x00010000u;
        e.head.value2 = cid;
        e.head.value3 = 1;
        std::string shortName = c.name.substr(0, 31);
        e.head.name[0] = uint8_t(shortName.size());
        memcpy(e.head.name + 1, shortName.data(), shortName.size());
        e.data = FieldRecord(2, 122, block) + FieldRecord(8010, 0, c.name.substr(0, 255)) +
                 FieldRecord(8098, 14, BE32Text(cid)) + FieldRecord(49, 14, BE32Text(cid));
        e.head.dataLength = uint16_t(e.data.size());
        entries.push_back(std::move(e));
        if (entries.size() >= 32767) break;
    }
    OpenObject oo{0, 7};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(30, kCoreErrNotSupported);
        return true;
    }
    // The name-lookup answer: the new ObjID at 2, answer kind 2 (an object of its own) at 8. With
    // a match: the long-form flag 0x80 in the word at 6, the first match's item header fields at
    // 10 (class word), 12 (status), 16 (unique id), 20 (data length), 22 (type), its name as a
    // counted string at 24 and its data behind the name.
    tMGPMsg r{};
    ZPStore16(r.b + 2, uint16_t(id));
    // Without a match the answer kind is 0: an answer without rows (kind 2 would make the client
    // list the empty name as an entry).
    r.b[8] = entries.empty() ? 0 : 2;
    if (!entries.empty()) {
        const ItemRow& first = entries.front();
        ZPStore16(r.b + 6, 0x80);
        memcpy(r.b + 10, &first.head.flags, 2);
        memcpy(r.b + 12, &first.head.value1, 4);
        memcpy(r.b + 16, &first.head.value2, 4);
        memcpy(r.b + 20, &first.head.dataLength, 2);
        memcpy(r.b + 22, &first.head.value3, 2);
        memcpy(r.b + 24, first.head.name, size_t(first.head.name[0]) + 1);
        memcpy(r.b + 25 + first.head.name[0], first.data.data(), first.data.size());
    }
    SendReply(30, r);
    SendItemRows(id, entries, 1);
    SendEndOfData(id);
    Log("directory search for \"" + CoreLogText(key) + "\": " + std::to_string(entries.size()) + " entries");
    return true;
}

// Class 64, the user-information object: {kind byte at 0, two words at 2 and 4, the reference at 8:
// the client id (32-bit), then the user's name as a counted string at 12}. The name (or an alias)
// names the user, else the client id; the answer opens the object the user's desktop links as
// "userinfo" (fields 1201, 1205-1207, 1224, 1272 at index 0), as the special opens do (class-7
// reply). No such user or object: 1005.
bool CoreSession::HandleUserInfo(const tMGPMsg& rec, int length) {
    (void)length;
    uint32_t cid = ZPLoad32(rec.b + 8);
    std::string name(reinterpret_cast<const char*>(rec.b + 13), std::min<size_t>(rec.b[12], 31));
    std::optional<CoreUser> user;
    if (!name.empty()) {
        user = fStore->FindUser(name);
        if (!user && !fStore->AliasOwner(name).empty()) user = fStore->FindUser(fStore->AliasOwner(name));
    } else if (cid) {
        for (const CoreUser& u : fStore->Users())
            if (ProfileNumber(fStore, u.name, 7006) == cid) user = fStore->FindUser(u.name);
    }
    std::optional<int64_t> info = user ? fStore->Link(user->desktop, "userinfo") : std::nullopt;
    std::optional<CoreObject> o = info ? fStore->GetObject(*info) : std::nullopt;
    if (!o) {
        Log("user information of \"" + CoreLogText(name) + "\" (client id " + std::to_string(cid) + "): none");
        SendResult(7, 1005);  // no such object
        return true;
    }
    OpenStoreObject(7, *o, 0, -1);
    return true;
}

// Class 61, another user's desktop {a word at 2, the user's name as a counted string at 4, at most
// 31 bytes}: answered as the special opens are (class-7 reply) with the user's desktop. Only the
// user and an administrator may open it (1030 for anyone else, so no other user's folders are
// listed); no such user: 1005.
bool CoreSession::HandleUserDesktop(const tMGPMsg& rec) {
    std::string name(reinterpret_cast<const char*>(rec.b + 5), std::min<size_t>(rec.b[4], 31));
    std::optional<CoreUser> user = name.empty() ? std::nullopt : fStore->FindUser(name);
    if (!user && !name.empty() && !fStore->AliasOwner(name).empty()) user = fStore->FindUser(fStore->AliasOwner(name));
    std::optional<CoreObject> o = user ? fStore->GetObject(user->desktop) : std::nullopt;
    if (!o) {
        Log("desktop of \"" + CoreLogText(name) + "\": no such user");
        SendResult(7, 1005);
        return true;
    }
    if (strcasecmp(user->name.c_str(), fUser.c_str()) != 0 && !fStore->IsAdmin(fUser)) {
        Log("desktop of \"" + CoreLogText(name) + "\" refused to \"" + CoreLogText(fUser) + "\"");
        SendResult(7, kCoreErrNoRights);
        return true;
    }
    OpenStoreObject(7, *o, 0, -1);
    return true;
}

// Class 9 with data type 29 on an access-list view {ObjID, 29, Index, the rights as a 32-bit
// big-endian word at 6}: entry Index of the list gets the rights. No answer when stored; 1005 for
// no such view or entry, 1019 when the store refuses.
bool CoreSession::HandleRightsUpdate(int16_t objId, int16_t index, const tMGPMsg& rec, int length) {
    if (length < 10) return End("rights update without its rights word");
    auto it = fObjects.find(objId);
    std::vector<std::pair<std::string, uint32_t>> rights =
        it != fObjects.end() && it->second.aclOf > 0 ? fStore->Rights(it->second.aclOf) : std::vector<std::pair<std::string, uint32_t>>();
    if (index < 0 || size_t(index) >= rights.size()) {
        SendResult(9, 1005);  // no such list or entry
        return true;
    }
    uint32_t now = ZPGetBE32(rec.b + 6);
    if (now == rights[size_t(index)].second) return true;
    if (!fStore->SetRights(it->second.aclOf, rights[size_t(index)].first, now)) {
        SendResult(9, 1019);  // the store refused
        return true;
    }
    Log("rights of \"" + CoreLogText(rights[size_t(index)].first) + "\" on " + std::to_string(it->second.aclOf) + " set to " +
        std::to_string(now));
    Changed(it->second.aclOf);
    return true;
}
