// The columns a list filter tests and an item's values in them.
#include "list_filter_columns.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/tags/object_paths.h"
#include "zp/zp_endian.h"
#include "data/object_types.h"

namespace listfilter {

namespace {

// Fields the filters read by their own rule, never by the schema.
bool OwnField(int32_t id) {
    // Each id listed here also has a case in KnownColumn and in ColumnValueKind; the three must
    // agree, since NeedsSchema relies on this list to skip the schema.
    switch (id) {
        case 8021: case 8022: case 8044: case 8045: case 8063: case 8082: case 8200: return true;
        default: return false;
    }
}

// A stored text field: a counted text (kinds 0 and 130, and 80 when it does not begin with a zero
// byte), a zero-ended one (kind 100 and 80 after its zero byte), at most 255 bytes, as a view into
// the item; false when absent.
bool FieldText(const MLItem* item, uint16_t id, std::string_view* out) {
    uint16_t kind = 0;
    uint32_t n = 0;
    const uint8_t* v = MLItem::FindField(item, id, &kind, &n);
    *out = {};
    if (!v) return false;
    const char* bytes = reinterpret_cast<const char*>(v);
    size_t length = 0;
    if (kind == 100) {
        // The scan is bounded by the field's size, so a text without its ending zero stops at the
        // field's end.
        length = strnlen(bytes, n);
    } else if (kind == 80 && n && v[0] == 0) {
        // The leading zero byte only marks this form; the text starts after it and has at most n -
        // 1 bytes.
        bytes++;
        length = strnlen(bytes, n - 1);
    } else if (n) {
        // The first byte is the count, cut to the bytes that follow it: a count of 200 in a field
        // of 11 bytes gives 10.
        length = std::min<size_t>(v[0], n - 1);
        bytes++;
    }
    *out = std::string_view(bytes, std::min<size_t>(length, 255));
    // A field that is there but empty also returns true, with an empty view.
    return true;
}

// The item's folder path: "/" before every non-empty element of field 8018 (of 1003 without
// one), then a final "/"; empty without elements; at most 255 characters.
std::string FolderPath(const MLItem* item) {
    const std::string names = ItemFolderPath(item);
    std::string path;
    path.reserve(names.size() + 1);
    // Runs of slashes shrink to one, so "/a//b" becomes "/a/b" here and "/a/b/" below.
    for (char c : names)
        if (c != '/' || path.empty() || path.back() != '/') path += c;
    if (path == "/") path.clear();
    if (!path.empty() && path.back() != '/') path += '/';
    // The cut comes last, so a path longer than 255 characters loses its end, the final slash
    // included.
    if (path.size() > 255) path.resize(255);
    return path;
}

// Field 1001 plus field 1002, both taken as unsigned. The sum is made in 64 bits so that an
// overflow is seen and held at 0xFFFFFFFF instead of wrapping to a small time.
uint32_t EndTime(const MLItem* item) {
    const uint32_t start = uint32_t(MLItem::GetFieldLong(item, 1001));
    const uint32_t duration = uint32_t(MLItem::GetFieldLong(item, 1002));
    const uint64_t sum = uint64_t(start) + duration;
    if (sum > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    // Without a start, a small sum is only a duration and counts as no end: start 0 and duration
    // 3600 give 0, while start 0 and duration 400000000 give 400000000.
    if (start == 0 && sum < 315576000u) return 0;
    return uint32_t(sum);
}

// The order of the tests is the precedence. Status 0x18 gives -7015, because 0x10 is asked first;
// status 0xA8 gives -7016 (-7019 for a chat), because 0x20 cancels 0x08 and the walk goes on to
// 0x80.
int64_t FlagValue(const MLItem* item) {
    const uint16_t s = MLItem::GetStatus(item);
    if (s & 0x10) return -7015;
    if ((s & 0x08) && !(s & 0x20)) return -7017;
    if (s & 0x80) return item->ObjType == kObjTypeChat ? -7019 : -7016;
    return 0;
}

void Number(ItemValue* out, int64_t v) {
    out->kind = ItemValue::kNumber;
    out->number = v;
}

// The known columns; false for a stored field.
bool KnownColumn(const MLItem* item, int32_t id, ItemValue* out) {
    const uint16_t status = MLItem::GetStatus(item);
    switch (id) {
        case 0: Number(out, item->ObjType); return true;
        case 1:
        // Read as a signed byte, so a stored 0xFF compares as -1.
        case 26: Number(out, int8_t(item->SubType)); return true;
        case 2: Number(out, ZPGetBE32(item->typeBlock + 2)); return true;
        case 3: Number(out, status); return true;
        case 5: Number(out, int16_t(item->icon)); return true;
        // The size is unsigned; clamping it before the cast keeps a huge one from turning
        // negative.
        case 6: Number(out, int64_t(std::min<uint64_t>(item->size, uint64_t(INT64_MAX)))); return true;
        case 7:
            out->kind = ItemValue::kText;
            out->text = MLItemNameView(item).substr(0, 255);
            return true;
        case 8:
            out->kind = ItemValue::kText;
            // The kind is set whether or not the field exists, so an item without it has an empty
            // text here, not an absent value.
            FieldText(item, 9, &out->text);
            return true;
        case 9: Number(out, FlagValue(item)); return true;
        // Bit 0x100 wins over 0x2000 when both are set.
        case 10: Number(out, (status & 0x100) ? 2 : (status & 0x2000) ? 1 : 0); return true;
        case 13: Number(out, MLItem::GetFieldLong(item, 40)); return true;
        case 15:
            out->kind = ItemValue::kText;
            out->own = FolderPath(item);
            // The view points into out->own, so the ItemValue must stay in place while text is in
            // use; a copy's view would still point into the first one's string.
            out->text = out->own;
            return true;
        // The unsigned cast keeps values from 0x80000000 up positive, so they sort after the
        // smaller ones.
        case 16: Number(out, uint32_t(MLItem::GetFieldLong(item, 46))); return true;
        case 17: Number(out, uint16_t(MLItem::GetFieldLong(item, 37))); return true;
        case 18: Number(out, EndTime(item)); return true;
        case 20: Number(out, item->UID); return true;
        case 21: Number(out, item->userClass); return true;
        case 22: Number(out, item->status); return true;
        case 23: {
            // Bits 16 to 23 of status, or bits 8 to 15 of userClass when those are zero: status
            // 0x00050000 gives 5, status 0 with userClass 0x0300 gives 3.
            const uint32_t second = (item->status >> 16) & 0xFF;
            Number(out, second ? second : (item->userClass >> 8) & 0xFF);
            return true;
        }
        case 24: Number(out, (item->itemFlags & 0x100) ? 1 : 0); return true;
        case 25:
        case 8121: Number(out, int16_t(item->FormID)); return true;
        // The low byte is dropped, as for column 8044 itself: 0x12345678 is compared as 0x123456.
        case 29: Number(out, MLItem::GetFieldLong(item, 8044) >> 8); return true;
        case 30: Number(out, (status & 0x02) ? 0 : 1); return true;
        case 31: Number(out, item->changeStamp); return true;
        case 8044:
        case 8045: Number(out, MLItem::GetFieldLong(item, uint16_t(id)) >> 8); return true;
        case 8200: Number(out, MLItem::GetFieldLong(item, 8200)); return true;
        case 8021:
        case 8022:
        case 8063:
        case 8082:
            out->kind = ItemValue::kText;
            FieldText(item, uint16_t(id), &out->text);
            return true;
        // Columns 4, 11, 12 and 14 end up here too; the evaluation handles them before it asks for
        // a column's value.
        default: return false;
    }
}

}  // namespace

int64_t ReadNumber(const std::string& text, bool hex, bool* whole) {
    const char* p = text.c_str();
    const bool negative = *p == '-';
    if (negative) p++;
    // A leading zero selects octal only when hex was not asked for: "010" is 8, and "089" reads as
    // 0, stops at the 8 and is not whole.
    const int base = hex ? 16 : *p == '0' ? 8 : 10;
    uint64_t v = 0;
    const char* digits = p;
    for (;; p++) {
        const int c = tolower(static_cast<unsigned char>(*p));
        // Any other character becomes 99, which no base accepts, so the ending NUL stops the loop
        // as well.
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (d >= base) break;
        // The division tests for overflow before multiplying. Once v is UINT64_MAX it fails the
        // test for every further digit and stays there, while p still moves to the end of the
        // digits.
        if (v <= (UINT64_MAX - uint64_t(d)) / uint64_t(base)) v = v * uint64_t(base) + uint64_t(d);
        else v = UINT64_MAX;
    }
    if (whole) *whole = p != digits && *p == 0;
    // Clamping before the sign is applied keeps the negation in range; the lowest result is
    // -INT64_MAX.
    if (v > uint64_t(INT64_MAX)) v = uint64_t(INT64_MAX);
    return negative ? -int64_t(v) : int64_t(v);
}

// In a calendar 1002 and 1005 are numbers whatever the schema says, and ColumnValueKind decides
// them before it looks at schemaKind.
bool NeedsSchema(int32_t id, bool calendar) {
    if (id < 1000 || OwnField(id)) return false;
    return !(calendar && (id == 1002 || id == 1005));
}

// The known ids are decided first, so schemaKind matters only for the stored fields that remain.
ValueKind ColumnValueKind(int32_t id, bool calendar, int16_t schemaKind) {
    switch (id) {
        case 0: case 1: case 3: case 5: case 6: case 9: case 10: case 13: case 17: case 20: case 21: case 22:
        case 23: case 24: case 25: case 26: case 30: case 31: case 8121: case 8200:
            return ValueKind::kNumber;
        case 29: case 8044: case 8045: return ValueKind::kHexNumber;
        case 2: case 16: case 18: return ValueKind::kDate;
        case 7: case 8: case 15: case 8021: case 8022: case 8063: case 8082: return ValueKind::kText;
        case 4: return ValueKind::kLocation;
        case 11: return ValueKind::kThreadID;
        case 12: return ValueKind::kMessageID;
        default: break;
    }
    if (calendar && (id == 1002 || id == 1005)) return ValueKind::kNumber;
    switch (schemaKind) {
        case 0: return ValueKind::kText;
        case 1: case 2: case 4: case 8: case 32: case 64: return ValueKind::kNumber;
        case 16: return ValueKind::kDate;
        default: return ValueKind::kUndecided;
    }
}

void ColumnValue(const MLItem* item, int32_t id, bool wantNumber, bool wantText, ItemValue* out) {
    *out = ItemValue{};
    // Known columns have a fixed kind; wantNumber and wantText do not affect them.
    if (id >= 0 && KnownColumn(item, id, out)) return;
    // Without this bound the casts to 16 bits would read another field: 65545 would become 9.
    if (id < 0 || id > 0xFFFF) return;
    uint16_t kind = 0;
    // On this return the value stays kAbsent, and the condition chooses what stands in for it.
    if (!MLItem::GetFieldByte2(item, uint16_t(id), &kind)) return;
    // wantNumber wins when both are set. With neither set, field kinds 6, 7 and 14 are read as
    // numbers and the others as text.
    const bool number = wantNumber || (!wantText && (kind == 6 || kind == 7 || kind == 14));
    if (number) {
        Number(out, MLItem::GetFieldLong(item, uint16_t(id)));
    } else {
        out->kind = ItemValue::kText;
        FieldText(item, uint16_t(id), &out->text);
    }
}

int32_t TitleColumn(const MLItem* item) {
    const bool subjectFirst = (item->itemFlags & 0x10) != 0;
    std::string_view subject;
    FieldText(item, 9, &subject);
    const bool nameEmpty = MLItemNameView(item).empty();
    const int32_t first = subjectFirst ? 8 : 7, other = subjectFirst ? 7 : 8;
    const bool firstEmpty = subjectFirst ? subject.empty() : nameEmpty;
    const bool otherEmpty = subjectFirst ? nameEmpty : subject.empty();
    // The choice moves only when the other column has text; with both empty the first stays. With
    // flag 0x10 set, no subject and the name "Plan", the result is 7.
    return firstEmpty && !otherEmpty ? other : first;
}

}  // namespace listfilter
