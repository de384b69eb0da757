// The per-request and per-entry costs of the directory server that do not involve the network:
// decoding a SearchRequest with its filter, matching a filter against entries, and building and
// encoding a response.
#include "ldap/asn1.h"
#include "ldap/ldap_entry.h"
#include "ldap/ldap_filter.h"
#include "ldap/ldap_message.h"
#include "ldap/ldap_search.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// ldapsearch -x -b o=Org -s sub "(cn=jo*)" cn mail
const uint8_t kSearch[] = {0x30, 0x33, 0x02, 0x01, 0x02, 0x63, 0x2E, 0x04, 0x05, 0x6F, 0x3D, 0x4F, 0x72, 0x67,
                           0x0A, 0x01, 0x02, 0x0A, 0x01, 0x00, 0x02, 0x01, 0x05, 0x02, 0x01, 0x0A, 0x01, 0x01,
                           0x00, 0xA4, 0x0A, 0x04, 0x02, 0x63, 0x6E, 0x30, 0x04, 0x80, 0x02, 0x6A, 0x6F, 0x30,
                           0x0A, 0x04, 0x02, 0x63, 0x6E, 0x04, 0x04, 0x6D, 0x61, 0x69, 0x6C};

void BM_DecodeSearchRequest(benchmark::State& state) {
    for (auto _ : state) {
        const uint8_t* c = kSearch;
        std::unique_ptr<CASN1Type> root(ASN1DecodeValue(c, sizeof kSearch));
        LDAPMessageHead head;
        ReadLDAPMessageHead(root.get(), &head);
        LDAPSearchRequest r;
        benchmark::DoNotOptimize(DecodeSearchRequest(&r, head.request));
    }
}
BENCHMARK(BM_DecodeSearchRequest);

void BM_MatchFilter1000Entries(benchmark::State& state) {
    const uint8_t* c = kSearch;
    std::unique_ptr<CASN1Type> root(ASN1DecodeValue(c, sizeof kSearch));
    LDAPMessageHead head;
    ReadLDAPMessageHead(root.get(), &head);
    LDAPSearchRequest r;
    DecodeSearchRequest(&r, head.request);
    std::vector<std::unique_ptr<LDAPEntry>> entries;
    for (int i = 0; i < 1000; ++i) {
        auto e = std::make_unique<LDAPEntry>();
        char name[64];
        std::snprintf(name, sizeof name, "%s Person%d", i % 10 ? "Anna" : "John", i);
        e->SetCN(name);
        e->AddMail("user@example.org");
        entries.push_back(std::move(e));
    }
    for (auto _ : state) {
        int n = 0;
        for (auto& e : entries) n += MatchesFilter(e.get(), 0, &r.filter) == 1;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MatchFilter1000Entries);

void BM_BuildAndEncodeResult(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        std::unique_ptr<CASN1Sequence> m(NewLDAPResult(7, 5, kLDAPSuccess, nullptr, nullptr));
        EncodeLDAPMessage(*m, &out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BuildAndEncodeResult);

void BM_BuildDN(benchmark::State& state) {
    LDAPEntry e;
    e.SetCN("Smith, John");
    e.SetOU("Sales");
    e.SetO("Org");
    e.SetC("DE");
    for (auto _ : state) benchmark::DoNotOptimize(BuildDN(&e, 0x1182));
}
BENCHMARK(BM_BuildDN);

}  // namespace

BENCHMARK_MAIN();
