// The body written for the user over a scripted core server: the settings read from preferences
// and a reply's URL arguments, the quoted reply with its header and styled runs (also across code
// pages), the default style of an unstyled body and the signature's run.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "doc/styleddoc.h"
#include "http/forms/body_style.h"
#include "http/forms/form_state.h"
#include "http/forms/object_sink.h"
#include "http/tags/tag_actions.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/url_parser.h"
#include "scripted_core.h"

namespace {

using formtest::FormSession;
using formtest::ScriptedCore;

void SetName(MLItem* item, const char* name) {
    item->name[0] = uint8_t(strlen(name));
    memcpy(item->name + 1, name, strlen(name));
}

void SetCodePage(ScriptedCore& core, uint16_t cp) { memcpy(core.header + 38, &cp, 2); }

void SetArgs(CICHTTP& s, const char* query) {
    s.pURLArgs = std::make_unique<CURLArgList>();
    s.pURLArgs->Parse(query, 65001);
}

// A styled document's runs as "length/bit" pairs: q a quoted run, h the header's, - neither.
std::string RunsOf(const std::string& bytes, uint16_t cp) {
    tStyledDoc doc;
    if (bytes.empty()) return "(none)";
    if (doc.SetData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 13, cp) != 0) return "(bad)";
    std::string out;
    for (int32_t i = 0; i < doc.RunCount(); i++) {
        tRunRecord run;
        uint8_t style[60] = {};
        doc.GetRunRecord(i, &run);
        doc.GetStyle(run.style, style);
        const bool quoted = (uint32_t(DocRecGet32(style, 4)) & 0x2) != 0;
        const bool header = (uint16_t(DocRecGet16(style, 42)) & 0x1) != 0;
        out += (out.empty() ? "" : " ") + std::to_string(run.length) + (quoted ? "q" : header ? "h" : "-");
    }
    return out;
}

// A source message's styled text: one run per piece, in the page given.
std::string StyledSource(const std::vector<std::string>& pieces, uint16_t cp) {
    tStyledDoc doc;
    doc.SetTextCharset(cp);
    for (size_t i = 0; i < pieces.size(); i++) {
        uint8_t style[60];
        InitStyleRecord(style);
        DocRecSet32(style, 0, 208);
        DocRecSet16(style, 42, int16_t(i == 0 ? 0x4 : 0x8));  // two styles that differ
        tStyleSet set;
        set.SetStyle(style);
        set.length = int64_t(pieces[i].size());
        set.LendText(reinterpret_cast<const uint8_t*>(pieces[i].data()), pieces[i].size());
        EXPECT_TRUE(doc.AppendRun(set));
    }
    std::vector<uint8_t> out;
    EXPECT_TRUE(doc.GetData(&out, 13, cp));
    return std::string(out.begin(), out.end());
}

// The quoted reply to the session's current message as a reply request builds it (quote style and
// signature flag overridden when given, -1 keeps the settings'): its status, text and styled runs.
ZPErr ReplyQuote(FormSession& f, std::string* text, std::string* runs, int16_t quoteStyle = -1, int signature = -1) {
    f.s.curOp = opReply;
    BodyStyleRecord r;
    BodyStyleClear(&r);
    LoadReplySettings(f.s, &r, 65001);
    if (quoteStyle >= 0) r.quoteStyle = quoteStyle;
    if (signature >= 0) r.appendSignature = uint8_t(signature);
    std::vector<uint8_t> styled;
    const ZPErr e = BuildQuotedReply(f.s, &r, text, &styled, 65001);
    BodyStyleRelease(&r);
    *runs = RunsOf(std::string(styled.begin(), styled.end()), 65001);
    return e;
}

TEST(BodyStyle, SettingsFromPreferencesAndReplyArguments) {
    FormSession f;
    ScriptedCore& core = *f.core;
    core.prefs[2000] = "Georgia";
    core.prefNumbers = {{2001, 12}, {2003, 5}, {2004, 1}, {2006, 0}, {2105, 3}, {2121, 7}, {1108, 1}};
    core.profile[1295] = 3;
    f.s.curOp = opReply;
    SetArgs(f.s, "Type=all&Quote=0&InitialText=Hi&FormID=141&Other=1");
    BodyStyleRecord r;
    BodyStyleClear(&r);
    LoadReplySettings(f.s, &r, 65001);
    EXPECT_STREQ(r.fontName, "Georgia");
    EXPECT_EQ(DocRecGet32(r.style, 0), 208);
    EXPECT_EQ(DocRecGet16(r.style, 48), 12);
    EXPECT_EQ(DocRecGet32(r.style, 26), 5);
    EXPECT_EQ(uint32_t(DocRecGet32(r.style, 4)) & 0x200u, 0x200u);
    EXPECT_EQ(DocRecGet16(r.style, 42), 0x1);  // 2004 set, 2006 is 0
    EXPECT_EQ(DocRecGet16(r.style, 32), 7);
    EXPECT_EQ(DocRecGet32(r.style, 44), -1);
    EXPECT_EQ(DocRecGet16(r.docProperties, 18), 3);
    EXPECT_EQ(r.appendSignature, 1);
    EXPECT_EQ(r.quoteStyle, 3);  // the system profile's, the preference being absent
    EXPECT_EQ(r.replyType, 1);
    EXPECT_EQ(r.quote, 0);
    EXPECT_STREQ(r.text, "Hi");
    EXPECT_EQ(r.formID, 141);
    // What was read is taken out; the form id and the rest stay.
    EXPECT_FALSE(f.s.pURLArgs->Has("Type"));
    EXPECT_FALSE(f.s.pURLArgs->Has("Quote"));
    EXPECT_FALSE(f.s.pURLArgs->Has("InitialText"));
    EXPECT_TRUE(f.s.pURLArgs->Has("FormID"));
    EXPECT_TRUE(f.s.pURLArgs->Has("Other"));
    BodyStyleRelease(&r);

    // A quote text quotes; a reply without "Quote" quotes the source; other requests read no reply
    // arguments.
    SetArgs(f.s, "QuoteText=abc&InitialText=no");
    LoadReplySettings(f.s, &r, 65001);
    EXPECT_STREQ(r.text, "abc");
    EXPECT_EQ(r.quote, 1);
    SetArgs(f.s, "Type=conference");
    LoadReplySettings(f.s, &r, 65001);
    EXPECT_EQ(r.quote, 1);
    EXPECT_EQ(r.replyType, 3);
    EXPECT_EQ(r.text, nullptr);
    f.s.curOp = opFormSave;
    SetArgs(f.s, "Type=all&InitialText=Hello");
    LoadReplySettings(f.s, &r, 65001);
    EXPECT_EQ(r.replyType, 0);
    EXPECT_TRUE(f.s.pURLArgs->Has("Type"));
    EXPECT_STREQ(r.text, "Hello");
    BodyStyleRelease(&r);
}

struct QuoteCase {
    const char* name;
    const char* args;
    std::string body;       // the source's body text
    int16_t quoteStyle = 0;
    bool signature = false;
    std::string text;       // the reply's text
    std::string runs;       // its styled runs
};

TEST(BodyStyle, QuotedRepliesAsTable) {
    const std::vector<QuoteCase> cases = {
        {"initial text without a quote", "Quote=0&InitialText=Hello", "the source", 0, false, "Hello\r", "5- 1-"},
        {"the source's body quoted", "", "line one\rline two", 0, false, "Bob Writes:\rline one\rline two\r",
         "12h 17q 1-"},
        {"a quote text in place of the body", "QuoteText=just+this", "the source", 0, false,
         "Bob Writes:\rjust this\r", "12h 9q 1-"},
        {"quote style 3 names the date and time", "", "hi", 3, false,
         "On LONG:3600000000:4 at TIME:3600000000:4, Bob  Wrote:\rhi\r", "55h 2q 1-"},
        {"a signature to follow: no closing line end", "", "hi", 0, true, "Bob Writes:\rhi", "12h 2q"},
        {"a body of white space only is not quoted", "", " \r\t ", 0, false, "", "(none)"},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(c.name);
        FormSession f;
        ScriptedCore& core = *f.core;
        SetName(&core.item, "Bob");
        const uint32_t date = 3600000000u;
        memcpy(core.header, &date, 4);
        SetCodePage(core, 65001);
        core.profile[7007] = 4;
        core.data[6] = c.body;
        SetArgs(f.s, c.args);
        std::string text, runs;
        EXPECT_EQ(ReplyQuote(f, &text, &runs, c.quoteStyle, c.signature ? 1 : 0), 0);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(runs, c.runs);
    }
}

TEST(BodyStyle, QuoteHeaderSenderResourceAndAlternateBody) {
    FormSession f;
    ScriptedCore& core = *f.core;
    SetName(&core.item, "Bob");
    MLItem sender{};
    sender.ObjType = 8;
    SetName(&sender, "Alice");
    MLItem other{};
    other.ObjType = 4;
    SetName(&other, "Carol");
    core.people = {other, sender};
    core.resources[{142, 7}] = "^1 a \xC3\xA9" "crit ^^ ^x:\n";
    core.altSize = 10;
    core.altFill = "from alt";
    std::string text, runs;
    ASSERT_EQ(ReplyQuote(f, &text, &runs), 0);
    // The person of kind 8 is the sender; the final LF of the template is its CR.
    EXPECT_EQ(text, "Alice a \xC3\xA9" "crit ^ x:\rfrom alt\r");
    EXPECT_NE(core.Calls().find("FillObject"), std::string::npos);

    // Without handles, or without the source's list item.
    BodyStyleRecord r;
    BodyStyleClear(&r);
    std::vector<uint8_t> styled;
    EXPECT_EQ(BuildQuotedReply(f.s, &r, nullptr, &styled, 65001), 7001);
    class NoItem : public ScriptedCore {
      public:
        using ScriptedCore::ScriptedCore;
        MLItem* ObjectItem() override { return nullptr; }
    };
    SetFormCore(f.s, std::make_unique<NoItem>(f.s));
    EXPECT_EQ(BuildQuotedReply(f.s, &r, &text, &styled, 65001), 1015);
}

TEST(BodyStyle, RunsOfAShiftJISSourceFollowTheConvertedCharacters) {
    FormSession f;
    ScriptedCore& core = *f.core;
    SetName(&core.item, "Bob");
    SetCodePage(core, 932);
    // Two characters of Shift-JIS (four bytes, six in UTF-8), a CR LF pair, then two letters.
    const std::string sjis = "\x93\xfa\x96\x7b";
    core.data[6] = sjis + "\r\nab";
    core.data[42] = StyledSource({sjis, "\r\n", "ab"}, 932);
    std::string text, runs;
    ASSERT_EQ(ReplyQuote(f, &text, &runs), 0);
    EXPECT_EQ(text, "Bob Writes:\r\xe6\x97\xa5\xe6\x9c\xac\r\nab\r");
    EXPECT_EQ(runs, "12h 6q 2q 2q 1-");
}

TEST(BodyStyle, DefaultStyleAndSignatureRuns) {
    FormSession f;
    ScriptedCore& core = *f.core;
    SetCodePage(core, 65001);
    BodyStyleRecord r;
    BodyStyleClear(&r);
    LoadReplySettings(f.s, &r, 65001);
    core.body = "hello";
    ASSERT_EQ(ApplyDefaultBodyStyle(f.s, r), 0);
    EXPECT_EQ(RunsOf(core.data[42], 65001), "5-");
    // Styled text held already is left alone.
    core.calls.clear();
    ASSERT_EQ(ApplyDefaultBodyStyle(f.s, r), 0);
    EXPECT_EQ(core.Calls().find("ReplaceDocEdit"), std::string::npos);

    // The signature's run follows the body's.
    core.prefs[1109] = "-- Bob";
    ASSERT_EQ(AppendSignature(f.s, r), 0);
    EXPECT_EQ(core.body, "hello\r-- Bob");
    EXPECT_EQ(RunsOf(core.data[42], 65001), "5- 7-");
    // A body without styled text: its own run comes first, so the signature's is not laid over it.
    core.body = "hi";
    core.data.erase(42);
    ASSERT_EQ(AppendSignature(f.s, r), 0);
    EXPECT_EQ(RunsOf(core.data[42], 65001), "2- 7-");
    // No signature: nothing changes.
    core.prefs.erase(1109);
    core.calls.clear();
    ASSERT_EQ(AppendSignature(f.s, r), 0);
    EXPECT_EQ(core.body, "hi\r-- Bob");
    EXPECT_TRUE(core.Calls().empty()) << core.Calls();
    BodyStyleRelease(&r);
}

// The reply action of the templates quotes as a reply POST does.
TEST(BodyStyle, TheTemplateReplyActionQuotesAsAPostDoes) {
    // The room's operations are installed for the test and taken out again after it.
    HTTPMessageOperations* before = HTTPGetMessageOperations();
    std::vector<int32_t> unset;
    for (int32_t code : {opSend, opReply, opForward, opAttach, opFormNew, opFormSave, opFormPost})
        if (!HTTPGetOperation(code)) unset.push_back(code);
    HTTPInstallFormsRoom();
    HTTPMessageOperations* ops = HTTPGetMessageOperations();
    ASSERT_NE(ops, nullptr);
    FormSession f;
    SetName(&f.core->item, "Bob");
    f.core->data[6] = "hi";
    MsgOperation record;
    record.quote = true;
    ZPHandle text = ZPNewHandle(0), docEdit = ZPNewHandle(0);
    ASSERT_EQ(ops->MakeReplyQuote(f.s, &record, text, docEdit, 65001), 0);
    auto bytes = [](ZPHandle h) {
        uint8_t state = 0;
        const char* p = static_cast<const char*>(ZPLockHandle(h, &state));
        std::string out(p ? p : "", p ? size_t(ZPGetHandleSize64(h)) : 0);
        ZPUnlockHandle(h, state);
        return out;
    };
    EXPECT_EQ(bytes(text), "Bob Writes:\rhi\r");
    EXPECT_EQ(RunsOf(bytes(docEdit), 65001), "12h 2q 1-");
    ZPDisposeHandle(text);
    ZPDisposeHandle(docEdit);
    HTTPSetMessageOperations(before);
    for (int32_t code : unset) HTTPSetOperation(code, nullptr);
}

TEST(BodyStyle, CaretTemplates) {
    struct Row {
        const char* format;
        const char* expected;
    } rows[] = {
        {"^1 Writes:", "Bob Writes:"},
        {"On ^2 at ^3, ^1 ^0 Wrote:", "On D at T, Bob  Wrote:"},
        {"a^^b ^x ^9", "a^b x "},
        {"ends with ^", "ends with ^"},
    };
    for (const Row& row : rows) {
        char out[64];
        FormatCaretText(row.format, {"", "Bob", "D", "T"}, out, sizeof out);
        EXPECT_STREQ(out, row.expected) << row.format;
    }
    char small[6];
    EXPECT_EQ(FormatCaretText("^1^1", {"", "Bobby"}, small, sizeof small), 5u);
    EXPECT_STREQ(small, "Bobby");
}

}  // namespace
