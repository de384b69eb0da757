// The operation a request's keyword segments name, and the predicates on a site's login and TLS
// modes that the URL-space decisions use.
#include <strings.h>

#include <cstring>

#include "http/http_methods.h"
#include "http/http_session.h"

bool SiteAllowsDesktopLogin(int32_t mode) {
    switch (mode) {
        case 0: case 2: case 3: case 5: case 7: case 8: case 11: case 12: return true;
        default: return false;
    }
}

bool SiteAllowsPrivateSiteLogin(int32_t mode) {
    switch (mode) {
        case 0: case 2: case 4: case 6: case 7: case 9: case 10: case 11: return true;
        default: return false;
    }
}

bool SiteAllowsAnonymousAccess(int32_t mode) {
    switch (mode) {
        case 0: case 1: case 5: case 6: case 7: case 8: case 10: return true;
        default: return false;
    }
}

bool SiteIsReadOnly(int32_t mode) { return mode >= 7 && mode <= 12; }

bool SiteAllowsTLSUpgrade(int32_t mode) { return mode >= 2 && mode <= 4; }

namespace {

bool Is(const char* segment, const char* name) { return segment && strcasecmp(segment, name) == 0; }

// The keyword, or with legacy names allowed also its form without "__".
bool IsKeyword(const char* segment, const char* name, bool legacy) {
    return Is(segment, name) || (legacy && name[0] == '_' && name[1] == '_' && Is(segment, name + 2));
}

}  // namespace

namespace {

// The path of the request as its keywords are looked for: its segments, the last (L), the first
// after the login segment (F), the one before the last, and whether the keywords' forms without
// "__" count (the URL space of version 1, and every POST).
struct KeywordPath {
    CURLParser& u;
    int32_t count;
    const char* last;
    const char* first;
    const char* before;
    bool legacy;
};

enum class Where : uint8_t {
    kLast,         // the last segment
    kFirst,        // the first segment after the login segment
    kLastEnd,      // the end of the last segment (a name followed by the keyword)
    kOnlySegment,  // the one segment of the path
    kSegment0,     // the path's first segment, the login segment counted
};
enum class Form : uint8_t {
    kExact,            // the name as written (any letter case)
    kOrBare,           // also without its "__" where the keywords' bare forms count
    kLegacy,           // only where the bare forms count
    kLegacyLoginPath,  // only there, and under the login segment
};
enum class Login : uint8_t { kNo, kYes, kDirectory0, kDirectory1 };

// One keyword of a method's paths: where it is looked for and in which form, the operation it
// names, whether that needs a login, and what it does besides (false: it answered the request).
struct KeywordRow {
    int32_t method;  // opGet or opPost
    Where where;
    const char* name;
    Form form;
    int32_t op;
    Login login;
    bool (*also)(CICHTTP& s, const KeywordPath& p, int32_t* login);
};

// The path without its last segment becomes the request's path.
void DropLastSegment(CICHTTP& s) {
    s.pURLParser->RemoveSegment(s.pURLParser->SegmentCount() - 1);
    s.PathFromParser();
}

// The request's "FormID" argument is 110 (the memo form); *present: it has one.
bool FormIDIs110(CICHTTP& s, bool* present) {
    const char* id = s.pURLArgs ? s.pURLArgs->GetValue("FormID") : nullptr;
    *present = id != nullptr;
    return id && atoi(id) == 110;
}

// "__Send/__Send" sends once.
bool SendOnce(CICHTTP&, const KeywordPath& p, int32_t*) {
    if (IsKeyword(p.before, "__Send", p.legacy)) p.u.RemoveSegment(p.count - 1);
    return true;
}

// A saved or posted form that is fetched returns to its item with a 302 (the request is still a
// GET while the answer is made).
bool BackToItem(CICHTTP& s, const KeywordPath&, int32_t* login) {
    DropLastSegment(s);
    s.BuildRequestURL();
    s.statusCode = 302;
    s.HTTPSendHeaders(HTTPHead(302));
    s.SndData(nullptr, 0);
    s.curOp = opDone;
    *login = 0;
    return false;
}

// The memo form (form 110) needs no login; without a form id the request is refused as the
// client's mistake (400).
bool MemoFormOfGet(CICHTTP& s, const KeywordPath&, int32_t* login) {
    bool present = false;
    if (FormIDIs110(s, &present)) {
        s.curOp = opMemForm;
        *login = 0;
        return true;
    }
    if (!present) {
        s.curOp = opGet;
        *login = 0;
        s.HTTPSendResponse(400, kMsgNoMemoForm, nullptr, 0, nullptr, true);
        return false;
    }
    return true;
}

// A form saved to the memory form: the memo form (110) without a login; without a form id the
// request is refused.
bool FormSaveOfPost(CICHTTP& s, const KeywordPath& p, int32_t* login) {
    if (!IsKeyword(p.first, "__MemForm", true) || !s.pURLArgs || !s.pURLArgs->Count()) return true;
    bool present = false;
    if (FormIDIs110(s, &present)) {
        s.curOp = opMemForm;
        *login = 0;
        return true;
    }
    if (!present) {
        s.curOp = opPost;
        *login = 0;
        s.HTTPSendResponse(400, kMsgNoMemoForm, nullptr, 0, nullptr, true);
        return false;
    }
    return true;
}

// "__Touch" (and a form keyword before it) leaves the path; the item stays cached 20 minutes.
bool TouchItem(CICHTTP& s, const KeywordPath& p, int32_t*) {
    p.u.RemoveSegment(p.count - 1);
    if (p.u.SegmentCount() && IsFormOpName(p.u.LastSegment(), s.methodName, s.settings.urlSpaceVersion))
        p.u.RemoveSegment(p.u.SegmentCount() - 1);
    s.closeDelay = 1200;
    return true;
}

bool RemoveKeyword(CICHTTP&, const KeywordPath& p, int32_t*) {
    p.u.RemoveSegment(p.count - 1);
    return true;
}

bool DropKeyword(CICHTTP& s, const KeywordPath&, int32_t*) {
    DropLastSegment(s);
    return true;
}

using W = Where;
using F = Form;
using G = Login;

// The keywords in the order they are tried: the first that matches names the operation.
const KeywordRow kKeywords[] = {
    {opGet, W::kLast, "__Send", F::kOrBare, opSend, G::kYes, SendOnce},
    {opGet, W::kLast, "__Reply", F::kOrBare, opReply, G::kYes, nullptr},
    {opGet, W::kLast, "__Forward", F::kOrBare, opForward, G::kYes, nullptr},
    {opGet, W::kLast, "__FormNew", F::kOrBare, opFormNew, G::kYes, nullptr},
    {opGet, W::kLast, "__FormSave", F::kOrBare, opGet, G::kNo, BackToItem},
    {opGet, W::kLast, "__FormPost", F::kOrBare, opGet, G::kNo, BackToItem},
    {opGet, W::kLast, "__MemForm", F::kOrBare, opMemoForm, G::kYes, MemoFormOfGet},
    {opGet, W::kFirst, "__UserList", F::kExact, opListUsers, G::kYes, nullptr},
    {opGet, W::kLast, "__BuddyList", F::kExact, opBuddies, G::kYes, nullptr},
    {opGet, W::kFirst, "__Directory", F::kOrBare, opDirectory, G::kDirectory0, nullptr},
    {opGet, W::kLast, "__Lookup", F::kOrBare, opDirectory, G::kDirectory0, nullptr},
    {opGet, W::kLast, "__WhosOnline", F::kExact, opWhosOnline, G::kDirectory1, nullptr},
    {opGet, W::kLast, "Who'sOnline", F::kLegacy, opWhosOnline, G::kDirectory1, nullptr},
    {opGet, W::kLast, "WhosOnline", F::kLegacy, opWhosOnline, G::kDirectory1, nullptr},
    {opGet, W::kLast, "__ListSubscribers", F::kExact, opSubscribers, G::kYes, nullptr},
    {opGet, W::kLast, "__Chat", F::kExact, opChat, G::kYes, nullptr},
    {opGet, W::kLast, "__Invite", F::kExact, opChatInvite, G::kYes, nullptr},
    {opGet, W::kLast, "__Logout", F::kExact, opLogout, G::kYes, nullptr},
    {opGet, W::kLast, "Logout", F::kLegacyLoginPath, opLogout, G::kYes, nullptr},
    {opGet, W::kFirst, "__GetVKey", F::kExact, opGetVKey, G::kYes, nullptr},
    {opGet, W::kFirst, "__GetTicket", F::kExact, opGetTicket, G::kYes, nullptr},
    {opGet, W::kLast, "__ACL", F::kExact, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "__Preferences", F::kExact, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "__UIF", F::kExact, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "__ExtMailboxes", F::kExact, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "EditResume", F::kLegacy, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "Preferences", F::kLegacy, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "ExtMailbox", F::kLegacy, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "User-Info", F::kLegacy, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "UIF", F::kLegacy, opForm, G::kYes, nullptr},
    {opGet, W::kLast, "Permissions", F::kLegacy, opForm, G::kYes, nullptr},
    {opGet, W::kLastEnd, "__WebPubURL", F::kExact, opWebPubLink, G::kNo, nullptr},
    {opGet, W::kLast, "__Touch", F::kExact, opTouch, G::kYes, TouchItem},
    {opGet, W::kLast, "__FormEdit", F::kOrBare, opForm, G::kYes, RemoveKeyword},
    {opGet, W::kFirst, "__HTTPClient", F::kExact, opHTTPClient, G::kNo, nullptr},
    {opGet, W::kLast, "__Search", F::kOrBare, opContainerSearch, G::kNo, DropKeyword},
    {opGet, W::kFirst, "__OAuth", F::kExact, opOAuth, G::kNo, nullptr},
    // A POST's keywords count in both forms, whatever the URL space's version; they need no login
    // of their own but for a saved form.
    {opPost, W::kLast, "__Send", F::kOrBare, opSend, G::kNo, nullptr},
    {opPost, W::kLast, "__Reply", F::kOrBare, opReply, G::kNo, nullptr},
    {opPost, W::kLast, "__FormNew", F::kOrBare, opFormNew, G::kNo, nullptr},
    {opPost, W::kLast, "__FormSave", F::kOrBare, opFormSave, G::kYes, FormSaveOfPost},
    {opPost, W::kLast, "__FormPost", F::kOrBare, opFormPost, G::kNo, nullptr},
    {opPost, W::kLast, "__Forward", F::kOrBare, opForward, G::kNo, nullptr},
    {opPost, W::kLast, "__FileOp", F::kOrBare, opFileOp, G::kNo, nullptr},
    {opPost, W::kLast, "__Attach", F::kOrBare, opAttach, G::kNo, nullptr},
    {opPost, W::kLast, "__Search", F::kOrBare, opContainerSearch, G::kNo, DropKeyword},
    {opPost, W::kFirst, "__HTTPClient", F::kExact, opHTTPClient, G::kNo, nullptr},
    {opPost, W::kOnlySegment, "Login", F::kExact, opLogin, G::kNo, nullptr},
    {opPost, W::kSegment0, "__OAuth", F::kExact, opOAuth, G::kNo, nullptr},
};

bool Matches(const KeywordRow& k, const KeywordPath& p) {
    const char* segment = nullptr;
    switch (k.where) {
        case W::kLast: segment = p.last; break;
        case W::kFirst: segment = p.first; break;
        case W::kSegment0: segment = p.u.Segment(0); break;
        case W::kOnlySegment: segment = p.count == 1 ? p.u.Segment(0) : nullptr; break;
        case W::kLastEnd: {
            size_t n = p.last ? strlen(p.last) : 0, k1 = strlen(k.name);
            return n >= k1 && strcasestr(p.last, k.name) == p.last + n - k1;
        }
    }
    switch (k.form) {
        case F::kExact: return Is(segment, k.name);
        case F::kOrBare: return IsKeyword(segment, k.name, p.legacy);
        case F::kLegacy: return p.legacy && Is(segment, k.name);
        case F::kLegacyLoginPath: return p.legacy && p.u.LoginPath() && Is(segment, k.name);
    }
    return false;
}

}  // namespace

void CICHTTP::DecodeRequestType(int32_t* loginRequired) {
    *loginRequired = 0;
    if (logLevel >= 7) HTTPLog(7, "Decode request type");
    if (!pURLParser) return;
    if (curOp == opGet || curOp == opPost) {
        CURLParser& u = *pURLParser;
        int32_t count = u.SegmentCount();
        KeywordPath p{u,
                      count,
                      count ? u.LastSegment() : nullptr,
                      u.Segment(u.LoginPath() ? 1 : 0),
                      count >= 2 ? u.Segment(count - 2) : nullptr,
                      curOp == opPost || settings.urlSpaceVersion == 1};
        int32_t method = curOp;
        for (const KeywordRow& k : kKeywords) {
            if (k.method != method || !Matches(k, p)) continue;
            curOp = k.op;
            int32_t login = 0;
            if (k.login == G::kYes) login = 1;
            else if (k.login == G::kDirectory0) login = directoryLogin <= 0;
            else if (k.login == G::kDirectory1) login = directoryLogin <= 1;
            if (k.also && !k.also(*this, p, &login)) return;
            *loginRequired = login;
            return;
        }
        return;
    }
    if (HTTPOpFlags(curOp) & kOpNeedsLogin) *loginRequired = 1;
}
