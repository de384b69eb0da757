// The stanza side over a recording core-server half: the login by SASL PLAIN and jabber:iq:auth
// with its refusals, the gates before a login, resource binding, the iq table row by row and
// the information queries, and the JID forms.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "xmpp/xmpp_client.h"
#include "xmpp_recording_core.h"

namespace {

using Calls = std::vector<std::string>;

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL, which is
// why the buffer gets one extra byte. Fifteen bytes need 4 * ((15 + 2) / 3) + 1 = 21. The call
// returns the length without the NUL, here 20, and resize then drops it. Empty input gives an
// empty string.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// The message is authorization identity, NUL, user, NUL, password. Callers must give std::string
// an explicit length, since a bare literal would end at the first NUL. "\0demo\0demo-pass" counts
// 1 + 4 + 1 + 9 = 15; a wrong count would silently test another message. The mechanism goes into
// the attribute unescaped, so it must not hold a quote.
std::string Plain(const std::string& message, const char* mechanism = "PLAIN") {
    return std::string("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='") + mechanism + "'>" +
           Base64(message) + "</auth>";
}

// The closing stream tag belongs to the expected text: a refused login ends the stream. Exact
// comparison with this constant therefore checks the failure and the stream end together.
// kBadMechanism below has no such tag, because that answer leaves the stream open.
const std::string kRefused =
    "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><invalid-authzid/></failure></stream:stream>";
const std::string kSuccess = "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>";
const std::string kBadMechanism =
    "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><invalid-mechanism/></failure>";

// ---- SASL PLAIN --------------------------------------------------------------------------------

TEST(XMPPSASL, PlainLogsInOpensTheDesktopAndAnswersSuccessLast) {
    // A fresh SessionRun couples a session to the recording core and a recording transport.
    // Exchange feeds it the stanza and returns what was sent in reply to that call, so comparing
    // the whole string also shows that nothing was sent besides the success element.
    SessionRun run;
    std::string sent = run.Exchange(Plain(std::string("\0demo\0demo-pass", 15)));
    EXPECT_EQ(sent, kSuccess);
    // The vector comparison fixes the order as well as the set of calls: the credentials go first,
    // and the desktop and people list are opened once the login has been accepted. A login by
    // jabber:iq:auth has a different list, see SetLogsInStartsTheContainersAndFormsTheJIDs.
    EXPECT_EQ(run.core.calls, (Calls{"Login demo demo-pass", "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}));
    EXPECT_TRUE(run.session.LoggedIn());
    EXPECT_EQ(run.session.ownCID, 1004u);
    EXPECT_STREQ(run.session.userName, "demo");
    // The password does not outlive the login.
    EXPECT_EQ(std::string(run.session.password, sizeof run.session.password), std::string(sizeof run.session.password, '\0'));
}

TEST(XMPPSASL, RefusedPlainEndsTheStreamInOneSend) {
    SessionRun run;
    // Makes the recording core turn the login down. The session's own checks pass for these
    // credentials, so the refusal comes from the core's half and Login shows up in the calls.
    run.core.loginStatus = 1003;
    std::string sent = run.Exchange(Plain(std::string("\0demo\0wrong", 11)));
    EXPECT_EQ(sent, kRefused);
    // Nothing may follow the refused Login: no UserCID and no desktop calls, so a refused user has
    // nothing opened.
    EXPECT_EQ(run.core.calls, (Calls{"Login demo wrong"}));
    EXPECT_FALSE(run.session.LoggedIn());
    // The password is wiped after a refusal too. The whole array is compared with zeros, because a
    // string comparison would stop at the first NUL and miss password bytes left behind it.
    EXPECT_EQ(std::string(run.session.password, sizeof run.session.password), std::string(sizeof run.session.password, '\0'));
}

// One row of the PLAIN table. A row fills either message or raw; the answer and calls columns then
// say which of three outcomes is due: login, prompt for a password, or refusal.
struct PlainCase {
    const char* what;
    std::string message;  // decoded; base64 is made here unless raw is set
    // When not empty, this is the complete stanza and message is ignored. Rows use it for what
    // Plain cannot build, such as an element without text or base64 with stray characters in it.
    std::string raw;
    // Also decides the login check: the loop expects LoggedIn exactly when this equals kSuccess.
    std::string answer;   // exact answer expected
    Calls calls;          // calls expected of the core-server half
};

// A missing or empty password is not a failure: the session answers with a prompt, makes no call
// and stays logged out. Input that is too long or malformed is refused with RefuseLogin in the
// calls and no Login, so such credentials do not reach the core server's half.
TEST(XMPPSASL, PlainMessagesAreCheckedBeforeAnythingIsPassedOn) {
    // Serialised formatted, as every built answer.
    const std::string prompt = "<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">\n  <password/>\n</response>\n";
    // Pairs on either side of the limits: 63 bytes of user and 27 of password are the longest
    // accepted, 64 and 28 the first refused. If a limit moves in the session, these lengths and
    // the row names must move with it.
    const std::string user63(63, 'u'), user64(64, 'u'), pass27(27, 'p'), pass28(28, 'p');
    // The limits apply to the decoded message. In the row with stray characters, dropping *, !,
    // the line break and the blank leaves AGRlbW8AZGVtby1wYXNz, the 20 characters that decode to
    // the usual 15 bytes. In the row of nothing but bad characters, nothing is left to decode, so
    // it counts as an empty message and gets the prompt.
    const PlainCase cases[] = {
        {"authorization identity ignored", std::string("admin\0demo\0demo-pass", 20), "", kSuccess,
         {"Login demo demo-pass", "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}},
        {"first caret becomes @, a second stays", std::string("\0a^b^c\0pw", 9), "", kSuccess,
         {"Login a@b^c pw", "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}},
        {"UTF-8 names and passwords go on unconverted", std::string("\0j\xc3\xbcrgen\0p\xc3\xa4ssw\xc3\xb6rd", 19), "",
         kSuccess, {"Login j\xc3\xbcrgen p\xc3\xa4ssw\xc3\xb6rd", "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}},
        {"empty password asks again", std::string("\0demo\0", 6), "", prompt, {}},
        {"no password part asks again", std::string("\0demo", 5), "", prompt, {}},
        {"no NUL at all asks again", "demo", "", prompt, {}},
        {"empty element asks again", "", "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'/>", prompt, {}},
        {"63-byte user passes", std::string(1, '\0') + user63 + std::string("\0pw", 3), "", kSuccess,
         {"Login " + user63 + " pw", "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}},
        {"64-byte user refused, not cut", std::string(1, '\0') + user64 + std::string("\0pw", 3), "", kRefused, {"RefuseLogin"}},
        {"27-byte password passes", std::string("\0demo\0", 6) + pass27, "", kSuccess,
         {"Login demo " + pass27, "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}},
        {"28-byte password refused, not cut", std::string("\0demo\0", 6) + pass28, "", kRefused, {"RefuseLogin"}},
        {"a third NUL makes it malformed", std::string("\0demo\0demo-pass\0x", 17), "", kRefused, {"RefuseLogin"}},
        {"message past 255 bytes refused", std::string("\0demo\0", 6) + std::string(300, 'p'), "", kRefused,
         {"RefuseLogin"}},
        {"100 KB message refused", std::string("\0demo\0", 6) + std::string(100 * 1024, 'p'), "", kRefused,
         {"RefuseLogin"}},
        {"characters outside base64 are passed over", "",
         "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGRl*bW8A\n ZGVt!by1wYXNz</auth>", kSuccess,
         {"Login demo demo-pass", "UserCID", "OpenUserDesktop", "InitializeMyPeople 1"}},
        {"nothing but bad characters asks again", "",
         "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>*!*!</auth>", prompt, {}},
    };
    for (const PlainCase& c : cases) {
        // A new session for every row, since a login or a refusal changes the state that the next
        // row would start from.
        SessionRun run;
        std::string stanza = c.raw.empty() ? Plain(c.message) : c.raw;
        EXPECT_EQ(run.Exchange(stanza), c.answer) << c.what;
        EXPECT_EQ(run.core.calls, c.calls) << c.what;
        // Guards against a session that answers one thing and records another, for instance a
        // prompt sent while the user already counts as logged in.
        EXPECT_EQ(run.session.LoggedIn(), c.answer == kSuccess) << c.what;
    }
}

// Unlike a refused password, an unusable mechanism does not end the stream, so one session can go
// through the entire list and still log in at the end.
TEST(XMPPSASL, OtherMechanismsGetInvalidMechanismAndTheSessionStays) {
    SessionRun run;
    // Used for the stanza without a mechanism attribute further down, which Plain cannot build
    // because it always writes one.
    std::string message = Base64(std::string("\0demo\0demo-pass", 15));
    // Recognised but not carried out, unknown (a name that only begins or ends like PLAIN too),
    // and none named: each answered, nothing passed on.
    for (const char* m : {"DIGEST-MD5", "EXTERNAL", "SCRAM-SHA-1", "PLAINX", "PLAI", "X-PLAIN", "DIGEST-MD5X"}) {
        // The credentials are valid on purpose: if PLAINX or PLAI were taken for PLAIN by a prefix
        // comparison, the login would succeed and the test would fail.
        std::string stanza = Plain(std::string("\0demo\0demo-pass", 15), m);
        EXPECT_EQ(run.Exchange(stanza), kBadMechanism) << m;
        // One stanza gives one result, and the list holds just that of the latest Exchange; were
        // it to grow over the loop, the second mechanism would already fail here.
        EXPECT_EQ(run.results, (std::vector<int>{-1})) << m;
    }
    EXPECT_EQ(run.Exchange("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + message + "</auth>"), kBadMechanism);
    EXPECT_TRUE(run.core.calls.empty());
    // The parser was not told to stop, which is what lets the next stanza on the same stream be
    // read.
    EXPECT_EQ(run.parseResult, kXMPPOK);
    // The session is still there for PLAIN.
    EXPECT_EQ(run.Exchange(Plain(std::string("\0demo\0demo-pass", 15))), kSuccess);
}

// Tries both ways in after a login, as each has its own answer: SASL gets an aborted failure
// without a stream end, jabber:iq:auth gets an iq error. Neither may replace the user or end the
// session.
TEST(XMPPSASL, ASecondLoginIsRefusedAndTheFirstStays) {
    SessionRun run;
    run.LogIn();
    EXPECT_EQ(run.Exchange(Plain(std::string("\0bob\0Builder42", 14))),
              "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><aborted/></failure>");
    Answers a(run.Exchange("<iq type='set' id='a2'><query xmlns='jabber:iq:auth'><username>bob</username>"
                           "<password>Builder42</password><resource>r</resource></query></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    EXPECT_EQ(Condition(a.List()[0]), "not-allowed");
    // LogIn leaves the list of calls empty although it went through a login, so an empty list here
    // means that neither second attempt was passed on. Other tests rely on the same when they
    // compare calls after LogIn.
    EXPECT_TRUE(run.core.calls.empty());
    EXPECT_STREQ(run.session.userName, "demo");
    EXPECT_TRUE(run.session.LoggedIn());
}

TEST(XMPPSASL, ManyFailedAttemptsOnOneStreamPassOnOnlyTheFirst) {
    // The client does not wait for the answer; the first refusal ends the session, and the core
    // server's half is asked once (RefuseLogin is what the session loop ends on).
    SessionRun run;
    run.core.loginStatus = 1003;
    std::string many;
    // All 200 stanzas go in with one Exchange, like a client that sends without reading. With
    // separate calls the answers would come apart, and it would no longer be tested what happens
    // to input already queued behind a refusal.
    for (int i = 0; i < 200; i++) many += Plain(std::string("\0demo\0wrong", 11));
    std::string sent = run.Exchange(many);
    // Compares just the beginning of the output: the first refusal with its stream end has to come
    // first, and whatever may follow it is left open.
    EXPECT_EQ(sent.substr(0, kRefused.size()), kRefused);
    EXPECT_EQ(run.core.calls.front(), "Login demo wrong");
    EXPECT_FALSE(run.session.LoggedIn());
}

// ---- jabber:iq:auth -------------------------------------------------------------------------------------

TEST(XMPPIQAuth, GetListsTheThreeEmptyFields) {
    // No LogIn here: the form has to be available before a login, as it is what a client asks for
    // in order to log in.
    SessionRun run;
    Answers a(run.Exchange("<iq type='get' id='a1' to='zaruvevu.local'><query xmlns='jabber:iq:auth'/></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    xmlNodePtr iq = a.List()[0];
    EXPECT_EQ(Attr(iq, "type"), "result");
    EXPECT_EQ(Attr(iq, "id"), "a1");
    // The answer comes from the address that the request was sent to.
    EXPECT_EQ(Attr(iq, "from"), "zaruvevu.local");
    ASSERT_EQ(Elements(iq).size(), 1u);
    xmlNodePtr q = Elements(iq)[0];
    EXPECT_EQ(NS(q), "jabber:iq:auth");
    std::vector<std::string> names;
    // Joining name and content lets one comparison cover the names, their order and their being
    // empty: an empty username element becomes "username=".
    for (xmlNodePtr f : Elements(q)) names.push_back(Name(f) + "=" + Content(f));
    EXPECT_EQ(names, (std::vector<std::string>{"username=", "password=", "resource="}));
    // Asking for the form is no login attempt, so the core server's half hears nothing of it.
    EXPECT_TRUE(run.core.calls.empty());
}

TEST(XMPPIQAuth, SetLogsInStartsTheContainersAndFormsTheJIDs) {
    SessionRun run;
    Answers a(run.Exchange("<iq type='set' id='a2'><query xmlns='jabber:iq:auth'><username>demo</username>"
                           "<password>demo-pass</password><resource>laptop</resource></query></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    EXPECT_EQ(Attr(a.List()[0], "type"), "result");
    EXPECT_EQ(Attr(a.List()[0], "id"), "a2");
    // The success answer is an empty result: the client is not sent its JID here, unlike in the
    // answer to a bind.
    EXPECT_TRUE(Elements(a.List()[0]).empty());
    EXPECT_EQ(run.core.calls, (Calls{"Login demo demo-pass", "UserCID", "StartIMContainers"}));
    EXPECT_STREQ(run.session.fullJID, "demo@zaruvevu.local/laptop");
    EXPECT_STREQ(run.session.bareJID, "demo@zaruvevu.local");
    EXPECT_TRUE(run.session.resourceBound);
}

TEST(XMPPIQAuth, RefusedSetSendsTheFailureAndTheStreamEndNoIQ) {
    // Three sessions, because each refusal ends the one it happens in. The first is refused by the
    // core, the other two by the session's own length checks.
    SessionRun run;
    run.core.loginStatus = 1003;
    std::string sent = run.Exchange("<iq type='set' id='a3'><query xmlns='jabber:iq:auth'><username>demo</username>"
                                    "<password>nope</password><resource>r</resource></query></iq>");
    // A refused set is answered with the same SASL failure and stream end as a refused PLAIN, not
    // with an iq error, so there is no id to look for.
    EXPECT_EQ(sent, kRefused);
    EXPECT_EQ(run.core.calls, (Calls{"Login demo nope"}));
    // Over-long fields are refused whole before the core server is asked.
    SessionRun run2;
    // A user name of 64 bytes is one past the longest accepted, the same limit as for PLAIN.
    // loginStatus is left alone in this run, so the refusal can only come from the length check.
    sent = run2.Exchange("<iq type='set' id='a4'><query xmlns='jabber:iq:auth'><username>" + std::string(64, 'x') +
                         "</username><password>pw</password></query></iq>");
    EXPECT_EQ(sent, kRefused);
    EXPECT_EQ(run2.core.calls, (Calls{"RefuseLogin"}));
    SessionRun run3;
    sent = run3.Exchange("<iq type='set' id='a5'><query xmlns='jabber:iq:auth'><username>demo</username><password>" +
                         std::string(10000, 'p') + "</password></query></iq>");
    EXPECT_EQ(sent, kRefused);
    EXPECT_EQ(run3.core.calls, (Calls{"RefuseLogin"}));
}

// ---- logins in clear -------------------------------------------------------------------------------

TEST(XMPPClearLogins, RefusedBeforeTheCredentialsAreReadAndTakenOnceEncrypted) {
    // There is no stream end in this answer, unlike in kRefused: the client must be able to go on
    // with STARTTLS on the same stream.
    const std::string needsTLS =
        "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><encryption-required/></failure>";
    // A get that already names a user. It is refused in clear as well, although a get does not log
    // in.
    const std::string form = "<iq type='get' id='f1'><query xmlns='jabber:iq:auth'><username>demo</username></query></iq>";
    const std::string set = "<iq type='set' id='s1'><query xmlns='jabber:iq:auth'><username>demo</username>"
                            "<password>demo-pass</password><resource>r</resource></query></iq>";
    // The rows in clear are chosen so that, encrypted, they would get different answers: success,
    // refusal or a password prompt. Getting the same answer for all of them shows that the check
    // for encryption comes before the password, the length limits and the missing part are looked
    // at.
    struct Case {
        const char* what;
        std::string inClear;  // refused while the stream is plain
        std::string after;    // the login once it is encrypted
        // Selects the form of refusal to expect: a SASL failure element when true, an iq error
        // when false.
        bool sasl;
    } cases[] = {
        {"PLAIN", Plain(std::string("\0demo\0demo-pass", 15)), Plain(std::string("\0demo\0demo-pass", 15)), true},
        {"PLAIN, wrong password", Plain(std::string("\0demo\0wrong", 11)), Plain(std::string("\0demo\0demo-pass", 15)),
         true},
        {"PLAIN past the limits", Plain(std::string("\0demo\0", 6) + std::string(300, 'p')),
         Plain(std::string("\0demo\0demo-pass", 15)), true},
        {"PLAIN without a password", Plain(std::string("\0demo", 5)), Plain(std::string("\0demo\0demo-pass", 15)), true},
        {"iq:auth form", form, set, false},
        {"iq:auth set", set, set, false},
    };
    for (const Case& c : cases) {
        SessionRun run;
        // The transport says whether a login has to wait for encryption; the test sets the flag
        // directly instead of performing a TLS handshake.
        run.transport.loginNeedsTLS = true;
        std::string sent = run.Exchange(c.inClear);
        if (c.sasl) {
            EXPECT_EQ(sent, needsTLS) << c.what;
        } else {
            Answers a(sent);
            ASSERT_EQ(a.List().size(), 1u) << c.what << ": " << sent;
            EXPECT_EQ(Attr(a.List()[0], "type"), "error") << c.what;
            EXPECT_EQ(Condition(a.List()[0]), "not-acceptable") << c.what;
            // The error also carries readable text telling the user what to do, and this phrase in
            // it is checked.
            EXPECT_NE(sent.find("use STARTTLS"), std::string::npos) << c.what;
        }
        // Nothing reached the core server, and the stream stays for STARTTLS.
        EXPECT_TRUE(run.core.calls.empty()) << c.what;
        EXPECT_EQ(run.parseResult, kXMPPOK) << c.what;
        EXPECT_FALSE(run.session.LoggedIn()) << c.what;
        // Clearing the flag stands for the stream having become encrypted. The session is the same
        // one, so the login that follows also proves that the refusal left nothing behind that
        // blocks it.
        run.transport.loginNeedsTLS = false;
        sent = run.Exchange(c.after);
        EXPECT_TRUE(run.session.LoggedIn()) << c.what << ": " << sent;
        // An assertion rather than an expectation, because front() on an empty vector is
        // undefined.
        ASSERT_FALSE(run.core.calls.empty()) << c.what;
        EXPECT_EQ(run.core.calls.front(), "Login demo demo-pass") << c.what;
    }
}

// ---- binding and session ----------------------------------------------------------------------------

// The longest resource the session keeps (254 bytes) is bound whole: the full JID was cut at 254
// bytes, so the JID the client was given lost the end of its resource.
TEST(XMPPBind, TheLongestResourceIsBoundWhole) {
    const std::string resource(254, 'r');
    SessionRun run;
    run.LogIn();
    Answers a(run.Exchange("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" +
                           resource + "</resource></bind></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    // at(0) throws when the child is missing, which gtest reports as a failure of this test; an
    // index would read past the end instead.
    xmlNodePtr bind = Elements(a.List()[0]).at(0);
    EXPECT_EQ(Content(Elements(bind).at(0)), "demo@zaruvevu.local/" + resource);
    // The JID kept in the session must be the same as the one sent to the client, otherwise the
    // two sides would disagree about the client's address.
    EXPECT_EQ(std::string(run.session.fullJID), "demo@zaruvevu.local/" + resource);
    EXPECT_EQ(std::string(run.session.resource), resource);
}

// Containers are opened at the bind, since the resource name is not known at a SASL login. Each
// row lists the exact calls for one name: a desktop gets people and mailbox, the product's own
// client mailbox and community, another client the community alone.
TEST(XMPPBind, TheResourceChoosesTheContainers) {
    struct Case {
        const char* resource;
        Calls calls;
        // The expected productClient flag, set here for the full product name and not for the
        // other two resources.
        bool product;
    } cases[] = {
        {"Desktop-1", {"InitializeMyPeople 1", "OpenMailbox"}, false},
        {"Rivorovovu Messenger", {"OpenMailbox", "OpenCommunity Rivorovovu Messenger"}, true},
        {"laptop", {"OpenCommunity laptop"}, false},
    };
    for (const Case& c : cases) {
        SessionRun run;
        run.LogIn();
        Answers a(run.Exchange(std::string("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                                           "<resource>") + c.resource + "</resource></bind></iq>"));
        ASSERT_EQ(a.List().size(), 1u) << c.resource;
        xmlNodePtr iq = a.List()[0];
        EXPECT_EQ(Attr(iq, "type"), "result");
        ASSERT_EQ(Elements(iq).size(), 1u);
        xmlNodePtr bind = Elements(iq)[0];
        EXPECT_EQ(NS(bind), "urn:ietf:params:xml:ns:xmpp-bind");
        ASSERT_EQ(Elements(bind).size(), 1u);
        EXPECT_EQ(Content(Elements(bind)[0]), std::string("demo@zaruvevu.local/") + c.resource);
        // The calls of the login are not in this list, as LogIn leaves it empty; what is compared
        // belongs to the bind alone.
        EXPECT_EQ(run.core.calls, c.calls) << c.resource;
        EXPECT_EQ(run.session.productClient, c.product) << c.resource;
        EXPECT_STREQ(run.session.bareJID, "demo@zaruvevu.local");
    }
}

// Both stanzas go through one session in order. The set stores early; the get names other but is
// answered with the JID already stored, so a get reads the binding and does not write it.
TEST(XMPPBind, BeforeTheLoginTheUserPartIsEmptyAndAGetChangesNothing) {
    SessionRun run;
    Answers a(run.Exchange("<iq type='set' id='b2'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                           "<resource>early</resource></bind></iq>"
                           "<iq type='get' id='b3'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                           "<resource>other</resource></bind></iq>"));
    ASSERT_EQ(a.List().size(), 2u);
    for (xmlNodePtr iq : a.List()) {
        xmlNodePtr bind = Elements(iq).at(0);
        // The part before the @ is empty because there is no user yet. The loop expects the same
        // JID in both answers.
        EXPECT_EQ(Content(Elements(bind).at(0)), "@zaruvevu.local/early");
    }
    EXPECT_STREQ(run.session.resource, "early");
}

TEST(XMPPSession, AnsweredWhateverTheType) {
    // Sent as a set and without a login. The get form of the same request is a row of the iq table
    // test.
    SessionRun run;
    Answers a(run.Exchange("<iq type='set' id='s1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    EXPECT_EQ(Attr(a.List()[0], "type"), "result");
    ASSERT_EQ(Elements(a.List()[0]).size(), 1u);
    EXPECT_EQ(NS(Elements(a.List()[0])[0]), "urn:ietf:params:xml:ns:xmpp-session");
}

// ---- the gates ---------------------------------------------------------------------------------------

struct GateCase {
    const char* stanza;
    // An empty string means that no answer at all is expected, which is not the same as an error.
    const char* before;  // the answer's kind before the login: "result", an error condition, or ""
    const char* after;   // and after it
};

// Every stanza runs once without and once with a login. The discovery rows show where the line is
// drawn: a request to the server, or without an address, is served before the login, while one to
// the conference host or a room has to wait for it.
TEST(XMPPGates, BeforeTheLoginOnlyLoginBindSessionPingVersionAndServerDiscoveryAreServed) {
    // Row g12 shows the order of the checks: an unknown namespace is not-authorized before the
    // login and service-unavailable after it, so the gate comes before the lookup. The unknown
    // element goes unanswered in both phases, while presence is refused before the login and
    // silently taken after it.
    const GateCase cases[] = {
        {"<iq type='get' id='g1'><ping xmlns='urn:xmpp:ping'/></iq>", "result", "result"},
        {"<iq type='get' id='g2'><query xmlns='jabber:iq:version'/></iq>", "result", "result"},
        {"<iq type='get' id='g3' to='zaruvevu.local'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
         "result", "result"},
        {"<iq type='get' id='g4'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>", "result", "result"},
        {"<iq type='set' id='g5'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>", "result", "result"},
        {"<iq type='get' id='g6'><query xmlns='jabber:iq:auth'/></iq>", "result", "result"},
        {"<iq type='get' id='g7' to='room@conference.zaruvevu.local'>"
         "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
         "not-authorized", "result"},
        {"<iq type='get' id='g8' to='conference.zaruvevu.local'>"
         "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
         "not-authorized", "result"},
        {"<iq type='get' id='g9'><query xmlns='jabber:iq:last'/></iq>", "not-authorized", "result"},
        {"<iq type='get' id='g10'><time xmlns='urn:xmpp:time'/></iq>", "not-authorized", "result"},
        {"<iq type='get' id='g11'><query xmlns='jabber:iq:roster'/></iq>", "not-authorized", "result"},
        {"<iq type='get' id='g12'><query xmlns='urn:example:private'/></iq>", "not-authorized", "service-unavailable"},
                // No such person in the (empty) people table: the sender hears so.
        {"<message to='bob@zaruvevu.local' id='g13'><body>hi</body></message>", "not-authorized", "item-not-found"},
        {"<presence id='g14'/>", "not-authorized", ""},
        {"<unknown-element/>", "", ""},
    };
    for (int phase = 0; phase < 2; phase++) {
        for (const GateCase& c : cases) {
            // A new session for each stanza and phase, so that no row depends on what an earlier
            // one changed.
            SessionRun run;
            if (phase) run.LogIn();
            Answers a(run.Exchange(c.stanza));
            std::string want = phase ? c.after : c.before;
            // Rows without an answer end here, which also keeps the indexing of the first answer
            // below from running on an empty list.
            if (want.empty()) {
                EXPECT_TRUE(a.List().empty()) << c.stanza;
                continue;
            }
            ASSERT_EQ(a.List().size(), 1u) << c.stanza << " phase " << phase;
            xmlNodePtr answer = a.List()[0];
            if (want == "result") {
                EXPECT_EQ(Attr(answer, "type"), "result") << c.stanza;
            } else {
                EXPECT_EQ(Attr(answer, "type"), "error") << c.stanza;
                EXPECT_EQ(Condition(answer), want) << c.stanza << " phase " << phase;
            }
            // Every answer keeps the request's id and stanza name.
            std::string stanza(c.stanza);
            // Cuts the element name out of the request: in "<iq type=" the first blank is at
            // position 3, so 3 - 1 = 2 characters from position 1 give "iq". The slash and the
            // bracket are searched for as well, for elements without attributes.
            std::string name = stanza.substr(1, stanza.find_first_of(" />") - 1);
            EXPECT_EQ(Name(answer), name) << c.stanza;
            // Finds the first id=' in the text and skips its 4 characters to reach the value. In a
            // new row the stanza's own id therefore has to stand before any other attribute whose
            // name ends in id.
            size_t at = stanza.find("id='");
            if (at != std::string::npos)
                EXPECT_EQ(Attr(answer, "id"), stanza.substr(at + 4, stanza.find('\'', at + 4) - at - 4)) << c.stanza;
            // Nothing was asked of the core server by a refused stanza.
            if (want == "not-authorized") EXPECT_TRUE(run.core.calls.empty()) << c.stanza;
        }
    }
}

// ---- the iq table ------------------------------------------------------------------------------------

TEST(XMPPIQTable, EveryRowAfterTheLogin) {
    // The expected answer of each namespace with type get: its answer's first child (name and
    // namespace) for a result, or the error condition.
    struct Row {
        const char* child;  // the request's child element with its namespace
        const char* kind;   // "result", or the error condition
        const char* answerChild;  // "name ns" of the result's child, "" for none
    } rows[] = {
        {"<query xmlns='jabber:iq:roster'/>", "result", "query jabber:iq:roster"},
        // Private storage that names nothing to store.
        {"<query xmlns='jabber:iq:private'/>", "bad-request", ""},
        {"<query xmlns='jabber:iq:privacy'/>", "result", "query jabber:iq:privacy"},
        // The server itself has no card.
        {"<vCard xmlns='vcard-temp'/>", "item-not-found", ""},
        {"<query xmlns='jabber:iq:last'/>", "result", "query jabber:iq:last"},
        {"<query xmlns='jabber:iq:version'/>", "result", "query jabber:iq:version"},
        {"<query xmlns='http://jabber.org/protocol/disco#info'/>", "result", "query http://jabber.org/protocol/disco#info"},
        {"<query xmlns='http://jabber.org/protocol/disco#items'/>", "result",
         "query http://jabber.org/protocol/disco#items"},
        {"<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>", "result", "bind urn:ietf:params:xml:ns:xmpp-bind"},
        {"<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>", "result", "session urn:ietf:params:xml:ns:xmpp-session"},
        {"<query xmlns='jabber:iq:auth'/>", "result", "query jabber:iq:auth"},
        {"<ping xmlns='urn:xmpp:ping'/>", "result", ""},
        {"<time xmlns='urn:xmpp:time'/>", "result", "time urn:xmpp:time"},
        {"<query xmlns='jabber:iq:search'/>", "result", "query jabber:iq:search"},
        // File transfers are refused.
        {"<si xmlns='http://jabber.org/protocol/si'/>", "service-unavailable", ""},
        {"<open xmlns='http://jabber.org/protocol/ibb'/>", "service-unavailable", ""},
        {"<query xmlns='urn:example:other'/>", "service-unavailable", ""},
        // Namespaces compare without regard to case.
        {"<query xmlns='JABBER:IQ:VERSION'/>", "result", "query jabber:iq:version"},
    };
    for (const Row& r : rows) {
        SessionRun run;
        run.LogIn();
        // All rows are sent as a get to the server's own address, so a different outcome comes
        // from the child's namespace alone.
        Answers a(run.Exchange(std::string("<iq type='get' id='t1' to='zaruvevu.local'>") + r.child + "</iq>"));
        ASSERT_EQ(a.List().size(), 1u) << r.child;
        xmlNodePtr answer = a.List()[0];
        EXPECT_EQ(Attr(answer, "id"), "t1") << r.child;
        // Wrapped in std::string to compare the text; two char pointers would be compared by
        // address.
        if (std::string(r.kind) != "result") {
            EXPECT_EQ(Attr(answer, "type"), "error") << r.child;
            EXPECT_EQ(Condition(answer), r.kind) << r.child;
            if (std::string(r.kind) == "feature-not-implemented") {
                // The second condition names the namespace that is not implemented.
                std::string ns = std::string(r.child);
                ns = ns.substr(ns.find("xmlns='") + 7);
                ns = ns.substr(0, ns.find('\''));
                xmlNodePtr error = Elements(answer)[0];
                ASSERT_EQ(Elements(error).size(), 2u) << r.child;
                EXPECT_EQ(Name(Elements(error)[1]), "unsupported");
                EXPECT_EQ(NS(Elements(error)[1]), ns);
                EXPECT_EQ(Attr(error, "type"), "cancel");
            }
            continue;
        }
        EXPECT_EQ(Attr(answer, "type"), "result") << r.child;
        std::vector<xmlNodePtr> kids = Elements(answer);
        // An empty answerChild in a result row demands an answer without children, as for ping; it
        // does not mean that the children go unchecked.
        if (!*r.answerChild) {
            EXPECT_TRUE(kids.empty()) << r.child;
        } else {
            ASSERT_EQ(kids.size(), 1u) << r.child;
            // The namespace is compared exactly, so the row asking in capitals also shows that the
            // answer carries the server's own lower-case spelling and not the one of the request.
            EXPECT_EQ(Name(kids[0]) + " " + NS(kids[0]), r.answerChild) << r.child;
        }
    }
}

// Covers the checks made on the iq itself, before or apart from its namespace: id, type and a
// child element must be there. An iq of type result or error gets no reply, since two servers or
// clients answering each other's answers would never stop.
TEST(XMPPIQTable, IdTypeAndPayloadAreChecked) {
    struct Case {
        const char* stanza;
        // The number of answers, which follows the children and not the stanzas: x8 is one iq with
        // two children and gets two.
        size_t answers;
        const char* condition;  // of the first answer, "" for a result
    } cases[] = {
        {"<iq type='get'><ping xmlns='urn:xmpp:ping'/></iq>", 1, "bad-request"},
        {"<iq id='x1'><ping xmlns='urn:xmpp:ping'/></iq>", 1, "bad-request"},
        {"<iq id='x2' type='fetch'><ping xmlns='urn:xmpp:ping'/></iq>", 1, "bad-request"},
        {"<iq id='x3' type='get'/>", 1, "bad-request"},
        {"<iq id='x4' type='get'>only text</iq>", 1, "bad-request"},
        // Answers are never answered.
        {"<iq id='x5' type='result'><ping xmlns='urn:xmpp:ping'/></iq>", 0, ""},
        {"<iq id='x6' type='error'><query xmlns='jabber:iq:version'/></iq>", 0, ""},
        // Line breaks before the child do not hide it.
        {"<iq id='x7' type='get'>\n  <query xmlns='jabber:iq:version'/>\n</iq>", 1, ""},
        // Two children, two answers.
        {"<iq id='x8' type='get'><ping xmlns='urn:xmpp:ping'/><query xmlns='jabber:iq:last'/></iq>", 2, ""},
        // Set in a namespace no row handles.
        {"<iq id='x9' type='set'><query xmlns='urn:example:x'/></iq>", 1, "service-unavailable"},
        // A child of the client namespace itself.
        {"<iq id='x10' type='get'><query/></iq>", 1, "service-unavailable"},
        // A name that merely begins with "iq" is no iq: passed over as elements the server does
        // not know are.
        {"<iqx id='x11' type='get'><ping xmlns='urn:xmpp:ping'/></iqx>", 0, ""},
        {"<iqs id='x12' type='get'><query xmlns='jabber:iq:version'/></iqs>", 0, ""},
    };
    for (const Case& c : cases) {
        SessionRun run;
        run.LogIn();
        Answers a(run.Exchange(c.stanza));
        // Asserted, because the checks below index the first answer.
        ASSERT_EQ(a.List().size(), c.answers) << c.stanza;
        if (!c.answers) continue;
        if (*c.condition) {
            EXPECT_EQ(Attr(a.List()[0], "type"), "error") << c.stanza;
            EXPECT_EQ(Condition(a.List()[0]), c.condition) << c.stanza;
        } else {
            // For result rows all answers are checked, so both answers to x8 have to be results
            // and not just the first.
            for (xmlNodePtr n : a.List()) EXPECT_EQ(Attr(n, "type"), "result") << c.stanza;
        }
    }
}

// ---- information queries ---------------------------------------------------------------------------

std::vector<std::string> FeatureVars(xmlNodePtr query) {
    std::vector<std::string> out;
    for (xmlNodePtr f : Elements(query))
        if (Name(f) == "feature") out.push_back(Attr(f, "var"));
    return out;
}

TEST(XMPPDisco, TheServerListsItsIdentityAndFifteenFeatures) {
    SessionRun run;
    Answers a(run.Exchange("<iq type='get' id='d1' from='demo@zaruvevu.local/r' to='zaruvevu.local'>"
                           "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>"));
    ASSERT_EQ(a.List().size(), 1u);
    xmlNodePtr iq = a.List()[0];
    EXPECT_EQ(Attr(iq, "from"), "zaruvevu.local");
    // The addresses are swapped in the answer: the request's from becomes its to, and its to
    // becomes the from checked above.
    EXPECT_EQ(Attr(iq, "to"), "demo@zaruvevu.local/r");
    xmlNodePtr q = Elements(iq).at(0);
    // The identity is expected as the first child, ahead of the features.
    xmlNodePtr id = Elements(q).at(0);
    EXPECT_EQ(Name(id), "identity");
    EXPECT_EQ(Attr(id, "category"), "server");
    EXPECT_EQ(Attr(id, "type"), "im");
    EXPECT_EQ(Attr(id, "name"), "Rivorovovu IM Server");
    EXPECT_EQ(FeatureVars(q), (std::vector<std::string>{
                                  "http://jabber.org/protocol/disco#info",
                                  "http://jabber.org/protocol/disco#items",
                                  "jabber:iq:version",
                                  "jabber:iq:roster",
                                  "vcard-temp",
                                  "jid\\20escaping",
                                  "http://jabber.org/protocol/si",
                                  "http://jabber.org/protocol/si/profile/file-transfer",
                                  "http://jabber.org/protocol/bytestreams",
                                  "http://jabber.org/protocol/ibb",
                                  "urn:xmpp:ping",
                                  "jabber:iq:last",
                                  "jabber:x:data",
                                  "jabber:iq:search",
                                  "http://jabber.org/protocol/chatstates",
                              }));
}

// Four requests go in together and are told apart by position: answers 0 to 3 belong to d2 to d5.
// An extra or missing answer would shift them, hence the assertion on the count.
TEST(XMPPDisco, ARoomIsAConferenceNamedAfterItsNode) {
    SessionRun run;
    run.LogIn();
    Answers a(run.Exchange("<iq type='get' id='d2' to='Team Room@conference.zaruvevu.local'>"
                           "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>"
                           "<iq type='get' id='d3' to='Team Room@conference.zaruvevu.local'>"
                           "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>"
                           "<iq type='get' id='d4' to='CONFERENCE.zaruvevu.local'>"
                           "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>"
                           "<iq type='get' id='d5' to='zaruvevu.local'>"
                           "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>"));
    ASSERT_EQ(a.List().size(), 4u);
    xmlNodePtr info = Elements(a.List()[0]).at(0);
    xmlNodePtr id = Elements(info).at(0);
    EXPECT_EQ(Attr(id, "category"), "conference");
    EXPECT_EQ(Attr(id, "type"), "text");
    // The name is the part of the address before the @, with its blank and capitals kept.
    EXPECT_EQ(Attr(id, "name"), "Team Room");
    EXPECT_EQ(FeatureVars(info), (std::vector<std::string>{"http://jabber.org/protocol/muc", "muc_unmoderated",
                                                           "muc_nonanonymous", "muc_open", "muc_persistent"}));
    xmlNodePtr room = Elements(a.List()[1]).at(0);
    ASSERT_EQ(Elements(room).size(), 1u);
    EXPECT_EQ(Attr(Elements(room)[0], "jid"), "Team Room@conference.zaruvevu.local/occupant");
    // The request was addressed to CONFERENCE in capitals, so the host name is matched without
    // regard to case, and the answer lists the room with the lower-case name.
    xmlNodePtr host = Elements(a.List()[2]).at(0);
    ASSERT_EQ(Elements(host).size(), 1u);
    EXPECT_EQ(Attr(Elements(host)[0], "jid"), "team@conference.zaruvevu.local");
    // The server itself lists no items: the query element is there but empty.
    EXPECT_TRUE(Elements(Elements(a.List()[3]).at(0)).empty());
    // Four requests, one call: the information about a room and its single occupant are answered
    // without asking the core server's half.
    EXPECT_EQ(run.core.calls, (Calls{"AddConferenceItems"}));
}

TEST(XMPPInfo, VersionLastAndPingAnswerAsFixed) {
    SessionRun run;
    run.LogIn();
    Answers a(run.Exchange("<iq type='get' id='v1' to='zaruvevu.local'><query xmlns='jabber:iq:version'/></iq>"
                           "<iq type='get' id='l1'><query xmlns='jabber:iq:last'/></iq>"
                           "<iq type='get' id='p1' from='demo@zaruvevu.local/r'><ping xmlns='urn:xmpp:ping'/></iq>"));
    ASSERT_EQ(a.List().size(), 3u);
    std::vector<std::string> version;
    for (xmlNodePtr e : Elements(Elements(a.List()[0]).at(0))) version.push_back(Name(e) + "=" + Content(e));
    // The blank at the end of the os value is part of the expected answer; trimming it would fail
    // the comparison.
    EXPECT_EQ(version, (std::vector<std::string>{"name=Zeltane IM", "version=0.1.0", "os=Windoze XP "}));
    EXPECT_EQ(Attr(Elements(a.List()[1]).at(0), "seconds"), "0");
    EXPECT_EQ(Attr(a.List()[2], "id"), "p1");
    // The ping carries a from, which comes back as the to of its answer.
    EXPECT_EQ(Attr(a.List()[2], "to"), "demo@zaruvevu.local/r");
    EXPECT_TRUE(Elements(a.List()[2]).empty());
}

// Sets TZ for a test and puts the old value back.
struct ZoneGuard {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes. TZ belongs to the whole process, so no other thread should
    // be using local time while a guard exists.
    explicit ZoneGuard(const char* zone) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; without it, conversions to local time could go on
        // using the previous zone.
        tzset();
    }
    // A variable that was not set is removed again rather than set to an empty string, since an
    // empty TZ means UTC and not the system's zone.
    ~ZoneGuard() {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string saved;
};

// timegm reads the fields as UTC, where mktime would apply the zone the test has just set. Text
// that does not fit the format gives 0, which lies before any current time and so fails the lower
// bound in the test.
time_t ParseUTC(const std::string& text) {
    tm t{};
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t)) return 0;
    return timegm(&t);
}

TEST(XMPPInfo, TimeIsTheServersClockAndZone) {
    // The signs are opposite on purpose: in TZ the number is what must be added to local time to
    // get UTC, while tzo is the offset from UTC. IST-5:30 is thus +05:30 and EST5 is -05:00. The
    // half-hour and 45-minute zones check that minutes are not lost.
    struct Case {
        const char* zone;
        const char* tzo;
    } cases[] = {{"UTC0", "+00:00"}, {"IST-5:30", "+05:30"}, {"EST5", "-05:00"}, {"NPT-5:45", "+05:45"}};
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the old zone is back before the next row sets its
        // own.
        ZoneGuard zone(c.zone);
        SessionRun run;
        run.LogIn();
        // The precise clock, as the server reads it: time() reads the coarse one, which lags it
        // by up to a tick and so can still show the last second after the server saw the next.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // Taken before and after the request, the two readings enclose the moment at which the
        // server read its clock. The seconds may change in between without failing the test.
        time_t before = ts.tv_sec;
        Answers a(run.Exchange("<iq type='get' id='t1'><time xmlns='urn:xmpp:time'/></iq>"));
        clock_gettime(CLOCK_REALTIME, &ts);
        time_t after = ts.tv_sec;
        ASSERT_EQ(a.List().size(), 1u);
        std::vector<xmlNodePtr> parts = Elements(Elements(a.List()[0]).at(0));
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(Name(parts[0]) + "=" + Content(parts[0]), std::string("tzo=") + c.tzo) << c.zone;
        EXPECT_EQ(Name(parts[1]), "utc");
        // The utc element must show the same moment in all four zones; if local time were written
        // there, IST would be off by five and a half hours and miss the bounds.
        time_t said = ParseUTC(Content(parts[1]));
        EXPECT_GE(said, before) << Content(parts[1]);
        EXPECT_LE(said, after) << Content(parts[1]);
    }
}

TEST(XMPPInfo, DelimiterAnswerCarriesTheRosterDelimiter) {
    SessionRun run;
    // The header is filled in by hand and the method called directly, without the parser and
    // without Exchange. That is also why the answer is read from transport.sent below. The braces
    // zero the fields not set here.
    StanzaHeader h{};
    snprintf(h.name, sizeof h.name, "iq");
    snprintf(h.id, sizeof h.id, "q1");
    // No payload node is passed, and the answer is still expected in full, so it has to be built
    // from the header and fixed text.
    run.session.XMLProcessIQDelimiterRequest(h, nullptr);
    Answers a(run.transport.sent);
    ASSERT_EQ(a.List().size(), 1u);
    xmlNodePtr q = Elements(a.List()[0]).at(0);
    EXPECT_EQ(NS(q), "jabber:iq:private");
    xmlNodePtr roster = Elements(q).at(0);
    EXPECT_EQ(NS(roster), "roster:delimiter");
    EXPECT_EQ(Content(roster), "::");
}

// ---- JIDs ------------------------------------------------------------------------------------------

TEST(XMPPJID, ClassifyAndPersonJIDs) {
    // In these examples an address without a part before the @ gives 1, as do an empty one and a
    // null pointer; a room address with such a part gives 2.
    EXPECT_EQ(ClassifyJID(""), 1);
    EXPECT_EQ(ClassifyJID(nullptr), 1);
    EXPECT_EQ(ClassifyJID("conference.zaruvevu.local"), 1);
    EXPECT_EQ(ClassifyJID("room@conference.zaruvevu.local"), 2);
    // In the wanted names, special characters become a backslash and their two hex digits, a blank
    // being \20. Then come _CID, the number and the server's domain. A name that already holds an
    // @ is treated as an address: it becomes bob\40example.com with no CID or domain added. The
    // two bytes of ë pass unchanged.
    struct Case {
        std::string name;
        uint32_t cid;
        // The size includes the NUL, so 8 leaves room for seven characters: Bob\20B. With 5, the
        // three-character escape no longer fits after Bob and is left out whole, and the next
        // character, the underscore of the CID part, takes the last place. With 10 the number is
        // cut: Bob_CID10.
        size_t size;
        std::string want;
    } cases[] = {
        {"Bob Builder", 1002, 255, "Bob\\20Builder_CID1002@zaruvevu.local"},
        {"O'Neil", 7, 255, "O\\27Neil_CID7@zaruvevu.local"},
        {"a\"b&c/d:e<f>g\\h", 1, 255, "a\\22b\\26c\\2fd\\3ae\\3cf\\3eg\\5ch_CID1@zaruvevu.local"},
        {"bob@example.com", 99, 255, "bob\\40example.com"},
        {"Zoë", 3, 255, "Zoë_CID3@zaruvevu.local"},
        // Cut to the buffer, never beyond it.
        {"Bob Builder", 1002, 8, "Bob\\20B"},
        {"Bob Builder", 1002, 5, "Bob_"},
        {"Bob", 1002, 10, "Bob_CID10"},
        {"x", 1, 1, ""},
    };
    for (const Case& c : cases) {
        // Eight more bytes than the function is told about, filled with #. A write past the stated
        // size changes one of them and is found by the loop below, without relying on a crash.
        std::vector<char> buf(c.size + 8, '#');
        MakePersonJID(buf.data(), c.size, c.name.data(), c.name.size(), c.cid);
        EXPECT_EQ(std::string(buf.data()), c.want) << c.name << " size " << c.size;
        for (size_t i = c.size; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << c.name << " wrote past " << c.size;
    }
    // With size 0 there is no room even for the NUL, so the buffer must stay exactly as it was.
    char untouched[4] = {'#', '#', '#', 0};
    MakePersonJID(untouched, 0, "Bob", 3, 1);
    EXPECT_STREQ(untouched, "###");
    // Has no expectation after it: the test passes if the call returns without writing through the
    // null pointer, although the size claims ten bytes.
    MakePersonJID(nullptr, 10, "Bob", 3, 1);
}

}  // namespace
