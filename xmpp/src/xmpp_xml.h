// Small owners of libxml2 values for the stanza handlers, and the answer headers they start from.
#pragma once

#include <libxml/tree.h>

#include "xmpp/xmpp_wire.h"

// A text libxml2 allocated (xmlFree on the way out).
class XMLText {
  public:
    explicit XMLText(xmlChar* text) : fText(text) {}
    ~XMLText() { xmlFree(fText); }
    XMLText(const XMLText&) = delete;
    XMLText& operator=(const XMLText&) = delete;
    bool empty() const { return !fText || !fText[0]; }
    const char* c_str() const { return fText ? reinterpret_cast<const char*>(fText) : ""; }
    char* data() { return reinterpret_cast<char*>(fText); }

  private:
    xmlChar* fText;
};

// An answer document under construction; freed unless released to SendDocument.
class XMLDoc {
  public:
    XMLDoc() : fDoc(xmlNewDoc(BAD_CAST "1.0")) {}
    ~XMLDoc() {
        if (fDoc) xmlFreeDoc(fDoc);
    }
    XMLDoc(const XMLDoc&) = delete;
    XMLDoc& operator=(const XMLDoc&) = delete;
    // A new root element of that name (null when memory is short).
    xmlNodePtr Root(const char* name);
    // Makes element the root (taking it over); null when element or the document is missing.
    xmlNodePtr Adopt(xmlNodePtr element);
    xmlDocPtr Release() {
        xmlDocPtr d = fDoc;
        fDoc = nullptr;
        return d;
    }

  private:
    xmlDocPtr fDoc;
};

// Declares the element's default namespace and puts it in it: false when memory is short.
bool XMLSetNS(xmlNodePtr element, const char* href);
// The iq result header as the root of doc: "id" (present even when empty), "from" = the request's
// "to" and "to" = the request's "from" when not empty, "type" = "result".
xmlNodePtr NewIQResult(XMLDoc& doc, const StanzaHeader& header);
// BuildReplyHeader with "type" as the root of doc.
xmlNodePtr NewReply(XMLDoc& doc, const StanzaHeader& header, const char* fullJID, const char* type);
