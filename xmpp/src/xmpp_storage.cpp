// Private storage (bookmarks in the user's bookmarks folder, preferences, notes and the roster
// groups), privacy lists and tunes posted to the "Now Playing" conference.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "mime/vcal.h"
#include "xmpp/xmpp_client.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "xmpp_xml.h"
#include "zp/zp_log.h"

namespace xmppstorage {

// Answers the client's private-data, privacy-list and tune stanzas. A private request is routed by
// the namespace of its first namespaced child, and what is not handled here goes to the roster
// handlers or is refused. Bookmarks and tunes are exchanged with the core server through fServer
// and need a login; preferences, notes and privacy lists get an empty result built on the spot. A
// bookmark request keeps a fixed order: check the input, open the folder, build the reply, read or
// change the rows, close the listing, then send.
constexpr char kPrivateNS[] = "jabber:iq:private";
constexpr char kPrivacyNS[] = "jabber:iq:privacy";
constexpr char kBookmarksNS[] = "storage:bookmarks";
constexpr char kTuneNS[] = "http://jabber.org/protocol/tune";
constexpr char kOOBNS[] = "jabber:x:oob";
constexpr char kVCardUpdateNS[] = "vcard-temp:x:update";
// Rows whose status lacks this bit are other items of the folder: they are not shown to the
// client, and a set neither changes nor deletes them.
constexpr uint16_t kBookmarkFlag = 0x200;
constexpr uint16_t kBookmarkName = 8010, kBookmarkURL = 8012;
// What one set may carry: more bookmarks or longer addresses are refused whole, before anything
// is changed.
constexpr size_t kBookmarksMax = 256;
constexpr size_t kBookmarkURLMax = 2048;
constexpr size_t kTuneFieldMax = 255;
constexpr size_t kTuneTextMax = 1023;
constexpr size_t kTuneNameMax = 63;

const char* NameOf(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }
// Gives "" for an element without a namespace, so callers can compare the result or test its first
// byte without a null check. The pointer belongs to the node's document.
const char* NSOf(xmlNodePtr n) { return n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : ""; }

// The text content of an element (its children's text).
std::string TextOf(xmlNodePtr e) {
    XMLText t(xmlNodeGetContent(e));
    return t.c_str();
}

std::string AttrOf(xmlNodePtr e, const char* name) {
    XMLText t(xmlGetProp(e, BAD_CAST name));
    return t.c_str();
}

struct Bookmark {
    std::string url, name;
};

// One row of the folder during a set. The row is copied because replacing and deleting happen
// after the walk over the listing has ended. kept means a wanted bookmark has claimed the row;
// rows still unclaimed at the end are deleted.
struct ListedBookmark {
    MLItem item;
    std::string url, name;
    bool kept = false;
};

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// HTML text with &, <, >, " and ' written as entities.
std::string EscapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // A single pass over the source, so the ampersand of an entity just written is not escaped
    // again: a<b becomes a&lt;b.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// An absolute http or https URL without blanks or control characters.
bool IsWebLink(const std::string& link) {
    // The length of the matched prefix, 7 or 8, or 0 for any other scheme. A link that is nothing
    // but its prefix is refused as well.
    size_t scheme = strncasecmp(link.c_str(), "http://", 7) == 0 ? 7 : strncasecmp(link.c_str(), "https://", 8) == 0 ? 8 : 0;
    if (scheme == 0 || link.size() == scheme) return false;
    // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 text, would be negative in a
    // signed char and be refused as control characters.
    for (unsigned char c : link)
        if (c <= ' ' || c == 0x7F) return false;
    return true;
}

// The largest length of at most max bytes that ends outside a UTF-8 character, an entity and a tag.
size_t SafeCut(const std::string& text, size_t max) {
    if (text.size() <= max) return text.size();
    size_t n = xmppitems::FittedLength(text.data(), text.size(), max);
    // An ampersand with no semicolon after it, below the cut, is an entity cut in two, so the cut
    // moves back before it. With max 4, "a&amp;b" is first cut to "a&am" and then to "a". This
    // relies on the text being escaped already: a bare ampersand would be taken for an entity.
    size_t amp = text.rfind('&', n ? n - 1 : 0), semi = text.rfind(';', n ? n - 1 : 0);
    if (amp != std::string::npos && (semi == std::string::npos || semi < amp)) n = amp;
    // The tag check runs second and looks below the cut the entity check left. A cut inside an
    // entity of an href therefore falls back to the start of the whole <a> tag. EscapeHTML has
    // turned the users' own angle brackets into entities, so those found here belong to real tags.
    size_t open = text.rfind('<', n ? n - 1 : 0), close = text.rfind('>', n ? n - 1 : 0);
    if (open != std::string::npos && (close == std::string::npos || close < open)) n = open;
    return n;
}

}  // namespace xmppstorage

using namespace xmppstorage;

std::string MakeTuneText(const std::string& title, const std::string& artist, const std::string& source,
                         const std::string& link) {
    // Escaping comes before the cut, so the limit counts the escaped form, in which one ampersand
    // takes five bytes. Only a link that passes IsWebLink gets into the text; without one the
    // message has no markup.
    std::string t = EscapeHTML(title), a = EscapeHTML(artist), s = EscapeHTML(source);
    std::string text;
    if (IsWebLink(link)) {
        text = " I'm listening to --- <b>" + t + "</b> by <b>" + a + "</b>! " + s + " <br><a href=\"" + EscapeHTML(link) +
               "\" target=\"_blank\">see on iTunes!</a>";
    } else {
        text = " I'm listening to --- " + t + " by " + a + "! " + s;
    }
    text.resize(SafeCut(text, kTuneTextMax));
    return text;
}

// ---- private storage ----------------------------------------------------------------------------------

int XMPPClientSession::XMLProcessIQPrivateRequest(const StanzaHeader& header, xmlNodePtr query) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQPrivateRequest ");
    // The first child element with a namespace decides the answer and later ones are not looked
    // at, so each request gets one reply. Text nodes and elements without a namespace are skipped.
    for (xmlNodePtr c = query ? query->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const char* ns = NSOf(c);
        if (!ns[0]) continue;
        XMPPLog(5, "XMLProcessIQPrivateRequest %s", LogEscapeText(ns).c_str());
        if (strcasecmp(NameOf(c), "storage") == 0) {
            // Bookmarks get the whole query, not the storage element, because that handler looks
            // for the storage child itself.
            if (strcasecmp(ns, kBookmarksNS) == 0) return XMLProcessBookmarksRequest(header, query);
            if (strstr(ns, ":prefs")) return XMLProcessIQPrefsRequest(header, c);
            if (strstr(ns, "#notes")) return XMLProcessNotesRequest(header, c);
            if (strstr(ns, "jabber:groups")) return XMLProcessIQGroupsRequest(header, c);
            return SendFeatureNotImplemented(header, c);
        }
        if (strcmp(ns, "jabber:iq:roster") == 0) return XMLProcessIQRosterRequest(header, query);
        if (strcmp(ns, "roster:delimiter") == 0) return XMLProcessIQDelimiterRequest(header, c);
        if (strstr(ns, "jabber:groups")) return XMLProcessIQGroupsRequest(header, c);
        // Data the server does not keep: the client hears so rather than waiting for an answer.
        return SendFeatureNotImplemented(header, c);
    }
    // A request must be answered (RFC 6120 §8.2.3), even one that names nothing to store.
    SendStanzaError(header, XMPPStanzaError::kBadRequest);
    return -1;
}

int XMPPClientSession::XMLProcessBookmarksRequest(const StanzaHeader& header, xmlNodePtr query) {
    XMPPLog(4, "XMPPClientSession::XMLProcessBookmarksRequest");
    const bool set = strcasecmp(header.type, "set") == 0;
    std::vector<Bookmark> wanted;
    // The whole set is read and checked before the folder is opened, so a refusal leaves the
    // stored bookmarks as they were. Any type other than "set" is answered as a read.
    if (set) {
        xmlNodePtr storage = nullptr;
        for (xmlNodePtr c = query ? query->children : nullptr; c && !storage; c = c->next)
            if (c->type == XML_ELEMENT_NODE && strcasecmp(NameOf(c), "storage") == 0) storage = c;
        // The url and name attributes by their names, in whatever order they come; conference
        // bookmarks have no place in the folder and are passed over.
        for (xmlNodePtr c = storage ? storage->children : nullptr; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || strcasecmp(NameOf(c), "url") != 0) continue;
            if (!xmlHasProp(c, BAD_CAST "url")) continue;
            Bookmark b{AttrOf(c, "url"), AttrOf(c, "name")};
            if (b.url.empty()) continue;
            // Tested before the entry is added: 256 bookmarks pass and the 257th refuses the set,
            // and an address of exactly 2048 bytes is still accepted. Elements with an empty url
            // were skipped above and do not count.
            if (wanted.size() >= kBookmarksMax || b.url.size() > kBookmarkURLMax) {
                XMPPLog(2, "Bookmarks refused: more than %zu or an address longer than %zu bytes", kBookmarksMax,
                        kBookmarkURLMax);
                return SendStanzaError(header, XMPPStanzaError::kNotAcceptable);
            }
            wanted.push_back(std::move(b));
        }
    }
    // Once the folder is open, no path returns before CloseListing below; a new early return in
    // between would have to close the listing too.
    int r = fServer && fLoggedIn ? fServer->OpenBookmarksFolder() : 1010;
    if (r) {
        XMPPLog(2, "Bookmarks folder not opened (%d)", r);
        return SendStanzaError(header, XMPPStanzaError::kInternalServerError);
    }
    XMLDoc doc;
    // The reply is built before any row is touched, so a set that runs out of memory here has
    // changed nothing. For a set the storage element in it stays empty.
    xmlNodePtr e = NewReply(doc, header, fullJID, "result");
    xmlNodePtr q = e ? xmlNewChild(e, nullptr, BAD_CAST "query", nullptr) : nullptr;
    xmlNodePtr s = q && XMLSetNS(q, kPrivateNS) ? xmlNewChild(q, nullptr, BAD_CAST "storage", nullptr) : nullptr;
    bool ok = s && XMLSetNS(s, kBookmarksNS);
    int status = 0;
    if (ok && !set) {
        int position = 0;
        // position counts every row, also those that are not bookmarks, since continue still runs
        // the loop's increment. With another item in row 0 and bookmarks in rows 1 and 2, the
        // client sees the indexes 1 and 2.
        for (MLItem* item = fServer->GetListingItem(false); item && ok; item = fServer->GetListingItem(true), position++) {
            if (!(MLItem::GetStatus(item) & kBookmarkFlag)) continue;
            char index[16];
            snprintf(index, sizeof index, "%d", position);
            xmlNodePtr u = xmlNewChild(s, nullptr, BAD_CAST "url", nullptr);
            ok = u && xmlNewProp(u, BAD_CAST "url", BAD_CAST MLItemFieldText(item, kBookmarkURL).c_str()) &&
                 xmlNewProp(u, BAD_CAST "name", BAD_CAST MLItemFieldText(item, kBookmarkName).c_str()) &&
                 xmlNewProp(u, BAD_CAST "index", BAD_CAST index);
        }
    } else if (ok) {
        // The folder's bookmarks as listed now; rows keep their numbers while they are changed.
        std::vector<ListedBookmark> listed;
        for (MLItem* item = fServer->GetListingItem(false); item; item = fServer->GetListingItem(true))
            if (MLItem::GetStatus(item) & kBookmarkFlag)
                listed.push_back({*item, MLItemFieldText(item, kBookmarkURL), MLItemFieldText(item, kBookmarkName)});
        // Each wanted bookmark claims at most one unclaimed row: one equal in both url and name is
        // left as it is, else the first row equal in just one of them is rewritten, else a new one
        // is created. With rows (u1, News) and (u2, Mail), a wanted (u1, Mail) half matches both
        // and rewrites the first; the second is deleted below unless a later entry claims it.
        for (const Bookmark& b : wanted) {
            ListedBookmark* exact = nullptr;
            ListedBookmark* half = nullptr;
            for (ListedBookmark& l : listed) {
                if (l.kept) continue;
                bool url = SameText(l.url, b.url), name = SameText(l.name, b.name);
                if (url && name && !exact) exact = &l;
                if (url != name && !half) half = &l;
            }
            int rr = 0;
            if (exact) {
                exact->kept = true;
            } else if (half) {
                XMPPLog(5, " REPLACE BOOKMARK %s %s", LogEscapeText(b.url).c_str(), LogEscapeText(b.name).c_str());
                half->kept = true;
                rr = fServer->ReplaceBookmark(&half->item, b.name.c_str(), b.url.c_str());
            } else {
                XMPPLog(5, " NEW BOOKMARK %s %s", LogEscapeText(b.url).c_str(), LogEscapeText(b.name).c_str());
                rr = fServer->CreateBookmark(b.name.c_str(), b.url.c_str());
            }
            // The first failure is kept and the work goes on, so an error reply can follow a set
            // that was carried out in part.
            if (rr && !status) status = rr;
        }
        // A set holds the whole storage (XEP-0049): bookmarks it no longer names are gone.
        for (ListedBookmark& l : listed) {
            // Deleting comes last, when every wanted bookmark has had its chance to claim a row. A
            // set with an empty storage element removes all listed bookmarks.
            if (l.kept) continue;
            XMPPLog(5, " DELETE BOOKMARK %s %s", LogEscapeText(l.url).c_str(), LogEscapeText(l.name).c_str());
            int rr = fServer->DeleteBookmark(&l.item);
            if (rr && !status) status = rr;
        }
    }
    fServer->CloseListing();
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return 1002;
    }
    if (status) {
        // A change the core server refused is not reported as stored.
        XMPPLog(2, "Bookmarks not stored (%d)", status);
        return SendStanzaError(header, XMPPStanzaError::kInternalServerError);
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::XMLProcessIQPrefsRequest(const StanzaHeader& header, xmlNodePtr storage) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQPrefsRequest ");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    xmlNodePtr s = q && XMLSetNS(q, kPrivateNS) ? xmlNewChild(q, nullptr, BAD_CAST "storage", nullptr) : nullptr;
    // The reply repeats the namespace the client asked with on an empty storage element, so that
    // the client can match the answer to its own kind of preferences.
    if (!s || !XMLSetNS(s, NSOf(storage))) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLProcessNotesRequest(const StanzaHeader& header, xmlNodePtr storage) {
    XMPPLog(4, "XMPPClientSession::XMLProcessNotesRequest ");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    // Here the request's namespace goes on the query element itself, and there is no storage
    // child, unlike the preferences reply.
    if (!q || !XMLSetNS(q, NSOf(storage))) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::XMLProcessIQPrivacyRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQPrivacyRequest ");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr q = iq ? xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr) : nullptr;
    if (!q || !XMLSetNS(q, kPrivacyNS)) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

// ---- now playing --------------------------------------------------------------------------------------

int XMPPClientSession::XMLProcessTune(const StanzaHeader& header, xmlNodePtr tune) {
    XMPPLog(4, "XMPPClientSession::XMLProcessTune");
    std::string title, artist, source, link;
    // Starts at the given element and goes on through its later siblings, looking at the children
    // of each. If a field comes more than once, the last text that is not empty stands.
    for (xmlNodePtr e = tune; e; e = e->next) {
        if (e->type != XML_ELEMENT_NODE) continue;
        for (xmlNodePtr c = e->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE || !NSOf(c)[0]) continue;
            const char* ns = NSOf(c);
            if (strcasecmp(ns, kTuneNS) == 0) {
                std::string text = xmppitems::CutText(TextOf(c), kTuneFieldMax);
                if (text.empty()) continue;
                if (strcasecmp(NameOf(c), "artist") == 0) artist = text;
                else if (strcasecmp(NameOf(c), "title") == 0) title = text;
                else if (strcasecmp(NameOf(c), "source") == 0) source = text;
            } else if (strcasecmp(ns, kOOBNS) == 0) {
                // The link: an out-of-band element's url (the url element itself, as a child of
                // the element that carries the out-of-band data, or the first child of one).
                if (strcasecmp(NameOf(c), "url") == 0) {
                    link = TextOf(c);
                } else {
                    xmlNodePtr first = c->children;
                    while (first && first->type != XML_ELEMENT_NODE) first = first->next;
                    if (first && strcasecmp(NameOf(first), "url") == 0) link = TextOf(first);
                }
            } else if (strcasecmp(ns, kVCardUpdateNS) == 0) {
                XMPPLog(6, "update ");
            }
        }
    }
    XMPPLog(5, " Send tune message from %s - tune %s", LogEscapeText(header.from).c_str(), LogEscapeText(title).c_str());
    int result = 0;
    // Stays true when there is no title: nothing is posted then, and a request with an id still
    // gets a plain result.
    bool posted = true;
    if (!fServer || !fLoggedIn) {
        result = 1027;
        posted = false;
    } else if (!title.empty()) {
        // Title and artist share 63 bytes, and the cut falls at the end, so a long title pushes
        // the artist out. The name is passed as plain text, while the message beside it is HTML.
        std::string name = xmppitems::CutText(title + " -- " + artist, kTuneNameMax);
        result = fServer->PostNowPlaying(name.c_str(), MakeTuneText(title, artist, source, link).c_str());
        posted = result == 0;
        if (result) XMPPLog(2, "Tune not posted (%d)", result);
    }
    // A stanza without an id gets no answer, not even when the post failed; the failure then shows
    // only in the log and the return value.
    if (header.id[0]) {
        if (!posted) {
            // No "Now Playing" conference of the user's, or the post failed.
            SendStanzaError(header, result == -1 ? XMPPStanzaError::kItemNotFound : XMPPStanzaError::kInternalServerError);
            return result;
        }
        XMLDoc doc;
        if (!NewReply(doc, header, fullJID, "result")) {
            XMPPLog(0, "Memory error ");
            return 1002;
        }
        SendDocument(doc.Release());
    }
    return result;
}
