// The validation keys of a login: one table per core-server connection, kept as its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "zp/zp_hash.h"

// Validation keys: the hash of the host name in the high word, a random non-zero number in the
// low word (the part handed out).
// Every page that offers a change hands out a key, and most are never used: the table holds the
// newest kMaxKeys keys handed out, and a key older than those is gone as if used.
class CVKeyTable : public CHashTable {
  public:
    static constexpr size_t kMaxKeys = 1000;
    CVKeyTable();
    // A new key for the host (null: none); 0 when it cannot be stored.
    uint64_t NewKey(const char* host);
    bool Check(uint32_t low, const char* host);
    void Remove(uint32_t low, const char* host);

  private:
    std::deque<uint64_t> fIssued;  // the keys handed out, oldest first (used ones among them)
};
