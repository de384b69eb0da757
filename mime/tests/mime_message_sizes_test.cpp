// The shared cache of encoded message sizes: keys that differ in any part find nothing of each
// other, a changed stamp misses, and the cache keeps at most its capacity, letting go of the entry
// used least recently. The cache of encoded texts does the same by the bytes it holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "mime/message_sizes.h"

namespace {

MessageSizeKey Key(uint32_t writer, const std::string& user, uint32_t item, uint32_t stamp, uint64_t stored = 1000) {
    MessageSizeKey k;
    k.writer = writer;
    k.user = user;
    k.messageHigh = 7;
    k.messageLow = 9000 + item;
    k.itemID = item;
    k.stamp = stamp;
    k.storedSize = stored;
    return k;
}

constexpr uint32_t kPop = 0x504F5033, kImap = 0x494D4150;

TEST(MessageSizeCache, EveryPartOfTheKeyCounts) {
    CMessageSizeCache cache(100);
    MessageSizeKey base = Key(kPop, "demo", 302, 0x12345678);
    cache.Put(base, 4321);
    uint64_t octets = 0;
    ASSERT_TRUE(cache.Find(base, &octets));
    EXPECT_EQ(octets, 4321u);
    struct {
        const char* what;
        MessageSizeKey key;
    } misses[] = {
        {"other writer", Key(kImap, "demo", 302, 0x12345678)},
        {"other user", Key(kPop, "alice", 302, 0x12345678)},
        {"user that only adds to the name", Key(kPop, "demo|302", 302, 0x12345678)},
        {"other item", Key(kPop, "demo", 303, 0x12345678)},
        {"changed stamp", Key(kPop, "demo", 302, 0x12345679)},
        {"changed stored size", Key(kPop, "demo", 302, 0x12345678, 1001)},
    };
    for (auto& m : misses) {
        uint64_t got = 77;
        EXPECT_FALSE(cache.Find(m.key, &got)) << m.what;
        EXPECT_EQ(got, 77u) << m.what;
    }
    MessageSizeKey high = base;
    high.messageHigh = 8;
    EXPECT_FALSE(cache.Find(high, nullptr));
    // A new size for the same key replaces the old one.
    cache.Put(base, 5000);
    ASSERT_TRUE(cache.Find(base, &octets));
    EXPECT_EQ(octets, 5000u);
    EXPECT_EQ(cache.Count(), 1u);
    cache.Forget(base);
    EXPECT_FALSE(cache.Find(base, &octets));
    EXPECT_EQ(cache.Count(), 0u);
}

TEST(MessageSizeCache, BoundedAndTheLeastRecentlyUsedGoesFirst) {
    CMessageSizeCache cache(3);
    for (uint32_t i = 1; i <= 3; i++) cache.Put(Key(kPop, "demo", i, 1), 100 + i);
    // Item 1 is used, so item 2 is now the one used least recently.
    ASSERT_TRUE(cache.Find(Key(kPop, "demo", 1, 1), nullptr));
    cache.Put(Key(kPop, "demo", 4, 1), 104);
    EXPECT_EQ(cache.Count(), 3u);
    struct {
        uint32_t item;
        bool kept;
    } cases[] = {{1, true}, {2, false}, {3, true}, {4, true}};
    for (auto& c : cases) {
        uint64_t octets = 0;
        EXPECT_EQ(cache.Find(Key(kPop, "demo", c.item, 1), &octets), c.kept) << c.item;
        if (c.kept) {
            EXPECT_EQ(octets, 100 + c.item) << c.item;
        }
    }
    for (uint32_t i = 10; i < 1000; i++) cache.Put(Key(kImap, "bob", i, i), i);
    EXPECT_EQ(cache.Count(), 3u);
    EXPECT_TRUE(cache.Find(Key(kImap, "bob", 999, 999), nullptr));
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0u);
}

TEST(MessageSizeCache, KeyOfAListingRowTakesItsIdsStampAndSize) {
    MLItem row;
    row.size = 2048;
    row.typeBlock[2] = 0x01;
    row.typeBlock[3] = 0x02;
    row.typeBlock[4] = 0x03;
    row.typeBlock[5] = 0x04;
    MessageSizeKey k = MessageSizeKey::Of(kImap, "carol", &row);
    EXPECT_EQ(k.writer, kImap);
    EXPECT_EQ(k.user, "carol");
    EXPECT_EQ(k.stamp, 0x01020304u);
    EXPECT_EQ(k.storedSize, 2048u);
    EXPECT_EQ(k.itemID, MLItem::GetItemID(&row));
    EXPECT_EQ(k.messageLow, MLItem::GetMessageID(&row));
    // Only the date bytes change: another key.
    row.typeBlock[5] = 0x05;
    EXPECT_NE(MessageSizeKey::Of(kImap, "carol", &row).Text(), k.Text());
    EXPECT_EQ(MessageSizeKey::Of(kImap, "carol", &row).Text().substr(0, 8), "494d4150");
}

}  // namespace

namespace {

CMessageTextCache::Text TextOf(size_t n, char c) { return std::make_shared<const std::string>(n, c); }

TEST(MessageTextCache, AChangedMessageFindsNoOldText) {
    CMessageTextCache cache(1 << 20, 1 << 16);
    MessageSizeKey base = Key(kPop, "demo", 302, 0x12345678);
    cache.Put(base, std::make_shared<const std::string>("Subject: one\r\n\r\nbody\r\n"));
    CMessageTextCache::Text got = cache.Find(base);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "Subject: one\r\n\r\nbody\r\n");
    // Any other key (another writer, user, item, a new stamp or stored size) finds nothing.
    for (const MessageSizeKey& other :
         {Key(kImap, "demo", 302, 0x12345678), Key(kPop, "alice", 302, 0x12345678), Key(kPop, "demo", 303, 0x12345678),
          Key(kPop, "demo", 302, 0x12345679), Key(kPop, "demo", 302, 0x12345678, 999)})
        EXPECT_FALSE(cache.Find(other)) << other.Text();
    // A new text for the same key replaces the old one; a holder of the old one keeps it intact.
    cache.Put(base, std::make_shared<const std::string>("Subject: two\r\n\r\nbody\r\n"));
    EXPECT_EQ(*cache.Find(base), "Subject: two\r\n\r\nbody\r\n");
    EXPECT_EQ(*got, "Subject: one\r\n\r\nbody\r\n");
    EXPECT_EQ(cache.Count(), 1u);
    EXPECT_EQ(cache.Bytes(), got->size() + CMessageTextCache::kEntryOverhead);
    cache.Forget(base);
    EXPECT_FALSE(cache.Find(base));
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(MessageTextCache, BoundedByBytesAndTheLeastRecentlyUsedGoesFirst) {
    constexpr size_t kText = 1000, kCost = kText + CMessageTextCache::kEntryOverhead;
    CMessageTextCache cache(3 * kCost, 2000);
    for (uint32_t i = 1; i <= 3; i++) cache.Put(Key(kPop, "demo", i, 1), TextOf(kText, char('a' + i)));
    EXPECT_EQ(cache.Count(), 3u);
    EXPECT_EQ(cache.Bytes(), 3 * kCost);
    ASSERT_TRUE(cache.Find(Key(kPop, "demo", 1, 1)));
    cache.Put(Key(kPop, "demo", 4, 1), TextOf(kText, 'e'));
    struct {
        uint32_t item;
        bool kept;
    } cases[] = {{1, true}, {2, false}, {3, true}, {4, true}};
    for (auto& c : cases) {
        CMessageTextCache::Text t = cache.Find(Key(kPop, "demo", c.item, 1));
        EXPECT_EQ(bool(t), c.kept) << c.item;
        if (t) {
            EXPECT_EQ(*t, std::string(kText, char('a' + c.item))) << c.item;
        }
    }
    // A text of twice the size makes room for itself by letting go of as many as it needs.
    cache.Put(Key(kPop, "demo", 5, 1), TextOf(2 * kText, 'f'));
    EXPECT_LE(cache.Bytes(), cache.Capacity());
    EXPECT_TRUE(cache.Find(Key(kPop, "demo", 5, 1)));
    // Texts of every size, many more than fit: the bound holds after each.
    for (uint32_t i = 10; i < 400; i++) {
        cache.Put(Key(kImap, "bob", i, i), TextOf(size_t(i * 37 % 1900) + 1, 'x'));
        ASSERT_LE(cache.Bytes(), cache.Capacity()) << i;
    }
    EXPECT_TRUE(cache.Find(Key(kImap, "bob", 399, 399)));
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(MessageTextCache, ATextLongerThanTheLargestEntryIsNotKept) {
    CMessageTextCache cache(1 << 20, 4096);
    MessageSizeKey k = Key(kPop, "gina", 713, 5);
    cache.Put(k, TextOf(4096, 'a'));
    ASSERT_TRUE(cache.Find(k));
    // The message grew past the largest entry under the same key: the shorter old text goes too.
    cache.Put(k, TextOf(4097, 'b'));
    EXPECT_FALSE(cache.Find(k));
    EXPECT_EQ(cache.Bytes(), 0u);
    cache.Put(k, nullptr);
    EXPECT_EQ(cache.Count(), 0u);
    // Nor does a text that alone would exceed the whole bound.
    CMessageTextCache tiny(100, 4096);
    tiny.Put(k, TextOf(50, 'c'));
    EXPECT_FALSE(tiny.Find(k));
    EXPECT_EQ(tiny.Bytes(), 0u);
}

}  // namespace

namespace {

// The note a reader keeps with a message: its octets come back only under the check it was
// written with, from the bare or the counted text the core server may list; any other note, a
// malformed one included, is no size.
TEST(MessageOctetsNote, ReadBackOnlyUnderItsOwnCheck) {
    const MessageSizeKey key = Key(kPop, "demo", 302, 0x12345678);
    const uint32_t check = MessageOctetsCheck(key, 0xABCD);
    // Every part of the key and the settings move the check.
    MessageSizeKey other = key;
    other.stamp++;
    EXPECT_NE(MessageOctetsCheck(other, 0xABCD), check);
    other = key;
    other.storedSize++;
    EXPECT_NE(MessageOctetsCheck(other, 0xABCD), check);
    other = key;
    other.itemID++;
    EXPECT_NE(MessageOctetsCheck(other, 0xABCD), check);
    EXPECT_NE(MessageOctetsCheck(Key(kImap, "demo", 302, 0x12345678), 0xABCD), check);
    EXPECT_NE(MessageOctetsCheck(key, 0xABCE), check);
    // One note serves every reader of a shared mailbox: the reader is no part of the check.
    EXPECT_EQ(MessageOctetsCheck(Key(kPop, "alice", 302, 0x12345678), 0xABCD), check);

    char hex[9];
    snprintf(hex, sizeof hex, "%08x", check);
    const std::string good = MessageOctetsNote(4327538, check);
    EXPECT_EQ(good, "4327538 " + std::string(hex));
    struct Case {
        const char* what;
        std::string stored;  // the field's bytes as the row holds them
        bool counted;        // stored with a count byte before the text
        bool found;
        uint64_t octets;
    } cases[] = {
        {"bare text", good, false, true, 4327538},
        {"counted text", good, true, true, 4327538},
        {"zero octets", MessageOctetsNote(0, check), false, true, 0},
        {"the largest octets", MessageOctetsNote(18446744073709551615ull, check), false, true, 18446744073709551615ull},
        {"another check", MessageOctetsNote(4327538, check ^ 1), false, false, 0},
        {"no check", "4327538", false, false, 0},
        {"no octets", " " + std::string(hex), false, false, 0},
        {"a sign", "-5 " + std::string(hex), false, false, 0},
        {"a short check", "5 " + std::string(hex).substr(1), false, false, 0},
        {"upper-case check", "5 " + std::string(hex) + "X", false, false, 0},
        {"past 64 bits", "18446744073709551616 " + std::string(hex), false, false, 0},
        {"empty", "", false, false, 0},
    };
    for (const Case& c : cases) {
        MLItem row;
        std::string bytes = c.counted ? std::string(1, char(c.stored.size())) + c.stored : c.stored;
        if (!bytes.empty()) ASSERT_NE(MLItem::SetFieldData(&row, kMessageOctetsNoteField, 0, bytes.data(), bytes.size()), 0) << c.what;
        uint64_t octets = 77;
        EXPECT_EQ(ReadMessageOctetsNote(&row, check, &octets), c.found) << c.what;
        EXPECT_EQ(octets, c.found ? c.octets : 77u) << c.what;
    }
    EXPECT_FALSE(ReadMessageOctetsNote(nullptr, check, nullptr));
}

}  // namespace
