// The TCP front of the core-server stand-in: a listening session of the MGP session API on a
// loopback address. One thread runs an epoll loop over the listener and every accepted session
// (MGPAccept); each connection's CoreSession works on the shared store. A connection costs no
// CPU while it is quiet, and sends never block the loop: a reply the link cannot take now waits
// in the connection's own queue, and that connection's input waits until the queue has drained.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "coresrv/core_crypto.h"
#include "coresrv/core_session.h"
#include "coresrv/core_store.h"
#include "mgp/mgp_api.h"

class CoreServer {
public:
    CoreServer(CoreStore* store, const CoreConfig& config);
    ~CoreServer();
    CoreServer(const CoreServer&) = delete;
    CoreServer& operator=(const CoreServer&) = delete;

    // Listens (port 0 picks a free port). Only loopback addresses are accepted.
    bool Listen(const std::string& address, uint16_t port, std::string* error);
    uint16_t Port() const { return fPort; }
    void Start();  // the event loop on its own thread
    void Run();    // the event loop on the calling thread, until Stop
    void Stop();   // from any thread; joins the loop started by Start
    int ActiveConnections() const { return fActive.load(); }
    // The test control interface: a local (Unix) socket at path taking one command a line and
    // answering "ok ..." or "error ..." (see README). Call before Start.
    bool ListenControl(const std::string& path, std::string* error);
    // Monitor packets received from gateway accounts.
    int64_t MonitorPackets() const { return fMonitorPackets.load(); }
    // Opens of store objects answered (or refused as told) since the start.
    int64_t Opens() const { return fOpens.load(); }
    // Times the loop woke with no event (for a time limit, or to look again).
    int64_t TimedWakes() const { return fTimedWakes.load(); }
    // Connections that have not logged in yet.
    int WaitingForLogin() const { return fWaiting.load(); }

    // Room for a gateway with the seed's 1,000 sessions, each on a connection of its own, and more.
    static constexpr int kMaxConnections = 3000;
    static constexpr int kSendTimeoutSeconds = 30;

private:
    struct Connection;
    using Clock = std::chrono::steady_clock;

    void Accept();
    void Admit(MGPHandle h);
    void Evict(const std::string& address);
    void Readable(Connection* c);
    bool Handle(Connection* c, int cls, int replyForm, const tMGPMsg& rec, int length, ZPErr e);
    void Flush(Connection* c);
    void HoldOutput(Connection* c, bool hold);
    // The end of a turn: the output held for it goes out (fHeldForTurn).
    void ReleaseTurnHolds();
    // False when the link refused the message (the session has failed) or the connection closes.
    bool Send(Connection* c, int cls, const tMGPMsg& rec, int given, bool replyForm);
    // While a turn runs, what it sends waits for its changes to be stored (fCommitHolders).
    struct HeldOutput;
    bool HoldForCommit(Connection* c, HeldOutput&& item);
    void EndCommitHolds(Connection* turning, bool kept, const std::string& why);
    void Finish(Connection* c);
    void PollClosing(Connection* c, Clock::time_point now);
    void Watch(Connection* c);
    void Sweep(Clock::time_point now);
    // Entries of the outbound queue whose requeue delay has ended are listed again: the gateway's
    // queue is told, as of any change, so that it delivers them.
    // upTo 0 is now; gives how many ended.
    size_t EndHolds(uint32_t upTo = 0);
    // The next moment one of the connection's time limits may need the sweep.
    Clock::time_point DueOf(const Connection* c, Clock::time_point now) const;
    void ArmSweep(const Connection* c);
    void Destroy(int fd);
    void CountLogin(Connection* c);
    // entries false: only the object's own row changed, not what it holds.
    void Changed(int64_t storeId, bool entries = true);
    void RowChanged(int64_t storeId) { Changed(storeId, false); }
    // Tells every open connection something (a change notice, a chat line); during a turn the
    // others only once its changes are stored (fToldAtCommit).
    void Tell(std::function<void(Connection*)> tell);
    // A change notice of the folder to each connection of the user: a message was filed there.
    void Delivered(const std::string& user, int64_t folder);
    void ControlReadable(int fd);
    std::string Execute(const std::string& line);
    // Shared by the control commands: the rest of a line, and a log line of the interface.
    static std::string ControlRest(std::istream& in);
    void ControlLog(const std::string& text);
    // The control commands of the web server's logins and its access log (core_server_web.cpp);
    // false when the command is none of them.
    bool ExecuteWeb(const std::string& cmd, std::istream& in, std::string* answer);
    std::vector<std::string> OnlineUsers(int64_t storeId);
    // The control commands of instant messaging (core_server_im.cpp): "im", "presence", "person";
    // false when the command is none of them.
    bool ExecuteIM(const std::string& cmd, std::istream& in, std::string* answer);
    // The other groups of control commands (core_server.cpp): the answer, or none when the command
    // is not one of theirs.
    std::optional<std::string> ExecuteStore(const std::string& cmd, std::istream& in);
    std::optional<std::string> ExecuteMail(const std::string& cmd, std::istream& in);
    std::optional<std::string> ExecuteLink(const std::string& cmd, std::istream& in);
    std::optional<std::string> ExecuteFaults(const std::string& cmd, std::istream& in);
    std::vector<CoreSession*> SessionsOf(const std::string& user);
    size_t SendDirectoryLine(const std::string& line);
    // The control commands of the collectors (core_server_collect.cpp): "extmail-host",
    // "feeds", "filed"; of push (core_server_push.cpp): "push".
    std::optional<std::string> ExecuteCollect(const std::string& cmd, std::istream& in);
    std::optional<std::string> ExecutePush(const std::string& cmd, std::istream& in);
    int64_t fPostedMessages = 0;  // instant messages posted by the control
    // The control commands of files and their fields (core_server_files.cpp): "fail-next" and
    // "davfields"; false when the command is none of them.
    bool ExecuteFiles(const std::string& cmd, std::istream& in, std::string* answer);
    // The code armed for the next request of that class (16 copy, 15 move, 10 upload, 9 a write of
    // an entry's client field), taken once; 0 when none.
    uint16_t TakeNextFault(int cls);
    std::map<int, uint16_t> fNextFaults;
    // The session of a connection that is still open, else null.
    static CoreSession* ConnectionSession(Connection* c);
    // Calls each for every logged-in connection of the user; how many it took (each returns false
    // for one it passed over).
    int EachSessionOf(const std::string& user, const std::function<bool(CoreSession*, Connection*)>& each);

    CoreStore* fStore;
    CoreConfig fConfig;
    CoreRSAKey fKey;
    MGPHandle fListener = nullptr;
    int fListenFd = -1;
    bool fListenPaused = false;  // accepting failed: the listener waits for the next sweep
    // When the sweep is next due: the earliest time limit of any connection, within
    // kLongestSweepGap; a quiet server sleeps until then.
    Clock::time_point fNextSweep{};
    static constexpr int kLongestSweepGap = 60;
    uint16_t fPort = 0;
    int fEpoll = -1;
    // While the loop's connections take their turns: connections whose output waits for the end
    // of the turn that told them something.
    bool fTurnsOpen = false;
    Connection* fTurning = nullptr;  // the connection whose turn it is
    std::vector<int> fHeldForTurn;
    // While a connection's turn reads its requests: the connections whose output waits for the
    // turn's commit.
    bool fHoldingForCommit = false;
    std::vector<int> fCommitHolders;
    std::vector<std::function<void(Connection*)>> fToldAtCommit;  // what the others are told then
    int fWake = -1;  // eventfd: Stop wakes the loop
    std::atomic<bool> fStop{false};
    std::atomic<int> fActive{0};
    std::atomic<int> fWaiting{0};
    int fNumber = 0;
    size_t fPeakConnections = 0;  // most connections since the memory was last trimmed
    std::map<int, std::unique_ptr<Connection>> fConnections;  // by socket
    std::thread fThread;
    // Test control.
    int fControlFd = -1;
    std::string fControlPath;
    std::map<int, std::string> fControlClients;  // by socket: input not yet a whole line
    std::map<int64_t, uint16_t> fOpenFaults;      // store number: the code its opens get
    bool fSilent = false;
    bool fUnconfirmed = false;  // incoming mail is closed unconfirmed
    uint16_t fSendFault = 0;
    bool fHoldDownload = false;  // the next download request waits until released
    std::atomic<int64_t> fMonitorPackets{0};
    int32_t fMessageBoxes = 0;  // message boxes sent (control "msgbox"), the last one's id
    std::atomic<int64_t> fOpens{0};
    std::atomic<int64_t> fTimedWakes{0};
public:
    // The tickets and the kept monitor packets of this server's connections.
    CoreWebState& Web() { return *fConfig.web; }
};
