// Soak driver for a running coresrv (run by hand through scripts/soak-coresrv.sh, not by CI):
// silent sockets from several loopback addresses, clients that send garbage, and honest clients
// that log in and read, all at once; then the server's CPU with only the idle sockets and its
// memory before and after.
//
//   coresrv_soak --port N --pid PID [--seconds 60] [--silent 500] [--garbage 50] [--honest 50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core_client.h"

namespace {

using Clock = std::chrono::steady_clock;

int gPid = 0;
uint16_t gPort = 0;
std::atomic<bool> gStop{false};

// CPU seconds the server has used so far (user + system).
double ServerCpu() {
    std::ifstream in("/proc/" + std::to_string(gPid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double user = 0, sys = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) user = std::atof(field.c_str());
        if (i == 15) sys = std::atof(field.c_str());
    }
    return (user + sys) / double(sysconf(_SC_CLK_TCK));
}

// The server's resident memory in KiB: all, anonymous (heap and stacks) and file-backed (code).
struct Rss {
    long all = -1, anon = -1, file = -1;
};
Rss ServerRss() {
    std::ifstream in("/proc/" + std::to_string(gPid) + "/status");
    std::string line;
    Rss r;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.all = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) r.anon = std::atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) r.file = std::atol(line.c_str() + 8);
    }
    return r;
}

int Connect(const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(gPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Silent sockets from 127.0.0.2-6; those the server closes are opened again.
struct Silent {
    std::vector<int> fds;
    std::atomic<int> reopened{0};
    std::atomic<bool> stop{false};
    std::thread keeper;
    static std::string From(size_t i) { return "127.0.0." + std::to_string(2 + i % 5); }
    void Start(int n) {
        stop = false;
        for (int i = 0; i < n; i++) fds.push_back(Connect(From(size_t(i)).c_str()));
        keeper = std::thread([this] {
            std::vector<pollfd> p(fds.size());
            while (!stop) {
                for (size_t i = 0; i < fds.size(); i++) p[i] = pollfd{fds[i], POLLIN, 0};
                if (poll(p.data(), p.size(), 200) <= 0) continue;
                for (size_t i = 0; i < fds.size(); i++) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    char b[256];
                    if (fds[i] >= 0 && recv(fds[i], b, sizeof b, MSG_DONTWAIT) > 0) continue;
                    if (fds[i] >= 0) close(fds[i]);
                    fds[i] = Connect(From(i).c_str());
                    reopened++;
                }
            }
        });
    }
    void Stop() {
        stop = true;
        if (keeper.joinable()) keeper.join();
        for (int fd : fds)
            if (fd >= 0) close(fd);
        fds.clear();
    }
};

// One honest client's round; on failure *step names where it failed.
bool HonestCycle(TestClient& t, const char** step) {
    *step = "handshake";
    if (!t.Handshake(0x40)) return false;
    *step = "key negotiation";
    if (!t.Negotiate(kMGPCryptCAST) || !t.ReadChallenge()) return false;
    *step = "login";
    std::string digest = CoreSHA512Hex(CoreUpper("alice") + "Wonder1and");
    t.SendField(-6, 1002, 122, CoreHMACHex("SHA512", digest, t.challenge));
    tMGPMsg r{};
    if (!t.Login("alice", "", 14, 5, &r) || R16(r, 0) != 0) return false;
    *step = "open, read and close";
    for (uint16_t index : {uint16_t(0xFFFF), uint16_t(4)}) {
        tMGPMsg rec{};
        W16(rec, 0, index == 0xFFFF ? t.ownObjId : 0);
        W16(rec, 2, index);
        t.Send(7, rec);
        if (!t.Expect(7, &r) || R16(r, 0) != 0) return false;
        int16_t id = int16_t(R16(r, 4));
        for (;;) {
            tMGPMsg d{};
            if (!t.Expect(8, &d)) return false;
            if (R16(d, 2) == 24) break;
        }
        tMGPMsg c{};
        W16(c, 0, uint16_t(id));
        t.Send(12, c);
        if (!t.Expect(12, &r) || R16(r, 0) != 0) return false;
    }
    *step = "logout";
    t.Send(5, tMGPMsg{});
    return t.Expect(5, &r);
}

void Garbage(int seed, std::atomic<long>* sent) {
    std::mt19937 rng{uint32_t(seed)};
    while (!gStop) {
        TestClient t(gPort);
        if (rng() % 2) t.Handshake(0x40);  // some speak first, then talk nonsense
        std::string junk(1 + rng() % 2000, '\0');
        for (auto& c : junk) c = char(rng());
        t.SendRaw(junk);
        (*sent) += long(junk.size());
        t.SessionEnded(3000);
    }
}

double IdleCpuShare(int seconds) {
    double c0 = ServerCpu();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double c1 = ServerCpu();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (c1 - c0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60, silentCount = 500, garbageCount = 50, honestCount = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (a == "--port") gPort = uint16_t(v);
        else if (a == "--pid") gPid = v;
        else if (a == "--seconds") seconds = v;
        else if (a == "--silent") silentCount = v;
        else if (a == "--garbage") garbageCount = v;
        else if (a == "--honest") honestCount = v;
    }
    if (!gPort || !gPid) {
        std::fprintf(stderr, "usage: coresrv_soak --port N --pid PID [--seconds 60] [--silent 500] [--garbage 50] [--honest 50]\n");
        return 2;
    }
    {
        TestClient warm(gPort);  // the store and the code paths are warm before the first figure
        const char* step = nullptr;
        if (!HonestCycle(warm, &step)) {
            std::fprintf(stderr, "soak: the warm-up login failed\n");
            return 1;
        }
    }
    Rss before = ServerRss();
    std::printf("memory before: %ld KiB (anonymous %ld, file-backed %ld)\n", before.all, before.anon, before.file);

    Silent silent;
    silent.Start(silentCount);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("CPU with %d idle sockets (10 s): %.2f%% of a core\n", silentCount, 100 * IdleCpuShare(10));

    std::atomic<long> garbageBytes{0}, cycles{0}, failures{0};
    std::mutex failureLock;
    std::map<std::string, int> failureSteps;
    std::vector<long> perClient(size_t(honestCount), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < garbageCount; i++) threads.emplace_back(Garbage, i + 1, &garbageBytes);
    for (int i = 0; i < honestCount; i++)
        threads.emplace_back([&, i] {
            while (!gStop) {
                TestClient t(gPort);
                const char* step = nullptr;
                if (HonestCycle(t, &step)) {
                    cycles++;
                    perClient[size_t(i)]++;
                } else {
                    failures++;
                    std::lock_guard<std::mutex> g(failureLock);
                    failureSteps[std::string(step) + (t.SessionEnded(0) ? " (closed by the server)" : "")]++;
                }
            }
        });
    double cpu0 = ServerCpu();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    gStop = true;
    for (auto& t : threads) t.join();
    double busy = (ServerCpu() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
    int served = 0;
    for (long n : perClient) served += n > 0 ? 1 : 0;
    std::printf("load phase %d s: %ld honest cycles (login, two opens and closes, logout), %ld failed, "
                "%d of %d honest clients served; %ld garbage bytes; %d silent sockets reopened; CPU %.0f%% of a core\n",
                seconds, cycles.load(), failures.load(), served, honestCount, garbageBytes.load(),
                silent.reopened.load(), 100 * busy);
    for (auto& [step, n] : failureSteps) std::printf("  failed at %s: %d\n", step.c_str(), n);
    silent.Stop();
    silent.Start(silentCount);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("CPU with %d idle sockets after the load (10 s): %.2f%% of a core\n", silentCount, 100 * IdleCpuShare(10));
    silent.Stop();
    // The server closes the last connections (at most 2 s each) and trims its heap on its next
    // once-a-second sweep.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Rss after = ServerRss();
    std::printf("memory after: %ld KiB (%+.1f%%; anonymous %ld, %+.1f%%; file-backed %ld)\n", after.all,
                100.0 * double(after.all - before.all) / double(before.all), after.anon,
                100.0 * double(after.anon - before.anon) / double(before.anon), after.file);
    return failures.load() == 0 && served == honestCount ? 0 : 1;
}
