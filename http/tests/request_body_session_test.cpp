// Request bodies in the session: the body's place in a kept-alive connection, the refusals
// that end the connection, TRACE, and each request's own Accept weights.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/header_bag.h"
#include "http/http_session.h"
#include "http/request_body.h"
#include "dav_rows.h"
#include "zp/zp_mem.h"

namespace {

// Collects the status lines of a connection's output in order. Tests compare the whole list, so an
// answer too many fails just as a missing one does.
std::vector<std::string> Statuses(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("HTTP/1."); at != std::string::npos; at = out.find("HTTP/1.", at + 1)) {
        // A match counts only at the start of the output, after a line end, or right after a
        // closing tag ending in "l>", where an HTML body without a last line end meets the next
        // answer. The version in an echoed request line follows a space and is skipped.
        if (at != 0 && out.compare(at - 2, 2, "\r\n") != 0 && out.compare(at - 2, 2, "l>") != 0 &&
            out.compare(at - 2, 2, "L>") != 0)
            continue;
        lines.push_back(out.substr(at, out.find("\r\n", at) - at));
    }
    return lines;
}

// The server settings outlive a test, so they are saved here and put back at the end of the scope,
// also when an ASSERT leaves the test early. It must be built before the settings are changed.
class BodySettingsGuard {
  public:
    BodySettingsGuard() : fSaved(HTTPGetServerSettings()) {}
    ~BodySettingsGuard() { HTTPSetServerSettings(fSaved); }

  private:
    HTTPServerSettings fSaved;
};

std::string HandleText(ZPHandle h) {
    if (!h) return "<none>";
    uint64_t n = ZPGetHandleSize64(h);
    auto* p = static_cast<const char*>(ZPLockHandle(h));
    std::string s(p, size_t(n));
    ZPUnlockHandle(h);
    return s;
}

}  // namespace

// ---- the body in the session ----

namespace {

struct Conn {
    // A drip of 0 leaves the stream as it is. Tests that loop over 0 and 1 therefore run the same
    // input both ways, and the answers must not depend on how it arrives.
    explicit Conn(const std::string& input, size_t drip = 0) {
        mem = new CHTTPMemStream(input);
        if (drip) mem->Drip(drip);
    }
    std::string Run() {
        s.RunOn(mem);
        return mem->Output();
    }
    CICHTTP s;
    // A plain pointer for looking at the output. The stream goes to the session through Run or
    // through stream.reset, and a test uses one of the two, not both.
    CHTTPMemStream* mem;
};

}  // namespace

TEST(HTTPSessionBody, BodiesAreReadAndTheConnectionGoesOn) {
    // The first body is itself written like a request: 20 characters and three line ends make the
    // 26 bytes declared. Were it not read as a body, /hidden would be answered too. The GET with a
    // body checks that its 4 bytes are skipped as well.
    const std::string requests =
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 26\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n\r\n"
        "GET /c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
        "GET /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    for (size_t drip : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(drip);
        Conn c(requests, drip);
        std::string out = c.Run();
        // The POST finds no CGI program.
        std::vector<std::string> want = {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"};
        EXPECT_EQ(Statuses(out), want) << out;
        EXPECT_EQ(out.find("/hidden"), std::string::npos);
        EXPECT_EQ(c.s.requestsServed, 3);
    }
}

// An upload's body is its operation's to read as it comes: answered before (here: a PUT needs a
// login and is sent to the login space), the connection ends with the answer, and nothing of the
// unread body is ever taken for a request.
TEST(HTTPSessionBody, AnUploadNotTakenEndsTheConnection) {
    httptest::DAVRowsRegistered dav;  // the WebDAV room's methods, as the module has them
    const std::string requests =
        "PUT /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1a\r\nGET /hidden HTTP/1.1\r\n\r\n\r\n0\r\n\r\n"
        "GET /c HTTP/1.1\r\nHost: h\r\n\r\n";
    for (size_t drip : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(drip);
        Conn c(requests, drip);
        std::string out = c.Run();
        // The one redirect is the entire output. Neither the request inside the unread body nor
        // the GET /c after it may get an answer.
        EXPECT_EQ(Statuses(out), std::vector<std::string>{"HTTP/1.1 301 Moved Permanently"}) << out;
        EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
        EXPECT_EQ(out.find("/hidden"), std::string::npos);
        EXPECT_EQ(c.s.requestsServed, 1);
    }
}

TEST(HTTPSessionBody, ThePostedBodyIsKeptUntilTheNextRequest) {
    // A POST in the login space: its body waits for the operation.
    Conn c("POST /Login/f HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    c.mem->Hold(true);
    c.s.stream.reset(c.mem);
    // HandleRequest serves a single request, so what the session holds can be looked at before
    // Reset clears it.
    EXPECT_EQ(c.s.HandleRequest(), 0);
    EXPECT_EQ(c.s.bodyReceived, 1);
    // The two chunks are joined without their size lines, and the handle holds one zero byte more
    // than the text: six bytes for "abcde".
    EXPECT_EQ(HandleText(c.s.hPostData), std::string("abcde") + '\0');
    c.s.Reset();
    EXPECT_EQ(c.s.hPostData, 0u);
    EXPECT_EQ(c.s.bodyReceived, 0);
}

TEST(HTTPSessionBody, RefusedFramingIsAnsweredOnceAndEndsTheConnection) {
    BodySettingsGuard guard;
    HTTPServerSettings st = HTTPGetServerSettings();
    // Low enough for the case with the huge length to be refused with 413 from its header alone.
    st.maxBodyBytes = 4096;
    HTTPSetServerSettings(st);
    // Follows the refused request in each case. An answer to it would show as a second status
    // line, so the single expected status proves that reading stopped.
    const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
    // A length together with chunked is refused in either order, and so are two different lengths
    // or chunked given twice. A coding after chunked gets 501 instead of 400. The last two cases
    // fail inside the body: a size of 40 digits, and a chunk of size 1 that holds two characters.
    struct Case {
        const char* name;
        std::string input;
        const char* status;
    } cases[] = {
        {"CL.TE", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request"},
        {"TE.CL", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n5c\r\n" + hidden,
         "HTTP/1.1 400 Bad Request"},
        {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 33\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request"},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "0\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request"},
        {"chunked, identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + hidden,
         "HTTP/1.1 501 Not Implemented"},
        {"huge length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999\r\n\r\n" + hidden,
         "HTTP/1.1 413 Request Entity Too Large"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, '1') +
                               "\r\n" + hidden,
         "HTTP/1.1 400 Bad Request"},
        {"late chunk end", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n" + hidden,
         "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& k : cases) {
        for (size_t drip : {size_t(0), size_t(1)}) {
            SCOPED_TRACE(std::string(k.name) + (drip ? " dripped" : ""));
            Conn c(k.input, drip);
            std::string out = c.Run();
            EXPECT_EQ(Statuses(out), std::vector<std::string>{k.status}) << out;
            EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
            EXPECT_TRUE(c.mem->Closed());
            // A refused body leaves nothing behind, also in the last two cases, where reading had
            // already begun.
            EXPECT_EQ(c.s.hPostData, 0u);
        }
    }
}

TEST(HTTPSessionBody, AClientThatGoesAwayMidBodyGetsNoAnswer) {
    // 100 bytes are declared and 10 arrive before the input ends. The request can never be
    // completed, so there is no answer, no kept body and no further request.
    Conn c("POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nhalf of it");
    EXPECT_EQ(c.Run(), "");
    EXPECT_EQ(c.s.hPostData, 0u);
    EXPECT_EQ(c.s.keepAliveLeft, 0);
}

TEST(HTTPSessionTrace, EchoesTheHeadWhenAllowed) {
    const std::string input = "TRACE /t?x=1 HTTP/1.1\r\nHost: h.example\r\nX-Custom:  a b \r\nAccept: */*\r\n\r\n";
    {
        Conn c(input);
        c.s.stream.reset(c.mem);
        c.mem->Hold(true);
        EXPECT_EQ(c.s.HandleRequest(), 0);
        EXPECT_EQ(Statuses(c.mem->Output()), std::vector<std::string>{"HTTP/1.1 403 Permission Denied"});
    }
    Conn c(input);
    c.s.stream.reset(c.mem);
    c.mem->Hold(true);
    // The block above left the setting alone and got 403. It belongs to the session, so it is set
    // after the session exists and before the request is handled.
    c.s.settings.allowHTTPTrace = 1;
    EXPECT_EQ(c.s.HandleRequest(), 0);
    const std::string& out = c.mem->Output();
    EXPECT_EQ(Statuses(out), std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_NE(out.find("Content-Type: message/http\r\n"), std::string::npos);
    // The request line comes back as sent, while header names are in lower case and the blanks
    // around a value are gone: "  a b " becomes "a b" with its inner blank kept. The echo has no
    // empty line at its end.
    const std::string echo = "TRACE /t?x=1 HTTP/1.1\r\nhost: h.example\r\nx-custom: a b\r\naccept: */*\r\n";
    // Keeps the subtraction in the next check from wrapping around when the output is too short.
    ASSERT_GE(out.size(), echo.size());
    EXPECT_EQ(out.substr(out.size() - echo.size()), echo);
    EXPECT_NE(out.find("Content-Length: " + std::to_string(echo.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(c.s.curOp, opDone);
}

TEST(HTTPSessionTrace, TheEchoGoesWholeWhateverRangeIsAsked) {
    Conn c("TRACE /t HTTP/1.1\r\nHost: h.example\r\nRange: bytes=0-3\r\n\r\n");
    c.s.stream.reset(c.mem);
    c.mem->Hold(true);
    c.s.settings.allowHTTPTrace = 1;
    EXPECT_EQ(c.s.HandleRequest(), 0);
    const std::string& out = c.mem->Output();
    EXPECT_EQ(Statuses(out), std::vector<std::string>{"HTTP/1.1 200 OK"});
    EXPECT_EQ(out.find("Content-Range"), std::string::npos) << out;
    const std::string echo = "TRACE /t HTTP/1.1\r\nhost: h.example\r\nrange: bytes=0-3\r\n";
    // The first empty line ends the answer's head, and everything after it must be the echo. The
    // range asked for would have left four bytes of it.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), echo);
    EXPECT_NE(out.find("Content-Length: " + std::to_string(echo.size()) + "\r\n"), std::string::npos) << out;
}

TEST(HTTPSessionAccept, EachRequestNegotiatesWithItsOwnWeights) {
    BodySettingsGuard guard;
    HTTPServerSettings st = HTTPGetServerSettings();
    st.contentNegotiation = 1;
    HTTPSetServerSettings(st);
    Conn c("GET /1 HTTP/1.1\r\nHost: h\r\nAccept: text/plain;q=0.1, text/xml\r\n\r\n"
           "GET /2 HTTP/1.1\r\nHost: h\r\nAccept: text/plain;q=0.9\r\n\r\n");
    c.mem->Hold(true);
    c.s.stream.reset(c.mem);
    // The server setting is already on, but a new session starts with its own switch off.
    ASSERT_EQ(c.s.enableContentNegotiation, 0);
    EXPECT_EQ(c.s.HandleRequest(), 0);
    // Weights are in thousandths: q=0.1 is 100, and a type without a q has the full 1000.
    EXPECT_EQ(c.s.acceptList.GetQuality("text/plain"), 100);
    EXPECT_EQ(c.s.acceptList.GetQuality("text/xml"), 1000);
    c.s.Reset();
    EXPECT_EQ(c.s.HandleRequest(), 0);
    EXPECT_EQ(c.s.acceptList.GetQuality("text/plain"), 900);
    // The second request does not list text/xml. A weight of 1000 here would mean that the first
    // request's list had survived Reset.
    EXPECT_EQ(c.s.acceptList.GetQuality("text/xml"), 0);
}
