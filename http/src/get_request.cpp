// The start of the GET family: the path in the session's URL space, suffixes, typed paths,
// creation and the public-search limit; URL commands; the page that answers an open target.
#include "http/get_request.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/object_cache.h"
#include "zp/zp_log.h"
#include "zp/zp_texthash.h"
#include "data/object_types.h"

namespace {

// A null first argument counts as no match, so results of FirstSegment, GetValue and the like can
// be passed unchecked. The second argument must not be null.
bool Is(const char* a, const char* b) { return a && strcasecmp(a, b) == 0; }

// Types that no path may open unless the user is an administrator.
bool NeedsAdministrator(int32_t type) {
    // The default lets a type through, so a newly restricted type has to be added to this list to
    // be refused.
    switch (type) {
        case 3: case 4: case 8: case 12: case 13: case 18: case 27: case 30: case 31: return true;
        default: return false;
    }
}

// Matches by prefix without regard to case, so "picture" and "BlobFld12" both count. LBlobFld
// needs its own entry because the comparison starts at the first character.
bool IsPictureAction(const char* action) {
    static const char* const kPrefixes[] = {"Picture", "BlobFld", "LBlobFld", "IBPicture", "RezImg"};
    for (const char* p : kPrefixes)
        if (strncasecmp(action, p, strlen(p)) == 0) return true;
    return false;
}

}  // namespace

// Gives back the place HTTPStartGetPath took for a public search. The flag is cleared along with
// the count, so a second call for the same session does nothing and the total is lowered once per
// place.
void HTTPReleasePublicSearch(CICHTTP& session) {
    if (!session.countedPublicSearch) return;
    session.countedPublicSearch = 0;
    HTTPCountPublicSearch(-1);
}

// Later steps depend on earlier ones: the path is first mapped into the session's space, then
// suffixes and Action settle curOp, and only then are typed paths, creation and searches judged.
// When answered is set, a response has already been attempted and the caller must not produce
// another.
HTTPGetStart HTTPStartGetPath(CICHTTP& s) {
    HTTPGetStart out;
    if (!s.pURLParser) s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
    CURLParser& u = *s.pURLParser;

    // Into the session's URL space.
    if (u.LoginPath()) {
        // Each edit of the parser is followed by PathFromParser, because later code reads the
        // session's own path as well as the segments.
        u.RemoveSegment(0);
        s.PathFromParser();
    } else if (s.isUserLogin) {
        const char* first = u.FirstSegment();
        if (first && first[0] == '~') {
            // A path starting with '~' stays as it is and is marked 3. Any other path gets a
            // leading segment and is marked 2, so "docs/a" becomes "__WWW/docs/a".
            s.isUserLogin = 3;
        } else {
            u.InsertSegment(0, "__WWW");
            s.PathFromParser();
            s.isUserLogin = 2;
        }
    }
    // Tested after the login step, so a path that has just been given "__WWW" in front no longer
    // starts with ".templates" and is left alone.
    if (Is(u.FirstSegment(), ".templates")) {
        // A plugin takes precedence over a templates folder: with plugin "P", ".templates/x"
        // becomes "Plugins/P/x". Without one, only the first segment is replaced, and not when the
        // configured folder is ".templates" itself.
        if (s.settings.plugin[0]) {
            u.SetSegment(0, "Plugins");
            u.InsertSegment(1, s.settings.plugin);
            s.PathFromParser();
        } else if (s.settings.templatesFolder[0] && !Is(s.settings.templatesFolder, ".templates")) {
            u.SetSegment(0, s.settings.templatesFolder);
            s.PathFromParser();
        }
    }
    s.BuildRequestURL();

    // Suffixes and "Action".
    const char* action = s.pURLArgs ? s.pURLArgs->GetValue("Action") : nullptr;
    // Copied because branches below remove Action from the argument list while its value is still
    // in use. A missing action becomes an empty string, and a long one is cut to the buffer.
    snprintf(out.action, sizeof out.action, "%s", action ? action : "");
    // A copy as well, since the segment it comes from is overwritten below while the old text is
    // still being trimmed.
    std::string last = u.LastSegment() ? u.LastSegment() : "";
    // At least three characters are required, so that something is left once the two-character
    // suffix is cut off. A segment that is just "^H" is an ordinary name.
    auto endsWith = [&](const char* suffix) {
        return last.size() >= 3 && strcasecmp(last.c_str() + last.size() - 2, suffix) == 0;
    };
    // The suffix wins over an Action argument. "Memo^H" becomes the two segments "Memo" and
    // "__History", the same path that Action=History gives for "Memo".
    if (endsWith("^H")) {
        u.SetSegment(u.SegmentCount() - 1, last.substr(0, last.size() - 2).c_str());
        u.AppendSegment("__History");
        s.PathFromParser();
        s.BuildRequestURL();
    } else if (Is(out.action, "History")) {
        // The argument list exists here without a test, because a non-empty action can only have
        // come from it.
        u.AppendSegment("__History");
        s.pURLArgs->Remove("Action");
        out.action[0] = 0;
        s.PathFromParser();
        s.BuildRequestURL();
    } else if (endsWith("^P")) {
        u.SetSegment(u.SegmentCount() - 1, last.substr(0, last.size() - 2).c_str());
        s.PathFromParser();
        s.BuildRequestURL();
        // Any Action the client sent is dropped before Picture is added, so "Logo^P" is handled as
        // "Logo" with Action=Picture whatever else was asked.
        if (s.pURLArgs) s.pURLArgs->Remove("Action");
        else s.pURLArgs = std::make_unique<CURLArgList>();
        if (s.pURLArgs->Add("Action", "Picture") != 0) {
            s.HTTPSendResponse(500, kMsgNoResources, nullptr, kHTTPErrMemory, nullptr, true);
            out.answered = true;
            return out;
        }
        snprintf(out.action, sizeof out.action, "Picture");
        out.inBandImage = true;
    } else if (out.action[0] && IsPictureAction(out.action)) {
        out.inBandImage = true;
    } else if (Is(out.action, "RunRule")) {
        // The action is turned into an operation and cleared. HTTPChooseGetPage later gives
        // opRunRule a page on containers only.
        s.curOp = opRunRule;
        s.pURLArgs->Remove("Action");
        out.action[0] = 0;
    }
    if (out.inBandImage) {
        HTTPLog(6, "In band image field: %s", LogEscapeText(out.action).c_str());
        // A picture an earlier public request was sent is sent again from the cache.
        const std::string name = s.InBandImageCacheable() ? s.InBandImageCacheName(out.action) : "";
        if (!name.empty()) {
            ZPErr err = 0;
            HTTPObjCacheItem* item = HTTPObjectCache::Find(name.c_str(), &err, nullptr, s.fTask.value);
            // A stub counts as a miss, and the request goes on to opSendPicture like one with no
            // cached picture.
            if (item && item->IsStub()) item = nullptr;
            if (item) {
                HTTPLog(6, "Sending cached in band image");
                if (ZPErr sent = s.SendCacheFile(s.curHTTPPath, item, true))
                    HTTPLog(2, "Sending cached in band image %s failed (reason %d)", LogEscapeText(name).c_str(),
                            int(sent));
                // The request is finished even if sending failed: the failure is only logged, and
                // no second answer is tried.
                s.curOp = opDone;
                out.answered = true;
                return out;
            }
            if (err) HTTPLog(2, "Search for in band image %s in cache returned %d", LogEscapeText(name).c_str(), int(err));
        }
        // Reached on a cache miss or when there is no cache name. The creation and search branches
        // below test for other operations, so a picture request cannot turn into either.
        s.curOp = opSendPicture;
    }

    // Typed paths, creation and the public-search limit.
    const char* first = u.FirstSegment();
    const char* lastSeg = u.LastSegment();
    // Version 1 of the URL space also accepts a plain "Create" as last segment. In other versions
    // that is an ordinary name.
    bool legacy = s.settings.urlSpaceVersion == 1;
    if (first && strncmp(first, "/1:", 3) == 0) {
        // The number is read up to the first non-digit: "/1:27" gives 27, which NeedsAdministrator
        // lists, so a user who is no administrator gets a 403.
        int32_t type = atoi(first + 3);
        if (NeedsAdministrator(type) && !s.IsAdminLogin()) {
            s.HTTPSendResponse(403, kMsgForbidden, s.curHTTPPath, 1029, nullptr, true);
            out.answered = true;
            return out;
        }
    } else if (Is(first, "Images") || (Is(first, "__WWW") && Is(u.Segment(1), "Images"))) {
        // Both forms are needed because the login step may have put "__WWW" in front of "Images".
        out.imagePath = true;
    } else if ((Is(lastSeg, "__Create") || (legacy && Is(lastSeg, "Create"))) && s.pURLArgs && s.pURLArgs->Count() > 0 &&
               (s.curOp == opGet || s.curOp == opForm)) {
        // The marker is removed so that the path names the place to create in. Without arguments,
        // or under an operation other than opGet and opForm, the segment stays part of the path.
        u.RemoveSegment(u.SegmentCount() - 1);
        s.PathFromParser();
        s.curOp = opCreate;
    } else if (s.curOp == opContainerSearch && !s.isUserLogin) {
        // Zero or a negative limit means no limit, though searches are still counted. With a limit
        // of 10 and 10 places taken, a new session gets a 503, while one already holding a place
        // goes on.
        int32_t limit = HTTPMaxPublicSearches();
        // A session that holds a place already keeps it for its next search.
        if (limit > 0 && HTTPPublicSearchCount() >= limit && !s.countedPublicSearch) {
            HTTPLog(1, "Public search limit exceeded (%ld/%ld), rejecting search request.", long(HTTPPublicSearchCount()),
                    long(limit));
            s.HTTPSendResponse(503, kMsgSearchLimit, nullptr, 0, nullptr, true);
            out.answered = true;
            return out;
        }
        // The flag keeps a session to one place however many searches it runs, and tells
        // HTTPReleasePublicSearch that there is one to return.
        if (!s.countedPublicSearch) {
            s.countedPublicSearch = 1;
            HTTPCountPublicSearch(1);
        }
        HTTPLog(6, "Increment public search count (%ld/%ld)", long(HTTPPublicSearchCount()), long(limit));
        if (limit > 0 && HTTPPublicSearchCount() == limit && HTTPPublicChannelState() == kHTTPStateOn)
            HTTPLog(1, "Warning: public search count at limit (%ld)", long(HTTPPublicSearchCount()));
    }
    s.MakeCurrentSpecialURL();
    return out;
}

namespace {
HTTPURLCommandHooks gURLCommandHooks;
}  // namespace

// Replaces the whole set by copy. The getter returns a reference to this one shared object, so a
// later call here shows through references already handed out.
void HTTPSetURLCommandHooks(const HTTPURLCommandHooks& hooks) { gURLCommandHooks = hooks; }
const HTTPURLCommandHooks& HTTPGetURLCommandHooks() { return gURLCommandHooks; }

// A null or empty name gives the default result. Any other name gets its hash in code, even when
// no kind matches, so "nextunread" yields kNavigate with navigation 3 and an unknown name yields
// only the code.
HTTPURLCommand HTTPURLCommandOf(const char* name) {
    HTTPURLCommand c;
    if (!name || !*name) return c;
    char upper[256];
    size_t n = 0;
    // Names are compared and hashed in upper case, which makes them case-insensitive. Only the
    // first 255 characters count.
    for (; name[n] && n < sizeof upper - 1; n++) upper[n] = char(toupper(static_cast<unsigned char>(name[n])));
    upper[n] = 0;
    c.code = HashStr(upper);
    static const char* const kNavigation[] = {"NEXT", "PREV", "NEXTUNREAD", "PREVUNREAD", "NEXTINTHREAD", "PREVINTHREAD"};
    static const char* const kIndexOperations[] = {"DELETE", "UNDELETE", "WATCH",      "SEND",       "UNREAD",
                                                   "UNSEND", "APPROVE",  "COMPLETE",   "RUNRULES",   "NEWSUBJECT",
                                                   "NEWNAME", "NEWTIME", "NEWLOCATION", "NEWICON",   "NEWDATE"};
    if (strcmp(upper, "SUBSCRIBE") == 0) c.kind = HTTPURLCommandKind::kSubscribe;
    else if (strcmp(upper, "VIEW") == 0) c.kind = HTTPURLCommandKind::kView;
    else if (strcmp(upper, "ACCEPTCHAT") == 0) c.kind = HTTPURLCommandKind::kAcceptChat;
    else if (strcmp(upper, "IGNORECHAT") == 0) c.kind = HTTPURLCommandKind::kIgnoreChat;
    // The bound 6 is the length of kNavigation and must change with it.
    for (int i = 0; i < 6 && c.kind == HTTPURLCommandKind::kNone; i++)
        if (strcmp(upper, kNavigation[i]) == 0) {
            c.kind = HTTPURLCommandKind::kNavigate;
            // Numbered from 1 in table order, NEXT being 1 and PREVINTHREAD 6, so reordering the
            // table changes the meaning of the values.
            c.navigation = i + 1;
        }
    for (const char* op : kIndexOperations)
        if (c.kind == HTTPURLCommandKind::kNone && strcmp(upper, op) == 0) c.kind = HTTPURLCommandKind::kIndexOperation;
    // The reorder command is known by its hash alone (no name of its own is in use).
    if (c.kind == HTTPURLCommandKind::kNone && c.code == 0x6D48032) c.kind = HTTPURLCommandKind::kIndexOperation;
    return c;
}

// On an unknown or null value the result is false and formID is left untouched, so the caller's
// earlier value survives. "list" succeeds with -1, which is not a failure sign.
bool HTTPViewFormID(const char* value, int32_t* formID) {
    static const struct {
        const char* name;
        int32_t form;
    } kViews[] = {{"list", -1}, {"day", 160}, {"week", 159}, {"month", 158}, {"today", 164}};
    for (const auto& v : kViews)
        if (Is(value, v.name)) {
            *formID = v.form;
            return true;
        }
    return false;
}

// The first match decides, so the order is part of the behaviour. History, monitor and user list
// types win over opCreate, and a picture, rule or search request on a folder of subtype 56 is
// served before the chat redirect applies.
HTTPGetPage HTTPChooseGetPage(int32_t curOp, uint16_t type, uint8_t subtype, bool trailingSlash, bool noSlashRedirect) {
    bool container = IsContainerType(type);
    if (curOp == opTouch) return HTTPGetPage::kTouchImage;
    if (type == kObjTypeHistory) return HTTPGetPage::kHistory;
    if (type == kObjTypeSystemMonitor) return HTTPGetPage::kSessionMonitor;
    if (type == kObjTypeUserList) return HTTPGetPage::kUserList;
    if (curOp == opCreate) return HTTPGetPage::kCreate;
    if (container && curOp == opSendPicture) return HTTPGetPage::kPicture;
    if (container && curOp == opRunRule) return HTTPGetPage::kRuleRun;
    if (container && curOp == opContainerSearch) return HTTPGetPage::kSearchForm;
    if (type == kObjTypeFolder && subtype == 56) return HTTPGetPage::kChatRedirect;
    // A container asked for without its trailing slash is redirected, unless the caller has turned
    // that off.
    if (container) return trailingSlash || noSlashRedirect ? HTTPGetPage::kFolderPage : HTTPGetPage::kSlashRedirect;
    // A rule run needs a container: nothing would answer it on an item.
    if (curOp == opRunRule) return HTTPGetPage::kNoPage;
    return HTTPGetPage::kLeaf;
}

HTTPLeafPage HTTPChooseLeafPage(uint16_t type, bool hasSysID, uint16_t formID, const char* mimeType,
                                const char* overrideType) {
    bool file = IsFileType(type);
    if (file || (type == 22 && !hasSysID && !formID)) return HTTPLeafPage::kFile;
    const char* shown = overrideType && *overrideType ? overrideType : mimeType;
    // A contact or calendar entry a client stored as a document ("x.vcf", "x.ics") is its form's.
    bool special = (type == 22 && formID == 20503) ||
                   (IsDocumentType(type) && (formID == 105 || formID == 106 || formID == 161 || formID == 163));
    // A document goes out as a file if its type is text or an override is given: "text/html" does,
    // "image/png" does only with an override. A null mimeType or one of the special forms leads to
    // the form test even then. The null test comes first, so strncasecmp never sees a null
    // pointer.
    bool asForm = !mimeType || !IsDocumentType(type) || special ||
                  (!(overrideType && *overrideType) && strncasecmp(shown, "text/", 5) != 0);
    if (!asForm) return HTTPLeafPage::kFile;
    // Items, stationery, access lists, chats and chat invitations have a form page; nothing else
    // does.
    if (IsItemType(type) || type == 31 || type == 11 || type == 14 || type == 15) return HTTPLeafPage::kForm;
    return HTTPLeafPage::kNoPage;
}

bool HTTPActiveContentType(const char* mimeType) {
    if (!mimeType || !*mimeType) return false;
    std::string t;
    // Parameters, blanks and case are dropped before comparing, so "Text/HTML; charset=utf-8" is
    // tested as "text/html".
    for (const char* p = mimeType; *p && *p != ';'; p++)
        if (*p != ' ' && *p != '\t') t += char(tolower(static_cast<unsigned char>(*p)));
    static const char* const kActive[] = {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml",
                                          "application/xml", "text/xsl", "application/xslt+xml",
                                          "text/javascript", "application/javascript", "application/ecmascript",
                                          "text/ecmascript", "application/x-shockwave-flash", "text/rdf",
                                          "multipart/x-mixed-replace", "application/pdf"};
    for (const char* a : kActive)
        if (t == a) return true;
    // Every other XML document (a "+xml" type) renders as one too.
    return t.size() > 4 && t.compare(t.size() - 4, 4, "+xml") == 0;
}

// The first two headers go with every attachment. Content-Disposition is added only for types
// HTTPActiveContentType accepts, and with an empty name it is just "attachment".
HTTPHeaderLines HTTPAttachmentHeaders(const char* mimeType, const std::string& name) {
    HTTPHeaderLines h;
    h.lines.push_back({"X-Content-Type-Options", "nosniff"});
    h.lines.push_back({"Content-Security-Policy", "sandbox"});
    if (HTTPActiveContentType(mimeType)) {
        // attr-char of RFC 5987 stays, every other byte is escaped.
        std::string value = "attachment";
        if (!name.empty()) {
            value += "; filename*=UTF-8''";
            static const char kHex[] = "0123456789ABCDEF";
            // Taken as unsigned so that a byte above 127 is valid for isalnum and its upper half
            // gives an index from 0 to 15. "a b.html" becomes "a%20b.html". The bytes are labelled
            // UTF-8 without conversion, so name must already be in that encoding.
            for (unsigned char c : name) {
                if (isalnum(c) || strchr("!#$&+-.^_`|~", c)) {
                    value += char(c);
                } else {
                    value += '%';
                    value += kHex[c >> 4];
                    value += kHex[c & 15];
                }
            }
        }
        h.lines.push_back({"Content-Disposition", value});
    }
    return h;
}

const uint8_t kHTTPTouchImage[49] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x91, 0xFF, 0x00,
                                     0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xC0, 0xC0, 0xC0, 0x00, 0x00, 0x00, 0x21,
                                     0xF9, 0x04, 0x01, 0x00, 0x00, 0x02, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                     0x00, 0x01, 0x00, 0x40, 0x02, 0x02, 0x54, 0x01, 0x00, 0x3B};
