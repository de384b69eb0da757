// Compiled wildcard and regular-expression entries of a Filters document. Each entry records the
// literal text its pattern must end with as a length and a hash; a lookup hashes the tail of the
// asked text once, growing leftwards, and runs only the expressions whose suffix hash agrees plus
// those without a literal suffix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/cfg_log.h"
#include "zp/zp_regex.h"

struct MatchRecord {
    uint64_t suffixLength;
    uint32_t suffixHash;
    uint64_t offset;   // start of the pattern text in the data store
    uint32_t slot;     // the entry's compiled expressions
};

typedef int (*MatchProgressProc)(void* userData);

class MatchList {
public:
    MatchList() { Init(); }
    ~MatchList() { Clear(); }
    MatchList(const MatchList&) = delete;
    MatchList& operator=(const MatchList&) = delete;

    void Init();
    void Clear();
    int AddRegex(const char* pattern);
    int AddWildcard(const char* wildcard);
    bool Match(const char* text, bool caseSensitive);
    void Sort();
    void SetProgressCallback(MatchProgressProc proc, void* userData, int32_t interval);
    void TakeOver(MatchList& other);

    int32_t Count() const { return count_; }
    bool IsSorted() const { return sorted_; }
    const MatchRecord* Record(int32_t i) const { return (i >= 0 && i < count_) ? &records_[i] : nullptr; }
    const char* PatternAt(uint64_t offset) const { return offset < used_ ? data_ + offset : nullptr; }
    // Matches every entry in turn without the suffix filter (the reference for tests and benches).
    bool MatchEveryPattern(const char* text, bool caseSensitive);

    // Suffix length and hash of a pattern as AddRegex computes them.
    static void LiteralSuffix(const char* pattern, uint64_t* length, uint32_t* hash);

private:
    struct Slot;
    bool tryRecord(const MatchRecord& r, const char* text, bool caseSensitive);

    char* data_ = nullptr;
    uint64_t dataCapacity_ = 0;
    uint64_t used_ = 0;
    MatchRecord* records_ = nullptr;
    uint64_t recordBytes_ = 0;
    int32_t count_ = 0;
    bool sorted_ = true;
    Slot* slots_ = nullptr;
    uint32_t slotCapacity_ = 0;
    MatchProgressProc progress_ = nullptr;
    void* progressData_ = nullptr;
    int32_t progressInterval_ = 0;
    char scratch_[1024];

    friend void DumpMatchList(const MatchList& list, tCfgLogProc log);
};

void DumpMatchList(const MatchList& list, tCfgLogProc log);
