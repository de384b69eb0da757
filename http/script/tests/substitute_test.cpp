// Variable substitution and back-quoted expressions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/var_tables.h"

namespace {

struct ScriptConn {
    ScriptConn() {
        conn.templateVars = &vars;
        conn.arrayVars = &arrays;
        conn.macros = &macros;
        conn.templateName = "subst";
    }
    // The substitution as text, or "fail".
    std::string Subst(const std::string& text, size_t size = kISScriptBufSize) {
        std::vector<char> out(size + 8, '\x7F');
        if (!SubstituteVars(conn, text.c_str(), out.data(), size)) return "fail";
        EXPECT_EQ(out[size], '\x7F') << "written past the buffer for " << text;
        return out.data();
    }
    CHTTPVarTable vars;
    CHTTPArrayVarTable arrays;
    CHTTPMacroTable macros;
    tISScriptConn conn;
};

TEST(ISScriptSubstitute, ReferencesTable) {
    ScriptConn c;
    c.vars.SetVar("name", "Ann");
    c.vars.SetVar("n", "2");
    c.vars.SetVar("item2", "pen");
    c.vars.SetVar("i", "2");
    c.vars.SetVar("c", "C");
    c.vars.SetVar("bC", "B");
    c.vars.SetVar("aB", "A");
    c.vars.SetVar("a[1]", "braced");
    c.vars.SetVar("x}y", "escaped");
    c.arrays.SetArrayVar("list", "2", "two");
    c.arrays.SetArrayVar2("grid", "a", "b", "ab");
    c.arrays.SetArrayVar("grid", "b", "not this");
    struct {
        const char* text;
        const char* expected;
    } rows[] = {
        {"Hi $name!", "Hi Ann!"},
        {"Hi ${name}s", "Hi Anns"},
        {"Hi $names", "Hi "},
        {"\\$name", "$name"},
        {"a\\\\b", "a\\b"},
        {"end\\", "end\\"},
        {"$5 and $ x", "$5 and $ x"},
        {"$nosuch.", "."},
        {"cost: $", "cost: $"},
        {"${item$n}", "pen"},
        {"${a${b${c}}}", "A"},
        {"${a[1]}", "braced"},
        {"${x\\}y}", "escaped"},
        {"${}", ""},
        {"${name", "Ann"},
        {"$list[2]", "two"},
        {"$list[$i]", "two"},
        {"$list[${i}]", "two"},
        {"$list[$nosuch]", ""},
        {"$list[]", ""},
        {"$grid[a][b]", "ab"},
        {"$grid[a][]", ""},
        {"$list[2][", "fail"},
        {"$list[2", "fail"},
        {"$name_x", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(c.Subst(r.text), r.expected) << "text: " << r.text;
}

TEST(ISScriptSubstitute, ValuesAreInsertedOnceAsText) {
    ScriptConn c;
    c.vars.SetVar("n", "$n");
    c.vars.SetVar("m", "${m}${m}");
    c.vars.SetVar("p", "%.*%");
    c.vars.SetVar("k", "n");
    c.vars.SetVar("q", "\\$n");
    struct {
        const char* text;
        const char* expected;
    } rows[] = {
        {"?n=$n", "?n=$n"},
        {"$m", "${m}${m}"},
        {"?n=$p", "?n=%.*%"},
        {"${$k}", "$n"},  // the inner value "n" names the variable n, whose value is text
        {"$q", "\\$n"},
    };
    for (const auto& r : rows) EXPECT_EQ(c.Subst(r.text), r.expected) << "text: " << r.text;
}

TEST(ISScriptSubstitute, NestingIsCapped) {
    ScriptConn c;
    c.vars.SetVar("v", "deep");
    std::string eight = "${v}";
    for (int i = 1; i < kISScriptMaxNesting; i++) eight = "${" + eight + "}";
    c.vars.SetVar("deep", "x");
    // Seven levels around ${v}: each resolves the name made of the level below.
    EXPECT_NE(c.Subst(eight), "fail");
    std::string nine = "${" + eight + "}";
    EXPECT_EQ(c.Subst(nine), "fail");
    std::string thousand;
    for (int i = 0; i < 1000; i++) thousand += "${";
    thousand += "v";
    for (int i = 0; i < 1000; i++) thousand += "}";
    EXPECT_EQ(c.Subst(thousand), "fail");
}

TEST(ISScriptSubstitute, BufferBounds) {
    ScriptConn c;
    c.vars.SetVar("long", std::string(9000, 'L').c_str());
    EXPECT_EQ(c.Subst("$long"), "fail");
    c.vars.SetVar("fits", std::string(10, 'F').c_str());
    EXPECT_EQ(c.Subst("ab$fits", 13), "abFFFFFFFFFF");
    EXPECT_EQ(c.Subst("abc$fits", 13), "fail");
    EXPECT_EQ(c.Subst("plain text longer", 6), "plain");
    // An environment variable is cut to the room left instead.
    CICHTTP session;
    c.conn.session = &session;
    EXPECT_EQ(c.Subst("[$GATEWAY_INTERFACE]"), "[CGI/1.1]");
    EXPECT_EQ(c.Subst("[$GATEWAY_INTERFACE]", 5), "[CGI");
}

TEST(ISScriptSubstitute, EnvironmentComesBeforeTemplateVariables) {
    ScriptConn c;
    CICHTTP session;
    c.conn.session = &session;
    c.vars.SetVar("GATEWAY_INTERFACE", "mine");
    c.vars.SetVar("own", "value");
    EXPECT_EQ(c.Subst("$GATEWAY_INTERFACE $own"), "CGI/1.1 value");
}

TEST(ISScriptSubstitute, LiteralValuesInPatterns) {
    ScriptConn c;
    c.vars.SetVar("v", "a.b*[c]^$\\");
    std::vector<char> out(256);
    ASSERT_TRUE(SubstituteVarsLiteral(c.conn, "^x$v(y)\\.$", out.data(), out.size()));
    EXPECT_STREQ(out.data(), "^xa\\.b\\*\\[c\\]\\^\\$\\\\(y).$");
}

TEST(ISScriptBackquotes, ExpansionTable) {
    ScriptConn c;
    c.vars.SetVar("n", "4");
    struct {
        const char* text;
        const char* expected;
    } rows[] = {
        {"size=`1+2`", "size=3"},
        {"a`'x'`b", "axb"},
        {"a`(1`b", "a`(1`b"},
        {"open `1+2 and more", "open `1+2 and more"},
        {"no \\`1+2\\` here", "no \\`1+2\\` here"},
        {"`5000000000`", "5000000000"},
        {"`$n * 2`-`$n - 1`", "8-3"},
        {"`@upper('ab')`!", "AB!"},
    };
    for (const auto& r : rows) EXPECT_STREQ(ExpandBackquotes(c.conn, r.text), r.expected) << "text: " << r.text;
    const char* plain = "nothing to do";
    EXPECT_EQ(ExpandBackquotes(c.conn, plain), plain);
}

TEST(ISScriptBackquotes, OutputIsBounded) {
    ScriptConn c;
    c.vars.SetVar("big", std::string(3000, 'b').c_str());
    std::string text = "`$big``$big`";
    const char* out = ExpandBackquotes(c.conn, text.c_str());
    EXPECT_EQ(strlen(out), sizeof c.conn.backquoteBuf - 1);
    EXPECT_EQ(std::string(out), std::string(4095, 'b'));
}

TEST(ISScriptSession, RequestDataStaysText) {
    CICHTTP s;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/page?n=$n&p=%%.*%%");
    s.templateVars.SetVar("n", "$n");
    s.templateVars.SetVar("p", "%.*%");
    tISScriptConn conn;
    conn.Attach(s);
    const char* text = nullptr;
    int64_t value = 0;
    bool isNumber = true;
    ASSERT_TRUE(EvalISScriptText(conn, "$QUERY_STRING", &text, &value, &isNumber));
    EXPECT_FALSE(isNumber);
    EXPECT_STREQ(text, "n=$n&p=%.*%");
    ASSERT_TRUE(EvalISScriptText(conn, "'?n='$n", &text, &value, &isNumber));
    EXPECT_STREQ(text, "?n=$n");
    // A value shaped like a pattern compares as text: it matches only itself.
    ASSERT_TRUE(EvalISScriptText(conn, "'anything' == $p", &text, &value, &isNumber));
    EXPECT_TRUE(isNumber);
    EXPECT_EQ(value, 0);
    s.templateVars.SetVar("q", "%.*%");
    ASSERT_TRUE(EvalISScriptText(conn, "$q == $p", &text, &value, &isNumber));
    EXPECT_EQ(value, 1);
    // Scripts write the session's own variables, and the next request starts without them.
    ASSERT_TRUE(EvalISScriptText(conn, "@split($n, 'x')", &text, &value, &isNumber));
    EXPECT_STREQ(s.templateVars.GetVar("n"), "");
    s.templateVars.SetVar("count", "1");
    ASSERT_TRUE(EvalISScriptText(conn, "$count++", &text, &value, &isNumber));
    EXPECT_STREQ(s.templateVars.GetVar("count"), "2");
    s.Reset();
    ASSERT_TRUE(EvalISScriptText(conn, "$count", &text, &value, &isNumber));
    EXPECT_FALSE(isNumber);
    EXPECT_STREQ(text, "");
}

}  // namespace
