// The object data of an outbound message turned into the state of its delivery: the sender into
// the MAIL FROM address, the recipients filtered against the bookkeeping and collated into a batch
// of one mailer and domain, the attachments' size estimate, and the packets fed to the MIME
// encoder as the message is sent.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <strings.h>

#include "charset/crc.h"
#include "mgp/mgp_prims.h"
#include "mime/inet_msg.h"
#include "mime/name_trans.h"
#include "mime/smime.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "tcpconn/cmd_strm.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_tasklist.h"

namespace {

constexpr const char* kSelfName = "Zarozova Rize Varovuv";

std::string Text(const uint8_t* counted) { return std::string(reinterpret_cast<const char*>(counted + 1), counted[0]); }

// The position of the last comma outside double quotes, or npos.
size_t LastUnquotedComma(const std::string& s) {
    bool quoted = false;
    size_t at = std::string::npos;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '"') quoted = !quoted;
        else if (s[i] == ',' && !quoted) at = i;
    }
    return at;
}

bool HasNonASCII(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

uint16_t PayloadCount(const uint8_t* packet) { return uint16_t(ZPLoad16(packet + 8) & 0x7FFF); }

// The mail address of a core-server name: its own full address, or "noreply@" its site's domain;
// false when the name does not resolve.
bool ResolvedMailAddress(const std::string& name, const std::string& site, uint32_t cid, char* out, size_t size) {
    tResolvedName r{};
    if (ResolveName(name.c_str(), site.c_str(), cid, &r, kNameModeMail) != 0) return false;
    if (r.fullAddress[0]) {
        std::snprintf(out, size, "%s", r.fullAddress);
    } else {
        char domain[256] = {0};
        GetSiteDomain(site.c_str(), domain, sizeof domain);
        std::snprintf(out, size, "noreply@%s", domain);
    }
    return true;
}

}  // namespace

bool CSMTPMsg::ReadEntry(const uint8_t*& pos, const uint8_t* end, tNameEntry* out) {
    tMGPItemHeader h{};
    const uint8_t* next = UnpackItemHeader(&h, pos, end);
    if (!next) return false;
    out->flags = h.flags;
    out->value = h.value2;
    std::memcpy(out->name, h.name, size_t(h.name[0]) + 1);
    pos = next;
    return true;
}

bool CSMTPMsg::IsSeen(uint16_t seq) const {
    if (seq == 0) return false;
    size_t bit = size_t(seq - 1);
    return bit / 8 < seenBitmap.size() && (seenBitmap[bit / 8] & (1u << (bit % 8)));
}

bool CSMTPMsg::MarkSeen(uint16_t seq) {
    if (seq == 0) return true;
    size_t bit = size_t(seq - 1);
    if (bit / 8 >= seenBitmap.size()) {
        try {
            seenBitmap.resize(size_t(seq / 8) + 1, 0);
        } catch (const std::bad_alloc&) {
            SMTPMsgLog(0, taskID, "Memory error processing recipients");
            return false;
        }
    }
    seenBitmap[bit / 8] = uint8_t(seenBitmap[bit / 8] | (1u << (bit % 8)));
    SMTPMsgLog(4, taskID, "Seen recipient %u", unsigned(seq));
    return true;
}

// Which bookkeeping CRCs two different names of the message share: every queued recipient entry
// is read once; later packets are read when they have come.
void CSMTPMsg::NoteCollisions() {
    if (collisionsNoted == packetQ.size()) return;
    collisionsNoted = packetQ.size();
    std::map<uint16_t, std::string> first;
    collidingCRCs.clear();
    for (uint8_t* p : packetQ) {
        int16_t type = int16_t(ZPLoad16(p + 2));
        if (type != 4 && type != 5 && type != 14) continue;
        const uint8_t* pos = p + 10;
        const uint8_t* end = p + kPacketSize;
        for (uint16_t i = 0; i < PayloadCount(p); i++) {
            tNameEntry e;
            if (!ReadEntry(pos, end, &e)) break;
            uint16_t crc = BookkeepingCRC(e.name, isdVersion == 1);
            std::string name = Text(e.name);
            auto it = first.find(crc);
            if (it == first.end()) first.emplace(crc, name);
            else if (it->second != name) collidingCRCs.insert(crc);
        }
    }
}

// The envelope form of an address: normalised, and refused (with a report naming it) when its
// local part is not plain ASCII, which no envelope may carry as an encoded word.
bool CSMTPMsg::MakeEnvelopeAddress(const char* address, char* out, size_t size) {
    char clean[256] = {0};
    if (!NormalizeAddress(address, clean, sizeof clean, nullptr, 0)) std::snprintf(clean, sizeof clean, "%s", address);
    std::string a(clean);
    size_t at = a.find('@');
    std::string local = at == std::string::npos ? a : a.substr(0, at);
    if (HasNonASCII(local)) {
        std::string report = "The address \"" + a + "\" cannot be used on the envelope: its local part is not ASCII";
        SMTPMsgLog(1, taskID, "%s", LogEscapeText(report).c_str());
        try {
            reports.push_back(report);
        } catch (const std::bad_alloc&) {
        }
        return false;
    }
    std::snprintf(out, size, "%s", a.c_str());
    return true;
}

bool CSMTPMsg::RecipientIsSender(const char* address) const {
    const char* sat = std::strchr(senderAddress, '@');
    const char* rat = std::strchr(address, '@');
    size_t sl = sat ? size_t(sat - senderAddress) : std::strlen(senderAddress);
    size_t rl = rat ? size_t(rat - address) : std::strlen(address);
    // The whole local part must match: a longer one that begins with the sender's is another
    // mailbox.
    if (sl != rl || strncasecmp(senderAddress, address, sl) != 0) return false;
    if (!rat || !sat) return true;
    return strcasecmp(rat + 1, sat + 1) == 0;
}

void CSMTPMsg::ProcessObjData(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2));
    SMTPMsgLog(5, taskID, "ProcessObjData: rc = %d; ObjDataType = %d", int(int16_t(ZPLoad16(packet))), int(type));
    if (closing) return;
    if (packetSem && !ZPTaskAcqSemaphore(packetSem, 1, true)) return;
    switch (state) {
        case csmCollatingRecipients: Collate(packet); break;
        case csmCountingAttachments: CountAttachment(packet); break;
        case csmConversing:
            if (subState == 16 || subState == 17) FeedPacket(packet);
            else if (subState == 20) RelayedTextRecord(packet);
            break;
        default: break;
    }
    if (packetSem) ZPTaskRelSemaphore(packetSem, 1);
}

void CSMTPMsg::Collate(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2));
    switch (type) {
        case 3: TakeSender(packet); break;
        case 4:
        case 5:
        case 14: TakeRecipients(packet); break;
        case 34: TakeForward(packet); break;
        case 36: TakeISD(packet); break;
        case 44: CMGServObject::HandleObjData(packet); break;
        default: EndOfRecipients(packet); break;
    }
}

void CSMTPMsg::TakeSender(uint8_t* packet) {
    const uint8_t* pos = packet + 16;
    const uint8_t* end = packet + kPacketSize;
    tMGPItemHeader h{};
    uint8_t data[1040];
    const uint8_t* next = UnpackItemHeaderData(&h, pos, end, data, sizeof data);
    if (!next) {
        SMTPMsgLog(1, taskID, "Sender record could not be read");
        senderRefused = 1;
        return;
    }
    if (next + 6 <= end) senderExtra = ZPLoad16(next + 4);
    std::string name = Text(h.name);
    const uint8_t uc = uint8_t(h.flags & 0xFF);
    char address[256] = {0};
    bool resolved = false;
    MLItem tmp;
    if (MLItem::InitFromObjInfo(&tmp, &h, 0, -1, uc, data, GetServerCharset(), true)) {
        const uint8_t* alias = MLItem::GetFieldPtr(&tmp, 8075);
        if (alias && alias[0]) {
            std::snprintf(address, sizeof address, "%.*s", int(alias[0]), reinterpret_cast<const char*>(alias + 1));
            resolved = true;
        }
    }
    senderFlags = h.flags;
    std::string site;
    if (!resolved) {
        size_t comma = LastUnquotedComma(name);
        if ((h.flags & kNameSiteBit) && comma != std::string::npos) {
            site = name.substr(comma + 1, 64);
            name.resize(comma);
        }
        if (strcasecmp(name.c_str(), "Gateway") == 0 || strcasecmp(name.c_str(), "Post Office") == 0 ||
            strcasecmp(name.c_str(), "Receipt Office") == 0 || name == kSelfName || uc == 9) {
            name = "Mailer-Daemon";
            entry.noBounce = 1;
        } else if (uc == 4 && (site.empty() || site == gSMTPCln.siteName)) {
            char clean[129] = {0};
            if (NormalizeAddress(name.c_str(), clean, sizeof clean, nullptr, 0)) name = clean;
        }
        if (name.size() > 128) name.resize(128);
        std::snprintf(senderName, sizeof senderName, "%s", name.c_str());
        std::snprintf(senderSite, sizeof senderSite, "%s", site.c_str());
        if (uc == 4 && name.find('@') != std::string::npos) {
            // An Internet address names itself.
            std::snprintf(address, sizeof address, "%s", name.c_str());
            resolved = true;
        } else if (name != "Mailer-Daemon") {
            resolved = ResolvedMailAddress(name, site, h.value2, address, sizeof address);
        }
    } else {
        std::snprintf(senderName, sizeof senderName, "%s", name.substr(0, 128).c_str());
    }
    if (formID == 145) {
        if (pSMIME) {
            FreeSMIMEContext(pSMIME);
            delete pSMIME;
            pSMIME = nullptr;
        }
        smimeError = 0;
        pSMIME = SMIMESetup(SMIMELogCallback, int16_t(smimeAction), address, smimePassword, true, &smimeError);
        if (!pSMIME || smimeError != 0) {
            statusText = "NDN message";
            senderRefused = 1;
            std::snprintf(senderAddress, sizeof senderAddress, "%s", address);
            state = csmResolvingDomain;
            return;
        }
    }
    if (!resolved) {
        if (strcasecmp(senderName, "Mailer-Daemon") == 0) senderAddress[0] = 0;
        else senderRefused = 1;
    } else if (!MakeEnvelopeAddress(address, senderAddress, sizeof senderAddress)) {
        senderRefused = 1;
    } else {
        SMTPMsgLog(4, taskID, "From address \"%s\" (uc: %d; r: %d; e: %d, a: %d)", LogEscapeText(senderAddress).c_str(),
             int(uc), (senderFlags & kNameDeliverBit) ? 1 : 0, (senderFlags & kNameSiteBit) ? 1 : 0,
             (senderFlags & kNameAutoBit) ? 1 : 0);
    }
    deferredCount = 0;
}

void CSMTPMsg::TakeRecipients(uint8_t* packet) {
    const int16_t kind = int16_t(ZPLoad16(packet + 2));
    const int16_t pIndex = int16_t(ZPLoad16(packet + 4));
    const uint16_t count = PayloadCount(packet);
    collectingRecips = 1;
    recipRecordCount = uint16_t(recipRecordCount + count);
    NoteCollisions();
    const uint8_t* pos = packet + 10;
    const uint8_t* end = packet + kPacketSize;
    for (uint16_t i = 0; i < count; i++) {
        if (int64_t(recipients.Count()) - refusedCount >= 64) {
            SMTPMsgLog(4, taskID, "Max. recipient count reached");
            break;
        }
        tNameEntry e;
        if (!ReadEntry(pos, end, &e)) {
            SMTPMsgLog(1, taskID, "Recipient record ends inside an entry (%u of %u)", unsigned(i), unsigned(count));
            break;
        }
        if (!TakeRecipient(e, i, kind, pIndex)) break;
    }
}

namespace {

// The envelope address of a recipient's name: an Internet name (user class 4) cleaned, another
// one's last comma-separated part; the site after the last unquoted comma is left off first.
std::string RecipientAddress(const std::string& name, uint8_t uc, bool siteBit) {
    std::string address = name;
    size_t comma = LastUnquotedComma(address);
    if (siteBit && comma != std::string::npos) address.resize(comma);
    if (uc == 4) {
        char clean[129] = {0};
        if (NormalizeAddress(address.c_str(), clean, sizeof clean, nullptr, 0)) address = clean;
    } else if (size_t c = address.rfind(','); c != std::string::npos) {
        address = address.substr(c + 1);
    }
    return address;
}

}  // namespace

bool CSMTPMsg::TakeRecipient(const tNameEntry& e, uint16_t i, int16_t kind, int16_t pIndex) {
    std::string name = Text(e.name);
    if (name.size() > 128) name.resize(128);
    const uint8_t uc = uint8_t(e.flags & 0xFF);
    const int r = (e.flags & kNameDeliverBit) ? 1 : 0, ebit = (e.flags & kNameSiteBit) ? 1 : 0,
              abit = (e.flags & kNameAutoBit) ? 1 : 0;
    if (SMTPMsgLogOn(4))
        SMTPMsgLog(4, taskID, "Received address \"%s\" (%d) (uc: %d; r: %d; e: %d, a: %d)", LogEscapeText(name).c_str(),
         int(i), int(uc), r, ebit, abit);
    recipSeq++;
    // Long lists give the other tasks their turn, without a switch for every entry of a
    // list read again pass after pass.
    ZPTaskYieldIfSliceUsedMillis(2);
    bool failedBefore = false;
    const bool seen = IsSeen(recipSeq);
    if (!r || seen || (origMsgDataSize != 0 && !NeedsDelivery(e, &failedBefore))) {
        if (SMTPMsgLogOn(4))
            SMTPMsgLog(4, taskID, "Skipped address \"%s\" (%u: seen %d, failed %d)", LogEscapeText(name).c_str(),
             unsigned(recipSeq), seen ? 1 : 0, failedBefore ? 1 : 0);
        return true;
    }
    std::string address = RecipientAddress(name, uc, ebit != 0);
    const uint16_t crc = BookkeepingCRC(e.name, isdVersion == 1);
    if (WasDeliveredUnrecorded(entry.uid, entry.bytes, address)) {
        SMTPMsgLog(2, taskID, "Address \"%s\" was confirmed by an exchanger before; skipped",
                   LogEscapeText(address).c_str());
        return true;
    }
    int remote = 0;
    char domain[256] = {0}, local[256] = {0};
    if (!UsableRecipient(name, ebit != 0, &address, &remote, domain, sizeof domain, local, sizeof local)) {
        refusedCount++;
        if (!recipients.AddRecipientRecord(kRecipFailed, kind, pIndex, address.c_str(), e.name, isdVersion == 1, 0))
            SMTPMsgLog(0, taskID, "Unable to add address \"%s\" to the recipient list", LogEscapeText(address).c_str());
        return MarkSeen(recipSeq);
    }
    if ((senderFlags & kNameAutoBit) && RecipientIsSender(address.c_str())) {
        SMTPMsgLog(4, taskID, "Skipped auto-reply to self");
        return true;
    }
    if (seenNames.count(name)) {
        if (SMTPMsgLogOn(4))
            SMTPMsgLog(4, taskID, "Skipped duplicate address \"%s\" (%04x)", LogEscapeText(address).c_str(),
                       unsigned(crc));
        return true;
    }
    if (!JoinsBatch(remote ? 1 : 0, domain, address)) return true;
    // Taken once the batch takes the address: a deferred one would be counted again in every
    // pass that passes it over.
    if (!addressCRCs.AddCRC(CalcCRC16(address.data(), uint32_t(address.size()), 0xFFFF)))
        SMTPMsgLog(0, taskID, "Unable to add address \"%s\" (%04x) to an internal list",
                   LogEscapeText(address).c_str(), unsigned(crc));
    if (!seenCRCs.AddCRC(crc))
        SMTPMsgLog(0, taskID, "Unable to add address \"%s\" (%04x) to internal list", LogEscapeText(address).c_str(),
             unsigned(crc));
    try {
        seenNames.insert(name);
    } catch (const std::bad_alloc&) {
    }
    if (formID == 145 && smimeAction != 0 && pSMIME && !TakeSMIMERecipient(name, ebit != 0, address, e, kind, pIndex))
        return true;
    SMTPMsgLog(4, taskID, "Adding address \"%s\" (%04x/%u) to current recipient list", LogEscapeText(local).c_str(),
         unsigned(crc), unsigned(recipSeq));
    if (!recipients.AddRecipientRecord(failedBefore ? kRecipToDeliverFailedBefore : kRecipToDeliver, kind, pIndex,
                                       address.c_str(), e.name, isdVersion == 1, 0)) {
        SMTPMsgLog(0, taskID, "Unable to add address \"%s\" to the recipient list", LogEscapeText(address).c_str());
        return true;
    }
    if (formID == 161 && !dIntServData.IsISDEmpty()) dIntServData.DeleteDeliveredRecipient(crc);
    return MarkSeen(recipSeq);
}

bool CSMTPMsg::UsableRecipient(const std::string& name, bool siteBit, std::string* address, int* remote, char* domain,
                               size_t domainSize, char* local, size_t localSize) {
    if (address->empty() || (*address)[0] == '@' || *address == kSelfName) {
        SMTPMsgLog(2, taskID, "Invalid Internet address: \"%s\"; ignoring", LogEscapeText(*address).c_str());
        // The failed entry is recorded under the name as given (its site left off).
        *address = name;
        size_t comma;
        if (siteBit && (comma = LastUnquotedComma(*address)) != std::string::npos) address->resize(comma);
        return false;
    }
    if (HasNonASCII(address->substr(0, address->find('@')))) {
        // No envelope carries an encoded word: the recipient fails with a report.
        std::string report =
            "The address \"" + *address + "\" cannot be used on the envelope: its local part is not ASCII";
        SMTPMsgLog(1, taskID, "%s", LogEscapeText(report).c_str());
        try {
            reports.push_back(report);
        } catch (const std::bad_alloc&) {
        }
        return false;
    }
    if (!SplitDeliveryAddress(address->c_str(), remote, domain, domainSize, local, localSize) ||
        strcasecmp(local, "Mailer-Daemon") == 0) {
        SMTPMsgLog(2, taskID, "Invalid Internet address: \"%s\"; bouncing", LogEscapeText(*address).c_str());
        return false;
    }
    return true;
}

bool CSMTPMsg::JoinsBatch(int32_t mailer, const char* domain, const std::string& address) {
    if (gSMTPClnSettings.useRelay) {
        std::snprintf(batchDomain, sizeof batchDomain, "%s", gSMTPClnSettings.relayHost);
        batchMailerType = mailer;
    } else if (batchMailerType == -1) {
        batchMailerType = mailer;
        std::snprintf(batchDomain, sizeof batchDomain, "%s", domain);
        SMTPMsgLog(4, taskID, "Current mailer type is %ld; domain \"%s\"", long(batchMailerType),
             LogEscapeText(batchDomain).c_str());
    } else if (batchMailerType != mailer || strcasecmp(batchDomain, domain) != 0) {
        if (SMTPMsgLogOn(4))
            SMTPMsgLog(4, taskID, "Skipped address \"%s\" (%u/%d)", LogEscapeText(address).c_str(), unsigned(recipSeq),
             int(mailer));
        deferredCount++;
        return false;
    }
    return true;
}

bool CSMTPMsg::TakeSMIMERecipient(const std::string& name, bool siteBit, const std::string& address,
                                  const tNameEntry& e, int16_t kind, int16_t pIndex) {
    std::string cert = name;
    size_t comma;
    if (siteBit && (comma = name.rfind(',')) != std::string::npos) cert.resize(comma);
    std::snprintf(certAddress, sizeof certAddress, "%s", cert.c_str());
    SMTPMsgLog(5, taskID, "Find certificate for \"%s\"", LogEscapeText(certAddress).c_str());
    smimeError = AddRecipient(pSMIME, address.c_str());
    if (smimeError == 0) return true;
    const char* why = smimeError == -109   ? "an expired or not yet valid certificate"
                      : smimeError == -108 ? "an invalid certificate"
                      : smimeError == -107 ? "no certificate"
                                           : "Unknown S/MIME error";
    SMTPMsgLog(2, taskID, "Internet address \"%s\" has %s; bouncing", LogEscapeText(address).c_str(), why);
    reports.push_back("Internet address \"" + address + "\" has " + why);
    refusedCount++;
    recipients.AddRecipientRecord(kRecipFailed, kind, pIndex, address.c_str(), e.name, isdVersion == 1, smimeError);
    return false;
}

void CSMTPMsg::TakeForward(uint8_t* packet) {
    forwardSeen = 1;
    const uint16_t count = PayloadCount(packet);
    const uint8_t* pos = packet + 10;
    const uint8_t* end = packet + kPacketSize;
    tNameEntry last;
    bool any = false;
    for (uint16_t i = 0; i < count; i++) {
        tNameEntry e;
        if (!ReadEntry(pos, end, &e)) break;
        SMTPMsgLog(4, taskID, "Received fwd \"%s\" (%d) (uc: %d; r: %d; e: %d, a: %d)", LogEscapeText(Text(e.name)).c_str(),
             int(i), int(e.flags & 0xFF), (e.flags & kNameDeliverBit) ? 1 : 0, (e.flags & kNameSiteBit) ? 1 : 0,
             (e.flags & kNameAutoBit) ? 1 : 0);
        ZPTaskYield();
        last = e;
        any = true;
    }
    if (!any || !(last.flags & kNameAutoBit)) return;
    std::string name = Text(last.name), site;
    size_t comma = name.rfind(',');
    if ((last.flags & kNameSiteBit) && comma != std::string::npos) {
        site = name.substr(comma + 1, 64);
        name.resize(comma);
    }
    if ((comma = name.rfind(',')) != std::string::npos) name = name.substr(comma + 1);
    if (name == kSelfName && site == gSMTPCln.siteName) {
        SMTPMsgLog(4, taskID, "Skipping auto-forward from Zarozova Rize Varovuv");
        recipients.DisposeRecipientRecords();
        return;
    }
    for (size_t i = 0; i < recipients.Count(); i++) {
        tRecipientRecord& r = recipients[i];
        if (r.deliverystate == kRecipFailed) continue;
        if (strcasecmp(r.address.c_str(), senderAddress) == 0 || RecipientIsSender(r.address.c_str())) {
            r.deliverystate = kRecipFailed;
            refusedCount++;
            SMTPMsgLog(4, taskID, "Skipped auto-forward to self");
        }
    }
    if ((last.flags & 0xFF) != 4 && name != senderName && site != senderSite) {
        char address[256] = {0};
        if (ResolvedMailAddress(name, site, last.value, address, sizeof address)) {
            senderFlags = last.flags;
            if (MakeEnvelopeAddress(address, senderAddress, sizeof senderAddress))
                SMTPMsgLog(4, taskID, "Forward From address \"%s\" (uc: %d; r: %d; e: %d, a: %d)",
                     LogEscapeText(senderAddress).c_str(), int(last.flags & 0xFF),
                     (last.flags & kNameDeliverBit) ? 1 : 0, (last.flags & kNameSiteBit) ? 1 : 0,
                     (last.flags & kNameAutoBit) ? 1 : 0);
            else senderRefused = 1;
        }
    }
}

void CSMTPMsg::TakeISD(uint8_t* packet) {
    const uint16_t count = std::min<uint16_t>(PayloadCount(packet), kPacketSize - 10);
    const bool last = (ZPLoad16(packet + 8) & 0x8000) != 0;
    SMTPMsgLog(4, taskID, "Got dIntServData; length: %d", int(count));
    try {
        dIntServData.bytes.insert(dIntServData.bytes.end(), packet + 10, packet + 10 + count);
        origMsgDataSize += count;
        SMTPMsgLog(4, taskID, "origMsgDataSize now %lu", static_cast<unsigned long>(origMsgDataSize));
    } catch (const std::bad_alloc&) {
        SMTPMsgLog(0, taskID, "Out of memory keeping dIntServData");
    }
    if (last) {
        dIntServData.Dump("ProcessObjData: dIntServData", taskID);
        hasResumeSection = dIntServData.HasResumeSection() ? 1 : 0;
        isdVersion = int32_t(dIntServData.GetISDVersion());
        if (!dIntServData.IsISDEmpty() && !dIntServData.Walks())
            SMTPMsgLog(1, taskID, "dIntServData does not walk (%u bytes); only its sound sections are read",
                 unsigned(dIntServData.bytes.size()));
    }
    if (!(hasResumeSection && origMsgDataSize <= 16)) deliverUnlisted = 0;
}

void CSMTPMsg::EndOfRecipients(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2));
    if (collectingRecips) {
        StopRetrieval();
        collectingRecips = 0;
        if (recipients.Count() > 0) {
            SMTPMsgLog(4, taskID, "Non-name part found (%d)", int(type));
            statusText = "Resolving domain";
            state = csmResolvingDomain;
        } else {
            SMTPMsgLog(4, taskID, "Non-name part found (%d), message complete", int(type));
            state = csmCleaningUp;
        }
        return;
    }
    if (type == 24) {
        SMTPMsgLog(1, taskID, "Error processing message, no recipients.");
        statusText = "Aborting message";
        if (calFormData.empty())
            bounceTexts.emplace_back(batchDomain, "(Message appears to be damaged, there are no recipients)");
        needRequeue = 0;
        state = csmCleaningUp;
    } else if (type == 20) {
        CMGServObject::HandleObjData(packet);
    } else {
        SMTPMsgLog(4, taskID, "Ignored packet with ObjType %d", int(type));
    }
}

void CSMTPMsg::NoteAttachmentType(int objType) {
    if (IsFileObjectType(objType) || nonFileAttachments) return;
    SMTPMsgLog(5, taskID, "csmCountingAttachments: an item of object type %d: no XMGP", objType);
    nonFileAttachments = 1;
}

void CSMTPMsg::CountAttachment(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2)), index = int16_t(ZPLoad16(packet + 4));
    SMTPMsgLog(5, taskID, "csmCountingAttachments: rc = %d; ObjDataType = %d, Index=%d", int(int16_t(ZPLoad16(packet))),
         int(type), int(index));
    if (type == 7) {
        SMTPMsgLog(5, taskID, "csmCountingAttachments: got an attachment record");
        NoteAttachmentType(packet[8]);
        char fileType[5] = {0};
        std::memcpy(fileType, packet + 64, 4);
        estimatedSize += AttachmentSizeEstimate(int16_t(ZPLoad16(packet + 22)), fileType) + 160;
        if (pRFCMsg) pRFCMsg->AcceptMGPData(8, packet, kPacketSize);
        else SMTPMsgLog(5, taskID, "csmCountingAttachments: pRFCMsg is NULL!");
    } else if (type == 44 && index != -1) {
        if (!CollectItem(packet)) return;
        SMTPMsgLog(5, taskID, "csmCountingAttachments: got a fat attachment record");
        // The global signature's files (bit 15 of the index) are files, whatever their record says.
        if (!(uint16_t(index) & 0x8000)) NoteAttachmentType(msgItem.ObjType);
        char fileType[5] = {0};
        uint16_t kind = 0;
        uint32_t len = 0;
        if (const uint8_t* v = MLItem::FindField(&msgItem, 8027, &kind, &len); v && len >= 4) std::memcpy(fileType, v, 4);
        // The record's size, else the data fork's bytes that a file's row names (field 12).
        uint64_t bytes = msgItem.size;
        if (bytes == 0) bytes = uint32_t(MLItem::GetFieldLong(&msgItem, 12));
        const int16_t sizeValue = bytes > 1048576 ? int16_t(-int64_t(std::min<uint64_t>(bytes / 1048576, 32767)))
                                                  : int16_t(bytes / 1024);
        estimatedSize += AttachmentSizeEstimate(sizeValue, fileType) + 160;
        if (pRFCMsg) pRFCMsg->AcceptMGPData(8, packet, kPacketSize);
    } else if (type == 24) {
        SMTPMsgLog(5, taskID, "csmCountingAttachments: EOF, moving on");
        state = csmConversing;
        subState = 1;
        statusText = "Waiting for greeting";
    }
}

void CSMTPMsg::EncoderError(ZPErr rc) {
    // A connection that failed under the data (codes 71xx, 1027) is no fault of the message: the
    // batch waits for another attempt like one that ran out of memory.
    const bool connection = (rc >= 7100 && rc < 7200) || rc == 1027;
    if (rc == 1002 || rc == 7000 || rc == -1 || connection) {
        if (connection) SMTPMsgLog(1, taskID, "Connection failed while sending data (%d). Aborting connection.", int(rc));
        else SMTPMsgLog(0, taskID, rc == -1 ? "NULL pointer while sending data." : "Out of memory processing message. Aborting connection.");
        // Recipients that RCPT accepted did not get the message either: the data never ended.
        for (size_t i = 0; i < recipients.Count(); i++)
            if (recipients[i].deliverystate != kRecipFailed) recipients[i].deliverystate = kRecipDelayed;
        statusText = "Delaying recipients";
        state = csmDelayingRecipients;
    } else {
        SMTPMsgLog(1, taskID, "Error %d processing message. Aborting connection.", int(rc));
        for (size_t i = 0; i < recipients.Count(); i++) recipients[i].deliverystate = kRecipFailed;
        statusText = "Failing recipients";
        needRequeue = 0;
        state = csmFailingRecipients;
    }
}

ZPErr CSMTPMsg::AnnounceInFrames(uint8_t* packet) {
    // What the receiving server takes from the message's summary: its form, size and character
    // set (the open), its zone, icon and thread (the ids), then the message's own record.
    const tInetMsgHeader* h = pRFCMsg ? pRFCMsg->GetHeaderRecord() : nullptr;
    uint8_t open[kPacketSize] = {0};
    uint8_t ids[kPacketSize] = {0};
    if (h) {
        ZPStore16(open + 10, uint16_t(h->FormID));
        ZPStore32(open + 12, uint32_t(h->BodySize));
        ZPStore16(open + 34, h->CharSet);
        ZPStore32(ids + 10, h->ServerZone);
        ZPStore16(ids + 20, uint16_t(h->IconID));
        ZPStore32(ids + 82, h->ThreadID);
        ZPStore32(ids + 86, h->ThreadIDHigh);
        ZPStore32(ids + 90, 0);
    }
    ZPStore16(ids + 2, 27);
    ZPStore16(ids + 8, 0x8000 | 84);
    ZPErr rc = SendPacket(7, open, 0);
    if (rc == 0) rc = SendPacket(8, ids, 0);
    if (rc == 0) rc = SendPacket(8, packet, int16_t(ZPLoad16(packet + 4)));
    return rc;
}

void CSMTPMsg::FrameSent(ZPErr rc, int16_t type) {
    if (rc != 0) {
        EncoderError(rc);
        if (pCmdStrm) pCmdStrm->Close();
        return;
    }
    if (type == 24) {
        subState = 23;
        dataEndSent = 1;
        if (pCmdStrm) pCmdStrm->SetTimeout(uint32_t(gSMTPClnSettings.replyTimeout));
        SMTPMsgLog(5, taskID, "SndData: wait message reply");
    }
}

void CSMTPMsg::FeedPacket(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2)), index = int16_t(ZPLoad16(packet + 4));
    if (subState == 16) {
        if (type != 44) return;
        subState = 17;
        estimatedSize = 0;
        recipRecordCount = 0;
        if (xmgpMode) {
            FrameSent(AnnounceInFrames(packet), type);
            return;
        }
        CMGServObject::HandleObjData(packet);
        return;
    }
    auto tail = [&] {
        statusText = "Waiting to download attachment";
        UpdateTaskEntry(taskID, state, subState, "Waiting to download attachment");
        subState = 18;
        StopRetrieval();
    };
    if (xmgpMode) {
        // Another server of the product takes the core server's packets as they are; each
        // attachment's data follows its record, fetched by the download object.
        if (type == 7 || (type == 44 && index != -1)) {
            attRecordKind = uint16_t(type);
            attCount = uint16_t(index);
            attPending = 0;
            tail();
        }
        FrameSent(SendPacket(8, packet, index), type);
        return;
    }
    // The encoder's pass over its files starts at the first record: its first "next" is the
    // first file, every later record is its current one.
    auto encoderIndex = [&]() -> uint16_t {
        if (!pRFCMsg) return attCount;
        if (attPassStarted) return uint16_t(pRFCMsg->GetCurrAttachmentIndex());
        attPassStarted = 1;
        return uint16_t(pRFCMsg->GetNextAttachmentIndex());
    };
    if (type == 7) {
        attRecordKind = 7;
        attCount = encoderIndex();
        attPending = 0;
        tail();
        return;
    }
    if (type == 44 && index != -1) {
        attRecordKind = 44;
        attCount = encoderIndex();
        resumePending = 0;
        if (!CollectItem(packet)) return;
        attPending = 0;
        tail();
        return;
    }
    if (!pRFCMsg) {
        EncoderError(-1);
        return;
    }
    int32_t rc = pRFCMsg->AcceptMGPData(8, packet, kPacketSize);
    if (rc != 0) {
        EncoderError(rc);
        return;
    }
    if (type == 24) {
        subState = 23;
        dataEndSent = 1;
        SMTPMsgLog(5, taskID, "SndData: wait message reply");
    }
}

void CSMTPMsg::RelayedTextRecord(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2)), index = int16_t(ZPLoad16(packet + 4));
    if (type == 7) {
        attObjType = packet[8];
    } else if (type == 44 && index >= 0) {
        if (!CollectItem(packet)) return;
        attObjType = msgItem.ObjType;
    } else {
        return;
    }
    // The relay copy's text is its attachment: its download starts.
    attCount = uint16_t(index);
    StopRetrieval();
    attPending = 0;
    statusText = "Waiting to download relayed message attachment";
    UpdateTaskEntry(taskID, state, subState, "Waiting to download relayed message attachment");
    subState = 21;
}

void CSMTPMsg::StartNextBatch() {
    recipients.DisposeRecipientRecords();
    infoRecipients.DisposeRecipientRecords();
    batchMailerType = -1;
    batchDomain[0] = 0;
    refusedCount = 0;
    deferredCount = 0;
    collectingRecips = 0;
    recipSeq = 0;
    recipRecordCount = 0;
    dataEndSent = 0;
    state = csmCollatingRecipients;
    cursor = 0;
    pCurPacket = nullptr;
}
