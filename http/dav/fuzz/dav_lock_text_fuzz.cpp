// Arbitrary lock texts through DAVLockList::ReadText, and the input as a lock token through the
// token reader and the lookups by token. What is checked: a text that reads gives entries that the
// writer writes again as a text that reads back to the same entries; the lookups stay within the
// list; nothing reads past the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/dav/dav_locks.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Every entry is active at this time unless its timeout ended before it.
uint32_t Clock(void*) { return 0x80000000u; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The object id the text is read for: its own header when it has one.
    uint64_t object = 0;
    for (size_t i = 0; i < text.size() && i < 16 && isxdigit(static_cast<unsigned char>(text[i])); i++)
        object = object << 4 | uint64_t(text[i] <= '9' ? text[i] - '0' : (text[i] | 0x20) - 'a' + 10);
    DAVLockList list(7, Clock, nullptr);
    list.SetObject(object, "/f");
    bool foreign = false;
    if (list.ReadText(text.data(), text.size(), &foreign)) {
        Check(!foreign);
        std::string written;
        if (list.WriteText(&written, 1u << 20)) {
            DAVLockList back(7, Clock, nullptr);
            back.SetObject(object, "/f");
            Check(back.ReadText(written.data(), written.size()));
            Check(back.GetCount() == list.CountActive(0));
            for (int32_t i = 0, j = 0; i < list.GetCount(); i++) {
                const DAVLockEntry* e = list.GetEntry(i);
                if (!e->IsActive(Clock(nullptr))) continue;
                const DAVLockEntry* f = back.GetEntry(j++);
                Check(f && f->ownerText == e->ownerText && f->scope == e->scope && f->depth == e->depth &&
                      f->created == e->created && f->timeout == e->timeout && f->ownerUser == e->ownerUser);
            }
        }
    }
    const std::string token = text.substr(0, 300);
    uint32_t site = 0, user = 0, created = 0;
    uint64_t id = 0;
    ParseLockToken(token.c_str(), &site, &id, &user, &created);
    int32_t index = -1;
    DAVLockEntry copy;
    if (list.FindByToken(token.c_str(), &index, &copy)) Check(index >= 0 && index < list.GetCount());
    index = -1;
    if (list.ValidateToken(token.c_str(), 0, &index)) Check(index >= 0 && index < list.GetCount());
    return 0;
}
