// Resolver latency: DNSResolveName of one mail domain, on a cache miss (the cache flushed before
// each look-up) and on a hit. Usage: tcpconn_dns_bench SERVER PORT DOMAIN COUNT
// Prints "miss p50 p99" and "hit p50 p99" in microseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tcpconn/dns.h"
#include "zp/zp_clock.h"
#include "zp/zp_task.h"

namespace {

// The task body receives nothing but its ID, so main leaves the arguments here for Body and
// OneServer to read.
struct Args {
    const char* server;
    uint16_t port;
    const char* domain;
    int count;
} gArgs;

// Answers one text field, with the server from the command line, and ignores the third number of
// the request. Every other text or number request returns false.
class OneServer : public DNSConfigReader {
  public:
    bool GetString(int form, int field, int, char* out, size_t size) override {
        if (form != 80 || field != 1513) return false;
        std::snprintf(out, size, "%s", gArgs.server);
        return true;
    }
    bool GetNumber(int, int, int, int64_t*) override { return false; }
};

int64_t Percentile(std::vector<int64_t> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool ResolveOnce() {
    int32_t handle = -1, temp = 0;
    const char* host;
    ZPIPAddr a = DNSResolveName(gArgs.domain, &host, &handle, &temp);
    // The record is released after every look-up, found or not; the address is already a copy by
    // then.
    DNSReleaseRecord(handle);
    return !IPAddrIsAny(a);
}

void Body(ZPTaskID) {
    OneServer cfg;
    DNSIgnoreDispatcher(true);
    DNSSetServerPort(gArgs.port);
    DNSSetResolverActive(true);
    DNSInitialize(&cfg, false);
    std::vector<int64_t> miss, hit;
    int failures = 0;
    for (int i = 0; i < gArgs.count; i++) {
        // The flush makes the first look-up miss, and the second finds what the first one stored.
        // Failed look-ups are timed too.
        DNSFlushCache();
        int64_t t0 = ZPMicroseconds();
        if (!ResolveOnce()) failures++;
        int64_t t1 = ZPMicroseconds();
        if (!ResolveOnce()) failures++;
        int64_t t2 = ZPMicroseconds();
        miss.push_back(t1 - t0);
        hit.push_back(t2 - t1);
    }
    std::printf("miss %lld %lld\n", (long long)Percentile(miss, 0.5), (long long)Percentile(miss, 0.99));
    std::printf("hit %lld %lld\n", (long long)Percentile(hit, 0.5), (long long)Percentile(hit, 0.99));
    std::printf("failures %d\n", failures);
    DNSShutdown();
    DNSSetResolverActive(false);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SERVER PORT DOMAIN COUNT\n", argv[0]);
        return 2;
    }
    // A count of 0 or less, or one that is not a number, becomes 1, so Percentile gets at least
    // one sample.
    gArgs = {argv[1], uint16_t(std::atoi(argv[2])), argv[3], std::max(1, std::atoi(argv[4]))};
    ZPTaskRunKernel(0, nullptr, 0,
                    [](void*) -> ZPErr {
                        ZPTaskCreate(0x40000, Body, nullptr);
                        ZPTaskLeaveCritical(false);
                        ZPTaskYield();
                        ZPTaskEnterCritical(false);
                        return 0;
                    },
                    nullptr);
    return 0;
}
