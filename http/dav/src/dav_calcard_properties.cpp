// The properties of calendar and contact clients: the CalDAV ones (the calendar home, supported
// components and limits, the user's time zone and addresses, an item's calendar data), the
// CardDAV ones (the address book home, an item's address data, filtered by an addressbook-query)
// and the two extension namespaces calendar clients read (the collection tag, the user's e-mail
// addresses). Item data are written by the calendar and contact writers of the MIME layer.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/dav/dav_calcard.h"
#include "http/dav/dav_report.h"
#include "http/dav/dav_filters.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/dav/dav_xml.h"
#include "http/http_session.h"
#include "http/item_form_fields.h"
#include "inetcli/field_value.h"
#include "mime/name_trans.h"
#include "mime/vcal.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_string.h"
#include "zp/zp_tz.h"
#include "dav_property_context.h"

namespace {

// Longest path, in characters, that BuildCalendarDataSelection hands to AddFilterName. A longer
// one is skipped without an error, so it selects nothing and the rest of the request still stands.
constexpr size_t kSelectionPathMax = 127;

bool IsAddressBookItem(const MLItem* item) { return DAVIsAddressBook(item); }

// The profile string carries its length in its first byte and the text after it, so the copy
// starts at p + 1 and needs no terminator. A null pointer or a length of 0 gives the empty string.
std::string CalCardProfileText(CICHTTP& s, int16_t field) {
    const uint8_t* p = s.GetSysProfileString(field);
    return p && p[0] ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// Text inside CDATA: every "]]>" of it written so that the section does not end there.
std::string CData(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 32);
    size_t at = 0;
    for (size_t hit; (hit = text.find("]]>", at)) != std::string::npos; at = hit + 3) out += text.substr(at, hit - at) + "]]&gt;";
    out += text.substr(at);
    return out;
}

// Copies the handle's bytes, with the length taken from the handle's size, so the data may hold
// zero bytes and needs no terminator. The handle is unlocked again but not disposed: that stays
// with the caller. A null handle gives the empty string.
std::string HandleString(ZPHandle h) {
    std::string text;
    if (!h) return text;
    const uint64_t n = ZPGetHandleSize64(h);
    const char* p = static_cast<const char*>(ZPLockHandle(h));
    if (p && n) text.assign(p, size_t(n));
    ZPUnlockHandle(h);
    return text;
}

// The user's addresses as the extension and CalDAV properties give them: the login name when it
// is an address.
std::string UserAddress(CICHTTP& s) {
    // The session's user ID is used only when the profile field is empty. A profile name without
    // '@' therefore gives no address, whatever the user ID looks like.
    std::string name = CalCardProfileText(s, 7012);
    if (name.empty()) name = s.userID;
    return name.find('@') != std::string::npos ? name : std::string();
}

// The user's mail addresses: each alias of the directory entry (one without '@' in the domain of
// the user's site, else the primary domain), else the address the user's name translates to.
std::vector<std::string> UserAddresses(CICHTTP& s) {
    std::vector<std::string> out;
    // An ID of 0 skips the directory lookup, and the address then comes from the user's name
    // further down.
    const uint32_t cid = uint32_t(s.GetSysProfileNumber(7006));
    const tDirName* u = cid ? FindDirUser("", "", cid) : nullptr;
    if (u && u->aliases[0]) {
        char domain[129] = {0};
        GetSiteDomain(u->site, domain, sizeof domain);
        if (!domain[0]) ZPStrNCopy(domain, NameTransConfig().primaryDomain, sizeof domain - 1);
        std::string list = u->aliases;
        // The bound is <= and a missing comma counts as one at the end, so the last alias takes
        // the same path as the others. With "ann, bob" the first comma is at 3 and at becomes 4;
        // the second round takes " bob" up to 8, trims it, and at becomes 9, which ends the loop.
        // Empty pieces are dropped, and each piece is cut to 200 characters before trimming.
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            std::string part = list.substr(at, std::min<size_t>(comma - at, 200));
            while (!part.empty() && part.front() == ' ') part.erase(0, 1);
            while (!part.empty() && part.back() == ' ') part.pop_back();
            if (!part.empty()) out.push_back(part.find('@') != std::string::npos ? part : part + "@" + domain);
            at = comma + 1;
        }
        // Once the entry has an alias string, the user's name is not consulted, even if that
        // string held only commas and blanks and the list is empty.
        return out;
    }
    const std::string name = CalCardProfileText(s, 7012);
    // A result of 0 alone is not enough: the translation must also have left a full address.
    // Otherwise the login name is used if it contains '@', and failing that the list stays empty.
    tResolvedName r{};
    if (!name.empty() && ResolveName(name.c_str(), "", cid, &r, kNameModeMail) == 0 && r.fullAddress[0])
        out.push_back(r.fullAddress);
    else if (const std::string own = UserAddress(s); !own.empty())
        out.push_back(own);
    return out;
}

// The calendar-data element's selection, built once per request.
int32_t CalendarSelection(CICHTTP& s, DAVXMLElement* request, CCalSearchList** selection) {
    *selection = nullptr;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return kDAVNoMemory;
    // The flag, not the pointer, tells whether the element was read, because a null selection is
    // also a valid result, meaning the item whole. Later items of the same request reuse the first
    // outcome. The list belongs to the request's state, so callers only borrow the pointer.
    if (!d->calendarSelectionRead) {
        d->calendarSelectionRead = true;
        DAVXMLElement* comp = request->FirstChildElement();
        std::string name;
        if (comp && comp->Is("comp", kCalDAVNamespace) && comp->AttributeValue("name", &name) &&
            strcasecmp(name.c_str(), "VCALENDAR") == 0) {
            d->calendarSelection.reset(new (std::nothrow) CCalSearchList());
            if (!d->calendarSelection) return kDAVNoMemory;
            if (!BuildCalendarDataSelection(d->calendarSelection.get(), comp)) {
                d->calendarSelection.reset();
                return kDAVNoMemory;
            }
            // An empty list is dropped so that "no selection" has one form, the null pointer. This
            // is how allprop and allcomp, which empty the list, arrive at the whole item.
            if (d->calendarSelection->IsEmpty()) d->calendarSelection.reset();
        }
    }
    *selection = d->calendarSelection.get();
    return kDAVOK;
}

// The filter and selection of an addressbook-query (or the empty filter of a multiget), made on
// first use.
int32_t CardFilter(CICHTTP& s, DAVXMLElement* addressData, CCardDAVMatch** match) {
    HTTPDAVState* d = HTTPDAVStateOf(s);
    if (!d) return kDAVNoMemory;
    if (!d->cardMatch) {
        d->cardMatch.reset(new (std::nothrow) CCardDAVMatch());
        if (!d->cardMatch) return kDAVNoMemory;
        DAVXMLDocument* request = DAVRequestDocument(s);
        // A request without an addressbook-query leaves the filter as constructed, with nothing
        // parsed into it.
        DAVXMLElement* query = request ? request->FindElement("addressbook-query", kCardDAVNamespace) : nullptr;
        if (int32_t r = query ? d->cardMatch->Parse(query) : kDAVOK) return r;
    }
    // The selection has its own flag because the filter can be made by a call that has no
    // address-data element. The selection is then still read when the first call with an element
    // comes.
    if (addressData && !d->cardSelectionRead) {
        d->cardSelectionRead = true;
        d->cardSelection.reset(new (std::nothrow) CCardSearchList());
        if (!d->cardSelection) return kDAVNoMemory;
        if (!BuildAddressDataSelection(d->cardSelection.get(), addressData)) {
            d->cardSelection.reset();
            return kDAVNoMemory;
        }
        if (d->cardSelection->IsEmpty()) d->cardSelection.reset();
    }
    *match = d->cardMatch.get();
    return kDAVOK;
}

// "4.0" gives 4 and "3.0" gives 3. A missing element, a missing attribute or another value gives
// 0, which is passed on as no particular version and is not an error.
int32_t CardVersion(DAVXMLElement* addressData) {
    std::string v;
    if (!addressData || !addressData->AttributeValue("version", &v)) return 0;
    return v == "4.0" ? 4 : v == "3.0" ? 3 : 0;
}

// Writes the contact's vCard, tests it against the query's filter and, when it passes, appends its
// address-data element (addressData: the request's element; null: only the test). False when the
// contact fails the filter.
int32_t AddressData(DAVPropertyContext& c, DAVXMLElement* addressData, std::string* out, bool* passes) {
    *passes = true;
    CCardDAVMatch* match = nullptr;
    if (int32_t r = CardFilter(c.session, addressData, &match)) return r;
    // With no element to write and no filter to test, the contact passes without being opened.
    if (!addressData && match->Empty()) return kDAVOK;
    HTTPDAVState* d = HTTPDAVStateOf(c.session);
    const int32_t version = CardVersion(addressData);
    std::string card;
    // The filter is tested on the full card, with no selection, since it may name properties that
    // the client did not ask to get back.
    if (int32_t r = DAVItemText(c.session, c.item, false, nullptr, version, &card)) return r;
    if (!match->Match(card.data(), card.size())) {
        *passes = false;
        return kDAVOK;
    }
    // Counted before the early return below, so that a contact that passes a test alone counts
    // towards the limit like one whose data are written.
    if (d->reportLimit) d->reportCount++;
    if (!addressData) return kDAVOK;
    // With a selection the card is written a second time, now cut down to the selected properties.
    // This opens the item again, and it happens only for contacts that passed the filter.
    if (d->cardSelection) {
        card.clear();
        if (int32_t r = DAVItemText(c.session, c.item, false, d->cardSelection.get(), version, &card)) return r;
    }
    *out += "<d:address-data><![CDATA[" + CData(card) + "]]></d:address-data>";
    return kDAVOK;
}

std::string CalendarTimeZone(CICHTTP& s) {
    const uint32_t zone = uint32_t(s.GetSysProfileNumber(7007));
    // The lookup's result is ignored: the buffer starts zeroed, and an empty name later leaves the
    // time zone component out. The answer is then still a complete calendar, only without a zone.
    char tzid[80] = {};
    (void)GetTZRuleName(zone, tzid, sizeof tzid);
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kestrove Corp.//Rivorovovu Server v16.2//EN\r\n";
    if (ZPHandle h = ZPNewHandle(0)) {
        if (tzid[0]) (void)AddVCalTimezone(h, zone, tzid, 0);
        text += HandleString(h);
        ZPDisposeHandle(h);
    }
    return text + "END:VCALENDAR\r\n";
}

}  // namespace

// Turns the comp element into dotted paths. A VEVENT component with a SUMMARY property gives
// "VCALENDAR.VEVENT" and "VCALENDAR.VEVENT.SUMMARY". Components nested inside that level are not
// looked at. True with an empty list means the whole item; false means a null argument or a name
// that could not be added, which CalendarSelection reports as kDAVNoMemory.
bool BuildCalendarDataSelection(CCalSearchList* list, DAVXMLElement* comp) {
    if (!list || !comp) return false;
    auto add = [list](const std::string& path) {
        return path.size() <= kSelectionPathMax ? AddFilterName(list, path.c_str()) : true;
    };
    for (DAVXMLElement* c = comp->FirstChild(); c; c = comp->NextChild()) {
        std::string name;
        if (c->NodeType() != 1) continue;
        // "Every property" or "every component" asks for the item whole: no selection.
        if (strcmp(c->Name(), "allprop") == 0 || strcmp(c->Name(), "allcomp") == 0) {
            // The paths collected from earlier siblings go too, because a partial list would
            // narrow what the client asked for in full.
            list->DisposeAll();
            return true;
        }
        if (!c->AttributeValue("name", &name)) continue;
        if (strcmp(c->Name(), "prop") == 0) {
            if (!add("VCALENDAR." + name)) return false;
        } else if (strcmp(c->Name(), "comp") == 0) {
            const std::string path = "VCALENDAR." + name;
            if (!add(path)) return false;
            for (DAVXMLElement* p = c->FirstChild(); p; p = c->NextChild()) {
                std::string prop;
                if (p->NodeType() != 1) continue;
                if (strcmp(p->Name(), "allprop") == 0) {
                    // An allprop inside one component empties the list for all of them: VTODO with
                    // one property followed by VEVENT with allprop yields the item whole, not a
                    // narrowed to-do.
                    list->DisposeAll();
                    return true;
                }
                if (strcmp(p->Name(), "prop") == 0 && p->AttributeValue("name", &prop) && !add(path + "." + prop))
                    return false;
            }
        }
    }
    return true;
}

// Adds plain property names such as "FN", without the dotted paths of the calendar selection.
// Children that are not CardDAV prop elements, or that have no name attribute, are passed over.
// False has the same meaning as in BuildCalendarDataSelection.
bool BuildAddressDataSelection(CCardSearchList* list, DAVXMLElement* addressData) {
    if (!list || !addressData) return false;
    for (DAVXMLElement* c = addressData->FirstChild(); c; c = addressData->NextChild()) {
        std::string name;
        if (!c->Is("prop", kCardDAVNamespace) || !c->AttributeValue("name", &name)) continue;
        if (!AddFilterName(list, name.c_str())) return false;
    }
    return true;
}

// Opens the item, writes it into a handle with the calendar or the contact writer and copies the
// result to text, which is assigned only on success. The object that was current on entry is made
// current again on success and on failure alike, so a caller can go on with its listing. The
// version matters to the contact writer only.
int32_t DAVItemText(CICHTTP& s, const MLItem* item, bool calendar, CListBase* selection, int32_t version,
                    std::string* text) {
    const int16_t parent = s.CoreCurrentObjID();
    ZPErr r = s.CoreOpenEntry(item->ObjID, MLItem::GetMGPIndex(item));
    if (!r) r = s.CoreWaitForObject();
    if (r) {
        // A failed open may leave the parent, no object (-1) or another object current. Only the
        // last is closed, and in both cases where the parent is not current it is set again.
        if (s.CoreCurrentObjID() != parent) {
            if (s.CoreCurrentObjID() != -1) s.CoreCloseObject(0);
            s.CoreSetOpenObject(parent);
        }
        return r;
    }
    // The row as the open brought it up to date (with the item's form fields), copied before the
    // walk of the item's people moves the listing's cursor.
    MLItem* fresh = DAVSessionStore().Entry(s, item->ObjID, MLItem::GetMGPIndex(item));
    MLItem row = fresh ? *fresh : *item;
    CRecipientList* people = nullptr;
    int32_t count = 0;
    bool ok = true;
    MLItem* e = nullptr;
    // A participant whose name does not resolve is left out; the item is still written.
    for (int32_t pr = s.CoreListEntry(true, true, &e); pr == 0; pr = s.CoreListEntry(false, true, &e)) {
        if (!AddCalendarRecipient(&people, e))
            HTTPLog(3, "DAV: a participant of item (ObjID %d, Index %d) is left out", int(item->ObjID), int(item->Index));
        // Participants who could not be added are counted as well, so a meeting of two with one
        // left out is still written with the other as attendee.
        count++;
    }
    // A meeting of one is written without attendees; a group's members are its addresses.
    if (calendar && count < 2) DeleteRecipientList(&people);
    // A row without a form takes the open object's form, before HTTPLayFormFields works on the
    // row.
    if (row.FormID == 0) row.FormID = s.GetObjectFormID(-1);
    HTTPLayFormFields(s, &row);
    ZPHandle h = ok ? ZPNewHandle(0) : 0;
    const HTTPHeaderPair* host = s.reqHeaders.Find("host");
    std::string domain = host && host->GetValue() ? host->GetValue() : "";
    // Takes the port off: "mail:8080" gives "mail". Without a colon, find returns npos and substr
    // keeps the whole name; without a host header the domain is empty.
    domain = domain.substr(0, domain.find(':'));
    if (h && calendar) {
        VCalItemContext ctx;
        ctx.domain = domain.c_str();
        ctx.itemDate = DAVModificationDate(item);
        ZPHandle body = s.GetBodyData(-1);
        HTTPDAVState* d = HTTPDAVStateOf(s);
        ok = CalendarObjToVCalendar(h, &row, nullptr, people, selection, body, body ? uint32_t(s.GetBodyLength(-1)) : 0,
                                    d ? d->exclusions.get() : nullptr, ctx);
    } else if (h) {
        VCardContext ctx;
        ctx.domain = domain.c_str();
        ctx.itemDate = DAVModificationDate(item);
        ctx.serverZone = uint32_t(s.GetSysProfileNumber(7008));
        ok = ContactObjToVCard(h, &row, &row, people, selection, version, ctx);
    }
    // A handle that could not be made and a writer that failed end the same way: text stays as it
    // was and the result is kDAVNoMemory. The cleanup below runs in either case.
    const bool written = ok && h;
    if (written) *text = HandleString(h);
    ZPDisposeHandle(h);
    DeleteRecipientList(&people);
    s.CoreCloseObject(0);
    // Closing the item may already have made the parent current; it is set only when that did not
    // happen.
    if (s.CoreCurrentObjID() != parent) s.CoreSetOpenObject(parent);
    return written ? kDAVOK : kDAVNoMemory;
}

// False means that this item does not have the property. True means that it was dealt with: either
// its element was appended, or *status is not 0 and nothing was appended. The prefixes "c" and "a"
// are not declared here, so the surrounding answer has to declare them.
bool WriteCalDAVProperty(DAVPropertyContext& c, DAVXMLElement* p, std::string* out, int32_t* status) {
    CICHTTP& s = c.session;
    const std::string n = p->Name();
    const bool calendar = c.container && IsCalendarContainer(c.item->ObjType, c.item->SubType);
    auto element = [&](const std::string& value) { *out += "<c:" + n + ">" + value + "</c:" + n + ">"; };
    if (n == "calendar-home-set") {
        element("<a:href>/Login/Calendar/</a:href>");
    } else if (n == "calendar-user-address-set") {
        const std::string address = UserAddress(s);
        const int32_t cid = s.GetSysProfileNumber(7006);
        std::string v;
        // The mail address is given only when there is one, but the path with the user's ID always
        // follows: ID 42 gives /Login/CID42. The set is therefore not empty even for a login name
        // without '@'.
        if (!address.empty()) v += "<a:href>mailto:" + DAVSafeXMLText(address) + "</a:href>";
        v += "<a:href>/Login/CID" + std::to_string(cid) + "</a:href>";
        element(v);
    } else if (n == "calendar-data") {
        if (c.container) return false;
        CCalSearchList* selection = nullptr;
        if ((*status = CalendarSelection(s, p, &selection)) != 0) return true;
        std::string text;
        if ((*status = DAVItemText(s, c.item, true, selection, 0, &text)) != 0) return true;
        *out += "<c:calendar-data><![CDATA[" + CData(text) + "]]></c:calendar-data>";
    } else if (!calendar) {
        // The names tested above are answered for other resources too; those below belong to
        // calendar containers alone, so this test has to stay between the two groups.
        return false;
    } else if (n == "calendar-description") {
        std::string name = DAVItemName(c.item);
        if (name.empty()) return false;
        // Cut before it is escaped, so the cut cannot fall inside an entity such as &amp;. The
        // escaped text may be longer than 255.
        element(DAVSafeXMLText(name.substr(0, 255)));
    } else if (n == "calendar-timezone") {
        element("<![CDATA[" + CData(CalendarTimeZone(s)) + "]]>");
    } else if (n == "max-attendees-per-instance") {
        element("2000");
    } else if (n == "min-date-time") {
        element("19040101T000000Z");
    } else if (n == "max-date-time") {
        element("20490206T062815");
    } else if (n == "supported-calendar-component-sets") {
        // Two sets of one component each, where the singular property below gives one set with
        // both.
        element("<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/></c:supported-calendar-component-set>"
                "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>");
    } else if (n == "supported-calendar-component-set") {
        element("<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/>");
    } else if (n == "supported-calendar-data") {
        element("<c:calendar-data content-type=\"text/calendar\" version=\"2.0\"/>");
    } else if (n == "supported-collation-set") {
        element("<c:supported-collation>i;ascii-casemap</c:supported-collation><c:supported-collation>"
                "i;unicode-casemap</c:supported-collation><c:supported-collation>i;octet</c:supported-collation>");
    } else {
        return false;
    }
    return true;
}

// Returns and reports as WriteCalDAVProperty does, with the prefix "d" for its own elements. One
// outcome is added: a contact that fails the query's filter gives true with *status 0 and nothing
// appended, and is marked in c.rejected.
bool WriteCardDAVProperty(DAVPropertyContext& c, DAVXMLElement* p, std::string* out, int32_t* status) {
    const std::string n = p->Name();
    const bool book = c.container && IsAddressBookItem(c.item);
    auto element = [&](const std::string& value) { *out += "<d:" + n + ">" + value + "</d:" + n + ">"; };
    if (n == "addressbook-home-set") {
        element("<a:href>/Login/Contacts/</a:href>");
    } else if (n == "addressbook-description") {
        // Answered for other resources as well, with an empty element when the item is not an
        // address book.
        element(book ? DAVSafeXMLText(DAVItemName(c.item)) : std::string());
    } else if (n == "address-data") {
        if (book || c.container) return false;
        HTTPDAVState* d = HTTPDAVStateOf(c.session);
        // Tells DAVCardQueryTest that the filter is applied while address-data is written. Without
        // it the same contact would be tested twice, and counted twice towards a report's limit.
        if (d) d->addressDataAsked = true;
        bool passes = true;
        if ((*status = AddressData(c, p, out, &passes)) != 0) return true;
        if (!passes) c.rejected = true;
    } else if (!book) {
        // As with calendars, the properties below are those of the collection itself, here an
        // address book.
        return false;
    } else if (n == "supported-address-data") {
        element("<d:address-data-type content-type=\"text/vcard\" version=\"3.0\"/>"
                "<d:address-data-type content-type=\"text/vcard\" version=\"4.0\"/>");
    } else if (n == "supported-collation-set") {
        element("<d:supported-collation>i;ascii-casemap</d:supported-collation><d:supported-collation>"
                "i;unicode-casemap</d:supported-collation><d:supported-collation>i;octet</d:supported-collation>");
    } else {
        return false;
    }
    return true;
}

// Each element declares the extension namespace itself, so these properties need no prefix from
// the surrounding answer. A property of another namespace is refused before its name is looked at.
bool WriteExtensionProperty(DAVPropertyContext& c, DAVXMLElement* p, std::string* out) {
    const std::string n = p->Name();
    if (strcmp(p->NamespaceURI(), kDAVCalendarServerNamespace) != 0) return false;
    if (n == "getctag") {
        // DAVCollectionTag gets the session and not c.item, so the tag describes the rows the
        // session lists at that moment. Other containers and single items have no tag.
        if (!c.container || !(DAVIsCalendar(c.item) || DAVIsAddressBook(c.item))) return false;
        *out += std::string("<getctag xmlns=\"") + kDAVCalendarServerNamespace + "\">" + DAVCollectionTag(c.session) +
                "</getctag>";
        return true;
    }
    if (n == "email-address-set") {
        *out += std::string("<email-address-set xmlns=\"") + kDAVCalendarServerNamespace + "\">";
        // A user without an address gets an empty set, not a missing property.
        for (const std::string& address : UserAddresses(c.session))
            *out += "<email-address>" + DAVSafeXMLText(address) + "</email-address>";
        *out += "</email-address-set>";
        return true;
    }
    return false;
}

// Applies the filter of an addressbook-query whose requested properties do not include
// address-data; otherwise contacts would be listed unfiltered. It has to run after the contact's
// properties were written, since addressDataAsked is set there. Containers and other reports pass
// untested.
int32_t DAVCardQueryTest(DAVPropertyContext& c, bool* passes) {
    *passes = true;
    HTTPDAVState* d = HTTPDAVStateOf(c.session);
    if (!d || d->reportKind != kDAVReportAddressbookQuery || d->addressDataAsked || c.container) return kDAVOK;
    std::string unused;
    return AddressData(c, nullptr, &unused, passes);
}

// Builds "count-date-mark" from the listed rows. With 12 counted rows, a last date of 500 and a
// sync token ending in "-77", the tag is "12-500-77". No rows give "0-0", and a listing that fails
// gives the empty string.
std::string DAVCollectionTag(CICHTTP& s) {
    std::vector<MLItem> rows;
    if (s.CoreListRows(false, &rows) != 0) return std::string();
    uint32_t count = 0, last = 0;
    bool any = false;
    for (const MLItem& r : rows) {
        // Rows with this status bit are left out of the count but still set any, so a listing of
        // such rows alone gives a tag with count 0 and a date, not "0-0".
        if (!(MLItem::GetStatus(&r) & 0x01)) count++;
        any = true;
    }
    if (!any) return "0-0";
    // The tag changes with every change of a row: the listing's own sync mark carries it.
    const std::string token = MakeSyncTokenOf(rows.data(), rows.size());
    const size_t dash = token.rfind('-');
    // The date of the last row in listing order, not the latest of all. Rows cannot be empty here,
    // because any was tested above.
    last = DAVModificationDate(&rows.back());
    char tag[64];
    // Two numbers of at most 10 digits and two dashes take 22 of the 63 characters, which leaves
    // at least 41 for the mark; snprintf cuts off what goes beyond.
    snprintf(tag, sizeof tag, "%u-%u-%s", count, last, dash == std::string::npos ? "0" : token.c_str() + dash + 1);
    return tag;
}
