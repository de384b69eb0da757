// Element handlers of the HTML reader: one per element code, called once per tag.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "doc/htmlparser.h"
#include "zp/zp_codepage.h"
#include "zp/zp_string.h"

namespace {

// Bits of a style's face field, so several can be set at once. StyledElement takes them as
// separate set and clear masks.
constexpr uint16_t kBold = 0x1, kItalic = 0x2, kUnderline = 0x4, kSuper = 0x80, kSub = 0x100, kStrike = 0x200,
                   kLinkText = 0x1000;
// An index in the same numbering as FindFont's result, which HandleFont stores in the same font
// field.
constexpr uint8_t kCourier = 13;

// Copies an attribute value into a fixed field: at most size - 1 bytes, one pair of enclosing
// quotes removed when it starts with one.
void CopyField(char* field, size_t size, const char* value) {
    // snprintf ends the field with a zero even when it cuts the value short, and a null value
    // gives an empty field, so field[0] can be read below.
    std::snprintf(field, size, "%s", value ? value : "");
    if (field[0] == '"') ZPStripEnclosing(field, '"', '"');
    if (field[0] == '\'') ZPStripEnclosing(field, '\'', '\'');
}

// Picks the type code from what follows the last dot, in either case: "pics/a.JPEG" gives the same
// code as "a.jpg". A name without a dot, or with another ending, gives 0.
uint32_t ImageFormat(const char* src) {
    const char* dot = std::strrchr(src, '.');
    if (!dot) return 0;
    ++dot;
    if (!strcasecmp(dot, "gif")) return 0x47494666u;
    if (!strcasecmp(dot, "jpg") || !strcasecmp(dot, "jpeg") || !strcasecmp(dot, "jpe")) return 0x4A504547u;
    if (!strcasecmp(dot, "png")) return 0x504E4720u;
    if (!strcasecmp(dot, "xpm")) return 0x58504D20u;
    return 0;
}

// Turns a FONT size attribute into a style size: a base is chosen, then scaled by 1.25 and cut to
// a whole number. "3" gives 12 and then 15; "+2" gives 18 and then 22 (from 22.5); "-1" gives 10
// and then 12. Text that is no number, or a value outside the ranges below, keeps the base 12 and
// gives 15.
int FontSizeOf(const char* value) {
    // The sign has to be read from the text, as strtol returns 2 for both "+2" and "2", and the
    // two map to different bases (18 and 10).
    const bool plus = value[0] == '+';
    const long n = std::strtol(value, nullptr, 10);
    int base = 12;
    if (plus) {
        if (n == 1) base = 14;
        else if (n == 2) base = 18;
        else if (n == 3) base = 24;
        else if (n >= 4 && n <= 7) base = 36;
    } else if (n >= -7 && n <= -2) {
        base = 7;
    } else if (n == -1) {
        base = 10;
    } else if (n >= 1 && n <= 7) {
        // Indexed by the size itself, 1 to 7; the entry at 0 just fills the slot, since n is at
        // least 1 here.
        static const int kBase[8] = {12, 8, 10, 12, 14, 18, 24, 36};
        base = kBase[n];
    }
    return int(base * 1.25);
}

// Compares the needle at every position of hay. strncasecmp stops at the end of hay, so a needle
// longer than the rest is no match and is not read past the terminator. An empty hay gives false.
bool ContainsNoCase(const char* hay, const char* needle) {
    const size_t n = std::strlen(needle);
    for (const char* p = hay; *p; ++p)
        if (strncasecmp(p, needle, n) == 0) return true;
    return false;
}

}  // namespace

// Counts an element's end without going below zero. An end that has no open start leaves the
// counter at 0 and, when errors is given, records the document as not well formed; callers that
// tolerate such an end pass null.
void HTMLParser::Dec(int16_t& counter, uint32_t* errors) {
    if (counter > 0) {
        --counter;
        return;
    }
    counter = 0;
    if (errors) *errors |= PARSE_ERR_NOT_WELL_FORMED;
}

// Opens an implied cell when content turns up in a row that has no open cell, and flags the table
// error. Handlers call it before they output anything or read currentStyle for their copy, so that
// both belong to the new cell. Outside a row, or with a cell already open, it does nothing.
void HTMLParser::Cell() {
    if (rowOpen && !cellOpen) {
        Flag(PARSE_ERR_TABLE_ERROR);
        // HandleCell serves both starts and ends, so the flag must say start while the implied
        // cell is opened, then go back to the value of the tag being handled.
        const uint8_t was = isStartTag;
        isStartTag = 1;
        // The current tag's attributes belong to that tag, not to the implied cell. They are put
        // aside for the call and restored, as the running handler may still reach them through
        // StyleStep.
        tHTMLAttrList* keep = currentAttrs_;
        currentAttrs_ = nullptr;
        HandleCell(nullptr, false);
        currentAttrs_ = keep;
        isStartTag = was;
    }
}

// Takes the attributes from currentAttrs_, which RunHandler sets before it calls a handler and
// clears afterwards, so a handler need not pass them on.
void HTMLParser::StyleStep(const char* name, const tHTMLStyle* base) {
    ApplyStyleRules(name, currentAttrs_, base, nullptr, nullptr);
}

// Repeated calls give one break: after the first, the last output is a line end or the position is
// a block start, and either one stops the next.
void HTMLParser::LineBreakOnce() {
    if (!atBlockStart && lastOut_ != '\r') Break();
}

// A start with an href begins to capture the content, and EndAnchor sends the link once its text
// is complete. A start with a name and no href is sent at once as a marker. The text before the
// anchor is flushed first so that it keeps its place ahead of either.
void HTMLParser::HandleAnchor(tHTMLAttrList* attrs) {
    (void)FlushText();
    if (isStartTag && attrs) {
        Cell();
        // Clears what the previous anchor left, so that an anchor with neither href nor name can't
        // take over an old target or title.
        anchorIsName = 0;
        linkHref[0] = linkTarget[0] = linkTitle[0] = 0;
        int found = 0;
        const char* href = attrs->Get("href", &found);
        if (found) {
            // Enclosing quotes go before the entities are decoded, so a quote written as an entity
            // stays part of the value. The href becomes UTF-8, while target and title take the
            // partner's output character set.
            CopyField(linkHref, sizeof linkHref, href);
            DecodeEntitiesInPlace(linkHref, kCPUTF8);
            CopyField(linkTarget, sizeof linkTarget, attrs->Get("target"));
            DecodeEntitiesInPlace(linkTarget, partner->DstCharSet());
            CopyField(linkTitle, sizeof linkTitle, attrs->Get("title"));
            DecodeEntitiesInPlace(linkTitle, partner->DstCharSet());
            // An empty href starts no capture: the content is read as ordinary text, and EndAnchor
            // then finds no captureHandle and sends no link. The end code 3 is the anchor's own
            // code in RunHandler.
            if (linkHref[0]) {
                DisposeCapture();
                contentMode = ContentCapture;
                contentEndCode = 3;
            }
        } else if (const char* name = attrs->Get("name", &found); found) {
            // linkHref holds the name here, so this flag is what keeps EndAnchor from sending the
            // name as a link.
            anchorIsName = 1;
            CopyField(linkHref, sizeof linkHref, name);
            DecodeEntitiesInPlace(linkHref, kCPUTF8);
            // 8 is the length of the placeholder "[Marker]" written next; the two must change
            // together.
            partner->Marker(8, linkHref);
            (void)PutString("[Marker]");
            (void)FlushText();
        }
        StyleStep("A", nullptr);
        return;
    }
    // EndAnchor still needs linkHref, so it is cleared afterwards.
    EndAnchor();
    linkHref[0] = 0;
    StyleStep("A", nullptr);
}

// Sends the captured anchor as a link: the partner's Link call, the bracketed address, then the
// visible text under the link face bit, and last LinkRef. HandleParagraph calls it as well as
// HandleAnchor; a call with nothing captured just resets the content mode.
void HTMLParser::EndAnchor() {
    contentMode = ContentNormal;
    if (anchorIsName || !captureHandle) return;
    int16_t kind = 0;
    const char* target = nullptr;
    if (linkTarget[0]) {
        if (strcasecmp(linkTarget, "_blank") == 0) {
            kind = 1;
        } else {
            kind = 2;
            target = linkTarget;
        }
    }
    // Takes the handle over from the member. Reading the link text again may start a capture of
    // its own, and DisposeCapture below would otherwise free the text in use. From here on this
    // method must dispose h on each way out.
    ZPHandle h = captureHandle;
    captureHandle = 0;
    // Adds one byte, the terminating zero, because the text is used as a C string below. If that
    // fails, the link is dropped.
    if (ZPAppendToHandle("", h, 1) != 0) {
        ZPDisposeHandle(h);
        return;
    }
    const char* text = static_cast<const char*>(ZPLockHandle(h));
    const uint64_t textLen = text ? std::strlen(text) : 0;
    // A break due from the block before starts the link's line, as it would start its text.
    if (pendingBreak) {
        pendingBreak = 0;
        (void)PutChar('\r');
        (void)FlushText();
    }
    // The length counts the href plus the four characters of "[ " and " ]" written next: "a.htm"
    // gives 5 + 4 = 9.
    partner->Link(int32_t(std::strlen(linkHref) + 4), linkHref, target, linkTitle[0] ? linkTitle : nullptr, kind);
    (void)PutString("[ ");
    (void)PutString(linkHref);
    (void)PutString(" ]");
    // The face bit is pushed as for a start tag and popped as for an end tag, so isStartTag is set
    // for each step and put back at the end.
    const uint8_t was = isStartTag;
    isStartTag = 1;
    PushFaceBitsOn(kLinkText);
    bool reparsed = false;
    // Text without a tag or an entity needs no second reading and goes straight to PutString
    // below.
    if (textLen && (std::strchr(text, '<') || std::strchr(text, '&'))) {
        // The link text is read again as HTML, from a saved input position.
        auto* saved = new (std::nothrow) tHTMLInputState;
        // The state is pushed only when the stack has room and has dropped nothing, so that the
        // Pop below returns this very state. Otherwise the text is output as captured, markup
        // included.
        if (saved && inputStack.TopIndex() < inputStack.Capacity() - 1 && inputStack.DroppedPushes() == 0) {
            saved->cursor = inputCursor;
            saved->length = inputLength;
            saved->end = inputEnd;
            saved->start = inputStart;
            saved->tagCode = tagCode;
            // The captured text is held in h, not in the member, so there is no handle to save.
            saved->captureHandle = 0;
            saved->contentMode = contentMode;
            saved->contentEndCode = contentEndCode;
            (void)inputStack.Push(saved);
            // These values are kept in locals beside the pushed state. They belong to the outer
            // input: a character put back or a half-scanned tag there must not run into the link
            // text, nor the link text's leftovers into the outer input.
            const int32_t savedPushback = pushback;
            const char* savedInjected = injectedText;
            const int32_t savedInjectedPos = injectedPos;
            const int16_t savedScan = tagScanState;
            const int16_t savedComment = commentState;
            pushback = -1;
            injectedText = nullptr;
            tagScanState = 0;
            commentState = 0;
            tagCode = 0;
            contentMode = ContentNormal;
            // The parser now reads straight from the locked handle, so h must stay locked until
            // the old input pointers are back.
            inputStart = inputCursor = reinterpret_cast<const uint8_t*>(text);
            inputLength = textLen;
            inputEnd = inputCursor + textLen;
            (void)TextLoop();
            // An anchor inside the link text that was not closed may have left a capture open; it
            // is dropped before the outer state returns.
            DisposeCapture();
            auto* back = static_cast<tHTMLInputState*>(inputStack.Pop());
            if (back) {
                inputCursor = back->cursor;
                inputLength = back->length;
                inputEnd = back->end;
                inputStart = back->start;
                tagCode = back->tagCode;
                contentMode = back->contentMode;
                contentEndCode = back->contentEndCode;
                // The stack held the state since the push; after the pop it is owned here.
                delete back;
            }
            pushback = savedPushback;
            injectedText = savedInjected;
            injectedPos = savedInjectedPos;
            tagScanState = savedScan;
            commentState = savedComment;
            reparsed = true;
        } else {
            delete saved;
        }
    }
    // Plain text, or text that could not be read again, is output here. An anchor without any text
    // shows its address instead.
    if (!reparsed) (void)PutString(textLen ? text : linkHref);
    isStartTag = 0;
    PushFaceBitsOff(kLinkText);
    isStartTag = was;
    // Passes the text as captured, not as rendered. It points into the handle, so the unlock and
    // the dispose have to come after this call.
    partner->LinkRef(linkHref, textLen ? text : linkHref);
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
}

// Sends an image as an object followed by its placeholder text. End tags, and images without a src
// value, are ignored.
void HTMLParser::HandleImage(tHTMLAttrList* attrs) {
    if (!isStartTag || !attrs) return;
    Cell();
    int found = 0;
    const char* src = attrs->Get("src", &found);
    if (!found || !src) return;
    tObjectInfo info;
    // The length of "[Image]", the placeholder written after the object.
    info.runLength = 7;
    info.name = src;
    const char* title = attrs->Get("title");
    // A title wins; alt is used when there is no title.
    info.title = title ? title : attrs->Get("alt");
    info.typeCode = ImageFormat(src);
    info.height = ParseLength(attrs->Get("height"), 1);
    info.width = ParseLength(attrs->Get("width"), 1);
    int hs = ParseLength(attrs->Get("hspace"), 1);
    if (hs == 0) hs = ParseLength(attrs->Get("vspace"), 1);
    info.hSpace = int16_t(hs);
    // 4 is the value for a missing or unknown align.
    info.alignment = 4;
    if (const char* a = attrs->Get("align")) {
        if (!strcasecmp(a, "middle")) info.alignment = 5;
        else if (!strcasecmp(a, "top")) info.alignment = 3;
        else if (!strcasecmp(a, "left")) info.alignment = 1;
        else if (!strcasecmp(a, "right")) info.alignment = 0;
    }
    (void)FlushText();
    // An image that can't be resolved just raises a warning. The placeholder is written all the
    // same, so the text still matches runLength.
    if (partner->Object(info) == kDTErrNotResolved) Flag(PARSE_WARN_BAD_IMAGES);
    (void)PutString("[Image]");
    (void)FlushText();
    partner->ImageRef(src, info.width, info.height);
}

void HTMLParser::HandleRule(tHTMLAttrList* attrs) {
    if (!isStartTag) return;
    int size = 1, width = 100;
    // Read before the HR rules are applied, so the defaults are the colours of the surrounding
    // text; a color attribute replaces the first.
    uint32_t colour = currentStyle.colour, bg = currentStyle.bgColour;
    Cell();
    tHTMLBoxStyle box;
    ApplyStyleRules("HR", attrs, nullptr, nullptr, &box);
    // A page break asked for by the style takes the place of the rule.
    if (box.pageBreakAfter) {
        (void)FlushText();
        partner->PageBreak(1);
        (void)PutChar('\r');
    } else {
        if (attrs) {
            if (const char* s = attrs->Get("size")) size = std::atoi(s);
            if (const char* w = attrs->Get("width")) {
                const size_t n = std::strlen(w);
                // The result is a percentage. A value with a percent sign is taken as it is, a
                // plain number as a share of 1000: "50%" gives 50 and "250" gives 25. "2000" gives
                // 200, which is limited to 100 below.
                width = (n && w[n - 1] == '%') ? std::atoi(w) : std::atoi(w) * 100 / 1000;
            }
            if (const char* c = attrs->Get("color")) colour = ParseColour(c);
        }
        if (width < 0) width = 0;
        if (width > 100) width = 100;
        (void)FlushText();
        // 17 is the number of dashes written next. The spacing and the visibility are read after
        // the HR rules were applied, so they carry their effect.
        partner->Rule(17, int16_t(size), currentStyle.paraSpacing, int16_t(width), colour, bg, int16_t(box.visible));
        (void)PutString("-----------------");
    }
    (void)FlushText();
    // HR has no end tag to pop the style step its rules pushed, so the step is popped here by
    // acting as an end for one call.
    isStartTag = 0;
    PushStyle(nullptr);
    isStartTag = 1;
}

void HTMLParser::HandleParagraph(tHTMLAttrList* attrs) {
    if (isStartTag) {
        Cell();
        // A paragraph right after an anchor tag closes that anchor first, so the link does not run
        // into the paragraph. EndAnchor sends nothing when no text was captured.
        if (previousTagCode == 3) {
            isStartTag = 0;
            EndAnchor();
            linkHref[0] = 0;
            isStartTag = 1;
        }
        // The align attribute changes a copy that serves as the base for the P rules, so a style
        // rule can still override it. An unknown align keeps the inherited value.
        tHTMLStyle copy = currentStyle;
        if (const char* a = attrs ? attrs->Get("align") : nullptr) {
            if (!strcasecmp(a, "left")) copy.justification = 0;
            else if (!strcasecmp(a, "center")) copy.justification = 1;
            else if (!strcasecmp(a, "right")) copy.justification = -1;
        }
        ApplyStyleRules("P", attrs, &copy, nullptr, nullptr);
        // No break is added at a block start or right after tag 80 or 30 (a DIV). Otherwise
        // paraBreaks of 2 gives one DueBreak and one Break; the bound of 16 limits the total for
        // large values.
        if (!(previousTagCode == 80 || previousTagCode == 30 || atBlockStart) && currentStyle.paraBreaks > 0) {
            DueBreak();
            for (int i = 1; i < currentStyle.paraBreaks && i < 16; ++i) Break();
        }
        spaceSuppressed = 1;
    } else {
        // The breaks must come before the style step is popped, since paraBreaks is that of the
        // paragraph itself and not of the text around it.
        for (int i = 0; i < currentStyle.paraBreaks && i < 16; ++i) Break();
        ApplyStyleRules("P", attrs, nullptr, nullptr, nullptr);
    }
}

// Divisions are separated by one break however deeply they nest. A start breaks at once if text
// came before it; an end just leaves a break pending, which the next start takes over.
void HTMLParser::HandleDiv(tHTMLAttrList* attrs) {
    if (isStartTag) {
        Cell();
        tHTMLStyle copy = currentStyle;
        if (const char* a = attrs ? attrs->Get("align") : nullptr) {
            if (!strcasecmp(a, "left")) copy.justification = 0;
            else if (!strcasecmp(a, "center")) copy.justification = 1;
            else if (!strcasecmp(a, "right")) copy.justification = -1;
        }
        // Needs output since the last DIV start: with text and then two DIV starts in a row, the
        // first breaks and the second does not. Right after a rule, a body or a BR tag (48, 17,
        // 18) a break is made only if one was already pending.
        const bool due = !atBlockStart && charsOut != charsAtDivStart &&
                         (pendingBreak || !(previousTagCode == 48 || previousTagCode == 17 || previousTagCode == 18));
        // The pending break is used up by the Break below; left set, it would come out a second
        // time.
        if (due) pendingBreak = 0;
        ApplyStyleRules("DIV", attrs, &copy, nullptr, nullptr);
        if (due) Break();
        if (divDepth < 32767) ++divDepth;
        // Recorded after the break, so that the break itself does not count as content of this
        // division.
        charsAtDivStart = charsOut;
    } else {
        if (divDepth > 0) --divDepth;
        // Two ends in a row set the same flag and so give one break; an empty division sets none.
        if (!atBlockStart && charsOut != charsAtDivStart) pendingBreak = 1;
        ApplyStyleRules("DIV", attrs, nullptr, nullptr, nullptr);
    }
}

// A start pushes a style step even when it has no attributes, because the end pops one regardless.
void HTMLParser::HandleFont(tHTMLAttrList* attrs) {
    if (!isStartTag) {
        PushStyle(nullptr);
        return;
    }
    Cell();
    tHTMLStyle copy = currentStyle;
    if (attrs) {
        if (const char* s = attrs->Get("size")) copy.size = uint16_t(FontSizeOf(s));
        if (const char* b = attrs->Get("bgcolor")) copy.bgColour = ParseColour(b);
        if (const char* c = attrs->Get("color")) SetColour(ParseColour(c), &copy);
        if (const char* f = attrs->Get("face")) {
            // The face names are converted to the output character set before they are compared
            // with the known fonts.
            const uint16_t src = partner->SrcCharSet(), dst = partner->DstCharSet();
            std::string value = f;
            if (src != dst) {
                // Leaves room for four output bytes per input byte, plus a margin. Assigning from
                // c_str() then cuts the string at its terminating zero.
                std::string conv(value.size() * 4 + 8, '\0');
                CharsetConvertString(f, src, conv.data(), uint32_t(conv.size()), dst, kLineEndNone);
                value = conv.c_str();
            }
            int font = -1;
            std::string first;
            size_t i = 0;
            // Walks the comma-separated list until a name is known: for "Foo, Arial" it tries
            // "Foo" and then "Arial", with outer spaces removed. The last part sets i to size + 1,
            // which ends the loop.
            while (i <= value.size() && font < 0) {
                size_t j = value.find(',', i);
                if (j == std::string::npos) j = value.size();
                std::string name = value.substr(i, j - i);
                while (!name.empty() && name.front() == ' ') name.erase(0, 1);
                while (!name.empty() && name.back() == ' ') name.pop_back();
                if (first.empty()) first = name;
                if (!name.empty()) font = FindFont(name.c_str());
                i = j + 1;
            }
            // With no listed name known, a font is added. If that yields no index either, the
            // inherited font stays.
            if (font < 0) font = FindOrAddFont(src == dst ? first.c_str() : f);
            if (font >= 0) copy.font = uint8_t(font);
        }
        // Applied after the other attributes on the same copy, so an inline style overrides size,
        // color and face.
        if (const char* st = attrs->Get("style")) {
            std::string text = st;
            // ParseDeclaration works through a non-const pointer, so it gets a writable,
            // zero-ended copy rather than the attribute's own text.
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back(0);
            tCSSParser css;
            css.Init(nullptr, nullptr);
            char* cur = buf.data();
            while (*cur) {
                tCSSProperty* p = css.ParseDeclaration(&cur);
                if (p) {
                    ApplyCSSDeclarations(p, &copy, nullptr);
                    // The parsed properties are owned here and can be freed once they are applied
                    // to the copy.
                    CSSFreeProperty(p);
                }
                if (*cur == ';') ++cur;
            }
        }
    }
    PushStyle(&copy);
}

void HTMLParser::HandleBody(tHTMLAttrList* attrs) {
    if (commentState || suppressText) return;
    // Tables still open are closed first, one HandleTable call at a time; isStartTag is 0 here, so
    // each call acts as a table end.
    if (!isStartTag) {
        while (OpenTables() > 0) HandleTable(nullptr);
        Dec(bodyDepth, nullptr);
        return;
    }
    if (bodyDepth < 32767) ++bodyDepth;
    if (attrs) {
        // A body with this style gets an empty DIV put into the input, as if it stood right after
        // the body tag. The text is a literal, so nothing has to free it.
        if (const char* st = attrs->Get("style"); st && ContainsNoCase(st, "-webkit-nbsp-mode: space;")) {
            injectedText = "<div class=\"\"></div>";
            injectedPos = 0;
        }
    }
    // The body's own attributes are the base its style-sheet rules apply to.
    tHTMLStyle base = currentStyle, work;
    if (attrs) {
        if (const char* t = attrs->Get("text")) SetColour(ParseColour(t), &base);
        if (const char* b = attrs->Get("bgcolor")) SetBackgroundColour(ParseColour(b), &base);
        // The paired attributes come before the single ones so that the single ones win:
        // marginwidth 10 with leftmargin 4 gives left 4 and right 10.
        if (const char* m = attrs->Get("marginwidth")) base.marginLeft = base.marginRight = int16_t(std::atoi(m));
        if (const char* m = attrs->Get("leftmargin")) base.marginLeft = int16_t(std::atoi(m));
        if (const char* m = attrs->Get("rightmargin")) base.marginRight = int16_t(std::atoi(m));
        if (const char* m = attrs->Get("marginheight")) base.marginTop = base.marginBottom = int16_t(std::atoi(m));
        if (const char* m = attrs->Get("topmargin")) base.marginTop = int16_t(std::atoi(m));
        if (const char* m = attrs->Get("bottommargin")) base.marginBottom = int16_t(std::atoi(m));
    }
    ApplyStyleRules("BODY", attrs, &base, &work, nullptr);
    // The background attribute counts only if the style rules have not already set the picture bit
    // 0x2.
    if (!(work.background & 0x2) && attrs) {
        if (const char* bgi = attrs->Get("background")) {
            std::string v = bgi;
            std::vector<char> buf(v.begin(), v.end());
            buf.push_back(0);
            SetBackgroundImage(buf.data(), &work);
        }
    }
    tDocProperties props;
    props.flags = uint16_t(work.background | (work.bgSet ? 1 : 0));
    props.background = work.bgColour;
    props.backgroundPicture = work.bgImage;
    props.top = work.marginTop;
    props.left = work.marginLeft;
    props.bottom = work.marginBottom;
    props.right = work.marginRight;
    (void)FlushText();
    partner->DocProperties(props, nullptr);
    // DocProperties has just passed this background on, so both the sent and the current style
    // record it.
    sentStyle.bgColour = work.bgColour;
    currentStyle.bgColour = work.bgColour;
    // Colour, font and size are set only where they differ from what was last sent.
    if (work.colour != sentStyle.colour) SetColour(work.colour, nullptr);
    if (work.font != sentStyle.font) SetFont(work.font);
    if (work.size != sentStyle.size) SetSize(work.size);
}

// The head's content is captured up to its end tag, code 47, and then discarded. The body count
// goes down at the start and up at the end; since Dec stops at 0, a head met with a count of 0
// leaves it at 1.
void HTMLParser::HandleHead(tHTMLAttrList*) {
    if (commentState || suppressText) return;
    if (isStartTag) {
        (void)FlushText();
        if (!isSelfClosing) {
            Dec(bodyDepth, nullptr);
            if (headDepth < 32767) ++headDepth;
            contentMode = ContentCapture;
            // A self-closing head has no end tag to stop a capture, so normal reading goes on at
            // once.
            contentEndCode = 47;
        } else {
            contentMode = ContentNormal;
            DisposeCapture();
        }
        return;
    }
    if (bodyDepth < 32767) ++bodyDepth;
    Dec(headDepth, nullptr);
    contentMode = ContentNormal;
    DisposeCapture();
}

// Gathers the element's text in styleCapture and parses it into styleSheet at the end tag. An
// element that is not accepted has its text suppressed instead, and its end recognises that case
// by the missing styleCapture.
void HTMLParser::HandleStyle(tHTMLAttrList* attrs) {
    if (isStartTag) {
        Cell();
        if (styleCapture) ZPDisposeHandle(styleCapture);
        styleCapture = 0;
        bool accepted = !attrs;
        if (attrs) {
            const char* type = attrs->Get("type");
            if (type && !strcasecmp(type, "text/css")) accepted = true;
            if (const char* media = attrs->Get("media")) {
                std::string m = media;
                size_t i = 0;
                while (i <= m.size() && !accepted) {
                    size_t j = m.find(',', i);
                    if (j == std::string::npos) j = m.size();
                    if (!strcasecmp(m.substr(i, j - i).c_str(), "screen")) accepted = true;
                    i = j + 1;
                }
            }
        }
        if (accepted) {
            // Failing to get the handle is treated like an element that is not accepted.
            styleCapture = ZPNewHandle(0);
            accepted = styleCapture != 0;
        }
        if (!accepted) {
            suppressText = 1;
            return;
        }
        // Created once and kept, so the rules of several STYLE elements collect in the same list.
        if (!styleSheet) styleSheet = new (std::nothrow) tCSSRuleList;
        // STYLE may stand in a head that is itself being captured; the end tag puts this mode and
        // end code back.
        savedContentMode = contentMode;
        savedContentEndCode = contentEndCode;
        contentMode = ContentCapture;
        contentEndCode = 93;
        if (preDepth < 32767) ++preDepth;
        return;
    }
    if (!styleCapture) {
        suppressText = 0;
        return;
    }
    contentMode = savedContentMode;
    contentEndCode = savedContentEndCode;
    // The extra byte ends the text with a zero for Parse. Without a sheet, or if the append fails,
    // parsing is skipped, but the capture is still released below.
    if (styleSheet && ZPAppendToHandle("", styleCapture, 1) == 0) {
        char* text = static_cast<char*>(ZPLockHandle(styleCapture));
        if (text) {
            tCSSParser css;
            css.Init(styleSheet, logCallback);
            (void)css.Parse(text);
        }
        ZPUnlockHandle(styleCapture);
    }
    ZPDisposeHandle(styleCapture);
    styleCapture = 0;
    if (preDepth > 0) --preDepth;
}

// A phrase element's start: the current style with setBits added to the face and clearBits taken
// from it, the size stepped by sizeDelta and, with font 0 or more, that font, under the element's
// style-sheet rules; its end pops the step.
void HTMLParser::StyledElement(tHTMLAttrList* attrs, uint16_t setBits, uint16_t clearBits, int sizeDelta, int font,
                               const char* name) {
    if (!isStartTag) {
        ApplyStyleRules(name, attrs, nullptr, nullptr, nullptr);
        return;
    }
    Cell();
    tHTMLStyle copy = currentStyle;
    // Clearing comes after setting, so a bit given in both masks ends up cleared.
    copy.face = uint16_t((copy.face | setBits) & ~clearBits);
    if (sizeDelta) copy.size = uint16_t(int(copy.size) + sizeDelta);
    // Font 0 is a valid index, which is why -1 stands for no change.
    if (font >= 0) copy.font = uint8_t(font);
    ApplyStyleRules(name, attrs, &copy, nullptr, nullptr);
}

// An element whose content is not shown (a form control, an applet, a frame set): its start flags
// bits, counts it in depth (when given), sends the text before it when flush, and skips to the end
// tag of until; its end uncounts it and shows the text again.
void HTMLParser::SkippedElement(uint32_t bits, int32_t until, int16_t* depth, bool flush) {
    // Raised for the end tag as well as the start.
    Flag(bits);
    if (isStartTag) {
        Cell();
        if (depth && *depth < 32767) ++*depth;
        if (flush) (void)FlushText();
        // Skipping begins after the flush, so the text before the element is already out.
        SkipUntil(until);
    } else {
        // An end without a start is recorded in parseErrors as not well formed.
        if (depth) Dec(*depth, &parseErrors);
        contentMode = ContentNormal;
    }
}

// The phrase elements: a face, size or font change for their content. False for any other code.
bool HTMLParser::RunPhraseHandler(int32_t code, tHTMLAttrList* attrs) {
    switch (code) {
        case 4: case 5: case 74: case 82: case 84: case 91: StyledElement(attrs, 0, 0, 0, -1, tagName); break;
        case 9: case 92: StyledElement(attrs, kBold, 0, 0, -1, tagName); break;
        case 50: case 34: case 22: case 28: case 108: case 55: StyledElement(attrs, kItalic, 0, 0, -1, tagName); break;
        case 106: StyledElement(attrs, kUnderline, 0, 0, -1, tagName); break;
        case 27: StyledElement(attrs, kStrike, 0, 0, -1, tagName); break;
        // This element's rules are looked up under an upper-case name, made in a local copy so
        // that tagName stays as read.
        case 85: {
            char name[16];
            ZPStrNCopy(name, tagName, sizeof name - 1);
            // The cast matters: toupper is undefined for a negative char value.
            for (char* p = name; *p; ++p) *p = char(std::toupper(uint8_t(*p)));
            StyledElement(attrs, kStrike, 0, 0, -1, name);
            break;
        }
        case 94: StyledElement(attrs, kSub, 0, 0, -1, tagName); break;
        case 95: StyledElement(attrs, kSuper, 0, 0, -1, tagName); break;
        case 14: StyledElement(attrs, 0, 0, 2, -1, tagName); break;
        case 89: StyledElement(attrs, 0, 0, -2, kCourier, tagName); break;
        // Takes the link bit away, so monospaced content inside a link loses that face.
        case 23: case 57: case 86: case 105: StyledElement(attrs, 0, kLinkText, 0, kCourier, tagName); break;
        case 6:
            if (isStartTag) {
                Cell();
                if (!atBlockStart && !cellOpen) Break();
                tHTMLStyle copy = currentStyle;
                // The face is replaced rather than added to, so bold or underline from outside
                // does not carry into this element. It also gets a line of its own, except inside
                // a table cell.
                copy.face = kItalic;
                copy.font = kCourier;
                ApplyStyleRules(tagName, attrs, &copy, nullptr, nullptr);
            } else {
                ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
                if (!cellOpen) Break();
            }
            break;
        case 15: case 66:
            Flag(PARSE_WARN_UNSUPPORTED_TAGS);
            StyledElement(attrs, 0, 0, 0, -1, tagName);
            break;
        // False tells RunHandler to try the next group.
        default: return false;
    }
    return true;
}

// The elements the reader does not render, and the form elements: the parse warnings they raise,
// and the cell a start opens. False for any other code.
bool HTMLParser::RunUnsupportedHandler(int32_t code, tHTMLAttrList* attrs) {
    const bool start = isStartTag != 0;
    switch (code) {
        case 60: case 70: case 90:
            Flag(PARSE_WARN_UNSUPPORTED_TAGS);
            if (start) Cell();
            break;
        case 11: case 12: case 25: Flag(PARSE_WARN_UNSUPPORTED_TAGS); break;
        case 10: Flag(PARSE_WARN_UNSUPPORTED_TAGS | PARSE_ERR_NOT_WELL_FORMED); break;
        case 13: Flag(PARSE_WARN_UNSUPPORTED_TAGS | PARSE_WARN_BAD_EMBEDDED_CONTENT); break;
        case 8: Flag(PARSE_WARN_IMAGE_MAPS | PARSE_ERR_NOT_WELL_FORMED); break;
        case 81:
            if (start) Cell();
            Flag(PARSE_WARN_EMBEDDED_APPS | PARSE_ERR_NOT_WELL_FORMED);
            break;
        case 109:
            if (start) Cell();
            break;
        case 54: case 56: case 58:
            Flag(PARSE_WARN_FORMS);
            if (start) Cell();
            break;
        case 59:
            Flag(PARSE_WARN_FORMS);
            StyledElement(attrs, 0, 0, 0, -1, tagName);
            break;
        case 61:
            Flag(PARSE_WARN_FORMS);
            StyledElement(attrs, 0, 0, 0, -1, tagName);
            // Left pending rather than output, so it can merge with a break that follows.
            if (!start) pendingBreak = 1;
            break;
        case 36:
            Flag(PARSE_WARN_FORMS);
            if (start) Cell();
            pendingBreak = 1;
            break;
        case 38:
            Flag(PARSE_WARN_FORMS);
            if (start) {
                Cell();
                if (formDepth < 32767) ++formDepth;
                // A form inside a form brings the count to 2 and is flagged; both ends are still
                // counted down.
                if (formDepth > 1) Flag(PARSE_ERR_NOT_WELL_FORMED);
                (void)FlushText();
            } else {
                Dec(formDepth, &parseErrors);
            }
            break;
        default: return false;
    }
    return true;
}

// A script element: its content is skipped, and the mode it interrupts (a head being gathered, say)
// comes back at its end. A script inside a script or a comment only counts.
void HTMLParser::HandleScript() {
    if (isStartTag) {
        Cell();
        // Must be worked out before the count goes up, or the outermost script would look nested
        // too.
        const bool nested = scriptDepth > 0 || commentState != 0;
        if (scriptDepth < 32767) ++scriptDepth;
        // A nested script must not save the mode: it would store the skipping mode over the one to
        // come back to.
        if (nested) return;
        Flag(PARSE_WARN_SCRIPT);
        (void)FlushText();
        // Saved before SkipUntil changes the mode. In a head being captured this keeps the capture
        // mode and end code 47, and the head goes on after the script.
        scriptSavedMode_ = contentMode;
        scriptSavedEndCode_ = contentEndCode;
        SkipUntil(87);
        return;
    }
    Dec(scriptDepth, &parseErrors);
    if (scriptDepth == 0 && commentState == 0) {
        Flag(PARSE_WARN_SCRIPT);
        // A saved skipping mode is not brought back; reading goes on normally.
        contentMode = scriptSavedMode_ == ContentSkip ? ContentNormal : scriptSavedMode_;
        contentEndCode = scriptSavedEndCode_;
        // Reset so that a later end tag without a start finds the normal mode and not that of an
        // earlier script.
        scriptSavedMode_ = ContentNormal;
        scriptSavedEndCode_ = 0;
    }
}

// The elements whose content is skipped (scripts, applets, frame sets, inline frames, maps) and
// the alternatives shown in their place (NOEMBED, NOFRAMES, NOSCRIPT), which show their content
// inside a skipped element and go back to skipping at their end. False for any other code.
bool HTMLParser::RunSkippingHandler(int32_t code, tHTMLAttrList* attrs) {
    const bool start = isStartTag != 0;
    switch (code) {
        case 19: case 88: case 99: SkippedElement(PARSE_WARN_FORMS, code, nullptr, false); break;
        case 77: case 78: SkippedElement(PARSE_WARN_IMAGE_MAPS | PARSE_ERR_NOT_WELL_FORMED, code, nullptr, false); break;
        case 7: case 75: SkippedElement(PARSE_WARN_EMBEDDED_APPS, code, nullptr, true); break;
        case 35: SkippedElement(PARSE_WARN_BAD_EMBEDDED_CONTENT, 35, &embedDepth, true); break;
        case 39: SkippedElement(PARSE_WARN_FRAMESETS | PARSE_ERR_NOT_WELL_FORMED, 39, &framesetDepth, true); break;
        case 40: SkippedElement(PARSE_WARN_FRAMESETS, 40, &framesetDepth, true); break;
        case 51: case 52: SkippedElement(PARSE_WARN_IFRAMES, code, &iframeDepth, true); break;
        case 65: SkippedElement(PARSE_WARN_IMAGE_MAPS, 65, nullptr, true); break;
        case 103:
            Flag(PARSE_ERR_NOT_WELL_FORMED);
            if (start)
                SkipUntil(103);
            else
                contentMode = ContentNormal;
            break;
        case 87: HandleScript(); break;
        // Shown in place of a skipped element 35: its start lifts the skipping while one is open,
        // and its end resumes it up to that element's end tag.
        case 71:
            if (start) Cell();
            ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
            if (start) {
                if (contentMode == ContentSkip && embedDepth > 0) contentMode = ContentNormal;
            } else if (embedDepth > 0) {
                SkipUntil(35);
            }
            break;
        case 72:
            if (start) Cell();
            ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
            if (start) {
                // framesetDepth is shared by codes 39 and 40, so the end code is checked too: only
                // skipping that waits for 40 is lifted here, or any skipping inside an inline
                // frame.
                if (contentMode == ContentSkip && ((framesetDepth > 0 && contentEndCode == 40) || iframeDepth > 0))
                    contentMode = ContentNormal;
            } else if (framesetDepth > 0) {
                // A start that did not lift the skipping leaves it in place, so the end must not
                // replace its end code.
                if (contentMode != ContentSkip) SkipUntil(40);
            } else if (iframeDepth > 0) {
                SkipUntil(51);
            }
            break;
        case 73:
            if (start) Cell();
            ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
            if (start) {
                if (contentMode == ContentSkip && iframeDepth > 0) contentMode = ContentNormal;
            } else if (iframeDepth > 0) {
                SkipUntil(52);
            }
            break;
        default: return false;
    }
    return true;
}

// The block elements that break the text and set a layout for their content: BR, BLOCKQUOTE,
// CENTER, the headings and the preformatted ones. False for any other code.
bool HTMLParser::RunBlockHandler(int32_t code, tHTMLAttrList* attrs) {
    const bool start = isStartTag != 0;
    switch (code) {
        case 18:
            if (start) {
                Cell();
                ApplyStyleRules("BR", attrs, nullptr, nullptr, nullptr);
                Break();
                // A BR start has no end tag of its own, so its style step is popped right after
                // the break, again by acting as an end.
                isStartTag = 0;
                PushStyle(nullptr);
                isStartTag = 1;
            } else {
                ApplyStyleRules("BR", attrs, nullptr, nullptr, nullptr);
                Break();
                PushStyle(nullptr);
            }
            break;
        case 16:
            if (start) {
                tHTMLStyle copy = currentStyle;
                // Integer steps from left to right: size 15 gives 15 * 72 = 1080, / 90 = 12, * 5 =
                // 60, so the left indent grows by 60 and the right one drops by 60.
                const int indent = copy.size * 72 / 90 * 5;
                Cell();
                HandleParagraph(nullptr);
                copy.leftIndent = int16_t(copy.leftIndent + indent);
                copy.rightIndent = int16_t(copy.rightIndent - indent);
                ApplyStyleRules(tagName, attrs, &copy, nullptr, nullptr);
            } else {
                ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
                if (!cellOpen) Break();
            }
            break;
        case 21:
            if (start) {
                Cell();
                // The break before comes ahead of the centred style, and the one at the end after
                // it is popped, so both use the outer layout.
                Break();
                tHTMLStyle copy = currentStyle;
                copy.justification = 1;
                ApplyStyleRules(tagName, attrs, &copy, nullptr, nullptr);
            } else {
                ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
                Break();
            }
            break;
        case 41: case 42: case 43: case 44: case 45: case 46: {
            static const int kSizes[6] = {24, 18, 14, 12, 11, 10};
            if (start) Cell();
            // Codes 41 to 46 pick the size by position: 43 takes kSizes[2], which is 14. Called
            // for both starts and ends.
            BeginHeading(tagName, kSizes[code - 41], attrs);
            break;
        }
        case 83: case 110: case 64:
            if (start) {
                Cell();
                tHTMLStyle copy = currentStyle;
                copy.font = kCourier;
                copy.face = uint16_t(copy.face & ~kLinkText);
                ApplyStyleRules(tagName, attrs, &copy, nullptr, nullptr);
                if (preDepth < 32767) ++preDepth;
                if (!atBlockStart && !cellOpen) Break();
            } else {
                // Outside a cell the content is followed by two breaks, made while preDepth and
                // the element's style are still in force.
                if (!cellOpen) {
                    Break();
                    Break();
                }
                if (preDepth > 0) --preDepth;
                ApplyStyleRules(tagName, attrs, nullptr, nullptr, nullptr);
            }
            break;
        default: return false;
    }
    return true;
}

// A LINK of the head: one to a style sheet is flagged, as external style sheets are not read.
void HTMLParser::HandleLink(tHTMLAttrList* attrs) {
    // The element belongs in a single open head; any other depth is flagged, but its attributes
    // are still checked.
    if (headDepth != 1) Flag(PARSE_ERR_NOT_WELL_FORMED);
    if (!attrs) return;
    const char* rel = attrs->Get("rel");
    const char* type = attrs->Get("type");
    // Either sign is enough: a type of text/css counts even when rel is missing or says something
    // else.
    if ((rel && !strcasecmp(rel, "stylesheet")) ||
        (!(rel && !strcasecmp(rel, "stylesheet")) && type && !strcasecmp(type, "text/css")))
        Flag(PARSE_WARN_EXTERNAL_CSS);
}

// Calls the handler of the element of code for the tag just read (start or end, isStartTag).
void HTMLParser::RunHandler(int32_t code, tHTMLAttrList* attrs) {
    currentAttrs_ = attrs;
    // The groups are tried in this order and the first that knows the code handles it, so a code
    // listed in two groups would reach only the earlier one.
    if (RunPhraseHandler(code, attrs) || RunUnsupportedHandler(code, attrs) || RunSkippingHandler(code, attrs) ||
        RunBlockHandler(code, attrs)) {
        currentAttrs_ = nullptr;
        return;
    }
    switch (code) {
        case 1: HandleComment(attrs); break;
        // Nothing is output for this code; it is just checked to stand in a single open head.
        case 68:
            if (headDepth != 1) Flag(PARSE_ERR_NOT_WELL_FORMED);
            break;
        case 3: HandleAnchor(attrs); break;
        case 53: HandleImage(attrs); break;
        case 48: HandleRule(attrs); break;
        case 79: HandleParagraph(attrs); break;
        case 30: HandleDiv(attrs); break;
        case 37: HandleFont(attrs); break;
        case 17: HandleBody(attrs); break;
        case 47: HandleHead(attrs); break;
        case 63: HandleLink(attrs); break;
        case 93: HandleStyle(attrs); break;
        case 29: case 67: case 76: case 107:
            if (isStartTag) HandleListStart(code, attrs);
            else HandleListEnd(code);
            break;
        case 31: HandleDL(); break;
        case 62: HandleLI(attrs); break;
        case 32: HandleDT(); break;
        case 26: HandleDD(); break;
        case 96: HandleTable(attrs); break;
        case 20: HandleCaption(); break;
        case 24: HandleCol(attrs); break;
        case 104: HandleRow(attrs); break;
        // Codes 98 and 101 share a handler and differ in the flag. The implied cell opened by Cell
        // passes false, as 98 does.
        case 98: HandleCell(attrs, false); break;
        case 101: HandleCell(attrs, true); break;
        default: break;  // 2, 49, 69, 80, 97, 100, 102 and unknown codes
    }
    // The attributes belong to the caller, so the pointer is not kept past the handler.
    currentAttrs_ = nullptr;
}
