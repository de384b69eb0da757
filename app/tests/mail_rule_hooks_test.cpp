// The mail functions of rule expressions read the configuration the program loaded from the core
// server: word lists of the "Lists." documents and the subject block list, the Filters documents'
// trusted and spam tables, fields of the global preferences form and the machine's own addresses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "cfg_test_util.h"
#include "inet_core_fixture.h"
#include "mime/imrfcd.h"
#include "mime/mail_rule_expr.h"

namespace {

const int16_t kRuleHookForms[] = {47, 48, 49, 80, 81, 82, 83, 84, 85};

struct RuleOutcome {
    bool ok = false;
    bool isNumber = false;
    int64_t value = 0;
    std::string text;
};

RuleOutcome EvaluateRule(CIMRFCd* dec, const std::string& expression) {
    RuleOutcome o;
    CMailRuleExpr e(dec, true);
    CParseNode* tree = e.BuildParseTree(expression.c_str(), expression.size());
    if (!tree) return o;
    o.ok = e.EvalParseTree(tree, &o.value, &o.isNumber);
    if (o.ok && !o.isNumber) {
        const char* t = ResultText(tree);
        o.text = t ? t : "";
    }
    DestroyParseTree(tree);
    return o;
}

class MailRuleHooksTest : public CoreFixture {
protected:
    void Seed(std::string* text) override {
        *text +=
            // A word list with an address pattern, the subject block list and a second filter
            // document beside the seed's "Filters".
            "object 61000 125 DOCUMENT Lists.badwords\n"
            "data 61000 6 text viagra\\nbuy now\\n198.51.100.*\\n\n"
            "object 61001 125 DOCUMENT Rules.SubjectBlock\n"
            "data 61001 6 text lottery\\nwinner\\n\n"
            "object 61002 125 DOCUMENT Filters.rules\n"
            "data 61002 6 text +203.0.113.9\\n+@friends.example\\n198.51.100.77\\nspammer.example\\n\n"
            // Fields of the global preferences form (49).
            "field 119 3001 -1 text Notices of the demo\n"
            "field 119 3002 -1 long 42\n";
    }
    void SetUp() override {
        CoreFixture::SetUp();
        if (HasFatalFailure()) return;
        saved_ = MailRuleConfigHooks();
        loader = std::make_unique<CISCfgLoader>(CaptureLog);
        ASSERT_EQ(loader->SetFormList(kRuleHookForms, 9), 0);
        loader->SetClientKind(10);
        loader->SetConfigFolderType(kFolderConfig);
        loader->SetNotifyChannel(9000);
        ASSERT_EQ(loader->LoadFullConfig(), 0);
    }
    void TearDown() override {
        SetMailRuleConfigHooks(saved_);
        loader.reset();
        CapturedLog().clear();
        CoreFixture::TearDown();
    }
    std::unique_ptr<CISCfgLoader> loader;
    tMailRuleConfigHooks saved_;
};

TEST_F(MailRuleHooksTest, FunctionsReadTheLoadedConfiguration) {
    InstallMailRuleHooks();
    struct Case {
        const char* expression;
        int64_t number;  // -1: a text result
        const char* text;
    } cases[] = {
        // Word lists: by the list's own name (any case), at word starts, case-folded unless asked.
        {"@inwordlist(badwords, 'Cheap VIAGRA here')", 1, nullptr},
        {"@inwordlist(BadWords, 'please buy now!')", 1, nullptr},
        {"@inwordlist(badwords, 'buy nowhere')", 0, nullptr},
        {"@inwordlist(badwords, 'Cheap VIAGRA here', yes)", 0, nullptr},
        {"@inwordlist(badwords, 'cheap viagra here', yes)", 1, nullptr},
        {"@inwordlist(nosuchlist, 'viagra')", 0, nullptr},
        {"@wordcount(badwords, 'viagra, Viagra and buy now')", 3, nullptr},
        {"@wordcount(nosuchlist, 'viagra')", 0, nullptr},
        // The subject block list.
        {"@inblocklist('You are a WINNER')", 1, nullptr},
        {"@inblocklist('a quiet subject')", 0, nullptr},
        // Address tables: a named list's, and the Filters documents' for every service.
        {"@istrustedip('203.0.113.9')", 1, nullptr},
        {"@istrustedip('203.0.113.10')", 0, nullptr},
        {"@isspamip('198.51.100.77')", 1, nullptr},
        {"@isspamip('192.0.2.66')", 1, nullptr},
        {"@isspamip('203.0.113.9')", 0, nullptr},
        {"@istrustedip('198.51.100.200', badwords)", 1, nullptr},
        {"@isspamip('198.51.101.1', badwords)", 0, nullptr},
        {"@istrustedaddress('pal@friends.example')", 1, nullptr},
        {"@istrustedaddress('pal@strangers.example')", 0, nullptr},
        {"@isspamaddress('bulk@spammer.example')", 1, nullptr},
        {"@isspamaddress('pal@friends.example')", 0, nullptr},
        {"@isspamaddress('offer VIAGRA', badwords)", 1, nullptr},
        // The machine's own addresses.
        {"@islocaladdress('127.0.0.1')", 1, nullptr},
        {"@islocaladdress('::1')", 1, nullptr},
        {"@islocaladdress('192.0.2.1')", 0, nullptr},
        // Fields of the global preferences form (49); any other form name reads form 0, which
        // finds the field in whichever loaded form has it. A text that reads as a number
        // evaluates as one.
        {"$Form.GlobalPrefs.3001", -1, "Notices of the demo"},
        {"${Form.globalprefs.3002.Number}", 42, nullptr},
        {"$Form.GlobalPrefs.3002", 42, nullptr},
        {"$Form.GlobalPrefs.3003.Number", 0, nullptr},
        {"$Form.GlobalPrefs.3003", -1, ""},
        {"$Form.GlobalPrefs.1001", -1, ""},
        {"$Form.General.1001", -1, "demo.example"},
        {"$Form.Other.3001", -1, "Notices of the demo"},
        {"$Form.GlobalPrefs.3002.Number + 1", 43, nullptr},
        {"$Form.GlobalPrefs.3001 == 'Notices of the demo'", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        CIMRFCd dec;
        RuleOutcome o = EvaluateRule(&dec, c.expression);
        ASSERT_TRUE(o.ok);
        if (c.number >= 0) {
            EXPECT_TRUE(o.isNumber);
            EXPECT_EQ(o.value, c.number);
        } else {
            EXPECT_FALSE(o.isNumber);
            EXPECT_EQ(o.text, c.text);
        }
    }
}

TEST_F(MailRuleHooksTest, MatchedWordNamesTheWordFound) {
    InstallMailRuleHooks();
    CIMRFCd dec;
    ASSERT_EQ(EvaluateRule(&dec, "@inwordlist(badwords, 'time to BUY NOW, friend')").value, 1);
    const char* w = dec.Variables.Get("MatchedWord");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, "BUY NOW");
    ASSERT_EQ(EvaluateRule(&dec, "@inblocklist('lottery results')").value, 1);
    w = dec.Variables.Get("MatchedWord");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, "lottery");
    // A failed match clears the word of the last one.
    ASSERT_EQ(EvaluateRule(&dec, "@inwordlist(badwords, 'nothing here')").value, 0);
    EXPECT_EQ(dec.Variables.Get("MatchedWord"), nullptr);
    // The word is usable in a condition.
    ASSERT_EQ(EvaluateRule(&dec, "@inwordlist(badwords, 'viagra') AND $MatchedWord == viagra").value, 1);
}

TEST_F(MailRuleHooksTest, WithoutTheHooksTheFunctionsAnswerNothing) {
    // The gateway before its configuration layer connects them: the same seeded lists are there,
    // but the rule functions cannot see them.
    SetMailRuleConfigHooks(tMailRuleConfigHooks{});
    CIMRFCd dec;
    EXPECT_EQ(EvaluateRule(&dec, "@inwordlist(badwords, 'viagra')").value, 0);
    EXPECT_EQ(EvaluateRule(&dec, "@isspamip('192.0.2.66')").value, 0);
    EXPECT_EQ(EvaluateRule(&dec, "$Form.GlobalPrefs.3001").text, "");
    InstallMailRuleHooks();
    EXPECT_EQ(EvaluateRule(&dec, "@inwordlist(badwords, 'viagra')").value, 1);
    EXPECT_EQ(EvaluateRule(&dec, "@isspamip('192.0.2.66')").value, 1);
    EXPECT_EQ(EvaluateRule(&dec, "$Form.GlobalPrefs.3001").text, "Notices of the demo");
}

TEST_F(MailRuleHooksTest, ProgramStartInstallsThem) {
    SetMailRuleConfigHooks(tMailRuleConfigHooks{});
    InstallNetServiceHooks();
    CIMRFCd dec;
    EXPECT_EQ(EvaluateRule(&dec, "@wordcount(badwords, 'viagra viagra')").value, 2);
}

}  // namespace
