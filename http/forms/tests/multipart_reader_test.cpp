// The multipart reader over bodies cut at every byte position and fed a byte at a time: each cut
// gives the same parts, headers and content as the body written by hand says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/forms/multipart_reader.h"

namespace {

struct SeenPart {
    std::string disposition, name, fileName, contentType, content;
    bool hasFileName = false;
    bool ended = false, complete = false;
};

class RecordingSink : public MultipartSink {
  public:
    ZPErr PartBegin(const MultipartPart& p, bool* take) override {
        SeenPart s;
        s.disposition = p.disposition;
        s.name = p.name;
        s.fileName = p.fileName;
        s.hasFileName = p.hasFileName;
        s.contentType = p.contentType;
        parts.push_back(s);
        *take = p.name != "skipme";
        return 0;
    }
    ZPErr PartBytes(const char* d, size_t n) override {
        if (parts.empty() || parts.back().ended) return 9999;  // bytes outside of a part
        parts.back().content.append(d, n);
        return 0;
    }
    ZPErr PartEnd(bool complete) override {
        if (parts.empty() || parts.back().ended) return 9998;
        parts.back().ended = true;
        parts.back().complete = complete;
        return 0;
    }
    std::vector<SeenPart> parts;
};

struct Expected {
    const char* name;
    const char* fileName;  // null: no filename parameter
    std::string content;
    bool complete;
    const char* contentType = "";
};

struct Case {
    const char* title;
    std::string body;
    std::vector<Expected> parts;
    bool closed;
};

const std::string B = "----zrB0und4ry";

std::vector<Case> Cases() {
    const std::string bin = std::string("\x00\x01\r\n--", 7) + "--zrB0und" + "\r\n-" + "\r" + "\r\n--" + B + "X\r\n" +
                            std::string("\xff\r", 2);
    return {
        {"two fields and a file",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"To\"\r\n\r\nann@example.com\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"Body\"\r\n\r\nline one\r\nline two\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"Attachment\"; filename=\"a.bin\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" + bin + "\r\n--" + B + "--\r\n",
         {{"To", nullptr, "ann@example.com", true},
          {"Body", nullptr, "line one\r\nline two", true},
          {"Attachment", "a.bin", bin, true, "application/octet-stream"}},
         true},
        {"preamble and epilogue dropped",
         "This is the preamble.\r\n--" + B + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--" + B +
             "--\r\nepilogue --" + B + "\r\nContent-Disposition: form-data; name=\"y\"\r\n\r\n2\r\n",
         {{"x", nullptr, "1", true}},
         true},
        {"closing boundary without its line end",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--" + B + "--",
         {{"x", nullptr, "v", true}},
         true},
        {"body ends right behind the boundary",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--" + B,
         {{"x", nullptr, "v", true}},
         true},
        {"blanks behind a boundary",
         "--" + B + " \t\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n--" + B + "  --\r\n",
         {{"x", nullptr, "v", true}},
         true},
        {"part without its closing boundary",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"Attachment\"; filename=\"cut.txt\"\r\n\r\nabc\r\n--",
         {{"x", nullptr, "1", true}, {"Attachment", "cut.txt", "abc\r\n--", false}},
         false},
        {"empty parts and an empty file name",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"Attachment\"; filename=\"\"\r\n\r\n\r\n--" + B + "--\r\n",
         {{"a", nullptr, "", true}, {"Attachment", "", "", true}},
         true},
        {"folded header, escaped quote, part passed over",
         "--" + B + "\r\nContent-Disposition: form-data;\r\n name=\"f\"; filename=\"say \\\"hi\\\".txt\"\r\n\r\nq\r\n--" +
             B + "\r\nContent-Disposition: form-data; name=\"skipme\"\r\n\r\nnot handed\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\n--" + B + "x\r\n--" + B + "--\r\n",
         {{"f", "say \"hi\".txt", "q", true}, {"skipme", nullptr, "", true}, {"z", nullptr, "--" + B + "x", true}},
         true},
        {"boundary text inside a line is content",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nab--" + B + "\r\n--" + B + "--\r\n",
         {{"t", nullptr, "ab--" + B, true}},
         true},
    };
}

std::string Check(const RecordingSink& sink, const Case& c, bool closed) {
    if (sink.parts.size() != c.parts.size())
        return "parts " + std::to_string(sink.parts.size()) + " instead of " + std::to_string(c.parts.size());
    for (size_t i = 0; i < c.parts.size(); i++) {
        const SeenPart& s = sink.parts[i];
        const Expected& e = c.parts[i];
        const std::string at = "part " + std::to_string(i) + ": ";
        if (s.name != e.name) return at + "name " + s.name;
        if (s.hasFileName != (e.fileName != nullptr)) return at + "filename presence";
        if (e.fileName && s.fileName != e.fileName) return at + "filename " + s.fileName;
        if (s.contentType != e.contentType) return at + "type " + s.contentType;
        if (s.content != e.content) return at + "content [" + s.content + "]";
        if (!s.ended || s.complete != e.complete) return at + "end";
    }
    if (closed != c.closed) return "closing boundary";
    return "";
}

TEST(MultipartReader, BodiesCutAtEveryBytePosition) {
    for (const Case& c : Cases()) {
        for (size_t cut = 0; cut <= c.body.size(); cut++) {
            RecordingSink sink;
            MultipartReader reader(B, sink);
            ASSERT_EQ(reader.Take(c.body.data(), cut), 0) << c.title << " cut " << cut;
            ASSERT_EQ(reader.Take(c.body.data() + cut, c.body.size() - cut), 0) << c.title << " cut " << cut;
            ASSERT_EQ(reader.Finish(), 0) << c.title << " cut " << cut;
            EXPECT_EQ(Check(sink, c, reader.SawClosingBoundary()), "") << c.title << " cut at " << cut;
        }
        RecordingSink sink;
        MultipartReader reader(B, sink);
        for (char ch : c.body) ASSERT_EQ(reader.Take(&ch, 1), 0) << c.title;
        ASSERT_EQ(reader.Finish(), 0);
        EXPECT_EQ(Check(sink, c, reader.SawClosingBoundary()), "") << c.title << " a byte at a time";
    }
}

TEST(MultipartReader, HeadersBeyondTheirBoundAreRefused) {
    RecordingSink sink;
    MultipartReader reader(B, sink);
    const std::string head = "--" + B + "\r\nContent-Disposition: form-data; name=\"";
    ASSERT_EQ(reader.Take(head.data(), head.size()), 0);
    const std::string run(4096, 'n');
    ZPErr r = 0;
    for (int i = 0; i < 8 && r == 0; i++) r = reader.Take(run.data(), run.size());
    EXPECT_EQ(r, kMultipartBadHeaders);

    RecordingSink sink2;
    MultipartReader many(B, sink2);
    std::string lines = "--" + B + "\r\n";
    for (int i = 0; i < 2000; i++) lines += "X-Filler: 0123456789\r\n";
    EXPECT_EQ(many.Take(lines.data(), lines.size()), kMultipartBadHeaders);
}

TEST(MultipartReader, HoldsNoMoreThanABoundaryOfAFilePart) {
    // A large file part streams through: the sink sees every byte, in pieces, and nothing more.
    struct Counting : MultipartSink {
        ZPErr PartBegin(const MultipartPart&, bool* take) override { return *take = true, 0; }
        ZPErr PartBytes(const char*, size_t n) override {
            bytes += n;
            biggest = std::max(biggest, n);
            return 0;
        }
        ZPErr PartEnd(bool c) override { return complete = c, 0; }
        size_t bytes = 0, biggest = 0;
        bool complete = false;
    } sink;
    MultipartReader reader(B, sink);
    const std::string head = "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
    ASSERT_EQ(reader.Take(head.data(), head.size()), 0);
    const std::string piece(16385, '\r');  // every byte may start a boundary
    for (int i = 0; i < 64; i++) ASSERT_EQ(reader.Take(piece.data(), piece.size()), 0);
    const std::string tail = "\r\n--" + B + "--\r\n";
    ASSERT_EQ(reader.Take(tail.data(), tail.size()), 0);
    ASSERT_EQ(reader.Finish(), 0);
    EXPECT_EQ(sink.bytes, 64u * 16385u);
    EXPECT_LE(sink.biggest, 16385u + B.size() + 8);
    EXPECT_TRUE(sink.complete);
}

TEST(MultipartReader, SinkFailureStopsTheReading) {
    struct Refusing : MultipartSink {
        ZPErr PartBegin(const MultipartPart&, bool* take) override { return *take = true, 0; }
        ZPErr PartBytes(const char*, size_t) override { return 1002; }
        ZPErr PartEnd(bool) override { return 0; }
    } sink;
    MultipartReader reader(B, sink);
    const std::string body = "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n--" + B + "--";
    EXPECT_EQ(reader.Take(body.data(), body.size()), 1002);
}

TEST(MultipartReader, BoundaryAndParameters) {
    struct Row {
        const char* value;
        const char* param;
        bool found;
        const char* expect;
    };
    const Row rows[] = {
        {"multipart/form-data; boundary=abc", "boundary", true, "abc"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=\"a b;c\"", "boundary", true, "a b;c"},
        {"form-data; filename=\"x.txt\"; name=\"Attachment\"", "name", true, "Attachment"},
        {"form-data; filename=\"x.txt\"", "name", false, ""},
        {"form-data; name=\"a\\\\b\"", "name", true, "a\\b"},
        {"form-data; name=", "name", true, ""},
        {"multipart/form-data", "boundary", false, ""},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(MultipartHeaderParam(r.value, r.param, &out), r.found) << r.value;
        if (r.found) EXPECT_EQ(out, r.expect) << r.value;
    }
}

TEST(MultipartReader, DetectNextBoundaryAndGetALine) {
    const std::string b = "XY";
    struct Row {
        std::string data;
        long at;  // -1 none
    };
    const Row rows[] = {
        {"--XY\r\n", 0},       {"-", 0},         {"ab\r\n--XY", 2}, {"ab\r\n--X", 2}, {"ab\r\n-", 2},
        {"ab\r", 2},           {"ab\r\n--Z\r", 7}, {"ab\r\n--ZZZ", -1}, {"--XZ", -1}, {"plain", -1},
    };
    for (const Row& r : rows) {
        const char* got = DetectNextBoundary(r.data.data(), r.data.size(), b.data(), b.size());
        EXPECT_EQ(got ? long(got - r.data.data()) : -1L, r.at) << r.data;
    }
    const std::string text = "one\r\ntwo\rthree\nfour";
    const char* p = text.data();
    const char* end = p + text.size();
    char line[8];
    bool partial = false, overflow = false;
    EXPECT_EQ(GetALine(&p, end, line, 7, &partial, &overflow), 3u);
    EXPECT_STREQ(line, "one");
    EXPECT_FALSE(partial);
    EXPECT_EQ(GetALine(&p, end, line, 7, &partial, &overflow), 3u);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(GetALine(&p, end, line, 7, &partial, &overflow), 7u);
    EXPECT_STREQ(line, "three\nf");
    EXPECT_TRUE(overflow);
    EXPECT_EQ(GetALine(&p, end, line, 7, &partial, &overflow), 3u);
    EXPECT_STREQ(line, "our");
    EXPECT_TRUE(partial);
}

}  // namespace
