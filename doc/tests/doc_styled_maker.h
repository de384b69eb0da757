// Makes DocEditData blocks for tests from a plain description of their parts. The bytes are
// written here field by field in big-endian order, apart from the code that reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace doctest {

struct StyleDesc {
    int32_t kind = 208;
    int32_t flags = 0;
    int16_t justify = 0;
    int16_t section = -1;
    uint32_t color = 0;
    uint32_t background = 0xFFFFFF00u;
    int16_t leftIndent = 0;
    int16_t face = 0;
    int32_t font = -1;
    int16_t size = 10;
};

struct ObjectDesc {
    int32_t kind = 49;
    int16_t typeIndex = 0;
    int32_t data = -1;
    int32_t comment = -1;
    int32_t height = 0;
    int32_t width = 0;
    int32_t attachment = -1;
    int32_t name = -1;
};

class DocEditMaker {
public:
    // Each adder returns the index of what it added.
    int32_t Record(const std::string& bytes) {
        records_.push_back(bytes);
        return int32_t(records_.size() - 1);
    }
    int32_t String(const std::string& s) { return Record(s + std::string(1, '\0')); }
    int32_t Font(const std::string& name, uint16_t cp = 65001) {
        std::string f;
        Put16(&f, cp);
        Put16(&f, 0);
        Put16(&f, 0);
        Put32(&f, uint32_t(String(name)));
        fonts_.push_back(f);
        return int32_t(fonts_.size() - 1);
    }
    int32_t Style(const StyleDesc& d) {
        styles_.push_back(StyleBytes(d));
        return int32_t(styles_.size() - 1);
    }
    int32_t Object(const ObjectDesc& d) {
        objects_.push_back(ObjectBytes(d));
        return int32_t(objects_.size() - 1);
    }
    // A link object: its three strings and the link record.
    int32_t Link(const std::string& dest, const std::string& target, const std::string& title) {
        std::string rec;
        Put32(&rec, uint32_t(String(dest)));
        Put32(&rec, uint32_t(target.empty() ? -1 : String(target)));
        Put32(&rec, uint32_t(title.empty() ? -1 : String(title)));
        Put16(&rec, 1);
        ObjectDesc d;
        d.kind = 50;
        d.data = Record(rec);
        return Object(d);
    }
    void Section(int32_t numSpecRecord) {
        std::string s;
        Put32(&s, uint32_t(numSpecRecord));
        Put16(&s, 0);
        sections_.push_back(s);
    }
    void Revision(const std::string& sixteen) { revisions_.push_back(sixteen.substr(0, 16) + std::string(16 - std::min<size_t>(16, sixteen.size()), '\0')); }
    void Run(int32_t len, int32_t style = -1, int32_t object = -1) {
        std::string r;
        Put32(&r, uint32_t(len));
        Put32(&r, uint32_t(style));
        Put32(&r, uint32_t(object));
        runs_.push_back(r);
    }
    void Text(const std::string& t) { text_ += t; }
    void DocProperties(int32_t record) { docProps_ = record; }
    void OverlayStyle(int32_t key, const StyleDesc& d) {
        std::string o;
        Put32(&o, uint32_t(key));
        overlayStyles_.push_back(o + StyleBytes(d));
        overlay_ = true;
    }
    void OverlayObject(int32_t key, const ObjectDesc& d) {
        std::string o;
        Put32(&o, uint32_t(key));
        overlayObjects_.push_back(o + ObjectBytes(d));
        overlay_ = true;
    }
    void Trailer(const std::string& t) { trailer_ = t; }

    std::string Build() const {
        std::string recBytes;
        for (const auto& r : records_) {
            Put32(&recBytes, uint32_t(r.size()));
            recBytes += r;
        }
        std::string out;
        Put16(&out, 1);
        Put32(&out, uint32_t(objects_.size()));
        Put32(&out, uint32_t(fonts_.size()));
        Put32(&out, uint32_t(revisions_.size()));
        Put32(&out, uint32_t(sections_.size()));
        Put32(&out, uint32_t(runs_.size()));
        Put32(&out, uint32_t(styles_.size()));
        Put32(&out, uint32_t(records_.size()));
        Put32(&out, uint32_t(recBytes.size()));
        Put32(&out, uint32_t(text_.size()));
        Put16(&out, 0);
        Put32(&out, 0xFFFFFFFFu);
        Put32(&out, uint32_t(docProps_));
        for (const auto* table : {&objects_, &fonts_, &revisions_, &sections_, &styles_, &runs_})
            for (const auto& r : *table) out += r;
        out += recBytes;
        out += text_;
        if (overlay_) {
            Put32(&out, uint32_t(overlayStyles_.size()));
            Put32(&out, uint32_t(overlayObjects_.size()));
            for (const auto& o : overlayObjects_) out += o;
            for (const auto& o : overlayStyles_) out += o;
        }
        out += trailer_;
        return out;
    }

    static void Put16(std::string* s, uint16_t v) {
        s->push_back(char(v >> 8));
        s->push_back(char(v));
    }
    static void Put32(std::string* s, uint32_t v) {
        Put16(s, uint16_t(v >> 16));
        Put16(s, uint16_t(v));
    }

private:
    static std::string StyleBytes(const StyleDesc& d) {
        std::string s;
        Put32(&s, uint32_t(d.kind));
        Put32(&s, uint32_t(d.flags));
        Put32(&s, 0xFFFFFFFFu);
        Put16(&s, 0xFFFF);
        Put16(&s, 0xFFFF);
        Put16(&s, uint16_t(d.justify));
        Put16(&s, uint16_t(d.section));
        Put16(&s, 0xFFFF);
        Put32(&s, d.color);
        Put32(&s, d.background);
        Put16(&s, 0);
        Put16(&s, uint16_t(d.leftIndent));
        Put16(&s, 0);
        Put16(&s, 0);
        Put32(&s, 0xFFFFFFFFu);
        Put16(&s, uint16_t(d.face));
        Put32(&s, uint32_t(d.font));
        Put16(&s, uint16_t(d.size));
        Put16(&s, 1);
        Put16(&s, 990);
        Put16(&s, 5);
        Put16(&s, 4);
        Put16(&s, 1);
        return s;  // 60 bytes
    }
    static std::string ObjectBytes(const ObjectDesc& d) {
        std::string o;
        Put32(&o, uint32_t(d.kind));
        Put16(&o, uint16_t(d.typeIndex));
        Put32(&o, uint32_t(d.data));
        Put32(&o, uint32_t(d.comment));
        Put32(&o, uint32_t(d.height));
        Put32(&o, uint32_t(d.width));
        Put32(&o, uint32_t(d.attachment));
        Put32(&o, uint32_t(d.name));
        Put32(&o, 0);
        return o;  // 34 bytes
    }

    std::vector<std::string> records_, fonts_, styles_, objects_, sections_, revisions_, runs_;
    std::vector<std::string> overlayStyles_, overlayObjects_;
    std::string text_, trailer_;
    int32_t docProps_ = -1;
    bool overlay_ = false;
};

}  // namespace doctest
