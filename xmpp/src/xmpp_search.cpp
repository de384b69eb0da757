// The directory search (jabber:iq:search with a data form) and the refusals of file transfers
// (stream initiation and in-band bytestreams).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "data/ml_item.h"
#include "mime/vcal.h"
#include "xmpp/xmpp_client.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "xmpp_xml.h"
#include "zp/zp_log.h"

namespace xmppsearch {

// Answers directory searches and refuses file transfers. A transfer request is logged and gets one
// shared stanza error. A search takes two round trips: a "get" is answered with a blank data form,
// and the other request type brings the filled form back, which is read into a text and two flags,
// run on the core server through fServer and turned hit by hit into result items. The reply is
// built as a whole and sent only if its nodes could be created, so the helpers return false on
// failure and the chained conditions stop there.
constexpr char kSearchNS[] = "jabber:iq:search";
constexpr char kDataFormNS[] = "jabber:x:data";
constexpr size_t kSearchTextMax = 255;
constexpr size_t kNickMax = 255;
// Object types of a directory search's entries.
constexpr uint8_t kConferenceEntry = 1, kUserEntry = 21, kPersonEntry = 55;
// Search options of the core server.
constexpr uint32_t kSearchCommunities = 2, kSearchUsers = 4;

const char* SearchName(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }
const char* SearchNS(xmlNodePtr n) { return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : ""; }

// Skips text nodes, such as the line breaks between tags, and comments. Gives null for a null
// parent or one without a child element.
xmlNodePtr FirstElement(xmlNodePtr parent) {
    xmlNodePtr c = parent ? parent->children : nullptr;
    while (c && c->type != XML_ELEMENT_NODE) c = c->next;
    return c;
}

std::string SearchText(xmlNodePtr e) {
    // xmlNodeGetContent allocates its result, so XMLText holds it while the returned std::string
    // is made from it.
    XMLText t(e ? xmlNodeGetContent(e) : nullptr);
    return t.c_str();
}

// A data-form boolean (XEP-0004): "1" and "true" are set, anything else is not.
bool FormBoolean(const std::string& value) {
    // Clients may pad the value with white space. " True\n" gives b=1 and e=4, so v is "True" and
    // counts as set; a value of blanks alone gives npos, which must not reach substr, and becomes
    // the empty string.
    size_t b = value.find_first_not_of(" \t\r\n");
    size_t e = value.find_last_not_of(" \t\r\n");
    std::string v = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    return v == "1" || strcasecmp(v.c_str(), "true") == 0;
}

// One field of the search form, its attributes in the order given.
bool AddFormField(xmlNodePtr x, std::initializer_list<std::pair<const char*, const char*>> attributes) {
    xmlNodePtr f = xmlNewChild(x, nullptr, BAD_CAST "field", nullptr);
    if (!f) return false;
    for (const auto& [name, value] : attributes)
        if (!xmlNewProp(f, BAD_CAST name, BAD_CAST value)) return false;
    return true;
}

// One field of a result item: the var and one value (empty for an empty text).
bool AddItemField(xmlNodePtr item, const char* var, const std::string& value) {
    xmlNodePtr f = xmlNewChild(item, nullptr, BAD_CAST "field", nullptr);
    if (!f || !xmlNewProp(f, BAD_CAST "var", BAD_CAST var)) return false;
    // xmlNewTextChild escapes the value; xmlNewChild would take the & of a name such as "R&D" for
    // the start of an entity.
    return xmlNewTextChild(f, nullptr, BAD_CAST "value", BAD_CAST value.c_str()) != nullptr;
}

// The three fields come in the order in which the "reported" element of the result announces them.
bool AddHit(xmlNodePtr x, const std::string& jid, const std::string& name, const std::string& nick) {
    xmlNodePtr item = xmlNewChild(x, nullptr, BAD_CAST "item", nullptr);
    return item && AddItemField(item, "jid", jid) && AddItemField(item, "name", name) && AddItemField(item, "nick", nick);
}

// The name of a directory entry: field 8010 without the ",site" the directory adds to a user's
// name (the entry's own short name begins it).
std::string EntryName(const MLItem* item) {
    std::string full = MLItemFieldText(item, 8010);
    // The short name is length-prefixed: byte 0 holds the count and the text follows without a
    // terminator.
    std::string own(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
    // The last comma counts only if it lies behind the short name, since the name may hold a comma
    // itself. With own "Lee, Ann", the full "Lee, Ann,HQ" has its last comma at 8, which is own's
    // size, and is cut to "Lee, Ann"; a full "Lee, Ann" has it at 3 and stays whole.
    size_t comma = full.rfind(',');
    if (comma != std::string::npos && !own.empty() && full.compare(0, own.size(), own) == 0 && comma >= own.size())
        return full.substr(0, comma);
    return full;
}

}  // namespace xmppsearch

// ---- file transfers -----------------------------------------------------------------------------------

namespace {

// The refusal of a file transfer: service-unavailable, nothing is accepted.
int RefuseTransfer(XMPPClientSession* s, const StanzaHeader& header) { return s->SendStanzaError(header, XMPPStanzaError::kServiceUnavailable); }

}  // namespace

int XMPPClientSession::XMLProcessIQSIRequest(const StanzaHeader& header, xmlNodePtr si) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQSIRequest");
    for (xmlAttrPtr a = si ? si->properties : nullptr; a; a = a->next) {
        const char* name = reinterpret_cast<const char*>(a->name);
        // An attribute can be passed as a node because libxml2 gives both structs the same leading
        // fields and xmlNodeGetContent looks at the type.
        XMLText value(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
        if (strcasecmp(name, "profile") == 0 || strcasecmp(name, "id") == 0 || strcasecmp(name, "mime-type") == 0)
            XMPPLog(5, " %s %s", name, LogEscapeText(value.c_str()).c_str());
        else
            XMPPLog(5, " si attribute %s", LogEscapeText(name).c_str());
    }
    // Every offer is answered, whatever attributes it carries: a request left unanswered keeps
    // the client waiting.
    RefuseTransfer(this, header);
    return -1;
}

int XMPPClientSession::XMLProcessIQIBBRequest(const StanzaHeader& header, xmlNodePtr element) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQIBBRequest");
    for (xmlAttrPtr a = element ? element->properties : nullptr; a; a = a->next) {
        const char* name = reinterpret_cast<const char*>(a->name);
        // Attributes of other names are passed over before their content is fetched.
        if (strcasecmp(name, "block-size") != 0 && strcasecmp(name, "sid") != 0 && strcasecmp(name, "stanza") != 0) continue;
        XMLText value(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a)));
        XMPPLog(5, " %s %s", name, LogEscapeText(value.c_str()).c_str());
    }
    return RefuseTransfer(this, header);
}

// ---- directory search ---------------------------------------------------------------------------------

int XMPPClientSession::XMLProcessIQSearchRequest(const StanzaHeader& header, xmlNodePtr query) {
    using namespace xmppsearch;
    XMPPLog(4, "XMPPClientSession::XMLProcessIQSearchRequest");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    // Each step below needs the one before: a null iq gives a null q, which makes ok false and
    // skips both branches down to the failure exit.
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    bool ok = q && XMLSetNS(q, kSearchNS);
    if (ok && strcasecmp(header.type, "get") == 0) {
        xmlNodePtr x = xmlNewChild(q, nullptr, BAD_CAST "x", nullptr);
        ok = x && XMLSetNS(x, kDataFormNS) && xmlNewProp(x, BAD_CAST "type", BAD_CAST "form") &&
             xmlNewTextChild(x, nullptr, BAD_CAST "title", BAD_CAST "Directory Search") &&
             xmlNewTextChild(x, nullptr, BAD_CAST "instructions", BAD_CAST "Please enter text string") &&
             AddFormField(x, {{"type", "hidden"}, {"var", "FORM_TYPE"}});
        // x->last is the hidden FORM_TYPE field that was just appended. Its value has to be added
        // before the next AddFormField call, which would make another field the last one.
        ok = ok && xmlNewTextChild(x->last, nullptr, BAD_CAST "value", BAD_CAST kSearchNS) &&
             AddFormField(x, {{"label", "Search text"}, {"type", "text-single"}, {"var", "sfield"}}) &&
             AddFormField(x, {{"type", "boolean"}, {"label", "Include Communities?"}, {"var", "inc_comm"}}) &&
             AddFormField(x, {{"type", "boolean"}, {"label", "Include Users?"}, {"var", "inc_users"}});
    } else if (ok) {
        std::string text;
        bool communities = false, users = false;
        if (query && strcmp(SearchNS(query), kSearchNS) == 0) {
            xmlNodePtr first = FirstElement(query);
            // Only the first child element is looked at. If it is a data form its fields are read;
            // if it is anything else, its content as a whole is the search text and both flags
            // stay false.
            if (first && strcmp(SearchNS(first), kDataFormNS) == 0) {
                for (xmlNodePtr f = first->children; f; f = f->next) {
                    if (f->type != XML_ELEMENT_NODE || strcasecmp(SearchName(f), "field") != 0) continue;
                    xmlAttrPtr var = f->properties;
                    if (!var || strcmp(reinterpret_cast<const char*>(var->name), "var") != 0) continue;
                    xmlNodePtr value = FirstElement(f);
                    if (!value) continue;
                    XMLText name(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(var)));
                    std::string v = SearchText(value);
                    if (strcmp(name.c_str(), "sfield") == 0) text = v;
                    else if (strcmp(name.c_str(), "inc_comm") == 0) communities = FormBoolean(v);
                    else if (strcmp(name.c_str(), "inc_users") == 0) users = FormBoolean(v);
                }
            } else if (first) {
                text = SearchText(first);
            }
        }
        // Cut once here, so that the search, the log and the title of the result all use the same
        // text.
        text = xmppitems::CutText(text, kSearchTextMax);
        // The options are separate bits: both boxes ticked give 2 + 4 = 6, none gives 0.
        uint32_t options = (communities ? kSearchCommunities : 0) + (users ? kSearchUsers : 0);
        // Without a server half or a login the search counts as failed with 1010. The branch for r
        // == 0 can therefore use fServer without testing it again.
        int r = fServer && fLoggedIn ? fServer->RunDirectorySearch(text.c_str(), options) : 1010;
        if (r) {
            // ok stays true here, so the client still gets its answer, with an empty query
            // element.
            XMPPLog(2, "Directory search for %s failed (%d)", LogEscapeText(text).c_str(), r);
        } else {
            xmlNodePtr x = xmlNewChild(q, nullptr, BAD_CAST "x", nullptr);
            std::string title = "Search text: " + text;
            xmlNodePtr reported = nullptr;
            ok = x && XMLSetNS(x, kDataFormNS) && xmlNewProp(x, BAD_CAST "type", BAD_CAST "result") &&
                 xmlNewTextChild(x, nullptr, BAD_CAST "title", BAD_CAST title.c_str()) &&
                 (reported = xmlNewChild(x, nullptr, BAD_CAST "reported", nullptr));
            // Once ok is false, f is null in the later rounds and ok stays false, so reported is
            // not touched if it could not be created.
            for (const char* var : {"jid", "name", "nick"}) {
                xmlNodePtr f = ok ? xmlNewChild(reported, nullptr, BAD_CAST "field", nullptr) : nullptr;
                ok = f && xmlNewProp(f, BAD_CAST "var", BAD_CAST var);
            }
            // The first call asks for the first entry and later ones for the next, until null ends
            // the list or a node fails.
            for (MLItem* item = ok ? fServer->GetListingItem(false) : nullptr; item && ok; item = fServer->GetListingItem(true)) {
                std::string name = EntryName(item);
                XMPPLog(4, " Search found %s, subj %s type %d ", LogEscapeText(name).c_str(),
                        LogEscapeText(MLItemFieldText(item, 9)).c_str(), int(item->ObjType));
                char jid[256];
                // jid is filled in only if known is true; otherwise it must be written before use
                // or the entry left out.
                bool known = LookupUserJID(item->UID, jid, sizeof jid);
                if (item->ObjType == kConferenceEntry) {
                    // A conference without a JID is left out and the search goes on.
                    if (known) ok = AddHit(x, jid, "", xmppitems::CutText(name, kNickMax));
                } else if (item->ObjType == kPersonEntry || item->ObjType == kUserEntry) {
                    // The directory's users, by their address when the directory has one, else
                    // by the JID the roster gives them.
                    if (!known) MakeFittedPersonJID(jid, sizeof jid, name.c_str(), item->UID);
                    // With a JID from the directory the name field stays empty and only nick
                    // carries the name; with a made-up JID both do, the name uncut.
                    ok = AddHit(x, jid, known ? "" : name, xmppitems::CutText(name, kNickMax));
                }
            }
            // Reached after a failed node too, so a search that succeeded does not leave its
            // listing open.
            fServer->CloseListing();
        }
    }
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    XMPPLog(5, "RETURN search");
    return 0;
}
