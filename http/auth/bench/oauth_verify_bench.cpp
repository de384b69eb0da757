// Verification of one signed request, HMAC-SHA1 in both forms. oauth_verify_bench.py signs the
// request with oauthlib, hands it over in ZR_OAUTH_BENCH_REQUEST (hexadecimal fields: method,
// host, port, path, query, authorization, body, token secret; then the same for the hexadecimal
// form) and times oauthlib's own verifier on the same request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/auth/oauth.h"

namespace {

// Two hex digits make one byte, so "4745" becomes "GE"; an odd last digit is dropped. A lone "-"
// stands for an empty field.
std::string Unhex(const std::string& h) {
    if (h == "-") return "";
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Decodes '+' and %XX, so "a%2Bb+c" gives "a+b c". A '%' without two characters after it is copied
// as it is; two that don't start with a hex digit make stoi throw.
std::string FormDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

struct Signed {
    tOAuthRequest request;
    tOAuthParams params;
    std::string tokenSecret;
};

// Returns an empty list when the variable is unset, which BM_Verify then reports as an error.
std::vector<Signed> Load() {
    std::vector<Signed> out;
    const char* env = getenv("ZR_OAUTH_BENCH_REQUEST");
    if (!env) return out;
    std::vector<std::string> f;
    std::string all = env;
    for (size_t i = 0; i < all.size();) {
        size_t sp = all.find(' ', i);
        if (sp == std::string::npos) sp = all.size();
        f.push_back(Unhex(all.substr(i, sp - i)));
        i = sp + 1;
    }
    // Eight fields make one request, so 16 fields give two; an incomplete last group is dropped.
    for (size_t base = 0; base + 8 <= f.size(); base += 8) {
        Signed s;
        tOAuthRequest& r = s.request;
        r.method = f[base];
        r.host = f[base + 1];
        r.siteKey = r.host;
        r.port = uint16_t(std::stoi(f[base + 2]));
        r.rawPath = f[base + 3];
        r.path = FormDecoded(r.rawPath);
        const std::string& query = f[base + 4];
        // "a=1&b" gives ("a", "1") and ("b", nullopt): an argument without '=' stays distinct from
        // "b=", whose value is an empty string. The <= lets a trailing '&' add one last argument
        // with an empty name.
        for (size_t at = 0; !query.empty() && at <= query.size();) {
            size_t end = query.find('&', at);
            if (end == std::string::npos) end = query.size();
            std::string pair = query.substr(at, end - at);
            size_t eq = pair.find('=');
            if (eq == std::string::npos) r.urlArgs.emplace_back(FormDecoded(pair), std::nullopt);
            else r.urlArgs.emplace_back(FormDecoded(pair.substr(0, eq)), FormDecoded(pair.substr(eq + 1)));
            at = end + 1;
        }
        r.authorization = f[base + 5];
        r.body = f[base + 6];
        // Any non-empty body counts as a form body.
        r.formBody = !r.body.empty();
        s.tokenSecret = f[base + 7];
        std::vector<std::pair<std::string, std::string>> pairs;
        OAuthHeaderPairs(r.authorization.c_str(), &pairs);
        for (auto& p : pairs) OAuthAddParam(&s.params, p.first.c_str(), FormDecoded(p.second).c_str());
        out.push_back(std::move(s));
    }
    return out;
}

void BM_Verify(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the environment is parsed once.
    static const std::vector<Signed> requests = Load();
    static COAuthClients* clients = [] {
        auto* c = new COAuthClients;
        c->ParseLine("*\tDemo\tdemo-consumer-key\tdemo-consumer-secret");
        return c;
    }();
    // Arg(1) needs a second request, so a shorter list ends in a skip and not in a read past the
    // end.
    if (size_t(state.range(0)) >= requests.size()) {
        state.SkipWithError("no request in ZR_OAUTH_BENCH_REQUEST");
        return;
    }
    const Signed& s = requests[size_t(state.range(0))];
    const char* msg = nullptr;
    // One untimed check comes first, so that a refused request is reported and its failure path is
    // never timed. No replay guard is passed, since every iteration repeats the same nonce.
    if (CheckOAuth1Signature(s.params, s.request, clients, s.tokenSecret.c_str(), "demo-consumer-key", nullptr,
                             &msg) != 0) {
        state.SkipWithError(msg ? msg : "refused");
        return;
    }
    for (auto _ : state) {
        // The parameters are gathered again per request, as a server does.
        tOAuthParams p;
        std::vector<std::pair<std::string, std::string>> pairs;
        OAuthHeaderPairs(s.request.authorization.c_str(), &pairs);
        for (auto& pr : pairs) OAuthAddParam(&p, pr.first.c_str(), pr.second.c_str());
        benchmark::DoNotOptimize(CheckOAuth1Signature(s.params, s.request, clients, s.tokenSecret.c_str(),
                                                      "demo-consumer-key", nullptr, &msg));
    }
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

void BM_CreateToken(benchmark::State& state) {
    COAuthSessionMap map;
    for (auto _ : state) {
        const tOAuthSession* t = map.Create("demo-consumer-key", "demo.example", nullptr);
        benchmark::DoNotOptimize(t);
        // Removing each token keeps the map from growing between iterations; the measured time
        // therefore covers Create and Remove together.
        map.Remove(t->token.c_str());
    }
}
BENCHMARK(BM_CreateToken);

}  // namespace

BENCHMARK_MAIN();
