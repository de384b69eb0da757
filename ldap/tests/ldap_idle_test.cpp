// Quiet directory sessions sleep: a connection that has sent nothing yet, and one bound on the
// core-server stand-in with no request, wake only for their client, the core server or a time limit
// that is due, never on a short timer. Counted by the scheduler's runs of the session's task.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "inet_core_fixture.h"
#include "ldap/ldap_handler.h"
#include "session_probe.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

constexpr uint32_t kTag = InetTag('L', 'D', 'A', 'P');
// A simple bind of cn=demo with demo's password, message 1.
std::string DemoBind() {
    const std::string name = "cn=demo", password = "demo-pass";
    std::string bind = std::string("\x02\x01\x03", 3) + '\x04' + char(name.size()) + name + '\x80' +
                       char(password.size()) + password;
    std::string op = '\x60' + std::string(1, char(bind.size())) + bind;
    std::string body = std::string("\x02\x01\x01", 3) + op;
    return '\x30' + std::string(1, char(body.size())) + body;
}

using probe::Asleep;
using probe::ReadFor;

class LDAPIdleTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        probe::Inner() = NewLDAPSession;
        probe::Handler() = 0;
    }
    void TearDown() override {
        probe::Inner() = nullptr;
        CoreFixture::TearDown();
    }
    void WithLDAP(const std::function<int(uint16_t)>& body) { probe::ServeOnLoopback(kTag, body); }
};

TEST_F(LDAPIdleTest, AConnectionThatSentNothingSleepsUntilItsLimit) {
    uint32_t wakes = 999;
    WithLDAP([&](uint16_t port) {
        int s = tk::ConnectTo("127.0.0.1", port);
        if (s < 0) return s;
        if (!tk::WaitFor([] { return probe::Handler() != 0; }) || !Asleep(probe::Handler())) return s;
        wakes = probe::IdleWakes(probe::Handler());
        // Still served: a bind now is answered.
        std::string got;
        tk::SendAll(s, DemoBind());
        EXPECT_TRUE(ReadFor(s, got, std::string("\x61\x07\x0a\x01\x00", 5))) << got.size();
        return s;
    });
    EXPECT_LE(wakes, probe::kMostWakes);
}

TEST_F(LDAPIdleTest, ABoundSessionWithoutRequestsSleeps) {
    uint32_t wakes = 999;
    WithLDAP([&](uint16_t port) {
        int s = tk::ConnectTo("127.0.0.1", port);
        if (s < 0) return s;
        std::string got;
        tk::SendAll(s, DemoBind());
        // bindResponse, resultCode success
        if (!ReadFor(s, got, std::string("\x61\x07\x0a\x01\x00", 5))) {
            ADD_FAILURE() << "no successful bind answer (" << got.size() << " bytes)";
            return s;
        }
        if (!Asleep(probe::Handler())) return s;
        wakes = probe::IdleWakes(probe::Handler());
        // Still served: a delete request (message 2, refused by this server) gets its answer.
        tk::SendAll(s, std::string("\x30\x0a\x02\x01\x02\x4a\x05" "cn=xx", 12));
        got.clear();
        EXPECT_TRUE(ReadFor(s, got, std::string("\x02\x01\x02\x6b", 4))) << got.size();
        return s;
    });
    EXPECT_LE(wakes, probe::kMostWakes);
}

}  // namespace
