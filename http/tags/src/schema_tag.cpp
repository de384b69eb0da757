// SCHEMA: the column count of the schema of the object the page shows, its default flag, or one
// property of one of its columns (by position, by field id or by item-data keyword), so that page
// templates can build list headers and cells that match the container.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "data/ml_item.h"
#include "data/schema.h"
#include "http/http_session.h"
#include "http/tags/icon_values.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_field.h"
#include "http/tags/tag_run.h"
#include "http/text_helpers.h"
#include "tag_words.h"
#include "zp/zp_codepage.h"

namespace {

using tagwords::Begins;
using tagwords::Is;
using tagwords::Printed;

// The schema a tag reads: the object's own, or one made for the kind of the object's item and
// freed with the tag.
struct SchemaInUse {
    CSchema* schema = nullptr;
    std::unique_ptr<CSchema> made;
    uint16_t objType = 0;
    uint8_t subType = 0;
};

void PrepareSchema(CICHTTP& s, const MLItem* item, SchemaInUse* in) {
    const MLItem* own = s.CoreObjectItem();
    if (!own) own = item;
    if (own) {
        in->objType = own->ObjType;
        in->subType = uint8_t(own->SubType);
    }
    in->schema = s.CoreObjectSchema();
    if (!in->schema && own) {
        const uint8_t kind[2] = {uint8_t(in->objType), in->subType};
        in->made.reset(CreateListSchema(kind));
        in->schema = in->made.get();
    }
    if (in->schema && in->schema->ColumnCount() == 0) in->schema->BuildColumns(in->objType, in->subType);
}

// A column definition that frees its owned parts when the tag is done with it.
struct ColumnRecord {
    SchemaFieldInfo info{};
    ~ColumnRecord() { FreeSchemaFieldInfo(&info); }
};

// text in the output form the next argument names (none or an unknown word: HTML-encoded).
// literal says whether LITERAL gives the text unchanged; twice whether ESCAPED2 escapes it twice.
const char* OutputForm(CICHTTP& s, const std::string& text, const char* form, bool literal, bool twice) {
    char* out = TagResult(s);
    if (Is(form, "LENGTH")) return Printed(s, "%zu", text.size());
    if (literal && Is(form, "LITERAL")) {
        TagCopyCut(out, kTagResultSize, text.data(), text.size(), "X-MG-SCHEMA");
        return out;
    }
    if (Is(form, "ESCAPED") || (twice && Is(form, "ESCAPED2"))) {
        if (!Is(form, "ESCAPED2")) {
            BackslashEscape(text.c_str(), out, kTagResultSize, s.escapeChars, nullptr);
            return out;
        }
        std::string once(text.size() * 5 + 1, '\0');
        BackslashEscape(text.c_str(), once.data(), once.size(), s.escapeChars, nullptr);
        BackslashEscape(once.c_str(), out, kTagResultSize, s.escapeChars, nullptr);
        return out;
    }
    TagEncodeCut(out, kTagResultSize, text, "X-MG-SCHEMA");
    return out;
}

std::string TitleText(CICHTTP& s, const CSchema* schema, const SchemaFieldInfo& column) {
    if (size_t n = GetTitleLength(&column)) {
        const char* text = GetTitle(&column);
        if (n > 255) {
            // Cut at 255 bytes, back to the first byte of a character.
            n = 255;
            while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
        }
        std::string_view title(text, n);
        return FieldTextToPage(title, schema ? schema->codePage : kCPUTF8, TagPageCodePage(s));
    }
    if (column.resID > 0 && column.resIndex > 0) {
        char text[kTagResultSize];
        s.GetResString(column.resID, column.resIndex, text, sizeof text, 0, "");
        return text;
    }
    return std::string();
}

// The choices of a choice-list column (its field's texts in its form) or of a resource-string
// column ("name=value" for every non-empty string of its list, value from 0).
std::string ChoiceText(CICHTTP& s, const SchemaFieldInfo& column) {
    char text[4096];
    text[0] = 0;
    if (column.type == 64) {
        s.GetResStringN(uint32_t(uint16_t(column.formID)), column.fieldID, 10, text, sizeof text, 0, "", 0);
        return text;
    }
    if (column.type != 2) return std::string();
    std::string choices;
    const int32_t n = s.resources.CountIndStrings(column.formID);
    for (int32_t k = 1; k <= n; k++) {
        s.GetResString(column.formID, k, text, sizeof text, 0, "");
        if (!text[0]) continue;
        std::string entry = (choices.empty() ? "" : ";") + std::string(text) + "=" + std::to_string(k - 1);
        if (choices.size() + entry.size() > 4095) break;
        choices += entry;
    }
    return choices;
}

const char* Attribute(CICHTTP& s, uint32_t flags, const char* option) {
    if (!option) return Printed(s, "%u", flags);
    if (Begins(option, "ALIGN")) {
        const char* rest = option + 5;
        if (Is(rest, ".LEFT")) return Printed(s, "%d", (flags & (kColumnRight | kColumnCenter | kColumnFull)) ? 0 : 1);
        if (Is(rest, ".CENTER")) return Printed(s, "%u", flags & kColumnCenter);
        if (Is(rest, ".RIGHT")) return Printed(s, "%u", flags & kColumnRight);
        if (Is(rest, ".FULL")) return Printed(s, "%u", flags & kColumnFull);
        return Printed(s, "%s", (flags & kColumnFull)     ? "full"
                                : (flags & kColumnCenter) ? "center"
                                : (flags & kColumnRight)  ? "right"
                                                          : "left");
    }
    static const struct {
        const char* name;
        uint32_t bit;
    } kBits[] = {{"REVSORT", kColumnRevSort},
                 {"EDITABLE", kColumnEditable},
                 {"IMGFORICON", kColumnImageForIcon},
                 {"HIDEIFEMPTY", kColumnHideIfEmpty}};
    for (const auto& b : kBits)
        if (Is(option, b.name)) return Printed(s, "%u", flags & b.bit);
    return Printed(s, "%u", flags);
}

// The column reference after "COLUMN[" or "NTHCOL[": a number and an attribute word, or an
// item-data keyword whose entry gives the number. False when neither reads.
bool ReadReference(const char* text, int32_t* number, char (&word)[12]) {
    int n = 0;
    if (sscanf(text, "%d].%11s", &n, word) == 2) {
        *number = n;
        return true;
    }
    size_t nameLength = 0;
    if (!LookupItemDataKind(text, number, &nameLength)) return false;
    // The word follows the name's "]" and ".", taken by position.
    if (strlen(text) < nameLength + 2) return false;
    return sscanf(text + nameLength + 2, "%11s", word) == 1;
}

const char* ColumnProperty(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, const char* argument,
                           SchemaInUse& in) {
    const bool byPosition = Begins(argument, "NTHCOL[");
    int32_t number = 0;
    char word[12] = {};
    if (!ReadReference(argument + 7, &number, word)) return Printed(s, "%s", "");
    ColumnRecord column;
    int32_t error = 1081;
    if (in.schema && byPosition) {
        error = in.schema->GetColumn(number, &column.info);
    } else if (in.schema) {
        error = number < -32768 || number > 32767 ? 6001 : in.schema->GetColumnByID(int16_t(number), &column.info);
        if (error != 0 && number >= -32768 && number <= 32767)
            error = in.schema->CreateColumn(int16_t(number), in.objType, in.subType, &column.info);
    }
    if (error != 0) {
        FreeSchemaFieldInfo(&column.info);
        column.info = SchemaFieldInfo{};
    }
    const SchemaFieldInfo& c = column.info;
    if (Is(word, "EXISTS")) return Printed(s, "%d", error == 0 ? 1 : 0);
    if (Is(word, "FIELDID")) return Printed(s, "%d", int(c.fieldID));
    if (Is(word, "TYPE")) return Printed(s, "%d", int(c.type));
    if (Is(word, "RESINDEX")) return Printed(s, "%d", int(c.resIndex));
    if (Is(word, "RESID")) return Printed(s, "%d", int(c.resID));
    if (Is(word, "FORMID")) return Printed(s, "%d", int(c.formID));
    if (Is(word, "WIDTH")) return Printed(s, "%u", unsigned(c.width));
    if (Is(word, "TITLE")) {
        const std::string title = TitleText(s, in.schema, c);
        return OutputForm(s, title, GetTagArg(s, r, cursor, nullptr), true, false);
    }
    if (Is(word, "ENUMSTRING")) {
        const std::string choices = ChoiceText(s, c);
        return OutputForm(s, choices, GetTagArg(s, r, cursor, nullptr), false, true);
    }
    if (Is(word, "ICONID"))
        return FormatIconValue(s, TagResult(s), kTagResultSize, c.iconID, 0, 0, 0, 40,
                               GetTagArg(s, r, cursor, nullptr), nullptr);
    if (Is(word, "ATTR")) return Attribute(s, c.attr, GetTagArg(s, r, cursor, nullptr));
    return Printed(s, "%s", "");
}

}  // namespace

const char* RunSchemaTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, MLItem* item) {
    char* out = TagResult(s);
    out[0] = 0;
    const char* first = GetTagArg(s, r, cursor, nullptr);
    if (!first) return out;
    // The argument is copied: later arguments are expanded into the same scratch.
    const std::string argument = first;
    SchemaInUse in;
    PrepareSchema(s, item, &in);
    if (Is(argument.c_str(), "NCOLS")) return Printed(s, "%u", unsigned(in.schema ? in.schema->ColumnCount() : 0));
    if (Is(argument.c_str(), "ISDEFAULT")) return Printed(s, "%d", in.schema ? int(in.schema->isDefault) : 0);
    if (Begins(argument.c_str(), "COLUMN[") || Begins(argument.c_str(), "NTHCOL["))
        return ColumnProperty(s, r, cursor, argument.c_str(), in);
    return out;
}
