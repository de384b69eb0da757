// Feed HTML made safe for a mailbox. The landed rewriting of incoming HTML (script and frame
// elements, event attributes, script values and style expressions) runs first; then the text is
// rebuilt from an allow-list: every tag that survives is written anew from its parsed name and
// attributes, and everything else is text, escaped. So what a reader's HTML parser sees holds no
// element or attribute that is not on the list, however the input was spelt.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "clients/feed_render.h"
#include "doc/link_check.h"
#include "mime/html_rewrite.h"

namespace {

// Elements kept (without their attributes unless listed below).
const char* const kAllowedElements[] = {
    "a",      "abbr",    "address", "article", "aside",  "audio",   "b",      "bdi",     "bdo",        "big",
    "blockquote", "br",  "caption", "center",  "cite",   "code",    "col",    "colgroup", "dd",        "del",
    "details", "dfn",    "div",     "dl",      "dt",     "em",      "embed",  "figcaption", "figure",  "font",
    "footer", "h1",      "h2",      "h3",      "h4",     "h5",      "h6",     "header",  "hr",         "i",
    "img",    "ins",     "kbd",     "li",      "mark",   "ol",      "p",      "pre",     "q",          "rp",
    "rt",     "ruby",    "s",       "samp",    "section", "small",  "source", "span",    "strike",     "strong",
    "sub",    "summary", "sup",     "table",   "tbody",  "td",      "tfoot",  "th",      "thead",      "time",
    "tr",     "tt",      "u",       "ul",      "var",    "video",   "wbr",
};

// Elements that go with everything up to their end tag: their content is code, a document of its
// own or a form, never text for the reader.
const char* const kDroppedWithContent[] = {"script", "style",    "iframe",   "frame",    "frameset", "object",
                                           "applet", "noscript", "noembed",  "noframes", "template", "xmp",
                                           "textarea", "select", "svg",      "math",     "title",    "head",
                                           "plaintext", "button", "canvas", "dialog", "datalist", "option"};

const char* const kAllowedAttributes[] = {"href",    "src",     "alt",     "title",   "width",   "height", "align",
                                          "valign",  "colspan", "rowspan", "span",    "border",  "cellpadding",
                                          "cellspacing", "start", "type",   "value",   "datetime", "cite",
                                          "controls", "loop",   "muted",   "poster",  "dir",     "lang",   "color",
                                          "face",    "size",    "summary", "abbr",    "scope",   "headers", "hspace",
                                          "vspace",  "reversed", "open"};
const char* const kVoidElements[] = {"br", "col", "embed", "hr", "img", "source", "wbr"};
const char* const kURLAttributes[] = {"href", "src", "cite", "poster"};

bool InList(const char* const* list, size_t n, const std::string& name) {
    for (size_t i = 0; i < n; i++)
        if (name == list[i]) return true;
    return false;
}
template <size_t N>
bool In(const char* const (&list)[N], const std::string& name) {
    return InList(list, N, name);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Text of the input, written out: "<" and ">" escaped, "&" kept only where it begins a reference.
void AppendText(std::string* out, const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const char c = p[i];
        if (c == '<') {
            *out += "&lt;";
        } else if (c == '>') {
            *out += "&gt;";
        } else if (c == '&') {
            size_t j = i + 1;
            if (j < n && p[j] == '#') {
                j++;
                if (j < n && (p[j] == 'x' || p[j] == 'X')) j++;
                const size_t start = j;
                while (j < n && std::isxdigit(static_cast<unsigned char>(p[j]))) j++;
                if (j > start && j < n && p[j] == ';') {
                    out->append(p + i, j - i + 1);
                    i = j;
                    continue;
                }
            } else {
                while (j < n && std::isalnum(static_cast<unsigned char>(p[j]))) j++;
                if (j > i + 1 && j < n && p[j] == ';' && IsAlpha(p[i + 1])) {
                    out->append(p + i, j - i + 1);
                    i = j;
                    continue;
                }
            }
            *out += "&amp;";
        } else if (c == 0) {
            continue;
        } else {
            *out += c;
        }
    }
}

struct ParsedTag {
    bool end = false;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // values with their references kept
    std::vector<bool> valued;
    size_t after = 0;  // the position after the tag
};

// A tag at p[i] == '<' followed by a letter (or "/" and a letter). False when it never closes.
bool ParseTag(const std::string& s, size_t i, ParsedTag* t) {
    size_t j = i + 1;
    if (s[j] == '/') t->end = true, j++;
    while (j < s.size() && !IsSpace(s[j]) && s[j] != '/' && s[j] != '>') t->name += s[j++];
    t->name = Lower(t->name);
    for (;;) {
        while (j < s.size() && (IsSpace(s[j]) || s[j] == '/')) j++;
        if (j >= s.size()) return false;
        if (s[j] == '>') {
            t->after = j + 1;
            return true;
        }
        std::string name;
        // An attribute name runs to a blank, "/", ">" or "=" (a leading "=" belongs to the name).
        name += s[j++];
        while (j < s.size() && !IsSpace(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') name += s[j++];
        while (j < s.size() && IsSpace(s[j])) j++;
        std::string value;
        bool valued = false;
        if (j < s.size() && s[j] == '=') {
            valued = true;
            j++;
            while (j < s.size() && IsSpace(s[j])) j++;
            if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
                const char q = s[j++];
                const size_t close = s.find(q, j);
                if (close == std::string::npos) return false;
                value = s.substr(j, close - j);
                j = close + 1;
            } else {
                while (j < s.size() && !IsSpace(s[j]) && s[j] != '>') value += s[j++];
            }
        }
        t->attributes.emplace_back(Lower(name), value);
        t->valued.push_back(valued);
    }
}

// An attribute value as it is written back: its references kept, the rest escaped.
std::string AttributeText(const std::string& value) {
    std::string text;
    AppendText(&text, value.data(), value.size());
    std::string out;
    for (char c : text) {
        if (c == '"') out += "&quot;";
        else if (c == '\'') out += "&#39;";
        else if (c == '`') out += "&#96;";
        else out += c;
    }
    return out;
}

void WriteTag(const ParsedTag& t, std::string* out) {
    if (t.end) {
        *out += "</" + t.name + ">";
        return;
    }
    if (t.name == "embed") {
        // Only sound and video: an embedded document or plug-in could run code.
        bool media = false;
        for (const auto& [n, v] : t.attributes)
            if (n == "type" && (strncasecmp(v.c_str(), "audio/", 6) == 0 || strncasecmp(v.c_str(), "video/", 6) == 0))
                media = true;
        if (!media) return;
    }
    *out += "<" + t.name;
    for (size_t k = 0; k < t.attributes.size(); k++) {
        const auto& [n, v] = t.attributes[k];
        if (!In(kAllowedAttributes, n) || IsEventHandlerAttr(n.c_str())) continue;
        if (In(kURLAttributes, n) && (!FeedURLAllowed(v) || URLRunsScript(v))) continue;
        *out += " " + n;
        if (t.valued[k]) *out += "=\"" + AttributeText(v) + "\"";
    }
    *out += ">";
}

// The end of an element dropped with its content: after its end tag, else the end of the text.
size_t SkipElement(const std::string& s, size_t from, const std::string& name) {
    const std::string close = "</" + name;
    size_t at = from;
    for (;;) {
        at = s.find("</", at);
        if (at == std::string::npos) return s.size();
        if (strncasecmp(s.c_str() + at, close.c_str(), close.size()) == 0) {
            const char after = at + close.size() < s.size() ? s[at + close.size()] : '>';
            if (IsSpace(after) || after == '>' || after == '/') {
                const size_t gt = s.find('>', at);
                return gt == std::string::npos ? s.size() : gt + 1;
            }
        }
        at += 2;
    }
}

}  // namespace

bool FeedURLAllowed(std::string_view url) {
    char buffer[2048];
    const std::string copy(url.substr(0, 2000));
    const char* decoded = DecodeValueEscapes(copy.c_str(), buffer, sizeof buffer);
    std::string clean;
    for (const char* p = decoded; *p; p++)
        if (static_cast<unsigned char>(*p) > 0x20 && *p != 0x7F) clean += *p;
    // The scheme: letters, digits, "+", "-" and "." before a ":" that comes before any "/", "?"
    // or "#".
    size_t i = 0;
    while (i < clean.size() && (std::isalnum(static_cast<unsigned char>(clean[i])) || std::strchr("+-.", clean[i]))) i++;
    if (i == clean.size() || clean[i] != ':' || i == 0) return true;  // relative
    const std::string scheme = Lower(clean.substr(0, i));
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto";
}

std::string SanitizeFeedHTML(std::string_view html) {
    std::string s;
    tHTMLRewriteEnv env;
    env.sanitise = true;
    env.detectURLs = false;
    uint32_t flags = 0;
    if (RewriteHTMLText(html.data(), html.size(), env, &s, &flags) != 0) s.assign(html);
    std::string out;
    out.reserve(s.size());
    std::vector<std::string> open;
    size_t i = 0, text = 0;
    while (i < s.size()) {
        if (s[i] != '<') {
            i++;
            continue;
        }
        AppendText(&out, s.data() + text, i - text);
        text = i;
        const char next = i + 1 < s.size() ? s[i + 1] : 0;
        if (s.compare(i, 4, "<!--") == 0) {
            const size_t end = s.find("-->", i + 4);
            i = text = end == std::string::npos ? s.size() : end + 3;
            continue;
        }
        if (next == '!' || next == '?' || (next == '/' && !(i + 2 < s.size() && IsAlpha(s[i + 2])) && i + 2 < s.size())) {
            // A declaration, a processing instruction or a bogus end tag: left out to its ">".
            const size_t end = s.find('>', i);
            i = text = end == std::string::npos ? s.size() : end + 1;
            continue;
        }
        if (!IsAlpha(next) && next != '/') {
            i++;  // a "<" of the text, escaped with it
            continue;
        }
        ParsedTag t;
        if (!ParseTag(s, i, &t)) {
            // A tag that never closes: the rest is not text a reader would see.
            i = text = s.size();
            break;
        }
        i = text = t.after;
        if (!t.end && In(kDroppedWithContent, t.name)) {
            i = text = SkipElement(s, i, t.name);
            continue;
        }
        if (!In(kAllowedElements, t.name)) continue;
        // The fragment keeps its elements balanced: an end tag closes what was opened after its
        // element, one without an open element goes, and what is open at the end is closed.
        if (t.end) {
            size_t k = open.size();
            while (k > 0 && open[k - 1] != t.name) k--;
            if (k == 0) continue;
            while (open.size() >= k) {
                out += "</" + open.back() + ">";
                open.pop_back();
            }
            continue;
        }
        const size_t before = out.size();
        WriteTag(t, &out);
        if (out.size() != before && !In(kVoidElements, t.name)) open.push_back(t.name);
    }
    AppendText(&out, s.data() + text, s.size() - text);
    while (!open.empty()) {
        out += "</" + open.back() + ">";
        open.pop_back();
    }
    return out;
}
