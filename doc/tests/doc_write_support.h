// Helpers for the writing-side tests: a sink that keeps the text and the stored styled-text
// block, and a partner that writes down the events it receives.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "doc/dtmg.h"
#include "doc/translator.h"

namespace doctest {

// Keeps the text, the stored block and the end calls a writer sends.
class StyledSink : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override {
        ++writes;
        if (!data) {
            ++textEnds;
            return 0;
        }
        maxWrite = std::max<uint64_t>(maxWrite, len);
        text.append(static_cast<const char*>(data), len);
        return 0;
    }
    DocStatus DocEditData(const void* data, uint64_t len) override {
        if (!data) {
            ++docEnds;
            return 0;
        }
        doc.assign(static_cast<const char*>(data), len);
        return 0;
    }
    std::string text, doc;
    int writes = 0, textEnds = 0, docEnds = 0;
    uint64_t maxWrite = 0;
};

// Writes each event as one line.
class EventLog : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char* t, uint64_t n) override {
        if (!t) {
            ev.push_back("End");
            return 0;
        }
        ev.push_back("Body " + std::string(t, n));
        return 0;
    }
    void Font(const char* n) override { ev.push_back(std::string("Font ") + (n ? n : "")); }
    void Size(int16_t s) override { ev.push_back("Size " + std::to_string(s)); }
    void Face(int16_t f) override {
        char b[16];
        std::snprintf(b, sizeof b, "Face %x", unsigned(uint16_t(f) & faceMask));
        ev.push_back(b);
    }
    void Colour(uint16_t r, uint16_t g, uint16_t b) override {
        ev.push_back("Colour " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
    }
    void Link(int32_t len, const char* d, const char*, const char*, int16_t) override {
        ev.push_back("Link " + std::to_string(len) + " " + (d ? d : ""));
    }
    void Marker(int32_t len, const char* n) override { ev.push_back("Marker " + std::to_string(len) + " " + n); }
    void NumSpec(const tNumSpec& n, const char*, int32_t) override {
        ev.push_back("NumSpec " + std::to_string(n.listType));
    }
    int32_t Object(const tObjectInfo& o) override {
        ev.push_back(std::string("Object ") + (o.name ? o.name : "") + " " + std::to_string(o.width) + "x" +
                     std::to_string(o.height));
        return 0;
    }
    void ImageRef(const char* src, int32_t, int32_t) override { ev.push_back(std::string("ImageRef ") + src); }

    std::string Text() const {
        std::string t;
        for (const auto& e : ev)
            if (e.rfind("Body ", 0) == 0) t += e.substr(5);
        return t;
    }
    // The text with the face in force before each character: "[1]ab[0]c".
    std::string FacedText() const {
        std::string t, face = "0";
        std::string shown;
        for (const auto& e : ev) {
            if (e.rfind("Face ", 0) == 0) face = e.substr(5);
            if (e.rfind("Body ", 0) == 0) {
                if (shown != face) {
                    t += "[" + face + "]";
                    shown = face;
                }
                t += e.substr(5);
            }
        }
        return t;
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : ev) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> ev;
    uint16_t faceMask = 0xFFFF;  // face bits written down
};

// A styled-text writer on a sink, set up for UTF-8 in and out.
struct StyledWriter {
    explicit StyledWriter(uint16_t src = 65001, uint16_t dst = 65001) {
        mg.SetSrcCharSet(src);
        mg.SetDstCharSet(dst);
        status = mg.IOutboundTranslator(&sink, nullptr, nullptr, nullptr);
    }
    int32_t Text(const std::string& t) { return mg.Body(t.data(), t.size()); }
    int32_t End() { return mg.Body(nullptr, 0); }
    CDTMG mg;
    StyledSink sink;
    int32_t status = 0;
};

// Reads a stored block and its text back into events.
inline int32_t ReplayStyled(const std::string& doc, const std::string& text, CDocTranslator* partner) {
    CDTMG reader;
    int32_t rc = reader.IInboundTranslator(partner, nullptr, nullptr, nullptr);
    if (rc) return rc;
    reader.SetSrcCharSet(65001);
    reader.SetDstCharSet(65001);
    if (!doc.empty()) {
        rc = reader.DocEditData(doc.data(), doc.size());
        if (rc == 0) rc = reader.DocEditData(nullptr, 0);
        if (rc) return rc;
    }
    if (!text.empty())
        if ((rc = reader.BodyData(text.data(), text.size()))) return rc;
    return reader.BodyData(nullptr, 0);
}

}  // namespace doctest
