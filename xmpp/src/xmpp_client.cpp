// The client half: the parser made with the first piece, the stanza queue with its one-a-pass
// step, the iq table by child namespace with its login gates, and the information queries.
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "xmpp/xmpp_client.h"
#include "xmpp_log.h"
#include "xmpp_xml.h"
#include "zp/zp_log.h"

// ---- answer documents ---------------------------------------------------------------------------------

xmlNodePtr XMLDoc::Root(const char* name) {
    if (!fDoc) return nullptr;
    return Adopt(xmlNewNode(nullptr, BAD_CAST name));
}

xmlNodePtr XMLDoc::Adopt(xmlNodePtr element) {
    if (!fDoc || !element) {
        if (element) xmlFreeNode(element);
        return nullptr;
    }
    xmlDocSetRootElement(fDoc, element);
    return element;
}

bool XMLSetNS(xmlNodePtr element, const char* href) {
    xmlNsPtr ns = xmlNewNs(element, BAD_CAST href, nullptr);
    if (!ns) return false;
    xmlSetNs(element, ns);
    return true;
}

xmlNodePtr NewIQResult(XMLDoc& doc, const StanzaHeader& header) {
    xmlNodePtr iq = doc.Root("iq");
    if (!iq) return nullptr;
    bool ok = xmlNewProp(iq, BAD_CAST "id", BAD_CAST header.id) != nullptr;
    if (ok && header.to[0]) ok = xmlNewProp(iq, BAD_CAST "from", BAD_CAST header.to) != nullptr;
    if (ok && header.from[0]) ok = xmlNewProp(iq, BAD_CAST "to", BAD_CAST header.from) != nullptr;
    if (ok) ok = xmlNewProp(iq, BAD_CAST "type", BAD_CAST "result") != nullptr;
    return ok ? iq : nullptr;
}

xmlNodePtr NewReply(XMLDoc& doc, const StanzaHeader& header, const char* fullJID, const char* type) {
    xmlNodePtr e = doc.Adopt(BuildReplyHeader(header, fullJID));
    if (e && !xmlNewProp(e, BAD_CAST "type", BAD_CAST type)) return nullptr;
    return e;
}

// ---- the session ----------------------------------------------------------------------------------------

XMPPClientSession::XMPPClientSession(uint64_t taskId, XMPPTransport* transport, XMPPCoreSession* server,
                                     const XMPPLimits& limits)
    : XMPPConnection(transport), fTaskId(taskId), fServer(server), fLimits(limits) {
    userName[0] = password[0] = thread[0] = lastRecipient[0] = 0;
}

XMPPClientSession::~XMPPClientSession() {
    // The parser goes first: it pushes into the queue.
    fParser.reset();
    fQueue.Clear();
    if (fCapabilities) xmlFreeNode(fCapabilities);
    OPENSSL_cleanse(password, sizeof password);
}

int XMPPClientSession::ProcessInboundBuffer(const char* text, size_t length) {
    XMPPLog(6, "XMPPClientSession::ProcessInboundBuffer, len=%zu", length);
    if (!fParser) {
        fParser.reset(new (std::nothrow) XMPPMessageParser(fTaskId, &fQueue, fTransport, fLimits));
        if (!fParser) return -1;
    }
    return fParser->ParseMessage(text, length);
}

void XMPPClientSession::EndStream(const char* condition) {
    if (fParser) fParser->EndWithStreamError(condition);
}

namespace {

// A stanza's kind by its element's whole name: "iqx" is no iq.
bool IsElement(const xmlChar* name, const char* word) {
    return name && strcmp(reinterpret_cast<const char*>(name), word) == 0;
}

// A stanza answered with not-authorized before the login; it keeps its own name in the answer.
int NotAuthorized(XMPPClientSession* s, xmlNodePtr root) {
    StanzaHeader h;
    GetStanzaHeader(root, &h);
    XMPPLog(3, "Stanza %s refused before login", LogEscapeText(h.name).c_str());
    return s->SendStanzaError(h, XMPPStanzaError::kNotAuthorized);
}

}  // namespace

int XMPPClientSession::Idle() {
    XMPPLog(8, "XMPPClientSession::Idle");
    fTaken = false;
    xmlDocPtr doc = fQueue.Take();
    if (!doc) return 0;
    fTaken = true;
    XMPPLog(4, "DEqueue");
    if (XMPPLogOn(5)) {
        xmlChar* text = nullptr;
        int size = 0;
        xmlDocDumpFormatMemory(doc, &text, &size, 1);
        if (text && size > 0)
            LogHexDump(LogCurrentTask(), 5, &gLogModules[kLogXMPP], "Process Stanza", text, size_t(size));
        xmlFree(text);
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    int result = 0;
    if (!root) {
    } else if (IsElement(root->name, "iq")) {
        result = ProcessXMLInfoRequestMessage(root);
    } else if (IsElement(root->name, "message") || IsElement(root->name, "presence")) {
        if (!fLoggedIn) result = NotAuthorized(this, root);
        else if (IsElement(root->name, "message")) result = XMLProcessMessage(root);
        else result = XMLProcessPresenceRequest(root);
    } else if (IsElement(root->name, "auth")) {
        result = XMLProcessSASLAuth(root);
    } else {
        XMPPLog(1, "Process Stanza: unknown node \"%s\" where auth node expected!!",
                LogEscapeText(reinterpret_cast<const char*>(root->name)).c_str());
    }
    xmlFreeDoc(doc);
    return result;
}

// ---- the iq table ----------------------------------------------------------------------------------------

namespace {

using IQHandler = int (XMPPClientSession::*)(const StanzaHeader&, xmlNodePtr);

// When a row may run: after a login only, at any time, or at any time when addressed to the
// server itself (not a room, a user or the conference service).
enum class Gate { kLoggedIn, kAlways, kServerAlways };

struct IQRow {
    const char* nameSpace;
    IQHandler handler;
    Gate gate;
};

// One row per namespace the server knows. Namespaces compare without regard to case.
constexpr IQRow kIQTable[] = {
    {"jabber:iq:roster", &XMPPClientSession::XMLProcessIQRosterRequest, Gate::kLoggedIn},
    {"jabber:iq:private", &XMPPClientSession::XMLProcessIQPrivateRequest, Gate::kLoggedIn},
    {"jabber:iq:privacy", &XMPPClientSession::XMLProcessIQPrivacyRequest, Gate::kLoggedIn},
    {"vcard-temp", &XMPPClientSession::XMLProcessIQVCardRequest, Gate::kLoggedIn},
    {"jabber:iq:last", &XMPPClientSession::XMLProcessLast, Gate::kLoggedIn},
    {"jabber:iq:version", &XMPPClientSession::XMLProcessIQVersionRequest, Gate::kAlways},
    {kNSDiscoInfo, &XMPPClientSession::XMLProcessIQDiscoInfoRequest, Gate::kServerAlways},
    {kNSDiscoItems, &XMPPClientSession::XMLProcessIQDiscoItemsRequest, Gate::kServerAlways},
    {kNSBind, &XMPPClientSession::XMLProcessIQBindRequest, Gate::kAlways},
    {kNSSession, &XMPPClientSession::XMLProcessIQSessionRequest, Gate::kAlways},
    {"jabber:iq:auth", &XMPPClientSession::XMLProcessIQAuthRequest, Gate::kAlways},
    {"urn:xmpp:ping", &XMPPClientSession::XMLSendGenericResult, Gate::kAlways},
    {"urn:xmpp:time", &XMPPClientSession::XMLProcessIQTimeRequest, Gate::kLoggedIn},
    {"jabber:iq:search", &XMPPClientSession::XMLProcessIQSearchRequest, Gate::kLoggedIn},
    {"http://jabber.org/protocol/si", &XMPPClientSession::XMLProcessIQSIRequest, Gate::kLoggedIn},
    {"http://jabber.org/protocol/ibb", &XMPPClientSession::XMLProcessIQIBBRequest, Gate::kLoggedIn},
};

bool AddressedToServer(const char* to) {
    return ClassifyJID(to) == kJIDServer && strcasecmp(to, kXMPPConferenceHost) != 0;
}

}  // namespace

int ClassifyJID(const char* address) { return address && strchr(address, '@') ? kJIDNode : kJIDServer; }

int XMPPClientSession::ProcessXMLInfoRequestMessage(xmlNodePtr root) {
    XMPPLog(4, "XMPPClientSession::ProcessXMLInfoRequestMessage");
    if (!root || !IsElement(root->name, "iq")) return -1;
    StanzaHeader header;
    int result = GetStanzaHeader(root, &header);
    // Answers are never answered (RFC 6120 §8.2.3): a client's result or error ends here.
    if (strcasecmp(header.type, "result") == 0 || strcasecmp(header.type, "error") == 0) {
        XMPPLog(5, "iq %s of id %s taken", header.type, LogEscapeText(header.id).c_str());
        return 0;
    }
    // An iq is a request with an id and a type of get or set (RFC 6120 §8.2.3); anything else
    // could never be matched to its answer.
    bool request = strcasecmp(header.type, "get") == 0 || strcasecmp(header.type, "set") == 0;
    xmlNodePtr first = root->children;
    while (first && first->type != XML_ELEMENT_NODE) first = first->next;
    if (!request || !header.id[0] || !first) {
        XMPPLog(3, "iq without id, type or payload");
        return SendStanzaError(header, XMPPStanzaError::kBadRequest);
    }
    for (xmlNodePtr child = first; child; child = child->next) {
        // Text between the elements (a client's line breaks) is passed over.
        if (child->type != XML_ELEMENT_NODE) continue;
        const char* ns = child->ns && child->ns->href ? reinterpret_cast<const char*>(child->ns->href) : "";
        XMPPLog(5, "IQ name space %s", LogEscapeText(ns).c_str());
        const IQRow* row = nullptr;
        for (const IQRow& r : kIQTable)
            if (strcasecmp(ns, r.nameSpace) == 0) row = &r;
        bool allowed = fLoggedIn || (row && (row->gate == Gate::kAlways ||
                                             (row->gate == Gate::kServerAlways && AddressedToServer(header.to))));
        if (!allowed) {
            // Until a login only the login, binding, session, ping, version and the server's own
            // discovery are served; one refusal answers the whole stanza.
            XMPPLog(3, "iq in %s refused before login", LogEscapeText(ns).c_str());
            return SendStanzaError(header, XMPPStanzaError::kNotAuthorized);
        }
        if (!row) {
            // No row handles it: service-unavailable (RFC 6120 §8.4), one answer for the stanza.
            return SendStanzaError(header, XMPPStanzaError::kServiceUnavailable);
        }
        result = (this->*row->handler)(header, child);
    }
    return result;
}

// ---- answers ------------------------------------------------------------------------------------------


int XMPPClientSession::SendStanzaError(const StanzaHeader& header, XMPPStanzaError error, const char* text) {
    const XMPPStanzaErrorRow& row = XMPPStanzaErrorOf(error);
    const char* errorType = row.type;
    const char* condition = row.condition;
    XMLDoc doc;
    xmlNodePtr e = NewReply(doc, header, fullJID, "error");
    xmlNodePtr err = e ? xmlNewChild(e, nullptr, BAD_CAST "error", nullptr) : nullptr;
    xmlNodePtr c = err ? xmlNewChild(err, nullptr, BAD_CAST condition, nullptr) : nullptr;
    if (!c || !xmlNewProp(err, BAD_CAST "type", BAD_CAST errorType) || !XMLSetNS(c, kNSStanzas)) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    if (text) {
        xmlNodePtr t = xmlNewTextChild(err, nullptr, BAD_CAST "text", BAD_CAST text);
        if (!t || !XMLSetNS(t, kNSStanzas)) {
            XMPPLog(0, "Memory error ");
            return -1;
        }
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::SendFeatureNotImplemented(const StanzaHeader& header, xmlNodePtr query) {
    XMLDoc doc;
    xmlNodePtr e = NewReply(doc, header, fullJID, "error");
    xmlNodePtr err = e ? xmlNewChild(e, nullptr, BAD_CAST "error", nullptr) : nullptr;
    xmlNodePtr f = err ? xmlNewChild(err, nullptr, BAD_CAST "feature-not-implemented", nullptr) : nullptr;
    xmlNodePtr u = f ? xmlNewChild(err, nullptr, BAD_CAST "unsupported", nullptr) : nullptr;
    const char* ns = query && query->ns && query->ns->href ? reinterpret_cast<const char*>(query->ns->href) : "";
    if (!u || !xmlNewProp(err, BAD_CAST "type", BAD_CAST "cancel") || !XMLSetNS(f, kNSStanzas) ||
        (ns[0] && !XMLSetNS(u, ns))) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::XMLProcessLast(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessLast");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    // Idle time is not kept: always 0 seconds.
    if (!q || !XMLSetNS(q, "jabber:iq:last") || !xmlNewProp(q, BAD_CAST "seconds", BAD_CAST "0")) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::XMLProcessIQVersionRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQVersionRequest");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    if (!q || !XMLSetNS(q, "jabber:iq:version") || !xmlNewTextChild(q, nullptr, BAD_CAST "name", BAD_CAST "Zeltane IM") ||
        !xmlNewTextChild(q, nullptr, BAD_CAST "version", BAD_CAST "0.1.0") ||
        !xmlNewTextChild(q, nullptr, BAD_CAST "os", BAD_CAST "Windoze XP ")) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLSendGenericResult(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLSendGenericResult");
    XMLDoc doc;
    if (!NewIQResult(doc, header)) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLSendGenericResult(const char* nameSpace, const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLSendGenericResult");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    if (!q || (nameSpace && nameSpace[0] && !XMLSetNS(q, nameSpace))) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLProcessIQTimeRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQTimeRequest");
    // The server's clock in UTC and its zone's offset (XEP-0202, dates as XEP-0082).
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t t = now.tv_sec;
    tm utc{}, local{};
    gmtime_r(&t, &utc);
    localtime_r(&t, &local);
    char utcText[32], tzo[32];
    strftime(utcText, sizeof utcText, "%Y-%m-%dT%H:%M:%SZ", &utc);
    long offset = local.tm_gmtoff;
    long a = offset < 0 ? -offset : offset;
    snprintf(tzo, sizeof tzo, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "time", nullptr) : nullptr;
    if (!q || !XMLSetNS(q, "urn:xmpp:time") || !xmlNewTextChild(q, nullptr, BAD_CAST "tzo", BAD_CAST tzo) ||
        !xmlNewTextChild(q, nullptr, BAD_CAST "utc", BAD_CAST utcText)) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLProcessIQDelimiterRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQDelimiterRequest");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    xmlNodePtr r = q ? xmlNewTextChild(q, nullptr, BAD_CAST "roster", BAD_CAST "::") : nullptr;
    if (!r || !XMLSetNS(q, "jabber:iq:private") || !XMLSetNS(r, "roster:delimiter")) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLProcessIQDiscoInfoRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQDiscoInfoRequest");
    if (strcasecmp(header.type, "result") == 0) {
        XMPPLog(5, "XMLProcessIQDiscoInfoRequest Got result %s for %s", LogEscapeText(header.from).c_str(),
                LogEscapeText(header.to).c_str());
        return 0;
    }
    XMLDoc doc;
    xmlNodePtr e = NewReply(doc, header, fullJID, "result");
    xmlNodePtr q = e ? xmlNewChild(e, nullptr, BAD_CAST "query", nullptr) : nullptr;
    bool ok = q && XMLSetNS(q, kNSDiscoInfo);
    auto identity = [&](const char* category, const char* type, const char* name) {
        xmlNodePtr i = ok ? xmlNewChild(q, nullptr, BAD_CAST "identity", nullptr) : nullptr;
        ok = i && xmlNewProp(i, BAD_CAST "category", BAD_CAST category) && xmlNewProp(i, BAD_CAST "type", BAD_CAST type) &&
             xmlNewProp(i, BAD_CAST "name", BAD_CAST name);
    };
    auto feature = [&](const char* var) {
        xmlNodePtr f = ok ? xmlNewChild(q, nullptr, BAD_CAST "feature", nullptr) : nullptr;
        ok = f && xmlNewProp(f, BAD_CAST "var", BAD_CAST var);
    };
    if (ClassifyJID(header.to) == kJIDServer) {
        identity("server", "im", "Rivorovovu IM Server");
        static constexpr const char* kFeatures[] = {
            kNSDiscoInfo,
            kNSDiscoItems,
            "jabber:iq:version",
            "jabber:iq:roster",
            "vcard-temp",
            "jid\\20escaping",
            "http://jabber.org/protocol/si",
            "http://jabber.org/protocol/si/profile/file-transfer",
            "http://jabber.org/protocol/bytestreams",
            "http://jabber.org/protocol/ibb",
            "urn:xmpp:ping",
            "jabber:iq:last",
            "jabber:x:data",
            "jabber:iq:search",
            "http://jabber.org/protocol/chatstates",
        };
        for (const char* f : kFeatures) feature(f);
    } else {
        std::string node(header.to);
        node.resize(node.rfind('@'));
        identity("conference", "text", node.c_str());
        for (const char* f : {"http://jabber.org/protocol/muc", "muc_unmoderated", "muc_nonanonymous", "muc_open",
                              "muc_persistent"})
            feature(f);
    }
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLProcessIQDiscoItemsRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQDiscoItemsRequest");
    if (strcasecmp(header.type, "result") == 0) {
        XMPPLog(5, "XMLProcessIQDiscoItemsRequest Got result %s for %s", LogEscapeText(header.from).c_str(),
                LogEscapeText(header.to).c_str());
        return 0;
    }
    XMLDoc doc;
    xmlNodePtr e = NewReply(doc, header, fullJID, "result");
    xmlNodePtr q = e ? xmlNewChild(e, nullptr, BAD_CAST "query", nullptr) : nullptr;
    bool ok = q && XMLSetNS(q, kNSDiscoItems);
    if (ok && ClassifyJID(header.to) == kJIDServer) {
        if (strcasecmp(header.to, kXMPPConferenceHost) == 0 && fServer && fLoggedIn) fServer->AddConferenceItems(q);
    } else if (ok) {
        std::string jid = std::string(header.to) + "/" + kXMPPOccupantNick;
        xmlNodePtr i = xmlNewChild(q, nullptr, BAD_CAST "item", nullptr);
        ok = i && xmlNewProp(i, BAD_CAST "jid", BAD_CAST jid.c_str());
    }
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}
