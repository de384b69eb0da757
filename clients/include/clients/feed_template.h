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
// True when an exception line of the block document names the URL: besides being collected
// whatever the block lines say, such a feed may be on this machine or a private network (a feed
// that no exception names is fetched only from public addresses).
bool IsFeedNamed(const char* url);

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
