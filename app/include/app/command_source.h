// Where console commands come from besides the menu: lines on standard input (an interactive
// run) and lines on the program's local control socket (a Unix stream socket in the program
// folder, readable by its owner only). Each line is one command id in decimal; readers run on
// their own threads and queue the ids, and the kernel side takes them one at a time, so every
// command runs on the kernel thread, one after the other.
#pragma once

#include <cstdint>

#include "zp/zp_task.h"

class CommandSource {
public:
    static constexpr int kMaxQueued = 256;
    static constexpr int kMaxLine = 64;

    CommandSource() = default;
    ~CommandSource();
    CommandSource(const CommandSource&) = delete;
    CommandSource& operator=(const CommandSource&) = delete;

    // Reads lines from a descriptor (standard input) until its end. The descriptor stays open.
    bool StartReader(int fd);
    // Listens on a Unix socket at path (an old socket file there is replaced). Each connection
    // may send several lines; every line is answered "OK <id>\n", "ERR bad command\n" or
    // "ERR busy\n" when the queue is full.
    bool StartSocket(const char* path);
    // Stops the threads and removes the socket file.
    void Stop();

    // The task to wake (event 0x10000) when a command arrives; null for none.
    void SetWakeTask(ZPTaskID task);
    // The oldest queued command; false when none waits.
    bool Next(int32_t* id);
    // The same, waiting up to timeoutMs for one to arrive (outside the task kernel).
    bool WaitNext(int32_t* id, int timeoutMs);

    // A line's command id: optional blanks, decimal digits, optional blanks. False for anything
    // else, also for a number beyond 32 bits.
    static bool ParseLine(const char* line, int32_t* id);

private:
    struct State;
    State* m_state = nullptr;
    State* Ensure();
};
