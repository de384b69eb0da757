// Recipient records of a batch, the CRC lists, and the delivery bookkeeping block that travels with
// an outbound message: which recipients were delivered and how often each failed one has failed.
// The block comes from the core server, so every walk checks it against its own size.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/crc.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"

namespace {

// The block is big-endian: a version word and a section count, then the sections. A section that
// holds entries starts with its kind, its length and its entry count. The length covers only what
// follows the length word, so two entries give 4 + 2 * 4 = 12 and the section takes 20 bytes in
// all.
constexpr size_t kHeader = 8;
// Distance from a section's start to its first entry. An entry is four bytes: a 16-bit CRC, then a
// 16-bit counter.
constexpr size_t kSectionHead = 12;

}  // namespace

// The name's length byte is part of the sum, so a name of 5 characters is summed over 6 bytes. The
// seed depends on the version, so a CRC finds its entry only if both were made with the same one.
uint16_t BookkeepingCRC(const uint8_t* countedName, bool version1) {
    if (!countedName) return 0;
    return CalcCRC16(countedName, uint32_t(countedName[0]) + 1, version1 ? 0 : 0xFFFF);
}

// ---- recipient records ------------------------------------------------------------------------------
bool CSMTPRecipientList::AddRecipientRecord(int32_t deliverystate, int16_t kind, int16_t index, const char* address,
                                            const uint8_t* countedName, bool version1, int32_t error) {
    try {
        tRecipientRecord r;
        r.deliverystate = deliverystate;
        r.kind = kind;
        r.index = index;
        r.crc = countedName ? BookkeepingCRC(countedName, version1) : 0;
        r.error = error;
        // Keeps a null address distinguishable from an empty one, since both leave the string
        // empty.
        r.hasAddress = address != nullptr;
        if (address) r.address = address;
        fRecords.push_back(std::move(r));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Pointers handed out by the First and Next calls point into fRecords and must not be used after
// this; the cursor and curRecipient are reset for the same reason.
void CSMTPRecipientList::DisposeRecipientRecords() {
    fRecords.clear();
    fCursor = 0;
    curRecipient = nullptr;
}

tRecipientRecord* CSMTPRecipientList::FirstRecipientRecord() {
    fCursor = 0;
    return fRecords.empty() ? nullptr : &fRecords[0];
}

// Relies on FirstRecipientRecord having started the walk; without it the first record is skipped.
// With three records and the cursor at 2, the cursor is parked at 3 and further calls keep
// returning null.
tRecipientRecord* CSMTPRecipientList::NextRecipientRecord() {
    if (fCursor + 1 >= fRecords.size()) {
        fCursor = fRecords.size();
        return nullptr;
    }
    return &fRecords[++fCursor];
}

bool CRecipList::AddCRC(uint32_t crc) {
    try {
        // The added bit keeps a stored item from being zero: CRC 0 is held as 0x10000. HasCRC
        // masks it off again, so the upper half of either value plays no part in the match.
        fItems.push_back((crc & 0xFFFF) + 0x10000);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CRecipList::HasCRC(uint32_t crc) const {
    for (uint32_t v : fItems)
        if ((v & 0xFFFF) == (crc & 0xFFFF)) return true;
    return false;
}

// ---- the bookkeeping block ------------------------------------------------------------------------
bool tISDBlock::Usable() const {
    if (IsISDEmpty()) return false;
    uint32_t v = ZPGetBE32(bytes.data());
    return v == 1 || v == 2;
}

// An empty block reports 2, the version AddRecipient writes when it starts a new one.
uint32_t tISDBlock::GetISDVersion() const { return IsISDEmpty() ? 2 : ZPGetBE32(bytes.data()); }

// A section is taken only when its head and its stated length lie inside the block, and, for the
// sections that hold entries, its entry count fits its length; the walk stops at the first
// section that does not. A resume marker is looked at for its presence only: its head is enough.
size_t tISDBlock::FindSection(uint32_t kind) const {
    // Zero can stand for "no such section" because the header occupies that offset. It is also the
    // answer for a damaged block; AddRecipient uses Walks to tell the two apart.
    if (!Usable()) return 0;
    uint32_t count = ZPGetBE32(bytes.data() + 4);
    size_t pos = kHeader;
    for (uint32_t i = 0; i < count; i++) {
        if (pos + 8 > bytes.size()) return 0;
        uint32_t k = ZPGetBE32(bytes.data() + pos), length = ZPGetBE32(bytes.data() + pos + 4);
        // The sum is made in 64 bits so that a stated length near the 32-bit maximum cannot wrap
        // round and pass.
        if (uint64_t(pos) + 8 + length > bytes.size()) return 0;
        // The length test comes first: it guarantees that the entry count read after it lies
        // inside the section.
        const bool entriesFit = length >= 4 && uint64_t(ZPGetBE32(bytes.data() + pos + 8)) * 4 + 4 <= length;
        if (k == kind) return (entriesFit || kind == kISDResume) ? pos : 0;
        if (!entriesFit && k != kISDResume) return 0;
        pos += 8 + size_t(length);
    }
    return 0;
}

// Applies the same checks as FindSection to every counted section, so the two must be changed
// together. A header that counts no sections passes.
bool tISDBlock::Walks() const {
    if (!Usable()) return false;
    uint32_t count = ZPGetBE32(bytes.data() + 4);
    size_t pos = kHeader;
    for (uint32_t i = 0; i < count; i++) {
        if (pos + 8 > bytes.size()) return false;
        uint32_t k = ZPGetBE32(bytes.data() + pos), length = ZPGetBE32(bytes.data() + pos + 4);
        if (uint64_t(pos) + 8 + length > bytes.size()) return false;
        const bool entriesFit = length >= 4 && uint64_t(ZPGetBE32(bytes.data() + pos + 8)) * 4 + 4 <= length;
        if (!entriesFit && k != kISDResume) return false;
        pos += 8 + size_t(length);
    }
    return true;
}

// Does no bounds checks of its own: the section offset must come from FindSection, which has
// matched the entry count to the length. The result is an offset into the whole block, and the
// first match wins.
size_t tISDBlock::FindEntry(size_t section, uint16_t crc) const {
    uint32_t entries = ZPGetBE32(bytes.data() + section + 8);
    for (uint32_t i = 0; i < entries; i++) {
        size_t at = section + kSectionHead + size_t(i) * 4;
        if (ZPGetBE16(bytes.data() + at) == crc) return at;
    }
    return 0;
}

bool tISDBlock::HasResumeSection() const { return FindSection(kISDResume) != 0; }

// -1 means no entry, which differs from 0, the counter of an entry AddRecipient has just made.
int32_t tISDBlock::Counter(uint16_t crc, uint32_t kind) const {
    size_t s = FindSection(kind);
    if (!s) return -1;
    size_t e = FindEntry(s, crc);
    return e ? int32_t(ZPGetBE16(bytes.data() + e + 2)) : -1;
}

// The result may point into buf, so buf has to outlive its use.
static const char* KindName(uint32_t kind, char* buf, size_t size) {
    if (kind == kISDFailed) return "isFailedRecipients";
    if (kind == kISDDelivered) return "isDeliveredRecipients";
    std::snprintf(buf, size, "%u", unsigned(kind));
    return buf;
}

bool tISDBlock::AddRecipient(uint16_t crc, uint32_t kind) {
    char kb[16];
    SMTPMsgLog(5, 0, "CSMTPMsg::AddRecipient: crc=%04x, type=%s", unsigned(crc), KindName(kind, kb, sizeof kb));
    try {
        if (bytes.empty()) {
            bytes.assign(kHeader, 0);
            ZPPutBE32(bytes.data(), 2);
            SMTPMsgLog(5, 0, "CSMTPMsg::AddRecipient: added header");
        }
        if (bytes.size() < kHeader) {
            SMTPMsgLog(0, 0, "CSMTPMsg::AddRecipient - Could not lock handle 1.");
            return false;
        }
        uint32_t version = ZPGetBE32(bytes.data());
        if (version != 1 && version != 2) return false;
        if (size_t s = FindSection(kind)) {
            if (s < kHeader) {
                SMTPMsgLog(0, 0, "CSMTPMsg::AddRecipient - Sanity.");
                return false;
            }
            // A recipient already listed counts as success and keeps its counter.
            if (FindEntry(s, crc)) {
                SMTPMsgLog(5, 0, "CSMTPMsg::AddRecipient: found %04x", unsigned(crc));
                return true;
            }
            uint32_t entries = ZPGetBE32(bytes.data() + s + 8), length = ZPGetBE32(bytes.data() + s + 4);
            // The new entry goes behind the existing ones: for a section at 8 with two entries
            // that is 8 + 12 + 8 = 28.
            size_t at = s + kSectionHead + size_t(entries) * 4;
            size_t old = bytes.size();
            SMTPMsgLog(5, 0, "CSMTPMsg::AddRecipient: OldSize=%u, NewSize=%u", unsigned(old), unsigned(old + 4));
            uint8_t entry[4];
            ZPPutBE16(entry, crc);
            ZPPutBE16(entry + 2, 0);
            // Inserted before the count and length are raised, so a failed allocation does not
            // leave them claiming an entry that is not there.
            bytes.insert(bytes.begin() + std::ptrdiff_t(at), entry, entry + 4);
            ZPPutBE32(bytes.data() + s + 8, entries + 1);
            ZPPutBE32(bytes.data() + s + 4, length + 4);
        } else {
            if (!Walks()) {
                // A section could not be appended behind sections that do not walk.
                SMTPMsgLog(0, 0, "CSMTPMsg::AddRecipient - error detected %d.", 1);
                return false;
            }
            uint8_t section[16];
            ZPPutBE32(section, kind);
            // Four bytes of entry count plus one entry of four.
            ZPPutBE32(section + 4, 8);
            ZPPutBE32(section + 8, 1);
            ZPPutBE16(section + 12, crc);
            ZPPutBE16(section + 14, 0);
            // The new section goes behind the last one the header counts.
            size_t end = kHeader;
            uint32_t count = ZPGetBE32(bytes.data() + 4);
            // Reads the lengths unchecked, which only the Walks call above makes possible. In a
            // new block the loop does not run, the section lands at 8 and the block grows to 24
            // bytes.
            for (uint32_t i = 0; i < count; i++) end += 8 + size_t(ZPGetBE32(bytes.data() + end + 4));
            bytes.insert(bytes.begin() + std::ptrdiff_t(end), section, section + 16);
            ZPPutBE32(bytes.data() + 4, count + 1);
        }
    } catch (const std::bad_alloc&) {
        SMTPMsgLog(0, 0, "CSMTPMsg::AddRecipient - Could not grow handle 3.");
        return false;
    }
    Dump("AddRecipient", 0);
    return true;
}

// Returns 1 while the recipient may be tried again, 0 when it is given up or could not be
// recorded. With a limit of 3, a counter of 1 becomes 2 and gives 1; the next call reaches 3,
// removes the entry and gives 0.
int tISDBlock::UpdateRecipientCount(uint16_t crc, int32_t retryLimit) {
    SMTPMsgLog(5, 0, "CSMTPMsg::UpdateRecipientCount: crc %04x", unsigned(crc));
    size_t s = 0, e = 0;
    if (IsISDEmpty()) SMTPMsgLog(4, 0, "UpdateRecipientCount() could not find any MsgData");
    else if ((s = FindSection(kISDFailed)) != 0) e = FindEntry(s, crc);
    // Covers an empty block, a missing section and an unlisted recipient alike: this is treated as
    // the first failure, recorded only if the limit allows a retry.
    if (!e) {
        if (retryLimit <= 0) return 0;
        return AddFailedRecipient(crc) ? 1 : 0;
    }
    uint32_t counter = uint32_t(ZPGetBE16(bytes.data() + e + 2)) + 1;
    // Compared as signed 64-bit values, so a negative limit is not taken for a huge one and ends
    // the retries at once.
    if (int64_t(counter) < int64_t(retryLimit)) {
        ZPPutBE16(bytes.data() + e + 2, uint16_t(counter));
        return 1;
    }
    // Retries used up: the entry goes, and with it a section it leaves empty at the block's end.
    uint32_t entries = ZPGetBE32(bytes.data() + s + 8), length = ZPGetBE32(bytes.data() + s + 4);
    // Both fields lie ahead of the entry, so the removal below does not move them.
    ZPPutBE32(bytes.data() + s + 8, entries - 1);
    ZPPutBE32(bytes.data() + s + 4, length - 4);
    size_t follow = bytes.size() - (e + 4);
    if (follow > 0) {
        // With bytes behind the entry the section stays, even when emptied: count 0 and length 4
        // still pass the walk.
        bytes.erase(bytes.begin() + std::ptrdiff_t(e), bytes.begin() + std::ptrdiff_t(e + 4));
    } else if (entries - 1 == 0) {
        // Cutting at the section's start removes its head too, so the header's count must drop
        // with it. A lone section with one entry shrinks the block from 24 bytes to the bare
        // 8-byte header.
        bytes.resize(s);
        ZPPutBE32(bytes.data() + 4, ZPGetBE32(bytes.data() + 4) - 1);
    } else {
        bytes.resize(bytes.size() - 4);
    }
    SMTPMsgLog(5, 0, "CSMTPMsg::UpdateRecipientCount: pIsd=%08lx, from=%08lx, to=%08lx, BytesToMove=%u, size now %u", 0ul,
         static_cast<unsigned long>(e + 4), static_cast<unsigned long>(e), unsigned(follow), unsigned(bytes.size()));
    Dump("UpdateRecipientCount", 0);
    return 0;
}

// Returns false when there was nothing to remove. Unlike UpdateRecipientCount, it keeps an emptied
// section wherever it lies, and AddRecipient can fill it again.
bool tISDBlock::DeleteRecipient(uint16_t crc, uint32_t kind) {
    const char* what = kind == kISDFailed ? "DeleteFailedRecipient" : "DeleteDeliveredRecipient";
    SMTPMsgLog(5, 0, "CSMTPMsg::%s: crc %04x", what, unsigned(crc));
    if (IsISDEmpty()) {
        SMTPMsgLog(4, 0, "%s() could not find any MsgData", what);
        return false;
    }
    Dump(what, 0);
    size_t s = FindSection(kind);
    if (!s) {
        SMTPMsgLog(0, 0, "CSMTPMsg::%s - pIsdEntry is NULL", what);
        return false;
    }
    size_t e = FindEntry(s, crc);
    if (!e) {
        SMTPMsgLog(1, 0, "CSMTPMsg::%s - %s recipient not found", what, kind == kISDFailed ? "Failed" : "Delivered");
        return false;
    }
    uint32_t entries = ZPGetBE32(bytes.data() + s + 8), length = ZPGetBE32(bytes.data() + s + 4);
    ZPPutBE32(bytes.data() + s + 8, entries - 1);
    ZPPutBE32(bytes.data() + s + 4, length - 4);
    size_t follow = bytes.size() - (e + 4);
    bytes.erase(bytes.begin() + std::ptrdiff_t(e), bytes.begin() + std::ptrdiff_t(e + 4));
    SMTPMsgLog(5, 0, "CSMTPMsg::%s: from=%08lx, to=%08lx, BytesToMove=%ld, size now %lu", what,
         static_cast<unsigned long>(e + 4), static_cast<unsigned long>(e), long(follow),
         static_cast<unsigned long>(bytes.size()));
    Dump(what, 0);
    return true;
}

void tISDBlock::Dump(const char* title, uint64_t task) const {
    // Leaves before the loop, so the word-by-word output costs nothing at lower log levels.
    if (gLogModules[kLogSMTPMsg].level < 5) return;
    (void)task;
    SMTPMsgLog(5, 0, "Dump: %s", title);
    SMTPMsgLog(5, 0, "Dump: dIntServData: size is %u", unsigned(bytes.size()));
    // Whole words only: a block of 10 bytes prints two and omits the last two bytes.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        SMTPMsgLog(5, 0, "Dump: msgData[%d]: 0x%08x", int(i / 4), unsigned(ZPGetBE32(bytes.data() + i)));
}
