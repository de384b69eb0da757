// The img source rewriting of outgoing HTML bodies.
#include "mime/html_attrs.h"

#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

#include "mime/bodypart.h"

// Takes the picture name out of two source forms: after the last slash of a /MGP/ path, or after
// the first slash when the first dash, dot and slash come in that order, so "12-3.4/pic.gif" gives
// "pic.gif". Other sources come back whole. A source ending in a slash can give an empty name.
std::string ImageNameOfSource(const std::string& src) {
    if (src.size() >= 5 && strncasecmp(src.c_str(), "/MGP/", 5) == 0) return src.substr(src.rfind('/') + 1);
    size_t dash = src.find('-'), dot = src.find('.'), slash = src.find('/');
    if (dash != std::string::npos && dot != std::string::npos && slash != std::string::npos && dash < dot && dot < slash)
        return src.substr(slash + 1);
    return src;
}

// The result is built aside and swapped in at the end, so a -1 from a failed parse leaves the text
// unchanged.
int32_t RewriteImageSources(std::string* text, CAttList* list, const char* domain) {
    if (!text) return 0;
    const std::string& in = *text;
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t tag = std::string::npos;
        for (size_t i = pos; i + 5 <= in.size(); i++)
            if (in[i] == '<' && strncasecmp(in.c_str() + i, "<img ", 5) == 0) {
                tag = i;
                break;
            }
        if (tag == std::string::npos) break;
        size_t gt = in.find('>', tag);
        // An unclosed tag ends the scan, and the rest is copied as it stands.
        if (gt == std::string::npos) break;
        size_t end = gt;
        // The closing slash and one space before it stay out of the attribute range. For "<img />"
        // that range is empty and parsing is skipped.
        if (in[gt - 1] == '/') {
            end = gt - 1;
            if (in[end - 1] == ' ') end--;
        }
        const size_t attrs = tag + 4;
        out.append(in, pos, attrs - pos);
        tHTMLAttrList l;
        if (end > attrs && l.Parse(in.data() + attrs, in.data() + end) != 0) return -1;
        for (tHTMLAttr* a = l.head; a; a = a->next) {
            out += ' ';
            out += a->name;
            if (!a->value) continue;
            if (strcasecmp(a->name, "src") == 0 && list && domain) {
                std::string nm = ImageNameOfSource(a->value);
                // A name not in the list keeps its original source.
                if (!nm.empty() && list->Find(nm.c_str(), 0, false)) {
                    char cid[256] = {0};
                    MakeContentID(nm.c_str(), domain, cid, sizeof cid);
                    out += "=\"cid:";
                    out += cid;
                    out += '"';
                    continue;
                }
            }
            out += '=';
            out += a->quote;
            for (const char* v = a->value; *v; v++) {
                if (*v == a->quote)
                    out += a->quote == '"' ? "&quot;" : "&#39;";  // only a bare value can hold one
                else
                    out += *v;
            }
            out += a->quote;
        }
        // Resuming at the tag's tail lets the next append copy its " />" or ">" verbatim.
        pos = end;
    }
    out.append(in, pos, std::string::npos);
    text->swap(out);
    return 0;
}
