// The logins' room as the server reaches it: the web-session services and the room's hooks.
#include "http/auth/auth_room.h"

#include "http/auth/oauth_session.h"
#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "mime/immimein.h"

namespace {

// Answers the server's questions about session keys, login challenges and the public connection by
// passing each to the request object or the web-session functions. It holds no state of its own,
// so one shared instance can serve different requests; whatever a call needs comes from the
// CICHTTP it is given.
class WebSessionKeys : public HTTPSessionKeys {
  public:
    bool GetSessionKey(CICHTTP& s, uint64_t* key) override {
        const HTTPSessionData* d = HTTPConnSessionData(s.Connection());
        if (!d) return false;
        // A key for the requested host wins; an empty host, or a 0 from the lookup, falls back to
        // the connection's primary key. With no session data at all, *key is left unwritten.
        uint64_t k = s.requestHost[0] ? SessionKeyForHost(d, s.requestHost) : 0;
        *key = k ? k : d->primaryKey.key;
        return *key != 0;
    }
    bool MakeSessionKey(CICHTTP& s, uint32_t* high, uint32_t* low) override { return s.MakeSessionKey(high, low); }
    bool AddLoggingIn(char* buffer, size_t size) override { return HTTPLoggingIn().Add(buffer, size); }
    uint32_t GetVKey(CICHTTP& s) override { return s.GetVKey(true); }
    // Asked before a Digest challenge is offered: the core server verifies first Digest logins
    // from release 10.0 on.
    bool ServerVersionAtLeast(CICHTTP&, int major, int minor) override {
        // Without a version hook in the MIME settings, any version asked for counts as reached.
        bool (*f)(int, int) = MIMEInConfig().serverVersionAtLeast;
        return f ? f(major, minor) : true;
    }

    CICMGConnObject* PublicConnection() override { return HTTPPublicConnection(); }
    void ForgetPublicConnection() override { HTTPForgetPublicConnection(); }
    bool SetPublicConnection(CICHTTP& s) override { return s.SetPublicConnection(); }
    bool RecordLogin(CICHTTP& s, const char* host) override {
        HTTPSessionData* data =
            s.MakeSessionData(host, s.userID, s.password, s.loginKey, s.digestResponse, s.ticketText.c_str());
        // The challenge leaves the pending list only once session data exists; a login without one
        // has an empty loginKey.
        if (data && s.loginKey[0]) HTTPLoggingIn().Remove(s.loginKey);
        return data != nullptr;
    }
    bool MakeSessionTicket(CICHTTP& s, const char* host, uint32_t* high, uint32_t* low) override {
        return s.MakeSessionTicket(host, high, low);
    }
};

void Start() {
    const HTTPServerSettings& hs = HTTPGetServerSettings();
    HTTPLoggingIn().SetLimits(hs.loginChallengeCap, hs.loginChallengesPerAddress);
    // Fills an empty slot only, so readers installed earlier stay in place.
    if (!HTTPGetCredentialReaders()) HTTPSetCredentialReaders(HTTPAuthCredentialReaders());
    if (!HTTPGetSessionKeys()) HTTPSetSessionKeys(HTTPWebSessionKeys());
    // The authorisation that a login on the OAuth login page ends with.
    HTTPInstallOAuthOperation();
}

}  // namespace

HTTPSessionKeys* HTTPWebSessionKeys() {
    // Built on the first call and kept until the program exits; callers must not delete it.
    static WebSessionKeys keys;
    return &keys;
}

// Only registers the hooks: limits, readers and session keys are set when the start hook runs.
void HTTPInstallAuthRoom() {
    HTTPRoomHooks room;
    room.name = "auth";
    room.start = Start;
    room.stop = HTTPClearWebSessions;
    HTTPAddRoom(room);
}
