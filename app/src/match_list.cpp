/*
 * Keeps a list of regular expressions and tells whether a text matches one of them, compiling as
 * few as it can. An added pattern becomes text in one shared buffer, a record with the length and
 * hash of its literal ending, and a slot for its compiled forms. Matching sorts the records when
 * needed, looks up those whose ending hash equals that of the text, then tries the ones without a
 * literal ending one by one. Sorting and compiling happen inside a match, so matching changes the
 * list, and threads that share one need a lock around it.
 */
#include "app/match_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zp/zp_texthash.h"

// The two compiled forms of one entry, each made on first use.
struct MatchList::Slot {
    // Used for case-sensitive matching, the other for case-blind matching; the list owns both and
    // Clear deletes them.
    CompiledRegex* exact = nullptr;
    CompiledRegex* folded = nullptr;
};

// Only overwrites the fields and frees nothing, so a list that holds entries has to go through
// Clear first.
void MatchList::Init() {
    data_ = nullptr;
    dataCapacity_ = used_ = 0;
    records_ = nullptr;
    recordBytes_ = 0;
    count_ = 0;
    sorted_ = true;
    slots_ = nullptr;
    slotCapacity_ = 0;
    progress_ = nullptr;
    progressData_ = nullptr;
    progressInterval_ = 0;
}

// Slots are numbered by order of adding, so this loop reaches each of them however the records are
// sorted. The progress callback stays set.
void MatchList::Clear() {
    for (int32_t i = 0; i < count_; i++) {
        delete slots_[i].exact;
        delete slots_[i].folded;
    }
    free(slots_);
    free(data_);
    free(records_);
    slots_ = nullptr;
    slotCapacity_ = 0;
    data_ = nullptr;
    records_ = nullptr;
    dataCapacity_ = used_ = recordBytes_ = 0;
    count_ = 0;
    sorted_ = true;
}

// Reads backwards from the final '$' and hashes each literal character, last one first, the same
// order in which Match hashes the text. For "^.*\.exe$" it takes e, x, e and the escaped dot, then
// stops at the bare '*': length 4. Length 0 means there is no usable ending.
void MatchList::LiteralSuffix(const char* pattern, uint64_t* length, uint32_t* hash) {
    *length = 0;
    *hash = 0;
    size_t n = pattern ? strlen(pattern) : 0;
    if (n < 2 || pattern[n - 1] != '$') return;
    uint64_t len = 0;
    uint32_t h = 0;
    ptrdiff_t i = ptrdiff_t(n) - 2;
    while (i >= 0) {
        char c = pattern[i];
        bool escaped = i > 0 && pattern[i - 1] == '\\';
        if (IsRegexSpecialChar(static_cast<unsigned char>(c))) {
            if (!escaped) break;
            // Steps over the special character and its backslash together; the pair counts as one
            // literal character.
            i -= 2;
        } else {
            // "\c" before a plain character may be a class escape: the literal tail ends here.
            if (escaped || c == '\\') break;
            i -= 1;
        }
        h = HashBytes(&c, 1, h);
        len++;
    }
    *length = len;
    *hash = h;
}

int MatchList::AddRegex(const char* pattern) {
    if (!pattern || !*pattern) return kCfgErrBadKey;
    uint64_t sufLen;
    uint32_t sufHash;
    LiteralSuffix(pattern, &sufLen, &sufHash);
    int rc = RegCompNoCase(pattern, scratch_, 1023);
    if (rc == 1) return kCfgErrRefused;
    if (rc == 3) return kCfgErrMissingArg;
    if (rc != 0) return kCfgErrNoMemory;
    size_t plen = strlen(scratch_);

    // Grows in steps of 2550 bytes: with 2540 used and a 20-character pattern, 2561 bytes are
    // needed and the buffer becomes 5100. A failed growth leaves the old block and count_ as they
    // were, so the list stays usable.
    if (!data_ || used_ + plen + 1 > dataCapacity_) {
        uint64_t cap = dataCapacity_ ? dataCapacity_ : 2550;
        while (used_ + plen + 1 > cap) cap += 2550;
        void* p = realloc(data_, cap);
        if (!p) return kCfgErrNoMemory;
        data_ = static_cast<char*>(p);
        dataCapacity_ = cap;
    }
    uint64_t need = uint64_t(count_ + 1) * sizeof(MatchRecord);
    if (!records_ || need > recordBytes_) {
        // Grow by as many records as the store holds.
        uint64_t cap = records_ ? recordBytes_ + std::max<uint64_t>(uint64_t(count_), 1) * sizeof(MatchRecord)
                                : 10 * sizeof(MatchRecord);
        // Room for 10 records at first, then 20, then 40, as each growth adds the current count.
        if (cap < need) cap = need;
        void* p = realloc(records_, cap);
        if (!p) return kCfgErrNoMemory;
        records_ = static_cast<MatchRecord*>(p);
        recordBytes_ = cap;
    }
    if (uint32_t(count_) >= slotCapacity_) {
        uint32_t cap = slotCapacity_ ? slotCapacity_ * 2 : 16;
        void* p = realloc(slots_, cap * sizeof(Slot));
        if (!p) return kCfgErrNoMemory;
        slots_ = static_cast<Slot*>(p);
        slotCapacity_ = cap;
    }
    // realloc leaves new memory unset, and tryRecord takes a null pointer to mean "not compiled
    // yet".
    slots_[count_] = Slot{};
    // Holds an offset, not a pointer, because the text buffer can move when it grows. The slot
    // number keeps the compiled forms attached after sorting.
    records_[count_] = MatchRecord{sufLen, sufHash, used_, uint32_t(count_)};
    memcpy(data_ + used_, scratch_, plen + 1);
    used_ += plen + 1;
    count_++;
    if (count_ > 1) sorted_ = false;
    return 0;
}

int MatchList::AddWildcard(const char* wildcard) {
    if (!wildcard) return kCfgErrBadKey;
    char* re = WildcardToRegex(wildcard, true);
    if (!re) return kCfgErrNoMemory;
    int rc = AddRegex(re);
    free(re);
    return rc;
}

// Match depends on this order: records with an ending first, by length, then by hash. The offset
// settles ties, so equal records stay in the order they were added.
static bool recordLess(const MatchRecord& a, const MatchRecord& b) {
    bool as = a.suffixLength != 0, bs = b.suffixLength != 0;
    if (as != bs) return as;
    if (as && a.suffixLength != b.suffixLength) return a.suffixLength < b.suffixLength;
    if (a.suffixHash != b.suffixHash) return a.suffixHash < b.suffixHash;
    return a.offset < b.offset;
}

void MatchList::Sort() {
    if (!sorted_ && records_ && count_ >= 2) std::sort(records_, records_ + count_, recordLess);
    sorted_ = true;
}

void MatchList::SetProgressCallback(MatchProgressProc proc, void* userData, int32_t interval) {
    progress_ = proc;
    progressData_ = userData;
    progressInterval_ = interval;
}

// Moves the buffers without copying, along with the forms already compiled, and leaves the other
// list empty. Each list keeps its own progress callback. Without the test for itself, Clear would
// free the very data to be moved.
void MatchList::TakeOver(MatchList& other) {
    if (&other == this) return;
    Clear();
    other.Sort();
    data_ = other.data_;
    dataCapacity_ = other.dataCapacity_;
    used_ = other.used_;
    records_ = other.records_;
    recordBytes_ = other.recordBytes_;
    count_ = other.count_;
    sorted_ = other.sorted_;
    slots_ = other.slots_;
    slotCapacity_ = other.slotCapacity_;
    other.data_ = nullptr;
    other.records_ = nullptr;
    other.slots_ = nullptr;
    other.slotCapacity_ = 0;
    other.dataCapacity_ = other.used_ = other.recordBytes_ = 0;
    other.count_ = 0;
    other.sorted_ = true;
}

bool MatchList::tryRecord(const MatchRecord& r, const char* text, bool caseSensitive) {
    Slot& s = slots_[r.slot];
    CompiledRegex*& re = caseSensitive ? s.exact : s.folded;
    if (!re) {
        re = new (std::nothrow) CompiledRegex;
        if (!re) return false;
        if (re->Compile(data_ + r.offset, !caseSensitive) != 0) return false;
    }
    return re->MatchHere(text, text, nullptr) != nullptr;
}

// False means no match, but also an empty text or list, or a stop asked for by the progress
// callback.
bool MatchList::Match(const char* text, bool caseSensitive) {
    Sort();
    if (!text || !*text || !sorted_ || !data_ || !records_ || count_ == 0 || used_ == 0) return false;
    size_t len = strlen(text);
    uint32_t hash = HashBytes(text + len - 1, 1, 0);
    uint64_t taken = 1;
    int32_t tries = 0;
    auto tryOne = [&](const MatchRecord& r, bool* stop) {
        if (tryRecord(r, text, caseSensitive)) return true;
        // Runs after every progressInterval_ failed tries, counted afresh for each call of Match;
        // a nonzero answer ends the search.
        if (progress_ && progressInterval_ > 0 && ++tries % progressInterval_ == 0 && progress_(progressData_))
            *stop = true;
        return false;
    };
    bool stop = false;
    int32_t i = 0;
    // Records with a suffix come first, grouped by suffix length (shortest first) and ordered by
    // hash inside a group: each group is searched by halving for the text's tail hash.
    while (i < count_ && records_[i].suffixLength != 0) {
        uint64_t sl = records_[i].suffixLength;
        const MatchRecord* groupEnd = std::upper_bound(
            records_ + i, records_ + count_, sl, [](uint64_t v, const MatchRecord& r) {
                // Records without an ending have length 0 but stand last, so they must compare as
                // greater than any length.
                return r.suffixLength == 0 || v < r.suffixLength;
            });
        if (sl > len) break;   // longer suffixes follow: none can fit
        // The hash carries over from group to group, so each tail character is hashed once. For
        // "a.exe" and length 4 it adds x, e and the dot to the first e. The length test above
        // keeps the index inside the text.
        while (taken < sl) {
            hash = HashBytes(text + len - 1 - taken, 1, hash);
            taken++;
        }
        const MatchRecord* r = std::lower_bound(static_cast<const MatchRecord*>(records_ + i), groupEnd, hash,
                                                [](const MatchRecord& x, uint32_t h) { return x.suffixHash < h; });
        for (; r != groupEnd && r->suffixHash == hash; r++) {
            if (tryOne(*r, &stop)) return true;
            if (stop) return false;
        }
        i = int32_t(groupEnd - records_);
    }
    while (i < count_ && records_[i].suffixLength != 0) i++;
    for (; i < count_; i++) {
        if (tryOne(records_[i], &stop)) return true;
        if (stop) return false;
    }
    return false;
}

// Returns true at the first record that matches. It skips the hash lookup and the progress
// callback and takes the records in their current order.
bool MatchList::MatchEveryPattern(const char* text, bool caseSensitive) {
    if (!text || !*text) return false;
    for (int32_t i = 0; i < count_; i++)
        if (tryRecord(records_[i], text, caseSensitive)) return true;
    return false;
}

// Prints the records as they stand, which is the order of adding until something sorts the list.
void DumpMatchList(const MatchList& list, tCfgLogProc log) {
    if (!log) return;
    if (!list.records_ || !list.data_ || list.count_ == 0 || list.used_ == 0) {
        log(0, "No records in list");
        return;
    }
    for (int32_t i = 0; i < list.count_; i++) {
        const MatchRecord& r = list.records_[i];
        log(0, "Record %u, suffix len=%u, hash=%08X, offset=%u, data=%s", unsigned(i), unsigned(r.suffixLength),
            r.suffixHash, unsigned(r.offset), list.data_ + r.offset);
    }
}
