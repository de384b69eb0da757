// The Name and Subject columns: plain, HTML-encoded, escaped for scripts, cut to a length,
// decorated (italic, underlined, a localised prefix), linked to the item, as a recipient's name or
// as a directory entry's name linked to the user's home page.
//
// Every form placed in HTML is encoded, and a text that does not fit is cut before it is encoded,
// between whole characters, so that a cut never leaves half a character, an entity or a tag.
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
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "item_columns.h"
#include "mime/name_trans.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "tag_words.h"
#include "data/item_fields.h"
#include "data/object_types.h"

namespace {

using tagwords::Is;
using tagwords::Begins;

constexpr size_t kWork = 4096;
constexpr size_t kResult = kTagResultSize - 1;

// The qualifier that directory names of addresses of the Internet gateway carry after a ",".
constexpr const char* kGatewayName = "Internet";

// Status bits as the core server sends the word (first byte high).
bool Status(const MLItem* item, uint32_t bit) {
    uint32_t flags = MLItem::GetStatus(item);  // low byte: the word's first byte
    return (((flags & 0xFF) << 8 | flags >> 8) & bit) != 0;
}
constexpr uint32_t kUrgent = 0x4000, kOutgoing = 0x0800, kProtected = 0x0400, kUnapproved = 0x0200,
                   kSubscribed = 0x0010;

// Byte i of a directory entry's name attributes 2 (user class at 1; LoggedOn and ChatCloak at 2).
uint8_t NameAttrs2(const MLItem* item, int i) {
    uint8_t b[4];
    memcpy(b, &item->status, 4);
    return b[i];
}

// Copies at most max bytes of text, never ending inside a UTF-8 character.
std::string Cut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

const char* Result(CICHTTP& s, const std::string& html, const char* what) {
    TagCopyCutHTML(TagResult(s), kTagResultSize, html, what);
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

// What goes around a decorated text: the localised prefix and the opening marks before it, the
// closing marks after it.
struct Decoration {
    std::string before, after;
};

std::string Label(CICHTTP& s, int32_t list, int32_t entry, const char* def) {
    char label[256];
    s.GetResString(list, entry, label, sizeof label, 0, def);
    return "<b>" + TagEncodeText(label, 200) + "</b>";
}

// Names: underlined for conferences one may enter but has not joined, italic when unapproved, a
// "To: " prefix when outgoing. Subjects: bold when urgent, italic for an unapproved title, the
// prefixes of the item's options (read receipt, priority, sensitivity).
Decoration Decorate(CICHTTP& s, const MLItem* item, bool name, bool title) {
    Decoration d;
    bool outer = false, italic = false;
    if (name) {
        outer = item->ObjType == kObjTypeConference && !Status(item, kSubscribed) && !Status(item, kProtected) &&
                s.GetObjectRights(s.GetCurrentObjID()) != 0;
        italic = Status(item, kUnapproved);
        if (Status(item, kOutgoing)) d.before = Label(s, 142, 4, "To: ");
    } else {
        outer = Status(item, kUrgent);
        italic = title && Status(item, kUnapproved);
        uint32_t length = 0;
        const uint8_t* options = MLItem::FindField(item, kFieldOptions, nullptr, &length);
        const uint8_t first = options && length >= 1 ? options[0] : 0;
        if (first & 0x01) d.before += Label(s, 151, 4, "Registered:");
        if (int priority = first >> 5) d.before += Label(s, 165, priority, "");
        if (int sensitivity = (first >> 2) & 7) d.before += Label(s, 166, sensitivity, "");
    }
    const char* tag = name ? "u" : "b";
    if (outer) d.before += std::string("<") + tag + ">";
    if (italic) d.before += "<i>", d.after = "</i>";
    if (outer) d.after += std::string("</") + tag + ">";
    return d;
}

// text encoded inside the decoration (and the link), the whole within the result.
const char* DecoratedForm(CICHTTP& s, const MLItem* item, const char* format, const std::string& raw, bool name,
                          bool title, const char* what) {
    const Decoration d = Decorate(s, item, name, title);
    std::string open, close;
    if (Begins(format, "HREF")) {
        char url[kTagURLSize];
        if (!MakeObjectURL(s, item, 1, false, url, sizeof url)) url[0] = 0;
        open = "<a href=\"" + TagEncodeText(url, kTagURLSize) + "\"" + LinkAttributes(format) + ">";
        close = "</a>";
    }
    open += d.before;
    close = d.after + close;
    if (open.size() + close.size() >= kResult) return Result(s, "", what);
    return Result(s, open + TagEncodeText(raw, kResult - open.size() - close.size()) + close, what);
}

// The forms both columns share; null when the format is none of them.
const char* SharedForm(CICHTTP& s, const MLItem* item, const char* format, const std::string& raw, bool name,
                       bool title, const char* what) {
    if (Is(format, "ESCAPED") || Is(format, "ESCAPED2")) return Result(s, TagScriptString(s, raw, Is(format, "ESCAPED2")), what);
    if (Begins(format, "CLIP.")) {
        long n = atol(format + 5);
        if (n <= 0 || n > long(kResult)) n = long(kResult);
        return Result(s, TagEncodeText(raw, size_t(n)), what);
    }
    if (Is(format, "HTML") || Begins(format, "HREF")) return DecoratedForm(s, item, format, raw, name, title, what);
    return nullptr;
}

// RECIPNAME: a recipient's directory name without the gateway's qualifier.
std::string RecipientName(const std::string& name) {
    const size_t comma = name.find(',');
    if (comma != std::string::npos && strcasecmp(name.c_str() + comma + 1, kGatewayName) == 0) return name.substr(0, comma);
    return name;
}

// The home page of a person: the address the directory name resolves to (the local part alone in
// the default mail domain) under "/~".
std::string HomeURL(CICHTTP& s, const MLItem* item, const std::string& name) {
    tResolvedName resolved{};
    std::string directory = Cut(name, 255);
    std::string address;
    if (ResolveName(directory.c_str(), "", item->UID, &resolved, kNameModeWeb) == 0) address = resolved.fullAddress;
    const size_t at = address.rfind('@');
    if (at != std::string::npos && strcasecmp(address.c_str() + at + 1, NameTransConfig().primaryDomain) == 0)
        address.resize(at);
    char encoded[256];
    PercentEncodeN(address.data(), address.size(), encoded, sizeof encoded, "<>\"#%{}|\\^~[]()'`/?+:&", kCPUTF8);
    std::string url = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + "/~" + encoded + "/";
    return Cut(url, kTagURLSize - 1);
}

// DIRNAME: a directory entry's name, bold while its user is logged on, italic while also cloaked;
// with "HREF" or "URL" a person's home page.
const char* DirectoryName(CICHTTP& s, const MLItem* item, const char* format, const std::string& raw, const char* what) {
    const char* rest = format + 7;
    const bool loggedOn = (NameAttrs2(item, 2) & 0x80) != 0, cloaked = loggedOn && (NameAttrs2(item, 2) & 0x40);
    const std::string before = std::string(loggedOn ? "<b>" : "") + (cloaked ? "<i>" : "");
    const std::string after = std::string(cloaked ? "</i>" : "") + (loggedOn ? "</b>" : "");
    const uint8_t userClass = NameAttrs2(item, 1);
    if ((Begins(rest, "HREF") || Is(rest, "URL")) && (userClass == 1 || userClass == 5)) {
        const std::string url = HomeURL(s, item, raw);
        if (Is(rest, "URL")) return Result(s, TagEncodeText(url, kResult), what);
        const std::string open = "<a href=\"" + TagEncodeText(url, kTagURLSize) + "\"" + LinkAttributes(rest) + ">";
        if (open.size() + 4 >= kResult) return Result(s, "", what);
        return Result(s, open + TagEncodeText(raw, kResult - open.size() - 4) + "</a>", what);
    }
    if (Begins(rest, "HREF") || Is(rest, "URL")) return Result(s, TagEncodeText(raw, kResult), what);
    return Result(s, before + TagEncodeText(raw, kResult - before.size() - after.size()) + after, what);
}

}  // namespace

const char* NameColumn(CICHTTP& s, const MLItem* item, const char* format) {
    const std::string name = Cut(MLItemNameText(item), kWork - 1);
    const char* what = "GetMLItemData(Name)";
    ModuleLog(kLogHTTPScript, 4, "GetMLItemData(FLObjName) %s", LogEscapeText(name).c_str());
    if (Is(format, "LENGTH")) {
        snprintf(TagResult(s), kTagResultSize, "%zu", name.size());
        return TagResult(s);
    }
    if (Is(format, "URL")) {
        char* url = TagURLScratch(s);
        PercentEncodeN(name.data(), name.size(), url, kTagURLSize, kPercentEncodePathSet, kCPUTF8);
        return Result(s, url, what);
    }
    if (const char* text = SharedForm(s, item, format, name, true, false, what)) return text;
    if (Begins(format, "RECIPNAME")) return Result(s, TagEncodeText(RecipientName(name), kResult), what);
    if (Begins(format, "DIRNAME")) return DirectoryName(s, item, format, name, what);
    return Result(s, TagEncodeText(name, kResult), what);
}

const char* SubjectColumn(CICHTTP& s, const MLItem* item, const char* format, bool title) {
    uint32_t length = 0;
    uint16_t kind = 0;
    const uint8_t* v = MLItem::FindField(item, kFieldSubject, &kind, &length);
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
    const char* what = "GetMLItemData(Subject)";
    if (const char* text = SharedForm(s, item, format, subject, false, title, what)) return text;
    return Result(s, TagEncodeText(subject, kResult), what);
}
