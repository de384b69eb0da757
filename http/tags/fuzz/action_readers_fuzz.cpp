// The readers of the action tags: the object information that OPEN-CONTAINER and SEARCH-CONTAINER
// write from a container's entries and a search's hits into container:N and item:N, and the
// search form that SEARCH-CONTAINER fills from the criteria array, over a core server whose
// entries and criteria come from the input.
//
// Input: one byte of mode (bit 0 keys required, bit 1 logged in as a POST), then records, each a
// kind byte and a length byte and that many bytes: kind 0 an entry (its object type, status word
// and field records as the core server sends them), kind 1 a criterion (the element's number, 0
// to 31 above 1200, and its text), kind 2 the search's array name, kind 3 a message of a page
// made of the action tags (back quotes, backslashes and "$" taken out). Checks: every element of
// the object information holds its form (a name and subject of at most 255 bytes, a type in lower
// case, "true" or "false" for the status elements, a number where one is due, a URL shorter than
// the URL buffer); the search form's fields are the criteria's ids only (1202 to 1229), and 1230
// and 1231 never.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/auth/web_sessions.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "zp/zp_endian.h"

namespace {

[[noreturn]] void FailAt(int line) {
    fprintf(stderr, "action_readers_fuzz: check of line %d failed\n", line);
    __builtin_trap();
}
#define Check(c) \
    if (!(c)) FailAt(__LINE__)

struct Accepting : HTTPCredentialReaders {
    ZPErr AuthHeader(CICHTTP&) override { return 0; }
    ZPErr URLArguments(CICHTTP&) override { return 0; }
    ZPErr AuthCookie(CICHTTP&) override { return 0; }
    ZPErr LoginKeyHash(CICHTTP&) override { return 0; }
    ZPErr Referrer(CICHTTP&) override { return 0; }
};

uint32_t Site() { return 0x77; }

// A core server of one folder whose entries, and a search's hits, are the input's.
class Core : public CICHTTP {
  public:
    std::vector<MLItem> rows;
    std::vector<int16_t> stack;
    std::map<int16_t, uint16_t> types;
    std::map<int16_t, MLItem> items;
    std::deque<InetEvent> events;
    std::vector<int16_t> fields;
    size_t walk = 0;
    bool loggedIn = false;
    int16_t next = 20;
    MLItem scratch;
    std::string pending;

    Core() {
        stream.reset(new CHTTPMemStream(""));
        static_cast<CHTTPMemStream*>(stream.get())->Hold(true);
        sndDiverted = 1;
        curOp = opGet;
        settings.allowedAuthModes = 0x800;
    }
    int16_t Push(uint16_t type, const char* name) {
        const int16_t id = next++;
        types[id] = type;
        MLItem it;
        MLItem::Init(&it);
        it.ObjType = uint8_t(type);
        it.OpenObjID = id;
        it.name[0] = uint8_t(strlen(name));
        memcpy(it.name + 1, name, it.name[0]);
        MLItem::SetMessageID64(&it, 0x100 + id, Site());
        items[id] = it;
        stack.push_back(id);
        walk = 0;
        return id;
    }
    ZPErr CoreConnectPooled(InetLoginInfo*) override {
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
    ZPErr CoreYield() override { return 0; }
    ZPErr CoreBackoff(int32_t*) override { return 0; }
    ZPErr CoreOpenServerPath(int16_t, const char* path) override {
        pending = path;
        return 0;
    }
    ZPErr CoreWaitForObject() override {
        if (pending.empty()) return 0;
        pending.clear();
        Push(2, "Folder");
        return 0;
    }
    bool CoreFindByIDs(int16_t* objID, int32_t* index, int32_t, uint32_t, uint32_t, uint32_t msgID, uint32_t, uint32_t,
                       uint32_t, bool) override {
        for (auto& [id, it] : items)
            if (msgID && MLItem::GetMessageID(&it) == msgID) {
                *objID = id;
                *index = -1;
                return true;
            }
        return false;
    }
    bool CoreFindByName(const char*, int16_t*, int32_t*, uint32_t, bool) override { return false; }
    ZPErr CoreOpenEntry(int16_t objID, int32_t) override {
        if (!types.count(objID)) return 1081;
        stack.push_back(objID);
        return 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        if (stack.empty()) return 1015;
        stack.pop_back();
        return 0;
    }
    int16_t CoreCurrentObjID() override { return stack.empty() ? -1 : stack.back(); }
    MLItem* CoreObjectItem() override { return stack.empty() ? nullptr : &items[stack.back()]; }
    uint16_t CoreObjectType() override { return stack.empty() ? 0xFFFF : types[stack.back()]; }
    int32_t CoreListEntry(bool first, bool, MLItem** item) override {
        *item = nullptr;
        if (stack.empty()) return 1;
        if (types[stack.back()] != 2 && types[stack.back()] != 19) return 3;
        if (first) walk = 0;
        while (walk < rows.size()) {
            const MLItem& row = rows[walk++];
            if (!fViewFilter.ShowsItem(&row)) continue;
            MLItem::CopyFrom(&scratch, &row);
            *item = &scratch;
            return 0;
        }
        return 3;
    }
    int32_t CoreListRows(bool, std::vector<MLItem>* out) override {
        *out = rows;
        return 0;
    }
    ZPErr CoreCreateObject(uint8_t type, const char*, uint16_t, uint16_t, int16_t, uint8_t) override {
        Push(type, "");
        return 0;
    }
    ZPErr CoreReplyMessage(int16_t, int16_t, int16_t, int16_t) override {
        Push(4, "");
        return 0;
    }
    ZPErr CoreForwardMessage(int16_t, int16_t, int16_t) override {
        Push(4, "");
        return 0;
    }
    ZPErr CoreSetFormField(int16_t, int16_t id, int32_t, int16_t, const void*, uint64_t) override {
        fields.push_back(id);
        return 0;
    }
    ZPErr CoreConfirmSent() override { return 0; }
    ZPErr CoreUpdateRecipientName(int16_t, const char*, int16_t) override { return 0; }
    ZPErr CoreSend(uint16_t) override { return 0; }
    void CoreCancelUnsolicited(int32_t, int16_t) override {}
    ZPErr CoreFocusObject() override { return 0; }
    ZPErr CoreOpenSearchForm() override {
        Push(17, "");
        return 0;
    }
    ZPErr CoreClearObjectData(uint16_t) override { return 0; }
    ZPErr CoreDoSearch() override {
        stack.pop_back();
        InetEvent e;
        e.code = 52;
        events.push_back(e);
        return 0;
    }
    ZPErr CoreOpenUnsolicited() override {
        Push(19, "Hits");
        return 0;
    }
    bool CoreHasObjectData() override { return !stack.empty(); }
    const uint8_t* CoreObjectHeader() override {
        static const uint8_t header[16] = {};
        return header;
    }
    bool CoreObjectSetUp() override { return true; }
    int32_t CoreReadData(uint16_t, bool, uint8_t*, uint64_t* length) override {
        *length = 0;
        return 3;
    }
    int32_t CoreReadDataWaiting(uint16_t, bool, uint8_t*, uint64_t* length) override {
        *length = 0;
        return 3;
    }
    uint64_t CoreDocEditDataSize() override { return 0; }
    uint64_t CoreStyleDataSize() override { return 0; }
};

bool IsNumber(const char* v) {
    if (!v || !*v) return false;
    if (*v == '-') v++;
    for (; *v; v++)
        if (*v < '0' || *v > '9') return false;
    return true;
}

// Every element of one entry's object information holds its form.
void CheckInfo(Core& s, const char* array, const char* index) {
    auto get = [&](const char* key) { return s.arrayVars.GetArrayVar2(array, index, key); };
    if (!get("url")) return;
    for (const char* key : {"name", "subject"})
        if (const char* v = get(key)) Check(strlen(v) <= 255);
    if (const char* type = get("type")) {
        Check(strlen(type) <= 255);
        for (const char* p = type; *p; p++) Check(!(*p >= 'A' && *p <= 'Z'));
    }
    for (const char* key : {"status.unread", "status.unapproved", "status.autoopen", "status.protected",
                            "status.readonly", "status.invisible"}) {
        const char* v = get(key);
        Check(v && (!strcmp(v, "true") || !strcmp(v, "false")));
    }
    for (const char* key : {"iconPosH", "iconPosV", "icon", "mgidHi", "mgidLo", "threadIdHi", "threadIdLo"})
        Check(IsNumber(get(key)));
    Check(strlen(get("url")) < kTagURLSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Accepting readers;
    static bool once = [] {
        HTTPInstallTags();
        HTTPSetCredentialReaders(&readers);
        SetObjIDServerSiteSource(Site);
        HTTPSetSearchHitListWait(0);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    Core s;
    s.settings.requireValidationKeys = mode & 1;
    snprintf(s.methodName, sizeof s.methodName, "%s", (mode & 2) ? "POST" : "GET");
    std::string criteria = "crit", page;
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t kind = data[at], n = data[at + 1];
        at += 2;
        if (at + n > size) break;
        const std::string bytes(reinterpret_cast<const char*>(data + at), n);
        at += n;
        if (kind % 4 == 0 && bytes.size() >= 3) {
            MLItem row;
            MLItem::Init(&row);
            row.ObjType = uint8_t(bytes[0]);
            MLItem::SetStatus(&row, uint16_t(uint8_t(bytes[1]) << 8 | uint8_t(bytes[2])));
            MLItem::SetFieldBytes(&row, bytes.data() + 3, bytes.size() - 3);
            row.Index = int32_t(s.rows.size());
            s.rows.push_back(row);
        } else if (kind % 4 == 1 && !bytes.empty()) {
            s.arrayVars.SetArrayVar(criteria.c_str(), std::to_string(1200 + uint8_t(bytes[0]) % 32).c_str(),
                                    bytes.substr(1).c_str());
        } else if (kind % 4 == 2 && !bytes.empty() && bytes.find('\0') == std::string::npos) {
            criteria = bytes;
        } else if (kind % 4 == 3) {
            page += bytes;
        }
    }
    // The page: the two readers, then whatever tags the input brings.
    std::string text = "<X-MG-OPEN-CONTAINER key /Folder/>|<X-MG-SEARCH-CONTAINER key /Folder/ " + criteria + ">|";
    for (char c : page)
        if (c != '`' && c != '\\' && c != '$') text += c;
    TemplateCompiler compiler;
    int32_t status = 0;
    std::string compiled;
    if (!compiler.CompileText(text, "t", LegacyListTagTable, &status, &compiled)) return 0;
    TemplateRunInput in;
    in.name = "t";
    in.item = TemplateDefaultItem(s);
    s.sndData.clear();
    (void)RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in);
    for (size_t i = 0; i <= s.rows.size(); i++) {
        const std::string n = std::to_string(i);
        CheckInfo(s, "item", n.c_str());
        CheckInfo(s, "container", n.c_str());
    }
    for (int16_t id : s.fields) Check(id >= 1202 && id <= 1229);
    return 0;
}
