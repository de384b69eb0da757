// A client that connects and then sends nothing, or only part of a line, leaves its session asleep
// until it writes or a time limit is due, not waking on a short timer. Counted by the scheduler's
// runs of the session's task.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ftp/ftp_session.h"
#include "session_probe.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

constexpr uint32_t kTag = InetTag('F', 'T', 'P', 'S');
using probe::Asleep;
using probe::ReadFor;

TEST(FTPIdle, AClientQuietBeforeLoginLeavesItsSessionAsleep) {
    struct Case {
        const char* what;
        std::string sent;      // after the greeting
        std::string finish;    // sent after the count
        std::string answer;    // the reply that shows the session still serves
    } cases[] = {
        {"nothing sent", "", "SYST\r\n", "215 "},
        {"part of a line", "SY", "ST\r\n", "215 "},
    };
    probe::Inner() = NewFTPSession;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe::Handler() = 0;
        uint32_t wakes = 999;
        probe::ServeOnLoopback(kTag, [&](uint16_t port) {
            int s = tk::ConnectTo("127.0.0.1", port);
            if (s < 0) return s;
            std::string got;
            if (ReadFor(s, got, "220 ") && (c.sent.empty() || tk::SendAll(s, c.sent)) && Asleep(probe::Handler())) {
                wakes = probe::IdleWakes(probe::Handler());
                got.clear();
                tk::SendAll(s, c.finish);
                EXPECT_TRUE(ReadFor(s, got, c.answer)) << got;
            } else {
                ADD_FAILURE() << "no greeting or the session never slept: " << got;
            }
            return s;
        });
        EXPECT_LE(wakes, probe::kMostWakes);
    }
    probe::Inner() = nullptr;
}

}  // namespace
