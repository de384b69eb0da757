// Posted forms received end to end over a scripted core server: the request's body framed by its
// length or in chunks, read within the body limit, its fields written to the item being edited,
// its body text stored with CR line ends in the object's code page, and the item committed, sent
// or closed with the answer the browser gets. Each row is one POST; a failing row prints its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/forms/form_keys.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/vkey_table.h"
#include "zp/zp_clock.h"
#include "scripted_core.h"
#include "session_fixture.h"

namespace {

using formtest::ScriptedCore;

// A session whose translated bodies (written through the object sink) land in text, and whose
// validation keys are a table of the test's.
class ReceptionSession : public formtest::SchemaSession {
  public:
    // Text that arrives through CoreAddBodyText, as for HTML bodies. Run joins it to the scripted
    // core's own body before comparing.
    std::string sunk;
    CVKeyTable keys;
    int16_t CoreCurrentObjID() override { return 7; }
    // Writes at the given offset as into a file: over "hello", three bytes at offset 4 give "hell"
    // plus the three. The resize has to come first when the offset lies past the end, because
    // replace throws for such a position; the gap fills with zero bytes.
    ZPErr CoreAddBodyText(const void* text, uint64_t length, uint64_t offset) override {
        if (offset > sunk.size()) sunk.resize(size_t(offset));
        sunk.replace(size_t(offset), size_t(length), static_cast<const char*>(text), size_t(length));
        return 0;
    }
    CVKeyTable* CoreVKeyTable() override { return &keys; }
    // The translators' pause: there is no core server to poll.
    ZPErr IdleConnLimitIO(int32_t) override { return 0; }
    // Lets a test issue a key under the host name the session itself uses.
    const char* Host() { return GetSiteHostName(); }
};

// How Run announces the body. kLengthShort announces 100 bytes more than it sends, so the body
// ends early; kLengthHuge announces 2147483647 whatever the body holds; kNone sets no framing
// header and sends nothing.
enum class Framing { kLength, kChunked, kNone, kLengthShort, kLengthHuge };

// The rows fill this by position and stop where the defaults serve. A new member therefore belongs
// at the end: one put in the middle shifts the values of the longer rows.
struct PostCase {
    const char* name;
    int32_t op;
    std::string body;
    Framing framing = Framing::kLength;
    const char* contentType = nullptr;  // null: a URL-encoded form; "": none
    // Run calls this after the headers are set and the body is on the stream, just before the form
    // is received. It can therefore still replace a header or add bytes, as well as script the
    // core server's answers.
    std::function<void(ReceptionSession&, ScriptedCore&)> setup = nullptr;
    int status = 202;               // 0: no answer (the client is gone)
    // Compared exactly, line ends included. The default "" demands an empty body, so a row that
    // must leave the item alone has to say kUnchanged.
    const char* storedBody = "";    // the item's body after the request ("=": unchanged)
    std::vector<std::string> calls = {};     // calls made, in this order (others may come between)
    std::vector<std::string> notCalls = {};  // calls never made
    std::string answerHas = "";              // text the answer holds
    std::string answerLacks = "";            // text it must not hold
    std::function<void(ReceptionSession&, ScriptedCore&)> check = nullptr;  // more to see after it
};

constexpr const char* kUnchanged = "=";

// The body in 1 KB chunks.
std::string Chunked(const std::string& body, size_t piece = 1024) {
    // Each piece is its size in hex, a line end, the bytes and another line end; a chunk of size 0
    // closes the body. 2500 bytes become chunks of 400, 400 and 1c4 (452 bytes). An empty body is
    // just the closing chunk.
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        const std::string p = body.substr(at, piece);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", p.size());
        out += size + p + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Run builds a new session and scripted core for each case, so the cases share no item state. Both
// are gone when it returns; what a test wants to look at afterwards has to be copied into the
// members below.
class FormReception : public httptest::OperationTest {
  protected:
    // All checks here are non-fatal, so one run reports everything wrong with a row and the next
    // rows still run.
    void Run(const PostCase& c) {
        SCOPED_TRACE(c.name);
        ReceptionSession s;
        StartRequest(s, "POST", "/Mailbox/__Send");
        // The session takes ownership of the core below. The reference is taken before the move
        // and stays good after it, since moving the unique_ptr does not move the object it points
        // to.
        auto owned = std::make_unique<ScriptedCore>(s);
        ScriptedCore& core = *owned;
        SetFormCore(s, std::move(owned));
        BeginFormRequest(s);
        const uint16_t utf8 = 65001;
        // The object's code page is the two bytes at offset 38 of its header. With 65001 there the
        // stored text is UTF-8, which is why the Latin-1 row expects E9 to come out as C3 A9.
        memcpy(core.header + 38, &utf8, 2);
        s.curOp = c.op;
        s.requestStart = ZPMicroseconds();
        // Null means the usual form type, while "" sends no content-type header at all; the row
        // "no content type" needs that difference.
        const char* type = c.contentType ? c.contentType : "application/x-www-form-urlencoded";
        if (*type) s.reqHeaders.Set("content-type", type);
        std::string wire;
        switch (c.framing) {
            case Framing::kLength:
                s.reqHeaders.Set("content-length", std::to_string(c.body.size()).c_str());
                wire = c.body;
                break;
            case Framing::kLengthShort:
                s.reqHeaders.Set("content-length", std::to_string(c.body.size() + 100).c_str());
                wire = c.body;
                break;
            case Framing::kLengthHuge:
                s.reqHeaders.Set("content-length", "2147483647");
                wire = c.body;
                break;
            case Framing::kChunked:
                s.reqHeaders.Set("transfer-encoding", "chunked");
                wire = Chunked(c.body);
                break;
            case Framing::kNone: break;
        }
        mem->Add(wire);
        mem->Hold(false);
        if (c.setup) c.setup(s, core);
        // Taken after setup, so that a body prepared there counts as the state that must not
        // change.
        const std::string before = core.body;
        // The operation that opened the item passes read-only when the user may not change it.
        ReceiveHTTPMailData(s, 0, (core.rights & 0x20) ? 0 : 1);
        const std::string out = mem->Output();
        EXPECT_EQ(Status(out), c.status) << out.substr(0, 2000);
        // Plain text lands in core.body and translated HTML in sunk. Joining them lets one
        // expectation serve both ways, and also shows old text left in the core when the new text
        // went to the sink.
        const std::string stored = core.body + s.sunk;
        const std::string calls = core.Calls();
        // The strings are compared by content; comparing the two char pointers would test only
        // their addresses.
        if (std::string(c.storedBody) == kUnchanged) EXPECT_EQ(stored, before) << calls;
        else EXPECT_EQ(stored, c.storedBody) << calls;
        // The search for each call starts behind the one before it, which is what enforces the
        // order and makes a call listed twice occur twice. A missing call leaves the position
        // alone, so the later ones are still checked.
        size_t at = 0;
        for (const std::string& want : c.calls) {
            const size_t found = calls.find(want, at);
            EXPECT_NE(found, std::string::npos) << "no " << want << " (in order) in " << calls;
            if (found != std::string::npos) at = found + want.size();
        }
        // Searched as plain text in the whole record, so the form matters: "Send(" bars a send
        // with any options but does not hit "SendACLHeader", while "Close" bars every call whose
        // name holds it.
        for (const std::string& never : c.notCalls) EXPECT_EQ(calls.find(never), std::string::npos) << never;
        if (!c.answerHas.empty()) EXPECT_NE(out.find(c.answerHas), std::string::npos) << out.substr(0, 2000);
        if (!c.answerLacks.empty()) EXPECT_EQ(out.find(c.answerLacks), std::string::npos) << out.substr(0, 2000);
        // Holds for every row: a refusal or a lost client must end the operation just as a success
        // does.
        EXPECT_EQ(s.curOp, opDone);
        if (c.check) c.check(s, core);
        last = calls;
        lastOut = out;
        // Copied because the core goes away with the session when Run returns; the test of 1,000
        // recipients reads it after that.
        lastRecipients = core.recipients;
    }
    std::string last, lastOut;
    int32_t lastRecipients = 0;
};

// In the URL-encoded rows CR LF and a lone LF both end up as one CR, and empty lines survive:
// "a%0Ab%0A%0Ac" is stored as a, CR, b, CR, CR, c. In "AddBodyText(0,9)" the 9 is the length of
// "one piece", so the row proves a single write. The status depends on the step that failed:
// result 1030 gives 403 from the send, the access list or the close, but 500 from the body text.
TEST_F(FormReception, PostedBodiesToWritesCommitsAndAnswers) {
    // In the multipart rows the line end before a boundary belongs to the boundary, not to the
    // content. The attachment row tests this with "hello", a line end and "--", which only starts
    // like a boundary: all 9 bytes must arrive, hence "UploadFile(12,9". The part with an empty
    // file name holds 7 bytes, so "UploadFile(12,7" must not occur. A field other than the body
    // keeps only its first line: BodyType is TEXT despite the HTML on its second line, and the
    // markup is stored as typed.
    const std::vector<PostCase> cases = {
        {"draft saved", opFormSave, "Subject=Lunch&Body=line1%0D%0Aline2", Framing::kLength, nullptr, nullptr, 202,
         "line1\rline2", {"ClearBodyText", "AddBodyText", "Register(7,7)", "CloseObject(0)", "Cancel(7,7)"},
         {"Send("}},
        {"LF line ends become CR", opFormSave, "Body=a%0Ab%0A%0Ac", Framing::kLength, nullptr, nullptr, 202,
         "a\rb\r\rc"},
        {"a body without line ends in one write", opFormSave, "Body=one+piece", Framing::kLength, nullptr, nullptr,
         202, "one piece", {"AddBodyText(0,9)"}},
        {"chunked body", opFormSave, "Body=by+chunks", Framing::kChunked, nullptr, nullptr, 202, "by chunks"},
        {"sent with a recipient", opSend, "To=bob&Body=hi", Framing::kLength, nullptr, nullptr, 202, "hi",
         {"UpdateRecipientName", "ConfirmSent", "Send(0)", "WaitForObject", "Cancel(7,7)", "CloseObject(0)"}},
        {"send options from the URL", opSend, "To=bob&Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession& s, ScriptedCore&) {
             // The options come from the URL alone, as the posted body does not name them. They
             // must reach the core server as Send(3), where the other rows get Send(0).
             s.pURLArgs = std::make_unique<CURLArgList>();
             s.pURLArgs->Parse("SendOptions=3", 65001);
         },
         202, "hi", {"Send(3)"}},
        {"send without a recipient is saved and refused", opSend, "Body=hi", Framing::kLength, nullptr, nullptr, 400,
         "hi", {"CloseObject(0)"}, {"Send("}},
        {"send the core server refuses", opSend, "To=bob&Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.sendResult = 1030; }, 403, "hi",
         {"Send(0)", "CloseObject(0)"}},
        {"fields the core server refused are not sent", opSend, "To=bob&Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.confirmResult = 1005; }, 500, "hi", {"ConfirmSent"},
         {"Send("}},
        {"send opening a confirmation", opSend, "To=bob&Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) {
             // With an event queued and an object for the user to open, the answer is a redirect
             // instead of the 202, and the close is CloseObject(1200) instead of CloseObject(0).
             c.events = {{52, 0}};
             c.openedForUser = 9;
         },
         302, "hi", {"Send(0)", "OpenUnsolicited", "CloseObject(1200)"}},
        {"an access list sent before the close", opFormSave, "Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.item.ObjType = 11; }, 202, "hi",
         {"SendACLHeader", "CloseObject(0)"}},
        {"an access list the core server refuses", opFormSave, "Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) {
             // Type 11 brings in the SendACLHeader step before the close. When that step is
             // refused the item must not be closed, so this row bars CloseObject, while the row
             // above wants both calls in order.
             c.item.ObjType = 11;
             c.aclResult = 1030;
         },
         403, "hi", {"SendACLHeader"}, {"CloseObject"}},
        {"close refused", opFormSave, "Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.closeResult = 1030; }, 403, "hi"},
        {"empty body", opFormSave, "", Framing::kLength, nullptr, nullptr, 500, kUnchanged, {}, {"CloseObject"}},
        {"no body at all", opFormSave, "", Framing::kNone, nullptr, nullptr, 500, kUnchanged, {}, {"CloseObject"}},
        {"not a form", opFormSave, "Body=x", Framing::kLength, "text/plain", nullptr, 500, kUnchanged, {},
         {"CloseObject"}},
        {"no content type", opFormSave, "Body=x", Framing::kLength, "", nullptr, 500, kUnchanged},
        {"a multipart body", opFormSave,
         "pre\r\n--b\r\nContent-Disposition: form-data; name=\"Body\"\r\n\r\nline one\r\nline two\r\n--b--\r\n",
         Framing::kLength, "multipart/form-data; boundary=b", nullptr, 202, "line one\rline two"},
        {"a multipart body in chunks, quoted boundary", opSend,
         "--a b\r\nContent-Disposition: form-data; name=\"To\"\r\n\r\nbob\r\n--a b\r\n"
         "Content-Disposition: form-data; name=\"Body\"\r\n\r\nhi\r\n--a b--",
         Framing::kChunked, "multipart/form-data; boundary=\"a b\"", nullptr, 202, "hi",
         {"UpdateRecipientName", "Send(0)"}},
        {"a multipart field only its first line", opFormSave,
         "--b\r\nContent-Disposition: form-data; name=\"BodyType\"\r\n\r\nTEXT\r\nHTML\r\n--b\r\n"
         "Content-Disposition: form-data; name=\"Body\"\r\n\r\n<b>x</b>\r\n--b--",
         Framing::kLength, "multipart/form-data; boundary=b", nullptr, 202, "<b>x</b>"},
        {"a multipart body text the core server refuses stops the reading", opSend,
         "--b\r\nContent-Disposition: form-data; name=\"Body\"\r\n\r\none\r\ntwo\r\n--b\r\n"
         "Content-Disposition: form-data; name=\"To\"\r\n\r\nbob\r\n--b--",
         Framing::kLength, "multipart/form-data; boundary=b",
         [](ReceptionSession&, ScriptedCore& c) { c.bodyTextResult = 1030; }, 500, "", {"ClearBodyText"},
         {"UpdateRecipientName", "Send(", "CloseObject"}},
        {"a multipart file part becomes an attachment under its last path element", opFormSave,
         "--b\r\nContent-Disposition: form-data; name=\"Attachment\"; filename=\"../../notes.txt\"\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--\r\n--b\r\n"
         "Content-Disposition: form-data; name=\"Attachment\"; filename=\"\"\r\n\r\nskipped\r\n--b\r\n"
         "Content-Disposition: form-data; name=\"Body\"\r\n\r\nsee it\r\n--b--",
         Framing::kLength, "multipart/form-data; boundary=b", nullptr, 202, "see it",
         {"NewAttachment(notes.txt,TEXT,0,", "UploadFile(12,9,1,1)", "UploadFile(13,0,0,1)", "UploadFile(13,0,0,0)",
          "AddBodyText"},
         {"UploadFile(12,7"},
         "", "",
         [](ReceptionSession&, ScriptedCore& c) { EXPECT_EQ(c.uploaded, "hello\r\n--"); }},
        {"a multipart boundary of 71 bytes", opFormSave, "--b--", Framing::kLength,
         "multipart/form-data; boundary=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr,
         400, kUnchanged, {}, {"CloseObject"}},
        {"a multipart body without a boundary", opFormSave, "--b--", Framing::kLength, "multipart/form-data", nullptr,
         400, kUnchanged, {}, {"CloseObject"}},
        {"multipart part headers without end", opFormSave,
         std::string("--b\r\nX: ") + std::string(9000, 'h') + "\r\n\r\nv\r\n--b--", Framing::kLength,
         "multipart/form-data; boundary=b", nullptr, 500, kUnchanged, {}, {"CloseObject"}},
        {"a damaged object", opFormSave, "Body=x", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.hasHeader = false; }, 500, kUnchanged},
        {"cut off mid-body", opFormSave, "Body=0123", Framing::kLengthShort, nullptr, nullptr, 0, kUnchanged, {},
         {"ClearBodyText", "CloseObject"}},
        {"2147483647 announced, 10 bytes sent", opFormSave, "Body=01234", Framing::kLengthHuge, nullptr, nullptr, 413,
         kUnchanged, {}, {"ClearBodyText", "CloseObject"}},
        {"a read-only object", opFormSave, "Subject=x&Body=y", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.rights = 0; }, 403, kUnchanged, {}, {"SetFormField", "Close"}},
        {"Latin-1 form into UTF-8", opFormSave, "Body=caf%E9&Charset=iso-8859-1", Framing::kLength, nullptr, nullptr,
         202, "caf\xC3\xA9"},
        {"unknown charset passes bytes", opFormSave, "Charset=x-none&Body=ab%0D%0Acd", Framing::kLength, nullptr,
         nullptr, 202, "ab\rcd"},
        {"a form said to be UTF-16 is read byte for byte", opFormSave, "Charset=utf-16&Subject=ab&Body=cd",
         Framing::kLength, nullptr, nullptr, 202, "cd"},
        {"signature appended", opFormSave, "Signature=1&Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.prefs[1109] = "-- Bob"; }, 202, "hi\r-- Bob"},
        {"HTML body through the translators", opFormSave, "BodyType=HTML&Body=%3Cp%3Ehi%3C%2Fp%3E", Framing::kLength,
         nullptr, nullptr, 202, "hi\r"},
        {"keys required, none posted", opFormSave, "Body=x", Framing::kLength, nullptr,
         [](ReceptionSession& s, ScriptedCore&) { s.settings.requireValidationKeys = 1; }, 403, kUnchanged, {},
         {"ClearBodyText", "Close"}},
        {"a key that was never issued", opFormSave, "VKey=1234ABCD&Body=x", Framing::kLength, nullptr,
         [](ReceptionSession& s, ScriptedCore&) { s.settings.requireValidationKeys = 1; }, 403, kUnchanged},
    };
    for (const PostCase& c : cases) Run(c);
}

// Covers what happens after the fields are applied: the body's style, and which page answers. For
// the account forms the answer hangs on the form's number, the result of the close and whether a
// form could be opened again.
TEST_F(FormReception, BodyStyleTemplateAnswerAndAccountForms) {
    // Builds a setup for one form number, return address and close result. The inner lambda
    // captures by value because it outlives this call; references to the parameters would dangle
    // by the time Run uses it. A null orig leaves OrigURL unset.
    auto form = [](int16_t id, const char* orig, ZPErr close) {
        return [=](ReceptionSession& s, ScriptedCore& c) {
            c.formID = uint16_t(id);
            c.closeResult = close;
            if (orig) s.templateVars.SetVar("OrigURL", orig);
        };
    };
    // For form 53, a close result of 0 redirects to OrigURL only if that stays on this site: an
    // address starting with two slashes names another host, so it gets the plain 202 and no
    // Location. Result 1101 asks for form 139 and redirects there, or answers 403 if that form
    // does not open. Result 1030 gives 403 as well, but the row does not ask for form 139.
    const std::vector<PostCase> cases = {
        {"a plain body gets the default style", opFormSave, "Body=hi", Framing::kLength, nullptr, nullptr, 202, "hi",
         {"AddBodyText", "ReplaceDocEdit", "CloseObject(0)"}},
        {"a posted font: the body's style is the form's", opFormSave, "FontName=Arial&Body=hi", Framing::kLength,
         nullptr, nullptr, 202, "hi", {"CloseObject(0)"}, {"ReplaceDocEdit"}},
        // No form template exists in this fixture: the loader's 404 shows that the form was asked
        // for in place of the 202.
        {"the form again as the answer", opFormSave, "ResponseType=Template&Body=hi", Framing::kLength, nullptr,
         nullptr, 404, "hi", {"CloseObject(0)"}, {}, "", "751501"},
        {"password changed: back where it came from", opFormSave, "Password=x", Framing::kLength, nullptr,
         form(53, "/Mailbox/?a=1", 0), 302, kUnchanged, {"CloseObject(0)", "Cancel(7,7)"}, {"OpenMemForm"},
         "Location: /Mailbox/?a=1"},
        {"password refused: its form again", opFormSave, "Password=x", Framing::kLength, nullptr,
         [&](ReceptionSession& s, ScriptedCore& c) {
             // Builds the common setup and runs it at once, then adds what only this row needs.
             form(139, "/Mailbox/", 1101)(s, c);
             // The number of the reopened form's object, which has to show up in the redirect as
             // "/__OBJID_12". The next row leaves it unset and gets 403 with no Location.
             c.memFormObj = 12;
         },
         302, kUnchanged, {"CloseObject(0)", "OpenMemForm(139)", "CloseObject(3600)"}, {}, "/__OBJID_12"},
        {"password refused, its form not reopened: a refusal, not a change", opFormSave, "Password=x",
         Framing::kLength, nullptr, form(53, "/Mailbox/", 1101), 403, kUnchanged, {"OpenMemForm(139)"}, {},
         "", "Location:"},
        {"password changed, sent back only into this site", opFormSave, "Password=x", Framing::kLength, nullptr,
         form(53, "//evil.example/", 0), 202, kUnchanged, {}, {}, "", "evil.example"},
        {"password change the server refused otherwise", opFormSave, "Password=x", Framing::kLength, nullptr,
         form(53, "/Mailbox/", 1030), 403, kUnchanged},
        {"self-registration refused, its form not reopened", opFormSave, "Password=x", Framing::kLength, nullptr,
         [&](ReceptionSession& s, ScriptedCore& c) {
             // The event is there but openedForUser is not set, so OpenUnsolicited is tried
             // without a form to show, and the refusal ends as 500.
             form(110, nullptr, 1105)(s, c);
             c.events = {{52, 0}};
         },
         500, kUnchanged, {"CloseObject(0)", "OpenUnsolicited"}},
        {"self-registration taken: its confirmation", opFormSave, "Password=x", Framing::kLength, nullptr,
         [&](ReceptionSession& s, ScriptedCore& c) {
             // Here the close succeeds and an object is there to open. The 404 is the missing
             // template again: it shows that the confirmation was asked for.
             form(110, nullptr, 0)(s, c);
             c.events = {{80, 0}};
             c.openedForUser = 9;
         },
         404, kUnchanged, {"CloseObject(0)", "OpenUnsolicited"}, {}, "", "751501"},
    };
    for (const PostCase& c : cases) Run(c);
}

// A text field of the item's row (a length-prefixed text), "" when it has none.
std::string RowText(const MLItem& item, uint16_t fieldID) {
    // The first byte of the value is the text's length and the text follows it, so the text starts
    // at p + 1. A missing field and an empty one both give "".
    uint16_t kind = 0;
    uint32_t length = 0;
    const uint8_t* p = MLItem::GetFieldValue(&item, fieldID, &kind, &length);
    return p && length ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : "";
}

// Checks the way back in its three places: a template variable after a refused send, the item's
// own row after a save, and the row of the object opened for the user after a send.
TEST_F(FormReception, WhereTheAnswerReturnsTo) {
    const std::vector<PostCase> cases = {
        {"a refused send returns to the request's path", opSend, "To=bob&Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) { c.sendResult = 1030; }, 403, "hi", {"Send(0)"}, {}, "", "",
         [](ReceptionSession& s, ScriptedCore&) {
             EXPECT_STREQ(s.templateVars.GetVar("SRVR_ERR_JUMP"), "/Mailbox/__Send");
         }},
        {"a saved item returns where its row says", opFormSave, "Body=hi", Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) {
             // The length byte 9 stands before the nine characters of "/Mailbox/". The 10 passed
             // below counts that byte and the text but leaves out the literal's closing zero.
             const uint8_t jump[] = "\x09/Mailbox/";
             MLItem::SetFieldData(&c.item, 700, 0, jump, 10);
         },
         202, "hi", {"CloseObject(0)"}, {}, "url=/Mailbox/"},
        {"the object opened for the user is told where the send came from", opSend, "To=bob&Body=hi",
         Framing::kLength, nullptr,
         [](ReceptionSession&, ScriptedCore& c) {
             c.events = {{52, 0}};
             c.openedForUser = 9;
         },
         302, "hi", {"OpenUnsolicited", "CloseObject(1200)"}, {}, "", "",
         [](ReceptionSession&, ScriptedCore& c) {
             // The request's path is stored without its leading slash: "/Mailbox/__Send" becomes
             // "Mailbox/__Send".
             EXPECT_EQ(RowText(c.item, 700), "Mailbox/__Send");
             EXPECT_EQ(RowText(c.item, 701), "");
         }},
    };
    for (const PostCase& c : cases) Run(c);
}

// The key exists only once the request's session does, so the body that carries it cannot be
// written into the row. It is put together in setup instead, which Run calls before the form is
// received.
TEST_F(FormReception, AnIssuedKeyServesOnce) {
    uint32_t key = 0;
    // Turns the key check on and hands the new key out through the captured variable, so that the
    // body can be printed with it.
    auto setup = [&key](ReceptionSession& s, ScriptedCore&) {
        s.settings.requireValidationKeys = 1;
        key = uint32_t(s.keys.NewKey(s.Host()));
    };
    char body[64];
    // The key is issued in the session of the request, and the body that carries it follows.
    PostCase c{"a valid key", opFormSave, "", Framing::kLength, nullptr, nullptr, 202, "x"};
    c.setup = [&](ReceptionSession& s, ScriptedCore& core) {
        setup(s, core);
        // Eight hex digits with leading zeros make the body 20 bytes long whatever the key is. Run
        // has already announced a length of 0 for the row's empty body, so the header has to be
        // set again below, or the form would count as empty.
        snprintf(body, sizeof body, "VKey=%08X&Body=x", key);
        // The body goes on the stream as it came.
        s.reqHeaders.Set("content-length", std::to_string(strlen(body)).c_str());
        mem->Add(body);
    };
    Run(c);
}

// The item must stay untouched when a body is too large, so neither the clearing of its text nor
// its close may be seen.
TEST_F(FormReception, BadInputIsRefusedAndTheItemUntouched) {
    // A chunked body of 10 MB in 1 KB chunks past the body limit is refused with 413.
    HTTPServerSettings saved = HTTPGetServerSettings();
    // The settings are shared by the whole process, so the old ones are kept and put back after
    // the two runs that need the small limit.
    HTTPServerSettings small = saved;
    small.maxBodyBytes = 1 << 20;
    HTTPSetServerSettings(small);
    // 10,485,765 bytes with "Body=", against a limit of 1,048,576. By length the excess is
    // announced in the header; in chunks no total is announced, so it can only show while reading.
    std::string big = "Body=" + std::string(10 << 20, 'a');
    Run({"10 MB chunked past the limit", opFormSave, big, Framing::kChunked, nullptr, nullptr, 413, kUnchanged, {},
         {"ClearBodyText", "CloseObject"}});
    Run({"10 MB by length past the limit", opFormSave, big, Framing::kLength, nullptr, nullptr, 413, kUnchanged, {},
         {"ClearBodyText", "CloseObject"}});
    // Reached even if a run above fails, because Run's checks do not end the test.
    HTTPSetServerSettings(saved);

    // A send with 1,000 recipients goes once with all of them.
    std::string many = "Body=x";
    // The same key is posted 1,000 times, from user0 to user999. Each one must add a recipient
    // rather than replace the last, which the count below confirms.
    for (int i = 0; i < 1000; i++) many += "&To=user" + std::to_string(i);
    Run({"1,000 recipients", opSend, many, Framing::kLength, nullptr, nullptr, 202, "x", {"Send(0)"}});
    EXPECT_EQ(lastRecipients, 1000);

    // Script in an HTML body never reaches the item's text.
    Run({"HTML with script", opFormSave,
         "BodyType=HTML&Body=%3Cp%3Eok%3C%2Fp%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", Framing::kLength, nullptr,
         nullptr, 202, "ok\r"});
}

// The two predicates differ. The first asks whether a kind of key changes the item at all; the
// second, whether this key is refused on a read-only item, given the form and the field.
TEST(FormKeys, ChangingKindsAndReadOnlyExceptions) {
    for (uint32_t k : std::initializer_list<uint32_t>{kKeyVKey, kKeyOrigURL, kKeyClose, kKeyCharset, kKeyKeepNames, kKeyMessageBox, kKeyBodyType,
                       kKeyFontName, kKeyQuit})
        EXPECT_FALSE(IsChangingFormKey(k)) << k;
    // kKeyNone, the kind of an unrecognised name, counts as changing.
    for (uint32_t k : std::initializer_list<uint32_t>{kKeyNone, kKeyTo, kKeyBody, kKeyFormField, uint32_t(kKeyHCFirst), uint32_t(kKeyHCLast)})
        EXPECT_TRUE(IsChangingFormKey(k)) << k;
    // The exceptions hold for one combination of form, kind and field. Field 1003 passes on form
    // 161 but not on form 2, and not on form 161 as a list field; field 8021 passes on form 163
    // but not on 11208. Charset passes even on form 2, as it changes nothing.
    struct Row {
        int16_t form;
        uint32_t kind;
        int16_t field;
        bool refused;
    } rows[] = {
        {161, kKeyFormField, 1003, false}, {163, kKeyFormField, 8021, false}, {11212, kKeyFormField, 1017, false},
        {161, kKeyFormField, 1001, true},  {161, kKeyListField, 1003, true},  {11208, kKeyFormField, 8087, false},
        {11208, kKeyFormField, 8021, true}, {2, kKeyFormField, 1003, true},   {2, kKeyCharset, 0, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(IsRefusedOnReadOnly(r.form, r.kind, r.field), r.refused) << r.form << "/" << r.kind << "/" << r.field;
}

// Without an object header, the object's page is the one passed in, 65001. With a header, the page
// stored there wins, and the incoming text is taken to be in it as well: both become 932.
TEST(FormCodePages, ObjectHeaderAndServerPages) {
    uint16_t incoming = 0, object = 0;
    ChooseFormCodePages(65001, nullptr, &incoming, &object);
    EXPECT_EQ(object, 65001);
    // 40 bytes is the least that holds the two-byte code page at offset 38.
    uint8_t header[40] = {};
    const uint16_t sjis = 932;
    memcpy(header + 38, &sjis, 2);
    ChooseFormCodePages(65001, header, &incoming, &object);
    EXPECT_EQ(object, 932);
    EXPECT_EQ(incoming, 932);
}

}  // namespace

namespace {

// The arguments a list still holds, in order.
std::string ArgNames(const CURLArgList& list) {
    std::string out;
    for (int32_t i = 0; i < list.Count(); i++) out += (i ? "," : "") + std::string(list.Nth(i)->name);
    return out;
}

// A form field in the URL is taken out of the list whether or not it is applied, so nothing later
// meets it again. "Flag" and "Type" are no form keys and stay, in their order. Dropping is silent
// here: what shows is that the subject never reaches the core server.
TEST(FormURLArguments, AppliedRefusedAndLeft) {
    struct Row {
        const char* name;
        const char* query;
        uint32_t rights;
        bool keysRequired;
        const char* left;      // the arguments left in the list
        bool subjectWritten;   // the subject reached the core server
    } rows[] = {
        {"fields applied and taken out", "Subject=Hi&Flag&Type=all", 0x20, false, "Flag,Type", true},
        {"no change on a read-only item, the field dropped", "Subject=Hi&Charset=utf-8", 0, false, "", false},
        {"keys required and none given: dropped", "Subject=Hi&Type=all", 0x20, true, "Type", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        formtest::FormSession f;
        // Bit 0x20 is the right to change the item; the row with 0 is the read-only one.
        f.core->rights = r.rights;
        f.s.settings.requireValidationKeys = r.keysRequired;
        f.s.pURLArgs = std::make_unique<CURLArgList>();
        f.s.pURLArgs->Parse(r.query, 65001);
        ProcessURLForm(f.s, nullptr);
        EXPECT_EQ(ArgNames(*f.s.pURLArgs), r.left);
        const std::string calls = f.core->Calls();
        EXPECT_EQ(calls.find("4869") != std::string::npos, r.subjectWritten) << calls;  // "Hi" in hex
    }
}

}  // namespace

namespace {

// A session without a core-server connection holds no validation keys: none is issued, none
// accepted, and a form that needs one is refused before any field is applied.
TEST(FormKeysWithoutConnection, NoTableNoKeyAndTheFormRefused) {
    // This session does not replace CoreVKeyTable as ReceptionSession does, so the lookup gives
    // null, and issuing or accepting a key has to cope with that.
    formtest::FormSession f;
    EXPECT_EQ(f.s.CoreVKeyTable(), nullptr);
    EXPECT_EQ(f.s.GetVKey(false), 0u);
    EXPECT_FALSE(f.s.AcceptVKey(0x1234ABCD));
    f.s.settings.requireValidationKeys = 1;
    FormOpRecord op;
    const std::string body = "VKey=1234ABCD&Subject=x&Body=y";
    // The key is well formed and comes first in the body, yet without a table it cannot be
    // accepted. The refusal must come before Subject and Body are applied, which the next two
    // checks confirm from the call record and the item's text.
    EXPECT_EQ(ApplyURLEncodedForm(f.s, &op, body.data(), body.size()), kFormNeedsVKey);
    EXPECT_EQ(f.core->Calls().find("SetFormField"), std::string::npos) << f.core->Calls();
    EXPECT_EQ(f.core->body, "the body as it was");
}

}  // namespace
