// The search form filled from a search request: the fields that the URL's and the posted body's
// arguments set (the text, the option bits, the limits, the reset and "Clear"), the content types a
// search is read from, and the answer when the core server refuses the search.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/http_session.h"
#include "http/pages/web_search.h"
#include "zp/zp_mem.h"

namespace {

// A session whose search form records the fields set on it and whose search the core server
// refuses (1081), so that a test sees what the form would have been sent with.
class WsFormSession : public CICHTTP {
  public:
    std::map<int16_t, std::string> texts;
    std::map<int16_t, int32_t> numbers;
    int clears = 0, searches = 0;
    ZPErr CoreSetFormField(int16_t, int16_t field, int32_t, int16_t type, const void* value, uint64_t length) override {
        if (type == 0) {
            texts[field] = std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
        } else if (type == 7) {
            int16_t v = 0;
            memcpy(&v, value, sizeof v);
            numbers[field] = v;
        } else {
            int32_t v = 0;
            memcpy(&v, value, sizeof v);
            numbers[field] = v;
        }
        return 0;
    }
    ZPErr CoreClearObjectData(uint16_t kind) override {
        if (kind == 20) {
            clears++;
            texts.clear();
            numbers.clear();
        }
        return 0;
    }
    ZPErr CoreDoSearch() override {
        searches++;
        return 1081;
    }
    void CoreCancelUnsolicited(int32_t, int16_t) override {}
    int16_t CoreCurrentObjID() override { return 12; }
    ZPErr CoreCloseObject(int32_t) override { return 0; }
    bool CoreLoggedIn() override { return true; }
};

struct WsRun {
    WsFormSession s;
    CHTTPMemStream* out = nullptr;
    // A search request: its URL (with the query), the posted body (none when empty) and its type.
    ZPErr Search(const std::string& url, const std::string& body = "", const std::string& type = "",
                 bool loggedIn = true) {
        out = new CHTTPMemStream("");
        out->Hold(true);
        s.stream.reset(out);
        s.serverVersion = s.clientVersion = 257;
        s.isUserLogin = loggedIn ? 2 : 0;
        s.curOp = opContainerSearch;
        s.curStep = 9;
        s.pURLParser.reset(new CURLParser(url.c_str()));
        s.pURLArgs.reset(new CURLArgList());
        if (const char* q = s.pURLParser->Query()) s.pURLArgs->Parse(q, 65001);
        if (!type.empty()) s.reqHeaders.Set("content-type", type.c_str());
        if (!body.empty()) {
            s.hPostData = ZPNewHandle(uint32_t(body.size()));
            memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
            ZPUnlockHandle(s.hPostData);
        }
        return DoWebSearch(s, 25, 0, nullptr);
    }
};

TEST(WebSearchForm, FieldsFromTheRequest) {
    using Numbers = std::map<int16_t, int32_t>;
    struct Row {
        const char* label;
        std::string url, body;
        bool loggedIn;
        std::string text;  // field 1202 (absent: "<none>")
        Numbers numbers;
    } rows[] = {
        {"a text reset first", "/x/y?srch=Budget", "", true, "Budget", {}},
        {"a query without the search's own words resets the form", "/x/y?Other=1", "", true, "",
         {{1229, 1}, {1211, 90}}},
        {"Options 5: bits 0 and 2", "/x/y?Options=5", "", true, "<none>", {{1229, 1}, {1234, 1}, {1239, 1}}},
        {"Options 10000 (hexadecimal): bit 16", "/x/y?Options=10000", "", true, "<none>", {{1229, 1}, {1246, 1}}},
        {"the limits", "/x/y?srch=a&MaxPeople=5&MaxContainers=6&MaxDocuments=70000", "", true, "a",
         {{1243, 5}, {1244, 6}, {1245, 70000}}},
        {"the posted body", "/x/y", "srch=From%20the%20body&MaxDocuments=3", true, "From the body",
         {{1229, 1}, {1211, 90}, {1245, 3}}},
        {"not logged in: no people, no mail", "/x/y?srch=b", "", false, "b", {{1246, 0}, {1238, 0}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        WsRun run;
        run.Search(r.url, r.body, r.body.empty() ? "" : "application/x-www-form-urlencoded; charset=utf-8",
                   r.loggedIn);
        EXPECT_EQ(run.s.searches, 1);
        auto t = run.s.texts.find(1202);
        EXPECT_EQ(t == run.s.texts.end() ? std::string("<none>") : t->second, r.text);
        EXPECT_EQ(run.s.numbers, r.numbers);
        // The refused search is answered, and the request is over.
        EXPECT_EQ(run.s.curOp, opDone);
        EXPECT_NE(run.out->Output().find("HTTP/1.1 500"), std::string::npos) << run.out->Output().substr(0, 200);
    }
}

TEST(WebSearchForm, TheTextOfASearchInAnotherCharacterSetIsConverted) {
    // "Größe" and "Привет" in the sets a browser posts a page's form in; the form is given UTF-8.
    const std::string grosse = "Gr\xC3\xB6\xC3\x9F" "e", privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    struct Row {
        const char* label;
        std::string url, body, type, text;
    } rows[] = {
        {"UTF-8", "/x/y", "srch=Gr%C3%B6%C3%9Fe", "application/x-www-form-urlencoded", grosse},
        {"Latin-1 by the content type", "/x/y", "srch=Gr%F6%DFe",
         "application/x-www-form-urlencoded; charset=ISO-8859-1", grosse},
        {"a quoted charset parameter", "/x/y", "srch=Gr%F6%DFe",
         "application/x-www-form-urlencoded; charset=\"iso-8859-1\"", grosse},
        {"windows-1251 by the content type", "/x/y", "srch=%CF%F0%E8%E2%E5%F2",
         "application/x-www-form-urlencoded; charset=windows-1251", privet},
        {"KOI8-R by a Charset field before the text", "/x/y", "Charset=koi8-r&srch=%F0%D2%C9%D7%C5%D4",
         "application/x-www-form-urlencoded", privet},
        {"UTF-8 declared", "/x/y", "srch=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82",
         "application/x-www-form-urlencoded; charset=utf-8", privet},
        {"the URL's query with a Charset argument", "/x/y?Charset=windows-1251&srch=%CF%F0%E8%E2%E5%F2", "", "",
         privet},
        {"an unknown charset leaves the text as UTF-8 reads it", "/x/y", "srch=Gr%C3%B6%C3%9Fe",
         "application/x-www-form-urlencoded; charset=x-no-such-set", grosse},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        WsRun run;
        run.Search(r.url, r.body, r.type);
        EXPECT_EQ(run.s.searches, 1);
        EXPECT_EQ(run.s.texts[1202], r.text);
    }
}

TEST(WebSearchForm, ClearZeroKeepsTheEarlierFields) {
    WsRun run;
    run.s.numbers[1211] = 40;  // what the form held before
    run.Search("/x/y?Clear=0&srch=Again");
    EXPECT_EQ(run.s.clears, 0);
    EXPECT_EQ(run.s.numbers[1211], 40);
    EXPECT_EQ(run.s.texts[1202], "Again");
    WsRun fresh;
    fresh.s.numbers[1211] = 40;
    fresh.Search("/x/y?srch=Again");
    EXPECT_EQ(fresh.s.clears, 1);
    EXPECT_EQ(fresh.s.numbers.count(1211), 0u);
}

TEST(WebSearchForm, ContentTypesASearchIsReadFrom) {
    struct Row {
        const char* label;
        std::string url, body, type;
        bool searched;
    } rows[] = {
        {"a form with a charset", "/x/y", "srch=a", "application/x-www-form-urlencoded; charset=UTF-8", true},
        {"a form in other letter case", "/x/y", "srch=a", "Application/X-WWW-Form-URLEncoded", true},
        {"plain text", "/x/y", "srch=a", "text/plain", false},
        {"a multipart body", "/x/y", "srch=a", "multipart/form-data; boundary=x", false},
        {"a query without a type", "/x/y?srch=a", "", "", true},
        {"a body without a type", "/x/y", "srch=a", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("row: ") + r.label);
        WsRun run;
        run.Search(r.url, r.body, r.type);
        EXPECT_EQ(run.s.searches, r.searched ? 1 : 0);
        EXPECT_EQ(run.s.curOp, opDone);
        if (!r.searched) EXPECT_NE(run.out->Output().find("HTTP/1.1 500"), std::string::npos) << run.out->Output();
    }
    // Without a query or a body there is nothing to search: the event passes.
    WsRun none;
    EXPECT_EQ(none.Search("/x/y"), 0);
    EXPECT_EQ(none.s.searches, 0);
    EXPECT_EQ(none.s.curOp, opContainerSearch);
}

}  // namespace
