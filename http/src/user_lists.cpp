// The people listings of the web interface: the administrator's user list ("__UserList", its form
// and its search "__UserList/__Lookup"), the subscribers of a conference ("__ListSubscribers"),
// the buddy list ("__BuddyList"), who is online ("/Login/__WhosOnline") or present in an item
// ("<item>/__WhosOnline"), chat invitations ("<chat>/__Invite?Srch=<name>"), a new chat
// ("__Chat", "__Chat?Invite=<name>") and the memo form ("__MemForm?FormID=<id>"). Each start
// opens or requests its list and leaves the walk of its entries to the state machine and the
// people page writer.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/ml_item.h"
#include "http/get_request.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/people_ops.h"
#include "people_page.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "data/object_types.h"

namespace {

// The longest keys the client stack sends whole: a user list's, and who is online's or an
// invitation's.
constexpr size_t kUserListKeyMax = 41;
// Buffers for these keys are declared one byte larger than the limit, so that the terminating zero
// fits: 200 gives a 201-byte buffer.
constexpr size_t kWhoKeyMax = 200;

// The spelling without underscores counts as the keyword only in URL space version 1; in other
// versions a last segment "Lookup" is not a search.
bool IsLookup(CICHTTP& s) {
    const char* last = s.pURLParser ? s.pURLParser->LastSegment() : nullptr;
    return people::Is(last, "__Lookup") || (s.settings.urlSpaceVersion == 1 && people::Is(last, "Lookup"));
}

// Opens the item the path names without its keyword segment; 0 or the open's error.
ZPErr OpenParent(CICHTTP& s) {
    uint8_t path[1024];
    s.MakeSpecialURL(path, sizeof path, s.pURLParser.get(), 0, -2);
    // Both steps have to succeed before a caller may use the current object: the wait runs only
    // after an open that returned 0, and its error becomes the result.
    ZPErr r = s.CoreOpenPath(path);
    if (r == 0) r = s.CoreWaitForObject();
    return r;
}

// The search key of the request's argument, in the server's code page (when "Charset" names
// another); false when it does not fit the key's buffer (answered 400).
bool SearchKey(CICHTTP& s, const char* value, char* key, size_t size) {
    // The key is emptied first, so a request without the argument gives true with an empty key,
    // which WhosOnlineOp turns into a null name.
    key[0] = 0;
    if (!value) return true;
    // Without "Charset" the code page passed is 0, unlike the user list search, which then assumes
    // UTF-8.
    const char* cs = people::Arg(s, "Charset");
    if (people::ToServerCodePage(s, value, cs ? CharsetNameToCP(cs) : 0, key, size)) return true;
    HTTPLog(2, "Search key \"%s\" is too long", LogEscapeText(value, 80).c_str());
    // The request is answered here, so a caller that gets false only has to return; a second Fail
    // would answer it twice.
    people::Fail(s, 400, kMsgListingFailed, 7002);
    return false;
}

// Serves both the form and the search. The form is answered completely in the first step, while a
// search changes curOp to opUserListSearch, the code under which gUserListPage is registered, and
// leaves the entries to the walk.
class UserListOp : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        // IsLookup and the form or search decision depend on the last path segment, so a parser is
        // made from the current path when the request has none yet.
        if (!s.pURLParser) s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
        // Login is tested before the administrator right, so an anonymous request gets 401 and a
        // logged-in user without the right gets 403. Both tests come before a list is opened or an
        // argument is read.
        if (!s.isUserLogin) {
            HTTPLog(2, "Need authentication to list users");
            people::Fail(s, 401, kMsgLoginRequired, 1010);
            return;
        }
        if (!s.CoreIsAdministrator()) {
            HTTPLog(2, "Only admins can list users");
            people::Fail(s, 403, kMsgForbidden, 1029);
            return;
        }
        if (!IsLookup(s)) {
            Form(s);
            return;
        }
        // -1 stands for a request that names no list. A given number is narrowed to 16 bits.
        int16_t objID = -1;
        if (const char* v = people::Arg(s, "ObjID")) objID = int16_t(people::Number(v));
        uint16_t filter = HTTPUserListFilter(s);
        // The same default that HTTPUserListType returns for an empty or unknown word, so a
        // missing "Type" and an unrecognised one search alike.
        int16_t type = 1;
        if (const char* v = people::Arg(s, "Type")) type = HTTPUserListType(v);
        // The key as the user list takes it: a longer one would be cut by the client stack and
        // search for another name, so it is refused.
        char key[kUserListKeyMax + 1];
        const char* srch = people::Arg(s, "srch");
        const char* cs = people::Arg(s, "Charset");
        key[0] = 0;
        // A missing or empty "srch" skips the conversion and leaves the key empty, which the
        // refresh below receives as a null name. The buffer of 42 bytes takes a converted key of
        // up to 41.
        if (srch && *srch &&
            !people::ToServerCodePage(s, srch, cs ? CharsetNameToCP(cs) : kCPUTF8, key, sizeof key)) {
            HTTPLog(2, "List Users failed: the key \"%s\" is too long", LogEscapeText(srch, 80).c_str());
            people::Fail(s, 400, kMsgListingFailed, 7002);
            return;
        }
        ZPErr r = s.CoreRefreshUserList(objID, filter, type, key[0] ? key : nullptr);
        if (r) {
            HTTPLog(2, "List Users failed, reason = %d", int(r));
            people::Fail(s, 500, kMsgListingFailed, r);
            return;
        }
        // The listing's walk.
        const int32_t ids[] = {-500, -501};
        // The count 2 has to match the number of ids in the array above.
        if (!people::LoadTemplates(s, ids, 2, 2, "Users")) {
            people::Fail(s, 500, kMsgOperationFailed, 1081);
            return;
        }
        // Only the unset value -1 is replaced; a delay chosen earlier for this connection stays.
        if (s.closeDelay == -1) s.closeDelay = 1200;
        // From here the request belongs to the search page. The switch comes last, so each failure
        // above is still reported under the operation the request came in with.
        s.curOp = opUserListSearch;
        s.curStep = 1;
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        people::WalkEvent(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override { HTTPEndPeoplePage(s); }

  private:
    // The list users form: over the list the request names, else a new list.
    static void Form(CICHTTP& s) {
        // The error is preset to a nonzero value, so a request without "ObjID" takes the same way
        // as one whose list can't be made current: a new list is opened below.
        ZPErr r = 1015;
        if (const char* v = people::Arg(s, "ObjID")) r = s.CoreSetOpenObject(int16_t(people::Number(v)));
        if (r) r = s.CoreListUsers(0x04, 5, "1");
        // The page reads the current object, by its item or its id, so the list has to be there
        // before anything is written.
        if (r == 0) r = s.CoreWaitForObject();
        if (r) {
            people::Fail(s, 500, kMsgObjectLost, r);
            return;
        }
        HTTPPeopleState* p = HTTPPeopleStateOf(s);
        if (!p) {
            people::Fail(s, 500, kMsgNoResources, 1002);
            return;
        }
        HTTPTemplates* t = HTTPGetTemplates();
        // The site's form template, else the built-in form.
        const void* form = t ? t->LoadByID(s, 102, HTTPTagTable::kFormMessage) : nullptr;
        // The form goes whole, from its template or built here, as every page written here.
        s.rangeActive = 0;
        // Both ways of writing the form end alike: the data is closed with a null block of length
        // -1, the response state is set to 2, the people page is ended and the operation becomes
        // opDone. No walk follows, so curStep is left alone.
        if (form) {
            p->templates[0] = form;
            t->RunPage(s, form, 0, s.CoreObjectItem());
            s.SndData(nullptr, -1);
            s.responseState = 2;
            HTTPEndPeoplePage(s);
            s.curOp = opDone;
            return;
        }
        // The built-in form: a search of the list just opened.
        char action[128];
        snprintf(action, sizeof action, "%s/__UserList/__Lookup", s.MakeLoginPathPrefix(false).c_str());
        // The hidden "ObjID" carries the id of the list just opened. When the form is submitted,
        // the lookup branch of FirstStep reads it back and searches that list instead of passing
        // -1.
        std::string page = std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Users</title>"
                                       "</head><body>\n<h1>Users</h1>\n<form method=\"get\" action=\"") +
                           action + "\"><input type=\"hidden\" name=\"ObjID\" value=\"" +
                           std::to_string(s.CoreCurrentObjID()) +
                           "\"><input name=\"srch\"><input type=\"submit\" value=\"Search\"></form>\n</body></html>\n";
        // A status set earlier in the request is kept; 200 is only the default.
        if (!s.statusCode) s.statusCode = 200;
        // The length is that of the finished page even for a HEAD request, which gets the same
        // headers but no body.
        s.HTTPSendHeaders(HTTPHead(s.statusCode).Type("text/html; charset=utf-8").Length(int64_t(page.size()))
                .WeakCaching());
        if (!s.isHeadRequest) s.SndData(page.data(), int64_t(page.size()));
        s.SndData(nullptr, -1);
        s.responseState = 2;
        HTTPEndPeoplePage(s);
        s.curOp = opDone;
    }
};

// Common base of the listings below: they replace FirstStep and inherit the walk of events and the
// cleanup. Used by itself it is the second half of a user search, which UserListOp enters by
// changing curOp after its own first step; a request that starts here directly is answered 404.
class UserListPage : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { people::Fail(s, 404, kMsgNotFound, 1081); }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        people::WalkEvent(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override { HTTPEndPeoplePage(s); }
};

// Needs both the page templates and the conference. The row counters and the step are set only
// after both succeeded, so a failed start never enters the walk.
class SubscribersOp : public UserListPage {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPMapWebPath(s, 2);
        if (!s.statusCode) s.statusCode = 200;
        const int32_t ids[] = {-150, -151, -152};
        // Reported when the templates can't be loaded; otherwise OpenParent replaces it with its
        // own result.
        ZPErr r = 1081;
        if (people::LoadTemplates(s, ids, 3, 1, "Subscribers")) {
            // The conference the path names (the keyword is no part of its name).
            r = OpenParent(s);
            if (r == 0) {
                HTTPPeopleState* p = HTTPPeopleStateOf(s);
                p->rows = 0;
                p->changedNames = 0;
                s.curStep = 1;
                return;
            }
        }
        HTTPLog(2, "Unable to list subscribers; error %d", int(r));
        people::Fail(s, 500, kMsgOperationFailed, r);
    }
};

// Lists buddies either across the server or within one item, depending on whether the path has
// more than the keyword segment. Both ways end in the same walk.
class BuddiesOp : public UserListPage {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPMapWebPath(s, 2);
        const int32_t ids[] = {-410, -411, -412};
        if (!people::LoadTemplates(s, ids, 3, 1, "Buddies")) {
            HTTPLog(2, "Unable to open buddy list; error %d", 1081);
            people::Fail(s, 500, kMsgOperationFailed, 1081);
            return;
        }
        ZPErr r;
        // A single segment is the keyword alone, so there is no parent to open. With two or more,
        // the item before the keyword is opened first, because the presence request refers to the
        // current object.
        if (s.pURLParser->SegmentCount() <= 1) {
            // 768 is 0x300 and the 512 used for an item below is 0x200, so the two requests share
            // bit 0x200 and differ in bit 0x100.
            r = s.CoreWhosOnline(nullptr, 768);
        } else {
            r = OpenParent(s);
            if (r) {
                HTTPLog(2, "Unable to open item \"%s\" for validation", LogEscapeText(s.curHTTPPath).c_str());
                people::Fail(s, 500, kMsgListingFailed, r);
                return;
            }
            r = s.CoreWhosPresent(nullptr, 512);
        }
        if (r) {
            HTTPLog(2, "Unable to open buddy list; error %d", int(r));
            people::Fail(s, 500, kMsgOperationFailed, r);
            return;
        }
        HTTPPeopleState* p = HTTPPeopleStateOf(s);
        p->rows = 0;
        p->changedNames = 0;
        s.curStep = 1;
    }
};

// Registered for both opWhosOnline and opChatInvite, so curOp decides which of three lists is
// requested: candidates for an invitation, everyone online, or those present in one item.
class WhosOnlineOp : public UserListPage {
  public:
    void FirstStep(CICHTTP& s) override {
        HTTPMapWebPath(s, 2);
        if (!s.statusCode) s.statusCode = 200;
        const int32_t ids[] = {-400, -401, -402};
        if (!people::LoadTemplates(s, ids, 3, 1, s.curOp == opChatInvite ? "Invite" : "Who is online")) {
            // Without its page nothing would answer the request.
            HTTPLog(2, "Unable to list who's online; error %d", 1081);
            people::Fail(s, 500, kMsgOperationFailed, 1081);
            return;
        }
        char key[kWhoKeyMax + 1];
        // SearchKey has already answered the request when it returns false.
        if (!SearchKey(s, people::Arg(s, "Srch"), key, sizeof key)) return;
        ZPErr r = 0;
        if (s.curOp == opChatInvite) {
            if ((r = OpenParent(s)) != 0) {
                HTTPLog(2, "Unable to open item \"%s\" for validation", LogEscapeText(s.curHTTPPath).c_str());
                people::Fail(s, 500, kMsgListingFailed, r);
                return;
            }
            // An invitation acts on the current object, so its type is checked after the parent is
            // open and before CoreInvite is called.
            if (s.CoreObjectType() != 14) {
                HTTPLog(3, "Invalid invite request, target is not a chat");
                people::Fail(s, 500, kMsgListingFailed, 1014);
                return;
            }
            r = s.CoreInvite(key[0] ? key : nullptr);
        } else if (s.pURLParser->SegmentCount() <= 1) {
            r = s.CoreWhosOnline(key[0] ? key : nullptr, 0);
        } else {
            if ((r = OpenParent(s)) != 0) {
                HTTPLog(2, "Unable to open item \"%s\" for validation", LogEscapeText(s.curHTTPPath).c_str());
                people::Fail(s, 500, kMsgListingFailed, r);
                return;
            }
            // The options start from 0x80, and a community conference adds 0x400, giving 0x480.
            // The request's "Options" then work on that value: "Presence" brings 0x480 back to
            // 0x80.
            uint16_t start = 0x80;
            MLItem* own = s.CoreObjectItem();
            // The item pointer is tested before its fields are read. Either the subtype or the
            // second byte of the type block is enough to mark a community.
            if (s.CoreObjectType() == kObjTypeConference && own && (own->SubType == kSubTypeCommunity || own->typeBlock[1] == kSubTypeCommunity)) start |= 0x400;
            r = s.CoreWhosPresent(nullptr, HTTPPresenceOptions(start, people::Arg(s, "Options")));
        }
        if (r) {
            HTTPLog(2, "Unable to list who's online; error %d", int(r));
            people::Fail(s, 500, kMsgOperationFailed, r);
            return;
        }
        HTTPLog(4, "Whos Online open, ObjID=%d", int(s.CoreCurrentObjID()));
        // This test has to come before curOp changes. Without an "Invite" argument the request
        // goes on as an ordinary who is online list; with one it stays an invitation. The chat
        // opened as parent is closed in both cases.
        if (s.curOp == opChatInvite) {
            s.CoreCloseParent(300);
            if (!people::Arg(s, "Invite")) s.curOp = opWhosOnline;
        }
        HTTPPeopleState* p = HTTPPeopleStateOf(s);
        p->rows = 0;
        p->changedNames = 0;
        s.curStep = 1;
    }
};

// Opens a chat, redirects the browser to it, and only then tries the invitation. Since the
// response is already decided by then, a failed invitation can't be reported and simply ends the
// request.
class ChatOp : public UserListPage {
  public:
    void FirstStep(CICHTTP& s) override {
        ZPErr r = s.CoreOpenEntry(7, -1);
        if (r) {
            // No chat: said so, not left to the connection's time-out.
            HTTPLog(2, "Unable to open a new chat; error %d", int(r));
            people::Fail(s, 500, kMsgListingFailed, r);
            return;
        }
        // To the chat itself: the request's arguments (an invitation) are not carried along, or
        // following the redirect would invite again.
        char chat[sizeof s.curHTTPPath];
        // The id is read while the new chat is the current object, before CoreCloseParent or
        // CoreCloseObject below.
        snprintf(chat, sizeof chat, "%s/__OBJID_%d", s.MakeLoginPathPrefix(false).c_str(), int(s.CoreCurrentObjID()));
        HTTPRedirectToPath(s, chat);

        // The invitee: the only "Invite" argument, unless it names a client id.
        const char* invitee = nullptr;
        // All arguments are counted instead of taking the first match, since two "Invite"
        // arguments must lead to no invitation at all. The pointer holds the last one found and is
        // used only when the count is exactly 1.
        int32_t invites = 0;
        for (int32_t n = 0; s.pURLArgs && n < s.pURLArgs->Count(); n++) {
            URLArg* a = s.pURLArgs->Nth(n);
            if (a && people::Is(a->name, "Invite")) {
                invites++;
                invitee = a->value;
            }
        }
        // The prefix test is case-sensitive and looks at three characters, so "CID12" is dropped
        // while "cid12" is treated as a name.
        if (invites != 1 || !invitee || !*invitee || strncmp(invitee, "CID", 3) == 0) invitee = nullptr;
        char key[kWhoKeyMax + 1] = {};
        // The tests run in order: no invitee, a name that does not fit the key, or a refused
        // invitation each fall through to the closing code below.
        if (invitee && people::ToServerCodePage(s, invitee, Charset(s), key, sizeof key) &&
            s.CoreInvite(key) == 0) {
            s.curOp = opChatInvite;
            if (HTTPPeopleState* p = HTTPPeopleStateOf(s)) p->paneMode = 2;
            s.CoreCloseParent(300);
            // The walk is entered at step 4, not at step 1 as in the other starts, and with the
            // operation already changed to opChatInvite.
            s.curStep = 4;
            return;
        }
        // Nobody to invite (or the invitation failed after the redirect went out): the request
        // is complete.
        s.CoreCloseObject(300);
        HTTPEndPeoplePage(s);
        s.curStep = 0;
        s.curOp = opDone;
    }

  private:
    // Gives 0 when no "Charset" is named, the same default as in SearchKey.
    static uint16_t Charset(CICHTTP& s) {
        const char* cs = people::Arg(s, "Charset");
        return cs ? CharsetNameToCP(cs) : 0;
    }
};

// Opens a form by its id and leaves the rest to the later steps under opSendForm.
class MemoFormOp : public UserListPage {
  public:
    void FirstStep(CICHTTP& s) override {
        // Set before the open, so failures are also answered under opSendForm and not under
        // opMemoForm.
        s.curOp = opSendForm;
        // A form id already held by the session wins over the "FormID" argument, which is read
        // only when that id is 0.
        int32_t form = s.formID ? s.formID : people::Number(people::Arg(s, "FormID"));
        ZPErr r = s.CoreOpenEntry(-7, form);
        // Denied access is told apart from the other errors, which are all answered as 404.
        if (r == 1030) {
            HTTPLog(1, "Access to resource \"%s\" by user \"%s\" failed", LogEscapeText(s.curHTTPPath).c_str(),
                    LogEscapeText(s.userID).c_str());
            people::Fail(s, 403, kMsgForbidden, 1030);
            return;
        }
        if (r) {
            HTTPLog(1, "Error opening nUserData %d", int(r));
            people::Fail(s, 404, kMsgNotFound, r);
            return;
        }
        s.curStep = 1;
    }
};

// One instance of each serves all connections. The classes declare no data fields, and what
// belongs to a request is kept in the session passed to each call; a field added here would be
// shared between requests.
UserListOp gUserList;
UserListPage gUserListPage;
SubscribersOp gSubscribers;
BuddiesOp gBuddies;
WhosOnlineOp gWhosOnline;
ChatOp gChat;
MemoFormOp gMemoForm;

}  // namespace

// Builds the filter bits by starting from 0x04 and letting each argument present set or clear its
// own bit. "Admins=1" gives 0x05, while a request with none of the names gives 0x04 | 0x18 = 0x1C.
uint16_t HTTPUserListFilter(CICHTTP& s) {
    static const std::pair<const char*, uint16_t> bits[] = {{"Admins", 0x01},   {"Names", 0x02},  {"Groups", 0x04},
                                                            {"Regular", 0x08},  {"Remote", 0x10}, {"Gateways", 0x20},
                                                            {"Conferences", 0x40}, {"Others", 0x80}};
    uint16_t filter = 0x04;
    bool present = false;
    for (const auto& [name, bit] : bits) {
        URLArg* a = s.pURLArgs ? s.pURLArgs->Find(name) : nullptr;
        if (!a) continue;
        present = true;
        // An argument without a value switches its bit on; with a value, only the lowest bit of
        // the number counts, so 1 is on and 0 or 2 is off.
        bool on = a->value ? (people::Number(a->value) & 1) != 0 : true;
        // "Groups" works the other way round: "Groups=0" keeps bit 0x04, while "Groups=1" or a
        // bare "Groups" clears it.
        if (bit == 0x04) on = a->value ? people::Number(a->value) == 0 : false;  // inverted
        filter = uint16_t(on ? filter | bit : filter & ~bit);
    }
    // Applied only when none of the names was given. A single one, even one that switches its bit
    // off, suppresses this default.
    if (!present) filter |= 0x18;
    return filter;
}

// Accepts a word or its digit. "1" is not in the table because it falls through to the final
// return, together with every unknown word.
int16_t HTTPUserListType(const char* value) {
    if (!value || !*value) return 1;
    static const std::pair<const char*, int16_t> types[] = {{"Standard", 0}, {"0", 0}, {"UserID", 2}, {"2", 2},
                                                            {"Group", 3},    {"3", 3}, {"Alias", 4},  {"4", 4},
                                                            {"ClientID", 5}, {"5", 5}, {"Custom", 6}, {"6", 6}};
    for (const auto& [word, type] : types)
        if (people::Is(value, word)) return type;
    return 1;
}

// Applies a comma-separated list from left to right, each token working on the result of the one
// before. "400,Presence" first makes the word 0x400 and then 0x80.
uint16_t HTTPPresenceOptions(uint16_t start, const char* options) {
    uint16_t word = start;
    if (!options) return word;
    const char* p = options;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t n = end ? size_t(end - p) : strlen(p);
        std::string token(p, std::min<size_t>(n, 255));
        // Blanks around a token are removed; a token of blanks alone becomes empty and changes
        // nothing.
        size_t a = token.find_first_not_of(" \t"), b = token.find_last_not_of(" \t");
        token = a == std::string::npos ? std::string() : token.substr(a, b - a + 1);
        if (people::Is(token.c_str(), "Presence")) {
            // Bits 0x80 and 0x400 exclude each other here: each of the two words sets its own bit
            // and clears the other's, leaving the remaining bits as they are.
            word = uint16_t((word & ~0x400) | 0x80);
        } else if (people::Is(token.c_str(), "ContainerHistory")) {
            // The words have to be compared before the hexadecimal test below: "ContainerHistory"
            // begins with a hex digit and would otherwise be read as 0xC.
            word = uint16_t((word & ~0x80) | 0x400);
        } else if (!token.empty() && isxdigit(static_cast<unsigned char>(token[0]))) {
            // A number replaces the whole word, including the start value. Only the low 16 bits
            // are kept, so "12345" gives 0x2345.
            word = uint16_t(strtoul(token.c_str(), nullptr, 16));
        }
        if (!end) break;
        // After a trailing comma this points at the terminating zero, which ends the loop.
        p = end + 1;
    }
    return word;
}

// Ties each operation code to its handler. The table of pairs is local, but the handlers it points
// to are static objects, so the registered pointers stay valid after the return.
void HTTPInstallPeopleListOperations() {
    const std::pair<int32_t, HTTPOperation*> ops[] = {
        {opListUsers, &gUserList},   {opUserListSearch, &gUserListPage}, {opSubscribers, &gSubscribers},
        {opBuddies, &gBuddies},      {opWhosOnline, &gWhosOnline},       {opChatInvite, &gWhosOnline},
        {opChat, &gChat},            {opMemoForm, &gMemoForm}};
    for (const auto& [code, op] : ops) HTTPRegisterOperation(code, op, "people lists");
}
