// Message operations over a scripted core server: each operation code on the item or folder its
// path names (a message, a document, a folder, the contacts folder, a path that names nothing),
// what it asks of the core server, the answer, and what it leaves unasked. Each row is one
// request; a failing row prints its name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/forms/message_ops.h"
#include "http/http_session.h"
#include "http/vkey_table.h"
#include "scripted_core.h"
#include "session_fixture.h"
#include "zp/zp_tz.h"

namespace msgoptest {

using formtest::ScriptedCore;

// What a path opens: its object's type, subtype and rights (every path not here names nothing).
struct MsgOpObject {
    uint8_t type;
    uint8_t subtype = 0;
    uint32_t rights = 0x28;
    uint16_t codePage = 65001;  // as a core server that keeps UTF-8 opens its items
    const char* name = "";
    uint16_t formID = 0;
    bool imParticipants = false;  // an instant-messaging folder's list of its participants (8129)
};

// A session whose objects are those of the table: "/MAIL" a mailbox folder, "/MAIL/M1" a
// message in it, "/MAIL/D1" a document, "/CONTACTS" the contacts folder. What is asked of the
// core server is written to calls.
class MsgOpSession : public formtest::SchemaSession {
  public:
    std::map<std::string, MsgOpObject> objects = {{"/MAIL", {24}},
                                                  {"/MAIL/M1", {4, 0, 0x20}},
                                                  {"/MAIL/D1", {22, 0, 0x20}},
                                                  {"/CONTACTS", {2, 7}},
                                                  {"/CALENDAR", {1, 21}},
                                                  {"/TASKS", {2, 20}},
                                                  {"/TEAM", {2, 71, 0x28, 65001, "", 0, true}},
                                                  {"/SILENT", {2, 71}}};
    std::vector<std::string> calls;
    std::vector<MLItem> stack;  // the open objects, the current one last
    ZPErr replyResult = 0, confirmResult = 0;
    CVKeyTable keys;

    void Add(const std::string& c) { calls.push_back(c); }
    std::string Calls() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : "|") + c;
        return out;
    }
    void Push(uint8_t type, uint8_t subtype, uint16_t flags = 0, uint16_t codePage = 65001, const char* name = "") {
        MLItem m;
        m.codePage = codePage;
        m.name[0] = uint8_t(strlen(name));
        memcpy(m.name + 1, name, m.name[0]);
        m.ObjType = type;
        m.SubType = subtype;
        m.ObjID = 3;
        m.Index = int32_t(stack.size());
        m.OpenObjID = int16_t(10 + stack.size());
        m.flags = flags;
        MLItem::SetMessageID64(&m, 0x100 + uint32_t(stack.size()), 0x4321);
        stack.push_back(m);
    }
    std::map<int16_t, uint32_t> rightsOf;

    ZPErr CoreOpenPath(const uint8_t* path) override {
        std::string text;
        for (size_t at = 0; path[at]; at += size_t(path[at]) + 2)
            text += "/" + std::string(reinterpret_cast<const char*>(path + at + 1), path[at]);
        Add("OpenPath(" + text + ")");
        auto it = objects.find(text);
        if (it == objects.end()) return 1081;
        Push(it->second.type, it->second.subtype, 0, it->second.codePage, it->second.name);
        stack.back().FormID = it->second.formID;
        if (it->second.imParticipants) {
            const uint8_t ids[8] = {0, 0, 0, 7, 0, 0, 0, 9};
            MLItem::SetFieldData(&stack.back(), 8129, 122, ids, sizeof ids);
        }
        rightsOf[CoreCurrentObjID()] = it->second.rights;
        return 0;
    }
    ZPErr CoreOpenEntry(int16_t, int32_t) override { return 1081; }
    bool ResolveAnything = false;
    ZPErr CoreWaitForObject() override { return 0; }
    int16_t CoreCurrentObjID() override { return stack.empty() ? -1 : stack.back().OpenObjID; }
    MLItem* CoreObjectItem() override { return stack.empty() ? nullptr : &stack.back(); }
    uint16_t CoreObjectType() override { return stack.empty() ? 0xFFFF : stack.back().ObjType; }
    uint32_t CoreObjectRights() override {
        auto it = rightsOf.find(CoreCurrentObjID());
        return it == rightsOf.end() ? 0x20 : it->second;
    }
    ZPErr CoreCloseObject(int32_t seconds) override {
        Add("Close(" + std::to_string(seconds) + ")");
        if (!stack.empty()) stack.pop_back();
        return 0;
    }
    ZPErr CoreCloseParent(int32_t seconds) override {
        Add("CloseParent(" + std::to_string(seconds) + ")");
        if (stack.size() >= 2) stack.erase(stack.end() - 2);
        return 0;
    }
    ZPErr CoreReplyMessage(int16_t objID, int16_t index, int16_t formID, int16_t type) override {
        char b[96];
        snprintf(b, sizeof b, "ReplyMessage(%d,%d,%d,%d)", objID, index, formID, type);
        Add(b);
        if (replyResult) return replyResult;
        if (type != 7 && type != 8 && type != 11) Push(4, 0, 0x08);
        return 0;
    }
    ZPErr CoreForwardMessage(int16_t objID, int16_t index, int16_t option) override {
        char b[96];
        snprintf(b, sizeof b, "ForwardMessage(%d,%d,%d)", objID, index, option);
        Add(b);
        Push(4, 0, 0x08);
        return 0;
    }
    ZPErr CoreCreateObject(uint8_t type, const char* name, uint16_t formID, uint16_t iconID, int16_t parent,
                           uint8_t options) override {
        char b[256];
        snprintf(b, sizeof b, "CreateObject(%u,%s,%u,%u)", type, name, formID, iconID);
        Add(b);
        snprintf(b, sizeof b, "parent=%d,options=%u", parent, options);
        Add(b);
        Push(type, 0, type == 4 ? 0x08 : 0);
        return 0;
    }
    ZPErr CoreConfirmSent() override {
        Add("ConfirmSent");
        return confirmResult;
    }
    ZPErr CoreAddBodyText(const void*, uint64_t length, uint64_t offset) override {
        Add("AddBodyText(" + std::to_string(offset) + "," + std::to_string(length) + ")");
        return 0;
    }
    ZPErr CoreReplaceDocEdit(ZPHandle*) override { return 0; }
    // The types of the open containers (the items' ObjID 3: the mailbox).
    std::map<int16_t, uint16_t> typeOf = {{3, 24}};
    uint16_t CoreObjectTypeOf(int16_t objID) override {
        auto it = typeOf.find(objID);
        return it == typeOf.end() ? 0xFFFF : it->second;
    }
    // The source message's listing, and what copying an entry of it answers (by its index).
    std::vector<MLItem> sourceRows;
    std::map<int32_t, ZPErr> copyResults;
    int32_t CoreListRows(bool second, std::vector<MLItem>* rows) override {
        Add("ListRows");
        *rows = second ? std::vector<MLItem>() : sourceRows;
        return 0;
    }
    ZPErr CoreCopyObject(int16_t from, int16_t index, int16_t to, int16_t toIndex, int16_t option) override {
        char b[96];
        snprintf(b, sizeof b, "CopyObject(%d,%d,%d,%d,%d)", from, index, to, toIndex, option);
        Add(b);
        auto it = copyResults.find(index);
        return it == copyResults.end() ? 0 : it->second;
    }
    CVKeyTable* CoreVKeyTable() override { return &keys; }
    uint16_t CoreServerCodePage() override { return 65001; }
    ZPErr IdleConnLimitIO(int32_t) override { return 0; }
    // The idle steps: as a session without a core server answers them, or always idle (0).
    ZPErr idleResult = -1;
    int32_t idles = 0;
    ZPErr IdleConn(int32_t ms) override {
        idles++;
        return idleResult < 0 ? CICHTTP::IdleConn(ms) : idleResult;
    }
};

struct MsgOpCase {
    const char* name;
    const char* method;
    const char* path;
    int32_t op;
    std::string body;
    int status;
    std::vector<std::string> calls;  // session calls, in this order
    std::vector<std::string> notCalls = {};
    std::vector<std::string> formCalls = {};  // calls of the form's reception, in this order
    std::function<void(MsgOpSession&, ScriptedCore&)> setup = nullptr;
    std::string locationHas = "";
    std::vector<std::string> onceCalls = {};  // calls of the form's reception made exactly once
};

class MessageOps : public httptest::OperationTest {
  protected:
    void Run(const MsgOpCase& c) {
        SCOPED_TRACE(c.name);
        MsgOpSession s;
        StartRequest(s, c.method, c.path);
        s.isUserLogin = 1;
        auto owned = std::make_unique<ScriptedCore>(s);
        ScriptedCore& core = *owned;
        SetFormCore(s, std::move(owned));
        const uint16_t utf8 = 65001;
        memcpy(core.header + 38, &utf8, 2);
        s.curOp = c.op;
        const char* q = strchr(c.path, '?');
        if (q) {
            s.pURLArgs = std::make_unique<CURLArgList>();
            s.pURLArgs->Parse(q + 1, 65001);
            s.pURLParser = std::make_unique<CURLParser>(std::string(c.path, size_t(q - c.path)).c_str());
        }
        if (!c.body.empty()) {
            s.reqHeaders.Set("content-type", "application/x-www-form-urlencoded");
            s.reqHeaders.Set("content-length", std::to_string(c.body.size()).c_str());
            mem->Add(c.body);
        }
        mem->Hold(false);
        if (c.setup) c.setup(s, core);
        EXPECT_EQ(DoMessageOperation(s), 1);
        const std::string out = mem->Output();
        EXPECT_EQ(Status(out), c.status) << out.substr(0, 600) << "\n" << s.Calls() << "\n" << core.Calls();
        const std::string calls = s.Calls(), formCalls = core.Calls();
        size_t at = 0;
        for (const std::string& want : c.calls) {
            const size_t found = calls.find(want, at);
            EXPECT_NE(found, std::string::npos) << "no " << want << " (in order) in " << calls;
            if (found != std::string::npos) at = found + want.size();
        }
        at = 0;
        for (const std::string& want : c.formCalls) {
            const size_t found = formCalls.find(want, at);
            EXPECT_NE(found, std::string::npos) << "no " << want << " (in order) in " << formCalls;
            if (found != std::string::npos) at = found + want.size();
        }
        for (const std::string& never : c.notCalls)
            EXPECT_EQ((calls + "|" + formCalls).find(never), std::string::npos) << never << " in " << calls << " / " << formCalls;
        for (const std::string& once : c.onceCalls) {
            const size_t first = formCalls.find(once);
            EXPECT_NE(first, std::string::npos) << "no " << once << " in " << formCalls;
            if (first != std::string::npos)
                EXPECT_EQ(formCalls.find(once, first + 1), std::string::npos) << once << " twice in " << formCalls;
        }
        if (!c.locationHas.empty()) EXPECT_NE(Header(out, "Location").find(c.locationHas), std::string::npos) << Header(out, "Location");
        EXPECT_EQ(s.curOp, opDone);
    }
};

const char* kBody = "To=bob&Subject=Hi&Body=hello";

TEST_F(MessageOps, EachOperationOnItsTarget) {
    auto keys = [](MsgOpSession& s, ScriptedCore&) { s.settings.requireValidationKeys = 1; };
    const std::vector<MsgOpCase> cases = {
        {"a reply posted", "POST", "/Login/Mail/M1/__Reply", opReply, kBody, 202,
         {"ConfirmSent", "OpenPath(/MAIL/M1)", "ReplyMessage(10,-1,", "CloseParent(-1)"}, {},
         {"UpdateRecipientName", "Send(0)", "CloseObject(0)"}},
        {"a reply to a folder", "POST", "/Login/Mail/__Reply", opReply, kBody, 500, {"OpenPath(/MAIL)"},
         {"ReplyMessage", "Send("}},
        {"a reply to a message that is gone", "POST", "/Login/Mail/M9/__Reply", opReply, kBody, 500,
         {"OpenPath(/MAIL/M9)"}, {"ReplyMessage", "Send("}},
        {"a reply the core server refuses", "POST", "/Login/Mail/M1/__Reply", opReply, kBody, 403,
         {"ReplyMessage(10,-1,"}, {"Send("}, {}, [](MsgOpSession& s, ScriptedCore&) { s.replyResult = 1030; }},
        {"a reply without a key where keys are asked", "POST", "/Login/Mail/M1/__Reply", opReply, kBody, 403, {},
         {"ReplyMessage", "Send("}, {}, keys},
        {"an invitation accepted", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,"}, {"Send(", "UpdateRecipientName"}},
        // No GET makes, sends or changes anything (a link or picture of another site could
        // make one): the browser goes to the page of what the path names.
        {"a reply by GET makes none", "GET", "/Login/Mail/M1/__Reply", opReply, "", 302, {"OpenPath(/MAIL/M1)"},
         {"ReplyMessage", "Send("}, {}, nullptr, "/Mail/M1"},
        {"a forward by GET makes none", "GET", "/Login/Mail/M1/__Forward", opForward, "", 302, {"OpenPath(/MAIL/M1)"},
         {"ForwardMessage", "Send("}, {}, nullptr, "/Mail/M1"},
        {"a GET of a folder's __Send makes no message", "GET", "/Login/Mail/__Send", opSend, "", 302,
         {"OpenPath(/MAIL)"}, {"CreateObject", "Send("}, {}, nullptr, "/Mail"},
        {"a GET of a folder's __FormNew makes no item", "GET", "/Login/Mail/__FormNew", opFormNew, "", 302,
         {"OpenPath(/MAIL)"}, {"CreateObject"}, {}, nullptr, "/Mail"},
        {"a forward posted", "POST", "/Login/Mail/M1/__Forward", opForward, kBody, 202, {"ForwardMessage(10,-1,0)"},
         {}, {"Send(0)"}},
        {"a forward of a folder", "POST", "/Login/Mail/__Forward", opForward, kBody, 500, {"OpenPath(/MAIL)"},
         {"ForwardMessage", "Send("}},
        {"a forward of a document", "POST", "/Login/Mail/D1/__Forward", opForward, kBody, 500, {},
         {"ForwardMessage", "Send("}},
        {"a forward of a document as an attachment", "POST", "/Login/Mail/D1/__Forward?Type=1", opForward, kBody,
         202, {"ForwardMessage(10,-1,1)"}},
        {"a new message sent from a folder", "POST", "/Login/Mail/__Send", opSend, kBody, 202,
         {"OpenPath(/MAIL)", "CreateObject(4,,0,0)", "AddBodyText(0,1)"}, {}, {"Send(0)"}},
        {"a new message without a key where keys are asked", "POST", "/Login/Mail/__Send", opSend, kBody, 403, {},
         {"CreateObject", "Send("}, {}, keys},
        {"keywords after keywords are taken off", "POST", "/Login/Mail/M1/__Send/__Attach", opSend, kBody, 202,
         {"OpenPath(/MAIL/M1)"}, {"CreateObject"}, {"ClearObjectData(20)", "Send(0)"}},
        {"a GET of an item's __Send changes nothing", "GET", "/Login/Mail/M1/__Send", opSend, "", 302,
         {"OpenPath(/MAIL/M1)"}, {"ClearObjectData", "ClearBodyText", "Send("}, {}, nullptr, "/Mail/M1"},
        {"an attachment post clears nothing", "POST", "/Login/Mail/M1/__Attach", opAttach, "Subject=x", 202, {},
         {"ClearObjectData"}},
        {"a save clears a message's data first", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 202,
         {}, {"Send("}, {"ClearObjectData(20)", "CloseObject(0)"}},
        {"Clear=0 keeps it", "POST", "/Login/Mail/M1/__FormSave?Clear=0", opFormSave, "Subject=x", 202, {},
         {"ClearObjectData"}},
        {"a save of an item the user may not change", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x",
         403, {}, {"ClearObjectData", "SetFormField"}, {},
         [](MsgOpSession& s, ScriptedCore& c) {
             s.objects["/MAIL/M1"].rights = 0;
             c.rights = 0;
         }},
        {"a document by its form", "POST", "/Login/Mail/__FormNew?FormID=11150", opFormNew, "Subject=x", 202,
         {"CreateObject(22,"}},
        {"a form document by its form", "POST", "/Login/Mail/__FormNew?FormID=200", opFormNew, "Subject=x", 202,
         {"CreateObject(17,"}},
        {"a document by its type", "POST", "/Login/Mail/__FormNew?ObjType=document&FormID=300", opFormNew,
         "Subject=x", 202, {"CreateObject(22,"}},
        {"a contact by default", "POST", "/Login/Contacts/__FormNew?Name=Ann", opFormNew, "Subject=x", 202,
         {"CreateObject(17,Ann,105,23023)"}},
        {"a contact named by an address", "POST", "/Login/Contacts/__FormNew?Name=Ann%20Lee%20%3Cann%40x.org%3E",
         opFormNew, "Subject=x", 202, {"CreateObject(17,Ann Lee,105,23023)"}},
        {"a bare draft of a folder is a message", "POST", "/Login/Mail/__FormNew", opFormNew, kBody, 202,
         {"CreateObject(4,"}, {}, {"CloseObject(0)"}},
        {"a path that names nothing", "POST", "/Login/Nowhere/__FormSave", opFormSave, "Subject=x", 500,
         {"OpenPath(/NOWHERE)"}, {"CreateObject"}},
        {"an in-memory form", "POST", "/Login/__MemForm/__FormPost?FormID=141", opFormPost, "Subject=x", 500, {},
         {"OpenPath"}, {"OpenMemForm(141)"}},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

// An item held in another code page (Mac Roman here) on a core server that keeps UTF-8: its
// texts from field 1000 on, its late fields and its name are written again in UTF-8 before the
// form is applied; numbers and the fields below 1000 are left alone; body text, which is not
// converted, refuses the edit before anything is cleared or written. A UTF-8 item, or any item
// of a server of another page, is edited as it is.
TEST_F(MessageOps, ItemsOfAnotherCodePageBecomeUTF8) {
    auto macItem = [](uint16_t serverPage, bool withBody) {
        return [=](MsgOpSession& s, ScriptedCore& c) {
            s.objects["/MAIL/M1"].codePage = 10000;
            s.objects["/MAIL/M1"].name = "Caf\x8E";
            c.serverCodePage = serverPage;
            if (!withBody) c.body.clear();
            c.formFields.Text(900, 0, "na\x8Fve");
            c.formFields.Text(1001, 0, "r\x8Esum\x8E");
            c.formFields.Number(1002, 0, 0x8E8E8E8E);
            c.formFields.Text(1003, 2, "");
            c.formFields.Text(1004, 1, std::string(60, 'a') + "\x8A");
            c.lateFields.Text(2000, 0, "\xA5 late");
        };
    };
    const std::string cafe = "SetItemSubject(" + formtest::Hex("Caf\xC3\xA9", 5) + ")";
    const std::string resume = "SetFormField(-1,1001,0,0," + formtest::Hex("r\xC3\xA9sum\xC3\xA9", 8) + ")";
    const std::string longText =
        "SetFormField(-1,1004,1,100," + formtest::Hex((std::string(60, 'a') + "\xC3\xA4").data(), 62) + ")";
    const std::string late = "SetFormField(-1,2000,0,0," + formtest::Hex("\xE2\x80\xA2 late", 8) + ")";
    const std::vector<MsgOpCase> cases = {
        {"an item of another page without a body", "POST", "/Login/Mail/M1/__FormSave?Clear=0", opFormSave,
         "Subject=x", 202, {}, {"SetFormField(-1,900,", "SetFormField(-1,1002,", "SetFormField(-1,1003,"},
         {"SetObjectCharset(65001)", "SendEnvInfo", cafe, resume, longText, late, "CloseObject(0)"},
         macItem(65001, false)},
        {"its data cleared, where asked, once converted", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 202, {},
         {}, {"SetObjectCharset(65001)", resume, "ClearObjectData(20)", "CloseObject(0)"}, macItem(65001, false)},
        {"an item of another page with a body", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 500,
         {"OpenPath(/MAIL/M1)", "Close(0)"}, {"SetObjectCharset", "SendEnvInfo", "SetItemSubject", "SetFormField",
                                               "ClearObjectData", "Send("},
         {}, macItem(65001, true)},
        {"an attachment to it", "POST", "/Login/Mail/M1/__Attach", opAttach, "Subject=x", 500, {},
         {"SetObjectCharset", "SetFormField"}, {}, macItem(65001, true)},
        {"a UTF-8 item with a body", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 202, {},
         {"SetObjectCharset", "SendEnvInfo", "SetItemSubject"}, {"ClearObjectData(20)", "CloseObject(0)"},
         [](MsgOpSession& s, ScriptedCore& c) {
             s.objects["/MAIL/M1"].name = "Caf\xC3\xA9";
             c.formFields.Text(1001, 0, "r\xC3\xA9sum\xC3\xA9");
         }},
        {"an item of another page on a server of another page", "POST", "/Login/Mail/M1/__FormSave", opFormSave,
         "Subject=x", 202, {}, {"SetObjectCharset", "SetItemSubject", "SetFormField(-1,1001,"},
         {"ClearObjectData(20)", "CloseObject(0)"}, macItem(10000, true)},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

// The conversion of one list: the values from the first field id on and below the end id, texts
// only, each put in place of the value with its id and index.
TEST(MessageOpCharsets, ConvertsTheTextsOfARange) {
    CICHTTP s;
    formtest::ScriptedCore::OwnedFields source, dest;
    source.Text(999, 0, "\x8E");
    source.Text(1000, 0, "\x8E");
    source.Text(1000, 3, "x\x8Ey");
    source.Number(1001, 0, 0x8E);
    source.Text(1002, 0, "");
    source.Text(1500, 0, "\x8E");
    dest.Text(1000, 3, "old");
    dest.Text(1600, 0, "kept");
    EXPECT_EQ(ConvertFieldListCharset(s, &source.list, &dest.list, 1000, 1500, 10000, 65001), 0);
    struct Want {
        int16_t field;
        int32_t index;
        const char* text;  // null: no value
    } wants[] = {{999, 0, nullptr},    {1000, 0, "\xC3\xA9"}, {1000, 3, "x\xC3\xA9y"}, {1001, 0, nullptr},
                 {1002, 0, nullptr},   {1500, 0, nullptr},    {1600, 0, "kept"}};
    for (const Want& w : wants) {
        const FieldValue* v = FindFieldValue(&dest.list, w.field, w.index);
        ASSERT_EQ(v != nullptr, w.text != nullptr) << w.field << "." << w.index;
        if (!v) continue;
        uint64_t n = 0;
        const uint8_t* d = GetFieldValueData(v, &n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), size_t(n)), w.text) << w.field << "." << w.index;
    }
    EXPECT_EQ(GetFieldCount(&dest.list), 3);
    EXPECT_EQ(ConvertFieldListCharset(s, nullptr, &dest.list, 1000, -1, 10000, 65001), 1007);
    EXPECT_EQ(ConvertFieldListCharset(s, &source.list, nullptr, 1000, -1, 10000, 65001), 1007);
    formtest::ScriptedCore::OwnedFields all;
    EXPECT_EQ(ConvertFieldListCharset(s, &source.list, &all.list, 1000, -1, 10000, 65001), 0);
    EXPECT_NE(FindFieldValue(&all.list, 1500, 0), nullptr);
}

// A reply that quotes the message's body gets copies of the message's embedded attachments (the
// hidden entries of its listing, here at 2 and 4 beside a listed file at 3); one that quotes a
// given text, or does not quote, gets none. A copy that fails is passed over, but a lost
// connection ends the reply.
TEST_F(MessageOps, RepliesKeepEmbeddedAttachments) {
    auto rows = [](std::map<int32_t, ZPErr> results) {
        return [=](MsgOpSession& s, ScriptedCore&) {
            for (int32_t index : {2, 3, 4}) {
                MLItem row;
                row.ObjType = 12;
                row.Index = index;
                row.name[0] = 5;
                memcpy(row.name + 1, "pic.\x01", 5);
                MLItem::SetStatus(&row, index == 3 ? 0 : index == 2 ? 0x0004 : 0x8000);
                s.sourceRows.push_back(row);
            }
            s.copyResults = results;
        };
    };
    const std::vector<MsgOpCase> cases = {
        {"a quoting reply", "POST", "/Login/Mail/M1/__Reply", opReply, kBody, 202,
         {"ListRows", "ReplyMessage(10,-1,", "CopyObject(10,2,11,-1,1)", "CopyObject(10,4,11,-1,1)", "CloseParent(-1)"},
         {"CopyObject(10,3,"}, {"Send(0)"}, rows({})},
        {"a reply by GET makes none, copies nothing", "GET", "/Login/Mail/M1/__Reply", opReply, "", 302, {},
         {"ReplyMessage", "CopyObject"}, {}, rows({})},
        {"a reply that does not quote", "POST", "/Login/Mail/M1/__Reply?Quote=0", opReply, kBody, 202,
         {"ReplyMessage(10,-1,"}, {"CopyObject", "ListRows"}, {"Send(0)"}, rows({})},
        {"a reply quoting a given text", "POST", "/Login/Mail/M1/__Reply?QuoteText=just%20this", opReply, kBody, 202,
         {"ReplyMessage(10,-1,"}, {"CopyObject"}, {"Send(0)"}, rows({})},
        {"a copy the core server refuses", "POST", "/Login/Mail/M1/__Reply", opReply, kBody, 202,
         {"CopyObject(10,2,11,-1,1)", "CopyObject(10,4,11,-1,1)", "CloseParent(-1)"}, {}, {"Send(0)"},
         rows({{2, 1081}})},
        {"the connection lost while copying", "POST", "/Login/Mail/M1/__Reply", opReply, kBody, 500,
         {"CopyObject(10,2,11,-1,1)", "Close(0)"}, {"CopyObject(10,4,", "CloseParent", "Send("}, {},
         rows({{2, 1054}})},
        {"an invitation accepted copies nothing", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1",
         204, {"ReplyMessage(10,-1,"}, {"CopyObject"}, {}, rows({})},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

// An invitation accepted (for good or tentatively) from the mailbox: the user's calendar is
// opened and watched, the answer sent, and the 204 waits until the calendar lists an entry with
// the invitation's MessageID (0x4321/0x100); events of other objects and of other entries do
// not end the wait, an error does. Other answers, invitations filed elsewhere and items of other
// forms are answered at once.
TEST_F(MessageOps, AcceptedInvitationsWaitForTheirEntry) {
    using Ev = ScriptedCore::ListEvent;
    auto invitation = [](std::vector<Ev> events, std::function<void(MsgOpSession&, ScriptedCore&)> more = nullptr) {
        return [=](MsgOpSession& s, ScriptedCore& c) {
            s.objects["/MAIL/M1"].formID = 161;
            c.listItems.resize(8);
            for (MLItem& row : c.listItems) MLItem::SetMessageID64(&row, 0x999, 0x4321);
            MLItem::SetMessageID64(&c.listItems[5], 0x100, 0x4321);
            c.listEvents = events;
            c.serverWaits = {0, 0};
            if (more) more(s, c);
        };
    };
    const std::vector<Ev> arrives = {{13, 0, 31, 5}, {15, 0, 30, 2}, {9999, 0, 0, 0}, {13, 0, 30, 5}, {13, 0, 30, 6}};
    const std::vector<std::string> waited = {"OpenTypedFolder(21)", "WaitForObject", "RequestListUpdates(30)",
                                             "SetOpenObject(10)", "SetOpenObject(30)", "Event(13,31,5)",
                                             "Event(15,30,2)", "WaitForServer", "Event(13,30,5)", "CloseObject(0)",
                                             "CancelListUpdates(30)", "SetOpenObject(10)"};
    const std::vector<MsgOpCase> cases = {
        {"an acceptance", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,", "Close(0)"}, {"Event(13,30,6)", "Send("}, waited, invitation(arrives)},
        {"a tentative acceptance", "POST", "/Login/Mail/M1/__Reply?Type=Tentative", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,"}, {"Event(13,30,6)"}, waited, invitation(arrives)},
        {"an entry that never shows up", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,"}, {},
         {"RequestListUpdates(30)", "WaitForServer", "WaitForServer", "WaitForServer", "CloseObject(0)",
          "CancelListUpdates(30)"},
         invitation({})},
        {"an event's error", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,"}, {"WaitForServer", "Event(13,30,6)"},
         {"Event(13,30,5)", "CloseObject(0)", "CancelListUpdates(30)"}, invitation({{13, 1054, 30, 5}, {13, 0, 30, 6}})},
        {"a calendar that does not open", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,"}, {"RequestListUpdates", "CancelListUpdates", "Event("}, {"OpenTypedFolder(21)"},
         invitation(arrives, [](MsgOpSession&, ScriptedCore& c) { c.typedFolderResult = 1030; })},
        {"an answer the core server refuses", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 403,
         {"ReplyMessage(10,-1,"}, {"Event(", "WaitForServer"}, {"RequestListUpdates(30)", "CancelListUpdates(30)"},
         invitation(arrives, [](MsgOpSession& s, ScriptedCore&) { s.replyResult = 1030; })},
        {"a decline", "POST", "/Login/Mail/M1/__Reply?Type=Decline", opReply, "VKey=1", 204, {"ReplyMessage(10,-1,"},
         {"OpenTypedFolder", "Event("}, {}, invitation(arrives)},
        {"an invitation filed outside the mailbox", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1",
         204, {"ReplyMessage(10,-1,"}, {"OpenTypedFolder", "Event("}, {},
         invitation(arrives, [](MsgOpSession& s, ScriptedCore&) { s.typeOf[3] = 2; })},
        {"an item of another form", "POST", "/Login/Mail/M1/__Reply?Type=Accept", opReply, "VKey=1", 204,
         {"ReplyMessage(10,-1,"}, {"OpenTypedFolder", "Event("}, {},
         invitation(arrives, [](MsgOpSession& s, ScriptedCore&) { s.objects["/MAIL/M1"].formID = 141; })},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

TEST_F(MessageOps, RefusedBeforeAnythingOpens) {
    struct Row {
        const char* name;
        std::function<void(MsgOpSession&)> setup;
        int status;
    };
    const std::vector<Row> rows = {
        {"a read-only site", [](MsgOpSession& s) { s.siteReadOnly = 1; }, 403},
        {"no login", [](MsgOpSession& s) { s.isUserLogin = 0; }, 401},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        MsgOpSession s;
        StartRequest(s, "POST", "/Login/Mail/M1/__Reply");
        s.isUserLogin = 1;
        SetFormCore(s, std::make_unique<ScriptedCore>(s));
        s.curOp = opReply;
        r.setup(s);
        mem->Hold(false);
        EXPECT_EQ(DoMessageOperation(s), 1);
        EXPECT_EQ(Status(mem->Output()), r.status);
        EXPECT_TRUE(s.calls.empty()) << s.Calls();
    }
}

// What a new item is made with beside its type, form and name: the object a document or form
// document belongs to (the folder it is made in; none for a message) and the option bits of the
// "Options" argument.
TEST_F(MessageOps, NewItemsParentAndOptions) {
    const std::vector<MsgOpCase> cases = {
        {"a document of a folder", "POST", "/Login/Mail/__FormNew?FormID=11150", opFormNew, "Subject=x", 202,
         {"CreateObject(22,", "parent=10,options=0"}},
        {"a form document of a folder", "POST", "/Login/Mail/__FormNew?FormID=200&Options=FromConference", opFormNew,
         "Subject=x", 202, {"CreateObject(17,", "parent=10,options=1"}},
        {"a message from a conference", "POST", "/Login/Mail/__Send?Options=quiet,%20fromconf", opSend, kBody, 202,
         {"CreateObject(4,", "parent=0,options=1"}},
        {"a message", "POST", "/Login/Mail/__Send?Options=conf", opSend, kBody, 202,
         {"CreateObject(4,", "parent=0,options=0"}},
    };
    for (const MsgOpCase& c : cases) Run(c);
    struct Row {
        const char* options;
        uint8_t bits;
    } rows[] = {{nullptr, 0}, {"", 0}, {"FromConf", 1}, {"a, fromconfX", 1}, {"xFromConf", 0},
                {"From", 0},   {"a,,FROMCONF,b", 1}};
    for (const Row& r : rows) EXPECT_EQ(NewItemOptions(r.options), r.bits) << (r.options ? r.options : "-");
}

TEST(MessageOpKinds, FormNewTypesAndIcons) {
    struct Row {
        const char* objType;
        uint32_t formID;
        bool contacts;
        uint32_t type, form;
    } rows[] = {
        {nullptr, 0, false, 22, 96},      {nullptr, 96, false, 22, 96},     {nullptr, 11150, false, 22, 11150},
        {nullptr, 11200, false, 17, 11200}, {nullptr, 11752, false, 22, 11752}, {nullptr, 20999, false, 22, 20999},
        {nullptr, 21000, false, 17, 21000}, {nullptr, 200, false, 17, 200},   {"document", 200, false, 22, 200},
        {"FormDoc", 0, false, 17, 96},    {"message", 0, false, 22, 96},    {nullptr, 0, true, 17, 105},
        {"document", 0, true, 22, 105},   {nullptr, 300, true, 17, 300},
    };
    for (const Row& r : rows) {
        uint32_t type = 0, form = 0;
        FormNewKind(r.objType, r.formID, r.contacts, &type, &form);
        EXPECT_EQ(type, r.type) << (r.objType ? r.objType : "-") << " " << r.formID << " " << r.contacts;
        EXPECT_EQ(form, r.form) << (r.objType ? r.objType : "-") << " " << r.formID << " " << r.contacts;
    }
    bool address = false;
    EXPECT_EQ(NewItemIcon(161, &address), 23034);
    EXPECT_FALSE(address);
    EXPECT_EQ(NewItemIcon(106, &address), 23013);
    EXPECT_TRUE(address);
    EXPECT_EQ(NewItemIcon(11007, &address), 23023);
    EXPECT_TRUE(address);
    EXPECT_EQ(NewItemIcon(141, &address), 0);
    EXPECT_FALSE(address);
}

// A number field of the new item as the form's reception writes it (32-bit, little-endian).
std::string NewNumber(int16_t field, uint32_t value) {
    return "SetFormField(-1," + std::to_string(field) + ",0,14," + formtest::Hex(&value, 4) + ")";
}

// A new calendar entry (an event or task, or any form made in a calendar or a folder of subtype
// 20) starts at nine (or the preferred hour) of the server's day, or at the date and time the
// request names, and gets its zone, duration and reminder from the request, else the preferences,
// else the form's resources; the arguments it takes are not applied again as form fields. The
// server's clock is 2024-05-31 11:33:20 (3800000000); its day begins at 3799958400. An item of
// another form in another folder gets none of these; a new item's icon comes from the request,
// else from the form's resources.
TEST_F(MessageOps, NewItemsGetCalendarDefaultsAndIcons) {
    const uint32_t day = 3799958400u, nine = day + 32400;
    const uint32_t dec20 = 3880569600u, dec20at1030 = 3880607400u;  // 2026-12-20, and at 10:30
    auto with = [](std::function<void(ScriptedCore&)> f) {
        return [=](MsgOpSession&, ScriptedCore& c) { f(c); };
    };
    const std::vector<MsgOpCase> cases = {
        {"an event with nothing given", "POST", "/Login/Calendar/__FormNew?FormID=161", opFormNew, "Subject=x", 202,
         {"CreateObject(17,", ",161,23034)"}, {},
         {NewNumber(8030, 0), NewNumber(1001, nine), NewNumber(1002, 3600), NewNumber(1008, 0)},
         nullptr, "", {",1001,0,14,"}},
        {"an event of the user's preferences", "POST", "/Login/Calendar/__FormNew?FormID=161", opFormNew, "Subject=x",
         202, {"CreateObject(17,"}, {},
         {NewNumber(1001, day + 28800), NewNumber(1002, 1800), NewNumber(1008, 2), NewNumber(1005, 600)},
         with([](ScriptedCore& c) {
             c.prefNumbers = {{1152, 28800}, {1155, 1800}, {1161, 1}, {1162, 600}};
             c.resNumbers[{161, 1002, 11}] = 7200;
         })},
        {"an event of the form's resources", "POST", "/Login/Calendar/__FormNew?FormID=161", opFormNew, "Subject=x",
         202, {"CreateObject(17,"}, {}, {NewNumber(1002, 7200), NewNumber(1008, 2), NewNumber(1005, 900)},
         with([](ScriptedCore& c) {
             c.resNumbers = {{{161, 1002, 11}, 7200}, {{127, 1161, 85}, 1}, {{127, 1162, 11}, 900}};
         })},
        {"a reminder the preferences switch off", "POST", "/Login/Calendar/__FormNew?FormID=161", opFormNew,
         "Subject=x", 202, {"CreateObject(17,"}, {"SetFormField(-1,1005,"}, {NewNumber(1008, 0)}, with([](ScriptedCore& c) {
             c.prefNumbers = {{1161, 0}};
             c.resNumbers = {{{127, 1161, 85}, 1}, {{127, 1162, 11}, 900}};
         })},
        {"an event of the request's arguments", "POST",
         "/Login/Calendar/__FormNew?FormID=161&FieldID_1001_DATE=2026-12-20%2010:30:00&FieldID_1002_LONG=900"
         "&FieldID_1008_LONG=1&FieldID_1005_LONG=120&FieldID_8030_LONG=0",
         opFormNew, "Subject=x", 202, {"CreateObject(17,"}, {},
         {NewNumber(8030, 0), NewNumber(1001, dec20at1030), NewNumber(1002, 900), NewNumber(1008, 1),
          NewNumber(1005, 120)},
         with([](ScriptedCore& c) { c.prefNumbers = {{8030, 77}, {1155, 1800}, {1161, 0}}; }), "",
         {",1001,0,14,", ",1002,0,14,", ",1005,0,14,", ",1008,0,14,", ",8030,0,14,"}},
        {"a date alone starts at the day's hour", "POST", "/Login/Calendar/__FormNew?FormID=161&Date=2026-12-20",
         opFormNew, "Subject=x", 202, {"CreateObject(17,"}, {}, {NewNumber(1001, dec20 + 32400)}},
        {"a date and a time", "POST", "/Login/Calendar/__FormNew?FormID=161&Date=2026-12-20&Time=10:30", opFormNew,
         "Subject=x", 202, {"CreateObject(17,"}, {}, {NewNumber(1001, dec20at1030)}},
        {"a text that is no date", "POST", "/Login/Calendar/__FormNew?FormID=161&Date=soon", opFormNew, "Subject=x",
         202, {"CreateObject(17,"}, {}, {NewNumber(1001, nine)}},
        {"the zone of the preferences, converted to the server's", "POST", "/Login/Calendar/__FormNew?FormID=161",
         opFormNew, "Subject=x", 202, {"CreateObject(17,"}, {},
         {NewNumber(8030, ZPTZFindByName("Asia/Tokyo")), NewNumber(1001, nine - 9 * 3600)},
         with([](ScriptedCore& c) {
             c.prefNumbers = {{8030, int32_t(ZPTZFindByName("Asia/Tokyo"))}};
             c.profile = {{7007, 5}, {7008, int32_t(kZPTZUTC)}};
         })},
        {"the zone of the profile", "POST", "/Login/Calendar/__FormNew?FormID=161", opFormNew, "Subject=x", 202,
         {"CreateObject(17,"}, {}, {NewNumber(8030, 5)}, with([](ScriptedCore& c) { c.profile = {{7007, 5}}; })},
        {"an appointment without a date starts at none", "POST", "/Login/Mail/__FormNew?FormID=71", opFormNew,
         "Subject=x", 202, {"CreateObject(17,"}, {}, {NewNumber(1001, 0), NewNumber(1002, 1200)},
         with([](ScriptedCore& c) { c.resNumbers[{71, 1002, 11}] = 1200; })},
        {"a task", "POST", "/Login/Mail/__FormNew?FormID=163", opFormNew, "Subject=x", 202,
         {"CreateObject(17,", ",163,23035)"}, {},
         {NewNumber(1001, nine), NewNumber(1002, 0), NewNumber(1011, 1), NewNumber(1018, 0)}},
        {"any form in a folder of subtype 20", "POST", "/Login/Tasks/__FormNew?FormID=200", opFormNew, "Subject=x",
         202, {"CreateObject(17,"}, {"SetFormField(-1,1011,"}, {NewNumber(1001, nine), NewNumber(1002, 0)}},
        {"a form of a mail folder gets none", "POST", "/Login/Mail/__FormNew?FormID=200&Name=n", opFormNew, "Subject=x",
         202, {"CreateObject(17,n,200,0)"}, {"SetFormField(-1,1001,", "SetFormField(-1,8030,"}},
        {"the icon of the form's resources", "POST", "/Login/Mail/__FormNew?FormID=200&Name=n", opFormNew, "Subject=x",
         202, {"CreateObject(17,n,200,31000)"}, {}, {}, with([](ScriptedCore& c) { c.resNumbers[{200, 0, 24}] = 31000; })},
        {"the icon the request names", "POST", "/Login/Mail/__FormNew?FormID=200&IconID=12&Name=n", opFormNew,
         "Subject=x", 202, {"CreateObject(17,n,200,12)"}, {}, {}, with([](ScriptedCore& c) { c.resNumbers[{200, 0, 24}] = 31000; })},
    };
    ASSERT_NE(ZPTZFindByName("Asia/Tokyo"), kZPTZNone);
    for (const MsgOpCase& c : cases) Run(c);
}

// An entry the user may not change is read-only, and its data is not cleared, unless it is a
// calendar entry (forms 161, 163, 11212) of a site whose calendar options let calendars be
// edited (0x02).
TEST_F(MessageOps, CalendarEntriesOfEditableCalendars) {
    auto entry = [](uint16_t form, uint32_t options) {
        return [=](MsgOpSession& s, ScriptedCore& c) {
            s.objects["/MAIL/M1"].rights = 0;
            c.rights = 0;
            c.formID = form;
            s.settings.calOpts = options;
        };
    };
    const std::vector<MsgOpCase> cases = {
        {"an event of an editable calendar", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 202, {},
         {"ClearObjectData"}, {"SetFormField(7,7,0,100,78)", "CloseObject(0)"}, entry(161, 0x02)},
        {"a task of an editable calendar", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 202, {},
         {"ClearObjectData"}, {"SetFormField(7,7,0,100,78)"}, entry(163, 0x0E)},
        {"an event of a calendar not editable", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 403, {},
         {"ClearObjectData", "SetFormField"}, {}, entry(161, 0x8000 | 0x0C)},
        {"another form of an editable calendar", "POST", "/Login/Mail/M1/__FormSave", opFormSave, "Subject=x", 403,
         {}, {"ClearObjectData", "SetFormField"}, {}, entry(141, 0x02)},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

// "__IM" after an instant-messaging folder's path: the in-memory form (an instant message, form
// 141, unless the request names another) addressed to the folder's participants, the folder
// closed beneath it, and the posted form received with those recipients kept. A folder of another
// kind, one without its participants, a form or recipients the core server refuses, and a missing
// key where keys are asked are refused with the folder closed again.
TEST_F(MessageOps, InstantMessagesToAFoldersParticipants) {
    auto form = [](std::function<void(MsgOpSession&, ScriptedCore&)> more = nullptr) {
        return [=](MsgOpSession& s, ScriptedCore& c) {
            c.memFormObj = 20;
            c.onMemForm = [&s] { s.Push(4, 0, 0x08); };
            if (more) more(s, c);
        };
    };
    const std::vector<MsgOpCase> cases = {
        {"an instant message", "POST", "/Login/Team/__IM/__Send", opSend, kBody, 202,
         {"OpenPath(/TEAM)", "CloseParent(-1)"}, {"OpenPath(/TEAM/__IM)", "CreateObject", "DeleteAllAddressees"},
         {"OpenMemForm(141)", "AddIMRecipients(10)", "UpdateRecipientName", "Send(0)"}, form()},
        {"a form the request names", "POST", "/Login/Team/__IM/__FormPost?FormID=150", opFormPost, kBody, 202,
         {"OpenPath(/TEAM)", "CloseParent(-1)"}, {"DeleteAllAddressees"}, {"OpenMemForm(150)", "AddIMRecipients(10)"},
         form()},
        {"a folder of another kind", "POST", "/Login/Mail/__IM/__Send", opSend, kBody, 500,
         {"OpenPath(/MAIL)", "Close(-1)"}, {"CloseParent", "OpenMemForm", "AddIMRecipients", "Send("}, {}, form()},
        {"a folder without its participants", "POST", "/Login/Silent/__IM/__Send", opSend, kBody, 500,
         {"OpenPath(/SILENT)", "Close(-1)"}, {"CloseParent", "OpenMemForm", "Send("}, {}, form()},
        {"a form that does not open", "POST", "/Login/Team/__IM/__Send", opSend, kBody, 500,
         {"OpenPath(/TEAM)", "Close(-1)"}, {"CloseParent", "AddIMRecipients", "Send("}, {"OpenMemForm(141)"},
         [](MsgOpSession&, ScriptedCore& c) { c.memFormObj = 0; }},
        {"participants the core server refuses", "POST", "/Login/Team/__IM/__Send", opSend, kBody, 403,
         {"OpenPath(/TEAM)", "Close(-1)|Close(-1)"}, {"CloseParent", "Send("}, {"OpenMemForm(141)", "AddIMRecipients(10)"},
         form([](MsgOpSession&, ScriptedCore& c) { c.imResult = 1030; })},
        {"no key where keys are asked", "POST", "/Login/Team/__IM/__Send", opSend, kBody, 403, {},
         {"OpenPath", "OpenMemForm", "Send("}, {}, form([](MsgOpSession& s, ScriptedCore&) { s.settings.requireValidationKeys = 1; })},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

// A form post waits, stepping idle, for the object the core server opens for the user, and hands
// the browser over to it; a server that opens nothing is waited for as long as the session's time
// limit (one second here), and the post is answered 504 with the item saved and closed.
TEST_F(MessageOps, FormPostsWaitForTheirObjectWithinTheTimeLimit) {
    const std::vector<MsgOpCase> cases = {
        {"an object opened for the post", "POST", "/Login/Mail/M1/__FormPost", opFormPost, "Subject=x", 302, {}, {},
         {"Register(7,", "CloseObject(0)", "OpenUnsolicited"},
         [](MsgOpSession& s, ScriptedCore& c) {
             s.idleResult = 0;
             c.events = {{9999, 0}, {9999, 0}, {52, 0}};
             c.openedForUser = 30;
         },
         "/__OBJID_30"},
        {"a server that opens nothing", "POST", "/Login/Mail/M1/__FormPost", opFormPost, "Subject=x", 504, {}, {"OpenUnsolicited"},
         {"Register(7,", "CloseObject(0)", "Cancel(7,"},
         [](MsgOpSession& s, ScriptedCore&) {
             s.idleResult = 0;
             s.connTimeout = 1;
         }},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

// A new item's name given as RFC 2047 encoded words is decoded and kept in the server's code
// page (UTF-8 here), whatever page the words name; plain text is taken as it is.
TEST_F(MessageOps, NewItemNamesFromEncodedWords) {
    const std::vector<MsgOpCase> cases = {
        {"words in Latin-1", "POST", "/Login/Mail/__FormNew?FormID=200&Name=%3D%3Fiso-8859-1%3Fq%3FCaf%3DE9%3F%3D",
         opFormNew, "Subject=x", 202, {"CreateObject(17,Caf\xC3\xA9,200,"}},
        {"words in UTF-8", "POST", "/Login/Mail/__FormNew?FormID=200&Name=%3D%3Futf-8%3Fb%3FQ2Fmw6k%3D%3F%3D",
         opFormNew, "Subject=x", 202, {"CreateObject(17,Caf\xC3\xA9,200,"}},
        {"words in Windows-1252", "POST",
         "/Login/Mail/__FormNew?FormID=200&Name=%3D%3Fwindows-1252%3Fq%3F%3D80_5%3F%3D", opFormNew, "Subject=x", 202,
         {"CreateObject(17,\xE2\x82\xAC 5,200,"}},
        {"plain text", "POST", "/Login/Mail/__FormNew?FormID=200&Name=Plain", opFormNew, "Subject=x", 202,
         {"CreateObject(17,Plain,200,"}},
    };
    for (const MsgOpCase& c : cases) Run(c);
}

}  // namespace msgoptest
