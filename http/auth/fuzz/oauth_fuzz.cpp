// Arbitrary OAuth input: the first byte chooses what the rest is. 0, an "OAuth Services" text fed
// line by line to the client table; 1, an Authorization header read as OAuth pairs and gathered
// as parameters; 2, a request (header, query, form body, path, signature) whose base strings are
// built and whose HMAC-SHA1 and PLAINTEXT signatures are checked against a fixed client with a
// replay guard; 3, request tokens made, looked up (tokens taken from the input too), attached
// and removed on a clock the input moves. What is checked: parameters stay within their fields,
// a signature is never taken without the client's secret, a nonce passes once, the token map
// never holds more than its cap per consumer and a found token is live.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/auth/oauth.h"

namespace {

int64_t gClock = 1000;
int64_t Clock() { return gClock; }
int64_t gWall = 1700000000;
int64_t Wall() { return gWall; }

// Splits the input at NUL bytes into up to count parts.
std::vector<std::string> Parts(const uint8_t* data, size_t size, size_t count) {
    std::vector<std::string> out(count);
    size_t k = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && k + 1 < count) k++;
        else out[k].push_back(char(data[i]));
    }
    return out;
}

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t kind = data[0] % 4;
    data++;
    size--;
    if (kind == 0) {
        COAuthClients table;
        tRuleDocReader reader;
        reader.ParseText(reinterpret_cast<const char*>(data), size, &table);
        reader.Release();
        for (size_t i = 0; i < table.Count() && i < 4; i++) (void)FindOAuthClient(&table, "demo.example", "k");
        return 0;
    }
    if (kind == 1) {
        std::string header(reinterpret_cast<const char*>(data), size);
        std::vector<std::pair<std::string, std::string>> pairs;
        OAuthHeaderPairs(header.c_str(), &pairs);
        tOAuthParams p;
        for (auto& pr : pairs) {
            Check(!pr.first.empty() && !pr.second.empty());
            OAuthAddParam(&p, pr.first.c_str(), pr.second.c_str());
        }
        Check(strlen(p.token) <= 64 && strlen(p.consumerKey) <= 32 && strlen(p.nonce) <= 32 &&
              strlen(p.signature) <= 64);
        for (int mode = 0; mode < 3; mode++) (void)OAuthHasRequiredParams(mode, p);
        std::string n = OAuthNormalizeText(header.data(), header.size(), size & 1);
        Check(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
              std::string::npos);
        return 0;
    }
    if (kind == 2) {
        std::vector<std::string> f = Parts(data, size, 6);
        static COAuthClients* clients = [] {
            auto* c = new COAuthClients;
            c->ParseLine("demo.example\tDemo\tdemo-consumer-key\tdemo-consumer-secret");
            return c;
        }();
        tOAuthRequest r;
        r.method = f[0].size() < 16 ? f[0] : "GET";
        r.host = "demo.example";
        r.siteKey = "demo.example";
        r.port = uint16_t(f[0].size() * 997);
        r.connSecure = r.siteSecure = f[0].size() & 1;
        r.authorization = f[1];
        for (size_t at = 0; at < f[2].size();) {
            size_t end = f[2].find('&', at);
            if (end == std::string::npos) end = f[2].size();
            std::string pair = f[2].substr(at, end - at);
            size_t eq = pair.find('=');
            if (eq == std::string::npos) r.urlArgs.emplace_back(pair, std::nullopt);
            else r.urlArgs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            at = end + 1;
        }
        r.body = f[3];
        r.formBody = !f[3].empty();
        r.path = r.rawPath = "/" + f[4];
        (void)OAuthNativeBaseString(r);
        (void)OAuthRFC5849BaseString(r);
        tOAuthParams p;
        std::vector<std::pair<std::string, std::string>> pairs;
        OAuthHeaderPairs(r.authorization.c_str(), &pairs);
        for (auto& pr : pairs) OAuthAddParam(&p, pr.first.c_str(), pr.second.c_str());
        for (auto& a : r.urlArgs) OAuthAddParam(&p, a.first.c_str(), a.second ? a.second->c_str() : "");
        OAuthAddParam(&p, "oauth_signature", f[5].c_str());
        COAuthReplayGuard guard(Wall, 16);
        const char* msg = nullptr;
        int32_t rc = CheckOAuth1Signature(p, r, clients, "", "demo-consumer-key", &guard, &msg);
        if (rc == 0) {
            // Passed once: the same request again is a replay.
            Check(CheckOAuth1Signature(p, r, clients, "", "demo-consumer-key", &guard, &msg) != 0);
        }
        // Without the client's secret nothing passes.
        Check(CheckOAuth1Signature(p, r, clients, "", "nobody", nullptr, &msg) != 0);
        rc = CheckOAuth1Plaintext(f[5].c_str(), clients, "demo.example", "demo-consumer-key", "", &msg);
        if (rc == 0) Check(f[5].find("demo-consumer-secret") != std::string::npos);
        return 0;
    }
    // Request tokens.
    gClock = 1000;
    COAuthSessionMap map(Clock, 8);
    std::vector<std::string> tokens;
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint8_t op = data[i] % 6, arg = data[i + 1];
        std::string key = "k" + std::to_string(arg % 3);
        switch (op) {
            case 0:
                if (const tOAuthSession* s = map.Create(key.c_str(), "demo.example", nullptr)) tokens.push_back(s->token);
                Check(map.CountFor(key.c_str()) <= 8);
                break;
            case 1:
                if (!tokens.empty()) {
                    const tOAuthSession* s = map.Find(tokens[arg % tokens.size()].c_str());
                    if (s) Check(s->expiry >= gClock);
                }
                break;
            case 2:
                if (!tokens.empty()) map.Attach(tokens[arg % tokens.size()].c_str(), arg, arg + 1);
                break;
            case 3:
                if (!tokens.empty()) map.Remove(tokens[arg % tokens.size()].c_str());
                break;
            case 4: gClock += arg * 8; break;
            case 5: {
                std::string t(reinterpret_cast<const char*>(data + i + 1), std::min<size_t>(size - i - 1, 70));
                (void)map.Find(t.c_str());
                break;
            }
        }
    }
    Check(map.Count() <= 3 * 8);
    return 0;
}
