// Style values of the HTML reader: the style sent to the partner, the style stack, fonts, font
// sizes, lengths and colours, and the CSS declarations that change them.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/htmlparser.h"

namespace {

// Keeps the reader's text style and works out its values from HTML attributes and CSS. Changes
// gather in currentStyle; ApplyStyle flushes buffered text and tells the partner what differs from
// sentStyle. ApplyStyleRules builds an element's style from the sheet's tag and class rules and
// its style attribute through ApplyCSSDeclarations. PushStyle saves the old style at a start tag
// and restores it at the end tag, so its calls must pair up. Colours carry red in the top byte and
// leave the low byte unused. Box values go to a separate structure, which may be null.
struct Colour {
    const char* name;
    // Held as 0xRRGGBB; ParseColour shifts it left by 8, so that red, FF0000, becomes FF000000.
    uint32_t rgb;
};

// Searched before the longer table and before a bare hexadecimal number is considered.
// "transparent" has no value of its own and reads as white.
const Colour kBasicColours[] = {
    {"aqua", 0x00FFFF},   {"black", 0x000000}, {"blue", 0x0000FF},   {"fuchsia", 0xFF00FF}, {"gray", 0x808080},
    {"green", 0x008000},  {"lime", 0x00FF00},  {"maroon", 0x800000}, {"navy", 0x000080},    {"olive", 0x808000},
    {"orange", 0xFFA500}, {"purple", 0x800080}, {"red", 0xFF0000},   {"silver", 0xC0C0C0},  {"teal", 0x008080},
    {"white", 0xFFFFFF},  {"yellow", 0xFFFF00}, {"transparent", 0xFFFFFF},
};

// Names it shares with the short table have the same values there, so a change to one must be made
// in both.
const Colour kExtendedColours[] = {
    {"aliceblue", 0xF0F8FF}, {"antiquewhite", 0xFAEBD7}, {"aqua", 0x00FFFF}, {"aquamarine", 0x7FFFD4},
    {"azure", 0xF0FFFF}, {"beige", 0xF5F5DC}, {"bisque", 0xFFE4C4}, {"black", 0x000000},
    {"blanchedalmond", 0xFFEBCD}, {"blue", 0x0000FF}, {"blueviolet", 0x8A2BE2}, {"brown", 0xA52A2A},
    {"burlywood", 0xDEB887}, {"cadetblue", 0x5F9EA0}, {"chartreuse", 0x7FFF00}, {"chocolate", 0xD2691E},
    {"coral", 0xFF7F50}, {"cornflowerblue", 0x6495ED}, {"cornsilk", 0xFFF8DC}, {"crimson", 0xDC143C},
    {"cyan", 0x00FFFF}, {"darkblue", 0x00008B}, {"darkcyan", 0x008B8B}, {"darkgoldenrod", 0xB8860B},
    {"darkgray", 0xA9A9A9}, {"darkgreen", 0x006400}, {"darkkhaki", 0xBDB76B}, {"darkmagenta", 0x8B008B},
    {"darkolivegreen", 0x556B2F}, {"darkorange", 0xFF8C00}, {"darkorchid", 0x9932CC}, {"darkred", 0x8B0000},
    {"darksalmon", 0xE9967A}, {"darkseagreen", 0x8FBC8F}, {"darkslateblue", 0x483D8B},
    {"darkslategray", 0x2F4F4F}, {"darkturquoise", 0x00CED1}, {"darkviolet", 0x9400D3}, {"deeppink", 0xFF1493},
    {"deepskyblue", 0x00BFFF}, {"dimgray", 0x696969}, {"dodgerblue", 0x1E90FF}, {"firebrick", 0xB22222},
    {"floralwhite", 0xFFFAF0}, {"forestgreen", 0x228B22}, {"fuchsia", 0xFF00FF}, {"gainsboro", 0xDCDCDC},
    {"ghostwhite", 0xF8F8FF}, {"gold", 0xFFD700}, {"goldenrod", 0xDAA520}, {"gray", 0x808080},
    {"green", 0x008000}, {"greenyellow", 0xADFF2F}, {"honeydew", 0xF0FFF0}, {"hotpink", 0xFF69B4},
    {"indianred", 0xCD5C5C}, {"indigo", 0x4B0082}, {"ivory", 0xFFFFF0}, {"khaki", 0xF0E68C},
    {"lavender", 0xE6E6FA}, {"lavenderblush", 0xFFF0F5}, {"lawngreen", 0x7CFC00}, {"lemonchiffon", 0xFFFACD},
    {"lightblue", 0xADD8E6}, {"lightcoral", 0xF08080}, {"lightcyan", 0xE0FFFF},
    {"lightgoldenrodyellow", 0xFAFAD2}, {"lightgreen", 0x90EE90}, {"lightgrey", 0xD3D3D3},
    {"lightpink", 0xFFB6C1}, {"lightsalmon", 0xFFA07A}, {"lightseagreen", 0x20B2AA}, {"lightskyblue", 0x87CEFA},
    {"lightslategray", 0x778899}, {"lightsteelblue", 0xB0C4DE}, {"lightyellow", 0xFFFFE0}, {"lime", 0x00FF00},
    {"limegreen", 0x32CD32}, {"linen", 0xFAF0E6}, {"magenta", 0xFF00FF}, {"maroon", 0x800000},
    {"mediumaquamarine", 0x66CDAA}, {"mediumblue", 0x0000CD}, {"mediumorchid", 0xBA55D3},
    {"mediumpurple", 0x9370DB}, {"mediumseagreen", 0x3CB371}, {"mediumslateblue", 0x7B68EE},
    {"mediumspringgreen", 0x00FA9A}, {"mediumturquoise", 0x48D1CC}, {"mediumvioletred", 0xC71585},
    {"midnightblue", 0x191970}, {"mintcream", 0xF5FFFA}, {"mistyrose", 0xFFE4E1}, {"moccasin", 0xFFE4B5},
    {"navajowhite", 0xFFDEAD}, {"navy", 0x000080}, {"oldlace", 0xFDF5E6}, {"olive", 0x808000},
    {"olivedrab", 0x6B8E23}, {"orange", 0xFFA500}, {"orangered", 0xFF4500}, {"orchid", 0xDA70D6},
    {"palegoldenrod", 0xEEE8AA}, {"palegreen", 0x98FB98}, {"paleturquoise", 0xAFEEEE},
    {"palevioletred", 0xDB7093}, {"papayawhip", 0xFFEFD5}, {"peachpuff", 0xFFDAB9}, {"peru", 0xCD853F},
    {"pink", 0xFFC0CB}, {"plum", 0xDDA0DD}, {"powderblue", 0xB0E0E6}, {"purple", 0x800080}, {"red", 0xFF0000},
    {"rosybrown", 0xBC8F8F}, {"royalblue", 0x4169E1}, {"saddlebrown", 0x8B4513}, {"salmon", 0xFA8072},
    {"sandybrown", 0xF4A460}, {"seagreen", 0x2E8B57}, {"seashell", 0xFFF5EE}, {"sienna", 0xA0522D},
    {"silver", 0xC0C0C0}, {"skyblue", 0x87CEEB}, {"slateblue", 0x6A5ACD}, {"slategray", 0x708090},
    {"snow", 0xFFFAFA}, {"springgreen", 0x00FF7F}, {"steelblue", 0x4682B4}, {"tan", 0xD2B48C},
    {"teal", 0x008080}, {"thistle", 0xD8BFD8}, {"tomato", 0xFF6347}, {"turquoise", 0x40E0D0},
    {"violet", 0xEE82EE}, {"wheat", 0xF5DEB3}, {"white", 0xFFFFFF}, {"whitesmoke", 0xF5F5F5},
    {"yellow", 0xFFFF00}, {"yellowgreen", 0x9ACD32},
};

// Built-in fonts: "Default" (2), then the numbers 0 to 15.
const char* const kHTMLFontNames[17] = {"Default", "Chicago", "New York", "Geneva", "Monaco", "Venice",
                                       "London", "Athens", "San Francisco", "Toronto", "Cairo", "Los Angeles",
                                       "Times New Roman", "Helvetica", "Courier", "Symbol", "Palatino"};

// A name longer than the field is cut, and snprintf still ends it with a NUL.
tHTMLFontEntry MakeEntry(const char* name, int16_t number) {
    tHTMLFontEntry e;
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.number = number;
    return e;
}

// Built on first use and not freed, so references into it stay valid. Entry 0 is "Default"; a font
// number n from 0 to 15 stands at index n + 1, so Courier, number 13, is entry 14.
const tHTMLFontEntry* BuiltInEntries() {
    static const auto* entries = [] {
        auto* e = new tHTMLFontEntry[17];
        e[0] = MakeEntry(kHTMLFontNames[0], 2);
        for (int i = 1; i < 17; ++i) e[i] = MakeEntry(kHTMLFontNames[i], int16_t(i - 1));
        return e;
    }();
    return entries;
}

// The cast matters: a char from 0x80 up may be negative, which isxdigit does not accept.
bool HexDigit(char c) { return std::isxdigit(uint8_t(c)) != 0; }

// Splits a number ("0-9 . - +" run) and its unit (after blanks and tabs).
void SplitNumber(const char* text, std::string* number, std::string* unit) {
    // "12pt" gives "12" and "pt", "1.5 em" gives "1.5" and "em", and a word such as "medium"
    // leaves the number empty and becomes the unit, which the callers rely on.
    const char* p = text;
    while (*p && (std::isdigit(uint8_t(*p)) || *p == '.' || *p == '-' || *p == '+')) ++p;
    number->assign(text, size_t(p - text));
    while (*p == ' ' || *p == '\t') ++p;
    unit->assign(p);
}

// Reads the whole part alone: "1.5" gives 1, and an empty string 0.
long IntOf(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }
double DecOf(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Sum of the differences of the three channels, 0 to 765. The loop starts at bit 8 because the low
// byte holds no colour: white, FFFFFF00, against black gives 765.
uint32_t Distance(uint32_t a, uint32_t b) {
    uint32_t d = 0;
    for (int shift = 8; shift <= 24; shift += 8) {
        const int x = int((a >> shift) & 0xFF), y = int((b >> shift) & 0xFF);
        d += uint32_t(std::abs(x - y));
    }
    return d;
}

// Also ranges from 0 to 765; the colour setters treat more than 541 as light.
uint32_t Brightness(uint32_t c) { return ((c >> 24) & 0xFF) + ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF); }

// Runs of separators count as one and empty pieces are left out: "a,,b" gives "a" and "b". A piece
// longer than maxLen loses its end.
std::vector<std::string> SplitAt(const std::string& s, char sep, size_t maxLen) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == sep) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != sep) ++j;
        if (j > i) out.push_back(s.substr(i, std::min(j - i, maxLen)));
        i = j;
    }
    return out;
}

}  // namespace

// ---- style output and stack ----

void HTMLParser::ApplyStyle() {
    (void)FlushText();
    // The text still buffered belongs to the style already sent, so the flush above has to precede
    // the calls below.
    tHTMLStyle& c = currentStyle;
    tHTMLStyle& s = sentStyle;
    if (c.colour != s.colour) partner->Colour(uint16_t(c.colour >> 24), uint16_t((c.colour >> 16) & 0xFF),
                                              uint16_t((c.colour >> 8) & 0xFF));
    // A background that was not set goes out as white, and a change of bgSet alone is enough to
    // send it.
    if (c.bgColour != s.bgColour || c.bgSet != s.bgSet) {
        if (c.bgSet == 1)
            partner->BackgroundColour(uint16_t(c.bgColour >> 24), uint16_t((c.bgColour >> 16) & 0xFF),
                                      uint16_t((c.bgColour >> 8) & 0xFF));
        else
            partner->BackgroundColour(uint16_t(0xFFFF), uint16_t(0xFFFF), uint16_t(0xFFFF));
    }
    if (c.font != s.font) partner->Font(GetFontEntry(c.font).name);
    if (c.face != s.face) partner->Face(int16_t(c.face));
    if (c.size != s.size) partner->Size(int16_t(c.size));
    if (c.justification != s.justification) partner->Justification(c.justification);
    if (c.marginLeft != s.marginLeft || c.marginRight != s.marginRight) partner->Margins(c.marginLeft, c.marginRight);
    if (c.paraSpacing != s.paraSpacing) partner->ParaSpacing(c.paraSpacing);
    if (c.lineSpacing != s.lineSpacing) partner->LineSpacing(c.lineSpacing);
    // Held to 0 to 20 for the comparison and the call alike, so that a count out of range reads no
    // more than 20 stops.
    const int32_t n = c.tabCount < 0 ? 0 : (c.tabCount > 20 ? 20 : c.tabCount);
    if (c.tabCount != s.tabCount || std::memcmp(c.tabStops, s.tabStops, size_t(n) * sizeof(int16_t)) != 0)
        partner->Tabstops(c.tabStops, n);
    if (c.firstIndent != s.firstIndent || c.leftIndent != s.leftIndent || c.rightIndent != s.rightIndent)
        partner->Indents(c.firstIndent, c.leftIndent, c.rightIndent);
    // Has to come last: the comparisons above need the old values, and the next call measures its
    // changes from here.
    s = c;
}

void HTMLParser::PushStyle(const tHTMLStyle* style) {
    // One routine serves both ends of an element. A start tag saves currentStyle and then takes
    // the given style, if there is one; an end tag ignores the argument and restores what was
    // saved.
    if (isStartTag) {
        auto* saved = new (std::nothrow) tHTMLStyle(currentStyle);
        // The stack owns the copy once Push succeeds. When it refuses, the copy is freed here and
        // the new style takes effect all the same.
        if (!saved || !styleStack.Push(saved)) {
            delete saved;
            // Counted so that the matching pop restores nothing.
            if (!saved) (void)styleStack.Push(nullptr);
        }
        if (style) currentStyle = *style;
    } else {
        // A null entry, left by a failed allocation, keeps currentStyle as it is while the levels
        // still match.
        if (auto* saved = static_cast<tHTMLStyle*>(styleStack.Pop())) {
            currentStyle = *saved;
            delete saved;
        }
    }
    ApplyStyle();
}

void HTMLParser::PushFaceBitsOn(uint16_t bits) {
    // An end tag needs no bits, since the saved style brings the old face back. In face, bit 1 is
    // bold, 2 italic and 4 underline, as the CSS cases below set them.
    if (!isStartTag) return PushStyle(nullptr);
    // The copy is changed and not currentStyle, so that PushStyle can still save the old face.
    tHTMLStyle s = currentStyle;
    s.face |= bits;
    PushStyle(&s);
}

void HTMLParser::PushFaceBitsOff(uint16_t bits) {
    // The removed bits return with the saved style at the end tag; setting them here would be
    // wrong for an element that did not have them before.
    if (!isStartTag) return PushStyle(nullptr);
    tHTMLStyle s = currentStyle;
    s.face &= uint16_t(~bits);
    PushStyle(&s);
}

void HTMLParser::SetFont(int number) {
    // Changes the current style without a push, so it lasts until an enclosing element's style is
    // restored. The field has 8 bits; the numbers given out here go up to 47.
    currentStyle.font = uint8_t(number);
    ApplyStyle();
}

void HTMLParser::SetSize(int size) {
    if (size == 0) return;
    currentStyle.size = uint16_t(size);
    ApplyStyle();
}

void HTMLParser::SetFirstIndent(int indent) {
    currentStyle.firstIndent = int16_t(indent);
    ApplyStyle();
}

// ---- fonts ----

void HTMLParser::SetDefaultFont() {
    if (defaultFontSet) return;
    // Set before the work, so that a failed conversion is not tried again.
    defaultFontSet = 1;
    if (const char* face = GetDefaultFontForCP(partner->DstCharSet(), nullptr); face && *face) {
        char name[64];
        if (CharsetConvertString(face, 1252, name, sizeof name, partner->DstCharSet(), kLineEndNone) == 0) return;
        const int n = FindOrAddFont(name);
        // Stored without ApplyStyle; the partner learns of it the next time the style is applied.
        if (n >= 0) currentStyle.font = uint8_t(n);
    }
}

int HTMLParser::FindOrAddFont(const char* name) {
    if (!name) return -1;
    const tHTMLFontEntry* b = BuiltInEntries();
    // Compares over the length of the table's name and without case, so "Courier New" finds
    // Courier and gets 13. A name found nowhere takes a free place in docFonts, with a number from
    // 16 to 47.
    for (int i = 0; i < 16; ++i)
        if (strncasecmp(name, b[i].name, std::strlen(b[i].name)) == 0) return b[i].number;
    // Places are filled from the front, so the first empty name ends the search.
    for (int i = 0; i < 32 && docFonts[i].name[0]; ++i)
        if (strncasecmp(name, docFonts[i].name, std::strlen(docFonts[i].name)) == 0) return docFonts[i].number;
    for (int i = 0; i < 32; ++i)
        if (!docFonts[i].name[0]) {
            std::snprintf(docFonts[i].name, sizeof docFonts[i].name, "%s", name);
            // An empty name would leave the place looking free, so it gets no number.
            if (!docFonts[i].name[0]) return -1;
            docFonts[i].number = int16_t(i + 16);
            return i + 16;
        }
    return -1;
}

int HTMLParser::FindFont(const char* name) const {
    // Exact, case-sensitive and without adding anything: "courier" does not match Courier here,
    // whereas FindOrAddFont gives it 13.
    if (!name) return -1;
    const tHTMLFontEntry* b = BuiltInEntries();
    for (int i = 1; i < 17; ++i)
        if (std::strcmp(name, b[i].name) == 0) return b[i].number;
    for (int i = 0; i < 32 && docFonts[i].name[0]; ++i)
        if (std::strcmp(name, docFonts[i].name) == 0) return docFonts[i].number;
    return -1;
}

const tHTMLFontEntry& HTMLParser::GetFontEntry(int number) const {
    // Answers "Default" for a number that no entry has, such as 255, so ApplyStyle has a name to
    // send in that case too.
    const tHTMLFontEntry* b = BuiltInEntries();
    if (number >= 0 && number < 16) return b[number + 1];
    for (int i = 0; i < 32; ++i)
        if (docFonts[i].name[0] && docFonts[i].number == number) return docFonts[i];
    return b[0];
}

// ---- values ----

int16_t HTMLParser::ParseFontSize(const char* text, int base) const {
    // 12 also serves for an unknown word and for a result of 0 at the end. base is the size that
    // %, em, ex and the relative words refer to.
    if (!text) return 12;
    std::string num, unit;
    SplitNumber(text, &num, &unit);
    long r;
    if (unit.empty()) {
        r = IntOf(num);
    } else if (unit == "%") {
        // With base 12, "150%" gives 18. The number loses its fraction first: "87.5%" counts as 87
        // and gives 10.
        r = long(base) * IntOf(num) / 100;
    } else if (strcasecmp(unit.c_str(), "pt") == 0) {
        r = IntOf(num);
        // Sizes with the unit pt can be replaced by the partner's callback; the other branches do
        // not consult it.
        if (partner && partner->FontSizeCallback()) r = partner->FontSizeCallback()(int16_t(r), partner->FontSizeUser());
    } else if (strcasecmp(unit.c_str(), "px") == 0) {
        // Pixels count as 90 to the inch and the result is in points: "20px" gives 16 and "15px"
        // gives 12.
        r = IntOf(num) * 72 / 90;
    } else if (strcasecmp(unit.c_str(), "em") == 0 || strcasecmp(unit.c_str(), "ex") == 0) {
        // Keeps the fraction until after the multiplication: with base 12, "1.3em" is 15.6 and is
        // cut to 15.
        r = long(base * DecOf(num));
    } else if (num.empty()) {
        // A text without a number arrives here whole, as the unit. "small" gives 10; "smaller" and
        // "larger" scale base, so that 12 becomes 9 or 14 once the fraction is dropped.
        static const struct {
            const char* word;
            int size;
        } kWords[] = {{"xx-small", 7}, {"x-small", 8}, {"small", 10}, {"medium", 12},
                      {"large", 14},   {"x-large", 17}, {"xx-large", 21}};
        for (const auto& w : kWords)
            if (strcasecmp(unit.c_str(), w.word) == 0) return int16_t(w.size);
        if (strcasecmp(unit.c_str(), "smaller") == 0)
            r = long(base * 0.8);
        else if (strcasecmp(unit.c_str(), "larger") == 0)
            r = long(base * 1.2);
        else if (strcasecmp(unit.c_str(), "inherit") == 0)
            r = base;
        else
            r = 12;
    } else {
        // An unfamiliar unit is ignored and its number kept, which ApplyCSSFont needs for a size
        // followed by a slash.
        r = IntOf(num);
    }
    if (r == 0) r = 12;
    return int16_t(r);
}

int32_t HTMLParser::ParseLength(const char* text, int base) const {
    // Unlike ParseFontSize, it lets 0 stand as a result, since a margin or width may be 0.
    if (!text) return 0;
    std::string num, unit;
    SplitNumber(text, &num, &unit);
    if (unit.empty()) return int32_t(IntOf(num));
    // Adding 50 rounds a positive result to the nearest whole: 125% of 10 is 13, where plain
    // division would give 12.
    if (unit == "%") return int32_t((long(base) * IntOf(num) + 50) / 100);
    // A point counts as 1.25 pixels, matching the 72 to 90 of ParseFontSize: "12pt" gives 15,
    // while "36px" stays 36.
    if (strcasecmp(unit.c_str(), "pt") == 0) return int32_t(DecOf(num) * 1.25);
    if (strcasecmp(unit.c_str(), "px") == 0) return int32_t(IntOf(num));
    if (strcasecmp(unit.c_str(), "em") == 0 || strcasecmp(unit.c_str(), "ex") == 0)
        return int32_t(base * DecOf(num));
    if (strcasecmp(unit.c_str(), "in") == 0) return int32_t(DecOf(num) * 72);  // points of an inch
    return int32_t(IntOf(num));
}

uint32_t HTMLParser::ParseHexColour(const char* digits) {
    if (!digits) return 0;
    char buf[16];
    size_t n = 0;
    while (n < 8 && HexDigit(digits[n])) ++n;
    // The short form doubles each digit: "f80" becomes "ff8800" and the result FF880000.
    if (n == 3) {
        const char t[7] = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2], 0};
        std::memcpy(buf, t, 7);
    } else {
        std::memcpy(buf, digits, n);
        buf[n] = 0;
    }
    // The shift leaves the low byte unused. With eight digits the first two are pushed out, so
    // "11223344" gives 22334400; without digits the result is 0.
    return uint32_t(std::strtoul(buf, nullptr, 16) << 8);
}

uint32_t HTMLParser::ParseColour(const char* text) {
    if (!text) return 0;
    std::string t = text;
    // A leading quote takes the last character with it, which is expected to be its partner; a
    // lone quote leaves an empty text.
    if (!t.empty() && (t[0] == '"' || t[0] == '\'')) t = t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string();
    if (!t.empty() && t[0] == '#') {
        std::string h = t.substr(1);
        const size_t blank = h.find(' ');
        // Anything behind a blank is dropped, so "#ff0000 none" still reads as ff0000.
        if (blank != std::string::npos) h.resize(blank);
        return ParseHexColour(h.c_str());
    }
    if (t.size() >= 4 && strncasecmp(t.c_str(), "rgb(", 4) == 0) {
        unsigned v[3] = {0, 0, 0};
        const char* s = t.c_str();
        if (t.find('%') != std::string::npos) {
            char fmt[] = "rgb(%u%%,%u%%,%u%%)";
            // sscanf compares the literal part of its format by case, so the prefix is written
            // anew and "RGB(" matches too.
            std::string lower = "rgb(" + t.substr(4);
            if (std::sscanf(lower.c_str(), fmt, &v[0], &v[1], &v[2]) < 3) return 0;
            // Scales to 0 to 255 without rounding: 50% gives 127 and 100% gives 255. More than 100
            // counts as 100.
            for (unsigned& x : v) x = (x > 100 ? 100 : x) * 255 / 100;
        } else {
            std::string lower = "rgb(" + t.substr(4);
            if (std::sscanf(lower.c_str(), "rgb(%u,%u,%u)", &v[0], &v[1], &v[2]) < 3) return 0;
            for (unsigned& x : v) x = x > 255 ? 255 : x;
        }
        (void)s;
        return (v[0] << 24) | (v[1] << 16) | (v[2] << 8);
    }
    for (const auto& c : kBasicColours)
        if (strcasecmp(t.c_str(), c.name) == 0) return c.rgb << 8;
    uint32_t hex = 0;
    // A number without "#" is held back until the longer table has been searched. If neither fits,
    // the answer is 0, which is black.
    bool haveHex = false;
    if ((t.size() == 4 || t.size() == 6) && std::all_of(t.begin(), t.end(), [](char c) { return HexDigit(c); })) {
        // Four digits read as a number of their own ("abcd" is 00ABCD).
        hex = uint32_t(std::strtoul(t.c_str(), nullptr, 16) << 8);
        haveHex = true;
    }
    for (const auto& c : kExtendedColours)
        if (strcasecmp(t.c_str(), c.name) == 0) return c.rgb << 8;
    return haveHex ? hex : 0;
}

void HTMLParser::SetColour(uint32_t colour, tHTMLStyle* style) {
    // Without a style the change goes to currentStyle and is applied at once; with one it is
    // stored there for the caller to push later. The background setters follow the same rule.
    tHTMLStyle* s = style ? style : &currentStyle;
    s->colour = colour;
    const uint32_t d = Distance(colour, s->bgColour);
    // Text and background count as too close below 150 out of 765: F0F0F000 on white is 45 apart.
    // d was measured before bgColour changes, so up to 17 the partner hears of text that could not
    // be seen on the former background.
    if (d < 150) {
        if (d <= 17) partner->HiddenText();
        s->bgColour = Brightness(colour) > 541 ? 0 : 0xFFFFFF00u;
    }
    if (!style) ApplyStyle();
}

void HTMLParser::SetBackgroundColour(uint32_t colour, tHTMLStyle* style) {
    tHTMLStyle* s = style ? style : &currentStyle;
    s->bgColour = colour;
    // ApplyStyle sends the colour when this is 1 and white otherwise.
    s->bgSet = 1;
    // Text too close to the new background turns black or white. Black on navy, 00008000, is 128
    // apart, and navy's brightness of 128 is not above 541, so the text becomes white.
    if (Distance(s->colour, colour) < 150) s->colour = Brightness(colour) > 541 ? 0 : 0xFFFFFF00u;
    if (!style) ApplyStyle();
}

void HTMLParser::SetBackgroundImage(char* text, tHTMLStyle* style) {
    tHTMLStyle* s = style ? style : &currentStyle;
    if (!text) return;
    if (std::strlen(text) > 4 && strncasecmp(text, "url(", 4) == 0) {
        // Works in the caller's buffer, which must be writable: "url(a.gif)" first becomes
        // "a.gif)" and then loses its bracket. Source and target overlap, hence memmove; the 1
        // carries the NUL along.
        std::memmove(text, text + 4, std::strlen(text + 4) + 1);
        const size_t n = std::strlen(text);
        if (n && text[n - 1] == ')') text[n - 1] = 0;
    }
    tObjectInfo info;
    info.runLength = -1;
    info.name = text;
    // The style takes the image's index when the partner answers 0. While bgImage is -1 there is
    // no image, and the bit 0x2 is not set.
    if (partner->Object(info) == 0) s->bgImage = info.objectIndex;
    if (s->bgImage != -1) s->background |= 0x2;
    if (!style) ApplyStyle();
}

void HTMLParser::SetBackgroundRepeat(const char* text, tHTMLStyle* style) {
    tHTMLStyle* s = style ? style : &currentStyle;
    // The bits 0x10 and 0x80 exclude each other, so setting one clears the other. Null and words
    // other than "repeat" count as no repetition.
    if (text && strcasecmp(text, "repeat") == 0)
        s->background = uint16_t((s->background | 0x10) & ~0x80);
    else
        s->background = uint16_t((s->background | 0x80) & ~0x10);
    if (!style) ApplyStyle();
}

void HTMLParser::SetBackgroundPosition(const char* text, tHTMLStyle* style) {
    tHTMLStyle* s = style ? style : &currentStyle;
    if (text && strcasecmp(text, "center") == 0)
        s->background |= 0x20;
    else
        s->background = uint16_t(s->background & ~0x20);
    if (!style) ApplyStyle();
}

// ---- CSS ----

bool HTMLParser::IsListMarginRule(const char* tag, const tCSSProperty* decls) {
    if (!decls || !tag) return false;
    // The first declaration stands for the list: 35 and 36 are the side margins, 41 and 42 the
    // side indents and 48 the first line's indent, as ApplyCSSDeclarations stores them.
    const int c = decls->code;
    if (!(c == 35 || c == 36 || c == 41 || c == 42 || c == 48)) return false;
    static const char* const kLists[] = {"OL", "UL", "DL", "LI", "DD", "DIR", "MENU"};
    for (const char* l : kLists)
        if (strcasecmp(tag, l) == 0) return true;
    return false;
}

bool HTMLParser::IsListTag(const char* tag) {
    // Narrower than the tags above: ApplyStyleRules asks this for type rules, so a type rule for
    // LI, DL or DD sets its margin and does not add it.
    static const char* const kLists[] = {"OL", "UL", "DIR", "MENU"};
    for (const char* l : kLists)
        if (tag && strcasecmp(tag, l) == 0) return true;
    return false;
}

// Applies the rules of the tag, then of its class, then the style attribute, so that later values
// replace earlier ones. With out, the result is stored there and nothing is pushed, which leaves
// the push to the caller. An end tag just pops and uses none of the other arguments.
void HTMLParser::ApplyStyleRules(const char* tag, tHTMLAttrList* attrs, const tHTMLStyle* base, tHTMLStyle* out,
                                 tHTMLBoxStyle* box) {
    if (!isStartTag) {
        PushStyle(nullptr);
        return;
    }
    tHTMLStyle copy = base ? *base : currentStyle;
    // A list margin rule adds its value to the one in force, so that lists nested in lists
    // indent further.
    auto addListMargin = [&](const tCSSProperty* p) {
        // A fresh style shows what the rule says by itself, which can then be added: 36 in force
        // and a rule of 36 make 72.
        tHTMLStyle fresh;
        ApplyCSSDeclarations(p, &fresh, box);
        switch (p->code) {
            case 35: copy.marginLeft = int16_t(copy.marginLeft + fresh.marginLeft); break;
            case 36: copy.marginRight = int16_t(copy.marginRight + fresh.marginRight); break;
            case 41: copy.leftIndent = int16_t(copy.leftIndent + fresh.leftIndent); break;
            case 42: copy.rightIndent = int16_t(copy.rightIndent + fresh.rightIndent); break;
            case 48: copy.firstIndent = int16_t(copy.firstIndent + fresh.firstIndent); break;
        }
    };
    if (styleSheet) {
        if (const tCSSProperty* p = styleSheet->FindProperties(tag)) {
            // The type rules of a list inside another list (the built-in sheet's indent among
            // them) add to the outer list's indent as in a browser; elsewhere they set it.
            if (ListDepth() > 1 && IsListTag(tag) && IsListMarginRule(tag, p)) addListMargin(p);
            else ApplyCSSDeclarations(p, &copy, box);
        }
        int found = 0;
        const char* cls = attrs ? attrs->Get("class", &found) : nullptr;
        if (found && cls) {
            const tCSSProperty* p = styleSheet->FindForClass(tag, cls);
            if (p && IsListMarginRule(tag, p)) addListMargin(p);
            else if (p) ApplyCSSDeclarations(p, &copy, box);
        }
    }
    if (attrs) {
        for (tHTMLAttr* a = attrs->head; a; a = a->next) {
            if (strcasecmp(a->name, "style") != 0) continue;
            if (a->value) {
                // Has to happen before parsing: a character reference ends in ";", which would be
                // taken for the end of a declaration. The attribute's own text is changed.
                DecodeEntitiesInPlace(a->value, partner->SrcCharSet());
                tCSSParser css;
                // No sheet is given: these declarations belong to one element and are applied and
                // freed one at a time.
                css.Init(nullptr, nullptr);
                char* cur = a->value;
                while (*cur) {
                    tCSSProperty* p = css.ParseDeclaration(&cur);
                    if (p) {
                        // Unlinked, so that ApplyCSSDeclarations stops after this declaration.
                        p->next = nullptr;
                        ApplyCSSDeclarations(p, &copy, box);
                        CSSFreeProperty(p);
                    }
                    if (*cur == ';') ++cur;
                }
            }
            // The first style attribute counts; a repeated one is ignored.
            break;
        }
    }
    if (out)
        *out = copy;
    else
        PushStyle(&copy);
}

void HTMLParser::BeginHeading(const char* tag, int size, tHTMLAttrList* attrs) {
    // Serves both tags of a heading. The break comes before the style changes, so at the start it
    // falls into the surrounding style and at the end into the heading's.
    tHTMLStyle copy = currentStyle;
    if (isStartTag) {
        copy.face |= 1;
        copy.size = uint16_t(size);
        // PutChar and PutBytes clear atBlockStart with the first text, so a heading that opens a
        // block adds no further break.
        if (!atBlockStart) Break();
    } else {
        Break();
    }
    ApplyStyleRules(tag, attrs, &copy, nullptr, nullptr);
}

// The font number of a font name of the document (in its own character set), added to the
// document's fonts when new; -1 when the table of fonts is full.
int HTMLParser::FindOrAddSourceFont(const char* name) {
    // Font names are kept in the partner's character set. A local buffer is enough because
    // FindOrAddFont copies a name that it adds.
    char conv[256];
    if (partner->SrcCharSet() != partner->DstCharSet()) {
        CharsetConvertString(name, partner->SrcCharSet(), conv, sizeof conv, partner->DstCharSet(), kLineEndNone);
        name = conv;
    }
    return FindOrAddFont(name);
}

// The "border" shorthand: its style, width and colour for every side of a box (one to four widths,
// as the margin shorthand reads them).
void HTMLParser::ApplyCSSBorder(const char* text, tHTMLBoxStyle* box) const {
    // Pieces at blanks; a "(" without its ")" joins the following pieces.
    std::vector<std::string> raw = SplitAt(text, ' ', 1000), pieces;
    for (size_t i = 0; i < raw.size(); ++i) {
        std::string piece = raw[i];
        const size_t open = piece.find('(');
        // For "1px solid rgb(255, 0, 0)" the pieces "rgb(255,", "0," and "0)" are joined to
        // "rgb(255,0,0)", which ParseColour can read. A bracket behind a backslash opens nothing.
        if (open != std::string::npos && (open == 0 || piece[open - 1] != '\\') &&
            piece.find(')', open) == std::string::npos) {
            while (i + 1 < raw.size()) {
                piece += raw[++i];
                if (raw[i].find(')') != std::string::npos) break;
            }
        }
        pieces.push_back(piece);
    }
    int widths[4];
    int nw = 0;
    bool colourSeen = false;
    for (const std::string& piece : pieces) {
        const int bs = CSSBorderStyleCode(piece.c_str());
        if (bs) {
            // Codes above 2 are visible styles and give a width of 1; a width in numbers replaces
            // it after the loop, wherever it stands in the text.
            if (bs > 2) box->border = box->borderH = box->borderV = 1;
        } else if (strcasecmp(piece.c_str(), "thin") == 0) {
            box->border = box->borderH = box->borderV = 1;
        } else if (strcasecmp(piece.c_str(), "medium") == 0) {
            box->border = box->borderH = box->borderV = 3;
        } else if (strcasecmp(piece.c_str(), "thick") == 0) {
            box->border = box->borderH = box->borderV = 5;
        } else if (std::isdigit(uint8_t(piece[0]))) {
            // Gathered first, since what a width applies to depends on how many there are. A fifth
            // one is ignored.
            if (nw < 4) widths[nw++] = ParseLength(piece.c_str(), 1);
        } else if (!colourSeen) {
            // The first word that is none of the above is taken for the colour; later ones do not
            // replace it.
            colourSeen = true;
            box->borderColour = ParseColour(piece.c_str());
        }
    }
    if (nw == 1) box->border = box->borderH = box->borderV = int16_t(widths[0]);
    if (nw == 2) {
        box->border = int16_t(widths[0]);
        box->borderH = box->borderV = int16_t(widths[1]);
    }
    if (nw == 3) {
        box->border = int16_t(widths[0]);
        box->borderH = int16_t(widths[1]);
        box->borderV = int16_t(widths[2]);
    }
    if (nw == 4) {
        box->border = int16_t(widths[0]);
        box->borderV = int16_t(widths[2]);
        box->borderH = int16_t(widths[3]);
    }
}

// One side's border ("border-top" and the others): its width, or 1 for a visible style on a side
// that has none yet.
void HTMLParser::ApplyCSSBorderSide(const char* text, int16_t& side) const {
    for (const std::string& piece : SplitAt(text, ' ', 1000)) {
        const int bs = CSSBorderStyleCode(piece.c_str());
        if (bs > 2) {
            // -1 means that no width is set yet. Because a style fills in 1 just then, "thick
            // solid" and "solid thick" both give 5. Words such as colours are passed over.
            if (side == -1) side = 1;
        } else if (strcasecmp(piece.c_str(), "thin") == 0) {
            side = 1;
        } else if (strcasecmp(piece.c_str(), "medium") == 0) {
            side = 3;
        } else if (strcasecmp(piece.c_str(), "thick") == 0) {
            side = 5;
        } else if (std::isdigit(uint8_t(piece[0]))) {
            side = int16_t(ParseLength(piece.c_str(), 1));
        }
    }
}

// The "font" shorthand: weight and slant, size and line spacing ("12pt/14pt") and the first family
// of the list that has a font number; what it leaves out goes back to its default.
void HTMLParser::ApplyCSSFont(const char* text, tHTMLStyle* style) {
    // Font 11 is Times New Roman in the built-in table. The three start from fixed values and not
    // from the style, because they are stored at the end in any case.
    int font = 11, size = 10, spacing = 100;
    uint16_t bits = 0;
    for (const std::string& piece : SplitAt(text, ' ', 63)) {
        const char* pc = piece.c_str();
        // Numeric weights have to be tested before sizes, or "700" would be read as a font size.
        if (!strcasecmp(pc, "bold") || !strcasecmp(pc, "bolder") || !strcmp(pc, "600") || !strcmp(pc, "700") ||
            !strcmp(pc, "800") || !strcmp(pc, "900")) {
            bits |= 1;
        } else if (!strcasecmp(pc, "italic") || !strcasecmp(pc, "oblique")) {
            bits |= 2;
        } else if (piece.find('/') != std::string::npos) {
            // For "12pt/14pt" the unit is "pt/14pt", which ParseFontSize does not know, so it
            // gives 12. The part behind the slash gives a spacing of 17, which is 14 times 1.25
            // without the fraction.
            size = ParseFontSize(pc, style->size);
            spacing = ParseLength(pc + piece.find('/') + 1, style->size);
        } else if (piece.find(',') != std::string::npos || !std::isdigit(uint8_t(pc[0]))) {
            for (const std::string& name : SplitAt(piece, ',', 63)) {
                font = FindOrAddSourceFont(name.c_str());
                if (font >= 0) break;
            }
            // Reached when the table of fonts is full. No font has the number 255, and
            // GetFontEntry answers it with "Default".
            if (font < 0) font = 255;
        } else {
            size = ParseFontSize(pc, style->size);
        }
    }
    style->font = uint8_t(font);
    style->size = uint16_t(size);
    style->lineSpacing = int16_t(spacing);
    // Bold and italic are replaced, while the other bits, underline among them, stay as they were.
    style->face = uint16_t((style->face & ~3) | bits);
}

// "font-family": the first of the comma-separated families (each cut to 32 bytes) that has a font
// number.
void HTMLParser::ApplyCSSFontFamily(const char* text, tHTMLStyle* style) {
    std::string t = text;
    size_t i = 0;
    while (i <= t.size()) {
        size_t j = t.find(',', i);
        if (j == std::string::npos) j = t.size();
        std::string name = t.substr(i, std::min<size_t>(j - i, 32));
        // Empty text or a comma at the end leads here and ends the search. If no name got a
        // number, the style keeps its font, where the shorthand would set 255.
        if (name.empty()) break;
        const int f = FindOrAddSourceFont(name.c_str());
        if (f >= 0) {
            style->font = uint8_t(f);
            break;
        }
        i = j + 1;
    }
}

// "list-style-type": the bullet or the numbering of the list's items.
void HTMLParser::ApplyCSSListStyleType(const char* text) {
    // bullet is a Unicode character and numbering a digit or letter. Each row fills one and leaves
    // the other 0, which is how the loop below tells them apart; a new row must keep to this.
    // lower-greek is counted with digits.
    static const struct {
        const char* word;
        uint16_t bullet;
        uint8_t numbering;
    } kTypes[] = {{"disc", 8226, 0},      {"circle", 9702, 0},      {"square", 9632, 0},
                  {"box", 9633, 0},       {"check", 10003, 0},      {"diamond", 9670, 0},
                  {"hyphen", 8259, 0},    {"decimal", 0, '1'},      {"decimal-leading-zero", 0, '0'},
                  {"lower-roman", 0, 'i'}, {"upper-roman", 0, 'I'}, {"lower-greek", 0, '1'},
                  {"lower-alpha", 0, 'a'}, {"lower-latin", 0, 'a'}, {"upper-alpha", 0, 'A'},
                  {"upper-latin", 0, 'A'}};
    if (!text) return;
    for (const auto& t : kTypes)
        if (strcasecmp(text, t.word) == 0) {
            // The result goes into listState and not into a style, so PushStyle does not undo it.
            // The field that the type does not concern keeps its value.
            if (t.bullet)
                listState.bullet = t.bullet;
            else
                listState.numberStyle = t.numbering;
        }
    if (strcasecmp(text, "none") == 0) listState.numberStyle = 0;
}

// The "margin" shorthand (one to four lengths, relative to base): the side margins add to those of
// the enclosing style, and no bottom margin keeps paragraphs apart by breaks.
void HTMLParser::ApplyCSSMargin(const char* text, int base, tHTMLStyle* style) {
    std::vector<std::string> v = SplitAt(text, ' ', 63);
    if (v.empty()) return;
    int vals[4] = {0, 0, 0, 0};
    const int n = int(std::min<size_t>(v.size(), 4));
    for (int i = 0; i < n; ++i) vals[i] = ParseLength(v[size_t(i)].c_str(), base);
    // The order is top, right, bottom, left. A missing bottom copies top and a missing left copies
    // right, so "10px 20px" gives 10, 20, 10, 20.
    const int top = vals[0];
    const int right = n >= 2 ? vals[1] : top;
    const int bottom = n >= 3 ? vals[2] : top;
    int left = n >= 4 ? vals[3] : right;
    int r = right;
    // After a dropped push the top entry belongs to an outer level, so nothing is added then. Peek
    // may also answer null for an entry whose allocation failed. With 30 saved and a left margin
    // of 20, the result is 50.
    if (styleStack.DroppedPushes() == 0 && styleStack.TopIndex() >= 0) {
        if (const auto* saved = static_cast<const tHTMLStyle*>(styleStack.Peek())) {
            left += saved->marginLeft;
            r += saved->marginRight;
        }
    }
    style->marginLeft = int16_t(left);
    style->marginRight = int16_t(r);
    style->marginTop = style->paraSpacing = int16_t(top);
    style->marginBottom = int16_t(bottom);
    if (bottom == 0) style->paraBreaks = 1;
}

void HTMLParser::ApplyCSSDeclarations(const tCSSProperty* list, tHTMLStyle* style, tHTMLBoxStyle* box) {
    // Margins and indents refer to the current style's size and not to that of the style being
    // filled, so a font size among the same declarations does not change what 2em means for them.
    const int base = currentStyle.size;
    for (const tCSSProperty* p = list; p; p = p->next) {
        const char* text = p->text;
        // Without text the comparison is false, so a case falls back to its default, such as
        // justification 0 for code 46.
        auto is = [&](const char* w) { return text && strcasecmp(text, w) == 0; };
        switch (p->code) {
            case 1:
            case 2: SetBackgroundColour(p->number, style); break;
            case 3:
                if (text) {
                    std::string t = text;
                    // SetBackgroundImage changes the text it gets, and the rule's own text must
                    // stay intact for the next element that uses it.
                    std::vector<char> buf(t.begin(), t.end());
                    buf.push_back(0);
                    SetBackgroundImage(buf.data(), style);
                }
                break;
            case 4: SetBackgroundPosition(text, style); break;
            case 5: SetBackgroundRepeat(text, style); break;
            case 6:
                if (box && text) ApplyCSSBorder(text, box);
                break;
            case 7:
            case 8:
            case 9:
            case 10:
                // Codes 7 and 8 share one field and 9 and 10 the other, so a width given by the
                // later of a pair replaces the earlier one.
                if (box && text) ApplyCSSBorderSide(text, p->code <= 8 ? box->borderH : box->borderV);
                break;
            case 11:
                if (box) box->borderColour = p->number;
                break;
            case 14:
                if (box) box->captionBottom = is("bottom") ? 1 : 0;
                break;
            case 15:
                // A value comes as text with a unit or, without text, as a ready number; the cases
                // for spans and padding read it the same way.
                if (box) box->cellSpacing = uint16_t(text ? ParseLength(text, 1) : int32_t(p->number));
                break;
            case 16: SetColour(p->number, style); break;
            case 17:
                if (box) box->colSpan = uint16_t(text ? ParseLength(text, 1) : int32_t(p->number));
                break;
            case 23:
                if (is("none")) {
                    if (box) box->floating = 0;
                } else {
                    // -1 is right, 1 centred and 0 left, as for code 46 below. The box is
                    // optional, but the justification is set without it too.
                    style->justification = is("right") ? -1 : is("center") ? 1 : 0;
                    if (box) box->floating = 1;
                }
                break;
            case 24:
                if (text) ApplyCSSFont(text, style);
                break;
            case 25:
                if (text) ApplyCSSFontFamily(text, style);
                break;
            case 26: style->size = uint16_t(ParseFontSize(text, style->size)); break;
            case 27:
                if (is("normal")) style->face &= uint16_t(~2);
                if (is("italic") || is("oblique")) style->face |= 2;
                break;
            case 28:
                // Weights up to 500 clear the bold bit and those from 600 set it; other words
                // leave the inherited weight.
                if (is("normal") || is("lighter") || is("100") || is("200") || is("300") || is("400") || is("500"))
                    style->face &= uint16_t(~1);
                if (is("bold") || is("bolder") || is("600") || is("700") || is("800") || is("900")) style->face |= 1;
                break;
            case 29: style->lineSpacing = int16_t(ParseLength(text, style->size)); break;
            case 32:
                // With the marker inside, the first line moves in by one and a half times the font
                // size, 18 for size 12. "outside" takes that back just when markerIndent shows
                // that the marker was inside.
                if (is("inside")) {
                    listState.markerIndent = 0;
                    SetFirstIndent(currentStyle.size * 3 / 2);
                } else if (is("outside")) {
                    if (listState.markerIndent == 0) SetFirstIndent(0);
                    listState.markerIndent = 18;
                }
                break;
            case 33: ApplyCSSListStyleType(text); break;
            case 34:
                if (text) ApplyCSSMargin(text, base, style);
                break;
            case 35: style->marginLeft = int16_t(ParseLength(text, base)); break;
            case 36: style->marginRight = int16_t(ParseLength(text, base)); break;
            case 37: {
                int v = ParseLength(text, base);
                // A negative top margin counts as 0. marginTop and paraSpacing are set together,
                // as ApplyCSSMargin does, because paraSpacing is what ApplyStyle sends.
                if (v < 0) v = 0;
                style->marginTop = style->paraSpacing = int16_t(v);
                break;
            }
            case 38: {
                int v = ParseLength(text, base);
                if (v < 0) v = 0;
                style->marginBottom = int16_t(v);
                break;
            }
            case 39:
            case 52:
                if (box && text) {
                    const size_t n = std::strlen(text);
                    // Percentages are stored in tenths: "50%" gives 500. A lone "%" has no number
                    // and is read as a length, which gives 0.
                    if (n >= 2 && text[n - 1] == '%')
                        box->widthPct = uint16_t(std::atoi(text) * 10);
                    else
                        box->widthPx = uint16_t(ParseLength(text, 1));
                }
                break;
            case 40:
                if (box) box->padding = uint16_t(text ? ParseLength(text, 1) : int32_t(p->number));
                break;
            case 41: style->leftIndent = int16_t(ParseLength(text, base)); break;
            case 42: style->rightIndent = int16_t(ParseLength(text, base)); break;
            case 43:
                if (box) box->pageBreakAfter = is("always") ? 1 : 0;
                break;
            case 45:
                if (box) box->rowSpan = uint16_t(text ? ParseLength(text, 1) : int32_t(p->number));
                break;
            case 46: style->justification = is("right") ? -1 : is("center") ? 1 : 0; break;
            case 47:
                if (is("underline")) style->face |= 4;
                break;
            case 48: style->firstIndent = int16_t(ParseLength(text, base)); break;
            case 50:
                if (box) {
                    // 0 is top, 1 bottom and 2 middle; other words keep what the box had.
                    if (is("top") || is("text-top")) box->vAlign = 0;
                    if (is("bottom") || is("text-bottom")) box->vAlign = 1;
                    if (is("center") || is("middle")) box->vAlign = 2;
                }
                break;
            case 51:
                if (box) box->visible = is("hidden") ? 0 : 1;
                break;
            default: break;
        }
    }
}
