// WML translator.
#include "doc/dt_wml.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "doc/htmlencode.h"
#include "doc/mimetype.h"
#include "doc/urlescape.h"
#include "skipchars.h"
#include "zp/zp_codepage.h"

namespace {
// Returns null for a byte that needs no substitution, and HandleChar then writes the byte itself.
// The 0xA0 and 0xAD cases are only right for single-byte text, so HandleChar does not ask for lead
// bytes, trail bytes or UTF-8 bytes from 0x80 up.
const char* WMLReplacement(uint8_t b) {
    switch (b) {
        case 0x0C: return "<hr/>";
        case 0x14: return "&para;";
        case 0x22: return "&quot;";
        case 0x26: return "&amp;";
        case 0x27: return "&apos;";
        case 0x3C: return "&lt;";
        case 0x3E: return "&gt;";
        case 0xA0: return "&nbsp;";
        case 0xAD: return "&shy;";
        default: return nullptr;
    }
}

// Null or empty text gives an empty string. Both buffers start zero-filled, and the result is cut
// at its first zero byte, so its length is that of the encoded text and not of the 4200-byte
// buffer.
std::string Escape(const char* text, uint16_t cp) {
    if (!text || !*text) return {};
    std::string out(4200, '\0'), scratch(4200, '\0');
    HTMLEncodeText(text, out.data(), uint32_t(out.size()), cp, scratch.data(), uint32_t(scratch.size()), cp, true);
    out.resize(std::strlen(out.c_str()));
    return out;
}
}  // namespace

CDTTextWML::CDTTextWML() = default;

void CDTTextWML::Log(int32_t level, const char* fmt, ...) const {
    // Tested before any formatting, so the per-byte log calls in Output and HandleChar cost little
    // when the level is off.
    if (!LogWanted(level)) return;
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because it can hold document text; a percent sign in it
    // would otherwise be read as a format directive.
    log_(level, "%s", buf);
}

int32_t CDTTextWML::IInboundTranslator(CDocTranslator*, DTLogProc log, DTProgressProc progress, void* user) {
    log_ = log;
    progress_ = progress;
    progressUser_ = user;
    return 0;
}

// Resets the per-document state, so one object can run again without open tags, counts or skips
// left from the previous run. If the base class fails, none of the resets below happen.
int32_t CDTTextWML::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    int32_t st = CDocTranslator::IOutboundTranslator(sink, log, progress, user);
    if (st != 0) return st;
    lineWidth_ = 998;
    appliedSize_ = 0;
    baseSize_ = requestedSize_ = 10;
    appliedFace_ = requestedFace_ = 0;
    flags_ = 0;
    pos_ = 0;
    // -1 means the current line has no space to break at; otherwise this is the offset of that
    // space in line_.
    breakPos_ = -1;
    column_ = 0;
    prev_ = 0;
    // Both quote forms are numeric character references, so the bytes written are plain ASCII
    // whatever the destination charset. Without Windows-1252 or Unicode, less-than and
    // greater-than signs stand in for the angle quotes.
    const bool wide = dstCS_ == 1252 || IsUnicodeCP(dstCS_);
    openQuote_ = wide ? "&#171;" : "&#60;";
    closeQuote_ = wide ? "&#187;" : "&#62;";
    written_ = 0;
    // Room held back from the maximum for the end of the document: 13 is the length of the closing
    // card and wml tags, 5 that of the br tag a nested part ends with. Both are written in Body
    // and must keep matching these numbers. StyleChange and Link add room for each tag they open.
    reserve_ = isNested_ == 0 ? 13 : 5;
    haveHeldLead_ = false;
    quoteOpen_ = false;
    closing_ = false;
    pendingSkip_ = 0;
    skipInChar_ = false;
    Log(6, "CDTTextWML::IOutboundTranslator: srcCharSet=%u, dstCharSet=%u, isMultibyte=%d", srcCS_, dstCS_,
        int(isMultibyte_));
    return 0;
}

// SetCharSet runs whatever the base class answers; the caller gets the base class result.
bool CDTTextWML::SetSrcCharSet(uint16_t cp) {
    bool r = CDocTranslator::SetSrcCharSet(cp);
    SetCharSet(cp);
    return r;
}

// Runs once per document, guarded by kBegun. A nested part gets no head, since it is written
// inside a deck that has one.
void CDTTextWML::Begin() {
    Log(6, "CDTTextWML::Begin (srcCS=%u, dstCS=%u, isMultibyte=%s, isNested=%s)", srcCS_, dstCS_,
        isMultibyte_ ? "yes" : "no", isNested_ ? "yes" : "no");
    if (flags_ & kBegun) return;
    if (isNested_ == 0) {
        static const char kHead[] =
            "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
            "<wml><card id=\"body\">\r\n";
        const uint32_t n = sizeof kHead - 1;
        // Copied straight into line_, past the limit check in OutputTag, so the head is present
        // however small the maximum is. It still counts in written_ and goes out with the first
        // flush.
        std::memcpy(line_, kHead, n);
        pos_ = n;
        written_ += n;
        column_ = 0;
    }
    flags_ |= kBegun;
}

// Passes bytes to the sink and converts them where isMultibyte_ asks for it. It does not touch
// written_, so callers that bypass Place must count the length themselves.
int32_t CDTTextWML::SendLine(const char* text, uint64_t len) {
    if (!sink_) return kDTErrBadArgument;
    while (len > 0) {
        int32_t st;
        if (srcCS_ == dstCS_) {
            // In a top-level document a line that starts with a period gets a second one: ".end"
            // goes out as "..end". Nested parts are left alone.
            if (isNested_ == 0 && text[0] == '.') {
                std::string d = "." + std::string(text, len);
                st = sink_->WriteLine(d.data(), d.size());
            } else {
                st = sink_->WriteLine(text, len);
            }
            len = 0;
        } else if (isMultibyte_) {
            // Set again on each round, because the converter replaces it with the number of bytes
            // it produced. Long input is converted in several rounds, each moving on by the input
            // bytes taken.
            uint64_t out = 2000;
            uint16_t s = srcCS_, d = dstCS_;
            // Converts to dotConv_ + 1, which leaves the first byte free for an extra period
            // without moving the result.
            uint64_t took = CharsetConvert(text, len, &s, dotConv_ + 1, &out, &d, kLineEndCR, kCSFlagComplete,
                                           kNormNone);
            // When the converter takes nothing, the rest is sent unconverted; otherwise len would
            // not shrink and the loop would not end.
            if (took == 0) {
                st = sink_->WriteLine(text, len);
                len = 0;
            } else {
                if (isNested_ == 0 && out > 0 && dotConv_[1] == '.') {
                    dotConv_[0] = '.';
                    st = sink_->WriteLine(dotConv_, out + 1);
                } else {
                    st = sink_->WriteLine(dotConv_ + 1, out);
                }
                text += took;
                len -= took;
            }
        } else {
            st = sink_->WriteLine(text, len);
            len = 0;
        }
        if (st) return st;
    }
    return 0;
}

// An empty line sends nothing to the sink. The buffer is emptied even when the send fails, so the
// same text is not sent twice.
int32_t CDTTextWML::Flush() {
    if (pos_ == 0) return 0;
    Log(6, "CDTTextWML::Flush '%.*s'", int(pos_), line_);
    int32_t st = SendLine(line_, pos_);
    pos_ = 0;
    breakPos_ = -1;
    return st;
}

// All or nothing: text that does not fit leaves the buffer and written_ unchanged, and the caller
// has to make room or send it directly. One byte of line_ stays free.
bool CDTTextWML::Place(const char* text, uint64_t len) {
    if (pos_ + len >= sizeof line_) return false;
    std::memcpy(line_ + pos_, text, len);
    pos_ += uint32_t(len);
    written_ += len;
    return true;
}

// Makes room for a tag by sending the line up to a space, so the word touching the tag stays in
// the buffer with it. "foo bar" sends "foo " and keeps "bar". Without a usable space the whole
// line goes out.
int32_t CDTTextWML::BreakForMarkup() {
    int32_t st = 0;
    if (pos_ == 0) return 0;
    if (line_[pos_ - 1] == ' ') {
        uint32_t last = pos_;
        while (last > 0 && line_[last - 1] == ' ') --last;
        // Trailing spaces are held back for the next line: "foo" plus two spaces sends "foo" and
        // keeps both spaces.
        if (last > 0) {
            st = SendLine(line_, last);
            std::memmove(line_, line_ + last, pos_ - last);
            pos_ -= last;
        } else {
            std::string all(line_, pos_ - 1);
            // The line holds only spaces. The last one is sent as a character reference, so the
            // line does not end in a bare space.
            all += "&#32;";
            st = SendLine(all.data(), all.size());
            pos_ = 0;
        }
    } else {
        uint32_t sp = pos_;
        while (sp > 1 && line_[sp - 1] != ' ') --sp;
        if (sp > 1) {
            st = SendLine(line_, sp);
            std::memmove(line_, line_ + sp, pos_ - sp);
            pos_ -= sp;
        } else {
            st = SendLine(line_, pos_);
            pos_ = 0;
        }
    }
    // The stored offset referred to the contents before the shift and would now point at the wrong
    // byte.
    breakPos_ = -1;
    return st;
}

// Writes markup that must not be split or escaped. A len of 0 means text is zero-terminated.
// Reaching the maximum is not an error: the call returns 0 and sets kLimit, so a caller that must
// know whether the tag went out has to test that flag.
int32_t CDTTextWML::OutputTag(const char* text, uint64_t len, bool flushBefore, bool flushAfter) {
    if (!text) return 0;
    if (len == 0) len = std::strlen(text);
    Log(6, "CDTTextWML::OutputTag '%.*s', %d, %d, %d", int(len > 200 ? 200 : len), text, int(len), int(flushBefore),
        int(flushAfter));
    // Once the maximum is reached nothing more is placed; closing markup has its room reserved.
    if (!closing_ && (flags_ & kLimit)) return 0;
    // With a maximum of 1000 and a reserve of 13, a tag is refused once its length plus written_
    // reaches 987. The min keeps the unsigned subtraction from wrapping when the reserve exceeds
    // the maximum. A maximum of 0 means no limit.
    if (!closing_ && maxLength_ != 0 && len + written_ >= maxLength_ - std::min(maxLength_, reserve_)) {
        flags_ |= kLimit;
        return 0;
    }
    int32_t st = 0;
    // Here quotes and backslashes must be preceded by a backslash. The tag bypasses line_, so
    // buffered text is flushed first to keep the order, and the two flush arguments play no part.
    if (escapeFlags_ & 2) {
        if ((st = Flush()) != 0) return st;
        uint64_t extra = 0;
        // Counted before anything is sent, so the added backslashes are held to the maximum too
        // and a tag is not cut halfway.
        for (uint64_t i = 0; i < len; ++i)
            if (text[i] == '"' || text[i] == '\'' || text[i] == '\\') ++extra;
        if (!closing_ && maxLength_ != 0 && extra + written_ >= maxLength_ - std::min(maxLength_, reserve_)) {
            flags_ |= kLimit;
            return 0;
        }
        uint64_t start = 0;
        for (uint64_t i = 0; i <= len; ++i) {
            if (i == len || text[i] == '"' || text[i] == '\'' || text[i] == '\\') {
                if (i > start && (st = SendLine(text + start, i - start)) != 0) return st;
                if (i < len && (st = SendLine("\\", 1)) != 0) return st;
                start = i;
            }
        }
        written_ += len + extra;
        return 0;
    }
    if (flushBefore) {
        if ((st = Flush()) != 0) return st;
        if (flushAfter) {
            written_ += len;
            return SendLine(text, len);
        }
        // The buffer was just flushed, so this fails only when the tag alone is too long for
        // line_; it is then sent directly and counted by hand.
        if (!Place(text, len)) {
            written_ += len;
            return SendLine(text, len);
        }
        return 0;
    }
    Log(6, "CDTTextWML::OutputTag len=%d, bufpos=%d", int(len), int(pos_));
    if (pos_ + len >= sizeof line_) {
        if ((st = BreakForMarkup()) != 0) return st;
    }
    // BreakForMarkup may have kept a long tail. Then the whole line is flushed, and only a tag
    // larger than line_ still fails to fit.
    if (!Place(text, len)) {
        if ((st = Flush()) != 0) return st;
        if (!Place(text, len)) {
            written_ += len;
            if ((st = SendLine(text, len)) != 0) return st;
        }
    }
    if (flushAfter) return Flush();
    return 0;
}

// Adds one byte of text, wrapping the line first if needed. It does not test the maximum;
// HandleChar does that before calling.
int32_t CDTTextWML::Output(uint8_t b) {
    Log(7, "CDTTextWML::Output '%c'", b >= 32 && b < 127 ? char(b) : '?');
    int32_t st = 0;
    // Besides the column limit, this keeps two places free in line_, enough for a backslash and
    // the byte it escapes.
    if (column_ >= lineWidth_ || pos_ + 1 >= sizeof line_ - 1) {
        uint32_t brk = breakPos_ >= 0 ? uint32_t(breakPos_) : pos_;
        if ((flags_ & kLeadByte) && pos_ > 0 && breakPos_ < 0) {
            // The lead byte of the character being written stays with it.
            heldLead_ = line_[pos_ - 1];
            haveHeldLead_ = true;
            --pos_;
            brk = pos_;
        }
        if ((st = SendLine(line_, brk)) != 0) return st;
        // The space at the break is dropped, as the line end replaces it. With "foo bar" and
        // breakPos_ 3, "foo" is sent and "bar" moves to the front, so pos_ and column_ become 3.
        // Without a break position nothing is dropped.
        const uint32_t from = breakPos_ >= 0 ? brk + 1 : brk;
        const uint32_t rest = pos_ > from ? pos_ - from : 0;
        std::memmove(line_, line_ + from, rest);
        pos_ = rest;
        column_ = rest;
        breakPos_ = -1;
    }
    if (b == '\t') {
        // Gives one to eight non-breaking spaces; column 10 gives 8 - 2 = 6.
        const uint32_t n = 8 - column_ % 8;
        column_ += n;
        for (uint32_t i = 0; i < n; ++i) {
            if (pos_ + 7 > sizeof line_ && (st = Flush()) != 0) return st;
            (void)Place("&nbsp;", 6);
        }
        return 0;
    }
    if (haveHeldLead_) {
        // The lead byte taken off the previous line goes in ahead of its trail byte. It was
        // counted in written_ when first stored, so it is not counted again.
        line_[pos_++] = heldLead_;
        haveHeldLead_ = false;
    }
    if ((escapeFlags_ & 2) && (b == '"' || b == '\'' || b == '\\')) {
        line_[pos_++] = '\\';
        ++written_;
    }
    // Recorded after the wrap above, which shifts the buffer and would make an earlier offset
    // stale.
    if (b == ' ' && !(flags_ & kLeadByte)) breakPos_ = int32_t(pos_);
    line_[pos_++] = char(b);
    ++written_;
    return 0;
}

// Turns one source byte into WML. It returns nothing, so errors go to lastStatus_, which Body
// returns. kLeadByte carries over from one call to the next and marks this byte as the second half
// of a double-byte character.
void CDTTextWML::HandleChar(uint8_t b) {
    Log(6, "CDTTextWML::HandleChar: %c (%u)", b >= 32 && b < 127 ? char(b) : '?', unsigned(b));
    if (flags_ & kLimit) return;
    const bool afterLead = (flags_ & kLeadByte) != 0;
    int32_t st = 0;
    if (b == '\r') {
        st = OutputTag("<br/>", 5, false, true);
        column_ = 0;
        prev_ = '\r';
    } else if (b == '\n') {
        // A CR LF pair gives one break, as the CR has already written it. CR LF LF gives two,
        // because prev_ is then a line feed.
        if (prev_ != '\r') {
            st = OutputTag("<br/>", 5, false, true);
            column_ = 0;
        }
        prev_ = '\n';
    } else if (b == ' ' && !afterLead && (prev_ == 0 || prev_ == ' ' || prev_ == '\r' || prev_ == '\n')) {
        // WML collapses runs of white space, so a space at the start, after a line break or after
        // another space is made non-breaking. In "a", two spaces, "b", the first stays plain and
        // the second is replaced.
        st = OutputTag("&nbsp;", 6, false, false);
        ++column_;
    } else if (b == '$' && !afterLead) {
        // WML uses the dollar sign for variables, and a doubled one stands for the character
        // itself. Room for both is checked first, so a pair is not cut by the maximum.
        if (maxLength_ == 0 || !Limited(2)) {
            st = Output('$');
            if (st == 0) st = Output('$');
        } else {
            flags_ |= kLimit;
        }
    } else {
        const char* rep = nullptr;
        // A trail byte can have a value that is also a valid lead byte, so the test is skipped
        // right after a lead byte. UTF-8 is not made of such pairs and is excluded.
        const bool lead = !afterLead && IsMultiByteCP(srcCS_) && srcCS_ != kCPUTF8 && IsDBCSLeadByte(b, srcCS_);
        // In UTF-8, 0xA0 can be part of a longer character: C3 A0 is an a with grave accent, and
        // replacing its second byte would destroy it.
        if (!afterLead && !lead && !(srcCS_ == kCPUTF8 && b >= 0x80)) rep = WMLReplacement(b);
        if (rep) {
            st = OutputTag(rep, 0, false, false);
        } else if (maxLength_ == 0 || !Limited(1)) {
            st = Output(b);
        } else {
            flags_ |= kLimit;
            flags_ &= uint16_t(~kLeadByte);
            lastStatus_ = 0;
            return;
        }
        if (st == 0) ++column_;
        prev_ = b;
        // Changed only after Output has run, because Output reads the flag to tell whether its
        // byte is a trail byte.
        if (afterLead) flags_ &= uint16_t(~kLeadByte);
        else if (lead) flags_ |= kLeadByte;
    }
    lastStatus_ = st;
}

// Moves from the applied style to the requested one by closing the face tags in force and opening
// the new set. Going from bold to bold italic closes b, then opens b and i. Closing everything
// first keeps these tags properly nested.
int32_t CDTTextWML::StyleChange() {
    if (!(flags_ & kStylePending)) return 0;
    Log(6, "CDTTextWML::StyleChange");
    flags_ &= uint16_t(~kStylePending);
    int32_t st = 0;
    // A link that stays a link keeps its tag, and style changes inside it write nothing.
    if ((appliedFace_ & 0x1000) && (requestedFace_ & 0x1000)) return 0;
    // Closing tags use the room the reserve holds for them; opening tags are recorded only when
    // they were written, so that every tag written is closed again and no other.
    auto closeTags = [&](const std::string& t) {
        if (t.empty()) return 0;
        // Saved and restored, not simply cleared, because Body sets closing_ around its own call
        // and needs it afterwards.
        const bool was = closing_;
        closing_ = true;
        int32_t r = OutputTag(t.c_str(), t.size(), false, false);
        closing_ = was;
        reserve_ -= std::min<uint64_t>(reserve_, t.size());
        return r;
    };
    auto openTags = [&](const std::string& t, uint64_t reserveMore) {
        if (flags_ & kLimit) return false;
        // Raised before the write, so the limit check covers the opening tag and its closing tag
        // together: a big tag needs 5 bytes plus 6 reserved. If the tag is refused, the room is
        // given back.
        reserve_ += reserveMore;
        (void)OutputTag(t.c_str(), t.size(), false, false);
        if (flags_ & kLimit) {
            reserve_ -= std::min<uint64_t>(reserve_, reserveMore);
            return false;
        }
        return true;
    };
    if (appliedFace_ & 0x1000) {
        st = closeTags("</a>");
        appliedFace_ = 0;
    } else if (appliedFace_ != requestedFace_) {
        std::string t;
        // The closing order must mirror the opening order below. There, the italics of face 0x20
        // are opened before bold, so here they are closed after it.
        if (appliedFace_ & 4) t += "</u>";
        if ((appliedFace_ & 2) && !(appliedFace_ & 0x20)) t += "</i>";
        if (appliedFace_ & 1) t += "</b>";
        if (appliedFace_ & 0x20) {
            t += "</i>";
            // The quotation mark is closed only when the new style leaves 0x20. While it stays,
            // quoteOpen_ keeps a second opening mark from being written.
            if (!(requestedFace_ & 0x20) && quoteOpen_) {
                t += closeQuote_;
                quoteOpen_ = false;
            }
        }
        st = closeTags(t);
        appliedFace_ = 0;
    }
    if (st) return st;
    if (appliedSize_ != requestedSize_) {
        // Measured against the base size of 10: 13 and above asks for big, 7 and below for small.
        const int d = int(requestedSize_) - int(baseSize_);
        if (d >= 3) {
            if (flags_ & kSmallOpen) {
                st = closeTags("</small>");
                flags_ &= uint16_t(~kSmallOpen);
            }
            if (!(flags_ & kBigOpen) && !(requestedFace_ & 0x1000) && openTags("<big>", 6)) flags_ |= kBigOpen;
        } else if (d <= -3) {
            if (flags_ & kBigOpen) {
                st = closeTags("</big>");
                flags_ &= uint16_t(~kBigOpen);
            }
            if (!(flags_ & kSmallOpen) && !(requestedFace_ & 0x1000) && openTags("<small>", 8)) flags_ |= kSmallOpen;
        }
        appliedSize_ = requestedSize_;
    }
    if (appliedFace_ != requestedFace_) {
        if (!(requestedFace_ & 0x1000)) {
            std::string t;
            uint64_t more = 0;
            bool newQuote = false;
            if (requestedFace_ & 0x20) {
                if (!quoteOpen_) {
                    t += openQuote_;
                    // The closing quotation mark is reserved with the closing i tag. With the
                    // six-character quote that is 6 + 4 = 10 bytes.
                    more += std::strlen(closeQuote_);
                    newQuote = true;
                }
                t += "<i>";
                more += 4;
            }
            if (requestedFace_ & 1) {
                t += "<b>";
                more += 4;
            }
            if ((requestedFace_ & 2) && !(requestedFace_ & 0x20)) {
                t += "<i>";
                more += 4;
            }
            if (requestedFace_ & 4) {
                t += "<u>";
                more += 4;
            }
            if (t.empty() || openTags(t, more)) {
                appliedFace_ = requestedFace_;
                if (newQuote) quoteOpen_ = true;
            } else {
                appliedFace_ = 0;
            }
        } else {
            // Only recorded here. The a tag needs the address, so Link writes it.
            appliedFace_ = requestedFace_;
        }
    }
    return st;
}

void CDTTextWML::CurrentState(int32_t state) {
    Log(6, "CDTTextWML::CurrentState: %s", StateName(state));
    // In other states the pending style waits, so its tags do not land in the middle of an item
    // being recognised.
    if (state == eInitial) (void)StyleChange();
}

void CDTTextWML::HandleURL(const char* url) {
    if (!url || (flags_ & kLimit)) return;
    const std::string esc = Escape(url, srcCS_);
    int32_t st = 0;
    // Anchors cannot be nested, so inside an open link the address is written as plain text.
    if (!(appliedFace_ & 0x1000)) {
        const std::string start = "<a href=\"" + esc + "\">";
        // The three writes are checked as one, with 4 for the closing tag, so the opening tag does
        // not go out unless the rest fits too.
        if (Limited(start.size() + esc.size() + 4)) {
            flags_ |= kLimit;
            return;
        }
        st = OutputTag(start.c_str(), start.size(), false, false);
        if (st == 0) st = OutputTag(esc.c_str(), esc.size(), false, false);
        if (st == 0) st = OutputTag("</a>", 4, false, false);
    } else {
        st = OutputTag(esc.c_str(), esc.size(), false, false);
    }
    lastStatus_ = st;
}

void CDTTextWML::HandleMailAddr(const char* addr) {
    if (!addr || (flags_ & kLimit)) return;
    char href[1100];
    URLEscape(addr, href, sizeof href, kURLDefaultEscapeSet, srcCS_);
    const std::string esc = Escape(addr, srcCS_);
    // The address appears twice: URL-escaped in the query and HTML-escaped as visible text. The
    // link is a single string, so the maximum takes or refuses it whole.
    const std::string link = std::string("<a href=\"/send/?To=") + href + "\">" + esc + "</a>";
    if (Limited(link.size())) {
        flags_ |= kLimit;
        return;
    }
    lastStatus_ = OutputTag(link.c_str(), link.size(), false, false);
}

void CDTTextWML::HandlePhoneNumber(const char* number) {
    if (!number) return;
    const std::string esc = Escape(number, srcCS_);
    // Uses the WTAI make-call address, which lets the phone dial the number when the user accepts.
    const std::string t = "<do type=\"accept\" label=\"Call\"><go href=\"wtai://wp/mc;" + esc + "\"/></do>";
    lastStatus_ = OutputTag(t.c_str(), t.size(), false, false);
}

// Null text with length 0 ends the document; null with a length is an error. Other calls add text.
// Once kLimit or kEnded is set, further text is ignored and 0 is returned.
int32_t CDTTextWML::Body(const char* text, uint64_t len) {
    if (!sink_) return kDTErrBadArgument;
    if (!text) {
        if (len) return kDTErrEndWithLength;
        // Done even for the end call, so an empty document still gets its head before the closing
        // tags.
        BeginIfNeeded();
        if (flags_ & kEnded) return 0;
        // Must come before kLimit is read and cleared, since text released here may itself reach
        // the maximum.
        Detect(nullptr, 0);
        // The closing markup is written in the room the reserve kept for it, even once the
        // maximum stopped the text, so the deck stays well formed.
        const bool limited = flags_ & kLimit;
        flags_ &= uint16_t(~kLimit);
        closing_ = true;
        if (limited) {
            // Drop a partial line that would run past the maximum? It was counted when placed,
            // inside the maximum, so it goes out.
        }
        // Asking for a plain face makes StyleChange write the closing tags for whatever is still
        // open, links included.
        requestedFace_ = 0;
        flags_ |= kStylePending;
        int32_t st = StyleChange();
        reserve_ = 0;
        if (st == 0 && (flags_ & kBigOpen)) st = OutputTag("</big>", 6, false, false);
        if (st == 0 && (flags_ & kSmallOpen)) st = OutputTag("</small>", 8, false, false);
        flags_ &= uint16_t(~(kBigOpen | kSmallOpen));
        if (st == 0) {
            if (isNested_ == 0) st = OutputTag("</card></wml>", 13, true, true);
            else st = OutputTag("<br/>", 5, false, true);
        }
        if (st == 0) st = Flush();
        closing_ = false;
        if (st) return st;
        flags_ |= kEnded;
        // Tells the sink that the document is complete; reached only when all closing markup was
        // written without error.
        return sink_->WriteLine(nullptr, 0);
    }
    Log(6, "CDTTextWML::Body: pText='%.*s', nText=%lu", int(len > 200 ? 200 : len), text, (unsigned long)len);
    BeginIfNeeded();
    if (flags_ & (kLimit | kEnded)) return 0;
    if (flags_ & kEndCandidate) {
        // A style or font change ends any item the detector was collecting. It is done here rather
        // than in the setters, so several changes in a row cost one call.
        Detect(nullptr, 0);
        flags_ &= uint16_t(~kEndCandidate);
    }
    // Object, Rule, PageBreak and Link set a number of body characters to leave out. Both
    // variables are members passed by address, so a skip can run across several Body calls.
    if (pendingSkip_ || skipInChar_) {
        const uint64_t n = SkipBodyChars(text, len, &pendingSkip_, srcCS_ == kCPUTF8, &skipInChar_);
        text += n;
        len -= n;
        if (len == 0) return 0;
    }
    if (maxLength_ != 0 && outputCount_ + len < skipCount_) {
        outputCount_ += len;
        return 0;
    }
    if (flags_ & kMarkup) {
        if (maxLength_ != 0 && written_ + len > maxLength_ - std::min(maxLength_, reserve_)) {
            flags_ |= kLimit;
            return 0;
        }
        // The text is already markup, so it bypasses the detector and the escaping in HandleChar.
        return OutputTag(text, len, false, false);
    }
    lastStatus_ = 0;
    // Between two single-byte charsets the text is converted before detection. In other cases the
    // detector sees the source bytes.
    if (srcCS_ != dstCS_ && !IsMultiByteCP(srcCS_) && !IsMultiByteCP(dstCS_)) {
        std::string buf;
        while (len > 0 && !(flags_ & kLimit)) {
            const uint64_t piece = std::min<uint64_t>(len, 65535);
            buf.resize(piece + 16);
            uint64_t out = buf.size();
            uint16_t s = srcCS_, d = dstCS_;
            uint64_t took = CharsetConvert(text, piece, &s, buf.data(), &out, &d, kLineEndNone, kCSFlagComplete,
                                           kNormNone);
            // An unconvertible piece is passed on as it is, and counting it as taken keeps the
            // loop moving.
            if (took == 0) {
                Detect(text, piece);
                took = piece;
            } else {
                Detect(buf.data(), out);
            }
            text += took;
            len -= took;
        }
    } else {
        Detect(text, len);
    }
    return lastStatus_;
}

// WML output has no font names, so the name is ignored and the change only marks the end of the
// text before it.
void CDTTextWML::Font(const char*) {
    if (!sink_) return;
    BeginIfNeeded();
    flags_ |= kEndCandidate;
}

void CDTTextWML::Size(int16_t points) {
    Log(6, "CDTTextWML::Size %u", unsigned(uint16_t(points)));
    requestedSize_ = uint16_t(points);
    if (!(flags_ & kMarkup) && requestedSize_ != appliedSize_) flags_ |= kStylePending | kEndCandidate;
}

void CDTTextWML::Face(int16_t f) {
    const uint16_t flags = uint16_t(f);
    Log(6, "CDTTextWML::Face %04x", unsigned(flags));
    // Bit 8 switches to raw markup. The style is recorded as applied without writing tags, and a
    // pending change is dropped so that none is inserted into that markup.
    if (flags & 8) {
        flags_ |= kMarkup;
        appliedFace_ = flags & 0x1037;
        flags_ &= uint16_t(~kStylePending);
        return;
    }
    if (flags_ & kMarkup) {
        flags_ &= uint16_t(~kMarkup);
        flags_ |= kStylePending;
    }
    requestedFace_ = flags & 0x103F;
    // Text the detector still holds belongs to the style before the change.
    if (requestedFace_ != appliedFace_) flags_ |= kStylePending | kEndCandidate;
}

// Only audio objects become links. For other types it returns before setting a skip, so the body
// text that follows is written normally.
int32_t CDTTextWML::Object(const tObjectInfo& obj) {
    if (!sink_) return 0;
    BeginIfNeeded();
    Detect(nullptr, 0);
    char name[256] = {0};
    if (obj.name) std::memcpy(name, obj.name, strnlen(obj.name, 255));
    // The lower-cased name serves both the type lookup and the link text.
    for (char* p = name; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
    char mime[80] = {0};
    if (GetMIMETypeForFile(name, obj.typeCode, 0, mime, 79) != 0 || !mime[0])
        std::snprintf(mime, sizeof mime, "application/octet-stream");
    if (strncasecmp(mime, "audio/", 6) != 0) return 0;
    char url[2001] = {0};
    if (objectURL_) (void)objectURL_(&obj, objectURLUser_, url, sizeof url, nullptr, 0);
    const std::string start = "<a href=\"" + Escape(url, srcCS_) + "\">";
    int32_t st = OutputTag(start.c_str(), start.size(), false, false);
    const std::string label = Escape(name, dstCS_);
    char esc[1100];
    URLEscape(label.c_str(), esc, sizeof esc, kURLDefaultEscapeSet, srcCS_);
    const std::string t = std::string(esc) + "</a>";
    if (st == 0) (void)OutputTag(t.c_str(), t.size(), false, true);
    // A negative length is taken as 0; converted to unsigned it would skip practically all
    // remaining text.
    pendingSkip_ = uint64_t(obj.runLength < 0 ? 0 : obj.runLength);
    return 0;
}

void CDTTextWML::Rule(int32_t runLength, int16_t, int16_t, int16_t, uint32_t, uint32_t, int16_t visible) {
    if (!sink_) return;
    BeginIfNeeded();
    // Releases held text first, so it appears before the rule and not after it.
    Detect(nullptr, 0);
    (void)OutputTag(visible ? "<br/>----------<br/>" : "<br/><br/>", 0, true, true);
    pendingSkip_ = uint64_t(runLength < 0 ? 0 : runLength);
}

void CDTTextWML::PageBreak(int32_t runLength) {
    if (!sink_) return;
    BeginIfNeeded();
    Detect(nullptr, 0);
    (void)OutputTag("<p/>", 4, true, true);
    pendingSkip_ = uint64_t(runLength < 0 ? 0 : runLength);
}

// Closes an open link or, failing that, the current face tags, then opens the new anchor. The bit
// 0x1000 in appliedFace_ says an anchor is open; StyleChange uses it to write the closing tag
// later.
void CDTTextWML::Link(int32_t runLength, const char* dest, const char*, const char*, int16_t) {
    if (!sink_) return;
    BeginIfNeeded();
    Detect(nullptr, 0);
    if (!(appliedFace_ & 0x1000)) {
        requestedFace_ |= 0x1000;
        flags_ |= kStylePending;
        (void)StyleChange();
    } else {
        closing_ = true;
        (void)OutputTag("</a>", 4, false, false);
        closing_ = false;
        // The closing tag is now written, so the 4 bytes held for it are released.
        reserve_ -= std::min<uint64_t>(reserve_, 4);
        appliedFace_ &= uint16_t(~0x1000);
    }
    const std::string start = "<a href=\"" + Escape(dest ? dest : "", srcCS_) + "\">";
    if (!(flags_ & kLimit) &&
        (maxLength_ == 0 || written_ + 4 + start.size() < maxLength_ - std::min(maxLength_, reserve_))) {
        // The test above already counted these 4 bytes. OutputTag can still refuse the tag when
        // escaping lengthens it, and the reservation is then undone.
        reserve_ += 4;
        (void)OutputTag(start.c_str(), start.size(), false, false);
        pendingSkip_ = uint64_t(runLength < 0 ? 0 : runLength);
        if (flags_ & kLimit) {
            reserve_ -= std::min<uint64_t>(reserve_, 4);
            appliedFace_ = 0;
        } else {
            appliedFace_ |= 0x1000;
        }
    } else {
        flags_ |= kLimit;
        appliedFace_ = 0;
    }
}
