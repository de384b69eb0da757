// The records of the outbound HTTP client: property lists and their matching, PROPPATCH
// operation lists and their hand-overs, cookies inline and on the heap, the response history and
// the request's URL storage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/dav/client_records.h"
#include "zp/zp_string.h"

namespace {

TEST(DAVPropList, FindAndTakeMatchNamesAndNamespacesExactlyWithNullMatchingOnlyNull) {
    CDAVPropList list;
    ASSERT_TRUE(list.Add("getetag", "DAV:", "\"1\""));
    // The same name again, this time without a namespace: the two must stay separate entries.
    ASSERT_TRUE(list.Add("getetag", nullptr, "plain"));
    ASSERT_TRUE(list.Add(nullptr, "urn:x", nullptr));
    // An entry may lack its name or its value and still counts.
    EXPECT_EQ(list.Count(), 3);
    const struct {
        const char* name;
        const char* ns;
        const char* value;  // null: no match
    } cases[] = {
        {"getetag", "DAV:", "\"1\""},
        {"getetag", nullptr, "plain"},  // a null namespace finds the one without
        {"GetETag", "DAV:", nullptr},   // byte for byte
        {"getetag", "dav:", nullptr},
        {nullptr, "urn:x", ""},         // found, without value
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        DAVProperty* p = list.Find(c.name, c.ns);
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + (c.ns ? c.ns : "(null)"));
        // In the table a null value means that nothing may be found, while "" stands for an entry
        // found without a value.
        if (!c.value) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->value ? p->value : "", c.value);
    }
    // A pointer that is not null, so that the check below proves Take sets it to null when it
    // finds nothing.
    char* value = reinterpret_cast<char*>(1);
    EXPECT_FALSE(list.Take("absent", "DAV:", &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(list.Count(), 3);
    ASSERT_TRUE(list.Take("getetag", nullptr, &value));
    EXPECT_STREQ(value, "plain");
    // Take hands the value over, and the caller has to free it.
    ZPDisposePtr(value);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_TRUE(list.Take("getetag", "DAV:", nullptr));  // the value is freed
    // The walk sees what is left, in order.
    DAVProperty* first = list.First();
    ASSERT_NE(first, nullptr);
    // Both getetag entries are gone, so the one without a name is now first, and last as well.
    EXPECT_EQ(first->name, nullptr);
    EXPECT_STREQ(first->nameSpace, "urn:x");
    EXPECT_EQ(list.Next(), nullptr);
}

TEST(DAVPropPatchOpList, AddTakesTheListOverAndOutOfRangeIndexesAnswerNothing) {
    CDAVPropPatchOpList ops;
    for (int i = 0; i < 2; i++) {
        auto* l = new CDAVPropList;
        // The lists carry the values "0" and "1", by which the checks below tell them apart.
        ASSERT_TRUE(l->Add("p", "DAV:", std::to_string(i).c_str()));
        // The result is the new operation's index, and the null pointer shows that the list now
        // belongs to ops.
        EXPECT_EQ(ops.AddOp(i == 0 ? kDAVPropSet : kDAVPropRemove, &l), i);
        EXPECT_EQ(l, nullptr);
    }
    auto* third = new CDAVPropList;
    EXPECT_EQ(ops.AddOp(kDAVPropSet, &third), 2);
    EXPECT_EQ(third, nullptr);
    // Neither -1 nor an operation code set by the calls below it, so the -1 that follows must have
    // been written by GetOp.
    int32_t code = 7;
    EXPECT_EQ(ops.GetOp(3, &code), nullptr);  // n equal to the count
    EXPECT_EQ(code, -1);
    EXPECT_EQ(ops.GetOp(-1, &code), nullptr);
    // The list is lent, not handed over: it still belongs to ops, so it is not deleted here.
    CDAVPropList* second = ops.GetOp(1, &code);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(code, kDAVPropRemove);
    EXPECT_STREQ(second->Find("p", "DAV:")->value, "1");
    CDAVPropList* out = reinterpret_cast<CDAVPropList*>(1);
    EXPECT_FALSE(ops.RemoveOp(5, &out));
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(ops.RemoveOp(0, &out));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->Find("p", "DAV:")->value, "0");
    // RemoveOp with an out pointer gives the list back to the caller, who deletes it.
    delete out;
    // The operations have moved down by one, so index 0 is now the one whose value was "1".
    EXPECT_TRUE(ops.RemoveOp(0, nullptr));  // destroyed with the operation
    EXPECT_EQ(ops.Count(), 1);
    // What remains is the third operation, the one added with an empty list.
    EXPECT_EQ(ops.GetOp(0, &code)->Count(), 0);
}

TEST(HTTPClientCookie, TextsStayInlineUpToTheirLimitAndMoveToTheHeapPastIt) {
    const struct {
        int field;  // 0 name, 1 value, 2 scope
        size_t length;
        bool heap;
    } cases[] = {{0, 31, false}, {0, 32, true}, {1, 63, false}, {1, 64, true}, {2, 100, false}, {2, 127, false},
                 {2, 128, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + " of " + std::to_string(c.length));
        HTTPClientCookie k;
        k.Init();
        // Gives the value a known text, so that a name or scope that ran over its own storage
        // would show in the check further down.
        ASSERT_TRUE(k.SetValue("v"));
        // A different letter for each field: a for the name, b for the value, c for the scope.
        std::string text(c.length, 'a' + char(c.field));
        bool ok = c.field == 0 ? k.SetName(text.c_str()) : c.field == 1 ? k.SetValue(text.c_str()) : k.SetScope(text.c_str());
        ASSERT_TRUE(ok);
        const char* got = c.field == 0 ? k.GetName() : c.field == 1 ? k.GetValue() : k.GetScope();
        const char* inlineText = c.field == 0 ? k.name : c.field == 1 ? k.value : k.scope;
        EXPECT_EQ(got, text);
        // Compares addresses, not texts: a getter that returns something other than the inline
        // array must be giving the heap copy.
        EXPECT_EQ(got != inlineText, c.heap);
        if (c.heap) EXPECT_STREQ(inlineText, "");
        if (c.field != 1) EXPECT_STREQ(k.GetValue(), "v");  // the other fields are untouched
        // Setting a short text again frees the heap copy.
        c.field == 0 ? k.SetName("x") : c.field == 1 ? k.SetValue("x") : k.SetScope("x");
        // A heap pointer left behind would make the getter return the old long text.
        EXPECT_EQ(c.field == 0 ? k.longName : c.field == 1 ? k.longValue : k.longScope, nullptr);
        k.Free();
    }
}

TEST(HTTPClientCookie, AppliesToURLsBeginningWithItsScopeWithoutRegardToCase) {
    HTTPClientCookie k;
    k.Init();
    // With no scope set, the cookie goes with any URL.
    EXPECT_TRUE(k.AppliesTo("/anything"));
    k.SetScope("/Docs");
    EXPECT_TRUE(k.AppliesTo("/docs/a.html"));
    EXPECT_TRUE(k.AppliesTo("/DOCS"));
    // Shorter than the scope, so it cannot begin with it, although it agrees as far as it goes.
    EXPECT_FALSE(k.AppliesTo("/doc"));
    EXPECT_FALSE(k.AppliesTo(nullptr));
    k.Free();
}

TEST(HTTPClientResponse, TwoRedirectsLeaveTheFinalRecordAndTwoHistoryRecordsNewerFirst) {
    HTTPClientResponse r;
    // Each turn fills the fields of the record, pushes it, and checks that the current record is
    // blank for the next answer.
    for (int status : {301, 302}) {
        std::strcpy(r.version, "HTTP/1.1");
        r.status = status;
        r.headers.Set("Location", std::to_string(status).c_str());
        r.trailers.Set("X-T", "t");
        r.body = ZPNewHandle(3);
        r.method = kHTTPPost;
        ZPSetString(&r.url, ("/from" + std::to_string(status)).c_str());
        ASSERT_TRUE(r.PushHistory());
        // A push leaves the status at 0, whereas Reset, at the end of this test, leaves it at -1.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.method, -1);
        EXPECT_EQ(r.url, nullptr);
        // The handle has moved into the history record, which is why its 3 bytes are found there
        // later.
        EXPECT_EQ(r.body, 0u);
        EXPECT_EQ(r.headers.Count(), 0u);
        EXPECT_EQ(r.trailers.Count(), 0u);
        EXPECT_STREQ(r.version, "");
    }
    r.status = 200;
    EXPECT_EQ(r.HistoryCount(), 2);
    ASSERT_NE(r.previous, nullptr);
    // The newest record comes first: 302 was pushed last, and 301 hangs behind it.
    EXPECT_EQ(r.previous->status, 302);
    EXPECT_STREQ(r.previous->url, "/from302");
    EXPECT_STREQ(r.previous->headers.GetValue("location"), "302");
    EXPECT_EQ(ZPGetHandleSize(r.previous->body), 3u);
    ASSERT_NE(r.previous->previous, nullptr);
    EXPECT_EQ(r.previous->previous->status, 301);
    EXPECT_EQ(r.previous->previous->method, kHTTPPost);
    EXPECT_EQ(r.previous->previous->previous, nullptr);
    r.Reset();
    EXPECT_EQ(r.status, -1);
    // Reset drops the history along with the current record.
    EXPECT_EQ(r.previous, nullptr);
}

TEST(HTTPClientResponse, FindHeaderLooksInTheHeadersThenTheTrailers) {
    HTTPClientResponse r;
    r.headers.Set("Content-Length", "5");
    r.trailers.Set("Content-MD5", "x");
    r.trailers.Set("content-length", "9");
    ASSERT_NE(r.FindHeader("content-length"), nullptr);
    // Both lists hold this name, in different case; the 5 of the headers wins over the 9 of the
    // trailers.
    EXPECT_STREQ(r.FindHeader("content-length")->GetValue(), "5");
    ASSERT_NE(r.FindHeader("CONTENT-MD5"), nullptr);
    EXPECT_EQ(r.FindHeader("absent"), nullptr);
}

TEST(HTTPClientRequest, ConstructedEmptyWithAnInlineURLUpTo126Characters) {
    HTTPClientRequest q;
    EXPECT_EQ(q.method, -1);
    EXPECT_EQ(q.id, -1);
    EXPECT_EQ(q.result, -1);
    EXPECT_FALSE(q.stopOnError);
    // A fresh response has status 0, while its method and the request's own numbers start at -1.
    EXPECT_EQ(q.response.status, 0);
    EXPECT_EQ(q.response.method, -1);
    EXPECT_STREQ(q.GetURL(), "");
    // The second URL is set over the first, so this also covers the move from inline storage to
    // the heap.
    for (size_t n : {size_t(126), size_t(127)}) {
        std::string u = "/" + std::string(n - 1, 'u');
        ASSERT_TRUE(q.SetURL(u.c_str()));
        EXPECT_EQ(q.GetURL(), u);
        EXPECT_EQ(q.URLInline(), n == 126) << n;
    }
    // The URL taken here is the one of 127 characters, which was not inline.
    char* taken = q.TakeURL();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(std::strlen(taken), 127u);
    EXPECT_STREQ(q.GetURL(), "");
    ZPDisposePtr(taken);
    ASSERT_TRUE(q.SetURL("/short"));
    // This one was inline, yet the caller gets a block of its own, which it frees in the same way.
    taken = q.TakeURL();
    EXPECT_STREQ(taken, "/short");
    ZPDisposePtr(taken);
}

int gReleased = 0;
// Counts the call and then really frees the text, as the request gives up its save URL to this
// function.
void CountingRelease(char* text) {
    gReleased++;
    ZPDisposePtr(text);
}

TEST(HTTPClientRequest, FreesWhatItHoldsAndItsSaveURLWithTheOwnersReleaseFunction) {
    // The counter is global, so it is cleared for each run of the test.
    gReleased = 0;
    {
        HTTPClientRequest q;
        q.method = kHTTPPropfind;
        // The property list, the body and the lock token belong to the request from here on; the
        // test frees none of them itself.
        q.data.propList = new CDAVPropList;
        q.data.propList->Add("displayname", "DAV:", nullptr);
        q.data.body = ZPNewHandle(10);
        ZPSetString(&q.lockToken, "<opaquelocktoken:1>");
        char* save = nullptr;
        ZPSetString(&save, "/saved");
        q.SetSaveURL(save, CountingRelease);
    }
    // Read after the inner block, when the request's destructor has run: the function must have
    // been called exactly once.
    EXPECT_EQ(gReleased, 1);
}

}  // namespace
