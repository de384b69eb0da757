// Translator base: set-up, options, signature, byte-order-mark check, default callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "doc/translator.h"
#include "doc_test_sinks.h"

using doctest::StringDocBuf;

namespace {

class BareTranslator : public CDocTranslator {
public:
    int32_t BodyData(const char*, uint64_t) override { return 0; }
    int32_t Body(const char*, uint64_t) override { return 0; }
};

}  // namespace

TEST(DocTranslator, SetUpOnce) {
    StringDocBuf sink;
    BareTranslator w, r;
    EXPECT_EQ(0u, w.Mode());
    EXPECT_EQ(kDTErrBadArgument, w.IOutboundTranslator(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, w.Mode());
    EXPECT_EQ(0, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    EXPECT_EQ(2u, w.Mode());
    EXPECT_EQ(kDTErrAlreadyInit, w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrAlreadyInit, w.IInboundTranslator(&r, nullptr, nullptr, nullptr));
    EXPECT_EQ(kDTErrBadArgument, r.IInboundTranslator(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, r.IInboundTranslator(&w, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, r.Mode());
    EXPECT_EQ("", sink.text);
}

TEST(DocTranslator, CodePagesAndOptions) {
    BareTranslator t;
    EXPECT_EQ(10000, t.SrcCharSet());
    EXPECT_FALSE(t.SetSrcCharSet(1252));
    EXPECT_TRUE(t.SetDstCharSet(932));
    EXPECT_TRUE(t.IsMultibyte());
    EXPECT_FALSE(t.SetDstCharSet(1252));
    EXPECT_STREQ("\\'\"", t.EscapeChars());
    t.SetEscapeChars("<>");
    EXPECT_STREQ("<>", t.EscapeChars());
    t.SetEscapeChars(nullptr);
    EXPECT_STREQ("\\'\"", t.EscapeChars());
    std::string longer(100, 'e');
    t.SetEscapeChars(longer.c_str());
    EXPECT_EQ(64u, std::strlen(t.EscapeChars()));
    t.SetLinkTarget("a-target-name-longer-than-thirty-two-chars");
    EXPECT_EQ(32u, std::strlen(t.LinkTarget()));
    t.SetLinkTarget(nullptr);
    EXPECT_STREQ("", t.LinkTarget());
    EXPECT_EQ(-1, t.SelectedPage());
    t.SelectPage(2);
    EXPECT_EQ(2, t.SelectedPage());
    tObjectInfo o;
    EXPECT_EQ(kDTErrNotSupported, t.Object(o));
    int32_t idx = 7;
    EXPECT_EQ(-1, t.TableCell(0, nullptr, nullptr, &idx));
    EXPECT_EQ(-1, idx);
}

TEST(DocTranslator, Signature) {
    BareTranslator t;
    const char text[] = "-- \rJoe";
    const char dedit[] = "XYZ";
    ASSERT_EQ(0, t.SetSignature(text, 7, dedit, 3, 65001));
    ASSERT_NE(0u, t.SignatureText());
    EXPECT_EQ(7u, ZPGetHandleSize(t.SignatureText()));
    EXPECT_EQ(3u, ZPGetHandleSize(t.SignatureDocEdit()));
    t.SuppressSignature();
    EXPECT_TRUE(t.SignatureSuppressed());
    // Half-given: refused, the stored pair stays.
    EXPECT_EQ(kDTErrBadArgument, t.SetSignature(text, 7, nullptr, 0, 65001));
    EXPECT_NE(0u, t.SignatureText());
    EXPECT_TRUE(t.SignatureSuppressed());
    EXPECT_EQ(kDTErrBadArgument, t.SetSignature(nullptr, 0, dedit, 3, 65001));
    // None given: cleared.
    EXPECT_EQ(0, t.SetSignature(nullptr, 0, nullptr, 0, 1252));
    EXPECT_EQ(0u, t.SignatureText());
    EXPECT_EQ(0u, t.SignatureDocEdit());
    EXPECT_FALSE(t.SignatureSuppressed());
    EXPECT_EQ(1252, t.SignatureCharSet());
}

TEST(DocTranslator, CheckBOMAcrossChunks) {
    StringDocBuf sink;
    BareTranslator t;
    ASSERT_EQ(0, t.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    t.SetDstCharSet(65001);
    EXPECT_EQ(-1, t.CheckBOM("\xEF", 1, false));
    uint64_t held = 0;
    t.HeldBOMBytes(&held);
    EXPECT_EQ(1u, held);
    EXPECT_EQ(2, t.CheckBOM("\xBB\xBFtext", 6, false));
    t.HeldBOMBytes(&held);
    EXPECT_EQ(0u, held);
    EXPECT_EQ(0, t.CheckBOM("\xEF\xBB\xBF", 3, false));  // the check is complete
    EXPECT_EQ("", sink.text);
}

TEST(DocTranslator, CheckBOMSwitchesOnlyUnicodeDestinations) {
    BareTranslator a, b;
    a.SetDstCharSet(65001);
    EXPECT_EQ(2, a.CheckBOM("\xFF\xFEh\0i\0", 6, false));
    EXPECT_EQ(1200, a.DstCharSet());
    b.SetDstCharSet(1252);
    EXPECT_EQ(2, b.CheckBOM("\xFF\xFEh\0i\0", 6, false));
    EXPECT_EQ(1252, b.DstCharSet());
    BareTranslator c;
    c.SetDstCharSet(65001);
    EXPECT_EQ(0, c.CheckBOM("plain", 5, false));
    EXPECT_EQ(65001, c.DstCharSet());
}

TEST(DocTranslator, CheckBOMHandsHeldBytesOnWithoutLineBreak) {
    StringDocBuf sink;
    BareTranslator t;
    ASSERT_EQ(0, t.IOutboundTranslator(&sink, nullptr, nullptr, nullptr));
    t.SetDstCharSet(65001);
    EXPECT_EQ(-1, t.CheckBOM("\xEF", 1, false));
    EXPECT_EQ(0, t.CheckBOM("xyz", 3, true));
    EXPECT_EQ("\xEF", sink.text);  // written as it was, no "\r\n" after it
    uint64_t held = 9;
    t.HeldBOMBytes(&held);
    EXPECT_EQ(0u, held);
}

TEST(DocTranslator, DefaultLinkURL) {
    const struct {
        const char* target;
        uint32_t size;
        const char* out;
    } rows[] = {
        {"www.example.com", 64, "http://www.example.com"},
        {"WwW.Example.com", 64, "http://WwW.Example.com"},
        {"ftp://x.y", 64, "ftp://x.y"},
        {"www.a.b", 5, "http"},
        {"wwwx", 64, "wwwx"},
    };
    for (const auto& r : rows) {
        char buf[64];
        ASSERT_EQ(0, DefaultLinkURL(r.target, nullptr, buf, r.size)) << r.target;
        EXPECT_STREQ(r.out, buf) << r.target;
    }
    char buf[8];
    EXPECT_EQ(kDTErrBadArgument, DefaultLinkURL(nullptr, nullptr, buf, 8));
    EXPECT_EQ(kDTErrBadArgument, DefaultLinkURL("x", nullptr, buf, 0));
}

TEST(DocTranslator, DefaultObjectURL) {
    tObjectInfo o;
    char url[64], extra[16] = "zzz";
    EXPECT_EQ(kDTErrBadArgument, DefaultObjectURL(&o, nullptr, url, sizeof url, extra, sizeof extra));
    o.name = "my photo (1).png";
    ASSERT_EQ(0, DefaultObjectURL(&o, nullptr, url, sizeof url, extra, sizeof extra));
    EXPECT_STREQ("my%20photo%20%281%29.png", url);
    EXPECT_STREQ("", extra);
}

TEST(DocTranslator, NumSpecEquality) {
    tNumSpec a, b;
    EXPECT_TRUE(NumSpecEqual(a, &b));
    EXPECT_FALSE(NumSpecEqual(a, nullptr));
    b.start = 1;
    EXPECT_FALSE(NumSpecEqual(a, &b));
    EXPECT_EQ(0x2022, a.bullet);
    EXPECT_EQ(12, a.value6);
}

namespace {
class TableCatcher : public BareTranslator {
public:
    int32_t Table(int32_t runLength, const uint8_t*, const uint8_t* rec, int32_t) override {
        std::memcpy(&rows, rec, 4);
        std::memcpy(&cols, rec + 4, 4);
        std::memcpy(&width, rec + 8, 4);
        std::memcpy(&col1, rec + 16, 4);
        return runLength + 100;
    }
    int32_t rows = 0, cols = 0;
    uint32_t width = 0, col1 = 0;
};
}  // namespace

TEST(DocTranslator, MakeTable) {
    TableCatcher t;
    uint8_t style[60] = {0};
    uint32_t width = 500;
    uint32_t colWidths[2] = {100, 400};
    EXPECT_EQ(103, MakeTable(&t, 3, style, 4, 2, &width, 0, colWidths));
    EXPECT_EQ(4, t.rows);
    EXPECT_EQ(2, t.cols);
    EXPECT_EQ(500u, t.width);
    EXPECT_EQ(400u, t.col1);
    EXPECT_EQ(103, MakeTable(&t, 3, style, 4, 2, &width, 0, nullptr));
    EXPECT_EQ(0u, t.col1);
    EXPECT_EQ(-1, MakeTable(&t, 3, nullptr, 4, 2, &width, 0, nullptr));
    EXPECT_EQ(-1, MakeTable(&t, 3, style, 4, 2, nullptr, 0, nullptr));
}
