// Object information in array variables, the walk of an opened object's listing, and the OPEN
// actions OPEN-DOCUMENT, OPEN-MESSAGE and OPEN-CONTAINER.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_logon.h"
#include "http/tags/tag_run.h"
#include "object_walk.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

constexpr size_t kInfoTextMax = 255;
constexpr uint16_t kStatusUnread = 0x0080, kStatusUnapproved = 0x0002, kStatusAutoOpen = 0x8000,
                   kStatusProtected = 0x0004, kStatusDeleted = 0x0010;

// The item's date as "YYYY-MM-DDTHH:MM:SS+HH:MM" in the user's zone.
std::string InfoDate(CICHTTP& s, uint32_t date) {
    char text[kInfoTextMax + 1] = {};
    size_t n = HTTPStrFTime(s, text, sizeof text, "%Y-%m-%dT%H:%M:%S%Z", date,
                            uint32_t(s.GetSysProfileNumber(7007)));
    // The offset arrives without a colon: "2024-05-01T10:00:00+0200" becomes
    // "2024-05-01T10:00:00+02:00". An empty result is too short for the insertion and stays empty.
    std::string out(text, n);
    if (out.size() >= 2) out.insert(out.size() - 2, ":");
    return out;
}

// The elements of one array: the array found (or made) once, its elements set one by one.
class InfoWriter {
  public:
    InfoWriter(CICHTTP& s, const char* name, const char* index) : s(s) {
        // The array's name as the table joins it: "name:index", each without a leading "$".
        if (*name == '$') name++;
        if (index && *index == '$') index++;
        // "$item" with index "3" gives "item:3"; without an index the name stands alone, as for
        // "curObject". A longer name is cut to the size of the buffer.
        if (index) snprintf(joined, sizeof joined, "%s:%s", name, index);
        else snprintf(joined, sizeof joined, "%s", name);
    }
    // The first call goes through the table by name, which makes the array, and then keeps a
    // pointer to it; later calls skip the search. The array must therefore not be removed while
    // the writer is in use. If the lookup finds nothing, the next call goes through the table
    // again.
    void Set(const char* key, const std::string& value) {
        if (!array) {
            s.arrayVars.SetArrayVar(joined, key, value.c_str());
            array = s.arrayVars.FindArray(joined);
        } else {
            array->SetElement(key, value.c_str());
        }
    }
    void Flag(const char* key, bool on) { Set(key, on ? "true" : "false"); }

  private:
    CICHTTP& s;
    char joined[CHTTPArrayVarTable::kMaxArrayName + 1];
    CHTTPArrayVarTableItem* array = nullptr;
};

}  // namespace

// Reads a text field of an item as at most max bytes. The present flag tells a missing field from
// an empty one, as both return an empty string; it may be null when the caller does not care.
std::string ItemFieldText(const MLItem* item, uint16_t id, size_t max, bool* present) {
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* v = MLItem::GetFieldValue(item, id, &kind, &length);
    if (present) *present = v != nullptr;
    std::string text;
    if (v && length) {
        // A value may carry its own length in the first byte. With a length of 6 and a first byte
        // of 5, the five bytes after it are the text. Otherwise the text starts at the first byte
        // and ends at a zero byte or at the length, whichever comes first.
        if (v[0] == length - 1) text.assign(reinterpret_cast<const char*>(v + 1), length - 1);
        else text.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
    }
    std::string out(max + 1, '\0');
    out.resize(TagCopyCut(out.data(), out.size(), text.data(), text.size(), "item field"));
    return out;
}

// Fills the array "name" or "name:index" from one item. With no name or no item nothing is
// written, so callers can pass the result of CoreObjectItem unchecked.
void SetObjectInfo(CICHTTP& s, const char* name, const char* index, const char* url, const MLItem* item) {
    if (!name || !*name || !item) return;
    InfoWriter w(s, name, index);
    w.Set("url", url ? url : "");
    if (const char* type = GetMLItemData(s, item, 0, nullptr); type && *type) {
        std::string lower(type, strnlen(type, kInfoTextMax));
        // Only A to Z are changed, so the result does not depend on the locale and bytes above
        // ASCII are kept.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        w.Set("type", lower);
    }
    if (const char* subtype = GetMLItemData(s, item, 1, nullptr)) w.Set("subtype", subtype);
    bool hasName = false;
    std::string itemName = ItemFieldText(item, 8010, kInfoTextMax, &hasName);
    // Field 8010 comes first, then the name in the item, then "Desktop". A field that is present
    // but empty still counts as a name, so it stays empty unless the object is of the desktop
    // type.
    if (!hasName && item->name[0]) {
        hasName = true;
        itemName = MLItemNameText(item).substr(0, kInfoTextMax);
    }
    if (!hasName || (itemName.empty() && item->ObjType == kObjTypeDesktop)) itemName = "Desktop";
    w.Set("name", itemName);
    std::string subject = ItemFieldText(item, 9, kInfoTextMax, nullptr);
    if (!subject.empty()) w.Set("subject", subject);
    // The date is the four bytes at offset 2 of the type block, high byte first. The one value
    // serves both elements below.
    const std::string date = InfoDate(s, ZPGetBE32(item->typeBlock + 2));
    w.Set("lastModified", date);
    w.Set("created", date);
    const char* expiry = GetMLItemData(s, item, 16, "%Y-%m-%dT%H:%M:%S%Z");
    // No expiry data and the text "0" both mean that the item does not expire.
    w.Set("expiryPeriod", !expiry || strcmp(expiry, "0") == 0 ? std::string("never") : std::string(expiry));
    const uint16_t status = MLItem::GetStatus(item);
    w.Flag("status.unread", status & kStatusUnread);
    w.Flag("status.unapproved", status & kStatusUnapproved);
    w.Flag("status.autoopen", status & kStatusAutoOpen);
    w.Flag("status.protected", status & kStatusProtected);
    w.Flag("status.readonly", false);
    w.Flag("status.invisible", false);
    // The positions are 16-bit and signed, so stored bytes FF FF come out as "-1", not "65535".
    w.Set("iconPosH", std::to_string(int16_t(ZPGetBE16(item->typeBlock + 10))));
    w.Set("iconPosV", std::to_string(int16_t(ZPGetBE16(item->typeBlock + 8))));
    w.Set("icon", std::to_string(int16_t(item->icon)));
    w.Set("mgidHi", std::to_string(MLItem::GetMessageIDHigh(item)));
    w.Set("mgidLo", std::to_string(MLItem::GetMessageID(item)));
    w.Set("threadIdHi", std::to_string(MLItem::GetThreadIDHigh(item)));
    w.Set("threadIdLo", std::to_string(MLItem::GetThreadID(item)));
}

// Hands the entries of the current object's listing to take, one by one, while keeping the
// connection going. The result is 0 at the end of the listing and also when the session is no
// longer logged in, kWalkFailed when an entry cannot be read, or else the error of the idle step.
// A null who turns off the logging.
ZPErr WalkListing(CICHTTP& s, const char* who, const std::function<void(MLItem*)>& take) {
    bool first = true, waiting = false;
    int32_t taken = 0, backoff = 0;
    while (s.CoreLoggedIn()) {
        // One idle step a pass; while the listing is still coming, a wait that ends when the
        // core server's connection has input instead of a turn of the processor.
        if (ZPErr r = waiting ? s.CoreBackoff(&backoff) : s.CoreYield()) return r;
        InetEvent e = s.CoreEvent();
        // Another event gets a further idle step before the listing is asked again.
        if (e.code != 12 && e.code != kInetNoEvent) continue;
        for (;;) {
            if (who && s.logLevel >= 5) HTTPLog(5, "%s: result=%ld, event=%ld", who, long(e.result), long(e.code));
            MLItem* item = nullptr;
            const int32_t answer = s.CoreListEntry(first, false, &item);
            // Answer 2 means that the next entry has not come yet. It selects the backoff wait for
            // the next pass instead of the plain yield.
            waiting = answer == 2;
            if (waiting) {
                if (who && s.logLevel >= 5) HTTPLog(5, "%s: ItemAvail=iaNotReady", who);
                break;
            }
            // An answer other than "not ready" ends the waiting, so the next wait starts its
            // backoff anew.
            backoff = 0;
            if (answer == 3) return 0;
            // A listing that cannot be read (no object, a failed wait) is not asked again and again.
            if (answer != 0 || !item) return kWalkFailed;
            // Cleared only once an entry has been received, so a listing that was not ready at the
            // start is asked for its first entry again.
            first = false;
            take(item);
            // The first hundred and one entries in one pass, then one a pass.
            if (taken++ >= 100) break;
        }
    }
    return 0;
}

namespace {

constexpr size_t kItemPathMax = 4095;
constexpr size_t kContainerPathMax = 255;

// OPEN-DOCUMENT and OPEN-MESSAGE: the object at the path, of the kinds asked for.
ZPErr OpenItem(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, bool messages, const char* who) {
    // Not the connection's scratch buffer: the argument reader expands into it.
    std::string path(kItemPathMax + 1, '\0');
    if (ZPErr r = TagActionLogonOpen(s, record, cursor, path.data(), path.size(), false)) return r;
    const std::string url = path.c_str();
    const uint16_t type = s.CoreObjectType();
    // An object of the wrong kind is closed here and answered with -1. Past this check it stays
    // the current object, for the caller to use and close.
    if (messages ? !IsMessageType(type) : !IsDocumentType(type)) {
        s.CoreCloseObject(-1);
        return -1;
    }
    // The entries are only logged. The walk's result is kept and returned after the object
    // information has been set, whatever it was.
    ZPErr r = WalkListing(s, who, [&](MLItem* item) {
        if (s.logLevel >= 5) {
            const std::string name = MLItemNameText(item);
            HTTPLog(5, "%s: name=%.*s, objtype=%ld", who, int(name.size()), name.c_str(), long(item->ObjType));
        }
    });
    SetObjectInfo(s, "curObject", nullptr, url.c_str(), s.CoreObjectItem());
    return r;
}

}  // namespace

ZPErr OpenDocument(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    return OpenItem(s, record, cursor, false, "OpenDocument");
}

ZPErr OpenMessage(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    return OpenItem(s, record, cursor, true, "OpenMessage");
}

void SetActionViewFilter(CICHTTP& s, bool search) {
    // The reset comes first, so nothing of an earlier filter remains. For a search the kind mask
    // is left as the reset made it; otherwise the bits add up to 0x7C.
    s.fViewFilter.Reset();
    s.fViewFilter.ShowFlags |= ViewFilter::kKinds | ViewFilter::kAscending;
    // Conferences and mailboxes, other containers, mail, documents and files.
    if (!search) s.fViewFilter.KindMask = 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040;
}

// Sorts one listing entry into the arrays "container:N" and "item:N" and keeps the counts. The
// same counts object must serve the whole walk, since the array indexes are taken from it.
void RecordEntry(CICHTTP& s, const char* who, MLItem* item, int urlForm, EntryCounts* counts) {
    if (s.logLevel >= 5) {
        // This address is made for the log alone, in form 1. The one stored in the array is made
        // further down in the form the caller asked for.
        char url[kTagURLSize];
        MakeObjectURL(s, item, 1, false, url, sizeof url);
        const std::string name = MLItemNameText(item);
        HTTPLog(5, "%s: name=%.*s, objtype=%ld, Index=%d, ObjID=%d, URI=%s", who, int(name.size()), name.c_str(),
                long(item->ObjType), int(item->Index), int(item->ObjID), LogEscapeText(url).c_str());
    }
    const uint16_t status = MLItem::GetStatus(item);
    // A deleted entry is counted but gets no array and uses up no index, so the numbering has no
    // gaps.
    if (status & kStatusDeleted) {
        counts->deleted++;
        if (s.logLevel >= 5) HTTPLog(5, "%s: deleted item", who);
        return;
    }
    char index[16];
    const char* array = nullptr;
    if (IsContainerType(item->ObjType)) {
        // The index is the count before the increment, and the two kinds are numbered apart: a
        // folder, a document and a folder become container:0, item:0 and container:1.
        snprintf(index, sizeof index, "%u", counts->containers++);
        array = "container";
        if (s.logLevel >= 5) HTTPLog(5, "%s: nContainers=%u", who, counts->containers);
    } else if (IsMessageType(item->ObjType) || IsDocumentType(item->ObjType) || IsFileType(item->ObjType)) {
        snprintf(index, sizeof index, "%u", counts->items++);
        array = "item";
        if (s.logLevel >= 5) HTTPLog(5, "%s: nItems=%u", who, counts->items);
        // Chats are left out of the unread count, though their own "status.unread" element is
        // still set from the same bit.
        if (counts->countUnread && (status & kStatusUnread) && item->ObjType != kObjTypeChat) {
            counts->unread++;
            if (s.logLevel >= 5) HTTPLog(5, "%s: nUnreadItems=%u", who, counts->unread);
        }
    } else {
        return;
    }
    char url[kTagURLSize];
    MakeObjectURL(s, item, urlForm, false, url, sizeof url);
    if (s.logLevel >= 5)
        HTTPLog(5, "%s: name=%s, index=%s, url=%s", who, array, index, LogEscapeText(url).c_str());
    SetObjectInfo(s, array, index, url, item);
}

ZPErr OpenContainer(CICHTTP& s, const TemplateRecord& record, int32_t* cursor, bool search, bool report) {
    // Set before the object is opened, so that the filter is in place by the time its listing is
    // read.
    SetActionViewFilter(s, search);
    char path[kContainerPathMax + 1] = {};
    if (ZPErr r = TagActionLogonOpen(s, record, cursor, path, sizeof path, report)) return r;
    if (!IsContainerType(s.CoreObjectType())) {
        s.CoreCloseObject(-1);
        return -1;
    }
    size_t n = strlen(s.fullHTTPPath);
    // An empty path becomes "/" and "/a" becomes "/a/". The test for 0 must come first, as it
    // keeps n - 1 from wrapping round. A path with no room for the slash and its terminator, or of
    // 1023 characters or more, is left as it is.
    if (n == 0 || (s.fullHTTPPath[n - 1] != '/' && n + 1 < sizeof s.fullHTTPPath && n < 1023)) {
        s.fullHTTPPath[n] = '/';
        s.fullHTTPPath[n + 1] = 0;
    }
    EntryCounts counts;
    counts.countUnread = true;
    ZPErr r = WalkListing(s, "OpenContainer", [&](MLItem* item) { RecordEntry(s, "OpenContainer", item, 3, &counts); });
    SetObjectInfo(s, "curObject", nullptr, path, s.CoreObjectItem());
    // Set after the walk, when the counts are final. Two folders, three documents and a deleted
    // entry give itemCount 3, deletedItemCount 1 and subContainerCount 2. After a walk that failed
    // they cover the entries seen until then.
    s.arrayVars.SetArrayVar("curObject", "itemCount", std::to_string(counts.items).c_str());
    s.arrayVars.SetArrayVar("curObject", "deletedItemCount", std::to_string(counts.deleted).c_str());
    s.arrayVars.SetArrayVar("curObject", "subContainerCount", std::to_string(counts.containers).c_str());
    return r;
}
