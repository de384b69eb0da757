// The page run over compiled templates, some compiled and some written word by word to hold what
// the compiler never writes: bad lengths, runs past the end, jumps anywhere, open constructs.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/object_cache.h"
#include "http/template/compiled_template.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

// A session whose output collects in sndData.
struct Session {
    Session() {
        auto* open = new CHTTPMemStream("");
        open->Hold(true);
        s.stream.reset(open);
        s.sndDiverted = 1;
        s.curOp = opGet;
    }
    CICHTTP s;
};

// Restores the run settings and the tag runner a test changes.
class TemplateRun : public ::testing::Test {
  protected:
    void SetUp() override { fSaved = TemplateGetRunSettings(); }
    void TearDown() override {
        TemplateSetRunSettings(fSaved);
        TemplateSetTagRunner(nullptr);
    }
    TemplateRunSettings fSaved;
};

std::string Compiled(const std::string& text) {
    TemplateCompiler c;
    int32_t status = 0;
    std::string bytes;
    EXPECT_TRUE(c.CompileText(text, "t", nullptr, &status, &bytes));
    return bytes;
}

ZPErr RunBytes(CICHTTP& s, const std::string& bytes, HTTPObjCacheItem* item = nullptr) {
    TemplateRunInput in;
    in.name = "t";
    in.cacheItem = item;
    return RunTemplate(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in);
}

// Words into bytes; the length word is written from the count unless given.
std::string Words(std::vector<uint32_t> words, int64_t lengthWord = -1) {
    words.insert(words.begin(), uint32_t(lengthWord >= 0 ? lengthWord : int64_t(words.size()) * 4));
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

uint32_t TextWord(const char four[5]) {
    uint32_t w;
    memcpy(&w, four, 4);
    return w;
}

// "[tag N:k]" for a tag of code N with k argument bytes.
const char* EchoTag(CICHTTP& s, const TemplateRecord& r, int32_t* cursor, uint8_t, MLItem*) {
    static std::string text;
    text = "[tag " + std::to_string(r.code) + ":" + std::to_string(r.arguments.size()) + " cursor " +
           std::to_string(*cursor) + "]";
    return text.c_str();
}

TEST_F(TemplateRun, CompiledTemplatesToBytes) {
    struct {
        const char* name;
        const char* text;
        const char* out;
    } rows[] = {
        {"empty", "", ""},
        {"text", "hello, world", "hello, world"},
        {"tags without a runner send nothing", "a<X-MG-LOGIN>b<X-MG-FIELD x>c", "abc"},
        {"error text is a comment", "a<X-MG-NOSUCH>b", "a\r\n<!--Unknown X-MG Tag: &quot;NOSUCH&quot;-->\r\nb"},
        {"a name cannot close the comment", "<X-MG-A--->x",
         "\r\n<!--Unknown X-MG Tag: &quot;A- - -&quot;-->\r\nx"},
        {"exec cmd runs nothing", "<!--#exec cmd=\"id\"-->", "SSI: exec/cmd not supported"},
        {"rem region left out", "a<!--#rem secret-->b", "ab"},
    };
    for (const auto& row : rows) {
        Session t;
        EXPECT_EQ(RunBytes(t.s, Compiled(row.text)), 0) << row.name;
        EXPECT_EQ(t.s.sndData, row.out) << "row: " << row.name;
    }
}

TEST_F(TemplateRun, TagsGoToTheRunner) {
    TemplateSetTagRunner(EchoTag);
    Session t;
    EXPECT_EQ(RunBytes(t.s, Compiled("a<X-MG-LOGIN>b<X-MG-FIELD xyz>c")), 0);
    EXPECT_EQ(t.s.sndData, "a[tag 19:0 cursor -1]b[tag 6:8 cursor 0]c");
}

TEST_F(TemplateRun, HandWrittenRecords) {
    const uint32_t A = TextWord("A\0\0\0"), B = TextWord("B\0\0\0"), C = TextWord("C\0\0\0");
    struct {
        const char* name;
        std::string bytes;
        const char* out;
    } rows[] = {
        {"length word 4 and terminator", Words({0}), ""},
        {"jump over a run", Words({1, A, 0x1000000C, 1, B, 1, C, 0}), "AC"},
        {"jump 0 steps on", Words({1, A, 0x10000000, 1, B, 0}), "AB"},
        {"jump -4 steps on", Words({1, A, 0x10FFFFFC, 1, B, 0}), "AB"},
        {"jump before the first record ends", Words({1, A, 0x10FFFFF4, 1, B, 0}), "A"},
        {"jump past the end ends", Words({1, A, 0x10000100, 1, B, 0}), "A"},
        {"jump between words ends", Words({1, A, 0x10000006, 1, B, 0}), "A"},
        {"no terminator: the length word ends it", Words({1, A}), "A"},
        {"text past the end", Words({1, A, 9, B, 0}), "A"},
        {"text past the length word's end", Words({1, A, 1, B, 0}, 12), "A"},
        {"length word past the bytes", Words({1, A, 0}, 400), ""},
        {"length word not whole words", Words({1, A, 0}, 11), ""},
        {"length word below 4", Words({}, 0), ""},
        {"unknown record kind", Words({1, A, 0x40000000, 1, B, 0}), "A"},
        {"SSI record stepped over", Words({1, A, 0x20000206, 4, B, 1, C, 0}), "AC"},
        {"SSI argument past the end", Words({1, A, 0x20000206, 400, 1, B, 0}), "A"},
        {"SSI if still open (-1) is not followed", Words({1, A, 0x2000088A, 0xFFFFFFFF, 8, 4, 0, 1, B, 0}), "A"},
        {"SSI if false jumps to its end", Words({1, A, 0x2000088A, 28, 8, 4, 0, 1, B, 0}), "A"},
        {"SSI if false jumps to the next record", Words({1, A, 0x2000088A, 20, 8, 4, 0, 1, B, 0}), "AB"},
        {"SSI if jumping backwards ends", Words({1, A, 0x2000088A, 0xFFFFFFF8u, 8, 4, 0, 1, B, 0}), "A"},
        {"SSI if jumping past the end ends", Words({1, A, 0x2000088A, 400, 8, 4, 0, 1, B, 0}), "A"},
        {"tag argument list past the end", Words({1, A, 0xC0010006, 64, 1, B, 0}), "A"},
        {"a zero header word ends the records", Words({0, 1, A, 0}), ""},
        {"error text run", Words({0x08000001, TextWord("E\0\0\0"), 1, B, 0}), "\r\n<!--E-->\r\nB"},
        {"error text past the end", Words({0x08000100, 1, B, 0}), ""},
    };
    for (const auto& row : rows) {
        Session t;
        EXPECT_EQ(RunBytes(t.s, row.bytes), 0) << row.name;
        EXPECT_EQ(t.s.sndData, row.out) << "row: " << row.name;
    }
}

TEST_F(TemplateRun, RunLimitsAtTheReadersBound) {
    // A text record of 16384 bytes is sent; one of 16385 ends the walk.
    for (uint32_t n : {16384u, 16385u}) {
        std::vector<uint32_t> words = {n};
        words.resize(1 + (n + 3) / 4, TextWord("xxxx"));
        words.push_back(1);
        words.push_back(TextWord("Z\0\0\0"));
        words.push_back(0);
        Session t;
        EXPECT_EQ(RunBytes(t.s, Words(words)), 0);
        EXPECT_EQ(t.s.sndData.size(), n == 16384 ? 16385u : 0u) << n;
    }
}

TEST_F(TemplateRun, LoopsBackAreBounded) {
    TemplateRunSettings st = TemplateGetRunSettings();
    st.maxBackJumps = 5;
    TemplateSetRunSettings(st);
    Session t;
    // "x", then a jump back to it: 1 + 5 runs of "x" before the bound ends the walk.
    EXPECT_EQ(RunBytes(t.s, Words({1, TextWord("x\0\0\0"), 0x10FFFFF8, 0})), 0);
    EXPECT_EQ(t.s.sndData, "xxxxxx");
}

TEST_F(TemplateRun, FinishedRequestStopsTheRun) {
    TemplateSetTagRunner([](CICHTTP& s, const TemplateRecord&, int32_t*, uint8_t, MLItem*) -> const char* {
        s.curOp = opDone;
        return "done";
    });
    Session t;
    EXPECT_EQ(RunBytes(t.s, Compiled("a<X-MG-LOGOFF>b<X-MG-LOGIN>c")), 0);
    EXPECT_EQ(t.s.sndData, "adone");
}

TEST_F(TemplateRun, ExceptionFlushesTheCachedTemplate) {
    TemplateSetTagRunner([](CICHTTP&, const TemplateRecord&, int32_t*, uint8_t, MLItem*) -> const char* {
        throw std::runtime_error("tag failed");
    });
    HTTPObjCacheItem item;
    Session t;
    EXPECT_EQ(RunBytes(t.s, Compiled("a<X-MG-LOGIN>b"), &item), 0);
    EXPECT_EQ(t.s.sndData, "a");
    EXPECT_TRUE(item.flush);
    // A flushed item is not run again.
    Session again;
    EXPECT_EQ(RunBytes(again.s, Compiled("a"), &item), 0);
    EXPECT_EQ(again.s.sndData, "");
}

TEST_F(TemplateRun, ARunWhoseTemplateChangesMeanwhileFinishes) {
    // The source's change notice marks the cached compiled form to go while a run holds it (a
    // listing's row template, run once a row): the run and the next ones from the same bytes go
    // on to their ends.
    static HTTPObjCacheItem* current;
    HTTPObjCacheItem item;
    current = &item;
    TemplateSetTagRunner([](CICHTTP&, const TemplateRecord&, int32_t*, uint8_t, MLItem*) -> const char* {
        current->flush = true;
        return "[tag]";
    });
    Session t;
    EXPECT_EQ(RunBytes(t.s, Compiled("a<X-MG-LOGIN>b<X-MG-LOGOFF>c"), &item), 0);
    EXPECT_EQ(t.s.sndData, "a[tag]b[tag]c");
    EXPECT_TRUE(item.flush);
    Session next;
    EXPECT_EQ(RunBytes(next.s, Compiled("a<X-MG-LOGIN>b"), &item), 0);
    EXPECT_EQ(next.s.sndData, "a[tag]b");
}

TEST_F(TemplateRun, DamagedTemplateFlushesItsCacheItem) {
    HTTPObjCacheItem item;
    Session t;
    EXPECT_EQ(RunBytes(t.s, Words({1, TextWord("A\0\0\0"), 0}, 400), &item), 0);
    EXPECT_TRUE(item.flush);
    HTTPObjCacheItem other;
    EXPECT_EQ(RunBytes(t.s, Words({1, TextWord("A\0\0\0"), 9, 0}), &other), 0);
    EXPECT_TRUE(other.flush);
    EXPECT_EQ(t.s.sndData, "A");
}

// Runs itself again from every tag: the nesting bound ends it.
const std::string* gSelf = nullptr;
int gRuns = 0;
const char* RunAgain(CICHTTP& s, const TemplateRecord&, int32_t*, uint8_t, MLItem*) {
    gRuns++;
    TemplateRunInput in;
    RunTemplate(s, reinterpret_cast<const uint8_t*>(gSelf->data()), gSelf->size(), in);
    return nullptr;
}

TEST_F(TemplateRun, RunsInsideRunsAreBounded) {
    std::string self = Compiled("<X-MG-LOGIN>");
    gSelf = &self;
    gRuns = 0;
    TemplateSetTagRunner(RunAgain);
    Session t;
    EXPECT_EQ(RunBytes(t.s, self), 0);
    EXPECT_EQ(gRuns, 16);
    EXPECT_EQ(t.s.sndData, "\r\n<!--Templates run inside templates deeper than 16 levels-->\r\n");
    // The count is per session and goes back to 0: the next run nests as deep again.
    gRuns = 0;
    Session u;
    EXPECT_EQ(RunBytes(u.s, self), 0);
    EXPECT_EQ(gRuns, 16);
}

TEST_F(TemplateRun, ClosedConnectionEndsWithoutAnErrorPage) {
    CICHTTP s;
    s.stream.reset();  // the client went away
    s.curOp = opGet;
    EXPECT_EQ(RunBytes(s, Compiled("text<X-MG-LOGIN>more")), 7101);
    EXPECT_EQ(s.statusCode, 0);
    EXPECT_EQ(s.headersSent, 0);
}

}  // namespace
