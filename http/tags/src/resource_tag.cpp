// RESOURCE: whether one resource of the session's resource set exists, where it was found, its id
// and type and, for icons and pictures, its size; or a list of the resources of some families
// (narrowed by the icon and form families), counted or taken entry by entry. It never writes a
// resource's content.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/resources/resource_files.h"
#include "http/tags/tag_run.h"
#include "tag_words.h"
#include "zp/zp_modlog.h"
#include "zp/zp_types.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

// The parameter is an array of five chars, so a literal of other than four characters does not
// compile; short codes carry their blanks, as in "snd " and "BMP ".
constexpr uint32_t Code(const char (&s)[5]) { return ZPMakeFourCC(s); }

constexpr uint32_t kIconCodes[] = {Code("PNGi"), Code("cicn")};
constexpr uint32_t kPictureCodes[] = {Code("PICT"), Code("PNGf"), Code("PNG "), Code("PNG0"),
                                      Code("JPEG"), Code("GIFf"), Code("BMP "), Code("BMP0"),
                                      Code("BMPf"), Code("BMPp"), Code("PCX "), Code("DCX ")};
constexpr uint32_t kSoundCodes[] = {Code("snd "), Code("WAVE")};
// The order matters: kListKeywords points at single elements of this array, so USERFORM, SYSFORM
// and STATIONERY depend on positions 0, 1 and 2.
constexpr uint32_t kFormCodes[] = {Code("MGuf"), Code("MGft"), Code("MGfs")};
constexpr uint32_t kStringList = Code("STR#"), kString = Code("STR ");

// The family decides which lookup runs and which attributes Attribute accepts. None stands for a
// reference that set neither a flag nor a type code.
enum class Family { None, Icon, Picture, Form, StringList, String, Sound, Other };

template <size_t N>
bool In(const uint32_t (&codes)[N], uint32_t code) {
    for (uint32_t c : codes)
        if (c == code) return true;
    return false;
}

// One tag run's resource: what the reference named and what the lookup found.
struct Resource {
    // The id as text, which is what FindResource is given. ReadSingle cuts it to 255 bytes; for
    // list entries and SELF it is the decimal form of the known id.
    std::string idText;
    // Everything after the second dot, further dots included: "FORM.128.3.2" leaves "3.2" here.
    std::string qualifier;
    bool hasQualifier = false;
    // Stays 0 for the keywords ICON, IMAGE, SOUND and FORM, which name a family rather than one
    // code.
    uint32_t type = 0;
    int32_t id = 0;
    // Above zero when the lookup found the resource, and then it also tells where. Zero or less
    // means not found.
    int32_t scope = 0;
    // Width, height, colour count and page count, in the order of kDimensions in Attribute.
    int32_t dimensions[4] = {0, 0, 0, 0};
    std::string package;
    bool icon = false, image = false, sound = false, form = false;
    // Has two uses: during the lookup it says that id is already a number, and afterwards it makes
    // Attribute print the id by default. RunResourceTag resets it for SELF between the two.
    bool fromList = false;
    // A bit mask of form types: 4 is MGft, 8 is MGuf, 16 is MGfs, and 28 is all three. Zero leaves
    // the choice to LookUpForm.
    int32_t formKinds = 0;
};


// The reference keywords of a single resource, tested in this order.
struct Keyword {
    const char* word;
    uint32_t type;
    // The family flag to set, or null where the type code alone is enough for FamilyOf.
    bool Resource::*flag;
    int32_t formKinds;
};
// Words are matched as prefixes, so STRINGS has to stand before STRING. The other way round,
// "STRINGS.130.2" would match STRING and leave "S.130.2", which fails the test for the dot.
const Keyword kKeywords[] = {
    {"ICON", 0, &Resource::icon, 0},          {"IMAGE", 0, &Resource::image, 0},
    {"SOUND", 0, &Resource::sound, 0},        {"USERFORM", Code("MGuf"), nullptr, 8},
    {"SYSFORM", Code("MGft"), nullptr, 4},    {"STATIONERY", Code("MGfs"), nullptr, 16},
    {"FORM", 0, &Resource::form, 28},         {"STRINGS", kStringList, nullptr, 0},
    {"STRING", kString, nullptr, 0},
};

// Reads a keyword or a quoted code reference with its id and qualifier; false (logged) when it
// does not read.
bool ReadSingle(const char* text, Resource* r) {
    // Remains null until a keyword or a quoted code has matched, and afterwards points just behind
    // it.
    const char* rest = nullptr;
    for (const Keyword& k : kKeywords) {
        if (!Begins(text, k.word)) continue;
        rest = text + strlen(k.word);
        r->type = k.type;
        if (k.flag) r->*k.flag = true;
        r->formKinds = k.formKinds;
        break;
    }
    // Seven characters are two quotes, four code characters and at least one more for the dot. The
    // length test comes before text[5] is read. In "\"PNGf\".128" the rest begins at ".128".
    if (!rest && text[0] == '"' && strlen(text) >= 7 && text[5] == '"') {
        r->type = ZPMakeFourCC(text[1], text[2], text[3], text[4]);
        rest = text + 6;
    }
    if (!rest) {
        ModuleLog(kLogHTTPScript, 4, "Invalid X-MG-RESOURCE syntax: unknown RezType '%s'.", LogEscapeText(text, 128).c_str());
        return false;
    }
    // This also turns away longer words that merely begin with a keyword: "ICONS.5" matches ICON
    // and leaves "S.5".
    if (*rest != '.') {
        ModuleLog(kLogHTTPScript, 4, "Invalid X-MG-RESOURCE syntax: missing RezID");
        return false;
    }
    rest++;
    const char* dot = strchr(rest, '.');
    // The id ends at the next dot or at the end of the text: "STRINGS.130.2" gives the id "130"
    // and the qualifier "2". The id is not checked here, so it may be empty or not a number.
    r->idText.assign(rest, dot ? size_t(dot - rest) : strlen(rest));
    if (r->idText.size() > 255) r->idText.resize(255);
    if (dot) {
        r->hasQualifier = true;
        r->qualifier = dot + 1;
    }
    return true;
}

// A keyword's flag and an exact code lead to the same family: FORM sets the flag and USERFORM the
// code MGuf, and both are Form. A nonzero code in none of the tables becomes Other.
Family FamilyOf(const Resource& r) {
    if (r.icon || In(kIconCodes, r.type)) return Family::Icon;
    if (r.image || In(kPictureCodes, r.type)) return Family::Picture;
    if (r.form || In(kFormCodes, r.type)) return Family::Form;
    if (r.type == kStringList) return Family::StringList;
    if (r.type == kString) return Family::String;
    if (r.sound || In(kSoundCodes, r.type)) return Family::Sound;
    if (r.type) return Family::Other;
    return Family::None;
}

// Reads the leading decimal digits and ignores what follows, so "12abc" gives 12; text without a
// number gives 0.
int32_t Number(const std::string& text) { return int32_t(strtol(text.c_str(), nullptr, 10)); }

// Package and dimensions are copied for each hit. Type and id are replaced only when the caller
// asks, as pictures do; otherwise the values from the reference or the list entry stay.
void Take(Resource* r, const HTTPFoundResource& found, bool typeAndId) {
    r->package = found.package;
    memcpy(r->dimensions, found.dimensions, sizeof r->dimensions);
    if (typeAndId) {
        r->type = found.type;
        r->id = found.id;
    }
}

// Looks the resource up along the language scopes, then along the walk of its own kind.
template <size_t N>
void LookUp(CICHTTP& s, Resource* r, const uint32_t (&codes)[N], int32_t selector, bool skipToNumber, bool typeAndId,
            bool substitutes = false) {
    const uint32_t* types = codes;
    int32_t count = int32_t(N);
    // A local copy, because types may point at it during both searches.
    uint32_t named = r->type;
    // A reference that names one code of the family searches for that code alone, while a bare
    // keyword has type 0 and searches the whole table. So "\"cicn\".5" looks for cicn, and
    // "ICON.5" for PNGi and cicn.
    if (named && In(codes, named)) {
        types = &named;
        count = 1;
    }
    HTTPFoundResource found;
    r->scope =
        s.resources.FindResource(kSelectLanguages, types, count, r->idText.c_str(), skipToNumber, &found, substitutes);
    // The second search runs only if the language scopes had no hit, so a language's own resource
    // wins over one found along the family's selector.
    if (r->scope <= 0)
        r->scope = s.resources.FindResource(selector, types, count, r->idText.c_str(), skipToNumber, &found, substitutes);
    if (r->scope > 0) Take(r, found, typeAndId);
}

void LookUpForm(CICHTTP& s, Resource* r) {
    // The keyword's mask comes first, then the type code of a quoted reference or a list entry.
    // SELF has neither and accepts all three kinds.
    const int32_t kinds = r->formKinds ? r->formKinds
                          : r->type == Code("MGuf") ? 8
                          : r->type == Code("MGft") ? 4
                          : r->type == Code("MGfs") ? 16
                                                    : 28;
    // The qualifier: the entry P (0: the form itself), then "." and the property V (1 without).
    int32_t entry = 0, property = 1;
    if (r->hasQualifier) {
        const char* p = r->qualifier.c_str();
        char* end = nullptr;
        // For "3.2" strtol stops at the dot, giving entry 3 and property 2. For ".2" it converts
        // nothing and end stays at the start, giving entry 0 and property 2. For "3" or "3.x" the
        // property keeps its default 1.
        entry = int32_t(strtol(p, &end, 10));
        if (end[0] == '.' && isdigit(static_cast<unsigned char>(end[1]))) property = int32_t(strtol(end + 1, nullptr, 10));
    }
    FormPropertyQuery q;
    q.entrySelector = int16_t(entry);
    q.propertyID = property;
    uint32_t type = 0;
    char package[256] = {};
    // The query holds pointers to these two locals, so the call's answers arrive in type and
    // package. They are copied into the Resource below before the locals go away.
    q.resourceType = &type;
    q.scopeName = package;
    q.scopeNameSize = sizeof package;
    r->scope = s.resources.FindFormProperty(kinds, r->id, &q);
    if (r->scope > 0) {
        // The type reported back replaces the one asked for, which lets TYPE answer for FORM and
        // SELF, where it was 0 so far.
        r->type = type;
        r->package = package;
    }
}

// A string or a string list: the scope of the resource file that holds it, or DISK for the
// program's own tables.
void LookUpString(CICHTTP& s, Resource* r, bool list) {
    // The text is fetched merely to learn whether the string exists; its content is dropped.
    char text[4096];
    uint16_t charset = 20000;
    // For a list the qualifier picks the string, and without one the index is 0. A single string
    // ignores it.
    const int32_t index = r->hasQualifier ? Number(r->qualifier) : 0;
    const int32_t got = list ? s.resources.GetIndString(r->id, index, text, sizeof text, &charset)
                             : s.resources.GetString(r->id, text, sizeof text, &charset);
    // The scope is still 0 at this point, so the tag reports the string as not found.
    if (got <= 0) return;
    const uint32_t code = list ? kStringList : kString;
    HTTPFoundResource found;
    r->scope = s.resources.FindResource(kSelectLanguages, &code, 1, r->idText.c_str(), false, &found);
    if (r->scope > 0) r->package = found.package;
    else r->scope = kScopeDisk;
}

void LookUpResource(CICHTTP& s, Family family, Resource* r) {
    switch (family) {
        case Family::Icon:
            // A nonzero qualifier, as in "ICON.5.1", allows substitutes in both searches of
            // LookUp.
            LookUp(s, r, kIconCodes, kSelectIcons, true, false, r->hasQualifier && Number(r->qualifier) != 0);
            break;
        case Family::Picture:
            // Leaves the scope at 0, so "IMAGE.200.1" counts as not found, whereas "IMAGE.200" and
            // "IMAGE.200.0" are looked up.
            if (r->hasQualifier && Number(r->qualifier) != 0) return;
            LookUp(s, r, kPictureCodes, kSelectPictures, false, true);
            break;
        case Family::Sound:
            LookUp(s, r, kSoundCodes, kSelectSounds, false, false);
            // An entry taken from a list brings its id along; for a written reference the id is
            // read from its text once the sound is found.
            if (r->scope > 0 && !r->id) r->id = Number(r->idText);
            break;
        case Family::Form:
            // List entries and SELF already carry the form id.
            if (!r->fromList) r->id = Number(r->idText);
            LookUpForm(s, r);
            break;
        case Family::StringList:
        case Family::String:
            r->id = Number(r->idText);
            LookUpString(s, r, family == Family::StringList);
            break;
        case Family::Other: {
            r->id = Number(r->idText);
            HTTPFoundResource found;
            const uint32_t code = r->type;
            // Codes outside the known families have no walk of their own, so one search over all
            // scopes replaces the two of LookUp.
            r->scope = s.resources.FindResource(kSelectAll, &code, 1, r->idText.c_str(), false, &found);
            if (r->scope > 0) r->package = found.package;
            break;
        }
        case Family::None:
            break;
    }
}

// Supplies the set name for LOCATION when the lookup gave no package name.
const char* DefaultSetName(Family family) {
    switch (family) {
        case Family::Icon: return "icons";
        case Family::Picture: return "pictures";
        case Family::Sound: return "sounds";
        default: return "<??\?>";
    }
}

// Takes the attribute word from the tag's next argument, and for TYPE one argument more. Words
// that do not apply to the family fall through to the last two returns.
const char* Attribute(CICHTTP& s, const TemplateRecord& rec, int32_t* cursor, Family family, const Resource& r) {
    const char* a = GetTagArg(s, rec, cursor, nullptr);
    const bool sized = family == Family::Icon || family == Family::Picture;
    static const char* const kDimensions[] = {"WIDTH", "HEIGHT", "NCOLORS", "NPAGES"};
    // For a family without a size these words are not recognised, so WIDTH of a sound ends at the
    // scope number on the last line.
    for (int i = 0; i < 4; i++)
        if (sized && Is(a, kDimensions[i])) return Printed(s, "%d", r.dimensions[i]);
    if (Is(a, "LOCATION")) {
        const std::string set = r.package.empty() ? DefaultSetName(family) : r.package;
        FormatResourceScope(TagResult(s), kTagResultSize, r.scope, s.resources.SiteLanguage(), set.c_str());
        return TagResult(s);
    }
    if (Is(a, "TYPE")) {
        const char* form = GetTagArg(s, rec, cursor, nullptr);
        if (Is(form, "HEX")) return Printed(s, "%08X", r.type);
        if (Is(form, "NUMBER")) return Printed(s, "%u", r.type);
        // The first character sits in the highest byte: 0x504E4766 prints as "PNGf", while HEX
        // gives "504E4766". Type 0 prints as empty text.
        const char c[5] = {char(r.type >> 24), char(r.type >> 16), char(r.type >> 8), char(r.type), 0};
        return Printed(s, "%s", r.type ? c : "");
    }
    if (Is(a, "OVERRIDE")) return Printed(s, "%d", r.scope == kScopeOverride ? 1 : 0);
    if (family == Family::StringList && Is(a, "COUNT"))
        return Printed(s, "%d", s.resources.CountIndStrings(r.id));
    // A list entry answers with its id unless EXISTS is asked, since the caller gave a position
    // and does not know the id yet.
    if (Is(a, "ID") || (!Is(a, "EXISTS") && r.fromList)) return Printed(s, "%d", r.id);
    // The scope number doubles as the answer to EXISTS: positive when found, and a negative result
    // is shown as 0.
    return Printed(s, "%d", r.scope > 0 ? r.scope : 0);
}

// ---- Lists ----

struct ListKeyword {
    const char* word;
    const uint32_t* codes;
    // Has to equal the number of codes behind the pointer, as ReadListTypes copies that many.
    size_t count;
};
// Prefix matching again requires STRINGS before STRING. USERFORM and FORM share the same pointer
// and differ in their count alone.
const ListKeyword kListKeywords[] = {
    {"ICON", kIconCodes, 2},          {"IMAGE", kPictureCodes, 12},     {"SOUND", kSoundCodes, 2},
    {"USERFORM", kFormCodes + 0, 1},  {"SYSFORM", kFormCodes + 1, 1},   {"STATIONERY", kFormCodes + 2, 1},
    {"FORM", kFormCodes, 3},          {"STRINGS", &kStringList, 1},     {"STRING", &kString, 1},
};

struct ListRequest {
    std::vector<uint32_t> codes;
    // Set when the keyword for the whole family was given. ListFor needs them to recognise the two
    // lists kept for the connection.
    bool icon = false, form = false;
    // Zero means no such filter. Bit 1 and bit 2 each select one group of ids, and 3 selects both.
    uint32_t iconFilter = 0, messageFilter = 0, documentFilter = 0;
    bool Filtered() const { return iconFilter || messageFilter || documentFilter; }
};

// The type keywords after "LIST[" up to "]": at most 64 codes, duplicates removed.
void ReadListTypes(const char* p, ListRequest* l) {
    // A full list ends the reading without a message; the codes read so far are used.
    while (*p && *p != ']' && l->codes.size() < 64) {
        const ListKeyword* found = nullptr;
        for (const ListKeyword& k : kListKeywords)
            if (Begins(p, k.word)) {
                found = &k;
                break;
            }
        if (found) {
            // A keyword's codes go in together or not at all: with 60 codes present, IMAGE would
            // make 72 and adds none.
            if (l->codes.size() + found->count <= 64) l->codes.insert(l->codes.end(), found->codes, found->codes + found->count);
            // Compares the table's address, not its contents; the count in the next test tells
            // FORM from USERFORM.
            if (found->codes == kIconCodes) l->icon = true;
            if (found->codes == kFormCodes && found->count == 3) l->form = true;
            p += strlen(found->word);
        } else if (p[0] == '"' && strlen(p) >= 6 && p[5] == '"') {
            l->codes.push_back(ZPMakeFourCC(p[1], p[2], p[3], p[4]));
            p += 6;
        } else {
            ModuleLog(kLogHTTPScript, 4, "Invalid X-MG-RESOURCE LIST syntax: unknown RezType '%s'.", LogEscapeText(p, 128).c_str());
            // Reading goes on at the next comma, so one unknown word does not cost the types after
            // it. Without a further comma the codes found so far stand.
            p = strchr(p, ',');
            if (!p) break;
        }
        if (*p == ',') p++;
    }
    // Without this, "LIST[ICON,ICON]" would hold four codes and no longer be recognised as the
    // icon list.
    for (size_t i = 0; i < l->codes.size(); i++)
        for (size_t j = i + 1; j < l->codes.size();) {
            if (l->codes[j] == l->codes[i]) {
                // The last code fills the gap, and j stays put because that code has not been
                // compared yet. The order may change: A A B C becomes A C B.
                l->codes[j] = l->codes.back();
                l->codes.pop_back();
            } else {
                j++;
            }
        }
}

void ReadFilters(const char* p, ListRequest* l) {
    static const struct {
        const char* word;
        uint32_t ListRequest::*filter;
    } kFilters[] = {{"ICON", &ListRequest::iconFilter},
                    {"MESSAGE", &ListRequest::messageFilter},
                    {"DOCUMENT", &ListRequest::documentFilter}};
    static const struct {
        const char* suffix;
        uint32_t value;
    } kSuffixes[] = {{".RIVOROVOVU", 1}, {".THORNMERE", 2}, {".ALL", 3}};
    while (*p && *p != ']') {
        bool known = false;
        for (const auto& f : kFilters) {
            if (!Begins(p, f.word)) continue;
            p += strlen(f.word);
            // A filter word without a suffix means 1; a suffix replaces that value. If the same
            // word comes twice, the later one counts.
            l->*f.filter = 1;
            for (const auto& x : kSuffixes)
                if (Begins(p, x.suffix)) {
                    l->*f.filter = x.value;
                    p += strlen(x.suffix);
                    break;
                }
            known = true;
            break;
        }
        if (!known) {
            ModuleLog(kLogHTTPScript, 4, "Invalid X-MG-RESOURCE LIST syntax, unknown filter '%s'", LogEscapeText(p, 128).c_str());
            p = strchr(p, ',');
            if (!p) break;
        }
        if (*p == ',') p++;
    }
}

bool PassesFilters(const ListRequest& l, const HTTPResourceEntry& e) {
    if (!l.Filtered()) return true;
    // The icon filter decides alone for icon types. Without one, icons in a mixed list pass at the
    // end of the function.
    if (In(kIconCodes, e.type) && l.iconFilter) return IconFilterMatches(e.id, l.iconFilter);
    if (In(kFormCodes, e.type) && (l.messageFilter || l.documentFilter)) {
        // Once a message or document filter is set, the other two form types and these two ids are
        // out.
        if (e.type != Code("MGuf") || e.id == 161 || e.id == 163) return false;
        // The id range picks the filter and the bit. With FILTER[MESSAGE] the message filter is 1
        // and the document filter 0: form 128 passes on the last test, 950 fails here, and 21500
        // fails because 1 & 2 is 0.
        if ((e.id >= 900 && e.id <= 999) || (e.id >= 2000 && e.id <= 3999)) return l.documentFilter & 1;
        if (e.id >= 20000 && e.id <= 20999) return l.documentFilter & 2;
        if (e.id >= 21000 && e.id <= 21999) return l.messageFilter & 2;
        return l.messageFilter & 1;
    }
    return true;
}

// The list the request names: the connection's icon or form list, else one for this tag.
const std::vector<HTTPResourceEntry>* ListFor(CICHTTP& s, const ListRequest& l, std::vector<HTTPResourceEntry>* own) {
    // The flag and the count together mean the whole family and nothing else. "LIST[ICON,SOUND]"
    // has four codes and gets its own list.
    const bool icons = l.codes.size() == 2 && l.icon, forms = l.codes.size() == 3 && l.form;
    bool* built = nullptr;
    std::vector<HTTPResourceEntry>* list = own;
    if (icons || forms) list = TagResourceList(s, icons, &built);
    // A list built earlier is returned as it is. For the tag's own list built is null, and the
    // resources are always read.
    if (built && *built) return list;
    // On an error the built flag stays unset, so a later tag tries again.
    const int32_t err = s.resources.ListResources(l.codes.data(), int32_t(l.codes.size()), list);
    if (err) {
        if (s.logLevel >= 1)
            ModuleLog(kLogHTTP, 1, "Error %d occured while building %s list", int(err),
                      icons ? "icon" : forms ? "form" : "resource");
        return nullptr;
    }
    // Sorting comes before the flag is set, so later tags find the icons in order.
    if (icons) SortIconList(list);
    if (built) *built = true;
    return list;
}

// "LIST[...]" with its FILTER and INDEX arguments: the count (true, text in the result), or the
// chosen entry in *r (false and nothing chosen: the empty result).
bool ReadList(CICHTTP& s, const TemplateRecord& rec, int32_t* cursor, const char* text, Resource* r, bool* counted) {
    *counted = false;
    ListRequest l;
    ReadListTypes(text + 5, &l);
    if (l.codes.empty()) {
        ModuleLog(kLogHTTPScript, 4, "Invalid X-MG-RESOURCE-LIST syntax: no valid RezTypes");
        return false;
    }
    std::vector<HTTPResourceEntry> own;
    const std::vector<HTTPResourceEntry>* list = ListFor(s, l, &own);
    if (!list) return false;
    // Copied, because the next call to GetTagArg reuses the scratch memory the argument lies in.
    std::string next;
    if (const char* a = GetTagArg(s, rec, cursor, nullptr)) next = a;
    if (Begins(next.c_str(), "FILTER[")) {
        ReadFilters(next.c_str() + 7, &l);
        const char* a = GetTagArg(s, rec, cursor, nullptr);
        next = a ? a : "";
    }
    // Counted before the index is looked at, as the number is either the answer itself or part of
    // the range message.
    uint32_t passing = 0;
    for (const HTTPResourceEntry& e : *list) passing += PassesFilters(l, e) ? 1 : 0;
    if (!Begins(next.c_str(), "INDEX[")) {
        Printed(s, "%u", passing);
        *counted = true;
        return true;
    }
    // The index counts from 0 and text without a number reads as 0, the first entry.
    const long n = strtol(next.c_str() + 6, nullptr, 10);
    long seen = 0;
    const HTTPResourceEntry* chosen = nullptr;
    for (const HTTPResourceEntry& e : *list) {
        if (!PassesFilters(l, e)) continue;
        // Only passing entries advance the count. With ids 128, 130 and 135, of which 130 is
        // filtered out, INDEX[1] takes 135.
        if (seen++ == n) {
            chosen = &e;
            break;
        }
    }
    if (!chosen || n < 0) {
        ModuleLog(kLogHTTPScript, 4, "X-MG-RESOURCE: Requested %sLIST index out of range (%ld/%lu)",
                  l.Filtered() ? "filtered " : "", n, static_cast<unsigned long>(passing));
        return false;
    }
    // From here the entry is treated like a written reference, with its type code leading FamilyOf
    // to the family.
    r->type = chosen->type;
    r->id = chosen->id;
    r->idText = std::to_string(chosen->id);
    r->fromList = true;
    return true;
}

}  // namespace

bool IconFilterMatches(int32_t id, uint32_t filter) {
    // Has to come before the test for ids from 22000 up, which includes this range. Icon 29500
    // thus fails with filter 1 and passes with 2 or 3.
    if (id >= 29000 && id <= 30999) return filter & 2;
    // Ids outside that range belong to bit 1, so icon 22000 fails with filter 2.
    if (!(filter & 1)) return false;
    if (id >= 22000 || (id >= 7000 && id <= 7999) || (id >= 13000 && id <= 13999) || (id >= 2000 && id <= 2011) ||
        (id >= 8 && id <= 240))
        return true;
    static const int32_t kSingles[] = {1,     2,     1054,  1974,  2024,  3857,  8786, 9136,
                                       10515, 12727, 12889, 13107, 17044, 18479, 20439};
    for (int32_t single : kSingles)
        if (id == single) return true;
    return false;
}

const char* RunResourceTag(CICHTTP& s, const TemplateRecord& rec, int32_t* cursor, MLItem* item) {
    char* out = TagResult(s);
    // Cleared first, so that the early returns below give an empty result.
    out[0] = 0;
    const char* first = GetTagArg(s, rec, cursor, nullptr);
    if (!first) return out;
    const std::string argument = first;  // later arguments are expanded into the same scratch
    const char* a = argument.c_str();
    Resource r;
    if (Begins(a, "LIST[")) {
        bool counted = false;
        if (!ReadList(s, rec, cursor, a, &r, &counted)) {
            out[0] = 0;
            return out;
        }
        if (counted) return out;
    } else if (Begins(a, "SELF")) {
        if (!item || item->FormID == 0) {
            ModuleLog(kLogHTTPScript, 4, "Invalid X-MG-RESOURCE syntax: attempt to use SELF argument when not in a form.");
            return out;
        }
        r.form = true;
        r.id = item->FormID;
        r.idText = std::to_string(item->FormID);
        // The text right after SELF is parsed by LookUpForm: "SELF.3" leaves ".3", which is
        // property 3 of the form itself, and "SELF3.2" is property 2 of entry 3.
        r.qualifier = a + 4;
        r.hasQualifier = !r.qualifier.empty();
        r.fromList = true;  // the id is known: no number to read
    } else if (!ReadSingle(a, &r)) {
        return out;
    }
    const Family family = FamilyOf(r);
    if (family == Family::None) {
        ModuleLog(kLogHTTPScript, 5, "X-MG-RESOURCE: Missing resource type");
        return out;
    }
    // For SELF the flag served the lookup alone. Dropping it makes Attribute answer with the scope
    // instead of the id when no attribute matches.
    const bool fromList = r.fromList && !Begins(a, "SELF");
    LookUpResource(s, family, &r);
    r.fromList = fromList;
    return Attribute(s, rec, cursor, family, r);
}
