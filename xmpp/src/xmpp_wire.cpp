// The stanza header record, reply headers, document sending and the stanza queue.
#include <libxml/tree.h>

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "xmpp/xmpp_wire.h"
#include "xmpp_log.h"
#include "zp/zp_log.h"

// Reads a stanza's root element into a fixed-width header record, builds the reply element from
// that record, and serializes finished documents to the transport. Ownership moves along the way:
// Take hands a queued document to its caller, Clear frees those still queued, and SendDocument
// frees any document it is given, whether or not the send succeeds. Every send passes through
// XMPPConnection::Send, which answers -1 when there is no transport.
bool XMPPLogOn(int level) { return gLogModules[kLogXMPP].level >= level; }

namespace {

// Copies at most width - 1 bytes and terminates.
template <size_t N>
void CopyField(char (&field)[N], const char* value) {
    size_t n = value ? strnlen(value, N - 1) : 0;
    if (n) memcpy(field, value, n);
    field[n] = 0;
}

bool NameIs(const xmlChar* name, const char* what) {
    return name && strcasecmp(reinterpret_cast<const char*>(name), what) == 0;
}

}  // namespace

// The record is zeroed first, so a missing attribute reads as an empty string. Names match without
// regard to case, overlong values are cut to the field's width, and if two attributes fill one
// field the later one wins.
int GetStanzaHeader(xmlNodePtr root, StanzaHeader* header) {
    memset(header, 0, sizeof *header);
    if (!root) return -1;
    CopyField(header->name, reinterpret_cast<const char*>(root->name));
    if (root->ns && root->ns->href) CopyField(header->nameSpace, reinterpret_cast<const char*>(root->ns->href));
    int result = 0;
    for (xmlAttrPtr a = root->properties; a; a = a->next) {
        char* field = nullptr;
        size_t width = 0;
        const xmlChar* n = a->name;
        bool lang = NameIs(n, "lang") || NameIs(n, "xml:lang");
        if (NameIs(n, "type")) field = header->type, width = sizeof header->type;
        else if (NameIs(n, "id")) field = header->id, width = sizeof header->id;
        else if (NameIs(n, "to")) field = header->to, width = sizeof header->to;
        else if (NameIs(n, "from")) field = header->from, width = sizeof header->from;
        else if (NameIs(n, "version")) field = header->version, width = sizeof header->version;
        else if (lang) field = header->lang, width = sizeof header->lang;
        if (!field) {
            XMPPLog(0, " Unhandled attribute %s", LogEscapeText(reinterpret_cast<const char*>(n)).c_str());
            continue;
        }
        xmlChar* value = xmlNodeListGetString(root->doc, a->children, 1);
        if (!value || !value[0]) {
            // No value (a parsed empty value is an empty text node or none at all).
            xmlFree(value);
            // Remembered rather than returned at once: the attributes that follow are still read,
            // so a caller that sees -1 has a record filled as far as possible.
            result = -1;
            continue;
        }
        size_t len = strnlen(reinterpret_cast<const char*>(value), width - 1);
        memcpy(field, value, len);
        field[len] = 0;
        xmlFree(value);
    }
    return result;
}

// Swaps the addresses: a request from a to b is answered from b to a, and fullJID stands in when
// the request named no sender. The element belongs to no document yet, so the caller must attach
// or free it.
xmlNodePtr BuildReplyHeader(const StanzaHeader& header, const char* fullJID) {
    xmlNodePtr e = xmlNewNode(nullptr, BAD_CAST header.name);
    if (!e) return nullptr;
    bool ok = true;
    auto set = [&](const char* name, const char* value) {
        // Empty values are left out, and after one failed allocation the remaining calls do
        // nothing, so a single check of ok covers them all.
        if (ok && value && *value) ok = xmlNewProp(e, BAD_CAST name, BAD_CAST value) != nullptr;
    };
    set("id", header.id);
    set("from", header.to);
    set("to", header.from[0] ? header.from : fullJID);
    set("version", header.version);
    if (!ok) {
        xmlFreeNode(e);
        return nullptr;
    }
    return e;
}

xmlDocPtr XMPPStanzaQueue::Take() {
    if (fDocs.empty()) return nullptr;
    xmlDocPtr d = fDocs.front();
    fDocs.pop_front();
    return d;
}

void XMPPStanzaQueue::Clear() {
    for (xmlDocPtr d : fDocs) xmlFreeDoc(d);
    fDocs.clear();
}

XMPPConnection::XMPPConnection(XMPPTransport* transport) : fTransport(transport), fNoConnection(transport == nullptr) {
    fullJID[0] = bareJID[0] = resource[0] = 0;
}

int XMPPConnection::Send(const char* text, size_t length) {
    if (fNoConnection || !fTransport) return -1;
    return fTransport->Send(text, length);
}

int XMPPConnection::SendDocument(xmlDocPtr doc) {
    if (!doc) return -1;
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &text, &size, 1);
    xmlFreeDoc(doc);
    if (!text) return kXMPPNoMemory;
    std::string_view all(reinterpret_cast<const char*>(text), size_t(size > 0 ? size : 0));
    // Without its XML declaration and the line end after it.
    size_t decl = all.find("?>");
    // Both searches matter: '<?xml version="1.0"?>', a line feed, then '<iq/>' is sent from
    // '<iq/>' on. If no element follows the declaration, the view becomes empty.
    if (decl != std::string_view::npos) {
        size_t next = all.find('<', decl + 2);
        all = next == std::string_view::npos ? std::string_view() : all.substr(next);
    }
    int r = Send(all.data(), all.size());
    xmlFree(text);
    return r;
}
