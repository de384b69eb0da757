// What the directives of this room share of the expression language that the scripting room
// installs (TemplateSetScriptHooks): a text with its variable references replaced, and an
// expression's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CICHTTP;

// text with its references replaced into *out (at most size - 1 bytes); false when the
// substitution failed. Without the scripting room the text as written.
bool SSISubstitute(CICHTTP& session, const char* text, std::string* out, size_t size);
// The value of an expression: a number (*isNumber) or a text; false when it fails (always
// without the scripting room).
bool SSIEvaluate(CICHTTP& session, std::string_view expression, std::string* text, int64_t* number, bool* isNumber);
// Trailing blanks, tabs and line ends cut; one pair of enclosing double quotes removed.
void SSITrimRight(std::string* text);
void SSIUnquote(std::string* text);
