// Bounded pointer stacks: refused pushes counted and matched by empty pops, peeks, disposal.
#include <gtest/gtest.h>

#include "doc/ptrstack.h"

namespace {

struct Counted {
    explicit Counted(int v) : value(v) { ++alive; }
    ~Counted() { --alive; }
    int value;
    static int alive;
};
int Counted::alive = 0;

class PtrStackTest : public ::testing::Test {
protected:
    void SetUp() override { Counted::alive = 0; }
    void TearDown() override { EXPECT_EQ(0, Counted::alive); }
};

TEST_F(PtrStackTest, FullStackCountsRefusedPushes) {
    tPtrStack s;
    ASSERT_TRUE(s.Init(50, PtrStackDelete<Counted>));
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(s.Push(new Counted(i)));
    EXPECT_EQ(49, s.TopIndex());
    Counted* extra = new Counted(51);
    EXPECT_FALSE(s.Push(extra));
    delete extra;  // refused: still the caller's
    EXPECT_EQ(1, s.DroppedPushes());
    EXPECT_EQ(nullptr, s.Peek());
    EXPECT_EQ(nullptr, s.Pop());
    EXPECT_EQ(0, s.DroppedPushes());
    auto* top = static_cast<Counted*>(s.Peek());
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(50, top->value);
    EXPECT_EQ(49, s.TopIndex());  // peek leaves it
    auto* popped = static_cast<Counted*>(s.Pop());
    ASSERT_EQ(top, popped);
    delete popped;
    s.Dispose();
}

TEST_F(PtrStackTest, PopsPairWithPushesPastCapacity) {
    tPtrStack s;
    ASSERT_TRUE(s.Init(50, PtrStackDelete<Counted>));
    int refused = 0;
    for (int i = 1; i <= 52; ++i) {
        Counted* c = new Counted(i);
        if (!s.Push(c)) {
            delete c;
            ++refused;
        }
    }
    EXPECT_EQ(2, refused);
    EXPECT_EQ(nullptr, s.Pop());
    EXPECT_EQ(nullptr, s.Pop());
    for (int want = 50; want >= 1; --want) {
        auto* c = static_cast<Counted*>(s.Pop());
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(want, c->value);
        delete c;
    }
    EXPECT_EQ(nullptr, s.Pop());
    EXPECT_EQ(-1, s.TopIndex());
    EXPECT_EQ(0, s.DroppedPushes());
}

TEST_F(PtrStackTest, EmptyAndNullRecords) {
    tPtrStack s;
    ASSERT_TRUE(s.Init(3, PtrStackDelete<Counted>));
    EXPECT_EQ(nullptr, s.Pop());
    EXPECT_EQ(nullptr, s.Peek());
    EXPECT_EQ(0, s.DroppedPushes());
    EXPECT_EQ(-1, s.TopIndex());
    EXPECT_TRUE(s.Push(nullptr));
    EXPECT_EQ(0, s.TopIndex());
    EXPECT_EQ(nullptr, s.Pop());
    EXPECT_EQ(-1, s.TopIndex());
}

TEST_F(PtrStackTest, NoCapacityRefusesEveryPush) {
    for (int32_t cap : {0, -1, -100}) {
        tPtrStack s;
        s.Init(cap, PtrStackDelete<Counted>);
        Counted c(1);
        EXPECT_FALSE(s.Push(&c));
        EXPECT_FALSE(s.Push(&c));
        EXPECT_EQ(2, s.DroppedPushes());
        EXPECT_EQ(nullptr, s.Peek());
        EXPECT_EQ(nullptr, s.Pop());
        EXPECT_EQ(1, s.DroppedPushes());
        EXPECT_EQ(-1, s.TopIndex());
    }
}

TEST_F(PtrStackTest, DisposeFreesWhatIsHeld) {
    tPtrStack s;
    ASSERT_TRUE(s.Init(4, PtrStackDelete<Counted>));
    ASSERT_TRUE(s.Push(new Counted(1)));
    ASSERT_TRUE(s.Push(nullptr));
    ASSERT_TRUE(s.Push(new Counted(3)));
    ASSERT_TRUE(s.Push(new Counted(4)));
    Counted* refused = new Counted(5);
    EXPECT_FALSE(s.Push(refused));
    delete refused;
    EXPECT_EQ(3, Counted::alive);
    s.Dispose();
    EXPECT_EQ(0, Counted::alive);
    EXPECT_EQ(-1, s.TopIndex());
    EXPECT_EQ(0, s.DroppedPushes());
}

}  // namespace
