// Small helpers shared by the vCard and iCalendar parsers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vparse {
bool IsBlank(char c);
void TrimRight(std::string& s);
// Appends text with backslashes and line breaks escaped ("\\", "\n"); quotes too when asked.
void AppendEscaped(std::string& out, const char* text, bool escapeQuote);
// The same for a property or parameter name, with the head's delimiters ':' ';' '=' ',' and quotes
// escaped too, so that the name reads back whole.
void AppendEscapedName(std::string& out, const char* text);
// The text made safe for a log line.
std::string Printable(const char* text);
// Both null, or both texts and equal.
bool SameValue(const char* a, const char* b);
// Cuts text in place at every separator outside quotes; the parts in order.
std::vector<char*> SplitUnquoted(char* text, char sep);
// Logs the failure (a parse error or, for any other code, out of memory) under prefix; returns rc.
int32_t Fail(int32_t rc, const char* prefix);
}  // namespace vparse
