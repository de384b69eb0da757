// The document translators' callbacks into the HTTP session: picture and attachment URLs, links
// in both directions and font sizes.
#include "http/doc_links.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "doc/urlescape.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/obj_address.h"
#include "http/url_parser.h"
#include "zp/zp_codepage.h"

namespace {

// The source extensions of converted pictures, by format number.
const char* const kFormatExtensions[] = {"???", ".GIF", ".Gif", ".PNG", ".BMP", ".PICT",
                                         ".PCX", ".CICN", ".CURS", ".JPG", ".DCX"};

// The characters a stored name is escaped in as one path element: the translators' default set
// and the characters that would end the element or start the query.
std::string NameEscapeSet() { return std::string(kURLDefaultEscapeSet) + "/?&=;:"; }

// The cast keeps bytes from 0x80 from reaching isxdigit as negative values, for which its result
// is undefined.
bool IsHex(char c) { return isxdigit(uint8_t(c)) != 0; }

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, at most U+10FFFF.
bool IsValidUTF8(const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* end = p + text.size();
    while (p < end) {
        const uint8_t c = *p++;
        if (c < 0x80) continue;
        // The lead byte sets how many continuation bytes follow. 0xC0 and 0xC1 could only start
        // overlong forms and bytes above 0xF4 would pass U+10FFFF, so they give -1, as does a
        // continuation byte met here. For E2 82 AC, "more" is 2 and both remaining bytes must
        // match 10xxxxxx.
        int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        if (more < 0 || end - p < more) return false;
        const uint8_t second = *p;
        // Four lead bytes narrow the range of the second byte: after E0 and F0 a low one would be
        // overlong, after ED a high one would be a surrogate, and after F4 a high one would lie
        // beyond U+10FFFF. Reading the byte is in bounds, since "more" is at least 1 and was
        // checked against the end.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
            (c == 0xF4 && second > 0x8F))
            return false;
        for (int i = 0; i < more; i++)
            if ((*p++ & 0xC0) != 0x80) return false;
    }
    return true;
}

// A URL or path text made safe to be a URL: bytes that a URL never holds as they are (controls,
// blanks, quotes, angle brackets, braces, bars, backslashes, carets, backticks, bytes from 0x80)
// and a "%" that starts no escape are escaped; everything else, escapes included, stays.
std::string SafeURLText(const char* text, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        const uint8_t c = uint8_t(text[i]);
        // The range tests come first, so a NUL byte never reaches strchr, which would match it
        // against the terminator of the set.
        bool escape = c <= 0x20 || c >= 0x7F || strchr("\"<>\\^`{|}'", c) != nullptr;
        // A "%" stays only when two hex digits follow within the length, so text that is already
        // escaped isn't escaped twice. "100% a%20b" becomes "100%25%20a%20b".
        if (c == '%' && !(i + 2 < length && IsHex(text[i + 1]) && IsHex(text[i + 2]))) escape = true;
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}
std::string SafeURLText(const std::string& text) { return SafeURLText(text.data(), text.size()); }

// Copies with a terminating NUL and cuts what doesn't fit without telling the caller. A cut that
// would split an escape moves back to before its "%": with size 5, "ab%20c" would first be cut to
// "ab%2" and ends as "ab".
void CopyOut(const std::string& text, char* out, uint32_t size) {
    if (!out || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // Never cut inside an escape.
    if (n < text.size())
        for (size_t back = 1; back <= 2 && back <= n; back++)
            if (text[n - back] == '%') {
                n -= back;
                break;
            }
    memcpy(out, text.data(), n);
    out[n] = 0;
}

// The request path the session's pages are addressed by: the current one, or the outer page's
// while a nested page renders.
const char* RequestPath(const CICHTTP& s) {
    return s.pageNesting > 0 && !s.keepCurrentPath ? s.origHTTPPath : s.curHTTPPath;
}

// The path without a leading Login segment ("/Login..." up to the next "/").
std::string WithoutLoginSegment(const char* path) {
    // Compares without regard to case and returns the rest with its leading "/", or an empty
    // string when no further "/" follows: "/Login/Mail" gives "/Mail" and "/Login" gives "".
    // Callers that look at the last character must handle the empty result first.
    if (strncasecmp(path, "/Login", 6) != 0) return path;
    const char* rest = strchr(path + 1, '/');
    return rest ? rest : "";
}

// Callers append paths that begin with "/", and MakeLocalLink looks for the "/" of a link right
// behind this text, so the base has to end without one.
std::string SiteURL(CICHTTP& s) {
    char base[512];
    s.MakeSiteBaseURL(base, sizeof base);
    return base;
}

// Holds its own copy of the entry's values, so the result stays usable once the listing walk has
// moved on. An index of -1 goes with "found" being false.
struct FoundItem {
    bool found = false;
    int32_t index = -1;
    std::string name;
    uint16_t codePage = 0;
};

// The current object's listed entry that carries the file name: the entry at the record's index
// when its name is that, else the first entry of that name.
FoundItem FindAttachment(CICHTTP& s, const char* name, int32_t index) {
    // Restarts the session's listing walk and leaves it wherever the search stopped, so it must
    // not be called in the middle of another walk over the same listing.
    FoundItem atIndex, byName;
    MLItem* item = nullptr;
    for (int32_t r = s.CoreListEntry(true, false, &item); r == 0 && item; r = s.CoreListEntry(false, false, &item)) {
        // The stored name is counted: its first byte is the length and the text starts at the
        // second.
        std::string n(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
        if (strcasecmp(n.c_str(), name) != 0) continue;
        if (index >= 0 && item->Index == index && !atIndex.found) atIndex = {true, item->Index, n, item->codePage};
        if (!byName.found) byName = {true, item->Index, n, item->codePage};
        // Without an index the first name match ends the walk. With one, the walk goes on past
        // other entries of that name, because a duplicate further down may be the entry meant.
        if (atIndex.found || index < 0) break;
    }
    return atIndex.found ? atIndex : byName;
}

// Appends the platform argument with "?" or "&", depending on whether the URL already has a query.
// It therefore has to run last, after "?src=" or "?Action=" has been added.
std::string AppPlatform(const CICHTTP& s, const std::string& url) {
    if (!s.appPlatformType) return url;
    char b[48];
    snprintf(b, sizeof b, "%cappplatformtype=%d", url.find('?') != std::string::npos ? '&' : '?',
             int(s.appPlatformType));
    return url + b;
}

}  // namespace

// Builds the URL in stages: find the named entry, choose the file name to show, build the address
// of the current page, then add either the entry's index and name or a picture action. The outputs
// are emptied before the lookup, so the second URL stays empty when the object has no picture
// number.
int32_t MakeObjectURL(const tObjectInfo* object, void* user, char* url, uint32_t urlSize, char* url2,
                      uint32_t url2Size) {
    auto* s = static_cast<CICHTTP*>(user);
    if (!object || !s || !url || urlSize == 0) return kDTErrBadArgument;
    url[0] = 0;
    if (url2 && url2Size) url2[0] = 0;
    const char* name = object->name ? object->name : "";
    const int32_t picture = object->dataId;
    const FoundItem item = name[0] ? FindAttachment(*s, name, object->attachmentId) : FoundItem{};
    // With neither a listed entry nor a picture number there is nothing to address, so the link
    // goes to a stock icon and the call still reports success. Past this point, an entry that was
    // not found implies a valid picture number.
    if (!item.found && picture < 0) {
        CopyOut(AppPlatform(*s, "/Icons/0"), url, urlSize);
        return 0;
    }

    const MLItem* own = s->CoreObjectItem();
    // The name is escaped in the current object's code page; the entry's own counts only when
    // there is no current object.
    const uint16_t codePage = own ? own->codePage : item.found ? item.codePage : uint16_t(20000);
    // A picture the browser cannot show is linked under the name of the format it is sent in,
    // with the source format after "?src=", which the reverse lookup reads.
    std::string fileName = item.found ? item.name : name;
    std::string query;
    const int32_t source = ImageTypeFromFileName(fileName.c_str(), object->typeCode);
    const int32_t shown = GetBrowserImageFormat(s, source);
    if (source != shown && source > 0 && source <= kImageDCX) {
        char mime[128], ext[32];
        GetMIMETypeForImageKind(shown, mime, sizeof mime, ext, sizeof ext);
        const size_t dot = fileName.rfind('.');
        if (dot != std::string::npos) fileName.erase(dot);
        // An extension of just "." means the format has none to add, so the name stays bare.
        if (strcmp(ext, ".") != 0) fileName += ext;
        query = std::string("?src=") + kFormatExtensions[source];
    }

    std::string base = SiteURL(*s);
    // The login prefix is added here, and the path below has its own Login segment removed, so
    // that the segment doesn't appear twice.
    if (s->isUserLogin) base += s->MakeLoginPathPrefix(false);
    std::string path = WithoutLoginSegment(RequestPath(*s));
    // The code below reads the last character and searches for a "/", so the path must not be
    // empty.
    if (path.empty()) path = "/";
    // A document is addressed by its id in the last path element.
    if (IsDocumentType(s->CoreObjectType())) {
        const MLItem* doc = s->CoreObjectItem();
        const uint32_t low = doc ? MLItem::GetMessageID(doc) : 0, high = doc ? MLItem::GetMessageIDHigh(doc) : 0;
        char id[24];
        snprintf(id, sizeof id, "%08X-%08X", unsigned(low), unsigned(high));
        const size_t slash = path.rfind('/');
        const std::string last = path.substr(slash + 1);
        ObjIDPathIDs ids;
        // After a trailing "/" or a "~" element the id is added as a further element. Any other
        // last element is replaced by it, unless it already reads as an object address. With the
        // id pair 42 and 1, "/Docs/" becomes "/Docs/0000002A-00000001", and so does
        // "/Docs/Report".
        if (last.empty() || last[0] == '~' || (low == 0 && high == 0)) {
            if (path.back() != '/') path += '/';
            path += id;
        } else if (!ParseObjIDPathElement(last.c_str(), &ids, nullptr)) {
            path = path.substr(0, slash + 1) + id;
        }
    }
    // Escapes already in the request path survive this step, since a "%" that starts a valid
    // escape is kept.
    base += SafeURLText(path);

    // The second URL addresses the picture by its number even when the first one addresses the
    // listed entry.
    if (picture >= 0 && url2 && url2Size) {
        char b[32];
        snprintf(b, sizeof b, "?Action=IBPicture%d", int(picture));
        CopyOut(AppPlatform(*s, base + b), url2, url2Size);
    }
    std::string result;
    if (!item.found) {
        char b[32];
        snprintf(b, sizeof b, "?Action=IBPicture%d", int(picture));
        result = base + b;
    } else {
        char b[32];
        // The index goes onto the page's last path element and the name follows as an element of
        // its own: index 3 gives ".3/" and then the escaped name.
        snprintf(b, sizeof b, ".%d/", int(item.index));
        char escaped[3 * 1024 + 1];
        URLEscape(fileName.c_str(), escaped, sizeof escaped, NameEscapeSet().c_str(), codePage);
        result = base + b + escaped + query;
    }
    CopyOut(AppPlatform(*s, result), url, urlSize);
    return 0;
}

// The reverse of MakeObjectURL: here the record's name field carries a URL, and the stored name of
// the entry it points to is written to the output. The record's attachment index is updated as
// well. When no entry matches, the output is left untouched and kDTErrNotResolved is returned.
int32_t FindObjectForURL(const tObjectInfo* object, void* user, char* name, uint32_t nameSize, char* second,
                         uint32_t secondSize) {
    auto* s = static_cast<CICHTTP*>(user);
    if (!object || !object->name || !s || !name || nameSize == 0) return kDTErrBadArgument;
    (void)second;
    (void)secondSize;
    const std::string url = object->name;
    // The source format of a converted picture: at most three characters after "src=.".
    std::string source;
    const size_t query = url.find('?');
    if (query != std::string::npos) {
        std::string lower = url.substr(query);
        for (char& c : lower) c = char(tolower(uint8_t(c)));
        const size_t at = lower.find("src=.");
        if (at != std::string::npos) {
            // The marker is searched for in a lowercase copy, but the extension is taken from the
            // URL itself; both have the same length, so the offsets agree. The 5 skips "src=.".
            const size_t from = query + at + 5;
            for (size_t i = from; i < url.size() && i < from + 3 && url[i] != '&'; i++) source += url[i];
        }
    }
    // The last path element before the query, at most 63 characters, decoded.
    const std::string path = url.substr(0, query);
    std::string element = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (element.size() > 63) element.resize(63);
    char decoded[256];
    URLUnescapeRaw(element.c_str(), uint32_t(element.size()), decoded, sizeof decoded - 1, kCPUTF8);
    std::string wanted = decoded;
    // Undoes the renaming of a converted picture: "Plan.PNG?src=.BMP" is looked up as "Plan.BMP".
    if (!source.empty()) {
        const size_t dot = wanted.rfind('.');
        if (dot != std::string::npos) wanted.erase(dot);
        wanted += "." + source;
    }

    // An address that names an entry by its index, else the first entry of that name.
    ObjIDPathIDs ids;
    const char* end = nullptr;
    // The whole element must read as an address with an attachment index. A file name that merely
    // begins like one is still looked up by name.
    const bool byIndex = ParseObjIDPathElement(element.c_str(), &ids, &end) && ids.attIdx >= 0 && end && !*end;
    MLItem* item = nullptr;
    for (int32_t r = s->CoreListEntry(true, false, &item); r == 0 && item; r = s->CoreListEntry(false, false, &item)) {
        std::string n(reinterpret_cast<const char*>(item->name + 1), item->name[0]);
        // The wanted name was decoded as UTF-8, so names kept in another code page are converted
        // before comparing. Code page 0 is compared as stored.
        if (item->codePage != kCPUTF8 && item->codePage != 0) {
            char utf8[1024];
            CharsetConvertString(n.c_str(), item->codePage, utf8, sizeof utf8, kCPUTF8, kLineEndNone);
            n = utf8;
        }
        const bool match = byIndex ? item->Index == ids.attIdx : strcasecmp(n.c_str(), wanted.c_str()) == 0;
        if (!match) continue;
        // Returns the bytes as stored, not the converted copy used for comparing, cut to the
        // buffer if need be.
        snprintf(name, nameSize, "%.*s", int(item->name[0]), reinterpret_cast<const char*>(item->name + 1));
        // The writing translator keeps the record as its own and reads the index back.
        const_cast<tObjectInfo*>(object)->attachmentId = item->Index;
        return 0;
    }
    return kDTErrNotResolved;
}

int32_t MakeAbsoluteLink(const char* link, void* user, char* out, uint32_t size) {
    auto* s = static_cast<CICHTTP*>(user);
    if (!link || !s || !out || size == 0) return kDTErrBadArgument;
    while (*link == ' ' || *link == '\t') link++;
    std::string text = link;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::string result;
    if (strncasecmp(text.c_str(), "www.", 4) == 0) {
        result = s->isSecure ? "https://" : "http://";
    } else if (text[0] == '/') {
        result = SiteURL(*s);
        if (s->isUserLogin) result += s->MakeLoginPathPrefix(false);
        // A request path of nothing but the Login segment counts as empty.
        CURLParser request(RequestPath(*s));
        std::string path = RequestPath(*s);
        if (request.SegmentCount() == 1 && request.LoginPath()) path.clear();
        // A page under "/__WWW/" keeps its root links there: "/a" is given the site's address,
        // then "/__WWW", then "/a".
        if (strncmp(path.c_str(), "/__WWW/", 7) == 0) result += "/__WWW";
    }
    result += SafeURLText(text);
    CopyOut(result, out, size);
    return 0;
}

// Turns links to this site back into short ones. "local" marks a path from the site's root,
// "relative" one from the current page's folder, and a link can end up as both. Links to other
// sites set neither and are only escaped.
int32_t MakeLocalLink(const char* link, void* user, char* out, uint32_t size) {
    auto* s = static_cast<CICHTTP*>(user);
    if (!link || !s || !out || size == 0) return kDTErrBadArgument;
    std::string text = link;
    const std::string site = SiteURL(*s);
    CURLParser current(s->curHTTPPath);
    const int32_t segments = current.SegmentCount();
    bool local = false, relative = false, addScheme = false;

    if (text[0] == '/') {
        local = true;
    } else if (strncasecmp(text.c_str(), "http://", 7) == 0 || strncasecmp(text.c_str(), "https://", 8) == 0) {
        // The character after the site's address must end the host, or a longer host name that
        // merely begins the same would count as this site.
        if (strncasecmp(text.c_str(), site.c_str(), site.size()) == 0 &&
            (text.size() == site.size() || text[site.size()] == '/' || text[site.size()] == '?' ||
             text[site.size()] == '#')) {
            text.erase(0, site.size());
            if (text.empty()) text = "/";
            local = true;
        }
    } else if (text.find("://") == std::string::npos) {
        if (text.compare(0, 2, "./") == 0) {
            text.erase(0, 2);
            relative = true;
        } else if (text.compare(0, 3, "../") == 0) {
            // Each "../" drops one more segment from the end of the current folder. On a page of
            // three segments the folder is the range 0 to 1, so one "../" leaves the range 0 to 0.
            // An empty result becomes "/".
            int32_t up = 0;
            while (text.compare(0, 3, "../") == 0) {
                text.erase(0, 3);
                up++;
            }
            std::string folder = current.Range(0, segments - 2 - up);
            if (folder.empty() || folder.back() != '/') folder += '/';
            text = folder + text;
            local = true;
        } else {
            // This site's address without its scheme.
            const size_t hostAt = site.find("://");
            const std::string host = hostAt == std::string::npos ? site : site.substr(hostAt + 3);
            if (!host.empty() && strncasecmp(text.c_str(), host.c_str(), host.size()) == 0 &&
                (text.size() == host.size() || text[host.size()] == '/')) {
                text.erase(0, host.size());
                if (text.empty()) text = "/";
                local = true;
            } else if (strncasecmp(text.c_str(), "www", 3) == 0) {
                addScheme = true;
            } else {
                relative = true;
            }
        }
    }

    if (local) {
        if (strncasecmp(text.c_str(), "/Login/", 7) == 0) {
            // Removes six characters, not seven, so that the path keeps its leading "/".
            text.erase(0, 6);
        } else {
            const std::string prefix = s->MakeLoginPathPrefix(false);
            if (s->isUserLogin && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0 &&
                (text.size() == prefix.size() || text[prefix.size()] == '/'))
                text.erase(0, prefix.size());
        }
        // Bytes that aren't valid UTF-8 are taken to be in the user's preferred charset. Percent
        // escapes are plain ASCII and pass this test whatever they encode.
        if (!IsValidUTF8(text)) {
            char utf8[4096];
            CharsetConvertString(text.c_str(), s->CoreUserPrefsCharset(), utf8, sizeof utf8, kCPUTF8, kLineEndNone);
            text = utf8;
        }
        // A link into the current page's folder is shortened to what follows the folder: with the
        // folder "/a/b", "/a/b/d" becomes "d". The "/" check keeps "/a/bc/d" whole. This must come
        // after the login prefix is removed, or the two paths would not line up.
        if (segments >= 2) {
            std::string folder = current.Range(0, segments - 2);
            if (!folder.empty() && folder.back() == '/') folder.pop_back();
            if (!folder.empty() && text.compare(0, folder.size(), folder) == 0 && text.size() > folder.size() &&
                text[folder.size()] == '/') {
                text.erase(0, folder.size() + 1);
                relative = true;
            }
        }
    }

    // A link to a marker of the current object's own page keeps just the marker.
    if (relative && text.find('#') != std::string::npos) {
        if (const MLItem* own = s->CoreObjectItem()) {
            ObjIDPathIDs ids;
            const char* end = nullptr;
            // Just an address of the object itself qualifies: one with an attachment index, or
            // with a further path element behind it, leads to something else and keeps its full
            // text.
            if (ParseObjIDPathElement(text.c_str(), &ids, &end) && ids.attIdx < 0 && end && *end != '/') {
                const bool bySys = ids.sysID != 0 && ids.sysID == MLItem::GetItemID(own);
                const bool byMsg = ids.msgID != 0 && ids.siteID != 0 && ids.msgID == MLItem::GetMessageID(own) &&
                                   ids.siteID == MLItem::GetMessageIDHigh(own);
                if (bySys || byMsg) text.erase(0, text.rfind('#'));
            }
        }
    }

    std::string result = addScheme ? (s->isSecure ? "https://" : "http://") : "";
    result += SafeURLText(text);
    CopyOut(result, out, size);
    return 0;
}

namespace {

// Both directions of the size conversion ask this one question, so that a size scaled on the way
// out is also scaled back on the way in.
bool ScalesFonts(const CICHTTP& s) {
    if (s.settings.legacyBodyFontSize) return false;
    const char* agent = s.reqHeaders.GetValue("User-Agent");
    return agent && agent[0];
}

}  // namespace

int16_t ScaleFontSizeForBrowser(int16_t size, void* user) {
    if (size == 0) size = 10;
    auto* s = static_cast<CICHTTP*>(user);
    if (!s || !ScalesFonts(*s)) return size;
    // Scales by 72/96, rounding halves up: 12 gives 9, and 10 gives 7.5 and so 8. The product is
    // formed in 32 bits because it can exceed 16. A size of 0 counts as 10, even where no scaling
    // applies.
    const int32_t product = int32_t(size) * 72;
    return int16_t(product / 96 + (product % 96 >= 48 ? 1 : 0));
}

int16_t UnscaleFontSizeForBrowser(int16_t size, void* user) {
    if (size == 0) size = 10;
    auto* s = static_cast<CICHTTP*>(user);
    if (!s || !ScalesFonts(*s)) return size;
    // Scales by 4/3 and drops the fraction, which brings 8 back to 10 and 9 back to 12. Not every
    // size survives the round trip: 11 goes out as 8 and returns as 10.
    return int16_t(int32_t(size) * 4 / 3);
}

// The session is handed over as a bare pointer that the callbacks cast back, so it must outlive
// the translator's use of them. With a null session the URL callbacks return kDTErrBadArgument and
// the font callback leaves sizes unscaled.
void HTTPSetOutgoingDocCallbacks(CDocTranslator* translator, CICHTTP* session) {
    if (!translator) return;
    translator->SetObjectURLCallback(MakeObjectURL, session);
    translator->SetLinkURLCallback(MakeAbsoluteLink, session);
    translator->SetFontSizeCallback(ScaleFontSizeForBrowser, session);
}

// Installs the inverse functions in the same three places, for documents coming back from the
// browser. The same rule on the session's lifetime applies.
void HTTPSetIncomingDocCallbacks(CDocTranslator* translator, CICHTTP* session) {
    if (!translator) return;
    translator->SetObjectURLCallback(FindObjectForURL, session);
    translator->SetLinkURLCallback(MakeLocalLink, session);
    translator->SetFontSizeCallback(UnscaleFontSizeForBrowser, session);
}
