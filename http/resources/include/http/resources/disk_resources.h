// The program's own resource files: one file per language and the icon, picture and sound set
// files of the "config" folder beside the program, loaded when the web server starts and shared,
// read-only, by every connection. They are the last places a lookup of a session's resource set
// tries; the language "en" (else the first language loaded) is the final fallback of every walk.
//
// A file is "name.rez", else "name.mg"; names are compared without regard to letter case, and a
// file is opened under the name the folder lists it by.
#pragma once

#include <cstdint>

#include "zp/zp_rez.h"

enum : int32_t { kDiskLanguageSlots = 32 };

struct DiskLanguageEntry {
    char name[64];    // the file name without extension
    CRezFmt* file;    // owned
};

struct DiskResourceTable {
    DiskLanguageEntry entries[kDiskLanguageSlots];
    int32_t count;  // entries 0 .. count - 1 are in use; entry 0 is the final fallback
    CRezFmt* icons;
    CRezFmt* pictures;
    CRezFmt* sounds;
    bool loaded;
    uint32_t resourceStamp;  // the newest resource date of the core server's files seen so far
};

// The process's table (read by the connections, filled and emptied by the server's start and stop).
const DiskResourceTable& HTTPDiskResources();

// Scans the "config" folder unless loaded: "en" first, then every other *.rez and *.mg file as a
// language or set file. Every call first flushes the cached resources when the core server's
// resource files changed. 0, or the error reaching the folder.
int32_t LoadDiskResources();
// Closes every file of the table and empties it.
void UnloadDiskResources();
// Loads the language file name into the next entry (*index gets it): 1702 when the core server
// provides that language (unless forced) or the table has it, 1037 when full, else the open error.
int32_t AddDiskLanguage(const char* name, int32_t* index, bool force);
// Opens name (its extension, if any, cut) plus ".rez", else plus ".mg", in the "config" folder,
// read-only; 0 and the file in *out (the caller's), else an error and *out null.
int32_t LoadDiskResourceFile(const char* name, CRezFmt** out);

// The disk file of a package name: the set file for "icons", "pictures" and "sounds", else the
// language entry of that name (any case); null when not loaded. *diskName gets the table's name.
CRezFmt* FindDiskResourceFile(const char* name, const char** diskName);
