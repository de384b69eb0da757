// The shared pieces of the WebDAV method handlers: the handler of a method (from its row), item
// hrefs and the sync token.
#include "http/dav/dav_frame.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "dav_handlers.h"
#include "http/dav/dav_report.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/options_method.h"
#include "http/percent_coding.h"
#include "zp/zp_endian.h"
#include "data/item_fields.h"
#include "data/object_types.h"

// Supplies what the WebDAV handlers share: method lookup, item hrefs, collection checks, the
// advertised compliance classes and sync tokens. A token condenses a collection's rows into
// counts, dates and hashes, so that a later request can tell whether and where the collection
// changed. DAVSyncPointOf computes that state, MakeSyncTokenOf writes it as text and ReadSyncToken
// takes it apart again, so the writer and the reader must keep to one format. DAVChangeDate
// underlies all of it, since the newest date decides which rows a token describes in detail.
const char kDAVSyncTokenBase[] = "http://zaruvevu.org/ns/sync/";

namespace {

// The reserved characters of a member's name in an href (the tilde stays as it is).
constexpr char kHrefReserved[] = "<>\"#%{}|\\^[]()'`/?+:&";

}  // namespace

// Null when no row has this op, or when its row carries no step. DAVComplianceClasses relies on
// this to learn whether LOCK is carried out.
DAVStep DAVMethodStep(int32_t op) {
    for (const DAVMethodRow& m : DAVMethods())
        if (m.row.op == op) return m.step;
    return nullptr;
}

bool IsDAVNamespace(const char* uri, uint32_t features) {
    if (!uri) return false;
    // The base namespace counts whatever the features are; the two others need their feature bit.
    // The comparison is exact, case included.
    if (strcmp(uri, "DAV:") == 0) return true;
    if ((features & 0x100) && strcmp(uri, "urn:ietf:params:xml:ns:caldav") == 0) return true;
    return (features & 0x200) && strcmp(uri, "urn:ietf:params:xml:ns:carddav") == 0;
}

bool DAVIsContainer(const MLItem* item) { return item && IsContainerType(item->ObjType); }

uint32_t DAVModificationDate(const MLItem* item) { return item ? ZPGetBE32(item->typeBlock + 2) : 0; }

uint32_t DAVChangeDate(const MLItem* row) {
    if (!row) return 0;
    uint16_t kind = 0;
    uint32_t length = 0;
    // A row with status bit 0x10 takes its date from field 46, any other row from the change
    // stamp. A value that is not of kind 14 and four bytes long is ignored in favour of the
    // modification date.
    const uint8_t* v = MLItem::FindField(row, (MLItem::GetStatus(row) & 0x10) ? 46 : kDAVChangeStampField, &kind, &length);
    return v && kind == 14 && length == 4 ? ZPGetBE32(v) : DAVModificationDate(row);
}

std::string DAVItemName(const MLItem* item) { return MLItemNameText(item); }

static std::string EncodeSegment(const std::string& name) {
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        // Works on bytes, so each byte of a UTF-8 character is coded by itself, and "a b&" becomes
        // "a%20b%26". The slash is reserved too, which keeps a name within one path segment.
        // Testing for 0x20 and below first matters: strchr would find a zero byte at the list's
        // terminator.
        if (c <= 0x20 || c >= 0x7F || strchr(kHrefReserved, c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// A length-prefixed text field's value ("" when absent).
static std::string PascalField(const MLItem* item, uint16_t field) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, field, &kind, &length);
    if (!v || length == 0) return std::string();
    // The length byte is not allowed to reach past the field: with a field of 5 bytes and a length
    // byte of 9, only 4 characters are taken.
    size_t n = v[0] < length ? v[0] : length - 1;
    return std::string(reinterpret_cast<const char*>(v + 1), n);
}

uint16_t DAVItemForm(const MLItem* item) {
    if (!item) return 0;
    // The form id in the row wins; the field is read only when the row has 0, and it must be
    // exactly two bytes long.
    if (item->FormID) return item->FormID;
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldFormID, &kind, &length);
    return v && length == 2 ? ZPGetBE16(v) : 0;
}

std::string GetDAVItemHref(CICHTTP&, const MLItem* item, const std::string& collectionHref, bool resourceExtensions) {
    if (!item) return collectionHref;
    std::string segment = EncodeSegment(DAVItemName(item));
    std::string stored = PascalField(item, 1165);
    // A stored resource name comes before everything else, and no extension is added to it, so the
    // item keeps the href under which the client knows it.
    if (!stored.empty()) return collectionHref + EncodeSegment(stored);
    if (DAVIsContainer(item)) return collectionHref + segment + "/";
    if (resourceExtensions) {
        // The row's own form id: the hrefs of rows that name none stay what clients have seen.
        const uint16_t form = item->FormID;
        if (form == 161 || form == 163 || item->icon == 23034 || item->icon == 23035) {
            // A name that ends in the extension already (a resource PUT under its own name) keeps it.
            const size_t n = segment.size();
            // "Lunch" becomes "Lunch.ics" while "Lunch.ICS" stays. A segment of four characters or
            // fewer has nothing in front of an extension and always gets one.
            if (n <= 4 || strcasecmp(segment.c_str() + n - 4, ".ics") != 0) segment += ".ics";
        } else if (form == 105) {
            // Unlike the calendar case, another extension is replaced: "card.txt" becomes
            // "card.vcf".
            size_t dot = segment.rfind('.');
            if (dot == std::string::npos) segment += ".vcf";
            else if (strcasecmp(segment.c_str() + dot, ".vcf") != 0) segment = segment.substr(0, dot) + ".vcf";
        }
    }
    return collectionHref + segment;
}

std::string MakeSyncTokenOf(const MLItem* rows, size_t count) {
    // The mark is a 32-bit FNV-1a hash starting from its usual offset basis. It depends on the
    // order of the rows, so equal marks need the same listing order.
    uint32_t present = 0, newest = 0, mark = 2166136261u;
    auto mix = [&mark](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            mark ^= (v >> (i * 8)) & 0xFF;
            mark *= 16777619u;
        }
    };
    for (size_t i = 0; i < count; i++) {
        const MLItem& r = rows[i];
        bool gone = (MLItem::GetStatus(&r) & 0x10) != 0;
        // Rows with status bit 0x10 are left out of present but still feed newest and the mark, so
        // a deletion changes the token.
        if (!gone) present++;
        uint32_t date = DAVChangeDate(&r);
        if (date > newest) newest = date;
        mix(uint32_t(r.Index));
        mix(date);
        mix(uint32_t(r.size));
        mix(r.sequence);
        mix(gone ? 1u : 0u);
    }
    char token[160];
    snprintf(token, sizeof token, "%s%u-%u-%08x", kDAVSyncTokenBase, present, newest, mark);
    return token;
}

namespace {

// Adds one row to a running FNV-1a hash, low byte first. Clients hold tokens with such marks, so
// changing the fields or their order makes new marks disagree with those already handed out.
uint32_t RowMark(uint32_t mark, const MLItem& r) {
    const bool gone = (MLItem::GetStatus(&r) & 0x10) != 0;
    for (uint32_t v : {uint32_t(r.Index), DAVChangeDate(&r), uint32_t(r.size), r.sequence, gone ? 1u : 0u})
        for (int i = 0; i < 4; i++) {
            mark ^= (v >> (i * 8)) & 0xFF;
            mark *= 16777619u;
        }
    return mark;
}

}  // namespace

std::string MakeSyncTokenOf(const MLItem* rows, size_t count, uint32_t scope) {
    // The token ends in the rows of the newest date, either as ids such as "1f.80000020" or, when
    // there are too many, as "h" and their hash. "h" is no hex digit, so a reader can tell the two
    // forms apart.
    DAVSyncPoint p = DAVSyncPointOf(rows, count);
    char token[200];
    snprintf(token, sizeof token, "%s%08x/%u-%u-%08x-", kDAVSyncTokenBase, scope, p.present, p.newest, p.mark);
    std::string out = token;
    if (!p.hasIDs) {
        snprintf(token, sizeof token, "h%08x", p.edge);
        return out + token;
    }
    for (size_t i = 0; i < p.ids.size(); i++) {
        snprintf(token, sizeof token, "%s%x", i ? "." : "", p.ids[i]);
        out += token;
    }
    return out;
}

DAVSyncPoint DAVSyncPointOf(const MLItem* rows, size_t count) {
    DAVSyncPoint p;
    p.mark = p.edge = 2166136261u;
    for (size_t i = 0; i < count; i++) {
        if (!(MLItem::GetStatus(&rows[i]) & 0x10)) p.present++;
        p.newest = std::max(p.newest, DAVChangeDate(&rows[i]));
        p.mark = RowMark(p.mark, rows[i]);
    }
    // Needs the final newest date, hence a further pass after the loop.
    p.edge = DAVSyncEdgeOf(rows, count, p.newest);
    // Collects up to one id more than a token may hold; that extra one shows that there are too
    // many, and the ids are then dropped in favour of the edge hash.
    for (size_t i = 0; i < count && p.ids.size() <= kDAVSyncTokenIDs; i++)
        if (DAVChangeDate(&rows[i]) == p.newest) p.ids.push_back(DAVSyncRowID(&rows[i]));
    p.hasIDs = p.ids.size() <= kDAVSyncTokenIDs;
    if (!p.hasIDs) p.ids.clear();
    // Sorted so that the same set of rows gives the same ids whatever the listing order;
    // ReadSyncToken sorts as well.
    std::sort(p.ids.begin(), p.ids.end());
    return p;
}

uint32_t DAVSyncRowID(const MLItem* row) {
    // The top bit marks a deleted row: id 0x20 becomes 0x80000020. The deletion of a row thus
    // changes its entry even when its date stays the same.
    return MLItem::GetItemID(row) | ((MLItem::GetStatus(row) & 0x10) ? 0x80000000u : 0u);
}

// Hashes only the rows of exactly this date, in listing order; when there are none, the hash's
// start value comes back.
uint32_t DAVSyncEdgeOf(const MLItem* rows, size_t count, uint32_t date) {
    uint32_t edge = 2166136261u;
    for (size_t i = 0; i < count; i++)
        if (DAVChangeDate(&rows[i]) == date) edge = RowMark(edge, rows[i]);
    return edge;
}

// Ties a token to its collection by mixing the item id with both message id halves. ReadSyncToken
// refuses a token whose scope differs, and no collection gives 0.
uint32_t DAVSyncScope(const MLItem* collection) {
    if (!collection) return 0;
    return MLItem::GetItemID(collection) ^ (MLItem::GetMessageID(collection) * 2654435761u) ^
           (MLItem::GetMessageIDHigh(collection) * 40503u);
}

bool ReadSyncToken(const char* token, uint32_t scope, DAVSyncPoint* out) {
    const size_t base = strlen(kDAVSyncTokenBase);
    if (!token || strncmp(token, kDAVSyncTokenBase, base) != 0) return false;
    unsigned s = 0, present = 0, newest = 0, mark = 0, edge = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so 4 means all numbers were read. Without the closing
    // dash used stays 0, and the id loop then fails at the slash after the scope.
    if (sscanf(token + base, "%8x/%u-%u-%8x-%n", &s, &present, &newest, &mark, &used) != 4 || s != scope) return false;
    // Filled in before the rest is checked, so out may be half written when false is returned and
    // must not be used then.
    out->present = present;
    out->newest = newest;
    out->mark = mark;
    out->ids.clear();
    const char* rest = token + base + size_t(used);
    // The rows of the newest date: their change mark, or their item ids (none: an empty collection).
    if (*rest == 'h') {
        int n = 0;
        // Nothing may follow the hash; any further character makes the token invalid.
        if (sscanf(rest + 1, "%8x%n", &edge, &n) != 1 || rest[1 + n] != 0) return false;
        out->edge = edge;
        out->hasIDs = false;
        return true;
    }
    out->hasIDs = true;
    while (*rest) {
        char* end = nullptr;
        const unsigned long id = strtoul(rest, &end, 16);
        // At most eight characters per id keep the value within 32 bits, and the limit on ids is
        // the one the writer keeps to.
        if (end == rest || end - rest > 8 || (*end && *end != '.') || out->ids.size() >= kDAVSyncTokenIDs) return false;
        out->ids.push_back(uint32_t(id));
        rest = *end ? end + 1 : end;
        // A dot must be followed by another id, so "1f." is refused.
        if (*end && !*rest) return false;
    }
    std::sort(out->ids.begin(), out->ids.end());
    return true;
}

std::string MakeSyncToken(CICHTTP& session, const MLItem* item) {
    // Only containers have a sync token; any other item, or none, gives an empty string.
    if (!DAVIsContainer(item)) return std::string();
    std::vector<MLItem> rows;
    if (session.CoreListRows(false, &rows) != 0) rows.clear();
    return MakeSyncTokenOf(rows.data(), rows.size(), DAVSyncScope(item));
}

bool DAVIsCalendar(const MLItem* item) { return item && IsCalendarContainer(item->ObjType, item->SubType); }

bool DAVIsAddressBook(const MLItem* item) {
    return item && IsContainerType(item->ObjType) && (item->SubType == kSubTypeContacts || item->SubType == kSubTypeMailList);
}

bool DAVIsACLCapable(const MLItem* item) {
    return item && (item->ObjType == kObjTypeConference || item->ObjType == kObjTypeMailbox || DAVIsCalendar(item));
}

std::string DAVComplianceClasses(uint32_t features, const MLItem* object) {
    // No DAV feature at all means no classes, which differs from the "1,3" that is the least any
    // enabled feature gives.
    if (!features) return std::string();
    // Class 2 promises locks: only while LOCK is carried out.
    const bool locks = (features & kDAVLocking) && DAVMethodStep(opLock) != nullptr;
    std::string dav = locks ? "1,2,3" : "1,3";
    // A null object stands for no particular resource, so each enabled class is listed; otherwise
    // only those that fit the object. With locking and CalDAV on, LOCK carried out and no object,
    // the result is "1,2,3,calendar-access".
    if ((features & kDAVACL) && (!object || DAVIsACLCapable(object))) dav += ",access-control";
    if ((features & kDAVCalDAV) && (!object || DAVIsCalendar(object))) dav += ",calendar-access";
    if ((features & kDAVCardDAV) && (!object || DAVIsAddressBook(object))) dav += ",addressbook";
    return dav;
}
