// The feed session: fetch, parse, and each new item filed as an HTML message.
#include "clients/rss_msg.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "charset/crc.h"
#include "charset/digest.h"
#include "clients/feed_document.h"
#include "clients/feed_render.h"
#include "clients/feed_template.h"
#include "clients/fetch_check.h"
#include "clients/http_client.h"
#include "gwlink/gw_link.h"
#include "http/dav/client_records.h"
#include "inetcli/field_data.h"
#include "mgp/mgp_conn.h"
#include "mime/cfg_documents.h"
#include "mime/content_headers.h"
#include "mime/imrfcd.h"
#include "mime/mime_util.h"
#include "mime/name_trans.h"
#include "smtp/smtp_con.h"
#include "tcpconn/inet_svc.h"
#include "zp/cfg_fields.h"
#include "zp/zp_codepage.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_random.h"
#include "zp/zp_taskdiag.h"
#include "zp/zp_version.h"

namespace {

const CollectorSessionKind kRSSKind = {
    kCollectorRSS, kLogRSSMsg, InetTag('R', 'M', 's', 'g'), 0, "%.255s", "Received: from %s",
    "RSS", "RSS", CollectorSessionKind::kRewriteNever, false, 0x1400,
};

enum : int16_t { kCfgRSSRefresh = 1044 };
enum : uint16_t { kFeedStateCode = 8112, kFormDataCode = 20, kFieldCategories = 8021 };
// Upper bound on the digests remembered for one feed; FeedSeenStore::Update falls back to the
// newly imported ones above it.
constexpr uint32_t kSeenPerFeedMax = 50000;
// Body lines are broken after a tag or at a blank past this length.
constexpr size_t kBodyLineMax = 900;

std::string MD5Hex(const std::string& text) {
    MD5 md5;
    md5.Init();
    md5.Update(text.data(), text.size());
    return md5.Final();
}

// The value of the last header of that name (ignoring case), leading blanks skipped; "" without.
std::string LastHeader(const HTTPClientResponse& r, const char* name) {
    std::string v;
    for (size_t i = 0; i < r.headers.Count(); i++) {
        const HTTPHeaderPair* h = r.headers.Nth(i);
        if (strcasecmp(h->GetName(), name) == 0) v = h->GetValue();
    }
    size_t k = 0;
    while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) k++;
    return v.substr(k);
}

// Stops at the first match, where LastHeader lets later ones overwrite it. A missing header and an
// empty value both give "", so callers cannot tell them apart.
std::string FirstHeader(const HTTPClientResponse& r, const char* name) {
    for (size_t i = 0; i < r.headers.Count(); i++) {
        const HTTPHeaderPair* h = r.headers.Nth(i);
        if (strcasecmp(h->GetName(), name) == 0) {
            std::string v = h->GetValue();
            size_t k = 0;
            while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) k++;
            return v.substr(k);
        }
    }
    return {};
}

// The URL the request ended at (the client follows redirects itself).
std::string ClientURL(const CHTTPClient& c, const HTTPClientRequest& q) { return c.RequestURL(q); }

// A URL the client may fetch: http or https, or a host without a scheme (an http one); any other
// scheme ("file:", "ftp://") is no feed of the web.
bool WebURL(const std::string& url) {
    if (strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0) return true;
    size_t i = 0;
    while (i < url.size() && (isalpha(static_cast<unsigned char>(url[i])) ||
                              (i > 0 && (isdigit(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                                         url[i] == '-' || url[i] == '.'))))
        i++;
    // "name:" followed by a port's digits is a host and its port, not a scheme.
    if (i == 0 || i >= url.size() || url[i] != ':') return true;
    return i + 1 < url.size() && isdigit(static_cast<unsigned char>(url[i + 1]));
}

}  // namespace

// ---- header lines ---------------------------------------------------------------------------------

std::vector<std::string> FoldedHeader(const char* name, const std::string& value) {
    std::string v = value;
    // Done before encoding, so that a title holding a line break does not split the header, and
    // the word loop below has only ' ' to look for.
    for (char& c : v)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    // A null result keeps the text as it is; otherwise the returned buffer belongs to this
    // function and is freed here.
    if (char* encoded = RFC2047EncodeHeader(v.c_str(), kCPUTF8)) {
        v = encoded;
        delete[] encoded;
    }
    std::vector<std::string> out;
    std::string line = std::string(name) + ":";
    // Keeps the first word on the line of the header name however long it is. Words are never cut,
    // so one of more than 77 characters makes a line longer than 78. An empty value still gives
    // one line, the name and its colon.
    bool first = true;
    for (size_t i = 0; i < v.size();) {
        while (i < v.size() && v[i] == ' ') i++;
        if (i >= v.size()) break;
        size_t j = i;
        while (j < v.size() && v[j] != ' ') j++;
        // After "Subject:" (8 characters) and a first word of 30 the line has 39; a second word of
        // 38 still fits, as 39 + 1 + 38 is 78, and one of 39 starts a new line.
        const std::string word = v.substr(i, j - i);
        // A continuation line begins with the blank it was folded at.
        if (!first && line.size() + 1 + word.size() > 78) {
            out.push_back(line);
            line.clear();
        }
        line += " " + word;
        first = false;
        i = j;
    }
    out.push_back(line);
    return out;
}

// Builds the lines without sending them and without the blank line that ends a header, because
// ImportItem still sends the feed state and the categories before it. Only the subject is encoded
// and folded; the other values go in as given.
std::vector<std::string> FeedItemHeaderLines(const FeedHeaderFacts& f) {
    std::vector<std::string> out;
    auto add = [&out](std::vector<std::string> lines) { out.insert(out.end(), lines.begin(), lines.end()); };
    out.push_back("Received: from " + f.requestURL);
    out.push_back("\tby " + f.host + " (Rivorovovu RSS Client v" + f.version + ")");
    out.push_back("\ttransient id " + std::to_string(f.transientID) + "; " + f.timeText + " " + f.zoneText);
    char thread[40];
    std::snprintf(thread, sizeof thread, "%08lx-%08lx", static_cast<unsigned long>(f.threadNumber),
                  static_cast<unsigned long>(f.threadValue));
    out.push_back(std::string("X-MG-Thread-ID: ") + thread);
    out.push_back("Message-ID: <" + f.messageID + ">");
    out.push_back("Date: " + f.date);
    add(FoldedHeader("Subject", f.subject));
    out.push_back("To: " + f.to);
    out.push_back("MIME-Version: 1.0");
    out.push_back("Content-Type: text/html; charset=UTF-8");
    out.push_back("X-MG-MachineGenerated: true");
    return out;
}

// Joins the categories with the byte 2 and closes the list with one more. An empty list gives an
// empty string, which SendCategories takes as nothing to send.
std::string FeedCategoriesValue(const std::vector<std::string>& categories) {
    if (categories.empty()) return {};
    std::string text;
    for (size_t i = 0; i < categories.size(); i++) {
        if (i) text += '\x02';
        text += categories[i];
    }
    // Whole categories are dropped from the end until the text is under 100 bytes: three of 40
    // make 122, cut to 81, and 82 with the closing byte. A single category has no separator to cut
    // at and stays whole, even at 300 bytes.
    while (text.size() >= 100) {
        const size_t cut = text.rfind('\x02');
        if (cut == std::string::npos) break;
        text.resize(cut);
    }
    return text + '\x02';
}

// ---- the undated items seen --------------------------------------------------------------------------

FeedSeenStore& FeedSeenStore::Instance() {
    // One store for the whole process, created at the first call, so what one session records is
    // there when a later session asks about the same feed key.
    static FeedSeenStore s;
    return s;
}

bool FeedSeenStore::Seen(const std::string& feedKey, const std::string& identity) const {
    // Uses find and not the index operator, so that asking about an unknown feed adds no empty
    // entry. A feed without an entry has seen nothing, and its undated items all count as new.
    auto it = feeds_.find(feedKey);
    return it != feeds_.end() && it->second.count(identity) > 0;
}

// Merges one collection into the memory of a feed. After a complete pass, digests no longer in the
// feed are forgotten; after a broken one, present is only part of the feed and all are kept. With
// {a, b} remembered, {b, c} present and {c} imported, the result is {b, c} when complete and {a,
// b, c} when not.
void FeedSeenStore::Update(const std::string& feedKey, const std::unordered_set<std::string>& present,
                           const std::unordered_set<std::string>& imported, bool complete) {
    std::unordered_set<std::string>& s = feeds_[feedKey];
    std::unordered_set<std::string> next = imported;
    for (const std::string& id : s)
        if (!complete || present.count(id)) next.insert(id);
    // A feed that holds more undated items than this keeps what it imported now.
    if (next.size() > kSeenPerFeedMax) next = imported;
    s.swap(next);
    // s refers to the entry being erased, so nothing may use it after this line.
    if (s.empty()) feeds_.erase(feedKey);
}

void FeedSeenStore::Clear() { feeds_.clear(); }

// ---- the session ------------------------------------------------------------------------------------

namespace {

// Runs in the constructor's initializer list before request_ is set, which is why it works from
// the caller's request and not from the member.
ImportAccount AccountOf(const RSSFeedRequest& r) {
    ImportAccount a;
    std::snprintf(a.userName, sizeof a.userName, "%.128s", r.RcptName);
    a.CID = r.RcptCID;
    return a;
}

}  // namespace

namespace {

// The sessions alive, for the crash report's check of a task's owner.
std::unordered_set<const CRSSMsg*>& LiveFeedSessions() {
    // Holds bare pointers that it does not own. The constructor of CRSSMsg adds the session and
    // the destructor removes it, so membership means that the object exists.
    static std::unordered_set<const CRSSMsg*> s;
    return s;
}

void FeedSessionDiagnostics(void* owner, ZPOutputFn out) {
    const auto* s = static_cast<const CRSSMsg*>(owner);
    // The owner may already be gone when a crash report asks, so the pointer is only looked up by
    // its value here and is followed only once it is found in the set.
    if (!LiveFeedSessions().count(s)) {
        char line[96];
        std::snprintf(line, sizeof line, "\n\nNo RSS session at %p\n", owner);
        out(line);
        return;
    }
    s->DumpDiagnostics(out);
}

}  // namespace

CRSSMsg::CRSSMsg(CMGConnObject* conn, CollectorDecoderFactory factory, const RSSFeedRequest& request)
    : CCollectorMsg(conn, factory, AccountOf(request), kRSSKind), request_(request) {
    LiveFeedSessions().insert(this);
}

CRSSMsg::~CRSSMsg() {
    // The session leaves the set first, so that a crash during the rest of the destructor does not
    // lead the report into an object being taken apart.
    LiveFeedSessions().erase(this);
    delete doc_;
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
    // optimized away, leaving the password behind.
    OPENSSL_cleanse(request_.FeedPassword, sizeof request_.FeedPassword);
}

// Asked before the first request, between HEAD and GET, and before each item, so these are the
// points where a stop of the service takes effect. A stop ends the work quietly, a lost link is
// logged.
bool CRSSMsg::Going() {
    if (!IsServiceRunning() || InetSvcStopping()) return false;
    ZPTaskLimitIO(ioLimit_);
    if (!LinkReady()) {
        Logf(2, "Connection lost, terminating message retrieval");
        return false;
    }
    return true;
}

std::string CRSSMsg::FeedKey() const {
    // Built from the URL as requested and not from currentURL_, so a redirect does not make the
    // feed forget its seen items. Recipient and feed number are part of the key: two recipients of
    // one URL are remembered apart.
    return std::to_string(request_.RcptCID) + "/" + std::to_string(request_.FeedSysID) + "/" + request_.URL;
}

// Drives one collection: settle the recipient and the settings, check the URL, Fetch, then
// ImportItems. A refused or failed feed skips ahead but still reaches the cleanup at the end,
// where the task lets go of this object before EndRun. state_ goes from 1 (setup and fetch) over 2
// (import) to 3 (cleanup).
void CRSSMsg::Run(ZPTaskID task) {
    taskID_ = task.value;
    ZPTaskSetObject(this);
    Logf(2, "Processing RSS feed");
    state_ = 1;
    // The recipient: the Internet alias of the name, else the name as it is.
    tResolvedName name{};
    if (ResolveName(request_.RcptName, "", request_.RcptCID, &name, 0) == 0) {
        // The length is bounded by the field, so an address that fills it without a closing zero
        // is still read correctly.
        recipient_.assign(name.fullAddress, strnlen(name.fullAddress, sizeof name.fullAddress));
    } else {
        recipient_ = request_.RcptName;
        // Clears whatever the failed lookup left behind, then builds a local, deliverable name by
        // hand, so that the envelope has a recipient in this case too.
        std::memset(&name, 0, sizeof name);
        name.nameType = 1;
        std::snprintf(name.userName, sizeof name.userName, "%.128s", request_.RcptName);
        name.CID = request_.RcptCID;
        name.flags = kNameDeliverable | kNameLocal;
    }
    if (!name.nameType) name.nameType = 1;
    SetEnvelopeRecipient(name);
    char host[256] = {0};
    GetCfgString(nullptr, host, sizeof host, kCfgFormMain, kCfgMailDomain, 0);
    hostText_ = host;
    // The default of 30 stays when the setting is missing or negative; 0 is accepted. A ttl in the
    // feed replaces the value later, in Parse.
    int16_t refresh = 30;
    if (GetCfgShort(nullptr, &refresh, kCfgFormMain, kCfgRSSRefresh, 0) && refresh >= 0) refresh_ = refresh;
    if (!request_.URL[0]) {
        Logf(0, "Error collecting feed for %s: bad remote host name", LogEscapeText(request_.RcptName).c_str());
    } else {
        currentURL_ = request_.URL;
        // Turns the four letters "feed" into "http" and leaves the rest. It has to come before
        // WebURL, which would refuse the scheme "feed:".
        if (strncasecmp(currentURL_.c_str(), "feed://", 7) == 0) currentURL_.replace(0, 4, "http");
        host_ = currentURL_;
        if (!WebURL(currentURL_)) {
            Logf(1, "Feed %s refused: not an http or https URL", LogEscapeText(currentURL_).c_str());
        } else if (IsFeedBlocked(currentURL_.c_str())) {
            Logf(1, "Skipping feed %s found in block list", LogEscapeText(currentURL_).c_str());
        } else if (Going()) {
            Logf(1, "Retrieving RSS feed %s", LogEscapeText(currentURL_).c_str());
            // Only kParsed promises a document with a header that was read. An unchanged feed and
            // a failed one are handled alike: nothing is imported.
            if (Fetch() == Fetched::kParsed) {
                state_ = 2;
                ImportItems();
            }
        }
    }
    state_ = 3;
    // Also covers a Parse that failed after creating the document. Resetting the pointer keeps the
    // destructor from deleting it a second time.
    delete doc_;
    doc_ = nullptr;
    body_.clear();
    body_.shrink_to_fit();
    Logf(1, "Done processing feed");
    ZPTaskSetObject(nullptr);
    EndRun();
}

// Sends a HEAD to learn whether the feed changed and where it ends up, then a GET to that URL, and
// parses the answer. The HEAD only saves work: unless it shows an unchanged feed, a redirect that
// was not followed or a refused peer, the GET is tried even after an error or a status other than
// 200.
CRSSMsg::Fetched CRSSMsg::Fetch() {
    // The answer the crash report shows lives in the client, which ends with this call.
    struct ResponseGuard {
        // A reference to the member itself, so the destructor clears response_ on every return
        // from Fetch.
        const HTTPClientResponse*& r;
        ~ResponseGuard() { r = nullptr; }
    } guard{response_};
    const std::string url = LogEscapeText(currentURL_);
    CHTTPClient client;
    client.SetTimeout(connectSeconds_);
    // Nine redirects are followed; the tenth is one too many.
    client.SetMaxRedirects(9);
    FetchTargetCheck check;
    check.client = &client;
    client.SetConnectCheck(FetchTargetCheck::Check, &check);
    auto logRefusals = [&]() {
        for (const std::string& line : check.TakeRefusals()) Logf(1, "%s", line.c_str());
    };
    auto credentials = [&](const char* method) {
        // No user name means a feed without a login, which counts as success.
        if (!request_.FeedUser[0]) return true;
        if (client.SetCredentials(request_.FeedUser, request_.FeedPassword, -1)) return true;
        Logf(1, "Error setting auth credentials for %s request for %s", method, url.c_str());
        return false;
    };
    // Handles both ways a redirect can end the request: the limit reached, or a target not
    // followed. In either case the recipient gets an error message, and true tells Fetch to give
    // up.
    auto tooMany = [&](const HTTPClientRequest* q) {
        if (!q || q->result != kHTTPClnRedirect) return false;
        if (q->response.HistoryCount() < 9) {
            // Not one too many: a redirect the client does not follow (no target, not the web's).
            const HTTPHeaderPair* to = q->response.FindHeader("Location");
            Logf(1, "Redirect of %s to \"%s\" not followed", url.c_str(),
                 LogEscapeText(to ? to->GetValue() : "").c_str());
        } else {
            Logf(1, "Too many redirects for ");
        }
        ReportFeedError(q, 0);
        return true;
    };
    // HEAD: a feed that has not changed since the last collection is not fetched.
    const int32_t head = client.AddHeadRequest(currentURL_.c_str(), "*/*");
    if (head < 0) {
        Logf(1, "Error queueing HEAD request for %s", url.c_str());
        return Fetched::kFailed;
    }
    if (!credentials("HEAD")) return Fetched::kFailed;
    client.SetRequestStopOnError(head, true);
    Logf(5, "Sending HEAD request to %s", url.c_str());
    ZPErr headRun = client.RunRequests(false);
    logRefusals();
    // Logged only. The result kept in the request itself decides below how to go on.
    if (headRun) Logf(1, "Error %d processing HEAD request for %s", int(headRun), url.c_str());
    HTTPClientRequest* q = GetHTTPClientRequest(&client, head);
    if (!q) {
        Logf(1, "Error getting request for HEAD request for %s", url.c_str());
        return Fetched::kFailed;
    }
    response_ = &q->response;
    if (q->result != 0) Logf(1, "HTTP HEAD response failcode: %d", int(q->result));
    if (tooMany(q)) return Fetched::kFailed;
    if (q->result == kHTTPClnPeerRefused) return Fetched::kFailed;
    if (q->result == 0 && q->response.status == 200) {
        const std::string modified = LastHeader(q->response, "Last-Modified");
        // A missing header gives 0, which never counts as up to date, so such a feed is fetched.
        const uint32_t t = modified.empty() ? 0 : ParseFeedDate(modified.c_str());
        Logf(5, "Last-Modified: %u vs lastUpdate %u", t, request_.LastRequest);
        // With a last request at 1000, a feed modified at 1000 or before is skipped and one
        // modified at 1001 is fetched.
        if (t != 0 && request_.LastRequest >= t) {
            Logf(1, "RSS feed up to date for %s", url.c_str());
            return Fetched::kUpToDate;
        }
        // The GET starts where the HEAD ended, so it does not walk through the same redirects
        // again.
        currentURL_ = ClientURL(client, *q);
    }
    // The HEAD was redirected to another origin: the GET goes there, from a client that takes
    // that origin for its own.
    const bool moved = q->result == 0 && q->response.status == 200 && !q->endOrigin.empty();
    // response_ points into the request removed on the next line, so it has to be cleared first; q
    // is not used again until it is fetched anew for the GET.
    response_ = nullptr;
    client.RemoveRequest(head);
    if (moved) client.ResetTarget();
    if (!Going()) return Fetched::kFailed;

    const int32_t get = client.AddGetRequest(currentURL_.c_str(), "*/*");
    if (get < 0) {
        Logf(1, "Error queueing GET request for %s", url.c_str());
        return Fetched::kFailed;
    }
    if (!credentials("GET")) return Fetched::kFailed;
    client.SetRequestStopOnError(get, true);
    Logf(5, "Sending GET request to %s", LogEscapeText(currentURL_).c_str());
    const ZPErr run = client.RunRequests(false);
    logRefusals();
    q = GetHTTPClientRequest(&client, get);
    if (!q) {
        Logf(1, "Error getting request for GET request for %s", url.c_str());
        return Fetched::kFailed;
    }
    response_ = &q->response;
    if (q->result != 0) Logf(1, "HTTP GET response failcode: %d", int(q->result));
    if (tooMany(q)) return Fetched::kFailed;
    // A failed run ends the fetch here only if no status arrived. Once there is a status, the
    // checks below decide by the answer itself.
    if (run != 0 && run != kHTTPClnClosed && q->response.status <= 0) {
        Logf(1, "Error %d processing GET request for %s", int(run), LogEscapeText(currentURL_).c_str());
        return Fetched::kFailed;
    }
    // From here on the log lines, the remote host of the messages and the error reports name the
    // URL that answered.
    if (q->response.status > 0) currentURL_ = ClientURL(client, *q);
    if (ModuleLogOn(kLogRSSMsg, 5)) {
        Logf(5, "Received GET response from %s:", LogEscapeText(currentURL_).c_str());
        Logf(5, "  %s %d", LogEscapeText(q->response.version).c_str(), int(q->response.status));
        for (size_t i = 0; i < q->response.headers.Count(); i++) {
            const HTTPHeaderPair* h = q->response.headers.Nth(i);
            Logf(5, "  %s:%s", LogEscapeText(h->GetName()).c_str(), LogEscapeText(h->GetValue()).c_str());
        }
        LogBody("GET", q->response.body);
    }
    // Both a status other than 200 and an empty body are reported to the recipient as a message,
    // not just logged.
    if (q->response.status != 200) {
        ReportFeedError(q, 0);
        return Fetched::kFailed;
    }
    if (!q->response.body || ZPGetHandleSize64(q->response.body) == 0) {
        Logf(1, "GET response contains no data for %s", LogEscapeText(currentURL_).c_str());
        ReportFeedError(q, 0);
        return Fetched::kFailed;
    }
    // Tested after the status, so an error answer that was also cut short is still reported to the
    // recipient, while a broken 200 answer is only logged.
    if (q->result != 0) {
        // Cut short (a connection lost, the byte limit): not the whole feed.
        Logf(1, "Error %d processing GET request for %s", int(q->result), LogEscapeText(currentURL_).c_str());
        return Fetched::kFailed;
    }
    return Parse(q->response) ? Fetched::kParsed : Fetched::kFailed;
}

void CRSSMsg::LogBody(const char* label, ZPHandle body) {
    if (!body || !ModuleLogOn(kLogRSSMsg, 5)) return;
    const uint64_t size = ZPGetHandleSize64(body);
    uint8_t state = 0;
    const char* p = static_cast<const char*>(ZPLockHandle(body, &state));
    if (!p) return;
    // Lines end at a CR (an LF after it is passed over); each goes in pieces of 128 characters.
    for (uint64_t i = 0; i < size;) {
        uint64_t end = i;
        while (end < size && p[end] != '\r') end++;
        // A line of 300 characters is logged as 128, 128 and 44. The test at == i lets an empty
        // line through once, and the break below then ends the loop.
        for (uint64_t at = i; at < end || at == i; at += 128) {
            const int n = int(std::min<uint64_t>(128, end - at));
            Logf(5, "%s: %s", label, LogEscapeText(std::string_view(p + at, size_t(n)), 600).c_str());
            if (end == i) break;
        }
        i = end + 1;
        if (i < size && p[i] == '\n') i++;
    }
    ZPUnlockHandle(body, state);
}

// Builds doc_ and reads the feed header. False covers errors, a feed without items and a feed that
// is up to date by its own date; Fetch turns all of them into kFailed, which Run treats like
// kUpToDate.
bool CRSSMsg::Parse(const HTTPClientResponse& response) {
    const uint64_t size = ZPGetHandleSize64(response.body);
    uint8_t state = 0;
    const void* data = ZPLockHandle(response.body, &state);
    if (!data) {
        Logf(1, "Error retrieving feed for %s: pResponse is NULL", LogEscapeText(currentURL_).c_str());
        return false;
    }
    doc_ = new (std::nothrow) FeedDocument(data, size_t(size), nullptr, ModuleLogOn(kLogRSSMsg, 6));
    // The lock ends as soon as the document is built, while doc_ is used until the end of
    // ImportItems, so the document must not depend on the locked bytes.
    ZPUnlockHandle(response.body, state);
    if (!doc_) {
        Logf(1, "Error creating XML parser: not enough memory");
        return false;
    }
    FeedInfo info;
    if (!doc_->ReadHeader(&info)) {
        Logf(1, "RSS feed contains no items for %s", LogEscapeText(currentURL_).c_str());
        return false;
    }
    // Remembers whether the title is real, since the next line puts "(null)" in place of a missing
    // one.
    feedTitled_ = info.title.has_value();
    feedTitle_ = info.title.value_or("(null)");
    feedTime_ = info.lastUpdated ? ParseFeedDate(info.lastUpdated->c_str()) : 0;
    // Without a usable date of its own the feed takes its time from Last-Modified, else from Date.
    // threadByLink_ is set even when one of them helps, and ImportItem then leaves the item's date
    // out of the thread value.
    if (feedTime_ == 0) {
        std::string d = LastHeader(response, "Last-Modified");
        if (d.empty()) d = FirstHeader(response, "Date");
        feedTime_ = d.empty() ? 0 : ParseFeedDate(d.c_str());
        threadByLink_ = true;
    }
    // A time of 0 means unknown and does not stop the import; the items are then judged one by
    // one.
    if (feedTime_ != 0 && request_.LastRequest >= feedTime_) {
        Logf(1, "RSS feed up to date for %s", LogEscapeText(currentURL_).c_str());
        return false;
    }
    // The feed's ttl wins over the configured interval but is raised to at least 5: 3 becomes 5
    // and 60 stays 60. Zero leaves the configured value.
    if (info.ttl != 0) refresh_ = std::max<int32_t>(info.ttl, 5);
    return true;
}

// What makes an item new to the recipient: dated after the last collection, or undated and not in
// the feed at its last collection (identity: the digest it is known by then).
bool CRSSMsg::FreshItem(const FeedItem& item, const std::string& key, uint32_t* itemTime, std::string* identity) {
    *itemTime = 0;
    // Stays empty for a dated item. ImportItems relies on that to keep dated items out of the seen
    // store.
    identity->clear();
    // The comparison is strict: with a last request at 1000, an item dated 1000 is old and one
    // dated 1001 is new.
    if (item.date && ReadFeedDate(item.date->c_str(), itemTime)) return request_.LastRequest < *itemTime;
    *itemTime = 0;
    *identity = MD5Hex(item.Identity());
    return !FeedSeenStore::Instance().Seen(key, *identity);
}

// Walks the document twice from its last item to its first: once to count the new items, once to
// file them. The seen store changes only after the second pass, so FreshItem gives the same
// answers in both.
void CRSSMsg::ImportItems() {
    FeedSeenStore& seen = FeedSeenStore::Instance();
    const std::string key = FeedKey();
    const std::string url = LogEscapeText(currentURL_);
    std::unordered_set<std::string> present, imported;
    bool complete = true;
    FeedItem item;
    bool any = false;
    uint32_t itemTime = 0;
    std::string identity;
    // A feed files at most the bound in one collection: its newest new items. The older ones are
    // left (an undated one comes again at the next collection).
    const uint32_t bound = RSSCollector().messagesPerLogin ? RSSCollector().messagesPerLogin : kRSSItemsPerFeed;
    uint64_t fresh = 0;
    for (bool more = doc_->LastItem(&item); more; more = doc_->PreviousItem(&item)) {
        if (FreshItem(item, key, &itemTime, &identity)) fresh++;
        item.Clear();
    }
    // With a bound of 20 and 25 new items, the first 5 new ones met in the second pass are left
    // and the other 20 are filed.
    uint64_t leave = fresh > bound ? fresh - bound : 0;
    if (leave)
        Logf(1, "RSS feed %s has %llu new items: the %llu oldest are not filed (at most %u in one collection)",
             url.c_str(), static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(leave), bound);
    for (bool more = doc_->LastItem(&item); more; more = doc_->PreviousItem(&item)) {
        any = true;
        if (!Going()) {
            // Items not reached are missing from present, and the flag keeps Update from taking
            // them for items gone from the feed.
            complete = false;
            break;
        }
        const bool isFresh = FreshItem(item, key, &itemTime, &identity);
        // Done before the item is judged, so that one already seen counts as still in the feed and
        // stays remembered.
        if (!identity.empty()) present.insert(identity);
        const std::string title = LogEscapeText(item.title.value_or("(null)"));
        if (!isFresh) {
            Logf(5, "Skipping already seen item %s", title.c_str());
        } else if (leave) {
            leave--;
            Logf(5, "Leaving item %s: past the items of one collection", title.c_str());
        } else {
            Logf(5, "Importing item %s", title.c_str());
            if (!ImportItem(item, itemTime)) {
                complete = false;
                break;
            }
            // Added only after ImportItem reported the message as filed, so an item that failed is
            // tried again at the next collection.
            if (!identity.empty()) imported.insert(identity);
        }
        item.Clear();
    }
    if (!any) Logf(1, "RSS feed contains no items for %s", url.c_str());
    // Also runs after a broken pass, so the undated items filed before the break are not filed
    // twice.
    seen.Update(key, present, imported, complete);
}

bool CRSSMsg::ImportItem(const FeedItem& constItem, uint32_t itemTime) {
    // RenderFeedItem and SendCategories take the item as changeable, so they get a copy and the
    // caller's item stays as it was.
    FeedItem item = constItem;
    // Rendered before StartMessage, so a failure here leaves no message half sent.
    const std::optional<std::string> html = RenderFeedItem(&item);
    if (!html) {
        Logf(0, "Error creating HTML: out of memory");
        return false;
    }
    sender_ = feedTitle_;
    remoteHost_ = currentURL_;
    if (StartMessage(4, 1) != 0) return false;
    CIMRFCd* d = Decoder();
    // Mail rules are for mail: a feed's items are not filtered by them.
    d->DisableRules();
    FeedHeaderFacts f;
    f.requestURL = request_.URL;
    f.host = hostText_;
    f.version = ZR_VERSION_TEXT;
    f.transientID = objID_;
    const std::string when = MessageTimeText();
    f.timeText = when;
    f.zoneText = TraceZoneText(ZPGetUTCOffset());
    f.threadNumber = d->MsgInfo.ThreadNumber;
    const std::string formatted = item.FormattedDate();
    const std::string link = item.link.value_or("");
    // An item without a link gets a random thread value. Otherwise it is a checksum of the link,
    // together with the date if the feed has a usable date of its own, so an item with the same
    // link and date gets the same value again.
    if (!item.link) f.threadValue = ZPRandom32(0xFFFFFFFFu);
    else if (threadByLink_) f.threadValue = CalcCRC32(link.data(), link.size());
    else {
        const std::string both = link + (formatted.empty() ? "(null)" : formatted);
        f.threadValue = CalcCRC32(both.data(), both.size());
    }
    const std::string dateText = formatted.empty() ? when : formatted;
    // Depends on link and date text, so a dated item gets the same ID each time it is collected.
    // An undated one is given the time of the message instead, and its ID changes with it.
    f.messageID = "rss." + MD5Hex(link + dateText) + "@" + hostText_;
    // itemTime is 0 for an item without a readable date, which then carries the time of the
    // message.
    f.date = FormatFeedDate(itemTime ? itemTime : messageTime_);
    f.subject = item.title.value_or("(null)");
    f.to = recipient_;
    for (const std::string& line : FeedItemHeaderLines(f)) FeedLine(line.data(), line.size());
    SendFeedState();
    SendCategories(item);
    // The blank line ends the header, so it follows the header lines and the two field records and
    // comes before the body.
    FeedLine("", 0);
    FeedBody(*html);
    const CollectorVerdict v = EndMessage();
    if (v == CollectorVerdict::kFiled) {
        WaitForCoreClose();
        if (coreClosed_ && coreConfirmed_) Logf(3, "Message %lu confirmed by Server)", static_cast<unsigned long>(objID_));
        else Logf(3, "Message %d NOT confirmed by Server", int(objID_));
    }
    // A message handed over but not confirmed counts as not filed: ImportItems then stops the pass
    // and does not remember the item.
    const bool filed = v == CollectorVerdict::kFiled && coreConfirmed_;
    MessageDone();
    return filed;
}

void CRSSMsg::SendFeedState() {
    uint8_t rec[kMGPRecvRecord] = {0};
    ZPStore16(rec, uint16_t(objID_));
    ZPStore16(rec + 2, kFeedStateCode);
    int32_t cid = int32_t(request_.RcptCID), feed = int32_t(request_.FeedSysID), refresh = refresh_;
    // Each call packs its field at the offset n that the one before returned, so the calls have to
    // stay chained in this way.
    size_t n = PackFieldData(rec + 10, 0, 1000, 14, &cid);
    n = PackFieldData(rec + 10, n, 1001, 14, &feed);
    n = PackFieldData(rec + 10, n, 1003, 14, &refresh);
    // The low bits hold the length of the fields and 0x8000 marks the last record, here the only
    // one: 30 bytes give 0x801E. SendCategories marks its records the same way.
    ZPStore16(rec + 8, uint16_t(0x8000 | n));
    if (SendMsgIndexed(8, rec, int(10 + n), false) != 0) Logf(1, "Error sending the state of feed %s",
                                                                 LogEscapeText(currentURL_).c_str());
}

void CRSSMsg::SendCategories(FeedItem& item) {
    const std::string value = FeedCategoriesValue(item.categories);
    if (value.empty()) return;
    FieldDataBlock block;
    FieldDataBlockInit(&block);
    int ok;
    // A short value goes with its length in one byte in front, so 5 bytes of text make a record of
    // 6. From 256 on the length no longer fits a byte and the text goes without it, which happens
    // only for a single very long category.
    if (value.size() < 256) {
        std::string counted(1, char(value.size()));
        counted += value;
        ok = AddFieldDataRecord(&block, kFieldCategories, -1, 0, uint32_t(counted.size()), counted.data());
    } else {
        ok = AddFieldDataRecord(&block, kFieldCategories, -1, 107, uint32_t(value.size()), value.data());
    }
    uint32_t size = 0;
    // If the field could not be added, data is null and the loop sends nothing, but the block is
    // still disposed of below.
    const uint8_t* data = ok ? FieldDataBlockTrim(&block, &size) : nullptr;
    // Leaves room for the 10 bytes in front of the data in each record.
    constexpr uint32_t kChunk = kMGPMaxBody - 10;
    for (uint32_t at = 0; data && at < size;) {
        const uint32_t n = std::min(kChunk, size - at);
        uint8_t rec[kMGPRecvRecord] = {0};
        ZPStore16(rec, uint16_t(objID_));
        ZPStore16(rec + 2, kFormDataCode);
        ZPStore16(rec + 8, uint16_t(n | (at + n == size ? 0x8000 : 0)));
        std::memcpy(rec + 10, data + at, n);
        // Leaves the loop and not the function, so the block is released after a failed send too.
        if (SendMsgIndexed(8, rec, int(10 + n), false) != 0) break;
        at += n;
    }
    FieldDataBlockDispose(&block);
}

// Sends the HTML line by line, taking CR, LF or the pair as one line end. An empty line is passed
// on as an empty line; a line end at the very end of the text adds none.
void CRSSMsg::FeedBody(const std::string& html) {
    size_t i = 0;
    while (i < html.size()) {
        size_t end = html.find_first_of("\r\n", i);
        if (end == std::string::npos) end = html.size();
        // A long line goes in pieces, each ending after a tag or before a blank.
        size_t at = i;
        while (end - at > kBodyLineMax) {
            // Looks back from 900 characters for a tag end, then for a blank, and accepts neither
            // in the first 450, which would make very short pieces. With neither found, it cuts at
            // the limit: 2000 characters without a break go as 901, 901 and 198.
            size_t cut = html.rfind('>', at + kBodyLineMax);
            if (cut == std::string::npos || cut < at + kBodyLineMax / 2) {
                cut = html.rfind(' ', at + kBodyLineMax);
                if (cut == std::string::npos || cut < at + kBodyLineMax / 2) cut = at + kBodyLineMax;
                else cut--;  // the blank begins the next line
            }
            FeedLine(html.data() + at, cut + 1 - at);
            at = cut + 1;
        }
        FeedLine(html.data() + at, end - at);
        i = end;
        if (i < html.size() && html[i] == '\r') i++;
        if (i < html.size() && html[i] == '\n') i++;
    }
}

// Files a message about the failure in place of the feed's items. The code matters only when there
// is no request; otherwise the status of the answer is reported. A start that fails returns its
// error, and everything after it returns 0.
int32_t CRSSMsg::ReportFeedError(const HTTPClientRequest* q, int32_t code) {
    sender_ = "RivorovovuRSSClient@" + hostText_;
    remoteHost_ = currentURL_;
    if (int32_t r = StartMessage(4, 1)) return r;
    const std::string when = MessageTimeText();
    auto line = [this](const std::string& s) { FeedLine(s.data(), s.size()); };
    line("Received: from " + currentURL_);
    line("\tby " + hostText_ + " (Rivorovovu RSS Client v" ZR_VERSION_TEXT ")");
    line("\ttransient id " + std::to_string(objID_) + "; " + when + " " + TraceZoneText(ZPGetUTCOffset()));
    char random[64];
    // Random numbers give each report its own Message-ID, where ImportItem derives the ID from the
    // item.
    std::snprintf(random, sizeof random, "%u.%u.%u.%u", ZPRandom32(0xFFFFFFFFu), ZPRandom32(0xFFFFFFFFu),
                  ZPRandom32(0xFFFFFFFFu), ZPRandom32(0xFFFFFFFFu));
    line("Message-ID: <rss." + MD5Hex(random) + "@" + hostText_ + ">");
    line("Date: " + FormatFeedDate(messageTime_));
    const HTTPClientResponse* resp = q ? &q->response : nullptr;
    std::string subject;
    if (q) subject = "Error " + std::to_string(resp->status) + " receiving RSS feed from " + currentURL_;
    else if (code == 1044) subject = std::string(request_.URL) + " not found";
    else subject = "Error " + std::to_string(code) + " occurred connecting to " + request_.URL;
    for (const std::string& s : FoldedHeader("Subject", subject)) line(s);
    line("To: " + recipient_);
    line("MIME-Version: 1.0");
    const uint64_t size = resp && resp->body ? ZPGetHandleSize64(resp->body) : 0;
    std::string body;
    if (size > 0) {
        uint8_t state = 0;
        if (const void* p = ZPLockHandle(resp->body, &state)) {
            // At most 1 MiB (1048576 bytes) of the server's answer is copied into the message.
            body.assign(static_cast<const char*>(p), size_t(std::min<uint64_t>(size, 1u << 20)));
            ZPUnlockHandle(resp->body, state);
        }
    }
    if (!body.empty()) {
        // A body that is not empty came from resp, so resp cannot be null here.
        const std::string type = FirstHeader(*resp, "Content-Type");
        line(strcasecmp(type.c_str(), "text/html") == 0 ? "Content-Type: text/html" : "Content-Type: text/plain");
        line("");
        FeedBody(body);
    } else {
        line("Content-Type: text/plain");
        line("");
        // An answer with status 200 reaches the last branch, which says that there was no data.
        if (resp && resp->status != 200) line("Error receiving RSS feed: " + std::to_string(resp->status));
        else if (code == 1044) line(std::string(request_.URL) + " not found");
        else line("GET response contains no data for " + currentURL_);
    }
    const CollectorVerdict v = EndMessage();
    if (v == CollectorVerdict::kFiled) WaitForCoreClose();
    MessageDone();
    return 0;
}

// Takes the next waiting request and makes a session for it. Null means no request, no connection
// object or no memory.
CInetSvc* NewRSSMsg() {
    RSSFeedRequest request{};
    if (!NextRSSRequest(&request)) return nullptr;
    CMGConnObject* conn = GWConnObject();
    CInetSvc* session = conn ? new (std::nothrow) CRSSMsg(conn, RSSCollector().decoderFactory, request) : nullptr;
    // Clears the local copy of the password whether or not a session was made; the session wipes
    // its own copy in its destructor.
    OPENSSL_cleanse(request.FeedPassword, sizeof request.FeedPassword);
    return session;
}

// ---- crash diagnostics --------------------------------------------------------------------------

void DumpFeedResponse(const void* session, const HTTPClientResponse* response, ZPOutputFn out) {
    char line[160];
    std::snprintf(line, sizeof line, "\n\nCrash diagnostics for %p:\n", session);
    out(line);
    std::snprintf(line, sizeof line, "pResponse: %p\n", static_cast<const void*>(response));
    out(line);
    if (!response) return;
    std::snprintf(line, sizeof line, "pResponse->Body: %p\n", static_cast<const void*>(&response->body));
    out(line);
    if (!response->body) return;
    std::snprintf(line, sizeof line, "pResponse->Body.hBody: %08lx\n", static_cast<unsigned long>(response->body));
    out(line);
    uint8_t state = 0;
    const void* data = ZPLockHandle(response->body, &state);
    if (!data) return;
    DumpMessageText(out, static_cast<const char*>(data), size_t(ZPGetHandleSize64(response->body)));
    ZPUnlockHandle(response->body, state);
}

void CRSSMsg::DumpDiagnostics(ZPOutputFn out) const { DumpFeedResponse(this, response_, out); }

// The tag is the same 'RMsg' that kRSSKind carries, so the two belong together when one changes.
void RegisterFeedCrashDiagnostics() { ZPRegisterTaskDiagnostics(InetTag('R', 'M', 's', 'g'), FeedSessionDiagnostics); }

// ---- the template document -------------------------------------------------------------------------

void LoadFeedTemplateDocument() {
    std::string text;
    if (tMIMEDocSource source = MIMEGetDocumentSource()) {
        auto take = [](const char*, const uint8_t* body, size_t length, const uint8_t*, size_t, int16_t, uint32_t,
                       void* user, int, int) -> int {
            // The text is copied out through the user pointer. assign replaces what was there, so
            // if the function is called more than once, the last body that is not empty counts.
            if (body && length) static_cast<std::string*>(user)->assign(reinterpret_cast<const char*>(body), length);
            return 1;
        };
        source(take, &text, "RSS Feed Template");
    }
    // Called even if there is no document source or it delivered nothing; the length is then 0.
    LoadFeedTemplate(text.data(), text.size());
}
