// The HTTP account session of the HTTP collector: a user's web clipping, fetched with the
// outbound HTTP client (redirects, TLS, the account's port) and filed, for a 200 answer, as an
// HTML message in the user's mailbox: product headers, then the page's body line by line as it
// came (empty lines and all). Other answers, and pages cut short, are logged and not filed.
//
// The account: the host text begins with "!" ("!!" a form clipping, "!" a page clipping); the
// page's path is the account's UID followed by its password, or, when the host text holds a
// path ("!host/path"), that path; a UID beginning with "!" marks an urgent clipping. A user
// address beginning with "!" names the recipient's Internet address; else the owner is the
// recipient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clients/collector_msg.h"

struct HTTPClientResponse;

// The clipping an account names.
struct ClippingTarget {
    std::string host;
    uint16_t port = 80;
    std::string path;  // begins with "/"
    bool form = false;    // "!!": a form clipping
    bool urgent = false;  // the UID began with "!"
    bool secure = false;  // port 443: TLS

    // "http://host[:port]/path" ("https://" for TLS), the port only when not the scheme's own.
    std::string URL() const;
};

// Why an account names no clipping: a host text without "!", no path, no host.
enum class ClippingRefusal { kNone, kBadHost, kBadURL, kNullHost };
ClippingRefusal ReadClippingAccount(const ImportAccount& account, ClippingTarget* out);

// What the message's header says besides the target.
struct ClippingHeaderFacts {
    std::string peerIP;
    std::string domain;        // the gateway's primary domain
    std::string version;       // the program's version text
    int32_t transientID = 0;
    std::string timeText;      // the receive time, as the trace lines write it
    std::string zoneText;      // "+0100"
    std::string dateText;      // the receive time as an RFC 5322 date
    std::string to;            // the recipient's text
    int16_t iconID = 0;
    std::vector<std::string> lastModified;  // the answer's Last-Modified values
    std::string charset;       // the answer's charset, when it named one
};
// The header lines of a clipping's message, in order, without the empty line that ends them.
std::vector<std::string> ClippingHeaderLines(const ClippingTarget& target, const ClippingHeaderFacts& facts);

// What a fetch files its page through.
class ClippingHost {
  public:
    virtual ~ClippingHost() = default;
    // A 200 answer's body begins: the message is opened and its header lines written. 0, or the
    // error code (the fetch stops).
    virtual int32_t BeginPage(const HTTPClientResponse& response, const char* peerIP) = 0;
    // One line of the page; false stops the fetch (the core server's link is gone).
    virtual bool PageLine(const char* text, size_t length) = 0;
    // The page is complete: the decoder ends the message.
    virtual CollectorVerdict EndPage() = 0;
    // The page is not filed after all: the message is dropped.
    virtual void DropPage() = 0;
    virtual void Log(int level, const char* text) = 0;
};

enum class ClippingOutcome {
    kFiled,          // handed to the core server
    kRejected,       // a mail rule refused it
    kAborted,        // the decoder or the core server could not take it
    kStatus,         // the server answered with another status than 200
    kNoAnswer,       // the connection could not be made
    kRefused,        // the page is on this machine or a private network, and no rule allows it there
    kTimedOut,
    kCut,            // the page ended before its body did, or was too long
    kFailed,         // another failure of the exchange (TLS, framing, redirects)
};

struct ClippingResult {
    ClippingOutcome outcome = ClippingOutcome::kFailed;
    int32_t status = 0;   // the final answer's status, 0 without one
    int32_t error = 0;    // the client's code, or the host's
    uint64_t bytes = 0;   // of the page's lines handed to the host
};

// The most of a page that is filed: a longer one is refused whole.
constexpr uint64_t kClippingMaxBytes = 64ull << 20;

// Fetches the clipping on the calling task and hands a 200 answer's page to the host line by
// line. The page, and each one a redirect leads to, is fetched from public addresses only, or
// from this machine or a private network where the feed block document's rules allow its URL
// there (see fetch_check.h). userName: for the log lines.
ClippingResult FetchClipping(const ClippingTarget& target, uint32_t timeoutSeconds, const char* userName,
                             ClippingHost* host);

// The HTTP collector's statistics.
struct ClippingStats {
    int32_t running = 0;   // sessions
    uint64_t pages = 0;    // filed
    uint64_t bytes = 0;    // of header and page lines handed to decoders
};
ClippingStats& HTTPClippingStats();

class CHTTPMsg final : public CCollectorMsg, private ClippingHost {
  public:
    // conn: the gateway link's connection; the account is copied.
    CHTTPMsg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account);

    void Run(ZPTaskID task) override;

  private:
    // ClippingHost.
    int32_t BeginPage(const HTTPClientResponse& response, const char* peerIP) override;
    bool PageLine(const char* text, size_t length) override;
    CollectorVerdict EndPage() override;
    void DropPage() override;
    void Log(int level, const char* text) override;

    void Recipient();
    void Fetch();

    ClippingTarget target_;
    std::string to_;  // the recipient's text of the To line
    bool lostLink_ = false;
};

// The work service's factory: the next HTTP request becomes a session on the gateway link (null
// when there is none, no link or no memory).
CInetSvc* NewHTTPMsg();
