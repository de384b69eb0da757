// Push notifications: users' mobile devices are told of new items. The gateway link's
// notification object hands each new-item notice to HandleNewNotify, which picks the push agent
// of the device kind its app id names (Apple, BlackBerry, Android, Windows Phone) and queues a
// copy there. Each agent (CNotifyPush) runs a task of its own that sends its queue to its push
// server, one item after another: an Apple agent over one long-lived HTTP/2 connection with the
// app's TLS client certificate. An item is tried at most 11 times.
//
// Agents are made when the configuration is applied, one for each certificate item named by a
// known bundle id (LoadSSLCertificates), and on demand for the kinds other than Apple; they end
// when the service stops. Everything runs on the task kernel's thread; the list and the queues
// are shared without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "clients/apns_push.h"
#include "data/ml_item.h"
#include "svc/local_settings.h"
#include "svc/service.h"
#include "zp/zp_task.h"
#include "zp/zp_types.h"

class CHTTPClient;
class CHTTPHeaderBag;
class CTCPConn;
class PushTokenSource;

// Device kinds (the agent's kind; 0 until Setup records one).
enum : int32_t { kPushApple = 1, kPushBlackBerry = 2, kPushAndroid = 3, kPushWinPhone = 4 };
// The tests of CNotifyPush::Matches.
enum : uint32_t { kPushMatchKind = 0x01, kPushMatchName = 0x02, kPushMatchHost = 0x04, kPushMatchPort = 0x08,
                  kPushMatchTLS = 0x10 };
// Item fields the service reads.
enum : uint16_t { kPushFieldToken = 7025, kPushFieldAppID = 7035, kPushFieldOptions = 7036,
                  kPushFieldObjectName = 8010, kPushFieldSubject = 9, kPushFieldUnread = 1001,
                  kPushFieldPayload = 1000, kPushFieldBESHost = 1008 };
constexpr uint32_t kPushMaxAttempts = 11;
constexpr int kPushMaxCertificateAgents = 10;

// The service's settings, from the local settings file ("zaruvevu.cf") when the configuration
// is applied.
struct PushSettings {
    // APNS_Server_DNS: the Apple push host, with ":port" when it is not 2197 ("[v6]:port" for
    // an IPv6 address).
    std::string apnsHost = "api.push.apple.com";
    uint16_t apnsPort = 2197;
    std::string bisServer, androidServer, androidFCMServer;
    // GoogleAPIKey: the legacy Android key; Android_FCM_Service_Account: the service account's
    // key file (JSON) of the v1 API.
    std::string googleAPIKey, androidServiceAccount;
    // BIS_Push_App_ID and BIS_Push_Password: the BlackBerry push application's credentials.
    std::string bisAppId, bisPassword;
    // The host of Windows Phone agents made from certificates.
    std::string winPhoneHost = "sn1.notify.live.net";
    bool disabled[5] = {};        // by kind: SET_Disable...PNS
    size_t queueLimit = 10000;    // items one agent holds at most; more are dropped
    uint32_t connectSeconds = 60;
    H2Limits h2;
};
void SetPushSettings(const PushSettings& settings);
const PushSettings& GetPushSettings();
// The local settings as the service reads them.
PushSettings PushSettingsFrom(const LocalSettings& local);

class CNotifyPush {
  public:
    CNotifyPush();
    virtual ~CNotifyPush();
    CNotifyPush(const CNotifyPush&) = delete;
    CNotifyPush& operator=(const CNotifyPush&) = delete;

    // Records kind, name, host, port and TLS flag; a disabled kind records nothing (kind 0).
    // 0, or 1002 (an Apple agent without a name).
    ZPErr Setup(int32_t kind, const char* name, const char* host, uint16_t port, bool tls);
    // The tests the flags select (kPushMatch...) all pass. Names and hosts compare ignoring case;
    // a name must be present on both sides, hosts present on both or absent on both.
    bool Matches(int32_t kind, const char* name, const char* host, uint16_t port, bool tls, uint32_t flags) const;
    // New host and port (the task makes its connection again for them).
    bool ChangeAgent(const char* host, uint16_t port);
    // Whether the agent's certificate holds data (TLS on); a change makes the connection again.
    void SetTLS(bool tls);
    // Queues a copy of the item (attempt count 0) and wakes the task; dropped with a log line when
    // the queue is full or memory is short.
    void QueueItem(const MLItem* item);
    // Tells the task to end (it wakes from any wait).
    void Stop();
    // Pushes the oldest item: 0 when it went or was dropped; otherwise the push's failure, and the
    // item goes back to the end of the queue until it has failed 11 times.
    ZPErr DoWork();
    // The kind's push of one item: 0 done (sent, or dropped as unusable), else try again.
    ZPErr PushKind(const MLItem* item);

    int32_t Kind() const { return fKind; }
    const std::optional<std::string>& Name() const { return fName; }
    const std::optional<std::string>& Host() const { return fHost; }
    uint16_t Port() const { return fPort; }
    bool TLS() const { return fTLS; }
    size_t Queued() const { return fQueue.size(); }
    bool Stopping() const { return fStop; }
    ZPTaskID Task() const { return fTask; }
    CNotifyPush* Next() const { return fNext; }
    void SetPort(uint16_t port) { fPort = port; }

    // The HTTP kinds' client and the request headers they set and keep from push to push.
    CHTTPClient& HTTP() { return *fHTTP; }
    CHTTPHeaderBag& Headers() { return *fHeaders; }
    // An Android agent's access tokens (null until its first v1 push).
    PushTokenSource* TokenSource() const { return fTokens.get(); }
    void SetTokenSource(std::unique_ptr<PushTokenSource> source);

    // What the agent's pushes came to, for the tests and the bench.
    struct Counters {
        uint64_t sent = 0, dropped = 0, retried = 0, failed = 0, connections = 0, queueFull = 0;
    };
    const Counters& Count() const { return fCount; }

    // ---- the task's side ----
    friend int NotifyPushThread(CNotifyPush* agent, ZPTaskID taskId);
    // The connection of an Apple agent: made (TCP, TLS with the app's certificate, HTTP/2 by
    // ALPN) when there is none; 0 or the failure.
    ZPErr Connect();
    void CloseConnection();
    H2Connection* HTTP2() const { return fH2.get(); }
    uint32_t* NextStreamId() { return &fNextStreamId; }
    // Sleeps the task, ending early when it is told to stop.
    void Sleep(uint32_t millis);
    // The back-off the next pass waits, in seconds.
    void SetBackoff(uint32_t seconds) { fBackoff = seconds; }
    uint32_t Backoff() const { return fBackoff; }
    Counters& MutableCount() { return fCount; }

  private:
    struct QueuedItem {
        std::unique_ptr<MLItem, MLItem::TrimmedDeleter> item;
        uint32_t attempts = 0;
    };
    void Status(const char* format, ...) ZP_PRINTF(2, 3);

    CNotifyPush* fNext = nullptr;
    ZPTaskID fTask;
    ZPSemaphore* fWork = nullptr;
    std::deque<QueuedItem> fQueue;
    std::optional<std::string> fName, fHost;
    uint16_t fPort = 0;
    std::unique_ptr<CTCPConn> fConn;
    std::unique_ptr<H2Transport> fTransport;
    std::unique_ptr<H2Connection> fH2;
    std::unique_ptr<CHTTPClient> fHTTP;
    std::unique_ptr<CHTTPHeaderBag> fHeaders;
    std::unique_ptr<PushTokenSource> fTokens;
    bool fStop = false;
    bool fTLS = false;
    bool fSleeping = false;
    // Host, port or TLS changed (by another task): the task makes its connection again.
    bool fReconnect = false;
    uint32_t fBackoff = 0;
    int32_t fKind = 0;
    uint32_t fNextStreamId = 0;
    Counters fCount;
};

// An agent's task body: waits for work, keeps the Apple agent's connection, backs off after
// failures and pushes the queue item by item until the agent stops or the service ends; 0.
int NotifyPushThread(CNotifyPush* agent, ZPTaskID taskId);

// The agents in the order they were made (null: none).
CNotifyPush* FirstPushAgent();
size_t PushAgentCount();
// Makes an agent and its task; null when setup fails or the task cannot be made.
CNotifyPush* NewPushAgent(int32_t kind, const char* name, const char* host, uint16_t port, bool tls);

// The agents of the configuration's certificate items: 0, or 1002 when there is no push
// certificate or an agent could not be made (every agent is then stopped). Agents already made
// for a certificate are kept; no agent is made for a disabled kind.
ZPErr LoadSSLCertificates(const char* apnsHost);
// The enumeration's step for one certificate item: 1 to go on, 0 to stop.
int LoadPushCertificate(const char* name, const char* data, long length, int32_t* type, void* status);
// A new-item notice of the gateway link's notification object.
void HandleNewNotify(const MLItem* item);
// Stops every agent and waits (at most 60 seconds) for their tasks to end; those that do not
// are killed.
void ShutdownNotifyPush();
// The same without the wait: tells every agent to end; true once all have. force: the tasks
// still running are killed (and their agents freed) now.
bool StopNotifyPush(bool force);
// Whether the service is on (HandleNewNotify drops every notice while it is off).
bool NotifyPushRunning();
void SetNotifyPushRunning(bool on);

// A field of the item: 7025 as its raw bytes, the others as text, at most max bytes (a text cut
// at a character). False when absent or empty.
bool GetPushField(const MLItem* item, uint16_t fieldID, std::string* out, size_t max);

// The kinds' pushes (token: the bytes of field 7025). 0 done, else try again.
ZPErr PushToAPNS(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength);
ZPErr PushToBlackBerry(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength);
ZPErr PushToAndroid(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength);
ZPErr PushToWinPhone(CNotifyPush* agent, const MLItem* item, const uint8_t* token, size_t tokenLength);
// A BlackBerry app id "com.kestrove.bb.<name>.<BES|BIS...>:<port>": each output is optional
// (null: not asked for). False when an output asked for cannot be given.
bool ParseBlackBerryAppID(const char* appId, uint16_t* port, std::string* text, size_t max, bool* isBIS);

// The kind a bundle id names (0: none), by the prefixes searched anywhere in it.
int32_t PushKindOfName(const char* name);

// The service: its switch is form 80 field 1017.
const ServiceDescriptor& PushService();
