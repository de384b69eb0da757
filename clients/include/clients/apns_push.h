// Apple push over HTTP/2, apart from the socket: the JSON payload of a push, the header block of
// its request, and the client side of one HTTP/2 connection (the preface and SETTINGS handshake,
// one stream per push, the frames of the answer with flow control, SETTINGS acknowledged, PINGs
// answered, GOAWAY and RST_STREAM) over a transport that the caller supplies: the agent's TLS
// connection, or bytes in memory for the tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/h2_wire.h"
#include "zp/zp_types.h"

// ---- Results -----------------------------------------------------------------------------------
enum : ZPErr {
    kAPNSBadArgument = 1007,  // no token, payload or length, or a token not of 32 bytes
    kAPNSClosed = 1027,       // the connection is gone, or the agent stops
    kAPNSStreamReset = 7101,  // the server reset the push's stream
    kAPNSTimeout = 7103,      // the server fell silent while an answer was due
    kAPNSProtocol = 7121,     // the server broke HTTP/2: the connection was ended with GOAWAY
    kAPNSGoAway = 7122,       // the server's GOAWAY left the push unprocessed
    kAPNSRetryLater = 7123,   // the server asked for a later attempt (429, 5xx); the connection stays
};

constexpr size_t kAPNSTokenLength = 32;
// The largest payload: Apple's limit of 4096 bytes, less one as the buffer's terminating zero.
constexpr size_t kAPNSPayloadMax = 4095;

// ---- The payload -------------------------------------------------------------------------------
// The texts of one push as the item gives them (UTF-8; absent fields empty).
struct APNSPayloadInput {
    std::string_view objectName;  // 8010: the sender; empty: a badge update
    std::string_view subject;     // 9
    std::string_view payloadText; // 1000: "p"
    int32_t unread = 0;           // 1001: the badge
    bool silent = false;          // bit 0x20 of 7036: the sound "blank"
};
// {"aps":{"alert":"<subject> : <name>","badge":N,"sound":"triangle2.aiff"},"p":"<text>"} (no "p"
// without a payload text), or {"aps":{"badge":N}} without an object name. Texts are JSON strings:
// quote, backslash and control characters escaped, bytes that are not UTF-8 as U+FFFD. The
// subject is cut at a character so that the whole stays within kAPNSPayloadMax bytes.
std::string BuildAPNSPayload(const APNSPayloadInput& in);
// Appends text as the inside of a JSON string, escaped as above, stopping before the first
// character whose escaped form would pass `room` bytes; true when all of it went.
bool AppendJSONText(std::string* out, std::string_view text, size_t room);

// The request's header block (HPACK without Huffman coding): :method POST, :scheme https,
// :path "/3/device/" and the token in 64 lower-case hexadecimal digits, host, apns-topic and
// apns-push-type "alert"; string lengths in HPACK's integer form, so hosts and topics of any
// length fit. The dynamic table size updates the server's settings call for come first.
std::string BuildAPNSHeaderBlock(const uint8_t* token, std::string_view host, std::string_view topic,
                                 const std::vector<uint32_t>& tableSizeUpdates = {});
// 64 lower-case hexadecimal digits of a 32-byte token.
std::string APNSTokenHex(const uint8_t* token);

// ---- The connection ----------------------------------------------------------------------------
// Bytes to and from the server. Send may keep a pointer to the bytes until its next call; the
// connection keeps them unchanged until then.
class H2Transport {
  public:
    virtual ~H2Transport() = default;
    // 0 when the bytes are on their way, else the code of the failure.
    virtual ZPErr Send(const uint8_t* data, size_t length) = 0;
    // Bytes that have arrived, at most size: 0 and *got > 0; 7102 when none have; any other code
    // once the connection is gone.
    virtual ZPErr Receive(uint8_t* buffer, size_t size, size_t* got) = 0;
    // Sleeps until bytes may have arrived, at most millis; false: give up (the agent stops).
    virtual bool Wait(uint32_t millis) = 0;
};

struct H2Limits {
    uint32_t answerMillis = 30000;  // the longest silence while the handshake or an answer is due
    uint32_t controlFrames = 10000; // SETTINGS and PINGs answered within one exchange at most
    size_t headerBlock = 65536;     // the largest header block (with its CONTINUATION frames)
    size_t bodyKept = 4096;         // bytes of an answer's body kept for the log
};

// What the server answered to one push.
struct APNSAnswer {
    int status = 0;      // :status, 0 when none came
    std::string apnsId;  // its apns-id header
    std::string body;    // its body (a JSON reason), at most bodyKept bytes
};

class H2Connection {
  public:
    explicit H2Connection(H2Transport* transport, const H2Limits& limits = {});
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // The preface and an empty SETTINGS frame in one write, then frames until the server's
    // SETTINGS (acknowledged) and the acknowledgement of ours have come.
    ZPErr Prepare();
    // One push on a stream of its own: HEADERS with the block and DATA with the payload (within
    // the server's flow-control windows), then the answer's frames until the stream ends.
    // 0 with the answer (whatever its status), or a code of Results.
    ZPErr Request(uint32_t streamId, const std::string& headerBlock, const uint8_t* payload, size_t length,
                  APNSAnswer* answer);
    // Handles the frames that arrived while no push was under way (PING, SETTINGS, WINDOW_UPDATE,
    // GOAWAY), without waiting; 0, or the code that ends the connection.
    ZPErr ServeIdle();
    // No new stream may start: the server sent GOAWAY, or we ended the connection.
    bool GoingAway() const { return fGoAwayReceived || fGoAwaySent; }
    uint32_t GoAwayLastStream() const { return fGoAwayLast; }
    // The table size updates the next header block must carry (taken once).
    std::vector<uint32_t> TakeTableSizeUpdates();
    // What went wrong last (for the log): a short text.
    const std::string& LastError() const { return fLastError; }
    // Counters for the tests.
    uint32_t SettingsAcksSent() const { return fSettingsAcks; }
    uint32_t PingsAnswered() const { return fPings; }
    int64_t SendWindow() const { return fConnWindow; }

  private:
    struct Stream {
        uint32_t id = 0;
        bool open = false;
        bool ended = false;  // END_STREAM from the server
        bool reset = false;
        bool headersSeen = false;
        int64_t window = 0;
        APNSAnswer* answer = nullptr;
    };
    struct Block {
        bool active = false;
        uint32_t streamId = 0;
        bool endStream = false;
        bool promise = false;
        uint32_t promised = 0;
        std::string bytes;
    };
    template <typename Done>
    ZPErr Pump(Done&& done, bool wait);
    ZPErr HandleFrame(const H2FrameHeader& h, const uint8_t* p);
    ZPErr HandleData(const H2FrameHeader& h, const uint8_t* p, uint32_t sid);
    ZPErr HandleHeaders(const H2FrameHeader& h, const uint8_t* p, uint32_t sid);
    ZPErr HandleSettings(const H2FrameHeader& h, const uint8_t* p, uint32_t sid);
    ZPErr HandleControl(const H2FrameHeader& h, const uint8_t* p, uint32_t sid);
    ZPErr FinishBlock();
    ZPErr SendDataFrames(const uint8_t* payload, size_t length, size_t* sent);
    ZPErr SendFrame(uint8_t type, uint8_t flags, uint32_t streamId, const void* payload, size_t length);
    ZPErr Flush();
    ZPErr Fail(uint32_t code, const char* why);

    H2Transport* fT;
    H2Limits fLimits;
    HPACKDecoder fDecoder;
    std::vector<uint8_t> fIn;  // received bytes: fInStart .. fInEnd are held
    size_t fInStart = 0, fInEnd = 0;
    std::vector<uint8_t> fOut[2];  // two send buffers, used in turn (see H2Transport::Send)
    int fOutTurn = 0;
    bool fGotSettings = false, fGotAck = false;
    bool fGoAwayReceived = false, fGoAwaySent = false;
    uint32_t fGoAwayLast = 0x7FFFFFFF;
    int64_t fConnWindow = kH2DefaultWindow;     // what we may still send on the connection
    int64_t fPeerInitialWindow = kH2DefaultWindow;
    uint32_t fPeerMaxFrame = kH2DefaultMaxFrameSize;
    uint64_t fRecvUnacked = 0;  // DATA bytes taken since our last WINDOW_UPDATE
    uint32_t fControlFrames = 0;
    uint32_t fSettingsAcks = 0, fPings = 0;
    // The server's SETTINGS_HEADER_TABLE_SIZE as our encoder follows it, and the updates due.
    uint32_t fEncoderTable = 4096;
    std::vector<uint32_t> fTableUpdates;
    Stream fStream;
    Block fBlock;
    std::string fLastError;
};

// The exchange of one push (the first on a connection prepares it): checks the arguments,
// prepares the connection when *nextStreamId is 0 (then 1), builds the header block and sends
// the request on stream *nextStreamId, which then grows by 2 whatever the outcome.
ZPErr DecodeFrame(H2Connection* connection, const uint8_t* token, size_t tokenLength, const char* payload,
                  size_t payloadLength, uint32_t* nextStreamId, std::string_view host, std::string_view topic,
                  APNSAnswer* answer);

// What becomes of a push by the answer's status: done (2xx), retry later (429, 5xx), dropped
// (other 4xx: the token or the request can never succeed), or retry on a new connection (no
// status, or another one).
enum class APNSOutcome { kDone, kRetryLater, kDropped, kRetry };
APNSOutcome APNSOutcomeOf(int status);
