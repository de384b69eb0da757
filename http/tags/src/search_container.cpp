// SEARCH-CONTAINER: the container's search form filled from the criteria array, the search run on
// the core server, and every hit of its hit list recorded as OPEN-CONTAINER records its entries.
// The hit list is walked by a small copy of the connection's step machine, whose operation and
// step are the tag's own: the request's are left as they were.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "action_parts.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_actions.h"
#include "http/tags/tag_run.h"
#include "object_walk.h"
#include "zp/zp_clock.h"
#include "zp/zp_log.h"

using namespace tagaction;

namespace {

std::atomic<int32_t> gHitListWaitSeconds{60};

constexpr int32_t kOpForm = 21, kOpHits = 25;
constexpr int32_t kEventHit = 12, kEventFormData = 25;
constexpr size_t kCriteriaNameMax = 128;

// The search form's fields from the criteria array.
ZPErr FillSearchForm(CICHTTP& s, const std::string& criteria) {
    auto element = [&](int id) {
        char key[16];
        snprintf(key, sizeof key, "%d", id);
        return s.arrayVars.GetArrayVar(criteria.c_str(), key);
    };
    auto number = [&](int16_t id, const char* v) {
        int32_t n = Number(v);
        return s.CoreSetFormField(-1, id, 0, 7, &n, sizeof n);
    };
    ZPErr r = 0;
    for (int id = 1202; id <= 1231 && r == 0; id++) {
        const char* v = element(id);
        if (id == 1202) {
            r = v ? s.CoreSetFormField(-1, 1202, 0, 0, v, strlen(v)) : s.CoreSetFormField(-1, 1202, 0, 0, "", 1);
        } else if (id == 1227) {
            static const struct {
                const char* word;
                int32_t kinds;
            } kKinds[] = {{"containers", -4}, {"documentsMessagesFiles", -5}, {"documents", -1}, {"messages", -2},
                          {"files", -7}};
            int32_t kinds = 0;
            for (const auto& k : kKinds)
                if (v && strcasecmp(v, k.word) == 0) kinds = k.kinds;
            r = s.CoreSetFormField(-1, 1227, 0, 7, &kinds, sizeof kinds);
        } else if (id == 1211 || id == 1229) {
            const int16_t fallback = id == 1211 ? 90 : 1;
            r = v ? number(int16_t(id), v) : s.CoreSetFormField(-1, int16_t(id), 0, 7, &fallback, sizeof fallback);
        } else if (v && id != 1230 && id != 1231) {
            r = number(int16_t(id), v);
        }
    }
    return r;
}

class SearchRun {
  public:
    SearchRun(CICHTTP& s, std::string criteria) : s(s), criteria(std::move(criteria)) {}
    // Steps 5 to 8: the search form read, the search set up and run, the hits walked.
    ZPErr Walk();

  private:
    void Event(int32_t code);
    void Step();
    void ReadData(uint16_t kind, int32_t event, int32_t next, int32_t last);
    void Entry(bool first);
    void SetUp();
    void Progress() { lastProgress = ZPMilliseconds(); }
    bool Stalled() const { return ZPMilliseconds() - lastProgress > int64_t(HTTPSearchHitListWait()) * 1000; }

    CICHTTP& s;
    const std::string criteria;
    int32_t op = kOpForm, step = 1;
    ZPErr result = 0;
    bool done = false, finished = false;
    MLItem* current = nullptr;  // the walk's current item: the object's own, or the hit taken
    int64_t lastProgress = 0;
    EntryCounts counts;
};

void SearchRun::Event(int32_t code) {
    if (code == kInetNoEvent) return;
    if (!current) current = s.CoreObjectItem();
    if (op == kOpForm && code == kEventFormData) SetUp();
    else if (op == kOpHits && code == kEventHit && step == 6) done = true;
    else if (op == kOpHits && code == kEventHit && current) RecordEntry(s, "SearchContainer", current, 2, &counts);
}

void SearchRun::ReadData(uint16_t kind, int32_t event, int32_t next, int32_t last) {
    uint64_t length = CICHTTP::kDataBufSize;
    const bool fresh = step == 7 || step == 10 || step == 13;
    current = s.CoreObjectItem();
    const int32_t r = s.CoreReadData(kind, fresh, s.dataBuf, &length);
    if (r == 0 || r == 3) {
        step = r == 0 ? next : last;
        result = 0;
        Progress();
        Event(event);
    } else if (r != 2) {
        result = 1081;
    }
}

void SearchRun::Entry(bool first) {
    MLItem* item = nullptr;
    const int32_t r = s.CoreListEntry(first, false, &item);
    if (r == 2) return;
    Progress();
    if (r == 0) {
        result = 0;
        step = 5;
        current = item;
        Event(kEventHit);
    } else if (r == 3) {
        result = 0;
        step = 6;
        Event(kEventHit);
    } else {
        // A listing that cannot be read ends the walk with its failure.
        result = 1081;
        finished = true;
    }
}

void SearchRun::Step() {
    switch (step) {
        case 1:
            if (s.CoreHasObjectData() && s.CoreObjectHeader()) {
                current = s.CoreObjectItem();
                step = IsFileType(s.CoreObjectType()) ? 7 : 2;
                Progress();
            }
            break;
        case 2:
            if (s.CoreObjectSetUp()) {
                current = s.CoreObjectItem();
                step = 3;
                Progress();
            }
            break;
        case 3:
            current = s.CoreObjectItem();
            Progress();
            if (op == kOpHits) step = 4;
            else step = s.CoreDocEditDataSize() ? 13 : s.CoreStyleDataSize() ? 10 : 7;
            break;
        case 4: Entry(true); break;
        case 5: Entry(false); break;
        case 7:
        case 8: ReadData(IsBinaryFileType(s.CoreObjectType()) ? 12 : 6, kEventFormData, 8, 9); break;
        case 10:
        case 11: ReadData(32, 23, 11, 12); break;
        case 12:
        case 15: step = 7; break;
        case 13:
        case 14: ReadData(42, 24, 14, 15); break;
        default: result = 0; break;
    }
}

// The search set up and started, and the wait for its hit list.
void SearchRun::SetUp() {
    const int16_t form = s.CoreCurrentObjID();
    s.CoreClearObjectData(20);
    ZPErr r = FillSearchForm(s, criteria);
    SetActionViewFilter(s, false);
    if (r == 0) r = s.CoreDoSearch();
    // The core server's answer to the fields and the run: a refused search has no hit list to
    // wait for.
    if (r == 0) r = s.CoreConfirmSent();
    int32_t counter = 0;
    const int64_t deadline = ZPMilliseconds() + int64_t(HTTPSearchHitListWait()) * 1000;
    while (r == 0) {
        InetEvent e = s.CoreEvent();
        if (e.result) r = e.result;
        else if (e.code == 52) break;
        else if (ZPMilliseconds() >= deadline) {
            HTTPLog(1, "SearchContainer: no hit list after %d s", int(HTTPSearchHitListWait()));
            r = 1081;
        } else {
            r = s.CoreBackoff(&counter);
        }
    }
    if (r == 0) r = s.CoreOpenUnsolicited();
    if (r) {
        s.CoreCancelUnsolicited(7, form);
        result = r;
        finished = true;
        return;
    }
    op = kOpHits;
    step = 1;
    current = nullptr;
    Progress();
}

ZPErr SearchRun::Walk() {
    Progress();
    int32_t backoff = 0;
    while (!done && !finished) {
        const int32_t before = step;
        const int64_t progressed = lastProgress;
        if (ZPErr r = backoff ? s.CoreBackoff(&backoff) : s.CoreYield()) return r;
        InetEvent e = s.CoreEvent();
        result = e.result;
        if (e.code != kInetNoEvent) {
            Event(e.code);
        } else {
            Step();
        }
        if (done || finished) break;
        // A step machine that waits for the core server waits for its connection's input, and
        // not past the search's deadline.
        const bool moved = step != before || lastProgress != progressed || e.code != kInetNoEvent;
        backoff = moved ? 0 : backoff + 1;
        if (!moved && Stalled()) {
            HTTPLog(1, "SearchContainer: the hit list stopped at step %d", int(step));
            return 1081;
        }
    }
    return result;
}

// The connection's log level for the time of the search, put back after it.
class LogLevelDuring {
  public:
    LogLevelDuring(CICHTTP& s, int32_t level) : s(s), saved(s.logLevel) { s.logLevel = level; }
    ~LogLevelDuring() { s.logLevel = saved; }

  private:
    CICHTTP& s;
    const int32_t saved;
};

}  // namespace

ZPErr SearchContainer(CICHTTP& s, const TemplateRecord& record, int32_t* cursor) {
    LogLevelDuring level(s, 5);
    if (ZPErr r = OpenContainer(s, record, cursor, true, true)) return r;
    const std::string criteria = VariableName(s, record, cursor, kCriteriaNameMax);
    ZPErr r = -1;
    if (!criteria.empty()) {
        r = s.CoreFocusObject();
        if (r == 0) r = s.CoreOpenSearchForm();
        if (r == 0) r = s.CoreWaitForObject();
        if (r == 0) r = SearchRun(s, criteria).Walk();
        if (r > 0) ReportError(s, r);
    }
    // The hit list, normally.
    s.CoreCloseObject(-1);
    return r;
}

void HTTPSetSearchHitListWait(int32_t seconds) { gHitListWaitSeconds = seconds < 0 ? 0 : seconds; }
int32_t HTTPSearchHitListWait() { return gHitListWaitSeconds; }
