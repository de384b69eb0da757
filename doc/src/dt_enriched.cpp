// text/enriched writer and the reading side over the text parsers.
#include "doc/dt_enriched.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/dttextplain.h"

// Writes styled text as text/enriched and, in the other direction, feeds such text to a parser
// that reports to a partner translator. For writing, IOutboundTranslator sets the defaults, Face,
// Font, Size and Colour emit commands when their value changes, and Body adds the text between
// them. Both share one buffer, so commands and text keep their order on the way to the encoder.
// Body with null text closes what is still open. For reading, IInboundTranslator creates the
// parser, and BodyData hands it the text until a null call ends it.
CDTTextEnriched::~CDTTextEnriched() {
    if (parser_) parser_->Release();
}

void CDTTextEnriched::Log(int32_t level, const char* fmt, ...) const {
    // Tested first, so that unwanted messages cost no formatting.
    if (!LogWanted(level)) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_(level, "%s", buf);
}

// ---- reading side ----

int32_t CDTTextEnriched::IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                            void* user) {
    const int32_t st = CDocTranslator::IInboundTranslator(partner, log, progress, user);
    if (st != 0) return st;
    // The choice is made once here, so richtext_ has to be set before this call.
    if (richtext_)
        parser_ = new (std::nothrow) CRichtextParser(partner);
    else
        parser_ = new (std::nothrow) CEnrichedParser(partner);
    return parser_ ? 0 : kDTErrNoMemory;
}

// Each call with text stands for one line: the parser gets the text and then a carriage return, so
// an empty text gives an empty line. Null with length 0 ends the input and releases the parser,
// after which further calls return kDTErrNoParser.
int32_t CDTTextEnriched::BodyData(const char* text, uint64_t len) {
    if (!parser_) return kDTErrNoParser;
    if (!text && !len) {
        const int32_t st = parser_->Parse(nullptr, 0);
        parser_->Release();
        parser_ = nullptr;
        return st;
    }
    if (text && len)
        if (const int32_t st = parser_->Parse(text, len)) return st;
    return parser_->Parse("\r", 1);
}

// ---- writing side ----

int32_t CDTTextEnriched::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    const int32_t st = CDocTranslator::IOutboundTranslator(sink, log, progress, user);
    if (st != 0) return st;
    int16_t qp = 0, fourth = 1;
    GetMailTextSettings(&wrap_, &quoteChar_, &qp, &fourth);
    extended_ = fourth != 0;
    qpEncode_ = 1;
    qp_.reset(new (std::nothrow) CBSQPEncode());
    if (!qp_) return kDTErrNoMemory;
    qp_->Init(sink);
    // From here on the fields describe text without any command: size 10, plain, black, no font.
    // The style methods compare against them, so a first call that asks for a default writes no
    // command.
    size_ = 10;
    face_ = 0;
    colour_[0] = colour_[1] = colour_[2] = 0;
    quoteDepth_ = smallerOpen_ = biggerOpen_ = 0;
    started_ = fontOpen_ = colourOpen_ = sizeOpen_ = false;
    font_[0] = 0;
    column_ = 0;
    fill_ = 0;
    lineStart_ = true;
    carriedLen_ = 0;
    return 0;
}

int32_t CDTTextEnriched::FlushBuf() {
    if (!fill_) return 0;
    const uint32_t n = fill_;
    // Cleared before the write, so a failed write does not leave the same bytes to be sent again.
    fill_ = 0;
    return qp_ ? qp_->Write(out_, n) : kDTErrBadArgument;
}

// Makes room for need bytes: the buffer goes out up to its last space (a line break for quoted
// text) or whole when it has none.
int32_t CDTTextEnriched::Wrap(uint32_t need) {
    int32_t space = -1;
    for (int32_t i = int32_t(fill_) - 1; i >= 0; --i)
        if (out_[i] == ' ' && sizeof out_ - uint32_t(i) >= need) {
            space = i;
            break;
        }
    if (space < 0) return FlushBuf();
    if (const int32_t st = qp_->Write(out_, uint32_t(space))) return st;
    // In quoted text the space is dropped because the line break takes its place. Otherwise it
    // stays as the first byte of the rest, so no text is lost.
    const uint32_t restStart = uint32_t(space) + (quoteDepth_ > 0 ? 1 : 0);
    const uint32_t rest = fill_ - restStart;
    // The rest is set aside because the break and the quote mark are written over the start of
    // out_.
    char tmp[sizeof out_];
    std::memcpy(tmp, out_ + restStart, rest);
    fill_ = 0;
    if (quoteDepth_ > 0) {
        // A single line break reads as a space in text/enriched, so a real break takes two. With
        // ">" as the mark, "hello wor" sends "hello" and leaves the break, the mark and "wor" in
        // the buffer, with column_ at 4.
        std::memcpy(out_, "\r\n\r\n", 4);
        fill_ = 4;
        out_[fill_++] = char(quoteChar_);
        // "<" opens a command in this format, so a literal one is written twice, and the column
        // counts both.
        if (quoteChar_ == '<') out_[fill_++] = '<';
        column_ = quoteChar_ == '<' ? 2 : 1;
    }
    if (fill_ + rest > sizeof out_) {
        if (const int32_t st = FlushBuf()) return st;
    }
    std::memcpy(out_ + fill_, tmp, rest);
    fill_ += rest;
    if (quoteDepth_ > 0) column_ += rest;
    return 0;
}

// Commands leave column_ alone, so markup does not use up the width of a quoted line. Wrap looks
// at bytes already in the buffer, so the new command itself is not broken.
int32_t CDTTextEnriched::WriteCommand(const char* text, uint64_t len) {
    if (len > sizeof out_) {
        // The buffer goes out first, or the long command would overtake text written before it.
        if (const int32_t st = FlushBuf()) return st;
        return qp_->Write(text, len);
    }
    if (fill_ + len > sizeof out_)
        if (const int32_t st = Wrap(uint32_t(len))) return st;
    // Wrap may have kept a rest that still leaves too little room; emptying the buffer then makes
    // the command fit.
    if (fill_ + len > sizeof out_)
        if (const int32_t st = FlushBuf()) return st;
    std::memcpy(out_ + fill_, text, len);
    fill_ += uint32_t(len);
    return 0;
}

int32_t CDTTextEnriched::WriteChar(uint8_t c) {
    if (fill_ >= sizeof out_) {
        if (const int32_t st = Wrap(1)) return st;
        if (fill_ >= sizeof out_)
            if (const int32_t st = FlushBuf()) return st;
    }
    out_[fill_++] = char(c);
    // Outside quotes no column is kept and lines are not wrapped.
    if (quoteDepth_ == 0) return 0;
    // If the buffer holds no space, Wrap sends it whole and column_ stays at the limit. Each
    // further character then tries again, so a word longer than the line stays in one piece and
    // the break comes at the next space.
    if (++column_ >= uint32_t(wrap_)) {
        if (const int32_t st = Wrap(0)) return st;
        column_ = std::max<uint32_t>(column_, 1);
    }
    return 0;
}

int32_t CDTTextEnriched::WriteQuoteChar() {
    if (const int32_t st = WriteChar(quoteChar_)) return st;
    if (quoteChar_ == '<') return WriteChar('<');
    return 0;
}

int32_t CDTTextEnriched::WriteTextByte(uint8_t c) {
    if (c == '\r' || c == '\n') {
        if (const int32_t st = WriteCommand("\r\n\r\n", 4)) return st;
        lineStart_ = true;
        column_ = 0;
        if (quoteDepth_ > 0) {
            // The mark for the new quoted line is written right away, and lineStart_ is cleared so
            // that Face does not add a second one.
            if (const int32_t st = WriteQuoteChar()) return st;
            lineStart_ = false;
        }
        return 0;
    }
    lineStart_ = false;
    if (c == '<') {
        if (const int32_t st = WriteChar('<')) return st;
        return WriteChar('<');
    }
    return WriteChar(c);
}

// Null text with length 0 ends the document; other calls add text in pieces of any size.
int32_t CDTTextEnriched::Body(const char* text, uint64_t len) {
    if (!qp_) return kDTErrBadArgument;
    if (!text && len) return kDTErrBadArgument;
    if (!text) {
        // If nothing was written there are no commands to close, and just the encoder is ended.
        if (started_) {
            Face(0);
            for (; smallerOpen_ > 0; --smallerOpen_)
                if (const int32_t st = WriteCommand("</smaller>")) return st;
            for (; biggerOpen_ > 0; --biggerOpen_)
                if (const int32_t st = WriteCommand("</bigger>")) return st;
            if (extended_) {
                if (sizeOpen_) {
                    if (const int32_t st = WriteCommand("</x-fontsize>")) return st;
                    sizeOpen_ = false;
                }
                // Black is the default, so asking for it closes an open colour and opens none.
                Colour(0, 0, 0);
                if (fontOpen_) {
                    if (const int32_t st = WriteCommand("</x-fontname></fontfamily>")) return st;
                    fontOpen_ = false;
                }
            }
            if (const int32_t st = FlushBuf()) return st;
        }
        return qp_->Write(nullptr, 0);
    }
    started_ = true;
    if (srcCS_ == dstCS_ || (len == 1 && text[0] == '\r')) {
        for (uint64_t i = 0; i < len; ++i)
            if (const int32_t st = WriteTextByte(uint8_t(text[i]))) return st;
        return 0;
    }
    // Converted in pieces; a character cut at the end of the text waits for the next call.
    std::vector<uint8_t> src;
    // Bytes held back by the last call go in front, so a character split between two calls is
    // whole again before conversion.
    if (carriedLen_) src.assign(carried_, carried_ + carriedLen_);
    src.insert(src.end(), text, text + len);
    carriedLen_ = 0;
    const uint8_t* p = src.data();
    uint64_t n = src.size();
    while (n) {
        const uint64_t piece = std::min<uint64_t>(n, 247);
        uint16_t s = srcCS_, d = dstCS_;
        uint64_t outLen = sizeof conv_;
        const uint64_t used = CharsetConvert(p, piece, &s, conv_, &outLen, &d, kLineEndNone, 0, kNormDefault);
        if (used == 0) {
            // A short rest that does not convert may be the start of a character, such as the
            // first byte of a two-byte one, so it is kept. The test on piece makes sure that the
            // converter has seen all of it.
            if (n < sizeof carried_ && piece == n) {
                std::memcpy(carried_, p, size_t(n));
                carriedLen_ = uint32_t(n);
                return 0;
            }
            // Bytes that do not convert go out as they are.
            for (uint64_t i = 0; i < piece; ++i)
                if (const int32_t st = WriteTextByte(p[i])) return st;
            p += piece;
            n -= piece;
            continue;
        }
        for (uint64_t i = 0; i < outLen; ++i)
            if (const int32_t st = WriteTextByte(uint8_t(conv_[i]))) return st;
        p += used;
        n -= used;
    }
    return 0;
}

void CDTTextEnriched::Face(int16_t flags) {
    started_ = true;
    if (flags == face_) return;
    // Only the difference is written. Going from 3 (bold, italic) to 5 (bold, underline) gives
    // removed 2 and added 4, so "</italic>" and "<underline>" go out and bold stays open.
    const uint16_t removed = uint16_t(face_ & ~flags), added = uint16_t(flags & ~face_);
    std::string close;
    if (extended_) {
        // Closing runs in exactly the reverse order of the opening below, so that styles opened in
        // one call nest properly when closed together.
        if (removed & 0x800) close += "</x-smallcaps>";
        if (removed & 0x400) close += "</x-caps>";
        if (removed & 0x100) close += "</x-sub>";
        if (removed & 0x80) close += "</x-super>";
        if (removed & 0x10) close += "</x-shadow>";
        if (removed & 0x20) close += "</x-quoted>";
    }
    if (removed & 4) close += "</underline>";
    if (removed & 2) close += "</italic>";
    if (removed & 1) close += "</bold>";
    if (!close.empty()) (void)WriteCommand(close.data(), close.size());
    if ((removed & 0x20) && quoteDepth_ > 0) --quoteDepth_;
    std::string open;
    if (added & 1) open += "<bold>";
    if (added & 2) open += "<italic>";
    if (added & 4) open += "<underline>";
    if (extended_) {
        if (added & 0x20) open += "<x-quoted>";
        if (added & 0x10) open += "<x-shadow>";
        if (added & 0x80) open += "<x-super>";
        if (added & 0x100) open += "<x-sub>";
        if (added & 0x400) open += "<x-caps>";
        if (added & 0x800) open += "<x-smallcaps>";
    }
    if (!open.empty()) (void)WriteCommand(open.data(), open.size());
    if (added & 0x20) {
        ++quoteDepth_;
        // WriteTextByte puts the mark after a line break, so a quote that begins when the line has
        // already started needs its first mark from here.
        if (lineStart_ && quoteDepth_ > 0) (void)WriteQuoteChar();
    }
    face_ = flags;
}

// Ignored for a null name, without the extended commands, or when the name differs from the
// current one just in letter case.
void CDTTextEnriched::Font(const char* name) {
    started_ = true;
    if (!name || !extended_ || strcasecmp(name, font_) == 0) return;
    if (fontOpen_) (void)WriteCommand("</x-fontname></fontfamily>");
    char cmd[600];
    // Each copy of the name is limited to 255 bytes, so both fit into cmd together with the
    // commands around them.
    const int n = std::snprintf(cmd, sizeof cmd, "<x-fontname><param>%.255s</param><fontfamily><param>%.255s</param>",
                                name, name);
    (void)WriteCommand(cmd, uint64_t(std::clamp(n, 0, int(sizeof cmd) - 1)));
    fontOpen_ = true;
    std::snprintf(font_, sizeof font_, "%s", name);
}

void CDTTextEnriched::Size(int16_t points) {
    started_ = true;
    Log(5, "CDTTextEnriched::Size: textSize=%d, curFontSize=%d", int(points), int(size_));
    if (points == size_) return;
    if (sizeOpen_ && extended_) {
        (void)WriteCommand("</x-fontsize>");
        sizeOpen_ = false;
    }
    // Every two points away from 10 is one level of <bigger> or <smaller>. Sizes within a point of
    // 10 are the normal size, level 0: the levels still open close there, or the text that follows
    // (back at the normal size) would be written smaller or bigger up to the end.
    const int diff = int(points) - 10;
    // Clearing the lowest bit rounds down to an even distance: 14 gives two levels of bigger, 7
    // gives one of smaller, and 11 gives none.
    const int mag = (diff < 0 ? -diff : diff) & ~1;
    const int levels = mag / 2;
    const bool bigger = points > 10;
    if (levels > 0) Log(5, "CDTTextEnriched::Size: diff=%d, isBigger=%d", mag, int(bigger));
    int16_t& same = bigger ? biggerOpen_ : smallerOpen_;
    int16_t& other = bigger ? smallerOpen_ : biggerOpen_;
    Log(5, "CDTTextEnriched::Size: bigger=%d, nowBigger=%d, smaller=%d, nowSmaller=%d", int(biggerOpen_),
        bigger ? levels : 0, int(smallerOpen_), bigger ? 0 : levels);
    // Levels of the other direction are closed before any of this one opens. The loops below then
    // write just the change: from 14 to 12 a single "</bigger>".
    for (; other > 0; --other) (void)WriteCommand(bigger ? "</smaller>" : "</bigger>");
    for (; same > levels; --same) (void)WriteCommand(bigger ? "</bigger>" : "</smaller>");
    for (; same < levels; ++same) (void)WriteCommand(bigger ? "<bigger>" : "<smaller>");
    if (extended_ && points != 10) {
        char cmd[48];
        const int n = std::snprintf(cmd, sizeof cmd, "<x-fontsize><param>%d</param>", int(points));
        (void)WriteCommand(cmd, uint64_t(n));
        sizeOpen_ = true;
    }
    size_ = points;
}

// Writes a colour in two notations, and just when it differs from the current one. Black counts as
// the default and has no command of its own.
void CDTTextEnriched::Colour(uint16_t r, uint16_t g, uint16_t b) {
    started_ = true;
    if (!extended_) return;
    if (colour_[0] == r && colour_[1] == g && colour_[2] == b) return;
    if (colourOpen_) {
        (void)WriteCommand("</color></x-color>");
        colourOpen_ = false;
    }
    if (r || g || b) {
        char cmd[160];
        int n = std::snprintf(cmd, sizeof cmd, "<x-color><param>red=%u;green=%u;blue=%u</param>", unsigned(r) * 256,
                              unsigned(g) * 256, unsigned(b) * 256);
        (void)WriteCommand(cmd, uint64_t(n));
        // Multiplying by 257 spreads 0 to 255 evenly over 16 bits: 255 becomes ffff and 128
        // becomes 8080.
        n = std::snprintf(cmd, sizeof cmd, "<color><param>%04x,%04x,%04x</param>", (unsigned(r) * 257) & 0xFFFF,
                          (unsigned(g) * 257) & 0xFFFF, (unsigned(b) * 257) & 0xFFFF);
        (void)WriteCommand(cmd, uint64_t(n));
        colourOpen_ = true;
    }
    colour_[0] = r;
    colour_[1] = g;
    colour_[2] = b;
}
