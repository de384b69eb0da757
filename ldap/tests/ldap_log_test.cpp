// The directory server's log lines at their levels, with client text escaped.
#include "ldap/ldap_entry.h"
#include "ldap/ldap_filter.h"
#include "ldap/ldap_message.h"
#include "filter_text.h"
#include "ldap_test_util.h"

#include "zp/zp_console.h"
#include "zp/zp_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class LDAPLogLines : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = gLogModules[kLogLDAPMsg].level;
        savedOutput_ = ZPConsoleGetOutput();
        gLogModules[kLogLDAPMsg].level = 6;
        ZPConsoleSetOutput(1);  // console lines reach stdout, where the test reads them
    }
    void TearDown() override {
        gLogModules[kLogLDAPMsg].level = saved_;
        ZPConsoleSetOutput(savedOutput_);
    }
    int32_t saved_ = 0;
    int savedOutput_ = 0;
};

TEST_F(LDAPLogLines, ClientTextIsEscaped) {
    testing::internal::CaptureStdout();
    LDAPEntry e;
    e.SetCN("Evil\nLine 'x'");
    SplitCommonName(0, &e, 1252);
    std::unique_ptr<CASN1Type> f(FilterFromText("(cn=*\r*)"));
    LDAPFilterNode n;
    ASSERT_EQ(DecodeSearchFilter(f.get(), &n), kFilterOK);
    MatchesFilter(&e, 0, &n);
    std::vector<uint8_t> bind = Hex("30 0C 02 01 01 60 07 02 01 03 04 00 80 00");
    DetectVersion(0, bind.data(), uint32_t(bind.size()));
    std::vector<uint8_t> compare = Hex("30 0E 02 01 01 6E 09 04 00 30 05 04 01 61 04 00");
    DetectVersion(0, compare.data(), uint32_t(compare.size()));
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("CTON: tmp='Evil\\x0ALine \\x27x\\x27', fS=9, lS=9, fD=NULL"), std::string::npos) << out;
    EXPECT_NE(out.find("CTON: gn='Evil\\x0ALine', sn='\\x27x\\x27'"), std::string::npos) << out;
    EXPECT_NE(out.find("\t\tFilter choice: SUBSTR"), std::string::npos) << out;
    EXPECT_NE(out.find("SUBSTR: value='\\x0D'"), std::string::npos) << out;
    EXPECT_NE(out.find("match=no"), std::string::npos) << out;
    EXPECT_NE(out.find("\t\tClient is using version 3 LDAP"), std::string::npos) << out;
    EXPECT_NE(out.find("Received LDAPMessage=\"\\x30\""), std::string::npos) << out;
    // No raw control character from the client reaches a line.
    EXPECT_EQ(out.find("Evil\nLine"), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST_F(LDAPLogLines, QuietBelowTheirLevel) {
    gLogModules[kLogLDAPMsg].level = 0;
    testing::internal::CaptureStdout();
    LDAPEntry e;
    e.SetCN("John Smith");
    SplitCommonName(0, &e, 1252);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
}

}  // namespace
