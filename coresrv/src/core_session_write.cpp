// Writes: field updates and their chunks, new objects and items, uploads, deletes, moves and
// copies, replies and forwards.
#include "coresrv/core_session.h"
#include "zp/zp_hex.h"
#include "zp/zp_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/crypto.h>

#include <set>
#include <unordered_set>

#include "mgp/mgp_prims.h"
#include "core_session_internal.h"

using namespace coresess;

namespace {

// The login address record: one short field record (big-endian id 1008, length, kind 0 and the
// address as a counted string) right at byte 12, without the head of a field block, whose first
// word is zero.
bool IsLoginAddressRecord(const tMGPMsg& rec, int length) {
    int n = Get16(rec, 10);
    if (Get16(rec, 2) != 20 || n < 7 || 12 + n > length) return false;
    const uint8_t* p = rec.b + 12;
    return ZPGetBE16(p) == 1008 && ZPGetBE16(p + 2) == n - 4 && ZPGetBE16(p + 4) == 0 && p[6] == n - 7;
}

// The file information of a new file's request (type and creator at 6 and 10, creation and
// modification dates at 56 and 60, in host order once received) as it is kept: a part that the
// request leaves 0 keeps what was kept before (a continued upload gives only its dates).
std::string FileInfoRecord(const tMGPMsg& rec, const std::optional<std::string>& before) {
    std::string kept;
    for (int i = 0; i < 4; i++) {
        uint32_t v = Get32(rec, i == 0 ? 6 : i == 1 ? 10 : i == 2 ? 56 : 60);
        if (v == 0 && before && before->size() == 16)
            v = ZPGetBE32(reinterpret_cast<const uint8_t*>(before->data()) + 4 * i);
        AppendBE32(kept, v);
    }
    return kept;
}

// Whether a field value's bytes are what its kind holds: two for a short (6, 7, 132, 133), four
// for a long (14), a length byte and at least that many bytes for a counted text (0, 107).
bool ValueFitsKind(uint16_t kind, const std::string& value) {
    switch (kind) {
    case 6: case 7: case 132: case 133: return value.size() == 2;
    case 14: return value.size() == 4;
    case 0: case 107: return value.empty() || size_t(uint8_t(value[0])) <= value.size() - 1;  // empty: malformed, below
    default: return true;
    }
}

}  // namespace

// Class 9 with data type 9 {ObjID, 9, index, a counted text at 6} on an open message, or on a form
// item (a task, 12, or a contact, 17): its subject (1001). Not answered when stored; false for an
// object of another type.
bool CoreSession::HandleMessageSubject(int16_t objId, const tMGPMsg& rec, int length) {
    auto it = fObjects.find(objId);
    std::optional<CoreObject> o = it != fObjects.end() ? fStore->GetObject(it->second.storeId) : std::nullopt;
    if (!o || (o->type != kMessageType && o->type != 12 && o->type != 17) || !Mine(o->id)) return false;
    if (length < 7 || 7 + rec.b[6] > length) return End("subject longer than its record");
    const std::string text(reinterpret_cast<const char*>(rec.b + 7), rec.b[6]);
    if (!fStore->PutField(o->id, CoreField{kSubjectField, -1, 0, text})) {
        if (auto w = fWriting.find(objId); w != fWriting.end()) w->second.failed = true;
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Changed(o->id);
    return true;
}

// A field of the key negotiation (the encryption object): the client's secret (1201, encrypted
// with the server's key) and the cipher it chose (1000), answered with the key material.
bool CoreSession::HandleKeyField(uint16_t field, uint16_t kind, const std::string& value, const tMGPMsg& rec) {
    if (fState != kNegotiating) return End("key negotiation field outside the negotiation");
    if (field == 1201) {
        if (kind != 122 || value.size() != 128) return End("client secret of the wrong form");
        fClientRandom = fKey->PrivateRaw(reinterpret_cast<const uint8_t*>(value.data()), value.size());
        if (fClientRandom.size() != 128) return End("client secret cannot be decrypted");
        return true;
    }
    if (field != 1000) return true;
    uint32_t chosen = kind == 14 && value.size() == 4 ? ZPGetBE32(rec.b + 12)
                      : kind == 7 && value.size() == 2 ? ZPGetBE16(rec.b + 12) : 0;
    if (chosen == 0 || (chosen & (chosen - 1)) || !(chosen & fConfig.offerMask))
        return End("client chose a cipher that was not offered (" + std::to_string(chosen) + ")");
    if (chosen != kMGPCryptNone && fClientRandom.empty()) return End("cipher chosen without a client secret");
    fChosenCipher = chosen;
    // Key material: the client XORs it with its random and takes bytes 1-16 as its sending
    // key, 17-32 as its receiving key.
    uint8_t keys[kKeyMaterial], material[kKeyMaterial];
    if (!fRandom.Fill(keys, sizeof keys)) return End("no random bytes for the link keys");
    for (int i = 0; i < kKeyMaterial; i++)
        material[i] = uint8_t(keys[i] ^ (fClientRandom.empty() ? 0 : fClientRandom[size_t(i)]));
    SendFieldStream(kEncryptionObj, -1,
                    FieldRecord(1200, 122, std::string(reinterpret_cast<char*>(material), kKeyMaterial)));
    // The switch falls exactly between the frame that carried the material and the next one.
    bool switched = fKeysFn && fKeysFn(chosen, keys + 17, 16, keys + 1, 16);
    OPENSSL_cleanse(keys, sizeof keys);
    OPENSSL_cleanse(material, sizeof material);
    OPENSSL_cleanse(fClientRandom.data(), fClientRandom.size());
    fClientRandom.clear();
    if (!switched) return End("keys refused");
    fNegotiated = true;
    Log(std::string("key negotiation: cipher ") + CryptName(chosen));
    fState = kAuthenticating;
    SendChallenge();
    return true;
}

bool CoreSession::HandleObjUpdate(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t field = Get16(rec, 2);
    int16_t index = int16_t(Get16(rec, 4));
    if (fState == kLoggedIn && objId >= kFirstObjId) fWrittenItems.insert(objId);
    if (fState == kLoggedIn && IsSearchForm(objId)) return SearchFormField(objId, rec, length);
    if (field >= 1000 && HandleWebUpdate(objId, field, rec, length)) return true;
    // The login address, sent at the login and again by a pooled login for a client at another
    // address: accepted and not used, without an answer (one would be taken as the reply to the
    // connection's next request).
    if (objId == kAddressObj && IsLoginAddressRecord(rec, length)) return true;
    // A block of field records (the presence on the system profile, a form's fields).
    if (field == 20 && fState == kLoggedIn) return HandleFieldBlock(objId, rec, length);
    // The subject and the writer's own text of an instant message being written.
    if ((field == 8 || field == 9) && fState == kLoggedIn && fIMDrafts.count(objId))
        return HandleEnvelopeText(objId, field, rec, length);
    // The subject of a message (the client's form field 7), as the envelope's text.
    if (field == 9 && fState == kLoggedIn && HandleMessageSubject(objId, rec, length)) return true;
    if (objId == kAddressObj) return true;  // the login address is accepted and not used
    if (field == 6 || field == 12 || field == 32 || field == 42 || field == 70) return HandleDataReplace(rec, length);
    // The list information of an entry (1) or of the open item itself (2, as a client sends it for
    // an item it has written), and the item's envelope header (3).
    if ((field == 1 || field == 2) && fState == kLoggedIn) return HandleListInfoUpdate(objId, index, rec, length);
    if (field == 3 && fState == kLoggedIn) return HandleEnvelopeHeader(objId);
    if (field == 29 && fState == kLoggedIn) return HandleRightsUpdate(objId, index, rec, length);
    if (field == 15 && fState == kLoggedIn) return HandleUnreadUpdate(objId, index, rec, length);
    if (field == 48 && fState == kLoggedIn) return HandleUndelete(objId, index);
    if (field < 1000) {
        Log("field update of data type " + std::to_string(field) + " not supported");
        SendResult(9, kCoreErrNotSupported);
        return true;
    }
    int amt = Get16(rec, 8);
    if (amt < 2 || 10 + amt > length) return End("malformed field update (length " + std::to_string(amt) + ")");
    uint16_t kind = ZPGetBE16(rec.b + 10);
    std::string value(reinterpret_cast<const char*>(rec.b + 12), size_t(amt - 2));
    if (objId == kEncryptionObj) return HandleKeyField(field, kind, value, rec);
    if (objId == kAuthObj) {
        if (fState != kAuthenticating && fState != kLoginWait) return End("login field outside the login");
        if (fLoginFields.size() > 32) return End("too many login fields");
        if (kind == 0 && !value.empty()) value = value.substr(1, size_t(uint8_t(value[0])));
        fLoginFields[field] = value;
        OPENSSL_cleanse(value.data(), value.size());  // proofs and passwords live in one place
        if (field == 1010 && kind == 14 && value.size() == 4) fAnswerFlags = ZPGetBE32(rec.b + 12);
        return true;
    }
    if (fState != kLoggedIn) {
        SendResult(9, kCoreErrNotLoggedIn);
        return true;
    }
    auto it = fObjects.find(objId);
    if (it == fObjects.end()) {
        SendResult(9, kCoreErrNoObject);
        return true;
    }
    if (it->second.storeId == 0) {
        // The system profile is the server's own: it is read, not written.
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    // A value that does not fit its kind (a short of other than two bytes, a long of other than
    // four, a text whose length byte runs past the record) is refused, never cut or padded.
    const bool announced = (kind == 0 || kind == 107) ? amt == 3 : amt == 2;
    if (!announced && !ValueFitsKind(kind, value)) {
        Log("field " + std::to_string(field) + " refused: " + std::to_string(value.size()) + " bytes do not fit kind " +
            std::to_string(kind));
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    CoreField f;
    f.id = field;
    f.index = index;
    // Dead properties, lock text and stored names written on a container's row are the entry's.
    int64_t target = it->second.storeId;
    uint16_t refusal = 0;
    if (int64_t entry = ItemFieldTarget(objId, field, index, &refusal); entry != 0) {
        if (entry < 0) {
            Log("item field " + std::to_string(field) + " of row " + std::to_string(index) + " refused (" +
                std::to_string(refusal) + ")");
            SendResult(9, refusal);
            return true;
        }
        if (uint16_t fault = TakeFault(9)) {
            Log("item field " + std::to_string(field) + " of row " + std::to_string(index) + " failed as told (" +
                std::to_string(fault) + ")");
            SendResult(9, fault);
            return true;
        }
        target = entry;
        f.index = -1;
    } else if (index < 0 && IsItemField(field) && !IsContainer(it->second.type)) {
        // The same fields written on the entry opened itself fail as told all the same.
        if (uint16_t fault = TakeFault(9)) {
            Log("item field " + std::to_string(field) + " failed as told (" + std::to_string(fault) + ")");
            SendResult(9, fault);
            return true;
        }
    }
    // A bookmark's address comes at index 0; the listing shows it as the entry's own field.
    if (field == kBookmarkAddress && index == 0) f.index = -1;
    f.kind = kind == 107 ? 0 : kind;
    if (kind == 0 || kind == 107) {
        if (value.empty()) return End("text field without its length byte");
        // The length byte stops at 255: a longer text sent whole fills the rest of the record.
        const size_t count = uint8_t(value[0]);
        value = amt == 3 ? std::string() : value.substr(1, count == 255 ? std::string::npos : count);
    }
    f.value = value;
    if (target == it->second.storeId && NamesARow(it->second, field, index) && (kind == 0 || kind == 107) && amt > 3)
        return RenameEntry(objId, index, value);
    // A text of only its length byte or bytes without any announce a value that follows in
    // chunks (or an empty one): it is collected and stored once complete.
    const bool text = kind == 0 || kind == 107;
    if ((text && amt == 3) || (!text && amt == 2)) {
        fPending.active = true;
        fPending.objId = objId;
        fPending.storeId = target;
        fPending.field = field;
        fPending.index = index;  // as sent: the chunks name it so
        fPending.kind = f.kind;
        fPending.head = text ? 3 : 2;
        fPending.data = false;
        fPending.value.clear();
        return true;
    }
    if (!fStore->PutField(target, f)) {
        Log("store refused the update of field " + std::to_string(field));
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    FieldChanged(objId, target, field, index);
    return true;
}

void CoreSession::CommitPending() {
    fPending.active = false;
    CoreField f;
    f.id = fPending.field;
    f.index = fPending.index;
    f.kind = fPending.kind;
    f.value.swap(fPending.value);
    auto open = fObjects.find(fPending.objId);
    // An entry's own field written through its container's row (see ItemFieldTarget).
    if (open != fObjects.end() && open->second.storeId != fPending.storeId) f.index = -1;
    if (!fPending.data && open != fObjects.end() && open->second.storeId == fPending.storeId &&
        NamesARow(open->second, f.id, f.index)) {
        RenameEntry(fPending.objId, int16_t(f.index), f.value);
        return;
    }
    if (fPending.data) {
        if (!fStore->PutData(fPending.storeId, f.id, f.value)) {
            Log("store refused the data of type " + std::to_string(f.id));
            SendResult(10, kCoreErrBadRecord);
            return;
        }
    } else if (!fStore->PutField(fPending.storeId, f)) {
        Log("store refused the update of field " + std::to_string(f.id));
        SendResult(9, kCoreErrBadRecord);
        return;
    }
    if (fPending.data) Changed(fPending.storeId);
    else FieldChanged(fPending.objId, fPending.storeId, fPending.field, fPending.index);
}

void CoreSession::DropPending(const std::string& why) {
    if (!fPending.active) return;
    Log("value of field " + std::to_string(fPending.field) + " not stored (" + std::to_string(fPending.value.size()) +
        " bytes received): " + why);
    fPending.active = false;
    std::string().swap(fPending.value);
}

bool CoreSession::HandleChunk(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t field = Get16(rec, 2);
    int16_t index = int16_t(Get16(rec, 4));
    if (field < 1000) {
        SendResult(10, kCoreErrNotSupported);
        return true;
    }
    uint32_t offset = Get32(rec, 6);
    int n = Get16(rec, 10);
    if (12 + n > length) return End("malformed data chunk");
    if (fState != kLoggedIn || !fObjects.count(objId)) {
        DropPending("chunk for an object that is not open");
        SendResult(10, fState != kLoggedIn ? kCoreErrNotLoggedIn : kCoreErrNoObject);
        return true;
    }
    // A chunk continues the value its field update announced, in order and without holes.
    PendingValue& p = fPending;
    const char* refusal = nullptr;
    if (!p.active || p.objId != objId || p.field != field || p.index != index)
        refusal = "no field update announced it";
    else if (offset != p.head + p.value.size())
        refusal = "it does not continue the value";
    else if (p.value.size() + size_t(n) > kCoreMaxFieldValue)
        refusal = "the value would pass 16 MiB";
    if (refusal) {
        Log("data chunk for field " + std::to_string(field) + " refused: " + refusal);
        DropPending("a chunk was refused");
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    p.value.append(reinterpret_cast<const char*>(rec.b + 12), size_t(n));
    return true;
}
// ---- writes ----------------------------------------------------------------------------------------

void CoreSession::Changed(int64_t storeId) {
    fOwnChange = true;
    if (fConfig.changed) fConfig.changed(storeId);
    fOwnChange = false;
}

void CoreSession::FieldChanged(int16_t objId, int64_t storeId, uint16_t field, int32_t index) {
    Changed(storeId);
    auto it = fObjects.find(objId);
    if (index < 0 && IsItemField(field) && it != fObjects.end() && it->second.storeId == storeId &&
        !IsContainer(it->second.type))
        SendListUpdates(storeId, true, false);
}

void CoreSession::RowChanged(int64_t storeId) {
    if (!fConfig.rowChanged) return Changed(storeId);
    fOwnChange = true;
    fConfig.rowChanged(storeId);
    fOwnChange = false;
}

bool CoreSession::IsCalendarEntry(int64_t storeId) {
    std::optional<CoreField> form = fStore->GetField(storeId, 8121, -1);
    if (!form || form->value.size() != 2) return false;
    const uint16_t id = ZPGetBE16(reinterpret_cast<const uint8_t*>(form->value.data()));
    return id == 161 || id == 163;
}

bool CoreSession::Mine(int64_t storeId) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    return u && storeId > 0 && Reachable(storeId, u->desktop);
}

int64_t CoreSession::ObjectAt(int16_t objId, int16_t index) {
    auto it = fObjects.find(objId);
    if (it == fObjects.end() || it->second.storeId == 0) return -1;
    int64_t id = it->second.storeId;
    if (index != -1 && it->second.rows && (it->second.live || it->second.search || it->second.hits)) {
        // A listing this connection has seen: its rows keep their numbers while the folder changes.
        const std::vector<int64_t>& rows = *it->second.rows;
        id = index >= 0 && size_t(index) < rows.size() && rows[size_t(index)] > 0 ? rows[size_t(index)] : -1;
        if (id > 0) {
            std::optional<CoreObject> c = fStore->GetObject(id);
            // A hit list's rows lie anywhere below its folder.
            if (!c || (c->parent != it->second.storeId && !it->second.hits)) id = -1;
        }
    } else if (index != -1) {
        const std::vector<int64_t>& rows = StoreRows(it->second);
        id = index >= 0 && size_t(index) < rows.size() ? rows[size_t(index)] : -1;
    }
    return Mine(id) ? id : -1;
}

const std::vector<int64_t>& CoreSession::StoreRows(OpenObject& open) {
    const uint64_t stamp = fStore->ListingStamp(open.storeId);
    if (!open.storeRows || open.storeRowsStamp != stamp || uint32_t(std::time(nullptr)) >= open.storeRowsUntil) {
        uint32_t until = UINT32_MAX;
        auto ids = std::make_shared<std::vector<int64_t>>();
        for (const CoreObject& k : ListingObjects(open.storeId, nullptr, &until)) ids->push_back(k.id);
        open.storeRows = std::move(ids);
        open.storeRowsStamp = stamp;
        open.storeRowsUntil = until;
    }
    return *open.storeRows;
}

void CoreSession::OpenStoreObject(int cls, const CoreObject& o, int16_t parentObj, int16_t index) {
    OpenObject oo{o.id, o.type};
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return;
    }
    SendOpenReply(cls, id, o, parentObj, index);
    SendObjectContent(id, oo);
}

// Class 13 {type byte, option byte, name (23) at 2, form id at 28, longer name (63) at 50}: a new
// object in the focused container, opened at once (class-7 open reply).
bool CoreSession::HandleCreate(const tMGPMsg& rec) {
    uint16_t type = rec.b[0];
    std::string name = rec.b[50] ? PString(rec, 50, 64) : PString(rec, 2, 24);
    uint16_t form = Get16(rec, 28);
    auto it = fObjects.find(fFocus);
    int64_t container = it != fObjects.end() ? it->second.storeId : -1;
    std::optional<CoreObject> c = container > 0 ? fStore->GetObject(container) : std::nullopt;
    if (type == 21) {
        Log("create of a user not supported");
        SendResult(13, kCoreErrNotSupported);
        return true;
    }
    if (!c || !IsContainer(c->type) || !Mine(c->id)) {
        SendResult(13, kCoreErrNoObject);
        return true;
    }
    // A folder is made once: one of a name the container already lists (in any letter case) is
    // refused, however many clients ask for it at once.
    if (IsContainer(type) && NameListed(c->id, name)) {
        Log("create of folder \"" + CoreLogText(name) + "\" refused: the name is taken");
        SendResult(13, kCoreErrNameTaken);
        return true;
    }
    std::vector<CoreField> fields;
    if (form) fields.push_back(CoreField{8121, -1, 7, std::string{char(form >> 8), char(form)}});
    // A message is written after it is made: until its writer closes it, it is unfinished and
    // shows in no listing.
    const bool message = type == kMessageType;
    std::optional<int64_t> id = message ? fStore->CreateUnfinished(c->id, type, name, fields)
                                        : fStore->CreateObject(c->id, type, 0, name, fields);
    // A message being written is a draft to its writer until it is sent or stored.
    if (id && message) fStore->SetStatus(*id, kDraftStatus);
    std::optional<CoreObject> o = id ? fStore->GetObject(*id) : std::nullopt;
    if (!o) {
        SendResult(13, kCoreErrBadRecord);
        return true;
    }
    Log("created object " + std::to_string(*id) + " \"" + CoreLogText(name) + "\" of type " + std::to_string(type) +
        (message ? " (unfinished until closed)" : ""));
    // A form document of the bookmark form in a bookmarks folder is listed as a bookmark.
    if (c->subtype == kBookmarksSubtype && type == kProfileType && form == kBookmarkForm) fStore->SetStatus(*id, kBookmarkFlag);
    // A new item is a new row of every open listing of its folder, this connection's too (its
    // writer waits for the row); a new folder is told as a change of its parent, and this
    // connection's own open listings of the parent get its row as well: the sessions that share
    // the connection read those listings, and one that lists or deletes the folder after the
    // answer finds it there. A message is listed once it is stored.
    if (!message && !IsContainer(type) && fConfig.changed) {
        fConfig.changed(*id);
    } else if (!message) {
        SendListUpdates(*id, true);
        fOwnListsCurrent = true;
        Changed(c->id);
        fOwnListsCurrent = false;
    }
    OpenStoreObject(7, *o, fFocus, -1);
    if (message) {
        for (auto& [objId, open] : fObjects)
            if (open.storeId == *id) fWriting[objId] = Writing{*id, false, {}};
    }
    return true;
}

// Classes 21 (a new item in a container) and 27 (a new attachment of an item): {option, parent
// ObjID, -1, file information at 6 (its name at 16), second word at 64, name (255) at 128}. The
// answer comes in the request's class: {0, new ObjID, 12 (the data fork), then the data-fork bytes
// the server already holds as 64 bits}; the new object's data follows.
bool CoreSession::HandleNewItem(int cls, const tMGPMsg& rec) {
    int16_t parentObj = int16_t(Get16(rec, 2));
    std::string name = rec.b[128] ? PString(rec, 128, 256) : PString(rec, 16, 24);
    int64_t parent = ObjectAt(parentObj, -1);
    std::optional<CoreObject> p = parent > 0 ? fStore->GetObject(parent) : std::nullopt;
    if (!p || (cls == 21) != IsContainer(p->type)) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    if (name.empty() || name.size() > kMaxFileName) {
        Log("new file refused: a name of " + std::to_string(name.size()) + " characters (1 to " +
            std::to_string(kMaxFileName) + ")");
        SendResult(cls, kCoreErrBadRecord);
        return true;
    }
    // Option 1 replaces the entry of that name (or the entry at Index): the entry itself takes the
    // upload, so that its old data stays whole until the new data is stored. A non-zero caller's
    // value (at 64) continues the stored data fork: the reply tells its size, and what the upload
    // sends is stored after it.
    std::optional<CoreObject> o;
    bool replacing = false;
    uint64_t held = 0;
    if ((Get16(rec, 0) & 1) != 0) {
        int16_t index = int16_t(Get16(rec, 4));
        int64_t old = index >= 0 ? ObjectAt(parentObj, index) : -1;
        // By name, without regard to ASCII case, as clients find the entry to replace.
        auto lower = [](std::string v) {
            for (char& c : v)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            return v;
        };
        for (const CoreObject& k : index >= 0 ? std::vector<CoreObject>() : fStore->Children(parent))
            if (old <= 0 && lower(k.name) == lower(name)) old = k.id;
        std::optional<CoreObject> existing = old > 0 ? fStore->GetObject(old) : std::nullopt;
        if (existing && existing->type == kFileType) {
            o = existing;
            replacing = true;
            if (Get16(rec, 64) != 0) held = fStore->Data(existing->id, 12).value_or(std::string()).size();
        } else if (existing) {
            fStore->DeleteObject(existing->id);
        }
    }
    if (!o) {
        std::optional<int64_t> id = fStore->CreateObject(parent, kFileType, 0, name, {});
        o = id ? fStore->GetObject(*id) : std::nullopt;
        // Until its data is stored (or its writer closes it) the store knows it as made for an
        // upload: a core server that stops in between removes it at its next start, and a
        // cut-off upload leaves no empty file behind.
        if (o && cls == 21 && fStore->MarkAwaitingData(o->id)) fAwaitingData.insert(o->id);
    }
    const uint16_t uploadFlags = replacing ? 0 : Get16(rec, 0);
    if (!o) {
        SendResult(cls, kCoreErrBadRecord);
        return true;
    }
    if (o->type == kFileType) fStore->PutData(o->id, kFileInfoData, FileInfoRecord(rec, fStore->Data(o->id, kFileInfoData)));
    OpenObject oo{o->id, o->type};
    int16_t objId = NewObjId(oo);
    if (objId < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return true;
    }
    fRestarts.erase(objId);
    if (held) fRestarts[objId] = held;
    if (cls == 21) BeginVersionUpload(objId, o->id, parent, uploadFlags);
    Log(std::string(replacing ? "replacing " : "new ") + (cls == 21 ? "item" : "attachment") + " " + std::to_string(o->id) +
        " \"" + CoreLogText(name) + "\"" + (held ? ", continuing after " + std::to_string(held) + " bytes" : ""));
    if (!replacing) Changed(parent);
    // The client takes the new ObjID from 2, and from 4 the fork whose bytes the server already
    // holds for the upload: 64-bit at 6, in host order (as the file information's sizes).
    tMGPMsg r{};
    Put16(r, 2, uint16_t(objId));
    Put16(r, 4, 12);
    std::memcpy(r.b + 6, &held, 8);
    SendReply(cls, r, 14);
    // The uploader's own open listings of the folder learn the new row too, before the file's
    // content: a page that uploads waits for the folder to list the file.
    if (!replacing) SendListUpdates(o->id, true);
    SendObjectContent(objId, oo);
    return true;
}

// The store number of an open object that a write of class cls names; 0 (after answering the
// write with the refusal) when the connection is not logged in or the object is not open or is the
// system profile.
int64_t CoreSession::WritableObject(int cls, int16_t objId) {
    auto it = fObjects.find(objId);
    if (fState == kLoggedIn && it != fObjects.end() && it->second.storeId != 0) return it->second.storeId;
    SendResult(cls, fState != kLoggedIn ? kCoreErrNotLoggedIn : kCoreErrNoObject);
    return 0;
}

// Upload chunk {ObjID, fork 12 or 13, 0, length with the end flag in bit 15, data at 8}. The
// chunks gather in a buffer that goes to the store as one piece whenever it fills, so that a large
// file is never held whole.
bool CoreSession::HandleUploadChunk(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t fork = Get16(rec, 2), word = Get16(rec, 6);
    int n = word & 0x7FFF;
    if (length < 8 || 8 + n > length) return End("malformed upload chunk");
    int64_t storeId = WritableObject(10, objId);
    if (storeId <= 0) return true;
    if (auto refused = fRefusedUploads.find(objId); refused != fRefusedUploads.end()) {
        if (refused->second.fork == fork) {
            refused->second.dropped += uint64_t(n);
            if (word & 0x8000) {
                Log("the rest of a refused upload of fork " + std::to_string(fork) + " dropped: " +
                    std::to_string(refused->second.dropped) + " bytes");
                fRefusedUploads.erase(refused);
            }
            return true;
        }
        fRefusedUploads.erase(refused);
    }
    auto it = fUploads.find(objId);
    if (it != fUploads.end() && it->second.fork != fork) {
        CommitUpload(objId, "another fork began");
        it = fUploads.end();
    }
    if (it == fUploads.end()) {
        int64_t number = fStore->BeginUpload();
        it = fUploads.emplace(objId, Upload{objId, storeId, fork, number, 0, std::string()}).first;
    }
    Upload& u = it->second;
    if (u.size + uint64_t(n) > kCoreMaxUpload) {
        Log("upload of fork " + std::to_string(fork) + " refused: it would pass " + std::to_string(kCoreMaxUpload >> 20) + " MiB");
        RefuseUpload(objId, word);
        return true;
    }
    // A profile picture is small: a larger one is refused whole and the old one stays. The
    // object is looked at once, by the chunk that passes the limit, not by every chunk after it.
    if (fork == 12 && u.size <= kProfilePictureMax && u.size + uint64_t(n) > kProfilePictureMax) {
        std::optional<CoreObject> o = fStore->GetObject(storeId);
        std::optional<CoreObject> folder = o ? fStore->GetObject(o->parent) : std::nullopt;
        if (o && o->name == kProfilePictureName && folder && folder->subtype == kProfileSubtype) {
            Log("profile picture " + std::to_string(storeId) + " refused: more than " +
                std::to_string(kProfilePictureMax >> 10) + " KiB");
            RefuseUpload(objId, word);
            return true;
        }
    }
    u.piece.append(reinterpret_cast<const char*>(rec.b + 8), size_t(n));
    u.size += uint64_t(n);
    if (u.piece.size() >= kUploadPieceBytes && !StoreUploadPiece(u)) {
        Log("store refused a piece of fork " + std::to_string(fork));
        RefuseUpload(objId, word);
        return true;
    }
    if (word & 0x8000) CommitUpload(objId, "");
    return true;
}

// Drops the upload of objId and answers it with the refusal; unless the chunk that ends it (its
// word) carries the end mark, the chunks still to come of that fork are dropped too.
void CoreSession::RefuseUpload(int16_t objId, uint16_t word) {
    auto it = fUploads.find(objId);
    if (it == fUploads.end()) return;
    const uint16_t fork = it->second.fork;
    EndVersionUpload(objId, false);
    DropUpload(objId);
    if (!(word & 0x8000)) fRefusedUploads[objId] = RefusedUpload{fork, 0};
    fWriteReplyObjId = objId;
    SendResult(10, kCoreErrBadRecord);
}

bool CoreSession::StoreUploadPiece(Upload& u) {
    if (u.piece.empty()) return true;
    bool ok = fStore->AddUploadPiece(u.number, u.piece.data(), u.piece.size());
    u.piece.clear();
    return ok;
}

void CoreSession::DropUpload(int16_t objId) {
    auto it = fUploads.find(objId);
    if (it == fUploads.end()) return;
    fStore->DropUpload(it->second.number);
    fUploads.erase(it);
}

void CoreSession::CommitUpload(int16_t objId, const std::string& why) {
    auto it = fUploads.find(objId);
    if (it == fUploads.end()) return;
    fWriteReplyObjId = objId;
    if (!why.empty()) Log("fork " + std::to_string(it->second.fork) + " stored without its end mark: " + why);
    if (!StoreUploadPiece(it->second)) {
        Log("store refused a piece of fork " + std::to_string(it->second.fork));
        DropUpload(objId);
        SendResult(10, kCoreErrBadRecord);
        return;
    }
    Upload u = std::move(it->second);
    fUploads.erase(it);
    if (uint16_t fault = TakeFault(10)) {
        Log("upload of fork " + std::to_string(u.fork) + " of " + std::to_string(u.storeId) + " failed as told (" +
            std::to_string(fault) + "): nothing stored");
        fStore->DropUpload(u.number);
        fRestarts.erase(u.objId);
        EndVersionUpload(u.objId, false);
        SendResult(10, fault);
        return;
    }
    uint64_t keep = 0;
    if (auto restart = fRestarts.find(u.objId); restart != fRestarts.end() && u.fork == 12) {
        // A continued upload: what was stored before the restart point stays in front.
        uint64_t held = fStore->DataSize(u.storeId, 12);
        keep = restart->second;
        fRestarts.erase(restart);
        std::string refusal;
        if (held < keep)
            refusal = "the file holds " + std::to_string(held) + " bytes, fewer than the " + std::to_string(keep) + " it continues";
        else if (keep + u.size > kCoreMaxUpload)
            refusal = "it would pass " + std::to_string(kCoreMaxUpload >> 20) + " MiB";
        if (!refusal.empty()) {
            Log("continued upload of " + std::to_string(u.storeId) + " refused: " + refusal);
            fStore->DropUpload(u.number);
            SendResult(10, kCoreErrBadRecord);
            return;
        }
    }
    if (!fStore->CommitUpload(u.number, u.storeId, u.fork, keep)) {
        Log("store refused fork " + std::to_string(u.fork));
        SendResult(10, kCoreErrBadRecord);
        return;
    }
    if (fAwaitingData.erase(u.storeId)) fStore->DataArrived(u.storeId);
    if (u.fork == 12) EndVersionUpload(u.objId, true);
    Changed(u.storeId);
}

// Data chunk {ObjID, data type, index, u32 offset, u16 length, bytes}: writing at an offset keeps
// what lies before it and replaces the rest; the chunks of one write are stored together.
bool CoreSession::HandleDataChunk(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t kind = Get16(rec, 2);
    uint32_t offset = Get32(rec, 6);
    int n = Get16(rec, 10);
    if (length < 12 || 12 + n > length) return End("malformed data chunk");
    int64_t storeId = WritableObject(10, objId);
    if (storeId <= 0) return true;
    PendingValue& p = fPending;
    if (!(p.active && p.data && p.objId == objId && p.field == kind && offset == p.value.size())) {
        if (p.active) CommitPending();
        std::string base = fStore->Data(storeId, kind).value_or(std::string());
        if (offset > base.size()) {
            Log("data chunk of type " + std::to_string(kind) + " refused: offset " + std::to_string(offset) +
                " past the " + std::to_string(base.size()) + " bytes held");
            SendResult(10, kCoreErrBadRecord);
            return true;
        }
        base.resize(offset);
        p.active = true;
        p.data = true;
        p.objId = objId;
        p.storeId = storeId;
        p.field = kind;
        p.index = -1;
        p.kind = kind;
        p.head = 0;
        p.value.swap(base);
    }
    if (p.value.size() + size_t(n) > kCoreMaxFieldValue) {
        DropPending("the data would pass 16 MiB");
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    p.value.append(reinterpret_cast<const char*>(rec.b + 12), size_t(n));
    return true;
}

// Class 9 with a data type {ObjID, data type, -1, u32 offset, u16 length, bytes at 12}: the bytes
// replace those at the offset inside the data (growing it when they reach past its end); an offset
// past the end is refused with 1019. Stored at once.
bool CoreSession::HandleDataReplace(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t kind = Get16(rec, 2);
    uint32_t offset = Get32(rec, 6);
    int n = Get16(rec, 10);
    if (length < 12 || 12 + n > length) return End("malformed data update");
    int64_t storeId = WritableObject(9, objId);
    if (storeId <= 0) return true;
    std::string data = fStore->Data(storeId, kind).value_or(std::string());
    if (offset > data.size()) {
        Log("data update of type " + std::to_string(kind) + " refused: offset " + std::to_string(offset) +
            " past the " + std::to_string(data.size()) + " bytes held");
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    if (offset + size_t(n) > data.size()) data.resize(offset + size_t(n));
    std::memcpy(data.data() + offset, rec.b + 12, size_t(n));
    if (!fStore->PutData(storeId, kind, data)) {
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Changed(storeId);
    return true;
}

// Class 9 with data type 48 {ObjID, 48, Index, 0}: entry Index, marked deleted, is back in its
// folder. No answer when done (nor for an entry that was not marked), 1005 for no such entry of
// the user's own.
bool CoreSession::HandleUndelete(int16_t objId, int16_t index) {
    const int64_t entry = ObjectAt(objId, index);
    std::optional<CoreObject> o = entry > 0 ? fStore->GetObject(entry) : std::nullopt;
    if (!o || IsContainer(o->type) || !Mine(o->id)) {
        SendResult(9, kCoreErrNoObject);
        return true;
    }
    const uint16_t status = fStore->Status(o->id);
    if (!(status & kDeletedStatus)) return true;
    if (!fStore->SetStatus(o->id, uint16_t(status & ~kDeletedStatus))) {
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    Log("undeleted object " + std::to_string(o->id));
    Changed(o->id);
    return true;
}

// Class 11 {ObjID, Index, 7 or 1}: deletes entry Index of the object (-1: the object itself),
// with everything below it. Answered {code, ObjID}.
bool CoreSession::HandleDelete(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0));
    int16_t index = int16_t(Get16(rec, 2));
    // The gateway's delivery: {ObjID, 36, 0, ...} clears the delivery bookkeeping of an open
    // message (a delete of row 36 carries its mode 1 or 7 where the bookkeeping's index 0 is).
    if (fGateway && Get16(rec, 2) == 36 && Get16(rec, 4) == 0) return ClearBookkeeping(objId);
    // It names the entry after a data type 1: {ObjID, 1, Index}, -1 the object itself. A delete of
    // row 1 is {ObjID, 1, 1} (7 on an item, whose rows are its parts).
    if (fGateway && Get16(rec, 2) == 1) {
        uint16_t w = Get16(rec, 4);
        auto it = fObjects.find(objId);
        bool item = it != fObjects.end() && !IsContainer(it->second.type);
        if (w == 0xFFFF || (!item && w != 1)) index = int16_t(w);
    }
    int64_t target = ObjectAt(objId, index);
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    uint16_t code = 0;
    std::optional<CoreObject> o = target > 0 ? fStore->GetObject(target) : std::nullopt;
    // A message a web session deletes from a mail folder is marked deleted (status 0x10) and stays
    // there, listed with the mark, until it is undeleted (class 9, data type 48) or deleted again,
    // which removes it. What the other services delete (an IMAP4 expunge, a POP3 session's
    // deletions, the gateway's queue), calendar entries, the parts of an item (mode 7) and every
    // other kind of object go at once.
    std::optional<CoreObject> folder = o ? fStore->GetObject(o->parent) : std::nullopt;
    const bool mark = o && u && !fGateway && fLoginService == kWebLoginService && index != -1 && Get16(rec, 4) == 1 &&
                      o->type == kMessageType && !(fStore->Status(o->id) & kDeletedStatus) && folder &&
                      !CoreStore::IsCalendarObject(*folder);
    if (!o || !u) code = kCoreErrNoObject;
    else if (o->id == u->desktop) code = kCoreErrNotSupported;  // the desktop stays
    else if (mark && !fStore->SetStatus(o->id, uint16_t(fStore->Status(o->id) | kDeletedStatus))) code = kCoreErrBadRecord;
    else if (!mark && !fStore->DeleteObject(o->id)) code = kCoreErrBadRecord;
    if (code == 0 && mark) {
        Log("deleted object " + std::to_string(o->id) + ", marked");
        if (auto it = fObjects.find(objId); it != fObjects.end() && it->second.rows) it->second.live = true;
        Changed(o->id);
    } else if (code == 0) {
        Log("deleted object " + std::to_string(o->id));
        for (auto w = fWriting.begin(); w != fWriting.end();)
            w = w->second.storeId == o->id ? fWriting.erase(w) : std::next(w);
        // The client keeps the entry's row, marked deleted: from now on the rows of this open keep
        // their numbers, as after list updates, instead of closing up. The connection's other
        // listings of the folder (all of them when the entry was deleted through its own object)
        // are told.
        if (auto it = fObjects.find(objId); index != -1 && it != fObjects.end() && it->second.rows)
            it->second.live = true;
        // Row by row, as a copy's new row: a folder emptied one entry at a time (an expunge) is not
        // compared whole once an entry.
        SendListUpdates(o->id, true, true, index != -1 ? objId : int16_t(0));
        fOwnListsCurrent = true;
        Changed(o->parent);
        fOwnListsCurrent = false;
    }
    tMGPMsg r{};
    Put16(r, 0, code);
    Put16(r, 2, uint16_t(objId));
    // The entry's index: the client marks that row of its listing deleted.
    Put16(r, 4, uint16_t(index));
    SendReply(11, r);
    return true;
}

// Classes 15 (move; option 2 with source and target the same object: reorder), 16 (copy) and
// 17 (link) over the 24-byte record {source ObjID, source Index, target ObjID, target Index, 1,
// -, -, source part kind, target part kind, option, source part, target part}. A source named
// with Index -1 and part kind 7 is the part-th entry of an item. Answered {code, source ObjID,
// item id of the copy (high word, low word; copies only, else 0)}.
bool CoreSession::HandleMoveCopy(int cls, const tMGPMsg& rec) {
    constexpr uint16_t kCopyContainerOnly = 32;
    int16_t srcObj = int16_t(Get16(rec, 0)), srcIndex = int16_t(Get16(rec, 2));
    int16_t dstObj = int16_t(Get16(rec, 4)), dstIndex = int16_t(Get16(rec, 6));
    uint16_t srcKind = Get16(rec, 14), option = Get16(rec, 18);
    int16_t srcPart = int16_t(Get16(rec, 20));
    int64_t source = srcIndex == -1 && srcKind == 7 ? ObjectAt(srcObj, srcPart) : ObjectAt(srcObj, srcIndex);
    int64_t target = ObjectAt(dstObj, -1);
    std::optional<CoreObject> s = source > 0 ? fStore->GetObject(source) : std::nullopt;
    std::optional<CoreObject> t = target > 0 ? fStore->GetObject(target) : std::nullopt;
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    uint16_t code = 0;
    int64_t copy = 0;  // the new entry of a copy
    const char* what = cls == 15 ? "moved" : cls == 16 ? "copied" : "linked";
    if (!s || !t || !u || !IsContainer(t->type)) {
        code = kCoreErrNoObject;
    } else if (s->id == u->desktop) {
        code = kCoreErrNotSupported;
    } else if (uint16_t fault = cls == 17 ? 0 : TakeFault(cls)) {
        code = fault;
        Log(std::string(cls == 15 ? "move" : "copy") + " of " + std::to_string(s->id) + " failed as told");
    } else if (cls == 16 && CopyNameTaken(*s, t->id, option)) {
        code = kCoreErrNameTaken;
        Log("copy of " + std::to_string(s->id) + " refused: \"" + CoreLogText(s->name) + "\" is taken in " +
            std::to_string(t->id));
    } else if (cls == 15 && option == 2 && srcObj == dstObj) {
        what = "reordered";
        if (!fStore->ReorderObject(s->id, dstIndex)) code = kCoreErrBadRecord;
    } else if (cls == 15) {
        if (!fStore->MoveObject(s->id, t->id)) code = kCoreErrBadRecord;
    } else if (cls == 16) {
        // Option 32: a container alone, without its members (a WebDAV COPY of depth 0).
        const bool alone = (option & kCopyContainerOnly) && IsContainer(s->type);
        std::optional<int64_t> made = fStore->CopyObject(s->id, t->id, !alone);
        if (made) copy = *made;
        else code = kCoreErrBadRecord;
    } else {
        // A link is an entry of its own that opens its source.
        std::string ref;
        AppendBE32(ref, uint32_t(s->id));
        if (!fStore->CreateObject(t->id, s->type, s->subtype, s->name, {CoreField{kAliasField, -1, 14, ref}}))
            code = kCoreErrBadRecord;
    }
    if (code == 0) {
        Log(std::string(what) + " object " + std::to_string(s->id) + " to " + std::to_string(t->id));
        // A copy or a link leaves its source's folder as it was: only a move changes both.
        if (cls == 15) Changed(s->parent);
        if (copy > 0) {
            // Unlike an entry this connection made itself, a copy is not known to it: its own open
            // listings of the target learn the new row like everyone else's, row by row, so they
            // need no comparison of the whole folder after it (a COPY of a whole folder would
            // compare the growing target once a message).
            SendListUpdates(copy, true);
            fOwnListsCurrent = true;
        }
        if (cls != 15 || t->id != s->parent) Changed(t->id);
        fOwnListsCurrent = false;
    }
    tMGPMsg r{};
    Put16(r, 0, code);
    Put16(r, 2, uint16_t(srcObj));
    // The copy's item id as two words, high first (0 when nothing was copied).
    Put16(r, 4, uint16_t(uint32_t(copy) >> 16));
    Put16(r, 6, uint16_t(copy));
    SendReply(cls, r);
    return true;
}

// Reply (class 25 {container ObjID, Index, reply type, form id}) and forward (class 24 {container
// ObjID, Index, option}): a new message beside the original with its subject taken over, opened
// at once (class-7 open reply).
bool CoreSession::HandleReplyForward(int cls, const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0)), index = int16_t(Get16(rec, 2));
    uint16_t replyType = Get16(rec, 4);
    if (cls == 25 && (replyType == 7 || replyType == 8 || replyType == 11)) {
        // Calendar answers (accept, decline, tentative) make no message to compose.
        Log("calendar reply of type " + std::to_string(replyType) + " taken");
        SendResult(25, 0);
        return true;
    }
    int64_t source = ObjectAt(objId, index);
    std::optional<CoreObject> s = source > 0 ? fStore->GetObject(source) : std::nullopt;
    if (!s || IsContainer(s->type)) {
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    std::string subject = s->name;
    if (std::optional<CoreField> f = fStore->GetField(s->id, 1001, -1); f && f->kind == 0) subject = f->value;
    subject = (cls == 25 ? "Re: " : "Fw: ") + subject;
    std::vector<CoreField> fields{CoreField{1001, -1, 0, subject}};
    // Reply type 4 is the gateway's bounce of a queued message: it goes back to the message's
    // sender, a user here (1050) or an Internet address (a recipient entry).
    const bool bounce = cls == 25 && replyType == 4 && fGateway;
    std::string bounceTo;
    if (bounce) {
        std::optional<CoreField> from = fStore->GetField(s->id, 1002, -1);
        bounceTo = from && from->kind == 0 ? from->value : std::string();
        if (size_t comma = bounceTo.find(','); comma != std::string::npos) bounceTo.resize(comma);
        if (fStore->FindUser(bounceTo)) fields.push_back(CoreField{1050, 0, 0, bounceTo});
        fields.push_back(CoreField{1051, 0, 7, std::string("\0\4", 2)});
    }
    uint16_t form = cls == 25 ? Get16(rec, 6) : 0;
    if (form) fields.push_back(CoreField{8121, -1, 7, std::string{char(form >> 8), char(form)}});
    std::optional<int64_t> id = fStore->CreateObject(s->parent, s->type, s->subtype, subject.substr(0, 255), fields);
    // A reply or forward of a message is a draft until it is sent.
    if (id && s->type == kMessageType) fStore->SetStatus(*id, kDraftStatus);
    std::optional<CoreObject> o = id ? fStore->GetObject(*id) : std::nullopt;
    if (!o) {
        SendResult(cls, kCoreErrBadRecord);
        return true;
    }
    if (bounce && !fStore->FindUser(bounceTo) && bounceTo.find('@') != std::string::npos)
        fStore->AddRecipient(o->id, 4, bounceTo);
    if (bounce) Log("bounce " + std::to_string(o->id) + " of message " + std::to_string(s->id) + " for \"" +
                    CoreLogText(bounceTo) + "\"");
    if (cls == 25 && !bounce && s->type == kMessageType) {
        // A reply is addressed as its type asks (1 to all, else to the sender).
        AddressReply(*s, o->id, replyType == 1);
    }
    if (cls == 24) {
        // A forward carries the original's body and its attachments.
        if (std::optional<std::string> body = fStore->Data(s->id, 6)) fStore->PutData(o->id, 6, *body);
        for (const CoreObject& a : fStore->Children(s->id)) fStore->CopyObject(a.id, o->id);
    }
    Changed(s->parent);
    OpenStoreObject(7, *o, objId, -1);
    return true;
}

// The end of a message's writing (its close): 0 when it is stored whole and shown to every
// listing, this connection's included (the client has no row of it yet); otherwise the message
// is removed and the close answered with the refusal.
uint16_t CoreSession::FinishWriting(int16_t objId) {
    Writing w = fWriting[objId];
    fWriting.erase(objId);
    // An attachment whose upload never ended leaves the message incomplete.
    for (auto it = fUploads.begin(); it != fUploads.end();) {
        const Upload& u = (it++)->second;
        std::optional<CoreObject> o = u.objId == objId ? std::nullopt : fStore->GetObject(u.storeId);
        if (u.objId != objId && !(o && o->parent == w.storeId)) continue;
        Log("upload of fork " + std::to_string(u.fork) + " not stored: its message was closed first");
        DropUpload(u.objId);
        w.failed = true;
    }
    if (!fStore->IsUnfinished(w.storeId)) return kCoreErrNoObject;
    // The draft bit marks a message while its writer writes it (no listing shows it then); stored,
    // it is a message as any other.
    if (const uint16_t status = fStore->Status(w.storeId); status & kDraftStatus)
        fStore->SetStatus(w.storeId, uint16_t(status & ~kDraftStatus));
    if (w.failed || !fStore->FinishObject(w.storeId)) {
        fStore->DeleteObject(w.storeId);
        Log("message " + std::to_string(w.storeId) + " not stored: " + (w.failed ? "a write was refused" : "the store refused it"));
        return kCoreErrBadRecord;
    }
    Log("message " + std::to_string(w.storeId) + " stored");
    if (fConfig.changed) fConfig.changed(w.storeId);
    return 0;
}

