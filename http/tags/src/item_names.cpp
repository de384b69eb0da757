// The Name and Subject columns: plain, HTML-encoded, escaped for scripts, cut to a length,
// decorated (italic, underlined, a localised prefix) or linked to the item.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/script_string.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "item_columns.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"

namespace {

using tagwords::Is;
using tagwords::Begins;

enum : int32_t { kKindName = 7, kKindTitle = 14 };
constexpr size_t kWork = 4096;

// Status bits as the core server sends the word (first byte high).
bool Status(const MLItem* item, uint32_t bit) {
    uint32_t flags = item->status & 0xFFFF;
    return (((flags & 0xFF) << 8 | flags >> 8) & bit) != 0;
}
constexpr uint32_t kUrgent = 0x4000, kOutgoing = 0x0800, kProtected = 0x0400, kUnapproved = 0x0200,
                   kSubscribed = 0x0010;

// Copies at most max bytes of text, never ending inside a UTF-8 character.
std::string Cut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

std::string Encoded(const std::string& text) {
    std::string out(kWork, '\0');
    char* end = HTMLEscapeN(text.data(), text.size(), out.data(), out.size());
    out.resize(size_t(end - out.data()));
    return out;
}

const char* Result(CICHTTP& s, const std::string& text, const char* what) {
    TagCopyCut(TagResult(s), kTagResultSize, text.data(), text.size(), what);
    return TagResult(s);
}

// The attributes a link format carries after "HREF": every piece after the first ",", each
// after a blank.
std::string LinkAttributes(const char* format) {
    std::string attributes;
    const char* comma = strchr(format, ',');
    while (comma) {
        const char* next = strchr(comma + 1, ',');
        attributes += ' ';
        attributes.append(comma + 1, next ? size_t(next - comma - 1) : strlen(comma + 1));
        comma = next;
    }
    return Cut(attributes, kWork - 1);
}

// The decorated text: italic when unapproved, underlined (names of conferences one may enter but
// has not joined), bold for urgent subjects, and the prefixes of the item's options.
std::string Decorated(CICHTTP& s, const MLItem* item, const std::string& text, bool name, bool title) {
    std::string prefix;
    bool bold = false, italic = false, underline = false;
    char label[256];
    if (name) {
        underline = item->ObjType == 1 && !Status(item, kSubscribed) && !Status(item, kProtected) &&
                    s.GetObjectRights(s.GetCurrentObjID()) != 0;
        italic = Status(item, kUnapproved);
        if (Status(item, kOutgoing)) {
            s.GetResString(142, 4, label, sizeof label, 0, "To: ");
            prefix = std::string("<b>") + label + "</b>";
        }
    } else {
        bold = Status(item, kUrgent);
        italic = title && Status(item, kUnapproved);
        uint32_t length = 0;
        const uint8_t* options = MLItem::FindField(item, 37, nullptr, &length);
        const uint8_t first = options && length >= 1 ? options[0] : 0;
        if (first & 0x01) {
            s.GetResString(151, 4, label, sizeof label, 0, "Registered:");
            prefix += std::string("<b>") + label + "</b>";
        }
        if (int priority = first >> 5) {
            s.GetResString(165, priority, label, sizeof label, 0, "");
            prefix += std::string("<b>") + label + "</b>";
        }
        if (int sensitivity = (first >> 2) & 7) {
            s.GetResString(166, sensitivity, label, sizeof label, 0, "");
            prefix += std::string("<b>") + label + "</b>";
        }
    }
    const char* outer = name ? "u" : "b";
    const bool first = name ? underline : bold;
    std::string out = prefix + (first ? std::string("<") + outer + ">" : "") + (italic ? "<i>" : "") + text +
                      (italic ? "</i>" : "") + (first ? std::string("</") + outer + ">" : "");
    return Cut(out, kWork - 1);
}

std::string Linked(CICHTTP& s, const MLItem* item, const char* format, const std::string& text) {
    char url[kTagURLSize];
    if (!MakeObjectURL(s, item, 1, false, url, sizeof url)) url[0] = 0;
    return "<a href=\"" + std::string(url) + "\"" + LinkAttributes(format) + ">" + text + "</a>";
}

// The forms both columns share; null when the format is none of them.
const char* SharedForm(CICHTTP& s, const MLItem* item, const char* format, const std::string& raw,
                       const std::string& encoded, bool name, bool title, const char* what) {
    if (Is(format, "ESCAPED") || Is(format, "ESCAPED2")) return Result(s, TagScriptString(s, raw, Is(format, "ESCAPED2")), what);
    if (Begins(format, "CLIP.")) {
        long n = atol(format + 5);
        if (n <= 0 || n > long(kTagResultSize - 1)) n = long(kTagResultSize - 1);
        return Result(s, Cut(encoded, size_t(n)), what);
    }
    if (Is(format, "HTML")) return Result(s, Decorated(s, item, encoded, name, title), what);
    if (Begins(format, "HREF")) return Result(s, Linked(s, item, format, Decorated(s, item, encoded, name, title)), what);
    return nullptr;
}

}  // namespace

const char* NameColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const std::string name = Cut(MLItemNameText(item), kWork - 1);
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLObjName) %s", LogEscapeText(name).c_str());
    if (Is(format, "LENGTH")) {
        snprintf(TagResult(s), kTagResultSize, "%zu", name.size());
        return TagResult(s);
    }
    if (Is(format, "URL")) {
        char* url = TagURLScratch(s);
        PercentEncodeN(name.data(), name.size(), url, kTagURLSize, kPercentEncodePathSet, 65001);
        return Result(s, url, "GetMLItemData(Name)");
    }
    const std::string encoded = Encoded(name);
    if (const char* text = SharedForm(s, item, format, name, encoded, true, false, "GetMLItemData(Name)")) return text;
    return Result(s, encoded, "GetMLItemData(Name)");
}

const char* SubjectColumn(CICHTTP& s, const MLItem* item, const char* format, bool title) {
    uint32_t length = 0;
    uint16_t kind = 0;
    const uint8_t* v = MLItem::FindField(item, 9, &kind, &length);
    std::string subject;
    if (v && length > 0) {
        // A counted text (its first byte the length of the rest) or the bytes as they are.
        if (v[0] == length - 1) subject.assign(reinterpret_cast<const char*>(v) + 1, length - 1);
        else subject.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
    }
    subject = Cut(subject, kWork - 1);
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLSubject) %s", LogEscapeText(subject).c_str());
    if (Is(format, "LENGTH")) {
        snprintf(TagResult(s), kTagResultSize, "%zu", subject.size());
        return TagResult(s);
    }
    const std::string encoded = Encoded(subject);
    if (const char* text = SharedForm(s, item, format, subject, encoded, false, title, "GetMLItemData(Subject)"))
        return text;
    return Result(s, encoded, "GetMLItemData(Subject)");
}
