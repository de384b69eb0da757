// The recipient tags over the recipient rows of an open message: a recipient by field and place,
// its data, its place in the server's list, its link, and the counts by field, by user class and
// of the other people; a message of 10,000 recipients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ml_data.h"
#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/tags/tag_recipient.h"
#include "http/tags/tag_run.h"
#include "http/template/tag_tables.h"
#include "inetcli/field_value.h"
#include "inetcli/inet_client.h"
#include "inetcli/inet_object.h"
#include "tag_items.h"

namespace {

// One recipient row for People(). The index is the place within its own field, counted from 0, and
// is separate from the row the entry gets in the list.
struct Person {
    uint8_t field;  // the address field (ObjType)
    int32_t index;
    std::string name;
    uint16_t userClass;
    uint32_t uid;
};

// This id is both the client id in the reader's profile and the uid of the first Cc in Usual().
// The match is what lets OTHERS leave that row out.
constexpr uint32_t kReader = 1234;

class RecipientTags : public ::testing::Test {
  protected:
    void SetUp() override {
        s.stream.reset(new CHTTPMemStream(""));
        s.sndDiverted = 1;
        s.curOp = opGet;
        HTTPInstallTags();
        conn = new CICMGConnObject(-1);
        conn->fState = kConnLoggedIn;
        // The reader's client id: field 7006 of the system profile.
        CInetObject* profile = conn->CreateSysProfileObject(nullptr);
        ASSERT_NE(profile, nullptr);
        FieldValue cid{};
        ClearFieldValue(&cid);
        SetFieldValueLong(&cid, int32_t(kReader), 7006, -1);
        ASSERT_TRUE(AddFieldValue(&profile->Fields, &cid));
        ClearFieldValue(&cid);
        s.SetConnection(conn);
        s.isUserLogin = 1;
        item = tagtest::Item("Page", 4);
        message = new CInetObject(conn, 2, nullptr);
        message->ObjID = 80;
        message->fObjType = 4;
        message->fOwnItem = tagtest::Item("Note", 4);
        message->State.state = kObjReady;
        s.fCurrent = message;
    }
    // The session lets go of the message and the connection before either goes away, and the
    // message, which was built on the connection, is released first. The last two calls clear
    // hooks set through free functions, which would otherwise outlive this fixture.
    void TearDown() override {
        s.fCurrent = nullptr;
        message->Release();
        s.SetConnection(nullptr);
        delete conn;
        TemplateSetTagRunner(nullptr);
        TemplateSetObjectURLMaker(nullptr);
    }
    // Replaces the whole recipient list, so a test may call it again. Rows are numbered from 0 in
    // the order given. A failed ASSERT here ends only this helper, not the calling test.
    void People(const std::vector<Person>& people) {
        delete message->fListData;
        message->fListData = new CMessageListData(160, nullptr);
        int32_t row = 0;
        for (const Person& p : people) {
            MLItem m = tagtest::Item(p.name, p.field);
            m.Index = p.index;
            m.userClass = p.userClass;
            m.UID = p.uid;
            ASSERT_EQ(message->fListData->SetItem(row++, &m), 0);
        }
    }
    // Two To recipients, three Cc (the reader first), one Bcc.
    void Usual() {
        People({
            {4, 0, "Alice Wonder", 1, 1001},
            {4, 1, "Bob <bob@far.example>", 0, 0},
            {5, 0, "<script>alert(1)</script> & Co", 1, kReader},
            {5, 1, "Carol", 1, 1003},
            {5, 2, "Sales", 2, 3001},
            {14, 0, "Dave", 1, 1005},
            {57, 0, "Value one", 0, 0},
        });
    }
    std::string Run(const std::string& text) { return tagtest::RunText(s, text, FormTagTable, &item, 1); }

    CICHTTP s;
    MLItem item;
    CICMGConnObject* conn = nullptr;
    CInetObject* message = nullptr;
};

TEST(AddressFields, WordsAndNumbers) {
    // Text after a dot is ignored, so "to.3" gives 4. NAMEVAL1 to NAMEVAL10 map to 57 to 66, and a
    // number outside that run gives 0. Plain numbers must be positive and fit the 16-bit result,
    // so 40000 gives 0 as well.
    const struct {
        const char* word;
        int16_t field;
    } rows[] = {
        {"TO", 4},       {"to.3", 4},        {"Cc", 5},       {"BCC", 14},    {"ACCESS", 29},  {"MEMBERS", 30},
        {"CONFGRP", 19}, {"FWD", 34},        {"FROM", 34},    {"CHATNAME", 23}, {"NAMEVAL1", 57}, {"NAMEVAL10", 66},
        {"NAMEVAL0", 0}, {"NAMEVAL11", 0},   {"14", 14},      {"FID30", 30},  {"fid5.2", 5},   {"0", 0},
        {"40000", 0},    {"99999999999", 0}, {"XYZ", 0},      {"", 0},        {"-4", 0},
    };
    for (const auto& row : rows) EXPECT_EQ(AddressFieldID(row.word), row.field) << row.word;
    EXPECT_EQ(AddressFieldID(nullptr), 0);
}

TEST_F(RecipientTags, OneRecipient) {
    Usual();
    // "0" answers a well-formed reference to a recipient that is not there, while an unknown
    // field, a malformed index or a missing attribute gives empty text. SERVERINDEX is the list
    // row plus one, across all fields: CC.2 sits in row 4 and gives 5.
    const struct {
        const char* tag;
        const char* want;
    } rows[] = {
        {"TO.0 EXISTS", "1"},
        {"TO.1 EXISTS", "1"},
        {"TO.2 EXISTS", "0"},
        {"TO 1 EXISTS", "1"},
        {"CC 2 EXISTS", "1"},
        {"BCC.0 exists", "1"},
        {"NAMEVAL1.0 EXISTS", "1"},
        {"FWD.0 EXISTS", "0"},
        {"XYZ.0 EXISTS", ""},
        {"TO.x EXISTS", ""},
        {"TO.-1 EXISTS", ""},
        {"TO.99999999999 EXISTS", ""},
        {"TO.0", ""},
        {"TO.0 NAME", ""},
        {"TO 0 DATA[Name]", "Alice Wonder"},
        {"TO.1 DATA[Name]", "Bob &lt;bob@far.example&gt;"},
        {"CC.0 DATA[Name]", "&lt;script&gt;alert(1)&lt;/script&gt; &amp; Co"},
        {"CC.1 DATA[7]", "Carol"},
        {"CC.1 DATA[Bogus]", ""},
        {"CC.7 DATA[Name]", ""},
        {"TO.0 SERVERINDEX", "1"},
        {"CC.2 SERVERINDEX", "5"},
        {"BCC.0 SERVERINDEX", "6"},
    };
    for (const auto& row : rows) EXPECT_EQ(Run(std::string("<X-MG-RECIPIENT ") + row.tag + ">"), row.want) << row.tag;
}

TEST_F(RecipientTags, Counts) {
    Usual();
    // MAXINDEX after a field is its highest index, and with no recipients the -1 prints unsigned
    // as 4294967295. Without a field, MAXINDEX still gives the full count of 7. OTHERS fits the
    // five rows that have a user class and uid; logging in takes the reader out, leaving 4.
    const struct {
        const char* tag;
        bool loggedIn;
        const char* want;
    } rows[] = {
        {"TO", true, "2"},
        {"CC", true, "3"},
        {"BCC", true, "1"},
        {"BCC", false, "0"},
        {"TO MAXINDEX", true, "1"},
        {"CC maxindex", true, "2"},
        {"BCC MAXINDEX", false, "4294967295"},
        {"FWD", true, "0"},
        {"FWD MAXINDEX", true, "4294967295"},
        {"PERSON", true, "4"},
        {"CONFERENCE", true, "1"},
        {"FAX", true, "0"},
        {"ANY", true, "7"},
        {"OTHERS", true, "4"},
        {"OTHERS", false, "5"},
        {"", true, "7"},
        {"MAXINDEX", true, "7"},
    };
    for (const auto& row : rows) {
        s.isUserLogin = row.loggedIn ? 1 : 0;
        EXPECT_EQ(Run(std::string("<X-MG-RECIPIENT-COUNT ") + row.tag + ">"), row.want)
            << row.tag << (row.loggedIn ? "" : " (not logged in)");
    }
    // Sets the login again so the checks below do not depend on which table row came last.
    s.isUserLogin = 1;
    // Starts at a value that cannot be the answer, so the -1 below proves that the call wrote it.
    // Field 0 counts every row but reports no highest index.
    int32_t maxIndex = 7;
    EXPECT_EQ(CountRecipients(s, 0, &maxIndex), 7u);
    EXPECT_EQ(maxIndex, -1);
    // No recipient store at all.
    delete message->fListData;
    // The pointer must not keep the deleted list, since People() would delete it a second time.
    // Null is also the state tested next, and it reads like an empty list.
    message->fListData = nullptr;
    EXPECT_EQ(Run("<X-MG-RECIPIENT-COUNT TO>|<X-MG-RECIPIENT-COUNT TO MAXINDEX>|<X-MG-RECIPIENT TO.0 EXISTS>"),
              "0|4294967295|0");
}

TEST_F(RecipientTags, Links) {
    Usual();
    // ADDRESS gives "CID" and the uid when there is one. Bob's uid is 0, so his escaped name is
    // used instead. Without ADDRESS the name is given even for a recipient with a uid.
    const struct {
        const char* tag;
        const char* want;
    } rows[] = {
        {"TO.0 ADDRESS", "CID1001"},
        {"TO.0", "Alice%20Wonder"},
        {"TO 1 ADDRESS", "Bob%20%3Cbob@far.example%3E"},
        {"CC.0", "%3Cscript%3Ealert%281%29%3C%2Fscript%3E%20%26%20Co"},
        {"CC.2 ADDRESS", "CID3001"},
        {"BCC.3 ADDRESS", ""},
        {"XYZ.0 ADDRESS", ""},
        {"TO ADDRESS", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Run(std::string("<X-MG-RECIPIENT-URL ") + row.tag + ">"), row.want) << row.tag;
}

// Ten thousand recipients: counted, the last one found, and each tag's text bounded however long
// the recipient's name.
TEST_F(RecipientTags, TenThousandRecipients) {
    std::vector<Person> many;
    // The uids run from 5000 to 14999, clear of kReader, so OTHERS drops none of these rows.
    for (int32_t i = 0; i < 10000; i++) many.push_back({4, i, "Person " + std::to_string(i), 1, uint32_t(5000 + i)});
    // Each '&' grows to five bytes in HTML and three in a URL, so 255 of them become 1275 and 765
    // bytes. With no class or uid, this row stays out of OTHERS, which remains 10000.
    many.push_back({5, 0, std::string(255, '&'), 0, 0});
    People(many);
    EXPECT_EQ(Run("<X-MG-RECIPIENT-COUNT TO>|<X-MG-RECIPIENT-COUNT TO MAXINDEX>|<X-MG-RECIPIENT-COUNT OTHERS>"),
              "10000|9999|10000");
    EXPECT_EQ(Run("<X-MG-RECIPIENT TO.9999 EXISTS>|<X-MG-RECIPIENT TO.10000 EXISTS>|<X-MG-RECIPIENT TO.9999 "
                  "DATA[Name]>|<X-MG-RECIPIENT-URL TO.9999 ADDRESS>"),
              "1|0|Person 9999|CID14999");
    std::string amps;
    for (int i = 0; i < 255; i++) amps += "&amp;";
    EXPECT_EQ(Run("<X-MG-RECIPIENT CC.0 DATA[Name]>"), amps);
    std::string escaped;
    for (int i = 0; i < 255; i++) escaped += "%26";
    EXPECT_EQ(Run("<X-MG-RECIPIENT-URL CC.0>"), escaped);
}

}  // namespace
