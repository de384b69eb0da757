// The sessions' command-line reader (session_line.h).
#include "svc/session_line.h"

#include "tcpconn/cmd_strm.h"

// Reads one command line into the caller's string and turns the stream's code into a SessionLine.
// The string is first sized to the capacity because RcvLine writes straight into it; it comes back
// empty on kNothing, kTimeout and kClosed.
SessionLine SessionReadLine(CCmdStrm* stream, std::string* line, const SessionLineRead& how) {
    line->clear();
    if (!stream) return SessionLine::kClosed;
    line->resize(how.capacity);
    size_t n = line->size();
    int partial = 0;
    const ZPErr r = stream->RcvLine(line->data(), &n, how.mode, &partial);
    if (r == kCmdStrmNoData) {
        line->clear();
        return SessionLine::kNothing;
    }
    if (r == kCmdStrmLineTooLong) {
        // Keeps the part that was read; the cap stops resize from growing the line.
        line->resize(n < line->size() ? n : line->size());
        return SessionLine::kTooLong;
    }
    if (r) {
        line->clear();
        return stream->Status(nullptr) == 3 ? SessionLine::kTimeout : SessionLine::kClosed;
    }
    line->resize(n);
    if (how.trimEnd)
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return SessionLine::kLine;
}
