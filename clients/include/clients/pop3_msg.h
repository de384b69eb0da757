// The POP3 account session of the POP3 collector: one external account, collected by a handler task
// of the service dispatcher. The session is a server object on the gateway link's connection (it
// does not log in itself): every message it retrieves is announced there under a transient object
// id and goes line by line into a message decoder of its own, and the core server's requests about
// that message (confirm, close, download, open special) reach the session by that id. A message is
// deleted on the POP3 server only once the core server has confirmed it, or when a mail rule
// refused it; a message that could not be completed, or that the core server closed without
// confirming it, stays there for a later run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clients/collectors.h"
#include "clients/import_accounts.h"
#include "clients/pop3_dialogue.h"
#include "mgp/mgp_conn.h"
#include "mime/inet_msg.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_task.h"

class CIMRFCd;
class CCmdStrm;
class CTCPConn;

// The TLS client table's word on a host: true when TLS is turned off for it (the program installs
// the lookup; without one TLS is never off).
typedef bool (*CollectorNoTLSLookup)(const char* host);
void SetCollectorNoTLSLookup(CollectorNoTLSLookup lookup);

// The sessions alive (each counts itself from its construction to its destruction).
int32_t POP3SessionsAlive();

// Whether a header line is named name: the name ignoring case, blanks and tabs, then ':'.
bool IsHeaderNamed(const char* line, const char* name);
// Two addresses with the same local part (exactly) and the same domain (ignoring case); an address
// without '@' is never the same as another.
bool SameAddress(const char* a, const char* b);
// The offset of local time from UTC (seconds east) as the trace lines write it: sign and at least
// four digits, hours followed by minutes' hundredths of an hour ("+0100", "-0500").
std::string TraceZoneText(int32_t offsetSeconds);

class CPOP3Msg : public CInetSvc, public CMGServObject, private POP3DialogueHost {
  public:
    // conn: the gateway link's connection; the account is copied.
    CPOP3Msg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account);
    ~CPOP3Msg() override;
    CPOP3Msg(const CPOP3Msg&) = delete;
    CPOP3Msg& operator=(const CPOP3Msg&) = delete;

    void Run(ZPTaskID task) override;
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

  private:
    // POP3DialogueHost.
    int32_t SendCommand(const char* line, bool secret) override;
    bool StartTLS() override;
    void Status(const char* text) override;
    void Log(int level, const char* text) override;
    bool Logs(int level) override;
    void LoggedIn() override;
    int32_t OpenMessage(uint32_t number) override;
    void MessageLine(const char* text, size_t length) override;
    POP3Verdict EndMessage() override;
    void DropMessage() override;
    void MessageDone() override;
    void CloseStream() override;

    void Logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void StartRun();
    bool Connect();
    void Disconnect();
    bool LinkReady() const;
    void ReadInput();
    void Answer(int cls, uint16_t result, int16_t id);
    void TraceLines();
    void WaitForRequests();

    CollectorDecoderFactory factory_;
    ImportAccount account_;
    // The collector's settings as the session began.
    uint32_t connectSeconds_ = 180, lineSeconds_ = 180, sessionSeconds_ = 180;
    int32_t ioLimit_ = 25;
    std::unique_ptr<POP3Dialogue> dialogue_;
    POP3LineReader reader_;
    CTCPConn* conn_ = nullptr;
    CCmdStrm* strm_ = nullptr;
    uint64_t taskID_ = 0;
    int32_t state_ = 0;
    bool messageInProgress_ = false;
    bool confirmed_ = false;
    // The core server closed the message (request 12); the run's loop hands it to the dialogue.
    bool coreClosed_ = false;
    bool coreConfirmed_ = false;
    bool destroying_ = false;
    int32_t requestsRunning_ = 0;
    uint16_t sequence_ = 0;
    int16_t objID_ = 0;
    uint32_t messageTime_ = 0;
    tResolvedName recipient_{};
    CIMRFCd* decoder_ = nullptr;
    char peerIP_[64] = {0};
    std::string alias_;          // the owner's Internet alias
    bool rewriting_ = false;     // for the message being read: its header is not over yet
    bool inRecipientHeader_ = false;
};

// The work service's factory: the next POP3 request becomes a session on the gateway link (null
// when there is none, no link or no memory).
CInetSvc* NewPOP3Msg();
