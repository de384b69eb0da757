// Credentials of requests in the login space: the mode words and lists, session key texts and
// Login segments, the order of the sources and the modes that gate them, Basic and Digest headers
// (Digest responses made by Python's hashlib: first logins, continued sessions on the digest
// kernel and on a password, nonce counts, stale and foreign nonces), URL arguments, the login
// form, the cookie and the Referer, the round trips of keys, tickets and challenges, and the
// per-session lookup tables.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/auth/auth_room.h"
#include "http/auth/http_credentials.h"
#include "http/vkey_table.h"
#include "http/http_session.h"
#include "http/http_sites.h"
#include "http/auth/web_sessions.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "zp/zp_console.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_numtext.h"

namespace {

// Each group of three bytes becomes four characters, and a tail of one or two bytes is padded to
// four. "demo:p" is two whole groups, "dem" and "o:p", and gives "ZGVtbzpw" without padding. The
// uint8_t casts matter because char may be signed: without them a byte such as 0xE4 would be
// sign-extended and its high bits would spill over the other bytes of the group.
std::string Base64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The bound is written as i + 2 < size and not i < size - 2, because size() is unsigned: for
    // an input of zero or one byte the subtraction would wrap round to a huge number.
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
    }
    // One byte left over: its 8 bits fill one character and part of a second. "demo" leaves "o",
    // 0x6F, whose upper six bits are 27 ("b") and whose lower two, moved up, are 48 ("w"), so the
    // whole text is "ZGVtbw==".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left over: 16 bits fill three characters, the last with two zero bits at its
        // end. "a:b:c" leaves ":c", which becomes "OmM" and one "=".
        uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The loop variable is unsigned char so that c >> 4 stays within 0 to 15. With a signed char, 0xE4
// would be negative and index before the table; here it gives "e4".
std::string Hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Python's hashlib computes a Digest response: algorithm (md5 or sha1), HA1 given as is or made
// from user, realm and password (plain, or the -sess form of RFC 7616), then the response over
// nonce, nc, cnonce, "auth" and H(method:uri).
std::string PythonResponse(const std::string& alg, const std::string& ha1Kind, const std::string& a,
                           const std::string& b, const std::string& c, const std::string& nonce, const std::string& nc,
                           const std::string& cnonce, const std::string& method, const std::string& uri) {
    // The order of the ten arguments is fixed by the unpacking in the script and must match the
    // list that builds the command below. Decoding and encoding both use latin-1, which maps each
    // byte to one character and back, so bytes above 127 are hashed as they were given. For the
    // kind "kernel", x already is HA1 as hexadecimal text, and y and z are ignored.
    static const char script[] =
        "import hashlib, sys\n"
        "a = [bytes.fromhex(x).decode('latin-1') for x in sys.argv[1:]]\n"
        "alg, kind, x, y, z, nonce, nc, cnonce, method, uri = a\n"
        "H = lambda s: hashlib.new(alg, s.encode('latin-1')).hexdigest()\n"
        "if kind == 'kernel': ha1 = x\n"
        "elif kind == 'plain': ha1 = H(x + ':' + y + ':' + z)\n"
        "else: ha1 = H(H(x + ':' + y + ':' + z) + ':' + nonce + ':' + cnonce)\n"
        "print(H(ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':auth:' + H(method + ':' + uri)))\n";
    // The script goes through a file, the arguments in hexadecimal: any byte passes the shell.
    char path[] = "/tmp/zr_digest_XXXXXX";
    // mkstemp replaces the six X characters in path and creates the file, so test processes
    // running side by side do not share a script. A failure here yields an empty response, which
    // is why some tests first check that the response has 32 characters.
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE* f = fdopen(fd, "w");
    fputs(script, f);
    // The script has to be flushed to the file before the interpreter opens it. fclose does that,
    // and it closes the descriptor from mkstemp too.
    fclose(f);
    std::string cmd = std::string("/usr/bin/python3 ") + path;
    // Each argument consists of hexadecimal digits alone, so none can end the single quotes around
    // it. The quotes also keep empty values as arguments: the "kernel" calls pass two empty
    // strings, and without the quotes these would vanish and shift nonce and all that follows two
    // places to the left.
    for (const std::string& s : {alg, ha1Kind, a, b, c, nonce, nc, cnonce, method, uri}) cmd += " '" + Hex(s) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (p) {
        // If the interpreter printed nothing, line is made empty and the function returns an empty
        // string rather than what happens to be in the buffer.
        if (!fgets(line, sizeof line, p)) line[0] = 0;
        pclose(p);
    }
    // The file can go only now: pclose has waited for the interpreter to end, so the script has
    // been read.
    unlink(path);
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A request of the login space on its own session object, and the pooled connections the test
// made.
class Credentials : public ::testing::Test {
  protected:
    // Session keys are looked up through a table installed for the whole process. The old one is
    // kept for TearDown, and the web sessions are cleared first so that no session of an earlier
    // test can be found by a key or nonce of this one.
    void SetUp() override {
        HTTPClearWebSessions();
        oldKeys = HTTPGetSessionKeys();
        HTTPSetSessionKeys(HTTPWebSessionKeys());
        s = NewSession();
    }
    // The order counts. Requests hold plain pointers to connections, so they are first detached,
    // then destroyed, and only then are the connections deleted. Deleting the connections earlier
    // would leave the requests with dangling pointers while they are taken down.
    void TearDown() override {
        for (auto& x : sessions) x->SetConnection(nullptr);
        sessions.clear();
        for (CICMGConnObject* c : conns) delete c;
        conns.clear();
        HTTPSetSessionKeys(oldKeys);
        HTTPClearWebSessions();
    }
    // The returned pointer is not the caller's to delete: the object belongs to sessions until
    // TearDown. As the vector holds unique_ptr, pointers handed out earlier stay valid when it
    // grows. The new object is the last element, which the tests use to get at the request that
    // Session() made.
    CICHTTP* NewSession(const char* host = "demo.example") {
        sessions.push_back(std::make_unique<CICHTTP>());
        CICHTTP* x = sessions.back().get();
        // What the request answers is collected in memory. The stream object is owned by the
        // request, so a test that wants to read the output keeps a plain pointer to it and must
        // not delete it.
        x->stream.reset(new CHTTPMemStream(""));
        x->serverVersion = x->clientVersion = 257;
        snprintf(x->requestHost, sizeof x->requestHost, "%s", host);
        // The realm must be the one that DigestParts uses by default. A Digest header that names
        // another realm is refused before anything else about it can be tested.
        snprintf(x->authRealm, sizeof x->authRealm, "Core");
        snprintf(x->methodName, sizeof x->methodName, "GET");
        snprintf(x->curHTTPPath, sizeof x->curHTTPPath, "/Login/");
        // The host is given both as the request's own field and as a header, with the same text,
        // so that code reading either sees one site.
        x->reqHeaders.Set("host", host);
        x->pURLParser = std::make_unique<CURLParser>("/Login/");
        return x;
    }
    // A logged-in web session on a new pooled connection: its key. With a kernel, the connection's
    // profile holds it as field 7023.
    uint64_t Session(const char* host, const char* user, const char* pass, const char* challenge,
                     const std::string& kernel = "", int32_t loginType = 1, uint64_t digestKey = 0,
                     const char* cnonce = "") {
        // The connection goes into conns before anything else is done with it, so TearDown deletes
        // it whatever happens afterwards. conns keeps the order of the calls: conns[0] is the
        // connection of the first Session() of a test.
        auto* c = new CICMGConnObject(-1);
        c->fState = kConnLoggedIn;
        conns.push_back(c);
        if (!kernel.empty()) {
            CInetObject* profile = c->CreateSysProfileObject(nullptr);
            FieldValue v{};
            // The length is passed explicitly because a kernel can hold zero bytes: an MD5 kernel
            // ends in four of them, and a length found by strlen would cut it short.
            SetFieldValueData(&v, kernel.data(), kernel.size(), 122, 7023, -1);  // raw bytes, as the core server sends it
            AddFieldValue(&profile->Fields, &v);
            ClearFieldValue(&v);
        }
        // A request of its own makes the session, as a login would. It stays in sessions, so the
        // session is later found by other request objects and not through leftovers in the one
        // that made it.
        CICHTTP* maker = NewSession(host);
        maker->SetConnection(c);
        // These fields must be set before MakeSessionData, which makes the session from the
        // request as it stands. With login type 2 and a digest key, that key becomes the session's
        // key: a test passes 0x1111222233334444 and expects the same number back.
        maker->loginType = loginType;
        maker->digestSessionKey = digestKey;
        snprintf(maker->digestCNonce, sizeof maker->digestCNonce, "%s", cnonce);
        HTTPSessionData* d = maker->MakeSessionData(host, user, pass, challenge, "", "");
        EXPECT_NE(d, nullptr);
        // 0 is never a valid key, so it serves as the sign of failure. Callers that depend on the
        // key assert on it.
        return d ? d->primaryKey.key : 0;
    }
    // The default request for demo.example, made anew by SetUp. It is owned by sessions like the
    // others.
    CICHTTP* s = nullptr;
    std::vector<std::unique_ptr<CICHTTP>> sessions;
    // Plain pointers that the fixture owns. TearDown deletes them after the requests that refer to
    // them are gone.
    std::vector<CICMGConnObject*> conns;
    HTTPSessionKeys* oldKeys = nullptr;
};

// The text is 16 digits with leading zeros, in upper case, and the buffer has one more place for
// the terminator. The zeros are needed: without them a key with a small upper half would have
// fewer than 16 digits and would not be read as a key at all.
std::string KeyText(uint64_t key) {
    char t[17];
    snprintf(t, sizeof t, "%016llX", static_cast<unsigned long long>(key));
    return t;
}

}  // namespace

// ---- mode bits ----

TEST(HTTPAuthModes, GroupsAreMadeOfTheirModes) {
    // The default allows every mode but the two OAuth ones; the groups hold what their names say.
    EXPECT_EQ(uint32_t(kAuthDefault), kHTTPDefaultAuthModes);
    // A zero result shows that neither OAuth bit is part of the default, where comparing with the
    // sum of both would miss a single one.
    EXPECT_EQ(kAuthDefault & (kAuthBrowserOAuth1 | kAuthBrowserOAuth2), 0u);
    EXPECT_EQ(kAuthDefault | kAuthBrowserOAuth, uint32_t(kAuthAny));
    EXPECT_EQ(uint32_t(kAuthBrowserAll), kAuthBrowserBasic | kAuthBrowserDigest | kAuthBrowserOAuth1 | kAuthBrowserOAuth2);
    EXPECT_EQ(uint32_t(kAuthFormAll), kAuthFormPlainText | kAuthFormMD5 | kAuthFormSHA1 | kAuthFormTicket |
                                          kAuthFormSHA256 | kAuthFormSHA512);
    // The group for URL arguments includes the session key and session ticket arguments, and these
    // two bits also belong to kAuthSessionKeyAll below. Clearing kAuthURLParamAll therefore turns
    // off "skey" and "sticket" as well as the user id and password arguments.
    EXPECT_EQ(uint32_t(kAuthURLParamAll), kAuthURLParamPlaintext | kAuthURLParamMD5 | kAuthURLParamSHA1 |
                                              kAuthURLParamTicket | kAuthURLParamSHA256 | kAuthURLParamSHA512 |
                                              kAuthSessionKeyURLParam | kAuthSessionTicketURLParam);
    EXPECT_EQ(uint32_t(kAuthSessionKeyAll),
              kAuthSessionKeyURLHash | kAuthSessionKeyCookie | kAuthSessionKeyURLParam | kAuthSessionTicketURLParam);
}

// ---- key texts ----

TEST(HTTPCredentialTexts, SessionKeysAndLoginSegments) {
    // A text counts as a key when it starts with exactly 16 hexadecimal digits that are not all
    // zero. A seventeenth digit spoils it, while another character such as ";" ends it. A refused
    // text gives 0, and so does the key of zeros, so no caller can take it for a session.
    struct KeyCase {
        const char* text;
        uint64_t want;
    } keys[] = {
        {"0123456789ABCDEF", 0x0123456789ABCDEFull},
        {"0123456789abcdef", 0x0123456789ABCDEFull},
        {"0123456789ABCDEF;x", 0x0123456789ABCDEFull},  // what follows the 16 digits does not matter
        {"0123456789ABCDE", 0},                          // 15 digits
        {"0123456789ABCDEF0", 0},                        // 17 digits
        {"0000000000000000", 0},
        {" 123456789ABCDEF", 0},
        {"0x23456789ABCDEF", 0},
        {"", 0},
    };
    for (const KeyCase& c : keys) {
        SCOPED_TRACE(c.text);
        // The start value is not 0, so that a refusal has to write 0 to the low half. If the
        // function left it alone, the result would be 99 and the case would fail.
        uint32_t low = 99;
        uint32_t high = ParseSessionKeyTextParts(c.text, &low);
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The function returns the high half and writes the low one: 0x01234567 and
        // 0x89ABCDEF join to 0x0123456789ABCDEF.
        EXPECT_EQ(uint64_t(high) << 32 | low, c.want);
    }
    // A segment is "Login" in any case and then the key, or "_", a client id, "_" and the key.
    // Without a client id the client is 0. Unlike the plain key text above, nothing may follow the
    // 16 digits here: a trailing "X" refuses the segment. A client id without a key is not
    // reported either, so "Login_42" gives 0 for both.
    struct SegmentCase {
        const char* segment;
        uint32_t client;
        uint64_t key;
    } segments[] = {
        {"Login0123456789ABCDEF", 0, 0x0123456789ABCDEFull},
        {"login_42_0123456789abcdef", 42, 0x0123456789ABCDEFull},
        {"Login_2147483647_0123456789ABCDEF", 2147483647u, 0x0123456789ABCDEFull},
        {"Login_42", 0, 0},
        {"Login", 0, 0},
        {"Login0123456789ABCDE", 0, 0},
        {"Login0123456789ABCDEFX", 0, 0},
        {"Logout0123456789ABCDEF", 0, 0},
        {"Login0000000000000000", 0, 0},
    };
    for (const SegmentCase& c : segments) {
        SCOPED_TRACE(c.segment);
        // Both outputs start at 7 so that a refused segment is seen to set them to 0 and not
        // merely to leave them alone.
        uint32_t client = 7, low = 7;
        uint32_t high = ParseLoginSegmentKey(c.segment, &client, &low);
        EXPECT_EQ(uint64_t(high) << 32 | low, c.key);
        EXPECT_EQ(client, c.client);
    }
}

// ---- the order of the sources ----

namespace {

// Readers that only say which one was asked.
class RecordingReaders : public HTTPCredentialReaders {
  public:
    ZPErr AuthHeader(CICHTTP&) override { return Note("header"); }
    ZPErr URLArguments(CICHTTP&) override { return Note("args"); }
    ZPErr AuthCookie(CICHTTP&) override { return Note("cookie"); }
    ZPErr LoginKeyHash(CICHTTP&) override { return Note("key"); }
    ZPErr Referrer(CICHTTP&) override { return Note("referer"); }
    ZPErr LoginForm(CICHTTP&) override { return Note("form"); }
    // The names of the readers that were asked, in order and joined by commas. One object serves
    // all cases of the test, so this has to be emptied before each.
    std::string asked;

  private:
    // Each reader reports that it found no login. The search is thereby shown to stop at the first
    // source that is present, even when that source gives no credentials: with a header and
    // arguments, only "header" is noted. After the Referer the login form is still asked, which
    // gives "referer,form".
    ZPErr Note(const char* what) {
        asked += asked.empty() ? what : std::string(",") + what;
        return 1010;
    }
};

// Puts one known site into the process-wide maps for as long as the object lives and restores the
// former contents afterwards. Host and port are those that the test gives its requests, so the
// request is matched to this site.
class SiteRow {
  public:
    // The members are copies taken in the initializer list, before the body clears the maps. In
    // the other order the copies would be empty and the destructor would restore nothing.
    SiteRow() : fSites(HTTPSiteMap()), fDomains(HTTPDomainMap()) {
        HTTPSiteMap().Clear();
        HTTPDomainMap().Clear();
        HTTPSLEntry r;
        snprintf(r.siteName, sizeof r.siteName, "demo");
        snprintf(r.hostName, sizeof r.hostName, "demo.example");
        r.port = 8080;
        r.kind = 0;
        r.accessMode = 0;
        // EXPECT is used because the fatal ASSERT macros of GoogleTest return from the function
        // and do not compile in a constructor.
        EXPECT_EQ(HTTPSiteMap().AddOrReplace(&r), 0);
    }
    ~SiteRow() {
        HTTPSiteMap() = fSites;
        HTTPDomainMap() = fDomains;
    }

  private:
    CHTTPSLEntryMap fSites, fDomains;
};

}  // namespace

// Runs each request through the whole of DecodeRequest, with the readers replaced by recording
// ones, and compares which readers were asked. What matters is the choice of the source: the
// credentials themselves are never looked at.
TEST(HTTPCredentialOrder, FirstSourceThatAppliesUnderTheAllowedModes) {
    // A null authorization or cookie means that the header is not sent. An empty want means that
    // no reader may be asked. The rows show that kAuthSessionKeyURLHash gates both the key in the
    // path and the Referer: without it the path key gives nothing, and a POST to "/Login" goes
    // straight to "form" instead of "referer,form".
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* authorization;
        const char* cookie;
        uint32_t modes;
        const char* want;
    } cases[] = {
        {"header before all", "GET", "/Login/Inbox?userid=demo", "Basic ZGVtbzpw", "mgisac=0123456789ABCDEF",
         kHTTPDefaultAuthModes, "header"},
        {"an empty Basic counts as none", "GET", "/Login/Inbox?userid=demo", "Basic Og==", nullptr,
         kHTTPDefaultAuthModes, "args"},
        {"header without browser modes", "GET", "/Login/Inbox?userid=demo", "Basic ZGVtbzpw", nullptr,
         kHTTPDefaultAuthModes & ~kAuthBrowserAll, "args"},
        {"OAuth modes alone read the header", "GET", "/Login/Inbox", "Basic ZGVtbzpw", nullptr, kAuthBrowserOAuth2,
         "header"},
        {"args before the cookie", "GET", "/Login/Inbox?mgticket=abc", nullptr, "mgisac=0123456789ABCDEF",
         kHTTPDefaultAuthModes, "args"},
        {"sticket is an argument source", "GET", "/Login/Inbox?sticket=12", nullptr, nullptr, kHTTPDefaultAuthModes,
         "args"},
        {"other args are none", "GET", "/Login/Inbox?x=1", nullptr, nullptr, kHTTPDefaultAuthModes, "referer"},
        {"args without URL modes", "GET", "/Login/Inbox?userid=demo", nullptr, "mgisac=0123456789ABCDEF",
         kHTTPDefaultAuthModes & ~kAuthURLParamAll, "cookie"},
        {"cookie before the path key", "GET", "/Login0123456789ABCDEF/Inbox", nullptr, "mgisac=0123456789ABCDEF",
         kHTTPDefaultAuthModes, "cookie"},
        {"a zero cookie is none", "GET", "/Login0123456789ABCDEF/Inbox", nullptr, "mgisac=00000000",
         kHTTPDefaultAuthModes, "key"},
        {"cookie without its mode", "GET", "/Login0123456789ABCDEF/Inbox", nullptr, "mgisac=0123456789ABCDEF",
         kHTTPDefaultAuthModes & ~kAuthSessionKeyCookie, "key"},
        {"path key without its mode", "GET", "/Login0123456789ABCDEF/Inbox", nullptr, nullptr,
         kHTTPDefaultAuthModes & ~kAuthSessionKeyURLHash, ""},
        {"nothing: the Referer", "GET", "/Login/Inbox", nullptr, nullptr, kHTTPDefaultAuthModes, "referer"},
        {"the login form after the Referer", "POST", "/Login", nullptr, nullptr, kHTTPDefaultAuthModes,
         "referer,form"},
        {"the login form without path keys", "POST", "/Login", nullptr, nullptr,
         kHTTPDefaultAuthModes & ~kAuthSessionKeyURLHash, "form"},
    };
    RecordingReaders readers;
    HTTPCredentialReaders* old = HTTPGetCredentialReaders();
    // The process now points to a local object, so the old readers must be put back before the
    // function ends. Only EXPECT checks stand in between: a fatal check could leave early and skip
    // the restore.
    HTTPSetCredentialReaders(&readers);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the maps are restored at the end of every round and no case
        // sees changes made by the one before.
        SiteRow row;
        readers.asked.clear();
        CICHTTP s;
        auto* mem = new CHTTPMemStream("");
        s.stream.reset(mem);
        s.serverVersion = s.clientVersion = 257;
        snprintf(s.localAddress, sizeof s.localAddress, "127.0.0.1");
        // The port has to equal that of the row in SiteRow, as the host header below has to equal
        // its host name.
        s.localPort = 8080;

        snprintf(s.methodName, sizeof s.methodName, "%s", c.method);
        s.curOp = strcmp(c.method, "POST") == 0 ? opPost : opGet;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", c.path);
        s.reqHeaders.Set("host", "demo.example");
        if (c.authorization) s.reqHeaders.Set("authorization", c.authorization);
        if (c.cookie) s.reqHeaders.Set("cookie", c.cookie);
        // The rules of the request would set the modes; here they are set once the site is matched.
        struct Rules : HTTPRequestRules {
            // DecodeRequest applies the rules after the site is matched, and that is where the
            // case's modes are set in the request's settings. The other methods say that there is
            // no alias and no handler, so these rules do not lead the request away from the search
            // for credentials.
            uint32_t modes = 0;
            bool MatchAliases(CICHTTP&, const char*, char*, size_t, bool*) override { return false; }
            bool FindURLHandler(CICHTTP&, const char*, HTTPURLHandlerMatch*) override { return false; }
            void ApplyHeaderMatchRules(CICHTTP& x, bool) override { x.settings.allowedAuthModes = modes; }
            ZPErr ExecCGI(CICHTTP&, const char*, const char*) override { return 1081; }
        } rules;
        rules.modes = c.modes;
        HTTPRequestRules* oldRules = HTTPGetRequestRules();
        // The rules are local to this round of the loop. They are installed just for the call and
        // taken out right after it, before the object goes out of scope.
        HTTPSetRequestRules(&rules);
        s.settings.allowedAuthModes = c.modes;
        s.DecodeRequest();
        HTTPSetRequestRules(oldRules);
        // On a mismatch the start of the response is printed, which shows whether the request was
        // answered early with an error.
        EXPECT_EQ(readers.asked, c.want) << mem->Output().substr(0, 300);
    }
    HTTPSetCredentialReaders(old);
}

// ---- Basic ----

TEST_F(Credentials, BasicHeaders) {
    std::string longPassword(10 * 1024, 'p');
    // Three results tell the refusals apart: 1081 for a Basic header that is malformed, too long
    // or not allowed, 4 for a scheme that is not handled, and 1010 from the OAuth path. The limits
    // are 63 bytes for the user id and 27 for the password, and a value beyond them is refused
    // whole and not shortened. The lengths count after the conversion to UTF-8: 14 bytes of 0xE4
    // are 28 bytes then, one too many.
    struct Case {
        const char* name;
        std::string header;
        uint32_t modes;
        ZPErr want;
        const char* user;
        const char* password;
    } cases[] = {
        {"user and password", "Basic " + Base64("demo:demo-pass"), kHTTPDefaultAuthModes, 0, "demo", "demo-pass"},
        {"scheme in any case", "bAsIc " + Base64("demo:x"), kHTTPDefaultAuthModes, 0, "demo", "x"},
        {"leading colons are passed over", "Basic " + Base64("::word"), kHTTPDefaultAuthModes, 0, "word", ""},
        {"further colons belong to the password", "Basic " + Base64("a:b:c"), kHTTPDefaultAuthModes, 0, "a", "b:c"},
        {"no colon: an empty password", "Basic " + Base64("demo"), kHTTPDefaultAuthModes, 0, "demo", ""},
        {"the host and a backslash go", "Basic " + Base64("demo.example\\demo:x"), kHTTPDefaultAuthModes, 0, "demo",
         "x"},
        {"the host without a backslash stays", "Basic " + Base64("demo.exampledemo:x"), kHTTPDefaultAuthModes, 0,
         "demo.exampledemo", "x"},
        {"63 bytes of user id", "Basic " + Base64(std::string(63, 'u') + ":x"), kHTTPDefaultAuthModes, 0,
         "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "x"},
        {"64 bytes of user id are refused", "Basic " + Base64(std::string(64, 'u') + ":x"), kHTTPDefaultAuthModes,
         1081, "", ""},
        {"27 bytes of password", "Basic " + Base64("demo:" + std::string(27, 'p')), kHTTPDefaultAuthModes, 0, "demo",
         "ppppppppppppppppppppppppppp"},
        {"28 bytes of password are refused", "Basic " + Base64("demo:" + std::string(28, 'p')),
         kHTTPDefaultAuthModes, 1081, "", ""},
        {"a 10 KB password is refused", "Basic " + Base64("demo:" + longPassword), kHTTPDefaultAuthModes, 1081, "",
         ""},
        // Windows-1252 in, UTF-8 out: "\xE4" is two bytes, and 14 of them do not fit 27.
        {"Latin letters become UTF-8", "Basic " + Base64("d\xE4mo:p\xE4ss"), kHTTPDefaultAuthModes, 0, "d\xC3\xA4mo",
         "p\xC3\xA4ss"},
        {"a password that grows past 27 bytes", "Basic " + Base64("demo:" + std::string(14, '\xE4')),
         kHTTPDefaultAuthModes, 1081, "", ""},
        {"control characters", "Basic " + Base64(std::string("de\0mo:x", 7)), kHTTPDefaultAuthModes, 1081, "", ""},
        {"invalid base64 decodes to nothing", "Basic !!!!", kHTTPDefaultAuthModes, 1081, "", ""},
        {"no credentials", "Basic", kHTTPDefaultAuthModes, 1081, "", ""},
        {"Basic not allowed", "Basic " + Base64("demo:x"), kHTTPDefaultAuthModes & ~kAuthBrowserBasic, 1081, "", ""},
        {"no scheme", "   ", kHTTPDefaultAuthModes, 1081, "", ""},
        {"another scheme", "Negotiate abc", kHTTPDefaultAuthModes, 4, "", ""},
        // The OAuth reader's result: a realm that is not the site's.
        {"OAuth of another realm", "OAuth realm=\"x\"", kAuthAny, 1010, "", ""},
        {"OAuth not allowed", "OAuth oauth_consumer_key=\"k\"", kHTTPDefaultAuthModes, 1010, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CICHTTP* x = NewSession();
        // Both fields are filled beforehand so that a refusal is seen to empty them. Otherwise a
        // request could go on with a user id from an earlier step, and the test would not notice.
        snprintf(x->userID, sizeof x->userID, "before");
        snprintf(x->password, sizeof x->password, "before");
        x->settings.allowedAuthModes = c.modes;
        x->reqHeaders.Set("authorization", c.header.c_str());
        EXPECT_EQ(GetAuthHeaderCredentials(*x), c.want);
        EXPECT_STREQ(x->userID, c.user);
        EXPECT_STREQ(x->password, c.password);
        // Type 1 marks a login by a Basic header. It may be set only on success, and each refusal
        // leaves it at 0.
        EXPECT_EQ(x->loginType, c.want == 0 ? 1 : 0);
    }
}

// ---- Digest ----

namespace {

// The parts of a Digest header with defaults that match the requests of NewSession. A test changes
// single members and calls Header(), so whatever is refused is refused for that one change. Nonce,
// response and opaque have no useful default and must be filled in.
struct DigestParts {
    std::string user = "demo", realm = "Core", nonce, uri = "/Login/", response, algorithm = "MD5-sess",
                cnonce = "0a4f113b", qop = "auth", nc = "00000001", opaque;
    // False leaves the parameter out altogether, which is not the same as sending an empty one:
    // without it the server has to find the session by the nonce.
    bool withOpaque = true;
    // Values are placed between the quotes as they are, with no escaping. The test with two realms
    // relies on this: the value Core", realm="Other closes the first quote itself and yields two
    // realm parameters. It also means that a test has to escape backslashes in a user name itself.
    std::string Header() const {
        std::string h = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
                        uri + "\", algorithm=" + algorithm + ", response=\"" + response + "\", qop=" + qop +
                        ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
        if (withOpaque) h += ", opaque=\"" + opaque + "\"";
        return h;
    }
};

}  // namespace

// Follows a first login from the challenge to the login fields. Add() registers a new nonce and
// writes its text to the buffer, the header uses it, and a successful read takes it out of the
// table. The same header on a second request must therefore fail.
TEST_F(Credentials, DigestFirstLoginsTakeALiveChallengeOnce) {
    char nonce[128];
    ASSERT_TRUE(HTTPLoggingIn().Add(nonce, sizeof nonce));
    DigestParts d;
    d.nonce = nonce;
    // Sixteen hexadecimal digits, so they are read as a key: the login keeps 0x0A0B0C0D01020304 as
    // digestSessionKey, though no session has that key yet.
    d.opaque = "0A0B0C0D01020304";
    d.response = PythonResponse("md5", "sess", "demo", "Core", "demo-pass", d.nonce, d.nc, d.cnonce, "GET", d.uri);
    // An MD5 digest is 32 hexadecimal digits. The check also stops the test here if Python could
    // not be run, since the response is then empty.
    ASSERT_EQ(d.response.size(), 32u);
    s->reqHeaders.Set("authorization", d.Header().c_str());
    ASSERT_EQ(GetAuthHeaderCredentials(*s), 0);
    // The core server checks the response: what it needs is in the login fields.
    EXPECT_EQ(s->loginType, 2);
    // The kind tells the hash behind the response: 12 for MD5-sess and 13 for SHA1-sess, which the
    // last part of this test checks together with digestSHA1.
    EXPECT_EQ(s->loginDigestKind, 12);
    EXPECT_STREQ(s->userID, "demo");
    EXPECT_EQ(std::string(s->loginKey), d.nonce);
    EXPECT_EQ(std::string(s->digestResponse), d.response);
    EXPECT_STREQ(s->digestCNonce, "0a4f113b");
    EXPECT_EQ(s->digestNC, 1u);
    EXPECT_STREQ(s->digestURI, "/Login/");
    EXPECT_EQ(s->digestSessionKey, 0x0A0B0C0D01020304ull);
    EXPECT_FALSE(HTTPLoggingIn().Check(nonce));  // used up
    // The same nonce again: a replay, and the next challenge says stale.
    CICHTTP* again = NewSession();
    again->reqHeaders.Set("authorization", d.Header().c_str());
    EXPECT_EQ(GetAuthHeaderCredentials(*again), 1081);
    // Bit 2 of digestFlags records that the nonce was well-formed but no longer alive. It tells a
    // used or old nonce from a header that is wrong in another way, for which the bit stays clear.
    EXPECT_EQ(again->digestFlags & 2, 2);
    EXPECT_STREQ(again->userID, "");
    // SHA1-sess switches the kind.
    ASSERT_TRUE(HTTPLoggingIn().Add(nonce, sizeof nonce));
    d.nonce = nonce;
    d.algorithm = "SHA1-sess";
    d.response = PythonResponse("sha1", "sess", "demo", "Core", "demo-pass", d.nonce, d.nc, d.cnonce, "GET", d.uri);
    CICHTTP* sha = NewSession();
    sha->reqHeaders.Set("authorization", d.Header().c_str());
    ASSERT_EQ(GetAuthHeaderCredentials(*sha), 0);
    EXPECT_EQ(sha->loginDigestKind, 13);
    EXPECT_EQ(sha->digestSHA1, 1);
}

// Each case starts from parts that would be accepted as a first login and changes one thing. The
// response of 32 letters is not the reason for a refusal: at a first login it is passed on
// unchecked, and the next test is accepted with a similar one.
TEST_F(Credentials, DigestHeadersThatAreRefused) {
    struct Case {
        const char* name;
        std::function<void(DigestParts&)> change;
        uint32_t modes;
        ZPErr want;
        // The expected state of the stale bit, 2 or 0. Only the nonce that was never issued sets
        // it; a wrong realm or algorithm must not be reported as a stale nonce.
        int32_t flags;
    } cases[] = {
        {"plain MD5 is not offered", [](DigestParts& d) { d.algorithm = "MD5"; }, kHTTPDefaultAuthModes, 1081, 0},
        {"another realm", [](DigestParts& d) { d.realm = "Other"; }, kHTTPDefaultAuthModes, 1081, 0},
        {"two realms, the second another", [](DigestParts& d) { d.realm = "Core\", realm=\"Other"; },
         kHTTPDefaultAuthModes, 1081, 0},
        {"qop auth-int", [](DigestParts& d) { d.qop = "auth-int"; }, kHTTPDefaultAuthModes, 1081, 0},
        {"no opaque and a nonce of no session", [](DigestParts& d) { d.withOpaque = false; }, kHTTPDefaultAuthModes,
         1081, 0},
        {"an empty user", [](DigestParts& d) { d.user = ""; }, kHTTPDefaultAuthModes, 1081, 0},
        {"a stale nonce", [](DigestParts& d) { d.nonce = "[12345678-00000001]"; }, kHTTPDefaultAuthModes, 1081, 2},
        {"Digest not allowed", [](DigestParts&) {}, kHTTPDefaultAuthModes & ~kAuthBrowserDigest, 1081, 0},
        {"a user id longer than a login carries", [](DigestParts& d) { d.user = std::string(64, 'u'); },
         kHTTPDefaultAuthModes, 1081, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char nonce[128];
        ASSERT_TRUE(HTTPLoggingIn().Add(nonce, sizeof nonce));
        DigestParts d;
        d.nonce = nonce;
        d.opaque = "0A0B0C0D01020304";
        d.response = std::string(32, 'a');
        // The change comes after the nonce, opaque and response have been filled in, so that it
        // can replace any of them. Before them, the stale nonce would be overwritten by the live
        // one.
        c.change(d);
        CICHTTP* x = NewSession();
        x->settings.allowedAuthModes = c.modes;
        x->reqHeaders.Set("authorization", d.Header().c_str());
        EXPECT_EQ(GetAuthHeaderCredentials(*x), c.want);
        EXPECT_EQ(x->digestFlags & 2, c.flags);
        // Nothing of a refused header may remain in the request: user id, login key and login type
        // are all as in a request without credentials.
        EXPECT_STREQ(x->userID, "");
        EXPECT_STREQ(x->loginKey, "");
        EXPECT_EQ(x->loginType, 0);
    }
    // Parameter names are compared with their case: none of these counts.
    CICHTTP* x = NewSession();
    x->reqHeaders.Set("authorization",
                      "Digest UserName=\"demo\", Realm=\"Core\", Nonce=\"[1-2]\", Response=\"aa\", Opaque=\"1\"");
    EXPECT_EQ(GetAuthHeaderCredentials(*x), 1081);
}

// An opaque that cannot be a key does not spoil the header. With 15 digits it is read as no key,
// digestSessionKey is 0, and the live nonce alone makes this a first login. No session is looked
// up, so keyConnection stays null.
TEST_F(Credentials, DigestOpaqueOfFifteenDigitsIsAFirstLoginWithoutAKey) {
    char nonce[128];
    ASSERT_TRUE(HTTPLoggingIn().Add(nonce, sizeof nonce));
    DigestParts d;
    d.nonce = nonce;
    d.opaque = "0A0B0C0D0102030";
    d.response = std::string(32, 'b');
    s->reqHeaders.Set("authorization", d.Header().c_str());
    EXPECT_EQ(GetAuthHeaderCredentials(*s), 0);
    EXPECT_EQ(s->digestSessionKey, 0u);
    EXPECT_EQ(s->keyConnection, nullptr);
}

// Some clients put the host in front of the user name. The eight backslashes of the C++ literal
// are four in the header, and unescaping the quoted string leaves two. Host and backslashes are
// then removed, userID is "demo", and bit 1 of digestFlags records that the name was changed.
TEST_F(Credentials, DigestUserNamesMangledWithTheHost) {
    char nonce[128];
    ASSERT_TRUE(HTTPLoggingIn().Add(nonce, sizeof nonce));
    DigestParts d;
    d.nonce = nonce;
    d.opaque = "0A0B0C0D01020304";
    d.response = std::string(32, 'c');
    d.user = "demo.example\\\\\\\\demo";  // the host and two backslashes, escaped in the header
    s->reqHeaders.Set("authorization", d.Header().c_str());
    ASSERT_EQ(GetAuthHeaderCredentials(*s), 0);
    EXPECT_STREQ(s->userID, "demo");
    EXPECT_EQ(s->digestFlags & 1, 1);
}

// A continued session: the digest kernel the core server handed back (HA1 of the first login)
// proves the response, and each nonce count serves once.
TEST_F(Credentials, DigestContinuedSessionsOnTheKernel) {
    // Both rounds run the same steps. They differ in the hash and in the length of HA1: 16 bytes
    // for MD5 and 20 for SHA1.
    for (const char* alg : {"md5", "sha1"}) {
        SCOPED_TRACE(alg);
        bool sha1 = strcmp(alg, "sha1") == 0;
        // The second round uses the same nonce and session key as the first, so the first session
        // has to be gone, along with the nonce count it has reached.
        HTTPClearWebSessions();
        const char* nonce = "[0badcafe-00001234]";
        // The kernel: HA1's bytes, then zeros to 20 (MD5's 16 bytes leave 4).
        std::string ha1 = sha1 ? "00112233445566778899aabbccddeeff00112233" : "00112233445566778899aabbccddeeff";
        std::string kernel;
        // Two hexadecimal digits make one byte: "aa" becomes 0xAA. The 32 digits of the MD5 value
        // give 16 bytes and the 40 of SHA1 give 20, so the resize below adds zeros for MD5 only.
        for (size_t i = 0; i < ha1.size(); i += 2) kernel += char(strtoul(ha1.substr(i, 2).c_str(), nullptr, 16));
        kernel.resize(20, '\0');
        std::string kernelHex = sha1 ? ha1 : ha1 + "00000000";
        // The password is empty, so the kernel in the connection's profile is all the session has
        // to check a response with.
        uint64_t key = Session("demo.example", "demo", "", nonce, kernel, 2, 0x1111222233334444ull);
        ASSERT_EQ(key, 0x1111222233334444ull);
        // The steps share one session and depend on their order. Count 2 is accepted and
        // remembered, so a second 2 and then a 1 are refused with 1081. The wrong response and the
        // other user at count 5 fail with 1003 and leave the remembered count at 2, so the honest
        // 5 after them is still accepted, and 6 after that.
        struct Step {
            const char* nc;
            const char* user;
            bool wrongResponse;
            ZPErr want;
        } steps[] = {
            {"00000002", "demo", false, 0},
            {"00000002", "demo", false, 1081},  // the same count again: a replay
            {"00000001", "demo", false, 1081},  // a count going back
            {"00000005", "demo", true, 1003},   // a wrong response
            {"00000005", "other", false, 1003},  // another user on the session's key
            {"00000005", "demo", false, 0},      // a response that was refused did not use its count
            {"00000006", "demo", false, 0},
        };
        for (const Step& st : steps) {
            SCOPED_TRACE(std::string(st.nc) + " " + st.user);
            DigestParts d;
            d.user = st.user;
            d.nonce = nonce;
            d.nc = st.nc;
            d.algorithm = sha1 ? "SHA1-sess" : "MD5-sess";
            d.opaque = KeyText(key);
            d.uri = "/Login/Inbox/";
            // The HA1 text that enters the hash is only the digest itself, without the padding: 32
            // digits for MD5 and 40 for SHA1. The user name is not part of this computation, so in
            // the step with the user "other" the response is right and the name alone is the
            // reason for the refusal.
            d.response = PythonResponse(alg, "kernel", kernelHex.substr(0, sha1 ? 40 : 32), "", "", nonce, d.nc,
                                        d.cnonce, "GET", d.uri);
            // The first digit is swapped for another valid one. The response keeps its length and
            // form, so it fails in the comparison and not in the parsing.
            if (st.wrongResponse) d.response[0] = d.response[0] == '0' ? '1' : '0';
            // A new request for each step shows that the count is remembered with the session and
            // not in the request object.
            CICHTTP* x = NewSession();
            x->reqHeaders.Set("authorization", d.Header().c_str());
            EXPECT_EQ(GetAuthHeaderCredentials(*x), st.want);
            // keyConnection is the link to the session that was found. It may be set only after
            // the response has proved the user, so a refused request is left with no session.
            EXPECT_EQ(x->keyConnection != nullptr, st.want == 0);
            EXPECT_EQ(x->loginType, st.want == 0 ? 2 : 0);
        }
    }
}

// A client that makes a new client nonce for every request (and with it a new -sess HA1) sends
// responses that the kernel, the HA1 of the login's own client nonce, cannot check. Such a
// request goes on in its session only when it also carries that session's cookie; a response
// that can be checked must be right, cookie or not.
TEST_F(Credentials, DigestResponsesUnderANewClientNonceGoOnByTheSessionsCookieAlone) {
    const char* nonce = "[0badf00d-00000777]";
    // The client nonce of the login that the kernel belongs to. A -sess HA1 includes it, so the
    // kernel can check responses made under this client nonce and under no other.
    const char* loginCNonce = "5c0e3d2a1b4f6789";
    std::string ha1 = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::string kernel;
    for (size_t i = 0; i < ha1.size(); i += 2) kernel += char(strtoul(ha1.substr(i, 2).c_str(), nullptr, 16));
    kernel.resize(20, '\0');
    uint64_t key = Session("demo.example", "demo", "", nonce, kernel, 2, 0x5555666677778888ull, loginCNonce);
    ASSERT_EQ(key, 0x5555666677778888ull);
    // Another live session of the same user, on its own key.
    uint64_t otherKey = Session("demo.example", "demo", "demo-pass", "[0badf00d-00000778]");
    ASSERT_NE(otherKey, 0u);
    const std::string own = KeyText(key);
    std::string ownLower = own;
    for (char& ch : ownLower) ch = char(tolower(static_cast<unsigned char>(ch)));
    // The login type shows what carried the request: 2 when the response was proved with the
    // kernel, 8 when the cookie did it, and 0 when it was refused. The rows vary the client nonce,
    // the response, the cookie, the allowed modes and the user in turn. The cookie must name the
    // same session as the opaque, and the user must be the session's own.
    struct Case {
        const char* name;
        const char* cnonce;  // the login's own, or a new one
        bool rightResponse;  // made as a client makes it (from the kernel, or from the password)
        std::string cookie;  // "mgisac" value, "" none
        uint32_t modes;
        const char* user;
        ZPErr want;
        int32_t loginType;
    } cases[] = {
        {"the login's client nonce, no cookie", loginCNonce, true, "", kHTTPDefaultAuthModes, "demo", 0, 2},
        {"a new client nonce, no cookie", "77aa88bb99cc00dd", true, "", kHTTPDefaultAuthModes, "demo", 1003, 0},
        {"a new client nonce and the session's cookie", "77aa88bb99cc00dd", true, own, kHTTPDefaultAuthModes, "demo",
         0, 8},
        {"a new client nonce, the cookie in lower case", "77aa88bb99cc00de", true, ownLower, kHTTPDefaultAuthModes,
         "demo", 0, 8},
        // Right or wrong cannot be told under a new client nonce: the cookie alone carries the request.
        {"a new client nonce, a wrong response and the cookie", "77aa88bb99cc00df", false, own, kHTTPDefaultAuthModes,
         "demo", 0, 8},
        {"a new client nonce and another session's cookie", "77aa88bb99cc00dd", true, KeyText(otherKey),
         kHTTPDefaultAuthModes, "demo", 1003, 0},
        {"a new client nonce and a cookie of no session", "77aa88bb99cc00dd", true, "0123456789ABCDEF",
         kHTTPDefaultAuthModes, "demo", 1003, 0},
        {"a new client nonce, the cookie, cookies not allowed", "77aa88bb99cc00dd", true, own,
         kHTTPDefaultAuthModes & ~kAuthSessionKeyCookie, "demo", 1003, 0},
        {"the login's client nonce, a wrong response and the cookie", loginCNonce, false, own, kHTTPDefaultAuthModes,
         "demo", 1003, 0},
        {"another user on the session's key with its cookie", "77aa88bb99cc00dd", true, own, kHTTPDefaultAuthModes,
         "mallory", 1003, 0},
    };
    uint32_t nc = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char ncText[9];
        // The count is raised before use, so the ten cases send 00000002 to 0000000b. As it always
        // rises, no case can be refused as a replay, which would hide the result being tested. The
        // buffer holds eight digits and the terminator.
        snprintf(ncText, sizeof ncText, "%08x", ++nc);
        DigestParts d;
        d.user = c.user;
        d.nonce = nonce;
        d.nc = ncText;
        d.cnonce = c.cnonce;
        d.opaque = own;
        d.uri = "/Login/Inbox/";
        // A client that keeps the login's client nonce ends up with the kernel as its HA1. One
        // with a new client nonce computes a new -sess HA1 from the password. The session here
        // holds no password, so the server cannot repeat that second computation.
        d.response = strcmp(c.cnonce, loginCNonce) == 0
                         ? PythonResponse("md5", "kernel", ha1, "", "", nonce, d.nc, d.cnonce, "GET", d.uri)
                         : PythonResponse("md5", "sess", c.user, "Core", "demo-pass", nonce, d.nc, d.cnonce, "GET",
                                          d.uri);
        ASSERT_EQ(d.response.size(), 32u);
        if (!c.rightResponse) d.response[5] = d.response[5] == 'a' ? 'b' : 'a';
        CICHTTP* x = NewSession();
        x->settings.allowedAuthModes = c.modes;
        x->reqHeaders.Set("authorization", d.Header().c_str());
        if (!c.cookie.empty()) {
            // The session cookie stands second in the header, so it must be found by its name.
            // ParseCookies has to be called here because the reader is called directly, without
            // the decoding of a whole request that would come before it.
            x->reqHeaders.Set("cookie", ("mgislang=en; mgisac=" + c.cookie).c_str());
            x->ParseCookies();
        }
        EXPECT_EQ(GetAuthHeaderCredentials(*x), c.want);
        EXPECT_EQ(x->loginType, c.loginType);
        EXPECT_EQ(x->keyConnection != nullptr, c.want == 0);
        if (c.want == 0) {
            // The request must be joined to the session named by the opaque and not to the other
            // live session of the same user.
            EXPECT_EQ(x->keyConnection, conns[0]);
            EXPECT_STREQ(x->userID, "demo");
        } else {
            EXPECT_STREQ(x->userID, "");
        }
    }
}

// A continued session whose login held the password: HA1 is the -sess HA1, H(H(user:realm:
// password):nonce:cnonce); the plain HA1 is no answer.
TEST_F(Credentials, DigestContinuedSessionsOnAPasswordUseTheSessHA1) {
    const char* nonce = "[00c0ffee-00000042]";
    // No kernel and no digest key are given, so the session gets a key made for it, and its stored
    // password is what responses are checked against.
    uint64_t key = Session("demo.example", "demo", "demo-pass", nonce);
    ASSERT_NE(key, 0u);
    // The cases run in order on one session. The plain HA1 fails at count 1 without using it up,
    // so the -sess response at count 1 is accepted next. Repeating it is a replay, and count 2 is
    // accepted again.
    struct Case {
        const char* kind;
        const char* nc;
        ZPErr want;
    } cases[] = {{"plain", "00000001", 1003}, {"sess", "00000001", 0}, {"sess", "00000001", 1081},
                 {"sess", "00000002", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.nc);
        DigestParts d;
        d.nonce = nonce;
        d.nc = c.nc;
        d.opaque = KeyText(key);
        d.response = PythonResponse("md5", c.kind, "demo", "Core", "demo-pass", nonce, d.nc, d.cnonce, "GET", d.uri);
        CICHTTP* x = NewSession();
        x->reqHeaders.Set("authorization", d.Header().c_str());
        EXPECT_EQ(GetAuthHeaderCredentials(*x), c.want);
    }
}

// Without an opaque, the nonce names the session; a nonce of one site is no session of another.
TEST_F(Credentials, DigestNoncesFindTheirSessionOnTheirSiteOnly) {
    const char* nonce = "[0000abcd-00000007]";
    uint64_t key = Session("demo.example", "demo", "demo-pass", nonce);
    uint32_t high = 0, low = 0;
    // The request is passed along with the nonce because its host takes part in the lookup: the
    // last part of this test shows the same nonce finding nothing for another host.
    ASSERT_TRUE(ChallengeToSessionKey(*s, nonce, &high, &low));
    EXPECT_EQ(uint64_t(high) << 32 | low, key);
    // An empty text, one half only, a digit that is not hexadecimal, a number that belongs to no
    // session, and a nonce without its brackets.
    for (const char* bad : {"", "[0000abcd]", "[0000abcd-0000000g]", "[0000abcd-00000008]", "0000abcd-00000007"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ChallengeToSessionKey(*s, bad, &high, &low));
        // Both halves still hold the key found above when the loop starts, so this shows that a
        // failed lookup sets them to 0.
        EXPECT_EQ(high | low, 0u);
    }
    DigestParts d;
    d.nonce = nonce;
    d.withOpaque = false;
    d.response = PythonResponse("md5", "sess", "demo", "Core", "demo-pass", nonce, d.nc, d.cnonce, "GET", d.uri);
    s->reqHeaders.Set("authorization", d.Header().c_str());
    EXPECT_EQ(GetAuthHeaderCredentials(*s), 0);
    // The header had no opaque, so the key can only come from the nonce. It ends up in the same
    // field that an opaque would have filled.
    EXPECT_EQ(s->digestSessionKey, key);
    // The same exchange on another site: no session there, and the nonce is no live challenge.
    CICHTTP* other = NewSession("files.example");
    // The count is raised and the opaque names the session's key, so neither a replay nor a
    // missing key explains the refusal. The host alone is different. The nonce is then treated as
    // that of a first login and, not being a live challenge, is reported as stale.
    d.nc = "00000002";
    d.opaque = KeyText(key);
    d.withOpaque = true;
    d.response = PythonResponse("md5", "sess", "demo", "Core", "demo-pass", nonce, d.nc, d.cnonce, "GET", d.uri);
    other->reqHeaders.Set("authorization", d.Header().c_str());
    EXPECT_EQ(GetAuthHeaderCredentials(*other), 1081);
    EXPECT_EQ(other->digestFlags & 2, 2);
}

// ---- URL arguments ----

TEST_F(Credentials, URLArguments) {
    char live[128];
    // LIVE stands for the challenge registered in the loop. A refused login still leaves the user
    // id in place but no login type. SHA-512 is preferred to SHA-1 when both are sent. "savedpw"
    // selects another kind, 10 instead of 8 for SHA-1, and is ignored without its mode. "skey=0"
    // gives no credentials, yet it sets login type 32.
    struct Case {
        const char* name;
        std::string query;
        uint32_t modes;
        ZPErr want;
        const char* user;
        int32_t loginType, kind;
    } cases[] = {
        {"user and password", "userid=demo&password=pw", kHTTPDefaultAuthModes, 0, "demo", 16, 0},
        {"plain passwords not allowed", "userid=demo&password=pw", kHTTPDefaultAuthModes & ~kAuthURLParamPlaintext,
         1010, "demo", 0, 0},
        {"a password too long", "userid=demo&password=" + std::string(28, 'p'), kHTTPDefaultAuthModes, 1010,
         "demo", 0, 0},
        {"sha1 with a live challenge", "userid=demo&sha1=ab&challenge=LIVE", kHTTPDefaultAuthModes, 0, "demo", 16, 8},
        {"sha1 of a saved password", "userid=demo&sha1=ab&challenge=LIVE&savedpw=1", kHTTPDefaultAuthModes, 0, "demo",
         16, 10},
        {"savedpw without its mode", "userid=demo&sha1=ab&challenge=LIVE&savedpw=1",
         kHTTPDefaultAuthModes & ~kAuthSavedPasswords, 0, "demo", 16, 8},
        {"sha512 before sha1", "userid=demo&sha1=ab&sha512=cd&challenge=LIVE", kHTTPDefaultAuthModes, 0, "demo", 16,
         17},
        {"sha256 saved", "userid=demo&sha256=cd&challenge=LIVE&savedpw=1", kHTTPDefaultAuthModes, 0, "demo", 16, 16},
        {"md5 with its own challenge", "userid=demo&md5=ab&md5challenge=LIVE", kHTTPDefaultAuthModes, 0, "demo", 16,
         1},
        {"a dead challenge", "userid=demo&md5=ab&challenge=[11111111-22222222]", kHTTPDefaultAuthModes, 1010, "demo",
         0, 0},
        {"ticket", "userid=demo&ticket=T1", kHTTPDefaultAuthModes, 0, "demo", 16, 4},
        {"ticket without its mode", "userid=demo&ticket=T1", kHTTPDefaultAuthModes & ~kAuthURLParamTicket, 1010,
         "demo", 0, 0},
        {"server ticket", "mgticket=ABC", kHTTPDefaultAuthModes, 0, "", 16, 11},
        {"skey 0 announces keys in arguments", "skey=0", kHTTPDefaultAuthModes, 1010, "", 32, 0},
        {"skey of no session", "skey=0123456789ABCDEF", kHTTPDefaultAuthModes, 1010, "", 0, 0},
        {"skey not allowed", "skey=0", kHTTPDefaultAuthModes & ~kAuthSessionKeyURLParam, 1010, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own challenge, since a successful digest login uses it up and the
        // next case would then fail for that reason.
        ASSERT_TRUE(HTTPLoggingIn().Add(live, sizeof live));
        std::string q = c.query;
        size_t at = q.find("LIVE");
        if (at != std::string::npos) q.replace(at, 4, live);
        CICHTTP* x = NewSession();
        x->settings.allowedAuthModes = c.modes;
        x->pURLArgs = std::make_unique<CURLArgList>();
        // The two arguments added at the end are not credentials. They check that removing the
        // credentials leaves the others alone and that the platform type is still read, in refused
        // cases too.
        x->pURLArgs->Parse((q + "&appplatformtype=3&view=1").c_str(), 65001);
        EXPECT_EQ(GetAuthURLArgCredentials(*x), c.want);
        EXPECT_STREQ(x->userID, c.user);
        EXPECT_EQ(x->loginType, c.loginType);
        EXPECT_EQ(x->loginDigestKind, c.kind);
        if (c.want == 0 && at != std::string::npos) {
            EXPECT_EQ(std::string(x->loginKey), live);
            EXPECT_FALSE(HTTPLoggingIn().Check(live));  // a challenge serves once
        }
        // The credentials reach no later reader of the arguments; the rest do.
        for (const char* gone : {"userid", "password", "challenge", "md5challenge", "md5", "sha1", "sha256", "sha512",
                                 "savedpw", "ticket", "mgticket", "skey", "sticket"})
            EXPECT_FALSE(x->pURLArgs->Has(gone)) << gone;
        // The removal above is checked for every case, whether the login succeeded or not, so a
        // refused password does not stay among the arguments either.
        EXPECT_TRUE(x->pURLArgs->Has("view"));
        EXPECT_EQ(x->appPlatformType, 3);
    }
}

// Even the most detailed log names the credentials that the URL arguments carry, never their
// values: passwords' answers of every kind, tickets of the web session and of the core server.
TEST_F(Credentials, URLArgumentsLogNoSecrets) {
    char live[128];
    // The log line gives the length in place of the value: "d1g35tMD5aaaa" must appear as "digest
    // of 13 characters". The secrets are unusual texts, so finding one in the log cannot be a
    // coincidence.
    struct Case {
        std::string query;
        const char* secret;
        const char* named;  // what the log says instead
    } cases[] = {
        {"userid=demo&md5=d1g35tMD5aaaa&md5challenge=LIVE", "d1g35tMD5aaaa", "digest of 13 characters"},
        {"userid=demo&sha1=d1g35tSHA1bbbb&challenge=LIVE", "d1g35tSHA1bbbb", "digest of 14 characters"},
        {"userid=demo&sha256=d1g35tSHA256c&challenge=LIVE&savedpw=1", "d1g35tSHA256c", "digest of 13 characters"},
        {"userid=demo&sha512=d1g35tSHA512d&challenge=LIVE", "d1g35tSHA512d", "digest of 13 characters"},
        {"userid=demo&ticket=t1ck3tW3bS3ss", "t1ck3tW3bS3ss", "ticket of 13 characters"},
        {"mgticket=t1ck3tC0r3S3rv3r", "t1ck3tC0r3S3rv3r", "mgticket of 16 characters"},
        {"sticket=5E55107", "5E55107", "sessionticket of 7 characters"},
    };
    // Log level and console output are settings of the whole process. They are changed only around
    // the call and put back before the checks, so other tests are not affected.
    const int savedLevel = gLogModules[kLogHTTP].level;
    const int savedOutput = ZPConsoleGetOutput();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        ASSERT_TRUE(HTTPLoggingIn().Add(live, sizeof live));
        std::string q = c.query;
        size_t at = q.find("LIVE");
        if (at != std::string::npos) q.replace(at, 4, live);
        CICHTTP* x = NewSession();
        // All bits are set so that no argument is dropped for want of a mode before it would be
        // logged.
        x->settings.allowedAuthModes = 0xFFFFFFFF;
        x->pURLArgs = std::make_unique<CURLArgList>();
        x->pURLArgs->Parse(q.c_str(), 65001);
        gLogModules[kLogHTTP].level = 9;
        ZPConsoleSetOutput(1);
        testing::internal::CaptureStdout();
        // The result is of no interest: most of these tickets and digests belong to nothing, and
        // only what is written to the log counts.
        GetAuthURLArgCredentials(*x);
        std::string log = testing::internal::GetCapturedStdout();
        ZPConsoleSetOutput(savedOutput);
        gLogModules[kLogHTTP].level = savedLevel;
        EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
        // This check gives the one before it its meaning. An empty log would not contain the
        // secret either, so the line about the credential must be there.
        EXPECT_NE(log.find(c.named), std::string::npos) << log;
    }
}

// ---- the login form ----

TEST_F(Credentials, LoginForms) {
    // Builds a request body as a handle. One byte more than the text is allocated and copied, so
    // that the form ends with a zero. The handle is not freed by the test: ProcessLoginForm
    // receives it and sets the caller's variable to 0.
    auto body = [](const std::string& text) {
        ZPHandle h = ZPNewHandle64(text.size() + 1);
        memcpy(ZPLockHandle(h), text.c_str(), text.size() + 1);
        ZPUnlockHandle(h);
        return h;
    };
    // After a login, curOp becomes opGet and the page itself is served, unless "origurl" names a
    // place to go: then curOp stays opLogin and the path is taken from it.
    // "/Login/Inbox%3Fview%3D2" decodes to "/Login/Inbox?view=2", and curHTTPPath gets the part
    // before the question mark. An allowed md5 field leaves the password empty; where md5 is not
    // allowed, the password is used instead.
    struct Case {
        const char* name;
        std::string form;
        uint32_t modes;
        ZPErr want;
        const char* user;
        const char* password;
        int32_t kind;
        int32_t curOp;
        const char* path;
    } cases[] = {
        {"user and password", "userid=demo&password=demo-pass", kHTTPDefaultAuthModes, 0, "demo", "demo-pass", 0,
         opGet, "/Login/"},
        {"a password that does not fit is refused", "userid=demo&password=" + std::string(28, 'p'),
         kHTTPDefaultAuthModes, 1081, "", "", 0, opLogin, "/Login/"},
        {"md5 before the password", "userid=demo&password=x&md5=abc", kHTTPDefaultAuthModes, 0, "demo", "", 1, opGet,
         "/Login/"},
        {"md5 not allowed", "userid=demo&password=x&md5=abc", kHTTPDefaultAuthModes & ~kAuthFormMD5, 0, "demo", "x", 0,
         opGet, "/Login/"},
        {"server ticket", "mgticket=T", kHTTPDefaultAuthModes, 0, "", "", 11, opGet, "/Login/"},
        {"where to go after", "userid=demo&password=x&origurl=/Login/Inbox%3Fview%3D2", kHTTPDefaultAuthModes, 0,
         "demo", "x", 0, opLogin, "/Login/Inbox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CICHTTP* x = NewSession();
        x->curOp = opLogin;
        x->settings.allowedAuthModes = c.modes;
        ZPHandle h = body(c.form);
        EXPECT_EQ(ProcessLoginForm(*x, h), c.want);
        // The body is consumed in every case, after a refusal too, so the caller must not use or
        // free the handle again.
        EXPECT_EQ(h, 0u);
        EXPECT_STREQ(x->userID, c.user);
        EXPECT_STREQ(x->password, c.password);
        EXPECT_EQ(x->loginDigestKind, c.kind);
        EXPECT_EQ(x->curOp, c.curOp);
        // These two hold for the refused form as well: a form that was read counts as done even
        // when its password does not fit. This differs from the missing body below, where nothing
        // was read and the flag stays 0.
        EXPECT_EQ(x->formLoginDone, 1);
        EXPECT_EQ(x->loginType, 4);
        EXPECT_STREQ(x->curHTTPPath, c.path);
    }
    // No body: unreadable.
    ZPHandle none = 0;
    EXPECT_EQ(ProcessLoginForm(*s, none), 1007);
    EXPECT_EQ(s->formLoginDone, 0);
    // "skey=0" came first: the login type stays 32.
    s->loginType = 32;
    ZPHandle h = body("userid=demo&password=x");
    EXPECT_EQ(ProcessLoginForm(*s, h), 0);
    EXPECT_EQ(s->loginType, 32);
}

// The form's "charset" field: user id and password converted from it to UTF-8 before their
// lengths are checked; without one, or with UTF-8, the bytes are taken as they are.
TEST_F(Credentials, LoginFormCharsets) {
    // The fields are converted in the order in which they stand in the form, so a charset applies
    // only to what comes after it. "%E4" under windows-1252 becomes the two bytes C3 A4. Thirteen
    // of them make 26 bytes and fit the limit of 27, while fourteen make 28. An unknown charset
    // refuses the form, as its bytes could not be converted.
    struct Case {
        const char* name;
        std::string form;
        ZPErr want;
        std::string user, password;  // UTF-8
    } cases[] = {
        {"ISO-8859-1 password", "charset=ISO-8859-1&userid=demo&password=p%E4ss%FCw%F6rd", 0, "demo",
         "p\xC3\xA4ss\xC3\xBCw\xC3\xB6rd"},
        {"ISO-8859-1 user id and password", "charset=iso-8859-1&userid=J%F6rg&password=%C6%D8%C5", 0,
         "J\xC3\xB6rg", "\xC3\x86\xC3\x98\xC3\x85"},
        // The fields before the charset field were read as UTF-8 already: not converted twice.
        {"charset after the fields", "userid=J%C3%B6rg&password=p%C3%A4ss&charset=windows-1252", 0, "J\xC3\xB6rg",
         "p\xC3\xA4ss"},
        {"charset between the fields", "userid=J%C3%B6rg&charset=windows-1252&password=p%E4ss", 0, "J\xC3\xB6rg",
         "p\xC3\xA4ss"},
        {"windows-1252 password", "charset=windows-1252&userid=demo&password=%80uro%9F%8A%99", 0, "demo",
         "\xE2\x82\xACuro\xC5\xB8\xC5\xA0\xE2\x84\xA2"},
        {"windows-1252 quotes and dashes", "charset=Windows-1252&userid=demo&password=%93q%94%96%97", 0, "demo",
         "\xE2\x80\x9Cq\xE2\x80\x9D\xE2\x80\x93\xE2\x80\x94"},
        {"UTF-8 named", "charset=utf-8&userid=demo&password=p%C3%A4ss", 0, "demo", "p\xC3\xA4ss"},
        {"no charset: UTF-8", "userid=demo&password=p%C3%A4ss", 0, "demo", "p\xC3\xA4ss"},
        {"ASCII unchanged", "charset=windows-1252&userid=demo&password=demo-pass", 0, "demo", "demo-pass"},
        // 13 characters of two UTF-8 bytes each fit the 27 bytes, 14 do not: refused, not cut.
        {"13 umlauts fit", "charset=windows-1252&userid=demo&password=" + [] {
             std::string p;
             for (int i = 0; i < 13; i++) p += "%E4";
             return p;
         }(),
         0, "demo", [] {
             std::string p;
             for (int i = 0; i < 13; i++) p += "\xC3\xA4";
             return p;
         }()},
        {"14 umlauts grow past 27 bytes", "charset=windows-1252&userid=demo&password=" + [] {
             std::string p;
             for (int i = 0; i < 14; i++) p += "%E4";
             return p;
         }(),
         1081, "", ""},
        {"an unknown charset is refused", "charset=x-martian&userid=demo&password=p%E4ss", 1081, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CICHTTP* x = NewSession();
        x->curOp = opLogin;
        ZPHandle h = ZPNewHandle64(c.form.size() + 1);
        memcpy(ZPLockHandle(h), c.form.c_str(), c.form.size() + 1);
        ZPUnlockHandle(h);
        EXPECT_EQ(ProcessLoginForm(*x, h), c.want);
        EXPECT_EQ(std::string(x->userID), c.user);
        EXPECT_EQ(std::string(x->password), c.password);
        if (c.want == 0) EXPECT_EQ(x->clientCodePage, 0);  // converted: UTF-8 from here on
    }
}

// The login page's own log-on form ("logon" set) logs nobody in here: its user id, challenge and
// answer are handed to the page's variables (too long or with control bytes: empty), and none of
// the request's login fields is set.
TEST_F(Credentials, TheLogonFormGoesToTheLoginPage) {
    // The presence of "logon" decides and not its value: in the second row it is empty and still
    // counts. That row has no challenge, and the variable is then empty. In the third row all
    // three values are dropped: 64 characters of user id, a challenge with a line feed from "%0A",
    // and a digest of 129 characters.
    struct Case {
        std::string form;
        const char *user, *challenge, *digest;
    } cases[] = {
        {"logon=1&userid=demo&challenge=%5B0000abcd-00001234%5D&digest=00ff&password=pw", "demo",
         "[0000abcd-00001234]", "00ff"},
        {"userid=Demo%20User&logon=&digest=d", "Demo User", "", "d"},
        {"logon=1&userid=" + std::string(64, 'u') + "&challenge=c%0Ad&digest=" + std::string(129, 'f'), "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        CICHTTP* x = NewSession();
        x->curOp = opLogin;
        ZPHandle h = ZPNewHandle64(c.form.size() + 1);
        memcpy(ZPLockHandle(h), c.form.c_str(), c.form.size() + 1);
        ZPUnlockHandle(h);
        // 1010 means that no credentials were found, so the request goes on to the login page
        // without a login. The body is consumed all the same.
        EXPECT_EQ(ProcessLoginForm(*x, h), 1010);
        EXPECT_EQ(h, 0u);
        EXPECT_STREQ(x->userID, "");
        EXPECT_STREQ(x->password, "");
        EXPECT_STREQ(x->digestResponse, "");
        // Unlike after a normal login form, the flag stays 0, because nobody was logged in by this
        // one.
        EXPECT_EQ(x->formLoginDone, 0);
        const char* v = x->templateVars.GetVar("LOGON_USERID");
        // A variable that was never set would read "(none)" and fail the comparison. The page can
        // thus rely on all three being set, if only to an empty text.
        EXPECT_STREQ(v ? v : "(none)", c.user);
        v = x->templateVars.GetVar("LOGON_CHALLENGE");
        EXPECT_STREQ(v ? v : "(none)", c.challenge);
        v = x->templateVars.GetVar("LOGON_DIGEST");
        EXPECT_STREQ(v ? v : "(none)", c.digest);
    }
}

// ---- cookie, Login path and Referer ----

TEST_F(Credentials, CookiesPathKeysAndReferersFindTheirSession) {
    uint64_t key = Session("demo.example", "demo", "demo-pass", "");
    std::string text = KeyText(key);
    // A cookie may have other text after the key, but 15 digits and the zero key are refused.
    // KeyText(key ^ 1) differs from the real key in its lowest bit: it is well-formed and still
    // finds nothing.
    struct CookieCase {
        std::string value;
        ZPErr want;
    } cookies[] = {{text, 0}, {text + "junk", 0}, {text.substr(0, 15), 1010}, {"0000000000000000", 1010},
                   {KeyText(key ^ 1), 1010}};
    for (const CookieCase& c : cookies) {
        SCOPED_TRACE(c.value);
        CICHTTP* x = NewSession();
        snprintf(x->authCookie, sizeof x->authCookie, "%s", c.value.c_str());
        EXPECT_EQ(GetAuthCookieCredentials(*x), c.want);
        EXPECT_STREQ(x->userID, c.want == 0 ? "demo" : "");
        EXPECT_EQ(x->loginType, c.want == 0 ? 8 : 0);
    }
    // Another host does not find the key.
    CICHTTP* other = NewSession("files.example");
    snprintf(other->authCookie, sizeof other->authCookie, "%s", text.c_str());
    EXPECT_EQ(GetAuthCookieCredentials(*other), 1010);

    CICHTTP* path = NewSession();
    path->pURLParser->IURLParser(("/Login" + text + "/Inbox").c_str());
    EXPECT_EQ(GetLoginKeyHashCredentials(*path), 0);
    // A key in the path gives type 4, where the same key in a cookie gives 8, so later code can
    // tell how the client carries its key.
    EXPECT_EQ(path->loginType, 4);
    EXPECT_STREQ(path->userID, "demo");

    // 1081 means that the Referer gives no key to use: it is missing, its scheme is not http or
    // https, its host is not exactly the request's, or its path has no key. 1010 means that a key
    // was there but belongs to no session. Scheme and host are compared without regard to case,
    // and the host as a whole, so a longer name that starts with it does not match.
    struct RefererCase {
        std::string referer;
        ZPErr want;
    } referers[] = {
        {"http://demo.example/Login" + text + "/Inbox/", 0},
        {"HTTPS://DEMO.example/Login" + text, 0},
        {"http://demo.example.evil/Login" + text + "/", 1081},
        {"http://demo.example/Login/Inbox", 1081},
        {"ftp://demo.example/Login" + text, 1081},
        {"http://demo.example/Login" + KeyText(key ^ 1), 1010},
        {"", 1081},
    };
    for (const RefererCase& c : referers) {
        SCOPED_TRACE(c.referer);
        CICHTTP* x = NewSession();
        auto* mem = new CHTTPMemStream("");
        x->stream.reset(mem);
        x->pURLParser->IURLParser("/Login/Calendar/");
        if (!c.referer.empty()) x->reqHeaders.Set("referer", c.referer.c_str());
        EXPECT_EQ(GetReferrerKeyHashCredentials(*x), c.want);
        if (c.want == 0) {
            // The Referer does not log the request in directly. The answer is a redirect to the
            // requested path with the key put in, from "/Login/Calendar/" to "/Login", the 16
            // digits and "/Calendar/", and the request is then finished.
            EXPECT_EQ(x->curOp, opDone);
            EXPECT_EQ(mem->Output().substr(0, 12), "HTTP/1.1 302");
            EXPECT_NE(mem->Output().find("/Login" + text + "/Calendar/\r\n"), std::string::npos) << mem->Output();
        } else {
            // A failure writes nothing, so the response is still open for whatever handles the
            // request next, such as the login page.
            EXPECT_EQ(mem->Output(), "");
        }
    }
}

// A key handed out in a path prefix with a client id comes back whole and finds the session.
TEST_F(Credentials, PathPrefixesWithAClientIdCarryTheWholeKey) {
    uint64_t key = Session("demo.example", "demo", "demo-pass", "");
    // The request that Session() used to make the session. It holds the session, so it can write
    // path prefixes and tickets for it.
    CICHTTP* owner = sessions.back().get();
    owner->clientIDInPath = 1;
    // The largest positive 32-bit number, ten digits long: the longest client id a prefix has to
    // carry without cutting into the key that follows it.
    owner->loginClientID = 2147483647;
    owner->loginType = 4;
    std::string prefix = owner->MakeLoginPathPrefix(false);
    EXPECT_EQ(prefix, "/Login_2147483647_" + KeyText(key));
    CURLParser parser((prefix + "/Inbox").c_str());
    EXPECT_TRUE(parser.LoginKeyPresent());
    EXPECT_EQ(parser.LoginClientID(), 2147483647u);
    EXPECT_EQ(parser.LoginKey(), KeyText(key));
    EXPECT_EQ(owner->GetSessionKey(), key);
    uint32_t low = 0;
    // The same key in two halves: the high one is returned and the low one written through the
    // pointer, the form in which the lookups take it.
    EXPECT_EQ(owner->GetSessionKeyParts(&low), uint32_t(key >> 32));
    EXPECT_EQ(low, uint32_t(key));
}

// Tickets: handed out for another host, cashed in twice at most, within 30 seconds.
TEST_F(Credentials, SessionTicketsInURLArguments) {
    Session("demo.example", "demo", "demo-pass", "");
    CICHTTP* owner = sessions.back().get();
    uint32_t high = 0, low = 0;
    ASSERT_TRUE(owner->MakeSessionTicket("files.example", &high, &low));
    char ticket[17];
    // Both halves are padded to eight digits. Without the padding, a small low half would shorten
    // the text and the ticket would be read as another number or not at all.
    snprintf(ticket, sizeof ticket, "%08X%08X", high, low);
    // One ticket is used three times: the first two uses log in and the third finds nothing.
    for (ZPErr want : {0, 0, 1010}) {
        SCOPED_TRACE(want);
        CICHTTP* x = NewSession("files.example");
        x->pURLArgs = std::make_unique<CURLArgList>();
        x->pURLArgs->Parse((std::string("sticket=") + ticket).c_str(), 65001);
        EXPECT_EQ(GetAuthURLArgCredentials(*x), want);
        EXPECT_STREQ(x->userID, want == 0 ? "demo" : "");
    }
    // A ticket is for its host only.
    ASSERT_TRUE(owner->MakeSessionTicket("files.example", &high, &low));
    snprintf(ticket, sizeof ticket, "%08X%08X", high, low);
    CICHTTP* x = NewSession("other.example");
    x->pURLArgs = std::make_unique<CURLArgList>();
    x->pURLArgs->Parse((std::string("sticket=") + ticket).c_str(), 65001);
    EXPECT_EQ(GetAuthURLArgCredentials(*x), 1010);
}

// A ticket cashed in for another host gives the session a key for that host: the host's later
// requests find the session by it, the first host's key still works, and the session's record is
// the one the login of the new host takes up (no second record in its place).
TEST_F(Credentials, ATicketCashedInGivesTheNewHostAKeyOfItsOwn) {
    uint64_t first = Session("demo.example", "demo", "demo-pass", "");
    CICHTTP* owner = sessions.back().get();
    CICMGConnObject* conn = conns.back();
    // Kept to compare pointers later: the logins by ticket must return this very record, and a
    // second record with equal contents would not do.
    HTTPSessionData* record = HTTPConnSessionData(conn);
    ASSERT_NE(record, nullptr);
    uint32_t high = 0, low = 0;
    ASSERT_TRUE(owner->MakeSessionTicket("files.example", &high, &low));
    const uint64_t ticket = uint64_t(high) << 32 | low;
    ASSERT_EQ(HTTPSessionTicketCount(), 1u);
    // The key that the first use of the ticket creates for files.example. The second use must give
    // the same one.
    uint64_t issued = 0;
    for (int use = 1; use <= 3; use++) {
        SCOPED_TRACE(use);
        CICHTTP* x = NewSession("files.example");
        x->pURLArgs = std::make_unique<CURLArgList>();
        char arg[40];
        snprintf(arg, sizeof arg, "sticket=%016llX", static_cast<unsigned long long>(ticket));
        x->pURLArgs->Parse(arg, 65001);
        if (use == 3) {
            EXPECT_EQ(GetAuthURLArgCredentials(*x), 1010);  // two uses only
            EXPECT_EQ(x->keyConnection, nullptr);
            continue;
        }
        ASSERT_EQ(GetAuthURLArgCredentials(*x), 0);
        EXPECT_EQ(x->keyConnection, conn);
        EXPECT_STREQ(x->userID, "demo");
        EXPECT_STREQ(x->password, "demo-pass");
        // The second use spends the ticket: it leaves the table.
        EXPECT_EQ(HTTPSessionTicketCount(), use == 1 ? 1u : 0u);
        uint64_t key = SessionKeyForHost(record, "files.example");
        ASSERT_NE(key, 0u);
        EXPECT_NE(key, first);
        if (use == 1) issued = key;
        else EXPECT_EQ(key, issued);  // one key per host, however often a ticket is cashed in
        // The login on the pooled connection finds the session's record again and answers with
        // the new host's key.
        x->SetConnection(conn);
        // Type 16 is that of a login by URL arguments, the type that a request with a ticket would
        // have at this point.
        x->loginType = 16;
        // The connection already has a record, so none is created. GetSessionKey then gives the
        // key for files.example, although the session was first made for demo.example.
        EXPECT_EQ(x->MakeSessionData("files.example", x->userID, x->password, x->loginKey, x->digestResponse,
                                     x->ticketText.c_str()),
                  record);
        EXPECT_EQ(HTTPConnSessionData(conn), record);
        EXPECT_EQ(x->GetSessionKey(), key);
    }
    // Each key finds the session on its own host only.
    CICHTTP* y = NewSession("files.example");
    EXPECT_TRUE(y->FindSessionKey("files.example", 0, uint32_t(issued >> 32), uint32_t(issued), true, nullptr, 0));
    EXPECT_EQ(y->keyConnection, conn);
    // The two keys are not interchangeable: the key of demo.example finds nothing on
    // files.example, and the other way round below, even though both lead to one session.
    EXPECT_FALSE(y->FindSessionKey("files.example", 0, uint32_t(first >> 32), uint32_t(first), false, nullptr, 0));
    CICHTTP* z = NewSession("demo.example");
    EXPECT_TRUE(z->FindSessionKey("demo.example", 0, uint32_t(first >> 32), uint32_t(first), true, nullptr, 0));
    EXPECT_FALSE(z->FindSessionKey("demo.example", 0, uint32_t(issued >> 32), uint32_t(issued), false, nullptr, 0));
    EXPECT_EQ(owner->GetSessionKey(), first);
    // A ticket for a host that has its key already gives no second key; a third host gets its own.
    ASSERT_TRUE(owner->MakeSessionTicket("media.example", &high, &low));
    const uint64_t media = uint64_t(high) << 32 | low;
    CICHTTP* m = NewSession("media.example");
    m->pURLArgs = std::make_unique<CURLArgList>();
    char arg[40];
    snprintf(arg, sizeof arg, "sticket=%016llX", static_cast<unsigned long long>(media));
    m->pURLArgs->Parse(arg, 65001);
    ASSERT_EQ(GetAuthURLArgCredentials(*m), 0);
    uint64_t third = SessionKeyForHost(record, "media.example");
    EXPECT_NE(third, 0u);
    EXPECT_NE(third, first);
    EXPECT_NE(third, issued);
    // The third host has received a key of its own, and the key of the second host is unchanged by
    // it.
    EXPECT_EQ(SessionKeyForHost(record, "files.example"), issued);
    // The key table holds the three keys, each once.
    EXPECT_EQ(HTTPSessionKeyCount(), 3u);
}

// ---- per-session tables ----

TEST(HTTPSessionTables, AccessObjectsAndValidationKeys) {
    // Entries are kept by client id, and setting one again replaces it: permissions for 42 go from
    // 3 to 7 and the count stays at 2 with 43. An unknown id gives null, so callers have to check
    // the result.
    CUserAccessInfo access;
    EXPECT_TRUE(access.Set({42, 3}));
    EXPECT_TRUE(access.Set({42, 7}));
    EXPECT_TRUE(access.Set({43, 1}));
    ASSERT_NE(access.Get(42), nullptr);
    EXPECT_EQ(access.Get(42)->permissions, 7);
    EXPECT_EQ(access.Get(43)->permissions, 1);
    EXPECT_EQ(access.Get(44), nullptr);
    EXPECT_EQ(access.Count(), 2u);

    CUserObjectInfo objects;
    // The braces set every byte to zero, and snprintf writes nothing after the terminator. This
    // matters because the whole buffer is the key: leftover bytes behind the text would make equal
    // names count as different.
    tUserObjectEntry a{};
    a.clientID = 42;
    snprintf(a.object, sizeof a.object, "Docs/a.txt");
    a.modDate = 100;
    tUserObjectEntry b = a;
    b.object[sizeof b.object - 1] = 'x';  // differs only after the terminator: another key
    b.modDate = 200;
    EXPECT_TRUE(objects.Set(a));
    EXPECT_TRUE(objects.Set(b));
    EXPECT_EQ(objects.Count(), 2u);
    // The same object and client again: the entry is replaced with the new date and info and the
    // count stays at 2, while the entry for b keeps its date of 200.
    a.modDate = 300;
    a.info = 1;
    EXPECT_TRUE(objects.Set(a));
    EXPECT_EQ(objects.Count(), 2u);
    // The lookup tells a.object from b.object although both read the same up to the terminator, so
    // it reads the buffer to its end. The argument must therefore be a full-sized array and not a
    // short string.
    ASSERT_NE(objects.Get(42, a.object), nullptr);
    EXPECT_EQ(objects.Get(42, a.object)->modDate, 300u);
    EXPECT_EQ(objects.Get(42, a.object)->info, 1u);
    EXPECT_EQ(objects.Get(42, b.object)->modDate, 200u);
    EXPECT_EQ(objects.Get(41, a.object), nullptr);

    SessionUserInfo info;
    // A new SessionUserInfo already comes with both tables, so the code that uses them need not
    // create them first.
    EXPECT_NE(info.access, nullptr);
    EXPECT_NE(info.objects, nullptr);

    CVKeyTable vkeys;
    // The lower halves of the keys are collected because Check and Remove are given only that
    // half. Two keys with the same lower half could not be told apart, and 200 different ones show
    // that they do not repeat.
    std::set<uint32_t> lows;
    for (int i = 0; i < 200; i++) {
        uint64_t k = vkeys.NewKey("demo.example");
        ASSERT_NE(k, 0u);
        ASSERT_NE(uint32_t(k), 0u);
        lows.insert(uint32_t(k));
    }
    EXPECT_EQ(lows.size(), 200u);
    uint64_t k = vkeys.NewKey("demo.example");
    EXPECT_TRUE(vkeys.Check(uint32_t(k), "demo.example"));
    // A key is valid only together with the host it was made for, and after Remove it is not valid
    // for that host either.
    EXPECT_FALSE(vkeys.Check(uint32_t(k), "files.example"));
    vkeys.Remove(uint32_t(k), "demo.example");
    EXPECT_FALSE(vkeys.Check(uint32_t(k), "demo.example"));
    // A key can be made without a host. Its upper half is then 0, and it is checked with a null
    // host as well.
    uint64_t none = vkeys.NewKey(nullptr);
    EXPECT_EQ(none >> 32, 0u);
    EXPECT_TRUE(vkeys.Check(uint32_t(none), nullptr));
}

// The counts are kept per site and the names are compared without regard to case, so "Demo" and
// "DEMO" together make 2. Taking away three from these 2 goes to 1, to 0, and stays at 0; a count
// below zero would make the next grant look like none. The counts are global, so the test empties
// them before and after.
TEST(HTTPOAuthSites, CountsPerSiteNeverBelowZero) {
    ClearOAuthGrants();
    EXPECT_EQ(GetOAuthGrantCount("Demo"), 0);
    EXPECT_TRUE(CountOAuthGrant("Demo"));
    EXPECT_TRUE(CountOAuthGrant("DEMO"));
    EXPECT_TRUE(CountOAuthGrant("Files"));
    EXPECT_EQ(GetOAuthGrantCount("demo"), 2);
    EXPECT_EQ(GetOAuthGrantCount("files"), 1);
    UncountOAuthGrant("Demo");
    UncountOAuthGrant("Demo");
    UncountOAuthGrant("Demo");
    EXPECT_EQ(GetOAuthGrantCount("Demo"), 0);
    EXPECT_EQ(GetOAuthGrantCount("Files"), 1);
    ClearOAuthGrants();
}
