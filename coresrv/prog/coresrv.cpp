// coresrv: the core-server stand-in. Serves MGP over TCP on loopback from a SQLite store that is
// seeded from a fixture on first start.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coresrv/core_server.h"

static void Usage() {
    std::fprintf(stderr,
                 "usage: coresrv [--address A] [--port N] [--data DIR] [--fixture FILE] [--server-version N]\n"
                 "               [--no-legacy] [--offer none,legacy,cast] [--auth-flags N] [--tz QUARTERS]\n"
                 "               [--deterministic] [--trace] [--fault drop:N|stall:N|reorder:N|error:N:CODE]\n"
                 "               [--port-file FILE] [--control SOCKET] [--generate N [--generate-user NAME]]\n"
                 "               [--generate-calendar N] [--idle-seconds N] [--quiet]\n");
}

int main(int argc, char** argv) {
    std::string address = "127.0.0.1", data = "coresrv-data", fixture, portFile, control;
    int port = 510;
    long generate = -1, generateCalendar = -1;
    std::string generateUser = "demo";
    CoreConfig config;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--address") address = next();
        else if (a == "--port") port = std::atoi(next().c_str());
        else if (a == "--data") data = next();
        else if (a == "--fixture") fixture = next();
        else if (a == "--port-file") portFile = next();
        else if (a == "--generate") generate = std::strtol(next().c_str(), nullptr, 10);
        else if (a == "--generate-user") generateUser = next();
        else if (a == "--generate-calendar") generateCalendar = std::strtol(next().c_str(), nullptr, 10);
        else if (a == "--control") control = next();
        else if (a == "--server-version") config.serverVersion = uint16_t(std::atoi(next().c_str()));
        else if (a == "--no-legacy") config.allowLegacy = false;
        else if (a == "--auth-flags") config.authFlags = uint32_t(std::strtoul(next().c_str(), nullptr, 0));
        else if (a == "--tz") config.timeZoneQuarters = std::atoi(next().c_str());
        else if (a == "--idle-seconds") config.idleSeconds = std::max(1, std::atoi(next().c_str()));
        else if (a == "--deterministic") config.deterministic = true;
        else if (a == "--trace") config.trace = true;
        else if (a == "--quiet") config.quiet = true;
        else if (a == "--offer") {
            std::string list = next();
            config.offerMask = 0;
            if (list.find("none") != std::string::npos) config.offerMask |= kMGPCryptNone;
            if (list.find("legacy") != std::string::npos) config.offerMask |= kMGPCryptLegacy;
            if (list.find("cast") != std::string::npos) config.offerMask |= kMGPCryptCAST;
        } else if (a == "--fault") {
            if (!CoreFault::Parse(next(), &config.fault)) {
                std::fprintf(stderr, "coresrv: bad fault script\n");
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "coresrv: bad port %d\n", port);
        return 2;
    }
    // SIGTERM and SIGINT are taken through a descriptor: blocked from here on (every thread inherits
    // the mask), a stop that arrives at any moment waits for the read below and is never lost.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (stopFd < 0) {
        std::fprintf(stderr, "coresrv: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // Room for every connection the server admits.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "coresrv: data folder %s: %s\n", data.c_str(), std::strerror(errno));
        return 1;
    }
    CoreStore store;
    std::string error;
    if (!store.Open(data + "/coresrv.db", fixture, &error)) {
        std::fprintf(stderr, "coresrv: store: %s\n", error.c_str());
        return 1;
    }
    // A delivery the last run had under way when it ended is not under way now: its message goes
    // out with the next one.
    if (int cleared = store.ClearDeliveryFlags())
        std::fprintf(stderr, "coresrv: %d queued message(s) were being delivered when the last run ended; queued again\n",
                     cleared);
    // A generated mailbox (the benches' 10,000 messages) is made once: a store that has one keeps it.
    if (generate >= 0 && store.Setting("generated:" + generateUser).empty()) {
        if (generate > 1000000 || !store.GenerateMailbox(generateUser, int(generate)) ||
            !store.SetSetting("generated:" + generateUser, std::to_string(generate))) {
            std::fprintf(stderr, "coresrv: cannot generate %ld messages for %s\n", generate, generateUser.c_str());
            return 1;
        }
    }
    // Generated meetings in the user's calendar and the one it links to, also made once.
    if (generateCalendar >= 0 && store.Setting("generated-calendar:" + generateUser).empty()) {
        if (generateCalendar > 30000 || !store.GenerateCalendars(generateUser, int(generateCalendar)) ||
            !store.SetSetting("generated-calendar:" + generateUser, std::to_string(generateCalendar))) {
            std::fprintf(stderr, "coresrv: cannot generate %ld meetings for %s\n", generateCalendar,
                         generateUser.c_str());
            return 1;
        }
    }
    CoreServer server(&store, config);
    if (!server.Listen(address, uint16_t(port), &error)) {
        std::fprintf(stderr, "coresrv: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "coresrv: listening on %s port %u, version %u\n", address.c_str(), server.Port(),
                 unsigned(config.serverVersion));
    if (!control.empty() && !server.ListenControl(control, &error)) {
        std::fprintf(stderr, "coresrv: control: %s\n", error.c_str());
        return 1;
    }
    if (!portFile.empty()) {
        FILE* f = std::fopen((portFile + ".tmp").c_str(), "w");
        if (f) {
            std::fprintf(f, "%u\n", server.Port());
            std::fclose(f);
            std::rename((portFile + ".tmp").c_str(), portFile.c_str());
        }
    }
    server.Start();
    signalfd_siginfo info{};
    while (read(stopFd, &info, sizeof info) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "coresrv: signal %u, stopping\n", info.ssi_signo);
    server.Stop();
    close(stopFd);
    std::fprintf(stderr, "coresrv: stopped\n");
    return 0;
}
