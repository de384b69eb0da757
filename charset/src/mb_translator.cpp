// Direct conversion between the multibyte encodings of one language family: Shift-JIS, EUC and
// the 7-bit ISO-2022 forms. A reader splits the source into units (a single byte, a half-width
// katakana, a double-byte code in the 7-bit row/cell numbering of the national standard, a line
// end) and a writer puts each unit into the destination encoding; the characters themselves are
// never looked up, so the conversion needs no tables.
#include "charset/engine.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

enum class Family { Other, ShiftJIS, ISO2022, EUC };

Family FamilyOf(uint16_t cp) {
    switch (cp) {
    case 932:
    case 10001: return Family::ShiftJIS;
    case 20002:
    case 20003:
    case 20004: return Family::ISO2022;
    case 20001:
    case 949:
    case 10003:
    case 936:
    case 10025: return Family::EUC;
    default: return Family::Other;
    }
}

constexpr uint8_t ESC = 0x1B, SO = 0x0E, SI = 0x0F;

enum class UnitKind : uint8_t { Byte, Kana, Pair, LineEnd };

struct Unit {
    UnitKind kind;
    uint8_t a;  // Byte: 0x00-0x7F; Kana: 0xA1-0xDF; Pair: row 0x21-0x7E
    uint8_t b;  // Pair: cell 0x21-0x7E
};

// The ISO-2022 designations written for text of a page's language. Japanese designates each set
// into G0; Korean and Chinese designate their double-byte set into G1 and shift with SO and SI.
struct Escapes {
    const char* dbl;
    uint8_t dblLen;
    const char* single;
    bool shifts;
    bool korean;
};

Escapes EscapesFor(uint16_t sourcePage) {
    switch (sourcePage) {
    case 936:
    case 10025:
    case 20004: return {"\x1B$)A", 4, nullptr, true, false};
    case 949:
    case 10003:
    case 20003: return {"\x1B$)C", 4, nullptr, true, true};
    default: return {"\x1B$B", 3, "\x1B(J", false, false};
    }
}

// Shift-JIS lead and trail bytes of a JIS row and cell, and back.
inline void JISToShiftJIS(uint8_t j, uint8_t k, uint8_t* lead, uint8_t* trail) {
    *lead = uint8_t(((j + 1) >> 1) + (j < 0x5F ? 0x70 : 0xB0));
    *trail = uint8_t((j & 1) == 0 ? k + 0x7E : k < 0x60 ? k + 0x1F : k + 0x20);
}

inline void ShiftJISToJIS(uint8_t h, uint8_t l, uint8_t* row, uint8_t* cell) {
    *row = uint8_t(2 * (h - (h < 0xA0 ? 0x70 : 0xB0)) - (l < 0x9F ? 1 : 0));
    *cell = uint8_t(l >= 0x9F ? l - 0x7E : l >= 0x80 ? l - 0x20 : l - 0x1F);
}

inline bool IsShiftJISTrail(uint8_t t) { return (t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC); }

// Writes units into one destination family. A unit that does not fit is not written at all; an
// ISO-2022 writer keeps the room for the escape that closes a shifted run.
class Writer {
public:
    Writer(Family fam, Escapes esc, int32_t lineEnd, uint8_t* d, uint8_t* end)
        : pos(d), end_(end), fam_(fam), esc_(esc), lineEnd_(lineEnd), lineStart_(d) {}

    bool Put(const Unit& u) {
        size_t room = size_t(end_ - pos);
        if (fam_ == Family::ISO2022) return PutISO(u, room);
        switch (u.kind) {
        case UnitKind::Byte:
            if (room < 1) return false;
            *pos++ = u.a;
            return true;
        case UnitKind::LineEnd: return PutLineEnd(room);
        case UnitKind::Kana:
            if (fam_ == Family::ShiftJIS) {
                if (room < 1) return false;
                *pos++ = u.a;
            } else {
                if (room < 2) return false;
                *pos++ = 0x8E;
                *pos++ = u.a;
            }
            return true;
        case UnitKind::Pair:
            if (room < 2) return false;
            if (fam_ == Family::ShiftJIS) {
                JISToShiftJIS(u.a, u.b, pos, pos + 1);
            } else {
                pos[0] = u.a | 0x80;
                pos[1] = u.b | 0x80;
            }
            pos += 2;
            return true;
        }
        return false;
    }

    // Back to the single-byte set (the room for it is always kept).
    void Close() {
        if (fam_ == Family::ISO2022 && esc_.shifts) {
            if (set_ != 0 && end_ > pos) *pos++ = SI;
            set_ = 0;
            return;
        }
        if (fam_ == Family::ISO2022 && set_ != 0 && end_ - pos >= 3) {
            memcpy(pos, esc_.single, 3);
            pos += 3;
            set_ = 0;
        }
    }

    uint8_t* pos;

private:
    size_t LineEndSize() const { return lineEnd_ == kLineEndCRLF ? 2 : 1; }

    bool PutLineEnd(size_t room) {
        if (room < LineEndSize()) return false;
        if (lineEnd_ == kLineEndCRLF) {
            *pos++ = '\r';
            *pos++ = '\n';
        } else {
            *pos++ = lineEnd_ == kLineEndCR ? '\r' : '\n';
        }
        return true;
    }

    void Shift(int set, const char* seq, size_t len) {
        if (set_ == set) return;
        memcpy(pos, seq, len);
        pos += len;
        set_ = set;
    }

    // Korean and Chinese: SI before single bytes and line ends, SO before pairs; the one byte of
    // SI is kept in reserve while shifted. Korean announces its set once, at the start of the line
    // of its first pair; Chinese on every line before its first pair.
    bool PutShifting(const Unit& u, size_t room) {
        size_t close = set_ != 0 ? 1 : 0;
        switch (u.kind) {
        case UnitKind::Byte:
        case UnitKind::LineEnd: {
            size_t n = u.kind == UnitKind::Byte ? 1 : LineEndSize();
            if (room < close + n) return false;
            if (close) *pos++ = SI;
            set_ = 0;
            if (u.kind == UnitKind::Byte) *pos++ = u.a;
            else PutLineEnd(size_t(end_ - pos));
            if (u.kind == UnitKind::LineEnd || u.a == '\r' || u.a == '\n') {
                lineStart_ = pos;
                if (!esc_.korean) designated_ = false;
            }
            return true;
        }
        case UnitKind::Kana: return true;  // no such set in these pages
        case UnitKind::Pair: {
            size_t announce = designated_ ? 0 : esc_.dblLen, open = set_ != 2 ? 1 : 0;
            if (room < announce + open + 2 + 1) return false;
            if (announce) {
                uint8_t* at = esc_.korean ? lineStart_ : pos;
                memmove(at + announce, at, size_t(pos - at));
                memcpy(at, esc_.dbl, announce);
                pos += announce;
                designated_ = true;
            }
            if (open) *pos++ = SO;
            set_ = 2;
            *pos++ = u.a;
            *pos++ = u.b;
            return true;
        }
        }
        return false;
    }

    bool PutISO(const Unit& u, size_t room) {
        if (esc_.shifts) return PutShifting(u, room);
        size_t toSingle = set_ != 0 ? 3 : 0;
        switch (u.kind) {
        case UnitKind::Byte:
            if (room < toSingle + 1) return false;
            Shift(0, esc_.single, 3);
            *pos++ = u.a;
            return true;
        case UnitKind::LineEnd:
            if (room < toSingle + LineEndSize()) return false;
            Shift(0, esc_.single, 3);
            return PutLineEnd(size_t(end_ - pos));
        case UnitKind::Kana:
            if (room < (set_ != 1 ? 3u : 0u) + 1 + 3) return false;
            Shift(1, "\x1B(I", 3);
            *pos++ = u.a - 0x80;
            return true;
        case UnitKind::Pair:
            if (room < (set_ != 2 ? esc_.dblLen : 0u) + 2 + 3) return false;
            Shift(2, esc_.dbl, esc_.dblLen);
            *pos++ = u.a;
            *pos++ = u.b;
            return true;
        }
        return false;
    }

    uint8_t* end_;
    Family fam_;
    Escapes esc_;
    int32_t lineEnd_;
    int set_ = 0;  // ISO-2022: 0 single-byte, 1 katakana, 2 double-byte
    uint8_t* lineStart_;  // where the current line began in this call's output
    bool designated_ = false;
};

// What the reader made of the bytes at the current position.
enum class Step { Unit, Skip, Cut };

struct ReadResult {
    Step step;
    size_t next;  // position after the bytes used (Unit, Skip)
    Unit unit;
};

// Reads the source and feeds the writer. Returns the source bytes consumed.
class Walker {
public:
    Walker(Family fam, uint16_t from, const uint8_t* src, size_t n, int32_t lineEnd, bool complete,
           tMultiByteState* carried)
        : fam_(fam), from_(from), s_(src), n_(n), lineEnd_(lineEnd), complete_(complete),
          shifting_(fam == Family::ISO2022 && (from == 20003 || from == 20004)), carried_(carried) {
        if (carried_ && fam_ == Family::ISO2022) {
            set_ = carried_->set;
            pair_ = carried_->pair;
            first_ = carried_->first;
            firstGood_ = carried_->firstGood != 0;
        }
    }

    size_t Run(Writer& w) {
        size_t i = 0;
        Writer runWriter = w;  // the writer as it was at the escape that opened the current set
        size_t runStart = 0;
        bool roomOut = false, cut = false;
        while (i < n_) {
            int setBefore = set_;
            const int pairBefore = pair_;
            const uint8_t firstBefore = first_;
            const bool firstGoodBefore = firstGood_;
            ReadResult r = Read(i);
            if (r.step == Step::Cut || (r.step == Step::Unit && !w.Put(r.unit))) {
                // The bytes at i are read again by the next call: the reader is as it was before them.
                set_ = setBefore;
                pair_ = pairBefore;
                first_ = firstBefore;
                firstGood_ = firstGoodBefore;
                (r.step == Step::Cut ? cut : roomOut) = true;
                break;
            }
            // A run starts where the set changes, unless the change leans on an earlier G1
            // designation of a Korean or Chinese source (SO, SI, a designation inside a run):
            // that run goes back to where it opened.
            if (fam_ == Family::ISO2022 && set_ != setBefore && (setBefore == 0 || !shifting_)) {
                runStart = i;
                runWriter = w;
            }
            i = r.next;
        }
        if (carried_) {
            // The caller keeps the set: the next call goes on where this one stopped.
            *carried_ = tMultiByteState{};
            if (fam_ == Family::ISO2022) {
                carried_->set = set_;
                carried_->pair = pair_;
                carried_->first = first_;
                carried_->firstGood = firstGood_;
            }
        } else if (fam_ == Family::ISO2022 && set_ != 0 && (roomOut || cut || !complete_)) {
            // A shifted source run cut by the end of a piece or by the room is given back from its
            // escape sequence: the next call starts in the single-byte set and must see it again.
            i = runStart;
            w = runWriter;
        }
        w.Close();
        return i;
    }

private:
    bool IsLineByte(uint8_t b) const { return b == '\r' || b == '\n'; }

    // A line end at i (CR LF, CR or LF); a CR at the end of a piece waits for its LF.
    ReadResult LineEnd(size_t i) {
        if (lineEnd_ == kLineEndNone) return {Step::Unit, i + 1, {UnitKind::Byte, s_[i], 0}};
        if (s_[i] == '\r') {
            if (i + 1 == n_ && !complete_) return {Step::Cut, i, {}};
            if (i + 1 < n_ && s_[i + 1] == '\n') return {Step::Unit, i + 2, {UnitKind::LineEnd, 0, 0}};
        }
        return {Step::Unit, i + 1, {UnitKind::LineEnd, 0, 0}};
    }

    // Bytes needed beyond the end: cut (left for the next piece) or, when complete, dropped.
    ReadResult Short() { return complete_ ? ReadResult{Step::Skip, n_, {}} : ReadResult{Step::Cut, 0, {}}; }

    ReadResult Read(size_t i) {
        uint8_t b = s_[i];
        if (IsLineByte(b)) {
            pair_ = 0;
            if (set_ == kForeign || set_ == kForeignShifted) set_ = 0;  // a G1 designation lasts to the end of its line
            return LineEnd(i);
        }
        switch (fam_) {
        case Family::ShiftJIS: return ReadShiftJIS(i, b);
        case Family::EUC: return ReadEUC(i, b);
        case Family::ISO2022: return ReadISO(i, b);
        default: return {Step::Skip, i + 1, {}};
        }
    }

    ReadResult ReadShiftJIS(size_t i, uint8_t b) {
        if (b < 0x80) {
            // Escape and shift bytes would change the state of an ISO-2022 destination.
            if (b == ESC || b == SO || b == SI) return {Step::Skip, i + 1, {}};
            return {Step::Unit, i + 1, {UnitKind::Byte, b, 0}};
        }
        if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) {
            if (i + 1 >= n_) return Short();
            uint8_t t = s_[i + 1];
            if (!IsShiftJISTrail(t)) return {Step::Skip, i + 1, {}};  // a lead without its trail is dropped
            if (b >= 0xF0) return {Step::Skip, i + 2, {}};             // user-defined and vendor rows: no JIS code
            Unit u{UnitKind::Pair, 0, 0};
            ShiftJISToJIS(b, t, &u.a, &u.b);
            return {Step::Unit, i + 2, u};
        }
        if (b >= 0xA1 && b <= 0xDF) return {Step::Unit, i + 1, {UnitKind::Kana, b, 0}};
        return {Step::Skip, i + 1, {}};
    }

    // A katakana prefix (0x8E of EUC-JP, 0x0E, 0x00) followed by its byte.
    ReadResult KanaPrefix(size_t i) {
        if (i + 1 >= n_) return Short();
        uint8_t t = s_[i + 1];
        if (t >= 0xA1 && t <= 0xDF) return {Step::Unit, i + 2, {UnitKind::Kana, t, 0}};
        if (t >= 0x20 && t <= 0x7E) return {Step::Skip, i + 1, {}};
        return {Step::Skip, i + 2, {}};
    }

    ReadResult ReadEUC(size_t i, uint8_t b) {
        if (b == SO || b == 0x00 || (b == 0x8E && from_ == 20001)) return KanaPrefix(i);
        if (b < 0x80) {
            if (b == ESC || b == SI) return {Step::Skip, i + 1, {}};
            return {Step::Unit, i + 1, {UnitKind::Byte, b, 0}};
        }
        if (b == 0x8F && from_ == 20001) {
            // JIS X 0212: three bytes that none of these encodings can carry.
            if (i + 2 >= n_) return Short();
            if (s_[i + 1] >= 0xA1 && s_[i + 2] >= 0xA1 && s_[i + 1] != 0xFF && s_[i + 2] != 0xFF)
                return {Step::Skip, i + 3, {}};
            return {Step::Skip, i + 1, {}};
        }
        // The Korean and Chinese Windows pages extend the double-byte area below 0xA1.
        bool wide = from_ == 949 || from_ == 936;
        uint8_t leadLo = wide ? 0x81 : 0xA1;
        if (b >= leadLo && b <= 0xFE) {
            if (i + 1 >= n_) return Short();
            uint8_t t = s_[i + 1];
            if (b >= 0xA1 && t >= 0xA1 && t <= 0xFE)
                return {Step::Unit, i + 2, {UnitKind::Pair, uint8_t(b - 0x80), uint8_t(t - 0x80)}};
            uint8_t trailLo = from_ == 936 ? 0x40 : 0x41;
            if (wide && t >= trailLo && t <= 0xFE && t != 0x7F) return {Step::Skip, i + 2, {}};  // extended area
            return {Step::Skip, i + 1, {}};
        }
        return {Step::Skip, i + 1, {}};
    }

    // Sets of the ISO-2022 reader: 0 single-byte, 1 katakana, 2 double-byte, 3 a double-byte set
    // these encodings cannot carry (its pairs are dropped); Korean and Chinese text whose G1 holds
    // such a set: kForeign outside SO, kForeignShifted inside (its pairs are dropped).
    static constexpr int kForeign = 5, kForeignShifted = 6;

    ReadResult Escape(size_t i) {
        size_t left = n_ - i;
        auto need = [&](size_t k) { return left >= k; };
        if (!need(2)) return Short();
        uint8_t c1 = s_[i + 1];
        if (shifting_ && (c1 == 'N' || c1 == 'O')) {
            // A single shift to G2 or G3: one character of a set these encodings lack.
            if (!need(4)) return Short();
            bool whole = s_[i + 2] >= 0x21 && s_[i + 2] <= 0x7E && s_[i + 3] >= 0x21 && s_[i + 3] <= 0x7E;
            return {Step::Skip, i + (whole ? 4 : 2), {}};
        }
        if (shifting_ && c1 == '$' && need(3) && s_[i + 2] == ')') {
            if (!need(4)) return Short();
            bool own = s_[i + 3] == (from_ == 20003 ? 'C' : 'A');
            if (own && set_ == kForeign) return Designate(i + 4, 0);
            if (own && set_ == kForeignShifted) return Designate(i + 4, 2);
            if (!own && set_ == 0) return Designate(i + 4, kForeign);
            if (!own && set_ == 2) return Designate(i + 4, kForeignShifted);
            return {Step::Skip, i + 4, {}};
        }
        if (shifting_ && c1 == '(' && (set_ == kForeign || set_ == kForeignShifted)) {
            if (!need(3)) return Short();
            return {Step::Skip, i + 3, {}};  // G0 again: G1 keeps its set to the end of the line
        }
        if (c1 == '$') {
            if (!need(3)) return Short();
            uint8_t c2 = s_[i + 2];
            if (c2 == '@' || c2 == 'A' || c2 == 'B') return Designate(i + 3, 2);
            if (c2 == '(' || c2 == ')' || c2 == '*' || c2 == '+') {
                if (!need(4)) return Short();
                uint8_t f = s_[i + 3];
                if (c2 != '(') return {Step::Skip, i + 4, {}};  // another graphic set: no change here
                if (f == 'A' || f == 'B' || f == 'C' || f == '@') return Designate(i + 4, 2);
                return Designate(i + 4, 3);
            }
            if (c2 >= 0x40 && c2 <= 0x7E) return Designate(i + 3, 3);
            return {Step::Skip, i + 3, {}};
        }
        if (c1 == '&') {
            if (!need(3)) return Short();
            return {Step::Skip, i + 3, {}};
        }
        if (c1 == '(') {
            if (!need(3)) return Short();
            uint8_t f = s_[i + 2];
            if (f == 'B' || f == 'H' || f == 'J' || f == 'T') return Designate(i + 3, 0);
            if (f == 'I') return Designate(i + 3, 1);
            return {Step::Skip, i + 3, {}};
        }
        return {Step::Skip, i + 2, {}};
    }

    ReadResult Designate(size_t next, int set) {
        set_ = set;
        pair_ = 0;
        return {Step::Skip, next, {}};
    }

    ReadResult ReadISO(size_t i, uint8_t b) {
        if (b == ESC) return Escape(i);
        if (b == SO && set_ == 1) {
            if (i + 1 >= n_) return Short();
            uint8_t t = s_[i + 1];
            if (t < 0xA1 || t > 0xDF) return {Step::Skip, i + 1, {}};
            size_t next = i + 2;
            if (next < n_ && s_[next] == SI) ++next;
            return {Step::Unit, next, {UnitKind::Kana, t, 0}};
        }
        if (shifting_) {
            // Korean and Chinese mail shifts into its double-byte set with SO and back with SI.
            if (b == SO) return Designate(i + 1, set_ == kForeign || set_ == kForeignShifted ? kForeignShifted : 2);
            if (b == SI && set_ == 2) return Designate(i + 1, 0);
            if (b == SI && set_ == kForeignShifted) return Designate(i + 1, kForeign);
        }
        if (b == SO || b == SI) return {Step::Skip, i + 1, {}};
        switch (set_) {
        case 0:
        case kForeign:
            if (b < 0x80) return {Step::Unit, i + 1, {UnitKind::Byte, b, 0}};
            return {Step::Skip, i + 1, {}};
        case 1:
            if (b >= 0x21 && b <= 0x5F) return {Step::Unit, i + 1, {UnitKind::Kana, uint8_t(b + 0x80), 0}};
            if (b >= 0xA1 && b <= 0xDF) return {Step::Unit, i + 1, {UnitKind::Kana, b, 0}};
            if (b <= 0x20) return {Step::Unit, i + 1, {UnitKind::Byte, b, 0}};
            return {Step::Skip, i + 1, {}};
        default: {
            // Pairs by position from the escape; a byte outside 0x21-0x7E spoils its pair.
            bool good = b >= 0x21 && b <= 0x7E && set_ == 2;
            if (pair_ == 0) {
                pair_ = 1;
                first_ = b;
                firstGood_ = good;
                return {Step::Skip, i + 1, {}};
            }
            pair_ = 0;
            if (good && firstGood_) return {Step::Unit, i + 1, {UnitKind::Pair, first_, b}};
            return {Step::Skip, i + 1, {}};
        }
        }
    }

    Family fam_;
    uint16_t from_;
    const uint8_t* s_;
    size_t n_;
    int32_t lineEnd_;
    bool complete_;
    bool shifting_;  // a Korean or Chinese source: G1 designation, SO and SI
    tMultiByteState* carried_;  // the caller's reading state across calls, or null
    int set_ = 0;
    int pair_ = 0;
    uint8_t first_ = 0;
    bool firstGood_ = false;
};

uint64_t Convert(Family srcFam, Family dstFam, uint16_t from, const uint8_t* src, uint64_t srcLen, uint8_t* dst,
                 uint64_t* dstLen, int32_t lineEnd, uint8_t flags, tMultiByteState* state = nullptr) {
    if (!src || !dst || !dstLen || srcLen == 0 || *dstLen == 0) {
        if (dstLen) *dstLen = 0;
        return 0;
    }
    std::vector<uint8_t> copy;
    if (src < dst + *dstLen && dst < src + srcLen) {  // in place: the output may outgrow the input
        copy.assign(src, src + srcLen);
        src = copy.data();
    }
    Writer w(dstFam, EscapesFor(from), lineEnd, dst, dst + *dstLen);
    Walker walk(srcFam, from, src, size_t(srcLen), lineEnd, (flags & kCSFlagComplete) != 0, state);
    uint64_t used = walk.Run(w);
    *dstLen = uint64_t(w.pos - dst);
    return used;
}

// The language of a page of these families: its double-byte codes number the characters of one
// national standard, and only pages of one language share them.
int LanguageOf(uint16_t cp) {
    switch (cp) {
    case 932: case 10001: case 20001: case 20002: return 1;
    case 936: case 10025: case 20004: case 20014: return 2;
    case 949: case 10003: case 20003: return 3;
    default: return 0;
    }
}

bool Refuse(uint64_t* dstLen) {
    if (dstLen) *dstLen = 0;
    return false;
}

// Whether (from, to) is a pair of the families a step names, both pages of one language.
bool OfStep(Family srcFam, Family dstFam, uint16_t from, uint16_t to) {
    return FamilyOf(from) == srcFam && FamilyOf(to) == dstFam && LanguageOf(from) == LanguageOf(to);
}

// One conversion step between two families: refuses a pair outside them, else converts, reading
// the source as page readAs.
uint64_t Step(Family srcFam, Family dstFam, uint16_t from, uint16_t to, uint16_t readAs, const uint8_t* src,
              uint64_t srcLen, uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    if (!OfStep(srcFam, dstFam, from, to)) return Refuse(dstLen);
    return Convert(srcFam, dstFam, readAs, src, srcLen, dst, dstLen, lineEnd, flags);
}

}  // namespace

int32_t CMultiByteTranslator::SetPages(uint16_t fromPage, uint16_t toPage) {
    if (!IsMultiByteCP(fromPage) || !IsMultiByteCP(toPage)) return -1;
    from = fromPage;
    to = toPage;
    return 0;
}

namespace {

// GB 2312 text of the Mac and ISO-2022 pages goes into GBK (20014, a superset of its EUC form)
// as EUC bytes; 936 is itself GBK and takes the path through Unicode.
bool IntoGBK(uint16_t from, uint16_t to) { return to == 20014 && (from == 10025 || from == 20004); }

}  // namespace

bool CMultiByteTranslator::HasConversion() const {
    if (from == to || IntoGBK(from, to)) return true;
    Family f = FamilyOf(from), t = FamilyOf(to);
    if (f == Family::Other || t == Family::Other || LanguageOf(from) != LanguageOf(to)) return false;
    if (f == Family::ShiftJIS || f == Family::EUC) return true;
    return t != Family::ISO2022;
}

uint64_t CMultiByteTranslator::Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen,
                                         LineEndMode mode, uint8_t flags) {
    return Translate(src, srcLen, dst, dstLen, mode, flags, nullptr);
}

uint64_t CMultiByteTranslator::Translate(const uint8_t* src, uint64_t srcLen, uint8_t* dst, uint64_t* dstLen,
                                         LineEndMode mode, uint8_t flags, tMultiByteState* state) {
    if (!src || !dst || !dstLen || srcLen == 0 || *dstLen == 0) {
        if (dstLen) *dstLen = 0;
        return 0;
    }
    Family f = FamilyOf(from), t = FamilyOf(to);
    int32_t lineEnd = mode;
    if (lineEnd == kLineEndSource) lineEnd = DefaultLineEndMode(from);
    else if (lineEnd == kLineEndTarget) lineEnd = DefaultLineEndMode(to);
    if (lineEnd == kLineEndKeep && !(f == Family::ShiftJIS && t == Family::ShiftJIS)) lineEnd = kLineEndNone;
    if (lineEnd < kLineEndCR || lineEnd > kLineEndKeep) lineEnd = kLineEndLF;

    if (f == Family::ShiftJIS && t == Family::ShiftJIS) return CopyShiftJIS(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
    if (from == to) return CCharsetTranslator::Translate(src, srcLen, dst, dstLen, lineEnd, flags);
    if (LanguageOf(from) != LanguageOf(to)) {  // Korean bytes read as Japanese ones would be other characters
        *dstLen = 0;
        return 0;
    }
    if (f == Family::EUC && t == Family::ISO2022) return EUCToISO2022(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
    if (f == Family::EUC && t == Family::ShiftJIS) return EUCToShiftJIS(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
    if (f == Family::ISO2022 && (t == Family::EUC || t == Family::ShiftJIS)) {
        if (state) return Convert(f, t, from, src, srcLen, dst, dstLen, lineEnd, flags, state);
        if (t == Family::EUC) return ISO2022ToEUC(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
        return ISO2022ToShiftJIS(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
    }
    if (f == Family::ShiftJIS && t == Family::ISO2022)
        return ShiftJISToISO2022(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
    if (f == Family::ShiftJIS && t == Family::EUC) return ShiftJISToEUC(from, to, src, srcLen, dst, dstLen, lineEnd, flags);
    // Two EUC pages of one language (936 and 10025, 949 and 10003) share the bytes of the national
    // standard; characters of a Windows page's extension have no place in the Mac page and go.
    if (f == Family::EUC && t == Family::EUC) return Convert(f, t, from, src, srcLen, dst, dstLen, lineEnd, flags);
    if (IntoGBK(from, to)) return Convert(f, Family::EUC, from, src, srcLen, dst, dstLen, lineEnd, flags);
    *dstLen = 0;
    return 0;
}

uint64_t CMultiByteTranslator::ISO2022ToEUC(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                            uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    return Step(Family::ISO2022, Family::EUC, from, to, from, src, srcLen, dst, dstLen, lineEnd, flags);
}

uint64_t CMultiByteTranslator::EUCToISO2022(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                            uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    return Step(Family::EUC, Family::ISO2022, from, to, from, src, srcLen, dst, dstLen, lineEnd, flags);
}

uint64_t CMultiByteTranslator::ShiftJISToISO2022(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                                 uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    return Step(Family::ShiftJIS, Family::ISO2022, from, to, 20001, src, srcLen, dst, dstLen, lineEnd, flags);
}

uint64_t CMultiByteTranslator::ISO2022ToShiftJIS(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                                 uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    return Step(Family::ISO2022, Family::ShiftJIS, from, to, from, src, srcLen, dst, dstLen, lineEnd, flags);
}

uint64_t CMultiByteTranslator::EUCToShiftJIS(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                             uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    return Step(Family::EUC, Family::ShiftJIS, from, to, from, src, srcLen, dst, dstLen, lineEnd, flags);
}

uint64_t CMultiByteTranslator::ShiftJISToEUC(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                             uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    return Step(Family::ShiftJIS, Family::EUC, from, to, from, src, srcLen, dst, dstLen, lineEnd, flags);
}

uint64_t CMultiByteTranslator::CopyShiftJIS(uint16_t from, uint16_t to, const uint8_t* src, uint64_t srcLen,
                                            uint8_t* dst, uint64_t* dstLen, int32_t lineEnd, uint8_t flags) {
    if (!OfStep(Family::ShiftJIS, Family::ShiftJIS, from, to)) return Refuse(dstLen);
    if (!src || !dst || !dstLen || srcLen == 0 || *dstLen == 0) return Refuse(dstLen);
    const uint64_t cap = *dstLen;
    auto isLead = [](uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); };
    if (lineEnd == kLineEndNone) {
        uint64_t n = std::min(srcLen, cap);
        if (n < srcLen) {
            // Cut by the room: end on a whole character.
            uint64_t i = 0;
            while (i < n) {
                uint64_t len = isLead(src[i]) && i + 1 < srcLen && IsShiftJISTrail(src[i + 1]) ? 2 : 1;
                if (i + len > n) break;
                i += len;
            }
            n = i;
        }
        if (src != dst) memmove(dst, src, n);
        *dstLen = n;
        return n;
    }
    const bool complete = flags & kCSFlagComplete;
    const bool keepLines = lineEnd == kLineEndKeep;
    uint64_t i = 0, o = 0;
    std::vector<uint8_t> copy;
    if (src < dst + cap && dst < src + srcLen) {  // line ends may grow the text: read from a copy
        copy.assign(src, src + srcLen);
        src = copy.data();
    }
    while (i < srcLen) {
        uint8_t b = src[i];
        if (isLead(b)) {
            if (i + 1 >= srcLen) {
                if (complete) ++i;  // a lone lead at the end of the text is dropped
                break;
            }
            if (!IsShiftJISTrail(src[i + 1])) {
                ++i;
                continue;
            }
            if (cap - o < 2) break;
            dst[o++] = b;
            dst[o++] = src[i + 1];
            i += 2;
            continue;
        }
        if ((b == '\r' || b == '\n') && !keepLines) {
            uint64_t len = 1;
            if (b == '\r') {
                if (i + 1 >= srcLen && !complete) break;  // its LF may follow in the next piece
                if (i + 1 < srcLen && src[i + 1] == '\n') len = 2;
            }
            uint64_t need = lineEnd == kLineEndCRLF ? 2 : 1;
            if (cap - o < need) break;
            if (lineEnd == kLineEndCRLF) {
                dst[o++] = '\r';
                dst[o++] = '\n';
            } else {
                dst[o++] = lineEnd == kLineEndCR ? '\r' : '\n';
            }
            i += len;
            continue;
        }
        if (o >= cap) break;
        dst[o++] = b;
        ++i;
    }
    *dstLen = o;
    return i;
}
