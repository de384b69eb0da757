// The base of the part decoders of incoming MIME messages: one object per MIME part, chosen by
// the part dispatch (mime/partdispatch.h) and fed its decoded body by a transfer decoder
// (mime/xferdecoder.h). The base creates attachments in the message, passes their forks to the
// message in blocks of 1046 bytes, and joins folded header lines of nested parts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_mem.h"

class CIMMIMEIn;
class tContentHeaders;

// The file information record of an attachment (58 bytes, numbers in the machine's byte order).
#pragma pack(push, 1)
struct tAttachFileInfo {
    uint32_t fileType;  // Mac four-character code
    uint32_t creator;
    uint16_t finderFlags;
    uint8_t name[24];  // length byte, then at most 23 characters
    uint32_t dataLength;
    uint32_t zero1;
    uint32_t resourceLength;
    uint32_t zero2;
    uint32_t created;   // seconds since 1904-01-01, 0 when not set
    uint32_t modified;
};
#pragma pack(pop)
static_assert(sizeof(tAttachFileInfo) == 58, "the attachment record is 58 bytes");

// Joins folded lines into logical items. Header mode 1: RFC 822 header lines (trailing white
// space of a new line dropped, a continuation appended whole). Mode 0: directory lines as in
// vCard and iCalendar (a continuation loses its first character).
struct tPartHeaderBuf {
    uint32_t state = 0;  // 0 start, 1/2 collecting in A/B, 3/4 joining in A/B, 5 end, 6 error
    ZPHandle handleA = 0, handleB = 0;
    char* textA = nullptr;
    char* textB = nullptr;
    uint64_t logId = 0;
    uint32_t headerMode = 0;
};
void PartHeaderBufInit(tPartHeaderBuf* buffer);
// One line without its line end (null or an empty line ends the block); joined: the caller knows
// the line goes on in the next one. Returns a completed item, valid until the next call, or null.
const char* PartHeaderBufPutLine(tPartHeaderBuf* buffer, const char* line, size_t length, int joined);
void PartHeaderBufReset(tPartHeaderBuf* buffer);
void PartHeaderBufFree(tPartHeaderBuf* buffer);

// A part decoder could not be set up (no memory).
constexpr int32_t kPartDecoderSetupFailed = 7000;
// Forks of BufferData.
enum : int { kResourceFork = 0, kDataFork = 1 };

class CMIMEPartDecoder {
  public:
    static constexpr size_t kForkBlock = 1046;

    explicit CMIMEPartDecoder(uint64_t logId);
    virtual ~CMIMEPartDecoder();
    CMIMEPartDecoder(const CMIMEPartDecoder&) = delete;
    CMIMEPartDecoder& operator=(const CMIMEPartDecoder&) = delete;

    // Called once before any data; 7000 when the decoder cannot work, anything else is success.
    virtual int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers);
    // Creates an attachment object in the message (the final name is written into info); 0 or the
    // message decoder's code.
    virtual int32_t Attachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP);
    // The part's decoded body: a line or a block; null data ends it.
    virtual int32_t Decoder(const void* data, uint64_t length) = 0;
    virtual const char* GetType();
    virtual const char* GetSubtype();
    virtual const char* GetEncoding();
    virtual void SetAppleDoubleHeader() { appleDoubleHeader = 1; }
    virtual void SetAppleDoubleData() { appleDoubleData = 1; }
    virtual void SetAcceptableHTMLErrors(uint32_t) {}
    // True for a part stored as an attachment of its decoded bytes as they come.
    virtual bool KeepsBytes() const { return false; }

    // Passes fork bytes to the message in calls of whole 1046-byte blocks; null data ends the
    // fork. 0 or the fork operation's code.
    int32_t BufferData(int fork, const void* data, uint64_t length);

    uint64_t logId;
    CIMMIMEIn* decoder = nullptr;
    tContentHeaders* headers = nullptr;  // not owned
    tPartHeaderBuf headerBuf;
    uint8_t dataBuf[kForkBlock];
    uint64_t dataCount = 0;
    int32_t heldLine = 0;
    uint32_t appleDoubleHeader = 0;
    uint32_t appleDoubleData = 0;

  protected:
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  private:
    int32_t Fork(int fork, const void* data, uint64_t length);
};
