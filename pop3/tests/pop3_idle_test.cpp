// Quiet POP3 sessions sleep: one greeted and silent before login, and one logged in on the
// core-server stand-in with no command, wake only for their client, the core server or a time
// limit that is due, never on a short timer. Counted by the scheduler's runs of the session's task.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "inet_core_fixture.h"
#include "pop3/pop3_session.h"
#include "session_probe.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

constexpr uint32_t kTag = InetTag('P', 'O', 'P', '3');
using probe::Asleep;
using probe::ReadFor;

class POP3IdleTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        POP3ModuleInit(NewPOP3Encoder);
        probe::Inner() = NewPOP3Session;
        probe::Handler() = 0;
    }
    void TearDown() override {
        probe::Inner() = nullptr;
        POP3ModuleInit(nullptr);
        CoreFixture::TearDown();
    }
    void WithPOP3(const std::function<int(uint16_t)>& body) { probe::ServeOnLoopback(kTag, body); }
};

TEST_F(POP3IdleTest, AGreetedClientThatSendsNothingLeavesItsSessionAsleep) {
    uint32_t wakes = 999;
    WithPOP3([&](uint16_t port) {
        int s = tk::ConnectTo("127.0.0.1", port);
        if (s < 0) return s;
        std::string got;
        if (!ReadFor(s, got, "+OK POP3 server at ")) {
            ADD_FAILURE() << "no greeting: " << got;
            return s;
        }
        if (!Asleep(probe::Handler())) return s;
        wakes = probe::IdleWakes(probe::Handler());
        // Still served at once.
        got.clear();
        tk::SendAll(s, "CAPA\r\n");
        EXPECT_TRUE(ReadFor(s, got, "\r\n.\r\n")) << got;
        return s;
    });
    EXPECT_LE(wakes, probe::kMostWakes);
}

TEST_F(POP3IdleTest, ALoggedInClientThatSendsNothingLeavesItsSessionAsleep) {
    uint32_t wakes = 999;
    WithPOP3([&](uint16_t port) {
        int s = tk::ConnectTo("127.0.0.1", port);
        if (s < 0) return s;
        std::string got;
        tk::SendAll(s, "USER demo\r\nPASS demo-pass\r\n");
        if (!ReadFor(s, got, "+OK demo's mailbox has ")) {
            ADD_FAILURE() << "no login: " << got;
            return s;
        }
        if (!Asleep(probe::Handler())) return s;
        wakes = probe::IdleWakes(probe::Handler());
        got.clear();
        tk::SendAll(s, "NOOP\r\n");
        EXPECT_TRUE(ReadFor(s, got, "+OK")) << got;
        tk::SendAll(s, "QUIT\r\n");
        EXPECT_TRUE(ReadFor(s, got, "closing")) << got;
        return s;
    });
    EXPECT_LE(wakes, probe::kMostWakes);
}

}  // namespace
