// The ETRN exchange of dial-up runs against scripted servers on loopback: ETRN only when the EHLO
// reply offers it (the keyword alone on its line, in any case), the greeting's and the EHLO
// reply's continuation lines waited for, the host's own port, and a silent server that neither
// greets nor closes holding up no other task.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "smtp/smtp_etrn.h"
#include "tcpconn/inet_svc.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"
#include "zr_loopback.h"
#include "smtp_out_testkit.h"

namespace {

using smtptest::gConfig;

// One connection at a time: sends the greeting lines, answers EHLO with its lines, any other
// command with 250 (QUIT with 221 and a close), and records the commands. silent: accepts and
// says nothing.
class ScriptedServer {
  public:
    ScriptedServer(std::vector<std::string> greeting, std::vector<std::string> ehlo, bool silent = false)
        : greeting_(std::move(greeting)), ehlo_(std::move(ehlo)), silent_(silent) {
        fd_ = zrtest::LoopbackListener(4, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }
    // The client closed its end.
    bool Closed() const { return closed_; }

  private:
    void Send(int c, const std::string& line) {
        const std::string t = line + "\r\n";
        (void)!send(c, t.data(), t.size(), MSG_NOSIGNAL);
    }
    void Serve() {
        int c = -1;
        while (!stop_ && c < 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) c = accept(fd_, nullptr, nullptr);
        }
        if (c < 0) return;
        if (!silent_)
            for (const std::string& l : greeting_) Send(c, l);
        std::string buf;
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char tmp[1024];
            const ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            buf.append(tmp, size_t(n));
            for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
                const std::string line = buf.substr(0, eol);
                buf.erase(0, eol + 2);
                {
                    std::lock_guard<std::mutex> g(mu_);
                    commands_.push_back(line);
                }
                if (silent_) continue;
                if (line.rfind("EHLO", 0) == 0) {
                    for (const std::string& l : ehlo_) Send(c, l);
                } else if (line == "QUIT") {
                    Send(c, "221 2.0.0 Bye");
                    shutdown(c, SHUT_WR);
                } else {
                    Send(c, "250 2.0.0 Queuing started");
                }
            }
        }
        close(c);
    }

    std::vector<std::string> greeting_, ehlo_;
    bool silent_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false}, closed_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> commands_;
};

class ETRNTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = ZPGetConfigSource();
        gConfig = smtptest::TestConfig();
        gConfig.texts[{kCfgFormMain, kCfgHostName}] = "gw.demo.example";
        ZPSetConfigSource(&gConfig);
    }
    void TearDown() override {
        ZPSetConfigSource(saved_);
        SetETRNTimings(ETRNTimings());
    }
    // Runs body on a task with the service started.
    static void InService(const std::function<void()>& body) {
        static const std::function<void()>* current;
        current = &body;
        zrtest::RunKernel([] {
            ZPTaskCreate(0x40000, [](ZPTaskID) {
                EXPECT_EQ(InitInetSvc(2, 1), 0);
                (*current)();
                for (int i = 0; i < 4000 && !StopInetSvc(); i++) ZPTaskYieldMillis(5, false);
            }, nullptr);
        });
    }
    ZPConfigSource* saved_ = nullptr;
};

TEST_F(ETRNTest, ETRNGoesOnlyToAServerThatOffersIt) {
    struct Case {
        const char* what;
        std::vector<std::string> greeting, ehlo;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> withETRN = {"EHLO gw.demo.example", "ETRN gw.demo.example", "QUIT"};
    const std::vector<std::string> without = {"EHLO gw.demo.example", "QUIT"};
    const std::vector<Case> cases = {
        {"offered on a continuation line", {"220 relay.example ESMTP"},
         {"250-relay.example", "250-ETRN", "250-PIPELINING", "250 8BITMIME"}, withETRN},
        {"offered in lower case on the last line", {"220 relay.example ESMTP"}, {"250-relay.example", "250 etrn"},
         withETRN},
        {"a greeting of two lines", {"220-relay.example ESMTP", "220 welcome"}, {"250-relay.example", "250 ETRN"},
         withETRN},
        {"not offered", {"220 relay.example ESMTP"}, {"250-relay.example", "250 PIPELINING"}, without},
        {"ETRN with further words", {"220 relay.example ESMTP"}, {"250-relay.example", "250 ETRN now"}, without},
        {"EHLO refused", {"220 relay.example ESMTP"}, {"502 5.5.2 Command not recognized"}, without},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server(k.greeting, k.ehlo);
        InService([&] { SendETRN("127.0.0.1", server.port()); });
        EXPECT_EQ(server.Commands(), k.expected);
    }
}

// The host text's own port (after its last ':') wins over the port given.
TEST_F(ETRNTest, TheHostsOwnPortIsUsed) {
    ScriptedServer server({"220 relay.example ESMTP"}, {"250-relay.example", "250 ETRN"});
    InService([&] { SendETRN(("127.0.0.1:" + std::to_string(server.port())).c_str(), 1); });
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"EHLO gw.demo.example", "ETRN gw.demo.example", "QUIT"}));
}

// A relay that accepts and then says nothing: the exchange runs on a task of its own, so the
// caller and every other task go on (the gateway link's keep-alive among them), and it ends at
// the stream's time limit with the connection closed; one exchange at a time.
TEST_F(ETRNTest, ASilentServerHoldsUpNoOtherTask) {
    ScriptedServer server({}, {}, true);
    ETRNTimings t;
    t.connectSeconds = 1;
    t.replySeconds = 1;
    SetETRNTimings(t);
    InService([&] {
        ASSERT_TRUE(StartETRN("127.0.0.1", server.port()));
        EXPECT_TRUE(ETRNRunning());
        EXPECT_FALSE(StartETRN("127.0.0.1", server.port()));
        // The caller goes on at once: it is not the task that waits for the server.
        int turns = 0;
        while (ETRNRunning()) {
            turns++;
            ZPTaskYieldMillis(20, true);
        }
        EXPECT_GT(turns, 1);
    });
    EXPECT_TRUE(server.Commands().empty());
    for (int i = 0; i < 1000 && !server.Closed(); i++) usleep(10000);
    EXPECT_TRUE(server.Closed());
}

}  // namespace
