// The handlers of file transfers, the directory search, private storage (bookmarks, preferences,
// notes), privacy lists, tunes and vCards, each over a recording core-server half: what they ask
// of the core server and what the client hears.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "inetcli/field_value.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_profile.h"
#include "xmpp_recording_core.h"

namespace storagetest {

using Calls = std::vector<std::string>;
constexpr char kStanzas[] = "urn:ietf:params:xml:ns:xmpp-stanzas";

// A logged-in session with the people it needs.
struct Rig : SessionRun {
    // The constructor runs the handshake a test would otherwise repeat: log in, bind the resource
    // "desk", then put one remote contact into the core's people list. Tests build a new Rig for
    // each case, so calls recorded by one case don't turn up in the expectations of the next.
    Rig() {
        LogIn();
        // Resource binding comes after authentication in XMPP, so this order matters. The answer
        // to the bind is dropped here, because the tests look only at answers to their own
        // requests.
        Exchange("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>desk</resource></bind></iq>");
        // Whatever login and binding asked of the core server is forgotten here. Without this,
        // every comparison of core.calls with an exact list would have to begin with the calls of
        // the handshake.
        core.calls.clear();
        // Two people: bob by his address, a remote contact.
        auto p = std::make_unique<PersonRec>();
        // The CID and the number inside the JID agree. The vCard tests ask for bob by address and
        // expect the profile calls to name 1002.
        p->CID = 1002;
        p->SetJID("bob_CID1002@zaruvevu.local");
        p->kind = kPersonKindPerson;
        // A return of 0 means the list took the record, so the unique_ptr has to let go of it or
        // it would be freed twice. On another result the pointer keeps it and frees it at the end
        // of the constructor.
        if (core.people.Insert(p.get()) == 0) p.release();
    }
    // The one answer of a request, parsed; fails the test when there is not exactly one.
    std::string One(const std::string& request) {
        // The raw text is returned rather than the parsed answers, so each caller parses it into
        // an Answers object of its own and keeps that object while it reads nodes from it.
        std::string sent = Exchange(request);
        Answers a(sent);
        // EXPECT is used because ASSERT can't be used in a function that returns a value. A wrong
        // count marks the test as failed and prints what was sent, and the caller still gets the
        // text.
        EXPECT_EQ(a.List().size(), 1u) << sent;
        return sent;
    }
};

std::string Text(xmlNodePtr e) { return Content(e); }

// The element children of a node with that name.
std::vector<xmlNodePtr> Named(xmlNodePtr parent, const std::string& name) {
    // Names are compared exactly, case included, and the matches keep document order. Tests that
    // compare whole lists of urls or items depend on that order.
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr c : Elements(parent))
        if (Name(c) == name) out.push_back(c);
    return out;
}

// Gives the first match, or null when there is none. Tests check the result with ASSERT_NE before
// they read attributes or children that matter to them.
xmlNodePtr Child(xmlNodePtr parent, const std::string& name) {
    std::vector<xmlNodePtr> n = Named(parent, name);
    return n.empty() ? nullptr : n[0];
}

// A listed item with a name (8010), an optional address (8012, bytes), status word and type.
MLItem Listed(int32_t index, const std::string& name, const std::string& url, uint16_t status, uint8_t type = 17,
              uint32_t uid = 0, std::string shortName = "") {
    // Builds a row as the core server would list it, so that handlers can be fed without a server.
    // The name goes in twice, as field 8010 and as the short name inside the item, while the
    // address is a field of its own.
    MLItem m;
    m.ObjType = type;
    m.ObjID = 40;
    m.Index = index;
    m.UID = uid;
    // Field 8010 starts with a length byte: "Budget" becomes 7 bytes, a 6 followed by the six
    // letters. One byte holds the length, so names must stay within 255 bytes.
    std::string counted(1, char(name.size()));
    counted += name;
    MLItem::SetFieldData(&m, 8010, 0, counted.data(), counted.size());
    // The address is stored as plain bytes without a length byte in front, unlike the name. An
    // empty address leaves the field out altogether, which is how a row without an address is
    // made.
    if (!url.empty()) MLItem::SetFieldData(&m, 8012, 122, url.data(), url.size());
    // Without a short name of its own the row gets the first 31 bytes of the full one. A short
    // name that is passed in is copied as it stands, so a caller must keep it within the same 31
    // bytes.
    if (shortName.empty()) shortName = name.substr(0, 31);
    m.name[0] = uint8_t(shortName.size());
    memcpy(m.name + 1, shortName.data(), shortName.size());
    MLItem::SetStatus(&m, status);
    return m;
}

std::string Base64(const std::string& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero, hence the extra byte. The 13 bytes of "picture bytes" need 5 groups, so 20
    // characters and a buffer of 21.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    // The returned count leaves out the terminating zero, so this resize removes it from the
    // string.
    out.resize(size_t(n));
    return out;
}

std::string Unbase64(const std::string& text) {
    // Decoding yields 3 bytes for 4 characters, so a buffer as long as the text is large enough.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // A text that can't be decoded gives a marker instead of an empty string, so that a comparison
    // fails with something readable.
    if (n < 0) return "<bad>";
    // EVP_DecodeBlock counts padding as if it were data, so the bytes that stand for '=' are taken
    // off by hand. A picture of 3001 bytes is encoded in 4004 characters ending in "==", which
    // decode to 3003 bytes, and 3003 less 2 is 3001 again.
    size_t pad = text.size() >= 2 && text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(size_t(n) - pad);
    return out;
}

// ---- file transfers ------------------------------------------------------------------------------

TEST(XMPPFileTransfer, EveryOfferAndBytestreamIsRefusedWithServiceUnavailable) {
    // The requests differ in their payload but share id, sender and recipient, so one set of
    // checks fits them all.
    const char* requests[] = {
        // A standard file offer.
        "<iq type='set' id='si1' to='bob_CID1002@zaruvevu.local/pc' from='demo@zaruvevu.local/desk'>"
        "<si xmlns='http://jabber.org/protocol/si' id='s5' mime-type='text/plain' "
        "profile='http://jabber.org/protocol/si/profile/file-transfer'>"
        "<file xmlns='http://jabber.org/protocol/si/profile/file-transfer' name='a.txt' size='3'/>"
        "<feature xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' type='form'>"
        "<field var='stream-method' type='list-single'><option><value>http://jabber.org/protocol/ibb</value></option>"
        "</field></x></feature></si></iq>",
        // An offer with an attribute beyond profile, id and mime-type: answered all the same.
        "<iq type='set' id='si1' to='bob_CID1002@zaruvevu.local/pc' from='demo@zaruvevu.local/desk'>"
        "<si xmlns='http://jabber.org/protocol/si' id='s6' size='9' profile='x'/></iq>",
        // In-band bytestreams: open, data, close.
        "<iq type='set' id='si1' to='bob_CID1002@zaruvevu.local/pc' from='demo@zaruvevu.local/desk'>"
        "<open xmlns='http://jabber.org/protocol/ibb' block-size='4096' sid='s5' stanza='iq'/></iq>",
        "<iq type='set' id='si1' to='bob_CID1002@zaruvevu.local/pc' from='demo@zaruvevu.local/desk'>"
        "<data xmlns='http://jabber.org/protocol/ibb' seq='0' sid='s5'>aGk=</data></iq>",
        "<iq type='set' id='si1' to='bob_CID1002@zaruvevu.local/pc' from='demo@zaruvevu.local/desk'>"
        "<close xmlns='http://jabber.org/protocol/ibb' sid='s5'/></iq>",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        Rig run;
        Answers a(run.One(request));
        ASSERT_EQ(a.List().size(), 1u);
        xmlNodePtr iq = a.List()[0];
        EXPECT_EQ(Attr(iq, "type"), "error");
        EXPECT_EQ(Attr(iq, "id"), "si1");
        // The error comes back with the addresses swapped: it appears to be from bob, to whom the
        // offer was made, and goes to the full JID that sent it. The client needs this to match
        // the refusal to its transfer.
        EXPECT_EQ(Attr(iq, "from"), "bob_CID1002@zaruvevu.local/pc");
        EXPECT_EQ(Attr(iq, "to"), "demo@zaruvevu.local/desk");
        EXPECT_EQ(Condition(iq), "service-unavailable");
        EXPECT_EQ(Attr(Child(iq, "error"), "type"), "cancel");
        // Nothing reached the core server.
        EXPECT_EQ(run.core.calls, Calls{});
    }
}

// ---- directory search ----------------------------------------------------------------------------

TEST(XMPPSearch, AGetReturnsTheSearchFormFieldByField) {
    Rig run;
    Answers a(run.One("<iq type='get' id='s1' to='zaruvevu.local'><query xmlns='jabber:iq:search'/></iq>"));
    xmlNodePtr iq = a.List()[0];
    EXPECT_EQ(Attr(iq, "type"), "result");
    EXPECT_EQ(Attr(iq, "from"), "zaruvevu.local");
    xmlNodePtr q = Child(iq, "query");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(NS(q), "jabber:iq:search");
    xmlNodePtr x = Child(q, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(NS(x), "jabber:x:data");
    EXPECT_EQ(Attr(x, "type"), "form");
    std::vector<std::string> got;
    for (xmlNodePtr e : Elements(x)) {
        std::string line = Name(e);
        // Attributes are taken in document order, so the expected lines fix their order as well as
        // their values: the text field has its label before its type, the two boolean fields the
        // other way round.
        for (xmlAttrPtr p = e->properties; p; p = p->next) line += " " + std::string(reinterpret_cast<const char*>(p->name)) + "=" + Attr(e, reinterpret_cast<const char*>(p->name));
        xmlNodePtr value = Child(e, "value");
        // Fields keep their text in a value child, while title and instructions hold it directly.
        // A field without a value falls back on its own text, which is empty, and so its line ends
        // with the colon.
        line += ":" + Text(value ? value : e);
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "title:Directory Search",
                       "instructions:Please enter text string",
                       "field type=hidden var=FORM_TYPE:jabber:iq:search",
                       "field label=Search text type=text-single var=sfield:",
                       "field type=boolean label=Include Communities? var=inc_comm:",
                       "field type=boolean label=Include Users? var=inc_users:",
                   }));
    // The form is fixed text, so handing it out must not cost a request to the core server.
    EXPECT_EQ(run.core.calls, Calls{});
}

std::string Form(const std::string& fields) {
    // The FORM_TYPE field comes first, as a real client sends it, and the fields under test follow
    // it. This form goes out without a "to" address, unlike the get in the test before.
    return "<iq type='set' id='s2'><query xmlns='jabber:iq:search'><x xmlns='jabber:x:data' type='submit'>"
           "<field type='hidden' var='FORM_TYPE'><value>jabber:iq:search</value></field>" +
           fields + "</x></query></iq>";
}

std::string Field(const std::string& var, const std::string& value) {
    // The var attribute is written first on purpose, since a field that starts with another
    // attribute is not read. The value is put in without escaping, so callers must pass text that
    // is valid inside XML.
    return "<field var='" + var + "'><value>" + value + "</value></field>";
}

TEST(XMPPSearch, TheFormsTextAndBooleansBecomeTheSearchAndItsOptions) {
    const std::string longText(300, 'a');
    // The number that ends each expected call is made up of the two boolean fields: inc_comm adds
    // 2 and inc_users adds 4, so both together give 6 and neither gives 0. Two blanks before the
    // number mean that the search text was empty.
    struct Case {
        std::string request;
        std::string call;  // the search the core server is asked for
    } cases[] = {
        {Form(Field("sfield", "ali")), "RunDirectorySearch ali 0"},
        {Form(Field("sfield", "ali") + Field("inc_users", "1")), "RunDirectorySearch ali 4"},
        // XEP-0004 booleans: "true" is set as well as "1".
        {Form(Field("sfield", "ali") + Field("inc_users", "true")), "RunDirectorySearch ali 4"},
        {Form(Field("sfield", "ali") + Field("inc_comm", "true") + Field("inc_users", "1")), "RunDirectorySearch ali 6"},
        {Form(Field("sfield", "ali") + Field("inc_comm", "1")), "RunDirectorySearch ali 2"},
        {Form(Field("sfield", "ali") + Field("inc_comm", "0") + Field("inc_users", "false")), "RunDirectorySearch ali 0"},
        // A field whose first attribute is not var is not read.
        {Form("<field type='text-single' var='sfield'><value>bob</value></field>"), "RunDirectorySearch  0"},
        {Form(Field("sfield", "*li*")), "RunDirectorySearch *li* 0"},
        // Texts are cut to 255 characters.
        {Form(Field("sfield", longText)), "RunDirectorySearch " + longText.substr(0, 255) + " 0"},
        // The older form: the text of the query's first child.
        {"<iq type='set' id='s2'><query xmlns='jabber:iq:search'><nick>carol</nick></query></iq>",
         "RunDirectorySearch carol 0"},
        // Another case of the namespace reaches the handler, which reads nothing of it.
        {"<iq type='set' id='s2'><query xmlns='JABBER:IQ:SEARCH'><nick>carol</nick></query></iq>",
         "RunDirectorySearch  0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Rig run;
        Answers a(run.One(c.request));
        // A search that succeeds opens a listing, and it must be closed again even when it holds
        // no rows, as here.
        EXPECT_EQ(run.core.calls, (Calls{c.call, "CloseListing"}));
        xmlNodePtr x = Child(Child(a.List()[0], "query"), "x");
        ASSERT_NE(x, nullptr);
        // Even when the handler could read no text from the request, the client gets a result form
        // and not an error.
        EXPECT_EQ(Attr(x, "type"), "result");
    }
}

TEST(XMPPSearch, HitsAreListedByKindAndAFailedSearchIsAnEmptyResult) {
    // Four rows go in and two must come out. The type given to Listed decides it for the user, the
    // person entry and the document, and the community is dropped because it has no address.
    Rig run;
    run.core.listing.push_back(Listed(0, "alice,Demo Site", "", 0, 21, 77001, "alice"));  // a user
    run.core.listing.push_back(Listed(1, "Riverside community", "", 0, 1, 77002));   // no address: not listed
    run.core.listing.push_back(Listed(2, "Ann Other", "", 0, 55, 77003));            // a person entry
    run.core.listing.push_back(Listed(3, "Budget", "", 0, 22, 77004));               // a document: never
    Answers a(run.One(Form(Field("sfield", "a"))));
    xmlNodePtr x = Child(Child(a.List()[0], "query"), "x");
    ASSERT_NE(x, nullptr);
    // The title repeats the text that was searched for.
    EXPECT_EQ(Text(Child(x, "title")), "Search text: a");
    std::vector<std::string> reported;
    for (xmlNodePtr f : Elements(Child(x, "reported"))) reported.push_back(Attr(f, "var"));
    // These are the columns announced for the items, and each item below must fill the same three
    // in the same order.
    EXPECT_EQ(reported, (std::vector<std::string>{"jid", "name", "nick"}));
    std::vector<std::string> items;
    for (xmlNodePtr item : Named(x, "item")) {
        std::string line;
        for (xmlNodePtr f : Elements(item)) line += Attr(f, "var") + "=" + Text(Child(f, "value")) + ";";
        items.push_back(line);
    }
    // The JID is put together from the name, "_CID", the row's UID and the domain. A blank isn't
    // allowed in that part of a JID, so "Ann Other" becomes "Ann\20Other" there, while name and
    // nick keep the blank.
    EXPECT_EQ(items, (std::vector<std::string>{
                         "jid=alice_CID77001@zaruvevu.local;name=alice;nick=alice;",
                         "jid=Ann\\20Other_CID77003@zaruvevu.local;name=Ann Other;nick=Ann Other;",
                     }));

    Rig failed;
    // A status other than 0 makes the search fail in the recording core.
    failed.core.searchStatus = 1019;
    Answers b(failed.One(Form(Field("sfield", "x"))));
    xmlNodePtr q = Child(b.List()[0], "query");
    EXPECT_EQ(Attr(b.List()[0], "type"), "result");
    // The client can't tell a failed search from one without hits by the answer's type: the query
    // is there but has no children, not even the form.
    EXPECT_TRUE(Elements(q).empty());
    // There is no CloseListing here, because a failed search left no listing to close.
    EXPECT_EQ(failed.core.calls, (Calls{"RunDirectorySearch x 0"}));
}

// ---- private storage and privacy -----------------------------------------------------------------

TEST(XMPPPrivate, EachStorageGetsItsAnswer) {
    // Where the answer is a result, shape is compared and condition is empty; where it is an
    // error, condition is compared and shape is not looked at. Bookmarks are missing from this
    // table because they do reach the core server and have tests of their own below.
    struct Case {
        const char* request;
        const char* type;       // of the answer
        const char* shape;      // the answer's payload as name{ns}/child{ns}
        const char* condition;  // of an error
    } cases[] = {
        {"<iq type='get' id='p'><query xmlns='jabber:iq:private'><storage xmlns='storage:rosternotes#notes'/></query></iq>",
         "result", "query{storage:rosternotes#notes}", ""},
        {"<iq type='get' id='p'><query xmlns='jabber:iq:private'><storage xmlns='http://example.org/client:prefs'/></query></iq>",
         "result", "query{jabber:iq:private}/storage{http://example.org/client:prefs}", ""},
        // A set of preferences is answered like a get and stores nothing.
        {"<iq type='set' id='p'><query xmlns='jabber:iq:private'><storage xmlns='http://example.org/client:prefs'>"
         "<pref>1</pref></storage></query></iq>",
         "result", "query{jabber:iq:private}/storage{http://example.org/client:prefs}", ""},
        {"<iq type='get' id='p'><query xmlns='jabber:iq:private'><roster xmlns='roster:delimiter'/></query></iq>",
         "result", "query{jabber:iq:private}/roster{roster:delimiter}", ""},
        {"<iq type='get' id='p'><query xmlns='jabber:iq:private'><storage xmlns='urn:example:other'/></query></iq>",
         "error", "", "feature-not-implemented"},
        {"<iq type='get' id='p'><query xmlns='jabber:iq:private'><data xmlns='urn:example:other'/></query></iq>",
         "error", "", "feature-not-implemented"},
        {"<iq type='get' id='p'><query xmlns='jabber:iq:private'/></iq>", "error", "", "bad-request"},
        {"<iq type='get' id='p'><query xmlns='jabber:iq:privacy'/></iq>", "result", "query{jabber:iq:privacy}", ""},
        {"<iq type='set' id='p'><query xmlns='jabber:iq:privacy'><list name='x'/></query></iq>", "result",
         "query{jabber:iq:privacy}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Rig run;
        Answers a(run.One(c.request));
        ASSERT_FALSE(a.List().empty());
        xmlNodePtr iq = a.List()[0];
        EXPECT_EQ(Attr(iq, "type"), c.type);
        EXPECT_EQ(Attr(iq, "id"), "p");
        // For a result the expected condition is the empty string, so this line also checks that
        // no error element came along with it.
        EXPECT_EQ(Condition(iq), c.condition);
        if (std::string(c.type) == "result") {
            // The shape is found by stepping from the iq to its first element child, then to that
            // one's first child, until an element has none. For the preferences this gives the
            // query, a slash and the storage, and it ends there, which shows that a pref sent in a
            // set isn't echoed back. The roster notes give the query alone, carrying the namespace
            // of the notes itself.
            std::string shape;
            for (xmlNodePtr e = Elements(iq).empty() ? nullptr : Elements(iq)[0]; e;
                 e = Elements(e).empty() ? nullptr : Elements(e)[0])
                shape += (shape.empty() ? "" : "/") + Name(e) + "{" + NS(e) + "}";
            EXPECT_EQ(shape, c.shape);
        }
        EXPECT_EQ(run.core.calls, Calls{});
    }
}

// The bookmarks folder of the recording: u1 "A" at row 0, a row without the bookmark flag at 1,
// u2 "B" at row 2.
void ThreeRows(RecordingCore* core) {
    // The status 0x200 is what makes a row count as a bookmark. The unflagged row sits between the
    // two others on purpose: a handler that counted bookmarks instead of using row numbers would
    // give B the index 1 and not 2.
    core->listing.push_back(Listed(0, "A", "http://u1.example/", 0x200));
    core->listing.push_back(Listed(1, "note", "http://x.example/", 0));
    core->listing.push_back(Listed(2, "B", "http://u2.example/", 0x200));
}

TEST(XMPPBookmarks, AGetListsTheFlaggedItemsWithTheirRows) {
    Rig run;
    ThreeRows(&run.core);
    Answers a(run.One("<iq type='get' id='b'><query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'/>"
                      "</query></iq>"));
    xmlNodePtr iq = a.List()[0];
    EXPECT_EQ(Attr(iq, "type"), "result");
    xmlNodePtr storage = Child(Child(iq, "query"), "storage");
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(NS(storage), "storage:bookmarks");
    std::vector<std::string> urls;
    // Each bookmark is flattened to address, name and index, so a single comparison covers
    // content, order and row numbers.
    for (xmlNodePtr u : Named(storage, "url")) urls.push_back(Attr(u, "url") + " " + Attr(u, "name") + " " + Attr(u, "index"));
    EXPECT_EQ(urls, (std::vector<std::string>{"http://u1.example/ A 0", "http://u2.example/ B 2"}));
    EXPECT_EQ(run.core.calls, (Calls{"OpenBookmarksFolder", "CloseListing"}));
}

std::string BookmarkSet(const std::string& urls) {
    // An empty argument still yields a storage element, which means "no bookmarks at all" and is
    // different from a query without storage.
    return "<iq type='set' id='b'><query xmlns='jabber:iq:private'><storage xmlns='storage:bookmarks'>" + urls +
           "</storage></query></iq>";
}

TEST(XMPPBookmarks, ASetMakesTheFolderHoldWhatItNames) {
    // The folder starts with A at row 0 and B at row 2. A named bookmark that equals a row changes
    // nothing; one that shares just its address or just its name with a row rewrites that row; one
    // that shares neither is created; and flagged rows that nothing claimed are deleted. A row can
    // be claimed once: with u1 named as both A and A2, A takes row 0 and A2 has to be created.
    struct Case {
        const char* what;
        std::string urls;
        Calls changes;  // between opening and closing the folder
    } cases[] = {
        {"the same bookmarks", "<url url='http://u1.example/' name='A'/><url url='http://u2.example/' name='B'/>", {}},
        {"names and addresses compare without regard to case",
         "<url url='HTTP://U1.example/' name='a'/><url url='http://u2.example/' name='b'/>", {}},
        {"attributes read by name, whatever their order",
         "<url name='A' url='http://u1.example/'/><url name='B' url='http://u2.example/'/>", {}},
        {"a new name for an address", "<url url='http://u1.example/' name='Z'/><url url='http://u2.example/' name='B'/>",
         {"ReplaceBookmark 0 Z|http://u1.example/"}},
        {"a new address for a name", "<url url='http://u1.example/' name='A'/><url url='http://u3.example/' name='B'/>",
         {"ReplaceBookmark 2 B|http://u3.example/"}},
        {"one more", "<url url='http://u1.example/' name='A'/><url url='http://u2.example/' name='B'/>"
                     "<url url='http://u3.example/' name='C'/>",
         {"CreateBookmark C|http://u3.example/"}},
        {"one left out is deleted, the unflagged row stays", "<url url='http://u2.example/' name='B'/>",
         {"DeleteBookmark 0"}},
        {"an address twice under two names keeps one and makes the other",
         "<url url='http://u1.example/' name='A'/><url url='http://u1.example/' name='A2'/>"
         "<url url='http://u2.example/' name='B'/>",
         {"CreateBookmark A2|http://u1.example/"}},
        {"conference bookmarks and elements without an address are passed over",
         "<conference jid='room@conference.zaruvevu.local' name='Room' autojoin='true'/><url name='no address'/>"
         "<url url='http://u1.example/' name='A'/><url url='http://u2.example/' name='B'/>",
         {}},
        {"an empty storage deletes every bookmark", "", {"DeleteBookmark 0", "DeleteBookmark 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig run;
        // The rows are set up again for each case, so every set is compared with the same starting
        // folder.
        ThreeRows(&run.core);
        Answers a(run.One(BookmarkSet(c.urls)));
        EXPECT_EQ(Attr(a.List()[0], "type"), "result");
        Calls expected{"OpenBookmarksFolder"};
        // The changes are compared in order and carry the row numbers of the listing. When
        // everything is deleted, the second call still names row 2, although row 0 was deleted
        // before it.
        expected.insert(expected.end(), c.changes.begin(), c.changes.end());
        expected.push_back("CloseListing");
        EXPECT_EQ(run.core.calls, expected);
    }
}

TEST(XMPPBookmarks, OversizedSetsAreRefusedWholeAndFailuresAreNotReportedAsStored) {
    std::string thousand;
    // A thousand short entries test the limit on the number of bookmarks.
    for (int i = 0; i < 1000; i++) thousand += "<url url='http://example.org/" + std::to_string(i) + "' name='n'/>";
    // A single entry with an address of 10259 bytes, 19 for the start and 10240 for the filling,
    // tests the limit on length.
    const std::string longURL = "<url url='http://example.org/" + std::string(10240, 'x') + "' name='long'/>";
    for (const std::string& urls : {thousand, longURL}) {
        Rig run;
        ThreeRows(&run.core);
        Answers a(run.One(BookmarkSet(urls)));
        EXPECT_EQ(Attr(a.List()[0], "type"), "error");
        // Refusing the whole set matters because a set replaces the folder's content: storing just
        // the part that fits would delete the bookmarks whose entries were cut off.
        EXPECT_EQ(Condition(a.List()[0]), "not-acceptable");
        EXPECT_EQ(run.core.calls, Calls{});  // the folder is not even opened
    }
    // The core server refuses the creation: an error, not a result.
    Rig refused;
    ThreeRows(&refused.core);
    refused.core.bookmarkStatus = 1019;
    // A and B match their rows, so creating N is the one change asked for and the one that can
    // fail.
    Answers b(refused.One(BookmarkSet("<url url='http://u1.example/' name='A'/><url url='http://u2.example/' name='B'/>"
                                      "<url url='http://u9.example/' name='N'/>")));
    EXPECT_EQ(Attr(b.List()[0], "type"), "error");
    EXPECT_EQ(Condition(b.List()[0]), "internal-server-error");
    // A folder that cannot be opened.
    Rig closed;
    // With the folder closed to it, the handler has no rows to compare with and must stop there.
    // An empty set is used because it would otherwise ask for deletions.
    closed.core.openStatus = 1081;
    Answers c(closed.One(BookmarkSet("")));
    EXPECT_EQ(Attr(c.List()[0], "type"), "error");
    // Nothing was opened, so no CloseListing may follow.
    EXPECT_EQ(closed.core.calls, Calls{"OpenBookmarksFolder"});
}

// ---- tunes --------------------------------------------------------------------------------------

TEST(XMPPTune, TheTextEscapesWhatTheClientPublishesAndLinksOnlyToTheWeb) {
    // An accepted link changes more than the end of the text: title and artist are then set in
    // bold, and a line break and the anchor follow. An empty source leaves the blank behind the
    // exclamation mark. The link with a quotation mark begins like a web address but is dropped
    // whole, since the quote would end the href attribute and let the rest in as markup.
    struct Case {
        std::string title, artist, source, link;
        std::string text;
    } cases[] = {
        {"Song", "Band", "Album", "", " I'm listening to --- Song by Band! Album"},
        {"Song", "Band", "Album", "https://music.example/s?a=1&b=2",
         " I'm listening to --- <b>Song</b> by <b>Band</b>! Album <br><a href=\"https://music.example/s?a=1&amp;b=2\" "
         "target=\"_blank\">see on iTunes!</a>"},
        {"<script>alert(1)</script>", "A & B", "\"quoted\" 'src'", "",
         " I'm listening to --- &lt;script&gt;alert(1)&lt;/script&gt; by A &amp; B! &quot;quoted&quot; &#39;src&#39;"},
        // Links that are no web addresses are left out.
        {"Song", "Band", "", "javascript:alert(1)", " I'm listening to --- Song by Band! "},
        {"Song", "Band", "", "data:text/html,<b>x</b>", " I'm listening to --- Song by Band! "},
        {"Song", "Band", "", "http://x.example/\" onclick=\"alert(1)", " I'm listening to --- Song by Band! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + "|" + c.link);
        EXPECT_EQ(MakeTuneText(c.title, c.artist, c.source, c.link), c.text);
    }
    // Long fields: at most 1023 bytes, never cut inside an entity or a character.
    std::string amps(255, '&'), accents;
    // Each accent takes two bytes, so one field has 600 bytes and three have 1800. The 255
    // ampersands grow to five bytes each when escaped, 1275 for one field. Both therefore run past
    // the limit, one through entities and one through characters of several bytes.
    for (int i = 0; i < 300; i++) accents += "\xc3\xa9";
    for (const std::string& field : {amps, accents}) {
        std::string text = MakeTuneText(field, field, field, "http://example.org/");
        EXPECT_LE(text.size(), 1023u);
        // The lower bound makes sure that the text is shortened and not thrown away or cut far
        // more than needed.
        EXPECT_GT(text.size(), 900u);
        size_t amp = text.rfind('&');
        // If the last ampersand has no semicolon after it, the cut went through an entity such as
        // "&amp;".
        if (amp != std::string::npos) EXPECT_NE(text.find(';', amp), std::string::npos) << text.substr(text.size() - 20);
        // A byte whose two top bits are set begins a UTF-8 character of several bytes. If the text
        // ended with one, the cut would have separated it from the rest of its character.
        EXPECT_NE(uint8_t(text.back()) & 0xC0, 0xC0u);
        // Behind the last '>' there must be no further '<', or the cut would have left a tag open.
        // A text without any '>' is searched from its start.
        EXPECT_EQ(text.find('<', text.rfind('>') == std::string::npos ? 0 : text.rfind('>')), std::string::npos);
    }
}

std::string Tune(const std::string& id, const std::string& inner, const std::string& after = "") {
    // An empty id leaves the attribute out entirely, which is not the same as sending id=''. What
    // is passed as after becomes a sibling of the tune element, the place where the link is looked
    // for.
    return "<presence" + (id.empty() ? std::string() : " id='" + id + "'") +
           "><tune xmlns='http://jabber.org/protocol/tune'>" + inner + "</tune>" + after + "</presence>";
}

TEST(XMPPTune, APublishedTunePostsToNowPlayingAndIsAnswered) {
    // The recorded call holds the name of the post, title and artist joined by " -- " without
    // escaping, while text holds the escaped message. That is why the script title appears with
    // plain angle brackets in one and as entities in the other. A tune without a title is answered
    // with a result although nothing was posted.
    struct Case {
        const char* what;
        std::string presence;
        int status;          // of the post
        Calls calls;
        std::string answer;  // type of the answer, "" none
        std::string text;    // posted
    } cases[] = {
        {"title and artist", Tune("t1", "<artist>Band</artist><title>Song</title><source>LP</source>"), 0,
         {"PostNowPlaying Song -- Band"}, "result", " I'm listening to --- Song by Band! LP"},
        {"a link in an oob element after the tune",
         Tune("t1", "<title>Song</title><artist>Band</artist>",
              "<x xmlns='jabber:x:oob'><url>http://music.example/1</url></x>"),
         0, {"PostNowPlaying Song -- Band"}, "result",
         " I'm listening to --- <b>Song</b> by <b>Band</b>! "
         " <br><a href=\"http://music.example/1\" target=\"_blank\">see on iTunes!</a>"},
        {"markup in the title", Tune("t1", "<title>&lt;script&gt;x&lt;/script&gt;</title>"), 0,
         {"PostNowPlaying <script>x</script> -- "}, "result", " I'm listening to --- &lt;script&gt;x&lt;/script&gt; by ! "},
        {"no title posts nothing", Tune("t1", "<artist>Band</artist>"), 0, {}, "result", ""},
        {"no Now Playing conference", Tune("t1", "<title>Song</title>"), -1, {"PostNowPlaying Song -- "}, "error", ""},
        {"without an id nothing is answered", Tune("", "<title>Song</title>"), 0, {"PostNowPlaying Song -- "}, "",
         " I'm listening to --- Song by ! "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig run;
        run.core.tuneStatus = c.status;
        // Exchange is called directly and not through One, because the case without an id must get
        // no answer and One would fail it.
        std::string sent = run.Exchange(c.presence);
        EXPECT_EQ(run.core.calls, c.calls);
        // Cases with an empty text skip this check: in one nothing was posted and in the other the
        // post failed.
        if (!c.text.empty()) EXPECT_EQ(run.core.tuneText, c.text);
        Answers a(sent);
        if (c.answer.empty()) {
            EXPECT_TRUE(a.List().empty()) << sent;
        } else {
            ASSERT_EQ(a.List().size(), 1u) << sent;
            EXPECT_EQ(Name(a.List()[0]), "presence");
            EXPECT_EQ(Attr(a.List()[0], "type"), c.answer);
            EXPECT_EQ(Attr(a.List()[0], "id"), "t1");
        }
    }
    // The name is cut to 63 bytes at a character boundary.
    Rig run;
    std::string title;
    // Forty accents make 80 bytes. A cut at 63 would keep the first half of the 32nd character, so
    // the name must stop after 31 whole ones, at 62 bytes.
    for (int i = 0; i < 40; i++) title += "\xc3\xa9";
    run.Exchange(Tune("t2", "<title>" + title + "</title>"));
    ASSERT_EQ(run.core.calls.size(), 1u);
    // The " -- " that otherwise follows the title is missing here, so the limit applies to the
    // joined name and not to the title alone.
    EXPECT_EQ(run.core.calls[0], "PostNowPlaying " + title.substr(0, 62));
}

// ---- vCards ---------------------------------------------------------------------------------------

using PF = RecordingCore::ProfileField;

TEST(XMPPProfile, FieldsLandInTheirSlotsCutAndTheLaterIdWins) {
    // Each case feeds its fields in the order given and then reads one slot. Ids 1026 and 3001
    // share a slot, as do 1027 and 3004, so the value fed last is the one that is read. Id 3030
    // has separate slots for index 1 and 2 and none that can be read at index 0, and an unknown id
    // is passed over. Texts keep at most 254 bytes and end at the first zero byte.
    struct Case {
        std::vector<PF> fields;
        int16_t id;
        int32_t index;
        std::string text;
    } cases[] = {
        {{{1026, 0, "Old title"}, {3001, 0, "Tester"}}, 3001, 0, "Tester"},
        {{{1027, 0, "Old org"}, {3004, 0, "Demo Site"}}, 3004, 0, "Demo Site"},
        {{{3000, 0, std::string(300, 'n')}}, 3000, 0, std::string(254, 'n')},
        {{{3030, 1, "one"}, {3030, 2, "two"}, {3030, 0, "zero"}}, 3030, 2, "two"},
        {{{3030, 0, "zero"}}, 3030, 0, ""},
        {{{4242, 0, "unknown"}}, 4242, 0, ""},
        {{{3010, 0, std::string("+1\0hidden", 9)}}, 3010, 0, "+1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ProfileRec p;
        for (const PF& f : c.fields) {
            FieldValue v{};
            // The value is put into its cleared state before it is filled, and cleared again after
            // use to give back what the string took.
            ClearFieldValue(&v);
            // The size is passed separately, so the zero byte inside "+1\0hidden" gets into the
            // value. It is the profile that must end the text there.
            ASSERT_TRUE(SetFieldValueString(&v, f.text.data(), f.text.size(), f.id, f.index));
            ProfileResumeEntry(&p, f.id, f.index, &v);
            ClearFieldValue(&v);
        }
        // By now every field value has been cleared, so this passes only if the profile holds the
        // texts itself.
        EXPECT_EQ(std::string(ProfileText(p, c.id, c.index)), c.text);
    }
    // A slot of 0 or more is a real one. Without this line the next comparison could pass with an
    // index that has no slot at all.
    EXPECT_GE(ProfileSlot(3030, 1), 0);
    EXPECT_NE(ProfileSlot(3030, 1), ProfileSlot(3030, 2));
    EXPECT_EQ(ProfileSlot(1026, 0), ProfileSlot(3001, 0));
}

// The vCard of an answer as "NAME:text" lines, children indented.
std::vector<std::string> CardLines(xmlNodePtr vcard) {
    std::vector<std::string> out;
    for (xmlNodePtr e : Elements(vcard)) {
        // A photo is noted just as present or empty, so that picture data doesn't end up in the
        // expected lines.
        if (Name(e) == "PHOTO") {
            out.push_back("PHOTO" + std::string(Elements(e).empty() ? " empty" : ""));
            continue;
        }
        // An element without element children gives one line with its text, even if the text is
        // empty. One with children gives its bare name and then a line for each child, indented by
        // a blank; deeper levels are not broken down further.
        if (Elements(e).empty()) {
            out.push_back(Name(e) + ":" + Text(e));
            continue;
        }
        out.push_back(Name(e));
        for (xmlNodePtr c : Elements(e)) out.push_back(" " + Name(c) + ":" + Text(c));
    }
    return out;
}

TEST(XMPPVCard, CardsOfTheUserAndOfPeopleFromTheirProfiles) {
    // The photo cache is one object for the whole process. A picture left by another test would
    // fill the PHOTO element and upset the expected calls.
    UserPhotoCache::Instance().Clear();
    const std::vector<PF> demo = {{3000, 0, "Demo User"}, {3001, 0, "Tester"}, {3004, 0, "Demo Site"},
                                  {1028, 0, "Quality"}, {3010, 0, "+1 555 0104"}};
    // The own profile is asked for as CID 0, but the picture under the user's real CID, 1004. For
    // another person both calls carry that person's CID. A card holds just the elements the
    // profile has texts for, so bob's has no FN even though he is a known contact. An address in
    // another case, DEMO or Bob, still finds its owner.
    struct Case {
        const char* what;
        std::string request;
        std::vector<PF> profile;  // of the CID asked for
        uint32_t cid;
        Calls calls;
        std::vector<std::string> card;
    } cases[] = {
        {"the own card", "<iq type='get' id='v'><vCard xmlns='vcard-temp'/></iq>", demo, 0,
         {"LoadProfile 0", "LoadProfilePicture 1004"},
         {"FN:Demo User", "ORG", " ORGNAME:Demo Site", " ORGUNIT:Quality", "TITLE:Tester", "TEL", " WORK:", " VOICE:",
          " NUMBER:+1 555 0104", "PHOTO empty"}},
        {"the own card by the bare JID", "<iq type='get' id='v' to='DEMO@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>",
         demo, 0, {"LoadProfile 0", "LoadProfilePicture 1004"},
         {"FN:Demo User", "ORG", " ORGNAME:Demo Site", " ORGUNIT:Quality", "TITLE:Tester", "TEL", " WORK:", " VOICE:",
          " NUMBER:+1 555 0104", "PHOTO empty"}},
        {"a person's card", "<iq type='get' id='v' to='Bob_CID1002@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>",
         {{3010, 0, "+1 555 0102"}}, 1002, {"LoadProfile 1002", "LoadProfilePicture 1002"},
         {"TEL", " WORK:", " VOICE:", " NUMBER:+1 555 0102", "PHOTO empty"}},
        {"an organisational unit alone gives ORG with both children",
         "<iq type='get' id='v' to='bob_CID1002@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>",
         {{1028, 0, "Works"}}, 1002, {"LoadProfile 1002", "LoadProfilePicture 1002"},
         {"ORG", " ORGNAME:", " ORGUNIT:Works", "PHOTO empty"}},
        {"no profile: the photo element alone",
         "<iq type='get' id='v' to='bob_CID1002@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>", {}, 0,
         {"LoadProfile 1002", "LoadProfilePicture 1002"}, {"PHOTO empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig run;
        // In the last case the recording core gets no profile for bob, and the card must still
        // come back as a result with its PHOTO element.
        if (!c.profile.empty()) run.core.profiles[c.cid] = c.profile;
        Answers a(run.One(c.request));
        xmlNodePtr iq = a.List()[0];
        EXPECT_EQ(Attr(iq, "type"), "result");
        EXPECT_EQ(Attr(iq, "id"), "v");
        xmlNodePtr v = Child(iq, "vCard");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(NS(v), "vcard-temp");
        EXPECT_EQ(CardLines(v), c.card);
        EXPECT_EQ(run.core.calls, c.calls);
    }
}

TEST(XMPPVCard, ThePhotoIsTheCachedPictureInBase64) {
    UserPhotoCache::Instance().Clear();
    std::string picture;
    // The step of 31 is odd, so the bytes run through all 256 values, zero included. The length
    // isn't a multiple of 3, so the encoded picture ends in padding as well.
    for (int i = 0; i < 3001; i++) picture += char(i * 31 + 7);
    ASSERT_TRUE(UserPhotoCache::Instance().SetUserPhoto(1002, reinterpret_cast<const uint8_t*>(picture.data()),
                                                        picture.size()));
    Rig run;
    Answers a(run.One("<iq type='get' id='v' to='bob_CID1002@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>"));
    xmlNodePtr photo = Child(Child(a.List()[0], "vCard"), "PHOTO");
    ASSERT_NE(photo, nullptr);
    // The type is announced as JPEG although the bytes are no real image, so it isn't worked out
    // from the content.
    EXPECT_EQ(Text(Child(photo, "TYPE")), "image/jpeg");
    EXPECT_EQ(Unbase64(Text(Child(photo, "BINVAL"))), picture);
    // Released again: a new picture replaces it.
    std::string other = "new";
    EXPECT_TRUE(UserPhotoCache::Instance().SetUserPhoto(1002, reinterpret_cast<const uint8_t*>(other.data()), other.size()));
    // The cache outlives this test, so bob's picture has to be removed for the tests that expect
    // an empty photo.
    UserPhotoCache::Instance().Clear();
}

TEST(XMPPVCard, UnknownJIDsAndOtherUsersCardsAreRefused) {
    // An address that belongs to no one is refused as not found, and a set on a known person's
    // card as forbidden. Both must be settled before the core server is asked for anything.
    struct Case {
        const char* request;
        const char* condition;
    } cases[] = {
        {"<iq type='get' id='v' to='nobody@zaruvevu.local'><vCard xmlns='vcard-temp'/></iq>", "item-not-found"},
        {"<iq type='set' id='v' to='bob_CID1002@zaruvevu.local'><vCard xmlns='vcard-temp'><NICKNAME>x</NICKNAME>"
         "</vCard></iq>",
         "forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Rig run;
        Answers a(run.One(c.request));
        EXPECT_EQ(Attr(a.List()[0], "type"), "error");
        EXPECT_EQ(Condition(a.List()[0]), c.condition);
        EXPECT_EQ(run.core.calls, Calls{});
    }
}

TEST(XMPPVCard, ASetStoresTheProfileElementsOnly) {
    // The 13 bytes become 20 characters of base64. The recorded call shows that length and the
    // first 8 characters, so the hook is given the encoded text, not the decoded picture.
    const std::string photo = Base64("picture bytes");
    std::string many;
    for (int i = 0; i < 50; i++) many += "<X-FIELD" + std::to_string(i) + ">v</X-FIELD" + std::to_string(i) + ">";
    // A bag entry reads id.index=text, and the entries stand in rising order of id, not in the
    // order of the card: DESC comes third in the card but last in the bag, as 3019. The bag is
    // sent even if no element of the card is stored, and then has no entries. A photo goes to its
    // hook before the bag goes out.
    struct Case {
        const char* what;
        std::string card;
        int status;
        Calls calls;
        const char* type;
    } cases[] = {
        {"the stored elements",
         "<NICKNAME>Demo Nick</NICKNAME><TITLE>Boss</TITLE><DESC>About</DESC><ADR><PCODE>12345</PCODE></ADR>"
         "<PCODE>12345</PCODE><REGION>North</REGION><EXTADR>Floor 2</EXTADR>",
         0, {"SendVCardBag 3000.0=Demo Nick 3001.0=Boss 3007.0=Floor 2 3008.0=North 3009.0=12345 3019.0=About"}, "result"},
        {"FN, EMAIL and TEL store nothing",
         "<FN>Full</FN><EMAIL><INTERNET/><USERID>a@b</USERID></EMAIL><TEL><NUMBER>1</NUMBER></TEL>", 0,
         {"SendVCardBag"}, "result"},
        {"a photo goes to the photo hook", "<PHOTO><TYPE>image/png</TYPE><BINVAL>" + photo + "</BINVAL></PHOTO>", 0,
         {"StoreVCardPhoto " + std::to_string(photo.size()) + " " + photo.substr(0, 8), "SendVCardBag"}, "result"},
        {"a photo of bad base64 is handed on and kept nowhere",
         "<PHOTO><BINVAL>!!not base64!!</BINVAL></PHOTO><NICKNAME>n</NICKNAME>", 0,
         {"StoreVCardPhoto 14 !!not ba", "SendVCardBag 3000.0=n"}, "result"},
        {"fifty unknown fields", many + "<TITLE>t</TITLE>", 0, {"SendVCardBag 3001.0=t"}, "result"},
        {"a text past the profile's size is cut", "<NICKNAME>" + std::string(300, 'n') + "</NICKNAME>", 0,
         {"SendVCardBag 3000.0=" + std::string(254, 'n')}, "result"},
        {"a store the core server refuses", "<NICKNAME>n</NICKNAME>", 1019, {"SendVCardBag 3000.0=n"}, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig run;
        // The status is what the core answers to the bag. With 1019 the call is still recorded,
        // but the client must hear an error and not believe that the card was stored.
        run.core.bagStatus = c.status;
        Answers a(run.One("<iq type='set' id='v'><vCard xmlns='vcard-temp'>" + c.card + "</vCard></iq>"));
        EXPECT_EQ(Attr(a.List()[0], "type"), c.type);
        EXPECT_EQ(run.core.calls, c.calls);
    }
}

}  // namespace storagetest
