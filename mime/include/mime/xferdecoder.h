// Transfer decoders: between the source of a MIME part's body (the message decoder or a
// container) and the part's decoder; each undoes one Content-Transfer-Encoding and hands the
// decoded bytes to the part decoder's Decoder. CMXDBinHex decodes a whole BinHex 4.0 file instead
// and writes its forks through the part decoder's Attachment and BufferData.
//
// Feeding: PutLine(line) gives one body line without its line end; PutData(data, length) gives a
// stretch of the body as it comes, line ends included, split anywhere (a block of a message, or a
// line that a container passes on). No line (null) ends the part: the decoder passes on what it
// holds and, except CMXDBinHex, calls Decoder with null data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/growbuf.h"
#include "mime/partdecoder.h"

class CMIMEXferDecoder {
  public:
    CMIMEXferDecoder() = default;
    virtual ~CMIMEXferDecoder() = default;
    CMIMEXferDecoder(const CMIMEXferDecoder&) = delete;
    CMIMEXferDecoder& operator=(const CMIMEXferDecoder&) = delete;

    virtual CMIMEPartDecoder* SetPartDecoder(CMIMEPartDecoder* part) {
        target = part;
        return part;
    }
    virtual void SetAcceptableHTMLErrors(uint32_t mask) {
        if (target) target->SetAcceptableHTMLErrors(mask);
    }
    virtual int32_t PutLine(const char* line) = 0;
    virtual int32_t PutData(const void* data, uint64_t length) = 0;

    CMIMEPartDecoder* target = nullptr;
    // Set by a container for a part whose bytes are kept as they come: the line break before the
    // boundary that ends the part belongs to the boundary (RFC 2046 5.1.1), so the decoders that
    // add line breaks put them between lines and never after the last one.
    bool lastBreakToBoundary = false;
};

// Identity: lines and blocks passed on as they come.
class CMXDNone : public CMIMEXferDecoder {
  public:
    int32_t PutLine(const char* line) override;
    int32_t PutData(const void* data, uint64_t length) override;

  private:
    bool lineSeen = false;
};

// Identity with CR LF passed after each line and block (between them when the last break
// belongs to a boundary).
class CMXDCRLF : public CMIMEXferDecoder {
  public:
    int32_t PutLine(const char* line) override;
    int32_t PutData(const void* data, uint64_t length) override;

  private:
    bool lineSeen = false;
};

class CMXDQuotedPrintable : public CMIMEXferDecoder {
  public:
    static constexpr size_t kPiece = 16736;
    explicit CMXDQuotedPrintable(int32_t lineEnd);
    ~CMXDQuotedPrintable() override;
    int32_t PutLine(const char* line) override;
    int32_t PutData(const void* data, uint64_t length) override;

  private:
    void Emit(uint8_t c) {
        out[count++] = c;
        if (count >= kPiece) Spill();
    }
    void Spill();
    void Deliver();
    void End();
    void ScanLine(const uint8_t* p, size_t n);
    // One byte of PutData through the escape and line-end state.
    void StreamByte(uint8_t c);

    size_t count = 0;  // decoded bytes in out
    int32_t lineEnd;
    // Decoded bytes not yet delivered: a piece, and room for the few bytes of one more escape.
    uint8_t out[kPiece + 4];
    // Stream state of PutData: the bytes of an escape or line end not yet complete.
    char pending[3] = {0, 0, 0};
    int pendingCount = 0;
    bool ended = false;
    bool breakHeld = false;  // a hard line break not yet known to come before another line
};

class CMXDBase64 : public CMIMEXferDecoder {
  public:
    static constexpr size_t kBlock = 2092;
    CMXDBase64();
    ~CMXDBase64() override;
    int32_t PutLine(const char* line) override;
    int32_t PutData(const void* data, uint64_t length) override;

  private:
    void Out(uint8_t byte);
    uint32_t done = 0;
    uint64_t outCount = 0;
    int32_t value[4];
    uint8_t out[kBlock];
};

class CMXDUUDecode : public CMIMEXferDecoder {
  public:
    static constexpr size_t kBlock = 1046;
    ~CMXDUUDecode() override;
    int32_t PutLine(const char* line) override;
    int32_t PutData(const void* data, uint64_t length) override;

  private:
    void Line(const uint8_t* p, size_t n);
    void Out(uint8_t byte);
    void Flush();
    void End();
    uint32_t begun = 0, endSeen = 0, ended = 0;
    uint64_t outCount = 0;
    int32_t expected = 0;
    uint8_t out[kBlock];
    std::string partial;  // a line of PutData not yet ended
    bool partialCut = false;
};

class CMXDBinHex : public CMIMEXferDecoder {
  public:
    static constexpr size_t kBlock = 1046;
    CMXDBinHex();
    ~CMXDBinHex() override;
    CMIMEPartDecoder* SetPartDecoder(CMIMEPartDecoder* part) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;
    int32_t PutLine(const char* line) override;
    int32_t PutData(const void* data, uint64_t length) override;

  private:
    void Text(const uint8_t* p, size_t n, bool lineEnds);
    void Char(uint8_t c);
    void Byte(uint8_t b);
    void StreamByte(uint8_t b);
    void HeaderDone();
    void Output(uint8_t b);
    void EndFork(int fork);
    void FinishEarly();
    void Base64Text(const uint8_t* p, size_t n);
    void QPText(const uint8_t* p, size_t n, bool lineEnd);

    uint32_t started = 0;
    uint32_t linesBefore = 0;
    CMIMEPartDecoder* part = nullptr;
    uint32_t stage = 0;
    uint32_t encoding = 0;  // 0 plain, 1 quoted-printable, 2 base64, 3 other (as plain)
    uint8_t lastByte = 0;
    uint32_t runMarker = 0;
    uint8_t* header = nullptr;
    uint32_t headerPos = 0;
    uint64_t streamCount = 0;
    uint8_t group[4];
    int groupCount = 0;
    tAttachFileInfo info;
    int outFork = kDataFork;
    uint32_t finished = 0;
    uint32_t forksEnded = 0;
    uint32_t outPos = 0;
    uint8_t out[kBlock];
    uint64_t headerEnd = 0, headerCRCEnd = 0, dataEnd = 0, dataCRCEnd = 0, resEnd = 0, resCRCEnd = 0;
    // Line state: at the start of a line; a ':' seen there whose meaning waits for the next byte.
    bool lineStart = true;
    bool colonHeld = false;
    bool crHeld = false;
    // Fork checks and ends.
    uint16_t crc = 0;
    uint16_t storedCRC = 0;
    bool attachmentMade = false;
    bool dataBegun = false, dataEnded = false, resBegun = false, resEnded = false;
    // Underlying encodings kept between calls.
    int32_t b64[4] = {-1, -1, -1, -1};
    bool b64Done = false;
    char qpPending[3] = {0, 0, 0};
    int qpCount = 0;
};
