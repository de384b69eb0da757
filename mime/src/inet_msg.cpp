// The message-event interface: default bodies for list-driven producers and the translation of
// core-server message packets into events.
#include "mime/inet_msg.h"
#include "mime/calform.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "inetcli/field_value.h"
#include "mgp/mgp_prims.h"
#include "mime/inet_date.h"
#include "mime/message_sizes.h"
#include "mime/name_trans.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_date.h"
#include "zp/zp_tz.h"
#include "zp/cfg_fields.h"
#include "data/item_fields.h"

namespace {

// Zero means no zone was set, and ServerZone then falls back to the local zone. The value is
// shared by every message object in the process, hence the atomic.
std::atomic<uint32_t> gServerZone{0};

// Packet fields such as the one at body + 18 need not be aligned, so the bytes are copied instead
// of read through a cast pointer. The value is taken in the host's byte order, as in Rd32.
uint16_t Rd16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
uint32_t Rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// For values stored high byte first, whatever the host's order: the bytes 00 00 01 02 give 258.
uint32_t Rd32BE(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Cuts the text to size - 1 bytes and always ends it with a zero. The size must be at least 1,
// because size - 1 would wrap round for 0.
void CopyText(char* dst, size_t size, const char* src, size_t n) {
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

// A length-prefixed string at p (bounded by end) into dst.
void CopyPString(char* dst, size_t size, const uint8_t* p, const uint8_t* end) {
    if (p >= end) {
        dst[0] = 0;
        return;
    }
    size_t n = p[0];
    // A count byte that promises more than the buffer holds is cut: a count of 20 with 5 bytes
    // left after it yields 5.
    if (p + 1 + n > end) n = size_t(end - p - 1);
    CopyText(dst, size, reinterpret_cast<const char*>(p + 1), n);
}

// Loads the zone once, so the value tested is the value returned even if SetInetMsgServerZone runs
// in between.
uint32_t ServerZone() {
    uint32_t z = gServerZone.load();
    return z ? z : InetLocalZone();
}

// Zero passes through as "no date" instead of becoming a real moment shifted by the zone. A result
// that does not fit the stored 32-bit form gives back the date unconverted.
uint32_t ToUTC(uint32_t date, uint32_t zone) {
    if (date == 0) return 0;
    ZPSeconds t = ZPConvertTime(ZPSeconds(date), zone, kZPTZUTC);
    uint32_t out = 0;
    return ZPSecondsToStored32(t, &out) ? out : date;
}

// The date a message keeps in the store, in UTC: its own date field (seconds since 1970, UTC),
// else the date of its list item (server-local, since 1904). The item's change stamp comes only
// when the store keeps no date at all: the client layer sets it to the server clock when the
// item's information arrives, so a message read twice would be dated twice differently, but a
// Date line of the time it was read beats one of 1904.
uint32_t StoredItemDate(const MLItem* item, uint32_t zone) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* own = MLItem::FindField(item, kFieldMessageDate, &kind, &n);
    // Only a number field (kind 14) of at least four bytes counts. A zero or a date that cannot be
    // stored falls through to the list item's date.
    if (own && kind == 14 && n >= 4) {
        uint32_t out = 0;
        if (uint32_t unixTime = Rd32BE(own); unixTime && ZPSecondsToStored32(ZPUnixToSeconds(unixTime), &out))
            return out;
    }
    if (uint32_t row = Rd32BE(item->typeBlock + 2)) return ToUTC(row, zone);
    return ToUTC(item->changeStamp, zone);
}

// The blank entry that closes a recipient list. Real names from AcceptInetCliRecipient carry
// lastName -1, so a consumer of Name events sees the end by the 1.
void EndMarker(tResolvedName* n) {
    memset(n, 0, sizeof *n);
    n->nameType = 0;
    n->lastName = 1;
}

}  // namespace

void SetInetMsgServerZone(uint32_t zone) { gServerZone.store(zone); }
uint32_t GetInetMsgServerZone() { return ServerZone(); }

CInetMsg::CInetMsg() {
    char trailer[1024] = {0};
    if (GetCfgString(nullptr, trailer, sizeof trailer, kCfgFormMail, kCfgMsgTrailer, 0)) {
        // The copy takes sizeof trailer_ bytes whatever the text's length, so trailer_ must not
        // outgrow the 1024-byte local buffer. trailerLen_ stays below sizeof trailer_ and is what
        // later decides whether a trailer is sent.
        memcpy(trailer_, trailer, sizeof trailer_);
        trailerLen_ = strnlen(trailer_, sizeof trailer_ - 1);
    }
    GetCfgString(nullptr, siteName_, sizeof siteName_, kCfgFormMain, kCfgSiteName, 0);
}

// Fills the fields that both item entry points share. It does not clear hdr, so what an earlier
// call left stays unless the caller zeroes the header first. The subject comes from the subject
// field, else from field 8010, else from the item name.
void CInetMsg::FillFromItem(const MLItem* item) {
    hdr.ServerZone = ServerZone();
    uint16_t subjKind = 0;
    uint32_t subjLen = 0;
    const uint8_t* subj = MLItem::FindField(item, kFieldSubject, &subjKind, &subjLen);
    // A counted text, or one without a count byte (kinds 80, 100, 107: a subject past 255 bytes).
    if (subj && subjKind == 0 && subjLen && subj[0]) {
        CopyText(hdr.Subject, sizeof hdr.Subject, reinterpret_cast<const char*>(subj + 1), subj[0]);
    } else if (subj) {
        // A counted subject whose single byte is a zero count also comes here. That zero is
        // copied, so the subject is empty and does not fall back to the item name.
        CopyText(hdr.Subject, sizeof hdr.Subject, reinterpret_cast<const char*>(subj), subjLen);
    } else {
        // Listings that carry no subject field name the message by its item name.
        const uint8_t* n = MLItem::GetFieldPtr(item, 8010);
        if (n && n[0]) CopyText(hdr.Subject, sizeof hdr.Subject, reinterpret_cast<const char*>(n + 1), n[0]);
        else if (item->name[0])
            CopyText(hdr.Subject, sizeof hdr.Subject, reinterpret_cast<const char*>(item->name + 1), item->name[0]);
    }
    hdr.MessageIDHigh = MLItem::GetMessageIDHigh(item);
    hdr.MessageID = MLItem::GetMessageID(item);
    hdr.ThreadIDHigh = MLItem::GetThreadIDHigh(item);
    hdr.ThreadID = MLItem::GetThreadID(item);
    hdr.ItemID = MLItem::GetItemID(item);
    hdr.IconID = item->icon;
    // Form ids 0 and 141 leave hdr.FormID as it was, which is 0 when the caller has just cleared
    // the header.
    if (item->FormID != 0 && item->FormID != 141) hdr.FormID = item->FormID;
}

// nameType is set after ResolveItemName, so the row's object type decides it whatever the resolver
// wrote. Types 4, 5, 14 and 34 become 1, 2, 3 and 5, the numbers TranslateNames uses for the same
// kinds; others pass unchanged.
void CInetMsg::FillName(tResolvedName* name, const MLItem* item) {
    memset(name, 0, sizeof *name);
    ResolveItemName(item, name);
    switch (item->ObjType) {
        case 4: name->nameType = 1; break;
        case 5: name->nameType = 2; break;
        case 14: name->nameType = 3; break;
        case 34: name->nameType = 5; break;
        default: name->nameType = item->ObjType;
    }
    if (item->userClass == 1 || item->userClass == 5 || item->userClass == 2 || item->userClass == 12)
        name->CID = item->UID;
}

// Builds the header from a list item and, if given, its object header, sizes and sender. With
// writeHeader 0 the header is neither cleared nor sent, so a call can add to what is already
// there. An embedded message is refused before anything changes.
int32_t CInetMsg::AcceptInetCliMessage(const MLItem* item, const uint8_t* objectHeader, const int32_t* sizes,
                                       const MLItem* sender, int writeHeader) {
    if (embedded) return kInetMsgErrEmbedded;
    if (!item) return kInetMsgErrBadCall;
    if (writeHeader) memset(&hdr, 0, sizeof hdr);
    // Must run before the date is read, since it sets the hdr.ServerZone that both date
    // conversions below use.
    FillFromItem(item);
    // The last value read sits at offset 38, so the object header must have at least 40 bytes.
    // Without one, date, flags and character set keep their values.
    if (objectHeader) {
        uint32_t date = Rd32(objectHeader);
        hdr.Date = date ? ToUTC(date, hdr.ServerZone) : StoredItemDate(item, hdr.ServerZone);
        hdr.Flags = Rd16(objectHeader + 36);
        hdr.CharSet = Rd16(objectHeader + 38);
    }
    if (sizes) {
        hdr.SummaryWord = sizes[0];
        hdr.BodySize = sizes[1];
        hdr.NAttach = sizes[2];
    }
    hdr.ObjType = item->ObjType;
    hdr.ObjFlags = MLItem::GetStatus(item);
    if (sender) {
        FillName(&hdr.Sender, sender);
    } else {
        // With no sender row, the counted text in field 8010 is taken as the sender's address,
        // unresolved.
        const uint8_t* n = MLItem::GetFieldPtr(item, 8010);
        if (n && n[0]) CopyText(hdr.Sender.fullAddress, 256, reinterpret_cast<const char*>(n + 1), n[0]);
    }
    if (writeHeader) {
        // Set before the call, so a Header that fails is not sent a second time by the packet
        // path.
        headerSent = 1;
        return Header(&hdr);
    }
    return 0;
}

// Plays two roles. In an embedded message the item is reported as an attachment of the outer one;
// otherwise it becomes a fresh header of its own, sent at once without date or sizes.
int32_t CInetMsg::AcceptInetCliItem(const MLItem* item, const uint8_t* attachmentRecord) {
    if (!item) return kInetMsgErrBadCall;
    if (embedded) {
        char name[256] = {0};
        if (attachmentRecord) {
            // The name at offset 122 is preferred and the short one at 10 is used when that is
            // empty. The bound comes from the layout, not from a length the caller passes, so a
            // 255-byte name needs a record of 378 bytes.
            CopyPString(name, sizeof name, attachmentRecord + 122, attachmentRecord + 122 + 256);
            if (!name[0]) CopyPString(name, sizeof name, attachmentRecord + 10, attachmentRecord + 58);
        }
        uint8_t desc[58] = {0};
        if (attachmentRecord) memcpy(desc, attachmentRecord, sizeof desc);
        Attachment(name, desc);
        return 0;
    }
    memset(&hdr, 0, sizeof hdr);
    FillFromItem(item);
    hdr.ObjType = item->ObjType;
    hdr.ObjFlags = MLItem::GetStatus(item);
    const uint8_t* n = MLItem::GetFieldPtr(item, 8010);
    if (n && n[0]) CopyText(hdr.Sender.fullAddress, 256, reinterpret_cast<const char*>(n + 1), n[0]);
    headerSent = 1;
    return Header(&hdr);
}

// Sends each row and then a null row, which closes the list. An error stops the loop and no end
// marker is sent here; recipientsOpen then stays set, so a later call can still close it.
int32_t CInetMsg::AcceptInetCliRecipients(CRecordDataStore* rows) {
    if (!rows) return 0;
    int32_t r = 0;
    for (int32_t i = 0; i < rows->RowCount() && r == 0; i++) {
        MLItem* m = rows->GetItem(i);
        if (m) r = AcceptInetCliRecipient(m, 0);
    }
    if (r == 0) r = AcceptInetCliRecipient(nullptr, 1);
    return r;
}

// A null row ends the list. The marker goes out only while recipientsOpen is set, so repeated null
// rows are harmless, and the field, data and end calls use one to close a list left open.
int32_t CInetMsg::AcceptInetCliRecipient(const MLItem* row, int last) {
    if (row) {
        recipientsOpen = 1;
        // Such a row sends no name, but the list already counts as open, so its end marker will
        // still follow.
        if (row->ObjType == 34 && row->Index == 0) return 0;
        tResolvedName n;
        FillName(&n, row);
        n.lastName = -1;
        Name(&n);
    } else if (recipientsOpen) {
        recipientsOpen = 0;
        tResolvedName n;
        EndMarker(&n);
        Name(&n);
    }
    return 0;
}

// The packet path's way to close the list. The flag drops before Name is called, so a nested call
// finds nothing left to close.
void CInetMsg::EndRecipients() {
    if (!recipientsOpen) return;
    recipientsOpen = 0;
    tResolvedName n;
    EndMarker(&n);
    Name(&n);
}

// Sends each field as one FormData record: a 12-byte head (zero word, field id, index, length),
// then a 2-byte type and the value, in host order. The length covers type and value but not the
// head. The text "Hi" of type 0 has a count byte and two letters, so the length is 5 and the
// record 17 bytes. The first non-zero result ends the loop.
int32_t CInetMsg::AcceptInetCliFields(const FieldList* list) {
    AcceptInetCliRecipient(nullptr, 0);
    bigEndianFields = 0;
    if (!list) return 0;
    int32_t r = 0;
    for (int32_t i = 0; i < GetFieldCount(list) && r == 0; i++) {
        const FieldValue* v = GetFieldAt(list, i);
        // A reader's note of the octets its text of the message comes to is no part of the
        // message: a text that carried it would change with every note.
        if (!v || v->fieldID == kMessageOctetsNoteField) continue;
        std::string rec(12, '\0');
        auto head = [&](uint32_t length) {
            uint16_t zero = 0, id = uint16_t(v->fieldID);
            uint32_t index = uint32_t(v->index);
            memcpy(&rec[0], &zero, 2);
            memcpy(&rec[2], &id, 2);
            memcpy(&rec[4], &index, 4);
            memcpy(&rec[8], &length, 4);
        };
        uint16_t type = uint16_t(v->type);
        if (type == 0 || type == 80 || type == 100) {
            uint64_t n = 0;
            const uint8_t* d = GetFieldValueData(v, &n);
            std::string value;
            // The count byte stops at 255 while the whole text still follows. For 300 bytes the
            // count is 255, the value 301 bytes and the length 303, so a reader must take the size
            // of long text from the length.
            if (type == 0) value.push_back(char(n > 254 ? 255 : n));
            if (d) value.append(reinterpret_cast<const char*>(d), n);
            head(uint32_t(value.size() + 2));
            rec.append(reinterpret_cast<const char*>(&type), 2).append(value);
            r = FormData(rec.data(), rec.size());
            // A type 80 field goes out twice under the same id and index: first as text, then as a
            // type 14 number, whose length 6 is the type plus four bytes.
            if (r == 0 && type == 80) {
                rec.assign(12, '\0');
                head(6);
                uint16_t t14 = 14;
                int32_t num = GetFieldValueNumber(v, false);
                rec.append(reinterpret_cast<const char*>(&t14), 2).append(reinterpret_cast<const char*>(&num), 4);
                r = FormData(rec.data(), rec.size());
            }
        } else if (type == 6 || type == 7) {
            head(4);
            // Types 6 and 7 travel as 16 bits, so just the low half of the number is kept; the
            // length 4 is the type plus this value.
            int16_t num = int16_t(GetFieldValueNumber(v, false));
            rec.append(reinterpret_cast<const char*>(&type), 2).append(reinterpret_cast<const char*>(&num), 2);
            r = FormData(rec.data(), rec.size());
        } else if (type == 14) {
            head(6);
            int32_t num = GetFieldValueNumber(v, false);
            rec.append(reinterpret_cast<const char*>(&type), 2).append(reinterpret_cast<const char*>(&num), 4);
            r = FormData(rec.data(), rec.size());
        } else {
            // Data kinds keep their bytes in a block of their own, which the text reader does not
            // give. Of those the encoder takes the calendar's gzip member (1160) from the form
            // data; the stored header block and the kept body come from the renderer itself.
            uint64_t n = 0;
            const uint8_t* d = v->fieldID == kCalFormDataField ? GetFieldValueHandle(v, &n) : nullptr;
            if (!d) d = GetFieldValueData(v, &n);
            // A field with no bytes sends no record at all, unlike an empty text, which still
            // sends its type and, for type 0, a zero count.
            if (!d || n == 0) continue;
            head(uint32_t(n + 2));
            rec.append(reinterpret_cast<const char*>(&type), 2).append(reinterpret_cast<const char*>(d), n);
            r = FormData(rec.data(), rec.size());
        }
    }
    return r;
}

int32_t CInetMsg::AcceptInetCliAttachments(CRecordDataStore* rows) {
    if (!rows) return 0;
    int32_t r = 0;
    for (int32_t i = 0; i < rows->RowCount() && r == 0; i++) {
        MLItem* m = rows->GetItem(i);
        if (m) r = AcceptInetCliAttachment(m);
    }
    return r;
}

// Null data marks the end of a part. Once an alternative body has begun, plain body text is
// quietly dropped, while style and edit data are refused with an error.
int32_t CInetMsg::AcceptInetCliData(int16_t kind, const void* data, uint64_t length) {
    AcceptInetCliRecipient(nullptr, 0);
    switch (kind) {
        case kDataBody:
            if (hasAltBody) return 0;
            bodySeen = 1;
            // These two flags tell EndBodyText whether body text was begun and not yet ended by
            // the producer.
            if (data && length) bodyTextCame = 1;
            if (!data) bodyTextEnded = 1;
            return Data(data, length);
        case kDataDataFork: return DataFork(data, length);
        case kDataResFork: return ResFork(data, length);
        case kDataStyle: return hasAltBody ? kInetMsgErrBadCall : StyleData(data, length);
        case kDataDocEdit: return hasAltBody ? kInetMsgErrBadCall : DocEditData(data, length);
        case kDataAltBody:
            // The open text must be ended before hasAltBody is set, because EndBodyText does
            // nothing once that flag is on. Text "abc" followed by alternative data thus gives
            // Data("abc"), Data(null), AltData.
            if (!hasAltBody && data && length)
                if (int32_t r = EndBodyText()) return r;
            hasAltBody = 1;
            bodySeen = 1;
            return AltData(data, length);
        default: return kInetMsgErrBadCall;
    }
}

int32_t CInetMsg::EndBodyText() {
    if (!bodyTextCame || bodyTextEnded || hasAltBody) return 0;
    bodyTextEnded = 1;
    return Data(nullptr, 0);
}

// A message without any body still gets an empty Data end, so the consumer's body step runs.
// EndOfMessage is called even if that failed, and the earlier error is the one returned.
int32_t CInetMsg::EndInetCliData() {
    AcceptInetCliRecipient(nullptr, 0);
    int32_t r = 0;
    if (!bodySeen) r = Data(nullptr, 0);
    const int32_t end = EndOfMessage();
    return r ? r : end;
}

int32_t CInetMsg::TranslateSender(const uint8_t* p, const uint8_t* end) {
    // +8 date, +16 the named item, then a big-endian message id and the flags.
    if (end - p < 16) return kInetMsgErrBadCall;
    uint32_t date = Rd32(p + 8);
    tMGPItemHeader ih{};
    uint8_t itemData[1056];
    // Returns the position behind the packed item, where the message id and flags are read below.
    const uint8_t* after = UnpackItemHeaderData(&ih, p + 16, end, itemData, sizeof itemData);
    if (!after) return kInetMsgErrBadCall;
    char name[256] = {0};
    CopyText(name, sizeof name, reinterpret_cast<const char*>(ih.name + 1), ih.name[0]);
    MLItem item;
    MLItem::InitFromObjInfo(&item, &ih, -1, 0, 34, itemData, kCPUTF8, true);
    uint16_t kind = 0;
    uint32_t len = 0;
    const uint8_t* stored = MLItem::FindField(&item, 8075, &kind, &len);
    const uint8_t* storedText = stored;
    if (stored && kind == 0 && len > 0) {
        storedText = stored + 1;
        // The count byte is held to what the field contains. In a field of 10 bytes a count of 9
        // gives 9, and a count of 12 is also cut to 9.
        len = stored[0] < len ? stored[0] : len - 1;
    }
    // An address stored with the item wins over name resolution and is marked as matched;
    // ResolveName is then not called.
    if (stored && len > 0) {
        memset(&hdr.Sender, 0, sizeof hdr.Sender);
        CopyText(hdr.Sender.fullAddress, 256, reinterpret_cast<const char*>(storedText), len);
        hdr.Sender.CID = ih.value1;
        hdr.Sender.flags |= kNameMatched;
    } else {
        char site[65] = {0};
        // Flag 0x8000 says that a site follows the last comma: "Ann,Main" is split into the name
        // "Ann" and the site "Main".
        if (ih.flags & 0x8000) {
            char* comma = strrchr(name, ',');
            if (comma) {
                CopyText(site, sizeof site, comma + 1, strlen(comma + 1));
                *comma = 0;
            }
        }
        if (strcasecmp(name, "Gateway") == 0 || strcasecmp(name, "Post Office") == 0) {
            // The sender stays empty: the header encoder writes the mailer daemon.
        } else if ((ih.flags & 0xFF) == 4 && siteName_[0] && strcasecmp(site, siteName_) == 0) {
            CopyText(hdr.Sender.fullAddress, 256, name, strlen(name));
        } else {
            name[128] = 0;
            ResolveName(name, site, ih.value1, &hdr.Sender, 0);
            // If resolving gave no address, one is built from the user name and the domain of the
            // site, so the From line has something to show.
            if (!hdr.Sender.fullAddress[0]) {
                char domain[256];
                GetSiteDomain(hdr.Sender.siteName, domain, sizeof domain);
                std::string a = std::string("\"") + hdr.Sender.userName + "\" <noreply@" + domain + ">";
                CopyText(hdr.Sender.fullAddress, sizeof hdr.Sender.fullAddress, a.data(), a.size());
            }
        }
    }
    if (ih.flags & 0x2000) hdr.Sender.flags |= kNameAuto;
    hdr.ServerZone = ServerZone();
    hdr.Date = ToUTC(date, hdr.ServerZone);
    // The id and flags need six bytes. A shorter packet is accepted and leaves the header's
    // earlier values in place.
    if (end - after >= 6) {
        hdr.MessageID = Rd32BE(after);
        hdr.Flags = Rd16(after + 4);
    }
    return 0;
}

// Reads count names packed one after another and sends a Name event for each. A name that cannot
// be unpacked ends the call with an error, but those before it have already been sent. The flag
// word picks one of three ways to get the address.
int32_t CInetMsg::TranslateNames(int16_t kind, uint16_t count, bool lastPiece, const uint8_t* p,
                                 const uint8_t* end) {
    for (uint16_t i = 0; i < count; i++) {
        tMGPItemHeader ih{};
        uint8_t itemData[1056];
        const uint8_t* next = UnpackItemHeaderData(&ih, p, end, itemData, sizeof itemData);
        if (!next) return kInetMsgErrBadCall;
        p = next;
        char name[256] = {0};
        CopyText(name, sizeof name, reinterpret_cast<const char*>(ih.name + 1), ih.name[0]);
        tResolvedName n;
        memset(&n, 0, sizeof n);
        uint16_t f = ih.flags;
        if (!(f & 0x4000)) {
            char site[65] = {0};
            uint16_t siteFlag = 0;
            if (f & 0x8000) {
                char* comma = strrchr(name, ',');
                if (comma) {
                    CopyText(site, sizeof site, comma + 1, strlen(comma + 1));
                    *comma = 0;
                    siteFlag = kNameSiteKnown;
                }
            }
            name[128] = 0;
            ResolveName(name, site, ih.value1, &n, 0);
            // Whether the site is known depends here on the packet having named one, not on what
            // ResolveName found. Names without flag 0x4000 also lose the deliverable mark.
            n.flags = uint16_t((n.flags & ~kNameSiteKnown) | siteFlag);
            n.flags &= uint16_t(~kNameDeliverable);
        } else if ((f & 0xFF) == 2) {
            if (f & 0x8000) {
                char* comma = strrchr(name, ',');
                if (comma) *comma = 0;
            }
            name[128] = 0;
            ResolveName(name, "", ih.value1, &n, 0);
            n.flags |= kNameDeliverable;
            char* at = strchr(n.fullAddress, '@');
            // Names of this kind keep just the part of the address before the '@'.
            if (at) *at = 0;
        } else {
            if (f & 0x8000) {
                // The site follows the last comma outside quotes.
                char* cut = nullptr;
                // Quotes are tracked so that the comma in "Doe, Jane" is not taken for the one
                // before the site. With no comma outside quotes the name stays whole.
                bool q = false;
                for (char* c = name; *c; c++) {
                    if (*c == '"') q = !q;
                    else if (*c == ',' && !q) cut = c;
                }
                if (cut) *cut = 0;
            }
            n.flags |= kNameDeliverable;
            // Text that cannot be normalized is passed on unchanged rather than lost.
            if (!NormalizeAddress(name, n.fullAddress, sizeof n.fullAddress, nullptr, 0))
                CopyText(n.fullAddress, sizeof n.fullAddress, name, strlen(name));
        }
        // Has to come before the switch, whose default case turns an automatic name into type 6
        // and others into type 5.
        if (f & 0x2000) n.flags |= kNameAuto;
        switch (kind) {
            case 4: n.nameType = 1; break;
            case 5: n.nameType = 2; break;
            case 14:
                n.nameType = 3;
                n.flags |= kNameBlind;
                break;
            default: n.nameType = (n.flags & kNameAuto) ? 6 : 5;
        }
        uint8_t itemKind = uint8_t(f & 0xFF);
        if (itemKind == 18) n.flags |= kNameResource;
        if (itemKind == 19) n.flags |= kNameGroup;
        if (itemKind == 20) n.flags |= kNameRoom;
        // Moves bits 10 and 11 of the packet's flags to bits 12 and 13, replacing what was there:
        // 0x0800 gives 2, stored as 0x2000.
        n.flags = uint16_t((n.flags & ~kNamePartStat) | ((f >> 10) & 3) << 12);
        // Only the final name of the last piece carries 1. A last piece with a count of 0 sends
        // none, and the list is then closed by the blank marker from EndRecipients, which also
        // follows a list that did carry the 1.
        n.lastName = (lastPiece && i + 1 == count) ? 1 : -1;
        Name(&n);
    }
    return 0;
}

// Classes 7 and 63 start a header, 22 is an attachment, 8 carries one piece of the message, and
// others are ignored with 0. Header details arrive over several packets and are gathered in hdr
// until the first names, style or body piece sends it.
int32_t CInetMsg::AcceptMGPData(int32_t msgClass, const uint8_t* body, size_t length) {
    if (!body) return kInetMsgErrBadCall;
    const uint8_t* end = body + length;
    if (msgClass == 7 || msgClass == 63) {
        // The same fields sit 8 bytes further on in class 63. The last ends at o + 28, so the
        // packets need 36 and 44 bytes.
        size_t o = msgClass == 7 ? 8 : 16;
        if (length < o + 28) return kInetMsgErrBadCall;
        memset(&hdr, 0, sizeof hdr);
        headerSent = 0;
        hdr.SummaryWord = int16_t(Rd16(body + o));
        hdr.FormID = int16_t(Rd16(body + o + 2));
        // Counts the trailer too, because it is sent as body text after the last piece: 100 bytes
        // of body and 20 of trailer announce 120.
        hdr.BodySize = int32_t(Rd32(body + o + 4) + trailerLen_);
        hdr.NAttach = int16_t(Rd16(body + o + 8));
        hdr.CharSet = Rd16(body + o + 26);
        return 0;
    }
    if (msgClass == 22) {
        if (recipientsOpen) EndRecipients();
        char name[256] = {0};
        // The attachment record starts at body + 8, so 130 and 18 are the offsets 122 and 10 that
        // AcceptInetCliItem uses.
        if (length > 130) CopyPString(name, sizeof name, body + 130, end);
        if (!name[0] && length > 18) CopyPString(name, sizeof name, body + 18, end);
        uint8_t desc[58] = {0};
        if (length > 8) memcpy(desc, body + 8, length - 8 < sizeof desc ? length - 8 : sizeof desc);
        return Attachment(name, desc);
    }
    if (msgClass != 8) return 0;
    if (length < 10) return kInetMsgErrBadCall;
    int16_t kind = int16_t(Rd16(body + 2));
    // The low 15 bits count bytes or names, and the top bit marks the last piece: 0x8005 is a last
    // piece of 5. Kinds 1, 3, 9 and 27 have other data at this place and do not use it.
    uint16_t word = Rd16(body + 8);
    uint16_t count = word & 0x7FFF;
    bool last = (word & 0x8000) != 0;
    const uint8_t* data = body + 10;
    bool isNames = kind == 4 || kind == 5 || kind == 14 || kind == 34;
    // Pieces of data whose length runs past the body are cut to it.
    uint64_t dataLen = isNames ? 0 : (count <= length - 10 ? count : length - 10);
    // Any piece that is not a name closes the list first, so its end marker comes before the body
    // or other data.
    if (recipientsOpen && !isNames) EndRecipients();
    // Sends the header at most once per header packet, and by way of the pieces that need it to be
    // out before them.
    auto header = [&]() -> int32_t {
        if (headerSent) return 0;
        headerSent = 1;
        return Header(&hdr);
    };
    int32_t r = 0;
    switch (kind) {
        case 1:
        case 27:
            if (length < 94) return kInetMsgErrBadCall;
            hdr.ObjType = body[8];
            hdr.ObjFlags = Rd16(body + 14);
            hdr.ItemID = uint32_t(Rd16(body + 16)) | uint32_t(Rd16(body + 18)) << 16;
            hdr.IconID = int16_t(Rd16(body + 20));
            CopyPString(hdr.Subject, sizeof hdr.Subject, body + 48, end);
            hdr.ThreadID = Rd32(body + 82);
            hdr.ThreadIDHigh = Rd32(body + 86);
            hdr.MessageIDHigh = Rd32(body + 90);
            return 0;
        case 3: return TranslateSender(body, end);
        case 4:
        case 5:
        case 14:
        case 34:
            if ((r = header()) != 0) return r;
            recipientsOpen = 1;
            return TranslateNames(kind, count, last, data, end);
        case kDataBody:
            if (hasAltBody) return 0;
            if ((r = header()) != 0) return r;
            // Text that comes with no style piece before it gets an empty style end first, so the
            // consumer always has the styles settled before the text.
            if (!styleBegun) {
                styleBegun = 1;
                StyleData(nullptr, 0);
            }
            r = Data(data, dataLen);
            if (r == 0 && last) {
                // The trailer goes between the last text and the end call, as part of the body. If
                // sending it fails, no end is sent.
                if (trailerLen_) r = Data(trailer_, trailerLen_);
                if (r == 0) r = Data(nullptr, 0);
            }
            return r;
        case 9: CopyPString(hdr.Subject, sizeof hdr.Subject, body + 8, end); return 0;
        case kDataDataFork:
        case kDataResFork:
        case kDataFormData: {
            auto ev = [&](const void* d, uint64_t n) {
                return kind == kDataDataFork ? DataFork(d, n) : kind == kDataResFork ? ResFork(d, n) : FormData(d, n);
            };
            r = ev(data, dataLen);
            if (last) r = ev(nullptr, 0);
            return r;
        }
        case kDataEnd: return EndOfMessage();
        case kDataStyle:
        case kDataDocEdit:
            if (hasAltBody) return 0;
            if ((r = header()) != 0) return r;
            styleBegun = 1;
            r = kind == kDataStyle ? StyleData(data, dataLen) : DocEditData(data, dataLen);
            if (last) r = kind == kDataStyle ? StyleData(nullptr, 0) : DocEditData(nullptr, 0);
            return r;
        case kDataReferences:
            if (!refsStarted) {
                refsStarted = 1;
                // The first piece decides for the whole list: empty data, a leading zero or a
                // leading '<' means it is skipped. The length is tested first so that no byte is
                // read from an empty piece. The end call is made even for a skipped list.
                refsSkipped = dataLen == 0 || data[0] == 0 || data[0] == '<';
            }
            if (!refsSkipped) r = References(data, dataLen);
            if (last) {
                r = References(nullptr, 0);
                refsStarted = 0;
            }
            return r;
        case kDataAltBody:
            // Set before anything is sent, so body text and style pieces that arrive later are
            // ignored.
            hasAltBody = 1;
            if ((r = header()) != 0) return r;
            r = AltData(data, dataLen);
            if (r == 0 && last) r = AltData(nullptr, 0);
            return r;
        default: return 0;
    }
}
