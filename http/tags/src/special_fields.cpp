// Item fields with a rendering of their own: file type and creator codes, access rights, time
// zones, three dates, colours, the attachment summary, the member lists of instant-messaging items
// and a voice greeting's state.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "doc/mimetype.h"
#include "http/http_session.h"
#include "http/tags/icon_values.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "item_columns.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_tz.h"
#include "tag_words.h"
#include "data/item_fields.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Take;
using tagwords::Printed;

// Renders those item fields that a plain number or text would not serve. GetSpecialField picks a
// helper by field number; the helper reads the raw field from the item, lets the format text
// choose between forms such as EXISTS, NUMBER, HEX or COUNT, and writes the answer into the
// session's one result buffer. Text answers pass through Put, which cuts them to that buffer, and
// are usually HTML-encoded before. The returned pointer is that shared buffer, so a later answer
// overwrites it.
const char* Put(CICHTTP& s, const std::string& text, const char* what) {
    TagCopyCutHTML(TagResult(s), kTagResultSize, text, what);
    return TagResult(s);
}
std::string Encoded(const std::string& text) { return TagEncodeText(text, kTagScratchSize - 1); }

bool Present(const MLItem* item, uint16_t id) { return MLItem::FindField(item, id, nullptr, nullptr) != nullptr; }
uint32_t Number(const MLItem* item, uint16_t id) { return uint32_t(MLItem::GetFieldLong(item, id)); }

const char* FileCode(CICHTTP& s, const MLItem* item, uint16_t id, const char* format) {
    const uint32_t v = Number(item, id);
    if (Is(format, "EXISTS")) return Printed(s, "%d", Present(item, id) ? 1 : 0);
    if (Is(format, "NUMBER")) return Printed(s, "%d", int32_t(v));
    if (Is(format, "HEX")) return Printed(s, "%08X", v);
    std::string code;
    // Bytes are taken from the high end and the first zero byte stops the loop: 0x54455854 gives
    // TEXT, 0x41420043 gives only AB, and 0 gives an empty text.
    for (int shift = 24; shift >= 0 && ((v >> shift) & 0xFF); shift -= 8) code += char((v >> shift) & 0xFF);
    return Put(s, Encoded(code), "GetMLItemData(file code)");
}

// The position in this table is the bit number in field 8029, so the order must match the stored
// bits: EditACL is bit 0, Read bit 9, ViewDates bit 21. With 0x204 stored, Delete and Read print 1
// and Write prints 0. Inserting a name in the middle would shift all later ones.
const char* const kRights[] = {"EditACL", "Moderator", "Delete",   "Create",   "Edit",     "Write",
                               "EditWInfo", "Approve", "DeleteOwn", "Read",    "Search",   "Send",
                               "Open",    "CrtConf",   "Download", "ViewACL",  "ViewHist", "Revert",
                               "Enable",  "GetInfo",   "OpenByName", "ViewDates"};

const char* RightsField(CICHTTP& s, const MLItem* item, const char* format) {
    const uint32_t v = Number(item, 8029);
    if (Is(format, "HEX")) return Printed(s, "%X", v);
    for (size_t bit = 0; bit < sizeof kRights / sizeof kRights[0]; bit++) {
        if (!Is(format, kRights[bit])) continue;
        const char* out = Printed(s, "%d", (v >> bit) & 1 ? 1 : 0);
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(dbAccRights) %s = %s", kRights[bit], out);
        return out;
    }
    return Printed(s, "%u", v);
}

// The zone of the item's form, else the user's, else the server's.
const char* TimeZoneField(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    const uint32_t user = uint32_t(s.GetSysProfileNumber(7007));
    uint32_t zone = Number(item, 8030);
    if (!zone) zone = user;
    if (!zone) zone = uint32_t(s.GetSysProfileNumber(7008));
    const char* out;
    if (Is(format, "IsDefault")) {
        // The comparison uses the zone after the fallbacks: an item without a zone prints 1 when
        // the user has one, but 0 when only the server's zone is left, since user is then 0.
        out = Printed(s, "%d", zone == user ? 1 : 0);
    } else if (kind == 8030 || Is(format, "NUMBER")) {
        out = Printed(s, "%u", zone);
    } else {
        const char* rest = format ? format : "";
        const bool longName = Take(&rest, "LONG");
        char list[4096];
        s.GetResIDString(131, list, sizeof list, 0, "");
        unsigned char name[4096];
        name[0] = 0;
        // The name is a counted text with its length in the first byte, so setting that byte to 0
        // turns a failed look-up into an empty text.
        if (!ZPGetTZNameEither(ZPTZId(zone), !longName, name, sizeof name, list[0] ? list : nullptr)) name[0] = 0;
        std::string text(reinterpret_cast<const char*>(name + 1), name[0]);
        if (Is(rest, "LITERAL")) out = Put(s, text, "GetMLItemData(TimeZone)");
        else if (Begins(rest, "ESCAPED")) out = Put(s, TagScriptString(s, text, Is(rest, "ESCAPED2")), "GetMLItemData(TimeZone)");
        else out = Put(s, Encoded(text), "GetMLItemData(TimeZone)");
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(TimeZone%d) %s = %s", int(kind), LogEscapeText(format ? format : "SHORT").c_str(),
              LogEscapeText(out).c_str());
    return out;
}

const char* ColourField(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    // Kind 29 is another way to ask for field 8044.
    const uint16_t id = kind == 29 ? 8044 : uint16_t(kind);
    const uint32_t v = Number(item, id);
    const char* out;
    // The colour sits in the upper three bytes and the lowest is dropped: 0x33669900 prints
    // #336699.
    if (Is(format, "RGB")) out = Printed(s, "#%06X", v >> 8);
    else if (Is(format, "EXISTS")) out = Printed(s, "%d", Present(item, id) ? 1 : 0);
    else out = Printed(s, "%u", v);
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(Colour%d) %s = %s", int(kind), LogEscapeText(format ? format : "NUMBER").c_str(),
              out);
    return out;
}

// The lines of the attachment summary (CR between them; a CR at the end starts no line).
std::vector<std::string> SummaryLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        size_t cr = text.find('\r', from);
        if (cr == std::string::npos) cr = text.size();
        lines.push_back(text.substr(from, cr - from));
        // Steps over the CR. An empty line between two CRs is kept, so line numbers stay in place:
        // a, CR, CR, b gives three lines.
        from = cr + 1;
    }
    return lines;
}

const char* AttachmentSummary(CICHTTP& s, const MLItem* item, const char* format) {
    uint32_t length = 0;
    uint16_t type = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldAttSumm, &type, &length);
    std::string text;
    if (v && length) {
        // Two layouts are accepted: a counted text, taken as such when the type fits and the first
        // byte equals the length less one (6 bytes starting with 5), and otherwise plain text up
        // to its first NUL or the field's end.
        if ((type == 0 || type == 130) && v[0] == length - 1) text.assign(reinterpret_cast<const char*>(v) + 1, length - 1);
        else text.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
    }
    // The cut comes before the split, so COUNT, ATTACH[n] and the joined form all work on the same
    // text.
    if (text.size() > kTagResultSize - 1) text.resize(kTagResultSize - 1);
    const std::vector<std::string> lines = SummaryLines(text);
    if (Is(format, "COUNT")) return Printed(s, "%zu", lines.size());
    if (Begins(format, "ATTACH[")) {
        char* rest = nullptr;
        long n = strtol(format + 7, &rest, 10);
        if (n < 0 || size_t(n) >= lines.size() || lines[size_t(n)].empty()) return Printed(s, "%s", "");
        const std::string& line = lines[size_t(n)];
        const size_t tab = line.find('\t');
        // The part before the tab is the extension without its dot; with no tab, substr takes the
        // whole line.
        const std::string first = line.substr(0, tab);
        if (Begins(rest, "].EXT")) return Put(s, Encoded(first), "GetMLItemData(AttSumm)");
        if (Is(rest, "].MIMETYPE")) {
            char mime[kTagResultSize];
            if (GetMIMETypeForFile(("." + first).c_str(), 0, 0, mime, sizeof mime - 1) != 0) mime[0] = 0;
            return Put(s, Encoded(mime), "GetMLItemData(AttSumm)");
        }
        if (Is(rest, "].SIZE")) {
            if (tab == std::string::npos) return Printed(s, "-1");
            long long size = atoll(line.c_str() + tab + 1);
            // A positive size counts kilobytes and a negative one megabytes: 12 prints 12288, -3
            // prints 3145728. A line without a tab has no size and prints -1 above.
            return Printed(s, "%llu", size >= 0 ? (unsigned long long)size * 1024 : (unsigned long long)(-size) * 1048576);
        }
        return Put(s, Encoded(line), "GetMLItemData(AttSumm)");
    }
    std::string joined = text;
    for (char& c : joined)
        if (c == '\r') c = '/';
    return Put(s, Encoded(joined), "GetMLItemData(AttSumm)");
}

// The index a format names ("INDEX[n]" or a leading digit, a "." after it consumed); -1 none.
long ListIndex(const char** format) {
    // INDEX[3].RAW returns 3 and leaves RAW; 2.LITERAL returns 2 and leaves LITERAL. When there is
    // no index, or its bracket is not closed, the caller's format is left as it was and can still
    // be read as a list format.
    const char* f = *format;
    long i = -1;
    char* end = nullptr;
    if (Begins(f, "INDEX[")) {
        i = strtol(f + 6, &end, 10);
        if (*end != ']') return -1;
        end++;
    } else if (isdigit(static_cast<unsigned char>(*f))) {
        i = strtol(f, &end, 10);
    } else {
        return -1;
    }
    if (*end == '.') end++;
    *format = end;
    return i;
}

// Member ids (8129) and presence states (8132): 32-bit numbers, one or all.
const char* MemberNumbers(CICHTTP& s, const MLItem* item, uint16_t id, const char* format) {
    uint32_t length = 0;
    const uint8_t* v = MLItem::FindField(item, id, nullptr, &length);
    // Counts whole 32-bit entries only; up to three spare bytes at the end are ignored, which
    // keeps the 4-byte reads below inside the field.
    const size_t count = length / 4;
    const char* log = id == 8129 ? "lMGXIMCIDs" : "lMGXIMStatus";
    const char* out;
    const char* rest = format ? format : "";
    if (!v || length == 0) {
        // An absent or empty field prints 0 for every format, LENGTH included.
        out = Printed(s, "0");
    } else if (Is(format, "COUNT")) {
        out = Printed(s, "%zu", count);
    } else if (Is(format, "EXISTS")) {
        out = Printed(s, "1");
    } else {
        long i = ListIndex(&rest);
        std::string text;
        if (i >= 0) {
            if (id == 8132 && Take(&rest, "ICON")) text = "";
            else text = size_t(i) < count ? std::to_string(ZPGetBE32(v + 4 * i)) : "0";
        } else {
            // Stopping 16 bytes short leaves room for one more entry: the longest is a comma, a
            // blank and -2147483648, 13 bytes, plus the NUL.
            for (size_t k = 0; k < count && text.size() < kTagResultSize - 16; k++) {
                if (k) text += ", ";
                const uint32_t n = ZPGetBE32(v + 4 * k);
                text += id == 8129 ? std::to_string(n) : std::to_string(int32_t(n));
            }
        }
        out = Is(rest, "LENGTH") ? Printed(s, "%zu", text.size()) : Put(s, text, log);
    }
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%s) \"%s\" = \"%s\"", log, LogEscapeText(format ? format : "LIST").c_str(),
              LogEscapeText(out).c_str());
    return out;
}

// Member names (8130): counted texts one after the other, as many as there are member ids.
const char* MemberNames(CICHTTP& s, const MLItem* item, const char* format) {
    uint32_t idsLength = 0, length = 0;
    MLItem::FindField(item, kFieldMGXIMClientIDs, nullptr, &idsLength);
    const size_t count = idsLength / 4;
    if (Is(format, "COUNT")) return Printed(s, "%zu", count);
    if (Is(format, "EXISTS")) return Printed(s, "%u", Present(item, 8130) ? 1u : 0u);
    const uint8_t* v = MLItem::FindField(item, kFieldMGXIMNames, nullptr, &length);
    std::vector<std::string> names;
    // Each name is a length byte and that many bytes. With 3 abc 2 de, at goes 0, 4, 7 and stops
    // at the length of 7. A name that would run past the field ends the loop, so the copy stays
    // inside it.
    for (uint32_t at = 0; v && names.size() < count && at < length && at + 1 + v[at] <= length; at += 1 + v[at])
        names.emplace_back(reinterpret_cast<const char*>(v) + at + 1, v[at]);
    const char* rest = format ? format : "";
    long i = ListIndex(&rest);
    if (i < 0) Take(&rest, "LIST");
    std::string text;
    if (i >= 0) {
        text = size_t(i) < names.size() ? names[size_t(i)] : "";
    } else {
        // The list is held to 4094 bytes: the loop stops once that is reached, and the last name
        // may be cut.
        for (size_t k = 0; k < names.size() && text.size() < 4094; k++) text += (k ? ", " : "") + names[k];
        if (text.size() > 4094) text.resize(4094);
    }
    bool encode = true;
    if (Take(&rest, "RAW")) encode = false;
    // The words are tried in a fixed order, so a format has to name them in it: RAW, then STRING
    // or LITERAL, then the escape. A STRING after RAW turns encoding back on.
    if (Take(&rest, "STRING")) encode = true;
    else if (Take(&rest, "LITERAL")) encode = false;
    int escapes = Take(&rest, "ESCAPED2") ? 2 : Take(&rest, "ESCAPED") ? 1 : 0;
    // HTML encoding comes before script escaping, and LENGTH below measures the result of both.
    if (encode) text = Encoded(text);
    if (escapes) text = TagScriptString(s, text, escapes == 2);
    const char* out = Is(rest, "LENGTH") ? Printed(s, "%zu", text.size()) : Put(s, text, "GetMLItemData(MGXIMNames)");
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(lMGXIMName) \"%s\" = \"%s\"",
              LogEscapeText(format ? format : "LIST.STRING").c_str(), LogEscapeText(out).c_str());
    return out;
}

}  // namespace

// Returns true with *text set for the kinds listed; for any other kind it returns false and leaves
// *text alone.
bool GetSpecialField(CICHTTP& s, const MLItem* item, int32_t kind, const char* format, const char** text) {
    switch (kind) {
        case 8027:
        case 8028: *text = FileCode(s, item, uint16_t(kind), format); return true;
        case 8029: *text = RightsField(s, item, format); return true;
        case 8030:
        case 8031: *text = TimeZoneField(s, item, kind, format); return true;
        case 8040:
        case 8093:
        case 8094:
            if (Is(format, "EXISTS")) *text = Printed(s, "%d", Present(item, uint16_t(kind)) ? 1 : 0);
            else *text = RenderItemDate(s, Number(item, uint16_t(kind)), format, format && !Is(format, "NUMBER"));
            return true;
        case 29:
        case 8044:
        case 8045: *text = ColourField(s, item, kind, format); return true;
        case 8074: *text = AttachmentSummary(s, item, format); return true;
        case 8129:
        case 8132: *text = MemberNumbers(s, item, uint16_t(kind), format); return true;
        case 8130: *text = MemberNames(s, item, format); return true;
        case 8200:
            if (!format || Is(format, "NUMBER")) {
                *text = Printed(s, "%d", int32_t(Number(item, 8200)));
            } else {
                char url[kTagURLSize];
                // A failed URL becomes an empty one and the icon is still rendered. The icon
                // number is 2025 plus the stored state, so state 2 asks for 2027.
                if (!MakeObjectURL(s, item, 1, false, url, sizeof url)) url[0] = 0;
                *text = FormatIconValue(s, TagResult(s), kTagResultSize, 2025 + int32_t(Number(item, 8200)), 0, 0, 0, 40,
                                        format, url);
            }
            ModuleLog(kLogHTTPScript, 4, "GetMLItemData(dbGreetingStatus) %s = %s",
                      LogEscapeText(format ? format : "NUMBER").c_str(), *text);
            return true;
        default: return false;
    }
}
