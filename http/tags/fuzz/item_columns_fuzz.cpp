// Arbitrary item fields, kinds and formats through the item data provider.
//
// Input: two bytes of the kind (big-endian, signed), one byte of the format's length (255: no
// format), the format,
// then the item's field data as the core server would send it (records of id, length, type and
// value; damaged records included). Every column must return null or a text inside the tag
// result, never write past it, and read nothing outside the item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "item_columns_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__)

CICHTTP& Session() {
    static CICHTTP* s = [] {
        CICHTTP* session = new CICHTTP;
        session->stream.reset(new CHTTPMemStream(""));
        session->sndDiverted = 1;
        return session;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int32_t kind = int16_t(uint16_t(data[0] << 8 | data[1]));
    // A length of 255 stands for no format at all.
    const bool hasFormat = data[2] != 255;
    size_t formatLength = hasFormat ? data[2] : 0;
    data += 3;
    size -= 3;
    if (formatLength > size) formatLength = size;
    std::string format(reinterpret_cast<const char*>(data), formatLength);
    data += formatLength;
    size -= formatLength;

    MLItem item;
    MLItem::Init(&item);
    item.ObjType = size > 0 ? data[0] % 40 : 4;
    item.SubType = size > 1 ? data[1] : 0;
    item.status = size > 3 ? uint32_t(data[2] << 8 | data[3]) : 0;
    item.name[0] = 4;
    memcpy(item.name + 1, "n<&>", 4);
    if (size > 0 && !MLItem::AppendFieldBytes(&item, data, size)) return 0;

    CICHTTP& s = Session();
    const char* text = GetMLItemData(s, &item, kind, hasFormat ? format.c_str() : nullptr);
    if (text) {
        const char* result = TagResult(s);
        const bool inResult = text >= result && text < result + kTagResultSize;
        Check(strnlen(text, kTagResultSize) < kTagResultSize || !inResult);
    }
    // The title and the fixed columns over the same item, with the format as given.
    for (int32_t fixed : {-3, 0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 23, 24, 25, 26, 28}) {
        const char* t = GetMLItemData(s, &item, fixed, hasFormat ? format.c_str() : nullptr);
        if (t) Check(strlen(t) < kTagResultSize);
    }
    return 0;
}
