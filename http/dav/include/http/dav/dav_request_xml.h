// The XML body of a WebDAV request, parsed once by the constructor. The parse never reaches
// outside the body: no network, no external entities or DTDs, no entity substitution; a body
// that declares a document type is refused outright, as are bodies past kDAVMaxXMLBytes and
// element nesting past kDAVMaxXMLDepth. A refused or malformed body leaves no document.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_mem.h"

struct _xmlDoc;
struct _xmlNode;

class CICHTTP;

// The largest body the parser is handed and the deepest element nesting it keeps.
constexpr size_t kDAVMaxXMLBytes = 512 * 1024;
constexpr int32_t kDAVMaxXMLDepth = 64;

class DAVRequestXML {
  public:
    // What became of the body.
    enum class Outcome { kNoBody, kParsed, kMalformed, kTooLarge, kDocType, kTooDeep, kNoMemory };

    // The body of the memory handle (0: none); session may be null (no log lines then).
    DAVRequestXML(CICHTTP* session, ZPHandle body);
    // The same over bytes in memory.
    DAVRequestXML(const void* data, size_t size);
    ~DAVRequestXML();
    DAVRequestXML(const DAVRequestXML&) = delete;
    DAVRequestXML& operator=(const DAVRequestXML&) = delete;

    Outcome Result() const { return fOutcome; }
    bool HasDocument() const { return fDoc != nullptr; }

    // The parsed tree (owned by this object), or null.
    _xmlDoc* Document() const { return fDoc; }
    // The root element, or null.
    _xmlNode* RootElement() const;
    // The first element in document order with that local name and namespace URI (null URI: an
    // element in no namespace), or null.
    _xmlNode* FindElement(const char* localName, const char* namespaceURI) const;
    // False when an element or attribute of the document uses a prefix whose namespace URI is
    // empty; true without a document.
    bool CheckNamespaces() const;

  private:
    void Parse(const char* data, size_t size);
    _xmlDoc* fDoc = nullptr;
    bool fNamespacesOK = true;
    Outcome fOutcome = Outcome::kNoBody;
};

// The element's first child element, or null.
_xmlNode* DAVFirstChildElement(_xmlNode* element);
// True when the element has that local name and namespace URI (null URI: no namespace).
bool DAVElementIs(const _xmlNode* element, const char* localName, const char* namespaceURI);
