// Sequence sets: parsed once, then asked for every message number or UID.
#include "imap4/imap_wire.h"

#include <algorithm>
#include <utility>

namespace {

void Order(tSequenceSet::Range* r) {
    if (r->low > r->high) {
        std::swap(r->low, r->high);
        std::swap(r->lowStar, r->highStar);
    }
}

}  // namespace

void tSequenceSet::ResolveStar(uint32_t highest) {
    for (Range& r : ranges) {
        if (r.lowStar) r.low = highest;
        if (r.highStar) r.high = highest;
        r.lowStar = r.highStar = false;
        Order(&r);
    }
    Merge();
}

void tSequenceSet::Merge() {
    merged.clear();
    for (const Range& r : ranges) merged.push_back(Span{r.low, r.high});
    std::sort(merged.begin(), merged.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
    size_t out = 0;
    for (size_t i = 0; i < merged.size(); i++) {
        const Span& s = merged[i];
        // Joined when it overlaps or touches the last kept span; "high + 1" cannot wrap here,
        // as a kept span ending at 4294967295 swallows everything after it.
        if (out > 0 && (merged[out - 1].high == kIMAPStar || s.low <= merged[out - 1].high + 1)) {
            merged[out - 1].high = std::max(merged[out - 1].high, s.high);
        } else {
            merged[out++] = s;
        }
    }
    merged.resize(out);
}

int tSequenceSet::Contains(uint32_t n) const {
    // The first span starting past n; the one before it is the only one that can hold n.
    auto it = std::upper_bound(merged.begin(), merged.end(), n, [](uint32_t v, const Span& s) { return v < s.low; });
    if (it == merged.begin()) return 0;
    return n <= (it - 1)->high ? 1 : 0;
}

int ParseSequenceSet(tSequenceSet* set, const char* text) {
    set->ranges.clear();
    set->merged.clear();
    if (!text) return kIMAPSeqSyntax;
    size_t count = 1;
    for (const char* p = text; *p; p++) count += *p == ',';
    try {
        set->ranges.assign(count, tSequenceSet::Range{});
        set->merged.reserve(count);
    } catch (const std::bad_alloc&) {
        return kIMAPSeqSyntax;
    }
    size_t index = 0;
    bool highPart = false;
    bool haveLow = false;   // the low part holds a number or '*'
    bool haveHigh = false;  // the high part holds one
    const char* p = text;
    for (;;) {
        // A number: digits only. A value above 32 bits is an error, never a wrapped number.
        bool number = false;
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + uint64_t(*p - '0');
            if (value > 0xFFFFFFFFull) return kIMAPSeqSyntax;
            number = true;
            p++;
        }
        tSequenceSet::Range& r = set->ranges[index];
        char c = *p;
        if (number) {
            if (c != ',' && c != ':' && c != ' ' && c != 0) return kIMAPSeqSyntax;  // "2*", "1:2x"
            if (value == 0) return kIMAPSeqSyntax;                                 // numbers start at 1
            if (highPart) {
                if (haveHigh) return kIMAPSeqSyntax;
                r.high = uint32_t(value);
                r.highStar = false;
                haveHigh = true;
            } else {
                if (haveLow) return kIMAPSeqSyntax;
                r.low = r.high = uint32_t(value);
                haveLow = true;
            }
        }
        if (c == 0 || c == ',') {
            if (highPart && !haveHigh) return kIMAPSeqSyntax;  // "5:"
            Order(&r);
            if (c == 0) {
                set->Merge();
                return kIMAPSeqOK;
            }
            index++;
            highPart = haveLow = haveHigh = false;
        } else if (c == ' ') {
        } else if (c == '*') {
            if (highPart) {
                if (haveHigh) return kIMAPSeqSyntax;
                r.high = kIMAPStar;
                r.highStar = true;
                haveHigh = true;
            } else {
                if (haveLow) return kIMAPSeqSyntax;
                r.low = r.high = kIMAPStar;
                r.lowStar = r.highStar = true;
                haveLow = true;
            }
            if (p[1] >= '0' && p[1] <= '9') return kIMAPSeqSyntax;  // "*5"
        } else if (c == ':') {
            if (highPart || !haveLow) return kIMAPSeqSyntax;  // "1:2:3", ":5"
            highPart = true;
        } else {
            return kIMAPSeqSyntax;
        }
        p++;
    }
}
