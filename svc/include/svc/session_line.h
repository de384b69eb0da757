// Reading one command line of a client off the session's command stream, with one vocabulary of
// results for every line protocol.
#pragma once
#include <cstddef>
#include <string>

class CCmdStrm;

enum class SessionLine {
    kLine,     // a whole line (its line end taken off when asked)
    kNothing,  // no whole line has come yet
    kTooLong,  // a line past the limit: the stream dropped it up to its end; line holds its first bytes
    kTimeout,  // the stream timed out, also in the middle of a line
    kClosed,   // the connection ended
};

struct SessionLineRead {
    size_t capacity = 1024;  // the longest line taken, with its line end
    int mode = -1;           // the stream's line-end mode (CCmdStrm::RcvLine)
    bool trimEnd = true;     // CR and LF at the end are taken off
};

// One line the stream holds, without waiting for one.
SessionLine SessionReadLine(CCmdStrm* stream, std::string* line, const SessionLineRead& how);
