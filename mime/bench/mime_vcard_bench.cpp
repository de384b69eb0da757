// 5,000 vCards into the field records of contacts: each card parsed in one chunk and read into
// its records and e-mail lists. The cards are those of mime/bench/vcard_bench.py, which reads the
// same text with python3-vobject.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mime/partdecoders.h"
#include "mime/vparsers.h"

namespace {

// Card i: a 3.0 card with names, two e-mail addresses, two postal addresses, three numbers, a
// birthday, an organisation, a title, a note, a web page and a related name in a group.
std::string Card(int i) {
    char buf[2048];
    std::snprintf(buf, sizeof buf,
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family%d;Given%d;M;Dr.;\r\nFN:Dr. Given%d M Family%d\r\n"
                  "EMAIL;TYPE=INTERNET,WORK:given%d@work.example\r\nEMAIL;TYPE=INTERNET,HOME:given%d@home.example\r\n"
                  "ADR;TYPE=WORK:;Suite %d;%d Main St;Springfield;IL;627%02d;USA\r\n"
                  "ADR;TYPE=HOME:;;%d Elm Road;Shelbyville;IL;627%02d;USA\r\n"
                  "TEL;TYPE=WORK,VOICE:+1 555 %04d\r\nTEL;TYPE=HOME,VOICE:+1 556 %04d\r\nTEL;TYPE=CELL:+1 557 %04d\r\n"
                  "BDAY:19%02d-%02d-%02d\r\nORG:Acme Corp;Unit %d\r\nTITLE:Engineer\\, grade %d\r\n"
                  "NOTE:Met at the fair\\nCall back\r\nURL:https://example.org/~u%d\r\n"
                  "item1.X-ABRELATEDNAMES:Boss %d\r\nitem1.X-ABLabel:_$!<Manager>!$_\r\nitem1.TEL:+1 558 %04d\r\n"
                  "END:VCARD\r\n",
                  i, i, i, i, i, i, i % 100, i, i % 100, i, i % 100, i % 10000, i % 10000, i % 10000, 40 + i % 50,
                  1 + i % 12, 1 + i % 28, i % 7, i % 9, i, i, i % 10000);
    return buf;
}

const std::vector<std::string>& Cards() {
    static const std::vector<std::string> cards = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 5000; ++i) v.push_back(Card(i));
        return v;
    }();
    return cards;
}

void BM_FiveThousandVCardsToRecords(benchmark::State& state) {
    const std::vector<std::string>& cards = Cards();
    size_t bytes = 0;
    for (const std::string& c : cards) bytes += c.size();
    uint64_t records = 0;
    for (auto _ : state) {
        records = 0;
        for (const std::string& text : cards) {
            CVCardParser p;
            (void)p.vCardParse(text.data(), text.size());
            (void)p.vCardParse(nullptr, 0);
            tVCardContact contact;
            benchmark::DoNotOptimize(VCardToContact(p, 0, &contact));
            records += contact.records;
        }
    }
    state.counters["records"] = double(records);
    state.counters["cards/s"] = benchmark::Counter(5000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_FiveThousandVCardsToRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
