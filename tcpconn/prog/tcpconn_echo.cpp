// The echo service on 127.0.0.1 and ::1 for the loopback tests and the benchmark script.
//   tcpconn_echo [--handlers N] [--timeout S] [--send-idle S] [--syslog-port P] [--sleep-wait 1]
//                [--tls-cert PEMFILE [--tls-off MASK] [--ciphers LIST]]
// Prints "PORTS <ipv4 port> <ipv6 port>" once listening (and "TLSPORT <port>" for the secure
// listener on 127.0.0.1 that --tls-cert adds: certificate and key from the file, the five
// protocol-disable flags as a bit mask, the cipher setting); SIGTERM or SIGINT stops it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "echo_service.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/ser_ssl.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_task.h"

namespace {

volatile sig_atomic_t gStop = 0;
int gHandlers = 20;
int gSyslogPort = 0;
const char* gTLSCert = nullptr;
int gTLSOff = 0;

void Controller(ZPTaskID) {
    if (InitInetSvc(gHandlers, 0) != 0 || AddListener(echo::Factory, "127.0.0.1", 0, echo::kTag, 0) != 0 ||
        AddListener(echo::Factory, "::1", 0, echo::kTag, 0) != 0) {
        std::fprintf(stderr, "cannot listen\n");
        gStop = 1;
    } else {
        std::printf("PORTS %u %u\n", InetSvcListenerPort(echo::kTag, "127.0.0.1"), InetSvcListenerPort(echo::kTag, "::1"));
        std::fflush(stdout);
    }
    if (gTLSCert && !gStop) {
        if (AddSecureListener(echo::Factory, "127.0.0.1", 0, echo::kTag + 1, 0, "server.pem", uint16_t(gTLSOff)) != 0) {
            std::fprintf(stderr, "cannot listen with TLS\n");
            gStop = 1;
        } else {
            std::printf("TLSPORT %u\n", InetSvcListenerPort(echo::kTag + 1, "127.0.0.1"));
            std::fflush(stdout);
        }
    }
    if (gSyslogPort) {
        UDPInit();
        SyslogSetPort(uint16_t(gSyslogPort));
        SyslogSetHost("127.0.0.1");
        SyslogSend(6, "echo service listening on port %u", InetSvcListenerPort(echo::kTag, "127.0.0.1"));
    }
    while (!gStop) ZPTaskYieldMillis(50, false);
    while (!StopInetSvc()) ZPTaskYieldMillis(10, false);
    if (gSyslogPort) {
        SyslogSend(6, "echo service stopped");
        UDPEnd();
    }
    std::printf("STOPPED\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        int v = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--handlers")) gHandlers = v;
        else if (!std::strcmp(argv[i], "--timeout")) echo::Timeout() = uint32_t(v);
        else if (!std::strcmp(argv[i], "--send-idle")) TCPSetSendIdleLimit(uint32_t(v));
        else if (!std::strcmp(argv[i], "--syslog-port")) gSyslogPort = v;
        else if (!std::strcmp(argv[i], "--sleep-wait")) echo::SleepWait() = v != 0;
        else if (!std::strcmp(argv[i], "--tls-cert")) gTLSCert = argv[i + 1];
        else if (!std::strcmp(argv[i], "--tls-off")) gTLSOff = int(std::strtol(argv[i + 1], nullptr, 0));
        else if (!std::strcmp(argv[i], "--ciphers")) SSLSetCipherSuite(argv[i + 1]);
    }
    if (gTLSCert) {
        FILE* f = std::fopen(gTLSCert, "rb");
        std::string text;
        char buf[4096];
        size_t n;
        while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        if (f) std::fclose(f);
        if (text.empty()) {
            std::fprintf(stderr, "cannot read %s\n", gTLSCert);
            return 1;
        }
        SetCfgCertItem("server.pem", text.data(), text.size());
        SSLSetLogSink([](int level, const char* line) { std::fprintf(stderr, "SSL %d %s\n", level, line); });
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::signal(SIGPIPE, SIG_IGN);
    TCPConnInit(nullptr);
    // Every dispatcher line goes to stderr, where the tests look for refusals and send results.
    InetSvcSetLogSink([](int level, const char* line) { std::fprintf(stderr, "LOG %d %s\n", level, line); });
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, Controller, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    TCPConnEnd();
    return 0;
}
