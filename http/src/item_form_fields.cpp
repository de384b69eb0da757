// The open item's form fields over a copy of its row: what the calendar and contact writers read.
#include "http/item_form_fields.h"

#include <cstdint>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"

namespace {

// A form field's value as the calendar and contact writers read an item's field records: numbers
// big-endian, short texts with their count byte, other texts and bytes as they are.
std::string FieldRecordBytes(const FieldValue* v) {
    uint64_t n = 0;
    switch (v->type) {
        case 6:
        case 7: {
            const uint16_t x = uint16_t(GetFieldValueNumber(v, false));
            return std::string{char(x >> 8), char(x)};
        }
        case 14: {
            const uint32_t x = uint32_t(GetFieldValueNumber(v, false));
            return std::string{char(x >> 24), char(x >> 16), char(x >> 8), char(x)};
        }
        case 0: {
            const uint8_t* d = GetFieldValueData(v, &n);
            if (n > 255) n = 255;
            return char(uint8_t(n)) + std::string(reinterpret_cast<const char*>(d), size_t(n));
        }
        case 80:
        case 100:
        case 107: {
            const uint8_t* d = GetFieldValueData(v, &n);
            return d ? std::string(reinterpret_cast<const char*>(d), size_t(n)) : std::string();
        }
        default: {
            const uint8_t* d = GetFieldValueHandle(v, &n);
            return d ? std::string(reinterpret_cast<const char*>(d), size_t(n)) : std::string();
        }
    }
}

}  // namespace

// The open item's form fields laid over a copy of its row (the listing row carries few of them).
// A field sent for the item (index -1) and again for its first value (index 0) takes the latter.
void HTTPLayFormFields(CICHTTP& s, MLItem* fields) {
    FieldList* form = s.CoreFormFields();
    if (!form) return;
    for (int32_t pass = -1; pass <= 0; pass++)
        for (int32_t i = 0; i < GetFieldCount(form); i++) {
            const FieldValue* v = GetFieldAt(form, i);
            if (!v || v->index != pass) continue;
            const std::string bytes = FieldRecordBytes(v);
            (void)MLItem::SetFieldData(fields, uint16_t(v->fieldID), uint16_t(v->type), bytes.data(), bytes.size());
        }
    // The item's subject (a text in field 1001 beside its times) is its title; a task's row is
    // named after its resource.
    const FieldValue* subject = FindFieldValue(form, 1001, -1);
    if (subject && (subject->type == 100 || subject->type == 80)) {
        const std::string bytes = FieldRecordBytes(subject);
        if (!bytes.empty()) (void)MLItem::SetFieldData(fields, 9, subject->type, bytes.data(), bytes.size());
    }
}

