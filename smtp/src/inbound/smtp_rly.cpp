// The relay copy of an inbound message (see smtp_rly.h): announced with its subject, ids, item
// record, recipients, attachment list, empty body and the request for the text attachment; the
// core server asks for the attachment (download), the text follows in pieces, and the core
// server confirms and closes the copy.
#include "smtp/smtp_rly.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "charset/crc.h"
#include "data/item_header.h"
#include "mgp/mgp_prims.h"
#include "mime/partdecoder.h"
#include "gwlink/gw_link.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

constexpr int16_t kFirstRelayId = 30000;
constexpr int16_t kRelayIdLimit = 31900;
constexpr uint8_t kMGFile = 35;
constexpr uint32_t kTypeText = 0x54455854;     // TEXT
constexpr uint32_t kCreatorText = 0x522A6368;  // R*ch
const char kAttachmentName[] = "RFC822 Encoded Message";
const char kSubject[] = "* Outbound Message *";

int16_t gNextRelayId = kFirstRelayId;
uint64_t gWatchdogTicks = 7200;

// An object-data record head: object, kind, index, request.
void Head(uint8_t* rec, int16_t obj, uint16_t kind, int16_t index = -1) {
    std::memset(rec, 0, kMGPRecvRecord);
    ZPStore16(rec, uint16_t(obj));
    ZPStore16(rec + 2, kind);
    ZPStore16(rec + 4, uint16_t(index));
}

// A length-prefixed name "a,b" of at most 200 characters.
void PackName(uint8_t* out, const char* a, const char* b) {
    char text[512];
    std::snprintf(text, sizeof text, "%s,%s", a ? a : "", b ? b : "");
    size_t n = std::strlen(text);
    if (n > size_t(kMGPItemNameMax)) n = kMGPItemNameMax;
    out[0] = uint8_t(n);
    std::memcpy(out + 1, text, n);
}

uint32_t NowDateTime() {
    ZPSeconds now = 0;
    ZPGetDateTime(&now);
    return uint32_t(now);
}

}  // namespace

void CSMTPRly::SetWatchdogTicks(uint64_t ticks) { gWatchdogTicks = ticks; }
void CSMTPRly::ResetIds(int16_t next) { gNextRelayId = next; }

CSMTPRly::CSMTPRly(uint64_t task, CMGConnObject* conn, const char* sender, const char* recipient, int32_t logLevel,
                   const char* gatewayName)
    : CMGServObject(conn), task_(task), logLevel_(logLevel), gateway_(gatewayName ? gatewayName : "") {
    ZPTimeoutInit(&watchdog_);
    if (gNextRelayId + 1 >= kRelayIdLimit || gNextRelayId < kFirstRelayId) gNextRelayId = kFirstRelayId;
    TransientId = gNextRelayId++;
    AttachmentId = gNextRelayId++;
    const uint32_t dateTime = NowDateTime();
    char relayName[96];
    std::snprintf(relayName, sizeof relayName, "relay@%lu:%ld", static_cast<unsigned long>(dateTime),
                  static_cast<long>(ZPTickCount()));
    const uint32_t crc = CalcCRC32(relayName, std::strlen(relayName));
    // The thread site and site id: the number of the link's USERID setting, which names the
    // gateway's account rather than numbering it.
    const uint32_t userNumber = 0;
    ObjID = TransientId;

    uint8_t rec[kMGPRecvRecord];
    // The announcement.
    std::memset(rec, 0, sizeof rec);
    RequestNumber = GWTakeSeq();
    ZPStore16(rec + 2, RequestNumber);
    rec[10] = 4;
    ZPStore16(rec + 12, uint16_t(TransientId));
    SendMsg(kMGPClassOpenSpecial, rec, false);
    // Subject.
    Head(rec, TransientId, 9);
    rec[8] = uint8_t(sizeof kSubject - 1);
    std::memcpy(rec + 9, kSubject, sizeof kSubject - 1);
    SendMsg(kMGPClassObjData, rec, false);
    // Ids: message and thread number, thread site and site id.
    Head(rec, TransientId, 27, 0);
    ZPStore32(rec + 78, 1);
    ZPStore32(rec + 82, crc);
    ZPStore32(rec + 86, userNumber);
    ZPStore32(rec + 90, userNumber);
    SendMsg(kMGPClassObjData, rec, false);
    // The item record with the sender.
    Head(rec, TransientId, 3);
    ZPStore32(rec + 8, dateTime);
    tMGPItemHeader h{};
    h.flags = 0x8004;
    PackName(h.name, sender, gateway_.c_str());
    uint8_t* end = PackItemHeader(&h, h.name, nullptr, rec + 16);
    ZPStore32(end, crc);
    ZPStore16(end + 4, 0);
    SendMsgIndexed(8, rec, int(end - (rec + 16)) + 48, false);
    AddRecipient(recipient);
    // The attachment list block, the empty body and the request for the text attachment.
    Head(rec, TransientId, 36);
    ZPStore16(rec + 8, 0x8010);
    ZPPutBE32(rec + 10, 2);
    ZPPutBE32(rec + 14, 1);
    ZPPutBE32(rec + 18, 2);
    ZPPutBE32(rec + 22, 0);
    SendMsg(kMGPClassObjData, rec, false);
    Head(rec, TransientId, 6);
    ZPStore16(rec + 8, 0x8000);
    SendMsg(kMGPClassObjData, rec, false);
    Head(rec, TransientId, 7, 0);
    rec[8] = kMGFile;
    rec[24] = uint8_t(sizeof kAttachmentName - 1);
    std::memcpy(rec + 25, kAttachmentName, sizeof kAttachmentName - 1);
    SendMsg(kMGPClassObjData, rec, false);
    Status = 0;
    StartWatchdog();
    Log(4, "Relay copy %d announced", int(TransientId));
}

CSMTPRly::~CSMTPRly() {
    Closing = 1;
    CloseIfOpen();
}

void CSMTPRly::CloseIfOpen() {
    if (!Closed && ConnValid()) {
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(TransientId));
        SendMsg(kMGPClassClose, rec, false);
    }
    Closed = 1;
    ObjID = -1;
}

void CSMTPRly::StartWatchdog() { ZPTimeoutStartTicks(&watchdog_, gWatchdogTicks); }

void CSMTPRly::Log(int level, const char* format, ...) {
    if (logLevel_ < level) return;
    va_list ap;
    va_start(ap, format);
    ModuleLogForV(kLogSMTPCon, level, LogTaskID(task_), format, ap);
    va_end(ap);
}

ZPErr CSMTPRly::AddRecipient(const char* address) {
    uint8_t rec[kMGPRecvRecord];
    Head(rec, TransientId, 4, int16_t(RecipientCount++));
    ZPStore16(rec + 8, 1);
    tMGPItemHeader h{};
    h.flags = 0xD00A;
    PackName(h.name, address, gateway_.c_str());
    uint8_t* end = PackItemHeader(&h, h.name, nullptr, rec + 10);
    return SendMsgIndexed(8, rec, int(end - rec), false);
}

void CSMTPRly::SendPiece(bool last) {
    uint8_t rec[kMGPRecvRecord];
    Head(rec, AttachmentId, 12);
    ZPStore16(rec + 8, uint16_t(pieceLength_ | (last ? 0x8000 : 0)));
    std::memcpy(rec + 10, piece_, pieceLength_);
    SendMsg(kMGPClassObjData, rec, false);
    pieceLength_ = 0;
}

void CSMTPRly::Line(const char* text, size_t length) {
    const size_t kPiece = sizeof piece_;
    if (!text) {
        SendPiece(true);
        uint8_t rec[kMGPRecvRecord];
        Head(rec, TransientId, 24);
        SendMsgIndexed(8, rec, 8, false);
        StartWatchdog();
        return;
    }
    size_t n = length + 1;  // the text and its NUL
    if (pieceLength_ > 0 && (pieceLength_ + n > kPiece || n > kPiece)) SendPiece(false);
    size_t pos = 0;  // of the text with its NUL
    auto byteAt = [&](size_t i) { return i < length ? uint8_t(text[i]) : uint8_t(0); };
    while (n - pos > kPiece - pieceLength_) {
        size_t take = kPiece - pieceLength_;
        for (size_t i = 0; i < take; i++) piece_[pieceLength_ + i] = byteAt(pos + i);
        pieceLength_ += take;
        pos += take;
        SendPiece(false);
    }
    for (; pos < n; pos++) piece_[pieceLength_++] = byteAt(pos);
}

int32_t CSMTPRly::GetStatus() {
    if (ZPTimeoutExpired(&watchdog_)) Status = -1;
    return Status;
}

void CSMTPRly::Reply(int cls, uint16_t result) {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, result);
    if (result == 0) ZPStore16(rec + 2, uint16_t(TransientId));
    SendMsg(cls, rec, true);
}

void CSMTPRly::HandleRequest(int cls, uint8_t* record) {
    Log(4, "CSMTPRly::HandleRequest: Request = %d", cls);
    if (Closing) return;
    const int16_t id = int16_t(ZPLoad16(record));
    switch (cls) {
        case 11:
            Log(3, "Server requests ObjDelete of %d", int(id));
            if (id != TransientId) {
                Reply(11, 1005);
                return;
            }
            Log(3, "Message %d confirmed by Server", int(id));
            Confirmed = 1;
            Reply(11, 0);
            return;
        case 12:
            Log(3, "Server requests ObjClose of %d", int(id));
            if (id != TransientId) {
                Reply(12, 1005);
                return;
            }
            Status = 0;
            Closed = 1;
            StartWatchdog();
            if (!Confirmed) Log(3, "Message %d was NOT confirmed by Server", int(id));
            ObjID = -1;
            Reply(12, 0);
            return;
        case 22: {
            Log(3, "Server requests Download of %d", int(id));
            if (id != TransientId) {
                Reply(22, 1005);
                return;
            }
            uint8_t reply[kMGPRecvRecord] = {0};
            ZPStore16(reply + 2, uint16_t(AttachmentId));
            ZPStore16(reply + 4, ZPLoad16(record + 4));
            reply[6] = kMGFile;
            tAttachFileInfo info{};
            info.fileType = kTypeText;
            info.creator = kCreatorText;
            info.name[0] = uint8_t(sizeof kAttachmentName - 1);
            std::memcpy(info.name + 1, kAttachmentName, sizeof kAttachmentName - 1);
            info.created = info.modified = NowDateTime();
            std::memcpy(reply + 8, &info, sizeof info);
            reply[130] = uint8_t(sizeof kAttachmentName - 1);
            std::memcpy(reply + 131, kAttachmentName, sizeof kAttachmentName - 1);
            SendMsg(kMGPClassDownload, reply, true);
            uint8_t rec[kMGPRecvRecord];
            Head(rec, AttachmentId, 13);
            ZPStore16(rec + 8, 0x8000);
            SendMsg(kMGPClassObjData, rec, false);
            Status = 1;
            StartWatchdog();
            return;
        }
        default:
            return;
    }
}
