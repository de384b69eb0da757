// A scripted core server for the form tests: every operation the form code asks of the core
// server is written to a call log as one line, and what the core server would answer (the
// current object's form, its form fields, profile numbers, resource texts, objects that paths
// name, the release) is set by the test.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "data/ml_item.h"
#include "data/schema.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "inetcli/field_value.h"
#include "zp/zp_mem.h"

namespace formtest {

// Writes each byte as two lowercase digits in memory order, so the bytes 01 ab give "01ab". With
// length 0 the loop never runs, data is not read and the result is empty.
inline std::string Hex(const void* data, uint64_t length) {
    std::string out;
    char b[4];
    for (uint64_t i = 0; i < length; i++) {
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
        out += b;
    }
    return out;
}

// Stands in for the core server behind the FormCore interface. A test sets the public fields
// first, runs the form code, then compares Calls() and the fields that the overrides change, such
// as objID, body, recipients and data. Overrides that only answer a question are mostly not
// logged, while operations are.
class ScriptedCore : public FormCore {
  public:
    explicit ScriptedCore(CICHTTP& s) : FormCore(s) {}

    // What the core server holds.
    int16_t objID = 7;
    uint16_t formID = 0;
    std::map<int16_t, int32_t> formNumbers;     // number fields of the current form
    std::map<int16_t, int32_t> profile;         // profile numbers
    // A pair that is not set reads as an empty text, see ResString.
    std::map<std::pair<int32_t, int32_t>, std::string> resources;  // (group, entry)
    std::map<std::string, std::pair<int16_t, int32_t>> paths;    // path element -> object, index
    std::map<int16_t, std::vector<int32_t>> indexes;            // field -> indexes held
    std::string choices;
    int serverMajor = 12, serverMinor = 0;
    // Stays put unless the test changes it, so anything computed from the time comes out the same
    // on every run.
    uint32_t clock = 3800000000u;
    // While recipientResult is 0, each recipient update also raises recipients; any other value is
    // answered as it is and leaves the count alone.
    ZPErr waitResult = 0, recipientResult = 0;
    MLItem item{};
    // ListItemAt hands out pointers into this vector, so adding rows while the form code still
    // holds one can leave that pointer dangling.
    std::vector<MLItem> listItems;

    // What was asked (record false: nothing is written down, for benches and fuzzing).
    bool record = true;
    // Arguments are evaluated before Add can return early, so the check on record has to be made
    // here too to save building the hex text.
    std::string H(const void* data, uint64_t length) const { return record ? Hex(data, length) : std::string(); }
    std::vector<std::string> calls;
    // Joins the lines oldest first with "|" between them and none at either end: SendEnvInfo
    // followed by SendListInfo(3) gives "SendEnvInfo|SendListInfo(3)". No calls give an empty
    // string.
    std::string Calls() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : "|") + c;
        return out;
    }
    // The attribute counts the hidden this as argument 1, so the format is argument 2 and the
    // values start at 3. With it the compiler checks every call's values against its format.
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!record) return;
        // A line is cut at 8191 characters. Hex takes two characters a byte, so data of more than
        // about 4000 bytes is logged without its tail.
        char b[8192];
        va_list ap;
        va_start(ap, format);
        vsnprintf(b, sizeof b, format, ap);
        va_end(ap);
        calls.push_back(b);
    }

    int16_t CurrentObjID() override { return objID; }
    uint16_t CurrentFormID() override { return formID; }
    // A field that is not in the map answers false and leaves out untouched, which differs from a
    // field held with the number 0.
    bool CurrentFormNumber(int16_t fieldID, int32_t* out) override {
        auto it = formNumbers.find(fieldID);
        if (it == formNumbers.end()) return false;
        *out = it->second;
        return true;
    }
    // An unset profile number reads as 0, so a caller cannot tell it from a stored 0.
    int32_t SysProfileNumber(int16_t fieldID) override {
        auto it = profile.find(fieldID);
        return it == profile.end() ? 0 : it->second;
    }
    bool ServerVersionAtLeast(int major, int minor) override {
        // The minor number counts only when the major numbers are equal. With 12.0, asking for
        // 11.5 is true and asking for 12.1 is false.
        return serverMajor > major || (serverMajor == major && serverMinor >= minor);
    }
    uint16_t serverCodePage = 65001;
    uint16_t ServerCodePage() override { return serverCodePage; }

    // The current object's form fields and late fields, and what making it a UTF-8 object asks.
    struct OwnedFields {
        FieldList list{};
        // The list has to be initialised before Text or Number places anything in it; the
        // destructor is the matching release.
        OwnedFields() { InitFieldList(&list, 0); }
        ~OwnedFields() { FreeFieldList(&list); }
        // With copying off, each list has exactly one owner that frees it. This also makes
        // ScriptedCore itself impossible to copy.
        OwnedFields(const OwnedFields&) = delete;
        OwnedFields& operator=(const OwnedFields&) = delete;
        // Builds one text value under the given field and index and places it in the list. The
        // length comes from the string, so zero bytes inside the text are passed along as well.
        void Text(int16_t field, int32_t index, const std::string& text) {
            FieldValue v{};
            ClearFieldValue(&v);
            SetFieldValueString(&v, text.data(), text.size(), field, index);
            PlaceFieldValue(&list, &v);
        }
        void Number(int16_t field, int32_t index, int32_t number) {
            FieldValue v{};
            ClearFieldValue(&v);
            SetFieldValueLong(&v, number, field, index);
            PlaceFieldValue(&list, &v);
        }
    } formFields, lateFields;
    // Hands out the live list and not a copy, so what the form code changes in it is there for
    // later calls and for the test.
    FieldList* ObjectFormFields() override { return &formFields.list; }
    FieldList* ObjectLateFields() override { return &lateFields.list; }
    void SetObjectCharset(uint16_t codePage) override { Add("SetObjectCharset(%u)", codePage); }
    ZPErr SendEnvInfo() override {
        Add("SendEnvInfo");
        return 0;
    }
    ZPErr SetItemSubject(const char* text) override {
        // The subject is logged as hex, so a separator or control character in it cannot blur the
        // log. strlen runs even when record is off, so text must always be a terminated string.
        Add("SetItemSubject(%s)", H(text, strlen(text)).c_str());
        return 0;
    }

    // The user's calendar as a typed folder opens it (its ObjID; an open refused with
    // typedFolderResult), the list events that follow (the code, the result, the object and
    // index), and what each short wait answers in turn (when none is left, 1081 ends a wait).
    int16_t typedFolderID = 30;
    ZPErr typedFolderResult = 0;
    // One scripted answer of NextEventData: code is its return value, result goes out through the
    // pointer, and objID and index are packed into the data bytes.
    struct ListEvent {
        int32_t code;
        ZPErr result;
        int16_t objID, index;
    };
    std::vector<ListEvent> listEvents;
    // Used up from the front, one for each WaitForServer. With {0, 0} the first two waits answer 0
    // and the third answers 1081, so a loop that waits until an error comes to an end.
    std::vector<ZPErr> serverWaits;
    ZPErr OpenTypedFolder(int16_t type) override {
        Add("OpenTypedFolder(%d)", type);
        // The attempt is already logged here, and a refused open keeps the current object as it
        // was.
        if (typedFolderResult) return typedFolderResult;
        objID = typedFolderID;
        return 0;
    }
    ZPErr RequestListUpdates(int16_t o) override {
        Add("RequestListUpdates(%d)", o);
        return 0;
    }
    ZPErr CancelListUpdates(int16_t o) override {
        Add("CancelListUpdates(%d)", o);
        return 0;
    }
    ZPErr WaitForServer() override {
        Add("WaitForServer");
        if (serverWaits.empty()) return 1081;
        const ZPErr r = serverWaits.front();
        serverWaits.erase(serverWaits.begin());
        return r;
    }
    int32_t NextEventData(ZPErr* result, uint8_t data[12]) override {
        // All 12 bytes are cleared first, so bytes 4 to 11 are zero for every event and no stale
        // data of the caller shows through.
        memset(data, 0, 12);
        *result = 0;
        // 9999 with result 0 reports that no list event is left. It is not logged, so polling an
        // empty queue adds nothing to the log.
        if (listEvents.empty()) return 9999;
        // Copied by value because the erase on the next line would invalidate a reference to the
        // front element.
        const ListEvent e = listEvents.front();
        listEvents.erase(listEvents.begin());
        Add("Event(%d,%d,%d)", e.code, e.objID, e.index);
        *result = e.result;
        // The object takes bytes 0 and 1 and the index bytes 2 and 3, both in the byte order of
        // the machine running the test.
        memcpy(data, &e.objID, 2);
        memcpy(data + 2, &e.index, 2);
        return e.code;
    }
    uint32_t ServerClock() override { return clock; }
    // The text is cut to fit size and always terminated when size is not 0. The code page is
    // ignored, so the test's text goes out byte for byte.
    void ResString(int32_t group, int32_t entry, char* out, size_t size, uint16_t) override {
        auto it = resources.find({group, entry});
        snprintf(out, size, "%s", it == resources.end() ? "" : it->second.c_str());
    }
    // Answers the same choices whatever form, field or code page is asked for.
    void ChoiceList(int32_t formID, int16_t fieldID, char* out, size_t size, uint16_t) override {
        snprintf(out, size, "%s", choices.c_str());
    }
    // Finds a scripted name at the start of text. For the name "Calendar", the text "Calendar=x"
    // matches and end points at "=x", while "Calendar2" does not match, since the name must fill
    // the text or stop at the first separator.
    bool ResolvePath(const char* text, int16_t* o, int32_t* index, const char** end, bool) override {
        std::string element(text);
        // Without a separator this is npos, which equals no name's length, so only a name equal to
        // the whole text can match.
        size_t cut = element.find_first_of("=_/");
        // Names are tried in key order and the first match wins. With "A" and "A=b" both set, the
        // text "A=b" resolves to "A".
        for (auto& [name, where] : paths) {
            if (element.compare(0, name.size(), name) == 0 &&
                (element.size() == name.size() || cut == name.size())) {
                *o = where.first;
                *index = where.second;
                // Points into the caller's own text, so it stays valid only as long as that text
                // does.
                if (end) *end = text + name.size();
                return true;
            }
        }
        // On failure o, index and end are left unwritten.
        return false;
    }
    ZPErr SetFormField(int16_t o, int16_t f, int32_t i, int16_t type, const void* data, uint64_t length,
                       bool active) override {
        // The text "hi" set active in field 3, index 0, type 1 of object 7 is logged as
        // SetFormField(7,3,0,1,6869,active).
        Add("SetFormField(%d,%d,%d,%d,%s%s)", o, f, i, type, H(data, length).c_str(), active ? ",active" : "");
        return 0;
    }
    ZPErr SetListField(int16_t o, int16_t i, int16_t f, int16_t type, const void* data, uint64_t length) override {
        // The list index comes before the field here, the reverse of SetFormField, and expected
        // log lines must follow that order.
        Add("SetListField(%d,%d,%d,%d,%s)", o, i, f, type, H(data, length).c_str());
        return 0;
    }
    ZPErr SetProfileField(const FieldValue& v) override {
        // Type 14 is logged as a decimal number and every other type as hex of its bytes. Number
        // 42 in field 5, index 0 gives SetProfileField(5,0,14,42). The profile map is not updated,
        // so SysProfileNumber keeps answering what the test set.
        if (v.type == 14) {
            Add("SetProfileField(%d,%d,14,%d)", v.fieldID, v.index, GetFieldValueNumber(&v, false));
        } else {
            uint64_t n = 0;
            const uint8_t* d = GetFieldValueData(&v, &n);
            Add("SetProfileField(%d,%d,%d,%s)", v.fieldID, v.index, v.type, H(d, n).c_str());
        }
        return 0;
    }
    // The object is ignored. Asking for a field that was never set adds an empty entry to the map
    // and returns an empty list.
    std::vector<int32_t> FieldIndexes(int16_t, int16_t fieldID) override { return indexes[fieldID]; }
    ZPErr ClearField(int16_t o, int16_t f, int32_t i) override {
        Add("ClearField(%d,%d,%d)", o, f, i);
        return 0;
    }
    std::string uploaded;  // the bytes of the data forks uploaded
    ZPErr NewAttachment(const char* name, const uint8_t info[58], uint16_t options, uint16_t icon) override {
        uint32_t type = 0;
        // Reads the first four bytes as one integer in the machine's byte order; memcpy avoids any
        // alignment demand on info. The value 0x54455854 is then logged as TEXT, highest byte
        // first, and 0 as "-".
        memcpy(&type, info, 4);
        const char code[5] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type), 0};
        Add("NewAttachment(%s,%s,%u,%u)", name, type ? code : "-", unsigned(options), unsigned(icon));
        (void)icon;
        return 0;
    }
    ZPErr UploadFile(const uint8_t* data, uint64_t length, int16_t fork, bool end) override {
        // Fork 12 collects in uploaded and fork 13 in resource, across calls and attachments,
        // without a reset. A call with null data stores nothing but is still logged, with 0 as its
        // third value.
        if (data && fork == 12) uploaded.append(reinterpret_cast<const char*>(data), size_t(length));
        if (data && fork == 13) resource.append(reinterpret_cast<const char*>(data), size_t(length));
        Add("UploadFile(%d,%llu,%d,%d)", int(fork), static_cast<unsigned long long>(length), data ? 1 : 0, end ? 1 : 0);
        return 0;
    }
    std::string resource;  // the bytes of the resource forks uploaded
    ZPErr DeleteLastListItem(int32_t unlisted) override {
        Add("DeleteLastListItem(%d)", int(unlisted));
        // Runs after the log line is written, so a test can change the scripted state in the
        // middle of an operation and anything the hook logs comes after it.
        if (onDeleteLastListItem) onDeleteLastListItem();
        return 0;
    }
    std::function<void()> onDeleteLastListItem;  // called at each DeleteLastListItem
    ZPErr WaitForObject() override {
        Add("WaitForObject");
        return waitResult;
    }
    ZPErr SetObjectState(int32_t state) override {
        Add("SetObjectState(%d)", state);
        return 0;
    }
    ZPErr SetCloseOptions(uint32_t options) override {
        Add("SetCloseOptions(%u)", options);
        return 0;
    }
    // Starts out non-empty, so old text that was not cleared before a shorter write remains
    // visible in the result.
    std::string body = "the body as it was";
    ZPErr ClearBodyText() override {
        body.clear();
        Add("ClearBodyText");
        return 0;
    }
    ZPErr ClearObjectData(uint16_t kind) override {
        Add("ClearObjectData(%u)", kind);
        return 0;
    }
    ZPErr SetStyleData(const void* bytes, uint64_t length) override {
        Add("SetStyleData(%s)", H(bytes, length).c_str());
        return 0;
    }
    MLItem* ObjectItem() override { return &item; }
    MLItem* ListItemAt(int32_t index) override {
        // Any negative index means the current object's own item; an index past the last row gives
        // null.
        if (index < 0) return &item;
        return size_t(index) < listItems.size() ? &listItems[size_t(index)] : nullptr;
    }
    ZPErr SendListInfo(int16_t index) override {
        Add("SendListInfo(%d)", index);
        return 0;
    }
    ZPErr SetOpenObject(int16_t o) override {
        Add("SetOpenObject(%d)", o);
        // Later calls to CurrentObjID answer the object selected here.
        objID = o;
        return 0;
    }
    ZPErr DeleteAllAddressees() override {
        Add("DeleteAllAddressees");
        return 0;
    }
    ZPErr UpdateRecipient(int16_t kind, int16_t position, int32_t clientID) override {
        Add("UpdateRecipient(%d,%d,%d)", kind, position, clientID);
        // Only an accepted recipient counts. UpdateRecipientName raises the same counter, so
        // RecipientCount gives the sum of both kinds on top of any number the test started with.
        if (!recipientResult) recipients++;
        return recipientResult;
    }
    ZPErr UpdateRecipientName(int16_t kind, const char* name, int16_t position) override {
        Add("UpdateRecipientName(%d,'%s',%d)", kind, name, position);
        if (!recipientResult) recipients++;
        return recipientResult;
    }

    // What the reception of a form finds and does: the header record (none when hasHeader is
    // off), the rights, the recipients held, the body (written at offsets into body), the answers
    // of the commit, the send and the close, and the events that follow.
    bool hasHeader = true;
    uint8_t header[40] = {};
    uint32_t rights = 0x20;
    int32_t recipients = 0;
    ZPErr confirmResult = 0, sendResult = 0, closeResult = 0;
    // The queue of NextEvent, as pairs of code and result. It is separate from listEvents, which
    // only NextEventData reads.
    std::vector<std::pair<int32_t, ZPErr>> events;
    int16_t openedForUser = 0;
    std::map<int16_t, std::string> prefs;
    const uint8_t* ObjectHeader() override { return hasHeader ? header : nullptr; }
    uint32_t ObjectRights() override { return rights; }
    ZPErr bodyTextResult = 0;  // what AddBodyText answers (not 0: nothing stored)
    ZPErr AddBodyText(const void* text, uint64_t length, uint64_t offset) override {
        // Tested before anything else, so a refused write changes no byte of body and leaves no
        // log line.
        if (bodyTextResult) return bodyTextResult;
        // A write beyond the end first fills the gap with zero bytes. With body "abc", writing
        // "xy" at offset 5 gives seven bytes: abc, two zeros, xy.
        if (offset > body.size()) body.resize(size_t(offset));
        // Overwrites what lies under the new text and grows the body only where the text runs past
        // its end. Writing "XY" at offset 2 of "abcdef" gives "abXYef". The offset must not exceed
        // the size, which the resize above ensures.
        body.replace(size_t(offset), size_t(length), static_cast<const char*>(text), size_t(length));
        if (record) Add("AddBodyText(%llu,%llu)", static_cast<unsigned long long>(offset),
                        static_cast<unsigned long long>(length));
        return 0;
    }
    uint64_t BodySize() override { return body.size(); }
    int32_t RecipientCount() override { return recipients; }
    ZPErr ConfirmSent() override {
        Add("ConfirmSent");
        return confirmResult;
    }
    ZPErr Send(uint16_t options) override {
        Add("Send(%u)", options);
        return sendResult;
    }
    ZPErr LoginIdle() override { return 0; }
    int32_t NextEvent(ZPErr* result) override {
        // An empty queue answers 9999 with result 0, so a loop that drains events can stop there.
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
        Add("OpenUnsolicited");
        // With no object scripted the open answers 1081 and the current object stays; otherwise
        // that object becomes the current one.
        if (!openedForUser) return 1081;
        objID = openedForUser;
        return 0;
    }
    void RegisterUnsolicited(int32_t kind, int16_t o) override { Add("Register(%d,%d)", kind, o); }
    void CancelUnsolicited(int32_t kind, int16_t o) override { Add("Cancel(%d,%d)", kind, o); }
    ZPErr CloseObject(int32_t seconds) override {
        Add("CloseObject(%d)", seconds);
        return closeResult;
    }
    bool PrefsText(int16_t fieldID, std::string* out) override {
        auto it = prefs.find(fieldID);
        if (it == prefs.end()) return false;
        *out = it->second;
        return true;
    }
    std::map<int16_t, int32_t> prefNumbers;
    // The numbers of the forms' resource items: (form id, field id, kind) -> number.
    std::map<std::tuple<int32_t, int16_t, int32_t>, int32_t> resNumbers;
    // All three parts of the key must match; a missing number answers false and leaves out
    // unwritten.
    bool ResNumber(int32_t form, int16_t field, int32_t kind, int32_t* out) override {
        auto it = resNumbers.find({form, field, kind});
        if (it == resNumbers.end()) return false;
        *out = it->second;
        return true;
    }
    bool PrefsNumber(int16_t fieldID, int32_t* out) override {
        auto it = prefNumbers.find(fieldID);
        if (it == prefNumbers.end()) return false;
        *out = it->second;
        return true;
    }

    // What a reply's quote reads: the object's data by kind (6 the body text of a source message,
    // 42 its styled text, which ReplaceDocEdit replaces), its alternate body (filled into the body
    // by FillObject), its people, numbered resource texts, and dates written as
    // "<keyword>:<time>:<zone>".
    std::map<uint16_t, std::string> data;
    // Set by the test on its own and not derived from altFill, so the two have to be kept in step
    // by hand.
    uint64_t altSize = 0;
    std::string altFill;
    std::vector<MLItem> people;
    std::map<int32_t, std::string> resIDs;
    ZPErr ReadObjectData(uint16_t kind, std::string* out) override {
        *out = data[kind];
        return 0;
    }
    uint64_t AlternateBodySize() override { return altSize; }
    ZPErr FillObject() override {
        Add("FillObject");
        // Replaces the body text, so a ReadObjectData of kind 6 after this returns altFill and one
        // before it returns the earlier text.
        data[6] = altFill;
        return 0;
    }
    ZPErr PeopleRows(std::vector<MLItem>* rows) override {
        *rows = people;
        return 0;
    }
    void ResIDString(int32_t number, char* out, size_t size, const char* def) override {
        auto it = resIDs.find(number);
        // An unknown number falls back to def, which must then be a real string.
        snprintf(out, size, "%s", it == resIDs.end() ? def : it->second.c_str());
    }
    size_t FormatDate(uint32_t time, const char* keyword, uint32_t zone, char* out, size_t size) override {
        // Time 100, keyword "d" and zone 0 give "d:100:0" and the answer 7. The answer is the
        // length of the whole text, even when size was too small to hold it.
        return size_t(snprintf(out, size, "%s:%u:%u", keyword, time, zone));
    }
    // The in-memory form opens as memFormObj (0: it does not open).
    int16_t memFormObj = 0;
    std::function<void()> onMemForm;  // what opening the in-memory form does beside
    ZPErr OpenMemForm(int16_t formID) override {
        Add("OpenMemForm(%d)", formID);
        if (!memFormObj) return 1081;
        // The new object is current before onMemForm runs, so the hook already sees the form open.
        // A refused open neither moves objID nor calls the hook.
        objID = memFormObj;
        if (onMemForm) onMemForm();
        return 0;
    }
    ZPErr imResult = 0;
    ZPErr AddIMRecipients(int16_t folder) override {
        Add("AddIMRecipients(%d)", folder);
        return imResult;
    }
    ZPErr aclResult = 0;
    ZPErr SendACLHeader() override {
        Add("SendACLHeader");
        return aclResult;
    }
    uint64_t DocEditSize() override { return data[42].size(); }
    // Takes over the handle: its bytes are copied into data[42], then it is disposed of, so the
    // caller must not use it again. DocEditSize and a read of kind 42 see the new text at once.
    ZPErr ReplaceDocEdit(ZPHandle* h) override {
        const uint64_t n = ZPGetHandleSize64(*h);
        uint8_t state = 0;
        // Locking yields the pointer and saves the handle's earlier state, which the unlock gets
        // back. The copy has to be made in between, while the pointer is valid.
        const char* p = static_cast<const char*>(ZPLockHandle(*h, &state));
        // A null pointer from the lock stores an empty text, since a string cannot be assigned
        // from null.
        data[42].assign(p ? p : "", p ? size_t(n) : 0);
        ZPUnlockHandle(*h, state);
        ZPDisposeHandle(*h);
        Add("ReplaceDocEdit(%llu)", static_cast<unsigned long long>(n));
        return 0;
    }
    ZPErr AnswerMessageBox(int16_t answer, int32_t box) override {
        Add("AnswerMessageBox(%d,%d)", answer, box);
        return 0;
    }
    ZPErr SetRights(int16_t index, uint32_t rights) override {
        Add("SetRights(%d,%u)", index, rights);
        return 0;
    }
    ZPErr ResetRowMaps() override {
        Add("ResetRowMaps");
        return 0;
    }
    ZPErr ChatMessage(const char* text, uint32_t length) override {
        // The precision limits the output to length characters, so text needs no terminator.
        Add("ChatMessage('%.*s')", int(length), text);
        return 0;
    }
    ZPErr ChatCommand(int16_t command, int32_t value) override {
        Add("ChatCommand(%d,%d)", command, value);
        return 0;
    }
    ZPErr MGXChatCommand(int32_t command, int16_t o) override {
        Add("MGXChatCommand(%d,%d)", command, o);
        return 0;
    }
    ZPErr UpdateWInfo(const int16_t* rect) override {
        // A null rect is logged with empty brackets, which keeps it apart from a rect of four
        // zeros.
        if (rect) Add("UpdateWInfo(%d,%d,%d,%d)", rect[0], rect[1], rect[2], rect[3]);
        else Add("UpdateWInfo()");
        return 0;
    }
    ZPErr SetListSortAndGroup(int32_t sort, int32_t group, const uint8_t kind[2], int32_t pane) override {
        Add("SetListSortAndGroup(%d,%d,%u/%u,%d)", sort, group, kind[0], kind[1], pane);
        return 0;
    }
    // With checkLayouts the session's schema checks the layout as it would on the core server.
    bool checkLayouts = false;
    ZPErr CheckLayout(std::vector<uint8_t>* layout, int32_t* sort, int32_t* group, const uint8_t kind[2]) override {
        // Logged before the check, which gets the layout through a non-const pointer, so the log
        // shows it as the form code passed it in.
        Add("CheckLayout(%s)", H(layout->data(), layout->size()).c_str());
        // The qualified name calls the base class's own check; an unqualified call would come back
        // to this override without end. With the flag off, layout, sort and group stay untouched
        // and the answer is 0.
        return checkLayouts ? FormCore::CheckLayout(layout, sort, group, kind) : 0;
    }
};

// A session whose current container has the schema the test gives (none by default).
class SchemaSession : public CICHTTP {
  public:
    // Borrowed from the test, which must keep the schema alive while the session can still ask for
    // it.
    CSchema* schema = nullptr;
    CSchema* CoreObjectSchema() override { return schema; }
};

// A session whose form code talks to a scripted core server.
struct FormSession {
    FormSession() {
        auto c = std::make_unique<ScriptedCore>(s);
        // The raw pointer has to be taken before the move, which leaves c empty.
        core = c.get();
        SetFormCore(s, std::move(c));
        // Comes after the scripted core is installed, so whatever the request start asks of the
        // core goes to the script.
        BeginFormRequest(s);
    }
    // Being a member, it is fully constructed before the constructor body runs, where the core is
    // given a reference to it.
    SchemaSession s;
    // Not owning: SetFormCore received the unique_ptr, and this pointer only lets the test reach
    // the script and the log.
    ScriptedCore* core;
};

}  // namespace formtest
