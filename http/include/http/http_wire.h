// The HTTP wire grammar, apart from any session: the byte stream a request arrives on, the
// request line, header lines and their folding, the checks every head line passes, and the
// status line and header block of a response. The URL parser (http/url_parser.h) and the body
// framing (http/request_body.h) belong to the same layer.
//
// Everything here works on plain records and texts: nothing touches a socket, a task, the core
// server or a session, so the grammar is built and tested alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zp/zp_log.h"
#include "zp/zp_modlog.h"
#include "zp/zp_types.h"

class CCmdStrm;
class CHTTPHeaderBag;

// The most characters of one request or header line.
constexpr size_t kHTTPLineMax = 1023;

// Status codes of the head reader and the stream.
enum : ZPErr {
    kHTTPErrMemory = 1002,
    kHTTPErrClosed = 7101,
    kHTTPErrTimeout = 7103,
    kHTTPErrNoLine = 7152,       // no complete line is buffered yet
    kHTTPErrBadHead = 7190,      // the head was refused (answered 400, 414 or 431); the connection ends
    kHTTPErrStopping = 1051,
};

// The log level of the HTTP module, and one line of its log.
int32_t HTTPModuleLogLevel();
#define HTTPLog ModuleLogOf<kLogHTTP>

// ---- the stream ---------------------------------------------------------------------------------

// The byte stream under a session: events 0 nothing, 1 data, 2 closed, 3 timed out.
class CHTTPStream {
  public:
    virtual ~CHTTPStream() = default;
    virtual int Event() = 0;
    // One line without its CR LF into buffer (room for *length - 1 bytes and a NUL); *partial is
    // set when the line did not end within the room. kHTTPErrNoLine while no whole line is there.
    virtual ZPErr RcvLine(char* buffer, size_t* length, int* partial) = 0;
    // Up to *length bytes as they are buffered; *length gets the count. kHTTPErrNoLine while
    // nothing is buffered, kHTTPErrClosed once nothing more will come.
    virtual ZPErr Rcv(void* buffer, size_t* length) = 0;
    virtual ZPErr Send(const void* data, size_t length) = 0;
    virtual void SetTimeout(uint32_t seconds) = 0;
    virtual void Close() = 0;
    // 0 open, 2 closed, 3 timed out.
    virtual int Status() = 0;
    virtual ZPErr SetSockOption(int32_t option) { return 0; }
    // Waits a little for the peer (nothing in memory).
    virtual void Pause(uint32_t millis) {}
    // The command stream over the connection, where there is one (a TLS upgrade drains it).
    virtual CCmdStrm* CommandStream() { return nullptr; }
};

// Bytes in memory: what the client sends is given at construction (and may be added to), what the
// session answers collects in Output(). Once the input is used up the stream reports closed,
// unless it is held open, when it reports nothing. Dripped, the input arrives step bytes at a
// time, one step more with every Pause, as from a slow client.
class CHTTPMemStream : public CHTTPStream {
  public:
    explicit CHTTPMemStream(std::string input = {}) : fInput(std::move(input)) {}
    int Event() override;
    ZPErr RcvLine(char* buffer, size_t* length, int* partial) override;
    ZPErr Rcv(void* buffer, size_t* length) override;
    ZPErr Send(const void* data, size_t length) override;
    void SetTimeout(uint32_t seconds) override { fTimeout = seconds; }
    void Close() override { fClosed = true; }
    int Status() override { return fClosed || (!fHold && fPos >= fInput.size()) ? 2 : 0; }
    void Pause(uint32_t millis) override;
    void Add(const std::string& more) { fInput += more; }
    void Hold(bool on) { fHold = on; }
    void Drip(size_t step) {
        fStep = step;
        fVisible = fInput.size() < fPos + step ? fInput.size() : fPos + step;
    }
    // Input bytes the session has taken so far.
    size_t Consumed() const { return fPos; }
    const std::string& Output() const { return fOutput; }
    bool Closed() const { return fClosed; }
    uint32_t Timeout() const { return fTimeout; }

  protected:
    // The input bytes the client has sent so far.
    size_t Visible() const { return fStep ? (fVisible < fInput.size() ? fVisible : fInput.size()) : fInput.size(); }

  private:
    // More input will come: dripped bytes still held back, or the stream held open.
    bool MoreToCome() const { return fHold || Visible() < fInput.size(); }
    std::string fInput, fOutput;
    size_t fPos = 0;
    size_t fStep = 0, fVisible = 0;
    size_t fEventPos = SIZE_MAX, fEventVisible = 0;  // where the last data event was given
    bool fClosed = false, fHold = false;
    uint32_t fTimeout = 0;
};

// ---- the request head ---------------------------------------------------------------------------

// What a line of the head is, before its grammar is read: fine, the client's last bytes that never
// ended (the head will not be complete), a line over kHTTPLineMax (refused whole, so that no piece
// of it passes for a line of its own), or one holding NUL, CR or LF.
enum class HTTPHeadLineFault { none, unended, tooLong, control };
HTTPHeadLineFault HTTPCheckHeadLine(const char* line, size_t length, bool partial);

// A request line: method, target and version separated by blanks or tabs. The views point into
// the line; target is the path (and query) of an absolute URI ("http://host/p" gives "/p", a bare
// "http://host" gives "/"). clientVersion: major * 256 + minor of "HTTP/x.y" (each 0..255), 0 for
// any other version text, 9 when the line has no version (HTTP/0.9).
struct HTTPRequestLine {
    std::string_view method, target, version;
    int32_t clientVersion = 0;
};
// False when the line has fewer than two words.
bool HTTPParseRequestLine(std::string_view line, HTTPRequestLine* out);

// A header line "name: value": the name runs to the first blank, tab or ':', the value is what
// follows the run of blanks, tabs and colons after it, without trailing blanks. False when either
// is empty (such a line is ignored, and no folded line may continue it).
struct HTTPHeaderLine {
    std::string_view name, value;
};
bool HTTPParseHeaderLine(std::string_view line, HTTPHeaderLine* out);
// The text of a folded line (one that starts with a blank or tab) without blanks around it.
std::string_view HTTPFoldedText(std::string_view line);
// True when a Connection value lists the option "close" (any case, blanks around list items).
bool HTTPConnectionListsClose(std::string_view value);

// ---- the response head --------------------------------------------------------------------------

// The reason phrase of a status code; codes outside the table fall back by their hundreds.
const char* HTTPStatusText(int32_t status);

// A response head as it goes on the wire: the version (major * 256 + minor), the status and its
// reason (empty: HTTPStatusText's), and the header lines in their order, each "Name: value".
struct HTTPResponseHead {
    int32_t version = 257;
    int32_t status = 200;
    std::string reason;
    std::vector<std::string> lines;
};
// The most characters of one line of a response head; longer ones are cut.
constexpr size_t kHTTPHeadLineMax = 2046;
// A header value as text of one line: CR, LF and the other control bytes but the tab leave, and
// the line is cut to kHTTPHeadLineMax.
std::string HTTPCleanHeadLine(std::string_view line);
// The same cleaning of a line in place (no second string).
void HTTPCleanHeadLineInPlace(std::string* line);
// The status line of a head ("HTTP/1.1 200 OK").
std::string HTTPStatusLine(int32_t version, int32_t status, std::string_view reason);
// The whole head: the status line, the header lines cleaned, and the empty line. Some clients
// trip over a head of 256 bytes or thereabouts: a head whose lines add up to 255..258 bytes gets
// one more line, "X-Bogus: 1".
std::string HTTPWriteResponseHead(const HTTPResponseHead& head);

// What the sender of a response says of its head, built by name:
//   HTTPHead(302).Location(url), HTTPHead(200).Type("text/plain").Length(n), HTTPHead(207).Streamed()
// The status (0: 200) and its reason (null: HTTPStatusText's), the body's kind (a known length,
// 0 by default, or streamed: not known, sent in chunks where the client takes them), its type,
// modification date and entity tag, a redirect's Location (null: the request's own URL), the
// expiry in seconds (Expires(-1), the default: no Expires line; WeakCaching: none and the weaker
// Cache-Control line) and the caller's extra headers. The session adds what every head of the
// request carries (date, connection, login, caching, cookies).
struct HTTPHead {
    int32_t status = 200;
    const char* reason = nullptr;
    const char* contentType = nullptr;
    int64_t length = 0;  // -1: streamed
    uint32_t lastModified = 0;
    const char* location = nullptr;
    int32_t expiry = -1;  // -2: the weaker caching line
    const CHTTPHeaderBag* extra = nullptr;
    const char* entityTag = nullptr;

    explicit HTTPHead(int32_t code = 200) : status(code) {}
    HTTPHead& Reason(const char* text) { reason = text; return *this; }
    HTTPHead& Type(const char* type) { contentType = type; return *this; }
    HTTPHead& Length(int64_t bytes) { length = bytes; return *this; }
    HTTPHead& Streamed() { length = -1; return *this; }
    HTTPHead& Modified(uint32_t when) { lastModified = when; return *this; }
    HTTPHead& Location(const char* url) { location = url; return *this; }
    HTTPHead& Expires(int32_t seconds) { expiry = seconds; return *this; }
    HTTPHead& WeakCaching() { expiry = -2; return *this; }
    HTTPHead& Extra(const CHTTPHeaderBag* headers) { extra = headers; return *this; }
    HTTPHead& ETag(const char* tag) { entityTag = tag; return *this; }
};
