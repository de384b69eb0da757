// Ranges of data streams read from the store: a stored stream and a generated pattern give the
// same bytes as the whole stream cut to the range, the range cut at the stream's end.
#include <gtest/gtest.h>

#include <string>

#include "coresrv/core_store.h"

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

}  // namespace
