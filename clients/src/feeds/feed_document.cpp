// The feed model: nodes of the libxml2 tree, the header and the item walk.
#include "clients/feed_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "clients/feed_render.h"
#include "zp/zp_format.h"

// Parses a feed body with libxml2 and reads it into a header record and item records. ReadHeader
// works out the dialect, the element names to look for and the container of the items; LastItem
// and PreviousItem then walk that container backwards, so a successful ReadHeader comes first, and
// LastItem before PreviousItem. A wrapped node keeps one FeedNode, which holds the cursors of its
// child and attribute walks, so a position lasts between calls. Element text is gathered in one
// scratch string per document, so values are copied into the records at once.
const char* const kFeedNSRSS1 = "http://purl.org/rss/1.0/";
const char* const kFeedNSContent = "http://purl.org/rss/1.0/modules/content/";
const char* const kFeedNSSyndication = "http://purl.org/rss/1.0/modules/syndication/";
const char* const kFeedNSDublinCore = "http://purl.org/dc/elements/1.1/";
const char* const kFeedNSAtom = "http://www.w3.org/2005/Atom";

namespace {

// One flag for the whole process: SetTrace on one document's behalf turns tracing on for the
// others too.
bool gTrace = false;

void SilentXMLError(void*, const char*, ...) {}

const char* Str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// A fixed ASCII set, so neither the locale nor a char above 0x7F affects the answer, as they could
// with isspace.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A text field's value: leading and trailing white space removed.
std::string Trimmed(const char* text) {
    // Null gives an empty string, and so does text that is all white space. The result is a copy,
    // so it outlives the scratch string that Text() returns.
    if (!text) return {};
    while (IsWhite(*text)) text++;
    size_t n = std::strlen(text);
    while (n > 0 && IsWhite(text[n - 1])) n--;
    return std::string(text, n);
}

bool Named(FeedNode* n, const char* name) { return n && std::strcmp(n->Name(), name) == 0; }

// Reads the leading number and ignores what follows: "60 min" gives 60, while null or text without
// a number gives 0.
int32_t DecimalNumber(const char* text) {
    if (!text) return 0;
    return int32_t(std::strtol(text, nullptr, 10));
}

// The RSS 1.0 namespace, with or without its final slash, in any case.
bool IsRSS1Namespace(const char* uri) {
    if (!uri) return false;
    const size_t n = std::strlen(uri);
    const size_t full = std::strlen(kFeedNSRSS1);
    // The full URI has 24 characters, so only lengths 24 and 23 pass. Checking the length first
    // keeps out the module namespaces, which begin with the same text.
    return (n == full || n == full - 1) && strncasecmp(uri, kFeedNSRSS1, n) == 0;
}

// An element of RSS itself: without a namespace, or in RSS 1.0's (where every element of the
// feed is) or RSS 0.90's, not one of another vocabulary such as an Atom link inside RSS.
bool PlainRSS(FeedNode* n) {
    if (!n->HasNamespace()) return true;
    const char* uri = n->NamespaceURI(0);
    return IsRSS1Namespace(uri) || (uri && std::strcmp(uri, "http://my.netscape.com/rdf/simple/0.9/") == 0);
}

// The precision in "%.*s" prints the first indent characters of the blank string, so indent is the
// width of the margin.
void TraceNode(int indent, const char* label, FeedNode* n) {
    if (!gTrace || !n) return;
    const char* ns = n->NamespaceURI(0);
    if (ns)
        ZPPrintf("%.*s%s: type: %d, name: %s, ns: %s, children: %d\n", indent, "                          ", label,
                 n->Type(), n->Name(), ns, n->ChildCount());
    else
        ZPPrintf("%.*s%s: type: %d, name: %s, children: %d\n", indent, "                          ", label, n->Type(),
                 n->Name(), n->ChildCount());
}

}  // namespace

// ---- nodes -------------------------------------------------------------------------------------

bool IsBlankText(const xmlNode* node) {
    // Null and empty text count as blank. A CDATA section does not, even one of spaces only, so
    // the child walks still return it.
    if (!node) return true;
    if (node->type != XML_TEXT_NODE) return false;
    for (const xmlChar* p = node->content; p && *p; p++)
        if (!IsWhite(char(*p))) return false;
    return true;
}

// Gives an empty string instead of null, so callers can pass the result straight to strcmp.
const char* FeedNode::Name() const { return node_ && node_->name ? Str(node_->name) : ""; }
int FeedNode::Type() const { return node_ ? int(node_->type) : 0; }

// Index 0 is the element's own namespace; a higher index follows the list of declarations from
// there and gives null past its end.
const char* FeedNode::NamespaceURI(int n) const {
    if (!node_ || node_->type != XML_ELEMENT_NODE || !node_->ns) return nullptr;
    xmlNs* ns = node_->ns;
    for (int i = 0; i < n && ns; i++) ns = ns->next;
    return ns ? Str(ns->href) : nullptr;
}

bool FeedNode::HasNamespace() const { return node_ && node_->type == XML_ELEMENT_NODE && node_->ns; }

// The comparison is exact, with no allowance for case or a final slash as in IsRSS1Namespace. An
// element without a namespace is in none.
bool FeedNode::InNamespace(const char* uri) const {
    const char* own = NamespaceURI(0);
    return own && std::strcmp(own, uri) == 0;
}

// Counts blank text as well, unlike the walks below, so the count can be higher than the number of
// nodes FirstChild and NextChild return.
int FeedNode::ChildCount() const {
    int n = 0;
    if (node_ && node_->type == XML_ELEMENT_NODE)
        for (xmlNode* c = node_->children; c; c = c->next) n++;
    return n;
}

FeedNode* FeedNode::Wrap(xmlNode* n) { return n ? doc_->Wrap(n) : nullptr; }

// Puts the cursor on the first child that is not blank text. The cursor belongs to this element,
// so nested walks over different elements do not disturb each other, but a second walk over the
// same element moves the first one's place.
FeedNode* FeedNode::FirstChild() {
    child_ = node_ && node_->type == XML_ELEMENT_NODE ? node_->children : nullptr;
    while (child_ && IsBlankText(child_)) child_ = child_->next;
    return Wrap(child_);
}

// Once the walk has run off the end the cursor is null, and further calls keep returning null
// until FirstChild or LastChild sets it again.
FeedNode* FeedNode::NextChild() {
    if (!child_) return nullptr;
    do child_ = child_->next;
    while (child_ && IsBlankText(child_));
    return Wrap(child_);
}

// Shares its cursor with FirstChild, so a walk can start at either end and turn round with
// NextChild or PreviousChild.
FeedNode* FeedNode::LastChild() {
    child_ = node_ && node_->type == XML_ELEMENT_NODE ? node_->last : nullptr;
    while (child_ && IsBlankText(child_)) child_ = child_->prev;
    return Wrap(child_);
}

FeedNode* FeedNode::PreviousChild() {
    if (!child_) return nullptr;
    do child_ = child_->prev;
    while (child_ && IsBlankText(child_));
    return Wrap(child_);
}

int FeedNode::AttributeCount() const {
    int n = 0;
    if (node_ && node_->type == XML_ELEMENT_NODE)
        for (xmlAttr* a = node_->properties; a; a = a->next) n++;
    return n;
}

namespace {

// The pointers lead into the tree and hold as long as the document does. The value is null when
// the attribute has no child node or that node has no content; FormatInto then writes the bare
// name.
void FillAttribute(xmlAttr* a, FeedAttribute* out) {
    out->name = Str(a->name);
    out->value = a->children && a->children->content ? Str(a->children->content) : nullptr;
    out->prefix = a->ns && a->ns->prefix ? Str(a->ns->prefix) : nullptr;
    out->uri = a->ns ? Str(a->ns->href) : nullptr;
}

}  // namespace

bool FeedNode::FirstAttribute(FeedAttribute* out) {
    attr_ = node_ && node_->type == XML_ELEMENT_NODE ? node_->properties : nullptr;
    if (!attr_) return false;
    FillAttribute(attr_, out);
    return true;
}

// Returns false and leaves out untouched at the end of the list, or when FirstAttribute has not
// found an attribute before.
bool FeedNode::NextAttribute(FeedAttribute* out) {
    if (!attr_) return false;
    attr_ = attr_->next;
    if (!attr_) return false;
    FillAttribute(attr_, out);
    return true;
}

// Compares the local name only, so "resource" also finds rdf:resource. It leaves the attribute
// cursor alone and can be called during a FirstAttribute walk.
const char* FeedNode::Attribute(const char* name) const {
    if (!node_ || node_->type != XML_ELEMENT_NODE) return nullptr;
    for (xmlAttr* a = node_->properties; a; a = a->next)
        if (std::strcmp(Str(a->name), name) == 0) return a->children && a->children->content ? Str(a->children->content) : nullptr;
    return nullptr;
}

// For an element the result is the document's scratch string, which the next Text() call on any
// node of the document overwrites. Copy it before reading another.
const char* FeedNode::Text() {
    std::string& s = doc_->Scratch();
    s.clear();
    if (!node_) return s.c_str();
    if (node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE)
        return node_->content ? Str(node_->content) : "";
    if (node_->type != XML_ELEMENT_NODE) return "";
    try {
        for (xmlNode* c = node_->children; c; c = c->next) {
            // One child of another kind, such as an element or a comment, makes the whole text
            // empty: "a<b>c</b>" gives "", not "a". FeedDescriptionHTML and FeedAtomHTML take this
            // as the sign to look at the children instead.
            if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) {
                s.clear();
                return s.c_str();
            }
            if (c->content) s += Str(c->content);
        }
    } catch (const std::bad_alloc&) {
        s.clear();
    }
    return s.c_str();
}

// ---- the document ------------------------------------------------------------------------------

FeedDocument::FeedDocument(const void* body, size_t length, const char* encoding, bool reportErrors) {
    // xmlReadMemory takes the length as an int, hence the upper limit. A body refused here has no
    // tree, and ReadHeader then fails for want of a root.
    if (!body || length == 0 || length > size_t(INT32_MAX)) return;
    // No DTD, no entity substitution, no network: entities stay references in the tree.
    int options = XML_PARSE_RECOVER | XML_PARSE_NONET;
    // XML_PARSE_RECOVER is set in both branches, so a malformed feed still yields the part of the
    // tree libxml2 could build.
    if (reportErrors) {
        doc_ = xmlReadMemory(static_cast<const char*>(body), int(length), "feed.xml", encoding, options);
        return;
    }
    options |= XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Some errors (of the encoding conversion) go to the generic handler whatever the options
    // say: a feed's faults are not written to the program's standard error.
    xmlGenericErrorFunc handler = xmlGenericError;
    void* context = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, SilentXMLError);
    doc_ = xmlReadMemory(static_cast<const char*>(body), int(length), "feed.xml", encoding, options);
    // The handler is libxml2's shared state, not this document's, so the saved pair goes back as
    // soon as the parse is done.
    xmlSetGenericErrorFunc(context, handler);
}

FeedDocument::~FeedDocument() {
    // The wrappers go first, since clearing _private writes to nodes that xmlFreeDoc is about to
    // release.
    for (FeedNode* w : wrappers_) {
        w->node()->_private = nullptr;
        delete w;
    }
    if (doc_) xmlFreeDoc(doc_);
}

void FeedDocument::SetTrace(bool on) { gTrace = on; }
bool FeedDocument::Trace() { return gTrace; }

// A node has at most one wrapper, found again through _private. That is what keeps a cursor
// between calls, as PreviousItem needs. The document owns the wrappers, and node must not be null.
FeedNode* FeedDocument::Wrap(xmlNode* node) {
    if (node->_private) return static_cast<FeedNode*>(node->_private);
    FeedNode* w = new FeedNode(this, node);
    // The wrapper is listed before _private points to it, so a failed push_back cannot leave the
    // node with a pointer to a deleted wrapper.
    try {
        wrappers_.push_back(w);
    } catch (const std::bad_alloc&) {
        delete w;
        throw;
    }
    node->_private = w;
    return w;
}

// Returns false so that callers can fail and return in one statement. The reason stays until the
// next failure replaces it.
bool FeedDocument::Fail(const char* reason) {
    error_ = reason;
    if (gTrace) ZPPrintf("%s\n", reason);
    return false;
}

// Reads the children of an RSS image element by local name; when one is repeated, the last wins. A
// width or height that is no number becomes 0.
bool FeedDocument::ReadImage(FeedNode* image, FeedInfo* info) {
    for (FeedNode* c = image->FirstChild(); c; c = image->NextChild()) {
        TraceNode(4, "Child", c);
        const char* n = c->Name();
        if (std::strcmp(n, "title") == 0) info->imageTitle = Trimmed(c->Text());
        else if (std::strcmp(n, "url") == 0) info->imageURL = Trimmed(c->Text());
        else if (std::strcmp(n, "link") == 0) info->imageLink = Trimmed(c->Text());
        else if (std::strcmp(n, "description") == 0) info->imageDescription = Trimmed(c->Text());
        else if (std::strcmp(n, "width") == 0) info->imageWidth = DecimalNumber(c->Text());
        else if (std::strcmp(n, "height") == 0) info->imageHeight = DecimalNumber(c->Text());
    }
    return true;
}

bool FeedDocument::ReadHeader(FeedInfo* info) {
    xmlNode* root = doc_ ? xmlDocGetRootElement(doc_) : nullptr;
    if (!root) return Fail("root node is NULL");
    FeedNode* r = Wrap(root);
    container_ = r;
    const char* name = root->name ? Str(root->name) : "?";
    if (std::strcmp(name, "rss") == 0) {
        const char* v = r->Attribute("version");
        // Only the exact version "2.0" selects RSS 2, the one dialect whose enclosures are read.
        // Other versions, or none, are plain RSS.
        dialect_ = v && std::strcmp(v, "2.0") == 0 ? kFeedRSS2 : kFeedRSS;
    } else if (std::strcmp(name, "feed") == 0) {
        dialect_ = kFeedAtom;
    } else {
        bool rss1 = IsRSS1Namespace(r->NamespaceURI(0));
        // The root of RSS 1.0 is usually rdf:RDF, whose own namespace is RDF's, so the namespaces
        // declared on the root are searched as well.
        for (xmlNs* ns = root->nsDef; ns && !rss1; ns = ns->next) rss1 = IsRSS1Namespace(Str(ns->href));
        dialect_ = rss1 ? kFeedRSS1 : kFeedUnknown;
    }
    switch (dialect_) {
        case kFeedRSS:
        case kFeedRSS2: itemName_ = "item", feedDateName_ = "lastBuildDate", itemDateName_ = "pubDate"; break;
        case kFeedRSS1: itemName_ = "item", feedDateName_ = "date", itemDateName_ = "date"; break;
        case kFeedAtom: itemName_ = "entry", feedDateName_ = "updated", itemDateName_ = "updated"; break;
        default: return Fail("unknown type of feed document");
    }
    const bool rss = dialect_ == kFeedRSS || dialect_ == kFeedRSS2;
    // The schedule elements may come in any order, so their values are collected here and combined
    // after the walk.
    std::string period, frequency, base;
    bool syndication = false;
    FeedNode* remembered = nullptr;
    FeedNode* walk = container_;
    for (FeedNode* c = walk->FirstChild(); c; c = walk->NextChild()) {
        TraceNode(2, "Node", c);
        if (c->Type() != XML_ELEMENT_NODE) continue;
        const char* n = c->Name();
        if (std::strcmp(n, "channel") == 0 && dialect_ != kFeedAtom) {
            // RSS 1.0 places its items beside the channel, not inside it, so the root is kept to
            // become the container again after the walk.
            if (dialect_ == kFeedRSS1) remembered = container_;
            container_ = c;
            // The loop's NextChild now steps through the channel. Only direct children are seen,
            // so an item's title does not replace the feed's.
            walk = c;
            c = walk->FirstChild();
            if (!c) break;
            // Go on with the channel's first child as the current one.
            TraceNode(2, "Node", c);
            n = c->Name();
            if (c->Type() != XML_ELEMENT_NODE) continue;
        }
        if (std::strcmp(n, feedDateName_) == 0) {
            info->lastUpdated = Trimmed(c->Text());
            if (gTrace) ZPPrintf("%s: %s\n", n, info->lastUpdated->c_str());
        } else if (std::strcmp(n, "title") == 0 || (dialect_ == kFeedRSS1 && std::strcmp(n, "description") == 0)) {
            info->title = Trimmed(c->Text());
            if (gTrace) ZPPrintf("%s: %s\n", n, info->title->c_str());
        } else if (rss && std::strcmp(n, "image") == 0) {
            ReadImage(c, info);
        } else if (dialect_ == kFeedRSS1 && std::strcmp(n, "image") == 0) {
            const char* about = c->Attribute("resource");
            // An RSS 1.0 channel names its image by an attribute, usually with no text. The
            // attribute pointer leads into the tree, so the Text() calls do not disturb it.
            info->imageURL = Trimmed(c->Text()[0] ? c->Text() : (about ? about : ""));
        } else if (c->InNamespace(kFeedNSSyndication) && std::strcmp(n, "updatePeriod") == 0) {
            period = Trimmed(c->Text()).substr(0, 31), syndication = true;
        } else if (c->InNamespace(kFeedNSSyndication) && std::strcmp(n, "updateFrequency") == 0) {
            frequency = Trimmed(c->Text()).substr(0, 31), syndication = true;
        } else if (c->InNamespace(kFeedNSSyndication) && std::strcmp(n, "updateBase") == 0) {
            base = Trimmed(c->Text()).substr(0, 63), syndication = true;
        } else if (std::strcmp(n, "ttl") == 0) {
            info->ttl = DecimalNumber(c->Text());
        }
    }
    if (dialect_ == kFeedRSS1) {
        if (remembered) container_ = remembered;
        // Replaces any ttl read above. With only an updateFrequency of 2, the period defaults to
        // daily and the result is 1440 / 2 = 720 minutes; with a base it is the minutes left until
        // the next update.
        if (syndication) info->ttl = SyndicationInterval(period.c_str(), frequency.c_str(), base.c_str());
    }
    return true;
}

// Goes backwards from c to the first item that can be read. ReadItem moves only the item's own
// cursor, so the container's stays on the item found and PreviousItem can go on from there.
bool FeedDocument::WalkFrom(FeedNode* c, FeedItem* item, bool allowChannel) {
    while (c) {
        TraceNode(2, "Node", c);
        if (allowChannel && (dialect_ == kFeedRSS || dialect_ == kFeedRSS2) && Named(c, "channel") &&
            c->Type() == XML_ELEMENT_NODE) {
            // The container moves along with the walk; otherwise PreviousChild below would step
            // through the channel's siblings.
            container_ = c;
            c = container_->LastChild();
            continue;
        }
        // An item that ReadItem refuses, such as one with no data, is passed over and does not end
        // the walk.
        if (c->Type() == XML_ELEMENT_NODE && std::strcmp(c->Name(), itemName_) == 0 && ReadItem(c, item)) return true;
        c = container_->PreviousChild();
    }
    return false;
}

bool FeedDocument::LastItem(FeedItem* item) {
    if (!container_) return false;
    return WalkFrom(container_->LastChild(), item, true);
}

bool FeedDocument::PreviousItem(FeedItem* item) {
    if (!container_) return false;
    return WalkFrom(container_->PreviousChild(), item, false);
}

// Sets *data for title, link, description, summary and content. An item with only a date, guid,
// categories or enclosure leaves it false, and ReadItem drops it.
bool FeedDocument::ReadItemChild(FeedNode* c, FeedItem* item, bool* data) {
    const char* n = c->Name();
    const bool atom = dialect_ == kFeedAtom || c->InNamespace(kFeedNSAtom);
    if (std::strcmp(n, "title") == 0) {
        item->title = Trimmed(c->Text());
        *data = true;
    } else if (std::strcmp(n, "link") == 0) {
        if (dialect_ == kFeedAtom) {
            // The page of the entry: the last link that is an alternate (no rel says so too),
            // else the last link of any relation.
            const char* href = c->Attribute("href");
            const char* rel = c->Attribute("rel");
            const bool alternate = !rel || std::strcmp(rel, "alternate") == 0;
            // With a link without rel to A and then rel="self" to B, A stays, because an alternate
            // has been seen. In the other order B is taken first and A replaces it.
            if (href && (alternate || !linkIsAlternate_)) {
                item->link = Trimmed(href);
                linkIsAlternate_ = alternate;
            }
            *data = true;
        } else if (PlainRSS(c)) {
            // Without the PlainRSS test, an Atom link inside RSS, which has an href but no text,
            // would empty the link already read.
            item->link = Trimmed(c->Text());
            *data = true;
        }
    } else if (std::strcmp(n, "category") == 0) {
        const char* term = dialect_ == kFeedAtom ? c->Attribute("term") : nullptr;
        item->AddCategory(term ? term : c->Text());
    } else if (std::strcmp(n, itemDateName_) == 0 || (std::strcmp(n, "date") == 0 && c->InNamespace(kFeedNSDublinCore)) ||
               (std::strcmp(n, "updated") == 0 && c->InNamespace(kFeedNSAtom))) {
        item->date = Trimmed(c->Text());
    } else if ((std::strcmp(n, "guid") == 0 && PlainRSS(c)) || (dialect_ == kFeedAtom && std::strcmp(n, "id") == 0)) {
        item->guid = Trimmed(c->Text());
    } else if (std::strcmp(n, "description") == 0 && PlainRSS(c)) {
        // A description fills only an empty place, while content:encoded below overwrites, so the
        // encoded text wins whichever comes first.
        if (!item->description) {
            FeedText d = FeedDescriptionHTML(c);
            if (d) {
                item->description = std::move(d);
                *data = true;
            }
        }
    } else if (std::strcmp(n, "encoded") == 0 && c->InNamespace(kFeedNSContent)) {
        FeedText d = FeedEncodedHTML(c);
        if (d) {
            item->description = std::move(d);
            *data = true;
        }
    } else if (atom && std::strcmp(n, "summary") == 0) {
        item->summary = FeedAtomHTML(c, false);
        *data = true;
    } else if (atom && std::strcmp(n, "content") == 0) {
        item->description = FeedAtomHTML(c, true);
        *data = true;
    } else if (dialect_ == kFeedRSS2 && std::strcmp(n, "enclosure") == 0) {
        std::string e;
        // The name passed here switches FormatNode to its enclosure form; the element written
        // depends on the type attribute.
        c->FormatNode(&e, "embed");
        item->enclosure = std::move(e);
    }
    return true;
}

bool FeedDocument::ReadItem(FeedNode* element, FeedItem* item) {
    // The record may be reused from item to item, so the old values and the link state have to go
    // before the walk.
    item->Clear();
    bool data = false;
    linkIsAlternate_ = false;
    try {
        for (FeedNode* c = element->FirstChild(); c; c = element->NextChild()) {
            TraceNode(4, "Child", c);
            if (c->Type() != XML_ELEMENT_NODE || !c->Name()[0]) continue;
            ReadItemChild(c, item, &data);
        }
    } catch (const std::bad_alloc&) {
        // A half-filled item is not handed out.
        item->Clear();
        return Fail("out of memory");
    }
    if (!data) {
        item->Clear();
        return Fail("no data");
    }
    return true;
}

// ---- records -----------------------------------------------------------------------------------

std::string FeedInfo::ImageHTML() const {
    if (!imageURL || imageURL->empty()) return {};
    const std::string url = FeedEscapeHTML(*imageURL);
    const bool hasTitle = imageTitle && !imageTitle->empty();
    const bool hasDesc = imageDescription && !imageDescription->empty();
    std::string out;
    if (imageLink && !imageLink->empty()) {
        out = "<a href=\"" + FeedEscapeHTML(*imageLink) + "\"><img src=\"" + url + "\"";
        if (hasTitle || hasDesc) {
            // Title and description stand in for each other: a title "Logo" without a description
            // gives title="Logo" alt="Logo".
            const std::string& t = hasTitle ? *imageTitle : *imageDescription;
            const std::string& d = hasDesc ? *imageDescription : *imageTitle;
            out += " title=\"" + FeedEscapeHTML(t) + "\" alt=\"" + FeedEscapeHTML(d) + "\"";
        }
        out += " /></a>";
    } else if (hasTitle) {
        out = "<img src=\"" + url + "\" title=\"" + FeedEscapeHTML(*imageTitle) + "\" />";
    } else {
        out = "<img src=\"" + url + "\" />";
    }
    // Longer markup is dropped whole, since cutting it would leave an unfinished tag.
    return out.size() <= 2047 ? out : std::string();
}

std::string FeedItem::FormattedDate() const {
    if (!date || date->empty()) return {};
    // A comma in fourth place, as in "Tue, 03 Jun 2003", marks a date already in mail form, which
    // is returned as it stands. Other text goes through ParseFeedDate, which answers with the
    // current time for a date it cannot read.
    if (date->size() >= 4 && (*date)[3] == ',') return *date;
    return FormatFeedDate(ParseFeedDate(date->c_str()));
}

// Commas are removed so that one category cannot look like two in a comma-separated list: "News,
// World" becomes "News World". Of names that differ only in case the first is kept, and an empty
// name is ignored.
void FeedItem::AddCategory(const char* text) {
    std::string c;
    for (char ch : Trimmed(text))
        if (ch != ',') c += ch;
    if (c.empty()) return;
    for (const std::string& e : categories)
        if (strcasecmp(e.c_str(), c.c_str()) == 0) return;
    categories.push_back(std::move(c));
}

// The result is stored in the item, and the reference returned is good only until the next call or
// until the item changes.
const std::string& FeedItem::JoinCategories(char separator) {
    std::string j;
    for (size_t i = 0; i < categories.size(); i++) {
        if (i) j += separator;
        j += categories[i];
    }
    joinedCategories = std::move(j);
    return *joinedCategories;
}

// The prefix keeps a guid from matching a link with the same text. Title "A" with description "B"
// gives "text:A", a newline and "B"; an item with none of the four has an empty identity.
std::string FeedItem::Identity() const {
    if (guid && !guid->empty()) return "guid:" + *guid;
    if (link && !link->empty()) return "link:" + *link;
    if ((title && !title->empty()) || (description && !description->empty()))
        return "text:" + title.value_or("") + "\n" + description.value_or("");
    return {};
}
