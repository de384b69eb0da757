// The test's own HTML pages (doc/tests/data/html_pages, in the shapes HTML takes in mail and on
// the web) read by the HTML reader: its words, in order, are the words html5lib finds in the
// same pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "doc/htmlparser.h"
#include "doc_html_support.h"

namespace {

// The text of the reader's Body events without the placeholders written for objects (link
// destinations, name anchors, pictures, rules and page breaks).
class PlaceholderFreeText : public CDocTranslator {
public:
    PlaceholderFreeText() {
        SetSrcCharSet(65001);
        SetDstCharSet(65001);
    }
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char* t, uint64_t n) override {
        for (uint64_t i = 0; t && i < n; ++i) {
            if (skip > 0) {
                --skip;
                continue;
            }
            text.push_back(t[i]);
        }
        return 0;
    }
    void Link(int32_t n, const char*, const char*, const char*, int16_t) override { skip += n; }
    void Marker(int32_t n, const char*) override { skip += n; }
    int32_t Object(const tObjectInfo& o) override {
        if (o.runLength > 0) skip += o.runLength;
        return 0;
    }
    void Rule(int32_t n, int16_t, int16_t, int16_t, uint32_t, uint32_t, int16_t) override { skip += n; }
    void PageBreak(int32_t n) override { skip += n; }
    std::string text;
    int64_t skip = 0;
};

std::string ReadWholeFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> WordLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

}  // namespace

TEST(HTMLWords, PagesReadAsHtml5libReadsThem) {
    char dir[] = "/tmp/zr_html_words_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    int rc = 0;
    const std::string script = std::string(ZR_SOURCE_DIR) + "/doc/tests/data/html_words.py";
    const std::string count = doctest::RunCapture("/usr/bin/python3 " + script + " corpus " + dir + " 2>&1", &rc);
    ASSERT_EQ(0, rc) << count;
    const int pages = std::atoi(count.c_str());
    EXPECT_GE(pages, 10) << "too few pages found to compare";
    for (int i = 0; i < pages; ++i) {
        char base[64];
        std::snprintf(base, sizeof base, "%s/%03d", dir, i);
        const std::string html = ReadWholeFile(std::string(base) + ".html");
        PlaceholderFreeText out;
        {
            HTMLParser p(&out);
            ASSERT_TRUE(p.Init());
            p.codePage = 65001;
            // Blocks of 4 KB, as a mail decoder hands them over.
            for (size_t off = 0; off < html.size(); off += 4096)
                ASSERT_EQ(0, p.Parse(html.data() + off, std::min<size_t>(4096, html.size() - off)));
            ASSERT_EQ(0, p.Parse(nullptr, 0));
        }
        std::ofstream f(std::string(base) + ".ours", std::ios::binary);
        f << out.text;
    }
    const std::string split =
        doctest::RunCapture("/usr/bin/python3 " + script + " split " + dir + " " + std::to_string(pages) + " 2>&1", &rc);
    ASSERT_EQ(0, rc) << split;
    size_t totalWords = 0;
    for (int i = 0; i < pages; ++i) {
        char base[64];
        std::snprintf(base, sizeof base, "%s/%03d", dir, i);
        const std::vector<std::string> want = WordLines(ReadWholeFile(std::string(base) + ".words"));
        const std::vector<std::string> got = WordLines(ReadWholeFile(std::string(base) + ".ourwords"));
        totalWords += want.size();
        size_t k = 0;
        while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
        if (k < got.size() || k < want.size()) {
            std::string ctxGot, ctxWant;
            for (size_t j = k > 3 ? k - 3 : 0; j < k + 4; ++j) {
                if (j < got.size()) ctxGot += got[j] + " ";
                if (j < want.size()) ctxWant += want[j] + " ";
            }
            ADD_FAILURE() << base << ".html: words differ at " << k << " of " << want.size() << "\n ours:     " << ctxGot
                          << "\n html5lib: " << ctxWant;
        }
    }
    EXPECT_GT(totalWords, 10000u) << "too few words to compare";
    for (const char* ext : {".html", ".words", ".ours", ".ourwords"})
        for (int i = 0; i < pages; ++i) {
            char path[96];
            std::snprintf(path, sizeof path, "%s/%03d%s", dir, i, ext);
            std::remove(path);
        }
    rmdir(dir);
}
