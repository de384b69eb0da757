// What the calendar and contact mappings share: the kinds of the form fields they write, the room
// of a recipient's text, and the reading of a property's parameters.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>

#include "mime/vparsers.h"

// Form field kinds: a text (with its length), a 32-bit number, bytes.
constexpr int16_t kDAVTextField = 0, kDAVNumberField = 14, kDAVBytesField = 122;
// The most characters of a recipient's text.
constexpr size_t kDAVRecipientMax = 32000;

// Two texts equal without regard to case (false when either is missing).
inline bool DAVSameWord(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

// The value of a named parameter ("" when it has none); null when the chain has no such parameter.
inline const char* DAVParamValue(const tVCardParam* params, const char* name) {
    for (const tVCardParam* p = params; p; p = p->next)
        if (p->name && DAVSameWord(p->name, name)) return p->value ? p->value : "";
    return nullptr;
}
