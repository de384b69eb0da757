// HTML writer: objects, links, markers, rules, page breaks and tables.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "doc/dt_html.h"
#include "doc/link_check.h"
#include "doc/mimetype.h"
#include "doc/styleddoc.h"
#include "zp/zp_codepage.h"

using namespace tablestyle;

namespace {
const char* const kAlignNames[6] = {"right", "left", "center", "top", "bottom", "middle"};
std::string Hex(uint32_t c) {
    char b[16];
    std::snprintf(b, sizeof b, "%02X%02X%02X", unsigned(c >> 24 & 0xFF), unsigned(c >> 16 & 0xFF),
                  unsigned(c >> 8 & 0xFF));
    return b;
}
}  // namespace

int32_t CDTTextHTML::Object(const tObjectInfo& obj) {
    if (!sink_) return 0;
    BeginIfNeeded();
    FlushDetector();
    if (isNested_ != 0 && (props_.flags & 2) && obj.attachmentId == bgPicture_.attachmentId) {
        skipCount_ = uint64_t(obj.runLength < 0 ? 0 : obj.runLength);
        return 0;
    }
    char name[256] = {0};
    if (obj.name) {
        size_t k = strnlen(obj.name, 255);
        std::memcpy(name, obj.name, k);
    }
    if (char* q = std::strchr(name, '?')) *q = 0;
    for (char* p = name; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
    char mime[80] = {0};
    if (GetMIMETypeForFile(name, obj.typeCode, 0, mime, 79) != 0 || !mime[0]) {
        mime[0] = 0;
        if (!objectType_ || !objectType_(&obj, objectTypeUser_, mime, sizeof mime) || !mime[0])
            std::snprintf(mime, sizeof mime, "application/octet-stream");
        mime[sizeof mime - 1] = 0;
    }
    std::string major(mime, strcspn(mime, "/"));
    // The label: title or name, escaped; line ends become spaces.
    std::string label = EscEvent(obj.title && *obj.title ? obj.title : name, 256);
    for (char& c : label)
        if (c == '\r' || c == '\n') c = ' ';

    std::string tag;
    char b[400];
    if (strcasecmp(major.c_str(), "image") == 0) {
        if (!paraOpen_ || paraPending_) (void)StartParagraph();
        std::string align;
        if (obj.alignment <= 5) align = std::string("align=\"") + kAlignNames[obj.alignment] + "\"";
        char url[1025] = {0}, url2[257] = {0};
        if (objectURL_) (void)objectURL_(&obj, objectURLUser_, url, sizeof url, url2, sizeof url2);
        const std::string u = EscEvent(url, 2100), u2 = EscEvent(url2, 600);
        const std::string& title = label.empty() ? u : label;
        const bool wrap = isNested_ != 0 && !editable_ && !inLink_ &&
                          align.size() + 2 * u.size() + 2 * title.size() + 120 < 1000;
        if (wrap) tag = "<a href=\"" + u + "\" target=\"MGIMGWIN\"" + kNewWindowRel + ">";
        tag += "<img src=\"" + ((u2.empty() || editable_) ? u : u2) + "\" " + align;
        if (obj.noSize == 0) {
            std::snprintf(b, sizeof b, " width=\"%ld\" height=\"%ld\"", long(obj.width), long(obj.height));
            tag += b;
        }
        std::snprintf(b, sizeof b, " hspace=\"%d\" vspace=\"%d\" alt=\"", int(obj.hSpace), int(obj.hSpace));
        tag += b + title + "\" title=\"" + title;
        std::snprintf(b, sizeof b, "\" border=\"%d\" />", obj.attachmentId == -1 ? 1 : 0);
        tag += b;
        if (wrap) tag += "</a>";
    } else {
        CloseStyles();
        char url[1025] = {0};
        if (objectURL_) (void)objectURL_(&obj, objectURLUser_, url, sizeof url, nullptr, 0);
        const std::string u = EscEvent(url, 2100);
        const bool media = strcasecmp(major.c_str(), "audio") == 0 || strcasecmp(major.c_str(), "video") == 0;
        if (!embedMedia_ || !media) {
            tag = "<a href=\"" + u + "\" target=\"MGIMGWIN\"" + kNewWindowRel + ">" + label + "</a>";
        } else {
            const std::string title = label.empty() ? u : label;
            std::snprintf(b, sizeof b, " width=\"%ld\" height=\"%ld\" autoplay=\"%s\" title=\"", long(obj.width),
                          long(obj.height), autoplay_ ? "true" : "false");
            if (u.size() + title.size() + 70 >= 1000) {
                (void)OutputTag("<embed src=\"" + u + "\"", false, false);
                // Cut the title on a whole entity or character.
                size_t cut = title.size() > 929 ? 929 : title.size();
                while (cut > 0 && cut < title.size() && (uint8_t(title[cut]) & 0xC0) == 0x80) --cut;
                const size_t amp = title.rfind('&', cut);
                if (amp != std::string::npos && title.find(';', amp) >= cut) cut = amp;
                tag = b + title.substr(0, cut) + "\"></embed>";
            } else {
                tag = "<embed src=\"" + u + "\"" + b + title + "\"></embed>";
            }
        }
    }
    (void)OutputTag(tag, false, false);
    skipCount_ = uint64_t(obj.runLength < 0 ? 0 : obj.runLength);
    return 0;
}

void CDTTextHTML::Rule(int32_t runLength, int16_t height, int16_t spaceBefore, int16_t widthPercent, uint32_t colour,
                       uint32_t colour2, int16_t visible) {
    if (!sink_) return;
    BeginIfNeeded();
    FlushDetector();
    EndParagraph();
    (void)OutputTag("<br clear=\"all\" />", 0, false, false);
    char b[400];
    std::snprintf(b, sizeof b, "<hr noshade=\"noshade\" size=\"%d\" width=\"%d%%\" color=\"#%s\"", int(height),
                  int(widthPercent), Hex(colour).c_str());
    std::string tag = b;
    const uint32_t back = uint32_t(curBack_.r & 0xFF) << 24 | uint32_t(curBack_.g & 0xFF) << 16 | uint32_t(curBack_.b & 0xFF) << 8;
    const bool plain = colour == 0 && (colour2 & 0xFFFFFF00u) == back && visible && spaceBefore == 0;
    if (!plain) {
        std::snprintf(b, sizeof b, " style=\"color:#%s; visibility:%s; margin-top:%dpx;\"", Hex(colour).c_str(),
                      visible ? "visible" : "hidden", int(spaceBefore));
        tag += b;
    }
    tag += " />";
    (void)OutputTag(tag, false, true);
    skipCount_ = uint64_t(runLength < 0 ? 0 : runLength);
}

void CDTTextHTML::PageBreak(int32_t runLength) {
    if (!sink_) return;
    BeginIfNeeded();
    FlushDetector();
    (void)OutputTag("<br clear=\"all\" />", 0, false, false);
    EndParagraph();
    (void)OutputTag("<hr size=\"2\" noshade=\"noshade\" color=\"#000000\" style=\"page-break-after:always;\" />", 0,
                    false, true);
    skipCount_ = uint64_t(runLength < 0 ? 0 : runLength);
}

void CDTTextHTML::Link(int32_t runLength, const char* dest, const char* target, const char* title, int16_t flags) {
    Log(6, "CDTTextHTML::Link %s,%s,%s %x", dest ? dest : "(null)", target ? target : "(null)",
        title ? title : "(null)", unsigned(uint16_t(flags)));
    if (!sink_) return;
    BeginIfNeeded();
    FlushDetector();
    CloseStyles();
    if (!paraOpen_ || paraPending_) (void)StartParagraph();
    char url[1025] = {0};
    if (linkURL_ && dest) (void)linkURL_(dest, linkURLUser_, url, 1024);
    // A link that would run script in the reader's browser keeps its text and loses its address.
    const bool script = (dest && URLRunsScript(dest)) || URLRunsScript(url);
    std::string tag = script ? std::string("<a") : "<a href=\"" + Escape(url, kCPUTF8, kCPUTF8, true, 2100) + "\"";
    const std::string tgt = EscEvent(target);
    const size_t plain = tag.size();
    if (flags & 2) {
        if (tag.size() + (tgt.empty() ? 6 : tgt.size()) + 10 < 998)
            tag += " target=\"" + (tgt.empty() ? std::string("_blank") : tgt) + "\"";
    } else if (flags & 1) {
        if (tag.size() < 982) tag += " target=\"_blank\"";
    } else if (url[0] != '#' && linkTarget_[0]) {
        const std::string lt = EscEvent(linkTarget_);
        if (tag.size() + lt.size() + 10 < 998) tag += " target=\"" + lt + "\"";
    }
    // A page opened in another window or tab gets no hold on this one, nor its address.
    if (tag.size() > plain) tag += kNewWindowRel;
    if (title && *title) {
        const std::string t = EscEvent(title);
        if (tag.size() + t.size() + 9 < 998) tag += " title=\"" + t + "\"";
    }
    tag += ">";
    (void)OutputTag(tag, false, false);
    skipCount_ = uint64_t(runLength < 0 ? 0 : runLength);
    inLink_ = true;
}

void CDTTextHTML::Marker(int32_t runLength, const char* name) {
    Log(6, "CDTTextHTML::Marker %s", name ? name : "(null)");
    if (!sink_) return;
    BeginIfNeeded();
    FlushDetector();
    CloseStyles();
    (void)OutputTag("<a name=\"" + EscEvent(name) + "\"></a>", false, false);
    skipCount_ = uint64_t(runLength < 0 ? 0 : runLength);
}

// ---- tables ----

void CDTTextHTML::CloseCell() {
    EndParagraph();
    (void)OutputTag("</td>", 5, false, true);
    if (tables_) tables_->SetCellColour(0, 0, 0, 0);
    cellOpen_ = false;
}

// Closes the row group that is open, so that the markup stays well formed.
void CDTTextHTML::CloseRowGroup() {
    if (!tables_) return;
    const int32_t s = tables_->Section();
    if (s == 1) (void)OutputTag("</thead>", 8, false, true);
    else if (s == 2) (void)OutputTag("</tbody>", 8, false, true);
    tables_->SetSection(0);
}

void CDTTextHTML::CloseTableWrapper(bool outermost) {
    if (tables_->HasSavedListState()) {
        // A table inside a list item had its own block inside the item.
        if (DocRecGet16(tables_->Style(), kWrap) != 6) {
            (void)OutputTag("</div>", 6, false, false);
            tableEndedLine_ = true;
        }
        int32_t v[11];
        tables_->GetListState(v);
        SetParaValues(v);
        paraOpen_ = floatParaOpen_.empty() ? true : bool(floatParaOpen_.back());
        if (!floatParaOpen_.empty()) floatParaOpen_.pop_back();
        if (!floatOuterLists_.empty()) {
            outerLists_ = std::move(floatOuterLists_.back());
            floatOuterLists_.pop_back();
        }
        paraPending_ = !paraOpen_;
    } else {
        (void)OutputTag("</div>", 6, false, outermost);
    }
}

int32_t CDTTextHTML::Table(int32_t runLength, const uint8_t* style, const uint8_t* rec, int32_t) {
    if (!style || !rec || !sink_) return -1;
    BeginIfNeeded();
    if (!tables_) {
        tables_.reset(new (std::nothrow) tOutboundTableStack());
        if (!tables_) return -1;
        tables_->SetLogCallback(log_);
        if (!tables_->Init(curBack_.r, curBack_.g, curBack_.b)) {
            tables_.reset();
            return -1;
        }
    }
    tables_->SetLogCallback(log_);
    if (!tables_->Push(style, rec)) return -1;
    const uint8_t* st = tables_->Style();
    const bool floating = DocRecGet16(st, kWrap) == 6;
    const int32_t justify = DocRecGet16(st, kJustify);
    // A table inside a list item stays inside the item: the lists around it are set aside and
    // come back after it, as around a floating table.
    const bool inListItem = !floating && paraOpen_ && cur_.listType != 0;
    char b[400];
    if (floating || inListItem) {
        CloseStyles();
        if (!paraOpen_) {
            paraPending_ = true;
            (void)StartParagraph();
        }
        listEnded_ = false;
        tables_->SetListStateSaved(true);
        int32_t v[11];
        ParaValues(v);
        tables_->SetListState(v);
        floatParaOpen_.push_back(paraOpen_);
        floatOuterLists_.push_back(std::move(outerLists_));
        outerLists_.clear();
        cur_ = Para{};
        cur_.markerIndent = 0;
        paraOpen_ = false;
        paraPending_ = true;
    }
    if (!floating) {
        if (!inListItem) EndParagraph();
        std::string div = std::string("<div align=\"") +
                          (justify == -1 ? "right" : justify == 1 ? "center" : justify == 2 ? "justify" : "left") + "\"";
        const int32_t l = DocRecGet16(st, kLeftIndent), r = DocRecGet16(st, kRightIndent),
                      sb = DocRecGet16(st, kSpaceBefore);
        std::string css;
        if (cur_.left != l) {
            std::snprintf(b, sizeof b, "padding-left:%dpx;", int(l));
            css += b;
        }
        if (cur_.right != r) {
            std::snprintf(b, sizeof b, "padding-right:%dpx;", int(r));
            css += b;
        }
        if (cur_.spacing != sb) {
            std::snprintf(b, sizeof b, "margin-top:%dpx;", int(sb));
            css += b;
        }
        if (!css.empty()) div += " style=\"" + css + "\"";
        div += ">";
        (void)OutputTag(div, false, false);
    }
    std::string tag = "<table", css;
    std::string w = tables_->TableWidthText();
    if (w == "100%") w = "99%";
    if (!w.empty()) tag += " width=\"" + w + "\"";
    if (justify == -1) tag += " align=\"right\"";
    else if (justify == 1) tag += " align=\"center\"";
    if (floating) {
        const int32_t va = DocRecGet16(st, kVAlign);
        std::snprintf(b, sizeof b, "float:%s;vertical-align:%s;",
                      justify == -1 ? "right" : justify == 1 ? "center" : "left",
                      va == 0 ? "text-top" : va == 1 ? "text-bottom" : "middle");
        css += b;
    }
    cur_.justify = want_.justify = 0;
    const uint32_t flags = uint32_t(DocRecGet32(st, kFlags));
    if (flags & 0x200) {
        const uint32_t c = tables_->GetColour();
        const Rgb tc{uint16_t(c >> 24 & 0xFF), uint16_t(c >> 16 & 0xFF), uint16_t(c >> 8 & 0xFF)};
        if (tc != curBack_) {
            curBack_ = wantBack_ = tc;
            tag += " bgcolor=\"#" + Hex(c) + "\"";
            css += "background-color:#" + Hex(c) + ";";
        }
    }
    const int32_t pad = DocRecGet16(st, kCellPadding);
    if (pad < 0) tag += " cellpadding=\"0\"";
    else {
        std::snprintf(b, sizeof b, " cellpadding=\"%d\"", int(pad));
        tag += b;
    }
    tag += " cellspacing=\"0\"";
    const int32_t margin = DocRecGet16(st, kOuterMargin);
    if (margin >= 0) {
        std::snprintf(b, sizeof b, "margin:%dpx;", int(margin));
        css += b;
    }
    const int32_t ob = tables_->GetFrameWidth(), cr = tables_->GetColumnRuleWidth(), rr = tables_->GetRowRuleWidth();
    if (ob > 0 && cr > 0 && rr > 0) {
        std::snprintf(b, sizeof b, " border=\"%d\"", int(tables_->GetUniformBorder()));
        tag += b;
    } else if (ob > 0 || cr > 0 || rr > 0) {
        std::snprintf(b, sizeof b, " border=\"%d\" frame=\"%s\" rules=\"%s\"", int(tables_->GetAverageBorder()),
                      ob > 0 ? "box" : "void", (rr > 0 && cr > 0) ? "all" : rr > 0 ? "rows" : cr > 0 ? "cols" : "none");
        tag += b;
    }
    if (ob > 0) {
        std::snprintf(b, sizeof b, "border-width:%dpx;border-color:#%06lX;border-style:solid;", int(ob),
                      (unsigned long)(tables_->GetBorderColour() >> 8));
        css += b;
    } else {
        css += "border-style:none;";
    }
    css += "border-collapse:collapse;";
    tag += " summary=\"" + EscEvent(summary_.c_str()) + "\"";
    summary_.clear();
    if (tag.size() + css.size() + 9 < 999) tag += " style=\"" + css + "\"";
    tag += ">";
    (void)OutputTag(tag, false, true);
    if (!caption_.empty()) {
        (void)OutputTag("<caption>" + EscEvent(caption_.c_str()) + "</caption>", false, true);
        caption_.clear();
    }
    rowOpen_ = cellOpen_ = false;
    skipCount_ = uint64_t(runLength < 0 ? 0 : runLength);
    return -1;
}

int32_t CDTTextHTML::TableCell(int32_t runLength, const uint8_t* style, const uint8_t* cell, int32_t*) {
    if (!style || !cell || !tables_ || tables_->Depth() == 0 || !sink_) return -1;
    const uint16_t flags = uint16_t(DocRecGet16(cell, 0));
    const int32_t colSpan = DocRecGet16(cell, 2), rowSpan = DocRecGet16(cell, 4);
    char b[400];
    if (flags & 0x40) {
        if (cellOpen_) CloseCell();
        if (rowOpen_) {
            (void)OutputTag("</tr>", 5, false, true);
            rowOpen_ = false;
        }
        CloseRowGroup();
        (void)OutputTag("</table>", 8, false, false);
        CloseTableWrapper(tables_->Depth() == 1);
        uint32_t c = 0;
        tables_->Pop(&c);
        if (tables_->Depth() > 0) rowOpen_ = cellOpen_ = true;
        curBack_ = wantBack_ = Rgb{uint16_t(c >> 24 & 0xFF), uint16_t(c >> 16 & 0xFF), uint16_t(c >> 8 & 0xFF)};
        column_ = 0;
    } else if (colSpan > 0 && rowSpan > 0 && !(flags & 3)) {
        EndParagraph();
        if (cellOpen_) {
            (void)OutputTag("</td>", 5, false, true);
            cellOpen_ = false;
            cur_.justify = 0;
            tables_->SetCellColour(0, 0, 0, 0);
            const uint32_t c = tables_->GetColour();
            curBack_ = wantBack_ = Rgb{uint16_t(c >> 24 & 0xFF), uint16_t(c >> 16 & 0xFF), uint16_t(c >> 8 & 0xFF)};
        }
        if (tables_->CurrentColumn() == 0) {
            if (rowOpen_) (void)OutputTag("</tr>", 5, false, true);
            const bool header = tables_->IsHeaderTable();
            const int32_t row = tables_->CurrentRow();
            if (tables_->Section() == 0) {
                const bool head = header && row == 0;
                (void)OutputTag(head ? "<thead>" : "<tbody>", 0, false, true);
                tables_->SetSection(head ? 1 : 2);
            } else if (tables_->Section() == 1 && row >= 1) {
                (void)OutputTag("</thead>", 0, false, true);
                (void)OutputTag("<tbody>", 0, false, true);
                tables_->SetSection(2);
            }
            (void)OutputTag((flags & 0x100) ? "<tr style=\"page-break-before:always;\">" : "<tr>", 0, false, true);
            (void)tables_->StartRowCells();
            rowOpen_ = true;
        }
        const uint8_t* tst = tables_->Style();
        std::string tag = "<td", css;
        const std::string w = tables_->CellWidthText(colSpan);
        if (!w.empty()) tag += " width=\"" + w + "\"";
        const int32_t j = DocRecGet16(style, kJustify);
        if (j == -1 || j == 1) {
            tag += j == -1 ? " align=\"right\"" : " align=\"center\"";
            cur_.justify = want_.justify = j;
        } else {
            cur_.justify = 0;
            want_.justify = j;
        }
        const int32_t va = DocRecGet16(style, kVAlign);
        if (va == 0) tag += " valign=\"top\"";
        else if (va == 1) tag += " valign=\"bottom\"";
        if (rowSpan > 1) {
            std::snprintf(b, sizeof b, " rowspan=\"%d\"", int(rowSpan));
            tag += b;
        }
        if (colSpan > 1) {
            std::snprintf(b, sizeof b, " colspan=\"%d\"", int(colSpan));
            tag += b;
        }
        if (uint32_t(DocRecGet32(style, kFlags)) & 0x200) {
            const uint32_t c = uint32_t(DocRecGet32(style, kBackground)) & 0xFFFFFF00u;
            if (c != tables_->GetColour()) {
                const Rgb rgb{uint16_t(c >> 24 & 0xFF), uint16_t(c >> 16 & 0xFF), uint16_t(c >> 8 & 0xFF)};
                curBack_ = wantBack_ = rgb;
                tables_->SetCellColour(rgb.r, rgb.g, rgb.b, 0xFF);
                tag += " bgcolor=\"#" + Hex(c) + "\"";
                css += "background-color:#" + Hex(c) + ";";
            }
        }
        auto rule = [](int32_t rec, int32_t table, bool* fromRec) {
            if (rec != table) {
                if (rec < 0) {
                    *fromRec = true;
                    return 0;
                }
                if (rec > 0) {
                    *fromRec = true;
                    return rec;
                }
            }
            return table;
        };
        bool fromRec = false;
        const int32_t rowRule = rule(DocRecGet16(style, kRowRule), DocRecGet16(tst, kRowRule), &fromRec);
        const int32_t colRule = rule(DocRecGet16(style, kColumnRule), DocRecGet16(tst, kColumnRule), &fromRec);
        const uint32_t bc = fromRec ? uint32_t(DocRecGet32(style, kBorderColour)) : tables_->GetBorderColour();
        const bool lastCol = tables_->IsLastColumn(colSpan) || tables_->CurrentColumn() + colSpan > tables_->ColumnCount();
        const bool lastRow = tables_->IsLastRow(rowSpan) || tables_->CurrentRow() + rowSpan > tables_->RowCount();
        if (rowRule > 0 || colRule > 0) {
            const bool right = !lastCol && colRule > 0, bottom = !lastRow && rowRule > 0;
            std::snprintf(b, sizeof b,
                          "border-style:none %s %s none;border-width:0px %dpx %dpx 0px;border-color:#%06lX;",
                          right ? "solid" : "none", bottom ? "solid" : "none", right ? int(colRule) : 0,
                          bottom ? int(rowRule) : 0, (unsigned long)(bc >> 8));
            css += b;
        } else {
            css += "border-style:none;";
        }
        css += "border-collapse:collapse;";
        if (!css.empty() && tag.size() + css.size() + 9 < 999) tag += " style=\"" + css + "\"";
        tag += ">";
        (void)OutputTag(tag, false, false);
        column_ = 0;
        cellOpen_ = true;
        (void)tables_->NextCell(colSpan, rowSpan);
    }
    skipCount_ = uint64_t(runLength < 0 ? 0 : runLength);
    return -1;
}

void CDTTextHTML::CloseTables() {
    while (tables_ && tables_->Depth() > 0) {
        if (cellOpen_) CloseCell();
        if (rowOpen_) {
            (void)OutputTag("</tr>", 5, false, true);
            rowOpen_ = false;
        }
        CloseRowGroup();
        (void)OutputTag("</table>", 8, false, false);
        CloseTableWrapper(tables_->Depth() == 1);
        tables_->Pop(nullptr);
        if (tables_->Depth() > 0) rowOpen_ = cellOpen_ = true;
    }
    breakPending_ = false;
}
