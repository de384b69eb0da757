// The special-path open: the path's first element (a user, a typed folder, the web folder, a
// connection object, the help, a home page), the user element after it, the base object they
// name, then the walk over the rest (special_walk.cpp) and the session state left behind.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/object_cache.h"
#include "special_path_state.h"
#include "zp/zp_log.h"

namespace {

// Resolves a path that may begin with a keyword, by running fixed stages over one shared
// PathOpenState: split into elements, FirstElement, UserElement, BaseObject, then the walk. A
// handler either opens its object at once and sets baseOpened, or only records what was named
// (userName, cid, typedFolder, objID, elementKind) for BaseObject to open. Handlers move cursor
// and rest past the elements they consume, so the order of the stages matters. A non-zero status
// makes the later stages do nothing, and it becomes the return value. At the end the notify value,
// close time and notify id go back to the caller.
constexpr int32_t kObjIDKeepSeconds = 3600;
constexpr int32_t kTypedFolderIM = 72;
constexpr int32_t kSystemMonitorObjID = 8;

// Being void, it lets a handler log, set the status and leave in one statement, "return
// Refuse(...)". The non-zero status then stops UserElement, BaseObject and the walk.
void Refuse(PathOpenState& st, ZPErr status, const char* line) {
    HTTPLog(4, "%s", line);
    st.status = status;
}

// A user element's login area: 3 with a named user, else the given value.
void SetLogin(CICHTTP& s, int32_t value) {
    // The value changes only when it is already non-zero, so a session with isUserLogin 0 stays at
    // 0 whatever path it opens.
    if (s.isUserLogin) s.isUserLogin = value;
}

// A path of one element.
std::vector<uint8_t> SinglePath(const std::string& text) {
    // The three extra bytes are the length byte, the element's null and the closing zero. "~bob"
    // fills 4+3 = 7 bytes, and resize() then trims the buffer to what MakeServerPath wrote.
    std::vector<uint8_t> out(text.size() + 3);
    out.resize(MakeServerPath({text}, 0, 1, out.data(), out.size()));
    return out;
}

// Leading decimal digits; 0 without any.
uint32_t Decimal(const char* p) { return uint32_t(strtoul(p, nullptr, 10)); }

// S2.1 to S2.4: a first element whose next element names a user or a conference: by "CID<n>"
// or its name, by a plain number or its name, or by its name alone.
enum class UserWord { kCIDOrName, kNumberOrName, kName };
// Parameters for NamedUser, so that four keywords share one parser. The word field decides how the
// next element is read, and kind later selects the branch in BaseObject.
struct UserForm {
    ElementKind kind;  // kNone: a user (S2.1)
    UserWord word;
    int32_t login;  // the login area it sets; 0 none
    const char* missing;
};
const UserForm kOpenUser = {ElementKind::kNone, UserWord::kCIDOrName, 0,
                            "OpenPathSpecial: __Open-User missing user name or clientid (1081)"};
const UserForm kOpenUserInfo = {ElementKind::kUserInfo, UserWord::kNumberOrName, 4,
                                "OpenPathSpecial: __Open-UIF missing user name or clientid (1081)"};
const UserForm kOpenUserDesktop = {ElementKind::kUserDesktop, UserWord::kName, 4,
                                   "OpenPathSpecial: __Open-UID missing userid (1081)"};
const UserForm kOpenConference = {ElementKind::kConference, UserWord::kCIDOrName, 0,
                                  "OpenPathSpecial: __Open-Conf missing conference (1081)"};

// Only records the user or conference; nothing is opened until BaseObject, because a user element
// may still follow and change what is opened.
void NamedUser(PathOpenState& st, const UserForm& f) {
    const std::string* next = st.Next();
    if (!next) return Refuse(st, kPathErrNotFound, f.missing);
    // "CID1234" gives cid 1234, while "CIDER" has no digits after the prefix and gives 0, which
    // the test further down takes as a plain name.
    if (f.word == UserWord::kCIDOrName && strncmp(next->c_str(), "CID", 3) == 0) st.cid = Decimal(next->c_str() + 3);
    else if (f.word == UserWord::kNumberOrName) st.cid = Decimal(next->c_str());
    // An anonymous session may not name its own public account.
    if (f.kind == ElementKind::kNone && st.cid && !st.s.isUserLogin && int32_t(st.cid) == st.core.UserCID(st.s))
        return Refuse(st, kPathErrNotFound,
                      "OpenPathSpecial: Rejected unauthenticated __Open-User of internet account (1081)");
    // A cid of 0 stands for "no number", so the whole element is kept as the name. Either the cid
    // or the name is set here, not both, and BaseObject chooses its call by that.
    if (!st.cid) {
        st.userName = *next;
        st.hasUserName = true;
    }
    st.elementKind = f.kind;
    if (f.login) SetLogin(st.s, f.login);
    // Steps over two elements, the keyword and the user after it, so UserElement looks at the one
    // behind them.
    st.cursor = st.rest = st.cursor + 2;
}

struct TypedFolderRow {
    const char* name;
    const char* legacy;
    int32_t subtype;
};
// The last number is the subtype handed to OpenTypedFolder. Words found here skip the
// administrator check, which runs only for numbers; each subtype listed passes
// IsNonAdminTypedFolder, so a row with a restricted subtype would need a check of its own.
const TypedFolderRow kTypedFolders[] = {
    {"MAILBOX", nullptr, 1},           {"CONTACTS", "ADDRESSBOOK", 7},  {"CALENDAR", nullptr, 21},
    {"BOOKMARKS", nullptr, 16},        {"VOICEGREETINGS", nullptr, 20}, {"HOMEPAGE", nullptr, 15},
    {"MEMOS", nullptr, 26},            {"RESOURCEREGISTRY", nullptr, 14}, {"SHAREDDOCUMENTS", nullptr, 33},
    {"MYDOCUMENTS", nullptr, 32},      {"USERAPPLICATIONS", nullptr, 69}, {"WORKFLOWS", nullptr, 70},
    {"MYIMFOLDERS", nullptr, 72},
};

// S2.5: one of the user's typed folders, by its word or its number.
void FirstTypedFolder(PathOpenState& st) {
    const std::string* next = st.Next();
    if (!next) return Refuse(st, kPathErrNotFound, "OpenPathSpecial: __Open-Item missing folder type (1081)");
    const std::string& e = *next;
    st.cursor = st.rest = st.cursor + 2;
    for (const TypedFolderRow& r : kTypedFolders)
        if (st.IsWord(e, r.name, r.legacy)) st.typedFolder = r.subtype;
    if (st.typedFolder == -1 && e == "THETHRUM") {
        // From version 11000 on the folder is recorded by subtype and left to BaseObject. For a
        // lower version, including the 0 that ServerVersion gives without a connection, it is
        // opened by name here and typedFolder stays -1, which keeps BaseObject from opening a
        // typed folder as well.
        if (st.core.ServerVersion(st.s) >= 11000) {
            st.typedFolder = 67;
        } else {
            std::vector<uint8_t> p = SinglePath("The Thrum");
            st.status = st.core.OpenPath(st.s, 1, p.data(), kOpenAttrDefault);
            st.baseOpened = true;
        }
    } else if (st.typedFolder == -1 && e == "SYSTEMPROFILE") {
        st.status = st.core.OpenSystemProfile(st.s);
        st.baseOpened = true;
    } else if (st.typedFolder == -1) {
        // A word not matched so far is read as a subtype number. Subtype 8, for example, is in the
        // restricted list, so it is refused with kPathErrAdminOnly unless the session is an
        // administrator; the refusal leaves typedFolder at -1.
        int32_t n = int32_t(strtol(e.c_str(), nullptr, 10));
        if (!IsNonAdminTypedFolder(n) && !st.core.IsAdministrator(st.s)) {
            HTTPLog(4, "OpenPathSpecial: Rejected non-admin attempt to __Open-Item typed folder %d (1029)", int(n));
            st.status = kPathErrAdminOnly;
            return;
        }
        st.typedFolder = n;
    }
    HTTPLog(7, "OpenPathSpecial: Found __Open-Item folder type %d", int(st.typedFolder));
}

// S2.7: the site's published web folder, unless a home page follows.
void FirstHomePage(PathOpenState& st, const std::string& user);
void FirstWebFolder(PathOpenState& st) {
    // Tested before the home page handover below, so in these two modes "__WWW" followed by a
    // "~name" element is refused as well.
    if (st.s.siteLoginMode == 3 || st.s.siteLoginMode == 5) {
        HTTPLog(4, "OpenPathSpecial: Rejected ___WWW due to site auth mode %d (1081)", int(st.s.siteLoginMode));
        st.status = kPathErrNotFound;
        return;
    }
    char text[300];
    // With curSubPath "docs" this gives "|/1:12|WWW|docs". The fixed part is 11 characters and the
    // sub path at most 255, so with the null it needs 267 of the 300 bytes.
    snprintf(text, sizeof text, "%c/%d:%d%cWWW%c%.255s", '|', 1, 12, '|', '|', st.s.curSubPath);
    st.cursor = st.rest = st.cursor + 1;
    // The cursor already stands on the "~name" element, and FirstHomePage moves it on by one more.
    // The web folder is then not opened at all.
    if (!st.AtEnd() && st.Cur()[0] == '~') {
        HTTPLog(7, "OpenPathSpecial: Ignored __WWW due to subsequent home page element");
        FirstHomePage(st, st.Cur().substr(1));
        return;
    }
    st.status = st.core.OpenPath(st.s, 2, reinterpret_cast<const uint8_t*>(text), kOpenAttrDefault);
    st.baseOpened = true;
    SetLogin(st.s, 2);
    HTTPLog(6, "OpenPathSpecial: Opened __WWW, ObjID=%d, rc=%d", int(st.core.CurrentObjID(st.s)), int(st.status));
}

// S2.8: "__OBJID_<n>[_<index>]", an object the connection has open (or an entry of it).
void FirstObject(PathOpenState& st) {
    // Skips the seven characters of "__OBJID" and one separator. "__OBJID_12_3" gives object 12
    // and index 3; "__OBJID_12" leaves the index at -1, meaning the object itself.
    const char* p = st.Cur().c_str() + 7;
    if (*p) p++;
    char* end = nullptr;
    long objID = strtol(p, &end, 10);
    long index = -1;
    // Without digits the object id becomes -1, which the range test below refuses.
    if (end == p) objID = -1;
    else if (*end && end[1]) index = strtol(end + 1, nullptr, 10);
    // Set in advance so that the range test can simply return; past the checks, each branch
    // overwrites it with the result of its own open.
    st.status = kPathErrNotFound;
    // Must be read before the cursor moves, since it asks whether anything follows the object
    // element itself.
    const bool last = !st.MoreAfter(st.cursor);
    st.cursor = st.rest = st.cursor + 1;
    // The ids are cast to 16 bits further down, so larger values must stop here: 65537 would
    // otherwise be cast to 1 after passing the test for object 1 as a different number.
    if (objID < INT16_MIN || objID > INT16_MAX || index < -1 || index > INT16_MAX || objID == -1) return;
    // Under object 1 the index is held to the same subtype rule as a number after "__OPEN-ITEM",
    // so both spellings need the same rights.
    if (objID == 1 && index != -1 && !IsNonAdminTypedFolder(int32_t(index)) && !st.core.IsAdministrator(st.s)) {
        HTTPLog(4, "OpenPathSpecial: Rejected non admin attempt to open __OBJID %d/%d (1029)", int(objID), int(index));
        st.status = kPathErrAdminOnly;
        return;
    }
    HTTPPathCore& c = st.core;
    // Without an index the object is first tried as an unsolicited one and, if that fails, opened
    // as entry -1 of itself. The close time is set to 3600 seconds in both cases.
    if (index == -1) {
        st.status = c.OpenUnsolicited(st.s, int16_t(objID));
        if (!st.status) {
            HTTPLog(6, "OpenPathSpecial: Opened unsolicited __OBJID %d", int(objID));
        } else {
            st.status = c.OpenEntry(st.s, int16_t(objID), -1, 0);
            HTTPLog(6, "OpenPathSpecial: Opened __OBJID %d/-1, rc=%d ", int(objID), int(st.status));
        }
        st.closeTime = kObjIDKeepSeconds;
    } else if (!(st.status = c.SetOpenObject(st.s, int16_t(objID))) && IsItemType(c.ObjectType(st.s))) {
        // Reached when the object could be made current and is an item: the index then counts its
        // attachments. If either test fails, the index is taken as an entry of the object instead,
        // and the status of SetOpenObject is overwritten.
        st.status = c.OpenAttachment(st.s, int32_t(index));
        HTTPLog(6, "OpenPathSpecial: Open __OBJID attachment (%d/%d), ObjID=%d, rc=%d", int(objID), int(index),
                int(c.CurrentObjID(st.s)), int(st.status));
    } else {
        // Three ways to open the entry. A peek at the last element passes the peek attributes on;
        // an element with more behind it, or a touch, reuses an open object and opens a new one
        // only on kPathErrNotOpen; otherwise a new open is made. A peek with more elements behind
        // it takes the second way.
        const bool peeking = (st.attrs & kOpenAttrPeek) != 0;
        if (peeking && last) {
            st.status = c.OpenEntry(st.s, int16_t(objID), int32_t(index), st.attrs);
        } else if (!last || st.touch) {
            st.status = c.OpenCachedEntry(st.s, int16_t(objID), int32_t(index));
            if (st.status == kPathErrNotOpen) {
                st.status = c.OpenEntry(st.s, int16_t(objID), int32_t(index), 0);
            } else {
                HTTPLog(4, "OpenPathSpecial: Open cached __OBJID %d/%d, ObjID=%d, rc=%d", int(objID), int(index),
                        st.status ? -1 : int(c.CurrentObjID(st.s)), int(st.status));
                st.focusPending = !st.touch;
            }
        } else {
            st.status = c.OpenEntry(st.s, int16_t(objID), int32_t(index), 0);
        }
        // Done only after a successful open, because CloseParent acts on the object above the one
        // just opened. The parent gets 3600 seconds here, not the -1 used for an instant-message
        // folder.
        if (!st.status) {
            c.CloseParent(st.s, kObjIDKeepSeconds);
            c.RaiseFillCount(st.s, int16_t(objID), 4);
        }
    }
    st.baseOpened = true;
    // With objID at -1 BaseObject finds no object left to open and does not open this one a second
    // time.
    st.objID = -1;
}

// S2.9: the help folder in the reader's language: the tags of "accept-language" whole and cut
// at their last '-' in turn, then the site's language, then the default one.
bool TryHelp(PathOpenState& st, const std::string& language) {
    // Language "de" gives "|/1:14|de|OnlineHelp|". The fixed part is 19 characters, so a tag of
    // 255, the most FirstHelp takes from the header, still fits with its null in 275 bytes.
    char text[300];
    snprintf(text, sizeof text, "%c/%d:%d%c%s%cOnlineHelp%c", '|', 1, 14, '|', language.c_str(), '|', '|');
    st.status = st.core.OpenPath(st.s, 2, reinterpret_cast<const uint8_t*>(text), kOpenAttrDefault);
    // Only kPathErrNotFound moves the search on to the next language. Any other error returns true
    // and ends it with that status, so true means "stop looking", not "opened".
    if (st.status == kPathErrNotFound) {
        HTTPLog(8, "OpenPathSpecial: Unable to open help for language \"%s\", rc=%d", LogEscapeText(language).c_str(),
                int(st.status));
        return false;
    }
    if (!st.status)
        HTTPLog(6, "OpenPathSpecial: Opened help folder for language \"%s\", ObjID=%d", LogEscapeText(language).c_str(),
                int(st.core.CurrentObjID(st.s)));
    return true;
}

void FirstHelp(PathOpenState& st) {
    // Clearing the value here means that OpenSpecialPath hands 0 back to the caller for a help
    // path.
    st.notify = 0;
    st.cursor = st.rest = st.cursor + 1;
    const HTTPHeaderPair* h = st.s.reqHeaders.Find("accept-language");
    std::string header = h && h->GetValue() ? h->GetValue() : "";
    if (header.size() > 255) header.resize(255);
    HTTPLog(7, "OpenPathSpecial: Found __Help request, accept-language=\"%s\"", LogEscapeText(header).c_str());
    bool done = false;
    // Tags are tried in header order; what follows a ';', such as a weight, is dropped and does
    // not change the order. "de-CH;q=0.5, en" tries "de-CH", then "de", then "en".
    for (size_t at = 0; !done && at < header.size();) {
        size_t comma = header.find(',', at);
        std::string tag = header.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? header.size() : comma + 1;
        tag = tag.substr(0, tag.find(';'));
        while (!tag.empty() && tag.front() == ' ') tag.erase(0, 1);
        while (!tag.empty() && tag.back() == ' ') tag.pop_back();
        while (!done && !tag.empty()) {
            done = TryHelp(st, tag);
            size_t dash = tag.rfind('-');
            if (dash == std::string::npos) break;
            tag.resize(dash);
        }
    }
    if (!done && st.s.curLanguage[0]) {
        HTTPLog(8, "OpenPathSpecial: Open help: trying site language \"%s\"", st.s.curLanguage);
        done = TryHelp(st, st.s.curLanguage);
    }
    if (!done) {
        HTTPLog(8, "OpenPathSpecial: Open help, trying default language \"%s\"", "EN");
        done = TryHelp(st, "EN");
    }
    // After the last miss the status is already kPathErrNotFound; this call adds the log line for
    // the whole search.
    if (!done) Refuse(st, kPathErrNotFound, "OpenPathSpecial: No accessible help folder found (1081)");
    SetLogin(st.s, 2);
    st.baseOpened = true;
}

// Opens "~[#cid;]name" as the home area of a user or a conference, as S2.10 and S4 do.
void OpenHomeArea(PathOpenState& st, uint32_t cid, const std::string& name, const char* what) {
    // For cid 42 and name "ann" the element is "~#42;ann", or "~ann" on a server below version
    // 10000. The cut to 253 keeps it within the 255 bytes that a length byte can express.
    std::string element = "~";
    if (cid && st.core.ServerVersion(st.s) >= 10000) element += "#" + std::to_string(cid) + ";";
    element += name;
    if (element.size() > 253) element.resize(253);
    std::vector<uint8_t> path = SinglePath(element);
    // Depends on the caller having moved the cursor past the user element first; otherwise that
    // element itself would count as "more".
    const bool more = !st.AtEnd();
    if (st.attrs & kOpenAttrPeek) {
        // A peek turns the notify attribute on when elements follow and off when this is the last
        // one, whatever notify holds. The branch below adds it only when elements follow and
        // notify is 1.
        uint16_t a = uint16_t(more ? st.attrs | kOpenAttrNotify : st.attrs & ~kOpenAttrNotify);
        st.status = st.core.OpenPath(st.s, 1, path.data(), a);
        HTTPLog(6, "OpenPathSpecial: Open %s (peeking) for \"%s\", ObjID=%d, rc=%d", what, LogEscapeText(name).c_str(),
                int(st.core.CurrentObjID(st.s)), int(st.status));
    } else {
        uint16_t mode = more && st.notify == 1 ? kOpenAttrNotify : 0;
        st.status = st.core.OpenPath(st.s, 1, path.data(), uint16_t(kOpenAttrDefault | mode));
        HTTPLog(6, "OpenPathSpecial: Open %s for \"%s\", ObjID=%d, rc=%d", what, LogEscapeText(name).c_str(),
                int(st.core.CurrentObjID(st.s)), int(st.status));
    }
    st.baseOpened = true;
    // Pending only when the home area is the end of the path; OpenSpecialPath returns the notify
    // value to its caller only in that case.
    st.notifyPending = !more;
}

// S2.10: a user's home page, the user after '~' or in the element after "__USER-HOME".
void FirstHomePage(PathOpenState& st, const std::string& user) {
    // ResolveUser is given the "<name>" form and strips the brackets itself when it needs the bare
    // text. A name of 255 bytes takes 258 of the 260 here.
    char address[260];
    snprintf(address, sizeof address, "<%s>", user.c_str());
    HTTPLog(7, "OpenPathSpecial: Found open home page url element for \"%s\"", LogEscapeText(address).c_str());
    st.cursor = st.rest = st.cursor + 1;
    // Publish mode 0 lets every session through, mode 2 only those with a non-zero isUserLogin,
    // and any other value refuses.
    if (st.s.sitePublishMode != 0 && (!st.s.isUserLogin || st.s.sitePublishMode != 2)) {
        HTTPLog(4, "OpenPathSpecial: Rejected open home page request due to web publishing mode %d (1081)",
                int(st.s.sitePublishMode));
        st.status = kPathErrNotFound;
        return;
    }
    std::string name;
    uint32_t cid = 0;
    if (!st.core.ResolveUser(st.s, address, &name, &cid)) st.status = kPathErrNotFound;
    else OpenHomeArea(st, cid, name, "home page");
    SetLogin(st.s, 3);
}

void FirstUserHome(PathOpenState& st) {
    const std::string* next = st.Next();
    if (!next) return Refuse(st, kPathErrNotFound, "OpenPathSpecial: User-Home path element missing user (1081)");
    // Moves onto the user element; FirstHomePage then moves past it. Without this step the user's
    // name would be left over and read as the next element.
    st.cursor++;
    FirstHomePage(st, *next);
}

// S2: the first element, compared in the order of the table; the first match wins.
void FirstElement(PathOpenState& st) {
    if (st.AtEnd()) return;
    // Bound before a handler moves the cursor, so the closing log line still shows the first
    // element.
    const std::string& e = st.Cur();
    // A prefix match is needed for "__OBJID", whose numbers sit in the same element. "__OPEN-CONF"
    // is matched this way too, so longer spellings of it are accepted.
    auto begins = [&](const char* word) { return strncmp(e.c_str(), word, strlen(word)) == 0; };
    if (st.IsWord(e, "__OPEN-USER", "OPEN-USER")) NamedUser(st, kOpenUser);
    else if (e == "__OPEN-UIF") NamedUser(st, kOpenUserInfo);
    else if (e == "__OPEN-UID") NamedUser(st, kOpenUserDesktop);
    else if (begins("__OPEN-CONF")) NamedUser(st, kOpenConference);
    else if (st.IsWord(e, "__OPEN-ITEM", "OPEN-ITEM")) FirstTypedFolder(st);
    else if (e == "__SYSTEMMONITOR") {
        // Only noted here; BaseObject opens it, reusing an open one when more elements follow.
        st.objID = kSystemMonitorObjID;
        st.cursor = st.rest = st.cursor + 1;
    } else if (e == "__WWW") FirstWebFolder(st);
    else if (begins("__OBJID")) FirstObject(st);
    else if (e == "__HELP") FirstHelp(st);
    else if (st.IsWord(e, "__USER-HOME", "USER-HOME")) FirstUserHome(st);
    else if (e[0] == '~') FirstHomePage(st, e.substr(1));
    else return;
    // Reached only when a keyword matched. Any other first element has returned above with the
    // cursor unmoved, so UserElement and the walk still see it.
    HTTPLog(7, "OpenPathSpecial: Found first element \"%s\", rc=%d", LogEscapeText(e).c_str(), int(st.status));
}

// S3: a user element after the first one.
struct UserElementRow {
    const char* word;
    const char* legacy1;
    const char* legacy2;
    int32_t option;
    bool needsUser;
};
// The number is the option passed to the resume opens; BaseObject opens forms of its own for 2 and
// 5 when no user name was given. Rows marked true count only after a user was named: a bare
// "__CALENDAR" is not consumed here and stays for the walk.
const UserElementRow kUserElements[] = {
    {"__RESUME", "RESUME", "EDITRESUME", 3, false},     {"__PREFERENCES", "PREFERENCES", nullptr, 2, false},
    {"__EXTMAILBOXES", "EXTMAILBOX", nullptr, 5, false}, {"__WEBPUBURL", nullptr, nullptr, 11, false},
    {"__SESSDETAIL", nullptr, nullptr, 11, false},      {"__DEFAULT", "DEFAULT", nullptr, 0, true},
    {"__UIF", "UIF", "USER-INFO", 4, true},              {"__CALENDAR", "CALENDAR", nullptr, 9, true},
    {"__VOICEGREETING", "VOICEGREETING", nullptr, 10, true}, {"__CALL", "CALL", nullptr, 8, true},
    {"__HOMEPAGE", "HOMEPAGE", nullptr, 1, true},        {"__SHAREDDOCUMENTS", "SHAREDDOCUMENTS", nullptr, 12, true},
    {"__CONTACT", nullptr, nullptr, 13, true},           {"__ADDCONTACT", nullptr, nullptr, 14, true},
};

void UserElement(PathOpenState& st) {
    if (st.status || st.AtEnd()) return;
    const std::string& e = st.Cur();
    const bool named = st.hasUserName || st.cid;
    for (const UserElementRow& r : kUserElements) {
        if (r.needsUser && !named) continue;
        if (!(st.IsWord(e, r.word, r.legacy1) || (r.legacy2 && st.Legacy() && e == r.legacy2))) continue;
        st.resumeOption = r.option;
        st.cursor = st.rest = st.cursor + 1;
        HTTPLog(7, "OpenPathSpecial: Found open resume element %d", int(r.option));
        // Option 4 sets area 4; other options set 3 for a named user and 1 without one, so
        // "__RESUME" alone gives 1.
        SetLogin(st.s, r.option == 4 ? 4 : named ? 3 : 1);
        return;
    }
}

// S4 for a typed folder: reused when more elements follow (or on touch), then an instant-message
// conversation folder named by its participants' client ids.
void OpenTypedFolderBase(PathOpenState& st) {
    HTTPPathCore& c = st.core;
    if (st.AtEnd() && !st.touch) {
        st.status = c.OpenTypedFolder(st.s, st.typedFolder, false);
        HTTPLog(6, "OpenPathSpecial: Opened typed folder %d, ObjID=%d, rc=%d", int(st.typedFolder),
                int(c.CurrentObjID(st.s)), int(st.status));
    } else {
        // Asks for a folder that is already open and opens a new one only on kPathErrNotOpen.
        // HTTPPathCore gives that answer to every cached request, so with it the second call does
        // the opening. Another error is kept and not retried.
        st.status = c.OpenTypedFolder(st.s, st.typedFolder, true);
        if (st.status == kPathErrNotOpen) {
            st.status = c.OpenTypedFolder(st.s, st.typedFolder, false);
            HTTPLog(6, "OpenPathSpecial: Opened new typed folder %d, ObjID=%d, rc=%d", int(st.typedFolder),
                    int(c.CurrentObjID(st.s)), int(st.status));
        } else {
            HTTPLog(4, "OpenPathSpecial: Opened cached typed folder %d, ObjID=%d, rc=%d", int(st.typedFolder),
                    st.status ? -1 : int(c.CurrentObjID(st.s)), int(st.status));
            st.focusPending = !st.touch;
        }
    }
    // Goes on only for subtype 72, once it is open, and when the next element starts with the
    // eight characters "__MGXIM_".
    if (st.typedFolder != kTypedFolderIM || st.status || st.AtEnd() || st.Cur().compare(0, 8, "__MGXIM_") != 0) return;
    std::vector<uint32_t> ids;
    const std::string& e = st.Cur();
    // Starts behind the prefix and splits at ',', '|' or '_': "__MGXIM_12,34_56" gives 12, 34 and
    // 56. At most 511 ids are taken; the rest of the element is ignored.
    for (size_t at = 8; at < e.size() && ids.size() < 511;) {
        size_t end = e.find_first_of(",|_", at);
        if (end == std::string::npos) end = e.size();
        ids.push_back(Decimal(e.substr(at, end - at).c_str()));
        at = end + 1;
    }
    st.cursor = st.rest = st.cursor + 1;
    st.status = c.OpenIMFolder(st.s, ids);
    HTTPLog(6, "OpenPathSpecial: Opened MGX IM folder, ObjID=%d, rc=%d", int(c.CurrentObjID(st.s)), int(st.status));
    // The typed folder was only a step on the way. If the conversation failed to open, the folder
    // is still current and is closed itself; if it opened, the folder is now its parent and is let
    // go as such.
    if (st.status) c.CloseObject(st.s, -1);
    else c.CloseParent(st.s, -1);
}

// S4: the base object the first and the user element name.
void BaseObject(PathOpenState& st) {
    if (st.status) return;
    HTTPPathCore& c = st.core;
    CICHTTP& s = st.s;
    const char* name = st.hasUserName ? st.userName.c_str() : "";
    // The order of these tests matters. The desktop, user info and conference kinds also carry a
    // name or a cid, which would satisfy the resume test, so they must come before it.
    if (!st.hasUserName && st.resumeOption == 2) {
        st.status = c.OpenEntry(s, 6, -1, 0);
        HTTPLog(6, "OpenPathSpecial: Opened user preferences form, ObjID=%d, rc=%d", int(c.CurrentObjID(s)), int(st.status));
    } else if (!st.hasUserName && st.resumeOption == 5) {
        st.status = c.OpenEntry(s, -8, -1, 0);
        HTTPLog(6, "OpenPathSpecial: Opened external mailboxes form, ObjID=%d, rc=%d", int(c.CurrentObjID(s)),
                int(st.status));
    } else if (st.elementKind == ElementKind::kUserDesktop) {
        if (!st.hasUserName || st.userName.empty())
            return Refuse(st, kPathErrNotFound, "OpenPathSpecial: Open user desktop path element missing user (1081)");
        st.status = c.OpenUserDesktop(s, name);
        HTTPLog(6, "OpenPathSpecial: Opened user desktop for user \"%s\", ObjID=%d, rc=%d", LogEscapeText(name).c_str(),
                int(c.CurrentObjID(s)), int(st.status));
    } else if (st.elementKind == ElementKind::kUserInfo) {
        // The name is null when the user was given by number, so the cid alone identifies the
        // user.
        st.status = c.OpenUserInfo(s, st.cid, st.hasUserName ? name : nullptr);
        HTTPLog(6, "OpenPathSpecial: Opened user info for user (%d/\"%s\"), ObjID=%d, rc=%d", int(st.cid),
                LogEscapeText(name).c_str(), int(c.CurrentObjID(s)), int(st.status));
    } else if (st.elementKind == ElementKind::kConference) {
        OpenHomeArea(st, st.cid, st.userName, "directory conference");
        return;
    } else if (st.hasUserName || st.cid || st.resumeOption != 6) {
        // A name wins over a cid. With neither, as for a bare "__RESUME", the call by name gets
        // null. Option 6 means that no user element was found; together with no user it leads on
        // to the typed folder and object branches.
        if (st.hasUserName || !st.cid) st.status = c.OpenResumeByName(s, st.hasUserName ? name : nullptr, st.resumeOption);
        else st.status = c.OpenResumeByCID(s, st.cid, st.resumeOption);
        HTTPLog(6, "OpenPathSpecial: Opened resume Name=\"%s\" CID=%d, option=%d, ObjID=%d, rc=%d",
                LogEscapeText(name).c_str(), int(st.cid), int(st.resumeOption), int(c.CurrentObjID(s)), int(st.status));
    } else if (st.typedFolder != -1) {
        OpenTypedFolderBase(st);
    } else if (st.objID != -1) {
        // For the system monitor, object 8, HTTPPathCore answers a cached open with
        // kPathErrNotOpen, as it does for ids below 10, and the plain open follows.
        if (!st.AtEnd() || st.touch) {
            st.status = c.OpenCachedEntry(s, int16_t(st.objID), -1);
            if (st.status == kPathErrNotOpen) {
                st.status = c.OpenEntry(s, int16_t(st.objID), -1, 0);
            } else {
                HTTPLog(4, "OpenPathSpecial: Opened cached object ObjID=%d, Index=%d", int(st.objID), -1);
                st.focusPending = !st.touch;
            }
        } else {
            st.status = c.OpenEntry(s, int16_t(st.objID), -1, 0);
        }
        st.objID = -1;
    } else {
        // Nothing was named, so baseOpened is left alone and the walk starts without a base from
        // this stage.
        return;
    }
    st.baseOpened = true;
}

}  // namespace

bool PathOpenState::Legacy() const { return s.settings.urlSpaceVersion == 1; }

// Compares whole words and is case-sensitive. The older spelling counts only in URL space version
// 1, and a null one never matches.
bool PathOpenState::IsWord(const std::string& e, const char* word, const char* legacyWord) const {
    return e == word || (legacyWord && Legacy() && e == legacyWord);
}

// Sizes the buffer exactly: one closing zero plus length byte, text and null for each element.
// "ab" and "cde" need 1+4+5 = 10 bytes. An end beyond the last element is cut to it.
std::vector<uint8_t> PathOpenState::PathOf(size_t first, size_t end) const {
    size_t need = 1;
    for (size_t i = first; i < end && i < elements.size(); i++) need += std::min<size_t>(elements[i].size(), 255) + 2;
    std::vector<uint8_t> out(need);
    MakeServerPath(elements, first, end, out.data(), out.size());
    return out;
}

// Lists the restricted subtypes only; any other number returns true, so a new restricted subtype
// has to be added here to be refused by the callers.
bool IsNonAdminTypedFolder(int32_t subtype) {
    switch (subtype) {
        case 3: case 4: case 8: case 12: case 13: case 18: case 27: case 30: case 31: return false;
        default: return true;
    }
}

// Writes each element as a length byte, its text and a null, with a zero length to close the path:
// {"ab"} becomes 2 'a' 'b' 0 0 and returns 5. It returns 0 only for a null or zero-sized buffer.
size_t MakeServerPath(const std::vector<std::string>& elements, size_t first, size_t end, uint8_t* out, size_t size) {
    if (!out || size == 0) return 0;
    size_t at = 0;
    for (size_t i = first; i < end && i < elements.size(); i++) {
        const std::string& e = elements[i];
        size_t n = std::min<size_t>(e.size(), 255);
        // The 3 counts the length byte, the null and the closing zero, so there is always room to
        // end the path. An element that does not fit is dropped along with those after it; an
        // empty one ends the path, since its length of 0 would read as the end.
        if (n == 0 || at + n + 3 > size) break;
        out[at] = uint8_t(n);
        memcpy(out + at + 1, e.data(), n);
        out[at + 1 + n] = 0;
        at += n + 2;
    }
    out[at] = 0;
    return at + 1;
}

std::vector<std::string> ServerPathElements(const uint8_t* path, size_t size) {
    std::vector<std::string> out;
    if (!path) return out;
    for (size_t at = 0; at < size && path[at];) {
        size_t n = path[at];
        // A length that runs past the buffer ends the read and keeps the elements before it.
        // OpenRelPath passes SIZE_MAX, where only the closing zero stops the loop.
        if (at + 1 + n > size) break;
        out.emplace_back(reinterpret_cast<const char*>(path + at + 1), n);
        at += n + 2;
    }
    return out;
}

std::vector<std::string> ExternalPathElements(const char* text) {
    std::vector<std::string> out;
    if (!text) return out;
    // One leading '|' is optional: "|a|b" and "a|b" both give "a" and "b".
    const char* p = *text == '|' ? text + 1 : text;
    size_t total = 0;
    while (*p) {
        const char* bar = strchr(p, '|');
        size_t n = bar ? size_t(bar - p) : strlen(p);
        // An empty piece between two '|' ends the path, as a length byte of 0 does.
        if (n == 0) break;
        std::string e(p, std::min<size_t>(n, 255));
        // Counts the size the element would have in server form, so the whole path stays within
        // 2048 bytes with its closing zero. The element that goes over is dropped with the rest.
        total += e.size() + 2;
        if (total + 1 > 2048) break;
        out.push_back(std::move(e));
        if (!bar) break;
        p = bar + 1;
    }
    return out;
}

ZPErr OpenSpecialPath(CICHTTP& s, uint32_t pathType, const uint8_t* path, size_t size, int32_t* notify,
                      bool resolveNames, HTTPPathCore& core, HTTPSpecialPathResult* result) {
    PathOpenState st(s, core);
    st.resolveNames = resolveNames;
    // A null pointer or disabled caching counts as 0; the caller's variable is still written at
    // the end if there is one.
    st.notify = notify && !HTTPCachingDisabled() ? *notify : 0;
    st.attrs = (s.peekFlag & 1) ? kOpenAttrPeek : 0;
    if (s.pURLArgs)
        if (URLArg* a = s.pURLArgs->Find("Touch")) st.touch = a->value && atoi(a->value) != 0;
    // Type 2 is '|' text that ends at its null, and size is not used for it. Other types are read
    // as length-prefixed elements bounded by size.
    if (pathType == 2) {
        const char* text = reinterpret_cast<const char*>(path);
        HTTPLog(5, "OpenPathSpecial: External path \"%s\"", LogEscapeText(text ? text : "").c_str());
        st.elements = ExternalPathElements(text);
    } else {
        HTTPLog(5, "OpenPathSpecial: PathType=%d", int(pathType));
        st.elements = ServerPathElements(path, size);
    }
    FirstElement(st);
    UserElement(st);
    BaseObject(st);
    if (!st.status) WalkSpecialPath(st);
    // S6: the session state left behind.
    if (!st.status) {
        // A close time still at -1 was not chosen by any step; a file then gets 0, while the 3600
        // set for an "__OBJID" path is kept.
        if (st.closeTime == -1 && IsFileType(core.ObjectType(s))) st.closeTime = 0;
    }
    // The caller gets its notify value back only after a successful open that left it pending; in
    // other cases, failure included, the variable becomes 0.
    int32_t kept = st.status == 0 && st.notifyPending ? st.notify : 0;
    if (notify) *notify = kept;
    // The core server's "no such object", and the session's "nothing open by that id" that an open
    // of an object the path did not reach answers, both say the path names nothing.
    if (st.status == kPathErrNoObject || st.status == kPathErrNotOpen) st.status = kPathErrNotFound;
    if (st.status)
        HTTPLog(5, "OpenPathSpecial: Open failed, reason %d", int(st.status));
    else
        HTTPLog(5, "OpenPathSpecial: Open succeeded, ObjID=%d, CloseTime=%d, Notify=%d", int(core.CurrentObjID(s)),
                int(st.closeTime), int(kept));
    // Filled in on failure too, so the caller has to look at the returned status before using
    // these values.
    if (result) {
        result->closeTime = st.closeTime;
        result->notifyID = st.notifyID;
    }
    return st.status;
}
