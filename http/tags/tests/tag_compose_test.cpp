// NEW-MESSAGE, REPLY-MESSAGE, FORWARD-MESSAGE, UPDATE-MESSAGE, ADDRESS-MESSAGE, SET-MESSAGE-BODY
// and SEND-MESSAGE against a scripted core server: what each asks of the core server, what it
// answers and what the error variables say, on its way and on each refusal; and that none of them
// changes anything for a request that is not a POST, or without a validation key where the site
// asks for keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "action_core.h"
#include "doc/docbuf.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "tag_items.h"
#include "zp/zp_mem.h"

namespace {

using tagtest::ActionCore;
using tagtest::Container;
using tagtest::Row;

// The form operations as the forms room gives them, scripted.
struct ScriptedOperations : HTTPMessageOperations {
    // Eight bytes with the trailing carriage return. The reply cases look for them unchanged
    // inside Body@0(...), so a change here must be repeated there.
    std::string quote = "> Noon?\r";
    bool direction = false;
    bool quoteText = false;
    // The two flags steer a reply from the settings side. The direction flag leads to the
    // Direction entry in the call log, and a non-null quoteText handle makes the reply leave out
    // the Copy call. The handle's four bytes are not filled in, so no case may depend on what they
    // hold.
    void GetReplySettings(CICHTTP&, MsgOperation* record, uint16_t) override {
        record->direction = direction;
        if (quoteText) record->quoteText = ZPNewHandle(4);
    }
    // Fills both handles the caller passes in. The text must be resized before it is locked and
    // copied into. Of docEdit just the size is set, and its three bytes show up in the log as
    // ReplaceDocEdit(3).
    ZPErr MakeReplyQuote(CICHTTP&, MsgOperation*, ZPHandle text, ZPHandle docEdit, uint16_t) override {
        ZPSetHandleSize64(text, quote.size());
        memcpy(ZPLockHandle(text), quote.data(), quote.size());
        ZPUnlockHandle(text);
        ZPSetHandleSize64(docEdit, 3);
        return 0;
    }
    // Logs into the same list as the scripted core server, so a case can check where the direction
    // step falls between ReplaceDocEdit and Close. The cast holds because the sessions in this
    // fixture are ActionCore objects.
    ZPErr SetReplyDirection(CICHTTP& s, MsgOperation*) override {
        static_cast<ActionCore&>(s).calls.push_back("Direction");
        return 0;
    }
    // Passes what is written to it straight to the session as body text, which is how converted
    // HTML reaches the Body entries of the log. It holds a reference to the session, so it must
    // not outlive it.
    struct Sink : CDocBuf {
        explicit Sink(CICHTTP& s) : s(s) {}
        DocStatus IDocBuf() override { return 0; }
        DocStatus Write(const void* data, uint64_t length) override { return s.CoreAddBodyText(data, length, 0); }
        CICHTTP& s;
    };
    bool sinks = true;
    // Nothing here keeps or deletes the new sink, so it belongs to the caller. With sinks off the
    // null result stands for a forms room that cannot supply one.
    CDocBuf* MakeObjectSink(CICHTTP& s) override { return sinks ? new Sink(s) : nullptr; }
};

// Runs tags as page text against an ActionCore that each test creates for itself. The credential
// readers and message operations are installed process-wide and point at members of this fixture,
// which is why they must be taken out again before it is destroyed.
class TagCompose : public ::testing::Test {
  protected:
    // The previous credential readers are fetched before they are replaced. In the other order
    // TearDown would put back a pointer to this fixture's own member.
    void SetUp() override {
        HTTPInstallTags();
        saved = HTTPGetCredentialReaders();
        HTTPSetCredentialReaders(&readers);
        HTTPSetMessageOperations(&operations);
        item = tagtest::Item("x", 1);
    }
    // Leaves no global pointer to this fixture behind. The tag runner and the object URL maker are
    // cleared as well, so later tests in the same program start without them.
    void TearDown() override {
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
        HTTPSetCredentialReaders(saved);
        HTTPSetMessageOperations(nullptr);
    }
    // A store with a folder holding a message, and the message being written.
    static void Fill(ActionCore& s) {
        // Keys of the path table use bars where tags use slashes: /Mail/Note in a tag arrives as
        // Open(|Mail|Note). Tests that change a name here must change the expected logs too.
        MLItem note = Row("Note", 4, 0x0020, 0x300);
        MLItem hidden = Row("picture.png", 6, 0x0004);
        s.paths["|Mail"] = Container("Mail", {note});
        // The third argument is the object's type: 4 for the messages, 22 for Memo, which the
        // reply, forward and update tags turn down as not being a message. Note has two entries,
        // one flagged 0x0004 and one without flags.
        ActionCore::Object message = Container("Note", {hidden, Row("shown.txt", 6)}, 4);
        // The status separates the two messages for UPDATE-MESSAGE: Note, with 0x0020, counts as
        // sent and is refused with -1, while Draft, with 0x0008, can be changed.
        MLItem::SetStatus(&message.item, 0x0020);
        s.paths["|Mail|Note"] = message;
        ActionCore::Object draft = Container("Draft", {}, 4);
        MLItem::SetStatus(&draft.item, 0x0008);
        s.paths["|Mail|Draft"] = draft;
        s.paths["|Mail|Memo"] = Container("Memo", {}, 22);
    }
    std::string Run(ActionCore& s, const std::string& text) { return tagtest::RunText(s, text, &item); }
    // Tells an unset variable from an empty one. After a create refused with 1019 the reason is
    // set but empty and gives "", while after a success it was not set and gives "(none)".
    static std::string Var(ActionCore& s, const char* name) {
        const char* v = s.templateVars.GetVar(name);
        return v ? v : "(none)";
    }
    tagtest::AcceptingReaders readers;
    ScriptedOperations operations;
    HTTPCredentialReaders* saved = nullptr;
    MLItem item;
};

// The first object opened gets number 20 and the next 21, so Close(20) is the container and
// Close(21) the new message. A missing variable name is found before the create: the log shows
// Open and Close but no Create. For a path to nothing there is no Close either, since nothing was
// opened.
TEST_F(TagCompose, NewMessage) {
    struct Case {
        const char* what;
        const char* tag;
        ZPErr create;
        const char* answer;
        const char* calls;   // after the log-on
        const char* path;    // the result variable "np"
        const char* code;    // SRVR_ERR_CODE
        const char* reason;  // SRVR_ERR_REASON
        // On success the message (21) is closed but the container (20) stays open, hence 1. The
        // refusals must leave the stack empty.
        size_t open;         // objects left open
    } cases[] = {
        {"a new message, its variable named with $", "<X-MG-NEW-MESSAGE key /Mail 141 7016 $np>", 0, "0",
         "Open(|Mail) Create(4,141,7016) Close(21)", "/mailbox/S0000C0DE", "(none)", "(none)", 1},
        {"the variable in quotes", "<X-MG-NEW-MESSAGE key /Mail 0 0 'np'>", 0, "0",
         "Open(|Mail) Create(4,0,0) Close(21)", "/mailbox/S0000C0DE", "(none)", "(none)", 1},
        {"no variable", "<X-MG-NEW-MESSAGE key /Mail 141 0>", 0, "-1", "Open(|Mail) Close(20)", "(none)", "-1",
         "Formaction error: missing varName", 0},
        {"a path to a message", "<X-MG-NEW-MESSAGE key /Mail/Note 0 0 np>", 0, "-1", "Open(|Mail|Note) Close(20)",
         "(none)", "-1", "Path does not point to a container", 0},
        {"a path to nothing", "<X-MG-NEW-MESSAGE key /Nothing 0 0 np>", 0, "1081", "Open(|Nothing)", "(none)",
         "1081", "", 0},
        {"a refused create", "<X-MG-NEW-MESSAGE key /Mail 0 0 np>", 1019, "1019", "Open(|Mail) Create(4,0,0) Close(20)",
         "(none)", "1019", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        // Zero lets the create go through. The 1019 case still logs Create(4,0,0), because the
        // core server is asked before it refuses, and then the container is closed.
        s.createResult = c.create;
        EXPECT_EQ(Run(s, c.tag), c.answer);
        EXPECT_EQ(s.Calls(), std::string("Logon ") + c.calls);
        EXPECT_EQ(Var(s, "np"), c.path);
        EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), c.code);
        EXPECT_EQ(Var(s, "SRVR_ERR_REASON"), c.reason);
        EXPECT_EQ(s.stack.size(), c.open);
        // On success the full path kept in the session must be the same text that the page's
        // variable received.
        if (std::string(c.answer) == "0") EXPECT_STREQ(s.fullHTTPPath, c.path);
    }
}

// The item reference of a new message's path, by the first rule that applies.
TEST_F(TagCompose, ItemReferences) {
    // The rows go down the order of the rules. A non-zero low half selects an id form: 0xABC with
    // high half 0x77 gives S00000ABC, with 0x55 it gives 00000ABC-00000055. With a zero low half
    // the high half is ignored, and the item id is tried, then the name, then the open object's
    // number.
    struct Case {
        const char* what;
        uint32_t low, high, itemID;
        const char* name;
        int16_t openID;
        const char* path;
    } cases[] = {
        {"on the local site", 0xABC, 0x77, 0, "", 5, "/mailbox/S00000ABC"},
        {"on another site", 0xABC, 0x55, 0, "", 5, "/mailbox/00000ABC-00000055"},
        {"by item id", 0, 0x55, 4242, "", 5, "/mailbox/%234242"},
        {"by name, encoded", 0, 0x55, 0, "Re: a/b?", 5, "/mailbox/Re%3A%20a%2Fb%3F"},
        {"by its ObjID", 0, 0x55, 0, "", 9, "/mailbox//__OBJID_9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        MLItem made = tagtest::Item(c.name, 4);
        MLItem::SetMessageID64(&made, c.low, c.high);
        // Written just for the row that has an item id, 4242, whose path holds %234242, the number
        // behind an encoded "#". In the other rows the field stays as the item helper made it.
        if (c.itemID) MLItem::SetFieldLong(&made, 40, int32_t(c.itemID));
        // The session gets a pointer to a local item, which therefore has to stay alive until Run
        // returns.
        s.madeItem = &made;
        s.openIDOfMade = c.openID;
        EXPECT_EQ(Run(s, "<X-MG-NEW-MESSAGE key /Mail 0 0 v>"), "0");
        EXPECT_EQ(Var(s, "v"), c.path);
    }
}

// The last number of Reply(...) shows whether quoting was on. With TRUE or true the tag's 2 is
// passed on; with yes the same 2 becomes 0 and no body is written. A document is refused with -1
// and leaves SRVR_ERR_CODE unset, while a missing variable name also answers -1 but sets the code.
TEST_F(TagCompose, ReplyAndForward) {
    struct Case {
        const char* what;
        const char* tag;
        ZPErr fails;  // the reply or forward's refusal
        bool quoteText, direction;
        const char* answer;
        const char* calls;  // after the log-on
        const char* code;
    } cases[] = {
        {"a reply that quotes", "<X-MG-REPLY-MESSAGE key /Mail/Note 2 TRUE 141 x $rp>", 0, false, false, "0",
         "Open(|Mail|Note) Reply(20,-1,141,2) Body@0(> Noon?\r) ReplaceDocEdit(3) Copy(20,3,21) Close(21) Close(20)",
         "(none)"},
        {"quoted with a quote text: no hidden entries", "<X-MG-REPLY-MESSAGE key /Mail/Note 2 true 0 x rp>", 0, true,
         true, "0", "Open(|Mail|Note) Reply(20,-1,0,2) Body@0(> Noon?\r) ReplaceDocEdit(3) Direction Close(21) Close(20)",
         "(none)"},
        {"\"yes\" does not quote", "<X-MG-REPLY-MESSAGE key /Mail/Note 2 yes 0 x rp>", 0, false, false, "0",
         "Open(|Mail|Note) Reply(20,-1,0,0) Close(21) Close(20)", "(none)"},
        {"no variable", "<X-MG-REPLY-MESSAGE key /Mail/Note 0 true 0 x>", 0, false, false, "-1",
         "Open(|Mail|Note) Close(20)", "-1"},
        {"a reply to a document", "<X-MG-REPLY-MESSAGE key /Mail/Memo 0 true 0 x rp>", 0, false, false, "-1",
         "Open(|Mail|Memo) Close(20)", "(none)"},
        {"a reply to a deleted message", "<X-MG-REPLY-MESSAGE key /Mail/Gone 0 true 0 x rp>", 0, false, false,
         "1081", "Open(|Mail|Gone)", "1081"},
        {"a refused reply", "<X-MG-REPLY-MESSAGE key /Mail/Note 0 0 0 x rp>", 1005, false, false, "1005",
         "Open(|Mail|Note) Reply(20,-1,0,0) Close(20)", "1005"},
        {"a forward", "<X-MG-FORWARD-MESSAGE key /Mail/Note 1 a b $fw>", 0, false, false, "0",
         "Open(|Mail|Note) Forward(20,-1,1) Close(21) Close(20)", "(none)"},
        {"a forward without variable", "<X-MG-FORWARD-MESSAGE key /Mail/Note 1>", 0, false, false, "-1",
         "Open(|Mail|Note) Close(20)", "-1"},
        {"a refused forward", "<X-MG-FORWARD-MESSAGE key /Mail/Note 1 a b fw>", 1017, false, false, "1017",
         "Open(|Mail|Note) Forward(20,-1,1) Close(20)", "1017"},
        {"a forward of a document", "<X-MG-FORWARD-MESSAGE key /Mail/Memo 1 a b fw>", 0, false, false, "-1",
         "Open(|Mail|Memo) Close(20)", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        // One value serves both results because a case runs a single tag, which asks for either a
        // reply or a forward.
        s.replyResult = s.forwardResult = c.fails;
        // The operations object belongs to the fixture and lives through the whole loop, so both
        // flags are set for every case. Otherwise the quote text of the second case would carry
        // over into the third.
        operations.quoteText = c.quoteText;
        operations.direction = c.direction;
        EXPECT_EQ(Run(s, c.tag), c.answer);
        EXPECT_EQ(s.Calls(), std::string("Logon ") + c.calls);
        EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), c.code);
        // Replies name their variable rp and forwards fw, so the tag text decides which one to
        // read. Unlike NEW-MESSAGE, a successful reply or forward closes the source object too,
        // and the stack must be empty.
        if (std::string(c.answer) == "0") {
            const std::string path = Var(s, strstr(c.tag, "FORWARD") ? "fw" : "rp");
            EXPECT_EQ(path, "/mailbox/S0000C0DE");
            EXPECT_TRUE(s.stack.empty());
        }
    }
}

// Parameter names and values are matched whatever their case, as PRIORITY and ON show. The number
// before the slash is the value written: Urgent gives 1, high 0, company 3. For DeliveryRcpt the
// word true does not switch the receipt on and gives 0. An unknown parameter sets code and reason,
// but a missing one, a sent message or a document answers -1 without touching either.
TEST_F(TagCompose, UpdateMessage) {
    struct Case {
        const char* what;
        const char* args;
        const char* path;
        ZPErr refused;  // the core server's answer to the field
        const char* answer;
        const char* field;  // the field written ("": none)
        const char* code;
        const char* reason;
    } cases[] = {
        {"the subject", "subject \"Lunch on Friday\"", "/Mail/Draft", 0, "0", "Field(7,0,100,'Lunch on Friday')",
         "(none)", "(none)"},
        {"the subject in single quotes", "subject \"'Lunch'\"", "/Mail/Draft", 0, "0", "Field(7,0,100,'Lunch')",
         "(none)", "(none)"},
        {"the priority Urgent", "priority Urgent", "/Mail/Draft", 0, "0", "Field(36,0,14,1/4)", "(none)", "(none)"},
        {"the priority high", "PRIORITY high", "/Mail/Draft", 0, "0", "Field(36,0,14,0/4)", "(none)", "(none)"},
        {"the sensitivity", "sensitivity company", "/Mail/Draft", 0, "0", "Field(34,0,14,3/4)", "(none)", "(none)"},
        {"a receipt on", "ReadRcpt ON", "/Mail/Draft", 0, "0", "Field(40,0,14,1/4)", "(none)", "(none)"},
        {"a receipt off", "DeliveryRcpt true", "/Mail/Draft", 0, "0", "Field(39,0,14,0/4)", "(none)", "(none)"},
        {"route receipts", "routercpt 1", "/Mail/Draft", 0, "0", "Field(41,0,14,1/4)", "(none)", "(none)"},
        {"no non-delivery notice", "SuppressNDN yes", "/Mail/Draft", 0, "0", "Field(42,0,14,1/4)", "(none)", "(none)"},
        {"another parameter", "colour red", "/Mail/Draft", 0, "-1", "", "-1", "Invalid paramType: 'colour'"},
        {"no parameter", "", "/Mail/Draft", 0, "-1", "", "(none)", "(none)"},
        {"a sent message", "subject x", "/Mail/Note", 0, "-1", "", "(none)", "(none)"},
        {"a document", "subject x", "/Mail/Memo", 0, "-1", "", "(none)", "(none)"},
        {"a refused field", "subject x", "/Mail/Draft", 1019, "1019", "Field(7,0,100,'x')", "1019", ""},
    };
    for (const Case& c : cases) {
        // Runs the case twice, because a refusal can come from the field call itself or later from
        // the confirmation. Both must give the same answer, code and reason. Where nothing is
        // refused the two runs are identical.
        for (bool late : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (late ? ", refused when confirmed" : ""));
            ActionCore s;
            Fill(s);
            (late ? s.confirmResult : s.fieldResult) = c.refused;
            std::string tag = std::string("<X-MG-UPDATE-MESSAGE key ") + c.path + " " + c.args + ">";
            EXPECT_EQ(Run(s, tag), c.answer);
            const std::string calls = s.Calls();
            // Checks both directions: a case with a field must write it, and a case with an empty
            // field text must not have sent a Field call of any kind.
            EXPECT_EQ(calls.find("Field") != std::string::npos, *c.field != 0) << calls;
            if (*c.field) EXPECT_NE(calls.find(c.field), std::string::npos) << calls;
            EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), c.code);
            EXPECT_EQ(Var(s, "SRVR_ERR_REASON"), c.reason);
            EXPECT_TRUE(s.stack.empty()) << calls;
        }
    }
}

TEST_F(TagCompose, AddressMessage) {
    // Longer than the 200 characters that are passed on. The expected entry has ",32000)" directly
    // after the 200th letter, so a longer address reaching the core server would not match.
    const std::string longName(300, 'a');
    struct Case {
        const char* what;
        // A std::string rather than a plain pointer, since one case builds its arguments from
        // longName.
        std::string args;
        ZPErr refused;
        const char* answer;
        std::string recipient;
        const char* reason;
    } cases[] = {
        {"to", "to alice", 0, "0", "Recipient(4,alice,32000)", "(none)"},
        {"cc in quotes", "CC \"'Bob Smith'\"", 0, "0", "Recipient(5,Bob Smith,32000)", "(none)"},
        {"bcc", "Bcc carol@example.com", 0, "0", "Recipient(14,carol@example.com,32000)", "(none)"},
        {"a long address, cut", "to " + longName, 0, "0", "Recipient(4," + std::string(200, 'a') + ",32000)", "(none)"},
        {"from", "from alice", 0, "-1", "", "Invalid address type"},
        {"no address", "to", 0, "-1", "", "Missing address type or address"},
        {"nothing", "", 0, "-1", "", "Missing address type or address"},
        {"a refused name", "to nobody", 1019, "1019", "Recipient(4,nobody,32000)", ""},
    };
    // The address types to, cc and bcc become recipient kinds 4, 5 and 14. Double quotes and the
    // single quotes inside them are both stripped, so "'Bob Smith'" arrives as Bob Smith. A wrong
    // or missing type is refused before a Recipient call is made, with the reason set by the tag;
    // a refusal by the core server leaves an empty reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        s.recipientResult = c.refused;
        EXPECT_EQ(Run(s, "<X-MG-ADDRESS-MESSAGE key /Mail/Draft " + c.args + ">"), c.answer);
        const std::string calls = s.Calls();
        if (c.recipient.empty()) EXPECT_EQ(calls.find("Recipient"), std::string::npos) << calls;
        else EXPECT_NE(calls.find(c.recipient), std::string::npos) << calls;
        EXPECT_EQ(Var(s, "SRVR_ERR_REASON"), c.reason);
        EXPECT_TRUE(s.stack.empty());
    }
}

// A thousand recipients, one tag each, on one page: each is added once, and the page's answer
// ends with the last.
TEST_F(TagCompose, AThousandRecipients) {
    ActionCore s;
    Fill(s);
    std::string page;
    // Everything is in one text and one session, so an object left open by a tag would pile up and
    // show in the final stack check.
    for (int i = 0; i < 1000; i++) page += "<X-MG-ADDRESS-MESSAGE key /Mail/Draft to user" + std::to_string(i) + ">";
    const std::string out = Run(s, page);
    // Each tag answers a single character, so a refusal anywhere, such as -1, would change the
    // string.
    EXPECT_EQ(out, std::string(1000, '0'));
    size_t recipients = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0 to the count.
    for (const std::string& c : s.calls) recipients += c.rfind("Recipient(4,user", 0) == 0;
    EXPECT_EQ(recipients, 1000u);
    EXPECT_TRUE(s.stack.empty());
}

TEST_F(TagCompose, SetMessageBody) {
    // One session serves the whole test, so its log and variables carry over from step to step and
    // the order of the steps matters.
    ActionCore s;
    Fill(s);
    // An unset or empty variable changes nothing.
    EXPECT_EQ(Run(s, "<X-MG-SET-MESSAGE-BODY key /Mail/Draft html>"), "0");
    s.templateVars.SetVar("html", "");
    EXPECT_EQ(Run(s, "<X-MG-SET-MESSAGE-BODY key /Mail/Draft html>"), "0");
    EXPECT_EQ(Run(s, "<X-MG-SET-MESSAGE-BODY key /Mail/Draft>"), "0");
    // Has to stand before the first real write, because the log keeps growing and would contain
    // Body entries from then on.
    EXPECT_EQ(s.Calls().find("Body"), std::string::npos) << s.Calls();
    // HTML becomes the message's text, read as markup, not substituted again.
    s.templateVars.SetVar("html", "<p>Noon at the <b>river</b>? $html</p>");
    // The argument expands to the markup, which itself contains the text $html. Were the result
    // expanded a second time, that text would be replaced by the whole markup; it must come out as
    // the literal $html.
    EXPECT_EQ(Run(s, "<X-MG-SET-MESSAGE-BODY key /Mail/Draft '$html'>"), "0");
    // Gathers the body entries alone, so that the check for leftover markup cannot be met or
    // spoiled by other calls in the log.
    std::string body;
    for (const std::string& c : s.calls)
        if (c.rfind("Body@", 0) == 0) body += c;
    EXPECT_NE(body.find("Noon at the river? $html"), std::string::npos) << s.Calls();
    EXPECT_EQ(body.find("<b>"), std::string::npos) << body;
    EXPECT_TRUE(s.stack.empty());
    // Without a sink: 1002, reported.
    operations.sinks = false;
    EXPECT_EQ(Run(s, "<X-MG-SET-MESSAGE-BODY key /Mail/Draft html>"), "1002");
    EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), "1002");
    // Sinks are back on before the next step, so that its error comes from the confirmation and
    // not again from a missing sink.
    operations.sinks = true;
    // A write the core server refused is reported.
    s.confirmResult = 1019;
    EXPECT_EQ(Run(s, "<X-MG-SET-MESSAGE-BODY key /Mail/Draft html>"), "1019");
    EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), "1019");
}

// Three points can refuse. A bad confirmation of earlier writes stops the tag before Send, so the
// log has no Send entry. A refused request (7101) and a refusal while waiting (1019) both come
// after Send(0) was logged. Send(1) is the unsend. In every case the draft, object 20, is closed.
TEST_F(TagCompose, SendMessage) {
    struct Case {
        const char* what;
        const char* option;
        ZPErr confirm, send, wait;
        bool opened;  // the core server opens an object for the user after the send
        const char* answer;
        const char* calls;  // after the log-on
        const char* code;
        // True when the tag has to cancel something for the draft. That includes the case where an
        // earlier field was refused and nothing was sent, but not an unknown or absent option, nor
        // a send after which an object was opened.
        bool cancelled;
    } cases[] = {
        {"send", "send", 0, 0, 0, false, "0", "Open(|Mail|Draft) Send(0) Close(20)", "(none)", true},
        {"SEND", "SEND", 0, 0, 0, false, "0", "Open(|Mail|Draft) Send(0) Close(20)", "(none)", true},
        {"unsend", "Unsend", 0, 0, 0, false, "0", "Open(|Mail|Draft) Send(1) Close(20)", "(none)", true},
        {"an object opened after the send", "send", 0, 0, 0, true, "0",
         "Open(|Mail|Draft) Send(0) HitList Close(21) Close(20)", "(none)", false},
        {"another option", "now", 0, 0, 0, false, "-1", "Open(|Mail|Draft) Close(20)", "-1", false},
        {"no option", "", 0, 0, 0, false, "-1", "Open(|Mail|Draft) Close(20)", "-1", false},
        {"no recipient: the send refused", "send", 0, 0, 1019, false, "1019", "Open(|Mail|Draft) Send(0) Close(20)",
         "1019", true},
        {"a refused send request", "send", 0, 7101, 0, false, "7101", "Open(|Mail|Draft) Send(0) Close(20)", "7101",
         true},
        {"an earlier field refused: not sent", "send", 1019, 0, 0, false, "1019", "Open(|Mail|Draft) Close(20)",
         "1019", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionCore s;
        Fill(s);
        s.confirmResult = c.confirm;
        s.sendResult = c.send;
        s.sendWait = c.wait;
        // The event is queued before the page runs, so it is already waiting when the tag looks
        // after the send. It makes the tag fetch the hit list and close the extra object, 21,
        // before the draft.
        if (c.opened) {
            InetEvent e;
            e.code = 52;
            s.events.push_back(e);
        }
        EXPECT_EQ(Run(s, std::string("<X-MG-SEND-MESSAGE key /Mail/Draft ") + c.option + ">"), c.answer);
        EXPECT_EQ(s.Calls(), std::string("Logon ") + c.calls);
        EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), c.code);
        EXPECT_EQ(!s.cancelled.empty(), c.cancelled);
        // The second number is the open draft's, the same 20 that Close(20) names in the log.
        if (!s.cancelled.empty()) EXPECT_EQ(s.cancelled[0], std::make_pair(7, int16_t(20)));
        EXPECT_TRUE(s.stack.empty());
    }
}

// A page writes a message from its parts, the path of NEW-MESSAGE naming it for the others: each
// of them opens the message it made, which no listing shows while it is written.
TEST_F(TagCompose, APageWritesAndSendsAMessage) {
    // The tags share one session, and the first one sets np, which the later four expand as $np.
    // Their order in the text is therefore essential.
    ActionCore s;
    Fill(s);
    s.templateVars.SetVar("html", "<p>Hello</p>");
    const std::string out = Run(s,
                                "<X-MG-NEW-MESSAGE key /Mail 0 0 np>|<X-MG-ADDRESS-MESSAGE key $np to alice>|"
                                "<X-MG-UPDATE-MESSAGE key $np subject Hi>|<X-MG-SET-MESSAGE-BODY key $np html>|"
                                "<X-MG-SEND-MESSAGE key $np send>");
    EXPECT_EQ(out, "0|0|0|0|0");
    const std::string calls = s.Calls();
    // Each piece is looked for on its own, so the order between pieces is not checked here.
    // Reopen(21) shows that the path led back to the object just created. The body piece is left
    // open after Hello, because the text may be followed by more, such as a paragraph end.
    for (const char* want : {"Create(4,0,0) Close(21)", "Reopen(21) Recipient(4,alice,32000) Close(21)",
                             "Reopen(21) Field(7,0,100,'Hi') Close(21)", "Reopen(21) Body@0(Hello", "Reopen(21) Send(0) Close(21)"})
        EXPECT_NE(calls.find(want), std::string::npos) << want << " in " << calls;
}

// Changing actions run for a POST only, and with an accepted validation key where the site asks
// for keys: otherwise they answer without asking the core server anything. Keys are kept for the
// whole page.
TEST_F(TagCompose, OnlyPostsWithTheirKeysChangeTheStore) {
    struct Case {
        const char* method;
        bool keysRequired;
        // 0 and -1 count as no accepted key and give 7201 where keys are required. 0x1234 is
        // accepted and the state then becomes -2, which is itself accepted. The HEAD row has an
        // acceptable key and still answers -1, so the method decides before the key does.
        int32_t keyState;
        const char* answer;
        const char* code;
    } cases[] = {
        {"POST", false, 0, "0", "(none)"},
        {"GET", false, 0, "-1", "-1"},
        {"HEAD", true, 0x1234, "-1", "-1"},
        {"POST", true, 0, "7201", "7201"},
        {"POST", true, -1, "7201", "7201"},
        {"POST", true, 0x1234, "0", "(none)"},
        {"POST", true, -2, "0", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " keys " + std::to_string(c.keysRequired) + " state " +
                     std::to_string(c.keyState));
        for (const char* tag : {"<X-MG-NEW-MESSAGE key /Mail 0 0 np>", "<X-MG-REPLY-MESSAGE key /Mail/Note 0 0 0 x rp>",
                                "<X-MG-FORWARD-MESSAGE key /Mail/Note 1 a b fw>",
                                "<X-MG-UPDATE-MESSAGE key /Mail/Draft subject x>",
                                "<X-MG-ADDRESS-MESSAGE key /Mail/Draft to alice>",
                                "<X-MG-SEND-MESSAGE key /Mail/Draft send>"}) {
            SCOPED_TRACE(tag);
            // A new session for every tag, since the first accepted key turns the state into -2
            // and the following tags would then no longer start from the state under test.
            ActionCore s;
            Fill(s);
            snprintf(s.methodName, sizeof s.methodName, "%s", c.method);
            s.settings.requireValidationKeys = c.keysRequired;
            s.vkeyState = c.keyState;
            EXPECT_EQ(Run(s, tag), c.answer);
            EXPECT_EQ(Var(s, "SRVR_ERR_CODE"), c.code);
            // Stricter than in the other tests: not even the Logon entry may appear, so the
            // refusal has to come before the session contacts the core server.
            if (std::string(c.answer) != "0") EXPECT_TRUE(s.calls.empty()) << s.Calls();
            if (std::string(c.answer) == "0" && c.keysRequired) EXPECT_EQ(s.vkeyState, -2);
        }
    }
}

}  // namespace
