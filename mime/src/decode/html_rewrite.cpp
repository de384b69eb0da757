// HTML body rewriting (see mime/html_rewrite.h).
//
// The scan visits every '<' of the text that is not inside a tag's attribute area or inside an
// element it deletes: a tag's end is its first '>' or the next '<', comments, CDATA sections and
// declarations are scanned like text, and a '<' that no browser takes as markup is passed over.
// Every start tag with attributes is written anew from its parsed attributes while sanitising is
// on (unless the new text is the same), so what a browser reads of it is what was checked; a tag
// whose attributes do not parse, or whose new attribute text passes the limit, is removed.
#include "mime/html_rewrite.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "charset/charset.h"
#include "charset/crc.h"
#include "doc/htmlattrs.h"
#include "doc/dt_altbody.h"
#include "doc/link_check.h"
#include "mgp/mgp_conn.h"
#include "mime/growbuf.h"
#include "mime/immimein.h"
#include "mime/partdecoders.h"
#include "mimein_log.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_format.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace htmlrw {

constexpr size_t kAttrTextMax = 4095;
constexpr size_t kCIDTextMax = 255;
constexpr size_t kCharsetNameMax = 255;
constexpr size_t kAltBodyPiece = 1046;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Letter(c) || Digit(c); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool LogOn(int level) { return gLogModules[kLogIMMIMEIn].level >= level; }

// The characters after a '<' against a pattern: letters in any case; a final blank matches white
// space or the NUL.
bool MatchTag(const char* p, const char* pattern) {
    for (; *pattern; ++pattern, ++p) {
        if (*pattern == ' ') return *p == 0 || Blank(*p);
        if (Lower(*p) != Lower(*pattern)) return false;
    }
    return true;
}

bool StartsNoCase(const char* p, const char* word) { return strncasecmp(p, word, strlen(word)) == 0; }

size_t FindNoCase(const std::string& s, const char* needle, size_t from) {
    const size_t n = strlen(needle);
    if (n == 0) return from <= s.size() ? from : std::string::npos;
    for (size_t i = from; i + n <= s.size(); i++) {
        if (Lower(s[i]) != Lower(needle[0])) continue;
        if (strncasecmp(s.data() + i, needle, n) == 0) return i;
    }
    return std::string::npos;
}

// Numeric references and backslash escapes give the low 8 bits of their number (nothing for 0);
// named references their character in UTF-8. Every other byte is copied.
std::string DecodeAll(const char* v) {
    std::string out;
    if (!v) return out;
    for (const char* p = v; *p;) {
        if (p[0] == '&' && p[1] == '#') {
            const char* q = p + 2;
            uint32_t n = 0;
            if (*q == 'x' || *q == 'X') {
                q++;
                while (HexValue(*q) >= 0) n = n * 16 + uint32_t(HexValue(*q++));
            } else {
                while (Digit(*q)) n = n * 10 + uint32_t(*q++ - '0');
            }
            if (n & 0xFF) out += char(n & 0xFF);
            if (*q == ';') q++;
            p = q;
            continue;
        }
        if (p[0] == '&' && Alnum(p[1])) {
            char name[40];
            size_t k = 0;
            const char* q = p + 1;
            while (Alnum(*q) && k + 2 < sizeof name) name[k++] = *q++;
            if (*q == ';') {
                name[k++] = ';';
                name[k] = 0;
                if (const char* text = HTMLNamedReferenceText(name)) {
                    out += text;
                    p = q + 1;
                    continue;
                }
            }
        }
        if (p[0] == '\\' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0 && HexValue(p[3]) >= 0 && HexValue(p[4]) >= 0) {
            const char* q = p + 1;
            uint32_t n = 0;
            while (HexValue(*q) >= 0) n = n * 16 + uint32_t(HexValue(*q++));
            if (n & 0xFF) out += char(n & 0xFF);
            p = q;
            continue;
        }
        out += *p++;
    }
    return out;
}

// Lower-cased, without control characters and blanks: the form a browser's URL reader judges.
std::string SchemeForm(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        uint8_t b = uint8_t(c);
        if (b <= 0x20 || b == 0x7F) continue;
        out += Lower(c);
    }
    return out;
}

// A data: URL that can carry script: anything but a picture (SVG only where allowed).
bool RiskyDataURL(const char* value, bool svgAllowed) {
    if (!value) return false;
    std::string s = SchemeForm(DecodeAll(value));
    if (s.compare(0, 5, "data:") != 0) return false;
    if (s.compare(5, 6, "image/") != 0) return true;
    return !svgAllowed && s.find("svg") != std::string::npos;
}

std::string CleanStyle(const char* t, size_t length, bool trim) {
    if (length == 0) length = strlen(t);
    size_t i = 0;
    if (trim)
        while (i < length && ((uint8_t(t[i]) >= 1 && uint8_t(t[i]) <= 0x20) || uint8_t(t[i]) >= 0x80)) i++;
    std::string out;
    out.reserve(length - i);
    char quote = 0;
    while (i < length) {
        const char c = t[i];
        if (c == '\\') {
            i++;
            continue;
        }
        if (quote) {
            out += c;
            if (c == quote) quote = 0;
            i++;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') {
            quote = c;
            out += c;
            i++;
            continue;
        }
        if (c == '/' && i + 1 < length && t[i + 1] == '*') {
            const char* e = static_cast<const char*>(memmem(t + i + 2, length - i - 2, "*/", 2));
            i = e ? size_t(e - t) + 2 : length;
            continue;
        }
        if (c == '<' && length - i > 4 && memcmp(t + i, "<!--", 4) == 0) {
            const char* e = static_cast<const char*>(memmem(t + i + 4, length - i - 4, "-->", 3));
            if (e) {
                i = size_t(e - t) + 3;
            } else {
                out.append(t + length - 4, 4);
                i = length;
            }
            continue;
        }
        out += c;
        i++;
    }
    return out;
}

// The first ';' at or after from outside quotes and parentheses.
size_t SemicolonOutside(const std::string& s, size_t from) {
    char quote = 0;
    int depth = 0;
    for (size_t i = from; i < s.size(); i++) {
        char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (depth) depth--;
        } else if (c == ';' && depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

const std::unordered_set<uint32_t>& HandlerNameCRCs() {
    static const std::unordered_set<uint32_t> set = [] {
        static const char* const names[] = {
            "fscommand", "onabort", "onactivate", "onafterprint", "onafterupdate", "onbeforeactivate",
            "onbeforecopy", "onbeforecut", "onbeforedeactivate", "onbeforeeditfocus", "onbeforepaste",
            "onbeforeprint", "onbeforeunload", "onbeforeupdate", "onbegin", "onblur", "onbounce", "oncellchange",
            "onchange", "onclick", "oncontextmenu", "oncontrolselect", "oncopy", "oncut", "ondataavailable",
            "ondatasetchanged", "ondatasetcomplete", "ondblclick", "ondeactivate", "ondrag", "ondragend",
            "ondragleave", "ondragenter", "ondragover", "ondragdrop", "ondragstart", "ondrop", "onend", "onerror",
            "onerrorupdate", "onfilterchange", "onfinish", "onfocus", "onfocusin", "onfocusout", "onhashchange",
            "onhelp", "oninput", "onkeydown", "onkeypress", "onkeyup", "onlayoutcomplete", "onload",
            "onlosecapture", "onmediacomplete", "onmediaerror", "onmessage", "onmousedown", "onmouseenter",
            "onmouseleave", "onmousemove", "onmouseout", "onmouseover", "onmouseup", "onmousewheel", "onmove",
            "onmoveend", "onmovestart", "onoffline", "onoutofsync", "onpaste", "onpause", "onpopstate",
            "onprogress", "onpropertychange", "onreadystatechange", "onredo", "onrepeat", "onreset", "onresize",
            "onresizeend", "onresizestart", "onresume", "onreverse", "onrowsenter", "onrowexit", "onrowdelete",
            "onrowinserted", "onscroll", "onseek", "onselect", "onselectionchange", "onselectstart", "onstart",
            "onstop", "onstorage", "onsyncrestored", "onsubmit", "ontimeerror", "ontrackchange", "onundo",
            "onunload", "onurlflip", "seeksegmenttime"};
        std::unordered_set<uint32_t> s;
        for (const char* n : names) s.insert(CalcCRC32(n, strlen(n)));
        return s;
    }();
    return set;
}

// ---- writing attributes ----

// " name" or " name=QvalueQ"; a value never holds its own quote (it is written as a reference),
// and a backquote, which browsers do not take as a quote, becomes a double quote.
void WriteAttr(std::string& o, const char* name, const char* value, char quote) {
    o += ' ';
    o += name;
    if (!value) return;
    const char q = quote == '\'' ? '\'' : '"';
    o += '=';
    o += q;
    for (const char* p = value; *p; ++p) {
        if (*p == q) o += q == '"' ? "&quot;" : "&#39;";
        else o += *p;
    }
    o += q;
}

void WriteAttr(std::string& o, const char* name, const std::string& value, char quote) {
    WriteAttr(o, name, value.c_str(), quote);
}

enum class Tag { Img, Meta, A, Body, Link, Embed, Object, Other };

struct TagRun {
    std::string text;
    bool changed = false;    // an attribute was dropped or its value changed
    bool cidLooked = false;  // a "cid:" source was looked up
    bool parseFailed = false;
    uint32_t flags = 0;
};

// The general value rule.
void GeneralValue(TagRun& r, const tHTMLAttr* a, const tHTMLRewriteEnv& env, bool svgAllowed) {
    if (!a->value) {
        WriteAttr(r.text, a->name, nullptr, a->quote);
        return;
    }
    if (env.sanitise) {
        if (ValueNamesScript(a->value) || strncmp(a->value, "&{", 2) == 0 || RiskyDataURL(a->value, svgAllowed)) {
            WriteAttr(r.text, a->name, "", '"');
            r.changed = true;
            r.flags |= kFixScriptValue;
            return;
        }
        std::string decoded = DecodeAll(a->value);
        size_t eq = decoded.find('=');
        if (eq != std::string::npos && IsEventHandlerAttr(decoded.substr(0, eq).c_str())) {
            WriteAttr(r.text, a->name, "", a->quote);
            r.changed = true;
            r.flags |= kFixEventHandler;
            return;
        }
    }
    WriteAttr(r.text, a->name, a->value, a->quote);
}

// The style value rule on a cleaned value.
void StyleValue(TagRun& r, const tHTMLAttr* a, std::string v) {
    size_t pos = FindNoCase(v, "expression(", 0);
    while (pos != std::string::npos) {
        const size_t start = pos + 11;
        const size_t close = v.find(')', start);
        if (close == std::string::npos) v.erase(start);
        else v.erase(start, close - start);
        r.changed = true;
        r.flags |= kFixStyleValue;
        pos = FindNoCase(v, "expression(", start);
    }
    pos = FindNoCase(v, "url(", 0);
    while (pos != std::string::npos) {
        const size_t start = pos + 4;
        const size_t close = v.find(')', start);
        size_t found = FindNoCase(v, "script:", start);
        if (found == std::string::npos || (close != std::string::npos && found > close))
            found = FindNoCase(v, "http://", start);
        if (found == std::string::npos || (close != std::string::npos && found > close))
            found = FindNoCase(v, "https://", start);
        if (found == std::string::npos && close != std::string::npos) {
            pos = FindNoCase(v, "url(", close);
            continue;
        }
        if (close != std::string::npos && IsImageFileURL(v.data() + start, v.data() + close)) {
            pos = FindNoCase(v, "url(", start);
            continue;
        }
        if (close == std::string::npos) v.erase(start);
        else v.erase(start, close - start);
        r.changed = true;
        r.flags |= kFixStyleValue;
        pos = FindNoCase(v, "url(", start);
    }
    WriteAttr(r.text, a->name, v, a->quote);
}

// A source an EMBED or OBJECT may keep: a picture that names no script.
bool PictureSource(const char* value, const char* type) {
    if (!value) return true;
    if (type) {
        std::string t = SchemeForm(DecodeAll(type));
        if (t.find("script") != std::string::npos || t.find("html") != std::string::npos ||
            t.find("xml") != std::string::npos || t.find("svg") != std::string::npos)
            return false;
    }
    if (ValueNamesScript(value)) return false;
    std::string s = SchemeForm(DecodeAll(value));
    if (s.compare(0, 5, "data:") == 0) return !RiskyDataURL(value, false);
    if (s.find("svg") != std::string::npos) return false;
    std::string d = DecodeAll(value);
    const char* q = strpbrk(d.c_str(), "?#");
    return IsImageFileURL(d.c_str(), q ? q : d.c_str() + d.size());
}

bool Is(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

// An IMG's "cid:" source on the second pass: the address of the message part it names (or
// "missing" for a part without a file). False when the source is no "cid:" one or names no part.
bool WriteCIDSource(const tHTMLAttr* a, const tHTMLRewriteEnv& env, TagRun& r) {
    std::string decoded = DecodeAll(a->value);
    std::string cleaned = CleanStyle(decoded.c_str(), decoded.size(), true);
    if (strncasecmp(cleaned.c_str(), "cid:", 4) != 0) return false;
    std::string cid = "<" + cleaned.substr(4) + ">";
    if (cid.size() > kCIDTextMax) cid.resize(kCIDTextMax);
    r.cidLooked = true;
    CCIDList::Item* item = env.cidList ? FindCIDEntry(env.cidList, cid.c_str()) : nullptr;
    if (!item) return false;
    if (item->fileName.empty()) {
        r.text += " src=\"missing\"";
    } else {
        char head[40];
        snprintf(head, sizeof head, "%08lX-%08lX.%d/", static_cast<unsigned long>(__builtin_bswap32(env.messageIDCRC)),
                 static_cast<unsigned long>(env.siteID), int(item->attachmentIndex));
        WriteAttr(r.text, "src", std::string(head) + item->fileName, '"');
    }
    return true;
}

// IMG: its "cid:" source as a part's address; sanitised, no event handlers and a clean style.
void ImageRule(tHTMLAttrList& list, const tHTMLRewriteEnv& env, TagRun& r) {
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (env.secondPass && Is(a->name, "src") && a->value && WriteCIDSource(a, env, r)) continue;
        if (env.sanitise && IsEventHandlerAttr(a->name)) {
            r.changed = true;
            r.flags |= kFixEventHandler;
            continue;
        }
        if (env.sanitise && Is(a->name, "style") && a->value) {
            std::string decoded = DecodeAll(a->value);
            StyleValue(r, a, CleanStyle(decoded.c_str(), decoded.size(), true));
            continue;
        }
        GeneralValue(r, a, env, true);
    }
}

// META: a character set named in it becomes UTF-8 (the text is written so); sanitised, a refresh
// keeps only its delay and a link or cookie loses its content. 7000 when a value cannot be set.
int32_t MetaRule(tHTMLAttrList& list, const tHTMLRewriteEnv& env, TagRun& r) {
    enum { kNone, kContentType, kRefresh, kLink, kCookie } equiv = kNone;
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (Is(a->name, "http-equiv") && a->value) {
            if (Is(a->value, "Content-Type")) equiv = kContentType;
            else if (Is(a->value, "refresh")) equiv = kRefresh;
            else if (Is(a->value, "link")) equiv = kLink;
            else if (Is(a->value, "set-cookie")) equiv = kCookie;
        }
        if (Is(a->name, "charset")) {
            if (tHTMLAttrList::SetValue(a, "UTF-8") != 0) return 7000;
            r.changed = true;
        }
    }
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (env.sanitise && IsEventHandlerAttr(a->name)) {
            r.changed = true;
            r.flags |= kFixEventHandler;
            continue;
        }
        const bool content = Is(a->name, "content") && a->value;
        if (content && equiv == kContentType) {
            std::string v = DecodeAll(a->value);
            size_t at = FindNoCase(v, "charset", 0);
            size_t eq = at == std::string::npos ? at : v.find('=', at + 7);
            if (eq != std::string::npos) {
                size_t from = eq + 1;
                while (from < v.size() && Blank(v[from])) from++;
                size_t to = from;
                while (to < v.size() && (Alnum(v[to]) || v[to] == '-' || v[to] == '_')) to++;
                // A name longer than any character set name is no known one either.
                const bool utf8 = to - from <= kCharsetNameMax &&
                                  CharsetNameToCP(v.substr(from, to - from).c_str()) == kCPUTF8;
                if (!utf8) {
                    WriteAttr(r.text, a->name, v.substr(0, from) + "UTF-8" + v.substr(to), '"');
                    r.changed = true;
                    continue;
                }
            }
        }
        if (env.sanitise && content && equiv == kRefresh) {
            // A refresh keeps only its delay: whatever follows it names where to go.
            std::string v = DecodeAll(a->value);
            if (v.find_first_not_of("0123456789. \t\r\n") != std::string::npos) {
                WriteAttr(r.text, a->name, "", a->quote);
                r.changed = true;
                r.flags |= kFixScriptValue;
                continue;
            }
        }
        if (env.sanitise && content && (equiv == kLink || equiv == kCookie)) {
            WriteAttr(r.text, a->name, "", a->quote);
            r.changed = true;
            r.flags |= kFixScriptValue;
            continue;
        }
        GeneralValue(r, a, env, false);
    }
    return 0;
}

// A, BODY and every other tag: no event handlers, a clean style, and a link opened in another
// window or tab gets no hold on the reader's page.
void GeneralTagRule(Tag kind, tHTMLAttrList& list, const tHTMLRewriteEnv& env, TagRun& r) {
    // A link opened in another window or tab gets no hold on the reader's page: its
    // own "rel" gives way to the program's.
    bool target = false;
    if (kind == Tag::A && env.sanitise)
        for (tHTMLAttr* a = list.head; a; a = a->next)
            if (Is(a->name, "target")) target = true;
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (target && Is(a->name, "rel")) {
            r.changed = true;
            continue;
        }
        if (IsEventHandlerAttr(a->name)) {
            r.changed = true;
            if (kind != Tag::Body) r.flags |= kFixEventHandler;
            continue;
        }
        if (Is(a->name, "style") && a->value) {
            std::string decoded = DecodeAll(a->value);
            if (!decoded.empty()) {
                StyleValue(r, a, CleanStyle(decoded.c_str(), decoded.size(), true));
                continue;
            }
        }
        GeneralValue(r, a, env, false);
    }
    if (target) {
        r.text += kNewWindowRel;
        r.changed = true;
    }
}

// LINK: no event handlers, a clean style, and no address of an external style sheet.
void LinkRule(tHTMLAttrList& list, const tHTMLRewriteEnv& env, TagRun& r) {
    bool stylesheet = false;
    for (tHTMLAttr* a = list.head; a; a = a->next)
        if (Is(a->name, "rel") && Is(a->value, "stylesheet")) stylesheet = true;
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (IsEventHandlerAttr(a->name)) {
            r.changed = true;
            r.flags |= kFixEventHandler;
            continue;
        }
        if (Is(a->name, "style") && a->value && !DecodeAll(a->value).empty()) {
            std::string decoded = DecodeAll(a->value);
            StyleValue(r, a, CleanStyle(decoded.c_str(), decoded.size(), true));
            continue;
        }
        if (Is(a->name, "href") && a->value && stylesheet) {
            WriteAttr(r.text, a->name, "", a->quote);
            r.changed = true;
            r.flags |= kFixExternalCSS;
            continue;
        }
        GeneralValue(r, a, env, false);
    }
}

// EMBED: no event handlers, no source but a picture, and never script access or networking.
void EmbedRule(tHTMLAttrList& list, const tHTMLRewriteEnv& env, TagRun& r) {
    const char* type = list.Get("type");
    bool accessWritten = false;
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (IsEventHandlerAttr(a->name)) {
            r.changed = true;
            r.flags |= kFixEventHandler;
            continue;
        }
        if (Is(a->name, "allowscriptaccess")) {
            const char q = a->quote == '\'' ? '\'' : '"';
            char text[300];
            snprintf(text, sizeof text, " %.200s=%cnever%c allownetworking=%cinternal%c", a->name, q, q, q, q);
            r.text += text;
            accessWritten = r.changed = true;
            continue;
        }
        if (Is(a->name, "allownetworking")) {
            r.changed = true;
            continue;
        }
        if (Is(a->name, "src") && a->value && !PictureSource(a->value, type)) {
            WriteAttr(r.text, a->name, "", a->quote);
            r.changed = true;
            r.flags |= kFixEmbeddedSVG;
            continue;
        }
        GeneralValue(r, a, env, false);
    }
    // Script access is never left to the embedded object, whatever its attributes say.
    if (!accessWritten) {
        r.text += " allowscriptaccess=\"never\" allownetworking=\"internal\"";
        r.changed = true;
    }
    r.flags |= kFixEmbedded;
}

// OBJECT: no event handlers and no data but a picture.
void ObjectRule(tHTMLAttrList& list, const tHTMLRewriteEnv& env, TagRun& r) {
    const char* type = list.Get("type");
    for (tHTMLAttr* a = list.head; a; a = a->next) {
        if (IsEventHandlerAttr(a->name)) {
            r.changed = true;
            r.flags |= kFixEventHandler;
            continue;
        }
        if (Is(a->name, "data") && a->value && !PictureSource(a->value, type)) {
            WriteAttr(r.text, a->name, "", a->quote);
            r.changed = true;
            r.flags |= kFixEmbedded;
            continue;
        }
        GeneralValue(r, a, env, false);
    }
    if (r.changed) r.flags |= kFixEmbedded;
}

// The attribute rules of one tag over the area [start, end).
int32_t RunTagRule(Tag kind, const char* start, const char* end, const tHTMLRewriteEnv& env, TagRun& r) {
    tHTMLAttrList list;
    if (list.Parse(start, end) != 0) r.parseFailed = true;
    switch (kind) {
        case Tag::Img: ImageRule(list, env, r); break;
        case Tag::Meta: return MetaRule(list, env, r);
        case Tag::A:
        case Tag::Body:
        case Tag::Other: GeneralTagRule(kind, list, env, r); break;
        case Tag::Link: LinkRule(list, env, r); break;
        case Tag::Embed: EmbedRule(list, env, r); break;
        case Tag::Object: ObjectRule(list, env, r); break;
    }
    return 0;
}

// ---- the scan ----

class Rewriter {
  public:
    Rewriter(const char* text, size_t length, const tHTMLRewriteEnv& env, std::string* out)
        : src_(text), end_(text + length), copy_(text), env_(env), out_(out) {}

    int32_t Run();
    uint32_t flags = 0;

  private:
    void CopyTo(const char* at) {
        if (at > copy_) {
            out_->append(copy_, size_t(at - copy_));
            copy_ = at;
        }
    }
    void Replace(const char* a, const char* b, const std::string& text) {
        CopyTo(a);
        out_->append(text);
        if (b > copy_) copy_ = b;
    }
    void Delete(const char* a, const char* b) {
        CopyTo(a);
        // A '<' that was text before the deleted stretch would begin a tag with what follows it.
        if (!out_->empty() && out_->back() == '<') {
            out_->pop_back();
            out_->append("&lt;");
        }
        if (b > copy_) copy_ = b;
    }
    const char* Bound(const char* p) const { return p > end_ ? end_ : p; }
    const char* After(const char* tagEnd) const { return *tagEnd == '>' ? tagEnd + 1 : tagEnd; }

    const char* TagRule(Tag kind, const char* tagStart, const char* nameEnd, bool stepBack);
    const char* ScriptRule(const char* s);
    const char* IFrameRule(const char* s);
    const char* StyleRule(const char* s);
    const char* OtherMarkup(const char* s);
    const char* StyleEnd(const char* from) const;
    void DetectURLs(const char* from);
    void LogDeleted(const char* what, const char* from, const char* to) const;

    const char* src_;
    const char* end_;
    const char* copy_;
    const tHTMLRewriteEnv& env_;
    std::string* out_;
    int32_t status_ = 0;
};

void Rewriter::LogDeleted(const char* what, const char* from, const char* to) const {
    if (!LogOn(6) || to < from) return;
    MIMEInLog(env_.logId, 6, "FixAltBodyHTML: deleted %s from source: %s", what,
              LogEscapeText(std::string_view(from, size_t(to - from)), 300).c_str());
}

const char* Rewriter::TagRule(Tag kind, const char* tagStart, const char* nameEnd, bool stepBack) {
    const char* tagEnd = FindTagEnd(nameEnd);
    const char* areaEnd = tagEnd;
    if (kind == Tag::Meta) {
        if (areaEnd > nameEnd && areaEnd[-1] == '/') {
            areaEnd--;
            if (areaEnd > nameEnd && Blank(areaEnd[-1])) areaEnd--;
        }
    } else if (stepBack && areaEnd > nameEnd && areaEnd[-1] == '/') {
        areaEnd--;
        while (areaEnd > nameEnd && Blank(areaEnd[-1])) areaEnd--;
    }
    TagRun r;
    if (int32_t st = RunTagRule(kind, nameEnd, areaEnd, env_, r)) {
        status_ = st;
        return end_;
    }
    flags |= r.flags;
    const bool differs = r.text.size() != size_t(areaEnd - nameEnd) || memcmp(r.text.data(), nameEnd, r.text.size()) != 0;
    const bool replace = r.changed || r.cidLooked || (env_.sanitise && differs);
    // A tag cut off by the next '<' (or the end of the text) is not passed on either: a browser
    // reads on into what follows it, and what follows may change once elements are deleted.
    const bool cut = *tagEnd != '>';
    if (env_.sanitise && (r.parseFailed || cut || (replace && r.text.size() > kAttrTextMax))) {
        // What does not parse, or cannot be written back whole, is not passed on at all.
        const char* after = After(tagEnd);
        Delete(tagStart, after);
        flags |= kFixNotWellFormed;
        LogDeleted("malformed tag", tagStart, after);
        return after;
    }
    if (!replace || r.text.size() > kAttrTextMax) return areaEnd;
    Replace(nameEnd, areaEnd, r.text);
    if (LogOn(6) && (r.changed || r.cidLooked)) {
        std::string name(tagStart + 1, size_t(nameEnd - tagStart - 1));
        while (!name.empty() && Blank(name.back())) name.pop_back();
        const char* label = kind == Tag::Img ? (r.cidLooked ? "cid" : "IMG")
                            : kind == Tag::Meta ? "META"
                            : kind == Tag::A ? "A"
                            : kind == Tag::Body ? "BODY"
                            : kind == Tag::Link ? "LINK"
                            : kind == Tag::Embed ? "EMBED"
                            : kind == Tag::Object ? "OBJECT"
                                                  : nullptr;
        MIMEInLog(env_.logId, 6, "FixAltBodyHTML: rewrote %s: to %s",
                  label ? label : LogEscapeText(name, 80).c_str(), LogEscapeText(r.text, 300).c_str());
    }
    return areaEnd;
}

const char* Rewriter::ScriptRule(const char* s) {
    const char* tagEnd = FindTagEnd(s + 7);
    if (!env_.sanitise) return tagEnd;
    const char* elementEnd = end_;
    if (*tagEnd) {
        for (const char* p = tagEnd + 1; p < end_;) {
            p = FindNextTagStart(p);
            if (!*p) break;
            if (p[1] == '/' && MatchTag(p + 2, "SCRIPT")) {
                elementEnd = Bound(p + 9);
                break;
            }
            p++;
        }
    }
    Delete(s, elementEnd);
    flags |= kFixScript;
    LogDeleted("SCRIPT tag", Bound(s + 7), elementEnd);
    return elementEnd;
}

const char* Rewriter::IFrameRule(const char* s) {
    const char* tagEnd = FindTagEnd(s + 7);
    const char* p = *tagEnd ? FindNextTagStart(tagEnd + 1) : tagEnd;
    if (*p == '<' && p[1] == '/' && MatchTag(p + 2, "IFRAME")) p = Bound(p + 9);
    if (env_.sanitise) {
        Delete(s, p);
        flags |= kFixIFrame;
        LogDeleted("IFRAME tag", Bound(s + 7), p);
    }
    return p;
}

const char* Rewriter::StyleEnd(const char* from) const {
    for (const char* p = from; p < end_;) {
        p = FindNextTagStart(p);
        if (!*p) break;
        if (strncasecmp(p, "</style>", 8) == 0) return p + 8;
        p++;
    }
    return end_;
}

const char* Rewriter::StyleRule(const char* s) {
    const char* nameEnd = s + 6;
    while (*nameEnd && !Blank(*nameEnd) && *nameEnd != '>' && *nameEnd != '/') nameEnd++;
    if (!*nameEnd) return nameEnd;
    const char* textStart = nameEnd + 1;
    if (*nameEnd != '>') {
        const char* tagEnd = FindTagEnd(nameEnd);
        if (!env_.sanitise) return StyleEnd(tagEnd);
        bool marked = false;
        {
            tHTMLAttrList list;
            if (list.Parse(nameEnd, tagEnd) != 0) {
                marked = true;
                flags |= kFixNotWellFormed;
            }
            for (tHTMLAttr* a = list.head; a && !marked; a = a->next) {
                if (IsEventHandlerAttr(a->name)) {
                    marked = true;
                    flags |= kFixEventHandler;
                } else if (Is(a->name, "type") && a->value && FindNoCase(DecodeAll(a->value), "script", 0) != std::string::npos) {
                    marked = true;
                    flags |= kFixScript;
                }
            }
        }
        if (marked) {
            const char* e = StyleEnd(tagEnd);
            Delete(s, e);
            LogDeleted("<STYLE> tag", tagEnd, e);
            return e;
        }
        // The start tag's other attributes are checked as any tag's.
        (void)TagRule(Tag::Other, s, nameEnd, true);
        if (status_) return end_;
        textStart = After(tagEnd);
        if (*tagEnd != '>') return tagEnd;
    }
    const char* lt = static_cast<const char*>(memchr(textStart, '<', size_t(end_ - textStart)));
    if (!lt) return end_;
    if (lt == textStart || !env_.sanitise) return lt;
    std::string css = CleanStyle(textStart, size_t(lt - textStart), false);
    bool changed = false;
    size_t cursor = 0;
    for (;;) {
        size_t at = FindNoCase(css, "@import", cursor);
        if (at != std::string::npos) {
            size_t semi = SemicolonOutside(css, at);
            if (semi == std::string::npos) css.erase(at);
            else css.erase(at, semi + 1 - at);
            changed = true;
            flags |= kFixExternalCSS;
            cursor = at;
            continue;
        }
        at = FindNoCase(css, "url(", cursor);
        if (at != std::string::npos) {
            const size_t start = at + 4;
            const size_t close = css.find(')', start);
            if (close == std::string::npos) {
                cursor = start;
            } else if (close == start) {
                cursor = close + 1;
            } else if (FindNoCase(css, "script:", start) != std::string::npos ||
                       FindNoCase(css, "http://", start) != std::string::npos ||
                       FindNoCase(css, "https://", start) != std::string::npos) {
                css.erase(start, close - start);
                changed = true;
                flags |= kFixExternalCSS;
                cursor = start;
            } else {
                cursor = close;
            }
            continue;
        }
        at = FindNoCase(css, "expression(", cursor);
        if (at != std::string::npos) {
            const size_t start = at + 11;
            const size_t close = css.find(')', start);
            if (close == std::string::npos) {
                css.erase(at);
                break;
            }
            css.erase(start, close - start);
            changed = true;
            flags |= kFixStyleValue;
            cursor = start;
            continue;
        }
        break;
    }
    if (changed) Replace(textStart, lt, css);
    return lt;
}

void Rewriter::DetectURLs(const char* from) {
    if (from >= end_) return;
    const char* lt = static_cast<const char*>(memchr(from, '<', size_t(end_ - from)));
    if (!lt || lt == from) return;
    CMyURLDetector detector;
    detector.SetCharSet(kCPUTF8);
    detector.Detect(from, uint64_t(lt - from));
    detector.Detect(nullptr, 0);
    while (const CMyURLDetector::Found* f = detector.NextURL()) {
        if (f->offset > uint64_t(lt - from) || f->length > uint64_t(lt - from) - f->offset || f->length == 0) continue;
        const char* url = from + f->offset;
        if (url < copy_) continue;
        std::string u(url, size_t(f->length));
        // Only what can stand in a double-quoted value and names no script becomes a link.
        if (u.find_first_of("\"<>") != std::string::npos || ValueNamesScript(u.c_str()) ||
            RiskyDataURL(u.c_str(), false))
            continue;
        std::string link = "<a href=\"" + u + "\">" + u + "</a>";
        if (link.size() > kAttrTextMax) continue;
        if (LogOn(6))
            MIMEInLog(env_.logId, 6, "FixAltBodyHTML: rewrote %s: to %s", LogEscapeText(u, 300).c_str(),
                      LogEscapeText(link, 300).c_str());
        Replace(url, url + f->length, link);
    }
}

const char* Rewriter::OtherMarkup(const char* s) {
    if (s[1] == '/') return FindTagEnd(s + 2);
    if (s[1] == '<') return s + 1;
    // Comments, CDATA sections and declarations are read like text: a browser ends them at places
    // of its own, and whatever it takes as markup after them must not have been passed over.
    if (strncmp(s, "<!--", 4) == 0) return s + 4;
    if (s[1] == '!' || s[1] == '?') return s + 2;
    // Not markup for a browser: "< p", "<3", "<=".
    if (!Letter(s[1])) return s + 1;
    const char* nameEnd = s + 1;
    while (*nameEnd && !Blank(*nameEnd) && *nameEnd != '/' && *nameEnd != '>') nameEnd++;
    const char* after;
    if (*nameEnd == '>') {
        after = nameEnd + 1;
    } else if (nameEnd[0] == '/' && nameEnd[1] == '>') {
        after = nameEnd + 2;
    } else if (!*nameEnd) {
        return nameEnd;
    } else if (!env_.sanitise) {
        after = After(FindTagEnd(nameEnd));
    } else {
        after = TagRule(Tag::Other, s, nameEnd, true);
        if (status_) return end_;
    }
    if (env_.detectURLs) {
        DetectURLs(after);
        const char* lt = after < end_ ? static_cast<const char*>(memchr(after, '<', size_t(end_ - after))) : nullptr;
        return lt ? lt : end_;
    }
    return after;
}

int32_t Rewriter::Run() {
    const bool either = env_.sanitise || env_.detectURLs;
    const char* s = src_;
    while (s < end_ && !status_) {
        s = static_cast<const char*>(memchr(s, '<', size_t(end_ - s)));
        if (!s) break;
        if (MatchTag(s + 1, "IMG ")) {
            s = TagRule(Tag::Img, s, s + 4, true);
        } else if (!env_.secondPass && MatchTag(s + 1, "META ")) {
            s = TagRule(Tag::Meta, s, s + 5, false);
        } else if (!either) {
            s++;
        } else if (MatchTag(s + 1, "SCRIPT")) {
            s = ScriptRule(s);
        } else if (s[1] == '/' && MatchTag(s + 2, "SCRIPT")) {
            const char* e = Bound(s + 9);
            if (env_.sanitise) {
                Delete(s, e);
                flags |= kFixScript;
            }
            s = e;
        } else if (MatchTag(s + 1, "IFRAME")) {
            s = IFrameRule(s);
        } else if (MatchTag(s + 1, "A ")) {
            s = env_.sanitise ? TagRule(Tag::A, s, s + 2, true) : FindTagEnd(s + 2);
        } else if (MatchTag(s + 1, "BODY ")) {
            s = env_.sanitise ? TagRule(Tag::Body, s, s + 5, false) : FindTagEnd(s + 5);
        } else if (MatchTag(s + 1, "LINK ")) {
            s = env_.sanitise ? TagRule(Tag::Link, s, s + 5, true) : FindTagEnd(s + 5);
        } else if (MatchTag(s + 1, "STYLE")) {
            s = StyleRule(s);
        } else if (MatchTag(s + 1, "EMBED ")) {
            s = env_.sanitise ? TagRule(Tag::Embed, s, s + 6, false) : FindTagEnd(s + 6);
        } else if (MatchTag(s + 1, "OBJECT ")) {
            s = env_.sanitise ? TagRule(Tag::Object, s, s + 7, false) : FindTagEnd(s + 7);
        } else {
            s = OtherMarkup(s);
        }
    }
    if (status_) return status_;
    CopyTo(end_);
    return 0;
}

int32_t SendAltBody(CIMMIMEIn* d, const char* data, uint64_t length, const char* linkErrorLog) {
    uint8_t rec[kMGPRecvRecord];
    int32_t status = 0;
    auto piece = [&](const char* p, size_t n, bool last) {
        memset(rec, 0, sizeof rec);
        ZPStore16(rec, uint16_t(d->ObjID));
        ZPStore16(rec + 2, 70);
        ZPStore16(rec + 4, 0);
        ZPStore16(rec + 6, uint16_t(d->ReqID));
        ZPStore16(rec + 8, uint16_t(n | (last ? 0x8000u : 0u)));
        if (n) memcpy(rec + 10, p, n);
        return int32_t(d->Conn->Send(8, rec, false));
    };
    while (status == 0 && length > kAltBodyPiece) {
        status = piece(data, kAltBodyPiece, false);
        data += kAltBodyPiece;
        length -= kAltBodyPiece;
        CIMMIMEIn::YieldCallback(d);
    }
    if (status == 0) status = piece(data, size_t(length), true);
    else if (linkErrorLog) MIMEInLog(d->logId, 0, linkErrorLog, int(status));
    return status;
}

}  // namespace htmlrw



// ---- public helpers ----

const char* FindTagEnd(const char* p) {
    if (!p) return p;
    while (*p && *p != '>' && *p != '<') p++;
    return p;
}

const char* FindNextTagStart(const char* start) {
    if (!start) return start;
    const char* p = start;
    const char* furthest = start;
    char quote = 0;
    const char* quoteAt = nullptr;
    // Each unbalanced quote makes the search go back once; when going back has cost more than a
    // few times the distance covered, quotes stop counting, so no input makes the search slow.
    uint64_t steps = 0;
    for (;; p++) {
        if (p > furthest) furthest = p;
        if (++steps > 4 * uint64_t(furthest - start) + 65536) {
            p = furthest;
            while (*p && *p != '<') p++;
            while (p[0] == '<' && p[1] == '<') p++;
            return p;
        }
        const char c = *p;
        if (!c) return p;
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\r' || c == '\n') {
                p = quoteAt;  // the loop goes on after the quote character
                quote = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') {
            quote = c;
            quoteAt = p;
            continue;
        }
        if (c == '<') {
            while (p[1] == '<') p++;
            return p;
        }
    }
}

void FindBodyContent(const char** text, uint64_t* length) {
    if (!text || !*text || !length) return;
    const char* t = *text;
    const uint64_t n = *length;
    uint64_t content = n + 1;  // none yet
    for (uint64_t i = 0; i + 5 < n; i++) {
        if (t[i] != '<' || strncasecmp(t + i + 1, "body", 4) != 0) continue;
        const char c = t[i + 5];
        if (c != '>' && !htmlrw::Blank(c)) continue;
        const char* gt = static_cast<const char*>(memchr(t + i + 5, '>', size_t(n - i - 5)));
        if (!gt) return;
        content = uint64_t(gt - t) + 1;
        while (content < n && (t[content] == '\r' || t[content] == '\n')) content++;
        break;
    }
    if (content >= n) return;
    uint64_t close = n;
    for (uint64_t i = n >= 7 ? n - 7 + 1 : 0; i-- > content;) {
        if (t[i] == '<' && strncasecmp(t + i + 1, "/body>", 6) == 0) {
            close = i;
            break;
        }
    }
    *text = t + content;
    *length = close - content;
}

void ClearContentIDUse(CCIDList* list) {
    if (!list) return;
    for (CCIDList::Item& item : list->items) item.matched = 0;
}

const char* DecodeValueEscapes(const char* value, char* buffer, size_t size) {
    if (!value || (!strchr(value, '&') && !strchr(value, '\\'))) return value;
    if (!buffer || size == 0) return value;
    std::string d = htmlrw::DecodeAll(value);
    size_t n = d.size() < size - 1 ? d.size() : size - 1;
    memcpy(buffer, d.data(), n);
    buffer[n] = 0;
    return buffer;
}

char* CleanStyleValue(const char* text, size_t length, bool trim) {
    if (!text) return nullptr;
    std::string s;
    try {
        s = htmlrw::CleanStyle(text, length, trim);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    char* out = static_cast<char*>(ZPNewPtr(s.size() + 1));
    if (!out) return nullptr;
    memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

bool IsEventHandlerAttr(const char* name) {
    if (!name) return false;
    while (*name && !htmlrw::Alnum(*name)) name++;
    char low[256];
    size_t n = 0;
    for (const char* p = name; *p && n < sizeof low - 1; p++) low[n++] = htmlrw::Lower(*p);
    while (n && !htmlrw::Alnum(low[n - 1])) n--;
    if (n >= 2 && low[0] == 'o' && low[1] == 'n') return true;
    return htmlrw::HandlerNameCRCs().count(CalcCRC32(low, n)) != 0;
}

bool IsImageFileURL(const char* start, const char* end) {
    if (!start || !end || end <= start) return false;
    const char* dot = nullptr;
    for (const char* p = start; p < end; p++)
        if (*p == '.') dot = p;
    if (!dot) return false;
    const size_t left = size_t(end - dot - 1);
    for (const char* ext : {"jpeg", "jpg", "gif", "png"}) {
        size_t k = strlen(ext);
        if (left >= k && strncasecmp(dot + 1, ext, k) == 0) return true;
    }
    return false;
}

bool ValueNamesScript(const char* value) {
    if (!value) return false;
    if (htmlrw::SchemeForm(htmlrw::DecodeAll(value)).find("script:") != std::string::npos) return true;
    return htmlrw::SchemeForm(value).find("script:") != std::string::npos;
}

void CMyURLDetector::FoundURL(uint64_t offset, uint64_t length) {
    try {
        list_.push_back(Found{0, offset, length});
    } catch (const std::bad_alloc&) {
        ZPPrintf("Detected URL: out of memory\n");
    }
}

const CMyURLDetector::Found* CMyURLDetector::NextURL() {
    return cursor_ < list_.size() ? &list_[cursor_++] : nullptr;
}

namespace htmlrw {

int32_t RewriteNulTerminated(const char* text, size_t length, const tHTMLRewriteEnv& env, std::string* out,
                             uint32_t* flags) {
    try {
        out->clear();
        out->reserve(length + length / 16 + 64);
        // A NUL inside the text is the replacement character for a browser; it must not end the scan.
        std::string copy;
        if (memchr(text, 0, length)) {
            copy.reserve(length + 64);
            for (size_t i = 0; i < length; i++) {
                if (text[i]) copy += text[i];
                else copy += "\xEF\xBF\xBD";
            }
            text = copy.c_str();
            length = copy.size();
        }
        Rewriter w(text, length, env, out);
        int32_t r = w.Run();
        if (flags) *flags = w.flags;
        return r;
    } catch (const std::bad_alloc&) {
        return 7000;
    }
}

}  // namespace htmlrw

int32_t RewriteHTMLText(const char* text, size_t length, const tHTMLRewriteEnv& env, std::string* out,
                        uint32_t* flags) {
    if (flags) *flags = 0;
    if (!out) return 7001;
    std::string copy;
    try {
        copy.assign(text ? text : "", text ? length : 0);
    } catch (const std::bad_alloc&) {
        return 7000;
    }
    return htmlrw::RewriteNulTerminated(copy.c_str(), copy.size(), env, out, flags);
}

int32_t FixAltBodyHTML(CIMMIMEIn* d, uint16_t charset, uint32_t* flags) {
    if (!d || !d->htmlBody.handle) return 0;
    const bool second = charset == 0;
    tHTMLRewriteEnv env;
    env.sanitise = d->disableXSSSanitizing == 0;
    env.detectURLs = MIMEInConfig().disableURLDetection == 0;
    env.secondPass = second;
    env.cidList = &d->cidList;
    env.messageIDCRC = CalcCRC32(d->MessageID, strlen(d->MessageID));
    env.siteID = d->MsgInfo.SiteID;
    env.logId = d->logId;
    if (second) ClearContentIDUse(&d->cidList);
    if (!second && charset != kCPUTF8 && charset != 20005) {
        tGrowBuf converted;
        GrowBufInit(&converted, 1, 0);
        if (GrowBufAlloc(&converted, 0)) return 1002;
        const char* source = GrowBufLock(&d->htmlBody);
        if (!source) {
            GrowBufFree(&converted);
            return 7000;
        }
        char work[4096];
        int16_t r = GrowBufAppendConverted(&converted, source, d->htmlBody.used, charset, kCPUTF8, work, sizeof work - 1);
        GrowBufUnlock(&d->htmlBody);
        if (r) {
            GrowBufFree(&converted);
            return r;
        }
        GrowBufTake(&d->htmlBody, &converted);
    }
    const char* source = GrowBufLock(&d->htmlBody);
    if (!source) return 7000;
    std::string out;
    uint32_t found = 0;
    int32_t r = htmlrw::RewriteNulTerminated(source, size_t(d->htmlBody.used), env, &out, &found);
    GrowBufUnlock(&d->htmlBody);
    if (r) return r;
    if (!second) {
        tGrowBuf rewritten;
        GrowBufInit(&rewritten, 0, 0);
        int16_t g = GrowBufAlloc(&rewritten, 0);
        if (!g) g = GrowBufAppend(&rewritten, out.data(), out.size());
        if (g) {
            GrowBufFree(&rewritten);
            return g;
        }
        GrowBufClose(&d->htmlBody);
        GrowBufTake(&d->htmlBody, &rewritten);
        if (flags) *flags = found;
        return 0;
    }
    const char* body = out.c_str();
    uint64_t length = out.size();
    FindBodyContent(&body, &length);
    if (length && d->Conn) {
        d->SetBodyLength(0, true);
        r = htmlrw::SendAltBody(d, body, length, nullptr);
        if (r == 0) d->htmlBodyStored = 1;
        else MIMEInLog(d->logId, 0, "FixAltBodyHTML: error sending to server: %d", int(r));
    }
    GrowBufClose(&d->htmlBody);
    return r;
}

// Used by the HTML part decoder: the alternate body in 1046-byte records.
int32_t SendAltBodyRecords(CIMMIMEIn* d, const char* data, uint64_t length) {
    return htmlrw::SendAltBody(d, data, length, "HandleAltBodyHTML: Link error %d.");
}
