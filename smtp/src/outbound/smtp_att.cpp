// Attachment and relayed-text downloads of an outbound message (see smtp_att.h).
#include "smtp/smtp_att.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "mgp/mgp_prims.h"
#include "mime/bodypart.h"
#include "mime/immime.h"
#include "mime/inet_msg.h"
#include "mime/name_trans.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"

namespace {

constexpr int16_t kTypeResFork = 13, kTypeDataFork = 12, kTypeEOF = 24, kTypeFileHeader = 43, kTypeItemInfo = 27;
constexpr uint64_t kChunkSize = 33792;
constexpr uint64_t kChunkSlack = 512;
constexpr uint16_t kObjTypeStoredFile = kObjTypeMGFile;
constexpr int32_t kVirusFound = 1999;
constexpr int32_t kLinkLost = 1027;
constexpr int32_t kNotSupported = 1017;
constexpr int32_t kNoMemory = 1002;
// The most of an item's text kept for its calendar file.
constexpr size_t kMaxItemText = 1024 * 1024;

// Items written as attached messages: conference items and messages.
bool IsAttachedMessageType(uint16_t type) { return type == 3 || type == 4; }
// Forms and form documents: written by their form (a contact as a vCard).
bool IsFormType(uint16_t type) { return type == 12 || type == 17; }

SMTPSignatureFileData gSignatureData = nullptr;
SMTPRangeObserver gRangeObserver = nullptr;

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A copy of the packet in a block of the delivery pool, appended to the queue; false (and the log
// line) when it could not be kept.
bool QueueBlock(std::deque<uint8_t*>& q, const uint8_t* packet, uint64_t task, const char* who) {
    if (!gSMTPCln.packetPool) {
        SMTPMsgLog(0, task, "%sPacket pool is NULL; out of memory", who);
        return false;
    }
    uint8_t* block = static_cast<uint8_t*>(gSMTPCln.packetPool->MallocBlock());
    if (!block) {
        SMTPMsgLog(0, task, "%sPacket pool is empty; out of memory", who);
        return false;
    }
    std::memcpy(block, packet, kPacketSize);
    try {
        q.push_back(block);
    } catch (const std::bad_alloc&) {
        SMTPMsgLog(0, task, "%sPacket pool is messed up; out of memory?", who);
        gSMTPCln.packetPool->FreeBlock(block);
        return false;
    }
    return true;
}

void FreeBlocks(std::deque<uint8_t*>& q) {
    for (uint8_t* p : q) {
        if (gSMTPCln.packetPool) gSMTPCln.packetPool->FreeBlock(p);
        else ::operator delete(p);
    }
    q.clear();
}

// The stream can take a range: it exists, has no event pending and its send buffer is empty
// (*ready false: wait). False when the stream failed.
bool StreamReady(CCmdStrm* s, size_t sendBufSize, bool* ready, size_t* room) {
    *ready = false;
    if (!s) return false;
    const int ev = s->Event(1);
    if (ev == 2 || ev == 3) return false;
    *room = 0;
    if (s->Status(room) != 0) return false;
    *ready = *room >= sendBufSize;
    return true;
}

}  // namespace

bool IsPermanentRetrievalError(int32_t code) {
    switch (code) {
        case 1001: case 1003: case 1006: case 1007: case 1008: case 1009: case 1014: case 1017: case 1020:
        case 1028: case 1029: case 1030: case 1031: case 1033: case 1036: case 1040: case 1044: case 1047:
        case 1048: case 1052: case 1063: case 1066: case 1106: case 1107: case 1111:
            return true;
        default:
            return false;
    }
}

void SetSMTPSignatureFileData(SMTPSignatureFileData data) { gSignatureData = data; }

void SetSMTPRangeObserver(SMTPRangeObserver observer) { gRangeObserver = observer; }

// ---- CSMTPDownload ---------------------------------------------------------------------------------

CSMTPDownload::CSMTPDownload(const char* name, int level, uint64_t task, int32_t* pending, CCmdStrm* stream,
                             CMGConnObject* conn)
    : CMGServObject(conn), who(name), replyLevel(level), taskID(task), pInProgress(pending), pCmdStrm(stream) {
    packetSem = ZPTaskNewSemaphore(1);
    sendBufSize = stream ? stream->GetSndBufSize() : 0;
}

CSMTPDownload::~CSMTPDownload() {
    closing = 1;
    // No task may still be inside the connection's idle routine with this object in hand.
    while (gSMTPCln.idleDepth > 0 && ZPTaskCurrent()) ZPTaskYieldMillis(10, true);
    if (packetSem && ZPTaskCurrent()) ZPTaskAcqSemaphore(packetSem, 1, true);
    SMTPMsgLog(5, taskID, "%s::~%s packetQ size is %lu", who, who, static_cast<unsigned long>(packetQ.size()));
    FreeBlocks(packetQ);
    ZPTaskDisposeSemaphore(&packetSem);
}

void CSMTPDownload::SendOpenQuery(int16_t msgObjID, int16_t index) {
    // The message, the attachment's position and the option word 4 as the machine stores it.
    uint8_t rec[kPacketSize] = {0};
    int packed = 0;
    uint8_t* area = rec + 4;
    const uint16_t option = 4;
    uint8_t optionBytes[2];
    std::memcpy(optionBytes, &option, 2);
    SMTPMsgLog(replyLevel, taskID, "%s: cObjOpenQuery ObjID %d, Index %d, Attrs %hX ", who, int(msgObjID), int(index),
               option);
    if (PackOOQShort(area, &packed, 1000, uint16_t(msgObjID)) < 0 || PackOOQShort(area, &packed, 1009, uint16_t(index)) < 0 ||
        PackOOQBytes(area, &packed, 1010, optionBytes, 2) < 0) {
        SMTPMsgLog(0, taskID, "%s::%s PackOOQ buffer overflow!", who, who);
        return;
    }
    ZPStore16(rec, uint16_t(packed));
    ZPStore16(rec + 2, 1);
    Send(68, rec, 62, 0);
}

ZPErr CSMTPDownload::RequestMatch(int cls, uint8_t* record) {
    SMTPMsgLog(replyLevel, taskID, "%s::RequestMatch: Reply = %d; rc = %d", who, cls, int(int16_t(ZPLoad16(record))));
    if (closing || !pInProgress || *pInProgress == 0 || !gSMTPCln.linkUp) return 0;
    WakeDelivery();
    ZPTaskAcqSemaphore(packetSem, 1, true);
    ZPErr rc = 0;
    if (cls == 66) {
        if (retrState == 0) {
            SMTPMsgLog(5, taskID, "%s::RequestMatch: Stop request confirmed", who);
            retrState = 1;
        }
    } else {
        rc = CMGServObject::RequestMatch(cls, record);
        if (cls == 68) Opened(record);
    }
    ZPTaskRelSemaphore(packetSem, 1);
    return rc;
}

void CSMTPDownload::RequestFail(int cls, uint8_t* record) {
    SMTPMsgLog(replyLevel == 5 ? 3 : replyLevel, taskID, "%s::RequestFail: Reply = %d; rc = %d", who, cls,
               int(int16_t(ZPLoad16(record))));
    if (closing || !pInProgress || *pInProgress == 0) return;
    WakeDelivery();
    *pInProgress = 0;
    error = int16_t(ZPLoad16(record));
    if (error == 0) error = kNotSupported;
    if (ObjID != -1 && ConnValid()) RequestAllData();
}

void CSMTPDownload::ReportError(int32_t context, ZPErr code, const uint8_t* message) {
    std::string text = message ? std::string(reinterpret_cast<const char*>(message + 1), message[0]) : std::string();
    SMTPMsgLog(1, taskID, "%s: error %d (%d): %s", who, int(code), int(context), LogEscapeText(text).c_str());
}

bool CSMTPDownload::Taking(const char* tag) const {
    if (closing) return false;
    if (stop) {
        SMTPMsgLog(5, taskID, "--Aborting fill: %s; ignored", tag);
        return false;
    }
    if (!pCmdStrm) {
        SMTPMsgLog(5, taskID, "Stream already freed; ignored");
        return false;
    }
    return pInProgress && *pInProgress != 0 && !fatal;
}

void CSMTPDownload::WakeDelivery() const {
    wakes.fetch_add(1, std::memory_order_acq_rel);
    if (taskID) ZPTaskWake(ZPTaskID(taskID), 1);
}

bool CSMTPDownload::Keep(const uint8_t* packet, const char* prefix) {
    // The delivery task waits for the core server's data (or its stream): it takes it now.
    WakeDelivery();
    if (!QueueBlock(packetQ, packet, taskID, prefix)) {
        fatal = 1;
        return false;
    }
    SMTPMsgLog(5, taskID, "CSMTPAtt::HandleObjData packetQ size is %lu", static_cast<unsigned long>(packetQ.size()));
    return true;
}

int CSMTPDownload::Failed() {
    if (pInProgress) *pInProgress = 0;
    error = kLinkLost;
    return 0;
}

bool CSMTPDownload::RunQueue() {
    while (!packetQ.empty()) {
        if (!IsServiceRunning() || !gSMTPCln.linkUp) return Failed();
        uint8_t* p = packetQ.front();
        packetQ.pop_front();
        ProcessObjData(p);
        if (gSMTPCln.packetPool) gSMTPCln.packetPool->FreeBlock(p);
        else ::operator delete(p);
        ZPTaskLimitIO(8);
        if (fatal) return false;
    }
    return true;
}

void CSMTPDownload::StopOpenStream(uint64_t forkLength) {
    if (stopState != 0 || forkLength <= kChunkSize || ObjID == -1 || !ConnValid()) return;
    SMTPMsgLog(5, taskID, "%s: fork of %lu bytes: stopping the stream after the open", who,
               static_cast<unsigned long>(forkLength));
    openForkLength = forkLength;
    openForkBytes = 0;
    if (RequestAllData() == 0) stopState = 1;
}

bool CSMTPDownload::BelongsToOpen(const uint8_t* packet) {
    if (stopState == 0 || stopState == 3) return true;
    const int16_t type = int16_t(ZPLoad16(packet + 2));
    if (stopState == 2) {
        // The open was complete before the stop came: the stop is answered on its own, up to
        // its end of data.
        if (type == kTypeEOF) {
            stopState = 3;
            SMTPMsgLog(5, taskID, "%s: the stop's answer is over", who);
        }
        return false;
    }
    if (type == kTypeDataFork) openForkBytes += ZPLoad16(packet + 8) & 0x7FFF;
    if (type == kTypeEOF) {
        // The stream stopped short (the stop's end of data ends the open), or the whole fork came
        // and this is the open's own end, with the stop's answer still to come.
        stopState = openForkBytes >= openForkLength ? 2 : 3;
        SMTPMsgLog(5, taskID, "%s: the open's data ends after %lu of %lu bytes", who,
                   static_cast<unsigned long>(openForkBytes), static_cast<unsigned long>(openForkLength));
    }
    return true;
}

int CSMTPDownload::AskForRange(uint16_t kind, uint64_t from, uint64_t rest, uint64_t slack, int eofLevel) {
    bool ready = false;
    size_t room = 0;
    if (!StreamReady(pCmdStrm, sendBufSize, &ready, &room)) return Failed();
    uint64_t length = kChunkSize;
    if (rest < kChunkSize + slack) {
        length = rest;
        SMTPMsgLog(eofLevel, taskID, "%s::DoRetrieval asking for EOF %u", who, unsigned(length));
    }
    if (gRangeObserver) gRangeObserver(pCmdStrm->SendBytesHeld(), ready);
    if (!ready) {
        SMTPMsgLog(5, taskID, "%s::DoRetrieval *Paused* BufFree %u, curOffset %u, end %u", who, unsigned(room),
                   unsigned(from), unsigned(from + length));
        return 1;
    }
    SMTPMsgLog(5, taskID, "%s::DoRetrieval BufFree %u, curOffset %u, end %u", who, unsigned(room), unsigned(from),
               unsigned(from + length));
    if (RequestData(kind, from, kind, from + length) != 0) return Failed();
    rangesAsked++;
    return 2;
}

// ---- CSMTPAtt --------------------------------------------------------------------------------------

CSMTPAtt::CSMTPAtt(uint64_t task, int16_t msgObj, int16_t index, uint16_t objType, int32_t* pending, CInetMsg* encoder,
                   CMGConnObject* conn, CCmdStrm* stream, const char* name, CSMTPMsg* owner)
    : CSMTPDownload("CSMTPAtt", 4, task, pending, stream, conn), msgObjID(msgObj), attIndex(index), attObjType(objType),
      pEncoder(encoder), pOwner(owner), attName(name ? std::string(name).substr(0, 255) : std::string()) {
    SMTPMsgLog(4, taskID, "CSMTPAtt: ObjID %d, Index %d, attObjType %d", int(msgObjID), int(attIndex), int(attObjType));
    if (attIndex & 0x8000) {
        // Fed at the first pass, once the owner has said how the file travels (as a MIME part
        // or in frames).
        signatureDue = true;
        return;
    }
    SendOpenQuery(msgObjID, attIndex);
}

CSMTPAtt::~CSMTPAtt() {
    closing = 1;
    DropAttachedMessage();
}

void CSMTPAtt::DropAttachedMessage() {
    delete pAttMsg;
    pAttMsg = nullptr;
}

void CSMTPAtt::BeginAttachedMessage() {
    // The item is written nested in the outgoing message, by an encoder of its own on the
    // outgoing message's output, after the part separator of this encoder.
    CIMMIME* outer = dynamic_cast<CIMMIME*>(pEncoder);
    if (!outer) {
        SMTPMsgLog(1, taskID, "CSMTPAtt: attached message '%s' needs a MIME message around it",
                   LogEscapeText(attName).c_str());
        error = kNotSupported;
        Complete();
        return;
    }
    pAttMsg = new (std::nothrow) CSMTPAttMsg(taskID, ObjID, attIndex, outer->Output(), ConnValid() ? fConn : nullptr,
                                             pCmdStrm, gSMTPCln.encoderFactory);
    if (!pAttMsg) {
        error = kNoMemory;
        Complete();
        return;
    }
    pAttMsg->SetOpenReply(63, openReply);
    if (const int32_t r = outer->BeginAttachedMessagePart()) {
        DropAttachedMessage();
        error = r;
        Complete();
        return;
    }
    retrState = 3;
}

void CloseDownloadObject(CMGServObject* o) {
    if (o->ConnValid() && o->fConn->fState == kConnLoggedIn) o->QueueClose();
    else if (o->ConnValid() && o->fConn->RemoveServObject(o)) o->fConn = nullptr;
    o->Release();
}

void CSMTPAtt::Opened(const uint8_t* record) {
    std::memcpy(openReply, record, sizeof openReply);
    SMTPMsgLog(5, taskID, "CSMTPAtt::RequestMatch-cObjOpenQuery ObjType %d, ObjID %d ", int(fObjType), int(ObjID));
}

void CSMTPAtt::FeedSignatureFile() {
    // The signature's files follow the message's own in the encoder's count: the record's number
    // less the message's own files is the file's position in the document.
    std::string name, data, res;
    const int32_t total = pEncoder ? pEncoder->GetAttachmentCount() : 0;
    const int position = (attIndex & 0x7FFF) + CountSMTPSignatureFiles() - total;
    if (!gSignatureData || position < 0 || !gSignatureData(position, &name, &data, &res)) {
        SMTPMsgLog(0, taskID, "CSMTPAtt: global signature file %d not found", position);
        fatal = 1;
        return;
    }
    fObjType = kObjTypeFile;
    if (attName.empty()) attName = name;
    // The records the core server would send for a file: its header, the resource fork, the data
    // fork (each fork's last record flagged, an empty one as one empty record) and the end.
    uint8_t rec[kPacketSize];
    std::memset(rec, 0, sizeof rec);
    ZPStore16(rec + 2, uint16_t(kTypeFileHeader));
    const uint64_t dl = data.size(), rl = res.size();
    std::memcpy(rec + 128, &dl, 8);
    std::memcpy(rec + 136, &rl, 8);
    const size_t shortName = std::min<size_t>(name.size(), 22), longName = std::min<size_t>(name.size(), 62);
    rec[104] = uint8_t(shortName);
    std::memcpy(rec + 105, name.data(), shortName);
    rec[216] = uint8_t(longName);
    std::memcpy(rec + 217, name.data(), longName);
    HandleObjData(rec);
    for (int16_t kind : {kTypeResFork, kTypeDataFork}) {
        const std::string& bytes = kind == kTypeResFork ? res : data;
        size_t at = 0;
        do {
            const size_t n = std::min<size_t>(bytes.size() - at, 1046);
            std::memset(rec, 0, sizeof rec);
            ZPStore16(rec + 2, uint16_t(kind));
            ZPStore16(rec + 8, uint16_t(n | (at + n == bytes.size() ? 0x8000 : 0)));
            std::memcpy(rec + 10, bytes.data() + at, n);
            HandleObjData(rec);
            at += n;
        } while (at < bytes.size());
    }
    std::memset(rec, 0, sizeof rec);
    ZPStore16(rec + 2, uint16_t(kTypeEOF));
    ZPStore16(rec + 8, 0x8000);
    HandleObjData(rec);
}

void CSMTPAtt::HandleObjData(uint8_t* record) {
    const int16_t type = int16_t(ZPLoad16(record + 2));
    SMTPMsgLog(5, taskID, "CSMTPAtt::HandleObjData: ObjID = %d; ObjDataType = %d, Index = %d", int(ObjID), int(type),
               int(int16_t(ZPLoad16(record + 4))));
    if (!Taking("Att::HOD")) return;
    if (!gSMTPCln.linkUp) {
        stop = fatal = 1;
        return;
    }
    if (!xmgpMode && !BelongsToOpen(record)) {
        SMTPMsgLog(5, taskID, "CSMTPAtt::HandleObjData: answer to the stop; ignored");
        return;
    }
    if (!xmgpMode && type == kTypeFileHeader && !(attIndex & 0x8000)) StopOpenStream(Load64(record + 128));
    if (xmgpMode) {
        SendFileFrame(record, type);
        return;
    }
    // An item that is not a plain file is processed only once all of its data is here.
    if (type == kTypeEOF) eofSeen = 1;
    if (type == kTypeItemInfo && !(fObjType == kObjTypeFile && !(ZPLoad16(record + 14) & 0x800))) waitForEOF = 1;
    if (IsAttachedMessageType(fObjType)) waitForEOF = 1;
    if (!Keep(record, "CSMTPAtt: ")) stop = 1;
}

void CSMTPAtt::SendFileFrame(const uint8_t* record, int16_t type) {
    // Another server of the product takes a file as its attachment record (the record that
    // begins an attachment there, made from the file header's name and file information), the
    // forks' packets as they are and the end of the data. The file's other records describe the
    // item on this core server only.
    uint8_t begin[kPacketSize];
    const uint8_t* out = record;
    if (type == kTypeFileHeader) {
        std::memset(begin, 0, sizeof begin);
        ZPStore16(begin + 2, 7);
        ZPStore16(begin + 4, uint16_t(attIndex));
        begin[8] = uint8_t(kObjTypeFile);
        std::string name;
        if (record[216] && record[216] <= 62) name.assign(reinterpret_cast<const char*>(record + 217), record[216]);
        if (name.empty()) name = attName;
        if (name.empty() && record[104] && record[104] <= 22) name.assign(reinterpret_cast<const char*>(record + 105), record[104]);
        const size_t n = std::min<size_t>(name.size(), 63);
        begin[24] = uint8_t(n);
        std::memcpy(begin + 25, name.data(), n);
        tAttachmentInfo info = ReadAttachmentDescriptor(record + 94);
        info.dataLength = Load64(record + 128);
        info.resLength = Load64(record + 136);
        std::memset(info.name, 0, sizeof info.name);
        // The descriptor's own name: a length byte and 23 characters.
        const size_t shortLen = std::min<size_t>(name.size(), 23);
        info.name[0] = uint8_t(shortLen);
        std::memcpy(info.name + 1, name.data(), shortLen);
        WriteAttachmentDescriptor(info, begin + 88);
        out = begin;
        type = 7;
    } else if (type != kTypeDataFork && type != kTypeResFork && type != kTypeEOF) {
        SMTPMsgLog(5, taskID, "CSMTPAtt: record of kind %d not passed on", int(type));
        return;
    }
    const ZPErr rc = pOwner ? pOwner->SendPacket(8, out, int16_t(ZPLoad16(out + 4))) : ZPErr(7151);
    if (rc != 0) {
        SMTPMsgLog(0, taskID, "Error sending packet: %d", int(rc));
        error = rc;
    }
    if (rc != 0 || type == kTypeEOF) Complete();
}

int CSMTPAtt::DoRetrieval() {
    SMTPMsgLog(5, taskID, "CSMTPAtt::DoRetrieval state %d", int(retrState));
    if (!gSMTPCln.linkUp) return 0;
    if (signatureDue) {
        signatureDue = false;
        FeedSignatureFile();
    }
    if (waitForEOF && !eofSeen) {
        SMTPMsgLog(5, taskID, "CSMTPAtt::DoRetrieval waiting for EOF");
        return 1;
    }
    if (fatal) {
        SMTPMsgLog(5, taskID, "CSMTPAtt::DoRetrieval fatal error detected");
        return 0;
    }
    if (!RunQueue()) return 0;
    if (!gSMTPCln.linkUp) return 0;
    if (!pInProgress || *pInProgress == 0 || retrState != 1) return 1;
    const int asked = AskForRange(uint16_t(curFork), offset, remaining, kChunkSlack, 5);
    if (asked == 2) retrState = offset == 0 ? 2 : 3;
    return asked ? 1 : 0;
}

void CSMTPAtt::Complete() {
    if (pInProgress) *pInProgress = 0;
}

int CSMTPAtt::SetupFork(int16_t kind) {
    if (kind != kTypeDataFork && kind != kTypeResFork) {
        SMTPMsgLog(0, taskID, "SetupFork: Bad fork type %d", int(kind));
        curFork = kTypeResFork;
        offset = remaining = 0;
        return 1;
    }
    const int f = kind == kTypeDataFork ? 0 : 1;
    const uint64_t length = f == 0 ? dataForkLength : resForkLength;
    if (length == 0) forkDone[f] = true;
    if (forkDone[f]) return 1;
    curFork = kind;
    remaining = length;
    offset = 0;
    return 0;
}

void CSMTPAtt::ProcessObjData(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2));
    const uint16_t word = ZPLoad16(packet + 8);
    SMTPMsgLog(5, taskID, "CSMTPAtt::ProcessObjData: ObjID = %d; ObjDataType = %d, Index = %d%s", int(ObjID), int(type),
               int(int16_t(ZPLoad16(packet + 4))), (word & 0x8000) ? "; eof" : "");
    if (!Taking("Att::POD")) return;
    ZPTaskAcqSemaphore(packetSem, 1, true);
    if (!pAttMsg && !attMsgTried && IsAttachedMessageType(fObjType)) {
        attMsgTried = true;
        BeginAttachedMessage();
    }
    if (pAttMsg) {
        // The item's data goes to the attached message, which is written once all of it is here.
        pAttMsg->HandleObjData(packet);
        ZPTaskRelSemaphore(packetSem, 1);
        if (type != kTypeEOF) return;
        const int32_t r = pAttMsg->RunAttachedMessage();
        if (r == kVirusFound) {
            // The owner fails the batch as for a file of its own, with the scan's text.
            virus = 1;
            virusText = pAttMsg->VirusText();
            DropAttachedMessage();
            Complete();
            return;
        }
        DropAttachedMessage();
        if (r != 0) {
            // What was written of it cannot be taken back: the message is not sent this way.
            SMTPMsgLog(1, taskID, "CSMTPAtt: attached message '%s' could not be written: %d",
                       LogEscapeText(attName).c_str(), int(r));
            error = r == -1 ? kNoMemory : r;
        }
        Complete();
        return;
    }
    if (error != 0) {
        ZPTaskRelSemaphore(packetSem, 1);
        return;
    }
    if (IsFormType(fObjType) && !headerGiven) {
        TakeFormRecord(packet, type);
        ZPTaskRelSemaphore(packetSem, 1);
        return;
    }
    switch (type) {
        case kTypeFileHeader: {
            SMTPMsgLog(5, taskID, "fFileHdr received");
            if (fObjType != kObjTypeFile && fObjType != kObjTypeStoredFile && fObjType != kObjTypeDocument &&
                fObjType != 65535) {
                // Only files (and documents, as files of their bytes) are written as parts here.
                SMTPMsgLog(1, taskID, "CSMTPAtt: object type %d is not a file", int(fObjType));
                error = kNotSupported;
                Complete();
                break;
            }
            dataForkLength = Load64(packet + 128);
            resForkLength = Load64(packet + 136);
            // The part's name: the file information's long name (the caller's record may be another
            // file's when the encoder writes its files in an order of its own), unless the
            // caller's name is that name whole; else the caller's, else the short name.
            std::string longName, name;
            if (packet[216] && packet[216] <= 62) longName.assign(reinterpret_cast<const char*>(packet + 217), packet[216]);
            if (!longName.empty() && attName.compare(0, longName.size(), longName) != 0) name = longName;
            else name = attName.empty() ? longName : attName;
            if (name.empty() && packet[104] && packet[104] <= 22) name.assign(reinterpret_cast<const char*>(packet + 105), packet[104]);
            attName = name;
            tAttachmentInfo info = ReadAttachmentDescriptor(packet + 94);
            std::memset(info.name, 0, sizeof info.name);
            const size_t shortLen = std::min<size_t>(name.size(), sizeof info.name - 1);
            info.name[0] = uint8_t(shortLen);
            std::memcpy(info.name + 1, name.data(), shortLen);
            info.dataLength = dataForkLength;
            info.resLength = resForkLength;
            info.created = info.modified = 0;
            uint8_t event[kPacketSize] = {0};
            WriteAttachmentDescriptor(info, event + 8);
            const size_t n = std::min<size_t>(name.size(), 255);
            event[130] = uint8_t(n);
            std::memcpy(event + 131, name.data(), n);
            const int32_t r = pEncoder ? pEncoder->AcceptMGPData(22, event, sizeof event) : -1;
            if (r != 0) {
                SMTPMsgLog(1, taskID, "CSMTPAtt: the encoder refused the attachment: %d", int(r));
                error = r == kVirusFound ? 0 : r;
                if (r == kVirusFound) virus = 1;
                Complete();
                break;
            }
            headerGiven = true;
            if (SetupFork(kTypeResFork) && SetupFork(kTypeDataFork)) Complete();
            else retrState = 2;
            break;
        }
        case kTypeDataFork:
        case kTypeResFork:
            eofCount = 0;
            HandleForkData(type, packet);
            break;
        case kTypeEOF:
            if (retrState == 0 && !headerGiven) {
                // The item's data ended without a file header: no file to write (a form or a
                // document, which this object does not write), and nothing more comes.
                SMTPMsgLog(1, taskID, "CSMTPAtt: item %d of object type %d is not a file", int(attIndex), int(fObjType));
                error = kNotSupported;
                Complete();
                break;
            }
            if (retrState != 0) {
                SMTPMsgLog(5, taskID, "dEOF received - Stop confirmed");
                retrState = 1;
                if (++eofCount > 1) {
                    fatal = 1;
                    SMTPMsgLog(0, taskID, "Premature end of attachment data. The message with attachment '%s' will not be sent.",
                               LogEscapeText(attName).c_str());
                }
            }
            break;
        case kTypeItemInfo:
            // Forms are written from their records, documents as files of their bytes (messages
            // went to pAttMsg); other items are not sent.
            if (fObjType != kObjTypeFile && fObjType != kObjTypeStoredFile && fObjType != kObjTypeDocument) {
                SMTPMsgLog(1, taskID, "CSMTPAtt: item of object type %d is not sent", int(fObjType));
                error = kNotSupported;
                Complete();
            }
            break;
        default:
            SMTPMsgLog(5, taskID, "CSMTPAtt::ProcessObjData: Unhandled ObjDataType %d ", int(type));
            break;
    }
    SMTPMsgLog(5, taskID, "ProcessObjData end");
    ZPTaskRelSemaphore(packetSem, 1);
}

void CSMTPAtt::TakeFormRecord(const uint8_t* packet, int16_t type) {
    const int16_t index = int16_t(ZPLoad16(packet + 4));
    if (type == 44 && index == -1) {
        // The item's own record (it may come in several blocks), then its fields.
        if (!formItemStarted) MLItem::InitFromObjData(&formItem, packet, kPacketSize - 10, kCPUTF8, true, false);
        else MLItem::AppendFieldData(&formItem, packet, kPacketSize - 10, false);
        formItemStarted = true;
    } else if (type == 20) {
        if (!formItemStarted) MLItem::Init(&formItem);
        formItemStarted = true;
        MLItem::AppendFieldData(&formItem, packet, kPacketSize - 10, true);
    } else if (type == 6 || type == 70) {
        // Body text (after an alternate body only that one counts); used by calendar items.
        if (type == 70) altBodySeen = true;
        if (type == 70 || !altBodySeen) {
            const size_t n = std::min<size_t>(ZPLoad16(packet + 8) & 0x7FFF, kPacketSize - 10);
            if (itemText.size() + n <= kMaxItemText) itemText.append(reinterpret_cast<const char*>(packet + 10), n);
            else SMTPMsgLog(2, taskID, "CSMTPAtt: the text of item '%s' is cut at %lu bytes", LogEscapeText(attName).c_str(),
                            static_cast<unsigned long>(itemText.size()));
        }
    } else if (type == kTypeEOF) {
        WriteFormItem();
        Complete();
    } else {
        SMTPMsgLog(5, taskID, "CSMTPAtt::ProcessObjData: Unhandled ObjDataType %d ", int(type));
    }
}

void CSMTPAtt::WriteFormItem() {
    // The form decides how the item is written: contacts and contact groups as vCards.
    const int32_t form = MLItem::GetFieldLong(&formItem, 8121);
    const char* type = nullptr;
    switch (form) {
        case 61: case 105: case 123: type = "text/directory"; break;
        case 106: case 118: type = "text/vcard"; break;
        default: break;
    }
    CIMMIME* encoder = dynamic_cast<CIMMIME*>(pEncoder);
    if ((form == 161 || form == 163) && encoder) {
        WriteCalendarItem(encoder, form);
        return;
    }
    if (!type || !encoder) {
        SMTPMsgLog(1, taskID, "CSMTPAtt: item of form %d (object type %d) is not sent", int(form), int(fObjType));
        error = kNotSupported;
        return;
    }
    // The item's name with the extension of its type.
    std::string name = attName;
    if (name.empty()) {
        uint16_t kind = 0;
        uint32_t len = 0;
        if (const uint8_t* v = MLItem::FindField(&formItem, 8010, &kind, &len); v && len > 0 && v[0] < len)
            name.assign(reinterpret_cast<const char*>(v + 1), v[0]);
    }
    if (name.empty()) name = "contact";
    char fileName[320];
    name = MakeAttachmentFileName(name.c_str(), ".vcf", type, fileName, sizeof fileName);
    SMTPMsgLog(5, taskID, "CSMTPAtt: form %d written as %s '%s'", int(form), type, LogEscapeText(name).c_str());
    int32_t r = encoder->BeginContactPart(name.c_str(), type);
    if (r == 0) r = encoder->WriteVCardData(&formItem, name.c_str(), form);
    if (r == 0) r = encoder->EndVCard();
    headerGiven = true;
    if (r != 0) {
        SMTPMsgLog(1, taskID, "CSMTPAtt: the encoder refused the contact '%s': %d", LogEscapeText(name).c_str(), int(r));
        error = r;
    }
}

void CSMTPAtt::WriteCalendarItem(CIMMIME* encoder, int32_t form) {
    // An event (161) or a task (163) goes as a text/calendar file, written by the calendar
    // writer from the item's record and fields.
    std::string name = attName;
    if (name.empty()) {
        uint16_t kind = 0;
        uint32_t len = 0;
        if (const uint8_t* v = MLItem::FindField(&formItem, 8010, &kind, &len); v && len > 0 && v[0] < len)
            name.assign(reinterpret_cast<const char*>(v + 1), v[0]);
    }
    if (name.empty()) name = form == 163 ? "task" : "event";
    char fileName[320];
    name = MakeAttachmentFileName(name.c_str(), ".ics", "text/calendar", fileName, sizeof fileName);
    SMTPMsgLog(5, taskID, "CSMTPAtt: form %d written as text/calendar '%s'", int(form), LogEscapeText(name).c_str());
    formItem.FormID = uint16_t(form);
    const int32_t r = encoder->WriteCalendarItemPart(&formItem, name.c_str(), itemText);
    headerGiven = true;
    if (r != 0) {
        SMTPMsgLog(1, taskID, "CSMTPAtt: the encoder refused the calendar item '%s': %d", LogEscapeText(name).c_str(),
                   int(r));
        error = r;
    }
}

void CSMTPAtt::HandleForkData(int16_t kind, uint8_t* packet) {
    if (!gSMTPCln.linkUp) {
        Complete();
        return;
    }
    const int16_t index = int16_t(ZPLoad16(packet + 4));
    if (retrState == 2) {
        // The first record of a range starts at its beginning (the core server numbers it 0, or
        // leaves the number out).
        if (index != 0 && index != -1) {
            SMTPMsgLog(5, taskID, "CSMTPAtt::HandleForkData - Bad index for first fill, data rejected");
            return;
        }
        SMTPMsgLog(5, taskID, "CSMTPAtt::HandleForkData - Good index for first fill, state goes to filling");
        retrState = 3;
    }
    const int f = kind == kTypeDataFork ? 0 : 1;
    if (retrState != 3 || remaining == 0 || forkDone[f] || kind != curFork) {
        if (!(kind == kTypeResFork && forkDone[1])) SMTPMsgLog(5, taskID, "CSMTPAtt::HandleForkData - data rejected");
        return;
    }
    const uint16_t word = ZPLoad16(packet + 8);
    uint64_t count = std::min<uint64_t>(word & 0x7FFF, kPacketSize - 10);
    SMTPMsgLog(5, taskID, "CSMTPAtt::HandleForkData fork %s, count %u, remaining %u, offset %u, state %d",
               f == 0 ? "fDataFork" : "fResFork", unsigned(count), unsigned(remaining), unsigned(offset), int(retrState));
    if (count > remaining) {
        SMTPMsgLog(1, taskID, "CSMTPAtt::HandleForkData: Remaining bytes went negative %d ", int(remaining - count));
        // The bytes past the announced length are not part of the file.
        count = remaining;
    }
    remaining -= count;
    offset += count;
    if (word & 0x8000) {
        SMTPMsgLog(5, taskID, "CSMTPAtt::HandleForkData: %s EOF", f == 0 ? "fDataFork" : "fResFork");
    }
    // The encoder ends the fork's part at the record flagged as the last; a range's last record is
    // not the fork's, so the flag goes with the record that completes the fork.
    uint8_t rec[kPacketSize];
    std::memcpy(rec, packet, kPacketSize);
    ZPStore16(rec + 8, uint16_t(count | (remaining == 0 ? 0x8000 : 0)));
    int32_t r = 0;
    if (pEncoder) r = pEncoder->AcceptMGPData(8, rec, kPacketSize);
    if (remaining == 0) forkEndSeen[f] = true;
    if (r == kVirusFound) virus = 1;
    else if (r != 0) {
        SMTPMsgLog(1, taskID, "CSMTPAtt: the encoder failed on the attachment: %d", int(r));
        error = r;
        Complete();
        return;
    }
    if (remaining == 0) {
        forkDone[f] = true;
        if ((forkDone[1] ? SetupFork(kTypeDataFork) : SetupFork(kTypeResFork)) != 0) Complete();
    }
}

void CSMTPAtt::FinishUpAttachments() {
    if (!pEncoder) {
        closing = 1;
        return;
    }
    if (headerGiven) {
        // A fork whose end the encoder did not get is ended empty, so that the part is closed.
        for (int16_t kind : {kTypeResFork, kTypeDataFork}) {
            const int f = kind == kTypeDataFork ? 0 : 1;
            if (forkEndSeen[f]) continue;
            uint8_t rec[kPacketSize] = {0};
            ZPStore16(rec + 2, uint16_t(kind));
            ZPStore16(rec + 8, 0x8000);
            if (pEncoder->AcceptMGPData(8, rec, kPacketSize) != 0) break;
            forkEndSeen[f] = true;
        }
    }
    pEncoder = nullptr;
    pCmdStrm = nullptr;
    closing = 1;
}

// ---- CSMTPRlyAtt -----------------------------------------------------------------------------------

CSMTPRlyAtt::CSMTPRlyAtt(uint64_t task, int16_t msgObjID, int16_t index, uint16_t objType, int32_t* pending,
                         CCmdStrm* stream, CMGConnObject* conn)
    : CSMTPDownload("CSMTPRlyAtt", 5, task, pending, stream, conn), attObjType(objType) {
    SMTPMsgLog(5, taskID, "CSMTPRlyAtt: ObjID %d, Index %d, attObjType %d", int(msgObjID), int(index), int(objType));
    SendOpenQuery(msgObjID, index);
}

CSMTPRlyAtt::~CSMTPRlyAtt() { closing = 1; }

void CSMTPRlyAtt::Opened(const uint8_t* record) {
    fObjType = attObjType;
    SMTPMsgLog(5, taskID, "CSMTPRlyAtt::RequestMatch-cObjOpenQuery OpenReply rc %d, ObjType %d, ObjID %d ",
               int(int16_t(ZPLoad16(record))), int(fObjType), int(ObjID));
}

void CSMTPRlyAtt::HandleObjData(uint8_t* record) {
    const uint16_t word = ZPLoad16(record + 8);
    SMTPMsgLog(5, taskID, "CSMTPRlyAtt::HandleObjData: rc = %d; ObjDataType = %d%s", int(int16_t(ZPLoad16(record))),
               int(int16_t(ZPLoad16(record + 2))), (word & 0x8000) ? "; eof" : "");
    if (closing || stop || !pCmdStrm) {
        (void)Taking("RlyAtt::HOD");
        return;
    }
    if (!pInProgress || *pInProgress == 0) return;
    if (!BelongsToOpen(record)) {
        SMTPMsgLog(5, taskID, "CSMTPRlyAtt::HandleObjData: answer to the stop; ignored");
        return;
    }
    if (int16_t(ZPLoad16(record + 2)) == kTypeFileHeader) StopOpenStream(Load64(record + 128));
    Keep(record, "");
}

int CSMTPRlyAtt::DoRetrieval() {
    SMTPMsgLog(5, taskID, "CSMTPRlyAtt::DoRetrieval state %d", int(retrState));
    if (fatal) {
        SMTPMsgLog(5, taskID, "CSMTPRlyAtt::DoRetrieval fatal error detected");
        return 0;
    }
    if (!RunQueue()) return 0;
    if (!pInProgress || *pInProgress == 0 || retrState != 1) return 1;
    const int asked = AskForRange(kTypeDataFork, offset, remaining, 0, 4);
    if (asked == 2) retrState = 2;
    return asked ? 1 : 0;
}

bool CSMTPRlyAtt::SendText(const uint8_t* text, size_t length, bool whole) {
    if (SMTPMsgLogOn(5))
        SMTPMsgLog(5, taskID, "Snd: %s", LogEscapeText(std::string(reinterpret_cast<const char*>(text), length)).c_str());
    bytesSent += length;
    // The text keeps the transparency of its first transfer, so a line of one dot can only be a
    // damaged copy: it would end the data early and leave the rest to be read as commands. It
    // goes out stuffed. The start of a line that is a single dot waits for the line's rest.
    if (heldDot) {
        heldDot = false;
        const bool lone = whole && length == 0;
        if (!Put(lone ? ".." : ".", lone ? 2 : 1, false)) return false;
    } else if (atLineStart && length == 1 && text[0] == '.') {
        if (!whole) {
            heldDot = true;
            atLineStart = false;
            return true;
        }
        if (!Put(".", 1, false)) return false;
    }
    if (!Put(text, length, whole)) return false;
    atLineStart = whole;
    return true;
}

bool CSMTPRlyAtt::Put(const void* data, size_t length, bool lineEnd) {
    // Lines too long for the receiver are folded first: the signing stage, when there is one,
    // signs the folded text that goes out.
    return cap_.Put(static_cast<const char*>(data), length, lineEnd, [this](const char* text, size_t n, bool end) {
        if (signOut) {
            if (n && signOut->Write(text, n) != 0) return false;
            return !end || signOut->Write("\r\n", 2) == 0;
        }
        // The stream takes a length of 0 for "up to the NUL": an empty piece is given as "".
        const ZPErr rc = end ? pCmdStrm->SndLineNoVA(n ? text : "", n) : (n ? pCmdStrm->SendData(text, n) : 0);
        return rc == 0;
    });
}

void CSMTPRlyAtt::ProcessObjData(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2));
    SMTPMsgLog(5, taskID, "CSMTPRlyAtt::ProcessObjData: rc = %d; ObjDataType = %d", int(int16_t(ZPLoad16(packet))),
               int(type));
    if (!Taking("RlyAtt::POD")) return;
    ZPTaskAcqSemaphore(packetSem, 1, true);
    const uint16_t word = ZPLoad16(packet + 8);
    switch (type) {
        case kTypeFileHeader:
            SMTPMsgLog(5, taskID, "fFileHdr received");
            totalSize = remaining = Load64(packet + 128);
            if (remaining > 0) retrState = 2;
            else *pInProgress = 0;
            break;
        case kTypeDataFork: {
            if (retrState == 0 && remaining == 0) break;  // nothing was announced: not ours
            const uint64_t n = std::min<uint64_t>(word & 0x7FFF, kPacketSize - 10);
            SMTPMsgLog(5, taskID, "CSMTPRlyAtt::ProcessObjData, count %u, remaining %u, offset %u, state %d", unsigned(n),
                       unsigned(remaining), unsigned(offset), int(retrState));
            if (n > remaining) {
                SMTPMsgLog(1, taskID, "CSMTPRlyAtt::ProcessObjData: Remaining bytes went negative %d", int(remaining - n));
                remaining = 0;
            } else {
                remaining -= n;
            }
            offset += n;
            const uint8_t* d = packet + 10;
            size_t start = 0;
            bool sent = true;
            // Each run of bytes ending in a NUL is a stored line; the bytes after the last NUL
            // start a line that the next packet completes.
            for (size_t i = 0; i < n && sent; i++) {
                if (d[i] != 0) continue;
                sent = SendText(d + start, i - start, true);
                start = i + 1;
            }
            if (!sent) break;  // the stream's failure ends the delivery through the owner
            if (start < n && !SendText(d + start, n - start, false)) break;
            if (remaining == 0) {
                SMTPMsgLog(5, taskID, "CSMTPRlyAtt::ProcessObjData EOF");
                // A single dot held back at the very end is a line of its own.
                if (heldDot) (void)SendText(d + n, 0, true);
                *pInProgress = 0;
                retrState = 0;
            }
            break;
        }
        case kTypeEOF:
            if (retrState != 0) {
                SMTPMsgLog(5, taskID, "dEOF received - Stop confirmed");
                retrState = 1;
            }
            break;
        case kTypeResFork:
        case kTypeItemInfo:
            break;
        default:
            SMTPMsgLog(4, taskID, "CSMTPRlyAtt::ProcessObjData: Unhandled ObjDataType %d ", int(type));
            break;
    }
    ZPTaskRelSemaphore(packetSem, 1);
}
