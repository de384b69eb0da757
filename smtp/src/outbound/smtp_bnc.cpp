// The failure report of an outbound message: its entries collected while the run goes (address
// or domain, then the reason), the recipients of a batch moved between delivery states, the
// history entries of the message, and the report object on the core server that writes the
// entries to the sender.
#include <cstdio>
#include <cstring>

#include "mime/name_trans.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_deliver.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_clock.h"
#include "zp/zp_date.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

namespace {
constexpr const char* kStandardHeader = "Sorry. Your message could not be delivered to:\r\r";
}  // namespace

// ---- the report object ---------------------------------------------------------------------------
CSMTPBnc::CSMTPBnc(uint64_t task, int16_t msgObjID, CMGConnObject* conn) : CMGServObject(conn), taskID(task) {
    sem_ = ZPTaskNewSemaphore(1);
    // A reply of type 4 beside the queued message: the core server opens a new object for it and
    // streams its data here.
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(msgObjID));
    ZPStore16(rec + 2, 0xFFFF);
    ZPStore16(rec + 4, 4);
    // The answer is the new object's open reply (class 7).
    if (ZPErr rc = CMGSendReply::Send(25, rec, 7, 0)) {
        ready = -1;
        failCode = rc;
    }
}

CSMTPBnc::~CSMTPBnc() {
    closing = 1;
    while (gSMTPCln.idleDepth != 0 && ZPTaskCurrent()) ZPTaskYieldMillis(10, true);
    if (sem_ && ZPTaskCurrent()) ZPTaskAcqSemaphore(sem_, 1, true);
    ZPTaskDisposeSemaphore(&sem_);
}

void CSMTPBnc::HandleObjData(uint8_t* record) {
    const int16_t type = int16_t(ZPLoad16(record + 2));
    SMTPMsgLog(5, taskID, "CSMTPBnc::HandleObjData: rc = %d; ObjDataType = %d", int(int16_t(ZPLoad16(record))),
               int(type));
    if (closing) return;
    if (sem_ && ZPTaskCurrent()) ZPTaskAcqSemaphore(sem_, 1, true);
    if (bounceObjID == -1) bounceObjID = int16_t(ZPLoad16(record));
    if (type == 24) {
        // The sender of the report: this gateway's service account.
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(bounceObjID));
        ZPStore16(rec + 2, 8);
        ZPStore16(rec + 4, 0);
        rec[6] = 0;
        rec[7] = 5;
        char name[64];
        int n = std::snprintf(name, sizeof name, "Zarozova Rize Varovuv,%s", gSMTPCln.siteName);
        n = std::min(n, 41);
        rec[10] = uint8_t(n);
        std::memcpy(rec + 11, name, size_t(n));
        SendMsg(kMGPClassNameLookup, rec, false);
        if (ready == 0) ready = 1;
    }
    if (sem_ && ZPTaskCurrent()) ZPTaskRelSemaphore(sem_, 1);
}

void CSMTPBnc::RequestFail(int cls, uint8_t* record) {
    failCode = int16_t(ZPLoad16(record));
    SMTPMsgLog(4, taskID, "CSMTPBnc::RequestFail: Reply = %d; rc = %d", cls, int(failCode));
    ready = -1;
}

void CSMTPBnc::ReportError(int32_t, ZPErr code, const uint8_t* message) {
    std::string text = message ? std::string(reinterpret_cast<const char*>(message + 1), message[0]) : std::string();
    SMTPMsgLog(1, taskID, "Failure report error %d: %s", int(code), LogEscapeText(text).c_str());
}

void CSMTPBnc::AppendText(const char* text) {
    if (ready == -1 || !text) return;
    const int32_t n = int32_t(std::strlen(text));
    if (n == 0) return;
    bodyOffset += uint64_t(SendData(reinterpret_cast<const uint8_t*>(text), n, int32_t(bodyOffset), 6, 0, true));
}

void CSMTPBnc::SendBounce() {
    if (ready == -1) return;
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(bounceObjID));
    ZPStore16(rec + 2, 0xFFFF);
    SendMsg(kMGPClassSend, rec, false);
    uint8_t del[kMGPRecvRecord] = {0};
    ZPStore16(del, uint16_t(bounceObjID));
    ZPStore16(del + 2, 1);
    ZPStore16(del + 4, 0xFFFF);
    SendMsg(kMGPClassDelete, del, false);
    closing = 1;
}

// ---- entries -----------------------------------------------------------------------------------------
namespace {
bool MayBounce(const CSMTPMsg* msg) { return (msg->senderFlags & 0xFF) != 9 && !msg->entry.noBounce; }

void AppendCut(std::string& body, const char* text, size_t most) {
    const size_t n = strnlen(text, most);
    body.append(text, n);
}
}  // namespace

void AddBounceText(CSMTPMsg* msg, const char* header, const char* who, const char* text) {
    if (!msg || !MayBounce(msg)) return;
    try {
        if (!msg->bounceHeaderDone) {
            msg->bounceHeaderDone = true;
            if (header) AppendCut(msg->bounceBody, header, 1000);
        }
        if (who) {
            AppendCut(msg->bounceBody, who, 1000);
            msg->bounceBody += '\r';
        }
        msg->bounceBody += '\t';
        AppendCut(msg->bounceBody, text ? text : "<None>", 1000);
        msg->bounceBody += '\r';
    } catch (const std::bad_alloc&) {
        SMTPMsgLog(0, msg->taskID, "Out of memory adding to the failure report");
    }
}

void AddBounceText(CSMTPMsg* msg, const char* who, const char* text) {
    if (!msg || !MayBounce(msg)) return;
    if (!msg->bounceHeaderDone) {
        msg->bounceHeaderDone = true;
        msg->bounceBody += kStandardHeader;
    }
    AddBounceText(msg, nullptr, who ? who : "<None>", text);
}

void AddReplyBounceText(CSMTPMsg* msg, const char* who, const char* command, const char* reply) {
    char address[256] = {0};
    if (who && !NormalizeAddress(who, address, sizeof address, nullptr, 0)) std::snprintf(address, sizeof address, "%s", who);
    char text[1024];
    std::snprintf(text, sizeof text, "%.200s\r\tReceived: %.800s", command ? command : "<None>", reply ? reply : "<None>");
    AddBounceText(msg, who ? address : nullptr, text);
}

void EndBounceGroup(CSMTPMsg* msg) {
    if (msg && msg->bounceHeaderDone) msg->bounceBody += '\r';
}

void UpdateMessageHistory(CSMTPMsg* msg, const char* who, int what) {
    if (!msg || !who || !msg->ConnValid()) return;
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(msg->msgObjID));
    ZPStore16(rec + 2, 21);
    ZPStore16(rec + 4, 0);
    ZPStore16(rec + 6, uint16_t(what & 0xFF));
    uint32_t when = 0;
    if (!ZPSecondsToStored32(ZPNow(), &when)) when = 0;
    ZPStore32(rec + 8, when);
    const size_t n = strnlen(who, 23);
    rec[12] = uint8_t(n);
    std::memcpy(rec + 13, who, n);
    SMTPMsgLog(2, msg->taskID, "Updating message history Who=\"%s\" When=%ld What=%d", LogEscapeText(who).c_str(),
               long(when), what);
    msg->SendMsg(kMGPClassDataChunk, rec, false);
}

void DelayRecipients(CSMTPMsg* msg) {
    for (size_t i = 0; i < msg->recipients.Count(); i++) {
        if (msg->recipients[i].deliverystate != kRecipFailed) msg->recipients[i].deliverystate = kRecipDelayed;
        ZPTaskYield();
    }
}

void FailRecipients(CSMTPMsg* msg) {
    for (size_t i = 0; i < msg->recipients.Count(); i++) {
        msg->recipients[i].deliverystate = kRecipFailed;
        ZPTaskYield();
    }
}

void ResetRecipients(CSMTPMsg* msg) {
    for (size_t i = 0; i < msg->recipients.Count(); i++) {
        int32_t& s = msg->recipients[i].deliverystate;
        if (s == kRecipAccepted || s == kRecipDelayed) s = kRecipToDeliver;
        else if (s == kRecipAcceptedFailedBefore) s = kRecipToDeliverFailedBefore;
        ZPTaskYield();
    }
}

// ---- writing the report --------------------------------------------------------------------------
bool WriteFailureReport(CSMTPMsg* msg) {
    if (!msg) return true;
    // Entries the object-data reading left (a damaged message).
    for (const auto& [who, text] : msg->bounceTexts) AddBounceText(msg, who.c_str(), text.c_str());
    msg->bounceTexts.clear();
    if (msg->bounceBody.empty()) return true;
    for (int attempt = 1; attempt <= 3; attempt++) {
        CMGConnObject* c = msg->fConn;
        if (!msg->ConnValid() || !c || c->fState != kConnLoggedIn) break;
        CSMTPBnc* b = new (std::nothrow) CSMTPBnc(msg->taskID, msg->msgObjID, c);
        if (!b) break;
        b->AddRef();
        UpdateTaskEntry(msg->taskID, msg->state, msg->subState, "Waiting for object to be ready");
        while (b->ready == 0 && IsServiceRunning() && msg->ConnValid() && c->fState == kConnLoggedIn)
            ZPTaskYieldMillis(10, true);
        if (b->ready == 1) {
            UpdateTaskEntry(msg->taskID, msg->state, msg->subState, "Bounce object ready");
            b->AppendText(msg->bounceBody.c_str());
            b->SendBounce();
            if (b->ConnValid() && c->fState == kConnLoggedIn) b->QueueClose();
            else if (b->ConnValid() && c->RemoveServObject(b)) b->fConn = nullptr;
            b->Release();
            gSMTPDeliveryStats.bouncesSent++;
            msg->bounceBody.clear();
            msg->bounceHeaderDone = false;
            return true;
        }
        gSMTPDeliveryStats.bounceFailures++;
        SMTPMsgLog(0, msg->taskID, "The failure report of message %d/%d could not be opened (%d); %s",
                   int(msg->entry.ObjID), int(msg->entry.Index), int(b->failCode),
                   attempt < 3 ? "trying again" : "giving up for this run");
        if (b->ConnValid() && c->fState == kConnLoggedIn) b->QueueClose();
        else if (b->ConnValid() && c->RemoveServObject(b)) b->fConn = nullptr;
        b->Release();
        if (attempt < 3) ZPTaskYieldMillis(200, true);
    }
    // Kept in the log so that no word of it is lost; the run keeps the message for another try.
    SMTPMsgLog(0, msg->taskID, "Unsent failure report of message %d/%d: %s", int(msg->entry.ObjID),
               int(msg->entry.Index), LogEscapeText(msg->bounceBody).c_str());
    return false;
}
