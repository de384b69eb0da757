// MIME type of a file from the configuration's "MIME Types" list, which the configuration loader
// above this layer holds and reaches it through a hook that the program installs at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kMIMETypeNotFound = 1081;

// By the name's extension (from its last ".", at most 8 characters with the dot, case-insensitive),
// else by the classic type and creator codes when the type code is not 0. Copies at most outSize
// characters and a NUL (out holds outSize + 1 bytes) and returns 0; 1081 when no type is known or
// no list is loaded, leaving out untouched.
int32_t GetMIMETypeForFile(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out,
                           uint32_t outSize);

// The configuration's lookup: copies the type (at most size - 1 characters and a NUL) to out and
// answers true, or false when no type is known or no list is loaded.
typedef bool (*MIMETypeLookupFn)(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out,
                                 size_t size);
// Installs the lookup (null: none, every file is unknown) and returns the one it replaces.
MIMETypeLookupFn SetMIMETypeLookup(MIMETypeLookupFn lookup);
