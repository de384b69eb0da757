// The POP3 client dialogue of an account session, apart from its sockets and the core server: the
// server's bytes go in (a CollectorLineReader frames them into lines), the dialogue answers each
// line with the next command and hands the lines of every retrieved message to its host, which
// files them.
//
// The dialogue of one login: greeting (an APOP timestamp at its end is kept), CAPA, STLS when the
// server offers it, APOP or USER and PASS, STAT, UIDL when CAPA listed it (a message whose id the
// host has as filed already is deleted without being retrieved again), then for each message RETR, the message lines up
// to the lone ".", and DELE once the core server has filed the message (or a mail rule refused
// it); at the end QUIT. Per-login limits make it log out and in again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clients/collector_dialogue.h"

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
    kPOP3Uidl = 29,
    kPOP3Closing = 32,
};

class POP3Dialogue final : public CollectorDialogue {
  public:
    // How many times a run connects again after the server refused APOP or closed the
    // connection while the login was answered.
    static constexpr int kMaxLoginReconnects = 3;

    // settings.port: 110 or 995.
    POP3Dialogue(CollectorDialogueHost* host, const CollectorDialogueSettings& settings);
    ~POP3Dialogue() override;
    POP3Dialogue(const POP3Dialogue&) = delete;
    POP3Dialogue& operator=(const POP3Dialogue&) = delete;

    void Connected() override;
    // The server's bytes, framed into lines by the dialogue's own reader.
    void Input(const char* data, size_t length) override;
    // One line of the server, without its line end.
    void Line(const char* text, size_t length, bool continued = false);
    // A held line without its end is taken first.
    [[nodiscard]] AfterClose Closed() override;
    void TimedOut() override;
    // Taken at once while the dialogue waits for it, else kept for the end of the message.
    void CoreClosed(bool confirmed) override;

    int32_t Substate() const override { return substate_; }
    // The port to connect to next (995 becomes 110 when the TLS client table turns TLS off).
    uint16_t Port() const override { return port_; }
    bool ImplicitTLS() const override { return port_ == 995; }
    bool MessageOpen() const override { return messageOpen_; }
    bool AwaitingCore() const override { return messageOpen_ && ended_; }
    bool WaitsForCore() const override { return substate_ == kPOP3AwaitCore; }
    uint32_t Current() const { return current_; }
    uint32_t Count() const { return count_; }
    uint64_t Bytes() const { return bytes_; }
    // Messages left on the server in this run (not confirmed, or aborted).
    uint32_t KeptRemote() const { return keptTotal_; }
    uint32_t Deleted() const { return deleted_; }
    uint32_t Logins() const { return logins_; }
    const std::string& ApopTimestamp() const { return timestamp_; }
    // The line handler for CollectorLineReader.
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
    void UidlLine(const char* text);
    void FirstMessage();
    // The server's id of message n, empty when it gave none.
    std::string UidOf(uint32_t n) const;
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
    int32_t Send(const char* line, const char* shown = nullptr);
    void SendUser();
    void Status(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    CollectorDialogueHost* host_;
    CollectorDialogueSettings settings_;
    CollectorLineReader reader_;
    uint16_t port_;
    int32_t substate_ = 0;
    std::string timestamp_;
    bool apopFailed_ = false;
    bool stlsOffered_ = false;
    bool uidlOpen_ = false;     // the +OK of UIDL came, its lines follow
    bool uidlRefusalLogged_ = false;  // said once a run, not at every login
    std::vector<std::string> uidls_;  // by message number, this login's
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
