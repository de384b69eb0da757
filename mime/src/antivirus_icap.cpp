// The ICAP client: request head, chunked body and the response reader.
#include "mime/icap_client.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tcpconn/cmd_strm.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_log.h"

namespace {

// Speaks the client side of ICAP over one TCP connection and reduces a reply to its status and
// headers. The order of calls is Init, SetRequestHeader, SendRequest, then for a request with a
// body SendMoreRequest, once more with null data to end it, and GetResponse. GetResponse runs a
// state machine over lines: ReadHeaderLine stores the ICAP headers and learns which encapsulated
// parts follow, and those are read and dropped. Conn and Stream are owned as a pair; once Release
// has freed them, sending and reading return errors until Init runs again.
constexpr uint32_t kICAPConnectSeconds = 60;
constexpr uint32_t kICAPDefaultResponseSeconds = 60;
constexpr size_t kICAPChunk = 4096;
// DiscardBodyChunk reads into Reason, so this must not exceed the size of that array.
constexpr size_t kICAPDiscardPiece = 1024;
// Counts polls that report data but yield no whole line; the next one after these takes the bytes
// as they are.
constexpr int kICAPRawLineAfterPolls = 50;

// Shared by all clients and atomic, so it can be changed while another thread is reading a
// response.
std::atomic<uint32_t> gICAPResponseSeconds{kICAPDefaultResponseSeconds};

// Parts of a response in the order they are read; a part the Encapsulated header does not name is
// skipped.
enum { kICAPHeaders = 0, kICAPSkipHeader = 1, kICAPBody = 2, kICAPDone = 3 };

}  // namespace

void ICAPSetResponseTimeout(uint32_t seconds) { gICAPResponseSeconds = seconds ? seconds : kICAPDefaultResponseSeconds; }
uint32_t ICAPResponseTimeout() { return gICAPResponseSeconds; }

CICAPClient::~CICAPClient() {
    Release();
    RequestHeaders.clear();
    ResponseHeaders.clear();
}

// The stream goes first because it was set up on top of the connection. Both pointers are cleared,
// so a second call does nothing.
void CICAPClient::Release() {
    if (Stream) {
        Stream->Term();
        delete Stream;
        Stream = nullptr;
    }
    if (Conn) {
        (void)Conn->Close(true, 0);
        delete Conn;
        Conn = nullptr;
    }
}

void CICAPClient::LogPrintf(int level, const char* format, ...) {
    if (!Log || !format) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(LogBuffer, sizeof LogBuffer, format, ap);
    va_end(ap);
    Log(level, "%s", LogBuffer);
}

// Prepares the connection objects without connecting. It may be called again for another server,
// as the engine's Init does; request headers set before stay. Port 0 becomes 80 and a host is cut
// at 255 characters.
int32_t CICAPClient::Init(const char* host, uint32_t port, uint16_t timeoutSeconds) {
    if (!host || !*host) return -1;
    Release();
    Host.assign(host, strnlen(host, 255));
    Port = port ? port : 80;
    Conn = new (std::nothrow) CTCPConn();
    // Made only if the connection was; Release copes with the half-made pair.
    Stream = Conn ? new (std::nothrow) CCmdStrm() : nullptr;
    if (!Conn || !Stream) {
        LogPrintf(1, "Error initializing ICAP client: not enough memory");
        Release();
        return 1002;
    }
    ZPErr e = Stream->Init(Conn, timeoutSeconds, 1, 1023, 1023);
    if (e) {
        LogPrintf(1, "Error initializing ICAP client: error %d", int(e));
        Release();
        return e;
    }
    return 0;
}

// Replaces a header of the same name, compared without case, or adds one at the end. A null or
// empty value stays stored, but SendRequest leaves such a header out, so this also switches one
// off.
int32_t CICAPClient::SetRequestHeader(const char* name, const char* value) {
    if (!name) return 0;
    try {
        for (auto& p : RequestHeaders)
            if (strcasecmp(p.first.c_str(), name) == 0) {
                p.second = value ? value : "";
                return 0;
            }
        RequestHeaders.emplace_back(name, value ? value : "");
    } catch (const std::bad_alloc&) {
        return 1002;
    }
    return 0;
}

int32_t CICAPClient::SendLine(const char* text) {
    if (!Stream) return 7151;
    LogPrintf(5, "scanStream: Snd: %s", LogEscapeText(text, 250).c_str());
    return Stream->SndLineNoVA(text, strlen(text));
}

// Connects and sends the request line, the headers, a blank line and then block as it is, without
// chunk sizes. A failed connect releases both objects, so Init is needed before another try.
int32_t CICAPClient::SendRequest(const char* method, const char* url, bool keepAlive, const void* block,
                                 size_t length) {
    if (!method || !*method) {
        LogPrintf(1, "Invalid Method in CICAPClient::SendRequest");
        return -1;
    }
    if (!url || !*url) {
        LogPrintf(1, "Invalid URL in CICAPClient::SendRequest");
        return -1;
    }
    if (Host.empty() || Port == 0) {
        LogPrintf(1, "Invalid Server in CICAPClient::SendRequest");
        return -1;
    }
    if (!Conn || !Stream) return 7151;
    ZPErr e = Conn->Connect(Host.c_str(), uint16_t(Port), kICAPConnectSeconds);
    if (e) {
        LogPrintf(1, "scanStream: Error connecting to %s:%d: remote host did not respond",
                  LogEscapeText(Host.c_str(), 255).c_str(), int(Port));
        Release();
        return e;
    }
    (void)Conn->SetSockOption(kTCPOptNoDelay);
    // From here on the response limit replaces the timeout that Init gave the stream.
    Stream->SetTimeout(gICAPResponseSeconds);
    // The head leaves in one send where it fits.
    Stream->HoldSends();
    // 1113 is the longest request line with its NUL: 79 for the method, 1 blank, 1023 for the URL
    // and 9 for the version make 1112. A header line needs at most 80 + 2 + 1023 = 1105.
    snprintf(LineBuffer, 1113, "%.79s %.1023s ICAP/1.0", method, url);
    (void)SendLine(LineBuffer);
    LogPrintf(5, "scanStream: Issuing GET command: '%s'", LogEscapeText(LineBuffer, 250).c_str());
    snprintf(LineBuffer, 1113, "Host: %s:%d", Host.c_str(), int(Port));
    (void)SendLine(LineBuffer);
    snprintf(LineBuffer, 1113, "Connection: %s", keepAlive ? "Keep-Alive" : "Close");
    (void)SendLine(LineBuffer);
    for (const auto& p : RequestHeaders) {
        // Connection has already been written from keepAlive, so a stored one would send it twice.
        if (p.first.empty() || p.second.empty() || strcasecmp(p.first.c_str(), "Connection") == 0) continue;
        snprintf(LineBuffer, 1113, "%.80s: %.1023s", p.first.c_str(), p.second.c_str());
        (void)SendLine(LineBuffer);
    }
    int32_t r = SendLine("");
    if (r == 0 && block && length) r = Stream->SendData(block, length);
    // Runs even after an error, so the stream is not left holding its sends; the earlier error is
    // the one returned.
    ZPErr released = Stream->ReleaseSends();
    return r ? r : released;
}

// Sends data in chunks of at most 4096 bytes, each with its size in hex. 5000 bytes go out as
// "1000" with 4096 bytes and "388" with 904. Null data with length 0 ends the body instead; a
// pointer with length 0 sends nothing.
int32_t CICAPClient::SendMoreRequest(const void* data, uint64_t length, bool keepAlive) {
    if (!data && length == 0) {
        if (!Stream) return 7151;
        const char* end = keepAlive ? "0\r\n\r\n" : "0; ieof\r\n\r\n";
        LogPrintf(5, "scanStream: SendMoreRequest: end of body%s", keepAlive ? "" : " (ieof)");
        return Stream->SendData(end, strlen(end));
    }
    if (!Stream) return 7151;
    const auto* p = static_cast<const uint8_t*>(data);
    int32_t r = 0;
    while (length > 0) {
        size_t n = size_t(std::min<uint64_t>(length, kICAPChunk));
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", n);
        // Size, data and line end are held so that they can leave together.
        Stream->HoldSends();
        r = Stream->SendData(size, strlen(size));
        if (r == 0) r = Stream->SendData(p, n);
        if (r == 0) r = Stream->SendData("\r\n", 2);
        ZPErr released = Stream->ReleaseSends();
        if (r == 0) r = released;
        if (r) {
            LogPrintf(5, "scanStream: SendMoreRequest: send failed: %d", int(r));
            return r;
        }
        // Checked after every chunk, so that a long body stops soon after the connection is lost.
        if ((r = CheckConnection())) return r;
        p += n;
        length -= n;
    }
    return r;
}

// Gives 7101 for a closed stream or a network that is down and 7103 for a timeout. Other events
// give 0, data included: a reply that comes early is left for GetResponse.
int32_t CICAPClient::CheckConnection(int32_t) {
    if (!Stream) return 7101;
    if (!TCPNetworkAlive()) {
        Stream->Close();
        return 7101;
    }
    switch (Stream->Event(1)) {
        case kStrmEventClosed: return 7101;
        case kStrmEventTimeout: return 7103;
        default: return 0;
    }
}

// Repeated names overwrite the value in place, even when the list is full; a new name beyond
// kMaxResponseHeaders gives null. The returned pointer is good only until the next header is
// added.
std::pair<std::string, std::string>* CICAPClient::SetResponseHeader(const std::string& name,
                                                                     const std::string& value) {
    for (auto& p : ResponseHeaders)
        if (strcasecmp(p.first.c_str(), name.c_str()) == 0) {
            p.second = value;
            return &p;
        }
    if (ResponseHeaders.size() >= kMaxResponseHeaders) return nullptr;
    ResponseHeaders.emplace_back(name, value);
    return &ResponseHeaders.back();
}

// Where the reading of an ICAP response stands: its part, the offsets of the encapsulated parts,
// the header a continuation line adds to, and the result so far.
struct CICAPClient::tResponseRead {
    int state = kICAPHeaders;
    // -1 means not named in the Encapsulated header; 0 is a real offset.
    long resHdr = -1, resBody = -1;
    // An index, because a pointer would dangle when the list grows. -1 means the last header was
    // not stored.
    int lastHeader = -1;  // index into ResponseHeaders
    int32_t result = 0;
};

// One line of the response's ICAP headers: the status line, a header, a continuation, or the
// blank line that ends them (the encapsulated parts follow).
void CICAPClient::ReadHeaderLine(const char* line, tResponseRead& r) {
    // Only the first status line counts. "ICAP/1.0 204 No Content" gives Status 204 and Reason
    // "No", since %s stops at a blank.
    if (Status == 0 && strncmp(line, "ICAP/1.0 ", 9) == 0) {
        int code = 0;
        char reason[1024] = {0};
        if (sscanf(line, "ICAP/1.0 %d %1023s", &code, reason) >= 1) {
            Status = uint32_t(code);
            snprintf(Reason, sizeof Reason, "%s", reason);
        }
        return;
    }
    if (!*line) {
        // With "res-hdr=0, res-body=137" the HTTP head is skipped first, then the body; with
        // neither name the response ends here.
        r.state = r.resHdr != -1 ? kICAPSkipHeader : r.resBody != -1 ? kICAPBody : kICAPDone;
        return;
    }
    if (*line == ' ' || *line == '\t') {
        if (r.lastHeader < 0) return;
        auto& value = ResponseHeaders[size_t(r.lastHeader)].second;
        // Caps the joined value at kMaxHeaderValue; the inner min keeps the unsigned subtraction
        // from wrapping. The blank that opens the line is kept, and ScanResultFromViolations can
        // use such a tab as a separator.
        size_t add = std::min(strlen(line), kMaxHeaderValue - std::min(kMaxHeaderValue, value.size()));
        try {
            value.append(line, add);
        } catch (const std::bad_alloc&) {
            r.result = 1002;
            r.state = kICAPDone;
        }
        LogPrintf(5, "scanStream: GetResponse: SetValue: '%s'", LogEscapeText(value.c_str(), 200).c_str());
        return;
    }
    const char* colon = strchr(line, ':');
    if (!colon) {
        LogPrintf(5, "scanStream: GetResponse: invalid header");
        return;
    }
    std::string name(line, size_t(colon - line));
    while (!name.empty() && isspace(uint8_t(name.back()))) name.pop_back();
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    std::pair<std::string, std::string>* stored = nullptr;
    try {
        stored = SetResponseHeader(name, std::string(v, strnlen(v, kMaxHeaderValue)));
    } catch (const std::bad_alloc&) {
        r.result = 1002;
        r.state = kICAPDone;
        return;
    }
    LogPrintf(5, "scanStream: GetResponse: SetHeader('%s', '%s')==%p", LogEscapeText(name.c_str(), 80).c_str(),
              LogEscapeText(v, 200).c_str(), static_cast<void*>(stored));
    // A header that was not stored sets -1, so its continuation lines are dropped instead of
    // joining the header before it.
    r.lastHeader = stored ? int(stored - ResponseHeaders.data()) : -1;
    // The offsets matter only as a sign that a part is present, as the parts are read in sequence
    // up to their ends.
    if (strcasecmp(name.c_str(), "Encapsulated") == 0) {
        const char* p = v;
        while (*p) {
            if (strncasecmp(p, "res-hdr=", 8) == 0) r.resHdr = strtol(p + 8, nullptr, 10);
            else if (strncasecmp(p, "res-body=", 9) == 0) r.resBody = strtol(p + 9, nullptr, 10);
            const char* comma = strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
            while (*p == ' ') p++;
        }
    }
}

// One chunk of an encapsulated body, its size on line: read and dropped. False (the response is
// done) at the last chunk, a size that does not read, or a chunk whose bytes do not all come.
bool CICAPClient::DiscardBodyChunk(const char* line) {
    unsigned long size = 0;
    // %lx stops at the first character that is not hex, so "1000;x" reads as 4096 and a chunk
    // extension is ignored.
    if (sscanf(line, "%lx", &size) != 1 || size == 0) return false;
    unsigned long left = size;
    while (left > 0) {
        size_t piece = std::min<size_t>(left, kICAPDiscardPiece);
        int32_t rr = Stream->Rcv(Reason, &piece);
        if (rr == kCmdStrmNoData) {
            // The chunk's bytes follow: wait for them (the inactivity limit still holds).
            int ev = Stream->Event(0) & 0xFFFF;
            if (ev == kStrmEventClosed || ev == kStrmEventTimeout) break;
            if (ev != kStrmEventData) Conn->WaitForEvent(std::min<uint32_t>(Stream->QuietMillis(1000), 1000));
            continue;
        }
        if (rr) break;
        left -= piece;
    }
    // Reason served as the scratch buffer and now holds body bytes.
    Reason[0] = 0;
    if (left) return false;
    char crlf[2];
    size_t two = 2;
    (void)Stream->Rcv(crlf, &two);
    return true;
}

// Returns 0 when a response was read, whatever its status, so the caller must look at Status too.
// If the network goes down before a status line, both are 0, which AVStreamFinish turns into 1.
int32_t CICAPClient::GetResponse() {
    Status = 0;
    Reason[0] = 0;
    if (!Stream || !Conn) return kCmdStrmClosed;
    tResponseRead rd;
    int noLinePolls = 0;
    int lastState = -1, lastEvent = -1;
    unsigned repeated = 0;
    uint32_t idleWaits = 0;
    while (rd.state != kICAPDone && TCPNetworkAlive()) {
        // Lines already buffered are taken before the stream's events, so that a server that
        // answers and closes at once is read to its end.
        size_t n = 1113;
        int32_t r = Stream->RcvLine(LineBuffer, &n, 0, nullptr);
        if (r == kCmdStrmNoData) {
            int event = Stream->Event(0) & 0xFFFF;
            // Logged only when state or event changes; repeats are counted and reported with the
            // next change.
            if (rd.state != lastState || event != lastEvent) {
                if (repeated)
                    LogPrintf(5, "scanStream: GetResponse: state=%d, event=%d repeated %u more times", lastState,
                              lastEvent, repeated);
                LogPrintf(5, "scanStream: GetResponse: state=%d, event=%d", rd.state, event);
                lastState = rd.state;
                lastEvent = event;
                repeated = 0;
            } else {
                repeated++;
            }
            if (event == kStrmEventClosed || event == kStrmEventTimeout) {
                LogPrintf(5, "scanStream: GetResponse: %s", event == kStrmEventClosed ? "closed" : "timeout");
                // No status line: nothing was scanned, and the caller must not take it for clean.
                if (Status == 0) rd.result = kCmdStrmClosed;
                break;
            }
            if (event != kStrmEventData) {
                // Nothing new: sleep until the socket or the inactivity limit has something to say.
                uint32_t wait = Stream->QuietMillis(1000);
                // The first five idle polls just yield, later ones sleep for up to a second. A
                // wait of 0 yields too, so that the next poll can see the timeout.
                if (idleWaits++ < 5 || wait == 0) ZPTaskYield();
                else Conn->WaitForEvent(std::min<uint32_t>(wait, 1000));
                continue;
            }
            if (++noLinePolls <= kICAPRawLineAfterPolls) continue;
            // Data keeps coming without a line end: the buffered bytes are taken as the line.
            n = 1023;
            r = Stream->Rcv(LineBuffer, &n);
            if (r) continue;
        } else if (r) {
            LogPrintf(5, "scanStream: GetResponse: RcvLine=%d", int(r));
            // Once a status line has been read, an error only ends the reading and the status
            // stands.
            if (Status == 0) rd.result = r;
            break;
        }
        idleWaits = 0;
        noLinePolls = 0;
        LineBuffer[std::min<size_t>(n, 1113)] = 0;
        // Reset before the line is handled, because ReadHeaderLine may set 1002.
        rd.result = 0;
        // A limit changed during the response takes effect with the next line.
        Stream->SetTimeout(gICAPResponseSeconds);
        LogPrintf(5, "scanStream: GetResponse: state=%d, Rcv: %s", rd.state, LogEscapeText(LineBuffer, 250).c_str());
        const char* line = LineBuffer;
        if (rd.state == kICAPHeaders) {
            ReadHeaderLine(line, rd);
        } else if (rd.state == kICAPSkipHeader) {
            if (!*line) rd.state = rd.resBody != -1 ? kICAPBody : kICAPDone;
        } else if (rd.state == kICAPBody) {
            if (!DiscardBodyChunk(line)) rd.state = kICAPDone;
        }
    }
    if (rd.result == kCmdStrmNoData) rd.result = 0;
    return rd.result;
}

// Null means there is no such header, an empty text one without a value. The pointer leads into
// ResponseHeaders and must not outlive the client.
const char* CICAPClient::GetResponseHeader(const char* name) const {
    if (!name) return nullptr;
    for (const auto& p : ResponseHeaders)
        if (strcasecmp(p.first.c_str(), name) == 0) return p.second.c_str();
    return nullptr;
}

// Reads leading digits only, so "204, x" gives 204; a missing header or other text gives 0. Digits
// are taken while n is below 100000000, so the result stays at or below 999999999 and fits
// int32_t.
int32_t CICAPClient::GetResponseHeaderInt(const char* name) const {
    const char* v = GetResponseHeader(name);
    if (!v) return 0;
    while (*v == ' ' || *v == '\t') v++;
    long n = 0;
    while (isdigit(uint8_t(*v)) && n < 100000000) n = n * 10 + (*v++ - '0');
    return int32_t(n);
}

// Clears host and port as well, so SendRequest refuses to run until the next Init.
int32_t CICAPClient::Close() {
    if (Stream) Stream->Close();
    Release();
    Port = 0;
    Host.clear();
    return 0;
}
