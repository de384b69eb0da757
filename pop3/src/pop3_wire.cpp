// The POP3 wire helpers.
#include "pop3/pop3_wire.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

bool POP3NextToken(std::string_view* rest, std::string_view* token) {
    size_t i = 0;
    while (i < rest->size() && IsBlank((*rest)[i])) i++;
    size_t j = i;
    while (j < rest->size() && !IsBlank((*rest)[j])) j++;
    if (i == j) {
        *rest = std::string_view();
        return false;
    }
    *token = rest->substr(i, j - i);
    *rest = rest->substr(j);
    return true;
}

std::string POP3CommandWord(std::string_view line, std::string_view* rest) {
    std::string_view r = line, t;
    std::string word;
    if (POP3NextToken(&r, &t)) {
        word.assign(t.substr(0, 255));
        for (char& c : word) c = char(std::toupper(uint8_t(c)));
    }
    if (rest) *rest = r;
    return word;
}

int32_t POP3Number(std::string_view token) {
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) negative = token[i++] == '-';
    if (i == token.size()) return 0;
    int64_t v = 0;
    for (; i < token.size(); i++) {
        if (token[i] < '0' || token[i] > '9') return 0;
        if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (token[i] - '0');
    }
    if (negative) return v > int64_t(INT32_MAX) ? INT32_MIN : int32_t(-v);
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

std::string POP3Timestamp(int year, int month, int day, int hour, int minute, int second, long task,
                          std::string_view host) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "<%4d%02d%02d%02d%02d%02d.%ld@%.*s>", year, month, day, hour, minute, second,
                  task, int(host.size() > 255 ? 255 : host.size()), host.data());
    return buf;
}

bool POP3SplitAPOP(std::string_view argument, std::string* user, std::string* digest) {
    while (!argument.empty() && IsBlank(argument.back())) argument.remove_suffix(1);
    while (!argument.empty() && IsBlank(argument.front())) argument.remove_prefix(1);
    size_t blank = argument.find_last_of(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view name = argument.substr(0, blank), d = argument.substr(blank + 1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty() || d.empty()) return false;
    user->assign(name);
    digest->assign(d);
    return true;
}

bool POP3IsDigest(std::string_view digest) {
    if (digest.size() != 32) return false;
    for (char c : digest)
        if (!std::isxdigit(uint8_t(c))) return false;
    return true;
}

std::vector<std::string> POP3Capabilities(bool offerSTLS, bool offerUser) {
    std::vector<std::string> lines = {"+OK Capability list follows", "TOP"};
    if (offerUser) lines.push_back("USER");
    lines.insert(lines.end(), {"PIPELINING", "UIDL"});
    if (offerSTLS) lines.push_back("STLS");
    lines.push_back(".");
    return lines;
}

uint64_t POP3MessageOctets(std::string_view wire) {
    uint64_t octets = 0;
    size_t pos = 0;
    while (pos < wire.size()) {
        size_t end = wire.find("\r\n", pos);
        size_t next = end == std::string_view::npos ? wire.size() : end + 2;
        std::string_view line = wire.substr(pos, (end == std::string_view::npos ? wire.size() : end) - pos);
        if (line == "." && next == wire.size()) break;
        octets += line.size() + 2;
        if (!line.empty() && line[0] == '.') octets--;
        pos = next;
    }
    return octets;
}

std::string POP3TopText(std::string_view wire, int32_t bodyLines) {
    std::string out;
    size_t pos = 0;
    bool inBody = false;
    int32_t left = bodyLines;
    while (pos < wire.size()) {
        size_t end = wire.find("\r\n", pos);
        size_t next = end == std::string_view::npos ? wire.size() : end + 2;
        std::string_view line = wire.substr(pos, (end == std::string_view::npos ? wire.size() : end) - pos);
        if (line == "." && next == wire.size()) break;
        if (!inBody) {
            out.append(line).append("\r\n");
            if (line.empty()) inBody = true;
        } else if (left > 0) {
            out.append(line).append("\r\n");
            left--;
        } else {
            break;
        }
        pos = next;
    }
    out.append(".\r\n");
    return out;
}

void POP3FinishText(std::string* wire) {
    if (!wire->empty() && wire->back() != '\n') wire->append("\r\n");
    if (wire->size() >= 3 && wire->compare(wire->size() - 3, 3, ".\r\n") == 0 &&
        (wire->size() == 3 || (*wire)[wire->size() - 4] == '\n'))
        return;
    wire->append(".\r\n");
}

void POP3OctetCounter::Add(std::string_view bytes) {
    for (char c : bytes) {
        if (fLineStart && c == '.') fDotLines++;
        fLineStart = fLast == '\r' && c == '\n';
        fLast = c;
    }
    fBytes += bytes.size();
    // The tail: the last kTail bytes of what came before and of bytes.
    if (bytes.size() >= kTail) {
        std::memcpy(fTail, bytes.data() + bytes.size() - kTail, kTail);
        fTailSize = kTail;
        return;
    }
    const size_t keep = std::min(fTailSize, kTail - bytes.size());
    std::memmove(fTail, fTail + fTailSize - keep, keep);
    std::memcpy(fTail + keep, bytes.data(), bytes.size());
    fTailSize = keep + bytes.size();
}

uint64_t POP3OctetCounter::Octets() const {
    // What POP3FinishText appends depends on the last four bytes alone (and on whether the text
    // is exactly ".\r\n"), which the tail holds whenever the text is longer than it.
    std::string tail(fTail, fTailSize);
    POP3FinishText(&tail);
    POP3OctetCounter closed = *this;
    closed.Add(std::string_view(tail).substr(fTailSize));
    // Every byte of the closed text counts but a doubled "." of each line that begins with one,
    // and the final "." line with its CRLF (whose "." is such a line's) is no part of the message.
    const std::string_view end(closed.fTail, closed.fTailSize);
    const bool dotLine = closed.fBytes == 3 ? end == ".\r\n" : end.size() >= 5 && end.substr(end.size() - 5) == "\r\n.\r\n";
    return closed.fBytes - closed.fDotLines - (dotLine ? 2 : 0);
}
