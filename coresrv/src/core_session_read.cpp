// Reads: opening objects, their contents, listings and data ranges.
#include "coresrv/core_session.h"
#include "zp/zp_hex.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"

#include <algorithm>
#include <utility>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>
#include <strings.h>

#include <set>
#include <sstream>
#include <unordered_set>

#include "mgp/mgp_prims.h"
#include "core_session_internal.h"

using namespace coresess;

// Only objects below the user's desktop are reachable, and those below the user's typed folders
// kept outside it (the instant-messaging collection, the bookmarks, the profile); a parent chain
// that loops reaches nothing.
bool CoreSession::Reachable(int64_t storeId, int64_t desktop) {
    std::set<int64_t> seen;
    int64_t top = 0;
    for (std::optional<CoreObject> p = fStore->GetObject(storeId); p; p = fStore->GetObject(p->parent)) {
        if (p->id == desktop) return true;
        if (!seen.insert(p->id).second) {
            Log("the parent chain of object " + std::to_string(storeId) + " loops");
            return false;
        }
        top = p->id;
        if (p->parent == 0) break;
    }
    if (top == 0) return false;
    for (int64_t folder : fStore->TypedFolders(desktop))
        if (seen.count(folder)) return true;
    return false;
}

int16_t CoreSession::NewObjId(const OpenObject& o) {
    for (int tries = 0; tries < 32000; tries++) {
        int16_t id = fNextObjId;
        fNextObjId = int16_t(fNextObjId >= 32000 ? kFirstObjId : fNextObjId + 1);
        if (!fObjects.count(id)) {
            OpenObject& placed = fObjects[id] = o;
            if (IsContainer(o.type) && !placed.rows) placed.rows = std::make_shared<std::vector<int64_t>>();
            return id;
        }
    }
    return -1;
}

int64_t CoreSession::ResolveOpen(int cls, int16_t parentObj, int16_t index, const std::string& name, bool* linked) {
    *linked = false;
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    if (!u) return -1;
    if (parentObj == 0) return index == -1 ? u->desktop : uint16_t(index);
    if (parentObj == kDesktopObjId && index >= 0) {
        // The user's typed folders: the folder type as index.
        std::optional<int64_t> f = fStore->Link(u->desktop, "folder:" + std::to_string(index));
        // The system's resource library (14) and web folder (17) are the gateway account's for a
        // user without one of their own: what they hold is public (help, pictures, the sites).
        if (!f && (index == 14 || index == 17))
            if (std::optional<CoreUser> gateway = fStore->FindUser(fStore->GatewayAccount()))
                f = fStore->Link(gateway->desktop, "folder:" + std::to_string(index));
        // A user without a configuration folder (12) of their own reaches the web-publishing area
        // of the gateway's ("|/1:12|WWW|": the sites' templates and shared folders), and nothing
        // else of it.
        if (!f && index == 12 && cls == 7)
            if (std::optional<CoreUser> gateway = fStore->FindUser(fStore->GatewayAccount()))
                if ((f = fStore->Link(gateway->desktop, "folder:12"))) fWebOnlyConfig = *f;
        *linked = f.has_value();
        return f ? *f : -1;
    }
    if (parentObj == kPrefsObjId && index == -1 && !fObjects.count(kPrefsObjId)) {
        std::optional<int64_t> f = fStore->Link(u->desktop, "prefs");
        *linked = f.has_value();
        return f ? *f : -1;
    }
    auto it = fObjects.find(parentObj);
    if (it == fObjects.end() || it->second.storeId == 0) return -1;
    if (index == -1 && cls != 63) return it->second.storeId;  // the object itself, under a new id
    if (index == -1) {
        std::optional<int64_t> c = fStore->FindChildByName(it->second.storeId, name);
        return c ? *c : -1;
    }
    // A listing this connection was kept up to date on: its rows keep their numbers, so an
    // entry is opened by the row the connection knows, not by its place in the folder now.
    if (it->second.rows && (it->second.live || it->second.search || it->second.hits)) return ObjectAt(parentObj, index);
    // Otherwise by its place in the folder now, read once while the folder's listing stays (a
    // client opening every entry of a calendar one after the other lists it once, not once an
    // entry).
    const std::vector<int64_t>& rows = StoreRows(it->second);
    return index >= 0 && size_t(index) < rows.size() ? rows[size_t(index)] : -1;
}

int64_t CoreSession::RelativeEntry(int16_t parentObj, int16_t index, bool previous, bool unreadOnly, bool sameThread,
                                   int16_t* row) {
    auto it = fObjects.find(parentObj);
    if (it == fObjects.end() || it->second.storeId == 0 || index < 0) return 0;
    std::vector<int64_t> rows;
    if (it->second.rows && (it->second.live || it->second.search || it->second.hits)) {
        rows = *it->second.rows;
    } else {
        for (const CoreObject& k : ListingObjects(it->second.storeId, nullptr)) rows.push_back(k.id);
    }
    if (size_t(index) >= rows.size() || rows[size_t(index)] <= 0) return 0;
    auto threadOf = [this](int64_t id) -> std::string {
        std::optional<CoreField> f = fStore->GetField(id, 38, -1);
        return f ? f->value : std::string();
    };
    const std::string thread = sameThread ? threadOf(rows[size_t(index)]) : std::string();
    if (sameThread && thread.empty()) return 0;
    for (int64_t i = int64_t(index) + (previous ? -1 : 1); i >= 0 && size_t(i) < rows.size(); i += previous ? -1 : 1) {
        const int64_t id = rows[size_t(i)];
        if (id <= 0) continue;
        const uint16_t status = fStore->Status(id);
        if (status & 0x10) continue;  // deleted
        if (unreadOnly && !(status & 0x80)) continue;
        if (sameThread && threadOf(id) != thread) continue;
        *row = int16_t(i);
        return id;
    }
    return 0;
}

bool CoreSession::HandleOpen(int cls, const tMGPMsg& rec) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    int64_t storeId = -1;
    int16_t parentObj = 0;
    int16_t index = -1;
    bool linked = false;
    bool linkedEntry = false;  // opened through a recipient: reading it marks nothing
    bool foreign = false;      // another user's profile and what it holds: read only
    if (cls == 25) {
        // Open query by store id: {first 0, second store id}; answered with (parent 0, index id).
        storeId = Get16(rec, 2);
    } else if (cls == 52 && Get16(rec, 48) == kResumeKind) {
        // Another user's profile (the resume open): {the user's name as a counted string at 0, or
        // the client id (32-bit) at 52; the kind 12 at 48}: the user's typed folder 33, whose
        // "MGXResume" and picture anyone may read; answered as an open.
        cls = 7;
        std::string owner = rec.b[0] ? std::string(reinterpret_cast<const char*>(rec.b + 1), std::min<size_t>(rec.b[0], 41))
                                     : fStore->UserByClientID(int32_t(Get32(rec, 52)));
        std::optional<CoreUser> ou = owner.empty() ? std::nullopt : fStore->FindUser(owner);
        std::optional<int64_t> profile = ou ? fStore->Link(ou->desktop, "folder:33") : std::nullopt;
        if (!profile) {
            Log("profile of " + (owner.empty() ? "client id " + std::to_string(Get32(rec, 52)) : CoreLogText(owner)) +
                " not found");
            SendResult(cls, kCoreErrNoObject);
            return true;
        }
        storeId = *profile;
        linked = linkedEntry = true;
        foreign = ou->name != u->name;
    } else if (cls == 52) {
        // The entry a recipient of an open message shows (an address-book list): the message's
        // ObjID at 42, the recipient's number in the server's order at 44; answered as an open.
        cls = 7;
        auto it = fObjects.find(int16_t(Get16(rec, 42)));
        int64_t entry = it == fObjects.end() ? 0 : RecipientEntry(it->second.storeId, int16_t(Get16(rec, 44)));
        if (entry <= 0) {
            SendResult(cls, kCoreErrNoObject);
            return true;
        }
        storeId = entry;
        linkedEntry = true;
    } else {
        parentObj = int16_t(Get16(rec, 0));
        index = int16_t(Get16(rec, 2));
        // A new object made from the form given as the index.
        if (cls == 7 && parentObj == -7 && (index == 53 || index == 139)) return OpenPasswordForm(index);
        if (cls == 7 && parentObj == -7) return HandleNewFromForm(index);
        // The search form of the focused container.
        if ((cls == 7 || cls == 63) && parentObj == 9 && index == -1) return OpenSearchForm(cls);
        storeId = ResolveOpen(cls, parentObj, index, cls == 63 ? PString(rec, 14, 101) : std::string(), &linked);
        // What another user's profile holds is read as the profile is.
        if (auto p = fObjects.find(parentObj); storeId <= 0 && p != fObjects.end() && p->second.foreign && index >= 0) {
            std::vector<CoreObject> kids = ListingObjects(p->second.storeId, nullptr);
            storeId = size_t(index) < kids.size() ? kids[size_t(index)].id : -1;
        }
        // An entry of a container open on this connection is as reachable as the container (a
        // calendar opened through a link, another user's calendar shared with this one).
        if (auto p = fObjects.find(parentObj);
            storeId > 0 && index >= 0 && p != fObjects.end() && p->second.storeId > 0 && !p->second.foreign)
            if (std::optional<CoreObject> c = fStore->GetObject(storeId); c && c->parent == p->second.storeId) linked = true;
        if (auto p = fObjects.find(parentObj); storeId > 0 && p != fObjects.end() && p->second.foreign) {
            std::optional<CoreObject> c = fStore->GetObject(storeId);
            if (c && (c->parent == p->second.storeId || c->id == p->second.storeId)) linked = linkedEntry = foreign = true;
        }
    }
    std::optional<CoreObject> o = storeId > 0 ? fStore->GetObject(storeId) : std::nullopt;
    if (!o || !u || (!linked && !Reachable(o->id, u->desktop))) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    // A link opens its source.
    if (std::optional<CoreField> a = fStore->GetField(o->id, kAliasField, -1); a && a->value.size() == 4) {
        o = fStore->GetObject(ZPGetBE32(reinterpret_cast<const uint8_t*>(a->value.data())));
        if (!o) {
            SendResult(cls, kCoreErrNoObject);
            return true;
        }
        // A person on the desktop links another user's profile: read only.
        if (o->subtype == kProfileSubtype && !Reachable(o->id, u->desktop)) foreign = linkedEntry = true;
        // Another user's calendar only when it is shared with this one.
        if (CoreStore::IsCalendarObject(*o) && !MayOpenLinked(o->id)) {
            Log("link to object " + std::to_string(o->id) + " refused: not shared with \"" + CoreLogText(fUser) + "\"");
            SendResult(cls, kCoreErrNoRights);
            return true;
        }
    }
    if (uint16_t forced = fConfig.openFault ? fConfig.openFault(o->id) : 0) {
        Log("open of object " + std::to_string(o->id) + " answered with " + std::to_string(forced) + " as told");
        if (forced == 62) {
            // As if the object were open already: the answer names the client's own desktop id.
            tMGPMsg r{};
            Put16(r, 4, uint16_t(fOwnObjId));
            SendReply(62, r);
        } else {
            SendResult(cls, forced);
        }
        return true;
    }
    if (cls == 25) {
        tMGPMsg r{};
        Put16(r, 4, uint16_t(storeId));
        SendReply(25, r);
        return true;
    }
    // A community opens as a live chat, which joins its room.
    if ((cls == 7 || cls == 63) && ChatRoomOf(fStore, *o) != 0) return JoinChat(cls, *o, parentObj, index);
    // The gateway's delivery opens a queued message (class 63, options 0x84): flagged, still
    // queued; refused while another delivery has it.
    const bool queuedOpen = cls == 63 && (Get16(rec, 6) & 0x84) == 0x84 && InGatewayMailbox(o->id);
    if (queuedOpen) {
        if (uint16_t code = QueuedOpen(o->id)) {
            SendResult(cls, code);
            return true;
        }
    }
    // Opening a message reads it, unless the open asks to leave the unread state (bit 0x8000 of a
    // class-63 option word).
    if (!linkedEntry && !queuedOpen && !(cls == 63 && (Get16(rec, 6) & 0x8000))) MarkRead(o->id);
    OpenObject oo{o->id, o->type};
    oo.foreign = foreign;
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(cls, id, *o, parentObj, index);
    SendObjectContent(id, oo);
    return true;
}

namespace {

// An Internet address followed by its site: "address,site".
bool AddressWithSite(const std::string& name) {
    const size_t at = name.find('@');
    return at != std::string::npos && name.find(',', at) != std::string::npos;
}

// The text of a path attribute written as a length-prefixed string (kind 0); empty for others.
std::string PathText(uint16_t kind, const uint8_t* v, size_t vn) {
    if (kind != 0 || vn < 1) return std::string();
    return std::string(reinterpret_cast<const char*>(v + 1), std::min<size_t>(v[0], vn - 1));
}

}  // namespace

// The open reply: for class 7 (and the unsolicited 60) the type at 2, the new id at 4 and the
// object's information from 8; for 63 and 68 the same eight bytes further on. Containers give
// their sub-container and item counts, items their attachment count, form id and body size.
void CoreSession::SendOpenReply(int cls, int16_t id, const CoreObject& o, int16_t parentObj, int16_t index) {
    const int shift = cls == 63 || cls == 68 || cls == 69 ? 8 : 0;
    tMGPMsg r{};
    if (shift) {
        Put16(r, 2, uint16_t(index));
        Put16(r, 4, uint16_t(parentObj));
    }
    r.b[2 + shift] = uint8_t(o.type);
    r.b[3 + shift] = uint8_t(o.subtype);
    Put16(r, 4 + shift, uint16_t(id));
    std::vector<CoreObject> kids = o.id ? ListingObjects(o.id, nullptr) : std::vector<CoreObject>();
    if (IsContainer(o.type)) {
        uint16_t folders = 0, items = 0;
        for (auto& k : kids) (IsContainer(k.type) ? folders : items)++;
        Put16(r, 8 + shift, folders);
        Put16(r, 10 + shift, items);
        // The rights word at 18 of the record (0x800: entries may be made and changed, with the
        // low bits of the container's rights), carried unconverted (the client's order,
        // little-endian) as the codec leaves that word.
        uint32_t rights = 0;
        uint16_t listRights = 0, flagBits = 0;
        ContainerWords(o.id, &rights, &listRights, &flagBits);
        r.b[26 + shift] = uint8_t(listRights);
        r.b[27 + shift] = uint8_t(listRights >> 8);
        // A container with a stored window: its rectangle (top, left, bottom, right) from byte 4 of
        // the record, the view word at 12 (split percentage, the panes' views and reverse sorts)
        // and the flag word at 14, both carried unconverted as well.
        std::istringstream window(o.id ? fStore->Setting("window:" + std::to_string(o.id)) : std::string());
        long w[6];
        if (window >> w[0] >> w[1] >> w[2] >> w[3] >> w[4] >> w[5]) {
            for (int i = 0; i < 4; i++) Put16(r, 12 + shift + 2 * i, uint16_t(w[i]));
            for (int i = 0; i < 2; i++) {
                r.b[20 + shift + 2 * i] = uint8_t(w[4 + i]);
                r.b[21 + shift + 2 * i] = uint8_t(uint16_t(w[4 + i]) >> 8);
            }
        }
        // The flag word's version bit (0x8000: the folder keeps versions of files).
        r.b[23 + shift] = uint8_t(r.b[23 + shift] | (flagBits >> 8));
        // The number of listed entries marked deleted: the ninth word (16).
        uint16_t deleted = 0;
        if (o.id && fStore->AnyChildDeleted(o.id))
            for (auto& k : kids)
                if (fStore->Status(k.id) & 0x10) deleted++;
        Put16(r, 24 + shift, deleted);
        // Open flags: the user may read the histories of the container's entries (0x10000), and
        // the container's rights.
        Put32(r, 30 + shift, rights);
    } else {
        std::optional<CoreField> form = o.id ? fStore->GetField(o.id, 8121, -1) : std::nullopt;
        std::optional<std::string> body = o.id ? fStore->Data(o.id, 6) : std::nullopt;
        Put16(r, 8 + shift, uint16_t(std::min<size_t>(kids.size(), 32767)));
        Put16(r, 10 + shift, form && form->value.size() == 2 ? ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data())) : 0);
        Put32(r, 12 + shift, uint32_t(body ? body->size() : 0));
        // The rights word (at 30, as a container's): 0x20, the user may change the item, for one of
        // the user's own that is a document, a form, or a message not yet sent (a draft).
        auto open = fObjects.find(id);
        const bool foreign = open != fObjects.end() && open->second.foreign;
        const uint16_t status = o.id ? fStore->Status(o.id) : 0;
        const bool changeable = (o.type == kDocumentType || o.type == kProfileType ||
                                 (o.type == kMessageType && (status & kDraftStatus) && !(status & kSentStatus)));
        if (o.id && changeable && !foreign && Mine(o.id)) Put32(r, 30 + shift, kItemChangeRight);
        // A relay copy (its text is the attachment "RFC822 Encoded Message"): the delivery sends
        // that text as it is instead of writing the message.
        if (cls == 63 && std::any_of(kids.begin(), kids.end(), [](const CoreObject& k) {
                return !IsContainer(k.type) && k.type != kMessageType && k.name == "RFC822 Encoded Message";
            }))
            Put16(r, 24, 1);
    }
    Put16(r, 34 + shift, kCodePageUTF8);
    SendReply(cls, r);
}

bool CoreSession::HandleProfileOpen() {
    // The system profile as an object of its own: opened unsolicited (class 60), its fields as the
    // item's list information, then the end of fill.
    OpenObject oo{0, kProfileType};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(46, kCoreErrNotSupported);
        return true;
    }
    CoreObject o;
    o.type = kProfileType;
    o.name = "Session Data";
    SendOpenReply(60, id, o, 0, -1);
    std::string block(16, '\0');
    block[0] = char(kProfileType);
    SendFieldStream(id, -1, FieldRecord(2, 122, block) + ProfileRecords(), 44);
    SendEndOfData(id);
    return true;
}

std::string CoreSession::ProfileRecords() {
    std::vector<CoreField> fields = fStore->Profile(fUser);
    std::set<uint16_t> present;
    for (auto& f : fields) present.insert(f.id);
    // A user with a disk quota (7010) is told the disk use (7009, kilobytes) as it is now: the data
    // held below the desktop.
    if (present.count(7010)) {
        std::optional<CoreUser> u = fStore->FindUser(fUser);
        uint64_t kb = u ? (fStore->UsageBytes(u->desktop) + 1023) / 1024 : 0;
        uint32_t v = uint32_t(std::min<uint64_t>(kb, UINT32_MAX));
        std::string word{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        std::erase_if(fields, [](const CoreField& f) { return f.id == 7009; });
        fields.push_back(CoreField{7009, -1, 14, word});
    } else {
        // No quota: the limit reads as none (2147483647), not as 0 kilobytes.
        fields.push_back(CoreField{7010, -1, 14, std::string("\x7F\xFF\xFF\xFF", 4)});
    }
    // The names come from the account itself unless the store holds others.
    auto text = [&](uint16_t id, const std::string& v) {
        if (!present.count(id)) fields.push_back(CoreField{id, -1, 0, v});
    };
    text(7001, fUser);
    text(7012, fUser);
    std::string site = fStore->Setting("site.name");
    text(7003, site.empty() ? "coresrv" : site);
    AddWebProfileFields(fields, present);
    std::sort(fields.begin(), fields.end(), [](const CoreField& a, const CoreField& b) {
        return a.id != b.id ? a.id < b.id : a.index < b.index;
    });
    std::string recs;
    for (const CoreField& f : fields) recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    return recs;
}

// Path opens: the attributes {u16 id, u16 length, u16 type, value}, big-endian, from byte 4: 1000
// and 1001 the start (parent ObjID and index, as a class-7 open), then each 1003 a child by name
// and 1009 a child by position. An object that is already open on the connection is answered with
// class 62 and its ObjID instead of a second instance.
// A user's published pages ("~name" of a web address, or "~#cid;" by the user's client id): the
// user's typed folder 15, which anyone may read.
std::optional<int64_t> CoreSession::PublishedPagesOf(std::string owner) {
    if (owner.empty()) return std::nullopt;
    std::optional<CoreUser> ou = fStore->FindUser(owner);
    if (!ou) {
        // Web addresses carry the name in upper case.
        for (char& ch : owner) ch = char(tolower(static_cast<unsigned char>(ch)));
        ou = fStore->FindUser(owner);
    }
    return ou ? fStore->Link(ou->desktop, "folder:15") : std::nullopt;
}

// One step of a path open from at: a child by name (an attachment, a child, a step of the
// web-publishing area) or by its position in the listing; -1 when there is none. A link on the
// way stands for its source, as when it is opened by its row; what lies behind it is reached
// through it even outside the desktop.
int64_t CoreSession::PathStep(int64_t at, bool byName, const std::string& name, int32_t position, int* webStep,
                              int64_t* lastLink, bool* throughLink) {
    if (byName) {
        int64_t c = AttachmentAt(at, name);
        if (c == 0) c = PathChild(at, name, webStep);
        at = c > 0 ? c : -1;
    } else {
        std::vector<CoreObject> kids = ListingObjects(at, nullptr);
        at = position >= 0 && size_t(position) < kids.size() ? kids[size_t(position)].id : -1;
    }
    if (at > 0)
        if (std::optional<CoreField> a = fStore->GetField(at, kAliasField, -1); a && a->value.size() == 4) {
            *lastLink = at;
            at = int64_t(ZPGetBE32(reinterpret_cast<const uint8_t*>(a->value.data())));
            *throughLink = true;
        }
    return at;
}

// The entry next to row *index of an open listing (option 0x40, 0x20 backwards; option bytes 0x40
// the next unread one, 0x20 the next of the row's thread) into *at and *index; false when there is
// none, which is answered here.
bool CoreSession::OpenNeighbour(int16_t parentObj, uint16_t option, uint16_t optionBytes, int16_t* index, int64_t* at) {
    int16_t row = -1;
    *at = RelativeEntry(parentObj, *index, (option & 0x20) != 0, (optionBytes & 0x40) != 0, (optionBytes & 0x20) != 0,
                        &row);
    // The open reply names the entry opened: the neighbour's row, not the row it was asked from.
    if (*at > 0) {
        *index = row;
        return true;
    }
    Log("no " + std::string(option & 0x20 ? "previous" : "next") + " entry from row " + std::to_string(*index) +
        " of object " + std::to_string(parentObj));
    // Not a missing object: the listing has no such neighbour, which the client tells apart.
    SendResult(68, kCoreErrNoneFound);
    return false;
}

// An open of an entry this connection has open already (without a search view) is answered with
// that object (class 62); false when there is none.
bool CoreSession::AnswerAlreadyOpen(int64_t storeId) {
    for (auto& [objId, open] : fObjects) {
        // A search is a view of its own: it never stands for an open without one.
        if (objId >= kFirstObjId && open.storeId == storeId && !open.search && !open.hits) {
            tMGPMsg r{};
            Put16(r, 4, uint16_t(objId));
            SendReply(62, r);
            return true;
        }
    }
    return false;
}

bool CoreSession::HandlePathOpen(const tMGPMsg& rec, int length) {
    (void)length;
    const int packed = Get16(rec, 0);
    const uint8_t* p = rec.b + 4;
    const uint8_t* end = p + packed;
    int16_t parentObj = 0, index = -1;
    bool linked = false;
    int64_t at = -1;
    bool failed = false;
    auto start = [&]() {
        if (at != -1) return;
        at = ResolveOpen(7, parentObj, index, std::string(), &linked);
    };
    const uint8_t* searchFrom = nullptr;
    bool keepUnread = false;
    int webStep = 0;  // where a path through the web-publishing area is (PathChild)
    fWebOnlyConfig = 0;
    std::string shownPath;  // the names walked, for the log of a path that leads nowhere
    bool userPages = false;  // the path began at a user's published pages ("~name")
    bool walked = false;     // names or positions followed the start
    bool throughLink = false;  // a link on the path was followed to its source
    int64_t lastLink = 0;      // the last link followed
    uint16_t option = 0, optionBytes = 0;
    while (p + 6 <= end && !failed) {
        uint16_t id = ZPGetBE16(p), len = ZPGetBE16(p + 2), kind = ZPGetBE16(p + 4);
        if (id >= 1012 && id <= 1033) {
            // The view filter's search request: it and every record after it (same layout); one
            // that does not open with 1012 is refused as malformed.
            searchFrom = p;
            break;
        }
        if (len < 2 || p + 4 + len > end) return End("path open with a malformed attribute");
        const uint8_t* v = p + 6;
        size_t vn = len - 2;
        auto number = [&]() -> int32_t {
            if (kind == 7 && vn == 2) return int16_t(ZPGetBE16(v));
            if (kind == 14 && vn == 4) return int32_t(ZPGetBE32(v));
            return INT32_MIN;
        };
        // The option word 1010 and option bytes 1011 come as numbers or as two bytes, low byte first.
        auto word = [&]() -> uint16_t {
            if (number() != INT32_MIN) return uint16_t(number());
            return vn == 2 ? uint16_t(v[0] | v[1] << 8) : 0;
        };
        if (id == 1010) option = word();
        if (id == 1011) optionBytes = word();
        if ((id == 1010 || id == 1011) && (word() & 0x8000)) keepUnread = true;
        if (id == 1000 || id == 1001) {
            int32_t n = number();
            if (n == INT32_MIN) failed = true;
            else if (id == 1000) parentObj = int16_t(n);
            else index = int16_t(n);
        } else if (id == 1008 && at == -1) {
            const std::string owner = kind == 14 && vn == 4 && number() > 0 ? fStore->UserByClientID(number()) : PathText(kind, v, vn);
            std::optional<int64_t> home = PublishedPagesOf(owner);
            if (!home) {
                failed = true;
            } else {
                at = *home;
                userPages = true;
            }
        } else if (id == 1003 || id == 1009) {
            walked = true;
            start();
            shownPath += "|" + (id == 1003 ? PathText(kind, v, vn) : "#" + std::to_string(number()));
            if (at > 0) at = PathStep(at, id == 1003, PathText(kind, v, vn), number(), &webStep, &lastLink, &throughLink);
            if (at <= 0) failed = true;
        }
        p += 4 + len;
    }
    // The next or previous entry of an open listing (option 0x40, 0x20 backwards; option bytes
    // 0x40 the next unread one, 0x20 the next of the row's thread), as the client asks when its
    // own rows cannot tell.
    if (!failed && !walked && at == -1 && (option & 0x40) && index >= 0 &&
        !OpenNeighbour(parentObj, option, optionBytes, &index, &at))
        return true;
    if (!failed) start();
    if (fWebOnlyConfig && at == fWebOnlyConfig) failed = true;
    // The view the path asks for in bits 12-14 of its option word: 1 the history of the entry
    // the path reaches.
    const bool history = ((option >> 12) & 7) == 1;
    // 3: the access-control list of that entry.
    const bool accessList = ((option >> 12) & 7) == 3;
    // The web-publishing area and users' published pages are open to every login, read only,
    // with what they hold.
    bool published = webStep != 0 || userPages;
    if (published) linked = true;
    std::shared_ptr<CoreSearch> search;
    if (searchFrom) {
        search = std::make_shared<CoreSearch>();
        std::string why;
        if (!search->Parse(searchFrom, size_t(end - searchFrom), &why)) {
            Log("search refused: " + why);
            SendResult(68, kCoreErrBadSearch);
            return true;
        }
    }
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    std::optional<CoreObject> o = !failed && at > 0 ? fStore->GetObject(at) : std::nullopt;
    if (o && u && throughLink && Reachable(lastLink, u->desktop)) linked = true;
    if (!o || !u || (!linked && !Reachable(o->id, u->desktop))) {
        // Counted by the tests of the web server's template stubs (a miss asked once).
        if (walked) Log("path open of " + CoreLogText(shownPath, 1100) + " found nothing");
        SendResult(68, kCoreErrNoObject);
        return true;
    }
    if (uint16_t forced = fConfig.openFault ? fConfig.openFault(o->id) : 0) {
        Log("path open of object " + std::to_string(o->id) + " answered with " + std::to_string(forced) + " as told");
        SendResult(68, forced);
        return true;
    }
    if (history) {
        OpenHistoryView(*o, parentObj, index);
        return true;
    }
    if (accessList) {
        Log("path open of the access list of object " + std::to_string(o->id));
        OpenAccessListView(68, 68, *o, parentObj, index);
        return true;
    }
    if (!search && AnswerAlreadyOpen(o->id)) return true;
    if (!keepUnread) MarkRead(o->id);
    // Counted by the tests of the web server's object cache.
    Log("path open of object " + std::to_string(o->id));
    OpenObject oo{o->id, o->type};
    oo.search = search;
    // Another user's profile reached through a person on the desktop is read only.
    oo.foreign = (published || (throughLink && o->subtype == kProfileSubtype)) && !Reachable(o->id, u->desktop);
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(68, kCoreErrNotSupported);
        return true;
    }
    SendOpenReply(68, id, *o, parentObj, index);
    SendObjectContent(id, oo);
    return true;
}

int64_t CoreSession::PathChild(int64_t at, const std::string& name, int* webStep) {
    if (at <= 0) return 0;
    // The web-publishing area: "WWW" of the configuration folder, a site, then the language.
    if (*webStep == 2) {
        *webStep = 3;
        std::optional<int64_t> language = fStore->FindChildByNameNoCase(at, name);
        std::optional<CoreObject> folder = language ? fStore->GetObject(*language) : std::nullopt;
        // The stand-in keeps one tree per site, beside its language folders (which hold the
        // site's preferences and resources): the language of a web address reaches that tree.
        // A folder the language folder holds (a template folder of its own) is found first.
        if (folder && IsContainer(folder->type)) {
            *webStep = 4;
            fPathLanguage = *language;
            return at;
        }
    } else if (*webStep == 4) {
        *webStep = 3;
        // A folder of the language's own (its template folder) comes first; its other entries
        // (the site's preferences, its resources) stay out of the web addresses.
        if (std::optional<int64_t> own = fStore->FindChildByNameNoCase(fPathLanguage, name))
            if (std::optional<CoreObject> o = fStore->GetObject(*own); o && IsContainer(o->type)) return *own;
    }
    // The web folder's shared folders are no sites: below them names are plain names.
    if (*webStep == 1)
        for (const char* shared : {"Images", "ClientDownloads", "Template Sets"})
            if (strcasecmp(name.c_str(), shared) == 0) *webStep = 3;
    if (*webStep == 1) *webStep = 2;
    // The gateway's configuration folder taken for a user without one: its web folder alone.
    if (fWebOnlyConfig && at == fWebOnlyConfig && strcasecmp(name.c_str(), "WWW") != 0) return 0;
    // An entry marked deleted is not reached by its name: another of that name is, or none.
    bool marked = false;
    auto live = [&](std::optional<int64_t> c) {
        if (c && (fStore->Status(*c) & kDeletedStatus)) marked = true;
        return c && !(fStore->Status(*c) & kDeletedStatus);
    };
    if (std::optional<int64_t> c = fStore->FindChildByName(at, name); live(c)) return *c;
    if (std::optional<int64_t> c = fStore->FindChildByNameNoCase(at, name); live(c)) return *c;
    if (marked)
        for (const CoreObject& k : fStore->Children(at))
            if (strcasecmp(k.name.c_str(), name.c_str()) == 0 && !(fStore->Status(k.id) & kDeletedStatus)) return k.id;
    if (marked) return 0;
    std::optional<CoreUser> gateway = fStore->FindUser(fStore->GatewayAccount());
    std::optional<int64_t> config = gateway ? fStore->Link(gateway->desktop, "folder:12") : std::nullopt;
    const std::optional<int64_t> www = gateway ? fStore->Link(gateway->desktop, "folder:17") : std::nullopt;
    if (!www) return 0;  // both names below stand for a part of it
    const int64_t wwwId = *www;
    // "WWW" of the configuration folder: the gateway account's, or the one a user's own typed
    // folder 12 stands for (a web session's template and folder keys start there).
    std::optional<CoreUser> self = fStore->FindUser(fUser);
    std::optional<int64_t> ownConfig = self ? fStore->Link(self->desktop, "folder:12") : std::nullopt;
    if (config && (at == *config || (ownConfig && at == *ownConfig)) && strcasecmp(name.c_str(), "WWW") == 0) {
        *webStep = 1;
        return wwwId;
    }
    // "__WWW" at the start of a logged-in user's web address: the web pages as the public sees
    // them, the first site's tree (the stand-in does not tell its users' sites apart).
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    if (u && at == u->desktop && strcasecmp(name.c_str(), "__WWW") == 0) {
        for (const CoreObject& site : ListingObjects(wwwId, nullptr))
            if (IsContainer(site.type)) {
                *webStep = 3;
                return site.id;
            }
    }
    return 0;
}

// A container's rows: one long item header per child, UID = store id; containers as data type
// 4, the other items as data type 5; then each child's list information.
void CoreSession::SendListing(int16_t objId, const std::vector<CoreObject>& kids, const CoreObject* container) {
    for (int dataType : {4, 5}) {
        std::vector<CoreObject> group;
        for (auto& k : kids)
            if (IsContainer(k.type) == (dataType == 4)) group.push_back(k);
        size_t k = 0;
        while (k < group.size()) {
            tMGPMsg r{};
            Put16(r, 0, uint16_t(objId));
            Put16(r, 2, uint16_t(dataType));
            Put16(r, 4, 0xFFFF);
            uint8_t* p = r.b + 10;
            uint16_t n = 0;
            while (k < group.size()) {
                std::string name = group[k].name.substr(0, kMGPItemNameMax);
                if ((p - r.b) + 15 + int(name.size()) > 623) break;
                tMGPItemHeader h{};
                h.flags = kMGPItemLongForm;
                h.value1 = 0x00010000u;  // state bits: present
                h.value2 = uint32_t(group[k].id);
                h.value3 = group[k].type;
                h.name[0] = uint8_t(name.size());
                std::memcpy(h.name + 1, name.data(), name.size());
                p = PackItemHeader(&h, nullptr, nullptr, p);
                n++;
                k++;
            }
            Put16(r, 8, n);
            SendReply(8, r);
        }
    }
    // Each child's list information (data type 44 with its row as index), so that a listing
    // knows more of its rows than the names; a container's rows read their listing fields in one
    // pass (a hit list's rows, from anywhere, are read one by one).
    auto cursor = std::make_unique<ListingCursor>();
    if (container) {
        std::vector<int64_t> ids;
        ids.reserve(kids.size());
        for (const CoreObject& k : kids) ids.push_back(k.id);
        cursor->pre = fStore->ChildRows(container->id, ids);
        cursor->calendar = CoreStore::IsCalendarObject(*container) ? 1 : 0;
    }
    // A large listing goes out a budget at a time between the connection's requests, so that a
    // close of the folder (a client that wanted the folder, not its rows) ends it early and the
    // next request is not answered only after every row; the rest of the open waits behind it.
    if (kids.size() > kDeferredListingRows) {
        cursor->kids = kids;
        Deferred d;
        d.objId = objId;
        d.listing = std::move(cursor);
        fDeferred.push_back(std::move(d));
        return;
    }
    size_t budget = SIZE_MAX;
    SendListingRows(objId, kids, *cursor, &budget);
}

bool CoreSession::SendListingRows(int16_t objId, const std::vector<CoreObject>& kids, ListingCursor& c,
                                  size_t* budget) {
    const size_t end = std::min<size_t>(kids.size(), 32767);
    for (; c.next < end && *budget > 0; c.next++) {
        const CoreObject& kid = kids[c.next];
        auto it = std::lower_bound(c.pre.begin(), c.pre.end(), kid.id,
                                   [](const CoreStore::ChildRow& r, int64_t v) { return r.id < v; });
        const CoreStore::ChildRow* row = it != c.pre.end() && it->id == kid.id ? &*it : nullptr;
        std::string records = RowRecords(kid, c.next, 0, row, c.calendar);
        *budget -= std::min(*budget, records.size() + 10);
        SendFieldStream(objId, int16_t(c.next), records, 44);
    }
    return c.next >= end;
}

void CoreSession::FlushDeferred() {
    size_t budget = SIZE_MAX;
    PumpDeferred(&budget);
}

void CoreSession::PumpDeferred(size_t* budget) {
    while (*budget > 0 && !fDeferred.empty()) {
        Deferred& d = fDeferred.front();
        fPumping = true;
        bool done = true;
        if (d.listing) {
            done = SendListingRows(d.objId, d.listing->kids, *d.listing, budget);
        } else {
            SendReply(d.cls, d.record, d.length);
            *budget -= std::min<size_t>(*budget, size_t(d.length > 0 ? d.length : 64));
        }
        fPumping = false;
        if (done) fDeferred.pop_front();
    }
}

void CoreSession::DropDeferred(int16_t objId) {
    size_t dropped = 0;
    for (auto it = fDeferred.begin(); it != fDeferred.end();) {
        bool mine = it->listing ? it->objId == objId : it->cls == 8 && int16_t(Get16(it->record, 0)) == objId;
        if (!mine) {
            ++it;
            continue;
        }
        if (it->listing) dropped += it->listing->kids.size() - std::min(it->listing->next, it->listing->kids.size());
        it = fDeferred.erase(it);
    }
    if (dropped) Log("listing of object " + std::to_string(objId) + " closed with " + std::to_string(dropped) + " rows unsent");
}

// The object header (data type 3): item header at 16 (not for TEXT), then a 32-bit value, a
// 16-bit value and the code page, big-endian.
// To the gateway's delivery (ownItemFirst) it also carries the delivery flags and the message's
// number.
void CoreSession::SendObjectHeader(int16_t objId, const CoreObject& o, bool ownItemFirst) {
    tMGPMsg r{};
    Put16(r, 0, uint16_t(objId));
    Put16(r, 2, 3);
    Put16(r, 4, 0xFFFF);
    uint8_t* p = r.b + 16;
    if (o.type != 5) {
        tMGPItemHeader h{};
        h.flags = kMGPItemLongForm;
        h.value2 = uint32_t(o.id);
        h.value3 = o.type;
        std::string name = o.name.substr(0, kMGPItemNameMax);
        // The header of a message names its sender (field 1002), whoever opens it: the
        // client files it as the first kind-34 entry of the message's people (the sender's
        // row, index 0), and the gateway's delivery writes the message from it.
        // A calendar's entry names its owner instead: the user whose desktop holds the
        // calendar (else the session's user), the entry's organizer; its 1002 is a duration.
        std::optional<CoreObject> parent = o.parent ? fStore->GetObject(o.parent) : std::nullopt;
        const bool calendarEntry = !IsContainer(o.type) && parent && CoreStore::IsCalendarObject(*parent);
        if (calendarEntry) {
            name = fStore->DesktopOwner(o.id);
            if (name.empty()) name = fUser;
            name = name.substr(0, kMGPItemNameMax);
        }
        if (!calendarEntry && !IsContainer(o.type) && o.type != kFileType)
            if (std::optional<CoreField> from = fStore->GetField(o.id, 1002, -1);
                from && !from->value.empty() && (from->kind == 0 || from->kind == 80 || from->kind == 100 || from->kind == 107)) {
                name = from->value.substr(0, kMGPItemNameMax);
                // A relay copy's sender is an Internet address with its site, as the SMTP
                // server wrote it (address kind 4 and the site bit).
                if (ownItemFirst && AddressWithSite(name)) h.flags |= 0x8000 | 4;
                // A name qualified by this server's site ("name,site"), as the gateway names
                // its service account in the reports it writes, carries the site bit too.
                const size_t comma = name.rfind(',');
                const std::string site = ownItemFirst ? fStore->Setting("site.name") : std::string();
                if (comma != std::string::npos && !site.empty() && name.compare(comma + 1, std::string::npos, site) == 0)
                    h.flags |= 0x8000;
            }
        h.name[0] = uint8_t(name.size());
        std::memcpy(h.name + 1, name.data(), name.size());
        p = PackItemHeader(&h, nullptr, nullptr, p);
    }
    p[0] = p[1] = p[2] = p[3] = p[4] = p[5] = 0;
    // To the gateway's delivery the 16-bit value is the message's delivery flags, in the
    // sending machine's order as the item record of an incoming message has them.
    if (ownItemFirst) ZPPutLE16(p + 4, fStore->MailFlags(o.id));
    p[6] = uint8_t(kCodePageUTF8 >> 8);
    p[7] = uint8_t(kCodePageUTF8 & 0xFF);
    // The header dates the message (its date 1004 as the server zone's wall clock since 1904,
    // host order at 8), whoever opens it: a page shows that date, and a reader that renders
    // the message writes it as the Date. Without a date of its own the word stays 0 (the
    // reader takes the row's date), except to the gateway's delivery, which dates it now.
    int64_t unixTime = 0;
    if (ownItemFirst || (!IsContainer(o.type) && o.type != kFileType))
        if (std::optional<CoreField> d = fStore->GetField(o.id, 1004, -1); d && d->value.size() == 4)
            unixTime = ZPGetBE32(reinterpret_cast<const uint8_t*>(d->value.data()));
    if (ownItemFirst && !unixTime) unixTime = int64_t(std::time(nullptr));
    if (unixTime) {
        uint32_t zone = 0;
        for (const CoreField& f : fStore->Profile(fUser)) {
            if (f.id != 7008 || f.index > 0) continue;
            const auto* b = reinterpret_cast<const uint8_t*>(f.value.data());
            zone = f.value.size() == 4 ? ZPGetBE32(b) : f.value.size() == 2 ? ZPGetBE16(b) : 0;
        }
        ZPSeconds stamp = ZPSeconds(unixTime + 2082844800);
        if (zone) stamp = ZPConvertTime(stamp, kZPTZUTC, ZPTZId(zone));
        const uint32_t date = uint32_t(stamp);
        std::memcpy(r.b + 8, &date, 4);
    }
    // To the gateway's delivery the header numbers the message too (the store number as the
    // message id after the item), so that each message goes out with a Message-ID of its own.
    if (ownItemFirst) ZPPutBE32(p, uint32_t(o.id));
    SendReply(8, r);
}

void CoreSession::SendObjectContent(int16_t objId, const OpenObject& oo) {
    std::optional<CoreObject> o = fStore->GetObject(oo.storeId);
    if (!o) return;
    // A message of the gateway's mailbox opened by the gateway leads with its own item (data type
    // 44): the outbound delivery writes the message from that record on, sender and recipients
    // included.
    // A message attached to one of them is written by the delivery the same way.
    const bool ownItemFirst = !IsContainer(o->type) && (InGatewayMailbox(o->id) || AttachedInGatewayMailbox(o->id));
    if (ownItemFirst) SendFieldStream(objId, -1, RowRecords(*o, 0), 44);
    SendObjectHeader(objId, *o, ownItemFirst);
    // ... and then its subject (data type 9: a length-prefixed text at byte 8).
    if (ownItemFirst) {
        std::optional<CoreField> subject = fStore->GetField(o->id, 1001, -1);
        const std::string text = (subject ? subject->value : o->name).substr(0, 255);
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, 9);
        Put16(r, 4, 0xFFFF);
        r.b[8] = uint8_t(text.size());
        std::memcpy(r.b + 9, text.data(), text.size());
        SendReply(8, r);
    }
    // A queued message opened by the gateway brings its delivery bookkeeping before its
    // recipients, which the bookkeeping decides about.
    if (!IsContainer(o->type) && InGatewayMailbox(o->id))
        if (std::optional<std::string> isd = fStore->Data(o->id, 36); isd && !isd->empty())
            SendData(objId, 36, *isd, 0, isd->size(), true);
    if (!IsContainer(o->type) && o->type != kFileType) SendRecipients(objId, o->id);
    // Listing: one long item header per child, UID = store id; containers as data type 4,
    // the other items as data type 5.
    std::vector<CoreObject> kids;
    if (IsContainer(o->type)) {
        kids = ListingObjects(o->id, oo.search.get());
        std::vector<int64_t> rows;
        for (const CoreObject& k : kids) rows.push_back(k.id);
        if (auto it = fObjects.find(objId); it != fObjects.end() && it->second.rows) *it->second.rows = rows;
    }
    if (IsContainer(o->type)) SendListing(objId, kids, &*o);
    // The object's own item (data type 44: the type block, name, unique id, thread and form),
    // then its fields as field data (data type 20), which forms are read from.
    if (!ownItemFirst) SendFieldStream(objId, -1, RowRecords(*o, 0), 44);
    std::string recs;
    for (const CoreField& f : fStore->Fields(o->id)) recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    // A container tells the id its next item will have at least (field 8300): the IMAP4 UIDNEXT.
    if (IsContainer(o->type) && o->id) {
        std::string next;
        AppendBE32(next, uint32_t(std::min<int64_t>(fStore->NextChildId(o->id), 0xFFFFFFFF)));
        recs += FieldRecord(kNextChildIdField, 14, next);
    }
    if (!recs.empty()) SendFieldStream(objId, -1, recs);
    // The file information of a file, then its data fork: a small one at once, a larger one in
    // pieces while the link takes them (the rest of the open follows its last piece).
    // A fork over the size sent whole is not read here: only its size is looked at.
    uint64_t size = 0;
    std::optional<std::string> fork = fStore->DataSlice(o->id, 12, 0, 0, &size);
    if (fork && size <= kWholeForkBytes) fork = fStore->DataSlice(o->id, 12, 0, kWholeForkBytes + 1, &size);
    bool forkFollows = false;
    if (o->type == kFileType || fork) {
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, 43);
        Put16(r, 4, 0xFFFF);
        uint8_t* info = r.b + 8;
        std::string shortName = o->name.substr(0, 22), longName = o->name.substr(0, 62);
        info[96] = uint8_t(shortName.size());
        std::memcpy(info + 97, shortName.data(), shortName.size());
        std::optional<std::string> resource = fStore->Data(o->id, 13);
        if (!fork) size = 0;
        uint64_t rsize = resource ? resource->size() : 0;
        std::memcpy(info + 120, &size, 8);
        std::memcpy(info + 128, &rsize, 8);
        info[208] = uint8_t(longName.size());
        std::memcpy(info + 209, longName.data(), longName.size());
        SendReply(8, r);
        if (fork && size <= kWholeForkBytes) {
            SendData(objId, 12, *fork, 0, fork->size());
        } else if (fork) {
            DropFork(objId);
            fForks.push_back(OutgoingFork{objId, o->id, 12, 0, size, fStore->OpenFork(o->id, 12)});
            forkFollows = true;
        }
    }
    if (!forkFollows) SendOpenTail(objId, o->id);
    if (std::optional<CoreField> form = fStore->GetField(o->id, 8121, -1);
        form && form->value.size() == 2 && ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data())) == kRADForm)
        OpenRADWindows(objId, o->id);
}

// A RAD form's windows are its entries, which the server opens for the session unasked once the
// form is open: each an unasked open in the class-63 layout (class 69) whose parent is the form's
// ObjID and whose index is the window's row, then its content. A window that is itself a RAD form
// opens no windows of its own here.
void CoreSession::OpenRADWindows(int16_t formObj, int64_t form) {
    std::vector<CoreObject> windows = fStore->Children(form);
    for (size_t k = 0; k < windows.size() && k < 32767; k++) {
        std::optional<CoreField> f = fStore->GetField(windows[k].id, 8121, -1);
        if (f && f->value.size() == 2 && ZPGetBE16(reinterpret_cast<const uint8_t*>(f->value.data())) == kRADForm)
            continue;
        OpenObject oo{windows[k].id, windows[k].type};
        int16_t id = NewObjId(oo);
        if (id < 0) return;
        Log("window " + std::to_string(windows[k].id) + " of form " + std::to_string(form) + " opened for the client as " +
            std::to_string(id));
        SendOpenReply(69, id, windows[k], formObj, int16_t(k));
        SendObjectContent(id, oo);
    }
}

namespace {

constexpr const char kListPrefix[] = "list:";
constexpr uint16_t kListClass = 12;  // the user class of an address-book list entry

// The store number of the address-book entry a recipient names ("list:<number>"), else 0.
int64_t ListEntryOf(const std::string& address) {
    if (address.compare(0, sizeof kListPrefix - 1, kListPrefix) != 0) return 0;
    const char* digits = address.c_str() + sizeof kListPrefix - 1;
    char* end = nullptr;
    long long n = std::strtoll(digits, &end, 10);
    return end != digits && *end == 0 && n > 0 ? n : 0;
}

// The server's order of a message's recipient entries, which its numbering (from 1) follows:
// the "to" entries, the copies, the sender with the other kind-34 entries, the blind copies.
constexpr uint16_t kRecipientOrder[] = {4, 5, 34, 14};

}  // namespace

// A message's recipients as item headers of data types 4, 5, 34 and 14 (the client files them in
// the message's second listing). A recipient naming an address-book entry carries the entry's
// name, its store number as UID and the list user class, so that the client can open it.
void CoreSession::SendRecipients(int16_t objId, int64_t storeId) {
    std::vector<CoreRecipient> all = fStore->Recipients(storeId);
    // In the gateway's outbound queue an Internet address (a name with '@') is a recipient still to
    // be delivered by the gateway: address kind 4 in the low byte and bit 0x4000.
    const bool outbound = InGatewayMailbox(storeId);
    for (uint16_t kind : kRecipientOrder) {
        std::vector<tMGPItemHeader> group;
        for (const CoreRecipient& r : all) {
            if (r.kind != kind) continue;
            tMGPItemHeader h{};
            h.flags = kMGPItemLongForm;
            if (outbound && kind != 34 && r.address.find('@') != std::string::npos) h.flags |= 0x4000 | 4;
            // A relayed address names its site after a comma ("address,site"), as the gateway's
            // SMTP server wrote it: the site bit goes with it.
            if (outbound && AddressWithSite(r.address)) h.flags |= 0x8000;
            h.value1 = 0x00010000u;
            std::string name = r.address;
            if (int64_t entry = ListEntryOf(r.address)) {
                std::optional<CoreObject> e = fStore->GetObject(entry);
                if (!e) continue;
                h.flags |= kListClass;
                h.value2 = uint32_t(entry);
                name = e->name;
            }
            name = name.substr(0, kMGPItemNameMax);
            h.name[0] = uint8_t(name.size());
            std::memcpy(h.name + 1, name.data(), name.size());
            group.push_back(h);
        }
        size_t k = 0;
        while (k < group.size()) {
            tMGPMsg r{};
            Put16(r, 0, uint16_t(objId));
            Put16(r, 2, kind);
            Put16(r, 4, 0xFFFF);
            uint8_t* p = r.b + 10;
            uint16_t n = 0;
            while (k < group.size() && (p - r.b) + 15 + int(group[k].name[0]) <= 623) {
                p = PackItemHeader(&group[k], nullptr, nullptr, p);
                n++;
                k++;
            }
            Put16(r, 8, n);
            SendReply(8, r);
        }
    }
}

int64_t CoreSession::RecipientEntry(int64_t message, int16_t number) {
    if (number < 1) return 0;
    std::vector<CoreRecipient> all = fStore->Recipients(message);
    int32_t at = 0;
    for (uint16_t kind : kRecipientOrder) {
        // The sender heads the kind-34 entries; it names no entry to open.
        if (kind == 34 && ++at == number) return 0;
        for (const CoreRecipient& r : all) {
            if (r.kind != kind) continue;
            if (++at == number) return ListEntryOf(r.address);
        }
    }
    return 0;
}

void CoreSession::SendOpenTail(int16_t objId, int64_t storeId) {
    // Bodies, style, document-edit data and the alternate body (those the object has).
    const std::set<uint16_t> kinds = fStore->DataKinds(storeId);
    for (uint16_t kind : {uint16_t(6), uint16_t(32), uint16_t(42), uint16_t(70)}) {
        if (!kinds.count(kind)) continue;
        std::optional<std::string> d = fStore->Data(storeId, kind);
        if (d) SendData(objId, kind, *d, 0, d->size());
    }
    // A message, document or file lists its attachments after its body, each as its row's list
    // information (data type 44, the row as index): the gateway's delivery writes the body, then
    // fetches each attachment by that row, and a page opens one by its row ("@N", OpenAttachment).
    // Forms and profiles list nothing (their entries are no attachments).
    {
        std::optional<CoreObject> o = fStore->GetObject(storeId);
        const bool gateway = InGatewayMailbox(storeId) || AttachedInGatewayMailbox(storeId);
        if (o && !IsContainer(o->type) && (gateway || HasAttachments(o->type))) {
            std::vector<CoreObject> kids = ListingObjects(storeId, nullptr);
            for (size_t k = 0; k < kids.size() && k < 32767; k++)
                SendFieldStream(objId, int16_t(k), RowRecords(kids[k], k), 44);
        }
    }
    SendEndOfData(objId);
}

bool CoreSession::DropFork(int16_t objId) {
    for (auto it = fForks.begin(); it != fForks.end(); ++it) {
        if (it->objId != objId) continue;
        fForks.erase(it);
        return true;
    }
    return false;
}

void CoreSession::SendMoreData(size_t budget) {
    if (fState != kLoggedIn) {
        fForks.clear();
        fDeferred.clear();
        return;
    }
    // What waits behind a listing goes first, in its order; forks follow once nothing waits.
    PumpDeferred(&budget);
    if (!fDeferred.empty()) return;
    while (budget > 0 && !fForks.empty()) {
        OutgoingFork& f = fForks.front();
        uint64_t n = std::min<uint64_t>(budget, f.total - f.position);
        uint64_t total = 0;
        std::optional<std::string> read;
        std::optional<std::string_view> slice;
        if (!n) {
            slice = std::string_view();
        } else if (f.cursor) {
            slice = f.cursor->ReadView(f.position, f.position + n);
        } else if ((read = fStore->DataSlice(f.storeId, f.kind, f.position, f.position + n, &total))) {
            slice = std::string_view(*read);
        }
        bool gone = !slice || (n && slice->empty());
        if (!gone && !slice->empty()) {
            bool last = f.position + slice->size() >= f.total;
            SendData(f.objId, f.kind, *slice, 0, slice->size(), last);
            f.position += slice->size();
            budget -= std::min<size_t>(budget, slice->size());
        }
        if (gone || f.position >= f.total) {
            // Done, or the fork went away (deleted, shortened) while it went out: the open ends.
            if (gone) Log("data fork of object " + std::to_string(f.storeId) + " ended early at " +
                          std::to_string(f.position) + " of " + std::to_string(f.total) + " bytes");
            int16_t objId = f.objId;
            int64_t storeId = f.storeId;
            fForks.erase(fForks.begin());
            SendOpenTail(objId, storeId);
        }
    }
}

// One row's list information: the type block (type, subtype, the store number as location), the
// name 8010, the unique id 49, and the thread id 38 (a configuration form's number), the date
// 1004, a message's sender 1002 and the form id 8121 when the object has them.
std::string CoreSession::RowRecords(const CoreObject& o, size_t position, uint16_t statusOr,
                                    const CoreStore::ChildRow* pre, int calendarParent, uint32_t dated) {
    (void)position;
    std::string block(16, '\0');
    // The list header: type and subtype bytes, the modification date (2-5: the store's stamp of
    // the object's last write), the status word (6-7) left 0 (a stored row is read and not
    // deleted), the store number as the location (8-11).
    block[0] = char(uint8_t(o.type));
    block[1] = char(uint8_t(o.subtype));
    std::vector<CoreField> rowFields = pre ? pre->fields : fStore->RowFields(o.id);
    // A message given its arrival date (8016, on the store's clock; an IMAP4 APPEND's date) is
    // dated by it rather than by its last write, a file by its upload.
    const uint32_t stamp = dated ? dated : fStore->RowDate(o, rowFields);
    for (int i = 0; i < 4; i++) block[size_t(2 + i)] = char(stamp >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) block[size_t(8 + i)] = char(uint32_t(o.id) >> (24 - 8 * i));
    // The size word (14-15, in the client's order like the flags): what an item holds with its
    // attachments, in kilobytes rounded up, or from 32 MB on as minus its megabytes. A file's row
    // tells its exact size in field 12 instead (below), which the file transfer lists.
    if (HasAttachments(o.type) && o.type != kFileType) {
        const uint64_t bytes = pre ? pre->bytes : fStore->ItemBytes(o.id);
        const uint64_t kb = (bytes + 1023) / 1024, mb = (bytes + 1048575) / 1048576;
        const uint16_t word = kb <= 32767 ? uint16_t(kb) : uint16_t(-int32_t(std::min<uint64_t>(mb, 32768)));
        block[14] = char(word & 0xFF);
        block[15] = char(word >> 8);
    }
    // The status word (0x8 draft, 0x10 deleted, 0x20 sent, 0x40 flagged, 0x80 unread), big-endian.
    uint16_t status = uint16_t((pre ? pre->status : fStore->Status(o.id)) | statusOr);
    block[6] = char(status >> 8);
    block[7] = char(status & 0xFF);
    std::string uid;
    AppendBE32(uid, uint32_t(o.id));
    // The message id 39: the site number as the high half, the store number as the low half.
    if (fSiteId.empty()) fSiteId = fStore->Setting("site.id") + " ";  // the site does not change while running
    std::string messageId = CoreStore::NumberedMessageId(uint32_t(std::atoll(fSiteId.c_str())), o.id);
    // A calendar's entries carry their times and repeat pattern; a meeting copied into several
    // calendars keeps its own message id in each.
    std::vector<CoreField> calendar;
    if (calendarParent != 0) calendar = fStore->CalendarRowFields(o);
    for (const CoreField& f : calendar)
        if (f.id == 39 && f.value.size() == 8) messageId = f.value;
    // The copies of an instant message keep the id of the message they were filed from; its form
    // is also the row's icon (the type block's word at 12, in the client's order like the flags).
    for (const CoreField& f : rowFields) {
        if (f.id == 39 && f.value.size() == 8) messageId = f.value;
        if (f.id == 8121 && f.value.size() == 2 && ZPGetBE16(reinterpret_cast<const uint8_t*>(f.value.data())) == kIMForm) {
            block[12] = char(kIMForm & 0xFF);
            block[13] = char(kIMForm >> 8);
        }
    }
    std::string recs = FieldRecord(2, 122, block) + FieldRecord(8010, 0, o.name.substr(0, 255)) +
                       FieldRecord(49, 14, uid) + FieldRecord(40, 14, uid) + FieldRecord(39, 122, messageId);
    // The subject 1001 is never sent as it is: an entry's name holds 63 characters, so a longer
    // subject of a mail row travels whole as the row's subject 9 (a counted text while it fits
    // one, else a text without a count byte), after the row's other fields.
    std::optional<CoreField> subject;
    for (CoreField& f : rowFields) {
        if (f.id == kArrivalDateField || f.id == 39) continue;
        // A message's row names its sender (1002), so that a listing shows who wrote each message
        // without opening it; of another entry the field is something else (a calendar entry's
        // duration comes with its times) and stays out.
        if (f.id == 1002 && (o.type != 4 || f.kind != 0)) continue;
        // A calendar entry's flags come with its times.
        if (f.id == 51 && std::any_of(calendar.begin(), calendar.end(), [](const CoreField& c) { return c.id == 51; }))
            continue;
        if (f.id == 1001) {
            // A message's subject; a task's or contact's too (its item name is the name it was
            // stored under). A task's start shares the field id with another index.
            const bool text = f.kind == 0 || f.kind == 80 || f.kind == 100 || f.kind == 107;
            if (o.type == 4 || ((o.type == 12 || o.type == 17) && text && f.index == -1)) subject = std::move(f);
            continue;
        }
        // An entry's client fields (dead properties, lock text, stored names) past 4 KB stay out of
        // the row, which a listing keeps whole in a bounded record; they stay stored.
        if (IsItemField(f.id) && f.value.size() > kRowItemFieldMax) continue;
        // A text longer than a counted text holds travels as a long text.
        recs += FieldRecord(f.id, f.kind == 0 && f.value.size() > 255 ? 100 : f.kind, f.value);
    }
    if (subject && (subject->kind == 0 || subject->kind == 80 || subject->kind == 100 || subject->kind == 107) &&
        !subject->value.empty() && subject->value != o.name)
        recs += FieldRecord(9, subject->value.size() <= 255 ? 0 : 100, subject->value);
    for (const CoreField& f : calendar)
        if (f.id != 39 && f.id != 1004) recs += FieldRecord(f.id, f.kind == 0 && f.value.size() > 255 ? 100 : f.kind, f.value);
    // The gateway's outbound queue reads a message's priority (bits 5-7 of its flags word 37)
    // from the row.
    if (fGateway && o.type == 4)
        if (std::optional<CoreField> flags = fStore->GetField(o.id, 37, -1))
            recs += FieldRecord(37, flags->kind, flags->value);
    if (o.type == kFileType) {
        // A file's row tells its size (the data fork's bytes, 12) so that a listing needs no open.
        uint64_t size = 0;
        fStore->DataSlice(o.id, 12, 0, 0, &size);
        std::string bytes;
        AppendBE32(bytes, uint32_t(std::min<uint64_t>(size, UINT32_MAX)));
        recs += FieldRecord(12, 14, bytes);
        // Its row is dated by its upload; the store's stamp of its last change of any kind (a
        // rename, a move or copy in, a field written) comes beside it, for the clients that sync
        // the folder by its changes. A removal's row is dated by the removal itself.
        if (uint32_t changed = dated ? 0 : fStore->ModStamp(o.id)) {
            std::string stamp;
            AppendBE32(stamp, changed);
            recs += FieldRecord(kChangeStampField, 14, stamp);
        }
    }
    return recs;
}

// A data stream of one kind (6 body, 12 data fork, 32 style, 42 document edit, 70 alternate
// body): the bytes [from, to) in records of the packet size, the last one flagged.
void CoreSession::SendData(int16_t objId, uint16_t kind, std::string_view bytes, size_t from, size_t to,
                           bool flagLast) {
    to = std::min(to, bytes.size());
    from = std::min(from, to);
    size_t maxPayload = std::min<size_t>(MaxPayload(), sizeof(tMGPMsg::b) - 10);
    size_t pos = from;
    tMGPMsg r;
    do {
        size_t n = std::min(to - pos, maxPayload);
        bool last = flagLast && pos + n == to;
        // The head and what follows the payload are zero; the payload is written over whole.
        std::memset(r.b, 0, 10);
        std::memset(r.b + 10 + n, 0, sizeof r.b - 10 - n);
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, kind);
        Put16(r, 4, 0xFFFF);
        Put16(r, 8, uint16_t(n | (last ? 0x8000 : 0)));
        std::memcpy(r.b + 10, bytes.data() + pos, n);
        SendReply(8, r);
        pos += n;
    } while (pos < to);
}

void CoreSession::SendRemovedRows(int16_t objId, OpenObject& open) {
    if (!open.rows) open.rows = std::make_shared<std::vector<int64_t>>(ListingRows(open.storeId, open.search.get()));
    std::vector<int64_t>& rows = *open.rows;
    for (const CoreRemoved& r : fStore->Removed(open.storeId)) {
        if (rows.size() >= 32767) break;
        if (!open.removedSent.emplace(r.object, r.name).second) continue;
        const CoreObject gone{r.object, open.storeId, r.type, r.subtype, r.name};
        const CoreStore::ChildRow pre{r.object, 0x10, r.fields, 0};
        std::string expiry;
        AppendBE32(expiry, r.stamp);
        rows.push_back(0);  // a row of no entry: list updates pass it by
        SendFieldStream(objId, int16_t(rows.size() - 1),
                        RowRecords(gone, rows.size() - 1, 0x10, &pre, 0, r.stamp) + FieldRecord(46, 14, expiry), 44);
    }
}

bool CoreSession::HandleDataRange(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0));
    auto it = fObjects.find(objId);
    if (it == fObjects.end()) {
        SendResult(66, kCoreErrNoObject);
        return true;
    }
    const int64_t storeId = it->second.storeId;
    bool range = Get16(rec, 2) == 1;
    if (range && (Get16(rec, 24) & 0x4) && (Get16(rec, 26) & 0x10)) {
        // The deleted items of a container; an item has none.
        if (storeId > 0 && IsContainer(it->second.type) && !it->second.hits) SendRemovedRows(objId, it->second);
        SendEndOfData(objId);
        SendResult(66, 0);
        return true;
    }
    if (!range && DropFork(objId)) {
        // The client stops the fork that follows the open (it fetches the rest in ranges): the
        // open ends here.
        SendEndOfData(objId);
        SendResult(66, 0);
        return true;
    }
    uint16_t first = Get16(rec, 12), last = Get16(rec, 22);
    if (range && first == last && first >= 1000 && storeId) {
        // One field: a single-field message whose data type is the field id.
        std::optional<CoreField> f = fStore->GetField(storeId, first, -1);
        // A value too large for one message goes out as a field stream below (a text field's
        // record carries at most 255 bytes of it).
        const bool text = f && SentKind(*f) == 0;
        if (f && 2 + (text ? 1 + std::min<size_t>(f->value.size(), 255) : f->value.size()) <= MaxPayload()) {
            std::string body = FieldRecord(first, SentKind(*f), f->value).substr(4);
            tMGPMsg r{};
            Put16(r, 0, uint16_t(objId));
            Put16(r, 2, first);
            Put16(r, 4, 0xFFFF);
            Put16(r, 8, uint16_t(body.size() | 0x8000));
            std::memcpy(r.b + 10, body.data(), body.size());
            SendReply(8, r);
            SendEndOfData(objId);
            SendResult(66, 0);
            return true;
        }
    }
    if (range && first < 1000) {
        // A range of data types, in their order: field data (20) and the data streams, the
        // first one from its offset, the last one up to its offset (0: to its end).
        uint64_t fromOffset = 0, toOffset = 0;
        std::memcpy(&fromOffset, rec.b + 4, 8);
        std::memcpy(&toOffset, rec.b + 14, 8);
        // A range that starts past the end of its first stream, or ends before it starts, asks
        // for bytes that are not there: refused whole, nothing is read. One that runs past the end
        // gets the bytes up to it.
        uint64_t held = 0;
        const bool stream = first == 6 || first == 12 || first == 13 || first == 32 || first == 42 || first == 70;
        const char* refusal = nullptr;
        if (stream && storeId && fStore->DataSlice(storeId, first, 0, 0, &held) && fromOffset > held)
            refusal = "it starts past the end of the data";
        else if (first == last && toOffset != 0 && toOffset < fromOffset)
            refusal = "it ends before it starts";
        if (refusal) {
            Log("data range " + std::to_string(fromOffset) + "-" + std::to_string(toOffset) + " of kind " +
                std::to_string(first) + " of object " + std::to_string(storeId) + " refused: " + refusal + " (" +
                std::to_string(held) + " bytes held)");
            SendResult(66, kCoreErrBadRecord);
            return true;
        }
        if (fConfig.dataRange) fConfig.dataRange(storeId, first, fromOffset, toOffset);
        for (uint16_t kind : {uint16_t(6), uint16_t(12), uint16_t(13), uint16_t(20), uint16_t(32), uint16_t(42), uint16_t(70)}) {
            if (kind < first || kind > last) continue;
            if (kind == 20) {
                std::string recs = storeId ? std::string() : ProfileRecords();
                for (const CoreField& f : storeId ? fStore->Fields(storeId) : std::vector<CoreField>())
                    recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
                if (!recs.empty()) SendFieldStream(objId, -1, recs);
                continue;
            }
            // Only the range is read: a large file is fetched in many ranges.
            uint64_t from = kind == first ? fromOffset : 0;
            uint64_t to = kind == last && toOffset ? toOffset : UINT64_MAX;
            std::optional<std::string> d;
            if (storeId && kind == 12) {
                std::shared_ptr<CoreStore::ForkCursor>& cursor = it->second.forkCursor;
                if (!cursor) cursor = fStore->OpenFork(storeId, kind);
                std::optional<std::string_view> v;
                if (cursor) v = cursor->ReadView(from, to);
                if (v) {
                    // Sent from the cursor's buffer before the cursor may go.
                    if (!v->empty()) SendData(objId, kind, *v, 0, v->size());
                    // The last range: the handle is not held while the object stays open.
                    if (to >= cursor->Size()) cursor.reset();
                    continue;
                }
                // The fork changed size since the cursor opened: this range is read afresh.
                cursor.reset();
                d = fStore->DataSlice(storeId, kind, from, to, nullptr);
            } else if (storeId) {
                d = fStore->DataSlice(storeId, kind, from, to, nullptr);
            }
            if (!d) continue;
            if (!d->empty()) SendData(objId, kind, *d, 0, d->size());
        }
        SendEndOfData(objId);
        SendResult(66, 0);
        return true;
    }
    std::string recs = storeId ? std::string() : ProfileRecords();
    for (const CoreField& f : storeId ? fStore->Fields(storeId) : std::vector<CoreField>()) {
        if (range && (f.id < first || f.id > last)) continue;
        recs += FieldRecord(f.id, SentKind(f), f.value, f.index);
    }
    if (!recs.empty()) SendFieldStream(objId, -1, recs);
    SendEndOfData(objId);
    SendResult(66, 0);
    return true;
}

