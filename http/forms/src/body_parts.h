// What the body-style, quote and signature steps share: text converted between code pages, the
// run format of the user's default style, and a styled document stored as the object's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "http/forms/form_records.h"
#include "zp/zp_types.h"

class CICHTTP;
class FormCore;
class tStyleSet;
class tStyledDoc;

namespace bodystyle {

// Style bits the steps set: quoted text (32-bit word at 4) and the quote header's (16-bit flags at
// 42, the bit preference 2004 sets).
constexpr uint32_t kStyleQuoted = 0x2;
constexpr uint16_t kFlagHeader = 0x1;

// text converted from one page to another, appended to out; bytes that do not convert are copied
// unchanged. With session the task yields after every 16 KB of input.
void AppendConverted(const char* text, size_t length, uint16_t from, uint16_t to, LineEndMode mode, CICHTTP* session,
                     std::string* out);

// The run format of the record's default style (style32At4 and flags42 or-ed in) with the
// record's font in fontCodePage, right to left when rtl.
void DefaultRunFormat(const BodyStyleRecord& record, uint16_t fontCodePage, bool rtl, uint32_t style32At4,
                      uint16_t flags42, uint8_t font[10], tStyleSet* set);

// The document written in the code page into a new handle that replaces the current object's
// styled text: 0, 1002, or the core server's refusal. A document with nothing to write changes
// nothing.
ZPErr StoreStyledText(FormCore& core, const tStyledDoc& doc, uint16_t codePage);
// Styled-text bytes already written, in a new handle that replaces the current object's: 0,
// 1002, or the core server's refusal; no bytes change nothing.
ZPErr StoreStyledBytes(FormCore& core, const std::vector<uint8_t>& bytes);

}  // namespace bodystyle
