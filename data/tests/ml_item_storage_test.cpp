// Field storage of message-list items: the inline area and the heap block, the index kept in step
// by stores, deep copies, moves, and the flat image.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data/ml_item.h"
#include "zp/zp_endian.h"

namespace {

constexpr size_t kInline = 1036;  // the inline area of a default item, in bytes

std::vector<uint8_t> Value(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
    return v;
}

// The value of the first record of the id, or "absent".
std::vector<uint8_t> ValueOf(const MLItem& item, uint16_t id, bool* found = nullptr) {
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(&item, id, nullptr, &n);
    if (found) *found = v != nullptr;
    return v ? std::vector<uint8_t>(v, v + n) : std::vector<uint8_t>{};
}

bool Put(MLItem* item, uint16_t id, const std::vector<uint8_t>& v) {
    return MLItem::PutFieldRecord(item, id, v.data(), v.size(), 101);
}

// Appends a further record of the id (a store would replace the first one instead).
void AppendRecord(MLItem* item, uint16_t id, const std::vector<uint8_t>& v) {
    std::vector<uint8_t> r(6);
    ZPPutBE16(r.data(), id);
    ZPPutBE16(r.data() + 2, uint16_t(v.size() + 2));
    ZPPutBE16(r.data() + 4, 101);
    r.insert(r.end(), v.begin(), v.end());
    ASSERT_TRUE(MLItem::AppendFieldBytes(item, r.data(), r.size()));
}

std::vector<uint8_t> Bytes(const MLItem& item) {
    const uint8_t* d = MLItem::GetFieldData(&item);
    return std::vector<uint8_t>(d, d + MLItem::GetFieldDataLength(&item));
}

// The index as (id, offset) pairs, read through the public positions.
std::vector<std::pair<int16_t, size_t>> IndexOf(const MLItem& item) {
    std::vector<std::pair<int16_t, size_t>> out;
    for (int32_t i = 0; i < MLItem::FieldCount(&item); i++) {
        const uint8_t* r = MLItem::GetFieldAt(&item, i);
        out.push_back({int16_t(ZPGetBE16(r)), size_t(r - MLItem::GetFieldData(&item))});
    }
    return out;
}

// The index the same data give when indexed from scratch.
std::vector<std::pair<int16_t, size_t>> FreshIndexOf(const MLItem& item) {
    MLItem fresh;
    std::vector<uint8_t> b = Bytes(item);
    EXPECT_TRUE(MLItem::SetFieldBytes(&fresh, b.data(), b.size()));
    return IndexOf(fresh);
}

TEST(MLItemStorage, DataMoveToTheHeapExactlyWhenTheyPassTheInlineArea) {
    // Records of value n take n + 6 bytes.
    struct Case {
        const char* name;
        std::vector<size_t> values;  // value lengths of records 1, 2, ... stored in turn
        size_t total;
        bool heap;
    } cases[] = {
        {"one record one byte short", {1029}, 1035, false},
        {"one record filling the area", {1030}, 1036, false},
        {"one record one byte over", {1031}, 1037, true},
        {"two records filling the area", {500, 524}, 1036, false},
        {"second record one byte over", {500, 525}, 1037, true},
        {"many small records", std::vector<size_t>(148, 1), 1036, false},
        {"many small records and one more", std::vector<size_t>(149, 1), 1043, true},
        {"a record far over", {4000}, 4006, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem item;
        for (size_t i = 0; i < c.values.size(); i++)
            ASSERT_TRUE(Put(&item, uint16_t(100 + i), Value(c.values[i], uint8_t(i))));
        EXPECT_EQ(MLItem::GetFieldDataLength(&item), c.total);
        EXPECT_EQ(MLItem::IsHeapData(&item), c.heap);
        EXPECT_EQ(MLItem::GetStoredSize(&item), sizeof(MLItemFixed) + (c.heap ? 0 : c.total));
        EXPECT_EQ(MLItem::FieldCount(&item), int32_t(c.values.size()));
        for (size_t i = 0; i < c.values.size(); i++) EXPECT_EQ(ValueOf(item, uint16_t(100 + i)), Value(c.values[i], uint8_t(i)));
        EXPECT_EQ(IndexOf(item), FreshIndexOf(item));
    }
}

TEST(MLItemStorage, RawBlocksAndLoadersCrossTheInlineAreaAlike) {
    // Appended raw records (as object-data blocks bring them) follow the same rule.
    MLItem item;
    std::vector<uint8_t> rec(6 + 594);
    ZPPutBE16(rec.data(), 9);
    ZPPutBE16(rec.data() + 2, 596);
    ZPPutBE16(rec.data() + 4, 101);
    ASSERT_TRUE(MLItem::AppendFieldBytes(&item, rec.data(), rec.size()));
    EXPECT_FALSE(MLItem::IsHeapData(&item));
    EXPECT_EQ(MLItem::GetFieldLength(&item, 9), 594u);
    // Two blocks of 600 and 700 bytes for one object: 1,300 bytes in a heap block, indexed again.
    std::vector<uint8_t> rec2(700);
    ZPPutBE16(rec2.data(), 10);
    ZPPutBE16(rec2.data() + 2, 696);
    ZPPutBE16(rec2.data() + 4, 101);
    std::vector<uint8_t> block(10 + rec2.size());
    uint16_t word = uint16_t(rec2.size() | 0x8000);
    std::memcpy(block.data() + 8, &word, 2);
    std::memcpy(block.data() + 10, rec2.data(), rec2.size());
    ASSERT_EQ(MLItem::AppendFieldData(&item, block.data(), int32_t(rec2.size()), true), 1);
    EXPECT_TRUE(MLItem::IsHeapData(&item));
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), 1300u);
    EXPECT_EQ(MLItem::FieldCount(&item), 2);
    EXPECT_EQ(MLItem::GetFieldLength(&item, 10), 694u);
    EXPECT_EQ(MLItem::GetFieldLength(&item, 9), 594u);
}

TEST(MLItemStorage, ReplacingAcrossTheBoundaryKeepsEveryOtherRecordAndTheOffsets) {
    MLItem item;
    ASSERT_TRUE(Put(&item, 5, Value(300, 1)));
    ASSERT_TRUE(Put(&item, 7, Value(300, 2)));
    ASSERT_TRUE(Put(&item, 9, Value(300, 3)));
    AppendRecord(&item, 7, Value(10, 4));  // a second record of id 7, at the end
    ASSERT_EQ(MLItem::GetFieldDataLength(&item), 3 * 306u + 16);
    ASSERT_FALSE(MLItem::IsHeapData(&item));
    struct Step {
        const char* name;
        size_t length;  // new value of the first record of id 7
        bool heap;
    } steps[] = {
        {"grows to fill the area exactly", 300 + (kInline - (3 * 306 + 16)), false},
        {"grows one byte over", 300 + (kInline - (3 * 306 + 16)) + 1, true},
        {"shrinks back (the data stay on the heap)", 20, true},
        {"same length again", 20, true},
        {"empty value", 0, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const uint8_t* nine = MLItem::FindField(&item, 9, nullptr, nullptr);
        size_t before = MLItem::GetFieldDataLength(&item);
        size_t old = MLItem::GetFieldLength(&item, 7);
        ASSERT_TRUE(Put(&item, 7, Value(s.length, 9)));
        EXPECT_EQ(MLItem::GetFieldDataLength(&item), before - old + s.length);
        EXPECT_EQ(MLItem::IsHeapData(&item), s.heap);
        if (s.length == old) { EXPECT_EQ(MLItem::FindField(&item, 9, nullptr, nullptr), nine); }
        EXPECT_EQ(ValueOf(item, 5), Value(300, 1));
        EXPECT_EQ(ValueOf(item, 7), Value(s.length, 9));
        EXPECT_EQ(ValueOf(item, 9), Value(300, 3));
        // The second record of id 7 is still the last one, with its value.
        const uint8_t* last = MLItem::GetFieldAt(&item, 2);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(ZPGetBE16(last), 7);
        EXPECT_EQ(std::vector<uint8_t>(last + 6, last + 16), Value(10, 4));
        EXPECT_EQ(IndexOf(item), FreshIndexOf(item));
    }
    // Cleared, the item is back in its inline area, and new data stay there.
    MLItem::Clear(&item);
    EXPECT_FALSE(MLItem::IsHeapData(&item));
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), 0u);
    ASSERT_TRUE(Put(&item, 5, Value(kInline - 6, 1)));
    EXPECT_FALSE(MLItem::IsHeapData(&item));
}

TEST(MLItemStorage, StoresWithABuiltIndexMatchAFreshIndexAfterEveryChange) {
    // Stores keep the index in step (entries inserted and offsets moved); after every change it must
    // equal the index built from the same bytes.
    std::mt19937 rng(4711);
    MLItem item;
    ASSERT_EQ(MLItem::FieldCount(&item), 0);
    for (int step = 0; step < 400; step++) {
        uint16_t id = uint16_t(1 + rng() % 12);
        if (rng() % 5 == 0) id = uint16_t(0x8000 + rng() % 3);  // negative ids sort first
        size_t n = rng() % 260;
        if (rng() % 4 == 0) {
            MLItem::RemoveField(&item, id);
            MLItem::BuildIndex(&item);
        } else {
            ASSERT_TRUE(Put(&item, id, Value(n, uint8_t(step))));
            EXPECT_EQ(ValueOf(item, id), Value(n, uint8_t(step)));
        }
        ASSERT_EQ(IndexOf(item), FreshIndexOf(item)) << "step " << step;
    }
    EXPECT_TRUE(MLItem::IsHeapData(&item));
}

TEST(MLItemStorage, IndexArrayGrowsByATenthAndAtLeastEight) {
    struct Case {
        int records;      // records indexed (the array holds exactly these, as after a copy)
        int32_t grownTo;  // capacity after one more record
    } cases[] = {{0, 8}, {5, 13}, {79, 87}, {80, 88}, {100, 110}, {500, 550}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        MLItem source;
        for (int i = 0; i < c.records; i++) ASSERT_TRUE(Put(&source, uint16_t(10 + i), {uint8_t(i)}));
        ASSERT_EQ(MLItem::FieldCount(&source), c.records);
        MLItem copy;
        ASSERT_EQ(MLItem::CopyFrom(&copy, &source), 1);
        EXPECT_EQ(copy.indexCount, c.records);
        EXPECT_EQ(copy.indexCapacity, c.records);
        ASSERT_TRUE(Put(&copy, 9000, {1, 2}));
        EXPECT_EQ(copy.indexCapacity, c.grownTo);
        EXPECT_EQ(MLItem::FieldCount(&copy), c.records + 1);
        EXPECT_EQ(ValueOf(copy, 9000), (std::vector<uint8_t>{1, 2}));
    }
}

// An item of the given kind of storage: several records, heap or inline.
MLItem Sample(bool heap, uint8_t seed) {
    MLItem item;
    item.ObjID = int16_t(seed);
    item.Index = 1000 + seed;
    item.typeBlock[0] = 4;
    item.name[0] = 3;
    std::memcpy(item.name + 1, "abc", 3);
    EXPECT_TRUE(Put(&item, 9, Value(200, seed)));
    EXPECT_TRUE(Put(&item, 40, Value(4, seed)));
    AppendRecord(&item, 9, Value(50, uint8_t(seed + 1)));
    EXPECT_TRUE(Put(&item, 1004, Value(heap ? 2000 : 300, uint8_t(seed + 2))));
    EXPECT_EQ(MLItem::IsHeapData(&item), heap);
    return item;
}

TEST(MLItemStorage, CopiesAreIndependentWhateverTheStorageOfEitherSide) {
    struct Case {
        const char* name;
        bool sourceHeap, targetHeap;
        int32_t targetInline;  // the target's inline capacity
        bool copyHeap;
    } cases[] = {
        {"inline into inline", false, false, MLItem::kInlineCapacity, false},
        {"heap into inline", true, false, MLItem::kInlineCapacity, true},
        {"inline into heap", false, true, MLItem::kInlineCapacity, false},
        {"heap into heap", true, true, MLItem::kInlineCapacity, true},
        {"inline into a smaller inline area", false, false, 100, true},
        {"inline into an area of exactly its size", false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem source = Sample(c.sourceHeap, 1);
        MLItem target = Sample(c.targetHeap, 50);
        if (c.targetInline != MLItem::kInlineCapacity) {
            MLItem::Clear(&target);
            MLItem::SetInlineCapacity(&target, c.targetInline ? c.targetInline
                                                              : int32_t(MLItem::GetFieldDataLength(&source)));
        }
        MLItem::FieldCount(&source);  // the copy takes a built index along
        ASSERT_EQ(MLItem::CopyFrom(&target, &source), 1);
        EXPECT_EQ(MLItem::IsHeapData(&target), c.copyHeap);
        EXPECT_EQ(MLItem::Compare(&target, &source), 0);
        EXPECT_EQ(target.ObjID, 1);
        EXPECT_EQ(target.Index, 1001);
        EXPECT_EQ(IndexOf(target), IndexOf(source));
        EXPECT_NE(MLItem::GetFieldData(&target), MLItem::GetFieldData(&source));
        // Changing either leaves the other as it was.
        std::vector<uint8_t> sourceBytes = Bytes(source);
        ASSERT_TRUE(Put(&target, 1004, Value(7, 99)));
        EXPECT_EQ(Bytes(source), sourceBytes);
        ASSERT_TRUE(Put(&source, 40, Value(4, 77)));
        EXPECT_EQ(ValueOf(target, 40), Value(4, 1));
        EXPECT_EQ(ValueOf(target, 9), Value(200, 1));
        EXPECT_EQ(ValueOf(source, 1004), Value(c.sourceHeap ? 2000 : 300, 3));
        // Both are cleared and destroyed; each block is freed once (checked by the sanitizer builds).
        MLItem::Clear(&source);
        EXPECT_EQ(ValueOf(target, 9), Value(200, 1));
    }
}

TEST(MLItemStorage, ConstructionAssignmentAndMovesKeepTheData) {
    MLItem heap = Sample(true, 3), small = Sample(false, 4);
    MLItem copied(heap);
    EXPECT_EQ(MLItem::Compare(&copied, &heap), 0);
    MLItem assigned;
    assigned = small;
    EXPECT_EQ(MLItem::Compare(&assigned, &small), 0);
    MLItem& alias = assigned;
    assigned = alias;  // self-assignment leaves the item whole
    EXPECT_EQ(MLItem::Compare(&assigned, &small), 0);
    // A vector that grows moves its items: heap blocks change owner, inline data are copied.
    std::vector<MLItem> items;
    for (int i = 0; i < 40; i++) items.push_back(Sample(i % 3 == 0, uint8_t(i)));
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(MLItem::IsHeapData(&items[size_t(i)]), i % 3 == 0);
        EXPECT_EQ(ValueOf(items[size_t(i)], 9), Value(200, uint8_t(i)));
        EXPECT_EQ(ValueOf(items[size_t(i)], 1004), Value(i % 3 == 0 ? 2000 : 300, uint8_t(i + 2)));
    }
    // Move assignment, including inline data into an item whose inline area is too small for them.
    MLItem moved;
    moved = std::move(copied);
    EXPECT_EQ(MLItem::Compare(&moved, &heap), 0);
    EXPECT_EQ(MLItem::GetFieldDataLength(&copied), 0u);
    EXPECT_EQ(MLItem::FieldCount(&copied), 0);
    MLItem narrow;
    MLItem::SetInlineCapacity(&narrow, 64);
    MLItem::FieldCount(&small);
    narrow = std::move(small);
    EXPECT_TRUE(MLItem::IsHeapData(&narrow));
    EXPECT_EQ(ValueOf(narrow, 9), Value(200, 4));
    EXPECT_EQ(IndexOf(narrow), FreshIndexOf(narrow));
}

TEST(MLItemStorage, InlineCapacityCutsInlineDataAndLeavesHeapData) {
    MLItem item;
    ASSERT_TRUE(Put(&item, 1, Value(94, 1)));   // bytes 0-99
    ASSERT_TRUE(Put(&item, 2, Value(194, 2)));  // bytes 100-299
    MLItem::SetInlineCapacity(&item, 400);
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), 300u);
    MLItem::SetInlineCapacity(&item, 250);  // cuts into the second record
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), 250u);
    EXPECT_EQ(MLItem::FieldCount(&item), 1);
    EXPECT_EQ(ValueOf(item, 1), Value(94, 1));
    bool found = true;
    ValueOf(item, 2, &found);
    EXPECT_FALSE(found);
    MLItem::SetInlineCapacity(&item, 100);  // at the end of the first record
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), 100u);
    EXPECT_EQ(ValueOf(item, 1), Value(94, 1));
    // The area is the item's own: a larger capacity is held to it, and data past it go to the heap.
    MLItem::SetInlineCapacity(&item, 1 << 20);
    EXPECT_EQ(item.inlineCapacity, MLItem::kInlineCapacity);
    ASSERT_TRUE(Put(&item, 3, Value(kInline - 100 - 6, 3)));
    EXPECT_FALSE(MLItem::IsHeapData(&item));
    ASSERT_TRUE(Put(&item, 4, {}));
    EXPECT_TRUE(MLItem::IsHeapData(&item));
    size_t length = MLItem::GetFieldDataLength(&item);
    MLItem::SetInlineCapacity(&item, 10);
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), length);
    EXPECT_EQ(ValueOf(item, 3), Value(kInline - 106, 3));
    EXPECT_EQ(ValueOf(item, 1), Value(94, 1));
}

TEST(MLItemStorage, FlatImagesRoundTrip) {
    struct Case {
        const char* name;
        size_t fill;  // value length of one extra record
        bool indexed;
    } cases[] = {
        {"no fields", 0, false},
        {"inline, index not built", 100, false},
        {"inline, indexed", 100, true},
        {"filling the inline area", kInline - (206 + 10 + 56) - 6, true},
        {"heap, indexed", 3000, true},
        {"heap, index not built", 3000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MLItem item;
        item.ObjID = 17;
        item.Index = 3;
        item.UID = 0xABCDEF;
        item.size = 1ull << 40;
        item.typeBlock[0] = 4;
        item.name[0] = 2;
        item.name[1] = 'h';
        item.name[2] = 'i';
        if (c.fill || c.indexed) {
            ASSERT_TRUE(Put(&item, 9, Value(200, 1)));
            ASSERT_TRUE(Put(&item, 40, Value(4, 2)));
            AppendRecord(&item, 9, Value(50, 3));
            ASSERT_TRUE(Put(&item, 1004, Value(c.fill, 4)));
        }
        if (c.indexed) MLItem::FieldCount(&item); else MLItem::DropIndex(&item);
        size_t unindexed = MLItem::GetFlatSize(&item);
        if (c.indexed) {
            MLItem bare(item);
            MLItem::DropIndex(&bare);
            EXPECT_EQ(unindexed - MLItem::GetFlatSize(&bare), 8u * size_t(item.indexCount));
        }
        std::vector<uint8_t> image(MLItem::GetFlatSize(&item));
        EXPECT_FALSE(MLItem::Flatten(&item, image.data(), image.size() - 1));
        ASSERT_TRUE(MLItem::Flatten(&item, image.data(), image.size()));
        MLItem back = Sample(true, 9);  // whatever it held goes
        ASSERT_TRUE(MLItem::Unflatten(&back, image.data(), image.size()));
        EXPECT_EQ(MLItem::Compare(&back, &item), 0);
        EXPECT_EQ(back.ObjID, 17);
        EXPECT_EQ(back.Index, 3);
        EXPECT_EQ(back.UID, 0xABCDEFu);
        EXPECT_EQ(back.size, 1ull << 40);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back.name + 1), back.name[0]), "hi");
        EXPECT_EQ(MLItem::IsHeapData(&back), MLItem::GetFieldDataLength(&item) > kInline);
        EXPECT_EQ(back.indexCount, c.indexed ? item.indexCount : -1);
        EXPECT_EQ(IndexOf(back), IndexOf(item));
        if (c.fill || c.indexed) { EXPECT_EQ(ValueOf(back, 9), Value(200, 1)); }
        // Every shorter image is refused, and reading it reads nothing past it.
        for (size_t cut = 0; cut < image.size(); cut++) {
            std::vector<uint8_t> part(image.begin(), image.begin() + long(cut));
            MLItem other;
            ASSERT_FALSE(MLItem::Unflatten(&other, part.data(), part.size())) << cut;
        }
    }
}

TEST(MLItemStorage, FlatImageIntoSmallerAreasAndWithBadParts) {
    MLItem item = Sample(false, 5);
    MLItem::FieldCount(&item);
    std::vector<uint8_t> image(MLItem::GetFlatSize(&item));
    ASSERT_TRUE(MLItem::Flatten(&item, image.data(), image.size()));
    // An item with a smaller inline area keeps it and takes the data into a heap block.
    MLItem narrow;
    MLItem::SetInlineCapacity(&narrow, 128);
    ASSERT_TRUE(MLItem::Unflatten(&narrow, image.data(), image.size()));
    EXPECT_EQ(narrow.inlineCapacity, 128);
    EXPECT_TRUE(MLItem::IsHeapData(&narrow));
    EXPECT_EQ(MLItem::Compare(&narrow, &item), 0);
    // Index entries that do not match the data (the image ends with them) are not trusted: the
    // index is built again from the data.
    std::vector<uint8_t> bad = image;
    size_t entries = 8 * size_t(item.indexCount);
    std::memset(bad.data() + bad.size() - entries, 0xFF, entries);
    MLItem back;
    ASSERT_TRUE(MLItem::Unflatten(&back, bad.data(), bad.size()));
    EXPECT_EQ(back.indexCount, -1);
    EXPECT_EQ(IndexOf(back), IndexOf(item));
    EXPECT_EQ(ValueOf(back, 1004), Value(300, 7));
    // An image shorter than the fixed part leaves a fresh item.
    MLItem fresh = Sample(true, 6);
    EXPECT_FALSE(MLItem::Unflatten(&fresh, image.data(), sizeof(MLItemFixed) - 1));
    EXPECT_EQ(fresh.ObjID, -1);
    EXPECT_EQ(MLItem::GetFieldDataLength(&fresh), 0u);
    EXPECT_FALSE(MLItem::IsHeapData(&fresh));
}

TEST(MLItemStorage, AnImageIndexThatMissesRecordsIsNotTrusted) {
    MLItem item;
    ASSERT_TRUE(Put(&item, 5, Value(10, 1)));  // bytes 0-15
    ASSERT_TRUE(Put(&item, 7, Value(10, 2)));  // bytes 16-31
    ASSERT_EQ(MLItem::FieldCount(&item), 2);
    std::vector<uint8_t> image(MLItem::GetFlatSize(&item));
    ASSERT_TRUE(MLItem::Flatten(&item, image.data(), image.size()));
    // The data lie just before the two 8-byte index entries. The second record becomes two
    // records of 8 bytes, so both entries still name whole records but one record has none.
    uint8_t* r = image.data() + image.size() - 16 - 16;
    ZPPutBE16(r, 7);
    ZPPutBE16(r + 2, 4);
    ZPPutBE16(r + 4, 101);
    r[6] = 1;
    r[7] = 2;
    ZPPutBE16(r + 8, 9);
    ZPPutBE16(r + 10, 4);
    ZPPutBE16(r + 12, 101);
    r[14] = 3;
    r[15] = 4;
    MLItem back;
    ASSERT_TRUE(MLItem::Unflatten(&back, image.data(), image.size()));
    EXPECT_EQ(MLItem::FieldCount(&back), 3);
    EXPECT_EQ(ValueOf(back, 5), Value(10, 1));
    EXPECT_EQ(ValueOf(back, 7), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(ValueOf(back, 9), (std::vector<uint8_t>{3, 4}));
}

TEST(MLItemStorage, DetachMakesAByteCopyIndependent) {
    for (bool heap : {false, true}) {
        SCOPED_TRACE(heap ? "heap" : "inline");
        MLItem item = Sample(heap, 8);
        MLItem::FieldCount(&item);
        // A byte copy shares the original's heap block and index until it is detached.
        alignas(MLItem) unsigned char raw[sizeof(MLItem)];
        std::memcpy(raw, static_cast<const void*>(&item), sizeof(MLItem));
        MLItem* copy = std::launder(reinterpret_cast<MLItem*>(raw));
        ASSERT_TRUE(MLItem::Detach(copy));
        EXPECT_EQ(copy->indexCount, -1);
        EXPECT_EQ(MLItem::IsHeapData(copy), heap);
        if (heap) { EXPECT_NE(MLItem::GetFieldData(copy), MLItem::GetFieldData(&item)); }
        ASSERT_TRUE(Put(copy, 9, Value(10, 1)));
        EXPECT_EQ(ValueOf(item, 9), Value(200, 8));
        EXPECT_EQ(ValueOf(*copy, 9), Value(10, 1));
        EXPECT_EQ(ValueOf(*copy, 1004), Value(heap ? 2000 : 300, 10));
        copy->~MLItem();
    }
}

}  // namespace

namespace {

// Field data of exactly n bytes: one record of n - 6 value bytes (none for n = 0).
MLItem WithData(size_t n, uint8_t seed) {
    MLItem item;
    item.Index = 70 + seed;
    item.UID = 9000u + seed;
    item.size = 123456789012ull;
    MLItem::SetStatus(&item, 0x80);
    item.name[0] = 5;
    std::memcpy(item.name + 1, "hello", 5);
    if (n) {
        EXPECT_TRUE(Put(&item, 1001, Value(n - 6, seed)));
    }
    EXPECT_EQ(MLItem::GetFieldDataLength(&item), n);
    return item;
}

struct TrimmedFree {
    void operator()(MLItem* item) const { MLItem::FreeTrimmed(item); }
};
using Trimmed = std::unique_ptr<MLItem, TrimmedFree>;

}  // namespace

TEST(MLItemTrimmed, ACopyHoldsEverythingInTheRoomItsDataTake) {
    struct Case {
        size_t data;
        int32_t room;  // bytes of inline area the copy has
        bool heap;
    } cases[] = {{0, 0, false},   {7, 8, false},    {91, 96, false}, {1030, 1032, false},
                 {1036, 1036, false}, {1037, 0, true}, {5000, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        MLItem full = WithData(c.data, uint8_t(c.data));
        MLItem::FieldCount(&full);  // with a built index, which the copy takes along
        Trimmed copy(MLItem::NewTrimmed(&full));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->inlineRoom, c.room);
        EXPECT_EQ(MLItem::IsHeapData(copy.get()), c.heap);
        EXPECT_EQ(MLItem::Compare(copy.get(), &full), 0);
        EXPECT_EQ(Bytes(*copy), Bytes(full));
        EXPECT_EQ(IndexOf(*copy), FreshIndexOf(full));
        EXPECT_EQ(copy->UID, full.UID);
        EXPECT_EQ(copy->size, full.size);
        EXPECT_EQ(std::memcmp(copy->name, full.name, 6), 0);
        EXPECT_EQ(MLItem::GetStatus(copy.get()), 0x80);
        // A full item made from the trimmed one is the same again.
        MLItem back(*copy);
        EXPECT_EQ(MLItem::Compare(&back, &full), 0);
        EXPECT_EQ(back.inlineRoom, int32_t(kInline));
    }
    EXPECT_EQ(MLItem::NewTrimmed(nullptr), nullptr);
}

// Every call that writes field data keeps to the copy's room (AddressSanitizer sees a byte past
// it), and data that outgrow it move to a heap block with nothing lost.
TEST(MLItemTrimmed, WritesKeepToTheRoomAndOutgrowItIntoTheHeap) {
    const MLItem small = WithData(40, 1);
    const MLItem big = WithData(700, 2);
    struct Case {
        const char* name;
        void (*write)(MLItem* item, const MLItem& big);
        std::vector<uint8_t> (*expect)(const MLItem& big);
    } cases[] = {
        {"a further field", [](MLItem* t, const MLItem&) { ASSERT_TRUE(Put(t, 1002, Value(300, 5))); },
         [](const MLItem&) {
             MLItem e = WithData(40, 1);
             Put(&e, 1002, Value(300, 5));
             return Bytes(e);
         }},
        {"a longer value of the same field", [](MLItem* t, const MLItem&) { ASSERT_TRUE(Put(t, 1001, Value(500, 6))); },
         [](const MLItem&) {
             MLItem e = WithData(40, 1);
             Put(&e, 1001, Value(500, 6));
             return Bytes(e);
         }},
        {"copy assignment", [](MLItem* t, const MLItem& b) { *t = b; }, [](const MLItem& b) { return Bytes(b); }},
        {"move assignment",
         [](MLItem* t, const MLItem& b) {
             MLItem m(b);
             *t = std::move(m);
         },
         [](const MLItem& b) { return Bytes(b); }},
        {"CopyFrom", [](MLItem* t, const MLItem& b) { ASSERT_TRUE(MLItem::CopyFrom(t, &b)); },
         [](const MLItem& b) { return Bytes(b); }},
        {"an image taken over",
         [](MLItem* t, const MLItem& b) {
             std::vector<uint8_t> image(MLItem::GetFlatSize(&b));
             ASSERT_TRUE(MLItem::Flatten(&b, image.data(), image.size()));
             ASSERT_TRUE(MLItem::Unflatten(t, image.data(), image.size()));
         },
         [](const MLItem& b) { return Bytes(b); }},
        {"raw bytes", [](MLItem* t, const MLItem& b) { ASSERT_TRUE(MLItem::SetFieldBytes(t, MLItem::GetFieldData(&b), 700)); },
         [](const MLItem& b) { return Bytes(b); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trimmed t(MLItem::NewTrimmed(&small));
        ASSERT_NE(t, nullptr);
        ASSERT_FALSE(MLItem::IsHeapData(t.get()));
        c.write(t.get(), big);
        EXPECT_TRUE(MLItem::IsHeapData(t.get()));
        EXPECT_EQ(Bytes(*t), c.expect(big));
        EXPECT_EQ(IndexOf(*t), FreshIndexOf(*t));
    }
}

TEST(MLItemTrimmed, ResetsKeepTheRoom) {
    const MLItem small = WithData(40, 3);
    Trimmed t(MLItem::NewTrimmed(&small));
    ASSERT_NE(t, nullptr);
    const int32_t room = t->inlineRoom;
    MLItem::SetInlineCapacity(t.get(), 1 << 20);
    EXPECT_EQ(t->inlineCapacity, room);
    MLItem::Init(t.get());
    EXPECT_EQ(t->inlineCapacity, room);
    EXPECT_EQ(MLItem::GetFieldDataLength(t.get()), 0u);
    EXPECT_EQ(t->UID, 0u);
    // After a reset the room is used again for data that fit it, and only for those.
    ASSERT_TRUE(Put(t.get(), 7, Value(size_t(room) - 6, 9)));
    EXPECT_FALSE(MLItem::IsHeapData(t.get()));
    ASSERT_TRUE(Put(t.get(), 8, Value(1, 9)));
    EXPECT_TRUE(MLItem::IsHeapData(t.get()));
    EXPECT_EQ(ValueOf(*t, 7), Value(size_t(room) - 6, 9));
    MLItem::Clear(t.get());
    EXPECT_EQ(t->inlineCapacity, room);
    EXPECT_FALSE(MLItem::IsHeapData(t.get()));
}
