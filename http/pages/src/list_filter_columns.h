// The columns a list filter tests: which kind of value a condition on a column gets, and the
// value an item has in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct MLItem;

namespace listfilter {

enum class ValueKind { kNumber, kHexNumber, kDate, kText, kLocation, kThreadID, kMessageID, kUndecided };

// Field ids of 1000 and more name stored fields whose kind the container's schema tells, except
// those the filters know themselves (and 1002 and 1005 in a calendar).
bool NeedsSchema(int32_t fieldID, bool calendar);
// The kind of value a condition on the column gets; kUndecided: decided when an item is tested
// (a value beginning with a quote, or an empty one, is text).
ValueKind ColumnValueKind(int32_t fieldID, bool calendar, int16_t schemaKind);

// A number as the filters read numbers: an optional '-', then digits in base 10, in base 8 after a
// leading '0', or in base 16 when asked (no "0x" prefix); reading stops at the first character that
// is not a digit of the base (a value past 64 bits is the largest). *whole (when given): there were
// digits and they ran to the end of the text.
int64_t ReadNumber(const std::string& text, bool hex, bool* whole = nullptr);

// An item's value in a column.
struct ItemValue {
    enum Kind { kAbsent, kNumber, kText } kind = kAbsent;
    int64_t number = 0;
    std::string_view text;  // at most 255 bytes: in the item, or in own for a text made of it
    std::string own;
};
// The value of a column the filters know (ids below 32, 8044, 8045, 8063 and the like) or of a
// stored field: numbers as numbers, texts as texts. wantNumber and wantText say how a stored
// field is read when the condition has decided (neither: by the field's own kind).
void ColumnValue(const MLItem* item, int32_t fieldID, bool wantNumber, bool wantText, ItemValue* out);
// The column a title condition tests: the subject (8) or the name (7) as the item's flags choose,
// the other one when that is empty.
int32_t TitleColumn(const MLItem* item);

}  // namespace listfilter
