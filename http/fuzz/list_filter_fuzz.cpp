// Arbitrary bytes as the filter texts of a listing: the input split at its first NUL (or at a
// byte the first byte chooses) into an expression and an id text, read into an item filter and a
// group filter with a context of fixed answers, and evaluated on a few listed items and groups of
// them. What is checked: reading ends, and a refused text gives no filter; a filter made answers
// the same for its deep copy (through the view's callbacks), compares equal to it and to a filter
// read again from the same texts; a filter put into a view is freed by the view once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "data/view_filter.h"
#include "http/pages/list_filters.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

class FixedContext : public HTTPFilterContext {
  public:
    bool CalendarOpen() override { return calendar; }
    int16_t ColumnKind(int32_t field) override { return int16_t(field % 5 == 0 ? 0 : field % 5 == 1 ? 8 : field % 5 == 2 ? 16 : -1); }
    int32_t UserCID() override { return 7; }
    bool PeopleCIDs(std::vector<int32_t>* out) override {
        *out = {5, 9};
        return true;
    }
    uint32_t LocalServerID() override { return 10; }
    bool calendar = false;
};

std::vector<MLItem> Items() {
    std::vector<MLItem> items(4);
    const char* names[] = {"alpha", "Beta", "", "x y"};
    for (size_t i = 0; i < items.size(); i++) {
        MLItem& m = items[i];
        m.name[0] = uint8_t(strlen(names[i]));
        memcpy(m.name + 1, names[i], m.name[0]);
        m.ObjType = uint8_t(i == 2 ? 2 : 4);
        m.typeBlock[2] = uint8_t(0xC0 + i);
        MLItem::SetStatus(&m, uint16_t(0x80 >> i));
        MLItem::SetFieldLong(&m, 8098, int32_t(5 + i));
        MLItem::SetFieldLong(&m, 1001, int32_t(i * 1000));
        std::string subject = std::string(1, char(7)) + "Re: sub";
        MLItem::PutFieldRecord(&m, 9, subject.data(), subject.size(), 0);
        MLItem::SetThreadID64(&m, uint32_t(40 + i), 10);
        MLItem::SetMessageID64(&m, uint32_t(40 + i), 10);
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
    const char split = char(data[0] & 0x80 ? 0 : '\x1f');
    const size_t at = all.find(split);
    std::string expression = all.substr(0, at), ids = at == std::string::npos ? std::string() : all.substr(at + 1);
    expression.erase(std::find(expression.begin(), expression.end(), '\0'), expression.end());
    ids.erase(std::find(ids.begin(), ids.end(), '\0'), ids.end());
    const char* e = data[0] & 1 ? expression.c_str() : nullptr;
    const char* d = data[0] & 2 ? ids.c_str() : nullptr;
    FixedContext context;
    context.calendar = data[0] & 4;
    const std::vector<MLItem> items = Items();

    std::unique_ptr<MLItemFilter> f, again;
    const bool read = BuildItemFilter(context, &f, e, d);
    if (!read) Check(!f);
    Check(BuildItemFilter(context, &again, e, d) == read);
    if (f) {
        Check(again && f->Equals(*again));
        void* mine = f.get();
        void* copy = nullptr;
        Check(ItemFilterCallback(nullptr, &mine, 3, &copy) == 1);
        Check(ItemFilterCallback(nullptr, &mine, 2, &copy) == 1);
        for (const MLItem& m : items)
            Check(ItemFilterCallback(&m, &mine, 0, nullptr) == ItemFilterCallback(&m, &copy, 0, nullptr));
        ItemFilterCallback(nullptr, &copy, 1, nullptr);
        Check(copy == nullptr);
        ViewFilter view;
        void* owned = f.release();
        view.SetCustomFilter(ItemFilterCallback, &owned);
        for (const MLItem& m : items) view.ShowsItem(&m);
    }

    std::unique_ptr<MLItemGroupFilter> g;
    if (BuildGroupFilter(context, &g, e, d)) {
        Check(g != nullptr);
        const MLItem* rows[] = {&items[0], nullptr, &items[1], &items[2], &items[3]};
        void* mine = g.get();
        void* copy = nullptr;
        Check(GroupFilterCallback(nullptr, 0, &mine, 3, &copy) == 1);
        for (int32_t n = 1; n <= 5; n++)
            Check(GroupFilterCallback(rows, n, &mine, 0, nullptr) == GroupFilterCallback(rows, n, &copy, 0, nullptr));
        GroupFilterCallback(nullptr, 0, &copy, 1, nullptr);
    } else {
        Check(g == nullptr);
    }
    return 0;
}
