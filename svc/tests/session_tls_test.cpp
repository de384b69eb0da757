// The sessions' STARTTLS step over a loopback connection: a client on a thread of its own, the
// session's command stream in a task of the kernel. What a client sends in clear behind its
// STARTTLS never reaches the protected session, the replies queued before the answer leave
// before it, and a handshake that fails is answered or ends the session as the client can hear.
#include "svc/session_tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "tls_testkit.h"

namespace {

constexpr ErrorReply kReplies[] = {
    {kTCPErrTLSContext, 454, "454 TLS not available due to temporary reason"},
    {kSessionTLSHandshakeFailed, 454, "454 TLS negotiation failed"},
    {kAnyError, 454, "454 TLS failed"},
};

class SessionTLSTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        tls::PKI& pki = tls::Shared();
        ClearCfgCertItems();
        SetCfgCertItem("ca.root.pem", pki.caPem.data(), pki.caPem.size());
        const std::string server = pki.ServerItem("Password: ", "ca.root.pem");
        SetCfgCertItem("server.pem", server.data(), server.size());
        InitCAStore();
    }
    void TearDown() override {
        ClearCfgCertItems();
        InitCAStore();
        TCPConnEnd();
    }

    // The step's log lines.
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;
    bool Logged(int level, const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& l : lines)
            if (l.first == level && l.second == text) return true;
        return false;
    }
    SessionTLSStep Step(const char* certificate, bool handshake) {
        SessionTLSStep step;
        step.certificate = certificate;
        step.answer = "220 go\r\n";
        step.replies = kReplies;
        step.handshake = handshake;
        step.log = [this](int level, const char* line) {
            std::lock_guard<std::mutex> g(lock);
            lines.emplace_back(level, line);
        };
        return step;
    }

    // Accepts one connection of a client running on a thread and gives the session's part its
    // connection and command stream in a task of the kernel.
    void Serve(const std::function<void(int socket)>& client,
               const std::function<void(CTCPConn*, CCmdStrm*)>& session) {
        std::thread peer;
        tk::RunInKernel([&] {
            CTCPConn listener;
            ASSERT_EQ(listener.CreateListener(0, 0, "127.0.0.1"), 0);
            const uint16_t port = listener.ListeningPort();
            peer = std::thread([&client, port] {
                const int s = tk::ConnectTo("127.0.0.1", port);
                if (s < 0) return;
                client(s);
                close(s);
            });
            CTCPConn* conn = nullptr;
            ASSERT_TRUE(tk::WaitFor([&] { return (conn = listener.Listen()) != nullptr; }, 30000));
            {
                CCmdStrm stream;
                ASSERT_EQ(stream.Init(conn, 60), 0);
                session(conn, &stream);
                stream.Close();
                tk::WaitFor([&] { return stream.Event(0) == kStrmEventClosed; }, 30000);
                stream.Term();
            }
            delete conn;
            peer.join();
        });
    }
};

// One line from the stream, without its CR LF ("" when none came in time).
std::string Line(CCmdStrm* stream) {
    char buf[256];
    size_t n = 0;
    int partial = 0;
    const bool got = tk::WaitFor(
        [&] {
            n = sizeof buf;
            return stream->RcvLine(buf, &n, -1, &partial) == 0;
        },
        30000);
    return got ? std::string(buf, n) : std::string();
}

bool Flushed(CCmdStrm* stream) {
    return tk::WaitFor([&] { return stream->Event(1), stream->SendBytesHeld() == 0; }, 30000);
}

// Everything the peer sends until it closes.
std::string ReadToClose(int s) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return got + "<no close>";
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, size_t(n));
    }
}

// A command the client pipelines behind STARTTLS in the same packet (the command injection of
// CVE-2011-0411) is dropped: the session reads only what came through TLS. The reply queued
// before the step leaves first, the answer next, nothing else in clear. Both ways of running the
// handshake (within the step, or on the next read).
TEST_F(SessionTLSTest, InputSentInClearBeforeTheHandshakeIsDroppedAndTheAnswerPrecedesIt) {
    static constexpr char kInjected[] = "MAIL FROM:<evil@example.org>\r\n";
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "handshake within the step" : "handshake on the next read");
        lines.clear();
        std::string clear, protectedReply;
        bool handshook = false;
        SessionTLSOutcome out;
        std::string firstProtectedLine;
        Serve(
            [&](int s) {
                tk::SendAll(s, std::string("STARTTLS\r\n") + kInjected);
                clear = tk::ReadUntil(s, "220 go\r\n", 30000);
                tls::Client tc(s);
                handshook = tc.Handshake(30000);
                if (handshook && tc.Write("NOOP\r\n")) protectedReply = tc.ReadUntil("250 ok\r\n", 30000);
            },
            [&](CTCPConn* conn, CCmdStrm* stream) {
                ASSERT_EQ(Line(stream), "STARTTLS");
                ASSERT_EQ(stream->SndLine("250 %s", "queued before the step"), 0);
                out = SessionStartTLS(conn, stream, Step("server.pem", handshake));
                if (out.result != SessionTLSResult::kStarted) return;
                if (handshake) EXPECT_TRUE(conn->IsTLSEstablished());
                firstProtectedLine = Line(stream);
                stream->SndLine("250 ok");
                Flushed(stream);
            });
        EXPECT_EQ(out.result, SessionTLSResult::kStarted);
        EXPECT_EQ(out.code, 0);
        EXPECT_EQ(out.discarded, sizeof kInjected - 1);
        EXPECT_TRUE(Logged(2, "Discarded 30 bytes sent before the TLS handshake"));
        EXPECT_TRUE(Logged(5, "Starting TLS negotiation"));
        EXPECT_EQ(clear, "250 queued before the step\r\n220 go\r\n");
        EXPECT_TRUE(handshook);
        EXPECT_EQ(firstProtectedLine, "NOOP");
        EXPECT_EQ(protectedReply, "250 ok\r\n");
    }
}

// The failures, each answered from the protocol's replies (or not at all where the client can no
// longer read clear text), with the step's log line.
TEST_F(SessionTLSTest, FailuresAreAnsweredFromTheRepliesOrEndTheSession) {
    struct Case {
        const char* what;
        const char* certificate;
        std::string afterAnswer;  // what the client sends once it has the answer
        SessionTLSResult result;
        ZPErr code;
        const char* logLine;
        bool clientHandshook;
        std::string clientHears;  // everything in clear after STARTTLS, up to the close
    } cases[] = {
        {"no context for the certificate", "missing.pem", "", SessionTLSResult::kNoContext, kTCPErrTLSContext,
         "Unable to initialize SSL context", false, "454 TLS not available due to temporary reason\r\n"},
        {"a client that answers in clear", "server.pem", "EHLO again\r\n", SessionTLSResult::kHandshakeFailed,
         kSessionTLSHandshakeFailed, "SSL PreAccept failed", false, "220 go\r\n454 TLS negotiation failed\r\n"},
        // A handshake record whose body is no ClientHello: the handshake fails, and as the client
        // began one, no clear text follows (its alert aside) and the session ends.
        {"a broken handshake", "server.pem", std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9),
         SessionTLSResult::kHandshakeFailed, kSessionTLSHandshakeFailed, "SSL PreAccept failed", true, "220 go\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        std::string heard;
        SessionTLSOutcome out;
        bool endsSession = false;
        std::string nextLine;
        Serve(
            [&](int s) {
                tk::SendAll(s, "STARTTLS\r\n");
                if (!c.afterAnswer.empty()) {
                    heard = tk::ReadUntil(s, "220 go\r\n", 30000);
                    tk::SendAll(s, c.afterAnswer);
                }
                if (!c.clientHandshook) {
                    // The session goes on in clear.
                    heard += tk::ReadUntil(s, "454 ", 30000);
                    while (heard.find("\r\n", heard.find("454 ")) == std::string::npos) {
                        const std::string more = tk::ReadUntil(s, "\r\n", 30000);
                        if (more.empty()) break;
                        heard += more;
                    }
                    tk::SendAll(s, "QUIT\r\n");
                }
                const std::string rest = ReadToClose(s);
                // The alert of a failed handshake is a TLS record (type 21), no text.
                if (!(c.clientHandshook && !rest.empty() && rest[0] == '\x15')) heard += rest;
            },
            [&](CTCPConn* conn, CCmdStrm* stream) {
                ASSERT_EQ(Line(stream), "STARTTLS");
                out = SessionStartTLS(conn, stream, Step(c.certificate, true));
                endsSession = stream->Status(nullptr) == 2;
                EXPECT_FALSE(conn->Secure());
                if (!endsSession) nextLine = Line(stream);
            });
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.clientHandshook, c.clientHandshook);
        EXPECT_TRUE(Logged(0, c.logLine));
        EXPECT_EQ(heard, c.clientHears);
        EXPECT_EQ(endsSession, c.clientHandshook);
        EXPECT_EQ(nextLine, c.clientHandshook ? "" : "QUIT");
    }
}

// The replies to the failures go through the session's own reply function where it gives one.
TEST_F(SessionTLSTest, ARepliesRowGoesThroughTheSessionsReplyFunction) {
    std::vector<int> numbers;
    std::string heard;
    SessionTLSOutcome out;
    Serve(
        [&](int s) {
            tk::SendAll(s, "STARTTLS\r\n");
            heard = tk::ReadUntil(s, "\r\n", 30000);
        },
        [&](CTCPConn* conn, CCmdStrm* stream) {
            ASSERT_EQ(Line(stream), "STARTTLS");
            SessionTLSStep step = Step("missing.pem", false);
            step.reply = [&](const ErrorReply& row) {
                numbers.push_back(row.reply);
                stream->SndLine("%d own words", row.reply);
            };
            out = SessionStartTLS(conn, stream, step);
            Flushed(stream);
        });
    EXPECT_EQ(out.result, SessionTLSResult::kNoContext);
    EXPECT_EQ(numbers, std::vector<int>{454});
    EXPECT_EQ(heard, "454 own words\r\n");
}

}  // namespace
