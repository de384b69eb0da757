// The reception of a posted form: the frame that every form POST changing an object ends in
// (the operation record filled from the request, the body read and applied field by field, the
// item's signature, its commit, send and close, and the answer), the reader of URL-encoded
// bodies, and the rules they share (code pages, which keys change something, which are refused
// on read-only objects, date fields written again when the form changed its time zone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/forms/form_records.h"
#include "zp/zp_types.h"

class CICHTTP;
class CURLArgList;

// The message numbers of the form answers.
enum : int32_t {
    kMsgFormBadContentType = 750003,  // the body is no form
    kMsgFormUnknownResult = 750006,   // the operation failed with another code
    kMsgFormComplete = 751501,        // the form was taken
    kMsgFormRequestFailed = 752101,
    kMsgFormEmpty = 752102,           // the form came without data
    kMsgFormFailed = 752104,
    kMsgFormNotSaved = 752107,        // a field of the form was not taken
    kMsgFormBodyFailed = 752116,      // the body could not be read or translated
    kMsgFormDamaged = 752121,         // the object has no header record
    kMsgFormNotClosed = 752122,       // the core server refused the changes
    kMsgFormNotSent = 752123,         // the message was not sent (the reason follows)
};

// The results of the readers beside 0 and the core server's codes.
enum : int32_t {
    kFormAnswered = 1,         // the reader answered the request itself
    kFormFieldFailed = 2,      // a field was not applied
    kFormReadOnly = 1084,      // a changing field for an object the user may not change
    kFormNeedsVKey = 7201,     // a changing field without an accepted validation key
};

// The incoming code page of a form and the code page of the object it edits: the object's the
// one its header record gives (else the server's); the incoming 932 for Japanese objects, else
// the Internet code page of the server's.
void ChooseFormCodePages(uint16_t serverCodePage, const uint8_t* header, uint16_t* incoming, uint16_t* object);

// False for the keys that change nothing (VKey, OrigURL, Close, Charset, KeepNames, MessageBox,
// BodyType, FontName, Quit): they need no validation key and pass on read-only objects.
bool IsChangingFormKey(uint32_t kind);
// True when a field of this kind is refused on an object the user may not change: every
// changing kind, but the answer fields of calendar items (kind 16 of forms 161, 163 and 11212
// with fields 1003, 1005, 1008, 1017, 8021) and field 8087 of form 11208.
bool IsRefusedOnReadOnly(int16_t formID, uint32_t kind, int16_t fieldID);

// The date fields the record holds written again in the server's zone when the form's zone (field
// 8030) is no longer startZone; the list is emptied in every case.
void NormaliseDateFields(CICHTTP& session, FormOpRecord* record, uint32_t startZone);

// Reads the URL-encoded body of the request (through the session's body reader: one framing by
// length or in chunks, within the body limit, 400 and 413 answered there) and applies its fields
// to the current object. 0 when every field was applied; kFormAnswered when the request has been
// answered; kFormFieldFailed, kFormReadOnly, kFormNeedsVKey; 7101 or 7103 when the connection
// closed or timed out; or a code of the body's translation.
int ReceiveHTTPURLEncodedData(CICHTTP& session, FormOpRecord* record);
// Reads a multipart/form-data body with this boundary off the connection as it comes and applies
// its parts to the current object: the same results as ReceiveHTTPURLEncodedData, and
// kMultipartBadHeaders for a part whose headers were too long.
int ReceiveMultipartFormData(CICHTTP& session, FormOpRecord* record, const std::string& boundary);
// The same for a body already in memory (length bytes; a NUL ends it early).
int ApplyURLEncodedForm(CICHTTP& session, FormOpRecord* record, const char* text, size_t length);

// The form fields among URL arguments (list null: the request's own, decoded in the server's code
// page) applied to the current object as a posted form's are; each argument applied or refused is
// taken out of the list, arguments without a value and names that are no field stay.
void ProcessURLForm(CICHTTP& session, CURLArgList* list);

// The frame of a form POST on the current object (form id 0: the object's own; readOnly: the
// user may not change it). 0 when the request was answered and completed, kFormAnswered when it
// was refused and answered here, else the failing code (the request is answered then too).
int ReceiveHTTPMailData(CICHTTP& session, int16_t formID, int readOnly);


// The reply type of a reply's URL argument "Type" ("default" 0, "all" 1, "sender" 2, "conf..." 3,
// "originator" 5, the calendar answers 7 to 12, "fromconf" 13; any other 0).
int16_t FormReplyType(const char* value);

// The form POST operations ("__Send", "__Reply", "__Forward", "__Attach", "__FormNew",
// "__FormSave", "__FormPost") installed into the request table.
void HTTPInstallFormPostOperations();
