// The query filters against vCard and iCalendar texts, the calendar-data selection, and REPORT
// over a scripted core server: the report a body names against the responses it selects, the
// refusals, the sync token, the multiget's hrefs. Every multistatus is read back with libxml2.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/dav/dav_filters.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_report.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_xml.h"
#include "inetcli/field_value.h"
#include "zp/zp_endian.h"
#include "dav_fake_session.h"

namespace {

// ---- filters -----------------------------------------------------------------------------------

const char kCardNS[] = "xmlns:C='urn:ietf:params:xml:ns:carddav'";

// The caller's lines must each end in CRLF themselves: nothing is put between them and END:VCARD,
// so an unfinished last line would run into it and spoil the card.
std::string FilterCard(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n"; }

// Both prefixes, D and C, are declared on the root element, so the filter fragments built by the
// tables can use C: without declaring it. A fragment with another prefix would have to bring its
// own declaration.
std::string CardQuery(const std::string& filter) {
    return std::string("<C:addressbook-query xmlns:D='DAV:' ") + kCardNS + "><D:prop><D:getetag/></D:prop>" + filter +
           "</C:addressbook-query>";
}

// One row of the vCard filter table: a filter element, the card it is held against and the two
// results expected in turn, first from the parse and then from the match.
struct CardFilterCase {
    const char* name;
    std::string filter;  // the filter element
    std::string card;
    // Zero for a filter that parses, 1007 for one that is refused. With a nonzero value the test
    // stops after the parse, so passes has no effect in those rows.
    int32_t parse;       // the parse's status
    bool passes;
};

// Puts the filter and the card into each failure message, so a failing row can be understood
// without looking it up in the table.
std::ostream& operator<<(std::ostream& o, const CardFilterCase& c) {
    return o << c.name << "\n" << c.filter << "\n" << c.card;
}

const std::string kJohn = FilterCard("FN:John Smith\r\nN:Smith;John;;;\r\n");

std::vector<CardFilterCase> CardFilterCases() {
    // Without a test argument the attribute is left out altogether, which lets rows exercise the
    // parser's default instead of naming allof or anyof.
    auto pf = [](const std::string& inner, const char* test = nullptr) {
        return std::string("<C:filter") + (test ? std::string(" test='") + test + "'" : "") + ">" + inner + "</C:filter>";
    };
    // A null type leaves out match-type, to reach the default. The extra attributes go straight
    // behind what precedes them, so they must begin with a space, and the value is inserted
    // unescaped, so it must not hold markup characters.
    auto text = [](const char* prop, const char* type, const char* value, const char* extra = "") {
        return std::string("<C:prop-filter name='") + prop + "'><C:text-match" +
               (type ? std::string(" match-type='") + type + "'" : "") + extra + ">" + value +
               "</C:text-match></C:prop-filter>";
    };
    // Rows without a collation show that the default ignores ASCII case: starts-with "jo" finds
    // "John Smith", and the negated "john" fails because the text does contain it. In the
    // param-filter rows one EMAIL with a fitting TYPE is enough: HOME does not contain "work", but
    // the second property's INTERNET,WORK does. The text "not a card" is no parse error, as the
    // filter itself is sound; it is simply not matched.
    return {
        {"NoPropFiltersPassesAll", pf(""), kJohn, 0, true},
        {"AllOfWithANotDefinedMail", pf(text("FN", "contains", "Jo") + "<C:prop-filter name='EMAIL'><C:is-not-defined/></C:prop-filter>", "allof"), kJohn, 0, true},
        {"AllOfAsksForAMissingNickname", pf(text("FN", "contains", "Jo") + "<C:prop-filter name='NICKNAME'/>", "allof"), kJohn, 0, false},
        {"AnyOfMatchesTheSecond", pf(text("EMAIL", "contains", "x") + text("FN", "contains", "Smith"), "anyof"), kJohn, 0, true},
        {"AnyOfMatchesNone", pf(text("EMAIL", "contains", "x") + text("FN", "contains", "Jane"), "anyof"), kJohn, 0, false},
        {"EqualsUnderOctetKeepsCase", pf(text("FN", "equals", "john smith", " collation='i;octet'")), kJohn, 0, false},
        {"EqualsUnderASCIICasemap", pf(text("FN", "equals", "john smith", " collation='i;ascii-casemap'")), kJohn, 0, true},
        {"EndsWith", pf(text("FN", "ends-with", "mith")), kJohn, 0, true},
        {"EndsWithNotAtTheEnd", pf(text("FN", "ends-with", "John")), kJohn, 0, false},
        {"StartsWith", pf(text("FN", "starts-with", "jo")), kJohn, 0, true},
        {"StartsWithNotAtTheStart", pf(text("FN", "starts-with", "ohn")), kJohn, 0, false},
        {"NegatedContains", pf(text("FN", "contains", "x", " negate-condition='yes'")), kJohn, 0, true},
        {"NegatedContainsThatHolds", pf(text("FN", "contains", "john", " negate-condition='yes'")), kJohn, 0, false},
        // The match type defaults to contains: the text is matched, not only the property's presence.
        {"TextMatchWithoutMatchTypeContains", pf(text("FN", nullptr, "Jane")), kJohn, 0, false},
        // A property that is there fails "is not defined".
        {"NotDefinedButPresent", pf("<C:prop-filter name='FN'><C:is-not-defined/></C:prop-filter>"), kJohn, 0, false},
        {"GroupedMailIsNotSeen", pf(text("EMAIL", "contains", "a@b")), FilterCard("FN:A\r\nitem1.EMAIL:a@b.example\r\n"), 0, false},
        {"UnicodeCasemapFoldsBeyondASCII", pf(text("FN", "contains", "\xC3\xA4rger", " collation='i;unicode-casemap'")),
         FilterCard("FN:\xC3\x84RGER\r\n"), 0, true},
        {"ASCIICasemapDoesNotFoldUmlauts", pf(text("FN", "contains", "\xC3\xA4rger", " collation='i;ascii-casemap'")),
         FilterCard("FN:\xC3\x84RGER\r\n"), 0, false},
        {"UnknownCollationIsASCIICasemap", pf(text("FN", "equals", "JOHN SMITH", " collation='x;made-up'")), kJohn, 0, true},
        {"ParamFilterOnTheType", pf("<C:prop-filter name='EMAIL'><C:param-filter name='TYPE'><C:text-match>work</C:text-match></C:param-filter></C:prop-filter>"),
         FilterCard("FN:A\r\nEMAIL;TYPE=HOME:h@x\r\nEMAIL;TYPE=INTERNET,WORK:w@x\r\n"), 0, true},
        {"ParamFilterWithoutTheParam", pf("<C:prop-filter name='EMAIL'><C:param-filter name='TYPE'><C:text-match>work</C:text-match></C:param-filter></C:prop-filter>"),
         FilterCard("FN:A\r\nEMAIL;TYPE=HOME:h@x\r\n"), 0, false},
        {"FourKilobytesOfText", pf(text("FN", "contains", std::string(4096, 'J').c_str())), kJohn, 0, false},
        {"NoCardAtAll", pf(text("FN", "contains", "J")), "not a card", 0, false},
        {"UnknownMatchType", pf(text("FN", "sounds-like", "Jon")), kJohn, 1007, false},
        {"UnknownNegation", pf(text("FN", "contains", "J", " negate-condition='maybe'")), kJohn, 1007, false},
        {"UnknownTest", pf(text("FN", "contains", "J"), "someof"), kJohn, 1007, false},
    };
}

// The fixture adds nothing of its own; it exists to carry the table's row to the test body as its
// parameter.
class CardFilterTable : public ::testing::TestWithParam<CardFilterCase> {};

// Follows the path a query body takes: the XML is parsed, the query element is found by name and
// namespace, the filter is read from it, and the card is then judged. The ASSERTs stop at the
// first broken stage, since the later ones would work on a null element or an unparsed filter.
TEST_P(CardFilterTable, DecidesTheCard) {
    const CardFilterCase& c = GetParam();
    const std::string body = CardQuery(c.filter);
    DAVXMLDocument doc(nullptr, body.data(), body.size());
    DAVXMLElement* query = doc.FindElement("addressbook-query", kCardDAVNamespace);
    ASSERT_NE(query, nullptr) << c;
    CCardDAVMatch match;
    ASSERT_EQ(match.Parse(query), c.parse) << c;
    // A refused filter gives no verdict to compare, so the row ends here once its status has been
    // checked.
    if (c.parse) return;
    // Match leaves its working marks in the items that Match also reads, so the loop after it
    // checks that they are cleared whether the card passed or not. A mark left behind could decide
    // the next card matched with the same object.
    EXPECT_EQ(match.Match(c.card.data(), c.card.size()), c.passes) << c;
    // A run leaves no item marked.
    for (const DAVPropFilter& f : match.Items()) EXPECT_FALSE(f.matched) << c;
}

// The row's name becomes part of the test's name. Googletest accepts only letters, digits and
// underscores there and wants each name once per suite, so new rows need a unique name without
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, CardFilterTable, ::testing::ValuesIn(CardFilterCases()),
                         [](const ::testing::TestParamInfo<CardFilterCase>& i) { return std::string(i.param.name); });

// Like the card helper, it relies on the inner text ending in CRLF, so that END:VCALENDAR starts a
// line of its own.
std::string FilterCalendar(const std::string& inner) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n" + inner + "END:VCALENDAR\r\n";
}

// An event with an attendee parameter and an alarm nested inside it, so that one text serves the
// rows on properties, on parameters and on inner components.
const std::string kReview = FilterCalendar(
    "BEGIN:VEVENT\r\nUID:review-1@example.com\r\nDTSTART:20270322T090000Z\r\nSUMMARY:Design review\r\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
    "END:VALARM\r\nEND:VEVENT\r\n");
// Has the same summary as the event above. A summary filter therefore cannot tell the two apart by
// text, and the component it names has to decide.
const std::string kTask = FilterCalendar("BEGIN:VTODO\r\nUID:task-1@example.com\r\nSUMMARY:Design review\r\nEND:VTODO\r\n");

// The calendar counterpart of the card rows. The parse status works the same way: when it is
// nonzero, passes is not looked at.
struct CalFilterCase {
    const char* name;
    std::string filter;
    std::string text;
    int32_t parse;
    bool passes;
};

// Prints the name and the filter but not the calendar text, which in most rows is one of the two
// shared constants.
std::ostream& operator<<(std::ostream& o, const CalFilterCase& c) { return o << c.name << "\n" << c.filter; }

std::vector<CalFilterCase> CalFilterCases() {
    // Places the named component directly under VCALENDAR, whatever it is. For VALARM this differs
    // from the event text, where the alarm sits inside VEVENT, and the row using it still expects
    // a match.
    auto comp = [](const char* name, const std::string& inner) {
        return "<C:filter><C:comp-filter name='VCALENDAR'><C:comp-filter name='" + std::string(name) + "'>" + inner +
               "</C:comp-filter></C:comp-filter></C:filter>";
    };
    // No match-type is written here, so each row built with it tests for contained text. As with
    // the card helper, extra attributes must start with a space.
    auto text = [](const char* prop, const char* value, const char* extra = "") {
        return std::string("<C:prop-filter name='") + prop + "'><C:text-match" + extra + ">" + value +
               "</C:text-match></C:prop-filter>";
    };
    // Builds 34 comp-filters inside each other: VCALENDAR, VEVENT and 32 times VALARM. The two
    // loops must run equally often or the XML is not well-formed and the query element cannot be
    // relied on.
    std::string deep = "<C:filter><C:comp-filter name='VCALENDAR'><C:comp-filter name='VEVENT'>";
    for (int i = 0; i < 32; i++) deep += "<C:comp-filter name='VALARM'>";
    for (int i = 0; i < 32; i++) deep += "</C:comp-filter>";
    deep += "</C:comp-filter></C:comp-filter></C:filter>";
    // In AllOfThem the UID contains "review-1" but the summary has no "lunch", so the item fails:
    // both conditions count when no test is named. In NegatedUnderOctet "design" is not found in
    // "Design review" because i;octet keeps case, and the negation turns that into a pass.
    // VJOURNAL is refused by the parse with 1007, whereas a calendar-less text parses and then
    // fails to match.
    return {
        {"SummaryContains", comp("VEVENT", text("SUMMARY", "REVIEW")), kReview, 0, true},
        {"SummaryDoesNotContain", comp("VEVENT", text("SUMMARY", "planning")), kReview, 0, false},
        {"UIDOfTheEvent", comp("VEVENT", text("UID", "review-1@example.com")), kReview, 0, true},
        {"AllOfThem", comp("VEVENT", text("UID", "review-1") + text("SUMMARY", "lunch")), kReview, 0, false},
        {"ATaskFilterOnAnEvent", comp("VTODO", text("SUMMARY", "review")), kReview, 0, false},
        {"ATaskFilterOnATask", comp("VTODO", text("SUMMARY", "review")), kTask, 0, true},
        {"TheAlarmsAction", comp("VALARM", text("ACTION", "display")), kReview, 0, true},
        {"AnAttendeesAnswer", comp("VEVENT", "<C:prop-filter name='ATTENDEE'><C:param-filter name='PARTSTAT'><C:text-match>accepted</C:text-match></C:param-filter></C:prop-filter>"), kReview, 0, true},
        {"AnAttendeesOtherAnswer", comp("VEVENT", "<C:prop-filter name='ATTENDEE'><C:param-filter name='PARTSTAT'><C:text-match>declined</C:text-match></C:param-filter></C:prop-filter>"), kReview, 0, false},
        {"NotDefinedAndAbsent", comp("VEVENT", "<C:prop-filter name='LOCATION'><C:is-not-defined/></C:prop-filter>"), kReview, 0, true},
        {"NotDefinedButPresent", comp("VEVENT", "<C:prop-filter name='SUMMARY'><C:is-not-defined/></C:prop-filter>"), kReview, 0, false},
        {"NegatedUnderOctet", comp("VEVENT", text("SUMMARY", "design", " collation='i;octet' negate-condition='yes'")), kReview, 0, true},
        {"AFilterWithoutCalendarPassesAll", "<C:filter><C:comp-filter name='VEVENT'/></C:filter>", kReview, 0, true},
        {"ThirtyTwoLevelsDeep", deep, kReview, 0, true},
        {"AJournalIsNoComponentHere", comp("VJOURNAL", text("SUMMARY", "x")), kReview, 1007, false},
        {"UnknownNegation", comp("VEVENT", text("SUMMARY", "x", " negate-condition='perhaps'")), kReview, 1007, false},
        {"NoCalendarText", comp("VEVENT", text("SUMMARY", "x")), "BEGIN:VCARD\r\nEND:VCARD\r\n", 0, false},
    };
}

// As with the cards, the fixture only hands the row to the test body.
class CalFilterTable : public ::testing::TestWithParam<CalFilterCase> {};

// Runs the same stages as the card test, with the caldav namespace and the calendar matcher. The
// filter is inserted behind the prop element, as a client's body would carry it.
TEST_P(CalFilterTable, DecidesTheItem) {
    const CalFilterCase& c = GetParam();
    const std::string body = "<C:calendar-query xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'><D:prop><D:getetag/>"
                             "</D:prop>" + c.filter + "</C:calendar-query>";
    DAVXMLDocument doc(nullptr, body.data(), body.size());
    DAVXMLElement* query = doc.FindElement("calendar-query", kCalDAVNamespace);
    ASSERT_NE(query, nullptr) << c;
    CCalDAVMatch match;
    ASSERT_EQ(match.Parse(query), c.parse) << c;
    // After a refusal there is nothing to match with, so the remaining check applies to sound
    // filters only.
    if (c.parse) return;
    EXPECT_EQ(match.Match(c.text.data(), c.text.size()), c.passes) << c;
}

INSTANTIATE_TEST_SUITE_P(Cases, CalFilterTable, ::testing::ValuesIn(CalFilterCases()),
                         [](const ::testing::TestParamInfo<CalFilterCase>& i) { return std::string(i.param.name); });

// ---- selections ----------------------------------------------------------------------------------

std::vector<std::string> Paths(CListBase& list) {
    std::vector<std::string> out;
    // Reads each item as a NUL-terminated string, so it may be used only on lists that hold such
    // strings. The list's own order is kept, which makes the comparisons sensitive to the order in
    // which the selection was built.
    for (CListNode* n = list.GetFirst(); n; n = n->next) out.push_back(static_cast<const char*>(n->item));
    return out;
}

// A selection is a flat list of dotted paths. An empty list does not mean "nothing asked" but
// "give the item whole", which is why allprop, allcomp and a bare VCALENDAR all expect one.
TEST(CalendarDataSelection, NamesTheComponentsAndPropertiesAsked) {
    // The paths are expected in document order, a component before its properties. In the first
    // row VEVENT gives VCALENDAR.VEVENT, then SUMMARY and DTSTART give one path each below it, and
    // the empty VTODO gives VCALENDAR.VTODO. VCALENDAR has no path of its own.
    const struct {
        const char* comp;
        std::vector<std::string> paths;
    } rows[] = {
        {"<C:comp name='VCALENDAR'><C:comp name='VEVENT'><C:prop name='SUMMARY'/><C:prop name='DTSTART'/></C:comp>"
         "<C:comp name='VTODO'/></C:comp>",
         {"VCALENDAR.VEVENT", "VCALENDAR.VEVENT.SUMMARY", "VCALENDAR.VEVENT.DTSTART", "VCALENDAR.VTODO"}},
        {"<C:comp name='VCALENDAR'><C:prop name='VERSION'/><C:comp name='VEVENT'><C:prop name='UID'/></C:comp></C:comp>",
         {"VCALENDAR.VERSION", "VCALENDAR.VEVENT", "VCALENDAR.VEVENT.UID"}},
        // Every property of a component asks for the item whole.
        {"<C:comp name='VCALENDAR'><C:comp name='VEVENT'><C:allprop/></C:comp></C:comp>", {}},
        {"<C:comp name='VCALENDAR'><C:allcomp/><C:allprop/></C:comp>", {}},
        {"<C:comp name='VCALENDAR'/>", {}},
    };
    for (const auto& row : rows) {
        const std::string body = std::string("<C:calendar-data xmlns:C='urn:ietf:params:xml:ns:caldav'>") + row.comp +
                                 "</C:calendar-data>";
        DAVXMLDocument doc(nullptr, body.data(), body.size());
        // The builder is given the outermost comp, not the calendar-data element around it, so the
        // VCALENDAR element becomes the first part of each path.
        DAVXMLElement* comp = doc.FindElement("comp", kCalDAVNamespace);
        ASSERT_NE(comp, nullptr) << row.comp;
        CCalSearchList list;
        ASSERT_TRUE(BuildCalendarDataSelection(&list, comp)) << row.comp;
        EXPECT_EQ(Paths(list), row.paths) << row.comp;
    }
}

// Of the four prop elements two are passed over without failing the build: X:prop because its
// namespace is another one, and the C:prop without a name because there is nothing to select. FN
// and EMAIL remain, in the order asked.
TEST(AddressDataSelection, NamesTheCardDAVProps) {
    const std::string body = std::string("<C:address-data ") + kCardNS +
                             " xmlns:X='urn:x'><C:prop name='FN'/><X:prop name='NOTE'/><C:prop/><C:prop name='EMAIL'/>"
                             "</C:address-data>";
    DAVXMLDocument doc(nullptr, body.data(), body.size());
    CCardSearchList list;
    ASSERT_TRUE(BuildAddressDataSelection(&list, doc.FindElement("address-data", kCardDAVNamespace)));
    EXPECT_EQ(Paths(list), (std::vector<std::string>{"FN", "EMAIL"}));
}

// ---- REPORT ------------------------------------------------------------------------------------------

// The core server of the REPORT tests: besides the folder and its listing, an item opened from a
// row has the form fields given for its index (and no people).
class ReportSession : public DAVSession {
  public:
    // Number fields an item shows once it is opened, by the row's index. A test fills this before
    // the run; an index without an entry opens with no number fields.
    std::map<int32_t, std::vector<std::pair<int16_t, int32_t>>> numbers;  // index -> (field, value)
    std::map<int32_t, std::vector<std::pair<int16_t, std::string>>> texts;
    int32_t openIndex = -1;
    // One form shared by the items opened in turn, holding the fields of the latest one. It is set
    // up in the constructor and freed in the destructor, so it lives as long as the session.
    FieldList form{};
    ReportSession() { InitFieldList(&form, 8); }
    ~ReportSession() override { FreeFieldList(&form); }
    // Calendars inside the listed one: the rows of each by its index; opened, it is current
    // (ObjID 100 + index) until closed.
    std::map<int32_t, std::vector<MLItem>> inner;
    // A stack, because calendars can be opened inside opened calendars. An open pushes what was
    // current and the matching close pops it, so an empty stack at the end of a test proves that
    // each opened calendar was closed.
    std::vector<int16_t> below;  // what was current before each open
    // Indexes in the order the opens were asked for, failed ones included.
    std::vector<int32_t> innerOpened;
    // Makes the open of every inner calendar fail, while items still open normally.
    bool innerFails = false;
    // Lets a test prove that a report was answered from the listing alone: it then stays empty.
    std::vector<int32_t> itemsOpened;
    // What is current chooses the listing. A value of 100 or more is an opened inner calendar, so
    // 112 gives the rows kept under 12. Otherwise the folder's own rows are given, with a return
    // of 1 instead of 0 when no object is current.
    int32_t CoreListRows(bool, std::vector<MLItem>* out) override {
        if (current >= 100) {
            *out = inner[current - 100];
            return 0;
        }
        *out = rows;
        return current == -1 ? 1 : 0;
    }
    // An index with an entry in inner is opened as a calendar and any other as an item. The
    // look-up uses the index alone, not the listing it came from, so indexes must be unique over
    // all the calendars of a test.
    ZPErr CoreOpenEntry(int16_t, int32_t index) override {
        if (inner.count(index)) {
            innerOpened.push_back(index);
            // The failure comes after the attempt is recorded but before anything is pushed, so
            // current stays as it was and no close is owed for it.
            if (innerFails) return 1081;
            below.push_back(current);
            current = int16_t(100 + index);
            return 0;
        }
        // Without this, the fields of the item opened before would still be in the form and would
        // appear in this one's text.
        ClearFieldList(&form);
        openIndex = index;
        itemsOpened.push_back(index);
        for (auto& [id, value] : numbers[index]) {
            FieldValue v{};
            SetFieldValueLong(&v, value, id, -1);
            AddFieldValue(&form, &v);
            ClearFieldValue(&v);
        }
        for (auto& [id, text] : texts[index]) {
            FieldValue v{};
            SetFieldValueString(&v, text.data(), text.size(), id, -1);
            AddFieldValue(&form, &v);
            ClearFieldValue(&v);
        }
        // A single slot is enough here, unlike the stack for calendars, because this double does
        // not expect an item to be opened while another is open. The value 8 then marks an item as
        // current, which the close looks for first.
        saved = current;
        current = 8;
        return 0;
    }
    ZPErr CoreWaitForObject() override { return 0; }
    int32_t CoreListEntry(bool, bool, MLItem**) override { return 3; }
    FieldList* CoreFormFields() override { return &form; }
    // Undoes the latest open by what is current: an item returns to what was current before it, an
    // inner calendar to the one below it on the stack. Anything else is taken as the folder
    // itself, and only that is counted in closes. The tests can thus ask for exactly one close
    // however many items and calendars were opened on the way.
    ZPErr CoreCloseObject(int32_t) override {
        if (current == 8) {
            current = saved;
            return 0;
        }
        if (current >= 100 && !below.empty()) {
            current = below.back();
            below.pop_back();
            return 0;
        }
        closes++;
        current = -1;
        return 0;
    }
    // Makes the given object current without touching the stack, so it does not count as an open
    // that needs its own close.
    ZPErr CoreSetOpenObject(int16_t objID) override {
        current = objID;
        return 0;
    }
    int16_t saved = -1;
};

// What a test compares of one answer. The responses and the token are filled in only for a 207;
// for other statuses they stay empty and the body is examined instead.
struct Reply {
    int status = 0;
    std::string body;  // dechunked
    // Kept in document order. The second part is the status line when the response carries one
    // directly, such as "HTTP/1.1 404 Not Found", and otherwise the property names joined by
    // commas.
    std::vector<std::pair<std::string, std::string>> responses;  // href, status or "props"
    std::string token;
};

// Joins the chunks of a chunked body. For "5, CRLF, hello, CRLF, 0" the first line ends at 1, so
// five bytes are taken from 3 and the next size line starts at 1 + 2 + 5 + 2 = 10, where the zero
// ends the loop.
std::string Dechunked(const std::string& body) {
    std::string plain;
    size_t at = 0;
    while (at < body.size()) {
        size_t eol = body.find("\r\n", at);
        // Without a line end there is no chunk size to read, so the body is returned as it came
        // and a failing test shows the raw bytes.
        if (eol == std::string::npos) return body;
        // The size is hexadecimal. Text that is no number gives zero and so ends the body just as
        // the last chunk does.
        size_t n = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
        if (n == 0) break;
        plain += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
    return plain;
}

// Collects the text directly inside the node, not that of elements within it. The pieces are
// joined because libxml2 may hold one value as several text and CDATA nodes.
std::string ReportNodeText(xmlNodePtr n) {
    std::string out;
    for (xmlNodePtr c = n->children; c; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
            out += reinterpret_cast<const char*>(c->content);
    return out;
}

// The responses of a multistatus: href and the status of the response itself, or the names of the
// properties it found ("getetag,calendar-data"); false when the body is not one.
::testing::AssertionResult ReadMultistatus(Reply* r) {
    // NONET keeps the parser from fetching anything over the network, and NOERROR keeps its
    // messages off stderr, as the failure text here already shows the body.
    xmlDocPtr doc = xmlReadMemory(r->body.data(), int(r->body.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (!doc) return ::testing::AssertionFailure() << "not well-formed: " << r->body;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr e = root->children; e; e = e->next) {
        if (e->type != XML_ELEMENT_NODE) continue;
        // libxml2 keeps the prefix apart from the name, so these comparisons work whichever prefix
        // the server chose for DAV:.
        const std::string name = reinterpret_cast<const char*>(e->name);
        if (name == "sync-token") r->token = ReportNodeText(e);
        if (name != "response") continue;
        std::string href, what;
        for (xmlNodePtr c = e->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            const std::string cn = reinterpret_cast<const char*>(c->name);
            if (cn == "href") href = ReportNodeText(c);
            // Looks only at a status directly under the response. The one inside a propstat is a
            // level deeper and is not read, so it cannot be mistaken for the status of the
            // response.
            if (cn == "status") what = ReportNodeText(c);
            // Adds the child names of each prop, with a comma before all but the first. Two
            // properties in one propstat or in two give the same text, for example
            // "getetag,calendar-data".
            if (cn == "propstat")
                for (xmlNodePtr p = c->children; p; p = p->next)
                    if (p->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(p->name)) == "prop")
                        for (xmlNodePtr q = p->children; q; q = q->next)
                            if (q->type == XML_ELEMENT_NODE)
                                what += (what.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(q->name));
        }
        r->responses.push_back({href, what});
    }
    xmlFreeDoc(doc);
    return ::testing::AssertionSuccess();
}

// Builds a listing row as the core server would hand it over. The form sets the kind of item, and
// the tests here get .ics names for 161 and 163 and .vcf names for 105.
MLItem ReportRow(const char* name, int32_t index, uint16_t form, uint32_t date) {
    MLItem m;
    // The name is stored with its length in the first byte and the characters from the second on,
    // so "ann" becomes 3, a, n, n. The length has to fit into that one byte.
    m.name[0] = uint8_t(strlen(name));
    memcpy(m.name + 1, name, m.name[0]);
    m.ObjType = 4;
    m.FormID = form;
    m.Index = index;
    m.ObjID = 7;
    ZPPutBE32(m.typeBlock + 2, date);
    // Each row an item of its own (its item id made from its index).
    uint8_t id[4];
    // Index 1 gives 0x2A01, stored big-endian as 00 00 2A 01. The ids must differ, since a sync
    // token names rows of its newest second and equal ones could not be told apart.
    ZPPutBE32(id, 0x2A00u + uint32_t(index));
    MLItem::SetFieldData(&m, 40, 14, id, 4);
    return m;
}

class DAVReport : public DAVOperationTest {
  protected:
    // A REPORT of the folder (a calendar or an address book) logged in, its listing the rows.
    Reply Report(ReportSession& s, const std::string& body, uint8_t subtype = 21, const char* path = "/Login/cal/") {
        // The folder is registered with the same subtype in the object table and in the opened
        // item, so both places agree on whether it is a calendar or an address book. This has to
        // be in place before the request runs.
        LogIn(s);
        s.settings.enableWebDAVFeatures = 0x30F;
        s.objects["|CAL"] = {0, 1, subtype};
        s.item.ObjType = 1;
        s.item.SubType = subtype;
        Reply r;
        // The request goes as far as it can without the listing. A body that is refused may
        // already have finished here; otherwise the operation waits for the rows that the loop
        // below plays in.
        std::string out = Run(s, opReport, "REPORT", path, body, {{"depth", "1"}, {"content-type", "text/xml"}});
        for (MLItem& m : s.rows) {
            // A finished operation must not be sent more rows, so a refusal, or an end reached
            // part way through the listing, stops the loop.
            if (s.curOp == opDone) break;
            s.curStep = 5;
            s.DispatchEvent(12, 0, &m);
        }
        // A null row tells the operation that the listing has ended. Answers that depend on the
        // whole listing, such as the 404 of a multiget href that no row matched, can be given only
        // after this.
        if (s.curOp != opDone) {
            s.curStep = 6;
            s.DispatchEvent(12, 0, nullptr);
        }
        EXPECT_EQ(s.curOp, opDone) << body;
        // The output is flushed and fetched again because the text returned by Run was taken
        // before the rows were delivered.
        s.FlushOutput();
        out = mem->Output();
        r.status = Status(out);
        r.body = Header(out, "Transfer-Encoding") == "chunked" ? Dechunked(Body(out)) : Body(out);
        if (r.status == 207) EXPECT_TRUE(ReadMultistatus(&r)) << body;
        return r;
    }
};

const char kCalNS[] = "xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav'";

// The hrefs are inserted as they are, in the order given, so a test can send escapes and dot-dot
// segments exactly as written.
std::string Multiget(const std::vector<std::string>& hrefs) {
    std::string b = std::string("<C:calendar-multiget ") + kCalNS + "><D:prop><D:getetag/></D:prop>";
    for (const std::string& h : hrefs) b += "<D:href>" + h + "</D:href>";
    return b + "</C:calendar-multiget>";
}

// Takes the finished property-search elements, one or more, and optional attributes for the root,
// which must begin with a space.
std::string Search(const std::string& searches, const char* attributes = "") {
    return std::string("<D:principal-property-search xmlns:D='DAV:'") + attributes + ">" + searches +
           "<D:prop><D:displayname/></D:prop></D:principal-property-search>";
}

// The report a body names against the responses it selects, one row per body, each on the
// smallest listing that shows its case.
TEST_F(DAVReport, BodiesSelectTheirResponses) {
    // Two events and a task between them, so a query by component has to skip a row in the middle
    // or on both sides. The dates rise by 100 from row to row.
    const std::vector<MLItem> listing = {ReportRow("a", 1, 161, 3800000000u), ReportRow("b", 2, 163, 3800000100u),
                                         ReportRow("c", 3, 161, 3800000200u)};
    // A multiget answers each href in the spelling the body used, so %61.ics and the full URL come
    // back unchanged, and a dot-dot path is not resolved but answered with 404. With a limit of 2
    // on three items, two are answered and then the collection itself with 507, which tells the
    // client that more is to come. In the searches the matched text is the row's name, so "A"
    // finds only a.ics.
    const struct {
        const char* name;
        std::string body;
        int status;
        std::vector<std::pair<std::string, std::string>> responses;  // in order
    } rows[] = {
        {"multiget: two found, one missing, a foreign one, a dot-dot one",
         Multiget({"/Login/cal/a.ics", "https://demo.example/Login/cal/c.ics", "/Login/cal/none.ics",
                   "/Login/other/a.ics", "/Login/cal/../cal/a.ics"}),
         207,
         {{"/Login/cal/a.ics", "getetag"},
          {"https://demo.example/Login/cal/c.ics", "getetag"},
          {"/Login/cal/none.ics", "HTTP/1.1 404 Not Found"},
          {"/Login/other/a.ics", "HTTP/1.1 404 Not Found"},
          {"/Login/cal/../cal/a.ics", "HTTP/1.1 404 Not Found"}}},
        {"multiget: a name with escapes", Multiget({"/Login/cal/%61.ics"}), 207, {{"/Login/cal/%61.ics", "getetag"}}},
        {"calendar-query for events without a range answers the events only",
         std::string("<C:calendar-query ") + kCalNS + "><D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name='VCALENDAR'>"
         "<C:comp-filter name='VEVENT'/></C:comp-filter></C:filter></C:calendar-query>",
         207, {{"/Login/cal/a.ics", "getetag"}, {"/Login/cal/c.ics", "getetag"}}},
        {"calendar-query for tasks", std::string("<C:calendar-query ") + kCalNS + "><D:prop><D:getetag/></D:prop><C:filter>"
         "<C:comp-filter name='VCALENDAR'><C:comp-filter name='VTODO'/></C:comp-filter></C:filter></C:calendar-query>",
         207, {{"/Login/cal/b.ics", "getetag"}}},
        {"calendar-query without a filter is refused", std::string("<C:calendar-query ") + kCalNS +
         "><D:prop><D:getetag/></D:prop></C:calendar-query>", 400, {}},
        {"calendar-query with an unreadable time", std::string("<C:calendar-query ") + kCalNS + "><D:prop><D:getetag/></D:prop>"
         "<C:filter><C:comp-filter name='VCALENDAR'><C:comp-filter name='VEVENT'><C:time-range start='soon'/>"
         "</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>", 400, {}},
        {"calendar-query with a bad negation", std::string("<C:calendar-query ") + kCalNS + "><D:prop><D:getetag/></D:prop>"
         "<C:filter><C:comp-filter name='VCALENDAR'><C:comp-filter name='VEVENT'><C:prop-filter name='SUMMARY'>"
         "<C:text-match negate-condition='x'>a</C:text-match></C:prop-filter></C:comp-filter></C:comp-filter></C:filter>"
         "</C:calendar-query>", 400, {}},
        {"addressbook-query with an unknown match type", std::string("<C:addressbook-query xmlns:D='DAV:' ") + kCardNS +
         "><D:prop><D:getetag/></D:prop><C:filter><C:prop-filter name='FN'><C:text-match match-type='near'>a"
         "</C:text-match></C:prop-filter></C:filter></C:addressbook-query>", 400, {}},
        {"an unknown report", "<D:expand-property xmlns:D='DAV:'/>", 403, {}},
        {"sync-collection with a garbled token", "<D:sync-collection xmlns:D='DAV:'><D:sync-token>garbled</D:sync-token>"
         "<D:prop><D:getetag/></D:prop></D:sync-collection>", 403, {}},
        {"sync-collection with another collection's token", std::string("<D:sync-collection xmlns:D='DAV:'><D:sync-token>") +
         kDAVSyncTokenBase + "0000beef/3-3800000200-00000000-00000000</D:sync-token><D:prop><D:getetag/></D:prop>"
         "</D:sync-collection>", 403, {}},
        {"sync-collection without a token answers every item",
         "<D:sync-collection xmlns:D='DAV:'><D:sync-token/><D:prop><D:getetag/></D:prop></D:sync-collection>", 207,
         {{"/Login/cal/a.ics", "getetag"}, {"/Login/cal/b.ics", "getetag"}, {"/Login/cal/c.ics", "getetag"}}},
        {"sync-collection with a limit",
         "<D:sync-collection xmlns:D='DAV:'><D:sync-token/><D:limit><D:nresults>2</D:nresults></D:limit>"
         "<D:prop><D:getetag/></D:prop></D:sync-collection>", 207,
         {{"/Login/cal/a.ics", "getetag"}, {"/Login/cal/b.ics", "getetag"}, {"/Login/cal/", "HTTP/1.1 507 Insufficient Storage"}}},
        {"principal-property-search names the principals its text finds, without regard to case",
         Search("<D:property-search><D:prop><D:displayname/></D:prop><D:match>A</D:match></D:property-search>"),
         207, {{"/Login/cal/a.ics", "displayname"}}},
        {"principal-property-search: every search must hold",
         Search("<D:property-search><D:prop><D:displayname/></D:prop><D:match>a</D:match></D:property-search>"
                "<D:property-search><D:prop><D:displayname/></D:prop><D:match>b</D:match></D:property-search>"),
         207, {}},
        {"principal-property-search: with test anyof one of them",
         Search("<D:property-search><D:prop><D:displayname/></D:prop><D:match>a</D:match></D:property-search>"
                "<D:property-search><D:prop><D:displayname/></D:prop><D:match>c</D:match></D:property-search>",
                " test='anyof'"),
         207, {{"/Login/cal/a.ics", "displayname"}, {"/Login/cal/c.ics", "displayname"}}},
        {"principal-property-search: a property no principal has finds none",
         Search("<D:property-search><D:prop><D:getetag/></D:prop><D:match>a</D:match></D:property-search>"), 207, {}},
        {"principal-property-search: an empty text finds every principal",
         Search("<D:property-search><D:prop><D:displayname/></D:prop><D:match/></D:property-search>"), 207,
         {{"/Login/cal/a.ics", "displayname"}, {"/Login/cal/b.ics", "displayname"}, {"/Login/cal/c.ics", "displayname"}}},
        {"principal-property-search without a match is refused",
         Search("<D:property-search><D:prop><D:displayname/></D:prop></D:property-search>"), 400, {}},
        {"principal-property-search with an unknown test is refused",
         Search("<D:property-search><D:prop><D:displayname/></D:prop><D:match>a</D:match></D:property-search>",
                " test='someof'"), 400, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each body gets a new session, since a run leaves its operation, output and counters
        // behind in the old one.
        ReportSession s;
        s.rows = listing;
        Reply r = Report(s, row.body);
        EXPECT_EQ(r.status, row.status) << r.body;
        // A refusal has no multistatus to compare; it has to carry an error element in its body
        // instead.
        if (row.status == 207) EXPECT_EQ(r.responses, row.responses) << r.body;
        else EXPECT_NE(r.body.find("<a:error"), std::string::npos) << r.body;
        // The folder must be closed once on every path, including the refusals that end before the
        // listing is used.
        EXPECT_EQ(s.closes, 1);
    }
}

// Calendars inside a calendar: a calendar-query and a calendar-multiget answer their items under
// their own hrefs, two levels down, each calendar opened once and closed again; a calendar that
// does not open is passed over; the other reports do not go into them.
TEST_F(DAVReport, CalendarsInsideACalendarAreListedByItsQueries) {
    // Turns an ordinary row into a calendar by its type and subtype, the same pair that the
    // fixture gives the requested folder. It names no form, as it is not an item.
    auto calendar = [](const char* name, int32_t index) {
        MLItem m = ReportRow(name, index, 0, 3800000000u);
        m.ObjType = 1;
        m.SubType = 21;
        return m;
    };
    const std::vector<MLItem> listing = {ReportRow("a", 1, 161, 3800000000u), calendar("Team", 2),
                                         ReportRow("b", 3, 163, 3800000000u)};
    // Calendar 2 holds an event and calendar 12, which holds another event. The keys are the
    // indexes of the calendar rows, which is how the session finds the listing of the one it
    // opens.
    const std::map<int32_t, std::vector<MLItem>> inner = {
        {2, {ReportRow("t", 11, 161, 3800000000u), calendar("Deep", 12)}},
        {12, {ReportRow("d", 21, 161, 3800000000u)}},
    };
    const std::string events = std::string("<C:calendar-query ") + kCalNS + "><D:prop><D:getetag/></D:prop><C:filter>"
                               "<C:comp-filter name='VCALENDAR'><C:comp-filter name='VEVENT'/></C:comp-filter></C:filter>"
                               "</C:calendar-query>";
    // The multiget asks for the deep item first, yet t.ics is answered before it: items found come
    // in the order of the listings, and the hrefs that were not found follow at the end.
    // "/Login/cal/t.ics" is one of those, because t exists only inside Team. When opening fails,
    // index 2 is still recorded but 12 is not, as nothing could list it.
    const struct {
        const char* name;
        std::string body;
        bool fails;
        std::vector<std::pair<std::string, std::string>> responses;
        std::vector<int32_t> opened;
    } rows[] = {
        {"calendar-query", events, false,
         {{"/Login/cal/a.ics", "getetag"}, {"/Login/cal/Team/t.ics", "getetag"}, {"/Login/cal/Team/Deep/d.ics", "getetag"}},
         {2, 12}},
        {"calendar-multiget", Multiget({"/Login/cal/Team/Deep/d.ics", "/Login/cal/Team/t.ics", "/Login/cal/t.ics"}), false,
         {{"/Login/cal/Team/t.ics", "getetag"}, {"/Login/cal/Team/Deep/d.ics", "getetag"},
          {"/Login/cal/t.ics", "HTTP/1.1 404 Not Found"}},
         {2, 12}},
        {"a calendar that does not open", events, true, {{"/Login/cal/a.ics", "getetag"}}, {2}},
        {"sync-collection stays in its collection",
         "<D:sync-collection xmlns:D='DAV:'><D:sync-token/><D:prop><D:getetag/></D:prop></D:sync-collection>", false,
         {{"/Login/cal/a.ics", "getetag"}, {"/Login/cal/b.ics", "getetag"}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReportSession s;
        s.rows = listing;
        s.inner = inner;
        s.innerFails = row.fails;
        Reply r = Report(s, row.body);
        ASSERT_EQ(r.status, 207) << r.body;
        EXPECT_EQ(r.responses, row.responses) << r.body;
        // Checks the order and that no calendar was opened twice. For the sync-collection it
        // checks that none was opened at all.
        EXPECT_EQ(s.innerOpened, row.opened);
        EXPECT_TRUE(s.below.empty()) << "a calendar was left open";
        EXPECT_EQ(s.closes, 1);
    }
}

// Rows that name no form but carry their form field: a calendar-query tells events from tasks
// by it without opening an item (their hrefs stay the names clients have seen).
TEST_F(DAVReport, RowsCarryingTheirFormFieldAreToldApartUnopened) {
    // The row's FormID is 0, and the form is given as field 8121 in two big-endian bytes instead:
    // 161 becomes 00 A1 and 163 becomes 00 A3. The two bytes are all that tells these rows apart
    // as event and task.
    auto row = [](const char* name, int32_t index, uint16_t form) {
        MLItem m = ReportRow(name, index, 0, 3800000000u);
        const char bytes[2] = {char(form >> 8), char(form & 0xFF)};
        MLItem::SetFieldData(&m, 8121, 7, bytes, 2);
        return m;
    };
    const std::string query = std::string("<C:calendar-query ") + kCalNS + "><D:prop><D:getetag/></D:prop><C:filter>"
                              "<C:comp-filter name='VCALENDAR'><C:comp-filter name='%s'/></C:comp-filter></C:filter>"
                              "</C:calendar-query>";
    for (const auto& [component, answered] : std::vector<std::pair<std::string, std::string>>{
             {"VEVENT", "/Login/cal/meeting"}, {"VTODO", "/Login/cal/chore"}}) {
        SCOPED_TRACE(component);
        std::string body = query;
        // The placeholder is swapped by plain text replacement, not by a printf call. It must be
        // present in the text, as replace throws when find returns npos.
        body.replace(body.find("%s"), 2, component);
        ReportSession s;
        // The first two names have no extension and none is added to their hrefs, while x.ics
        // keeps the one it has. Both 161 rows are expected for VEVENT, so only that component gets
        // a second response.
        s.rows = {row("meeting", 1, 161), row("chore", 2, 163), row("x.ics", 3, 161)};
        Reply r = Report(s, body);
        ASSERT_EQ(r.status, 207) << r.body;
        std::vector<std::pair<std::string, std::string>> want = {{answered, "getetag"}};
        if (component == "VEVENT") want.push_back({"/Login/cal/x.ics", "getetag"});
        EXPECT_EQ(r.responses, want) << r.body;
        EXPECT_TRUE(s.itemsOpened.empty()) << "an item was opened to learn its form";
    }
}

// The token a sync-collection gives back names its point: the same listing answers nothing; one
// change answers that item only, also one made within the second of the token's newest row.
TEST_F(DAVReport, SyncTokensReportTheChangesSinceThem) {
    const std::string body = "<D:sync-collection xmlns:D='DAV:'><D:sync-token>%s</D:sync-token><D:prop><D:getetag/>"
                             "</D:prop></D:sync-collection>";
    // Works on a copy for each call, so the template keeps its placeholder and can be filled with
    // one token after another.
    auto with = [&](const std::string& token) {
        std::string b = body;
        b.replace(b.find("%s"), 2, token);
        return b;
    };
    std::vector<MLItem> listing = {ReportRow("a", 1, 161, 3800000000u), ReportRow("b", 2, 161, 3800000100u)};
    // Starts from an empty token, which asks for every item, and obtains the token that the later
    // requests of this test are measured against.
    ReportSession first;
    first.rows = listing;
    Reply start = Report(first, with(""));
    ASSERT_EQ(start.status, 207);
    ASSERT_FALSE(start.token.empty());
    EXPECT_EQ(start.responses.size(), 2u);

    ReportSession same;
    same.rows = listing;
    Reply none = Report(same, with(start.token));
    EXPECT_EQ(none.status, 207);
    // With nothing changed the token must be the same text again, not merely one that stands for
    // the same point.
    EXPECT_EQ(none.token, start.token);
    EXPECT_TRUE(none.responses.empty()) << none.body;

    // a.ics changes within the same second as b.ics, the token's newest.
    std::vector<MLItem> changed = listing;
    // The new date equals that of b.ics, so the date alone does not show which of the two the
    // client already has. The token has to remember b.ics by its id for the answer to hold a.ics
    // only.
    ZPPutBE32(changed[0].typeBlock + 2, 3800000100u);
    changed[0].size = 9;
    ReportSession later;
    later.rows = changed;
    Reply one = Report(later, with(start.token));
    EXPECT_EQ(one.status, 207);
    EXPECT_NE(one.token, start.token);
    // a.ics only: the token names the rows it saw in that second, b.ics among them.
    ASSERT_EQ(one.responses.size(), 1u) << one.body << "\n" << start.token;
    EXPECT_EQ(one.responses[0].first, "/Login/cal/a.ics");

    // A token that names more rows of its newest second than it can list carries their change
    // mark: a change among them answers every row of that second.
    std::vector<MLItem> crowd;
    // Six rows more than a token can list, all with one date, so that date is the token's newest
    // second and its ids do not fit. Such a token is recognised below by its "-h" part.
    for (int i = 0; i < int(kDAVSyncTokenIDs) + 6; i++)
        crowd.push_back(ReportRow(("c" + std::to_string(i)).c_str(), 10 + i, 161, 3800000700u));
    ReportSession crowded;
    crowded.rows = crowd;
    Reply all = Report(crowded, with(""));
    ASSERT_EQ(all.responses.size(), crowd.size());
    EXPECT_NE(all.token.find("-h"), std::string::npos) << all.token;
    // The date stays as it was and only the size differs, so the change can be noticed only
    // through the mark in the token. The mark covers the rows of that second together and cannot
    // say which one changed, so all of them are answered.
    crowd[3].size = 77;
    ReportSession crowdedLater;
    crowdedLater.rows = crowd;
    EXPECT_EQ(Report(crowdedLater, with(all.token)).responses.size(), crowd.size());
    ReportSession crowdedSame;
    crowdedSame.rows = crowd;
    // Puts the size back to what the token saw. The mark fits again and nothing is answered, which
    // shows that it depends on the rows' content and not on the session.
    crowdedSame.rows[3].size = 0;
    EXPECT_TRUE(Report(crowdedSame, with(all.token)).responses.empty());

    // A change in a later second: that item only.
    std::vector<MLItem> after = listing;
    // The date 3800000500 lies after the token's newest, 3800000100, so the date is enough to pick
    // a.ics, and b.ics stays out as a row already seen.
    ZPPutBE32(after[0].typeBlock + 2, 3800000500u);
    ReportSession laterStill;
    laterStill.rows = after;
    Reply single = Report(laterStill, with(start.token));
    ASSERT_EQ(single.responses.size(), 1u) << single.body;
    EXPECT_EQ(single.responses[0].first, "/Login/cal/a.ics");
}

// An addressbook-query applies its filter to every contact: the ones it refuses have no response.
TEST_F(DAVReport, AnAddressbookQueryLeavesOutTheContactsItsFilterRefuses) {
    // This session is not run. It only holds the rows and texts that are copied into a new session
    // for each pass of the loop.
    ReportSession s;
    s.rows = {ReportRow("ann", 1, 105, 3800000000u), ReportRow("bob", 2, 105, 3800000000u)};
    // Field 1014 becomes the first part of the card's N and 1006 the second, so the first contact
    // has "N:Archer;Ann;;;" and the other one starts with "Builder". The filter's "archer"
    // therefore fits the first only, with case ignored.
    s.texts[1] = {{1006, "Ann"}, {1014, "Archer"}};
    s.texts[2] = {{1006, "Bob"}, {1014, "Builder"}};
    const std::string query = std::string("<C:addressbook-query xmlns:D='DAV:' ") + kCardNS +
                              "><D:prop><D:getetag/>%s</D:prop><C:filter><C:prop-filter name='N'><C:text-match "
                              "match-type='starts-with'>archer</C:text-match></C:prop-filter></C:filter></C:addressbook-query>";
    // Asks once for the etag alone and once for the card as well. The filter needs the contact's
    // text in both passes, also when the client does not want it sent.
    for (const char* data : {"", "<C:address-data/>"}) {
        SCOPED_TRACE(data);
        std::string body = query;
        body.replace(body.find("%s"), 2, data);
        ReportSession t;
        t.rows = s.rows;
        t.texts = s.texts;
        // Subtype 7 makes the folder an address book in place of the default calendar; the path
        // may stay, as the type comes from the registered object.
        Reply r = Report(t, body, 7, "/Login/cal/");
        ASSERT_EQ(r.status, 207) << r.body;
        ASSERT_EQ(r.responses.size(), 1u) << r.body;
        EXPECT_EQ(r.responses[0].first, "/Login/cal/ann.vcf");
        // The card's text is expected only in the pass that asked for address-data; in the other
        // one data is an empty string.
        if (*data) EXPECT_NE(r.body.find("N:Archer;Ann;;;"), std::string::npos) << r.body;
    }
}

}  // namespace
