// The rule documents: the line driver, the alias table and its rewrites, the header-match
// grammar, what the parameters do to a session, and the loaders with their change stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/rules/rule_docs.h"
#include "http/url_parser.h"
#include "rule_doc_source.h"

namespace {

// Collects the lines it is given.
struct Recorder : CLineParser {
    // The line is copied into a std::string, so the record does not depend on whatever buffer the
    // reader hands over once ParseLine has returned. The numbers come from the inherited
    // lineNumber, which the reader must have set before the call; both vectors grow together, so
    // entry i of one belongs to entry i of the other.
    std::vector<std::string> lines;
    std::vector<int32_t> numbers;
    int32_t ParseLine(const char* line) override {
        lines.push_back(line);
        numbers.push_back(lineNumber);
        // Zero is the result the recorder gives for each line, and the reader test expects
        // ParseText to return 0 as well when every line was taken.
        return 0;
    }
};

// Joins with '|' and puts nothing around the parts, so an empty list and a list holding one empty
// string both give "". Tests that must tell these apart compare sizes or the vector itself.
std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i ? "|" : "") + v[i];
    return out;
}

struct ReaderRow {
    const char* name;
    // A std::string rather than a literal, because the rows need texts built from repeated bytes
    // and the test passes the length with the data instead of relying on a terminator.
    std::string text;
    uint16_t codePage;
    std::string want;         // the lines handed over, joined by '|'
    // The numbers, counted from 1, of the lines the reader skipped for their length. Such a line
    // still counts, so a long second line gives {2} and the line after it keeps its place.
    std::vector<int32_t> longLines;
};

// Pins how a text becomes lines: CR, LF and CR LF each end one, blank lines and comment lines are
// not handed over, and text in another code page arrives as UTF-8, such as byte E9 of code page
// 1252 as C3 A9. Later tests build whole documents on these rules.
TEST(RuleDocReader, CutsLinesAtEveryLineEnd) {
    // The three lengths stand around the reader's limit: 1023 bytes are still delivered, 1024 are
    // not, and 2000 is far enough over to show that the rest of a long line is not delivered as a
    // line of its own.
    const std::string long2000(2000, 'x'), exact1023(1023, 'y'), over1024(1024, 'z');
    // A line of one byte is dropped when a line end follows it, but kept as the unterminated end
    // of the text: "x", "ab", "y" gives "ab|y". A '#' or ';' makes a comment in column one alone,
    // so " #x" comes through with its leading blank.
    const ReaderRow rows[] = {
        {"CR LF", "ab\r\ncd\r\n", 20000, "ab|cd", {}},
        {"LF only", "ab\ncd\nef", 20000, "ab|cd|ef", {}},
        {"CR only", "ab\rcd", 20000, "ab|cd", {}},
        {"blank line between", "ab\r\r\ncd", 20000, "ab|cd", {}},
        {"comments in the first column only", "#c\r\n;d\r\n #x\r\n", 20000, " #x", {}},
        {"one-byte lines, the last one kept", "x\r\nab\r\ny", 20000, "ab|y", {}},
        {"nothing but line ends", "\r\n\n\r\r", 20000, "", {}},
        {"empty", "", 20000, "", {}},
        {"a long line is skipped whole", long2000 + "\r\nnext\r\n", 20000, "next", {1}},
        {"a long line in LF text", "first\n" + long2000 + "\nlast", 20000, "first|last", {2}},
        {"1023 bytes fit", exact1023 + "\n", 20000, exact1023, {}},
        {"1024 bytes do not", over1024 + "\nok", 20000, "ok", {1}},
        {"a long unterminated last line", "ok\n" + long2000, 65001, "ok", {2}},
        {"code page 1252", "caf\xe9\r\nna\xefve", 1252, "caf\xc3\xa9|na\xc3\xafve", {}},
    };
    for (const ReaderRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own reader, because longLines belongs to the reader and the row
        // compares the whole list.
        tRuleDocReader reader;
        reader.codePage = r.codePage;
        Recorder rec;
        EXPECT_EQ(reader.ParseText(r.text.data(), r.text.size(), &rec), 0);
        EXPECT_EQ(Joined(rec.lines), r.want);
        EXPECT_EQ(reader.longLines, r.longLines);
    }
    tRuleDocReader reader;
    // A missing parser and a missing text are both refused with -1 even though the length given is
    // 2.
    EXPECT_EQ(reader.ParseText("ab", 2, nullptr), -1);
    Recorder rec;
    EXPECT_EQ(reader.ParseText(nullptr, 2, &rec), -1);
    // Line numbers count every line end once.
    reader.ParseText("a1\r\n\r\nb2\n#c\rd4", 14, &rec);
    EXPECT_EQ(rec.numbers, (std::vector<int32_t>{1, 3, 5}));
}

// ---- aliases ----

CAliases Aliases(const std::string& doc) {
    // Runs the document through the same line driver as the loaders' rule texts, so the table gets
    // its line numbers and skipped comments as a real one would. Lines that fail stay out of the
    // entries and leave their message in errors.
    CAliases a;
    tRuleDocReader reader;
    reader.ParseText(doc.data(), doc.size(), &a);
    return a;
}

// One look-up: the document, then the site, language and path asked for, then the expected path.
// The script flag is compared only when a path is expected, so its value means nothing in a row
// with a null want.
struct AliasRow {
    const char* doc;
    const char* site;
    const char* language;
    const char* path;
    const char* want;  // null: no alias matches
    bool script;
};

TEST(Aliases, Rewrites) {
    // A plain Alias matches a prefix that ends at a path boundary: "/docs" takes "/docs" and
    // "/docs/a.html" but not "/docsx". Extra slashes at the front are passed over, so "//docs//a"
    // becomes "/files//a". The path is compared with case, the site name without. In AliasMatch,
    // \1 to \9 name groups and \0 the tenth, so "/abcdefghij" with "\0\1" gives "/ja"; a group the
    // pattern lacks, as \9 in "/\2/\1/\9.", adds nothing.
    const AliasRow rows[] = {
        {"Alias * /docs /files", "s", "", "/docs/a.html", "/files/a.html", false},
        {"Alias * /docs /files", "s", "", "/docs", "/files", false},
        {"Alias * /docs /files", "s", "", "/docsx", nullptr, false},
        {"Alias * /docs /files", "s", "", "//docs//a", "/files//a", false},
        {"Alias * /docs/ /files/", "s", "", "/docs/a", "/files/a", false},
        {"Alias * /docs/ /files/", "s", "", "/Docs/a", nullptr, false},
        {"Alias * \"/my docs/\" /files/", "s", "", "/my%20docs/a", "/files/a", false},
        {"Alias site1 /a /b", "site1", "", "/a/x", "/b/x", false},
        {"Alias site1 /a /b", "SITE1", "", "/a/x", "/b/x", false},
        {"Alias site1 /a /b", "site1", "en", "/a/x", nullptr, false},
        {"Alias site1.en /a /b", "site1", "en", "/a/x", "/b/x", false},
        {"ScriptAliasMatch * /run/\\(.*\\) /cgi-bin/\\1", "s", "", "/run/tool?x=1", "/cgi-bin/tool?x=1", true},
        {"AliasMatch * /old/\\(.*\\) /docs/\\1", "s", "", "/old/guide.txt", "/docs/guide.txt", false},
        {"AliasMatch * /old/\\(.*\\) /docs/\\1", "s", "", "/OLD/guide.txt", nullptr, false},
        {"AliasMatch * /x/\\(.*\\) /x\\y/\\1", "s", "", "/x/a", "/x\\y/\\1", false},
        {"AliasMatch * /\\([a-z]*\\)/\\([0-9]*\\) /\\2/\\1/\\9.", "s", "", "/ab/12", "/12/ab/.", false},
        {"AliasMatch * /\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\(j\\) /\\0\\1", "s", "",
         "/abcdefghij", "/ja", false},
        {"Alias * / /loop/", "s", "", "/x", "/loop/x", false},
        {"Alias * /a /first\r\nAlias * /a /second", "s", "", "/a", "/first", false},
        {"Redirect * /a /b\r\nAlias * /a /c", "s", "", "/a", "/c", false},
        {"Alias * /a\r\nAlias * /b /c", "s", "", "/a", nullptr, false},
    };
    for (const AliasRow& r : rows) {
        SCOPED_TRACE(std::string(r.doc) + " | " + r.path);
        // A new table for each row, since the first matching entry wins and entries of an earlier
        // row would hide later ones. A target that matches the alias again is not rewritten twice:
        // "/x" under "/" to "/loop/" stops at "/loop/x".
        CAliases a = Aliases(r.doc);
        char out[4096] = "untouched";
        bool script = false;
        int32_t found = FindAlias(&a, r.site, r.language, r.path, out, sizeof out, &script);
        if (!r.want) {
            EXPECT_EQ(found, 0);
            // Without a match there is no rewritten path to compare, so the row ends here instead
            // of reading out.
            continue;
        }
        ASSERT_EQ(found, 1);
        EXPECT_STREQ(out, r.want);
        EXPECT_EQ(script, r.script);
    }
}

// FindAlias must end its result with a zero inside the given size, whichever kind of alias built
// it. A cut result still counts as found.
TEST(Aliases, ResultsAreCutToTheBuffer) {
    CAliases a = Aliases("Alias * /a /0123456789");
    char out[8];
    bool script = true;
    ASSERT_EQ(FindAlias(&a, "s", "", "/a/rest", out, sizeof out, &script), 1);
    // The full rewrite would be "/0123456789/rest". Eight bytes hold seven characters and the
    // terminator, so "/012345" remains.
    EXPECT_STREQ(out, "/012345");
    // The flag went in as true, so this shows that a plain Alias writes false and does not merely
    // leave the caller's value.
    EXPECT_FALSE(script);
    CAliases m = Aliases("AliasMatch * /\\(.*\\) /\\1\\1\\1");
    // The group catches 3000 bytes and the target repeats it three times, 9001 bytes with the
    // slash. That must be cut to 4095 characters plus the terminator in the 4096-byte buffer.
    std::string path = "/" + std::string(3000, 'q');
    std::vector<char> big(4096);
    ASSERT_EQ(FindAlias(&m, "s", "", path.c_str(), big.data(), big.size(), &script), 1);
    EXPECT_EQ(strlen(big.data()), 4095u);
}

// A bad line costs only itself: the entries before and after it stay, and each message carries the
// number the line driver gave. A line with too few words is dropped without a message, so the
// error count alone does not tell how many lines were refused.
TEST(Aliases, BadLinesAreReportedWithTheirNumbers) {
    CAliases a = Aliases(
        "Alias * /ok /fine\r\n"
        "Redirect * /a /b\r\n"
        "AliasMatch * *x /y\r\n"
        "AliasMatch * " + std::string(1100, 'a').substr(0, 1000) + " /y\r\n"
        "Alias * /three\r\n");
    ASSERT_EQ(a.errors.size(), 2u) << Joined(a.errors);
    EXPECT_NE(a.errors[0].find("HTTP: Alias: Unknown keyword 'Redirect' in 'Redirect * /a /b'"), std::string::npos);
    EXPECT_NE(a.errors[0].find("(line 2)"), std::string::npos);
    EXPECT_NE(a.errors[1].find("HTTP: Alias: Illegal input pattern '*x'"), std::string::npos);
    EXPECT_NE(a.errors[1].find("(line 3)"), std::string::npos);
    EXPECT_EQ(a.Entries().size(), 2u);  // the 1000-character pattern compiles; three tokens drop silently
    // Forty bracket classes are short as text, 120 characters, but at 33 bytes each they compile
    // to 1320 bytes. The limit is thus on the compiled form, which is why the 1000-character
    // literal pattern above passes and this one does not.
    std::string classes;
    for (int i = 0; i < 40; i++) classes += "[a]";  // 33 bytes of code each
    CAliases tooLong = Aliases("AliasMatch * " + classes + " /y\r\n");
    ASSERT_EQ(tooLong.errors.size(), 1u);
    EXPECT_NE(tooLong.errors[0].find("pattern too long"), std::string::npos);
}

// ---- header-match grammar ----

struct GrammarRow {
    const char* line;
    // False means that the whole line was dropped. One bad condition or action takes its rule with
    // it; no half of a rule is stored.
    bool stored;
    // A null here is a check too: the test then wants no errors at all, also for lines such as "x:
    // if" that are dropped without a word.
    const char* message;  // a logged message that the line gives (null: none)
};

TEST(HeaderMatch, Grammar) {
    // After a header name the parser expects an operator, so in "User-Agent OR Referer" the OR is
    // read as one and refused, while "User-Agent EXISTS OR ..." parses. SECURE can stand without
    // an operator. Brackets must pair and hold a condition. Parameter words are matched with case,
    // so "Timeout" is unknown, and an unquoted "var" value runs on over blanks up to the AND.
    const GrammarRow rows[] = {
        {"x: set timeout 5", true, nullptr},
        {"x set timeout 5", false, nullptr},
        {"x: if User-Agent OR Referer set timeout 5", false, "unknown if operator 'OR'"},
        {"x: if User-Agent EXISTS OR Referer EXISTS set timeout 5", true, nullptr},
        {"x: if SECURE set timeout 5", true, nullptr},
        {"x: if SECURE == 0 set timeout 5", true, nullptr},
        {"x: if PREF 1234 var y = 1", false, "missing operand in 'x: if PREF 1234 var y = 1'"},
        {"x: if PREF 1234 VAR y = 1", true, nullptr},
        {"x: if ( METHOD POST AND SECURE ) set timeout 5", true, nullptr},
        {"x: if ( METHOD POST AND SECURE set timeout 5", false, "unclosed bracket in"},
        {"x: if METHOD POST ) set timeout 5", false, "Unmatched close bracket in"},
        {"x: if ( ) set timeout 5", false, "unterminated condition in bracket expression in"},
        {"x: if AND set timeout 5", false, "Syntax error in AND statement in"},
        {"x: if || set timeout 5", false, "Syntax error in OR statement in"},
        {"x: if set timeout 5", false, "unterminated condition in 'x: if set timeout 5'"},
        {"x: if SECURE ( METHOD GET ) set timeout 5", false, "missing operand in"},
        {"x: set commontemplates Foo/Bar = A/B", true, nullptr},
        {"x: set 204response 700", false, "invalid value for '204response': 700"},
        {"x: set 204response rfc", true, nullptr},
        {"x: set timeout 5 AND", false, "'x: set timeout 5 AND'"},
        {"x: var greeting = hello world AND set timeout 5", true, nullptr},
        {"x: set templates", false, "'x: set templates'"},
        {"x: set templates \"\"", true, nullptr},
        {"x: set nosuchthing 1", false, "unknown set/reset/clear parameter 'nosuchthing'"},
        {"x: set Timeout 1", false, "unknown set/reset/clear parameter 'Timeout'"},
        {"x: frob timeout 1", false, "Unknown action: frob in 'x: frob timeout 1'"},
        {"x: set", false, nullptr},
        {"x: if PREF 0 == 1 set timeout 1", false, "if PREF/SITEPREF/USERPREF with missing/invalid field id"},
        {"x: if VAR () == 1 set timeout 1", false, "if VAR with missing/invalid variable name"},
        {"x: if PREF 12 ~ 1 set timeout 1", false, "unknown if operator '~'"},
        {"x: if Host == *x set timeout 1", false, "if header Illegal input pattern '*x'"},
        {"x: if COOKIE b == ^2 set timeout 5", true, nullptr},
        {"x: if \"a:b\" EXISTS set timeout 5", true, nullptr},
        {"x: if SECURE", false, nullptr},
        {"x: if", false, nullptr},
    };
    for (const GrammarRow& r : rows) {
        SCOPED_TRACE(r.line);
        CHeaderMatch m;
        m.lineNumber = 7;
        m.ParseLine(r.line);
        EXPECT_EQ(m.Rules().size(), r.stored ? 1u : 0u);
        if (r.message) {
            bool found = false;
            // One line may log several messages, for instance one for the parameter and one for
            // the line, so the wanted text may be in any of them. Only the last is checked for the
            // line number.
            for (const std::string& e : m.errors) found = found || e.find(r.message) != std::string::npos;
            EXPECT_TRUE(found) << Joined(m.errors);
            EXPECT_NE(m.errors.back().find("(line 7)"), std::string::npos);
        } else {
            EXPECT_TRUE(m.errors.empty()) << Joined(m.errors);
        }
    }
}

// Looks at what the parser keeps rather than at its effect. The casts are unchecked and hold only
// because each line's first action or condition is of the known kind; changing a line here means
// changing its cast as well.
TEST(HeaderMatch, StoredParts) {
    CHeaderMatch m;
    m.ParseLine("x: set commontemplates Foo/Bar = A/B");
    m.ParseLine("x: var greeting = hello world AND set timeout 5");
    m.ParseLine("x: set 204response body");
    m.ParseLine("a b: if COOKIE !(\"SID\") != ^x set plugin MyPlug");
    ASSERT_EQ(m.Rules().size(), 4u);
    auto* ct = static_cast<const tHMASet*>(m.Rules()[0]->actions.get());
    // The code of "commontemplates", the same number HeaderMatchParamCode gives. The entry name
    // and the value are folded to lower case when parsed, and the slash in the value becomes '|',
    // so "A/B" is kept as "a|b".
    EXPECT_EQ(ct->param, 25);
    EXPECT_STREQ(ct->entry, "foo/bar");
    EXPECT_STREQ(ct->value, "a|b");
    auto* var = static_cast<const tHMAVar*>(m.Rules()[1]->actions.get());
    EXPECT_EQ(var->kind, 4);
    EXPECT_STREQ(var->value, "hello world");
    ASSERT_NE(var->next, nullptr);
    // AND links a second action to the first through next; 12 is the code of "timeout". The order
    // of the chain matters, because the first action decides whether the rest of the rule may act.
    EXPECT_EQ(static_cast<const tHMASet*>(var->next.get())->param, 12);
    // The word "body" is turned into the status number at parse time, so applying the rule needs
    // no text comparison.
    EXPECT_EQ(static_cast<const tHMASet*>(m.Rules()[2]->actions.get())->status, 200);
    const tHMRule& r = *m.Rules()[3];
    EXPECT_STREQ(r.scope, "a b");
    auto* c = static_cast<const tHMCRegExpIf*>(r.conditions.get());
    EXPECT_EQ(c->kind, 5);
    EXPECT_STREQ(c->name, "sid");
    EXPECT_EQ(c->op, 2);  // "!" and "!=" cancel
    EXPECT_STREQ(static_cast<const tHMASet*>(r.actions.get())->value, "myplug");
    EXPECT_FALSE(m.userDependent);
    // The set starts as independent of the user and one AUTH condition turns the flag on for the
    // whole set.
    m.ParseLine("x: if AUTH set timeout 1");
    EXPECT_TRUE(m.userDependent);
}

// Guards against a fixed limit on the number of rules: each of the ten thousand lines names its
// own header and value, and all must be stored without a message.
TEST(HeaderMatch, TenThousandRules) {
    std::string doc;
    for (int i = 0; i < 10000; i++) doc += "*: if X-H" + std::to_string(i) + " == v" + std::to_string(i) + " set timeout 5\n";
    CHeaderMatch m;
    tRuleDocReader reader;
    reader.ParseText(doc.data(), doc.size(), &m);
    EXPECT_EQ(m.Rules().size(), 10000u);
    EXPECT_TRUE(m.errors.empty());
}

// ---- evaluation and parameters ----

struct Request {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    int32_t secure = 0;
    int32_t login = 0;
    std::string plugin;
};

// Fills the session fields directly, as if the request had been read. The scope of a rule is
// matched against curServerAlias and the "url" condition against curHTTPPath, so tests that use
// either count on these two fixed values. Variables, URL arguments, host and language are left
// alone and may be set before.
void Prepare(CICHTTP& s, const Request& q) {
    snprintf(s.methodName, sizeof s.methodName, "%s", q.method.c_str());
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/some/path");
    snprintf(s.curServerAlias, sizeof s.curServerAlias, "demo.example");
    for (auto& [n, v] : q.headers) s.reqHeaders.Set(n.c_str(), v.c_str());
    s.isSecure = q.secure;
    s.isUserLogin = q.login;
    snprintf(s.settings.plugin, sizeof s.settings.plugin, "%s", q.plugin.c_str());
}

// Applies the rules of doc (as "HeaderMatch") to a session prepared as q.
void ApplyRules(CICHTTP& s, const std::string& doc, const Request& q, const std::string& user = "") {
    // The rule documents live only as long as this call. What a test checks afterwards must
    // therefore be held by the session itself, not by a rule.
    CHTTPRuleDocs docs;
    docs.headerMatchRules.reset(new CHeaderMatch);
    tRuleDocReader reader;
    reader.ParseText(doc.data(), doc.size(), docs.headerMatchRules.get());
    if (!user.empty()) {
        // The user document is split by its section lines over the two sets: index 0 is applied
        // before the global set and index 1 after it. Without user text both stay empty and only
        // the global rules act.
        CMultiHeaderMatchParser p(docs.userRules, 2);
        reader.ParseText(user.data(), user.size(), &p);
    }
    Prepare(s, q);
    // True forces the application. Without it a session with neither user nor plug-in would be
    // left as it is, and most rows here have neither.
    docs.ApplyHeaderMatchRules(s, true);
}

struct EffectRow {
    const char* name;
    std::string rules;
    Request request;
    // Reads one setting back as a number. Where two fields matter the row packs them, as
    // keepAliveTimeout 5 and keepAlive 1 into 51, or the container view in the upper part with its
    // options below 0x10000.
    std::function<int64_t(CICHTTP&)> get;
    int64_t want;
};

// The rule for order: the first "set" of a parameter wins, a later "reset" overrides it, and
// "clear" puts the default back without counting as a set. The connection timeout is kept in
// seconds, so "timeout 5" reads 300, and 60 is what stands when no rule acted.
TEST(HeaderMatch, ParameterEffects) {
    auto timeout = [](CICHTTP& s) { return int64_t(s.connTimeout); };
    auto modes = [](CICHTTP& s) { return int64_t(s.settings.allowedAuthModes); };
    auto trace = [](CICHTTP& s) { return int64_t(s.settings.allowHTTPTrace); };
    Request plain;
    Request withTrace;
    withTrace.headers = {{"X-Allow-Trace", "yes"}};
    Request cookie;
    cookie.headers = {{"Cookie", "a=1; b=2"}};
    Request cookieNoB;
    // A Cookie header without the asked-for cookie; together with the plain request, which has no
    // such header, it shows that "!b" holds in both cases.
    cookieNoB.headers = {{"Cookie", "a=1"}};
    Request forwarded;
    forwarded.headers = {{"X-Forwarded-For", "10.0.0.1"}};
    Request post;
    post.method = "POST";
    Request secure;
    secure.secure = 1;
    Request plug;
    plug.plugin = "myplug";
    // Conditions are decided from left to right, without AND binding closer than OR: in "GET AND
    // SECURE OR GET" on a plain request the AND meets a false SECURE and ends it all, giving 60. A
    // true left side of OR ends it as true. An absent header fails both == and !=. When the first
    // action of a rule is already taken, its remaining actions are skipped, so "set plugin bar AND
    // set timeout 5" after "set plugin foo" leaves 60.
    const EffectRow rows[] = {
        {"first set wins", "*: set timeout 5\n*: set timeout 10\n", plain, timeout, 300},
        {"a later reset applies", "*: set timeout 5\n*: reset timeout 10\n", plain, timeout, 600},
        {"scope of another site", "other.site: set timeout 5\n", plain, timeout, 60},
        {"scope of the site", "DEMO.example: set timeout 5\n", plain, timeout, 300},
        {"scope SITE.*", "SITE.*: set timeout 5\n", plain, timeout, 300},
        {"scope SITE.* with a plug-in", "SITE.*: set timeout 5\n", plug, timeout, 60},
        {"scope PLUGIN.*", "PLUGIN.*: set timeout 5\n", plug, timeout, 300},
        {"scope PLUGIN.name", "PLUGIN.MYPLUG: set timeout 7\n", plug, timeout, 420},
        {"scope PLUGIN.* without one", "PLUGIN.*: set timeout 5\n", plain, timeout, 60},
        {"timeout 0: none", "*: set timeout 0\n", plain, timeout, 0},
        {"timeout above 60: one minute", "*: set timeout 99\n*: reset timeout 99\n", plain, timeout, 60},
        {"test header present", "*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\n", withTrace, trace, 1},
        {"test header case folded", "*: if X-Allow-Trace == \"YES\" set allowhttptrace 1\n", withTrace, trace, 1},
        {"test header missing", "*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\n", plain, trace, 0},
        {"header != when absent", "*: if X-Allow-Trace != yes set allowhttptrace 1\n", plain, trace, 0},
        {"EXISTS present", "*: if X-Forwarded-For EXISTS set timeout 5\n", forwarded, timeout, 300},
        {"EXISTS absent", "*: if X-Forwarded-For EXISTS set timeout 5\n", plain, timeout, 60},
        {"negated absent", "*: if !X-Forwarded-For set timeout 5\n", plain, timeout, 300},
        {"negated present", "*: if !X-Forwarded-For set timeout 5\n", forwarded, timeout, 60},
        {"cookie pattern", "*: if COOKIE b == ^2 set timeout 5\n", cookie, timeout, 300},
        {"cookie pattern other value", "*: if COOKIE a == ^2 set timeout 5\n", cookie, timeout, 60},
        {"cookie missing", "*: if COOKIE !b set timeout 5\n", cookieNoB, timeout, 300},
        {"no cookie header", "*: if COOKIE !b set timeout 5\n", plain, timeout, 300},
        {"cookie present, negated", "*: if COOKIE !b set timeout 5\n", cookie, timeout, 60},
        {"method", "*: if METHOD post set timeout 5\n", post, timeout, 300},
        {"method !=", "*: if METHOD != POST set timeout 5\n", plain, timeout, 300},
        {"secure", "*: if SECURE set timeout 5\n", secure, timeout, 300},
        {"secure on plain", "*: if SECURE set timeout 5\n", plain, timeout, 60},
        {"SECURE == 0", "*: if SECURE == 0 set timeout 5\n", plain, timeout, 300},
        {"SECURE != 1 on TLS", "*: if SECURE != 1 set timeout 5\n", secure, timeout, 60},
        {"AND decides false", "*: if SECURE AND METHOD GET set timeout 5\n", plain, timeout, 60},
        {"OR decides true", "*: if SECURE OR METHOD GET set timeout 5\n", plain, timeout, 300},
        {"P AND Q OR R", "*: if METHOD GET AND SECURE OR METHOD GET set timeout 5\n", plain, timeout, 60},
        {"P OR Q AND R", "*: if METHOD GET OR SECURE AND SECURE set timeout 5\n", plain, timeout, 300},
        {"brackets", "*: if ( SECURE OR METHOD GET ) AND METHOD GET set timeout 5\n", plain, timeout, 300},
        {"allowedauthmodes list", "*: set allowedauthmodes Form_All,!Form_MD5\n", plain, modes, 0x140340},
        {"URLParam_All", "*: set allowedauthmodes URLParam_All\n", plain, modes, 0xA603C},
        {"hex word keeps 32 bits", "*: set allowedauthmodes 1F0000,Browser_Basic\n", plain, modes, 0x1F0001},
        // Added and removed modes act on the defaults as well as on what "allowedauthmodes" set.
        {"addauthmodes without allowedauthmodes", "*: set addauthmodes Browser_OAuth2\n", plain, modes, 0x1F7FFF},
        {"removeauthmodes without allowedauthmodes", "*: set removeauthmodes Browser_Basic\n", plain, modes,
         0x1E7FFE},
        {"removeauthmodes of a group from the defaults", "*: set removeauthmodes Form_All,URLParam_All\n", plain,
         modes, 0x1E7FFF & ~0x1403C0 & ~0xA603C},
        {"two removeauthmodes rules both act", "*: set removeauthmodes Browser_Basic\n*: set removeauthmodes Browser_Digest\n",
         plain, modes, 0x1E7FFC},
        {"addauthmodes, then allowedauthmodes sets the whole", "*: set addauthmodes Browser_OAuth2\n*: set allowedauthmodes Form_All\n",
         plain, modes, 0x1403C0},
        {"conditional removeauthmodes, condition false", "*: if X-Allow-Trace == \"yes\" set removeauthmodes Browser_Basic\n",
         plain, modes, 0x1E7FFF},
        {"conditional removeauthmodes, condition true", "*: if X-Allow-Trace == \"yes\" set removeauthmodes Browser_Basic\n",
         withTrace, modes, 0x1E7FFE},
        {"addauthmodes after allowedauthmodes", "*: set allowedauthmodes None\n*: set addauthmodes Browser_OAuth2\n",
         plain, modes, 0x10000},
        {"removeauthmodes", "*: set allowedauthmodes Any\n*: set removeauthmodes Browser_All\n", plain, modes,
         0x1FFFFF & ~0x18003},
        {"allowbasicauth off", "*: set allowbasicauth off\n", plain, modes, 0x1E7FFE},
        {"clear restores", "*: set timeout 5\n*: clear timeout\n", plain, timeout, 60},
        {"clear without a set", "*: clear allowhttptrace\n*: set allowhttptrace 3\n", plain, trace, 3},
        {"gate on the first action",
         "*: set plugin foo\n*: set plugin bar AND set timeout 5\n", plain, timeout, 60},
        {"httpclientauthentication oauth2", "*: set httpclientauthentication oauth2\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.httpClientAuthentication); }, 0x10000},
        {"keepalivetimeout yes", "*: set keepalivetimeout yes\n", plain,
         [](CICHTTP& s) { return int64_t(s.keepAliveTimeout) * 10 + s.keepAlive; }, 51},
        {"containerview tfilter:3", "*: set containerview tfilter:3\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.containerView) * 0x10000 + s.settings.containerViewOptions; },
         17 * 0x10000 + 3},
        {"containerview tfilter:12 (sort bits only)", "*: set containerview tfilter:12\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.containerView); }, 18},
        {"enablewebdavfeatures caldav", "*: set enablewebdavfeatures WebDAV_Basic,WebDAV_CalDAV\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.enableWebDAVFeatures); }, 0x10D},
        {"fatalhtmlparseerrors", "*: set fatalhtmlparseerrors Errors,!Error_Malformed,Warning_UnsupportedTags\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.fatalHTMLParseErrors); }, 0x80000005},
        {"calopts", "*: set calopts Legacy80,!AllDayEvents\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.calOpts); }, 0x22},
        {"204response", "*: set 204response body\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.response204); }, 200},
        {"charset", "*: set charset utf-8\n", plain,
         [](CICHTTP& s) { return int64_t(uint16_t(s.settings.responseCharset)); }, 65001},
        {"templates None", "*: set templates None\n", plain,
         [](CICHTTP& s) { return int64_t(s.settings.templatesDisabled); }, 1},
        {"usecomplianterrorcodes default", "*: set usecomplianterrorcodes 1\n*: reset usecomplianterrorcodes default\n",
         plain, [](CICHTTP& s) { return int64_t(s.settings.useCompliantErrorCodes); }, -1},
        {"debuglevel", "*: set debuglevel 7\n", plain, [](CICHTTP& s) { return int64_t(s.logLevel); }, 7},
    };
    for (const EffectRow& r : rows) {
        SCOPED_TRACE(r.name);
        // A new session for each row, as the settings stay in the session and a timeout left from
        // one row would pass for the next one's result.
        CICHTTP s;
        ApplyRules(s, r.rules, r.request);
        EXPECT_EQ(r.get(s), r.want);
    }
}

// Every mode word, single and group, read by "allowedauthmodes" alone, in any case, and taken
// away again from "Any" by "!word".
TEST(HeaderMatch, AuthModeWords) {
    // The groups are unions of the single bits. Browser_All, 0x18003, is Basic 0x1, Digest 0x2 and
    // the two OAuth bits 0x8000 and 0x10000; Default, 0x1E7FFF, is Any, 0x1FFFFF, without those
    // OAuth bits. A new mode has to be added to the groups that contain it, or these rows no
    // longer agree.
    const struct {
        const char* word;
        uint32_t bits;
    } words[] = {
        {"Browser_Basic", 0x1}, {"Browser_Digest", 0x2}, {"URLParam_Plaintext", 0x4}, {"URLParam_MD5", 0x8},
        {"URLParam_SHA1", 0x10}, {"URLParam_Ticket", 0x20}, {"Form_PlainText", 0x40}, {"Form_MD5", 0x80},
        {"Form_SHA1", 0x100}, {"Form_Ticket", 0x200}, {"Session_Key_URLHash", 0x400},
        {"Session_Key_Cookie", 0x800}, {"Saved_Passwords", 0x1000}, {"Session_Key_URLParam", 0x2000},
        {"Session_Ticket_URLParam", 0x4000}, {"Browser_OAuth1", 0x8000}, {"Browser_OAuth2", 0x10000},
        {"URLParam_SHA256", 0x20000}, {"Form_SHA256", 0x40000}, {"URLParam_SHA512", 0x80000},
        {"Form_SHA512", 0x100000}, {"None", 0}, {"Browser_OAuth", 0x18000}, {"Browser_All", 0x18003},
        {"Form_All", 0x1403C0}, {"URLParam_All", 0xA603C}, {"SessionKey_All", 0x6C00}, {"Form_Login", 0x144FC0},
        {"URLParam_Login", 0xA6C3C}, {"Legacy_91", 0x167FFD}, {"Secure", 0x14CA02}, {"Any", 0x1FFFFF},
        {"Default", 0x1E7FFF},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        std::string lower = w.word;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a plain char may hold.
        for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
        for (const std::string& spelled : {std::string(w.word), lower}) {
            CICHTTP s;
            ApplyRules(s, "*: set allowedauthmodes " + spelled + "\n", Request{});
            EXPECT_EQ(s.settings.allowedAuthModes, w.bits);
        }
        CICHTTP t;
        ApplyRules(t, std::string("*: set allowedauthmodes Any,!") + w.word + "\n", Request{});
        EXPECT_EQ(t.settings.allowedAuthModes, 0x1FFFFFu & ~w.bits);
    }
    // A word that names no mode changes nothing.
    CICHTTP s;
    // The unknown word is passed over while the known one beside it still counts, so the result is
    // Browser_Basic alone and not the default set.
    ApplyRules(s, "*: set allowedauthmodes Browser_Basic,Smoke_Signals\n", Request{});
    EXPECT_EQ(s.settings.allowedAuthModes, 0x1u);
}

// A template variable the rules set, "<unset>" when there is none.
std::string RuleVar(CICHTTP& s, const char* name) {
    // GetVar gives null for a name that was not set; the marker text keeps that apart from a
    // variable set to an empty string.
    const char* v = s.templateVars.GetVar(name);
    return v ? v : "<unset>";
}

TEST(HeaderMatch, VariablesAndTexts) {
    CICHTTP s;
    // Set before the rules run, since "$a" is looked up when the rule is applied and not when it
    // is parsed.
    s.templateVars.SetVar("a", "A");
    Request q;
    q.headers = {{"Host", "demo.example"}};
    ApplyRules(s,
               "*: var v = $a + \" and \" + HEADER:Host + $unset\n"
               "*: var lit = \"a + b\"\n"
               "*: var w = one two\n"
               "*: set commontemplates Foo/Bar = A/B\n"
               "*: set commontemplates foo/bar = later\n"
               "*: set contenttype text/x-test\n"
               "*: set plugin MyPlug\n",
               q);
    // The parts joined by '+' are evaluated one by one: "A", the quoted " and ", then the Host
    // header. The unset variable adds nothing. Inside quotes a '+' is plain text, as the next
    // check shows.
    EXPECT_EQ(RuleVar(s, "v"), "A and demo.example");
    EXPECT_EQ(RuleVar(s, "lit"), "a + b");
    EXPECT_EQ(RuleVar(s, "w"), "one two");
    // "Foo/Bar" and "foo/bar" fold to one entry, so the second rule finds it taken and its "later"
    // is not stored. The first-set rule works for each entry here and not for the parameter as a
    // whole.
    EXPECT_EQ(s.settings.ruleVars["foo/bar"], "a|b");
    EXPECT_STREQ(s.settings.contentType, "text/x-test");
    EXPECT_STREQ(s.settings.plugin, "myplug");
}

// Every parameter word with its code, as the rule documents write them (both spellings where a
// parameter has two), and words that name none.
TEST(HeaderMatch, ParameterWordsAndCodes) {
    // Two spellings share a code, as ".templates" and "templates" with 26, so a set under one name
    // blocks a later set under the other. The unknown words include a prefix, "time", and an
    // extension, "timeouts", because a look-up comparing only part of a word would accept them.
    const std::pair<const char*, int32_t> words[] = {
        {"allowhttptrace", 1}, {"sendhttpserverheader", 2}, {"204response", 3}, {"forcehttpver10", 4},
        {"keepalive", 5}, {"keepalivetimeout", 6}, {"usecomplianterrorcodes", 7}, {"allowcompression", 8},
        {"trailingslashredirect", 9}, {"404redirect", 10}, {"suppresshttpdigestreverseauthentication", 11},
        {"timeout", 12}, {"contenttype", 13}, {"templatecontenttype", 14}, {"charset", 15},
        {"enablecontentnegotiation", 16}, {"allowbasicauth", 17}, {"allowedauthmodes", 18},
        {"addauthmodes", 19}, {"removeauthmodes", 20}, {"requirevalidationkeys", 21}, {"clientlogintype", 22},
        {"maxsessidletime", 23}, {"uniquesessionurls", 24}, {"commontemplates", 25}, {".templates", 26},
        {"templates", 26}, {"plugin", 27}, {"defaulttemplateextension", 28}, {"icons", 29}, {"pictures", 30},
        {"sounds", 31}, {"calview", 32}, {"calendarview", 32}, {"calopts", 33}, {"calendaroptions", 33},
        {"legacybodyfontsize", 34}, {"legacyfileurls", 35}, {"forcedircontacts", 36}, {"urlspaceversion", 37},
        {"disablenonsecuresharedcontent", 38}, {"contentsite", 39}, {"containerview", 40},
        {"defaultsortgroup", 41}, {"unixdates", 42}, {"fatalhtmlparseerrors", 43},
        {"dodefaultrecipientpurge", 44}, {"defaultbodyinputformat", 45}, {"enablewebdavfeatures", 46},
        {"proppatchmultistatusresponse", 47}, {"webdavobjectfilter", 48}, {"webdavbehaviors", 49},
        {"webdavbehaviours", 49}, {"httpclientenable", 50}, {"httpclientauthentication", 51},
        {"httpclientacceptcookies", 52}, {"httpclientwebdav", 53}, {"httpclientwhitelist", 54},
        {"httpclientblacklist", 55}, {"httpclientsecurelist", 56}, {"httpclientttl", 57}, {"debuglevel", 58},
        {"oldmobileclient", 59},
        // Words of no parameter: the match is exact, with case.
        {"", 0}, {"Timeout", 0}, {"timeouts", 0}, {"time", 0}, {"templates.", 0}, {"webdavbehaviour", 0},
    };
    for (const auto& [word, code] : words) EXPECT_EQ(HeaderMatchParamCode(word), code) << word;
    // A null word gives the same 0 as an unknown one.
    EXPECT_EQ(HeaderMatchParamCode(nullptr), 0);
}

// What "set", "reset" and "clear" do to the parameters the other tests leave out; each rule set
// applied to a fresh session. Folder and template names are kept in lower case.
TEST(HeaderMatch, MoreParameterEffects) {
    // Shows the list together with its flag, because the two list parameters share one text field
    // and only the flag tells which of them filled it. They also share their mark: once one is set
    // a "set" of the other is ignored, and a "clear" of one frees both.
    auto list = [](CICHTTP& s) {
        return std::string(s.settings.httpClientList) + "|" + std::to_string(s.settings.httpClientListIsWhite);
    };
    // Takes a pointer to a member of the settings and returns a reader for that field, so that a
    // row needs only the field's name. The number version below does the same through
    // std::to_string.
    auto text = [](auto field) { return [field](CICHTTP& s) { return std::string(s.settings.*field); }; };
    auto number = [](auto field) { return [field](CICHTTP& s) { return std::to_string(s.settings.*field); }; };
    // All results are compared as text, which lets rows on strings, numbers and pairs of fields
    // share one table.
    struct Row {
        const char* name;
        const char* rules;
        std::function<std::string(CICHTTP&)> get;
        std::string want;
    } rows[] = {
        {"whitelist", "*: set httpclientwhitelist a.example,b.example\n", list, "a.example,b.example|0"},
        {"blacklist marks the list as the blocked one", "*: set httpclientblacklist c.example\n", list, "c.example|1"},
        {"one of the two lists is set", "*: set httpclientblacklist c.example\n*: set httpclientwhitelist d\n", list,
         "c.example|1"},
        {"clearing the whitelist clears the blacklist", "*: set httpclientblacklist c.example\n"
         "*: clear httpclientwhitelist\n*: set httpclientwhitelist d\n", list, "d|0"},
        {"calendarview is calview", "*: set calendarview 3\n", number(&HTTPRequestSettings::calView), "3"},
        {".templates is templates", "*: set .templates Mine\n", text(&HTTPRequestSettings::templatesFolder), "mine"},
        {"templates reset to a folder", "*: set templates None\n*: reset templates Other\n",
         [](CICHTTP& s) { return std::string(s.settings.templatesFolder) + std::to_string(s.settings.templatesDisabled); },
         "other0"},
        {"webdavbehaviors", "*: set webdavbehaviors WebDAV_Force_Filename,WebDAV_CalHomeSet_Root,other\n",
         [](CICHTTP& s) { return std::to_string(s.webDAVBehaviours); }, "3"},
        {"oldmobileclient on", "*: set oldmobileclient yes\n",
         [](CICHTTP& s) {
             // Turning the parameter on also puts 0x10 into the upper half of the container view
             // options, so the expected second number is 0x10 shifted by 16, or 1048576.
             return std::to_string(s.settings.oldMobileClient) + "|" + std::to_string(s.settings.containerViewOptions);
         },
         "1|" + std::to_string(0x10u << 16)},
        {"oldmobileclient cleared", "*: set containerview conferences\n*: set oldmobileclient yes\n"
         "*: clear oldmobileclient\n",
         [](CICHTTP& s) {
             // Clearing takes away only what the parameter had added: the 0x100000 goes, while the
             // 4 from the earlier "containerview conferences" stays.
             return std::to_string(s.settings.oldMobileClient) + "|" + std::to_string(s.settings.containerViewOptions);
         },
         "0|4"},
        {"httpclientenable number", "*: set httpclientenable 7\n", number(&HTTPRequestSettings::httpClientEnable), "7"},
        {"httpclientenable off", "*: set httpclientenable off\n", number(&HTTPRequestSettings::httpClientEnable), "0"},
        {"httpclientauthentication hex", "*: set httpclientauthentication 8003\n",
         number(&HTTPRequestSettings::httpClientAuthentication), std::to_string(0x8003)},
        {"httpclientacceptcookies no", "*: set httpclientacceptcookies no\n",
         number(&HTTPRequestSettings::httpClientAcceptCookies), "0"},
        {"enablewebdavfeatures carddav brings etags and ACL", "*: set enablewebdavfeatures WebDAV_CardDAV\n",
         number(&HTTPRequestSettings::enableWebDAVFeatures), std::to_string(0x20C)},
        {"webdavobjectfilter", "*: set webdavobjectfilter Default,!Files\n",
         number(&HTTPRequestSettings::webDAVObjectFilter), std::to_string(0x2A00000)},
        {"webdavobjectfilter cleared to its default", "*: set webdavobjectfilter None\n*: clear webdavobjectfilter\n",
         number(&HTTPRequestSettings::webDAVObjectFilter), std::to_string(0x2A00010)},
        {"defaultbodyinputformat HTML", "*: set defaultbodyinputformat HTML\n",
         number(&HTTPRequestSettings::defaultBodyInputFormat), "1"},
        {"defaultbodyinputformat by number", "*: set defaultbodyinputformat 2\n",
         number(&HTTPRequestSettings::defaultBodyInputFormat), "2"},
        {"commontemplates keeps its first value", "*: set commontemplates header Top\n"
         "*: set commontemplates header Other\n",
         [](CICHTTP& s) { return s.settings.ruleVars.count("header") ? s.settings.ruleVars["header"] : "-"; }, "top"},
        {"trailingslashredirect off", "*: set trailingslashredirect off\n",
         number(&HTTPRequestSettings::noTrailingSlashRedirect), "1"},
        {"404redirect", "*: set 404redirect /missing.html\n",
         [](CICHTTP& s) { return s.settings.redirect404; }, "/missing.html"},
        {"404redirect cleared", "*: set 404redirect /missing.html\n*: clear 404redirect\n",
         [](CICHTTP& s) { return s.settings.redirect404; }, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CICHTTP s;
        ApplyRules(s, r.rules, Request());
        EXPECT_EQ(r.get(s), r.want);
    }
}

// Conditions on template variables, URL arguments and the request path, and values that name
// them; each rule set applied to a fresh session with the variables and arguments of its row.
TEST(HeaderMatch, VariableArgumentAndPathConditions) {
    struct Row {
        const char* name;
        const char* rules;
        std::vector<std::pair<const char*, const char*>> vars;
        // Null and a query without the wanted name are different cases: with null the session has
        // no argument list at all, and a condition on an argument must then simply be false.
        const char* query;  // the request's URL arguments, null for none
        std::vector<std::pair<std::string, std::string>> headers;
        // In seconds. A value that resolves to nothing, or to text that is no number such as the
        // quoted "$m", counts as 0 and gives a timeout of 0, not the standing 60.
        int32_t wantTimeout;
    } rows[] = {
        {"VAR present", "*: if VAR a set timeout 5\n", {{"a", "x"}}, nullptr, {}, 300},
        {"VAR absent", "*: if VAR a set timeout 5\n", {}, nullptr, {}, 60},
        {"VAR negated and absent", "*: if VAR !a set timeout 5\n", {}, nullptr, {}, 300},
        {"VAR negated and present", "*: if VAR !a set timeout 5\n", {{"a", "x"}}, nullptr, {}, 60},
        {"VAR == ignores case", "*: if VAR a == X set timeout 5\n", {{"a", "x"}}, nullptr, {}, 300},
        {"VAR name in another case", "*: if VAR A == x set timeout 5\n", {{"a", "x"}}, nullptr, {}, 300},
        {"VAR !=", "*: if VAR a != x set timeout 5\n", {{"a", "y"}}, nullptr, {}, 300},
        {"VAR != on an equal value", "*: if VAR a != x set timeout 5\n", {{"a", "X"}}, nullptr, {}, 60},
        {"VAR > compares numbers", "*: if VAR n > 9 set timeout 5\n", {{"n", "10"}}, nullptr, {}, 300},
        {"VAR > below", "*: if VAR n > 9 set timeout 5\n", {{"n", "8"}}, nullptr, {}, 60},
        {"VAR <= at the bound", "*: if VAR n <= 9 set timeout 5\n", {{"n", "9"}}, nullptr, {}, 300},
        {"VAR >= below", "*: if VAR n >= 9 set timeout 5\n", {{"n", "-9"}}, nullptr, {}, 60},
        {"URLPARAM present", "*: if URLPARAM mode set timeout 5\n", {}, "mode=x", {}, 300},
        {"URLPARAM absent", "*: if URLPARAM mode set timeout 5\n", {}, "other=x", {}, 60},
        {"URLPARAM without arguments", "*: if URLPARAM mode set timeout 5\n", {}, nullptr, {}, 60},
        {"URLPARAM pattern ignores case", "*: if URLPARAM mode == ^mob set timeout 5\n", {}, "mode=Mobile", {}, 300},
        {"URLPARAM pattern misses", "*: if URLPARAM mode == ^mob set timeout 5\n", {}, "mode=desk", {}, 60},
        {"URLPARAM != absent", "*: if URLPARAM mode != ^mob set timeout 5\n", {}, "a=1", {}, 60},
        {"the path as url", "*: if url == ^/some/ set timeout 5\n", {}, nullptr, {}, 300},
        {"the path as url, missed", "*: if url == ^/other/ set timeout 5\n", {}, nullptr, {}, 60},
        {"value of a URL argument", "*: set timeout URLPARAM:t\n", {}, "t=7", {}, 420},
        {"value of a quoted URL argument name", "*: set timeout URLPARAM:\"t\"\n", {}, "t=7", {}, 420},
        {"value of a missing URL argument", "*: set timeout URLPARAM:t\n", {}, "u=7", {}, 0},
        {"value of a variable", "*: set timeout $m\n", {{"m", "3"}}, nullptr, {}, 180},
        {"value of a header", "*: set timeout HEADER:X-T\n", {}, nullptr, {{"X-T", "2"}}, 120},
        {"a quoted value is literal", "*: set timeout \"$m\"\n", {{"m", "3"}}, nullptr, {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CICHTTP s;
        // Variables and arguments have to be in the session before ApplyRules, because conditions
        // and values read them while the rules are applied. A failed set would make the row test
        // something else, hence the assertion.
        for (const auto& [n, v] : r.vars) ASSERT_TRUE(s.templateVars.SetVar(n, v));
        if (r.query) {
            s.pURLArgs.reset(new CURLArgList);
            ASSERT_GT(s.pURLArgs->Parse(r.query, 0), 0);
        }
        Request q;
        q.headers = r.headers;
        ApplyRules(s, r.rules, q);
        EXPECT_EQ(s.connTimeout, r.wantTimeout);
    }
}

// "PRE:" rules run before the global set and so get the first "set"; rules for the last set can
// only fill what the global rules left open. That is why the first block gives 2 minutes, 120, and
// the second keeps 300 but takes allowhttptrace from the user.
TEST(HeaderMatch, UserSetsAroundTheGlobalSet) {
    auto timeout = [](CICHTTP& s) { return s.connTimeout; };
    {
        CICHTTP s;  // the first user set wins over the global one
        ApplyRules(s, "*: set timeout 5\n", Request{}, "PRE:\n*: set timeout 2\n");
        EXPECT_EQ(timeout(s), 120);
    }
    {
        CICHTTP s;  // lines before any section go to the set applied last
        ApplyRules(s, "*: set timeout 5\n", Request{}, "*: set timeout 2\n*: set allowhttptrace 4\n");
        EXPECT_EQ(timeout(s), 300);
        EXPECT_EQ(s.settings.allowHTTPTrace, 4);
    }
}

// The calendar view a request names ("defaultcalview", read before the rules) stands over the
// rules' reset and over a "calview" of the site; without it the site's view holds.
TEST(HeaderMatch, TheRequestsCalendarViewStandsOverTheRules) {
    // The number in the query beats the site's 160, while a query without "defaultcalview" leaves
    // the 160 in place. With neither, the view is 0.
    const struct {
        const char* rules;
        const char* query;
        int32_t want;
    } rows[] = {
        {"*: set allowhttptrace 1\n", "defaultcalview=158", 158},
        {"*: set calview 160\n", "defaultcalview=158", 158},
        {"*: set calview 160\n", "view=week", 160},
        {"*: set allowhttptrace 1\n", "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.rules) + r.query);
        CHTTPRuleDocs docs;
        docs.headerMatchRules.reset(new CHeaderMatch);
        tRuleDocReader reader;
        reader.ParseText(r.rules, strlen(r.rules), docs.headerMatchRules.get());
        CICHTTP s;
        Prepare(s, Request{});
        s.pURLArgs = std::make_unique<CURLArgList>();
        s.pURLArgs->Parse(r.query, 65001);
        // Must come before the rules are applied: it takes the view out of the URL arguments into
        // the session, and the application below has to find it there in order to leave it
        // standing.
        s.ProcessPaneArguments(false);
        docs.ApplyHeaderMatchRules(s, true);
        EXPECT_EQ(s.settings.calView, r.want);
        docs.ApplyHeaderMatchRules(s, true);  // applied again (after a login): the same
        EXPECT_EQ(s.settings.calView, r.want);
    }
}

TEST(HeaderMatch, UnforcedApplicationNeedsAUserOrAPlugin) {
    CHTTPRuleDocs docs;
    docs.headerMatchRules.reset(new CHeaderMatch);
    docs.headerMatchRules->ParseLine("*: if AUTH set allowhttptrace 1");
    CICHTTP s;
    Prepare(s, Request{});
    // The 9 is a value no rule here sets. An application would bring the setting to its default or
    // to 1, so finding 9 again proves that the call returned without touching it.
    s.settings.allowHTTPTrace = 9;
    docs.ApplyHeaderMatchRules(s, false);
    EXPECT_EQ(s.settings.allowHTTPTrace, 9);  // not applied at all
    // With a user logged in, the same unforced call goes through and the AUTH condition holds, so
    // the setting becomes 1.
    s.isUserLogin = 1;
    docs.ApplyHeaderMatchRules(s, false);
    EXPECT_EQ(s.settings.allowHTTPTrace, 1);
}

// One parsed rule set serves both threads at once, while each has its own session. Whatever Apply
// needs while matching a cookie must be held per call or per session; a shared work area would let
// one thread match the other's cookie value.
TEST(HeaderMatch, SessionsOnSeveralThreadsDoNotShareScratch) {
    CHeaderMatch m;
    m.ParseLine("*: if COOKIE id == ^even$ set allowhttptrace 1");
    CICHTTP sa, sb;
    Prepare(sa, Request{});
    Prepare(sb, Request{});
    sa.reqHeaders.Set("cookie", "x=1; id=even");
    // The value is longer than "even" and fails the anchored pattern, so bytes of one session
    // showing up in the other's match would change an outcome.
    sb.reqHeaders.Set("cookie", "x=1; id=odd-and-a-longer-value");
    auto run = [&m](CICHTTP* s, int want, int* wrong) {
        for (int i = 0; i < 20000; i++) {
            // Put back on each turn, since a 1 from an earlier turn would hide a miss. For the
            // second session -1 is also the expected result, as its condition fails and Apply
            // leaves the setting alone.
            s->settings.allowHTTPTrace = -1;
            // One mark for each parameter, recording which are already set in this application. It
            // has to start at zero on each turn, or the second turn would find the parameter taken
            // and set nothing.
            uint8_t marks[kHeaderMatchParams] = {};
            m.Apply(*s, marks);
            if (s->settings.allowHTTPTrace != want) (*wrong)++;
        }
    };
    // Each thread counts into its own variable and the counters are read after both joins, so the
    // counting itself needs no lock.
    int wrongA = 0, wrongB = 0;
    std::thread a(run, &sa, 1, &wrongA), b(run, &sb, -1, &wrongB);
    a.join();
    b.join();
    EXPECT_EQ(wrongA, 0);
    EXPECT_EQ(wrongB, 0);
}

// ---- site preferences and the sort group ----

// Site preferences held here, by "host|language" and field; the source records what it was asked.
struct SitePrefs {
    struct Field {
        int16_t id;
        int32_t index;
        bool text;
        int32_t number;
        std::string value;
    };
    static std::map<std::string, std::vector<Field>>& Sites() {
        static std::map<std::string, std::vector<Field>> m;
        return m;
    }
    static std::vector<std::string>& Asked() {
        static std::vector<std::string> v;
        return v;
    }
    static bool Source(const char* host, const char* language, int16_t fieldID, int32_t index, FieldValue* out) {
        const std::string key = std::string(host) + "|" + language;
        // Recorded before the look-up, so that questions about unknown sites are seen too; the
        // test on conditions expects "nowhere.example|" in the list.
        Asked().push_back(key);
        auto it = Sites().find(key);
        if (it == Sites().end()) return false;
        for (const Field& f : it->second) {
            // Both the field and its index must match: 1701 has 30 at index 0 and -4 at index 1,
            // and "SITEPREF 1701.1" asks for the latter.
            if (f.id != fieldID || f.index != index) continue;
            // The value is built in a local, copied to the caller and then cleared here. The
            // caller's copy must stand on its own after that, which the 60-byte text of field 1702
            // puts to the test.
            FieldValue v{};
            ClearFieldValue(&v);
            if (f.text) SetFieldValueCString(&v, f.value.c_str(), f.id, f.index);
            else SetFieldValueShort(&v, int16_t(f.number), f.id, f.index);
            CopyFieldValue(out, &v);
            ClearFieldValue(&v);
            return true;
        }
        // The site is known but has no such field. To the conditions this is the same as an
        // unknown site: 1799 is absent, and even "1799 != 3" is false.
        return false;
    }
};

// Fills the table before installing the source and removes the source before emptying the table.
// The source is set for the whole process, so leaving it in place would let the tests that follow
// see these sites.
class SitePrefsRules : public ::testing::Test {
  protected:
    void SetUp() override {
        SitePrefs::Sites().clear();
        SitePrefs::Asked().clear();
        // Two sites, one of them in two languages; a long text to take the copy past the inline area.
        SitePrefs::Sites()["demo.example|en"] = {{1701, 0, false, 30, ""},
                                                 {1700, 0, true, 0, "Demo"},
                                                 {1701, 1, false, -4, ""},
                                                 {1702, 0, true, 0, std::string(60, 'q')}};
        SitePrefs::Sites()["demo.example|de"] = {{1701, 0, false, 12, ""}};
        SitePrefs::Sites()["files.example|"] = {{1701, 0, false, 15, ""}, {1700, 0, true, 0, "en"}};
        HTTPSetSitePrefsSource(SitePrefs::Source);
    }
    void TearDown() override {
        HTTPSetSitePrefsSource(nullptr);
        SitePrefs::Sites().clear();
        SitePrefs::Asked().clear();
    }
    // The connection timeout (minutes) after the rules of doc on a request to host in language.
    static int32_t TimeoutAfter(const std::string& doc, const char* host, const char* language) {
        // Host and language go in before ApplyRules, which does not set them, because the source
        // is asked with exactly these two. Dividing by 60 gives minutes: 300 reads 5 and the
        // untouched 60 reads 1.
        CICHTTP s;
        snprintf(s.requestHost, sizeof s.requestHost, "%s", host);
        snprintf(s.curLanguage, sizeof s.curLanguage, "%s", language);
        ApplyRules(s, doc, Request{});
        return s.connTimeout / 60;
    }
};

struct SitePrefRow {
    const char* rule;
    const char* host;
    const char* language;
    int32_t minutes;  // 5 when the condition held, 1 when it did not
};

TEST_F(SitePrefsRules, ConditionsReadTheRequestSitesPreferences) {
    // Numbers compare by value and texts without case over their full length: "Demo" equals
    // "DEMO", is greater than "dem" and less than "demos". The language is part of the key, so
    // demo.example has 30 in "en" but 12 in "de".
    const SitePrefRow rows[] = {
        {"SITEPREF 1701 == 30", "demo.example", "en", 5},
        {"SITEPREF 1701 == 30", "files.example", "", 1},
        {"SITEPREF 1701 == 15", "files.example", "", 5},
        {"SITEPREF 1701 == 30", "demo.example", "de", 1},
        {"SITEPREF 1701 == 12", "demo.example", "de", 5},
        {"SITEPREF 1701 != 30", "demo.example", "en", 1},
        {"SITEPREF 1701 > 29", "demo.example", "en", 5},
        {"SITEPREF 1701 > 30", "demo.example", "en", 1},
        {"SITEPREF 1701 < 31", "demo.example", "en", 5},
        {"SITEPREF 1701 >= 30", "demo.example", "en", 5},
        {"SITEPREF 1701 <= 29", "demo.example", "en", 1},
        {"SITEPREF 1701.1 < 0", "demo.example", "en", 5},
        {"SITEPREF 1701", "demo.example", "en", 5},
        {"SITEPREF 1701", "nowhere.example", "", 1},
        {"SITEPREF !1701", "nowhere.example", "", 5},
        {"SITEPREF !1701", "demo.example", "en", 1},
        {"SITEPREF 1799", "demo.example", "en", 1},
        {"SITEPREF 1799 != 3", "demo.example", "en", 1},
        {"SITEPREF 1700 == demo", "demo.example", "en", 5},
        {"SITEPREF 1700 == DEMO", "demo.example", "en", 5},
        {"SITEPREF 1700 == dem", "demo.example", "en", 1},
        {"SITEPREF 1700 == demos", "demo.example", "en", 1},
        {"SITEPREF 1700 != demos", "demo.example", "en", 5},
        {"SITEPREF 1700 < demos", "demo.example", "en", 5},
        {"SITEPREF 1700 > dem", "demo.example", "en", 5},
        {"SITEPREF 1700 > demo", "demo.example", "en", 1},
        {"SITEPREF 1700 >= demo", "demo.example", "en", 5},
        {"SITEPREF 1700 < abc", "demo.example", "en", 1},
        {"SITEPREF 1700 > abc", "demo.example", "en", 5},
        {"SITEPREF 1702 == qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", "demo.example", "en", 5},
        {"SITEPREF 1702 == qqq", "demo.example", "en", 1},
        {"SITEPREF 1701 < 31 AND SITEPREF 1700 == DEMO", "demo.example", "en", 5},
        {"SITEPREF 1701 < 20 AND SITEPREF 1700 == DEMO", "demo.example", "en", 1},
        {"SITEPREF 1701 < 20 OR SITEPREF 1700 == DEMO", "demo.example", "en", 5},
        {"SITEPREF 1701 == 15 AND SITEPREF 1701", "files.example", "", 5},
    };
    for (const SitePrefRow& r : rows) {
        const std::string doc = std::string("*: if ") + r.rule + " set timeout 5\n";
        SCOPED_TRACE(doc + " on " + r.host + " " + r.language);
        EXPECT_EQ(TimeoutAfter(doc, r.host, r.language), r.minutes);
    }
    // The look-ups named the request's site and language.
    std::vector<std::string> asked = SitePrefs::Asked();
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(Joined(asked), "demo.example|de|demo.example|en|files.example||nowhere.example|");
}

// On files.example field 1701 is 15, so the first rule fails on == 30 and the second holds on <
// 20. An outcome or value remembered from the failed rule would give 1 instead of 5. The last case
// puts a failed header condition in front as well.
TEST_F(SitePrefsRules, EachRuleLooksAgain) {
    // A rule whose site condition failed leaves the next rule's conditions to be read afresh.
    EXPECT_EQ(TimeoutAfter("*: if SITEPREF 1701 == 30 set sendhttpserverheader 1\n*: if SITEPREF 1701 < 20 set timeout 5\n",
                           "files.example", ""),
              5);
    EXPECT_EQ(TimeoutAfter("*: if SITEPREF 1701 == 30 set sendhttpserverheader 1\n*: if SITEPREF 1701 < 20 set timeout 5\n",
                           "demo.example", "en"),
              1);
    EXPECT_EQ(TimeoutAfter("*: if X-Allow-Trace == \"yes\" set allowhttptrace 1\n"
                           "*: if SITEPREF 1701 == 30 set sendhttpserverheader 1\n"
                           "*: if SITEPREF 1701 < 20 AND SITEPREF 1700 == EN set timeout 5\n",
                           "files.example", ""),
              5);
}

TEST_F(SitePrefsRules, ValuesNameSiteFields) {
    CICHTTP s;
    snprintf(s.requestHost, sizeof s.requestHost, "demo.example");
    snprintf(s.curLanguage, sizeof s.curLanguage, "en");
    ApplyRules(s,
               "*: var a = SITEPREF.1701\n"
               "*: var b = \"<\" + SITEPREF.1701.1 + \">\"\n"
               "*: var c = \"<\" + SITEPREF.1799 + \">\"\n"
               "*: set urlspaceversion SITEPREF.1701\n",
               Request{});
    // A number is turned into text when it goes into a variable, with its sign, as "-4" shows
    // below. A missing field becomes an empty string, so the brackets around 1799 close on
    // nothing, and "urlspaceversion" turns the text back into the number 30.
    EXPECT_EQ(RuleVar(s, "a"), "30");
    EXPECT_EQ(RuleVar(s, "b"), "<-4>");
    EXPECT_EQ(RuleVar(s, "c"), "<>");
    EXPECT_EQ(s.settings.urlSpaceVersion, 30);
}

// With no source installed each preference counts as missing, so the plain condition is false and
// the negated one true; rules with SITEPREF still run.
TEST_F(SitePrefsRules, WithoutASourceNoSiteHasPreferences) {
    HTTPSetSitePrefsSource(nullptr);
    EXPECT_EQ(TimeoutAfter("*: if SITEPREF 1701 set timeout 5\n", "demo.example", "en"), 1);
    EXPECT_EQ(TimeoutAfter("*: if SITEPREF !1701 set timeout 5\n", "demo.example", "en"), 5);
}

// The flag may follow only from conditions on the user. Site preferences depend on host and
// language, so a set that reads nothing else stays independent of who is logged in.
TEST(HeaderMatch, SitePreferencesDoNotMakeASetUserDependent) {
    CHeaderMatch site;
    site.ParseLine("x: if SITEPREF 1701 == 30 set timeout 1");
    ASSERT_EQ(site.Rules().size(), 1u);
    EXPECT_FALSE(site.userDependent);
    CHeaderMatch user;
    user.ParseLine("x: if USERPREF 1701 == 30 set timeout 1");
    ASSERT_EQ(user.Rules().size(), 1u);
    EXPECT_TRUE(user.userDependent);
}

struct SortGroupRow {
    const char* text;
    int32_t first, second;
    int16_t flags;
};

// A group text is two numbers with '_' between them, and the flags are given only for a zero
// written as "0" or "0_0": 16 when plain, 32 after '-', 64 after '+' or '^'. The text itself
// decides, not the value, so "00" and "0_3" carry no flag.
TEST(HeaderMatch, SortGroupTexts) {
    // Text that is no number counts as 0 and a missing or unreadable second part gives 0, as in
    // "12_x". A number too large for 32 bits stops at 2147483647.
    const SortGroupRow rows[] = {
        {"0", 0, 0, 16},      {"0_0", 0, 0, 16},    {"-0", 0, 0, 32},    {"-0_0", 0, 0, 32},
        {"+0", 0, 0, 64},     {"+0_0", 0, 0, 64},   {"^0", 0, 0, 64},    {"^0_0", 0, 0, 64},
        {"3_7", 3, 7, 0},     {"12", 12, 0, 0},     {"12_", 12, 0, 0},   {"12_x", 12, 0, 0},
        {"-5_2", -5, 2, 0},   {"4_-1", 4, -1, 0},   {"0_3", 0, 3, 0},    {"00", 0, 0, 0},
        {"abc", 0, 0, 0},     {"", 0, 0, 0},        {"_5", 0, 0, 0},     {"^1", 0, 0, 0},
        {"99999999999_1", 2147483647, 1, 0},
    };
    for (const SortGroupRow& r : rows) {
        SCOPED_TRACE(std::string("\"") + r.text + "\"");
        // The -9 is in no expected result, so a field the parser failed to write would be noticed.
        // All three must be written even for an empty or null text.
        int32_t group[2] = {-9, -9};
        int16_t flags = -9;
        CICHTTP::ParseSortGroup(r.text, group, &flags);
        EXPECT_EQ(group[0], r.first);
        EXPECT_EQ(group[1], r.second);
        EXPECT_EQ(flags, r.flags);
    }
    int32_t group[2] = {-9, -9};
    int16_t flags = -9;
    CICHTTP::ParseSortGroup(nullptr, group, &flags);
    EXPECT_EQ(group[0], 0);
    EXPECT_EQ(group[1], 0);
    EXPECT_EQ(flags, 0);
}

TEST(HeaderMatch, DefaultSortGroupSetting) {
    // Joins both numbers and the flags, so that a row also notices a flag left over from an
    // earlier value.
    auto all = [](const CICHTTP& s) {
        return std::to_string(s.settings.defaultSortGroup[0]) + "," + std::to_string(s.settings.defaultSortGroup[1]) +
               "," + std::to_string(s.settings.defaultSortGroupFlags);
    };
    const std::pair<const char*, const char*> rows[] = {
        {"*: set defaultsortgroup 2_5\n", "2,5,0"},
        {"*: set defaultsortgroup -0\n", "0,0,32"},
        {"*: set defaultsortgroup ^0_0\n", "0,0,64"},
        {"*: set defaultsortgroup 2_5\n*: set defaultsortgroup 0\n", "2,5,0"},     // the first set wins
        {"*: set defaultsortgroup 2_5\n*: reset defaultsortgroup 0\n", "0,0,16"},  // a reset sets again
        {"*: set defaultsortgroup 2_5\n*: clear defaultsortgroup\n", "0,0,0"},
        {"*: if X-None EXISTS set defaultsortgroup 2_5\n", "0,0,0"},
    };
    for (const auto& [doc, want] : rows) {
        SCOPED_TRACE(doc);
        CICHTTP s;
        ApplyRules(s, doc, Request{});
        EXPECT_EQ(all(s), want);
    }
}

// ---- sessions and the loaders ----

using httptest::Documents;

// The base supplies the rule documents and a table of texts with stamps in place of a database.
// The loader compares stamps and not texts, so a test that changes a text must change its stamp as
// well.
class RuleDocsLoad : public httptest::RuleDocSourceTest {};

TEST_F(RuleDocsLoad, ParsesOnlyWhenTheStampMoves) {
    Documents::Map()["HeaderMatch"] = {"*: set timeout 5\n", 11};
    Documents::Map()["Aliases"] = {"Alias * /manual/ /docs/\n", 12};
    // The counter runs for the whole process, so the test works with differences from this start.
    const int32_t start = HTTPRuleDocParses();
    docs.Load();
    ASSERT_TRUE(docs.headerMatchRules);
    ASSERT_TRUE(docs.aliasTable);
    EXPECT_EQ(HTTPRuleDocParses() - start, 2);
    const CHeaderMatch* before = docs.headerMatchRules.get();
    docs.Load();
    EXPECT_EQ(HTTPRuleDocParses() - start, 2);
    // The same object, not an equal one: with an unmoved stamp the parsed set has to stay in
    // place.
    EXPECT_EQ(docs.headerMatchRules.get(), before);
    // A changed document: parsed again, a bad line dropped and the good ones kept.
    Documents::Map()["HeaderMatch"] = {"*: set timeout 7\n*: set nosuch 1\n*: set allowhttptrace 1\n", 13};
    docs.Load();
    EXPECT_EQ(HTTPRuleDocParses() - start, 3);
    ASSERT_TRUE(docs.headerMatchRules);
    // Three lines, one with an unknown parameter: two rules remain. The faulty line does not cost
    // the document its other rules, nor does it keep the old set in use.
    EXPECT_EQ(docs.headerMatchRules->Rules().size(), 2u);
    EXPECT_EQ(docs.headerMatchRules->errors.size(), 2u);  // the parameter message and the line
    // A document that went away takes its rules with it.
    Documents::Map().erase("Aliases");
    docs.Load();
    EXPECT_FALSE(docs.aliasTable);
    EXPECT_TRUE(docs.headerMatchRules);
}

// The line before any section and the one under "POST:" both go to the set at index 1, which makes
// two rules there and one at index 0 from "PRE:".
TEST_F(RuleDocsLoad, UserDocumentSections) {
    Documents::Map()["User.HeaderMatch"] = {"*: set timeout 1\nPRE:\n*: set timeout 2\nPOST:\n*: set timeout 3\n", 5};
    docs.Load();
    ASSERT_TRUE(docs.userRules[0]);
    ASSERT_TRUE(docs.userRules[1]);
    EXPECT_EQ(docs.userRules[0]->Rules().size(), 1u);
    EXPECT_EQ(docs.userRules[1]->Rules().size(), 2u);
    // An unchanged document is kept.
    const CHeaderMatch* pre = docs.userRules[0].get();
    docs.Load();
    EXPECT_EQ(docs.userRules[0].get(), pre);
    // "MATCH: 2" has no set: the user rules go as a whole.
    Documents::Map()["User.HeaderMatch"] = {"MATCH: 1\n*: set timeout 1\nMATCH: 2\n*: set timeout 2\n", 6};
    docs.Load();
    EXPECT_FALSE(docs.userRules[0]);
    EXPECT_FALSE(docs.userRules[1]);
    // Only comments: an empty first set, so the next load knows the document.
    Documents::Map()["User.HeaderMatch"] = {"# nothing\n", 7};
    docs.Load();
    ASSERT_TRUE(docs.userRules[0]);
    EXPECT_TRUE(docs.userRules[0]->Rules().empty());
    // Shows that the stamp of a document without rules is remembered too. Were the empty set
    // dropped, the next load could not tell the document from one not yet read and would parse it
    // again.
    int32_t parses = HTTPRuleDocParses();
    docs.Load();
    EXPECT_EQ(HTTPRuleDocParses(), parses);
}

// A reload of either header-match document lets the cache's stubs go (the misses of names the rules
// choose) and keeps the items with content; an unchanged document flushes nothing.
TEST_F(RuleDocsLoad, AReloadedHeaderMatchDocumentFlushesTheStubsOnly) {
    struct Row {
        const char* document;
        const char* first;
        const char* changed;
    };
    const Row rows[] = {
        {"HeaderMatch", "*: set timeout 5\n", "*: set timeout 6\n"},
        {"User.HeaderMatch", "*: set timeout 1\nPOST:\n*: set timeout 2\n", "*: set timeout 3\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.document);
        // The cache is shared by the process, so each row begins with it empty; otherwise the stub
        // count of 1 expected below could include stubs of earlier work.
        HTTPObjectCache::FlushAll();
        Documents::Map().clear();
        Documents::Map()[row.document] = {row.first, 21};
        docs.Load();
        // The item that must survive: with data added it counts as content. The one for the
        // missing icon gets no data and is released as a stub, which records the miss.
        HTTPObjCacheItem* page = HTTPObjectCache::FindOrCreate("|/1:12|WWW|PAGE.HTML", "text/html", 3);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(HTTPObjectCache::AddData(page, "<p>page</p>", 11, 3));
        HTTPObjCacheItem* miss = HTTPObjectCache::FindOrCreate("/Icons/none.gif", nullptr, 3);
        ASSERT_NE(miss, nullptr);
        HTTPObjectCache::UnLockStub(miss, 3);
        ASSERT_EQ(HTTPObjectCache::StubCount(), 1u);
        docs.Load();  // the same stamp: nothing is parsed, nothing flushed
        EXPECT_EQ(HTTPObjectCache::StubCount(), 1u);
        // A new text and a new stamp together; it is the moved stamp that makes Load parse again
        // and drop the stubs.
        Documents::Map()[row.document] = {row.changed, 22};
        docs.Load();
        EXPECT_EQ(HTTPObjectCache::StubCount(), 0u);
        EXPECT_EQ(HTTPObjectCache::Find("/Icons/none.gif", nullptr, nullptr, 4), nullptr);
        HTTPObjCacheItem* kept = HTTPObjectCache::Find("|/1:12|WWW|PAGE.HTML", nullptr, nullptr, 4);
        ASSERT_NE(kept, nullptr);
        // The same item as before, so the page was kept and not dropped and made anew.
        EXPECT_EQ(kept, page);
        HTTPObjectCache::FlushAll();
    }
}

// The session's use of the loaded rules: TRACE only with the test header, and a script alias
// that reaches the CGI runner with the rewritten path.
struct RecordingDocs : CHTTPRuleDocs {
    std::vector<std::string> cgi;
    ZPErr ExecCGI(CICHTTP& s, const char* method, const char* workPath) override {
        cgi.push_back(std::string(method) + " " + workPath);
        s.HTTPSendHeaders(HTTPHead(200).Type("text/plain").Length(2));
        s.SndText("ok");
        return 0;
    }
};

class RuleDocsSession : public ::testing::Test {
  protected:
    // Sessions find their rules through this one process-wide pointer. TearDown takes it back
    // while docs still exists, because the member is destroyed only after TearDown has run.
    void SetUp() override { HTTPSetRequestRules(&docs); }
    void TearDown() override { HTTPSetRequestRules(nullptr); }
    std::string Run(const std::string& request) {
        // Nothing here deletes the stream, which is handed to the session by RunOn. Its output is
        // copied into the result while the session is still alive; reading it later would need
        // another look at who owns it.
        auto* mem = new CHTTPMemStream(request);
        CICHTTP s;
        s.RunOn(mem);
        return mem->Output();
    }
    RecordingDocs docs;
};

// Without the rule's condition holding, the method stays refused: a missing header and the value
// "no" both fail the == and give 403. The allowed answer also has to echo the request's header
// back.
TEST_F(RuleDocsSession, TraceOnlyWithTheTestHeader) {
    docs.headerMatchRules.reset(new CHeaderMatch);
    docs.headerMatchRules->ParseLine("*: if X-Allow-Trace == \"yes\" set allowhttptrace 1");
    std::string allowed = Run("TRACE / HTTP/1.1\r\nHost: demo.example\r\nX-Allow-Trace: yes\r\n\r\n");
    EXPECT_EQ(allowed.substr(0, 15), "HTTP/1.1 200 OK") << allowed;
    // Header names carry no case, so the echo is folded before the search. The status line is
    // checked first, as it is compared with its case.
    for (char& c : allowed) c = char(tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(allowed.find("\r\nx-allow-trace: yes\r\n"), std::string::npos) << allowed;
    std::string refused = Run("TRACE / HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 403") << refused;
    std::string other = Run("TRACE / HTTP/1.1\r\nHost: demo.example\r\nX-Allow-Trace: no\r\n\r\n");
    EXPECT_EQ(other.substr(0, 12), "HTTP/1.1 403") << other;
}

TEST_F(RuleDocsSession, ScriptAliasRunsTheProgramOfTheRewrittenPath) {
    docs.aliasTable.reset(new CAliases);
    // The pattern is matched against the path with its query: the group takes "tool.py?q=1" and
    // the target becomes "/cgi-bin/tool.py?q=1", so the arguments reach the program unchanged.
    docs.aliasTable->ParseLine("ScriptAliasMatch * /run/\\(.*\\) /cgi-bin/\\1");
    std::string out = Run("GET /run/tool.py?q=1 HTTP/1.1\r\nHost: demo.example\r\n\r\n");
    EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK") << out;
    // Exactly one call, checked before the element is read: the rewritten path is not run through
    // the aliases and started a second time.
    ASSERT_EQ(docs.cgi.size(), 1u);
    EXPECT_EQ(docs.cgi[0], "GET /cgi-bin/tool.py?q=1");
}

}  // namespace
