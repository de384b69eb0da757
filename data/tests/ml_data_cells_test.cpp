// Listing cells: values by column in each requested kind, orders and hashes by column, writing a
// text cell back, unread counts, and the list-data class chosen by container kind.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "charset/crc.h"
#include "data/ml_data.h"
#include "mgp/mgp_api.h"
#include "zp/zp_endian.h"
#include "zp/zp_numtext.h"
#include "zp/zp_resource.h"

namespace {

std::string PStr(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

void PutText(MLItem* m, uint16_t id, const std::string& s) {
    uint8_t buf[256];
    buf[0] = uint8_t(s.size());
    std::memcpy(buf + 1, s.data(), s.size());
    ASSERT_TRUE(MLItem::SetFieldData(m, id, 0, buf, s.size() + 1));
}

void PutLong(MLItem* m, uint16_t id, int32_t v) {
    uint8_t b[4];
    ZPPutBE32(b, uint32_t(v));
    ASSERT_TRUE(MLItem::SetFieldData(m, id, 14, b, 4));
}

MLItem CellsItem(uint8_t type, uint16_t flagWord = 0, uint8_t subType = 0) {
    MLItem m;
    m.ObjType = m.typeBlock[0] = type;
    m.SubType = m.typeBlock[1] = subType;
    MLItem::SetStatus(&m, flagWord);
    return m;
}

void SetDate(MLItem* m, uint32_t date) { ZPPutBE32(m->typeBlock + 2, date); }

std::string Text(CMessageListData& d, int32_t row, int32_t column, int32_t* status = nullptr) {
    tCellData c;
    c.kind = kCellText;
    int32_t r = d.GetCellData(row, column, &c);
    if (status) *status = r;
    return std::string(c.Text());
}

int32_t Int(CMessageListData& d, int32_t row, int32_t column, int32_t* status = nullptr) {
    tCellData c;
    c.kind = kCellInteger;
    int32_t r = d.GetCellData(row, column, &c);
    if (status) *status = r;
    EXPECT_EQ(c.kind, kCellInteger) << "column " << column;
    return c.intValue;
}

std::vector<std::string> gLog;
int CaptureLog(int level, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    gLog.push_back(std::to_string(level) + ":" + buf);
    return 0;
}

class LogCapture {
public:
    LogCapture() : saved_(MGPTraceHook) {
        gLog.clear();
        MGPTraceHook = CaptureLog;
    }
    ~LogCapture() { MGPTraceHook = saved_; }

private:
    MGPTraceFn saved_;
};

// List data whose columns come from a table of the test instead of a schema.
class ColumnListData : public CMessageListData {
public:
    ColumnListData() : CMessageListData(200, nullptr) {}
    bool LookupColumn(int32_t fieldID, CellColumnInfo* out) const override {
        for (const auto& c : columns)
            if (c.first == fieldID) {
                *out = c.second;
                return true;
            }
        return false;
    }
    std::vector<std::pair<int32_t, CellColumnInfo>> columns;
};

TEST(MLDataCellsTest, EmptyRowAnswersMissingEverywhere) {
    CMessageListData d(200, nullptr);
    MLItem m = CellsItem(4);
    ASSERT_EQ(0, d.SetItem(2, &m));  // rows 0 and 1 stay empty
    for (int32_t column : {0, 2, 6, 8, 14, 31, 1001, 8308}) {
        tCellData c;
        EXPECT_EQ(kCellMissing, d.GetCellData(1, column, &c)) << column;
        EXPECT_EQ(kCellMissing, d.GetCellData(7, column, &c)) << "past the end, column " << column;
    }
    EXPECT_EQ(-1, d.CompareCells(1, 2, 8, 0));
    EXPECT_EQ(1, d.CompareCells(2, 1, 8, 0));
    EXPECT_EQ(-1, d.HashCell(1, 2));
    EXPECT_EQ(-1, d.HashCell(-5, 2));
}

TEST(MLDataCellsTest, FixedColumnsAsIntegers) {
    CMessageListData d(200, nullptr);
    struct Case {
        const char* what;
        int32_t column;
        std::function<void(MLItem*)> setup;
        int32_t expected;
    } cases[] = {
        {"subtype is signed", 1, [](MLItem* m) { m->SubType = 0xFE; }, -2},
        {"status bytes reversed", 3, [](MLItem* m) { MLItem::SetStatus(m, 0x0080); }, INT32_MIN},
        {"status sign-extended", 3, [](MLItem* m) { MLItem::SetStatus(m, 0x8000); }, 0x0080FFFF},
        {"icon word", 5, [](MLItem* m) { m->icon = 77; }, 77},
        {"default icon", 5, [](MLItem* m) { uint16_t v = 1234; std::memcpy(m->typeBlock + 12, &v, 2); }, 1234},
        {"attachment", 10, [](MLItem* m) { MLItem::SetStatus(m, 0x2000); }, 7021},
        {"attachment variant", 10, [](MLItem* m) { MLItem::SetStatus(m, 0x2100); }, 1054},
        {"no attachment", 10, [](MLItem* m) { MLItem::SetStatus(m, 0x0100); }, 0},
        {"system id", 13, [](MLItem* m) { PutLong(m, 40, 4242); }, 4242},
        {"options little-endian", 17, [](MLItem* m) { uint8_t b[2] = {1, 0}; MLItem::SetFieldData(m, 37, 101, b, 2); },
         0x01000000},
        {"options negative", 17, [](MLItem* m) { uint8_t b[2] = {0xFF, 0xFF}; MLItem::SetFieldData(m, 37, 101, b, 2); },
         -1},
        {"options absent", 17, [](MLItem*) {}, 0},
        {"charset", 19, [](MLItem* m) { m->codePage = 1252; }, 1252},
        {"uid", 20, [](MLItem* m) { m->UID = 99; }, 99},
        {"name attributes 1", 21, [](MLItem* m) { m->userClass = 0x0102; }, 0x02010000},
        {"name attributes 2", 22, [](MLItem* m) { m->status = 0x01020304; }, 0x04030201},
        {"selected", 24, [](MLItem* m) { m->flags = 0x100; }, 5},
        {"not selected", 24, [](MLItem* m) { m->flags = 0x80; }, 0},
        {"form id", 25, [](MLItem* m) { m->FormID = 81; }, 81},
        {"not approved", 30, [](MLItem* m) { MLItem::SetStatus(m, 0x0002); }, 2037},
        {"approved", 30, [](MLItem*) {}, 2039},
        {"type as number", 0, [](MLItem* m) { m->ObjType = 4; }, 250 * 65536 + 5},
        {"what as number", 26, [](MLItem* m) { m->SubType = 21; }, 132 * 65536 + 22},
    };
    int32_t row = 0;
    for (const Case& c : cases) {
        MLItem m = CellsItem(4);
        c.setup(&m);
        ASSERT_EQ(0, d.SetItem(row, &m));
        int32_t status = -1;
        EXPECT_EQ(c.expected, Int(d, row, c.column, &status)) << c.what;
        EXPECT_EQ(0, status) << c.what;
        row++;
    }
}

TEST(MLDataCellsTest, FlagIcons) {
    CMessageListData d(200, nullptr);
    struct Case {
        uint8_t type;
        uint16_t flags;
        int32_t icon;
    } cases[] = {
        {14, 0x0080, 7019},  // unread chat
        {14, 0x0090, 7015},  // deleted wins
        {4, 0x0010, 7015},   {4, 0x0080, 7016},  {4, 0x0000, 0},     {4, 0x00A8, 7016},
        {4, 0x0028, 0},      {4, 0x0088, 7026},  {4, 0x0008, 7017},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        MLItem m = CellsItem(cases[i].type, cases[i].flags);
        ASSERT_EQ(0, d.SetItem(int32_t(i), &m));
        EXPECT_EQ(cases[i].icon, Int(d, int32_t(i), 9)) << i;
    }
}

TEST(MLDataCellsTest, TextColumns) {
    CMessageListData d(200, nullptr);
    MLItem m = CellsItem(6);
    PutText(&m, 8010, "report.pdf");
    PutText(&m, 9, "Quarterly");
    PutText(&m, 26, "a, b");
    ZPPutBE16(m.typeBlock + 8, 3);
    ZPPutBE16(m.typeBlock + 10, uint16_t(-2));
    ASSERT_TRUE(MLItem::SetThreadID64(&m, 7, 0x01020304));
    PutText(&m, 8018, "Mail");
    uint8_t second[] = {5, 'I', 'n', 'b', 'o', 'x'};
    // A second record of the same id: the path lists both.
    ASSERT_TRUE(MLItem::AppendFieldBytes(&m, "\x1f\x52\x00\x08\x00\x00", 6));
    ASSERT_TRUE(MLItem::AppendFieldBytes(&m, second, sizeof second));
    MLItem::DropIndex(&m);
    ASSERT_EQ(0, d.SetItem(0, &m));
    EXPECT_EQ("report.pdf", Text(d, 0, 7));
    EXPECT_EQ("Quarterly", Text(d, 0, 8));
    EXPECT_EQ("(   -2,    3)", Text(d, 0, 4));
    EXPECT_EQ("[16909060:7]", Text(d, 0, 11));
    EXPECT_EQ("", Text(d, 0, 12));
    EXPECT_EQ("/Mail/Inbox", Text(d, 0, 15));
    EXPECT_EQ("a, b", Text(d, 0, 28));
    EXPECT_EQ("File", Text(d, 0, 0));
    // Natural kind: the column decides.
    tCellData c;
    ASSERT_EQ(0, d.GetCellData(0, 8, &c));
    EXPECT_EQ(kCellText, c.kind);
    tCellData date;
    SetDate(d.GetItem(0), 123456);
    ASSERT_EQ(0, d.GetCellData(0, 2, &date));
    EXPECT_EQ(kCellDateTime, date.kind);
    EXPECT_EQ(123456u, date.Date());
}

TEST(MLDataCellsTest, TitleRules) {
    CMessageListData d(200, nullptr);
    struct Case {
        std::string name, subject, title;
    } cases[] = {
        {"Alice", "", "Alice"},
        {"Alice", "Lunch", "Alice / Lunch"},
        {"", "Lunch", " / Lunch"},
        {std::string(200, 'n'), std::string(60, 's'), std::string(200, 'n')},
        {std::string(200, 'n'), std::string(51, 's'), std::string(200, 'n') + " / " + std::string(51, 's')},
        {std::string(200, 'n'), std::string(52, 's'), std::string(200, 'n')},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        MLItem m = CellsItem(4);
        PutText(&m, 8010, cases[i].name);
        if (!cases[i].subject.empty()) PutText(&m, 9, cases[i].subject);
        ASSERT_EQ(0, d.SetItem(int32_t(i), &m));
        std::string t = Text(d, int32_t(i), 14);
        EXPECT_EQ(cases[i].title, t) << i;
        EXPECT_EQ(cases[i].title.size(), t.size()) << i;
    }
}

TEST(MLDataCellsTest, SizeTexts) {
    CMessageListData d(200, nullptr);
    struct Case {
        uint8_t type;
        uint64_t size;
        const char* text;
    } cases[] = {
        {2, 5000, "-"}, {1, 5000, "-"}, {10, 5000, "-"}, {6, 1000, "1000"},
        {6, 1536, "1.5K"}, {6, 15ull << 20, "15M"}, {4, 0, "0"},
        // Large sizes: whatever the size formatter writes for them, in 64 bits.
        {6, 5ull << 39, nullptr}, {6, ~0ull, nullptr}, {4, 0x100000000ull, nullptr},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        MLItem m = CellsItem(cases[i].type);
        m.size = cases[i].size;
        ASSERT_EQ(0, d.SetItem(int32_t(i), &m));
        std::string expected;
        if (cases[i].text) {
            expected = cases[i].text;
        } else {
            unsigned char s[256];
            ZPFormatSize(cases[i].size, false, s);
            expected = PStr(s);
            unsigned char low[256];
            ZPFormatSize(uint32_t(cases[i].size), false, low);
            EXPECT_NE(expected, PStr(low)) << "the case must tell 64 bits from 32";
        }
        EXPECT_EQ(expected, Text(d, int32_t(i), 6)) << i;
    }
}

TEST(MLDataCellsTest, FieldColumnsByRequestedKind) {
    ColumnListData d;
    CellColumnInfo choice;
    choice.type = 2;
    choice.formID = 250;  // the object-type names
    CellColumnInfo named;
    named.type = 64;
    named.choices = "Low=1;Normal;High=5;";
    named.defaultValue = 2;
    CellColumnInfo number;
    number.type = 8;
    number.defaultValue = 17;
    d.columns = {{1100, choice}, {1101, named}, {1102, number}, {1103, number}};
    MLItem m = CellsItem(4);
    PutLong(&m, 1100, 3);      // string 4 of the type names
    PutLong(&m, 1104, 40000);  // past the list
    PutText(&m, 1105, "42");
    uint8_t bin[3] = {1, 2, 3};
    MLItem::SetFieldData(&m, 1106, 101, bin, 3);
    PutLong(&m, 1101, 5);
    ASSERT_EQ(0, d.SetItem(0, &m));
    MLItem other = CellsItem(4);
    PutLong(&other, 1100, 300);  // no such string: the number
    ASSERT_EQ(0, d.SetItem(1, &other));

    int32_t st = -1;
    EXPECT_EQ("Conference Item", Text(d, 0, 1100, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ("300", Text(d, 1, 1100, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ("High", Text(d, 0, 1101, &st));
    EXPECT_EQ("Normal", Text(d, 1, 1101, &st)) << "absent field: the default value names it";
    // An integer field without a column: the decimal text, but 7123 stays the answer.
    EXPECT_EQ("40000", Text(d, 0, 1104, &st));
    EXPECT_EQ(kCellMissing, st);
    EXPECT_EQ("42", Text(d, 0, 1105, &st));
    EXPECT_EQ(0, st);
    EXPECT_EQ(42, Int(d, 0, 1105, &st));
    EXPECT_EQ(3, Int(d, 0, 1100, &st));
    EXPECT_EQ(17, Int(d, 0, 1103, &st)) << "absent: the column's default";
    tCellData c;
    c.kind = kCellInteger;
    EXPECT_EQ(kCellMissing, d.GetCellData(0, 1107, &c)) << "absent, no column";
    c = tCellData{};
    c.kind = kCellBytes;
    ASSERT_EQ(0, d.GetCellData(0, 1106, &c));
    ASSERT_EQ(3u, c.length);
    EXPECT_EQ(0, std::memcmp(c.data, bin, 3));
    c = tCellData{};
    c.kind = kCellBytes;
    EXPECT_EQ(kCellMissing, d.GetCellData(0, 1105, &c));
    c = tCellData{};
    EXPECT_EQ(kCellMissing, d.GetCellData(0, 1106, &c)) << "binary data has no natural value";
    c = tCellData{};
    ASSERT_EQ(0, d.GetCellData(0, 1104, &c));
    EXPECT_EQ(kCellInteger, c.kind);
    EXPECT_EQ(40000, c.intValue);
}

TEST(MLDataCellsTest, UnknownColumnsAndKindsAreMissingAndLogged) {
    CMessageListData d(200, nullptr);
    MLItem m = CellsItem(4);
    const char z[] = "zero-terminated";
    MLItem::SetFieldData(&m, 1200, 100, z, sizeof z);
    ASSERT_EQ(0, d.SetItem(0, &m));
    LogCapture log;
    for (int32_t column : {7123, 1201, 65535, -4, 1 << 20}) {
        tCellData c;
        EXPECT_EQ(kCellMissing, d.GetCellData(0, column, &c)) << column;
    }
    EXPECT_TRUE(gLog.empty());
    tCellData c;
    c.kind = kCellText;
    EXPECT_EQ(kCellMissing, d.GetCellData(0, 1200, &c));
    ASSERT_EQ(1u, gLog.size());
    EXPECT_EQ("2:GetCellData col kind <1> undefined\n", gLog[0]);
    c = tCellData{};
    c.kind = kCellReal;
    MLItem n = CellsItem(4);
    PutText(&n, 1300, "x");
    ASSERT_EQ(0, d.SetItem(1, &n));
    EXPECT_EQ(kCellMissing, d.GetCellData(1, 1300, &c));
    ASSERT_EQ(2u, gLog.size());
    EXPECT_EQ("2:GetCellData col kind <4> undefined\n", gLog[1]);
}

TEST(MLDataCellsTest, SubjectPrefixesAreIgnored) {
    struct Case {
        const char* subject;
        const char* stripped;
    } cases[] = {
        {"Re: Hello", "Hello"},      {"Re[2]: Hello", "Hello"}, {"Fwd: Hello", "Hello"},
        {"Re:Hello", "Re:Hello"},    {"Re", "Re"},              {"Re: ", ""},
        {"Hello: there", "Hello: there"}, {"Fw: Hello", "Fw: Hello"}, {"Re Re: x", "x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        unsigned char in[256], out[256];
        in[0] = uint8_t(std::strlen(c.subject));
        std::memcpy(in + 1, c.subject, in[0]);
        StripSubjectPrefix(in, out);
        EXPECT_EQ(c.stripped, PStr(out)) << c.subject;
    }
    // The markers come from the string list, not from the code.
    unsigned char p[256];
    ASSERT_TRUE(GetListString(p, 142, 1, 9));
    EXPECT_EQ("Re", PStr(p));

    CMessageListData d(200, nullptr);
    const char* subjects[] = {"Re: beta", "alpha", "Fwd: Gamma", "Re[3]: ALPHA"};
    for (int i = 0; i < 4; i++) {
        MLItem m = CellsItem(4);
        PutText(&m, 9, subjects[i]);
        ASSERT_EQ(0, d.SetItem(i, &m));
    }
    EXPECT_GT(0, d.CompareCells(0, 2, 8, 0));  // beta < Gamma
    EXPECT_LT(0, d.CompareCells(0, 1, 8, 0));  // beta > alpha
    EXPECT_EQ(0, d.CompareCells(1, 3, 8, 0));  // alpha = ALPHA by the locale
    EXPECT_EQ(0, d.CompareCells(1, 3, 8 | int32_t(0x80000000u), 0)) << "the descending bit is ignored";
}

TEST(MLDataCellsTest, SubjectGroupsByThread) {
    CMessageListData d(200, nullptr);
    struct Row {
        uint32_t high, low;
        const char* subject;
    } rows[] = {{0, 5, "b"}, {0, 5, "a"}, {0, 6, "a"}, {0, 0, "x"}, {0, 0, "Re: x"}, {0, 0, ""}, {0, 0, ""}};
    for (int i = 0; i < int(std::size(rows)); i++) {
        MLItem m = CellsItem(4);
        if (rows[i].high || rows[i].low) {
            ASSERT_TRUE(MLItem::SetThreadID64(&m, rows[i].low, rows[i].high));
        }
        PutText(&m, 9, rows[i].subject);
        ASSERT_EQ(0, d.SetItem(i, &m));
    }
    EXPECT_EQ(0, d.CompareCells(0, 1, 8, 1)) << "same thread, different subjects";
    EXPECT_GT(0, d.CompareCells(1, 2, 8, 1));
    EXPECT_LT(0, d.CompareCells(2, 1, 8, 2));
    EXPECT_EQ(0, d.CompareCells(3, 4, 8, 1)) << "no thread: stripped subjects";
    EXPECT_GT(0, d.CompareCells(5, 6, 8, 1)) << "empty subjects: row order";
    EXPECT_LT(0, d.CompareCells(6, 5, 8, 1));
    EXPECT_LT(0, d.CompareCells(0, 1, 8, 0)) << "sort order: subjects only";
    EXPECT_EQ(d.HashCell(0, 8), d.HashCell(1, 8));
    EXPECT_EQ(5, d.HashCell(1, 8));
    EXPECT_NE(d.HashCell(1, 8), d.HashCell(2, 8));
}

TEST(MLDataCellsTest, OrderWordComparesThreeWay) {
    CMessageListData d(200, nullptr);
    struct Row {
        uint32_t order, date;
    } rows[] = {{0x80000001u, 0}, {1, 0}, {0, 0}, {0xFFFFFFFFu, 0}, {7, 100}, {7, 50}};
    for (int i = 0; i < int(std::size(rows)); i++) {
        MLItem m = CellsItem(4);
        m.sequence = rows[i].order;
        SetDate(&m, rows[i].date);
        ASSERT_EQ(0, d.SetItem(i, &m));
    }
    // A 32-bit difference would call 0x80000001 smaller than 1 and 0xFFFFFFFF smaller than 0.
    EXPECT_LT(0, d.CompareCells(0, 1, 31, 0));
    EXPECT_GT(0, d.CompareCells(1, 0, 31, 0));
    EXPECT_LT(0, d.CompareCells(3, 2, 31, 0));
    EXPECT_GT(0, d.CompareCells(2, 3, 31, 0));
    EXPECT_LT(0, d.CompareCells(4, 5, 31, 0)) << "equal order words: by date";
    EXPECT_EQ(0, d.CompareCells(4, 4, 31, 0));
}

TEST(MLDataCellsTest, OrderingOptionsAndRanks) {
    CMessageListData d(200, nullptr);
    MLItem msg = CellsItem(4);
    PutText(&msg, 8010, "a");
    MLItem deleted = CellsItem(4, 0x0010);
    PutText(&deleted, 8010, "b");
    MLItem folder = CellsItem(2, 0, 1);
    PutText(&folder, 8010, "c");
    MLItem unread = CellsItem(4, 0x0080);
    PutText(&unread, 8010, "d");
    ASSERT_EQ(0, d.SetItem(0, &msg));
    ASSERT_EQ(0, d.SetItem(1, &deleted));
    ASSERT_EQ(0, d.SetItem(2, &folder));
    ASSERT_EQ(0, d.SetItem(3, &unread));
    EXPECT_GT(0, d.CompareCells(0, 1, 7, 0)) << "by name";
    d.deletedFirst = true;
    EXPECT_LT(0, d.CompareCells(0, 1, 7, 0));
    d.deletedFirst = false;
    EXPECT_GT(0, d.CompareCells(0, 2, 7, 0));
    d.foldersFirst = true;
    EXPECT_LT(0, d.CompareCells(0, 2, 7, 0));
    d.foldersFirst = false;
    d.unreadFirst = true;
    EXPECT_LT(0, d.CompareCells(0, 3, 7, 0));
    d.unreadFirst = false;

    // Status ranks: deleted 4096 above unread 2048 above read.
    EXPECT_LT(0, d.CompareCells(1, 3, 9, 0));
    EXPECT_LT(0, d.CompareCells(3, 0, 9, 0));
    EXPECT_EQ(4 + 96 + 1024, GetStatusRank(&msg));
    EXPECT_EQ(4 + 96 + 1024 + 4096, GetStatusRank(&deleted));
    MLItem marked = CellsItem(4, 0x0008 | 0x0020);
    uint8_t opt[2] = {0x25, 0};  // b & 1, (b >> 2) & 7 = 1, (b >> 5) & 7 = 1
    MLItem::SetFieldData(&marked, 37, 101, opt, 2);
    EXPECT_EQ(7 + 112 + 256 + 512, GetStatusRank(&marked));
    EXPECT_EQ(int64_t(GetStatusRank(&deleted)), d.HashCell(1, 9));

    struct RankCase {
        uint8_t type, sub;
        uint16_t flags;
        int32_t rank;
    } ranks[] = {{0, 0, 0, 100}, {24, 0, 0, 90}, {2, 5, 0, 80}, {4, 5, 0, 70}, {4, 5, 0x1000, -1}, {4, 0, 0, -1}};
    for (const RankCase& r : ranks) {
        MLItem m = CellsItem(r.type, r.flags, r.sub);
        EXPECT_EQ(r.rank, GetTypeRank(&m)) << int(r.type) << "/" << int(r.sub);
    }
}

TEST(MLDataCellsTest, NameAndTypeOrdersHigherRowFirstOnTies) {
    CMessageListData d(200, nullptr);
    for (int i = 0; i < 3; i++) {
        MLItem m = i == 2 ? CellsItem(24) : CellsItem(4);
        PutText(&m, 8010, "same");
        ASSERT_EQ(0, d.SetItem(i, &m));
    }
    EXPECT_LT(0, d.CompareCells(0, 1, 27, 0));
    EXPECT_GT(0, d.CompareCells(1, 0, 27, 0));
    EXPECT_LT(0, d.CompareCells(0, 2, 27, 0)) << "the mailbox ranks higher and comes first";
    uint8_t stored[] = {4, 's', 'a', 'm', 'e'};
    EXPECT_EQ(int64_t(uint64_t(90) << 32 | CalcCRC32(stored, sizeof stored)), d.HashCell(2, 27));
}

TEST(MLDataCellsTest, DatesAndSizesCompareAndHash) {
    CMessageListData d(200, nullptr);
    uint32_t dates[] = {86400 * 10 + 5, 86400 * 10 + 80000, 86400 * 11, 0x90000000u};
    uint64_t sizes[] = {1ull << 40, 5, 5, 0};
    for (int i = 0; i < 4; i++) {
        MLItem m = CellsItem(4);
        SetDate(&m, dates[i]);
        m.size = sizes[i];
        ASSERT_EQ(0, d.SetItem(i, &m));
    }
    EXPECT_GT(0, d.CompareCells(0, 1, 2, 0));
    EXPECT_EQ(0, d.CompareCells(0, 1, 2, 1)) << "one day";
    EXPECT_GT(0, d.CompareCells(1, 2, 2, 1));
    EXPECT_GT(0, d.CompareCells(3, 0, 2, 0)) << "dates compare signed outside grouping";
    EXPECT_LT(0, d.CompareCells(3, 0, 2, 1)) << "days compare unsigned";
    EXPECT_EQ(10, d.HashCell(0, 2));
    EXPECT_LT(0, d.CompareCells(0, 1, 6, 0));
    EXPECT_EQ(0, d.CompareCells(1, 2, 6, 0));
    EXPECT_GT(0, d.CompareCells(3, 1, 6, 0));
    EXPECT_EQ(int64_t(1) << 40, d.HashCell(0, 6));
}

TEST(MLDataCellsTest, SchemaColumnsCompareAndHashByKind) {
    ColumnListData d;
    CellColumnInfo text, number, date;
    text.type = 0;
    number.type = 32;
    date.type = 16;
    d.columns = {{1500, text}, {1501, number}, {1502, date}};
    int32_t nums[] = {-5, 3, 3};
    const char* texts[] = {"b", "A", "a"};
    uint32_t dates[] = {86400 * 3 + 1, 86400 * 3 + 2, 0x80000000u};
    for (int i = 0; i < 3; i++) {
        MLItem m = CellsItem(4);
        PutText(&m, 1500, texts[i]);
        PutLong(&m, 1501, nums[i]);
        PutLong(&m, 1502, int32_t(dates[i]));
        ASSERT_EQ(0, d.SetItem(i, &m));
    }
    EXPECT_LT(0, d.CompareCells(0, 1, 1500, 0));
    EXPECT_EQ(0, d.CompareCells(1, 2, 1500, 0));
    EXPECT_GT(0, d.CompareCells(0, 1, 1501, 0));
    EXPECT_EQ(0, d.CompareCells(1, 2, 1501, 0));
    EXPECT_EQ(0, d.CompareCells(0, 1, 1502, 1)) << "same day";
    EXPECT_LT(0, d.CompareCells(2, 0, 1502, 1)) << "days unsigned";
    EXPECT_GT(0, d.CompareCells(2, 0, 1502, 0)) << "signed outside grouping";
    EXPECT_EQ(-5, d.HashCell(0, 1501));
    uint8_t stored[] = {1, 'b'};
    EXPECT_EQ(int64_t(CalcCRC32(stored, 2)), d.HashCell(0, 1500));
}

TEST(MLDataCellsTest, SetCellDataWritesTextFields) {
    CMessageListData d(200, nullptr);
    MLItem m = CellsItem(4);
    PutText(&m, 9, "old");
    ASSERT_EQ(0, d.SetItem(0, &m));
    tCellData t;
    t.SetText("new subject");
    EXPECT_EQ(0, d.SetCellData(0, 8, &t));
    EXPECT_EQ("new subject", Text(d, 0, 8));
    EXPECT_EQ(0, d.SetCellData(0, 7, &t));
    EXPECT_EQ("new subject", Text(d, 0, 7));
    EXPECT_EQ(0, d.SetCellData(0, 30000, &t));
    EXPECT_EQ("new subject", Text(d, 0, 30000));
    std::string longText(300, 'x');
    t.SetText(longText);
    EXPECT_EQ(0, d.SetCellData(0, 1000, &t));
    EXPECT_EQ(std::string(255, 'x'), Text(d, 0, 1000));

    EXPECT_EQ(-1, d.SetCellData(0, 30001, &t));
    EXPECT_EQ(-1, d.SetCellData(0, 6, &t));
    EXPECT_EQ(kCellMissing, d.SetCellData(0, -1, &t));
    EXPECT_EQ(kCellMissing, d.SetCellData(5, 8, &t)) << "empty row";
    tCellData n;
    n.SetInt(5);
    EXPECT_EQ(-1, d.SetCellData(0, 8, &n)) << "only text cells are written";
}

TEST(MLDataCellsTest, UnreadCountsAndRowEquality) {
    CMessageListData d(200, nullptr);
    struct Case {
        uint8_t type;
        uint16_t flags;
        uint16_t state;
        bool counts;
    } cases[] = {
        {4, 0x80, 0, true},   {3, 0x80, 0, true},    {5, 0x80, 0, true},     {6, 0x80, 0, true},
        {12, 0x80, 0, true},  {22, 0x80, 0, true},   {17, 0x280, 0, true},   {17, 0x80, 0, false},
        {2, 0x80, 0, false},  {4, 0x00, 0, false},   {4, 0x90, 0, false},    {4, 0x80, 0x80, false},
    };
    int expected = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        MLItem m = CellsItem(cases[i].type, cases[i].flags);
        m.flags = cases[i].state;
        ASSERT_EQ(0, d.SetItem(int32_t(i) * 2, &m));  // odd rows stay empty
        expected += cases[i].counts;
    }
    EXPECT_EQ(expected, CountUnreadItems(&d));
    MLItem same = CellsItem(4, 0x80);
    EXPECT_TRUE(RowEqualsItem(&d, 0, &same));
    PutText(&same, 9, "changed");
    EXPECT_FALSE(RowEqualsItem(&d, 0, &same));
    EXPECT_FALSE(RowEqualsItem(&d, 1, &same)) << "empty row";
    EXPECT_FALSE(RowEqualsItem(&d, 0, nullptr));
}

TEST(MLDataCellsTest, ListDataClassByContainerKind) {
    struct Case {
        uint8_t type, sub;
        int kind;  // 0 plain, 1 calendar, 2 contacts
    } cases[] = {{2, 21, 1}, {2, 22, 1}, {1, 23, 1}, {2, 28, 1}, {2, 20, 1}, {2, 7, 2},
                 {1, 7, 2},  {2, 0, 0},  {24, 21, 0}, {4, 7, 0}, {2, 33, 0}};
    for (const Case& c : cases) {
        uint8_t block[16] = {c.type, c.sub};
        std::unique_ptr<CMessageListData> d(CreateMessageListData(block, 200, nullptr, 0, 0));
        ASSERT_TRUE(d);
        auto* cal = dynamic_cast<CCalendarMLData*>(d.get());
        auto* con = dynamic_cast<CContactMLData*>(d.get());
        EXPECT_EQ(c.kind == 1, cal != nullptr) << int(c.type) << "/" << int(c.sub);
        EXPECT_EQ(c.kind == 2, con != nullptr) << int(c.type) << "/" << int(c.sub);
        if (cal) {
            EXPECT_EQ(c.sub, cal->subtype);
        }
        EXPECT_EQ(200, d->rowRoom);
    }
}

TEST(MLDataCellsTest, CalendarEndTimesAndDurations) {
    CCalendarMLData d(200, nullptr, 0, 0, 21);
    struct Case {
        uint32_t start;
        int32_t duration;
        uint32_t end;
        const char* durationText;
    } cases[] = {
        {3000000000u, 3600, 3000003600u, "1 h"},
        {3000000000u, 0, 0, ""},
        {0, 5400, 0, nullptr},
        {0xFFFFFF00u, 3600, 0, "1 h"},
        {3000000000u, 86400 + 61, 3000086461u, nullptr},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        MLItem m = CellsItem(4);
        PutLong(&m, 1001, int32_t(cases[i].start));
        PutLong(&m, 1002, cases[i].duration);
        ASSERT_EQ(0, d.SetItem(int32_t(i), &m));
        tCellData c;
        ASSERT_EQ(0, d.GetCellData(int32_t(i), 18, &c));
        EXPECT_EQ(kCellDateTime, c.kind);
        EXPECT_EQ(cases[i].end, c.Date()) << i;
        std::string text = Text(d, int32_t(i), 1002);
        if (cases[i].durationText) {
            EXPECT_EQ(cases[i].durationText, text) << i;
        } else {
            // Short words, hours and minutes only: the formatter's own text for that choice.
            char buf[64];
            size_t n = ZPFormatDuration(cases[i].duration, buf, 50, 0, kZPDurHours | kZPDurMinutes);
            EXPECT_EQ(std::string(buf, n), text) << i;
            n = ZPFormatDuration(cases[i].duration, buf, 50, 1, kZPDurHours | kZPDurMinutes);
            EXPECT_NE(std::string(buf, n), text) << "long words";
            n = ZPFormatDuration(cases[i].duration, buf, 50, 0, kZPDurDays | kZPDurHours | kZPDurMinutes);
            if (cases[i].duration >= 86400) {
                EXPECT_NE(std::string(buf, n), text) << "no days";
            }
        }
    }
    tCellData c;
    EXPECT_EQ(kCellMissing, d.GetCellData(9, 18, &c));
}

TEST(MLDataCellsTest, ColumnTitlesComeFromTheList) {
    CMessageListData d(200, nullptr);
    unsigned char t[256];
    ASSERT_TRUE(d.GetColumnTitle(8, t, 255));
    EXPECT_EQ("Subject", PStr(t));
    ASSERT_TRUE(d.GetColumnTitle(31, t, 3));
    EXPECT_EQ("Ord", PStr(t));
    EXPECT_FALSE(d.GetColumnTitle(5000, t, 255));
    EXPECT_EQ(0, t[0]);
}

TEST(MLDataCellsTest, AlternateNameAndTransferTime) {
    CMessageListData d(200, nullptr);
    MLItem a = CellsItem(4);
    PutText(&a, 8010, "name");
    PutText(&a, 8301, "display");
    MLItem b = CellsItem(4);
    PutText(&b, 8010, "name");
    PutText(&b, 8301, "");
    MLItem c = CellsItem(4);
    c.size = 120000;
    PutLong(&c, 8307, 8);  // 120 KB at 8 units: 120 seconds
    MLItem e = CellsItem(4);
    ZPStore16(e.typeBlock + 14, 30);
    PutLong(&e, 8307, 4);  // count word 30 at 4: 60 seconds
    ASSERT_EQ(0, d.SetItem(0, &a));
    ASSERT_EQ(0, d.SetItem(1, &b));
    ASSERT_EQ(0, d.SetItem(2, &c));
    ASSERT_EQ(0, d.SetItem(3, &e));
    EXPECT_EQ("display", Text(d, 0, 8301));
    EXPECT_EQ("name", Text(d, 1, 8301));
    EXPECT_EQ("00:02:00", Text(d, 2, 8308));
    EXPECT_EQ("00:01:00", Text(d, 3, 8308));
    EXPECT_EQ("", Text(d, 0, 8308)) << "no rate";
}

}  // namespace

namespace {

// Every string the cells ask for by list and item is there.
TEST(MLDataCellsTest, EveryListStringTheCellsAskForExists) {
    struct Need {
        int16_t list;
        int32_t first, last;
    } needs[] = {
        {142, 1, 4},   // subject markers and separator
        {210, 1, 33},  // titles of the group marker and columns 0 to 31
        {250, 1, 38},  // object types 0 to 37
        {132, 1, 73},  // container subtypes 0 to 72
        {130, 1, 16},  // user classes 0 to 15
    };
    for (const Need& n : needs) {
        for (int32_t i = n.first; i <= n.last; i++) {
            unsigned char s[256];
            EXPECT_TRUE(GetListString(s, n.list, i, 255)) << n.list << "/" << i;
            EXPECT_GT(s[0], 0) << n.list << "/" << i;
        }
    }
    unsigned char sep[256];
    ASSERT_TRUE(GetListString(sep, 142, 3, 9));
    EXPECT_GE(sep[0], 2) << "the separator has two characters";
}

}  // namespace

namespace {

TEST(MLDataCellsTest, CopiedCellsKeepTheirOwnText) {
    tCellData a;
    a.kind = kCellText;
    a.SetText(std::string(40, 'q'));  // longer than any short-string buffer
    tCellData b(a);
    tCellData c;
    c = a;
    a.SetText("changed");
    EXPECT_EQ(std::string(40, 'q'), std::string(b.Text()));
    EXPECT_EQ(std::string(40, 'q'), std::string(c.Text()));
    EXPECT_NE(b.data, a.data);
    // A referenced text stays a reference.
    static const uint8_t kText[] = "abc";
    tCellData r;
    r.kind = kCellText;
    r.RefText(kText, 3);
    tCellData s(r);
    EXPECT_EQ(kText, s.data);
}

}  // namespace

namespace {

TEST(MLDataCellsTest, OccurrenceMarksFollowTheTime) {
    CCalendarMLData d(200, nullptr, 0, 0, 21);
    const uint32_t start = 3800000000u;
    MLItem entry = CellsItem(4);
    PutLong(&entry, 1001, int32_t(start));
    PutLong(&entry, 1002, 3600);
    MLItem later = CellsItem(4);
    PutLong(&later, 1001, int32_t(start + 7200));
    PutLong(&later, 1002, 600);
    ASSERT_EQ(0, d.SetItem(0, &entry));
    ASSERT_EQ(0, d.SetItem(2, &later));  // row 1 stays empty
    EXPECT_EQ(1, d.UpdateOccurrenceFlags(start + 10));
    EXPECT_EQ(0x40, d.GetItem(0)->flags & 0x40);
    EXPECT_EQ(0, d.GetItem(2)->flags & 0x40);
    EXPECT_EQ(0, d.UpdateOccurrenceFlags(start + 20)) << "nothing changed";
    EXPECT_EQ(1, d.UpdateOccurrenceFlags(start + 7300));
    EXPECT_EQ(0, d.GetItem(0)->flags & 0x40);
    EXPECT_EQ(0x40, d.GetItem(2)->flags & 0x40);
    EXPECT_EQ(1, d.UpdateOccurrenceFlags(start + 3600)) << "the end is outside the entry";
    EXPECT_EQ(0, d.GetItem(0)->flags & 0x40);
    EXPECT_EQ(0, d.GetItem(2)->flags & 0x40);
}

}  // namespace
