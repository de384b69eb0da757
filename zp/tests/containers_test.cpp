#include "zp/zp_hash.h"
#include "zp/zp_list.h"
#include "zp/zp_mem.h"
#include "zp/zp_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<intptr_t> Items(CListBase& l) {
    CListNode* keep = l.GetCurrent();
    std::vector<intptr_t> v;
    for (CListNode* n = l.GetFirst(); n; n = n->next) v.push_back((intptr_t)n->item);
    l.SetCurrent(keep);
    return v;
}

void* P(intptr_t v) { return (void*)v; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lists

TEST(List, EmptyListAnswersNothing) {
    CIntList l;
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(l.NextItem(), nullptr);
    EXPECT_EQ(l.PrevItem(), nullptr);
    EXPECT_EQ(l.CurrentItem(), nullptr);
    EXPECT_EQ(l.NextInt(), 0);
    CQueue q;
    EXPECT_EQ(q.Dequeue(), nullptr);
    CStack s;
    EXPECT_EQ(s.Pop(), nullptr);
    EXPECT_EQ(s.Top(), nullptr);
    EXPECT_EQ(l.UnlinkCurrent(), nullptr);
}

TEST(List, CursorAcrossInsertsAndRemovals) {
    CIntList l;
    ASSERT_TRUE(l.AddInt(1));
    EXPECT_EQ(l.GetCurrent(), nullptr);  // AddItem leaves the cursor alone
    EXPECT_EQ(l.NextInt(), 1);
    ASSERT_TRUE(l.AddInt(3));
    ASSERT_TRUE(l.InsertIntAfter(2));  // after the cursor (on 1)
    EXPECT_EQ(l.CurrentInt(), 1);
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{1, 2, 3}));
    l.SetCurrent(nullptr);
    ASSERT_TRUE(l.InsertInt(0));  // front; the new node is the cursor
    ASSERT_TRUE(l.InsertInt(-1));  // before the cursor
    EXPECT_EQ(l.CurrentInt(), -1);
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{-1, 0, 1, 2, 3}));
    EXPECT_EQ(l.Count(), 5);

    // Remove while walking: continue from the node before the removed one.
    l.SetCurrent(nullptr);
    std::vector<intptr_t> seen;
    while (CListNode* n = l.NextNode()) {
        seen.push_back((intptr_t)n->item);
        if ((intptr_t)n->item % 2 == 0) l.SetCurrent(l.RemoveCurrent());
    }
    EXPECT_EQ(seen, (std::vector<intptr_t>{-1, 0, 1, 2, 3}));
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{-1, 1, 3}));
    EXPECT_EQ(l.Count(), 3);

    // The walk wraps: after running off the end a further call starts over.
    EXPECT_EQ(l.NextItem(), P(-1));
    // Backwards from a null cursor starts at the last node.
    l.SetCurrent(nullptr);
    EXPECT_EQ(l.PrevInt(), 3);
    EXPECT_EQ(l.PrevInt(), 1);
    ASSERT_TRUE(l.InsertIntAfter(2));
    l.SetCurrent(l.GetLast());
    ASSERT_TRUE(l.InsertIntAfter(4));  // after the last node: becomes last
    EXPECT_EQ((intptr_t)l.GetLast()->item, 4);
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{-1, 1, 2, 3, 4}));

    // Removing the first node returns null; a rewound walk yields the new first item.
    l.SetCurrent(l.GetFirst());
    EXPECT_EQ(l.RemoveCurrent(), nullptr);
    EXPECT_EQ(l.GetCurrent(), nullptr);
    EXPECT_EQ(l.NextInt(), 1);
}

TEST(List, UnlinkRelinkAndMoves) {
    CIntList l;
    for (int i = 1; i <= 4; ++i) l.AddInt(i);
    // Take node 3 and put it before node 1.
    l.SetCurrent(l.GetFirst()->next->next);
    CListNode* n = l.UnlinkCurrent();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ((intptr_t)n->item, 3);
    EXPECT_EQ(l.CurrentInt(), 2);  // the node before it
    EXPECT_EQ(l.Count(), 3);
    l.SetCurrent(nullptr);
    l.LinkBeforeCurrent(n);  // null cursor: to the front, cursor on the former first
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{3, 1, 2, 4}));
    EXPECT_EQ(l.CurrentInt(), 1);
    EXPECT_EQ(l.Count(), 4);

    l.SetCurrent(nullptr);
    l.MoveCurrentToFront();  // rewound: nothing
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{3, 1, 2, 4}));
    l.MoveCurrentToBack();  // rewound: the first goes last, cursor on it
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{1, 2, 4, 3}));
    EXPECT_EQ(l.CurrentInt(), 3);
    l.SetCurrent(l.GetFirst()->next->next);
    l.MoveCurrentToFront();
    EXPECT_EQ(Items(l), (std::vector<intptr_t>{4, 1, 2, 3}));
    EXPECT_EQ(l.CurrentInt(), 4);

    CIntList single;
    single.AddInt(9);
    single.SetCurrent(nullptr);
    CListNode* only = single.UnlinkCurrent();  // null cursor: the first node
    EXPECT_TRUE(single.IsEmpty());
    single.LinkBeforeCurrent(only);  // into an empty list: the only node, cursor stays null
    EXPECT_EQ(single.Count(), 1);
    EXPECT_EQ(single.GetCurrent(), nullptr);
    single.LinkBeforeCurrent(nullptr);
    EXPECT_EQ(single.Count(), 1);
}

TEST(List, QueueStackAndDisposal) {
    CQueue q;
    for (int i = 1; i <= 3; ++i) q.Enqueue(ZPNewPtr(8));
    void* first = q.GetFirst()->item;
    EXPECT_EQ(q.Dequeue(), first);
    ZPDisposePtr(first);
    EXPECT_EQ(q.Count(), 2);
    q.DisposeAll();  // frees the remaining blocks
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.GetCurrent(), nullptr);

    CStack s;
    s.Push(P(1));
    s.Push(P(2));
    EXPECT_EQ(s.Top(), P(2));
    EXPECT_EQ(s.Pop(), P(2));
    EXPECT_EQ(s.Pop(), P(1));
    EXPECT_EQ(s.Pop(), nullptr);
}

TEST(List, StringQueueAndStackOwnTheirCopies) {
    char text[] = "alpha";
    {
        CStringQueue q;
        EXPECT_FALSE(q.EnqueueString(nullptr));
        EXPECT_TRUE(q.EnqueueString(text));
        EXPECT_TRUE(q.EnqueueString("beta"));
        text[0] = 'A';  // the queue holds a copy
        char* s = (char*)q.Dequeue();
        EXPECT_STREQ(s, "alpha");
        ZPDisposePtr(s);
        // The destructor frees "beta".
    }
    CStringStack st;
    st.PushString("one");
    st.PushString("two");
    EXPECT_STREQ((char*)st.Top(), "two");
}

// ---------------------------------------------------------------------------------------------
// Hash table

namespace {

struct Pair {
    int32_t a, b;
};

}  // namespace

TEST(Hash, HashBytesIsOneAtATimeOverSignedBytes) {
    // Computed independently: 64-bit one-at-a-time with sign-extended bytes.
    auto ref = [](const std::string& s, uint64_t h) {
        for (unsigned char c : s) {
            h += uint64_t(int64_t(int8_t(c)));
            h += h << 10;
            h ^= h >> 6;
        }
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
        return h;
    };
    EXPECT_EQ(ZPHashBytes("", 0, 0), 0u);
    EXPECT_EQ(ZPHashBytes("a", 1, 0), ref("a", 0));
    for (std::string s : {"abc", "\xff\x80 high bytes", "The quick brown fox"}) {
        EXPECT_EQ(ZPHashBytes(s.data(), s.size(), 7), ref(s, 7)) << s;
        EXPECT_NE(ZPHashBytes(s.data(), s.size(), 7), ZPHashBytes(s.data(), s.size(), 8));
    }
}

TEST(Hash, TablesHaveTheirOwnStartValue) {
    CHashTable a(8, nullptr, nullptr, nullptr), b(8, nullptr, nullptr, nullptr);
    EXPECT_NE(a.HashSeed(), b.HashSeed());
    EXPECT_NE(a.Hash("key", 3, nullptr, CHashTable::kOpFind), b.Hash("key", 3, nullptr, CHashTable::kOpFind));
}

TEST(Hash, TenThousandPairsThroughGrowthAndRemoval) {
    CHashTable t(8, 1, 80, nullptr, nullptr, nullptr);  // two buckets at first
    for (int32_t i = 0; i < 10000; ++i) {
        Pair p{i, 10000 - i};
        ASSERT_TRUE(t.Insert(&p, 8));
        void* data = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(t.Lookup(&p, 8, &data, &size));
        ASSERT_EQ(size, 8u);
        ASSERT_EQ(memcmp(data, &p, 8), 0);
    }
    EXPECT_EQ(t.Count(), 10000u);
    for (int32_t i = 0; i < 10000; ++i) {
        Pair p{i, 10000 - i};
        ASSERT_TRUE(t.LookupSized(&p, 8, nullptr, 8)) << i;
    }
    for (int32_t i = 0; i < 10000; i += 2) {
        Pair p{i, 10000 - i};
        t.Remove(&p, 8);
    }
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t i = 0; i < 10000; ++i) {
            Pair p{i, 10000 - i};
            ASSERT_EQ(t.Lookup(&p, 8), i % 2 == 1) << i;
        }
    EXPECT_EQ(t.Count(), 5000u);
}

// Every entry sits in bucket hash modulo bucket count, whatever the hash (the bucket is found
// by multiplying with a reciprocal, which must agree with the division for all 64 bits).
TEST(Hash, EntriesSitInTheirHashModuloTheBucketCount) {
    static const uint64_t kHashes[] = {0,
                                       1,
                                       100,
                                       101,
                                       0xFFFFFFFFull,
                                       0x100000000ull,
                                       0x8000000000000000ull,
                                       0xFFFFFFFFFFFFFFFFull,
                                       0xFFFFFFFFFFFFFFFEull,
                                       0x123456789ABCDEF0ull,
                                       0xFEDCBA9876543210ull,
                                       (1ull << 63) + 101};
    // The hash is the entry's first 8 bytes; each entry is 16 bytes with an index behind it.
    auto hash = [](const void* key, uint64_t, void*, int) {
        uint64_t h;
        memcpy(&h, key, 8);
        return h;
    };
    auto same = [](const void* key, uint64_t, const void* data, uint64_t, void*, int) {
        return memcmp(key, data, 8) == 0;
    };
    std::mt19937_64 rng(3);
    for (uint64_t initial : {uint64_t(0), uint64_t(2), uint64_t(6), uint64_t(100), uint64_t(100002)}) {
        CHashTable t(16, initial, 100, hash, same, nullptr);
        std::vector<uint64_t> hashes(std::begin(kHashes), std::end(kHashes));
        for (int i = 0; i < 40; i++) hashes.push_back(rng());
        for (uint64_t h : hashes) {
            uint64_t e[2] = {h, 7};
            ASSERT_TRUE(t.Insert(e, 16));
            const CHashTable::Array& a = t.CurrentArray();
            ASSERT_GT(a.buckets, 0u);
            // A slot of 16 inline bytes: next, size, hash, flags and padding (32), the entry (16).
            const uint8_t* slot = a.block + (h % a.buckets) * (32 + 16);
            ASSERT_EQ(slot[24] & 1, 1) << "initial " << initial << " hash " << h;
            uint64_t stored;
            memcpy(&stored, slot + 16, 8);
            EXPECT_EQ(stored, h) << "initial " << initial << " buckets " << a.buckets;
            ASSERT_TRUE(t.Lookup(&h, 8)) << h;
        }
    }
}

// A plain key: the first bytes of each entry, no callbacks.
TEST(Hash, PlainKeysFindReplaceAndRemoveByTheirFirstBytes) {
    struct Case {
        uint64_t keyLength, inlineSize;
    };
    for (Case c : {Case{8, 16}, Case{4, 8}, Case{3, 4}, Case{12, 16}, Case{8, 4} /* entries stored apart */}) {
        SCOPED_TRACE(testing::Message() << "key " << c.keyLength << " inline " << c.inlineSize);
        CHashTable t(c.inlineSize, 1, 80, nullptr, nullptr, nullptr);
        ASSERT_TRUE(t.SetPlainKey(c.keyLength));
        EXPECT_EQ(t.PlainKeyLength(), c.keyLength);
        auto entry = [&](uint32_t k, uint32_t v) {
            std::string e(c.keyLength + 4, '\0');
            for (uint64_t i = 0; i < c.keyLength; i++) e[i] = char(k >> (8 * (i % 4)));
            memcpy(&e[c.keyLength], &v, 4);
            return e;
        };
        const uint32_t n = c.keyLength >= 4 ? 3000 : 200;
        for (uint32_t k = 0; k < n; k++) {
            std::string e = entry(k, k * 3);
            ASSERT_TRUE(t.Insert(e.data(), e.size()));
        }
        EXPECT_EQ(t.Count(), n);
        // Same keys, new values: replaced, not added.
        for (uint32_t k = 0; k < n; k += 2) {
            std::string e = entry(k, k * 5);
            ASSERT_TRUE(t.Insert(e.data(), e.size()));
        }
        EXPECT_EQ(t.Count(), n);
        for (uint32_t k = 0; k < n; k++) {
            std::string e = entry(k, 0);
            void* data = nullptr;
            uint64_t size = 0;
            ASSERT_TRUE(t.Lookup(e.data(), c.keyLength, &data, &size)) << k;
            ASSERT_EQ(size, c.keyLength + 4);
            uint32_t v;
            memcpy(&v, (char*)data + c.keyLength, 4);
            EXPECT_EQ(v, k % 2 ? k * 3 : k * 5) << k;
            // Only the bare key of the plain length finds it.
            EXPECT_FALSE(t.Lookup(e.data(), c.keyLength - 1)) << k;
            EXPECT_FALSE(t.Lookup(e.data(), c.keyLength + 1)) << k;
        }
        // Not while it holds entries.
        EXPECT_FALSE(t.SetPlainKey(c.keyLength + 1));
        for (uint32_t k = 0; k < n; k += 3) {
            std::string e = entry(k, 0);
            t.Remove(e.data(), c.keyLength);
        }
        for (uint32_t k = 0; k < n; k++) {
            std::string e = entry(k, 0);
            EXPECT_EQ(t.Lookup(e.data(), c.keyLength), k % 3 != 0) << k;
        }
        // An entry shorter than the key is kept but can never be found by a key.
        std::string shortEntry = entry(n + 1, 0).substr(0, c.keyLength - 1);
        uint64_t before = t.Count();
        ASSERT_TRUE(t.Insert(shortEntry.data(), shortEntry.size()));
        EXPECT_EQ(t.Count(), before + 1);
        std::string probe = entry(n + 1, 0);
        EXPECT_FALSE(t.Lookup(probe.data(), c.keyLength));
        t.Clear();
        EXPECT_EQ(t.Count(), 0u);
        EXPECT_TRUE(t.SetPlainKey(0));
    }
}

// Plain-key and callback tables agree with a std::map model over a random mix of operations,
// through growth and migration.
TEST(Hash, PlainKeyTableFollowsAModelThroughGrowth) {
    auto hash = [](const void* key, uint64_t, void* user, int) { return ZPHashBytes(key, 8, 0); };
    auto same = [](const void* key, uint64_t, const void* data, uint64_t size, void*, int) {
        return size >= 8 && memcmp(key, data, 8) == 0;
    };
    CHashTable plain(16, 2, 100, nullptr, nullptr, nullptr), called(16, 2, 100, hash, same, nullptr);
    ASSERT_TRUE(plain.SetPlainKey(8));
    std::map<uint64_t, uint64_t> model;
    std::mt19937_64 rng(11);
    for (int step = 0; step < 60000; step++) {
        uint64_t k = rng() % 5000, v = rng();
        uint64_t e[2] = {k, v};
        switch (rng() % 3) {
            case 0:
            case 1:
                ASSERT_TRUE(plain.Insert(e, 16));
                ASSERT_TRUE(called.Insert(e, 16));
                model[k] = v;
                break;
            default:
                plain.Remove(&k, 8);
                called.Remove(&k, 8);
                model.erase(k);
        }
        if (step % 997 == 0 || step == 59999) {
            ASSERT_EQ(plain.Count(), model.size());
            ASSERT_EQ(called.Count(), model.size());
            for (uint64_t q = 0; q < 5000; q++) {
                auto it = model.find(q);
                void* a = nullptr;
                void* b = nullptr;
                ASSERT_EQ(plain.Lookup(&q, 8, &a), it != model.end()) << q;
                ASSERT_EQ(called.Lookup(&q, 8, &b), it != model.end()) << q;
                if (it == model.end()) continue;
                uint64_t va = static_cast<uint64_t*>(a)[1];
                uint64_t vb = static_cast<uint64_t*>(b)[1];
                EXPECT_EQ(va, it->second);
                EXPECT_EQ(vb, it->second);
            }
        }
    }
}

// Callers keep structs in the table and use the pointer Lookup gives them: every entry, inline or in
// its own block, in a bucket slot or an overflow node, before and after the arrays grow, must sit
// aligned for any type.
TEST(Hash, EntriesAreAlignedForAnyType) {
    for (uint64_t inlineSize : {0u, 1u, 5u, 8u, 13u, 24u, 40u}) {
        CHashTable t(inlineSize, 1, 400, nullptr, nullptr, nullptr);  // crowded buckets: overflow nodes
        ASSERT_TRUE(t.SetPlainKey(8));
        for (uint64_t i = 0; i < 3000; ++i) {
            std::string rec(8 + (i * 7) % 50, char('a' + i % 26));
            memcpy(rec.data(), &i, 8);
            ASSERT_TRUE(t.Insert(rec.data(), rec.size()));
            if (i % 97 != 0) continue;
            for (uint64_t q = 0; q <= i; q += 13) {
                void* data = nullptr;
                ASSERT_TRUE(t.Lookup(&q, 8, &data)) << q;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t), 0u)
                    << "inline size " << inlineSize << ", entry " << q;
            }
        }
        CHashTableIterator it;
        it.Attach(&t);
        void* data = nullptr;
        uint64_t size = 0, seen = 0;
        while (it.NextPtr(&data, &size)) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t), 0u) << size;
            ++seen;
        }
        EXPECT_EQ(seen, 3000u);
    }
}

TEST(Hash, IteratorRemovingWhatItReceives) {
    CHashTable t(8, 1, 80, nullptr, nullptr, nullptr);
    for (int32_t i = 0; i < 10000; ++i) {
        Pair p{i, 10000 - i};
        t.Insert(&p, 8);
    }
    CHashTableIterator it;
    it.Attach(&t);
    int removed = 0;
    Pair p;
    while (it.NextFixed(&p, 8)) {
        if (p.a % 2 == 0) {
            t.Remove(&p, 8);
            ++removed;
        }
    }
    EXPECT_EQ(removed, 5000);
    it.Attach(&t);
    int left = 0;
    while (it.NextFixed(&p, 8)) {
        EXPECT_EQ(p.a % 2, 1);
        t.Remove(&p, 8);
        ++left;
    }
    EXPECT_EQ(left, 5000);
    EXPECT_EQ(t.CurrentArray().count, 0u);
    EXPECT_EQ(t.PreviousArray().count, 0u);
}

TEST(Hash, HundredThousandEntriesGrowWithLiveIterators) {
    CHashTable t(8, nullptr, nullptr, nullptr);
    std::mt19937_64 rng(5);
    std::set<uint64_t> keys;
    while (keys.size() < 100000) keys.insert(rng());
    std::vector<uint64_t> order(keys.begin(), keys.end());
    std::shuffle(order.begin(), order.end(), rng);
    size_t half = order.size() / 2;
    for (size_t i = 0; i < half; ++i) ASSERT_TRUE(t.Insert(&order[i], 8));

    // Two iterators live while the other half goes in (the table doubles) and some go out.
    CHashTableIterator walker, idle;
    walker.Attach(&t);
    idle.Attach(&t);
    std::set<uint64_t> seen;
    uint64_t k;
    for (size_t i = half; i < order.size(); ++i) {
        ASSERT_TRUE(t.Insert(&order[i], 8));
        if (i % 3 == 0 && walker.NextFixed(&k, 8)) seen.insert(k);
        if (i % 7 == 0) {
            uint64_t gone = order[i - half];  // one of the first half
            t.Remove(&gone, 8);
            keys.erase(gone);
        }
    }
    const uint64_t bucketsWhileWalking = t.CurrentArray().buckets + t.PreviousArray().buckets;
    EXPECT_GT(bucketsWhileWalking, 101u);  // it did grow
    while (walker.NextFixed(&k, 8)) seen.insert(k);
    // Every entry of the first half still present was seen, nothing twice, nothing unknown.
    for (size_t i = 0; i < half; ++i)
        if (keys.count(order[i])) ASSERT_TRUE(seen.count(order[i])) << i;
    const std::set<uint64_t> everInserted(order.begin(), order.end());
    for (uint64_t s : seen) EXPECT_TRUE(everInserted.count(s)) << s;
    walker.Detach();

    // The idle iterator, never advanced, walks every entry present when it was attached and not
    // removed since, once each, and nothing that was removed. (Entries added meanwhile may or
    // may not be met, depending on where they landed.)
    std::set<uint64_t> all;
    while (idle.NextFixed(&k, 8)) EXPECT_TRUE(all.insert(k).second) << k;
    for (size_t i = 0; i < half; ++i)
        if (keys.count(order[i])) ASSERT_TRUE(all.count(order[i])) << i;
    for (uint64_t s : all) EXPECT_TRUE(keys.count(s)) << s;
    EXPECT_GT(all.size(), keys.size() / 2);
    idle.Detach();
    EXPECT_EQ(t.Count(), keys.size());
    for (uint64_t key : keys) ASSERT_TRUE(t.Lookup(&key, 8));
}

TEST(Hash, ReplaceLongEntriesAndLookupForms) {
    // Records keyed by their first 4 bytes: whole record on insert, bare key on find and remove.
    auto hash = [](const void* key, uint64_t, void* user, int) -> uint64_t {
        return ZPHashBytes(key, 4, *(uint64_t*)user);
    };
    auto cmp = [](const void* key, uint64_t, const void* data, uint64_t size, void*, int) -> bool {
        return size >= 4 && memcmp(key, data, 4) == 0;
    };
    uint64_t seed = 99;
    CHashTable t(8, 3, 100, hash, cmp, &seed);
    std::string longRec = "KEY1" + std::string(100, 'x');
    ASSERT_TRUE(t.Insert(longRec.data(), longRec.size()));
    ASSERT_TRUE(t.Insert("KEY2ab", 6));
    ASSERT_TRUE(t.Insert("KEY3", 4));
    ASSERT_TRUE(t.Insert("KEY1short", 9));  // replaces the long entry (its block is freed)
    EXPECT_EQ(t.Count(), 3u);
    char buf[16];
    uint64_t size = sizeof buf;
    EXPECT_TRUE(t.LookupCopy("KEY1", 4, buf, &size));
    EXPECT_EQ(std::string(buf, size), "KEY1short");
    size = 3;
    EXPECT_FALSE(t.LookupCopy("KEY1", 4, buf, &size));
    EXPECT_EQ(size, 9u);
    EXPECT_TRUE(t.LookupCopy("KEY1", 4, nullptr, nullptr));
    EXPECT_FALSE(t.LookupFixed("KEY2", 4, buf, 8));
    EXPECT_TRUE(t.LookupFixed("KEY2", 4, buf, 6));
    EXPECT_FALSE(t.LookupSized("KEY3", 4, nullptr, 5));
    EXPECT_FALSE(t.Lookup("NONE", 4));
    t.Remove("NONE", 4);
    EXPECT_EQ(t.Count(), 3u);
    t.Remove("KEY2", 4);
    EXPECT_FALSE(t.Lookup("KEY2", 4));
    EXPECT_EQ(t.MemoryUse(), 128u + (32 + 16) * 4);
    t.Clear();
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_TRUE(t.Insert("KEY9", 4));  // usable again
}

TEST(Hash, InsertHandsTheWholeEntryWithOperationZero) {
    // Records of a 4-byte name and a payload. The callbacks tell the operation codes apart, as the
    // program's own tables do: on insert the key is the whole record, on find and remove it is the
    // bare 4-byte name, and anything else is no match.
    struct Seen {
        std::vector<int> hashOps, compareOps;
    };
    auto hash = [](const void* key, uint64_t keyLength, void* user, int op) -> uint64_t {
        static_cast<Seen*>(user)->hashOps.push_back(op);
        if (op == CHashTable::kOpInsert ? keyLength < 4 : keyLength != 4) return 0;
        return ZPHashBytes(key, 4, 0);
    };
    auto cmp = [](const void* key, uint64_t keyLength, const void* data, uint64_t size, void* user,
                  int op) -> bool {
        static_cast<Seen*>(user)->compareOps.push_back(op);
        if (size < 4) return false;
        if (op == CHashTable::kOpInsert) return keyLength >= 4 && memcmp(key, data, 4) == 0;
        return keyLength == 4 && memcmp(key, data, 4) == 0;
    };
    Seen seen;
    CHashTable t(16, 1, 100, hash, cmp, &seen);  // two buckets: every name shares a chain with others
    for (const char* rec : {"AAAAold", "BBBBone", "CCCCone", "AAAAnewer", "BBBBtwo"}) {
        seen = {};
        ASSERT_TRUE(t.Insert(rec, strlen(rec))) << rec;
        for (int op : seen.hashOps) EXPECT_EQ(op, CHashTable::kOpInsert) << rec;
        for (int op : seen.compareOps) EXPECT_EQ(op, CHashTable::kOpInsert) << rec;
    }
    EXPECT_EQ(t.Count(), 3u);  // the second AAAA and BBBB records replaced the first ones

    const struct {
        const char* name;
        const char* record;
    } expected[] = {{"AAAA", "AAAAnewer"}, {"BBBB", "BBBBtwo"}, {"CCCC", "CCCCone"}};
    for (const auto& e : expected) {
        seen = {};
        void* data = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(t.Lookup(e.name, 4, &data, &size)) << e.name;
        EXPECT_EQ(std::string((const char*)data, size), e.record);
        for (int op : seen.compareOps) EXPECT_EQ(op, CHashTable::kOpFind);
    }
    // One remove takes the name away for good: no older copy is left behind to reappear.
    seen = {};
    t.Remove("AAAA", 4);
    for (int op : seen.compareOps) EXPECT_EQ(op, CHashTable::kOpRemove);
    EXPECT_FALSE(t.Lookup("AAAA", 4));
    EXPECT_EQ(t.Count(), 2u);
}

TEST(Hash, ReplacementHappensInThePreviousArray) {
    CHashTable t(8, 1, 50, nullptr, nullptr, nullptr);
    std::vector<uint64_t> keys;
    for (uint64_t i = 1; t.PreviousArray().count == 0 || keys.size() < 3; ++i) {
        keys.push_back(i);
        t.Insert(&i, 8);
        if (i > 1000) break;
    }
    ASSERT_GT(t.PreviousArray().count, 0u);
    // Find a key still in the previous array: re-inserting it must not add a second entry.
    uint64_t before = t.Count();
    for (uint64_t k : keys) t.Insert(&k, 8);
    EXPECT_EQ(t.Count(), before);
    for (uint64_t k : keys) EXPECT_TRUE(t.Lookup(&k, 8));
}

TEST(Hash, InsertWithAttachedIteratorDoesNotMigrate) {
    CHashTable t(8, 1, 50, nullptr, nullptr, nullptr);
    uint64_t i = 1;
    while (t.PreviousArray().count == 0) {
        t.Insert(&i, 8);
        ++i;
    }
    CHashTableIterator it;
    it.Attach(&t);
    uint64_t prevCount = t.PreviousArray().count;
    for (int k = 0; k < 50; ++k, ++i) t.Insert(&i, 8);
    EXPECT_EQ(t.PreviousArray().count, prevCount);
    it.Detach();
    for (int k = 0; k < 50; ++k, ++i) t.Insert(&i, 8);
    EXPECT_LT(t.PreviousArray().count, prevCount);
}

// ---------------------------------------------------------------------------------------------
// Sorted arrays and sorting

namespace {
int CmpInt(const void* key, const void* element, void*) {
    int a = *(const int*)key, b = *(const int*)element;
    return a < b ? -1 : a > b;
}
}  // namespace

TEST(Sorted, BinarySearchFindsTheFirstEqual) {
    const int a[] = {1, 3, 5, 5, 5, 7};
    struct Case {
        int key;
        bool found;
        uint32_t index;
    } cases[] = {{5, true, 2}, {4, false, 2}, {8, false, 6}, {0, false, 0}, {1, true, 0}, {7, true, 5}};
    for (auto c : cases) {
        uint32_t index = 99;
        EXPECT_EQ(ZPBinarySearch(&c.key, a, 6, sizeof(int), CmpInt, nullptr, &index), c.found) << c.key;
        EXPECT_EQ(index, c.index) << c.key;
    }
    uint32_t index = 99;
    EXPECT_FALSE(ZPBinarySearch(&cases[0].key, a, 0, sizeof(int), CmpInt, nullptr, &index));
    EXPECT_EQ(index, 0u);
    // Runs of equal elements of every length and place.
    for (int n = 1; n < 40; ++n)
        for (int lo = 0; lo < n; ++lo)
            for (int hi = lo; hi < n; ++hi) {
                std::vector<int> v(n);
                for (int i = 0; i < n; ++i) v[i] = i < lo ? 0 : i <= hi ? 1 : 2;
                int key = 1;
                ASSERT_TRUE(ZPBinarySearch(&key, v.data(), n, sizeof(int), nullptr, nullptr, &index));
                ASSERT_EQ(index, uint32_t(lo)) << n << " " << lo << " " << hi;
            }
}

TEST(Sorted, InsertKeepsOrderAndGrows) {
    int* array = nullptr;
    uint32_t count = 0, capacity = 0;
    std::vector<int> ref;
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        int v = int(rng() % 100);
        bool found = false;
        uint32_t index = 0;
        uint32_t capBefore = capacity;
        ASSERT_TRUE(ZPSortedInsert(&v, (void**)&array, &count, sizeof(int), CmpInt, nullptr, &capacity, 4, &index,
                                   &found));
        bool had = std::find(ref.begin(), ref.end(), v) != ref.end();
        EXPECT_EQ(found, had);
        if (!had) ref.insert(std::lower_bound(ref.begin(), ref.end(), v), v);
        if (capBefore == count - (had ? 0 : 1) && !had) EXPECT_EQ(capacity, capBefore + 4);
        EXPECT_EQ(array[index], v);
    }
    EXPECT_EQ(std::vector<int>(array, array + count), ref);
    uint32_t c2 = count;
    EXPECT_FALSE(ZPArrayInsertSlot((void**)&array, count + 1, &c2, sizeof(int), &capacity, 4));
    ZPFree(array);
}

TEST(Sorted, NumericHelpers) {
    EXPECT_EQ(ZPClampToInt(uint64_t(1) << 31), 2147483647);
    EXPECT_EQ(ZPClampToInt(5), 5);
    EXPECT_EQ(ZPClampToUInt32(uint64_t(1) << 32), 0xFFFFFFFFu);
    EXPECT_EQ(ZPSwap32(0x11223344u), 0x44332211u);
    char buf[10];
    EXPECT_EQ(ZPPtrDiff(buf, buf + 7), -7);
    EXPECT_EQ(ZPPtrDiffU(buf + 7, buf), 7u);
}

namespace {
struct SortCtx {
    int calls = 0;
    void* expected = nullptr;
    bool contextOk = true;
};
int CmpCounted(const void* a, const void* b, void* c) {
    auto* ctx = (SortCtx*)c;
    ctx->calls++;
    if (ctx != ctx->expected) ctx->contextOk = false;
    int x = *(const int*)a, y = *(const int*)b;
    return x < y ? -1 : x > y;
}
}  // namespace

TEST(Sort, QuickSortCtxSortsEveryShape) {
    std::mt19937 rng(11);
    for (int n : {0, 1, 2, 3, 8, 9, 10, 17, 100, 1000, 20000}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<int> v(n);
            for (int i = 0; i < n; ++i)
                v[i] = shape == 0 ? int(rng()) : shape == 1 ? i : shape == 2 ? n - i : shape == 3 ? 7 : int(rng() % 5);
            std::vector<int> ref = v;
            std::sort(ref.begin(), ref.end());
            SortCtx ctx;
            ctx.expected = &ctx;
            QuickSortCtx(v.data(), v.size(), sizeof(int), CmpCounted, &ctx);
            ASSERT_EQ(v, ref) << n << " shape " << shape;
            EXPECT_TRUE(ctx.contextOk);
        }
    }
}

TEST(Sort, EqualElementsTakeOnePass) {
    std::vector<int> v(1000, 4);
    SortCtx ctx;
    ctx.expected = &ctx;
    QuickSortCtx(v.data(), v.size(), sizeof(int), CmpCounted, &ctx);
    // One partition pass over the whole range: each element is compared about twice.
    EXPECT_LE(ctx.calls, 2100);
}

TEST(Sort, FewDistinctKeysStayNLogN) {
    // A large folder sorted on a flag or a small enum column: a partition that sends every copy of
    // the pivot to one side costs about n * n / (2 * keys) comparisons here (tens of millions).
    const int n = 30000;
    const double log2n = std::log2(double(n));
    for (int keys : {1, 2, 4, 16}) {
        std::mt19937 rng{unsigned(keys)};
        std::vector<int> v(n);
        for (int& x : v) x = int(rng() % unsigned(keys));
        std::vector<int> ref = v;
        std::sort(ref.begin(), ref.end());
        SortCtx ctx;
        ctx.expected = &ctx;
        QuickSortCtx(v.data(), v.size(), sizeof(int), CmpCounted, &ctx);
        ASSERT_EQ(v, ref) << keys << " keys";
        EXPECT_LT(ctx.calls, 3 * n * log2n) << keys << " keys";
    }
}

namespace {
// McIlroy's adversary: the comparison decides the values of the elements only as the sort looks at
// them ("gas" until frozen), always so as to make the sort's current pivot a bad one. Whatever input
// it builds is a real, consistent input; a plain quicksort with any fixed pivot rule goes quadratic.
struct Adversary {
    std::vector<int> value;
    int gas = 0, solid = 0, candidate = 0;
    long long calls = 0;
};
int CmpAdversary(const void* a, const void* b, void* c) {
    auto* adv = (Adversary*)c;
    adv->calls++;
    int x = *(const int*)a, y = *(const int*)b;
    if (adv->value[x] == adv->gas && adv->value[y] == adv->gas) adv->value[x == adv->candidate ? x : y] = adv->solid++;
    if (adv->value[x] == adv->gas)
        adv->candidate = x;
    else if (adv->value[y] == adv->gas)
        adv->candidate = y;
    return adv->value[x] < adv->value[y] ? -1 : adv->value[x] > adv->value[y];
}
}  // namespace

TEST(Sort, AdversarialInputStaysNLogN) {
    for (int n : {1000, 10000}) {
        Adversary adv;
        adv.gas = n;
        adv.value.assign(n, adv.gas);
        std::vector<int> ids(n);
        for (int i = 0; i < n; ++i) ids[i] = i;
        QuickSortCtx(ids.data(), ids.size(), sizeof(int), CmpAdversary, &adv);
        // The result is sorted by the values the adversary settled on.
        for (int i = 1; i < n; ++i) ASSERT_LE(adv.value[ids[i - 1]], adv.value[ids[i]]) << i;
        EXPECT_LT(adv.calls, 6.0 * n * std::log2(double(n))) << n;
    }
}

TEST(Sort, WideElements) {
    struct Rec {
        char name[24];
        int key;
    };
    std::vector<Rec> v(50);
    for (int i = 0; i < 50; ++i) {
        v[i].key = (i * 37) % 50;
        snprintf(v[i].name, sizeof v[i].name, "r%d", v[i].key);
    }
    QuickSortCtx(
        v.data(), v.size(), sizeof(Rec),
        [](const void* a, const void* b, void*) { return ((const Rec*)a)->key - ((const Rec*)b)->key; }, nullptr);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(v[i].key, i);
        EXPECT_EQ(std::string(v[i].name), "r" + std::to_string(i));
    }
}
