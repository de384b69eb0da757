// Code addresses to module, function and source-line texts.
//
// The symbol back end reads the program's own debug information (and that of every shared object
// mapped into the process) through libdw. All back-end calls of all threads are serialised by one
// process-wide recursive lock, because libdw's session object is not safe for concurrent use.
// Every lookup reports absence as false or null; no failure here stops the program.
#pragma once

#include "zp/zp_types.h"

// An output function: receives one NUL-terminated text. Null means the default traceback writer
// (the console).
typedef void (*ZPOutputFn)(const char* text);

struct ZPSymbolLoader {
    int32_t processId;           // this process
    char programName[256];       // the program file's name without its folder
    uint64_t* moduleBases;       // bases of the modules whose symbols are loaded
    uint32_t moduleCount;
    uint32_t moduleCapacity;     // 64, or 0 when the list could not be allocated
    bool enabled;                // back end started and list allocated
    uint32_t options;            // always 0 here
};

struct ZPSymbolInfo {
    uint64_t address;            // start of the symbol
    uint32_t size;
    char name[256];              // demangled
    uint32_t line;               // 0 when unknown
    char file[256];              // empty when unknown
};

struct ZPModuleInfo {
    uint64_t baseAddress;
    uint32_t imageSize;
    uint32_t timeStamp;
    uint32_t checkSum;
    uint32_t numSyms;
    uint32_t symType;
    char moduleName[32];
    char imageName[256];
    char loadedImageName[256];
};

// --- The symbol back end (libdw) ----------------------------------------------------------------

// Starts the back end (a libdw session over this process's mappings); true when it runs.
bool ZPDbgHelpLoad();
// Ends the back end for good; later calls fail without starting it again.
void ZPDbgHelpUnload();
// 0 good, 4 back end not available. Always writes "Using: libdw Version %s" through ZPDebugPrintf.
int ZPDbgHelpCheckVersion(bool verbose);

// --- The loader -----------------------------------------------------------------------------------

ZPSymbolLoader* ZPGetSymbolLoader();
uint64_t ZPSymLoad(ZPSymbolLoader* loader, const char* fileName, uint64_t moduleBase);
uint64_t ZPSymModuleOf(ZPSymbolLoader* loader, uint64_t address);
bool ZPSymModuleInfo(ZPSymbolLoader* loader, uint64_t address, ZPModuleInfo* out);
bool ZPSymLookup(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement);
bool ZPSymFind(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement,
               char* modulePrefix);
// Text of an address: "%s%s+%08lX (%p)" and kin, with " line %lu [%s, line %lu]" when the source is
// known. The text lives in a per-thread buffer that the next call on the same thread overwrites.
const char* ZPSymbolText(ZPSymbolLoader* loader, uint64_t address, bool hexDisplacement);
// Text for an address without a symbol ("NULL (%p)", "NULL+%08lX (%p)", "<Unknown> (%p)", ...).
const char* ZPAddressText(uint64_t address, bool hexDisplacement, const char* modulePrefix);
// 0 when the program's own symbols carry line numbers, 1 when they carry none, 2 when they are not
// found, 4 when the back end does not run.
int ZPCheckSymbols(bool verbose);

// The same texts into a caller buffer (used where per-thread buffers are unwanted, e.g. reports).
// exactAddress: the address is the instruction itself (a fault), not a return address taken from a
// stack, so its own line is the one to name.
size_t ZPSymbolTextInto(char* buf, size_t size, ZPSymbolLoader* loader, uint64_t address, bool hexDisplacement,
                        bool exactAddress = false);
bool ZPSymLookupEx(ZPSymbolLoader* loader, uint64_t address, ZPSymbolInfo* out, uint32_t* displacement,
                   bool exactAddress);
