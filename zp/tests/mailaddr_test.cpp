#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zp/zp_mailaddr.h"

namespace {

std::vector<std::pair<int, std::string>> gLines;

int CaptureMailLog(int level, const char* fmt, va_list ap) {
    if (!fmt) return 1;
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    gLines.emplace_back(level, buf);
    return 1;
}

class MailAddr : public ::testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        old_ = ZPSetLogHook(CaptureMailLog);
    }
    void TearDown() override { ZPSetLogHook(old_); }
    bool Logged(const std::string& text) const {
        for (auto& l : gLines)
            if (l.second == text) return true;
        return false;
    }
    ZPLogHookProc old_ = nullptr;
};

struct Case {
    const char* input;
    bool ok;
    const char* out;
    const char* name;  // null: not checked
    const char* message;  // a line that must be logged, or null
};

TEST_F(MailAddr, Table) {
    const Case cases[] = {
        {"Jo Doe <user@host>", true, "user@host", "Jo Doe", nullptr},
        {"\"Jo Doe\" <user@host>", true, "user@host", "Jo Doe", nullptr},
        {"user@host (Jo Doe)", true, "user@host", "(Jo Doe)", nullptr},
        {"jo doe@host", true, "doe@host", "jo", nullptr},
        {"user", true, "user", "", nullptr},
        {"<user>", true, "user", "", nullptr},
        {"user@host", true, "user@host", "", nullptr},
        {"@relay1,@relay2:user@host", true, "user@host", nullptr, "ZPCleanAddress:  culled routing info"},
        {"a@b@c", false, "", nullptr, "ZPCleanAddress: too many '@'signs"},
        {"<a@b@c>", false, "", nullptr, "ZPCleanAddress: too many '@'signs"},
        {"\"jo doe\"@host", true, "\"jo doe\"@host", nullptr, nullptr},
        {"\"jo\\\"doe\"@host", true, "\"jo\\\"doe\"@host", nullptr, nullptr},
        {"jo doe\"@host", false, "", nullptr, "ZPCleanAddress: unterminated quoted mailbox part"},
        {"\"jo\r\ndoe\"@host", false, "", nullptr, "ZPCleanAddress: unescaped line break in mailbox"},
        {"\"jo\\\ndoe\"@host", true, "\"jo\\\ndoe\"@host", nullptr, nullptr},
        {"user@[10.0.0.1]", true, "user@[10.0.0.1]", nullptr, nullptr},
        {"user@[300.0.0.1]", false, "", nullptr, "ZPCleanAddress: invalid [x.x.x.x] IP domain part"},
        {"user@host..com", false, "", nullptr, "ZPCleanAddress: unable to isolate valid domain name"},
        {"user@#123.host", true, "user@#123.host", nullptr, nullptr},
        {"user@#123", false, "", nullptr, "ZPCleanAddress: invalid '#IP' domain part"},
        {"<user@host", false, "user@host", nullptr, "ZPCleanAddress: Enclosing characters do not match"},
        {"user@host>", false, "user@host", nullptr, "ZPCleanAddress: Enclosing characters do not match"},
        {"@host", false, "@host", nullptr, "ZPCleanAddress: unable to isolate valid mailbox"},
        {"first.last@sub.example-mail.org", true, "first.last@sub.example-mail.org", "", nullptr},
        {"Jo <jo\\@x@host>", false, "", nullptr, "ZPCleanAddress: too many '@'signs"},
        {"jo\\ x@host", true, "jo\\ x@host", nullptr, nullptr},
        {"user@ho$t", false, "user@ho", nullptr, "ZPCleanAddress: Enclosing characters do not match"},
        {"user@.host", false, "", nullptr, "ZPCleanAddress: invalid character in domain part '.'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        gLines.clear();
        char out[128] = "junk";
        char name[128] = "junk";
        bool ok = ZPCleanAddress(c.input, out, sizeof out, name, sizeof name);
        EXPECT_EQ(ok, c.ok);
        if (c.ok || c.out[0]) EXPECT_STREQ(out, c.out);
        if (c.name) EXPECT_STREQ(name, c.name);
        if (c.message) EXPECT_TRUE(Logged(c.message));
        ASSERT_FALSE(gLines.empty());
        EXPECT_EQ(gLines.front().second, std::string("ZPCleanAddress attempting to normalize addr '") + c.input + "'");
        EXPECT_EQ(gLines.back().second,
                  c.ok ? std::string("ZPCleanAddress succeeded, cleaned name is '") + c.out + "'"
                       : std::string("ZPCleanAddress failed"));
    }
}

TEST_F(MailAddr, LevelsOfMessages) {
    char out[64];
    ZPCleanAddress("@r1:user@host", out, sizeof out, nullptr, 0);
    for (auto& l : gLines) EXPECT_EQ(l.first, l.second == "ZPCleanAddress:  culled routing info" ? 5 : 4);
}

TEST_F(MailAddr, BuffersNeverOverrun) {
    // A local part of 20 characters with an output size of 20: false, output empty.
    char out[21];
    memset(out, 'X', sizeof out);
    EXPECT_FALSE(ZPCleanAddress("abcdefghijklmnopqrst@host", out, 20, nullptr, 0));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[20], 'X');
    // The domain is cut to the room left; the result is false.
    char small[12];
    memset(small, 'X', sizeof small);
    EXPECT_FALSE(ZPCleanAddress("user@example.com", small, 10, nullptr, 0));
    EXPECT_EQ(strlen(small), 9u);
    EXPECT_EQ(std::string(small), "user@exam");
    EXPECT_EQ(small[10], 'X');
    // The name is cut to its buffer.
    char name[4];
    EXPECT_TRUE(ZPCleanAddress("Johnny <j@h>", out, 20, name, sizeof name));
    EXPECT_STREQ(name, "Joh");
}

TEST_F(MailAddr, InPlace) {
    char buf[64] = "Jo Doe <user@host>";
    char name[32] = "junk";
    EXPECT_TRUE(ZPCleanAddress(buf, buf, sizeof buf, name, sizeof name));
    EXPECT_STREQ(buf, "user@host");
    EXPECT_STREQ(name, "");  // no display name when cleaned in place
}

int gDefaultLines = 0;

TEST(MailAddrHook, DefaultHookHonoursLevel) {
    ZPSetLogHook(nullptr);
    int old = ZPGetLibraryDebugLevel();
    ZPSetLibraryDebugLevel(3);
    EXPECT_EQ(ZPLogHook(4, "not shown %d", 1), 0);
    EXPECT_EQ(ZPLogHook(3, nullptr), 1);
    ZPSetLibraryDebugLevel(-1);
    EXPECT_EQ(ZPLogHook(0, "not shown"), 0);
    ZPSetLibraryDebugLevel(old);
    (void)gDefaultLines;
}

}  // namespace
