// A session in the middle of a GET over HTTP/1.1 on a kept-alive connection, answering into
// memory: the common start of the tests that look at what a session sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "http/http_session.h"

namespace httptest {

// A template variable of the session, "<unset>" when it has none.
inline std::string VarText(CICHTTP& s, const char* name) {
    const char* v = s.templateVars.GetVar(name);
    return v ? v : "<unset>";
}

struct MemSession {
    MemSession() {
        mem = new CHTTPMemStream("");
        s.stream.reset(mem);
        s.serverVersion = 257;
        s.clientVersion = 257;
        s.keepAlive = 1;
        s.keepAliveLeft = 99;
        s.curOp = opGet;
        snprintf(s.methodName, sizeof s.methodName, "GET");
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/a/b");
        s.reqHeaders.Set("host", "demo.example");
    }
    // The request's path, parsed as the decoder parses it.
    void Path(const char* path) {
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
        s.pURLParser = std::make_unique<CURLParser>(path);
    }
    const std::string& Out() const { return mem->Output(); }
    CICHTTP s;
    CHTTPMemStream* mem;
};

// Stands in for the error templates while it lives: each error page sent is the text
// "error page", and the result code and resource it was made with are kept.
class ErrorPageRecorder : public HTTPErrorTemplates {
  public:
    ErrorPageRecorder() { HTTPSetErrorTemplates(this); }
    ~ErrorPageRecorder() override { HTTPSetErrorTemplates(nullptr); }
    bool Load(CICHTTP&, const char*, std::string* contentType) override {
        *contentType = "text/html";
        return true;
    }
    ZPErr Run(CICHTTP& s, void*) override {
        code = VarText(s, "SRVR_ERR_MGPCODE");
        resource = VarText(s, "SRVR_ERR_RESOURCE");
        return s.SndData("error page", 10);
    }
    std::string code, resource;
};

// The common ground of the tests that run an operation's first step on a decoded request, and
// read what the session answered.
class OperationTest : public ::testing::Test {
  protected:
    // s as the decoder leaves a request: method and path over HTTP/1.1 on a kept-alive
    // connection for demo.example (its Host header unless one is set), answering into mem.
    void StartRequest(CICHTTP& s, const char* method, const char* path) {
        mem = new CHTTPMemStream("");
        mem->Hold(true);
        s.stream.reset(mem);
        s.requestBusy = 1;
        s.keepAlive = 1;
        s.serverVersion = 257;
        s.clientVersion = 257;
        snprintf(s.methodName, sizeof s.methodName, "%s", method);
        s.isHeadRequest = strcmp(method, "HEAD") == 0;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", path);
        s.pURLParser = std::make_unique<CURLParser>(path);
        if (!s.reqHeaders.Find("host")) s.reqHeaders.Set("host", "demo.example");
        snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    }
    // The status code of an answer (0 for none), a header's value ("<none>" without it), the body.
    static int Status(const std::string& out) { return out.size() > 12 ? atoi(out.c_str() + 9) : 0; }
    static std::string Header(const std::string& out, const char* name) {
        std::smatch m;
        std::regex re(std::string("\r\n") + name + ": ([^\r]*)\r\n", std::regex::icase);
        std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
        return std::regex_search(head, m, re) ? m[1].str() : std::string("<none>");
    }
    static std::string Body(const std::string& out) {
        size_t at = out.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : out.substr(at + 4);
    }
    CHTTPMemStream* mem = nullptr;
};

}  // namespace httptest
