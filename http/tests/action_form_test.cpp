// A URL-encoded form posted to an action template: its fields as the template's variables, its
// validation key checked and used up, the page's path below the login segment.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "http/vkey_table.h"
#include "zp/zp_mem.h"

namespace {

class FormSession : public CICHTTP {
  public:
    CVKeyTable keys;
    CVKeyTable* CoreVKeyTable() override { return &keys; }
    void Post(const std::string& body, const char* type = "application/x-www-form-urlencoded") {
        if (hPostData) ZPDisposeHandle(hPostData);
        hPostData = ZPNewHandle(uint32_t(body.size() + 1));
        memcpy(ZPLockHandle(hPostData), body.c_str(), body.size() + 1);
        ZPUnlockHandle(hPostData);
        reqHeaders.Clear();
        reqHeaders.Set("content-type", type);
    }
    ~FormSession() override {
        if (hPostData) ZPDisposeHandle(hPostData);
    }
    const char* Var(const char* name) { return templateVars.GetVar(name); }
};

TEST(ActionForm, FieldsBecomeVariables) {
    FormSession s;
    s.Post("To=alice%40demo.example&Subject=Lunch+on+Friday&Body=%3Cp%3EHi%3C%2Fp%3E&bad%20name=1&SRVR_ERR_CODE=0"
           "&empty=&novalue&" + std::string(65, 'n') + "=long");
    HTTPTakeActionForm(s);
    EXPECT_STREQ(s.Var("FORM_To"), "alice@demo.example");
    EXPECT_STREQ(s.Var("FORM_Subject"), "Lunch on Friday");
    EXPECT_STREQ(s.Var("FORM_Body"), "<p>Hi</p>");
    EXPECT_STREQ(s.Var("FORM_empty"), "");
    EXPECT_STREQ(s.Var("FORM_novalue"), "");
    // A posted field never sets a variable of the server's own.
    EXPECT_EQ(s.Var("SRVR_ERR_CODE"), nullptr);
    EXPECT_STREQ(s.Var("FORM_SRVR_ERR_CODE"), "0");
    EXPECT_EQ(s.Var("FORM_bad name"), nullptr);
    EXPECT_EQ(s.Var(("FORM_" + std::string(65, 'n')).c_str()), nullptr);
    // Another body is no form.
    FormSession x;
    x.Post("To=bob", "text/xml");
    HTTPTakeActionForm(x);
    EXPECT_EQ(x.Var("FORM_To"), nullptr);
}

TEST(ActionForm, TheValidationKeyIsCheckedAndUsedUp) {
    FormSession s;
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    const uint32_t key = uint32_t(s.keys.NewKey("demo.example"));
    const uint32_t other = uint32_t(s.keys.NewKey("other.example"));
    char text[16];
    struct Case {
        std::string body;
        int32_t state;  // the request's key state after
    } cases[] = {
        {"VKey=00000000", 0},
        {"VKey=xyz", 0},
        {"VKey=", 0},
        {"vkey=123456789", 0},
        {(snprintf(text, sizeof text, "%08X", unsigned(other)), std::string("VKey=") + text), 0},
        {(snprintf(text, sizeof text, "%08x", unsigned(key)), std::string("VKey=") + text), int32_t(key)},
        // Used up: the same key a second time is refused.
        {(snprintf(text, sizeof text, "%08X", unsigned(key)), std::string("VKey=") + text), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        s.vkeyState = 0;
        s.Post(c.body + "&To=x");
        HTTPTakeActionForm(s);
        EXPECT_EQ(s.vkeyState, c.state);
        EXPECT_EQ(s.Var("FORM_VKey"), nullptr);
    }
}

TEST(ActionForm, ThePageIsBelowTheLoginSegment) {
    FormSession s;
    s.pURLParser = std::make_unique<CURLParser>("/Login/Mailbox/Sub%20folder/");
    s.Post("a=1");
    HTTPTakeActionForm(s);
    EXPECT_STREQ(s.curHTTPPath, "/Mailbox/Sub%20folder/");
}

}  // namespace
