// Forward and reverse look-ups against dnsmasq on loopback, each answer checked against dig
// asking the same server: MX walks, the address fall-back, CNAME, AAAA, PTR, TXT, negative
// answers, the own-host cut, rotation, and the cache's bound, holds and flush.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "dns_testkit.h"
#include "tcpconn/inet_addr.h"
#include "zp/zp_clock.h"

namespace {

// Each test talks to a dnsmasq child that SetUp starts with a fixed table of names, and makes its
// resolver calls inside the callback of dk::WithResolver, under the settings in cfg. Expected
// answers come from dig or from that table, and Walk drives most look-ups by calling
// DNSResolveName until it gives no address. The server's query log shows whether an answer came
// from the network or the cache. Because dig's own questions land in the same log, a test that
// used dig for a name and type takes a base count first. A handle or entry obtained from the
// resolver carries a hold that the test gives back.
std::string Text(const ZPIPAddr& a) {
    char b[64];
    IPAddrToText(b, sizeof b, a, kZPIPTextDotted);
    return b;
}

// Needed because dig +short prints CNAME targets as well as addresses; a line that parses as
// neither IPv4 nor IPv6 is a name.
bool IsAddress(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Sends dig's text through the same parser and formatter that Text uses for the resolver's
// addresses, so two spellings of one IPv6 address cannot make a comparison fail.
std::string Canon(const std::string& s) {
    ZPIPAddr a;
    IPAddrParse(a, s.c_str());
    return Text(a);
}

class DNSForwardTest : public ::testing::Test {
  protected:
    static std::string Host() {
        char h[256] = "";
        // gethostname need not terminate a name it cuts short; the zeroed array and the size less
        // one keep a final null byte.
        gethostname(h, sizeof h - 1);
        return h;
    }
    void SetUp() override {
        log = dk::TempPath("dnsmasq.log");
        std::string self = "self.test";
        // Everything is answered from these options, with no upstream server. mx.test has three
        // addresses over two exchangers, and self.test lists itself at 10 between low.test at 5
        // and high.test at 20. The tests' counts and order checks rest on this table, so a record
        // changed here must be matched there. The TTL of 120 s is deliberately far below the hour
        // that the MX walk test expects the cache to apply.
        std::vector<std::string> argv = {
            "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
            "--port=" + dk::PortText(), "--listen-address=" + dk::Addr(2), "--bind-interfaces", "--local=/test/", "--local=/in-addr.arpa/", "--local=/ip6.arpa/",
            "--local-ttl=120", "--log-queries",
            "--mx-host=mx.test,mx1.mx.test,10", "--mx-host=mx.test,mx2.mx.test,20",
            "--host-record=mx1.mx.test,192.0.2.11,2001:db8::11", "--host-record=mx2.mx.test,192.0.2.12",
            "--mx-host=noadd.test,far.noadd.test,10", "--address=/far.noadd.test/192.0.2.40",
            "--host-record=plain.test,192.0.2.50", "--cname=alias.test,mx2.mx.test",
            "--mx-host=equal.test,e1.test,10", "--mx-host=equal.test,e2.test,10", "--mx-host=equal.test,e3.test,20",
            "--host-record=e1.test,192.0.2.61", "--host-record=e2.test,192.0.2.62", "--host-record=e3.test,192.0.2.63",
            "--mx-host=" + self + ",low.test,5", "--mx-host=" + self + "," + self + ",10",
            "--mx-host=" + self + ",high.test,20", "--host-record=low.test,192.0.2.71",
            "--host-record=high.test,192.0.2.72", "--host-record=" + self + ",192.0.2.70", "--mx-host=other.test,low.test,5",
            "--mx-host=other.test," + self + ",10", "--mx-host=other.test,high.test,20",
            "--txt-record=txt.test,a text record", "--host-record=v6only.test,2001:db8::99",
        };
        // A fatal failure here makes googletest skip the test body, but TearDown still runs, so
        // the server may be stopped without ever having come up.
        ASSERT_TRUE(dk::StartDnsmasq(server, argv, log)) << "dnsmasq did not start:\n" << dk::ReadFile(log);
        cfg.Servers({dk::Addr(2)});
        // The resolver's default wait (10 s) for each try: on a loaded machine dnsmasq's answer can
        // come later than a shorter one, and a second try shows up as a second query in its log.
        cfg.number[{85, 1516}] = 10;
    }
    void TearDown() override {
        // The server is stopped before its log is read and removed, so nothing is still writing to
        // it.
        server.Stop();
        // What the server was asked and answered, to tell a lost query from a wrong reading.
        if (HasFailure()) std::printf("dnsmasq's log:\n%s\n", dk::ReadFile(log).c_str());
        std::remove(log.c_str());
    }
    static std::vector<std::string> Dig(const std::string& name, const std::string& type, const char* extra = "") {
        return dk::Lines(dk::Run("dig +short +tries=1 +time=1 @" + dk::Addr(2) + " -p " + dk::PortText() + " " +
                                 std::string(extra) + " " + name + " " + type + " 2>/dev/null"));
    }
    // Addresses in the order a walk is expected to give them, the A records first and then the
    // AAAA records.
    static std::vector<std::string> DigAddrs(const std::string& name) {
        std::vector<std::string> out;
        for (const char* t : {"A", "AAAA"})
            for (auto& l : Dig(name, t))
                if (IsAddress(l)) out.push_back(Canon(l));
        return out;
    }
    // Lines of dnsmasq's query log naming what (case ignored: names are logged as asked).
    int Queries(std::string what) {
        auto lower = [](std::string t) {
            // tolower is undefined for negative values other than EOF, so each char goes through
            // unsigned char first.
            for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        // The text should include the query type, since the log also names a host in its reply
        // lines. The closing bracket matters too: "query[A] mx1.mx.test" does not match a line
        // with "query[AAAA] mx1.mx.test".
        what = lower(what);
        int n = 0;
        for (const auto& l : dk::Lines(dk::ReadFile(log)))
            if (lower(l).find(what) != std::string::npos) n++;
        return n;
    }
    // Addresses of one host come in the order the server lists them, which dnsmasq varies:
    // sort within each run of one host, keeping the order of the hosts.
    static std::vector<std::string> ByHost(std::vector<std::string> v) {
        // With two lines for mx1.mx.test and one for mx2.mx.test, the first pass has i = 0 and j =
        // 2 and sorts those two, and the next starts at 2. An entry always matches its own host,
        // so j moves at least one step and the loop ends.
        for (size_t i = 0; i < v.size();) {
            size_t j = i;
            std::string host = v[i].substr(0, v[i].find(' '));
            while (j < v.size() && v[j].substr(0, v[j].find(' ')) == host) j++;
            std::sort(v.begin() + long(i), v.begin() + long(j));
            i = j;
        }
        return v;
    }
    // A whole walk: "host addr" per relay.
    static std::vector<std::string> Walk(const char* domain, int32_t* handleOut = nullptr) {
        std::vector<std::string> out;
        // A handle of -1 starts a new walk; later calls pass back the value the resolver stored in
        // it.
        int32_t handle = -1, temp = 0;
        // The limit keeps a walk that never reports its end from hanging the test.
        for (int i = 0; i < 200; i++) {
            // Reset for each step, so a host the call leaves unset shows as "-" and not as the
            // previous relay's name.
            const char* host = nullptr;
            ZPIPAddr a = DNSResolveName(domain, &host, &handle, &temp);
            if (IPAddrIsAny(a)) break;
            out.push_back(std::string(host ? host : "-") + " " + Text(a));
            // An address that comes with handle -1 has no record behind it, as for a literal
            // address. Calling again with -1 would start over and give the same address again.
            if (handle == -1) break;
        }
        // A caller that asks for the handle takes over the hold and must release it. Otherwise the
        // hold ends here, which leaves the record free to be trimmed or flushed.
        if (handleOut)
            *handleOut = handle;
        else
            DNSReleaseRecord(handle);
        return out;
    }

    dk::Child server;
    // Settings keyed by a pair of numbers. A test that needs another value changes it before
    // calling WithResolver.
    dk::TableConfig cfg;
    std::string log;
};

TEST_F(DNSForwardTest, MXWalkFollowsPreferenceAndAgreesWithDig) {
    // What dig says: exchangers by preference, each with its A then AAAA addresses.
    std::vector<std::pair<int, std::string>> mx;
    // A line reads "10 mx1.mx.test."; the scan width leaves room for the terminator in host, and
    // pop_back removes the final dot so that names compare equal to the resolver's.
    for (auto& l : Dig("mx.test", "MX")) {
        int pref;
        char host[256];
        ASSERT_EQ(std::sscanf(l.c_str(), "%d %255s", &pref, host), 2);
        std::string h = host;
        h.pop_back();
        mx.push_back({pref, h});
    }
    // Pairs sort by preference first, which is the order in which a walk must visit the
    // exchangers.
    std::sort(mx.begin(), mx.end());
    ASSERT_EQ(mx.size(), 2u);
    std::vector<std::string> expect;
    for (auto& [pref, h] : mx)
        for (auto& a : DigAddrs(h)) expect.push_back(h + " " + a);
    // Two addresses for mx1.mx.test and one for mx2.mx.test. Checked so that an empty dig answer
    // cannot agree with an empty walk.
    ASSERT_EQ(expect.size(), 3u);
    // dig asked the same server: count only what the resolver asks from here on.
    int mxBase = Queries("query[MX] mx.test"), aBase = Queries("query[A] mx1.mx.test"),
        aaaaBase = Queries("query[AAAA] mx1.mx.test");
    dk::WithResolver(cfg, false, [&] {
        int32_t handle;
        EXPECT_EQ(ByHost(Walk("mx.test", &handle)), ByHost(expect));
        // The low byte reads 0xFF once a walk is over. A handle of -1 would pass this check too;
        // the hold counted below shows that the walk still owns a record.
        EXPECT_EQ(handle & 0xFF, 0xFF);
        // Asked for in capitals, because the cache must find names whatever their case.
        DNSCacheRecord* rec = DNSCacheFindByName("MX.TEST");
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->holds, 1u);
        // The TTL of 120 s is raised to an hour.
        EXPECT_GE(rec->expiry, ZPGetCachedDateTime() + 3500);
        // A walk that has ended gives nothing more and keeps its hold until released.
        const char* host;
        int32_t temp;
        EXPECT_TRUE(IPAddrIsAny(DNSResolveName("mx.test", &host, &handle, &temp)));
        EXPECT_EQ(rec->holds, 1u);
        DNSReleaseRecord(handle);
        EXPECT_EQ(rec->holds, 0u);
        // Releasing -1 must be harmless: Walk does it whenever a look-up leaves no record behind.
        DNSReleaseRecord(-1);
        // The second walk is a cache hit: still one MX query in all.
        EXPECT_EQ(ByHost(Walk("mx.test")), ByHost(expect));
    });
    EXPECT_EQ(Queries("query[MX] mx.test") - mxBase, 1);
    // Addresses came from the additional section: no A or AAAA queries for the exchangers.
    EXPECT_EQ(Queries("query[A] mx1.mx.test") - aBase, 0);
    EXPECT_EQ(Queries("query[AAAA] mx1.mx.test") - aaaaBase, 0);
}

TEST_F(DNSForwardTest, MXWithoutAdditionalRecordsAsksForTheExchanger) {
    auto expect = Dig("far.noadd.test", "A");
    ASSERT_EQ(expect.size(), 1u);
    // Taken after dig's A query, which is already in the log. dig asked for no AAAA record here,
    // so that count below needs no base.
    int aBase = Queries("query[A] far.noadd.test");
    dk::WithResolver(cfg, false,
                     [&] { EXPECT_EQ(Walk("noadd.test"), std::vector<std::string>{"far.noadd.test " + expect[0]}); });
    EXPECT_EQ(Queries("query[A] far.noadd.test") - aBase, 1);
    EXPECT_EQ(Queries("query[AAAA] far.noadd.test"), 1);  // after a successful A query
}

TEST_F(DNSForwardTest, DomainWithoutMXServesAsItsOwnExchanger) {
    auto a = DigAddrs("plain.test");
    ASSERT_EQ(a.size(), 1u);
    // Establishes the case under test: without an MX record the domain itself becomes the only
    // exchanger, with preference 0.
    EXPECT_TRUE(Dig("plain.test", "MX").empty());
    dk::WithResolver(cfg, false, [&] {
        EXPECT_EQ(Walk("plain.test"), std::vector<std::string>{"plain.test " + a[0]});
        DNSCacheRecord* rec = DNSCacheFindByName("plain.test");
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->hosts[0].preference, 0);
        EXPECT_EQ(rec->status, 0);
    });
}

TEST_F(DNSForwardTest, CNAMEAndAAAAAgreeWithDig) {
    std::vector<std::string> alias;
    // dig prints the CNAME target mx2.mx.test. before the address, and the filter drops that line.
    for (auto& l : Dig("alias.test", "A"))
        if (IsAddress(l)) alias.push_back(Canon(l));
    ASSERT_EQ(alias.size(), 1u);
    auto v6 = Dig("mx1.mx.test", "AAAA");
    ASSERT_EQ(v6.size(), 1u);
    auto only6 = Dig("v6only.test", "AAAA");
    ASSERT_EQ(only6.size(), 1u);
    dk::WithResolver(cfg, false, [&] {
        // Built by hand and never put in the cache, so the test frees it itself with
        // DNSFreeRecord.
        auto* rec = new DNSCacheRecord{};
        // The third argument picks the host slot to fill; the last selects A with 0 and AAAA with
        // 1, as the expected addresses show.
        EXPECT_EQ(LookupAddress("alias.test", rec, 0, 0), 0);
        ASSERT_EQ(rec->hosts[0].addrCount, 1);
        EXPECT_EQ(Text(rec->hosts[0].addr[0]), alias[0]);
        EXPECT_EQ(rec->hostCount, 1);
        EXPECT_EQ(LookupAddress("mx1.mx.test", rec, 1, 1), 0);
        ASSERT_EQ(rec->hosts[1].addrCount, 1);
        EXPECT_EQ(Text(rec->hosts[1].addr[0]), Canon(v6[0]));
        EXPECT_EQ(LookupAddress("v6only.test", rec, 2, 1), 0);
        ASSERT_EQ(rec->hosts[2].addrCount, 1);
        EXPECT_EQ(Text(rec->hosts[2].addr[0]), Canon(only6[0]));
        // A name that does not exist: a response code, not an address.
        EXPECT_EQ(LookupAddress("missing.test", rec, 3, 0), -1);
        EXPECT_EQ(rec->hosts[3].addrCount, 0);
        DNSFreeRecord(rec);
    });
}

TEST_F(DNSForwardTest, UnknownDomainIsANegativeRecordUntilReleased) {
    dk::WithResolver(cfg, false, [&] {
        // temp starts at a value no outcome uses, so the check below proves that the call wrote
        // it.
        int32_t handle = -1, temp = -5;
        const char* host;
        ZPIPAddr a = DNSResolveName("nope.test", &host, &handle, &temp);
        EXPECT_TRUE(IPAddrIsAny(a));
        EXPECT_EQ(temp, 1);  // the name error came without authority: it may pass
        EXPECT_EQ(handle & 0xFF, 0xFF);
        DNSCacheRecord* rec = DNSCacheFindByName("nope.test");
        ASSERT_NE(rec, nullptr);
        // Status holds the DNS response code; 3 is the name error.
        EXPECT_EQ(rec->status, 3);
        EXPECT_EQ(rec->holds, 1u);
        // A negative record is held like any other, although the walk gave no address.
        DNSReleaseRecord(handle);
        // Expiry 0: the next walk asks again.
        handle = -1;
        DNSResolveName("nope.test", &host, &handle, &temp);
        DNSReleaseRecord(handle);
    });
    // Both walks reached the server, so the negative record was not reused. dig is not used in
    // this test, so no base count is needed.
    EXPECT_EQ(Queries("query[MX] nope.test"), 2);
}

TEST_F(DNSForwardTest, EquallyPreferredExchangersTakeTurns) {
    dk::WithResolver(cfg, false, [&] {
        // e1.test and e2.test share preference 10 and e3.test has 20. If the first walk gives e1,
        // e2, e3, the second must give e2, e1, e3. The first two are compared with each other and
        // not with fixed names, because either may lead.
        auto first = Walk("equal.test");
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(first[2], "e3.test 192.0.2.63");
        auto second = Walk("equal.test");
        ASSERT_EQ(second.size(), 3u);
        EXPECT_EQ(second[0], first[1]);
        EXPECT_EQ(second[1], first[0]);
        EXPECT_EQ(second[2], first[2]);
    });
}

TEST_F(DNSForwardTest, OwnHostNameOnlyUsesBetterPreferredExchangers) {
    dk::WithResolver(cfg, false, [&] {
        DNSSetOwnHostName("self.test");
        // self.test stands at 10 in its own list, so only low.test at 5 remains. Relaying to
        // itself, or to high.test at 20, could send mail round in a loop.
        EXPECT_EQ(Walk("self.test"), std::vector<std::string>{"low.test 192.0.2.71"});
        // Any domain that names this machine as an exchanger gets the same cut, wherever the
        // records stand in the answer; a domain without it uses all its exchangers.
        EXPECT_EQ(Walk("other.test"), std::vector<std::string>{"low.test 192.0.2.71"});
        EXPECT_EQ(Walk("mx.test").size(), 3u);
        // The own name is held outside the fixture, so it is cleared before other tests run.
        DNSSetOwnHostName(nullptr);
    });
}

TEST_F(DNSForwardTest, LiteralsInactiveResolverAndNoServer) {
    dk::WithResolver(cfg, false, [&] {
        // Filled with values the call must replace: a literal address has no host and no temporary
        // failure.
        int32_t handle = -1, temp = 5;
        const char* host = "x";
        ZPIPAddr a = DNSResolveName("192.0.2.99", &host, &handle, &temp);
        EXPECT_EQ(Text(a), "192.0.2.99");
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(temp, 0);
        DNSReleaseRecord(handle);
        // While inactive the resolver reports a temporary failure and leaves no record. The log
        // count at the end proves that no question was sent either.
        DNSSetResolverActive(false);
        handle = -1;
        EXPECT_TRUE(IPAddrIsAny(DNSResolveName("mx.test", &host, &handle, &temp)));
        EXPECT_EQ(temp, 1);
        EXPECT_EQ(DNSCacheCount(), 0u);
        DNSSetResolverActive(true);
    });
    EXPECT_EQ(Queries("query[MX] mx.test"), 0);
}

TEST_F(DNSForwardTest, CacheKeepsItsBoundButNeverDropsHeldRecords) {
    cfg.number[{85, 1520}] = 2;
    dk::WithResolver(cfg, false, [&] {
        // Walk releases its handle, so these records are unheld and may be dropped.
        Walk("mx.test");
        Walk("noadd.test");
        EXPECT_EQ(DNSCacheCount(), 2u);
        // mx.test, the oldest of three unheld records, makes room for plain.test; the walk of
        // equal.test later pushes out noadd.test in the same way.
        Walk("plain.test");  // each step of a walk trims the cache to its bound
        EXPECT_EQ(DNSCacheCount(), 2u);
        EXPECT_EQ(DNSCacheFindByName("mx.test"), nullptr);
        EXPECT_NE(DNSCacheFindByName("noadd.test"), nullptr);
        Walk("equal.test");
        EXPECT_EQ(DNSCacheCount(), 2u);
        EXPECT_EQ(DNSCacheFindByName("noadd.test"), nullptr);
        // With every record held, nothing goes.
        int32_t h1, h2, h3;
        // Passing a handle keeps each hold open. plain.test and equal.test are already cached, so
        // alias.test becomes a third held record and takes the count over the bound of 2.
        Walk("plain.test", &h1);
        Walk("equal.test", &h2);
        Walk("alias.test", &h3);
        EXPECT_EQ(DNSCacheCount(), 3u);
        EXPECT_NE(DNSCacheFindByName("plain.test"), nullptr);
        DNSReleaseRecord(h1);
        DNSReleaseRecord(h2);
        DNSReleaseRecord(h3);
    });
}

TEST_F(DNSForwardTest, FlushKeepsHeldRecordsAndTheWalkGoesOn) {
    dk::WithResolver(cfg, false, [&] {
        // This order is the yardstick for the interrupted walk below. Both walks read the same
        // cached record, so the addresses compare by position without ByHost.
        auto all = Walk("mx.test");
        ASSERT_EQ(all.size(), 3u);
        Walk("plain.test");
        int32_t handle = -1, temp;
        const char* host;
        // One step only: the handle now holds mx.test in the middle of its walk, while the record
        // of plain.test has no hold.
        ZPIPAddr a = DNSResolveName("mx.test", &host, &handle, &temp);
        EXPECT_EQ(std::string(host) + " " + Text(a), all[0]);
        DNSFlushCache();  // "Flush DNS Cache" while a delivery walks
        EXPECT_EQ(DNSCacheCount(), 1u);
        EXPECT_EQ(DNSCacheFindByName("plain.test"), nullptr);
        a = DNSResolveName("mx.test", &host, &handle, &temp);
        EXPECT_EQ(std::string(host) + " " + Text(a), all[1]);
        a = DNSResolveName("mx.test", &host, &handle, &temp);
        EXPECT_EQ(std::string(host) + " " + Text(a), all[2]);
        DNSReleaseRecord(handle);
        // With the hold gone, a second flush removes the record that survived the first.
        DNSFlushCache();
        EXPECT_EQ(DNSCacheCount(), 0u);
    });
}

TEST_F(DNSForwardTest, EveryAddressMarkedFailedMakesTheNextWalkAskAgain) {
    dk::WithResolver(cfg, false, [&] {
        int32_t handle = -1, temp;
        const char* host;
        std::vector<ZPIPAddr> seen;
        for (;;) {
            ZPIPAddr a = DNSResolveName("mx.test", &host, &handle, &temp);
            if (IPAddrIsAny(a)) break;
            // Marks the relay just given, through the handle of the walk in progress. The walk
            // must still go on to the remaining addresses.
            DNSMarkRelayFailed(handle, a);
            seen.push_back(a);
        }
        EXPECT_EQ(seen.size(), 3u);
        const DNSCacheRecord* rec = DNSCacheFindByName("mx.test");
        ASSERT_NE(rec, nullptr);
        // A time long past: the record counts as expired although its TTL has not run out, so the
        // next walk sends the second MX query counted below.
        EXPECT_EQ(rec->expiry, 1u);
        DNSReleaseRecord(handle);
        EXPECT_EQ(Walk("mx.test").size(), 3u);
    });
    EXPECT_EQ(Queries("query[MX] mx.test"), 2);
}

TEST_F(DNSForwardTest, TwoTasksResolvingOneDomainAskOnce) {
    // Static because the task function is a lambda without captures, which cannot reach an
    // ordinary local. It is set to 0 separately, since a static keeps its value if the test is
    // repeated in one process.
    static int done;
    done = 0;
    dk::WithResolver(cfg, false, [&] {
        for (int i = 0; i < 2; i++)
            ZPTaskCreate(0x20000,
                         [](ZPTaskID) {
                             EXPECT_EQ(Walk("mx.test").size(), 3u);
                             done++;
                         },
                         nullptr);
        // Both tasks must finish before the callback returns, since they use the resolver that
        // WithResolver provides.
        ASSERT_TRUE(tk::WaitFor([] { return done == 2; }));
    });
    EXPECT_EQ(Queries("query[MX] mx.test"), 1);
}

TEST_F(DNSForwardTest, ReverseLookupsAgreeWithDigAndAreCached) {
    auto v4 = Dig("192.0.2.11", "", "-x");
    auto v6 = Dig("2001:db8::11", "", "-x");
    ASSERT_EQ(v4.size(), 1u);
    ASSERT_EQ(v6.size(), 1u);
    dk::WithResolver(cfg, false, [&] {
        HostNameEntry* l = nullptr;
        ASSERT_EQ(DNSReverseLookup("192.0.2.11", &l), 0);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(std::string(l->name) + ".", v4[0]);
        EXPECT_EQ(l->next, nullptr);
        HostNameEntry* again = nullptr;
        ASSERT_EQ(DNSReverseLookup("192.0.2.11", &again), 0);
        // Both look-ups return the same shared entry with one hold each, so each needs its own
        // release.
        EXPECT_EQ(again, l);
        EXPECT_EQ(l->holds, 2);
        DNSFlushCache();  // held: survives
        EXPECT_EQ(ReverseCacheCount(), 1u);
        DNSReleaseHostNames(l);
        DNSReleaseHostNames(again);
        // The entry may still be read after its last release because it stays in the cache; no
        // flush or other look-up comes between.
        EXPECT_EQ(l->holds, 0);

        ASSERT_EQ(DNSReverseLookup("2001:db8::11", &l), 0);
        EXPECT_EQ(std::string(l->name) + ".", v6[0]);
        DNSReleaseHostNames(l);

        // No PTR under either tree: one empty name, cached.
        ASSERT_EQ(DNSReverseLookup("192.0.2.200", &l), 0);
        EXPECT_STREQ(l->name, "");
        DNSReleaseHostNames(l);

        ASSERT_EQ(DNSReverseLookup("127.0.0.1", &l), 0);
        EXPECT_STREQ(l->name, "localhost");
        ASSERT_EQ(DNSReverseLookup("::1", &l), 0);
        EXPECT_STREQ(l->name, "localhost");
        // The unspecified address names no host and is refused with -1.
        EXPECT_EQ(DNSReverseLookup("0.0.0.0", &l), -1);

        // The polled form.
        ZPIPAddr a;
        IPAddrParse(a, "192.0.2.12");
        AsyncReverseLookup* h = nullptr;
        // Success with a handle set means that the question is still pending; success with a null
        // handle means that the names are already in l.
        ASSERT_EQ(DNSStartAsyncReverseLookup(a, &l, &h), 0);
        ASSERT_NE(h, nullptr);
        int32_t rc = 0;
        // The check clears the handle once the look-up is over, and only then is rc its final
        // result.
        ASSERT_TRUE(tk::WaitFor([&] {
            rc = DNSCheckAsyncReverseLookup(&h, &l);
            return h == nullptr;
        }));
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(l->name, "mx2.mx.test");
        // Now cached: answered at once.
        ASSERT_EQ(DNSStartAsyncReverseLookup(a, &l, &h), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_STREQ(l->name, "mx2.mx.test");
    });
    EXPECT_EQ(Queries("query[PTR] 200.2.0.192.in-addr.arpa"), 1);
    // No name under IN-ADDR.ARPA: asked again under IP6.ARPA as ::ffff:192.0.2.200.
    EXPECT_EQ(Queries("query[PTR] 8.c.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"), 1);
}

// The log sink is a lambda without captures, so it needs storage that it can reach without one.
// The lines outlive a test, which is why they are cleared at its start.
std::vector<std::string>& Captured() {
    static std::vector<std::string> lines;
    return lines;
}

TEST_F(DNSForwardTest, DumpShowsRecordsAndDropsExpiredUnheldOnes) {
    Captured().clear();
    DNSSetLogSink([](int, const char* line) { Captured().push_back(line); });
    dk::WithResolver(cfg, false, [&] {
        DNSDumpCache();
        // The whole list is compared, so starting the resolver must not log anything through the
        // sink either.
        EXPECT_EQ(Captured(), std::vector<std::string>{"DNS Cache is empty"});
        Walk("mx.test");
        // Kept unreleased on purpose: the hold keeps this record, already due, in the dump that
        // follows.
        int32_t negative = -1, temp;
        const char* host;
        DNSResolveName("nope.test", &host, &negative, &temp);
        Captured().clear();
        DNSDumpCache();
        auto& l = Captured();
        // Guards the fixed indexes and back() below, which would read outside a shorter list.
        ASSERT_GE(l.size(), 7u);
        EXPECT_EQ(l[0], "Start of DNS Cache Dump");
        EXPECT_EQ(l[1], "Target name, Result, InUse, Expires");
        EXPECT_EQ(l[2], "nope.test, Unknown Name, 1, Now");  // newest first
        // rfind with position 0 tests for a prefix, as the expiry that follows varies from run to
        // run.
        EXPECT_EQ(l[3].rfind("mx.test, Ok, 0, ", 0), 0u) << l[3];
        EXPECT_EQ(l[3].find("Now"), std::string::npos);
        EXPECT_EQ(l[4], "  Relay Host: mx1.mx.test, Preference: 10");
        // Only the prefix is checked, because either address of mx1.mx.test may come first.
        EXPECT_EQ(l[5].rfind("    IP: ", 0), 0u);
        EXPECT_NE(l[5].find(", Expires: "), std::string::npos);
        EXPECT_EQ(l.back().rfind("    IP: 192.0.2.12, Expires: ", 0), 0u) << l.back();
        // Released, the record due "Now" is gone at the next dump.
        DNSReleaseRecord(negative);
        Captured().clear();
        DNSDumpCache();
        EXPECT_EQ(DNSCacheFindByName("nope.test"), nullptr);
        for (auto& line : Captured()) EXPECT_EQ(line.find("nope.test"), std::string::npos);
    });
    // The sink is shared by the whole process, so it is removed before another test logs.
    DNSSetLogSink(nullptr);
}

TEST_F(DNSForwardTest, TXTAgreesWithDig) {
    auto txt = Dig("txt.test", "TXT");
    ASSERT_EQ(txt.size(), 1u);
    dk::WithResolver(cfg, false, [&] {
        DNSRequest* r = QueryUDP("txt.test", kDNSTypeTXT, false);
        ASSERT_NE(r, nullptr);
        // The request's result and message may be read only after its semaphore has been acquired.
        ASSERT_TRUE(ZPTaskAcqSemaphore(r->semaphore, 1, true));
        ASSERT_EQ(r->result, 0);
        DNSMessageReader rd(r->message, size_t(r->length));
        const DNSRecordView* v = rd.Answer(0);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->type, kDNSTypeTXT);
        // TXT data starts with a length byte and the characters follow: 13 for "a text record".
        // dig prints the string in quotes, so they are added for the comparison.
        std::string s(reinterpret_cast<const char*>(v->rdata + 1), v->rdata[0]);
        EXPECT_EQ("\"" + s + "\"", txt[0]);
        // The caller owns the request, and frees it only after the record has been read and its
        // text copied.
        DNSFreeRequest(r);
    });
}

}  // namespace
