// The reader of SOAP and XML request bodies: a POST of "application/soap+xml" or "text/xml" is
// parsed into a document once, and the template that answers it reads single values out of it
// by namespace and element name (@soapxpath and @xpath).
//
// The body comes from any client, so the parse is kept to the bytes given: a document type
// declaration stops the parser before its internal subset is read (no entity is declared,
// substituted or fetched), the parser has no network access and loads no DTD, and libxml2's own
// bounds on nesting, names and text stay in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zp/zp_types.h"
#include "zp/zp_codepage.h"

class CICHTTP;
struct _xmlParserCtxt;
struct _xmlXPathContext;
struct _xmlNode;

// The SOAP envelope namespaces (1.1 and 1.2).
constexpr const char* kSOAP11EnvelopeNS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSOAP12EnvelopeNS = "http://www.w3.org/2003/05/soap-envelope";

// One value found by a query, owned by the caller.
struct SOAPResult {
    std::string elementName;
    int32_t intValue = 0;       // of an "xsd:int" value
    bool hasString = false;     // every value not typed "xsd:int" has its text here
    std::string stringValue;
    std::string typeName;       // kept only when neither "xsd:int" nor "xsd:string"

    // The string value, null for an integer.
    const char* StringValue() const { return hasString ? stringValue.c_str() : nullptr; }
    // The kept type name, else "xsd:string" for a value with text, else "xsd:int".
    const char* TypeName() const;
};

// True when both URIs are given and equal without regard to case, or when their lengths differ by
// one and the shorter length of both is equal without regard to case (a trailing "/" tolerated).
bool NamespaceURIEqual(const char* a, const char* b);

// Writes "libxml error %d" into buffer (at most size - 1 characters) and returns it.
char* FormatLibxmlError(int32_t code, char* buffer, size_t size);

class SOAPReader {
  public:
    SOAPReader();
    ~SOAPReader();
    SOAPReader(const SOAPReader&) = delete;
    SOAPReader& operator=(const SOAPReader&) = delete;

    // Frees the parser, its document and the XPath context.
    void Reset();
    // Resets the reader and makes a new push parser; false when none can be made.
    bool NewParser(uint16_t codePage = kCPUTF8);
    // Parses a whole body (a parser is made when none exists): 0; 1002 when no parser can be
    // made; libxml2's error code of a document that does not parse (a document type declaration
    // among them); -1 when the document's namespaces cannot be taken.
    int32_t Parse(const void* data, size_t length);
    // The value of the element `name` of namespace `ns`, inside the Body of an envelope of
    // namespace envelopeNS when that is given: null when the reader holds no document, a name
    // is no XML name, a namespace is not declared, or the element has no text.
    std::unique_ptr<SOAPResult> Query(const char* envelopeNS, const char* ns, const char* name) const;

    _xmlNode* Root() const { return fRoot; }
    // The XPath expression the last query evaluated ("" when it built none).
    const std::string& LastExpression() const { return fLastExpression; }

  private:
    bool RegisterPrefixes();
    // The prefix declared for the URI by the first element (in document order) that declares it;
    // null when none does or that declaration is a default namespace.
    const char* FindPrefix(const char* uri) const;

    _xmlParserCtxt* fParser = nullptr;
    _xmlXPathContext* fXPath = nullptr;
    _xmlNode* fRoot = nullptr;
    uint16_t fCodePage = kCPUTF8;
    mutable std::string fLastExpression;
};

// The request's reader (made on first use, freed when the connection resets for the next request).
SOAPReader& SOAPRequestOf(CICHTTP& session);
// Installs the reading of action bodies and the template functions' lookups into the server.
void HTTPInstallSOAPReader();
