// The MIME decoder of the intake side, as far as APPEND uses it: an Internet message, line by
// line, written into an open core-server message as object-data records (message class 8)
// through a link: the header fields, the Internet header block (form field 8014), the text body
// in UTF-8, an HTML body as the alternate body, and every other part as an attachment of its
// decoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/growbuf.h"

// Object-data record: data type (16-bit), length word (bit 15: last piece of the value, bits
// 0-14: the data length), then the data; both words big-endian.
enum : uint16_t {
    kInRecTo = 4,           // recipients: packed item headers, each naming one address
    kInRecCc = 5,
    kInRecBody = 6,         // body text piece
    kInRecAttachment = 7,   // {name (length-prefixed), file type u32, creator u32}
    kInRecSubject = 9,      // the subject (length-prefixed)
    kInRecDataFork = 12,
    kInRecBcc = 14,
    kInRecResourceFork = 13,
    kInRecFormData = 20,    // {field id u16, kind u16, index u16, 0, value}
    kInRecEnd = 24,
    kInRecAltBody = 70,     // alternate (HTML) body piece
};
constexpr size_t kInRecPiece = 1024;  // data bytes per record at most
// The form field that keeps a message's body as it came (raw data, beside the header block 8014),
// up to kMaxKeptBody bytes.
constexpr uint16_t kKeptBodyField = 8015;
constexpr size_t kMaxKeptBody = 4u << 20;
// The form field of a message's arrival date (kind 14, seconds since 1904).
constexpr uint16_t kArrivalDateField = 8016;
constexpr size_t kInFormValueAt = 7;  // where a form-data record's value starts

// Decoder codes.
enum : int32_t { kMIMEInErrBadCall = 7001, kMIMEInErrTooLong = 7153, kMIMEInErrMemory = 7000 };

// Where the decoder's records go.
class CIMMIMEInLink {
  public:
    virtual ~CIMMIMEInLink() = default;
    // One record of message class cls. 0, or an error that ends the intake.
    virtual int32_t XmitPacket(int32_t cls, const uint8_t* record, size_t length) = 0;
};

class CMIMEIntake {
  public:
    CMIMEIntake() = default;
    virtual ~CMIMEIntake() = default;
    CMIMEIntake(const CMIMEIntake&) = delete;
    CMIMEIntake& operator=(const CMIMEIntake&) = delete;

    // Prepares intake into the open object targetObjID through link. 0 or kMIMEInErrBadCall.
    int32_t IntakeOpen(const char* logTag, CIMMIMEInLink* link, int16_t targetObjID);
    // One line of the message without its line end; null ends the message and writes it. After
    // a failure every further call answers that failure.
    int32_t AcceptLine(const char* line, size_t length);
    int32_t AcceptLine(const char* line);

    // The Message-ID of the message's header without angle brackets; empty until seen.
    const std::string& MessageID() const { return fMessageID; }
    // The decoded subject (UTF-8, at most 255 bytes) once the message has been written.
    const std::string& Subject() const { return fSubject; }
    // The message's arrival date (seconds since 1904), written with it when given (an APPEND's
    // date-time); 0 leaves the store's own.
    void SetArrivalDate(uint32_t when) { fArrival = when; }
    // Intake options APPEND sets after the open.
    int32_t textBodyMode = 0;
    int32_t intakeFlag1 = 0;
    int32_t intakeFlag2 = 0;
    // The ObjID of the attachment being written (told by the link).
    int16_t attachmentObjID = -1;
    // The longest subject written (bytes of UTF-8).
    static constexpr size_t kMaxSubject = 600;
    // The largest message kept for decoding.
    static constexpr size_t kMaxMessage = 64u << 20;

  private:
    struct Part;
    int32_t Finish();
    int32_t Send(uint16_t type, const void* data, size_t n, bool last);
    int32_t SendValue(uint16_t type, const std::string& value);
    int32_t SendForm(uint16_t field, uint16_t kind, const std::string& value);
    int32_t SendRecipients(uint16_t kind, const std::vector<std::string>& addresses);
    void HeaderDone();

    CIMMIMEInLink* fLink = nullptr;
    std::string fLogTag;
    int16_t fTarget = -1;
    bool fOpen = false;
    bool fInHeader = true;
    bool fHeaderless = false;
    int32_t fError = 0;
    std::string fHeader;  // the header block, CRLF after each line
    std::string fBody;    // the rest, CRLF after each line
    std::string fMessageID;
    std::string fSubject;
    uint32_t fArrival = 0;
};

