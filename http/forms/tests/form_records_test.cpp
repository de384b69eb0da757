// The operation record of a form POST: its creation values, release (what it frees, what it keeps)
// and the copy of the body-style record, which gives the copy its own text.
#include <gtest/gtest.h>

#include <cstring>

#include "doc/styleddoc.h"
#include "http/forms/form_records.h"
#include "http/header_bag.h"

namespace {

TEST(FormRecords, CreatedRecordHoldsItsDefaults) {
    FormOpRecord r;
    FormOpInit(&r);
    EXPECT_EQ(r.bodyType, -1);
    EXPECT_EQ(r.incomingCodePage, 65001);
    EXPECT_EQ(r.objectCodePage, 65001);
    EXPECT_EQ(r.serverCodePage, 65001);
    EXPECT_EQ(r.httpClient.method, -1);
    EXPECT_EQ(r.httpClient.depth, kHCDepthInfinity);
    EXPECT_EQ(r.httpClient.selector, -1);
    EXPECT_EQ(r.fileOp.targets, 0u);
    EXPECT_EQ(r.fileOp.text, nullptr);
    EXPECT_EQ(r.dateFieldCount, 0u);
    EXPECT_EQ(r.bodyStyle.text, nullptr);
    // Released at once: nothing to free, the request stays unset at depth infinity.
    FormOpRelease(&r);
    EXPECT_EQ(r.httpClient.method, -1);
    EXPECT_EQ(r.httpClient.depth, kHCDepthInfinity);
}

TEST(FormRecords, ReleaseFreesWhatTheRequestsHold) {
    FormOpRecord r;
    r.httpClient.method = 4;
    r.httpClient.depth = kHCDepth1;
    r.httpClient.url = "http://peer.example/x";
    r.httpClient.overwrite = 1;
    r.httpClient.selector = 3;
    r.httpClient.extraHeaders = std::make_unique<CHTTPHeaderBag>();
    r.httpClient.extraHeaders->Set("X-A", "1");
    r.httpClient.cookies = std::make_unique<std::vector<HTTPClientCookieEntry>>(1);
    r.httpClient.content = ZPNewHandle(10);
    r.fileOp.targets = ZPNewHandle(4);
    r.fileOp.text = strdup("name");
    r.fileOp.command = 9;
    ASSERT_TRUE(FormOpAddDateField(&r, 1001, 0, true, 12345));
    EXPECT_EQ(r.dateFieldCount, 1u);
    ASSERT_TRUE(BodyStyleSetText(&r.bodyStyle, "sig"));
    FormOpRelease(&r);
    EXPECT_EQ(r.httpClient.method, -1);
    EXPECT_EQ(r.httpClient.depth, kHCDepthInfinity);
    EXPECT_EQ(r.httpClient.url, "");
    EXPECT_EQ(r.httpClient.overwrite, 0);
    EXPECT_EQ(r.httpClient.selector, 3);  // the selector keeps its value
    EXPECT_EQ(r.httpClient.extraHeaders, nullptr);
    EXPECT_EQ(r.httpClient.cookies, nullptr);
    EXPECT_EQ(r.httpClient.content, 0u);
    EXPECT_EQ(r.fileOp.targets, 0u);
    EXPECT_EQ(r.fileOp.text, nullptr);
    EXPECT_EQ(r.fileOp.command, 0);
    EXPECT_EQ(r.dateFieldCount, 0u);
    EXPECT_TRUE(r.dateFields.empty());
    EXPECT_EQ(r.bodyStyle.text, nullptr);
}

TEST(FormRecords, BodyStyleCopyGivesTheCopyItsOwnText) {
    BodyStyleRecord a, b;
    BodyStyleInit(&a);
    BodyStyleInit(&b);
    uint8_t fresh[60];
    InitStyleRecord(fresh);
    EXPECT_EQ(memcmp(a.style, fresh, 60), 0);
    snprintf(a.fontName, sizeof a.fontName, "Verdana");
    ASSERT_TRUE(BodyStyleSetText(&a, "first"));
    ASSERT_TRUE(BodyStyleSetText(&b, "held before"));
    // Copying onto a record that holds a text releases that text first (ASan sees a leak if not).
    ASSERT_TRUE(BodyStyleCopy(&b, &a));
    ASSERT_NE(b.text, nullptr);
    EXPECT_NE(b.text, a.text);
    EXPECT_STREQ(b.text, "first");
    EXPECT_STREQ(b.fontName, "Verdana");
    EXPECT_EQ(memcmp(a.style, b.style, 60), 0);
    BodyStyleRelease(&a);
    EXPECT_STREQ(b.text, "first");  // still its own after the source went
    BodyStyleRelease(&b);
    EXPECT_EQ(b.text, nullptr);
    EXPECT_EQ(b.fontName[0], 0);
}

}  // namespace
