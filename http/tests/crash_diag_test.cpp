// The request an HTTP session names in a crash report: its fields in a fixed order, empty ones
// left out, the cached item it answers from, every request header, and client text escaped so
// that a header cannot forge lines of the report. Then a real crash of a session's task in a
// child process, whose report names the request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "http/http_session.h"
#include "http/object_cache.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_crash.h"
#include "zp/zp_task.h"
#include "zp/zp_taskdiag.h"
#include "zp/zp_tasklist.h"
#include "zr_kernel.h"
#include "zr_temp_dir.h"

namespace {

std::string gOut;
void Collect(const char* text) { gOut += text; }

std::string Address(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "%p", p);
    return b;
}

TEST(CrashDiagnostics, TheRequestInOrder) {
    CICHTTP s;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Mail/Inbox");
    snprintf(s.fullHTTPPath, sizeof s.fullHTTPPath, "http://demo.example/Login/Mail/Inbox");
    snprintf(s.origRequest, sizeof s.origRequest, "GET /Mail/Inbox HTTP/1.1");
    snprintf(s.userID, sizeof s.userID, "demo");
    snprintf(s.curLanguage, sizeof s.curLanguage, "en");
    snprintf(s.curSubPath, sizeof s.curSubPath, "en|");
    s.curOp = 26;
    s.isUserLogin = 1;
    s.reqHeaders.Set("Host", "demo.example");
    s.reqHeaders.Set("User-Agent", "curl/7.88");
    gOut.clear();
    s.CrashDiagnostics(Collect);
    const std::string want = "\nCrash diagnostics for " + Address(&s) +
                             ":\n"
                             "curHTTPPath: /Mail/Inbox\n"
                             "fullHTTPPath: http://demo.example/Login/Mail/Inbox\n"
                             "origRequest: GET /Mail/Inbox HTTP/1.1\n"
                             "userID: demo\n"
                             "curOp: 26\n"
                             "isUserLogin: 1\n"
                             "is8BitLanguage: 0\n"
                             "curLanguage: en\n"
                             "curSubPath: en|\n"
                             "pCacheItem: (nil)\n"
                             "Host: demo.example\n"
                             "User-Agent: curl/7.88\n";
    EXPECT_EQ(gOut, want);
}

TEST(CrashDiagnostics, ClientTextCannotForgeLines) {
    CICHTTP s;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/a\rcurOp: 999");
    s.reqHeaders.Set("X-Evil", "v\ncurOp: 0\x1b[2J");
    gOut.clear();
    s.CrashDiagnostics(Collect);
    // One curOp line, the real one; no control character reaches the report.
    size_t lines = 0;
    for (size_t at = gOut.find("\ncurOp: "); at != std::string::npos; at = gOut.find("\ncurOp: ", at + 1)) lines++;
    EXPECT_EQ(lines, 1u) << gOut;
    EXPECT_NE(gOut.find("\ncurOp: 0\n"), std::string::npos) << gOut;
    for (char c : gOut) EXPECT_TRUE(c == '\n' || (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F)) << int(c);
    EXPECT_NE(gOut.find("X-Evil: v"), std::string::npos) << gOut;
}

TEST(CrashDiagnostics, TheCachedItem) {
    CICHTTP s;
    HTTPObjCacheItem item;
    item.name = "|MAIL|INBOX";
    item.modDate = 0x5F000000;
    item.data = "12345";
    item.locks = 2;
    s.pCacheItem = &item;
    gOut.clear();
    s.CrashDiagnostics(Collect);
    s.pCacheItem = nullptr;
    const std::string line = "pCacheItem: " + Address(&item) + "\n|MAIL|INBOX,5f000000,";
    EXPECT_NE(gOut.find(line), std::string::npos) << gOut;
    // No type of its own reads text/html; the flags say not filling.
    EXPECT_NE(gOut.find(",text/html,n,n,n,n,2,"), std::string::npos) << gOut;
}

// A crash of a task serving a request, in a child process: the report names the request.
void CrashInRequest(const std::string& folder) {
    ZPSetCrashFolder(folder.c_str());
    ZPSetCrashFilePrefix("ZaruVevu");
    ZPSetCrashDump(false, 0);
    ZPSetCrashOptions(0, 3, 10);  // the report only, nothing on the test's output
    ZPInstallCrashHandlers();
    HTTPRegisterCrashDiagnostics();
    static CICHTTP s;
    snprintf(s.origRequest, sizeof s.origRequest, "PROPFIND /crash/here HTTP/1.1");
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/crash/here");
    s.curOp = 90;
    s.reqHeaders.Set("Depth", "1");
    std::function<void()> task = [] {
        AddTaskEntry(ZPTaskCurrent().value, InetTag('H', 'T', 'T', 'P'));
        ZPTaskSetObject(&s);
        ZPFaultForTest(7);
    };
    zrtest::RunKernel([&] { zrtest::Spawn(&task); });
}

TEST(CrashDiagnostics, ACrashReportNamesTheRequest) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
    zrtest::TempDir tmp{"httpcrash"};
    const std::string folder = tmp.path();
    ASSERT_FALSE(folder.empty());
    EXPECT_EXIT(CrashInRequest(folder), ::testing::KilledBySignal(SIGSEGV), "");
    std::ifstream in(folder + "/zaruvevu.RPT", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string report = text.str();
    // Report lines end in CR LF.
    EXPECT_NE(report.find("Crash diagnostics for 0x"), std::string::npos) << report.substr(0, 4000);
    EXPECT_NE(report.find("origRequest: PROPFIND /crash/here HTTP/1.1\r\n"), std::string::npos)
        << report.substr(0, 4000);
    EXPECT_NE(report.find("curHTTPPath: /crash/here\r\n"), std::string::npos);
    EXPECT_NE(report.find("curOp: 90\r\n"), std::string::npos);
    EXPECT_NE(report.find("Depth: 1\r\n"), std::string::npos);
    ZPSetCrashFolder("");
    ZPSetCrashFilePrefix("");
}

}  // namespace
