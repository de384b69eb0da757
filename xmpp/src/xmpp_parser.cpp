// The stream parser: libxml2's push parser fed the client's bytes as they come. Its SAX events
// build one document per stanza (an element at depth 1 of the stream), answer the stream header,
// and watch the stream's limits. No entity is ever expanded and nothing is ever fetched: a document
// type declaration, an entity declaration or a reference to an entity other than the five
// predefined ones ends the stream with "restricted-xml" (RFC 6120, 11.1).
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "xmpp/xmpp_replies.h"
#include "xmpp/xmpp_wire.h"
#include "xmpp_log.h"
#include "zp/zp_log.h"

namespace {

constexpr size_t kFeedSlice = 4096;  // the limits are checked between slices of this size
constexpr char kDialbackNS[] = "jabber:server:dialback";
constexpr char kServerNS[] = "jabber:server";
constexpr char kClientNS[] = "jabber:client";
// What a context that starts inside an open stream is given first (never answered).
constexpr char kPrimedOpen[] = "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>";

const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool Same(const xmlChar* a, const char* b) { return a && strcmp(C(a), b) == 0; }

bool SameNoCase(const xmlChar* a, const char* b) { return a && strcasecmp(C(a), b) == 0; }

size_t QNameLength(const xmlChar* localname, const xmlChar* prefix) {
    return strlen(C(localname)) + (prefix ? strlen(C(prefix)) + 1 : 0);
}

}  // namespace

struct XMPPParserState {
    XMPPMessageParser* owner = nullptr;
    xmlParserCtxtPtr ctxt = nullptr;
    xmlSAXHandler sax;
    int depth = 0;             // elements open, the stream element included
    int streamDepth = 0;       // depth of the innermost stream element; 0 before the header
    bool priming = false;      // feeding kPrimedOpen
    xmlDocPtr stanza = nullptr; // the stanza being built
    xmlNodePtr current = nullptr;
    uint64_t fed = 0;          // bytes given to this context
    uint64_t boundary = 0;     // fed when the last stanza ended (or the header, or text between)
    bool stopped = false;
    bool closed = false;       // the client's stream ended
    bool notStream = false;    // the document's root is no stream: start afresh
    xmlDocPtr tls = nullptr;   // a starttls stanza waiting for the handshake

    ~XMPPParserState() {
        if (ctxt) {
            if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
            xmlFreeParserCtxt(ctxt);
        }
        if (stanza) xmlFreeDoc(stanza);
        if (tls) xmlFreeDoc(tls);
    }

    void Stop() {
        if (stopped) return;
        stopped = true;
        if (ctxt) xmlStopParser(ctxt);
    }

    // Fails the stream with a condition (once).
    void Fail(const char* condition) {
        Stop();
        owner->Fail(condition);
    }

    static XMPPParserState* Of(void* ctx) { return static_cast<XMPPParserState*>(ctx); }

    // A new element of doc (under parent, or as the root) with its namespace declarations,
    // namespace and attributes, resolved inside the document only, as a parse of the stanza's own
    // text would. Null when memory is short.
    static xmlNodePtr Build(xmlDocPtr doc, xmlNodePtr parent, const xmlChar* localname, const xmlChar* prefix,
                            int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                            const xmlChar** attributes) {
        xmlNodePtr node = xmlNewDocNode(doc, nullptr, localname, nullptr);
        if (!node) return nullptr;
        if (parent) xmlAddChild(parent, node);
        else xmlDocSetRootElement(doc, node);
        for (int i = 0; i < nbNamespaces; i++) {
            const xmlChar* nsPrefix = namespaces[2 * i];
            const xmlChar* uri = namespaces[2 * i + 1];
            if (!xmlNewNs(node, uri ? uri : BAD_CAST "", nsPrefix)) return nullptr;
        }
        if (prefix) {
            xmlNsPtr ns = xmlSearchNs(doc, node, prefix);
            if (ns) {
                xmlSetNs(node, ns);
            } else {
                // An undeclared prefix stays part of the name.
                std::string q = std::string(C(prefix)) + ":" + C(localname);
                xmlNodeSetName(node, BAD_CAST q.c_str());
            }
        } else {
            xmlNsPtr ns = xmlSearchNs(doc, node, nullptr);
            if (ns && ns->href && ns->href[0]) xmlSetNs(node, ns);
        }
        std::string value;
        for (int i = 0; i < nbAttributes; i++) {
            const xmlChar* name = attributes[5 * i];
            const xmlChar* attrPrefix = attributes[5 * i + 1];
            const xmlChar* begin = attributes[5 * i + 3];
            const xmlChar* end = attributes[5 * i + 4];
            value.assign(C(begin), size_t(end - begin));
            // The parser hands an '&' that came from a reference back as "&#38;" for the tree
            // builder to resolve; there is no other reference left in a value.
            for (size_t at = value.find("&#38;"); at != std::string::npos; at = value.find("&#38;", at + 1))
                value.replace(at, 5, "&");
            xmlAttrPtr a = nullptr;
            if (attrPrefix) {
                xmlNsPtr ns = xmlSearchNs(doc, node, attrPrefix);
                if (ns) {
                    a = xmlNewNsProp(node, ns, name, BAD_CAST value.c_str());
                } else {
                    std::string q = std::string(C(attrPrefix)) + ":" + C(name);
                    a = xmlNewProp(node, BAD_CAST q.c_str(), BAD_CAST value.c_str());
                }
            } else {
                a = xmlNewProp(node, name, BAD_CAST value.c_str());
            }
            if (!a) return nullptr;
        }
        return node;
    }

    static void StartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* /*uri*/,
                             int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int /*nbDefaulted*/,
                             const xmlChar** attributes) {
        XMPPParserState* st = Of(ctx);
        if (st->stopped) return;
        const XMPPLimits& lim = st->owner->Limits();
        st->depth++;
        if (st->depth > lim.depthMax || nbAttributes + nbNamespaces > lim.attributesMax ||
            QNameLength(localname, prefix) > lim.nameMax) {
            st->Fail("policy-violation");
            return;
        }
        for (int i = 0; i < nbAttributes; i++) {
            if (QNameLength(attributes[5 * i], attributes[5 * i + 1]) > lim.nameMax) {
                st->Fail("policy-violation");
                return;
            }
        }
        for (int i = 0; i < nbNamespaces; i++) {
            if (namespaces[2 * i] && strlen(C(namespaces[2 * i])) > lim.nameMax) {
                st->Fail("policy-violation");
                return;
            }
        }
        bool isStream = Same(localname, "stream");
        if (!st->stanza) {
            if (st->depth == 1 && st->priming) {
                st->streamDepth = 1;
                return;
            }
            if (st->depth == 1 && !isStream) {
                st->notStream = true;
                st->Stop();
                return;
            }
            if (isStream) {
                // The header, or a new header inside the stream (a restart): answered alike.
                xmlDocPtr tmp = xmlNewDoc(BAD_CAST "1.0");
                xmlNodePtr header = tmp ? Build(tmp, nullptr, localname, prefix, nbNamespaces, namespaces,
                                                nbAttributes, attributes)
                                        : nullptr;
                if (!header) {
                    if (tmp) xmlFreeDoc(tmp);
                    st->Fail("internal-server-error");
                    return;
                }
                st->owner->ProcessStreamHeader(header);
                xmlFreeDoc(tmp);
                st->streamDepth = st->depth;
                st->boundary = st->fed;
                return;
            }
            xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
            xmlNodePtr root = doc ? Build(doc, nullptr, localname, prefix, nbNamespaces, namespaces, nbAttributes,
                                          attributes)
                                  : nullptr;
            if (!root) {
                if (doc) xmlFreeDoc(doc);
                st->Fail("internal-server-error");
                return;
            }
            st->stanza = doc;
            st->current = root;
            return;
        }
        xmlNodePtr node =
            Build(st->stanza, st->current, localname, prefix, nbNamespaces, namespaces, nbAttributes, attributes);
        if (!node) {
            st->Fail("internal-server-error");
            return;
        }
        st->current = node;
    }

    static void EndElement(void* ctx, const xmlChar* /*localname*/, const xmlChar* /*prefix*/, const xmlChar* /*uri*/) {
        XMPPParserState* st = Of(ctx);
        if (st->stopped) return;
        st->depth--;
        if (st->stanza) {
            xmlNodePtr root = xmlDocGetRootElement(st->stanza);
            if (st->current != root) {
                st->current = st->current->parent;
                return;
            }
            xmlDocPtr doc = st->stanza;
            st->stanza = nullptr;
            st->current = nullptr;
            st->boundary = st->fed;
            XMPPTransport* t = st->owner->Transport();
            if (Same(root->name, "starttls") && t && t->CanStartTLS()) {
                // The handshake runs once the parser has returned; what follows the element in the
                // same piece is plain text sent before the handshake and is dropped.
                st->tls = doc;
                st->Stop();
                return;
            }
            st->owner->fQueue->Push(doc);
            return;
        }
        if (st->depth < st->streamDepth) {
            st->closed = true;
            st->Stop();
        }
    }

    static void AddChild(XMPPParserState* st, xmlNodePtr node) {
        if (!node) {
            st->Fail("internal-server-error");
            return;
        }
        xmlAddChild(st->current, node);
    }

    static void Characters(void* ctx, const xmlChar* ch, int len) {
        XMPPParserState* st = Of(ctx);
        if (st->stopped) return;
        if (!st->current) {
            // Between stanzas (white space keep-alives): nothing is held for them.
            st->boundary = st->fed;
            return;
        }
        AddChild(st, xmlNewDocTextLen(st->stanza, ch, len));
    }

    static void CData(void* ctx, const xmlChar* value, int len) {
        XMPPParserState* st = Of(ctx);
        if (st->stopped || !st->current) return;
        AddChild(st, xmlNewCDataBlock(st->stanza, value, len));
    }

    static void Comment(void* ctx, const xmlChar* value) {
        XMPPParserState* st = Of(ctx);
        if (st->stopped || !st->current) return;
        AddChild(st, xmlNewDocComment(st->stanza, value));
    }

    static void PI(void* ctx, const xmlChar* target, const xmlChar* data) {
        XMPPParserState* st = Of(ctx);
        if (st->stopped || !st->current) return;
        AddChild(st, xmlNewDocPI(st->stanza, target, data));
    }

    static void Restricted(XMPPParserState* st, const char* what) {
        if (st->stopped) return;
        XMPPLog(1, "Restricted XML refused: %s", what);
        st->Fail("restricted-xml");
    }
    static void InternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        Restricted(Of(ctx), "document type declaration");
    }
    static void EntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
        Restricted(Of(ctx), "entity declaration");
    }
    static void UnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
        Restricted(Of(ctx), "entity declaration");
    }
    static void NotationDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        Restricted(Of(ctx), "notation declaration");
    }
    static void ElementDecl(void* ctx, const xmlChar*, int, xmlElementContentPtr) {
        Restricted(Of(ctx), "element declaration");
    }
    static void AttributeDecl(void* ctx, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                              xmlEnumerationPtr tree) {
        if (tree) xmlFreeEnumeration(tree);  // ours to free
        Restricted(Of(ctx), "attribute declaration");
    }
    static xmlEntityPtr GetEntity(void* ctx, const xmlChar* name) {
        xmlEntityPtr e = xmlGetPredefinedEntity(name);
        if (!e) Restricted(Of(ctx), "undefined entity");
        return e;
    }
    static xmlEntityPtr GetParameterEntity(void* ctx, const xmlChar*) {
        Restricted(Of(ctx), "parameter entity");
        return nullptr;
    }
    static xmlParserInputPtr ResolveEntity(void* ctx, const xmlChar*, const xmlChar*) {
        Restricted(Of(ctx), "external entity");
        return nullptr;
    }
    static void StructuredError(void* ctx, xmlErrorPtr error) {
        XMPPParserState* st = Of(ctx);
        if (!st || st->stopped || !error) return;
        if (error->level >= XML_ERR_ERROR && XMPPLogOn(3))
            XMPPLog(3, "XML error %d: %s", error->code,
                    LogEscapeText(error->message ? error->message : "", 200).c_str());
    }

    void InitSAX() {
        memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = StartElement;
        sax.endElementNs = EndElement;
        sax.characters = Characters;
        sax.ignorableWhitespace = Characters;
        sax.cdataBlock = CData;
        sax.comment = Comment;
        sax.processingInstruction = PI;
        sax.internalSubset = InternalSubset;
        sax.externalSubset = InternalSubset;
        sax.entityDecl = EntityDecl;
        sax.unparsedEntityDecl = UnparsedEntityDecl;
        sax.notationDecl = NotationDecl;
        sax.elementDecl = ElementDecl;
        sax.attributeDecl = AttributeDecl;
        sax.getEntity = GetEntity;
        sax.getParameterEntity = GetParameterEntity;
        sax.resolveEntity = ResolveEntity;
        sax.serror = StructuredError;
    }
};

XMPPMessageParser::XMPPMessageParser(uint64_t taskId, XMPPStanzaQueue* queue, XMPPTransport* transport,
                                     const XMPPLimits& limits)
    : XMPPConnection(transport), fQueue(queue), fTaskId(taskId), fLimits(limits) {
    snprintf(fStreamId, sizeof fStreamId, "%08X", unsigned(uint32_t(taskId)));
}

XMPPMessageParser::~XMPPMessageParser() { delete fState; }

bool XMPPMessageParser::NewContext(bool insideStream) {
    delete fState;
    fState = new (std::nothrow) XMPPParserState;
    if (!fState) return false;
    fState->owner = this;
    fState->InitSAX();
    fState->ctxt = xmlCreatePushParserCtxt(&fState->sax, fState, nullptr, 0, nullptr);
    if (!fState->ctxt) {
        delete fState;
        fState = nullptr;
        return false;
    }
    xmlCtxtUseOptions(fState->ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    // A stream is UTF-8 (RFC 6120, 11.6): no guessing from the first bytes, which would hand
    // four zero bytes to a UCS-4 decoder.
    xmlSwitchEncoding(fState->ctxt, XML_CHAR_ENCODING_UTF8);
    if (insideStream) {
        fState->priming = true;
        xmlParseChunk(fState->ctxt, kPrimedOpen, int(sizeof kPrimedOpen - 1), 0);
        fState->priming = false;
    }
    return true;
}

void XMPPMessageParser::Fail(const char* condition) {
    if (fFailed) return;
    fFailed = true;
    fStreamError = condition;
    XMPPLog(1, "Stream error %s", condition);
    std::string out;
    if (!fHeaderSent) {
        // The error belongs inside a stream: the client gets the open tag first.
        out = std::string("<stream:stream xmlns:stream=\"") + kXMPPStreamsNS + "\" id=\"" + fStreamId + "\">";
        fHeaderSent = true;
    }
    out += std::string("<stream:error><") + condition + " xmlns=\"" + kXMPPStreamErrorNS +
           "\"/></stream:error></stream:stream>";
    (void)Send(out.data(), out.size());
}

int XMPPMessageParser::ParseMessage(const char* text, size_t length) {
    XMPPLog(4, "XMPPMessageParser::ParseMessage");
    if (fFailed) return kXMPPStreamFailed;
    if (fState && fState->closed) return kXMPPStreamClosed;
    if (!fState && !NewContext(false)) return kXMPPNoMemory;
    size_t pos = 0;
    while (pos < length) {
        XMPPParserState* st = fState;
        size_t n = std::min(kFeedSlice, length - pos);
        st->fed += n;
        xmlParseChunk(st->ctxt, text + pos, int(n), 0);
        pos += n;
        if (fFailed) return kXMPPStreamFailed;
        if (st->tls) {
            xmlDocPtr doc = st->tls;
            st->tls = nullptr;
            int r = fTransport ? fTransport->StartTLS(XMPPReplyText(XMPPReply::kTLSProceed))
                               : kXMPPTLSUnavailable;
            if (r == 0) {
                // A new stream begins under TLS; the client's header is answered again.
                xmlFreeDoc(doc);
                XMPPLog(3, "TLS negotiated");
                return NewContext(false) ? kXMPPOK : kXMPPNoMemory;
            }
            if (r == kXMPPTLSUnavailable) {
                // Handed on as a stanza; the stream goes on in plain text.
                fQueue->Push(doc);
                return NewContext(true) ? kXMPPOK : kXMPPNoMemory;
            }
            xmlFreeDoc(doc);
            XMPPLog(1, "TLS negotiation failed: %d", r);
            fFailed = true;
            return kXMPPStreamFailed;
        }
        if (st->closed) return kXMPPStreamClosed;
        if (st->notStream) {
            // Not a stream: nothing is answered, and the next piece starts a document afresh.
            XMPPLog(1, "XML error. Message %s", LogEscapeText(std::string_view(text, length)).c_str());
            return NewContext(false) ? kXMPPOK : kXMPPNoMemory;
        }
        if (!st->stopped && !st->ctxt->wellFormed) {
            Fail("not-well-formed");
            return kXMPPStreamFailed;
        }
        if (st->fed - st->boundary > fLimits.stanzaMax) {
            st->Fail("policy-violation");
            return kXMPPStreamFailed;
        }
    }
    return kXMPPOK;
}

int XMPPMessageParser::ProcessStreamHeader(xmlNodePtr header) {
    StanzaHeader h;
    (void)GetStanzaHeader(header, &h);
    xmlNodePtr reply = xmlNewNode(nullptr, BAD_CAST "stream:stream");
    if (!reply) return kXMPPNoMemory;
    bool streamDone = false, dialbackDone = false, defaultDone = false;
    for (xmlNsPtr ns = header->nsDef; ns; ns = ns->next) {
        const xmlChar* href = ns->href;
        if (XMPPLogOn(7)) XMPPLog(7, "Stream namespace %s", LogEscapeText(C(href)).c_str());
        // Each prefix is declared once at most, so the answer stays well-formed.
        if (SameNoCase(href, kXMPPStreamsNS)) {
            if (!streamDone) xmlNewNs(reply, href, BAD_CAST "stream");
            streamDone = true;
        } else if (SameNoCase(href, kDialbackNS)) {
            if (!dialbackDone) xmlNewNs(reply, href, BAD_CAST "db");
            dialbackDone = true;
        } else if (SameNoCase(href, kServerNS) || SameNoCase(href, kClientNS)) {
            if (!defaultDone) xmlNewNs(reply, href, nullptr);
            defaultDone = true;
        } else {
            XMPPLog(2, "Unhandled stream %s", LogEscapeText(C(href)).c_str());
        }
    }
    xmlNewProp(reply, BAD_CAST "id", BAD_CAST fStreamId);
    int r = SendStreamHeader(reply);
    fStreamOpen = true;
    fHeaderSent = true;
    return r;
}

int XMPPMessageParser::SendStreamHeader(xmlNodePtr element) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) {
        xmlFreeNode(element);
        return kXMPPNoMemory;
    }
    xmlDocSetRootElement(doc, element);
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &text, &size, 1);
    xmlFreeDoc(doc);
    if (!text) return kXMPPNoMemory;
    std::string_view all(C(text), size_t(size > 0 ? size : 0));
    int r = kXMPPNoMemory;
    size_t start = all.find("<st");
    size_t close = start == std::string_view::npos ? start : all.find("/>", start);
    if (close != std::string_view::npos) {
        // The empty element's "/>" becomes ">": the open tag alone.
        std::string open(all.substr(start, close - start));
        open += '>';
        r = Send(open.data(), open.size());
    }
    xmlFree(text);
    return r;
}
