// Document buffers: the sink every writer of text (translated bodies, MIME parts, pages) writes
// into, and the byte-stream encoders that sit between a writer and its sink.
#pragma once

#include <cstddef>
#include <cstdint>

// Status of a document buffer operation: 0 = done; any other value is the sink's own code and is
// handed back unchanged by everything that writes into it.
using DocStatus = int32_t;

// Abstract sink. A writer calls IDocBuf before writing, then any mix of StyleData, DocEditData,
// Write and WriteLine, then End. The buffer owns nothing it is given.
class CDocBuf {
public:
    virtual ~CDocBuf() = default;
    // Starts a document; 0 = ready.
    [[nodiscard]] virtual DocStatus IDocBuf() = 0;
    // The legacy style-run block and the stored styled-text block; the base ignores both.
    [[nodiscard]] virtual DocStatus StyleData(const void* data, uint64_t len);
    [[nodiscard]] virtual DocStatus DocEditData(const void* data, uint64_t len);
    // Bytes without a line end.
    [[nodiscard]] virtual DocStatus Write(const void* data, uint64_t len) = 0;
    // One line: Write(text), then Write("\r\n") when the first succeeded; the status of the last call.
    [[nodiscard]] virtual DocStatus WriteLine(const void* text, uint64_t len);
    // The document is complete; the base does nothing.
    virtual void End() {}
};

// Byte-stream encoder: takes raw bytes and writes encoded lines into its sink (not owned).
class CBytStrm {
public:
    virtual ~CBytStrm() = default;
    // Stores the sink and resets the encoder's state.
    virtual void Init(CDocBuf* sink) { sink_ = sink; }
    // Encodes bytes; a call without data flushes the last, partial line. Returns the sink's status;
    // the first non-zero status stops the call.
    [[nodiscard]] virtual DocStatus Write(const void* data, uint64_t len) = 0;
    virtual void End() {}

protected:
    CDocBuf* sink_ = nullptr;
};

// Base64 in lines of 64 characters. Write(nullptr, 0) or any zero length flushes: the partial group
// is padded and the last line written; the flush leaves the encoder empty, so flushing again or
// writing on starts a fresh stream.
class CBSBase64Encode final : public CBytStrm {
public:
    CBSBase64Encode();
    void Init(CDocBuf* sink) override;
    [[nodiscard]] DocStatus Write(const void* data, uint64_t len) override;

private:
    [[nodiscard]] DocStatus WriteFullLine();

    int32_t pending_[3];
    uint64_t lineLen_ = 0;
    uint32_t lines_ = 0;
    char line_[72];
};

// Quoted-printable (RFC 2045) in lines of at most 76 characters, soft breaks included. Line ends of
// the input (CR LF, CR or LF) become line ends of the output. A leading "." of a line is doubled
// for mail transport, and "From " at the start of a line is written "=46rom ".
// Write(nullptr, 0) flushes a partial line.
// Exact (a file's bytes): only CR LF is a line end; a lone CR or LF and NUL are encoded, and a
// last line without its line end ends in a soft break, so that the decoded part is the bytes given.
class CBSQPEncode final : public CBytStrm {
public:
    CBSQPEncode();
    explicit CBSQPEncode(bool exact) : CBSQPEncode() { exact_ = exact; }
    void Init(CDocBuf* sink) override;
    [[nodiscard]] DocStatus Write(const void* data, uint64_t len) override;

private:
    [[nodiscard]] DocStatus Encoded(uint8_t c);
    bool exact_ = false;
    [[nodiscard]] DocStatus EndLine();
    [[nodiscard]] DocStatus FlushLine();
    [[nodiscard]] DocStatus SoftBreak();

    uint8_t last_ = 0;     // last character placed in the line; 0 after an encoded triple
    bool pendingCR_ = false;
    uint64_t lineLen_ = 0;
    char buf_[1 + 80];     // buf_[0] holds "." so that a line beginning with "." goes out with two
    char* line_ = buf_ + 1;
};

// One-shot standard base64 (RFC 4648) without line breaks or NUL into out (outSize bytes). Encodes
// whole groups while 4 bytes of room remain; returns the number of characters written (a multiple
// of 4). Input that does not fit is not encoded.
uint64_t Base64Encode(const void* in, uint64_t inLen, char* out, uint64_t outSize);
