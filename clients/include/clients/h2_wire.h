// HTTP/2 on the wire, apart from any socket: frame headers (RFC 9113 section 4.1), the frame
// types, flags, settings and error codes the push client uses, and HPACK (RFC 7541): prefixed
// integers, Huffman-coded strings and a header-block decoder with its dynamic table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- Frames ------------------------------------------------------------------------------------
enum : uint8_t {
    kH2Data = 0,
    kH2Headers = 1,
    kH2Priority = 2,
    kH2RstStream = 3,
    kH2Settings = 4,
    kH2PushPromise = 5,
    kH2Ping = 6,
    kH2GoAway = 7,
    kH2WindowUpdate = 8,
    kH2Continuation = 9,
};
enum : uint8_t {
    kH2FlagEndStream = 0x1,  // DATA, HEADERS
    kH2FlagAck = 0x1,        // SETTINGS, PING
    kH2FlagEndHeaders = 0x4,
    kH2FlagPadded = 0x8,
    kH2FlagPriority = 0x20,
};
enum : uint16_t {
    kH2SettingHeaderTableSize = 1,
    kH2SettingEnablePush = 2,
    kH2SettingMaxConcurrentStreams = 3,
    kH2SettingInitialWindowSize = 4,
    kH2SettingMaxFrameSize = 5,
    kH2SettingMaxHeaderListSize = 6,
};
enum : uint32_t {
    kH2NoError = 0,
    kH2ProtocolError = 1,
    kH2InternalError = 2,
    kH2FlowControlError = 3,
    kH2StreamClosed = 5,
    kH2FrameSizeError = 6,
    kH2RefusedStream = 7,
    kH2Cancel = 8,
    kH2CompressionError = 9,
    kH2EnhanceYourCalm = 11,
};

constexpr size_t kH2FrameHeaderSize = 9;
// The largest frame payload a peer may send before SETTINGS_MAX_FRAME_SIZE says otherwise, and
// the bounds of that setting.
constexpr uint32_t kH2DefaultMaxFrameSize = 16384;
constexpr uint32_t kH2LargestMaxFrameSize = (1u << 24) - 1;
constexpr int64_t kH2DefaultWindow = 65535;
constexpr int64_t kH2LargestWindow = 0x7FFFFFFF;
// The client connection preface (24 bytes, no terminating zero counted).
constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// The frame type's name for the log ("SETTING" for SETTINGS), "UNKNOWN" above 9.
const char* H2FrameTypeName(uint8_t type);

struct H2FrameHeader {
    uint32_t length = 0;  // 24 bits
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t streamId = 0;  // as read: all 32 bits (the reserved bit included)
};
// Writes the 9-byte header (stream id with its top bit clear) and returns the position after it.
uint8_t* PutFrameHeader(uint8_t* buffer, uint32_t length, uint8_t type, uint8_t flags, uint32_t streamId);
// Rewrites the 24-bit length of a header written before.
void PutFrameLength(uint8_t* header, uint32_t length);
// Reads a header from 9 held bytes; returns the position after it and takes 9 from *held.
const uint8_t* GetFrameHeader(const uint8_t* position, size_t* held, H2FrameHeader* out);

// ---- HPACK -------------------------------------------------------------------------------------
// An integer with an N-bit prefix (section 5.1) appended to out; the first byte carries `high`
// in the bits above the prefix.
void HPACKPutInteger(std::string* out, uint8_t high, int prefixBits, uint64_t value);
// Reads one from *p (advanced past it); false when the input ends inside it or the value does
// not fit 32 bits.
bool HPACKGetInteger(const uint8_t** p, const uint8_t* end, int prefixBits, uint32_t* value);
// A string literal without Huffman coding (section 5.2): the length as a 7-bit-prefix integer,
// then the bytes.
void HPACKPutString(std::string* out, std::string_view text);
// Appends the decoded text of Huffman-coded bytes; false for a code of EOS, padding longer than
// 7 bits or padding that is not the most significant bits of EOS (section 5.2).
bool HPACKHuffmanDecode(const uint8_t* data, size_t length, std::string* out);
// The Huffman coding of text (what a peer may send), for the tests.
std::string HPACKHuffmanEncode(std::string_view text);

using H2HeaderList = std::vector<std::pair<std::string, std::string>>;

// The decoding side of one connection: the static table, the dynamic table the peer's encoder
// fills, and the size bound our settings give it (SETTINGS_HEADER_TABLE_SIZE: 4096 unless sent).
class HPACKDecoder {
  public:
    struct Limits {
        uint32_t tableSize = 4096;      // the most the peer's size updates may ask for
        size_t maxHeaderList = 65536;   // the most decoded bytes (names, values, 32 per field) a block may give
    };
    HPACKDecoder() = default;
    explicit HPACKDecoder(const Limits& limits) : fLimits(limits), fMaxSize(limits.tableSize) {}
    // Decodes one whole header block, appending its fields to *out; false on any fault (a
    // connection error: COMPRESSION_ERROR), which leaves the table unusable.
    bool Decode(const uint8_t* block, size_t length, H2HeaderList* out);
    size_t TableSize() const { return fSize; }
    size_t TableEntries() const { return fEntries.size(); }

  private:
    bool Lookup(uint32_t index, std::string* name, std::string* value) const;
    void Insert(std::string name, std::string value);
    void Evict(size_t bound);
    Limits fLimits;
    uint32_t fMaxSize = 4096;
    size_t fSize = 0;
    // Newest first: dynamic index 62 is fEntries[0].
    std::deque<std::pair<std::string, std::string>> fEntries;
};
