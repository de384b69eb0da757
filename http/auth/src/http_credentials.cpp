// The credential sources of a request in the login space and the allowed authentication modes
// that gate them. A source never talks to the core server: it finds a live web session (and takes
// its login into the request) or checks new credentials and leaves them for the login step.
//
// User ids and passwords travel whole: a text longer than the login carries is refused with a
// logged reason, never cut (a cut password is another password, and a cut character is no
// character). Digest responses are compared in constant time, and a continued Digest session takes
// each nonce count once. A continued response that cannot be checked here (made under a client
// nonce other than the login's, on a session that holds no password) is taken only on a request
// that also carries the session's own cookie.
#include "http/auth/http_credentials.h"
#include "http/auth/auth_room.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "auth_text.h"
#include "charset/charset.h"
#include "charset/digest.h"
#include "http/http_session.h"
#include "http/auth/oauth_session.h"
#include "http/rules/rule_docs.h"
#include "http/request_utils.h"
#include "http/url_parser.h"
#include "http/auth/web_sessions.h"
#include "mime/immimein.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_texthash.h"
#include "zp/zp_numtext.h"
#include "zp/zp_random.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using authtext::CopyCut;

// Copies a text that must fit whole; false (and nothing copied) when it does not.
bool CopyWhole(char* dst, size_t size, const char* src, size_t length) {
    if (length >= size) return false;
    memcpy(dst, src, length);
    dst[length] = 0;
    return true;
}

bool HasControl(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (uint8_t(text[i]) < 0x20 || text[i] == 0x7F) return true;
    return false;
}

bool ServerVersionAtLeast(int major, int minor) {
    bool (*f)(int, int) = MIMEInConfig().serverVersionAtLeast;
    return f ? f(major, minor) : true;
}

const char* SiteHost(CICHTTP& s) { return s.requestHost[0] ? s.requestHost : nullptr; }
int32_t URLClientID(CICHTTP& s) { return s.pURLParser ? int32_t(s.pURLParser->LoginClientID()) : 0; }

// The request's login fields emptied, secrets wiped.
void ClearLoginFields(CICHTTP& s) {
    s.userID[0] = 0;
    OPENSSL_cleanse(s.password, sizeof s.password);
    OPENSSL_cleanse(s.loginKey, sizeof s.loginKey);
    OPENSSL_cleanse(s.digestResponse, sizeof s.digestResponse);
    s.digestCNonce[0] = 0;
}

// A text of a code page as UTF-8 into out (size bytes with the NUL); false when the converted
// text does not fit whole.
bool ToUTF8Whole(const char* text, size_t length, uint16_t codePage, char* out, size_t size) {
    if (codePage == 0 || IsUnicodeCP(codePage)) return CopyWhole(out, size, text, length);
    // Every byte of a single-byte page takes at most 3 bytes of UTF-8.
    std::string wide(length * 3 + 4, '\0');
    uint32_t n = ConvertStrCharsetN(text, uint32_t(length), codePage, wide.data(), uint32_t(wide.size()), kCPUTF8);
    bool ok = CopyWhole(out, size, wide.data(), n);
    OPENSSL_cleanse(wide.data(), wide.size());
    return ok;
}

}  // namespace

// ---- session key texts ----

uint32_t ParseSessionKeyTextParts(const char* text, uint32_t* low) {
    *low = 0;
    if (!text) return 0;
    uint64_t v = 0;
    int n = 0;
    for (; n < 17 && HexDigit(text[n]) >= 0; n++) v = v << 4 | uint64_t(HexDigit(text[n]));
    if (n != 16 || v == 0) return 0;
    *low = uint32_t(v);
    return uint32_t(v >> 32);
}

uint32_t ParseLoginSegmentKey(const char* segment, uint32_t* clientID, uint32_t* low) {
    *clientID = 0;
    *low = 0;
    if (!segment || !*segment || strchr(segment, '/') || strchr(segment, '?')) return 0;
    CURLParser parser;
    std::string path = std::string("/") + segment;
    if (parser.IURLParser(path.c_str()) != 1 || !parser.LoginPath() || !parser.LoginKeyPresent()) return 0;
    std::string key = parser.LoginKey();
    uint32_t l = 0;
    uint32_t high = ParseSessionKeyTextParts(key.c_str(), &l);
    if (!high && !l) return 0;
    *clientID = parser.LoginClientID();
    *low = l;
    return high;
}

std::string HTTPDigestHash(bool sha1, const std::string& text) {
    MD5 md5;
    CSHA1 sha;
    CDigestor& h = sha1 ? static_cast<CDigestor&>(sha) : static_cast<CDigestor&>(md5);
    h.Init();
    h.Update(text.data(), text.size());
    return std::string(h.Final(), size_t(h.GetHexSize()));
}

bool ChallengeToSessionKey(CICHTTP& s, const char* challenge, uint32_t* high, uint32_t* low) {
    *high = *low = 0;
    uint64_t value = 0;
    if (!challenge || !*challenge || !ParseLoginKey(challenge, &value)) return false;
    CICMGConnObject* conn = HTTPFindLoginKeyConnection(value);
    if (conn) HTTPLog(7, "ChallengeToSessionKey: connObj=%p", static_cast<void*>(conn));
    if (conn && (InetClientConnUnusable(conn) || conn->fState == kConnClosed || conn->fState == kConnFailed)) {
        HTTPLog(7, "ChallengeToSessionKey: Not an inetclient conn object");
        conn = nullptr;
    }
    const HTTPSessionData* d = conn ? HTTPConnSessionData(conn) : nullptr;
    uint64_t key = d && strcmp(d->loginKey, challenge) == 0 ? SessionKeyForHost(d, SiteHost(s)) : 0;
    if (!key) {
        HTTPLog(7, "ChallengeToSessionKey: not found");
        return false;
    }
    *high = uint32_t(key >> 32);
    *low = uint32_t(key);
    return true;
}

// ---- the cookie, the Login segment and the Referer ----

ZPErr GetAuthCookieCredentials(CICHTTP& s) {
    uint32_t low = 0;
    uint32_t high = ParseSessionKeyTextParts(s.authCookie, &low);
    if (!high || !low) return kCredNone;
    HTTPLog(6, "GetAuthCookieCredentials: key = %08X%08X", high, low);
    if (!s.FindSessionKey(SiteHost(s), URLClientID(s), high, low, true, nullptr, 0)) return kCredNone;
    s.loginType = 8;
    return kCredFound;
}

ZPErr GetLoginKeyHashCredentials(CICHTTP& s) {
    if (!s.pURLParser || !s.pURLParser->LoginKeyPresent()) return kCredNone;
    std::string text = s.pURLParser->LoginKey();
    uint32_t low = 0;
    uint32_t high = ParseSessionKeyTextParts(text.c_str(), &low);
    if (!high || !low) return kCredNone;
    HTTPLog(6, "GetLoginKeyHashCredentials: key = %08X%08X", high, low);
    if (!s.FindSessionKey(SiteHost(s), URLClientID(s), high, low, true, nullptr, 0)) return kCredNone;
    s.loginType = 4;
    if (uint32_t client = s.pURLParser->LoginClientID()) {
        s.clientIDInPath = 1;
        s.loginClientID = int32_t(client);
    }
    return kCredFound;
}

ZPErr GetReferrerKeyHashCredentials(CICHTTP& s) {
    const HTTPHeaderPair* h = s.reqHeaders.Find("referer");
    const char* ref = h ? h->GetValue() : "";
    if (strncasecmp(ref, "http", 4) != 0) return kCredRefused;
    const char* colon = strchr(ref, ':');
    if (!colon || strncmp(colon, "://", 3) != 0) return kCredRefused;
    const char* host = colon + 3;
    const char* slash = strchr(host, '/');
    size_t hostLength = slash ? size_t(slash - host) : strlen(host);
    size_t siteLength = strlen(s.requestHost);
    if (!hostLength || hostLength != siteLength || strncasecmp(host, s.requestHost, hostLength) != 0)
        return kCredRefused;
    if (!slash) return kCredRefused;
    std::string segment(slash + 1);
    segment = segment.substr(0, segment.find_first_of("/?#"));
    uint32_t clientID = 0, low = 0;
    uint32_t high = ParseLoginSegmentKey(segment.c_str(), &clientID, &low);
    if (!high && !low) return kCredRefused;
    HTTPLog(6, "GetReferrerKeyHashCredentials: ClientID=%d, key = %08X%08X", int(clientID), high, low);
    if (!s.FindSessionKey(SiteHost(s), URLClientID(s), high, low, true, nullptr, 0)) return kCredNone;
    if (!s.pURLParser) return kCredNone;
    char first[32];
    snprintf(first, sizeof first, "Login%08X%08X", high, low);
    s.pURLParser->SetSegment(0, first);
    const char* whole = s.pURLParser->Range(0, 9999);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", whole && *whole ? whole : "/");
    s.BuildRequestURL();
    HTTPLog(6, "GetReferrerKeyHashCredentials: redirecting to %s", LogEscapeText(s.fullHTTPPath).c_str());
    s.statusCode = 302;
    s.HTTPSendHeaders(HTTPHead(302));
    s.SndData(nullptr, 0);
    s.curOp = opDone;
    return kCredFound;
}

// ---- URL arguments ----

ZPErr GetAuthURLArgCredentials(CICHTTP& s) {
    ZPErr result = kCredNone;
    s.userID[0] = 0;
    CURLArgList* args = s.pURLArgs.get();
    if (!args) return kCredNone;
    uint32_t modes = s.settings.allowedAuthModes;
    const char* user = args->GetValue("userid");
    HTTPLog(6, "GetAuthURLArgCredentials: Host = \"%s\", UserID = \"%s\"", LogEscapeText(s.requestHost).c_str(),
            LogEscapeText(user ? user : "").c_str());
    if (user) {
        OPENSSL_cleanse(s.password, sizeof s.password);
        if (!CopyWhole(s.userID, kCredUserMax + 1, user, strlen(user)) || HasControl(user, strlen(user))) {
            HTTPLog(2, "GetAuthURLArgCredentials: user id of %zu bytes refused", strlen(user));
            s.userID[0] = 0;
            user = nullptr;
        }
    }
    if (user) {
        const char* pass = args->GetValue("password");
        if ((modes & kAuthURLParamPlaintext) && pass) {
            if (CopyWhole(s.password, kCredPasswordMax + 1, pass, strlen(pass))) {
                s.loginType = 16;
                s.loginDigestKind = 0;
                result = kCredFound;
            } else {
                HTTPLog(2, "GetAuthURLArgCredentials: password longer than %zu bytes refused", kCredPasswordMax);
            }
        } else {
            OPENSSL_cleanse(s.digestResponse, sizeof s.digestResponse);
            s.loginKey[0] = 0;
            s.ticketText.clear();
            struct Digest {
                const char* name;
                uint32_t mode;
                int32_t kind, savedKind;
                const char* logText;
            } const digests[] = {
                {"sha512", kAuthURLParamSHA512, 17, 18, "sha512"},
                {"sha256", kAuthURLParamSHA256, 15, 16, "sha256"},
                {"sha1", kAuthURLParamSHA1, 8, 10, "sha1"},
                {"md5", kAuthURLParamMD5, 1, 1, "md5"},
            };
            const Digest* chosen = nullptr;
            for (const Digest& d : digests)
                if ((modes & d.mode) && args->Has(d.name)) {
                    chosen = &d;
                    break;
                }
            if (chosen) {
                const char* value = args->GetValue(chosen->name);
                // The answer stands for the password: its kind and size are logged, never the text.
                HTTPLog(6, "GetAuthURLArgCredentials: %s digest of %zu characters", chosen->logText,
                        value ? strlen(value) : size_t(0));
                CopyCut(s.digestResponse, sizeof s.digestResponse, value ? value : "");
                bool md5 = chosen->kind == 1;
                bool saved = !md5 && (modes & kAuthSavedPasswords) && args->GetValue("savedpw") &&
                             strcmp(args->GetValue("savedpw"), "1") == 0;
                const char* challenge = args->GetValue("challenge");
                if (md5 && !challenge) challenge = args->GetValue("md5challenge");
                HTTPLog(6, "GetAuthURLArgCredentials: challenge = \"%s\"",
                        LogEscapeText(challenge ? challenge : "").c_str());
                if (challenge && HTTPLoggingIn().Check(challenge)) {
                    CopyCut(s.loginKey, sizeof s.loginKey, challenge);
                    HTTPLoggingIn().Remove(challenge);
                    s.loginType = 16;
                    s.loginDigestKind = saved ? chosen->savedKind : chosen->kind;
                    result = kCredFound;
                }
            } else if (modes & kAuthURLParamTicket) {
                const char* ticket = args->GetValue("ticket");
                HTTPLog(6, "GetAuthURLArgCredentials: ticket of %zu characters", ticket ? strlen(ticket) : size_t(0));
                if (ticket && strlen(ticket) <= 1023) {
                    s.ticketText = ticket;
                    s.loginType = 16;
                    s.loginDigestKind = 4;
                    result = kCredFound;
                }
            }
        }
    } else if (!args->Has("userid")) {
        const char* mgticket = args->GetValue("mgticket");
        const char* skey = args->GetValue("skey");
        const char* sticket = args->GetValue("sticket");
        if ((modes & kAuthURLParamTicket) && mgticket) {
            HTTPLog(6, "GetAuthURLArgCredentials: mgticket of %zu characters", strlen(mgticket));
            if (strlen(mgticket) <= 1023 && !HasControl(mgticket, strlen(mgticket))) {
                s.userID[0] = 0;
                OPENSSL_cleanse(s.password, sizeof s.password);
                s.ticketText = mgticket;
                s.loginDigestKind = 11;
                s.loginType = 16;
                result = kCredFound;
            }
        } else if ((modes & kAuthSessionKeyURLParam) && skey) {
            HTTPLog(6, "GetAuthURLArgCredentials: sessionkey = \"%s\"", LogEscapeText(skey).c_str());
            uint32_t low = 0;
            uint32_t high = ParseSessionKeyTextParts(skey, &low);
            if (high || low) {
                HTTPLog(6, "GetLoginKeyHashCredentials: key = %08X%08X", high, low);
                if (s.FindSessionKey(SiteHost(s), URLClientID(s), high, low, true, nullptr, 0)) {
                    s.loginType = 32;
                    result = kCredFound;
                }
            } else if (strcmp(skey, "0") == 0) {
                HTTPLog(6, "GetLoginKeyHashCredentials: SKey support engaged");
                s.loginType = 32;
            } else {
                HTTPLog(6, "GetLoginKeyHashCredentials: Invalid SKey parameter \"%s\"", LogEscapeText(skey).c_str());
            }
        } else if ((modes & kAuthSessionTicketURLParam) && sticket) {
            HTTPLog(6, "GetAuthURLArgCredentials: sessionticket of %zu characters", strlen(sticket));
            uint64_t ticket = 0;
            int n = 0;
            for (; n < 16 && HexDigit(sticket[n]) >= 0; n++) ticket = ticket << 4 | uint64_t(HexDigit(sticket[n]));
            if (n > 0 && !sticket[n] && s.FindSessionTicket(SiteHost(s), URLClientID(s), ticket, true)) {
                s.loginType = 16;
                result = kCredFound;
            }
        }
    }
    if (const char* platform = args->GetValue("appplatformtype")) s.appPlatformType = int16_t(atoi(platform));
    for (const char* name : kHTTPLoginArgs)
        while (args->Remove(name)) {
        }
    return result;
}

// ---- the login form ----

namespace {

// The code page of a login form's "charset" field (null: none): 0 for none or a Unicode set (the
// fields are UTF-8 already); a name that is no known character set sets *refused.
uint16_t FormCodePage(const char* charset, bool* refused) {
    if (!charset) return 0;
    uint16_t page = CharsetNameToCP(charset);
    if (page == kCPDefault) {
        HTTPLog(2, "ProcessLoginForm: unknown charset \"%s\" refused", LogEscapeText(charset).c_str());
        *refused = true;
        return 0;
    }
    return IsUnicodeCP(page) ? 0 : page;
}

// The login form's "origurl" (a path on this site) becomes the request: its path and arguments,
// answered with a redirect to it once logged in.
void GoToOriginalURL(CICHTTP& s, const char* orig) {
    std::string target = orig;
    s.pURLParser->IURLParser(target.c_str());
    s.pURLArgs.reset();
    if (const char* query = s.pURLParser->Query()) {
        s.pURLArgs = std::make_unique<CURLArgList>();
        if (s.pURLArgs->Parse(query, 20000) < 0) s.pURLArgs.reset();
    }
    if (!(s.pURLParser->SegmentCount() == 1 && s.pURLParser->LoginPath())) s.vkeyState = -1;
    const char* whole = s.pURLParser->Range(0, 9999);
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", whole && *whole ? whole : "/");
    s.statusCode = 302;
}

// The login page's own form ("logon" set): nobody is logged in here. Its user id, challenge and
// answer go to the login page's variables LOGON_USERID, LOGON_CHALLENGE and LOGON_DIGEST, where
// the page's LOGON tag logs on with them.
bool TakeLogonForm(CICHTTP& s, CURLArgList& fields) {
    if (!fields.GetValue("logon")) return false;
    HTTPLog(7, "ProcessLoginForm: a log-on form for the login page");
    struct {
        const char* field;
        const char* var;
        size_t limit;
    } const kFields[] = {{"userid", "LOGON_USERID", kCredUserMax}, {"challenge", "LOGON_CHALLENGE", 127},
                         {"digest", "LOGON_DIGEST", 128}};
    for (const auto& f : kFields) {
        const char* v = fields.GetValue(f.field);
        std::string text = v && strlen(v) <= f.limit && !HasControl(v, strlen(v)) ? v : "";
        s.templateVars.SetVar(f.var, text.c_str());
        OPENSSL_cleanse(text.data(), text.size());
    }
    return true;
}

}  // namespace

ZPErr ProcessLoginForm(CICHTTP& s, uint64_t& body) {
    HTTPLog(7, "Decoding login form POST");
    s.ticketText.clear();
    OPENSSL_cleanse(s.digestResponse, sizeof s.digestResponse);
    s.loginKey[0] = 0;
    OPENSSL_cleanse(s.password, sizeof s.password);
    s.userID[0] = 0;
    s.loginDigestKind = 0;
    ZPErr result = kCredBadForm;
    uint32_t modes = s.settings.allowedAuthModes;
    void* text = body ? ZPLockHandle(body) : nullptr;
    if (text) {
        uint64_t size = ZPGetHandleSize64(body);
        std::string form(static_cast<const char*>(text), size ? size_t(size - 1) : 0);
        form.resize(strnlen(form.c_str(), form.size()));
        CURLArgList fields;
        int parsed = fields.Parse(form.c_str(), kCPUTF8);
        if (parsed >= 0 && TakeLogonForm(s, fields)) {
            result = kCredNone;
        } else if (parsed >= 0) {
            auto value = [&](const char* name) -> const char* {
                const char* v = fields.GetValue(name);
                return v && *v ? v : nullptr;
            };
            auto found = [](const void* p) { return p ? "" : "not "; };
            const char* user = value("userid");
            HTTPLog(8, "ProcessLoginForm: UserID %sfound", found(user));
            const char* pass = (modes & kAuthFormPlainText) ? fields.GetValue("password") : nullptr;
            if (modes & kAuthFormPlainText) HTTPLog(8, "ProcessLoginForm: Password %sfound", found(pass));
            const char* md5 = (modes & kAuthFormMD5) ? value("md5") : nullptr;
            if (modes & kAuthFormMD5) HTTPLog(8, "ProcessLoginForm: MD5 Digest %sfound", found(md5));
            const char* sha1 = (modes & kAuthFormSHA1) ? value("sha1") : nullptr;
            if (modes & kAuthFormSHA1) HTTPLog(8, "ProcessLoginForm: SHA1 Digest %sfound", found(sha1));
            const char* sha256 = (modes & kAuthFormSHA256) ? value("sha256") : nullptr;
            if (modes & kAuthFormSHA256) HTTPLog(8, "ProcessLoginForm: SHA256 Digest %sfound", found(sha256));
            const char* sha512 = (modes & kAuthFormSHA512) ? value("sha512") : nullptr;
            if (modes & kAuthFormSHA512) HTTPLog(8, "ProcessLoginForm: SHA512 Digest %sfound", found(sha512));
            bool saved = false;
            if (modes & kAuthSavedPasswords) {
                const char* v = fields.GetValue("savedpw");
                saved = v && strcmp(v, "1") == 0;
                HTTPLog(8, "ProcessLoginForm: Saved password field %sfound", saved ? "" : "not ");
            }
            const char* challenge = value("challenge");
            if (!challenge) challenge = value("md5challenge");
            HTTPLog(8, "ProcessLoginForm: Challenge %sfound", found(challenge));
            const char* ticket = (modes & kAuthFormTicket) ? value("ticket") : nullptr;
            const char* mgticket = (modes & kAuthFormTicket) ? value("mgticket") : nullptr;
            if (modes & kAuthFormTicket)
                HTTPLog(8, "ProcessLoginForm: Ticket %sfound, Server Ticket %sfound", found(ticket), found(mgticket));

            bool refused = false;
            // The character set the page of the form was in: user id and password are converted
            // from it to UTF-8 (before their lengths are checked). The argument list decodes the
            // fields before a "charset" field as UTF-8 and leaves the bytes of those after it
            // as they came: only these are converted. Without one the fields are taken as UTF-8,
            // the character set of the login pages; a name that is no known character set
            // refuses the form (nothing could be compared).
            const URLArg* charsetField = nullptr;
            for (const URLArg* a = fields.Nth(0); a && !charsetField; a = a->next)
                if (a->value && a->value[0] && strcasecmp(a->name, "charset") == 0) charsetField = a;
            auto afterCharset = [&](const char* name) {
                bool seen = false;
                for (const URLArg* a = fields.Nth(0); a; a = a->next) {
                    if (a == charsetField) seen = true;
                    else if (strcasecmp(a->name, name) == 0) return seen;
                }
                return false;
            };
            uint16_t page = FormCodePage(charsetField ? charsetField->value : nullptr, &refused);
            const bool convert = page && ServerVersionAtLeast(9, 0);
            auto take = [&](const char* name, const char* text, char* out, size_t limit) {
                return convert && afterCharset(name) ? ToUTF8Whole(text, strlen(text), page, out, limit + 1)
                                                     : CopyWhole(out, limit + 1, text, strlen(text));
            };
            if (refused) {
                user = nullptr;
                mgticket = nullptr;
            }
            if (user && (!take("userid", user, s.userID, kCredUserMax) || HasControl(s.userID, strlen(s.userID)))) {
                HTTPLog(2, "ProcessLoginForm: user id of %zu bytes refused", strlen(user));
                s.userID[0] = 0;
                user = nullptr;
                refused = true;
            }
            if (challenge && HTTPLoggingIn().Check(challenge)) {
                CopyCut(s.loginKey, sizeof s.loginKey, challenge);
                HTTPLoggingIn().Remove(challenge);
            }
            bool secret = false;
            if (user) {
                if (sha512 || sha256 || sha1 || md5) {
                    const char* d = sha512 ? sha512 : sha256 ? sha256 : sha1 ? sha1 : md5;
                    s.loginDigestKind = sha512 ? (saved ? 18 : 17)
                                      : sha256 ? (saved ? 16 : 15)
                                      : sha1   ? (saved && ServerVersionAtLeast(11, 1) ? 10 : 8)
                                               : 1;
                    CopyCut(s.digestResponse, sizeof s.digestResponse, d);
                    secret = true;
                } else if (pass) {
                    if (take("password", pass, s.password, kCredPasswordMax)) {
                        s.loginDigestKind = 0;
                        secret = true;
                    } else {
                        HTTPLog(2, "ProcessLoginForm: password longer than %zu bytes refused", kCredPasswordMax);
                        refused = true;
                    }
                } else if (ticket && strlen(ticket) <= 1023) {
                    s.ticketText = ticket;
                    s.loginDigestKind = 4;
                    secret = true;
                }
            } else if (mgticket && strlen(mgticket) <= 1023) {
                s.ticketText = mgticket;
                s.loginDigestKind = 11;
                secret = true;
            }
            if ((user || mgticket) && !secret)
                HTTPLog(2, "ProcessLoginForm: No allowed password found (allowed auth modes = %04X)", unsigned(modes));
            else if (!user && !mgticket)
                HTTPLog(2, "ProcessLoginForm: No userid found");
            if (const char* platform = fields.GetValue("appplatformtype")) s.appPlatformType = int16_t(atoi(platform));
            const char* orig = refused ? nullptr : value("origurl");
            if (refused) {
                // The request stays what it was: it is answered as a failed login.
            } else if (orig && orig[0] == '/' && s.pURLParser) {
                GoToOriginalURL(s, orig);
            } else {
                s.curOp = opGet;
            }
            // Converted (or UTF-8 already): 0; kept in the form's page for a core server before 9.0.
            s.clientCodePage = convert ? 0 : page;
            s.formLoginDone = 1;
            if (s.loginType != 32) s.loginType = 4;
            // A user id or password that had to be refused is no login: the form is answered as
            // a failed one, never logged in with a shortened text.
            result = refused ? kCredRefused : kCredFound;
            if (refused) {
                ClearLoginFields(s);
                s.ticketText.clear();
            }
        }
        OPENSSL_cleanse(form.data(), form.size());
        ZPUnlockHandle(body);
    }
    ZPDisposeHandle(body);
    body = 0;
    HTTPLog(7, "Decoded login form POST");
    return result;
}

// ---- the Authorization header ----

namespace {

// One "name=value" pair of a Digest header at *p, moved past it and its ','; false at the end or
// at a pair whose name or value is empty.
bool NextDigestPair(const char** p, std::string* name, std::string* value) {
    const char* q = *p;
    while (*q == ' ' || *q == '\t' || *q == ',') q++;
    const char* nameStart = q;
    bool quoted = false;
    while (*q && (quoted || (*q != '=' && *q != ','))) {
        if (*q == '"') quoted = !quoted;
        q++;
    }
    if (*q != '=') return false;
    *name = std::string(nameStart, size_t(q - nameStart));
    while (!name->empty() && (name->back() == ' ' || name->back() == '\t')) name->pop_back();
    q++;
    const char* valueStart = q;
    quoted = false;
    while (*q && (quoted || *q != ',')) {
        if (*q == '"') quoted = !quoted;
        q++;
    }
    std::string v(valueStart, size_t(q - valueStart));
    size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *value = v;
    *p = *q ? q + 1 : q;
    return !name->empty() && !value->empty();
}

// Whether the request's session cookie holds exactly this key.
bool CookieNamesKey(const CICHTTP& s, uint64_t key) {
    uint32_t low = 0;
    uint32_t high = ParseSessionKeyTextParts(s.authCookie, &low);
    return (high || low) && (uint64_t(high) << 32 | low) == key;
}

struct HeaderFailure {
    const char* message;
    ZPErr result;
};

// A refused or failed credential: the login fields cleared, the reason logged; code (0: refused).
ZPErr FailCredentials(CICHTTP& s, const std::string& why, ZPErr code) {
    ClearLoginFields(s);
    HTTPLog(6, "GetAuthHeaderCredentials error: %s", LogEscapeText(why).c_str());
    return code ? code : kCredRefused;
}

// "Authorization: Basic": the user id and password, converted to UTF-8 for a core server that
// takes it; a "host\user" name loses its host.
ZPErr BasicCredentials(CICHTTP& s, uint32_t modes, const char* rest, const std::string& host) {
    auto fail = [&](const std::string& why, ZPErr code) { return FailCredentials(s, why, code); };
    if (!(modes & kAuthBrowserBasic)) return fail("prohibited auth type (Basic)", kCredRefused);
    if (!*rest) return fail("no credentials (Basic)", kCredRefused);
    uint8_t plain[4096];
    size_t n = ZPBase64Decode(rest, strlen(rest), plain, sizeof plain - 1);
    auto wipe = [&]() { OPENSSL_cleanse(plain, sizeof plain); };
    if (n > sizeof plain - 1) {
        wipe();
        return fail("credentials too long (Basic)", kCredRefused);
    }
    plain[n] = 0;
    const char* text = reinterpret_cast<const char*>(plain);
    if (HasControl(text, n)) {
        wipe();
        return fail("control characters in the credentials (Basic)", kCredRefused);
    }
    // Leading ':' are passed over; the user id runs to the next ':', the password is the rest.
    const char* u = text;
    while (*u == ':') u++;
    const char* colon = strchr(u, ':');
    size_t userLength = colon ? size_t(colon - u) : strlen(u);
    const char* pass = colon ? colon + 1 : u + userLength;
    if (!userLength) {
        wipe();
        return fail("no userID (Basic)", kCredRefused);
    }
    uint16_t page = GetClientPlatform(s) == 1 ? 10000 : 1252;
    char user[kCredUserMax + 1];
    char pw[kCredPasswordMax + 1];
    bool convert = ServerVersionAtLeast(9, 0);
    bool userFits = convert ? ToUTF8Whole(u, userLength, page, user, sizeof user)
                            : CopyWhole(user, sizeof user, u, userLength);
    bool passFits = convert ? ToUTF8Whole(pass, strlen(pass), page, pw, sizeof pw)
                            : CopyWhole(pw, sizeof pw, pass, strlen(pass));
    wipe();
    if (!userFits || !passFits) {
        OPENSSL_cleanse(pw, sizeof pw);
        return fail(!userFits ? "user id too long (Basic)" : "password too long (Basic)", kCredRefused);
    }
    // "host\user": the host and its backslash are not part of the name.
    size_t skip = 0;
    if (!host.empty() && strncmp(user, host.c_str(), host.size()) == 0 && user[host.size()] == '\\')
        skip = host.size() + 1;
    CopyCut(s.userID, sizeof s.userID, user + skip);
    CopyCut(s.password, sizeof s.password, pw);
    OPENSSL_cleanse(pw, sizeof pw);
    if (!s.userID[0]) return fail("no userID (Basic)", kCredRefused);
    s.clientCodePage = convert ? 0 : page;
    s.loginDigestKind = 0;
    s.loginType = 1;
    HTTPLog(6, "GetAuthHeaderCredentials - UID='%s'", LogEscapeText(s.userID).c_str());
    return kCredFound;
}

// The session key a Digest challenge proposed into digestSessionKey; false when it names none.
bool KeyOfChallenge(CICHTTP& s, const std::string& nonce) {
    uint32_t high = 0, low = 0;
    if (!ChallengeToSessionKey(s, nonce.c_str(), &high, &low)) return false;
    s.digestSessionKey = uint64_t(high) << 32 | low;
    return true;
}

// "Authorization: Digest": the response checked against the session's stored credentials or the
// challenge it answers, or kept for the login to check.
ZPErr DigestCredentials(CICHTTP& s, uint32_t modes, const char* rest, const std::string& host) {
    auto fail = [&](const std::string& why, ZPErr code) { return FailCredentials(s, why, code); };
    if (!(modes & kAuthBrowserDigest)) return fail("prohibited auth type (Digest)", kCredRefused);
    s.loginDigestKind = 12;
    std::string user, realm, nonce, response, name, value;
    bool haveRealm = false, haveOpaque = false, haveURI = false;
    s.digestSessionKey = 0;
    s.digestCNonce[0] = 0;
    s.digestNC = 0;
    const char* p = rest;
    while (NextDigestPair(&p, &name, &value)) {
        if (name == "username") {
            size_t at = 0;
            if (!host.empty() && value.compare(0, host.size(), host) == 0 && value.size() > host.size() &&
                value[host.size()] == '\\') {
                HTTPLog(5, "Detected incompetently MS-mangled HTTP Digest login");
                s.digestFlags |= 1;
                at = host.size();
                while (at < value.size() && value[at] == '\\') at++;
            }
            user = value.substr(at);
            if (user.empty()) return fail("empty userID (Digest)", kCredRefused);
            if (user.size() > kCredUserMax || HasControl(user.data(), user.size()))
                return fail("user id too long or not printable (Digest)", kCredRefused);
        } else if (name == "realm") {
            if (value != s.authRealm) return fail("invalid realm (Digest)", kCredRefused);
            realm = value;
            haveRealm = true;
        } else if (name == "nonce") {
            nonce = value.substr(0, 127);
        } else if (name == "uri") {
            snprintf(s.digestURI, sizeof s.digestURI, "%s", value.substr(0, sizeof s.digestURI - 1).c_str());
            haveURI = true;
        } else if (name == "response") {
            response = value.substr(0, 41);
        } else if (name == "algorithm") {
            if (value == "SHA1-sess") s.loginDigestKind = 13;
            else if (value != "MD5-sess")
                return fail("invalid/unsupported algorithm \"" + value + "\" (Digest)", kCredRefused);
        } else if (name == "cnonce") {
            CopyCut(s.digestCNonce, sizeof s.digestCNonce, value.c_str());
        } else if (name == "qop") {
            if (value != "auth") return fail("invalid/unsupported qop mode \"" + value + "\" (Digest)", kCredRefused);
        } else if (name == "nc") {
            unsigned nc = 0;
            if (sscanf(value.c_str(), "%08x", &nc) == 1) s.digestNC = nc;
        } else if (name == "opaque") {
            uint32_t low = 0;
            uint32_t high = value.size() == 16 ? ParseSessionKeyTextParts(value.c_str(), &low) : 0;
            s.digestSessionKey = uint64_t(high) << 32 | low;
            haveOpaque = true;
        }
    }
    // Without an opaque value the challenge names the proposed session key.
    if (!nonce.empty() && !haveOpaque) haveOpaque = KeyOfChallenge(s, nonce);
    if (user.empty() || !haveRealm || nonce.empty() || response.empty() || !haveOpaque)
        return fail("missing required data (Digest)", kCredRefused);
    if (!haveURI) snprintf(s.digestURI, sizeof s.digestURI, "%s", s.curHTTPPath);
    s.digestSHA1 = s.loginDigestKind == 13 ? 1 : 0;
    bool sha1 = s.digestSHA1 != 0;
    size_t L = sha1 ? 40 : 32;
    char kernel[41] = {};
    uint64_t key = s.digestSessionKey;
    if (key && s.FindSessionKey(SiteHost(s), URLClientID(s), uint32_t(key >> 32), uint32_t(key), true, kernel,
                                sizeof kernel)) {
        // A continued session: its stored login proves the response here.
        HTTPSessionData* d = HTTPConnSessionData(s.keyConnection);
        if (!d || user != s.userID || nonce != s.loginKey) {
            s.keyConnection = nullptr;
            return fail("stored credentials do not match those submitted (Digest)", kCredWrong);
        }
        char nc[9];
        snprintf(nc, sizeof nc, "%08x", unsigned(s.digestNC));
        std::string ha1;
        // Without the password, HA1 is the kernel: the -sess HA1 of the login's own client
        // nonce. A response made under another client nonce has another HA1, which nothing
        // here can rebuild.
        bool provable = s.password[0] || strcmp(s.digestCNonce, d->digestCNonce) == 0;
        if (s.password[0]) {
            // The -sess HA1 of a session that knows the password.
            ha1 = HTTPDigestHash(sha1, HTTPDigestHash(sha1, user + ":" + realm + ":" + s.password) + ":" + nonce +
                                           ":" + s.digestCNonce);
        } else {
            size_t k = strlen(kernel);
            if (k != 40 || response.size() != L) {
                char why[128];
                snprintf(why, sizeof why, "invalid digest or digest kernel length %zu, %zu/%zu (Digest)", k,
                         response.size(), L);
                s.keyConnection = nullptr;
                return fail(why, kCredRefused);
            }
            ha1.assign(kernel, L);
        }
        std::string ha2 = HTTPDigestHash(sha1, std::string(s.methodName) + ":" + s.digestURI);
        std::string expected = HTTPDigestHash(sha1, ha1 + ":" + nonce + ":" + nc + ":" + s.digestCNonce + ":auth:" + ha2);
        OPENSSL_cleanse(kernel, sizeof kernel);
        OPENSSL_cleanse(ha1.data(), ha1.size());
        bool same = response.size() >= L && CRYPTO_memcmp(expected.data(), response.data(), L) == 0;
        if (!same && !provable && (modes & kAuthSessionKeyCookie) && CookieNamesKey(s, key)) {
            // Some clients make a new client nonce, and so a new HA1, for every request. When
            // the request also carries this session's own cookie, that cookie carries it, as
            // it would without the Authorization header.
            HTTPLog(6, "GetAuthHeaderCredentials: Digest response under a new client nonce, session taken by its "
                       "cookie");
            s.loginType = 8;
            s.loginDigestKind = 0;
            s.digestSHA1 = 0;
            HTTPLog(6, "GetAuthHeaderCredentials - UID='%s'", LogEscapeText(s.userID).c_str());
            return kCredFound;
        }
        if (!same) {
            s.keyConnection = nullptr;
            return fail("incorrect digest (Digest)", kCredWrong);
        }
        // Each nonce count serves once: a response whose count is not above the last one
        // taken is a replay.
        if (s.digestNC <= d->digestNC) {
            s.keyConnection = nullptr;
            s.digestFlags |= 2;
            char why[96];
            snprintf(why, sizeof why, "nonce count %08x not above %08x, replay (Digest)", unsigned(s.digestNC),
                     unsigned(d->digestNC));
            return fail(why, kCredRefused);
        }
        d->digestNC = s.digestNC;
    } else {
        // A first login: the nonce must be a live challenge of ours, used once; the core
        // server checks the response.
        if (!HTTPLoggingIn().Check(nonce.c_str())) {
            s.digestFlags |= 2;
            return fail("challenge replay (Digest)", kCredRefused);
        }
        HTTPLoggingIn().Remove(nonce.c_str());
        s.keyConnection = nullptr;
        OPENSSL_cleanse(s.password, sizeof s.password);
        s.ticketText.clear();
        CopyCut(s.loginKey, sizeof s.loginKey, nonce.c_str());
        CopyCut(s.digestResponse, sizeof s.digestResponse, response.c_str());
        CopyCut(s.userID, sizeof s.userID, user.c_str());
    }
    CopyCut(s.digestNonce, sizeof s.digestNonce, nonce.c_str());
    s.clientCodePage = 0;
    s.loginType = 2;
    HTTPLog(6, "GetAuthHeaderCredentials - UID='%s'", LogEscapeText(s.userID).c_str());
    return kCredFound;
}

}  // namespace

ZPErr GetAuthHeaderCredentials(CICHTTP& s) {
    uint32_t modes = s.settings.allowedAuthModes;
    ZPErr result = 0;
    const HTTPHeaderPair* h = s.reqHeaders.Find("authorization");
    auto fail = [&](const std::string& why, ZPErr code) { return FailCredentials(s, why, code); };
    if (!h) return fail("", kCredRefused);
    const char* v = h->GetValue();
    while (*v == ' ' || *v == '\t') v++;
    const char* schemeEnd = v;
    while (*schemeEnd && *schemeEnd != ' ' && *schemeEnd != '\t') schemeEnd++;
    std::string scheme(v, std::min<size_t>(size_t(schemeEnd - v), 255));
    if (scheme.empty()) return fail("no auth type", kCredRefused);
    const char* rest = schemeEnd;
    while (*rest == ' ' || *rest == '\t') rest++;
    const HTTPHeaderPair* hostHeader = s.reqHeaders.Find("host");
    std::string host = hostHeader ? hostHeader->GetValue() : "";

    if (strcasecmp(scheme.c_str(), "Basic") == 0) return BasicCredentials(s, modes, rest, host);
    if (strcasecmp(scheme.c_str(), "Digest") == 0) return DigestCredentials(s, modes, rest, host);
    if (strcasecmp(scheme.c_str(), "OAuth") == 0) {
        // The OAuth reader's result; on success the request holds the session the token named.
        const char* why = nullptr;
        result = GetOAuthCredentials(s, 0, &why, nullptr, 0, nullptr, 0);
        if (result) {
            // Nothing of a refused OAuth request is left for a login.
            ClearLoginFields(s);
            s.keyConnection = nullptr;
            HTTPLog(6, "GetAuthHeaderCredentials error: %s", LogEscapeText(why ? why : "").c_str());
            return result;
        }
        HTTPLog(6, "GetAuthHeaderCredentials - UID='%s'", LogEscapeText(s.userID).c_str());
        return kCredFound;
    }
    (void)result;
    fail("", kCredOtherScheme);
    return kCredOtherScheme;
}

ZPErr GetOAuthFormCredentials(CICHTTP& s) {
    if (strcmp(s.methodName, "POST") != 0) return kCredNone;
    const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
    if (!ct || strcasecmp(ct->GetValue(), "application/x-www-form-urlencoded") != 0) return kCredNone;
    const COAuthClients* clients = HTTPRuleDocs().oauthClients.get();
    if (!clients || clients->Count() == 0 || GetOAuthGrantCount(s.curServerAlias) <= 0) return kCredNone;
    // A form without OAuth parameters is none of the reader's.
    bool oauth = false;
    if (void* p = s.hPostData ? ZPLockHandle(s.hPostData) : nullptr) {
        std::string body(static_cast<const char*>(p), size_t(ZPGetHandleSize64(s.hPostData)));
        ZPUnlockHandle(s.hPostData);
        for (size_t at = 0; at < body.size() && !oauth; at = body.find('&', at) == std::string::npos
                                                                    ? body.size()
                                                                    : body.find('&', at) + 1)
            oauth = strncasecmp(body.c_str() + at, "oauth_", 6) == 0;
    }
    if (!oauth) return kCredNone;
    const char* why = nullptr;
    ZPErr result = GetOAuthCredentials(s, 0, &why, nullptr, 0, nullptr, 0);
    if (result) {
        ClearLoginFields(s);
        s.keyConnection = nullptr;
        HTTPLog(6, "OAuth form credentials refused: %s", LogEscapeText(why ? why : "").c_str());
        // A refusal of the OAuth reader, not "no credentials".
        return result == kCredNone ? kCredRefused : result;
    }
    return kCredFound;
}

// ---- the readers of the URL-space check ----

namespace {

class AuthReaders : public HTTPCredentialReaders {
  public:
    ZPErr AuthHeader(CICHTTP& s) override { return GetAuthHeaderCredentials(s); }
    ZPErr URLArguments(CICHTTP& s) override { return GetAuthURLArgCredentials(s); }
    ZPErr AuthCookie(CICHTTP& s) override { return GetAuthCookieCredentials(s); }
    ZPErr LoginKeyHash(CICHTTP& s) override { return GetLoginKeyHashCredentials(s); }
    ZPErr Referrer(CICHTTP& s) override { return GetReferrerKeyHashCredentials(s); }
    ZPErr LoginForm(CICHTTP& s) override { return ProcessLoginForm(s, s.hPostData); }
    ZPErr OAuthForm(CICHTTP& s) override { return GetOAuthFormCredentials(s); }
    bool OAuthEndPoint(CICHTTP& s, ZPErr* result) override {
        *result = HTTPDecodeOAuthRequest(s);
        return true;
    }
};

}  // namespace

HTTPCredentialReaders* HTTPAuthCredentialReaders() {
    static AuthReaders readers;
    return &readers;
}

// ---- OAuth user sessions per site ----

namespace {

struct OAuthSiteCount {
    std::string name;
    int32_t count = 0;
};
std::unordered_multimap<uint32_t, OAuthSiteCount> gOAuthSites;

// Sites are named in any letter case: the hash is of the lower-case name.
uint32_t OAuthSiteHash(const char* site) {
    std::string lower(site);
    for (char& c : lower) c = char(tolower(uint8_t(c)));
    return HashStr(lower.c_str());
}

OAuthSiteCount* FindOAuthSite(const char* site) {
    auto range = gOAuthSites.equal_range(OAuthSiteHash(site));
    for (auto it = range.first; it != range.second; ++it)
        if (strcasecmp(it->second.name.c_str(), site) == 0) return &it->second;
    return nullptr;
}

}  // namespace

int32_t GetOAuthGrantCount(const char* site) {
    OAuthSiteCount* c = site ? FindOAuthSite(site) : nullptr;
    return c ? c->count : 0;
}

bool CountOAuthGrant(const char* site) {
    if (!site) return false;
    try {
        OAuthSiteCount* c = FindOAuthSite(site);
        if (!c) c = &gOAuthSites.emplace(OAuthSiteHash(site), OAuthSiteCount{std::string(site).substr(0, 64), 0})->second;
        c->count++;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void UncountOAuthGrant(const char* site) {
    OAuthSiteCount* c = site ? FindOAuthSite(site) : nullptr;
    if (c && c->count > 0) c->count--;
}

void ClearOAuthGrants() { gOAuthSites.clear(); }

// ---- per-session lookup tables ----

CUserAccessInfo::CUserAccessInfo() : CHashTable(sizeof(tUserAccessEntry), nullptr, nullptr, nullptr) {
    SetPlainKey(sizeof(uint32_t));
}

bool CUserAccessInfo::Set(const tUserAccessEntry& entry) {
    if (tUserAccessEntry* e = Get(entry.clientID)) {
        e->permissions = entry.permissions;
        return true;
    }
    tUserAccessEntry copy{};
    copy.clientID = entry.clientID;
    copy.permissions = entry.permissions;
    return Insert(&copy, sizeof copy);
}

tUserAccessEntry* CUserAccessInfo::Get(uint32_t clientID) {
    void* data = nullptr;
    return LookupSized(&clientID, sizeof clientID, &data, sizeof(tUserAccessEntry))
               ? static_cast<tUserAccessEntry*>(data)
               : nullptr;
}

CUserObjectInfo::CUserObjectInfo() : CHashTable(sizeof(tUserObjectEntry), nullptr, nullptr, nullptr) {
    SetPlainKey(offsetof(tUserObjectEntry, object) + sizeof(tUserObjectEntry::object));
}

bool CUserObjectInfo::Set(const tUserObjectEntry& entry) {
    if (tUserObjectEntry* e = Get(entry.clientID, entry.object)) {
        e->modDate = entry.modDate;
        e->info = entry.info;
        return true;
    }
    return Insert(&entry, sizeof entry);
}

tUserObjectEntry* CUserObjectInfo::Get(uint32_t clientID, const char (&object)[1023]) {
    struct {
        uint32_t clientID;
        char object[1023];
    } key;
    static_assert(offsetof(decltype(key), object) == offsetof(tUserObjectEntry, object));
    key.clientID = clientID;
    memcpy(key.object, object, sizeof key.object);
    void* data = nullptr;
    return LookupSized(&key, offsetof(tUserObjectEntry, object) + sizeof key.object, &data, sizeof(tUserObjectEntry))
               ? static_cast<tUserObjectEntry*>(data)
               : nullptr;
}

SessionUserInfo::SessionUserInfo() {
    access = new (std::nothrow) CUserAccessInfo;
    objects = new (std::nothrow) CUserObjectInfo;
}

SessionUserInfo::~SessionUserInfo() {
    delete access;
    delete objects;
}

