// The POP3 client dialogue of an account session, apart from its sockets and the core server: the
// server's bytes go in (POP3LineReader frames them into lines), the dialogue answers each line
// with the next command and hands the lines of every retrieved message to its host, which files
// them. It links without the task kernel, so that every dialogue can be played against scripted
// server lines.
//
// The dialogue of one login: greeting (an APOP timestamp at its end is kept), CAPA, STLS when the
// server offers it, APOP or USER and PASS, STAT, then for each message RETR, the message lines up
// to the lone ".", and DELE once the core server has filed the message (or a mail rule refused
// it); at the end QUIT. Per-login limits make it log out and in again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Frames a server's bytes into lines: LF ends a line, a CR before it is taken off, any other byte
// (a bare CR, NUL) stays in the line. A line longer than kMaxLine is handed on in pieces of that
// size so that memory stays bounded; nothing is dropped.
class POP3LineReader {
  public:
    static constexpr size_t kMaxLine = size_t(1) << 20;
    // text is NUL-terminated (a NUL inside the line stays and is counted in length); continued:
    // the text continues the line of the previous call (a piece of an overlong line).
    typedef void (*LineProc)(void* target, const char* text, size_t length, bool continued);

    // Hands every whole line in data (with what was held before) to proc.
    void More(const char* data, size_t length, LineProc proc, void* target);
    // The end of input: a held line without its end goes to proc as the last line.
    void Finish(LineProc proc, void* target);
    size_t Held() const { return held_.size(); }
    void Reset() {
        held_.clear();
        continued_ = false;
    }

  private:
    std::string held_;
    bool continued_ = false;  // held_ continues a line of which pieces went out
};

// The verdict of the decoder once a message has ended.
enum class POP3Verdict {
    kFiled,     // handed to the core server, which confirms and closes it (CoreClosed)
    kRejected,  // a mail rule refused the message: it is deleted on the server as well
    kAborted,   // the message could not be completed (memory, decoder, lost store): it stays there
};

// What the dialogue needs of the session that runs it.
class POP3DialogueHost {
  public:
    virtual ~POP3DialogueHost() = default;
    // Sends one command line: 0, or the stream's error code. secret: not to be logged whole.
    virtual int32_t SendCommand(const char* line, bool secret) = 0;
    // Negotiates TLS on the connection after the server's "+OK" to STLS; false when it failed.
    virtual bool StartTLS() = 0;
    virtual void Status(const char* text) = 0;
    // A line of the session's log (server text in it is escaped by the host); Logs tells whether a
    // line of that level would be written, so that message lines are not formatted for nothing.
    virtual void Log(int level, const char* text) = 0;
    virtual bool Logs(int level) { return true; }
    // The login succeeded: the stream's time limit becomes the session's.
    virtual void LoggedIn() = 0;
    // The first line of message number has come: opens the message on the core server and makes
    // its decoder, which gets the trace lines. 0, or the error code.
    virtual int32_t OpenMessage(uint32_t number) = 0;
    // One line of the open message, its transparency dot already removed.
    virtual void MessageLine(const char* text, size_t length) = 0;
    // The lone "." has come: the decoder ends the message.
    virtual POP3Verdict EndMessage() = 0;
    // A message that is not handed to the core server after all (refused, aborted, cut short by
    // the connection's end): its object is closed on the core server and the decoder reset.
    virtual void DropMessage() = 0;
    // The core server closed the message: the decoder is reset for the next one.
    virtual void MessageDone() = 0;
    virtual void CloseStream() = 0;
};

struct POP3DialogueSettings {
    std::string host;      // for the status texts
    std::string userName;  // the account's owner, for the status texts
    std::string uid;
    std::string password;
    uint16_t port = 110;
    // The TLS client table turns TLS off for the host: no CAPA and no STLS, and port 995 is
    // connected with TLS once and then, after a reconnection, as plain port 110.
    bool noTLS = false;
    uint32_t messagesPerLogin = 0;  // 0: no limit
    uint64_t bytesPerLogin = 0;     // 0: no limit
};

// The substates of the dialogue, as the task list shows them.
enum POP3Substate : int32_t {
    kPOP3Greeting = 1,
    kPOP3Capa = 2,
    kPOP3Stls = 3,
    kPOP3Login = 4,
    kPOP3User = 11,
    kPOP3Pass = 12,
    kPOP3Apop = 13,
    kPOP3Stat = 21,
    kPOP3NextMessage = 22,
    kPOP3Retr = 23,
    kPOP3FirstLine = 24,
    kPOP3MessageLines = 25,
    kPOP3AwaitCore = 26,
    kPOP3Dele = 27,
    kPOP3Quit = 28,
    kPOP3Closing = 32,
};

class POP3Dialogue {
  public:
    // How many times a run connects again after the server refused APOP or closed the
    // connection while the login was answered.
    static constexpr int kMaxLoginReconnects = 3;

    enum class AfterClose { kReconnect, kEnd };

    POP3Dialogue(POP3DialogueHost* host, const POP3DialogueSettings& settings);
    ~POP3Dialogue();
    POP3Dialogue(const POP3Dialogue&) = delete;
    POP3Dialogue& operator=(const POP3Dialogue&) = delete;

    // A connection (again) made: waits for the greeting.
    void Connected();
    // One line of the server, without its line end.
    void Line(const char* text, size_t length, bool continued = false);
    // The connection's end: whether the run connects again.
    [[nodiscard]] AfterClose Closed();
    // The stream's time limit passed: it is closed without QUIT.
    void TimedOut();
    // The core server closed the message it was handed; confirmed when it filed it. Taken at once
    // while the dialogue waits for it, else kept for the end of the message.
    void CoreClosed(bool confirmed);

    int32_t Substate() const { return substate_; }
    // The port to connect to next (995 becomes 110 when the TLS client table turns TLS off).
    uint16_t Port() const { return port_; }
    bool ImplicitTLS() const { return port_ == 995; }
    bool MessageOpen() const { return messageOpen_; }
    // The message has ended and waits for the core server's close (CoreClosed).
    bool AwaitingCore() const { return messageOpen_ && ended_; }
    uint32_t Current() const { return current_; }
    uint32_t Count() const { return count_; }
    uint64_t Bytes() const { return bytes_; }
    // Messages left on the server in this run (not confirmed, or aborted).
    uint32_t KeptRemote() const { return keptTotal_; }
    uint32_t Deleted() const { return deleted_; }
    uint32_t Logins() const { return logins_; }
    const std::string& ApopTimestamp() const { return timestamp_; }
    // The line handler for POP3LineReader.
    static void LineProc(void* dialogue, const char* text, size_t length, bool continued);

  private:
    void Greeting(const char* text, size_t length);
    void CapaLine(const char* text);
    void StlsAnswer(const char* text);
    void Login();
    void UserAnswer(const char* text);
    void ApopAnswer(const char* text);
    void PassAnswer(const char* text);
    void StatAnswer(const char* text);
    void NextMessage();
    void RetrAnswer(const char* text);
    void MessageText(const char* text, size_t length, bool continued);
    void EndOfMessage();
    void Settle(bool confirmed);
    void SendDele(unsigned long n);
    void KeepMessage();
    void DeleAnswer(const char* text);
    void AfterMessage();
    void QuitAnswer(const char* text);
    void Failure(const char* text);
    void Error(int32_t code);
    void Quit();
    int32_t Send(const char* line, bool secret = false);
    void SendUser();
    void Status(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    POP3DialogueHost* host_;
    POP3DialogueSettings settings_;
    uint16_t port_;
    int32_t substate_ = 0;
    std::string timestamp_;
    bool apopFailed_ = false;
    bool stlsOffered_ = false;
    bool relogin_ = false;
    bool loginClosed_ = false;  // the USER after a refused APOP could not be sent
    bool quitAnswered_ = false;
    bool messageOpen_ = false;
    bool ended_ = false;  // the open message has had its final dot
    bool coreClosedEarly_ = false;
    bool coreConfirmedEarly_ = false;
    int loginReconnects_ = 0;
    int32_t openError_ = 0;  // the open of the current message failed: its lines are passed over
    uint32_t count_ = 0;
    uint32_t current_ = 0;
    uint32_t inLogin_ = 0;      // messages handled in this login
    uint32_t keptLogin_ = 0;    // of them left on the server
    uint32_t keptTotal_ = 0;
    uint32_t skip_ = 0;         // messages at the front of the mailbox left there by earlier logins
    uint32_t deleted_ = 0;
    uint32_t logins_ = 0;
    uint64_t bytes_ = 0;
    uint64_t loginBytes_ = 0;  // message bytes of this login
};
