// The compiler against hand-written record listings: each row a template text and the records
// it must compile to (DumpCompiledTemplate: one line per record).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/template/compiled_template.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"

namespace {

// Compiles template texts with TemplateCompiler and checks the result either as the listing
// DumpCompiledTemplate gives or, where the layout itself matters, as raw words. Compile and
// Listing carry most tests, with a fresh compiler for each call, so no test inherits state from
// another. Tests that count or join records walk the bytes with TemplateReader, starting at offset
// 4, just past the length word, and following rec.next until the status is no longer kRecord. The
// last two tests hold a compiler of their own, to compile twice with it and to get the result as a
// handle.
struct CompileCase {
    const char* name;
    // A std::string, since one row's text holds a NUL byte in its middle; a plain C string would
    // end there and the row would not test what follows.
    std::string text;
    std::string dump;
    // Null in the rows that give no table. The same text can then stand in two rows: "<X-MG-BODY>"
    // is an unknown tag without a table and tag 58 with FormTagTable.
    const TagTableEntry* table = nullptr;
};

// A failed compile is recorded with EXPECT, not ASSERT, because ASSERT needs a function returning
// void. The bytes are therefore returned after a failure too, and the caller goes on with whatever
// they hold.
std::string Compile(const std::string& text, const TagTableEntry* table = nullptr, int32_t* statusOut = nullptr,
                    TemplateCompileSettings settings = {}) {
    TemplateCompiler c(nullptr, settings);
    int32_t status = 0;
    std::string bytes;
    bool ok = c.CompileText(text, "case", table, &status, &bytes);
    if (statusOut) *statusOut = status;
    EXPECT_TRUE(ok) << "status " << status;
    return bytes;
}

std::string Listing(const std::string& text, const TagTableEntry* table = nullptr) {
    return DumpCompiledTemplate(Compile(text, table));
}

TEST(TemplateCompile, TableOfTexts) {
    // Escapes are doubled because the listing escapes its text as well: a carriage return in a
    // template is the two characters \r in the dump, written "\\r" here. Top-level records are
    // parted by line breaks, records of a nested template by "; " inside its braces.
    const std::vector<CompileCase> cases = {
        {"empty", "", ""},
        {"plain text", "abc", "text \"abc\""},
        {"line breaks kept", "a\r\n\tb", "text \"a\\r\\n\\tb\""},
        {"tag without arguments", "<X-MG-LOGIN>", "tag 19"},
        {"lower-case prefix and name", "<x-mg-login>", "tag 19"},
        {"text around a tag", "a<X-MG-LOGIN>b", "text \"a\"\ntag 19\ntext \"b\""},
        {"tag at the end without its '>'", "a<X-MG-LOGOFF", "text \"a\"\ntag 41"},
        {"tag followed only by blanks", "<X-MG-LOGOFF  \t ", "tag 41"},
        {"unknown tag", "<X-MG-NOSUCH>x", "error \"Unknown X-MG Tag: \\\"NOSUCH\\\"\"\ntext \"x\""},
        {"prefix alone at the end", "a<X-MG-", "text \"a\"\nerror \"Unknown X-MG Tag: \\\"\\\"\""},
        {"hash of LOGOFF, another name", "<X-MG-LOGOESW>", "error \"Unknown X-MG Tag: \\\"LOGOESW\\\"\""},
        {"missing arguments", "<X-MG-FIELD>", "error \"Tag \\\"FIELD\\\" must have argument(s)\""},
        {"missing arguments, blanks only", "<X-MG-FIELD   >", "error \"Tag \\\"FIELD\\\" must have argument(s)\""},
        {"one text argument", "<X-MG-FIELD name>", "tag 6 items=1 [text \"name\"]"},
        {"assignments, dropped halves", "<X-MG-FIELD a=1 =b c= d==e>",
         "tag 6 items=2 [assign \"a=1\"] [assign \"d==e\"]"},
        {"back-quoted token is text", "<X-MG-FIELD `a=b`>", "tag 6 items=1 [text \"`a=b`\"]"},
        {"column names become numbers", "<X-MG-FIELD COLUMN[Name] DATA[12] COLUMN[NameAndObjType] COLUMN[IconID] data[group]>",
         "tag 6 items=5 [text \"COLUMN[7]\"] [text \"DATA[12]\"] [text \"COLUMN[7]\"] [text \"COLUMN[5]\"] [text \"DATA[-3]\"]"},
        {"unknown column stays", "<X-MG-FIELD COLUMN[Zzz]>", "tag 6 items=1 [text \"COLUMN[Zzz]\"]"},
        {"LIST compiles the next token", "<X-MG-LIST-ITEM LIST x<X-MG-LOGIN>y>",
         "tag 16 items=2 [text \"LIST\"] [template {text \"x\"; tag 19; text \"y\"}]"},
        {"IF compiles the next token", "<X-MG-ITEM if a>", "tag 12 items=2 [text \"if\"] [template {text \"a\"}]"},
        {"IF without a following token writes nothing", "a<X-MG-ITEM x IF>b", "text \"a\"\ntext \"b\""},
        {"tag as an argument", "<X-MG-FIELD <X-MG-LOGIN> z>",
         "tag 6 items=2 [template {tag 19}] [text \"z\"]"},
        {"tag argument over several tokens", "<X-MG-FIELD <X-MG-FIELD a b> c>",
         "tag 6 items=2 [template {tag 6 items=2 [text \"a\"] [text \"b\"]}] [text \"c\"]"},
        {"empty nested template", "<X-MG-ITEM LIST <X-MG-WHITESPACE>>",
         "tag 12 items=2 [text \"LIST\"] [template {}]"},
        {"quoted '>' closes the tag", "<X-MG-FIELD \"a>b\">", "tag 6 items=1 [text \"\\\"a\"]\ntext \"b\\\">\""},
        {"escaped '>' does not", "<X-MG-FIELD a\\>b>", "tag 6 items=1 [text \"a\\\\>b\"]"},
        {"quoted blanks stay in one token", "<X-MG-FIELD \"a b\" c>",
         "tag 6 items=2 [text \"\\\"a b\\\"\"] [text \"c\"]"},
        {"nested '<' '>' in arguments", "<X-MG-FIELD a<b>c>d", "tag 6 items=1 [text \"a<b>c\"]\ntext \"d\""},
        {"white space folded and kept", "<X-MG-WHITESPACE STRIP>a  \t\n b\n\tc<X-MG-WHITESPACE RETAIN> d",
         "text \"a bc\"\ntext \" d\""},
        {"WHITESPACE toggles", "<X-MG-WHITESPACE>a  b<X-MG-WHITESPACE>c  d", "text \"a b\"\ntext \"c  d\""},
        {"rem region with a nested comment", "a<!--#rem x <!-- y --> z -->b", "text \"a\"\ntext \"b\""},
        {"any directive beginning with rem", "a<!--#REMARK x-->b", "text \"a\"\ntext \"b\""},
        {"unclosed rem region", "a<!--#rem b <X-MG-LOGIN>", "text \"a\""},
        {"closing without a comment is text", "x-->y", "text \"x-->y\""},
        {"comment copied", "<!-- c --><X-MG-LOGIN>", "text \"<!-- c -->\"\ntag 19"},
        {"directive", "a<!--#include virtual=\"x\"-->b", "text \"a\"\nssi op=1 kind=4 compiled args=16 {text \"x\"}\ntext \"b\""},
        {"directive without its end takes the rest", "a<!--#echo var=x", "text \"a\""},
        {"script block", "a<?MG x ?>b", "text \"a\"\ntext \"b\""},
        {"older tag rewritten", "<X-MG-USER-NAME>", "tag 35 items=1 [text \"Name\"]"},
        {"older tag kept under its code", "<X-MG-FROM-NAME>", "tag 131"},
        {"form tags only as the own table", "<X-MG-BODY>", "error \"Unknown X-MG Tag: \\\"BODY\\\"\""},
        {"form tag with the form table", "<X-MG-BODY>", "tag 58", FormTagTable},
        {"current tags from the form table", "<X-MG-LOGIN>", "tag 19", FormTagTable},
        {"list tag with the list table", "<X-MG-CONFERENCE-ITEM x>", "tag 16 items=1 [text \"x\"]", LegacyListTagTable},
        {"list tag without it", "<X-MG-CONFERENCE-ITEM x>", "error \"Unknown X-MG Tag: \\\"CONFERENCE-ITEM\\\"\""},
        {"NUL ends the text", std::string("a\0b<X-MG-LOGIN>", 15),
         "text \"a\"\nerror \"Template text holds a NUL byte at position 1; the rest is left out\""},
        {"invalid UTF-8 is copied", "\xC3\x28\xFF<X-MG-\xFE>", "text \"\\xC3(\\xFF\"\nerror \"Unknown X-MG Tag: \\\"\\xFE\\\"\""},
    };
    // EXPECT and the row's name let one run report all differing rows instead of stopping at the
    // first.
    for (const CompileCase& c : cases) EXPECT_EQ(Listing(c.text, c.table), c.dump) << "row: " << c.name;
}

// A named column keeps what is written after its closing bracket (SCHEMA reads its attribute
// there); only the name inside the brackets becomes its number.
TEST(TemplateCompile, NamedColumnsKeepTheirAttribute) {
    // The rows also fix the small print: the word before the bracket is upper-cased while the
    // attribute keeps its case ("column[subject].title" gives "COLUMN[8].title"), a missing
    // closing bracket is added, and a number or an unknown name passes through unchanged.
    const struct {
        const char* written;
        const char* compiled;
    } cases[] = {
        {"COLUMN[Subject].TITLE", "COLUMN[8].TITLE"},
        {"column[subject].title", "COLUMN[8].title"},
        {"COLUMN[Name].ATTR", "COLUMN[7].ATTR"},
        {"COLUMN[Group].EXISTS", "COLUMN[-3].EXISTS"},
        {"COLUMN[SubType].WIDTH", "COLUMN[1].WIDTH"},
        {"DATA[Size].X", "DATA[6].X"},
        {"COLUMN[NameAndObjType].TITLE", "COLUMN[7].TITLE"},
        {"COLUMN[Subject]]", "COLUMN[8]]"},
        {"COLUMN[Subject].", "COLUMN[8]."},
        {"COLUMN[Subject]", "COLUMN[8]"},
        {"COLUMN[Subject", "COLUMN[8]"},
        {"COLUMN[8].TITLE", "COLUMN[8].TITLE"},
        {"COLUMN[Zzz].TITLE", "COLUMN[Zzz].TITLE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Listing(std::string("<X-MG-SCHEMA ") + c.written + ">"),
                  std::string("tag 31 items=1 [text \"") + c.compiled + "\"]")
            << "row: " << c.written;
}

TEST(TemplateCompile, EmptyTemplateIsEightBytes) {
    // With no records, the length word counts just the four bytes of the zero terminator, so it is
    // 4 and the whole template takes 8 bytes.
    std::string bytes = Compile("");
    // The explicit 8 is needed: built from the literal alone, the string would stop at the first
    // NUL and hold one byte.
    const std::string expected("\x04\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(bytes, expected);
}

TEST(TemplateCompile, RecordBytesAsLaidOut) {
    // "ab", a tag with one text argument of 3 characters, a tag without arguments.
    std::string bytes = Compile("ab<X-MG-FIELD xyz><X-MG-LOGIN>");
    // The words are as a little-endian machine reads them, so "ab" is 0x6261. In 0xC0010006 the
    // low bits are tag code 6 and the 1 above them is the item count; 0x80000013 is code 19 with
    // no argument list. Nine words make 36 bytes, of which the length word counts the 32 after
    // itself.
    const uint32_t words[] = {
        32,                         // length word: everything after it
        0x00000002, 0x00006261,     // text "ab", padded
        0xC0010006, 8, 0x1004, 0x007A7978,  // tag 6, one item, list of 8 bytes: text item P=4 "xyz\0"
        0x80000013,                 // tag 19
        0,                          // terminator
    };
    // Must stop the test on a mismatch: memcmp below reads sizeof words bytes and would run past a
    // shorter result.
    ASSERT_EQ(bytes.size(), sizeof words);
    EXPECT_EQ(memcmp(bytes.data(), words, sizeof words), 0);
}

TEST(TemplateCompile, TextItemPadding) {
    // 3 characters fill 4 bytes with their NUL; 4 characters need 8.
    EXPECT_EQ(Listing("<X-MG-FIELD abc>"), "tag 6 items=1 [text \"abc\"]");
    // In both results the tag header is at offset 4, the list size at 8 and the first item's
    // header at 12. The list size counts the item header too: 4 + 4 = 8 for "abc", and 4 + 8 = 12
    // for "abcd", whose five bytes with the NUL are padded to eight.
    std::string three = Compile("<X-MG-FIELD abc>"), four = Compile("<X-MG-FIELD abcd>");
    uint32_t h3, h4, n3, n4;
    memcpy(&n3, three.data() + 8, 4);
    memcpy(&h3, three.data() + 12, 4);
    memcpy(&n4, four.data() + 8, 4);
    memcpy(&h4, four.data() + 12, 4);
    EXPECT_EQ(h3, 0x1000u + 4);
    EXPECT_EQ(n3, 8u);
    EXPECT_EQ(h4, 0x1000u + 8);
    EXPECT_EQ(n4, 12u);
}

// The lengths of the text records of a compiled template, in order.
std::vector<size_t> TextRuns(const std::string& bytes) {
    std::vector<size_t> runs;
    TemplateReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    size_t at = 4;
    TemplateRecord rec;
    // Any status other than kRecord ends the walk, the terminator as well as a damaged record, so
    // damage shows up as missing runs in the caller's comparison.
    while (r.Read(at, &rec) == TemplateReadStatus::kRecord) {
        if (rec.kind == kRecordText) runs.push_back(rec.text.size());
        at = rec.next;
    }
    return runs;
}

TEST(TemplateCompile, RunsSplitAt4095) {
    // A run holds at most 4095 characters and the rest starts a new record: 5000 gives 4095 and
    // 905, and 8191 gives two full runs and 1. An exact multiple such as 8190 must not leave an
    // empty run behind.
    struct {
        size_t length;
        std::vector<size_t> runs;
    } rows[] = {
        {1, {1}}, {4095, {4095}}, {4096, {4095, 1}}, {5000, {4095, 905}}, {8190, {4095, 4095}}, {8191, {4095, 4095, 1}},
    };
    for (const auto& row : rows) {
        // One repeated letter is enough, as only the run lengths are compared here;
        // LongTextKeepsEveryByte compares the contents.
        std::string text(row.length, 'a');
        // Every byte of the runs must be the text's own.
        EXPECT_EQ(TextRuns(Compile(text)), row.runs) << "length " << row.length;
    }
    // A tag right at the run's end: the run before it is flushed whole.
    EXPECT_EQ(TextRuns(Compile(std::string(4094, 'a') + "<X-MG-LOGIN>b")), (std::vector<size_t>{4094, 1}));
    // Folded white space counts toward the run as the blank it became.
    EXPECT_EQ(TextRuns(Compile("<X-MG-WHITESPACE STRIP>" + std::string(4094, 'a') + "  \n  b")),
              (std::vector<size_t>{4095, 1}));
}

TEST(TemplateCompile, LongTextKeepsEveryByte) {
    std::string text;
    // The 20,000 characters need five runs, four of 4095 and one of 3620. Cycling through the
    // alphabet makes a character lost or doubled at a split shift all that follow, which a single
    // repeated letter would show only by its length.
    for (int i = 0; i < 20000; i++) text += char('a' + i % 26);
    std::string bytes = Compile(text);
    std::string back;
    TemplateReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    size_t at = 4;
    TemplateRecord rec;
    while (r.Read(at, &rec) == TemplateReadStatus::kRecord) {
        back.append(rec.text);
        at = rec.next;
    }
    EXPECT_EQ(back, text);
}

TEST(TemplateCompile, TagWith256ArgumentsCountsZero) {
    std::string text = "<X-MG-FIELD";
    for (int i = 0; i < 256; i++) text += " a";
    text += ">x";
    // The header has one byte for the item count, so 256 wraps to 0 and the header is 0xC0000006.
    // Its top bits still say that an argument list follows, so a count of 0 does not mean an empty
    // list.
    std::string bytes = Compile(text);
    uint32_t header, size;
    memcpy(&header, bytes.data() + 4, 4);
    memcpy(&size, bytes.data() + 8, 4);
    EXPECT_EQ(header, 0xC0000006u);
    // An item "a" takes 8 bytes, a header word and the letter with its NUL padded to four, so the
    // list is 2048 bytes long.
    EXPECT_EQ(size, 256u * 8);
    // The list's size still leads past it.
    std::string dump = DumpCompiledTemplate(bytes);
    // Takes the dump's last line. It is the text after the tag only if the reader stepped over the
    // list by its size and not by the wrapped count.
    EXPECT_EQ(dump.substr(dump.rfind('\n') + 1), "text \"x\"");
}

// "<X-MG-FIELD " n times, "x", then n '>': templates compiled n levels deep.
std::string Nested(int n) {
    std::string text;
    // For n = 2 the result is "<X-MG-FIELD <X-MG-FIELD x>>": one outer tag and one nested compile,
    // so n tags ask for n - 1 nested compiles.
    for (int i = 0; i < n; i++) text += "<X-MG-FIELD ";
    text += "x";
    text += std::string(size_t(n), '>');
    return text;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count separately.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(TemplateCompile, NestingIsBounded) {
    const std::string tooDeep = "Templates nested deeper than 16 levels";
    // 17 tags: the outer one and 16 nested compiles, all within the bound.
    std::string within = DumpCompiledTemplate(Compile(Nested(17)));
    EXPECT_EQ(Count(within, tooDeep), 0u) << within;
    EXPECT_EQ(Count(within, "template {"), 16u);
    std::string deeper = DumpCompiledTemplate(Compile(Nested(30)));
    // The error appears once because compiling stops at that depth: the tags further in add
    // neither errors nor templates. The count of 17 is the 16 allowed levels and the one that
    // holds the error.
    EXPECT_EQ(Count(deeper, tooDeep), 1u) << deeper;
    EXPECT_EQ(Count(deeper, "template {"), 17u);
    // The bound is a setting.
    TemplateCompileSettings two;
    two.maxNesting = 2;
    std::string shallow = DumpCompiledTemplate(Compile(Nested(5), nullptr, nullptr, two));
    EXPECT_EQ(Count(shallow, "Templates nested deeper than 2 levels"), 1u) << shallow;
    // Again the bound plus one: two levels compiled and a third for the error, though five tags
    // ask for four.
    EXPECT_EQ(Count(shallow, "template {"), 3u);
}

TEST(TemplateCompile, BadInputsEndInBoundedCompiles) {
    // 10,000 LIST tags inside one another's arguments.
    std::string lists;
    for (int i = 0; i < 10000; i++) lists += "<X-MG-LIST-ITEM LIST ";
    lists += std::string(10000, '>');
    // A value the compile must replace, so the 0 checked below cannot be left over from here.
    // Nesting beyond the bound is reported inside the template as an error record, not as a failed
    // compile.
    int32_t status = -5;
    std::string bytes = Compile(lists, nullptr, &status);
    EXPECT_EQ(status, 0);
    TemplateReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(r.Valid());

    // A 10 MB template of text and tags compiles whole.
    std::string big;
    // A piece is 1012 bytes, and its 1000 letters fit in one run, so it gives exactly one text and
    // one tag record. As the template is built of whole pieces, the division further down gives
    // the exact count, 10,362.
    const std::string piece = std::string(1000, 'x') + "<X-MG-LOGIN>";
    while (big.size() < (10u << 20)) big += piece;
    std::string compiled = Compile(big);
    // Whatever is not a tag is counted as text, so a stray error record would upset the equality
    // of the two counts.
    size_t tags = 0, texts = 0;
    TemplateReader rb(reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size());
    size_t at = 4;
    TemplateRecord rec;
    while (rb.Read(at, &rec) == TemplateReadStatus::kRecord) {
        (rec.kind == kRecordTag ? tags : texts)++;
        at = rec.next;
    }
    EXPECT_EQ(tags, big.size() / piece.size());
    EXPECT_EQ(texts, tags);

    // "<X-MG-" repeated without an end, and an opened comment that never closes.
    EXPECT_EQ(TextRuns(Compile(std::string(100000, '<'))).size(), 25u);
    std::string prefixes;
    for (int i = 0; i < 20000; i++) prefixes += "<X-MG-";
    EXPECT_EQ(Count(DumpCompiledTemplate(Compile(prefixes)), "error"), 1u);
}

TEST(TemplateCompile, CompilerStartsEachTemplateAfresh) {
    // A compiler that compiled a template with an unclosed rem region and a pending run compiles
    // the next one as if it were new.
    TemplateCompiler c;
    int32_t status = 0;
    std::string first, second;
    ASSERT_TRUE(c.CompileText("abc<!--#rem open", "one", nullptr, &status, &first));
    // Puts a leftover entry on the stack by hand, as if a compile had ended inside a nested one.
    // The next CompileText has to discard it rather than return to it.
    c.compileStack.push_back({nullptr, 4, 8});
    ASSERT_TRUE(c.CompileText("xyz", "two", nullptr, &status, &second));
    // An inherited rem region would swallow "xyz", and an inherited run would put "abc" in front
    // of it.
    EXPECT_EQ(DumpCompiledTemplate(second), "text \"xyz\"");
    EXPECT_TRUE(c.compileStack.empty());
}

TEST(TemplateCompile, HandleHoldsTheBytes) {
    TemplateCompiler c;
    int32_t status = 0;
    // An array and not a pointer to a literal, because CompileTemplate writes into the text it is
    // given.
    char text[] = "a<x-mg-login>";
    CompiledTemplate h = c.CompileTemplate(text, "h", nullptr, &status);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(status, 0);
    // The compiler writes into its text: the name upper-cased and ended.
    EXPECT_STREQ(text + 7, "LOGIN");
    // The pointer is used only between the lock and the unlock, and the test disposes of the
    // handle it received.
    const uint8_t* p = static_cast<const uint8_t*>(ZPLockHandle(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(DumpCompiledTemplate(p, ZPGetHandleSize64(h)), "text \"a\"\ntag 19");
    ZPUnlockHandle(h);
    ZPDisposeHandle(h);
    char* none = nullptr;
    // Reset so that the 1002 can come only from the call with a null text, which also returns 0
    // for the handle.
    status = 0;
    EXPECT_EQ(c.CompileTemplate(none, "n", nullptr, &status), 0u);
    EXPECT_EQ(status, 1002);
}

}  // namespace
