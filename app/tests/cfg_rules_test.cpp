#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/cfg_rules.h"
#include "cfg_test_util.h"

namespace {

class RulesTest : public testing::Test {
protected:
    void SetUp() override { CapturedLog().clear(); }
    void TearDown() override {
        CMailRules::Clear();
        CSMTPDebugRules::Clear();
        AttachmentBlock::Clear();
        RSSFeedBlock::Clear();
        CapturedLog().clear();
    }
};

std::string bodyOf(const tCfgDocData& d) {
    const uint8_t* b;
    size_t n;
    d.GetData(&b, &n, nullptr, nullptr);
    return b ? std::string(reinterpret_cast<const char*>(b)) : std::string();
}

}  // namespace

TEST_F(RulesTest, RuleItemsHandTheirTextOn) {
    tCfgMailRuleData mail;
    const std::string first = "if subject contains \"a\" then discard\n";
    const std::string second = "if from is \"b\" then reject\n";
    ASSERT_EQ(mail.Load(first.data(), first.size(), nullptr, 0), 1);
    EXPECT_EQ(CMailRules::Instance().Text(), first);
    EXPECT_TRUE(CMailRules::Instance().Complete());
    EXPECT_EQ(mail.bodyLength, 0u);   // the item keeps no text of its own
    // A second load clears the first rules before the text is handed on.
    ASSERT_EQ(mail.Load(second.data(), second.size(), nullptr, 0), 1);
    EXPECT_EQ(CMailRules::Instance().Text(), second);
    mail.Clear();
    EXPECT_EQ(CMailRules::Instance().Text(), "");

    struct {
        tCfgDocData* item;
        RuleTextStore* store;
    } kinds[] = {
        {new tCfgSMTPDebugRuleData, &CSMTPDebugRules::Instance()},
        {new tCfgAttachBlockData, &AttachmentBlock::Instance()},
        {new tCfgRSSFeedBlockData, &RSSFeedBlock::Instance()},
    };
    for (auto& k : kinds) {
        ASSERT_EQ(k.item->Load("rule text", 9, nullptr, 0), 1);
        EXPECT_EQ(k.store->Text(), "rule text");
        EXPECT_EQ(CMailRules::Instance().Text(), "");   // each kind reaches its own module only
        delete k.item;
        EXPECT_EQ(k.store->Text(), "");
    }
    ReleaseMailRules();
    ReleaseSMTPDebugRules();
}

TEST_F(RulesTest, RuleDumps) {
    tCfgMailRuleData mail;
    tCfgSMTPDebugRuleData debug;
    tCfgAttachBlockData att;
    mail.SetLogCallback(CaptureLog);
    debug.SetLogCallback(CaptureLog);
    att.SetLogCallback(CaptureLog);
    mail.Load("r1\r\nr2", 6, nullptr, 0);
    debug.Load("d1", 2, nullptr, 0);
    att.Load("*.exe", 5, nullptr, 0);
    mail.Dump(2);
    debug.Dump(2);
    att.Dump(2);
    EXPECT_TRUE(LogHas(0, "Mail"));
    EXPECT_TRUE(LogHas(0, "r1"));
    EXPECT_TRUE(LogHas(0, "r2"));
    EXPECT_TRUE(LogHas(0, "SMTP Debug"));
    EXPECT_FALSE(LogContains("exe"));
    EXPECT_EQ(CapturedLog().size(), 5u);
}

TEST_F(RulesTest, CertificateKinds) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAAAA\rBBBB\n-----END CERTIFICATE-----\r\n";
    struct Case {
        const char* name;
        std::string body;
        uint32_t kind;
    } cases[] = {
        {"server.cer", pem, kCertBinary},             // .cer is binary whatever it holds
        {"server", pem, kCertPEM},
        {"server.PEM", "\x30\x82\x01\x00", kCertPEM},  // .pem is PEM whatever it holds
        {"ca.root.crt", std::string("\x30\x82\x00\x05\x00\x01", 6), kCertBinary},
        {"empty", "", kCertBinary},
    };
    for (const auto& c : cases) {
        tCfgCertificateData cert;
        cert.SetName(c.name);
        ASSERT_EQ(cert.Load(c.body.data(), c.body.size(), nullptr, 0), 1) << c.name;
        EXPECT_EQ(cert.kind, c.kind) << c.name;
        EXPECT_EQ(cert.bodyLength, c.body.size()) << c.name;
        ASSERT_NE(cert.body, nullptr);
        EXPECT_EQ(cert.body[c.body.size()], 0) << c.name;
    }
    tCfgCertificateData cert;
    cert.SetName("server");
    cert.Load(pem.data(), pem.size(), nullptr, 0);
    EXPECT_EQ(bodyOf(cert), "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\nBBBB\n-----END CERTIFICATE-----\n");
    cert.Clear();
    EXPECT_EQ(cert.kind, kCertNone);
    EXPECT_EQ(cert.body, nullptr);
    EXPECT_STREQ(cert.name, "server");
}

TEST_F(RulesTest, NameEndsWith) {
    struct Case {
        const char* text;
        const char* suffix;
        bool cs;
        bool result;
    } cases[] = {
        {"mail.dkim", ".dkim", true, true}, {"mail.DKIM", ".dkim", true, false}, {"mail.DKIM", ".dkim", false, true},
        {"ab", "abcde", false, false},      {"", "", true, true},                {"x", "", true, true},
        {nullptr, "a", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NameEndsWith(c.text, c.suffix, c.cs), c.result) << (c.text ? c.text : "null") << " " << c.suffix;
}
