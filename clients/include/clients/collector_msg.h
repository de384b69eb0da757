// What the account sessions of the POP3, IMAP and HTTP collectors share. A session works one
// external account for a handler task of the service dispatcher. It is a server object on the
// gateway link's connection (it does not log in itself): every message it collects is announced
// there under a transient object id and goes line by line into a message decoder of its own, and
// the core server's requests about that message (confirm, close, download, open special) reach
// the session by that id. A mail session's client dialogue (POP3, IMAP) runs over a connection of
// the session's own; a message is removed from the remote server only once the core server has
// confirmed it, or when a mail rule refused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clients/collected_ids.h"
#include "clients/collector_dialogue.h"
#include "clients/collectors.h"
#include "clients/import_accounts.h"
#include "mgp/mgp_conn.h"
#include "mime/inet_msg.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_task.h"

class CIMRFCd;
class CCmdStrm;
class CTCPConn;

// The TLS client table's word on a host for a protocol ('P' POP3, 'I' IMAP): true when TLS is
// turned off for it (the program installs the lookup; without one TLS is never off).
typedef bool (*CollectorNoTLSLookup)(const char* host, char protocol);
void SetCollectorNoTLSLookup(CollectorNoTLSLookup lookup);
bool CollectorNoTLSFor(const char* host, char protocol);

// Whether a header line is named name: the name ignoring case, blanks and tabs, then ':'.
bool IsHeaderNamed(const char* line, const char* name);
// The text after the line's first ':' with the white space after it skipped; null without ':'.
const char* HeaderValue(const char* line);
// Two addresses with the same local part (exactly) and the same domain (ignoring case); an address
// without '@' is never the same as another.
bool SameAddress(const char* a, const char* b);
// The offset of local time from UTC (seconds east) as the trace lines write it: sign and at least
// four digits, hours followed by minutes' hundredths of an hour ("+0100", "-0500").
std::string TraceZoneText(int32_t offsetSeconds);

// What tells one kind of session from another.
struct CollectorSessionKind {
    int family;                  // kCollectorPOP3, ...
    int logModule;               // kLogPOP3Msg, ...
    uint32_t serviceTag;         // 'PMsg', ...
    char tlsProtocol;            // the TLS client table's letter, 0 for none
    const char* senderFormat;    // the sender item and text of a message: "pop3server@%.255s"
    const char* receivedFormat;  // the first trace line: "X-MG-POP3-Received: from %s [%s]"
    const char* clientName;      // in the second trace line: "POP3"
    const char* protocolName;    // in the log's "Connecting to POP3 server ..."
    // Recipient headers are rewritten: for an account with an address (POP3), or with a client id
    // (IMAP); never (HTTP).
    enum Rewrite { kRewriteNever, kRewriteWithAddress, kRewriteWithCID } rewrite;
    bool answersOpenSpecial;     // request 63 goes to the decoder
    uint16_t senderItemValue = 0x1000;  // the value after the sender's item in its announcement
};

class CCollectorMsg : public CInetSvc, public CMGServObject, protected CollectorDialogueHost {
  public:
    // conn: the gateway link's connection; the account is copied.
    CCollectorMsg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account,
                  const CollectorSessionKind& kind);
    ~CCollectorMsg() override;
    CCollectorMsg(const CCollectorMsg&) = delete;
    CCollectorMsg& operator=(const CCollectorMsg&) = delete;

    // The core server's requests about the message being delivered: 11 confirm (object delete),
    // 12 close, 22 download and 63 open special (answered by the decoder); for any other object id
    // the answer is 1005.
    void HandleRequest(int cls, uint8_t* record) override;

    // A header line of the collected message while recipient rewriting is on: a To, Cc or Bcc
    // line (or a continuation of one) goes to the decoder with the account's own address replaced
    // by the owner's Internet alias and unresolvable addresses left out. False when the line is
    // not such a line (the caller hands it on as received).
    bool RewriteRecipientHeader(const char* line);

    // Ends the current message's decoder; the next message gets a new one.
    void ResetDecoder();

    const ImportAccount& Account() const { return account_; }

  protected:
    // CollectorDialogueHost.
    int32_t SendCommand(const char* line, const char* shown) override;
    bool StartTLS() override;
    void Status(const char* text) override;
    void Log(int level, const char* text) override;
    bool Logs(int level) override;
    void LoggedIn() override;
    int32_t OpenMessage(uint32_t number) override;
    void MessageLine(const char* text, size_t length) override;
    CollectorVerdict EndMessage() override;
    void DropMessage() override;
    void MessageDone() override;
    void CloseStream() override;
    bool Collected(const std::string& id) override;
    void NoteCollected(const std::string& id) override;
    void KeepCollected(const std::vector<std::string>& listed) override;

    // The start of a run: the task, the owner's alias, the envelope recipient, and the account as
    // a dialogue takes it (host: the host to connect to).
    void BeginRun(ZPTaskID task, const char* host, CollectorDialogueSettings* settings);
    // The connection and the dialogue over it until the dialogue ends, then what the core server
    // still holds of the last message. rcvBuffer: the stream's receive buffer.
    void RunDialogue(CollectorDialogue* dialogue, uint32_t rcvBuffer);
    // The end of a run: the session leaves the gateway connection.
    void EndRun();

    // The announcement of a message under a new transient id (open special of kind, the sender's
    // item) and its decoder, opened with its envelope and recipient: 0, or the error code (the
    // message is dropped then).
    int32_t StartMessage(uint8_t kind, uint32_t number);
    // The envelope recipient of the messages in place of the account's owner.
    void SetEnvelopeRecipient(const tResolvedName& name) { recipient_ = name; }
    // One line to the open message's decoder (none open: nothing).
    void FeedLine(const char* text, size_t length);
    // Waits for the core server's close of a message it was handed (at most the line time limit).
    void WaitForCoreClose();
    // The message time as the third trace line writes it (the local time of day, with seconds).
    std::string MessageTimeText() const;
    // The open message's decoder (null when none is open).
    CIMRFCd* Decoder() const { return decoder_; }

    void Logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void StatusF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool LinkReady() const;

    const CollectorSessionKind& kind_;
    ImportAccount account_;
    std::string busyKey_;  // the account this session holds (CollectorSessionBegins)
    // The collector's settings as the session began.
    uint32_t connectSeconds_ = 180, lineSeconds_ = 180, sessionSeconds_ = 180;
    int32_t ioLimit_ = 25;
    uint64_t taskID_ = 0;
    int32_t state_ = 0;
    std::string host_;         // the host connected to
    std::string sender_;       // the sender text of the messages
    std::string remoteHost_;   // the decoder's remote host text; empty: the peer's address
    char peerIP_[64] = {0};
    uint32_t messageTime_ = 0;
    int16_t objID_ = 0;
    bool coreClosed_ = false;  // the core server closed the message (request 12)
    bool coreConfirmed_ = false;
    CollectorDialogue* dialogue_ = nullptr;  // while RunDialogue runs

  private:
    bool Connect();
    void Disconnect();
    void ReadInput();
    void Answer(int cls, uint16_t result, int16_t id);
    void TraceLines();
    void WaitForRequests();
    // One wait of the run's task for the core server's close of the message: what the link holds
    // is taken first, then the task sleeps until the link has input or the close came through the
    // link's task (HandleRequest wakes it). False on a link error that ends the run.
    bool AwaitCore(uint32_t millis);
    int32_t Substate() const;

    // The ids of the account's filed messages (made at the first use).
    CollectedIds& Ids();

    CollectorDecoderFactory factory_;
    std::unique_ptr<CollectedIds> ids_;
    ZPTaskID coreWaiter_{};  // the run's task while it waits in AwaitCore
    CTCPConn* conn_ = nullptr;
    CCmdStrm* strm_ = nullptr;
    uint32_t rcvBuffer_ = 1023;
    bool messageInProgress_ = false;
    bool confirmed_ = false;
    bool destroying_ = false;
    int32_t requestsRunning_ = 0;
    uint16_t sequence_ = 0;
    tResolvedName recipient_{};
    CIMRFCd* decoder_ = nullptr;
    std::string alias_;          // the owner's Internet alias
    bool rewriting_ = false;     // for the message being read: its header is not over yet
    bool inRecipientHeader_ = false;
};
