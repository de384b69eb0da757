// A core server for the action tag tests: objects by their server paths, each with its own item
// and listing, opened onto a stack whose top is the current object; messages made, replied to and
// forwarded; fields, recipients, body data, sends and searches. Every operation is written to a
// call log, and each answer the tests need to vary is a member.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/ml_item.h"
#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/tags/tag_run.h"
#include "tag_items.h"
#include "data/object_types.h"

namespace tagtest {

// The site id of the local server in these tests: "S" elements name objects of this site.
constexpr uint32_t kLocalSite = 0x77;
inline uint32_t LocalSite() { return kLocalSite; }

// Credential readers that accept whatever the request brings.
struct AcceptingReaders : HTTPCredentialReaders {
    ZPErr AuthHeader(CICHTTP&) override { return 0; }
    ZPErr URLArguments(CICHTTP&) override { return 0; }
    ZPErr AuthCookie(CICHTTP&) override { return 0; }
    ZPErr LoginKeyHash(CICHTTP&) override { return 0; }
    ZPErr Referrer(CICHTTP&) override { return 0; }
};

class ActionCore : public CICHTTP {
  public:
    struct Object {
        uint16_t type = 0;
        MLItem item;
        std::vector<MLItem> rows;
        int32_t notReady = 0;  // list answers "not yet" this many times first
        bool broken = false;   // the listing cannot be read
        std::string body;      // data kind 6
    };

    ~ActionCore() override { SetObjIDServerSiteSource(nullptr); }
    ActionCore() {
        auto* mem = new CHTTPMemStream("");
        mem->Hold(true);
        stream.reset(mem);
        sndDiverted = 1;
        curOp = opGet;
        settings.allowedAuthModes = 0x800;
        SetObjIDServerSiteSource(LocalSite);
        snprintf(methodName, sizeof methodName, "POST");
    }

    // ---- what the store holds ----
    std::map<std::string, Object> paths;  // server path ("|Mail|Inbox") -> object
    std::vector<MLItem> hits;             // the hit list a search opens
    std::deque<InetEvent> events;

    // ---- scripted answers ----
    ZPErr connectResult = 0, createResult = 0, waitResult = 0, replyResult = 0, forwardResult = 0, sendResult = 0,
          sendWait = 0, fieldResult = 0, confirmResult = 0, recipientResult = 0, copyResult = 0, searchResult = 0,
          focusResult = 0, openFormResult = 0, unsolicitedResult = 0, yieldResult = 0;
    bool searchAnswered = true;      // the hit list comes (event 52)
    int32_t yieldFailsAfter = -1;    // the idle step fails after this many
    int32_t confirmFailsAfter = -1;  // confirms answer confirmResult from this one on (-1: every one)

    // ---- what was asked ----
    std::vector<std::string> calls;
    int32_t yields = 0, backoffs = 0, confirms = 0;
    std::string Calls() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : " ") + c;
        return out;
    }
    bool Called(const std::string& prefix) const {
        for (const std::string& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    // ---- the open objects ----
    std::map<int16_t, Object> open;
    std::vector<int16_t> stack;
    int16_t nextID = 20;
    size_t walk = 0;
    bool loggedIn = false;
    MLItem scratch;

    Object* Current() { return stack.empty() ? nullptr : &open[stack.back()]; }
    int16_t Push(const Object& o) {
        const int16_t id = nextID++;
        open[id] = o;
        open[id].item.OpenObjID = id;
        stack.push_back(id);
        walk = 0;
        return id;
    }
    // A new message of the store: its message id on the local site.
    Object NewMessage(uint32_t msgID) {
        Object m;
        m.type = 4;
        m.item = Item("", 4);
        MLItem::SetStatus(&m.item, 0x0008);
        MLItem::SetMessageID64(&m.item, msgID, kLocalSite);
        return m;
    }

    ZPErr CoreConnectPooled(InetLoginInfo*) override {
        calls.push_back("Logon");
        if (connectResult) return connectResult;
        loggedIn = true;
        InetEvent e;
        e.code = 1;
        events.push_front(e);
        return 0;
    }
    ZPErr CoreLoginIdle() override { return 0; }
    bool CoreUsesConnection(const InetLoginInfo*) override { return true; }
    bool CoreLoggedIn() override { return loggedIn; }
    InetEvent CoreEvent() override {
        InetEvent e;
        e.code = kInetNoEvent;
        if (!events.empty()) {
            e = events.front();
            events.pop_front();
        }
        return e;
    }
    ZPErr CoreYield() override {
        if (yieldFailsAfter >= 0 && yields >= yieldFailsAfter) return yieldResult;
        yields++;
        return 0;
    }
    ZPErr CoreBackoff(int32_t*) override {
        backoffs++;
        return CoreYield();
    }

    std::string pending;
    ZPErr CoreOpenServerPath(int16_t, const char* path) override {
        calls.push_back(std::string("Open(") + path + ")");
        pending = path;
        return 0;
    }
    ZPErr CoreWaitForObject() override {
        if (!pending.empty()) {
            auto it = paths.find(pending);
            pending.clear();
            if (it == paths.end()) return 1081;
            Push(it->second);
            return 0;
        }
        return waitResult;
    }
    bool CoreFindByIDs(int16_t* objID, int32_t* index, int32_t, uint32_t, uint32_t, uint32_t msgID, uint32_t, uint32_t,
                       uint32_t, bool) override {
        for (auto& [id, o] : open)
            if (msgID && MLItem::GetMessageID(&o.item) == msgID) {
                *objID = id;
                *index = -1;
                return true;
            }
        return false;
    }
    bool CoreFindByName(const char*, int16_t*, int32_t*, uint32_t, bool) override { return false; }
    ZPErr CoreOpenEntry(int16_t objID, int32_t index) override {
        calls.push_back("Reopen(" + std::to_string(objID) + ")");
        if (index != -1 || !open.count(objID)) return 1081;
        stack.push_back(objID);
        walk = 0;
        return 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        if (stack.empty()) return 1015;
        calls.push_back("Close(" + std::to_string(stack.back()) + ")");
        stack.pop_back();
        return 0;
    }
    int16_t CoreCurrentObjID() override { return stack.empty() ? -1 : stack.back(); }
    MLItem* CoreObjectItem() override { return Current() ? &Current()->item : nullptr; }
    uint16_t CoreObjectType() override { return Current() ? Current()->type : 0xFFFF; }
    int32_t CoreListEntry(bool first, bool, MLItem** item) override {
        *item = nullptr;
        Object* o = Current();
        if (!o) return 1;
        if (o->notReady > 0) {
            o->notReady--;
            return 2;
        }
        if (o->broken) return 1;
        if (first) walk = 0;
        // A trash can lists its deleted entries, as the session's walk does.
        ViewFilter shown = fViewFilter;
        if (o->item.SubType == kSubTypeTrashcan) shown.ShowFlags |= ViewFilter::kDeleted;
        while (walk < o->rows.size()) {
            const MLItem& row = o->rows[walk++];
            if (!shown.ShowsItem(&row)) continue;
            MLItem::CopyFrom(&scratch, &row);
            *item = &scratch;
            return 0;
        }
        return 3;
    }
    int32_t CoreListRows(bool, std::vector<MLItem>* rows) override {
        rows->clear();
        if (Object* o = Current())
            for (const MLItem& r : o->rows) rows->push_back(r);
        return 0;
    }

    // ---- messages ----
    uint32_t nextMessage = 0xC0DE;
    const MLItem* madeItem = nullptr;  // the item a create gives, when not a new message's
    int16_t openIDOfMade = 0;
    ZPErr CoreCreateObject(uint8_t type, const char*, uint16_t formID, uint16_t iconID, int16_t, uint8_t) override {
        calls.push_back("Create(" + std::to_string(type) + "," + std::to_string(formID) + "," + std::to_string(iconID) +
                        ")");
        if (createResult) return createResult;
        Object m = NewMessage(nextMessage++);
        if (madeItem) m.item = *madeItem;
        Push(m);
        if (openIDOfMade) open[stack.back()].item.OpenObjID = openIDOfMade;
        return 0;
    }
    ZPErr CoreReplyMessage(int16_t objID, int16_t index, int16_t formID, int16_t type) override {
        calls.push_back("Reply(" + std::to_string(objID) + "," + std::to_string(index) + "," + std::to_string(formID) +
                        "," + std::to_string(type) + ")");
        if (replyResult) return replyResult;
        Push(NewMessage(nextMessage++));
        return 0;
    }
    ZPErr CoreForwardMessage(int16_t objID, int16_t index, int16_t option) override {
        calls.push_back("Forward(" + std::to_string(objID) + "," + std::to_string(index) + "," +
                        std::to_string(option) + ")");
        if (forwardResult) return forwardResult;
        Push(NewMessage(nextMessage++));
        return 0;
    }
    ZPErr CoreSetFormField(int16_t, int16_t fieldID, int32_t index, int16_t type, const void* value,
                           uint64_t length) override {
        std::string v;
        if (type == 7 || type == 14) {
            int32_t n = 0;
            if (length == 2) {
                int16_t w = 0;
                memcpy(&w, value, 2);
                n = w;
            } else if (length == 4) {
                memcpy(&n, value, 4);
            }
            v = std::to_string(n) + "/" + std::to_string(length);
        } else {
            v = "'" + std::string(static_cast<const char*>(value), size_t(length)) + "'";
        }
        calls.push_back("Field(" + std::to_string(fieldID) + "," + std::to_string(index) + "," + std::to_string(type) +
                        "," + v + ")");
        return fieldResult;
    }
    ZPErr CoreConfirmSent() override {
        const int32_t n = confirms++;
        return confirmFailsAfter < 0 || n >= confirmFailsAfter ? confirmResult : 0;
    }
    ZPErr CoreUpdateRecipientName(int16_t field, const char* name, int16_t index) override {
        calls.push_back("Recipient(" + std::to_string(field) + "," + name + "," + std::to_string(index) + ")");
        return recipientResult;
    }
    ZPErr CoreAddBodyText(const void* text, uint64_t length, uint64_t offset) override {
        calls.push_back("Body@" + std::to_string(offset) + "(" + std::string(static_cast<const char*>(text), length) +
                        ")");
        return 0;
    }
    ZPErr CoreSetStyleData(const void*, uint64_t length, uint64_t offset) override {
        calls.push_back("Style@" + std::to_string(offset) + "(" + std::to_string(length) + ")");
        return 0;
    }
    ZPErr CoreSetDocEditData(const void*, uint64_t length, uint64_t offset) override {
        calls.push_back("DocEdit@" + std::to_string(offset) + "(" + std::to_string(length) + ")");
        return 0;
    }
    ZPErr CoreReplaceDocEdit(ZPHandle* handle) override {
        calls.push_back("ReplaceDocEdit(" + std::to_string(handle && *handle ? ZPGetHandleSize64(*handle) : 0) + ")");
        return 0;
    }
    ZPErr CoreCopyObject(int16_t src, int16_t index, int16_t dst, int16_t, int16_t) override {
        calls.push_back("Copy(" + std::to_string(src) + "," + std::to_string(index) + "," + std::to_string(dst) + ")");
        return copyResult;
    }
    ZPErr CoreSend(uint16_t options) override {
        calls.push_back("Send(" + std::to_string(options) + ")");
        if (sendResult) return sendResult;
        waitResult = sendWait;
        return 0;
    }
    std::vector<std::pair<int32_t, int16_t>> cancelled;
    void CoreCancelUnsolicited(int32_t kind, int16_t objID) override { cancelled.emplace_back(kind, objID); }
    int32_t CoreReadDataWaiting(uint16_t kind, bool, uint8_t* buffer, uint64_t* length) override {
        Object* o = Current();
        const std::string data = o && kind == 6 ? o->body : std::string();
        const size_t n = std::min<size_t>(data.size(), size_t(*length));
        memcpy(buffer, data.data(), n);
        *length = n;
        return 3;
    }

    // ---- searches ----
    ZPErr CoreFocusObject() override {
        calls.push_back("Focus");
        return focusResult;
    }
    ZPErr CoreOpenSearchForm() override {
        calls.push_back("SearchForm");
        if (openFormResult) return openFormResult;
        Object form;
        form.type = 17;
        form.item = Item("", 17);
        Push(form);
        return 0;
    }
    ZPErr CoreClearObjectData(uint16_t kind) override {
        calls.push_back("Clear(" + std::to_string(kind) + ")");
        return 0;
    }
    ZPErr CoreDoSearch() override {
        calls.push_back("Search");
        if (searchResult) return searchResult;
        stack.pop_back();  // the form goes; the hit list is opened for the session
        if (searchAnswered) {
            InetEvent e;
            e.code = 52;
            events.push_back(e);
        }
        return 0;
    }
    ZPErr CoreOpenUnsolicited() override {
        calls.push_back("HitList");
        if (unsolicitedResult) return unsolicitedResult;
        Object list;
        list.type = 19;
        list.item = Item("Hits", 19);
        list.rows = hits;
        Push(list);
        return 0;
    }
    bool CoreHasObjectData() override { return Current() != nullptr; }
    const uint8_t* CoreObjectHeader() override {
        static const uint8_t header[16] = {};
        return Current() ? header : nullptr;
    }
    bool CoreObjectSetUp() override { return Current() != nullptr; }
    int32_t CoreReadData(uint16_t, bool, uint8_t*, uint64_t* length) override {
        *length = 0;
        return 3;
    }
    uint64_t CoreDocEditDataSize() override { return 0; }
    uint64_t CoreStyleDataSize() override { return 0; }
};

// The server path of a container with rows.
inline ActionCore::Object Container(const std::string& name, std::vector<MLItem> rows, uint16_t type = 2) {
    ActionCore::Object o;
    o.type = type;
    o.item = Item(name, uint8_t(type));
    o.rows = std::move(rows);
    return o;
}

// An item of the type with a status word.
inline MLItem Row(const std::string& name, uint8_t type, uint16_t status = 0, uint32_t msgID = 0) {
    MLItem it = Item(name, type, Ids{msgID, 0, 0, 0});
    MLItem::SetStatus(&it, status);
    return it;
}

}  // namespace tagtest
