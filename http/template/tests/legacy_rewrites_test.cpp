// Tags of older templates against what they must compile to: record listings written by hand for
// the tag and text rewrites, and for the conditions, blocks and loops the listing of the current
// template text that says the same thing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/template/compiled_template.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"

namespace {

// Compiles text with the caller's compiler and returns the listing of the resulting bytes. The
// compiler is a parameter so that a test can send several templates through one instance and see
// whether anything carries over from one to the next. The status goes back to the caller
// unchecked.
std::string RewriteListing(TemplateCompiler& c, const std::string& text, const TagTableEntry* table, int32_t* status) {
    std::string bytes;
    *status = 0;
    // A failed compile gives a marker string instead of a listing. It equals none of the
    // hand-written expectations, so the comparison in the caller fails and prints it.
    if (!c.CompileText(text, "legacy", table, status, &bytes)) return "! compile failed";
    return DumpCompiledTemplate(bytes);
}

// The form for a single template. It makes a new compiler per call, so a block left open by one
// row cannot affect the next. It also expects status 0, which applies to the rows listing an error
// record too: a missing attachment index is written into the compiled template as a record and
// does not fail the compile.
std::string RewriteListing(const std::string& text, const TagTableEntry* table = nullptr) {
    TemplateCompiler c;
    int32_t status = 0;
    std::string dump = RewriteListing(c, text, table, &status);
    EXPECT_EQ(status, 0) << text;
    return dump;
}

// One old tag and the listing it must give. The pointers own nothing; the rows fill them from
// string literals, which live as long as the program.
struct Row {
    const char* text;
    const char* dump;
    // Tag table handed to CompileText along with the text. It stays null for rows that leave it
    // out, and must come last for such rows to be written with two values.
    const TagTableEntry* table = nullptr;
};

// Compares complete listings, with a newline between records, so an extra, missing or reordered
// record fails the row. An empty expectation means that the tag writes no record. In these rows an
// item whose text holds an equals sign is listed as assign and otherwise as text: START=3 is an
// assign, DIRNAMEHREF,main,x is a text.
TEST(LegacyRewrites, TagsAndTextsByTable) {
    // Short names for the two tables that rows pass explicitly: form for the attachment tags and
    // the END of a recipient block, list for the paging tags.
    const TagTableEntry* form = FormTagTable;
    const TagTableEntry* list = LegacyListTagTable;
    // Expectations are escaped twice, once for C++ and once by the listing, so an argument "a b"
    // that keeps its quotes appears with backslashes inside the item. Arguments of HREF are joined
    // by commas, and a run of blanks counts as one separator: "href target=main  class=x" gives
    // DIRNAMEHREF,target=main,class=x. In the ssi rows, args matches the length of the variable
    // name rounded up to a multiple of four: FTP_DOMAIN has 10 characters and gives 12,
    // PRIMARY_DOMAIN has 14 and gives 16.
    const std::vector<Row> rows = {
        // A current tag with a fixed argument text, whatever the old tag's own arguments.
        {"<X-MG-CHARSET>", "tag 12 items=1 [text \"DATA[Charset]\"]"},
        {"<X-MG-CHARSET anything at all>", "tag 12 items=1 [text \"DATA[Charset]\"]"},
        {"<X-MG-CONFERENCE-ITEM-NAME>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"HTML\"]"},
        {"<X-MG-CONFNAME>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"HTML\"]"},
        {"<X-MG-CONFERENCE-ITEM-SIZE>", "tag 16 items=2 [text \"COLUMN[6]\"] [text \"BYTES\"]"},
        {"<X-MG-CONFERENCE-ITEM-SIZEK>", "tag 16 items=2 [text \"COLUMN[6]\"] [text \"K\"]"},
        {"<X-MG-CONFERENCE-ITEM-IMAGE-PATH>", "tag 16 items=2 [text \"COLUMN[5]\"] [text \"SMALLPATH\"]"},
        {"<X-MG-CONFERENCE-FOLDER-SMALL-IMAGE-PATH>", "tag 16 items=2 [text \"COLUMN[5]\"] [text \"SMALLPATH\"]"},
        {"<X-MG-CONFERENCE-FOLDER-IMAGE-PATH>", "tag 16 items=2 [text \"COLUMN[5]\"] [text \"LARGEPATH\"]"},
        {"<X-MG-DIRECTORY-ITEM-ATTR>", "tag 16 items=1 [text \"COLUMN[NmAttrs2]\"]"},
        {"<X-MG-DIRECTORY-ITEM-ATTR HTML>", "tag 16 items=2 [text \"COLUMN[NmAttrs2]\"] [text \"HTML\"]"},
        {"<X-MG-DIRECTORY-ITEM-ICON>", "tag 16 items=1 [text \"COLUMN[5]\"]"},
        {"<X-MG-DIRECTORY-ITEM-IMAGE-PATH>", "tag 16 items=2 [text \"COLUMN[5]\"] [text \"PATH\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME>", "tag 16 items=1 [text \"COLUMN[7]\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME escaped>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"ESCAPED\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME html>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"DIRNAME\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME Url>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"DIRNAMEURL\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME href target=main  class=x>",
         "tag 16 items=2 [text \"COLUMN[7]\"] [assign \"DIRNAMEHREF,target=main,class=x\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME HREF main x>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"DIRNAMEHREF,main,x\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME HREF>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"DIRNAMEHREF\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME PLAIN x>", "tag 16 items=3 [text \"COLUMN[7]\"] [text \"PLAIN\"] [text \"x\"]"},
        {"<X-MG-DIRECTORY-ITEM-NAME-HOMEPAGE>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"DIRNAMEHREF\"]"},
        {"<X-MG-HISTORY-ITEM-ICON>", "tag 16 items=1 [text \"COLUMN[5]\"]"},
        {"<X-MG-HISTORY-ITEM-IMAGE-PATH>", "tag 16 items=2 [text \"COLUMN[5]\"] [text \"PATH\"]"},
        {"<X-MG-HISTORY-ITEM-WHAT>", "tag 16 items=2 [text \"COLUMN[1]\"] [text \"RESSTR\"]"},
        {"<X-MG-HISTORY-ITEM-WHO>", "tag 12 items=1 [text \"DATA[7]\"]"},
        {"<X-MG-ICON-IMAGE>", "tag 12 items=2 [text \"DATA[5]\"] [text \"LARGEHTML\"]"},
        {"<X-MG-ICON-IMAGE-PATH>", "tag 12 items=2 [text \"DATA[5]\"] [text \"PATH\"]"},
        {"<X-MG-LOGGED-IN>", "tag 35 items=1 [text \"AUTH\"]"},
        {"<X-MG-LOGIN-ALLOWED>", "tag 32 items=1 [text \"ALLOWSLOGIN\"]"},
        {"<X-MG-NUMFILES>", "tag 21 items=1 [text \"LEAVES\"]"},
        {"<X-MG-NUMFOLDERS>", "tag 21 items=1 [text \"CONTAINERS\"]"},
        {"<X-MG-OBJTYPE>", "tag 12 items=1 [text \"DATA[0]\"]"},
        {"<X-MG-OBJTYPE Message>", "tag 12 items=2 [text \"DATA[0]\"] [text \"Message\"]"},
        {"<X-MG-PRIVILEGES>", "tag 35 items=1 [text \"PRIV\"]"},
        {"<X-MG-PRIVILEGES Read>", "tag 35 items=1 [text \"PRIVRead\"]"},
        {"<X-MG-RECIPIENT-ICON TO>", "tag 62 items=2 [text \"TO\"] [text \"DATA[5]\"]"},
        {"<X-MG-RECIPIENT-NAME CC>", "tag 62 items=3 [text \"CC\"] [text \"DATA[7]\"] [text \"RECIPNAME\"]"},
        {"<X-MG-SERVER-NAME>", "tag 32 items=1 [text \"NAME\"]"},
        {"<X-MG-SUBJECT>", "tag 12 items=1 [text \"DATA[8]\"]"},
        {"<X-MG-URL-DATE>", "tag 34 items=1 [text \"Date\"]"},
        {"<X-MG-URL-FORMID>", "tag 34 items=1 [text \"FormID\"]"},
        {"<X-MG-URL-VIEW>", "tag 34 items=1 [text \"View\"]"},
        {"<X-MG-USER-ID>", "tag 35 items=1 [text \"UserID\"]"},
        {"<X-MG-USER-NAME>", "tag 35 items=1 [text \"Name\"]"},
        {"<X-MG-USER-PASS>", "tag 35 items=1 [text \"Password\"]"},
        {"<X-MG-USER-PASSWORD>", "tag 35 items=1 [text \"Password\"]"},
        // The attachment tags of form templates: the index first, then the column, then the rest.
        {"<X-MG-ATTACHMENT-NAME 2>", "tag 16 items=2 [text \"2\"] [text \"COLUMN[7]\"]", form},
        {"<X-MG-ATTACHMENT-ICON 1 HTML>", "tag 16 items=3 [text \"1\"] [text \"COLUMN[5]\"] [text \"HTML\"]", form},
        {"<X-MG-ATTACHMENT-SIZE $n K>", "tag 16 items=3 [text \"$n\"] [text \"COLUMN[6]\"] [text \"K\"]", form},
        {"<X-MG-ATTACHMENT-NAME \"a b\">", "tag 16 items=2 [text \"\\\"a b\\\"\"] [text \"COLUMN[7]\"]", form},
        {"<X-MG-ATTACHMENT-NAME \n>", "error \"X-MG-ATTACHMENT-NAME: Missing Attachment Index\"", form},
        {"<X-MG-ATTACHMENT-ICON \n>", "error \"X-MG-ATTACHMENT-ICON: Missing AttachmentIndex\"", form},
        {"<X-MG-ATTACHMENT-SIZE \n>x", "error \"X-MG-ATTACHMENT-SIZE: Missing Attachment Index\"\ntext \"x\"", form},
        {"<X-MG-ATTACHMENT-NAME>", "error \"Tag \\\"ATTACHMENT-NAME\\\" must have argument(s)\"", form},
        // List paging: "=" and the argument, or a blank and it; a variable in back-quotes.
        {"<X-MG-CONFERENCE-LIST-NEXT $p>", "tag 54 items=2 [text \"NEXT\"] [text \"`$p`\"]", list},
        {"<X-MG-CONFERENCE-LIST-NEXT>", "tag 54 items=1 [text \"NEXT\"]", list},
        {"<X-MG-CONFERENCE-LIST-PREV 2>", "tag 54 items=2 [text \"PREV\"] [text \"2\"]", list},
        {"<X-MG-CONFERENCE-LIST-START 3>", "tag 54 items=1 [assign \"START=3\"]", list},
        {"<X-MG-CONFERENCE-LIST-FIRST $n>", "tag 54 items=1 [assign \"START=`$n`\"]", list},
        {"<X-MG-CONFERENCE-LIST-END 9>", "tag 54 items=1 [assign \"END=9\"]", list},
        {"<X-MG-CONFERENCE-LIST-LAST>", "tag 54 items=1 [text \"END\"]", list},
        {"<X-MG-CONFERENCE-LIST-MAX 20>", "tag 54 items=1 [assign \"MAX=20\"]", list},
        {"<X-MG-CONFERENCE-FOLDER-LIST-END>", "tag 54 items=2 [text \"UPPER\"] [text \"END\"]", list},
        {"<X-MG-CONFERENCE-FOLDER-LIST-MAX 5>", "tag 54 items=2 [text \"UPPER\"] [assign \"MAX=5\"]", list},
        {"<X-MG-CONFERENCE-FOLDER-LIST-NEXT>", "tag 54 items=2 [text \"UPPER\"] [text \"NEXT\"]", list},
        {"<X-MG-CONFERENCE-FOLDER-LIST-PREV $q>", "tag 54 items=3 [text \"UPPER\"] [text \"PREV\"] [text \"`$q`\"]", list},
        {"<X-MG-CONFERENCE-FOLDER-LIST-START 1>", "tag 54 items=2 [text \"UPPER\"] [assign \"START=1\"]", list},
        // A tag without arguments, then text.
        {"<X-MG-DELETE>", "tag 24\ntext \"?Delete=1\""},
        {"<X-MG-UNDELETE>", "tag 24\ntext \"?DELETE=1\""},
        {"<X-MG-HISTORY-PATH>", "tag 24\ntext \"/History\""},
        {"<X-MG-NEXT>", "tag 24\ntext \"?NEXT=1\""},
        {"<X-MG-NEXT-IN-THREAD>", "tag 24\ntext \"?NEXTINTHREAD=1\""},
        {"<X-MG-NEXT-UNREAD>", "tag 24\ntext \"?NEXTUNREAD=1\""},
        {"<X-MG-PICTURE-PATH>", "tag 24\ntext \"^P\""},
        {"<X-MG-PREV>", "tag 24\ntext \"?PREV=1\""},
        {"<X-MG-PREV-IN-THREAD>", "tag 24\ntext \"?PREVINTHREAD=1\""},
        {"<X-MG-PREV-UNREAD>", "tag 24\ntext \"?PREVUNREAD=1\""},
        {"<X-MG-UNSEND>", "tag 24\ntext \"?UNSEND=1\""},
        {"<X-MG-DIRECTORY-LOOKUP-PATH>", "tag 19\ntext \"Directory/Lookup\""},
        {"<X-MG-JAVA-FOLDER>", "tag 19\ntext \"Plugins\""},
        // The login prefix comes from the LOGIN tag at run time, never from the compiling session.
        {"<img src=\"<X-MG-DIRECTORY-IMAGE-PATH>\">", "text \"<img src=\\\"\"\ntag 19\ntext \"Icons/2004\"\ntext \"\\\">\""},
        // Variables echoed.
        {"<X-MG-FTP-DOMAIN-NAME>", "ssi op=2 kind=6 args=12 \"FTP_DOMAIN\""},
        {"<X-MG-HTTP-DOMAIN-NAME>", "ssi op=2 kind=6 args=12 \"HTTP_DOMAIN\""},
        {"<X-MG-HTTP-PORT>", "ssi op=2 kind=6 args=12 \"HTTP_PORT\""},
        {"<X-MG-HTTPS-PORT>", "ssi op=2 kind=6 args=12 \"HTTPS_PORT\""},
        {"<X-MG-LDAP-DOMAIN-NAME>", "ssi op=2 kind=6 args=12 \"LDAP_DOMAIN\""},
        {"<X-MG-PRIMARY-DOMAIN-NAME>", "ssi op=2 kind=6 args=16 \"PRIMARY_DOMAIN\""},
        {"<X-MG-SERVER-DOMAIN-NAME>", "ssi op=2 kind=6 args=16 \"SERVER_DOMAIN\""},
        {"<X-MG-SMTP-DOMAIN-NAME>", "ssi op=2 kind=6 args=12 \"SMTP_DOMAIN\""},
        // Nothing at all, and an END of a block not open in this template neither.
        {"a<X-MG-END-CC>b", "text \"a\"\ntext \"b\"", form},
        {"a<X-MG-NNTP-DOMAIN-NAME>b", "text \"a\"\ntext \"b\""},
        {"<X-MG-NNTP-DOMAIN-NAME with args>", ""},
        // LIST-ITEM compiled in place.
        {"<X-MG-CONFERENCE-ITEM-HREF-NAME>", "tag 16 items=2 [text \"COLUMN[7]\"] [text \"HREF\"]"},
        {"<X-MG-CONFERENCE-ITEM-HREF-NAME target=x  \"a b\">",
         "tag 16 items=2 [text \"COLUMN[7]\"] [assign \"HREF,target=x,\\\"a b\\\"\"]"},
        {"<X-MG-CONFERENCE-ITEM-HREF-SUBJECT a>", "tag 16 items=2 [text \"COLUMN[8]\"] [text \"HREF,a\"]"},
        {"<X-MG-SEARCH-PATH>", "tag 16 items=2 [text \"COLUMN[InFolder]\"] [text \"HREF\"]"},
        {"<X-MG-CONFERENCE-ITEM-SUBJECT>", "tag 16 items=2 [text \"COLUMN[8]\"] [text \"HTML\"]"},
        {"<X-MG-CONFERENCE-FOLDER-SUBJECT>", "tag 106"},
        {"<X-MG-CONFERENCE-ITEM-SUBJECT URL>", "tag 16 items=2 [text \"COLUMN[8]\"] [text \"URL\"]"},
        {"<X-MG-CONFERENCE-ITEM-DATE>", "tag 16 items=2 [text \"COLUMN[2]\"] [text \"\\\"%#m/%#d/%Y\\\"\"]"},
        {"<X-MG-CONFERENCE-ITEM-DATETIME>",
         "tag 16 items=2 [text \"COLUMN[2]\"] [text \"\\\"%#m/%#d/%Y %#I:%M %p\\\"\"]"},
        {"<X-MG-CONFERENCE-ITEM-DATE \"%Y\">", "tag 16 items=2 [text \"COLUMN[2]\"] [text \"\\\"%Y\\\"\"]"},
        {"<X-MG-HISTORY-ITEM-WHEN>", "tag 16 items=2 [text \"DATA[2]\"] [text \"\\\"%a, %d %b %Y %H:%M:%S %Z\\\"\"]"},
        // The old codes that the tag run time knows are kept under their own codes.
        {"<X-MG-CONFERENCE-ITEM-UNREAD-FLAG>", "tag 91"},
        {"<X-MG-FROM-NAMES>", "tag 131"},
        {"<X-MG-URL-YEAR>", "tag 197"},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the others. The tag text is printed
    // because all rows share this line.
    for (const Row& row : rows) EXPECT_EQ(RewriteListing(row.text, row.table), row.dump) << "row: " << row.text;
}

// Here the expectation is itself compiled, from current template text, instead of being spelled
// out as records. Conditions and loops hold details such as jumps that are awkward to write by
// hand, and a change in how the records are listed affects both sides alike. What is tested is
// that old and current text give the same records.
TEST(LegacyRewrites, ConstructsAsTheirCurrentText) {
    const TagTableEntry* form = FormTagTable;
    // Common front part of the conditions for the IF-...-MESSAGE tags: the object must be one of
    // three types before its status counts. The parentheses keep the || group together, and the
    // trailing && expects a status test to be appended. For IF-DELETED-MESSAGE that test is
    // <X-MG-ITEM DATA[Status] Deleted>.
    const char* const kKinds = "(<X-MG-ITEM DATA[ObjType] Message> || <X-MG-ITEM DATA[ObjType] Form> || "
                               "<X-MG-ITEM DATA[ObjType] ConfItem>) && ";
    // Builds the current text of a condition around a body. The body may be the result of another
    // call, which is how the row with BCC inside CC gets its nested blocks. The condition is
    // placed unescaped between double quotes, so it has to be written without any.
    auto ifText = [](const std::string& condition, const std::string& body) {
        return "<!--#if expr=\"" + condition + "\"-->" + body + "<!--#endif-->";
    };
    // Holds strings, unlike Row, because the current text is mostly put together at run time; a
    // plain pointer to such a temporary would dangle once the row was built.
    struct Same {
        std::string legacy, current;
        const TagTableEntry* table = nullptr;
    };
    // In the loop row the counter starts at -1 because the condition increments it before
    // comparing. With a count of 3 the body sees 0, 1 and 2, and the loop stops when 3 < 3 fails.
    // With a count of 0 the first test is 0 < 0, so the body never runs. The body names $i itself,
    // so the rewrite has to use exactly that variable name.
    const std::vector<Same> rows = {
        {"<X-MG-CONFERENCE-ITEM-IF-UNREAD <b>new</b>>",
         ifText("<X-MG-LIST-ITEM COLUMN[Status] Unread>", "<b>new</b>")},
        {"<X-MG-CONFERENCE-FOLDER-IF-UNREAD *>", ifText("<X-MG-LIST-ITEM COLUMN[Status] Unread>", "*")},
        {"<X-MG-CONFERENCE-ITEM-IF-ATTACHMENTS <X-MG-LOGIN>>",
         ifText("<X-MG-LIST-ITEM COLUMN[Status] Attachments>", "<X-MG-LOGIN>")},
        {"<X-MG-CONFERENCE-ITEM-IF-UNSENT x>",
         ifText("<X-MG-LIST-ITEM COLUMN[Status] OutGoing>&&!<X-MG-LIST-ITEM COLUMN[Status] Sent>", "x")},
        {"<X-MG-CONFERENCE-ITEM-IF-UNAPPROVED ?>", ifText("<X-MG-LIST-ITEM COLUMN[Status] UnApproved>", "?")},
        {"<X-MG-CONFERENCE-FOLDER-IF-ITEMS items>", ifText("<X-MG-NUMITEMS Leaves>", "items")},
        {"<X-MG-IF-DELETED-MESSAGE d>", ifText(std::string(kKinds) + "<X-MG-ITEM DATA[Status] Deleted>", "d")},
        {"<X-MG-IF-READ-MESSAGE r>", ifText(std::string(kKinds) + "!<X-MG-ITEM DATA[Status] UnRead>", "r")},
        {"<X-MG-IF-SENT-MESSAGE s>", ifText(std::string(kKinds) + "<X-MG-ITEM DATA[Status] Sent>", "s")},
        {"<X-MG-IF-UNREAD-MESSAGE u>", ifText(std::string(kKinds) + "<X-MG-ITEM DATA[Status] UnRead>", "u")},
        {"<X-MG-IF-UNSENT-MESSAGE n>", ifText(std::string(kKinds) + "!<X-MG-ITEM DATA[Status] Sent>", "n")},
        // The blocks of attachments and recipients, in one template.
        {"<X-MG-BEGIN-ATTACHMENTS>a<X-MG-END-ATTACHMENTS>", ifText("<X-MG-ATTACHMENT-COUNT>", "a"), form},
        {"<X-MG-BEGIN-BCC>b<X-MG-END-BCC>", ifText("<X-MG-RECIPIENT-COUNT BCC>", "b"), form},
        {"<X-MG-BEGIN-CC>c<X-MG-END-CC>", ifText("<X-MG-RECIPIENT-COUNT CC>", "c"), form},
        {"<X-MG-BEGIN-FWD>f<X-MG-END-FWD>", ifText("<X-MG-RECIPIENT-COUNT FWD>", "f"), form},
        {"<X-MG-BEGIN-CC><X-MG-BEGIN-BCC>x<X-MG-END-BCC><X-MG-END-CC>",
         ifText("<X-MG-RECIPIENT-COUNT CC>", ifText("<X-MG-RECIPIENT-COUNT BCC>", "x")), form},
        // A second END after one block writes nothing.
        {"<X-MG-BEGIN-FWD>f<X-MG-END-FWD><X-MG-END-FWD>g", ifText("<X-MG-RECIPIENT-COUNT FWD>", "f") + "g", form},
        // A loop over a field's values.
        {"<X-MG-REPEAT-FIELD-BEGIN 5><X-MG-FIELD 5 $i><X-MG-REPEAT-FIELD-END>",
         "<!--#set var=\"i\" value=\"-1\"--><!--#while expr=\"++$i < <X-MG-FIELD-COUNT 5>\"--><X-MG-FIELD 5 $i>"
         "<!--#endwhile-->"},
    };
    // Both texts of a row are compiled with the same table, each by its own new compiler, so a
    // difference in the listings comes from the texts.
    for (const Same& row : rows) {
        const std::string want = RewriteListing(row.current, row.table);
        EXPECT_EQ(RewriteListing(row.legacy, row.table), want) << "row: " << row.legacy << "\nas: " << row.current;
        // Equal listings would prove nothing if both texts gave the same error record, so the
        // current text must list without one. The search covers the whole listing, so a row's own
        // text must not contain the word "error".
        EXPECT_EQ(want.find("error"), std::string::npos) << row.current << "\n" << want;
    }
}

TEST(LegacyRewrites, BlocksPairOnlyInsideOneTemplate) {
    // One compiler (as one connection keeps one) compiles the BEGIN and, later, the END: the END
    // closes nothing, so the second template is the same whatever the first one was.
    TemplateCompiler c;
    // Shared by the calls below. RewriteListing sets it to 0 before each compile, so a check sees
    // the result of the latest call.
    int32_t status = 0;
    // Has to come before the END is compiled with the same compiler; the open block it leaves
    // behind is what the next compile must not see.
    const std::string opened = RewriteListing(c, "<X-MG-BEGIN-CC>open", FormTagTable, &status);
    EXPECT_EQ(status, 0);
    // A BEGIN without its END still compiles with status 0. Its condition record is listed with
    // jump=-1, as no END was there to give it a target.
    EXPECT_NE(opened.find("ssi op=8 kind=10 compiled jump=-1"), std::string::npos) << opened;
    EXPECT_EQ(RewriteListing(c, "<X-MG-END-CC>later", FormTagTable, &status), "text \"later\"");
    EXPECT_EQ(status, 0);
    // The control: a compiler that has never seen a BEGIN must give the same listing for the END
    // as the used one.
    TemplateCompiler fresh;
    EXPECT_EQ(RewriteListing(fresh, "<X-MG-END-CC>later", FormTagTable, &status), "text \"later\"");
    // A block opened inside a tag's argument ends with it: the END outside writes nothing.
    const std::string nested = RewriteListing(c, "<X-MG-ITEM LIST <X-MG-BEGIN-CC>>x<X-MG-END-CC>", FormTagTable, &status);
    EXPECT_EQ(status, 0);
    // Takes the last record of the listing. If there is no newline, rfind gives npos, adding 1
    // wraps to 0, and the whole listing is compared. Anything written by the outer END would
    // follow the text "x" and take its place as the last record.
    EXPECT_EQ(nested.substr(nested.rfind('\n') + 1), "text \"x\"") << nested;
    EXPECT_EQ(nested.find("error"), std::string::npos) << nested;
}

// Guards the tag tables against the code that handles them: a code added to a table must be either
// kept or rewritten, and never both.
TEST(LegacyRewrites, EveryOldCodeIsKeptOrRewritten) {
    // The tables carry no length; an entry with a null name ends each of them.
    for (const TagTableEntry* t : {LegacyTagTable, LegacyListTagTable, FormTagTable, CurrentTagTable})
        for (const TagTableEntry* e = t; e->name; e++) {
            // The whitespace code is counted as kept by name here, so an entry with that code must
            // not be reported as rewritten either.
            const bool kept = TagKeepsOwnCode(e->code) || e->code == kTagWhitespace;
            // Comparing two bools for inequality demands that exactly one is true. Both false
            // would be a tag nobody handles, both true a tag claimed twice.
            EXPECT_NE(kept, TagIsRewritten(e->code)) << e->name << " (" << e->code << ")";
        }
}

// Every old tag name in one template, each table in turn: a compile without failure or
// "not supported", and a run (without a tag run time) that ends.
TEST(LegacyRewrites, TemplateOfOldTagsOnly) {
    // The casts give the list a single element type; a bare nullptr beside the table names would
    // leave the type of the braced list undeducible.
    for (const TagTableEntry* own : {static_cast<const TagTableEntry*>(nullptr), static_cast<const TagTableEntry*>(FormTagTable),
                                     static_cast<const TagTableEntry*>(LegacyListTagTable)}) {
        std::string text;
        // The names go in table order into one text, so BEGIN, END and condition tags meet in
        // whatever order the tables have them. Each gets the argument 1, since some tags, such as
        // ATTACHMENT-NAME under the form table, reject an empty argument list.
        for (const TagTableEntry* t : {LegacyTagTable, LegacyListTagTable})
            for (const TagTableEntry* e = t; e->name; e++) text += std::string("<X-MG-") + e->name + " 1>";
        // Adds the attachment tags with an index, with no argument at all and with blanks alone.
        // Bad arguments must not make the compile fail.
        text += "<X-MG-ATTACHMENT-NAME 0><X-MG-ATTACHMENT-ICON><X-MG-ATTACHMENT-SIZE \n>";
        TemplateCompiler c;
        int32_t status = 0;
        std::string bytes;
        // ASSERT, because the steps below need the compiled bytes. A failure ends the whole test,
        // including the tables not yet tried.
        ASSERT_TRUE(c.CompileText(text, "old", own, &status, &bytes));
        EXPECT_EQ(status, 0);
        const std::string dump = DumpCompiledTemplate(bytes);
        EXPECT_EQ(dump.find("not supported"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("! "), std::string::npos) << dump;
        // A new session for each table, so that one run leaves nothing behind for the next.
        CICHTTP s;
        auto* open = new CHTTPMemStream("");
        open->Hold(true);
        // The session's smart pointer takes ownership of the stream here, so it must not be
        // deleted separately. The raw pointer exists to call Hold before the hand-over.
        s.stream.reset(open);
        s.sndDiverted = 1;
        s.curOp = opGet;
        TemplateRunInput in;
        in.name = "old";
        // The run reads straight from the string's buffer, so bytes must stay alive and unchanged
        // during the call. The expected result is 0 even though the template mixes unpaired blocks
        // with bad arguments.
        EXPECT_EQ(RunTemplate(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), in), 0);
    }
}

}  // namespace
