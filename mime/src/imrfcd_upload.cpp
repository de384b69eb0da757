// The inbound decoder's requests to the core server: the item record, names, body pieces, ids,
// subject, form data, references, trace and saved header text, the end of the message; and the
// transfer of attachments (the attachment request, the wait for the core server's download
// request, the answer that numbers the attachment's object, the forks and the end).
#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include "charset/charset.h"
#include "data/calendar.h"
#include "data/item_header.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_prims.h"
#include "mime/content_headers.h"
#include "mime/imrfcd.h"
#include "mime/inet_date.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

void UpHead(uint8_t* rec, int16_t obj, uint16_t kind, int16_t index, int16_t req) {
    memset(rec, 0, kMGPRecvRecord);
    ZPStore16(rec, uint16_t(obj));
    ZPStore16(rec + 2, kind);
    ZPStore16(rec + 4, uint16_t(index));
    ZPStore16(rec + 6, uint16_t(req));
}

void UpPutBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void UpPutBE32(uint8_t* p, uint32_t v) {
    UpPutBE16(p, uint16_t(v >> 16));
    UpPutBE16(p + 2, uint16_t(v));
}

std::atomic<uint16_t> gRfcdNextDownload{20000};
bool (*gRfcdShutdownProbe)() = nullptr;

}  // namespace

// The object that receives the core server's download request of an attached message (or of any
// attachment inside one): registered under the parent message's ObjID.
class CNestedAttachment : public CMGServObject {
  public:
    CNestedAttachment(CMGConnObject* conn, CIMRFCd* decoder, int16_t parent) : CMGServObject(conn), fDecoder(decoder) {
        ObjID = parent;
    }
    void HandleRequest(int cls, uint8_t* record) override {
        if (!fDecoder || !fDecoder->HandleMGPDownload(cls, record)) return;
        fDecoder = nullptr;
        ObjID = -1;
        QueueClose();
    }
    CIMRFCd* fDecoder;
};

CIMRFCd::~CIMRFCd() {
    ReleaseRuleCheckers();
    if (Nested) {
        Nested->fDecoder = nullptr;
        if (Conn && IsValidConnObject(Conn)) {
            Nested->ObjID = -1;
            Conn->RemoveServObject(Nested);
        }
        Nested->Release();
        Nested = nullptr;
    }
    ZPDisposeHandle(SavedHeaders);
}

int32_t CIMRFCd::SendRecord(uint8_t* record, int length, bool indexed) {
    if (!Conn) return kIMRFCdErrLinkLost;
    return indexed ? Conn->SendIndexed(8, record, length, false) : Conn->Send(8, record, false);
}

size_t CIMRFCd::PackName(const tResolvedName* name, uint8_t* at, bool sender, bool calendarType4) {
    tMGPItemHeader h{};
    char text[256];
    uint16_t type;
    if (sender) {
        snprintf(text, sizeof text, "%.135s,%.64s", name->fullAddress, GatewayName);
        bool daemon = strcasecmp(EnvelopeSender, "Mailer-Daemon") == 0 ||
                      strncasecmp(EnvelopeSender, "Mailer-Daemon@", 14) == 0;
        type = daemon && !calendarType4 ? 9 : 4;
        h.flags = uint16_t(0x8000 | type);
    } else if (name->flags & kNameDeliverable) {
        if (name->nameType == 4) {
            snprintf(text, sizeof text, "%s", name->userName);
            h.flags = 0x4000 | 2;
        } else if ((name->flags & kNameSiteKnown) && !(name->flags & kNameSharedDomain)) {
            snprintf(text, sizeof text, "%s,%s", name->userName, name->siteName);
            h.flags = 0xC000 | 4;
        } else {
            snprintf(text, sizeof text, "%s", name->userName);
            h.flags = 0x5000 | 1;
        }
    } else {
        snprintf(text, sizeof text, "%.135s,%.64s", PreserveToAddress ? name->userName : name->fullAddress,
                 GatewayName);
        h.flags = 0x8000 | 10;
    }
    if (!sender) {
        if (name->flags & kNameAuto) h.flags |= 0x2000;
        if (name->flags & kNameOtherSite) h.flags = uint16_t((h.flags & 0xFF00) | 11);
        if (name->CID) {
            h.flags = uint16_t((h.flags & 0xFF00) | 21 | kMGPItemLongForm);
            h.value1 = name->CID;
        }
    }
    size_t n = strlen(text);
    if (n > size_t(kMGPItemNameMax)) n = kMGPItemNameMax;
    uint8_t pname[1 + kMGPItemNameMax];
    pname[0] = uint8_t(n);
    memcpy(pname + 1, text, n);
    uint8_t* end = PackItemHeader(&h, pname, nullptr, at);
    return size_t(end - at);
}

int32_t CIMRFCd::SendItemRecord(bool calendarType4) {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 3, -1, ReqID);
    ZPStore32(rec + 8, MsgInfo.Date);
    size_t packed = PackName(&MsgInfo.Sender, rec + 16, true, calendarType4);
    uint8_t* tail = rec + 16 + packed;
    UpPutBE32(tail, MsgInfo.MessageNumber);
    tail[4] = uint8_t(MsgInfo.Flags);
    tail[5] = uint8_t(MsgInfo.Flags >> 8);
    UpPutBE16(tail + 6, MsgInfo.CharSet);
    return SendRecord(rec, int(48 + packed), true);
}

int32_t CIMRFCd::SendIds() {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 27, -1, ReqID);
    uint8_t* body = rec + 8;
    ZPStore16(body + 12, uint16_t(MsgInfo.IconID));
    ZPStore32(body + 70, 1);
    ZPStore32(body + 74, MsgInfo.ThreadNumber);
    ZPStore32(body + 78, MsgInfo.ThreadSite);
    ZPStore32(body + 82, MsgInfo.SiteID);
    return SendRecord(rec, 94, false);
}

int32_t CIMRFCd::SendSubject() {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 9, -1, ReqID);
    size_t n = strlen(MsgInfo.Subject);
    if (n > 255) {
        n = 255;
        // Never half a character of a multi-byte set.
        if (MsgInfo.CharSet == kCPUTF8)
            while (n && (uint8_t(MsgInfo.Subject[n]) & 0xC0) == 0x80) n--;
    }
    rec[8] = uint8_t(n);
    memcpy(rec + 9, MsgInfo.Subject, n);
    return SendRecord(rec, int(9 + n), false);
}

void CIMRFCd::SendFormID() {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 8008, -1, ReqID);
    ZPStore16(rec + 8, 0x8004);
    UpPutBE16(rec + 10, 7);
    UpPutBE16(rec + 12, uint16_t(MsgInfo.FormID));
    SendRecord(rec, 14, false);
}

int32_t CIMRFCd::Header(tInetMsgHeader*) {
    if (!XMGPMode) SendIds();
    SendItemRecord(false);
    if (!XMGPMode) {
        SendSubject();
        SubjectChanged = 0;
    }
    ItemCreated = 1;
    return 0;
}

void CIMRFCd::Name(tResolvedName* name) {
    if (!name) return;
    uint16_t kind;
    int16_t index;
    switch (name->nameType) {
        case 2:
            kind = 5;
            index = CcIndex++;
            CcCount++;
            break;
        case 3:
            kind = 14;
            index = BCCIndex++;
            break;
        case 5:
            kind = 34;
            index = FwdIndex++;
            break;
        default:
            kind = 4;
            index = ToIndex++;
            ToCount++;
            break;
    }
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, kind, index, ReqID);
    ZPStore16(rec + 8, 1);
    size_t packed = PackName(name, rec + 10, false, false);
    SendRecord(rec, int(10 + packed), true);
}

int32_t CIMRFCd::SendData(int16_t objID, int16_t reqID, uint16_t kind, const void* data, uint64_t length) {
    if (objID == -1) return kIMRFCdErrNoObject;
    uint8_t rec[kMGPRecvRecord];
    if (!data || !length) {
        UpHead(rec, objID, kind, -1, reqID);
        ZPStore16(rec + 8, 0x8000);
        return SendRecord(rec, 10, false);
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length) {
        size_t n = length > kBodyPiece ? kBodyPiece : size_t(length);
        UpHead(rec, objID, kind, -1, reqID);
        ZPStore16(rec + 8, uint16_t(n));
        memcpy(rec + 10, p, n);
        int32_t r = SendRecord(rec, int(10 + n), false);
        if (r) return r;
        p += n;
        length -= n;
    }
    return 0;
}

int32_t CIMRFCd::References(const void* data, uint64_t length) { return SendData(ObjID, ReqID, 35, data, length); }
int32_t CIMRFCd::StyleData(const void* data, uint64_t length) { return SendData(ObjID, ReqID, 32, data, length); }
int32_t CIMRFCd::DocEditData(const void* data, uint64_t length) { return SendData(ObjID, ReqID, 42, data, length); }
// Form data: for a calendar form whose sender wrote its times in another zone than the core
// server's, the start, end and reminder times (fields 1001, 1004 and 1018, 32-bit) are moved to
// the server's zone first.
int32_t CIMRFCd::FormData(const void* data, uint64_t length) {
    bool calendar = IsCalendarFormID(MsgInfo.FormID) || MsgInfo.FormID == 71;
    uint32_t serverZone = GetInetMsgServerZone();
    if (!data || !length || !calendar || MsgInfo.SenderTZ == 0 || uint32_t(MsgInfo.SenderTZ) == serverZone)
        return SendData(ObjID, ReqID, 20, data, length);
    std::string copy(static_cast<const char*>(data), size_t(length));
    uint8_t* p = reinterpret_cast<uint8_t*>(copy.data());
    size_t pos = 0;
    while (pos + 6 <= copy.size()) {
        uint16_t id = uint16_t(p[pos] << 8 | p[pos + 1]);
        size_t len = size_t(p[pos + 2] << 8 | p[pos + 3]);
        uint16_t type = uint16_t(p[pos + 4] << 8 | p[pos + 5]);
        if (pos + 4 + len > copy.size()) break;
        if ((id == 1001 || id == 1004 || id == 1018) && type == 14 && len == 6) {
            uint8_t* v = p + pos + 6;
            uint32_t t = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
            ZPSeconds moved = ZPConvertTime(ZPSeconds(t), ZPTZId(uint32_t(MsgInfo.SenderTZ)), ZPTZId(serverZone));
            if (moved >= 0 && moved <= ZPSeconds(UINT32_MAX)) UpPutBE32(v, uint32_t(moved));
        }
        pos += 4 + len;
    }
    return SendData(ObjID, ReqID, 20, copy.data(), copy.size());
}

int32_t CIMRFCd::FlushBody(bool last) {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 6, -1, ReqID);
    ZPStore16(rec + 8, uint16_t(BodyPending | (last ? 0x8000 : 0)));
    memcpy(rec + 10, BodyBuffer, BodyPending);
    int32_t r = SendRecord(rec, int(10 + BodyPending), false);
    BodyBytesSent += BodyPending;
    BodyPending = 0;
    return r;
}

int32_t CIMRFCd::Data(const void* data, uint64_t length) {
    if (!data) return 0;
    if ((BodyPending && BodyPending + length > kBodyPiece) || length > kBodyPiece) {
        int32_t r = FlushBody(false);
        if (r) return r;
    }
    if (length > kBodyPiece) {
        int32_t r = SendData(ObjID, ReqID, 6, data, length);
        BodyBytesSent += length;
        return r;
    }
    memcpy(BodyBuffer + BodyPending, data, size_t(length));
    BodyPending += size_t(length);
    return 0;
}

void CIMRFCd::SetBodyLength(uint64_t offset, bool alternate) {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 45, -1, ReqID);
    if (alternate) {
        ZPStore16(rec + 8, 70);
        ZPStore32(rec + 10, uint32_t(offset));
        SendRecord(rec, 14, false);
        return;
    }
    if (offset < BodyBytesSent) {
        ZPStore16(rec + 8, 6);
        ZPStore32(rec + 10, uint32_t(offset));
        SendRecord(rec, 14, false);
        BodyPending = 0;
        BodyBytesSent = offset;
    } else if (offset - BodyBytesSent < BodyPending) {
        BodyPending = size_t(offset - BodyBytesSent);
    }
}

void CIMRFCd::AddTraceRecord(uint8_t type, uint32_t time, const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 21, -1, ReqID);
    ZPStore16(rec + 8, type);
    ZPStore32(rec + 10, time);
    size_t n = strlen(text);
    if (n > 31) n = 31;
    rec[14] = uint8_t(n);
    memcpy(rec + 15, text, n);
    SendRecord(rec, int(15 + n), false);
}

int32_t CIMRFCd::SendSavedHeaders(const char* text, size_t length) {
    if (!text || !length) return 0;
    if (length > kMaxSavedHeaders) length = kMaxSavedHeaders;
    uint8_t rec[kMGPRecvRecord];
    size_t sent = 0;
    bool first = true;
    while (first || sent < length) {
        UpHead(rec, ObjID, 20, -1, ReqID);
        size_t at = 10, room = kBodyPiece;
        if (first) {
            UpPutBE16(rec + 10, 8014);
            UpPutBE16(rec + 12, uint16_t(length + 3));
            UpPutBE16(rec + 14, 0);
            rec[16] = uint8_t(length > 255 ? 255 : length);
            at = 17;
            room -= 7;
        }
        size_t n = length - sent < room ? length - sent : room;
        memcpy(rec + at, text + sent, n);
        sent += n;
        size_t count = at - 10 + n;
        ZPStore16(rec + 8, uint16_t(count | (sent == length ? 0x8000 : 0)));
        int32_t r = SendRecord(rec, int(10 + count), false);
        if (r) return r;
        first = false;
    }
    return 0;
}

int32_t CIMRFCd::EndOfMessage() {
    if (!XMGPMode) {
        if (!InBody) {
            Line("", 0);
            if (Fatal) return 0;
        }
        BodyLine(nullptr, 0);
        BodyStarted = 0;
        if (ReqID == 0) ApplyBodyRules();
        if (ReqID == 0 && (Refused || SendNDN || IsSpammer)) {
            Log(1, "Message refused, not stored: ObjID=%d", ObjID);
            return 0;
        }
        // An attachment that never got its object: the message would be stored without it.
        if (DownloadTimedOut) {
            Log(1, "Message without its attachment, not stored: ObjID=%d", ObjID);
            return 0;
        }
        FlushBody(true);
    }
    bool calendar = MsgInfo.FormID == 161 || MsgInfo.FormID == 163;
    if (InfoChanged) SendItemRecord(calendar);
    if (IdsChanged && ReqID == 0) SendIds();
    if (SubjectChanged) SendSubject();
    if (MessageID[0]) References(MessageID, strlen(MessageID) + 1);
    References(nullptr, 0);
    if (MsgInfo.FormID) SendFormID();
    if (ReqID == 0) {
        uint32_t t = uint32_t(ZPConvertTime(ZPSeconds(ReceivedTime), InetLocalZone(), kZPTZUTC));
        AddTraceRecord(8, t, "%s", PeerName);
    }
    if (SavedHeaders) {
        uint64_t n = ZPGetHandleSize64(SavedHeaders);
        const char* p = static_cast<const char*>(ZPLockHandle(SavedHeaders));
        if (p) SendSavedHeaders(p, size_t(n));
        ZPUnlockHandle(SavedHeaders);
        ZPDisposeHandle(SavedHeaders);
    }
    Log(6, "EndOfMessage: ObjID=%d, ReqID=%d, dEOF", ObjID, ReqID);
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 24, -1, ReqID);
    SendRecord(rec, 8, false);
    return 0;
}

// ---- attachments ------------------------------------------------------------------------------------

int16_t CIMRFCd::NextDownloadID() {
    uint16_t cur = gRfcdNextDownload.load();
    for (;;) {
        uint16_t id = cur >= 29900 || cur < 20000 ? 20000 : cur;
        if (gRfcdNextDownload.compare_exchange_weak(cur, uint16_t(id + 1))) return int16_t(id);
    }
}

void CIMRFCd::ResetDownloadIDs(uint16_t next) { gRfcdNextDownload.store(next); }

void CIMRFCd::SetShutdownProbe(bool (*probe)()) { gRfcdShutdownProbe = probe; }

int32_t CIMRFCd::BeginAttachment(const char* name, const uint8_t* record, uint16_t type, uint16_t cs, uint8_t objType,
                                 uint16_t value) {
    (void)type;
    // 1. The name in the message's character set, control characters made '_'.
    char work[256];
    snprintf(work, sizeof work, "%s", name ? name : "");
    if (!cs) {
        uint16_t found = 0;
        if (RFC2047Decode(work, sizeof work, &found) && found) cs = found;
    }
    bool utf8 = true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(work); *p && utf8;) {
        if (*p < 0x80) {
            p++;
            continue;
        }
        int n = (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0) utf8 = false;
        for (int i = 1; utf8 && i <= n; i++)
            if ((p[i] & 0xC0) != 0x80) utf8 = false;
        p += utf8 ? n + 1 : 0;
    }
    if (!cs && MsgInfo.CharSet == kCPUTF8 && !utf8)
        cs = DefaultHeaderCharset != 20005 && IsValidCodePage(DefaultHeaderCharset) ? DefaultHeaderCharset : 1252;
    if (!cs || cs == MsgInfo.CharSet) {
        snprintf(AttachmentName, sizeof AttachmentName, "%s", work);
    } else {
        CharsetConvertString(work, cs, AttachmentName, sizeof AttachmentName, MsgInfo.CharSet, kLineEndNone);
    }
    for (char* p = AttachmentName; *p; p++)
        if (uint8_t(*p) < 32) *p = '_';

    // 2. The request.
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 7, int16_t(OpenAttachments), ReqID);
    rec[8] = objType;
    uint16_t flags = 0;
    if (picturesEmbedded) {
        flags |= 0x0004;
        picturesEmbedded = 0;
    }
    ZPStore16(rec + 14, flags);
    ZPStore16(rec + 20, value);
    size_t limit = Conn && Conn->GetServerVersion() >= 10292 ? 63 : 31;
    size_t n = strlen(AttachmentName);
    if (n > limit) n = limit;
    rec[24] = uint8_t(n);
    memcpy(rec + 24 + 1, AttachmentName, n);
    uint8_t attRecord[58] = {0};
    if (record) memcpy(attRecord, record, sizeof attRecord);
    // The record's name field holds a length byte and 23 characters; the data fork length follows.
    size_t shortName = n > 23 ? 23 : n;
    attRecord[10] = uint8_t(shortName);
    memcpy(attRecord + 11, AttachmentName, shortName);
    memcpy(rec + 88, attRecord, sizeof attRecord);
    AttachmentObjType = objType;
    AttachmentValue = value;
    Log(6, ":Attachment: ObjID=%d, Index=%d, ObjType=%d", ObjID, OpenAttachments, objType);
    Log(1, "Waiting for the download request");

    // 3. Who receives the download request.
    if (Nested) {
        Nested->fDecoder = nullptr;
        Nested->ObjID = -1;
        if (Conn) Conn->RemoveServObject(Nested);
        Nested->Release();
        Nested = nullptr;
    }
    if (objType == kObjTypeMessage || ReqID != 0) {
        Nested = new (std::nothrow) CNestedAttachment(Conn, this, ObjID);
        if (!Nested) return kIMRFCdErrLinkLost;
        Nested->AddRef();
    }

    // 4. Send.
    attObjID = -1;
    attReqID = 0;
    WaitingForDownload = true;
    int32_t r = SendRecord(rec, 88 + 58, false);
    auto dropNested = [&] {
        WaitingForDownload = false;
        if (!Nested) return;
        Nested->fDecoder = nullptr;
        Nested->ObjID = -1;
        if (Conn) Conn->RemoveServObject(Nested);
        Nested->Release();
        Nested = nullptr;
    };
    if (r) {
        dropNested();
        return r;
    }
    memcpy(AttachmentRecord, attRecord, sizeof AttachmentRecord);
    OpenAttachments++;

    // 5. The wait.
    if (int32_t w = AwaitDownloadRequest()) {
        dropNested();
        return w;
    }
    WaitingForDownload = false;
    if (Nested) {
        Nested->Release();
        Nested = nullptr;
    }
    Log(6, ":Attachment: attObjID=%d, attReqID=%d", attObjID, attReqID);
    return 0;
}

int32_t CIMRFCd::AwaitDownloadRequest() {
    uint64_t deadline = ZPTickCount() + DownloadTimeoutTicks;
    int32_t backoff = 0;
    while (attObjID == -1) {
        if (!Conn || Conn->fState != kConnLoggedIn) {
            Log(1, "Link failed waiting for the download request");
            if (Conn) Conn->fState = kConnFailed;
            return kIMRFCdErrLinkLost;
        }
        if (gRfcdShutdownProbe && gRfcdShutdownProbe()) {
            Log(0, "Shutdown while waiting for the download request");
            Conn->fState = kConnFailed;
            return kIMRFCdErrLinkLost;
        }
        // Each round takes in what came before it looks at the clock: a request that is there
        // when the time is up still counts.
        WaitRound(&backoff);
        if (attObjID == -1 && ZPTickCount() >= deadline) {
            Log(0, "Timeout waiting for the download request");
            DownloadTimedOut = 1;
            return kIMRFCdErrLinkLost;
        }
    }
    return 0;
}

int32_t CIMRFCd::EndAttachment() {
    if (OpenAttachments > 0) OpenAttachments--;
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 7, int16_t(OpenAttachments), ReqID);
    ZPStore16(rec + 14, 0x10);
    SendRecord(rec, 88 + 58, false);
    if (XMGPMode) InAttachment = 0;
    return 0;
}

int32_t CIMRFCd::SendAttachmentRecord(uint8_t* record, uint16_t kind, int16_t index, int length, bool indexed) {
    if (attObjID == -1) return kIMRFCdErrNoObject;
    ZPStore16(record, uint16_t(attObjID));
    ZPStore16(record + 2, kind);
    ZPStore16(record + 4, uint16_t(index));
    ZPStore16(record + 6, uint16_t(attReqID));
    return SendRecord(record, length, indexed);
}

void CIMRFCd::SendAddressRecords(uint16_t kind, const std::vector<std::string>& addresses) {
    uint8_t rec[kMGPRecvRecord];
    // The record's index is a signed 16-bit word.
    for (size_t i = 0; i < addresses.size() && i < 0x7FFF; ++i) {
        std::memset(rec, 0, sizeof rec);
        ZPStore16(rec + 8, 1);
        char text[kMGPItemNameMax + 1];  // the address cut to 135 bytes, a comma and the gateway's name
        std::snprintf(text, sizeof text, "%.135s,%.64s", addresses[i].c_str(), GatewayName);
        tMGPItemHeader h{};
        h.flags = 0x800A;
        uint8_t pname[1 + kMGPItemNameMax];
        const size_t len = std::min(std::strlen(text), size_t(kMGPItemNameMax));
        pname[0] = uint8_t(len);
        std::memcpy(pname + 1, text, len);
        uint8_t* end = PackItemHeader(&h, pname, nullptr, rec + 10);
        (void)SendAttachmentRecord(rec, kind, int16_t(i), int(end - rec), true);
    }
}

int32_t CIMRFCd::SendAttachmentStream(uint16_t kind, const void* data, uint64_t length) {
    if (attObjID == -1) return kIMRFCdErrNoObject;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint8_t rec[kMGPRecvRecord];
    do {
        const size_t n = length > kBodyPiece ? kBodyPiece : size_t(length);
        UpHead(rec, attObjID, kind, -1, attReqID);
        ZPStore16(rec + 8, uint16_t(n | (n == length ? 0x8000 : 0)));
        if (n) memcpy(rec + 10, p, n);
        if (int32_t r = SendRecord(rec, int(10 + n), false)) return r;
        p += n;
        length -= n;
    } while (length);
    return 0;
}

int32_t CIMRFCd::RemoveLastAttachment() {
    uint8_t rec[kMGPRecvRecord];
    UpHead(rec, ObjID, 7, int16_t(OpenAttachments), ReqID);
    ZPStore16(rec + 14, 0x20);
    SendRecord(rec, 88 + 58, false);
    return 0;
}

bool CIMRFCd::HandleMGPDownload(int cls, const uint8_t* record) {
    if (!record) return false;
    int16_t parent = int16_t(ZPLoad16(record));
    if (!WaitingForDownload) {
        Log(1, "Download request for object %d while no attachment waits, ignored", parent);
        return false;
    }
    if (parent != ObjID) {
        Log(1, "Download request for object %d while an attachment of %d waits, ignored", parent, ObjID);
        return false;
    }
    if (cls != 22 && cls != 63) {
        Log(1, "HandleMGPDownload: Unknown request %u", unsigned(cls));
        return false;
    }
    Log(1, "Received the download reply");
    int16_t id = NextDownloadID();
    uint16_t request = ZPLoad16(record + 4);
    uint8_t reply[kMGPRecvRecord] = {0};
    if (cls == 22) {
        ZPStore16(reply + 2, uint16_t(id));
        ZPStore16(reply + 4, request);
        reply[6] = AttachmentObjType;
        memcpy(reply + 8, AttachmentRecord, sizeof AttachmentRecord);
        size_t n = strlen(AttachmentName);
        if (n > 63) n = 63;
        reply[130] = uint8_t(n);
        memcpy(reply + 131, AttachmentName, n);
    } else {
        Log(6, "HandleMGPDownload: ObjID=%u, ObjType=%d, ReqID=%d", unsigned(uint16_t(id)), AttachmentObjType,
            int(request));
        ZPStore16(reply + 4, request);
        reply[10] = AttachmentObjType;
        ZPStore16(reply + 12, uint16_t(id));
        ZPStore16(reply + 14, request);
        ZPStore16(reply + 18, AttachmentValue);
    }
    if (Conn) Conn->Send(cls, reply, true);
    attObjID = id;
    attReqID = int16_t(request);
    WaitingForDownload = false;
    if (XMGPMode) InAttachment = 1;
    return true;
}

int32_t CIMRFCd::DataFork(const void* data, uint64_t length) {
    if (attObjID == -1) return kIMRFCdErrNoObject;
    return SendData(attObjID, attReqID, 12, data, length);
}

int32_t CIMRFCd::ResFork(const void* data, uint64_t length) {
    if (attObjID == -1) return kIMRFCdErrNoObject;
    return SendData(attObjID, attReqID, 13, data, length);
}
