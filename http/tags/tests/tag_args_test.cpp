// The argument readers of tags over records the compiler writes: words, assignments, nested
// templates, expansion of back-quoted expressions and "$" references, and records it never writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/tags/tag_run.h"
#include "http/template/compiled_template.h"
#include "http/template/template_compiler.h"

namespace {

// The first tag record of a compiled template text, with the bytes it points into.
struct FirstTag {
    explicit FirstTag(const std::string& text) {
        TemplateCompiler c;
        int32_t status = 0;
        EXPECT_TRUE(c.CompileText(text, "t", LegacyListTagTable, &status, &bytes));
        TemplateReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        for (size_t at = 4; reader.Read(at, &record) == TemplateReadStatus::kRecord; at = record.next)
            if (record.kind == kRecordTag || record.kind == kRecordTagArgs) return;
        ADD_FAILURE() << "no tag in " << text;
    }
    int32_t Cursor() const { return record.kind == kRecordTag ? -1 : 0; }
    std::string bytes;
    TemplateRecord record;
};

std::vector<std::string> All(CICHTTP& s, const FirstTag& t, int reader) {
    std::vector<std::string> out;
    int32_t cursor = t.Cursor();
    for (int n = 0; n < 300; n++) {
        int assignment = 0;
        const char* a = reader == 0 ? GetTagWord(s, t.record, &cursor) : GetTagArg(s, t.record, &cursor, &assignment);
        if (!a) break;
        out.push_back(std::string(assignment ? "=" : "") + a);
    }
    return out;
}

TEST(TagArguments, ReadersTakeTheKindsTheCompilerWrites) {
    CICHTTP s;
    struct {
        const char* text;
        std::vector<std::string> words, args;
    } rows[] = {
        // A quoted argument is a word that keeps its quotes (the tags that take quoted texts,
        // such as date formats, remove them): never kind 2.
        {"<X-MG-FIELD one \"two\" three>", {"one", "\"two\"", "three"}, {"one", "\"two\"", "three"}},
        // Kind 2 is an assignment written as "name=value": GetTagWord passes over it, GetTagArg
        // returns it and says so.
        {"<X-MG-FIELD one a=b three>", {"one", "three"}, {"one", "=a=b", "three"}},
        {"<X-MG-FIELD a=b>", {}, {"=a=b"}},
        // A nested template is neither a word nor an assignment.
        {"<X-MG-FIELD x LIST <b>y</b> z>", {"x", "LIST", "z"}, {"x", "LIST", "z"}},
        {"<X-MG-SERVER-TIME>", {}, {}},
    };
    for (const auto& row : rows) {
        FirstTag t(row.text);
        EXPECT_EQ(All(s, t, 0), row.words) << row.text;
        EXPECT_EQ(All(s, t, 1), row.args) << row.text;
    }
}

TEST(TagArguments, CursorMovesPastTheItemTaken) {
    CICHTTP s;
    FirstTag t("<X-MG-FIELD one a=b three LIST <i>x</i>>");
    int32_t cursor = 0;
    EXPECT_STREQ(GetTagWord(s, t.record, &cursor), "one");
    EXPECT_EQ(cursor, 1);
    // The word reader passes over the assignment for good.
    EXPECT_STREQ(GetTagWord(s, t.record, &cursor), "three");
    EXPECT_EQ(cursor, 3);
    int assignment = -1;
    EXPECT_EQ(GetTagArg(s, t.record, &cursor, &assignment), std::string("LIST"));
    std::string_view block = GetTagBlock(t.record, &cursor);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(DumpCompiledTemplate(block), "text \"<i>x</i>\"");
    EXPECT_EQ(GetTagArg(s, t.record, &cursor, nullptr), nullptr);
    EXPECT_EQ(cursor, int32_t(t.record.itemCount));
    // A negative cursor starts at the first item.
    cursor = -1;
    EXPECT_STREQ(GetTagWord(s, t.record, &cursor), "one");
}

TEST(TagArguments, TagWithoutArgumentsReadsNothing) {
    CICHTTP s;
    FirstTag t("<X-MG-SERVER-TIME>");
    ASSERT_EQ(t.record.kind, uint32_t(kRecordTag));
    int32_t cursor = -1;
    EXPECT_EQ(GetTagWord(s, t.record, &cursor), nullptr);
    EXPECT_EQ(cursor, 0);
    EXPECT_TRUE(GetTagBlock(t.record, &cursor).empty());
}

TEST(TagArguments, ExpansionOfBackquotesAndVariables) {
    CICHTTP s;
    s.templateVars.SetVar("who", "World");
    FirstTag t("<X-MG-FIELD `1+2` $who plain>");
    int32_t cursor = 0;
    EXPECT_STREQ(GetTagWord(s, t.record, &cursor), "3") << DumpCompiledTemplate(t.bytes);
    EXPECT_STREQ(GetTagWord(s, t.record, &cursor), "World");
    // A word without either is returned in place, inside the compiled template.
    const char* plain = GetTagWord(s, t.record, &cursor);
    EXPECT_STREQ(plain, "plain");
    EXPECT_TRUE(plain >= t.record.arguments.data() && plain < t.record.arguments.data() + t.record.arguments.size());

    // Back quotes behind backslashes are not evaluated (an item made by hand: the compiler's
    // tokenizer reads escapes itself).
    const char escaped[] = "\\`1+2\\`";
    std::string list;
    uint32_t h = 0x1000 | 12;
    list.append(reinterpret_cast<const char*>(&h), 4);
    list.append(escaped, sizeof escaped - 1);
    list.append(12 - (sizeof escaped - 1), '\0');
    TemplateRecord r;
    r.kind = kRecordTagArgs;
    r.itemCount = 1;
    r.arguments = list;
    cursor = 0;
    EXPECT_STREQ(GetTagWord(s, r, &cursor), escaped);
}

// Records the compiler never writes: lengths past the argument bytes and unknown item kinds end
// the walk; nothing past the record is read (AddressSanitizer watches the copy).
TEST(TagArguments, DamagedItemsEndTheWalk) {
    CICHTTP s;
    struct {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t count;
        std::vector<std::string> args;
    } rows[] = {
        {"length past the end", {0x1000 | 64, 0x00006161}, 1, {}},
        {"unknown kind first", {0x5004, 0x00006161, 0x1004, 0x00006262}, 2, {}},
        {"unknown kind after a word", {0x1004, 0x00006161, 0x5004, 0x00006262}, 2, {"aa"}},
        {"block longer than the list", {0x3000, 100}, 1, {}},
        {"count above the items", {0x1004, 0x00006161}, 200, {"aa"}},
    };
    for (const auto& row : rows) {
        std::vector<uint32_t> copy = row.words;
        TemplateRecord r;
        r.kind = kRecordTagArgs;
        r.itemCount = row.count;
        r.arguments = std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size() * 4);
        std::vector<std::string> got;
        int32_t cursor = 0;
        while (const char* a = GetTagArg(s, r, &cursor, nullptr)) got.push_back(a);
        EXPECT_EQ(got, row.args) << row.name;
    }
}

TEST(TagArguments, TwoHundredFiftyFiveArguments) {
    CICHTTP s;
    std::string text = "<X-MG-FIELD";
    for (int n = 0; n < 255; n++) text += " a" + std::to_string(n);
    text += ">";
    FirstTag t(text);
    std::vector<std::string> got = All(s, t, 1);
    ASSERT_EQ(got.size(), 255u);
    EXPECT_EQ(got.back(), "a254");
}

TEST(TagArguments, CopiesAreCutAtCharacterBoundaries) {
    struct {
        const char* text;
        size_t size;
        const char* out;
    } rows[] = {
        {"abc", 8, "abc"},
        {"abcdef", 4, "abc"},
        {"ab\xC3\xA9", 4, "ab"},              // é would need bytes 3 and 4
        {"a\xE2\x82\xAC" "b", 5, "a\xE2\x82\xAC"},  // € fits whole
        {"a\xE2\x82\xAC" "b", 4, "a"},
        {"\xF0\x9F\x98\x80", 4, ""},
    };
    for (const auto& row : rows) {
        char out[16];
        size_t n = TagCopyCut(out, row.size, row.text, strlen(row.text), "test");
        EXPECT_STREQ(out, row.out) << row.text << " into " << row.size;
        EXPECT_EQ(n, strlen(row.out));
    }
}

}  // namespace
