// Arbitrary bytes as the query of a listing request, read by the list-view argument walk of both
// passes, and as paging and sort texts read alone. The first byte chooses whether the session is
// logged in. What is checked: both passes end; no "VKey" argument is left in the list after the
// full pass; a pane's item name stays terminated within its field; the list kind stays one the
// walk makes; a paging text that does not decode leaves its outputs as they were; a pane bounded
// to a listing starts inside it (or at its first row) and ends at or after its start, or has no
// bound (an End of 32767).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_session.h"
#include "http/list_counts.h"
#include "http/list_view.h"
#include "http/url_parser.h"
#include "http/vkey_table.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

class FuzzSession : public CICHTTP {
  public:
    CVKeyTable* CoreVKeyTable() override { return &table; }
    CVKeyTable table;
};

void CheckPane(const HTTPPaneState& p) { Check(memchr(p.item, 0, sizeof p.item) != nullptr); }

void PagingText(const std::string& text) {
    int32_t start = 5, end = 9, max = 7;
    uint16_t flags = 0;
    char item[32] = "old";
    if (!DecodePagingArgument(text.c_str(), &start, &end, &max, item, sizeof item, &flags)) {
        Check(start == 5 && end == 9 && max == 7 && flags == 0 && strcmp(item, "old") == 0);
        return;
    }
    Check(memchr(item, 0, sizeof item) != nullptr);
    Check((flags & ~0x7u) == 0);
    for (int32_t total : {0, 1, 50, 1000, 2147483647}) {
        HTTPPaneState p;
        p.start = start;
        p.end = end;
        p.max = max;
        HTTPBoundPane(&p, total);
        Check(p.start >= 1);
        Check(p.start == 1 || p.start <= total);
        Check(p.end >= p.start || p.end == kPaneUnbounded);  // 32767: no bound
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool login = data[0] & 1;
    std::string query(reinterpret_cast<const char*>(data + 1), size - 1);
    query.erase(std::find(query.begin(), query.end(), '\0'), query.end());

    FuzzSession s;
    s.isUserLogin = login;
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    const uint32_t key = s.GetVKey(false);
    if (data[0] & 2) query += "&VKey=" + std::to_string(key);
    s.pURLArgs = std::make_unique<CURLArgList>();
    s.pURLArgs->Parse(query.c_str(), 65001);
    s.ProcessPaneArguments(false);
    const int32_t kind = s.listKind;
    Check(kind == 0 || kind == 1 || kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 17 || kind == 18);
    s.ProcessPaneArguments(true);
    Check(!s.pURLArgs->Has("VKey"));
    CheckPane(s.upperPane);
    CheckPane(s.lowerPane);
    Check((s.viewFlags & ~0x803Cu) == 0);

    // Each argument's name and value read alone as a paging text and a sort text.
    for (int32_t i = 0; i < s.pURLArgs->Count(); i++) {
        const URLArg* a = s.pURLArgs->Nth(i);
        if (!a || !a->name) continue;
        PagingText(a->name);
        if (a->value) PagingText(a->value);
        int32_t sort = 3, group = 4;
        uint16_t flags = 0;
        Check(s.DecodeSortArgument(a->name, a->value, &sort, &group, &flags));
        Check((flags & 0x3) != 0 && (flags & 0x3) != 0x3);
        if (!a->value) Check(sort == 3 && group == 4);
    }
    return 0;
}
