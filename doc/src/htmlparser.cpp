// HTML reader: feeding and code-page conversion, the character reader, the text loop, the
// output buffer, ISO-2022-JP tracking, tag scanning and dispatch.
#include "doc/htmlparser.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "charset/charset.h"

namespace {

// Turns HTML bytes, fed in blocks, into text, style and table calls on a partner object. Parse
// converts wide input and hands a block to ScanBlock, which finishes an entity or tag cut by the
// previous block's end and then runs TextLoop. TextLoop collapses white space and sends "<"
// through ScanTag to DispatchTag, which looks the tag up here and runs its handler. Text leaves by
// WriteChar, PutChar and FlushText, or goes to a capture handle, as contentMode says. Scanning
// state lives in members because blocks may end mid-tag. Init must succeed before Parse; a call
// without data ends the document.
struct TagEntry {
    const char* name;
    // Names may share a code: "s" and "strike" are both 85, "comment" and "!--" both 1. Code that
    // tests tagCode cannot tell such names apart.
    int16_t code;
    // Decides about blanks after the tag: DispatchTag sets spaceSuppressed behind a tag with 0, so
    // blanks after div vanish, while those after b can still give a space.
    uint8_t isInline;
};

// Sorted by name; the index gives the first entry of each letter (-1: none).
const TagEntry kTags[112] = {
    {"!--", 1, 0},       {"!", 2, 0},          {"?", 2, 0},        {"a", 3, 1},          {"abbr", 4, 1},
    {"acronym", 5, 1},   {"address", 6, 0},    {"applet", 7, 0},   {"area", 8, 0},       {"b", 9, 1},
    {"base", 10, 0},     {"basefont", 11, 1},  {"bdo", 12, 0},     {"bgsound", 13, 0},   {"big", 14, 1},
    {"blink", 15, 1},    {"blockquote", 16, 0}, {"body", 17, 0},   {"br", 18, 0},        {"button", 19, 0},
    {"caption", 20, 0},  {"center", 21, 0},    {"cite", 22, 1},    {"code", 23, 1},      {"col", 24, 0},
    {"colgroup", 25, 0}, {"comment", 1, 1},    {"dd", 26, 0},      {"defanged_script", 87, 1},
    {"del", 27, 1},      {"dfn", 28, 1},       {"dir", 29, 0},     {"div", 30, 0},       {"dl", 31, 0},
    {"dt", 32, 0},       {"em", 34, 1},        {"embed", 35, 0},   {"fieldset", 36, 0},  {"font", 37, 1},
    {"form", 38, 0},     {"frame", 39, 0},     {"frameset", 40, 0}, {"h1", 41, 0},       {"h2", 42, 0},
    {"h3", 43, 0},       {"h4", 44, 0},        {"h5", 45, 0},      {"h6", 46, 0},        {"head", 47, 0},
    {"hr", 48, 0},       {"html", 49, 1},      {"i", 50, 1},       {"iframe", 51, 0},    {"ilayer", 52, 0},
    {"img", 53, 1},      {"input", 54, 0},     {"ins", 55, 1},     {"isindex", 56, 0},   {"kbd", 57, 1},
    {"keygen", 58, 0},   {"label", 59, 1},     {"layer", 60, 0},   {"legend", 61, 1},    {"li", 62, 1},
    {"link", 63, 0},     {"listing", 64, 1},   {"map", 65, 0},     {"marquee", 66, 1},   {"menu", 67, 0},
    {"meta", 68, 0},     {"multicol", 69, 1},  {"nobr", 70, 1},    {"noembed", 71, 1},   {"noframes", 72, 1},
    {"nolayer", 73, 1},  {"noscript", 74, 1},  {"object", 75, 0},  {"ol", 76, 0},        {"optgroup", 77, 0},
    {"option", 78, 0},   {"p", 79, 0},         {"param", 81, 0},   {"plaintext", 82, 0}, {"pre", 83, 0},
    {"q", 84, 1},        {"s", 85, 1},         {"samp", 86, 1},    {"script", 87, 0},    {"select", 88, 1},
    {"small", 89, 1},    {"spacer", 90, 0},    {"span", 91, 1},    {"strike", 85, 1},    {"strong", 92, 1},
    {"style", 93, 0},    {"sub", 94, 1},       {"sup", 95, 1},     {"table", 96, 0},     {"tbody", 97, 0},
    {"td", 98, 1},       {"textarea", 99, 0},  {"tfoot", 100, 0},  {"th", 101, 1},       {"thead", 102, 0},
    {"title", 103, 0},   {"tr", 104, 0},       {"tt", 105, 1},     {"u", 106, 1},        {"ul", 107, 0},
    {"var", 108, 1},     {"wbr", 109, 0},      {"xmp", 110, 0},
};
// Must be kept in step with kTags: h has 42, where h1 stands, and g, j, r, y and z have -1 for
// want of an entry. A name added to the table shifts the values of the letters after it.
const int16_t kTagIndex[26] = {3,  9,  20, 27, 35, 37, -1, 42, 51, -1, 58, 60, 66,
                               71, 76, 80, 84, -1, 85, 97, 107, 109, 110, 111, -1, -1};

// UTF-16 and UTF-32 in either byte order. Their units may contain zero bytes, which NextChar would
// skip, so Parse converts such input before it is scanned.
bool IsWide(uint16_t cp) { return cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001; }

// The table entry of a tag name: its position, or -1 when the tag is dropped at once, or -2 when
// it is merely unknown.
int LookupTag(const char* name) {
    // Unsigned, so that a byte from 0x80 up compares greater than 'z' and is dropped below instead
    // of looking like a negative number.
    int c = uint8_t(name[0]);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // Names that begin below 'a' are searched from the table's start. An empty name has c = 0,
    // matches nothing there and gives -2.
    int i = 0;
    if (c >= 'a' && c <= 'z') {
        i = kTagIndex[c - 'a'];
        if (i < 0) return -1;
    } else if (c > 'z') {
        return -1;
    }
    // Entries of one letter stand together, so the search ends at the first entry with another
    // letter. For "li" it starts at 60 and passes label, layer and legend to reach 63.
    for (; i < 112 && uint8_t(kTags[i].name[0]) == c; ++i)
        if (strcasecmp(kTags[i].name, name) == 0) return i;
    return -2;
}

}  // namespace

int HTMLTagCode(const char* name) {
    // Folds both negative answers into 0; a caller that must tell a dropped tag from an unknown
    // one has to use LookupTag itself.
    const int i = LookupTag(name);
    return i >= 0 ? kTags[i].code : 0;
}

// The allocations that can fail wait for Init. The partner is borrowed: the destructor does not
// delete it.
HTMLParser::HTMLParser(CDocTranslator* p) : partner(p) {
    // The style last sent differs from every real style, so that the first ApplyStyle sends all.
    sentStyle.face = 0xFFFF;
    sentStyle.font = 255;
    sentStyle.size = 0xFFFF;
    sentStyle.colour = 0xFFFFFFFFu;
    sentStyle.bgColour = 0;
    sentStyle.bgSet = 0;
    sentStyle.justification = int16_t(0xFFFF);
    sentStyle.marginLeft = sentStyle.marginRight = int16_t(0xFFFF);
    sentStyle.paraSpacing = sentStyle.lineSpacing = int16_t(0xFFFF);
    sentStyle.firstIndent = sentStyle.leftIndent = sentStyle.rightIndent = int16_t(0xFFFF);
    // With -1 here, tab stops with a count of 0 or more are sent on account of the count alone,
    // before ApplyStyle compares the stops themselves.
    sentStyle.tabCount = -1;
}

// Also frees a capture that was still open when parsing stopped inside an element.
HTMLParser::~HTMLParser() {
    delete styleSheet;
    if (captureHandle) ZPDisposeHandle(captureHandle);
    if (styleCapture) ZPDisposeHandle(styleCapture);
    styleStack.Dispose();
    listStack.Dispose();
    inputStack.Dispose();
}

// Returns false at the first allocation that fails and sets initOK_ at the very end; without it
// Parse refuses with kDTErrNoMemory. The stacks hold bare pointers, so each gets the function that
// deletes its element type.
bool HTMLParser::Init() {
    if (!partner) return false;
    if (!styleStack.Init(kStyleStackSize, PtrStackDelete<tHTMLStyle>)) return false;
    if (!listStack.Init(kListStackSize, PtrStackDelete<tHTMLListState>)) return false;
    if (!inputStack.Init(kInputStackSize, PtrStackDelete<tHTMLInputState>)) return false;
    styleSheet = new (std::nothrow) tCSSRuleList;
    if (!styleSheet) return false;
    tableModel.Init();
    tableModel.SetParser(this);
    // These rules go into the same sheet that ApplyStyleRules searches by tag name, so the default
    // indent of lists needs no code of its own.
    char builtIn[] = "OL, UL { padding-left: 36px; }\nDD { padding-left: 3em; }";
    tCSSParser css;
    css.Init(styleSheet, nullptr);
    (void)css.Parse(builtIn);
    initOK_ = true;
    return true;
}

// ---- feeding ----

int32_t HTMLParser::ScanBlock() {
    // An entity comes first because it stands before whatever follows in the text. If this block
    // is used up without completing the entity or the tag, TextLoop finds nothing left and
    // returns.
    if (entityPending_) DecodeEntity();
    if (tagScanState != 0) {
        if (ScanTag() == 1) {
            // A space owed before the cut tag goes out ahead of the tag's own output, but not
            // between the cells of a table, where no cell is open to hold it.
            if (pendingSpace && isStartTag && (tableModel.Depth() == 0 || cellOpen)) (void)PutChar(' ');
            pendingSpace = 0;
            DispatchTag();
        }
        if (status_) return status_;
    }
    return TextLoop();
}

// Takes successive blocks, then one call with null and length 0 that ends the document; calls
// after that return 0. status_ is cleared here, so an error ends the call that met it and not the
// ones after it.
int32_t HTMLParser::Parse(const char* data, uint64_t length) {
    if (!initOK_) return kDTErrNoMemory;
    if (ended_) return 0;
    status_ = 0;
    const bool final = !data && !length;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    uint64_t n = data ? length : 0;
    if (!started) {
        started = 1;
        uint16_t cp = codePage;
        // The byte order mark is looked for in the first call alone, needs at least two bytes, and
        // wins over a code page set beforehand.
        const int32_t mark = n >= 2 ? DetectBOM(p, n, &cp) : 0;
        if (mark > 0) {
            codePage = cp;
            p += mark;
            n -= uint64_t(mark);
        }
        // The partner reads what it is given in the page it is sent in: the input's own, or its
        // target page where wide input is converted.
        if (IsWide(codePage))
            partner->SetSrcCharSet(partner->DstCharSet());
        else if (codePage != 0 && codePage != 20000 && partner->SrcCharSet() != codePage)
            partner->SetSrcCharSet(codePage);
        // Goes out even when the first call brings no bytes, and has to precede the first style
        // and text calls.
        partner->Begin();
        ApplyStyle();
    }
    if (!IsWide(codePage)) {
        if (n) {
            // The caller's bytes are read in place, so these pointers are good for this call. What
            // must outlast it, such as a half-read tag, is in the parser's own buffers.
            inputStart = inputCursor = p;
            inputLength = n;
            inputEnd = p + n;
            if (int32_t st = ScanBlock()) return st;
        }
    } else {
        // The first 4096 bytes of convBuffer take converted text; behind them up to 64 source
        // bytes wait from one call to the next, for a character cut by the block's end.
        uint8_t* held = convBuffer + 4096;
        const uint32_t unit = CPNulSize(codePage) ? CPNulSize(codePage) : 2;
        for (;;) {
            const uint8_t* src;
            uint64_t srcLen;
            bool fromHeld = heldOver > 0;
            if (fromHeld) {
                // Kept bytes are topped up from the new block so that the cut character becomes
                // whole. With 1 byte kept and 5000 new ones, 63 are added and converted first; the
                // loop returns to the block itself when the kept bytes are used up.
                const uint64_t k = std::min<uint64_t>(uint64_t(64 - heldOver), n);
                if (k) std::memcpy(held + heldOver, p, size_t(k));  // the end call brings no bytes
                heldOver += int32_t(k);
                p += k;
                n -= k;
                src = held;
                srcLen = uint64_t(heldOver);
            } else {
                src = p;
                srcLen = n;
            }
            if (srcLen == 0) break;
            // CharsetConvert takes both by address; the copies keep codePage out of its reach.
            uint16_t s = codePage, d = partner->DstCharSet();
            uint64_t outLen = 4096;
            uint64_t used = CharsetConvert(src, srcLen, &s, convBuffer, &outLen, &d, kLineEndNone,
                                           final ? kCSFlagComplete : 0, kNormNone);
            if (used == 0) {
                // Nothing could be converted. Fewer than 64 bytes may be a cut character and are
                // kept for the next call. At the document's end, or with 64 bytes at hand, one
                // unit is passed on unconverted so that the loop makes progress.
                if (final || srcLen >= 64) {
                    used = std::min<uint64_t>(unit, srcLen);
                    std::memcpy(convBuffer, src, size_t(used));
                    outLen = used;
                } else {
                    if (!fromHeld) {
                        std::memcpy(held, src, size_t(srcLen));
                        heldOver = int32_t(srcLen);
                        n = 0;
                    }
                    break;
                }
            }
            if (fromHeld) {
                // The unused bytes move to the front for the next round; the ranges may overlap,
                // hence memmove.
                std::memmove(held, held + used, size_t(uint64_t(heldOver) - used));
                heldOver -= int32_t(used);
            } else {
                p += used;
                n -= used;
            }
            if (outLen) {
                inputStart = inputCursor = convBuffer;
                inputLength = outLen;
                inputEnd = convBuffer + outLen;
                if (int32_t st = ScanBlock()) return st;
            }
        }
    }
    if (!final) return 0;
    // An entity cut off by the document's end is settled first, so that its text stands before
    // what closing the tables and the last flush send.
    if (entityPending_) FinishEntity(-1);
    ended_ = true;
    // Makes the HandleTable calls below count as end tags.
    isStartTag = 0;
    // Tables left open are closed; their placeholders are text even inside an element whose
    // content is skipped or gathered.
    if (OpenTables() > 0) {
        contentMode = ContentNormal;
        DisposeCapture();
    }
    while (OpenTables() > 0) HandleTable(nullptr);
    return FlushText();
}

// ---- characters ----

int HTMLParser::NextChar() {
    // Sources in order: the single pushed-back character, injected text, then the block. Both 0
    // (block used up) and -1 (no block yet) mean "nothing now", so callers test for c <= 0 and
    // keep their state for the next block.
    if (pushback >= 0) {
        const int c = pushback;
        pushback = -1;
        return c;
    }
    if (!inputCursor) return -1;
    if (injectedText) {
        const auto c = uint8_t(injectedText[injectedPos]);
        if (c) {
            ++injectedPos;
            return c;
        }
        injectedText = nullptr;
        injectedPos = 0;
    }
    // A NUL byte is no character: it is skipped and the block read on.
    while (inputCursor < inputEnd) {
        const uint8_t c = *inputCursor++;
        if (c == 0) continue;
        if (c >= 0x80) eightBitSeen = 1;
        return c;
    }
    return 0;
}

void HTMLParser::TrackISO2022(int c) {
    // Bytes of a double-byte run may look like "<" or "&" without being markup, so runs must be
    // known. iso2022Escape is 0 outside a sequence, 1 after ESC, then "$" or "(" after the second
    // byte. ESC $ B starts a run and ESC ( B ends it.
    if (c == 0x1B) {
        iso2022Escape = 1;
        // The sequence that opened the first run is kept in iso2022Seq for PutChar. Until there is
        // one, a new ESC starts the record over.
        if (!iso2022Saved) {
            iso2022Seq[0] = 0x1B;
            iso2022SeqLen = 1;
        }
        return;
    }
    if (!iso2022Escape) return;
    if (iso2022Escape == 1 && (c == '$' || c == '(')) {
        iso2022Escape = c;
        if (!iso2022Saved && iso2022SeqLen < 3) iso2022Seq[iso2022SeqLen++] = uint8_t(c);
        return;
    }
    if ((iso2022Escape == '$' && c >= 'A' && c <= 'D') || (iso2022Escape == '(' && c == 'I')) {
        iso2022DoubleByte = 1;
        iso2022ByteParity = 0;
        runJustBegan_ = true;
        if (!iso2022Saved) {
            if (iso2022SeqLen < 3) iso2022Seq[iso2022SeqLen++] = uint8_t(c);
            iso2022Saved = 1;
        }
        iso2022Escape = 0;
        return;
    }
    if (iso2022Escape == '(' && (c == 'B' || c == 'J' || c == 'T')) {
        iso2022DoubleByte = 0;
        iso2022Escape = 0;
        return;
    }
    // An unfamiliar sequence ends the run; staying in it would hide the markup that follows.
    iso2022Escape = 0;
    iso2022DoubleByte = 0;
}

int32_t HTMLParser::WriteChar(int c) {
    // Spaces and breaks are owed until a character really follows, so blanks with no text behind
    // them need not go out. The space comes before the break.
    if (pendingSpace) {
        pendingSpace = 0;
        (void)PutChar(' ');
    }
    if (pendingBreak) {
        pendingBreak = 0;
        (void)FlushText();
        (void)PutChar('\r');
    }
    return PutChar(c);
}

int32_t HTMLParser::TextLoop() {
    for (;;) {
        if (status_) return status_;
        int c = NextChar();
        if (c <= 0) break;
        const bool dbl = iso2022DoubleByte != 0;
        if ((c == '\r' || c == '\n') && !dbl) {
            // A line end: white space, or a line break where white space is kept. CR LF is one.
            const bool lf = c == '\n';
            // Kept in a member, so that a CR and its LF are joined even when they fall into
            // different blocks.
            const bool afterCR = lastWasCR_;
            lastWasCR_ = !lf;
            if (commentState) continue;
            if (lf && afterCR) continue;
            // Preformatted text gets its line end at once; elsewhere it becomes a blank and is
            // collapsed with its neighbours further down.
            if (preDepth > 0 && contentMode == ContentNormal) {
                if (suppressText) continue;
                (void)WriteChar('\r');
                spaceSuppressed = 0;
                tagCode = 0;
                continue;
            }
            c = ' ';
        } else {
            lastWasCR_ = false;
        }
        TrackISO2022(c);
        if (commentState) {
            // Counts down from 3 over the comment's end: the first dash gives 2, the second 1, and
            // then ">" closes. More dashes leave it at 1, so three dashes and ">" close too;
            // another character sets it back to 3.
            if (c == '-' && commentState > 1) {
                --commentState;
            } else if (c == '>' && commentState == 1 && !iso2022DoubleByte) {
                isStartTag = 0;
                HandleComment(nullptr);
                continue;
            } else if (c != '-') {
                commentState = 3;
            }
            if (contentMode == ContentCapture) {
                const char ch = char(c);
                (void)CaptureBytes(&ch, 1);
            }
            continue;
        }
        if (rawEndName_[0] && !iso2022DoubleByte) {
            // Asked before the tests for "<" and "&", which are plain text here. On kRawEnd the
            // tag's name is already set up, and c = '<' merely leads to ScanTag, which goes
            // straight to the attributes.
            const RawTextStep step = RawTextChar(c);
            if (step == kRawHeld) continue;
            // The end tag's name is read: the rest of it as any tag's.
            if (step == kRawEnd) c = '<';
        }
        if (c == '<' && !iso2022DoubleByte) {
            if (ScanTag() == 1) {
                // tagCode is still that of the last tag dispatched, or 0 once text has followed,
                // so white space directly behind a table or td tag is dropped.
                if (pendingSpace && tagCode != 96 && tagCode != 98) (void)PutChar(' ');
                spaceSuppressed = 0;
                pendingSpace = 0;
                DispatchTag();
            }
            continue;
        }
        if (c == '&' && !iso2022DoubleByte && contentMode != ContentCapture && !rawEndName_[0]) {
            // (Captured text keeps its references as written: a link's text is read again.)
            if (pendingSpace) {
                pendingSpace = 0;
                (void)PutChar(' ');
            }
            if (pendingBreak) {
                pendingBreak = 0;
                (void)PutChar('\r');
            }
            DecodeEntity();
            continue;
        }
        if ((c == ' ' || c == '\t' || c == '\f') && preDepth == 0 && !iso2022DoubleByte &&
            (contentMode == ContentNormal || contentMode == ContentCapture)) {
            // The first blank is owed and later ones are ignored until text clears
            // spaceSuppressed. For "a", three blanks and "b", WriteChar puts one space and then
            // "b".
            if (!spaceSuppressed) pendingSpace = spaceSuppressed = 1;
            continue;
        }
        if (contentMode == ContentCapture) {
            if (pendingSpace) {
                spaceSuppressed = pendingSpace = 0;
                (void)CaptureBytes(" ", 1);
            }
            const char ch = char(c);
            (void)CaptureBytes(&ch, 1);
            // A word ends white space that was being suppressed, as in the text itself.
            spaceSuppressed = 0;
            continue;
        }
        if (suppressText) continue;
        (void)WriteChar(c);
        spaceSuppressed = 0;
        tagCode = 0;
    }
    return status_;
}

// ---- output ----

int32_t HTMLParser::SendBody(const char* p, uint64_t n) {
    // The first error stays in status_, which stops TextLoop before its next character; that is
    // why many callers ignore the result.
    if (!n) return 0;
    const int32_t st = partner->Body(p, n);
    if (st && !status_) status_ = st;
    return st;
}

int32_t HTMLParser::CaptureBytes(const char* p, uint64_t n) {
    // A style sheet's capture takes precedence, so its text does not end up in the general one,
    // which is made here on first use.
    ZPHandle h = styleCapture ? styleCapture : captureHandle;
    if (!h) {
        captureHandle = ZPNewHandle(0);
        if (!captureHandle) {
            if (!status_) status_ = kDTErrNoMemory;
            return kDTErrNoMemory;
        }
        h = captureHandle;
    }
    const int32_t st = int32_t(ZPAppendToHandle(p, h, n));
    if (st && !status_) status_ = st;
    return st;
}

int32_t HTMLParser::FlushText() {
    if (textLen == 0) return 0;
    const int n = textLen;
    // Cleared before the call, so that text is not sent a second time if Body fails.
    textLen = 0;
    return SendBody(textBuffer, uint64_t(n));
}

int32_t HTMLParser::PutChar(int c) {
    if (contentMode == ContentSkip) return 0;
    const char ch = char(c);
    if (contentMode == ContentCapture) return CaptureBytes(&ch, 1);
    if (numberingStopDue_) {
        // The end of numbering is put off until text follows. Text already buffered was written
        // before it and has to go out first.
        numberingStopDue_ = 0;
        (void)FlushText();
        partner->NumSpec(tNumSpec{}, nullptr, 0);
    }
    // Free bytes needed so that nothing is split between two Body calls. Inside a run that is 3
    // from ESC on, 2 from the sequence's second byte on, 2 for the first half of a character and 1
    // for the second half.
    int reserve = 1;
    if (iso2022DoubleByte && runJustBegan_) {
        // The last byte of the sequence that opened the run is no half of a character.
        runJustBegan_ = false;
    } else if (iso2022DoubleByte) {
        if (iso2022Escape == 1)
            reserve = 3;
        else if (iso2022Escape == '$' || iso2022Escape == '(')
            reserve = 2;
        else {
            reserve = iso2022ByteParity == 0 ? 2 : 1;
            iso2022ByteParity ^= 1;
        }
    }
    int32_t st = 0;
    if (textLen > kTextBufferSize - reserve) {
        st = FlushText();
        // The new buffer starts inside a run, so the opening sequence is repeated to make it
        // readable by itself.
        if (iso2022DoubleByte && iso2022Saved) {
            std::memcpy(textBuffer, iso2022Seq, size_t(iso2022SeqLen));
            textLen = iso2022SeqLen;
        }
    }
    textBuffer[textLen++] = ch;
    lastOut_ = ch;
    ++charsOut;
    atBlockStart = 0;
    return st;
}

int32_t HTMLParser::PutBytes(const char* text, uint64_t n) {
    if (contentMode == ContentSkip || !n) return 0;
    if (contentMode == ContentCapture) return styleCapture ? (CaptureBytes(text, n), 0) : CaptureBytes(text, n);
    atBlockStart = 0;
    charsOut += n;
    lastOut_ = text[n - 1];
    // Text that does not fit is preceded by a flush, which keeps the order; whole pieces then go
    // straight to the partner and the rest is buffered. Of 2 * kTextBufferSize + 5 bytes, two
    // pieces are sent and 5 stay.
    if (uint64_t(textLen) + n >= uint64_t(kTextBufferSize - 1)) {
        if (int32_t st = FlushText()) return st;
        while (n > uint64_t(kTextBufferSize - 1)) {
            const uint64_t piece = std::min<uint64_t>(n, kTextBufferSize);
            if (int32_t st = SendBody(text, piece)) return st;
            text += piece;
            n -= piece;
        }
    }
    std::memcpy(textBuffer + textLen, text, size_t(n));
    textLen += int(n);
    return 0;
}

int32_t HTMLParser::PutString(const char* text) { return text ? PutBytes(text, std::strlen(text)) : 0; }

// ---- tags ----

// The characters right after "<", which may come in the next block: "/", "!", "!-", "!--" and
// "?". -1 when the tag's name follows (its first character in c), else what ScanTag answers.
int HTMLParser::ScanTagOpening(int& c) {
    // Stays false when the opening was read by an earlier call; one character is then fetched at
    // the end for the name or attributes to go on with.
    bool haveChar = false;
    while (scanStep_ != 0) {
        c = NextChar();
        if (c <= 0) return 0;
        haveChar = true;
        if (scanStep_ == 1) {
            // scanStep_ stays 1 after the "/", so the next character is judged as the start of the
            // name. isStartTag is 0 by then, and a second "/" is not taken again.
            if (c == '/' && isStartTag) {
                isStartTag = 0;
                haveChar = false;
                continue;
            }
            if (c == '!' && isStartTag) {
                scanStep_ = 2;
                haveChar = false;
                continue;
            }
            scanStep_ = 0;
            if (isStartTag && c != '?' && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
                // "<" before anything but a letter opens no tag ("<%= x %>", "a <3 b"): it is text.
                tagScanState = 0;
                pushback = c;
                spaceSuppressed = 0;
                (void)WriteChar('<');
                return 0;
            }
            if (c == '?' && isStartTag) {
                std::strcpy(tagName, "?");
                tagNameLen = 1;
                tagScanState = 2;
                c = NextChar();
            }
            break;
        }
        if (scanStep_ == 2) {  // after "!"
            std::strcpy(tagName, "!");
            tagNameLen = 1;
            if (c == '-') {
                scanStep_ = 3;
                haveChar = false;
                continue;
            }
            scanStep_ = 0;
            tagScanState = 2;
            break;
        }
        // after "!-"
        scanStep_ = 0;
        if (c == '-') {
            // Complete as a tag already: TextLoop reads the comment's text by commentState,
            // because a ">" inside it does not end it.
            std::strcpy(tagName, "!--");
            tagNameLen = 3;
            tagScanState = 0;
            return 1;
        }
        // This dash was taken for the start of a comment and goes back into the text of the "!"
        // tag.
        attrText[attrTextLen++] = '-';
        attrText[attrTextLen] = 0;
        tagScanState = 2;
        break;
    }
    if (!haveChar) c = NextChar();
    return -1;
}

// The tag's name, up to the first blank, "/", ">" or "<" (c on that character). -1 when its
// attributes follow, else what ScanTag answers (a "<" that opens no tag is text).
int HTMLParser::ScanTagName(int& c) {
    for (;;) {
        if (c <= 0) return 0;
        if (c == '>' || c == '<' || c == ' ' || c == '\r' || c == '\n' || c == '/') break;
        // A longer name is cut; the surplus is read and dropped.
        if (tagNameLen < kTagNameMax) {
            tagName[tagNameLen++] = char(c);
            tagName[tagNameLen] = 0;
        }
        c = NextChar();
    }
    if (c == '<') {
        tagScanState = 0;
        // What looked like a tag becomes text and the "<" is tried anew: in "x<y<b" the characters
        // "<y" are text and b is read as a tag.
        pushback = c;
        spaceSuppressed = 0;
        if (tagNameLen == 0 && !isStartTag) return 0;  // "</" before a tag: dropped
        (void)WriteChar('<');
        if (!isStartTag) (void)PutChar('/');
        (void)PutString(tagName);
        return 0;
    }
    if (tagNameLen == 0) {
        if (isStartTag) {
            tagScanState = 0;
            pushback = c;
            spaceSuppressed = 0;
            (void)WriteChar('<');
            return 0;
        }
        // An end tag without a name ("</>", "</ x>"): what follows up to ">" is dropped and
        // the scanner starts afresh, so the next tag is read as a tag.
        if (c == '>') {
            tagScanState = 0;
            return 0;
        }
        tagScanState = 2;
        c = NextChar();
    } else {
        tagScanState = 2;
        if (c == '\r' || c == '\n') c = ' ';
    }
    return -1;
}

// The attribute text up to the tag's ">" (from c), and a closing "/" of a self-closing tag: 1
// when a tag was read.
int HTMLParser::ScanTagAttributes(int c) {
    for (;; c = NextChar()) {
        if (c <= 0) return 0;
        if (c == '>') break;
        // Bit 1 is set inside double quotes and bit 2 inside single ones, and each quote is plain
        // text within the other kind. In title='5" disk' the state goes 0, 2, 2, 0.
        const bool quoted = attrQuoteState != 0;
        // A tag without its ">" ends at the next "<", which is pushed back to open the following
        // tag. Inside quotes it belongs to the value.
        if (c == '<' && !quoted) {
            pushback = c;
            break;
        }
        if (attrTextLen >= kAttrTextMax) {
            // The tag is given up and shown as text; the rest of it is read as text.
            tagScanState = 0;
            pushback = c;
            if (tagNameLen == 0) return 0;
            (void)WriteChar('<');
            (void)PutString(tagName);
            (void)PutBytes(attrText, uint64_t(attrTextLen));
            attrText[0] = 0;
            attrTextLen = 0;
            tagName[0] = 0;
            tagNameLen = 0;
            spaceSuppressed = 0;
            return 0;
        }
        if (c == '\r' || c == '\n') {
            // A quoted value broken over two lines is joined again; outside quotes the line end
            // separates attributes.
            if (quoted) continue;
            c = ' ';
        } else if (c == '\t') {
            c = ' ';
        } else if (c == '"') {
            if (!(attrQuoteState & 2)) attrQuoteState ^= 1;
        } else if (c == '\'') {
            if (!(attrQuoteState & 1)) attrQuoteState ^= 2;
        }
        attrText[attrTextLen++] = char(c);
        attrText[attrTextLen] = 0;
    }
    tagScanState = 0;
    if (tagNameLen == 0) return 0;
    // attrText begins with the character that ended the name, so a br tag closed with a slash has
    // just "/" here.
    if (attrTextLen > 0 && attrText[attrTextLen - 1] == '/') {
        attrText[--attrTextLen] = 0;
        isSelfClosing = 1;
    }
    return 1;
}

int HTMLParser::ScanTag() {
    int c = 0;
    // Returns 1 when a whole tag is in tagName and attrText, 0 when the block ran out or the "<"
    // was text or dropped. tagScanState is 0 between tags, 1 in the name and 2 in the attributes,
    // so a later call goes on where this one stopped; scanStep_ does this for the characters
    // before the name.
    if (tagScanState == 0) {
        tagName[0] = 0;
        tagNameLen = 0;
        attrText[0] = 0;
        attrTextLen = 0;
        tagScanState = 1;
        attrQuoteState = 0;
        isStartTag = 1;
        isSelfClosing = 0;
        scanStep_ = 1;
    }
    if (const int r = ScanTagOpening(c); r >= 0) return r;
    if (tagScanState == 1) {
        if (const int r = ScanTagName(c); r >= 0) return r;
    }
    return ScanTagAttributes(c);
}

// One character of a script's or style sheet's text, where "<" and quotes are text: the text
// ends only at "</" and the element's name followed by white space, "/" or ">", as HTML5's
// tokenizer reads it. kRawHeld: the character may begin that end tag and is held; kRawEnd: the
// end tag's name is complete, and its tag is set up to be read on from c; kRawText: c is text
// (what was held before it has been written as text).
HTMLParser::RawTextStep HTMLParser::RawTextChar(int c) {
    const int nameLen = int(std::strlen(rawEndName_));
    // Held are "<", "/" and the whole name, 8 characters for script; c decides whether the name
    // really ends here.
    if (rawHeldLen_ == nameLen + 2) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>') {
            std::memcpy(tagName, rawEndName_, size_t(nameLen) + 1);
            tagNameLen = nameLen;
            isStartTag = 0;
            isSelfClosing = 0;
            attrText[0] = 0;
            attrTextLen = 0;
            attrQuoteState = 0;
            // Leaves the state as if ScanTag had just read the name; c is pushed back because the
            // attributes start with it.
            scanStep_ = 0;
            tagScanState = 2;
            pushback = c;
            rawHeldLen_ = 0;
            rawEndName_[0] = 0;
            return kRawEnd;
        }
    } else {
        const int lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        const bool next = rawHeldLen_ == 0   ? c == '<'
                          : rawHeldLen_ == 1 ? c == '/'
                                             : lower == rawEndName_[rawHeldLen_ - 2];
        if (next) {
            rawHeld_[rawHeldLen_++] = char(c);
            return kRawHeld;
        }
    }
    // The match failed. With "</scr" held and an "a" next, the five characters go out as text
    // before the "a". A failing "<" may itself begin the end tag and is held in turn.
    RawTextOut(rawHeld_, rawHeldLen_);
    rawHeldLen_ = 0;
    if (c == '<') {
        rawHeld_[rawHeldLen_++] = char(c);
        return kRawHeld;
    }
    return kRawText;
}

// Held characters of a script's or style sheet's text that were text after all: kept where its
// text goes (a style sheet's capture), dropped elsewhere.
void HTMLParser::RawTextOut(const char* text, int n) {
    if (n > 0 && contentMode == ContentCapture) (void)CaptureBytes(text, uint64_t(n));
}

void HTMLParser::HandleComment(tHTMLAttrList*) {
    if (isStartTag) {
        // Inside a script the mark starts no comment, and commentState stays as it is.
        if (scriptDepth > 0) return;
        (void)FlushText();
        commentState = 3;
    } else {
        commentState = 0;
    }
}

int32_t HTMLParser::DispatchTag() {
    const int entry = LookupTag(tagName);
    if (entry == -1) return 0;
    const int32_t code = entry >= 0 ? kTags[entry].code : 0;
    // A script or style element's text is no markup, wherever the element stands.
    if ((code == 87 || code == 93) && isStartTag && size_t(tagNameLen) < sizeof rawEndName_) {
        // Stores the name as written, in lower case with its NUL, and not one found by code:
        // defanged_script shares code 87 with script but waits for its own name.
        for (int i = 0; i <= tagNameLen; ++i)
            rawEndName_[i] = tagName[i] >= 'A' && tagName[i] <= 'Z' ? char(tagName[i] - 'A' + 'a') : tagName[i];
        rawHeldLen_ = 0;
    }
    const bool isInline = entry >= 0 && kTags[entry].isInline;
    bool dispatch = true;
    if (contentMode == ContentCapture && code != contentEndCode && code != 63 && code != 87 && code != 93) {
        // Tags met while content is gathered are recorded as text. Exceptions are table tags while
        // a cell is gathered, a table inside a row or caption, and tags inside an anchor that is
        // just a name.
        bool goOn = false;
        if ((contentEndCode == 98 || contentEndCode == 101) && (code == 96 || code == 98 || code == 101 || code == 104))
            goOn = true;
        else if (code == 96 && (contentEndCode == 104 || contentEndCode == 20))
            goOn = true;
        else if (contentEndCode == 3 && anchorIsName)
            goOn = true;
        if (!goOn) {
            if (code == 1) return CaptureBytes("<!", 2);
            if (code == 17 && contentEndCode == 47) {
                Flag(PARSE_ERR_NOT_WELL_FORMED);
                // The end of head is played with isStartTag at 0; the body tag's own value is put
                // back before body is dispatched.
                const uint8_t was = isStartTag;
                isStartTag = 0;
                HandleHead(nullptr);
                isStartTag = was;
            } else {
                int n = std::snprintf(rawTagText, sizeof rawTagText, "<%s%s%s%s>", isStartTag ? "" : "/", tagName,
                                      attrTextLen ? " " : "", attrText);
                // snprintf answers the full length even when it had to cut the text, and a
                // negative number on error, so n is bounded before it serves as index and length.
                if (n > 4171) n = 4171;
                if (n < 0) n = 0;
                rawTagText[n] = 0;
                return CaptureBytes(rawTagText, uint64_t(n));
            }
        }
    }
    if (contentMode == ContentCapture && contentEndCode == 3 && anchorIsName && code != 3) {
        // An anchor that is just a name is closed by the next other tag, which is then handled
        // itself.
        Flag(PARSE_ERR_NOT_WELL_FORMED);
        const uint8_t was = isStartTag;
        isStartTag = 0;
        HandleAnchor(nullptr);
        isStartTag = was;
    }
    if (contentMode == ContentNormal && code == 0) dispatch = false;
    if (contentMode == ContentSkip) {
        // The awaited code ends the skipping. The tags listed below still reach their handlers
        // within frames and embeds, though the mode stays as it is.
        if (code == contentEndCode)
            contentMode = ContentNormal;
        else if (!((code == 72 && (framesetDepth > 0 || iframeDepth > 0)) || (code == 73 && iframeDepth > 0) ||
                   (code == 71 && embedDepth > 0)))
            dispatch = false;
    }
    if (!dispatch) return 0;
    previousTagCode = tagCode;
    tagCode = code;
    tHTMLAttrList* attrs = nullptr;
    if (attrTextLen > 0) {
        attrs = new (std::nothrow) tHTMLAttrList;
        // The list lives for the handler's call, so a handler has to copy what it keeps. If it
        // could not be allocated, the handler runs as for a tag without attributes.
        if (attrs) (void)attrs->Parse(attrText, attrText + attrTextLen);
    }
    // The steps after the handler use this copy, whatever the handler does to isStartTag.
    const uint8_t wasStart = isStartTag;
    const int32_t code0 = code;
    RunHandler(code, attrs);
    delete attrs;
    spaceSuppressed = isInline ? 0 : 1;
    if (!wasStart && code0 == 47) spaceSuppressed = 1;
    // Blanks between cells belong to no cell. This overrides the line above for td and th, which
    // count as inline in the table.
    if (tableModel.Depth() > 0 && !cellOpen) spaceSuppressed = 1;
    // An element captured without content thus has an empty handle rather than a null one.
    if (contentMode == ContentCapture && !captureHandle && !styleCapture) captureHandle = ZPNewHandle(0);
    // 80 is no code of the table: it marks a closed paragraph, so that previousTagCode tells the
    // next handler whether p was opened or closed.
    if (!wasStart && code0 == 79) tagCode = 80;
    return status_;
}
