// The log layer's calls into the character-set layer.
#pragma once

#include <cstddef>

// Console text to UTF-8 in place (capacity bytes including the NUL).
void LogDepToUTF8(char* text, size_t capacity);
// Frees the character-set translators at the end of the run.
void LogDepReleaseCharsets();
