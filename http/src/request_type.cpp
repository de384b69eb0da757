// The operation a request's keyword segments name, and the predicates on a site's login and TLS
// modes that the URL-space decisions use.
#include <strings.h>

#include <cstring>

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

void CICHTTP::DecodeRequestType(int32_t* loginRequired) {
    *loginRequired = 0;
    if (logLevel >= 7) HTTPLog(7, "Decode request type");
    if (!pURLParser) return;
    CURLParser& u = *pURLParser;
    int32_t count = u.SegmentCount();
    const char* L = count ? u.LastSegment() : nullptr;
    const char* F = u.Segment(u.LoginPath() ? 1 : 0);
    const char* before = count >= 2 ? u.Segment(count - 2) : nullptr;
    bool legacy = settings.urlSpaceVersion == 1;
    // The path without its last segment becomes the request's path.
    auto dropLast = [&]() {
        u.RemoveSegment(u.SegmentCount() - 1);
        PathFromParser();
    };
    auto formIDIs110 = [&](bool* present) {
        const char* id = pURLArgs ? pURLArgs->GetValue("FormID") : nullptr;
        *present = id != nullptr;
        return id && atoi(id) == 110;
    };

    if (curOp == opGet) {
        bool login = true;
        if (IsKeyword(L, "__Send", legacy)) {
            curOp = opSend;
            if (IsKeyword(before, "__Send", legacy)) u.RemoveSegment(count - 1);
        } else if (IsKeyword(L, "__Reply", legacy)) {
            curOp = opReply;
        } else if (IsKeyword(L, "__Forward", legacy)) {
            curOp = opForward;
        } else if (IsKeyword(L, "__FormNew", legacy)) {
            curOp = opFormNew;
        } else if (IsKeyword(L, "__FormSave", legacy) || IsKeyword(L, "__FormPost", legacy)) {
            // Back to the item the form came from.
            dropLast();
            BuildRequestURL();
            statusCode = 302;
            HTTPSendHeaders(302, nullptr, nullptr, 0, 0, nullptr, -1, nullptr, nullptr);
            SndData(nullptr, 0);
            curOp = opDone;
            return;
        } else if (IsKeyword(L, "__MemForm", legacy)) {
            bool present = false;
            if (formIDIs110(&present)) {
                curOp = opMemForm;
                login = false;
            } else if (!present) {
                HTTPSendResponse(500, 752120, nullptr, 0, nullptr, true);
                return;
            } else {
                curOp = opMemoForm;
            }
        } else if (Is(F, "__UserList")) {
            curOp = opListUsers;
        } else if (Is(L, "__BuddyList")) {
            curOp = opBuddies;
        } else if (IsKeyword(F, "__Directory", legacy) || IsKeyword(L, "__Lookup", legacy)) {
            curOp = opDirectory;
            login = directoryLogin <= 0;
        } else if (Is(L, "__WhosOnline") || (legacy && (Is(L, "Who'sOnline") || Is(L, "WhosOnline")))) {
            curOp = opWhosOnline;
            login = directoryLogin <= 1;
        } else if (Is(L, "__ListSubscribers")) {
            curOp = opSubscribers;
        } else if (Is(L, "__Chat")) {
            curOp = opChat;
        } else if (Is(L, "__Invite")) {
            curOp = opChatInvite;
        } else if (Is(L, "__Logout") || (legacy && u.LoginPath() && Is(L, "Logout"))) {
            curOp = opLogout;
        } else if (Is(F, "__GetVKey")) {
            curOp = opGetVKey;
        } else if (Is(F, "__GetTicket")) {
            curOp = opGetTicket;
        } else if (Is(L, "__ACL") || Is(L, "__Preferences") || Is(L, "__UIF") || Is(L, "__ExtMailboxes") ||
                   (legacy && (Is(L, "EditResume") || Is(L, "Preferences") || Is(L, "ExtMailbox") ||
                               Is(L, "User-Info") || Is(L, "UIF") || Is(L, "Permissions")))) {
            curOp = opForm;
        } else if (L && strlen(L) >= 11 && strcasestr(L, "__WebPubURL") == L + strlen(L) - 11) {
            curOp = opWebPubLink;
            login = false;
        } else if (Is(L, "__Touch")) {
            curOp = opTouch;
            u.RemoveSegment(count - 1);
            if (u.SegmentCount() && IsFormOpName(u.LastSegment(), methodName, settings.urlSpaceVersion))
                u.RemoveSegment(u.SegmentCount() - 1);
            closeDelay = 1200;
        } else if (IsKeyword(L, "__FormEdit", legacy)) {
            curOp = opForm;
            u.RemoveSegment(count - 1);
        } else if (Is(F, "__HTTPClient")) {
            curOp = opHTTPClient;
            login = false;
        } else if (IsKeyword(L, "__Search", legacy)) {
            curOp = opContainerSearch;
            dropLast();
            login = false;
        } else if (Is(F, "__OAuth")) {
            curOp = opOAuth;
            login = false;
        } else {
            login = false;
        }
        *loginRequired = login ? 1 : 0;
        return;
    }

    if (curOp == opPost) {
        // Both forms of each keyword, whatever the URL space's version.
        auto key = [&](const char* segment, const char* name) { return IsKeyword(segment, name, true); };
        if (key(L, "__Send")) {
            curOp = opSend;
        } else if (key(L, "__Reply")) {
            curOp = opReply;
        } else if (key(L, "__FormNew")) {
            curOp = opFormNew;
        } else if (key(L, "__FormSave")) {
            bool present = false;
            if (key(F, "__MemForm") && pURLArgs && pURLArgs->Count()) {
                if (formIDIs110(&present)) {
                    curOp = opMemForm;
                } else if (!present) {
                    HTTPSendResponse(500, 752120, nullptr, 0, nullptr, true);
                    return;
                } else {
                    curOp = opFormSave;
                    *loginRequired = 1;
                }
            } else {
                curOp = opFormSave;
                *loginRequired = 1;
            }
        } else if (key(L, "__FormPost")) {
            curOp = opFormPost;
        } else if (key(L, "__Forward")) {
            curOp = opForward;
        } else if (key(L, "__FileOp")) {
            curOp = opFileOp;
        } else if (key(L, "__Attach")) {
            curOp = opAttach;
        } else if (key(L, "__Search")) {
            curOp = opContainerSearch;
            dropLast();
        } else if (Is(F, "__HTTPClient")) {
            curOp = opHTTPClient;
        } else if (count == 1 && Is(u.Segment(0), "Login")) {
            curOp = opLogin;
        } else if (Is(u.Segment(0), "__OAuth")) {
            curOp = opOAuth;
        }
        return;
    }

    switch (curOp) {
        case opPut: case opDelete: case opMove: case opCopy: case opMkcol: case opLock: case opUnlock:
        case opProppatch:
            *loginRequired = 1;
            break;
        default: break;
    }
}
