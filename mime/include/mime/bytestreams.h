// Byte-stream encoders of attachment contents: BinHex 4.0 run-length and 6-bit coding, line-end
// normalising for text, and uuencode. Each writes finished lines through its sink's WriteLine.
#pragma once

#include <cstdint>

#include "doc/docbuf.h"

// BinHex 4.0: bytes pass a run-length coder (marker 0x90), then a 6-bit coder; the characters go
// out in lines of 64, the first beginning with ':' and the last ending with ':'. Before the first
// line the sink gets "(This file must be converted with BinHex 4.0)" and an empty line.
// Write with a null pointer finishes the stream; destroying an unfinished encoder finishes it.
class CBSBinHexEncode final : public CBytStrm {
public:
    CBSBinHexEncode() = default;
    ~CBSBinHexEncode() override;
    void Init(CDocBuf* sink) override;
    [[nodiscard]] DocStatus Write(const void* data, uint64_t len) override;

private:
    [[nodiscard]] DocStatus Run(uint8_t x);
    [[nodiscard]] DocStatus FlushRun();
    [[nodiscard]] DocStatus Emit(uint8_t b);
    [[nodiscard]] DocStatus Char(int v);
    [[nodiscard]] DocStatus WriteBuffered();
    [[nodiscard]] DocStatus Finish();

    // The run-length coder starts with no previous byte: a zero at the start is data, not a
    // repeat of an imagined zero before it.
    int last_ = -1;
    int repeat_ = 0;
    int group_[3] = {-1, -1, -1};
    bool finishing_ = false;
    bool introWritten_ = false;
    bool colonWritten_ = false;
    int pos_ = 0;
    char line_[65] = {0};
};

// Text passed through with its line ends (CR, LF, CR LF) made CRLF; lines longer than 255
// characters are split, and a line beginning with '.' gets one more for mail transport.
// Write(nullptr, 0) finishes: a pending non-empty line is written.
class CBSCrLfEncode final : public CBytStrm {
public:
    CBSCrLfEncode() = default;
    void Init(CDocBuf* sink) override;
    [[nodiscard]] DocStatus Write(const void* data, uint64_t len) override;

private:
    [[nodiscard]] DocStatus Flush();

    int16_t pendingCR_ = 0;
    int lineLen_ = 0;
    char buf_[1 + 255];  // buf_[0] holds '.' for doubling a leading dot
    char* line_ = buf_ + 1;
};

// uuencode in lines of 45 bytes (the length letter 'M' and 60 characters); a zero value is
// written as a backquote. A null pointer or a zero length finishes the stream. A line beginning
// with '.' (a length character of 14 bytes, or any data character) is written with the dot
// doubled, so that mail transport gives back the line as encoded.
class CBSUUEncode final : public CBytStrm {
public:
    CBSUUEncode() = default;
    void Init(CDocBuf* sink) override;
    [[nodiscard]] DocStatus Write(const void* data, uint64_t len) override;

private:
    [[nodiscard]] DocStatus Put(int v);
    [[nodiscard]] DocStatus WriteLine(int count);

    int group_[3] = {-1, -1, -1};
    int count_ = 0;
    char buf_[1 + 1 + 60 + 1] = {0};  // buf_[0] holds '.' for doubling a leading dot
    char* line_ = buf_ + 1;
};
