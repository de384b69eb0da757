// Arbitrary schema elements from a core server, applied to the schema of an arbitrary kind, then
// finished, read back column by column, checked against a stored view column list and copied.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/data_hooks.h"
#include "data/schema.h"
#include "data/view_columns.h"
#include "zp/zp_resource.h"

namespace {

int Quiet(int, const char*, ...) { return 1; }

int Touch(SchemaFieldInfo* e, void* context) {
    *static_cast<size_t*>(context) += GetTitleLength(e) + (e->choices ? ZPGetHandleSize(e->choices) : 0);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        ZPInitResources();
        DataTraceHook = Quiet;
        return true;
    }();
    (void)ready;
    if (size < 4) return 0;
    const uint8_t kind[2] = {data[0], data[1]};
    const uint8_t flags = data[2];
    size_t pos = 3;
    CSchema* schema = CreateListSchema(kind);
    if (!schema) schema = new CSchema;
    schema->noTitles = flags & 1;
    if (flags & 2) schema->BuildColumns(kind[0], kind[1]);
    // Records: element (2 bytes), position (2 bytes), length (1 byte), then a typed value of that
    // many bytes (16-bit kind, then data), cut at the end of the input.
    while (pos + 5 <= size) {
        int16_t element, position;
        memcpy(&element, data + pos, 2);
        memcpy(&position, data + pos + 2, 2);
        size_t n = data[pos + 4];
        pos += 5;
        if (n > size - pos) n = size - pos;
        std::vector<uint8_t> value(data + pos, data + pos + n);  // exactly the bytes given
        pos += n;
        if (n >= 2) schema->ApplySchemaField(element, position, value.data(), n - 2);
        else schema->SetElementValue(element, position, n ? value[0] : 0);
        if (element == 2 && n) schema->SetElementData(2, position, value.data(), n);
        if ((element & 0x3F) == 0x3F) schema->GetColumnCompareKind(position);
    }
    schema->FinishColumns();
    size_t total = 0;
    schema->ForEachColumn(Touch, &total);
    for (int32_t i = 0; i < schema->ColumnCount(); i++) {
        SchemaFieldInfo a, b;
        memset(&a, 0, sizeof a);
        memset(&b, 0, sizeof b);
        if (schema->GetColumn(i, &a) != 0) __builtin_trap();
        CopySchemaFieldInfo(&b, &a);
        if (GetTitleLength(&a) != GetTitleLength(&b) || memcmp(GetTitle(&a), GetTitle(&b), GetTitleLength(&a)) != 0)
            __builtin_trap();
        if (schema->GetColumnCompareKind(a.fieldID) != CompareKindOfType(a.type) &&
            schema->FindColumn(a.fieldID) == i)
            __builtin_trap();
        FreeSchemaFieldInfo(&a);
        FreeSchemaFieldInfo(&b);
    }
    // The input again as a stored view column list of this kind.
    ZPHandle list = 0;
    if (ZPPtrToHandle(data + 3, &list, size - 3) == 0) {
        int32_t sort = flags & 4 ? -1 : int32_t(data[3]) << 8 | data[1];
        int32_t group = flags & 8 ? -1 : int32_t(data[2]);
        int32_t changed = 0;
        ValidateViewColumns(schema, list, &sort, &group, kind, &changed);
        PlaceGroupMarker(list, &group);
        ZPDisposeHandle(list);
    }
    delete schema;
    return 0;
}
