// Sequence sets: parsed once, then asked for every message number or UID.
#include "imap4/imap_wire.h"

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
}

int tSequenceSet::Contains(uint32_t n) const {
    for (const Range& r : ranges)
        if (r.low <= n && n <= r.high) return 1;
    return 0;
}

int ParseSequenceSet(tSequenceSet* set, const char* text) {
    set->ranges.clear();
    if (!text) return kIMAPSeqSyntax;
    size_t count = 1;
    for (const char* p = text; *p; p++) count += *p == ',';
    try {
        set->ranges.assign(count, tSequenceSet::Range{});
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
            if (c == 0) return kIMAPSeqOK;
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
