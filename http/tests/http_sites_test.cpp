// The Multiple Sites & Languages map: rows found by host and port, the fallback of a plain
// listener, and the listener table's keys.
#include <gtest/gtest.h>

#include <cstring>

#include "http/http_sites.h"

namespace {

HTTPSLEntry Row(const char* site, const char* host, uint16_t port, int32_t kind) {
    HTTPSLEntry r;
    snprintf(r.siteName, sizeof r.siteName, "%s", site);
    snprintf(r.hostName, sizeof r.hostName, "%s", host);
    r.port = port;
    r.kind = kind;
    return r;
}

// Empties the module's listener table before and after a test.
class HTTPSitesMap : public ::testing::Test {
  protected:
    void SetUp() override { HTTPListenerTable().Clear(); }
    void TearDown() override { HTTPListenerTable().Clear(); }
    void Listener(const char* address, uint16_t port, const char* cert) {
        HTTPListenerEntry e;
        snprintf(e.bindAddress, sizeof e.bindAddress, "%s", address);
        e.port = port;
        snprintf(e.certificateName, sizeof e.certificateName, "%s", cert);
        HTTPListenerTable().Insert(e);
    }
};

TEST_F(HTTPSitesMap, LaterRowsComeFirstAndTheSameHostAndPortIsReplaced) {
    CHTTPSLEntryMap map;
    HTTPSLEntry a = Row("one", "demo.example", 80, 0), b = Row("two", "demo.example", 80, 0);
    ASSERT_EQ(map.AddOrReplace(&a), 0);
    ASSERT_EQ(map.AddOrReplace(&b), 0);
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_STREQ(map.Find("demo.example", "", 80, 0)->siteName, "two");
    HTTPSLEntry c = Row("three", "other.example", 80, 0);
    map.AddOrReplace(&c);
    EXPECT_STREQ(map.At(0).siteName, "three");
    EXPECT_EQ(map.AddOrReplace(nullptr), 0);
    EXPECT_EQ(map.Count(), 2u);
}

TEST_F(HTTPSitesMap, APlainListenerFallsBackToAnotherPortASecureOneDoesNot) {
    CHTTPSLEntryMap map;
    HTTPSLEntry s = Row("site", "demo.example", 443, 1), p = Row("site", "demo.example", 80, 0);
    map.AddOrReplace(&s);
    map.AddOrReplace(&p);
    Listener("", 8080, "");
    Listener("", 8443, "server");
    const HTTPSLEntry* r = map.Find("demo.example", "127.0.0.1", 8080, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->port, 80);  // the plain row, never the secure one
    EXPECT_EQ(map.Find("demo.example", "127.0.0.1", 8443, 0), nullptr);
    EXPECT_EQ(map.Find("demo.example", "", 443, 0)->kind, 1);
    EXPECT_EQ(map.Find("demo.example", "", 443, -1)->port, 80);  // all but secure rows: the plain fallback
    EXPECT_EQ(map.Find("demo.example", "", 0, 1)->port, 443);
    EXPECT_EQ(map.Find("Demo.Example", "", 80, 0), nullptr);      // host names compare exactly
    EXPECT_STREQ(map.Find(nullptr, "", 80, 0)->hostName, "demo.example");
    EXPECT_EQ(map.FindBySite("site", "", 80)->port, 80);
    EXPECT_EQ(map.FindBySite("other", "", 80), nullptr);
}

TEST_F(HTTPSitesMap, StaleRowsGoOthersKeepTheirPlace) {
    CHTTPSLEntryMap map;
    HTTPSLEntry a = Row("a", "a.example", 80, 0), b = Row("b", "b.example", 80, 0), c = Row("c", "c.example", 80, 0);
    map.AddOrReplace(&a);
    map.AddOrReplace(&b);
    map.AddOrReplace(&c);
    map.MarkAllStale();
    map.AddOrReplace(&a);  // written again: no longer stale
    map.AddOrReplace(&c);
    map.RemoveStale();
    ASSERT_EQ(map.Count(), 2u);
    EXPECT_STREQ(map.At(0).siteName, "c");
    EXPECT_STREQ(map.At(1).siteName, "a");
    map.Clear();
    EXPECT_EQ(map.Find(nullptr, "", 0, 0), nullptr);
}

TEST_F(HTTPSitesMap, ListenerKeysIgnoreCaseOfTheAddressAndNotTheCertificate) {
    Listener("FE80::1", 80, "");
    Listener("fe80::1", 80, "other");  // the same key: replaced
    EXPECT_EQ(HTTPListenerTable().Count(), 1u);
    EXPECT_STREQ(HTTPListenerTable().Find("fe80::1", 80)->certificateName, "other");
    EXPECT_EQ(HTTPListenerTable().Find("fe80::1", 81), nullptr);
    HTTPListenerTable().MarkAllStale();
    EXPECT_EQ(HTTPListenerTable().At(0).stale, 1);
    HTTPListenerTable().Remove("FE80::1", 80);
    EXPECT_EQ(HTTPListenerTable().Count(), 0u);
}

}  // namespace
