// The HTTP account session: one clipping fetched and filed through the account sessions' common
// steps.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "clients/http_msg.h"
#include "gwlink/gw_link.h"
#include "http/dav/client_records.h"
#include "mime/imrfcd.h"
#include "mime/inet_date.h"
#include "mime/name_trans.h"
#include "tcpconn/inet_svc.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_locale.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_version.h"

namespace {

// Runs one import account as a collector session that files a web page as a message. NewHTTPMsg
// takes the next queued account and builds the session; Run parses the account, settles the
// recipient and calls Fetch. FetchClipping then calls back into the same object as its
// ClippingHost: BeginPage opens the message and writes the header, PageLine feeds the body, and
// EndPage or DropPage closes it. Sessions share the counters in HTTPClippingStats.
const CollectorSessionKind kHTTPKind = {
    kCollectorHTTP, kLogHTTPMsg, InetTag('H', 'M', 's', 'g'), 0, "%.255s", "X-MG-HTTP-Received: from %s [%s]",
    "HTTP", "HTTP", CollectorSessionKind::kRewriteNever, false,
};

// The charset parameter of a Content-Type value, when it is a plain token.
std::string CharsetOf(const char* contentType) {
    const char* p = contentType;
    // Looks at what follows each semicolon, so "text/html; a=b; charset=utf-8" skips the first
    // parameter and gives "utf-8".
    while ((p = std::strchr(p, ';')) != nullptr) {
        p++;
        while (*p == ' ' || *p == '\t') p++;
        if (strncasecmp(p, "charset=", 8) != 0) continue;
        p += 8;
        const bool quoted = *p == '"';
        if (quoted) p++;
        std::string cs;
        while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("-_.:+", *p))) cs += *p++;
        if (quoted && *p != '"') return {};
        // An overlong name counts as no charset. The accepted characters hold no space, quote or
        // line end, so the result can go into a header line as it is.
        return cs.size() <= 40 ? cs : std::string();
    }
    return {};
}

}  // namespace

CHTTPMsg::CHTTPMsg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account)
    : CCollectorMsg(conn, factory, account, kHTTPKind) {}

// FetchClipping logs through its ClippingHost pointer; this passes that text on to the collector
// session's own log.
void CHTTPMsg::Log(int level, const char* text) { CCollectorMsg::Log(level, text); }

// The envelope recipient and the To line: an Internet address after "!", else the owner.
void CHTTPMsg::Recipient() {
    to_.clear();
    if (account_.userAddress[0] == '!') {
        // The To text is kept even if the address can't be resolved; only the envelope recipient
        // is then left unset here.
        to_ = account_.userAddress + 1;
        tResolvedName named{};
        if (ResolveRecipient(to_.c_str(), &named, 0) == 0) SetEnvelopeRecipient(named);
        return;
    }
    tResolvedName owner{};
    // The length is bounded by the field's size in case the name fills it without a terminator. If
    // the owner can't be resolved, to_ stays empty.
    if (ResolveNameBySite(account_.userName, account_.siteName, &owner) == 0)
        to_.assign(owner.fullAddress, strnlen(owner.fullAddress, sizeof owner.fullAddress));
}

// Called by FetchClipping once a 200 answer is known. A nonzero return cancels the fetch and
// becomes its beginError, and no EndPage or DropPage follows.
int32_t CHTTPMsg::BeginPage(const HTTPClientResponse& response, const char* peerIP) {
    if (!LinkReady()) {
        Logf(2, "Connection lost, terminating message retrieval");
        // Records why the session ended, so a lost core link can be told from a fault of the web
        // server.
        lostLink_ = true;
        return kIMRFCdErrLinkLost;
    }
    // Copied into the session's own buffer, since the text passed in belongs to the client's
    // connection.
    std::snprintf(peerIP_, sizeof peerIP_, "%s", peerIP ? peerIP : "");
    if (int32_t r = StartMessage(target_.form ? 17 : 22, 1)) return r;
    ClippingHeaderFacts f;
    f.peerIP = peerIP_;
    // Zeroed first, so a setting that yields nothing leaves an empty name rather than stray bytes.
    char domain[256] = {0};
    GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgMailDomain, 0);
    f.domain = domain;
    f.version = ZR_VERSION_TEXT;
    f.transientID = objID_;
    f.timeText = MessageTimeText();
    f.zoneText = TraceZoneText(ZPGetUTCOffset());
    char date[64] = {0};
    FormatInetDate(ZPSeconds(messageTime_), date, sizeof date, 0, 0);
    f.dateText = date;
    f.to = to_;
    f.iconID = account_.IconID;
    for (size_t i = 0; i < response.headers.Count(); i++) {
        const HTTPHeaderPair* h = response.headers.Nth(i);
        if (strcasecmp(h->GetName(), "Last-Modified") == 0) {
            Logf(4, "Processing HTTP Last-Modified header");
            Logf(4, "Data is %s", LogEscapeText(h->GetValue()).c_str());
            f.lastModified.push_back(h->GetValue());
        }
    }
    f.charset = CharsetOf(response.headers.GetValue("Content-Type"));
    ClippingStats& stats = HTTPClippingStats();
    for (const std::string& line : ClippingHeaderLines(target_, f)) {
        // The counter takes the text alone, without line ends, unlike the byte count FetchClipping
        // keeps for its limit.
        FeedLine(line.data(), line.size());
        stats.bytes += line.size();
    }
    // The empty line ends the header. Lines fed after it are message body, so no header may be
    // added later.
    FeedLine("", 0);
    Status("Headers complete, importing web page");
    return 0;
}

// Returning false makes the fetch cancel itself; FetchClipping then drops the page and reports
// kAborted.
bool CHTTPMsg::PageLine(const char* text, size_t length) {
    if (!LinkReady()) {
        Logf(2, "Connection lost, terminating message retrieval");
        lostLink_ = true;
        return false;
    }
    FeedLine(text, length);
    HTTPClippingStats().bytes += length;
    return true;
}

CollectorVerdict CHTTPMsg::EndPage() { return EndMessage(); }

void CHTTPMsg::DropPage() { DropMessage(); }

void CHTTPMsg::Fetch() {
    const std::string url = target_.URL();
    Logf(1, "Connecting to HTTP host %s", LogEscapeText(target_.host.c_str()).c_str());
    StatusF("Connecting to %s", target_.host.c_str());
    Logf(2, "Issuing GET command: %s", LogEscapeText(url.c_str()).c_str());
    const ClippingResult r = FetchClipping(target_, connectSeconds_, account_.userName, this);
    switch (r.outcome) {
        case ClippingOutcome::kFiled:
            // Counted as soon as the message is filed; the wait for the server's confirmation
            // below does not change the count.
            HTTPClippingStats().pages++;
            Status("Waiting for server to confirm");
            WaitForCoreClose();
            if (coreClosed_ && coreConfirmed_) Logf(3, "Message %lu confirmed by Server)", static_cast<unsigned long>(objID_));
            Status("Cleaning up after message delivery");
            break;
        case ClippingOutcome::kRejected:
        case ClippingOutcome::kAborted:
            Logf(4, r.outcome == ClippingOutcome::kRejected ? "Aborting rejected inbound message %lu"
                                                              : "Aborting partial inbound message %lu", 1ul);
            Status("Cleaning up after aborted message");
            break;
        case ClippingOutcome::kTimedOut:
        case ClippingOutcome::kCut: Status("Waiting for connection to close"); break;
        // Takes the outcomes in which no message was opened: another status, a refused address, no
        // answer, or a request that failed.
        default: StatusF("Connection to server %s failed", target_.host.c_str()); break;
    }
}

void CHTTPMsg::Run(ZPTaskID task) {
    ClippingStats& stats = HTTPClippingStats();
    stats.running++;
    // Read before BeginRun, which needs the host name. A refusal is only reported further down,
    // once the run has begun and the recipient is settled.
    const ClippingRefusal refusal = ReadClippingAccount(account_, &target_);
    BeginRun(task, target_.host.c_str(), nullptr);
    Recipient();
    switch (refusal) {
        case ClippingRefusal::kNone: Fetch(); break;
        case ClippingRefusal::kBadHost:
            Logf(0, "Error collecting clippings for user %s: bad remote host name", account_.userName);
            break;
        case ClippingRefusal::kBadURL:
            Logf(0, "Error collecting clippings for user %s: bad URL", account_.userName);
            break;
        case ClippingRefusal::kNullHost:
            Logf(0, "Error collecting clippings for user %s: NULL remote host name", account_.userName);
            break;
    }
    // Shows the account's raw host name, because the parsed one is empty for the refused accounts.
    if (refusal != ClippingRefusal::kNone) StatusF("Connection to server %s failed", account_.hostName);
    // Pairs with the increment at the top; a new early return between the two would leave the
    // session counted as running.
    stats.running--;
    EndRun();
}

CInetSvc* NewHTTPMsg() {
    ImportAccount account;
    if (!NextHTTPRequest(&account)) return nullptr;
    CMGConnObject* conn = GWConnObject();
    CInetSvc* session = conn ? new (std::nothrow) CHTTPMsg(conn, HTTPCollector().decoderFactory, account) : nullptr;
    // The local account holds a password, so it is wiped whether or not a session was made. This
    // must stay after the constructor, which reads the account.
    account.Wipe();
    return session;
}
