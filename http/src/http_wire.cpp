// The HTTP wire grammar: the stream in memory, request and header lines, the response head.
#include "http/http_wire.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tcpconn/cmd_strm.h"
#include "zp/zp_log.h"

// Turns bytes held in memory into the parts of an HTTP request head, and builds the text of a
// response head. CHTTPMemStream serves its input through a read position and a visible limit that
// Pause can move on, so a reader can meet half-arrived lines; what is sent is collected in
// fOutput. A received line can be judged by HTTPCheckHeadLine from its length and partial flag,
// then split by HTTPParseRequestLine or HTTPParseHeaderLine. In the other direction,
// HTTPWriteResponseHead joins the status line and header lines, passing each through the same
// cleaning. The parsers and writers keep no state between calls.
int32_t HTTPModuleLogLevel() { return gLogModules[kLogHTTP].level; }

// ---- the stream in memory ----

int CHTTPMemStream::Event() {
    // The codes are 0 for nothing to do, 1 for data to read and 2 for closed or at the end.
    // Closing wins over bytes that are still unread.
    if (fClosed) return 2;
    size_t visible = Visible();
    if (fPos < visible) {
        // Data, unless the reader has taken nothing since the last report and nothing new came
        // (a line still waiting for its end).
        if (fPos != fEventPos || visible != fEventVisible || !MoreToCome()) {
            // Remembers what was reported, so that a reader that leaves half a line in place is
            // not told of the same bytes again and again. With position 10 and 30 bytes visible,
            // the second call gives 0 until either number changes. Once no more input can come the
            // report is repeated, because RcvLine will then hand out an unended rest.
            fEventPos = fPos;
            fEventVisible = visible;
            return 1;
        }
        return 0;
    }
    return MoreToCome() ? 0 : 2;
}

void CHTTPMemStream::Pause(uint32_t) {
    // Shows fStep more bytes, counted from the visible limit or the read position, whichever is
    // further, and never past the input. With 100 bytes of input, 40 visible, a lower read
    // position and a step of 25, the limits run 65, 90, 100. A step of zero changes nothing.
    if (fStep) fVisible = std::min(fInput.size(), std::max(fVisible, fPos) + fStep);
}

ZPErr CHTTPMemStream::Rcv(void* buffer, size_t* length) {
    if (!buffer || !length) return kCmdStrmBadArg;
    // The length goes in as the buffer's size and comes out as the count received. It is zeroed
    // before the state checks, so a failed call reports no bytes.
    size_t want = *length;
    *length = 0;
    if (fClosed) return kHTTPErrClosed;
    // The position is capped at the visible limit before subtracting; otherwise a position beyond
    // it would wrap the unsigned result to a huge count.
    size_t held = Visible() - std::min(Visible(), fPos);
    // An empty stream has two answers: kHTTPErrNoLine means try again later, kHTTPErrClosed means
    // nothing will follow.
    if (!held) return MoreToCome() ? kHTTPErrNoLine : kHTTPErrClosed;
    size_t n = std::min(want, held);
    memcpy(buffer, fInput.data() + fPos, n);
    fPos += n;
    *length = n;
    return 0;
}

ZPErr CHTTPMemStream::RcvLine(char* buffer, size_t* length, int* partial) {
    if (!buffer || !length || *length == 0) return kCmdStrmBadArg;
    // One byte of the caller's buffer is kept for the terminating zero, which is why a length of 0
    // is refused above.
    size_t capacity = *length - 1;
    *length = 0;
    if (fClosed) return kHTTPErrClosed;
    size_t held = Visible() - std::min(Visible(), fPos);
    const auto* data = reinterpret_cast<const uint8_t*>(fInput.data() + fPos);
    size_t n = FindLineEnd(data, held, capacity, -1);
    // Zero from FindLineEnd is taken as no line to hand out yet. Nothing is consumed on the error
    // returns, so the next call sees the same bytes from their start.
    if (n == 0) {
        if (held && !MoreToCome()) n = held;  // the last bytes before the end
        else return held || MoreToCome() ? kHTTPErrNoLine : kHTTPErrClosed;
    }
    memcpy(buffer, data, n);
    fPos += n;
    // Only a full CR LF counts as the end and is cut off: "ab\r\n" moves the position by 4 and
    // returns "ab" with length 2. A piece without it keeps all its bytes and sets partial to 1,
    // which HTTPCheckHeadLine needs to tell an unended line from a whole one.
    bool ended = n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
    if (ended) n -= 2;
    buffer[n] = 0;
    *length = n;
    if (partial) *partial = ended ? 0 : 1;
    return 0;
}

ZPErr CHTTPMemStream::Send(const void* data, size_t length) {
    if (fClosed) return kHTTPErrClosed;
    fOutput.append(static_cast<const char*>(data), length);
    return 0;
}

// ---- the request head ----

namespace {

bool WireBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && WireBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && WireBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

HTTPHeadLineFault HTTPCheckHeadLine(const char* line, size_t length, bool partial) {
    // The order of the tests matters: a partial line within the limit merely lacks its end, while
    // a partial one beyond it is too long, as is a complete one. Only complete lines of allowed
    // length are searched for stray NUL, CR and LF bytes.
    if (partial && length <= kHTTPLineMax) return HTTPHeadLineFault::unended;
    if (partial || length > kHTTPLineMax) return HTTPHeadLineFault::tooLong;
    if (memchr(line, 0, length) || memchr(line, '\r', length) || memchr(line, '\n', length))
        return HTTPHeadLineFault::control;
    return HTTPHeadLineFault::none;
}

bool HTTPParseRequestLine(std::string_view line, HTTPRequestLine* out) {
    *out = HTTPRequestLine{};
    // Words separated by blanks; a fourth and later ones are ignored.
    std::string_view words[3];
    int count = 0;
    size_t p = 0;
    while (count < 3) {
        while (p < line.size() && WireBlank(line[p])) p++;
        if (p >= line.size()) break;
        size_t start = p;
        while (p < line.size() && !WireBlank(line[p])) p++;
        words[count++] = line.substr(start, p - start);
    }
    // A method and a target are the least that is accepted. On failure the output stays in its
    // cleared state.
    if (count < 2) return false;
    out->method = words[0];
    std::string_view target = words[1];
    // An absolute URI keeps its path (and query) only.
    if ((target.size() >= 7 && strncasecmp(target.data(), "http://", 7) == 0) ||
        (target.size() >= 8 && strncasecmp(target.data(), "https://", 8) == 0)) {
        size_t slash = target.size() > 8 ? target.find('/', 8) : std::string_view::npos;
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    out->target = target;
    if (count < 3) {
        // A line with no version word is the old HTTP/0.9 form. The number follows the same major
        // * 256 + minor rule: 0 * 256 + 9.
        out->clientVersion = 9;
        return true;
    }
    out->version = words[2];
    if (out->version.size() >= 5 && strncasecmp(out->version.data(), "HTTP/", 5) == 0) {
        // The version as the session keeps its text: at most 79 characters.
        char text[80];
        size_t n = std::min(out->version.size(), sizeof text - 1);
        memcpy(text, out->version.data(), n);
        text[n] = 0;
        int major = 0, minor = 0;
        sscanf(text + 5, "%d.%d", &major, &minor);
        // Both numbers are held to one byte, so that the minor part cannot spill into the major
        // one. "HTTP/1.1" gives 257, which AppendStatusLine splits again with a shift and a mask.
        major = std::clamp(major, 0, 255);
        minor = std::clamp(minor, 0, 255);
        out->clientVersion = major * 256 + minor;
    }
    return true;
}

bool HTTPParseHeaderLine(std::string_view line, HTTPHeaderLine* out) {
    size_t nameEnd = 0;
    while (nameEnd < line.size() && !WireBlank(line[nameEnd]) && line[nameEnd] != ':') nameEnd++;
    // Blanks and colons are skipped only up to the value's first other character, so colons inside
    // the value survive: "Host: a.b:80" gives "Host" and "a.b:80".
    size_t v = nameEnd;
    while (v < line.size() && (WireBlank(line[v]) || line[v] == ':')) v++;
    size_t vEnd = line.size();
    while (vEnd > v && WireBlank(line[vEnd - 1])) vEnd--;
    *out = HTTPHeaderLine{};
    // A line without a name or without a value is refused, with the output already cleared.
    if (nameEnd == 0 || vEnd == v) return false;
    out->name = line.substr(0, nameEnd);
    out->value = line.substr(v, vEnd - v);
    return true;
}

std::string_view HTTPFoldedText(std::string_view line) { return TrimBlanks(line); }

bool HTTPConnectionListsClose(std::string_view list) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = TrimBlanks(list.substr(0, comma));
        // The whole item must match, in any letter case: "keep-alive, Close" is true, while
        // "closed" has six characters and is not.
        if (item.size() == 5 && strncasecmp(item.data(), "close", 5) == 0) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// ---- the response head ----

const char* HTTPStatusText(int32_t status) {
    switch (status) {
        case 0:
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Authentication Failed";
        case 402: return "Payment Required";
        case 403: return "Permission Denied";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Out Of Range";
        case 417: return "Expectation Failed";
        case 422: return "Bad Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Server Overload";
        case 504: return "Gateway Timeout";
        case 505: return "Unsupported HTTP Version";
        case 507: return "Insufficient Storage";
        default: break;
    }
    // Codes not listed get a text by their hundred: 299 gives "OK" and 499 "Request Failed".
    // Anything outside 200 to 499, such as 150 or 599, ends as "Internal Server Error".
    if (status >= 200 && status < 300) return "OK";
    if (status >= 300 && status < 400) return "Moved";
    if (status >= 400 && status < 500) return "Request Failed";
    return "Internal Server Error";
}

namespace {

// Appends the line cleaned: a line is formatted into 2048 bytes, cleaned, and sent with at most
// 2046 characters.
void AppendCleanHeadLine(std::string& out, std::string_view line) {
    // The cut comes before the cleaning, so removed bytes are not made up from further on: a line
    // of 3000 bytes with five control bytes among its first 2047 leaves 2042 characters.
    line = line.substr(0, kHTTPHeadLineMax + 1);
    const size_t start = out.size();
    // Copies runs of kept bytes and drops control bytes other than tab, so "a\r\nb" becomes "ab"
    // and one entry cannot break into two header lines. The cast to uint8_t keeps bytes from 0x80
    // up, which a signed char would make negative.
    for (size_t i = 0; i < line.size();) {
        size_t j = i;
        while (j < line.size() && (uint8_t(line[j]) >= 0x20 || line[j] == '\t')) j++;
        out.append(line.substr(i, j - i));
        i = j + 1;  // past the control byte that ended the run
    }
    // Measured from start, because out may already hold earlier lines that must not be shortened.
    if (out.size() - start > kHTTPHeadLineMax) out.resize(start + kHTTPHeadLineMax);
}

void AppendNumber(std::string& out, int64_t n) {
    // Enough for any int64_t, which needs at most 19 digits and a sign, so the conversion cannot
    // run out of room.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, size_t(r.ptr - digits));
}

}  // namespace

std::string HTTPCleanHeadLine(std::string_view line) {
    std::string out;
    out.reserve(std::min(line.size(), kHTTPHeadLineMax));
    AppendCleanHeadLine(out, line);
    return out;
}

void HTTPCleanHeadLineInPlace(std::string* line) {
    // Cuts, cleans and cuts again in the same order as AppendCleanHeadLine; both must change
    // together to keep giving the same text.
    if (line->size() > kHTTPHeadLineMax + 1) line->resize(kHTTPHeadLineMax + 1);
    line->erase(std::remove_if(line->begin(), line->end(), [](char c) { return uint8_t(c) < 0x20 && c != '\t'; }),
                line->end());
    if (line->size() > kHTTPHeadLineMax) line->resize(kHTTPHeadLineMax);
}

namespace {

void AppendStatusLine(std::string& out, int32_t version, int32_t status, std::string_view reason) {
    std::string line = "HTTP/";
    AppendNumber(line, version >> 8);
    line += '.';
    AppendNumber(line, version & 0xFF);
    line += ' ';
    AppendNumber(line, status);
    line += ' ';
    // An empty reason falls back to the standard text: version 257 and status 404 give "HTTP/1.1
    // 404 Not Found". The line end is left to the caller.
    line += reason.empty() ? std::string_view(HTTPStatusText(status)) : reason;
    AppendCleanHeadLine(out, line);
}

}  // namespace

std::string HTTPStatusLine(int32_t version, int32_t status, std::string_view reason) {
    std::string out;
    AppendStatusLine(out, version, status, reason);
    return out;
}

std::string HTTPWriteResponseHead(const HTTPResponseHead& head) {
    size_t size = 64 + head.reason.size();
    for (const std::string& l : head.lines) size += std::min(l.size(), kHTTPHeadLineMax) + 2;
    std::string out;
    // The extra 14 bytes are the 12 of the X-Bogus line and the 2 of the closing blank line.
    out.reserve(size + 14);
    AppendStatusLine(out, head.version, head.status, head.reason);
    out += "\r\n";
    for (const std::string& l : head.lines) {
        AppendCleanHeadLine(out, l);
        out += "\r\n";
    }
    // The size is tested before the closing blank line is added. A head of 255 to 258 bytes at
    // this point grows by 12, to 267 to 270, and so leaves that range.
    if (out.size() >= 255 && out.size() <= 258) out += "X-Bogus: 1\r\n";
    out += "\r\n";
    return out;
}
