// LAYOUT and BACKGROUND-PICTURE: one setting of the stored window layout of the container the page
// shows (panes, split, explorer options, and for each pane its columns, sort, fonts, colours and
// background picture), and the background picture of the page or of a pane, so that templates
// can lay a container out as the desktop client does.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/schema.h"
#include "data/view_filter.h"
#include "http/doc_links.h"
#include "http/http_session.h"
#include "http/tags/picture_url.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"
#include "inetcli/inet_object.h"
#include "tag_words.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

// A pane's fields are numbered from its base: the base itself is the column layout, and the rest
// sit at offsets up to 87. The bases are 100 apart, so the two ranges do not meet.
constexpr int16_t kUpperPane = 13000, kLowerPane = 13100;
constexpr int16_t kSplitField = 1101, kExplorerFlags = 13900;

// One form field of the list object (index 0), the local copy freed with it.
struct FieldRead {
    // Storage that GetFormFieldValue may fill; value can point here, so the result lives no longer
    // than this object.
    FieldValue local{};
    // Null when the field is not stored, which callers need to tell from a stored 0.
    const FieldValue* value = nullptr;
    // The list's loaded form fields are searched first, and the session is asked when they lack
    // the field. Local is cleared beforehand so that the destructor can clear it whichever way was
    // taken.
    FieldRead(CICHTTP& s, int16_t id) {
        ClearFieldValue(&local);
        if (FieldList* list = s.CoreFormFields()) value = FindFieldValue(list, id, 0);
        if (!value) value = s.GetFormFieldValue(-1, id, 0, &local);
    }
    ~FieldRead() { ClearFieldValue(&local); }
    // A copy would hold the same local data and clear it a second time, and its value could still
    // point into the original.
    FieldRead(const FieldRead&) = delete;
    FieldRead& operator=(const FieldRead&) = delete;
    explicit operator bool() const { return value != nullptr; }
    // A missing field reads as 0; where that differs from a stored 0, test the object itself
    // first.
    int32_t Number() const { return value ? GetFieldValueNumber(value, false) : 0; }
    std::string Bytes() const {
        uint64_t n = 0;
        const uint8_t* p = value ? GetFieldValueData(value, &n) : nullptr;
        // A block of bytes (the column layout) has no text form: its data as it came.
        if (!p && value) p = GetFieldValueHandle(value, &n);
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
    }
    // Cuts at the first NUL, because the stored length may take in a terminator or bytes after it.
    std::string Text() const {
        std::string t = Bytes();
        const size_t nul = t.find('\0');
        if (nul != std::string::npos) t.resize(nul);
        return t;
    }
};

// The split field: its type (low 16 bits) and position (high 16 bits, signed; -1 not set).
struct Split {
    // Not stored at all and stored with position -1 are different states, and the functions below
    // answer them differently.
    bool present = false;
    uint16_t type = 0;
    int16_t position = 0;
};
Split ReadSplit(CICHTTP& s) {
    FieldRead f(s, kSplitField);
    Split split;
    if (!f) return split;
    // Unsigned, so the shift below brings in no sign bits. 0x01800002 gives type 2 at position
    // 384, and 0xFFFF0001 gives type 1 with position -1.
    const uint32_t v = uint32_t(f.Number());
    split.present = true;
    split.type = uint16_t(v & 0xFFFF);
    split.position = int16_t(v >> 16);
    return split;
}

// The low byte can hold up to 255, so callers that scale it or derive a type from it first check
// for 1 to 100.
uint32_t SplitPercent(const tContainerInfo* info) { return info ? (info->viewWord & 0xFF) : 0; }

// The stored type wins. Without one, a percentage from 1 to 100 implies a split: type 2 when a
// calendar is open, else type 1.
const char* SplitType(CICHTTP& s, const char* rest) {
    const Split split = ReadSplit(s);
    const uint32_t percent = SplitPercent(s.CoreContainerInfo());
    int32_t t = -1;
    if (split.present) t = split.type;
    else if (percent >= 1 && percent <= 100) t = s.CoreCalendarOpen(false) ? 2 : 1;
    // Nothing known prints 0 for any suffix, so ".N" gives 1 only when type 0 was really stored.
    if (t < 0) return Printed(s, "0");
    if (Begins(rest, ".H")) return Printed(s, "%d", t == 1 ? 1 : 0);
    if (Begins(rest, ".V")) return Printed(s, "%d", t >= 2 ? 1 : 0);
    if (Begins(rest, ".N")) return Printed(s, "%d", t == 0 ? 1 : 0);
    return Printed(s, "%d", t);
}

// Answers from the stored position, or from the container's percentage when no split field exists.
const char* SplitPosition(CICHTTP& s, const char* rest) {
    const Split split = ReadSplit(s);
    if (Is(rest, ".EXISTS")) return Printed(s, "%d", split.present && split.position != -1 ? 1 : 0);
    const uint32_t percent = SplitPercent(s.CoreContainerInfo());
    // The percentage is scaled to a height of 768: 50 gives 384 and 25 gives 192.
    if (!split.present && percent >= 1 && percent <= 100) return Printed(s, "%u", percent * 768 / 100);
    // A split without a position falls back to a fixed one by type. This test must come before the
    // next, which would print the -1.
    if (split.present && split.position == -1) return Printed(s, "%d", split.type == 2 ? 512 : 384);
    if (split.present) return Printed(s, "%d", int(split.position));
    return Printed(s, "0");
}

// The explorer options: the stored flags, completed from the defaults of the container's kind.
uint32_t ExplorerFlags(CICHTTP& s, const MLItem* item) {
    const uint16_t listType = s.CoreObjectType();
    uint32_t defaults = 0;
    // Types 0 and 24 get no defaults even though they may count as containers.
    if (IsContainerType(listType) && listType != 0 && listType != 24 && item) {
        // 0x180001 is SHOWTREE, SHOWLEAVES and ALLOWREORDER in the option table of Explorer.
        if (item->SubType == kSubTypeUserHomePage || item->SubType == kSubTypeSiteHomePage) defaults = 0x180001;
        else if (item->SubType == kSubTypeMyDocuments || item->SubType == kSubTypeFiles) defaults = 0x1;
    }
    FieldRead stored(s, kExplorerFlags);
    uint32_t f = stored ? uint32_t(stored.Number()) : defaults;
    // A stored value keeps its own choice; the default fills in a yes/no pair only when neither of
    // its bits is set. Single-bit defaults such as SHOWLEAVES thus count only when no flags are
    // stored.
    if (!(f & 0x3)) f |= defaults & 0x3;
    if (!(f & 0x1800)) f |= defaults & 0x1800;
    // For types other than 0 the tree, navigation and header pairs are settled: a missing "yes"
    // bit sets the "no" bit. A stored 0x4 without defaults becomes 0x26, so SHOWTREE then prints 0
    // and not -1.
    if (listType != 0) {
        if (!(f & 0x1)) f |= 0x2;
        if (!(f & 0x4)) f |= 0x8;
        if (!(f & 0x10)) f |= 0x20;
    }
    return f;
}

// A split suffix is answered at once; otherwise the next tag argument names the option to read
// from the flags.
const char* Explorer(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* rest, const MLItem* item) {
    static const struct {
        const char* name;
        int16_t field;
    } kSplits[] = {{".NAVSPLIT", 13903}, {".TREESPLIT", 13901}, {".PREVIEWSPLIT", 13902}};
    for (const auto& k : kSplits)
        if (Is(rest, k.name)) {
            // A field that is not stored prints -1, so a template can tell it from a split at 0.
            FieldRead f(s, k.field);
            return Printed(s, "%d", f ? f.Number() : -1);
        }
    const uint32_t f = ExplorerFlags(s, item);
    const char* option = GetTagArg(s, r, cursor, nullptr);
    if (!option) return Printed(s, "%u", f);
    if (Is(option, "HEX")) return Printed(s, "%X", f);
    static const struct {
        const char* name;
        // The "yes" bit is tested first and wins if both are set. A "no" of 0 marks an option with
        // a single bit, where unset means 0; for a pair with neither bit set the answer is -1.
        // With flags 0x26, SHOWNAV prints 1, SHOWTREE 0 and SHOWLIST -1.
        uint32_t yes, no;
    } kOptions[] = {{"SHOWTREE", 0x1, 0x2},           {"SHOWNAV", 0x4, 0x8},
                    {"SHOWHEADERS", 0x10, 0x20},      {"SHOWLIST", 0x200, 0x400},
                    {"RESPECTLAYOUT", 0x800, 0x1000}, {"FORCEINDEXCARDVIEW", 0x2000, 0},
                    {"SHOWLINES", 0x4000, 0x8000},    {"SHOWADORNMENTS", 0x10000, 0x20000},
                    {"HIDESUMMARY", 0x40000, 0},      {"SHOWLEAVES", 0x80000, 0},
                    {"ALLOWREORDER", 0x100000, 0},    {"OPENINSAMEVIEW", 0x200000, 0},
                    {"LOCKPROPERTIES", 0x1000000, 0}};
    for (const auto& o : kOptions)
        if (Is(option, o.name)) {
            if (f & o.yes) return Printed(s, "1");
            if (!o.no || (f & o.no)) return Printed(s, "0");
            return Printed(s, "-1");
        }
    if (Begins(option, "SHOWPREVIEW")) {
        // The preview position has a field of its own outside the flags; values other than 0, 1
        // and 2 count as 0.
        FieldRead p(s, 13909);
        int32_t position = p ? p.Number() : 0;
        if (position < 0 || position > 2) position = 0;
        const char* which = option + 11;
        if (Is(which, ".BOTTOM")) return Printed(s, "%d", position == 2 ? 1 : 0);
        if (Is(which, ".RIGHT")) return Printed(s, "%d", position == 1 ? 1 : 0);
        return Printed(s, "%d", position);
    }
    // An unknown option prints the whole number, as if no option had been given.
    return Printed(s, "%u", f);
}

// A font name as the page may use it: letters, digits, blanks, "-" and "_" only; any other text
// (style text among it) gives no name.
std::string PlainFontName(const std::string& name) {
    // One character outside the set rejects the whole name, so "Arial, serif" gives an empty one.
    // The loop variable is unsigned because isalnum is undefined for negative values.
    for (unsigned char c : name)
        if (!isalnum(c) && c != ' ' && c != '-' && c != '_') return std::string();
    return name;
}

// The column layout block of a pane: the stored one, else the default of the list's kind (the
// columns of its default schema with their widths). Big-endian: a count, then (field id, width).
std::string ColumnBlock(CICHTTP& s, int16_t base, const MLItem* item) {
    // A stored block is returned as it is, even if empty; ColumnLayout checks its length.
    FieldRead stored(s, base);
    if (stored) return stored.Bytes();
    // The container's own item decides the schema; the item handed to the tag stands in when there
    // is none.
    const MLItem* own = s.CoreObjectItem();
    if (!own) own = item;
    if (!own) return std::string();
    const uint8_t kind[2] = {uint8_t(own->ObjType), uint8_t(own->SubType)};
    std::unique_ptr<CSchema> schema(CreateListSchema(kind));
    if (!schema) return std::string();
    // Columns are built just for a schema that came without any.
    if (schema->ColumnCount() == 0) schema->BuildColumns(own->ObjType, own->SubType);
    // The count is written as 16 bits, so it may not exceed 0xFFFF.
    const int32_t n = std::min<int32_t>(schema->ColumnCount(), 0xFFFF);
    std::string block;
    // High byte first, the order in which ColumnLayout reads the block back.
    auto put = [&block](uint16_t v) {
        block += char(v >> 8);
        block += char(v & 0xFF);
    };
    put(uint16_t(n));
    for (int32_t i = 0; i < n; i++) {
        SchemaFieldInfo c{};
        // A column that cannot be read is written as zeros instead of being left out, so the count
        // and the places of the later pairs stay right.
        if (schema->GetColumn(i, &c) != 0) memset(&c, 0, sizeof c);
        put(uint16_t(c.fieldID));
        put(c.width);
        // Releases what GetColumn put into the record, once its numbers are in the block.
        FreeSchemaFieldInfo(&c);
    }
    return block;
}

const char* ColumnLayout(CICHTTP& s, int16_t base, const char* paneName, const char* rest, const MLItem* item) {
    const std::string block = ColumnBlock(s, base, item);
    auto word = [&block](size_t at) {
        // The casts to unsigned bytes keep a byte above 127 from spreading its sign over the other
        // half.
        return uint16_t((uint8_t(block[at]) << 8) | uint8_t(block[at + 1]));
    };
    uint32_t n = 0;
    // The length is tested before word(0) reads the count, and then against the 4 bytes per
    // column: 3 columns need 14 bytes. A block that fails counts as having no columns, so no pair
    // is read from it.
    if (block.size() >= 2 && block.size() >= 4 * size_t(word(0)) + 2) {
        n = word(0);
    } else {
        ModuleLog(kLogHTTPScript, 1, "X-MG-LAYOUT Corrupt or missing layout data");
    }
    if (Is(rest, "NCOLS")) {
        ModuleLog(kLogHTTPScript, 4, "X-MG-LAYOUT %s.NCOLS", paneName);
        return Printed(s, "%u", n);
    }
    const bool fieldID = Begins(rest, "FIELDID["), width = Begins(rest, "WIDTH[");
    if (!fieldID && !width) return Printed(s, "%s", "");
    const char* digits = rest + (fieldID ? 8 : 6);
    char* end = nullptr;
    const long i = strtol(digits, &end, 10);
    // A missing number, a missing "]" or a negative index gives empty text; so does index 3 in a
    // layout of 3 columns, since indexes start at 0.
    if (end == digits || *end != ']' || i < 0 || uint32_t(i) >= n) return Printed(s, "%s", "");
    // Two bytes of count, four per pair, and the width two bytes into its pair: for index 1 the
    // field id is at 6 and the width at 8.
    const size_t at = 2 + 4 * size_t(i) + (fieldID ? 0 : 2);
    // Field ids are signed and widths are not: 0xFFFF reads as -1 for an id and as 65535 for a
    // width.
    const int value = fieldID ? int(int16_t(word(at))) : int(word(at));
    ModuleLog(kLogHTTPScript, 4, "X-MG-LAYOUT %s.%s[%ld]=%d", paneName, fieldID ? "FIELDID" : "WIDTH", i, value);
    return Printed(s, "%d", value);
}

// The pane's display format when none is stored.
uint32_t DefaultDisplayFormat(CICHTTP& s, bool upper, const MLItem* item) {
    // Contacts get cards (3) in either pane, so this test comes first. Lists (0) serve the lower
    // pane, calendars and an upper pane known to have no split; what remains shows icons (2).
    if (item && item->SubType == kSubTypeContacts) return 3;
    if (!upper || s.CoreCalendarOpen(true)) return 0;
    const Split split = ReadSplit(s);
    if (split.present && split.type == 0) return 0;
    const tContainerInfo* info = s.CoreContainerInfo();
    if (!split.present && info && SplitPercent(info) == 0) return 0;
    return 2;
}

const char* DisplayFormat(CICHTTP& s, int16_t base, bool upper, const char* rest, const MLItem* item) {
    FieldRead f(s, int16_t(base + 74));
    // The stored number is used unchecked: one above 3 counts as LIST in the tests below, while
    // the plain form prints it unchanged.
    const uint32_t v = f ? uint32_t(f.Number()) : DefaultDisplayFormat(s, upper, item);
    if (*rest == '.') {
        const char* name = rest + 1;
        if (Is(name, "CARD")) return Printed(s, "%d", v == 3 ? 1 : 0);
        if (Is(name, "ICON")) return Printed(s, "%d", v == 2 ? 1 : 0);
        if (Is(name, "SMALLICON")) return Printed(s, "%d", v == 1 ? 1 : 0);
        if (Is(name, "LIST")) return Printed(s, "%d", v == 0 || v > 3 ? 1 : 0);
    }
    return Printed(s, "%u", v);
}

// The sort is one number, the column with the top bit set for descending order. The stored field
// comes first, then the current view's sort if the filter has one.
const char* SortOn(CICHTTP& s, int16_t base, const char* rest) {
    FieldRead f(s, int16_t(base + 65));
    int32_t v = -1;
    const ViewFilter& filter = s.fViewFilter;
    if (f) v = f.Number();
    else if (filter.ShowFlags & ViewFilter::kRowMapView)
        v = int32_t(uint32_t(filter.SortColumn) | ((filter.ShowFlags & ViewFilter::kAscending) ? 0u : 0x80000000u));
    // -1 means no sort but has the top bit set too, so it is excluded. Column 5 descending is
    // 0x80000005: ".COLUMN" prints 5, ".REVSORT" 1 and the plain form -2147483643.
    const bool reversed = (uint32_t(v) & 0x80000000u) && v != -1;
    if (Is(rest, ".COLUMN")) return Printed(s, "%d", reversed ? int32_t(uint32_t(v) & 0x7FFFFFFF) : v);
    if (Is(rest, ".REVSORT")) return Printed(s, "%d", reversed ? 1 : 0);
    return Printed(s, "%d", v);
}

// The pane settings stored as one masked number (the mask itself or 0 when stored).
struct MaskedSetting {
    const char* name;
    // Added to the pane's base; several settings share one field and differ in their mask.
    int16_t offset;
    uint32_t mask;
    // Printed when the field is not stored. A stored setting prints its mask or 0, so templates
    // should test for nonzero: SHOW.COLTITLES gives 1 when absent but 8 when stored and on.
    uint32_t absent;
};
constexpr MaskedSetting kMasked[] = {
    {"USECOLOR", 84, 4, 0},          {"VARIABLEROWHEIGHT", 3, 32, 0}, {"SHOW.COLTITLES", 3, 8, 1},
    {"SHOW.ROWNUMBERS", 3, 4, 0},    {"SHOW.VGRID", 3, 2, 0},         {"SHOW.HGRID", 3, 1, 0},
    {"HIDEICONTITLES", 82, 8, 0},    {"BG.USE", 82, 64, 0},           {"BG.TILE", 82, 2, 0},
    {"LOCKICONS", 82, 1, 0},         {"SINGLECLICK", 82, 4, 0},       {"SHOWFOLDERS", 82, 16, 0},
    {"SHOWFILES", 82, 32, 0},        {"TRANSPARENTTEXT", 84, 1, 0},
};

const char* PaneSetting(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool upper, const char* rest,
                        const MLItem* item) {
    const int16_t base = upper ? kUpperPane : kLowerPane;
    const char* paneName = upper ? "UPPER" : "LOWER";
    // Reads one number by offset; the field is released on return, so this suits numbers and not
    // text.
    auto stored = [&s, base](int16_t offset, int32_t absent) {
        FieldRead f(s, int16_t(base + offset));
        return f ? f.Number() : absent;
    };
    const ViewFilter& filter = s.fViewFilter;
    // The filter's sort, group and collapse values stand in for missing fields only in a row map
    // view.
    const bool sorted = filter.ShowFlags & ViewFilter::kRowMapView;
    if (Begins(rest, "DISPLAYFORMAT")) return DisplayFormat(s, base, upper, rest + 13, item);
    if (Is(rest, "ICONSIZE")) return Printed(s, "%d", stored(34, 16));
    if (Is(rest, "FORMID"))
        return Printed(s, "%d", stored(87, s.CoreCalendarOpen(false) ? (upper ? 164 : 158) : 0));
    if (Begins(rest, "SORTON")) return SortOn(s, base, rest + 6);
    if (Is(rest, "GROUPON")) return Printed(s, "%d", stored(75, sorted ? filter.GroupColumn : -1));
    if (Is(rest, "FILTER")) {
        // With both panes listed as one list of all items, the lower pane's mode serves both.
        const HTTPPaneState& pane = upper && s.listKind != 1 ? s.upperPane : s.lowerPane;
        return Printed(s, "%u", uint32_t(pane.filterMode));
    }
    if (Is(rest, "DEFCOLLAPSE")) {
        // The stored flag and the fallback from the view both print 2 or 0, so a template need not
        // know which one answered.
        FieldRead f(s, int16_t(base + 84));
        if (f) return Printed(s, "%u", uint32_t(f.Number()) & 2);
        return Printed(s, "%d", sorted && (filter.ShowFlags & ViewFilter::kCollapsed) ? 2 : 0);
    }
    // Must come before the FONT test, whose prefix also matches FONTSIZE.
    if (Begins(rest, "FONTSIZE")) {
        const int32_t size = stored(16, 0);
        if (Is(rest + 8, ".EXISTS")) return Printed(s, "%d", size != 0 ? 1 : 0);
        return Printed(s, "%d", int(ScaleFontSizeForBrowser(int16_t(size), &s)));
    }
    if (Begins(rest, "FONT")) {
        FieldRead f(s, int16_t(base + 15));
        // The length is that of the filtered name, so a refused name reports 0, just like a
        // missing one.
        const std::string name = PlainFontName(f.Text());
        if (Is(rest + 4, ".LENGTH")) return Printed(s, "%zu", name.size());
        TagCopyCut(TagResult(s), kTagResultSize, name.data(), name.size(), "X-MG-LAYOUT");
        return TagResult(s);
    }
    for (const MaskedSetting& m : kMasked) {
        // The whole word must match here, unlike the prefix tests above.
        if (!Is(rest, m.name)) continue;
        FieldRead f(s, int16_t(base + m.offset));
        return Printed(s, "%u", f ? uint32_t(f.Number()) & m.mask : m.absent);
    }
    if (Is(rest, "COLOR")) {
        const char* form = GetTagArg(s, r, cursor, nullptr);
        // The colour is in the upper 24 bits: 0x33669900 prints #336699, or 336699 with HEX. The
        // shift is unsigned so that a high first byte brings in no sign bits.
        return Printed(s, "%s%06X", Is(form, "HEX") ? "" : "#", uint32_t(stored(53, 0)) >> 8);
    }
    if (Is(rest, "BG.IMAGE")) {
        FieldRead f(s, int16_t(base + 83));
        std::string name = f.Text();
        if (name.size() > 255) name.resize(255);
        char url[kTagURLSize];
        MakePictureURL(s, url, sizeof url, name.c_str());
        TagCopyCut(TagResult(s), kTagResultSize, url, strlen(url), "X-MG-LAYOUT");
        return TagResult(s);
    }
    if (Is(rest, "TBPOS")) return Printed(s, "%d", stored(29, 0));
    // Any word not handled above ends here, and one that is not a column query either gives empty
    // text.
    return ColumnLayout(s, base, paneName, rest, item);
}

// "UPPER."/"LEFT." or "LOWER."/"RIGHT." (any case) at the start of text: the pane, and the rest.
bool PaneWord(const char* text, bool* upper, const char** rest) {
    static const struct {
        const char* word;
        bool upper;
    } kPanes[] = {{"LOWER", false}, {"RIGHT", false}, {"UPPER", true}, {"LEFT", true}};
    // Just the start of the text is compared, so callers look at what follows the word themselves.
    // Without a match the outputs are left untouched.
    for (const auto& p : kPanes) {
        if (!Begins(text, p.word)) continue;
        *upper = p.upper;
        *rest = text + strlen(p.word);
        return true;
    }
    return false;
}

}  // namespace

// The first argument picks the setting; some settings read more arguments through the cursor. A
// missing or unknown setting gives empty text.
const char* RunLayoutTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    char* out = TagResult(s);
    out[0] = 0;
    const char* first = GetTagArg(s, r, cursor, nullptr);
    if (!first) return out;
    const std::string argument = first;  // later arguments are expanded into the same scratch
    const char* a = argument.c_str();
    const tContainerInfo* info = s.CoreContainerInfo();
    bool upper = false;
    const char* rest = nullptr;
    // The dot is required here, so a bare "UPPER" gives empty text.
    if (PaneWord(a, &upper, &rest) && *rest == '.') {
        rest++;
        // The view word holds the percentage in bits 0 to 7, then for the lower pane the view (8
        // to 10) and reverse sort (11), and for the upper pane the same in 12 to 14 and 15. 0xA232
        // is 50 percent, lower view 2 and upper view 2 reversed.
        const uint16_t view = info ? info->viewWord : 0;
        if (Is(rest, "VIEW")) return Printed(s, "%u", upper ? (view >> 12) & 7u : (view >> 8) & 7u);
        if (Is(rest, "REVSORT")) return Printed(s, "%u", upper ? (view >> 15) & 1u : (view >> 11) & 1u);
        return PaneSetting(s, r, cursor, upper, rest, item);
    }
    if (Is(a, "USE")) return Printed(s, "%u", info ? (info->flagWord >> 1) & 1u : 0u);
    if (Is(a, "SPLITPERCENT")) {
        const Split split = ReadSplit(s);
        // A split stored without a position counts as half; otherwise the container's percentage
        // is printed, even if a position is stored.
        return Printed(s, "%u", split.present && split.position == -1 ? 50u : SplitPercent(info));
    }
    if (Begins(a, "SPLITTYPE")) return SplitType(s, a + 9);
    if (Begins(a, "SPLITPOS")) return SplitPosition(s, a + 8);
    if (Begins(a, "EXPLORER")) return Explorer(s, r, cursor, a + 8, item);
    return out;
}

// Starts from the page's picture, lets a pane's own picture replace it, and then formats the
// result as an attribute, a style or the plain URL.
const char* RunBackgroundPictureTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    std::string name;
    uint16_t codePage = 0;
    if (const FieldValue* v = s.GetPrefsField(5700, 0, &codePage)) {
        uint64_t n = 0;
        const uint8_t* p = GetFieldValueData(v, &n);
        // The field's data need not end in a NUL, so the search for one stops at its length.
        if (p) name.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size_t(n)));
    }
    if (name.size() > 255) name.resize(255);
    bool tiled = false;
    const char* m = GetTagArg(s, r, cursor, nullptr);
    std::string mode = m ? m : "";
    bool upper = false;
    const char* rest = nullptr;
    // Pane words count only for container items; for others the word stays as the mode and the
    // plain URL comes out.
    if (m && item && IsContainerType(item->ObjType) && PaneWord(mode.c_str(), &upper, &rest)) {
        const int16_t base = upper ? kUpperPane : kLowerPane;
        FieldRead options(s, int16_t(base + 82));
        const uint32_t o = options ? uint32_t(options.Number()) : 0;
        // Bits 64 and 2 are the BG.USE and BG.TILE settings of LAYOUT. Without BG.USE or a stored
        // picture the page's picture remains, untiled. A stored but empty name replaces it too,
        // leaving no picture.
        if (o & 64) {
            FieldRead picture(s, int16_t(base + 83));
            if (picture) {
                name = picture.Text();
                if (name.size() > 255) name.resize(255);
                tiled = o & 2;
            }
        }
        if (*rest == '.') rest++;
        // The form may follow the dot, as in "UPPER.HTML", or be the next argument. It is copied
        // first because rest points into mode, which is assigned below.
        std::string after = rest;
        if (after.empty()) {
            const char* next = GetTagArg(s, r, cursor, nullptr);
            after = next ? next : "";
        }
        mode = after;
    }
    char url[kTagURLSize];
    MakePictureURL(s, url, sizeof url, name.c_str());
    // The URL goes into an attribute: encoded for HTML (its own characters are already safe in CSS).
    const std::string encoded = TagEncodeText(url, kTagResultSize - 64);
    // The limit used for the encoded URL is 64 below the result size, which leaves room for the 51
    // characters of fixed text in the longest style form.
    if (Is(mode.c_str(), "HTML")) {
        // Null, not empty text, reports that there is no picture for the attribute; the style form
        // does the same, while the plain form returns text in either case.
        if (name.empty()) return nullptr;
        return Printed(s, " background=\"%s\"", encoded.c_str());
    }
    if (Is(mode.c_str(), "STYLE")) {
        if (name.empty()) return nullptr;
        return Printed(s, "background-image:url(%s);background-repeat:%s;", encoded.c_str(),
                       tiled ? "repeat" : "no-repeat");
    }
    // The plain form hands out the URL without the HTML encoding applied for the other two.
    TagCopyCut(TagResult(s), kTagResultSize, url, strlen(url), "X-MG-BACKGROUND-PICTURE");
    return TagResult(s);
}
