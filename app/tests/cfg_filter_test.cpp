#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cfg_filter.h"
#include "cfg_test_util.h"
#include "zp/zp_mailaddr.h"

namespace {

std::vector<std::string> gHookLines;
int hookCapture(int level, const char* format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, args);
    gHookLines.push_back(buf);
    return 1;
}

class FilterTest : public testing::Test {
protected:
    void SetUp() override {
        CapturedLog().clear();
        gHookLines.clear();
        savedHook_ = ZPSetLogHook(hookCapture);
        f_.SetLogCallback(CaptureLog);
    }
    void TearDown() override {
        ZPSetLogHook(savedHook_);
        CapturedLog().clear();
        if (!tmp_.empty()) unlink(tmp_.c_str());
    }
    void load(const std::string& text) { ASSERT_EQ(f_.Load(text.data(), text.size(), nullptr, 0), 1); }
    static ZPIPAddr ip(const char* t) {
        ZPIPAddr a;
        IPAddrParse(a, t);
        return a;
    }

    // Runs the independent ipaddress oracle over the document and probes.
    std::vector<std::pair<int, int>> oracle(const std::string& doc, const std::vector<std::pair<std::string, uint32_t>>& probes) {
        char name[] = "/tmp/zr_filter_oracle_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        tmp_ = name;
        std::ofstream out(tmp_);
        out << doc << "\n----\n";
        for (const auto& p : probes) out << p.first << " " << p.second << "\n";
        out.close();
        std::string cmd = std::string("python3 ") + ZR_SOURCE_DIR + "/app/tests/data/filter_ip_oracle.py " + tmp_;
        FILE* pipe = popen(cmd.c_str(), "r");
        std::vector<std::pair<int, int>> r;
        if (!pipe) return r;
        int b, t;
        while (fscanf(pipe, "%d %d", &b, &t) == 2) r.push_back({b, t});
        EXPECT_EQ(pclose(pipe), 0);
        return r;
    }

    tCfgFilterData f_;
    ZPLogHookProc savedHook_ = nullptr;
    std::string tmp_;
};

const char* kIPDoc =
    "# blocked networks\n"
    "10.0.0.0/8\n"
    "10.*.*.*\n"
    "10.1.2.3\n"
    "192.168.*.5\n"
    "smtp,pop3:172.16.1.1\n"
    "smtp, pop3:172.16.1.2\n"
    "any,smtp:172.16.1.3\n"
    "smtps:172.16.1.4\n"
    "imap:172.16.2.0-172.16.2.255\r\n"
    "regexp:10.20.30.40\n"
    "@172.16.9.9\n"
    "2001:db8::10 - 2001:db8::20\n"
    "::1\n"
    "fe80::1\n"
    "1.2.3.4 - bogus\n"
    "+10.1.2.3\n"
    "+pop3:10.9.0.0-10.9.255.255\n"
    "+ 192.168.1.1\n"
    "+http,ftp:2001:db8::15\n"
    "   # indented comment\n"
    "\n"
    "20.0.0.1/200\n"
    "30.40.50.60-30.40.50.1";

}  // namespace

TEST_F(FilterTest, IPAnswersAgreeWithIpaddress) {
    load(kIPDoc);
    std::vector<std::string> addrs = {
        "10.0.0.0",      "10.0.0.8",     "10.0.0.9",     "10.5.5.5",       "10.1.2.3",     "10.1.2.4",
        "10.255.255.255", "11.0.0.0",    "9.255.255.255", "192.168.3.200", "192.168.0.4",  "192.168.0.5",
        "192.168.255.5", "192.168.255.6", "172.16.1.1",  "172.16.1.2",     "172.16.1.3",   "172.16.1.4",
        "172.16.2.0",    "172.16.2.128", "172.16.3.0",   "10.9.3.3",       "10.20.30.40",  "172.16.9.9",
        "2001:db8::1",   "2001:db8::10", "2001:db8::15", "2001:db8::20",   "2001:db8::21", "::1",
        "fe80::1",       "fe80::2",      "1.2.3.4",      "20.0.0.1",       "20.0.0.200",   "20.0.0.201",
        "30.40.50.1",    "30.40.50.30",  "30.40.50.61",  "192.168.1.1",    "0.0.0.1"};
    std::vector<uint32_t> classes = {kServiceSMTP, kServiceHTTP, kServiceFTP, kServicePOP3, kServiceIMAP,
                                     kServiceLDAP, kServiceSMTP | kServicePOP3, kServiceAny};
    std::vector<std::pair<std::string, uint32_t>> probes;
    for (const auto& a : addrs)
        for (uint32_t c : classes) probes.push_back({a, c});
    auto expected = oracle(kIPDoc, probes);
    ASSERT_EQ(expected.size(), probes.size()) << "the ipaddress oracle did not answer";
    int blockedHits = 0, trustedHits = 0;
    for (size_t i = 0; i < probes.size(); i++) {
        ZPIPAddr a = ip(probes[i].first.c_str());
        EXPECT_EQ(f_.IsSPAMIP(a, probes[i].second), expected[i].first != 0)
            << probes[i].first << " class " << probes[i].second;
        EXPECT_EQ(f_.IsTrustedIP(a, probes[i].second), expected[i].second != 0)
            << probes[i].first << " class " << probes[i].second;
        blockedHits += expected[i].first;
        trustedHits += expected[i].second;
    }
    // The oracle saw the ranges too (not an empty table on both sides).
    EXPECT_GT(blockedHits, 50);
    EXPECT_GT(trustedHits, 5);
}

TEST_F(FilterTest, DocumentLineMeanings) {
    load(kIPDoc);
    struct Case {
        const char* addr;
        uint32_t cls;
        bool blocked;
    } cases[] = {
        {"10.0.0.8", kServiceSMTP, true},        // a/b inside a part is a range of that part
        {"10.0.0.9", kServiceHTTP, true},        // ... and 10.*.*.* covers it anyway
        {"10.5.5.5", kServiceSMTP, true},        // the wide range under the single 10.1.2.3
        {"11.0.0.0", kServiceAny, false},
        {"192.168.3.200", kServiceSMTP, true},   // the interval 192.168.0.5 - 192.168.255.5
        {"192.168.255.6", kServiceSMTP, false},
        {"172.16.1.1", kServicePOP3, true},
        {"172.16.1.1", kServiceIMAP, false},
        {"172.16.1.2", kServiceSMTP, true},
        {"172.16.1.2", kServicePOP3, false},     // " pop3" is no service word
        {"172.16.1.3", kServiceLDAP, true},      // "any" grants every bit
        {"172.16.1.4", kServiceSMTP, true},      // "smtps" counts as "smtp"
        {"172.16.1.4", kServiceHTTP, false},
        {"10.20.30.40", kServiceFTP, true},      // a regexp: entry that is an address
        {"172.16.9.9", kServiceFTP, true},       // '@' dropped
        {"fe80::1", kServiceSMTP, true},
        {"2001:db8::15", kServiceSMTP, true},
        {"1.2.3.4", kServiceAny, false},         // range with an end that does not parse
    };
    for (const auto& c : cases) EXPECT_EQ(f_.IsSPAMIP(ip(c.addr), c.cls), c.blocked) << c.addr << " " << c.cls;
    EXPECT_TRUE(f_.IsSPAMIPv4(0x0A000008, kServiceSMTP));
    EXPECT_FALSE(f_.IsSPAMIPv4(0x0B000000, kServiceSMTP));
    EXPECT_TRUE(f_.IsTrustedIPv4(0x0A090303, kServicePOP3));
    EXPECT_FALSE(f_.IsTrustedIPv4(0x0A090303, kServiceSMTP));
    // The octet-range form warns that it is no prefix length.
    bool warned = false;
    for (const auto& l : gHookLines) warned |= l.find("'10.0.0.0/8'") != std::string::npos && l.find("CIDR") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(LogHas(2, "Added \"10.0.0.0/8\" to block IP mask table"));
    EXPECT_TRUE(LogHas(2, "Added \"10.9.0.0-10.9.255.255\" to trusted IP mask table"));
    EXPECT_TRUE(LogHas(5, "AddFilterBufToTable: imap:172.16.2.0-172.16.2.255"));
    EXPECT_EQ(f_.BlockedIPCount(), 16u);
    EXPECT_EQ(f_.TrustedIPCount(), 4u);
}

TEST_F(FilterTest, IPv6GroupPatterns) {
    load("2001:db8:*:5::1\n+ldap:2001:db8:1:2/4::*\n");
    EXPECT_TRUE(f_.IsSPAMIP(ip("2001:db8:77:5::1"), kServiceSMTP));
    EXPECT_FALSE(f_.IsSPAMIP(ip("2001:db9::1"), kServiceSMTP));
    EXPECT_TRUE(f_.IsTrustedIP(ip("2001:db8:1:3::9"), kServiceLDAP));
    EXPECT_FALSE(f_.IsTrustedIP(ip("2001:db8:1:3::9"), kServiceSMTP));
    EXPECT_FALSE(f_.IsTrustedIP(ip("2001:db8:1:5::9"), kServiceLDAP));
}

TEST_F(FilterTest, DomainsPatternsAndAddresses) {
    load("example.com\n"
         "*.wild.example\n"
         "spam?.test\n"
         "joe@Sender.Example\n"
         "Capital.Example\n"
         "foo:bar\n"
         "regexp: ^.*\\.rx\\.Example$\n"   // the tail after the last special is folded

         "regexp:^bulk[0-9]+@\n"
         "+@trusted.example\n"
         "+*.good.example\n"
         "+smtp:friend@pals.example\n"
         "10.*.*.*\n"
         "+192.168.7.7\n");
    struct Case {
        const char* addr;
        bool blocked;
    } cases[] = {
        {"someone@example.com", true},
        {"someone@EXAMPLE.COM", true},           // the domain is folded before the lookup
        {"someone@mail.example.com", false},     // a domain entry matches its exact domain
        {"example.com", true},
        {"x@a.wild.example", true},
        {"x@wild.example", false},               // the star-dot wildcard needs a label
        {"x@spam1.test", true},
        {"x@spam12.test", false},
        {"joe@Sender.Example", true},            // whole address, exact case
        {"joe@sender.example", false},
        {"x@capital.example", false},            // an entry with capitals matches nothing
        {"foo:bar", true},
        {"x@host.rx.example", true},
        {"bulk42@any.where", true},
        {"x@[10.3.4.5]", true},                  // IP literal: answered by the IP table
        {"x@10.3.4.5", true},
        {"x@[11.3.4.5]", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(f_.IsSPAMAddress(c.addr, kServiceSMTP), c.blocked) << c.addr;
    EXPECT_TRUE(f_.IsTrustedAddress("x@trusted.example", kServiceSMTP));
    EXPECT_TRUE(f_.IsTrustedAddress("x@mx.good.example", kServiceSMTP));
    EXPECT_FALSE(f_.IsTrustedAddress("x@good.example", kServiceSMTP));
    EXPECT_TRUE(f_.IsTrustedAddress("friend@pals.example", kServiceSMTP));
    EXPECT_TRUE(f_.IsTrustedAddress("x@[192.168.7.7]", kServicePOP3));
    EXPECT_FALSE(f_.IsTrustedAddress("x@[192.168.7.8]", kServicePOP3));
    EXPECT_FALSE(f_.IsSPAMAddress(nullptr, kServiceSMTP));
    EXPECT_TRUE(LogHas(2, "Added \"example.com\" to domain filter table"));
    EXPECT_TRUE(LogHas(2, "Added \"trusted.example\" to trusted domain table"));
    EXPECT_TRUE(LogHas(6, "IsSPAMAddress: someone@example.com matched example.com"));
    EXPECT_TRUE(LogHas(6, "IsSPAMAddress: x@a.wild.example wildcard matched a.wild.example"));
    EXPECT_TRUE(LogHas(6, "IsSPAMAddress: joe@Sender.Example matched"));
    EXPECT_TRUE(LogHas(6, "IsTrustedAddres: friend@pals.example matched"));
    EXPECT_EQ(f_.BlockedDomains().KeyCount(), 4);
    EXPECT_EQ(f_.BlockedPatterns().Count(), 4);
    EXPECT_EQ(f_.TrustedPatterns().Count(), 1);
}

TEST_F(FilterTest, TLSClientEntries) {
    load("%+mail.example.com\n"
         "%S-Relay.Example.NET&no STARTTLS there\n"
         "%P+user@POP.Example.org\n"
         "%x\n"
         "%S*host\n"
         "%-\n"
         "%+mail.example.com\n");
    char scope = 0, sign = 0;
    const char* note = "x";
    ASSERT_TRUE(f_.FindTLSClientEntry("MAIL.Example.COM", &scope, &sign, &note));
    EXPECT_EQ(scope, '*');
    EXPECT_EQ(sign, '+');
    EXPECT_EQ(note, nullptr);
    ASSERT_TRUE(f_.FindTLSClientEntry("relay.example.net", &scope, &sign, &note));
    EXPECT_EQ(scope, 'S');
    EXPECT_EQ(sign, '-');
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note, "no STARTTLS there");
    ASSERT_TRUE(f_.FindTLSClientEntry("other@pop.example.org", &scope, &sign, nullptr));
    EXPECT_EQ(scope, 'P');
    const TLSClientEntry* e = static_cast<const TLSClientEntry*>(f_.TLSClients().Lookup("pop.example.org", nullptr));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->host, "user@pop.example.org");
    EXPECT_FALSE(f_.FindTLSClientEntry("unknown.example", &scope, &sign, &note));
    EXPECT_TRUE(LogHas(0, "Invalid TLS client entry: \"\""));        // "%x": nothing after the scope
    EXPECT_TRUE(LogHas(0, "Invalid TLS client entry: \"*host\""));
    EXPECT_TRUE(LogHas(0, "Error adding \"mail.example.com\" to TLS client table"));
    EXPECT_TRUE(LogHas(2, "Added \"Relay.Example.NET&no STARTTLS there\" to TLS client table"));
    EXPECT_EQ(f_.TLSClients().KeyCount(), 3);
}

TEST_F(FilterTest, LongLinesAreCutAndOthersLoad) {
    std::string longDomain(300, 'a');
    longDomain += ".example";
    std::string doc = longDomain + "\nok.example\nregexp:*refused\nregexp:x?+*y\n+regexp:(open\n" +
                      std::string(1, '\0') + "after.nul.example";
    load(doc);
    EXPECT_EQ(f_.BlockedPatterns().Count(), 0);   // refused patterns are skipped
    EXPECT_EQ(f_.TrustedPatterns().Count(), 0);
    SortedKeyPair k;
    f_.BlockedDomains().Lookup(std::string(255, 'a').c_str(), &k);
    EXPECT_NE(k.key, 0u);
    EXPECT_TRUE(f_.IsSPAMAddress("ok.example", kServiceSMTP));
    EXPECT_TRUE(f_.IsSPAMAddress("after.nul.example", kServiceSMTP));   // a 0 byte ends a line
    // Binary garbage loads without harm.
    std::string bin;
    for (int i = 0; i < 4096; i++) bin += char((i * 7919) & 0xff);
    load(bin);
    load("");
    EXPECT_EQ(f_.BlockedIPCount(), 0u);
    EXPECT_FALSE(f_.IsSPAMIP(ip("1.2.3.4"), kServiceAny));
}

TEST_F(FilterTest, ReloadReplacesEverything) {
    load("1.1.1.1\nold.example\n*.old\n%+old.host\n");
    load("2.2.2.2\n");
    EXPECT_FALSE(f_.IsSPAMIP(ip("1.1.1.1"), kServiceAny));
    EXPECT_TRUE(f_.IsSPAMIP(ip("2.2.2.2"), kServiceAny));
    EXPECT_FALSE(f_.IsSPAMAddress("old.example", kServiceAny));
    EXPECT_FALSE(f_.IsSPAMAddress("x.old", kServiceAny));
    EXPECT_FALSE(f_.FindTLSClientEntry("old.host", nullptr, nullptr, nullptr));
}

TEST_F(FilterTest, Dump) {
    load("1.2.3.4\nsmtp:5.6.7.8\nexample.com\n*.w.example\n+@t.example\n%+tls.example\n");
    f_.Dump(2);
    for (const char* l : {"2 Blocked IPs", "1 Blocked domains", "1 Blocked domain patterns", "0 Trusted IPs",
                          "1 Trusted domains", "0 Trusted domain patterns", "1 TLS client entries"})
        EXPECT_TRUE(LogHas(0, l)) << l;
    CapturedLog().clear();
    f_.Dump(3);
    EXPECT_TRUE(CapturedLog().empty());
    StdoutCapture cap;
    f_.Dump(4);
    std::string console = cap.Stop();
    EXPECT_TRUE(LogHas(0, "2 Blocked IPs:"));
    EXPECT_TRUE(LogHas(0, "FFFFFFFF:1.2.3.4"));
    EXPECT_TRUE(LogHas(0, "00000001:5.6.7.8"));
    EXPECT_TRUE(LogHas(0, "tls.example"));
    EXPECT_TRUE(LogContains("data=^.*\\.w\\.example$"));
    EXPECT_NE(console.find("***1 keys (1 sorted)***"), std::string::npos) << console;
}
