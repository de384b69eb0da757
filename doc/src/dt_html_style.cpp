// HTML writer: inline styles, paragraphs and lists.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "doc/dt_html.h"

namespace {
const char* BulletStyle(int32_t bullet, int32_t flags) {
    if (flags & 8) return bullet == 15001 ? "check" : "disc";
    switch (bullet) {
        case 9632: case 9724: case 9726: return "square";
        case 9633: case 9715: case 9725: return "box";
        case 9670: case 9830: return "diamond";
        case 9702: return "circle";
        case 10003: return "check";
        case 8211: case 8259: return "hyphen";
        default: return "disc";
    }
}
const char* NumberStyle(int32_t type) {
    switch (type) {
        case 3: return "upper-roman";
        case 4: return "lower-roman";
        case 5: return "upper-alpha";
        case 6: return "lower-alpha";
        default: return "decimal";
    }
}
const char* AlignWord(int32_t j) { return j == -1 ? "right" : j == 1 ? "center" : j == 2 ? "justify" : "left"; }
}  // namespace

void CDTTextHTML::HTMLFontSize(int16_t points, char* rel, char* pts) const {
    int v;
    if (points >= 72) v = 7;
    else if (points >= 60) v = 6;
    else if (points >= 48) v = 5;
    else if (points >= 36) v = 4;
    else if (points >= 24) v = 3;
    else if (points >= 17) v = 2;
    else if (points >= 14) v = 1;
    else if (points >= 10) v = 0;
    else if (points == 9) v = -1;
    else if (points == 8) v = -2;
    else if (points >= 6) v = -3;
    else v = -4;
    std::snprintf(rel, 8, "%c%d", v >= 0 ? '+' : '-', v >= 0 ? v : -v);
    const int16_t p = fontSize_ ? fontSize_(points, fontSizeUser_) : points;
    std::snprintf(pts, 8, "%d", int(p));
}

void CDTTextHTML::CloseFontResets() {
    fontOpen_ = false;
    curColour_ = Rgb{};
    if (tables_ && tables_->Depth() > 0) {
        const uint32_t c = tables_->GetColour();
        curBack_ = Rgb{uint16_t(c >> 24 & 0xFF), uint16_t(c >> 16 & 0xFF), uint16_t(c >> 8 & 0xFF)};
    } else if (props_.flags & 1) {
        curBack_ = Rgb{uint16_t(props_.background >> 24 & 0xFF), uint16_t(props_.background >> 16 & 0xFF),
                       uint16_t(props_.background >> 8 & 0xFF)};
    } else {
        curBack_ = Rgb{255, 255, 255};
    }
    curSize_ = 12;
}

void CDTTextHTML::CloseStyles() {
    FlushDetector();
    std::string t;
    if (curFace_ & 1) t += "</b>";
    if (curFace_ & 2) t += "</i>";
    if (curFace_ & 4) t += "</u>";
    if (curFace_ & 0x200) t += "</strike>";
    if (curFace_ & 0x80) t += "</sup>";
    if (curFace_ & 0x100) t += "</sub>";
    if (fontOpen_) {
        t += "</font>";
        CloseFontResets();
        curName_[0] = 0;
    }
    if (curFace_ & 0x20) t += "</span>";
    if (inLink_) {
        t += "</a>";
        inLink_ = false;
    }
    if ((curFace_ & 8) && editable_) t += "</code>";
    if (!t.empty()) (void)OutputTag(t, false, false);
    curFace_ = 0;
    dirty_ = true;
}

int32_t CDTTextHTML::StyleChange() {
    if (!dirty_) return 0;
    dirty_ = false;
    Log(6, "CDTTextHTML::StyleChange");
    const uint16_t cur = curFace_, want = wantFace_;
    const uint16_t removed = cur & ~want, added = want & ~cur, changed = removed | added;
    uint16_t closeSet = 0, openSet = 0;
    bool closeFont = false, closeLink = false;
    if (editable_ && (cur & 8) && (want & 8)) return 0;
    if (editable_ && (removed & 8)) {
        closeSet = 8;
        openSet = want;
    } else if (editable_ && (added & 8)) {
        closeSet = cur;
        openSet = 8;
        closeFont = closeLink = true;
    } else if (removed & 0x1000) {
        closeSet = cur;
        openSet = want;
        closeFont = fontOpen_;
        closeLink = true;
    } else {
        uint16_t mask = 0;
        if (changed & 0x20) {
            mask = 0x3A7;
            closeFont = fontOpen_;
        } else if (changed & 0x100) mask = 0x387;
        else if (changed & 0x80) mask = 0x287;
        else if (changed & 0x200) mask = 0x207;
        else if (changed & 4) mask = 7;
        else if (changed & 2) mask = 3;
        else if (changed & 1) mask = 1;
        closeSet = cur & mask;
        openSet = want & mask;
    }
    if (cur == want) closeSet = openSet = 0;
    if (!closeFont) {
        if ((wantName_[0] && std::strcmp(wantName_, curName_) != 0) || wantSize_ != curSize_ ||
            wantColour_ != curColour_ || wantBack_ != curBack_) {
            closeSet = cur & 0x3A7;
            openSet = want & 0x3A7;
            closeFont = true;
        }
    }
    // Closing, innermost first.
    std::string t;
    if (closeSet & 1) t += "</b>";
    if (closeSet & 2) t += "</i>";
    if (closeSet & 4) t += "</u>";
    if (closeSet & 0x200) t += "</strike>";
    if (closeSet & 0x80) t += "</sup>";
    if (closeSet & 0x100) t += "</sub>";
    if (fontOpen_ && closeFont) {
        t += "</font>";
        CloseFontResets();
    }
    if (closeSet & 0x20) t += "</span>";
    if (inLink_ && closeLink) {
        t += "</a>";
        inLink_ = false;
    }
    if ((closeSet & 8) && editable_) t += "</code>";
    int32_t st = 0;
    if (!t.empty() && (st = OutputTag(t, false, false)) != 0) return st;

    // Opening, outermost first.
    if ((openSet & 8) && editable_) {
        curFace_ = want;
        return OutputTag("<code style=\"font-family:Courier,monospace;font-size:10pt;color:#000000;\">", 0, false,
                         false);
    }
    if (openSet & 0x20) {
        std::string span;
        if (quoteClass_[0]) span = std::string("<span class=\"") + quoteClass_ + "\">";
        else if (plainQuoteSpan) span = "<span>";
        else span = "<span style=\"background-color:#d0d0d0;\">";
        if ((st = OutputTag(span, false, false)) != 0) return st;
    }
    bool openFont = !noFonts_ && ((wantName_[0] && std::strcmp(wantName_, curName_) != 0) ||
                                  (curName_[0] && !fontOpen_) || wantSize_ != curSize_);
    if (wantColour_ != curColour_ || wantBack_ != curBack_) openFont = true;
    if (openFont && !fontOpen_) {
        char b[64];
        std::string el = "<font", css;
        if (textClass_[0]) el += std::string(" class=\"") + textClass_ + "\"";
        if (wantName_[0]) std::memcpy(curName_, wantName_, sizeof curName_);
        if (!noFonts_ && curName_[0]) {
            const std::string face = EscEvent(curName_);
            el += " face=\"" + face + "\"";
            if (!textClass_[0]) css += "font-family:" + face + ";";
        }
        curSize_ = wantSize_;
        if (!noFonts_) {
            char rel[8], pts[8];
            HTMLFontSize(int16_t(curSize_), rel, pts);
            el += std::string(" size=\"") + rel + "\"";
            if (!textClass_[0]) css += std::string("font-size:") + pts + "pt;";
        }
        if (inLink_) {
            curColour_ = Rgb{};
        } else {
            curColour_ = wantColour_;
            std::snprintf(b, sizeof b, "#%02X%02X%02X", curColour_.r & 0xFF, curColour_.g & 0xFF, curColour_.b & 0xFF);
            el += std::string(" color=\"") + b + "\"";
            if (!textClass_[0]) css += std::string("color:") + b + ";";
        }
        if ((!(curFace_ & 0x20) || (closeSet & 0x20)) && !(openSet & 0x20) && wantBack_ != curBack_) {
            if (!textClass_[0]) {
                std::snprintf(b, sizeof b, "background-color:#%02X%02X%02X;", wantBack_.r & 0xFF, wantBack_.g & 0xFF,
                              wantBack_.b & 0xFF);
                css += b;
            }
            curBack_ = wantBack_;
        }
        if (el.size() > 5 || !css.empty()) {
            if (!css.empty()) el += " style=\"" + css + "\"";
            el += ">";
            if ((st = OutputTag(el, false, false)) != 0) return st;
            fontOpen_ = true;
        }
    }
    t.clear();
    if (openSet & 0x100) t += "<sub>";
    if (openSet & 0x80) t += "<sup>";
    if (openSet & 0x200) t += "<strike>";
    if (openSet & 4) t += "<u>";
    if (openSet & 2) t += "<i>";
    if (openSet & 1) t += "<b>";
    if (!t.empty() && (st = OutputTag(t, false, false)) != 0) return st;
    curFace_ = want;
    return 0;
}

int32_t CDTTextHTML::StartParagraph() {
    breakPending_ = false;
    if (!paraPending_) return 0;
    BeginIfNeeded();
    int32_t st = 0;
    if (inLink_) {
        paraPending_ = false;
        return OutputTag("<br />", 6, false, false);
    }
    // Nested lists: a list paragraph indented past the open list opens a list inside its open
    // item; a paragraph back at an outer list's indent (or no list paragraph) closes the lists
    // inside that one. A paragraph without numbering indented as far as an open list's items
    // continues that list's open item (the text after a list nested in it).
    if (paraOpen_ && cur_.listType != 0) {
        const bool plain = want_.listType == 0, ended = listEnded_;
        bool closed = false;
        while (!outerLists_.empty() &&
               (plain ? want_.left < cur_.left : want_.left <= outerLists_.back().left)) {
            CloseStyles();
            if ((st = OutputTag(cur_.listType == 1 ? "</li>\r\n</ul>" : "</li>\r\n</ol>", 0, false, true)) != 0)
                return st;
            cur_ = outerLists_.back();
            outerLists_.pop_back();
            closed = true;
        }
        // (After the end of a list that is not nested, the paragraph is outside it.)
        if (plain && cur_.left > 0 && want_.left >= cur_.left && (closed || !ended)) {
            CloseStyles();
            if (!closed && (st = OutputTag("<br />", 6, false, false)) != 0) return st;
            listEnded_ = false;
            paraPending_ = false;
            dirty_ = true;
            return 0;
        }
        if (want_.listType != 0 && want_.left > cur_.left && outerLists_.size() < kMaxListNesting) {
            CloseStyles();
            outerLists_.push_back(cur_);
            paraOpen_ = false;
        }
    }
    if (listEnded_) {
        listEnded_ = false;
        if (paraOpen_ && cur_.listType != 0 && want_.listType == cur_.listType) {
            CloseStyles();
            if ((st = OutputTag(cur_.listType == 1 ? "</li>\r\n</ul>" : "</li>\r\n</ol>", 0, false, true)) != 0)
                return st;
            paraOpen_ = false;
        }
    }
    if (paraOpen_ && (cur_.listType == 0 || want_.listType != cur_.listType)) {
        EndParagraph();
    } else {
        CloseStyles();
        if (paraOpen_) {
            if ((st = OutputTag("</li>", 5, false, true)) != 0) return st;
            cur_.justify = cur_.spacing = cur_.first = 0;
            cur_.lineSpacing = 100;
        }
    }
    const char* align = AlignWord(want_.justify);
    const std::string cls = paraClass_[0] ? std::string(" class=\"") + paraClass_ + "\"" : std::string();
    std::string el, css;
    char b[400];
    const char* pos = want_.markerIndent != 0 ? "outside" : "inside";
    if (want_.listType == 0) {
        el = "<div" + cls;
        el += want_.justify == 2 ? " align=\"left\"" : std::string(" align=\"") + align + "\"";
        cur_.listType = 0;
    } else {
        const bool bullets = want_.listType == 1;
        if (paraOpen_ && (want_.left != cur_.left || want_.right != cur_.right)) {
            if ((st = OutputTag(bullets ? "</ul>" : "</ol>", 5, false, true)) != 0) return st;
            paraOpen_ = false;
            cur_.left = cur_.right = 0;
        }
        if (!paraOpen_) {
            std::string list;
            if (bullets) {
                list = "<ul";
            } else {
                list = "<ol";
                if (want_.start >= 0) {
                    std::snprintf(b, sizeof b, " start=\"%d\"", int(want_.start));
                    list += b;
                }
            }
            std::snprintf(b, sizeof b,
                          "%sstyle=\"list-style-type:%s;list-style-position:%s;padding-left:%upx;padding-right:%upx;\">",
                          bullets ? " " : "\t", bullets ? BulletStyle(want_.bullet, want_.listFlags) : NumberStyle(want_.listType),
                          pos, unsigned(want_.left - (outerLists_.empty() ? 0 : outerLists_.back().left)),
                          unsigned(want_.right));
            list += b;
            if ((st = OutputTag(list, false, true)) != 0) return st;
            if (!bullets) want_.start = -1;
            cur_.listType = want_.listType;
            cur_.listFlags = want_.listFlags;
            cur_.markerIndent = want_.markerIndent;
            cur_.bullet = want_.bullet;
            cur_.left = want_.left;
            cur_.right = want_.right;
        }
        el = "<li" + cls;
        if (!bullets && want_.start != -1) {
            std::snprintf(b, sizeof b, " value=\"%u\"", unsigned(want_.start));
            el += b;
            want_.start = -1;
        }
        if (bullets && want_.bullet != cur_.bullet)
            css += std::string("list-style-type:") + BulletStyle(want_.bullet, want_.listFlags) + ";";
        if ((cur_.listFlags ^ want_.listFlags) & 1) css += std::string("list-style-position:") + pos + ";";
    }
    if (!paraClass_[0]) {
        if (want_.first != cur_.first) {
            std::snprintf(b, sizeof b, "text-indent:%dpx;", int(want_.first));
            css += b;
        }
        if (want_.left != cur_.left) {
            std::snprintf(b, sizeof b, "padding-left:%upx;", unsigned(want_.left));
            css += b;
        }
        if (want_.right != cur_.right) {
            std::snprintf(b, sizeof b, "padding-right:%upx;", unsigned(want_.right));
            css += b;
        }
        if (want_.spacing != 0) {
            std::snprintf(b, sizeof b, "margin-top:%upx;", unsigned(want_.spacing));
            css += b;
        }
        if (want_.lineSpacing > 100) {
            std::snprintf(b, sizeof b, "line-height:%d%%;vertical-align:%d%%;", int(want_.lineSpacing),
                          int(want_.lineSpacing));
            css += b;
        }
    }
    css += std::string("text-align:") + align + ";";
    if (!css.empty() && el.size() + css.size() < 245) el += " style=\"" + css + "\"";
    el += ">";
    if ((st = OutputTag(el, false, false)) != 0) return st;
    cur_.first = want_.first;
    cur_.left = want_.left;
    cur_.right = want_.right;
    cur_.justify = want_.justify;
    cur_.lineSpacing = want_.lineSpacing;
    paraOpen_ = true;
    dirty_ = true;
    paraPending_ = false;
    return 0;
}

void CDTTextHTML::EndParagraph() {
    CloseStyles();
    if (paraOpen_) {
        const char* t = cur_.listType == 0 ? "</div>" : cur_.listType == 1 ? "</li>\r\n</ul>" : "</li>\r\n</ol>";
        (void)OutputTag(t, 0, false, !cellOpen_);
        for (; !outerLists_.empty(); outerLists_.pop_back())
            (void)OutputTag(outerLists_.back().listType == 1 ? "</li>\r\n</ul>" : "</li>\r\n</ol>", 0, false,
                            !cellOpen_);
        cur_ = Para{};
        cur_.markerIndent = 0;
        paraOpen_ = false;
        listEnded_ = false;
        column_ = 0;
        paraPending_ = true;
        breakPending_ = false;
    } else if (breakPending_) {
        (void)OutputTag("<br />", 6, false, !cellOpen_);
        breakPending_ = false;
    }
}

void CDTTextHTML::ParaValues(int32_t v[11]) const {
    const int32_t vals[11] = {cur_.listType, cur_.listFlags, cur_.markerIndent, cur_.bullet, cur_.start,
                              cur_.justify,  cur_.left,      cur_.right,        cur_.first,  cur_.spacing,
                              cur_.lineSpacing};
    std::memcpy(v, vals, sizeof vals);
}

void CDTTextHTML::SetParaValues(const int32_t v[11]) {
    cur_.listType = v[0];
    cur_.listFlags = v[1];
    cur_.markerIndent = v[2];
    cur_.bullet = v[3];
    cur_.start = v[4];
    cur_.justify = v[5];
    cur_.left = v[6];
    cur_.right = v[7];
    cur_.first = v[8];
    cur_.spacing = v[9];
    cur_.lineSpacing = v[10];
}

// ---- events that change the wanted state ----

void CDTTextHTML::Font(const char* name) {
    Log(6, "CDTTextHTML::Font %s", name ? name : "(null)");
    if (!sink_) return;
    BeginIfNeeded();
    char n[256] = {0};
    if (name) {
        size_t k = strnlen(name, 255);
        std::memcpy(n, name, k);
    }
    const bool mb = IsMultiByteCP(srcCS_) || IsMultiByteCP(dstCS_);
    const bool differs = mb ? std::strcmp(n, curName_) != 0 : strcasecmp(n, curName_) != 0;
    std::memcpy(wantName_, n, sizeof n);
    if (literal_) return;
    flushDetector_ = true;
    if (differs) dirty_ = true;
}

void CDTTextHTML::Size(int16_t points) {
    Log(6, "CDTTextHTML::Size %u", unsigned(uint16_t(points)));
    wantSize_ = uint32_t(points < 0 ? 0 : points);
    if (wantSize_ != curSize_ && !literal_) dirty_ = true;
}

void CDTTextHTML::Colour(uint16_t r, uint16_t g, uint16_t b) {
    Log(6, "CDTTextHTML::Colour %u,%u,%u", r, g, b);
    wantColour_ = Rgb{uint16_t(r & 0xFF), uint16_t(g & 0xFF), uint16_t(b & 0xFF)};
    if (wantColour_ != curColour_ && !literal_) dirty_ = true;
}

void CDTTextHTML::BackgroundColour(uint16_t r, uint16_t g, uint16_t b) {
    Log(6, "CDTTextHTML::BackgroundColour %u,%u,%u", r, g, b);
    if (r < 256 && g < 256 && b < 256) {
        wantBack_ = Rgb{r, g, b};
    } else if (tables_ && tables_->Depth() > 0) {
        const uint32_t c = cellOpen_ ? tables_->GetCellColour() : tables_->GetColour();
        wantBack_ = Rgb{uint16_t(c >> 24 & 0xFF), uint16_t(c >> 16 & 0xFF), uint16_t(c >> 8 & 0xFF)};
    } else if (props_.flags & 1) {
        wantBack_ = Rgb{uint16_t(props_.background >> 24 & 0xFF), uint16_t(props_.background >> 16 & 0xFF),
                        uint16_t(props_.background >> 8 & 0xFF)};
    } else {
        wantBack_ = Rgb{255, 255, 255};
    }
    if (wantBack_ != curBack_ && !literal_) dirty_ = true;
}

void CDTTextHTML::Face(int16_t f) {
    const uint16_t flags = uint16_t(f);
    Log(6, "CDTTextHTML::Face %04x", unsigned(flags));
    if ((flags & 8) && !editable_) {
        if (!literal_) {
            literal_ = true;
            CloseStyles();
        }
        return;
    }
    wantFace_ = flags;
    if (literal_) {
        int32_t st = CollectLiteral(nullptr, 0);
        if (st) lastError_ = st;
        literal_ = false;
        dirty_ = true;
        flushDetector_ = true;
    } else if (flags != curFace_) {
        dirty_ = true;
    }
}

void CDTTextHTML::Justification(int16_t j) {
    Log(6, "CDTTextHTML::Justification %d", int(j));
    want_.justify = j;
}

void CDTTextHTML::Indents(int16_t first, int16_t left, int16_t right) {
    Log(6, "CDTTextHTML::Indents f=%d, l=%d, r=%d", int(first), int(left), int(right));
    want_.first = first < 0 ? 0 : first;
    want_.left = left < 0 ? 0 : left;
    want_.right = right < 0 ? 0 : right;
}

void CDTTextHTML::Tabstops(const int16_t* stops, int32_t count) {
    Log(6, "CDTTextHTML::Tabstops");
    for (int32_t i = 0; stops && i < count; ++i) Log(6, "CDTTextHTML: tab[%d]=%u", int(i), unsigned(uint16_t(stops[i])));
}

void CDTTextHTML::ParaSpacing(int16_t s) {
    Log(6, "CDTTextHTML::ParaSpacing %d", int(s));
    want_.spacing = s;
}

void CDTTextHTML::LineSpacing(int16_t s) {
    Log(6, "CDTTextHTML::LineSpacing %d", int(s));
    want_.lineSpacing = s;
}

void CDTTextHTML::NumSpec(const tNumSpec& spec, const char*, int32_t) {
    // Numbering switched off in a list paragraph: that list has ended, and a list that begins
    // next is a list of its own even when it is of the same kind. (A reader repeats the
    // numbering at every run: a repeat of none in an item's continuation ends nothing.)
    if (spec.listType == 0 && want_.listType != 0 && paraOpen_ && cur_.listType != 0) listEnded_ = true;
    want_.listType = spec.listType;
    want_.listFlags = spec.styleFlags;
    want_.markerIndent = spec.indent;
    want_.bullet = spec.bullet;
    want_.start = spec.start;
}
