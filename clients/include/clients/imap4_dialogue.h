// The IMAP client dialogue of an account session (RFC 3501 with STARTTLS, AUTHENTICATE CRAM-MD5
// and ID), apart from its sockets and the core server: the server's bytes go in (an
// IMAPResponseReader frames them into response lines and literals), the dialogue answers with the
// next command and hands the lines of every fetched message to its host, which files them.
//
// The dialogue of one login: greeting, CAPABILITY unless the greeting told them, STARTTLS when the
// server offers it (a refused or failed upgrade ends the session: no password goes in clear after
// it), LOGIN or AUTHENTICATE CRAM-MD5, ID when offered, SELECT, UID SEARCH, then for each UID
// UID FETCH of BODY.PEEK[] (the message is its literal, read as exactly the bytes it announces)
// and, once the core server has filed it or a mail rule refused it, UID STORE of \Deleted (with
// deleteAfterImport) or \Seen; EXPUNGE after deletions, LOGOUT. A message that is not filed stays
// on the server as it was, unseen. Per-login limits make the dialogue log out and in again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "clients/collector_dialogue.h"

// Capability bits.
enum : uint32_t {
    kIMAPCapRev1 = 0x01,
    kIMAPCapLoginDisabled = 0x02,
    kIMAPCapAuthPlain = 0x04,
    kIMAPCapCramMD5 = 0x08,
    kIMAPCapStartTLS = 0x10,
    kIMAPCapID = 0x20,
};

// ORs the bits of the capability names among the blank-separated words of text into *bits.
void ParseIMAPCapabilities(const char* text, size_t length, uint32_t* bits);
// Splits a response line in place at its first two blanks into tag, status word and the rest
// (null without a second blank); false without a blank.
bool SplitIMAPResponse(char* line, char** tag, char** status, char** rest);
// Appends text as an IMAP string: quoted, with '"' and '\' escaped, when every byte may stand in a
// quoted string; else as a literal: its announcement "{n}" ends the current segment of the
// command and the text begins the next one (each segment is sent as a line, the next one after
// the server's "+").
void AppendIMAPString(std::vector<std::string>* segments, const std::string& text);

// Frames an IMAP server's bytes into response lines and the literals inside them. A response
// line ends with LF (a CR before it is taken off); one that ends in "{n}" (or "{n+}") announces
// a literal of exactly n bytes, whatever they hold, after which the response goes on with a line
// of its own. A line longer than kMaxLine is cut there (the rest dropped), but its announcement
// of a literal at its end is still seen.
class IMAPResponseReader {
  public:
    static constexpr size_t kMaxLine = size_t(1) << 20;

    class Events {
      public:
        virtual ~Events() = default;
        // A response line without its end; continues: it goes on with a response whose literal
        // ended; cut: bytes beyond kMaxLine were dropped; literal: the size it announces, or -1.
        virtual void ResponseLine(const char* text, size_t length, bool continues, bool cut, int64_t literal) = 0;
        virtual void LiteralData(const char* data, size_t length) = 0;
        virtual void LiteralEnd() = 0;
    };

    void More(const char* data, size_t length, Events* events);
    // Drops what the current More still holds and ends it after the event being handled (the
    // bytes that came in clear after a server agreed to STARTTLS).
    void Discard() { discard_ = true; }
    bool InLiteral() const { return inLiteral_; }
    uint64_t LiteralLeft() const { return left_; }
    void Reset();

  private:
    void Append(const char* data, size_t length);
    void EndLine(Events* events);

    std::string line_;
    bool discard_ = false;
    bool cut_ = false;
    std::string tail_;  // the last bytes of a cut line, where an announcement would stand
    bool inLiteral_ = false;
    bool continues_ = false;  // the next line goes on with a response
    uint64_t left_ = 0;
};

// The substates of the dialogue, as the task list shows them.
enum IMAP4Substate : int32_t {
    kIMAPGreeting = 1,
    kIMAPCapability = 2,
    kIMAPCapabilityTLS = 3,
    kIMAPStartTLS = 4,
    kIMAPLogin = 5,
    kIMAPLoginAnswer = 6,
    kIMAPChallenge = 7,
    kIMAPAuthAnswer = 8,
    kIMAPLoggedIn = 10,
    kIMAPIDAnswer = 11,
    kIMAPSelect = 20,
    kIMAPSelectAnswer = 21,
    kIMAPSearchAnswer = 30,
    kIMAPNextMessage = 31,
    kIMAPFetchAnswer = 32,
    kIMAPMessageLines = 34,
    kIMAPAwaitCore = 35,
    kIMAPDelivered = 36,
    kIMAPStoreAnswer = 37,
    kIMAPExpunge = 40,
    kIMAPExpungeAnswer = 41,
    kIMAPLeaving = 42,
    kIMAPLogoutAnswer = 43,
    kIMAPClosing = 91,
};

class IMAP4Dialogue final : public CollectorDialogue, private IMAPResponseReader::Events {
  public:
    // settings.port: 143 or 993; settings.mailbox: the folder to select.
    IMAP4Dialogue(CollectorDialogueHost* host, const CollectorDialogueSettings& settings);
    ~IMAP4Dialogue() override;
    IMAP4Dialogue(const IMAP4Dialogue&) = delete;
    IMAP4Dialogue& operator=(const IMAP4Dialogue&) = delete;

    void Connected() override;
    void Input(const char* data, size_t length) override;
    [[nodiscard]] AfterClose Closed() override;
    void TimedOut() override;
    void CoreClosed(bool confirmed) override;

    int32_t Substate() const override { return substate_; }
    // 993 becomes 143 once the TLS client table turned TLS off.
    uint16_t Port() const override { return port_; }
    bool ImplicitTLS() const override { return port_ == 993; }
    bool MessageOpen() const override { return messageOpen_; }
    bool AwaitingCore() const override { return messageOpen_ && ended_; }
    bool WaitsForCore() const override { return substate_ == kIMAPAwaitCore && AwaitingCore() && !fetching_; }

    uint32_t Capabilities() const { return caps_; }
    // The UID of the message fetched last.
    uint32_t CurrentUID() const { return uid_; }
    // Message bytes of the whole run (line lengths plus 2 for each line end).
    uint64_t Bytes() const { return bytes_; }
    // Messages marked deleted on the server, and messages left there as they were, in this run.
    uint32_t Deleted() const { return deleted_; }
    uint32_t KeptRemote() const { return kept_; }
    uint32_t Logins() const { return logins_; }

  private:
    // What becomes of the message just received once its FETCH has completed.
    enum class After { kNothing, kAwaitCore, kMark, kKeep };

    // IMAPResponseReader::Events.
    void ResponseLine(const char* text, size_t length, bool continues, bool cut, int64_t literal) override;
    void LiteralData(const char* data, size_t length) override;
    void LiteralEnd() override;

    void Handle(char* line, bool cut);
    void Greeting(char* status, char* rest);
    void CapabilityAnswer(char* tag, char* status, char* rest);
    void StartTLSAnswer(bool ok, const char* status);
    void Login();
    void SendIMAPLogin();
    void LoginAnswer(char* tag, char* status, char* rest);
    void Challenge(char* line);
    void AuthAnswer(char* tag, char* status, char* rest);
    void SelectAnswer(char* tag, char* status, char* rest);
    void SearchAnswer(char* tag, char* status, char* rest, bool cut);
    void FetchLine(const char* text, size_t length, bool continues, int64_t literal);
    void FetchDone(char* status);
    void EndOfResponse();
    void Settle();
    // The id an account keeps of a filed message: "UIDVALIDITY.UID" (empty without UIDVALIDITY).
    std::string FiledID(uint32_t uid) const;
    void StoreAnswer(char* tag, char* status, char* rest);
    void LogoutAnswer(char* tag, char* status, char* rest);
    void Advance();
    void NextMessage();
    void KeepMessage();
    void AfterMessage();
    void Failure(const char* tag, const char* status, const char* rest);
    void Error(int32_t code);
    void Leave();
    bool Tagged(const char* tag) const;
    bool Foreign(const char* tag) const;
    void CodeCapabilities(const char* rest);
    void WipeSegments();
    // The next tag and the command's first segment (its arguments follow).
    void BeginCommand(const char* command);
    int32_t SendIMAPCommand(const char* command, const char* arguments = nullptr);
    int32_t SendSegments(const char* shown);
    void Status(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static void MessageLineProc(void* dialogue, const char* text, size_t length, bool continued);

    CollectorDialogueHost* host_;
    CollectorDialogueSettings settings_;
    IMAPResponseReader reader_;
    CollectorLineReader lines_;  // the lines of the message literal
    uint16_t port_;
    int32_t substate_ = 0;
    uint32_t tagCounter_ = 0;
    char tag_[16] = {0};
    uint32_t caps_ = 0;
    bool capsKnown_ = false;
    bool secure_ = false;       // TLS was negotiated on this connection (or it began with TLS)
    bool cramFailed_ = false;
    std::vector<std::string> segments_;  // the parts of a command with literals not yet sent
    size_t nextSegment_ = 0;
    uint32_t unseen_ = 0;
    uint32_t uidValidity_ = 0;  // the folder's, from SELECT; 0: not told, no ids are kept
    std::vector<uint32_t> uids_;
    size_t index_ = 0;          // of the message being fetched, from 1
    uint32_t uid_ = 0;
    std::unordered_set<uint32_t> keptUIDs_;  // left on the server in this run: not fetched again
    // The FETCH command and the response being read.
    bool fetching_ = false;     // the UID FETCH has not had its tagged answer yet
    bool responseIsMessage_ = false;  // the response being read brings the message
    bool messageLiteral_ = false;  // the literal being read is the message
    bool gotMessage_ = false;   // the current FETCH has brought its message
    int64_t responseUID_ = -1;  // the UID the response names
    bool messageOpen_ = false;
    bool ended_ = false;        // the open message is complete and went to the decoder
    int32_t openError_ = 0;
    After after_ = After::kNothing;
    bool coreClosedEarly_ = false, coreConfirmedEarly_ = false;
    bool marking_ = false;      // the STORE being answered sets \Deleted
    bool expungeNeeded_ = false;
    bool relogin_ = false;
    uint32_t inLogin_ = 0;
    uint64_t loginBytes_ = 0;
    uint64_t bytes_ = 0;
    uint32_t deleted_ = 0, kept_ = 0, logins_ = 0;
};
