// The vCard and iCalendar content-line parsers: line splitting and folding, groups, parameters,
// escapes, quoted-printable values, component nesting, the lookups, the edits and the dumps,
// against hand-made lines and against text that python3-icalendar and python3-vobject write.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mime/vparsers.h"
#include "zp/zp_locale.h"
#include "mime_test_util.h"
#include "zr_temp_dir.h"

namespace {

// A parameter copied out of the parser's linked list into plain strings. The defaulted comparison
// goes field by field, which lets a test compare whole vectors of parameters with a literal list.
struct Param {
    std::string name;  // "(bare)" for a parameter without name
    std::string value;
    bool operator==(const Param&) const = default;
};

// One parsed property as a plain value. It owns its strings, so it can still be compared after the
// parser has been edited or destroyed. Equality includes the order of the parameters.
struct Item {
    std::string group;  // "(none)" without group
    std::string name;
    std::string value;
    std::vector<Param> params;
    bool operator==(const Item&) const = default;
};

// gtest finds this operator through the namespace of Item and uses it to print an item when a
// comparison fails. The value is cut to 80 characters because some tests hold values of 10,000.
std::ostream& operator<<(std::ostream& os, const Item& i) {
    os << i.group << " | " << i.name << " | " << i.value.substr(0, 80);
    for (const Param& p : i.params) os << " ;" << p.name << "=" << p.value;
    return os;
}

// Copies the parser's items in their stored order. A null group becomes "(none)" and a null
// parameter name "(bare)", so a test can tell them from empty strings. A null name or item value
// turns into an empty string and can't be told apart from one.
std::vector<Item> ItemsOf(const CVCardParser& p) {
    std::vector<Item> out;
    for (const tVCardItem* it : p.Items()) {
        Item i{it->group ? it->group : "(none)", it->name ? it->name : "", it->value ? it->value : "", {}};
        for (const tVCardParam* q = it->params; q; q = q->next) i.params.push_back({q->name ? q->name : "(bare)", q->value});
        out.push_back(i);
    }
    return out;
}

// Reads two digits at a time, so "C3A9" gives the two bytes C3 and A9. A single digit left at the
// end is ignored, and std::stoi throws if a pair doesn't start with a hex digit.
std::string HexDecode(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Takes over the handle and disposes of it, so a caller can pass the result of a dump directly and
// must not use the handle again. The length comes from the handle and not from a NUL, so the NUL
// that ends a dump stays in the string. That is why the expected dumps below have '\0' appended. A
// null handle gives an empty string.
std::string HandleText(ZPHandle h) {
    std::string s;
    if (!h) return s;
    uint64_t n = ZPGetHandleSize64(h);
    if (void* p = ZPLockHandle(h)) {
        s.assign(static_cast<const char*>(p), n);
        ZPUnlockHandle(h);
    }
    ZPDisposeHandle(h);
    return s;
}

// Parses text in one chunk (or byte by byte) in an exactly sized heap block, so that a read past
// the end lands outside it; returns the two results.
template <class P>
std::pair<int32_t, int32_t> Feed(P& parser, const std::string& text, bool byteByByte = false) {
    // Holds the first failure only: in the byte-by-byte case the loop goes on after an error, and
    // later codes don't overwrite it.
    int32_t first = 0;
    if (byteByByte) {
        for (char c : text) {
            std::unique_ptr<char[]> one(new char[1]);
            one[0] = c;
            int32_t rc = parser.vCardParse(one.get(), 1);
            if (rc != 0 && first == 0) first = rc;
        }
    } else if (!text.empty()) {
        std::unique_ptr<char[]> block(new char[text.size()]);
        std::memcpy(block.get(), text.data(), text.size());
        first = parser.vCardParse(block.get(), text.size());
    }
    // The null call marks the end of the input. A parser may still hold its last line at this
    // point, so an error in that line shows up in the second result and not in the first. For
    // empty text this is the only call made.
    int32_t end = parser.vCardParse(nullptr, 0);
    return {first, end};
}

// ---- helpers ------------------------------------------------------------------------------------

TEST(VParseHelpers, UnescapeTable) {
    // The backslashes are doubled for C++, so the last row is the text \\n: the first backslash
    // escapes the second, and the n after them is an ordinary letter, not a line break. Both \n
    // and \N become a CR, and a lone backslash at the end is dropped.
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"a\\nb", "a\rb"},   {"a\\Nb", "a\rb"},       {"\\;\\,\\\\", ";,\\"}, {"x\\", "x"},
        {"\\q", "q"},        {"plain", "plain"},      {"", ""},             {"\\\\n", "\\n"},
    };
    for (const auto& r : rows) {
        // The function takes a writable buffer, so each literal is copied first.
        std::string s = r.in;
        EXPECT_STREQ(VCardUnescape(s.data()), r.out) << r.in;
    }
}

// Decodes "=" and two hex digits to one byte. The pair =0D=0A comes out as a single CR, the same
// line break that the unescaping produces. The other rows fix what happens when one or both digits
// are not there.
TEST(VParseHelpers, QuotedPrintableTable) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"Line1=0D=0ALine2", "Line1\rLine2"},
        {"caf=C3=A9", "caf\xC3\xA9"},
        {"a=3db", "a=b"},          // lower-case digits
        {"a=4xz", "a=4xz"},        // one digit and a non-digit: copied
        {"a=zb", "azb"},           // "=" before a non-digit is dropped
        {"soft=", "soft"},         // a soft break at the end
        {"end=4", "end"},          // "=" and one digit at the end
        {"", ""},
    };
    for (const auto& r : rows) {
        std::string s = r.in;
        EXPECT_STREQ(VCardDecodeQP(s.data()), r.out) << r.in;
    }
}

// The first row is CN="a:b":x, where the colon at 5 lies inside quotes and the one at 8 is the
// answer. In the last row the escaped quote opens nothing, but the second quote does and is never
// closed, so the colon after it counts as quoted and the result is -1.
TEST(VParseHelpers, FindUnquotedSkipsQuotesAndEscapes) {
    struct Row {
        const char* in;
        char c;
        int at;  // -1: not found
    } rows[] = {
        {"CN=\"a:b\":x", ':', 8}, {"a\\:b:c", ':', 4}, {"\"open:", ':', -1}, {"abc\\", ':', -1},
        {"a;b", ';', 1},          {"", ':', -1},       {"\\\"a\":b", ':', -1},
    };
    for (const auto& r : rows) {
        const char* p = VCardFindUnquoted(r.in, r.c);
        EXPECT_EQ(p ? int(p - r.in) : -1, r.at) << r.in;
    }
    EXPECT_EQ(FindCharN("abc\0d", 'd', 5), nullptr);  // stops at the NUL
    const char text[] = "abcd";
    EXPECT_EQ(FindCharN(text, 'd', 3), nullptr);       // outside the count
    EXPECT_EQ(FindCharN(text, 'c', 3), text + 2);
}

// The size counts the closing NUL. ";TYPE=WORK" has 10 characters, so 11 bytes hold it exactly,
// and 20 bytes leave room for 19 characters, which cuts the last parameter after "X-L". The
// parameter with neither name nor text writes nothing, not even its semicolon.
TEST(VParseHelpers, FormatParamsTable) {
    tVCardParam* list = NewVCardParam("TYPE", "WORK");
    list->next = NewVCardParam(nullptr, "PREF");
    list->next->next = NewVCardParam(nullptr, "");
    list->next->next->next = NewVCardParam("X-LONG", "abcdefghij");
    struct Row {
        size_t size;
        const char* out;
    } rows[] = {
        {200, ";TYPE=WORK;PREF;X-LONG=abcdefghij"},
        {11, ";TYPE=WORK"},
        {16, ";TYPE=WORK;PREF"},
        {20, ";TYPE=WORK;PREF;X-L"},
        {1, ""},
    };
    for (const auto& r : rows) {
        // The buffer is eight bytes longer than the size passed on. The byte at index r.size is
        // the first one outside the limit and must still be '#' after the call.
        std::vector<char> buf(r.size + 8, '#');
        CVCardParser::FormatParams(list, buf.data(), r.size);
        EXPECT_STREQ(buf.data(), r.out) << r.size;
        EXPECT_EQ(buf[r.size], '#') << "wrote past the size";
    }
    // The call frees the whole chain and also sets the caller's pointer to null, which the next
    // line checks.
    DisposeParamList(list);
    EXPECT_EQ(list, nullptr);
}

// ---- vCard --------------------------------------------------------------------------------------

TEST(VCardParser, LineTable) {
    // The group is whatever stands before the first dot in the part ahead of the colon, and the
    // dot is looked for even among the parameters. So "a.b.TEL" has group "a" and name "b.TEL",
    // and "TEL;X-A=b.c:1" has the odd group "TEL;X-A=b", name "c" and no parameters.
    // ENCODING=QUOTED-PRINTABLE is used up by the decoding and leaves no parameter, while a bare
    // ENCODING stays as one. Quotes around a parameter value are kept here; the calendar parser
    // removes them.
    struct Row {
        const char* line;
        Item want;
    } rows[] = {
        {"TEL;WORK;VOICE:+1 555 123", {"(none)", "TEL", "+1 555 123", {{"(bare)", "WORK"}, {"(bare)", "VOICE"}}}},
        {"item1.TEL;TYPE=CELL:123", {"item1", "TEL", "123", {{"TYPE", "CELL"}}}},
        {"NOTE;ENCODING=QUOTED-PRINTABLE:Line1=0D=0ALine2", {"(none)", "NOTE", "Line1\rLine2", {}}},
        {"NOTE:a\\nb\\,c", {"(none)", "NOTE", "a\rb,c", {}}},
        {"X-A;P=\"x:y;z\":v", {"(none)", "X-A", "v", {{"P", "\"x:y;z\""}}}},
        {"a.b.TEL:1", {"a", "b.TEL", "1", {}}},
        {"TEL;X-A=b.c:1", {"TEL;X-A=b", "c", "1", {}}},
        {"NOTE:\\n starts with a break", {"(none)", "NOTE", "\r starts with a break", {}}},
        {"EMPTY:", {"(none)", "EMPTY", "", {}}},
        {"NOTE;ENCODING:x", {"(none)", "NOTE", "x", {{"(bare)", "ENCODING"}}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        CVCardParser p;
        auto rc = Feed(p, std::string(r.line) + "\r\n");
        EXPECT_EQ(rc.first, 0);
        EXPECT_EQ(rc.second, 0);
        EXPECT_EQ(p.endOfInput, 1);
        ASSERT_EQ(p.Count(), 1u);
        EXPECT_EQ(ItemsOf(p)[0], r.want);
    }
}

// A null group matches only properties without a group: "tel" finds 456, although item1's 123
// comes first in the text. Names and groups are compared without regard to case.
TEST(VCardParser, LookupsHonourGroups) {
    CVCardParser p;
    Feed(p, "BEGIN:VCARD\nitem1.TEL;TYPE=CELL:123\nTEL:456\nTEL:789\nX-A:1\nitem2.X-B:2\nEND:VCARD\n");
    tVCardParam* params = nullptr;
    // The params pointer is set to null when the property found has no parameters, so a chain from
    // an earlier lookup can't be mistaken for this one's.
    EXPECT_STREQ(p.Lookup("tel", nullptr, &params), "456");
    EXPECT_EQ(params, nullptr);
    EXPECT_STREQ(p.Lookup("TEL", "ITEM1", &params), "123");
    ASSERT_NE(params, nullptr);
    EXPECT_STREQ(params->value, "CELL");
    EXPECT_EQ(p.Lookup(nullptr, nullptr), nullptr);
    EXPECT_EQ(p.Lookup("TEL", "item9"), nullptr);
    std::vector<std::string> tels;
    // FindNext gets no cursor from the caller, so the position of the walk is kept by the parser.
    // The walk has to start with FindFirst, and FindNext gets the same name and group.
    for (const char* v = p.FindFirst("TEL", nullptr); v; v = p.FindNext("TEL", nullptr)) tels.push_back(v);
    EXPECT_EQ(tels, (std::vector<std::string>{"456", "789"}));
    const char *name = nullptr, *group = nullptr;
    std::vector<std::string> ext;
    // The extension walk goes by the "X-" name alone and ignores groups, so it returns both the
    // ungrouped X-A and item2's X-B. The name pointer is required: with null in its place the call
    // below finds nothing.
    for (const char* v = p.FirstExtension(&name, &group, &params); v; v = p.NextExtension(&name, &group, &params))
        ext.push_back(std::string(group ? group : "-") + "." + name + "=" + v);
    EXPECT_EQ(ext, (std::vector<std::string>{"-.X-A=1", "item2.X-B=2"}));
    EXPECT_EQ(p.FirstExtension(nullptr, &group, &params), nullptr);
    std::vector<std::string> groups;
    // Ungrouped items, here also the BEGIN and END lines that the vCard parser stores like other
    // properties, are passed over by the group walk.
    for (const char* g = p.FirstGroup(); g; g = p.NextGroup()) groups.push_back(g);
    EXPECT_EQ(groups, (std::vector<std::string>{"item1", "item2"}));
}

// A line that starts with a blank or a tab continues the one before it, and only that first
// character is removed: "abc", a line end and two blanks before "def" give "abc def". The
// quoted-printable row ends in "=" without such a blank, so the "=" is dropped and B stays a line
// of its own.
TEST(VCardParser, LineEndsFoldingAndBlankLines) {
    struct Row {
        const char* label;
        std::string text;
        std::vector<std::string> values;
    } rows[] = {
        {"CR LF", "A:1\r\nB:2\r\n", {"1", "2"}},
        {"LF", "A:1\nB:2\n", {"1", "2"}},
        {"CR", "A:1\rB:2\r", {"1", "2"}},
        {"blank lines", "\r\n\r\nA:1\r\n\r\n\r\nB:2", {"1", "2"}},
        {"folded", "NOTE:abc\r\n def\r\n\tghi\r\n", {"abcdefghi"}},
        {"folded keeps inner blanks", "NOTE:abc\r\n  def\r\n", {"abc def"}},
        {"QP soft break without fold", "A;ENCODING=QUOTED-PRINTABLE:x=\r\nB:y\r\n", {"x", "y"}},
        {"no final line end", "A:1\r\nB:2", {"1", "2"}},
    };
    for (const auto& r : rows) {
        // Feeding single bytes puts the CR and the LF of one line end into separate calls, and a
        // line end and the blank of a fold as well. The parser must carry its state across calls
        // to give the same values as for one chunk.
        for (bool bytes : {false, true}) {
            SCOPED_TRACE(std::string(r.label) + (bytes ? " byte by byte" : " whole"));
            CVCardParser p;
            auto rc = Feed(p, r.text, bytes);
            EXPECT_EQ(rc.first, 0);
            EXPECT_EQ(rc.second, 0);
            std::vector<std::string> got;
            for (const tVCardItem* it : p.Items()) got.push_back(it->value);
            EXPECT_EQ(got, r.values);
        }
    }
}

TEST(VCardParser, BrokenLinesFailButTheParserGoesOn) {
    CVCardParser p;
    // A finished line can't be taken yet, because the next byte might be a blank that folds
    // another line onto it. So each call reports on the line held back by the call before it, and
    // the last line of its own chunk waits in turn.
    EXPECT_EQ(p.vCardParse("   \r\n", 5), 0);                       // pending until the next line
    EXPECT_EQ(p.vCardParse("A:1\r\n", 5), kVParseError);             // the blank line fails now
    // "B" ends the broken line, which fails alone: the chunk reports the failure, and "B" and
    // "D" after it are still read (D waits for the next line).
    EXPECT_EQ(p.vCardParse("no colon here\r\nB:2\r\nD:4\r\n", 25), kVParseError);
    // This call completes the waiting D, which is why D comes before C in the list. C itself is
    // added by the null call that ends the input.
    EXPECT_EQ(p.vCardParse("C:3\r\n", 5), 0);
    EXPECT_EQ(p.vCardParse(nullptr, 0), 0);
    std::vector<std::string> names;
    for (const tVCardItem* it : p.Items()) names.push_back(it->name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "D", "C"}));
}

// The dump ends its lines with a CR alone. The escape before the semicolon in the note is not
// written back, since a semicolon in a value reads the same without it, while the line break and
// the backslash are escaped again. The empty parameter between the two semicolons of TEL is kept.
TEST(VCardParser, DumpWritesItemsBackAndParsesTheSame) {
    CVCardParser p;
    Feed(p, "BEGIN:VCARD\r\nitem1.TEL;TYPE=CELL:123\r\nTEL;WORK;;VOICE:1\r\nNOTE:a\\nb\\\\c\\;d\r\nEND:VCARD\r\n");
    std::string text = HandleText(p.Dump());
    EXPECT_EQ(text, std::string("BEGIN:VCARD\ritem1.TEL;TYPE=CELL:123\rTEL;WORK;;VOICE:1\rNOTE:a\\nb\\\\c;d\rEND:VCARD\r") +
                        '\0');
    CVCardParser again;
    // The text still carries the dump's closing NUL, which must not add an item in the second
    // parse.
    Feed(again, text);
    EXPECT_EQ(ItemsOf(again), ItemsOf(p));
}

// A whole card in one chunk with broken lines in its middle: every other line is still read.
TEST(VCardParser, ABadLineCostsThatLineAlone) {
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Smith\r\nthis line has no colon\r\nTEL;TYPE=WORK:+1 555 123\r\n"
        "\r\n   \r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n";
    CVCardParser p;
    // One return code covers the whole chunk: it says that some line failed, although the lines
    // after the broken one were stored. A caller must not read it as an empty or useless result.
    EXPECT_EQ(p.vCardParse(card.data(), card.size()), kVParseError);
    EXPECT_EQ(p.vCardParse(nullptr, 0), 0);
    std::vector<std::string> names;
    for (const tVCardItem* it : p.Items()) names.push_back(it->name);
    EXPECT_EQ(names, (std::vector<std::string>{"BEGIN", "VERSION", "FN", "TEL", "EMAIL", "END"}));
    ASSERT_NE(p.Lookup("TEL", nullptr), nullptr);
    // The value must come back with nothing added: the line of blanks further down starts like a
    // fold, but an empty line stands between it and TEL.
    EXPECT_STREQ(p.Lookup("TEL", nullptr), "+1 555 123");
    EXPECT_STREQ(p.Lookup("EMAIL", nullptr), "ann@example.com");
}

namespace {

// Local seconds since 1904 of a UTC date and time, counted here from the civil calendar.
int64_t LocalSeconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // Counts the year from March, so that the leap day is the last day of its year; January and
    // February belong to the year before.
    y -= mo <= 2;
    // Division in C++ rounds towards zero, so negative years are moved down by 399 first to get
    // the 400-year era that contains them.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The day within the year that starts in March. For March 12 the month term is (153 * 0 + 2) /
    // 5 = 0, and the day adds 11.
    const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2024-03-12 the era is 5, the year in it 24 and the day in it 24 * 365 + 6 + 11 = 8777,
    // so this gives 730485 + 8777 - 719468 = 19794 days after 1970-01-01.
    const int64_t days1970 = era * 146097 + doe - 719468;
    // From 1904-01-01 to 1970-01-01 there are 66 years with 17 leap days, 66 * 365 + 17 = 24107.
    // The local offset from UTC is added last, so the table's expected values follow the time zone
    // of the machine that runs the test.
    return (days1970 + 24107) * 86400 + h * 3600 + mi * 60 + s + ZPGetUTCOffset();
}

}  // namespace

TEST(VCardParser, ParseDateTimeTable) {
    // The mode is the vCard version, 3 or 4, and decides whether a UTC offset in the text counts:
    // 09:30 at +01:30 is 08:00 UTC in mode 4. The row for 2100 lies more than 2^32 seconds after
    // 1904, so the result must stay 64 bits wide. Zero stands for no date, which is also what
    // dates before 1904 give.
    const struct {
        const char* text;
        int mode;
        int64_t want;  // 0: no date
    } cases[] = {
        {"2024-03-12T09:30:00Z", 3, LocalSeconds(2024, 3, 12, 9, 30)},
        {"2024-03-12", 3, LocalSeconds(2024, 3, 12)},
        // vCard 3.0 reads an extended date-time as UTC, whatever follows its seconds.
        {"2024-03-12T09:30:00-05:00", 3, LocalSeconds(2024, 3, 12, 9, 30)},
        // vCard 4.0 takes the offset away: the same moment as 14:30 UTC.
        {"2024-03-12T09:30:00-05:00", 4, LocalSeconds(2024, 3, 12, 14, 30)},
        {"2024-03-12T09:30:00+01:30", 4, LocalSeconds(2024, 3, 12, 8, 0)},
        {"20240312T09:30:00Z", 3, LocalSeconds(2024, 3, 12, 9, 30)},
        {"20240312T09:30:00Z", 4, LocalSeconds(2024, 3, 12, 9, 30)},
        // The basic date-time has no colons: only its date is read.
        {"20240312T093000Z", 4, LocalSeconds(2024, 3, 12)},
        {"20240312", 4, LocalSeconds(2024, 3, 12)},
        {"20240312", 3, LocalSeconds(2024, 3, 12)},
        {"2100-06-30", 3, LocalSeconds(2100, 6, 30)},
        {"2000-02-29T23:59:59Z", 3, LocalSeconds(2000, 2, 29, 23, 59, 59)},
        // Before the calendar's scale, or no date at all.
        {"1850-01-01", 3, 0},
        {"18500101", 4, 0},
        {"", 3, 0},
        {"--0312", 4, 0},
        {"birthday", 3, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CVCardParser::ParseDateTime(c.text, c.mode), c.want) << c.text << " mode " << c.mode;
    }
    EXPECT_EQ(CVCardParser::ParseDateTime(nullptr, 3), 0);
}

// A Python script writes a vCard with vobject and, next to it, a file of the values a reader
// should find. The two sides share no code, so an error made alike in this parser and its dump
// would still show here.
TEST(VCardParser, ReadsWhatVobjectWrites) {
    zrtest::TempDir dir{"vcardpy"};
    std::string vcf = dir.file("a.vcf"), exp = dir.file("a.exp");
    int status = 0;
    RunCommand(std::string(kPython) + ZR_SOURCE_DIR "/mime/tests/vparse_fixtures.py vcard " + vcf + " " + exp, &status);
    ASSERT_EQ(status, 0);
    std::ifstream f(vcf, std::ios::binary);
    // The extra parentheses around the first iterator keep C++ from reading this line as the
    // declaration of a function.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Makes sure that the script really wrote a long card, before anything is concluded from
    // reading it.
    ASSERT_GT(text.size(), 10000u);
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "byte by byte" : "whole");
        CVCardParser p;
        auto rc = Feed(p, text, bytes);
        ASSERT_EQ(rc.first, 0);
        ASSERT_EQ(rc.second, 0);
        std::ifstream e(exp);
        int rows = 0;
        for (std::string line; std::getline(e, line);) {
            std::istringstream in(line);
            std::vector<std::string> fields;
            // Each line holds a group, a name and a value, then pairs of parameter name and value.
            // The fields are in hex, so blanks and line breaks inside a value can't disturb the
            // splitting at blanks, and "-" stands for an empty field.
            for (std::string h; in >> h;) fields.push_back(h == "-" ? "" : HexDecode(h));
            ASSERT_GE(fields.size(), 3u);
            // An empty group has to be passed as null, which is how the lookup is asked for an
            // ungrouped property.
            const char* group = fields[0].empty() ? nullptr : fields[0].c_str();
            tVCardParam* params = nullptr;
            const char* v = p.Lookup(fields[1].c_str(), group, &params);
            ASSERT_NE(v, nullptr) << fields[1];
            EXPECT_EQ(std::string(v), fields[2]) << fields[1];
            for (size_t i = 3; i + 1 < fields.size(); i += 2) {
                bool found = false;
                // Only the presence of each expected parameter is checked: the order is free, and
                // further parameters in the chain don't fail the test.
                for (tVCardParam* q = params; q; q = q->next)
                    found |= q->name && strcasecmp(q->name, fields[i].c_str()) == 0 && fields[i + 1] == q->value;
                EXPECT_TRUE(found) << fields[1] << " " << fields[i];
            }
            ++rows;
        }
        // Without this count an empty file of expected values would let the loop pass with nothing
        // compared.
        EXPECT_EQ(rows, 5);
        EXPECT_STREQ(p.Lookup("N", nullptr), "Doe;John;;;");
    }
}

// ---- iCalendar ----------------------------------------------------------------------------------

TEST(VCalendarParser, ComponentsBecomeGroups) {
    // In contrast to the vCard parser, BEGIN and END lines make no items. They open and close a
    // path of component names joined by dots, and that path becomes the group of each property
    // inside.
    CVCalendarParser p;
    auto rc = Feed(p, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                      "END:VALARM\r\nSUMMARY:s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(rc.first, 0);
    EXPECT_EQ(rc.second, 0);
    EXPECT_EQ(ItemsOf(p), (std::vector<Item>{{"VCALENDAR", "VERSION", "2.0", {}},
                                             {"VCALENDAR.VEVENT", "UID", "1", {}},
                                             {"VCALENDAR.VEVENT.VALARM", "ACTION", "DISPLAY", {}},
                                             {"VCALENDAR.VEVENT", "SUMMARY", "s", {}}}));
    std::vector<std::string> groups;
    for (const char* g = p.FirstGroup(); g; g = p.NextGroup()) groups.push_back(g);
    // The group walk reports runs of items and not distinct groups, so VCALENDAR.VEVENT appears
    // again for the SUMMARY that follows the alarm.
    EXPECT_EQ(groups, (std::vector<std::string>{"VCALENDAR", "VCALENDAR.VEVENT", "VCALENDAR.VEVENT.VALARM",
                                                "VCALENDAR.VEVENT"}));
    // The property is there, but inside an event, and a null group finds only properties outside
    // any component.
    EXPECT_EQ(p.Lookup("UID", nullptr), nullptr);
    EXPECT_STREQ(p.Lookup("uid", "vcalendar.vevent"), "1");
    // The item dump through the base class writes each path as a group prefix.
    CVCardParser& base = p;
    EXPECT_EQ(HandleText(base.Dump()), std::string("VCALENDAR.VERSION:2.0\rVCALENDAR.VEVENT.UID:1\r"
                                                   "VCALENDAR.VEVENT.VALARM.ACTION:DISPLAY\rVCALENDAR.VEVENT.SUMMARY:s\r") +
                                           '\0');
}

// Strict mode refuses a property before the first BEGIN and an END that names another component
// than the open one; lenient mode accepts properties without any component. A line without a colon
// is skipped with result 0, where the vCard parser would report an error. A failed parse may still
// have items, such as the one property read before END:VTODO.
TEST(VCalendarParser, StrictAndLenientModes) {
    struct Row {
        const char* label;
        std::string text;
        bool lenient;
        int32_t result;
        size_t count;
    } rows[] = {
        {"property before BEGIN, strict", "UID:1\r\nBEGIN:VCALENDAR\r\nA:1\r\nEND:VCALENDAR\r\n", false, -1, 0},
        {"property before BEGIN, lenient", "UID:1\r\nBEGIN:VCALENDAR\r\nA:1\r\nEND:VCALENDAR\r\n", true, 0, 2},
        {"stored text", "UID:1\x01SEQUENCE:3\x01" "ATTENDEE;CN=A:mailto:a@x", true, 0, 3},
        {"END of another component", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nA:1\nEND:VTODO\nB:2\n", false, -1, 1},
        {"END with only VCALENDAR open", "BEGIN:VCALENDAR\nA:1\nEND:VWHATEVER\nB:2\n", true, 0, 2},
        {"line without colon is skipped", "BEGIN:VCALENDAR\nbroken\nA:1\nEND:VCALENDAR\n", false, 0, 1},
        {"unterminated components keep properties", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nA:1\n", false, 0, 1},
        {"empty", "", false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        CVCalendarParser p;
        p.SetLenient(r.lenient);
        auto rc = Feed(p, r.text);
        // In each row the chunk itself is accepted with 0 and the outcome arrives with the null
        // call. A caller that skips that call learns nothing about errors.
        EXPECT_EQ(rc.first, 0);
        EXPECT_EQ(rc.second, r.result);
        EXPECT_EQ(p.Count(), r.count);
    }
    CVCalendarParser p;
    p.SetLenient(true);
    Feed(p, "UID:1\x01SEQUENCE:3");
    EXPECT_STREQ(p.Lookup("SEQUENCE", nullptr), "3");
}

TEST(VCalendarParser, SohBreaksLinesUnlessSwitchedOff) {
    // The literal is split before END because a hex escape takes in as many hex digits as follow,
    // and E is one. The other strings with 0x01 before a letter from A to F are split for the same
    // reason.
    const std::string text = "BEGIN:VCALENDAR\x01X-A:1\x01X-B:2\x01" "END:VCALENDAR";
    CVCalendarParser on;
    Feed(on, text);
    EXPECT_EQ(on.Count(), 2u);
    CVCalendarParser off;
    off.noSOHBreak = 1;
    Feed(off, text);
    EXPECT_EQ(off.Count(), 0u);  // one BEGIN line whose value swallowed the rest
    CVCalendarParser mixed;
    // The 0x01 break works together with ordinary line ends in one text, whether CR LF or LF
    // alone.
    Feed(mixed, "BEGIN:VCALENDAR\r\nX-A:1\x01X-B:2\nEND:VCALENDAR\r\n");
    EXPECT_EQ(ItemsOf(mixed), (std::vector<Item>{{"VCALENDAR", "X-A", "1", {}}, {"VCALENDAR", "X-B", "2", {}}}));
}

// A piece without "=" is added, with its semicolon, to the value of the parameter before it, so
// CN=Doe;John gives "Doe;John"; with no parameter before it, like "bare", it is dropped. Quotes
// around a value are removed and escapes in it resolved. A dot in a property name makes no group
// here, unlike in a vCard.
TEST(VCalendarParser, ParameterTable) {
    struct Row {
        const char* line;
        std::vector<Param> params;
        const char* value;
    } rows[] = {
        {"ATTENDEE;CN=Doe;John;ROLE=CHAIR:mailto:x", {{"CN", "Doe;John"}, {"ROLE", "CHAIR"}}, "mailto:x"},
        {"ATTENDEE;bare;CN=A:mailto:x", {{"CN", "A"}}, "mailto:x"},
        {"ATTENDEE;CN=\"Doe: John\":mailto:x", {{"CN", "Doe: John"}}, "mailto:x"},
        {"ATTENDEE;CN=\"a\\\"b\":mailto:x", {{"CN", "a\"b"}}, "mailto:x"},
        {"DESCRIPTION;ENCODING=QUOTED-PRINTABLE:a=3Db", {}, "a=b"},
        {"X-DOTTED.NAME:v", {}, "v"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        CVCalendarParser p;
        // The lines stand outside any component, which only lenient mode takes.
        p.SetLenient(true);
        Feed(p, std::string(r.line) + "\r\n");
        ASSERT_EQ(p.Count(), 1u);
        Item got = ItemsOf(p)[0];
        EXPECT_EQ(got.params, r.params);
        EXPECT_EQ(got.value, r.value);
        EXPECT_EQ(got.group, "(none)");
    }
}

// The first event stays in the main parser, and each further one gets its own in eventParsers,
// under the same group path. The second event "1" is kept although it equals the first, while the
// repeated "2" is dropped: the repeat is noticed among the events split off, not against the one
// in the main parser. X-AFTER still lands in the main calendar.
TEST(VCalendarParser, FurtherEventsAreSplitOffAndDuplicatesDropped) {
    auto ev = [](const char* uid) { return std::string("BEGIN:VEVENT\r\nUID:") + uid + "\r\nSUMMARY:s\r\nEND:VEVENT\r\n"; };
    CVCalendarParser p;
    auto rc = Feed(p, "BEGIN:VCALENDAR\r\n" + ev("1") + ev("1") + ev("2") + ev("2") + ev("3") + "X-AFTER:1\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(rc.second, 0);
    EXPECT_STREQ(p.Lookup("UID", "VCALENDAR.VEVENT"), "1");
    EXPECT_STREQ(p.Lookup("X-AFTER", "VCALENDAR"), "1");
    ASSERT_EQ(p.eventParsers.size(), 3u);  // the second "1", one "2", "3"
    EXPECT_STREQ(p.eventParsers[0]->Lookup("UID", "VCALENDAR.VEVENT"), "1");
    EXPECT_STREQ(p.eventParsers[1]->Lookup("UID", "VCALENDAR.VEVENT"), "2");
    EXPECT_STREQ(p.eventParsers[2]->Lookup("UID", "VCALENDAR.VEVENT"), "3");
    // A further event whose END never comes.
    CVCalendarParser cut;
    // A further event gets its parser only when its END arrives. Here the parse fails,
    // eventParsers stays empty, and the first event can still be read.
    rc = Feed(cut, "BEGIN:VCALENDAR\r\n" + ev("1") + "BEGIN:VEVENT\r\nUID:2\r\n");
    EXPECT_EQ(rc.second, kVParseError);
    EXPECT_TRUE(cut.eventParsers.empty());
    EXPECT_STREQ(cut.Lookup("UID", "VCALENDAR.VEVENT"), "1");
}

// The dump has no stored BEGIN or END lines to copy, so it derives them from the change of group
// between neighbouring items. Going from the alarm to the task closes VALARM and VEVENT, then
// opens VTODO, and leaves VCALENDAR open. The argument is the text that ends each line.
TEST(VCalendarParser, DumpWritesBeginAndEndLines) {
    CVCalendarParser p;
    Feed(p, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
            "END:VEVENT\r\nBEGIN:VTODO\r\nUID:2\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(HandleText(p.Dump("\r")),
              std::string("BEGIN:VCALENDAR\rVERSION:2.0\rBEGIN:VEVENT\rUID:1\rBEGIN:VALARM\rACTION:DISPLAY\r"
                          "END:VALARM\rEND:VEVENT\rBEGIN:VTODO\rUID:2\rEND:VTODO\rEND:VCALENDAR\r") +
                  '\0');
    // The first 38 bytes are 15 for BEGIN:VCALENDAR, 11 for VERSION:2.0, one 0x01 after each, and
    // the first 10 of the next BEGIN line.
    EXPECT_EQ(HandleText(p.Dump("\x01")).substr(0, 38), "BEGIN:VCALENDAR\x01VERSION:2.0\x01" "BEGIN:VEVE");
    // Ungrouped properties (stored text) write no BEGIN or END.
    CVCalendarParser flat;
    flat.SetLenient(true);
    Feed(flat, "UID:1\x01SEQUENCE:0");
    EXPECT_EQ(HandleText(flat.Dump("\x01")), std::string("UID:1\x01SEQUENCE:0\x01") + '\0');
}

// Values and parameters holding every character with a meaning in a content line, line breaks
// and a would-be injected property come back the same after a dump and a second parse.
TEST(VCalendarParser, DumpParsesBackToTheSameItems) {
    // The properties are put in through AddProperty and not through a parse, so the values reach
    // the dump raw and it is the dump that has to escape them.
    tVCardParam* cn = NewVCardParam("CN", "Doe; John: \"Jr\", \\ the first");
    cn->next = NewVCardParam("ROLE", "REQ-PARTICIPANT");
    const std::string nasty = "a;b,c\\d:e\"f\r\nATTENDEE:mailto:evil@x\ng";
    for (const char* end : {"\r", "\x01"}) {
        SCOPED_TRACE(end[0] == '\r' ? "CR" : "0x01");
        CVCalendarParser p;
        p.SetLenient(true);
        ASSERT_TRUE(p.AddProperty("SUMMARY", "VCALENDAR.VEVENT", nasty.c_str(), nullptr));
        ASSERT_TRUE(p.AddProperty("ATTENDEE", "VCALENDAR.VEVENT", "mailto:doe@x", cn));
        // The string passed in is a temporary that is gone after this statement, so the parser has
        // to hold its own copy. The null group puts this property outside any component, after an
        // event, which is why the second parser must be lenient too.
        ASSERT_TRUE(p.AddProperty("X-LONG", nullptr, std::string(10000, 'w').c_str(), nullptr));
        std::string text = HandleText(p.Dump(end));
        CVCalendarParser again;
        again.SetLenient(true);
        auto rc = Feed(again, text);
        EXPECT_EQ(rc.second, 0);
        // SUMMARY was added first and is therefore item 0, the only one that may differ after the
        // round trip: the lone LF before "g" also comes back as a CR.
        std::vector<Item> want = ItemsOf(p);
        // A CR LF pair inside a value is kept as one line break, the CR.
        want[0].value = "a;b,c\\d:e\"f\rATTENDEE:mailto:evil@x\rg";
        EXPECT_EQ(ItemsOf(again), want);
        int attendees = 0;
        for (const char* v = again.FindFirst("ATTENDEE", "VCALENDAR.VEVENT"); v; v = again.FindNext("ATTENDEE", "VCALENDAR.VEVENT"))
            ++attendees;
        // If the line break inside SUMMARY were written unescaped, the text after it would be read
        // as a second ATTENDEE and the count would be 2.
        EXPECT_EQ(attendees, 1);
    }
    // AddProperty copies the chain, so it served both rounds of the loop and is freed here once.
    DisposeParamList(cn);
}

// Names, groups and component names with escaped blanks, quotes and line breaks survive a dump.
TEST(VParseDump, OddNamesParseBackTheSame) {
    const std::string lines[] = {"\\ X-LEADING:1", "X-\\\"Q\\\":2", "X-BR\\nEAK:3", "\\\tX-TAB;P=v:4",
                                 // Delimiters of the line's head inside a name (a fuzz finding:
                                 // "BEGIN\:x" was written back as a BEGIN line).
                                 "BEGIN\\:X:5", "X-A\\;B\\=C\\,D:6"};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        CVCalendarParser cal;
        cal.SetLenient(true);
        // The line under test follows A:0 on purpose: if the escape before a leading blank or tab
        // got lost, the dumped line would fold into A and the item count would drop. The component
        // name holds a line break as well, so BEGIN and END lines have to be escaped like property
        // names.
        Feed(cal, "A:0\r\n" + line + "\r\nBEGIN:VX\\nY\r\nB:5\r\nEND:VX\\nY\r\n");
        ASSERT_EQ(cal.Count(), 3u);
        CVCalendarParser again;
        again.SetLenient(true);
        EXPECT_EQ(Feed(again, HandleText(cal.Dump("\r"))).second, 0);
        EXPECT_EQ(ItemsOf(again), ItemsOf(cal));
        CVCardParser card;
        Feed(card, "A:0\r\n" + line + "\r\n");
        ASSERT_EQ(card.Count(), 2u);
        CVCardParser cardAgain;
        EXPECT_EQ(Feed(cardAgain, HandleText(card.Dump())).second, 0);
        EXPECT_EQ(ItemsOf(cardAgain), ItemsOf(card));
    }
}

// Component names holding "." or "\" stay one component each: they keep their own group, open no
// VEVENT by accident, and the calendar dump writes one BEGIN and one END per component, so the text
// parses back to the same items (a dump once split "VEVENT." at its dot and wrote an extra BEGIN).
TEST(VCalendarParser, ComponentNamesWithDotsAndBackslashes) {
    // A dot separates the levels of a group path, so a dot that belongs to a name is stored as
    // "\." and a backslash as "\\". The text A\\B names the component A\B, and its group ends in
    // A\\B again. An empty name is a level of its own and leaves the path ending in a dot.
    struct Case {
        const char* begin;  // the component's name as written after "BEGIN:"
        const char* group;  // the group of its property
    };
    const Case cases[] = {
        {"VEVENT.", "VCALENDAR.VEVENT\\."},
        {"VEVENT.X", "VCALENDAR.VEVENT\\.X"},
        {".", "VCALENDAR.\\."},
        {"A.B.C", "VCALENDAR.A\\.B\\.C"},
        {"A\\\\B", "VCALENDAR.A\\\\B"},
        {"A\\\\.B\\\\", "VCALENDAR.A\\\\\\.B\\\\"},
        {"", "VCALENDAR."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begin);
        // A real VEVENT comes first, so that a name like "VEVENT." taken for a second event would
        // be split off into eventParsers and its property would be gone from the main list.
        const std::string text = std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nBEGIN:") +
                                 c.begin + "\r\nUID:2\r\nEND:" + c.begin + "\r\nX-AFTER:3\r\nEND:VCALENDAR\r\n";
        CVCalendarParser p;
        auto rc = Feed(p, text);
        ASSERT_EQ(rc.second, 0);
        EXPECT_TRUE(p.eventParsers.empty());
        EXPECT_EQ(ItemsOf(p), (std::vector<Item>{{"VCALENDAR.VEVENT", "UID", "1", {}},
                                                 {c.group, "UID", "2", {}},
                                                 {"VCALENDAR", "X-AFTER", "3", {}}}));
        const std::string dump = HandleText(p.Dump("\r"));
        int begins = 0;
        // Three BEGIN lines are right: the calendar, the event and the odd component. A name split
        // at its dot would raise the number.
        for (size_t at = dump.find("BEGIN:"); at != std::string::npos; at = dump.find("BEGIN:", at + 1)) ++begins;
        EXPECT_EQ(begins, 3) << dump;
        CVCalendarParser again;
        EXPECT_EQ(Feed(again, dump).second, 0);
        EXPECT_EQ(ItemsOf(again), ItemsOf(p));
        EXPECT_TRUE(again.eventParsers.empty());
    }
    // The same inside a lenient stored calendar, the way the fuzz target found it.
    CVCalendarParser lenient;
    lenient.SetLenient(true);
    Feed(lenient, "BEGIN:VCALENDAR\x01" "BEGIN:VEVENT\x01UID:1\x01" "END:VEVENT\x01" "BEGIN:VEVENT.\x01UID:2\x01");
    CVCalendarParser back;
    back.SetLenient(true);
    EXPECT_EQ(Feed(back, HandleText(lenient.Dump("\x01"))).second, 0);
    EXPECT_EQ(ItemsOf(back), ItemsOf(lenient));
}

// The starting list is UID, SEQUENCE, then attendee "a" with two parameters, "b" and "a" again,
// and each step builds on the edits before it.
TEST(VCalendarParser, SetAddAndRemoveProperties) {
    CVCalendarParser p;
    p.SetLenient(true);
    Feed(p, "UID:1\x01SEQUENCE:1\x01" "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=NEEDS-ACTION:mailto:a@x\x01"
            "ATTENDEE:mailto:b@x\x01" "ATTENDEE:mailto:a@x");
    tVCardParam* accepted = NewVCardParam("PARTSTAT", "ACCEPTED");
    accepted->next = NewVCardParam("RSVP", "TRUE");
    // SetProperty: changes the first, merging only parameters it already has.
    EXPECT_TRUE(p.SetProperty("SEQUENCE", nullptr, "2", nullptr));
    EXPECT_STREQ(p.Lookup("SEQUENCE", nullptr), "2");
    // PARTSTAT is overwritten because the attendee already has it, CUTYPE stays, and RSVP is left
    // out since the property had none. Compare AddProperty below, which stores the whole chain it
    // is given.
    EXPECT_TRUE(p.SetProperty("ATTENDEE", nullptr, "mailto:a@x", accepted));
    tVCardParam* params = nullptr;
    p.Lookup("ATTENDEE", nullptr, &params);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(ItemsOf(p)[2].params, (std::vector<Param>{{"CUTYPE", "INDIVIDUAL"}, {"PARTSTAT", "ACCEPTED"}}));
    // ... and adds when absent.
    EXPECT_TRUE(p.SetProperty("METHOD", "VCALENDAR", "REQUEST", nullptr));
    EXPECT_STREQ(p.Lookup("METHOD", "VCALENDAR"), "REQUEST");
    // AddProperty replaces equal properties and copies the chain, which stays the caller's.
    size_t before = p.Count();
    // There are six properties by now. Both "a" attendees are removed and one is appended at the
    // end, which leaves five.
    EXPECT_TRUE(p.AddProperty("ATTENDEE", nullptr, "mailto:a@x", accepted));
    EXPECT_EQ(p.Count(), before - 1);  // both "a" attendees went, one came back
    EXPECT_EQ(ItemsOf(p).back(), (Item{"(none)", "ATTENDEE", "mailto:a@x", {{"PARTSTAT", "ACCEPTED"}, {"RSVP", "TRUE"}}}));
    EXPECT_STREQ(accepted->value, "ACCEPTED");
    // RemoveProperty: exact value, first match only.
    EXPECT_FALSE(p.RemoveProperty("ATTENDEE", nullptr, "mailto:A@x"));
    EXPECT_FALSE(p.RemoveProperty("ATTENDEE", "VCALENDAR.VEVENT", "mailto:b@x"));
    EXPECT_TRUE(p.RemoveProperty("ATTENDEE", nullptr, "mailto:b@x"));
    EXPECT_FALSE(p.RemoveProperty("ATTENDEE", nullptr, "mailto:b@x"));
    std::vector<std::string> left;
    for (const char* v = p.FindFirst("ATTENDEE", nullptr); v; v = p.FindNext("ATTENDEE", nullptr)) left.push_back(v);
    EXPECT_EQ(left, (std::vector<std::string>{"mailto:a@x"}));
    EXPECT_FALSE(p.AddProperty(nullptr, nullptr, "x", nullptr));
    DisposeParamList(accepted);
}

TEST(VCalendarParser, RemovingDuringAWalkContinuesWithTheNext) {
    CVCalendarParser p;
    p.SetLenient(true);
    Feed(p, "A:1\x01" "A:2\x01" "A:3\x01" "A:4");
    std::vector<std::string> seen;
    // The position of the walk is kept in the parser, so removing the current item has to adjust
    // it; otherwise the walk would skip "3" or go on from a freed item. The pointer in the loop is
    // dead after the removal, which is why the value is copied before it.
    for (tVCardItem* it = p.FindFirstItem("A", nullptr); it; it = p.FindNextItem("A", nullptr)) {
        seen.push_back(it->value);
        if (seen.back() == "2") {
            ASSERT_TRUE(p.RemoveProperty("A", nullptr, "2"));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(p.Count(), 3u);
}

TEST(VCalendarParser, ReadsWhatIcalendarWrites) {
    zrtest::TempDir dir{"icalpy"};
    std::string ics = dir.file("a.ics"), exp = dir.file("a.exp");
    int status = 0;
    RunCommand(std::string(kPython) + ZR_SOURCE_DIR "/mime/tests/vparse_fixtures.py ical " + ics + " " + exp, &status);
    ASSERT_EQ(status, 0);
    std::ifstream f(ics, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Here the complete list is compared, with order, groups and parameters, where the vCard test
    // only looks up single properties.
    std::vector<Item> want;
    std::ifstream e(exp);
    for (std::string line; std::getline(e, line);) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string h; in >> h;) fields.push_back(h == "-" ? "" : HexDecode(h));
        ASSERT_GE(fields.size(), 3u);
        Item i{fields[0], fields[1], fields[2], {}};
        for (size_t k = 3; k + 1 < fields.size(); k += 2) i.params.push_back({fields[k], fields[k + 1]});
        want.push_back(i);
    }
    // Guards against a short file of expected values, which would make the comparison below weaker
    // without failing it.
    ASSERT_EQ(want.size(), 19u);
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "byte by byte" : "whole");
        CVCalendarParser p;
        auto rc = Feed(p, text, bytes);
        EXPECT_EQ(rc.first, 0);
        ASSERT_EQ(rc.second, 0);
        EXPECT_EQ(ItemsOf(p), want);
        // Writers of iCalendar fold long lines, so this value arrives in many pieces. Its length
        // shows that each join removed the line end and one blank and nothing more.
        ASSERT_EQ(std::string(p.Lookup("DESCRIPTION", "VCALENDAR.VEVENT")).size(), 10000u + 18u);
        // The dump parses back the same.
        CVCalendarParser again;
        EXPECT_EQ(Feed(again, HandleText(p.Dump("\r"))).second, 0);
        EXPECT_EQ(ItemsOf(again), want);
    }
}

// The dump is iCalendar that the Python library reads back with the same values.
TEST(VCalendarParser, IcalendarReadsTheDump) {
    zrtest::TempDir dir{"icaldump"};
    CVCalendarParser p;
    Feed(p, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:u1\r\n"
            "SUMMARY:a\\, b\\; c\\\\d\\ne\r\nATTENDEE;CN=\"Doe, J\";ROLE=CHAIR:mailto:d@x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    std::string text = HandleText(p.Dump("\n"));
    text.pop_back();  // the NUL
    std::string path = dir.file("dump.ics");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before Python opens the file.
    std::ofstream(path, std::ios::binary) << text;
    int status = 0;
    std::string out = RunCommand(std::string(kPython) + "-c \"import icalendar,sys;c=icalendar.Calendar.from_ical(open(sys.argv[1]).read());"
                                 "e=c.walk('VEVENT')[0];a=e['ATTENDEE'];"
                                 "print(repr(str(e['SUMMARY'])), str(a), a.params['CN'], a.params['ROLE'])\" " + path,
                                 &status);
    ASSERT_EQ(status, 0) << out;
    // Python's repr doubles the backslash and shows the line break as \n, and C++ doubles each
    // backslash once more. The comma in the CN parameter survives only because the dump puts the
    // value in quotes.
    EXPECT_EQ(out, "'a, b; c\\\\d\\ne' mailto:d@x Doe, J CHAIR\n");
}

// Text cut after every byte, in strict and lenient mode: never more items than the whole text
// gives, never an item the text does not hold, and every value a prefix of the real one.
TEST(VCalendarParser, TextCutAtEveryByte) {
    // The cuts fall inside names, quotes, escapes, folds and the second event. In strict mode a
    // cut within that event, after its BEGIN line, makes the parse fail, so both results are
    // allowed.
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:abc\r\nSUMMARY;LANGUAGE=en:x\\, y\r\n"
        "ATTENDEE;CN=\"A: B\";ROLE=CHAIR:mailto:a@x\r\nDESCRIPTION:long\r\n  folded\r\nBEGIN:VALARM\r\n"
        "TRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:second\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    CVCalendarParser whole;
    ASSERT_EQ(Feed(whole, text).second, 0);
    std::vector<Item> all = ItemsOf(whole);
    ASSERT_EQ(all.size(), 6u);  // the second event is split off
    for (bool lenient : {false, true}) {
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(std::to_string(cut) + (lenient ? " lenient" : " strict"));
            CVCalendarParser p;
            p.SetLenient(lenient);
            auto rc = Feed(p, text.substr(0, cut));
            EXPECT_TRUE(rc.second == 0 || rc.second == kVParseError) << rc.second;
            std::vector<Item> got = ItemsOf(p);
            ASSERT_LE(got.size(), all.size());
            // Items can be compared by index because a cut takes text away only at the end, so the
            // items before it keep their places. A cut right after the backslash in SUMMARY, for
            // example, gives "x", a prefix of "x, y".
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].name, all[i].name.substr(0, got[i].name.size()));
                EXPECT_EQ(all[i].value.compare(0, got[i].value.size(), got[i].value), 0) << got[i];
            }
        }
    }
}

// The same for a vCard, fed whole and byte by byte: a cut line may fail (-1) but never yields
// an item the text does not hold.
TEST(VCardParser, TextCutAtEveryByte) {
    // The vCard parser stores the BEGIN and END lines too, which makes eight items. A line cut
    // before its colon, such as "TEL;WORK", adds no item and reports an error from the null call.
    const std::string text =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John\r\nTEL;WORK;VOICE:+1 555\r\nitem1.EMAIL;TYPE=INTERNET:j@x\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE:a=3Db=\r\n c\r\nX-Q;P=\"a:b\":v\\,w\r\nEND:VCARD\r\n";
    CVCardParser whole;
    ASSERT_EQ(Feed(whole, text).second, 0);
    std::vector<Item> all = ItemsOf(whole);
    ASSERT_EQ(all.size(), 8u);
    for (bool bytes : {false, true}) {
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(std::to_string(cut) + (bytes ? " byte by byte" : " whole"));
            CVCardParser p;
            auto rc = Feed(p, text.substr(0, cut), bytes);
            EXPECT_TRUE(rc.first == 0 || rc.first == kVParseError);
            EXPECT_TRUE(rc.second == 0 || rc.second == kVParseError);
            std::vector<Item> got = ItemsOf(p);
            ASSERT_LE(got.size(), all.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].group, all[i].group);
                EXPECT_EQ(all[i].name.compare(0, got[i].name.size(), got[i].name), 0) << got[i];
            }
        }
    }
}

TEST(VCalendarParser, NulEndsTheTextAndNothingIsReadPastIt) {
    // The length is given because the text holds a NUL, where the constructor would otherwise
    // stop: 5 + 1 + 9 + 1 + 1 + 1 + 9 = 27 bytes. The parser must end its text there and not find
    // X-AFTER behind it.
    const std::string text = std::string("UID:1\x01SUMMARY:a\0b\x01X-AFTER:1", 27);
    CVCalendarParser p;
    p.SetLenient(true);
    auto rc = Feed(p, text);
    EXPECT_EQ(rc.second, 0);
    EXPECT_EQ(ItemsOf(p), (std::vector<Item>{{"(none)", "UID", "1", {}}, {"(none)", "SUMMARY", "a", {}}}));
    // Text without any line end, in a block of exactly its size.
    CVCalendarParser q;
    q.SetLenient(true);
    // The one line runs up to the last byte of the block with neither a line end nor a NUL behind
    // it, so the parser has to work from the size it was given.
    Feed(q, "UID:" + std::string(10000, 'u'));
    ASSERT_EQ(q.Count(), 1u);
    EXPECT_EQ(std::string(q.Lookup("UID", nullptr)).size(), 10000u);
}

}  // namespace

// Tasks split off on request: each further VTODO (its alarm included) in a parser of its own, the
// first one kept; without the request the tasks stay one run of items as before.
TEST(VCalendarParser, FurtherTasksSplitOffOnRequest) {
    const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
                             "END:VTODO\r\nBEGIN:VTODO\r\nUID:2\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VALARM\r\nEND:VTODO\r\n"
                             "BEGIN:VTODO\r\nUID:3\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        CVCalendarParser p;
        // Splitting off tasks has to be asked for, and before the text is parsed; further events
        // are split off without such a switch.
        p.splitTodos = split ? 1 : 0;
        ASSERT_EQ(p.vCardParse(text.data(), text.size()), 0);
        ASSERT_EQ(p.vCardParse(nullptr, 0), 0);
        std::vector<std::string> uids;
        tVCardParam* params = nullptr;
        // With the switch off, the three tasks share one group path, so a single walk returns
        // their UIDs one after the other and nothing in the path tells where one task ends.
        for (const char* v = p.FindFirst("UID", "VCALENDAR.VTODO", &params); v; v = p.FindNext("UID", "VCALENDAR.VTODO", &params))
            uids.push_back(v);
        if (!split) {
            EXPECT_EQ(uids, (std::vector<std::string>{"1", "2", "3"}));
            EXPECT_TRUE(p.todoParsers.empty());
            continue;
        }
        EXPECT_EQ(uids, std::vector<std::string>{"1"});
        ASSERT_EQ(p.todoParsers.size(), 2u);
        EXPECT_STREQ(p.todoParsers[0]->Lookup("UID", "VCALENDAR.VTODO"), "2");
        EXPECT_STREQ(p.todoParsers[0]->Lookup("ACTION", "VCALENDAR.VTODO.VALARM"), "AUDIO");
        EXPECT_STREQ(p.todoParsers[1]->Lookup("UID", "VCALENDAR.VTODO"), "3");
        // The third task has no alarm of its own, so finding one here would mean that items of the
        // second task had leaked into its parser.
        EXPECT_EQ(p.todoParsers[1]->Lookup("ACTION", "VCALENDAR.VTODO.VALARM"), nullptr);
    }
}
