// The XML layer of the WebDAV methods: a parsed document with wrappers for its elements, the
// element writer that turns an element back into XML text, and the namespace maps that give every
// namespace written into an answer its short prefix ("DAV:" always a; others B, C, ... by the
// order they were registered).
//
// A document is either the request's body as DAVRequestXML has parsed it (the tree stays the
// request's: it is parsed once) or a text of its own, parsed under the same rules (no entities,
// DTD or network; a document type refused). A document without tree answers every lookup with
// none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zp/zp_mem.h"

struct _xmlDoc;
struct _xmlNode;
struct _xmlAttr;

class CICHTTP;
class DAVRequestXML;
class DAVXMLDocument;

// Status codes of the layer.
enum : int32_t { kDAVOK = 0, kDAVNoMemory = 1002, kDAVMissing = 1007, kDAVNotFound = 1081 };

constexpr const char kDAVNamespace[] = "DAV:";
constexpr const char kCalDAVNamespace[] = "urn:ietf:params:xml:ns:caldav";
constexpr const char kCardDAVNamespace[] = "urn:ietf:params:xml:ns:carddav";

// Namespace URIs and their generated prefixes. "DAV:" is never stored: it is always a.
class DAVNamespaceMap {
  public:
    static constexpr int32_t kMaxMarks = 5;
    // The prefix of the URI at an index: its base-25 digits, least significant first, digit d as
    // the letter 'B' + d (0 B, 24 Z, 25 BC, 26 CC).
    static std::string PrefixOf(int32_t index);
    // The index a generated prefix names (the sum of (letter - 'B') * 25^k); -1 for an empty
    // prefix or one with a letter outside B..Z.
    static int32_t PrefixIndex(const char* prefix);

    void Clear();
    // "DAV:" (exactly) gives a; another URI is looked up without regard to case. False when the
    // URI is missing or unknown, or its prefix does not fit the buffer (size - 1 letters).
    bool FindPrefix(const char* uri, char* buffer, size_t size) const;
    // Appends the URI and writes its prefix. False for a missing URI.
    bool Add(const char* uri, char* buffer, size_t size);
    // FindPrefix, else Add; *added tells which.
    bool Register(const char* uri, char* buffer, size_t size, bool* added);
    // Registers every URI of the other map in its order.
    bool Merge(const DAVNamespaceMap* other);
    // The URI a generated prefix names; null outside the map.
    const char* FindURI(const char* prefix) const;
    // Saves the count (at most kMaxMarks saved) / drops every URI registered since the last mark.
    bool PushMark();
    bool PopMark();
    int32_t Count() const { return int32_t(fURIs.size()); }

  private:
    std::vector<std::string> fURIs;
    int32_t fMarks[kMaxMarks] = {};
    int32_t fMarkDepth = 0;
};

// A wrapper of one node of a document; made and owned by the document, alive as long as it is.
class DAVXMLElement {
  public:
    explicit DAVXMLElement(DAVXMLDocument* document, _xmlNode* node) : fDocument(document), fNode(node) {}
    ~DAVXMLElement();
    DAVXMLElement(const DAVXMLElement&) = delete;
    DAVXMLElement& operator=(const DAVXMLElement&) = delete;

    _xmlNode* Node() const { return fNode; }
    // Local name ("" without node), namespace URI ("" without one), libxml2's node type (1
    // element, 3 text; 0 without node).
    const char* Name() const;
    const char* NamespaceURI() const;
    int32_t NodeType() const;
    // True for an element of that local name and namespace URI ("" or null: no namespace).
    bool Is(const char* localName, const char* uri) const;

    // Child nodes of every kind, white-space text included.
    int32_t ChildCount() const;
    // The first / next child that is not white-space text; null at the end.
    DAVXMLElement* FirstChild();
    DAVXMLElement* NextChild();
    // From the first child node on, stepping over siblings until n steps landed on nodes that are
    // not white-space text (n = 0: the first node, whatever it is).
    DAVXMLElement* Child(int32_t n);
    // The first child element (of any namespace); null when none.
    DAVXMLElement* FirstChildElement();

    // Attributes: name (null at the end), the value's text and the namespace's prefix and URI
    // (null when none).
    const char* FirstAttribute(std::string* value, const char** prefix, const char** uri);
    const char* NextAttribute(std::string* value, const char** prefix, const char** uri);
    // The value of the first attribute of that name (namespace ignored); false when none.
    bool AttributeValue(const char* name, std::string* value) const;
    int32_t AttributeCount() const;
    // xml:lang in scope ("" when none).
    const char* Lang();

    // The element as XML text (Write) or its text content (Text), in the document's scratch
    // buffer (valid until the next Write or Text of any element of the document); "" and length
    // 0 on failure. map: namespaces the caller has declared already (they keep their prefixes and
    // are not declared again); outer: write the element's own tags even when it is in "DAV:" or
    // in no namespace.
    const char* Write(const DAVNamespaceMap* map, size_t* length, bool outer);
    const char* Text(size_t* length);

    // A deep copy linked as the last child of parent (the target's root when null); the copy's
    // node into *copy when given.
    int32_t CopyInto(DAVXMLDocument* target, _xmlNode* parent, _xmlNode** copy = nullptr);

    void SetMark(int32_t number, bool flag) {
        fMark = number;
        fMarkFlag = flag;
    }
    int32_t GetMark(bool* set) const {
        if (set) *set = fMark != 0 && fMarkFlag;
        return fMark;
    }
    // The node left the tree: the wrapper stays, answering as for no node.
    void Detach() { fNode = nullptr; }

  private:
    bool WriteTo(std::string* out, const DAVNamespaceMap* map, bool outer);
    DAVXMLDocument* fDocument;
    _xmlNode* fNode;
    std::string fLang;
    bool fLangRead = false;
    _xmlNode* fChildCursor = nullptr;
    _xmlAttr* fAttrCursor = nullptr;
    int32_t fMark = 0;
    bool fMarkFlag = false;
};

class DAVXMLDocument {
  public:
    // The request's parsed body (not copied: the tree stays the request's, which must outlive
    // this document); null: no tree.
    DAVXMLDocument(CICHTTP* session, DAVRequestXML* request);
    // A text of its own, parsed as a request body is.
    DAVXMLDocument(CICHTTP* session, const char* text, size_t length);
    ~DAVXMLDocument();
    DAVXMLDocument(const DAVXMLDocument&) = delete;
    DAVXMLDocument& operator=(const DAVXMLDocument&) = delete;

    bool HasTree() const { return fTree != nullptr; }
    _xmlDoc* Tree() const { return fTree; }
    CICHTTP* Session() const { return fSession; }

    DAVXMLElement* Root();
    // The first element in document order with that local name (exact) and namespace URI ("":
    // no namespace); null when none or an argument is missing.
    DAVXMLElement* FindElement(const char* localName, const char* uri);
    // Unlinks and frees that element (its wrapper is emptied): 0, 1081 none, 1007 no tree.
    // within: only the children of that element are looked at (a stored property, never an
    // element of the same name inside another one's value).
    int32_t RemoveElement(const char* localName, const char* uri, DAVXMLElement* within = nullptr);
    // Removes that element and appends a copy of element under its parent (under the root, or
    // under within, when none was found); the copy's node into *copy when given.
    int32_t ReplaceElement(const char* localName, const char* uri, DAVXMLElement* element,
                           DAVXMLElement* within = nullptr, _xmlNode** copy = nullptr);
    // Unlinks and frees a node of the tree with its subtree (the wrappers of all of it emptied).
    void RemoveNode(_xmlNode* node);
    // The whole tree serialised into a new handle, as UTF-8 (so declared); 0 without tree.
    ZPHandle DumpToHandle() const;

    // Namespace maps by a small index chosen by the caller (made on first use).
    int32_t RegisterNamespace(const char* uri, char* buffer, size_t size, bool* added, int32_t mapIndex);
    bool MarkNamespaces(int32_t mapIndex);
    bool ReleaseNamespaces(int32_t mapIndex);
    DAVNamespaceMap* NamespaceMap(int32_t mapIndex);
    void DeleteNamespaceMap(int32_t mapIndex);
    int32_t MapSlots() const { return int32_t(fMaps.size()); }

    // False when a declaration of the document binds a prefix to an empty URI; true without tree.
    bool CheckNamespaceDecls() const;
    // The wrapper of a node (made on first use); null for no node.
    DAVXMLElement* Wrap(_xmlNode* node);
    std::string& Scratch() { return fScratch; }

  private:
    _xmlNode* Find(const char* localName, const char* uri, _xmlNode* within = nullptr) const;
    DAVNamespaceMap* MapOf(int32_t mapIndex, bool make);
    CICHTTP* fSession;
    std::unique_ptr<DAVRequestXML> fOwned;
    DAVRequestXML* fRequest = nullptr;
    _xmlDoc* fTree = nullptr;
    std::vector<std::unique_ptr<DAVXMLElement>> fElements;
    std::unordered_map<const _xmlNode*, DAVXMLElement*> fWrapped;  // the wrapper of each node
    std::vector<std::unique_ptr<DAVNamespaceMap>> fMaps;
    std::string fScratch;
};

// True for no node or a text node whose content is missing or white space only.
bool IsBlankTextNode(const _xmlNode* node);
// The first place pattern occurs within the first n characters of text (the search stops at a
// NUL too); null when there is none or an occurrence would run past n.
const char* FindInText(const char* text, const char* pattern, size_t n);
// XML escapes of text: & as &amp;, < as &lt;, > as &gt;, and " as &quot; when quotes is set.
std::string DAVEscapeXML(const std::string& text, bool quotes);
