// Word and address lists (the "Lists." documents and "Rules.SubjectBlock"): words bucketed by
// their first byte for fast scanning of text at word starts, and address patterns in a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/cfg_item.h"
#include "zp/zp_ipaddr.h"

struct BlockListWord {
    BlockListWord* next;
    char* text;
    uint64_t length;
    uint32_t bucket;
};

void BlockListWordClear(BlockListWord* w);
bool BlockListWordSetText(BlockListWord* w, const char* text, size_t length);
void BlockListWordFreeText(BlockListWord* w);

// Called every 1000 word starts of a search so that other tasks can run; the default yields the
// running task when its time slice is used up.
typedef void (*BlockListYieldProc)(void* userData);
void BlockListSetYieldHook(BlockListYieldProc proc, void* userData);

class BlockList {
public:
    static constexpr int kBuckets = 224;
    static constexpr size_t kMaxLine = 1023;

    BlockList() { Init(); }
    ~BlockList() { Free(); }
    BlockList(const BlockList&) = delete;
    BlockList& operator=(const BlockList&) = delete;

    void Init();
    void Free();
    void SetName(const char* name);
    const char* Name() const { return name_; }

    // Feeds a piece of the list's text; with final set the last line is taken and the address
    // table sorted.
    void LoadText(const char* text, size_t length, bool final);
    bool AddItem(const char* line);

    bool FindWord(const char* text, bool caseSensitive, uint16_t codePage);
    int CountWords(const char* text, bool caseSensitive, uint16_t codePage) const;
    bool IsIPInList(const ZPIPAddr& addr) const;
    bool FirstWord(uint64_t* cursor, char* out, size_t outSize) const;
    bool NextWord(uint64_t* cursor, char* out, size_t outSize) const;
    const char* LastMatch() const { return lastMatch_; }

    int32_t IPCount() const { return ipCount_; }
    const ZPIPPattern* IPAt(int32_t i) const { return (i >= 0 && i < ipCount_) ? &ips_[i] : nullptr; }
    size_t WordCount() const;

private:
    struct Classes;
    template <typename Visit>
    void scan(const char* text, bool caseSensitive, uint16_t codePage, Visit visit) const;
    void addLine();

    char name_[128];
    BlockListWord* heads_[kBuckets];
    BlockListWord* tails_[kBuckets];
    ZPIPPattern* ips_;
    int32_t ipCount_;
    int32_t ipCapacity_;
    char* lastMatch_;
    char line_[kMaxLine + 1];
    size_t lineLength_;
};

class tCfgListData : public tCfgDocData {
public:
    tCfgListData();
    ~tCfgListData() override;

    void Dump(int) override {}
    void Init() override;
    void Clear() override;
    // Rebuilds the list from the text: 1, or 0 (deferred) while a search holds the list.
    int Load(const void* text, size_t length, const void* docEdit, size_t docEditLength) override;

    // Searches hold the item's use count: a search that yields keeps its words alive across a
    // reload, which is deferred until the search ends.
    bool FindWord(const char* text, bool caseSensitive, uint16_t codePage);
    int CountWords(const char* text, bool caseSensitive, uint16_t codePage);
    bool IsIPInList(const ZPIPAddr& addr);
    bool FirstWord(uint64_t* cursor, char* out, size_t outSize);
    bool NextWord(uint64_t* cursor, char* out, size_t outSize);
    const char* LastMatch() const { return list.LastMatch(); }

    BlockList list;
};

// Named lists loaded one at a time.
class BlockListCollection {
public:
    BlockListCollection() = default;
    ~BlockListCollection() { FreeAll(); }

    bool BeginList(const char* name);
    void LoadText(const char* text, size_t length, bool final);
    BlockList* FindList(const char* name) const;
    bool FindWord(const char* name, const char* text, bool caseSensitive, uint16_t codePage);
    int CountWords(const char* name, const char* text, bool caseSensitive, uint16_t codePage) const;
    bool FirstWord(const char* name, uint64_t* cursor, char* out, size_t outSize) const;
    bool NextWord(const char* name, uint64_t* cursor, char* out, size_t outSize) const;
    const char* LastMatch(const char* name) const;
    void FreeAll();
    size_t Count() const { return lists_.size(); }

private:
    std::vector<std::unique_ptr<BlockList>> lists_;
    std::unique_ptr<BlockList> loading_;
};
