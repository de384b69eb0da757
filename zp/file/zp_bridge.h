// The file and resource layer's calls into the character-set layer.
#pragma once

#include <cstdint>

namespace zpbridge {

// Converts len bytes from fromCP to toCP into dst (capacity *dstLen; bytes written on return),
// copying unchanged when nothing converts the pair. False when nothing could be written.
bool ConvertText(const void* src, uint32_t len, uint16_t fromCP, void* dst, uint32_t* dstLen, uint16_t toCP);
// The user's locale name such as "en-US".
void UserLocaleName(char* out, uint32_t max);
// Sets up the character-set translators once the resource chain is complete.
void InitCharsets();
// Code page of the program's resource texts (1252 until the character sets say otherwise).
uint16_t ResourceCharset();

}  // namespace zpbridge
