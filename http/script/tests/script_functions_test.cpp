// The built-in functions of IS Script, each with its main cases, its argument errors (the call
// gives 0 and the expression goes on) and its bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/var_tables.h"
#include "zp/zp_mem.h"

namespace {

struct ScriptConn {
    ScriptConn() {
        conn.templateVars = &vars;
        conn.arrayVars = &arrays;
        conn.macros = &macros;
        conn.templateName = "functions";
    }
    std::string Eval(const std::string& expr) {
        const char* text = nullptr;
        int64_t value = 0;
        bool isNumber = false;
        if (!EvalISScript(conn, expr.data(), expr.size(), &text, &value, &isNumber)) return "fail";
        if (isNumber) return "n:" + std::to_string(value);
        return "s:" + std::string(text);
    }
    CHTTPVarTable vars;
    CHTTPArrayVarTable arrays;
    CHTTPMacroTable macros;
    tISScriptConn conn;
};

struct Row {
    const char* expr;
    std::string expected;
};

void RunRows(const Row* rows, size_t count, std::initializer_list<std::pair<const char*, const char*>> vars = {}) {
    for (size_t i = 0; i < count; i++) {
        ScriptConn c;
        for (auto& v : vars) c.vars.SetVar(v.first, v.second);
        EXPECT_EQ(c.Eval(rows[i].expr), rows[i].expected) << "expression: " << rows[i].expr;
    }
}

TEST(ISScriptFunctions, TextFunctions) {
    const Row rows[] = {
        {"@substr('hello', 1, 3)", "s:ell"},
        {"@substr('hello', 3)", "s:lo"},
        {"@substr('hello', 2, 99)", "s:llo"},
        {"@substr('hello', 2, -1)", "s:llo"},
        {"@substr('hello', 5)", "s:"},
        {"@substr('hello', 6)", "n:0"},
        {"@substr('hello', -1)", "n:0"},
        {"@substr('hello', 1, 'x')", "n:0"},
        {"@substr('a1b22', '%[0-9]+%')", "s:1"},
        {"@substr('abc', '%[0-9]+%')", "s:"},
        {"@substr('a1b', '%1%', 2)", "n:0"},
        {"@substr('', 1)", "s:"},
        {"@substr('x')", "n:0"},
        {"@SUBSTR('hello', 1, 1)", "s:e"},
        {"@upper('it's')", "s:IT'S"},
        {"@upper $name", "s:ANN"},
        {"@lower('MiXeD 1')", "s:mixed 1"},
        {"@upper(12)", "s:12"},
        {"@upper()", "n:0"},
        {"@length('abc')", "n:3"},
        {"@length('ab', 'cd')", "n:5"},
        {"@length(12345)", "n:5"},
        {"@length()", "n:0"},
        {"@indexof('Hello', 'l')", "n:2"},
        {"@indexof('Hello', 'LL', 1)", "n:2"},
        {"@indexof('Hello', 'LL')", "n:-1"},
        {"@indexof('Hello', 'lo')", "n:3"},
        {"@indexof('', 'x')", "n:-1"},
        {"@indexof('a-b', 45)", "n:1"},
        {"@indexof('a1b22', '%[0-9]%')", "n:1"},
        {"@indexof('Hello', '')", "n:0"},
        {"@list('a;b;c', 1)", "s:b"},
        {"@list('a;b;c', 3)", "s:"},
        {"@list('low=1;mid=5;high', 6)", "s:high"},
        {"@list('low=1;mid=5;high', 1)", "s:low"},
        {"@list('a;;c', 2)", "s:c"},
        {"@list('\"x;y\";z', 1)", "s:z"},
        {"@list('a;b', $digits)", "s:b"},
        {"@list('a;b', $letters)", "n:0"},
        {"@list('', 0)", "s:"},
        {"@nosuch(1)", "n:0"},
        {"@nosuch(1) + 2", "n:2"},
        {"@f($a + 1)", "fail"},  // an operator climbs out of the call
    };
    RunRows(rows, std::size(rows), {{"name", "Ann"}, {"digits", "1"}, {"letters", "ab"}, {"a", "1"}});
}

TEST(ISScriptFunctions, SplitTakesTheFirstItem) {
    ScriptConn c;
    c.vars.SetVar("items", "red;green;blue");
    EXPECT_EQ(c.Eval("@split($items, ';')"), "s:red");
    EXPECT_STREQ(c.vars.GetVar("items"), "green;blue");
    EXPECT_EQ(c.Eval("@split($items, ';')"), "s:green");
    EXPECT_EQ(c.Eval("@split($items, ';')"), "s:blue");
    EXPECT_STREQ(c.vars.GetVar("items"), "");
    EXPECT_EQ(c.Eval("@split($items, ';')"), "s:");

    struct {
        const char* value;
        const char* expr;
        const char* result;
        const char* rest;
    } rows[] = {
        {"a, b", "@split($v, ', ')", "s:a", "b"},
        {"abc", "@split($v, ', ')", "s:abc", ""},
        {"x1y22z", "@split($v, '%[0-9]+%')", "s:x", "y22z"},
        {"a-b", "@split($v, 45)", "s:a", "b"},
        {";x", "@split($v, ';')", "s:", "x"},
        {"abc", "@split(${v}, 'b')", "s:a", "c"},
        {"abc", "@SPLIT($v, 'b')", "s:a", "c"},
        // An empty separator or an empty match takes the whole value, and the run ends.
        {"abc", "@split($v, '')", "s:abc", ""},
        {"abc", "@split($v, '%x*%')", "s:abc", ""},
        {"abc", "@split($v)", "n:0", "abc"},
        {"abc", "@split(5, 'b')", "n:0", "abc"},
    };
    for (const auto& r : rows) {
        ScriptConn d;
        d.vars.SetVar("v", r.value);
        EXPECT_EQ(d.Eval(r.expr), r.result) << r.expr << " on " << r.value;
        EXPECT_STREQ(d.vars.GetVar("v"), r.rest) << r.expr << " on " << r.value;
    }
    // A text first argument splits without writing a variable.
    ScriptConn e;
    EXPECT_EQ(e.Eval("@split('k=v', '=')"), "s:k");
    EXPECT_EQ(e.vars.Count(), 0u);
}

TEST(ISScriptFunctions, EscapingFunctions) {
    const Row rows[] = {
        {"@escape('it\\'s')", "s:it\\'s"},
        {"@escape('50%')", "s:50\\%"},
        {"@escape('a\\\\b')", "s:a\\\\b"},
        {"@escape('line', 'n')", "s:linen"},
        {"@escape($nl)", "s:a\\nb"},
        {"@escape()", "n:0"},
        {"@mlescape('<a href=\"x\">')", "s:&lt;a href=&quot;x&quot;&gt;"},
        {"@mlescape('a&b', 'c<')", "s:a&amp;bc&lt;"},
        {"@urlescape('/a b/c')", "s:/a%20b/c"},
        {"@urlescape('a//b/')", "s:a/b/"},
        {"@urlescape('a/b')", "s:a/b"},
        {"@urlescape('/')", "s:/"},
        {"@urlescape('http://host.example/a b')", "s:http://host.example/a%20b"},
        {"@urlescape('a~b')", "s:a~b"},
        {"@urlescape('x+y', 'x')", "s:%78+y"},
        {"@urlescape('\\\\dir\\\\file')", "s:/dir/file"},
        {"@urlescape('')", "s:"},
    };
    RunRows(rows, std::size(rows), {{"nl", "a\nb"}});
    // A letter is escaped by its code only when it is in the set itself.
    ScriptConn c;
    snprintf(c.conn.escapeChars, sizeof c.conn.escapeChars, "n");
    EXPECT_EQ(c.Eval("@escape('on')"), "s:o\\x6e");
}

TEST(ISScriptFunctions, FormatKeepsOneSafeConversion) {
    const Row rows[] = {
        {"@format('%s!', 'hi')", "s:hi!"},
        {"@format('%05d items', 42)", "s:00042 items"},
        {"@format('%.2f', 3)", "s:3.00"},
        {"@format('%d of %d', 3)", "s:3 of "},
        {"@format('%-5d', 3)", "s:"},
        {"@format('100%%', 1)", "s:"},
        {"@format('%x', 255)", "s:ff"},
        {"@format('%X', 255)", "s:FF"},
        {"@format('%o', 8)", "s:10"},
        {"@format('%u', 7)", "s:7"},
        {"@format('%i', -7)", "s:-7"},
        {"@format('%c', 65)", "s:A"},
        {"@format('%ld', 5000000000)", "s:5000000000"},
        {"@format('%I64d', 5000000000)", "s:5000000000"},
        {"@format('%e', 1)", "s:1.000000e+00"},
        {"@format('%g', 2)", "s:2"},
        {"@format('%5s|', 'ab')", "s:   ab|"},
        {"@format('%n', 1)", "s:"},
        {"@format('%p', 1)", "s:"},
        {"@format('%s%n', 'a')", "s:a"},
        {"@format('%*d', 5)", "s:5"},
        {"@format('%99999d', 1)", "s:"},
        {"@format('%8191dx', 1)", "fail"},  // 8192 characters
        {"@format('x')", "n:0"},
        {"@format('%8191d', 1)", "s:" + std::string(8190, ' ') + "1"},
        {"@format(5, 1)", "n:0"},
    };
    RunRows(rows, std::size(rows));
}

TEST(ISScriptFunctions, NumbersAndMacros) {
    ScriptConn c;
    void* body = ZPNewPtr(4);
    memset(body, 0, 4);
    ASSERT_TRUE(c.macros.DefineMacro("shown", body));
    EXPECT_EQ(c.Eval("@macrodefined('shown')"), "n:1");
    EXPECT_EQ(c.Eval("@macrodefined('Shown')"), "n:0");
    EXPECT_EQ(c.Eval("@macrodefined(1)"), "n:0");
    EXPECT_EQ(c.Eval("@fontsize(12)"), "n:12");  // no request: no browser scaling
    EXPECT_EQ(c.Eval("@fontsize(0)"), "n:10");
    EXPECT_EQ(c.Eval("@xpath('urn:x', 'a', 'xsd:string')"), "s:");
    EXPECT_EQ(c.Eval("@soapxpath('urn:x', 'a')"), "n:0");
}

TEST(ISScriptFunctions, FontSizeFollowsTheBrowser) {
    ScriptConn c;
    CICHTTP session;
    c.conn.session = &session;
    EXPECT_EQ(c.Eval("@fontsize(12)"), "n:12");
    session.reqHeaders.Set("user-agent", "curl/8");
    const Row rows[] = {{"@fontsize(10)", "n:8"}, {"@fontsize(12)", "n:9"}, {"@fontsize(14)", "n:11"},
                        {"@fontsize(0)", "n:8"}, {"@fontsize('x')", "n:8"}};
    for (const Row& r : rows) EXPECT_EQ(c.Eval(r.expr), r.expected) << r.expr;
}

TEST(ISScriptFunctions, RandStaysInItsRange) {
    ScriptConn c;
    std::set<int64_t> seen;
    for (int i = 0; i < 300; i++) {
        std::string r = c.Eval("@rand(6)");
        ASSERT_EQ(r.substr(0, 2), "n:") << r;
        int64_t v = std::stoll(r.substr(2));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 6);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 3u);  // 300 draws from 7 values
    for (int i = 0; i < 100; i++) {
        int64_t v = std::stoll(c.Eval("@rand()").substr(2));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 65535);
        v = std::stoll(c.Eval("@rand(100000)").substr(2));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 100000);
    }
}

TEST(ISScriptFunctions, InvalidUTF8IsRefused) {
    ScriptConn c;
    c.vars.SetVar("bad", "ab\xC3");
    c.vars.SetVar("good", "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(c.Eval("@substr($bad, 0, 2)"), "n:0");
    EXPECT_EQ(c.Eval("@upper($bad)"), "n:0");
    EXPECT_EQ(c.Eval("@lower($bad)"), "n:0");
    EXPECT_EQ(c.Eval("@upper($good)"), "s:\xC3\xA9T\xC3\xA9");
    EXPECT_EQ(c.Eval("@substr($good, 2)"), "s:t\xC3\xA9");
    EXPECT_EQ(c.Eval("@substr($good, 1)"), "n:0");  // a cut inside a character
}

TEST(ISScriptFunctions, LongResultsFailTheExpression) {
    ScriptConn c;
    c.vars.SetVar("k", std::string(4000, '\'').c_str());
    // Each apostrophe becomes two characters: 8000 fit, 8400 do not.
    EXPECT_EQ(c.Eval("@escape($k)").size(), 2 + 8000u);
    c.vars.SetVar("k", std::string(4200, '\'').c_str());
    EXPECT_EQ(c.Eval("@escape($k)"), "fail");
    c.vars.SetVar("h", std::string(2100, '<').c_str());
    EXPECT_EQ(c.Eval("@mlescape($h)"), "fail");
    std::string path;
    for (int i = 0; i < 1500; i++) path += "a b/";
    c.vars.SetVar("u", path.c_str());
    EXPECT_EQ(c.Eval("@urlescape($u)"), "fail");
}

}  // namespace
