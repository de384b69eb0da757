// Plain-text translator.
#include "doc/dttextplain.h"

#include <cstring>
#include <new>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "zp/zp_config.h"
#include "zp/cfg_fields.h"

namespace {

constexpr uint8_t kColours[14][3] = {{0, 0, 0},     {221, 0, 0},   {0, 102, 0},     {0, 0, 221},  {0, 0, 102},
                                     {255, 255, 0}, {115, 0, 115}, {102, 51, 0},    {255, 0, 204}, {0, 163, 202},
                                     {0, 120, 78},  {140, 140, 140}, {70, 70, 70}, {255, 102, 0}};
const char* const kFontChoices[5] = {"Chicago", "Geneva", "Times New Roman", "Helvetica", "Courier"};
constexpr int16_t kFaces[8] = {0, 2, 1, 4, 5, 3, 6, 0x20};
constexpr int16_t kSizes[7] = {9, 10, 12, 14, 16, 18, 24};

// A plain-text line that begins with one of these is quoted text.
bool BeginsQuote(uint8_t c) { return c == '>' || c == ':'; }

void GetFontSettings(bool quoted, int16_t* face, char* fontName, uint32_t nameSize, int16_t* size, uint8_t* red,
                     uint8_t* green, uint8_t* blue) {
    const int base = quoted ? kCfgQuoteFont : kCfgMailFont;
    int16_t colour = 0, choice = 1, faceIdx = quoted ? 7 : 0, sizeIdx = 0;
    GetCfgShort(nullptr, &colour, kCfgFormMail, base, 0);
    GetCfgShort(nullptr, &choice, kCfgFormMail, base + 1, 0);
    GetCfgShort(nullptr, &faceIdx, kCfgFormMail, base + 2, 0);
    GetCfgShort(nullptr, &sizeIdx, kCfgFormMail, base + 3, 0);
    if (colour < 0 || colour > 13) colour = 0;
    if (choice < 0 || choice > 4) choice = 0;
    if (faceIdx < 0 || faceIdx > 7) faceIdx = 0;
    if (sizeIdx < 0 || sizeIdx > 6) sizeIdx = 0;
    if (face) *face = kFaces[faceIdx];
    if (size) *size = kSizes[sizeIdx];
    if (red) *red = kColours[colour][0];
    if (green) *green = kColours[colour][1];
    if (blue) *blue = kColours[colour][2];
    if (fontName && nameSize) {
        char name[256] = {0};
        GetCfgString(nullptr, name, sizeof name, kCfgFormMail, quoted ? kCfgQuoteFontName : kCfgMailFontName,
                     0);
        // "Geneva / Arial" names the first of the two.
        if (char* slash = std::strstr(name, " / ")) *slash = 0;
        const char* use = name[0] ? name : kFontChoices[choice];
        size_t n = strnlen(use, nameSize - 1);
        std::memcpy(fontName, use, n);
        fontName[n] = 0;
    }
}

}  // namespace

void GetMailFontInfo(int16_t* face, char* fontName, uint32_t nameSize, int16_t* size, uint8_t* red, uint8_t* green,
                     uint8_t* blue) {
    GetFontSettings(false, face, fontName, nameSize, size, red, green, blue);
}

void GetQuoteFontInfo(int16_t* face, char* fontName, uint32_t nameSize, int16_t* size, uint8_t* red, uint8_t* green,
                      uint8_t* blue) {
    GetFontSettings(true, face, fontName, nameSize, size, red, green, blue);
}

// The longest line of a mail text without its line end.
constexpr uint64_t kMailLineLimit = 998;

void GetMailTextSettings(int32_t* wrapWidth, uint8_t* quoteChar, int16_t* qpEncode, int16_t* fourth) {
    int16_t wrap = 75, qp = 0, f = 1;
    GetCfgShort(nullptr, &wrap, kCfgFormMail, kCfgMsgWrapColumn, 0);
    if (wrap < 40) wrap = 40;
    if (wrap > 502) wrap = 502;
    char q[8] = {0};
    GetCfgString(nullptr, q, sizeof q, kCfgFormMail, kCfgMsgQuoteChar, 0);
    GetCfgShort(nullptr, &qp, kCfgFormMail, kCfgMsgTextQP, 0);
    GetCfgShort(nullptr, &f, kCfgFormMail, kCfgMsgExtendedCommands, 0);
    if (wrapWidth) *wrapWidth = wrap;
    if (quoteChar) *quoteChar = q[0] ? uint8_t(q[0]) : uint8_t('>');
    if (qpEncode) *qpEncode = qp;
    if (fourth) *fourth = f;
}

CDTTextPlain::CDTTextPlain() { buf_[0] = '.'; }
CDTTextPlain::~CDTTextPlain() = default;

int32_t CDTTextPlain::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    int32_t st = CDocTranslator::IOutboundTranslator(sink, log, progress, user);
    if (st != 0) return st;
    int16_t qp = 0;
    GetMailTextSettings(&wrapWidth_, &quoteChar_, &qp, nullptr);
    if (qp) {
        qp_.reset(new (std::nothrow) CBSQPEncode());
        if (!qp_) return kDTErrNoMemory;
        qp_->Init(sink_);
        qpEncode_ = 1;
    }
    lineLen_ = 0;
    breakPos_ = -1;
    return 0;
}

void CDTTextPlain::SendFont(bool quoted) {
    const FontInfo& f = quoted ? quoted_ : normal_;
    partner_->Face(f.face);
    partner_->Font(f.name);
    partner_->Size(f.size);
    partner_->Colour(f.rgb[0], f.rgb[1], f.rgb[2]);
}

int32_t CDTTextPlain::IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                         void* user) {
    int32_t st = CDocTranslator::IInboundTranslator(partner, log, progress, user);
    if (st != 0) return st;
    GetMailFontInfo(&normal_.face, normal_.name, sizeof normal_.name, &normal_.size, &normal_.rgb[0],
                    &normal_.rgb[1], &normal_.rgb[2]);
    GetQuoteFontInfo(&quoted_.face, quoted_.name, sizeof quoted_.name, &quoted_.size, &quoted_.rgb[0],
                     &quoted_.rgb[1], &quoted_.rgb[2]);
    SendFont(false);
    return 0;
}

void CDTTextPlain::SetQPEncode(uint32_t flag) {
    if (!qp_ && sink_) {
        qp_.reset(new (std::nothrow) CBSQPEncode());
        if (qp_) qp_->Init(sink_);
    }
    qpEncode_ = flag;
}

int32_t CDTTextPlain::BodyData(const char* text, uint64_t len) {
    if (!text && !len) return 0;
    if (!text || !len) return kDTErrBadArgument;
    if (!partner_) return kDTErrBadArgument;
    const bool quoteLine = BeginsQuote(uint8_t(text[0]));
    const bool lineEnd = len == 1 && text[0] == '\r';
    // The carriage return that ends a quoted line stays in the quoted font, so consecutive quoted
    // lines form one run; an empty line after them is not quoted text and returns to the normal
    // font, or it would be written back as a quoted line.
    const bool emptyLine = lineEnd && atLineStart_;
    atLineStart_ = lineEnd;
    if (quoteLine && !inQuote_) {
        SendFont(true);
        inQuote_ = true;
    } else if (inQuote_ && !quoteLine && (!lineEnd || emptyLine)) {
        SendFont(false);
        inQuote_ = false;
    }
    return partner_->Body(text, len);
}

int32_t CDTTextPlain::WriteLine(const char* p, uint32_t n, bool lineEnd) {
    if (qp_) {
        int32_t st = qp_->Write(p, n);
        if (st == 0 && lineEnd) st = qp_->Write("\r\n", 2);
        return st;
    }
    if (!lineEnd) return sink_->Write(p, n);
    // A line that begins with "." gets one more for mail transport.
    if (n > 0 && p == line_ && line_[0] == '.') return sink_->WriteLine(buf_, n + 1);
    return sink_->WriteLine(p, n);
}

void CDTTextPlain::StartLine(bool deferQuote) {
    lineLen_ = 0;
    breakPos_ = -1;
    wide_ = 0;
    quotePending_ = false;
    // In multi-byte mode each line the wrapper makes begins with the quote character itself.
    if (Quoting() && !MultiByte()) {
        if (deferQuote) quotePending_ = true;
        else line_[lineLen_++] = char(quoteChar_);
    }
}

// The first character of a new quoted line decides its quote character: text that already
// begins with a quote mark carries its own (plain text read in keeps its quote marks in the
// text), so it is written as it is and reads back the same; any other line gets the quote
// character in front. An empty quoted line is the quote character alone.
int32_t CDTTextPlain::ResolveQuote(uint8_t first) {
    if (!quotePending_) return 0;
    quotePending_ = false;
    if (first != '\r' && (BeginsQuote(first) || first == quoteChar_)) return 0;
    return Append(quoteChar_);
}

int32_t CDTTextPlain::EndLine() {
    int32_t st = WriteLine(line_, lineLen_, true);
    if (st != 0) return st;
    pendingLineEnd_ = false;
    StartLine(true);
    return 0;
}

int32_t CDTTextPlain::Append(uint8_t ch) {
    // Escaped forms for HTML text and script strings.
    const char* esc = nullptr;
    char two[3] = {0, 0, 0};
    if (escapeFlags_ & 1) {
        if (ch == '&') esc = "&amp;";
        else if (ch == '<') esc = "&lt;";
        else if (ch == '>') esc = "&gt;";
        else if (ch == '"') esc = "&quot;";
    }
    if (!esc && (escapeFlags_ & 2) && (ch == '\'' || ch == '\\' || (ch == '"' && !(escapeFlags_ & 1)))) {
        two[0] = '\\';
        two[1] = char(ch);
        esc = two;
    }
    uint32_t n = esc ? uint32_t(std::strlen(esc)) : 1;
    if (lineLen_ + n > 1024) {
        int32_t st = WriteLine(line_, lineLen_, qp_ == nullptr && !MultiByte());
        if (st != 0) return st;
        lineLen_ = 0;
        breakPos_ = -1;
    }
    if (esc) {
        std::memcpy(line_ + lineLen_, esc, n);
        lineLen_ += n;
    } else {
        line_[lineLen_++] = char(ch);
    }
    return 0;
}

int32_t CDTTextPlain::PutChar(uint8_t ch) {
    ++counted_;
    if (counted_ <= skipCount_) return 0;
    if (counted_ > skipCount_ + maxLength_) {
        if (lineLen_ > 0) {
            int32_t st = WriteLine(line_, lineLen_, qp_ == nullptr);
            lineLen_ = 0;
            if (st != 0) return st;
        }
        return 0;
    }
    int32_t st;
    if (!qp_ && MultiByte()) {
        // The multi-byte wrapper has made the line; only a line end of a rule or a page break
        // comes here.
        if (ch == '\r') return EndLine();
        if (ch == '\n') return 0;
        return Append(ch);
    }
    if (qp_) {
        // The encoder makes the lines; text goes to it unwrapped.
        if (ch != '\n' && (st = ResolveQuote(ch)) != 0) return st;
        if ((st = Append(ch)) != 0) return st;
        if (ch == '\r' && Quoting()) quotePending_ = true;
        return 0;
    }
    if (ch == '\r') {
        if ((st = ResolveQuote(ch)) != 0) return st;
        return EndLine();
    }
    if (ch == '\n') return 0;
    if (pendingLineEnd_ && (st = EndLine()) != 0) return st;
    if ((st = ResolveQuote(ch)) != 0) return st;
    const uint64_t n = wide_ ? wide_ : lineLen_;
    if (n < uint64_t(wrapWidth_)) {
        if (ch == ' ') breakPos_ = int32_t(lineLen_);
        if (lineLen_ >= 1023) {
            if ((st = WriteLine(line_, lineLen_, true)) != 0) return st;
            lineLen_ = 0;
            breakPos_ = ch == ' ' ? 0 : -1;
        }
        return Append(ch);
    }
    if (breakPos_ >= 0) {
        const uint32_t bp = uint32_t(breakPos_);
        char rest[1024];
        const uint32_t restLen = lineLen_ - bp - 1;
        std::memcpy(rest, line_ + bp + 1, restLen);
        if ((st = WriteLine(line_, bp, true)) != 0) return st;
        StartLine();
        if (listType_ == 1 && (st = ListPrefix(false)) != 0) return st;
        std::memcpy(line_ + lineLen_, rest, restLen);
        lineLen_ += restLen;
        breakPos_ = ch == ' ' ? int32_t(lineLen_) : -1;
        return Append(ch);
    }
    if (wide_ > uint64_t(wrapWidth_)) {
        if ((st = WriteLine(line_, lineLen_, true)) != 0) return st;
        wide_ -= uint64_t(wrapWidth_);
        lineLen_ = 0;
        return Append(ch);
    }
    // A word that cannot wrap is cut only where a mail line must end (RFC 5322: 998 octets), so
    // that a long word (a link, a hash) reaches the reader whole.
    if (n >= kMailLineLimit) {
        if ((st = WriteLine(line_, lineLen_, true)) != 0) return st;
        StartLine();
        return Append(ch);
    }
    if (ch == ' ') {
        if ((st = WriteLine(line_, lineLen_, true)) != 0) return st;
        StartLine();
        return 0;
    }
    return Append(ch);
}

int32_t CDTTextPlain::FlushLine() {
    if (lineLen_ == 0) return 0;
    int32_t st = WriteLine(line_, lineLen_, qp_ == nullptr);
    if (st == 0) lineLen_ = 0;
    return st;
}

int32_t CDTTextPlain::Body(const char* text, uint64_t len) {
    if (mode_ == 1) {
        if (!text && !len && partner_) return partner_->Body(nullptr, 0);
        return kDTErrBadArgument;
    }
    if (!sink_) return kDTErrBadArgument;
    if (!text) {
        if (len) return kDTErrEndWithLength;
        if (MultiByte()) {
            if (int32_t st = MbProcess(true)) return st;
        }
        // A quote character that no text followed is not written.
        quotePending_ = false;
        int32_t st = FlushLine();
        if (st != 0) return st;
        if (qp_) return qp_->Write(nullptr, 0);
        return sink_->WriteLine("", 0);
    }
    if (counted_ > skipCount_ + maxLength_) return 0;
    if (face_ & 0x2000) toSkip_ += len;
    uint64_t start = 0;
    if (toSkip_) {
        if (len <= toSkip_) {
            toSkip_ -= len;
            return 0;
        }
        start = toSkip_;
        toSkip_ = 0;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text) + start;
    uint64_t n = len - start;
    int32_t st;
    if (newItemPending_) {
        newItemPending_ = false;
        if ((st = ListPrefix(true)) != 0) return st;
    }
    if (MultiByte()) return MbAdd(p, n);
    // After a paragraph end inside a bullet list, the next paragraph is a new item.
    auto nextItem = [&](const uint8_t* q, uint64_t i, uint64_t count) -> int32_t {
        if (listType_ == 1 && q[i] == '\r' && i + 1 < count && q[i + 1] != '\r') return ListPrefix(true);
        return 0;
    };
    if (srcCS_ == dstCS_ || (n == 1 && p[0] == '\r')) {
        const bool utf8 = srcCS_ == kCPUTF8;
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t b = p[i];
            if (utf8 && b >= 0xC0) {
                // Count CJK and full-width characters, which take two columns.
                uint32_t cl = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                if (i + cl <= n) {
                    uint32_t cpv = cl == 2 ? (b & 0x1F) : cl == 3 ? (b & 0x0F) : (b & 0x07);
                    for (uint32_t k = 1; k < cl; ++k) cpv = (cpv << 6) | (p[i + k] & 0x3F);
                    uint32_t lo = cpv & 0xFFFF;
                    if ((lo >= 0x4E00 && lo <= 0x9FFF) || (lo >= 0x2E80 && lo <= 0x4DFF) ||
                        (lo >= 0xF900 && lo <= 0xFAFF) || (lo >= 0xFF00 && lo <= 0xFFEF))
                        ++wide_;
                    for (uint32_t k = 0; k < cl; ++k)
                        if ((st = PutChar(p[i + k])) != 0) return st;
                    i += cl - 1;
                    continue;
                }
            }
            if (!utf8 && (b == 0xA0 || (b == 0xCA && dstCS_ == 10000))) b = ' ';
            if ((st = PutChar(b)) != 0) return st;
            if ((st = nextItem(p, i, n)) != 0) return st;
        }
        return 0;
    }
    while (n > 0) {
        uint64_t piece = n < sizeof conv_ ? n : sizeof conv_;
        uint16_t s = srcCS_, d = dstCS_;
        uint64_t outLen = sizeof conv_;
        uint64_t used = CharsetConvert(p, piece, &s, conv_, &outLen, &d, kLineEndNone, 0, kNormDefault);
        if (used == 0) {
            // The converter holds back a last character that a following one could still change;
            // nothing follows within this piece, so it is converted as final.
            s = srcCS_;
            d = dstCS_;
            outLen = sizeof conv_;
            used = CharsetConvert(p, piece, &s, conv_, &outLen, &d, kLineEndNone, kCSFlagComplete, kNormDefault);
        }
        const uint8_t* q = reinterpret_cast<const uint8_t*>(conv_);
        if (used == 0) {
            used = piece;
            q = p;
            outLen = piece;
        }
        for (uint64_t i = 0; i < outLen; ++i) {
            if ((st = PutChar(q[i])) != 0) return st;
            if ((st = nextItem(q, i, outLen)) != 0) return st;
        }
        p += used;
        n -= used;
    }
    return 0;
}

void CDTTextPlain::Face(int16_t flags) {
    const uint16_t f = uint16_t(flags) & 0x2020;
    if (f == face_) return;
    const bool mb = MultiByte();
    if (mb) (void)MbProcess(true);
    if (!(f & 0x2000)) {
        const bool was = (face_ & 0x20) != 0, now = (f & 0x20) != 0;
        if (now && !was) {
            // With an encoder the buffer holds whole lines; one that ended already needs no
            // second line end (that would add an empty line before the quote).
            if (lineLen_ > 0 && !(qp_ && line_[lineLen_ - 1] == '\r')) (void)EndLine();
            face_ = f;
            if ((lineLen_ == 0 || (qp_ && line_[lineLen_ - 1] == '\r')) && !mb) quotePending_ = true;
        } else if (!now && was) {
            if (quotePending_) quotePending_ = false;  // nothing was written on the line yet
            else if (lineLen_ == 1 && uint8_t(line_[0]) == quoteChar_) lineLen_ = 0;
            else pendingLineEnd_ = true;
        }
    }
    face_ = f;
}

void CDTTextPlain::Rule(int32_t runLength, int16_t height, int16_t, int16_t widthPercent, uint32_t, uint32_t,
                        int16_t visible) {
    toSkip_ += uint64_t(runLength > 0 ? runLength : 0);
    if (MultiByte() && MbProcess(true) != 0) return;
    const char rc = height == 2 ? '=' : height < 2 ? '-' : '#';
    int32_t width = wrapWidth_, lead = 0;
    if (widthPercent < 99) {
        width = widthPercent * wrapWidth_ / 100;
        lead = (wrapWidth_ - width) / 2;
    }
    if (PutChar('\r') != 0) return;
    if (height <= 0 || visible == 0) return;
    for (int32_t i = 0; i < lead; ++i)
        if (PutChar(' ') != 0) return;
    for (int32_t i = 0; i < width; ++i)
        if (PutChar(uint8_t(rc)) != 0) return;
}

void CDTTextPlain::NumSpec(const tNumSpec& spec, const char*, int32_t) {
    listType_ = spec.listType;
    listFlags_ = spec.styleFlags;
    listIndent_ = spec.indent;
    bullet_ = spec.bullet;
    if (listType_ == 1) {
        if (listFlags_ & 8) bullet_ = 0x2022;
        uint16_t wide[2] = {bullet_, 0};
        uint16_t s = 1200, d = dstCS_;
        uint64_t n = sizeof bulletText_ - 1;
        uint64_t used = CharsetConvert(wide, 2, &s, bulletText_, &n, &d, kLineEndNone, kCSFlagComplete, kNormDefault);
        if (used == 0 || n == 0) {
            bulletText_[0] = 'o';
            n = 1;
        }
        bulletText_[n] = 0;
        if (prevListType_ != 1) newItemPending_ = true;
    }
    // Every list type is recorded, so that a bullet list that follows a stretch without a list
    // begins with a bullet again.
    prevListType_ = listType_;
}

int32_t CDTTextPlain::ListPrefix(bool newItem) {
    // The quote character comes before the list prefix.
    if (int32_t st = ResolveQuote(' ')) return st;
    const int32_t t = leftIndent_ / 8;
    int32_t l = (leftIndent_ - listIndent_) / 8;
    if (l < 0) l = 0;
    int32_t g = t - l - 1;
    if (g < 1) g = 1;
    int32_t st;
    for (int32_t i = 0; i < l; ++i)
        if ((st = Append(' ')) != 0) return st;
    if (newItem) {
        for (const char* b = bulletText_; *b; ++b)
            if ((st = Append(uint8_t(*b))) != 0) return st;
    } else if ((st = Append(' ')) != 0) {
        return st;
    }
    for (int32_t i = 0; i < g; ++i)
        if ((st = Append(' ')) != 0) return st;
    return 0;
}

void CDTTextPlain::PageBreak(int32_t runLength) {
    if (MultiByte() && MbProcess(true) != 0) return;
    (void)PutChar(12);
    toSkip_ += uint64_t(runLength > 0 ? runLength : 0);
}

int32_t CDTTextPlain::PutLineEnd() {
    if (MultiByte()) {
        static const uint8_t cr = '\r';
        return MbAdd(&cr, 1);
    }
    return PutChar('\r');
}

int32_t CDTTextPlain::TableCell(int32_t, const uint8_t* style, const uint8_t* cell, int32_t* objectIndex) {
    if (objectIndex) *objectIndex = -1;
    if (rowEndPending_) {
        rowEndPending_ = false;
        if (int32_t st = PutLineEnd()) return st;
    }
    if (!cell) return 0;
    int16_t flags;
    std::memcpy(&flags, cell, 2);
    int16_t justify = 0;
    if (style) std::memcpy(&justify, style + 16, 2);
    if ((flags & 0x10) && justify == 0) toSkip_ += 1;
    if (flags & 0x20) rowEndPending_ = true;
    return 0;
}

// ---- multi-byte wrapper ----

bool CDTTextPlain::MultiByte() const {
    return dstCS_ != kCPUTF8 && !IsUnicodeCP(dstCS_) && IsMultiByteCP(dstCS_);
}

int32_t CDTTextPlain::MbAdd(const uint8_t* p, uint64_t n) {
    while (n > 0) {
        const uint32_t room = uint32_t(sizeof mb_) - mbLen_;
        const uint32_t take = n < room ? uint32_t(n) : room;
        std::memcpy(mb_ + mbLen_, p, take);
        mbLen_ += take;
        p += take;
        n -= take;
        if (mbLen_ >= 247) {
            if (int32_t st = MbProcess(false)) return st;
        }
        // The buffer holds far more than a line of the widest width, so processing always makes
        // room; a full buffer is written out whole all the same.
        if (mbLen_ == sizeof mb_) {
            if (int32_t st = MbProcess(true)) return st;
        }
    }
    return 0;
}

uint32_t CDTTextPlain::MbCharLen(uint32_t pos) const {
    // Look at the character through a zero-padded copy, so that nothing past the text is read.
    uint8_t c[8] = {0};
    const uint32_t avail = mbLen_ - pos < 4 ? mbLen_ - pos : 4;
    std::memcpy(c, mb_ + pos, avail);
    uint32_t n;
    if (srcCS_ == kCPUTF8) {
        n = c[0] >= 0xF0 ? 4 : c[0] >= 0xE0 ? 3 : c[0] >= 0xC0 ? 2 : 1;
    } else {
        n = CharLenCP(c, srcCS_);
    }
    return n == 0 ? 1 : n;
}

uint32_t CDTTextPlain::MbColumns(uint32_t pos, uint32_t len) const {
    if (srcCS_ != kCPUTF8) return IsUnicodeCP(srcCS_) ? 1 : len;
    if (len < 2) return 1;
    const uint8_t* p = mb_ + pos;
    uint32_t cpv = len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
    for (uint32_t k = 1; k < len; ++k) cpv = (cpv << 6) | (p[k] & 0x3F);
    const uint32_t lo = cpv & 0xFFFF;
    const bool wide = (lo >= 0x4E00 && lo <= 0x9FFF) || (lo >= 0x2E80 && lo <= 0x4DFF) ||
                      (lo >= 0xF900 && lo <= 0xFAFF) || (lo >= 0xFF00 && lo <= 0xFFEF) ||
                      (lo >= 0x3000 && lo <= 0x30FF) || (lo >= 0xAC00 && lo <= 0xD7A3);
    return wide ? 2 : 1;
}

// May a line end between the character at prevPos and the one at pos? After a space; never inside
// a run of single-byte letters (a word); elsewhere unless the destination page's rules say the
// earlier character may not end a line or the later one may not begin one.
bool CDTTextPlain::MbMayBreakAt(uint32_t pos, uint32_t prevPos) const {
    const uint32_t prevLen = pos - prevPos;
    if (prevLen == 1 && mb_[prevPos] == ' ') return true;
    const uint32_t curLen = MbCharLen(pos);
    if (curLen == 1 && mb_[pos] == ' ') return true;
    if (prevLen == 1 && curLen == 1) return false;
    // The line-break tables are kept per destination page: classify the two characters there.
    auto inDst = [&](uint32_t at, uint32_t len, uint8_t out[8]) {
        std::memset(out, 0, 8);
        if (srcCS_ == dstCS_) {
            std::memcpy(out, mb_ + at, len < 4 ? len : 4);
            return;
        }
        uint16_t s = srcCS_, d = dstCS_;
        uint64_t outLen = 4;
        if (CharsetConvert(mb_ + at, len, &s, out, &outLen, &d, kLineEndNone, kCSFlagComplete, kNormDefault) == 0)
            std::memset(out, 0, 8);
    };
    uint8_t a[8], b[8];
    inDst(prevPos, prevLen, a);
    inDst(pos, curLen, b);
    if (a[0] && CannotEndLineCP(a, dstCS_)) return false;
    if (b[0] && CannotBeginLineCP(b, dstCS_)) return false;
    return true;
}

int32_t CDTTextPlain::MbEmit(uint32_t segLen, uint32_t consumed) {
    int32_t st;
    if (Quoting()) {
        // As in line mode: a line whose text begins with a quote mark is not quoted again; a
        // wrapped continuation always is.
        const bool marked = !mbContinues_ && segLen > 0 && MbCharLen(0) == 1 &&
                            (BeginsQuote(mb_[0]) || mb_[0] == quoteChar_);
        if (!marked && (st = Append(quoteChar_)) != 0) return st;
    }
    const uint8_t* p = mb_;
    uint32_t n = segLen;
    while (n > 0) {
        const uint32_t piece = n < 512 ? n : 512;
        uint16_t s = srcCS_, d = dstCS_;
        uint64_t outLen = sizeof conv_;
        // A segment holds whole characters: its last piece is final.
        uint64_t used = CharsetConvert(p, piece, &s, conv_, &outLen, &d, kLineEndCR, piece == n ? kCSFlagComplete : 0,
                                       kNormDefault);
        const uint8_t* q = reinterpret_cast<const uint8_t*>(conv_);
        if (used == 0) {
            // Nothing converts: the bytes go on as they are.
            used = piece;
            q = p;
            outLen = piece;
        }
        for (uint64_t i = 0; i < outLen; ++i)
            if ((st = PutChar(q[i])) != 0) return st;
        p += used;
        n -= uint32_t(used);
    }
    st = WriteLine(line_, lineLen_, true);
    lineLen_ = 0;
    breakPos_ = -1;
    wide_ = 0;
    std::memmove(mb_, mb_ + consumed, mbLen_ - consumed);
    mbLen_ -= consumed;
    return st;
}

int32_t CDTTextPlain::MbProcess(bool final) {
    const uint32_t limit = wrapWidth_ > 1 ? uint32_t(wrapWidth_ - 1) : 1;
    uint16_t starts[sizeof mb_ + 1];
    while (mbLen_ > 0) {
        uint32_t pos = 0, cols = 0, count = 0;
        bool reached = false, lineEnd = false;
        while (pos < mbLen_) {
            const uint8_t b = mb_[pos];
            if (b == '\r' || b == '\n') {
                // A carriage return last in the buffer may have its line feed in the next piece.
                if (b == '\r' && pos + 1 == mbLen_ && !final) return 0;
                lineEnd = true;
                break;
            }
            uint32_t cl = MbCharLen(pos);
            if (pos + cl > mbLen_) {
                // A character cut at the end of what has come so far.
                if (!final) return 0;
                cl = mbLen_ - pos;
            }
            const uint32_t w = MbColumns(pos, cl);
            if (cols + w > limit && pos > 0) {
                reached = true;
                break;
            }
            starts[count++] = uint16_t(pos);
            cols += w;
            pos += cl;
        }
        if (lineEnd) {
            uint32_t consumed = pos + 1;
            if (mb_[pos] == '\r' && consumed < mbLen_ && mb_[consumed] == '\n') ++consumed;
            const int32_t st = MbEmit(pos, consumed);
            mbContinues_ = false;  // the next segment begins a new line
            if (st != 0) return st;
            continue;
        }
        if (!reached) {
            if (!final) return 0;
            const int32_t st = MbEmit(mbLen_, mbLen_);
            mbContinues_ = false;
            return st;
        }
        starts[count] = uint16_t(pos);
        // The last place a line may end; without one (a single-byte word longer than the width)
        // the line is cut at the width.
        uint32_t brk = pos;
        for (uint32_t k = count; k >= 1; --k) {
            if (MbMayBreakAt(starts[k], starts[k - 1])) {
                brk = starts[k];
                break;
            }
        }
        uint32_t segLen = brk, consumed = brk;
        if (segLen > 0 && mb_[segLen - 1] == ' ') --segLen;  // a space at the segment's end is dropped
        if (consumed < mbLen_ && mb_[consumed] == ' ') ++consumed;
        if (int32_t st = MbEmit(segLen, consumed)) return st;
        mbContinues_ = true;
    }
    return 0;
}
