// A session in the middle of a GET over HTTP/1.1 on a kept-alive connection, answering into
// memory: the common start of the tests that look at what a session sends.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "http/http_session.h"

namespace httptest {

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
        code = s.varTable["SRVR_ERR_MGPCODE"];
        resource = s.varTable["SRVR_ERR_RESOURCE"];
        return s.SndData("error page", 10);
    }
    std::string code, resource;
};

}  // namespace httptest
