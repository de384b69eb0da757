// The stanza side of instant messaging: the roster and its groups, the presence burst, presence
// and message stanzas from the client, and the chat messages and headlines sent to it.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "mime/vcal.h"
#include "xmpp/xmpp_client.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "xmpp_xml.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"
#include "zp/zp_tz.h"

using namespace xmppitems;

namespace {

constexpr char kNSRoster[] = "jabber:iq:roster";
constexpr char kNSPrivate[] = "jabber:iq:private";
constexpr char kNSCaps[] = "http://jabber.org/protocol/caps";
constexpr char kNSTune[] = "http://jabber.org/protocol/tune";
constexpr char kNSDelay[] = "urn:xmpp:delay";
constexpr char kNSVCardUpdate[] = "vcard-temp:x:update";
constexpr size_t kHeadlineMax = 1024;

const char* ElementName(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }
const char* ElementNS(xmlNodePtr n) { return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : ""; }

// The text of an element's first child when that child is text; null otherwise.
const char* FirstText(xmlNodePtr e) {
    xmlNodePtr c = e->children;
    return c && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content
               ? reinterpret_cast<const char*>(c->content)
               : nullptr;
}

// At most max characters (UTF-8) of the text.
std::string FirstChars(const std::string& text, size_t max) {
    size_t chars = 0, i = 0;
    for (; i < text.size(); i++) {
        if ((uint8_t(text[i]) & 0xC0) != 0x80) {
            if (chars == max) break;
            chars++;
        }
    }
    return text.substr(0, i);
}

bool Is(const char* text, const char* word) { return strcmp(text, word) == 0; }

}  // namespace

// ---- people lookups ---------------------------------------------------------------------------------

uint32_t XMPPCoreSession::GetCIDForJID(const char* jid) {
    PersonRec* p = FindPersonByJID(jid);
    return p ? p->CID : 0;
}

const char* XMPPCoreSession::GetJIDForCID(uint32_t cid) {
    PeopleTable* t = People();
    PersonRec* p = t ? t->FindByCID(cid) : nullptr;
    return p ? p->JID : nullptr;
}

PersonRec* XMPPCoreSession::FindPersonByJID(const char* jid) {
    PeopleTable* t = People();
    return t ? t->FindByJID(jid) : nullptr;
}

// ---- delay stamps -----------------------------------------------------------------------------------

void FormatDelayStamp(char* buffer, size_t size, int64_t time, int32_t offset) {
    if (!buffer || size == 0) return;
    ZPDateTimeRec d{};
    ZPSecondsToDate(ZPSeconds(time), &d);
    int32_t a = offset < 0 ? -offset : offset;
    snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
             d.second, offset >= 0 ? '+' : '-', int(a / 3600), int((a / 60) % 60));
}

xmlNodePtr AddDelayElement(xmlNodePtr parent, int64_t time, uint32_t zone) {
    xmlNodePtr delay = xmlNewChild(parent, nullptr, BAD_CAST "delay", nullptr);
    if (!delay || !XMLSetNS(delay, kNSDelay)) return nullptr;
    int32_t offset = 0;
    if (!ZPGetUTCOffsetFromTZ(ZPSeconds(time), false, zone, &offset, nullptr, nullptr)) offset = 0;
    char stamp[30];
    FormatDelayStamp(stamp, sizeof stamp, time, offset);
    return xmlNewProp(delay, BAD_CAST "stamp", BAD_CAST stamp) ? delay : nullptr;
}

// ---- roster and groups ------------------------------------------------------------------------------

int XMPPClientSession::XMLProcessIQRosterRequest(const StanzaHeader& header, xmlNodePtr query) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQRosterRequest ");
    if (fServer) fServer->StartIMContainers();
    XMPPLog(4, "XMLProcessIQRosterRequest %s", LogEscapeText(query ? ElementNS(query) : "").c_str());
    PeopleTable* people = fServer ? fServer->People() : nullptr;
    {
        XMLDoc doc;
        xmlNodePtr iq = NewIQResult(doc, header);
        xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
        bool ok = q && XMLSetNS(q, kNSRoster);
        if (ok && strcasecmp(header.type, "get") == 0 && people) {
            // Only the people of the desktop are roster items; an empty table is an empty query.
            for (PersonRec* p = people->First(); p && ok; p = people->Next()) {
                if (p->kind != kPersonKindPerson && p->kind != kPersonKindRemote) continue;
                xmlNodePtr item = xmlNewChild(q, nullptr, BAD_CAST "item", nullptr);
                ok = item && xmlNewProp(item, BAD_CAST "jid", BAD_CAST p->JID);
                if (ok && p->kind == kPersonKindPerson)
                    ok = xmlNewProp(item, BAD_CAST "name", BAD_CAST p->displayName) != nullptr;
                ok = ok && xmlNewProp(item, BAD_CAST "subscription", BAD_CAST "both") &&
                     xmlNewTextChild(item, nullptr, BAD_CAST "group",
                                     BAD_CAST(p->kind == kPersonKindPerson ? "My People" : "My Remote People"));
            }
            // The pictures are loaded once the reply is built: a load waits for the core server,
            // and other tasks may run meanwhile.
            for (PersonRec* p = ok ? people->First() : nullptr; p; p = people->Next())
                if (p->kind == kPersonKindPerson) fServer->LoadProfilePicture(p->CID);
        }
        if (ok) {
            SendDocument(doc.Release());
        } else {
            XMPPLog(0, "Memory error ");
        }
    }
    // The presence burst: every person of the desktop with the hash of its picture.
    for (PersonRec* p = people ? people->First() : nullptr; p; p = people->Next()) {
        if (p->kind != kPersonKindPerson) continue;
        XMLDoc doc;
        xmlNodePtr pr = doc.Root("presence");
        bool ok = pr && xmlNewProp(pr, BAD_CAST "from", BAD_CAST p->JID);
        if (ok && p->status == kPersonOffline) ok = xmlNewProp(pr, BAD_CAST "type", BAD_CAST "unavailable") != nullptr;
        ok = ok && xmlNewTextChild(pr, nullptr, BAD_CAST "status", BAD_CAST p->statusText);
        xmlNodePtr x = ok ? xmlNewChild(pr, nullptr, BAD_CAST "x", nullptr) : nullptr;
        ok = x && XMLSetNS(x, kNSVCardUpdate);
        // Without a picture the photo element is empty (no picture, XEP-0153).
        const char* hash = UserPhotoCache::Instance().GetPhotoHash(p->CID);
        ok = ok && xmlNewTextChild(x, nullptr, BAD_CAST "photo", BAD_CAST(hash ? hash : ""));
        if (!ok) {
            XMPPLog(0, "Memory error ");
            continue;
        }
        SendDocument(doc.Release());
        ZPTaskYieldTicks(0, false);
    }
    return 0;
}

int XMPPClientSession::XMLProcessIQGroupsRequest(const StanzaHeader& header, xmlNodePtr storage) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQGroupsRequest ");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    xmlNodePtr s = q && XMLSetNS(q, kNSPrivate) ? xmlNewChild(q, nullptr, BAD_CAST "storage", nullptr) : nullptr;
    bool ok = s && XMLSetNS(s, ElementNS(storage));
    if (ok && strcasecmp(header.type, "get") == 0) {
        for (const char* group : {"My People", "My Followers"}) {
            char hex[60];
            HexEncodeText(reinterpret_cast<const uint8_t*>(group), strlen(group), hex, sizeof hex);
            ok = ok && xmlNewTextChild(s, nullptr, BAD_CAST "group", BAD_CAST hex);
        }
    }
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::SendPresence(const PersonRec* person) {
    XMPPLog(4, "  XMPPClientSession::SendPresence ");
    if (!person) return -1;
    XMLDoc doc;
    xmlNodePtr pr = doc.Root("presence");
    bool ok = pr && xmlNewProp(pr, BAD_CAST "from", BAD_CAST person->JID);
    if (ok && person->status == kPersonOffline) ok = xmlNewProp(pr, BAD_CAST "type", BAD_CAST "unavailable") != nullptr;
    ok = ok && xmlNewTextChild(pr, nullptr, BAD_CAST "status", BAD_CAST person->statusText);
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

// ---- presence and messages from the client ----------------------------------------------------------

int XMPPClientSession::XMLProcessPresenceRequest(xmlNodePtr root) {
    XMPPLog(4, "XMPPClientSession::XMLProcessPresenceRequest");
    if (!root) return -1;
    StanzaHeader header;
    int result = GetStanzaHeader(root, &header);
    if (ClassifyJID(header.to) == kJIDNode) {
        PersonRec* p = fServer ? fServer->FindPersonByJID(header.to) : nullptr;
        if (!p) {
            XMPPLog(2, "Presence request from %s to %s. Not found ?!", LogEscapeText(header.from).c_str(),
                    LogEscapeText(header.to).c_str());
            return 0;
        }
        if (p->kind != kPersonKindCommunity)
            XMPPLog(2, "Presence request from %s to %s. Ignored ?!", LogEscapeText(header.from).c_str(),
                    LogEscapeText(header.to).c_str());
    }
    // Presence addressed to someone is neither forwarded nor stored.
    if (header.to[0]) return result;
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const char* ns = ElementNS(c);
        if (ns[0]) {
            if (strcasecmp(ns, kNSCaps) == 0) {
                xmlNodePtr copy = xmlCopyNode(c, 1);
                if (copy) {
                    if (fCapabilities) xmlFreeNode(fCapabilities);
                    fCapabilities = copy;
                }
            } else if (strcasecmp(ns, kNSTune) == 0) {
                result = XMLProcessTune(header, c);
            }
            continue;
        }
        if (strcasecmp(ElementName(c), "status") == 0) {
            const char* text = FirstText(c);
            if (text && fServer) {
                // A client that repeats its status text (a presence flood) costs no core-server
                // write; a changed text is stored.
                if (!fStatusSet || fLastStatus != text) {
                    result = fServer->SetStatusMessage(text);
                    if (result == 0) {
                        fLastStatus = text;
                        fStatusSet = true;
                    }
                }
            }
        } else if (strcasecmp(ElementName(c), "show") == 0) {
            if (const char* text = FirstText(c)) XMPPLog(5, "show %s", LogEscapeText(text).c_str());
        }
    }
    return result;
}

int XMPPClientSession::XMLProcessMessage(xmlNodePtr root) {
    XMPPLog(4, "XMPPClientSession::XMLProcessMessage");
    if (!root) return -1;
    StanzaHeader header;
    int result = GetStanzaHeader(root, &header);
    // An error bounced by the client is not answered (nor sent on).
    if (strcasecmp(header.type, "error") == 0) return result;
    const char* body = nullptr;
    const char* html = nullptr;
    const char* subject = nullptr;
    int chatState = 0;
    for (xmlNodePtr c = root->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const char* name = ElementName(c);
        if (strcasecmp(name, "x") == 0) {
        } else if (strcasecmp(name, "body") == 0) {
            body = FirstText(c);
        } else if (strcasecmp(name, "html") == 0) {
            html = FirstText(c);
        } else if (strcasecmp(name, "thread") == 0) {
            if (const char* t = FirstText(c)) CopyCut(thread, t);
        } else if (Is(name, "inactive")) {
        } else if (Is(name, "active")) {
            chatState = kChatActive;
        } else if (Is(name, "composing")) {
            chatState = kChatComposing;
        } else if (Is(name, "paused")) {
            chatState = kChatPaused;
        } else if (strcasecmp(name, "subject") == 0) {
            subject = FirstText(c);
        }
        ZPTaskYieldTicks(0, false);
    }
    CopyCut(lastRecipient, header.to);
    uint32_t cid = fServer ? fServer->GetCIDForJID(header.to) : 0;
    if (cid == 0 && fServer) {
        // A reply to a full JID: the person of its bare JID.
        std::string bare(header.to);
        size_t slash = bare.find('/');
        if (slash != bare.npos) cid = fServer->GetCIDForJID(bare.substr(0, slash).c_str());
    }
    if (cid == 0) {
        // Not a person of the roster: the sender hears so instead of the message vanishing.
        XMPPLog(2, "Message to %s: no such person", LogEscapeText(header.to).c_str());
        if (body || html) SendStanzaError(header, XMPPStanzaError::kItemNotFound);
        return result;
    }
    if (productClient && fServer->IsUserLoggedIn(cid)) {
        result = fServer->CreateChat(cid, body, chatState);
        chatStarted = true;
        return result;
    }
    const char* text = html ? html : body;
    if (text) {
        int r = fServer->SendMessage(fullJID, cid, subject, thread, text);
        // A message the core server refused is not silently lost.
        if (r != 0) {
            XMPPLog(2, "Message to %s refused by the core server (%d)", LogEscapeText(header.to).c_str(), r);
            SendStanzaError(header, XMPPStanzaError::kNotAcceptable);
        }
    }
    return result;
}

// ---- to the client ----------------------------------------------------------------------------------

int XMPPClientSession::SendJIDMessage(uint32_t, uint32_t senderCID, const char* body, const char* threadText,
                                      const PersonRec* sender, int64_t date, uint32_t zone) {
    XMPPLog(4, "  XMPPClientSession::SendJIDMessage ");
    char from[256];
    if (sender) {
        snprintf(from, sizeof from, "%s", sender->JID);
    } else if (!LookupUserJID(senderCID, from, sizeof from)) {
        snprintf(from, sizeof from, "%s", "Unknown User");
    }
    XMLDoc doc;
    xmlNodePtr m = doc.Root("message");
    bool ok = m && xmlNewProp(m, BAD_CAST "to", BAD_CAST fullJID) && xmlNewProp(m, BAD_CAST "from", BAD_CAST from) &&
              xmlNewProp(m, BAD_CAST "id", BAD_CAST "chat_1") && xmlNewProp(m, BAD_CAST "type", BAD_CAST "chat");
    if (ok && threadText && threadText[0]) ok = xmlNewTextChild(m, nullptr, BAD_CAST "thread", BAD_CAST threadText) != nullptr;
    if (ok && date != 0) {
        xmlNodePtr d = AddDelayElement(m, date, zone);
        ok = d && xmlNewProp(d, BAD_CAST "from", BAD_CAST kXMPPDomain);
        if (ok) xmlNodeAddContent(d, BAD_CAST "Offline Storage");
    }
    ok = ok && xmlNewTextChild(m, nullptr, BAD_CAST "body", BAD_CAST(body ? body : ""));
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 1002;
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::SendHeadline(uint32_t cid, const MLItem* item) {
    const char* jid = fServer ? fServer->GetJIDForCID(cid) : nullptr;
    if (!jid || !item) return 0;
    std::string subject = FirstChars(MLItemFieldText(item, 8010), kHeadlineMax);
    std::string body = FirstChars(MLItemFieldText(item, 8063), kHeadlineMax);
    XMLDoc doc;
    xmlNodePtr m = doc.Root("message");
    bool ok = m && xmlNewProp(m, BAD_CAST "type", BAD_CAST "headline") && xmlNewProp(m, BAD_CAST "from", BAD_CAST jid) &&
              xmlNewTextChild(m, nullptr, BAD_CAST "Subject", BAD_CAST subject.c_str()) &&
              xmlNewTextChild(m, nullptr, BAD_CAST "body", BAD_CAST body.c_str());
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}
