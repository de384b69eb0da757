// Preference fields of a request (the user's over the site's over the server's defaults) and the
// list-view settings of the current container: its sort, stored where the caller asks and applied
// to the core-server session's view filter, and the thread rows opened and closed by "Expand" and
// "Collapse".
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "data/row_map.h"
#include "data/schema.h"
#include "data/view_filter.h"
#include "http/http_session.h"
#include "http/prefs_fields.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_object.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

namespace {

// Answers two kinds of request: reading a preference field and changing how the current listing is
// shown. A read tries the user's list first for the field numbers that allow it, then the site
// record, which is held in the session under a host and language key. A sort request is turned
// from signed column numbers into stored form fields and then into a view filter handed to the
// core session. Expanding or collapsing resolves an item's name to an index and passes it to the
// row map of the current object.
tHTTPSitePrefsRecordSource gRecordSource = nullptr;

#define ScriptLog ModuleLogOf<kLogHTTPScript>

// The indexes of a field's values in a list.
std::set<int32_t> IndexesOf(const FieldList* list, int16_t fieldID) {
    std::set<int32_t> out;
    if (!list) return out;
    const int32_t n = GetFieldCount(list);
    // The whole list is walked, so its order does not matter, and the set counts a repeated index
    // once.
    for (int32_t i = 0; i < n; i++)
        if (const FieldValue* v = GetFieldAt(list, i); v && v->fieldID == fieldID) out.insert(v->index);
    return out;
}

// A stored 32-bit field of the form fields: the value at the stream's default index (-1) or at 0.
const FieldValue* StoredField(const FieldList* fields, int16_t fieldID) {
    if (!fields) return nullptr;
    const FieldValue* v = FindFieldValue(fields, fieldID, -1);
    return v ? v : FindFieldValue(fields, fieldID, 0);
}

}  // namespace

// The held record is not dropped here: a new source is first asked when the host or language
// changes.
void HTTPSetSitePrefsRecordSource(tHTTPSitePrefsRecordSource source) { gRecordSource = source; }

// Numbers 5599 to 5999 and 7000 to 7500 skip the user's list; 5598, 6000 and 7501 look there
// first.
bool PrefsFieldUserFirst(int16_t n) { return n < 5599 || (n >= 6000 && n <= 6999) || n > 7500; }

const FieldList* CICHTTP::FindSitePrefs(uint16_t* codePage) {
    std::string key = std::string(requestHost) + "|" + curLanguage;
    // The key holds at least the "|", so an empty sitePrefsKey never matches and the first call
    // loads. Reloading frees the old list, so a value found in it must not be kept across a change
    // of host or language.
    if (key != sitePrefsKey) {
        FreeFieldList(&prefsHold.site);
        prefsHold.siteFound = false;
        sitePrefsCharset = 0;
        if (gRecordSource) prefsHold.siteFound = gRecordSource(requestHost, curLanguage, &prefsHold.site, &sitePrefsCharset);
        // The key is kept even when nothing was found, so a missing record is not asked for again
        // on each field.
        sitePrefsKey = key;
    }
    if (!prefsHold.siteFound) return nullptr;
    if (codePage) *codePage = sitePrefsCharset;
    return &prefsHold.site;
}

// The code page is set as soon as a record exists, even if the field is not in it; without a
// record it is left untouched.
const FieldValue* GetSitePrefsField(CICHTTP& session, int16_t fieldID, int32_t index, uint16_t* codePage) {
    uint16_t cp = 0;
    const FieldList* record = session.FindSitePrefs(&cp);
    if (!record) return nullptr;
    if (codePage) *codePage = cp;
    return FindFieldValue(record, fieldID, index);
}

const FieldValue* CICHTTP::GetPrefsField(int16_t fieldID, int32_t index, uint16_t* codePage) {
    if (PrefsFieldUserFirst(fieldID)) {
        const FieldList* user = CoreUserPrefs();
        if (const FieldValue* v = user ? FindFieldValue(user, fieldID, index) : nullptr) {
            ScriptLog(5, "Found prefs field %ld.%ld in user's preferences", long(fieldID), long(index));
            if (codePage) *codePage = CoreUserPrefsCharset();
            return v;
        }
    }
    const FieldValue* v = ::GetSitePrefsField(*this, fieldID, index, codePage);
    ScriptLog(5, "Prefs Field %ld.%ld = %p", long(fieldID), long(index), static_cast<const void*>(v));
    return v;
}

// Counts distinct indexes over both lists, so a value the user overrides is not counted twice.
int32_t CICHTTP::CountPrefsField(int16_t n) {
    // For 5599 to 5999 the user's list is treated as absent, which leaves the site's count.
    const FieldList* user = (n < 5599 || n > 5999) ? CoreUserPrefs() : nullptr;
    const FieldList* site = FindSitePrefs();
    const std::set<int32_t> u = IndexesOf(user, n), s = IndexesOf(site, n);
    int32_t count = 0;
    if (site && (!user || u.empty())) {
        count = int32_t(s.size());
    } else if (!user || (site && !s.empty())) {
        if (user && site) {
            // Index by index as long as the user has values; the site's beyond the user's last.
            const int32_t last = *u.rbegin();
            std::set<int32_t> both = u;
            for (int32_t i : s)
                if (i <= last) both.insert(i);
            count = int32_t(both.size());
            for (auto it = s.upper_bound(last); it != s.end(); ++it) count++;
        }
    } else {
        count = int32_t(u.size());
    }
    ScriptLog(5, "Prefs Field Count %ld = %ld", long(n), long(count));
    return count;
}

int32_t CICHTTP::CoreExpandCollapseRow(int32_t index, bool collapse, int32_t rowMap) {
    CInetObject* o = GetInetObject(-1);
    if (!o) return 0;
    // Accepts the base field numbers 13000 and 13100 as names for row maps 0 and 1; another number
    // is used as it is, and a negative one gives no map and a result of 0.
    const int32_t number = rowMap == 13000 ? 0 : rowMap == 13100 ? 1 : rowMap;
    CInetRowMap* map = number >= 0 ? o->GetRowMap(number, false) : nullptr;
    if (!map) return 0;
    return collapse ? map->CollapseItem(index) : map->ExpandItem(index);
}

ZPErr CICHTTP::ExpandCollapseItem(const char* path, bool collapse, int32_t viewIndex) {
    int16_t objID = -1, attIdx = -1;
    int32_t index = -1;
    if (!path) return 1081;
    // The item is the path's last element (a trailing "/" aside).
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // "/Sales/Reports/" has become "/Sales/Reports" and gives "Reports". The parts before the last
    // slash are not resolved.
    const size_t slash = text.rfind('/');
    const std::string element = slash == std::string::npos ? text : text.substr(slash + 1);
    if (!ResolvePathObject(element.c_str(), &objID, &index, &attIdx, nullptr, 0, true)) return 1081;
    // The index is a row of the current container, so an item resolved in another object must be
    // refused before the row map sees it.
    if (objID != CoreCurrentObjID() || index < 0) return 1081;
    return CoreExpandCollapseRow(index, collapse, viewIndex) == 1 ? 0 : 1081;
}

// Columns come in one-based with the sign as direction, 0 meaning none given. Without a kind pair,
// form fields or schema nothing is read or stored, and the view is set unsorted. The result is
// that of setting the view filter; a failed store on the server does not change it.
ZPErr CICHTTP::SetListSortOrder(int32_t primary, int32_t secondary, uint32_t flags, const uint8_t* kindPair,
                                int32_t baseField, int32_t viewIndex, ViewFilter* view) {
    FieldList* fields = CoreFormFields();
    CSchema* schema = CoreObjectSchema();
    // The view filter: sorted by (newPrimary, newSecondary), or unsorted in the chosen mode.
    bool sorted = false;
    int32_t newPrimary = -1, newSecondary = -1;
    bool secondaryDescending = false, unsortedMode = false, unsortedAscending = true;

    if (kindPair && fields && schema) {
        // Three zeros stand for no request of its own: the sort held in paneSort is used again.
        if (primary == 0 && secondary == 0 && flags == 0) {
            primary = paneSort[0];
            secondary = paneSort[1];
            flags = uint32_t(paneSort[2]);
        }
        if (viewIndex == -1) viewIndex = baseField == 13100 ? 1 : 0;
        uint32_t mode = flags & kSortStoreMask;
        // Without this right the sort is kept in the form-field list instead of being sent to the
        // server.
        if (mode == kSortStoreServer && !(CoreObjectRights() & 0x40)) mode = kSortStoreHere;

        // What is stored: the columns (the defaults none) and the secondary's direction.
        const int16_t fPrimary = int16_t(baseField + kSortFieldPrimary);
        const int16_t fSecondary = int16_t(baseField + kSortFieldSecondary);
        const int16_t fFlags = int16_t(baseField + kSortFieldFlags);
        const FieldValue* vPrimary = StoredField(fields, fPrimary);
        const FieldValue* vSecondary = StoredField(fields, fSecondary);
        const FieldValue* vFlags = StoredField(fields, fFlags);
        int32_t curPrimary = -1, curSecondary = -1;
        if (vPrimary) {
            // A stored primary of 0x7FFFFFFF means no column and is -1 in this method; the
            // secondary is stored as -1 directly. The primary is turned back before it is stored.
            curPrimary = GetFieldValueNumber(vPrimary, false);
            if (curPrimary == 0x7FFFFFFF) curPrimary = -1;
        }
        if (vSecondary) curSecondary = GetFieldValueNumber(vSecondary, false);
        const int32_t storedFlags = vFlags ? GetFieldValueNumber(vFlags, false) : 0;
        const bool curSecondaryDescending = (storedFlags & 0x2) != 0;

        // The clearing flags are tested in this order and win over any columns given. In all three
        // cases both columns stay -1, so the stored sort is cleared too.
        if (flags & kSortClear) {
            newPrimary = newSecondary = -1;
        } else if (flags & kSortClearUnsorted) {
            unsortedMode = true;
            unsortedAscending = false;
        } else if (flags & kSortClearUnsortedAscending) {
            unsortedMode = true;
            unsortedAscending = true;
        } else {
            if (secondary < 0) {
                // -3 becomes column 2 with the direction in a separate flag, unlike the primary,
                // which carries it in its top bit.
                newSecondary = -secondary - 1;
                secondaryDescending = true;
            } else if (secondary > 0) {
                newSecondary = secondary - 1;
            }
            if (primary < 0) {
                // -5 becomes 0x80000004: column 4, descending. The negation is done in 64 bits so
                // that the smallest 32-bit number cannot overflow.
                newPrimary = int32_t(uint32_t(-(int64_t(primary)) - 1) | 0x80000000u);
            } else if (primary > 0) {
                newPrimary = primary - 1;
            } else {
                // With no primary the current sort is kept whole, and a secondary given alone is
                // dropped.
                newPrimary = curPrimary;
                newSecondary = curSecondary;
                secondaryDescending = curSecondaryDescending;
            }
            // A column past the built-in ones must be one the listing's schema can give;
            // otherwise the sort stays on the current column.
            auto known = [&](int32_t column) {
                // -1 is set apart before masking; otherwise it would turn into 0x7FFFFFFF and be
                // refused as too large. The limit of 0x7FFF below keeps the cast to 16 bits from
                // changing the number.
                const int32_t c = column == -1 ? -1 : (column & 0x7FFFFFFF);
                if (c <= 31) return true;
                return c <= 0x7FFF && schema->CreateColumn(int16_t(c), kindPair[0], kindPair[1], nullptr) == 0;
            };
            if (!known(newPrimary)) newPrimary = curPrimary;
            if (!known(newSecondary)) {
                newSecondary = curSecondary;
                secondaryDescending = curSecondaryDescending;
            }
            sorted = newPrimary != -1 || newSecondary != -1;
        }

        // Kept where asked: here in the form-field list, or on the core server.
        bool changedOnServer = false;
        auto store = [&](int16_t fieldID, const FieldValue* old, int32_t value) {
            if (mode == kSortStoreNowhere) return;
            // An unchanged value is not written, which spares a server call.
            if (old && GetFieldValueNumber(old, false) == value) return;
            if (mode == kSortStoreServer) {
                // The server gets the number with its high byte first: 0x80000004 goes out as 80
                // 00 00 04. The old value's index is reused so that the same entry is replaced.
                uint8_t be[4] = {uint8_t(uint32_t(value) >> 24), uint8_t(uint32_t(value) >> 16),
                                 uint8_t(uint32_t(value) >> 8), uint8_t(value)};
                if (CoreSetFormField(-1, fieldID, old ? old->index : 0, 14, be, 4) == 0) changedOnServer = true;
            } else {
                FieldValue v{};
                ClearFieldValue(&v);
                SetFieldValueLong(&v, value, fieldID, old ? old->index : 0);
                PlaceFieldValue(fields, &v);
                ClearFieldValue(&v);
            }
        };
        const int32_t storedPrimary = newPrimary == -1 ? 0x7FFFFFFF : newPrimary;
        if (!vPrimary || GetFieldValueNumber(vPrimary, false) != storedPrimary) store(fPrimary, vPrimary, storedPrimary);
        // The stored values may have moved in the list: look the others up again.
        vSecondary = StoredField(fields, fSecondary);
        if (!vSecondary || GetFieldValueNumber(vSecondary, false) != newSecondary) store(fSecondary, vSecondary, newSecondary);
        if (viewIndex < 2 && mode != kSortStoreNowhere && curSecondaryDescending != secondaryDescending) {
            vFlags = StoredField(fields, fFlags);
            // Flips the direction bit alone and keeps the other stored flags: 5 becomes 7.
            store(fFlags, vFlags, storedFlags ^ 0x2);
        }
        // One update follows all the stores, and none when no server write succeeded.
        if (changedOnServer) (void)CoreUpdateWInfo();
        HTTPLog(5, "SetListSortOrder: primary %d secondary %d%s mode %u view %d", int(newPrimary), int(newSecondary),
                secondaryDescending ? " descending" : "", unsigned(mode), int(viewIndex));
    }

    ViewFilter own;
    // Bits are only added to a caller's filter, so flags it already holds remain set.
    ViewFilter& filter = view ? *view : own;
    if (sorted) {
        filter.ShowFlags |= ViewFilter::kRowMapView;
        // The top bit is direction, not part of the column: 0x80000004 gives column 4 without
        // kAscending.
        filter.SortColumn = newPrimary & 0x7FFFFFFF;
        if (!(uint32_t(newPrimary) & 0x80000000u)) filter.ShowFlags |= ViewFilter::kAscending;
        filter.GroupColumn = newSecondary;
        if (secondaryDescending) filter.ShowFlags |= ViewFilter::kCollapsed;
    } else {
        filter.SortColumn = 0;
        if (unsortedMode) filter.ShowFlags |= ViewFilter::kOwnerBit;
        // A plain clear reaches this with the initial values: ascending, without kOwnerBit.
        if (unsortedAscending) filter.ShowFlags |= ViewFilter::kAscending;
        filter.GroupColumn = -1;
    }
    filter.ShowFlags |= ViewFilter::kRowMapNumber;
    filter.ViewKindParam = viewIndex;
    // savedRow is reset just for views 0 and 1; the test also keeps other view numbers from
    // indexing it.
    if (viewIndex == 0 || viewIndex == 1) savedRow[viewIndex] = -1;
    if (kindPair && CoreObjectType() == 2 && kindPair[1] == '*') {
        filter.ShowFlags |= ViewFilter::kDeleted;
        listShowsDeleted = 1;
    }
    return CoreSetViewFilter(&filter, viewIndex);
}
