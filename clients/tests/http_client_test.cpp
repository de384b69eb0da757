// The outbound HTTP client against scripted servers on loopback: what it reads from each answer
// (body framings, bad framings, heads, interim answers), what it sends next (request heads,
// bodies, cookies, the repeated request of a redirect, a new connection or none), and how the run
// goes on or ends (keep-alive, stop on error, refused connections, time limits). Every table row
// is one small exchange and names itself when it fails. The client runs on a worker thread of
// the pools as its owners run it, and on the calling task where a row says so.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clients/http_client.h"
#include "clients/http_client_hooks.h"
#include "http_script_server.h"
#include "src/httpcln/http_client_internal.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "zp/zp_worker.h"

namespace {

std::string Body(const HTTPClientResponse& r) {
    if (!r.body) return {};
    auto* p = static_cast<const char*>(ZPLockHandle(r.body));
    std::string s(p, ZPGetHandleSize64(r.body));
    ZPUnlockHandle(r.body);
    return s;
}

class HTTPClientTest : public testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        ZPSetMaxWorkers(2);
        ZPSetMaxDedicatedWorkers(0);
    }
    void TearDown() override {
        ZPSetMaxWorkers(64);
        ZPSetMaxDedicatedWorkers(-1);
        TCPConnEnd();
    }
    // Runs the client inside the task kernel: on a worker thread, or on the task itself.
    static ZPErr Run(CHTTPClient& c, bool keepOpen = false, bool onTask = false) {
        ZPErr r = -1;
        tk::RunInKernel([&] {
            bool pools = !onTask && ZPInitWorkerThreads();
            r = onTask ? c.RunRequestsInline(keepOpen) : c.RunRequests(keepOpen);
            if (pools) ZPStopWorkerThreads();
        });
        return r;
    }
};

std::string OK(const std::string& body, const std::string& more = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + more + "\r\n" + body;
}

// ---- what the client reads ------------------------------------------------------------------------

TEST_F(HTTPClientTest, BodyFramingsAndTheirFaults) {
    const std::string kHeaders10k = [] {
        std::string s = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 9990; i++) s += "X-H" + std::to_string(i) + ": v\r\n";
        return s + "Content-Length: 2\r\n\r\nok";
    }();
    const struct Row {
        const char* name;
        std::string answer;
        hs::Answer::Then then;
        ZPErr result;
        int32_t status;
        const char* body;  // null: no body handle
        const char* trailer;  // a trailer's name that must be kept, or null
    } rows[] = {
        {"sized", OK("hello"), hs::Answer::keep, 0, 200, "hello", nullptr},
        {"chunked, one chunk of 5", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         hs::Answer::keep, 0, 200, "hello", nullptr},
        {"chunk size with an extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na;name=x\r\n0123456789\r\n0\r\n\r\n",
         hs::Answer::keep, 0, 200, "0123456789", nullptr},
        {"chunked with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n",
         hs::Answer::keep, 0, 200, "abc", "X-Sum"},
        {"codings ending in chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         hs::Answer::keep, 0, 200, "ab", nullptr},
        {"chunks beside a length: the chunks count",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", hs::Answer::keep, 0,
         200, "ab", nullptr},
        {"up to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", hs::Answer::close, 0, 200, "until the end", nullptr},
        {"length 0 has no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", hs::Answer::keep, 0, 200, nullptr, nullptr},
        {"204 reads nothing though the connection stays open", "HTTP/1.1 204 No Content\r\n\r\n", hs::Answer::keep, 0, 204,
         nullptr, nullptr},
        {"304 likewise", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", hs::Answer::keep, 0, 304, nullptr, nullptr},
        {"100 Continue before the answer", "HTTP/1.1 100 Continue\r\n\r\n" + OK("x"), hs::Answer::keep, 0, 200, "x", nullptr},
        {"two interim answers with headers", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + OK("y"),
         hs::Answer::keep, 0, 200, "y", nullptr},
        {"10,000 headers", kHeaders10k, hs::Answer::keep, 0, 200, "ok", nullptr},
        {"a 404 is an answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", hs::Answer::keep, 0, 404, "gone", nullptr},
        // Faults of the answer.
        {"chunk size of 17 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n",
         hs::Answer::keep, kHTTPClnBadResponse, 200, nullptr, nullptr},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n",
         hs::Answer::keep, kHTTPClnBadResponse, 200, nullptr, nullptr},
        {"chunk data without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXYZ\r\n0\r\n\r\n",
         hs::Answer::keep, kHTTPClnBadResponse, 200, nullptr, nullptr},
        {"chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", hs::Answer::keep,
         kHTTPClnBadResponse, 200, nullptr, nullptr},
        {"length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", hs::Answer::keep, kHTTPClnBadResponse,
         200, nullptr, nullptr},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", hs::Answer::keep,
         kHTTPClnBadResponse, 200, nullptr, nullptr},
        {"the close before the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", hs::Answer::close,
         kHTTPClnClosed, 200, nullptr, nullptr},
        {"the close inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n50\r\nshort", hs::Answer::close,
         kHTTPClnClosed, 200, nullptr, nullptr},
        {"a status line of 8 KB", "HTTP/1.1 200 " + std::string(8192, 'A') + "\r\n\r\n", hs::Answer::keep,
         kHTTPClnBadResponse, 0, nullptr, nullptr},
        {"a status line that is not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", hs::Answer::keep, kHTTPClnBadResponse, -1, nullptr,
         nullptr},
        {"a head cut off by the close", "HTTP/1.1 200 OK\r\nContent-Le", hs::Answer::close, kHTTPClnClosed, 200, nullptr,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hs::ScriptServer server({{row.answer, row.then}, hs::Keep(OK("second"))});
        CHTTPClient c;
        c.SetTimeout(20);
        int32_t id = c.AddGetRequest(server.URL("/a").c_str());
        // A second request shows that the first one's connection was left where its answer ended.
        int32_t next = c.AddGetRequest("/b");
        ASSERT_EQ(Run(c), 0);
        HTTPClientRequest* q = c.FindRequest(id);
        EXPECT_EQ(q->result, row.result);
        EXPECT_EQ(q->response.status, row.status);
        if (row.body) EXPECT_EQ(Body(q->response), row.body);
        if (!row.body && row.result == 0) EXPECT_EQ(q->response.body, 0u);
        if (row.trailer) EXPECT_NE(q->response.trailers.Find(row.trailer), nullptr);
        if (row.trailer) EXPECT_NE(q->response.FindHeader(row.trailer), nullptr);
        HTTPClientRequest* second = c.FindRequest(next);
        EXPECT_EQ(second->result, 0);
        EXPECT_EQ(Body(second->response), "second");
        // A kept answer whose framing was whole leaves the connection for the next request.
        bool reusable = row.result == 0 && row.then != hs::Answer::close && std::string(row.name).find("beside") == std::string::npos;
        EXPECT_EQ(server.Accepts(), reusable ? 1 : 2);
    }
}

TEST_F(HTTPClientTest, RepeatedHeadersJoinAndFoldedLinesContinueTheirHeader) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a:  2 \r\nX-Folded: one\r\n  two\r\nNoColon\r\n"
                                      "Content-Length: 0\r\n\r\n")});
    CHTTPClient c;
    int32_t id = c.AddGetRequest(server.URL().c_str());
    ASSERT_EQ(Run(c), 0);
    const HTTPClientResponse& r = c.FindRequest(id)->response;
    EXPECT_STREQ(r.headers.GetValue("X-A"), "1, 2");
    EXPECT_STREQ(r.headers.GetValue("X-Folded"), "one two");
    EXPECT_EQ(r.headers.Find("NoColon"), nullptr);
    EXPECT_STREQ(r.version, "HTTP/1.1");
}

TEST_F(HTTPClientTest, AServerThatSendsForeverIsCutAtTheByteLimit) {
    const struct Row {
        const char* name;
        std::string head;
        std::string filler;
    } rows[] = {
        {"a body up to the close", "HTTP/1.1 200 OK\r\n\r\n", std::string(65536, 'b')},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "8000\r\n" + std::string(32768, 'c') + "\r\n"},
        {"headers", "HTTP/1.1 200 OK\r\n", "X-More: " + std::string(1000, 'h') + "\r\n"},
        {"distinct headers", "HTTP/1.1 200 OK\r\n", "X-1: a\r\nX-2: b\r\nX-3: c\r\nX-4: d\r\nX-5: e\r\nX-6: f\r\nX-7: g\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A peer that writes until the client closes: a thread of its own.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        uint64_t sent = 0;
        std::thread peer([&] {
            int fd = accept(listener, nullptr, nullptr);
            tk::ReadUntil(fd, "\r\n\r\n");
            std::string data = row.head;
            // Distinct header names, so that every line is a new pair.
            for (int i = 0; tk::SendAll(fd, data); i++) {
                sent += data.size();
                data = row.name == std::string("distinct headers") ? "X-" + std::to_string(i) + ": v\r\n" : row.filler;
            }
            close(fd);
        });
        CHTTPClient c;
        c.SetMaxResponseBytes(4u << 20);
        int32_t id = c.AddGetRequest(("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/").c_str());
        ASSERT_EQ(Run(c), 0);
        peer.join();
        close(listener);
        HTTPClientRequest* q = c.FindRequest(id);
        EXPECT_EQ(q->result, kHTTPClnBadResponse);
        EXPECT_EQ(q->response.body, 0u);
        EXPECT_LT(sent, uint64_t(64) << 20);  // the client closed, the peer stopped
    }
}

TEST_F(HTTPClientTest, HeadAnswersHaveNoBodyAndKeepTheConnection) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"), hs::Keep(OK("next"))});
    CHTTPClient c;
    int32_t head = c.AddHeadRequest(server.URL().c_str());
    int32_t get = c.AddGetRequest("/");
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(c.FindRequest(head)->result, 0);
    EXPECT_EQ(c.FindRequest(head)->response.body, 0u);
    EXPECT_EQ(Body(c.FindRequest(get)->response), "next");
    EXPECT_EQ(server.Accepts(), 1);
    // HEAD's Accept when none is given.
    EXPECT_NE(server.Request(0).find("\r\naccept: text/html,application/xhtml+xml,application/xml;q=0.9,image/png,"
                                     "image/jpeg;q=0.8,*/*;q=0.7\r\n"),
              std::string::npos);
}

TEST_F(HTTPClientTest, ABodyCallbackTakesTheFinalBodyAndTheRedirectsBodyStaysInItsRecord) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 5\r\n\r\nmoved"),
                             hs::Keep("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")});
    struct Sink {
        std::string data;
        int ends = 0;
    } sink;
    CHTTPClient c;
    int32_t id = c.AddGetRequest(server.URL("/here").c_str());
    c.SetResponseBodyCallback(id, [](const void* d, size_t n, int flag, void* u) {
        auto* s = static_cast<Sink*>(u);
        if (flag == kHTTPBodyEnd) s->ends++;
        else s->data.append(static_cast<const char*>(d), n);
    }, &sink);
    ASSERT_EQ(Run(c), 0);
    HTTPClientRequest* q = c.FindRequest(id);
    EXPECT_EQ(q->result, 0);
    EXPECT_EQ(sink.data, "abcde");
    EXPECT_EQ(sink.ends, 1);
    EXPECT_EQ(q->response.body, 0u);
    ASSERT_NE(q->response.previous, nullptr);
    EXPECT_EQ(Body(*q->response.previous), "moved");
}

// ---- connections ----------------------------------------------------------------------------------

TEST_F(HTTPClientTest, TheAnswersVersionAndConnectionHeaderDecideWhetherTheNextRequestReusesTheConnection) {
    const struct Row {
        const char* name;
        std::string first;
        int accepts;
    } rows[] = {
        {"HTTP/1.1", OK("1"), 1},
        {"HTTP/1.0 without Connection", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", 2},
        {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n1", 1},
        {"HTTP/1.1 with close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: upgrade, close\r\n\r\n1", 2},
        {"close in the trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n0\r\nConnection: close\r\n\r\n", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hs::ScriptServer server({hs::Keep(row.first), hs::Keep(OK("2"))});
        CHTTPClient c;
        c.AddGetRequest(server.URL().c_str());
        int32_t second = c.AddGetRequest("/");
        ASSERT_EQ(Run(c), 0);
        EXPECT_EQ(Body(c.FindRequest(second)->response), "2");
        EXPECT_EQ(server.Accepts(), row.accepts);
    }
}

TEST_F(HTTPClientTest, TwoRunsWithKeepOpenUseOneConnectionOnTheTaskAndOnAWorker) {
    for (bool onTask : {false, true}) {
        SCOPED_TRACE(onTask ? "on the task" : "on a worker");
        hs::ScriptServer server({hs::Keep(OK("1", "Connection: keep-alive\r\n")), hs::Keep(OK("2"))});
        CHTTPClient c;
        int32_t a = c.AddGetRequest(server.URL().c_str());
        ASSERT_EQ(Run(c, true, onTask), 0);
        EXPECT_EQ(c.GetKeepAliveCount(), 1);
        ASSERT_TRUE(c.RemoveRequest(a));
        int32_t b = c.AddGetRequest("/again");
        ASSERT_EQ(Run(c, false, onTask), 0);
        EXPECT_EQ(Body(c.FindRequest(b)->response), "2");
        EXPECT_EQ(server.Accepts(), 1);
        EXPECT_EQ(c.GetConnectionCount(), 1);
    }
}

TEST_F(HTTPClientTest, AKeptConnectionTheServerClosedIsOpenedAgainForTheNextRequest) {
    const struct Row {
        const char* name;
        bool post;
        ZPErr second;
        int accepts;
    } rows[] = {
        {"a GET goes again on a new connection", false, 0, 2},
        {"a POST is not sent twice", true, kHTTPClnClosed, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The server answers the first request as one that keeps the connection, then closes it
        // when the second arrives, as one whose keep-alive time ran out.
        hs::ScriptServer server({hs::Keep(OK("1")), hs::Silent(), hs::Keep(OK("2"))});
        CHTTPClient c;
        c.AddGetRequest(server.URL().c_str());
        ZPHandle body = ZPNewHandle(3);
        int32_t second = row.post ? c.AddPostRequest("/", "text/plain", &body) : c.AddGetRequest("/");
        ASSERT_EQ(Run(c), 0);
        EXPECT_EQ(c.FindRequest(second)->result, row.second);
        if (!row.second) EXPECT_EQ(Body(c.FindRequest(second)->response), "2");
        EXPECT_EQ(server.Accepts(), row.accepts);
    }
}

TEST_F(HTTPClientTest, ARefusedConnectionEndsTheRunAtTheFirstRequest) {
    uint16_t port = tk::FreePort();
    CHTTPClient c;
    int32_t a = c.AddGetRequest(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    int32_t b = c.AddGetRequest("/b");
    ZPErr r = Run(c);
    EXPECT_NE(r, 0);
    EXPECT_EQ(c.FindRequest(a)->result, r);
    EXPECT_EQ(c.FindRequest(b)->result, -1);
}

TEST_F(HTTPClientTest, ASilentServerEndsTheRequestAtTheTimeLimit) {
    hs::ScriptServer server({hs::Hold(), hs::Hold("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf")});
    CHTTPClient c;
    c.SetTimeout(1);
    int32_t a = c.AddGetRequest(server.URL().c_str());
    int32_t b = c.AddGetRequest("/");
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(c.FindRequest(a)->result, kHTTPClnTimeout);
    EXPECT_EQ(c.FindRequest(b)->result, kHTTPClnTimeout);
    EXPECT_EQ(c.FindRequest(b)->response.status, 200);
}

TEST_F(HTTPClientTest, StopOnErrorEndsTheRunAfterAnErrorAnswer) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop on error" : "go on");
        hs::ScriptServer server({hs::Keep("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), hs::Keep(OK("b"))});
        CHTTPClient c;
        int32_t a = c.AddGetRequest(server.URL().c_str());
        int32_t b = c.AddGetRequest("/b");
        c.SetRequestStopOnError(a, stop);
        ASSERT_EQ(Run(c), 0);
        EXPECT_EQ(c.FindRequest(a)->result, 0);
        EXPECT_EQ(c.FindRequest(a)->response.status, 404);
        EXPECT_EQ(c.FindRequest(b)->result, stop ? -1 : 0);
        EXPECT_EQ(server.Requests().size(), stop ? 1u : 2u);
    }
}

// ---- what the client sends ------------------------------------------------------------------------

TEST_F(HTTPClientTest, RequestHeadsByMethod) {
    const std::string ua = "User-Agent: Rivorovovu Zirodozi Riravove Remote HTTP Client 16.210\r\n";
    struct Row {
        const char* name;
        std::function<int32_t(CHTTPClient&, const std::string& base)> queue;
        std::string expected;  // the whole request; {HOST} stands for the server's host and port
    };
    static int calls;
    std::vector<Row> rows = {
        {"GET", [](CHTTPClient& c, const std::string& b) { return c.AddGetRequest((b + "/p?q=1#frag").c_str(), "text/plain"); },
         "GET /p?q=1 HTTP/1.1\r\naccept: text/plain\r\nHost: {HOST}\r\n" + ua + "\r\n"},
        {"POST with a body",
         [](CHTTPClient& c, const std::string& b) {
             ZPHandle h = ZPNewHandle(5);
             std::memcpy(ZPLockHandle(h), "a=1&b", 5);
             ZPUnlockHandle(h);
             return c.AddPostRequest((b + "/form").c_str(), "application/x-www-form-urlencoded", &h);
         },
         "POST /form HTTP/1.1\r\nHost: {HOST}\r\n" + ua +
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\na=1&b"},
        {"PUT made while it is sent",
         [](CHTTPClient& c, const std::string& b) {
             calls = 0;
             return c.AddPutStreamRequest((b + "/f.txt").c_str(), "text/plain",
                                          [](const void** d, size_t* n, void*) {
                                              static const char* pieces[] = {"abc", nullptr, "defgh"};
                                              int i = calls++;
                                              *d = i < 3 ? pieces[i] : nullptr;
                                              *n = i < 3 && pieces[i] ? std::strlen(pieces[i]) : 0;
                                              return i < 3;
                                          },
                                          nullptr, "<opaquelocktoken:x>");
         },
         "PUT /f.txt HTTP/1.1\r\nHost: {HOST}\r\n" + ua +
             "Lock-Token: <opaquelocktoken:x>\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"},
        {"PROPFIND depth 1 without body",
         [](CHTTPClient& c, const std::string& b) {
             auto* props = new CDAVPropList;
             props->Add("getetag", "DAV:", nullptr);
             return c.AddPropfindRequest((b + "/dav/").c_str(), 66, &props);
         },
         "PROPFIND /dav/ HTTP/1.1\r\nHost: {HOST}\r\n" + ua + "Depth: 1\r\nContent-Length: 0\r\n\r\n"},
        {"DELETE", [](CHTTPClient& c, const std::string& b) { return c.AddDeleteRequest((b + "/x").c_str()); },
         "DELETE /x HTTP/1.1\r\nHost: {HOST}\r\n" + ua + "\r\n"},
        {"a path with blanks and bytes above 126",
         [](CHTTPClient& c, const std::string& b) { return c.AddGetRequest((b + "/a b/\xC3\xA9").c_str()); },
         "GET /a%20b/%C3%A9 HTTP/1.1\r\nHost: {HOST}\r\n" + ua + "\r\n"},
        {"the owner's user agent and headers, a value with a line end cleaned",
         [](CHTTPClient& c, const std::string& b) {
             int32_t id = c.AddOptionsRequest((b + "/").c_str());
             c.SetRequestUserAgent(id, "Agent/1");
             HTTPClientHeader h[] = {{"X-One", "1"}, {"X-Two", "a\r\nInjected: yes"}, {"Bad Name", "x"}};
             c.AddRequestHeaders(id, h, 3);
             return id;
         },
         "OPTIONS / HTTP/1.1\r\nUser-Agent: Agent/1\r\nX-One: 1\r\nX-Two: a  Injected: yes\r\nHost: {HOST}\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hs::ScriptServer server({hs::Keep(OK(""))});
        std::string expected = row.expected;
        const std::string host = "127.0.0.1:" + std::to_string(server.Port());
        expected.replace(expected.find("{HOST}"), 6, host);
        CHTTPClient c;
        int32_t id = row.queue(c, "http://" + host);
        ASSERT_GE(id, 0);
        ASSERT_EQ(Run(c), 0);
        EXPECT_EQ(c.FindRequest(id)->result, 0);
        EXPECT_EQ(server.Request(0), expected);
    }
}

TEST(HTTPClientURL, HostCarriesThePortOnlyWhenItIsNotTheSchemesOwn) {
    const struct Row {
        const char* url;
        const char* host;
    } rows[] = {
        {"http://example.net/", "example.net"},
        {"http://example.net:80/", "example.net"},
        {"http://example.net:8080/", "example.net:8080"},
        {"https://example.net/", "example.net"},
        {"https://example.net:8443/", "example.net:8443"},
        {"https://example.net:80/", "example.net:80"},
        {"http://[::1]:8080/", "[::1]:8080"},
    };
    for (const Row& row : rows) {
        CHTTPClient c;
        ASSERT_GE(c.AddGetRequest(row.url), 0) << row.url;
        EXPECT_EQ(HTTPClientAuthority(c.GetHost(), c.GetPort(), c.GetSecureType()), row.host) << row.url;
    }
}

TEST_F(HTTPClientTest, CookiesGoOnOneLineWithTheOwnersCookieHeaderAndTheRepeatedRequestBuildsItAnew) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 302 Found\r\nLocation: /docs/b\r\nContent-Length: 0\r\n\r\n"), hs::Keep(OK("b"))});
    CHTTPClient c;
    int32_t id = c.AddGetRequest(server.URL("/docs/a").c_str());
    ASSERT_TRUE(c.AddCookie("session", "s1", nullptr));
    ASSERT_TRUE(c.AddCookie("docs", "d1", "/DOCS"));
    ASSERT_TRUE(c.AddCookie("other", "o1", "/other"));
    // Enough cookies for a line past 256 characters: still one line, no continuation.
    for (int i = 0; i < 12; i++) ASSERT_TRUE(c.AddCookie(("k" + std::to_string(i)).c_str(), std::string(20, 'v').c_str(), nullptr));
    HTTPClientHeader own[] = {{"Cookie", "mine=1"}};
    c.AddRequestHeaders(id, own, 1);
    ASSERT_EQ(Run(c), 0);
    std::string expected = "Cookie: mine=1; session=s1; docs=d1";
    for (int i = 0; i < 12; i++) expected += "; k" + std::to_string(i) + "=" + std::string(20, 'v');
    expected += "\r\n";
    for (size_t i = 0; i < 2; i++) {
        std::string r = server.Request(i);
        EXPECT_NE(r.find(expected), std::string::npos) << r;
        EXPECT_EQ(r.find("Cookie:"), r.rfind("Cookie:")) << r;
        EXPECT_EQ(r.find("\r\n "), std::string::npos) << r;
    }
    EXPECT_STREQ(c.FindRequest(id)->headers.GetValue("cookie"), "mine=1");
    // Without the owner's header the bag records the list that was sent, once.
    hs::ScriptServer again({hs::Keep("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), hs::Keep(OK("x"))});
    CHTTPClient d;
    int32_t id2 = d.AddGetRequest(again.URL("/").c_str());
    d.AddCookie("a", "1", nullptr);
    d.AddCookie("b", "2", nullptr);
    ASSERT_EQ(Run(d), 0);
    EXPECT_STREQ(d.FindRequest(id2)->headers.GetValue("cookie"), "a=1; b=2");
    EXPECT_NE(again.Request(1).find("\r\nCookie: a=1; b=2\r\n"), std::string::npos) << again.Request(1);
}

// ---- redirects ------------------------------------------------------------------------------------

TEST_F(HTTPClientTest, RedirectsRepeatTheRequestAtTheTargetWithItsHistory) {
    const struct Row {
        const char* name;
        int32_t method;
        std::string answer;  // the redirect
        const char* requestLine;  // of the repeated request
    } rows[] = {
        {"302 after a POST is a GET", kHTTPPost, "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n",
         "GET /new HTTP/1.1"},
        {"303 after a POST", kHTTPPost, "HTTP/1.1 303 See Other\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n", "GET /new HTTP/1.1"},
        {"307 keeps the POST", kHTTPPost, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n",
         "POST /new HTTP/1.1"},
        {"301 keeps the method", kHTTPPost, "HTTP/1.1 301 Moved\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n",
         "POST /new HTTP/1.1"},
        {"302 after a HEAD stays a HEAD", kHTTPHead, "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 9\r\n\r\n",
         "HEAD /new HTTP/1.1"},
        {"a relative target", kHTTPGet, "HTTP/1.1 302 Found\r\nLocation: ../up/x?y=1#f\r\nContent-Length: 0\r\n\r\n",
         "GET /dir/up/x?y=1 HTTP/1.1"},
        {"a query only", kHTTPGet, "HTTP/1.1 302 Found\r\nLocation: ?z=2\r\nContent-Length: 0\r\n\r\n",
         "GET /dir/sub/old?z=2 HTTP/1.1"},
        {"the URI header when there is no Location", kHTTPGet, "HTTP/1.1 302 Found\r\nURI:  /by-uri \r\nContent-Length: 0\r\n\r\n",
         "GET /by-uri HTTP/1.1"},
        {"an absolute target at the same origin", kHTTPGet, "", "GET /abs HTTP/1.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hs::ScriptServer t({});
        std::string answer = row.answer;
        if (answer.empty()) answer = "HTTP/1.1 302 Found\r\nLocation: " + t.URL("/abs") + "\r\nContent-Length: 0\r\n\r\n";
        t.Script({hs::Keep(answer), hs::Keep(OK("done"))});
        CHTTPClient c;
        ZPHandle body = ZPNewHandle(2);
        std::string url = t.URL("/dir/sub/old");
        int32_t id = row.method == kHTTPPost ? c.AddPostRequest(url.c_str(), "text/plain", &body)
                     : row.method == kHTTPHead ? c.AddHeadRequest(url.c_str())
                                               : c.AddGetRequest(url.c_str());
        if (body) ZPDisposeHandle(body);
        ASSERT_EQ(Run(c), 0);
        HTTPClientRequest* q = c.FindRequest(id);
        EXPECT_EQ(q->result, 0);
        EXPECT_EQ(q->response.status, 200);
        ASSERT_NE(q->response.previous, nullptr);
        EXPECT_EQ(q->response.previous->method, row.method);
        EXPECT_STREQ(q->response.previous->url, "/dir/sub/old");
        std::string repeated = t.Request(1);
        EXPECT_EQ(repeated.substr(0, repeated.find("\r\n")), row.requestLine);
        if (std::string(row.requestLine).rfind("GET", 0) == 0) EXPECT_EQ(repeated.find("Content-"), std::string::npos) << repeated;
        EXPECT_EQ(t.Accepts(), 1);
    }
}

TEST_F(HTTPClientTest, RedirectsAreBoundedAndOnlyWebTargetsAreFollowed) {
    const struct Row {
        const char* name;
        int loops;  // 302s answered before a 200
        const char* location;
        int32_t maxRedirects;
        ZPErr result;
        int history;
    } rows[] = {
        {"ten redirects are followed", 10, "/again", kHTTPClnMaxRedirects, 0, 10},
        {"the eleventh ends the request", 11, "/again", kHTTPClnMaxRedirects, kHTTPClnRedirect, 10},
        {"a loop to the same URL", 30, "/loop", kHTTPClnMaxRedirects, kHTTPClnRedirect, 10},
        {"no redirects allowed", 1, "/x", 0, kHTTPClnRedirect, 0},
        {"to file:", 1, "file:///etc/passwd", kHTTPClnMaxRedirects, kHTTPClnRedirect, 0},
        {"to javascript:", 1, "javascript:alert(1)", kHTTPClnMaxRedirects, kHTTPClnRedirect, 0},
        {"to ftp:", 1, "ftp://127.0.0.1/x", kHTTPClnMaxRedirects, kHTTPClnRedirect, 0},
        {"without a target", 1, "", kHTTPClnMaxRedirects, kHTTPClnRedirect, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<hs::Answer> answers;
        std::string loc = *row.location ? std::string("Location: ") + row.location + "\r\n" : "";
        for (int i = 0; i < row.loops; i++) answers.push_back(hs::Keep("HTTP/1.1 302 Found\r\n" + loc + "Content-Length: 3\r\n\r\nabc"));
        answers.push_back(hs::Keep(OK("end")));
        hs::ScriptServer server(answers);
        CHTTPClient c;
        c.SetMaxRedirects(row.maxRedirects);
        int32_t id = c.AddGetRequest(server.URL("/start").c_str());
        ASSERT_EQ(Run(c), 0);
        HTTPClientRequest* q = c.FindRequest(id);
        EXPECT_EQ(q->result, row.result);
        EXPECT_EQ(q->response.HistoryCount(), row.history);
        EXPECT_EQ(q->response.status, row.result ? 302 : 200);
        EXPECT_EQ(int(server.Requests().size()), row.history + 1);
        EXPECT_STREQ(c.GetHost(), "127.0.0.1");
    }
}

TEST_F(HTTPClientTest, ARedirectToAnotherOriginGoesThereWithoutTheCredentialsAndCookies) {
    hs::ScriptServer other({hs::Keep(OK("elsewhere"))});
    hs::ScriptServer home({hs::Keep("HTTP/1.1 302 Found\r\nLocation: " + other.URL("/landing") + "\r\nContent-Length: 0\r\n\r\n"),
                           hs::Keep(OK("home again"))});
    CHTTPClient c;
    int32_t a = c.AddGetRequest(home.URL("/start").c_str());
    int32_t b = c.AddGetRequest("/second");
    c.AddCookie("sid", "secret", nullptr);
    HTTPClientHeader creds[] = {{"Authorization", "Basic ZGVtbzpkZW1vLXBhc3M="}};
    c.AddRequestHeaders(a, creds, 1);
    c.AddRequestHeaders(b, creds, 1);
    ASSERT_EQ(Run(c), 0);
    EXPECT_EQ(Body(c.FindRequest(a)->response), "elsewhere");
    std::string there = other.Request(0);
    EXPECT_EQ(there.rfind("GET /landing HTTP/1.1\r\n", 0), 0u) << there;
    EXPECT_NE(there.find("Host: 127.0.0.1:" + std::to_string(other.Port()) + "\r\n"), std::string::npos) << there;
    EXPECT_EQ(there.find("Authorization"), std::string::npos) << there;
    EXPECT_EQ(there.find("Cookie"), std::string::npos) << there;
    EXPECT_EQ(there.find("secret"), std::string::npos) << there;
    // The next request of the client goes to its own origin again, with them.
    EXPECT_EQ(Body(c.FindRequest(b)->response), "home again");
    std::string back = home.Request(1);
    EXPECT_NE(back.find("Authorization: Basic ZGVtbzpkZW1vLXBhc3M=\r\n"), std::string::npos) << back;
    EXPECT_NE(back.find("Cookie: sid=secret\r\n"), std::string::npos) << back;
    EXPECT_EQ(home.Accepts(), 2);
    EXPECT_EQ(other.Accepts(), 1);
}

TEST_F(HTTPClientTest, TheWebServerReadsRequestsAndTheirResponsesNewestFirstThroughTheInstalledHooks) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 1\r\n\r\nm"),
                             hs::Keep(OK("final", "Content-Type: text/plain\r\n"))});
    auto* c = new CHTTPClient;
    int32_t id = c->AddGetRequest(server.URL("/a").c_str());
    ASSERT_EQ(Run(*c), 0);
    HTTPClientRequestView q;
    HTTPClientResponseView r;
    EXPECT_FALSE(HTTPClientReadRequest(c, id, &q));  // nothing installed: no client
    EXPECT_EQ(HTTPClientRequestCount(c), 0);
    InstallHTTPClientHooks();
    EXPECT_EQ(HTTPClientRequestCount(c), 1);
    EXPECT_EQ(HTTPClientRequestID(c, 0), id);
    EXPECT_EQ(HTTPClientRequestID(c, 1), -1);
    ASSERT_TRUE(HTTPClientReadRequest(c, id, &q));
    EXPECT_EQ(q.method, kHTTPGet);
    EXPECT_EQ(q.result, 0);
    EXPECT_STREQ(q.url, "/b");
    EXPECT_EQ(q.responseCount, 2);
    EXPECT_FALSE(q.secure);
    ASSERT_TRUE(HTTPClientReadResponse(c, id, 0, &r));
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.headers->GetValue("content-type"), "text/plain");
    EXPECT_EQ(ZPGetHandleSize(r.body), 5u);
    ASSERT_TRUE(HTTPClientReadResponse(c, id, 1, &r));
    EXPECT_EQ(r.status, 301);
    EXPECT_FALSE(HTTPClientReadResponse(c, id, 2, &r));
    EXPECT_FALSE(HTTPClientReadRequest(c, id + 1, &q));
    HTTPClientDelete(c);
    SetHTTPClientHooks(HTTPClientHooks());
}

// ---- upgrades -------------------------------------------------------------------------------------

TEST_F(HTTPClientTest, RequiredTLSOnAPlainServerAsksForTheUpgradeAndEndsWith7105) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    CHTTPClient c;
    c.SetRequireSecure(true);
    int32_t id = c.AddGetRequest(server.URL().c_str());
    int32_t later = c.AddGetRequest("/later");
    EXPECT_EQ(c.GetSecureType(), 3);
    EXPECT_EQ(Run(c), kHTTPClnTLS);
    EXPECT_EQ(c.FindRequest(id)->result, kHTTPClnTLS);
    EXPECT_EQ(c.FindRequest(later)->result, -1);
    std::string first = server.Request(0);
    EXPECT_EQ(first, "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                         "\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(server.Requests().size(), 1u);  // the request itself never went in plain text
}

TEST_F(HTTPClientTest, A426AsksForTheUpgradeOnceAndASecondOneEndsTheRun) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n"),
                             hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),  // to the OPTIONS *
                             hs::Keep("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n")});
    CHTTPClient c;
    int32_t id = c.AddGetRequest(server.URL("/p").c_str());
    EXPECT_EQ(Run(c), kHTTPClnTLS);
    EXPECT_EQ(c.FindRequest(id)->result, kHTTPClnTLS);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].rfind("OPTIONS * HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[2].rfind("GET /p HTTP/1.1\r\n", 0), 0u);
}

// ---- URLs -----------------------------------------------------------------------------------------

TEST(HTTPClientURL, QueuedURLsShareOneOriginAndStoreTheirParts) {
    const struct Row {
        const char* name;
        std::vector<const char*> urls;
        std::vector<bool> accepted;
        const char* host;
        uint16_t port;
        int32_t secure;
        const char* target;  // of the last accepted URL
        const char* user;
        const char* password;
    } rows[] = {
        {"https after http", {"http://a.example/x", "https://a.example/y"}, {true, false}, "a.example", 80, 0, "/x", "", ""},
        {"http after https", {"https://a.example/x", "http://a.example/y"}, {true, false}, "a.example", 443, 1, "/x", "", ""},
        {"user, password, port and path", {"http://Bob:pa%3Ass@b.example:8080/p/q", "http://c.example:8080/"}, {true, false},
         "b.example", 8080, 0, "/p/q", "Bob", "pa:ss"},
        {"the same user again", {"http://bob:x@b.example/1", "http://BOB@b.example/2", "http://eve@b.example/3"},
         {true, true, false}, "b.example", 80, 0, "/2", "bob", "x"},
        {"a colon in the path", {"http://h.example/a:b"}, {true}, "h.example", 80, 0, "/a:b", "", ""},
        {"a host of one character", {"http://h/x"}, {false}, "", 0, -1, "", "", ""},
        {"another port", {"http://h.example:81/", "http://h.example/"}, {true, false}, "h.example", 81, 0, "/", "", ""},
        {"a path alone", {"http://h.example:81/", "/next?x"}, {true, true}, "h.example", 81, 0, "/next?x", "", ""},
        {"no scheme", {"h.example/x"}, {true}, "h.example", 80, -1, "/x", "", ""},
        {"an empty URL", {"http://h.example", ""}, {true, true}, "h.example", 80, 0, "/", "", ""},
        {"a query right after the host", {"http://h.example?q"}, {true}, "h.example", 80, 0, "/?q", "", ""},
        {"IPv6", {"http://[::1]:8080/v6"}, {true}, "::1", 8080, 0, "/v6", "", ""},
        {"control bytes", {"http://h.example/a\r\nX: y"}, {false}, "", 0, -1, "", "", ""},
        {"a port that is no number", {"http://h.example:8o/"}, {false}, "", 0, -1, "", "", ""},
        {"port 0 and past 65535", {"http://h.example:0/", "http://h.example:65536/"}, {false, false}, "", 0, -1, "", "", ""},
        {"a negative port", {"http://h.example:-80/"}, {false}, "", 0, -1, "", "", ""},
        {"a host with a blank", {"http://h example/"}, {false}, "", 0, -1, "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CHTTPClient c;
        int32_t last = -1;
        for (size_t i = 0; i < row.urls.size(); i++) {
            int32_t id = c.AddGetRequest(row.urls[i]);
            EXPECT_EQ(id >= 0, bool(row.accepted[i])) << row.urls[i];
            if (id >= 0) last = id;
        }
        EXPECT_STREQ(c.GetHost(), row.host);
        EXPECT_EQ(c.GetPort(), row.port);
        EXPECT_EQ(c.GetSecureType(), row.secure);
        EXPECT_STREQ(c.GetUserName(), row.user);
        EXPECT_STREQ(c.GetPassword(), row.password);
        if (last >= 0) EXPECT_STREQ(c.FindRequest(last)->GetURL(), row.target);
    }
}

TEST(HTTPClientURL, AURLOf126CharactersStaysInlineAndOneOf127DoesNot) {
    CHTTPClient c;
    std::string p126 = "/" + std::string(125, 'a'), p127 = "/" + std::string(126, 'a');
    HTTPClientRequest* a = c.FindRequest(c.AddGetRequest(("http://h.example" + p126).c_str()));
    HTTPClientRequest* b = c.FindRequest(c.AddGetRequest(p127.c_str()));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->URLInline());
    EXPECT_FALSE(b->URLInline());
    EXPECT_EQ(b->GetURL(), p127);
}

TEST(HTTPClientURL, QueuingTakesOverWhatItIsGivenOnlyWhenItSucceeds) {
    CHTTPClient c;
    auto* props = new CDAVPropList;
    EXPECT_GE(c.AddPropfindRequest("http://h.example/d/", 1, &props), 0);
    EXPECT_EQ(props, nullptr);
    ZPHandle body = ZPNewHandle(4);
    EXPECT_EQ(c.AddPostRequest("https://h.example/", "text/plain", &body), -1);  // another scheme
    EXPECT_NE(body, 0u);
    ZPDisposeHandle(body);
    CDAVPropPatchOpList* none = nullptr;
    EXPECT_EQ(c.AddProppatchRequest("/", &none), -1);
    EXPECT_EQ(c.AddMoveRequest("/", "", 1), -1);
    int32_t move = c.AddMoveRequest("/a", "http://h.example/b", 1);
    ASSERT_GE(move, 0);
    EXPECT_EQ(c.GetRequestCount(), 2);
    EXPECT_EQ(c.GetRequestID(0), 0);
    EXPECT_EQ(c.GetRequestID(1), move);
    EXPECT_EQ(c.GetRequestID(2), -1);
    ASSERT_NE(GetHTTPClientRequest(&c, move), nullptr);
    EXPECT_EQ(GetHTTPClientRequest(&c, move)->method, kHTTPMove);
    EXPECT_STREQ(GetHTTPClientRequest(&c, move)->data.destination, "http://h.example/b");
}

TEST(HTTPClientCookies, FindCountAndRemoveByNameAndScope) {
    CHTTPClient c;
    EXPECT_FALSE(c.AddCookie("", "x", nullptr));
    ASSERT_TRUE(c.AddCookie("a", "1", nullptr));
    ASSERT_TRUE(c.AddCookie("a", "2", "/docs"));
    ASSERT_TRUE(c.AddCookie("B", std::string(100, 'v').c_str(), "/docs/deep", "extra"));
    EXPECT_EQ(c.CountCookies(nullptr), 3);
    EXPECT_EQ(c.CountCookies("/docs/deep/x"), 3);
    EXPECT_EQ(c.CountCookies("/other"), 1);
    EXPECT_STREQ(c.GetCookie(1, "/Docs/page")->GetValue(), "2");
    EXPECT_EQ(c.GetCookie(2, "/docs/page"), nullptr);
    EXPECT_STREQ(c.GetCookieValue("a", "/docs/x"), "1");
    EXPECT_STREQ(c.GetCookieValue("b", nullptr), "");  // names are exact
    EXPECT_STREQ(c.FindCookie("B", nullptr)->GetExtra(), "extra");
    EXPECT_TRUE(c.RemoveCookiesNamed("a", "/docs/y"));
    EXPECT_EQ(c.CountCookies(nullptr), 1);
    EXPECT_FALSE(c.RemoveCookie(1));
    EXPECT_TRUE(c.RemoveCookie(0));
    EXPECT_EQ(c.CountCookies(nullptr), 0);
}

}  // namespace
