// Day and month lay-outs of the meetings of a finished sorter.
#include "data/calendar_layout.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

#include "zp/zp_date.h"

namespace {

constexpr uint32_t kDay = 86400;

int32_t Three(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

void SortBy(std::vector<tMeeting>& v, int32_t (*cmp)(const tMeeting&, const tMeeting&)) {
    std::stable_sort(v.begin(), v.end(), [cmp](const tMeeting& a, const tMeeting& b) { return cmp(a, b) < 0; });
}

// The columns of the current overlap group: the end of the meeting last placed in each, and that
// meeting (-1 none). Columns past the end read as free.
struct SlotTable {
    struct Slot {
        uint64_t end = 0;
        int64_t meeting = -1;
    };
    std::vector<Slot> slots;
    size_t groupStart = 0;

    Slot Get(size_t n) const { return n < slots.size() ? slots[n] : Slot{}; }
    bool Set(size_t n, Slot s) {
        try {
            if (n >= slots.size()) slots.resize(n + 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        slots[n] = s;
        return true;
    }
    int32_t Count() const { return static_cast<int32_t>(slots.size()); }
    void Reset(size_t start) {
        Slot first = Get(0);
        slots.clear();
        groupStart = start;
        slots.push_back(first);
    }
};

void FinishColumnGroup(int32_t* total, std::vector<tMeeting>& m, SlotTable& table, size_t end) {
    int32_t n = table.Count();
    for (size_t i = table.groupStart; i < end; i++)
        if (m[i].columnSpan == 0) m[i].columnSpan = n - m[i].columnStart;
    if (*total == 0) *total = n;
    if (n > 0 && n != *total) {
        int64_t g = std::gcd(int64_t(*total), int64_t(n));
        int64_t f = int64_t(n) * *total / g;
        if (f <= kMaxLayoutColumns) {
            int64_t before = f / *total, within = f / n;
            for (size_t i = 0; i < table.groupStart; i++) {
                m[i].columnStart = static_cast<int32_t>(m[i].columnStart * before);
                m[i].columnSpan = static_cast<int32_t>(m[i].columnSpan * before);
            }
            for (size_t i = table.groupStart; i < end; i++) {
                m[i].columnStart = static_cast<int32_t>(m[i].columnStart * within);
                m[i].columnSpan = static_cast<int32_t>(m[i].columnSpan * within);
            }
            *total = static_cast<int32_t>(f);
        } else {
            // The page keeps its columns; the group's columns are mapped onto them by proportion.
            int64_t t = *total;
            for (size_t i = table.groupStart; i < end; i++) {
                int64_t s = m[i].columnStart * t / n;
                int64_t e = (int64_t(m[i].columnStart) + m[i].columnSpan) * t / n;
                if (e <= s) e = s + 1;
                if (e > t) e = t;
                m[i].columnStart = static_cast<int32_t>(std::min(s, t - 1));
                m[i].columnSpan = static_cast<int32_t>(std::max<int64_t>(1, e - m[i].columnStart));
            }
        }
    }
    table.Reset(end);
}

bool PlaceInColumn(const CMeetingSorter& sorter, std::vector<tMeeting>& m, SlotTable& table, size_t i,
                   int32_t* columns) {
    tMeeting& x = m[i];
    x.columnStart = x.columnSpan = 0;
    if (x.toDo || x.foreign) return true;
    if (x.allDay && (sorter.flags & 0x2000)) return true;
    uint64_t start = x.start, end = uint64_t(x.start) + x.duration;
    size_t col = 0;
    while (table.Get(col).end > start) col++;
    if (!table.Set(col, SlotTable::Slot{end, int64_t(i)})) return false;
    x.columnStart = static_cast<int32_t>(col);
    for (size_t c = col + 1; c < table.slots.size(); c++)
        if (table.slots[c].end > start) {
            x.columnSpan = static_cast<int32_t>(c - col);
            break;
        }
    if (col > 0) {
        int64_t left = table.Get(col - 1).meeting;
        if (left < 0) return false;
        m[size_t(left)].columnSpan = 1;
    }
    if (col == 0 && x.columnSpan == 0) FinishColumnGroup(columns, m, table, i);
    return true;
}

}  // namespace

int32_t CompareByDay(const tMeeting& a, const tMeeting& b) {
    if (int32_t d = Three(a.day, b.day)) return d;
    if (int32_t d = Three(a.occurrenceStart, b.occurrenceStart)) return d;
    return CMeetingSorter::CompareMeetings(a, b);
}

int LayoutColumns(CMeetingSorter* sorter, int32_t* columns) {
    *columns = 0;
    std::vector<tMeeting>& m = sorter->meetings;
    SortBy(m, CompareByDay);
    SlotTable table;
    for (size_t i = 0; i < m.size(); i++)
        if (!PlaceInColumn(*sorter, m, table, i, columns)) return 0;
    FinishColumnGroup(columns, m, table, m.size());
    if (*columns < 1) *columns = 1;
    SortBy(m, CMeetingSorter::CompareMeetings);
    return 1;
}

int LayoutRows(CMeetingSorter* sorter) {
    std::vector<tMeeting>& m = sorter->meetings;
    SortBy(m, CompareByDay);
    for (tMeeting& x : m) {
        if (x.toDo || x.foreign || x.duration == 0) {
            x.columnSpan = 1;
            continue;
        }
        uint64_t last = uint64_t(x.day) + x.duration - 1;
        uint64_t firstDay = uint64_t(ZPStartOfDay(ZPSeconds(x.day)));
        uint64_t lastDay = uint64_t(ZPStartOfDay(ZPSeconds(last)));
        x.columnSpan = static_cast<int32_t>((lastDay - firstDay) / kDay + 1);
    }
    return 1;
}
