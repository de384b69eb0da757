// The validation keys of a login: one table per core-server connection, kept as its record.
#pragma once

#include <cstdint>

#include "zp/zp_hash.h"

// Validation keys: the hash of the host name in the high word, a random non-zero number in the
// low word (the part handed out).
class CVKeyTable : public CHashTable {
  public:
    CVKeyTable();
    // A new key for the host (null: none); 0 when it cannot be stored.
    uint64_t NewKey(const char* host);
    bool Check(uint32_t low, const char* host);
    void Remove(uint32_t low, const char* host);
};
