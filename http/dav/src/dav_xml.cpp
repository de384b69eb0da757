// The XML layer of the WebDAV methods over libxml2's tree: namespace maps, the document with its
// element wrappers, and the element writer. The writer declares every namespace the element's
// subtree needs on the element's own start tag (so no declaration goes out of scope between
// siblings) and lets other tasks run when it has held the processor past its time budget.
#include "http/dav/dav_xml.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstring>

#include "http/dav/dav_request_xml.h"
#include "http/http_session.h"
#include "zp/zp_task.h"

namespace {

// The writer yields once it has held the processor this long (checked every kYieldEvery nodes).
constexpr uint32_t kWriteBudgetMillis = 20;
constexpr int32_t kYieldEvery = 64;
// Ample for the map's prefixes: an int32_t index takes at most 7 base-25 letters, as 25 to the 7th
// is already past INT32_MAX.
constexpr size_t kMaxPrefix = 15;

const char* Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

bool IsXMLPrefix(const xmlNs* ns) { return ns && ns->prefix && strcmp(Str(ns->prefix), "xml") == 0; }
// An empty href counts as no namespace, the same as a missing one.
bool HasURI(const xmlNs* ns) { return ns && ns->href && ns->href[0]; }
bool IsDAV(const xmlNs* ns) { return HasURI(ns) && strcmp(Str(ns->href), kDAVNamespace) == 0; }

// The next node below root in document order (null at the end).
xmlNodePtr Next(xmlNodePtr n, xmlNodePtr root) {
    // Goes down first, then to the next sibling, then to the sibling of the nearest ancestor that
    // has one. The climb stops at root, so a walk never leaves the subtree.
    if (n->type == XML_ELEMENT_NODE && n->children) return n->children;
    while (n && n != root && !n->next) n = n->parent;
    if (!n || n == root) return nullptr;
    return n->next;
}

}  // namespace

// ---- DAVNamespaceMap ---------------------------------------------------------------------------

std::string DAVNamespaceMap::PrefixOf(int32_t index) {
    std::string prefix;
    // Base-25 digits, lowest first, written with the letters B to Z: 0 gives "B", 24 gives "Z", 25
    // gives "BC". These cannot clash with the lower-case "a" that FindPrefix keeps for the DAV:
    // namespace. A negative index is treated as 0.
    uint32_t i = uint32_t(index < 0 ? 0 : index);
    do {
        prefix += char('B' + i % 25);
        i /= 25;
    } while (i);
    return prefix;
}

// The inverse of PrefixOf: "BC" is 0 + 1 * 25 = 25. Gives -1 for an empty prefix, for a letter
// outside B to Z (so for "a" too) and for a value past INT32_MAX.
int32_t DAVNamespaceMap::PrefixIndex(const char* prefix) {
    if (!prefix || !*prefix) return -1;
    int64_t index = 0, scale = 1;
    for (const char* p = prefix; *p; p++) {
        // The scale is tested before it is used, which keeps the 64-bit sum from overflowing: at
        // an eighth letter it is 25 to the 7th, and the prefix is refused.
        if (*p < 'B' || *p > 'Z' || scale > INT32_MAX) return -1;
        index += (*p - 'B') * scale;
        if (index > INT32_MAX) return -1;
        scale *= 25;
    }
    return int32_t(index);
}

void DAVNamespaceMap::Clear() {
    fURIs.clear();
    fMarkDepth = 0;
}

// A null buffer means the caller asks only whether there is a prefix. The size counts the closing
// null, so "BC" needs 3; size 0 is tested first because size - 1 would wrap around.
static bool CopyPrefix(const std::string& prefix, char* buffer, size_t size) {
    if (!buffer) return true;
    if (size == 0 || prefix.size() > size - 1) return false;
    memcpy(buffer, prefix.c_str(), prefix.size() + 1);
    return true;
}

// False means either an unknown namespace or a buffer too small for its prefix.
bool DAVNamespaceMap::FindPrefix(const char* uri, char* buffer, size_t size) const {
    if (!uri) return false;
    if (strcmp(uri, kDAVNamespace) == 0) return CopyPrefix("a", buffer, size);
    // Namespace names are compared as they are written: two that differ in case are two namespaces
    // (a property must come back in the one it was set in).
    for (size_t i = 0; i < fURIs.size(); i++)
        if (fURIs[i] == uri) return CopyPrefix(PrefixOf(int32_t(i)), buffer, size);
    return false;
}

// Appends without looking for the URI first; Register does that. The position in fURIs is what
// fixes the prefix, so entries must not be reordered.
bool DAVNamespaceMap::Add(const char* uri, char* buffer, size_t size) {
    if (!uri) return false;
    fURIs.emplace_back(uri);
    return CopyPrefix(PrefixOf(int32_t(fURIs.size() - 1)), buffer, size);
}

bool DAVNamespaceMap::Register(const char* uri, char* buffer, size_t size, bool* added) {
    if (added) *added = false;
    if (!uri) return false;
    // The DAV: namespace is answered from its fixed prefix and never enters fURIs, so it takes up
    // no index and added stays false for it.
    if (strcmp(uri, kDAVNamespace) == 0 || FindPrefix(uri, nullptr, 0)) return FindPrefix(uri, buffer, size);
    if (!Add(uri, buffer, size)) return false;
    if (added) *added = true;
    return true;
}

// Merged into an empty map, the URIs keep their order and with it their prefixes, provided other
// holds none twice. In a map that already has entries the same URI may get another prefix.
bool DAVNamespaceMap::Merge(const DAVNamespaceMap* other) {
    if (!other) return false;
    for (const std::string& uri : other->fURIs)
        if (!Register(uri.c_str(), nullptr, 0, nullptr)) return false;
    return true;
}

// The pointer is into the map's own string and holds only until the map next changes. "a" finds
// nothing here, as the DAV: namespace is not stored.
const char* DAVNamespaceMap::FindURI(const char* prefix) const {
    int32_t i = PrefixIndex(prefix);
    return i >= 0 && i < Count() ? fURIs[size_t(i)].c_str() : nullptr;
}

// Remembers how many URIs there are now, so that PopMark can drop those added since. Marks nest up
// to kMaxMarks; past that nothing is remembered and the answer is false.
bool DAVNamespaceMap::PushMark() {
    if (fMarkDepth >= kMaxMarks) return false;
    fMarks[fMarkDepth++] = Count();
    return true;
}

bool DAVNamespaceMap::PopMark() {
    if (fMarkDepth == 0) return false;
    int32_t keep = fMarks[--fMarkDepth];
    // The prefixes of the dropped URIs are free again: with 2 kept, the next new URI gets index 2,
    // "D", whatever had it before. Text written with the old meaning must be finished by then.
    if (keep < Count()) fURIs.resize(size_t(keep));
    return true;
}

// ---- free helpers ------------------------------------------------------------------------------

bool IsBlankTextNode(const xmlNode* node) {
    // Null counts as blank, so loops that skip blank nodes test for the end themselves.
    if (!node) return true;
    // A CDATA section has a node type of its own and so is not blank, even when it holds nothing
    // but spaces.
    if (node->type != XML_TEXT_NODE) return false;
    for (const xmlChar* c = node->content; c && *c; c++)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    return true;
}

const char* FindInText(const char* text, const char* pattern, size_t n) {
    if (!text || !pattern) return nullptr;
    size_t m = strlen(pattern);
    for (size_t i = 0; i < n && text[i]; i++) {
        // The match must lie wholly within the first n characters: "bc" in "abc" with n = 2 is not
        // found, since 1 + 2 > 2.
        if (i + m > n) return nullptr;
        if (strncmp(text + i, pattern, m) == 0) return text + i;
    }
    return nullptr;
}

std::string DAVEscapeXML(const std::string& text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                // Quotes need escaping in attribute values, which the writer puts between double
                // quotes. In element text they fall through and are copied as they are.
                if (quotes) {
                    out += "&quot;";
                    break;
                }
                [[fallthrough]];
            default: out += c; break;
        }
    }
    return out;
}

// ---- DAVXMLDocument ----------------------------------------------------------------------------

DAVXMLDocument::DAVXMLDocument(CICHTTP* session, DAVRequestXML* request) : fSession(session), fRequest(request) {
    // The request is borrowed, and the tree is its own: it has to outlive this document and the
    // wrappers made from it.
    fTree = request ? request->Document() : nullptr;
}

DAVXMLDocument::DAVXMLDocument(CICHTTP* session, const char* text, size_t length) : fSession(session) {
    // Without text there is no tree, and Root and Find then answer null.
    if (!text || !length) return;
    fOwned.reset(new (std::nothrow) DAVRequestXML(text, length));
    fRequest = fOwned.get();
    fTree = fRequest ? fRequest->Document() : nullptr;
}

DAVXMLDocument::~DAVXMLDocument() = default;

DAVXMLElement* DAVXMLDocument::Root() { return fTree ? Wrap(xmlDocGetRootElement(fTree)) : nullptr; }

static bool Matches(const xmlNode* n, const char* localName, const char* uri) {
    if (n->type != XML_ELEMENT_NODE || strcmp(Str(n->name), localName) != 0) return false;
    // An element without a namespace matches only the empty uri, never one that was merely left
    // out: Find refuses a null uri beforehand.
    return HasURI(n->ns) ? strcmp(Str(n->ns->href), uri) == 0 : !*uri;
}

xmlNodePtr DAVXMLDocument::Find(const char* localName, const char* uri, xmlNodePtr within) const {
    if (!fTree || !localName || !uri) return nullptr;
    // With within given, just its direct children are looked at; without it the whole tree is
    // searched in document order, the root included.
    if (within) {
        for (xmlNodePtr n = within->type == XML_ELEMENT_NODE ? within->children : nullptr; n; n = n->next)
            if (Matches(n, localName, uri)) return n;
        return nullptr;
    }
    xmlNodePtr root = xmlDocGetRootElement(fTree);
    for (xmlNodePtr n = root; n; n = Next(n, root))
        if (Matches(n, localName, uri)) return n;
    return nullptr;
}

DAVXMLElement* DAVXMLDocument::FindElement(const char* localName, const char* uri) {
    return Wrap(Find(localName, uri));
}

// Removes the first match alone. A within whose node has been removed gives kDAVMissing, not a
// search of the whole document.
int32_t DAVXMLDocument::RemoveElement(const char* localName, const char* uri, DAVXMLElement* within) {
    if (!fTree || !localName || !uri || (within && !within->Node())) return kDAVMissing;
    xmlNodePtr n = Find(localName, uri, within ? within->Node() : nullptr);
    if (!n) return kDAVNotFound;
    RemoveNode(n);
    return kDAVOK;
}

void DAVXMLDocument::RemoveNode(xmlNodePtr n) {
    if (!n) return;
    // Unlinked first, so that the climb from a node inside n ends at n. The climb reads parent
    // pointers, so it must be over before xmlFreeNode frees the subtree.
    xmlUnlinkNode(n);
    // The wrappers of the element and of what it held answer as for no node from now on (and a
    // node made later at the same place gets a wrapper of its own).
    for (auto& e : fElements)
        for (xmlNodePtr p = e->Node(); p; p = p->parent)
            if (p == n) {
                // Erased while the wrapper still knows its node, which is the key. The wrapper
                // object itself stays in fElements, so pointers that callers hold to it remain
                // usable.
                fWrapped.erase(e->Node());
                e->Detach();
                break;
            }
    xmlFreeNode(n);
}

int32_t DAVXMLDocument::ReplaceElement(const char* localName, const char* uri, DAVXMLElement* element,
                                       DAVXMLElement* within, xmlNodePtr* copy) {
    if (!fTree || !localName || !uri || !element || !element->Node() || (within && !within->Node()))
        return kDAVMissing;
    xmlNodePtr root = within ? within->Node() : xmlDocGetRootElement(fTree);
    if (!root) return kDAVMissing;
    xmlNodePtr parent = root;
    // The old element's parent has to be read before the removal frees the element. The copy
    // becomes the last child of that parent rather than taking the old place; with no match it
    // goes under root.
    if (xmlNodePtr old = Find(localName, uri, within ? root : nullptr)) {
        parent = old->parent && old->parent->type == XML_ELEMENT_NODE ? old->parent : root;
        RemoveElement(localName, uri, within);
    }
    return element->CopyInto(this, parent, copy);
}

ZPHandle DAVXMLDocument::DumpToHandle() const {
    if (!fTree) return 0;
    xmlChar* text = nullptr;
    int size = 0;
    // Always UTF-8, whatever the document declared: what is stored reads back the same way.
    xmlDocDumpMemoryEnc(fTree, &text, &size, "utf-8");
    ZPHandle h = 0;
    if (text && size > 0) {
        // The handle holds exactly size bytes, with no closing null, so readers must go by its
        // size. An answer of 0 covers no tree, an empty dump and no memory.
        h = ZPNewHandle(uint32_t(size));
        if (h) {
            memcpy(ZPLockHandle(h), text, size_t(size));
            ZPUnlockHandle(h);
        }
    }
    // libxml2 allocated the text, so it goes back through xmlFree, also when no handle could be
    // made.
    if (text) xmlFree(text);
    return h;
}

// Maps are made on demand. Making index 3 in an empty list gives four slots, the first three still
// null, so a null answer is normal for an index below the size.
DAVNamespaceMap* DAVXMLDocument::MapOf(int32_t mapIndex, bool make) {
    if (mapIndex < 0) return nullptr;
    if (size_t(mapIndex) >= fMaps.size()) {
        if (!make) return nullptr;
        fMaps.resize(size_t(mapIndex) + 1);
    }
    // The reference is taken after the resize, which may move the slots.
    auto& slot = fMaps[size_t(mapIndex)];
    if (!slot && make) slot.reset(new (std::nothrow) DAVNamespaceMap());
    return slot.get();
}

int32_t DAVXMLDocument::RegisterNamespace(const char* uri, char* buffer, size_t size, bool* added, int32_t mapIndex) {
    DAVNamespaceMap* map = MapOf(mapIndex, true);
    // Every failure comes back as kDAVNoMemory, a null uri, a negative index and too small a
    // buffer among them.
    if (!map || !map->Register(uri, buffer, size, added)) return kDAVNoMemory;
    return kDAVOK;
}

bool DAVXMLDocument::MarkNamespaces(int32_t mapIndex) {
    DAVNamespaceMap* map = MapOf(mapIndex, true);
    return map && map->PushMark();
}

bool DAVXMLDocument::ReleaseNamespaces(int32_t mapIndex) {
    // Does not make a map: one that is absent has no mark to release, and the answer is false.
    DAVNamespaceMap* map = MapOf(mapIndex, false);
    return map && map->PopMark();
}

DAVNamespaceMap* DAVXMLDocument::NamespaceMap(int32_t mapIndex) { return MapOf(mapIndex, false); }

void DAVXMLDocument::DeleteNamespaceMap(int32_t mapIndex) {
    // The slot is emptied but not removed, so that the other maps keep their indexes.
    if (mapIndex >= 0 && size_t(mapIndex) < fMaps.size()) fMaps[size_t(mapIndex)].reset();
}

bool DAVXMLDocument::CheckNamespaceDecls() const { return !fRequest || fRequest->CheckNamespaces(); }

// One wrapper for each node, kept by the document. Callers that reach the same element by
// different ways therefore share its child and attribute cursors, and one walk disturbs another.
DAVXMLElement* DAVXMLDocument::Wrap(xmlNodePtr node) {
    if (!node) return nullptr;
    if (auto it = fWrapped.find(node); it != fWrapped.end()) return it->second;
    fElements.emplace_back(new DAVXMLElement(this, node));
    fWrapped[node] = fElements.back().get();
    return fElements.back().get();
}

// ---- DAVXMLElement -----------------------------------------------------------------------------

DAVXMLElement::~DAVXMLElement() = default;

const char* DAVXMLElement::Name() const { return fNode ? Str(fNode->name) : ""; }

const char* DAVXMLElement::NamespaceURI() const { return fNode && HasURI(fNode->ns) ? Str(fNode->ns->href) : ""; }

int32_t DAVXMLElement::NodeType() const { return fNode ? int32_t(fNode->type) : 0; }

bool DAVXMLElement::Is(const char* localName, const char* uri) const {
    if (!fNode || fNode->type != XML_ELEMENT_NODE || !localName || strcmp(Name(), localName) != 0) return false;
    return strcmp(NamespaceURI(), uri ? uri : "") == 0;
}

// Counts blank text as well, which FirstChild and NextChild skip: for "<a> <b/> </a>" this gives
// 3, while the walk finds one child.
int32_t DAVXMLElement::ChildCount() const {
    int32_t n = 0;
    if (fNode && fNode->type == XML_ELEMENT_NODE)
        for (xmlNodePtr c = fNode->children; c; c = c->next) n++;
    return n;
}

DAVXMLElement* DAVXMLElement::FirstChild() {
    // Starts the walk that NextChild goes on with. Blank text is skipped, but other nodes, such as
    // text and comments, are returned, so callers should check the type.
    fChildCursor = fNode && fNode->type == XML_ELEMENT_NODE ? fNode->children : nullptr;
    while (fChildCursor && IsBlankTextNode(fChildCursor)) fChildCursor = fChildCursor->next;
    return fDocument->Wrap(fChildCursor);
}

DAVXMLElement* DAVXMLElement::NextChild() {
    if (!fChildCursor) return nullptr;
    do fChildCursor = fChildCursor->next;
    while (fChildCursor && IsBlankTextNode(fChildCursor));
    return fDocument->Wrap(fChildCursor);
}

// Moves the same cursor as FirstChild, so NextChild goes on from the node returned.
DAVXMLElement* DAVXMLElement::Child(int32_t n) {
    fChildCursor = fNode && fNode->type == XML_ELEMENT_NODE ? fNode->children : nullptr;
    for (int32_t landed = 0; fChildCursor && landed < n;) {
        fChildCursor = fChildCursor->next;
        if (fChildCursor && !IsBlankTextNode(fChildCursor)) landed++;
    }
    return fDocument->Wrap(fChildCursor);
}

// Leaves the child cursor alone, so it can be called in the middle of a walk.
DAVXMLElement* DAVXMLElement::FirstChildElement() {
    if (!fNode || fNode->type != XML_ELEMENT_NODE) return nullptr;
    for (xmlNodePtr c = fNode->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return fDocument->Wrap(c);
    return nullptr;
}

static const char* AttributeAt(xmlAttrPtr a, std::string* value, const char** prefix, const char** uri) {
    if (!a) return nullptr;
    if (value) {
        value->clear();
        if (a->children && a->children->content) *value = Str(a->children->content);
    }
    // Null, not "", when the attribute has no namespace; NamespaceURI answers "" for an element in
    // that case.
    if (prefix) *prefix = a->ns && a->ns->prefix ? Str(a->ns->prefix) : nullptr;
    if (uri) *uri = a->ns && a->ns->href ? Str(a->ns->href) : nullptr;
    return Str(a->name);
}

const char* DAVXMLElement::FirstAttribute(std::string* value, const char** prefix, const char** uri) {
    fAttrCursor = fNode && fNode->type == XML_ELEMENT_NODE ? fNode->properties : nullptr;
    return AttributeAt(fAttrCursor, value, prefix, uri);
}

const char* DAVXMLElement::NextAttribute(std::string* value, const char** prefix, const char** uri) {
    // At the end the cursor stays null, so further calls keep answering null until FirstAttribute
    // starts again.
    if (fAttrCursor) fAttrCursor = fAttrCursor->next;
    return AttributeAt(fAttrCursor, value, prefix, uri);
}

// Goes by the local name alone, whatever the namespace, and the first such attribute decides. One
// without content gives false, as if absent, and leaves *value as it was.
bool DAVXMLElement::AttributeValue(const char* name, std::string* value) const {
    if (!fNode || fNode->type != XML_ELEMENT_NODE || !name) return false;
    for (xmlAttrPtr a = fNode->properties; a; a = a->next) {
        if (strcmp(Str(a->name), name) != 0) continue;
        if (!a->children || !a->children->content) return false;
        if (value) *value = Str(a->children->content);
        return true;
    }
    return false;
}

int32_t DAVXMLElement::AttributeCount() const {
    int32_t n = 0;
    if (fNode && fNode->type == XML_ELEMENT_NODE)
        for (xmlAttrPtr a = fNode->properties; a; a = a->next) n++;
    return n;
}

const char* DAVXMLElement::Lang() {
    if (!fLangRead && fNode) {
        // Set before the lookup, so that finding no language is remembered too. xmlNodeGetLang
        // also looks at the ancestors and returns a copy that must be freed.
        fLangRead = true;
        if (xmlChar* lang = xmlNodeGetLang(fNode)) {
            fLang = Str(lang);
            xmlFree(lang);
        }
    }
    return fLang.c_str();
}

const char* DAVXMLElement::Text(size_t* length) {
    // The buffer belongs to the document: the text returned holds until the next Text or Write on
    // any element of it.
    std::string& out = fDocument->Scratch();
    out.clear();
    if (length) *length = 0;
    if (!fNode || fNode->type != XML_ELEMENT_NODE) return "";
    for (xmlNodePtr c = fNode->children; c; c = c->next) {
        // Text counts only when the element holds nothing else: "<a>x<b/></a>" gives "", not "x".
        if (c->type != XML_TEXT_NODE) {
            out.clear();
            return "";
        }
        out += Str(c->content);
    }
    if (length) *length = out.size();
    return out.c_str();
}

int32_t DAVXMLElement::CopyInto(DAVXMLDocument* target, xmlNodePtr parent, xmlNodePtr* out) {
    if (!fNode || !target || !target->Tree()) return kDAVMissing;
    if (!parent) parent = xmlDocGetRootElement(target->Tree());
    if (!parent) return kDAVMissing;
    // A deep copy made for the target's tree, so the source element stays where it is and the two
    // documents share no nodes.
    xmlNodePtr copy = xmlDocCopyNode(fNode, target->Tree(), 1);
    if (!copy) return kDAVNoMemory;
    if (!xmlAddChild(parent, copy)) {
        // Not yet part of any tree, the copy would leak if it were not freed here.
        xmlFreeNode(copy);
        return kDAVNoMemory;
    }
    if (out) *out = copy;
    return kDAVOK;
}

namespace {

// The element writer's state: the private map, the declarations still to go on the outer start
// tag, and the time budget.
struct Writer {
    // Private to one write: namespaces met on the way are registered here and leave the caller's
    // map unchanged.
    DAVNamespaceMap map;
    std::string decls;
    int32_t nodes = 0;
    bool failed = false;

    // The prefix of a namespace for an element or attribute ("" for none), registering a new one
    // (declared on the outer tag).
    std::string Prefix(const xmlNs* ns) {
        if (!HasURI(ns)) return "";
        // The xml prefix is bound by the XML standard itself and needs no declaration.
        if (IsXMLPrefix(ns)) return "xml";
        char prefix[kMaxPrefix + 1];
        bool added = false;
        if (!map.Register(Str(ns->href), prefix, sizeof prefix, &added)) {
            failed = true;
            return "";
        }
        // Declared at first use alone. Namespaces from the given map and DAV: report no addition,
        // so whatever encloses this output has to declare them; a first new one in an empty map
        // yields xmlns:B.
        if (added) decls += std::string(" xmlns:") + prefix + "=\"" + DAVEscapeXML(Str(ns->href), true) + "\"";
        return prefix;
    }
    void Yield() {
        // The time is checked at nodes 64, 128 and so on, not at each one.
        if (++nodes % kYieldEvery == 0) ZPTaskYieldIfSliceUsedMillis(kWriteBudgetMillis);
    }
    // A local name never holds a colon: one that does kept a prefix the parser could not take
    // apart (unbound, or not a name), and cannot be written as XML of namespaces.
    void CheckName(const xmlChar* name, const xmlNs*) {
        if (name && strchr(Str(name), ':')) failed = true;
    }
    // The element's qualified name.
    std::string Tag(xmlNodePtr n) {
        CheckName(n->name, n->ns);
        std::string p = Prefix(n->ns);
        return p.empty() ? Str(n->name) : p + ":" + Str(n->name);
    }
    void Attributes(xmlNodePtr n, std::string* out) {
        for (xmlAttrPtr a = n->properties; a && !failed; a = a->next) {
            // Declarations are not copied: the writer makes its own, with its own prefixes.
            if (!a->name || strcmp(Str(a->name), "xmlns") == 0) continue;
            CheckName(a->name, a->ns);
            std::string p = Prefix(a->ns);
            *out += " " + (p.empty() ? std::string() : p + ":") + Str(a->name);
            if (!a->children) continue;
            *out += "=\"";
            for (xmlNodePtr v = a->children; v; v = v->next) *out += DAVEscapeXML(Str(v->content), true);
            *out += "\"";
        }
    }
};

}  // namespace

// Works in two passes: the first registers the namespaces of the whole subtree, the second writes.
// On false, *out may hold part of the element; Write clears it then.
bool DAVXMLElement::WriteTo(std::string* out, const DAVNamespaceMap* given, bool outer) {
    if (!fNode || fNode->type != XML_ELEMENT_NODE) return false;
    Writer w;
    // The private map starts empty, so the given namespaces keep the prefixes their declarations
    // use.
    if (given && !w.map.Merge(given)) return false;
    // The element's own name first (its namespace registers first), then every namespace below.
    std::string ownTag = w.Tag(fNode);
    bool noNamespace = !HasURI(fNode->ns);
    std::string ownAttrs;
    w.Attributes(fNode, &ownAttrs);
    // Nothing is written in this pass. It fills decls, which must be complete before the start tag
    // goes out, and finds names that cannot be written.
    for (xmlNodePtr n = fNode->children ? fNode->children : nullptr; n && !w.failed; n = Next(n, fNode)) {
        if (n->type != XML_ELEMENT_NODE) continue;
        w.CheckName(n->name, n->ns);
        w.Prefix(n->ns);
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            w.CheckName(a->name, a->ns);
            w.Prefix(a->ns);
        }
    }
    if (w.failed) return false;
    // Without outer, an element that is in DAV: or in no namespace is left out and its content
    // written alone, unless its tag has to carry declarations or attributes. A DAV: element
    // holding one from urn:x thus keeps its tag, since decls is not empty.
    bool open = outer || (HasURI(fNode->ns) && !IsDAV(fNode->ns)) || !w.decls.empty() || !ownAttrs.empty();
    // The empty xmlns takes the element out of any default namespace that is in force around it.
    if (open) *out += "<" + ownTag + (noNamespace ? " xmlns=\"\"" : "") + w.decls + ownAttrs + ">";
    // The content in document order; an element's end tag follows its last descendant.
    xmlNodePtr n = fNode->children;
    while (n && !w.failed) {
        w.Yield();
        // Other tasks may have run during the yield and the session may have lost its stream; the
        // rest would go nowhere.
        if (fDocument->Session() && !fDocument->Session()->stream) return false;
        if (n->type == XML_ELEMENT_NODE) {
            *out += "<" + w.Tag(n);
            w.Attributes(n, out);
            // An element whose only child is blank text still takes this way and is written as a
            // start and an end tag with nothing between.
            if (n->children) {
                *out += ">";
                n = n->children;
                continue;
            }
            *out += "/>";
        } else if (n->type == XML_TEXT_NODE && !IsBlankTextNode(n)) {
            *out += DAVEscapeXML(Str(n->content), false);
        }
        // Up to the next sibling, closing the elements left on the way.
        while (n != fNode && !n->next) {
            // Each parent reached has had its last child written, so its end tag is due. For a
            // last child c of b, with b the last child of fNode, this writes the end of b and
            // stops. The end tag of fNode is left to the end of the method, as its start tag may
            // not have been written.
            n = n->parent;
            if (n == fNode) break;
            *out += "</" + w.Tag(n) + ">";
        }
        if (n == fNode) break;
        n = n->next;
    }
    if (w.failed) return false;
    if (open) *out += "</" + ownTag + ">";
    return true;
}

const char* DAVXMLElement::Write(const DAVNamespaceMap* map, size_t* length, bool outer) {
    std::string& out = fDocument->Scratch();
    out.clear();
    if (length) *length = 0;
    if (!WriteTo(&out, map, outer)) {
        // A partly written element is thrown away, so callers get the whole element or "".
        out.clear();
        return "";
    }
    if (length) *length = out.size();
    return out.c_str();
}
