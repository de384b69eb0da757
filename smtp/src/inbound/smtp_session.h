// The inbound SMTP session of one accepted connection (relay 'SCon', submission 'SSub' and
// implicit TLS 'SSec'): its states, its command table with the gates each command passes, and the
// session class. Internal to smtp/: the session's sources and its unit tests include it; the rest
// of the program creates sessions through NewSMTPCon (smtp/smtp_con.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "mime/imrfcd.h"
#include "mime/name_trans.h"
#include "smtp/smtp_con.h"
#include "smtp/smtp_login.h"
#include "smtp/smtp_rly.h"
#include "smtp/smtp_srv_data.h"
#include "smtp/xmgp_frame.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "svc/session_tls.h"
#include "zp/zp_clock.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_symbols.h"
#include "zp/zp_types.h"

// Where the session is. The numbers are the ones the task list shows beside the status text.
enum class SMTPState : int32_t {
    kNone = 0,             // not greeted yet, or cleaning up
    kAwaitHelo = 1,        // greeted: waiting for EHLO or HELO (again after STARTTLS)
    kAwaitMail = 2,        // waiting for MAIL FROM
    kAwaitRcpt = 3,        // MAIL taken: waiting for the first RCPT TO
    kAwaitData = 4,        // recipients taken: more RCPT TO, or DATA
    kData = 5,             // receiving the message (DATA lines or MGP frames)
    kAwaitConfirm = 6,     // the message is whole: waiting for the core server's confirmation
    kMessageDone = 7,      // the message was answered: the next transaction starts afresh
    kAuthCramMD5 = 8,      // AUTH CRAM-MD5: waiting for the response to the challenge
    kAuthLoginUser = 9,    // AUTH LOGIN: waiting for the user name
    kAuthLoginPassword = 10,  // AUTH LOGIN: waiting for the password
    kAuthPlain = 12,       // AUTH PLAIN: waiting for the response after "334 "
    kClosing = 99,         // the stream is closing: nothing more is read as a command
};

// The loop's own phase: whether the session serves its client or ends.
enum class SMTPPhase : int32_t {
    kStarting = 0,
    kServing = 1,
    kEnding = 99,
};

// The bit of a state in a command's set of allowed states (0 for kClosing, which has none).
constexpr uint32_t SMTPStateBit(SMTPState s) { return uint32_t(s) < 32 ? 1u << uint32_t(s) : 0; }

class CSMTPCon;

// One row of the command table: the verb and how it is matched, the gates a command passes
// before its handler runs (in the order the dispatcher checks them, see CSMTPCon::Admit), the
// replies of the gates that depend on the command, and the handler.
struct SMTPCommand {
    enum Match : uint8_t {
        kPrefix,     // the line starts with the verb, in any case ("MAIL " takes "mail from:")
        kWholeLine,  // the line is the verb and nothing else, in this case
    };
    enum Gate : uint32_t {
        // Offered only when AUTH is (some mechanism switched on): else an unknown command.
        kOffersAuth = 1u << 0,
        // Known only to trusted addresses and authenticated clients: else an unknown command.
        kTrustedOnly = 1u << 1,
        // Refused once the client has authenticated (reply: late).
        kUntilAuthenticated = 1u << 2,
        // Needs EHLO/HELO first where the configuration requires it: refused while the session
        // still waits for the greeting.
        kNeedsHelo = 1u << 3,
        // The same by the client's name: refused while no HELO name is known.
        kNeedsHeloName = 1u << 4,
        // Needs a transaction (MAIL FROM taken; reply: needsMail).
        kNeedsMail = 1u << 5,
        // Needs a recipient (RCPT TO taken). The refusal counts against the invalid-command
        // budget only when no recipient was refused before.
        kNeedsRcpt = 1u << 6,
        // Refused in clear where STARTTLS is required first.
        kNeedsTLS = 1u << 7,
        // Refused on the submission port until the client has authenticated.
        kNeedsAuthOnSubmission = 1u << 8,
        // A refusal by a gate counts as the message's last SMTP error (what the decoder reports).
        kRecordsError = 1u << 9,
    };
    const char* verb;
    Match match;
    uint32_t gates;
    // The states in which the command is in order (SMTPStateBit); 0: any state. A state past them
    // is refused with `late`.
    uint32_t allowedStates;
    // The refusal while a transaction is missing (kNeedsMail), and the one for a state past the
    // allowed ones. `late` may hold one "%s" for the verb as the client's word (upper case) or one
    // "%.900s" for the whole line (lateShowsLine).
    const char* needsMail;
    const char* late;
    bool lateShowsLine;
    void (CSMTPCon::*handler)(const char* line);
};

class CSMTPConLink;

class CSMTPCon : public CInetSvc {
  public:
    // The kinds of listener a session serves.
    enum Kind { kKindPlain, kKindSubmission, kKindImplicit };
    static constexpr size_t kLineBuffer = 8192;
    static constexpr size_t kReplyMax = 1023;
    static constexpr int32_t kInvalidBudget = 10;

    CSMTPCon();
    ~CSMTPCon() override;
    void Run(ZPTaskID task) override;
    // The core server's requests about the uploaded message.
    void HandleRequest(int cls, uint8_t* record);
    // The session's part of a crash report.
    void CrashDiagnostics(ZPOutputFn out);

    // The command table the dispatcher works from, in the order the verbs are tried.
    static std::span<const SMTPCommand> Commands();
    // The row of the command table that a command line names, or null (an unknown command).
    // Rows whose visibility gate does not pass (kOffersAuth) are skipped.
    const SMTPCommand* Find(const char* line) const;
    // Runs the gates of the line's command: the row to run its handler, or null when the command
    // was refused (the refusal is sent, the budget spent) or is unknown.
    const SMTPCommand* Admit(const char* line);
    // Admits the line and runs its command.
    void Dispatch(const char* line);

    SMTPState State() const { return state_; }

  protected:
    // Where the replies go: the connection's stream. Unit tests take them instead.
    virtual ZPErr SendLine(const char* text, size_t length);

    // What the gates read, set as the session's configuration and conversation would.
    Kind kind_ = kKindPlain;
    SMTPState state_ = SMTPState::kNone;
    SMTPPhase phase_ = SMTPPhase::kStarting;
    int16_t heloRequired_ = 0;
    int16_t tlsMode_ = 0;  // 0 none, 1 required before mail, 2 offered
    bool tlsActive_ = false;
    uint16_t authMask_ = 6;
    bool authenticated_ = false;
    bool addressTrusted_ = false;
    std::string heloName_;
    std::string host_;
    std::string peer_;
    int32_t budget_ = kInvalidBudget;
    int32_t lastReplyCode_ = 0;
    std::unique_ptr<CIMRFCd> decoder_;

    // One pass of the loop while the session serves its client.
    void Serve();
    // The wait for the core server's confirmation of the uploaded message (pipelining).
    void AwaitConfirmation();
    // What that wait and the core server's requests about the message read.
    ZPTaskID task_{};
    ZPTimeout watchdog_{};
    int16_t transientId_ = -1;
    bool announced_ = false, confirmed_ = false, dataEnded_ = false;

  private:
    // ---- the gates ----
    // Sends a gate's refusal with its budget and error bookkeeping; false always (refused).
    bool RefuseAtGate(const SMTPCommand& row, int32_t code, bool spend, const char* text, const char* arg);
    // Whether the session is past the states in which the row's command is in order.
    bool PastAllowed(const SMTPCommand& row) const;

    // ---- the simple commands ----
    void Noop(const char* line);
    void Help(const char* line);
    void Quit(const char* line);
    void Rset(const char* line);
    void NotDone(const char* line);

    // ---- the session's run ----
    // The configuration of the listener's kind and the mail form; false when the session cannot
    // start (implicit TLS without a certificate).
    bool Configure();
    // The stream over the connection, and the implicit-TLS handshake: false when it failed.
    bool OpenStream();
    // The refusals before the greeting, then the greeting.
    void Greet();
    // The stop of the server or the loss of the core server: false when the loop ends now.
    bool CheckService();
    void ServeEvent(int event);
    // The end: an announced message withdrawn, the link and the relay copy let go.
    void AbortAnnounced();
    void Finish();

    // ---- the mail transaction ----
    void MailFrom(const char* line);
    void RcptTo(const char* line);
    void Data(const char* line);
    // The transfer of a message in the product's own frames ("MGP"), from trusted addresses and
    // authenticated clients only.
    void Mgp(const char* line);
    // Takes what came of the message data: false when nothing was there to take.
    bool ReadData();
    // The same for a transfer in frames: whole frames go to the decoder.
    bool ReadFrames();
    // One whole frame: decoded and handed to the decoder; its end of data ends the message.
    void TakeFrame();
    // A frame head that is not the product's (or too long): the transfer and the session end.
    void RefuseFrames(XMGPFrameReader::Status why);
    void XMGPPacketLog(int cls, const uint8_t* payload, const char* label);
    static void DataLine(void* self, const char* text, size_t length);
    void TakeDataLine(const char* text, size_t length);
    void EndOfData();
    bool AnnounceMessage();
    void TraceLines();
    void ToDecoderAndRelay(const char* text, bool decoderOnly = false);
    void ResetTransaction();
    void ReleaseRelay();
    // The message being received (DATA) is given up: nothing of it is stored or relayed.
    void AbandonMessage();
    // The rules' blacklist and strike verdicts: true when the transaction was ended for them.
    void SettleVerdicts();
    bool BlacklistOrStrikeEnds();
    void TakeLogLevel();
    bool SenderChecks();
    void AnswerRequest(int cls, uint16_t result, int16_t id);
    void DetachLink();
    // An event record for the core server: the client's HELO name and address, the mail address
    // concerned (if any), the kind and its detail.
    void RaiseEvent(const char* address, const char* kind, const char* detail = nullptr);

    // Sends one reply line; false when it could not be sent (the stream is then closing).
    bool Reply(const char* format, ...) ZP_PRINTF(2, 3);
    void CloseStream();
    void SetState(SMTPState state, const char* status);
    // Uses one unit of the invalid-command budget; true when it ran out and the session closes.
    bool SpendBudget();
    // Reads and handles one command line: false when no whole line was there yet (the caller
    // then sleeps until more comes), true when a line was taken or the stream has ended.
    bool ReadCommand();
    bool InAuthExchange() const;
    void Ehlo(const char* line);
    void TransactionEnd(bool repeatedEhlo);
    void StartTLS(const char* line);
    // Whether the client answers STARTTLS's 220 with the start of a TLS handshake (and not
    // with clear text); waits for its first byte within the handshake limit.
    // After the STARTTLS step: true when TLS is on, else the failure is dealt with.
    bool EndStartTLS(const SessionTLSOutcome& out);
    void Vrfy(const char* line);
    void AddressChecks();
    // The client's reverse names: the HELO name stays when one of them matches it, else it is
    // replaced by the first (or by the address). False when no lookup could be made (the
    // session then ends with 421); *named tells whether the address had a name.
    bool ReverseName(bool* named);
    // The checks of the client at MAIL FROM: false when the session was refused.
    bool MailClientChecks();
    bool TLSRequiredFirst() const { return tlsMode_ == 1 && !tlsActive_; }
    void EhloExtensions();
    void Refuse421(int32_t reason);
    // The same while the core server is out of reach: nothing can be taken until it is back.
    void RefuseStoreDown(int32_t reason);
    void Auth(const char* line);
    void AuthContinue(const char* line);
    // Replies to a login check's result. The initial response of AUTH PLAIN knows no syntax
    // reply: anything but 235 and 535 takes the unknown-error form.
    void AuthResult(int32_t code, bool plainInitial = false);
    bool NewLogin();

    bool counted_ = false;
    bool entered_ = false;
    std::unique_ptr<CCmdStrm> stream_;
    CSerTCP* plainDriver_ = nullptr;

    int32_t commandTimeout_ = 180, dataTimeout_ = 600, connectTimeout_ = 300;
    int16_t reverseRequired_ = 0;
    std::string certName_;
    int32_t recipients_ = 0;  // accepted in the current transaction

    ZPIPAddr peerAddr_{};
    char commandWord_[5] = {0};
    bool nameInSpamList_ = false, addressInSpamList_ = false, nameTrusted_ = false;
    bool reverseLookup_ = false;
    bool rblLookup_ = false, rblWarnOnly_ = false, rblListed_ = false;
    std::string rblText_;
    bool closing_ = false;
    bool mayRelay_ = false;
    std::unique_ptr<CSMTPUserLogin> login_;
    // The session's refused credentials (one password tried by several mechanisms counts once)
    // and its count and log lines of failed logins.
    CLoginAttempts attempts_;
    CLoginTally tally_{"SMTP", ""};
    char line_[kLineBuffer + 2] = {0};

    // ---- the mail transaction ----
    bool everGreeted_ = false;
    bool ending_ = false;
    int16_t relayRefused_ = 0;
    std::string sender_;
    bool localRecipients_ = false;
    std::string firstRecipient_;
    CSMTPRly* relay_ = nullptr;
    CSMTPConLink* link_ = nullptr;
    bool linkUser_ = false;
    uint16_t requestNumber_ = 0;
    bool inBody_ = false, subjectContinues_ = false;
    uint32_t messageTime_ = 0;
    uint32_t messageNumber_ = 0;
    int32_t requestsRunning_ = 0;
    CSMTPDataLines data_{&CSMTPCon::DataLine, this};
    bool xmgp_ = false;  // the transfer comes in frames
    XMGPFrameReader frames_;
    std::string messageText_;
    tResolvedName resolved_{};
};
