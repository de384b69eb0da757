// Profile texts: small settings files of [sections] and "key = value" lines ("zaruvevu.cf"),
// held whole in a memory handle while open, read one key at a time with typed getters.
//
// Values: a quoted string (escapes \b \f \n \r \t \xHH), a number, a word or a [bracketed] text.
// A value is handed back as the text written in the file (10.0.0.1 stays 10.0.0.1); the integer
// getter accepts only a whole decimal number and otherwise gives the default. Reading a key never
// changes the text.
#pragma once

#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

#include <cstdint>

struct ProfileText {
    ZPHandle text;
    int32_t size;
    int32_t position;
    CFile* file;
    char cachedSection[256];
    int32_t cachedSectionPos;
    int32_t keyStart;
    int32_t valueStart;
    int32_t valueLength;
    int32_t lineCount;
};

void ProfileTextInit(ProfileText* p);
void ProfileTextDispose(ProfileText* p);
// Reads the whole file: the given file object (which the record then owns), or the counted name
// in the program folder. 4105 when neither is given or the file does not exist.
ZPErr ProfileTextOpen(ProfileText* p, const unsigned char* name, CFile* file);
// Writes the text back first with save; releases the file and the text. 4104 when not open.
ZPErr ProfileTextClose(ProfileText* p, bool save);
// 0 found (value in out, at most maximum bytes and a NUL), 1 no such section, 2 no such key.
int32_t ProfileTextGet(ProfileText* p, const char* section, const char* key, char* out, int32_t maximum);
int32_t ProfileTextGetInt(ProfileText* p, const char* section, const char* key, int32_t defaultValue);
// The value, or the default; returns the output's length.
int32_t ProfileTextGetString(ProfileText* p, const char* section, const char* key, const char* defaultValue,
                             char* out, int32_t maximum);
// Opens a profile text held in memory (tests, texts from elsewhere); the bytes are copied.
ZPErr ProfileTextOpenBytes(ProfileText* p, const void* bytes, int32_t length);
