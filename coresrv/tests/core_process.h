// The coresrv program as a child process of a test, on a data folder of its own seeded with the
// demo organisation: started, its port awaited, stopped with a signal.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct CoreProcess {
    pid_t pid = -1;
    uint16_t port = 0;  // 0 when the program did not name its port

    // Starts coresrv with its data in dir/data and its log in dir/log, the extra arguments last.
    explicit CoreProcess(const std::string& dir, const std::vector<std::string>& extra = {}) {
        std::string portFile = dir + "/port";
        std::filesystem::remove(portFile);
        std::vector<std::string> args = {ZR_BINARY_DIR "/coresrv/coresrv", "--port", "0", "--data", dir + "/data",
                                         "--fixture", ZR_SOURCE_DIR "/coresrv/fixtures/demo.txt", "--port-file",
                                         portFile};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (!freopen((dir + "/log").c_str(), "a", stderr)) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0) port = WaitForPortFile(dir, portFile);
    }
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;
    ~CoreProcess() { Stop(SIGKILL); }

    // Sends the signal and waits (at most 10 s) for the program to end: its wait status, or -2 when
    // it did not end (it is then killed), -1 when it was not running.
    int Stop(int sig = SIGTERM) {
        int status = -1;
        if (pid <= 0) return status;
        int pfd = int(syscall(SYS_pidfd_open, pid, 0));
        kill(pid, sig);
        pollfd p{pfd, POLLIN, 0};
        if (pfd >= 0 && poll(&p, 1, 10000) != 1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            status = -2;
        } else {
            waitpid(pid, &status, 0);
        }
        if (pfd >= 0) close(pfd);
        pid = -1;
        return status;
    }

private:
    // The program names its port by renaming a finished file into place. This waits for that rename
    // or for the program's end, not for a fixed time: a first start seeds the store and its
    // certificates, which takes seconds under a sanitizer on a busy machine. Two minutes at most.
    uint16_t WaitForPortFile(const std::string& dir, const std::string& portFile) {
        int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0) return 0;
        if (inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            close(watch);
            return 0;
        }
        int pfd = int(syscall(SYS_pidfd_open, pid, 0));
        uint16_t found = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            std::ifstream in(portFile);
            int p = 0;
            if (in >> p) {
                found = uint16_t(p);
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fds[2] = {{watch, POLLIN, 0}, {pfd, POLLIN, 0}};
            if (poll(fds, pfd >= 0 ? 2 : 1, int(left.count())) < 0 && errno != EINTR) break;
            if (pfd >= 0 && (fds[1].revents & POLLIN)) {
                // It ended; the file may still have come just before.
                std::ifstream last(portFile);
                if (last >> p) found = uint16_t(p);
                break;
            }
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
        if (pfd >= 0) close(pfd);
        close(watch);
        return found;
    }
};
