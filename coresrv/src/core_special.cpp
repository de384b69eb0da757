// Special views of a listed entry (its access-control list and its history), the directory search
// and the user-information object.
#include "coresrv/core_session.h"
#include "zp/zp_endian.h"

#include <cstring>

namespace {

std::string BE32Text(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

uint32_t ProfileNumber(CoreStore* store, const std::string& user, uint16_t field) {
    for (const CoreField& f : store->Profile(user))
        if (f.id == field && f.value.size() == 4)
            return uint32_t(uint8_t(f.value[0])) << 24 | uint32_t(uint8_t(f.value[1])) << 16 |
                   uint32_t(uint8_t(f.value[2])) << 8 | uint8_t(f.value[3]);
    return 0;
}

std::string ProfileText(CoreStore* store, const std::string& user, uint16_t field) {
    for (const CoreField& f : store->Profile(user))
        if (f.id == field && f.kind == 0) return f.value;
    return std::string();
}

bool HasText(const std::string& hay, const std::string& needle) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) k++;
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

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
    CoreObject view = *entry;
    view.id = 0;  // a view has no listing of its own here
    view.type = cls == 55 ? 11 : 13;
    view.subtype = entry->subtype;
    OpenObject oo{0, view.type};
    if (cls == 55) oo.aclOf = entry->id;
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(7, id, view, parentObj, index);
    if (cls == 55) {
        // The entries of the list: one row each (type 29), the user's name (8010) and the rights
        // word (8029).
        std::vector<std::pair<std::string, uint32_t>> rights = fStore->Rights(entry->id);
        for (size_t r = 0; r < rights.size() && r < 32767; r++) {
            std::string block(16, '\0');
            block[0] = char(29);
            std::string recs = FieldRecord(2, 122, block) + FieldRecord(8010, 0, rights[r].first.substr(0, 255)) +
                               FieldRecord(8029, 14, BE32Text(rights[r].second));
            SendFieldStream(id, int16_t(r), recs, 44);
        }
    }
    SendEndOfData(id);
    return true;
}

// Class 30, the directory search: {index (-1) at 0, then the short form (kind byte at 7, the key
// as a counted string at 10) or the long form ('@' at 7, the attributes' length at 10, attributes
// {id, length, type, value} from 11: 1000 the key, 1006 the kind, 1004 the scope)}. The answer is
// an open of a directory list (type 7) whose rows (list information, data type 44) are the users
// whose name or an alias holds the key (every user for an empty key), in name order: the type
// block (type 21, the subtype 1 for an administrator), 8010 "name,site", 5004 the organizational
// unit (profile field 5004), 7006 and 49 the client id.
bool CoreSession::HandleDirSearch(const tMGPMsg& rec, int length) {
    std::string key;
    if (rec.b[7] == '@') {
        const uint8_t* p = rec.b + 11;
        const uint8_t* end = p + rec.b[10];
        if (11 + int(rec.b[10]) > length) return End("directory search whose attributes run past its body");
        while (p + 6 <= end) {
            uint16_t id = ZPGetBE16(p), len = ZPGetBE16(p + 2), kind = ZPGetBE16(p + 4);
            if (len < 2 || p + 4 + len > end) return End("directory search with a malformed attribute");
            if (id == 1000 && kind == 0 && len >= 3) key.assign(reinterpret_cast<const char*>(p + 7), std::min<size_t>(p[6], len - 3u));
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
    std::string site = fStore->Setting("site.name");
    std::vector<std::string> rows, names;
    const std::string guestAccount = fStore->Setting("guest");  // the public account is nobody's entry
    for (const CoreUser& u : fStore->Users()) {
        if (u.name == guestAccount) continue;
        bool hit = key.empty() || HasText(u.name, key);
        for (const std::string& a : hit ? std::vector<std::string>() : fStore->Aliases(u.name)) hit = hit || HasText(a, key);
        if (!hit) continue;
        std::string block(16, '\0');
        block[0] = char(21);
        block[1] = char(fStore->IsAdmin(u.name) ? 1 : 0);
        uint32_t cid = ProfileNumber(fStore, u.name, 7006);
        rows.push_back(FieldRecord(2, 122, block) + FieldRecord(8010, 0, (u.name + "," + site).substr(0, 255)) +
                       FieldRecord(5004, 0, ProfileText(fStore, u.name, 5004).substr(0, 255)) +
                       FieldRecord(7006, 14, BE32Text(cid)) + FieldRecord(49, 14, BE32Text(cid)));
        names.push_back(u.name);
        if (rows.size() >= 32767) break;
    }
    OpenObject oo{0, 7};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(30, kCoreErrNotSupported);
        return true;
    }
    // The name-lookup answer: the new ObjID at 2, answer kind 2 (an object of its own) at 8, and
    // the first match's name as a counted string at 9; the matches follow as its list rows.
    tMGPMsg r{};
    ZPStore16(r.b + 2, uint16_t(id));
    r.b[8] = 2;
    if (!names.empty()) {
        size_t len = std::min<size_t>(names.front().size(), 200);
        r.b[9] = uint8_t(len);
        memcpy(r.b + 10, names.front().data(), len);
    }
    SendReply(30, r);
    for (size_t i = 0; i < rows.size(); i++) SendFieldStream(id, int16_t(i), rows[i], 44);
    SendEndOfData(id);
    Log("directory search for \"" + CoreLogText(key) + "\": " + std::to_string(rows.size()) + " entries");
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
