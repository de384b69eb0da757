// The account operations over a scripted core server: every answer of "__GetVKey", "__GetTicket",
// "__Logout", the login redirect and the "__WebPubURL" redirect, with the result code each error
// carries (read through an error template that records it).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "http/vkey_table.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "session_fixture.h"

namespace {

// A core server with one object whose fields are given, a login ticket and a key table.
class AccountSession : public CICHTTP {
  public:
    bool loggedIn = true;
    std::vector<std::pair<int, int32_t>> logouts;  // (disconnect, seconds)
    int backoffs = 0;
    int stayLoggedInFor = 0;  // backoff passes before the logout is seen
    ZPErr ticketResult = 0;
    std::string ticket = "0123456789ABCDEF0123456789ABCDEF";
    int ticketCalls = 0;
    ZPErr openResult = 0;
    std::vector<std::string> pathsOpened;
    int opens = 0, closes = 0;
    std::map<int16_t, std::string> fields;  // of the opened object
    bool keyTable = true;
    CVKeyTable table;

    bool CoreLoggedIn() override { return loggedIn; }
    ZPErr CoreLogout(int disconnect, int32_t seconds) override {
        logouts.push_back({disconnect, seconds});
        if (stayLoggedInFor == 0) loggedIn = false;
        return 0;
    }
    ZPErr CoreBackoff(int32_t* counter) override {
        ++*counter;
        if (++backoffs >= stayLoggedInFor) loggedIn = false;
        return 0;
    }
    ZPErr CoreLoginTicket(char* buffer, size_t size) override {
        ticketCalls++;
        if (ticketResult) return ticketResult;
        if (ticket.size() >= size) return 1020;
        memcpy(buffer, ticket.c_str(), ticket.size() + 1);
        return 0;
    }
    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text;
        for (size_t at = 0; path[at]; at += path[at] + 2u)
            text += "|" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        pathsOpened.push_back(text);
        if (openResult) return openResult;
        opens++;
        return 0;
    }
    ZPErr CoreWaitForFields() override { return 0; }
    ZPErr CoreCloseObject(int32_t) override {
        closes++;
        return 0;
    }
    const FieldValue* CoreCurrentField(int16_t id, FieldValue* out) override {
        auto it = fields.find(id);
        if (it == fields.end() || opens == closes) return nullptr;
        if (it->second == "long") {
            // A number field as the client stack holds one: the options word in the high half.
            SetFieldValueLong(out, int32_t(0x40000000), id, 0);
            return out;
        }
        SetFieldValueData(out, it->second.data(), it->second.size(), 107, id, 0);
        return out;
    }
    CVKeyTable* CoreVKeyTable() override { return keyTable ? &table : nullptr; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        return e;
    }
};

class AccountOps : public httptest::OperationTest {
  protected:
    void SetUp() override {
        for (int32_t op : kOps) kept.push_back(HTTPGetOperation(op));
        for (int32_t op : kOps) HTTPSetOperation(op, nullptr);
        HTTPInstallAccountOperations();
    }
    void TearDown() override {
        for (size_t i = 0; i < kOps.size(); i++) HTTPSetOperation(kOps[i], kept[i]);
    }
    // Runs the operation of op on path as the decoded, logged-in request it would be.
    std::string Run(AccountSession& s, int32_t op, const char* path, const char* method = "GET") {
        StartRequest(s, method, path);
        s.curOp = op;
        s.RunFirstStep();
        return mem->Output();
    }
    const std::vector<int32_t> kOps = {opLogin, opLogout, opGetVKey, opGetTicket, opWebPubLink};
    std::vector<HTTPOperation*> kept;
};

TEST_F(AccountOps, ValidationKeyAnswers) {
    struct Case {
        const char* name;
        int readOnly, userLogin;
        bool table;
        int status;
        const char* code;  // of the error page; "" for the key itself
    } cases[] = {
        {"logged in", 0, 1, true, 200, ""},
        {"web login of a mapped path", 0, 2, true, 200, ""},
        {"read-only site, even logged in", 1, 1, true, 403, "1030"},
        {"read-only site, public", 1, 0, true, 403, "1030"},
        {"public login", 0, 0, true, 401, "1010"},
        {"no key can be kept", 0, 1, false, 500, "7000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::ErrorPageRecorder rec;
        AccountSession s;
        s.siteReadOnly = c.readOnly;
        s.isUserLogin = c.userLogin;
        s.keyTable = c.table;
        std::string out = Run(s, opGetVKey, "/Login/__GetVKey");
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(s.curOp, opDone);
        if (c.status != 200) {
            EXPECT_EQ(rec.code, c.code);
            continue;
        }
        EXPECT_EQ(Header(out, "Content-Type"), "text/plain");
        EXPECT_EQ(Header(out, "Content-Length"), "8");
        std::string key = Body(out);
        ASSERT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{8}"))) << key;
        uint32_t value = uint32_t(strtoul(key.c_str(), nullptr, 16));
        EXPECT_NE(value, 0u);
        // The key is held for this site's host only.
        EXPECT_TRUE(s.table.Check(value, "demo.example"));
        EXPECT_FALSE(s.table.Check(value, "other.example"));
        // It is the request's key: asked again, the same; a fresh one is another.
        EXPECT_EQ(s.GetVKey(false), value);
        uint32_t fresh = s.GetVKey(true);
        EXPECT_NE(fresh, 0u);
        EXPECT_NE(fresh, value);
        EXPECT_EQ(s.GetVKey(false), value);
        EXPECT_TRUE(s.table.Check(fresh, "demo.example"));
    }
}

TEST_F(AccountOps, ValidationKeysDifferAcrossRequests) {
    // Keys come from the secure random source: a thousand requests, a thousand keys.
    AccountSession s;
    s.isUserLogin = 1;
    std::map<uint32_t, int> seen;
    for (int i = 0; i < 1000; i++) {
        s.issuedVKey = 0;
        seen[s.GetVKey(false)]++;
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(seen.count(0), 0u);
}

// A login that views many pages is handed a key by each and uses few: the table keeps the newest
// keys only, so its size does not grow with the pages viewed, and a key still held works once.
TEST(VKeyTable, HoldsTheNewestKeysOnly) {
    CVKeyTable table;
    std::vector<uint32_t> keys;
    const size_t issued = CVKeyTable::kMaxKeys * 5 / 2;
    for (size_t i = 0; i < issued; i++) {
        uint64_t key = table.NewKey("demo.example");
        ASSERT_NE(key, 0u) << i;
        keys.push_back(uint32_t(key));
        // Every tenth page's key is used at once, as a posted form uses it.
        if (i % 10 == 0) {
            ASSERT_TRUE(table.Check(keys.back(), "demo.example")) << i;
            table.Remove(keys.back(), "demo.example");
        }
    }
    size_t held = 0;
    for (size_t i = 0; i < issued; i++) {
        bool ok = table.Check(keys[i], "demo.example");
        held += ok;
        const bool used = i % 10 == 0, recent = i >= issued - CVKeyTable::kMaxKeys;
        EXPECT_EQ(ok, recent && !used) << "key " << i << " of " << issued;
    }
    EXPECT_EQ(held, CVKeyTable::kMaxKeys - CVKeyTable::kMaxKeys / 10);
    // A key of this table is no key of another site.
    EXPECT_FALSE(table.Check(keys.back(), "files.demo.example"));
}

TEST_F(AccountOps, LoginTicketAnswers) {
    struct Case {
        const char* name;
        int userLogin, require, vkeyState;
        ZPErr ticketResult;
        const char* ticket;
        int status;
        const char* code;
        int vkeyAfter, ticketCalls;
    } cases[] = {
        {"logged in", 1, 0, 0, 0, "0123456789ABCDEF0123456789ABCDEF", 200, "", 0, 1},
        {"not logged in", 0, 0, 0, 0, "T", 401, "1010", 0, 0},
        {"keys required, none presented", 1, 1, 0, 0, "T", 403, "7201", 0, 0},
        {"keys required, a key presented", 1, 1, 0x1234, 0, "ABC", 200, "", -2, 1},
        {"keys required, only the mark of a login redirect", 1, 1, -1, 0, "T", 403, "7201", 0, 0},
        {"keys required, the key already used", 1, 1, -2, 0, "ABC", 200, "", -2, 1},
        {"the server refuses", 1, 0, 0, 1017, "", 500, "1017", 0, 1},
        {"the connection is gone", 1, 0, 0, 1027, "", 500, "1027", 0, 1},
        {"an empty ticket is no ticket", 1, 0, 0, 0, "", 500, "1019", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::ErrorPageRecorder rec;
        AccountSession s;
        s.isUserLogin = c.userLogin;
        s.settings.requireValidationKeys = c.require;
        s.vkeyState = c.vkeyState;
        s.ticketResult = c.ticketResult;
        s.ticket = c.ticket;
        std::string out = Run(s, opGetTicket, "/Login/__GetTicket");
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(s.curOp, opDone);
        EXPECT_EQ(s.ticketCalls, c.ticketCalls);
        if (c.status == 200) {
            EXPECT_EQ(Body(out), c.ticket);
            EXPECT_EQ(Header(out, "Content-Type"), "text/plain");
            EXPECT_EQ(Header(out, "Content-Length"), std::to_string(strlen(c.ticket)));
            EXPECT_EQ(s.vkeyState, c.vkeyAfter);
        } else {
            EXPECT_EQ(rec.code, c.code);
        }
    }
}

TEST_F(AccountOps, LogoutAnswersAndEndsTheLogin) {
    struct Case {
        const char* name;
        int status;  // set before the logout
        const char* method;
        uint32_t modes;
        int clientIDInPath;
        int wantStatus;
        bool page;
        const char* cookie;
    } cases[] = {
        {"a page, the cookie cleared", 0, "GET", kHTTPDefaultAuthModes, 0, 200, true,
         "mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/; HttpOnly; SameSite=Lax"},
        {"no cookie where cookies carry no session", 0, "GET", kHTTPDefaultAuthModes & ~0x800u, 0, 200, true, "<none>"},
        {"a redirect already decided: no page", 302, "GET", kHTTPDefaultAuthModes, 0, 302, false,
         "mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/; HttpOnly; SameSite=Lax"},
        {"a permanent redirect: no page", 301, "GET", kHTTPDefaultAuthModes, 0, 301, false,
         "mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/; HttpOnly; SameSite=Lax"},
        {"HEAD: the headers alone", 0, "HEAD", kHTTPDefaultAuthModes, 0, 200, false,
         "mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/; HttpOnly; SameSite=Lax"},
        {"the client id in the login path", 0, "GET", kHTTPDefaultAuthModes, 1, 200, true,
         "mgisac=00000000; expires=Tue, 01-Jan-1980 00:00:00 GMT; path=/Login_1004; HttpOnly; SameSite=Lax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSession s;
        s.isUserLogin = 1;
        s.userLoggedIn = 1;
        snprintf(s.userID, sizeof s.userID, "demo");
        snprintf(s.password, sizeof s.password, "demo-pass");
        s.ticketText = "TICKET";
        s.loginType = 8;
        s.statusCode = c.status;
        s.settings.allowedAuthModes = c.modes;
        s.clientIDInPath = c.clientIDInPath;
        s.loginClientID = 1004;
        s.keepAliveLeft = 50;
        std::string out = Run(s, opLogout, "/Login/__Logout", c.method);
        EXPECT_EQ(Status(out), c.wantStatus) << out;
        EXPECT_EQ(Header(out, "Set-Cookie"), c.cookie);
        const std::string page = "<html><head><title>Logged Out</title></head><body><h2>Logged out</h2></body></html>\r\n";
        if (c.page) {
            EXPECT_EQ(Body(out), page);
        } else {
            EXPECT_EQ(Body(out), "");
        }
        // The login ended with its connection, the credentials are gone, the connection closes.
        ASSERT_EQ(s.logouts.size(), 1u);
        EXPECT_EQ(s.logouts[0].first, 1);
        EXPECT_FALSE(s.loggedIn);
        EXPECT_EQ(s.userID[0], 0);
        EXPECT_EQ(s.password[0], 0);
        EXPECT_TRUE(s.ticketText.empty());
        EXPECT_EQ(s.loginType, 0);
        EXPECT_EQ(s.isUserLogin, 0);
        EXPECT_EQ(s.keepAliveLeft, 0);
        EXPECT_EQ(s.curOp, opDone);
    }
}

TEST_F(AccountOps, TheLoggedOutPageGoesWholeWhateverRangeIsAsked) {
    AccountSession s;
    s.isUserLogin = 1;
    s.reqHeaders.Set("range", "bytes=0-3");
    s.ParseRangeHeader();
    ASSERT_EQ(s.rangeActive, 1);
    std::string out = Run(s, opLogout, "/Login/__Logout");
    EXPECT_EQ(Status(out), 200) << out;
    EXPECT_EQ(Header(out, "Content-Range"), "<none>");
    const std::string page = "<html><head><title>Logged Out</title></head><body><h2>Logged out</h2></body></html>\r\n";
    EXPECT_EQ(Body(out), page);
    EXPECT_EQ(Header(out, "Content-Length"), std::to_string(page.size()));
}

TEST_F(AccountOps, LogoutWaitsUntilTheServerHasTheLogout) {
    AccountSession s;
    s.isUserLogin = 1;
    s.stayLoggedInFor = 3;
    std::string out = Run(s, opLogout, "/Login/__Logout");
    EXPECT_EQ(Status(out), 200);
    EXPECT_EQ(s.backoffs, 3);
    EXPECT_FALSE(s.loggedIn);
}

TEST_F(AccountOps, LoginFormRedirectsToTheRequest) {
    AccountSession s;
    s.isUserLogin = 1;
    std::string out = Run(s, opLogin, "/Login", "POST");
    EXPECT_EQ(Status(out), 302) << out;
    EXPECT_NE(Header(out, "Location"), "<none>");
    EXPECT_NE(Header(out, "Location").find("/Login"), std::string::npos);
    EXPECT_EQ(Header(out, "Content-Length"), "0");
    EXPECT_EQ(Body(out), "");
    EXPECT_EQ(s.curOp, opDone);
}

// A 4-byte publishing-options field whose word at bytes 2 and 3 is options.
std::string Options(uint16_t options, size_t size = 4) {
    std::string v(size, '\0');
    if (size >= 4) memcpy(v.data() + 2, &options, 2);
    return v;
}

TEST_F(AccountOps, PublishingLinkAnswers) {
    struct Case {
        const char* name;
        const char* path;
        ZPErr openResult;
        std::map<int16_t, std::string> fields;
        ZPErr ticketResult;
        int status;
        const char* location;
        const char* code;
        const char* opened;
    } cases[] = {
        {"published", "/Login/Home Page__WebPubURL", 0,
         {{7013, "demo.example:8080"}, {7014, "~demo"}, {7021, Options(0x4000)}}, 0, 302,
         "http://demo.example:8080/~demo", "", "|HOME PAGE"},
        {"the keyword as a segment of its own", "/Login/Home Page/__WebPubURL", 0,
         {{7013, "demo.example"}, {7014, "/docs"}, {7021, Options(0x4000)}}, 0, 302, "http://demo.example/docs", "",
         "|HOME PAGE"},
        {"published for logged-in users: a ticket", "/Login/Archive/Notes__webpuburl", 0,
         {{7013, "demo.example"}, {7014, "notes"}, {7021, Options(0x200)}}, 0, 302,
         "http://demo.example/Login/notes?mgticket=0123456789ABCDEF0123456789ABCDEF", "", "|ARCHIVE|NOTES"},
        {"options held as a number", "/Login/x__WebPubURL", 0,
         {{7013, "h"}, {7014, "p"}, {7021, "long"}}, 0, 302, "http://h/p", "", "|X"},
        {"both bits: the public address", "/Login/x__WebPubURL", 0,
         {{7013, "h"}, {7014, "p"}, {7021, Options(0x4200)}}, 0, 302, "http://h/p", "", "|X"},
        {"no ticket to be had", "/Login/x__WebPubURL", 0, {{7013, "h"}, {7014, "p"}, {7021, Options(0x200)}}, 1017, 404,
         "", "1081", "|X"},
        {"not published", "/Login/x__WebPubURL", 0, {{7013, "h"}, {7014, "p"}, {7021, Options(0x0100)}}, 0, 404, "",
         "1081", "|X"},
        {"options of another length", "/Login/x__WebPubURL", 0,
         {{7013, "h"}, {7014, "p"}, {7021, Options(0x4000, 2)}}, 0, 404, "", "1081", "|X"},
        {"no host", "/Login/x__WebPubURL", 0, {{7014, "p"}, {7021, Options(0x4000)}}, 0, 404, "", "1081", "|X"},
        {"no path", "/Login/x__WebPubURL", 0, {{7013, "h"}, {7021, Options(0x4000)}}, 0, 404, "", "1081", "|X"},
        {"no options", "/Login/x__WebPubURL", 0, {{7013, "h"}, {7014, "p"}}, 0, 404, "", "1081", "|X"},
        {"a line break in the host", "/Login/x__WebPubURL", 0,
         {{7013, "h\r\nSet-Cookie: a=b"}, {7014, "p"}, {7021, Options(0x4000)}}, 0, 404, "", "1081", "|X"},
        {"a blank in the path", "/Login/x__WebPubURL", 0,
         {{7013, "h"}, {7014, "a b"}, {7021, Options(0x4000)}}, 0, 404, "", "1081", "|X"},
        {"a target past its room", "/Login/x__WebPubURL", 0,
         {{7013, "h"}, {7014, std::string(1020, 'p')}, {7021, Options(0x4000)}}, 0, 404, "", "1081", "|X"},
        {"refused for rights", "/Login/x__WebPubURL", 1030, {}, 0, 403, "", "1030", "|X"},
        {"missing", "/Login/x__WebPubURL", 1081, {}, 0, 404, "", "1081", "|X"},
        {"no such name", "/Login/x__WebPubURL", 1003, {}, 0, 404, "", "1081", "|X"},
        {"gone", "/Login/x__WebPubURL", 1111, {}, 0, 404, "", "1081", "|X"},
        {"wrong kind", "/Login/x__WebPubURL", 1017, {}, 0, 404, "", "1081", "|X"},
        {"no object opened", "/Login/x__WebPubURL", 1005, {}, 0, 404, "", "1081", "|X"},
        {"no current object", "/Login/x__WebPubURL", 1015, {}, 0, 404, "", "1081", "|X"},
        {"another failure", "/Login/x__WebPubURL", 1027, {}, 0, 500, "", "1027", "|X"},
        {"nothing named", "/Login/__WebPubURL", 0, {}, 0, 404, "", "1081", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::ErrorPageRecorder rec;
        AccountSession s;
        s.isUserLogin = 1;
        s.openResult = c.openResult;
        s.fields = c.fields;
        s.ticketResult = c.ticketResult;
        std::string out = Run(s, opWebPubLink, c.path);
        EXPECT_EQ(Status(out), c.status) << out;
        EXPECT_EQ(s.curOp, opDone);
        if (c.opened[0]) {
            ASSERT_EQ(s.pathsOpened.size(), 1u);
            EXPECT_EQ(s.pathsOpened[0], c.opened);
        } else {
            EXPECT_TRUE(s.pathsOpened.empty());
        }
        // Whatever was opened is closed again.
        EXPECT_EQ(s.opens, s.closes);
        if (c.status == 302) {
            EXPECT_EQ(Header(out, "Location"), c.location);
            EXPECT_EQ(Body(out), "");
        } else {
            EXPECT_EQ(rec.code, c.code);
            EXPECT_EQ(Header(out, "Location"), "<none>");
        }
    }
}

TEST_F(AccountOps, InstallingOverAnotherOperationIsAFault) {
    struct Other : HTTPOperation {
        void FirstStep(CICHTTP&) override {}
        void Event(CICHTTP&, int32_t, int32_t, MLItem*) override {}
    } other;
    ASSERT_TRUE(HTTPTakeRegistrationFaults().empty());
    HTTPInstallAccountOperations();  // again, as every start of the module does: no fault
    EXPECT_TRUE(HTTPTakeRegistrationFaults().empty());
    HTTPSetOperation(opGetTicket, &other);
    HTTPInstallAccountOperations();
    // The ticket's code is another's: not taken over, and a fault the module's start refuses.
    EXPECT_EQ(HTTPGetOperation(opGetTicket), &other);
    EXPECT_NE(HTTPGetOperation(opLogout), nullptr);
    std::vector<std::string> faults = HTTPTakeRegistrationFaults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("operation 8 of accounts"), std::string::npos) << faults[0];
}

}  // namespace
