// What web pages ask of the server beyond reading folders: the login information record's
// account fields, objects the server opens for a session unasked (reminders, chat invitations),
// and a container's search form with the hit list it opens for the session.
//
// The search form of the focused container opens as object 9 with index -1 (a form document of
// form 8000 that lives only on the connection). Its fields 1202-1231 are set with class 9; class 26
// on the form runs the search and opens the hit list (a HITLIST, type 19) for the session as class
// 60, or answers the send with 1019 when the form asks for nothing.
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>

#include <openssl/crypto.h>

#include "coresrv/core_crypto.h"
#include "coresrv/core_session.h"
#include "core_session_internal.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_endian.h"

using namespace coresess;

namespace {

// A user's name as the store's per-user settings are keyed (ASCII letters in lower case).
std::string SettingName(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

constexpr uint16_t kSearchForm = 8000, kSearchFormType = 17, kHitListType = 19;
constexpr uint16_t kFirstSearchField = 1202, kLastSearchField = 1231;
// The fields the stand-in reads (the others of the range are kept and have no effect).
constexpr uint16_t kAnyText = 1202, kSenderText = 1203, kRecipientText = 1204, kSubjectText = 1205,
                   kBodyText = 1206, kSince = 1207, kBefore = 1208, kStatusBits = 1209, kMostHits = 1211,
                   kKinds = 1227, kSubfolders = 1229;
// The change-password form's texts: the password now, the new one and the new one again.
constexpr uint16_t kOldPassword = 1004, kNewPassword = 1005, kNewPasswordAgain = 1006;
// Refusals of a password change, in the close's answer.
constexpr uint16_t kPasswordNotCarried = 1003, kPasswordWrong = 1035, kPasswordNotAllowed = 1099,
                   kPasswordMissing = 1101, kPasswordsDiffer = 1102, kPasswordUnchanged = 1103;

bool KindMatches(int32_t kinds, uint16_t type) {
    const bool message = type == 3 || type == 4 || type == 12, document = type == 14 || type == 17 || type == 22,
               file = type == 5 || type == 6 || type == 29 || type == 35;
    switch (kinds) {
        case -4: return IsContainer(type);
        case -5: return message || document || file;
        case -1: return document;
        case -2: return message;
        case -7: return file;
        default: return true;
    }
}

// A number field as the form holds it (kind 7 of two or four bytes, kind 14), or a decimal text.
std::optional<int64_t> FieldNumber(const std::map<uint16_t, CoreField>& fields, uint16_t id) {
    auto it = fields.find(id);
    if (it == fields.end()) return std::nullopt;
    const std::string& v = it->second.value;
    const auto* b = reinterpret_cast<const uint8_t*>(v.data());
    if ((it->second.kind == 7 || it->second.kind == 14) && v.size() == 4) return int32_t(ZPGetBE32(b));
    if (it->second.kind == 7 && v.size() == 2) return int16_t(ZPGetBE16(b));
    if (it->second.kind == 0 || it->second.kind == 100 || it->second.kind == 107) {
        char* end = nullptr;
        long long n = std::strtoll(v.c_str(), &end, 10);
        if (!v.empty() && end && *end == '\0') return int64_t(n);
    }
    return std::nullopt;
}

std::string FieldText(const std::map<uint16_t, CoreField>& fields, uint16_t id) {
    auto it = fields.find(id);
    if (it == fields.end()) return std::string();
    const CoreField& f = it->second;
    return f.kind == 0 || f.kind == 100 || f.kind == 107 ? f.value : std::string();
}

}  // namespace

// The account fields of the 110-byte login reply: the connect time already used (10), the time
// limit (14, 0 none), the automatic registration (18) and the link version (20), from the seed's
// `loginfo` line; the privilege sets at 28 and 38 gain the bytes of its `privileges` line.
void CoreSession::AddLoginInfo(tMGPMsg& r) {
    std::istringstream info(fStore->Setting("loginfo:" + SettingName(fUser)));
    long used = 0, limit = 0, autoreg = 0, link = 0;
    if (info >> used >> limit >> autoreg >> link) {
        Put32(r, 10, uint32_t(used));
        Put32(r, 14, uint32_t(int32_t(limit)));
        Put16(r, 18, uint16_t(int16_t(autoreg)));
        Put16(r, 20, uint16_t(link));
    }
    std::istringstream privileges(fStore->Setting("privileges:" + SettingName(fUser)));
    std::string sets[2];
    if (!(privileges >> sets[0] >> sets[1])) return;
    for (int s = 0; s < 2; s++) {
        std::vector<uint8_t> bytes;
        if (!FromHexText(sets[s], &bytes) || bytes.size() != 4) continue;
        for (int i = 0; i < 4; i++) r.b[(s ? 38 : 28) + i] |= bytes[size_t(i)];
    }
}

bool CoreSession::SendUnsolicitedOpen(int64_t object) {
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    std::optional<CoreObject> o = fStore->GetObject(object);
    if (fState != kLoggedIn || !u || !o || !Reachable(o->id, u->desktop)) return false;
    OpenObject oo{o->id, o->type};
    int16_t id = NewObjId(oo);
    if (id < 0) return false;
    Log("object " + std::to_string(o->id) + " opened for the client as " + std::to_string(id));
    SendOpenReply(60, id, *o, 0, -1);
    SendObjectContent(id, oo);
    return true;
}

// The object header (data type 3) of an object that is no store object of its own: its item
// header (the number as UID), then a 32-bit 0, a 16-bit 0 and the code page.
void CoreSession::SendItemHeader(int16_t objId, uint8_t type, int64_t number, const std::string& name) {
    tMGPMsg r{};
    Put16(r, 0, uint16_t(objId));
    Put16(r, 2, 3);
    Put16(r, 4, 0xFFFF);
    tMGPItemHeader h{};
    h.flags = kMGPItemLongForm;
    h.value2 = uint32_t(number);
    h.value3 = type;
    const std::string shown = name.substr(0, kMGPItemNameMax);
    h.name[0] = uint8_t(shown.size());
    std::memcpy(h.name + 1, shown.data(), shown.size());
    uint8_t* p = PackItemHeader(&h, nullptr, nullptr, r.b + 16);
    std::memset(p, 0, 6);
    p[6] = uint8_t(kCodePageUTF8 >> 8);
    p[7] = uint8_t(kCodePageUTF8 & 0xFF);
    SendReply(8, r);
}

bool CoreSession::IsSearchForm(int16_t objId) const {
    auto it = fObjects.find(objId);
    return it != fObjects.end() && it->second.searchFields;
}

bool CoreSession::OpenSearchForm(int cls) {
    auto focus = fObjects.find(fFocus);
    std::optional<CoreObject> c = focus != fObjects.end() && focus->second.storeId > 0
                                      ? fStore->GetObject(focus->second.storeId)
                                      : std::nullopt;
    if (!c || !IsContainer(c->type) || focus->second.hits) {
        Log("search form asked for without a focused folder");
        SendResult(cls, kCoreErrNoObject);
        return true;
    }
    OpenObject oo{0, kSearchFormType};
    oo.searchOf = c->id;
    oo.searchFields = std::make_shared<std::map<uint16_t, CoreField>>();
    const int16_t id = OpenConnectionForm(cls, oo, kSearchForm, "Search " + c->name);
    if (id > 0) Log("search form of object " + std::to_string(c->id) + " opened as " + std::to_string(id));
    return true;
}

int16_t CoreSession::OpenConnectionForm(int cls, OpenObject oo, uint16_t formId, const std::string& name) {
    int16_t id = NewObjId(oo);
    if (id < 0) {
        SendResult(cls, kCoreErrNotSupported);
        return id;
    }
    // The open reply as SendOpenReply lays it out (class 63: eight bytes further on, after the
    // index and the parent).
    const int shift = cls == 63 ? 8 : 0;
    tMGPMsg r{};
    if (shift) {
        Put16(r, 2, 0xFFFF);
        Put16(r, 4, 9);
    }
    r.b[2 + shift] = uint8_t(kSearchFormType);
    Put16(r, 4 + shift, uint16_t(id));
    Put16(r, 10 + shift, formId);
    Put16(r, 34 + shift, kCodePageUTF8);
    SendReply(cls, r);
    SendItemHeader(id, uint8_t(kSearchFormType), 0, name);
    CoreObject form;
    form.type = kSearchFormType;
    form.name = name;
    std::string own = RowRecords(form, 0);
    own += FieldRecord(8121, 7, std::string{char(formId >> 8), char(formId & 0xFF)});
    SendFieldStream(id, -1, own, 44);
    SendEndOfData(id);
    return id;
}

// Class 9 on a search form: {ObjID, field, index, 0, Amt, kind, value}. Fields 1202-1231 (index 0
// or -1) are kept; any other field is refused with 1019. A change-password form keeps its texts
// 1004-1006 the same way (never written to the log).
bool CoreSession::SearchFormField(int16_t objId, const tMGPMsg& rec, int length) {
    const uint16_t field = Get16(rec, 2);
    const int amt = Get16(rec, 8);
    const bool password = fObjects[objId].passwordForm != 0;
    const char* what = password ? "password form field " : "search form field ";
    if (password ? field < kOldPassword || field > kNewPasswordAgain : field < kFirstSearchField || field > kLastSearchField) {
        Log(what + std::to_string(field) + " refused: not a field of the form");
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    if (amt < 2 || 10 + amt > length) return End("malformed field update (length " + std::to_string(amt) + ")");
    CoreField f;
    f.id = field;
    f.index = 0;
    f.kind = ZPGetBE16(rec.b + 10);
    f.value.assign(reinterpret_cast<const char*>(rec.b + 12), size_t(amt - 2));
    if (f.kind == 0 || f.kind == 107) {
        // A counted text: its count byte first (a lone zero byte is the empty text).
        const size_t n = f.value.empty() ? 0 : std::min<size_t>(uint8_t(f.value[0]), f.value.size() - 1);
        f.value = f.value.empty() ? std::string() : f.value.substr(1, n);
        f.kind = 0;
    } else if (password ? f.kind != 100 : f.kind != 7 && f.kind != 14 && f.kind != 100) {
        Log(what + std::to_string(field) + " refused: kind " + std::to_string(f.kind));
        OPENSSL_cleanse(f.value.data(), f.value.size());
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    CoreField& kept = (*fObjects[objId].searchFields)[field];
    OPENSSL_cleanse(kept.value.data(), kept.value.size());
    kept = std::move(f);
    if (password) Log(what + std::to_string(field) + " set");
    else Log(what + std::to_string(field) + " set (kind " + std::to_string(kept.kind) + ", " +
             std::to_string(kept.value.size()) + " bytes)");
    return true;
}

bool CoreSession::RunSearchForm(int16_t objId) {
    OpenObject form = fObjects[objId];
    if (form.passwordForm) {
        Log("send of the change-password form refused: it is closed, not sent");
        SendResult(26, kCoreErrBadRecord);
        return true;
    }
    const std::map<uint16_t, CoreField>& fields = *form.searchFields;
    tMGPMsg r{};
    Put16(r, 2, uint16_t(objId));
    const std::string any = FieldText(fields, kAnyText), sender = FieldText(fields, kSenderText),
                      recipient = FieldText(fields, kRecipientText), subject = FieldText(fields, kSubjectText),
                      body = FieldText(fields, kBodyText);
    const std::optional<int64_t> since = FieldNumber(fields, kSince), before = FieldNumber(fields, kBefore),
                                 bits = FieldNumber(fields, kStatusBits);
    if (any.empty() && sender.empty() && recipient.empty() && subject.empty() && body.empty() && !since && !before &&
        !(bits && *bits)) {
        Log("search refused: the form asks for nothing");
        Put16(r, 0, kCoreErrBadRecord);
        SendReply(26, r);
        return true;
    }
    const int64_t most = FieldNumber(fields, kMostHits).value_or(0);
    const int32_t kinds = int32_t(FieldNumber(fields, kKinds).value_or(0));
    const bool deep = FieldNumber(fields, kSubfolders).value_or(1) != 0;
    std::vector<CoreObject> hits;
    std::vector<int64_t> pending{form.searchOf};
    while (!pending.empty() && (most <= 0 || int64_t(hits.size()) < most)) {
        const int64_t folder = pending.front();
        pending.erase(pending.begin());
        for (const CoreObject& k : ListingObjects(folder, nullptr)) {
            if (IsContainer(k.type) && deep && k.id != form.searchOf) pending.push_back(k.id);
            if (!KindMatches(kinds, k.type)) continue;
            const CoreSearchItem item = SearchItem(k);
            std::string to = item.to + item.cc;
            bool ok = ContainsNoCase(item.subject + "\n" + item.from + "\n" + item.body, any) && ContainsNoCase(item.from, sender) &&
                      ContainsNoCase(to, recipient) && ContainsNoCase(item.subject, subject) && ContainsNoCase(item.body, body);
            const int64_t day = item.date ? item.date : item.rowDate;
            if (since && day < *since) ok = false;
            if (before && day >= *before) ok = false;
            if (bits && (item.status & uint16_t(*bits)) != uint16_t(*bits)) ok = false;
            if (!ok) continue;
            hits.push_back(k);
            if (most > 0 && int64_t(hits.size()) >= most) break;
        }
    }
    SendReply(26, r);
    // The hit list: opened for the session (class 60), its rows the hits wherever they lie.
    OpenObject list{form.searchOf, kHitListType};
    list.hits = true;
    list.rows = std::make_shared<std::vector<int64_t>>();
    for (const CoreObject& h : hits) list.rows->push_back(h.id);
    int16_t id = NewObjId(list);
    if (id < 0) return true;
    uint16_t folders = 0, items = 0;
    for (const CoreObject& h : hits) (IsContainer(h.type) ? folders : items)++;
    tMGPMsg open{};
    open.b[2] = uint8_t(kHitListType);
    Put16(open, 4, uint16_t(id));
    Put16(open, 8, folders);
    Put16(open, 10, items);
    Put16(open, 12, 0x800);
    Put16(open, 34, kCodePageUTF8);
    SendReply(60, open);
    SendItemHeader(id, uint8_t(kHitListType), form.searchOf, "Search Results");
    SendListing(id, hits, nullptr);
    CoreObject own;
    own.type = kHitListType;
    own.name = "Search Results";
    SendFieldStream(id, -1, RowRecords(own, 0), 44);
    SendEndOfData(id);
    Log("search of object " + std::to_string(form.searchOf) + ": " + std::to_string(hits.size()) +
        " hit(s) opened as " + std::to_string(id));
    return true;
}

int64_t CoreSession::AttachmentAt(int64_t item, const std::string& element) {
    // The element text may carry its terminating zero inside its count.
    std::string e = element.substr(0, element.find('\0'));
    if (e.size() < 2 || e.size() > 6 || e[0] != '@' ||
        !std::all_of(e.begin() + 1, e.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::optional<CoreObject> o = fStore->GetObject(item);
    if (!o || !HasAttachments(o->type)) return 0;
    const size_t n = std::stoul(e.substr(1));
    std::vector<CoreObject> kids = ListingObjects(item, nullptr);
    if (n >= kids.size()) {
        Log("attachment " + std::to_string(n) + " of object " + std::to_string(item) + " asked for: it has " +
            std::to_string(kids.size()));
        return -1;
    }
    return kids[n].id;
}

void CoreSession::Delivered(const std::string& user, int64_t folder) {
    // The gateway's mailbox is its outbound queue: what is filed there is no delivery to a reader.
    if (!fConfig.delivered || user == fStore->GatewayAccount()) return;
    fConfig.delivered(user, folder);
}

bool CoreSession::OpenPasswordForm(int16_t form) {
    OpenObject oo{0, kSearchFormType};
    oo.passwordForm = uint16_t(form);
    oo.searchFields = std::make_shared<std::map<uint16_t, CoreField>>();
    const int16_t id = OpenConnectionForm(7, oo, uint16_t(form), "Change Password");
    if (id > 0) Log("change-password form " + std::to_string(form) + " opened as " + std::to_string(id));
    return true;
}

// The close of a change-password form: the new password replaces the old one when the old one is
// given right, the new one twice alike, different from the old one and one a login can carry
// (1 to 63 bytes, no control character); else the refusal's code. Every copy of a password is
// wiped.
uint16_t CoreSession::ChangePassword(int16_t objId) {
    std::map<uint16_t, CoreField>& fields = *fObjects[objId].searchFields;
    auto text = [&](uint16_t id) {
        auto it = fields.find(id);
        return it == fields.end() ? std::string() : it->second.value;
    };
    std::string old = text(kOldPassword), fresh = text(kNewPassword), again = text(kNewPasswordAgain);
    for (auto& [id, f] : fields) OPENSSL_cleanse(f.value.data(), f.value.size());
    fields.clear();
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    const bool carried = !fresh.empty() && fresh.size() <= 63 &&
                         std::none_of(fresh.begin(), fresh.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
    uint16_t code = 0;
    std::string why;
    if (!u || u->name == fStore->Setting("guest") || u->name == fStore->GatewayAccount()) {
        code = kPasswordNotAllowed;
        why = "the account may not change its password";
    } else if (u->password.empty() || !CoreSameText(old, u->password)) {
        code = kPasswordWrong;
        why = "the password given is not the account's";
    } else if (fresh.empty()) {
        code = kPasswordMissing;
        why = "no new password";
    } else if (!CoreSameText(fresh, again)) {
        code = kPasswordsDiffer;
        why = "the new password and its repetition differ";
    } else if (!carried) {
        code = kPasswordNotCarried;
        why = "the new password is longer than 63 bytes or holds a control character";
    } else if (CoreSameText(fresh, u->password)) {
        code = kPasswordUnchanged;
        why = "the new password is the old one";
    } else if (!fStore->SetPassword(u->name, fresh)) {
        code = kCoreErrBadRecord;
        why = "the store refused it";
    }
    Log("password change of " + CoreLogText(fUser) + (code ? " refused: " + why : " done"));
    for (std::string* p : {&old, &fresh, &again}) OPENSSL_cleanse(p->data(), p->size());
    if (u) OPENSSL_cleanse(u->password.data(), u->password.size());
    return code;
}
