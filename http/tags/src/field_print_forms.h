// The print forms of FIELD for numbers, colours, controls, geometry, dates and lists, called by the
// dispatch (field_print.cpp) for the keywords after the text forms.
#pragma once

#include <cstdint>
#include <string>

#include "http/tags/tag_field.h"

const char* PrintNumericForm(CICHTTP& session, const FieldPrintInput& input, const char* keyword);
// The number a value stands for: 16- and 32-bit numbers, the decimal number at the start of a
// text; 0 for other types and for none.
int32_t FieldNumber(const FieldValue* value);
// One number written with a printf format taken from a template or a form: at most one integer
// conversion is filled (with the number as a 64-bit integer); other conversions are left out, so
// that no format can read what was never passed.
std::string FormatOneNumber(const std::string& format, int64_t number);
