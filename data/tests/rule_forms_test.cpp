// Mail-rule subform maps and the field dependencies of the rule forms.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data/rule_forms.h"

namespace {

TEST(RuleFormsTest, ConditionSubformTable) {
    struct Case {
        int32_t type, k, want;
    } cases[] = {
        {0, 0, 500},    {33, 5, 500},   {34, 0, 500},   {1, 21, 502},   {5, 22, 502},   {3, 23, 501},
        {6, 21, 505},   {38, 22, 505},  {7, 41, 504},   {11, 132, 504}, {8, 101, 506},  {8, 105, 506},
        {8, 108, 506},  {8, 103, 503},  {6, 110, 507},  {6, 109, 507},  {6, 111, 503},  {12, 106, 508},
        {12, 107, 509}, {13, 13, 511},  {17, 14, 511},  {15, 12, 510},  {18, 0, 512},   {20, 0, 513},
        {21, 11, 514},  {37, 12, 514},  {37, 13, 515},  {22, 12, 518},  {22, 21, 517},  {22, 31, 516},
        {23, 11, 520},  {23, 32, 521},  {23, 21, 519},  {24, 12, 539},  {24, 31, 522},  {24, 21, 523},
        {25, 0, 524},   {26, 0, 525},   {27, 0, 526},   {28, 0, 527},   {29, 0, 528},   {30, 0, 537},
        {31, 42, 530},  {31, 43, 529},  {32, 2, 533},   {32, 13, 534},  {32, 62, 535},  {32, 16, 536},
        {32, 21, 532},  {32, 7, 531},   {35, 0, 538},   {36, 0, 540},   {39, 0, 0},     {-1, 0, 0},
        {300, 0, 0},
    };
    for (auto& c : cases) EXPECT_EQ(RuleConditionSubform(c.type, c.k), c.want) << c.type << "/" << c.k;
}

TEST(RuleFormsTest, ActionSubformTable) {
    std::map<int32_t, int32_t> want = {
        {0, 550},  {1, 551},  {2, 551},  {3, 555},  {4, 552},  {5, 555},  {6, 553},  {7, 553},  {8, 553},
        {9, 554},  {10, 556}, {11, 557}, {12, 557}, {13, 557}, {14, 557}, {15, 558}, {16, 559}, {17, 560},
        {18, 560}, {19, 561}, {20, 562}, {21, 555}, {22, 563}, {23, 564}, {24, 565}, {25, 571}, {26, 572},
        {27, 573}, {28, 567}, {29, 555}, {30, 567}, {31, 567}, {32, 551}, {33, 551}, {34, 553}, {35, 553},
        {36, 553}, {37, 553}, {38, 553}, {39, 553}, {40, 553}, {41, 553}, {42, 566}, {43, 568}, {44, 555},
        {45, 569}, {46, 577}, {47, 570}, {48, 568}, {49, 551}, {50, 574}, {51, 575}, {52, 573}, {53, 576},
        {54, 557}, {55, 563},
    };
    for (int32_t t = -2; t < 300; t++) {
        auto it = want.find(t);
        EXPECT_EQ(RuleActionSubform(t), it == want.end() ? 0 : it->second) << t;
    }
}

// A form that records refreshes and answers values and texts from maps.
struct FakeForm {
    std::vector<int32_t> refreshed;
    std::map<int32_t, int32_t> values;
    std::vector<int32_t> fetched;

    static void Notify(int32_t field, int32_t row, void* ctx, std::string* text) {
        auto* f = static_cast<FakeForm*>(ctx);
        if (text) {
            f->fetched.push_back(field);
            *text = "t" + std::to_string(field) + (row ? "r" + std::to_string(row) : "");
        } else {
            f->refreshed.push_back(field);
        }
    }
    static int32_t Get(int32_t field, int32_t, const int32_t* value, void* ctx) {
        auto* f = static_cast<FakeForm*>(ctx);
        if (value) {
            f->values[field] = *value;
            return *value;
        }
        auto it = f->values.find(field);
        return it == f->values.end() ? kRuleNoValue : it->second;
    }
    RuleFormAccess Access() {
        RuleFormAccess a;
        a.notify = Notify;
        a.getValue = Get;
        a.context = this;
        return a;
    }
};

TEST(RuleFormsTest, ConditionChangesRefreshTheirFields) {
    using V = std::vector<int32_t>;
    struct Case {
        int32_t type, k, oldK;
        V want;
    } cases[] = {
        {12, 102, 101, {}},          // 508, same pair
        {12, 103, 101, {13821}},     // 508, another pair
        {12, 101, 104, {13821}},
        {12, 100, 101, {}},          // outside every pair
        {6, 101, -1, {}},            // 506
        {6, 0, -1, {13822}},         // 503
        {25, 0, -1, {13821, 13822}}, // 524
        {18, 0, -1, {13821}},        // 512
        {0, 0, -1, {}},              // 500
        {39, 0, -1, {}},             // no subform
        {6, 0, 41, {13822}},         // 504 -> 503
        {6, 0, 1, {}},               // 503 -> 503
    };
    for (auto& c : cases) {
        FakeForm f;
        RuleConditionChanged(f.Access(), c.type, c.k, c.oldK, 3);
        EXPECT_EQ(f.refreshed, c.want) << c.type << " " << c.k << " " << c.oldK;
    }
}

TEST(RuleFormsTest, ConditionTypeChangesAdjustTheValueCount) {
    using V = std::vector<int32_t>;
    struct Case {
        int32_t type, oldType;
        int32_t count;  // value 6002 afterwards (starting at 5)
        V refreshed;
    } cases[] = {
        {6, 1, 4, {13822, 13806}},             // into a value type
        {1, 6, 6, {13821, 13806}},             // out of one
        {7, 6, 5, {}},                         // same subform: nothing
        {32, -1, 5, {13811, 13816, 13813, 13806}},   // 531 refreshes nothing itself
        {24, 1, 5, {13822, 13812, 13806}},     // subform 523
        {35, 1, 5, {13821, 13826, 13806}},     // 538 refreshes nothing itself, 35 its two
    };
    for (auto& c : cases) {
        FakeForm f;
        f.values[6002] = 5;
        RuleConditionTypeChanged(f.Access(), c.type, 0, c.oldType, 1);
        EXPECT_EQ(f.values[6002], c.count) << c.type << " from " << c.oldType;
        EXPECT_EQ(f.refreshed, c.refreshed) << c.type << " from " << c.oldType;
    }
}

TEST(RuleFormsTest, ActionTypeChangesRefreshTheirFields) {
    using V = std::vector<int32_t>;
    struct Case {
        int32_t type, oldType;
        V want;
    } cases[] = {
        {4, -1, {13831, 13832, 13837}}, {46, 0, {13832, 13837}}, {15, 0, {13835, 13831}},
        {22, 0, {13835, 13831, 13836, 13832}}, {23, 0, {13835, 13831, 13836, 13841}},
        {43, 0, {13835, 13831, 13832}}, {9, 0, {13831, 13832}}, {1, 0, {13832}},
        {50, 0, {13831, 13836, 13841, 13833, 13838, 13835, 13840}}, {19, 0, {13831}},
        {3, 0, {}}, {0, 1, {}}, {2, 1, {}}, {56, 1, {}},
    };
    for (auto& c : cases) {
        FakeForm f;
        RuleActionTypeChanged(f.Access(), c.type, c.oldType, 0);
        EXPECT_EQ(f.refreshed, c.want) << c.type;
    }
}

TEST(RuleFormsTest, SummaryTexts) {
    FakeForm f;
    EXPECT_EQ(RuleConditionText(f.Access(), 2), "t13810r2;t3001");
    f.values = {{6000, 24}, {6003, 1}};
    EXPECT_EQ(RuleValueText(f.Access(), 6, 2), "t13806r2;t3002;t3004");
    f.values = {{6000, 3}};
    EXPECT_EQ(RuleValueText(f.Access(), 6, 2), "t13806r2;t3003");
    EXPECT_EQ(RuleValueText(f.Access(), 1, 2), "t13806r2");
    f.values = {{6000, 1}, {6001, 28}};
    EXPECT_EQ(RuleComparisonText(f.Access(), 6, 110, 13821, 1), "t13821r1;t3010");
    f.values = {{6000, 1}, {6001, 4}};
    EXPECT_EQ(RuleComparisonText(f.Access(), 6, 110, 13821, 1), "t13821r1;t3009");
    EXPECT_EQ(RuleComparisonText(f.Access(), 12, 104, 13821, 1), "t13821r1;t3006");
    EXPECT_EQ(RuleComparisonText(f.Access(), 12, 100, 13821, 1), "t13821r1");
    f.values = {{13801, 2}, {6002, 1}, {6000, 5}, {6001, 21}, {6003, 1}};
    EXPECT_EQ(RuleTitleText(f.Access(), 4), "t13830r4;t3121;t3122;t3125;t3126;t3129;t3130");
    f.values = {{13801, 0}, {6000, 0}};
    EXPECT_EQ(RuleTitleText(f.Access(), 4), "t13830r4;t3101;t3107");
    EXPECT_EQ(RuleActionText(f.Access(), 4, 13831, 1), "t13831r1;t13");
    EXPECT_EQ(RuleActionText(f.Access(), 18, 13831, 1), "t13831r1;t3006");
    EXPECT_EQ(RuleActionText(f.Access(), 4, 13832, 1), "t13832r1");
    f.fetched.clear();
    f.values = {{6000, 1}};
    EXPECT_EQ(RuleActionText(f.Access(), 28, 13831, 1), "t13831r1");
    EXPECT_EQ(f.fetched, (std::vector<int32_t>{13831, 3009}));  // fetched, not appended
}

TEST(RuleFormsTest, ShownFields) {
    FakeForm f;
    f.values = {{13810, 0}, {13806, 0}};
    EXPECT_TRUE(RuleConditionValueShown(f.Access(), 13810, 0));
    EXPECT_FALSE(RuleConditionValueShown(f.Access(), 13821, 0));
    f.values = {{13810, 6}, {13806, 0}};
    EXPECT_TRUE(RuleConditionValueShown(f.Access(), 13821, 0));

    struct Case {
        std::map<int32_t, int32_t> values;
        int32_t field;
        bool want;
    } cases[] = {
        {{{13830, 0}}, 13830, true},        {{{13830, 0}}, 13831, false},
        {{{13830, 45}}, 13831, false},      {{{13830, 45}, {6003, 1}}, 13831, true},
        {{{13830, 4}, {13831, 2}}, 13832, false}, {{{13830, 4}, {13831, 0}}, 13832, true},
        {{{13830, 6}}, 5110, false},        {{{13830, 27}}, 5101, false},
        {{{13830, 52}}, 5100, false},       {{{13830, 52}}, 5101, true},
        {{}, 13831, false},  // no value reads as 0: subform 550
    };
    for (auto& c : cases) {
        f.values = c.values;
        EXPECT_EQ(RuleActionFieldShown(f.Access(), c.field, 0), c.want) << c.field;
    }
}

}  // namespace
