// A small ICAP/1.0 client (RFC 3507) over one plain TCP connection: one request at a time
// (method, ICAP URL, fixed headers, the caller's extra headers and an optional encapsulated
// block), a body streamed in chunks, and the response read into a header bag. An encapsulated
// body the server sends back is read and thrown away. It knows nothing of antivirus work: the
// scan engine (mime/antivirus.h) decides what to send and what the answers mean.
//
// Calling order: Init; SetRequestHeader as needed; SendRequest; SendMoreRequest for each piece of
// body and once more to end it; GetResponse; GetResponseHeader(Int); Close or delete. Everything
// runs in the calling task; waits yield to the others.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CTCPConn;
class CCmdStrm;

// Log callback: (level, printf format, arguments); levels 0 and 1 errors, 5 traces.
typedef int (*tICAPLogProc)(int level, const char* format, ...);

// Sticky failures a scan stream remembers (the scan interface reads them).
enum : uint32_t { kICAPStickyNone = 0, kICAPStickyConnection = 1, kICAPStickyOther = 4, kICAPStickyMemory = 6 };

class CICAPClient {
  public:
    CICAPClient() = default;
    ~CICAPClient();
    CICAPClient(const CICAPClient&) = delete;
    CICAPClient& operator=(const CICAPClient&) = delete;

    // 0, -1 for an empty host, 1002 out of memory, or the command stream's error. Port 0 is 80.
    int32_t Init(const char* host, uint32_t port, uint16_t timeoutSeconds);
    // 0, or 1002 when the pair cannot be stored.
    int32_t SetRequestHeader(const char* name, const char* value);
    // Connects and sends the request head and the block (raw). 0, -1 for a missing method, URL or
    // server, the connect error or the error of the last send.
    int32_t SendRequest(const char* method, const char* url, bool keepAlive, const void* block, size_t length);
    // A piece of the chunked body; null data with length 0 ends the body ("0" with keepAlive,
    // "0; ieof" without). 0 or the first send or connection error.
    int32_t SendMoreRequest(const void* data, uint64_t length, bool keepAlive);
    // 0 open, 7101 closed or no stream, 7103 timed out.
    int32_t CheckConnection(int32_t ignored = 0);
    // Reads one response. 0, 1002 out of memory, or the receive error that ended reading.
    int32_t GetResponse();
    // The value ("" when empty) or null when absent.
    const char* GetResponseHeader(const char* name) const;
    int32_t GetResponseHeaderInt(const char* name) const;
    int32_t Close();
    void LogPrintf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Response bounds: headers beyond these are read and dropped, so that a server that sends
    // without end cannot grow the bag.
    static constexpr size_t kMaxResponseHeaders = 100;
    static constexpr size_t kMaxHeaderValue = 16384;

    CTCPConn* Conn = nullptr;
    CCmdStrm* Stream = nullptr;
    uint32_t Port = 0;
    std::string Host;  // at most 255 characters
    tICAPLogProc Log = nullptr;
    std::vector<std::pair<std::string, std::string>> RequestHeaders;
    std::vector<std::pair<std::string, std::string>> ResponseHeaders;
    uint32_t Status = 0;
    char Reason[1024] = {0};
    char LogBuffer[300] = {0};
    char LineBuffer[1114] = {0};
    uint32_t StickyCode = kICAPStickyNone;

  private:
    void Release();
    int32_t SendLine(const char* text);
    std::pair<std::string, std::string>* SetResponseHeader(const std::string& name, const std::string& value);
    struct tResponseRead;
    void ReadHeaderLine(const char* line, tResponseRead& r);
    bool DiscardBodyChunk(const char* line);
};

// The inactivity limit of a connection while a response is read (60 seconds unless changed; a
// scan server that falls silent is given up after it). 0 restores the default.
void ICAPSetResponseTimeout(uint32_t seconds);
uint32_t ICAPResponseTimeout();
