#include "app/cfg_mime.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zp/zp_texthash.h"
#include "zp/zp_format.h"

namespace {

constexpr int kMaxUnindexed = 25;

void lowerCopy(char* dst, size_t size, const char* src, size_t n) {
    if (n > size - 1) n = size - 1;
    for (size_t i = 0; i < n; i++) dst[i] = char(tolower(static_cast<unsigned char>(src[i])));
    dst[n] = 0;
}

// Length of the major type (up to the first '/', at most 128 characters).
size_t majorLength(const char* t) {
    const char* s = strchr(t, '/');
    size_t n = s ? size_t(s - t) : strlen(t);
    return std::min<size_t>(n, 128);
}

uint32_t typeHash(const char* type) {
    char low[136];
    lowerCopy(low, 129, type, strlen(type));
    return HashStr(low);
}

bool sameEntry(const MIMETypeEntry& a, const MIMETypeEntry& b) {
    return a.macType == b.macType && a.macCreator == b.macCreator && strcasecmp(a.type, b.type) == 0 &&
           strcasecmp(a.extension, b.extension) == 0;
}

}  // namespace

void MIMETypeList::freeIndexes() {
    free(macIndex_);
    free(extIndex_);
    free(typeIndex_);
    macIndex_ = nullptr;
    extIndex_ = nullptr;
    typeIndex_ = nullptr;
    indexed_ = 0;
}

void MIMETypeList::Clear() {
    freeIndexes();
    free(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
}

void MIMETypeList::TakeOver(MIMETypeList& other) {
    if (&other == this) return;
    Clear();
    items_ = other.items_;
    count_ = other.count_;
    capacity_ = other.capacity_;
    indexed_ = other.indexed_;
    macIndex_ = other.macIndex_;
    extIndex_ = other.extIndex_;
    typeIndex_ = other.typeIndex_;
    other.items_ = nullptr;
    other.macIndex_ = nullptr;
    other.extIndex_ = nullptr;
    other.typeIndex_ = nullptr;
    other.count_ = other.capacity_ = other.indexed_ = 0;
}

void MIMETypeList::rebuildIndexes() {
    freeIndexes();
    if (count_ == 0) return;
    macIndex_ = static_cast<MacIndex*>(malloc(sizeof(MacIndex) * size_t(count_)));
    extIndex_ = static_cast<ExtIndex*>(malloc(sizeof(ExtIndex) * size_t(count_)));
    typeIndex_ = static_cast<TypeIndex*>(malloc(sizeof(TypeIndex) * size_t(count_)));
    if (!macIndex_ || !extIndex_ || !typeIndex_) {
        freeIndexes();   // lookups scan the whole array
        return;
    }
    // Entries of one major type keep the order of the document.
    std::sort(items_, items_ + count_, [](const Item& a, const Item& b) {
        size_t la = majorLength(a.entry.type), lb = majorLength(b.entry.type);
        int c = strncasecmp(a.entry.type, b.entry.type, std::min(la, lb));
        if (c == 0 && la != lb) c = la < lb ? -1 : 1;
        if (c != 0) return c < 0;
        return a.insertion < b.insertion;
    });
    for (int32_t i = 0; i < count_; i++) {
        const MIMETypeEntry& e = items_[i].entry;
        macIndex_[i] = MacIndex{e.macType, e.macCreator, uint32_t(i)};
        memset(extIndex_[i].ext, 0, sizeof extIndex_[i].ext);
        memcpy(extIndex_[i].ext, e.extension, sizeof e.extension);
        extIndex_[i].pos = uint32_t(i);
        typeIndex_[i] = TypeIndex{typeHash(e.type), uint32_t(i)};
    }
    // Equal keys keep the order of the document, so the entry written first answers.
    const Item* items = items_;
    auto earlier = [items](uint32_t a, uint32_t b) { return items[a].insertion < items[b].insertion; };
    std::sort(macIndex_, macIndex_ + count_, [&](const MacIndex& a, const MacIndex& b) {
        if (a.type != b.type) return a.type < b.type;
        if (a.creator != b.creator) return a.creator < b.creator;
        return earlier(a.pos, b.pos);
    });
    std::sort(extIndex_, extIndex_ + count_, [&](const ExtIndex& a, const ExtIndex& b) {
        int c = strncmp(a.ext, b.ext, sizeof a.ext);
        return c != 0 ? c < 0 : earlier(a.pos, b.pos);
    });
    std::sort(typeIndex_, typeIndex_ + count_, [&](const TypeIndex& a, const TypeIndex& b) {
        return a.hash != b.hash ? a.hash < b.hash : earlier(a.pos, b.pos);
    });
    indexed_ = count_;
}

bool MIMETypeList::Add(const MIMETypeEntry* entry, uint32_t flags) {
    if (!entry) return false;
    if (count_ > 0) {
        if (count_ - indexed_ > kMaxUnindexed) rebuildIndexes();
        for (int32_t i = 0; i < count_; i++) {
            const MIMETypeEntry& e = items_[i].entry;
            if (sameEntry(e, *entry)) return true;
            if ((flags & kMIMEUniqueType) && strcasecmp(e.type, entry->type) == 0) return false;
            if ((flags & kMIMEUniqueExtension) && strcasecmp(e.extension, entry->extension) == 0) return false;
            if ((flags & kMIMEUniqueMacType) && e.macType == entry->macType) return false;
        }
    }
    if (count_ >= capacity_) {
        int32_t cap = capacity_ == 0 ? 150 : capacity_ + 10;
        void* p = realloc(items_, sizeof(Item) * size_t(cap));
        if (!p) return false;
        items_ = static_cast<Item*>(p);
        capacity_ = cap;
    }
    items_[count_].entry = *entry;
    items_[count_].insertion = uint64_t(count_);
    count_++;
    return true;
}

bool MIMETypeList::FindByMacCode(uint32_t type, uint32_t creator, MIMETypeEntry* out) {
    if (count_ == 0) return false;
    int32_t found = -1;
    bool exact = false;
    if (indexed_ > 0) {
        const MacIndex* end = macIndex_ + indexed_;
        const MacIndex* p = std::lower_bound(static_cast<const MacIndex*>(macIndex_), end, type,
                                             [](const MacIndex& m, uint32_t t) { return m.type < t; });
        for (const MacIndex* q = p; q != end && q->type == type; q++) {
            if (found < 0) found = int32_t(q->pos);
            if (q->creator == creator) {
                found = int32_t(q->pos);
                exact = true;
                break;
            }
        }
    }
    for (int32_t i = indexed_; !exact && i < count_; i++) {
        const MIMETypeEntry& e = items_[i].entry;
        if (e.macType != type) continue;
        if (found < 0) found = i;
        if (e.macCreator == creator) {
            found = i;
            exact = true;
        }
    }
    if (found < 0) return false;
    if (out) *out = items_[found].entry;
    return true;
}

bool MIMETypeList::FindByExtension(const char* text, size_t length, MIMETypeEntry* out) {
    if (count_ == 0 || !text) return false;
    size_t n = length ? strnlen(text, length) : strlen(text);
    char key[12] = {0};
    lowerCopy(key, 9, text, std::min<size_t>(n, 8));
    int32_t found = -1;
    if (indexed_ > 0) {
        const ExtIndex* end = extIndex_ + indexed_;
        const ExtIndex* p = std::lower_bound(static_cast<const ExtIndex*>(extIndex_), end, key,
                                             [](const ExtIndex& e, const char* k) { return strncmp(e.ext, k, 12) < 0; });
        if (p != end && strncmp(p->ext, key, 12) == 0) found = int32_t(p->pos);
    }
    for (int32_t i = indexed_; found < 0 && i < count_; i++)
        if (strcasecmp(items_[i].entry.extension, key) == 0) found = i;
    if (found < 0) return false;
    if (out) *out = items_[found].entry;
    return true;
}

// The type index compares hashes; a hit is confirmed against the type itself, so that two types
// sharing a hash do not answer for each other.
bool MIMETypeList::FindByType(const char* text, const MIMETypeEntry** out) {
    if (out) *out = nullptr;
    if (count_ == 0 || !text) return false;
    lowerCopy(scratch_, 129, text, strlen(text));
    uint32_t h = HashStr(scratch_);
    int32_t found = -1;
    if (indexed_ > 0) {
        const TypeIndex* end = typeIndex_ + indexed_;
        const TypeIndex* p = std::lower_bound(static_cast<const TypeIndex*>(typeIndex_), end, h,
                                              [](const TypeIndex& t, uint32_t k) { return t.hash < k; });
        for (; p != end && p->hash == h; p++)
            if (strncasecmp(items_[p->pos].entry.type, scratch_, 128) == 0) {
                found = int32_t(p->pos);
                break;
            }
    }
    for (int32_t i = indexed_; found < 0 && i < count_; i++)
        if (strncasecmp(items_[i].entry.type, scratch_, 128) == 0) found = i;
    if (found < 0) return false;
    if (out) *out = &items_[found].entry;
    return true;
}

bool MIMETypeList::GetByType(const char* text, MIMETypeEntry* out) {
    const MIMETypeEntry* e;
    if (!FindByType(text, &e)) return false;
    if (out) *out = *e;
    return true;
}

void MIMETypeList::Dump() const {
    if (count_ == 0) {
        ZPPrintf("-- No MIME Types in list! --\n");
        return;
    }
    ZPPrintf("\n--MIME Types list--\n");
    ZPPrintf("MIME Type, Mac Type/Creator, IconID, Extension\n");
    for (int32_t i = 0; i < count_; i++) {
        const MIMETypeEntry& e = items_[i].entry;
        ZPPrintf("%s,%08lX/%08lX,%d,%s\n", e.type, (unsigned long)e.macType, (unsigned long)e.macCreator, e.iconID,
                 e.extension);
    }
    ZPPrintf("--End MIME Types list--\n");
}

// ---- tCfgMIMEData ----

tCfgMIMEData::tCfgMIMEData() { SetName("MIME Types"); }

tCfgMIMEData::~tCfgMIMEData() { list.Clear(); }

void tCfgMIMEData::Init() {
    list.Clear();
    tCfgDocData::Init();
    SetName("MIME Types");
}

void tCfgMIMEData::Clear() {
    list.Clear();
    clearDocument();
}

namespace {

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// "????" (quoted or not) is no code; a quoted code is read up to its closing quote; short codes
// are padded with 0 bytes.
uint32_t macCode(const std::string& f) {
    if (f == "????" || f == "\"????\"") return 0;
    const char* s = f.c_str();
    bool quoted = *s == '"';
    if (quoted) s++;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        unsigned char c = 0;
        if (*s && !(quoted && *s == '"')) c = (unsigned char)*s++;
        v = (v << 8) | c;
    }
    return v;
}

}  // namespace

void tCfgMIMEData::parseLine(const char* line, size_t length, bool* failed) {
    if (length < 2 || line[0] == '#' || line[0] == ';') return;
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < length) {
        while (i < length && isFieldSpace(line[i])) i++;
        if (i >= length) break;
        size_t b = i;
        bool inQuote = false;
        while (i < length && (inQuote || !isFieldSpace(line[i]))) {
            if (line[i] == '"') inQuote = !inQuote;
            i++;
        }
        fields.emplace_back(line + b, i - b);
    }
    if (fields.empty()) {
        log(0, "MIME Type record has no type");
        return;
    }
    MIMETypeEntry e;
    memset(&e, 0, sizeof e);
    strncpy(e.type, fields[0].c_str(), 128);
    if (fields.size() < 2) {
        log(0, "MIME Type \"%s\" has no Mac type", e.type);
        return;
    }
    if (fields.size() < 3) {
        log(0, "MIME Type \"%s\" has no Mac creator", e.type);
        return;
    }
    if (fields.size() < 4) {
        log(0, "MIME Type \"%s\" has no file extension", e.type);
        return;
    }
    e.macType = macCode(fields[1]);
    e.macCreator = macCode(fields[2]);
    lowerCopy(e.extension, 9, fields[3].c_str(), std::min<size_t>(fields[3].size(), 8));
    if (fields.size() > 4) e.iconID = int32_t(strtol(fields[4].c_str(), nullptr, 10));
    for (size_t k = 5; k < fields.size(); k++) {
        size_t eq = fields[k].find('=');
        if (eq == std::string::npos) continue;
        if (strncasecmp(fields[k].c_str(), "compressible", eq) == 0 && eq == 12)
            e.compressible = int32_t(strtol(fields[k].c_str() + eq + 1, nullptr, 10));
    }
    if (!list.Add(&e, 0)) {
        log(1, "Error adding MIMEType \"%s\"", e.type);
        *failed = true;
        return;
    }
    log(2, "Added MIMEType \"%s\" with extension \"%s\" and type/creator 0x%08lx/0x%08lx", e.type, e.extension,
        (unsigned long)e.macType, (unsigned long)e.macCreator);
}

// Every line is read, also a last one without a line end.
int tCfgMIMEData::Load(const void* text, size_t length, const void*, size_t) {
    list.Clear();
    const char* s = static_cast<const char*>(text);
    if (!s) return 1;
    bool failed = false;
    size_t i = 0;
    while (i < length && !failed) {
        size_t b = i;
        while (i < length && s[i] != '\r' && s[i] != '\n') i++;
        parseLine(s + b, i - b, &failed);
        if (i < length) i++;
    }
    return failed ? 0 : 1;
}

void tCfgMIMEData::Dump(int level) {
    if (level == 2)
        log(0, "%u MIME Type Entries", unsigned(list.Count()));
    else if (level >= 4)
        list.Dump();
}

bool tCfgMIMEData::GetMIMEType(const char* fileName, uint32_t macType, uint32_t macCreator, char* out, size_t outSize,
                               int) {
    MIMETypeEntry e;
    bool found = false;
    const char* dot = fileName ? strrchr(fileName, '.') : nullptr;
    if (dot && strlen(dot) <= 8) found = list.FindByExtension(dot, 0, &e);
    if (!found && macType != 0) found = list.FindByMacCode(macType, macCreator, &e);
    if (found && out && outSize > 0) {
        size_t n = std::min(strlen(e.type), outSize - 1);
        memcpy(out, e.type, n);
        out[n] = 0;
    }
    return found;
}

bool tCfgMIMEData::GetEntryByName(const char* fileName, MIMETypeEntry* out) {
    if (out) memset(out, 0, sizeof *out);
    const char* dot = fileName ? strrchr(fileName, '.') : nullptr;
    if (!dot) return false;
    return list.FindByExtension(dot, 0, out);
}

bool tCfgMIMEData::GetEntryByExtension(const char* text, size_t length, MIMETypeEntry* out) {
    if (out) memset(out, 0, sizeof *out);
    return list.FindByExtension(text, length, out);
}

bool tCfgMIMEData::GetEntryByType(const char* type, MIMETypeEntry* out) { return list.GetByType(type, out); }

bool tCfgMIMEData::FindEntryByType(const char* type, const MIMETypeEntry** out) { return list.FindByType(type, out); }
