// The URL commands a GET carries out on its target itself: a conference subscribed to, a chat
// invitation accepted or ignored. The index operations and navigation are the room's (their
// hooks); these need nothing but the session.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "inetcli/inet_status.h"
#include "zp/zp_log.h"

namespace {

constexpr ZPErr kNoValidationKey = 7201;

// Whether the request may change the store: the session's key is spent when the site asks for
// keys. False when the answer is sent already (a read-only site, a public login, no key).
bool MayChange(CICHTTP& s, const char* what) {
    if (s.siteReadOnly || !s.isUserLogin) {
        HTTPLog(2, "Rejected %s: %s", what, s.siteReadOnly ? "read only site" : "not logged in");
        HTTPEndGetRequest(s);
        s.HTTPSendResponse(401, kMsgLoginRequired, s.curHTTPPath, kInetErrNotLoggedIn, nullptr, true);
        return false;
    }
    if (s.settings.requireValidationKeys) {
        // 0: the request brought no accepted key; -2: its key was spent already.
        if (s.vkeyState == 0 || s.vkeyState == -2) {
            HTTPLog(2, "Rejected %s due to lack of validation key", what);
            HTTPEndGetRequest(s);
            s.HTTPSendResponse(403, kMsgValidationKeyMissing, s.curHTTPPath, kNoValidationKey, nullptr, true);
            return false;
        }
        s.vkeyState = -2;
    }
    return true;
}

// The answer of a command that ended with result r. An object the login may not change, or one
// the command does not apply to, is refused (403): neither is a failure of the server.
void AnswerCommand(CICHTTP& s, ZPErr r) {
    HTTPEndGetRequest(s);
    if (r == 0) s.HTTPSendResponse(204, 0, nullptr, 0, nullptr, true);
    else if (r == kInetErrNotLoggedIn) s.HTTPSendResponse(401, kMsgLoginRequired, s.curHTTPPath, r, nullptr, true);
    else if (r == kInetErrNoRights || r == 1029 || r == kInetErrWrongType || r == kInetErrWrongKind)
        s.HTTPSendResponse(403, kMsgForbidden, s.curHTTPPath, r, nullptr, true);
    else if (InetNotFound(r) || r == kInetErrNoObject)
        s.HTTPSendResponse(404, kMsgNotFound, s.curHTTPPath, r, nullptr, true);
    else s.HTTPSendResponse(500, kMsgOperationFailed, s.curHTTPPath, r, nullptr, true);
}

// The ObjID a last segment "__OBJID_<n>" names (the prefix in exactly that case); -1 without.
int32_t ChatObjID(CICHTTP& s) {
    const char* last = s.pURLParser ? s.pURLParser->LastSegment() : nullptr;
    if (!last || strncmp(last, "__OBJID_", 8) != 0 || !last[8]) return -1;
    char* end = nullptr;
    long id = strtol(last + 8, &end, 10);
    if (end == last + 8 || id < 0 || id > 32767) return -1;
    return int32_t(id);
}

HTTPURLCommandResult Subscribe(CICHTTP& s) {
    if (!MayChange(s, "subscribe")) return HTTPURLCommandResult::kAnswered;
    ZPErr r = s.CoreOpenPath(s.serverPath);
    if (!r) {
        // Only a conference has subscribers.
        r = s.CoreObjectType() == 1 ? s.CoreSubscribeCurrent() : kInetErrWrongType;
        s.CoreCloseObject(-1);
    }
    if (r) HTTPLog(2, "Subscribe to \"%s\" ended with %d", LogEscapeText(s.curHTTPPath).c_str(), int(r));
    AnswerCommand(s, r);
    return HTTPURLCommandResult::kAnswered;
}

// An accepted chat that is another object than the invitation's is shown by its own ObjID.
HTTPURLCommandResult AcceptChat(CICHTTP& s, bool* done) {
    int32_t id = ChatObjID(s);
    // Without an invitation's ObjID there is nothing to accept: the walk goes on.
    if (id < 0) return HTTPURLCommandResult::kShowTarget;
    *done = true;
    ZPErr r = s.CoreAcceptChat(int16_t(id));
    if (r) {
        if (InetNotFound(r)) {
            // No such invitation any more: the target is shown as it is.
            *done = false;
            return HTTPURLCommandResult::kShowTarget;
        }
        AnswerCommand(s, r);
        return HTTPURLCommandResult::kAnswered;
    }
    int16_t current = s.CoreCurrentObjID();
    if (current < 0 || current == id) return HTTPURLCommandResult::kShowTarget;
    char segment[32];
    snprintf(segment, sizeof segment, "__OBJID_%d", int(current));
    CURLParser& u = *s.pURLParser;
    u.RemoveSegment(u.SegmentCount() - 1);
    u.AppendSegment(segment);
    s.PathFromParser();
    return HTTPURLCommandResult::kRedirect;
}

HTTPURLCommandResult IgnoreChat(CICHTTP& s) {
    int32_t id = ChatObjID(s);
    if (id < 0) {
        AnswerCommand(s, kInetErrOpenFailed);
        return HTTPURLCommandResult::kAnswered;
    }
    // An invitation nobody claimed is let go; one the session holds already is closed.
    if (s.CoreCloseUnsolicited(int16_t(id)) == kInetErrOpenFailed && s.CoreSetOpenObject(int16_t(id)) == 0)
        s.CoreCloseObject(0);
    AnswerCommand(s, 0);
    return HTTPURLCommandResult::kAnswered;
}

}  // namespace

bool HTTPIsTargetCommand(const HTTPURLCommand& c) {
    return c.kind == HTTPURLCommandKind::kSubscribe || c.kind == HTTPURLCommandKind::kAcceptChat ||
           c.kind == HTTPURLCommandKind::kIgnoreChat;
}

HTTPURLCommandResult HTTPRunTargetCommand(CICHTTP& s, const HTTPURLCommand& c, int32_t n, bool* done) {
    *done = true;
    s.pURLArgs->RemoveNth(n);
    switch (c.kind) {
        case HTTPURLCommandKind::kSubscribe: return Subscribe(s);
        case HTTPURLCommandKind::kAcceptChat: *done = false; return AcceptChat(s, done);
        case HTTPURLCommandKind::kIgnoreChat: return IgnoreChat(s);
        default: *done = false; return HTTPURLCommandResult::kShowTarget;
    }
}
