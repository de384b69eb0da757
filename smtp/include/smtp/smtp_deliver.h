// The delivery of outbound mail: the run of one queued message through its batches (resolving
// each batch's mail exchangers, connecting, the SMTP conversation, the bookkeeping of every
// recipient), the failure report to the sender and the history entries of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mgp/mgp_conn.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_types.h"

class CSMTPMsg;

// Runs one delivery of a message a delivery task took (its queue entry set); 0 after a normal
// end, else the run's status. The task does not look at the result.
ZPErr DeliverMessage(CSMTPMsg* msg);
// The same in the form the queue client calls (SetSMTPDeliveryRun).
void DeliverQueuedMessage(CSMTPMsg* msg);

// HMAC-MD5 of the data under the key as 32 lower-case hexadecimal digits, cut to size - 1
// characters; a size below 16 gives an empty text.
void HMACMD5Hex(const void* key, size_t keyLength, const void* data, size_t dataLength, char* out, size_t size);

// ---- what the delivery asks of the configuration (installed from above) ------------------------
// The DKIM private key (PEM text) and selector for a sender domain; false when it has none.
typedef bool (*SMTPDKIMKeyLookup)(const char* domain, std::string* pem, std::string* selector);
// The TLS client table's flags for a domain: scope ('*' or 'S' for the SMTP client) and sign
// ('+' requires TLS, '-' refuses it); false when the table has no entry for it.
typedef bool (*SMTPTLSClientLookup)(const char* domain, char* scope, char* sign);
void SetSMTPDeliveryLookups(SMTPDKIMKeyLookup dkim, SMTPTLSClientLookup tls);

// Tests only: the port of direct deliveries to mail exchangers (25 normally), and whether an
// address counts as this machine's own (null: the network layer's answer).
void SetSMTPDirectPort(uint16_t port);
typedef bool (*SMTPOwnAddressCheck)(const ZPIPAddr& addr);
void SetSMTPOwnAddressCheck(SMTPOwnAddressCheck check);

// Counters for the console and the tests.
struct tSMTPDeliveryStats {
    int64_t messagesDelivered = 0;  // batches confirmed by a remote server
    int64_t runs = 0;
    int64_t deleted = 0;
    int64_t requeued = 0;
    int64_t bouncesSent = 0;
    int64_t bounceFailures = 0;     // reports that could not be opened (each try)
};
extern tSMTPDeliveryStats gSMTPDeliveryStats;
// How long a delivery waiting for the core server or its stream goes without looking at the link
// and the service when nothing wakes it (0: the default, a second). For tests.
void SetSMTPDeliveryLookMillis(uint32_t millis);
class CCmdStrm;
class CSMTPDownload;
// What a download's step is measured against before the delivery task sleeps: the download's
// wakes before the step (CSMTPDownload::Wakes) and the stream's send buffer before the look for
// the peer's hang-up.
struct tSMTPDownloadLook {
    uint32_t wakes = 0;
    size_t held = 0;
};
// The delivery task's sleep while a download waits for the core server's data or for the stream
// to drain: the download's data and answers wake it (its WakeDelivery), the stream's socket its
// room, the peer's reply or hang-up; the look's time ends it otherwise. No sleep at all when the
// look took the end of a write (the buffer drained: the socket has nothing more to tell of it, and
// a range may be due now) or when a wake came during the step (it woke a wait inside the step,
// for the stream's room or the link's send window, and would be slept through).
void WaitForDownloadEvent(CCmdStrm* stream, const CSMTPDownload* download, const tSMTPDownloadLook& before);

// ---- the failure report ------------------------------------------------------------------------
// The non-delivery report of one message: a reply to it on the core server, from this gateway's
// service account, to the message's sender.
class CSMTPBnc : public CMGServObject {
  public:
    CSMTPBnc(uint64_t task, int16_t msgObjID, CMGConnObject* conn);
    ~CSMTPBnc() override;

    void HandleReply(int cls, uint8_t* record) override { CMGServObject::HandleReply(cls, record); }
    void HandleObjData(uint8_t* record) override;
    void RequestFail(int cls, uint8_t* record) override;
    void ReportError(int32_t context, ZPErr code, const uint8_t* message) override;

    // Appends the text to the body (dropped after a failed open).
    void AppendText(const char* text);
    // Sends the report to the sender and drops it from the gateway's mailbox.
    void SendBounce();

    uint64_t taskID = 0;
    int32_t ready = 0;  // 0 waiting for the new object, 1 ready, -1 failed
    uint64_t bodyOffset = 0;
    int16_t bounceObjID = -1;
    int32_t closing = 0;
    int32_t failCode = 0;

  private:
    ZPSemaphore* sem_ = nullptr;
};

// Failure-report entries and the recipients' states of the current batch.
void AddBounceText(CSMTPMsg* msg, const char* who, const char* text);
void AddBounceText(CSMTPMsg* msg, const char* header, const char* who, const char* text);
void AddReplyBounceText(CSMTPMsg* msg, const char* who, const char* command, const char* reply);
void EndBounceGroup(CSMTPMsg* msg);
void UpdateMessageHistory(CSMTPMsg* msg, const char* who, int what);
void DelayRecipients(CSMTPMsg* msg);
void FailRecipients(CSMTPMsg* msg);
void ResetRecipients(CSMTPMsg* msg);
// Writes the collected report to the sender (tries the open a few times); true when it went or
// there was nothing to write.
bool WriteFailureReport(CSMTPMsg* msg);
