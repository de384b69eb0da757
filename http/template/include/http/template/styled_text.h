// One styled-text value (a text with its stored styling, as a form field holds it) rendered as
// HTML straight into the response: the styled-text reader drives the HTML translator, whose
// output goes through a template output stream into SndData.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;

// Rendering modes: bit 0 the text escaped for the markup (always wanted in a page), bit 1 the
// HTML written for a JavaScript string. Embed: bit 0 pictures and objects embedded, bit 1 set to
// play at once.
enum : uint16_t { kStyledEscapeMarkup = 1, kStyledJavaScript = 2 };

// 0 when rendered; 1007 without text, styling or a current object; 1002 when an object cannot
// be made; otherwise the status of the set-up step that failed.
ZPErr RenderStyledText(CICHTTP& session, const char* text, uint64_t textLength, const void* styled,
                       uint64_t styledLength, uint8_t embed, uint16_t sourceCharset, uint16_t destCharset,
                       uint16_t mode);

