// The resource manager: one chain of resource sources (the locale's ".rez" file, then the
// resources built into the program) asked in order; string lists, string resources, menu texts,
// the extension table; and the texts of status codes with the standard error report.
#pragma once

#include "zp/zp_rez.h"
#include "zp/zp_types.h"

#include <cstdarg>
#include <cstdint>

// Enumeration callback of the chain: (type, name, code page of the source's texts, id, user
// data); a non-zero answer stops the walk of the current source only.
typedef int (*ZPResourceEnumProc)(ZPFourCC type, const unsigned char* name, uint16_t codePage, int16_t id,
                                  void* userData);
// Callback of ForEachResource: (type, name, code page, id, user data); 0 continues.
typedef ZPResourceEnumProc ZPForEachResourceProc;

// ---------------------------------------------------------------------------------------------
// Start-up and the chain.

// Sets up the chain: the built-in resources last, the primary file named after the user's
// locale ("en-US.rez", else "en.rez") looked up in the standard locations, then the character
// sets. Runs once; later calls do nothing.
void ZPInitResources();
inline void InitResourceSources() { ZPInitResources(); }
// Closes every source (process end, tests).
void ZPShutdownResources();
// Replaces the primary resource file of the chain (takes the object; null removes it).
void ZPSetPrimaryResFile(CResFile* file);
CResFile* ZPGetPrimaryResFile();
// The program's built-in resources (a CRezFmt over the image linked into the program).
CResFile* ZPGetBuiltinResFile();
// The image itself.
const uint8_t* ZPGetBuiltinImage(size_t* size);

ZPHandle GetResource(ZPFourCC type, int16_t id);
ZPHandle GetNamedResource(ZPFourCC type, const unsigned char* name);
ZPHandle GetResourceCopy(ZPFourCC type, int16_t id);
ZPHandle GetNamedResourceCopy(ZPFourCC type, const unsigned char* name);
int64_t GetResourceSize(ZPFourCC type, int16_t id);
// Returns the number of resources for which the callback was called.
int32_t EnumResources(ZPFourCC type, ZPResourceEnumProc proc, void* userData);
inline int32_t ForEachResource(ZPFourCC type, ZPForEachResourceProc proc, void* userData) {
    return EnumResources(type, proc, userData);
}
void ReleaseResource(ZPHandle* h);
void PurgeResources();
bool ReloadResource(ZPHandle h);

// Opens a resource file read-only, found by name in the standard locations (or as a path).
CRezFmt* OpenResFile(const char* path);
// Finds a resource in a fork image held in memory; null (and *outLength 0) when absent.
const uint8_t* FindResourceInImage(const void* image, size_t size, ZPFourCC type, int16_t id,
                                   uint32_t* outLength);

// ---------------------------------------------------------------------------------------------
// Strings. Counted-string outputs need maximum + 1 bytes.
bool GetListStringCP(unsigned char* out, int16_t listID, int32_t index, int32_t maximum, uint16_t codePage);
bool GetListString255(unsigned char* out, int16_t listID, int32_t index);
bool GetListString(unsigned char* out, int16_t listID, int32_t index, int32_t maximum);
bool GetListCString(char* out, int16_t listID, int32_t index, int32_t maximum);
bool GetListCStringCP(char* out, int16_t listID, int32_t index, int32_t maximum, uint16_t codePage);
bool GetStringResourceCP(char* buffer, int16_t id, int32_t maximum, uint16_t codePage);
// Text of 'STR ' id in a new handle, NUL-terminated; 0 when absent.
ZPHandle GetStringResourceHandle(int16_t id, uint16_t codePage);
// Menu text k (string ((k - 1) mod 16) + 1 of list 800 + (k - 1) / 16), one alternative of its
// ";"-separated texts, "$w" platform sections, "&" dropped with strip. out gets a counted string
// only when the result is true.
bool GetMenuString(unsigned char* out, int32_t maximum, int32_t k, int32_t alternative, bool strip,
                   char platform = 'w');
// Extension table (list 10): creator, file type and icon of a file name; false and "mdos", 0, 0
// when no entry matches.
bool GetTypeCreatorForName(const unsigned char* name, uint32_t* creator, uint32_t* fileType, int32_t* icon);

// ---------------------------------------------------------------------------------------------
// Error texts and reports. The text of code n is item n mod 100 of list (n / 100) * 10.
bool GetErrorText(ZPErr code, unsigned char* out256);
// Report text of at most 255 characters: texts of a and b, the message, and "[a]", "[a:b]" or
// "[b]"; compact separates with a blank, otherwise with an empty line. out: 256 bytes.
void FormatErrorText(bool compact, ZPErr a, ZPErr b, const char* message, char* out);
void FormatErrorTextP(bool compact, ZPErr a, ZPErr b, const unsigned char* message, char* out);
// Formats the message, builds the compact report and hands it to the report callback, or prints
// it with a line end on the console.
void ReportError(ZPErr a, ZPErr b, int32_t reserved, const char* format, ...) ZP_PRINTF(4, 5);
void ReportErrorV(ZPErr a, ZPErr b, int32_t reserved, const char* format, va_list args);
typedef void (*ZPReportErrorProc)(const char* report);
ZPReportErrorProc ZPSetReportErrorCallback(ZPReportErrorProc proc);
