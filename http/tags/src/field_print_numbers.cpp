// FIELD's print forms for numbers and what numbers stand for: NUMBER, RGB, FONTSIZE, CHARSET,
// CHECKBOX, POINT, RECT, DURATION, DATE, the choice lists (LIST, IF, NLIST, NUMFIELD) and ICON.
#include <strings.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "field_print_forms.h"
#include "http/http_session.h"
#include "http/tags/icon_values.h"
#include "http/tags/tag_dates.h"
#include "http/tags/tag_run.h"
#include "http/template/template_run.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_numtext.h"
#include "tag_words.h"

namespace {

using tagwords::Is;
using tagwords::Begins;
using tagwords::Printed;

// Text goes out as it stands, cut to the result buffer, so a caller that needs it encoded for HTML
// must do that first, as PutEncoded does.
const char* Put(CICHTTP& s, const std::string& text) { return TagPutText(s, text, "X-MG-FIELD"); }

const char* PutEncoded(CICHTTP& s, const std::string& text, uint16_t codePage) {
    std::string encoded;
    // Conversion to the page's code page comes before encoding, so that the encoder sees the bytes
    // that will really be sent. Line breaks stay as they are, since the last argument is false.
    AppendHTMLEncoded(&encoded, FieldTextToPage(text, codePage, TagPageCodePage(s)), false);
    return Put(s, encoded);
}

// Null counts as not numeric, so callers may pass a missing value straight in.
bool IsNumeric(const FieldValue* v) { return v && (v->type == 6 || v->type == 7 || v->type == 14); }

// The value's text (text types), up to its first NUL.
std::string Text(const FieldValue* v) {
    // Type 80 gives no text here, unlike in ValueText of the text forms. The result is a copy, so
    // it outlives a later ClearFieldValue on v, which ResourceList and PrintNumField rely on.
    if (!v || !(v->type == 0 || v->type == 100 || v->type == 107)) return {};
    uint64_t n = 0;
    const uint8_t* p = GetFieldValueData(v, &n);
    if (!p) return {};
    std::string t(reinterpret_cast<const char*>(p), size_t(n));
    // Without a NUL, find returns npos and substr keeps the whole text.
    return t.substr(0, t.find('\0'));
}

// The form is picked by what follows the first comma of the keyword: "NUMBER,X" is upper-case
// hexadecimal, and anything unknown falls through to signed decimal.
const char* PrintNumber(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    long n = FieldNumber(in.value);
    const char* comma = strchr(k, ',');
    char c = comma ? comma[1] : 0;
    // The cast through uint32_t drops the sign extension where long has 64 bits: -1 prints as
    // FFFFFFFF, not as sixteen digits.
    if (c == 'X') return Printed(s, "%lX", static_cast<unsigned long>(uint32_t(n)));
    if (c == 'x') return Printed(s, "%lx", static_cast<unsigned long>(uint32_t(n)));
    if (c == 'u') return Printed(s, "%lu", static_cast<unsigned long>(uint32_t(n)));
    if (c == '0' && comma[2] == 'x') return Printed(s, "%0x", unsigned(n));
    if (c == '0' && comma[2] == 'X') return Printed(s, "%0X", unsigned(n));
    return Printed(s, "%ld", n);
}

// A value that is not a number prints its own text, and a missing one counts as 0 and prints
// "#000000". For the number 0x11223344 the plain form gives "#112233", ",R" gives "11", ",Rd"
// gives "17", ",A" gives "44" and ",a" gives "#11223344".
const char* PrintRGB(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    if (in.value && !IsNumeric(in.value)) {
        std::string t = Text(in.value);
        return t.empty() ? nullptr : PutEncoded(s, t.substr(0, 2047), in.codePage);
    }
    uint32_t number = uint32_t(FieldNumber(in.value));
    uint32_t colour = number >> 8;  // the top three bytes
    bool hashForm = true, whole = false, hex = true;
    const char* comma = strchr(k, ',');
    // Letters apply from left to right, so the last component letter wins, and the first unknown
    // character ends the reading. Case matters for A alone: "A" picks the lowest byte, while "a"
    // takes the whole number and keeps the "#" unless a base letter follows.
    for (const char* p = comma ? comma + 1 : ""; *p; p++) {
        char c = *p;
        if (c == 'R' || c == 'r') colour = (number >> 24) & 0xFF, hashForm = false;
        else if (c == 'G' || c == 'g') colour = (number >> 16) & 0xFF, hashForm = false;
        else if (c == 'B' || c == 'b') colour = (number >> 8) & 0xFF, hashForm = false;
        else if (c == 'A') colour = number & 0xFF, hashForm = false;
        else if (c == 'a') colour = number, whole = true;
        else if (c == 'X' || c == 'x') hashForm = false, hex = true;
        else if (c == 'D' || c == 'd' || c == 'U' || c == 'u') hashForm = false, hex = false;
        else break;
    }
    if (hashForm) return whole ? Printed(s, "#%08X", colour) : Printed(s, "#%06X", colour & 0xFFFFFF);
    return hex ? Printed(s, "%X", colour) : Printed(s, "%u", colour);
}

const char* PrintFontSize(CICHTTP& s, const FieldPrintInput& in) {
    int32_t size = FieldNumber(in.value);
    // A missing, zero or unreadable size becomes 10 before any scaling, so the default is scaled
    // too.
    if (size == 0) size = 10;
    const char* agent = s.reqHeaders.GetValue("user-agent");
    if (agent && *agent) {
        // The size times 72/96, with halves rounded up: 10 gives 720, which is 7 times 96 with 48
        // left over, so 8 is printed; 12 gives exactly 9. The product is taken in 64 bits so that
        // a large stored size cannot overflow.
        int64_t scaled = int64_t(size) * 72;
        size = int32_t(scaled / 96 + (scaled % 96 >= 48 ? 1 : 0));
    }
    return Printed(s, "%d", size);
}

const char* PrintCharset(CICHTTP& s, const FieldPrintInput& in) {
    // A value of another type than 7 is ignored and the default is looked up in its place.
    uint16_t cp = in.value && in.value->type == 7 ? uint16_t(GetFieldValueNumber(in.value, false)) : 10000;
    cp = GetInternetCodePage(cp);
    // This code page gets its name here, before the general lookup; a code page that
    // CPToCharsetName has no name for prints nothing.
    if (cp == 20002) return Printed(s, "SHIFT_JIS");
    const char* name = CPToCharsetName(cp);
    return name ? Printed(s, "%s", name) : nullptr;
}

const char* PrintCheckbox(CICHTTP& s, const FieldPrintInput& in) {
    if (!in.value) return nullptr;
    // A stored zero prints a space, whereas a missing value prints nothing at all; the null test
    // above keeps the two apart.
    if (IsNumeric(in.value)) return Printed(s, "%c", FieldNumber(in.value) ? 'X' : ' ');
    std::string t = Text(in.value);
    return t.empty() ? nullptr : PutEncoded(s, t.substr(0, 2047), in.codePage);
}

// The 16-bit values of a raw value held in host order.
bool RawShorts(const FieldValue* v, size_t count, bool exact, int16_t* out) {
    if (!v || v->type != 122) return false;
    uint64_t n = 0;
    const uint8_t* p = GetFieldValueHandle(v, &n);
    // With exact the length must match to the byte, while without it longer data passes and its
    // tail is ignored. On false, out is left unset, so callers must not read it.
    if (!p || n < count * 2 || (exact && n != count * 2)) return false;
    memcpy(out, p, count * 2);
    return true;
}

// The selector letter after a prefix keyword: the letter at at, or after a "." there.
char Selector(const char* k, size_t at) {
    // The length test keeps k[at] within the keyword, and after a "." the next character is at
    // worst the terminator. "POINT.H" and "POINTH" both give 'H', and plain "POINT" gives 0.
    if (strlen(k) <= at) return 0;
    return k[at] == '.' ? k[at + 1] : k[at];
}

const char* PrintPoint(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    int h = 0, v = 0;
    int16_t raw[2];
    if (in.value && in.value->type == 14) {
        uint32_t n = uint32_t(FieldNumber(in.value));
        // The low half is horizontal and the high half vertical, each signed: 0x00030005 prints
        // "(5, 3)".
        h = int16_t(n & 0xFFFF), v = int16_t(n >> 16);
    } else if (RawShorts(in.value, 2, true, raw)) {
        // Raw data holds the vertical value first, the reverse of the printed order.
        v = raw[0], h = raw[1];
    } else if (in.value && in.value->type == 0) {
        return PutEncoded(s, Text(in.value), in.codePage);
    } else {
        return nullptr;
    }
    char c = Selector(k, 5);
    // strchr also finds the terminator when asked for 0, so without the test of c a keyword with
    // no selector would print h alone instead of the pair.
    if (strchr("HXhx", c) && c) return Printed(s, "%d", h);
    if (strchr("VYvy", c) && c) return Printed(s, "%d", v);
    return Printed(s, "(%d, %d)", h, v);
}

const char* PrintRect(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    int16_t r[4];
    // Longer raw data is accepted and its first eight bytes are the rectangle.
    if (!RawShorts(in.value, 4, false, r)) {
        if (in.value && in.value->type == 0) return PutEncoded(s, Text(in.value), in.codePage);
        return nullptr;
    }
    int top = r[0], left = r[1], bottom = r[2], right = r[3];
    switch (Selector(k, 4)) {
    case 'T': case 't': return Printed(s, "%d", top);
    case 'L': case 'l': return Printed(s, "%d", left);
    case 'B': case 'b': return Printed(s, "%d", bottom);
    case 'R': case 'r': return Printed(s, "%d", right);
    // Width and height are distances, so swapped edges still give a positive number: left 10 and
    // right 4 give 6.
    case 'W': case 'w': return Printed(s, "%d", abs(right - left));
    case 'H': case 'h': return Printed(s, "%d", abs(bottom - top));
    default: return Printed(s, "(%d, %d, %d, %d)", top, left, bottom, right);
    }
}

// The form of the item at hand takes precedence; the form of the input serves when there is no
// item.
uint16_t ItemForm(const FieldPrintInput& in) { return in.item ? in.item->FormID : in.formID; }

const char* PrintDuration(CICHTTP& s, const FieldPrintInput& in) {
    uint32_t seconds = 0;
    if (IsNumeric(in.value)) {
        seconds = uint32_t(FieldNumber(in.value));
    } else if (in.value) {
        std::string t = Text(in.value);
        // A text with anything but digits in it is printed as written rather than read as seconds.
        // An empty text passes this test and counts as 0 seconds, like a missing value.
        if (t.find_first_not_of("0123456789") != std::string::npos) return PutEncoded(s, t.substr(0, 2047), in.codePage);
        seconds = uint32_t(strtoul(t.c_str(), nullptr, 10));
    }
    uint16_t page = TagPageCodePage(s);
    // For an item the field's own list is asked first, so a number that has a name there prints as
    // that name and not as a length of time.
    if (in.item && IsItemType(in.item->ObjType)) {
        char list[4096];
        s.GetResStringN(ItemForm(in), in.fieldID, 10, list, sizeof list, page, "", 0);
        char name[256];
        if (list[0] && FindListName(int32_t(seconds), list, 0, name, sizeof name)) return PutEncoded(s, name, page);
    }
    char text[kTagResultSize];
    if (s.GetResDurationText(seconds, text, sizeof text, 31, page) == 0) return nullptr;
    return PutEncoded(s, text, page);
}

// The time zone dates of the page are shown in.
uint32_t DisplayZone(CICHTTP& s, const FieldPrintInput& in) {
    FieldValue local{};
    ClearFieldValue(&local);
    int32_t zone = 0;
    // The form's field takes precedence over the item's, and a zero found there does not lead on
    // to the item but straight to the system profile below.
    if (const FieldValue* v = s.GetFormFieldValue(-1, 8030, 0, &local)) zone = FieldNumber(v);
    else if (in.item) zone = MLItem::GetFieldLong(in.item, 8030);
    // The number has been read out by now, so clearing local cannot take the value away from under
    // v.
    ClearFieldValue(&local);
    if (zone == 0) zone = s.GetSysProfileNumber(7007);
    return uint32_t(zone);
}

const char* PrintDate(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    const char* comma = strchr(k, ',');
    std::string format = comma && comma[1] ? comma + 1 : "";
    // With no format after the comma, the tag's next argument serves as the format. Reading it
    // moves the cursor, so what follows no longer sees that argument.
    if (format.empty() && in.record && in.cursor) {
        const char* next = GetTagArg(s, *in.record, in.cursor, nullptr);
        if (next) format = next;
    }
    format = format.substr(0, 255);
    uint32_t zone = DisplayZone(s, in);
    // Without a value the current server time is printed, so DATE on an absent field is not empty.
    uint32_t date = in.value ? uint32_t(FieldNumber(in.value)) : s.GetServerClock();
    char formatText[81];
    FormatTagValue(s, date, format.c_str(), formatText, sizeof formatText, in.fieldID);
    char* out = TagResult(s);
    out[0] = 0;
    // An empty format is passed on as null, and the result was emptied above so that a call that
    // writes nothing prints nothing.
    HTTPMakeDate(s, date, out, kTagResultSize, zone, formatText[0] ? formatText : nullptr);
    ModuleLog(kLogHTTPScript, 4, "X-MG-FIELD.DATE fmt=\"%s\", found=%d, value=%x, DisplayTZ=%d", formatText,
              in.value ? 1 : 0, date, int(zone));
    // A date format may come from a resource: whatever it wrote goes out encoded.
    std::string encoded;
    // The encoded text is built in a string of its own, because Put writes to the tag's result,
    // where out also lies.
    AppendHTMLEncoded(&encoded, out, false);
    return Put(s, encoded);
}

// ---- choice lists ----

// A number written the way its digits show the base ("0x" hexadecimal, "0" octal, else decimal).
int64_t NumberAnyBase(const std::string& text) { return strtoll(text.c_str(), nullptr, 0); }

// One pair of quotes goes and inner ones stay. The length test leaves a text of a single quote
// mark alone, since there it is both first and last character.
std::string Unquote(std::string t) {
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

// An argument written in double quotes as a whole comes with them: the list is what they enclose.
bool StripQuoted(std::string* t) {
    // Does what Unquote does, but in place, and tells the caller whether there were quotes;
    // PrintNList uses that to recognise a list.
    if (t->size() < 2 || t->front() != '"' || t->back() != '"') return false;
    *t = t->substr(1, t->size() - 2);
    return true;
}

// True for a list such as 1="One" and false for 1=One. The readers of tag arguments take it as the
// sign that the list is complete and stop there.
bool HasPairOfQuotes(const std::string& t) {
    size_t first = t.find('"'), last = t.rfind('"');
    return t.find('=') != std::string::npos && first != std::string::npos && first != last;
}

// A ";"-separated choice list: the name of the entry whose number is number.
bool FindChoice(const std::string& list, int64_t number, std::string* name) {
    // An entry is "name=number", or a bare name that takes the number after the previous entry's,
    // starting at 0. In "None;Red=5;Blue" the numbers are 0, 5 and 6, so 6 finds "Blue". Where
    // numbers repeat, the first entry wins.
    int64_t running = 0;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        // The last "=" splits the entry, so a name may itself contain one.
        size_t eq = entry.rfind('=');
        int64_t n = eq == std::string::npos ? running : NumberAnyBase(entry.substr(eq + 1));
        if (n == number) {
            *name = eq == std::string::npos ? entry : entry.substr(0, eq);
            return true;
        }
        running = n + 1;
        start = end + 1;
        if (end == list.size()) break;
    }
    return false;
}

// One key of an inline list against the number.
bool InlineKeyMatches(CICHTTP& s, const FieldPrintInput& in, const std::string& key, int64_t number) {
    // The first character of the key picks the comparison: "#" a colour, "$" a template variable,
    // "%" a formatted date, a backquote an expanded text, and otherwise a plain number.
    if (key.empty()) return false;
    switch (key[0]) {
    case '#': {
        uint32_t colour = uint32_t(strtoul(key.c_str() + 1, nullptr, 16));
        // Moves the key's three colour bytes to the top, where PrintRGB finds them too, and
        // ignores the lowest byte of the number: "#FF0000" matches 0xFF000000 as well as
        // 0xFF000012. A missing value matches no colour, not even "#000000".
        return in.value && ((colour << 8) & 0xFFFFFF00u) == (uint32_t(number) & 0xFFFFFF00u);
    }
    case '$': {
        const char* v = s.templateVars.GetVar(key.c_str() + 1);
        // A variable that is not set counts as 0 and so matches the number 0.
        return (v ? strtoll(v, nullptr, 10) : 0) == number;
    }
    case '%': {
        // The key is a date format, "^" and the expected text; it matches when the number, written
        // with that format, equals the text. A key without "^" matches nothing.
        size_t caret = key.find('^');
        if (caret == std::string::npos) return false;
        char text[20];
        HTTPMakeDate(s, uint32_t(number), text, sizeof text, 0, key.substr(0, caret).c_str());
        return key.substr(caret + 1) == text;
    }
    case '`': {
        const char* v = TagExpandText(s, key.c_str());
        return v && strtoll(v, nullptr, 10) == number;
    }
    default:
        // "0x10" matches 16 and "010" matches 8, because the base follows from the digits.
        return NumberAnyBase(key) == number;
    }
}

// Entries are "key=text" separated by commas, the other way round from the "name=number" of
// FindChoice. The first matching key prints; entries without "=" are skipped, and no match prints
// nothing.
const char* PrintInlineList(CICHTTP& s, const FieldPrintInput& in, const std::string& list, int64_t number,
                            bool encode) {
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        if (!InlineKeyMatches(s, in, key, number)) continue;
        std::string text = Unquote(entry.substr(eq + 1));
        uint16_t from = in.item ? in.item->codePage : in.codePage;
        return encode ? PutEncoded(s, text, from) : Put(s, text);
    }
    return nullptr;
}

// The list text of LIST and IF: the last non-empty output of its list arguments.
std::string ReadListText(CICHTTP& s, const FieldPrintInput& in) {
    std::string list;
    if (!in.record || !in.cursor) return list;
    for (;;) {
        std::string_view arg;
        // Reads on to the end of the arguments, each non-empty one replacing the list before it,
        // unless a list with quoted texts ends the loop early. An empty result tells
        // PrintChoiceList to use the field's own list.
        int kind = TemplateNextArgument(*in.record, in.cursor, kTagArgWord | kTagArgAssign | kTagArgBlock, &arg);
        if (!kind) break;
        std::string text;
        if (kind == kTagArgBlock) {
            if (RunSSIArgTemplate(s, arg, in.runFlags, in.item, &text)) continue;
        } else {
            // The argument is a view that need not end in a NUL, so it is copied, up to a NUL if
            // it has one, before it is expanded.
            const char* expanded = TagExpandText(s, std::string(arg.data(), strnlen(arg.data(), arg.size())).c_str());
            text = expanded ? expanded : "";
        }
        StripQuoted(&text);
        text = text.substr(0, 2047);
        if (text.empty()) continue;
        // Words and assignments were expanded above; the output of a block gets its expansion
        // here, after quotes and length have been dealt with.
        if (kind == kTagArgBlock) {
            const char* expanded = TagExpandText(s, text.c_str());
            if (expanded) text = expanded;
        }
        list = text;
        if (HasPairOfQuotes(list)) break;
    }
    return list;
}

// A resource choice list named by list text (empty: the field's own) into *list.
void ResourceList(CICHTTP& s, const FieldPrintInput& in, std::string text, std::string* list, int16_t* field) {
    uint16_t page = TagPageCodePage(s);
    int32_t kind = 0;
    bool formMark = text.empty();
    int32_t form = ItemForm(in), id = in.fieldID, property = 10;
    if (!text.empty()) {
        // The MG prefixes may be repeated and add up: "MGuf.MGft." gives the kind 12. Another pass
        // is made as long as one was found; "FORM." and "LANG." do not cause one themselves.
        for (bool again = true; again;) {
            again = false;
            struct {
                const char* prefix;
                int32_t kind;
            } kinds[] = {{"MGuf.", 8}, {"MGft.", 4}, {"MGfs.", 16}};
            for (auto& p : kinds)
                if (text.compare(0, 5, p.prefix) == 0) text.erase(0, 5), kind |= p.kind, formMark = again = true;
            if (Begins(text.c_str(), "FORM.")) text.erase(0, 5), formMark = true;
            if (Begins(text.c_str(), "LANG.")) text.erase(0, 5);
        }
        int a = 0, b = 0, c = 0;
        // The count of numbers decides their meaning. "FORM.3.5.7" is property 7 of field 5 in
        // form 3, "FORM.5.7" the same field in the current form, and "LANG.5.7" goes to
        // GetResStringField instead. Text without a number falls back to the field's own list.
        int n = sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c);
        if (n == 3) form = a, id = b, property = c, formMark = true;
        else if (n == 2) id = a, property = b;
        else if (n == 1) id = a;
        else formMark = true;
        if (n == 2 && !formMark) {
            FieldValue v{};
            ClearFieldValue(&v);
            // This way out leaves *field as the caller set it.
            s.GetResStringField(a, b, &v, page, "");
            *list = Text(&v);
            ClearFieldValue(&v);
            return;
        }
    }
    char buffer[4096];
    // A lone number without a form mark, as in "LANG.200", is the id of a plain string; everything
    // else reaching this point is read from a form.
    if (formMark || text.empty()) s.GetResStringN(uint32_t(form), id, property, buffer, sizeof buffer, page, "", kind);
    else s.GetResIDString(id, buffer, sizeof buffer, 0, "");
    *list = buffer;
    *field = int16_t(id);
}

const char* PrintChoiceList(CICHTTP& s, const FieldPrintInput& in, bool encode) {
    int64_t number = FieldNumber(in.value);
    std::string text = ReadListText(s, in);
    // An empty text or one of these prefixes names a resource list; any other text is itself the
    // list.
    bool resource = text.empty() || Begins(text.c_str(), "LANG") || Begins(text.c_str(), "FORM") ||
                    text.compare(0, 4, "MGuf") == 0 || text.compare(0, 4, "MGft") == 0 ||
                    text.compare(0, 4, "MGfs") == 0;
    if (!resource) return PrintInlineList(s, in, text, number, encode);
    std::string list, name;
    int16_t field = in.fieldID;
    ResourceList(s, in, text, &list, &field);
    uint16_t page = TagPageCodePage(s);
    // Field 8030 without a list of its own takes string 131 as its list. A zero is replaced by the
    // profile number 7007, or 7008 if that is zero too, so that the default in force is named.
    if (list.empty() && field == 8030) {
        char zones[4096];
        s.GetResIDString(131, zones, sizeof zones, 0, "");
        list = zones;
        if (number == 0) number = s.GetSysProfileNumber(7007) ? s.GetSysProfileNumber(7007) : s.GetSysProfileNumber(7008);
    }
    if (FindChoice(list, number, &name)) return encode ? PutEncoded(s, name, page) : Put(s, name);
    // A number that no resource entry has prints as digits, whereas an inline list without a match
    // prints nothing.
    return Printed(s, "%d", int(number));
}

// Arguments are told apart by their look: one wholly in quotes or with "=" in it is the list, the
// first other one is the divisor, and later ones are the format.
const char* PrintNList(CICHTTP& s, const FieldPrintInput& in) {
    int64_t number = FieldNumber(in.value);
    int64_t divisor = -1;
    std::string format, list;
    bool haveDivisor = false;
    while (in.record && in.cursor && !HasPairOfQuotes(list)) {
        const char* arg = GetTagArg(s, *in.record, in.cursor, nullptr);
        if (!arg) break;
        std::string a = arg;
        bool quoted = StripQuoted(&a);
        if (quoted || a.find('=') != std::string::npos) {
            list = a.substr(0, 2047);
        } else if (!haveDivisor) {
            divisor = strtoll(a.c_str(), nullptr, 10), haveDivisor = true;
        } else {
            format = a.substr(0, 49);
            if (list.empty()) format = Unquote(format);
            if (format.empty()) format = "%ld";
        }
    }
    uint16_t from = in.item ? in.item->codePage : in.codePage;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        size_t eq = entry.find('=');
        // The list is compared with the undivided number; divisor and format apply when no entry
        // matches.
        if (eq != std::string::npos && NumberAnyBase(entry.substr(0, eq)) == number)
            return PutEncoded(s, Unquote(entry.substr(eq + 1)), from);
    }
    // -1 stands for no divisor, and 0 is passed over because dividing by it is undefined. The
    // division drops the fraction: 1500 with divisor 1000 and format "%ld KB" prints "1 KB".
    if (divisor != -1 && divisor != 0) number /= divisor;
    return PutEncoded(s, FormatOneNumber(format, number), from);
}

const char* PrintNumField(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    int64_t number = FieldNumber(in.value);
    int32_t kind = 0, form = ItemForm(in), field = in.fieldID;
    const char* p = strchr(k, '.');
    // Reads the keyword's tail step by step: "NUMFIELD.MGuf.12.34" first adds the kind 8, then
    // takes form 12 and field 34. A single number names a field of the current form, and the
    // number part ends the loop.
    while (p && *p) {
        if (*p == '.') p++;
        if (!strncmp(p, "MGuf", 4)) kind |= 8, p += 4;
        else if (!strncmp(p, "MGft", 4)) kind |= 4, p += 4;
        else if (!strncmp(p, "MGfs", 4)) kind |= 16, p += 4;
        else {
            int a = 0, b = 0;
            int n = sscanf(p, "%d.%d", &a, &b);
            if (n == 2) form = a, field = b;
            else if (n == 1) field = a;
            break;
        }
    }
    uint16_t page = TagPageCodePage(s);
    char buffer[4096];
    // The sources are tried in turn: the field's choice list, string 131 for field 8030, and last
    // the number itself with the form's divisor (property 20) and format (property 27). With
    // divisor 100 and format "%ld%%", 250 prints "2%".
    s.GetResStringN(uint32_t(form), field, 10, buffer, sizeof buffer, page, "", kind);
    std::string name;
    if (FindChoice(buffer, number, &name)) return PutEncoded(s, name, page);
    if (field == 8030) {
        s.GetResIDString(131, buffer, sizeof buffer, 0, "");
        if (FindChoice(buffer, number, &name)) return PutEncoded(s, name, page);
    }
    FieldValue v{};
    ClearFieldValue(&v);
    if (s.GetResFieldValue(uint32_t(form), field, 20, &v, page, kind) > 0) {
        int32_t divisor = FieldNumber(&v);
        if (divisor) number /= divisor;
    }
    // v is used again for the format, so the divisor is released first.
    ClearFieldValue(&v);
    std::string format = "%ld";
    if (s.GetResFieldValue(uint32_t(form), field, 27, &v, page, kind) > 0 && !Text(&v).empty()) format = Text(&v);
    ClearFieldValue(&v);
    return PutEncoded(s, FormatOneNumber(format, number), page);
}

// ICON[.keywords]: the value's number as an icon (a number, a resource name, a URL or an image
// element, as the keywords say), of no object kind.
const char* PrintIcon(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    const FieldValue* v = in.value;
    // Type 80 goes to FieldNumber here too, which IsNumeric would not allow; other types and a
    // missing value give icon number 0.
    const bool numeric = v && (v->type == 6 || v->type == 7 || v->type == 14 || v->type == 80);
    const char* keywords = k + 4;
    if (*keywords == '.') keywords++;
    return FormatIconValue(s, TagResult(s), kTagResultSize - 1, numeric ? FieldNumber(v) : 0, 0, 0, 0, 40, keywords,
                           nullptr);
}

}  // namespace

// Null gives 0, so a caller that must tell a missing value from a stored zero has to test the
// pointer itself, as PrintDate and PrintCheckbox do.
int32_t FieldNumber(const FieldValue* v) { return v ? GetFieldValueNumber(v, true) : 0; }

// One number written with a template's or a form's printf format: the format may hold one
// conversion of an integer (flags, width, precision, any length letters; d i u x X o c), which
// is given the number as a 64-bit integer; anything else in it is copied. A format with another
// conversion, or a second one, writes its text with those conversions left out.
std::string FormatOneNumber(const std::string& format, int64_t number) {
    std::string out;
    bool used = false;
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i++;
            continue;
        }
        // Takes the conversion apart and rebuilds it in spec from accepted characters. A "*" is
        // not among them, so it ends up as an unknown conversion and is dropped, and snprintf
        // never looks for a width argument that was not passed.
        size_t j = i + 1;
        std::string spec = "%";
        while (j < format.size() && strchr("-+ #0", format[j])) spec += format[j++];
        while (j < format.size() && (isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.')) {
            // Surplus digits are skipped but still consumed, so that j arrives at the conversion
            // letter.
            if (spec.size() < 12) spec += format[j];
            j++;
        }
        while (j < format.size() && strchr("hlLqjzt", format[j])) j++;
        // A format that ends in the middle of a conversion loses that unfinished piece.
        if (j >= format.size()) break;
        char conv = format[j];
        i = j;
        // i has already moved past the conversion, so skipping it drops it whole: "%d of %d" with
        // 3 gives "3 of ".
        if (used || !strchr("diuxXoc", conv)) continue;
        used = true;
        char text[64];
        if (conv == 'c') snprintf(text, sizeof text, "%c", char(number));
        else snprintf(text, sizeof text, (spec + "ll" + conv).c_str(), static_cast<long long>(number));
        out += text;
    }
    return out;
}

// PrintFieldValue comes here last and has already replaced a value with an impossible length by
// null, so the printers must cope with null. Keywords that carry a suffix are matched by their
// beginning, and an unknown keyword prints nothing.
const char* PrintNumericForm(CICHTTP& s, const FieldPrintInput& in, const char* k) {
    if (Begins(k, "NUMBER")) return PrintNumber(s, in, k);
    if (Begins(k, "RGB")) return PrintRGB(s, in, k);
    if (Is(k, "FONTSIZE")) return PrintFontSize(s, in);
    if (Is(k, "CHARSET")) return PrintCharset(s, in);
    if (Is(k, "CHECKBOX")) return PrintCheckbox(s, in);
    if (Begins(k, "POINT")) return PrintPoint(s, in, k);
    if (Begins(k, "RECT")) return PrintRect(s, in, k);
    if (Begins(k, "DURATION")) return PrintDuration(s, in);
    if (Begins(k, "DATE")) return PrintDate(s, in, k);
    if (Is(k, "LIST")) return PrintChoiceList(s, in, true);
    // IF chooses exactly as LIST does but puts the chosen text out without encoding it, so markup
    // in it takes effect.
    if (Is(k, "IF")) return PrintChoiceList(s, in, false);
    if (Is(k, "NLIST")) return PrintNList(s, in);
    if (Begins(k, "NUMFIELD")) return PrintNumField(s, in, k);
    if (Begins(k, "ICON")) return PrintIcon(s, in, k);
    return nullptr;
}
