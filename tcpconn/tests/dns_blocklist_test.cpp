// Block-list look-ups against rbldnsd on loopback (an ip4set, an ip6trie and a URI dnset zone):
// hits and their texts, misses, the URL-to-domain rules, caches, counters and health states
// when the server stops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <memory>

#include "dns_testkit.h"

namespace {

TEST(DNSBlockListURL, HostFromURL) {
    struct Case {
        const char* url;
        const char* host;  // null: not looked up
    } cases[] = {
        {"http://www.spam.test/path/x.html", "spam.test"},
        {"HTTP://Mail.Example.COM", "Example.COM"},
        {"spam.test", "spam.test"},
        {"http://a.b.evil.co.uk/", "evil.co.uk"},
        {"http://user:pw@deep.evil.co.uk:8080/x#frag", "evil.co.uk"},
        {"http://host.example.org#frag", "example.org"},
        {"http://host.example.org:80", "example.org"},
        {"http://1.2.3.4/index", "1.2.3.4"},
        {"http://co.uk/", nullptr},          // the registry suffix itself
        {"ftp://spam.test/file", nullptr},   // other schemes are not looked up
        {"https://spam.test/", nullptr},
        {"http://localhost/", nullptr},      // no dot
        {"http://.test/", nullptr},          // dot at the start
        {"http://bad\x01label.test/", nullptr},
        {"http://e164.arpa/", nullptr},
        {"http://1.2.3.4.5.e164.arpa/", "5.e164.arpa"},
    };
    for (const Case& c : cases) {
        const char* got = SURBLHostFromURL(c.url);
        if (!c.host)
            EXPECT_EQ(got, nullptr) << c.url;
        else
            EXPECT_STREQ(got ? got : "(null)", c.host) << c.url;
    }
    std::string label64(64, 'a');
    EXPECT_EQ(SURBLHostFromURL(("http://" + label64 + ".test/").c_str()), nullptr);
    std::string label63(63, 'a');
    EXPECT_STREQ(SURBLHostFromURL(("http://" + label63 + ".test/").c_str()), (label63 + ".test").c_str());
    std::string label62(62, 'a');
    EXPECT_EQ(SURBLHostFromURL(("http://x." + label63 + ".test/").c_str()), nullptr);
    EXPECT_STREQ(SURBLHostFromURL(("http://x." + label62 + ".test/").c_str()), (label62 + ".test").c_str());
}

// Registry suffixes of every kind: the long-standing ones, country registries' second levels,
// names of Japanese prefectures and Unicode registries in their ASCII form.
TEST(DNSBlockListURL, RegistrySuffixesKeepThreeLabels) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://www.evil.com.au/", "evil.com.au"},
        {"http://a.b.evil.AC.UK/", "evil.AC.UK"},
        {"http://www.evil.co.ca/", "evil.co.ca"},
        {"http://www.evil.com.ru/", "evil.com.ru"},
        {"http://www.evil.sch.uk/", "evil.sch.uk"},
        {"http://x.evil.aichi.jp/", "evil.aichi.jp"},
        {"http://x.evil.gov.in/", "evil.gov.in"},
        {"http://x.evil.xn--55qx5d.cn/", "evil.xn--55qx5d.cn"},
        {"http://x.evil.com.de/", "com.de"},    // no registry of that name: two labels
        {"http://x.evil.notareg.uk/", "notareg.uk"},
        {"http://aichi.jp/", nullptr},          // the registry suffix itself
        {"http://in-addr.arpa/", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = SURBLHostFromURL(c.url);
        if (!c.host)
            EXPECT_EQ(got, nullptr) << c.url;
        else
            EXPECT_STREQ(got ? got : "(null)", c.host) << c.url;
    }
}

// Every two-label rule of the ICANN section of Debian's public suffix list is a registry suffix.
TEST(DNSBlockListURL, AgreesWithThePublicSuffixList) {
    FILE* f = fopen("/usr/share/publicsuffix/public_suffix_list.dat", "r");
    if (!f) GTEST_SKIP() << "the publicsuffix package is not installed";
    char line[512];
    bool icann = false;
    int checked = 0;
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        if (l.find("===BEGIN ICANN DOMAINS===") != std::string::npos) icann = true;
        if (l.find("===END ICANN DOMAINS===") != std::string::npos) break;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.pop_back();
        if (!icann || l.empty() || l.rfind("//", 0) == 0 || l[0] == '!' || l.find('*') != std::string::npos) continue;
        if (std::count(l.begin(), l.end(), '.') != 1) continue;
        bool ascii = true;
        for (unsigned char ch : l) ascii = ascii && ch < 0x80;
        if (!ascii) continue;
        std::string url = "http://www.registered." + l + "/";
        const char* got = SURBLHostFromURL(url.c_str());
        EXPECT_STREQ(got ? got : "(null)", ("registered." + l).c_str()) << l;
        checked++;
    }
    fclose(f);
    EXPECT_GT(checked, 982);
}

class DNSBlockListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = dk::TempPath("rbl");
        mkdir(dir.c_str(), 0755);
        chmod(dir.c_str(), 0755);
        Write("ip4.zone", ":127.0.0.2:Listed by the test list\n192.0.2.1\n192.0.2.2 :127.0.0.3:Second reason\n");
        Write("ip6.zone", ":127.0.0.2:Listed by the test list\n2001:db8::/64\n");
        Write("empty.zone", "# nothing listed\n");
        Write("uri.zone", ":127.0.0.20:URI listed $\nspam.test\nevil.co.uk\n4.3.2.1\n");
        StartServer();
        cfg.Servers({dk::Addr(2)});
        cfg.number[{85, 1516}] = 1;
        cfg.number[{85, 1517}] = 1;
        cfg.number[{80, 2408}] = 1;
        cfg.text[{80, 2410}] = "rbl.test";
        cfg.text[{80, 2411}] = "Configured refusal text";
        cfg.number[{80, 2486}] = 1;
        cfg.text[{80, 2487}] = "uri.test";
    }
    void TearDown() override {
        server.Stop();
        dk::Run("rm -rf " + dir);
    }
    void Write(const char* name, const std::string& body) {
        FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(body.c_str(), f);
        std::fclose(f);
        chmod((dir + "/" + name).c_str(), 0644);
    }
    void StartServer() {
        std::vector<std::string> argv = {"rbldnsd", "-n", "-b", dk::Addr(2) + "/" + dk::PortText(), "-w", dir};
        if (geteuid() == 0) argv.insert(argv.begin() + 1, {"-u", "rbldns"});
        for (const char* z : {"rbl.test:ip4set:ip4.zone", "rbl.test:ip6trie:ip6.zone", "empty.test:ip4set:empty.zone",
                              "uri.test:dnset:uri.zone"})
            argv.push_back(z);
        // It has bound its socket and loaded its zones when it says it has started.
        ASSERT_TRUE(server.Start(argv, " started (")) << "rbldnsd did not start";
    }
    static std::vector<std::string> Dig(const std::string& name, const std::string& type) {
        return dk::Lines(dk::Run("dig +short +tries=1 +time=1 @" + dk::Addr(2) + " -p " + dk::PortText() + " " + name +
                                 " " + type + " 2>/dev/null"));
    }

    std::string dir;
    dk::Child server;
    dk::TableConfig cfg;
};

TEST_F(DNSBlockListTest, ListedAddressesAgreeWithDig) {
    ASSERT_EQ(Dig("1.2.0.192.rbl.test", "A"), std::vector<std::string>{"127.0.0.2"});
    ASSERT_TRUE(Dig("3.2.0.192.rbl.test", "A").empty());
    dk::WithResolver(cfg, true, [&] {
        char text[128] = "";
        const char* zone = nullptr;
        EXPECT_EQ(DNSRBLLookup("192.0.2.1", text, sizeof text, &zone), 1);
        EXPECT_STREQ(zone, "rbl.test");
        EXPECT_STREQ(text, "Configured refusal text");  // rbldnsd sends no TXT with an A answer
        EXPECT_EQ(RBLCounters(0)->queries, 1u);
        EXPECT_EQ(RBLCounters(0)->hits, 1u);
        // Cached: no second query, another hit.
        text[0] = 0;
        EXPECT_EQ(DNSRBLLookup("192.0.2.1", text, sizeof text, nullptr), 1);
        EXPECT_STREQ(text, "Configured refusal text");
        EXPECT_EQ(RBLCounters(0)->queries, 1u);
        EXPECT_EQ(RBLCounters(0)->hits, 2u);
        EXPECT_EQ(gRBLStatus[0].hits, 2u);
        EXPECT_EQ(gFilterHitCount, 2u);

        EXPECT_EQ(DNSRBLLookup("192.0.2.3", text, sizeof text, nullptr), 0);
        EXPECT_EQ(DNSRBLLookup("192.0.2.3", text, sizeof text, nullptr), 0);
        EXPECT_EQ(RBLCounters(0)->queries, 2u);  // the miss is cached too
        EXPECT_EQ(RBLCacheCount(), 2u);

        EXPECT_EQ(DNSRBLLookup("2001:db8::5", nullptr, 0, nullptr), 1);
        EXPECT_EQ(DNSRBLLookup("2001:db9::5", nullptr, 0, nullptr), 0);

        // Never looked up.
        uint32_t q = RBLCounters(0)->queries;
        for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.2", "0.0.0.0", "::", "not an address"})
            EXPECT_EQ(DNSRBLLookup(a, nullptr, 0, nullptr), 0) << a;
        EXPECT_EQ(RBLCounters(0)->queries, q);

        DNSFlushCache();
        EXPECT_EQ(RBLCacheCount(), 0u);
        UpdateRBLStatus();
        EXPECT_EQ(gRBLStatus[0].state, 2026);
    });
}

TEST_F(DNSBlockListTest, ListsAreAskedInOrderUntilOneListsTheAddress) {
    cfg.text[{80, 2410}] = "empty.test";
    cfg.text[{80, 2415}] = "rbl.test";
    cfg.text[{80, 2416}] = "Second list's text";
    dk::WithResolver(cfg, true, [&] {
        char text[128] = "";
        const char* zone = nullptr;
        EXPECT_EQ(DNSRBLLookup("192.0.2.2", text, sizeof text, &zone), 1);
        EXPECT_STREQ(zone, "rbl.test");
        EXPECT_STREQ(text, "Second list's text");
        EXPECT_EQ(RBLCounters(0)->queries, 1u);
        EXPECT_EQ(RBLCounters(0)->hits, 0u);
        EXPECT_EQ(RBLCounters(1)->hits, 1u);
        EXPECT_EQ(gRBLStatus[1].hits, 1u);
    });
    // With the listing list first, the second is not asked.
    cfg.text[{80, 2410}] = "rbl.test";
    cfg.text[{80, 2415}] = "empty.test";
    dk::WithResolver(cfg, true, [&] {
        EXPECT_EQ(DNSRBLLookup("192.0.2.2", nullptr, 0, nullptr), 1);
        EXPECT_EQ(RBLCounters(1)->queries, 0u);
    });
}

TEST_F(DNSBlockListTest, URIListAgreesWithDig) {
    ASSERT_EQ(Dig("spam.test.uri.test", "A"), std::vector<std::string>{"127.0.0.20"});
    dk::WithResolver(cfg, true, [&] {
        char text[128] = "";
        EXPECT_EQ(DNSSURBLLookup("http://www.spam.test/buy", text, sizeof text), 20);
        EXPECT_EQ(DNSSURBLLookup("http://x.y.evil.co.uk/", text, sizeof text), 20);
        EXPECT_EQ(DNSSURBLLookup("http://1.2.3.4/", text, sizeof text), 20);  // asked as 4.3.2.1.uri.test
        EXPECT_EQ(DNSSURBLLookup("http://clean.test/", text, sizeof text), 0);
        EXPECT_EQ(DNSSURBLLookup("ftp://spam.test/", text, sizeof text), 0);
        uint32_t q = SURBLCounters()->queries;
        EXPECT_EQ(q, 4u);
        EXPECT_EQ(DNSSURBLLookup("http://spam.test/again", text, sizeof text), 20);  // cached
        EXPECT_EQ(DNSSURBLLookup("http://clean.test/again", text, sizeof text), 0);  // cached miss
        EXPECT_EQ(SURBLCounters()->queries, q);
        EXPECT_EQ(SURBLCounters()->hits, 4u);
        EXPECT_EQ(GetSURBLStatus(), 2026);
    });
}

TEST_F(DNSBlockListTest, HealthTurnsToErrorWhenTheServerStops) {
    dk::WithResolver(cfg, true, [&] {
        EXPECT_EQ(DNSRBLLookup("192.0.2.1", nullptr, 0, nullptr), 1);
        EXPECT_EQ(gRBLStatus[0].state, 2026);
        server.Stop();
        EXPECT_EQ(DNSRBLLookup("192.0.2.77", nullptr, 0, nullptr), -1);
        EXPECT_EQ(RBLCounters(0)->failures, 1u);
        EXPECT_EQ(RBLCacheCount(), 1u);  // nothing cached for the failed look-up
        EXPECT_EQ(gRBLStatus[0].state, 2026);  // one failure in two queries
        EXPECT_EQ(DNSRBLLookup("192.0.2.78", nullptr, 0, nullptr), -1);
        EXPECT_EQ(DNSSURBLLookup("http://spam.test/", nullptr, 0), -1);
        EXPECT_EQ(GetSURBLStatus(), 2028);  // every query failed
        ResetBlockListStatistics(false);
        EXPECT_EQ(RBLCounters(0)->failures, 0u);
        EXPECT_EQ(gRBLStatus[0].state, 2026);
        // Failures not below queries: error.
        EXPECT_EQ(DNSRBLLookup("192.0.2.79", nullptr, 0, nullptr), -1);
        EXPECT_EQ(gRBLStatus[0].state, 2026);  // 3 queries in all, 1 failure since the reset
        ResetBlockListStatistics(true);
        EXPECT_EQ(RBLCounters(0)->queries, 0u);
        EXPECT_EQ(DNSRBLLookup("192.0.2.80", nullptr, 0, nullptr), -1);
        EXPECT_EQ(gRBLStatus[0].state, 2028);
        RBLSetEnabled(0, false);
        EXPECT_EQ(gRBLStatus[0].state, 2025);
    });
}

TEST_F(DNSBlockListTest, ReconfiguringKeepsCountersOfAnUnchangedZone) {
    dk::WithResolver(cfg, true, [&] {
        EXPECT_EQ(DNSRBLLookup("192.0.2.1", nullptr, 0, nullptr), 1);
        EXPECT_EQ(DNSInitialize(&cfg, true), 1);
        EXPECT_EQ(RBLCounters(0)->hits, 1u);
        cfg.text[{80, 2410}] = "RBL.TEST";  // the same zone, case ignored
        EXPECT_EQ(DNSInitialize(&cfg, true), 1);
        EXPECT_EQ(RBLCounters(0)->hits, 1u);
        cfg.text[{80, 2410}] = "empty.test";
        EXPECT_EQ(DNSInitialize(&cfg, true), 1);
        EXPECT_EQ(RBLCounters(0)->hits, 0u);
        // Four zones: the monitor's records of the first three are on; no fourth record exists.
        for (int n = 0; n < 4; n++) cfg.text[{80, 2410 + 5 * n}] = "rbl.test";
        EXPECT_EQ(DNSInitialize(&cfg, true), 1);
        for (int n = 0; n < 3; n++) EXPECT_EQ(gRBLStatus[n].state, 2026) << n;
        // Without the block-list settings every list is off.
        EXPECT_EQ(DNSInitialize(&cfg, false), 1);
        for (int n = 0; n < 3; n++) EXPECT_EQ(gRBLStatus[n].state, 2025) << n;
        EXPECT_EQ(DNSRBLLookup("192.0.2.1", nullptr, 0, nullptr), 0);
        // URI list on without a zone setting: the default zone.
        cfg.text.erase({80, 2487});
        EXPECT_EQ(DNSInitialize(&cfg, true), 1);
        EXPECT_EQ(GetSURBLStatus(), 2026);
    });
}

}  // namespace
