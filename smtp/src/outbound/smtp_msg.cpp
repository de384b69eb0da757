// The outbound message object: its life on the queue client's connection, its answers to the core
// server's replies, the packet queue that holds the message's object data in pool blocks, the
// queue cursor for a resumed send, the remote server's EHLO keywords and the write-back of the
// delivery bookkeeping.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "mgp/mgp_codec.h"
#include "mime/inet_msg.h"
#include "mime/smime.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_msg.h"
#include "smtp/xmgp_frame.h"
#include "tcpconn/cmd_strm.h"
#include "smtp_out_log.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"

namespace {

constexpr int16_t kDataEOF = 24;
constexpr int16_t kDataFatRecord = 44;

SMTPSignatureFileCount gSignatureCount = nullptr;
SMTPSignatureFileInfo gSignatureInfo = nullptr;

// The size word of a listing: kilobytes up to 1 MB, beyond that minus the megabytes.
int16_t SizeCode(uint64_t bytes) {
    if (bytes <= 1048576) return int16_t(bytes / 1024);
    return int16_t(-int64_t(std::min<uint64_t>(bytes / 1048576, 32767)));
}

}  // namespace

int CountSMTPSignatureFiles() {
    int embedded = 0;
    return gSignatureCount ? gSignatureCount(&embedded) : 0;
}

void SetSMTPSignatureFiles(SMTPSignatureFileCount count, SMTPSignatureFileInfo info) {
    gSignatureCount = count;
    gSignatureInfo = info;
}

void MakeSignatureFileRecord(int16_t objID, int16_t index, bool embedded, const tSMTPSignatureFile& file,
                             uint8_t* out) {
    std::memset(out, 0, kPacketSize);
    // The record's own words are in host order, as the codec hands records over; its data is
    // big-endian, as the core server writes it.
    ZPStore16(out, uint16_t(objID));
    ZPStore16(out + 2, uint16_t(kDataFatRecord));
    ZPStore16(out + 4, uint16_t(index));
    uint8_t* d = out + 10;
    ZPPutBE16(d, 2);
    ZPPutBE16(d + 2, 18);
    ZPPutBE16(d + 4, 2);
    if (embedded) d[12] = 4;
    ZPPutBE16(d + 20, uint16_t(SizeCode(file.dataForkSize + file.resForkSize)));
    uint8_t* p = d + 22;
    const size_t nameLength = strnlen(file.name, sizeof file.name - 1);
    ZPPutBE16(p, 8010);
    ZPPutBE16(p + 2, uint16_t(nameLength + 3));
    ZPPutBE16(p + 4, 0);
    p[6] = uint8_t(nameLength);
    std::memcpy(p + 7, file.name, nameLength);
    p += 7 + nameLength;
    auto size = [&](uint16_t field, uint64_t value) {
        ZPPutBE16(p, field);
        ZPPutBE16(p + 2, 6);
        ZPPutBE16(p + 4, 14);
        ZPPutBE32(p + 6, uint32_t(std::min<uint64_t>(value, 0xFFFFFFFFu)));
        p += 10;
    };
    size(8095, file.dataForkSize);
    if (file.resForkSize != 0) size(8096, file.resForkSize);
    const size_t length = size_t(p - d);
    ZPStore16(out + 8, uint16_t(0x8000 | length));
}

CSMTPMsg::CSMTPMsg(CMGConnObject* conn, SMTPEncoderFactory factory, uint64_t task)
    : CMGServObject(conn), msgFactory(factory), taskID(task) {
    packetSem = ZPTaskNewSemaphore(1);
    gSMTPCln.messageObjects++;
    SMTPMsgLog(5, taskID, "CSMTPMsg::CSMTPMsg");
}

CSMTPMsg::~CSMTPMsg() {
    closing = 1;
    CloseDownloads();
    SMTPMsgLog(5, taskID, "CSMTPMsg::~CSMTPMsg");
    while (gSMTPCln.idleDepth != 0 && ZPTaskCurrent()) ZPTaskYieldMillis(10, true);
    if (packetSem && ZPTaskCurrent()) ZPTaskAcqSemaphore(packetSem, 1, true);
    SMTPMsgLog(5, taskID, "CSMTPMsg::~CSMTPMsg packetQ size is %lu", static_cast<unsigned long>(packetQ.size()));
    // Every packet is a block of the delivery pool; once the pool has gone its blocks have gone
    // with it and are no one's to free.
    for (uint8_t* p : packetQ)
        if (gSMTPCln.packetPool) gSMTPCln.packetPool->FreeBlock(p);
    packetQ.clear();
    if (pSMIME) {
        FreeSMIMEContext(pSMIME);
        delete pSMIME;
        pSMIME = nullptr;
    }
    delete pRFCMsg;
    pRFCMsg = nullptr;
    ZPTaskDisposeSemaphore(&packetSem);
    gSMTPCln.messageObjects--;
}

ZPErr CSMTPMsg::OpenQueued() {
    uint8_t rec[116] = {0};
    ZPStore16(rec, uint16_t(entry.ObjID));
    ZPStore16(rec + 2, uint16_t(entry.Index));
    ZPStore16(rec + 6, 0x84);
    requestDone = 0;
    return SendOpenEx(rec);
}

// The delivery task waits for the open's answer and for the message's data: it goes on now.
void CSMTPMsg::WakeDelivery() const {
    if (taskID) ZPTaskWake(ZPTaskID(taskID), 1);
}

ZPErr CSMTPMsg::RequestMatch(int cls, uint8_t* record) {
    requestDone = 1;
    WakeDelivery();
    requestResult = int16_t(ZPLoad16(record));
    SMTPMsgLog(4, taskID, "RequestMatch: Reply = %d; rc = %d", cls, int(requestResult));
    ZPErr rc = CMGServObject::RequestMatch(cls, record);
    if (rc) return rc;
    if (cls != 7 && cls != 63) return -2;
    const int o = cls == 63 ? 8 : 0;
    msgObjID = int16_t(ZPLoad16(record + 4 + o));
    openRecipCount = ZPLoad16(record + 8 + o);
    formID = ZPLoad16(record + 10 + o);
    msgDataSize = int32_t(ZPLoad32(record + 12 + o));
    openFlags = ZPLoad16(record + 30 + o);
    recipCountQueued = 0;
    openReplyKind = cls;
    std::memcpy(openReply, record, kPacketSize);
    try {
        seenBitmap.assign(size_t(openRecipCount / 8 + 1), 0);
    } catch (const std::bad_alloc&) {
        seenBitmap.clear();
    }
    return 0;
}

void CSMTPMsg::RequestFail(int cls, uint8_t* record) {
    requestDone = 1;
    WakeDelivery();
    requestResult = int16_t(ZPLoad16(record));
    SMTPMsgLog(4, taskID, "RequestFail: Reply = %d; rc = %d", cls, int(requestResult));
}

void CSMTPMsg::ReportError(int32_t, ZPErr code, const uint8_t* message) {
    std::string text = message ? std::string(reinterpret_cast<const char*>(message + 1), message[0]) : std::string();
    SMTPMsgLog(1, taskID, "Error %d: %s", int(code), LogEscapeText(text).c_str());
}

void CSMTPMsg::HandleFieldData(int32_t fieldID, int32_t index, uint8_t* data, int32_t length, int last) {
    SMTPMsgLog(5, taskID, "Received FieldID: %d; Index: %d; Len: %ld; LastRecord: %d", int(fieldID), int(index),
         long(length), last);
    // The block is the field's 16-bit type, then the value of the given length.
    if (!data || length <= 0) return;
    const uint8_t* value = data + 2;
    const int32_t n = length;
    if (formID == 145 && (fieldID == 8059 || fieldID == 1001)) {
        if (n >= 2) smimeAction = int16_t(ZPGetBE16(value));
        SMTPMsgLog(5, taskID, "smimeAction: %d", int(smimeAction));
    } else if (formID == 145 && (fieldID == 8060 || fieldID == 1003)) {
        // A counted text or bare bytes: the password is at most 80 characters either way.
        const uint8_t* p = value;
        int32_t len = n;
        if (n > 0 && int32_t(value[0]) == n - 1) {
            p = value + 1;
            len = value[0];
        }
        len = std::min<int32_t>(len, 80);
        std::memcpy(smimePassword, p, size_t(len));
        smimePassword[len] = 0;
    } else if (acceptCalFormData && fieldID == 1160 && n > 0) {
        try {
            calFormData.insert(calFormData.end(), value, value + n);
        } catch (const std::bad_alloc&) {
            SMTPMsgLog(0, taskID, "Out of memory keeping calendar data");
        }
    }
}

int32_t CSMTPMsg::ConvertFieldText(const uint8_t* src, int32_t srcLength, uint16_t, uint8_t* dst, int32_t* dstLength,
                                   uint16_t) {
    int32_t n = std::max<int32_t>(0, std::min(srcLength, dstLength ? *dstLength : 0));
    if (n) std::memcpy(dst, src, size_t(n));
    if (dstLength) *dstLength = n;
    return n;
}

uint16_t CSMTPMsg::GetServerCharset() const { return ConnValid() ? fConn->ServerCodePage() : 10000; }

void CSMTPMsg::StopRetrieval() {
    if (!attPending) return;
    if (pAtt) pAtt->Stop();
    else if (pRlyAtt) pRlyAtt->Stop();
}

void CSMTPMsg::CloseDownloads() {
    if (CSMTPAtt* a = pAtt) {
        pAtt = nullptr;
        a->FinishUpAttachments();
        CloseDownloadObject(a);
    }
    if (CSMTPRlyAtt* r = pRlyAtt) {
        pRlyAtt = nullptr;
        r->MarkFinished();
        CloseDownloadObject(r);
    }
    attPending = 0;
}

bool CollectListRecord(MLItem* item, int32_t* filling, const uint8_t* packet, uint16_t codePage) {
    const bool lastBlock = (ZPLoad16(packet + 8) & 0x8000) != 0;
    if (*filling) {
        MLItem::AppendFieldData(item, packet, kPacketSize - 10, lastBlock);
    } else {
        MLItem::InitFromObjData(item, packet, kPacketSize - 10, codePage, true, lastBlock);
        MLItem::SetFieldData(item, 9, 0, item->name, size_t(item->name[0]) + 1);
    }
    *filling = lastBlock ? 0 : 1;
    return lastBlock;
}

bool CSMTPMsg::CollectItem(const uint8_t* packet) {
    return CollectListRecord(&msgItem, &itemFilling, packet, GetServerCharset());
}

bool CSMTPMsg::QueuePacket(const uint8_t* packet) {
    if (!gSMTPCln.packetPool) {
        SMTPMsgLog(0, taskID, "Packet pool is NULL; out of memory");
        packetError = 1;
        return false;
    }
    uint8_t* block = static_cast<uint8_t*>(gSMTPCln.packetPool->MallocBlock());
    if (!block) {
        SMTPMsgLog(0, taskID, "Packet pool is empty; out of memory");
        packetError = 1;
        return false;
    }
    std::memcpy(block, packet, kPacketSize);
    try {
        packetQ.push_back(block);
    } catch (const std::bad_alloc&) {
        SMTPMsgLog(0, taskID, "Packet pool is messed up; out of memory?");
        packetError = 1;
        gSMTPCln.packetPool->FreeBlock(block);
        return false;
    }
    return true;
}

void CSMTPMsg::HandleObjData(uint8_t* record) {
    const int16_t type = int16_t(ZPLoad16(record + 2));
    SMTPMsgLog(5, taskID, "HandleObjData: rc = %d; ObjDataType = %d", int(int16_t(ZPLoad16(record))), int(type));
    if (closing) return;
    if (state == csmCountingAttachments || type == 36) {
        ProcessObjData(record);
        return;
    }
    const int16_t index = int16_t(ZPLoad16(record + 4));
    if (type == 7 || (type == 44 && index != -1)) {
        MLItem tmp;
        uint16_t cp = pRFCMsg ? uint16_t(pRFCMsg->GetCharset()) : GetServerCharset();
        if (MLItem::InitFromObjData(&tmp, record, kPacketSize - 10, cp, true, true)) {
            const uint8_t* creator = MLItem::GetFieldPtr(&tmp, 8028);
            uint16_t kind = 0;
            uint32_t len = 0;
            const uint8_t* v = MLItem::FindField(&tmp, 8028, &kind, &len);
            if ((v && len >= 4 && std::memcmp(v, "MGIS", 4) == 0) ||
                (creator && creator[0] == 4 && std::memcmp(creator + 1, "MGIS", 4) == 0))
                return;  // the gateway's own attachments never go out
        }
        attCount++;
    } else if (type == 4 || type == 5 || type == 14) {
        recipCountQueued = uint16_t(recipCountQueued + (ZPLoad16(record + 8) & 0x7FFF));
    } else if (type == kDataEOF) {
        AddGlobalSignatures(record);
    } else if (type == 20 && acceptCalFormData) {
        // The message's field data as it arrives: its calendar data (field 1160), whose attendees
        // the cancellations are drawn from, however the collation of the recipients ends.
        CMGServObject::HandleObjData(record);
    }
    if (!QueuePacket(record)) return;
    if (type == kDataEOF) {
        eofQueued = 1;
        acceptCalFormData = 0;
        WakeDelivery();
    }
    SMTPMsgLog(5, taskID, "CSMTPMsg::HandleObjData packetQ size is %lu", static_cast<unsigned long>(packetQ.size()));
}

void CSMTPMsg::AddGlobalSignatures(const uint8_t* eof) {
    if (!gSignatureCount || !gSignatureInfo) return;
    int embedded = 0;
    const int n = gSignatureCount(&embedded);
    if (n > 0)
        SMTPMsgLog(5, taskID, "HandleObjData: adding %d Global Signature attachment%s", n, n >= 2 ? "s" : "");
    for (int i = 0; i < n && !packetError; i++) {
        tSMTPSignatureFile file;
        if (!gSignatureInfo(i, &file)) continue;
        uint8_t record[kMGPRecvRecord] = {0};
        // Bit 15 of the index marks a file the gateway adds, not one of the message's own.
        MakeSignatureFileRecord(int16_t(ZPLoad16(eof)), int16_t(attCount | 0x8000), i < embedded, file, record);
        HandleObjData(record);
    }
    attCount = 0;
}

size_t CSMTPMsg::ProcessQueue(int32_t whileState) {
    size_t n = 0;
    while (cursor < packetQ.size() && state == whileState && !closing) {
        uint8_t* p = packetQ[cursor++];
        ProcessObjData(p);
        n++;
    }
    return n;
}

bool CSMTPMsg::ProcessNextPacket() {
    if (closing || cursor >= packetQ.size()) return false;
    uint8_t* p = packetQ[cursor++];
    pCurPacket = p;
    ProcessObjData(p);
    return true;
}

size_t RefillPosition(const std::deque<uint8_t*>& q, int16_t kind, int16_t index) {
    if (index != -1 && (index & 0x8000)) index = int16_t(index & 0x7FFF);
    auto walk = [&](int16_t k, size_t* at) -> bool {
        int32_t count = 0;
        for (size_t i = 0; i < q.size(); i++) {
            const uint8_t* p = q[i];
            int16_t t = int16_t(ZPLoad16(p + 2)), ix = int16_t(ZPLoad16(p + 4));
            *at = i;
            if (t == 44 && ix == -1) {
                if (k == 44 && index == -1) return true;
                continue;
            }
            if (t != k) continue;
            if (count == index) return true;
            count++;
        }
        return false;
    };
    auto countOf = [&](int16_t k) {
        int32_t n = 0;
        for (const uint8_t* p : q) {
            int16_t t = int16_t(ZPLoad16(p + 2)), ix = int16_t(ZPLoad16(p + 4));
            if (t == k && !(t == 44 && ix == -1)) n++;
        }
        return n;
    };
    size_t at = 0;
    int16_t used = kind;
    bool found = walk(kind, &at);
    if (!found && kind == 7 && countOf(7) == 0) {
        used = 44;
        found = walk(44, &at);
    }
    if (found) return at;
    // Past the last record: the end of the data.
    if ((used == 7 || used == 44) && index == countOf(used) && !q.empty()) return q.size() - 1;
    return q.size();
}

void CSMTPMsg::RefillQueue(int16_t kind, int16_t index, int32_t a, int32_t b) {
    SMTPMsgLog(5, taskID, "CSMTPMsg::RefillQueue(%d/%d,%d/%d)", int(kind), int(index), int(a), int(b));
    cursor = 0;
    pCurPacket = nullptr;
    if (kind == 27) return;
    cursor = RefillPosition(packetQ, kind, index);
    pCurPacket = cursor < packetQ.size() ? packetQ[cursor] : nullptr;
}

ZPErr CSMTPMsg::SendPacket(int cls, const uint8_t* packet, int16_t index) {
    if (!packet || cls < 0 || cls >= kMGPClassCount) return kCmdStrmBadArg;
    if (!pCmdStrm) return kCmdStrmNoConn;
    tMGPMsg record;
    std::memcpy(record.b, packet, sizeof record.b);
    uint8_t frame[kXMGPHeadSize + sizeof(tMGPMsg)];
    tMGPMsg body;
    int length = 0;
    ZPErr rc = MGPEncodeReply(cls, &record, &body, -1, &length, kXMGPCodecVersion);
    if (rc == 0 && (length < 0 || size_t(length) > kXMGPMaxPayload)) rc = kMGPErrNoFit;
    if (rc == 0) {
        XMGPPutHead(frame, uint16_t(length), uint16_t(cls));
        std::memcpy(frame + kXMGPHeadSize, body.b, size_t(length));
        rc = pCmdStrm->SendData(frame, kXMGPHeadSize + size_t(length));
    }
    SMTPMsgLog(5, taskID, "SendPacket: class=%d, type=%d, index=%d, len=%d, rc = %d", cls,
               cls == 8 ? int(int16_t(ZPLoad16(packet + 2))) : -1, int(index), length + int(kXMGPHeadSize), int(rc));
    return rc;
}

void CSMTPMsg::ParseEhloKeyword(const char* keyword) {
    if (!keyword) return;
    struct Simple {
        const char* word;
        uint32_t bit;
    };
    static const Simple simple[] = {{"ETRN", kCapETRN},         {"PIPELINING", kCapPipelining},
                                    {"8BITMIME", kCap8BitMIME}, {"CHUNKING", kCapChunking},
                                    {"CHECKPOINT", kCapCheckpoint}, {"DSN", kCapDSN},
                                    {"ENHANCEDSTATUSCODES", kCapEnhanced}, {"ONEX", kCapOneX},
                                    {"STARTTLS", kCapStartTLS}};
    for (const Simple& s : simple)
        if (strcasecmp(keyword, s.word) == 0) {
            remoteCaps |= s.bit;
            return;
        }
    if (strncasecmp(keyword, "SIZE", 4) == 0) {
        char next = keyword[4];
        if (next == 0) {
            remoteCaps |= kCapSize;
        } else if (next == ' ') {
            remoteCaps |= kCapSize;
            const char* p = keyword + 5;
            while (*p == ' ') p++;
            if (*p >= '0' && *p <= '9') remoteMaxSize = uint32_t(std::strtoul(p, nullptr, 10));
        }
        return;
    }
    if (strncasecmp(keyword, "AUTH", 4) == 0 && (keyword[4] == ' ' || keyword[4] == '=')) {
        std::string rest(keyword + 5);
        for (char& c : rest) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (rest.find("PLAIN") != std::string::npos) remoteCaps |= kCapAuthPlain;
        if (rest.find("LOGIN") != std::string::npos) remoteCaps |= kCapAuthLogin;
        if (rest.find("CRAM-MD5") != std::string::npos) remoteCaps |= kCapAuthCRAM;
        return;
    }
    if (strcasecmp(keyword, "XMGP") == 0 && ConnValid() && fConn->GetServerVersion() >= 900) remoteCaps |= kCapXMGP;
}

bool CSMTPMsg::NeedsDelivery(const tNameEntry& e, bool* failedBefore) const {
    if (failedBefore) *failedBefore = false;
    if (!(e.flags & kNameDeliverBit)) return false;
    if (dIntServData.IsISDEmpty()) return true;
    const uint32_t v = dIntServData.GetISDVersion();
    if (v != 1 && v != 2) return true;
    const uint16_t crc = BookkeepingCRC(e.name, isdVersion == 1);
    if (dIntServData.Counter(crc, kISDDelivered) >= 0) {
        if (formID == 161) return true;
        // Only the CRC is kept: when another recipient of this message has the same CRC, the
        // entry does not tell which of them was delivered, and both are delivered again.
        return collidingCRCs.count(crc) != 0;
    }
    if (dIntServData.Counter(crc, kISDFailed) >= 0) {
        if (failedBefore) *failedBefore = true;
        return true;
    }
    return deliverUnlisted || formID == 161;
}

ZPErr CSMTPMsg::SendISD() {
    // Nothing recorded and nothing stored: an empty block is no block, and the core server
    // refuses one that holds no header.
    if (dIntServData.bytes.empty() && origMsgDataSize == 0) return 0;
    if (origMsgDataSize != 0) {
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(msgObjID));
        ZPStore16(rec + 2, 36);
        ZPStore16(rec + 4, 0);
        ZPStore16(rec + 6, uint16_t(std::min<uint64_t>(origMsgDataSize, 0xFFFF)));
        ZPStore32(rec + 8, uint32_t(origMsgDataSize));
        SendMsg(kMGPClassDelete, rec, false);
        SMTPMsgLog(5, taskID, "Cleared old dIntServData; length: %lu", static_cast<unsigned long>(origMsgDataSize));
    }
    origMsgDataSize = dIntServData.bytes.size();
    SMTPMsgLog(4, taskID, "Sending dIntServData; length: %u", unsigned(dIntServData.bytes.size()));
    if (gLogModules[kLogSMTPMsg].level >= 5)
        for (size_t i = 0; i + 4 <= dIntServData.bytes.size(); i += 4) {
            SMTPMsgLog(5, taskID, "msgData[%d]: 0x%08x", int(i / 4), unsigned(ZPGetBE32(dIntServData.bytes.data() + i)));
            if ((i / 4) % 20 == 19) ZPTaskYield();
        }
    // Object data of kind 36 on the opened message, in pieces with the last one flagged.
    const std::vector<uint8_t>& b = dIntServData.bytes;
    size_t pos = 0;
    constexpr size_t kPiece = kPacketSize - 10;
    do {
        const size_t n = std::min(kPiece, b.size() - pos);
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(msgObjID));
        ZPStore16(rec + 2, 36);
        ZPStore16(rec + 4, 0);
        ZPStore16(rec + 8, uint16_t(n | (pos + n >= b.size() ? 0x8000 : 0)));
        if (n) std::memcpy(rec + 10, b.data() + pos, n);
        if (ZPErr rc = SendMsgIndexed(8, rec, int(10 + n), false)) {
            SMTPMsgLog(0, taskID, "Ran out of memory sending message data to the Server");
            return rc;
        }
        pos += n;
    } while (pos < b.size());
    return 0;
}

uint64_t AttachmentSizeEstimate(int16_t sizeValue, const char* fileType) {
    const uint64_t k = sizeValue >= 0 ? uint64_t(sizeValue) : uint64_t(-int32_t(sizeValue)) * 1024;
    if (fileType && std::memcmp(fileType, "TEXT", 4) == 0) return k * 1024;
    const uint64_t n = (k * 1024 / 3) * 4;
    uint64_t bytes = (n / 64) * 66;
    if (n % 64) bytes += n % 64 + 2;
    return bytes;
}

int32_t ClampEncoderLineLength(int32_t length) { return std::clamp<int32_t>(length, 40, 502); }

uint64_t MessageSizeEstimate(uint64_t dataSize, int32_t lineLength, int32_t textFormat, uint16_t formID,
                             uint32_t recipients, uint64_t attachments) {
    const uint64_t B = dataSize, L = uint64_t(ClampEncoderLineLength(lineLength));
    uint64_t E;
    switch (textFormat) {
        case 2: E = B * 3 / 2 + 580 + (B / L + 1) * 3; break;
        case 3: E = B * 3; break;
        case 4: E = B + (B / L) * 2 + 2 + 100 + B * 3 / 2 + 580 + ((B * 3) / (2 * L) + 1) * 3; break;
        default: E = B + (B / L) * 2 + 2; break;
    }
    if (formID == 145) E += 4096;
    else if (formID == 161 || formID == 163) E += 1000;
    else if (formID != 141) E += 250;
    return uint32_t(E + uint64_t(recipients) * 20 + attachments + 200);
}
