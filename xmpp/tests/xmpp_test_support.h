// A transport that records what the stream layer sends, and helpers that feed a parser a stream
// cut in given places.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "xmpp/xmpp_wire.h"

class RecordingTransport : public XMPPTransport {
  public:
    int Send(const char* text, size_t length) override {
        sent.append(text, length);
        return sendStatus;
    }
    bool CanStartTLS() override { return canStartTLS; }
    bool LoginNeedsTLS() override { return loginNeedsTLS; }
    int StartTLS(std::string_view answer) override {
        tlsAnswers.emplace_back(answer);
        if (tlsStatus != kXMPPTLSUnavailable) sent.append(answer);
        return tlsStatus;
    }

    std::string sent;
    int sendStatus = 0;
    bool canStartTLS = false;
    bool loginNeedsTLS = false;
    int tlsStatus = 0;
    std::vector<std::string> tlsAnswers;
};

// The root element of a document as text (no declaration, no formatting).
inline std::string RootText(xmlDocPtr doc) {
    std::string out;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) return out;
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, doc, root, 0, 0);
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf)), size_t(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
}

// The root element of a text parsed on its own by libxml2 (the reference the splitter's stanzas
// are compared with), or "" when it does not parse.
inline std::string ReferenceText(std::string_view text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return "";
    std::string out = RootText(doc);
    xmlFreeDoc(doc);
    return out;
}

// Takes every queued stanza off as text.
inline std::vector<std::string> Drain(XMPPStanzaQueue* q) {
    std::vector<std::string> out;
    while (xmlDocPtr d = q->Take()) {
        out.push_back(RootText(d));
        xmlFreeDoc(d);
    }
    return out;
}
