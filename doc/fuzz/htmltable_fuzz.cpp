// Table and list markup, built from the input bytes, read by the HTML reader into the
// styled-text writer; the stored document is read back and every table in it must be a
// rectangular grid (rows x columns cells and a closing cell), whatever spans, short rows,
// nesting and stray tags the markup held. No read or write out of bounds, no leak, every input
// ends within a bounded grid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "doc/dtmg.h"
#include "doc/htmlparser.h"
#include "doc/styleddoc.h"

namespace {

class KeepDocBuf : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* d, uint64_t n) override {
        if (d) text.append(static_cast<const char*>(d), n);
        return 0;
    }
    DocStatus DocEditData(const void* d, uint64_t n) override {
        if (d) doc.assign(static_cast<const char*>(d), n);
        return 0;
    }
    std::string text, doc;
};

// Counts the cells of each table the stored document holds.
class GridCheck : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char*, uint64_t) override { return 0; }
    int32_t Table(int32_t, const uint8_t*, const uint8_t* rec, int32_t) override {
        if (!rec) abort();
        open.push_back({int64_t(DocRecGet32(rec, 0)) * DocRecGet32(rec, 4), 0});
        return 0;
    }
    int32_t TableCell(int32_t, const uint8_t*, const uint8_t* cell, int32_t*) override {
        if (open.empty() || !cell) abort();  // a cell outside any table
        if (DocRecGet16(cell, 0) & 0x40) {
            if (open.back().cells != open.back().slots) abort();  // not rows x columns
            open.pop_back();
        } else {
            ++open.back().cells;
        }
        return -1;
    }
    struct Open {
        int64_t slots, cells;
    };
    std::vector<Open> open;
};

const char* const kTags[] = {
    "<table>", "</table>", "<tr>", "</tr>", "<td>", "</td>", "<th>", "</th>", "<caption>", "</caption>",
    "<thead>", "<tbody>", "</tbody>", "<tfoot>", "<col>", "<colgroup>", "<ul>", "</ul>", "<ol>", "</ol>",
    "<li>", "</li>", "<dl>", "</dl>", "<dt>", "<dd>", "</dd>", "<menu>", "</dir>", "x", " y ", "<b>", "</b>",
    "<p>", "<br>", "<div>", "</div>", "<a href=u>", "</a>", "<font color=red>", "</font>", "&amp;",
};
const char* const kNumbers[] = {"0", "-1", "1", "2", "3", "7", "32767", "1000000000", "x", ""};
const char* const kAttrs[] = {"colspan", "rowspan", "repeat", "width", "start", "value", "border", "cols"};
const char* const kParams[] = {"<td %s=%s>", "<th %s=%s>", "<col %s=%s>", "<tr align=right %s=%s>",
                               "<table %s=%s>", "<ol %s=%s>", "<li %s=%s>", "<td %s=%s%%>"};

}  // namespace

// Input: each byte picks a tag or text; a byte with the high bit set, and the byte after it,
// make a tag with a numeric attribute.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string html;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if ((b & 0x80) && i + 1 < size) {
            const uint8_t n = data[++i];
            char t[96];
            std::snprintf(t, sizeof t, kParams[b & 7], kAttrs[(b >> 3) & 7], kNumbers[n % 10]);
            html += t;
        } else {
            html += kTags[b % (sizeof kTags / sizeof kTags[0])];
        }
    }
    KeepDocBuf sink;
    CDTMG writer;
    writer.SetSrcCharSet(65001);
    writer.SetDstCharSet(65001);
    if (writer.IOutboundTranslator(&sink, nullptr, nullptr, nullptr) != 0) abort();
    {
        HTMLParser parser(&writer);
        if (!parser.Init()) abort();
        parser.codePage = 65001;
        parser.tableModel.SetCellLimit(20000);
        (void)parser.Parse(html.data(), html.size());
        (void)parser.Parse(nullptr, 0);
        if (parser.tableModel.Depth() != 0) abort();  // every table closed at the end
    }
    if (writer.Body(nullptr, 0) != 0) return 0;
    GridCheck check;
    CDTMG reader;
    if (reader.IInboundTranslator(&check, nullptr, nullptr, nullptr) != 0) abort();
    reader.SetSrcCharSet(65001);
    reader.SetDstCharSet(65001);
    if (!sink.doc.empty()) {
        if (reader.DocEditData(sink.doc.data(), sink.doc.size()) != 0) return 0;
        if (reader.DocEditData(nullptr, 0) != 0) return 0;
    }
    if (!sink.text.empty()) (void)reader.BodyData(sink.text.data(), sink.text.size());
    (void)reader.BodyData(nullptr, 0);
    if (!check.open.empty()) abort();  // a table without its closing cell
    return 0;
}
