// Mail-rule forms: which subform a condition or action shows, which fields a change of type or
// comparison must refresh, and how the form's summary texts are composed.
#pragma once

#include <cstdint>
#include <string>

// Subform ids 500-540 for a condition type and comparison; 0 when there is none.
int32_t RuleConditionSubform(int32_t type, int32_t comparison);
// Subform ids 550-577 for an action type; 0 when there is none.
int32_t RuleActionSubform(int32_t type);

// Condition types 6-11 and 38 compare values.
bool IsRuleValueType(int32_t type);

// The form's field access. notify(field, row, context) asks the form to refresh a field; with
// text set (the text functions) it returns the field's text in *text instead. getValue reads a
// field when value is null (0x80000000: no value) and writes *value otherwise.
struct RuleFormAccess {
    void (*notify)(int32_t field, int32_t row, void* context, std::string* text) = nullptr;
    int32_t (*getValue)(int32_t field, int32_t row, const int32_t* value, void* context) = nullptr;
    void* context = nullptr;
};

constexpr int32_t kRuleNoValue = INT32_MIN;  // 0x80000000

int32_t GetRuleFormValue(const RuleFormAccess& form, int32_t field, int32_t row);
void RuleConditionChanged(const RuleFormAccess& form, int32_t type, int32_t comparison, int32_t oldComparison,
                          int32_t row);
void RuleConditionTypeChanged(const RuleFormAccess& form, int32_t type, int32_t comparison, int32_t oldType,
                              int32_t row);
void RuleActionTypeChanged(const RuleFormAccess& form, int32_t type, int32_t oldType, int32_t row);
std::string RuleConditionText(const RuleFormAccess& form, int32_t row);
std::string RuleValueText(const RuleFormAccess& form, int32_t type, int32_t row);
std::string RuleComparisonText(const RuleFormAccess& form, int32_t type, int32_t comparison, int32_t field,
                               int32_t row);
bool RuleConditionValueShown(const RuleFormAccess& form, int32_t field, int32_t row);
std::string RuleTitleText(const RuleFormAccess& form, int32_t row);
std::string RuleActionText(const RuleFormAccess& form, int32_t type, int32_t field, int32_t row);
bool RuleActionFieldShown(const RuleFormAccess& form, int32_t field, int32_t row);
