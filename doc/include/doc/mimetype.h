// MIME type of a file from the configuration's "MIME Types" list.
#pragma once

#include <cstdint>

constexpr int32_t kMIMETypeNotFound = 1081;

// By the name's extension (from its last ".", at most 8 characters with the dot, case-insensitive),
// else by the classic type and creator codes when the type code is not 0. Copies at most outSize
// characters and a NUL (out holds outSize + 1 bytes) and returns 0; 1081 when no type is known or
// no list is loaded, leaving out untouched.
int32_t GetMIMETypeForFile(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out,
                           uint32_t outSize);
