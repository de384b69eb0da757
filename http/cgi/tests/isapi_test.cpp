// Server extensions: loading the test extension (by path, by its Windows name, refused objects),
// every callback with tables of variables, buffer sizes and requests, the results of
// HttpExtensionProc, pending requests ended from the extension's own thread (and never ended),
// fifty connections served while one request stays pending, the CGI runner's ".so" programs and
// the AddHandler document's extensions and URL handlers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_session.h"
#include "http/cgi/isapi_host.h"
#include "http/rules/rule_docs.h"
#include "session_fixture.h"
#include "zp/zp_mem.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"

namespace {

std::string ExtAnswerBody(const std::string& out) {
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? "" : out.substr(end + 4);
}

// What a test runs inside HttpExtensionProc (installed in the extension through its test export).
std::function<uint32_t(EXTENSION_CONTROL_BLOCK*)>& Inside() {
    static std::function<uint32_t(EXTENSION_CONTROL_BLOCK*)> f;
    return f;
}
uint32_t RunInside(EXTENSION_CONTROL_BLOCK* ecb) { return Inside()(ecb); }

// An application folder holding copies of the test extensions in "cgi-bin", the runner's settings
// pointed at it; every extension unloaded and the settings restored at the end.
class ISAPI : public ::testing::Test {
  protected:
    void SetUp() override {
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(dir.path().c_str(), real));
        app = real;
        mkdir((app + "/cgi-bin").c_str(), 0755);
        std::filesystem::copy_file(ZR_TEST_EXT, app + "/cgi-bin/t.so");
        std::filesystem::copy_file(ZR_NOPROC_EXT, app + "/cgi-bin/noproc.so");
        std::filesystem::copy_file(ZR_OLDSYNC_EXT, app + "/cgi-bin/oldsync.so");
        saved = HTTPGetServerSettings();
        HTTPServerSettings s = saved;
        s.cgiAppFolder = app;
        HTTPSetServerSettings(s);
        UnloadAllExts();
    }
    void TearDown() override {
        Inside() = nullptr;
        UnloadAllExts();
        EXPECT_EQ(ISAPILoadedCount(), 0u);
        HTTPSetServerSettings(saved);
    }
    // The test extension loaded, with the test's handler installed when one is given.
    tISAPIExt* Ext(bool handler) {
        tISAPIExt* x = LoadExt("cgi-bin/t.so");
        EXPECT_NE(x, nullptr);
        if (!x) return nullptr;
        auto set = reinterpret_cast<void (*)(uint32_t (*)(EXTENSION_CONTROL_BLOCK*))>(dlsym(x->module, "TestExtSetHandler"));
        EXPECT_NE(set, nullptr);
        if (set) set(handler ? RunInside : nullptr);
        return x;
    }
    template <class T>
    T Export(tISAPIExt* x, const char* name) {
        return reinterpret_cast<T>(dlsym(x->module, name));
    }
    // A request as the decoder leaves it for the runner.
    void Request(httptest::MemSession& m, const char* method, const std::string& target) {
        m.Path(target.c_str());
        m.s.curOp = opCGI;
        snprintf(m.s.methodName, sizeof m.s.methodName, "%s", method);
        snprintf(m.s.versionText, sizeof m.s.versionText, "HTTP/1.1");
        snprintf(m.s.origRequest, sizeof m.s.origRequest, "%s %s HTTP/1.1", method, target.c_str());
        snprintf(m.s.peerAddress, sizeof m.s.peerAddress, "127.0.0.1");
        m.s.reqHeaders.Set("user-agent", "curl/8");
    }
    void SetBody(httptest::MemSession& m, const std::string& body) {
        std::string withNul = body + '\0';
        ASSERT_EQ(ZPPtrToHandle(withNul.data(), &m.s.hPostData, withNul.size()), 0);
    }

    zrtest::TempDir dir{"zrisapi"};
    std::string app;
    HTTPServerSettings saved;
};

TEST_F(ISAPI, LoadingByPathByNameAndByWindowsName) {
    tISAPIExt* byName = LoadExt("cgi-bin/t.so");
    ASSERT_NE(byName, nullptr);
    EXPECT_STREQ(byName->versionInfo.lpszExtensionDesc, "Test extension");
    EXPECT_EQ(byName->versionInfo.dwExtensionVersion, (4u << 16) | 2u);
    EXPECT_EQ(LoadExt((app + "/cgi-bin/t.so").c_str()), byName);
    // A rule naming the Windows library loads the shared object of the same base name.
    EXPECT_EQ(LoadExt("cgi-bin/t.dll"), byName);
    EXPECT_EQ(LoadExt("cgi-bin\\T.DLL"), nullptr);  // the file system's case counts
    EXPECT_EQ(ISAPILoadedCount(), 1u);
    struct Refused {
        const char* name;
        const char* why;
    } refused[] = {
        {"cgi-bin/t.exe", "not an extension's name"},
        {"cgi-bin/missing.so", "no such file"},
        {"cgi-bin/noproc.so", "no HttpExtensionProc"},
        {"cgi-bin/oldsync.so", "the older synchronisation-services marker"},
        {"cgi-bin", "a folder"},
        {"", "no name"},
    };
    for (const Refused& r : refused) EXPECT_EQ(LoadExt(r.name), nullptr) << r.why;
    EXPECT_EQ(ISAPILoadedCount(), 1u);
    auto terminated = Export<int (*)()>(byName, "TestExtTerminated");
    ASSERT_NE(terminated, nullptr);
    int before = terminated();
    // Unloading calls TerminateExtension; a later load maps the object again.
    void* keep = dlopen((app + "/cgi-bin/t.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(keep, nullptr);
    UnloadExt(byName);
    EXPECT_EQ(ISAPILoadedCount(), 0u);
    auto count = reinterpret_cast<int (*)()>(dlsym(keep, "TestExtTerminated"));
    EXPECT_EQ(count(), before + 1);
    dlclose(keep);
    EXPECT_NE(LoadExt("cgi-bin/t.so"), nullptr);
}

TEST_F(ISAPI, ServerVariablesAndBufferSizes) {
    tISAPIExt* x = Ext(true);
    ASSERT_NE(x, nullptr);
    httptest::MemSession m;
    Request(m, "POST", "/cgi-bin/t.so/extra?a=1");
    SetBody(m, "0123456789");
    snprintf(m.s.password, sizeof m.s.password, "pw");
    struct Case {
        const char* name;
        uint32_t size;
        int ok;
        int error;          // errno of a failure
        std::string value;  // of a success
        uint32_t sizeAfter;
    };
    std::vector<Case> cases = {
        {"HTTP_USER_AGENT", 100, TRUE, 0, "curl/8", 7},
        {"http_user_agent", 7, TRUE, 0, "curl/8", 7},
        {"HTTP_USER_AGENT", 6, FALSE, ERROR_INSUFFICIENT_BUFFER, "", 7},  // the NUL must fit too
        {"HTTP_USER_AGENT", 0, FALSE, ERROR_INSUFFICIENT_BUFFER, "", 7},
        {"HTTP_X_MISSING", 10, FALSE, ERROR_NO_DATA, "", 0},
        {"HTTP_X_MISSING", 0, FALSE, ERROR_NO_DATA, "", 0},
        {"ALL_HTTP", 200, TRUE, 0, "HTTP_HOST:demo.example\r\nHTTP_USER_AGENT:curl/8\r\n", 49},
        {"ALL_HTTP", 1, FALSE, ERROR_INSUFFICIENT_BUFFER, "", 49},
        {"ALL_RAW", 200, TRUE, 0, "host:demo.example\r\nuser-agent:curl/8\r\n", 39},
        {"SCRIPT_NAME", 100, TRUE, 0, "/cgi-bin/t.so", 14},
        {"SCRIPT_FILENAME", 100, TRUE, 0, "/cgi-bin/t.so", 14},
        {"URL", 100, TRUE, 0, "/cgi-bin/t.so/extra", 20},
        {"REQUEST_METHOD", 100, TRUE, 0, "POST", 5},
        {"QUERY_STRING", 100, TRUE, 0, "a=1", 4},
        {"CONTENT_LENGTH", 100, TRUE, 0, "10", 3},
        {"PATH_INFO", 100, TRUE, 0, "/extra", 7},
        {"AUTH_PASSWORD", 100, TRUE, 0, "pw", 3},
        {"REMOTE_HOST", 100, TRUE, 0, "localhost", 10},
        {"REMOTE_ADDR", 100, TRUE, 0, "127.0.0.1", 10},
        {"CERT_COOKIE", 100, FALSE, ERROR_NO_DATA, "", 0},
        {"CERT_ISSUER", 100, FALSE, ERROR_NO_DATA, "", 0},
        {"APPL_MD_PATH", 100, FALSE, ERROR_NO_DATA, "", 0},
        {"LOGON_USER", 100, FALSE, ERROR_NO_DATA, "", 0},
        {"NO_SUCH_VARIABLE_AT_ALL", 100, FALSE, ERROR_NO_DATA, "", 0},
        {"ZR_ISAPI_TEST_ENV", 100, TRUE, 0, "from the environment", 21},
        {"ZR_ISAPI_TEST_ENV", 20, FALSE, ERROR_INSUFFICIENT_BUFFER, "", 21},
    };
    setenv("ZR_ISAPI_TEST_ENV", "from the environment", 1);
    struct Seen {
        int ok, error;
        std::string value;
        uint32_t size;
        bool guardKept;
    };
    std::vector<Seen> seen;
    HCONN id = 0;
    std::string instance, certFlags, misuse;
    Inside() = [&](EXTENSION_CONTROL_BLOCK* ecb) -> uint32_t {
        id = ecb->ConnID;
        for (const Case& c : cases) {
            // A guard byte past the size the extension gives must stay as it is.
            std::vector<char> buf(size_t(c.size) + 1, '#');
            uint32_t size = c.size;
            errno = 0;
            int ok = ecb->GetServerVariable(ecb->ConnID, c.name, buf.data(), &size);
            Seen s{ok, ok ? 0 : errno, ok ? std::string(buf.data()) : std::string(), size, buf[c.size] == '#'};
            seen.push_back(s);
        }
        char text[64];
        uint32_t size = sizeof text;
        if (ecb->GetServerVariable(ecb->ConnID, "INSTANCE_ID", text, &size)) instance = text;
        uint32_t flags = 7;
        size = 4;
        int r = ecb->GetServerVariable(ecb->ConnID, "CERT_FLAGS", &flags, &size);
        certFlags = std::to_string(r) + "/" + std::to_string(flags) + "/" + std::to_string(size);
        size = 3;
        errno = 0;
        r = ecb->GetServerVariable(ecb->ConnID, "CERT_FLAGS", &flags, &size);
        certFlags += "," + std::to_string(r) + "/" + std::to_string(errno == ERROR_INSUFFICIENT_BUFFER) + "/" +
                     std::to_string(size);
        // Misuse: no id, an unknown id, no buffer, no size.
        size = sizeof text;
        for (auto call : std::vector<std::function<int()>>{
                 [&] { return ecb->GetServerVariable(0, "URL", text, &size); },
                 [&] { return ecb->GetServerVariable(ecb->ConnID + 1000, "URL", text, &size); },
                 [&] { return ecb->GetServerVariable(ecb->ConnID, "URL", nullptr, &size); },
                 [&] { return ecb->GetServerVariable(ecb->ConnID, "URL", text, nullptr); }}) {
            errno = 0;
            int r = call();
            misuse += std::to_string(r) + (errno == ERROR_INVALID_PARAMETER ? "E" : "?");
        }
        return HSE_STATUS_SUCCESS;
    };
    EXPECT_EQ(CallExt(x, &m.s, "POST", "/cgi-bin/t.so", "/extra", "a=1", nullptr), 0);
    unsetenv("ZR_ISAPI_TEST_ENV");
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
        EXPECT_EQ(seen[i].ok, c.ok);
        EXPECT_EQ(seen[i].error, c.error);
        EXPECT_EQ(seen[i].value, c.value);
        EXPECT_EQ(seen[i].size, c.sizeAfter);
        EXPECT_TRUE(seen[i].guardKept);
    }
    char expected[32];
    snprintf(expected, sizeof expected, "%08lx", (unsigned long)id);
    EXPECT_EQ(instance, expected);
    EXPECT_EQ(certFlags, "1/0/4,0/1/4");
    EXPECT_EQ(misuse, "0E0E0E0E");
    // The call's id is gone with the call.
    EXPECT_EQ(FindCallByConnID(id), nullptr);
}

TEST_F(ISAPI, SessionLessCallsAndConnectionIds) {
    tISAPIExt* x = Ext(true);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(ISAPIRestartConnIDs());
    std::vector<HCONN> ids;
    std::string instance, url;
    Inside() = [&](EXTENSION_CONTROL_BLOCK* ecb) -> uint32_t {
        ids.push_back(ecb->ConnID);
        char text[64];
        uint32_t size = sizeof text;
        instance = ecb->GetServerVariable(ecb->ConnID, "INSTANCE_ID", text, &size) ? text : "-";
        size = sizeof text;
        errno = 0;
        int r = ecb->GetServerVariable(ecb->ConnID, "URL", text, &size);
        url = std::to_string(r) + (errno == ERROR_INVALID_PARAMETER ? "E" : "?");
        return ids.size() == 1 ? HSE_STATUS_SUCCESS : HSE_STATUS_PENDING;
    };
    EXPECT_EQ(CallExt(x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(instance, "00001000");
    EXPECT_EQ(url, "0E");  // URL needs a session
    // A pending answer without a session fails at once.
    EXPECT_EQ(CallExt(x, nullptr, "CONSOLEON", nullptr, nullptr, nullptr, nullptr), -1);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], 4096u);
    EXPECT_EQ(ids[1], 4097u);
    // Session-less calls keep their ids until their extension goes.
    EXPECT_NE(FindCallByConnID(4096), nullptr);
    EXPECT_EQ(ISAPIRegisteredCalls(), 2u);
    UnloadExt(x);
    EXPECT_EQ(ISAPIRegisteredCalls(), 0u);
}

// The core server's address as the program's own connection tells it through the hook.
std::string& HookAddress() {
    static std::string a;
    return a;
}
bool HookLinkValid(std::string* address) {
    if (HookAddress().empty()) return false;
    *address = HookAddress();
    return true;
}

TEST_F(ISAPI, CoreServerAddressVariables) {
    struct Case {
        const char* address;  // "": no valid link
        const char* ip;       // "": no value
        const char* port;
    } cases[] = {
        {"127.0.0.1:5050", "127.0.0.1", "5050"},
        {"core.example:300", "core.example", "300"},
        {"[::1]:5050", "::1", "5050"},
        {"[fe80::1:2]:7", "fe80::1:2", "7"},
        {"10.1.2.3", "10.1.2.3", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string host = "x", port = "y";
        if (*c.address) {
            ISAPISplitServerAddress(c.address, &host, &port);
            EXPECT_EQ(host, c.ip) << c.address;
            EXPECT_EQ(port, c.port) << c.address;
        }
    }
    tISAPIExt* x = Ext(true);
    ASSERT_NE(x, nullptr);
    struct Seen {
        int ok, error;
        std::string value;
        uint32_t size;
    };
    auto read = [&](bool withSession, const char* name, uint32_t room) {
        Seen seen{-1, 0, "", 0};
        Inside() = [&](EXTENSION_CONTROL_BLOCK* ecb) -> uint32_t {
            std::vector<char> buf(size_t(room) + 1, '#');
            uint32_t size = room;
            errno = 0;
            seen.ok = ecb->GetServerVariable(ecb->ConnID, name, buf.data(), &size);
            seen.error = seen.ok ? 0 : errno;
            seen.value = seen.ok ? std::string(buf.data()) : std::string();
            seen.size = size;
            EXPECT_EQ(buf[room], '#') << name;
            return HSE_STATUS_SUCCESS;
        };
        httptest::MemSession m;
        Request(m, "GET", "/cgi-bin/t.so");
        EXPECT_EQ(CallExt(x, withSession ? &m.s : nullptr, "GET", "/cgi-bin/t.so", "", "", nullptr), 0);
        return seen;
    };
    // Without a hook there is no connection to tell of.
    ISAPISetServerAddressHook(nullptr);
    Seen none = read(true, "MG_SERVER_IP", 64);
    EXPECT_EQ(none.ok, FALSE);
    EXPECT_EQ(none.error, ERROR_NO_DATA);
    ISAPISetServerAddressHook(HookLinkValid);
    for (const Case& c : cases) {
        HookAddress() = c.address;
        for (bool withSession : {true, false}) {
            SCOPED_TRACE(std::string(c.address) + (withSession ? " with a session" : " without a session"));
            for (auto [name, expected] : {std::pair{"MG_SERVER_IP", c.ip}, std::pair{"mg_server_port", c.port}}) {
                Seen got = read(withSession, name, 64);
                EXPECT_EQ(got.ok, *expected ? TRUE : FALSE) << name;
                EXPECT_EQ(got.error, *expected ? 0 : ERROR_NO_DATA) << name;
                EXPECT_EQ(got.value, expected) << name;
                EXPECT_EQ(got.size, *expected ? uint32_t(strlen(expected) + 1) : 0u) << name;
            }
        }
    }
    // The value and its NUL must fit.
    HookAddress() = "127.0.0.1:5050";
    Seen small = read(true, "MG_SERVER_IP", 9);
    EXPECT_EQ(small.ok, FALSE);
    EXPECT_EQ(small.error, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small.size, 10u);
    Seen exact = read(true, "MG_SERVER_IP", 10);
    EXPECT_EQ(exact.value, "127.0.0.1");
    ISAPISetServerAddressHook(nullptr);
    HookAddress().clear();
}

// A step of an extension: what it asks the server, and the result and error it should get.
struct ExtStep {
    const char* what;
    std::function<int(EXTENSION_CONTROL_BLOCK*)> run;
    int ok;
    int error;
};

// The requests an extension may make that the server refuses, or takes and does nothing with; none
// of them writes to the client.
std::vector<ExtStep> RefusedAndIgnoredSteps() {
    return {
        {"ReadClient gives nothing more",
         [](EXTENSION_CONTROL_BLOCK* e) {
             char b[8];
             uint32_t n = sizeof b;
             return e->ReadClient(e->ConnID, b, &n) && n == 0;
         },
         TRUE, 0},
        {"asynchronous writes are not offered",
         [](EXTENSION_CONTROL_BLOCK* e) {
             uint32_t n = 3;
             return e->WriteClient(e->ConnID, "abc", &n, HSE_IO_ASYNC);
         },
         FALSE, ERROR_INVALID_PARAMETER},
        {"a write without bytes",
         [](EXTENSION_CONTROL_BLOCK* e) { return e->WriteClient(e->ConnID, "abc", nullptr, 0); }, FALSE,
         ERROR_INVALID_PARAMETER},
        {"a log parameter",
         [](EXTENSION_CONTROL_BLOCK* e) {
             char t[] = "note";
             return e->ServerSupportFunction(e->ConnID, HSE_APPEND_LOG_PARAMETER, t, nullptr, nullptr);
         },
         TRUE, 0},
        {"asynchronous reads are not offered",
         [](EXTENSION_CONTROL_BLOCK* e) {
             return e->ServerSupportFunction(e->ConnID, HSE_REQ_ASYNC_READ_CLIENT, nullptr, nullptr, nullptr);
         },
         FALSE, ERROR_INVALID_PARAMETER},
        {"SSPI information is not offered",
         [](EXTENSION_CONTROL_BLOCK* e) {
             return e->ServerSupportFunction(e->ConnID, HSE_REQ_GET_SSPI_INFO, nullptr, nullptr, nullptr);
         },
         FALSE, ERROR_INVALID_PARAMETER},
        {"a reserved request does nothing",
         [](EXTENSION_CONTROL_BLOCK* e) { return e->ServerSupportFunction(e->ConnID, 500, nullptr, nullptr, nullptr); },
         TRUE, 0},
        {"an unknown id",
         [](EXTENSION_CONTROL_BLOCK* e) {
             return e->ServerSupportFunction(e->ConnID + 77, HSE_REQ_BASE, nullptr, nullptr, nullptr);
         },
         FALSE, ERROR_INVALID_PARAMETER},
    };
}

TEST_F(ISAPI, WritesReadsAndSupportRequests) {
    tISAPIExt* x = Ext(true);
    ASSERT_NE(x, nullptr);
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/t.so");
    std::string mapped, mappedEx, log;
    uint32_t neededSize = 0;
    int keep = -1;
    std::vector<ExtStep> steps = RefusedAndIgnoredSteps();
    steps.insert(steps.end(), {
        {"map a cgi-bin URL",
         [&](EXTENSION_CONTROL_BLOCK* e) {
             char b[300] = "/cgi-bin/other.so";
             uint32_t n = sizeof b;
             int r = e->ServerSupportFunction(e->ConnID, HSE_REQ_MAP_URL_TO_PATH, b, &n, nullptr);
             mapped = b;
             return r;
         },
         TRUE, 0},
        {"map into a buffer too small",
         [&](EXTENSION_CONTROL_BLOCK* e) {
             char b[12] = "/cgi-bin/x";
             uint32_t n = sizeof b;
             int r = e->ServerSupportFunction(e->ConnID, HSE_REQ_MAP_URL_TO_PATH, b, &n, nullptr);
             neededSize = n;
             return r;
         },
         FALSE, ERROR_INSUFFICIENT_BUFFER},
        {"map another URL: left as it is",
         [&](EXTENSION_CONTROL_BLOCK* e) {
             char b[64] = "/docs/a.html";
             uint32_t n = sizeof b;
             int r = e->ServerSupportFunction(e->ConnID, HSE_REQ_MAP_URL_TO_PATH, b, &n, nullptr);
             return r && std::string(b) == "/docs/a.html";
         },
         TRUE, 0},
        {"map with flags",
         [&](EXTENSION_CONTROL_BLOCK* e) {
             HSE_URL_MAPEX_INFO info{};
             char url[] = "/cgi-bin/y.so";
             int r = e->ServerSupportFunction(e->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, url, nullptr,
                                              reinterpret_cast<uint32_t*>(&info));
             mappedEx = std::string(info.lpszPath) + "|" + std::to_string(info.dwFlags) + "|" +
                        std::to_string(info.cchMatchingPath) + "|" + std::to_string(info.cchMatchingURL);
             return r;
         },
         TRUE, 0},
        {"is the connection kept",
         [&](EXTENSION_CONTROL_BLOCK* e) {
             return e->ServerSupportFunction(e->ConnID, HSE_REQ_IS_KEEP_CONN, &keep, nullptr, nullptr);
         },
         TRUE, 0},
        {"the head: a status, two cookies, a length and the body's start",
         [](EXTENSION_CONTROL_BLOCK* e) {
             char status[] = "404 Not Found";
             const char head[] = "Content-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 12\r\n"
                                 "Transfer-Encoding: chunked\r\nBad Name: x\r\n\r\nhello";
             uint32_t n = sizeof head - 1;
             return e->ServerSupportFunction(e->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, &n,
                                             reinterpret_cast<uint32_t*>(const_cast<char*>(head)));
         },
         TRUE, 0},
        {"a second head",
         [](EXTENSION_CONTROL_BLOCK* e) {
             const char head[] = "X-Again: 1\r\n\r\n";
             uint32_t n = sizeof head - 1;
             return e->ServerSupportFunction(e->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &n,
                                             reinterpret_cast<uint32_t*>(const_cast<char*>(head)));
         },
         FALSE, ERROR_INVALID_PARAMETER},
        {"the rest of the body",
         [](EXTENSION_CONTROL_BLOCK* e) {
             uint32_t n = 7;
             return e->WriteClient(e->ConnID, " world!", &n, HSE_IO_SYNC) && n == 7;
         },
         TRUE, 0},
    });
    std::vector<std::pair<int, int>> got;
    Inside() = [&](EXTENSION_CONTROL_BLOCK* ecb) -> uint32_t {
        for (const ExtStep& s : steps) {
            errno = 0;
            int r = s.run(ecb);
            got.emplace_back(r, r ? 0 : errno);
        }
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    };
    EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "", nullptr), 0);
    ASSERT_EQ(got.size(), steps.size());
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(got[i].first, steps[i].ok) << steps[i].what;
        EXPECT_EQ(got[i].second, steps[i].error) << steps[i].what;
    }
    EXPECT_EQ(mapped, app + "/cgi-bin/other.so");
    EXPECT_EQ(neededSize, app.size() + 11);
    EXPECT_EQ(mappedEx, app + "/cgi-bin/y.so|519|" + std::to_string(app.size() + 13) + "|13");
    EXPECT_EQ(keep, TRUE);
    m.s.SndData(nullptr, 0, 1);
    const std::string& out = m.Out();
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nSet-Cookie: a=1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nSet-Cookie: b=2\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nContent-Length: 12\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length", out.find("Content-Length") + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("chunked"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad Name"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/plain"), std::string::npos) << out;
    EXPECT_EQ(out.find("X-Again"), std::string::npos) << out;
    EXPECT_EQ(ExtAnswerBody(out), "hello world!");
}

TEST_F(ISAPI, AHeadWithoutLengthIsBodyText) {
    tISAPIExt* x = Ext(true);
    ASSERT_NE(x, nullptr);
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/t.so");
    Inside() = [](EXTENSION_CONTROL_BLOCK* e) -> uint32_t {
        const char head[] = "not a head";
        e->ServerSupportFunction(e->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr,
                                 reinterpret_cast<uint32_t*>(const_cast<char*>(head)));
        return HSE_STATUS_SUCCESS;
    };
    EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "", nullptr), 0);
    m.s.SndData(nullptr, 0, 1);
    EXPECT_EQ(m.Out(), "not a head");
    EXPECT_EQ(m.s.keepAliveLeft, 0);  // the extension framed the answer itself
}

TEST_F(ISAPI, StatusTextsAndHeaderTexts) {
    struct Status {
        const char* text;
        int32_t code;
        const char* reason;
    } statuses[] = {
        {nullptr, 200, "OK"},        {"404 Not Found", 404, "Not Found"}, {"204", 204, ""},
        {"abc", 500, ""},            {"99 Low", 500, ""},                 {"600 High", 500, ""},
        {"2000 Long", 500, ""},      {"302 Found\r\nX: y", 302, "Found"}, {"", 500, ""},
    };
    for (const Status& s : statuses) {
        int32_t code = 0;
        std::string reason;
        ISAPIParseStatus(s.text, &code, &reason);
        EXPECT_EQ(code, s.code) << (s.text ? s.text : "(null)");
        EXPECT_EQ(reason, s.reason) << (s.text ? s.text : "(null)");
    }
    struct Head {
        std::string text;
        std::string headers;  // name=value; ...
        int64_t length;
        std::string body;
    } heads[] = {
        {"A: 1\r\nB:2\n\nbody", "a=1;b=2;", -1, "body"},
        {"A: 1\r\nB: 2", "a=1;b=2;", -1, ""},
        {"Content-Length: 12x\r\n\r\n", "", -1, ""},
        {"Content-Length: 99999999999999999999\r\n\r\n", "", -1, ""},
        {"Content-Length: 0\r\n\r\n", "", 0, ""},
        {"Set-Cookie: a\r\nSet-Cookie: b\r\n\r\n", "set-cookie0=a;set-cookie1=b;", -1, ""},
        {"Connection: close\r\nX-Ok: yes\r\n\r\n", "x-ok=yes;", -1, ""},
        {"X-Ctl: a\x01" "b\r\nX: \x7f\r\nY: tab\there \r\n\r\n", "y=tab\there;", -1, ""},
        {"\r\nbody only", "", -1, "body only"},
        {": no name\r\n\r\n", "no=name;", -1, ""},
        {std::string("X-Nul: a\0b\r\n\r\n", 14), "", -1, ""},
    };
    for (const Head& h : heads) {
        CHTTPHeaderBag bag;
        int64_t length = -2;
        size_t at = ISAPIParseHeader(h.text.data(), h.text.size(), &bag, &length);
        std::string got;
        for (size_t i = 0; i < bag.Count(); i++) {
            std::string n = bag.Nth(i)->GetName();
            for (char& c : n) c = char(tolower(uint8_t(c)));
            got += n + "=" + bag.Nth(i)->GetValue() + ";";
        }
        EXPECT_EQ(got, h.headers) << h.text;
        EXPECT_EQ(length, h.length) << h.text;
        EXPECT_EQ(h.text.substr(at), h.body) << h.text;
    }
}

TEST_F(ISAPI, ResultsOfTheExtension) {
    tISAPIExt* x = Ext(false);
    ASSERT_NE(x, nullptr);
    struct Case {
        const char* query;
        int32_t result;
        int32_t keepAliveLeft;  // -1: untouched
    } cases[] = {
        {"", 0, -1}, {"status=2", 0, -1}, {"error", -1, 0}, {"status=0", -1, -1}, {"status=9", -1, -1},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        Request(m, "GET", "/cgi-bin/t.so");
        int32_t before = m.s.keepAliveLeft;
        EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", c.query, nullptr), c.result) << c.query;
        EXPECT_EQ(m.s.keepAliveLeft, c.keepAliveLeft < 0 ? before : c.keepAliveLeft) << c.query;
    }
    EXPECT_EQ(ISAPIRegisteredCalls(), 0u);
}

TEST_F(ISAPI, TheThirdExceptionUnloadsTheExtension) {
    tISAPIExt* x = Ext(false);
    ASSERT_NE(x, nullptr);
    for (int i = 1; i <= 3; i++) {
        httptest::MemSession m;
        Request(m, "GET", "/cgi-bin/t.so");
        EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "throw", nullptr), -1);
        EXPECT_EQ(ISAPILoadedCount(), i < 3 ? 1u : 0u) << i;
    }
    tISAPIExt* again = LoadExt("cgi-bin/t.so");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->exceptionCount, 0);
}

TEST_F(ISAPI, PendingRequestsEndedFromTheExtensionsThread) {
    tISAPIExt* x = Ext(false);
    ASSERT_NE(x, nullptr);
    {
        httptest::MemSession m;
        Request(m, "GET", "/cgi-bin/t.so");
        EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "/p", "pending=20", nullptr), 0);
        m.s.SndData(nullptr, -1, 1);
        const std::string& out = m.Out();
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
        EXPECT_NE(out.find("X-Test-Extension: yes"), std::string::npos) << out;
        EXPECT_NE(out.find("query=pending=20\n"), std::string::npos) << out;
        // Variables read from the extension's thread were handed to the request's task.
        EXPECT_NE(out.find("var.URL=/cgi-bin/t.so\n"), std::string::npos) << out;
        EXPECT_NE(out.find("var.HTTP_USER_AGENT=curl/8\n"), std::string::npos) << out;
    }
    {
        // Done with the session before HttpExtensionProc said it was pending: not lost.
        httptest::MemSession m;
        Request(m, "GET", "/cgi-bin/t.so");
        EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "early", nullptr), 0);
    }
    {
        // A write after the request ended is refused.
        httptest::MemSession m;
        Request(m, "GET", "/cgi-bin/t.so");
        EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "late-write", nullptr), 0);
        auto late = Export<int (*)(int*)>(x, "TestExtLateWrite");
        auto threads = Export<int (*)()>(x, "TestExtThreads");
        int error = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((late(&error) == -1 || threads() > 0) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_EQ(late(&error), FALSE);
        EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(ISAPIRegisteredCalls(), 0u);
}

TEST_F(ISAPI, ARequestPendingForEverEndsAtTheConnectionTimeOut) {
    tISAPIExt* x = Ext(false);
    ASSERT_NE(x, nullptr);
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/t.so");
    m.s.connTimeout = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "forever", nullptr), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(m.s.keepAliveLeft, 0);
    EXPECT_EQ(ISAPIRegisteredCalls(), 0u);
}

// Fifty connections, each a task with a request for the extension, are served while another
// task's request stays pending for five seconds: the pending one waits without holding the
// kernel thread.
TEST_F(ISAPI, FiftyConnectionsAreServedWhileOneRequestIsPending) {
    tISAPIExt* x = Ext(false);
    ASSERT_NE(x, nullptr);
    constexpr int kConnections = 50;
    using Clock = std::chrono::steady_clock;
    auto serve = [&](int count, bool withPending, double* seconds, bool* pendingStillWaiting) {
        int served = 0, ok = 0;
        bool pendingDone = false;
        int32_t pendingResult = -5;
        Clock::time_point start;
        std::vector<std::function<void()>> bodies;
        bodies.reserve(size_t(count) + 1);
        if (withPending)
            bodies.push_back([&] {
                httptest::MemSession m;
                Request(m, "GET", "/cgi-bin/t.so");
                pendingResult = CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", "pending=5000", nullptr);
                pendingDone = true;
            });
        for (int i = 0; i < count; i++)
            bodies.push_back([&, i] {
                httptest::MemSession m;
                Request(m, "GET", "/cgi-bin/t.so?n=" + std::to_string(i));
                if (CallExt(x, &m.s, "GET", "/cgi-bin/t.so", "", ("n=" + std::to_string(i)).c_str(), nullptr) == 0 &&
                    m.Out().find("query=n=" + std::to_string(i) + "\n") != std::string::npos)
                    ok++;
                // A connection's request comes and goes among the others.
                ZPTaskYield();
                if (++served == count) {
                    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
                    *pendingStillWaiting = withPending && !pendingDone;
                }
            });
        zrtest::RunKernel([&] {
            start = Clock::now();
            for (auto& b : bodies) zrtest::Spawn(&b, 0x100000);
        });
        EXPECT_EQ(ok, count);
        if (withPending) {
            EXPECT_EQ(pendingResult, 0);
        }
    };
    double usual = 0, alongside = 0;
    bool unused = false, stillWaiting = false;
    serve(kConnections, false, &usual, &unused);
    serve(kConnections, true, &alongside, &stillWaiting);
    EXPECT_TRUE(stillWaiting) << "the pending request ended before the other connections were served";
    EXPECT_LT(alongside, 5.0);
    printf("fifty connections: %.3f s alone, %.3f s beside a pending request\n", usual, alongside);
}

TEST_F(ISAPI, TheCGIRunnerCallsExtensions) {
    struct Case {
        const char* target;
        ZPErr result;
        const char* seen;  // in the answer
    } cases[] = {
        {"/cgi-bin/t.so/more?x=1", 0, "pathinfo=/more\n"},
        {"/cgi-bin/t.so?raw", 0, "HTTP/1.1 299 Raw\r\n"},
        {"/cgi-bin/t.so?cookies", 0, "HTTP/1.1 201 Made Here\r\n"},
        {"/cgi-bin/t.so?status=1", 0, "HTTP/1.1 204 No response\r\n"},
        {"/cgi-bin/noproc.so", -1, ""},
        {"/cgi-bin/t.so?error", -1, ""},
    };
    for (const Case& c : cases) {
        httptest::MemSession m;
        Request(m, "POST", c.target);
        SetBody(m, "posted");
        ZPErr r = m.s.ExecCGI("POST", c.target, false);
        m.s.SndData(nullptr, 0, 1);
        EXPECT_EQ(r, c.result) << c.target;
        EXPECT_NE(m.Out().find(c.seen), std::string::npos) << c.target << "\n" << m.Out();
        if (std::string(c.target) == "/cgi-bin/t.so/more?x=1") {
            EXPECT_NE(m.Out().find("body=posted\n"), std::string::npos) << m.Out();
            EXPECT_NE(m.Out().find("total=6\n"), std::string::npos) << m.Out();
            EXPECT_NE(m.Out().find("translated=/cgi-bin/t.so\n"), std::string::npos) << m.Out();
        }
    }
}

class ISAPIHandlers : public ISAPI {};

TEST_F(ISAPIHandlers, AddHandlerBlocksLoadTheirExtensions) {
    mkdir((app + "/cgi-bin/docs").c_str(), 0755);
    FILE* f = fopen((app + "/cgi-bin/docs/page.tx").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("text", f);
    fclose(f);
    CAddHandler handlers;
    auto load = [&](int32_t stamp, const std::string& doc) {
        ASSERT_FALSE(handlers.SetStamp(stamp));
        handlers.MarkHandlersStale();
        tRuleDocReader reader;
        reader.ParseText(doc.data(), doc.size(), &handlers);
        handlers.DropStaleHandlers();
    };
    load(1, "<AddHandler .tx>\nisapi.ext: cgi-bin/t.dll\n</AddHandler>\n<AddHandler bad>\nisapi.ext: cgi-bin/none.dll\n"
            "</AddHandler>\n<AddHandler .pl>\nexec: /usr/bin/perl -w\n</AddHandler>\n");
    ASSERT_EQ(handlers.TypeHandlers().size(), 2u);  // the one whose extension is missing is dropped
    CHTTPHeaderBag headers;
    tISAPIExt* x = FindTypeHandlerExt(&handlers, "TX", headers);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->path, app + "/cgi-bin/t.so");
    EXPECT_STREQ(FindTypeHandlerExec(&handlers, "pl", headers), "/usr/bin/perl -w");
    EXPECT_EQ(FindTypeHandlerExec(&handlers, "tx", headers), nullptr);
    EXPECT_EQ(FindTypeHandlerExt(&handlers, nullptr, headers), nullptr);
    // Reloaded unchanged: the same record and extension.
    const tTypeHandler* record = handlers.TypeHandlers()[0].get();
    load(2, "<AddHandler .tx>\nisapi.ext: cgi-bin/t.dll\n</AddHandler>\n");
    ASSERT_EQ(handlers.TypeHandlers().size(), 1u);
    EXPECT_EQ(handlers.TypeHandlers()[0].get(), record);
    EXPECT_EQ(FindTypeHandlerExt(&handlers, "tx", headers), x);
    // A content-type handler applies to files of any extension.
    load(3, "<AddHandler any>\nif-content-type: application/x-run\nisapi.ext: cgi-bin/t.so\n</AddHandler>\n");
    headers.Set("content-type", "application/x-run");
    EXPECT_NE(FindTypeHandlerExt(&handlers, "whatever", headers), nullptr);
    EXPECT_NE(FindTypeHandlerExt(&handlers, nullptr, headers), nullptr);

    // The CGI runner hands the file to the handler's extension with its path translated; it finds
    // the handlers through the request rules installed.
    HTTPRequestRules* savedRules = HTTPGetRequestRules();
    HTTPSetRequestRules(&HTTPRuleDocs());
    HTTPRuleDocs().handlers.reset(new CAddHandler);
    {
        std::string doc = "<AddHandler .tx>\nisapi.ext: cgi-bin/t.so\n</AddHandler>\n";
        tRuleDocReader reader;
        reader.ParseText(doc.data(), doc.size(), HTTPRuleDocs().handlers.get());
    }
    httptest::MemSession m;
    Request(m, "GET", "/cgi-bin/docs/page.tx");
    EXPECT_EQ(m.s.ExecCGI("GET", "/cgi-bin/docs/page.tx", false), 0);
    m.s.SndData(nullptr, 0, 1);
    HTTPRuleDocs().handlers.reset();
    HTTPSetRequestRules(savedRules);
    EXPECT_NE(m.Out().find("translated=" + app + "/cgi-bin/docs/page.tx\n"), std::string::npos) << m.Out();
}

TEST_F(ISAPIHandlers, URLHandlersMatchAndRewrite) {
    CAddHandler handlers;
    std::string doc =
        "<AddURLHandler ~ ^/old/(.*)$>\nrewrite: /new/\\1\n</AddURLHandler>\n"
        "<AddURLHandler ~ ^/(a)(b)?(c)$>\nrewrite: [\\1|\\2|\\3|\\9|\\x]\n</AddURLHandler>\n"
        "<AddURLHandler /Help>\ncustom-header: X-Help: yes: really\nhttp-response-code: 410\n</AddURLHandler>\n"
        "<AddURLHandler /site-only>\nsite: other\ncontent-type: text/x-other\n</AddURLHandler>\n"
        "<AddURLHandler /site-only>\nsite: demo.en\ncontent-type: text/x-demo\n</AddURLHandler>\n"
        "<AddURLHandler ~ ([>\nrewrite: /x\n</AddURLHandler>\n"
        "<AddURLHandler ~ ^/a+++++++++++++++++++++++++++++++++++++++++++++++++$>\n</AddURLHandler>\n"
        "<AddURLHandler ~ ^/a{1,9}{1,9}$>\n</AddURLHandler>\n"
        "<AddURLHandler /typed>\nif-content-type: application/x-mine\nindex: Start.html\ntemplates: Mine\n"
        "plugin: plugins/mine\n</AddURLHandler>\n";
    tRuleDocReader reader;
    reader.ParseText(doc.data(), doc.size(), &handlers);
    // The invalid expression and the stacked repetitions are refused.
    EXPECT_EQ(handlers.URLHandlers().size(), 6u);
    ASSERT_EQ(handlers.errors.size(), 3u);
    EXPECT_NE(handlers.errors[1].find("repetition operators follow one another"), std::string::npos) << handlers.errors[1];
    CHTTPHeaderBag headers;
    struct Case {
        const char* path;
        const char* site;
        const char* rewritten;  // null: no match; "" a match without rewrite
        const char* contentType;
    } cases[] = {
        {"/old/a/b", "demo", "/new/a/b", ""},
        {"/OLD/a", "demo", "/new/a", ""},
        {"/ac", "demo", "[a||c||\\x]", ""},
        {"/help", "demo", "", ""},
        {"/help/index.html", "demo", nullptr, ""},
        {"/site-only", "demo", "", "text/x-demo"},
        {"/typed", "demo", nullptr, ""},
        {"/nothing", "demo", nullptr, ""},
    };
    for (const Case& c : cases) {
        tURLHandlerGroups groups;
        const tURLHandler* h = FindURLHandler(&handlers, c.site, "en", c.path, headers, &groups);
        if (!c.rewritten) {
            EXPECT_EQ(h, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(h, nullptr) << c.path;
        char out[64];
        int32_t r = RewriteURL(h, c.path, groups, out, sizeof out);
        EXPECT_EQ(r ? std::string(out) : std::string(), c.rewritten) << c.path;
        EXPECT_EQ(h->contentType, c.contentType) << c.path;
    }
    const tURLHandler* help = FindURLHandler(&handlers, "demo", "", "/HELP", headers, nullptr);
    ASSERT_NE(help, nullptr);
    ASSERT_EQ(help->customHeaders.size(), 1u);
    EXPECT_EQ(help->customHeaders[0], "X-Help: yes: really");
    EXPECT_EQ(help->responseCode, 410);
    // What the request decoder asks of a found handler, and of none.
    EXPECT_EQ(GetURLHandlerResponseCode(help), 410);
    ASSERT_NE(GetURLHandlerCustomHeaders(help), nullptr);
    EXPECT_EQ(GetURLHandlerCustomHeaders(help)->at(0), "X-Help: yes: really");
    EXPECT_EQ(GetURLHandlerContentType(help), nullptr);  // the block set no content type
    const tURLHandler* siteOnly = FindURLHandler(&handlers, "demo", "en", "/site-only", headers, nullptr);
    ASSERT_NE(siteOnly, nullptr);
    EXPECT_STREQ(GetURLHandlerContentType(siteOnly), "text/x-demo");
    EXPECT_EQ(GetURLHandlerCustomHeaders(siteOnly), nullptr);
    EXPECT_EQ(GetURLHandlerResponseCode(siteOnly), 0);
    EXPECT_EQ(GetURLHandlerContentType(nullptr), nullptr);
    EXPECT_EQ(GetURLHandlerTemplates(nullptr), nullptr);
    EXPECT_EQ(GetURLHandlerIndex(nullptr), nullptr);
    EXPECT_EQ(GetURLHandlerPlugin(nullptr), nullptr);
    EXPECT_EQ(GetURLHandlerCustomHeaders(nullptr), nullptr);
    EXPECT_EQ(GetURLHandlerResponseCode(nullptr), 0);
    headers.Set("content-type", "application/x-mine");
    const tURLHandler* typed = FindURLHandler(&handlers, "demo", "", "/anything", headers, nullptr);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->index, "Start.html");
    EXPECT_STREQ(GetURLHandlerIndex(typed), "Start.html");
    EXPECT_STREQ(GetURLHandlerTemplates(typed), "Mine");
    EXPECT_STREQ(GetURLHandlerPlugin(typed), "plugins/mine");
    // A rewrite longer than the room is cut, never written past it.
    tURLHandlerGroups groups;
    const tURLHandler* old = FindURLHandler(&handlers, "demo", "", "/old/abcdefghij", headers, &groups);
    ASSERT_NE(old, nullptr);
    char small[9];
    memset(small, '#', sizeof small);
    EXPECT_EQ(RewriteURL(old, "/old/abcdefghij", groups, small, 8), 1);
    EXPECT_STREQ(small, "/new/ab");
    EXPECT_EQ(small[8], '#');
}

}  // namespace
