// The gateway's mailbox as its outbound queue: the gateway's delivery side opens a queued message
// for delivery (class 63 with the options 0x84), which flags it as being delivered (status bit 0x04,
// so that no second delivery takes it: 1084 "in use"), writes its delivery bookkeeping back (kind
// 36, after clearing the old block with class 11), requeues it with a delay (class 26 {ObjID, Index,
// 10, seconds}: the entry leaves the listings until the delay ends), takes the flag away again
// (class 9 with data type 15 and state 0) and deletes it when every recipient is done (class 11
// {ObjID, 1, Index}). A bounce is a reply to the queued message (class 25 with reply type 4), its sender
// set by class 30 (kind 8, flag byte 5), its body written, sent (class 26) and dropped (class 11
// {ObjID, 1, -1}): it reaches the original sender's mailbox.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "core_session_internal.h"

using namespace coresess;

namespace {

constexpr uint16_t kInDelivery = 0x04;  // status bit: opened for delivery by the gateway
constexpr uint16_t kQueued = 0x80;      // status bit: waiting for delivery (the unread bit)
constexpr uint16_t kErrInUse = 1084;
constexpr uint16_t kRequeueOption = 10;

}  // namespace

bool CoreSession::InGatewayMailbox(int64_t storeId) {
    if (!fGateway) return false;
    std::optional<CoreObject> o = fStore->GetObject(storeId);
    std::optional<CoreUser> u = fStore->FindUser(fUser);
    std::optional<int64_t> box = u ? fStore->Mailbox(*u) : std::nullopt;
    return o && box && o->parent == *box;
}

bool CoreSession::AttachedInGatewayMailbox(int64_t storeId) {
    if (!fGateway) return false;
    std::optional<CoreObject> o = fStore->GetObject(storeId);
    if (!o || o->type != kMessageType) return false;
    for (int depth = 0; depth < 64; depth++) {
        std::optional<CoreObject> parent = fStore->GetObject(o->parent);
        if (!parent || IsContainer(parent->type)) return false;
        if (InGatewayMailbox(parent->id)) return true;
        o = parent;
    }
    return false;
}

// A queued open (class 63, options 0x84) of an entry of the gateway's mailbox: refused with 1084
// while another delivery has it, else flagged as being delivered; it stays queued (unread).
uint16_t CoreSession::QueuedOpen(int64_t storeId) {
    uint16_t status = fStore->Status(storeId);
    if (status & kInDelivery) {
        Log("queued message " + std::to_string(storeId) + " is being delivered already");
        return kErrInUse;
    }
    if (!fStore->SetStatus(storeId, uint16_t(status | kInDelivery))) return kCoreErrBadRecord;
    // Delivered messages are deleted, not unflagged: what they left here goes now and then.
    if (fDeliveries.size() >= 1024)
        std::erase_if(fDeliveries, [&](int64_t id) { return !(fStore->Status(id) & kInDelivery) || !fStore->GetObject(id); });
    fDeliveries.insert(storeId);
    Log("queued message " + std::to_string(storeId) + " opened for delivery");
    Changed(storeId);
    return 0;
}

// Class 26 {ObjID, Index, 10, delay in seconds}: the queued message waits; it is left out of
// listings until the delay has passed. Answered {code, ObjID}.
bool CoreSession::HandleRequeue(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0)), index = int16_t(Get16(rec, 2));
    uint32_t delay = Get32(rec, 6);
    int64_t entry = ObjectAt(objId, index);
    tMGPMsg r{};
    Put16(r, 2, uint16_t(objId));
    if (entry <= 0 || !InGatewayMailbox(entry)) {
        Put16(r, 0, kCoreErrNoObject);
        SendReply(26, r);
        return true;
    }
    // Another gateway's delivery has it: that delivery decides when it goes again.
    if (DeliveredElsewhere(entry)) {
        Log("queued message " + std::to_string(entry) + " not requeued: another connection is delivering it");
        Put16(r, 0, kErrInUse);
        SendReply(26, r);
        return true;
    }
    uint32_t until = uint32_t(std::time(nullptr)) + std::min<uint32_t>(delay, 366u * 86400u);
    if (!fStore->HoldUntil(entry, until)) {
        Put16(r, 0, kCoreErrBadRecord);
        SendReply(26, r);
        return true;
    }
    // The entry leaves the listings made from now on, but this open's rows keep their numbers (the
    // delivery goes on to unflag it by the same row), and the listings already sent keep it: the
    // queue's client lists the mailbox afresh when it looks for work.
    if (auto it = fObjects.find(objId); it != fObjects.end() && it->second.rows) it->second.live = true;
    Log("queued message " + std::to_string(entry) + " requeued for " + std::to_string(delay) + " seconds");
    SendReply(26, r);
    return true;
}

bool CoreSession::DeliveredElsewhere(int64_t entry) {
    return (fStore->Status(entry) & kInDelivery) && !fDeliveries.count(entry);
}

// Class 9 with data type 15 and state 0 on an entry being delivered: the delivery flag goes (the
// message stays queued). Only the connection that opened it for delivery takes the flag off: on
// another one's entry the update changes nothing (the message neither loses its flag nor leaves
// the queue as read). No answer.
bool CoreSession::Unflag(int64_t entry) {
    if (DeliveredElsewhere(entry)) {
        Log("queued message " + std::to_string(entry) + " left flagged: another connection is delivering it");
        return true;
    }
    fDeliveries.erase(entry);
    uint16_t status = fStore->Status(entry);
    if (!(status & kInDelivery)) return false;
    if (fStore->SetStatus(entry, uint16_t(status & ~kInDelivery))) {
        Log("queued message " + std::to_string(entry) + " unflagged");
        Changed(entry);
    }
    return true;
}

// The messages of deliveries that did not end are queued as before and go out with the next
// delivery, not held as being delivered for ever.
std::vector<int64_t> CoreSession::DropDeliveryFlags() {
    std::vector<int64_t> freed;
    for (int64_t entry : fDeliveries) {
        const uint16_t status = fStore->Status(entry);
        if (!(status & kInDelivery) || !fStore->GetObject(entry)) continue;
        if (fStore->SetStatus(entry, uint16_t(status & ~kInDelivery))) {
            Log("queued message " + std::to_string(entry) + " unflagged: the connection ended during its delivery");
            freed.push_back(entry);
        }
    }
    fDeliveries.clear();
    return freed;
}

// Class 11 {ObjID, 36, 0, ...}: the delivery bookkeeping of an open message is cleared, to be
// written again as object data of kind 36. No answer when done.
bool CoreSession::ClearBookkeeping(int16_t objId) {
    auto it = fObjects.find(objId);
    if (it == fObjects.end() || it->second.storeId <= 0 || !Mine(it->second.storeId)) {
        tMGPMsg r{};
        Put16(r, 0, kCoreErrNoObject);
        Put16(r, 2, uint16_t(objId));
        SendReply(11, r);
        return true;
    }
    fStore->PutData(it->second.storeId, 36, std::string());
    fBookkeeping.erase(objId);
    return true;
}

// Class 8 from the gateway on an object it opened: the delivery bookkeeping (kind 36, collected
// until its last piece, then stored in place of the old block) or one field (kinds 1000 and up:
// {u16 kind, value}). A block whose sections do not walk is refused with 1019 in class 8's stead
// (class 9, as for a refused field update) and not stored.
bool CoreSession::HandleObjectWrite(const tMGPMsg& rec, int length) {
    int16_t objId = int16_t(Get16(rec, 0));
    uint16_t kind = Get16(rec, 2);
    auto it = fObjects.find(objId);
    int64_t id = it == fObjects.end() ? 0 : it->second.storeId;
    uint16_t w = Get16(rec, 8);
    size_t n = w & 0x7FFF;
    if (id <= 0 || !Mine(id) || length < 10 || 10 + n > size_t(length) || (kind != 36 && kind < 1000)) {
        Log("object data of kind " + std::to_string(kind) + " for object " + std::to_string(objId) + " refused");
        SendResult(9, id <= 0 ? kCoreErrNoObject : kCoreErrBadRecord);
        return true;
    }
    const char* data = reinterpret_cast<const char*>(rec.b + 10);
    if (kind >= 1000) {
        if (n < 2) {
            SendResult(9, kCoreErrBadRecord);
            return true;
        }
        uint16_t fieldKind = ZPGetBE16(rec.b + 10);
        size_t skip = std::min<size_t>(fieldKind == 0 ? 3 : 2, n);
        fStore->PutField(id, CoreField{kind, -1, fieldKind, std::string(data + skip, n - skip)});
        Changed(id);
        return true;
    }
    std::string& block = fBookkeeping[objId];
    block.append(data, n);
    if (!(w & 0x8000)) return true;
    std::string whole = std::move(block);
    fBookkeeping.erase(objId);
    // {version, sections} then sections {kind, length, count, count entries of 4 bytes}; the
    // resume marker of a relay copy (kind 2) is a head {2, length} whose body is not looked at
    // (the SMTP server writes it with length 0).
    bool walks = whole.size() >= 8 && whole.size() % 4 == 0;
    if (walks) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(whole.data());
        uint32_t version = ZPGetBE32(p), sections = ZPGetBE32(p + 4);
        size_t pos = 8;
        walks = version == 1 || version == 2;
        for (uint32_t s = 0; walks && s < sections; s++) {
            if (whole.size() - pos < 8) {
                walks = false;
                break;
            }
            uint32_t kind = ZPGetBE32(p + pos), len = ZPGetBE32(p + pos + 4);
            walks = len % 4 == 0 && len <= whole.size() - pos - 8;
            if (walks && kind != 2) {
                uint32_t count = len >= 4 ? ZPGetBE32(p + pos + 8) : 0;
                walks = len >= 4 && uint64_t(count) * 4 + 4 == len;
            }
            pos += 8 + size_t(len);
        }
        walks = walks && pos == whole.size();
    }
    if (!walks) {
        Log("delivery bookkeeping of object " + std::to_string(id) + " refused: its sections do not walk");
        SendResult(9, kCoreErrBadRecord);
        return true;
    }
    fStore->PutData(id, 36, whole);
    Log("delivery bookkeeping of object " + std::to_string(id) + " stored (" + std::to_string(whole.size()) + " bytes)");
    return true;
}

// Class 30 {ObjID, 8, 0, mode 0 at 6, flag byte 5 at 7, name at 10}: the sender of a message the
// gateway writes (a bounce names the gateway's service account). No answer.
bool CoreSession::SetSender(const tMGPMsg& rec) {
    int16_t objId = int16_t(Get16(rec, 0));
    auto it = fObjects.find(objId);
    std::string name = PString(rec, 10, 256);
    if (it == fObjects.end() || it->second.storeId <= 0 || !Mine(it->second.storeId) || name.empty()) {
        Log("sender of object " + std::to_string(objId) + " not set");
        return true;
    }
    fStore->PutField(it->second.storeId, CoreField{1002, -1, 0, name});
    Log("sender of object " + std::to_string(it->second.storeId) + " set to \"" + CoreLogText(name) + "\"");
    return true;
}

// Class 10 with data type 21 {the opened message's ObjID, 21, 0, the event code at 6 (a word the
// codec carries unconverted, in the client's order), the time (32-bit, seconds since 1904) at 8,
// whom it concerns (a domain or an address) as a counted string of at most 23 bytes at 12}: one
// entry of the message's history, kept after the ones before. No answer when stored; 1005 when
// the ObjID names no open item of the user's, 1019 for an entry without a subject or one the store
// refuses.
bool CoreSession::HandleHistoryEntry(const tMGPMsg& rec, int length) {
    if (fState != kLoggedIn) {
        SendResult(10, kCoreErrNotLoggedIn);
        return true;
    }
    if (length < 13 || 13 + int(rec.b[12]) > length) return End("history entry whose subject runs past its body");
    int16_t objId = int16_t(Get16(rec, 0));
    auto it = fObjects.find(objId);
    int64_t id = it == fObjects.end() ? 0 : it->second.storeId;
    if (id <= 0 || IsContainer(it->second.type) || !Mine(id)) {
        Log("history entry for object " + std::to_string(objId) + " refused: no item of the user's open there");
        SendResult(10, kCoreErrNoObject);
        return true;
    }
    CoreHistoryEntry e;
    e.event = Get16(rec, 6);
    e.time = Get32(rec, 8);
    e.who = PString(rec, 12, 24);
    if (e.who.empty() || !fStore->AddHistory(id, e)) {
        Log("history entry for object " + std::to_string(id) + " refused: " +
            (e.who.empty() ? "no subject" : "the store refused it"));
        SendResult(10, kCoreErrBadRecord);
        return true;
    }
    Log("history of object " + std::to_string(id) + ": event " + std::to_string(e.event) + " at " +
        std::to_string(e.time) + " for \"" + CoreLogText(e.who) + "\"");
    return true;
}
