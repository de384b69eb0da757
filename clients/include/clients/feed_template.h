// What shapes the feed collector: the block list of feeds not to collect ("Rules.RSSFeedBlock")
// and the item template ("RSS Feed Template") through which each collected item becomes the HTML
// body of a mail message.
//
// The block document is a list of lines: "#" comments, wildcard patterns of feed URLs (the whole
// URL, "*" and "?", any letter case) and "regexp:" or "regex:" lines with a regular expression
// searched for in the URL; leading "+" characters make a line an exception, which wins over a
// block. A pattern written with the feed scheme ("feed://") counts as "http://"; a URL is tested
// with and without its "http://" or "https://".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct FeedItem;

class RSSFeedBlock {
  public:
    // One piece of the document; a line still open at the end of a piece goes on in the next,
    // and the last piece (eof) ends it. Lines keep at most 1023 characters.
    static void HandleFilterData(const char* data, size_t length, bool eof);
};
// Forgets both lists (before each load of the document, and when it goes).
void ReleaseFeedBlockLists();
bool IsFeedBlocked(const char* url);
// Whether a fetch made for a user (a feed, a web page) may reach an address of this machine, a
// link-local or a private one at the URL: only when an exception line names the URL and no block
// line names the URL or the address it goes to (addressURL: the URL with that address for its
// host, null when not known). Here a block line wins, where for the feed as a whole an exception
// wins over it (IsFeedBlocked): a wide exception that lets the feeds of this machine in does not
// open what a block line keeps out, the address as a name resolves too.
enum class LocalTarget { kAllowed, kNotNamed, kBlocked };
LocalTarget LocalTargetRule(const char* url, const char* addressURL);

// The built-in item template (lines separated by a carriage return).
extern const char* const kBuiltInFeedTemplate;

// Keeps a copy of the "RSS Feed Template" text (empty: the built-in one) and compiles it. A text
// whose compile reports errors is logged and the built-in template serves in its place.
void LoadFeedTemplate(const char* text, size_t length);
void FreeFeedTemplate();
// The text the items are rendered with.
const std::string& FeedTemplateText();

// The item rendered through the template into the HTML body of its message: the variables
// RSSTitle, RSSDate and RSSLink (text), RSSDescription and RSSEnclosure (HTML made safe for a
// mailbox; an item without a description shows its summary). None when the template cannot run.
// Without an item only the compile is made sure of.
std::optional<std::string> RenderFeedItem(const FeedItem* item);
