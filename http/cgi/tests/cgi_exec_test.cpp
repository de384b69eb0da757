// CGI programs run for requests: the environment a program sees, its command line and input,
// the answers of programs that hang, write too much or cannot be run, the paths no program
// answers to, local redirects between programs, and WinCGI's data and output files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_session.h"
#include "http/rules/rule_docs.h"
#include "session_fixture.h"
#include "zp/zp_mem.h"
#include "zr_temp_dir.h"

namespace {

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Body(const std::string& out) {
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? "" : out.substr(end + 4);
}

std::string StatusLine(const std::string& out) { return out.substr(0, out.find("\r\n")); }

// Sets an environment variable (null: removes it) for the test's time.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : fName(name) {
        if (const char* old = getenv(name)) fOld = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar() {
        if (fOld)
            setenv(fName.c_str(), fOld->c_str(), 1);
        else
            unsetenv(fName.c_str());
    }

private:
    std::string fName;
    std::optional<std::string> fOld;
};

// An application folder with "cgi-bin" and "cgi-win", a temporary folder for the runner's files,
// and the runner's settings pointed at them; everything restored at the end.
class CGIExec : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(dir.path().c_str(), real));
        app = real;
        mkdir((app + "/cgi-bin").c_str(), 0755);
        mkdir((app + "/cgi-win").c_str(), 0755);
        mkdir((app + "/tmp").c_str(), 0755);
        saved = HTTPGetServerSettings();
        HTTPServerSettings s = saved;
        s.cgiAppFolder = app;
        s.cgiSeconds = 20;
        HTTPSetServerSettings(s);
        tmpdir.emplace("TMPDIR", (app + "/tmp").c_str());
        savedRules = HTTPGetRequestRules();
    }
    void TearDown() override {
        HTTPSetServerSettings(saved);
        HTTPSetRequestRules(savedRules);
        // No program of a run outlives it.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        tmpdir.reset();
    }
    void Settings(void (*change)(HTTPServerSettings&)) {
        HTTPServerSettings s = HTTPGetServerSettings();
        change(s);
        HTTPSetServerSettings(s);
    }
    void Program(const std::string& name, const std::string& text, mode_t mode = 0755) {
        WriteFile(app + "/" + name, text, mode);
    }
    // A request as the decoder leaves it for the runner.
    void Request(httptest::MemSession& m, const char* method, const std::string& target) {
        m.Path(target.c_str());
        m.s.curOp = opCGI;
        snprintf(m.s.methodName, sizeof m.s.methodName, "%s", method);
        snprintf(m.s.versionText, sizeof m.s.versionText, "HTTP/1.1");
        snprintf(m.s.origRequest, sizeof m.s.origRequest, "%s %s HTTP/1.1", method, target.c_str());
        snprintf(m.s.peerAddress, sizeof m.s.peerAddress, "127.0.0.9");
        m.s.httpPort = 8080;
    }
    void SetBody(httptest::MemSession& m, const std::string& body) {
        std::string withNul = body + '\0';
        ASSERT_EQ(ZPPtrToHandle(withNul.data(), &m.s.hPostData, withNul.size()), 0);
    }
    // The runner's result, with what it sent flushed to the stream.
    static ZPErr Exec(httptest::MemSession& m, const char* method, const char* url, bool embedded = false) {
        ZPErr r = m.s.ExecCGI(method, url, embedded);
        m.s.SndData(nullptr, 0, 1);
        return r;
    }
    std::vector<std::string> TempLeft() {
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(app + "/tmp")) left.push_back(e.path().string());
        return left;
    }

    zrtest::TempDir dir{"zrcgi"};
    std::string app;
    HTTPServerSettings saved;
    HTTPRequestRules* savedRules = nullptr;
    std::optional<EnvVar> tmpdir;
};

// The environment as /usr/bin/env prints it, in its order.
std::vector<std::pair<std::string, std::string>> EnvLines(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> vars;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return vars;
}

std::map<std::string, std::string> AsMap(const std::vector<std::pair<std::string, std::string>>& v) {
    return std::map<std::string, std::string>(v.begin(), v.end());
}

TEST_F(CGIExec, TheEnvironmentOfAProgram) {
    // The program is env itself: it prints exactly the environment it was given.
    std::filesystem::copy_file("/usr/bin/env", app + "/cgi-bin/env");
    EnvVar lang("LANG", "C.UTF-8"), tz("TZ", "Europe/Berlin"), leak("ZR_CGI_LEAK", "1");
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/env/p/q?x=1");
    m.s.reqHeaders.Set("user-agent", "t/1");
    m.s.reqHeaders.Set("x-forwarded-for", "10.1.1.1");
    m.s.reqHeaders.Set("content-type", "text/plain");
    m.s.reqHeaders.Set("content-length", "0");
    m.s.reqHeaders.Set("proxy", "http://evil.example/");
    m.s.reqHeaders.Set("bad name", "x");
    m.s.reqHeaders.Set("x-long", std::string(5000, 'v').c_str());
    ASSERT_EQ(Exec(m, "GET", "/cgi-bin/env/p/q?x=1", false), 0);
    // env's own output has no header block: it is all body.
    auto lines = EnvLines(Body(m.Out()));
    auto env = AsMap(lines);
    std::map<std::string, std::string> want = {
        {"CONTENT_LENGTH", "0"},
        {"CONTENT_TYPE", "text/plain"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_SOFTWARE", "Rivorovovu/16.2"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_NAME", "demo.example"},
        {"SERVER_PORT", "8080"},
        {"HTTP_PORT", "8080"},
        {"REQUEST_METHOD", "GET"},
        {"REQUEST_URI", "/cgi-bin/env/p/q?x=1"},
        {"QUERY_STRING", "x=1"},
        {"DOCUMENT_NAME", "q"},
        {"DOCUMENT_URI", "/cgi-bin/env/p/q"},
        {"SCRIPT_URI", "/cgi-bin/env/p/q"},
        {"PATH_INFO", "/p/q"},
        {"SCRIPT_FILENAME", app + "/cgi-bin/env"},
        {"SCRIPT_NAME", "/cgi-bin/env"},
        {"PATH_TRANSLATED", app + "/cgi-bin/p/q"},
        {"REMOTE_ADDR", "127.0.0.9"},
        {"REMOTE_HOST", "127.0.0.9"},
        {"HTTP_HOST", "demo.example"},
        {"HTTP_USER_AGENT", "t/1"},
        {"HTTP_X_FORWARDED_FOR", "10.1.1.1"},
        {"HTTP_X_LONG", std::string(3841, 'v')},
        {"PATH", getenv("PATH")},
        {"LANG", "C.UTF-8"},
        {"TZ", "Europe/Berlin"},
    };
    for (const auto& [name, value] : want) {
        auto it = env.find(name);
        ASSERT_NE(it, env.end()) << name;
        EXPECT_EQ(it->second, value) << name;
    }
    // Present with a value of their own.
    for (const char* name : {"DATE_LOCAL", "DATE_GMT", "SSLEAY_VERSION", "SSL_VERSION_LIBRARY"})
        EXPECT_FALSE(env[name].empty()) << name;
    // The dates in the session's date format ("Thu, 17 Dec 2026 03:15:00" by default).
    for (const char* name : {"DATE_LOCAL", "DATE_GMT"}) {
        struct tm t {};
        const char* end = strptime(env[name].c_str(), "%a, %d %b %Y %H:%M:%S", &t);
        ASSERT_NE(end, nullptr) << env[name];
        EXPECT_EQ(*end, 0) << env[name];
    }
    // Nothing else: no variable of the gateway's own, none for Proxy or a name that is no
    // token, none for the headers with variables of their own, no login, no TLS.
    EXPECT_EQ(env.size(), want.size() + 4) << Body(m.Out());
    for (const char* name : {"ZR_CGI_LEAK", "HTTP_PROXY", "HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH", "AUTH_TYPE",
                             "REMOTE_USER", "HTTPS", "SSL_PROTOCOL"})
        EXPECT_EQ(env.count(name), 0u) << name;
    // In name order.
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_LE(strcasecmp(lines[i - 1].first.c_str(), lines[i].first.c_str()), 0) << lines[i].first;
}

// The server variables of templates: each name as the table answers it, written plain, with a
// dollar sign and with braces; request headers by their HTTP_ names; unknown names false.
TEST_F(CGIExec, ServerVariablesOfTemplates) {
    httptest::MemSession m;
    Request(m, "POST", "/page/x?a=1&b=%3C");
    m.s.reqHeaders.Set("accept-language", "de-CH");
    m.s.reqHeaders.Set("x-custom-thing", "v1");
    m.s.reqHeaders.Set("content-type", "text/plain");
    struct Case {
        const char* name;
        bool known;
        const char* value;  // null: any
    } cases[] = {
        {"SERVER_PORT", true, nullptr},
        {"QUERY_STRING", true, "a=1&b=%3C"},
        {"QUERY_STRING_UNESCAPED", true, "a=1&b=%3C"},
        {"$QUERY_STRING", true, "a=1&b=%3C"},
        {"${QUERY_STRING}", true, "a=1&b=%3C"},
        {"HTTP_ACCEPT_LANGUAGE", true, "de-CH"},
        {"HTTP_X_CUSTOM_THING", true, "v1"},
        {"HTTP_REFERER", false, ""},
        {"HTTP_", false, ""},
        {"Content-length", true, "0"},
        {"CONTENT-LENGTH", true, "0"},
        {"content-TYPE", true, "text/plain"},
        {"PATH_INFO", true, "/page/x"},
        {"HTTPCLIENT_TTL", true, "5"},
        {"HTTPCLIENT_AUTH_MODE", true, "0002"},
        {"HTTPCLIENT_ENABLED", true, "2"},
        {"HTTPCLIENT_ACCEPT_COOKIES", true, "1"},
        {"HTTPCLIENT_ENABLE_WEBDAV", true, "1"},
        {"IN_HOME_PAGE", true, "0"},
        {"LAST_MODIFIED", true, ""},
        {"SERVER_DOMAIN", true, nullptr},
        {"REMOTE_ADDR", true, "127.0.0.9"},
        {"REMOTE_USER", true, ""},
        {"AUTH_TYPE", false, ""},
        {"server_port", false, ""},
        {"NOT_A_NAME", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string v = "stale";
        EXPECT_EQ(m.s.GetEnvVariable(c.name, &v), c.known) << c.name;
        if (c.value) EXPECT_EQ(v, c.value) << c.name;
    }
    // A login's client time to live.
    m.s.isUserLogin = 1;
    std::string v;
    ASSERT_TRUE(m.s.GetEnvVariable("HTTPCLIENT_TTL", &v));
    EXPECT_EQ(v, "300");
    m.s.settings.httpClientTTL = 42;
    ASSERT_TRUE(m.s.GetEnvVariable("HTTPCLIENT_TTL", &v));
    EXPECT_EQ(v, "42");
    // REMOTE_HOST is the address, or its host name when the server is set to look it up.
    snprintf(m.s.peerAddress, sizeof m.s.peerAddress, "127.0.0.1");
    ASSERT_TRUE(m.s.GetEnvVariable("REMOTE_HOST", &v));
    EXPECT_EQ(v, "127.0.0.1");
    m.s.resolveRemoteHost = 1;
    ASSERT_TRUE(m.s.GetEnvVariable("REMOTE_HOST", &v));
    EXPECT_EQ(v, "localhost");
    ASSERT_TRUE(m.s.GetEnvVariable("REMOTE_ADDR", &v));
    EXPECT_EQ(v, "127.0.0.1");
    m.s.peerAddress[0] = 0;
    ASSERT_TRUE(m.s.GetEnvVariable("REMOTE_ADDR", &v));
    EXPECT_EQ(v, "No remote IP address!");
}

// Without TLS the session's and the certificates' names are known and empty; the unknown members
// of the certificate families are unknown, and the names compare with their case.
TEST_F(CGIExec, TLSNamesOnAPlainConnection) {
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/x");
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"SSL_SESSION_ID", true},       {"SSL_CIPHER", true},           {"SSL_CIPHER_LIST", true},
        {"SSL_CLIENT_VERIFY", true},    {"SSL_CLIENT_S_DN_CN", true},   {"SSL_CLIENT_CERT", true},
        {"SSL_CLIENT_M_SERIAL", true},  {"SSL_SERVER_I_DN_O", true},    {"SSL_SERVER_V_END", true},
        {"SSL_SERVER_A_KEY", true},     {"SSL_PROTOCOL_VERSION", true}, {"SSL_CLIENT_V_MIDDLE", false},
        {"SSL_SERVER_A_HASH", false},   {"SSL_SERVER_M_NAME", false},   {"ssl_session_id", false},
        {"SSL_Client_S_DN", false},
    };
    for (const Case& c : cases) {
        std::string v = "stale";
        EXPECT_EQ(m.s.GetEnvVariable(c.name, &v), c.known) << c.name;
        EXPECT_EQ(v, "") << c.name;
    }
    std::string v;
    EXPECT_FALSE(m.s.GetEnvVariable("HTTPS", &v));
    ASSERT_TRUE(m.s.GetEnvVariable("SSL_VERSION_LIBRARY", &v));
    EXPECT_EQ(v.find(' '), std::string::npos) << v;
    EXPECT_EQ(v.rfind("OpenSSL/", 0), 0u) << v;
    std::string same;
    ASSERT_TRUE(m.s.GetEnvVariable("SSLEAY_VERSION", &same));
    EXPECT_EQ(same, v);
    EXPECT_TRUE(m.s.ServerCertText().empty());
}

// Web-session services that hand out the login-in-progress keys a test names.
class CountingKeys : public HTTPSessionKeys {
  public:
    bool GetSessionKey(CICHTTP&, uint64_t*) override { return false; }
    bool MakeSessionKey(CICHTTP&, uint32_t*, uint32_t*) override { return false; }
    bool AddLoggingIn(char* buffer, size_t size) override {
        made++;
        snprintf(buffer, size, "[0000abcd-%08x]", unsigned(made));
        return true;
    }
    uint32_t GetVKey(CICHTTP&) override { return 0; }
    bool ServerVersionAtLeast(CICHTTP&, int, int) override { return true; }
    int made = 0;
};

// The login's challenge (made when the login has none, for a login form that digests its
// password with it), the kind of the login's credentials, and the server's own protocol.
TEST_F(CGIExec, TheLoginChallengeTheAuthenticationTypeAndTheProtocol) {
    httptest::MemSession m;
    Request(m, "GET", "/page/x");
    m.s.reqHeaders.Set("login-challenge", "<from the request>");
    std::string v;
    // A challenge the login carried.
    snprintf(m.s.loginKey, sizeof m.s.loginKey, "[12345678-0000002a]");
    for (const char* name : {"HTTP_LOGIN_CHALLENGE", "http_login_challenge", "$HTTP_LOGIN_CHALLENGE",
                             "${HTTP_LOGIN_CHALLENGE}"}) {
        ASSERT_TRUE(m.s.GetEnvVariable(name, &v)) << name;
        EXPECT_EQ(v, "[12345678-0000002a]") << name;
    }
    // None yet: one is made, and stays the login's.
    HTTPSessionKeys* saved = HTTPGetSessionKeys();
    CountingKeys keys;
    HTTPSetSessionKeys(&keys);
    m.s.loginKey[0] = 0;
    ASSERT_TRUE(m.s.GetEnvVariable("HTTP_LOGIN_CHALLENGE", &v));
    EXPECT_EQ(v, "[0000abcd-00000001]");
    ASSERT_TRUE(m.s.GetEnvVariable("HTTP_LOGIN_CHALLENGE", &v));
    EXPECT_EQ(v, "[0000abcd-00000001]");
    EXPECT_EQ(keys.made, 1);
    EXPECT_STREQ(m.s.loginKey, "[0000abcd-00000001]");
    HTTPSetSessionKeys(saved);
    // Without the web sessions no key can be made: known, and empty.
    m.s.loginKey[0] = 0;
    if (!saved) {
        v = "stale";
        ASSERT_TRUE(m.s.GetEnvVariable("HTTP_LOGIN_CHALLENGE", &v));
        EXPECT_EQ(v, "");
    }
    // Other request headers are still theirs.
    ASSERT_TRUE(m.s.GetEnvVariable("HTTP_HOST", &v));
    // AUTH_TYPE: unknown without a user's login; a digest made with a challenge is Digest-MD5,
    // anything else Basic.
    m.s.loginKey[0] = 0;
    m.s.loginType = 1;
    EXPECT_FALSE(m.s.GetEnvVariable("AUTH_TYPE", &v));
    m.s.isUserLogin = 1;
    ASSERT_TRUE(m.s.GetEnvVariable("AUTH_TYPE", &v));
    EXPECT_EQ(v, "Basic");
    snprintf(m.s.digestResponse, sizeof m.s.digestResponse, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(m.s.GetEnvVariable("AUTH_TYPE", &v));
    EXPECT_EQ(v, "Basic");  // a digest without its challenge
    snprintf(m.s.loginKey, sizeof m.s.loginKey, "[12345678-0000002a]");
    m.s.loginType = 2;
    ASSERT_TRUE(m.s.GetEnvVariable("AUTH_TYPE", &v));
    EXPECT_EQ(v, "Digest-MD5");
    // SERVER_PROTOCOL is the server's version: HTTP/1.1, or HTTP/1.0 when it speaks no other,
    // whatever version the request named.
    snprintf(m.s.versionText, sizeof m.s.versionText, "HTTP/1.0");
    ASSERT_TRUE(m.s.GetEnvVariable("SERVER_PROTOCOL", &v));
    EXPECT_EQ(v, "HTTP/1.1");
    snprintf(m.s.versionText, sizeof m.s.versionText, "HTTP/9<x>");
    ASSERT_TRUE(m.s.GetEnvVariable("SERVER_PROTOCOL", &v));
    EXPECT_EQ(v, "HTTP/1.1");
    const HTTPServerSettings before = HTTPGetServerSettings();
    HTTPServerSettings only10 = before;
    only10.version10 = 1;
    HTTPSetServerSettings(only10);
    ASSERT_TRUE(m.s.GetEnvVariable("SERVER_PROTOCOL", &v));
    EXPECT_EQ(v, "HTTP/1.0");
    HTTPSetServerSettings(before);
}

TEST_F(CGIExec, ALoggedInUserIsNamedButItsPasswordNeverReachesTheProgram) {
    std::filesystem::copy_file("/usr/bin/env", app + "/cgi-bin/env");
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/env");
    m.s.loginType = 1;
    m.s.isUserLogin = 1;
    snprintf(m.s.userID, sizeof m.s.userID, "alice");
    snprintf(m.s.password, sizeof m.s.password, "s3cret-pass");
    m.s.reqHeaders.Set("authorization", "Basic YWxpY2U6czNjcmV0LXBhc3M=");
    ASSERT_EQ(Exec(m, "GET", "/cgi-bin/env", false), 0);
    auto env = AsMap(EnvLines(Body(m.Out())));
    EXPECT_EQ(env["REMOTE_USER"], "alice");
    EXPECT_EQ(env["REMOTE_USERID"], "alice");
    EXPECT_EQ(env["AUTH_TYPE"], "Basic");
    EXPECT_EQ(env["PATH_INFO"], "");
    EXPECT_EQ(env.count("PATH_TRANSLATED"), 0u);
    EXPECT_EQ(env["QUERY_STRING"], "");
    EXPECT_EQ(env.count("REMOTE_USERPASS"), 0u);
    EXPECT_EQ(m.Out().find("s3cret-pass"), std::string::npos);
}

const char kArgsScript[] =
    "#!/bin/sh\n"
    "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
    "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
    "printf '\\nlength=%s stdin=' \"$CONTENT_LENGTH\"\n"
    "cat\n";

TEST_F(CGIExec, AQueryOfWordsBecomesArgumentsAndABodyTheInput) {
    Program("cgi-bin/args.sh", kArgsScript);
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        std::string want;
    } cases[] = {
        // Each decoded word an argument of its own, nothing read by a shell.
        {"GET", "/cgi-bin/args.sh?a+b%20c+%24(id)+%3B+%60x%60", "", "[a][b c][$(id)][;][`x`]\nlength=0 stdin="},
        // A query with '=' is a form: no arguments.
        {"GET", "/cgi-bin/args.sh?a=1+b", "", "\nlength=0 stdin="},
        {"GET", "/cgi-bin/args.sh", "", "\nlength=0 stdin="},
        // The body is the program's input, and then the query gives no arguments.
        {"POST", "/cgi-bin/args.sh?w", "x=1&y=%41", "\nlength=9 stdin=x=1&y=%41"},
        // A GET's body is not the program's.
        {"GET", "/cgi-bin/args.sh?w", "ignored", "[w]\nlength=0 stdin="},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        Request(m, c.method, c.target);
        if (!c.body.empty()) SetBody(m, c.body);
        ASSERT_EQ(Exec(m, c.method, c.target.c_str(), false), 0) << c.target;
        EXPECT_EQ(StatusLine(m.Out()), "HTTP/1.1 200 OK") << c.target;
        EXPECT_EQ(Body(m.Out()), c.want) << c.method << " " << c.target;
    }
}

TEST_F(CGIExec, TenThousandWordsAreNoArguments) {
    Program("cgi-bin/args.sh", kArgsScript);
    std::string target = "/cgi-bin/args.sh?w";
    for (int i = 0; i < 10000; i++) target += "+w";
    httptest::MemSession m;
    // Longer than a request line may be: the runner takes what it is given.
    ASSERT_EQ(Exec(m, "GET", target.c_str(), false), 0);
    EXPECT_EQ(StatusLine(m.Out()), "HTTP/1.1 200 OK");
    EXPECT_EQ(Body(m.Out()).substr(0, 1), "\n");
}

TEST_F(CGIExec, ProgramsThatHangWriteTooMuchOrCannotBeRunAreAnswered) {
    Program("cgi-bin/hang.sh", "#!/bin/sh\nsleep 60 &\nexec sleep 60\n");
    Program("cgi-bin/flood.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nexec yes\n");
    Program("cgi-bin/data.txt", "just text\n", 0644);
    Program("cgi-bin/quiet.sh", "#!/bin/sh\necho only-errors >&2\n");
    Program("cgi-bin/bad-status.sh", "#!/bin/sh\nprintf 'Status: abc\\n\\nx'\n");
    Settings([](HTTPServerSettings& s) {
        s.cgiSeconds = 1;
        s.cgiMaxOutput = 65536;
    });
    struct Case {
        const char* target;
        const char* status;
        const char* text;
    } cases[] = {
        {"/cgi-bin/hang.sh", "HTTP/1.1 504 Gateway Timeout", "Timeout waiting for gateway /cgi-bin/hang.sh to exit"},
        {"/cgi-bin/flood.sh", "HTTP/1.1 502 Bad Gateway", "Too much output from gateway /cgi-bin/flood.sh"},
        {"/cgi-bin/data.txt", "HTTP/1.1 500 Internal Server Error", "Don't know how to run /cgi-bin/data.txt"},
        {"/cgi-bin/quiet.sh", "HTTP/1.1 204 No response", ""},
        {"/cgi-bin/bad-status.sh", "HTTP/1.1 500 Internal Server Error", "x"},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        Request(m, "GET", c.target);
        ASSERT_EQ(Exec(m, "GET", c.target, false), 0) << c.target;
        EXPECT_EQ(StatusLine(m.Out()), c.status) << c.target;
        EXPECT_NE(Body(m.Out()).find(c.text), std::string::npos) << c.target << ": " << m.Out();
    }
    // Inside a page: the text alone.
    httptest::MemSession e;
    Request(e, "GET", "/cgi-bin/hang.sh");
    ASSERT_EQ(Exec(e, "GET", "/cgi-bin/hang.sh", true), 0);
    EXPECT_EQ(e.Out(), "Timeout waiting for gateway /cgi-bin/hang.sh to exit\r\n");
}

TEST_F(CGIExec, ScriptsRunByTheirExtensionsInterpreterOrTheirFirstLine) {
    // Neither is executable.
    Program("cgi-bin/by-ext.tcl", "printf 'Content-type: text/plain\\n\\n'; echo ext \"$0\"\n", 0644);
    Program("cgi-bin/by-line.cgi", "#!/bin/sh -e\nprintf 'Content-type: text/plain\\n\\n'; echo line\n", 0644);
    Program("cgi-bin/no-way.cgi", "printf 'Content-type: text/plain\\n\\n'; echo never\n", 0644);
    Settings([](HTTPServerSettings& s) { s.cgiInterpreters = HTTPParseCGIInterpreters(" .TCL = /bin/sh ; bad ; .x=rel"); });
    struct Case {
        const char* target;
        std::string body;
    } cases[] = {
        {"/cgi-bin/by-ext.tcl", "ext " + app + "/cgi-bin/by-ext.tcl\n"},
        {"/cgi-bin/by-line.cgi", "line\n"},
        {"/cgi-bin/no-way.cgi", "<html><head><title>Execution Error</title></head><body>Don't know how to run "
                                "/cgi-bin/no-way.cgi</body></html>\r\n"},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        Request(m, "GET", c.target);
        ASSERT_EQ(Exec(m, "GET", c.target, false), 0) << c.target;
        EXPECT_EQ(Body(m.Out()), c.body) << c.target;
    }
}

TEST(CGIInterpreters, TheSettingsText) {
    auto map = HTTPParseCGIInterpreters(" .PY = /usr/bin/python3 -u ;pl=/usr/bin/perl;.sh=sh;;=x;.a b=/bin/x");
    std::map<std::string, std::string> want = {{".py", "/usr/bin/python3 -u"}, {".pl", "/usr/bin/perl"}};
    EXPECT_EQ(map, want);
    EXPECT_TRUE(HTTPParseCGIInterpreters(nullptr).empty());
}

TEST_F(CGIExec, PathsNoProgramAnswersTo) {
    Program("cgi-bin/ok.sh", "#!/bin/sh\necho\n");
    Program("outside.sh", "#!/bin/sh\necho\n");
    mkdir((app + "/cgi-bin/sub").c_str(), 0755);
    Program("cgi-bin/sub/tool.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n%s' \"$PATH_INFO\"\n");
    ASSERT_EQ(symlink((app + "/outside.sh").c_str(), (app + "/cgi-bin/link.sh").c_str()), 0);
    struct Case {
        const char* url;
        ZPErr result;
    } cases[] = {
        {"/cgi-bin/../outside.sh", 1081},
        {"/cgi-bin/%2e%2e/outside.sh", 1081},
        {"/cgi-bin/ok.sh/../x", 1081},
        {"/cgi-bin/link.sh", 1081},       // a link out of the area
        {"/cgi-bin/missing.sh", 1081},
        {"/cgi-bin/sub", 1081},           // a folder
        {"/cgi-bin/", 1081},
        {"/cgi-BIN/ok.sh", 1081},         // another case is another area
        {"/cgi-xyz/ok.sh", 1081},
        {"/cgi-db/ok.sh", -1},
        {"/cgi-bin/ok%00.sh", 1081},
        {"/no/cgi/here", 1081},
        {nullptr, 1081},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        EXPECT_EQ(Exec(m, "GET", c.url, false), c.result) << (c.url ? c.url : "null");
        EXPECT_EQ(m.Out(), "") << (c.url ? c.url : "null");
    }
    // Found wherever "/cgi-" begins, with the folder walked and the rest as path info.
    httptest::MemSession m;
    Request(m, "GET", "/x/cgi-bin/sub/tool.sh/extra/info");
    ASSERT_EQ(Exec(m, "GET", "/x/cgi-bin/sub/tool.sh/extra/info", false), 0);
    EXPECT_EQ(Body(m.Out()), "/extra/info");
}

TEST_F(CGIExec, LocalRedirectsRunTheNamedProgramTenTimesAtMost) {
    HTTPSetRequestRules(&HTTPRuleDocs());
    std::string count = app + "/runs";
    Program("cgi-bin/self.sh", "#!/bin/sh\necho run >> " + count + "\nprintf 'Location: /cgi-bin/self.sh\\n\\n'\n");
    Program("cgi-bin/first.sh", "#!/bin/sh\nprintf 'Location: /cgi-bin/args.sh?z+y\\n\\n'\n");
    Program("cgi-bin/args.sh", kArgsScript);

    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/self.sh");
    EXPECT_EQ(m.s.RunCGI("GET", "/cgi-bin/self.sh"), 0);
    EXPECT_EQ(StatusLine(m.Out()), "HTTP/1.1 500 Internal Server Error");
    // The first run and ten redirects followed.
    std::string runs = ReadFile(count);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 11) << runs;

    // A POST's program names another: that one runs as a GET without the body.
    httptest::MemSession p;
    Request(p, "POST", "/cgi-bin/first.sh");
    SetBody(p, "a=1");
    EXPECT_EQ(p.s.RunCGI("POST", "/cgi-bin/first.sh"), 0);
    EXPECT_EQ(StatusLine(p.Out()), "HTTP/1.1 200 OK");
    EXPECT_EQ(Body(p.Out()), "[z][y]\nlength=0 stdin=");
    EXPECT_EQ(p.s.curOp, opDone);
}

TEST_F(CGIExec, WinCGIDataContentAndOutputFiles) {
    // The program answers with its data file, its argument count and its content file, and the
    // contents of each external form field's file.
    Program("cgi-win/w.sh",
            "#!/bin/sh\n"
            "{ printf 'Content-type: text/plain\\r\\n\\r\\n'; cat \"$1\"; printf 'ARGC=%s\\nCONTENT=' \"$#\"; cat \"$2\";\n"
            "  printf '\\n'; tr -d '\\r' < \"$1\" | sed -n 's/^c=\\(.*\\) [0-9]*$/\\1/p' | while read f; do printf 'EXT:'; cat \"$f\"; "
            "printf '\\n'; done; } > \"$3\"\n");
    std::string longValue(300, 'L');
    std::string body = "a=1&b=%41%42&c=" + longValue + "&d=x%0Ay&noequals&e=";
    httptest::MemSession m;
    Request(m, "POST", "/cgi-win/w.sh/lp?q");
    m.s.reqHeaders.Set("accept", "text/html, image/gif;q=0.5");
    m.s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
    m.s.reqHeaders.Set("user-agent", "t/1");
    SetBody(m, body);
    ASSERT_EQ(Exec(m, "POST", "/cgi-win/w.sh/lp?q", false), 0);
    std::string out = Body(m.Out());
    EXPECT_EQ(StatusLine(m.Out()), "HTTP/1.1 200 OK");
    for (const std::string& line :
         {std::string("[CGI]\r\n"), std::string("Request Method=POST\r\n"), std::string("Request Protocol=HTTP/1.1\r\n"),
          "Executable Path=" + app + "/cgi-win/w.sh\r\n", std::string("Logical Path=/lp\r\n"),
          "Physical Path=" + app + "/cgi-win/lp\r\n", std::string("Query String=q\r\n"),
          "Content Length=" + std::to_string(body.size()) + "\r\n", std::string("CGI Version=CGI/1.1 WIN\r\n"),
          std::string("Remote Address=127.0.0.9\r\n"), std::string("Content Type=application/x-www-form-urlencoded\r\n"),
          std::string("[Accept]\r\ntext/html=Yes\r\nimage/gif=q=0.5\r\n"), std::string("[Extra Headers]\r\n"),
          std::string("user-agent=t/1\r\n"), std::string("[System]\r\nOutput File="),
          std::string("[Form Literal]\r\na=1\r\nb=AB\r\ne=\r\n"), std::string("[Form External]\r\nc="),
          " " + std::to_string(longValue.size()) + "\r\nd=", std::string(" 3\r\n"),
          // The query's word, then the body whole, then the long field's own file.
          std::string("ARGC=4\nCONTENT=") + body + "\n", "EXT:" + longValue + "\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
    EXPECT_EQ(out.find("noequals"), out.find("CONTENT=") + 8 + body.find("noequals")) << out;
    EXPECT_EQ(out.find("Authenticated Username"), std::string::npos);
    // Every file of the run is gone.
    EXPECT_EQ(TempLeft(), std::vector<std::string>());

    // A program that writes no output file's bytes gives the empty answer; one that removes
    // its output file cannot be answered from it.
    Program("cgi-win/none.sh", "#!/bin/sh\nexit 0\n");
    Program("cgi-win/rm.sh", "#!/bin/sh\nrm -f \"$3\"\n");
    httptest::MemSession n;
    Request(n, "GET", "/cgi-win/none.sh");
    ASSERT_EQ(Exec(n, "GET", "/cgi-win/none.sh", false), 0);
    EXPECT_EQ(StatusLine(n.Out()), "HTTP/1.1 204 No response");
    httptest::MemSession r;
    Request(r, "GET", "/cgi-win/rm.sh");
    EXPECT_EQ(Exec(r, "GET", "/cgi-win/rm.sh", false), -1);
    EXPECT_EQ(TempLeft(), std::vector<std::string>());
}

// A named pipe in the application folder that the test writes and a program reads; the test
// holds both ends, so the program sees the end of it only when the test closes it.
class Fifo {
public:
    explicit Fifo(const std::string& path) : fPath(path) {
        if (mkfifo(path.c_str(), 0600) == 0) fFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Fifo() { Close(); }
    bool Ready() const { return fFd >= 0; }
    bool Put(const std::string& text) { return fFd >= 0 && write(fFd, text.data(), text.size()) == ssize_t(text.size()); }
    // One line the program wrote into it, without its line end; what came when the program
    // writes nothing for 30 seconds (it failed: the test must not hang on it).
    std::string Line() {
        std::string line;
        char c;
        pollfd p{fFd, POLLIN, 0};
        while (fFd >= 0 && poll(&p, 1, 30000) == 1 && read(fFd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void Close() {
        if (fFd >= 0) close(fFd);
        fFd = -1;
    }

private:
    std::string fPath;
    int fFd = -1;
};

// A memory stream that tells the test what the client has received after every send.
class WatchedStream : public CHTTPMemStream {
public:
    ZPErr Send(const void* data, size_t length) override {
        ZPErr r = CHTTPMemStream::Send(data, length);
        if (onSend) onSend(Output());
        return r;
    }
    std::function<void(const std::string&)> onSend;
};

// A program that writes its whole response itself reaches the client as it writes it: the
// program waits for word from the test, which the test gives only once it has seen the first
// part arrive. Had the output been held until the program's end, the program would wait in
// vain and be killed.
TEST_F(CGIExec, RawOutputReachesTheClientWhileTheProgramRuns) {
    Fifo feed(app + "/feed");
    ASSERT_TRUE(feed.Ready());
    const std::string wait = "read line < " + app + "/feed\nprintf 'then %s' \"$line\"\n";
    Program("cgi-bin/nph-wait.sh", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\nX-Raw: 1\\r\\n\\r\\nfirst;'\n" + wait);
    // Not an nph program, and its first write is shorter than "HTTP/".
    Program("cgi-bin/own-head.sh", "#!/bin/sh\nprintf 'HTT'\nread line < " + app +
                                       "/feed\nprintf 'P/1.1 299 Mine\\r\\n\\r\\nfirst;'\n" + wait);
    Settings([](HTTPServerSettings& s) { s.cgiSeconds = 10; });
    struct Case {
        const char* target;
        std::vector<std::string> cues;  // seen by the client -> the test feeds a line
        std::string want;
    } cases[] = {
        {"/cgi-bin/nph-wait.sh", {"first;"}, "HTTP/1.0 200 OK\r\nX-Raw: 1\r\n\r\nfirst;then go"},
        {"/cgi-bin/own-head.sh", {"", "first;"}, "HTTP/1.1 299 Mine\r\n\r\nfirst;then go"},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        auto* watched = new WatchedStream;
        m.s.stream.reset(watched);
        m.mem = watched;
        Request(m, "GET", c.target);
        size_t cue = 0;
        // The first cue of own-head.sh is its start: it waits before it has written "HTTP/".
        if (c.cues[0].empty()) {
            ASSERT_TRUE(feed.Put("\n"));
            cue = 1;
        }
        watched->onSend = [&](const std::string& seen) {
            if (cue < c.cues.size() && seen.find(c.cues[cue]) != std::string::npos) {
                cue++;
                feed.Put("go\n");
            }
        };
        ASSERT_EQ(Exec(m, "GET", c.target, false), 0) << c.target;
        EXPECT_EQ(m.Out(), c.want) << c.target;
        // The program framed its answer: the connection ends after it.
        EXPECT_EQ(m.s.keepAliveLeft, 0) << c.target;
    }
}

TEST_F(CGIExec, RawOutputIsNotBoundByTheOutputLimit) {
    Program("cgi-bin/nph-big.sh", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\n'\nexec head -c 1048576 /dev/zero\n");
    Program("cgi-bin/own-big.sh", "#!/bin/sh\nprintf 'HTTP/1.0 201 Made\\r\\n\\r\\n'\nhead -c 1048576 /dev/zero | tr '\\000' z\n");
    Program("cgi-bin/kept-big.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nexec head -c 1048576 /dev/zero\n");
    Program("cgi-bin/four.sh", "#!/bin/sh\nprintf HTTP\n");
    Program("cgi-bin/nph-none.sh", "#!/bin/sh\nexit 0\n");
    Settings([](HTTPServerSettings& s) { s.cgiMaxOutput = 65536; });
    struct Case {
        const char* target;
        std::string want;  // the whole output; empty: see status
        const char* status;
    } cases[] = {
        {"/cgi-bin/nph-big.sh", "HTTP/1.0 200 OK\r\n\r\n" + std::string(1 << 20, '\0'), nullptr},
        {"/cgi-bin/own-big.sh", "HTTP/1.0 201 Made\r\n\r\n" + std::string(1 << 20, 'z'), nullptr},
        // Kept output is bounded.
        {"/cgi-bin/kept-big.sh", "", "HTTP/1.1 502 Bad Gateway"},
        // Four bytes cannot be a status line: a plain body.
        {"/cgi-bin/four.sh", "", "HTTP/1.1 200 OK"},
        {"/cgi-bin/nph-none.sh", "", "HTTP/1.1 204 No response"},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        Request(m, "GET", c.target);
        ASSERT_EQ(Exec(m, "GET", c.target, false), 0) << c.target;
        if (!c.status) {
            EXPECT_TRUE(m.Out() == c.want) << c.target << ": " << m.Out().size() << " bytes";
            EXPECT_EQ(m.s.keepAliveLeft, 0) << c.target;
        } else {
            EXPECT_EQ(StatusLine(m.Out()), c.status) << c.target;
            EXPECT_GT(m.s.keepAliveLeft, 0) << c.target;
        }
    }
    httptest::MemSession four;
    Request(four, "GET", "/cgi-bin/four.sh");
    ASSERT_EQ(Exec(four, "GET", "/cgi-bin/four.sh", false), 0);
    EXPECT_EQ(Body(four.Out()), "HTTP");
}

// The time limit is for silence: a program that keeps writing may run past it; one that wrote
// and then waits for nothing is killed once the limit has passed since its last output.
TEST_F(CGIExec, TheTimeLimitCountsFromTheLastOutput) {
    Fifo feed(app + "/feed"), ack(app + "/ack");
    ASSERT_TRUE(feed.Ready());
    ASSERT_TRUE(ack.Ready());
    // Each line from the test is echoed, and acknowledged so the test knows it was taken.
    Program("cgi-bin/steady.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                                 "while read line; do echo \"$line\"; echo \"$line\" > " + app + "/ack; done < " +
                                     app + "/feed\n");
    Program("cgi-bin/nph-then-quiet.sh", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\nearly;'\nexec cat " + app + "/quiet\n");
    Program("cgi-bin/then-quiet.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nearly'\nexec cat " + app + "/quiet\n");
    Settings([](HTTPServerSettings& s) { s.cgiSeconds = 1; });

    // Eight lines a quarter of a second apart: twice the limit in all.
    std::string want;
    std::thread feeder([&] {
        for (int i = 0; i < 8; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the time that passes, not a wait for the program
            std::string line = "tick" + std::to_string(i);
            if (!feed.Put(line + "\n") || ack.Line() != line) break;
            want += line + "\n";
        }
        feed.Close();  // the end of its input: the program ends
    });
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/steady.sh");
    auto start = std::chrono::steady_clock::now();
    ZPErr r = Exec(m, "GET", "/cgi-bin/steady.sh", false);
    auto took = std::chrono::steady_clock::now() - start;
    feeder.join();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(StatusLine(m.Out()), "HTTP/1.1 200 OK") << m.Out();
    EXPECT_EQ(Body(m.Out()), want);
    EXPECT_EQ(want.size(), 8 * 6u);
    EXPECT_GE(took, std::chrono::milliseconds(1500));  // well past the limit

    // Written, then waiting on the test's pipe, which stays silent: killed; raw output keeps
    // what went out and the text follows.
    Fifo quiet(app + "/quiet");
    ASSERT_TRUE(quiet.Ready());
    httptest::MemSession k;
    Request(k, "GET", "/cgi-bin/nph-then-quiet.sh");
    ASSERT_EQ(Exec(k, "GET", "/cgi-bin/nph-then-quiet.sh", false), 0);
    EXPECT_EQ(k.Out(), "HTTP/1.0 200 OK\r\n\r\nearly;Timeout waiting for gateway /cgi-bin/nph-then-quiet.sh to exit\r\n");
    httptest::MemSession b;
    Request(b, "GET", "/cgi-bin/then-quiet.sh");
    ASSERT_EQ(Exec(b, "GET", "/cgi-bin/then-quiet.sh", false), 0);
    EXPECT_EQ(StatusLine(b.Out()), "HTTP/1.1 504 Gateway Timeout");
    EXPECT_EQ(b.Out().find("early"), std::string::npos);
}

}  // namespace
