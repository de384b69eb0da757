// FIELD, FIELD-COUNT and URL-PARAMETER: the tags that print one value that a template names (a
// form field of the open object, a field of the list item, a preference, the system profile, a
// localised resource text) or an argument of the request's URL.
//
// Everything these tags print is encoded for the page unless the template asks for the bytes as
// they are with RAW (or LITERALSTRING, LITERAL) and is trusted: text that a user, a sender or a
// request can write never reaches the page as markup. Texts are converted to the page's code page;
// bytes that are no character of their code page become U+FFFD, never passed on as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/template/compiled_template.h"
#include "inetcli/field_value.h"
#include "zp/zp_codepage.h"

class CICHTTP;
struct MLItem;

// The value a print form works on, and what the lookup left beside it.
struct FieldPrintInput {
    const FieldValue* value = nullptr;  // none: the form prints its stated default
    uint16_t codePage = kCPUTF8;           // the code page of the value's texts
    int16_t fieldID = 0;
    int32_t index = 0;
    uint16_t formID = 0;
    bool defaulted = false;              // DEFAULT applied: ID, INDEX, TYPE and ATTR read the mark
    MLItem* item = nullptr;              // the current item
    uint8_t runFlags = 0;                // bit 0: a trusted template
    // The tag's further arguments (DATE's format, the lists of LIST, IF and NLIST); none: null.
    const TemplateRecord* record = nullptr;
    int32_t* cursor = nullptr;
};

// The code page the current page is written in (UTF-8 until a page run chose another).
uint16_t TagPageCodePage(CICHTTP& session);

// Whether a value can be read as its type says: a known layout, a length that its storage holds.
// A value that fails is treated as none.
bool FieldValueIsSound(const FieldValue* value);

// The text of the value in the print form keyword (case-insensitive, as the FIELD tag's dispatch
// matches it). The text is in the tags' result buffer; the streamed forms (STRING, LITERALSTRING,
// BASE64, STYLED) send their text through SndData and give null, as do forms with nothing to print
// and keywords that name no form.
const char* PrintFieldValue(CICHTTP& session, const FieldPrintInput& input, const char* keyword);

// Text converted from codePage into the page's code page toCodePage, with every byte that is not
// part of a character replaced by U+FFFD when the page is UTF-8.
std::string FieldTextToPage(std::string_view text, uint16_t codePage, uint16_t toCodePage);
// Text HTML-encoded for element content and quoted attributes alike: & < > " ' as entities; line
// breaks as "<br />" when lineBreaks is set, kept otherwise.
void AppendHTMLEncoded(std::string* out, std::string_view text, bool lineBreaks);

// text into the tags' result buffer, cut (when it passes 2,047 bytes) at a character boundary and
// never inside an entity; the cut is logged under what. Returns the buffer.
const char* TagPutText(CICHTTP& session, std::string_view text, const char* what);

// The tags, as the dispatch calls them.
const char* RunFieldTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t runFlags,
                        MLItem* item);
const char* RunFieldCountTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
const char* RunURLParameterTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t runFlags);

// Whether a TargetURL value may be written into a page: a path of this site ("/" and not "//"),
// or a URL under the base of a configured site of the request (plain or secure). Anything else
// (another host, another scheme, a protocol-relative or backslash path) would send the visitor
// elsewhere and is dropped.
bool IsLocalTargetURL(CICHTTP& session, std::string_view url);
