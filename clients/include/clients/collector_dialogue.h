// What the client dialogues of the mail collectors' account sessions (POP3, IMAP) share, apart
// from their sockets and the core server: the line reader that frames a server's bytes, the
// decoder's verdict on a message, the host through which a dialogue sends commands and files
// messages, and the dialogue as the session's run loop drives it. A dialogue links without the
// task kernel, so that it can be played against scripted server bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Frames bytes into lines: LF ends a line, a CR before it is taken off, any other byte (a bare CR,
// NUL) stays in the line. A line longer than kMaxLine is handed on in pieces of that size so that
// memory stays bounded; nothing is dropped.
class CollectorLineReader {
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
enum class CollectorVerdict {
    kFiled,     // handed to the core server, which confirms and closes it (CoreClosed)
    kRejected,  // a mail rule refused the message: it is removed from the server as well
    kAborted,   // the message could not be completed (memory, decoder, lost store): it stays there
};

// What a dialogue needs of the session that runs it.
class CollectorDialogueHost {
  public:
    virtual ~CollectorDialogueHost() = default;
    // Sends one command line: 0, or the stream's error code. shown: what the log shows in place
    // of a line that holds a secret (null: the line itself).
    virtual int32_t SendCommand(const char* line, const char* shown) = 0;
    // Negotiates TLS on the connection after the server agreed to the upgrade; false when it failed.
    virtual bool StartTLS() = 0;
    virtual void Status(const char* text) = 0;
    // A line of the session's log (server text in it is escaped by the host); Logs tells whether a
    // line of that level would be written, so that message lines are not formatted for nothing.
    virtual void Log(int level, const char* text) = 0;
    virtual bool Logs(int level) { return true; }
    // The login succeeded: the stream's time limit becomes the session's.
    virtual void LoggedIn() = 0;
    // The first data of message number have come: opens the message on the core server and makes
    // its decoder, which gets the trace lines. 0, or the error code.
    virtual int32_t OpenMessage(uint32_t number) = 0;
    // One line of the open message, as the message holds it.
    virtual void MessageLine(const char* text, size_t length) = 0;
    // The message is complete: the decoder ends it.
    virtual CollectorVerdict EndMessage() = 0;
    // A message that is not handed to the core server after all (refused, aborted, cut short by
    // the connection's end): its object is closed on the core server and the decoder reset.
    virtual void DropMessage() = 0;
    // The core server closed the message: the decoder is reset for the next one.
    virtual void MessageDone() = 0;
    virtual void CloseStream() = 0;
    // The account's messages filed by earlier runs, by the server's id of each (a POP3 UIDL, an
    // IMAP "UIDVALIDITY.UID"): whether that one was filed; that one is filed now; the server lists
    // these (every message the run may take), the ids of any others are forgotten.
    virtual bool Collected(const std::string& id) { return false; }
    virtual void NoteCollected(const std::string& id) {}
    virtual void KeepCollected(const std::vector<std::string>& listed) {}
};

// The account as a dialogue uses it.
struct CollectorDialogueSettings {
    std::string host;      // for the status texts
    std::string userName;  // the account's owner, for the status texts
    std::string uid;
    std::string password;
    uint16_t port = 0;
    // The TLS client table turns TLS off for the host: no upgrade, and the implicit-TLS port is
    // connected with TLS once and then, after a reconnection, as the plain port.
    bool noTLS = false;
    uint32_t messagesPerLogin = 0;  // 0: no limit
    uint64_t bytesPerLogin = 0;     // 0: no limit
    // IMAP: the folder to collect, and whether collected messages are removed from it.
    std::string mailbox = "INBOX";
    bool deleteAfterImport = false;

    ~CollectorDialogueSettings();
};

// A client dialogue as the session's run loop drives it.
class CollectorDialogue {
  public:
    enum class AfterClose { kReconnect, kEnd };

    virtual ~CollectorDialogue() = default;
    // A connection (again) made: waits for the greeting.
    virtual void Connected() = 0;
    // Bytes of the server, as they came.
    virtual void Input(const char* data, size_t length) = 0;
    // The connection's end: what it still held has been given; whether the run connects again.
    [[nodiscard]] virtual AfterClose Closed() = 0;
    // The stream's time limit passed: it is closed without a farewell.
    virtual void TimedOut() = 0;
    // The core server closed the message it was handed; confirmed when it filed it.
    virtual void CoreClosed(bool confirmed) = 0;

    virtual int32_t Substate() const = 0;
    // The port to connect to next, and whether TLS starts with the connection.
    virtual uint16_t Port() const = 0;
    virtual bool ImplicitTLS() const = 0;
    virtual bool MessageOpen() const = 0;
    // The open message has ended and waits for the core server's close (CoreClosed).
    virtual bool AwaitingCore() const = 0;
    // Nothing happens until the core server's close: the run loop looks again soon.
    virtual bool WaitsForCore() const = 0;
};
