// Posted field names: their kinds, field ids, indexes and formats; field specs by number and name
// with index and typed suffix; list-info specs; what a body key does (nothing, until applied);
// names too long, numbers too large.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/forms/form_keys.h"
#include "scripted_core.h"

namespace {

using formtest::FormSession;

// One posted name and what ClassifyFormKey must make of it: kind is the return value, the other
// three are its out parameters. Most rows want 0 where a part does not apply, but not all:
// "MessageBox" without a number wants index -1, while "MessageBox_3" wants 3.
struct KeyCase {
    const char* name;
    uint32_t kind;
    int16_t field;
    int32_t index;
    int32_t format;
};

// Runs all rows on one session, so a row's result must not depend on the rows before it. The check
// is not fatal: a wrong row prints its name and the rest still run.
void RunKeys(FormSession& f, const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
        // No row expects -99, so an out parameter the call leaves unwritten fails its row, even
        // where the row wants 0.
        int16_t field = -99;
        int32_t index = -99, format = -99;
        const uint32_t kind = ClassifyFormKey(f.s, c.name, &field, &index, &format);
        EXPECT_TRUE(kind == c.kind && field == c.field && index == c.index && format == c.format)
            << "name \"" << c.name << "\": got kind " << kind << " field " << field << " index " << index
            << " format " << format << ", want " << c.kind << " " << c.field << " " << c.index << " " << c.format;
    }
}

// Names match without regard to case ("VKey" and "vkey" are both kind 1), and a trailing number
// becomes the index. NameVal takes 1 to 10 only: "NameVal10" gives index 10, while 0, 11 and a
// missing number give kind 0. A number also changes the kind of a plain field name, as "Subject"
// is 16 and "Subject3" is 17. After Body, the separators "_", "." and "=" are equal, and an
// unknown word such as RTF gives format -1 but keeps kind 23.
TEST(FormKeys, NamedKeysAndPrefixes) {
    FormSession f;
    RunKeys(f, {
                   {"", 0, 0, 0, 0},
                   {"VKey", 1, 0, 0, 0},
                   {"vkey", 1, 0, 0, 0},
                   {"Charset", 5, 0, 0, 0},
                   {"FontName", 24, 0, 0, 0},
                   {"Signature", 25, 0, 0, 0},
                   {"To", 7, 0, 0, 0},
                   {"CC", 8, 0, 0, 0},
                   {"Bcc", 9, 0, 0, 0},
                   {"NameVal1", 10, 0, 1, 0},
                   {"NameVal10", 10, 0, 10, 0},
                   {"NameVal11", 0, 0, 0, 0},
                   {"NameVal0", 0, 0, 0, 0},
                   {"NameVal", 0, 0, 0, 0},
                   {"KeepNames", 6, 0, 0, 0},
                   {"Attachment", 11, 0, 0, 0},
                   {"AttName", 14, 0, 0, 0},
                   {"AttImgControl", 13, 0, 0, 0},
                   {"AttOptions", 15, 0, 0, 0},
                   {"Embed", 12, 0, 0, 0},
                   {"BodyType", 22, 0, 0, 0},
                   {"Body", 23, 0, 0, 0},
                   {"Body_HTML", 23, 0, 0, 1},
                   {"Body.text", 23, 0, 0, 0},
                   {"Body=PLAIN", 23, 0, 0, 0},
                   {"Body_ALTHTML", 23, 0, 0, 2},
                   {"Body_RTF", 23, 0, 0, -1},
                   {"Name", 16, 8010, 0, 2},
                   {"Name4", 17, 8010, 4, 2},
                   {"Subject", 16, 7, 0, 2},
                   {"Subject3", 17, 7, 3, 2},
                   {"Priority", 16, 36, 0, 3},
                   {"Sensitivity2", 17, 34, 2, 3},
                   {"ReadRcpt", 16, 40, 0, 3},
                   {"DeliveryRcpt", 16, 39, 0, 3},
                   {"RouteRcpt", 16, 41, 0, 3},
                   {"SuppressNDN", 16, 42, 0, 3},
                   {"Rights_12", 30, 0, 12, 0},
                   {"Rights", 0, 0, 0, 0},
                   {"Rights_", 0, 0, 0, 0},
                   {"ChatMsg", 31, 0, 0, 0},
                   {"ChatCommand", 32, 0, 0, 0},
                   {"ChatCommand_9", 32, 9, 0, 0},
                   {"ChatEmbed", 33, 0, 0, 0},
                   {"MGXChatCommand", 34, 0, 0, 0},
                   {"Quit", 35, 0, 0, 0},
                   {"WINDOW", 27, 0, 0, 0},
                   {"SORTGROUP", 0, 0, 0, 0},
                   {"SORTGROUP_LOWER", 26, 13100, 0, 0},
                   {"SORTGROUP_RIGHTPANE", 26, 13100, 0, 0},
                   {"SORTGROUP_UPPER", 26, 13000, 0, 0},
                   {"SORTGROUP_x", 26, 13000, 0, 0},
                   {"Layout", 28, 13100, 0, 0},
                   {"Layout_UPPER", 28, 13000, 0, 0},
                   {"Layout_left", 28, 13000, 0, 0},
                   {"Layout_LOWER", 28, 13100, 0, 0},
                   {"ResetSorting", 29, 0, 0, 0},
                   {"Close", 3, 0, 0, 0},
                   {"ResponseType", 4, 0, 0, 0},
                   {"OrigURL", 2, 0, 0, 0},
                   {"MessageBox", 20, 0, -1, 0},
                   {"MessageBox_3", 20, 0, 3, 0},
                   {"HCMethod", 36, 0, 0, 0},
                   {"hcurl", 37, 0, 0, 0},
                   {"HCExtraHeaders", 50, 0, 0, 0},
                   {"HCSaveResponseImageOperations", 64, 0, 0, 0},
                   {"HCNothing", 0, 0, 0, 0},
                   {"Nonsense", 0, 0, 0, 0},
               });
}

// The prefix picks the kind, then comes the field, an optional ".index" and an optional typed
// suffix: "FormField_8010.2=STRING" gives kind 16, field 8010, index 2, format 2. Without a
// prefix, a number or a known name gives kind 16. The format may depend on the field as well as on
// the word: STRING is 2 on field 8010 but 10 on field 8012, whether that field is given as "Link"
// or by number.
TEST(FormKeys, FieldSpecKeys) {
    FormSession f;
    RunKeys(f, {
                   {"FieldID_1001=DATE", 16, 1001, 0, 6},
                   {"FormField_8010.2=STRING", 16, 8010, 2, 2},
                   {"ActiveFld_1002=LONG", 18, 1002, 0, 4},
                   {"LFieldID_9.3=SHORT", 17, 9, 3, 3},
                   {"ListField_Subject=TEXT", 17, 7, 0, 17},
                   {"SFieldID_7007=LONG", 19, 7007, 0, 4},
                   {"SessField_5=CHECKBOX", 19, 5, 0, 5},
                   // The kind does not depend on whether the field and its format could be read.
                   {"FieldID_12=BOGUS", 16, 12, 0, 0},
                   {"FieldID", 0, 0, 0, 0},
                   {"1003", 16, 1003, 0, 0},
                   {"1003=RGB", 16, 1003, 0, 9},
                   {"Link_STRING", 16, 8012, 0, 10},
                   {"8012=STRING", 16, 8012, 0, 10},
                   {"TimeZone=LONG", 16, 8030, 0, 4},
                   {"Categories.4=string", 16, 8021, 4, 2},
                   {"5=DATEMINUTE", 16, 5, 0, 23},
                   {"5=DATESECONDS", 16, 5, 0, 24},
                   {"5= DATEEND", 16, 5, 0, 26},
                   {"5=BOGUS", 16, 5, 0, 0},
                   {"NoSuchName=STRING", 0, 0, 0, 0},
               });
}

// Calls ParseFieldSpec directly, because its result shows what the kind hides: an unknown format
// word is a failure here, although ClassifyFormKey still returns kind 16 for "5=BOGUS".
TEST(FormKeys, FieldSpecs) {
    FormSession f;
    struct Spec {
        const char* text;
        bool ok;
        int16_t field;
        int32_t index;
        int32_t format;
    };
    // The numeric rows sit on the edges of the types: 32767 is the last field accepted and 32768
    // is refused; index 2147483647 is accepted and 2147483648 refused. Negative indexes are valid,
    // down to the 32-bit limit. A refusal still writes its outputs: the unknown word keeps the
    // field 7 it had read, while a number out of range leaves field, index and format at 0.
    const Spec specs[] = {
        {"Subject=STRING", true, 7, 0, 2},   {"subject_string", true, 7, 0, 2}, {"SUBJECT=String", true, 7, 0, 2},
        {"4711", true, 4711, 0, 0},          {"Subject.2", true, 7, 2, 0},      {"Link=STRING", true, 8012, 0, 10},
        {"1006.0=DATE", true, 1006, 0, 6},   {"7.-1=CLEAR", true, 7, -1, 1},    {"7.2147483647", true, 7, 2147483647, 0},
        {"32767", true, 32767, 0, 0},        {"MP3Track_LONG", true, 8304, 0, 4},
        {"ForegroundColour=RGB", true, 8044, 0, 9},
        // Refused: an unknown word, a field past 16 bits, an index past 32 bits.
        {"Subject=WORD", false, 7, 0, 0},    {"32768=LONG", false, 0, 0, 0},    {"99999999999999999999", false, 0, 0, 0},
        {"7.2147483648=LONG", false, 0, 0, 0}, {"7.-2147483649", false, 0, 0, 0},
    };
    for (const Spec& c : specs) {
        // No row expects -9, so the refused rows also prove that the outputs are written on
        // failure.
        int16_t field = -9;
        int32_t index = -9, format = -9;
        const bool ok = ParseFieldSpec(f.s, c.text, &field, &index, &format);
        EXPECT_TRUE(ok == c.ok && field == c.field && index == c.index && format == c.format)
            << c.text << ": got " << ok << " " << field << " " << index << " " << format;
    }
}

// The parsed field depends on the session's form as well as on the text. On forms 161, 163, 71 and
// 11212 a date format on field 1006 yields field 8032; on forms 141 and 0 the same text keeps
// 1006.
TEST(FormKeys, DateOfField1006MovesToTheEndFieldOnCalendarForms) {
    for (uint16_t form : {161, 163, 71, 11212, 141, 0}) {
        FormSession f;
        f.core->formID = form;
        const bool calendar = form != 141 && form != 0;
        for (const char* spec : {"1006.0=DATE", "1006=UTCDATE", "1006=DATEYEAR", "1006=DATEEND"}) {
            int16_t field = 0;
            int32_t index = 0, format = 0;
            // Fatal, unlike the checks in RunKeys: the field compared next means nothing if the
            // spec was refused.
            ASSERT_TRUE(ParseFieldSpec(f.s, spec, &field, &index, &format)) << spec;
            EXPECT_EQ(field, calendar ? 8032 : 1006) << spec << " on form " << form;
        }
        int16_t field = 0;
        int32_t index = 0, format = 0;
        // The move hangs on the format, not on the field alone: LONG is no date format, so 1006
        // stays 1006 on the calendar forms too.
        ASSERT_TRUE(ParseFieldSpec(f.s, "1006=LONG", &field, &index, &format));
        EXPECT_EQ(field, 1006) << form;
    }
}

// On this form a bare number gets a format from its field, where "1003" in FieldSpecKeys gets 0. A
// format given in the name wins over it: "1300" gives 5, but "1300=LONG" gives 4.
TEST(FormKeys, FieldsOfForm8000TakeTheirFormatFromTheField) {
    FormSession f;
    f.core->formID = 8000;
    RunKeys(f, {
                   {"1202", 16, 1202, 0, 2},
                   {"1211", 16, 1211, 0, 4},
                   {"1300", 16, 1300, 0, 5},
                   {"1300=LONG", 16, 1300, 0, 4},
               });
}

TEST(FormKeys, IndexesAndListInfoByObjectPath) {
    FormSession f;
    // The two numbers differ so that a mix-up shows. A field spec takes only the second as its
    // index (8010 with index 5); a ListInfo name takes the first as field and the second as index
    // (12 and 5). An unknown path after "ListInfo_" gives -1 for both but keeps kind 21, whereas
    // no path at all gives kind 0.
    f.core->paths["Inbox"] = {12, 5};
    RunKeys(f, {
                   {"8010.\"Inbox\"=STRING", 16, 8010, 5, 2},
                   {"8010.Inbox=STRING", 16, 8010, 5, 2},
                   {"ListInfo_Inbox=STATUS", 21, 12, 5, 1},
                   {"ListInfo_Inbox=location", 21, 12, 5, 2},
                   {"ListInfo_Inbox=ICONID", 21, 12, 5, 3},
                   {"ListInfo_Inbox=NAME", 21, 12, 5, 4},
                   {"ListInfo_Inbox=Subject", 21, 12, 5, 5},
                   {"ListInfo_Inbox=COLOUR", 21, 12, 5, 0},
                   {"ListInfo_Nowhere=STATUS", 21, -1, -1, 0},
                   {"ListInfo_", 0, 0, 0, 0},
                   {"ListInfo", 0, 0, 0, 0},
               });
}

// Guards the table itself. Adding or removing a name means changing the count here, and a new row
// must go in its sorted place.
TEST(FormKeys, TheFieldNameTableIsSortedAndSearchable) {
    size_t count = 0;
    const FormFieldName* rows = FormFieldNames(&count);
    ASSERT_EQ(count, 46u);
    for (size_t i = 0; i < count; i++) {
        // The first row has no predecessor. The comparison is strict and ignores case, so it
        // rejects two names that differ only in case as well as a wrong order.
        if (i) {
            EXPECT_LT(strcasecmp(rows[i - 1].name, rows[i].name), 0) << rows[i].name;
        }
        // Each name is looked up in lower case, so the search has to ignore case to find it.
        const std::string lower = [&] {
            std::string t = rows[i].name;
            for (char& c : t) c = char(tolower(c));
            return t;
        }();
        const FormFieldName* found = FindFormFieldName(lower.c_str(), lower.size());
        ASSERT_NE(found, nullptr) << rows[i].name;
        EXPECT_EQ(found->fieldID, rows[i].fieldID) << rows[i].name;
    }
    // One letter short of "Subject" and one letter past it: a name must match over its whole
    // length, and neither a prefix nor a longer text will do.
    EXPECT_EQ(FindFormFieldName("Subjec", 6), nullptr);
    EXPECT_EQ(FindFormFieldName("Subjects", 8), nullptr);
    EXPECT_EQ(FindFormFieldName("", 0), nullptr);
}

// Classifying must stay free of side effects, since the body is cleared and written only when the
// key is applied. An empty call record proves it, for the unknown suffix "_x" too.
TEST(FormKeys, ClassifyingABodyKeyChangesNothingOnTheCoreServer) {
    FormSession f;
    for (const char* name : {"Body", "Body_HTML", "Body_ALTHTML", "Body_x"}) {
        int16_t field;
        int32_t index, format;
        EXPECT_EQ(ClassifyFormKey(f.s, name, &field, &index, &format), 23u) << name;
    }
    EXPECT_EQ(f.core->Calls(), "");
}

// The format falls back from 2 to 1 below release 10, and the key keeps its kind. Release 9.5 has
// the higher minor number, so comparing minor numbers alone would get it wrong. Both releases are
// set on one session, so the answer must follow the release in force at the call.
TEST(FormKeys, AlternateHTMLBodyNeedsRelease10) {
    FormSession f;
    f.core->serverMajor = 9;
    f.core->serverMinor = 5;
    RunKeys(f, {{"Body_ALTHTML", 23, 0, 0, 1}});
    f.core->serverMajor = 10;
    f.core->serverMinor = 0;
    RunKeys(f, {{"Body_ALTHTML", 23, 0, 0, 2}});
}

// Numbers too large end in two ways. An index stops at 2147483647, as in "Subject" or "Rights_"
// followed by 4096 nines; a field that does not fit 16 bits becomes 0. With a prefix the kind
// survives that ("FieldID_" stays 16), but "40000=LONG" has only its number to go by and becomes
// kind 0.
TEST(FormKeys, HugeNamesAndNumbersAreBounded) {
    FormSession f;
    const std::string big(4096, 'A');
    const std::string digits(4096, '9');
    // The joined strings are temporaries that live until this whole statement ends. Moving the
    // rows into a variable first would leave their name pointers dangling.
    RunKeys(f, {
                   {big.c_str(), 0, 0, 0, 0},
                   {("Subject" + digits).c_str(), 17, 7, 2147483647, 2},
                   {("NameVal" + digits).c_str(), 0, 0, 0, 0},
                   {("Rights_" + digits).c_str(), 30, 0, 2147483647, 0},
                   {("FieldID_" + digits).c_str(), 16, 0, 0, 0},
                   {"40000=LONG", 0, 0, 0, 0},
                   {"ChatCommand_40000", 32, 0, 0, 0},
                   {("Body_" + big).c_str(), 23, 0, 0, -1},
                   {("HC" + big).c_str(), 0, 0, 0, 0},
               });
}

TEST(FormKeys, RightsIndex) {
    int32_t n = -1;
    EXPECT_TRUE(ParseRightsIndex("17", &n));
    EXPECT_EQ(n, 17);
    // n still holds 17 from the call above, so the 0 checked next shows that a failed parse resets
    // the output.
    EXPECT_FALSE(ParseRightsIndex("", &n));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(ParseRightsIndex(nullptr, &n));
}

}  // namespace
