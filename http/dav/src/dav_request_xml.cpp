// The WebDAV request body as an XML tree. A DAV body comes from any client, so the parse is kept
// to the bytes given: a document type declaration stops the parser at once (before its internal
// subset is read, so no entity is ever declared, let alone substituted or fetched), the parser
// runs without network access and without loading DTDs, and both the body's size and the
// nesting of its elements are bounded.
#include "http/dav/dav_request_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "http/http_session.h"

namespace {

struct ParseMarks {
    bool docType = false;
};

// A "<!DOCTYPE": no document of a DAV request has one; the parse ends here.
void StopAtDocType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (auto* marks = static_cast<ParseMarks*>(ctxt->_private)) marks->docType = true;
    xmlStopParser(ctxt);
}

// The deepest element nesting of the tree (walked without recursion).
int32_t TreeDepth(xmlNodePtr root) {
    int32_t depth = 1, deepest = 1;
    xmlNodePtr n = root;
    for (;;) {
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            depth++;
        } else {
            while (n != root && !n->next) {
                n = n->parent;
                depth--;
            }
            if (n == root) break;
            n = n->next;
        }
        if (n->type == XML_ELEMENT_NODE && depth > deepest) deepest = depth;
    }
    return deepest;
}

// The next node in document order below root (null at the end).
xmlNodePtr NextNode(xmlNodePtr n, xmlNodePtr root) {
    if (n->children && n->type == XML_ELEMENT_NODE) return n->children;
    while (n && n != root && !n->next) n = n->parent;
    if (!n || n == root) return nullptr;
    return n->next;
}

bool NamespaceIs(const xmlNs* ns, const char* uri) {
    if (!uri) return ns == nullptr || ns->href == nullptr || ns->href[0] == 0;
    return ns && ns->href && strcmp(reinterpret_cast<const char*>(ns->href), uri) == 0;
}

// A name written with a prefix the parser could not bind keeps its "prefix:" in the name.
bool UnboundPrefix(const xmlChar* name, const xmlNs* ns) {
    return !ns && name && strchr(reinterpret_cast<const char*>(name), ':');
}

bool EmptyPrefixed(const xmlNs* ns) { return ns && ns->prefix && (!ns->href || !ns->href[0]); }

}  // namespace

DAVRequestXML::DAVRequestXML(CICHTTP* session, ZPHandle body) {
    if (!body) return;
    uint64_t size = ZPGetHandleSize64(body);
    if (size == 0) return;
    if (size > kDAVMaxXMLBytes) {
        fOutcome = Outcome::kTooLarge;
    } else if (const void* p = ZPLockHandle(body)) {
        Parse(static_cast<const char*>(p), size_t(size));
        ZPUnlockHandle(body);
    } else {
        fOutcome = Outcome::kNoMemory;
    }
    if (session && fOutcome != Outcome::kParsed)
        HTTPLog(3, "DAV request body of %llu bytes not taken (%d)", static_cast<unsigned long long>(size),
                int(fOutcome));
}

DAVRequestXML::DAVRequestXML(const void* data, size_t size) {
    if (!data || size == 0) return;
    if (size > kDAVMaxXMLBytes) {
        fOutcome = Outcome::kTooLarge;
        return;
    }
    Parse(static_cast<const char*>(data), size);
}

DAVRequestXML::~DAVRequestXML() {
    if (fDoc) xmlFreeDoc(fDoc);
}

void DAVRequestXML::Parse(const char* data, size_t size) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt || !ctxt->sax) {
        if (ctxt) xmlFreeParserCtxt(ctxt);
        fOutcome = Outcome::kNoMemory;
        return;
    }
    ParseMarks marks;
    ctxt->_private = &marks;
    ctxt->sax->internalSubset = StopAtDocType;
    ctxt->sax->externalSubset = StopAtDocType;
    // No XML_PARSE_NOENT (entities stay references), no XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or
    // XML_PARSE_XINCLUDE, no XML_PARSE_HUGE (libxml2 keeps its own limits on names and nesting).
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, int(size), nullptr, nullptr, options);
    bool nsOK = ctxt->nsWellFormed != 0;
    xmlFreeParserCtxt(ctxt);
    if (marks.docType) {
        if (doc) xmlFreeDoc(doc);
        fOutcome = Outcome::kDocType;
        return;
    }
    if (!doc || !xmlDocGetRootElement(doc)) {
        if (doc) xmlFreeDoc(doc);
        fOutcome = Outcome::kMalformed;
        return;
    }
    if (TreeDepth(xmlDocGetRootElement(doc)) > kDAVMaxXMLDepth) {
        xmlFreeDoc(doc);
        fOutcome = Outcome::kTooDeep;
        return;
    }
    fDoc = doc;
    fNamespacesOK = nsOK;
    fOutcome = Outcome::kParsed;
}

xmlNodePtr DAVRequestXML::RootElement() const { return fDoc ? xmlDocGetRootElement(fDoc) : nullptr; }

xmlNodePtr DAVRequestXML::FindElement(const char* localName, const char* namespaceURI) const {
    xmlNodePtr root = RootElement();
    for (xmlNodePtr n = root; n; n = NextNode(n, root))
        if (DAVElementIs(n, localName, namespaceURI)) return n;
    return nullptr;
}

bool DAVRequestXML::CheckNamespaces() const {
    xmlNodePtr root = RootElement();
    if (!root) return true;
    // The parser drops a declaration that binds a prefix to the empty URI and notes it here.
    if (!fNamespacesOK) return false;
    for (xmlNodePtr n = root; n; n = NextNode(n, root)) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (EmptyPrefixed(n->ns) || UnboundPrefix(n->name, n->ns)) return false;
        for (xmlNsPtr d = n->nsDef; d; d = d->next)
            if (EmptyPrefixed(d)) return false;
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            if (EmptyPrefixed(a->ns) || UnboundPrefix(a->name, a->ns)) return false;
    }
    return true;
}

xmlNodePtr DAVFirstChildElement(xmlNodePtr element) {
    if (!element) return nullptr;
    for (xmlNodePtr c = element->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

bool DAVElementIs(const xmlNode* element, const char* localName, const char* namespaceURI) {
    if (!element || element->type != XML_ELEMENT_NODE || !element->name || !localName) return false;
    if (strcmp(reinterpret_cast<const char*>(element->name), localName) != 0) return false;
    return NamespaceIs(element->ns, namespaceURI);
}
