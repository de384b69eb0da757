// An attached message written nested in an outgoing message (see CSMTPAttMsg in smtp_att.h).
#include <algorithm>
#include <cstring>
#include <new>

#include "data/ml_item.h"
#include "mime/immime.h"
#include "mime/imrfce.h"
#include "mime/inet_msg.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_deliver.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_endian.h"
#include "zp/zp_mem.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"
#include "data/item_fields.h"

namespace attmsg {

constexpr int16_t kTypeEOF = 24, kTypeAttachment = 7, kTypeListInfo = 44;
constexpr int32_t kLinkLost = 1027, kNoMemory = 1002, kVirusFound = 1999;

}  // namespace attmsg

CSMTPAttMsg::CSMTPAttMsg(uint64_t task, int16_t obj, int16_t index, CDocBuf* output, CMGConnObject* conn,
                         CCmdStrm* stream, SMTPEncoderFactory factory)
    : taskID(task), objID(obj), msgIndex(index), pOutput(output), pConn(conn), pCmdStrm(stream),
      encoderFactory(factory), msgItem(new (std::nothrow) MLItem()) {
    SMTPMsgLog(5, taskID, "CSMTPAttMsg: ObjID %d, Index %d", int(objID), int(msgIndex));
}

CSMTPAttMsg::~CSMTPAttMsg() {
    SMTPMsgLog(5, taskID, "CSMTPAttMsg::~CSMTPAttMsg");
    closing = true;
    SMTPMsgLog(5, taskID, "CSMTPAttMsg::~CSMTPAttMsg packetQ size is %u", unsigned(packetQ.size()));
    for (uint8_t* p : packetQ) {
        if (gSMTPCln.packetPool) gSMTPCln.packetPool->FreeBlock(p);
        else ::operator delete(p);
    }
    packetQ.clear();
    EndDownload();
    delete pRFCMsg;
    delete msgItem;
}

void CSMTPAttMsg::SetOpenReply(int32_t kind, const uint8_t* reply) {
    openReplyKind = kind;
    std::memcpy(openReply, reply, sizeof openReply);
}

void CSMTPAttMsg::EndDownload() {
    if (CSMTPAtt* a = pAtt) {
        pAtt = nullptr;
        a->DropStream();
        a->FinishUpAttachments();
        CloseDownloadObject(a);
    }
}

void CSMTPAttMsg::HandleObjData(const uint8_t* record) {
    SMTPMsgLog(5, taskID, "SMTPAttMsg::HandleObjData: rc = %d; ObjDataType = %d", int(int16_t(ZPLoad16(record))),
               int(int16_t(ZPLoad16(record + 2))));
    if (closing || !gSMTPCln.linkUp) return;
    // A packet that cannot be kept would leave a hole in the message: the message is not written.
    if (!gSMTPCln.packetPool) {
        SMTPMsgLog(0, taskID, "SMTPAttMsg::Packet pool is NULL; out of memory");
        packetLost = true;
        return;
    }
    uint8_t* block = static_cast<uint8_t*>(gSMTPCln.packetPool->MallocBlock());
    if (!block) {
        SMTPMsgLog(0, taskID, "SMTPAttMsg::Packet pool is empty; out of memory");
        packetLost = true;
        return;
    }
    std::memcpy(block, record, kPacketSize);
    try {
        packetQ.push_back(block);
    } catch (const std::bad_alloc&) {
        SMTPMsgLog(0, taskID, "SMTPAttMsg::Packet pool is messed up; out of memory?");
        gSMTPCln.packetPool->FreeBlock(block);
        packetLost = true;
        return;
    }
    SMTPMsgLog(5, taskID, "SMTPAttMsg::HandleObjData packetQ size is %lu", static_cast<unsigned long>(packetQ.size()));
}

bool CSMTPAttMsg::MakeEncoder() {
    if (pRFCMsg) return true;
    pRFCMsg = encoderFactory ? encoderFactory() : nullptr;
    CIMMIME* e = dynamic_cast<CIMMIME*>(pRFCMsg);
    if (!e || pRFCMsg->IInetMsg(pOutput, int16_t(CodePage())) != 0) {
        delete pRFCMsg;
        pRFCMsg = nullptr;
        return false;
    }
    // Inside the outgoing message, under a part header of its own.
    e->SetNested(true, true);
    (void)pRFCMsg->AcceptMGPData(openReplyKind, openReply, sizeof openReply);
    return true;
}

bool CSMTPAttMsg::CollectItem(const uint8_t* packet) {
    if (!msgItem) return (ZPLoad16(packet + 8) & 0x8000) != 0;
    return CollectListRecord(msgItem, &itemFilling, packet, CodePage());
}

void CSMTPAttMsg::CountAttachment(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2)), index = int16_t(ZPLoad16(packet + 4));
    SMTPMsgLog(5, taskID, "SMTPAttMsg::csmCountingAttachments: rc = %d; ObjDataType = %d",
               int(int16_t(ZPLoad16(packet))), int(type));
    if (type == attmsg::kTypeAttachment) {
        SMTPMsgLog(5, taskID, "SMTPAttMsg::csmCountingAttachments: got an attachment record");
        attRecordKind = 7;
        if (MakeEncoder()) (void)pRFCMsg->AcceptMGPData(8, packet, kPacketSize);
    } else if (type == attmsg::kTypeListInfo && index >= 0) {
        // The encoder collects a record of several blocks itself.
        if (ZPLoad16(packet + 8) & 0x8000)
            SMTPMsgLog(5, taskID, "SMTPAttMsg::csmCountingAttachments: got a fat attachment record");
        attRecordKind = 44;
        if (MakeEncoder()) (void)pRFCMsg->AcceptMGPData(8, packet, kPacketSize);
    } else if (type == attmsg::kTypeEOF) {
        SMTPMsgLog(5, taskID, "SMTPAttMsg::csmCountingAttachments: EOF, moving on");
        if (MakeEncoder()) {
            state = 6;
            subState = 17;
        }
    } else {
        return;
    }
    if (!pRFCMsg) {
        SMTPMsgLog(5, taskID, "SMTPAttMsg::csmCountingAttachments: pRFCMsg is NULL!");
        closing = true;
    }
}

void CSMTPAttMsg::WritePacket(uint8_t* packet) {
    const int16_t type = int16_t(ZPLoad16(packet + 2)), index = int16_t(ZPLoad16(packet + 4));
    // The encoder's pass over its files starts at the first record: its first "next" is the first
    // file, every later record is its current one.
    auto encoderIndex = [&]() -> uint16_t {
        if (attPassStarted) return uint16_t(pRFCMsg->GetCurrAttachmentIndex());
        attPassStarted = true;
        return uint16_t(pRFCMsg->GetNextAttachmentIndex());
    };
    auto download = [&] {
        attPending = 0;
        UpdateTaskEntry(taskID, 6, 18, "Waiting to download attachment");
        subState = 18;
        StopRetrieval();
    };
    if (type == attmsg::kTypeAttachment && pRFCMsg) {
        attRecordKind = 7;
        attCount = encoderIndex();
        download();
        return;
    }
    if (type == attmsg::kTypeListInfo && index >= 0 && pRFCMsg) {
        attRecordKind = 44;
        if (!itemFilling) attCount = encoderIndex();
        if (CollectItem(packet)) download();
        return;
    }
    const int32_t rc = pRFCMsg ? pRFCMsg->AcceptMGPData(8, packet, kPacketSize) : -1;
    if (rc == attmsg::kNoMemory || rc == 7000 || rc == -1) {
        SMTPMsgLog(0, taskID, rc == -1 ? "SMTPAttMsg::NULL pointer while sending data."
                                       : "SMTPAttMsg::Out of memory processing message. Aborting connection.");
        state = 95;
    } else if (rc != 0) {
        SMTPMsgLog(1, taskID, "SMTPAttMsg::Error %d processing message. Aborting connection.", int(rc));
        state = 96;
    } else if (type == attmsg::kTypeEOF) {
        subState = 23;
    }
}

void CSMTPAttMsg::ProcessObjData(uint8_t* packet) {
    SMTPMsgLog(5, taskID, "SMTPAttMsg::ProcessObjData: rc = %d; ObjDataType = %d", int(int16_t(ZPLoad16(packet))),
               int(int16_t(ZPLoad16(packet + 2))));
    if (closing || !gSMTPCln.linkUp) return;
    if (state == 4) CountAttachment(packet);
    else if (state == 6 && subState == 17) WritePacket(packet);
}

void CSMTPAttMsg::RefillQueue(int16_t kind, int16_t index) {
    SMTPMsgLog(5, taskID, "CSMTPAttMsg::RefillQueue(%d/%d)", int(kind), int(index));
    cursor = RefillPosition(packetQ, kind, index);
}

void CSMTPAttMsg::StopRetrieval() {
    if (attPending && pAtt) pAtt->Stop();
}

int32_t CSMTPAttMsg::RunAttachedMessage() {
    int32_t result = 0;
    for (;;) {
        if (!IsServiceRunning()) {
            result = attmsg::kLinkLost;
            break;
        }
        ZPTaskYieldMicros(1, true);
        if (!gSMTPCln.linkUp) {
            result = attmsg::kLinkLost;
            break;
        }
        if (packetLost) {
            result = attmsg::kNoMemory;
            break;
        }
        if (state == 4) {
            // Only the attachment records and the end count now; the rest waits for the writing.
            for (uint8_t* p : packetQ) {
                const int16_t t = int16_t(ZPLoad16(p + 2)), ix = int16_t(ZPLoad16(p + 4));
                if (t == attmsg::kTypeAttachment || (t == attmsg::kTypeListInfo && ix >= 0) || t == attmsg::kTypeEOF) ProcessObjData(p);
                if (state != 4 || closing) break;
            }
            if (state == 4) {
                // Counted to the end without the end of the data, or no encoder could be made.
                result = -1;
                break;
            }
            cursor = 0;
            itemFilling = 0;
            continue;
        }
        if (state == 6 && subState == 17) {
            for (int n = 0; cursor < packetQ.size() && state == 6 && subState == 17; n++) {
                ProcessObjData(packetQ[cursor++]);
                ZPTaskLimitIO(8);
                if (!gSMTPCln.linkUp) break;
            }
            if (state == 6 && subState == 17) {
                // The data ended without its end record: the message cannot be finished.
                result = -1;
                break;
            }
        }
        if (state == 6 && subState == 23) break;
        if (state == 95 || state == 96) {
            result = -1;
            break;
        }
        tSMTPDownloadLook before;
        before.wakes = pAtt ? pAtt->Wakes() : 0;
        if (pAtt && pAtt->DoRetrieval() == 0) {
            SMTPMsgLog(2, taskID, "CSMTPAttMsg: Fatal error handling packets, terminating delivery");
            result = pAtt->error ? pAtt->error : attmsg::kNoMemory;
            break;
        }
        if (!pConn || pConn->fState != kConnLoggedIn) {
            if (pConn)
                SMTPMsgLog(2, taskID, "Processing message: Connection to server lost state = %d, terminating delivery",
                           int(pConn->fState));
            result = attmsg::kLinkLost;
            break;
        }
        // The exchanger went away or stopped taking data: nothing more can be written (a close is
        // taken in by the look without being reported by it).
        before.held = pCmdStrm ? pCmdStrm->SendBytesHeld() : 0;
        if (const int ev = pCmdStrm ? pCmdStrm->Event(1) : 2; ev == 2 || ev == 3 || pCmdStrm->PeerEnded()) {
            result = attmsg::kLinkLost;
            break;
        }
        if (state == 6 && subState == 18) {
            attPending = 1;
            char name[256] = {0};
            uint16_t kind = 0;
            uint32_t length = 0;
            if (const uint8_t* v = msgItem ? MLItem::FindField(msgItem, kFieldSubject, &kind, &length) : nullptr) {
                const size_t n = length > 0 && v[0] < length ? v[0] : 0;
                std::memcpy(name, v + 1, std::min<size_t>(n, sizeof name - 1));
            }
            if (msgItem) MLItem::Clear(msgItem);
            CSMTPAtt* a = new (std::nothrow) CSMTPAtt(taskID, objID, int16_t(attCount), 0, &attPending, pRFCMsg, pConn,
                                                      pCmdStrm, name, nullptr);
            if (!a) {
                attPending = 0;
                result = attmsg::kNoMemory;
                break;
            }
            a->AddRef();
            pAtt = a;
            UpdateTaskEntry(taskID, 6, 19, "Sending attachment data");
            subState = 19;
            continue;
        }
        if (state == 6 && subState == 19 && !attPending && pAtt) {
            UpdateTaskEntry(taskID, 6, 19, "Attachment complete, resuming message");
            if (pAtt->virus) {
                // An infected file fails the batch wherever it sits, as one of the outgoing
                // message's own does: the scan's text comes from the encoder that wrote the file.
                SMTPMsgLog(1, taskID, "Attachment virus detected, aborting");
                CIMRFCe* e = dynamic_cast<CIMRFCe*>(pRFCMsg);
                const char* text = e ? e->GetErrorText() : nullptr;
                virusText = !pAtt->virusText.empty() ? pAtt->virusText : std::string(text ? text : "");
                EndDownload();
                result = attmsg::kVirusFound;
                break;
            } else {
                const int32_t error = pAtt->error;
                EndDownload();
                if (error != 0) {
                    if (IsPermanentRetrievalError(error))
                        SMTPMsgLog(0, taskID, "Attachment #%d: error detected: %d; aborting", int(attCount) + 1,
                                   int(error));
                    result = error;
                    break;
                }
            }
            attCount = uint16_t(pRFCMsg->GetNextAttachmentIndex());
            SMTPMsgLog(5, taskID, "State %d: Resume filling %d/%d to %d", 0, int(attRecordKind), int(attCount), 24);
            RefillQueue(int16_t(attRecordKind), int16_t(attCount));
            subState = 17;
            continue;
        }
        // Waiting for the core server's data or for the stream to drain (the file's end, taken
        // above, needs no wait).
        if (state == 6 && subState == 19 && attPending) WaitForDownloadEvent(pCmdStrm, pAtt, before);
    }
    EndDownload();
    SMTPMsgLog(5, taskID, "SMTPAttMsg: Done processing message");
    return result;
}
