// The styled-text translator's writing side: formatting events and text from a reading translator
// build a styled document; the text goes to the sink as it arrives and the stored form at the end.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "doc/dtmg.h"
#include "zp/zp_codepage.h"

namespace {

// Table and cell records arrive in machine order and are kept in the stored (big-endian) order,
// the order the reading side takes them in.
std::vector<uint8_t> StoredWords32(const uint8_t* rec, uint32_t len) {
    // Bytes past the last whole 32-bit word are dropped, so a 14-byte record is stored as 12
    // bytes. TableUpdate takes its length from the returned vector for this reason.
    std::vector<uint8_t> out(len - len % 4);
    for (uint32_t i = 0; i + 4 <= len; i += 4) {
        const uint32_t v = uint32_t(DocRecGet32(rec, i));
        out[i] = uint8_t(v >> 24);
        out[i + 1] = uint8_t(v >> 16);
        out[i + 2] = uint8_t(v >> 8);
        out[i + 3] = uint8_t(v);
    }
    return out;
}

// A cell record is three 16-bit fields, so it cannot go through StoredWords32: swapping four bytes
// at a time would exchange neighbouring fields. The caller must supply at least six readable
// bytes.
std::vector<uint8_t> StoredCell(const uint8_t* cell) {
    std::vector<uint8_t> out(6);
    for (uint32_t i = 0; i < 6; i += 2) {
        const uint16_t v = uint16_t(DocRecGet16(cell, i));
        out[i] = uint8_t(v >> 8);
        out[i + 1] = uint8_t(v);
    }
    return out;
}

// Upper bound on the source bytes given to one CharsetConvert call; ConvertStretch loops over
// longer text. The value divides by four, so a full piece of UTF-16 or UTF-32 text does not end
// inside a code unit.
constexpr uint64_t kMaxStretch = 65500;
// Source text held inside an ISO-2022 double-byte segment is converted anyway past this size, so
// that a segment that never closes cannot hold the whole body.
constexpr uint64_t kMaxHeld = 64 * 1024;

// Red goes to the top byte and the lowest byte stays zero, so white {255, 255, 255} becomes
// 0xFFFFFF00. Rule takes its colours as ready-made 32-bit values and does not pass through here.
uint32_t PackColour(const uint8_t c[3]) {
    return uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8;
}

// Width in bytes of one code unit: 2 for the UTF-16 pages, 4 for the UTF-32 pages, 1 for the rest,
// variable-width pages such as UTF-8 included. AppendText uses it to look for CR on unit
// boundaries, ConvertStretch to step over input that will not convert.
uint32_t CharUnit(uint16_t cp) {
    if (cp == 1200 || cp == 1201) return 2;
    if (cp == 12000 || cp == 12001) return 4;
    return 1;
}

}  // namespace

// Run lengths count characters of the written text: in UTF-8 a continuation byte belongs to the
// character before it; other pages count bytes.
int64_t CDTMG::CountChars(const char* p, uint64_t n) const {
    if (dstCS_ != kCPUTF8) return int64_t(n);
    int64_t c = 0;
    // The comparison adds 1 for a byte that starts a character and 0 for a continuation byte, so
    // C3 A9 counts as one. The sum stays right when a character is split over two calls, because
    // the second part adds nothing.
    for (uint64_t i = 0; i < n; ++i) c += (uint8_t(p[i]) & 0xC0) != 0x80;
    return c;
}

CDTMG::CDTMG() {
    cpOpenRun_ = cpWritten_ = 0;
    std::memset(tbuf_, 0, sizeof tbuf_);
    std::memset(scratch_, 0, sizeof scratch_);
}

void CDTMG::WLog(int32_t level, const char* fmt, ...) const {
    if (!log_) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The formatted line is passed as an argument to "%s" and not as the format itself, since it
    // may hold document text with percent signs. Lines longer than the buffer are cut at 511
    // characters.
    log_(level, "%s", buf);
}

void CDTMG::SetDefaultFormat() {
    cur_ = Format{};
    cur_.font = 2;  // "Geneva"
    cur_.size = 10;
    cur_.bg[0] = cur_.bg[1] = cur_.bg[2] = 255;
    cur_.marginL = cur_.marginR = 10;
    cur_.lineSpacing = 100;
    cur_.section = -1;
}

int32_t CDTMG::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    const int32_t st = CDocTranslator::IOutboundTranslator(sink, log, progress, user);
    if (st != 0) return st;
    wdoc_.SetProgressCallback(progress, user);
    // mbDst_ is a cached property of dstCS_ and decides whether AppendText watches for ISO-2022
    // segments. It has to be worked out again wherever the destination page can change, as
    // SetDstCharSet also does.
    mbDst_ = IsMultiByteCP(dstCS_);
    SetDefaultFormat();
    return 0;
}

bool CDTMG::SetDstCharSet(uint16_t cp) {
    const bool r = CDocTranslator::SetDstCharSet(cp);
    mbDst_ = IsMultiByteCP(dstCS_);
    return r;
}

// ---- sink ----

int32_t CDTMG::WriteText(const char* text, uint64_t len) {
    if (!sink_) return kDTErrBadArgument;
    // Null text is the flush request: what the buffer holds goes out first, then an empty write is
    // passed on to the sink. Non-null text of length zero does nothing at all.
    if (!text) {
        if (tfill_) {
            const int32_t st = sink_->Write(tbuf_, tfill_);
            tfill_ = 0;
            if (st) return st;
        }
        return sink_->Write(nullptr, 0);
    }
    while (len) {
        const uint64_t n = std::min<uint64_t>(len, sizeof tbuf_ - tfill_);
        std::memcpy(tbuf_ + tfill_, text, n);
        tfill_ += uint32_t(n);
        text += n;
        len -= n;
        if (tfill_ == sizeof tbuf_) {
            // The fill count is cleared before the write, so a block that the sink refuses is not
            // sent a second time by the next call.
            tfill_ = 0;
            if (const int32_t st = sink_->Write(tbuf_, sizeof tbuf_)) return st;
        }
    }
    return 0;
}

// ---- text ----

int32_t CDTMG::EmitConverted(const char* p, uint64_t n) {
    if (!n) return 0;
    if (const int32_t st = WriteText(p, n)) return st;
    if (textProc_) textProc_(1, p, n, textUser_);
    // Counted after the write succeeded and on the converted bytes, because run lengths describe
    // the written text. An e-acute that arrives as one Latin-1 byte and leaves as two UTF-8 bytes
    // lengthens the open run by 1.
    openRun_ += CountChars(p, n);
    return 0;
}

// Converts n bytes of source text (no CR inside) and writes the result. With final clear, a
// character cut at the end is kept for the next piece instead of being lost.
int32_t CDTMG::ConvertStretch(const uint8_t* p, uint64_t n, bool final) {
    std::vector<uint8_t> big;
    char* out = scratch_;
    uint64_t outSize = sizeof scratch_;
    // Short stretches are converted in the member buffer without an allocation. Longer ones get
    // two output bytes per source byte plus 16, so 1000 source bytes get room for 2016.
    if (n > 512) {
        big.resize(size_t(n) * 2 + 16);
        out = reinterpret_cast<char*>(big.data());
        outSize = big.size();
    }
    while (n) {
        // The page numbers and the output size go to the converter by address, so each turn starts
        // from fresh copies and a value changed by one call cannot leak into the next.
        uint16_t s = srcCS_, d = dstCS_;
        uint64_t outLen = outSize;
        const uint64_t take = std::min<uint64_t>(n, kMaxStretch);
        const uint64_t used =
            CharsetConvert(p, take, &s, out, &outLen, &d, kLineEndNone, final && take == n ? kCSFlagComplete : 0,
                           kNormNone);
        if (used == 0) {
            // Nothing converts: a character cut at the end of the piece waits for the rest.
            if (!final && n < sizeof carry_) {
                // These bytes are neither written nor counted yet. AppendText puts them in front
                // of the next piece, and FlushCarry forces them out if no further piece comes
                // before the run has to close.
                std::memcpy(carry_, p, size_t(n));
                carryLen_ = uint32_t(n);
                return 0;
            }
            // Undecodable bytes that no further piece can complete: converted as they are
            // with the end flag, which writes a substitute.
            outLen = outSize;
            s = srcCS_;
            d = dstCS_;
            const uint64_t forced =
                CharsetConvert(p, take, &s, out, &outLen, &d, kLineEndNone, kCSFlagComplete, kNormNone);
            if (const int32_t st = EmitConverted(out, outLen)) return st;
            // The loop must move forward even when the forced conversion consumes nothing, or it
            // would not end. It then skips one code unit, or what is left if that is less: a
            // single stray byte of UTF-16 text steps by 1, not 2.
            const uint64_t step = forced ? forced : std::min<uint64_t>(n, CharUnit(srcCS_));
            p += step;
            n -= step;
            continue;
        }
        if (const int32_t st = EmitConverted(out, outLen)) return st;
        p += used;
        n -= used;
    }
    return 0;
}

// Follows escape sequences in source text to learn whether it stands inside a double-byte segment.
// escLen_ is -1 outside a sequence and otherwise the number of bytes collected after ESC. The
// state lives in members because a sequence may be split over two pieces: ESC $ at the end of one
// and B at the start of the next still set inSegment_.
void CDTMG::TrackIso2022(const uint8_t* p, uint64_t n) {
    static const char* const kDouble[] = {"$@", "$A", "$B", "$(C"};
    static const char* const kSingle[] = {"(I", "(B", "(J", "(H", "(T"};
    for (uint64_t i = 0; i < n && !escWatchOff_; ++i) {
        const uint8_t b = p[i];
        if (escLen_ < 0) {
            if (b == 0x1B) escLen_ = 0;
            continue;
        }
        escBuf_[escLen_++] = b;
        bool matched = false;
        // The shortest designation has two bytes, so nothing is compared earlier. For ESC $ ( C
        // the two-byte prefix matches nothing and collection goes on until the third byte
        // completes the entry. A sequence that reaches six bytes unmatched is given up, which also
        // bounds the index into escBuf_.
        if (escLen_ >= 2) {
            for (const char* d : kDouble)
                if (size_t(escLen_) == std::strlen(d) && std::memcmp(escBuf_, d, size_t(escLen_)) == 0) {
                    inSegment_ = true;
                    matched = true;
                }
            for (const char* sgl : kSingle)
                if (size_t(escLen_) == std::strlen(sgl) && std::memcmp(escBuf_, sgl, size_t(escLen_)) == 0) {
                    inSegment_ = false;
                    matched = true;
                }
        }
        if (matched) {
            escLen_ = -1;
        } else if (escLen_ >= 6) {
            // Not a designation this writer knows: stop watching this text.
            escLen_ = -1;
            escWatchOff_ = true;
        }
    }
}

int32_t CDTMG::AppendText(const char* text, uint64_t len) {
    if (!len) return 0;
    // With equal pages the bytes go out unconverted, and so does a lone CR. The CR shortcut needs
    // an empty carry: with bytes waiting, this byte may be the rest of a cut character, such as
    // the second half of a UTF-16 unit.
    if (srcCS_ == dstCS_ || (len == 1 && text[0] == '\r' && carryLen_ == 0)) {
        if (const int32_t st = WriteText(text, len)) return st;
        openRun_ += CountChars(text, len);
        if (textProc_) textProc_(1, text, len, textUser_);
        return 0;
    }
    std::vector<uint8_t> joined;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint64_t n = len;
    if (carryLen_) {
        joined.assign(carry_, carry_ + carryLen_);
        joined.insert(joined.end(), p, p + n);
        carryLen_ = 0;
        p = joined.data();
        n = joined.size();
    }
    if (mbDst_) {
        escWatchOff_ = false;
        TrackIso2022(p, n);
        // inSegment_ now tells the state at the end of this piece, not at its start. A piece that
        // ends inside a segment is held whole, together with any text in front of the segment, and
        // the converter later sees the escape and its double-byte text in one go.
        if (inSegment_) {
            held_.insert(held_.end(), p, p + n);
            if (held_.size() < kMaxHeld) return 0;
        }
        if (!held_.empty()) {
            // While the segment is still open the piece was already added above, so it is added
            // here only once the segment has closed. The copy must come before the swap, because p
            // may point into joined when a carried character was put in front.
            if (!inSegment_) held_.insert(held_.end(), p, p + n);
            joined.swap(held_);
            held_.clear();
            p = joined.data();
            n = joined.size();
        }
    }
    const uint32_t unit = CharUnit(srcCS_);
    while (n) {
        // A stretch ends before a CR (in the source's own unit).
        uint64_t end = 0;
        bool cr = false;
        // Stepping by whole units keeps a CR pattern that straddles two characters from matching.
        // In little-endian UTF-16 the bytes 0A 0D 00 01 contain 0D 00, but it starts at an odd
        // offset and belongs to two different characters.
        for (; end + unit <= n; end += unit) {
            bool isCR = unit == 1   ? p[end] == '\r'
                        : unit == 2 ? (srcCS_ == 1200 ? (p[end] == '\r' && p[end + 1] == 0)
                                                      : (p[end] == 0 && p[end + 1] == '\r'))
                                    : (srcCS_ == 12000 ? (p[end] == '\r' && !p[end + 1] && !p[end + 2] && !p[end + 3])
                                                       : (!p[end] && !p[end + 1] && !p[end + 2] && p[end + 3] == '\r'));
            if (isCR) {
                cr = true;
                break;
            }
        }
        // Bytes too few for a whole unit are included here, so that ConvertStretch can carry them.
        // As an example of the whole loop, "ab", CR, "cd" becomes a final stretch "ab", a one-byte
        // CR written as it is, and an open stretch "cd".
        if (!cr) end = n;
        if (end) {
            // Without a CR after it, what the converter cannot take yet (a cut last character)
            // is carried to the next piece.
            if (const int32_t st = ConvertStretch(p, end, cr)) return st;
        }
        if (!cr) break;
        p += end + unit;
        n -= end + unit;
        if (const int32_t st = WriteText("\r", 1)) return st;
        if (textProc_) textProc_(1, "\r", 1, textUser_);
        openRun_ += 1;
    }
    return 0;
}

// Text carried for a character that was cut belongs to the run before a format change.
int32_t CDTMG::FlushCarry() {
    if (!carryLen_) return 0;
    uint8_t c[8];
    const uint32_t n = carryLen_;
    std::memcpy(c, carry_, n);
    // The carry is emptied before the conversion, so the same bytes cannot be flushed twice if
    // writing them fails. The conversion is marked final: no later byte will complete this
    // character.
    carryLen_ = 0;
    return ConvertStretch(c, n, true);
}

int32_t CDTMG::FlushBOMBytes() {
    if (bomChecked_) return 0;
    bomChecked_ = true;
    uint64_t n = 0;
    const uint8_t* held = HeldBOMBytes(&n);
    if (!n) return 0;
    uint8_t copy[8];
    // The held bytes belong to the base class and are copied out before they are cleared. They
    // then take the ordinary text path, so they are converted and counted like the rest.
    std::memcpy(copy, held, size_t(n));
    ClearHeldBOMBytes();
    return AppendText(reinterpret_cast<const char*>(copy), n);
}

int32_t CDTMG::Body(const char* text, uint64_t len) {
    if (!text && !len) return EndDocument();
    if (!text || !len || !sink_) return kDTErrBadArgument;
    WLog(6, "CDTMG::Body: pText=%.*s%s, nText=%u", int(std::min<uint64_t>(len, 16)), text, len > 16 ? "..." : "",
         unsigned(len));
    // These characters are already covered by the run that an object, link, rule or table call
    // added with its own length. They go out as they came and raise written_, not openRun_, or
    // they would be counted in two runs. After a link with runLength 5, the text "hello" takes
    // objectText_ to 0 and leaves the open run empty. A piece longer than the remainder does not
    // take this path.
    if (objectText_ > 0 && objectText_ >= CountChars(text, len)) {
        const int64_t chars = CountChars(text, len);
        const int32_t st = WriteText(text, len);
        objectText_ -= chars;
        written_ += chars;
        return st;
    }
    if (!bomChecked_) {
        const int64_t r = CheckBOM(text, len, false);
        // A negative answer means the start of the text cannot be judged yet, and nothing is
        // written. A positive one is the number of bytes to skip. On zero, bytes held from earlier
        // calls are put out first, so the text keeps its order.
        if (r < 0) return 0;
        if (r > 0) {
            text += r;
            len -= uint64_t(r);
        } else {
            uint64_t n = 0;
            const uint8_t* held = HeldBOMBytes(&n);
            if (n) {
                uint8_t copy[8];
                std::memcpy(copy, held, size_t(n));
                ClearHeldBOMBytes();
                if (const int32_t st = AppendText(reinterpret_cast<const char*>(copy), n)) return st;
            }
        }
    }
    return AppendText(text, len);
}

// ---- runs ----

int32_t CDTMG::StyleFlagsCommon() const {
    int32_t flags = 0;
    if (cur_.face & 0x20) flags |= 0x002;
    if (cur_.face & 0x1000) flags |= 0x400;
    if (cur_.bgSet) flags |= 0x200;
    if (wTableDepth_ > 0) flags |= 0x2000;
    return flags;
}

void CDTMG::SetRunChangeMask() {
    // The present mask is read back and bits are added to its first word, while the word at offset
    // 12 is replaced. StyleChange instead builds a fresh mask. The callers here add run records
    // directly and not through StyleChange.
    uint8_t mask[22];
    wdoc_.GetChangeMask(mask);
    DocRecSet32(mask, 0, DocRecGet32(mask, 0) | 0x4 | 0x8);
    DocRecSet32(mask, 12, -1);
    wdoc_.SetChangeMask(mask);
}

int32_t CDTMG::StyleChange() {
    // Without text since the last run there is nothing to describe, so a change of font followed
    // by a change of size produces one run and not an empty one between them. The run is described
    // from cur_, which must therefore still hold the format under which its text was written.
    if (openRun_ == 0) return 0;
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 208);
    DocRecSet16(st, 48, cur_.size);
    DocRecSet16(st, 16, cur_.just);
    DocRecSet16(st, 36, cur_.first);
    DocRecSet16(st, 32, cur_.left);
    DocRecSet16(st, 34, cur_.right);
    DocRecSet16(st, 30, cur_.spaceBefore);
    DocRecSet16(st, 56, cur_.lineSpacing);
    DocRecSet16(st, 18, cur_.section);
    DocRecSet32(st, 22, int32_t(PackColour(cur_.fg)));
    DocRecSet32(st, 26, int32_t(PackColour(cur_.bg)));
    // The low four face bits keep their places and the others are moved. Bit 0x80 wins over 0x100
    // when both are set: face 0x181 gives 0x01 | 0x20 = 0x21, and 0x40 is left out.
    int16_t faceBits = int16_t(cur_.face & 0x0F);
    if (cur_.face & 0x200) faceBits |= 0x10;
    if (cur_.face & 0x80)
        faceBits |= 0x20;
    else if (cur_.face & 0x100)
        faceBits |= 0x40;
    DocRecSet16(st, 42, faceBits);
    int32_t flags = StyleFlagsCommon();
    if (cur_.face & 0x2000) {
        flags |= 0x040;
        DocRecSet16(st, 58, 0);
    }
    DocRecSet32(st, 4, flags);
    set_.Clear();
    set_.SetStyle(st);
    if (cur_.tabCount > 0) set_.SetTabs(cur_.tabs, cur_.tabCount);
    const char* name = fontNames_.FontName(cur_.font);
    if (name) {
        uint8_t font[10];
        InitFontRecord(font);
        set_.SetFont(font);
        set_.SetFontName(name);
    }
    WLog(8, "CDTMG::StyleChange: face=%04x, size=%d, len=%lu, fg=%08lx, bg=%08lx", unsigned(uint16_t(cur_.face)),
         int(cur_.size), (unsigned long)openRun_, (unsigned long)PackColour(cur_.fg),
         (unsigned long)PackColour(cur_.bg));
    WLog(8, "CDTMG::StyleChange: font=%d, %s", int(cur_.font), name ? name : "(null)");
    WLog(8, "CDTMG::StyleChange: run len=%d", int(openRun_));
    set_.length = openRun_;
    const bool ok = wdoc_.AppendRun(set_);
    set_.Clear();
    if (!ok) return kDTErrNoMemory;
    if (cur_.section >= 0) {
        // The model names no section for styles it is handed; the paragraph's list numbering is
        // put back into the run's style here.
        tRunRecord run;
        uint8_t runStyle[60];
        // The run just appended is the last one, so it is found by count. The changed style is
        // added as a record of its own and the run pointed to it, which leaves the record it had
        // before untouched for other runs that may use it.
        const int32_t last = wdoc_.RunCount() - 1;
        if (wdoc_.GetRunRecord(last, &run) && wdoc_.GetStyle(run.style, runStyle)) {
            DocRecSet16(runStyle, 18, cur_.section);
            const int32_t s = wdoc_.AddStyle(runStyle);
            if (s < 0 || !wdoc_.SetRunStyleObject(last, s, run.object)) return kDTErrNoMemory;
        }
    }
    uint8_t mask[22];
    InitChangeMask(mask);
    DocRecSet32(mask, 0, 2);
    // The lowest bit is set only when a font name was found, in step with the font having been put
    // into the run above.
    DocRecSet32(mask, 4, name ? 0x8B : 0x8A);
    DocRecSet32(mask, 8, 0x3F9);
    DocRecSet32(mask, 12, 0);
    wdoc_.SetChangeMask(mask);
    // The characters move from the open run to the finished ones, so written_ + openRun_ does not
    // change. An earlier error return leaves openRun_ as it was.
    written_ += openRun_;
    openRun_ = 0;
    return 0;
}

// ---- format events ----

void CDTMG::Font(const char* name) {
    if (!name) return;
    const int32_t n = fontNames_.FontNumber(name);
    // An unchanged value returns early, so repeated events do not split the text into needless
    // runs. For a real change BeforeChange has to come before the assignment, because the open run
    // is still to be described with the old value. The other format setters follow the same order.
    if (n == cur_.font) return;
    BeforeChange();
    cur_.font = int16_t(n);
}

void CDTMG::Size(int16_t size) {
    if (size == cur_.size) return;
    BeforeChange();
    cur_.size = size;
}

void CDTMG::Face(int16_t face) {
    if (face == cur_.face) return;
    BeforeChange();
    cur_.face = face;
}

void CDTMG::Colour(uint16_t r, uint16_t g, uint16_t b) {
    // Components are cut to their low eight bits before they are compared and stored, so 256
    // counts as 0. BackgroundColour treats such values differently.
    if (cur_.fg[0] == uint8_t(r) && cur_.fg[1] == uint8_t(g) && cur_.fg[2] == uint8_t(b)) return;
    BeforeChange();
    cur_.fg[0] = uint8_t(r);
    cur_.fg[1] = uint8_t(g);
    cur_.fg[2] = uint8_t(b);
}

void CDTMG::BackgroundColour(uint16_t r, uint16_t g, uint16_t b) {
    // One component above 255 is enough to ask for no background: (256, 0, 0) switches it off. If
    // it is already off, the request changes nothing and starts no run.
    const bool none = r > 255 || g > 255 || b > 255;
    if (none && !cur_.bgSet) return;
    // bgSet has to be part of the test. On the default format, asking for white equals the stored
    // bytes but is still a change, since it turns an absent background into an explicit one and
    // sets flag 0x200 in the run's style.
    if (!none && cur_.bgSet && cur_.bg[0] == r && cur_.bg[1] == g && cur_.bg[2] == b) return;
    BeforeChange();
    cur_.bg[0] = uint8_t(r);
    cur_.bg[1] = uint8_t(g);
    cur_.bg[2] = uint8_t(b);
    cur_.bgSet = !none;
    // Without a background the run keeps the white of a plain page.
    if (none) cur_.bg[0] = cur_.bg[1] = cur_.bg[2] = 255;
}

void CDTMG::Justification(int16_t j) {
    if (j == cur_.just) return;
    BeforeChange();
    cur_.just = j;
}

void CDTMG::Margins(int16_t left, int16_t right) {
    if (left == cur_.marginL && right == cur_.marginR) return;
    BeforeChange();
    cur_.marginL = left;
    cur_.marginR = right;
}

void CDTMG::Indents(int16_t first, int16_t left, int16_t right) {
    if (first == cur_.first && left == cur_.left && right == cur_.right) return;
    BeforeChange();
    cur_.first = first;
    cur_.left = left;
    cur_.right = right;
}

void CDTMG::Tabstops(const int16_t* stops, int32_t count) {
    if (!stops || count < 0) count = 0;
    // The list is cut before it is compared, so 25 stops whose first 20 equal the present ones are
    // no change. The comparison is skipped for a count of zero, where stops may be null.
    if (count > 20) count = 20;
    if (count == cur_.tabCount && (count == 0 || std::memcmp(stops, cur_.tabs, size_t(count) * 2) == 0)) return;
    BeforeChange();
    cur_.tabCount = count;
    if (count) std::memcpy(cur_.tabs, stops, size_t(count) * 2);
}

void CDTMG::ParaSpacing(int16_t spacing) {
    if (spacing == cur_.spaceBefore) return;
    BeforeChange();
    cur_.spaceBefore = spacing;
}

void CDTMG::LineSpacing(int16_t percent) {
    // The value is limited before the comparison. A request for 50 becomes 100, which equals the
    // default and so starts no new run.
    const int16_t v = std::clamp<int16_t>(percent, 100, 500);
    if (v == cur_.lineSpacing) return;
    BeforeChange();
    cur_.lineSpacing = v;
}

void CDTMG::NumSpec(const tNumSpec& spec, const char* fontName, int32_t) {
    const tNumSpec none;
    // A specification equal to a default-constructed one ends the numbering. Section -1 marks text
    // outside a list, and StyleChange then skips its step of putting the section back.
    if (NumSpecEqual(none, &spec)) {
        // The text before keeps the numbering it was written under.
        if (cur_.section != -1) BeforeChange();
        cur_.section = -1;
        return;
    }
    uint8_t rec[28];
    std::memset(rec, 0, sizeof rec);
    InitNumSpecRecord(rec);
    DocRecSet16(rec, 0, spec.listType);
    DocRecSet16(rec, 6, spec.indent);
    DocRecSet16(rec, 8, int16_t(spec.bullet));
    DocRecSet32(rec, 20, 0);
    // The start number is the one field kept little-endian.
    const uint32_t start = uint32_t(spec.start);
    rec[24] = uint8_t(start);
    rec[25] = uint8_t(start >> 8);
    rec[26] = uint8_t(start >> 16);
    rec[27] = uint8_t(start >> 24);
    // Without a font of its own the list takes the name of the current text font. The index
    // AddFont returns becomes part of the record, so the same list under another font can lead to
    // another section.
    const char* name = (fontName && *fontName) ? fontName : fontNames_.FontName(cur_.font);
    uint8_t font[10];
    InitFontRecord(font);
    const int32_t fi = wdoc_.AddFont(font, name ? name : "");
    DocRecSet32(rec, 16, fi);
    // Sections that differ only in their start number are one section to the lookup; a list that
    // starts at its own number (or continues) must not take another list's start.
    int32_t section = wdoc_.FindSection(rec);
    uint8_t found[28];
    if (section >= 0 && wdoc_.GetNumSpec(section, found) && std::memcmp(found + 24, rec + 24, 4) != 0) {
        // The lookup hit has the wrong start number, so the sections are searched for one that
        // matches in both the first 20 bytes and the start. If a list starting at 1 is stored and
        // the same list starting at 5 arrives, the search finds nothing and a new section is
        // appended. The next list starting at 5 finds that one.
        section = -1;
        for (int32_t s = 0; s < wdoc_.SectionCount() && section < 0; ++s)
            if (wdoc_.GetNumSpec(s, found) && std::memcmp(found, rec, 20) == 0 && std::memcmp(found + 24, rec + 24, 4) == 0)
                section = s;
        if (section < 0) section = wdoc_.AppendSection(rec);
    } else {
        section = wdoc_.AddNumSpec(rec);
    }
    if (section != cur_.section) BeforeChange();
    cur_.section = int16_t(section);
}

void CDTMG::DocProperties(const tDocProperties& p, const tObjectInfo*) {
    uint8_t rec[36];
    InitDocProperties(rec);
    DocRecSet16(rec, 0, p.value0);
    DocRecSet16(rec, 2, p.value2);
    DocRecSet16(rec, 4, int16_t(p.flags));
    DocRecSet32(rec, 6, int32_t(p.background));
    DocRecSet32(rec, 10, p.backgroundPicture);
    DocRecSet16(rec, 14, p.value14);
    DocRecSet16(rec, 16, p.top);
    DocRecSet16(rec, 18, p.left);
    DocRecSet16(rec, 20, p.bottom);
    DocRecSet16(rec, 22, p.right);
    (void)wdoc_.SetDocProperties(rec);
}

// ---- objects ----

int32_t CDTMG::Object(const tObjectInfo& objIn) {
    BeforeChange();
    // The argument is written to in spite of its const type: objectIndex receives the result, and
    // a missing width or height is filled in. The caller can read these back and must not pass an
    // object that was itself defined const.
    tObjectInfo& obj = const_cast<tObjectInfo&>(objIn);
    scratch_[0] = 0;
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 49);
    int16_t type = int16_t(TypeCodeToIndex(obj.typeCode));
    DocRecSet16(ob, 4, type);
    DocRecSet32(ob, 6, obj.dataId);
    DocRecSet32(ob, 10, -1);
    DocRecSet32(ob, 14, obj.height);
    DocRecSet32(ob, 18, obj.width);
    DocRecSet32(ob, 22, obj.attachmentId);
    DocRecSet32(ob, 30, 0);
    // The object is added before the callback runs, so the callback already finds its index in
    // objectIndex. The URL, the title and the final size are put in by UpdateObject afterwards.
    const int32_t index = wdoc_.AddObject(ob, nullptr, 0, obj.name, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    obj.objectIndex = index;
    if (index < 0) return kDTErrNoMemory;
    char extra[256] = {0};
    int32_t result = objectURL_ ? objectURL_(&obj, objectURLUser_, scratch_, sizeof scratch_, extra, sizeof extra) : 0;
    scratch_[sizeof scratch_ - 1] = 0;
    bool noSize = false;
    if (result == 0 || result == kDTErrNotResolved) {
        // A missing side is taken from the other one but is at least 10: 0 by 40 becomes 40 by 40,
        // 0 by 4 becomes 10 by 4, and 0 by 0 becomes 32 by 32. noSize records that the size was
        // made up and later sets flag 0x800 in the style.
        if (obj.width == 0 || obj.height == 0) {
            noSize = true;
            if (obj.width == 0 && obj.height == 0) {
                obj.width = obj.height = 32;
            } else if (obj.width == 0) {
                obj.width = std::max(obj.height, 10);
            } else {
                obj.height = std::max(obj.width, 10);
            }
        } else if (obj.noSize) {
            noSize = true;
        }
        // Height, width and attachment are read from obj again because the callback was given a
        // pointer to it and may have changed them. The type index is the one worked out before the
        // call.
        DocRecSet16(ob, 4, type);
        DocRecSet32(ob, 14, obj.height);
        DocRecSet32(ob, 18, obj.width);
        DocRecSet32(ob, 22, obj.attachmentId);
        if (!wdoc_.UpdateObject(index, ob, nullptr, 0, scratch_[0] ? scratch_ : nullptr, obj.title, nullptr, nullptr,
                                nullptr))
            return kDTErrNoMemory;
    }
    // With a negative length the object is stored without a run. This step also happens when the
    // callback returned some other error: the run is added and that error is still returned at the
    // end.
    if (obj.runLength >= 0) {
        uint8_t st[60];
        InitStyleRecord(st);
        DocRecSet32(st, 0, 209);
        int32_t flags = StyleFlagsCommon() & ~0x002;
        if (cur_.face & 0x20) flags |= 0x002;
        if (noSize) flags |= 0x800;
        DocRecSet32(st, 4, flags);
        DocRecSet32(st, 22, int32_t(PackColour(cur_.fg)));
        DocRecSet32(st, 26, int32_t(PackColour(cur_.bg)));
        DocRecSet16(st, 16, cur_.just);
        DocRecSet16(st, 36, cur_.first);
        DocRecSet16(st, 32, cur_.left);
        DocRecSet16(st, 34, cur_.right);
        DocRecSet16(st, 30, cur_.spaceBefore);
        DocRecSet16(st, 56, obj.hSpace);
        DocRecSet16(st, 54, int16_t(obj.alignment));
        const int32_t s = wdoc_.AddStyle(st);
        if (s < 0 || wdoc_.AddRunRecord(tRunRecord{obj.runLength, s, index}) < 0) return kDTErrNoMemory;
        objectText_ = obj.runLength;
    }
    return result;
}

void CDTMG::Rule(int32_t runLength, int16_t thickness, int16_t topMargin, int16_t widthPercent, uint32_t colour,
                 uint32_t background, int16_t visible) {
    BeforeChange();
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 52);
    DocRecSet32(ob, 14, 9);
    DocRecSet32(ob, 18, 798);
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 211);
    DocRecSet32(st, 4, wTableDepth_ > 0 ? 0x2200 : 0x200);
    DocRecSet16(st, 16, 1);
    DocRecSet16(st, 50, thickness);
    DocRecSet16(st, 30, topMargin);
    // The width is stored in tenths of a percent, so 50 becomes 500.
    DocRecSet16(st, 52, int16_t(widthPercent * 10));
    DocRecSet32(st, 22, int32_t(colour));
    DocRecSet32(st, 26, int32_t(background));
    DocRecSet16(st, 58, visible);
    set_.Clear();
    set_.SetStyle(st);
    set_.SetObject(ob);
    set_.length = runLength < 0 ? 0 : runLength;
    (void)wdoc_.AppendRun(set_);
    // A negative length was stored as 0 in the run above. Here it can stay negative, since Body
    // takes the object path only for values above zero.
    objectText_ = runLength;
    set_.Clear();
}

void CDTMG::PageBreak(int32_t runLength) {
    BeforeChange();
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 52);
    uint8_t st[60];
    InitStyleRecord(st);
    // Page breaks and rules share object kind 52; the style kind, 212 here and 211 for a rule,
    // tells them apart.
    DocRecSet32(st, 0, 212);
    DocRecSet32(st, 4, wTableDepth_ > 0 ? 0x2000 : 0);
    set_.Clear();
    set_.SetStyle(st);
    set_.SetObject(ob);
    set_.length = runLength < 0 ? 0 : runLength;
    (void)wdoc_.AppendRun(set_);
    objectText_ = runLength;
    set_.Clear();
}

void CDTMG::Link(int32_t runLength, const char* dest, const char* target, const char* title, int16_t flags) {
    (void)flags;
    BeforeChange();
    // The open run is already closed at this point, so a link without a destination still
    // separates the text before it from the text after it but adds no record.
    if (!dest || !*dest) return;
    scratch_[0] = 0;
    if (linkURL_) {
        if (linkURL_(dest, linkURLUser_, scratch_, sizeof scratch_) != 0) return;
    } else {
        std::snprintf(scratch_, sizeof scratch_, "%s", dest);
    }
    scratch_[sizeof scratch_ - 1] = 0;
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 50);
    DocRecSet16(ob, 4, 15);
    const int32_t index = wdoc_.AddObject(ob, nullptr, 0, nullptr, nullptr, scratch_, target && *target ? target : nullptr,
                                          title && *title ? title : nullptr, nullptr, 0);
    if (index < 0) return;
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 210);
    DocRecSet32(st, 4, wTableDepth_ > 0 ? 0x2000 : 0);
    const int32_t s = wdoc_.AddStyle(st);
    if (s < 0) return;
    // With a length given, the link's text arrives later through Body, which counts it against
    // objectText_. The run record added here already covers it.
    if (runLength > 0) {
        if (wdoc_.AddRunRecord(tRunRecord{runLength, s, index}) >= 0) objectText_ = runLength;
        SetRunChangeMask();
        set_.Clear();
        return;
    }
    // A link without text of its own shows its title, or else its destination.
    if (wdoc_.AddRunRecord(tRunRecord{0, s, index}) < 0) return;
    SetRunChangeMask();
    // The text is written here directly, so it needs a run of its own. For the title "Home" a link
    // run of length 0 is followed by a text run of length 4, and written_ grows by 4. openRun_ is
    // not touched, because the run is appended at once.
    const char* shown = (title && *title) ? title : dest;
    const uint64_t n = std::strlen(shown);
    if (WriteText(shown, n) != 0) return;
    uint8_t ts[60];
    InitStyleRecord(ts);
    DocRecSet32(ts, 0, 208);
    DocRecSet32(ts, 4, 0x400);
    DocRecSet16(ts, 48, cur_.size);
    set_.Clear();
    set_.SetStyle(ts);
    set_.length = CountChars(shown, n);
    (void)wdoc_.AppendRun(set_);
    written_ += set_.length;
    set_.Clear();
}

void CDTMG::Marker(int32_t runLength, const char* name) {
    BeforeChange();
    if (!name || !*name) return;
    // The terminating zero is stored with the name, so "top" takes four bytes. The object record
    // refers to it by the index returned here.
    const int32_t rec = wdoc_.AddRecord(name, uint32_t(std::strlen(name) + 1));
    if (rec < 0) return;
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 51);
    DocRecSet32(ob, 6, rec);
    const int32_t index = wdoc_.AddObjectRecord(ob);
    if (index < 0) return;
    uint8_t st[60];
    InitStyleRecord(st);
    DocRecSet32(st, 0, 210);
    DocRecSet32(st, 4, wTableDepth_ > 0 ? 0x2000 : 0);
    const int32_t s = wdoc_.AddStyle(st);
    if (s < 0) return;
    if (wdoc_.AddRunRecord(tRunRecord{runLength > 0 ? runLength : 0, s, index}) >= 0 && runLength > 0)
        objectText_ = runLength;
    SetRunChangeMask();
    set_.Clear();
}

// ---- tables ----

int32_t CDTMG::Table(int32_t runLength, const uint8_t* style, const uint8_t* tableRecord, int32_t name) {
    BeforeChange();
    int32_t object = -1, s = -1;
    if (tableRecord) {
        uint8_t ob[34];
        InitObjectRecord(ob);
        DocRecSet32(ob, 0, 220);
        const int32_t cols = int32_t(uint32_t(tableRecord[4]) << 24 | uint32_t(tableRecord[5]) << 16 |
                                     uint32_t(tableRecord[6]) << 8 | tableRecord[7]);
        // A column count that no table can have is not taken as a size to read.
        const uint32_t len = (cols >= 0 && cols <= 4096) ? uint32_t(12 + 4 * cols) : 12u;
        char comment[16];
        // The name number is handed on as decimal text, for example 7 as "7". Zero stands for no
        // name and is passed as null.
        std::snprintf(comment, sizeof comment, "%d", int(name));
        const std::vector<uint8_t> stored = StoredWords32(tableRecord, len);
        object = wdoc_.AddObject(ob, stored.data(), len, caption_.empty() ? nullptr : caption_.c_str(),
                                 name ? comment : nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }
    // A caption serves one table. It is cleared even when no table record came, so that it cannot
    // turn up on a later table.
    caption_.clear();
    if (style) {
        uint8_t st[60];
        std::memcpy(st, style, 60);
        // The caller's style is copied first and left unchanged. The depth is raised further down,
        // so an outermost table does not get the flag from here, while a table inside another one
        // does.
        if (wTableDepth_ > 0) DocRecSet32(st, 4, DocRecGet32(st, 4) | 0x2000);
        s = wdoc_.AddStyle(st);
    }
    int32_t run = -1;
    if (runLength > 0 || object >= 0 || s >= 0) {
        run = wdoc_.AddRunRecord(tRunRecord{runLength > 0 ? runLength : 0, s, object});
        if (run >= 0 && runLength > 0) objectText_ = runLength;
    }
    SetRunChangeMask();
    // Raised even when no run was added, because the cells that follow are accepted only at a
    // depth of at least 1. TableCell lowers it again at the cell marked as last.
    ++wTableDepth_;
    set_.Clear();
    return run;
}

void CDTMG::TableUpdate(int32_t runIndex, const uint8_t* tableRecord, uint32_t len, int32_t name,
                        const char* caption) {
    if (caption && !*caption) caption = nullptr;
    if (!tableRecord || runIndex == -1) return;
    const std::vector<uint8_t> stored = StoredWords32(tableRecord, len);
    // From here the parameters refer to the converted copy, which must live until the calls below
    // are done. The length may have become smaller through the rounding to whole words.
    tableRecord = stored.data();
    len = uint32_t(stored.size());
    tRunRecord run;
    if (!wdoc_.GetRunRecord(runIndex, &run)) return;
    char comment[16];
    std::snprintf(comment, sizeof comment, "%d", int(name));
    uint8_t ob[34];
    // A table that was started without a record has a run but no object, so one is made now and
    // attached while the run keeps its style. Otherwise the existing object is read back and its
    // data replaced.
    if (run.object < 0) {
        InitObjectRecord(ob);
        DocRecSet32(ob, 0, 220);
        const int32_t o = wdoc_.AddObject(ob, tableRecord, len, caption, name ? comment : nullptr, nullptr, nullptr,
                                          nullptr, nullptr, 0);
        if (o >= 0) (void)wdoc_.SetRunStyleObject(runIndex, run.style, o);
    } else if (wdoc_.GetObject(run.object, ob)) {
        (void)wdoc_.UpdateObject(run.object, ob, tableRecord, len, caption, name ? comment : nullptr, nullptr, nullptr,
                                 nullptr);
    }
}

int32_t CDTMG::TableCell(int32_t runLength, const uint8_t* style, const uint8_t* cellRecord, int32_t* objectIndex) {
    BeforeChange();
    if (wTableDepth_ < 1) {
        WLog(1, "Table sanity error, attempt to create table cell outside of table.");
        if (objectIndex) *objectIndex = -1;
        return -1;
    }
    if (objectIndex) *objectIndex = -1;
    int32_t object = -1, s = -1;
    if (cellRecord) {
        uint8_t ob[34];
        InitObjectRecord(ob);
        DocRecSet32(ob, 0, 221);
        // The temporary vector lives until the end of the whole call expression, so its data
        // pointer is valid for AddObject but must not be kept afterwards.
        object = wdoc_.AddObject(ob, StoredCell(cellRecord).data(), 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }
    if (style) {
        uint8_t st[60];
        std::memcpy(st, style, 60);
        DocRecSet32(st, 4, DocRecGet32(st, 4) | 0x2000);
        s = wdoc_.AddStyle(st);
    }
    const int32_t run = wdoc_.AddRunRecord(tRunRecord{runLength > 0 ? runLength : 0, s, object});
    // The object index is reported only for a cell with a positive length. After an empty cell the
    // caller gets -1 there and can still reach the record through the returned run index, which
    // UpdateCell accepts.
    if (run >= 0 && runLength > 0) {
        objectText_ = runLength;
        if (objectIndex) *objectIndex = object;
    }
    SetRunChangeMask();
    set_.Clear();
    // Bit 0x40 in the first field marks the last cell of a table. The depth drops only after this
    // cell's style was built and its run added, and in a nested table it falls from 2 to 1, so the
    // outer table goes on.
    if (cellRecord && (DocRecGet16(cellRecord, 0) & 0x40) == 0x40) --wTableDepth_;
    return run;
}

// Places a cell at a given run position instead of at the end. It returns the object index, unlike
// TableCell, which returns the run index. It leaves the open run and objectText_ alone, so it does
// not announce text to Body.
int32_t CDTMG::InsertCell(int32_t runIndex, int32_t runLength, const uint8_t* style, const uint8_t* cellRecord) {
    if (!cellRecord || !style || runIndex < 0) return -1;
    uint8_t ob[34];
    InitObjectRecord(ob);
    DocRecSet32(ob, 0, 221);
    const int32_t object = wdoc_.AddObject(ob, StoredCell(cellRecord).data(), 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if (object < 0) return -1;
    uint8_t st[60];
    std::memcpy(st, style, 60);
    DocRecSet32(st, 4, DocRecGet32(st, 4) | 0x2000);
    const int32_t s = wdoc_.AddStyle(st);
    if (s < 0) return -1;
    if (wdoc_.InsertRunRecord(runIndex, tRunRecord{runLength, s, object}) < 0) return -1;
    return object;
}

int32_t CDTMG::UpdateCell(int32_t runIndex, int32_t objectIndex, const uint8_t* cellRecord) {
    // An object index takes precedence, and the run is looked up only when that index is -1. A run
    // without an object gets a new one, and the returned object index can be used for later
    // updates.
    if (!cellRecord || (runIndex == -1 && objectIndex == -1)) return -1;
    const std::vector<uint8_t> stored = StoredCell(cellRecord);
    cellRecord = stored.data();
    tRunRecord run{0, -1, -1};
    if (objectIndex == -1) {
        if (!wdoc_.GetRunRecord(runIndex, &run)) return -1;
        objectIndex = run.object;
        if (objectIndex < 0) {
            uint8_t ob[34];
            InitObjectRecord(ob);
            DocRecSet32(ob, 0, 221);
            const int32_t o =
                wdoc_.AddObject(ob, cellRecord, 6, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            if (o < 0 || !wdoc_.SetRunStyleObject(runIndex, run.style, o)) return -1;
            return o;
        }
    }
    uint8_t ob[34];
    // The stored record is read first because UpdateObject takes a whole record: only the six data
    // bytes are new, the other fields go back as they were.
    if (!wdoc_.GetObject(objectIndex, ob)) return -1;
    if (!wdoc_.UpdateObject(objectIndex, ob, cellRecord, 6, nullptr, nullptr, nullptr, nullptr, nullptr)) return -1;
    return objectIndex;
}

// ---- raw references for the text callback ----

void CDTMG::ImageRef(const char* src, int32_t width, int32_t height) {
    if (!textProc_ || !src) return;
    int n;
    // The limits keep the closing part of the element within 1023 characters. Without a size, 1011
    // characters of src and 12 of markup make exactly 1023.
    if (width || height)
        n = std::snprintf(scratch_, sizeof scratch_, "<IMG SRC=\"%.*s\" WIDTH=%d HEIGHT=%d>", 989, src, int(width),
                          int(height));
    else
        n = std::snprintf(scratch_, sizeof scratch_, "<IMG SRC=\"%.*s\">", 1011, src);
    // snprintf returns the length the full text would have had, or a negative value on failure.
    // The clamp turns this into a count of characters that are really in the buffer.
    n = std::clamp(n, 0, int(sizeof scratch_) - 1);
    // The element goes to the callback alone and is neither written to the sink nor counted in a
    // run. It lies in scratch_, which later calls overwrite, so the receiver must copy what it
    // wants to keep.
    textProc_(3, scratch_, uint64_t(n), textUser_);
}

void CDTMG::LinkRef(const char* href, const char* text) {
    if (!textProc_ || !href) return;
    const size_t hl = std::strlen(href);
    int n;
    if (!text || !*text) {
        n = std::snprintf(scratch_, sizeof scratch_, "<A HREF=\"%.*s\"></A>", 1009, href);
    } else {
        const size_t tl = std::strlen(text);
        // The fixed markup takes 15 characters, so target and text go in uncut when together they
        // have at most 1008.
        if (hl + tl + 15 <= 1023)
            n = std::snprintf(scratch_, sizeof scratch_, "<A HREF=\"%s\">%s</A>", href, text);
        else if (hl + 15 > 1023)
            // A target too long for the scratch: it is cut so that the text and the closing tag
            // still fit, and the element is always whole.
            n = std::snprintf(scratch_, sizeof scratch_, "<A HREF=\"%.*s\">%.*s</A>", 1023 - 15 - 34, href, 34, text);
        else
            n = std::snprintf(scratch_, sizeof scratch_, "<A HREF=\"%s\">%.*s</A>", href, int(1009 - hl), text);
    }
    n = std::clamp(n, 0, int(sizeof scratch_) - 1);
    textProc_(2, scratch_, uint64_t(n), textUser_);
}

void CDTMG::HiddenText() {
    // The first argument tells the receiver what it gets: 1 is text, 2 a link, 3 an image, and 4,
    // sent here, hidden text without content.
    if (textProc_) textProc_(4, nullptr, 0, textUser_);
}

// ---- end and checkpoints ----

int32_t CDTMG::EndDocument() {
    if (!sink_) return kDTErrBadArgument;
    if (ended_) return 0;
    // Bytes held for the mark check, a character cut at the end and a double-byte segment that
    // never closed are text of the document all the same.
    (void)FlushBOMBytes();
    // This comes after the held mark bytes, because they pass through AppendText and may
    // themselves end up in held_ or in the carry. The swap leaves the member empty before the
    // final conversion starts.
    if (!held_.empty()) {
        std::vector<uint8_t> h;
        h.swap(held_);
        inSegment_ = false;
        (void)ConvertStretch(h.data(), h.size(), true);
    }
    (void)FlushCarry();
    // The last run has to be closed before the document is serialised, or its text would have no
    // run. ended_ is set only after this succeeded; from then on a further call returns 0 and
    // writes nothing.
    if (const int32_t st = StyleChange()) return st;
    ended_ = true;
    int32_t status = 0;
    std::vector<uint8_t> out;
    // A document without runs may have nothing to write: the bare header stands for it.
    if ((wdoc_.RunCount() > 0 || wdoc_.ObjectCount() > 0) && wdoc_.GetData(&out, 13, 20000)) {
        status = sink_->DocEditData(out.data(), out.size());
    } else if (wdoc_.RunCount() > 0) {
        return kDTErrNoMemory;
    } else {
        uint8_t h[48];
        wdoc_.GetHeader(h);
        // The bare header in stored (big-endian) order: version 16-bit, then 32-bit words.
        uint8_t be[48];
        std::memset(be, 0, sizeof be);
        be[0] = uint8_t(uint16_t(DocRecGet16(h, 0)) >> 8);
        be[1] = uint8_t(DocRecGet16(h, 0));
        // The words at offsets 2 to 34 fill bytes 2 to 37. The 16-bit field at 38 and the words at
        // 40 and 44 follow, which makes 48 bytes. The 16-bit fields at 0 and 38 put the words
        // between them at offsets that are not multiples of four, so one swap over the whole
        // header would not do.
        for (uint32_t off = 2; off + 4 <= 38; off += 4) {
            const uint32_t v = uint32_t(DocRecGet32(h, off));
            be[off] = uint8_t(v >> 24);
            be[off + 1] = uint8_t(v >> 16);
            be[off + 2] = uint8_t(v >> 8);
            be[off + 3] = uint8_t(v);
        }
        be[38] = uint8_t(uint16_t(DocRecGet16(h, 38)) >> 8);
        be[39] = uint8_t(DocRecGet16(h, 38));
        for (uint32_t off = 40; off <= 44; off += 4) {
            const uint32_t v = uint32_t(DocRecGet32(h, off));
            be[off] = uint8_t(v >> 24);
            be[off + 1] = uint8_t(v >> 16);
            be[off + 2] = uint8_t(v >> 8);
            be[off + 3] = uint8_t(v);
        }
        status = sink_->DocEditData(be, sizeof be);
    }
    if (status == 0) status = sink_->DocEditData(nullptr, 0);
    // The rest of the buffered text is flushed even when storing the document data failed. The
    // earlier error is the one reported.
    const int32_t st = WriteText(nullptr, 0);
    return status ? status : st;
}

void CDTMG::SaveCheckpoint() {
    // Flushing first leaves the buffer empty, so the saved fill count is zero and a restore cannot
    // bring back bytes that later text has overwritten. The open run's length is saved on its own
    // because that text has no run in the document yet.
    if (sink_) (void)WriteText(nullptr, 0);
    cpOpenRun_ = openRun_;
    cpWritten_ = written_;
    cpFill_ = tfill_;
    cpDoc_.clear();
    // If the document cannot be serialised, the checkpoint is kept without a block, and restoring
    // it gives an empty document.
    cpHasDoc_ = wdoc_.GetData(&cpDoc_, 13, 20000);
    if (!cpHasDoc_) cpDoc_.clear();
}

int64_t CDTMG::RewindToMark() {
    if (markSet_) return RestoreCheckpoint();
    // No mark: everything written so far goes.
    cpOpenRun_ = cpWritten_ = 0;
    cpFill_ = 0;
    cpHasDoc_ = false;
    cpDoc_.clear();
    return RestoreCheckpoint();
}

int64_t CDTMG::RestoreCheckpoint() {
    // The counters return to their saved values together with the document; they must match, since
    // the next run's length starts from openRun_. Text still expected by an object belongs to the
    // abandoned try and is dropped.
    openRun_ = cpOpenRun_;
    written_ = cpWritten_;
    tfill_ = cpFill_;
    objectText_ = 0;
    // The checkpoint's block carries the whole document, text included: nothing of the
    // abandoned try may stay.
    wdoc_.Reset(1);
    if (cpHasDoc_ && wdoc_.SetData(cpDoc_.data(), cpDoc_.size(), 13, 20000) != 0) wdoc_.Reset(1);
    // Later edits are written anew.
    wdoc_.DropSource();
    // The result is the number of characters that remain, finished runs and open run together.
    // With 120 written and 5 open at the checkpoint it is 125; when RewindToMark found no mark it
    // is 0.
    return cpWritten_ + cpOpenRun_;
}
