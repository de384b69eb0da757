// The property writer: one DAV:response element for one item. The request's body decides the
// mode (the property names, all properties, or the ones it names); named properties of "DAV:"
// are answered by the core properties, the rest from the item's dead properties, and what is
// neither goes into a 404 propstat. Every text that comes from an item (names, stored values) is
// made safe for XML before it is written.
#include "http/dav/dav_properties.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstring>
#include <new>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_gzip.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_report.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_xml.h"
#include "http/http_session.h"
#include "http/options_method.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "dav_property_context.h"
#include "data/item_fields.h"

namespace {

constexpr size_t kSendPiece = 32768;
// Closes the prop element as well as the propstat, so a writer opens with the propstat and prop
// tags, adds its properties and appends this once. kNotFoundStatus works the same way.
constexpr const char kOKStatus[] = "</a:prop><a:status>HTTP/1.1 200 OK</a:status></a:propstat>";
constexpr const char kNotFoundStatus[] = "</a:prop><a:status>HTTP/1.1 404 Not Found</a:status></a:propstat>";

// The selector found in the request body picks the mode. No selector, or one that is neither
// propname nor prop, means kAll.
enum class Mode { kNames, kAll, kNamed };

// The request element and its selector (Algorithms, step 2): false when the shape is refused.
bool FindSelector(DAVXMLDocument* request, DAVXMLElement** selector) {
    *selector = nullptr;
    // A request without a parsed tree is accepted with a null selector, which the caller turns
    // into all properties. The same happens at the end when none of the known request elements is
    // found.
    if (!request || !request->HasTree()) return true;
    static const struct {
        const char* name;
        const char* uri;
    } kRequests[] = {{"calendar-query", kCalDAVNamespace}, {"calendar-multiget", kCalDAVNamespace},
                     {"addressbook-multiget", kCardDAVNamespace}, {"addressbook-query", kCardDAVNamespace},
                     {"sync-collection", kDAVNamespace}, {"propfind", kDAVNamespace}};
    // The first table row found in the body decides, and the rows after it are not tried.
    for (const auto& r : kRequests) {
        DAVXMLElement* e = request->FindElement(r.name, r.uri);
        if (!e) continue;
        DAVXMLElement* first = e->FirstChild();
        // A request element that is empty, or whose first child is no element, is refused instead
        // of being answered with all properties.
        if (!first || first->NodeType() != XML_ELEMENT_NODE) return false;
        const std::string n = r.name;
        bool ok;
        if (n == "propfind") {
            ok = first->Is("allprop", kDAVNamespace) || first->Is("propname", kDAVNamespace) ||
                 first->Is("prop", kDAVNamespace);
        } else if (n == "calendar-query") {
            // A filter that comes first is accepted as the selector. It is not a prop element, so
            // the item is then written with all its properties. An href that comes first in a
            // multiget ends the same way.
            ok = first->Is("prop", kDAVNamespace) || first->Is("filter", kCalDAVNamespace) ||
                 first->Is("filter", kCardDAVNamespace);
        } else if (n == "addressbook-query") {
            ok = first->Is("prop", kDAVNamespace) || first->Is("filter", kCardDAVNamespace);
        } else if (n == "sync-collection") {
            ok = false;
            // In a sync-collection the prop element may follow other children, so the search goes
            // on from the first one. NextChild is called on the parent, which keeps the position
            // of the walk.
            for (DAVXMLElement* c = first; c; c = e->NextChild())
                if (c->Is("prop", kDAVNamespace)) {
                    first = c;
                    ok = true;
                    break;
                }
        } else {
            ok = first->Is("prop", kDAVNamespace) || first->Is("href", kDAVNamespace);
        }
        if (!ok) return false;
        *selector = first;
        return true;
    }
    return true;
}

bool MinimalAnswer(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("prefer");
    if (!h) return false;
    // The whole header value is lowered and searched for the text, so "Return=Minimal, wait=5"
    // matches too.
    std::string v = h->GetValue();
    for (char& c : v) c = char(tolower(static_cast<unsigned char>(c)));
    return v.find("return=minimal") != std::string::npos;
}

// The element name of a property of another namespace in a list of names: its prefix when the
// multistatus declares the namespace, else the namespace as its own default.
std::string NamedEmpty(DAVXMLDocument* request, const char* name, const char* uri, uint32_t features) {
    // A property in no namespace says so with an empty xmlns, or it would fall into any default
    // namespace in force around it.
    if (!*uri) return std::string("<") + name + " xmlns=\"\"/>";
    if (strcmp(uri, kDAVNamespace) == 0) return std::string("<a:") + name + "/>";
    // XML's own namespace has its fixed prefix and may be bound to no other.
    if (strcmp(uri, "http://www.w3.org/XML/1998/namespace") == 0) return std::string("<xml:") + name + "/>";
    // The fixed prefixes c and d are used only while their feature is on. With the feature off the
    // name goes on to the request's own prefixes or declares its namespace itself.
    if ((features & kDAVCalDAV) && strcmp(uri, kCalDAVNamespace) == 0) return std::string("<c:") + name + "/>";
    if ((features & kDAVCardDAV) && strcmp(uri, kCardDAVNamespace) == 0) return std::string("<d:") + name + "/>";
    char prefix[16];
    DAVNamespaceMap* map = request ? request->NamespaceMap(1) : nullptr;
    // A prefix from the map can be used here only because DAVDeclarePropNamespaces registered it
    // and wrote its declaration. When none is found, the element carries its namespace itself.
    if (map && map->FindPrefix(uri, prefix, sizeof prefix)) return std::string("<") + prefix + ":" + name + "/>";
    return std::string("<") + name + " xmlns=\"" + DAVEscapeXML(uri, true) + "\"/>";
}

// Answers propname: each property is named only if this item has it, judged by the same helpers
// that give the values in the other modes. All of it goes into a single 200 propstat.
void WriteNames(DAVPropertyContext& c, std::string* out) {
    *out += "<a:propstat><a:prop><a:resourcetype/><a:getlastmodified/>";
    if (!DAVItemName(c.item).empty()) *out += "<a:displayname/>";
    uint16_t kind = 0;
    uint32_t length = 0;
    if (DAVModificationDate(c.item) || MLItem::FindField(c.item, kFieldCreateDate, &kind, &length)) *out += "<a:creationdate/>";
    if (c.features & kDAVLocking) *out += "<a:lockdiscovery/><a:supportedlock/>";
    if (c.session.isUserLogin) {
        *out += "<a:quota-used-bytes/>";
        if (c.session.GetSysProfileNumber(7010) != 2147483647) *out += "<a:quota-available-bytes/>";
    }
    std::string language;
    if (!c.container) {
        *out += "<a:getcontenttype>" + DAVSafeXMLText(DAVItemContentType(c, false)) + "</a:getcontenttype>";
        uint64_t size = 0;
        if (DAVContentLength(c, &size)) *out += "<a:getcontentlength/>";
        if (DAVContentLanguage(c, &language)) *out += "<a:getcontentlanguage/>";
    }
    if (DAVXMLElement* root = c.dead ? c.dead->Root() : nullptr) {
        for (DAVXMLElement* p = root->FirstChild(); p; p = root->NextChild()) {
            // Stored properties in the "DAV:" namespace are passed over, because the names of that
            // namespace were decided above. The null map and zero features in the call below make
            // the other names declare their own namespace.
            if (p->NodeType() != XML_ELEMENT_NODE || strcmp(p->NamespaceURI(), kDAVNamespace) == 0) continue;
            if (strchr(p->Name(), ':')) continue;  // a prefix nothing binds
            *out += NamedEmpty(nullptr, p->Name(), p->NamespaceURI(), 0);
        }
    }
    *out += kOKStatus;
}

// Answers allprop and requests without a usable selector: the live properties with their values,
// then the stored ones. There is no 404 propstat, since nothing was asked for by name.
void WriteAll(DAVPropertyContext& c, DAVXMLDocument* request, std::string* out) {
    *out += "<a:propstat><a:prop><a:creationdate>" + DAVCreationDate(c) + "</a:creationdate>";
    *out += "<a:displayname>" + DAVDisplayName(c, false) + "</a:displayname>";
    if (c.features & kDAVLocking) WriteLockDiscovery(c.session, out, c.item, c.target, c.href);
    *out += DAVResourceType(c);
    if (c.features & kDAVLocking) *out += kDAVSupportedLock;
    if (c.container) {
        *out += "<a:getlastmodified>" + DAVLastModified(c) + "</a:getlastmodified>";
    } else {
        *out += "<a:getcontenttype>" + DAVSafeXMLText(DAVItemContentType(c, false)) + "</a:getcontenttype>";
        *out += "<a:getlastmodified>" + DAVLastModified(c) + "</a:getlastmodified>";
        uint64_t size = 0;
        if (DAVContentLength(c, &size)) *out += "<a:getcontentlength>" + std::to_string(size) + "</a:getcontentlength>";
        std::string language;
        if (DAVContentLanguage(c, &language)) *out += "<a:getcontentlanguage>" + language + "</a:getcontentlanguage>";
    }
    if (DAVXMLElement* root = c.dead ? c.dead->Root() : nullptr) {
        const DAVNamespaceMap* declared = request ? request->NamespaceMap(1) : nullptr;
        for (DAVXMLElement* p = root->FirstChild(); p; p = root->NextChild()) {
            if (p->NodeType() != XML_ELEMENT_NODE) continue;
            size_t n = 0;
            *out += p->Write(declared, &n, true);
        }
    }
    *out += kOKStatus;
}

// The properties of the calendar and contact namespaces (when the site carries them out): true
// when answered, or when *status ends the writer.
bool WriteClientProperty(DAVPropertyContext& c, DAVXMLElement* p, std::string* found, int32_t* status) {
    const char* uri = p->NamespaceURI();
    if ((c.features & kDAVCalDAV) && strcmp(uri, kCalDAVNamespace) == 0) return WriteCalDAVProperty(c, p, found, status);
    if ((c.features & kDAVCardDAV) && strcmp(uri, kCardDAVNamespace) == 0)
        return WriteCardDAVProperty(c, p, found, status);
    // Either client feature is enough for the extension namespace. This writer takes no status, so
    // a property answered here cannot end the response with a failure.
    if ((c.features & (kDAVCalDAV | kDAVCardDAV)) && strcmp(uri, kDAVCalendarServerNamespace) == 0)
        return WriteExtensionProperty(c, p, found);
    return false;
}

// Each requested name is tried on the core properties, then the client namespaces, then the stored
// ones, and the first that answers wins. Two buffers sort the results: with one stored and one
// unknown name asked for, the stored one goes into the 200 propstat and the unknown one into the
// 404, whatever their order in the request.
int32_t WriteNamed(DAVPropertyContext& c, DAVXMLDocument* request, DAVXMLElement* prop, std::string* out) {
    std::string found, missing;
    const DAVNamespaceMap* declared = request ? request->NamespaceMap(1) : nullptr;
    for (DAVXMLElement* p = prop->FirstChild(); p; p = prop->NextChild()) {
        if (p->NodeType() != XML_ELEMENT_NODE) continue;
        const char* name = p->Name();
        const char* uri = p->NamespaceURI();
        if (strcmp(uri, kDAVNamespace) == 0 && WriteDAVCoreProperty(c, name, &found)) continue;
        int32_t status = 0;
        if (WriteClientProperty(c, p, &found, &status)) {
            // The failure is looked at before the rejection. Both leave out untouched, but a
            // rejection returns kDAVOK, so the caller must check c.rejected as well as the result.
            if (status) return status;
            if (c.rejected) return kDAVOK;
            continue;
        }
        if (DAVXMLElement* stored = c.dead ? c.dead->FindElement(name, uri) : nullptr) {
            size_t n = 0;
            const char* written = stored->Write(declared, &n, true);
            // A stored property that writes no bytes counts as missing and is listed under 404.
            if (n) {
                found.append(written, n);
                continue;
            }
        }
        missing += NamedEmpty(request, name, uri, c.features);
    }
    // An addressbook-query that asked for no address data still applies its filter.
    bool passes = true;
    if (int32_t r = DAVCardQueryTest(c, &passes)) return r;
    if (!passes) {
        c.rejected = true;
        return kDAVOK;
    }
    // An empty group is left out, since a propstat without properties would say nothing. A client
    // that prefers a minimal answer is not told which names were missing.
    if (!found.empty()) *out += "<a:propstat><a:prop>" + found + kOKStatus;
    if (!missing.empty() && !MinimalAnswer(c.session)) *out += "<a:propstat><a:prop>" + missing + kNotFoundStatus;
    return kDAVOK;
}

// The byte length of a valid UTF-8 sequence at p (0 when it is not one).
size_t UTF8Length(const unsigned char* p, size_t left, uint32_t* code) {
    // The caller must have at least one byte left. A continuation byte (0x80 to 0xBF) in first
    // place matches no lead pattern and gives 0.
    unsigned char c = p[0];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (!n || n > left) return 0;
    // The lead byte gives its low bits and each further byte adds six. For E2 82 AC the value goes
    // from 0x2 to 0x82 to 0x20AC, the euro sign.
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // The smallest value that needs each length, indexed by n, refuses overlong forms: C0 AF
    // decodes to 0x2F, which is below 0x80. Surrogates and values past 0x10FFFF are refused too,
    // as they are not valid in UTF-8.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *code = v;
    return n;
}

}  // namespace

// Makes bytes fit for element text, where one bad byte would make the whole answer unreadable to
// an XML parser. Quotes are not escaped, so attribute values go through DAVEscapeXML instead.
std::string DAVSafeXMLText(const std::string& bytes) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    while (left) {
        uint32_t code = 0;
        size_t n = UTF8Length(p, left, &code);
        if (!n) {
            // A bad byte becomes U+FFFD and only that byte is skipped, so reading picks up again
            // at the next valid sequence.
            out += "\xEF\xBF\xBD";
            p++;
            left--;
            continue;
        }
        // Characters that XML 1.0 does not allow, such as 0x0B, are dropped without a replacement,
        // because even a character reference to them would be malformed.
        bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code != 0xFFFE && code != 0xFFFF);
        if (allowed) {
            if (code == '&') out += "&amp;";
            else if (code == '<') out += "&lt;";
            else if (code == '>') out += "&gt;";
            else out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
        left -= n;
    }
    return out;
}

// The document is made on first use and kept in the request's DAV state, so the items of one
// answer share it, together with the prefixes registered in it. requestXML is read only at that
// first call and must be in place by then. Null means there is no DAV state or no memory.
DAVXMLDocument* DAVRequestDocument(CICHTTP& s) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return nullptr;
    if (!d->document) d->document.reset(new (std::nothrow) DAVXMLDocument(&s, d->requestXML.get()));
    return d->document.get();
}

DAVDeadProperties ReadDeadProperties(CICHTTP* session, const MLItem* item, size_t bound,
                                     std::unique_ptr<DAVXMLDocument>* document) {
    // Cleared first and set again only on success, so the caller holds a document with a root
    // exactly when the result is kRead.
    document->reset();
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = item ? MLItem::FindField(item, kFieldWebDAVProperties, &kind, &length) : nullptr;
    // More than five bytes are required, so that at least five remain after a length byte is taken
    // off and the "<?xml" comparison below stays inside the value.
    if (!v || length <= 5) return DAVDeadProperties::kNone;
    // A counted text (kind 0) keeps its length in its first byte.
    if (kind == 0 && v[0] == length - 1) {
        // A value of 43 bytes that starts with 42 loses that byte. One byte cannot hold a larger
        // count than 255, so a value of 300 bytes is never taken for a counted text.
        v++;
        length--;
    }
    std::string text;
    if (kind != 122 && strncmp(reinterpret_cast<const char*>(v), "<?xml", 5) == 0) {
        text.assign(reinterpret_cast<const char*>(v), length);
        while (!text.empty() && text.back() == 0) text.pop_back();
        if (text.size() > bound) return DAVDeadProperties::kTooLarge;
    } else {
        // Kind 122, or a value that does not begin as XML, is inflated. The bound is handed over
        // so that a small stored value cannot expand without limit.
        DAVInflate r = GunzipToString(v, length, bound, &text);
        if (r == DAVInflate::kTooLarge) return DAVDeadProperties::kTooLarge;
        if (r != DAVInflate::kDone) return DAVDeadProperties::kUnreadable;
        size_t end = text.find('\0');
        if (end != std::string::npos) text.resize(end);
    }
    document->reset(new (std::nothrow) DAVXMLDocument(session, text.data(), text.size()));
    if (!*document || !(*document)->Root()) {
        document->reset();
        return DAVDeadProperties::kUnreadable;
    }
    return DAVDeadProperties::kRead;
}

// The response is built in a local string and appended to out only at the end, so every early
// return leaves out as it was. kDAVMissing covers a null item, a refused request shape and a
// contact that the filter rejects.
int32_t WriteDAVProperties(CICHTTP& s, std::string* out, const MLItem* item, const char* href, bool target) {
    if (!item) return kDAVMissing;
    DAVXMLDocument* request = DAVRequestDocument(s);
    if (!request) return kDAVNoMemory;
    DAVXMLElement* selector = nullptr;
    if (!FindSelector(request, &selector)) return kDAVMissing;

    std::unique_ptr<DAVXMLDocument> dead;
    // Stored properties that are too large or unreadable are only logged. The item is still
    // answered, as if it had none.
    switch (ReadDeadProperties(&s, item, kDAVInflateBound, &dead)) {
        case DAVDeadProperties::kTooLarge:
            HTTPLog(1, "DAV Properties: stored properties of item \"%s\" are past %zu bytes, not read",
                    LogEscapeText(DAVItemName(item)).c_str(), kDAVInflateBound);
            break;
        case DAVDeadProperties::kUnreadable:
            HTTPLog(1, "DAV Properties: stored properties of item \"%s\" cannot be read",
                    LogEscapeText(DAVItemName(item)).c_str());
            break;
        default: break;
    }
    DAVPropertyContext c{s, item};
    c.target = target;
    c.container = DAVIsContainer(item);
    c.features = s.settings.enableWebDAVFeatures;
    c.zone = uint32_t(s.GetSysProfileNumber(7008));
    // The context only borrows this pointer. The document belongs to the local above, which
    // outlives the writers called below.
    c.dead = dead.get();

    std::string hrefText;
    if (href) {
        hrefText = href;
    } else {
        hrefText = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    }
    // The context gets the href unescaped, and before a mode runs, because WriteAll passes it on
    // to the lock discovery.
    c.href = hrefText;
    std::string response = "<a:response><a:href>" + DAVSafeXMLText(hrefText) + "</a:href>";
    Mode mode = !selector                                   ? Mode::kAll
                : selector->Is("propname", kDAVNamespace)   ? Mode::kNames
                : selector->Is("prop", kDAVNamespace)       ? Mode::kNamed
                                                            : Mode::kAll;
    if (mode == Mode::kNames) {
        WriteNames(c, &response);
    } else if (mode == Mode::kNamed) {
        if (int32_t r = WriteNamed(c, request, selector, &response)) return r;
        // A contact the query's filter refuses has no response at all.
        if (c.rejected) return kDAVMissing;
    } else {
        WriteAll(c, request, &response);
    }
    *out += response + "</a:response>";
    return kDAVOK;
}

// Sends in pieces of at most kSendPiece bytes: 70000 bytes go out as 32768, 32768 and 4464. The
// task yields after each piece, and the first failure stops the loop and is returned.
int32_t SendBytesChunked(CICHTTP& s, const char* p, uint64_t size) {
    if (!p || size == 0) return 0;
    if (size <= kSendPiece) return s.SndData(p, int64_t(size));
    int32_t r = 0;
    for (uint64_t at = 0; at < size && r == 0; at += kSendPiece) {
        uint64_t n = size - at < kSendPiece ? size - at : kSendPiece;
        r = s.SndData(p + at, int64_t(n));
        ZPTaskYield();
    }
    return r;
}

int32_t SendHandleChunked(CICHTTP& s, ZPHandle handle) {
    if (!handle) return 0;
    uint64_t size = ZPGetHandleSize64(handle);
    if (size == 0) return 0;
    const char* p = static_cast<const char*>(ZPLockHandle(handle));
    if (!p) return 0;
    // The bytes can be read only while the handle is locked, so the lock is held until the last
    // piece has been sent, across the yields.
    int32_t r = SendBytesChunked(s, p, size);
    ZPUnlockHandle(handle);
    return r;
}

// Adds an xmlns attribute to out for each foreign namespace among the requested properties. It has
// to run before the properties are written, so that NamedEmpty uses only prefixes that are already
// declared. On false, out may already hold some declarations.
bool DAVDeclarePropNamespaces(CICHTTP& s, DAVXMLElement* prop, std::string* out) {
    DAVXMLDocument* request = DAVRequestDocument(s);
    if (!request || !prop) return false;
    const uint32_t features = s.settings.enableWebDAVFeatures;
    for (DAVXMLElement* p = prop->FirstChild(); p; p = prop->NextChild()) {
        const char* uri = p->NamespaceURI();
        if (p->NodeType() != 1 || !*uri || IsDAVNamespace(uri, features)) continue;
        char prefix[16];
        bool added = false;
        if (request->RegisterNamespace(uri, prefix, sizeof prefix, &added, 1) != kDAVOK) return false;
        // Only a newly added namespace is written, since two properties may share one and a
        // repeated xmlns attribute would make the element malformed.
        if (added) *out += std::string(" xmlns:") + prefix + "=\"" + DAVEscapeXML(uri, true) + "\"";
    }
    return true;
}

std::string DAVAnswerType(CICHTTP& s) {
    // The type is chosen once and kept in the session's settings. A request type that starts with
    // "text", in any case, gets text/xml; another type, or none, gets application/xml.
    if (!s.settings.contentType[0]) {
        const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
        bool text = ct && strncasecmp(ct->GetValue(), "text", 4) == 0;
        snprintf(s.settings.contentType, sizeof s.settings.contentType, "%s", text ? "text/xml" : "application/xml");
    }
    if (s.settings.responseCharset == 20000) s.settings.responseCharset = kCPUTF8;
    return s.settings.contentType;
}
