// Test kit of the push agents against their HTTPS stand-ins (the Python servers beside the tests):
// a stand-in started on a free loopback port with its certificate, its script of answers and its
// record of requests; the fixture that trusts the test CA and runs agents in the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clients/notify_push.h"
#include "dns_testkit.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "tcpconn_testkit.h"
#include "tls_testkit.h"
#include "zr_temp_dir.h"

namespace pushtest {

// A text field of a notice: a length byte, then the text.
inline void SetTextField(MLItem* m, uint16_t id, const std::string& text) {
    std::string v = char(uint8_t(text.size())) + text;
    MLItem::SetFieldData(m, id, 0, v.data(), v.size());
}

// The stand-in clients/tests/<script> with the test PKI's server certificate and the further
// arguments given (an argument "{name}" names the file of that name in the stand-in's folder); in
// that folder beside the certificate: the files (name, text) given, script.txt of scripted
// answers, record of the requests (one JSON line each).
class StandIn {
  public:
    StandIn(const std::string& folder, const std::string& script, std::vector<std::string> args,
            const std::vector<std::pair<std::string, std::string>>& files = {})
        : dir_(folder.c_str()) {
        tls::PKI& pki = tls::Shared();
        tls::WriteFile(dir_ / "server.pem", pki.serverPem + pki.serverKeyPem);
        for (const auto& [name, text] : files) tls::WriteFile(dir_ / name, text);
        tls::WriteFile(dir_ / "script.txt", "");
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZR_SOURCE_DIR "/clients/tests/") + script,
                                         "--cert", dir_ / "server.pem"};
        for (std::string& a : args)
            argv.push_back(a.size() > 2 && a.front() == '{' && a.back() == '}' ? dir_ / a.substr(1, a.size() - 2)
                                                                                : std::move(a));
        for (const char* f : {"--port-file", "port", "--record", "record", "--script", "script.txt"})
            argv.push_back(f[0] == '-' ? std::string(f) : dir_ / f);
        ok_ = child_.Start(argv, nullptr);
        for (int i = 0; ok_ && i < 6000 && port_ == 0; i++) {
            std::ifstream f(dir_ / "port");
            if (!(f >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    uint16_t Port() const { return port_; }
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string Dir() const { return dir_.path(); }
    void Script(const std::vector<std::string>& answers) {
        std::ofstream f(dir_ / "script.txt", std::ios::app);
        for (const std::string& a : answers) f << a << "\n";
    }
    std::vector<std::string> Records(const std::string& text = "") const {
        std::ifstream f(dir_ / "record");
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

  private:
    zrtest::TempDir dir_;
    dk::Child child_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// The agents' fixture: SetUp of a test calls TrustTestCA, TearDown puts back the push settings
// and the certificates.
// Runs body in the kernel with the service dispatcher and the push service on; every agent is
// shut down after it.
inline void RunInPushService(const std::function<void()>& body) {
        tk::RunInKernel([&] {
            const bool up = InitInetSvc(2, 1) == 0;
            EXPECT_TRUE(up);
            SetNotifyPushRunning(true);
            if (up) body();
            ShutdownNotifyPush();
            EXPECT_EQ(FirstPushAgent(), nullptr);
            if (up) EXPECT_TRUE(tk::WaitFor([] { return StopInetSvc(); }, 60000));
        });
}

class AgentTest : public ::testing::Test {
  protected:
    // The network layer started and the test CA the only one trusted, under the item name given.
    void TrustTestCA(const char* itemName) {
        saved = GetPushSettings();
        TCPConnInit(nullptr);
        tls::PKI& pki = tls::Shared();
        ClearCfgCertItems();
        SetCfgCertItem(itemName, pki.caPem.data(), pki.caPem.size());
        InitCAStore();
    }
    void TearDown() override {
        SetPushSettings(saved);
        SetNotifyPushRunning(false);
        ClearCfgCertItems();
        InitCAStore();
        TCPConnEnd();
    }
    // Runs body in the kernel with the dispatcher and the push service on; the agents are shut
    // down after it.
    static void InService(const std::function<void()>& body) {
        RunInPushService(body);
    }
    // Queues the notice and waits until the agent that takes it has sent or dropped it; the agent,
    // null when there is none or it did neither within limitMs.
    static CNotifyPush* PushAndWait(const MLItem& n, int limitMs = 60000) {
        CNotifyPush* before = FirstPushAgent();
        const uint64_t done = before ? before->Count().sent + before->Count().dropped : 0;
        HandleNewNotify(&n);
        CNotifyPush* a = FirstPushAgent();
        if (!a) return nullptr;
        const uint64_t since = a == before ? done : 0;
        if (!tk::WaitFor([&] { return a->Count().sent + a->Count().dropped > since; }, limitMs)) return nullptr;
        return a;
    }
    PushSettings saved;
};

}  // namespace pushtest
