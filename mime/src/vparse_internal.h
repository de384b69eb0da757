// Small helpers shared by the vCard and iCalendar parsers.
#pragma once

#include <string>

namespace vparse {
bool IsBlank(char c);
void TrimRight(std::string& s);
bool EqualNoCase(const char* a, const char* b);
// Appends text with backslashes and line breaks escaped ("\\", "\n"); quotes too when asked.
void AppendEscaped(std::string& out, const char* text, bool escapeQuote);
// The text made safe for a log line.
std::string Printable(const char* text);
}  // namespace vparse
