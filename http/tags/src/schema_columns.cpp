// Columns that no fixed column names: rendered as the list object's schema describes the field
// (text, resource string, number, date, checkbox, choice list), else by the field's data type.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>

#include "data/ml_item.h"
#include "data/schema.h"
#include "http/http_session.h"
#include "doc/docbuf.h"
#include "http/tags/icon_values.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "item_columns.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Take;
using tagwords::Printed;

// The field of the kind's id as the item holds it.
struct Field {
    bool present = false;
    // Stays -1 for an absent field, and TYPE then prints that value.
    int type = -1;
    // Points at the bytes FindField returned, without a copy here, so a Field must not outlive
    // them.
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    int32_t number = 0;
};

Field FieldOf(const MLItem* item, int32_t kind) {
    Field f;
    // Ids are 16 bits wide. Without this test the casts below would turn 65537 into 1 and read
    // another field.
    if (kind < 0 || kind > 0xFFFF) return f;
    uint16_t type = 0;
    f.value = MLItem::FindField(item, uint16_t(kind), &type, &f.length);
    f.present = f.value != nullptr;
    if (f.present) {
        f.type = type;
        f.number = MLItem::GetFieldLong(item, uint16_t(kind));
    }
    return f;
}

// The text of a text field: after its length byte (plain bytes for other types).
std::string TextOf(const Field& f) {
    // Also guarantees a length of at least 1 for the subtraction below, which would otherwise
    // wrap.
    if (!f.present || f.length == 0) return std::string();
    if (f.type == 0 || f.type == 130) {
        // The length byte is limited to the bytes really present: a field of 5 bytes whose first
        // byte says 10 yields 4 characters.
        uint32_t n = std::min<uint32_t>(f.value[0], f.length - 1);
        return std::string(reinterpret_cast<const char*>(f.value) + 1, n);
    }
    return std::string(reinterpret_cast<const char*>(f.value), f.length);
}

// The bytes of the piece of text that starts at i and is copied whole: an entity of an HTML text
// ("&" up to its ";"), else one UTF-8 character.
size_t PieceLength(const std::string& text, size_t i, bool html) {
    if (html && text[i] == '&') {
        const size_t semicolon = text.find(';', i);
        // Bounds the search so that a lone "&" is not joined to a distant semicolon; it is then
        // copied as one character. "&amp;" has its semicolon 4 bytes on and gives a piece of 5.
        if (semicolon != std::string::npos && semicolon - i <= 12) return semicolon - i + 1;
        return 1;
    }
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes to expect, and the loop below stops at the first that is
    // no continuation byte. C3 A9 gives 2, C3 followed by a letter gives 1, and the result is at
    // least 1, so the caller keeps moving.
    size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1, n = 1;
    while (n < want && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) n++;
    return n;
}

// Copies text into the result with line ends made blanks (or "&nbsp;" in HTML) and, in HTML, the
// line breaks written as <BR> too; at most 2046 characters, never half a character or entity.
// Returns the characters written.
size_t CopyWithoutBreaks(CICHTTP& s, const std::string& text, bool html) {
    char* out = TagResult(s);
    const char* blank = html ? "&nbsp;" : " ";
    size_t n = 0;
    bool full = false;
    // A piece is written whole or not at all. Once one does not fit, full stays set, so no shorter
    // piece can follow after a gap.
    auto put = [&](const char* t, size_t len) {
        if (full || n + len > kTagResultSize - 2) {
            full = true;
            return;
        }
        memcpy(out + n, t, len);
        n += len;
    };
    for (size_t i = 0; i < text.size() && !full;) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            put(blank, strlen(blank));
            // A CR LF pair counts as one line end and gives one blank.
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (html && c == '<' && strncasecmp(text.c_str() + i, "<BR", 3) == 0) {
            // Attributes and a slash are skipped, so "<br/>" and "<BR clear=all>" are both breaks.
            size_t j = i + 3;
            while (j < text.size() && text[j] != '>' && text[j] != '<') j++;
            if (j < text.size()) {
                put(blank, strlen(blank));
                // When another "<" comes before the closing bracket, reading resumes at it, so
                // that the next tag is handled on its own.
                i = text[j] == '>' ? j + 1 : j;
            } else if (text.find_first_not_of(" /", i + 3) == std::string::npos) {
                i = j;  // a break at the very end is dropped
            } else {
                // The text ends inside a tag that holds more than blanks and slashes; it is copied
                // as ordinary text.
                put(text.data() + i, j - i);
                i = j;
            }
        } else {
            const size_t piece = PieceLength(text, i, html);
            put(text.data() + i, piece);
            i += piece;
        }
    }
    out[n] = 0;
    return n;
}

const char* TextColumn(CICHTTP& s, int32_t kind, const Field& f, const char* format) {
    // Type 130 counts as HTML already and is taken as it stands, while type 0 is plain text and is
    // encoded.
    if (!format) format = f.type == 130 ? "LITERAL" : "STRING";
    std::string raw = TextOf(f);
    // The stored size, before any encoding, escaping or cutting.
    if (Is(format, "RAW.LENGTH")) return Printed(s, "%zu", raw.size());
    std::string text;
    bool html = f.type == 130;
    // These formats skip the encoding. Text that goes through TagEncodeText counts as HTML
    // afterwards, so later cuts must respect its entities.
    if (Begins(format, "ESCAPED") || Begins(format, "LITERAL") || Begins(format, "RAW")) {
        text = raw;
    } else {
        text = TagEncodeText(raw, kTagScratchSize - 1);
        html = true;
    }
    ModuleLog(kLogHTTPScript, 5, "GetMLItemData(text column %d), nRaw=%zu, raw=\"%s\"", int(kind), raw.size(),
              LogEscapeText(raw).c_str());
    bool lines = true, escaped = false;
    // The branch is empty because Take already does the work, moving format past the word. What
    // remains is tested for the escape, break and LENGTH words below.
    if (Take(&format, "LITERAL") || Take(&format, "STRING")) {
    } else if (Take(&format, "RAW")) {
        lines = false;
    }
    if (Begins(format, "ESCAPED")) {
        // The longer word is tested first, since ESCAPED is a prefix of ESCAPED2 and taking it
        // would leave the "2" behind.
        bool twice = Begins(format, "ESCAPED2");
        Take(&format, twice ? "ESCAPED2" : "ESCAPED");
        text = TagScriptString(s, text, twice);
        escaped = true;
    }
    // ALLOWBREAKS keeps line ends in each case. Escaped text keeps them too unless NOBREAKS is
    // given, and NOBREAKS does not undo the effect of RAW.
    if (Take(&format, "ALLOWBREAKS")) lines = false;
    else if (!Take(&format, "NOBREAKS") && escaped) lines = false;
    if (lines) {
        // Runs even when just LENGTH is wanted, because the length is that of the converted and
        // cut text: "a", CR LF, "b" in HTML count 1 + 6 + 1 = 8. Printed then writes the number
        // over the text.
        size_t n = CopyWithoutBreaks(s, text, html);
        return Is(format, "LENGTH") ? Printed(s, "%zu", n) : TagResult(s);
    }
    // Here the length is that of the whole text, before the cut to the result's size.
    if (Is(format, "LENGTH")) return Printed(s, "%zu", text.size());
    if (html) TagCopyCutHTML(TagResult(s), kTagResultSize, text, "GetMLItemData(text column)");
    else TagCopyCut(TagResult(s), kTagResultSize, text.data(), text.size(), "GetMLItemData(text column)");
    return TagResult(s);
}

// A number: its colour parts, a date, or decimal, hexadecimal or unsigned.
const char* NumberColumn(CICHTTP& s, const Field& f, const char* format) {
    // Unsigned, so the shifts bring in zeros for negative numbers too.
    const uint32_t v = uint32_t(f.number);
    if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
    // Red, green and blue are the upper three bytes. For 0x336699FF, "RGB,R" gives 51, "RGB,X"
    // 336699, plain "RGB" #336699, and "RGBA" all four bytes as 336699FF.
    if (Begins(format, "RGB")) {
        const char* rest = format + 3;
        if (Is(rest, ",R")) return Printed(s, "%u", v >> 24);
        if (Is(rest, ",G")) return Printed(s, "%u", (v >> 16) & 0xFF);
        if (Is(rest, ",B")) return Printed(s, "%u", (v >> 8) & 0xFF);
        if (Is(rest, "A")) return Printed(s, "%08X", v);
        if (Is(rest, ",X")) return Printed(s, "%06X", v >> 8);
        return Printed(s, "#%06X", v >> 8);
    }
    const char* rest = format ? format : "";
    if (Begins(rest, "NUMBER")) {
        rest += 6;
    } else if (Begins(rest, "DATE")) {
        rest += 4;
        if (*rest == ',') rest++;
        // A bare DATE passes null in place of an empty date format.
        return RenderItemDate(s, v, *rest ? rest : nullptr, true);
    }
    // The comma is optional, so "NUMBER,X", ",X" and "X" mean the same. The number -1 prints as
    // FFFFFFFF with X, as 4294967295 with U and as -1 otherwise.
    if (*rest == ',') rest++;
    if (Is(rest, "X")) return Printed(s, "%X", v);
    if (Is(rest, "U")) return Printed(s, "%u", v);
    return Printed(s, "%d", int32_t(v));
}

// The name the field's choice list gives its number, else the number.
const char* ChoiceColumn(CICHTTP& s, int32_t kind, int16_t form, const Field& f) {
    char list[2048];
    s.GetResStringN(uint32_t(form), kind, 10, list, sizeof list, 0, "", 0);
    // The number of the current entry. It counts up from 0, and "=" sets it anew: in
    // "Low;High=5;Urgent" the entries are 0, 5 and 6.
    long running = 0;
    for (const char* e = list; *e;) {
        const char* stop = strchr(e, ';');
        std::string entry(e, stop ? size_t(stop - e) : strlen(e));
        if (entry.size() > 255) entry.resize(255);
        // The last equals sign separates the number, so a name may contain one itself: "a=b=3" is
        // the name "a=b" with number 3.
        size_t eq = entry.rfind('=');
        if (eq != std::string::npos) {
            // Base 0 also accepts hexadecimal with 0x, and reads a leading 0 as octal.
            running = strtol(entry.c_str() + eq + 1, nullptr, 0);
            entry.resize(eq);
        }
        if (running == f.number) {
            HTMLEscapeN(entry.data(), entry.size(), TagResult(s), kTagResultSize);
            return TagResult(s);
        }
        running++;
        if (!stop) break;
        e = stop + 1;
    }
    return Printed(s, "%d", int(f.number));
}

// An id pair of an 8-byte field (site id, then message id).
const char* BinaryColumn(CICHTTP& s, int32_t kind, const Field& f, const char* format) {
    if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
    if (!format || strncasecmp(format, "MGPID", 5) != 0) return Printed(s, "%s", "");
    ModuleLog(kLogHTTPScript, 5, "GetMLItemData(binary mgp id field %d) \"%s\"", int(kind),
              LogEscapeText(format).c_str());
    const char* rest = format + 5;
    // Any other length leaves both ids at 0, and the bytes are not read.
    const bool exists = f.length == 8;
    const uint32_t site = exists ? ZPGetBE32(f.value) : 0, msg = exists ? ZPGetBE32(f.value + 4) : 0;
    int half = 0;  // 1 the message id, 2 the site id
    if (Begins(rest, ".MSGID")) half = 1, rest += 6;
    else if (Begins(rest, ".SITEID")) half = 2, rest += 7;
    // Without a half this is the site id, but the lines below then print the pair and do not use
    // it.
    const uint32_t one = half == 1 ? msg : site;
    if (Is(rest, ".EXISTS")) return Printed(s, "%d", exists ? 1 : 0);
    // The two pair forms differ in order. Site 1 and message 42 give "[1:42]" here and
    // "0000002A-00000001" below, message first.
    if (Is(rest, ".NUMBER")) return half ? Printed(s, "%u", one) : Printed(s, "[%d:%d]", int32_t(site), int32_t(msg));
    return half ? Printed(s, "%08X", one) : Printed(s, "%08X-%08X", msg, site);
}

// A present field rendered by its data type.
const char* ByDataType(CICHTTP& s, int32_t kind, const Field& f, const char* format) {
    switch (f.type) {
        case 0:
        case 130: return TextColumn(s, kind, f, format);
        case 6:
        case 7:
        case 14: return NumberColumn(s, f, format);
        case 101:
        case 103:
        case 109:
        case 122:
        case 129: return BinaryColumn(s, kind, f, format);
        default:
            // A type without a renderer still answers LENGTH; other formats give empty text and a
            // log entry.
            if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
            ModuleLog(kLogHTTPScript, 1, "GetMLItemData field type %d undefined for use in schema", f.type);
            return Printed(s, "%s", "");
    }
}

// The width and height a picture's header gives (PNG, GIF, JPEG); false when it cannot be read.
bool PictureSize(const uint8_t* p, uint32_t n, uint32_t* width, uint32_t* height) {
    // The signature takes 8 bytes and the first chunk's length and name 8 more, so width and
    // height stand at 16 and 20, and 24 bytes are enough.
    if (n >= 24 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
        *width = ZPGetBE32(p + 16);
        *height = ZPGetBE32(p + 20);
        return true;
    }
    // Four characters cover both GIF versions. The sizes are little-endian: the bytes 40 01 mean
    // 320.
    if (n >= 10 && memcmp(p, "GIF8", 4) == 0) {
        *width = uint32_t(p[6] | p[7] << 8);
        *height = uint32_t(p[8] | p[9] << 8);
        return true;
    }
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
        // Walks the segments after the two start bytes. The bound covers the furthest read, the
        // width's second byte at i + 8.
        for (uint32_t i = 2; i + 9 <= n;) {
            if (p[i] != 0xFF) return false;
            const uint8_t marker = p[i + 1];
            const uint32_t length = ZPGetBE16(p + i + 2);
            // The frame headers carry the size. C4, C8 and CC lie in the same range but are no
            // frame headers. Height comes before width here.
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                *height = ZPGetBE16(p + i + 5);
                *width = ZPGetBE16(p + i + 7);
                return true;
            }
            // A segment's length includes its own two bytes, so a smaller value cannot be right.
            if (length < 2) return false;
            // The length does not include the two marker bytes: a length of 16 moves on by 18.
            i += 2 + length;
        }
    }
    return false;
}

// A picture field: its size, its bytes as one base64 text sent at once (the result is then null),
// or the URL that serves it.
const char* PictureColumn(CICHTTP& s, const MLItem* item, int32_t kind, const Field& f, const char* format) {
    if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
    if (!f.present || !(f.type == 122 || f.type == 103 || f.type == 101 || f.type == 109 || f.type == 129)) {
        ModuleLog(kLogHTTPScript, 5, "GetMLItemData(pict column %d), no data (%d) or bogus data type (%d)", int(kind),
                  f.present ? 1 : 0, f.type);
        return Printed(s, "%s", "");
    }
    ModuleLog(kLogHTTPScript, 5, "GetMLItemData(pict column %d), fldtype=%d", int(kind), f.type);
    uint32_t width = 0, height = 0;
    // With an unreadable header both sizes are reported as 0.
    if (f.length && !PictureSize(f.value, f.length, &width, &height)) width = height = 0;
    if (Is(format, "WIDTH")) return Printed(s, "%u", width);
    if (Is(format, "HEIGHT")) return Printed(s, "%u", height);
    if (Is(format, "BASE64")) {
        // Whole groups of three bytes a piece, so that no padding falls inside the text.
        constexpr uint32_t kPiece = 1362;
        // 1362 bytes become 1816 characters, which fit the result buffer. A picture of 3000 bytes
        // goes out in pieces of 1362, 1362 and 276.
        for (uint32_t at = 0; at < f.length;) {
            const uint32_t n = std::min(kPiece, f.length - at);
            char* out = TagResult(s);
            const uint64_t written = Base64Encode(f.value + at, n, out, kTagResultSize);
            // A failed send ends the loop, and the rest of the picture is not sent.
            if (s.SndData(out, int64_t(written)) != 0) break;
            at += n;
        }
        TagResult(s)[0] = 0;
        return nullptr;
    }
    char url[kTagURLSize];
    if (!MakeObjectURL(s, item, 0, true, url, sizeof url)) url[0] = 0;
    const std::string list = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    // The encoded address is limited to one less than the result's size, leaving room for the
    // terminator that the copy below includes.
    const std::string html = TagEncodeText(list + "?Action=LBlobFld" + std::to_string(kind) + "_" + url, kTagResultSize - 1);
    memcpy(TagResult(s), html.c_str(), html.size() + 1);
    return TagResult(s);
}

// A present or absent field rendered as its schema column says.
const char* ByColumn(CICHTTP& s, const MLItem* item, int32_t kind, const SchemaFieldInfo& column, const Field& f, const char* format) {
    switch (column.type) {
        case 0:
            // The stored data may differ from what the schema says: a number in a text column is
            // printed as a number, and types that are neither give empty text.
            if (f.present && (f.type == 6 || f.type == 7 || f.type == 14)) return NumberColumn(s, f, format);
            if (!f.present || (f.type != 0 && f.type != 130)) return Printed(s, "%s", "");
            return TextColumn(s, kind, f, format);
        case 2:
            if (Is(format, "NUMBER")) return Printed(s, "%d", int(f.number));
            if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
            if (!f.present) return Printed(s, "%s", "");
            {
                char text[kTagResultSize];
                // Stored numbers count from 0 and the strings from 1, so 0 fetches string 1.
                s.GetResString(column.formID, f.number + 1, text, sizeof text, 0, "");
                TagEncodeCut(TagResult(s), kTagResultSize, text, "GetMLItemData(resource string column)");
            }
            return TagResult(s);
        case 1: {
            ModuleLog(kLogHTTPScript, 5, "GetMLItemData(icon column %d), raw=%d", int(kind), int(f.number));
            if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
            char url[kTagURLSize];
            if (!MakeObjectURL(s, item, 1, false, url, sizeof url)) url[0] = 0;
            return FormatIconValue(s, TagResult(s), kTagResultSize, f.number, 0, 0, 0, 40, format, url);
        }
        case 4: return PictureColumn(s, item, kind, f, format);
        case 8:
        case 32:
            // The label is fetched for a nonzero number; otherwise the result is empty. Column
            // type 8 has no ALT and goes on to the number formats.
            if (column.type == 32 && Is(format, "ALT")) {
                char label[2048];
                label[0] = 0;
                if (f.number != 0) s.GetResStringN(uint32_t(column.formID), kind, 9, label, sizeof label, 0, "", 0);
                HTMLEscapeN(label, strlen(label), TagResult(s), kTagResultSize);
                return TagResult(s);
            }
            return NumberColumn(s, f, format);
        case 16: {
            if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
            // The last argument is false for NUMBER alone.
            return RenderItemDate(s, uint32_t(f.number), format, !Is(format, "NUMBER"));
        }
        case 64:
            if (Is(format, "LENGTH")) return Printed(s, "%u", f.length);
            if (Is(format, "NUMBER")) return Printed(s, "%d", int(f.number));
            return ChoiceColumn(s, kind, column.formID, f);
        default:
            if (s.logLevel >= 4)
                ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%d): Unknown column type %d, using default formatting",
                          int(kind), int(column.type));
            // An unknown column type is treated as if no schema described the field.
            return f.present ? ByDataType(s, kind, f, format) : Printed(s, "%s", "");
    }
}

}  // namespace

const char* GetSchemaColumn(CICHTTP& s, const MLItem* item, int32_t kind, const char* format) {
    // EXISTS, TYPE and the zero for an absent field are answered from the item alone, before the
    // schema is touched.
    const Field f = FieldOf(item, kind);
    if (Is(format, "EXISTS")) return Printed(s, "%d", f.present ? 1 : 0);
    if (Is(format, "TYPE")) return Printed(s, "%d", f.type);
    // NUMBER is matched as a prefix, so "NUMBER,X" of an absent field gives "0" as well.
    if (!f.present && (Is(format, "LENGTH") || Begins(format, "NUMBER"))) return Printed(s, "0");
    const int16_t objID = s.GetCurrentObjID();
    CSchema* schema = s.GetObjectSchema(objID);
    const MLItem* container = s.GetObjectItem(objID);
    // CreateColumn needs an object and subtype; without a current object's item the rendered item
    // supplies them.
    if (!container) container = item;
    // Zeroed, because FreeSchemaFieldInfo below also runs when no schema filled it.
    SchemaFieldInfo column{};
    // The range test protects the cast to int16_t; ids from 32768 up are rendered by data type. An
    // existing column is preferred, and CreateColumn is tried only when there is none.
    bool described = schema && kind >= -32768 && kind <= 32767 &&
                     (schema->GetColumnByID(int16_t(kind), &column) == 0 ||
                      schema->CreateColumn(int16_t(kind), container->ObjType, container->SubType, &column) == 0);
    const char* text;
    // Rendering has to finish before the column is freed, as ByColumn reads from it.
    if (described) text = ByColumn(s, item, kind, column, f, format);
    else text = f.present ? ByDataType(s, kind, f, format) : Printed(s, "%s", "");
    // The copy owns its choice names and long title; the text is printed into the session's own.
    FreeSchemaFieldInfo(&column);
    // Null means PictureColumn has already sent the base64 text itself, so there is nothing to
    // log.
    if (text)
        ModuleLog(kLogHTTPScript, 4, "GetMLItemData(%d) %s=\"%s\"", int(kind), LogEscapeText(format ? format : "").c_str(),
                  LogEscapeText(text).c_str());
    return text;
}
