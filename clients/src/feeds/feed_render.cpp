// The HTML values of feed items: character references, escaping, XML subtrees written as HTML.
#include "clients/feed_render.h"

#include <libxml/tree.h>
#include <strings.h>

#include <cstring>

#include "clients/feed_document.h"
#include "http/text_helpers.h"
#include "mime/inet_date.h"

namespace {

// Turns item text and XML subtrees into HTML strings. Text that may already hold HTML goes through
// DecodeFeedEntities, which resolves character references yet keeps markup characters as
// references, and plain text goes through FeedEscapeHTML. Markup that the parser has split into
// elements is written back by FormatNode, which recurses through FormatInto. FeedDescriptionHTML,
// FeedEncodedHTML and FeedAtomHTML choose between these by what the element holds, the last also
// by its type attribute. A nullopt from the first two tells ReadItemChild to leave the item as it
// is.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a valid code point; DecodeFeedEntities sorts out surrogates and values above 0x10FFFF
// first. For example, 0x20AC becomes the bytes E2 82 AC.
void AppendUTF8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xC0 | (cp >> 6));
        *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += char(0xE0 | (cp >> 12));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    } else {
        *out += char(0xF0 | (cp >> 18));
        *out += char(0x80 | ((cp >> 12) & 0x3F));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    }
}

// References to 128-159 mean the Windows-1252 characters there, as browsers read them.
constexpr uint16_t kCP1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// A markup character as the reference that keeps it text; empty for any other.
std::string MarkupReference(uint32_t cp) {
    // Asking HTMLEscapeN keeps this set of characters the same as the one FeedEscapeHTML escapes.
    if (cp > 0x7F) return {};
    const char c = char(cp);
    char out[8];
    HTMLEscapeN(&c, 1, out, sizeof out);
    return out[0] == '&' ? std::string(out) : std::string();
}

}  // namespace

std::string DecodeFeedEntities(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c != '&') {
            out += c;
            i++;
            continue;
        }
        size_t j = i + 1;
        if (j < t.size() && t[j] == '#') {
            j++;
            const bool hex = j < t.size() && (t[j] == 'x' || t[j] == 'X');
            if (hex) j++;
            const size_t digits = j;
            uint64_t v = 0;
            // Sixteen digits fit in 64 bits in either base, so v cannot overflow. A seventeenth
            // digit makes the test below treat the "&" as plain text.
            while (j < t.size() && (hex ? IsHex(t[j]) : IsDigit(t[j])) && j - digits < 16) {
                const char d = t[j];
                v = v * (hex ? 16 : 10) + uint64_t(IsDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
                j++;
            }
            if (j == digits || (j < t.size() && (hex ? IsHex(t[j]) : IsDigit(t[j])))) {
                out += "&amp;";
                // Only the "&" is consumed; what follows is read again as ordinary text.
                i++;
                continue;
            }
            if (j < t.size() && t[j] == ';') j++;
            uint32_t cp = uint32_t(v);
            // 128 becomes 0x20AC, the euro sign. 129 maps to itself, stays in the 0x80-0x9F range
            // and is therefore refused below.
            if (cp >= 0x80 && cp < 0xA0) cp = kCP1252High[cp - 0x80];
            const bool control = cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r';
            // The upper limit is tested on v, not cp, because the cast to 32 bits could bring a
            // huge number back into range.
            const bool bad = v > 0x10FFFF || control || cp == 0x7F || (cp >= 0xD800 && cp <= 0xDFFF) ||
                             (cp >= 0x80 && cp < 0xA0);
            if (bad) {
                // Nothing a reader could use: the reference stays, as text.
                out += "&amp;";
                // The rest of the reference follows the escaped "&": "&#0;" becomes "&amp;#0;".
                out.append(t.substr(i + 1, j - i - 1));
            } else if (std::string ref = MarkupReference(cp); !ref.empty()) {
                out += ref;
            } else {
                AppendUTF8(&out, cp);
            }
            i = j;
            continue;
        }
        while (j < t.size() && (IsLetter(t[j]) || IsDigit(t[j])) && j - i <= 32) j++;
        const size_t nameLength = j - i - 1;
        // A name starts with a letter and has at most 32 letters and digits. A longer run, or
        // none, means the "&" is plain text.
        if (nameLength == 0 || !IsLetter(t[i + 1]) || (j < t.size() && (IsLetter(t[j]) || IsDigit(t[j])))) {
            out += "&amp;";
            i++;
            continue;
        }
        const std::string_view name = t.substr(i + 1, nameLength);
        const bool semicolon = j < t.size() && t[j] == ';';
        static const char* const kMarkup[] = {"amp", "lt", "gt", "quot", "apos"};
        bool markup = false;
        for (const char* m : kMarkup) {
            // The markup names match in any case and without a semicolon, and are written in one
            // form: "&LT" becomes "&lt;".
            if (name.size() == std::strlen(m) && strncasecmp(name.data(), m, name.size()) == 0) {
                out += std::strcmp(m, "apos") == 0 ? std::string("&#39;") : "&" + std::string(m) + ";";
                markup = true;
                break;
            }
        }
        if (!markup) {
            if (!semicolon) {
                // Not a reference: "AT&T".
                out += "&amp;";
                out.append(name);
            } else {
                // Other named references, such as "&eacute;", are copied whole, semicolon
                // included, for the HTML reader to resolve.
                out.append(t.substr(i, nameLength + 2));
            }
        }
        i = j + (semicolon ? 1 : 0);
    }
    return out;
}

std::string FeedEscapeHTML(std::string_view text) {
    // Six bytes for each input byte is the length of "&quot;", and the extra one is for a
    // terminator. The string is then cut to the end HTMLEscapeN returns.
    std::string out(text.size() * 6 + 1, '\0');
    const char* end = HTMLEscapeN(text.data(), text.size(), out.data(), out.size());
    out.resize(size_t(end - out.data()));
    return out;
}

std::string FormatFeedDate(uint32_t seconds) {
    char text[64] = {0};
    FormatInetDate(ZPSeconds(seconds), text, sizeof text, kZPTZUTC, kZPTZUTC);
    return text;
}

// ---- XML subtrees as HTML ------------------------------------------------------------------------

namespace {

bool IsVoidElement(const char* name) {
    static const char* const kVoid[] = {"area", "br", "col", "embed", "hr", "img", "input", "param", "source", "track",
                                        "wbr"};
    for (const char* v : kVoid)
        if (strcasecmp(name, v) == 0) return true;
    return false;
}

// The element an enclosure becomes by its type, and the name of its URL attribute.
void EnclosureElement(const char* type, const char** element, const char** urlName) {
    // Without a type, or with one that is not image, audio or video, the enclosure becomes a link.
    if (type && strncasecmp(type, "image/", 6) == 0) *element = "img", *urlName = "src";
    else if (type && (strncasecmp(type, "audio/", 6) == 0 || strncasecmp(type, "video/", 6) == 0))
        *element = "embed", *urlName = "src";
    else *element = "a", *urlName = "href";
}

// Bounds the recursion, and so the stack, on deeply nested markup. Nodes below this depth are left
// out while their ancestors are still closed properly.
constexpr int kMaxFormatDepth = 256;

}  // namespace

// Turns a failed allocation into false; out then keeps what had been written up to that point.
bool FeedNode::FormatNode(std::string* out, const char* forcedName) {
    try {
        return FormatInto(out, forcedName, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool FeedNode::FormatInto(std::string* out, const char* forcedName, int depth) {
    if (!node_ || depth > kMaxFormatDepth) return true;
    const int type = node_->type;
    if (type == XML_TEXT_NODE || type == XML_CDATA_SECTION_NODE) {
        if (node_->content) *out += FeedEscapeHTML(reinterpret_cast<const char*>(node_->content));
        return true;
    }
    if (type != XML_ELEMENT_NODE) return true;  // comments, processing instructions, references
    const char* name = forcedName ? forcedName : Name();
    const char* urlName = "src";
    const char* typeValue = forcedName ? Attribute("type") : nullptr;
    // In the enclosure form the name passed in is replaced by the choice made from the type. With
    // url="u" and type="audio/mpeg" the result is <embed src="u" type="audio/mpeg" />.
    if (forcedName) EnclosureElement(typeValue, &name, &urlName);
    if (!name[0]) return true;
    *out += '<';
    *out += name;
    const char* enclosureURL = nullptr;
    FeedAttribute a;
    for (bool more = FirstAttribute(&a); more; more = NextAttribute(&a)) {
        const char* attrName = a.name;
        if (forcedName && std::strcmp(attrName, "url") == 0) {
            attrName = urlName;
            enclosureURL = a.value;
        }
        *out += ' ';
        // Prefixes are kept in ordinary markup and dropped in the enclosure form.
        if (a.prefix && !forcedName) {
            *out += a.prefix;
            *out += ':';
        }
        *out += attrName;
        if (a.value) {
            *out += "=\"";
            *out += FeedEscapeHTML(a.value);
            *out += '"';
        }
    }
    const bool empty = ChildCount() == 0;
    // Only void elements take the short form. An empty p is written as <p></p>, since HTML reads
    // <p/> as a start tag left open.
    if (empty && IsVoidElement(name)) {
        *out += " />";
        return true;
    }
    *out += '>';
    if (forcedName && std::strcmp(name, "a") == 0 && enclosureURL) {
        // A link to an enclosure shows where it leads.
        *out += FeedEscapeHTML(enclosureURL);
    } else if (!forcedName) {
        // Walks the tree directly instead of with FirstChild, so blank text between inline
        // elements is kept and the element's child cursor does not move.
        for (xmlNode* c = node_->children; c; c = c->next) {
            if (!doc_->Wrap(c)->FormatInto(out, nullptr, depth + 1)) return false;
        }
    }
    if (!IsVoidElement(name)) {
        *out += "</";
        *out += name;
        *out += '>';
    }
    return true;
}

// ---- item values ---------------------------------------------------------------------------------

namespace {

xmlNode* FirstCDATA(xmlNode* element) {
    for (xmlNode* c = element->children; c; c = c->next)
        if (c->type == XML_CDATA_SECTION_NODE) return c;
    return nullptr;
}

bool HasElementChild(xmlNode* element) {
    for (xmlNode* c = element->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return true;
    return false;
}

const char* Content(xmlNode* n) { return n && n->content ? reinterpret_cast<const char*>(n->content) : ""; }

// The children of an element written as HTML, one by one.
std::string FormatChildren(FeedDocument* doc, xmlNode* element) {
    std::string out;
    for (xmlNode* c = element->children; c; c = c->next) {
        doc->Wrap(c)->FormatNode(&out);
    }
    return out;
}

}  // namespace

std::optional<std::string> FeedDescriptionHTML(FeedNode* element) {
    xmlNode* e = element->node();
    const char* text = element->Text();
    // Text() is empty when the element mixes text with other nodes. The first CDATA section is
    // tried next, then child elements.
    if (text[0]) return DecodeFeedEntities(text);
    if (xmlNode* cdata = FirstCDATA(e)) return DecodeFeedEntities(Content(cdata));
    // Markup written into the description as elements.
    if (HasElementChild(e)) {
        std::string out;
        for (FeedNode* c = element->FirstChild(); c; c = element->NextChild()) c->FormatNode(&out);
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> FeedEncodedHTML(FeedNode* element) {
    // CDATA comes first here, so white space around the section does not get into the value.
    if (xmlNode* cdata = FirstCDATA(element->node())) return DecodeFeedEntities(Content(cdata));
    const char* text = element->Text();
    if (text[0]) return DecodeFeedEntities(text);
    return std::nullopt;
}

std::string FeedAtomHTML(FeedNode* element, bool) {
    // This pointer leads into the tree, not into the scratch string, so it survives the Text()
    // call below.
    const char* type = element->Attribute("type");
    const bool html = type && (strcasecmp(type, "html") == 0 || strcasecmp(type, "text/html") == 0);
    const bool xhtml = type && (strcasecmp(type, "xhtml") == 0 || strcasecmp(type, "application/xhtml+xml") == 0);
    const char* text = element->Text();
    // Only a type of html marks the text as markup. Otherwise "a < b" is shown literally, as "a
    // &lt; b".
    if (text[0]) return html ? DecodeFeedEntities(text) : FeedEscapeHTML(text);
    std::string out;
    for (FeedNode* c = element->FirstChild(); c; c = element->NextChild()) {
        xmlNode* n = c->node();
        if (n->type == XML_CDATA_SECTION_NODE) {
            out += html ? DecodeFeedEntities(Content(n)) : FeedEscapeHTML(Content(n));
        } else if (n->type == XML_TEXT_NODE) {
            out += FeedEscapeHTML(Content(n));
        } else if (n->type == XML_ELEMENT_NODE) {
            // XHTML content sits in a div, which is not written itself.
            if (xhtml && strcasecmp(c->Name(), "div") == 0) out += FormatChildren(c->document(), n);
            else c->FormatNode(&out);
        }
    }
    return out;
}
