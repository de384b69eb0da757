// Ranges of data streams read from the store: a stored stream and a generated pattern give the
// same bytes as the whole stream cut to the range, the range cut at the stream's end. A fork
// cursor reads a stream piece after piece in order.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "coresrv/core_store.h"
#include "zr_temp_dir.h"

namespace {

TEST(CoreDataSlice, RangesEqualTheWholeStreamCutToThem) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", "", &err)) << err;
    ASSERT_TRUE(s.Seed("object 9000 0 FILE Small\n"
                       "data 9000 12 pattern 5000\n"
                       "object 9001 0 FILE Large\n"
                       "data 9001 12 pattern 3000000\n",
                       &err))
        << err;
    struct Case {
        int64_t object;
        uint64_t from, to;
    } cases[] = {{9000, 0, 5000}, {9000, 100, 353}, {9000, 4990, 9000}, {9000, 6000, 7000},
                 {9001, 0, 1}, {9001, 2999000, UINT64_MAX}, {9001, 1048000, 1049600}, {9001, 3000000, 3000001}};
    for (const Case& c : cases) {
        std::optional<std::string> whole = s.Data(c.object, 12);
        ASSERT_TRUE(whole);
        uint64_t total = 0;
        std::optional<std::string> slice = s.DataSlice(c.object, 12, c.from, c.to, &total);
        ASSERT_TRUE(slice) << c.object << " " << c.from;
        EXPECT_EQ(total, whole->size());
        uint64_t to = std::min<uint64_t>(c.to, whole->size()), from = std::min<uint64_t>(c.from, to);
        EXPECT_EQ(*slice, whole->substr(from, to - from)) << c.object << " " << c.from;
    }
    EXPECT_FALSE(s.DataSlice(9000, 13, 0, 10, nullptr));
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = char(gen() & 0xFF);
    return out;
}

std::string Pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) out[i] = char(i % 251);
    return out;
}

// Reads the whole stream through the cursor in pieces of the given size.
std::string ReadInPieces(CoreStore::ForkCursor* c, uint64_t piece) {
    std::string out;
    for (uint64_t at = 0; at < c->Size(); at += piece) {
        std::optional<std::string> p = c->Read(at, at + piece);
        if (!p) return out + "<ended>";
        out += *p;
    }
    return out;
}

TEST(CoreForkCursor, PiecesInOrderGiveTheWholeStream) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", "", &err)) << err;
    ASSERT_TRUE(s.Seed("object 9000 0 FILE Stored\n"
                       "object 9001 0 FILE Generated\n"
                       "data 9001 12 pattern 3000000\n",
                       &err))
        << err;
    const std::string stored = RandomBytes(3000017, 46);
    ASSERT_TRUE(s.PutData(9000, 12, stored));
    struct Case {
        int64_t object;
        std::string want;
    } cases[] = {{9000, stored}, {9001, Pattern(3000000)}};
    for (const Case& c : cases) {
        for (uint64_t piece : {uint64_t(1) << 18, uint64_t(1000), uint64_t(1048577), uint64_t(5000000)}) {
            if (piece == 1000 && c.object == 9001) continue;  // the generated stream is slow byte-wise
            std::unique_ptr<CoreStore::ForkCursor> cursor = s.OpenFork(c.object, 12);
            ASSERT_TRUE(cursor) << c.object;
            EXPECT_EQ(cursor->Size(), c.want.size());
            std::string got = ReadInPieces(cursor.get(), piece);
            EXPECT_TRUE(got == c.want) << "object " << c.object << " piece " << piece << ": " << got.size()
                                       << " bytes, want " << c.want.size();
        }
    }
    // Reads cut at the end; a read past it is empty, not an error.
    std::unique_ptr<CoreStore::ForkCursor> cursor = s.OpenFork(9000, 12);
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->Read(stored.size() - 5, stored.size() + 100), stored.substr(stored.size() - 5));
    EXPECT_EQ(cursor->Read(stored.size(), stored.size() + 100), std::string());
    EXPECT_EQ(cursor->Read(10, 10), std::string());
    // Out of order reads are still right (a client may fetch a range again).
    EXPECT_EQ(cursor->Read(2000000, 2000010), stored.substr(2000000, 10));
    EXPECT_EQ(cursor->Read(7, 9), stored.substr(7, 2));
    EXPECT_FALSE(s.OpenFork(9000, 13)) << "no resource fork";
    EXPECT_FALSE(s.OpenFork(424242, 12)) << "no such object";
}

TEST(CoreForkCursor, ViewsThroughTheReusedBufferGiveTheSameBytes) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", "", &err)) << err;
    ASSERT_TRUE(s.Seed("object 9000 0 FILE Stored\nobject 9001 0 FILE Generated\ndata 9001 12 pattern 700000\n", &err))
        << err;
    const std::string stored = RandomBytes(1500007, 47);
    ASSERT_TRUE(s.PutData(9000, 12, stored));
    struct Case {
        int64_t object;
        std::string want;
    } cases[] = {{9000, stored}, {9001, Pattern(700000)}};
    // Large, small, larger and repeated reads: each view holds exactly its range, whatever the
    // buffer held before.
    const std::pair<uint64_t, uint64_t> reads[] = {{0, 600000}, {5, 17},        {100, 1200000}, {599990, 600010},
                                                   {0, 1},      {1499990, 1600000}, {7, 7},     {0, 600000}};
    for (const Case& c : cases) {
        std::unique_ptr<CoreStore::ForkCursor> cursor = s.OpenFork(c.object, 12);
        ASSERT_TRUE(cursor) << c.object;
        for (const auto& [from, to] : reads) {
            std::optional<std::string_view> v = cursor->ReadView(from, to);
            ASSERT_TRUE(v) << c.object << " " << from;
            uint64_t end = std::min<uint64_t>(to, c.want.size());
            uint64_t start = std::min<uint64_t>(from, end);
            EXPECT_TRUE(*v == std::string_view(c.want).substr(start, end - start))
                << "object " << c.object << " range " << from << "-" << to << ": " << v->size() << " bytes";
        }
    }
}

TEST(CoreForkCursor, AStreamRewrittenToAnotherSizeOrDeletedEndsTheRead) {
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(":memory:", "", &err)) << err;
    ASSERT_TRUE(s.Seed("object 9000 0 FILE A\nobject 9001 0 FILE B\nobject 9002 0 FILE C\n", &err)) << err;
    const std::string first = RandomBytes(600000, 1), second = RandomBytes(600000, 2);
    for (int64_t id : {9000, 9001, 9002}) ASSERT_TRUE(s.PutData(id, 12, first));

    std::unique_ptr<CoreStore::ForkCursor> shortened = s.OpenFork(9000, 12);
    ASSERT_TRUE(shortened && shortened->Read(0, 1000));
    ASSERT_TRUE(s.PutData(9000, 12, first.substr(0, 300000)));
    EXPECT_FALSE(shortened->Read(1000, 2000)) << "a shortened file ends what is going out";
    EXPECT_FALSE(shortened->Read(400000, 500000));

    std::unique_ptr<CoreStore::ForkCursor> deleted = s.OpenFork(9001, 12);
    ASSERT_TRUE(deleted && deleted->Read(0, 1000));
    ASSERT_TRUE(s.DeleteObject(9001));
    EXPECT_FALSE(deleted->Read(1000, 2000)) << "a deleted file ends what is going out";

    // Rewritten with the same size: the cursor reads the stored bytes as they are now, never
    // stale or missing ones.
    std::unique_ptr<CoreStore::ForkCursor> rewritten = s.OpenFork(9002, 12);
    ASSERT_TRUE(rewritten && rewritten->Read(0, 1000));
    ASSERT_TRUE(s.PutData(9002, 12, second));
    EXPECT_EQ(rewritten->Read(1000, 2000), second.substr(1000, 1000));
}

TEST(CoreForkCursor, WritesAreCommittedWhileACursorIsOpen) {
    // The open handle must not hold back other writes of the store: a second connection to the
    // file sees them while a fork is going out.
    zrtest::TempDir dir("coresrv-fork");
    ASSERT_FALSE(dir.path().empty());
    CoreStore s;
    std::string err;
    ASSERT_TRUE(s.Open(dir / "store.db", "", &err)) << err;
    ASSERT_TRUE(s.Seed("object 9000 0 FILE Going\nobject 9001 0 FILE Other\n", &err)) << err;
    const std::string big = RandomBytes(2000000, 3), other = RandomBytes(70000, 4);
    ASSERT_TRUE(s.PutData(9000, 12, big));
    std::unique_ptr<CoreStore::ForkCursor> cursor = s.OpenFork(9000, 12);
    ASSERT_TRUE(cursor);
    ASSERT_EQ(cursor->Read(0, 1 << 18), big.substr(0, 1 << 18));
    ASSERT_TRUE(s.PutData(9001, 12, other));
    std::optional<int64_t> made = s.CreateObject(0, 6, 0, "Made meanwhile", {});
    ASSERT_TRUE(made);
    {
        CoreStore reader;
        ASSERT_TRUE(reader.Open(dir / "store.db", "", &err)) << err;
        EXPECT_EQ(reader.Data(9001, 12), other);
        std::optional<CoreObject> o = reader.GetObject(*made);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->name, "Made meanwhile");
    }
    EXPECT_EQ(cursor->Read(1 << 18, big.size()), big.substr(1 << 18));
}

}  // namespace
