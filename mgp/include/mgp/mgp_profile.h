// Profile texts of the MGP stack: "KEY = value" lines (or KEY=value separated by ';' or line
// ends), read by key tables. The settings text is read after the connection profile, so its
// values win.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

struct tMGPProfile {
    const char* profile = nullptr;   // connection profile text
    const char* settings = nullptr;  // settings profile text
    const void* value3 = nullptr;    // modem text (key = value lines), for the modem session
    const void* value4 = nullptr;    // dialling script text
    const void* value5 = nullptr;
};

enum : int32_t { kMGPKeyI16 = 0, kMGPKeyI32 = 1, kMGPKeyText = 2, kMGPKeyCounted = 3 };
struct tMGPKey {
    const char* name;
    int32_t type;
    void* out;       // int16_t*, int32_t*, char* (NUL-terminated) or uint8_t* (counted string)
    int32_t max;     // text keys: the most characters kept
};

// Runs a key table over one text; keys not present leave their out places as they are.
void MGPParseText(const char* text, const tMGPKey* keys, int count);
// Over the connection profile, then the settings text.
ZPErr MGPParseProfile(const tMGPProfile* profile, const tMGPKey* keys, int count);
// The value of one key as a counted string of at most max characters (empty when absent).
void MGPGetProfileString(const char* key, const char* text, uint8_t* out, int32_t max);
