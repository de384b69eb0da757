// The URL detector over a corpus of running text (doc/tests/data/url_corpus.txt): schemes, bare
// hosts, mail addresses, brackets, trailing punctuation and Shift_JIS text, each line with the
// answer the detection rules give.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "doc/urldetect.h"

namespace {

struct Line {
    int number;
    uint16_t cp;
    bool noSpaces;
    std::string text, expected;
};

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Line> LoadCorpus() {
    std::vector<Line> lines;
    std::ifstream in(ZR_SOURCE_DIR "/doc/tests/data/url_corpus.txt", std::ios::binary);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        ++n;
        if (l.empty() || l[0] == '#') continue;
        std::vector<std::string> f;
        size_t pos = 0;
        for (int k = 0; k < 3; ++k) {
            size_t t = l.find('\t', pos);
            if (t == std::string::npos) break;
            f.push_back(l.substr(pos, t - pos));
            pos = t + 1;
        }
        f.push_back(l.substr(pos));
        if (f.size() != 4) {
            ADD_FAILURE() << "line " << n << " is malformed";
            continue;
        }
        lines.push_back({n, uint16_t(std::stoi(f[0])), f[1] == "1", Unescape(f[2]), Unescape(f[3])});
    }
    return lines;
}

class Recorder : public CURLDetector {
public:
    Recorder(int32_t mode, bool noSpaces) : CURLDetector(mode, noSpaces) {}
    void HandleChar(uint8_t b) override { out += char(b); }
    void HandleURL(const char* u) override { out += std::string("{U:") + u + "}"; }
    void HandleMailAddr(const char* m) override { out += std::string("{M:") + m + "}"; }
    void FoundURL(uint64_t s, uint64_t n) override { found.push_back({s, n}); }
    void FoundMailAddr(uint64_t s, uint64_t n) override { found.push_back({s, n}); }
    std::string out;
    std::vector<std::pair<uint64_t, uint64_t>> found;
};

// Where the marked URLs and addresses of an expected output lie in the text.
std::vector<std::pair<uint64_t, uint64_t>> Marked(const std::string& expected, std::string* plain,
                                                  std::string* reports) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < expected.size();) {
        if (expected.compare(i, 3, "{U:") == 0 || expected.compare(i, 3, "{M:") == 0) {
            const size_t end = expected.find('}', i + 3);
            const std::string inner = expected.substr(i + 3, end - i - 3);
            spans.push_back({plain->size(), inner.size()});
            *plain += inner;
            *reports += expected.substr(i, end - i + 1);
            i = end + 1;
        } else {
            *plain += expected[i++];
        }
    }
    return spans;
}

}  // namespace

TEST(URLCorpus, EveryLineGivesItsAnswer) {
    const auto corpus = LoadCorpus();
    ASSERT_GE(corpus.size(), 500u);
    int found = 0, plain = 0;
    for (const auto& c : corpus) {
        SCOPED_TRACE("corpus line " + std::to_string(c.number) + ": " + c.text);
        std::string text, reports;
        const auto spans = Marked(c.expected, &text, &reports);
        // Markers aside, the expected output is the text itself: every byte passes exactly once.
        ASSERT_EQ(c.text, text);
        (spans.empty() ? plain : found)++;

        // Text mode, fed whole and byte by byte.
        for (size_t piece : {c.text.size() + 1, size_t(1)}) {
            Recorder d(1, c.noSpaces);
            d.SetCharSet(c.cp);
            for (size_t i = 0; i < c.text.size(); i += piece)
                d.Detect(c.text.data() + i, std::min(piece, c.text.size() - i));
            d.Detect(nullptr, 0);
            EXPECT_EQ(c.expected, d.out);
            EXPECT_EQ(spans, d.found) << "reported positions";
        }
        // Report-only mode: the same URLs and addresses at the same places, and nothing else.
        Recorder r(0, c.noSpaces);
        r.SetCharSet(c.cp);
        r.Detect(c.text.data(), c.text.size());
        r.Detect(nullptr, 0);
        EXPECT_EQ(reports, r.out);
        EXPECT_EQ(spans, r.found);
    }
    // The corpus is a mix of both outcomes.
    EXPECT_GE(found, 300);
    EXPECT_GE(plain, 60);
}
