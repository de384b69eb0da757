// The services' listeners on loopback: the fields a listener is opened from, the status its
// record gets, a listener kept across applications, and one that another service holds.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "echo_service.h"
#include "svc/service.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"

namespace {

constexpr int16_t kForm = 90;
constexpr uint32_t kPlainTag = InetTag('T', 's', 't', 'P');
constexpr uint32_t kSecureTag = InetTag('T', 's', 't', 'S');
constexpr uint32_t kOtherTag = InetTag('O', 't', 'h', 'r');

// A configuration of numbers and texts by field, and the certificates it holds.
class FakeConfig : public ServiceConfig {
  public:
    bool Number(int16_t form, int16_t field, int32_t* out) override {
        auto it = numbers.find({form, field});
        if (it == numbers.end()) return false;
        *out = it->second;
        return true;
    }
    bool Text(int16_t form, int16_t field, char* out, size_t size) override {
        auto it = texts.find({form, field});
        if (it == texts.end() || size == 0) return false;
        snprintf(out, size, "%s", it->second.c_str());
        return true;
    }
    bool HasCertificate(const char* name) override { return certificates.count(name) != 0; }

    std::map<std::pair<int16_t, int16_t>, int32_t> numbers;
    std::map<std::pair<int16_t, int16_t>, std::string> texts;
    std::map<std::string, int> certificates;
};

ServiceListener TestListener() {
    return ServiceListener{.name = "Test", .record = kRecPOP3, .form = kForm, .plainTag = kPlainTag,
                           .secureTag = kSecureTag, .plainPort = 0, .securePort = 0, .mode = 0, .tlsOff = 1,
                           .switchForm = kForm, .switchField = 10,
                           .fields = {.mode = 1, .plainAddress = 2, .plainPort = 3, .secureAddress = 4, .securePort = 5,
                                      .certificate = 6, .tlsOff = {7, 8, 9, 0, 0}}};
}

class ServiceListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TCPConnInit(nullptr);
        SetServiceConfig(&config);
        *ServiceStatus(kRecPOP3) = 0;
    }
    void TearDown() override {
        SetServiceConfig(nullptr);
        *ServiceStatus(kRecPOP3) = 0;
        TCPConnEnd();
    }
    FakeConfig config;
};

// Stops the dispatcher from a task, yielding until it has fully stopped.
void Stop() { ASSERT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 20000)); }

bool Greets(uint32_t tag) {
    uint16_t port = InetSvcListenerPort(tag, "127.0.0.1");
    if (!port) return false;
    int s = tk::ConnectTo("127.0.0.1", port);
    if (s < 0) return false;
    // Read without blocking, yielding, so that the dispatcher's tasks run meanwhile.
    std::string got;
    const bool greeted = tk::WaitFor([&] {
        char buf[256];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, size_t(n));
        return got.find("+OK echo ready\r\n") != std::string::npos;
    });
    close(s);
    return greeted;
}

TEST_F(ServiceListenerTest, StatusFollowsWhatOpened) {
    struct Case {
        const char* what;
        int32_t mode;
        const char* addresses;
        const char* certificate;  // null: the configuration names none
        uint16_t status;
        bool plainListens;
    };
    const Case cases[] = {
        {"plain on one address", 0, "127.0.0.1", nullptr, kStatusOK, true},
        {"plain, one address of two refused", 0, "127.0.0.1;no-such-address", nullptr, kStatusBusy, true},
        {"plain, the only address refused", 0, "no-such-address", nullptr, kStatusError, false},
        {"TLS only without a certificate", 1, "127.0.0.1", nullptr, kStatusError, false},
        {"TLS only, a certificate the configuration lacks", 1, "127.0.0.1", "gone", kStatusError, false},
        {"both sides, the certificate missing: the plain side opens", 2, "127.0.0.1", nullptr, kStatusError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config.numbers = {{{kForm, 1}, c.mode}, {{kForm, 3}, 0}};
        config.texts = {{{kForm, 2}, c.addresses}, {{kForm, 4}, "127.0.0.1"}};
        if (c.certificate) config.texts[{kForm, 6}] = c.certificate;
        tk::RunInKernel([&] {
            ASSERT_EQ(InitInetSvc(2, 0), 0);
            SetupServiceListener(TestListener(), echo::Factory, 2);
            EXPECT_EQ(*ServiceStatus(kRecPOP3), c.status);
            EXPECT_EQ(Greets(kPlainTag), c.plainListens);
            EXPECT_EQ(InetSvcListenerPort(kSecureTag, "127.0.0.1"), 0);
            Stop();
        });
    }
}

TEST_F(ServiceListenerTest, DefaultsServeWhereTheFormIsSilent) {
    // Only the address is configured: the listener's own mode (plain) on its own port, which
    // here is any free one; the TLS side stays shut.
    config.texts = {{{kForm, 2}, "127.0.0.1"}};
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        ServiceListener l = TestListener();
        l.fields = {};
        l.fields.plainAddress = 2;
        SetupServiceListener(l, echo::Factory, 2);
        EXPECT_EQ(*ServiceStatus(kRecPOP3), kStatusOK);
        EXPECT_TRUE(Greets(kPlainTag));
        EXPECT_EQ(InetSvcListenerPort(kSecureTag, "127.0.0.1"), 0);
        Stop();
    });
}

// The gateway's own settings may give it a port base: the listener then takes its place after the
// base (POP3's plain side, field 1400, is the third) instead of the configured port.
TEST_F(ServiceListenerTest, APortBaseOfTheGatewaysOwnMovesTheListener) {
    struct Case {
        const char* what;
        int32_t base;  // -1: the free port's place
        bool moved;
    };
    const Case cases[] = {
        {"no base", 0, false},
        {"a base", -1, true},
        {"a base too high for its last place", 65522, false},
        {"a negative base", -5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t configured = tk::FreePort(), moved = tk::FreePort();
        ASSERT_NE(configured, 0);
        ASSERT_GT(moved, 2);
        ASSERT_NE(moved, configured);
        SetServicePortBase(c.base == -1 ? int32_t(moved) - 2 : c.base);
        config.numbers = {{{kForm, 1400}, configured}};
        config.texts = {{{kForm, 2}, "127.0.0.1"}};
        ServiceListener l = TestListener();
        l.fields.mode = 0;
        l.fields.plainPort = 1400;
        tk::RunInKernel([&] {
            ASSERT_EQ(InitInetSvc(2, 0), 0);
            SetupServiceListener(l, echo::Factory, 2);
            EXPECT_EQ(*ServiceStatus(kRecPOP3), kStatusOK);
            EXPECT_EQ(InetSvcListenerPort(kPlainTag, "127.0.0.1"), c.moved ? moved : configured);
            EXPECT_TRUE(Greets(kPlainTag));
            Stop();
        });
        SetServicePortBase(0);
    }
}

TEST_F(ServiceListenerTest, AnOpenListenerIsKeptAcrossApplications) {
    config.texts = {{{kForm, 2}, "127.0.0.1"}};
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        SetupServiceListener(TestListener(), echo::Factory, 2);
        const uint16_t first = InetSvcListenerPort(kPlainTag, "127.0.0.1");
        ASSERT_NE(first, 0);
        // The next application marks every listener stale; the one set up again is kept on its
        // port and survives the sweep, serving all along.
        MarkAllListenersStale();
        SetupServiceListener(TestListener(), echo::Factory, 2);
        RemoveStaleListeners();
        EXPECT_EQ(InetSvcListenerPort(kPlainTag, "127.0.0.1"), first);
        EXPECT_EQ(*ServiceStatus(kRecPOP3), kStatusOK);
        EXPECT_TRUE(Greets(kPlainTag));
        Stop();
    });
}

TEST_F(ServiceListenerTest, AnotherServicesListenerIsNotTakenForOurs) {
    tk::RunInKernel([&] {
        ASSERT_EQ(InitInetSvc(2, 0), 0);
        // A listener is known by the port it was asked for: a real one here, as the services' are.
        const uint16_t port = tk::FreePort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(AddListener(echo::Factory, "127.0.0.1", port, kOtherTag, 2), 0);
        ServiceListenerOpening o{.factory = echo::Factory, .bindAddress = "127.0.0.1", .port = port, .tag = kPlainTag,
                                 .sessions = 2, .certificate = nullptr, .tlsOff = 0};
        EXPECT_EQ(OpenServiceListener(o), kInetErrOtherService);
        EXPECT_EQ(InetSvcListenerPort(kPlainTag, "127.0.0.1"), 0);
        // The other service's listener still serves.
        EXPECT_TRUE(Greets(kOtherTag));
        Stop();
    });
}

TEST_F(ServiceListenerTest, AListenersOwnSwitch) {
    const ServiceListener l = TestListener();
    EXPECT_FALSE(ServiceListenerSwitchedOn(l)) << "a switch the form does not hold is off";
    config.numbers[{kForm, 10}] = 0;
    EXPECT_FALSE(ServiceListenerSwitchedOn(l));
    config.numbers[{kForm, 10}] = 1;
    EXPECT_TRUE(ServiceListenerSwitchedOn(l));
    // Only the low 16 bits count, as for every switch of the forms.
    config.numbers[{kForm, 10}] = 0x10000;
    EXPECT_FALSE(ServiceListenerSwitchedOn(l));
    ServiceListener always = l;
    always.switchField = 0;
    EXPECT_TRUE(ServiceListenerSwitchedOn(always)) << "without a switch of its own it follows the service";
}

}  // namespace
