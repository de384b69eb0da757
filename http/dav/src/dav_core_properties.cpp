// The properties of the "DAV:" namespace: the core properties of WebDAV, quota, the access
// control properties with their privilege sets, the supported reports and the sync token. Each
// writes its whole element; one that does not hold for the item writes nothing.
#include <cstdio>
#include <cstring>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_xml.h"
#include "http/http_session.h"
#include "http/options_method.h"
#include "http/text_helpers.h"
#include "mime/inet_date.h"
#include "mime/vcal.h"
#include "zp/zp_clock.h"
#include "http/dav/dav_lock_eval.h"
#include "zp/zp_tz.h"
#include "dav_property_context.h"
#include "data/item_fields.h"
#include "data/object_types.h"

namespace {

// Subtypes that make a container an address book. IsAddressBook tests the container type along
// with them, so an item that merely carries one of these numbers does not count.
constexpr uint8_t kContactsSubtype = 7, kMailListSubtype = 10;
// A limit of exactly this value means unlimited, as does a negative limit; QuotaBytes then reports
// a fixed large figure instead of subtracting.
constexpr int32_t kNoQuotaLimit = 2147483647;

// An empty element of the CalDAV (c) or CardDAV (d) namespace: with its prefix when the
// multistatus declares it (the feature is on), else with the namespace as its own default.
std::string Foreign(uint32_t features, char prefix, const char* name) {
    // Only 'c' selects CalDAV; another letter falls to CardDAV. For "calendar-query" the result is
    // <c:calendar-query/> with the feature on. With it off the prefix would be unbound and the XML
    // not well-formed, so the element carries its own xmlns.
    bool cal = prefix == 'c';
    if (features & (cal ? kDAVCalDAV : kDAVCardDAV)) return std::string("<") + prefix + ":" + name + "/>";
    return std::string("<") + name + " xmlns=\"" + (cal ? kCalDAVNamespace : kCardDAVNamespace) + "\"/>";
}

// The value goes in unescaped, because some callers pass markup such as an href. Plain text has to
// be escaped beforehand, as DAVDisplayName does.
std::string Element(const char* name, const std::string& value) {
    return std::string("<a:") + name + ">" + value + "</a:" + name + ">";
}
std::string Empty(const char* name) { return std::string("<a:") + name + "/>"; }

// Also steers the reports offered and the resource type, so a subtype added here changes both
// answers.
bool IsAddressBook(const MLItem* item) {
    return IsContainerType(item->ObjType) && (item->SubType == kContactsSubtype || item->SubType == kMailListSubtype);
}

// Profile strings are counted: the first byte is the length and the text follows without relying
// on a terminator. A null pointer or a zero length gives an empty string.
std::string ProfileText(CICHTTP& s, int16_t field) {
    const uint8_t* p = s.GetSysProfileString(field);
    return p && p[0] ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// WritePrivilegeSet indexes this by position: 0 is "all", 1 to 6 follow the order of its set
// array, and 8 is unlock. Slot 7 stays empty because read-free-busy belongs to the CalDAV
// namespace and is built by Foreign. Reordering one table without the other would report the wrong
// privileges.
const char* const kPrivilegeText[] = {
    "<a:privilege><a:all/></a:privilege>",        "<a:privilege><a:read/></a:privilege>",
    "<a:privilege><a:write/></a:privilege>",      "<a:privilege><a:read-acl/></a:privilege>",
    "<a:privilege><a:write-acl/></a:privilege>",  "<a:privilege><a:bind/></a:privilege>",
    "<a:privilege><a:unbind/></a:privilege>",     "",
    "<a:privilege><a:unlock/></a:privilege>",
};

std::string QuotaBytes(CICHTTP& s, bool available) {
    // Both numbers are counted in kilobytes and turned into bytes at the end. With a limit of 5000
    // and 1200 used, 3800 are available, reported as 3891200.
    int64_t limit = s.GetSysProfileNumber(7010), used = s.GetSysProfileNumber(7009);
    if (used < 0) used = 0;
    uint64_t kb;
    // A limit of 0 is a real limit and leaves nothing available.
    if (!available) kb = uint64_t(used);
    else if (limit == kNoQuotaLimit || limit < 0) kb = 100000000;
    else kb = used > limit ? 0 : uint64_t(limit - used);
    return std::to_string(kb * 1024);
}

std::string SupportedReports(const MLItem* item, uint32_t features) {
    // Only the first letter of the prefix counts: 'a' is written directly, while the others go
    // through Foreign so that they remain valid when their feature is off.
    auto entry = [features](const char* prefix, const char* name) {
        std::string report = prefix[0] == 'a' ? std::string("<a:") + name + "/>" : Foreign(features, prefix[0], name);
        return "<a:supported-report><a:report>" + report + "</a:report></a:supported-report>";
    };
    std::string v = "<a:supported-report-set>";
    for (const char* r : {"principal-match", "principal-property-search", "sync-collection", "expand-property",
                          "acl-principal-prop-set"})
        v += entry("a", r);
    // A calendar offers the address book queries too, whereas an address book offers no calendar
    // ones. A container of neither kind keeps just the five general reports.
    if (IsCalendarContainer(item->ObjType, item->SubType)) {
        v += entry("c", "calendarserver-principal-search");
        v += entry("c", "calendar-query") + entry("c", "calendar-multiget");
        v += entry("d", "addressbook-query") + entry("d", "addressbook-multiget");
    } else if (IsAddressBook(item)) {
        v += entry("d", "addressbook-query") + entry("d", "addressbook-multiget");
    }
    return v + "</a:supported-report-set>";
}

std::string SupportedPrivilegeSet(uint32_t features) {
    // Builds one level of the privilege tree; inner is the finished markup of its children, so the
    // tree is put together from the leaves upwards. An abstract privilege is shown for structure
    // but cannot be granted or denied by itself.
    auto node = [](const char* privilege, bool abstract, const char* text, const std::string& inner) {
        return std::string("<a:supported-privilege><a:privilege>") + privilege + "</a:privilege>" +
               (abstract ? "<a:abstract/>" : "") + "<a:description xml:lang=\"en\">" + text + "</a:description>" +
               inner + "</a:supported-privilege>";
    };
    std::string read = node("<a:read/>", false, "Read any object",
                            node("<a:read-acl/>", true, "Read ACL", "") +
                                node("<a:read-current-user-privilege-set/>", true,
                                     "Read current user privilege set property", ""));
    // The temporary string from Foreign lives until the end of this full expression, long enough
    // for node to copy the text.
    std::string freeBusy = node(Foreign(features, 'c', "read-free-busy").c_str(), false, "Read any object", "");
    std::string write = node("<a:write/>", false, "Write any object",
                             node("<a:write-acl/>", true, "Write ACL", "") +
                                 node("<a:write-properties/>", false, "Write properties", ""));
    // Unlocking is offered once locks are kept.
    return "<a:supported-privilege-set>" + node("<a:all/>", true, "Any operation", read + freeBusy + write) +
           "</a:supported-privilege-set>";
}

}  // namespace

const char kDAVSupportedLock[] =
    "<a:supportedlock><a:lockentry><a:lockscope><a:exclusive/></a:lockscope><a:locktype><a:write/></a:locktype>"
    "</a:lockentry><a:lockentry><a:lockscope><a:shared/></a:lockscope><a:locktype><a:write/></a:locktype>"
    "</a:lockentry></a:supportedlock>";

// Rights bits only add privileges, and several bits may lead to the same one. Bind and unbind
// concern the members of a collection, so their bits are ignored for other types: 0x208 gives read
// and bind on a container, but only read on a document.
DAVPrivileges DecodeDAVPrivileges(uint32_t rights, uint16_t objectType) {
    DAVPrivileges p;
    bool container = IsContainerType(objectType);
    if (rights & 0x1) p.readACL = p.writeACL = true;
    if (container && (rights & (0x4 | 0x100))) p.unbind = true;
    if (container && (rights & (0x8 | 0x4000))) p.bind = true;
    // Either bit grants both reading and writing, while the bits of the next test grant reading
    // alone.
    if (rights & (0x10 | 0x20)) p.read = p.write = true;
    if (rights & (0x200 | 0x1000 | 0x100000)) p.read = true;
    if (rights & 0x8000) p.readACL = true;
    if (rights & 0x200000) p.readFreeBusy = true;
    return p;
}

// Appends to out and returns the number of bytes added, so 0 means that no privilege was written.
// The unlock privilege comes from the caller, not from the rights.
size_t WritePrivilegeSet(uint32_t rights, uint16_t objectType, bool unlock, uint32_t features, std::string* out) {
    DAVPrivileges p = DecodeDAVPrivileges(rights, objectType);
    size_t before = out->size();
    const bool set[] = {p.read, p.write, p.readACL, p.writeACL, p.bind, p.unbind, p.readFreeBusy};
    // "All" needs the seven privileges together, bind and unbind included. The single privileges
    // are still listed after it.
    bool all = true;
    for (bool b : set) all = all && b;
    if (all) *out += kPrivilegeText[0];
    // Stops before the seventh entry, read-free-busy, whose text depends on the features and is
    // added separately below.
    for (size_t i = 0; i < 6; i++)
        if (set[i]) *out += kPrivilegeText[i + 1];
    if (p.readFreeBusy) *out += "<a:privilege>" + Foreign(features, 'c', "read-free-busy") + "</a:privilege>";
    if (unlock) *out += kPrivilegeText[8];
    return out->size() - before;
}

// Joins the parts with single spaces and leaves none behind for an empty part: "Ann", "BC" and
// "Lee" give "Ann B.C. Lee". The result is not escaped, and is empty when the profile holds none
// of the parts, which DAVDisplayName relies on to fall back.
std::string GetUserFullName(CICHTTP& s) {
    std::string name = ProfileText(s, 7001);
    std::string initials = ProfileText(s, 7002), last = ProfileText(s, 7003);
    if (!initials.empty()) {
        if (!name.empty()) name += ' ';
        for (char c : initials) {
            name += c;
            name += '.';
        }
    }
    if (!last.empty()) {
        if (!name.empty()) name += ' ';
        name += last;
    }
    return name;
}

// Goes from the most specific evidence to the weakest: file name and type codes, form number,
// stored fields, resource name, then the generic binary type. DAVItemContentType takes that last
// answer as "unknown", so its exact text matters.
std::string DAVContentType(const MLItem* item, bool named) {
    std::string name = DAVItemName(item);
    char type[129] = {};
    uint32_t macType = uint32_t(MLItem::GetFieldLong(item, 8027)), creator = uint32_t(MLItem::GetFieldLong(item, 8028));
    // The buffer is zeroed and one byte is held back, so the text stays terminated. A successful
    // lookup with an empty type still goes on to the form.
    if (GetMIMETypeForFile(name.c_str(), macType, creator, type, sizeof type - 1) == 0 && type[0]) return type;
    const uint16_t form = DAVItemForm(item);
    switch (form) {
        case 161: return "text/calendar; component=VEVENT";
        case 163: return "text/calendar; component=VTODO";
        case 105:
        case 106: return "text/vcard";
        default: break;
    }
    // With named set, field 1002 must be nonzero as well; without it, field 1001 alone is enough.
    if (form == 0 && MLItem::GetFieldLong(item, 1001) &&
        (!named || MLItem::GetFieldLong(item, 1002)))
        return "text/calendar; component=vevent";
    // A row that names no form but keeps the resource name a calendar or contact client stored.
    if (!MLItemFieldText(item, 1165).empty()) return "text/calendar";
    if (!MLItemFieldText(item, 1105).empty()) return "text/vcard";
    return "application/octet-stream";
}

std::string DAVItemContentType(DAVPropertyContext& c, bool named) {
    std::string type = DAVContentType(c.item, named);
    // The collection is consulted only when the item gave no type and has no form; a form without
    // a known type keeps the generic one.
    if (type != "application/octet-stream" || c.item->FormID != 0) return type;
    // A member of a calendar or an address book that names no form of its own is of its kind.
    const MLItem* collection = c.target ? nullptr : c.session.CoreObjectItem();
    // For the target itself collection is null, so both tests have to accept null.
    if (DAVIsCalendar(collection)) return "text/calendar";
    if (DAVIsAddressBook(collection)) return "text/vcard";
    return type;
}

std::string DAVCreationDate(const DAVPropertyContext& c) {
    uint16_t kind = 0;
    uint32_t length = 0;
    // Presence is tested apart from the value: a missing field falls back to the modification
    // date, while a stored date that reads as 0 gives the fixed 1980 date.
    bool stored = MLItem::FindField(c.item, kFieldCreateDate, &kind, &length) != nullptr;
    uint32_t date = stored ? uint32_t(MLItem::GetFieldLong(c.item, 8094)) : DAVModificationDate(c.item);
    if (!date) return "1980-01-01T00:00:00Z";
    char text[40];
    // A return of 0 means nothing was formatted, and the fixed date keeps the element valid.
    if (ZPFormatISO8601UTC(ZPStored32ToSeconds(date), c.zone ? c.zone : kZPTZUTC, text, sizeof text) == 0)
        return "1980-01-01T00:00:00Z";
    return text;
}

std::string DAVLastModified(const DAVPropertyContext& c) {
    char text[64];
    // A container reports the server's current time, so its value moves on between requests and
    // cannot show that a folder is unchanged.
    if (c.container) {
        FormatInetDate(ZPStored32ToSeconds(ServerClockCallback()), text, sizeof text, kZPTZUTC, kZPTZUTC);
    } else if (uint32_t date = DAVModificationDate(c.item)) {
        FormatInetDate(ZPStored32ToSeconds(date), text, sizeof text, c.zone ? c.zone : kZPTZUTC, kZPTZUTC);
    } else {
        return "Tue, 01 Jan 1980 00:00:00 GMT";  // no date: the one creationdate gives too
    }
    return text;
}

// Tries the user's full name for a desktop, then the item's own name, then a word for its kind.
// The named flag extends the user's name to a directory list.
std::string DAVDisplayName(DAVPropertyContext& c, bool named) {
    std::string name;
    if (c.item->ObjType == kObjTypeDesktop || (named && c.item->ObjType == kObjTypeDirList)) name = GetUserFullName(c.session);
    if (name.empty()) name = DAVItemName(c.item);
    if (name.empty()) {
        // The kind's own word when an item has no name.
        static const char* const kKinds[] = {"Desktop", "Conference", "Folder", "Item", "Message", "Text", "File"};
        // The table has seven entries, so types 0 to 6 index it and higher ones must not.
        name = c.item->ObjType < 7 ? kKinds[c.item->ObjType] : "Item";
    }
    // Escaping comes before the cut, so the limit applies to the escaped bytes: an ampersand
    // counts as five.
    std::string text = DAVSafeXMLText(name);
    // At most 255 characters, cut at a whole character and never inside an escape.
    if (text.size() > 255) {
        // Byte cut is the first one dropped; stepping back over continuation bytes puts it at the
        // start of a UTF-8 sequence.
        size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
        // Finds the last escape starting at or before the cut and drops it whole if its semicolon
        // would be lost. An "&amp;" at bytes 252 to 256 moves the cut to 252, while one ending at
        // byte 254 is kept. A missing semicolon gives npos, which also passes the test.
        size_t amp = text.rfind('&', cut);
        if (amp != std::string::npos && text.find(';', amp) >= cut) cut = amp;
        text.resize(cut);
    }
    return text;
}

// The c and d prefixes are usable only while their feature is on; with it off, a calendar or
// address book appears as a plain collection.
std::string DAVResourceType(const DAVPropertyContext& c) {
    if (!c.container) return Empty("resourcetype");
    std::string v = "<a:resourcetype>";
    if ((c.features & kDAVCalDAV) && IsCalendarContainer(c.item->ObjType, c.item->SubType)) v += "<c:calendar/>";
    else if ((c.features & kDAVCardDAV) && IsAddressBook(c.item)) v += "<d:addressbook/>";
    return v + "<a:collection/></a:resourcetype>";
}

// False means that no length is known, which differs from a length of 0; length is then left
// untouched.
bool DAVContentLength(const DAVPropertyContext& c, uint64_t* length) {
    if (c.container) return false;
    uint16_t kind = 0;
    uint32_t n = 0;
    // The stored content length, else the size of the data fork that a file's row carries.
    for (uint16_t field : {uint16_t(8095), uint16_t(12)}) {
        // A field that is present counts even when it holds 0. The cast to 32 bits keeps a large
        // value from being sign-extended in the 64-bit result.
        if (MLItem::FindField(c.item, field, &kind, &n)) {
            *length = uint32_t(MLItem::GetFieldLong(c.item, field));
            return true;
        }
    }
    // An empty file truly has length 0, but a size of 0 on another type says nothing and is not
    // reported.
    if (IsFileType(c.item->ObjType) || c.item->size) {
        *length = c.item->size;
        return true;
    }
    return false;
}

bool DAVContentLanguage(const DAVPropertyContext& c, std::string* text) {
    // The language comes from the properties stored for the item, if there are any; text is set
    // only on success.
    DAVXMLElement* e = c.dead ? c.dead->FindElement("getcontentlanguage", kDAVNamespace) : nullptr;
    if (!e) return false;
    size_t n = 0;
    *text = DAVEscapeXML(e->Text(&n), false);
    return true;
}

// Appends one element and returns true, or returns false with out unchanged when the property does
// not apply, its feature is off or the name is unknown. Names are compared exactly, with case.
bool WriteDAVCoreProperty(DAVPropertyContext& c, const char* name, std::string* out) {
    CICHTTP& s = c.session;
    const bool acl = (c.features & kDAVACL) != 0;
    const std::string n = name;
    if (n == "creationdate") *out += Element(name, DAVCreationDate(c));
    else if (n == "displayname") *out += Element(name, DAVDisplayName(c, true));
    else if (n == "getlastmodified") *out += Element(name, DAVLastModified(c));
    else if (n == "resourcetype") *out += DAVResourceType(c);
    else if (n == "getcontenttype") *out += Element(name, c.container ? "httpd/unix-directory" : DAVItemContentType(c, true));
    else if (n == "getcontentlength") {
        // An unknown length still yields an empty element and counts as written, unlike the
        // properties that return false.
        uint64_t length = 0;
        *out += DAVContentLength(c, &length) ? Element(name, std::to_string(length)) : Empty(name);
    } else if (n == "getcontentlanguage") {
        std::string text;
        if (!DAVContentLanguage(c, &text)) return false;
        *out += Element(name, text);
    } else if (n == "getetag") {
        char etag[64];
        // The quotes added below belong to the HTTP entity tag and are not part of what
        // MakeItemETag supplies.
        if (!(c.features & kDAVEtag) || !MakeItemETag(c.item, etag, sizeof etag)[0]) return false;
        *out += Element(name, std::string("\"") + etag + "\"");
    } else if (n == "ishidden") {
        // Zeroed first, so a missing field reads as not hidden. The four high bits of the second
        // byte must be set together: 0xF3 is hidden, 0x70 is not.
        uint8_t flags[4] = {};
        uint32_t length = sizeof flags;
        uint16_t kind = 0;
        MLItem::GetFieldCopy(c.item, 51, &kind, flags, &length);
        *out += Element(name, (flags[1] & 0xF0) == 0xF0 ? "1" : "0");
    } else if (n == "lockdiscovery") {
        if (!(c.features & kDAVLocking)) return false;
        WriteLockDiscovery(c.session, out, c.item, c.target, c.href);
    } else if (n == "supportedlock") {
        if (!(c.features & kDAVLocking)) return false;
        *out += kDAVSupportedLock;
    } else if (n == "quota-available-bytes" || n == "quota-used-bytes") {
        // The quota is read from the session's user profile, so a session without a login has none
        // to report.
        if (!s.isUserLogin) return false;
        *out += Element(name, QuotaBytes(s, n == "quota-available-bytes"));
    } else if (n == "resource-id") {
        *out += Element(name, DAVSafeXMLText(s.GetObjectURL(c.item, false, true)));
    } else if (n == "supported-report-set") {
        if (!c.container) return false;
        *out += SupportedReports(c.item, c.features);
    } else if (n == "sync-token") {
        // The token of the open collection: a member is not opened for it.
        if (!c.container || !c.target) return false;
        std::string token = MakeSyncToken(s, c.item);
        if (token.empty()) return false;
        *out += Element(name, token);
    } else if (!acl) {
        // The branches below are reached only with access control on. A property that should work
        // without it has to be placed above this test.
        return false;
    } else if (n == "acl-restrictions" || n == "group" || n == "inherited-acl-set") {
        *out += Empty(name);
    } else if (n == "current-user-principal") {
        // Needs a login and a nonzero user number; otherwise the client is told that it is
        // unauthenticated.
        bool known = s.GetSysProfileNumber(7006) != 0 && s.isUserLogin;
        *out += Element(name, known ? "<a:href>/Login/</a:href>" : "<a:unauthenticated/>");
    } else if (n == "current-user-privilege-set") {
        std::string set;
        // The rights are those of the object open in the session, while the type is the item's
        // own. A document listed in a folder is therefore judged by the folder's rights, without
        // bind or unbind.
        WritePrivilegeSet(s.CoreObjectRights(), c.item->ObjType, false, c.features, &set);
        *out += Element(name, set);
    } else if (n == "owner") {
        // An owner of 42 gives /Login/CID42; owner 0 gives an element with no content.
        uint32_t owner = uint32_t(MLItem::GetFieldLong(c.item, 8098));
        *out += Element(name, owner ? "<a:href>/Login/CID" + std::to_string(owner) + "</a:href>" : std::string());
    } else if (n == "principal-URL" || n == "principal-collection-set") {
        *out += Element(name, "<a:href>/Login/</a:href>");
    } else if (n == "supported-privilege-set") {
        *out += SupportedPrivilegeSet(c.features);
    } else {
        return false;
    }
    return true;
}
