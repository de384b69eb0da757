// The records a form POST is carried by: the operation record of one POST (FormOpRecord) with the
// file-operation and outbound-HTTP requests it holds and the body-style work record, their
// creation and release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_client_hook.h"
#include "zp/zp_codepage.h"
#include "zp/zp_mem.h"

class CHTTPHeaderBag;

// The body-style work record: a styled-text style record, the font name, the document properties,
// the settings of a body written for the user (signature, quote, quote style, form and reply
// type) and one heap text (a quote's text, or a new item's first text). It owns the text; a copy
// gets its own.
struct BodyStyleRecord {
    uint8_t style[60];
    char fontName[64];
    uint8_t docProperties[36];
    uint8_t appendSignature;
    uint8_t quote;
    int16_t quoteStyle;
    int16_t formID;
    int16_t replyType;
    char* text;
};
// All bytes zero (the text is not freed: use on fresh records or after release).
void BodyStyleClear(BodyStyleRecord* record);
// The style and document records at the styled-text defaults, no font, no text.
void BodyStyleInit(BodyStyleRecord* record);
// Frees the text, then clears.
void BodyStyleRelease(BodyStyleRecord* record);
// Releases target, copies every byte of source and gives target its own copy of the text; false
// (target cleared) when the copy of the text cannot be made.
bool BodyStyleCopy(BodyStyleRecord* target, const BodyStyleRecord* source);
// Sets the heap text (a copy of text; null clears it); false when memory fails.
bool BodyStyleSetText(BodyStyleRecord* record, const char* text);

// A request of the file operation of a form: the targets (ObjID and Index pairs, 16-bit each),
// the user names (each NUL-terminated), the command, its parameter and list field, and three texts.
struct FileOpRequest {
    ZPHandle targets = 0;
    ZPHandle users = 0;
    int32_t command = 0;
    int32_t parameter = 0;
    int32_t fieldID = 0;
    char* text = nullptr;
    char* filter = nullptr;
    char* secondFilter = nullptr;
};
// Every member zero.
void FileOpCreate(FileOpRequest* request);
// Disposes the two handles and frees the texts; the request is zero after.
void FileOpRelease(FileOpRequest* request);

// The WebDAV depth codes of an outbound request.
constexpr int32_t kHCDepth0 = 65, kHCDepth1 = 66, kHCDepthInfinity = 67;

// One cookie of an outbound request.
struct HTTPClientCookieEntry {
    std::string name, value, scope;
};

// The outbound HTTP request a form asks for.
struct HTTPClientOpRequest {
    int32_t method = -1;  // -1 unset
    std::string url, userID, password, userAgent, accept, acceptLanguage, acceptCharset;
    std::unique_ptr<CHTTPHeaderBag> extraHeaders;
    std::unique_ptr<std::vector<HTTPClientCookieEntry>> cookies;
    std::string mimeType, lockToken;
    uint8_t lockTokenGiven = 0;
    std::string destination;
    int32_t depth = kHCDepthInfinity;
    int32_t overwrite = 0, lockScope = 0, lockTimeout = 0;
    std::string lockOwner;
    std::unique_ptr<std::vector<HTTPClientProperty>> propFind;
    // PROPPATCH operations in order: removed (true) or set, with their properties.
    std::unique_ptr<std::vector<std::pair<bool, std::vector<HTTPClientProperty>>>> propPatch;
    ZPHandle content = 0;
    int32_t ticket = 0;
    std::string saveURL, saveName;
    int32_t imageFormat = 0;
    std::string imageOperations;
    int32_t selector = -1;
    // Which of user agent (1), accept (2), accept language (4) and accept charset (8) the form
    // gave (an empty one given as "None" is sent empty or not at all, and takes no default).
    uint8_t textsGiven = 0;
    HTTPClientOpRequest();
    ~HTTPClientOpRequest();
    HTTPClientOpRequest(const HTTPClientOpRequest&) = delete;
    HTTPClientOpRequest& operator=(const HTTPClientOpRequest&) = delete;
};
// Back to its created state: method unset, texts empty, no bag, lists or content, depth infinity,
// the rest 0 (the selector keeps its value).
void HTTPClientOpCreate(HTTPClientOpRequest* request);
void HTTPClientOpRelease(HTTPClientOpRequest* request);

// Scheduling flags of a form.
enum : uint16_t {
    kSchedDuration = 0x0001,
    kSchedStart = 0x0002,
    kSchedEnd = 0x0004,
    kSchedFromActiveField = 0x1000,
};

// One date field that the readers stored (kept for the pass that writes them again when the
// form changed its time zone).
struct FormDateField {
    int16_t fieldID;
    int32_t index;
    uint8_t active;
    uint32_t time;
};

// The operation record of one form POST.
struct FormOpRecord {
    FileOpRequest fileOp;
    HTTPClientOpRequest httpClient;
    std::vector<FormDateField> dateFields;
    uint32_t dateFieldCount = 0;
    int16_t formID = 0;
    uint8_t readOnly = 0;
    uint64_t remainingBody = 0;
    uint8_t chunked = 0;
    uint8_t appendSignature = 0;
    uint8_t bodyStyleGiven = 0;
    BodyStyleRecord bodyStyle;
    uint32_t timeZone = 0;
    uint32_t serverTimeZone = 0;
    uint32_t startTime = 0, endTime = 0, duration = 0;
    uint8_t allDay = 0;
    uint16_t schedulingFlags = 0;
    int32_t bodyType = -1;  // -1 none received, 0 plain, 1 HTML, 2 HTML kept as alternate body
    uint16_t incomingCodePage = kCPUTF8, objectCodePage = kCPUTF8, serverCodePage = kCPUTF8;
    FormOpRecord();
    ~FormOpRecord();
    FormOpRecord(const FormOpRecord&) = delete;
    FormOpRecord& operator=(const FormOpRecord&) = delete;
};
// The record at its creation values (what the constructor gives).
void FormOpInit(FormOpRecord* record);
// Frees what the record holds: the date fields, the body style, both requests.
void FormOpRelease(FormOpRecord* record);
// Appends a date field; false when memory fails.
bool FormOpAddDateField(FormOpRecord* record, int16_t fieldID, int32_t index, bool active, uint32_t time);
