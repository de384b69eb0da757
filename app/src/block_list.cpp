#include "app/block_list.h"

#include <locale.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cfg_text.h"
#include "charset/charset.h"
#include "zp/zp_log.h"
#include "zp/zp_task.h"

// ---- word entries ----

void BlockListWordClear(BlockListWord* w) { memset(w, 0, sizeof *w); }

bool BlockListWordSetText(BlockListWord* w, const char* text, size_t length) {
    if (!text) return false;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return false;
    memcpy(copy, text, length);
    copy[length] = 0;
    free(w->text);
    w->text = copy;
    w->length = length;
    return true;
}

void BlockListWordFreeText(BlockListWord* w) {
    free(w->text);
    w->text = nullptr;
    w->length = 0;
}

// ---- yielding ----

namespace {

void defaultYield(void*) {
    if (ZPTaskCurrent()) ZPTaskYieldIfSliceUsedMillis(10);
}

BlockListYieldProc gYield = defaultYield;
void* gYieldData = nullptr;
constexpr int kWordStartsPerYield = 1000;

int bucketOf(unsigned char c) {
    int b = int(c) - 33;
    return b < 0 ? 0 : (b > BlockList::kBuckets - 1 ? BlockList::kBuckets - 1 : b);
}

}  // namespace

void BlockListSetYieldHook(BlockListYieldProc proc, void* userData) {
    gYield = proc ? proc : defaultYield;
    gYieldData = proc ? userData : nullptr;
}

// The character classes of one search. With a code page they come from a locale object of its
// own, so the search neither changes nor depends on the process-wide locale of other threads.
struct BlockList::Classes {
    locale_t loc = nullptr;
    explicit Classes(uint16_t codePage) {
        if (codePage == 0) return;
        char name[64];
        GetLocaleNameForCP(codePage, name, sizeof name);
        loc = newlocale(LC_CTYPE_MASK, name, nullptr);   // unknown name: the current classes
    }
    ~Classes() {
        if (loc) freelocale(loc);
    }
    bool boundary(unsigned char c) const {
        if (loc) return isspace_l(c, loc) || ispunct_l(c, loc) || iscntrl_l(c, loc);
        return isspace(c) || ispunct(c) || iscntrl(c);
    }
    bool alpha(unsigned char c) const { return loc ? isalpha_l(c, loc) : isalpha(c); }
    unsigned char lower(unsigned char c) const { return (unsigned char)(loc ? tolower_l(c, loc) : tolower(c)); }
    unsigned char upper(unsigned char c) const { return (unsigned char)(loc ? toupper_l(c, loc) : toupper(c)); }
    bool equalFolded(const char* a, const char* b, size_t n) const {
        for (size_t i = 0; i < n; i++)
            if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) return false;
        return true;
    }
};

// ---- BlockList ----

void BlockList::Init() {
    memset(name_, 0, sizeof name_);
    for (int i = 0; i < kBuckets; i++) heads_[i] = tails_[i] = nullptr;
    ips_ = nullptr;
    ipCount_ = ipCapacity_ = 0;
    lastMatch_ = nullptr;
    lineLength_ = 0;
}

void BlockList::Free() {
    for (int i = 0; i < kBuckets; i++) {
        BlockListWord* w = heads_[i];
        while (w) {
            BlockListWord* n = w->next;
            BlockListWordFreeText(w);
            free(w);
            w = n;
        }
        heads_[i] = tails_[i] = nullptr;
    }
    free(lastMatch_);
    lastMatch_ = nullptr;
    free(ips_);
    ips_ = nullptr;
    ipCount_ = ipCapacity_ = 0;
    lineLength_ = 0;
}

void BlockList::SetName(const char* name) {
    memset(name_, 0, sizeof name_);
    if (name) strncpy(name_, name, sizeof name_ - 1);
}

size_t BlockList::WordCount() const {
    size_t n = 0;
    for (int i = 0; i < kBuckets; i++)
        for (const BlockListWord* w = heads_[i]; w; w = w->next) n++;
    return n;
}

void BlockList::addLine() {
    if (lineLength_ > 0 && line_[0] != '#') {
        line_[lineLength_] = 0;
        AddItem(line_);
    }
    lineLength_ = 0;
}

void BlockList::LoadText(const char* text, size_t length, bool final) {
    for (size_t i = 0; text && i < length; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n' || c == 0)
            addLine();
        else if (lineLength_ < kMaxLine)
            line_[lineLength_++] = c;
    }
    if (final) {
        addLine();
        std::sort(ips_, ips_ + ipCount_,
                  [](const ZPIPPattern& a, const ZPIPPattern& b) { return IPPatternCompare(a, b) < 0; });
    }
}

bool BlockList::AddItem(const char* line) {
    if (!line || !*line) return false;
    while (*line >= 1 && *line <= 32) line++;
    if (!*line) return false;
    if (MayBeIPPattern(line)) {
        int valid = 0;
        ZPIPPattern p;
        IPPatternParse(p, line, &valid);
        if (valid) {
            if (ipCount_ >= ipCapacity_) {
                int32_t cap = ipCapacity_ == 0 ? 10 : std::max(int32_t(int64_t(ipCapacity_) * 11 / 10), ipCapacity_ + 10);
                void* n = realloc(ips_, size_t(cap) * sizeof(ZPIPPattern));
                if (!n) return false;
                ips_ = static_cast<ZPIPPattern*>(n);
                ipCapacity_ = cap;
            }
            ips_[ipCount_++] = p;
        }
    }
    BlockListWord* w = static_cast<BlockListWord*>(malloc(sizeof(BlockListWord)));
    if (w) BlockListWordClear(w);
    if (!w || !BlockListWordSetText(w, line, strlen(line))) {
        free(w);
        LogInetCfg(0, "BlockList: out of memory adding data to list '%s'", name_);
        return false;
    }
    int b = bucketOf((unsigned char)line[0]);
    w->bucket = uint32_t(b);
    if (tails_[b])
        tails_[b]->next = w;
    else
        heads_[b] = w;
    tails_[b] = w;
    return true;
}

// Walks the word starts of text; at each calls visit(position, word, exactCompare) for every word
// of the start byte's bucket and, when the search is not case sensitive and the byte is a letter,
// of the other case's bucket. visit returns true to end the walk.
template <typename Visit>
void BlockList::scan(const char* text, bool caseSensitive, uint16_t codePage, Visit visit) const {
    Classes cls(codePage);
    size_t n = strlen(text);
    int starts = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c <= 32) continue;
        if (i > 0 && !cls.boundary((unsigned char)text[i - 1])) continue;
        auto fits = [&](const BlockListWord* w, bool exact) {
            if (w->length > n - i) return false;
            size_t L = size_t(w->length);
            bool eq = exact ? memcmp(text + i, w->text, L) == 0 : cls.equalFolded(text + i, w->text, L);
            return eq && (i + L == n || cls.boundary((unsigned char)text[i + L]));
        };
        int r = visit(i, heads_[bucketOf(c)], fits, caseSensitive, false);
        if (r > 0) return;
        if (!caseSensitive && cls.alpha(c)) {
            unsigned char o = cls.lower(c) == c ? cls.upper(c) : cls.lower(c);
            if (o != c && visit(i, heads_[bucketOf(o)], fits, false, r < 0) > 0) return;
        }
        if (++starts % kWordStartsPerYield == 0) gYield(gYieldData);
    }
}

bool BlockList::FindWord(const char* text, bool caseSensitive, uint16_t codePage) {
    free(lastMatch_);
    lastMatch_ = nullptr;
    if (!text || !*text) return false;
    bool found = false;
    size_t at = 0, len = 0;
    // Returns 1 when a word fitted (ends the walk), -1 when none fitted in the own bucket.
    scan(text, caseSensitive, codePage, [&](size_t pos, const BlockListWord* chain, auto& fits, bool exact, bool) {
        for (const BlockListWord* w = chain; w; w = w->next) {
            if (fits(w, exact)) {
                found = true;
                at = pos;
                len = size_t(w->length);
                return 1;
            }
        }
        return -1;
    });
    if (found) {
        lastMatch_ = static_cast<char*>(malloc(len + 1));
        if (lastMatch_) {
            memcpy(lastMatch_, text + at, len);
            lastMatch_[len] = 0;
        }
    }
    return found;
}

int BlockList::CountWords(const char* text, bool caseSensitive, uint16_t codePage) const {
    if (!text || !*text) return 0;
    int count = 0;
    scan(text, caseSensitive, codePage, [&](size_t, const BlockListWord* chain, auto& fits, bool exact, bool) {
        for (const BlockListWord* w = chain; w; w = w->next)
            if (fits(w, exact)) count++;
        return 0;
    });
    return count;
}

bool BlockList::IsIPInList(const ZPIPAddr& addr) const {
    for (int32_t i = 0; i < ipCount_; i++)
        if (IPPatternMatch(addr, ips_[i])) return true;
    return false;
}

// The cursor holds the bucket in its upper half and the place in the chain in its lower half.
bool BlockList::NextWord(uint64_t* cursor, char* out, size_t outSize) const {
    if (!cursor) return false;
    uint32_t b = uint32_t(*cursor >> 32), k = uint32_t(*cursor);
    for (; b < uint32_t(kBuckets); b++, k = 0) {
        const BlockListWord* w = heads_[b];
        for (uint32_t j = 0; w && j < k; j++) w = w->next;
        if (!w) continue;
        if (out && outSize > 0) {
            size_t n = std::min<size_t>(size_t(w->length), outSize - 1);
            memcpy(out, w->text, n);
            out[n] = 0;
        }
        *cursor = (uint64_t(b) << 32) | (k + 1);
        return true;
    }
    *cursor = uint64_t(kBuckets) << 32;
    return false;
}

bool BlockList::FirstWord(uint64_t* cursor, char* out, size_t outSize) const {
    if (!cursor) return false;
    *cursor = 0;
    return NextWord(cursor, out, outSize);
}

// ---- tCfgListData ----

tCfgListData::tCfgListData() = default;

tCfgListData::~tCfgListData() { list.Free(); }

void tCfgListData::Init() {
    list.Free();
    list.Init();
    tCfgDocData::Init();
}

void tCfgListData::Clear() {
    list.Free();
    clearDocument();
}

int tCfgListData::Load(const void* text, size_t length, const void*, size_t) {
    if (useCount != 0) {
        flags |= kCfgReloadDeferred | kCfgClearWhenReleased;
        return 0;
    }
    Clear();
    list.LoadText(static_cast<const char*>(text), text ? length : 0, true);
    flags &= uint8_t(~kCfgClearWhenReleased);
    return 1;
}

bool tCfgListData::FindWord(const char* text, bool caseSensitive, uint16_t codePage) {
    CfgUseHold hold(*this);
    return list.FindWord(text, caseSensitive, codePage);
}

int tCfgListData::CountWords(const char* text, bool caseSensitive, uint16_t codePage) {
    CfgUseHold hold(*this);
    return list.CountWords(text, caseSensitive, codePage);
}

bool tCfgListData::IsIPInList(const ZPIPAddr& addr) { return list.IsIPInList(addr); }

bool tCfgListData::FirstWord(uint64_t* cursor, char* out, size_t outSize) { return list.FirstWord(cursor, out, outSize); }

bool tCfgListData::NextWord(uint64_t* cursor, char* out, size_t outSize) { return list.NextWord(cursor, out, outSize); }

// ---- BlockListCollection ----

bool BlockListCollection::BeginList(const char* name) {
    loading_.reset(new (std::nothrow) BlockList);
    if (!loading_) return false;
    loading_->SetName(name);
    return true;
}

void BlockListCollection::LoadText(const char* text, size_t length, bool final) {
    if (!loading_) return;
    loading_->LoadText(text, length, final);
    if (!final) return;
    try {
        lists_.push_back(std::move(loading_));
    } catch (const std::bad_alloc&) {
        LogInetCfg(0, "BlockList: out of memory adding list '%s'", loading_->Name());
    }
    loading_.reset();
}

BlockList* BlockListCollection::FindList(const char* name) const {
    if (!name || !*name) return nullptr;
    for (const auto& l : lists_)
        if (strcasecmp(l->Name(), name) == 0) return l.get();
    return nullptr;
}

bool BlockListCollection::FindWord(const char* name, const char* text, bool cs, uint16_t cp) {
    BlockList* l = FindList(name);
    return l && l->FindWord(text, cs, cp);
}

int BlockListCollection::CountWords(const char* name, const char* text, bool cs, uint16_t cp) const {
    BlockList* l = FindList(name);
    return l ? l->CountWords(text, cs, cp) : 0;
}

bool BlockListCollection::FirstWord(const char* name, uint64_t* cursor, char* out, size_t outSize) const {
    BlockList* l = FindList(name);
    return l && l->FirstWord(cursor, out, outSize);
}

bool BlockListCollection::NextWord(const char* name, uint64_t* cursor, char* out, size_t outSize) const {
    BlockList* l = FindList(name);
    return l && l->NextWord(cursor, out, outSize);
}

const char* BlockListCollection::LastMatch(const char* name) const {
    BlockList* l = FindList(name);
    return l ? l->LastMatch() : nullptr;
}

void BlockListCollection::FreeAll() { lists_.clear(); }
