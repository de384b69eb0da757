#include "log/log_deps.h"

#include <cstdint>

#include "charset/charset.h"

// Text inside the program is UTF-8 already (the native code page is 65001), so this converts only
// if that ever changes.
void LogDepToUTF8(char* text, size_t capacity) {
    uint16_t native = GetNativeCodePage();
    if (native != 65001 && text) CharsetConvertInPlace(text, int32_t(capacity), native, 65001);
}

void LogDepReleaseCharsets() { ReleaseCharsetTranslators(); }
