// The print forms of the FIELD tag for what a value is and for its data and text: ID, INDEX, TYPE,
// CRC, ATTR, the validator forms, BASE64, MGPID, the text forms (STRING, LITERALSTRING, MLSTRING,
// ESCAPED, URLESCAPED, PASSWORD, LENGTH, STRLEN), and the dispatch of every print keyword.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/cptext.h"
#include "charset/crc.h"
#include "doc/docbuf.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/request_utils.h"
#include "field_print_forms.h"
#include "http/tags/picture_url.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/template/styled_text.h"
#include "http/text_helpers.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Printed;

constexpr size_t kTextFormLimit = 4095;  // bytes of text the non-streamed text forms read
constexpr size_t kStreamPiece = 2047;    // bytes of output handed to SndData at once

// The length of the well-formed UTF-8 character at p (n bytes left): no overlong forms, no
// surrogates, nothing above U+10FFFF; 0 when the bytes are none.
size_t UTF8Char(const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (n == 0) return 0;
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return len;
}

// The length of the character at p in its code page (at least 1, never past n).
size_t CharAt(const char* p, size_t n, uint16_t codePage) {
    size_t c = 1;
    if (codePage == kCPUTF8) c = UTF8Char(p, n);
    else if (n >= 4 || (n >= 2 && codePage != 1200 && codePage != 1201)) c = CharLenCP(p, codePage);
    return c == 0 ? 1 : std::min(c, n);
}

const char* Put(CICHTTP& s, const std::string& text, const char* what) { return TagPutText(s, text, what); }

bool IsTextType(int16_t type) { return type == 0 || type == 100 || type == 107; }

// Sends text in pieces; false (logged under what) at the first failed send.
bool Stream(CICHTTP& s, const std::string& text, const char* what) {
    for (size_t at = 0; at < text.size(); at += kStreamPiece) {
        size_t n = std::min(kStreamPiece, text.size() - at);
        ZPErr err = s.SndData(text.data() + at, int64_t(n));
        if (err) {
            ModuleLog(kLogHTTPScript, 2, "X-MG-FIELD (%s):  SndData returned error '%d'", what, int(err));
            return false;
        }
    }
    return true;
}

// ---- forms that show what a value is ----

const char* PrintIdentity(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    const FieldValue* v = in.value;
    if (!v || in.defaulted) return Printed(s, "-1");
    if (Is(k, "ID")) return Printed(s, "%u", unsigned(uint16_t(v->fieldID)));
    if (Is(k, "INDEX")) return Printed(s, "%d", int(v->index));
    return Printed(s, "%d", int(v->type));
}

const char* PrintCRC(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    uint32_t crc = 0;
    if (const FieldValue* v = in.value) {
        uint64_t n = 0;
        const uint8_t* p = nullptr;
        uint8_t number[4];
        if (v->type == 0 || v->type == 100 || v->type == 80) {
            p = GetFieldValueData(v, &n);
        } else if (v->type == 14) {
            uint32_t x = uint32_t(GetFieldValueNumber(v, false));
            for (int i = 0; i < 4; i++) number[i] = uint8_t(x >> (8 * i));
            p = number, n = 4;
        } else if (v->type == 6 || v->type == 7) {
            uint16_t x = uint16_t(GetFieldValueNumber(v, false));
            number[0] = uint8_t(x), number[1] = uint8_t(x >> 8);
            p = number, n = 2;
        } else {
            p = GetFieldValueHandle(v, &n);
        }
        crc = p && n ? CalcCRC32(p, n) : 0;
    }
    return Is(k + 3, ".HEX") ? Printed(s, "%08X", crc) : Printed(s, "%u", crc);
}

struct AttrFlag {
    const char* name;
    uint32_t bit;
};
// Longer names first where one begins with another (EDITSELECT before EDITABLE is not needed:
// the names differ before their ends).
const AttrFlag kAttrFlags[] = {
    {"BOLD", 0x1}, {"ITALIC", 0x2}, {"UNDERLINE", 0x4}, {"OUTLINE", 0x8}, {"SHADOW", 0x10},
    {"CONDENSE", 0x20}, {"EXTEND", 0x40}, {"PROTECTED", 0x80}, {"HIDDEN", 0x100}, {"SELECTABLE", 0x200},
    {"INSERT", 0x400}, {"EDITABLE", 0x800}, {"DBLCLICK", 0x1000}, {"SELECTED", 0x2000},
    {"NOOPENSPACE", 0x4000}, {"BORDER", 0x8000}, {"GRAY", 0x10000}, {"COLOUR", 0x20000}, {"WRAP", 0x40000},
    {"RJUST", 0x80000}, {"FULLJUST", 0x100000}, {"PASSWORD", 0x200000}, {"VCENTER", 0x1000000},
    {"VBOTTOM", 0x2000000}, {"ADMIN", 0x4000000}, {"TRANSPARENT", 0x8000000}, {"EDITSELECT", 0x80000000u},
};

// ATTR.NAME: "1" when the bit of the flag is set; several names joined by "+" must all be set.
// false when the first name is none of the table.
bool ReadAttrFlags(const char* text, uint32_t word, bool* set) {
    bool any = false;
    *set = true;
    while (*text) {
        const AttrFlag* found = nullptr;
        for (const AttrFlag& f : kAttrFlags)
            if (Begins(text, f.name) && (text[strlen(f.name)] == 0 || text[strlen(f.name)] == '+')) found = &f;
        if (!found) break;
        any = true;
        if (!(word & found->bit)) *set = false;
        text += strlen(found->name);
        if (*text == '+') text++;
    }
    return any;
}

const char* PrintAttr(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    const char* rest = k + 4;
    if (Begins(rest, "IBUTES")) rest += 6;
    uint32_t word = 0;
    if (in.value) word = in.defaulted ? uint32_t(GetFieldValueNumber(in.value, false)) : in.value->attr114;
    if (*rest == '.') {
        bool set = false;
        if (ReadAttrFlags(rest + 1, word, &set)) return Printed(s, "%d", set ? 1 : 0);
        return Printed(s, "%u", word);
    }
    if (*rest == ',') {
        if (rest[1] == 'x') return Printed(s, "%x", word);
        if (rest[1] == 'X') return Printed(s, "%X", word);
    }
    return Printed(s, "%u", word);
}

const char* PrintValidator(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    if (Is(k, "VALIDATOROBJID")) return Printed(s, "%d", in.value ? int(in.value->attr133) : -1);
    int result = in.value ? in.value->attr132 : 0;
    if (Is(k + 15, ".INPROGRESS")) return Printed(s, "%d", result == 1 ? 1 : 0);
    return Printed(s, "%d", result);
}

const char* PrintBase64(CICHTTP& s, const FieldPrintInput& in) {
    uint64_t n = 0;
    const uint8_t* p = in.value ? GetFieldValueHandle(in.value, &n) : nullptr;
    if (!p || n == 0) return nullptr;
    // Pieces of whole three-byte groups, so that "=" can only come at the very end.
    char piece[kStreamPiece + 1];
    const uint64_t groupBytes = kStreamPiece / 4 * 3;
    for (uint64_t at = 0; at < n; at += groupBytes) {
        uint64_t take = std::min<uint64_t>(groupBytes, n - at);
        uint64_t w = Base64Encode(p + at, take, piece, sizeof piece);
        if (s.SndData(piece, int64_t(w))) break;
    }
    return nullptr;
}

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

const char* PrintObjectID(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    uint32_t site = 0, msg = 0;
    bool found = false;
    uint64_t n = 0;
    const uint8_t* p = in.value && in.value->type == 122 ? GetFieldValueHandle(in.value, &n) : nullptr;
    if (p && n == 8) site = BE32(p), msg = BE32(p + 4), found = true;
    const char* rest = k + 5;
    int which = 0;  // 0 both, 1 the message id, 2 the site id
    if (Begins(rest, ".MSGID")) which = 1, rest += 6;
    else if (Begins(rest, ".SITEID")) which = 2, rest += 7;
    uint32_t one = which == 2 ? site : msg;
    if (Begins(rest, ".EXISTS")) return Printed(s, "%d", found ? 1 : 0);
    if (Begins(rest, ".NUMBER"))
        return which ? Printed(s, "%u", one) : Printed(s, "[%d:%d]", int32_t(site), int32_t(msg));
    return which ? Printed(s, "%08X", one) : Printed(s, "%08X-%08X", msg, site);
}

// ---- text forms ----

// The value's text: the text types and type 80, and the bytes of a raw value of field 8012; up to
// its first NUL.
std::string_view ValueText(const FieldValue* v) {
    if (!v) return {};
    uint64_t n = 0;
    const uint8_t* p = nullptr;
    if (IsTextType(v->type) || v->type == 80) p = GetFieldValueData(v, &n);
    else if (v->type == 122 && v->fieldID == 8012) p = GetFieldValueHandle(v, &n);
    if (!p) return {};
    const void* nul = memchr(p, 0, n);
    if (nul) n = uint64_t(static_cast<const uint8_t*>(nul) - p);
    return {reinterpret_cast<const char*>(p), size_t(n)};
}

// The first limit bytes of text, not ending inside a character of its code page.
std::string_view Head(std::string_view text, size_t limit, uint16_t codePage) {
    if (text.size() <= limit) return text;
    size_t n = 0;
    while (n < limit) {
        size_t c = CharAt(text.data() + n, text.size() - n, codePage);
        if (n + c > limit) break;
        n += c;
    }
    return text.substr(0, n);
}

const char* PrintLength(CICHTTP& s, const FieldPrintInput& in) {
    const FieldValue* v = in.value;
    uint64_t n = 0;
    if (v) {
        if (v->type == 0 || v->type == 100 || v->type == 80) GetFieldValueData(v, &n);
        else if (v->type == 14) n = 4;
        else if (v->type == 6 || v->type == 7) n = 2;
        else if (v->data) n = v->dataLength;
    }
    return Printed(s, "%" PRIu64, n);
}

const char* PrintStrLen(CICHTTP& s, const FieldPrintInput& in) {
    std::string_view t = Head(ValueText(in.value), kTextFormLimit, in.codePage);
    size_t count = 0;
    for (size_t at = 0; at < t.size(); count++) at += CharAt(t.data() + at, t.size() - at, in.codePage);
    return Printed(s, "%zu", count);
}

const char* PrintPassword(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    const char* comma = strchr(k, ',');
    char fill = comma && comma[1] ? comma[1] : '*';
    size_t n = std::min<size_t>(ValueText(in.value).size(), 2047);
    if (in.value && in.value->type == 80) n = 0;
    std::string text(n, fill);
    std::string encoded;
    AppendHTMLEncoded(&encoded, text, false);
    return Put(s, encoded, "X-MG-FIELD PASSWORD");
}

bool Trusted(const FieldPrintInput& in) { return (in.runFlags & 1) != 0; }

// STRING and, in a trusted template, LITERALSTRING: the whole text, sent in pieces.
const char* PrintStreamedText(CICHTTP& s, const FieldPrintInput& in, bool literal) {
    std::string text = FieldTextToPage(ValueText(in.value), in.codePage, TagPageCodePage(s));
    if (literal) {
        Stream(s, text, "LITERALSTRING");
        return nullptr;
    }
    std::string encoded;
    AppendHTMLEncoded(&encoded, text, true);
    Stream(s, encoded, "STRING");
    return nullptr;
}

const char* PrintMultiLine(CICHTTP& s, const FieldPrintInput& in) {
    std::string text = FieldTextToPage(Head(ValueText(in.value), kTextFormLimit, in.codePage), in.codePage,
                                       TagPageCodePage(s));
    std::string encoded;
    AppendHTMLEncoded(&encoded, text, false);
    return Put(s, encoded, "X-MG-FIELD MLSTRING");
}

const char* PrintEscaped(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    std::string text = FieldTextToPage(Head(ValueText(in.value), kTextFormLimit, in.codePage), in.codePage,
                                       TagPageCodePage(s));
    // ESCAPED2 escapes the escaped text once more (a script inside a script).
    return Put(s, TagScriptString(s, text, k[7] == '2'), "X-MG-FIELD ESCAPED");
}

// The reserved characters of URLs.
const char kURLReservedSet[] = "<>\"#%{}|\\^~[]()'`/?+:&";

const char* PrintURLEscaped(CICHTTP& s, const FieldPrintInput& in) {
    std::string text = FieldTextToPage(Head(ValueText(in.value), kTextFormLimit, in.codePage), in.codePage, kCPUTF8);
    char* out = TagResult(s);
    out[0] = 0;
    if (!text.empty()) PercentEncodeN(text.data(), text.size(), out, kTagResultSize, kURLReservedSet, kCPUTF8);
    return out;
}

// IMGURL: the URL of the picture that the text names, encoded for the attribute it lands in.
const char* PrintPictureURL(CICHTTP& s, const FieldPrintInput& in) {
    std::string name(Head(ValueText(in.value), kTextFormLimit, in.codePage));
    char url[kTagResultSize];
    MakePictureURL(s, url, sizeof url, name.c_str());
    return Put(s, TagEncodeText(url, kTagResultSize - 1), "X-MG-FIELD IMGURL");
}

// STYLED[.][LATE.]id[.index]: the text rendered with the styling that another field holds (a
// late field with LATE.); the text as STRING prints it when there is no such styling.
const char* PrintStyled(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    const char* p = k + 6;
    if (*p) p++;
    const bool late = Begins(p, "LATE.");
    if (late) p += 5;
    if (!isdigit(static_cast<unsigned char>(*p))) return PrintStreamedText(s, in, false);
    char* end = nullptr;
    const int16_t id = int16_t(strtoul(p, &end, 10));
    int32_t index = 0;
    if (*end && isdigit(static_cast<unsigned char>(end[1]))) index = int32_t(strtol(end + 1, nullptr, 10));
    FieldValue local{};
    ClearFieldValue(&local);
    const FieldValue* style = nullptr;
    if (late) style = s.FindLateField(-1, id, index);
    else if (const FieldList* form = s.CoreFormFields()) style = FindFieldValue(form, id, index);
    if (!style && !late) style = s.GetFormFieldValue(-1, id, index, &local);
    uint64_t styledLength = 0;
    const uint8_t* styled = style && (style->fieldID == 8046 || style->type == 111)
                                ? GetFieldValueHandle(style, &styledLength)
                                : nullptr;
    const std::string_view text = ValueText(in.value);
    if (!styled || styledLength == 0 || text.empty()) {
        ClearFieldValue(&local);
        return PrintStreamedText(s, in, false);
    }
    uint8_t embed = 0;
    uint16_t flags = kStyledEscapeMarkup;
    if (in.record && in.cursor) {
        while (const char* a = GetTagArg(s, *in.record, in.cursor, nullptr)) {
            if (Is(a, "EMBED")) embed = 1;
            else if (Is(a, "AUTOPLAY")) embed = 3;
            else if (Is(a, "ESCAPED")) flags |= kStyledJavaScript;
        }
    }
    ZPErr e = RenderStyledText(s, text.data(), text.size(), styled, styledLength, embed, in.codePage,
                               TagPageCodePage(s), flags);
    if (e) ModuleLog(kLogHTTPScript, 2, "X-MG-FIELD (STYLED):  rendering returned error '%d'", int(e));
    ClearFieldValue(&local);
    return nullptr;
}

}  // namespace

// ---- shared text helpers ----

const char* TagPutText(CICHTTP& s, std::string_view text, const char* what) {
    char* out = TagResult(s);
    size_t n = text.size();
    if (n > kTagResultSize - 1) {
        n = kTagResultSize - 1;
        // An entity is at most "&quot;": a "&" among the last five bytes without its ";" goes.
        size_t amp = text.rfind('&', n - 1);
        if (amp != std::string_view::npos && n - amp < 6 && text.substr(amp, n - amp).find(';') == std::string_view::npos)
            n = amp;
    }
    // Back to the first byte of a character.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    TagCopyCut(out, kTagResultSize, text.data(), n, what);
    if (n < text.size()) ModuleLog(kLogHTTPScript, 2, "%s: text of %zu bytes cut to %zu", what, text.size(), n);
    return out;
}

uint16_t TagPageCodePage(CICHTTP& s) {
    return s.outputCharset == 20000 || s.outputCharset == 0 ? kCPUTF8 : s.outputCharset;
}

std::string FieldTextToPage(std::string_view text, uint16_t codePage, uint16_t toCodePage) {
    std::string bytes(text);
    if (codePage != toCodePage && codePage != 0 && !text.empty()) {
        std::string converted(text.size() * 4 + 8, '\0');
        uint32_t n = ConvertStrCharsetN(text.data(), uint32_t(text.size()), codePage, converted.data(),
                                        uint32_t(converted.size()), toCodePage);
        if (n > 0) {
            converted.resize(n);
            bytes.swap(converted);
        }
    }
    if (toCodePage != kCPUTF8) return bytes;
    // Whole UTF-8 characters only: any other byte becomes U+FFFD.
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        size_t c = UTF8Char(bytes.data() + at, bytes.size() - at);
        if (c == 0) {
            out += "\xEF\xBF\xBD";
            at++;
            continue;
        }
        out.append(bytes, at, c);
        at += c;
    }
    return out;
}

void AppendHTMLEncoded(std::string* out, std::string_view text, bool lineBreaks) {
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        switch (c) {
        case '&': *out += "&amp;"; break;
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        case '"': *out += "&quot;"; break;
        case '\'': *out += "&#39;"; break;
        case '\r':
        case '\n':
            if (!lineBreaks) {
                *out += c;
                break;
            }
            *out += "<br />";
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
            break;
        default: *out += c;
        }
    }
}

bool FieldValueIsSound(const FieldValue* v) {
    if (!v) return false;
    switch (v->type) {
    case 0:
        // Inline: a length byte within the area; in a block: at least the length byte.
        return v->data ? v->dataLength >= 1 : v->inlineArea[0] <= kFieldInlineText;
    case 6:
    case 7:
    case 14:
        return true;
    default:
        // Texts and raw data live in their block; a length without one cannot be read.
        if (!v->data && v->dataLength != 0) return false;
        if (v->type == 80 && !v->data) return true;
        return v->dataLength <= (uint64_t(1) << 31);
    }
}

// ---- the dispatch ----

const char* PrintFieldValue(CICHTTP& s, const FieldPrintInput& input, const char* k) {
    FieldPrintInput in = input;
    if (in.value && !FieldValueIsSound(in.value)) {
        ModuleLog(kLogHTTPScript, 1, "X-MG-FIELD: field %d.%d of type %d has a length its data cannot hold; printed as none",
                  int(in.fieldID), int(in.index), int(in.value->type));
        in.value = nullptr;
    }
    if (!k) return nullptr;
    // Order of the dispatch: the first match prints.
    if (Is(k, "ID") || Is(k, "INDEX") || Is(k, "TYPE")) return PrintIdentity(s, in, k);
    if (Begins(k, "CRC")) return PrintCRC(s, in, k);
    if (Begins(k, "ATTR")) return PrintAttr(s, in, k);
    if (Is(k, "VALIDATOROBJID") || Begins(k, "VALIDATORRESULT")) return PrintValidator(s, in, k);
    if (Is(k, "BASE64")) return PrintBase64(s, in);
    if (Begins(k, "MGPID")) return PrintObjectID(s, in, k);
    if (Is(k, "LITERALSTRING")) return PrintStreamedText(s, in, Trusted(in));
    if (Begins(k, "PASSWORD")) return PrintPassword(s, in, k);
    if (Is(k, "LENGTH")) return PrintLength(s, in);
    if (Is(k, "STRLEN")) return PrintStrLen(s, in);
    if (Is(k, "STRING")) return PrintStreamedText(s, in, false);
    if (Is(k, "MLSTRING") || Is(k, "MULTILINESTRING")) return PrintMultiLine(s, in);
    if (Begins(k, "ESCAPED")) return PrintEscaped(s, in, k);
    if (Is(k, "URLESCAPED")) return PrintURLEscaped(s, in);
    if (Is(k, "IMGURL")) return PrintPictureURL(s, in);
    if (Begins(k, "STYLED")) return PrintStyled(s, in, k);
    return PrintNumericForm(s, in, k);
}
