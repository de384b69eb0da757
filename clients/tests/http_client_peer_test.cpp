// The connection check of the outbound HTTP client: which addresses are public (a table of every
// range that is not, as IPv4 and inside IPv6), a checked run that connects to the address it
// checked, a redirect whose new host the check refuses (its server never sees a connection), and
// the policy of the web server's runs (an allow list, a block list, names that resolve to the
// loopback) refusing loopback servers before any connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clients/http_client.h"
#include "clients/http_client_hooks.h"
#include "http/http_client_hook.h"
#include "http_script_server.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "zp/zp_worker.h"

namespace {

bool PeerPublic(const char* text) {
    sockaddr_storage a{};
    if (strchr(text, ':')) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) ADD_FAILURE() << text;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        if (inet_pton(AF_INET, text, &in->sin_addr) != 1) ADD_FAILURE() << text;
    }
    return HTTPClientPublicAddress(reinterpret_cast<sockaddr*>(&a));
}

TEST(HTTPClientPeer, PublicAddressesByRange) {
    const struct {
        const char* address;
        bool open;
    } cases[] = {
        {"8.8.8.8", true},          {"93.184.216.34", true},     {"172.32.0.1", true},      {"100.128.0.1", true},
        {"127.0.0.1", false},       {"127.255.255.254", false},  {"0.0.0.0", false},        {"0.1.2.3", false},
        {"10.1.2.3", false},        {"172.16.0.1", false},       {"172.31.255.255", false}, {"192.168.1.1", false},
        {"169.254.169.254", false}, {"100.64.0.1", false},       {"192.0.0.8", false},      {"192.0.2.1", false},
        {"198.18.0.1", false},      {"198.51.100.1", false},     {"203.0.113.9", false},    {"224.0.0.1", false},
        {"240.0.0.1", false},       {"255.255.255.255", false},  {"2001:4860:4860::8888", true},
        {"2a00:1450::1", true},     {"::1", false},              {"::", false},             {"fe80::1", false},
        {"fc00::1", false},         {"fd12:3456::1", false},     {"fec0::1", false},        {"ff02::1", false},
        {"2001:db8::1", false},     {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},     {"64:ff9b::a00:1", false},   {"64:ff9b::808:808", true}, {"2002:7f00:1::", false},
        {"2002:c0a8:101::1", false}, {"2002:808:808::1", true},  {"100::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PeerPublic(c.address), c.open) << c.address;
    EXPECT_FALSE(HTTPClientPublicAddress(nullptr));
}

class HTTPClientPeerRun : public testing::Test {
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
    template <typename F>
    static ZPErr InKernel(F run) {
        ZPErr r = -1;
        tk::RunInKernel([&] {
            bool pools = ZPInitWorkerThreads();
            r = run();
            if (pools) ZPStopWorkerThreads();
        });
        return r;
    }
};

// A check that names what it was asked and lets through the hosts and addresses given.
struct PeerLog {
    std::vector<std::string> asked;
    std::string allowHost;
    bool allowLoopback = true;
};

bool PeerCheck(void* context, const char* host, const sockaddr* address) {
    auto* log = static_cast<PeerLog*>(context);
    if (host) {
        log->asked.push_back(std::string("host ") + host);
        return log->allowHost == host;
    }
    char text[64] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    log->asked.push_back(std::string("address ") + text);
    return log->allowLoopback;
}

TEST_F(HTTPClientPeerRun, ACheckedRunConnectsToTheAddressItChecked) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    CHTTPClient c;
    PeerLog log;
    log.allowHost = "localhost";
    c.SetConnectCheck(PeerCheck, &log);
    const int32_t id = c.AddGetRequest(("http://localhost:" + std::to_string(server.Port()) + "/a").c_str());
    ASSERT_EQ(InKernel([&] { return c.RunRequests(false); }), 0);
    EXPECT_EQ(c.FindRequest(id)->response.status, 200);
    ASSERT_FALSE(log.asked.empty());
    EXPECT_EQ(log.asked[0], "host localhost");
    EXPECT_NE(std::find(log.asked.begin(), log.asked.end(), "address 127.0.0.1"), log.asked.end());
    // The name stays the request's; the connection went to the checked IPv4 address.
    EXPECT_EQ(server.Accepts(), 1);
    EXPECT_NE(server.Request(0).find("Host: localhost:" + std::to_string(server.Port()) + "\r\n"), std::string::npos)
        << server.Request(0);
}

TEST_F(HTTPClientPeerRun, ARedirectToARefusedHostNeverConnects) {
    hs::ScriptServer target({hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    hs::ScriptServer first({hs::Keep("HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                                     std::to_string(target.Port()) + "/b\r\nContent-Length: 0\r\n\r\n")});
    for (bool addressRefused : {false, true}) {
        SCOPED_TRACE(addressRefused ? "the address refused" : "the host refused");
        CHTTPClient c;
        PeerLog log;
        log.allowHost = addressRefused ? "" : "127.0.0.1";
        log.allowLoopback = !addressRefused;
        c.SetConnectCheck(PeerCheck, &log);
        const int32_t id = c.AddGetRequest(first.URL("/a").c_str());
        const ZPErr r = InKernel([&] { return c.RunRequests(false); });
        EXPECT_EQ(c.FindRequest(id)->result, kHTTPClnPeerRefused) << r;
        if (!addressRefused) EXPECT_EQ(first.Accepts(), 1);
    }
    EXPECT_EQ(target.Accepts(), 0);
}

TEST_F(HTTPClientPeerRun, TheWebServersRunsRefuseLoopbackServers) {
    hs::ScriptServer server({hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    const std::string port = std::to_string(server.Port());
    const HTTPClientHooks hooks = HTTPClientOperations();
    const struct {
        const char* name;
        std::string url;
        const char* allowed;
        const char* blocked;
    } cases[] = {
        {"the address allowed by name", "http://127.0.0.1:" + port + "/", "127.0.0.1", ""},
        {"a name of the loopback", "http://localhost:" + port + "/", "localhost", ""},
        {"below an allowed domain", "http://localhost:" + port + "/", ".localhost,*.example.com", ""},
        {"no list", "http://127.0.0.1:" + port + "/", "", ""},
        {"another host allowed", "http://127.0.0.1:" + port + "/", "files.example.com", ""},
        {"allowed and blocked", "http://127.0.0.1:" + port + "/", "127.0.0.1", "127.0.0.1"},
        {"IPv6 loopback", "http://[::1]:" + port + "/", "::1,[::1]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHTTPClient* client = hooks.newClient();
        ASSERT_NE(client, nullptr);
        HTTPClientQueueSpec q;
        q.method = 2;
        q.url = c.url.c_str();
        const int32_t id = hooks.queue(client, q);
        ASSERT_GE(id, 0);
        HTTPClientRunPolicy policy;
        policy.allowedHosts = c.allowed;
        policy.blockedHosts = c.blocked;
        const ZPErr r = InKernel([&] { return hooks.run(client, policy); });
        EXPECT_EQ(r, kHTTPClientRefused);
        hooks.deleteClient(client);
    }
    EXPECT_EQ(server.Accepts(), 0);
}

// A host the allow list names with "+" is the site's own inside one: its loopback address is
// reached; the "+" covers only the host it names, a blocked one stays refused, and a redirect to
// a host named without it is refused before it connects.
TEST_F(HTTPClientPeerRun, AHostNamedWithAPlusIsReachedInside) {
    hs::ScriptServer target({hs::Keep("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    const std::string port = std::to_string(target.Port());
    hs::ScriptServer redirecting({hs::Keep("HTTP/1.1 302 Found\r\nLocation: http://localhost:" + port +
                                           "/b\r\nContent-Length: 0\r\n\r\n")});
    const HTTPClientHooks hooks = HTTPClientOperations();
    const struct {
        const char* name;
        std::string url;
        const char* allowed;
        const char* blocked;
        ZPErr result;
        int accepts;  // of the target
    } cases[] = {
        {"named with a plus", "http://127.0.0.1:" + port + "/", "+127.0.0.1", "", 0, 1},
        {"a plus among others", "http://localhost:" + port + "/", "files.example.com, +localhost", "", 0, 1},
        {"a plus for another host", "http://localhost:" + port + "/", "+127.0.0.1", "", kHTTPClientRefused, 0},
        {"a plus that is blocked", "http://127.0.0.1:" + port + "/", "+127.0.0.1", "127.0.0.1", kHTTPClientRefused, 0},
        {"a redirect to a name without the plus", redirecting.URL("/a"), "+127.0.0.1,localhost", "", kHTTPClientRefused,
         0},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHTTPClient* client = hooks.newClient();
        ASSERT_NE(client, nullptr);
        HTTPClientQueueSpec q;
        q.method = 2;
        q.url = c.url.c_str();
        ASSERT_GE(hooks.queue(client, q), 0);
        HTTPClientRunPolicy policy;
        policy.allowedHosts = c.allowed;
        policy.blockedHosts = c.blocked;
        const ZPErr r = InKernel([&] { return hooks.run(client, policy); });
        EXPECT_EQ(r, c.result);
        accepted += c.accepts;
        EXPECT_EQ(target.Accepts(), accepted);
        hooks.deleteClient(client);
    }
}

}  // namespace

