// Cell values and cell comparisons of a 10,000-row listing, per column kind, beside ICU's
// ucol_strcoll over the same subject texts.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <memory>
#include <string>
#include <vector>

#include "data/ml_data.h"
#include "zp/zp_endian.h"
#include "zp/zp_locale.h"

namespace {

constexpr int32_t kRows = 10000;

std::string Subject(uint32_t i) {
    static const char* const kWords[] = {"résumé", "Resume", "Zebra", "zèbre", "apple", "Äpfel", "éclair",
                                         "Œuvre",  "oeuvre", "Note",  "ñandú", "nandu", "İstanbul", "ss-test"};
    static const char* const kMarks[] = {"", "", "Re: ", "Fwd: ", "Re[2]: "};
    uint32_t x = i * 2654435761u;
    return std::string(kMarks[(x >> 4) % 5]) + kWords[x % 14] + " " + kWords[(x >> 8) % 14] + " " +
           std::to_string((x >> 16) % 1000);
}

class BenchListData : public CMessageListData {
public:
    BenchListData() : CMessageListData(200, nullptr) {}
    bool LookupColumn(int32_t fieldID, CellColumnInfo* out) const override {
        if (fieldID == 1500) out->type = 0;
        else if (fieldID == 1501) out->type = 32;
        else return false;
        return true;
    }
};

BenchListData* Listing() {
    static BenchListData* data = [] {
        auto* d = new BenchListData;
        for (int32_t i = 0; i < kRows; i++) {
            MLItem m;
            m.ObjType = m.typeBlock[0] = uint8_t(i % 7 == 0 ? 2 : 4);
            MLItem::SetStatus(&m, uint16_t((i % 3) ? 0x80 : 0x2008));
            ZPPutBE32(m.typeBlock + 2, 3600000000u - uint32_t(i) * 61u);
            m.size = uint64_t(i) * 977;
            m.sequence = uint32_t(i) * 2654435761u;
            std::string s = Subject(uint32_t(i));
            uint8_t p[256];
            p[0] = uint8_t(s.size());
            memcpy(p + 1, s.data(), s.size());
            MLItem::SetFieldData(&m, 9, 0, p, s.size() + 1);
            MLItem::SetFieldData(&m, 8010, 0, p, s.size() + 1);
            MLItem::SetFieldData(&m, 1500, 0, p, s.size() + 1);
            uint8_t n[4];
            ZPPutBE32(n, uint32_t(i * 37 % 1000));
            MLItem::SetFieldData(&m, 1501, 14, n, 4);
            d->SetItem(i, &m);
        }
        return d;
    }();
    return data;
}

void BM_GetCellData(benchmark::State& state) {
    ZPSetLocaleName("en_US");
    BenchListData* d = Listing();
    const int32_t column = int32_t(state.range(0));
    const int32_t kind = int32_t(state.range(1));
    for (auto _ : state) {
        for (int32_t r = 0; r < kRows; r++) {
            tCellData c;
            c.kind = kind;
            benchmark::DoNotOptimize(d->GetCellData(r, column, &c));
            benchmark::DoNotOptimize(c.length);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
// Subject (referenced text), name, date, size text, flag icon, title (composed text), a schema
// text field, a schema number field.
BENCHMARK(BM_GetCellData)
    ->ArgNames({"column", "kind"})
    ->Args({8, kCellText})
    ->Args({2, kCellDateTime})
    ->Args({2, kCellText})
    ->Args({6, kCellText})
    ->Args({9, kCellInteger})
    ->Args({14, kCellText})
    ->Args({1500, kCellText})
    ->Args({1501, kCellInteger})
    ->Args({1501, kCellText});

void BM_CompareCells(benchmark::State& state) {
    ZPSetLocaleName("en_US");
    BenchListData* d = Listing();
    const int32_t column = int32_t(state.range(0));
    const int32_t mode = int32_t(state.range(1));
    for (auto _ : state) {
        for (int32_t r = 0; r + 1 < kRows; r++) benchmark::DoNotOptimize(d->CompareCells(r, r + 1, column, mode));
    }
    state.SetItemsProcessed(state.iterations() * (kRows - 1));
}
// Date, size, subject (markers dropped, locale order), flag rank, name and type, order word,
// schema text, schema number, and the generic cell comparison (column 14).
BENCHMARK(BM_CompareCells)
    ->ArgNames({"column", "mode"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({6, 0})
    ->Args({8, 0})
    ->Args({9, 0})
    ->Args({27, 0})
    ->Args({31, 0})
    ->Args({1500, 0})
    ->Args({1501, 0})
    ->Args({14, 0});

// ICU alone over the same (unstripped) subject texts, converted to UTF-16 beforehand, with the
// collator at the strength the listing uses.
void BM_IcuStrcoll(benchmark::State& state) {
    UErrorCode st = U_ZERO_ERROR;
    UCollator* coll = ucol_open("en_US", &st);
    ucol_setStrength(coll, UCOL_PRIMARY);
    std::vector<std::u16string> texts;
    for (int32_t i = 0; i < kRows; i++) {
        std::string s = Subject(uint32_t(i));
        std::u16string u(s.size() + 1, u'\0');
        int32_t n = 0;
        st = U_ZERO_ERROR;
        u_strFromUTF8(reinterpret_cast<UChar*>(u.data()), int32_t(u.size()), &n, s.data(), int32_t(s.size()), &st);
        u.resize(size_t(n));
        texts.push_back(u);
    }
    for (auto _ : state) {
        for (int32_t r = 0; r + 1 < kRows; r++)
            benchmark::DoNotOptimize(ucol_strcoll(coll, reinterpret_cast<const UChar*>(texts[r].data()),
                                                  int32_t(texts[r].size()),
                                                  reinterpret_cast<const UChar*>(texts[r + 1].data()),
                                                  int32_t(texts[r + 1].size())));
    }
    state.SetItemsProcessed(state.iterations() * (kRows - 1));
    ucol_close(coll);
}
BENCHMARK(BM_IcuStrcoll);

// ICU over the UTF-8 texts directly, as the listing hands them.
void BM_IcuStrcollUTF8(benchmark::State& state) {
    UErrorCode st = U_ZERO_ERROR;
    UCollator* coll = ucol_open("en_US", &st);
    ucol_setStrength(coll, UCOL_PRIMARY);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < kRows; i++) texts.push_back(Subject(uint32_t(i)));
    for (auto _ : state) {
        for (int32_t r = 0; r + 1 < kRows; r++) {
            st = U_ZERO_ERROR;
            benchmark::DoNotOptimize(ucol_strcollUTF8(coll, texts[r].data(), int32_t(texts[r].size()),
                                                      texts[r + 1].data(), int32_t(texts[r + 1].size()), &st));
        }
    }
    state.SetItemsProcessed(state.iterations() * (kRows - 1));
    ucol_close(coll);
}
BENCHMARK(BM_IcuStrcollUTF8);

}  // namespace

BENCHMARK_MAIN();
