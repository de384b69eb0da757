// Server-side directives and script blocks: compiled (the records and where their jumps land) and
// run on a session with the script room's expressions, output collected in the session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/script/is_script.h"
#include "http/template/compiled_template.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

std::string Compile(const std::string& text, int32_t* status = nullptr) {
    TemplateCompiler c;
    int32_t st = 0;
    std::string bytes;
    EXPECT_TRUE(c.CompileText(text, "ssi", nullptr, &st, &bytes)) << text;
    if (status) *status = st;
    return bytes;
}

// The records in order, one a line, each jump and SSI jump word shown as the number of the record
// it lands on ("#n", "end" for the terminator, "?" for anything else). Records are numbered from 0.
std::string Flow(const std::string& bytes) {
    TemplateReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<TemplateRecord> records;
    for (size_t at = 4;;) {
        TemplateRecord r;
        if (reader.Read(at, &r) != TemplateReadStatus::kRecord) break;
        records.push_back(r);
        at = r.next;
    }
    auto target = [&](size_t offset) -> std::string {
        for (size_t i = 0; i < records.size(); i++)
            if (records[i].offset == offset) return "#" + std::to_string(i);
        return offset == reader.End() - 4 ? "end" : "?";
    };
    static const char* const kOps[] = {"config", "include", "echo", "fsize", "flastmod", "exec", "printenv", "set",
                                       "if", "elif", "10", "11", "while", "13", "define", "macro", "imgdata"};
    std::string out;
    for (const TemplateRecord& r : records) {
        if (!out.empty()) out += "\n";
        switch (r.kind) {
            case kRecordText: out += "text " + std::string(r.text); break;
            case kRecordErrorText: out += "error " + std::string(r.text); break;
            case kRecordJump: out += "jump " + target(size_t(int64_t(r.offset) + r.jump)); break;
            case kRecordSSI:
                out += std::string(r.code < 17 ? kOps[r.code] : "op?") + "/" + std::to_string(r.header & 0x7F);
                if (r.hasJumpWord) out += r.jump == -1 ? " open" : " " + target(size_t(int64_t(r.offset) + r.jump));
                break;
            default: out += "tag"; break;
        }
    }
    return out;
}

// A session whose output collects in sndData, with the script room's expressions.
struct Session {
    Session() {
        HTTPInstallScriptRoom();
        auto* stream = new CHTTPMemStream("");
        stream->Hold(true);
        s.stream.reset(stream);
        s.sndDiverted = 1;
        s.curOp = opGet;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/page?q=%s", "%3Cscript%3E");
    }
    std::string Run(const std::string& bytes) {
        s.sndData.clear();
        TemplateRunInput in;
        in.name = "ssi";
        result = RunTemplate(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in);
        return s.sndData;
    }
    std::string RunText(const std::string& text) { return Run(Compile(text)); }
    CICHTTP s;
    ZPErr result = 0;
};

TEST(SSICompile, JumpsLandWhereTheConstructSays) {
    struct {
        const char* name;
        const char* text;
        const char* flow;
        int32_t status;
    } rows[] = {
        {"if else", "<!--#if expr=\"1\"-->A<!--#else-->B<!--#endif-->C",
         "if/10 #3\ntext A\njump #4\ntext B\ntext C", 0},
        {"if elif", "<!--#if expr=\"1\"-->A<!--#elif expr=\"2\"-->B<!--#endif-->",
         "if/10 #3\ntext A\njump end\nelif/10 end\ntext B", 0},
        {"if elif else", "<!--#if expr=\"a\"-->A<!--#elif expr=\"b\"-->B<!--#else-->C<!--#endif-->D",
         "if/10 #3\ntext A\njump #7\nelif/10 #6\ntext B\njump #7\ntext C\ntext D", 0},
        {"if alone", "<!--#if expr=\"1\"-->A<!--#endif-->B", "if/10 #2\ntext A\ntext B", 0},
        {"while", "<!--#while expr=\"1\"-->A<!--#endwhile-->B", "while/10 #3\ntext A\njump #0\ntext B", 0},
        {"nested while in if", "<!--#if expr=\"1\"--><!--#while expr=\"2\"-->A<!--#endwhile--><!--#endif-->",
         "if/10 end\nwhile/10 end\ntext A\njump #1", 0},
        {"define", "<!--#define macro=\"m\"-->A<!--#enddefine-->B<!--#macro name=\"m\"-->",
         "define/16 #2\ntext A\ntext B\nmacro/16", 0},
        {"define closes an open if",
         "<!--#define macro=\"m\"--><!--#if expr=\"1\"-->A<!--#enddefine-->",
         "define/16 end\nif/10 end\ntext A\nerror SSI: unterminated 'if' in macro define", 0},
        {"set value and expr", "<!--#set var=\"a\" value=\"x\"--><!--#set var=\"b\" expr=\"1+1\"-->",
         "set/6\nset/9\nset/6\nset/10", 0},
        {"config", "<!--#config errmsg=\"Silent\"--><!--#config timefmt=\"%Y\"--><!--#config sizefmt=\"abbrev\"-->",
         "config/1\nconfig/2\nconfig/3", 0},
        {"echo forms", "<!--#echo var=\"a\"--><!--#echo encoding=\"none\" var=\"a\"--><!--#echo expr=\"1\"-->",
         "echo/6\necho/17\necho/10", 0},
        {"exec", "<!--#exec cgi=\"/cgi-bin/x\"--><!--#exec cmd=\"id\"-->",
         "exec/8\ntext SSI: exec/cmd not supported", 0},
        {"printenv and rem", "<!--#printenv--><!-- #rem x-->", "printenv/0\ntext <!-- #rem x-->", 0},
        {"unknown command", "<!--#frob x=1-->", "error SSI: unknown command frob", 0},
        {"unknown argument", "<!--#include nothing=\"x\"-->", "error SSI: Unknown #include argument 'nothing'", 0},
        {"bad set name", "<!--#set var=\"1a\" value=\"x\"-->", "error SSI: Invalid Set variable name '1a'", 0},
        {"endif alone stops", "A<!--#endif-->B", "text A\nerror SSI: endif without preceeding if", 7403},
        {"else alone stops", "<!--#else-->B", "error SSI: else without preceeding if/elif", 7402},
        {"endwhile alone stops", "<!--#endwhile-->B", "error SSI: endwhile without preceeding while", 7405},
        {"define in while", "<!--#while expr=\"1\"--><!--#define macro=\"m\"-->B",
         "while/10 open\nerror SSI: macros may not be defined in a loop", 7408},
        {"enddefine alone", "<!--#enddefine-->B", "error SSI: enddefine without preceeding define", 7409},
        {"if left open", "<!--#if expr=\"1\"-->A", "if/10 open\ntext A", 0},
        {"no end swallows the rest", "A<!--#echo var=\"x\"  B", "text A", 0},
        {"quoted arrow", "<!--#echo var=\"a-->b\"-->C", "echo/6\ntext C", 0},
        {"imgdata", "<!--#imgdata var=\"v\" icn=\"3\"--><!--#imgdata icn=\"3\"-->",
         "imgdata/6\nimgdata/12\nerror SSI: ImgData syntax error: missing variable to receive data", 0},
    };
    for (const auto& row : rows) {
        int32_t status = 0;
        std::string bytes = Compile(row.text, &status);
        EXPECT_EQ(Flow(bytes), row.flow) << row.name;
        EXPECT_EQ(status, row.status) << row.name;
    }
}

TEST(SSICompile, ScriptBlocksBecomeTheSameRecords) {
    struct {
        const char* name;
        const char* text;
        const char* flow;
    } rows[] = {
        {"if else braces", "<?mg if ($a) { echo \"A\"; } else { echo \"B\"; } ?>",
         "if/10 #3\ntext A\njump end\ntext B"},
        {"while", "<?mg while ($i < 3) { $i = $i + 1; } ?>", "while/10 end\nset/6\nset/10\njump #0"},
        {"quoted value is text", "<?mg $a = \"x\"; $b = 'y'; $c = ($a); $d = $c + 1; ?>",
         "set/6\nset/9\nset/6\nset/9\nset/6\nset/10\nset/6\nset/10"},
        {"elif chain", "<?mg if (1) { echo 'A'; } elif (2) { echo 'B'; } ?>",
         "if/10 #3\ntext A\njump end\nelif/10 end\ntext B"},
        {"print keeps backslashes", "<?mg print \"a\\\"b\"; echo \"a\\\"b\"; ?>", "text a\\\"b\ntext a\"b"},
        {"words write nothing", "<?mg hello world ?>x", "text x"},
        {"directive inside", "<?mg <!--#echo var=\"a\"--> ?>", "echo/6"},
        {"comments", "<?mg // if (1) { echo 'A'; }\n /* echo 'B'; */ echo 'C'; ?>", "text C"},
        {"without braces", "<?mg if ($a) $b = 1; echo 'C'; ?>", "if/10 #3\nset/6\nset/10\ntext C"},
    };
    for (const auto& row : rows) EXPECT_EQ(Flow(Compile(row.text)), row.flow) << row.name;

    // A block without its "?>" ends the compile with what came before it.
    int32_t status = 0;
    EXPECT_EQ(Flow(Compile("A<?mg echo 'B'; ", &status)), "text A\ntext B");
    EXPECT_EQ(status, -1);
}

TEST(SSIRun, DirectivesTable) {
    struct {
        const char* name;
        const char* text;
        const char* out;
    } rows[] = {
        {"echo var escapes", "<!--#set var=\"a\" value=\"x<y&'z\"--><!--#echo var=\"a\"-->", "x&lt;y&amp;&#39;z"},
        {"echo var raw", "<!--#set var=\"a\" value=\"x<y\"--><!--#echo encoding=\"none\" var=\"a\"-->", "x<y"},
        {"echo var url", "<!--#set var=\"a\" value=\"a b\"--><!--#echo var=\"a\" encoding=\"url\"-->", "a%20b"},
        {"echo query string", "<!--#echo var=\"QUERY_STRING\"-->", "q=%3Cscript%3E"},
        {"echo unknown", "[<!--#echo var=\"nothing_here\"-->]", "[]"},
        {"echo expr", "<!--#echo expr=\"6 * 7\"-->,<!--#echo expr=\"@upper('a<b')\"-->", "42,A<B"},
        {"set expr", "<!--#set var=\"n\" expr=\"2 + 3\"--><!--#echo var=\"n\"-->", "5"},
        {"set from variable", "<!--#set var=\"a\" value=\"1\"--><!--#set var=\"b\" value=\"<$a>\"-->"
                              "<!--#echo encoding=\"none\" var=\"b\"-->", "<1>"},
        {"if true", "<!--#if expr=\"1\"-->A<!--#else-->B<!--#endif-->", "A"},
        {"if false", "<!--#if expr=\"0\"-->A<!--#else-->B<!--#endif-->", "B"},
        {"text 0 holds", "<!--#if expr=\"'0'\"-->A<!--#else-->B<!--#endif-->", "A"},
        {"empty text fails", "<!--#if expr=\"''\"-->A<!--#else-->B<!--#endif-->", "B"},
        {"elif", "<!--#set var=\"x\" value=\"2\"--><!--#if expr=\"$x == 1\"-->A<!--#elif expr=\"$x == 2\"-->B"
                 "<!--#else-->C<!--#endif-->D", "BD"},
        {"elif none", "<!--#if expr=\"0\"-->A<!--#elif expr=\"0\"-->B<!--#endif-->D", "D"},
        {"while counts", "<!--#set var=\"i\" value=\"0\"--><!--#while expr=\"$i < 3\"--><!--#echo var=\"i\"-->"
                         "<!--#set var=\"i\" expr=\"$i + 1\"--><!--#endwhile-->.", "012."},
        {"array", "<!--#set var=\"a[k]\" value=\"v\"--><!--#set var=\"a[j]\" expr=\"1+1\"-->"
                  "<!--#echo var=\"a[k]\"--><!--#echo var=\"a[j]\"-->", "v2"},
        {"macro", "<!--#define macro=\"m\"-->[<!--#echo var=\"v\"-->]<!--#enddefine-->"
                  "<!--#set var=\"v\" value=\"1\"--><!--#macro name=\"m\"--><!--#set var=\"v\" value=\"2\"-->"
                  "<!--#macro name=\"m\"-->", "[1][2]"},
        {"undefined macro", "<!--#macro name=\"none\"-->", "\r\n<!--SSI: Invoked undefined macro &quot;none&quot;-->\r\n"},
        {"recursive macro", "<!--#define macro=\"r\"-->a<!--#macro name=\"r\"-->b<!--#enddefine--><!--#macro name=\"r\"-->",
         "a\r\n<!--SSI: Recursive call for macro &quot;r&quot;-->\r\nb"},
        {"errmsg silent", "<!--#config errmsg=\"silent\"--><!--#macro name=\"none\"-->x", "x"},
        {"errmsg text", "<!--#config errmsg=\"Text\"--><!--#macro name=\"<b>\"-->",
         "SSI: Invoked undefined macro &quot;&lt;b&gt;&quot;"},
        {"errmsg string", "<!--#config errmsg=\"String\"--><!--#macro name=\"a'b\"-->",
         "\"SSI: Invoked undefined macro &quot;a&#39;b&quot;\""},
        {"errmsg script", "<!--#config errmsg=\"Script\"--><!--#macro name=\"*/x\"-->",
         "/*SSI: Invoked undefined macro &quot;* /x&quot;*/"},
        {"errmsg variable", "<!--#config errmsg=\"Variable\"--><!--#macro name=\"q\"--><!--#config errmsg=\"\"-->"
                            "<!--#echo var=\"SSI_LAST_ERROR_CODE\"-->:<!--#echo var=\"SSI_LAST_ERROR\"-->",
         "7409:SSI: Invoked undefined macro &quot;q&quot;"},
        {"comment cannot close", "<!--#macro name=\"--><script>\"-->",
         "\r\n<!--SSI: Invoked undefined macro &quot;- -&gt;&lt;script&gt;&quot;-->\r\n"},
        {"exec cmd", "<!--#exec cmd=\"id\"-->", "SSI: exec/cmd not supported"},
        {"printenv", "a<!--#printenv-->b", "ab"},
        {"script block", "<?mg $a = \"x\"; if ($a == \"x\") { echo \"yes\"; } else { echo \"no\"; } ?>", "yes"},
        {"script while", "<?mg $i = (0); while ($i < 4) { $i = $i + 1; } ?><!--#echo var=\"i\"-->", "4"},
        {"script increments at run time", "<?mg $n = ($n + 1); ?><!--#echo var=\"n\"-->", "1"},
    };
    for (const auto& row : rows) {
        Session s;
        EXPECT_EQ(s.RunText(row.text), row.out) << row.name;
        EXPECT_EQ(s.result, 0) << row.name;
    }
}

TEST(SSIRun, CompiledOnceRunsTheSameForEveryone) {
    // Nothing of a script block runs while it compiles: two sessions running the same bytes see
    // the same page, each from its own variables.
    std::string bytes = Compile("<?mg $n = ($n + 1); $parts = @split('a,b', ','); ?><!--#echo var=\"n\"-->");
    Session one, two;
    one.s.templateVars.SetVar("n", "41");
    EXPECT_EQ(one.Run(bytes), "42");
    EXPECT_EQ(two.Run(bytes), "1");
    EXPECT_EQ(one.Run(bytes), "43");
}

TEST(SSIRun, EndlessLoopsStop) {
    TemplateRunSettings saved = TemplateGetRunSettings();
    struct {
        const char* name;
        const char* text;
        bool said;  // the error text is in the page (in an argument it is part of the argument)
    } rows[] = {
        {"while 1", "<!--#while expr=\"1\"-->x<!--#endwhile-->END", true},
        {"script while", "<?mg while (1) { echo 'x'; } ?>END", true},
        {"loop in an argument", "<!--#echo expr=\"<!--#while expr='1'-->xxxxxxxx<!--#endwhile-->\"-->END", false},
    };
    for (const auto& row : rows) {
        Session s;
        std::string out = s.RunText(row.text);
        EXPECT_EQ(out.find("while loop stopped after 10000 passes") != std::string::npos, row.said) << row.name;
        ASSERT_GE(out.size(), 3u) << row.name;
        EXPECT_EQ(out.substr(out.size() - 3), "END") << row.name;
        EXPECT_LE(out.size(), 10000u * 8 + 200) << row.name;
    }
    // Loops inside loops multiply their passes: all the loops of a request stop together.
    {
        Session s;
        std::string out = s.RunText("<!--#config errmsg=\"silent\"--><!--#while expr=\"1\"--><!--#while expr=\"1\"-->"
                                    "x<!--#endwhile--><!--#endwhile-->E");
        EXPECT_GT(out.size(), 50000u);
        EXPECT_LE(out.size(), 100001u);
        EXPECT_EQ(out.back(), 'E');
    }
    // The limit is a setting.
    TemplateRunSettings few = saved;
    few.maxWhilePasses = 3;
    TemplateSetRunSettings(few);
    Session s;
    EXPECT_EQ(s.RunText("<!--#config errmsg=\"silent\"--><!--#while expr=\"1\"-->x<!--#endwhile-->"), "xxx");
    TemplateSetRunSettings(saved);
}

TEST(SSIRun, DivertedOutputIsBounded) {
    // An argument's output is cut at the setting, and a loop whose diverted output passes it stops.
    TemplateRunSettings saved = TemplateGetRunSettings();
    TemplateRunSettings small = saved;
    small.maxDivertedBytes = 100;
    TemplateSetRunSettings(small);
    Session s;
    std::string out = s.RunText("<!--#set var=\"v\" value=\"" + std::string(500, 'x') + "\"--><!--#echo var=\"v\"-->");
    EXPECT_EQ(out, std::string(100, 'x'));
    s.s.sndData.clear();
    out = s.RunText("<!--#config errmsg=\"Text\"--><!--#set var=\"v\" value=\"<!--#while expr='1'-->xxxxxxxxxx"
                    "<!--#endwhile-->\"--><!--#echo var=\"v\"-->");
    TemplateSetRunSettings(saved);
    EXPECT_EQ(out.substr(0, 100), std::string(100, 'x'));
    EXPECT_EQ(out.size(), 100u);
}

TEST(SSIRun, BadInputIsBounded) {
    std::string deepIf;
    for (int i = 0; i < 1000; i++) deepIf += "<!--#if expr=\"1\"-->";
    deepIf += "x";
    for (int i = 0; i < 1000; i++) deepIf += "<!--#endif-->";
    std::string openIfs;
    for (int i = 0; i < 1000; i++) openIfs += "<!--#if expr=\"1\"-->";
    struct {
        const char* name;
        std::string text;
        const char* out;
    } rows[] = {
        {"1000 nested ifs", deepIf, "x"},
        {"if without endif", "<!--#if expr=\"1\"-->A", ""},
        {"1000 open ifs", openIfs + "A", ""},
        {"endwhile without while", "A<!--#endwhile-->B", "A\r\n<!--SSI: endwhile without preceeding while-->\r\n"},
        {"self-calling macro", "<!--#config errmsg=\"silent\"--><!--#define macro=\"m\"-->m<!--#macro name=\"m\"-->"
                               "<!--#enddefine--><!--#macro name=\"m\"-->.", "m."},
        {"never closed block", "A<?mg echo 'B'", "AB"},
        {"while expr=1 unquoted", "<!--#config errmsg=\"silent\"--><!--#while expr=1-->x<!--#endwhile-->E", nullptr},
        {"exec of a missing program", "<!--#exec cgi=\"/cgi-bin/no-such-program\"-->E", nullptr},
    };
    for (const auto& row : rows) {
        Session s;
        std::string out = s.RunText(row.text);
        if (row.out) EXPECT_EQ(out, row.out) << row.name;
        else EXPECT_EQ(out.back(), 'E') << row.name;
    }
}

TEST(SSIRun, MacrosCallingMacrosStopAtTheirDepth) {
    // Twenty macros, each calling the next: the chain stops with 7409 where the depth ends, and
    // the outer calls complete.
    std::string text = "<!--#config errmsg=\"Variable\"-->";
    for (int i = 0; i < 20; i++)
        text += "<!--#define macro=\"m" + std::to_string(i) + "\"-->" + std::to_string(i % 10) + "<!--#macro name=\"m" +
                std::to_string(i + 1) + "\"--><!--#enddefine-->";
    text += "<!--#macro name=\"m0\"-->|<!--#echo var=\"SSI_LAST_ERROR_CODE\"-->";
    Session s;
    std::string out = s.RunText(text);
    EXPECT_EQ(out, "01234567|7409");
}

}  // namespace
