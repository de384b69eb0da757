// The feed session of the RSS collector: one feed of one recipient, as the core server's request
// names it. The feed is fetched with the outbound HTTP client (HEAD, then GET, with the feed's
// credentials), and every item that is new since the feed was last collected becomes an HTML mail
// message in the recipient's mailbox, oldest first: rendered through the item template and handed
// line by line, after header lines of its own, to a message decoder on the gateway link. With each
// item the core server learns the feed's state (recipient, feed and refresh interval) and the
// item's categories. A fetch that the server answers with an error reaches the recipient as an
// error notice.
//
// An item is new when its date is later than the request's last collection. An item without a
// date is new when its guid (else its link) was not among the undated items of the feed the last
// time the feed was collected in this run of the program.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clients/collector_msg.h"
#include "clients/collectors.h"
#include "zp/zp_mem.h"
#include "zp/zp_symbols.h"

struct FeedItem;
struct HTTPClientRequest;
struct HTTPClientResponse;
class CHTTPClient;
class FeedDocument;

// A header line as RFC 5322 wants it: a value that is not plain ASCII as RFC 2047 encoded words,
// and folded at blanks into lines of at most 78 characters where it can be.
std::vector<std::string> FoldedHeader(const char* name, const std::string& value);

// What the header of an item's message says.
struct FeedHeaderFacts {
    std::string requestURL;   // the feed's URL as the request names it
    std::string host;         // the gateway's Internet host name
    std::string version;
    int32_t transientID = 0;
    std::string timeText;     // the local time of the message
    std::string zoneText;     // "+0100"
    uint32_t threadNumber = 0;
    uint32_t threadValue = 0;
    std::string messageID;    // without the angle brackets
    std::string date;         // RFC 5322
    std::string subject;
    std::string to;
};
std::vector<std::string> FeedItemHeaderLines(const FeedHeaderFacts& facts);

// The categories as field 8021 carries them: separated by the byte 2, cut at category boundaries
// from the end to fewer than 100 characters, with a separator at the end; empty for none.
std::string FeedCategoriesValue(const std::vector<std::string>& categories);

// The undated items seen in each feed's last collection, by their identity.
class FeedSeenStore {
  public:
    static FeedSeenStore& Instance();
    bool Seen(const std::string& feedKey, const std::string& identity) const;
    // After a collection: the identities imported now, and those seen before that the feed still
    // holds (all that were seen before when the walk did not reach every item).
    void Update(const std::string& feedKey, const std::unordered_set<std::string>& present,
                const std::unordered_set<std::string>& imported, bool complete);
    void Clear();

  private:
    std::unordered_map<std::string, std::unordered_set<std::string>> feeds_;
};

class CRSSMsg final : public CCollectorMsg {
  public:
    CRSSMsg(CMGConnObject* conn, CollectorDecoderFactory factory, const RSSFeedRequest& request);
    ~CRSSMsg() override;

    void Run(ZPTaskID task) override;

    // The error notice of a failed fetch: 0, 1002 without a decoder, or the decoder's open result.
    int32_t ReportFeedError(const HTTPClientRequest* request, int32_t code);
    // A response body in the log (level 5 of "RSSMsg"), line by line in pieces of 128.
    void LogBody(const char* label, ZPHandle body);
    // What the crash report says of the session: the response being read, with its body.
    void DumpDiagnostics(ZPOutputFn out) const;

  private:
    enum class Fetched { kParsed, kUpToDate, kFailed };
    Fetched Fetch();
    bool Parse(const HTTPClientResponse& response);
    void ImportItems();
    bool FreshItem(const FeedItem& item, const std::string& key, uint32_t* itemTime, std::string* identity);
    bool ImportItem(const FeedItem& item, uint32_t itemTime);
    void SendFeedState();
    void SendCategories(FeedItem& item);
    void FeedBody(const std::string& html);
    std::string FeedKey() const;
    bool Going();

    RSSFeedRequest request_;
    const HTTPClientResponse* response_ = nullptr;  // while a fetch's answer is read
    std::string currentURL_;
    std::string hostText_;
    std::string recipient_;  // the To line's address
    int32_t refresh_ = 30;
    uint32_t feedTime_ = 0;
    bool threadByLink_ = false;
    FeedDocument* doc_ = nullptr;
    std::string body_;  // the fetched feed
    std::string feedTitle_;
    bool feedTitled_ = false;
};

// The work service's factory: the next feed request becomes a session on the gateway link (null
// when there is none, no link or no memory).
CInetSvc* NewRSSMsg();

// The collector's start reads the "RSS Feed Template" document; its stop drops the template.
void LoadFeedTemplateDocument();

// The crash report's lines about a feed session and the answer it holds (none: null).
void DumpFeedResponse(const void* session, const HTTPClientResponse* response, ZPOutputFn out);
// Registers the crash report's writer for the feed sessions' tasks ('RMsg').
void RegisterFeedCrashDiagnostics();
