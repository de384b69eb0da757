// The SOAP and XML body reader: libxml2's push parser over the whole body, the namespace
// prefixes of the document registered with an XPath context, and queries built from the prefixes
// the document declares.
#include "http/forms/soap_reader.h"
#include "zp/zp_codepage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char* Text(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* XText(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Errors of an expression are the query's result (nothing found), not lines of the log.
void QuietXPathError(void*, xmlErrorPtr) {}
void QuietGenericError(void*, const char*, ...) {}

// A "<!DOCTYPE": no SOAP or XML request needs one; the parse ends here, before its subset.
void StopAtDocType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// The next element after n in document order below root (null at the end), without recursion.
xmlNodePtr NextElement(xmlNodePtr n, xmlNodePtr root) {
    for (;;) {
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
        } else {
            while (n != root && !n->next) n = n->parent;
            if (n == root) return nullptr;
            n = n->next;
        }
        if (n->type == XML_ELEMENT_NODE) return n;
    }
}

// The element's own namespace and the declarations chained after it, then its declarations.
template <typename Visit>
bool EachNamespace(xmlNodePtr e, Visit visit) {
    for (xmlNsPtr ns = e->ns; ns; ns = ns->next)
        if (!visit(ns)) return false;
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next)
        if (!visit(ns)) return false;
    return true;
}

bool Given(const xmlChar* s) { return s && s[0]; }

// A number of the decimal text, held to 32 bits.
int32_t DecimalOf(const char* text) {
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// A value from the first node of an XPath result: false when there is none to take.
bool FillResult(const xmlXPathObject* found, SOAPResult* out) {
    if (!found->nodesetval || found->nodesetval->nodeNr < 1 || !found->nodesetval->nodeTab) return false;
    const xmlNode* e = found->nodesetval->nodeTab[0];
    if (!e || e->type != XML_ELEMENT_NODE || !e->name) return false;
    out->elementName = Text(e->name);
    // The type is seen only as the element's first attribute ("type" of any prefix, xsi:type).
    std::string type;
    const xmlAttr* a = e->properties;
    if (a && a->type == XML_ATTRIBUTE_NODE && a->name && strcmp(Text(a->name), "type") == 0 && a->children &&
        a->children->type == XML_TEXT_NODE && a->children->content)
        type = Text(a->children->content);
    const xmlNode* t = e->children;
    if (!t || t->type != XML_TEXT_NODE || !Given(t->content)) return false;
    const char* content = Text(t->content);
    if (type == "xsd:int") {
        out->intValue = DecimalOf(content);
        return true;
    }
    if (type != "xsd:string") out->typeName = type;
    out->hasString = true;
    out->stringValue = content;
    return true;
}

}  // namespace

const char* SOAPResult::TypeName() const {
    if (!typeName.empty()) return typeName.c_str();
    return hasString ? "xsd:string" : "xsd:int";
}

bool NamespaceURIEqual(const char* a, const char* b) {
    if (!a || !b) return false;
    const size_t la = strlen(a), lb = strlen(b);
    if (la == lb) return strcasecmp(a, b) == 0;
    if (la + 1 != lb && lb + 1 != la) return false;
    return strncasecmp(a, b, la < lb ? la : lb) == 0;
}

char* FormatLibxmlError(int32_t code, char* buffer, size_t size) {
    if (buffer && size) snprintf(buffer, size, "libxml error %d", int(code));
    return buffer;
}

SOAPReader::SOAPReader() {
    static std::once_flag init;
    std::call_once(init, [] {
        xmlInitParser();
        xmlXPathInit();
    });
}

SOAPReader::~SOAPReader() { Reset(); }

void SOAPReader::Reset() {
    if (fXPath) xmlXPathFreeContext(fXPath);
    fXPath = nullptr;
    if (fParser) {
        if (fParser->myDoc) xmlFreeDoc(fParser->myDoc);
        fParser->myDoc = nullptr;
        xmlFreeParserCtxt(fParser);
    }
    fParser = nullptr;
    fRoot = nullptr;
}

bool SOAPReader::NewParser(uint16_t) {
    Reset();
    fCodePage = kCPUTF8;
    fParser = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (!fParser || !fParser->sax) {
        Reset();
        return false;
    }
    fParser->sax->internalSubset = StopAtDocType;
    fParser->sax->externalSubset = StopAtDocType;
    // No XML_PARSE_NOENT (entities stay references), no DTD loading or attributes from one, no
    // XInclude, no XML_PARSE_HUGE.
    xmlCtxtUseOptions(fParser, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    return true;
}

int32_t SOAPReader::Parse(const void* data, size_t length) {
    if (!fParser && !NewParser()) return 1002;
    if (length > size_t(INT_MAX)) return XML_ERR_NO_MEMORY;
    // Some errors (of the encoding conversion) go to the generic handler whatever the options
    // say: a client's faults are not written to the program's standard error.
    xmlGenericErrorFunc handler = xmlGenericError;
    void* context = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, QuietGenericError);
    if (data && length) (void)xmlParseChunk(fParser, static_cast<const char*>(data), int(length), 0);
    int r = xmlParseChunk(fParser, nullptr, 0, 1);
    xmlSetGenericErrorFunc(context, handler);
    if (r) return r;
    if (!fParser->wellFormed || !fParser->myDoc) return fParser->errNo ? fParser->errNo : -1;
    fRoot = xmlDocGetRootElement(fParser->myDoc);
    if (!fRoot) return -1;
    fXPath = xmlXPathNewContext(fParser->myDoc);
    if (!fXPath) return -1;
    fXPath->error = QuietXPathError;
    if (!RegisterPrefixes()) return -1;
    return 0;
}

bool SOAPReader::RegisterPrefixes() {
    for (xmlNodePtr e = fRoot; e; e = NextElement(e, fRoot)) {
        bool ok = EachNamespace(e, [this](xmlNsPtr ns) {
            if (!Given(ns->prefix) || !Given(ns->href) || xmlXPathNsLookup(fXPath, ns->prefix)) return true;
            return xmlXPathRegisterNs(fXPath, ns->prefix, ns->href) == 0;
        });
        if (!ok) return false;
    }
    return true;
}

const char* SOAPReader::FindPrefix(const char* uri) const {
    for (xmlNodePtr e = fRoot; e; e = NextElement(e, fRoot)) {
        const xmlNs* match = nullptr;
        EachNamespace(e, [&](xmlNsPtr ns) {
            if (!Given(ns->href) || !NamespaceURIEqual(Text(ns->href), uri)) return true;
            match = ns;
            return false;
        });
        if (match) return Given(match->prefix) ? Text(match->prefix) : nullptr;
    }
    return nullptr;
}

std::unique_ptr<SOAPResult> SOAPReader::Query(const char* envelopeNS, const char* ns, const char* name) const {
    fLastExpression.clear();
    if (!fXPath || !name) return nullptr;
    // The name goes into an XPath expression: it must be an XML name without a prefix, so that
    // no "/", "[" or other step of the expression's syntax comes from the caller. libxml2 takes
    // the bytes of a name as UTF-8 without looking: bytes that are no UTF-8 are refused first.
    if (!xmlCheckUTF8(XText(name)) || xmlValidateNCName(XText(name), 0) != 0) return nullptr;
    const char* envelope = envelopeNS ? FindPrefix(envelopeNS) : nullptr;
    const char* prefix = ns ? FindPrefix(ns) : nullptr;
    char expression[1024];
    int n = 0;
    if (envelope && prefix)
        n = snprintf(expression, sizeof expression, "/%s:Envelope/%s:Body/%s:%s", envelope, envelope, prefix, name);
    else if (!envelope && prefix)
        n = snprintf(expression, sizeof expression, "/%s:%s", prefix, name);
    else if (!envelope)
        n = snprintf(expression, sizeof expression, "/%s", name);
    else
        return nullptr;  // the envelope's prefix without the element's: nothing to look for
    if (n <= 0 || size_t(n) >= sizeof expression) return nullptr;
    fLastExpression = expression;
    xmlXPathObjectPtr found = xmlXPathEvalExpression(XText(expression), fXPath);
    if (!found) return nullptr;
    std::unique_ptr<SOAPResult> result(new (std::nothrow) SOAPResult);
    bool ok = false;
    if (result) {
        try {
            ok = FillResult(found, result.get());
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    xmlXPathFreeObject(found);
    if (!ok) return nullptr;
    return result;
}
