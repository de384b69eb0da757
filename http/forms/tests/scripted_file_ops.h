// A scripted core server for the file operations: every command asked of the core server is
// written to a call log as one line (none with record off, for benches and fuzzing), and what it
// answers (refusals by call name or whole line, the listing's rows, the items open elsewhere, the
// events and the objects it opens for the user, the rules of the current form) is set by the user.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/forms/file_ops.h"
#include "http/http_session.h"

namespace formtest {

// The folder the request's path names is ObjID 7; its entries are named "m<Index>", the folder
// "Archive" (ObjID 9, a container) is the destination of copies and moves.
class ScriptedFileOps : public FileOpCore {
  public:
    explicit ScriptedFileOps(CICHTTP& s) : FileOpCore(s) {}
    int16_t current = 7;
    std::vector<std::string> calls;
    std::map<std::string, ZPErr> failing;  // a call's name (as logged, before "(") -> its answer
    std::map<std::string, ZPErr> failingExact;  // a whole call line -> its answer
    std::vector<MLItem> rows;
    std::map<std::pair<int16_t, int32_t>, int16_t> openItems;  // (container, index) -> its open ObjID
    std::vector<std::pair<int32_t, ZPErr>> events;
    std::vector<int16_t> unsolicited;  // the objects the core server opens for the user, in turn
    std::map<std::pair<int16_t, int32_t>, int32_t> numbers;
    std::map<std::pair<int16_t, int32_t>, std::string> texts;
    std::map<std::string, std::string> vars;
    ZPErr destinationResult = 0;
    bool record = true;

    ZPErr Call(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!record) return 0;
        char b[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(b, sizeof b, format, ap);
        va_end(ap);
        calls.push_back(b);
        if (auto e = failingExact.find(b); e != failingExact.end()) return e->second;
        const std::string name(b, strcspn(b, "("));
        auto it = failing.find(name);
        return it == failing.end() ? 0 : it->second;
    }
    std::string Calls() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : "|") + c;
        return out;
    }

    bool ResolveTarget(const char* name, int16_t* o, int32_t* index) override {
        *o = -1;
        *index = -1;
        std::string n(name);
        if (n.rfind("/Mail/", 0) == 0) n.erase(0, 6);
        if (n.size() < 2 || n[0] != 'm' || n.find_first_not_of("0123456789", 1) != std::string::npos) return false;
        *o = 7;
        *index = atoi(n.c_str() + 1);
        return true;
    }
    ZPErr OpenDestination(const char* path, int16_t* o) override {
        Call("OpenDestination(%s)", path);
        if (destinationResult) return destinationResult;
        *o = strcmp(path, "/Mail") == 0 ? 7 : 9;
        return 0;
    }
    int16_t CurrentObjID() override { return current; }
    MLItem self;
    std::map<int16_t, MLItem> items;  // the own items of other open objects (the request's is self)
    const MLItem* CurrentItem() override {
        auto it = items.find(current);
        return it == items.end() ? &self : &it->second;
    }
    std::map<int16_t, uint16_t> types;  // the types of open objects beside the folders 7 and 9 (else messages)
    uint16_t ObjectTypeOf(int16_t o) override {
        auto it = types.find(o);
        return it != types.end() ? it->second : o == 9 || o == 7 ? 2 : 4;
    }
    std::map<int16_t, int32_t> otherRefs;  // the holds of other sessions on an open object
    int32_t OtherReferences(int16_t o) override {
        auto it = otherRefs.find(o);
        return it == otherRefs.end() ? 0 : it->second;
    }
    std::string CurrentObjectURL() override { return "obj" + std::to_string(current); }
    void SetCurrentItemText(uint16_t f, const std::string& text) override {
        Call("SetItemText(%u,%s@%d)", f, text.c_str(), current);
    }
    const MLItem* ListItem(int16_t, int32_t index) override {
        return index >= 0 && size_t(index) < rows.size() ? &rows[size_t(index)] : nullptr;
    }
    ZPErr ListRows(std::vector<MLItem>* out) override {
        *out = rows;
        return 0;
    }
    bool CalendarOpen() override { return false; }
    ZPErr SetOpenObject(int16_t o) override {
        current = o;
        return Call("SetOpenObject(%d)", o);
    }
    ZPErr OpenObject(int16_t o) override {
        const ZPErr r = Call("OpenObject(%d)", o);
        if (!r) current = o;
        return r;
    }
    ZPErr CloseObject(int32_t seconds) override {
        const ZPErr r = Call("CloseObject(%d)", seconds);
        current = 7;
        return r;
    }
    // Closed at the server: every hold of it goes, the request's folder is current again.
    ZPErr CloseObjectRequest() override {
        const ZPErr r = Call("CloseObjectRequest(%d)", current);
        current = 7;
        return r;
    }
    ZPErr WaitForObject() override { return Call("WaitForObject"); }
    bool FindOpenItem(int16_t o, int32_t index, int16_t* open) override {
        auto it = openItems.find({o, index});
        if (it == openItems.end()) return false;
        *open = it->second;
        return true;
    }
    ZPErr CloseItemRequest(int16_t o, int32_t index) override { return Call("CloseItemRequest(%d,%d)", o, index); }
    ZPErr Select(int16_t o, int16_t i, int16_t v, int16_t f) override { return Call("Select(%d,%d,%d,%d)", o, i, v, f); }
    ZPErr CreateObject(uint8_t type, const char* name, uint16_t subtype, uint16_t icon) override {
        return Call("CreateObject(%u,%s,%u,%u)", type, name ? name : "-", subtype, icon);
    }
    ZPErr DeleteObject(int16_t i) override { return Call("DeleteObject(%d@%d)", i, current); }
    ZPErr UndeleteObject(int16_t i) override { return Call("UndeleteObject(%d@%d)", i, current); }
    ZPErr SendItem(int16_t o, int16_t i, uint16_t options, uint32_t option, uint32_t p) override {
        return Call("SendItem(%d,%d,%u,%u,%u)", o, i, options, option, p);
    }
    ZPErr Send(int16_t i, uint16_t options, uint32_t option, uint32_t p) override {
        return Call("Send(%d,%u,%u,%u)", i, options, option, p);
    }
    ZPErr Unsend(int16_t o, int16_t i) override { return Call("Unsend(%d,%d)", o, i); }
    ZPErr Unread(int16_t o, int16_t i, int16_t st) override { return Call("Unread(%d,%d,%d)", o, i, st); }
    ZPErr SubscribeItem(int16_t o, int16_t i, const char* n) override {
        return Call("SubscribeItem(%d,%d,%s)", o, i, n ? n : "-");
    }
    ZPErr LinkObject(int16_t o, int16_t i, int16_t d, int16_t pos) override {
        return Call("LinkObject(%d,%d,%d,%d)", o, i, d, pos);
    }
    ZPErr CopyObject(int16_t o, int16_t i, int16_t d, int16_t pos, int16_t opt) override {
        return Call("CopyObject(%d,%d,%d,%d,%d)", o, i, d, pos, opt);
    }
    ZPErr MoveObject(int16_t o, int16_t i, int16_t d, int16_t pos) override {
        return Call("MoveObject(%d,%d,%d,%d)", o, i, d, pos);
    }
    ZPErr ReorderObject(int16_t i, int16_t pos) override { return Call("ReorderObject(%d,%d)", i, pos); }
    ZPErr ApproveItem(int16_t o, int16_t i, int32_t v) override { return Call("ApproveItem(%d,%d,%d)", o, i, v); }
    ZPErr WatchObject(int16_t o, int16_t i, int16_t st) override { return Call("WatchObject(%d,%d,%d)", o, i, st); }
    ZPErr SetItemName(const char* n, int16_t i) override { return Call("SetItemName(%s,%d@%d)", n, i, current); }
    ZPErr SetListField(int16_t i, int16_t f, int16_t type, const void* data, uint64_t length) override {
        if (type == 14) {
            int32_t v = 0;
            memcpy(&v, data, 4);
            return Call("SetListField(%d,%d,14,%d@%d)", i, f, v, current);
        }
        return Call("SetListField(%d,%d,%d,%.*s@%d)", i, f, type, int(length), static_cast<const char*>(data), current);
    }
    ZPErr DeleteUser(int32_t cid, const char* n) override { return Call("DeleteUser(%d,%s)", cid, n ? n : "-"); }
    ZPErr AuditUser(int32_t cid) override { return Call("AuditUser(%d)", cid); }
    ZPErr AdminCommand(int16_t code) override { return Call("AdminCommand(%d)", code); }
    ZPErr LogoffUser(const char* id) override { return Call("LogoffUser(%s)", id); }
    ZPErr LogoffUserAt(int16_t i, int16_t o) override { return Call("LogoffUserAt(%d,%d)", i, o); }
    ZPErr Broadcast(const char* t) override { return Call("Broadcast(%s)", t); }
    bool FormNumber(int16_t f, int32_t i, int32_t* out) override {
        auto it = numbers.find({f, i});
        if (it == numbers.end()) return false;
        *out = it->second;
        return true;
    }
    bool FormText(int16_t f, int32_t i, std::string* out) override {
        auto it = texts.find({f, i});
        if (it == texts.end()) return false;
        *out = it->second;
        return true;
    }
    std::string CommandName(int32_t command) override { return command == 383 ? "Neuer Gruppenkalender" : ""; }
    void RegisterUnsolicited(int32_t kind, int16_t o) override { Call("Register(%d,%d)", kind, o); }
    void CancelUnsolicited(int32_t kind, int16_t o) override { Call("Cancel(%d,%d)", kind, o); }
    int32_t NextEvent(ZPErr* result) override {
        if (events.empty()) {
            *result = 0;
            return 9999;
        }
        auto e = events.front();
        events.erase(events.begin());
        *result = e.second;
        return e.first;
    }
    ZPErr OpenUnsolicited() override {
        if (unsolicited.empty()) return 1081;
        current = unsolicited.front();
        unsolicited.erase(unsolicited.begin());
        return Call("OpenUnsolicited(%d)", current);
    }
    void SetAnswerVar(const char* name, const char* value) override { vars[name] = value; }
};

}  // namespace formtest
