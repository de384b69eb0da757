// The message-event interface through which a message crosses between the core server's object
// world and Internet mail text. Encoders (CIMRFCe and the MIME encoders built on it) and decoders
// derive from CInetMsg; a producer feeds one message as a fixed sequence of events, either as the
// core server's message packets (AcceptMGPData) or from an opened message's list items and field
// lists (the AcceptInetCli operations).
//
// Order of events: Header exactly once, before any name or body; the names grouped by kind, the
// list closed by the end marker (Name with nameType 0, lastName 1) before any other event; then
// references, style, bodies, form data, attachments; EndOfMessage last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "doc/docbuf.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "inetcli/data_kinds.h"

struct FieldList;
class CMessageListData;

// Name record: the result of a name translation and the record every name event carries.
struct tResolvedName {
    int32_t nameType;   // 0 end of the list, 1 To, 2 Cc, 3 Bcc, 4 newsgroup, 5 forwarded-from, 6 auto-forwarded-by
    int32_t lastName;   // 1 the last name of a list (and the end marker), -1 more to come
    char fullAddress[256];
    uint16_t flags;     // kName* bits
    char userName[129];
    char siteName[65];
    uint32_t CID;
};

enum : uint16_t {
    kNameBlind = 0x0001,
    kNameDeliverable = 0x0002,
    kNameLocal = 0x0004,
    kNameAuto = 0x0008,
    kNameSiteKnown = 0x0010,
    kNameHasDomain = 0x0020,
    kNameSharedDomain = 0x0040,
    kNameResource = 0x0080,
    kNameGroup = 0x0100,
    kNameRoom = 0x0200,
    kNameOtherSite = 0x0400,
    kNameMatched = 0x0800,  // also: the address came from the sender's stored Internet address
    kNamePartStat = 0x3000,
};

// The message header record.
struct tInetMsgHeader {
    uint32_t MessageIDHigh;
    uint32_t MessageID;
    uint32_t ThreadIDHigh;
    uint32_t ThreadID;
    uint32_t ItemID;
    int32_t IconID;
    int32_t FormID;
    uint32_t Date;        // seconds since 1904 in UTC
    // bit 0 read receipt, 1 delivery receipt, 2-4 sensitivity, 5-7 priority (1 urgent, 2 bulk),
    // 10 machine generated, 11 return content, 12 suppress NDNs, 13 remote-only receipts,
    // 14 verbose receipts, 15 receipts on route
    uint16_t Flags;
    uint32_t ServerZone;  // zone id of the core server when the record was filled
    char Subject[601];
    tResolvedName Sender;
    int32_t SummaryWord;
    int32_t NAttach;
    int32_t BodySize;     // includes the configured message trailer
    uint16_t CharSet;
    int16_t ObjType;
    uint16_t ObjFlags;    // bit 3 set, bit 5 clear: stored Internet headers come with the message
};

// Status codes of the events.
enum : int32_t {
    kInetMsgErrMemory = 1002,
    kInetMsgErrBadCall = 1007,
    kInetMsgErrEmbedded = 1017,
};

// Process-wide values the messages read: the message trailer (configuration form 81 field 1720)
// and the Internet site name (form 80 field 1003) are read from the configuration by every
// constructor; the server's zone is the local zone unless set.
void SetInetMsgServerZone(uint32_t zone);
uint32_t GetInetMsgServerZone();

class CInetMsg {
public:
    CInetMsg();
    virtual ~CInetMsg() = default;
    CInetMsg(const CInetMsg&) = delete;
    CInetMsg& operator=(const CInetMsg&) = delete;

    // Begins a message on an output stream with the header code page.
    [[nodiscard]] virtual int32_t IInetMsg(CDocBuf* output, int16_t charset) = 0;

    // List-driven producers. objectHeader: the opened message's header record (first 32-bit word
    // the date, 16-bit flags at 36 and code page at 38, host order; null when none); sizes: three
    // 32-bit values (summary word, body size, attachment count). Fills the header record and calls
    // Header when writeHeader is set. A header record without a date dates the message by what the
    // store keeps of it (the item's date field 1004, else its list item's date); only a message
    // the store keeps no date of is dated by when it was opened. 1017 inside an embedded message,
    // 1007 without an item.
    virtual int32_t AcceptInetCliMessage(const MLItem* item, const uint8_t* objectHeader, const int32_t* sizes,
                                         const MLItem* sender, int writeHeader);
    // Inside an embedded message: announces the item as an attachment; attachmentRecord is the
    // attachment descriptor as a class-22 announcement carries it from its byte 8 (at least 378
    // bytes: the short name length-prefixed at 10, the long name at 122; null for none). Outside:
    // fills the header record from the item and calls Header.
    virtual int32_t AcceptInetCliItem(const MLItem* item, const uint8_t* attachmentRecord);
    // Every non-empty row to AcceptInetCliRecipient; stops at the first failure; then the end marker.
    virtual int32_t AcceptInetCliRecipients(CRecordDataStore* rows);
    virtual int32_t AcceptInetCliRecipient(const MLItem* row, int last);
    // The fields as form-data records in host order: {u16 0, u16 id, u32 index, u32 length},
    // u16 type, value.
    virtual int32_t AcceptInetCliFields(const FieldList* list);
    virtual int32_t AcceptInetCliAttachments(CRecordDataStore* rows);
    virtual int32_t AcceptInetCliAttachment(const MLItem* row) { return 0; }
    virtual int32_t BeginEmbedded(const MLItem*) {
        embedded = 1;
        return 0;
    }
    virtual int32_t EndEmbedded() {
        embedded = 0;
        return 0;
    }
    // Data of one kind (6 body, 12 data fork, 13 resource fork, 32 style, 42 doc-edit, 70 HTML
    // body) to its data event; 1007 for other kinds and for style after an HTML body. Body text
    // that came and was not ended is ended before the first piece of an HTML body (the text part
    // is written out at its end; past the HTML's start it would be dropped).
    virtual int32_t AcceptInetCliData(int16_t kind, const void* data, uint64_t length);
    // Ends body text that came and was not ended yet; 0 when there is none.
    int32_t EndBodyText();
    // Closes the recipients, ends the body when none came, then EndOfMessage.
    virtual int32_t EndInetCliData();
    // Packet-driven producers: one core-server message body of `length` bytes. Fields that would
    // lie beyond the body are not read: such a packet is ignored with 1007.
    virtual int32_t AcceptMGPData(int32_t msgClass, const uint8_t* body, size_t length);
    virtual int32_t AcceptInetCliMessageItem(const MLItem* item) {
        return AcceptInetCliMessage(item, nullptr, nullptr, nullptr, 0);
    }
    virtual void AcceptLine(const char*) {}

    // The events.
    [[nodiscard]] virtual int32_t Header(tInetMsgHeader* header) = 0;
    virtual void Name(tResolvedName* name) = 0;
    // data: a run of zero-terminated message ids; (null, 0) ends the references.
    virtual int32_t References(const void* data, uint64_t length) { return 0; }
    virtual void EndRecipients();
    virtual int32_t StyleData(const void* data, uint64_t length) { return 0; }
    virtual int32_t DocEditData(const void* data, uint64_t length) { return 0; }
    [[nodiscard]] virtual int32_t Data(const void* data, uint64_t length) = 0;
    virtual int32_t AltData(const void* data, uint64_t length) { return 0; }
    virtual int32_t FormData(const void* data, uint64_t length) { return 0; }
    // name: zero-terminated; descriptor: the attachment descriptor (at least 58 bytes) or null.
    virtual int32_t Attachment(const char* name, const uint8_t* descriptor) { return 0; }
    virtual int32_t ResFork(const void* data, uint64_t length) { return 0; }
    virtual int32_t DataFork(const void* data, uint64_t length) { return 0; }
    virtual int32_t GetCurrAttachmentIndex() { return attIndex; }
    virtual int32_t GetNextAttachmentIndex() { return ++attIndex; }
    virtual int32_t GetAttachmentCount() { return 0; }
    virtual void SetPicturesEmbedded() { picturesEmbedded = 1; }
    // 0, or a failure to write the message's end.
    virtual int32_t EndOfMessage() { return 0; }
    virtual int16_t GetCharset() { return charset; }
    virtual tInetMsgHeader* GetHeaderRecord() { return &hdr; }

    // The configured message trailer (form 81 field 1720) as read by the constructor.
    const char* Trailer() const { return trailer_; }

protected:
    void FillFromItem(const MLItem* item);
    void FillName(tResolvedName* name, const MLItem* item);
    int32_t TranslateSender(const uint8_t* p, const uint8_t* end);
    int32_t TranslateNames(int16_t kind, uint16_t count, bool lastPiece, const uint8_t* p, const uint8_t* end);

    int16_t charset = 0;
    uint8_t bigEndianFields = 1;
    uint32_t picturesEmbedded = 0;
    uint32_t embedded = 0;
    uint32_t hasAltBody = 0;
    tInetMsgHeader hdr{};
    uint32_t bodySeen = 0;
    uint32_t bodyTextCame = 0;   // body text data came (kind 6, before any HTML body)
    uint32_t bodyTextEnded = 0;  // and its end was given
    uint32_t recipientsOpen = 0;
    uint32_t headerSent = 0;
    uint32_t styleBegun = 0;
    int32_t attIndex = 0;
    uint32_t refsStarted = 0;
    uint32_t refsSkipped = 0;

private:
    char trailer_[1024] = {0};
    size_t trailerLen_ = 0;
    char siteName_[65] = {0};
};
