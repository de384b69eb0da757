// The header bag: order, names without regard to case, joined values and the shared empty pair.
#include <gtest/gtest.h>

#include <string>

#include "http/header_bag.h"

namespace {

// Accept-Language is set third yet read at index 0, while Accept and Host keep the order of their
// Set calls. Nth takes indexes below Count and answers null at index 3 of 3.
TEST(HTTPHeaderBag, AcceptLanguageGoesFirstOthersKeepTheirOrder) {
    CHTTPHeaderBag bag;
    ASSERT_NE(bag.Set("Accept", "text/html"), nullptr);
    ASSERT_NE(bag.Set("Host", "demo.example"), nullptr);
    ASSERT_NE(bag.Set("Accept-Language", "en"), nullptr);
    ASSERT_EQ(bag.Count(), 3u);
    EXPECT_STREQ(bag.Nth(0)->GetName(), "Accept-Language");
    EXPECT_STREQ(bag.Nth(1)->GetName(), "Accept");
    EXPECT_STREQ(bag.Nth(2)->GetName(), "Host");
    EXPECT_EQ(bag.Nth(3), nullptr);
}

TEST(HTTPHeaderBag, NamesCompareWithoutCaseAndOccurOnce) {
    CHTTPHeaderBag bag;
    bag.Set("Content-Type", "a");
    // A second Set under another spelling replaces the value in the existing pair, so the count
    // stays 1 and the name keeps its first spelling.
    bag.Set("content-type", "b");
    EXPECT_EQ(bag.Count(), 1u);
    EXPECT_STREQ(bag.GetValue("CONTENT-TYPE"), "b");
    EXPECT_STREQ(bag.Find("content-TYPE")->GetName(), "Content-Type");  // stored as first given
    // GetValue gives "" for a missing name and for a pair without a value alike; Find, which gives
    // null for a missing name, tells the two apart.
    EXPECT_STREQ(bag.GetValue("absent"), "");
    HTTPHeaderPair* p = bag.FindOrAdd("X-Empty");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(bag.GetValue("x-empty"), "");
}

TEST(HTTPHeaderBag, AppendJoinsWithCommaOnlyAfterAValue) {
    CHTTPHeaderBag bag;
    HTTPHeaderPair* p = bag.FindOrAdd("accept");
    ASSERT_TRUE(p->Append("text/html", true));
    EXPECT_STREQ(p->GetValue(), "text/html");  // no leading ", "
    ASSERT_TRUE(p->Append("image/png", true));
    EXPECT_STREQ(p->GetValue(), "text/html, image/png");
    // Empty and null text count as success but add nothing, not even the ", ", so optional parts
    // can be appended without a check first.
    ASSERT_TRUE(p->Append("", true));
    ASSERT_TRUE(p->Append(nullptr, true));
    EXPECT_STREQ(p->GetValue(), "text/html, image/png");
    ASSERT_TRUE(p->Append("X", false));
    EXPECT_STREQ(p->GetValue(), "text/html, image/pngX");
}

TEST(HTTPHeaderBag, RemoveClearAndTakeOver) {
    CHTTPHeaderBag bag;
    bag.Set("a", "1");
    bag.Set("b", "2");
    EXPECT_FALSE(bag.Remove("c"));
    EXPECT_EQ(bag.Count(), 2u);
    EXPECT_TRUE(bag.Remove("A"));
    EXPECT_EQ(bag.Count(), 1u);
    EXPECT_STREQ(bag.Nth(0)->GetName(), "b");

    CHTTPHeaderBag other;
    other.Set("x", "9");
    other.Set("y", "8");
    // TakeOver drops what the bag held and leaves the source empty: "b" is gone, and x and y
    // arrive in their order.
    bag.TakeOver(&other);
    EXPECT_EQ(other.Count(), 0u);
    ASSERT_EQ(bag.Count(), 2u);
    EXPECT_STREQ(bag.Nth(0)->GetName(), "x");
    EXPECT_STREQ(bag.Nth(1)->GetValue(), "8");
    EXPECT_EQ(bag.Find("b"), nullptr);
    bag.Clear();
    EXPECT_EQ(bag.Count(), 0u);
}

TEST(HTTPHeaderBag, TheSharedEmptyPairRefusesChanges) {
    CHTTPHeaderBag bag;
    HTTPHeaderPair* e = bag.GetOrEmpty("missing");
    // A miss hands out one shared pair and adds nothing to the bag, unlike FindOrAdd. Both
    // changing calls must refuse it, or text written after one miss would show up in later ones.
    ASSERT_EQ(e, CHTTPHeaderBag::EmptyPair());
    EXPECT_FALSE(e->SetValueIfNamed("x"));
    EXPECT_FALSE(e->Append("x", true));
    EXPECT_STREQ(e->GetValue(), "");
    EXPECT_STREQ(e->GetName(), "");
    EXPECT_EQ(bag.Count(), 0u);
    // A present pair is found, not the empty one.
    bag.Set("k", "v");
    EXPECT_STREQ(bag.GetOrEmpty("K")->GetValue(), "v");
    EXPECT_EQ(bag.SetPair(nullptr), nullptr);
    // A record with a null value is still stored, and its value reads back as "".
    HTTPHeaderPair record("m", nullptr);
    ASSERT_NE(bag.SetPair(&record), nullptr);
    EXPECT_STREQ(bag.GetValue("m"), "");
}

}  // namespace
