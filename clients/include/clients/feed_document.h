// The feed model: the body of a fetched RSS (0.9x, 1.0, 2.0) or Atom feed parsed by libxml2 into
// a tree, its channel or feed header read into a FeedInfo and its items read one at a time into a
// FeedItem, from the last item in the document to the first.
//
// The parser never loads a DTD, never substitutes entities and never goes to the network, so an
// external entity stays an unexpanded reference and an entity bomb stays small; libxml2's own
// limits on depth and text sizes hold. Texts come from the tree as UTF-8, whatever encoding the
// document declared.
//
// The HTML values of an item (description, summary, enclosure) are HTML as the feed gave it,
// with character references brought to UTF-8 (feed_render.h); they are made safe for a mailbox
// only when an item is rendered (feed_template.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlNode xmlNode;
typedef struct _xmlAttr xmlAttr;

enum FeedDialect : int32_t {
    kFeedUnknown = 0,
    kFeedRSS = 1,   // root "rss", version other than "2.0"
    kFeedRSS1 = 2,  // RSS 1.0: an RDF root with the RSS 1.0 namespace
    kFeedRSS2 = 3,  // root "rss" with version "2.0"
    kFeedAtom = 4,  // root "feed"
};

// Namespace URIs the reader tests.
extern const char* const kFeedNSRSS1;
extern const char* const kFeedNSContent;
extern const char* const kFeedNSSyndication;
extern const char* const kFeedNSDublinCore;
extern const char* const kFeedNSAtom;

class FeedDocument;

// One attribute as the attribute walk gives it.
struct FeedAttribute {
    const char* name = nullptr;
    const char* value = nullptr;   // null when the attribute has no text
    const char* prefix = nullptr;  // null without a namespace
    const char* uri = nullptr;
};

// The wrapper of one node of the tree: its child and attribute cursors.
class FeedNode {
  public:
    FeedNode(FeedDocument* doc, xmlNode* node) : doc_(doc), node_(node) {}

    const char* Name() const;
    int Type() const;
    // n = 0: the element's namespace URI; n > 0: the n-th declaration after it on the element
    // that declares it. Null when there is no such entry.
    const char* NamespaceURI(int n = 0) const;
    bool InNamespace(const char* uri) const;
    bool HasNamespace() const;
    int ChildCount() const;
    // The child walks skip blank text nodes and move the child cursor.
    FeedNode* FirstChild();
    FeedNode* NextChild();
    FeedNode* LastChild();
    FeedNode* PreviousChild();
    int AttributeCount() const;
    bool FirstAttribute(FeedAttribute* out);
    bool NextAttribute(FeedAttribute* out);
    // The value of the first attribute of that name (any namespace), null when absent.
    const char* Attribute(const char* name) const;
    // A text or CDATA node: its content. An element: its text and CDATA children joined; "" when
    // it has none or has a child of another kind. Valid until the next Text of the document.
    const char* Text();
    // Appends the subtree as HTML: element names and attributes as they are, text and attribute
    // values escaped, comments and processing instructions left out. forcedName (an RSS 2.0
    // enclosure: "embed") picks the element from the "type" attribute: "img" for images, "embed"
    // for audio and video, else a link "a" holding its URL. False when memory ran out (out holds
    // what was written).
    bool FormatNode(std::string* out, const char* forcedName = nullptr);

    xmlNode* node() const { return node_; }
    FeedDocument* document() const { return doc_; }

  private:
    FeedNode* Wrap(xmlNode* n);
    bool FormatInto(std::string* out, const char* forcedName, int depth);

    FeedDocument* doc_;
    xmlNode* node_;
    xmlNode* child_ = nullptr;
    xmlAttr* attr_ = nullptr;
};

bool IsBlankText(const xmlNode* node);

using FeedText = std::optional<std::string>;

struct FeedInfo {
    int32_t ttl = 0;
    FeedText title, lastUpdated;
    FeedText imageURL, imageTitle, imageDescription, imageLink;
    int32_t imageWidth = 0, imageHeight = 0;

    void Clear() { *this = FeedInfo(); }
    // The channel image as a (linked) img element; empty without an image URL.
    std::string ImageHTML() const;
};

struct FeedItem {
    FeedText link, title, date, summary, description, enclosure;
    FeedText guid;  // the RSS guid or the Atom id: what tells an item without a date from another
    std::vector<std::string> categories;
    FeedText joinedCategories;

    void Clear() { *this = FeedItem(); }
    // The date as an RFC 1123 text (a date that begins with a day name and a comma as it is);
    // empty without a date.
    std::string FormattedDate() const;
    // Adds a category: blanks trimmed, commas removed, empty ones and repeats (ignoring case)
    // passed over.
    void AddCategory(const char* text);
    // The categories joined with the separator; empty when there are none.
    const std::string& JoinCategories(char separator);
    // What identifies the item among the feed's items: its guid, else its link, else its title
    // and description. Empty when the item has none of them.
    std::string Identity() const;
};

class FeedDocument {
  public:
    // Parses the body (length bytes). encoding: the name to parse with, null to let the
    // document say. A body that is no XML leaves an empty document, which ReadHeader refuses.
    FeedDocument(const void* body, size_t length, const char* encoding = nullptr, bool reportErrors = false);
    ~FeedDocument();
    FeedDocument(const FeedDocument&) = delete;
    FeedDocument& operator=(const FeedDocument&) = delete;

    // Detects the dialect and reads the header; false with Error() set.
    bool ReadHeader(FeedInfo* info);
    // The last readable item of the container, then each one before it; false when none is left.
    bool LastItem(FeedItem* item);
    bool PreviousItem(FeedItem* item);
    // One item element into item; false ("no data" or no memory) with the item cleared.
    bool ReadItem(FeedNode* element, FeedItem* item);

    FeedDialect Dialect() const { return dialect_; }
    const char* Error() const { return error_; }
    const char* ItemName() const { return itemName_; }
    bool Parsed() const { return doc_ != nullptr; }

    // The shared text buffer of FeedNode::Text and the wrapper of a node.
    std::string& Scratch() { return scratch_; }
    FeedNode* Wrap(xmlNode* node);

    // A process-wide switch that makes the reader print what it sees (TestFeedXML).
    static void SetTrace(bool on);
    static bool Trace();

  private:
    bool Fail(const char* reason);
    bool ReadImage(FeedNode* image, FeedInfo* info);
    bool WalkFrom(FeedNode* child, FeedItem* item, bool allowChannel);
    bool ReadItemChild(FeedNode* child, FeedItem* item, bool* data);

    xmlDoc* doc_ = nullptr;
    FeedDialect dialect_ = kFeedUnknown;
    const char* itemName_ = "";
    const char* feedDateName_ = "";
    const char* itemDateName_ = "";
    FeedNode* container_ = nullptr;
    const char* error_ = nullptr;
    bool linkIsAlternate_ = false;  // the item's link came from an alternate link
    std::vector<FeedNode*> wrappers_;
    std::string scratch_;
};

// Seconds since 1904-01-01 UTC (0: none) of a feed date: the ISO 8601 forms of Atom and Dublin
// Core (with or without separators, fraction and zone; a date alone), else an RFC 822 date. A
// text that holds no date gives the current time; none or "" gives 0.
uint32_t ParseFeedDate(const char* text);
// The same without the fallback: false when the text holds no date it can read.
bool ReadFeedDate(const char* text, uint32_t* seconds);

// Minutes of a syndication module's update schedule (period "hourly" ... "yearly", frequency,
// base date): without a base the period over the frequency, with one the minutes until the next
// update after now. 0 for an unknown period or a frequency that is not positive.
int32_t SyndicationInterval(const char* period, const char* frequency, const char* base);

// Parses a feed file and prints what the reader sees (a diagnostic nothing in the service calls).
void TestFeedXML(const char* path);
