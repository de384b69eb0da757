// A partner translator that records the formatting events the HTML reader sends it, for tests
// that compare event traces.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "doc/htmlparser.h"
#include "doc/translator.h"

namespace doctest {

// Turns each formatting call into one line of text in ev, in the order of arrival, so two readings
// can be compared as lists of strings. Null names print as a dash, which keeps them apart from
// empty ones.
class HtmlRecorder : public CDocTranslator {
public:
    HtmlRecorder(uint16_t src = 65001, uint16_t dst = 65001) {
        SetSrcCharSet(src);
        SetDstCharSet(dst);
    }
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    // A null pointer ends the document and leaves no event. Text that directly follows text is put
    // inside the previous event's closing quote, so "ab" and "cd" become one "abcd" and the trace
    // does not depend on how the reader splits its output; chunks keeps the separate calls.
    int32_t Body(const char* text, uint64_t len) override {
        if (!text) return 0;
        chunks.emplace_back(text, len);
        // The page is read at the time of the call, because the reader may change it between
        // chunks.
        chunkPages.push_back(SrcCharSet());
        if (!ev.empty() && ev.back().rfind("\"", 0) == 0 && ev.back().back() == '"')
            ev.back().insert(ev.back().size() - 1, std::string(text, len));
        else
            ev.push_back("\"" + std::string(text, len) + "\"");
        text_.append(text, len);
        // The text is recorded before this status goes back, so a test that forces a failure still
        // sees the chunk that met it.
        return failBody;
    }
    void Font(const char* name) override { Add("Font " + std::string(name ? name : "")); }
    void Size(int16_t s) override { Add("Size " + std::to_string(s)); }
    void Face(int16_t f) override { Add("Face " + std::to_string(uint16_t(f))); }
    void Colour(uint16_t r, uint16_t g, uint16_t b) override { Add(Fmt("Colour %d,%d,%d", r, g, b)); }
    // The casts print 0xFFFF as -1, so an unset colour is easy to spot in a trace.
    void BackgroundColour(uint16_t r, uint16_t g, uint16_t b) override {
        Add(Fmt("Bg %d,%d,%d", int16_t(r), int16_t(g), int16_t(b)));
    }
    void Justification(int16_t j) override { Add("Just " + std::to_string(j)); }
    void Margins(int16_t l, int16_t r) override { Add(Fmt("Margins %d,%d", l, r)); }
    void Indents(int16_t f, int16_t l, int16_t r) override { Add(Fmt("Indents %d,%d,%d", f, l, r)); }
    void Tabstops(const int16_t*, int32_t n) override { Add("Tabs " + std::to_string(n)); }
    void ParaSpacing(int16_t s) override { Add("ParaSpacing " + std::to_string(s)); }
    void LineSpacing(int16_t s) override { Add("LineSpacing " + std::to_string(s)); }
    void HiddenText() override { Add("Invisible"); }
    // The four bytes of the type code print as characters, with 0 for no type. The index is handed
    // back by writing through the const reference, so the caller's object must not itself be
    // const.
    int32_t Object(const tObjectInfo& o) override {
        char type[5] = {char(o.typeCode >> 24), char(o.typeCode >> 16), char(o.typeCode >> 8), char(o.typeCode), 0};
        // The strings are added outside Fmt, whose buffer would cut long names and titles.
        Add(Fmt("Object %d,", o.runLength) + (o.name ? o.name : "-") + "," + (o.title ? o.title : "-") + "," +
            (o.typeCode ? type : "0") + Fmt(",%d,%d,%d,%u", o.width, o.height, o.hSpace, o.alignment));
        const_cast<tObjectInfo&>(o).objectIndex = nextObject;
        return objectStatus;
    }
    void Rule(int32_t n, int16_t size, int16_t spacing, int16_t width, uint32_t colour, uint32_t bg,
              int16_t visible) override {
        Add(Fmt("Rule %d,%d,%d,%d,%08X,%08X,%d", n, size, spacing, width, colour, bg, visible));
    }
    void PageBreak(int32_t n) override { Add("PageBreak " + std::to_string(n)); }
    void Link(int32_t n, const char* dest, const char* target, const char* title, int16_t kind) override {
        Add(Fmt("Link %d,", n) + (dest ? dest : "-") + "," + (target ? target : "-") + "," + (title ? title : "-") +
            "," + std::to_string(kind));
    }
    void Marker(int32_t n, const char* name) override { Add(Fmt("Marker %d,", n) + (name ? name : "-")); }
    void ImageRef(const char* src, int32_t w, int32_t h) override {
        Add(std::string("ImageSource ") + (src ? src : "-") + Fmt(",%d,%d", w, h));
    }
    void LinkRef(const char* dest, const char* text) override {
        Add(std::string("LinkSource ") + (dest ? dest : "-") + "," + (text ? text : "-"));
    }
    void DocProperties(const tDocProperties& p, const tObjectInfo*) override {
        Add(Fmt("DocProperties %u,%08X,%d,%d,%d,%d,%d", p.flags, p.background, p.backgroundPicture, p.top, p.left,
                p.bottom, p.right));
    }
    void NumSpec(const tNumSpec& s, const char*, int32_t) override { Add("NumSpec " + std::to_string(s.listType)); }

    // The events after the reader's initial style (which ends with Indents).
    std::vector<std::string> Trace() const {
        // Skips up to and including the first Indents event. A recording without one is returned
        // whole.
        size_t i = 0;
        while (i < ev.size() && ev[i].rfind("Indents", 0) != 0) ++i;
        return i < ev.size() ? std::vector<std::string>(ev.begin() + long(i) + 1, ev.end()) : ev;
    }
    std::string Joined() const {
        std::string s;
        for (const auto& e : Trace()) s += (s.empty() ? "" : " | ") + e;
        return s;
    }

    std::vector<std::string> ev;
    std::vector<std::string> chunks;
    // Parallel to chunks: entry i is the source page in force when chunk i arrived.
    std::vector<uint16_t> chunkPages;
    std::string text_;
    // Any value but 0 is returned from Body.
    int32_t failBody = 0;
    int32_t objectStatus = 0;
    // Written into each object as its index; it does not advance by itself, so a test that needs
    // distinct indexes has to change it.
    int32_t nextObject = 0;

private:
    void Add(std::string e) { ev.push_back(std::move(e)); }
    template <typename... A>
    static std::string Fmt(const char* f, A... a) {
        // Results longer than 255 characters are cut.
        char b[256];
        std::snprintf(b, sizeof b, f, a...);
        return b;
    }
};

// Reads html (in the given pieces) with a fresh reader into rec; the status of the last call.
inline int32_t ReadHtml(HTMLParser* p, const std::vector<std::string>& pieces) {
    // Stops at the first piece that fails, and in that case the null call that ends the document
    // is not made.
    for (const auto& s : pieces)
        if (int32_t st = p->Parse(s.data(), s.size())) return st;
    return p->Parse(nullptr, 0);
}

// The parser holds a pointer to rec, so rec has to stay declared before p: it is built first and
// destroyed last.
struct HtmlReadRun {
    explicit HtmlReadRun(uint16_t src = 65001, uint16_t dst = 65001, uint16_t page = 65001) : rec(src, dst), p(&rec) {
        ok = p.Init();
        // Assigned after Init, so nothing Init does to the page can replace the caller's choice.
        p.codePage = page;
    }
    int32_t Read(const std::string& html) { return ReadHtml(&p, {html}); }
    HtmlRecorder rec;
    HTMLParser p;
    bool ok = false;
};

}  // namespace doctest
