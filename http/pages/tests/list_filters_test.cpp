// List item filters: texts read into filters (or refused), their verdicts on a fixture of listed
// items, group filters over groups of rows, and the callbacks through which a listing's view and
// its row map hold, copy, compare and free them. Each table row that fails prints its text.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/row_map.h"
#include "data/view_filter.h"
#include "http/pages/list_filters.h"
#include "zp/zp_date.h"

namespace {

class FakeContext : public HTTPFilterContext {
  public:
    bool CalendarOpen() override { return calendar; }
    int16_t ColumnKind(int32_t field) override {
        kindAsks++;
        auto it = kinds.find(field);
        return it == kinds.end() ? -1 : it->second;
    }
    int32_t UserCID() override { return user; }
    bool PeopleCIDs(std::vector<int32_t>* out) override {
        peopleAsks++;
        if (!peopleReadable) return false;
        *out = people;
        return true;
    }
    uint32_t LocalServerID() override { return localServer; }

    bool calendar = false;
    std::map<int32_t, int16_t> kinds = {{1100, 8}, {1200, 0}, {1400, 16}};
    int32_t user = 7;
    std::vector<int32_t> people = {9, 11};
    bool peopleReadable = true;
    uint32_t localServer = 10;
    int kindAsks = 0, peopleAsks = 0;
};

uint32_t Seconds(int year, int month, int day, int hour, int minute, int second) {
    ZPDateTimeRec r{int16_t(year), int16_t(month), int16_t(day), int16_t(hour), int16_t(minute), int16_t(second), 0};
    ZPSeconds s = 0;
    EXPECT_TRUE(ZPDateToSeconds(&r, &s));
    return uint32_t(s);
}

void Text(MLItem* m, uint16_t id, const std::string& v) {
    std::string counted(1, char(v.size()));
    counted += v;
    ASSERT_TRUE(MLItem::PutFieldRecord(m, id, counted.data(), counted.size(), 0));
}

struct Spec {
    const char* name;
    uint8_t type, subType;
    uint16_t status;
    uint32_t date;
    uint64_t size;
    const char* subject;  // null: no field 9
    int32_t author;
    int32_t number;  // field 1100; 0: none
    const char* fruit;  // field 1200; null: none
    uint32_t threadSite, thread;
    int16_t x, y;  // the location
    const char* folders;  // field 8018, names split at '/'
    uint16_t itemFlags;
};

const uint32_t kDay = 86400;
const uint32_t kD1 = Seconds(2026, 3, 4, 10, 11, 12);

const Spec kItems[] = {
    {"alpha", 4, 0, 0x80, kD1, 100, "Re: hello", 5, 10, "Apple", 10, 43, 3, 4, "Mail/Inbox", 0},
    {"Beta", 4, 5, 0x08, kD1 + kDay, 2000, "hello", 7, 20, "banana", 10, 44, 0, 0, "Mail", 0},
    {"gamma", 22, 6, 0x50, kD1 + 2 * kDay, 0, "", 9, 0, nullptr, 0, 0, 0, 0, nullptr, 0x10},
    {"ABC", 2, 0, 0x100, kD1 - 3600, 0, nullptr, 5, 0, nullptr, 0, 0, 0, 0, nullptr, 0},
    {"a b", 4, 0, 0x2000, kD1, 5, "x", 11, 0, nullptr, 0, 0, 0, 0, nullptr, 0},
};

MLItem Make(const Spec& s) {
    MLItem m;
    m.name[0] = uint8_t(strlen(s.name));
    memcpy(m.name + 1, s.name, m.name[0]);
    m.ObjType = s.type;
    m.SubType = s.subType;
    m.typeBlock[0] = s.type;
    m.typeBlock[1] = s.subType;
    for (int i = 0; i < 4; i++) m.typeBlock[2 + i] = uint8_t(s.date >> (24 - 8 * i));
    MLItem::SetStatus(&m, s.status);
    m.typeBlock[8] = uint8_t(uint16_t(s.y) >> 8);
    m.typeBlock[9] = uint8_t(s.y);
    m.typeBlock[10] = uint8_t(uint16_t(s.x) >> 8);
    m.typeBlock[11] = uint8_t(s.x);
    m.size = s.size;
    m.itemFlags = s.itemFlags;
    if (s.subject) Text(&m, 9, s.subject);
    MLItem::SetFieldLong(&m, 8098, s.author);
    if (s.number) MLItem::SetFieldLong(&m, 1100, s.number);
    if (s.fruit) Text(&m, 1200, s.fruit);
    if (s.thread) {
        MLItem::SetThreadID64(&m, s.thread, s.threadSite);
        MLItem::SetMessageID64(&m, s.thread, s.threadSite);
    }
    if (s.folders) {
        // One record of field 8018 per folder name: id, length (value + kind), kind, counted text.
        std::string all = s.folders, records;
        for (size_t at = 0; at <= all.size();) {
            size_t slash = all.find('/', at);
            if (slash == std::string::npos) slash = all.size();
            const std::string name = all.substr(at, slash - at);
            const size_t length = name.size() + 1 + 2;
            records += std::string{char(8018 >> 8), char(8018 & 0xFF), char(length >> 8), char(length), 0, 0,
                                   char(name.size())} + name;
            at = slash + 1;
        }
        EXPECT_TRUE(MLItem::AppendFieldBytes(&m, records.data(), records.size()));
    }
    MLItem::SetFieldLong(&m, 1400, int32_t(s.date));
    return m;
}

std::vector<MLItem> Fixture() {
    std::vector<MLItem> items;
    for (const Spec& s : kItems) items.push_back(Make(s));
    return items;
}

// The names of the fixture items the filter passes, joined by ","; "-" when the texts give no
// filter, "invalid" when they are refused.
std::string Verdicts(HTTPFilterContext& c, const char* expression, const char* ids) {
    std::unique_ptr<MLItemFilter> f;
    if (!BuildItemFilter(c, &f, expression, ids)) return "invalid";
    if (!f) return "-";
    std::string out;
    for (const MLItem& m : Fixture()) {
        if (!f->Passes(&m)) continue;
        if (!out.empty()) out += ",";
        out += reinterpret_cast<const char*>(m.name + 1);
    }
    return out;
}

struct Row {
    const char* expression;
    const char* ids;
    const char* passes;
};

void RunRows(const Row* rows, size_t n, FakeContext* context = nullptr) {
    FakeContext own;
    FakeContext& c = context ? *context : own;
    for (size_t i = 0; i < n; i++) {
        const Row& r = rows[i];
        EXPECT_EQ(Verdicts(c, r.expression, r.ids), r.passes)
            << "row: expression '" << (r.expression ? r.expression : "(none)") << "' ids '" << (r.ids ? r.ids : "(none)")
            << "'";
    }
}

const char* const kAll = "alpha,Beta,gamma,ABC,a b";

TEST(ListFilters, ConditionsOnTheColumns) {
    const std::string d2 = "2_>=(2026-03-05)";
    const Row rows[] = {
        // Names and texts: exact, ignoring case, and their negations.
        {"7_=(\"a b\")", nullptr, "a b"},
        {"7_(abc)", nullptr, ""},
        {"7_~(abc)", nullptr, "ABC"},
        {"7_!~(abc)", nullptr, "alpha,Beta,gamma,a b"},
        {"7_>(b)", nullptr, "gamma"},
        {"7_<~(b)", nullptr, "alpha,ABC,a b"},
        // Patterns: anywhere in the text, anchored, negated, ignoring case; an operator other than
        // "!" before a pattern is a plain pattern test.
        {"8_[^Re:]", nullptr, "alpha"},
        {"8_![^Re:]", nullptr, "Beta,gamma,ABC,a b"},
        {"8_>[hello]", nullptr, "alpha,Beta"},
        {"8_~[HELLO$]", nullptr, "alpha,Beta"},
        {"8_[^$]", nullptr, "gamma,ABC"},
        {"0_[4]", nullptr, ""},  // a pattern on a number column searches the empty text
        // Dates in whole days, minutes or seconds, and as a count of seconds.
        {d2.c_str(), nullptr, "Beta,gamma"},
        {"2_=(2026-03-04 10:11)", nullptr, "alpha,a b"},
        {"2_=(2026-03-04 10:11:12)", nullptr, "alpha,a b"},
        {"2_<(2026-03-04 10:11:12)", nullptr, "ABC"},
        {"1400_>=(2026-03-06)", nullptr, "gamma"},
        // Numbers: decimal, octal after a leading 0, and the columns read from the status word.
        {"0_=(4)", nullptr, "alpha,Beta,a b"},
        {"0_=(026)", nullptr, "gamma"},
        {"6_>=(100)", nullptr, "alpha,Beta"},
        {"3_=(128)", nullptr, "alpha"},
        {"9_=(-7016)", nullptr, "alpha"},
        {"9_=(-7017)", nullptr, "Beta"},
        {"9_=(-7015)", nullptr, "gamma"},
        {"10_=(2)", nullptr, "ABC"},
        {"10_=(1)", nullptr, "a b"},
        {"30_=(1)", nullptr, kAll},
        // Pairs: the location, the thread and message ids in their written forms.
        {"4_=(3_4)", nullptr, "alpha"},
        {"4_!=(3_4)", nullptr, "Beta,gamma,ABC,a b"},
        {"4_=(junk)", nullptr, ""},
        {"4_!(junk)", nullptr, kAll},
        {"11_=(T-0000000A-0000002B)", nullptr, "alpha"},
        {"11_=([10:44])", nullptr, "Beta"},
        {"11_=(T-S0000002B)", nullptr, "alpha"},
        {"12_=(0000002B-0000000A)", nullptr, "alpha"},
        {"12_!=(S0000002C)", nullptr, "alpha,gamma,ABC,a b"},
        // The title (the subject or the name, the other when empty), the folder path.
        {"14_(alpha)", nullptr, "alpha"},
        {"14_(Re: hello)", nullptr, ""},
        {"14_(gamma)", nullptr, "gamma"},
        {"15_(/Mail/Inbox/)", nullptr, "alpha"},
        {"15_()", nullptr, "gamma,ABC,a b"},
        // Stored fields by the schema's kind: a number, a text, an unknown field (a number
        // compared with 0, any other value with the empty text).
        {"1100_>(15)", nullptr, "Beta"},
        {"1100_=(0)", nullptr, "gamma,ABC,a b"},
        {"1200_~(APPLE)", nullptr, "alpha"},
        {"1200_(\"banana\")", nullptr, "Beta"},
        {"1300_(0)", nullptr, kAll},
        {"1300_(7)", nullptr, ""},
        {"1300_!(abc)", nullptr, kAll},
        {"8098_=(7)", nullptr, "Beta"},
    };
    RunRows(rows, std::size(rows));
}

TEST(ListFilters, JoinsGroupsAndInvalidTexts) {
    const Row rows[] = {
        // Joins have no precedence: x | y * z is x or (y and z).
        {"1_=(5) | 1_=(6) * 0_=(4)", nullptr, "Beta"},
        {"1_=(6) * 0_=(4) | 1_=(5)", nullptr, ""},
        {"(1_=(6) * 0_=(22)) | 1_=(5)", nullptr, "Beta,gamma"},
        {"7_(alpha) 7_(Beta)", nullptr, ""},  // two conditions without a join: and
        {"(7_(alpha) | 7_(Beta)) * 0_(4)", nullptr, "alpha,Beta"},
        {"((((7_(alpha)))))", nullptr, "alpha"},
        {"() 7_(alpha)", nullptr, "alpha"},  // the closed empty group takes the condition after it
        {"()", nullptr, ""},
        {"7 _ (alpha)", nullptr, "alpha"},  // what stands between the id and '_' is passed over
        {"7_ = (alpha)", nullptr, "alpha"},
        {"7_=(a (b) c)", nullptr, ""},
        {"7_=(\"a)b\")", nullptr, ""},
        // Refused: unbalanced, no '_', nothing to compare, a join first or after an empty group,
        // an unterminated pattern, a pattern that does not compile, a field id past 16 bits.
        {"(7_=(a)", nullptr, "invalid"},
        {"7_=(a) )", nullptr, "invalid"},
        {"7=(a)", nullptr, "invalid"},
        {"7_=", nullptr, "invalid"},
        {"7_=(a", nullptr, "invalid"},
        {"| 7_(a)", nullptr, "invalid"},
        {"() * 7_(a)", nullptr, "invalid"},
        {"x", nullptr, "invalid"},
        {"[(((((", nullptr, "invalid"},
        {"8_[(((((", nullptr, "invalid"},
        {"[a*]{1000}", nullptr, "invalid"},
        {"8_[a*]{1000}", nullptr, "invalid"},
        {"8_[*a]", nullptr, "invalid"},
        {"70000_(1)", nullptr, "invalid"},
        // No text gives no filter.
        {"", nullptr, "-"},
        {"   ", nullptr, "-"},
        {nullptr, nullptr, "-"},
        {nullptr, "", "-"},
        {nullptr, "x;y", "-"},
    };
    RunRows(rows, std::size(rows));
}

TEST(ListFilters, AuthorSetsAndModes) {
    FakeContext c;
    const Row rows[] = {
        {nullptr, "5", "alpha,ABC"},
        {nullptr, "5;7", "alpha,Beta,ABC"},
        {nullptr, "Me", "Beta"},
        {nullptr, "me;!7", ""},
        {nullptr, "MyPeople", "gamma,a b"},
        {nullptr, "~5", "Beta,gamma,a b"},
        {nullptr, "~!5", kAll},  // an excluded id answers like an absent one: the negated set takes it
        {nullptr, "~", kAll},
        {nullptr, "5;;x;-3;7", "alpha,Beta,ABC"},
        // Both texts: the prefix of the expression joins the two verdicts (or without one).
        {"8_(x)", "7", "Beta,a b"},
        {"|_8_(x)", "7", "Beta,a b"},
        {"*_8_(hello)", "7", "Beta"},
        {"^_0_(4)", "5", "Beta,ABC,a b"},
        {"!*_8_(x)", "7", kAll},
        {"!|_8_(x)", "7", "alpha,gamma,ABC"},
        {"!^_0_(4)", "5", "alpha,gamma"},
        {"!7_(alpha)", "5", "Beta,gamma,a b"},  // '!' before anything else: neither
        {"!_7_(alpha)", "5", "Beta,gamma,a b"},
        {"!0_(4)", "5", "gamma"},
    };
    RunRows(rows, std::size(rows), &c);
    // "MyPeople" reads the desktop once; a desktop that cannot be read leaves the token out.
    c.peopleAsks = 0;
    c.peopleReadable = false;
    EXPECT_EQ(Verdicts(c, nullptr, "MyPeople;5"), "alpha,ABC");
    EXPECT_EQ(Verdicts(c, nullptr, "MyPeople"), "-");
    EXPECT_EQ(c.peopleAsks, 2);
}

TEST(ListFilters, SchemaAskedOncePerFieldAndOnlyForStoredFields) {
    FakeContext c;
    std::unique_ptr<MLItemFilter> f;
    ASSERT_TRUE(BuildItemFilter(c, &f, "1100_(1) | 1100_(2) | 1200_(a) | 7_(a) | 8021_(a) | 8200_(3)", nullptr));
    EXPECT_EQ(c.kindAsks, 2);
    // In a calendar, 1002 and 1005 are numbers of their own.
    FakeContext cal;
    cal.calendar = true;
    cal.kinds[1002] = 0;
    ASSERT_TRUE(BuildItemFilter(cal, &f, "1002_(0)", nullptr));
    EXPECT_EQ(cal.kindAsks, 0);
    EXPECT_TRUE(f->nodes[0].isNumber && f->nodes[0].calendar);
    ASSERT_TRUE(BuildItemFilter(c, &f, "1002_(0)", nullptr));
    EXPECT_FALSE(f->nodes[0].isNumber);
}

TEST(ListFilters, BadInputIsBoundedAndRefusedWhole) {
    FakeContext c;
    // 8 KB of conditions; as deep a nesting as 8 KB holds, evaluated without recursion.
    std::string wide;
    while (wide.size() < 8192) wide += "7_(nothing) | ";
    wide += "7_(Beta)";
    EXPECT_EQ(Verdicts(c, wide.c_str(), nullptr), "Beta");
    std::string deep = std::string(4000, '(') + "7_(gamma)" + std::string(4000, ')');
    EXPECT_EQ(Verdicts(c, deep.c_str(), nullptr), "gamma");
    std::string open = std::string(8192, '(');
    EXPECT_EQ(Verdicts(c, open.c_str(), nullptr), "invalid");
    std::string closes = "7_(a)" + std::string(8192, ')');
    EXPECT_EQ(Verdicts(c, closes.c_str(), nullptr), "invalid");
    // A pattern of 2047 characters compiles, one more is refused.
    std::string pattern(2047, 'a');
    EXPECT_EQ(Verdicts(c, ("8_[" + pattern + "]").c_str(), nullptr), "");
    EXPECT_EQ(Verdicts(c, ("8_[" + pattern + "a]").c_str(), nullptr), "invalid");
    // A pattern with a repeated group.
    EXPECT_EQ(Verdicts(c, "7_[\\(a*\\)*b]", nullptr), "a b");
    // 10,000 ids in a set.
    std::string ids;
    for (int i = 1; i <= 10000; i++) ids += std::to_string(i * 2 + 1) + ";";
    std::unique_ptr<MLItemFilter> f;
    ASSERT_TRUE(BuildItemFilter(c, &f, nullptr, ids.c_str()));
    EXPECT_EQ(f->ids->Count(), 10000);
    EXPECT_EQ(Verdicts(c, nullptr, ids.c_str()), kAll);
    // A token longer than 256 characters is cut, numbers past 32 bits are the largest.
    EXPECT_EQ(Verdicts(c, nullptr, ("7" + std::string(300, '0')).c_str()), "");
}

// Group filters: the groups of rows a quantifier keeps.
TEST(ListFilters, GroupQuantifiers) {
    FakeContext c;
    const std::vector<MLItem> items = Fixture();
    const MLItem* alphaBeta[] = {&items[0], &items[1]};     // authors 5 and 7, both type 4
    const MLItem* gammaABC[] = {&items[2], &items[3]};      // authors 9 and 5, types 22 and 2
    const MLItem* withHole[] = {nullptr, &items[4], nullptr};  // rows without an item are passed over
    const struct {
        const char* expression;
        const char* ids;
        const char* verdicts;  // alphaBeta, gammaABC, withHole
    } rows[] = {
        {"{0_(4)", nullptr, "101"},
        {"}0_(4)", nullptr, "010"},
        {"$0_(4)", nullptr, "101"},
        {"0_(4)", nullptr, "101"},
        {"%0_(4)", nullptr, "010"},
        {"%_7_[a]", nullptr, "010"},
        {nullptr, "{5;7", "100"},
        {nullptr, "}5", "001"},
        {nullptr, "%5", "111"},
        {"*_{0_(4)", "5", "100"},
        {"|_}0_(4)", "{11", "011"},
    };
    for (const auto& r : rows) {
        std::unique_ptr<MLItemGroupFilter> g;
        ASSERT_TRUE(BuildGroupFilter(c, &g, r.expression, r.ids)) << r.expression;
        std::string got;
        got += g->Passes(alphaBeta, 2) ? '1' : '0';
        got += g->Passes(gammaABC, 2) ? '1' : '0';
        got += g->Passes(withHole, 3) ? '1' : '0';
        EXPECT_EQ(got, r.verdicts) << "row: expression '" << (r.expression ? r.expression : "(none)") << "' ids '"
                                   << (r.ids ? r.ids : "(none)") << "'";
    }
    std::unique_ptr<MLItemGroupFilter> g;
    EXPECT_FALSE(BuildGroupFilter(c, &g, "", nullptr));
    EXPECT_FALSE(BuildGroupFilter(c, &g, "{", nullptr));
    EXPECT_FALSE(BuildGroupFilter(c, &g, "{(7_(a)", nullptr));
    EXPECT_FALSE(BuildGroupFilter(c, &g, nullptr, nullptr));
    EXPECT_EQ(g, nullptr);
}

// The callbacks' operations, and a view that holds a filter: shown items, copies, comparisons,
// and every filter freed once (the sanitized run finds one that is not).
TEST(ListFilters, CallbacksHoldCopyCompareAndFree) {
    FakeContext c;
    std::unique_ptr<MLItemFilter> f, same, other;
    ASSERT_TRUE(BuildItemFilter(c, &f, "0_(4) * 8_~[hello]", "7"));
    ASSERT_TRUE(BuildItemFilter(c, &same, "0_(4) * 8_~[hello]", "7"));
    ASSERT_TRUE(BuildItemFilter(c, &other, "0_(4) * 8_~[hello]", "5"));
    void* a = f.get();
    void* b = same.get();
    void* d = other.get();
    EXPECT_EQ(ItemFilterCallback(nullptr, &a, 2, &b), 1);
    EXPECT_EQ(ItemFilterCallback(nullptr, &a, 2, &d), 0);
    void* copy = nullptr;
    ASSERT_EQ(ItemFilterCallback(nullptr, &a, 3, &copy), 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, a);
    EXPECT_EQ(ItemFilterCallback(nullptr, &a, 2, &copy), 1);
    EXPECT_EQ(ItemFilterCallback(nullptr, &copy, 1, nullptr), 1);
    EXPECT_EQ(copy, nullptr);
    // Without a filter, or an item, every answer is no.
    void* none = nullptr;
    const std::vector<MLItem> items = Fixture();
    EXPECT_EQ(ItemFilterCallback(&items[0], &none, 0, nullptr), 0);
    EXPECT_EQ(ItemFilterCallback(nullptr, &a, 0, nullptr), 0);
    EXPECT_EQ(ItemFilterCallback(&items[0], nullptr, 0, nullptr), 0);

    ViewFilter view;
    void* data = f.release();
    view.SetCustomFilter(ItemFilterCallback, &data);
    EXPECT_EQ(data, nullptr);
    std::string shown;
    for (const MLItem& m : items)
        if (view.ShowsItem(&m)) shown += reinterpret_cast<const char*>(m.name + 1) + std::string(";");
    EXPECT_EQ(shown, "alpha;Beta;");  // gamma is deleted: the view leaves it out before asking
    ViewFilter copied;
    copied.CopyFrom(view);
    EXPECT_NE(copied.CheckData, view.CheckData);
    EXPECT_TRUE(copied.Equals(view));
    ViewFilter differing;
    data = other.release();
    differing.SetCustomFilter(ItemFilterCallback, &data);
    EXPECT_FALSE(differing.Equals(view));
    view.Reset();
    EXPECT_EQ(view.Check, nullptr);
    EXPECT_TRUE(copied.ShowsItem(&items[1]));
}

// A group filter in a grouped row map: the groups it refuses leave the map whole.
TEST(ListFilters, GroupFilterInARowMap) {
    FakeContext c;
    CRecordDataStore store(0);
    // Groups by the thread (field 38): alpha and Beta in one, a b alone.
    std::vector<MLItem> items = Fixture();
    MLItem::SetThreadID64(&items[1], 43, 10);
    MLItem::SetThreadID64(&items[4], 99, 10);
    for (int32_t i : {0, 1, 4}) {
        items[size_t(i)].Index = i;
        ASSERT_EQ(store.SetItem(i, &items[size_t(i)]), 0);
    }
    for (const char* text : {"{8_[hello]", "}8_[hello]"}) {
        std::unique_ptr<MLItemGroupFilter> g;
        ASSERT_TRUE(BuildGroupFilter(c, &g, text, nullptr));
        ViewFilter f;
        f.SortColumn = 9;
        f.GroupColumn = 38;
        f.ShowFlags = ViewFilter::kAscending;
        void* data = g.release();
        f.SetGroupFilter(GroupFilterCallback, &data);
        CInetRowMap map;
        map.AttachStore(&store);
        map.SetFilter(&f);
        map.Rebuild();
        std::vector<int32_t> rows;
        for (int32_t d = 0; d < map.RowCount(); d++) rows.push_back(map.RowAt(d));
        if (text[0] == '{') EXPECT_EQ(rows, (std::vector<int32_t>{1, 0})) << text;  // by subject: "Re: hello" after "hello"
        else EXPECT_EQ(rows, std::vector<int32_t>{4}) << text;
    }
}

}  // namespace
