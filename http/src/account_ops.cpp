// The short account operations of a logged-in (or public) request, each answered in the step that
// starts it: the redirect after the login form, "__Logout", the validation key ("__GetVKey"), the
// core server's login ticket ("__GetTicket") and the redirect to an object's web-publishing
// address ("...__WebPubURL").
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "http/vkey_table.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_status.h"
#include "zp/zp_log.h"

namespace {

constexpr uint32_t kSessionKeyCookieMode = 0x800;
constexpr const char kLoggedOutPage[] =
    "<html><head><title>Logged Out</title></head><body><h2>Logged out</h2></body></html>\r\n";
constexpr const char kWebPubSuffix[] = "__WebPubURL";

// A body-less redirect (to location, or to the request's own URL when it is null), ended.
void Redirect(CICHTTP& s, const char* location) {
    s.HTTPSendHeaders(HTTPHead(302).Location(location));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
}

// A short "text/plain" answer that no cache keeps.
void TextAnswer(CICHTTP& s, const char* text) {
    size_t n = strlen(text);
    s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(int64_t(n)).Expires(0));
    if (!s.isHeadRequest && n) s.SndBinaryData(text, int64_t(n));
    s.SndData(nullptr, -1);
    s.responseState = 2;
    s.curOp = opDone;
}

// An operation answered in its first step; no core-server event belongs to it.
class ShortOperation : public HTTPOperation {
  public:
    void Event(CICHTTP&, int32_t, int32_t, MLItem*) override {}
};

class LoginRedirect : public ShortOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        s.statusCode = 302;
        Redirect(s, nullptr);
    }
};

class LogoutOp : public ShortOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (s.statusCode == 0) s.statusCode = 200;
        s.keepAliveLeft = 0;
        s.ExpireSessionCookie();
        int32_t status = s.statusCode;
        if (status == 301 || status == 302) {
            s.HTTPSendHeaders(HTTPHead(status));
        } else {
            const int64_t n = int64_t(sizeof kLoggedOutPage - 1);
            s.rangeActive = 0;  // the page goes whole; a range would announce a slice of it
            s.HTTPSendHeaders(HTTPHead(status).Type("text/html").Length(n));
            if (!s.isHeadRequest) s.SndData(kLoggedOutPage, n);
        }
        s.SndData(nullptr, -1);
        s.responseState = 2;

        // The core-server login ends with its connection: the web session that lived on it, its
        // keys and tickets go with it, so the cookie finds nothing any more.
        if (s.userID[0]) HTTPLog(1, "Logging user \"%s\" out", LogEscapeText(s.userID).c_str());
        if (s.CoreLoggedIn()) s.CoreLogout(1, -1);
        int32_t counter = 0;
        while (s.CoreLoggedIn() && s.CoreBackoff(&counter) == 0) {
        }
        s.WipeCredentials();
        OPENSSL_cleanse(s.userID, sizeof s.userID);
        s.loginType = 0;
        s.loginDigestKind = 0;
        s.isUserLogin = 0;
        s.userLoggedIn = 0;
        s.curOp = opDone;
    }
};

class GetVKeyOp : public ShortOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (s.siteReadOnly) {
            s.HTTPSendResponse(kReplyForbidden);
        } else if (!s.isUserLogin) {
            s.HTTPSendResponse(kReplyLoginRequired);
        } else if (uint32_t key = s.GetVKey(false)) {
            char text[16];
            snprintf(text, sizeof text, "%08X", unsigned(key));
            TextAnswer(s, text);
        } else {
            // No key could be made: said so, not answered with a key that checks nothing.
            s.HTTPSendResponse(500, kMsgNoResources, nullptr, 7000, nullptr, true);
        }
        s.curOp = opDone;
    }
};

class GetTicketOp : public ShortOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (!s.isUserLogin) {
            s.HTTPSendResponse(kReplyLoginRequired);
            s.curOp = opDone;
            return;
        }
        if (!s.SpendVKey()) {
            s.HTTPSendResponse(kReplyValidationKeyMissing);
            s.curOp = opDone;
            return;
        }
        char ticket[2048] = {};
        ZPErr r = s.CoreLoginTicket(ticket, sizeof ticket);
        // An empty ticket logs nobody in: a failure, not an answer.
        if (r == 0 && !ticket[0]) r = 1019;
        if (r) s.HTTPSendResponse(500, kMsgOperationFailed, nullptr, r, nullptr, true);
        else TextAnswer(s, ticket);
        OPENSSL_cleanse(ticket, sizeof ticket);
        s.curOp = opDone;
    }
};

// The bytes of a field value of any kind (numbers as held, in host order).
const uint8_t* FieldBytes(const FieldValue* v, uint64_t* n) {
    if (v->type == 0) return GetFieldValueData(v, n);
    *n = GetFieldValueSize(v);
    return GetFieldValueBytes(v);
}

// A text field of the current object (no NUL in it); false when it is missing or empty.
bool TextField(CICHTTP& s, int16_t id, std::string* out) {
    FieldValue scratch{};
    const FieldValue* v = s.CoreCurrentField(id, &scratch);
    bool ok = false;
    if (v) {
        uint64_t n = 0;
        const uint8_t* p = FieldBytes(v, &n);
        if (p && n && n <= 1023 && !memchr(p, 0, size_t(n))) {
            out->assign(reinterpret_cast<const char*>(p), size_t(n));
            ok = true;
        }
    }
    ClearFieldValue(&scratch);
    return ok;
}

// A host or path fit for a redirect target: printable ASCII without blanks (a line break in a
// field of the store must not reach the Location header, nor a blank split the URL).
bool Printable(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

class WebPubLink : public ShortOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        char target[1024] = {};
        ZPErr r = Target(s, target, sizeof target);
        if (r == 0) {
            s.statusCode = 302;
            Redirect(s, target);
        } else if (r == 1030) {
            s.HTTPSendResponse(kReplyForbidden);
        } else if (r == 1081 || r == 1003 || r == 1111 || r == 1017 || InetNotFound(r)) {
            s.HTTPSendResponse(kReplyNotFound);
        } else {
            s.HTTPSendResponse(500, kMsgOperationFailed, nullptr, r, nullptr, true);
        }
        s.curOp = opDone;
    }

  private:
    static ZPErr Target(CICHTTP& s, char* target, size_t size) {
        CURLParser u(s.curHTTPPath);
        // The keyword is no part of the object's name: "/a/b__WebPubURL" and "/a/b/__WebPubURL"
        // both name "/a/b".
        int32_t count = u.SegmentCount();
        const char* last = count ? u.Segment(count - 1) : nullptr;
        size_t n = last ? strlen(last) : 0;
        const size_t k = sizeof kWebPubSuffix - 1;
        if (n >= k && strcasecmp(last + n - k, kWebPubSuffix) == 0) {
            if (n == k) u.RemoveSegment(count - 1);
            else u.SetSegment(count - 1, std::string(last, n - k).c_str());
        }
        int32_t first = u.LoginPath() ? 1 : 0;
        if (u.SegmentCount() <= first) return 1081;
        uint8_t path[2048];
        s.MakeSpecialURL(path, sizeof path, &u, first, -1);
        ZPErr r = s.CoreOpenPath(path);
        if (r) return r;
        r = s.CoreWaitForFields();
        if (r == 0) r = Read(s, target, size);
        s.CoreCloseObject(0);
        return r;
    }

    static ZPErr Read(CICHTTP& s, char* target, size_t size) {
        std::string host, path;
        if (!TextField(s, 7013, &host) || !TextField(s, 7014, &path)) return 1081;
        FieldValue scratch{};
        const FieldValue* v = s.CoreCurrentField(7021, &scratch);
        uint64_t n = 0;
        const uint8_t* p = v ? FieldBytes(v, &n) : nullptr;
        uint16_t options = 0;
        bool have = p && n == 4;
        if (have) memcpy(&options, p + 2, 2);
        ClearFieldValue(&scratch);
        if (!have || !Printable(host) || !Printable(path)) return 1081;
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        int w = -1;
        if (options & 0x4000) {
            w = snprintf(target, size, "http://%s/%s", host.c_str(), path.c_str());
        } else if (options & 0x200) {
            char ticket[256] = {};
            if (s.CoreLoginTicket(ticket, sizeof ticket) == 0 && ticket[0] && Printable(ticket))
                w = snprintf(target, size, "http://%s/Login/%s?mgticket=%s", host.c_str(), path.c_str(), ticket);
            OPENSSL_cleanse(ticket, sizeof ticket);
        }
        if (w < 0) return 1081;
        // A target cut short would send the browser somewhere else.
        if (size_t(w) >= size) return 1081;
        return 0;
    }
};

LoginRedirect gLoginRedirect;
LogoutOp gLogout;
GetVKeyOp gGetVKey;
GetTicketOp gGetTicket;
WebPubLink gWebPubLink;

void FreeVKeyTable(CICMGConnObject*, void* record) { delete static_cast<CVKeyTable*>(record); }

}  // namespace

void HTTPInstallAccountOperations() {
    const std::pair<int32_t, HTTPOperation*> ops[] = {{opLogin, &gLoginRedirect},
                                                      {opLogout, &gLogout},
                                                      {opGetVKey, &gGetVKey},
                                                      {opGetTicket, &gGetTicket},
                                                      {opWebPubLink, &gWebPubLink}};
    for (const auto& [code, op] : ops) HTTPRegisterOperation(code, op, "accounts");
}

ZPErr CICHTTP::CoreWaitForFields() {
    if (ZPErr r = WaitForObject(-1)) return r;
    return WaitUntil("WaitForFields", [this](ZPErr* error) {
        if (IsObjectSetUp(-1)) return true;
        if (GetCurrentObjID() == -1) {
            *error = 1015;
            return true;
        }
        return false;
    });
}

CVKeyTable* CICHTTP::CoreVKeyTable() {
    CICMGConnObject* conn = Connection();
    if (!conn) return nullptr;
    if (auto* t = static_cast<CVKeyTable*>(conn->GetRecord(kConnRecVKeys))) return t;
    auto* t = new (std::nothrow) CVKeyTable;
    if (!t) return nullptr;
    if (!conn->SetRecord(kConnRecVKeys, t, FreeVKeyTable)) {
        delete t;
        return nullptr;
    }
    return t;
}

const char* CICHTTP::GetSiteHostName() {
    // The host name of the site row the request was matched to; a site without one is known by
    // the listener's address, a request without a site by the configured server name.
    if (requestHost[0]) return requestHost;
    return curServerAlias[0] ? localAddress : serverHostName;
}

uint32_t CICHTTP::GetVKey(bool refresh) {
    if (issuedVKey && !refresh) return issuedVKey;
    CVKeyTable* table = CoreVKeyTable();
    if (!table) return 0;
    uint32_t key = uint32_t(table->NewKey(GetSiteHostName()));
    if (key && !issuedVKey) issuedVKey = key;
    return key;
}

bool CICHTTP::AcceptVKey(uint32_t key) {
    // A key taken earlier in the request (a form that names it in its address and its fields
    // both), or the mark that an operation used one, stays; the table is not asked again.
    if (HoldsVKey()) return true;
    CVKeyTable* table = CoreVKeyTable();
    if (!table) return false;
    const char* host = GetSiteHostName();
    if (table->Check(key, host)) {
        // A key serves once.
        table->Remove(key, host);
        vkeyState = int32_t(key);
        HTTPLog(6, "Validation key accepted");
    } else {
        HTTPLog(2, "Validation key refused: not one this session was given for the site");
    }
    return HoldsVKey();
}

void CICHTTP::ExpireSessionCookie() {
    if (!(settings.allowedAuthModes & kSessionKeyCookieMode) || headersSent) return;
    std::string path = clientIDInPath ? MakeLoginPathPrefix(false) : std::string("/");
    snprintf(setCookieName, sizeof setCookieName, "mgisac");
    snprintf(setCookieValue, sizeof setCookieValue, "00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=%s",
             path.c_str());
}

bool CICHTTP::SpendVKey() {
    if (!settings.requireValidationKeys) return true;
    if (!HoldsVKey()) return false;
    vkeyState = -2;
    return true;
}
