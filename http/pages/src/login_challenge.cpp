// /__Challenge and /__GetChallenge: the login-in-progress key a client digests its password
// with, handed out in the "mgchallenge" cookie; the first redirects to a path naming the key,
// which then answers the clear pixel while the key is valid.
#include <cstdio>
#include <cstring>
#include <string>

#include "http/auth/web_sessions.h"
#include "http/get_request.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "zp/zp_codepage.h"

namespace {

// A new key into key (256 bytes), with its cookie; false when none could be made (answered).
bool NewChallenge(CICHTTP& s, char* key, size_t size) {
    if (!HTTPLoggingIn().Add(key, size, s.peerAddress)) {
        s.HTTPSendResponse(500, kMsgNoResources, nullptr, 1002, nullptr, true);
        s.curOp = opDone;
        return false;
    }
    snprintf(s.setCookieName, sizeof s.setCookieName, "mgchallenge");
    snprintf(s.setCookieValue, sizeof s.setCookieValue, "%s; path=/", key);
    return true;
}

}  // namespace

void CICHTTP::DoChallenge() {
    curOp = opChallenge;
    CURLParser* u = pURLParser.get();
    if (u && u->SegmentCount() > 1 && HTTPLoggingIn().Check(u->LastSegment())) {
        if (settings.allowedAuthModes & 0x800) {
            std::string prefix = MakeLoginPathPrefix(false);
            snprintf(setCookieName, sizeof setCookieName, "mgisac");
            snprintf(setCookieValue, sizeof setCookieValue, "00000000; path=%s", prefix.empty() ? "/" : prefix.c_str());
        }
        statusCode = 200;
        ZPErr r = HTTPSendHeaders(HTTPHead(200).Type("image/gif").Length(int64_t(sizeof kHTTPTouchImage)).Expires(0));
        if (!r && !isHeadRequest) r = SndBinaryData(kHTTPTouchImage, int64_t(sizeof kHTTPTouchImage));
        if (!r) SndData(nullptr, 0, 1);
        responseState = 2;
        curOp = opDone;
        return;
    }
    char key[256];
    if (!NewChallenge(*this, key, sizeof key)) return;
    char encoded[768];
    PercentEncode(key, encoded, sizeof encoded, kPercentEncodePathSet, kCPUTF8);
    snprintf(curHTTPPath, sizeof curHTTPPath, "/__Challenge/%s", encoded);
    BuildRequestURL();
    statusCode = 302;
    ZPErr r = HTTPSendHeaders(HTTPHead(302).Length(0));
    if (!r) SndData(nullptr, 0, 1);
    responseState = 2;
    curOp = opDone;
}

void CICHTTP::DoGetChallenge() {
    curOp = opChallenge;
    char key[256];
    if (!NewChallenge(*this, key, sizeof key)) return;
    const int64_t length = int64_t(strlen(key));
    statusCode = 200;
    ZPErr r = HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(length));
    if (!r && !isHeadRequest) r = SndData(key, length);
    if (!r) SndData(nullptr, 0, 1);
    responseState = 2;
    curOp = opDone;
}
