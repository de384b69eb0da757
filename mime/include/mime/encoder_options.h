// The options of the message encoders (CInetMsg::SetOption, CIMMIME::SetOptionText) and the values
// they take. The mail form of the configuration keeps the encoding settings under the same numbers
// (zp/cfg_fields.h, kCfgMsg...); CIMMIME reads them from there when it starts a message.
#pragma once

#include <cstdint>

enum EncoderOption : int32_t {
    kEncOptSMIMEMode = 1001,   // S/MIME: 0 none, 1 sign, 2 sign and encrypt
    kEncOptSMIMEPass = 1003,   // the S/MIME pass phrase (SetOptionText, at most 80 characters)
    kEncOptWrapColumn = 1700,  // plain-text line width
    kEncOptQuoteChar = 1701,   // the quote character of replies
    kEncOptMIME = 1702,        // 1: MIME; 0: plain RFC 822 with BinHex and uuencode
    kEncOptTextFormat = 1704,  // EncoderTextFormat
    kEncOptMacEncoding = 1706, // EncoderMacEncoding: files with a resource fork
    kEncOptPCEncoding = 1707,  // EncoderPCEncoding: other files
    kEncOptTextQP = 1708,      // quoted-printable plain text
    kEncOptDetectURLs = 1722,  // links for the URLs of plain text
};

// Values of kEncOptTextFormat: 0 plain text alone (1 to 3 the other single forms).
enum : int32_t {
    kEncTextPlain = 0,
    kEncTextAlternative = 4, // multipart/alternative of text/plain and text/html
};

// Values of kEncOptMacEncoding.
enum : int32_t { kEncMacBinHex = 0, kEncMacAppleDouble = 1, kEncMacBinary = 2 };

// Values of kEncOptPCEncoding.
enum : int32_t { kEncPCUUEncode = 0, kEncPCBase64 = 1 };
