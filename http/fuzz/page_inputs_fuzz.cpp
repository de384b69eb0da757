// Arbitrary client input to the pages that read it: a search request (its query, its posted body
// and the body's content type) filling the search form, and the calendar view arguments ("Date",
// "NoTodayList" and the view) of a calendar page over a fixture calendar. The first byte chooses
// the page and its switches; the rest is split at the first two NUL bytes into the query (or the
// date), the body and the content type. What is checked: the search request ends (the fixture
// refuses every search) and the search text the form is given is bounded, and UTF-8 when the body
// names windows-1251 (a set whose every byte converts); the calendar fill succeeds, writes the
// view's day cells and the shown date, every day's entries are numbered 0, 1, ... without gaps and
// point inside the sorter's entries, and the today list is left out when asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "data/calendar_recur.h"
#include "data/ml_data.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/pages/calendar_fill.h"
#include "http/pages/web_search.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "zp/zp_date.h"
#include "zp/zp_mem.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

bool WellFormedUTF8(const std::string& t) {
    for (size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > t.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A search form that records the text it is given and whose search the core server refuses.
class SearchSession : public CICHTTP {
  public:
    std::vector<std::string> texts;
    ZPErr CoreSetFormField(int16_t, int16_t field, int32_t, int16_t type, const void* value, uint64_t length) override {
        if (type == 0 && field == 1202)
            texts.emplace_back(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
        return 0;
    }
    ZPErr CoreClearObjectData(uint16_t) override { return 0; }
    ZPErr CoreDoSearch() override { return 1081; }
    void CoreCancelUnsolicited(int32_t, int16_t) override {}
    int16_t CoreCurrentObjID() override { return 12; }
    ZPErr CoreCloseObject(int32_t) override { return 0; }
    bool CoreLoggedIn() override { return true; }
};

void Search(uint8_t switches, const std::string& query, const std::string& body, const std::string& type) {
    SearchSession s;
    auto* out = new CHTTPMemStream("");
    s.stream.reset(out);
    s.serverVersion = s.clientVersion = 257;
    s.isUserLogin = (switches & 2) ? 2 : 0;
    s.curOp = opContainerSearch;
    s.curStep = 9;
    const std::string url = "/Mailbox/__Search" + (query.empty() ? std::string() : "?" + query);
    s.pURLParser.reset(new CURLParser(url.c_str()));
    s.pURLArgs.reset(new CURLArgList());
    if (const char* q = s.pURLParser->Query()) s.pURLArgs->Parse(q, 20000);
    if (!type.empty()) s.reqHeaders.Set("content-type", type.c_str());
    if (!body.empty()) {
        s.hPostData = ZPNewHandle(uint32_t(body.size()));
        memcpy(ZPLockHandle(s.hPostData), body.data(), body.size());
        ZPUnlockHandle(s.hPostData);
    }
    const bool input = !body.empty() || (s.pURLParser->Query() && *s.pURLParser->Query());
    DoWebSearch(s, 25, 0, nullptr);
    Check(!input || s.curOp == opDone);
    // A text converted from the set its request names is UTF-8; every text is bounded.
    // The set the content type names is its first "charset=" parameter.
    const HTTPHeaderPair* ct = s.reqHeaders.Find("content-type");
    const char* cs = ct && ct->GetValue() ? strcasestr(ct->GetValue(), "charset=") : nullptr;
    const bool declared = cs && strncasecmp(cs + 8, "windows-1251", 12) == 0 &&
                          (cs[20] == 0 || cs[20] == ';' || cs[20] == ' ' || cs[20] == '"' || cs[20] == '\t');
    for (const std::string& t : s.texts) {
        Check(t.size() <= 4 * 16384);
        if (declared && !body.empty()) Check(WellFormedUTF8(t));
    }
}

constexpr uint32_t kDay = 86400;

uint32_t At(int y, int mo, int d, int h = 0) {
    ZPDateTimeRec r{int16_t(y), int16_t(mo), int16_t(d), int16_t(h), 0, 0, 0};
    ZPSeconds s = 0;
    ZPDateToSeconds(&r, &s);
    return uint32_t(s);
}

MLItem Entry(const char* name, uint32_t start, uint32_t duration, int32_t repeat, int16_t objID, int32_t index) {
    MLItem m;
    MLItem::Init(&m);
    m.ObjID = objID;
    m.Index = index;
    m.OpenObjID = -1;
    m.ObjType = 4;
    m.FormID = 161;
    m.name[0] = uint8_t(strlen(name));
    memcpy(m.name + 1, name, m.name[0]);
    MLItem::SetFieldLong(&m, 1001, int32_t(start));
    MLItem::SetFieldLong(&m, 1002, int32_t(duration));
    if (repeat) MLItem::SetFieldLong(&m, 1007, repeat);
    MLItem::SetMessageID64(&m, uint32_t(0x300 + index), 0x10);
    return m;
}

void Calendar(uint8_t switches, const std::string& date) {
    static const int32_t kViews[] = {158, 159, 160, 164, 167, 161, 0, -1};
    const int32_t view = kViews[(switches >> 2) & 7];
    CICHTTP s;
    auto* conn = new CICMGConnObject(-1);
    conn->fState = kConnLoggedIn;
    s.SetConnection(conn);
    s.stream.reset(new CHTTPMemStream(""));
    auto* cal = new CInetObject(conn, 2, nullptr);
    cal->ObjID = 61;
    cal->fObjType = 1;
    MLItem::Init(&cal->fOwnItem);
    cal->fOwnItem.ObjType = 1;
    cal->fOwnItem.SubType = 21;
    cal->fOwnItem.FormID = uint16_t(view);
    cal->fItemStore = new CMessageListData(160, nullptr);
    const MLItem entries[] = {
        Entry("Daily", At(2026, 1, 5, 8), 900, kRepeatDaily, cal->ObjID, 0),
        Entry("Trip", At(2026, 12, 10), 3 * kDay, 0, cal->ObjID, 1),
        Entry("Late", At(2026, 12, 10, 23), 7200, 0, cal->ObjID, 2),
    };
    for (const MLItem& e : entries) {
        MLItem m = e;
        cal->StoreItem(&m);
    }
    cal->State.state = kObjReady;
    s.fCurrent = cal;
    s.pURLArgs.reset(new CURLArgList());
    s.pURLArgs->Add("Date", date.c_str());
    const bool noToday = switches & 0x20;
    if (noToday) s.pURLArgs->Add("NoTodayList", "");
    s.settings.calOpts = (switches & 0x40) ? 0x3F : 0x0E;

    Check(RunCalendarFormsFill(s) == 0);
    const int32_t shown = IsCalendarViewFormID(view) ? view : 159;
    Check(FindFieldValue(&s.calendarFields, 1400, 0) != nullptr);
    Check(CountFieldIdRange(&s.calendarFields, 1000, 1041) == HTTPCalendarDayCells(shown));
    const int32_t count = s.Sorter() ? s.Sorter()->Count() : 0;
    for (int16_t d = 0; d < 42; d++) {
        const int32_t n = CountFieldIndexes(&s.calendarFields, int16_t(5750 + d));
        for (int32_t i = 0; i < n; i++) {
            const FieldValue* v = FindFieldValue(&s.calendarFields, int16_t(5750 + d), i);
            Check(v != nullptr);
            const int32_t at = GetFieldValueNumber(v, false);
            Check(at >= 0 && at < count);
        }
    }
    if (noToday) Check(CountFieldIdRange(&s.calendarFields, 4000, 4018) == 0);

    s.fCurrent = nullptr;
    s.fSorter.reset();
    s.todaySorter.reset();
    ClearFieldList(&s.calendarFields);
    cal->Release();
    s.SetConnection(nullptr);
    delete conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const uint8_t switches = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string parts[3];
    for (int i = 0, at = 0; i < 3; i++) {
        const size_t nul = rest.find('\0', size_t(at));
        parts[i] = rest.substr(size_t(at), nul == std::string::npos ? std::string::npos : nul - size_t(at));
        if (nul == std::string::npos) break;
        at = int(nul + 1);
    }
    if (switches & 1) Calendar(switches, parts[0].substr(0, 300));
    else Search(switches, parts[0], parts[1], parts[2].substr(0, 200));
    return 0;
}
