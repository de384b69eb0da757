// Small helpers the mail subsystems share: the "MIME Types" line reader, safe file names, packed
// form fields, gateway event records for the core server, and the core-server errors that abort a
// message with attachments.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of the "MIME Types" list.
struct tMIMETypeEntry {
    char mimeType[129];
    uint32_t macType;     // four characters, the first in the most significant byte; 0 = none
    uint32_t macCreator;
    int32_t number;
    char extension[9];    // lower case
};

typedef void (*MIMETypeLogProc)(void* context, const char* format, ...);

// Reads one line "type mactype maccreator extension [number]" (white-space separated; "????" or
// "\"????\"" for no Mac code). 1 on success; 0 with a message to log (when given) for a missing
// token.
int32_t ParseMIMETypeLine(const char* line, tMIMETypeEntry* entry, MIMETypeLogProc log, void* context);

// Copies name into buffer (size bytes with the terminator of codePage) as a file name: a name
// that does not fit keeps its extension where possible; characters are never split; \ / : * ? "
// < > | become "-".
void MakeSafeFileName(const char* name, char* buffer, size_t size, uint16_t codePage);
// The same, with the characters of keep left as they are (a store's name that holds them).
void MakeSafeFileNameKeeping(const char* name, char* buffer, size_t size, uint16_t codePage, const char* keep);
// The same, leaving a length-prefixed string of at most 255 characters.
void MakeSafeFileNameP(const char* name, unsigned char* buffer, size_t size, uint16_t codePage);

// Packs one field record (big-endian: id, length, type, value) at buffer + offset and returns the
// offset after it. value: a zero-terminated text for type 0, an int16_t* for types 6 and 7, an
// int32_t* for type 14. Other types write nothing more than the id and return offset unchanged;
// a null buffer returns 0, a null value the offset. The caller provides the room (7 + text length
// bytes at most; texts are cut at 255 bytes).
size_t PackFieldData(uint8_t* buffer, size_t offset, uint16_t fieldId, uint16_t type, const void* value);

// Gateway events. The record text is "host\taddress\tmail\tkind\tdetail" (null counts as empty,
// cut at 399 characters, trailing tabs removed); kinds: "StrikeOut", "MailRule", "Virus", "RBL",
// "RelayReject". The message (1056 bytes: +2 the event code 3002 or 3003, +8 the data length with
// bit 15 set, +10 a big-endian 107 and the text) goes to the installed sender as an object-data
// message (class 8); without a sender it is dropped.
typedef int32_t (*GatewayEventSender)(uint8_t* message, size_t length);
void SetGatewayEventSender(GatewayEventSender sender);
void SendEventRecord(const char* host, const char* address, const char* mailAddress, const char* kind,
                     const char* detail);
void SendGatewayNotice(const char* text);
// Event records built since the start of the process.
uint32_t GatewayEventCount();
// Builds the event message for text and code into message (1056 bytes); for tests and senders.
void BuildGatewayEvent(uint8_t* message, uint16_t code, const char* text);

// True for the core-server codes that end a message with attachments.
bool IsFatalAttachmentError(int32_t code);
