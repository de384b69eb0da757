// The tag tables of the template compiler: the names written after "<X-MG-" and the tag codes
// that the tag run time interprets.
//
// Four tables: the current page tags, the form and message tags, the legacy names and the legacy
// list names. The caller of a compile chooses the own table for the kind of template; a lookup
// searches the own table, then the current table (unless it is the own one), then the legacy
// table. Names are unique across all four tables.
#pragma once

#include <cstddef>
#include <cstdint>

struct TagTableEntry {
    const char* name;  // upper case, without the "X-MG-" prefix; null ends a table
    uint16_t hash;     // TagNameHash of the name, filled by InitHTTP
    int32_t code;
};

extern TagTableEntry CurrentTagTable[];
extern TagTableEntry FormTagTable[];
extern TagTableEntry LegacyTagTable[];
extern TagTableEntry LegacyListTagTable[];

// Fills the hash of every entry of the four tables, once per process (later calls return at
// once; safe from any thread).
void InitHTTP();

// The name hash: CRC-16/CCITT-FALSE of the bytes, its two bytes swapped.
uint16_t TagNameHash(const char* name, size_t length);

// The tag code of name (upper-cased in place) in the search order of ownTable (null: the current
// table); 0 when no table holds the name. A name is found by its hash and then compared whole,
// so a name that only shares a table name's hash is unknown.
int32_t LookupTagCode(char* name, const TagTableEntry* ownTable);

// True for the tag codes that must be written with arguments.
bool TagNeedsArguments(int32_t code);

// True for the codes written as tag records under their own code; the other legacy codes (and
// the attachment codes 67 to 69) are rewritten into current constructs.
bool TagKeepsOwnCode(int32_t code);

// The WHITESPACE tag, which sets white-space folding instead of writing a record.
constexpr int32_t kTagWhitespace = 36;
