// Mail-rule form subforms and the dependencies between the fields of a rule form.
#include "data/rule_forms.h"

#include <initializer_list>

#include "data/calendar_recur.h"

namespace {

bool In(int32_t k, std::initializer_list<int32_t> set) {
    for (int32_t v : set)
        if (v == k) return true;
    return false;
}

bool Between(int32_t k, int32_t lo, int32_t hi) { return k >= lo && k <= hi; }

void Refresh(const RuleFormAccess& f, int32_t field, int32_t row) {
    if (f.notify) f.notify(field, row, f.context, nullptr);
}

void RefreshAll(const RuleFormAccess& f, std::initializer_list<int32_t> fields, int32_t row) {
    for (int32_t field : fields) Refresh(f, field, row);
}

// The field's text (row only for the fields that have rows), appended with ";" between parts.
void Append(const RuleFormAccess& f, std::string* out, int32_t field, int32_t row = 0) {
    std::string text;
    if (f.notify) f.notify(field, row, f.context, &text);
    if (!out->empty()) out->push_back(';');
    out->append(text);
}

bool IsCalendarSubtypeValue(int32_t v) { return v >= 0 && v <= 255 && IsCalendarSubtype(uint8_t(v)); }

// The comparison pair 101-102, 103-104 or 105-106 a comparison lies in (0 none).
int32_t ComparisonPair(int32_t k) { return Between(k, 101, 106) ? (k - 101) / 2 + 1 : 0; }

}  // namespace

int32_t RuleConditionSubform(int32_t type, int32_t k) {
    switch (type) {
    case 0: case 33: case 34: return 500;
    case 1: case 2: case 3: case 4: case 5: return In(k, {21, 22}) ? 502 : 501;
    case 6: case 7: case 8: case 9: case 10: case 11: case 38:
        if (In(k, {21, 22})) return 505;
        if (In(k, {41, 42, 131, 132})) return 504;
        if (In(k, {101, 102}) || Between(k, 105, 108)) return 506;
        if (In(k, {109, 110})) return 507;
        return 503;
    case 12: return k > 106 ? 509 : 508;
    case 13: case 14: case 15: case 16: case 17: return In(k, {13, 14}) ? 511 : 510;
    case 18: return 512;
    case 19: case 20: return 513;
    case 21: case 37: return In(k, {11, 12}) ? 514 : 515;
    case 22: return In(k, {11, 12}) ? 518 : In(k, {21, 22}) ? 517 : 516;
    case 23: return In(k, {11, 12}) ? 520 : In(k, {31, 32}) ? 521 : 519;
    case 24: return In(k, {11, 12}) ? 539 : In(k, {31, 32}) ? 522 : 523;
    case 25: return 524;
    case 26: return 525;
    case 27: return 526;
    case 28: return 527;
    case 29: return 528;
    case 30: return 537;
    case 31: return In(k, {41, 42}) ? 530 : 529;
    case 32:
        if (In(k, {1, 2, 11, 12})) return 533;
        if (In(k, {3, 4, 13, 14})) return 534;
        if (In(k, {5, 6, 41, 42, 51, 52, 61, 62})) return 535;
        if (In(k, {15, 16})) return 536;
        if (In(k, {21, 22})) return 532;
        return 531;
    case 35: return 538;
    case 36: return 540;
    default: return 0;
    }
}

int32_t RuleActionSubform(int32_t type) {
    switch (type) {
    case 0: return 550;
    case 1: case 2: case 32: case 33: case 49: return 551;
    case 4: return 552;
    case 6: case 7: case 8: case 34: case 35: case 36: case 37: case 38: case 39: case 40: case 41: return 553;
    case 9: return 554;
    case 3: case 5: case 21: case 29: case 44: return 555;
    case 10: return 556;
    case 11: case 12: case 13: case 14: case 54: return 557;
    case 15: return 558;
    case 16: return 559;
    case 17: case 18: return 560;
    case 19: return 561;
    case 20: return 562;
    case 22: case 55: return 563;
    case 23: return 564;
    case 24: return 565;
    case 25: return 571;
    case 26: return 572;
    case 27: case 52: return 573;
    case 28: case 30: case 31: return 567;
    case 42: return 566;
    case 43: case 48: return 568;
    case 45: return 569;
    case 46: return 577;
    case 47: return 570;
    case 50: return 574;
    case 51: return 575;
    case 53: return 576;
    default: return 0;
    }
}

bool IsRuleValueType(int32_t type) { return Between(type, 6, 11) || type == 38; }

int32_t GetRuleFormValue(const RuleFormAccess& f, int32_t field, int32_t row) {
    if (!f.getValue) return 0;
    int32_t v = f.getValue(field, row, nullptr, f.context);
    return v == kRuleNoValue ? 0 : v;
}

void RuleConditionChanged(const RuleFormAccess& f, int32_t type, int32_t k, int32_t oldK, int32_t row) {
    int32_t s = RuleConditionSubform(type, k);
    if (oldK == -1 || RuleConditionSubform(type, oldK) != s) {
        if (In(s, {506, 509, 521, 522, 531, 538})) return;
        if (In(s, {503, 504, 513, 516, 519, 523, 526, 530, 535})) Refresh(f, 13822, row);
        else if (s == 524) RefreshAll(f, {13821, 13822}, row);
        else if (Between(s, 501, 540)) Refresh(f, 13821, row);
        return;
    }
    if (s == 508) {
        int32_t pair = ComparisonPair(k);
        if (pair && pair != ComparisonPair(oldK)) Refresh(f, 13821, row);
    }
}

void RuleConditionTypeChanged(const RuleFormAccess& f, int32_t type, int32_t k, int32_t oldType, int32_t row) {
    if (oldType != -1 && RuleConditionSubform(oldType, k) == RuleConditionSubform(type, k)) return;
    RuleConditionChanged(f, type, k, -1, row);
    switch (type) {
    case 24: Refresh(f, 13812, row); break;
    case 31: Refresh(f, 13813, row); break;
    case 32: RefreshAll(f, {13811, 13816, 13813}, row); break;
    case 35: RefreshAll(f, {13821, 13826}, row); break;
    default: {
        bool now = IsRuleValueType(type), before = oldType != -1 && IsRuleValueType(oldType);
        if (now != before) {
            int32_t v = GetRuleFormValue(f, 6002, row) + (before ? 1 : -1);
            if (f.getValue) f.getValue(6002, row, &v, f.context);
        }
        break;
    }
    }
    Refresh(f, 13806, row);
}

void RuleActionTypeChanged(const RuleFormAccess& f, int32_t type, int32_t oldType, int32_t row) {
    int32_t s = RuleActionSubform(type);
    if (oldType != -1 && RuleActionSubform(oldType) == s) return;
    if (!Between(s, 551, 577) || s == 555) return;
    if (In(s, {552, 556, 569, 572, 573})) RefreshAll(f, {13831, 13832, 13837}, row);
    else if (s == 577) RefreshAll(f, {13832, 13837}, row);
    else if (In(s, {558, 559})) RefreshAll(f, {13835, 13831}, row);
    else if (s == 563) RefreshAll(f, {13835, 13831, 13836, 13832}, row);
    else if (In(s, {564, 565})) RefreshAll(f, {13835, 13831, 13836, 13841}, row);
    else if (s == 568) RefreshAll(f, {13835, 13831, 13832}, row);
    else if (s == 554) RefreshAll(f, {13831, 13832}, row);
    else if (In(s, {551, 553, 566})) Refresh(f, 13832, row);
    else if (In(s, {574, 575})) RefreshAll(f, {13831, 13836, 13841, 13833, 13838, 13835, 13840}, row);
    else Refresh(f, 13831, row);
}

std::string RuleConditionText(const RuleFormAccess& f, int32_t row) {
    std::string out;
    Append(f, &out, 13810, row);
    Append(f, &out, 3001);
    return out;
}

std::string RuleValueText(const RuleFormAccess& f, int32_t type, int32_t row) {
    std::string out;
    Append(f, &out, 13806, row);
    if (IsRuleValueType(type)) {
        int32_t unit = GetRuleFormValue(f, 6000, row);
        Append(f, &out, unit != 0 && unit != 24 ? 3003 : 3002);
        if (GetRuleFormValue(f, 6003, row) != 0) Append(f, &out, 3004);
    }
    return out;
}

namespace {
// 3010 for a calendar unit of a calendar container, 3009 for other calendar units, else 3008.
int32_t CalendarUnitText(const RuleFormAccess& f, int32_t row) {
    if (GetRuleFormValue(f, 6000, row) == 1)
        return IsCalendarSubtypeValue(GetRuleFormValue(f, 6001, row)) ? 3010 : 3009;
    return 3008;
}
}  // namespace

std::string RuleComparisonText(const RuleFormAccess& f, int32_t type, int32_t k, int32_t field, int32_t row) {
    std::string out;
    Append(f, &out, field, row);
    int32_t s = RuleConditionSubform(type, k);
    if (field == 13821 && s == 507) Append(f, &out, CalendarUnitText(f, row));
    if (field == 13821 && s == 508) {
        int32_t pair = ComparisonPair(k);
        if (pair) Append(f, &out, 3004 + pair);
    }
    return out;
}

bool RuleConditionValueShown(const RuleFormAccess& f, int32_t field, int32_t row) {
    if (field == 13810) return true;
    return RuleConditionSubform(GetRuleFormValue(f, 13810, row), GetRuleFormValue(f, 13806, row)) != 500;
}

std::string RuleTitleText(const RuleFormAccess& f, int32_t row) {
    std::string out;
    int32_t base = 3100 + 10 * GetRuleFormValue(f, 13801, row);
    int32_t unit = GetRuleFormValue(f, 6000, row);
    bool plain = unit == 0 || unit == 24;
    bool calendar = IsCalendarSubtypeValue(GetRuleFormValue(f, 6001, row));
    bool flag = GetRuleFormValue(f, 6003, row) != 0;
    Append(f, &out, 13830, row);
    Append(f, &out, base + 1);
    if (GetRuleFormValue(f, 6002, row) != 0) {
        Append(f, &out, base + 2);
        Append(f, &out, plain ? base + 3 : calendar ? base + 5 : base + 4);
        if (flag) Append(f, &out, base + 6);
    }
    Append(f, &out, plain ? base + 7 : calendar ? base + 9 : base + 8);
    if (flag) Append(f, &out, base + 10);
    return out;
}

std::string RuleActionText(const RuleFormAccess& f, int32_t type, int32_t field, int32_t row) {
    std::string out;
    Append(f, &out, field, row);
    if (field != 13831) return out;
    int32_t s = RuleActionSubform(type);
    if (In(s, {552, 556, 569})) Append(f, &out, 13);
    else if (s == 560 && type == 17) Append(f, &out, 3005);
    else if (s == 560 && type == 18) Append(f, &out, 3006);
    else if (s == 567) {
        // The unit text is fetched and given back without being used.
        std::string unused;
        if (f.notify) f.notify(CalendarUnitText(f, row), 0, f.context, &unused);
    }
    return out;
}

bool RuleActionFieldShown(const RuleFormAccess& f, int32_t field, int32_t row) {
    if (field == 13830) return true;
    int32_t t = GetRuleFormValue(f, 13830, row);
    if (RuleActionSubform(t) == 550) return false;
    if ((t == 45 || t == 46) && GetRuleFormValue(f, 6003, row) == 0) return false;
    if (field == 13832 && In(t, {4, 10, 45}) && GetRuleFormValue(f, 13831, row) > 0) return false;
    if (field == 5110 && In(t, {46, 6})) return false;
    if (field == 5101 && t == 27) return false;
    if (field == 5100 && t == 52) return false;
    return true;
}
