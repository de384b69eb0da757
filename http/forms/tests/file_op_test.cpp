// File operations posted end to end over a scripted core server: the body's objects, users,
// command, parameter and texts collected, the command run on every target (or on the entries a
// filter picks, each once), and the answer the browser gets. Each row is one POST; a failing row
// prints its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/vkey_table.h"
#include "scripted_core.h"
#include "scripted_file_ops.h"
#include "session_fixture.h"

namespace fileoptest {

using formtest::ScriptedCore;

using formtest::ScriptedFileOps;

// A session whose validation keys are a table of the test's.
class FileOpSession : public formtest::SchemaSession {
  public:
    // The session owns the table that CoreVKeyTable hands out by pointer, so the pointer holds for
    // as long as the session lives and no two cases share keys.
    CVKeyTable keys;
    CVKeyTable* CoreVKeyTable() override { return &keys; }
    // The id has to agree with the objID that Post gives the scripted core and with the ObjID of
    // the items Row builds. It is the 7 at the end of expected calls such as DeleteObject(1@7).
    int16_t CoreCurrentObjID() override { return 7; }
    const char* Host() { return GetSiteHostName(); }
};

// Builds a list entry of folder 7. The index is its position, which targets and reorders are
// expressed in, while the number goes into field 1100, the field the filter test selects on. The
// two are independent: Row(3, 1) is the fourth entry and carries the value 1. A deleted row keeps
// its index but has flag 0x80 set, and the tests expect it to be skipped both as a target and when
// rows are counted.
MLItem Row(int32_t index, int32_t number, bool deleted = false) {
    MLItem m;
    m.Index = index;
    m.ObjID = 7;
    m.ObjType = 4;
    if (deleted) m.itemFlags |= 0x80;
    MLItem::SetFieldLong(&m, 1100, number);
    return m;
}

// One POST and what must come of it. The body is sent as it stands, so its separators and escapes
// are part of the case. The last three members have defaults, so a row that needs no scripting can
// stop after its calls.
struct FileOpCase {
    const char* name;
    std::string body;
    int status;
    std::vector<std::string> calls;  // made in this order (others may come between)
    // Pieces of calls that may not appear anywhere in the record, whatever their place. A prefix
    // is enough: "MoveObject(7,2" bars a move of entry 2 to any destination, while "MoveObject"
    // bars moves altogether.
    std::vector<std::string> notCalls = {};
    // Runs after the session and both scripted cores are in place and just before the body is
    // processed, so it can script the server or change the session's settings for this case.
    std::function<void(FileOpSession&, ScriptedFileOps&)> setup = nullptr;
    // Runs after the answer has been produced, for results that are not calls, such as the
    // variables set for the page.
    std::function<void(FileOpSession&, ScriptedFileOps&)> check = nullptr;
};

// Fixture for the file operation POSTs. Post builds the request and processes it; Run compares the
// result with a table row. Tests that need to count or parse the calls use Post directly and look
// at the recorded calls themselves.
class FileOps : public httptest::OperationTest {
  protected:
    // One POST of the body to the folder's "__FileOp": the answer's status, and the calls.
    int Post(FileOpSession& s, ScriptedFileOps*& ops, const std::string& body,
             const std::function<void(FileOpSession&, ScriptedFileOps&)>& setup) {
        StartRequest(s, "POST", "/Mail/__FileOp");
        // The folder's id is set while the test still holds the core, because the session takes
        // ownership of it in SetFormCore.
        auto core = std::make_unique<ScriptedCore>(s);
        core->objID = 7;
        SetFormCore(s, std::move(core));
        auto owned = std::make_unique<ScriptedFileOps>(s);
        // The raw pointer is taken before the move, since the unique_ptr is empty after it. The
        // session owns the object from then on, so the caller may use ops only while its session
        // is alive; that is why the session is passed in rather than created here.
        ops = owned.get();
        SetFileOpCore(s, std::move(owned));
        BeginFormRequest(s);
        // The operation is set directly, so the test starts at the reception of the body and does
        // not depend on how the URL was mapped to an operation.
        s.curOp = opFileOp;
        s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
        // The length is that of the encoded body, with escapes counted as the characters sent:
        // "m1%3Bm3" counts as 7, not as the 5 characters it decodes to.
        s.reqHeaders.Set("content-length", std::to_string(body.size()).c_str());
        mem->Add(body);
        mem->Hold(false);
        // This has to come after the defaults above, which it may override, and before the body is
        // received, because the commands run during that call.
        if (setup) setup(s, *ops);
        ReceiveHTTPMailData(s, 0, 0);
        return Status(mem->Output());
    }
    // Makes a new session and new scripted servers for the row, so failures, open items and events
    // scripted by one row cannot reach the next. The expectations do not abort, so one run reports
    // every mismatch of the row.
    void Run(const FileOpCase& c) {
        SCOPED_TRACE(c.name);
        FileOpSession s;
        ScriptedFileOps* ops = nullptr;
        const int status = Post(s, ops, c.body, c.setup);
        EXPECT_EQ(status, c.status) << mem->Output().substr(0, 600);
        const std::string calls = ops->Calls();
        // Search position in the joined call text. It moves past each match, so expected calls
        // must come in order and a call listed twice must have been made twice, as with the two
        // CloseObject(1200) of a page test below.
        size_t at = 0;
        for (const std::string& want : c.calls) {
            const size_t found = calls.find(want, at);
            EXPECT_NE(found, std::string::npos) << "no " << want << " (in order) in " << calls;
            // A missing call leaves the position where it was, so the calls expected after it are
            // still looked for from the last match and one gap does not make the rest fail.
            if (found != std::string::npos) at = found + want.size();
        }
        // The search starts at the beginning each time, so a forbidden call is found even when it
        // came before the expected ones.
        for (const std::string& never : c.notCalls) EXPECT_EQ(calls.find(never), std::string::npos) << never << " in " << calls;
        // Holds for refused requests as well: whatever the status, the operation must have been
        // brought to its end.
        EXPECT_EQ(s.curOp, opDone);
        if (c.check) c.check(s, *ops);
    }
};

// The command of a body, as the listing's form posts it.
std::string Cmd(int command) { return "1001_LONG=" + std::to_string(command); }

// Targets named m1, m2 and so on stand for the entries with those indexes, and /Archive opens as
// object 9, while /Mail is folder 7 itself, which turns a move into a reorder. Some rows pin down
// a conversion: colour 3 is stored as 768, which is 3 times 256. Moves posted as m1;m3;m2 must be
// made as 3, 2, 1. A new group calendar gets a separate SetListField for its name only when the
// posted name is not a default one.
TEST_F(FileOps, EachCommandOnItsTargets) {
    const std::vector<FileOpCase> cases = {
        {"delete two, separated by ;", Cmd(144) + "&To=m1%3Bm3", 202,
         {"Register(60,-1)", "DeleteObject(1@7)", "DeleteObject(3@7)", "CloseObjectRequest(7)", "Cancel(60,-1)"}},
        {"delete one a line, a trailing slash and blanks", Cmd(144) + "&To=m1%0D%0A++m2%2F%0Am4", 202,
         {"DeleteObject(1@7)", "DeleteObject(2@7)", "DeleteObject(4@7)"}},
        {"names of the site's paths", Cmd(144) + "&To=%2FMail%2Fm5", 202, {"DeleteObject(5@7)"}},
        {"a name that names nothing is passed over", Cmd(144) + "&To=m1;nothing;m2", 202,
         {"DeleteObject(1@7)", "DeleteObject(2@7)"}},
        {"copy into a folder", Cmd(273) + "&To=m1;m2&1002_STRING=%2FArchive", 202,
         {"OpenDestination(/Archive)", "CopyObject(7,1,9,-1,1)", "CopyObject(7,2,9,-1,1)", "SetOpenObject(9)",
          "CloseObjectRequest(9)", "CloseObjectRequest(7)"}},
        {"move into a folder", Cmd(274) + "&To=m2&1002_STRING=%2FArchive", 202, {"MoveObject(7,2,9,-1)"}},
        {"entries leave their folder last to first", Cmd(274) + "&To=m1;m3;m2&1002_STRING=%2FArchive", 202,
         {"MoveObject(7,3,9,-1)", "MoveObject(7,2,9,-1)", "MoveObject(7,1,9,-1)"}},
        {"move of an item open elsewhere closes it first", Cmd(274) + "&To=m2&1002_STRING=%2FArchive", 202,
         {"CloseItemRequest(7,2)", "MoveObject(7,2,9,-1)"}, {},
         [](FileOpSession&, ScriptedFileOps& o) { o.openItems[{7, 2}] = 12; }},
        {"move of an item another session holds is refused", Cmd(274) + "&To=m2;m3&1002_STRING=%2FArchive", 409,
         {"MoveObject(7,3,9,-1)"}, {"CloseItemRequest", "MoveObject(7,2"},
         [](FileOpSession&, ScriptedFileOps& o) {
             // Entry 2 of folder 7 is open as object 12. In the row before, that alone leads to a
             // close and then the move; here the reference below makes the difference.
             o.openItems[{7, 2}] = 12;
             // One reference from elsewhere to object 12 is enough to refuse entry 2 without
             // trying to close it. Entry 3 is still moved, yet the answer is 409.
             o.otherRefs[12] = 1;
         }},
        {"move of the current object is refused", Cmd(274) + "&To=m2;m3&1002_STRING=%2FArchive", 409,
         {"MoveObject(7,3,9,-1)"}, {"MoveObject(7,2"},
         [](FileOpSession&, ScriptedFileOps& o) {
             o.openItems[{7, 2}] = 12;
             // Object 12 is now the one the session itself stands in, which refuses the move with
             // no reference from another session. Entry 3 is again moved all the same.
             o.current = 12;
         }},
        {"reorder two rows down, a deleted row not counted", Cmd(274) + "&To=m1&1002_STRING=%2FMail&1002_LONG=2", 202,
         {"ReorderObject(1,4)"}, {"MoveObject"},
         [](FileOpSession&, ScriptedFileOps& o) {
             // Six rows, with row 2 deleted. From row 1, two steps down pass over row 2, count row
             // 3 as the first and row 4 as the second, hence ReorderObject(1,4); counting the
             // deleted row would give 3.
             for (int i = 0; i < 6; i++) o.rows.push_back(Row(i, i, i == 2));
         }},
        {"reorder past the end", Cmd(274) + "&To=m1&1002_STRING=%2FMail&1002_LONG=9", 202, {"ReorderObject(1,2)"}, {},
         [](FileOpSession&, ScriptedFileOps& o) {
             // Rows 0 to 2 with nine steps asked for: the move is cut short at the last row, 2,
             // and is not refused. Only a move that would leave the entry where it is, as in the
             // next row, gives 409.
             for (int i = 0; i < 3; i++) o.rows.push_back(Row(i, i));
         }},
        {"reorder with nowhere to go", Cmd(274) + "&To=m0&1002_STRING=%2FMail&1002_LONG=-1", 409, {},
         {"ReorderObject", "MoveObject"},
         [](FileOpSession&, ScriptedFileOps& o) { o.rows.push_back(Row(0, 0)); }},
        {"link into a folder", Cmd(170) + "&To=m2&1002_STRING=%2FArchive", 202, {"LinkObject(7,2,9,-1)"}},
        {"subscribe without a destination", Cmd(170) + "&To=m2", 202, {"SubscribeItem(7,2,-)"}, {"OpenDestination"}},
        {"rename", Cmd(244) + "&To=m3&1002_STRING=Notes", 202, {"SetItemName(Notes,3@7)"}},
        {"rename without a name", Cmd(1000) + "&To=m3;m4", 400, {}, {"SetItemName"}},
        {"mark unread", Cmd(167) + "&To=m3&1002_LONG=1", 202, {"Unread(7,3,1)"}},
        {"select", Cmd(100) + "&To=m3&1002_LONG=2&1004_LONG=8010", 202, {"Select(7,3,1,8010)"}},
        {"send and unsend", Cmd(152) + "&To=m3", 202, {"SendItem(7,3,0,0,0)"}},
        {"unsend", Cmd(155) + "&To=m3", 202, {"Unsend(7,3)"}},
        {"approve", Cmd(175) + "&To=m3&1003_LONG=5", 202, {"ApproveItem(7,3,5)"}},
        {"watch", Cmd(935) + "&To=m3&1002_LONG=1", 202, {"WatchObject(7,3,1)"}},
        {"undelete", Cmd(366) + "&To=m3", 202, {"UndeleteObject(3@7)"}},
        {"colour", Cmd(427) + "&To=m3&1002_LONG=3", 202, {"SetListField(3,8044,14,768@7)"}},
        {"a number field", Cmd(7000) + "&To=m3&1002_LONG=42&1004_LONG=1100", 202, {"SetListField(3,1100,14,42@7)"}},
        {"a text field on two", Cmd(7001) + "&To=m3;m4&1002_STRING=hi&1004_LONG=1200", 202,
         {"SetListField(3,1200,0,hi@7)", "SetListField(4,1200,0,hi@7)"}},
        {"a text field without its field id", Cmd(7001) + "&To=m3&1002_STRING=hi", 202, {}, {"SetListField"}},
        {"new folder", Cmd(140) + "&1002_STRING=Projects&1002_LONG=7", 202,
         {"CreateObject(2,Projects,0,7)", "CloseObject(-1)"}},
        {"new chat", Cmd(233) + "&1002_STRING=Talk", 202, {"CreateObject(14,Talk,0,0)"}},
        {"new group calendar under its default name", Cmd(383) + "&1002_STRING=new+group+calendar", 202,
         {"CreateObject(1,new group calendar,28,24011)", "CloseObject(-1)"}, {"SetListField"}},
        {"new group calendar under its localised name", Cmd(383) + "&1002_STRING=Neuer+Gruppenkalender", 202,
         {"CreateObject(1,Neuer Gruppenkalender,28,24011)"}, {"SetListField"}},
        {"new group calendar renamed", Cmd(383) + "&1002_STRING=Team", 202,
         {"CreateObject(1,-,28,24011)", "WaitForObject", "CloseObject(-1)", "SetListField(0,7,0,Team@7)"}},
        {"new contact database with its own icon", Cmd(246) + "&1002_LONG=99", 202, {"CreateObject(1,-,7,99)"}},
        {"new conference", Cmd(171), 202, {"CreateObject(1,-,0,0)"}},
        {"broadcast", Cmd(208) + "&1002_STRING=Going+down", 202, {"Broadcast(Going down)"}},
        {"administration codes", Cmd(215), 202, {"AdminCommand(2)"}},
        {"audit by user number", Cmd(213) + "&Cc=42", 202, {"AuditUser(42)"}},
        {"audit without a user", Cmd(828) + "&To=m1", 202, {"AdminCommand(0)"}},
        {"audit of an item needs its targets", Cmd(828), 400, {}, {"AdminCommand"}},
        {"delete a user by name", Cmd(203) + "&Cc=bob%0Acarol", 202, {"DeleteUser(0,bob)", "DeleteUser(0,carol)"}},
        {"delete a user by number", Cmd(203) + "&Cc=17&1002_LONG=1", 202, {"DeleteUser(17,-)"}},
        {"log off by name", Cmd(218) + "&Cc=bob", 202, {"LogoffUser(bob)"}},
        {"run a rule named by its text", Cmd(481) + "&To=m2&1002_STRING=Spam", 202, {"Send(2,32,10,77)", "WaitForObject"},
         {},
         [](FileOpSession&, ScriptedFileOps& o) {
             // Two rules, told apart by the second part of the key. The posted name "Spam" matches
             // the text at index 1, and the 77 stored there under 13308 becomes the last argument
             // of Send. The next rows show the other ways: a name without a match gives 404, and a
             // number posted as 1002_LONG is sent directly.
             o.numbers[{13303, 0}] = 1;
             o.numbers[{13303, 1}] = 1;
             o.texts[{13301, 0}] = "Ham";
             o.texts[{13301, 1}] = "Spam";
             o.numbers[{13308, 1}] = 77;
         }},
        {"a rule not found", Cmd(482) + "&To=m2&1002_STRING=Nope", 404, {}, {"Send("}},
        {"unsolicited opens named for the page", Cmd(482) + "&To=m2&1002_LONG=5", 202,
         {"Send(2,32,0,5)", "OpenUnsolicited(12)", "CloseObject(1200)", "CloseObjectRequest(7)", "OpenUnsolicited(15)"},
         {},
         [](FileOpSession&, ScriptedFileOps& o) {
             // Two events 52 go with two objects, 12 and 15. The expected calls place the opening
             // of 12 before the request to close the folder and that of 15 after it, so both
             // moments have to add to the same list, which ends as "12;15".
             o.events = {{52, 0}, {52, 0}, {9999, 0}};
             o.unsolicited = {12, 15};
         },
         [](FileOpSession&, ScriptedFileOps& o) { EXPECT_EQ(o.vars["SRVR_ERR_UNSOL_OPENS"], "12;15"); }},
    };
    for (const FileOpCase& c : cases) Run(c);
}

// An object the core server opens to be shown at once (event 53) while a command runs from a form
// that names the page to return to (the request's container of form 11208, with field 700): that
// page's address gets the object's (and "/__FormEdit" for a document), and the object is not
// named among the unsolicited opens; from a container of another form, or without field 700, it
// is taken like any object opened for the user.
TEST_F(FileOps, ObjectsToShowAtOnceJoinTheFormsPage) {
    // Makes a setup that scripts object 12 as the one to show. The arguments are the form of the
    // container, the page's address for field 700 (null leaves the field out) and the type of
    // object 12, where 22 is the document case. The returned function copies its arguments, so it
    // can outlive this call in the table.
    auto shown = [](uint16_t form, const char* back, uint16_t type = 4) {
        return [=](FileOpSession&, ScriptedFileOps& o) {
            // The request's own item names object 3 as its container, and the item stored under 3
            // below supplies the form and field 700 for it.
            o.self.ObjID = 3;
            MLItem container;
            container.FormID = form;
            if (back) {
                uint8_t text[64];
                // The field's value is a length byte followed by the characters, without a closing
                // zero. "/Mail/Pick" is stored as 11 bytes, a 10 and then the ten characters,
                // which is why the size passed is one more than the length. The buffer limits the
                // address to 63 characters.
                text[0] = uint8_t(strlen(back));
                memcpy(text + 1, back, text[0]);
                MLItem::SetFieldData(&container, 700, 0, text, size_t(text[0]) + 1);
            }
            o.items[3] = container;
            o.types[12] = type;
            o.events = {{53, 0}, {9999, 0}};
            o.unsolicited = {12};
        };
    };
    // Checks the list of unsolicited opens. An empty list means the object was joined to the
    // page's address; "12" means it was left to be named like other opened objects.
    auto listed = [](const char* ids) {
        return [=](FileOpSession&, ScriptedFileOps& o) { EXPECT_EQ(o.vars["SRVR_ERR_UNSOL_OPENS"], ids); };
    };
    // The first two rows give the page without and with a closing slash, and both must produce
    // exactly one slash before obj12. In the rows that fall back, the status stays 202: failing to
    // reach the page does not fail the command.
    const std::vector<FileOpCase> cases = {
        {"a message shown from the form's page", Cmd(144) + "&To=m1", 202,
         {"DeleteObject(1@7)", "CloseObjectRequest(7)", "OpenUnsolicited(12)", "WaitForObject", "OpenObject(3)",
          "SetItemText(700,/Mail/Pick/obj12@3)", "CloseObject(1200)", "CloseObject(1200)", "Cancel(60,-1)"},
         {}, shown(11208, "/Mail/Pick"), listed("")},
        {"a document shown from the form's page", Cmd(144) + "&To=m1", 202,
         {"OpenObject(3)", "SetItemText(700,/Mail/Pick/obj12/__FormEdit@3)"}, {}, shown(11208, "/Mail/Pick/", 22),
         listed("")},
        {"a container of another form", Cmd(144) + "&To=m1", 202, {"OpenUnsolicited(12)", "OpenObject(3)"},
         {"SetItemText"}, shown(141, "/Mail/Pick"), listed("12")},
        {"a form without its page", Cmd(144) + "&To=m1", 202, {"OpenUnsolicited(12)", "CloseObject(1200)"},
         {"SetItemText"}, shown(11208, nullptr), listed("12")},
        {"a container that does not open", Cmd(144) + "&To=m1", 202, {"OpenUnsolicited(12)", "OpenObject(3)"},
         {"SetItemText"},
         [=](FileOpSession& s, ScriptedFileOps& o) {
             // Starts from the setup that works and adds one failure, so the refused OpenObject is
             // the only difference from the first row. The call is still recorded, but no text may
             // be set after it.
             shown(11208, "/Mail/Pick")(s, o);
             o.failing["OpenObject"] = 1005;
         },
         listed("12")},
    };
    for (const FileOpCase& c : cases) Run(c);
}

// Two kinds of refusal. Bad input is answered with 400, or 403 without keys, before any target is
// touched, so those rows forbid the command's call. An error of the core server is turned into a
// status after the call was made: 1030 becomes 403, 1081 becomes 404, 1005 and 1014 become 500.
// One failing target does not stop the others, as the delete of m1, m2 and m3 shows.
TEST_F(FileOps, RefusalsAndBadInput) {
    const std::vector<FileOpCase> cases = {
        {"delete without targets", Cmd(144), 400, {}, {"DeleteObject", "Register"}},
        {"only names that name nothing", Cmd(144) + "&To=x;y", 400, {}, {"DeleteObject"}},
        {"filtered delete without targets, filter or text does nothing", Cmd(299), 202, {"CloseObjectRequest(7)"},
         {"DeleteObject"}},
        {"copy without a destination", Cmd(273) + "&To=m1", 400, {}, {"CopyObject"}},
        {"move to a destination that does not open", Cmd(274) + "&To=m1&1002_STRING=%2FGone", 404,
         {"OpenDestination(/Gone)"}, {"MoveObject"},
         [](FileOpSession&, ScriptedFileOps& o) { o.destinationResult = 1081; }},
        {"a command not in the table ends after its first target", Cmd(999) + "&To=m1;m2", 400, {},
         {"DeleteObject", "MoveObject"}},
        {"a folder moved into itself: the core server's refusal", Cmd(274) + "&To=m4&1002_STRING=%2FArchive", 500,
         {"MoveObject(7,4,9,-1)"}, {},
         [](FileOpSession&, ScriptedFileOps& o) { o.failing["MoveObject"] = 1014; }},
        {"a refusal among successes is the answer", Cmd(144) + "&To=m1;m2;m3", 500,
         {"DeleteObject(1@7)", "DeleteObject(2@7)", "DeleteObject(3@7)"}, {},
         [](FileOpSession&, ScriptedFileOps& o) { o.failingExact["DeleteObject(2@7)"] = 1005; }},
        {"no right", Cmd(144) + "&To=m1", 403, {"DeleteObject(1@7)"}, {},
         [](FileOpSession&, ScriptedFileOps& o) { o.failing["DeleteObject"] = 1030; }},
        {"the container of a target does not open", Cmd(144) + "&To=m1;m2", 500, {"OpenObject(7)"},
         {"DeleteObject"},
         [](FileOpSession&, ScriptedFileOps& o) {
             // With object 3 current, folder 7 has to be opened before its entries can be deleted.
             // In the other rows it is current already, and this failure would not be met.
             o.current = 3;
             o.failing["OpenObject"] = 1005;
         }},
        {"keys required, none posted", Cmd(144) + "&To=m1", 403, {}, {"DeleteObject", "Register"},
         [](FileOpSession& s, ScriptedFileOps&) { s.settings.requireValidationKeys = 1; }},
        {"a filter that does not read", Cmd(273) + "&1005_STRING=%28%28%28&1002_STRING=%2FArchive", 400, {},
         {"CopyObject"}},
    };
    for (const FileOpCase& c : cases) Run(c);
}

// The body has no To field, so the targets come from the filter alone. A filter that matches
// nothing is still a success with no copies, unlike a filter that cannot be read, which gives 400.
TEST_F(FileOps, AFilteredCopyCopiesEachItemOnce) {
    struct Row_ {
        const char* name;
        const char* filter;
        std::vector<int> copied;
    };
    const std::vector<Row_> rows = {
        {"two of five", "1100_(1)", {1, 3}},
        {"a filter matching nothing", "1100_(7)", {}},
        {"the last row matches", "1100_(2)", {4}},
    };
    for (const Row_& r : rows) {
        SCOPED_TRACE(r.name);
        FileOpSession s;
        ScriptedFileOps* ops = nullptr;
        const std::string body = Cmd(273) + "&1002_STRING=%2FArchive&1005_STRING=" + r.filter;
        const int status = Post(s, ops, body, [](FileOpSession&, ScriptedFileOps& o) {
            // Values of field 1100 by index: 1100_(1) picks entries 1 and 3, 1100_(2) picks entry
            // 4, and 1100_(7) picks none.
            const int numbers[] = {0, 1, 0, 1, 2};
            for (int i = 0; i < 5; i++) o.rows.push_back(Row(i, numbers[i]));
            o.rows.push_back(Row(5, 1, true));  // deleted in this session: not a target
        });
        EXPECT_EQ(status, 202) << mem->Output().substr(0, 400);
        std::vector<int> copied;
        for (const std::string& c : ops->calls)
            if (c.rfind("CopyObject(7,", 0) == 0) copied.push_back(atoi(c.c_str() + 13));
        EXPECT_EQ(copied, r.copied) << ops->Calls();
    }
}

// The names m0 to m9999 make a To field of 58,889 characters, well past the decoder's 16 KB step,
// so a name cut at a step would show up as a missing delete.
TEST_F(FileOps, TenThousandTargets) {
    std::string names;
    for (int i = 0; i < 10000; i++) names += (i ? ";m" : "m") + std::to_string(i);
    FileOpSession s;
    ScriptedFileOps* ops = nullptr;
    const int status = Post(s, ops, Cmd(144) + "&To=" + names, nullptr);
    EXPECT_EQ(status, 202);
    size_t deletes = 0;
    for (const std::string& c : ops->calls) deletes += c.rfind("DeleteObject(", 0) == 0;
    EXPECT_EQ(deletes, 10000u) << ops->calls[ops->calls.size() - 3];
    // The registration made before the first delete must be cancelled as the very last call,
    // however many targets there were.
    EXPECT_EQ(ops->calls.back(), "Cancel(60,-1)");
}

// A URL-encoded field past the 16 KB the percent decoder holds at a time is read whole, its
// escapes cut by no step.
TEST_F(FileOps, LongFieldsAreDecodedWhole) {
    FileOpSession s;
    StartRequest(s, "POST", "/Mail/m1/__FormSave");
    auto owned = std::make_unique<ScriptedCore>(s);
    // The reference is taken before ownership moves to the session. The object itself stays where
    // it is, so the reference remains good for the checks at the end, while the session lives.
    ScriptedCore& core = *owned;
    SetFormCore(s, std::move(owned));
    BeginFormRequest(s);
    s.curOp = opFormSave;
    std::string want, encoded;
    // Every third piece is a two-byte character sent as six characters, the others are plain "ab".
    // That gives 18,000 bytes of text from 30,000 encoded ones, in a pattern of 10 characters. A
    // cut 16,384 characters into the value falls at place 4 of the pattern, right after the second
    // percent sign, so it would split %A9.
    for (int i = 0; i < 9000; i++) {
        want += i % 3 ? "ab" : "\xC3\xA9";
        encoded += i % 3 ? "ab" : "%C3%A9";
    }
    const std::string body = "Body=" + encoded;
    s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
    s.reqHeaders.Set("content-length", std::to_string(body.size()).c_str());
    mem->Add(body);
    mem->Hold(false);
    ReceiveHTTPMailData(s, 0, 0);
    EXPECT_EQ(Status(mem->Output()), 202);
    // The lengths are compared first because a failure then prints two numbers. The comparison of
    // the contents below reports only that they differ, without printing 18,000 bytes twice.
    EXPECT_EQ(core.body.size(), want.size());
    EXPECT_TRUE(core.body == want);
}

// Checks the two table lookups without a session. Command 299 is among those that need no targets,
// which is why the filtered delete without any is answered with 202 above and not with 400.
TEST(FileOpTable, TargetsAndDestinations) {
    for (int32_t c : {140, 171, 203, 208, 213, 214, 215, 216, 217, 218, 220, 223, 224, 233, 246, 299, 383, 384, 385})
        EXPECT_FALSE(FileOpNeedsTargets(c)) << c;
    // 999 is not a command of the table, and an unknown command counts as needing targets.
    for (int32_t c : {100, 144, 152, 167, 170, 244, 273, 274, 366, 427, 481, 7001, 999}) EXPECT_TRUE(FileOpNeedsTargets(c)) << c;
    // Goes through the whole range from 0 to 7999, so copy and move are shown to be the only two
    // in it that need a destination. Link, 170, is not one of them: without a destination it
    // subscribes.
    for (int32_t c = 0; c < 8000; c++) EXPECT_EQ(FileOpNeedsDestination(c), c == 273 || c == 274) << c;
}

}  // namespace fileoptest
