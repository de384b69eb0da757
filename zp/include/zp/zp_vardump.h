// Variable dumps: the parameters and locals of a stack frame, and the program's globals, with
// their types and values, read from the program's DWARF debug information. Structures expand
// member by member up to the nesting limit ("SymbolNesting", 10); pointers are followed; byte
// arrays show as text. Names containing "password" (or another excluded word) are never shown.
#pragma once

#include "zp/zp_traceback.h"

// Prints every parameter and local of the frame whose code address is pc and whose frame pointer
// is frame; each line goes to out as "    ", the line, "\n".
void ZPDumpFrameLocals(ZPSymbolLoader* loader, uint64_t pc, uint64_t frame, ZPOutputFn out);
// Prints every global variable of the program's own module; 0, or -1 when there is no debug info.
int ZPDumpGlobals(ZPSymbolLoader* loader, ZPOutputFn out);
// Adds a word to the exclusion list (at most 16 words; "password" is always there).
bool ZPAddSymbolExclusion(const char* word);
void ZPSetSymbolNesting(int limit);
