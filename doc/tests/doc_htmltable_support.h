// HTML read into styled text and the tables of that styled text read back as grids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "doc/dtmg.h"
#include "doc/htmlparser.h"
#include "doc/styleddoc.h"
#include "doc_write_support.h"

namespace doctest {

// A table as the styled text holds it: its format and its cells in run order.
struct StyledTable {
    int32_t rows = 0, cols = 0;
    uint32_t width = 0;
    std::vector<uint32_t> colWidths;
    struct Cell {
        uint16_t flags = 0;
        int16_t colspan = 0, rowspan = 0;
    };
    std::vector<Cell> cells;  // the closing cell last
    int32_t depth = 0;        // tables open around it
    std::string caption;
};

// Records the tables and cells a styled-text reader sends.
class TableGridRecorder : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char* t, uint64_t n) override {
        if (t) text.append(t, n);
        return 0;
    }
    int32_t Table(int32_t, const uint8_t*, const uint8_t* rec, int32_t) override {
        StyledTable t;
        if (rec) {
            t.rows = DocRecGet32(rec, 0);
            t.cols = DocRecGet32(rec, 4);
            t.width = uint32_t(DocRecGet32(rec, 8));
            for (int32_t c = 0; c < t.cols && c < 100000; ++c)
                t.colWidths.push_back(uint32_t(DocRecGet32(rec, 12 + 4 * uint32_t(c))));
        }
        t.depth = int32_t(open.size());
        t.caption.swap(caption);
        tables.push_back(t);
        open.push_back(tables.size() - 1);
        return 0;
    }
    int32_t TableCell(int32_t, const uint8_t*, const uint8_t* cell, int32_t*) override {
        if (open.empty() || !cell) {
            ++strayCells;
            return -1;
        }
        StyledTable::Cell c{uint16_t(DocRecGet16(cell, 0)), DocRecGet16(cell, 2), DocRecGet16(cell, 4)};
        tables[open.back()].cells.push_back(c);
        if (c.flags & 0x40) open.pop_back();
        return -1;
    }
    void TableCaption(const char* t) override { caption = t ? t : ""; }
    void NumSpec(const tNumSpec& s, const char*, int32_t) override { numSpecs.push_back(s); }
    std::vector<StyledTable> tables;  // in the order their Table events came
    std::vector<size_t> open;
    std::vector<tNumSpec> numSpecs;
    std::string text;
    std::string caption;  // for the next table
    int strayCells = 0;
};

// HTML read by the HTML reader into a styled-text writer.
struct HtmlToStyled {
    explicit HtmlToStyled(const std::string& html, int64_t cellLimit = 0) {
        HTMLParser p(&w.mg);
        initOK = p.Init();
        if (!initOK) return;
        if (cellLimit > 0) p.tableModel.SetCellLimit(cellLimit);
        p.codePage = 65001;
        status = p.Parse(html.data(), html.size());
        if (status == 0) status = p.Parse(nullptr, 0);
        errors = p.GetParseErrors();
        if (status == 0) status = w.End();
    }
    // The tables of the stored document, read back through a styled-text reader.
    int32_t Replay(TableGridRecorder* r) const {
        r->SetSrcCharSet(65001);
        r->SetDstCharSet(65001);
        return ReplayStyled(w.sink.doc, w.sink.text, r);
    }
    StyledWriter w;
    bool initOK = false;
    int32_t status = 0;
    uint32_t errors = 0;
};

}  // namespace doctest
