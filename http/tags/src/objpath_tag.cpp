// OBJPATH: the page's path as a trail of its elements, as display names (NAMES, each name
// HTML-escaped), as an external path in the notation of the resource and object caches (EXTPATH,
// each name percent-encoded, so that a "/" or "|" in a name cannot pose as notation), a single
// element, or the number of elements.
#include "http/tags/tag_objurl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "http/url_parser.h"
#include "tag_words.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

using tagwords::Begins;
using tagwords::Is;

struct Trail {
    CICHTTP& s;
    CURLParser p;
    int32_t pos = 0, count = 0, limit = 0;
    bool names = false, counting = false, single = false, stop = false;
    int32_t number = 0;
    const char* sep = "|";
    std::string out;
    int32_t v1 = 1;

    explicit Trail(CICHTTP& session) : s(session), v1(session.settings.urlSpaceVersion) {}
    const char* Seg(int32_t n) const { return n < p.SegmentCount() ? p.Segment(n) : nullptr; }
    bool V1(const char* seg, const char* plain) const { return v1 == 1 && Is(seg, plain); }

    // A name as the mode wants it: HTML-escaped for display, percent-encoded for the external path.
    void Name(const char* text) {
        char buf[kTagResultSize];
        if (names) HTMLEscape(text, buf, sizeof buf);
        else PercentEncode(text, buf, 256, kPercentEncodePathSet, 20000);
        out += buf;
    }
    std::string Res(int32_t list, int32_t index, const char* def) {
        char buf[512];
        s.GetResString(list, index, buf, sizeof buf, TagPageCodePage(s), def);
        return buf;
    }
    // A resource item, encoded for the page; empty when there is none (items have no default).
    std::string ResItem(uint32_t category, int32_t id, int32_t index) {
        char text[512] = {};
        uint16_t charset = 0;
        if (s.resources.GetResourceText(0, category, id, index, text, sizeof text, &charset) <= 0) return std::string();
        std::string out;
        AppendHTMLEncoded(&out, FieldTextToPage(text, charset, TagPageCodePage(s)), false);
        return out;
    }
    // One element: the separator and a text written as it is (notation, or a localised text).
    void Element(const std::string& text) {
        out += sep;
        out += text;
        count++;
    }
    void NamedElement(const char* name) {
        out += sep;
        Name(name);
        count++;
    }
};

bool IsUserKeyword(const char* seg, int32_t v1) {
    if (!seg) return false;
    for (const char* k : {"__Default", "__Resume", "__Preferences", "__UIF", "__Calendar", "__VoiceGreeting",
                          "__WebPubURL", "__SessDetail", "__HomePage", "__SharedDocuments", "__Contact",
                          "__AddContact", "__Call"})
        if (Is(seg, k)) return true;
    if (v1 != 1) return false;
    for (const char* k : {"Default", "Resume", "Preferences", "UIF", "User-Info", "Calendar", "VoiceGreeting",
                          "HomePage", "SharedDocuments", "Call"})
        if (Is(seg, k)) return true;
    return false;
}

bool IsLookup(const Trail& t, const char* seg) { return seg && (Is(seg, "__Lookup") || t.V1(seg, "Lookup")); }

// The segments of the first element when it is a special place passed over (0: none).
int32_t FirstSpan(const Trail& t) {
    const char* a = t.Seg(0);
    if (!a) return 0;
    if (Is(a, "__Open-Item") || Is(a, "__Open-UIF") || Is(a, "__Open-UID") || Is(a, "__User-Home") ||
        Begins(a, "__Open-Conf") || Is(a, "__Open-MGXIM") || t.V1(a, "Open-Item") || t.V1(a, "User-Home"))
        return 2;
    if (Is(a, "__Open-User") || t.V1(a, "Open-User")) return IsUserKeyword(t.Seg(2), t.v1) ? 3 : 2;
    if ((Is(a, "__Directory") || t.V1(a, "Directory") || Is(a, "__UserList")) && IsLookup(t, t.Seg(1))) return 2;
    return 0;
}

int32_t OpenItemSubtype(const char* name) {
    static const struct {
        const char* name;
        int32_t subtype;
    } kinds[] = {{"Mailbox", 1},       {"AddressBook", 7},       {"Contacts", 7},     {"Calendar", 21},
                 {"Bookmarks", 16},    {"VoiceGreetings", 20},   {"HomePage", 15},    {"Memos", 26},
                 {"ResourceRegistry", 14}, {"SharedDocuments", 33}, {"MyDocuments", 32}, {"UserApplications", 69},
                 {"WorkFlows", 70},    {"MyIMFolders", 72},      {"Tideline", 67}};
    for (const auto& k : kinds)
        if (Is(name, k.name)) return k.subtype;
    return int32_t(strtol(name, nullptr, 10));
}

int32_t OpenUserResource(const char* kw, int32_t v1) {
    static const struct {
        const char* name;
        int32_t res;
    } table[] = {{"Default", 350}, {"Resume", 150}, {"Preferences", 380}, {"UIF", 378},  {"Calendar", 377},
                 {"VoiceGreeting", 344}, {"Call", 381}, {"HomePage", 379}, {"SharedDocuments", 379}};
    if (!kw) return 0;
    if (Is(kw, "__Contact")) return 150;
    if (Is(kw, "__AddContact")) return 908;
    if (v1 == 1 && Is(kw, "User-Info")) return 378;
    for (const auto& e : table)
        if ((strncmp(kw, "__", 2) == 0 && Is(kw + 2, e.name)) || (v1 == 1 && Is(kw, e.name))) return e.res;
    return 0;
}

// A first segment the trail writes in its own way; false leaves it to the walk.
bool FirstElement(Trail& t) {
    const char* a = t.Seg(0);
    const char* b = t.Seg(1);
    char buf[64];
    if (!a) return false;
    if (a[0] == '~' && a[1]) {
        t.out += t.sep;
        t.out += '~';
        t.Name(a + 1);
        t.count++, t.pos = 1;
    } else if (Is(a, "Plugins") || t.V1(a, "Java")) {
        t.Element(t.names ? "Plugins" : "/1:17"), t.pos = 1;
    } else if ((Is(a, "__Open-Item") || t.V1(a, "Open-Item")) && b) {
        if (Is(b, "SystemProfile")) {
            if (!t.names) return t.stop = true;
            t.Element(t.Res(207, 0, "System Profile"));
        } else {
            int32_t subtype = OpenItemSubtype(b);
            if (subtype == 0) return false;
            if (t.names) {
                // (The resource reader encodes the default text as it encodes its own.)
                t.Element(t.Res(260, subtype, std::string(b).substr(0, 255).c_str()));
            } else {
                snprintf(buf, sizeof buf, "/1:%d", int(subtype));
                t.Element(buf);
            }
        }
        t.pos = 2;
    } else if (Is(a, "__Directory") || t.V1(a, "Directory") || Is(a, "__UserList")) {
        if (!t.names) return t.stop = true;
        t.Element(Is(a, "__UserList") ? t.Res(200, 0, "Administrator Directory") : t.Res(162, 0, "Directory"));
        t.pos = IsLookup(t, b) && t.limit > 1 ? 2 : 1;
    } else if (Is(a, "__WhosOnline") || t.V1(a, "WhosOnline") || t.V1(a, "Who'sOnline")) {
        if (!t.names) return t.stop = true;
        t.Element(t.Res(174, 0, "Who's Online")), t.pos = 1;
    } else if (Is(a, "__Preferences") || t.V1(a, "Preferences")) {
        t.Element(t.names ? t.Res(149, 0, "Preferences") : "/6:0"), t.pos = 1;
    } else if (Is(a, "__Resume") || t.V1(a, "Resume") || t.V1(a, "EditResume")) {
        t.Element(t.names ? t.Res(150, 0, "Resume") : "/3:0"), t.pos = 1;
    } else if (strcmp(a, "__SystemMonitor") == 0) {
        t.Element(t.names ? t.Res(212, 0, "Session Monitor") : "/8:0"), t.pos = 1;
    } else if (Is(a, "__ExtMailboxes") || t.V1(a, "ExtMailbox")) {
        if (!t.names) return t.stop = true;
        t.Element(t.ResItem(127, 1034, 9)), t.pos = 1;
    } else if (Is(a, "__MemForm") || t.V1(a, "MemForm")) {
        if (!t.names) return t.stop = true;
        t.Element(t.ResItem(t.s.GetObjectFormID(t.s.CoreCurrentObjID()), 0, 25)), t.pos = 1;
    } else if (Is(a, "__Help")) {
        if (!t.names) return t.stop = true;
        t.Element(t.Res(419, 0, "Help")), t.pos = 1;
    } else if (strcmp(a, "__WWW") == 0) {
        if (t.names) {
            t.Element(t.Res(346, 0, "Home Page"));
        } else {
            // The site's pages: the site name and its language, when the request has them.
            t.Element("/1:12" + std::string(t.sep) + "WWW");
            for (const char* part : {t.s.curServerAlias, t.s.curLanguage}) {
                if (!*part) continue;
                t.out += t.sep;
                t.Name(part);
            }
        }
        t.pos = 1;
    } else if (Begins(a, "__ObjID") && a[7]) {
        int id = a[8] ? atoi(a + 8) : 0;
        snprintf(buf, sizeof buf, t.names ? "Object %d" : "/%d:-1", id);
        t.Element(buf), t.pos = 1;
    } else if ((Is(a, "__Open-UIF") || Is(a, "__Open-UID") || Begins(a, "__Open-Conf")) && b) {
        if (!t.names) return t.stop = true;
        bool uif = Is(a, "__Open-UIF");
        std::string text = uif ? t.Res(378, 0, "Open User Info Form") + " #"
                               : Is(a, "__Open-UID") ? t.Res(206, 0, "Open User DeskTop") + ": "
                                                     : t.Res(250, 2, "Conference") + ": ";
        t.out += t.sep + text;
        t.Name(b);
        t.count++, t.pos = 2;
    } else if ((Is(a, "__Open-User") || t.V1(a, "Open-User")) && b) {
        if (!t.names) return t.stop = true;
        int32_t res = OpenUserResource(t.Seg(2), t.v1);
        t.out += t.sep + (res ? t.Res(res, 0, "Open User") : t.Res(206, 0, "Open User DeskTop")) + ": ";
        t.Name(b);
        t.count++, t.pos = res ? 3 : 2;
    } else if ((Is(a, "__User-Home") || t.V1(a, "User-Home")) && b) {
        t.out += '~';
        t.Name(b);
        t.count++, t.pos = 2;
    } else {
        return false;
    }
    return true;
}

bool IsFormEdit(const Trail& t, const char* seg) { return Is(seg, "__FormEdit") || t.V1(seg, "FormEdit"); }

// The display text of a walked segment that names no object (empty: the segment itself).
std::string OperationText(Trail& t, const char* seg) {
    if (Is(seg, "__ACL") || t.V1(seg, "Permissions")) return t.Res(172, 0, "Permissions");
    if (Is(seg, "__GetInfo")) return t.Res(143, 0, "Properties");
    if (Is(seg, "__Rules")) return t.Res(480, 0, "Rules");
    if (Is(seg, "__UserList")) return t.Res(200, 0, "List Directory");
    if (Is(seg, "__Search") || Is(seg, "Search")) return t.Res(145, 0, "Search");
    if (Is(seg, "__Resume") || t.V1(seg, "Resume")) return t.Res(150, 0, "Resume");
    if (Is(seg, "__History") || t.V1(seg, "History")) return t.Res(163, 0, "History");
    if (Is(seg, "__WhosOnline")) return t.Res(174, 0, "Who's Online");
    return "";
}

// The name of the object a walked segment names: a container's own name, another object's form
// name, "Search" for a search form, else the name of its kind; the segment itself when the object
// is not listed where it was found. False when the segment names no object of the connection.
bool ObjectName(Trail& t, const char* seg, std::string* name) {
    // A name that holds "/" cannot be looked up as one element.
    if (!seg || !*seg || strchr(seg, '/')) return false;
    int16_t objID = -1, attIdx = -1;
    int32_t index = -1;
    const char* end = nullptr;
    if (!t.s.ResolvePathObject(seg, &objID, &index, &attIdx, &end, 0, false) || objID == -1) return false;
    const MLItem* item = t.s.GetObjectListItem(objID, index);
    if (!item) {
        *name = seg;
        return true;
    }
    uint16_t page = TagPageCodePage(t.s);
    if (IsContainerType(item->ObjType)) {
        *name = FieldTextToPage(MLItemNameText(item), t.s.CoreServerCodePage(), page);
        return true;
    }
    char text[512] = {};
    uint16_t charset = 0;
    if (item->FormID) {
        if (t.s.resources.GetResourceText(0, item->FormID, 0, 25, text, sizeof text, &charset) <= 0) text[0] = 0;
        *name = FieldTextToPage(text, charset, page);
    } else if (item->ObjType == kObjTypeFormDoc && MLItem::GetThreadID(item) == 8000) {
        t.s.GetResString(145, 0, text, sizeof text, 0, "Search");
        *name = FieldTextToPage(text, t.s.GetResCharset(), page);
    } else {
        t.s.GetResString(250, item->ObjType + 1, text, sizeof text, 0, "");
        *name = FieldTextToPage(text, t.s.GetResCharset(), page);
    }
    return true;
}

// ObjectName of segment pos of the page's path, looked up once a request.
bool CachedObjectName(Trail& t, int32_t pos, std::string* name) {
    TagTrailNames& cache = TagTrailNameCache(t.s);
    if (cache.request != t.s.requestStart || cache.path != t.s.curHTTPPath) {
        cache.request = t.s.requestStart;
        cache.path = t.s.curHTTPPath;
        cache.state.clear();
        cache.names.clear();
    }
    if (size_t(pos) >= cache.state.size()) {
        cache.state.resize(size_t(pos) + 1, 0);
        cache.names.resize(size_t(pos) + 1);
    }
    if (cache.state[size_t(pos)] == 0)
        cache.state[size_t(pos)] = ObjectName(t, t.Seg(pos), &cache.names[size_t(pos)]) ? 1 : -1;
    if (cache.state[size_t(pos)] < 0) return false;
    *name = cache.names[size_t(pos)];
    return true;
}

void WalkRest(Trail& t) {
    int32_t n = t.p.SegmentCount();
    for (; t.pos < n && t.count < t.limit; t.pos++) {
        const char* seg = t.Seg(t.pos);
        if (IsFormEdit(t, seg)) continue;
        std::string name;
        if (CachedObjectName(t, t.pos, &name)) {
            t.NamedElement(name.c_str());
            continue;
        }
        if (t.names && Is(seg, "__ListSubscribers")) {
            t.Element(t.ResItem(156, 0, 25));
            continue;
        }
        std::string text = t.names ? OperationText(t, seg) : "";
        if (!text.empty()) t.Element(text);
        else t.NamedElement(seg);
    }
}

void ReadArgs(Trail& t, const TemplateRecord& r, int32_t* cursor) {
    bool modeSet = false;
    while (const char* w = GetTagArg(t.s, r, cursor, nullptr)) {
        if (Is(w, "NAMES")) t.names = true, modeSet = true;
        else if (Is(w, "EXTPATH")) t.names = false, modeSet = true;
        else if (Is(w, "COUNT")) t.counting = true;
        else if (*w >= '0' && *w <= '9') {
            long n = strtol(w, nullptr, 10);
            t.number = n > 100000 ? 100000 : int32_t(n);
            t.single = true;
            if (!modeSet) t.names = true;
        }
    }
}

}  // namespace

const char* RunObjPathTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    Trail t(s);
    char* result = TagResult(s);
    result[0] = 0;
    if (t.p.IURLParser(s.curHTTPPath) < 0) return result;
    if (t.p.LoginPath()) t.p.RemoveSegment(0);
    while (t.p.SegmentCount() > 0 && IsFormOpName(t.p.LastSegment(), s.methodName, t.v1) &&
           !Is(t.p.LastSegment(), "Search") && !Is(t.p.LastSegment(), "__Search"))
        t.p.RemoveSegment(t.p.SegmentCount() - 1);
    ReadArgs(t, r, cursor);
    int32_t n = t.p.SegmentCount();
    if (n == 0) return result;
    t.sep = t.single ? "" : t.names ? ">" : "|";
    t.limit = n;
    if (t.single) {
        if (t.number > n - 1) t.number = n - 1;
        t.limit = t.number + 1;
    }
    if (t.counting || (t.single && t.number > 0)) {
        int32_t span = FirstSpan(t);
        if (span) t.pos = span, t.count = 1;
        if (t.counting) {
            for (; t.pos < n; t.pos++)
                if (!IsFormEdit(t, t.Seg(t.pos))) t.count++;
            snprintf(result, kTagResultSize, "%d", int(t.count));
            return result;
        }
        for (; t.count < t.number && t.pos < n; t.pos++)
            if (!IsFormEdit(t, t.Seg(t.pos))) t.count++;
        if (t.count < t.number || t.pos >= n) return result;
    } else if (FirstElement(t) && t.stop) {
        return result;
    }
    WalkRest(t);
    TagCopyCut(result, kTagResultSize, t.out.data(), t.out.size(), "X-MG-OBJPATH");
    return result;
}
