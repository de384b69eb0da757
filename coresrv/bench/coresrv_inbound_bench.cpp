// Filing incoming mail: messages of 2 KB and 1 MB written over the gateway's link (announcement,
// envelope, recipient, subject, body pieces, end of data) and filed in the demo user's mailbox until
// the server's close comes back, beside dovecot's LMTP server (run in the foreground on a loopback
// port with a throwaway configuration) storing the same messages in Maildir, one LMTP transaction
// per message on one connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "coresrv/core_server.h"
#include "tests/gateway_link.h"
#include "bench_core.h"
#include "zr_temp_dir.h"

using namespace gwlink;

namespace {

const char kDemo[] = ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt";

// The message text: header lines, then body lines of 76 letters, to size bytes.
std::string MessageText(size_t size) {
    // These headers take 74 bytes, so size must be at least that: the unsigned subtraction in the
    // last append would wrap for a smaller one. No line begins with a dot, which lets the LMTP run
    // send the text without dot-stuffing.
    std::string text = "From: bench@example.org\r\nTo: demo@demo.example\r\nSubject: Bench message\r\n\r\n";
    const std::string line = std::string(76, 'x') + "\r\n";
    while (text.size() + line.size() <= size) text += line;
    // Fills up to the exact size with a last line that has no line end. For 2048, 25 lines of 78
    // bytes bring the 74 header bytes to 2024, and 24 letters y follow.
    text.append(size - text.size(), 'y');
    return text;
}

// The server's log lines that tell why a delivery failed.
CoreConfig ProblemLog(std::string* lastProblem) {
    CoreConfig cfg;
    // The lambda keeps the bare pointer, so the string has to outlive the server that logs through
    // it. Each matching line replaces the one before.
    cfg.log = [lastProblem](const std::string& l) {
        if (l.find("refused") != std::string::npos || l.find("dropped") != std::string::npos ||
            l.find("connection ends") != std::string::npos)
            *lastProblem = l;
    };
    return cfg;
}

// The server on a scratch store and the gateway logged in on it, kept for every run.
struct Link {
    std::string lastProblem;  // the server's last refusal, for the error message
    // Has to stay declared after lastProblem: members are built in declaration order and destroyed
    // in reverse, so the string exists for as long as core does.
    BenchCore core{"coresrv-bench", ProblemLog(&lastProblem)};
    Gateway* gw = nullptr;
    bool ok = false;
    Link() {
        if (!core.ok) return;
        ConnLibStartup(10);
        gw = new Gateway;
        gw->SetClientInfo(3, 65001, 0x20 | 7, nullptr, nullptr);
        // The port is read from the running server, so this text can only be put together once
        // core is up.
        std::string prof = "CONNTYPE=8\nSERVER=127.0.0.1\nTCPREMPORT=" + std::to_string(core.server->Port()) +
                           "\nMGP2=1\nMGPENCRYPT=1\n";
        if (gw->LoadSettingsText("USERID = zaruvevu\rPASSWORD = Gate-Way-1\r", prof.c_str(), 8) != 0) return;
        if (gw->ConnectEx(0, nullptr, nullptr, nullptr) != 0) return;
        // The wait ends on a failed login as well as on a good one, so a refusal does not use up
        // the whole time limit; the second test then tells the two apart.
        ok = PollUntil([&] { return gw->fState == kConnLoggedIn || gw->fState == kConnFailed; }, 20) &&
             gw->fState == kConnLoggedIn;
    }
};

Link& TheLink() {
    // Built on the first call and shared by both message sizes, which keeps startup and login out
    // of the timed loop. A failed setup is kept too: later runs see ok false and skip without
    // another try.
    static Link link;
    return link;
}

void BM_FileOverLink(benchmark::State& state) {
    Link& link = TheLink();
    if (!link.ok) {
        state.SkipWithError("no server or no gateway login");
        return;
    }
    Gateway* gw = link.gw;
    const std::string text = MessageText(size_t(state.range(0)));
    for (auto _ : state) {
        if (gw->nextTransient > 19000) gw->nextTransient = 27;  // the gateway's ids wrap the same way
        // Emptied before each message, so that the wait below is ended by this message's close and
        // not by an earlier one. Only one message is under way at a time.
        gw->closed.clear();
        gw->confirmed.clear();
        int16_t tid = gw->Announce();
        gw->Name(tid, 0, 3, 0x8004, "bench@example.org,zaruvevu");
        gw->Name(tid, 0, 4, 0xC004, "demo,Demo Site");
        gw->Subject(tid, 0, "Bench message");
        gw->Stream(tid, 0, 6, text);
        gw->End(tid);
        // A close alone is not success: a message closed without a confirmation counts as not
        // filed.
        if (!PollUntil([&] { return !gw->closed.empty(); }, 60) || gw->confirmed.empty()) {
            std::string why = "message not filed: " + link.lastProblem;
            state.SkipWithError(why.c_str());
            return;
        }
    }
    // Counts the nominal text size, without the link's own overhead, so the figure compares
    // directly with the LMTP run.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileOverLink)->Arg(2048)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// dovecot's LMTP server in the foreground, on a loopback port of its own, storing in Maildir below
// a scratch folder; stopped with the bench.
struct Dovecot {
    zrtest::TempDir scratch{"coresrv-bench-lmtp"};
    pid_t pid = -1;
    int fd = -1;
    FILE* in = nullptr;
    bool ok = false;
    std::string why;
    static uint16_t FreePort() {
        // Binding to port 0 makes the kernel choose a free port, which getsockname then reads
        // back. The socket is closed again so that dovecot can bind the port itself; 0 is returned
        // if either call fails.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        uint16_t port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        close(s);
        return port;
    }
    Dovecot() {
        const std::string dir = scratch.path();
        if (access("/usr/sbin/dovecot", X_OK) != 0 || access("/usr/lib/dovecot/lmtp", X_OK) != 0) {
            why = "dovecot-lmtpd is not installed";
            return;
        }
        uint16_t port = FreePort();
        std::filesystem::create_directories(dir + "/mail");
        // Mail is stored as nobody, not as the user running the bench, so this folder must be
        // writable for everyone and the scratch folder above it (mode 0711) must let others pass
        // through.
        std::filesystem::permissions(dir + "/mail", std::filesystem::perms::all);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                              std::filesystem::perms::group_exec);
        std::ofstream conf(dir + "/dovecot.conf");
        // Run, state and log paths all lie below the scratch folder. The static userdb and passdb
        // accept any recipient without an account, and %u gives each one a Maildir of its own.
        conf << "base_dir = " << dir << "/run\nstate_dir = " << dir << "/state\nlog_path = " << dir
             << "/log\nprotocols = lmtp\nlisten = 127.0.0.1\nssl = no\nmail_location = maildir:" << dir
             << "/mail/%u\nfirst_valid_uid = 1\nmail_fsync = optimized\n"
             << "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" << dir << "/mail/%u\n}\n"
             << "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
             << "service lmtp {\n  inet_listener lmtp {\n    address = 127.0.0.1\n    port = " << port
             << "\n  }\n}\n";
        // Closed before the fork so that the whole configuration is on disk when dovecot reads it.
        conf.close();
        pid = fork();
        if (pid == 0) {
            if (!freopen((dir + "/out").c_str(), "w", stderr)) _exit(126);
            // With -F dovecot stays in the foreground as this very child, so pid is the process
            // the destructor signals and waits for. If exec fails, _exit leaves without running
            // the parent's exit handlers or flushing its copied buffers.
            execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", (dir + "/dovecot.conf").c_str(), nullptr);
            _exit(127);
        }
        // Connect once it listens (bounded wait).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            // A new socket for each try, as one whose connect failed can't portably be used again.
            // Setting fd back to -1 marks the try as failed, which the check after the loop relies
            // on.
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd < 0) {
            why = "dovecot did not listen";
            return;
        }
        in = fdopen(dup(fd), "r");
        // The greeting has to be read before LHLO is sent, or every later reply would be matched
        // to the wrong command. rfind with position 0 tests only the start of the line.
        ok = Reply().rfind("220", 0) == 0 && Command("LHLO bench.example.org").rfind("250", 0) == 0;
        if (!ok) why = "no LMTP greeting";
    }
    ~Dovecot() {
        // The stream was opened on a duplicate of fd, so both are closed, each once. waitpid then
        // blocks until dovecot has ended, and scratch is destroyed only after this body.
        if (in) fclose(in);
        if (fd >= 0) close(fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The last line of a (multi-line) reply.
    std::string Reply() {
        char line[1024];
        std::string last;
        while (fgets(line, sizeof line, in)) {
            last = line;
            // A hyphen after the code means more lines follow: "250-PIPELINING" reads on, "250 OK"
            // ends the reply. If the connection ends before any line, the result is empty and
            // matches no expected code.
            if (last.size() < 4 || last[3] != '-') break;
        }
        return last;
    }
    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // write may take only part of a large message, so the loop goes on from the first
            // unsent byte.
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // A failed send gives an empty reply, so callers need only the one test of the code.
    std::string Command(const std::string& line) { return Send(line + "\r\n") ? Reply() : std::string(); }
};

Dovecot& TheDovecot() {
    static Dovecot d;
    return d;
}

void BM_DovecotLmtpMaildir(benchmark::State& state) {
    Dovecot& d = TheDovecot();
    if (!d.ok) {
        state.SkipWithError(d.why.c_str());
        return;
    }
    const std::string text = MessageText(size_t(state.range(0)));
    for (auto _ : state) {
        // The steps run in protocol order and stop at the first unexpected code. LMTP answers the
        // data once per recipient, so with one recipient a single Reply keeps the connection in
        // step for the next message. The line break before the dot is needed because the text ends
        // without one.
        if (d.Command("MAIL FROM:<bench@example.org>").rfind("250", 0) != 0 ||
            d.Command("RCPT TO:<demo@demo.example>").rfind("250", 0) != 0 || d.Command("DATA").rfind("354", 0) != 0 ||
            !d.Send(text + "\r\n.\r\n") || d.Reply().rfind("250", 0) != 0) {
            state.SkipWithError("LMTP transaction failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Dovecot works in other processes, whose CPU time the bench would not see, so the rates rest on
// wall-clock time.
BENCHMARK(BM_DovecotLmtpMaildir)->Arg(2048)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
