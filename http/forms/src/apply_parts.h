// The sections of applying a form field, each in its own file, and what they share.
#pragma once

#include <cstdint>

#include "http/forms/form_state.h"

class CICHTTP;

struct ApplyContext {
    CICHTTP& s;
    FormCore& core;
    HTTPFormState& state;
    int32_t type;
    int16_t fieldID;
    int32_t index;
    int32_t format;
    const char* value;
    uint16_t formCP;
    uint16_t objectCP;
    int32_t* followUp;
    int32_t* number;
};

// An image format word of "AttImgControl" ("BEST", "NONE", "PNG", "JPEG", "BMP", "PICT", "GIF",
// "PCX", "0x" with four hexadecimal digits, or a decimal number) into *format; false (unchanged)
// for any other word.
bool FormImageFormatOf(const char* value, uint32_t* format);

// Each returns ApplyFormField's result.
int ApplySimpleKey(ApplyContext& c);
int ApplyAttachmentSetting(ApplyContext& c);
int ApplyRecipients(ApplyContext& c);
int ApplyFontName(ApplyContext& c);
int ApplyListInfo(ApplyContext& c);
int ApplySortGroup(ApplyContext& c);
int ApplyLayout(ApplyContext& c);
int ApplyTypedField(ApplyContext& c);
int ApplyBodyKey(ApplyContext& c);

// The value in the object's code page: the value itself when the pages agree, else its
// conversion into the state's buffer (cut at what fits).
const char* ObjectText(ApplyContext& c);
