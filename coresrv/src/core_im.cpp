// Instant messaging. A new instant message is made from its form (23032) through the pseudo ObjID
// -7: an unfinished message in the writer's collection of conversation folders (typed folder 72)
// that no listing shows. Its two participants come as client ids (class 30, field 1007), its
// subject and the writer's own text as envelope updates (class 9, data types 9 and 8), its body
// and alternate body as data. The send (class 26) files one copy, unread, in the conversation
// folder of each participant (subtype 71, one per pair of users, made on the first message),
// both copies in one transaction, and drops the draft; opening either copy reads both.
//
// The presence of a user: the status (7019) and status text (7020) written on the system profile
// (class 9, data type 20, ObjID -3) are kept in the profile and copied to every row that shows the
// user on another desktop (a person: a link entry of subtype 33 carrying the user's client id in
// 8110), so that those desktops' listings get the changed row.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "coresrv/core_session.h"
#include "core_session_internal.h"
#include "zp/zp_endian.h"

using namespace coresess;

namespace {

constexpr int16_t kNewFromFormObj = -7;
constexpr uint16_t kParticipantsField = 8129, kSenderCidField = 8110, kSenderTextField = 5;
constexpr uint16_t kStatusField = 7019, kStatusTextField = 7020, kAddressField = 8012;
constexpr uint16_t kPersonSubtype = 33;
constexpr uint16_t kUnread = 0x80;
// A body (or alternate body) of one instant message; a status text.
constexpr size_t kIMBodyMax = 64 * 1024;
constexpr size_t kStatusTextMax = 199;
constexpr size_t kIMParticipantsMax = 16;

std::vector<uint32_t> ClientIds(const std::string& bytes) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(ZPGetBE32(reinterpret_cast<const uint8_t*>(bytes.data() + i)));
    return out;
}

std::set<uint32_t> Pair(const std::string& bytes) {
    std::vector<uint32_t> ids = ClientIds(bytes);
    return std::set<uint32_t>(ids.begin(), ids.end());
}

// A text cut to at most max bytes without splitting a UTF-8 character.
std::string CutText(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

}  // namespace

// Class 7 {-7, form}: a new object from a form; the instant-message form is served.
bool CoreSession::HandleNewFromForm(int16_t form) {
    if (form <= 0) {
        Log("new object from a form refused: no form given");
        SendResult(7, kCoreErrBadRecord);
        return true;
    }
    if (uint16_t(form) != kIMForm) {
        Log("new object from form " + std::to_string(form) + " refused: not served");
        SendResult(7, kCoreErrNoObject);
        return true;
    }
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    std::optional<int64_t> collection = u ? fStore->Link(u->desktop, "folder:" + std::to_string(kIMCollectionType))
                                          : std::nullopt;
    if (!collection) {
        Log("new instant message refused: " + CoreLogText(fUser) + " has no instant-messaging collection");
        SendResult(7, kCoreErrNoObject);
        return true;
    }
    std::vector<CoreField> fields{CoreField{8121, -1, 7, std::string{char(kIMForm >> 8), char(kIMForm & 0xFF)}}};
    std::optional<int64_t> id = fStore->CreateUnfinished(*collection, kMessageType, std::string(), fields);
    std::optional<CoreObject> o = id ? fStore->GetObject(*id) : std::nullopt;
    if (!o) {
        Log("new instant message refused: the store refused it");
        SendResult(7, kCoreErrBadRecord);
        return true;
    }
    Log("instant message " + std::to_string(*id) + " begun (unfinished until sent)");
    OpenStoreObject(7, *o, kNewFromFormObj, form);
    for (auto& [objId, open] : fObjects)
        if (open.storeId == *id) {
            fWriting[objId] = Writing{*id, false, {}};
            fIMDrafts.insert(objId);
        }
    return true;
}

// Class 30 {ObjID, kind, index, mode 0, flag 95, length at 10, field 1007 at 11}: the client ids of
// the participants of an instant message being written, 32-bit big-endian each. Two distinct
// users of this store, the writer among them; anything else is refused with its code and a log
// line, and the message can then no longer be sent.
bool CoreSession::HandleIMRecipients(int16_t objId, const std::string& ids) {
    tMGPMsg r{};
    Put16(r, 2, uint16_t(objId));
    auto refuse = [&](uint16_t code, const std::string& why) {
        Log("instant message recipients refused: " + why);
        if (auto w = fWriting.find(objId); w != fWriting.end() && fIMDrafts.count(objId)) w->second.failed = true;
        Put16(r, 0, code);
        SendReply(30, r);
        return true;
    };
    if (ids.empty() || ids.size() % 4 != 0 || ids.size() > 4 * kIMParticipantsMax)
        return refuse(kCoreErrBadRecord, "a client id list of " + std::to_string(ids.size()) + " bytes");
    const uint32_t own = ProfileNumber(fStore, fUser, 7006);
    std::set<uint32_t> pair;
    for (uint32_t cid : ClientIds(ids)) {
        if (fStore->UserByClientID(int32_t(cid)).empty()) return refuse(kCoreErrNoObject, "unknown client id " + std::to_string(cid));
        pair.insert(cid);
    }
    if (!pair.count(own)) return refuse(kCoreErrBadRecord, "the writer is not among the participants");
    if (pair.size() != 2) return refuse(kCoreErrBadRecord, std::to_string(pair.size()) + " participants (two are served)");
    std::string value;
    for (uint32_t cid : pair) value += BE32(cid);
    KeepDraftField(objId, CoreField{kParticipantsField, -1, 122, value});
    uint32_t partner = *pair.begin() == own ? *pair.rbegin() : *pair.begin();
    std::string name = fStore->UserByClientID(int32_t(partner)).substr(0, 200);
    r.b[8] = 1;
    r.b[9] = uint8_t(name.size());
    memcpy(r.b + 10, name.data(), name.size());
    SendReply(30, r);
    return true;
}

// Class 9 with data type 9 (the subject) or 8 (the writer's own text, form field 5) on an instant
// message being written: {ObjID, type, index, a counted text at 6}. Not answered when stored.
bool CoreSession::HandleEnvelopeText(int16_t objId, uint16_t type, const tMGPMsg& rec, int length) {
    if (length < 7 || 7 + rec.b[6] > length) return End("envelope text longer than its record");
    std::string text(reinterpret_cast<const char*>(rec.b + 7), rec.b[6]);
    uint16_t field = type == 9 ? 1001 : kSenderTextField;
    KeepDraftField(objId, CoreField{field, -1, 0, text});
    return true;
}

// A field of an instant message being written, replacing one of the same number.
void CoreSession::KeepDraftField(int16_t objId, CoreField field) {
    std::vector<CoreField>& kept = fWriting[objId].kept;
    for (CoreField& f : kept)
        if (f.id == field.id && f.index == field.index) {
            f = std::move(field);
            return;
        }
    kept.push_back(std::move(field));
}

// A field of an instant message being written: the one kept for its send, else the draft's own.
std::optional<CoreField> CoreSession::DraftField(int16_t objId, uint16_t id) {
    const Writing& w = fWriting[objId];
    for (const CoreField& f : w.kept)
        if (f.id == id && f.index == -1) return f;
    return fStore->GetField(w.storeId, id, -1);
}

namespace {

// A user's conversation folder with a partner: the collection's folder of subtype 71 whose
// participants (8129) are the pair, made when there is none. 0 when the store refuses.
int64_t ConversationFolder(CoreStore* store, const CoreUser& user, const std::string& partner, const std::string& pair) {
    std::optional<int64_t> collection = store->Link(user.desktop, "folder:" + std::to_string(kIMCollectionType));
    if (!collection) return 0;
    const std::set<uint32_t> wanted = Pair(pair);
    for (const CoreObject& c : store->Children(*collection)) {
        if (c.subtype != kIMFolderSubtype) continue;
        std::optional<CoreField> p = store->GetField(c.id, kParticipantsField, -1);
        if (p && Pair(p->value) == wanted) return c.id;
    }
    std::optional<int64_t> id =
        store->CreateObject(*collection, 2, kIMFolderSubtype, partner, {CoreField{kParticipantsField, -1, 122, pair}});
    return id ? *id : 0;
}

}  // namespace

std::optional<std::vector<int64_t>> coresess::FileInstantMessage(CoreStore* store, const IMToFile& m,
                                                               const std::function<void(int64_t)>& changed,
                                                               const std::function<void(int64_t)>& rowChanged,
                                                               uint16_t* code, std::string* why) {
    auto refuse = [&](uint16_t c, const std::string& text) {
        *code = c;
        *why = text;
        return std::nullopt;
    };
    for (const std::string* d : {&m.body, &m.alternate})
        if (d->size() > kIMBodyMax)
            return refuse(kCoreErrBadRecord, "a body of " + std::to_string(d->size()) + " bytes (at most " +
                                                 std::to_string(kIMBodyMax) + ")");
    std::optional<CoreUser> me = store->FindUser(m.sender), other = store->FindUser(m.recipient);
    if (!me || !other || me->name == other->name) return refuse(kCoreErrNoObject, "unknown or same participants");
    const uint32_t own = ProfileNumber(store, me->name, 7006), partnerId = ProfileNumber(store, other->name, 7006);
    if (!own || !partnerId) return refuse(kCoreErrNoObject, "a participant without a client id");
    for (const CoreUser* u : {&*me, &*other})
        if (!store->Link(u->desktop, "folder:" + std::to_string(kIMCollectionType)))
            return refuse(kCoreErrNoObject, CoreLogText(u->name) + " has no instant-messaging collection");
    const uint32_t lo = std::min(own, partnerId), hi = std::max(own, partnerId);
    const std::string pair = BE32(lo) + BE32(hi);

    CoreNewItem item;
    item.type = kMessageType;
    item.status = kUnread;
    item.name = CutText(m.subject.empty() ? std::string("Instant Message") : m.subject, kMaxFileName);
    const uint32_t now = uint32_t(time(nullptr));
    // The thread of a conversation: the same for every message between the two users.
    const uint32_t thread = (lo << 16) ^ hi;
    const uint32_t site = uint32_t(std::atoll(store->Setting("site.id").c_str()));
    item.fields = {CoreField{1001, -1, 0, m.subject},
                   CoreField{1002, -1, 0, me->name},
                   CoreField{1004, -1, 14, BE32(now)},
                   CoreField{1021, -1, 14, BE32(now)},
                   CoreField{8121, -1, 7, std::string{char(kIMForm >> 8), char(kIMForm & 0xFF)}},
                   CoreField{kSenderCidField, -1, 14, BE32(own)},
                   CoreField{kParticipantsField, -1, 122, pair},
                   CoreField{38, -1, 122, BE32(0) + BE32(thread)},
                   CoreField{39, -1, 122, BE32(site) + BE32(uint32_t(m.number))}};
    for (const CoreField& f : m.extra) item.fields.push_back(f);
    if (!m.body.empty()) item.data[6] = m.body;
    if (!m.alternate.empty()) item.data[70] = m.alternate;
    item.recipients.push_back(CoreRecipient{4, other->name});

    int64_t mine = ConversationFolder(store, *me, other->name, pair);
    int64_t theirs = ConversationFolder(store, *other, me->name, pair);
    if (!mine || !theirs) return refuse(kCoreErrBadRecord, "the store refused a conversation folder");
    std::optional<std::vector<int64_t>> filed = store->FileItem(item, {mine, theirs});
    if (!filed) return refuse(kCoreErrBadRecord, "the store refused it");
    for (int64_t copy : *filed) changed(copy);
    // The folders' rows go out with every message, unread or not before: a reader that does not
    // hold the conversation open learns of the message by its folder's row.
    for (int64_t folder : {mine, theirs}) {
        store->SetStatus(folder, uint16_t(store->Status(folder) | kUnread));
        rowChanged(folder);
    }
    return filed;
}

// The close of an instant message that was not sent: it goes.
void CoreSession::DropDraft(int16_t objId) {
    const int64_t draft = fWriting[objId].storeId;
    fWriting.erase(objId);
    if (fStore->IsUnfinished(draft) && fStore->DeleteObject(draft))
        Log("instant message " + std::to_string(draft) + " dropped unsent");
}

// Class 26 on an instant message being written: filed in both conversation folders or not at all.
bool CoreSession::SendInstantMessage(int16_t objId) {
    const int64_t draft = fWriting[objId].storeId;
    tMGPMsg r{};
    Put16(r, 2, uint16_t(objId));
    auto refuse = [&](uint16_t code, const std::string& why) {
        Log("instant message " + std::to_string(draft) + " not sent: " + why);
        Put16(r, 0, code);
        SendReply(26, r);
        return true;
    };
    if (fWriting[objId].failed) return refuse(kCoreErrBadRecord, "a write to it was refused");
    std::optional<CoreField> participants = DraftField(objId, kParticipantsField);
    std::vector<uint32_t> ids = participants ? ClientIds(participants->value) : std::vector<uint32_t>();
    if (ids.size() != 2) return refuse(kCoreErrBadRecord, "no recipients");
    const uint32_t own = ProfileNumber(fStore, fUser, 7006);
    IMToFile m;
    m.sender = fUser;
    m.recipient = fStore->UserByClientID(int32_t(ids[0] == own ? ids[1] : ids[0]));
    m.number = draft;
    if (std::optional<CoreField> subject = DraftField(objId, 1001)) m.subject = subject->value;
    if (std::optional<std::string> d = fStore->Data(draft, 6)) m.body = std::move(*d);
    if (std::optional<std::string> d = fStore->Data(draft, 70)) m.alternate = std::move(*d);
    for (uint16_t id : {kSenderTextField, kAddressField})
        if (std::optional<CoreField> f = DraftField(objId, id)) m.extra.push_back(*f);
    uint16_t code = 0;
    std::string why;
    // The copies, their folders' unread marks and the draft's end are one change: written
    // together (the draft becomes the copies, never both nor neither), and told to the
    // watchers once they are in the store.
    std::vector<int64_t> changed, rows;
    std::optional<std::vector<int64_t>> filed;
    {
        CoreStore::WriteGroup writes(fStore);
        if (writes.begun())
            filed = FileInstantMessage(
                fStore, m, [&](int64_t id) { changed.push_back(id); }, [&](int64_t id) { rows.push_back(id); }, &code,
                &why);
        if (filed && !(fStore->DeleteObject(draft) && writes.Commit(true))) {
            filed.reset();
            code = kCoreErrBadRecord;
            why = "the store refused it";
        }
    }
    if (!filed) return refuse(code ? code : kCoreErrBadRecord, why.empty() ? "the store refused it" : why);
    for (int64_t id : changed) Changed(id);
    for (int64_t folder : rows) RowChanged(folder);
    // The recipient's collection dates the recipient's last instant-message post.
    if (std::optional<CoreUser> to = fStore->FindUser(m.recipient))
        if (std::optional<int64_t> c = fStore->Link(to->desktop, "folder:" + std::to_string(kIMCollectionType)))
            Delivered(to->name, *c);
    // The draft has become the copies: its close finds nothing left to finish.
    fWriting.erase(objId);
    fIMDrafts.erase(objId);
    Log("instant message " + std::to_string(draft) + " from " + CoreLogText(fUser) + " to " + CoreLogText(m.recipient) +
        " filed as " + std::to_string((*filed)[0]) + " and " + std::to_string((*filed)[1]));
    SendReply(26, r);
    return true;
}

// An instant message was read: its copy in the other conversation folder is read too, and a
// conversation folder left without unread messages is no longer unread.
void CoreSession::ReadInstantMessage(int64_t storeId, std::vector<int64_t>* changed, std::vector<int64_t>* rows) {
    std::optional<CoreField> id = fStore->GetField(storeId, 39, -1);
    std::optional<CoreField> form = fStore->GetField(storeId, 8121, -1);
    if (!id || id->value.size() != 8 || !form || form->value.size() != 2 ||
        ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data())) != kIMForm)
        return;
    std::set<int64_t> folders;
    for (int64_t copy : fStore->CopiesOf(id->value)) {
        std::optional<CoreObject> c = fStore->GetObject(copy);
        if (!c) continue;
        folders.insert(c->parent);
        uint16_t status = fStore->Status(copy);
        if (copy == storeId || !(status & kUnread)) continue;
        if (fStore->SetStatus(copy, uint16_t(status & ~kUnread))) changed->push_back(copy);
    }
    for (int64_t folder : folders) {
        std::optional<CoreObject> f = fStore->GetObject(folder);
        if (!f || f->subtype != kIMFolderSubtype || !(fStore->Status(folder) & kUnread)) continue;
        if (!fStore->HasUnreadChild(folder) && fStore->SetStatus(folder, uint16_t(fStore->Status(folder) & ~kUnread)))
            rows->push_back(folder);
    }
}

// Class 9 with data type 20 {ObjID, 20, index, .., length at 10, the block at 12: six bytes, then
// field records}: on the system profile (-3) the user's presence, 7019 and 7020; on an object of
// the user's, its form fields, stored together. Not answered when stored.
bool CoreSession::HandleFieldBlock(int16_t objId, const tMGPMsg& rec, int length) {
    int n = Get16(rec, 10);
    if (n < 6 || 12 + n > length) return End("field block longer than its record");
    std::vector<CoreField> fields;
    if (!WalkFieldRecords(std::string(reinterpret_cast<const char*>(rec.b + 18), size_t(n - 6)), &fields, true)) {
        Log("field block refused: its records do not walk");
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    if (objId != kSystemProfileObj) {
        auto it = fObjects.find(objId);
        if (it == fObjects.end() || it->second.storeId <= 0 || !Mine(it->second.storeId)) {
            if (it != fObjects.end())
                Log("field block refused: object " + std::to_string(it->second.storeId) + " is not " + CoreLogText(fUser) + "'s");
            SendResult(9, kCoreErrNoObject);
            return true;
        }
        for (CoreField& f : fields)
            if (f.kind == 0) f.value = CutText(f.value, 255);
        if (!fStore->PutFields(it->second.storeId, fields)) {
            Log("store refused a field block of object " + std::to_string(it->second.storeId));
            SendResult(9, kCoreErrBadRecord);
            return true;
        }
        Changed(it->second.storeId);
        return true;
    }
    // The presence: only the status and its text are the user's to write.
    std::vector<CoreField> presence;
    for (const CoreField& f : fields) {
        if (f.id == kStatusTextField && f.index <= 0 && f.kind == 0 && f.value.size() <= kStatusTextMax) {
            presence.push_back(CoreField{kStatusTextField, -1, 0, f.value});
        } else if (f.id == kStatusField && f.index <= 0 && (f.kind == 7 || f.kind == 14) &&
                   (f.value.size() == 2 || f.value.size() == 4)) {
            presence.push_back(CoreField{kStatusField, -1, 7, f.value.substr(f.value.size() - 2)});
        } else {
            Log("system profile field " + std::to_string(f.id) + " of " + CoreLogText(fUser) + " refused");
            SendResult(9, kCoreErrBadRecord);
            return true;
        }
    }
    int rows = WritePresence(fStore, fUser, presence, [this](int64_t id) { Changed(id); });
    if (rows < 0) {
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Log("presence of " + CoreLogText(fUser) + " written to " + std::to_string(rows) + " row(s)");
    return true;
}

int coresess::WritePresence(CoreStore* store, const std::string& user, const std::vector<CoreField>& presence,
                            const std::function<void(int64_t)>& changed) {
    const uint32_t cid = ProfileNumber(store, user, 7006);
    int rows = 0;
    if (cid == 0 || presence.empty()) return 0;
    for (const CoreField& f : presence)
        if (!store->PutProfileField(user, f)) return -1;
    for (int64_t id : store->ObjectsOfClientId(cid)) {
        std::optional<CoreObject> o = store->GetObject(id);
        if (!o || o->subtype != kPersonSubtype) continue;
        if (store->PutFields(id, presence)) {
            rows++;
            changed(id);
        }
    }
    return rows;
}

// ---- chat conferences --------------------------------------------------------------------------
//
// A community on a desktop (a conference of subtype 66, its conference number in 8098) opens as a
// live chat (an object of type CHAT): the open joins its room, which every connection that has a
// conference of the same number open shares, so one user's link to another's community joins the
// same room. A line said in the room (class 58) reaches every member, the speaker too, as late
// forms data carrying the speaker's client id (8049), name (8053) and text (8047); a member who
// joins or leaves (the close of the chat, or the end of the connection) is told to the others as a
// member event of the system-line kind (13). Nothing of a chat is stored.

namespace {

constexpr uint16_t kConferenceType = 1, kChatType = 14, kConferenceNumberField = 8098;
constexpr uint16_t kChatFormsKind = 41, kMemberEventKind = 22, kSystemLineEvent = 13;
constexpr uint16_t kNowPlayingForm = 21008;
constexpr size_t kChatLineMax = 231;  // a chat line's own limit: its length is one byte of a record
enum ChatWhat { kChatLine = 0, kChatJoined = 1, kChatLeft = 2 };

}  // namespace

uint32_t coresess::ChatRoomOf(CoreStore* store, const CoreObject& o) {
    if (o.type != kConferenceType || o.subtype != kCommunitySubtype) return 0;
    std::optional<CoreField> f = store->GetField(o.id, kConferenceNumberField, -1);
    return f && f->value.size() == 4 ? ZPGetBE32(reinterpret_cast<const uint8_t*>(f->value.data())) : 0;
}

// The open of a community: the connection joins its room; the open is answered as one of a CHAT
// object, and the room's other members hear of it.
bool CoreSession::JoinChat(int cls, const CoreObject& o, int16_t parentObj, int16_t index) {
    const uint32_t room = ChatRoomOf(fStore, o);
    OpenObject oo{o.id, kChatType};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    CoreObject chat = o;
    chat.type = kChatType;
    SendOpenReply(cls, id, chat, parentObj, index);
    SendObjectContent(id, oo);
    Log(CoreLogText(fUser) + " joined chat room " + std::to_string(room) + " as object " + std::to_string(id));
    if (fConfig.chat) fConfig.chat(room, fUser, ProfileNumber(fStore, fUser, 7006), kChatJoined, std::string());
    // Added after the others were told: the joining member's own chat starts with the lines after.
    fChats[id] = room;
    return true;
}

// A member leaves the room of a chat it had open (its close or the end of its connection).
void CoreSession::LeaveChat(int16_t objId) {
    auto it = fChats.find(objId);
    if (it == fChats.end()) return;
    const uint32_t room = it->second;
    fChats.erase(it);
    Log(CoreLogText(fUser) + " left chat room " + std::to_string(room));
    if (fConfig.chat) fConfig.chat(room, fUser, ProfileNumber(fStore, fUser, 7006), kChatLeft, std::string());
}

// Class 58 {ObjID, command, then for a line (command 0) its length at 4 and its text at 5}: a line
// said in a joined chat. Chat commands (typing, away, ...) are not kept and get 1017; a line on an
// object that is no joined chat, or longer than its record, is refused with its code.
bool CoreSession::HandleChatRequest(const tMGPMsg& rec, int length) {
    const int16_t objId = int16_t(Get16(rec, 0));
    const uint16_t command = Get16(rec, 2);
    auto it = fChats.find(objId);
    if (it == fChats.end()) {
        Log("chat request on object " + std::to_string(objId) + " refused: no chat of this connection");
        SendResult(58, kCoreErrNoObject);
        return true;
    }
    if (command != 0) {
        Log("chat command " + std::to_string(command) + " not supported");
        SendResult(58, kCoreErrNotSupported);
        return true;
    }
    const size_t n = length >= 5 ? rec.b[4] : 0;
    if (length < 5 || n == 0 || n > kChatLineMax || 5 + int(n) > length) {
        Log("chat line refused: a line of " + std::to_string(n) + " bytes in a record of " + std::to_string(length));
        SendResult(58, kCoreErrBadRecord);
        return true;
    }
    const std::string text(reinterpret_cast<const char*>(rec.b + 5), n);
    if (fConfig.chat) fConfig.chat(it->second, fUser, ProfileNumber(fStore, fUser, 7006), kChatLine, text);
    return true;
}

void CoreSession::NotifyChat(uint32_t room, const std::string& user, uint32_t cid, int what, const std::string& text) {
    if (fState != kLoggedIn) return;
    for (const auto& [objId, joined] : fChats) {
        if (joined != room) continue;
        if (what == kChatLine) {
            // One line: the records share the line's index.
            SendFieldStream(objId, -1,
                            FieldRecord(8049, 14, BE32(cid), 0) + FieldRecord(8053, 0, user.substr(0, 255), 0) +
                                FieldRecord(8047, 0, text, 0),
                            kChatFormsKind);
            continue;
        }
        const std::string line = CutText(user, 200) + (what == kChatJoined ? " joined" : " left");
        tMGPMsg r{};
        Put16(r, 0, uint16_t(objId));
        Put16(r, 2, kMemberEventKind);
        Put16(r, 4, 0xFFFF);
        Put16(r, 8, kSystemLineEvent);
        Put16(r, 10, 0xFFFF);
        r.b[12] = uint8_t(line.size());
        memcpy(r.b + 13, line.data(), line.size());
        SendReply(8, r);
    }
}

// The send of a message of the now-playing form (21008) written in a conference: posted there at
// once, unread, without waiting for its close; nothing goes to the mailboxes of its recipients
// (they name conferences). false when the message is no such post.
bool CoreSession::PostNowPlaying(int16_t objId, const CoreObject& m) {
    std::optional<CoreField> form = fStore->GetField(m.id, 8121, -1);
    if (!form || form->value.size() != 2 || ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data())) != kNowPlayingForm)
        return false;
    std::optional<CoreObject> conference = fStore->GetObject(m.parent);
    if (!conference || conference->type != kConferenceType) return false;
    tMGPMsg r{};
    ZPStore16(r.b + 2, uint16_t(objId));
    uint16_t code = fWriting.count(objId) ? FinishWriting(objId) : uint16_t(0);
    if (code == 0 && !fStore->SetStatus(m.id, uint16_t(fStore->Status(m.id) | kUnread))) code = kCoreErrBadRecord;
    if (code == 0) {
        Log("now-playing message " + std::to_string(m.id) + " posted in conference " + std::to_string(m.parent));
        Changed(m.parent);
    } else {
        Log("now-playing message " + std::to_string(m.id) + " not posted: " + std::to_string(code));
    }
    ZPStore16(r.b, code);
    SendReply(26, r);
    return true;
}
