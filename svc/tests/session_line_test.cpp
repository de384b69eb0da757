// The sessions' command-line reader on a loopback connection: whole lines in the strict mode, a
// line past the limit with its first bytes kept, and the peer's close.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <regex>
#include <string>
#include <vector>

#include "svc/session_line.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

constexpr uint32_t kTag = InetTag('L', 'i', 'n', 'e');

const char* Name(SessionLine r) {
    switch (r) {
        case SessionLine::kLine: return "line";
        case SessionLine::kNothing: return "nothing";
        case SessionLine::kTooLong: return "too-long";
        case SessionLine::kTimeout: return "timeout";
        case SessionLine::kClosed: return "closed";
    }
    return "?";
}

// What the session read: each result with its text, until the stream timed out or closed.
std::vector<std::string>* gResults = nullptr;
SessionLineRead gHow;
uint32_t gTimeoutSecs = 30;

class ReaderSession : public CInetSvc {
  public:
    void Run(ZPTaskID) override {
        CCmdStrm s;
        if (s.Init(connection, gTimeoutSecs, 0, 64, 1023) != 0) return;
        s.SetRefuseLongLines(true);
        s.SndLine("+OK ready");
        for (;;) {
            // As the sessions do: the stream's own timeout is its event; a line is read otherwise.
            const int e = s.Event(0);
            if (e == 3) {
                gResults->push_back("timeout:");
                break;
            }
            std::string line;
            const SessionLine r = SessionReadLine(&s, &line, gHow);
            if (r == SessionLine::kNothing) {
                if (e == 0) connection->WaitForEvent(50);
                continue;
            }
            gResults->push_back(std::string(Name(r)) + ":" + line);
            if (r == SessionLine::kTimeout || r == SessionLine::kClosed) break;
        }
        s.Term();
    }
};

CInetSvc* Factory() { return new (std::nothrow) ReaderSession; }

class SessionLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        gResults = &results;
        gHow = SessionLineRead{};
        gTimeoutSecs = 30;
    }
    void TearDown() override {
        gResults = nullptr;
        TCPConnEnd();
    }
    // Runs the session against a client that sends the bytes and then closes (or, with hold,
    // keeps the connection open until the session has ended); the session's results.
    void Exchange(const std::string& bytes, bool hold = false) {
        tk::RunInKernel([&] {
            ASSERT_EQ(InitInetSvc(2, 0), 0);
            ASSERT_EQ(AddListener(Factory, "127.0.0.1", 0, kTag, 2), 0);
            int c = tk::ConnectTo("127.0.0.1", InetSvcListenerPort(kTag, "127.0.0.1"));
            ASSERT_GE(c, 0);
            tk::SendAll(c, bytes);
            if (!hold) shutdown(c, SHUT_WR);
            const size_t want = hold ? 1 : 0;
            EXPECT_TRUE(tk::WaitFor(
                [&] {
                    return !results.empty() && (results.back().rfind("timeout:", 0) == 0 ||
                                                results.back().rfind("closed:", 0) == 0) &&
                           results.size() >= want;
                },
                20000));
            close(c);
            ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000));
        });
    }
    std::vector<std::string> results;
};

TEST_F(SessionLineTest, LinesTooLongLinesAndTheClose) {
    struct Case {
        const char* what;
        bool trimEnd;
        std::string sent;
        std::vector<std::string> want;  // a pattern for each result
    };
    const std::string longLine = "TAG1 " + std::string(200, 'x') + "\r\n";
    const Case cases[] = {
        {"line ends taken off", true, "one\r\ntwo\r\n\r\n", {"line:one", "line:two", "line:", "closed:"}},
        {"a lone LF ends no line in the strict mode", true, "one\ntwo\r\n", {"line:one\ntwo", "closed:"}},
        // The refused line's first bytes, which the stream keeps, name it; none of its text is a line.
        {"a line past the limit, then one within it", true, longLine + "next\r\n",
         {"too-long:TAG1 x{10,64}", "line:next", "closed:"}},
        // What the peer sent before it closed is still delivered.
        {"the unended last line before the close", true, "partial", {"line:partial", "closed:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        gHow = SessionLineRead{.capacity = 1024, .mode = -1, .trimEnd = c.trimEnd};
        Exchange(c.sent);
        ASSERT_EQ(results.size(), c.want.size()) << testing::PrintToString(results);
        for (size_t i = 0; i < results.size(); i++)
            EXPECT_TRUE(std::regex_match(results[i], std::regex(c.want[i]))) << results[i] << " ~ " << c.want[i];
    }
}

}  // namespace
