// OBJURL and OBJURL-UP: the URL of the page's object, of its container or of the ancestor at one
// level of the page's path, the number of levels, or one level's name. The path is taken apart
// with the request's URL parser and put together again with its range operation, so every
// segment of the result is percent-encoded whatever its name holds.
#include "http/tags/tag_objurl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "http/http_session.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_notices.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "http/url_parser.h"
#include "tag_words.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "data/object_types.h"

namespace {

using tagwords::Begins;
using tagwords::Is;

struct ObjURLArgs {
    bool count = false, webPublishing = false, base = false, hex = false, relative = false, qualified = false;
    int slash = 0;  // 0 unset, 1 on, -1 off
    long level = -1;  // -1 unset
};

ObjURLArgs ReadArgs(CICHTTP& s, const TemplateRecord& r, int32_t* cursor) {
    ObjURLArgs a;
    bool absoluteSeen = false;
    while (const char* w = GetTagArg(s, r, cursor, nullptr)) {
        if (Is(w, "COUNT")) {
            a.count = true;  // SLASH and NOSLASH after it still apply
            continue;
        }
        if (Is(w, "WEBPUBLISHING")) {
            a.webPublishing = true;
            break;
        }
        if (Is(w, "SLASH")) a.slash = 1;
        else if (Is(w, "NOSLASH")) a.slash = -1;
        else if (Is(w, "BASE")) a.base = true;
        else if (Is(w, "HEX")) a.hex = true;
        else if (Is(w, "RELATIVE")) a.relative = a.relative || !(absoluteSeen || a.qualified);
        else if (Is(w, "ABSOLUTE")) {
            absoluteSeen = true;
            if (!a.relative) a.qualified = true;
        } else if (Is(w, "FULLYQUALIFIED")) a.qualified = true;
        else if (*w >= '0' && *w <= '9') {
            // A level past any path is bounded here; the walk lowers it to the path's last level.
            errno = 0;
            long n = strtol(w, nullptr, 10);
            a.level = (errno == ERANGE || n > INT_MAX / 2) ? INT_MAX / 2 : n;
        }
    }
    return a;
}

bool IsSpecialRoot(const char* seg, int32_t v1) {
    if (!seg) return false;
    for (const char* k : {"__Open-Item", "__Open-User", "__Open-UIF", "__Open-UID", "__User-Home", "__Open-MGXIM"})
        if (Is(seg, k)) return true;
    if (Begins(seg, "__Open-Conf")) return true;
    return v1 == 1 && (Is(seg, "Open-Item") || Is(seg, "Open-User") || Is(seg, "User-Home"));
}

bool IsUserKeyword(const char* seg, int32_t v1) {
    if (!seg) return false;
    for (const char* k : {"__Default", "__Resume", "__Preferences", "__UIF", "__Calendar", "__VoiceGreeting", "__Call",
                          "__WebPubURL", "__SessDetail", "__HomePage", "__SharedDocuments", "__Contact",
                          "__AddContact"})
        if (Is(seg, k)) return true;
    if (v1 != 1) return false;
    for (const char* k : {"Default", "Resume", "Preferences", "UIF", "User-Info", "Calendar", "VoiceGreeting", "Call",
                          "HomePage", "SharedDocuments"})
        if (Is(seg, k)) return true;
    return false;
}

bool IsLookup(const char* seg, int32_t v1) { return Is(seg, "__Lookup") || (v1 == 1 && Is(seg, "Lookup")); }
bool IsSearch(const char* seg, int32_t v1) { return Is(seg, "__Search") || (v1 == 1 && Is(seg, "Search")); }

// Drops trailing operation segments; the lookup segments only with dropLookup, "__GetInfo" with
// dropGetInfo.
void DropOperations(CICHTTP& s, CURLParser& p, bool dropLookup, bool dropGetInfo) {
    int32_t v1 = s.settings.urlSpaceVersion;
    while (p.SegmentCount() > 0) {
        const char* last = p.LastSegment();
        bool op = (IsFormOpName(last, s.methodName, v1) && !IsSearch(last, v1)) ||
                  (dropLookup && IsLookup(last, v1)) || (dropGetInfo && Is(last, "__GetInfo"));
        if (!op) break;
        p.RemoveSegment(p.SegmentCount() - 1);
    }
}

struct Walk {
    CURLParser p;
    int32_t first = 0;  // 1 when segment 0 is the login segment
};

std::string BaseText(CICHTTP& s, bool up, ObjURLArgs* a, bool* logged) {
    *logged = s.CoreLoggedIn();
    const char* location = s.pURLArgs ? s.pURLArgs->GetValue("Location") : nullptr;
    if (location) return location;
    std::string text;
    if (*logged && strncasecmp(s.curHTTPPath, "/Login", 6) != 0) {
        text = s.MakeLoginPathPrefix(false);
        if (!a->relative && a->level >= 0) a->level++;
    }
    text += s.curHTTPPath;
    (void)up;
    return text;
}

int32_t CountLevels(Walk& w, bool up, int32_t v1) {
    int32_t n = w.p.SegmentCount();
    if (n > w.first && IsSpecialRoot(w.p.Segment(w.first), v1)) n--;
    if (up) n--;
    return n;
}

std::string Relative(CICHTTP& s, Walk& w, bool up, const ObjURLArgs& a) {
    int32_t v1 = s.settings.urlSpaceVersion;
    DropOperations(s, w.p, a.base, a.base);
    int32_t n = w.p.SegmentCount();
    if (n == 0) return "";
    bool special = n > w.first && IsSpecialRoot(w.p.Segment(w.first), v1);
    long level = a.level;
    if (level < 0) {
        level = n - 1 - (up ? 1 : 0);
        if (level < 0) level = 0;
        if (special && w.first < level) level--;
    }
    if (special && w.first == level) {
        CURLParser copy = w.p;
        copy.SetAbsolute(0);
        copy.SetTrailingSlash(0);
        std::string two = copy.Range(w.first, w.first + 1);
        return two.substr(w.first > 0 && !two.empty() && two[0] == '/' ? 1 : 0);
    }
    if (special && w.first < level) level++;
    if (level >= n) return "";
    // The name as the parser holds it, decoded: markup in it is escaped.
    char escaped[kTagResultSize];
    HTMLEscape(w.p.Segment(int32_t(level)), escaped, sizeof escaped);
    return escaped;
}

// The core server's feature 0x80 (the word of the login record at 28): a user's own place is a
// page of its own.
bool HasServerFeature80(CICHTTP& s) {
    const uint8_t* login = s.CoreLoginInfo();
    return login && (ZPLoad16(login + 28) & 0x80) != 0;
}

// The element that names the item by its ids ("S0000012A", "0000012A-00000001", ...); empty when
// it has none.
std::string ItemIDElement(CICHTTP& s, const MLItem* item) {
    char element[kTagURLSize];
    if (!item || !MakeObjectURL(s, item, 0, true, element, sizeof element)) return std::string();
    return element;
}

std::string WalkPath(CICHTTP& s, Walk& w, bool up, const ObjURLArgs& a, const std::string& prefix, const MLItem* hexItem) {
    int32_t v1 = s.settings.urlSpaceVersion;
    DropOperations(s, w.p, a.base, false);
    while (w.p.SegmentCount() > 0 && Is(w.p.LastSegment(), "__GetInfo")) w.p.RemoveSegment(w.p.SegmentCount() - 1);
    bool searchResults = (s.curOp == opContainerSearch || s.curOp == opSearchResults) &&
                         !(w.p.SegmentCount() > 0 && IsSearch(w.p.LastSegment(), v1));
    long level = a.level;
    int32_t n = w.p.SegmentCount();
    if (!searchResults && n > w.first) {
        std::string last = w.p.LastSegment();
        size_t mark = last.find("^H");
        if (mark != std::string::npos) {
            w.p.SetSegment(n - 1, last.substr(0, mark).c_str());
        } else if (IsAttachmentPathElement(last.c_str())) {
            w.p.SetSegment(n - 1, last.substr(0, last.rfind('.')).c_str());
        } else if (level < 0) {
            w.p.RemoveSegment(--n);
            if (n > w.first && IsSpecialRoot(w.p.LastSegment(), v1)) {
                w.p.RemoveSegment(--n);
            } else if (n >= 2 && (Is(w.p.Segment(n - 2), "__Open-User") || (v1 == 1 && Is(w.p.Segment(n - 2), "Open-User"))) &&
                       !HasServerFeature80(s)) {
                // The user's own place is no page of its own here: the user and its opener go too.
                w.p.RemoveSegment(--n);
                w.p.RemoveSegment(--n);
            }
            w.p.SetTrailingSlash(1);
        }
    }
    n = w.p.SegmentCount();
    if (level >= 0 && n > w.first) {
        const char* root = w.p.Segment(w.first);
        if (Is(root, "__Open-User") || (v1 == 1 && Is(root, "Open-User")))
            level += IsUserKeyword(w.p.Segment(w.first + 2), v1) ? 2 : 1;
        else if (IsSpecialRoot(root, v1))
            level += 1;
    }
    if (level < 0 || level >= n) level = n - 1;
    (void)up;
    std::string url = prefix + w.p.Range(0, int32_t(level));
    if (hexItem) {
        if (url.empty() || url.back() != '/') url += '/';
        url += ItemIDElement(s, hexItem);
    }
    return url;
}

// A listing of search results shows its hits under the listing's own id.
bool IsSearchResultPage(CICHTTP& s) {
    if (!(s.CoreObjectType() == 19 || s.curOp == opListing) || !s.CoreLoggedIn() || s.closeDelay == 0) return false;
    const MLItem* own = s.CoreObjectItem();
    return !own || own->SubType != kSubTypeTrashcan;
}

std::string PlainURL(CICHTTP& s, Walk& w, const ObjURLArgs& a, const std::string& prefix) {
    if (!a.base && IsSearchResultPage(s)) {
        std::string login = s.CoreLoggedIn() ? s.MakeLoginPathPrefix(false) : std::string();
        return prefix + login + "/__ObjID_" + std::to_string(int(s.CoreCurrentObjID())) + "/";
    }
    // Without BASE the page's own path, operations and all; with it the object's.
    if (a.base) DropOperations(s, w.p, true, true);
    if (w.p.SegmentCount() == 0) return prefix.empty() ? "" : prefix + "/";
    std::string url = prefix + w.p.Range(0, w.p.SegmentCount() - 1);
    int32_t v1 = s.settings.urlSpaceVersion;
    const char* last = w.p.LastSegment();
    // An editable document's page links to its editing form.
    if (!a.base && IsDocumentType(s.CoreObjectType()) && TagFormEnabled(s) &&
        !(Is(last, "__FormEdit") || (v1 == 1 && Is(last, "FormEdit")))) {
        if (url.empty() || url.back() != '/') url += '/';
        url += "__FormEdit";
    }
    return url;
}

const char* Finish(CICHTTP& s, std::string text, int slash) {
    if (text.empty()) text = "/";
    else if (slash > 0 && text.back() != '/') text += '/';
    else if (slash < 0 && text.size() > 1 && text.back() == '/') text.pop_back();
    char* out = TagResult(s);
    TagCopyCut(out, kTagResultSize, text.data(), text.size(), "X-MG-OBJURL");
    ModuleLog(kLogHTTPScript, 4, "X-MG-OBJURL: %s", LogEscapeText(out).c_str());
    return out;
}

}  // namespace

const char* RunObjURLTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, bool up, const MLItem* item) {
    ObjURLArgs a = ReadArgs(s, r, cursor);
    if (a.webPublishing) {
        char* out = TagResult(s);
        if (s.GetPublishingURL(out, kTagResultSize, -1) != 0) out[0] = 0;
        return out;
    }
    bool logged = false;
    std::string base = BaseText(s, up, &a, &logged);
    std::string prefix;
    if (a.qualified) {
        char site[512];
        if (s.MakeSiteBaseURL(site, sizeof site) > 0) prefix = site;
    }
    Walk w;
    if (w.p.IURLParser(base.c_str()) < 0) return Finish(s, prefix, a.slash);
    w.first = logged && w.p.LoginPath() ? 1 : 0;
    int32_t v1 = s.settings.urlSpaceVersion;
    if (a.count) {
        int32_t n = CountLevels(w, up, v1);
        return Finish(s, std::to_string(n < 0 ? 0 : n), a.slash);
    }
    if (a.relative) return Finish(s, Relative(s, w, up, a), a.slash);
    // HEX: the container's path and the item's id element, for an item that has ids.
    const MLItem* hexItem = a.hex && item && MLItem::GetMessageID(item) && MLItem::GetMessageIDHigh(item) &&
                                    item->SubType != 29
                                ? item
                                : nullptr;
    if (up || a.level >= 0 || hexItem) return Finish(s, WalkPath(s, w, up, a, prefix, hexItem), a.slash);
    return Finish(s, PlainURL(s, w, a, prefix), a.slash);
}
