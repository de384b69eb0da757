// The list-view URL arguments of a request: which panes a listing shows, their rows, order and
// filter mode, and the kinds a typed listing shows, taken into the session's list-view state.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "http/http_session.h"
#include "http/list_view.h"
#include "http/request_utils.h"
#include "zp/zp_log.h"

namespace {

enum class Mode { kKeep, kUpper, kLower, kAll, kBoth, kExplore, kContainers, kLeaves };

// A pane key: the list kind it selects, the kinds it adds and the labels of its log lines
// (label: "Upper" gives "Upper pane Start=..."; failure: "upper" gives "Unable to decode upper pane
// paging argument ...", none for a key whose failure is not logged).
struct PaneKey {
    const char* name;
    Mode mode;
    uint16_t kinds, kinds2;
    const char* label;
    const char* failure;
};
constexpr PaneKey kPaneKeys[] = {
    {"folders", Mode::kUpper, 0, 0, "Upper", "upper"},
    {"upper", Mode::kUpper, 0, 0, "Upper", "upper"},
    {"items", Mode::kLower, 0, 0, "Lower", "lower"},
    {"lower", Mode::kLower, 0, 0, "Lower", "lower"},
    {"all", Mode::kAll, 0, 0, "All items listing, lower", "all items listing, lower"},
    {"both", Mode::kBoth, 0, 0, "Combined (upper)", "combined"},
    {"explore", Mode::kExplore, 0, 0, nullptr, nullptr},
    {"tree", Mode::kExplore, 0, 0, nullptr, nullptr},
    {"containers", Mode::kContainers, 0x000C, 0, "Container", nullptr},
    {"leaves", Mode::kLeaves, 0x00F0, 0, "Leaf", "leaf"},
    {"conferences", Mode::kContainers, 0x0004, 0, "Conference", "conference"},
    {"folder", Mode::kContainers, 0x0008, 0, "Folder", "folder"},
    {"mail", Mode::kLeaves, 0x0010, 0, "Mail", "mail"},
    {"documents", Mode::kLeaves, 0x0020, 0, "Document", "document"},
    {"files", Mode::kLeaves, 0x0040, 0, "File", "file"},
    {"others", Mode::kLeaves, 0x0080, 0, "Other items", "other items"},
    {"calendars", Mode::kContainers, 0x0100, 0, "Calendar", "calendar"},
    {"contactDBs", Mode::kContainers, 0x0200, 0, "ContactDB", "contactDB"},
    {"watches", Mode::kContainers, 0x0800, 0, "Watches", nullptr},
    {"chats", Mode::kKeep, 0, 0x08, "Chats", nullptr},
    {"quillmere-im", Mode::kContainers, 0, 0x08, "IM", "IM"},
    {"thethrum", Mode::kContainers, 0, 0x10, "Activity stream", nullptr},
    {"workflowinboxes", Mode::kContainers, 0x2000, 0, "Workflow Inboxes", "workflowinboxes"},
    {"people", Mode::kContainers, 0x1000, 0, "People", nullptr},
    {"communities", Mode::kContainers, 0x0400, 0, "Communities", nullptr},
    {"filestorage", Mode::kContainers, 0x4000, 0, "FileStorageFolders", "FileStorageFolders"},
    {"typedfolders", Mode::kContainers, 0, 0x01, "Typed folders", "typed folders"},
    {"regularfolders", Mode::kContainers, 0x8000, 0, "Regular folders", "regular folders"},
    {"typedconferences", Mode::kContainers, 0, 0x04, "Typed conferences", "typed conferences"},
    {"regularconferences", Mode::kContainers, 0, 0x02, "Regular conferences", "regular conferences"},
    {"quillmere", Mode::kContainers, 0x1C00, 0x18, "Community", "community"},
};

// The list kind after a pane key, from the kind before it.
int32_t NextKind(Mode mode, int32_t kind) {
    switch (mode) {
        case Mode::kKeep: return kind;
        case Mode::kUpper: return kind == 5 ? 1 : 4;
        case Mode::kLower: return kind == 4 ? 1 : 5;
        case Mode::kAll: return 1;
        case Mode::kBoth: return 6;
        case Mode::kExplore: return 3;
        case Mode::kContainers: return 17;
        case Mode::kLeaves: return kind == 17 ? 17 : 18;
    }
    return kind;
}

// The pane a key's paging goes to: the lower one for the item keys.
bool LowerPaneOf(Mode mode) { return mode == Mode::kLower || mode == Mode::kAll || mode == Mode::kLeaves; }

// Item kinds only in the first word of a type filter: none of the container kinds, some item kind.
bool ItemKindsOnly(uint16_t kinds) { return !(kinds & 0x3F0D) && (kinds & 0x00F2); }

// The most bytes of a template set or plug-in name a request may give.
constexpr size_t kTemplateSetMax = 78;

int32_t Decimal(const char* text) { return int32_t(strtol(text ? text : "", nullptr, 10)); }

// A name that is itself a paging text: a digit, or "GR" and a digit, with a "-" in it; or an item form.
bool IsPagingName(const char* name) {
    if (strncasecmp(name, "PTI_", 4) == 0 || strncasecmp(name, "PFI_", 4) == 0) return true;
    const bool digit = isdigit(static_cast<unsigned char>(name[0])) ||
                       (strncmp(name, "GR", 2) == 0 && isdigit(static_cast<unsigned char>(name[2])));
    return digit && strchr(name, '-');
}

// The rest of name after one of two prefixes (any case), or null.
const char* AfterEither(const char* name, const char* a, const char* b) {
    if (strncasecmp(name, a, strlen(a)) == 0) return name + strlen(a);
    if (strncasecmp(name, b, strlen(b)) == 0) return name + strlen(b);
    return nullptr;
}

bool DecodeInto(HTTPPaneState& p, const char* text) {
    return DecodePagingArgument(text, &p.start, &p.end, &p.max, p.item, sizeof p.item, &p.flags);
}

// The hexadecimal number after "tfilter:", its bits above the 32nd dropped.
uint32_t TypeFilterBits(const char* text) {
    uint32_t bits = 0;
    for (; isxdigit(static_cast<unsigned char>(*text)); text++) {
        const int c = tolower(static_cast<unsigned char>(*text));
        bits = bits << 4 | uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return bits;
}

// The four filter texts of a pane, in the order the defaults are resolved.
enum FilterKind { kColumn, kColumnGroup, kAuthor, kAuthorGroup };
std::string& FilterOf(HTTPPaneState& p, int kind) {
    switch (kind) {
        case kColumn: return p.columnFilter;
        case kColumnGroup: return p.columnGroupFilter;
        case kAuthor: return p.authorFilter;
        default: return p.authorGroupFilter;
    }
}
const char* const kFilterLabels[] = {"column filter", "column group filter", "author filter", "author group filter"};

// The keys of a filter text: the lower pane's, the upper pane's and the default one.
struct FilterKey {
    const char* lower[2];
    const char* upper[2];
    const char* unqualified;
};
const FilterKey kFilterKeys[] = {
    {{"IColFilter", "ColFilter1"}, {"FColFilter", "ColFilter0"}, "ColFilter"},
    {{"IColGFilter", "ColGFilter1"}, {"FColGFilter", "ColGFilter0"}, "ColGFilter"},
    {{"IAuthorFilter", "AuthorFilter1"}, {"FAuthorFilter", "AuthorFilter0"}, "AuthorFilter"},
    {{"IAuthorGFilter", "AuthorGFilter1"}, {"FAuthorGFilter", "AuthorGFilter0"}, "AuthorGFilter"},
};

bool IsEither(const char* name, const char* const pair[2]) {
    return strcasecmp(name, pair[0]) == 0 || strcasecmp(name, pair[1]) == 0;
}

}  // namespace

// What the walk over the arguments leaves to be resolved once every argument is read: the
// unqualified paging text, sort, filter mode and filter texts.
struct CICHTTP::PaneDefaults {
    std::optional<std::string> paging, sortRest, sortValue, filterMode;
    bool sortPending = false;
    std::optional<std::string> filters[4];
};

bool CICHTTP::PaneKeyArgument(const char* name, const char* value) {
    const PaneKey* key = nullptr;
    for (const PaneKey& k : kPaneKeys)
        if (strcasecmp(name, k.name) == 0) key = &k;
    if (key && key->mode == Mode::kExplore && !isUserLogin) key = nullptr;
    if (!key) return false;
    listKind = NextKind(key->mode, listKind);
    listCategories[0] |= key->kinds;
    listCategories[1] |= key->kinds2;
    if (key->mode == Mode::kExplore) {
        HTTPLog(6, "Explore view");
        return true;
    }
    const bool lower = LowerPaneOf(key->mode);
    const HTTPPaneState& p = Pane(lower);
    if (DecodeInto(Pane(lower), value))
        HTTPLog(6, "%s pane Start=%d, End=%d, Max=%d, Item=\"%s\", Flags=0x%04x", key->label, p.start, p.end, p.max,
                LogEscapeText(p.item).c_str(), p.flags);
    else if (key->mode == Mode::kBoth)
        HTTPLog(2, "Unable to decode combined paging argument \"%s\"", LogEscapeText(value ? value : "").c_str());
    else if (key->failure)
        HTTPLog(2, "Unable to decode %s pane paging argument \"%s\"", key->failure, LogEscapeText(value ? value : "").c_str());
    return true;
}

void CICHTTP::TypeFilterArgument(const char* rest, const char* value) {
    const uint32_t bits = TypeFilterBits(rest);
    listCategories[0] = uint16_t(bits & 0xFFFF);
    listCategories[1] = uint16_t((bits >> 16) & 0x1F);
    const bool lower = ItemKindsOnly(listCategories[0]);
    listKind = lower ? 18 : 17;
    const HTTPPaneState& p = Pane(lower);
    if (DecodeInto(Pane(lower), value))
        HTTPLog(6, "Type filter %x, %s pane Start=%d, End=%d, Max=%d, Item=\"%s\", Flags=0x%04x", unsigned(bits),
                lower ? "lower" : "upper", p.start, p.end, p.max, LogEscapeText(p.item).c_str(), p.flags);
    else
        HTTPLog(2, "Unable to decode type filter %x (%s) pane paging argument \"%s\"", unsigned(bits),
                lower ? "lower" : "upper", LogEscapeText(value ? value : "").c_str());
}

// The page's form and calendar date ("formid", "date"), which the pages and the links they build
// carry; false when the name is neither.
bool CICHTTP::OverrideArgument(const char* name, const char* value) {
    if (strcasecmp(name, "formid") == 0) {
        if (value) {
            formID = Decimal(value);
            HTTPLog(6, "Override formid %d", int(formID));
        }
        return true;
    }
    const bool plugin = strcasecmp(name, "plugin") == 0;
    if (plugin || strcasecmp(name, "templates") == 0) {
        // A template set or a plug-in is a name of the site's: a value that would step out of
        // its folder ("|", "/", "..") is refused and leaves none in force.
        char* field = plugin ? settings.plugin : templateSet;
        const size_t size = plugin ? sizeof settings.plugin : sizeof templateSet;
        field[0] = 0;
        if (!value || !*value) return true;
        // A name longer than its room is refused whole: cut, it could name another set.
        std::string taken(value, strnlen(value, kTemplateSetMax + 1));
        if (!HTTPIsPlainName(taken.c_str(), kTemplateSetMax)) {
            HTTPLog(2, "Rejected %s argument \"%s\": not a plain name", plugin ? "plugin" : "template override",
                    LogEscapeText(taken).c_str());
            return true;
        }
        snprintf(field, size, "%s", taken.c_str());
        if (plugin) HTTPLog(6, "Plugin \"%s\" engaged", LogEscapeText(field).c_str());
        else HTTPLog(6, "Template override \"%s\" engaged", LogEscapeText(field).c_str());
        return true;
    }
    if (strcasecmp(name, "defaultcalview") == 0) {
        if (value) {
            settings.calView = calViewArgument = Decimal(value);
            HTTPLog(6, "Override default calendar view %d", int(settings.calView));
        }
        return true;
    }
    const bool time = strcasecmp(name, "time") == 0;
    if (!time && strcasecmp(name, "date") != 0) return false;
    const char* what = time ? "time" : "date";
    const size_t length = time ? 4 : 8;
    std::string& field = time ? pageTime : pageDate;
    if (!value || strlen(value) != length) {
        HTTPLog(2, "Rejected malformed calendar %s argument \"%s\"", what, LogEscapeText(value ? value : "").c_str());
        return true;
    }
    // Kept while they are digits; one that is not clears the field.
    field.clear();
    for (const char* p = value; *p; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) {
            field.clear();
            break;
        }
        field += *p;
    }
    HTTPLog(6, "Calendar %s argument \"%s\"", what, field.c_str());
    return true;
}

// The sort and filter-mode keys of a logged-in session; false when the name is none of them.
bool CICHTTP::SortAndModeArgument(const char* name, const char* value, PaneDefaults* d) {
    if (const char* rest = AfterEither(name, "FTable", "Table0")) {
        DecodeSortArgument(rest, value, &upperPane.sort, &upperPane.group, &upperPane.sortFlags);
        HTTPLog(6, "Upper pane: Sort=%ld, Group = %ld, Save = %d", long(upperPane.sort), long(upperPane.group),
                int(upperPane.sortFlags));
        return true;
    }
    if (const char* rest = AfterEither(name, "ITable", "Table1")) {
        DecodeSortArgument(rest, value, &lowerPane.sort, &lowerPane.group, &lowerPane.sortFlags);
        HTTPLog(6, "Lower Pane: Sort=%ld, Group = %ld, Save = %d", long(lowerPane.sort), long(lowerPane.group),
                int(lowerPane.sortFlags));
        return true;
    }
    const bool lowerFilter = AfterEither(name, "IFilter", "Filter1") != nullptr;
    if (lowerFilter || AfterEither(name, "FFilter", "Filter0")) {
        HTTPPaneState& p = Pane(lowerFilter);
        p.filterMode = value ? Decimal(value) : 0;
        if (value) HTTPLog(6, "%s pane filter mode %d", lowerFilter ? "Lower" : "Upper", int(p.filterMode));
        else HTTPLog(6, "%s pane filter mode disabled", lowerFilter ? "Lower" : "Upper");
        return true;
    }
    if (strncasecmp(name, "Filter", 6) == 0) {
        if (value) d->filterMode = value;
        else d->filterMode.reset();
        return true;
    }
    return false;
}

// A filter text key: the lower or the upper pane's text, or the pending default; false when the
// name is none of them or it has no value.
bool CICHTTP::FilterTextArgument(const char* name, const char* value, PaneDefaults* d) {
    if (!value) return false;
    for (int kind = kColumn; kind <= kAuthorGroup; kind++) {
        const FilterKey& k = kFilterKeys[kind];
        const bool lower = IsEither(name, k.lower);
        if (lower || IsEither(name, k.upper)) {
            FilterOf(Pane(lower), kind) = value;
            HTTPLog(6, "%s pane %s \"%s\"", lower ? "Lower" : "Upper", kFilterLabels[kind], LogEscapeText(value).c_str());
            return true;
        }
        if (strcasecmp(name, k.unqualified) == 0) {
            d->filters[kind] = value;
            return true;
        }
    }
    return false;
}

// The keys only the full pass reads.
void CICHTTP::FullPassArgument(int32_t n, const char* name, const char* value, PaneDefaults* d, bool* removed) {
    if (strcasecmp(name, "VKey") == 0) {
        if (value) AcceptVKey(uint32_t(strtoul(value, nullptr, 16)));
        // No later reader of the arguments sees the key, with or without a value.
        pURLArgs->RemoveNth(n);
        *removed = true;
        return;
    }
    if (strcasecmp(name, "show") == 0 || strcasecmp(name, "showdeleted") == 0) {
        const uint32_t bits = value ? uint32_t(Decimal(value)) : 0x0F | (viewFlags & 0x8000 ? 0x10 : 0);
        viewFlags = (viewFlags & ~uint32_t(0x803C)) | ((bits & 0x01) ? 0x0004 : 0) | ((bits & 0x02) ? 0x0008 : 0) |
                    ((bits & 0x04) ? 0x0010 : 0) | ((bits & 0x08) ? 0x0020 : 0) | ((bits & 0x10) ? 0x8000 : 0);
        HTTPLog(6, "Show options set (deleted=%d, hidden=%d, old versions=%d, local deleted=%d, unreadonly=%d)",
                int(bits & 1), int((bits >> 1) & 1), int((bits >> 2) & 1), int((bits >> 3) & 1), int((bits >> 4) & 1));
        return;
    }
    if (isUserLogin && SortAndModeArgument(name, value, d)) return;
    if (FilterTextArgument(name, value, d)) return;
    if (isUserLogin && strncasecmp(name, "Table", 5) == 0) {
        d->sortPending = true;
        if (name[5]) d->sortRest = name + 5;
        else d->sortRest.reset();
        if (value) d->sortValue = value;
        else d->sortValue.reset();
        return;
    }
    if (strcasecmp(name, "Pane") == 0) {
        if (value) {
            currentPane = Decimal(value);
            HTTPLog(6, "Target layout pane %d", int(currentPane));
        }
        return;
    }
    if (strcasecmp(name, "Peek") == 0) {
        peekFlag = value ? Decimal(value) : 1;
        HTTPLog(6, "Peeking: %d", int(peekFlag));
    }
}

void CICHTTP::ResolvePaneDefaults(PaneDefaults* d) {
    // The unqualified arguments go to the pane the list kind shows first.
    if (currentPane < 0) {
        switch (listKind) {
            case 0: case 1: case 5: case 8: case 11: case 12: case 13: case 14: case 18: currentPane = 1; break;
            default:
                if (listKind >= 2 && listKind <= 23) currentPane = 0;
        }
    }
    const bool lower = currentPane == 1;
    HTTPPaneState& target = Pane(lower);
    const char* which = lower ? "Lower" : "Upper";
    if (d->sortPending) {
        DecodeSortArgument(d->sortRest ? d->sortRest->c_str() : nullptr, d->sortValue ? d->sortValue->c_str() : nullptr,
                           &target.sort, &target.group, &target.sortFlags);
        HTTPLog(6, "Default (%s) pane: Sort=%ld, Group = %ld, Save = %d", which, long(target.sort), long(target.group),
                int(target.sortFlags));
    }
    if (d->paging && !(!lower && listKind == 3)) {
        if (DecodeInto(target, d->paging->c_str()))
            HTTPLog(6, "Default (%s) pane: Start=%d, End=%d, Max=%d, Item=\"%s\", Flags=0x%04x", which, target.start,
                    target.end, target.max, LogEscapeText(target.item).c_str(), target.flags);
        else
            HTTPLog(2, "Unable to decode default (%s) pane paging argument \"%s\"", lower ? "lower" : "upper",
                    LogEscapeText(*d->paging).c_str());
    }
    if (d->filterMode) {
        target.filterMode = Decimal(d->filterMode->c_str());
        HTTPLog(6, "Default (%s) pane filter mode %d", which, int(target.filterMode));
    }
    for (int kind = kColumn; kind <= kAuthorGroup; kind++) {
        if (!d->filters[kind]) continue;
        std::string& text = FilterOf(target, kind);
        if (text.empty()) {
            text = std::move(*d->filters[kind]);
            HTTPLog(6, "Default (%s) pane %s \"%s\"", which, kFilterLabels[kind], LogEscapeText(text).c_str());
        } else {
            HTTPLog(2, "Default (%s) pane %s unused, filter already set", which, kFilterLabels[kind]);
        }
    }
}

void CICHTTP::ProcessPaneArguments(bool fullPass) {
    if (!pURLArgs) return;
    PaneDefaults d;
    for (int32_t n = 0; n < pURLArgs->Count();) {
        const URLArg* a = pURLArgs->Nth(n);
        if (!a || !a->name) {
            n++;
            continue;
        }
        const char* name = a->name;
        const char* value = a->value;
        bool removed = false;
        if (PaneKeyArgument(name, value)) {
        } else if (strncasecmp(name, "tfilter:", 8) == 0) {
            TypeFilterArgument(name + 8, value);
        } else if (OverrideArgument(name, value)) {
        } else if (IsPagingName(name)) {
            d.paging = name;
        } else if (fullPass) {
            FullPassArgument(n, name, value, &d, &removed);
        }
        if (!removed) n++;
    }
    ResolvePaneDefaults(&d);
}
