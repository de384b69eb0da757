// The handler table ("AddHandler") and the registered OAuth clients ("OAuth Services"): what
// their parsers keep of good lines, what they report of bad ones, and what a reload keeps.
#include <gtest/gtest.h>
#include <regex.h>

#include <map>
#include <string>
#include <vector>

#include "http/rules/rule_docs.h"
#include "rule_doc_source.h"

namespace {

std::string Joined(const std::vector<std::string>& v, const char* separator = "\n") {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i ? separator : "") + v[i];
    return out;
}

// One document through the loader, as a reload hands it over.
int Load(std::unique_ptr<CAddHandler>* slot, const std::string& text, uint32_t stamp) {
    return LoadAddHandlerDoc("AddHandler", reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, stamp, slot);
}

std::string Describe(const tTypeHandler& t) {
    return "type " + t.ext + " site=" + t.site + " ct=" + t.contentType + " tpl=" + t.templates + " exec=" + t.exec +
           " isapi=" + t.isapiExtName + " if=" + t.ifContentType + " plugin=" + t.plugin;
}

std::string Describe(const tURLHandler& u) {
    std::string s = u.regex ? "url ~" + u.expression : "url " + u.url;
    s += " site=" + u.site + " index=" + u.index + " ct=" + u.contentType + " tpl=" + u.templates +
         " rewrite=" + u.rewrite + " code=" + std::to_string(u.responseCode) + " if=" + u.ifContentType +
         " plugin=" + u.plugin;
    for (const std::string& h : u.customHeaders) s += " [" + h + "]";
    return s;
}

std::string Handlers(const CAddHandler& a) {
    std::vector<std::string> out;
    for (const auto& t : a.TypeHandlers()) out.push_back(Describe(*t));
    for (const auto& u : a.URLHandlers()) out.push_back(Describe(*u));
    return Joined(out);
}

struct HandlerRow {
    const char* name;
    std::string document;
    std::string handlers;  // one line per handler: the type handlers, then the URL handlers
    std::string errors;    // the messages with their line numbers
};

TEST(AddHandler, Blocks) {
    const std::string none = " site= ct= tpl= exec= isapi= if= plugin=";
    const std::string urlNone = " site= index= ct= tpl= rewrite= code=0 if= plugin=";
    const HandlerRow rows[] = {
        {"the seed's document",
         "# Handlers of file types and URLs.\n<AddHandler .py>\nexec: /usr/bin/python3\ncontent-type: text/plain\n"
         "</AddHandler>\n<AddURLHandler /readme.txt>\ncontent-type: text/plain; charset=utf-8\n"
         "custom-header: X-Demo-Handler: readme\n</AddURLHandler>\n",
         "type py site= ct=text/plain tpl= exec=/usr/bin/python3 isapi= if= plugin=\n"
         "url /readme.txt site= index= ct=text/plain; charset=utf-8 tpl= rewrite= code=0 if= plugin= "
         "[X-Demo-Handler: readme]",
         ""},
        {"every key of a type block: the extension cannot be loaded",
         "<AddHandler .php>\nsite: main\ncontent-type: text/html\ntempates: tpl\nexec: /usr/bin/php-cgi\n"
         "isapi.ext: php.so\nif-content-type: application/x-php\nplugin: plug\n</AddHandler>\n",
         "", "AddHandler: extension 'php.so' could not be loaded, handler dropped (line 9)"},
        {"every key of a type block but the extension",
         "<AddHandler .php>\nsite: main\ncontent-type: text/html\ntempates: tpl\nexec: /usr/bin/php-cgi\n"
         "if-content-type: application/x-php\nplugin: plug\n</AddHandler>\n",
         "type php site=main ct=text/html tpl=tpl exec=/usr/bin/php-cgi isapi= if=application/x-php plugin=plug",
         ""},
        {"every key of a URL block",
         "<AddURLHandler /Help>\nsite: main.en\nindex: start.html\ncontent-type: text/html\ntemplates: t\n"
         "rewrite: /help/\nhttp-response-code: 301 Moved\nif-content-type: text/xml\nplugin: p\n"
         "custom-header: X-A: 1\ncustom-header: X-B: a:b\n</AddURLHandler>\n",
         "url /Help site=main.en index=start.html ct=text/html tpl=t rewrite=/help/ code=301 if=text/xml plugin=p "
         "[X-A: 1] [X-B: a:b]",
         ""},
        {"the extension with and without its dot, ended by a blank",
         "<AddHandler php>\nexec: a\n</AddHandler>\n<AddHandler pl >\nexec: b\n</AddHandler>\n"
         "<AddHandler\t.cgi>\nexec: c\n</AddHandler>\n",
         "type php site= ct= tpl= exec=a isapi= if= plugin=\ntype pl site= ct= tpl= exec=b isapi= if= plugin=\n"
         "type cgi site= ct= tpl= exec=c isapi= if= plugin=",
         ""},
        {"keywords and end lines in any letter case, indented lines",
         "<addhandler .sh>\n  EXEC: /bin/sh\n\t</ADDHANDLER>\n<addurlhandler /x>\n  Content-Type: a/b\n</addurlhandler>\n",
         "type sh site= ct= tpl= exec=/bin/sh isapi= if= plugin=\nurl /x site= index= ct=a/b tpl= rewrite= code=0 "
         "if= plugin=",
         ""},
        {"a blank before the colon makes another key",
         "<AddHandler .py>\nsite : main\nexec: x\n</AddHandler>\n",
         "type py site= ct= tpl= exec=x isapi= if= plugin=", "AddHandler: unknown keyword 'site ' (line 2)"},
        {"templates is spelt tempates in type blocks only",
         "<AddHandler .py>\ntemplates: a\n</AddHandler>\n<AddURLHandler /u>\ntempates: b\ntemplates: c\n</AddURLHandler>\n",
         "type py" + none + "\nurl /u site= index= ct= tpl=c rewrite= code=0 if= plugin=",
         "AddHandler: unknown keyword 'templates' (line 2)\nAddURLHandler: unknown keyword 'tempates' (line 5)"},
        {"an expression handler",
         "<AddURLHandler ~ ^/old/(.*)$>\nrewrite: /new/\\1\n</AddURLHandler>\n",
         "url ~^/old/(.*)$ site= index= ct= tpl= rewrite=/new/\\1 code=0 if= plugin=", ""},
        {"a URL holds blanks up to the '>'", "<AddURLHandler /a b>\n</AddURLHandler>\n", "url /a b" + urlNone, ""},
        {"an empty value drops its block, the next block loads",
         "<AddURLHandler /a>\nif-content-type:\ncontent-type: x/y\n</AddURLHandler>\n<AddURLHandler /b>\n</AddURLHandler>\n",
         "url /b" + urlNone, "AddURLHandler: missing if-content-type value (line 2)"},
        {"each empty value of a type block",
         "<AddHandler a>\nsite:\n</AddHandler>\n<AddHandler b>\ncontent-type: \n</AddHandler>\n<AddHandler c>\nexec:\n"
         "</AddHandler>\n<AddHandler d>\nisapi.ext:\n</AddHandler>\n<AddHandler e>\ntempates:\n</AddHandler>\n"
         "<AddHandler f>\nif-content-type:\n</AddHandler>\n<AddHandler g>\nplugin:\n</AddHandler>\n",
         "",
         "AddHandler: missing site name (line 2)\nAddHandler: missing content-type value (line 5)\n"
         "AddHandler: missing executable name (line 8)\nAddHandler: missing ISAPI extension name (line 11)\n"
         "AddHandler: missing templates folder name (line 14)\nAddHandler: missing if-content-type value (line 17)\n"
         "AddHandler: missing plugin folder name (line 20)"},
        {"each empty value of a URL block",
         "<AddURLHandler /a>\nsite:\n</AddURLHandler>\n<AddURLHandler /b>\nindex:\n</AddURLHandler>\n"
         "<AddURLHandler /c>\nrewrite:\n</AddURLHandler>\n<AddURLHandler /d>\nhttp-response-code:\n</AddURLHandler>\n"
         "<AddURLHandler /e>\ncustom-header:\n</AddURLHandler>\n<AddURLHandler /f>\ncontent-type:\n</AddURLHandler>\n",
         "",
         "AddURLHandler: missing site name (line 2)\nAddURLHandler: missing index name (line 5)\n"
         "AddURLHandler: missing rewrite pattern (line 8)\nAddURLHandler: missing HTTP response code (line 11)\n"
         "AddURLHandler: missing custom HTTP response header value (line 14)\n"
         "AddURLHandler: missing content-type (line 17)"},
        {"a missing extension or URL skips the block, its keys unread",
         "<AddHandler >\nbogus: 1\n</AddHandler>\n<AddURLHandler>\nbogus: 2\n</AddURLHandler>\n<AddHandler .ok>\n</AddHandler>\n",
         "type ok" + none, "AddHandler: missing extension (line 1)\nAddURLHandler: missing URL (line 4)"},
        {"unknown tokens and keys inside blocks; lines outside blocks pass",
         "stray text\n<AddHandler .py>\nnonsense\nfoo: bar\n</AddHandler>\n<AddURLHandler /u>\nmore\n</AddURLHandler>\n"
         "</AddHandler>\n",
         "type py" + none + "\nurl /u" + urlNone,
         "AddHandler: unknown token 'nonsense' (line 3)\nAddHandler: unknown keyword 'foo' (line 4)\n"
         "AddURLHandler: unknown token 'more' (line 7)"},
        {"an expression that does not compile skips its block",
         "<AddURLHandler ~ (unclosed>\nrewrite: /x\n</AddURLHandler>\n<AddURLHandler /next>\n</AddURLHandler>\n",
         "url /next" + urlNone, "regcomp"},
        {"a block the document leaves open is dropped and reported",
         "<AddHandler .py>\nexec: a\n</AddHandler>\n# comment\n<AddURLHandler /open>\ncontent-type: a/b\n",
         "type py site= ct= tpl= exec=a isapi= if= plugin=",
         "AddURLHandler: block not closed by </AddURLHandler>, dropped (line 5)"},
        {"a second block of one extension updates the first, its name too",
         "<AddHandler .py>\nexec: a\n</AddHandler>\n<AddHandler .PY>\nexec: b\n</AddHandler>\n",
         "type PY site= ct= tpl= exec=b isapi= if= plugin=", ""},
    };
    for (const HandlerRow& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<CAddHandler> slot;
        ASSERT_EQ(Load(&slot, r.document, 1), 1);
        ASSERT_TRUE(slot);
        EXPECT_EQ(Handlers(*slot), r.handlers);
        if (std::string(r.errors) == "regcomp") {
            // The message is the expression library's own text, on the block's line.
            ASSERT_EQ(slot->errors.size(), 1u);
            EXPECT_EQ(slot->errors[0].rfind("AddURLHandler: ", 0), 0u) << slot->errors[0];
            EXPECT_NE(slot->errors[0].find("(line 1)"), std::string::npos) << slot->errors[0];
        } else {
            EXPECT_EQ(Joined(slot->errors), r.errors);
        }
    }
}

TEST(AddHandler, ExpressionsAreExtendedAndIgnoreCase) {
    std::unique_ptr<CAddHandler> slot;
    ASSERT_EQ(Load(&slot, "<AddURLHandler ~ ^/old/(.+)$>\nrewrite: /new/\\1\n</AddURLHandler>\n", 1), 1);
    ASSERT_EQ(slot->URLHandlers().size(), 1u);
    auto* compiled = static_cast<const regex_t*>(slot->URLHandlers()[0]->regex.get());
    ASSERT_NE(compiled, nullptr);
    const std::pair<const char*, bool> subjects[] = {{"/old/a/b", true}, {"/OLD/a", true}, {"/old/", false},
                                                     {"/older/a", false}, {"x/old/a", false}};
    for (const auto& [text, matches] : subjects) {
        regmatch_t groups[2];
        EXPECT_EQ(regexec(compiled, text, 2, groups, 0) == 0, matches) << text;
    }
}

TEST(AddHandler, ReloadKeepsWhatTheDocumentNamesAgain) {
    std::unique_ptr<CAddHandler> slot;
    const std::string first =
        "<AddHandler .py>\nexec: /usr/bin/python3\n</AddHandler>\n<AddHandler .pl>\nexec: /usr/bin/perl\n</AddHandler>\n"
        "<AddHandler .sh>\nexec: /bin/sh\n</AddHandler>\n<AddURLHandler /a>\ncontent-type: a/a\n</AddURLHandler>\n";
    ASSERT_EQ(Load(&slot, first, 10), 1);
    ASSERT_EQ(slot->TypeHandlers().size(), 3u);
    const tTypeHandler* py = slot->TypeHandlers()[0].get();
    const tTypeHandler* pl = slot->TypeHandlers()[1].get();
    const CAddHandler* table = slot.get();
    // The same stamp: nothing is read again.
    const int32_t parses = HTTPRuleDocParses();
    ASSERT_EQ(Load(&slot, "<AddHandler .other>\n</AddHandler>\n", 10), 1);
    EXPECT_EQ(HTTPRuleDocParses(), parses);
    EXPECT_EQ(slot->TypeHandlers().size(), 3u);
    // A new stamp: .py unchanged keeps its record, .pl is updated in its record, .sh is gone,
    // the URL handlers are those of the new text.
    const std::string second =
        "<AddHandler .pl>\nexec: /usr/bin/perl -w\n</AddHandler>\n<AddHandler .py>\nexec: /usr/bin/python3\n"
        "</AddHandler>\n<AddURLHandler /b>\n</AddURLHandler>\n";
    ASSERT_EQ(Load(&slot, second, 11), 1);
    EXPECT_EQ(HTTPRuleDocParses(), parses + 1);
    EXPECT_EQ(slot.get(), table);
    ASSERT_EQ(slot->TypeHandlers().size(), 2u);
    EXPECT_EQ(slot->TypeHandlers()[0].get(), py);
    EXPECT_EQ(slot->TypeHandlers()[1].get(), pl);
    EXPECT_EQ(pl->exec, "/usr/bin/perl -w");
    EXPECT_EQ(py->stale, 0);
    EXPECT_EQ(pl->stale, 0);
    ASSERT_EQ(slot->URLHandlers().size(), 1u);
    EXPECT_EQ(slot->URLHandlers()[0]->url, "/b");
}

TEST(AddHandler, ADocumentLeftInsideABlockDoesNotSwallowTheNext) {
    std::unique_ptr<CAddHandler> slot;
    ASSERT_EQ(Load(&slot, "<AddHandler .x>\nexec: a\n", 1), 1);
    EXPECT_TRUE(slot->TypeHandlers().empty());
    // The next text starts outside any block: its first block is read as a block.
    ASSERT_EQ(Load(&slot, "<AddURLHandler /u>\ncontent-type: t/x\n</AddURLHandler>\n", 2), 1);
    EXPECT_EQ(Handlers(*slot), "url /u site= index= ct=t/x tpl= rewrite= code=0 if= plugin=");
    EXPECT_TRUE(slot->TypeHandlers().empty());
}

// ---- registered OAuth clients ----

struct ClientRow {
    const char* name;
    std::string line;
    bool made;
    const char* site;
    std::string description;
    const char* key;
    std::string secret;
    int secure, readOnly, rsa;
    const char* error;  // the message of a refused line or word, "" when none
};

TEST(OAuthClients, Lines) {
    const std::string key63(63, 'k'), secret63(63, 's'), desc300(300, 'd');
    const ClientRow rows[] = {
        {"the seed's client", "demo.example\tDemo OAuth client\tdemo-consumer-key\tdemo-consumer-secret\tSecure", true,
         "demo.example", "Demo OAuth client", "demo-consumer-key", "demo-consumer-secret", 1, 0, 0, ""},
        {"no options: every option off", "*\tany\tkey\tsecret", true, "*", "any", "key", "secret", 0, 0, 0, ""},
        {"options start from Secure", "s\td\tk\tx\tReadOnly", true, "s", "d", "k", "x", 1, 1, 0, ""},
        {"'!' clears; ';' separates", "s\td\tk\tx\t!Secure;RSA", true, "s", "d", "k", "x", 0, 0, 1, ""},
        {"a hexadecimal mask", "s\td\tk\tx\t0x6", true, "s", "d", "k", "x", 1, 1, 1, ""},
        {"a cleared mask", "s\td\tk\tx\t!0x1,ReadOnly", true, "s", "d", "k", "x", 0, 1, 0, ""},
        {"an octal mask", "s\td\tk\tx\t04", true, "s", "d", "k", "x", 1, 0, 1, ""},
        {"a decimal mask", "s\td\tk\tx\t!1,2", true, "s", "d", "k", "x", 0, 1, 0, ""},
        {"runs of separators, any letter case", "s\td\tk\tx\t,,secure;;,rsa,", true, "s", "d", "k", "x", 1, 0, 1, ""},
        {"an unknown word changes nothing", "s\td\tk\tx\tReadOnly,!Wrong", true, "s", "d", "k", "x", 1, 1, 0,
         "unknown option 'Wrong' (line 1)"},
        {"runs of tabs are one separator", "s\t\t\td\t\tk\t\tx", true, "s", "d", "k", "x", 0, 0, 0, ""},
        {"leading blanks", "  \t s\td\tk\tx", true, "s", "d", "k", "x", 0, 0, 0, ""},
        {"blanks inside a column stay", "s\tmy client\tk\tx y", true, "s", "my client", "k", "x y", 0, 0, 0, ""},
        {"the longest key and secret", "s\td\t" + key63 + "\t" + secret63, true, "s", "d", key63.c_str(), secret63, 0,
         0, 0, ""},
        {"a long description is cut", "s\t" + desc300 + "\tk\tx", true, "s", desc300.substr(0, 255), "k", "x", 0, 0, 0,
         ""},
        {"three columns", "s\td\tk", false, "", "", "", "", 0, 0, 0,
         "a client needs a site, a description, a consumer key and a consumer secret (line 1)"},
        {"a key too long", "s\td\t" + key63 + "k\tx", false, "", "", "", "", 0, 0, 0,
         "consumer key longer than 63 characters (line 1)"},
        {"a secret too long", "s\td\tk\t" + secret63 + "s", false, "", "", "", "", 0, 0, 0,
         "consumer secret longer than 63 characters (line 1)"},
        {"a site too long", std::string(128, 'h') + "\td\tk\tx", false, "", "", "", "", 0, 0, 0,
         "site name longer than 127 characters (line 1)"},
        {"a blank line", "   \t ", false, "", "", "", "", 0, 0, 0, ""},
    };
    for (const ClientRow& r : rows) {
        SCOPED_TRACE(r.name);
        COAuthClients table;
        table.lineNumber = 1;
        EXPECT_EQ(table.ParseLine(r.line.c_str()), r.made ? 1 : 0);
        EXPECT_EQ(Joined(table.errors), r.error);
        if (!r.made) {
            EXPECT_EQ(table.Count(), 0u);
            continue;
        }
        ASSERT_EQ(table.Count(), 1u);
        const tOAuthClient* c = table.Find(r.site, r.key);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->description, r.description);
        EXPECT_EQ(c->consumerSecret, r.secret);
        EXPECT_EQ(int(c->secure), r.secure);
        EXPECT_EQ(int(c->readOnly), r.readOnly);
        EXPECT_EQ(int(c->rsa), r.rsa);
    }
}

TEST(OAuthClients, LookUpBySiteThenEverySite) {
    COAuthClients table;
    for (const char* line : {"demo.example\tdemo\tkey1\tsecret-a", "*\tall\tkey1\tsecret-b", "*\tall\tkey2\tsecret-c",
                             "demo.example\tagain\tkey1\tsecret-d"})
        ASSERT_EQ(table.ParseLine(line), 1) << line;
    // The last line replaced the first: one client per site and key.
    EXPECT_EQ(table.Count(), 3u);
    const struct {
        const char* site;
        const char* key;
        const char* secret;  // null: no client
    } rows[] = {
        {"demo.example", "key1", "secret-d"}, {"other.example", "key1", "secret-b"}, {"demo.example", "key2", "secret-c"},
        {"*", "key1", "secret-b"},            {"demo.example", "KEY1", nullptr},     {"DEMO.EXAMPLE", "key2", "secret-c"},
        {"demo.example", "key3", nullptr},    {"*", "key3", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.site) + " " + r.key);
        const tOAuthClient* c = table.Find(r.site, r.key);
        if (!r.secret) {
            EXPECT_EQ(c, nullptr);
            continue;
        }
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->consumerSecret, r.secret);
    }
    EXPECT_EQ(table.Find(nullptr, "key1"), nullptr);
}

// ---- the loaders through the module's document source ----

using httptest::Documents;

class RuleTablesLoad : public httptest::RuleDocSourceTest {};

TEST_F(RuleTablesLoad, ClientsFollowTheirDocument) {
    Documents::Map()["OAuth Services"] = {"# clients\ndemo.example\td\tk\ts1\nbroken\n*\td\tk2\ts2\tSecure\n", 21};
    docs.Load();
    ASSERT_TRUE(docs.oauthClients);
    EXPECT_EQ(docs.oauthClients->Count(), 2u);
    EXPECT_EQ(Joined(docs.oauthClients->errors),
              "a client needs a site, a description, a consumer key and a consumer secret (line 3)");
    const COAuthClients* before = docs.oauthClients.get();
    docs.Load();
    EXPECT_EQ(docs.oauthClients.get(), before);
    // A new version replaces the table whole.
    Documents::Map()["OAuth Services"] = {"demo.example\td\tk\ts9\n", 22};
    docs.Load();
    ASSERT_TRUE(docs.oauthClients);
    EXPECT_EQ(docs.oauthClients->Count(), 1u);
    ASSERT_NE(docs.oauthClients->Find("demo.example", "k"), nullptr);
    EXPECT_EQ(docs.oauthClients->Find("demo.example", "k")->consumerSecret, "s9");
    EXPECT_EQ(docs.oauthClients->Find("x", "k2"), nullptr);
    // The module's stop leaves the clients; a missing document takes them away.
    docs.Clear();
    EXPECT_TRUE(docs.oauthClients);
    Documents::Map().erase("OAuth Services");
    docs.Load();
    EXPECT_FALSE(docs.oauthClients);
}

TEST_F(RuleTablesLoad, HandlersStayWhenTheirDocumentGoes) {
    Documents::Map()["AddHandler"] = {"<AddHandler .py>\nexec: /usr/bin/python3\n</AddHandler>\n", 31};
    docs.Load();
    ASSERT_TRUE(docs.handlers);
    ASSERT_EQ(docs.handlers->TypeHandlers().size(), 1u);
    Documents::Map().erase("AddHandler");
    docs.Load();
    ASSERT_TRUE(docs.handlers);
    EXPECT_EQ(docs.handlers->TypeHandlers().size(), 1u);
    // It comes back changed: read again.
    Documents::Map()["AddHandler"] = {"<AddHandler .pl>\nexec: /usr/bin/perl\n</AddHandler>\n", 32};
    docs.Load();
    ASSERT_EQ(docs.handlers->TypeHandlers().size(), 1u);
    EXPECT_EQ(docs.handlers->TypeHandlers()[0]->ext, "pl");
    docs.Clear();
    EXPECT_FALSE(docs.handlers);
}

}  // namespace
