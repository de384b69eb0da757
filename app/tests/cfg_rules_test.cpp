/*
 * Checks the configuration items for rules and certificates, and the attachment block list that
 * the MIME decoder consults. A rule item does not keep its text: Load passes it to the store of
 * its own kind, and clearing or deleting the item empties that store. The stores are reached
 * through static functions and so are shared by all tests, which is why the fixture clears them
 * after each one. The last test goes through the installed decoder hooks and expects the block
 * list's own answers from them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/cfg_rules.h"
#include "app/net_hooks.h"
#include "mime/immimein.h"
#include "cfg_test_util.h"

namespace {

class RulesTest : public testing::Test {
protected:
    void SetUp() override { CapturedLog().clear(); }
    void TearDown() override {
        MailRulesDocument::Clear();
        SMTPDebugRulesDocument::Clear();
        AttachmentBlock::Clear();
        RSSFeedBlockDocument::Clear();
        CapturedLog().clear();
    }
};

// Copies up to the first zero byte and ignores the length, so it suits text bodies and not binary
// ones. A null body gives an empty string, since building a std::string from a null pointer is
// undefined.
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
    EXPECT_EQ(MailRulesDocument::Instance().Text(), first);
    EXPECT_TRUE(MailRulesDocument::Instance().Complete());
    EXPECT_EQ(mail.bodyLength, 0u);   // the item keeps no text of its own
    // A second load clears the first rules before the text is handed on.
    ASSERT_EQ(mail.Load(second.data(), second.size(), nullptr, 0), 1);
    EXPECT_EQ(MailRulesDocument::Instance().Text(), second);
    mail.Clear();
    EXPECT_EQ(MailRulesDocument::Instance().Text(), "");

    struct {
        tCfgDocData* item;
        RuleTextStore* store;
    } kinds[] = {
        {new tCfgSMTPDebugRuleData, &SMTPDebugRulesDocument::Instance()},
        {new tCfgAttachBlockData, &AttachmentBlock::Instance()},
        {new tCfgRSSFeedBlockData, &RSSFeedBlockDocument::Instance()},
    };
    // The mail store was emptied above, so any text in it here would have come from another kind's
    // Load. Deleting through the base pointer must still run the item's own cleanup, or the store
    // would keep "rule text".
    for (auto& k : kinds) {
        ASSERT_EQ(k.item->Load("rule text", 9, nullptr, 0), 1);
        EXPECT_EQ(k.store->Text(), "rule text");
        EXPECT_EQ(MailRulesDocument::Instance().Text(), "");   // each kind reaches its own module only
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
    // The loaded rules are listed after the text (these lines are no rules).
    EXPECT_TRUE(LogHas(0, "0 Mail rules defined"));
    EXPECT_TRUE(LogHas(0, "0 SMTP Debug rules defined"));
    // Mail logs its heading, r1, r2 and its rule count, and SMTP Debug its heading, d1 and its
    // rule count: seven lines. The attachment item has the callback set too but adds none, and
    // neither do the loads.
    EXPECT_EQ(CapturedLog().size(), 7u);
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
        // The name is set before Load because the kind can depend on its extension.
        cert.SetName(c.name);
        ASSERT_EQ(cert.Load(c.body.data(), c.body.size(), nullptr, 0), 1) << c.name;
        EXPECT_EQ(cert.kind, c.kind) << c.name;
        // The length stays that of the loaded bytes even for PEM, whose text is handed out with
        // other line ends.
        EXPECT_EQ(cert.bodyLength, c.body.size()) << c.name;
        ASSERT_NE(cert.body, nullptr);
        EXPECT_EQ(cert.body[c.body.size()], 0) << c.name;
    }
    tCfgCertificateData cert;
    cert.SetName("server");
    cert.Load(pem.data(), pem.size(), nullptr, 0);
    // "\r\n" and a lone "\r" both come out as "\n". The three "\r\n" pairs each lose a character,
    // so the 72 bytes loaded read back as 69.
    EXPECT_EQ(bodyOf(cert), "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\nBBBB\n-----END CERTIFICATE-----\n");
    cert.Clear();
    EXPECT_EQ(cert.kind, kCertNone);
    EXPECT_EQ(cert.body, nullptr);
    EXPECT_STREQ(cert.name, "server");
}

TEST_F(RulesTest, NameEndsWith) {
    // The cs field asks for a comparison with regard to case. A suffix longer than the text, as
    // "abcde" against "ab", has to give false without reading before the start of the text; an
    // empty suffix matches even an empty text.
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

TEST_F(RulesTest, AttachmentBlockList) {
    const std::string doc =
        "# blocked kinds\r\n"
        "*.exe\r\n"
        "'APPL:????\r\n"
        "'TEXT-ttxt\r\n"   // no ':' fifth: ignored
        "'ABC\r\n"         // too short: ignored
        ":Removed \\@\r\n"
        "\n\n:" +
        std::string(2000, 'z') + "\n"   // a notice line kept to 1023 characters with its ':'
        "data?.b[in\r\n";
    // Only the two name patterns and the one well-formed type line count as patterns. Lines
    // starting with ':' form the notice instead, in their order, and "\@" in them stands for the
    // blocked file's name.
    ASSERT_EQ(AttachmentBlock::HandleFilterData(doc.data(), doc.size(), true), 0);
    EXPECT_EQ(AttachmentBlock::Instance().Text(), doc);  // still kept for the dump
    EXPECT_EQ(AttachmentBlock::NamePatternCount(), 2);
    EXPECT_EQ(AttachmentBlock::TypePatternCount(), 1);
    // These are the codes "APPL", "TEXT" and "MSWD" with the first character in the top byte.
    // IsBlocked returns 1 for a match by name, 2 for a match by type and creator, and 0 for none.
    const uint32_t appl = 0x4150504C, text = 0x54455854, crtr = 0x4D535744;
    struct Case {
        const char* name;
        uint32_t type, creator;
        int want;
    } cases[] = {
        {"SETUP.EXE", 0, 0, 1},           // any case
        {"setup.exe.txt", 0, 0, 0},       // the whole name
        {"a.exe", text, crtr, 1},
        {"tool", appl, crtr, 2},          // APPL with any creator
        {"tool", appl, 0, 2},             // a zero creator reads "????"
        {"tool", 0x6170706C, crtr, 0},    // types compare with regard to case
        {"tool", text, crtr, 0},
        {"data1.b[in", 0, 0, 1},          // '?' one character, '[' itself
        {"data12.b[in", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(AttachmentBlock::IsBlocked(c.name, c.type, c.creator), c.want) << (c.name ? c.name : "null");
    // The ':' takes one of the 1023 characters kept, which leaves 1022 of the 2000 z's.
    EXPECT_EQ(AttachmentBlock::MakeReplacementText("x.exe"), "Removed x.exe\r\n" + std::string(1022, 'z') + "\r\n");
    EXPECT_STREQ(AttachmentBlock::ReplacementName(), "BlockedAtt.txt");

    // Pieces: a line goes on across them; "=" names the notice attachment.
    AttachmentBlock::Clear();
    EXPECT_EQ(AttachmentBlock::IsBlocked("a.exe", 0, 0), 0);
    EXPECT_EQ(AttachmentBlock::MakeReplacementText("a"), "");
    const char* pieces[] = {"=Blocked", "-", "notice.txt\n*.sc", "r\n:one\n:two", nullptr};
    // The last argument is true for the final piece, which ends the open line ":two" although it
    // has no line end. Before that, "*.sc" and "r" must join into one pattern, and three pieces
    // make up the notice name.
    for (int i = 0; pieces[i]; i++) AttachmentBlock::HandleFilterData(pieces[i], strlen(pieces[i]), pieces[i + 1] == nullptr);
    EXPECT_STREQ(AttachmentBlock::ReplacementName(), "Blocked-notice.txt");
    EXPECT_EQ(AttachmentBlock::IsBlocked("x.SCR", 0, 0), 1);
    EXPECT_EQ(AttachmentBlock::MakeReplacementText("a"), "one\r\ntwo\r\n");
    AttachmentBlock::Clear();
    EXPECT_STREQ(AttachmentBlock::ReplacementName(), "BlockedAtt.txt");
}

TEST_F(RulesTest, TheMIMEDecoderAsksTheBlockListThroughItsHooks) {
    // The decoder's configuration is shared, so a copy is taken before the hooks go in and is put
    // back at the end for later tests.
    const tMIMEInConfig saved = MIMEInConfig();
    InstallMIMEInHooks();
    const tMIMEInConfig& c = MIMEInConfig();
    ASSERT_NE(c.attachmentBlocked, nullptr);
    ASSERT_NE(c.blockedNotice, nullptr);
    ASSERT_NE(c.blockedName, nullptr);
    const char doc[] = "*.scr\n'APPL:????\n:Blocked \\@\n=Notice.txt\n";
    // The size leaves out the literal's ending zero, which would otherwise become part of the
    // document.
    AttachmentBlock::HandleFilterData(doc, sizeof doc - 1, true);
    EXPECT_EQ(c.attachmentBlocked("Movie.SCR", 0, 0), 1);
    EXPECT_EQ(c.attachmentBlocked("tool", 0x4150504C, 0x74747874), 2);
    EXPECT_EQ(c.attachmentBlocked("letter.txt", 0x54455854, 0x74747874), 0);
    EXPECT_EQ(c.blockedNotice("Movie.SCR"), "Blocked Movie.SCR\r\n");
    EXPECT_STREQ(c.blockedName(), "Notice.txt");
    SetMIMEInConfig(saved);
}
