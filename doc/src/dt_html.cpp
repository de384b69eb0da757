// HTML writer: output line, document frame, body text, links found in the text, literal HTML.
#include "doc/dt_html.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "doc/htmlencode.h"
#include "doc/link_check.h"
#include "doc/urlescape.h"
#include "skipchars.h"
#include "zp/zp_codepage.h"

namespace {
// Turns styled text arriving in blocks into HTML and writes it through an optional
// quoted-printable encoder to a sink. A run starts with IOutboundTranslator, which resets the
// state; Body then takes text, opens the frame through Begin when needed, and closes everything
// when called with a null pointer. Text runs from BodyText through HandOn to the link detector,
// whose callbacks HandleChar, HandleURL and HandleMailAddr produce escaped output. That output
// gathers in line_, filled by Output and OutputTag and emptied through WriteChunk and SinkWrite.
// Callbacks cannot return an error, so they leave it in lastError_ for Body to report.
constexpr uint32_t kLineText = 999;   // bytes of text the output line holds
// Output ends the line once the buffer would reach this many bytes or the column count gets there,
// one below the 999 bytes OutputTag may fill.
constexpr uint32_t kMaxColumns = 998;
// CollectLiteral writes out what it holds once this many bytes are gathered, so a long literal
// reaches the filter and the sink in several batches.
constexpr uint64_t kLiteralLimit = 100000;

// The length of the UTF-8 character at p (0 when malformed) and its code point.
uint32_t Utf8Char(const char* p, uint64_t len, uint32_t* cp) {
    // Reads p[0] unconditionally, so len must be at least 1. The high bits of the lead byte give
    // the length; a continuation byte such as 0x82 matches no pattern and gives 0.
    const uint8_t b = uint8_t(p[0]);
    const uint32_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // A character cut off by the end of the text counts as malformed, which keeps the loop below
    // inside the buffer.
    if (n == 0 || n > len) return 0;
    uint32_t v = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    // Each continuation byte adds six bits. E2 82 AC starts as 2, becomes 0x82, then 0x20AC. On
    // failure *cp is left untouched.
    for (uint32_t i = 1; i < n; ++i) {
        if ((uint8_t(p[i]) & 0xC0) != 0x80) return 0;
        v = v << 6 | (uint8_t(p[i]) & 0x3Fu);
    }
    *cp = v;
    return n;
}

// Copies at most size - 1 bytes and terminates the result, so longer names are cut. A null source
// gives an empty name; size must not be 0.
void CopyName(char* dst, size_t size, const char* src) {
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}
}  // namespace

CDTTextHTML::CDTTextHTML() : CDocTranslator(), CURLDetector(1, false) {}

CDTTextHTML::~CDTTextHTML() {
    tables_.reset();
    if (literalH_) ZPDisposeHandle(literalH_);
}

// Formats into a fixed buffer, so longer messages are cut to 1199 characters.
void CDTTextHTML::Log(int32_t level, const char* fmt, ...) const {
    if (!LogWanted(level)) return;
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because it may quote message text, whose percent signs
    // must not be read as format directives again.
    log_(level, "%s", buf);
}

void CDTTextHTML::SetBGClass(const char* n) { CopyName(bgClass_, sizeof bgClass_, n); }
void CDTTextHTML::SetParaClass(const char* n) { CopyName(paraClass_, sizeof paraClass_, n); }
void CDTTextHTML::SetTextClass(const char* n) { CopyName(textClass_, sizeof textClass_, n); }
void CDTTextHTML::SetQuoteClass(const char* n) { CopyName(quoteClass_, sizeof quoteClass_, n); }
void CDTTextHTML::SetTableSummary(const char* t) { summary_ = t ? t : ""; }

// Puts the object back to its starting state so that it can be used for another document. A
// failure of the base class returns before any of the state here is touched.
int32_t CDTTextHTML::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    int32_t st = CDocTranslator::IOutboundTranslator(sink, log, progress, user);
    if (st != 0) return st;
    qp_.reset();
    // The encoder is built afresh for each run and writes to sink_ itself, so from here on
    // document output must go through qp_ whenever it exists.
    if (qpEncode_) {
        qp_.reset(new (std::nothrow) CBSQPEncode());
        if (!qp_) return kDTErrNoMemory;
        qp_->Init(sink_);
    }
    pos_ = 0;
    // -1 means that no space has been recorded in the line; 0 is a valid position, a space as the
    // first byte.
    breakPos_ = -1;
    column_ = breakColumn_ = 0;
    mbLen_ = mbDone_ = 0;
    lastChar_ = 0;
    lastError_ = 0;
    // The output begins at a line start, so a "." as the very first byte is already subject to
    // doubling in WriteChunk.
    sinkAtLineStart_ = true;
    utf8Pending_ = 0;
    skipInChar_ = false;
    isoEscape_ = 0;
    isoDouble_ = false;
    begun_ = ended_ = false;
    curFace_ = wantFace_ = 0;
    curName_[0] = 0;
    // The wanted name and size differ from the current ones and dirty_ is set, so the first text
    // handed on goes through StyleChange before it is written.
    CopyName(wantName_, sizeof wantName_, "Geneva");
    curSize_ = 12;
    wantSize_ = 10;
    curColour_ = wantColour_ = Rgb{};
    curBack_ = wantBack_ = Rgb{255, 255, 255};
    dirty_ = true;
    fontOpen_ = inLink_ = literal_ = flushDetector_ = false;
    cur_ = Para{};
    want_ = Para{};
    want_.markerIndent = 18;
    outerLists_.clear();
    floatOuterLists_.clear();
    floatParaOpen_.clear();
    paraOpen_ = false;
    // No paragraph is opened here; the first HandOn does it, so a document without text gets no
    // empty paragraph.
    paraPending_ = true;
    breakPending_ = false;
    rowOpen_ = cellOpen_ = false;
    tables_.reset();
    if (literalH_) ZPDisposeHandle(literalH_);
    props_ = tDocProperties{};
    bgPicture_ = tObjectInfo{};
    bgName_[0] = 0;
    Log(6, "CDTTextHTML::IOutboundTranslator: srcCharSet=%u, dstCharSet=%u, isMultibyte=%d", srcCS_, dstCS_,
        int(isMultibyte_));
    return 0;
}

// The base class, the character set used here and an existing parser must agree on the page, so
// all three are told. The result is that of the base class alone.
bool CDTTextHTML::SetSrcCharSet(uint16_t cp) {
    bool r = CDocTranslator::SetSrcCharSet(cp);
    SetCharSet(cp);
    if (parser_) parser_->codePage = cp;
    return r;
}

int32_t CDTTextHTML::StyleData(const void*, uint64_t) {
    Log(6, "CDTTextHTML::StyleData");
    return kDTErrNotSupported;
}

// ---------------------------------------------------------------------------------------------
// Output

int32_t CDTTextHTML::SinkWrite(const char* p, uint64_t n, bool lineEnd) {
    int32_t st = 0;
    // With an encoder the line end is sent through it as CR LF; without one the sink's WriteLine
    // adds its own. An empty write without a line end reaches neither.
    if (qp_) {
        if (n) st = qp_->Write(p, n);
        if (st == 0 && lineEnd) st = qp_->Write("\r\n", 2);
    } else if (lineEnd) {
        st = sink_->WriteLine(p, n);
    } else if (n) {
        st = sink_->Write(p, n);
    }
    // Updated only after a successful write that passed something on, since WriteChunk relies on
    // it to find a "." at the start of a line.
    if (st == 0 && (n || lineEnd)) sinkAtLineStart_ = lineEnd;
    return st;
}

// Writes text in as many pieces as conversion and the size of conv_ require. Conversion happens
// here only if the pages differ and isMultibyte_ is set; otherwise Body has already converted the
// text.
int32_t CDTTextHTML::WriteChunk(const char* text, uint64_t len, bool noLineEnd) {
    // Empty text writes nothing, not even a requested line end. Callers that need a bare line end
    // use SinkWrite directly.
    if (!text || len == 0) return 0;
    if (!sink_) return kDTErrBadArgument;
    // A line that begins with "." gets a second one for mail transport, unless the encoder does it.
    const bool dots = isNested_ == 0 && !qp_;
    while (len > 0) {
        const char* chunk = text;
        uint64_t n = len, used = len;
        if (srcCS_ == dstCS_) {
            // The doubled dot needs one extra byte, so at most 1999 bytes of text fit behind it.
            // ".a" goes out as "..a" with n = 3, while used = 2 counts only source bytes.
            if (dots && sinkAtLineStart_ && text[0] == '.') {
                conv_[0] = '.';
                uint64_t k = len < 1999 ? len : 1999;
                if (k < len) {
                    // Never split a character of the page.
                    const char* end = text;
                    while (end < text + k) {
                        const char* nx = NextCharCP(end, end, dstCS_);
                        // Stops when the next character makes no progress or would pass the limit.
                        // If not even one character fits the walk, k keeps its plain byte limit so
                        // the loop still advances.
                        if (nx <= end || nx > text + k) break;
                        end = nx;
                    }
                    if (end > text) k = uint64_t(end - text);
                }
                std::memcpy(conv_ + 1, text, k);
                chunk = conv_;
                n = k + 1;
                used = k;
            }
        } else if (isMultibyte_) {
            // The result starts at conv_ + 1, keeping conv_[0] free for a doubled dot without
            // moving the text.
            uint64_t out = 2000 - 1;
            uint16_t s = srcCS_, d = dstCS_;
            uint64_t took = CharsetConvert(text, len, &s, conv_ + 1, &out, &d, kLineEndNone,
                                           kCSFlagComplete | kCSFlagStrict, kNormNone);
            uint32_t cp = 0, n8 = 0;
            if (took == 0 && srcCS_ == kCPUTF8 && (n8 = Utf8Char(text, len, &cp)) > 0) {
                // A character the destination page cannot hold is written as a reference.
                char ref[16];
                const int k = std::snprintf(ref, sizeof ref, "&#%u;", unsigned(cp));
                text += n8;
                len -= n8;
                // The line end goes with the reference only if this was the last character;
                // otherwise the loop resumes conversion behind it.
                int32_t st = SinkWrite(ref, uint64_t(k), !noLineEnd && len == 0);
                if (st != 0) return st;
                continue;
            }
            // Nothing could be converted and no reference applies, so the rest goes out as it
            // stands. Taking all of it also ensures that the loop ends.
            if (took == 0) {
                chunk = text;
                n = used = len;
            } else {
                used = took;
                if (dots && sinkAtLineStart_ && out > 0 && conv_[1] == '.') {
                    conv_[0] = '.';
                    chunk = conv_;
                    n = out + 1;
                } else {
                    chunk = conv_ + 1;
                    n = out;
                }
            }
        }
        text += used;
        len -= used;
        // Only the piece that uses up the text carries the line end, so splitting adds no line
        // breaks of its own.
        int32_t st = SinkWrite(chunk, n, !noLineEnd && len == 0);
        if (st != 0) return st;
    }
    return 0;
}

// Empties the line buffer, with or without a line end. An already empty buffer writes nothing even
// when endLine is true, so calling it twice adds no blank line. column_ is kept, because a flush
// does not by itself start a new line of text.
int32_t CDTTextHTML::Flush(bool endLine) {
    Log(6, "CDTTextHTML::Flush '%.*s'", int(pos_), line_);
    int32_t st = 0;
    if (pos_ > 0) st = WriteChunk(line_, pos_, !endLine);
    // Cleared even when the write failed, so the same bytes are not sent twice. The recorded space
    // pointed into this content and goes with it.
    pos_ = 0;
    breakPos_ = -1;
    breakColumn_ = 0;
    return st;
}

// Ends the output line at the last space (dropped), or, without one, after the whole buffer
// less an unfinished multi-byte character.
int32_t CDTTextHTML::EndOutputLine() {
    // breakPos_ is set by Output for spaces of the text only, so this cut does not fall on a space
    // inside a tag.
    if (breakPos_ >= 0) {
        int32_t st = WriteChunk(line_, uint32_t(breakPos_), false);
        // WriteChunk ignores empty text, so a line whose first byte is the space needs its line
        // end written directly.
        if (st == 0 && breakPos_ == 0) st = SinkWrite("", 0, true);
        if (st != 0) return st;
        // The space itself is left out: with pos_ = 998 and breakPos_ = 990, bytes 0 to 989 are
        // written and the 7 bytes after the space move to the front.
        const uint32_t rest = pos_ - uint32_t(breakPos_) - 1;
        std::memmove(line_, line_ + breakPos_ + 1, rest);
        pos_ = rest;
        column_ = column_ > breakColumn_ ? column_ - breakColumn_ : 0;
    } else {
        // Holds back the bytes of a character still in progress. With pos_ = 998 and mbDone_ = 2,
        // 996 bytes are written and the two held bytes start the next line.
        const uint32_t keep = mbLen_ ? mbDone_ : 0;
        const uint32_t out = pos_ > keep ? pos_ - keep : 0;
        int32_t st = out ? WriteChunk(line_, out, false) : SinkWrite("", 0, true);
        if (st != 0) return st;
        std::memmove(line_, line_ + out, pos_ - out);
        pos_ -= out;
        column_ = 0;
    }
    breakPos_ = -1;
    breakColumn_ = 0;
    return 0;
}

// Appends one byte of text to the line, first ending the line if there is no room. It does no HTML
// escaping; HandleChar decides that before calling.
int32_t CDTTextHTML::Output(uint8_t ch) {
    const bool script = (escapeFlags_ & 2) != 0;
    // strchr also finds the terminating zero, so a zero byte has to be excluded explicitly.
    const bool escaped = script && ch != 0 && (ch == '\\' || std::strchr(escapeChars_, ch));
    uint32_t width = 1;
    // Reserves room for the longest form: an escaped letter of this set becomes a backslash, "x"
    // and two hex digits, four bytes in all.
    if (escaped) width = std::strchr("abfnrtv", ch) ? 4 : 2;
    if (column_ >= kMaxColumns || pos_ + width >= kMaxColumns) {
        int32_t st = EndOutputLine();
        if (st != 0) return st;
    }
    if (ch == '\t') {
        // Fills up to the next multiple of 8. At column 10 that is 6 references, reaching column
        // 16.
        const uint32_t n = 8 - column_ % 8;
        for (uint32_t i = 0; i < n; ++i) {
            // The room check above covered a few bytes only, while a tab can take 8 references of
            // 6 bytes, so space is checked for each.
            if (pos_ + 6 > kLineText) {
                int32_t st = Flush(true);
                if (st != 0) return st;
            }
            std::memcpy(line_ + pos_, "&nbsp;", 6);
            pos_ += 6;
        }
        // One less than the width because HandleChar adds the last column after the call: 10 + 5 +
        // 1 = 16.
        column_ += n - 1;
        return 0;
    }
    if (escaped) {
        line_[pos_++] = '\\';
        // After a backslash these letters would be read as control escapes, so "n" is written as
        // \x6e. The size 4 includes the terminator, which the next byte overwrites.
        if (std::strchr("abfnrtv", ch)) pos_ += uint32_t(std::snprintf(line_ + pos_, 4, "x%02x", ch));
        else line_[pos_++] = char(ch);
        return 0;
    }
    if (script && ch < 14 && std::strchr(escapeChars_, ch) == nullptr && ch != 0) {
        // control characters that are not in the escape set pass as they are
    }
    // Inside a multi-byte character a byte of value 0x20 is no space, and cutting there would
    // split the character.
    if (ch == ' ' && mbLen_ == 0) {
        breakPos_ = int32_t(pos_);
        breakColumn_ = column_;
    }
    line_[pos_++] = char(ch);
    return 0;
}

// Writes markup or ready-made references without HTML escaping; callers must have escaped any
// text. A len of 0 means a zero-terminated string. flushBefore ends the current line first, and
// flushAfter ends it behind the tag.
int32_t CDTTextHTML::OutputTag(const char* text, uint64_t len, bool flushBefore, bool flushAfter) {
    if (!sink_ || !text) return 0;
    if (len == 0) len = std::strlen(text);
    Log(6, "CDTTextHTML::OutputTag '%.*s', %d, %d, %d", int(len > 200 ? 200 : len), text, int(len),
        int(flushBefore), int(flushAfter));
    int32_t st = 0;
    if (escapeFlags_ & 2) {
        // Escaped markup bypasses the line buffer, so what is buffered has to go out first to keep
        // the order.
        if ((st = Flush(flushBefore)) != 0) return st;
        std::string out;
        out.reserve(len + 16);
        for (uint64_t i = 0; i < len; ++i) {
            const uint8_t c = uint8_t(text[i]);
            // The zero byte needs its own test, and the switch then writes it as \0. Known control
            // characters get their letter escape, other characters a plain backslash in front.
            if (c == 0 || c == '\\' || std::strchr(escapeChars_, c)) {
                out += '\\';
                switch (c) {
                    case 0: out += '0'; break;
                    case 7: out += 'a'; break;
                    case 8: out += 'b'; break;
                    case 9: out += 't'; break;
                    case 10: out += 'n'; break;
                    case 11: out += 'v'; break;
                    case 12: out += 'f'; break;
                    case 13: out += 'r'; break;
                    default:
                        // As in Output, a backslash before one of these letters would change its
                        // meaning, so the hex form is used: "a" becomes \x61.
                        if (std::strchr("abfnrtv", c)) {
                            char x[4];
                            std::snprintf(x, sizeof x, "x%02x", c);
                            out += x;
                        } else {
                            out += char(c);
                        }
                }
            } else {
                out += char(c);
            }
        }
        if ((st = WriteChunk(out.data(), out.size(), true)) != 0) return st;
        return Flush(flushAfter);
    }
    if (flushBefore) {
        if ((st = Flush(true)) != 0) return st;
        if (flushAfter) return WriteChunk(text, len, false);
        // Flush has emptied the buffer, so this asks whether the tag alone fits; a longer one is
        // written straight to the sink.
        if (pos_ + len <= kLineText) {
            std::memcpy(line_ + pos_, text, len);
            pos_ += uint32_t(len);
            return 0;
        }
        return WriteChunk(text, len, true);
    }
    if (pos_ + len > kLineText) {
        Log(6, "CDTTextHTML::OutputTag space@%d", breakPos_);
        // Make room. A cut at a space ends the line there: the space is whitespace in HTML
        // anyway, and lines stay short enough for mail.
        if (pos_ > 0 && line_[pos_ - 1] == ' ') {
            uint32_t last = pos_;
            while (last > 0 && line_[last - 1] == ' ') --last;
            // The line ends after its last other character and the trailing spaces start the next
            // one. "foo" followed by two spaces writes "foo" and keeps both spaces.
            if (last > 0) {
                if ((st = WriteChunk(line_, last, false)) != 0) return st;
                std::memmove(line_, line_ + last, pos_ - last);
                pos_ -= last;
            } else {
                // The buffer holds nothing but spaces. The last is written as a reference, so that
                // the line does not end in a bare space.
                std::string all(line_, pos_ - 1);
                all += "&#32;";
                if ((st = WriteChunk(all.data(), all.size(), !flushAfter)) != 0) return st;
                pos_ = 0;
            }
        } else {
            uint32_t sp = pos_;
            while (sp > 0 && line_[sp - 1] != ' ') --sp;
            // Cuts behind the last space and keeps the unfinished word together with what follows:
            // "foo bar" writes "foo " and keeps "bar".
            if (sp > 0) {
                if ((st = WriteChunk(line_, sp, false)) != 0) return st;
                std::memmove(line_, line_ + sp, pos_ - sp);
                pos_ -= sp;
            } else {
                // Without a space the whole line goes, ended like a long word in Output, so
                // that no line passes the mail limit.
                if ((st = WriteChunk(line_, pos_, false)) != 0) return st;
                pos_ = 0;
            }
        }
        // The kept bytes have moved, so the old position would point at the wrong byte.
        breakPos_ = -1;
        breakColumn_ = 0;
        // The kept remainder can still be too long to share a line with the tag, so it is flushed.
        // If the tag alone exceeds 999 bytes it then bypasses the buffer.
        if (pos_ + len > kLineText) {
            if ((st = Flush(flushAfter)) != 0) return st;
            if (pos_ + len > kLineText) {
                st = WriteChunk(text, len, !flushAfter);
                return st;
            }
        }
    }
    std::memcpy(line_ + pos_, text, len);
    pos_ += uint32_t(len);
    if (flushAfter) return Flush(true);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Document frame

std::string CDTTextHTML::Background() const {
    // Builds the CSS for the background from props_. bgURL_ must already be filled, which is why
    // Begin resolves the picture before calling this.
    char buf[1200];
    std::string css;
    if (props_.flags & 1) {
        // The colour sits in the upper three bytes, red highest: 0x336699FF gives #336699, and the
        // lowest byte is not used.
        std::snprintf(buf, sizeof buf, "background-color:#%02X%02X%02X;", unsigned(props_.background >> 24 & 0xFF),
                      unsigned(props_.background >> 16 & 0xFF), unsigned(props_.background >> 8 & 0xFF));
        css += buf;
    }
    if ((props_.flags & 2) && bgName_[0]) {
        // Flag 16 turns repetition on, since the default written is "no-repeat"; flag 32 centres
        // the picture.
        std::snprintf(buf, sizeof buf, "background-image:url(%s);background-repeat:%srepeat;%s", bgURL_.c_str(),
                      (props_.flags & 16) ? "" : "no-", (props_.flags & 32) ? "background-position:center;" : "");
        css += buf;
    }
    return css;
}

// Writes the opening frame once per run. isNested_ selects it: 0 a whole document, 2 a body
// element, 3 a div, other values a table. The end branch of Body must close exactly what is opened
// here, so change both together.
void CDTTextHTML::Begin() {
    if (begun_ || !sink_) return;
    Log(6, "CDTTextHTML::Begin (srcCS=%u, dstCS=%u, isMultibyte=%d, isNested=%d)", srcCS_, dstCS_,
        int(isMultibyte_), int(isNested_));
    const char* cs = CPToCharsetName(dstCS_);
    if (!cs) cs = "Unknown-8bit";
    bgURL_.clear();
    // Both the flag and a stored name are required; DocProperties leaves the name empty when there
    // is no usable picture.
    const bool picture = (props_.flags & 2) && bgName_[0];
    if (picture && objectURL_) {
        char url[1025] = {0};
        // The URL is used only if the callback returns 0, and it is escaped because it ends up
        // inside attributes and CSS.
        if (objectURL_(&bgPicture_, objectURLUser_, url, sizeof url, nullptr, 0) == 0)
            bgURL_ = Escape(url, kCPUTF8, kCPUTF8, true, 1025);
    }
    const bool docColour = props_.flags & 1;
    if (docColour) {
        // Current and wanted background both take the document's colour, so the two start out
        // equal and the frame's own background is not a pending style difference.
        curBack_ = wantBack_ = Rgb{uint16_t(props_.background >> 24 & 0xFF), uint16_t(props_.background >> 16 & 0xFF),
                                   uint16_t(props_.background >> 8 & 0xFF)};
    } else {
        curBack_ = wantBack_ = Rgb{255, 255, 255};
    }
    char b[1200];
    std::string f;
    const std::string bgcss = Background();
    const unsigned R = props_.background >> 24 & 0xFF, G = props_.background >> 16 & 0xFF,
                   B = props_.background >> 8 & 0xFF;
    const int L = props_.left, Rm = props_.right, T = props_.top, Bm = props_.bottom;
    if (isNested_ == 0) {
        std::snprintf(b, sizeof b,
                      "<?xml version=\"1.0\" encoding=\"%s\"?>\r\n"
                      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\" "
                      "\"http://www.w3.org/TR/REC-html40/loose.dtd\">\r\n"
                      "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n<head>\r\n"
                      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=%s\" />\r\n"
                      "<title></title>\r\n",
                      cs, cs);
        f = b;
        // With a background class, colour, picture and margins are left to that class and no
        // inline values are written.
        if (bgClass_[0]) {
            std::snprintf(b, sizeof b, "</head>\r\n<body class=\"%s\">", bgClass_);
            f += b;
        } else {
            f += "<style type=\"text/css\">\r\n<!--\r\nbody{" + bgcss;
            std::snprintf(b, sizeof b,
                          "margin-left:%dpx;margin-right:%dpx;margin-top:%dpx;margin-bottom:%dpx;}\r\n-->\r\n"
                          "</style>\r\n</head>\r\n<body ",
                          L, Rm, T, Bm);
            f += b;
            if (docColour) {
                std::snprintf(b, sizeof b, "bgcolor=\"#%02X%02X%02X\" ", R, G, B);
                f += b;
            }
            if (picture) f += "background=\"" + bgURL_ + "\" ";
            std::snprintf(b, sizeof b, "marginleft=\"%d\" marginright=\"%d\" margintop=\"%d\" marginbottom=\"%d\">\r\n",
                          L, Rm, T, Bm);
            f += b;
        }
    } else if (isNested_ == 2 || isNested_ == 3) {
        f = isNested_ == 2 ? "<body" : "<div";
        if (bgClass_[0]) {
            f += std::string(" class=\"") + bgClass_ + "\" ";
        } else {
            if (docColour) {
                std::snprintf(b, sizeof b, " bgcolor=\"#%02X%02X%02X\"", R, G, B);
                f += b;
            }
            if (picture) f += " background=\"" + bgURL_ + "\"";
        }
        if (editable_) f += " contenteditable=\"true\"";
        if (!bgClass_[0]) {
            std::snprintf(b, sizeof b, " style=\"margin-left:%dpx;margin-right:%dpx;margin-top:%dpx;margin-bottom:%dpx;",
                          L, Rm, T, Bm);
            f += b + bgcss + "\"";
        }
        f += ">\r\n";
    } else {
        f = "<table";
        if (bgClass_[0]) f += std::string(" class=\"") + bgClass_ + "\"";
        f += " width=\"100%\"";
        if (!bgClass_[0] && docColour) {
            std::snprintf(b, sizeof b, " bgcolor=\"#%02X%02X%02X\"", R, G, B);
            f += b;
        }
        f += " cellpadding=\"0\" cellspacing=\"0\" border=\"0\"";
        if (!bgClass_[0] && (docColour || picture)) f += " style=\"" + bgcss + "\"";
        f += " summary=\"\">\r\n";
        // Margins are built from table cells with spacer images. The top row must span the left
        // cell, the text cell and the right cell, hence 3 columns with both side margins, 2 with
        // one, and no colspan without any.
        if (!bgClass_[0] && T) {
            std::snprintf(b, sizeof b,
                          "<tr>\r\n<td%s><img src=\"/Icons/0\" alt=\"\" width=\"1\" height=\"%d\" border=\"0\" /></td>\r\n"
                          "</tr>\r\n",
                          (L && Rm) ? " colspan=\"3\"" : (L || Rm) ? " colspan=\"2\"" : "", T);
            f += b;
        }
        f += "<tr>\r\n";
        if (!bgClass_[0] && L) {
            std::snprintf(b, sizeof b,
                          "<td width=\"%d\"><img src=\"/Icons/0\" alt=\"\" width=\"%d\" height=\"1\" border=\"0\" /></td>\r\n",
                          L, L);
            f += b;
        }
        f += "<td>";
    }
    begun_ = true;
    (void)OutputTag(f, false, false);
}

// ---------------------------------------------------------------------------------------------
// Body

int32_t CDTTextHTML::Body(const char* text, uint64_t len) {
    // A null text with length 0 ends the document; a null text with a length is an error. Other
    // calls add text, and blocks may be cut anywhere in a style run.
    if (!sink_) return kDTErrBadArgument;
    if (!text) {
        if (len) return kDTErrEndWithLength;
        // Ending twice is harmless: the second call returns without touching the sink.
        if (ended_) return 0;
        const bool picture = (props_.flags & 2) && bgName_[0];
        // A document without text still gets its frame when it is a whole document, a body
        // element, or has a background picture. In the other nested forms it produces no markup.
        if (!begun_ && (isNested_ == 0 || isNested_ == 2 || picture)) Begin();
        if (begun_) {
            if (literal_) {
                // The order matters: collected literal HTML, then text the detector holds, must be
                // written while their surrounding elements are open, before tables, paragraph and
                // frame are closed.
                int32_t st = CollectLiteral(nullptr, 0);
                literal_ = false;
                if (st != 0) return st;
            }
            FlushDetector();
            CloseTables();
            EndParagraph();
            std::string close;
            char b[400];
            const int L = props_.left, Rm = props_.right, Bm = props_.bottom;
            if (isNested_ == 0) close = "</body>\r\n</html>";
            else if (isNested_ == 2) close = "</body>";
            else if (isNested_ == 3) close = "</div>\r\n<br clear=\"all\" />";
            else {
                // Mirrors the table opened in Begin: right margin cell, end of row, then a bottom
                // row with the same column count. The margins in props_ must therefore be
                // unchanged since Begin.
                close = "</td>";
                if (!bgClass_[0] && Rm) {
                    std::snprintf(b, sizeof b,
                                  "<td width=\"%d\"><img src=\"/Icons/0\" alt=\"\" width=\"%d\" height=\"1\" border=\"0\" /></td>\r\n",
                                  Rm, Rm);
                    close += b;
                }
                close += "</tr>";
                if (!bgClass_[0] && Bm) {
                    std::snprintf(b, sizeof b,
                                  "<tr>\r\n<td%s><img src=\"/Icons/0\" alt=\"\" width=\"1\" height=\"%d\" border=\"0\" /></td>\r\n"
                                  "</tr>\r\n",
                                  (L && Rm) ? " colspan=\"3\"" : (L || Rm) ? " colspan=\"2\"" : "", Bm);
                    close += b;
                }
                close += "</table>\r\n<br clear=\"all\" />";
            }
            int32_t st = OutputTag(close, false, false);
            if (st == 0) st = Flush(false);
            // Reports an error that a callback stored earlier and could not return.
            if (st == 0 && lastError_) st = lastError_;
            if (st != 0) return st;
        }
        ended_ = true;
        // The null write marks the end of the data. It is made directly because SinkWrite drops an
        // empty write without a line end.
        if (qp_) return qp_->Write(nullptr, 0);
        return sink_->Write(nullptr, 0);
    }
    if (len == 0 || ended_) return 0;
    Log(6, "CDTTextHTML::Body: pText='%.*s', nText=%lu", int(len > 200 ? 200 : len), text, (unsigned long)len);
    BeginIfNeeded();
    if (flushDetector_) {
        FlushDetector();
        flushDetector_ = false;
    }
    // The skipping can stretch over several blocks. skipInChar_ keeps it going when the count has
    // reached 0 but a character is still unfinished.
    if (skipCount_ || skipInChar_) {
        const uint64_t n = SkipBodyChars(text, len, &skipCount_, srcCS_ == kCPUTF8, &skipInChar_);
        text += n;
        len -= n;
        if (len == 0) return lastError_;
    }
    if (literal_) {
        // In nested output, literal text under this face bit is dropped rather than collected.
        if (isNested_ != 0 && (curFace_ & 0x2000)) return 0;
        return CollectLiteral(text, len);
    }
    // Text with this face bit is HTML already, so it skips paragraph handling, link detection and
    // escaping.
    if (wantFace_ & 0x2000) {
        CloseStyles();
        return CollectLiteral(text, len);
    }
    if (inLink_ && !(wantFace_ & 0x1000)) CloseStyles();
    // Here the bytes stay in the source page; WriteChunk converts the finished line if the pages
    // differ. In the other branch conversion comes first and HandleChar sees bytes of the
    // destination page.
    if (srcCS_ == dstCS_ || isMultibyte_) {
        BodyText(text, len);
    } else {
        while (len > 0) {
            const uint64_t piece = len < 65535 ? len : 65535;
            char* buf = static_cast<char*>(ZPNewPtr(piece));
            if (!buf) {
                Log(0, "CDTTextHTML::Body: out of memory (%u bytes requested)", unsigned(piece));
                break;
            }
            uint64_t out = piece;
            uint16_t s = srcCS_, d = dstCS_;
            uint64_t took = CharsetConvert(text, piece, &s, buf, &out, &d, kLineEndNone, kCSFlagComplete, kNormNone);
            // When the converter takes nothing, the piece is passed on unconverted so that the
            // loop advances. When it takes only a part, the next round starts at the first byte
            // not taken.
            if (took == 0) {
                BodyText(text, piece);
                took = piece;
            } else {
                BodyText(buf, out);
            }
            ZPDisposePtr(buf);
            text += took;
            len -= took;
        }
    }
    return lastError_;
}

// Prepares paragraph and style for a stretch of text without line ends, then gives it to the
// detector. The paragraph comes first so that style markup lands inside it.
void CDTTextHTML::HandOn(const char* text, uint64_t len, bool atLineEnd) {
    if (paraPending_) (void)StartParagraph();
    if (dirty_) {
        // Text the detector still holds belongs to the style before the change.
        FlushDetector();
        (void)StyleChange();
    }
    // With this face bit in editable output the text goes to HandleChar directly, so no links are
    // made from it. Flushing first keeps earlier text ahead of it.
    if (editable_ && (curFace_ & 8)) {
        FlushDetector();
        for (uint64_t i = 0; i < len; ++i) HandleChar(uint8_t(text[i]));
    } else {
        Detect(text, len);
        // An address cannot continue past a line end, and held text must be out before BodyText
        // closes the paragraph.
        if (atLineEnd) FlushDetector();
    }
}

// Splits the text at CR, LF or CR LF. Outside lists a line with text ends its paragraph; in a list
// the paragraph stays open here.
void CDTTextHTML::BodyText(const char* text, uint64_t len) {
    uint64_t start = 0;
    for (uint64_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') continue;
        if (i > start) {
            HandOn(text + start, i - start, true);
            if (cur_.listType == 0) {
                EndParagraph();
                breakPending_ = true;
            }
        } else if (paraOpen_ && cur_.listType == 0) {
            // The line end directly follows a paragraph left open by an earlier block, so it
            // closes that paragraph instead of adding a break.
            EndParagraph();
            breakPending_ = true;
        } else if (column_ == 0 && !tableEndedLine_) {
            (void)OutputTag("<br />", 0, false, true);
        }
        tableEndedLine_ = false;
        if (c == '\r' && i + 1 < len && text[i + 1] == '\n') ++i;
        // Tab stops count from the start of the text line, not of the output line.
        column_ = 0;
        paraPending_ = true;
        start = i + 1;
    }
    if (start < len) {
        tableEndedLine_ = false;
        // Without a line end the detector is not flushed, so an address cut by the block boundary
        // can go on in the next call.
        HandOn(text + start, len - start, false);
    }
}

// The numeric reference of a byte of a single-byte destination page.
const char* CDTTextHTML::ByteReference(uint8_t b) {
    // The table for bytes 128 to 255 is built once and rebuilt only when the destination page
    // changes.
    if (!byteRefCP_valid_ || byteRefCP_ != dstCS_) {
        for (int i = 0; i < 128; ++i) {
            char in = char(128 + i);
            char out[8] = {0};
            uint64_t outLen = sizeof out;
            uint16_t s = dstCS_, d = kCPUTF8;
            uint64_t took = CharsetConvert(&in, 1, &s, out, &outLen, &d, kLineEndNone, kCSFlagComplete | kCSFlagStrict,
                                           kNormNone);
            // Stands for "no mapping" until the converter delivers a character. For byte 0xE9, a
            // result of C3 A9 gives 3 << 6 | 0x29 = 233.
            uint32_t cp = 0xFFFD;
            if (took == 1 && outLen > 0) {
                const uint8_t* u = reinterpret_cast<const uint8_t*>(out);
                if (u[0] < 0x80) cp = u[0];
                else if ((u[0] & 0xE0) == 0xC0 && outLen >= 2) cp = (u[0] & 0x1Fu) << 6 | (u[1] & 0x3Fu);
                else if ((u[0] & 0xF0) == 0xE0 && outLen >= 3)
                    cp = (u[0] & 0x0Fu) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
                else if ((u[0] & 0xF8) == 0xF0 && outLen >= 4)
                    cp = (u[0] & 0x07u) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
            }
            // An unmapped byte in a page of the Latin family stands for the same code point.
            if (cp == 0xFFFD || cp == kCSSubstitute) cp = 128u + uint32_t(i);
            byteRef_[i] = cp;
        }
        byteRefCP_ = dstCS_;
        byteRefCP_valid_ = 1;
    }
    // b must be at least 128. The result lies in refBuf_, which the next call overwrites, so it
    // has to be used at once.
    std::snprintf(refBuf_, sizeof refBuf_, "&#%lu;", (unsigned long)byteRef_[b - 128]);
    return refBuf_;
}

// Writes one byte of text as itself, an entity or a numeric reference, while tracking where
// multi-byte characters begin and end. The state survives between calls, so a character may be
// split over two blocks.
void CDTTextHTML::HandleChar(uint8_t b) {
    // Checked here: this runs for every byte of a body, and the formatting call is not free.
    if (LogWanted(7)) Log(7, "CDTTextHTML::HandleChar: %c (%u)", b >= 32 && b < 127 ? char(b) : '?', unsigned(b));
    int32_t st = 0;
    if (srcCS_ >= 20002 && srcCS_ <= 20004) {
        // ISO-2022: escape sequences and the bytes of double-byte stretches pass unchanged.
        if (b == 0x1B) {
            isoEscape_ = 1;
        } else if (isoEscape_) {
            // The byte after ESC decides whether double-byte text follows. ESC $ B runs the
            // counter 1, 2, 0 and leaves isoDouble_ set; ESC ( B clears it. The limit of 4 ends an
            // unfinished sequence.
            if (isoEscape_ == 1) isoDouble_ = b == '$';
            if (b >= 0x40 && b <= 0x7E && isoEscape_ > 1) isoEscape_ = 0;
            else ++isoEscape_;
            if (isoEscape_ > 4) isoEscape_ = 0;
        }
        // In a double-byte stretch a byte such as 0x3C is half a character, and escaping it as "<"
        // would destroy the text.
        if (b == 0x1B || isoEscape_ || (isoDouble_ && b >= 0x21 && b <= 0x7E) ||
            (b >= 0x40 && b <= 0x7E && lastChar_ == 0x1B)) {
            if ((st = Output(b)) != 0) lastError_ = st;
            lastChar_ = b;
            return;
        }
    }
    // Browsers collapse runs of spaces and drop leading ones, so only the first space after
    // another character stays plain: "a", three spaces, "b" becomes a space and two &nbsp;.
    // lastChar_ needs no update, as it already gives the same answer.
    if (b == ' ' && mbLen_ == 0 && (lastChar_ == 0 || lastChar_ == ' ')) {
        st = OutputTag("&nbsp;", 6, false, false);
        if (st != 0) lastError_ = st;
        ++column_;
        return;
    }
    const char* esc = nullptr;
    const bool singleDst = !IsMultiByteCP(dstCS_);
    if (b < 127) {
        // Below 127 only a byte that is a whole character may be escaped; one inside a multi-byte
        // character passes unchanged.
        if (mbLen_ == 0) esc = HTMLEscapeEntity(b);
    } else if (singleDst && (srcCS_ == dstCS_ || !isMultibyte_)) {
        // 127 is handled apart because ByteReference indexes with b - 128.
        esc = b == 127 ? "&#127;" : ByteReference(b);
    } else if (singleDst && srcCS_ == kCPUTF8) {
        // UTF-8 text for a single-byte page: one reference per character, not per byte.
        if (mbLen_ == 0) {
            uint8_t n = (b & 0xF8) == 0xF0 ? 4 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xE0) == 0xC0 ? 2 : 0;
            if (n == 0) {
                esc = "&#65533;";
            } else {
                mbLen_ = n;
                mbDone_ = 1;
                // Collects the code point over several calls and writes nothing until it is
                // complete. C3 A9 stores 3, then 3 << 6 | 0x29 = 233, and "&#233;" goes out as one
                // column.
                utf8Pending_ = b & (n == 4 ? 0x07u : n == 3 ? 0x0Fu : 0x1Fu);
                lastChar_ = b;
                return;
            }
        } else {
            utf8Pending_ = utf8Pending_ << 6 | (b & 0x3Fu);
            if (++mbDone_ < mbLen_) {
                lastChar_ = b;
                return;
            }
            mbLen_ = mbDone_ = 0;
            std::snprintf(refBuf_, sizeof refBuf_, "&#%lu;", (unsigned long)utf8Pending_);
            esc = refBuf_;
            st = OutputTag(esc, 0, false, false);
            if (st != 0) lastError_ = st;
            ++column_;
            lastChar_ = b;
            return;
        }
    }
    if (esc) st = OutputTag(esc, 0, false, false);
    else st = Output(b);
    if (st != 0) {
        lastError_ = st;
        return;
    }
    ++column_;
    lastChar_ = b;
    if (mbLen_) {
        if (++mbDone_ >= mbLen_) mbLen_ = mbDone_ = 0;
    } else if (srcCS_ == kCPUTF8) {
        // The lead byte announces the length and counts as the first byte done. EndOutputLine uses
        // both values to keep the character in one piece.
        if ((b & 0xF8) == 0xF0) mbLen_ = 4;
        else if ((b & 0xF0) == 0xE0) mbLen_ = 3;
        else if ((b & 0xE0) == 0xC0) mbLen_ = 2;
        if (mbLen_) mbDone_ = 1;
    } else if (IsMultiByteCP(srcCS_) && IsDBCSLeadByte(b, srcCS_)) {
        mbLen_ = 2;
        mbDone_ = 1;
    }
}

// Returns text as HTML in the wanted page, or an empty string for null or empty input. outSize is
// the room given to the encoder for the result.
std::string CDTTextHTML::Escape(const char* text, uint16_t fromCP, uint16_t toCP, bool keepLineEnds,
                                size_t outSize) const {
    if (!text || !*text) return {};
    std::string out(outSize + 8, '\0');
    std::string scratch(outSize * 2 + 64, '\0');
    HTMLEncodeText(text, out.data(), uint32_t(outSize), fromCP, scratch.data(), uint32_t(scratch.size()), toCP,
                   keepLineEnds);
    // The buffer was zero-filled, so its first zero byte marks the end and the unused rest is cut
    // off.
    out.resize(std::strlen(out.c_str()));
    return out;
}

void CDTTextHTML::HandleURL(const char* url) {
    if (!url) return;
    int32_t st = 0;
    // Everything the detector hands over is text of the message: it is escaped wherever it lands.
    const std::string esc = EscBuf(url);
    // Anchors cannot be nested, so within an open link the address is written as plain text.
    if (inLink_) {
        st = OutputTag(esc, false, false);
        if (st) lastError_ = st;
        return;
    }
    const char* prefix = "";
    // A bare host name in href would be taken as a relative path, so a scheme is added from its
    // first letters, ignoring case. The visible text stays as it was written.
    if (!strncasecmp(url, "www.", 4) || !strncasecmp(url, "www2.", 5) || !strncasecmp(url, "www3.", 5))
        prefix = "http://";
    else if (!strncasecmp(url, "mg.", 3)) prefix = "mgp://";
    else if (!strncasecmp(url, "ftp.", 4)) prefix = "ftp://";
    else if (!strncasecmp(url, "news.", 5) || !strncasecmp(url, "nntp.", 5)) prefix = "nntp://";
    for (const char* p : {"<a href=\"", prefix, esc.c_str(), "\" target=\"_blank\"", kNewWindowRel, ">", esc.c_str(), "</a>"}) {
        if (!*p) continue;
        // Separate pieces let OutputTag end the line between them. The first failure stops the
        // rest.
        if ((st = OutputTag(p, 0, false, false)) != 0) {
            lastError_ = st;
            return;
        }
    }
}

void CDTTextHTML::HandleMailAddr(const char* addr) {
    if (!addr) return;
    const std::string esc = EscBuf(addr);
    int32_t st = 0;
    if (inLink_) {
        if ((st = OutputTag(esc, false, false)) != 0) lastError_ = st;
        return;
    }
    char href[1008];
    // The address needs two encodings: URL escaping inside href and HTML escaping for the visible
    // text.
    URLEscape(addr, href, sizeof href, kURLDefaultEscapeSet, srcCS_);
    std::string tag = std::string("<a href=\"mailto:") + href + "\">";
    for (const std::string* p : std::initializer_list<const std::string*>{&tag, &esc}) {
        if ((st = OutputTag(*p, false, false)) != 0) {
            lastError_ = st;
            return;
        }
    }
    if ((st = OutputTag("</a>", 4, false, false)) != 0) lastError_ = st;
}

void CDTTextHTML::CurrentState(int32_t state) {
    if (LogWanted(7)) Log(7, "CDTTextHTML::CurrentState: %s", StateName(state));
}

// Gathers literal HTML and returns early while it stays below the limit. A null or empty text
// writes out whatever is held, and does nothing if nothing is.
int32_t CDTTextHTML::CollectLiteral(const char* text, uint64_t len) {
    if (text && len) {
        if (!literalH_) {
            literalH_ = ZPNewHandle(0);
            if (!literalH_) return kDTErrNoMemory;
        }
        if (ZPAppendToHandle(text, literalH_, len) != 0) return kDTErrNoMemory;
        if (ZPGetHandleSize(literalH_) < kLiteralLimit) return 0;
    }
    if (!literalH_) return 0;
    int32_t st = 0;
    // Adds the one terminating zero byte, so the content ends as a C string for the filter and for
    // the length scan below.
    if (ZPAppendToHandle("", literalH_, 1) != 0) st = kDTErrNoMemory;
    // The filter receives the address of the handle and may change or clear it, so handle and size
    // are read again afterwards.
    if (st == 0 && outputFilter_) st = outputFilter_(&literalH_, outputFilterUser_);
    if (st == 0 && literalH_) {
        const uint32_t size = ZPGetHandleSize(literalH_);
        const char* p = static_cast<const char*>(ZPLockHandle(literalH_));
        if (p) {
            // The scan stops at the first zero byte and never passes the size of the handle, even
            // if the filter removed the terminator.
            const uint64_t n = strnlen(p, size);
            // Empty content must not be passed on, since OutputTag takes a length of 0 as a
            // request to measure the string.
            if (n) st = OutputTag(p, n, false, false);
            ZPUnlockHandle(literalH_);
        }
    }
    // Released on success and failure alike, so a failed batch is not written again.
    if (literalH_) ZPDisposeHandle(literalH_);
    return st;
}

// Stores page colours, margins and background picture for Begin, so it has to be called before the
// first text. IOutboundTranslator clears these values again.
void CDTTextHTML::DocProperties(const tDocProperties& props, const tObjectInfo* picture) {
    props_ = props;
    bgName_[0] = 0;
    bgPicture_ = tObjectInfo{};
    // An attachmentId of -1 means no picture; bgName_ then stays empty, which switches the picture
    // off even if its flag is set.
    if (picture && picture->attachmentId != -1) {
        bgPicture_ = *picture;
        CopyName(bgName_, sizeof bgName_, picture->name);
        // The name points to the copy held here and the other pointers are cleared, so nothing
        // refers to the caller's memory after the call.
        bgPicture_.name = bgName_;
        bgPicture_.title = nullptr;
        bgPicture_.data = nullptr;
        bgPicture_.dataLen = 0;
    }
}
