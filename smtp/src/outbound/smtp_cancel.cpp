// Calendar cancellations to external attendees: an invitation sent again without some of its
// Internet attendees becomes, after its own batches, a cancellation to each attendee that is no
// longer a recipient; the attendees that took the cancellation leave the stored calendar data.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/crc.h"
#include "mgp/mgp_prims.h"
#include "mime/calform.h"
#include "mime/immime.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"

namespace {

// Turns a stored calendar message in place into a cancellation for the attendees it no longer
// lists. CollectCancellations gathers the attendees, keeps those whose checksum is not among the
// current recipients, clears the old recipients and body from the packet queue and puts one new
// recipient packet in for each. RemoveCancelledAttendees belongs after the delivery, because it
// reads the delivery states from the same recipient records that the first step empties. What it
// takes out of the encoder's calendar data, UpdateCalFormData writes back to the object. Without a
// CIMMIME encoder none of the three changes anything.
constexpr size_t kCancelledSubjectMax = 70;

// The attendees of stored calendar data (the message's field 1160).
std::vector<std::string> AttendeesOfFormData(const std::vector<uint8_t>& data) {
    std::vector<std::string> out;
    // The enumerator reads from a handle, so the bytes are copied into one first; if the handle or
    // its lock fails, the list comes back empty and nobody is cancelled.
    ZPHandle h = ZPNewHandle(data.size());
    if (!h) return out;
    uint8_t state = 0;
    if (void* p = ZPLockHandle(h, &state)) {
        std::memcpy(p, data.data(), data.size());
        ZPUnlockHandle(h, state);
        (void)GetCalFormDataRecipients(h, [&](const tResolvedName& n) {
            // The exception is caught inside the callback and turned into false, so it does not
            // unwind through the enumerator; the addresses gathered so far are still returned.
            try {
                out.emplace_back(n.fullAddress);
            } catch (const std::bad_alloc&) {
                return false;
            }
            return true;
        });
    }
    ZPDisposeHandle(h);
    return out;
}

}  // namespace

int32_t CSMTPMsg::CollectCancellations() {
    // Set before the early returns, so a message that has nothing to cancel also counts as
    // computed.
    cancelsComputed = 1;
    CIMMIME* encoder = dynamic_cast<CIMMIME*>(pRFCMsg);
    std::vector<std::string> attendees;
    // Stored calendar data takes precedence over what the encoder holds. With it any form except 0
    // qualifies; without it just forms 0 and 161 do.
    if (!calFormData.empty()) {
        if (formID == 0 || !encoder) return 0;
        attendees = AttendeesOfFormData(calFormData);
    } else {
        if ((formID != 0 && formID != 161) || !encoder) return 0;
        (void)encoder->GetCalFormDataRecipients([&](const tResolvedName& n) {
            try {
                attendees.emplace_back(n.fullAddress);
            } catch (const std::bad_alloc&) {
                return false;
            }
            return true;
        });
    }
    SMTPMsgLog(6, taskID, "Have %d external attendee%s", int(attendees.size()), attendees.size() >= 2 ? "s" : "");
    std::vector<std::string> cancelled;
    for (const std::string& a : attendees) {
        // The checksum covers the address bytes as they stand, so the seed 0xFFFF has to match the
        // one used when addressCRCs was filled; otherwise every attendee would look cancelled.
        if (addressCRCs.HasCRC(CalcCRC16(a.data(), uint32_t(a.size()), 0xFFFF))) {
            SMTPMsgLog(6, taskID, "Not cancelled: %s", LogEscapeText(a).c_str());
            continue;
        }
        SMTPMsgLog(6, taskID, "Cancelled: %s", LogEscapeText(a).c_str());
        try {
            cancelled.push_back(a);
        } catch (const std::bad_alloc&) {
        }
    }
    if (cancelled.empty()) return 0;

    // The message becomes the cancellation: no recipients, body or attachments of its own.
    recipients.DisposeRecipientRecords();
    // The new recipient packets are numbered from 0 again, so marks left by the old ones must not
    // remain.
    std::fill(seenBitmap.begin(), seenBitmap.end(), 0);
    // The index moves on only past a packet that is kept: erasing one brings its successor to the
    // same position.
    for (size_t i = 0; i < packetQ.size();) {
        uint8_t* p = packetQ[i];
        const int16_t type = int16_t(ZPLoad16(p + 2)), index = int16_t(ZPLoad16(p + 4));
        const bool drop = type == 4 || type == 5 || type == 14 || type == 6 || type == 32 || type == 42 ||
                          (type == 44 && index != -1);
        // This packet stays in the queue, but the size it stood for is cleared in the open reply,
        // at an offset that depends on the kind of reply, and in msgDataSize.
        if (type == 44 && index == -1) {
            const size_t at = openReplyKind == 63 ? 20 : 12;
            std::memset(openReply + at, 0, 8);
            msgDataSize = 0;
        }
        if (!drop) {
            i++;
            continue;
        }
        if (gSMTPCln.packetPool) gSMTPCln.packetPool->FreeBlock(p);
        else ::operator delete(p);
        packetQ.erase(packetQ.begin() + long(i));
    }
    size_t after = 0;
    for (size_t i = 0; i < packetQ.size(); i++) {
        uint8_t* p = packetQ[i];
        if (ZPLoad16(p + 2) != 9) continue;
        std::string old(reinterpret_cast<const char*>(p + 9), p[8]);
        // The subject is a length byte at offset 8 with its text from offset 9. A 90-byte subject
        // is cut to 70 and becomes 80 with the 10-byte prefix; "Budget" becomes "Canceled:
        // Budget", 16 bytes.
        if (old.size() > kCancelledSubjectMax) old.resize(kCancelledSubjectMax);
        const std::string subject = "Canceled: " + old;
        p[8] = uint8_t(subject.size());
        std::memcpy(p + 9, subject.data(), subject.size());
        SMTPMsgLog(6, taskID, "Setting cancelled subject: '%s'", LogEscapeText(subject).c_str());
        after = i + 1;
        break;
    }
    // One recipient record for each attendee, right after the subject (the later ones first).
    int32_t count = 0;
    // Without a subject packet the insert position stays 0 and the records go to the head of the
    // queue.
    for (size_t k = 0; k < cancelled.size(); k++) {
        const std::string& a = cancelled[k];
        count++;
        uint8_t* block = gSMTPCln.packetPool ? static_cast<uint8_t*>(gSMTPCln.packetPool->MallocBlock()) : nullptr;
        if (!block) continue;
        std::memset(block, 0, kPacketSize);
        ZPStore16(block + 2, 4);
        ZPStore16(block + 4, uint16_t(k));
        ZPStore16(block + 8, 1);
        tNameEntry e;
        e.flags = 0xC004;
        char name[201];
        std::snprintf(name, sizeof name, "%s,%s", a.c_str(), gSMTPCln.siteName);
        // The name is stored with a leading length byte, and the limit of 200 keeps that length
        // within it.
        const size_t n = std::min<size_t>(std::strlen(name), 200);
        e.name[0] = uint8_t(n);
        std::memcpy(e.name + 1, name, n);
        bool failedBefore = false;
        // An attendee that needs no delivery gives its block back and is taken out of the count
        // again.
        if (!NeedsDelivery(e, &failedBefore)) {
            gSMTPCln.packetPool->FreeBlock(block);
            count--;
            continue;
        }
        tMGPItemHeader h{};
        h.flags = e.flags;
        std::memcpy(h.name, e.name, n + 1);
        if (!PackItemHeader(&h, nullptr, nullptr, block + 10)) {
            gSMTPCln.packetPool->FreeBlock(block);
            continue;
        }
        try {
            // From a successful insert on the queue owns the block; until then each exit has to
            // free it.
            packetQ.insert(packetQ.begin() + long(std::min(after, packetQ.size())), block);
        } catch (const std::bad_alloc&) {
            gSMTPCln.packetPool->FreeBlock(block);
            continue;
        }
        // Delivered or not before, the attendee gets the cancellation.
        dIntServData.DeleteDeliveredRecipient(BookkeepingCRC(e.name, isdVersion == 1));
        SMTPMsgLog(6, taskID, "Added cancelled address to queue: %s", LogEscapeText(name).c_str());
    }
    return count;
}

int32_t CSMTPMsg::RemoveCancelledAttendees() {
    SMTPMsgLog(6, taskID, "Removing cancelled attendees from form data");
    CIMMIME* encoder = dynamic_cast<CIMMIME*>(pRFCMsg);
    int32_t total = 0;
    for (size_t i = 0; i < recipients.Count(); i++) {
        const tRecipientRecord& r = recipients[i];
        SMTPMsgLog(6, taskID, "Recip: %s, deliverystate %d", LogEscapeText(r.address).c_str(), int(r.deliverystate));
        // Only attendees whose cancellation was accepted are taken out; the others stay in the
        // calendar data.
        if (!encoder || (r.deliverystate != kRecipAccepted && r.deliverystate != kRecipAcceptedFailedBefore)) continue;
        const int32_t removed = encoder->RemoveRecipientFromCalFormData(r.address.c_str());
        total += removed;
        if (removed) SMTPMsgLog(6, taskID, "Recip: %s removed, nrecips %d", LogEscapeText(r.address).c_str(), int(total));
    }
    // The object is rewritten once for all removals, and not at all when nothing was removed.
    if (total) UpdateCalFormData();
    return total;
}

void CSMTPMsg::UpdateCalFormData() {
    CIMMIME* encoder = dynamic_cast<CIMMIME*>(pRFCMsg);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!encoder || !encoder->AddCalFormData(&data, &length) || !data) return;
    SMTPMsgLog(6, taskID, "Updated mgtExternEventData, length %d", int(length));
    // The buffer belongs to this method and is released whether or not the connection still allows
    // the update.
    if (ConnValid()) ObjUpdate(kCalFormDataField, 0, data, int32_t(length), 122);
    ZPDisposePtr(data);
}
