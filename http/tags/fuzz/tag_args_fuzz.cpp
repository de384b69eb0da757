// Arbitrary argument lists of a tag record through the argument readers and the list item tag.
//
// Input: one byte of the item count, one byte choosing the readers' order, then the argument
// bytes. Every reader must return texts inside the argument bytes (or its own buffers), move the
// cursor forward only and stop within the item count; ITEM and LIST-ITEM then read the same list
// against an item with a name and a subject, and their text must fit the result buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/compiled_template.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "tag_args_fuzz: check of line %d failed\n", line);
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

MLItem& Item() {
    static MLItem* item = [] {
        MLItem* it = new MLItem;
        MLItem::Init(it);
        const char name[] = "Name <&> \xC3\xA9";
        it->name[0] = uint8_t(sizeof name - 1);
        memcpy(it->name + 1, name, sizeof name - 1);
        const char subject[] = "A \"subject\"";
        MLItem::SetFieldData(it, 9, 0, subject, sizeof subject - 1);
        it->ObjType = 4;
        return it;
    }();
    return *item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    CICHTTP& s = Session();
    // The arguments in a copy of their own size, so that a read past them is seen.
    std::string args(reinterpret_cast<const char*>(data + 2), size - 2);
    TemplateRecord r;
    r.kind = kRecordTagArgs;
    r.itemCount = data[0];
    r.arguments = args;
    const char* lo = args.data();
    const char* hi = args.data() + args.size();
    const char* scratch = TagScratch(s);
    int32_t cursor = (data[1] & 1) ? -1 : 0;
    for (int n = 0; n < 600; n++) {
        int32_t before = cursor;
        const char* text = nullptr;
        std::string_view block;
        switch ((data[1] >> (n % 4)) & 3) {
            case 0: text = GetTagWord(s, r, &cursor); break;
            case 1: text = GetTagArg(s, r, &cursor, nullptr); break;
            default: block = GetTagBlock(r, &cursor); break;
        }
        Check(cursor >= before || before < 0);
        Check(cursor <= int32_t(r.itemCount));
        if (text) Check((text >= lo && text < hi) || (text >= scratch && text < scratch + kTagScratchSize) || strlen(text) < 8192);
        if (!block.empty()) Check(block.data() >= lo && block.data() + block.size() <= hi);
        if (cursor >= int32_t(r.itemCount)) break;
    }
    for (uint32_t code : {12u, 16u, 15u}) {
        r.code = code;
        int32_t c = 0;
        const char* text = HTTPRunTag(s, r, &c, 1, &Item());
        if (text) Check(strlen(text) < kTagResultSize);
    }
    return 0;
}
