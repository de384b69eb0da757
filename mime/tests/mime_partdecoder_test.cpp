// The part decoder base: fork blocks of 1046 bytes, attachments, the part's type defaults, and
// the header buffer that joins folded lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/content_headers.h"
#include "mime/partdecoder.h"
#include "mimein_recorder.h"

namespace {

using mimeintest::RecIn;
using mimeintest::RecPart;

// The block size is 1046. For writes of 100 and 2000, the first is held, 946 bytes of the second
// fill the block, 1046 more go straight from the input, and the last 8 wait for the end call.
TEST(PartDecoderBase, BufferDataPassesWholeBlocks) {
    struct Case {
        std::vector<size_t> writes;
        std::vector<uint64_t> calls;  // fork calls with data, then the end
    } cases[] = {
        {{100, 2000}, {1046, 1046, 8}},
        {{1046}, {1046}},
        {{}, {}},
        {{1045, 1}, {1046}},
        {{1, 5000}, {1046, 3138, 817}},  // the rest of a filled block, then whole blocks straight
        {{3000, 3000}, {2092, 1046, 2092, 770}},
    };
    for (const Case& c : cases) {
        RecIn in;
        RecPart part(nullptr, &in);
        tAttachFileInfo info{};
        ASSERT_EQ(part.Attachment("f.bin", &info, 0, 0), 0);
        std::string all;
        // Each write gets its own letter, so bytes sent out of order, lost or repeated at a block
        // border make the joined data differ.
        char fill = 'a';
        for (size_t n : c.writes) {
            std::string bytes(n, fill++);
            all += bytes;
            ASSERT_EQ(part.BufferData(kDataFork, bytes.data(), n), 0);
        }
        // A null pointer with length 0 ends the fork. It first sends what is still held; when
        // nothing is held, as after exactly 1046 bytes, no data call is made, only the end.
        ASSERT_EQ(part.BufferData(kDataFork, nullptr, 0), 0);
        const auto& a = in.attachments.at(0);
        EXPECT_EQ(a.dataCalls, c.calls);
        EXPECT_EQ(a.dataEnds, 1);
        EXPECT_EQ(a.data, all);
        EXPECT_EQ(part.dataCount, 0u);
    }
}

// The first 500 bytes are only held, so a failing receiver shows no earlier than the second write.
// That one completes a block (500 + 546), gets 7399 back and drops the rest instead of keeping it.
TEST(PartDecoderBase, ForkFailureIsReturnedAndEmptiesTheBlock) {
    RecIn in;
    RecPart part(nullptr, &in);
    tAttachFileInfo info{};
    ASSERT_EQ(part.Attachment("f", &info, 0, 0), 0);
    std::string bytes(600, 'x');
    EXPECT_EQ(part.BufferData(kResourceFork, bytes.data(), 500), 0);
    in.forkResult = 7399;
    EXPECT_EQ(part.BufferData(kResourceFork, bytes.data(), 600), 7399);
    EXPECT_EQ(part.dataCount, 0u);
    // The end is still passed on after a failure, once, and its result is returned too.
    EXPECT_EQ(part.BufferData(kResourceFork, nullptr, 0), 7399);
    EXPECT_EQ(in.attachments[0].resEnds, 1);
}

TEST(PartDecoderBase, AttachmentCountsOnlySuccess) {
    RecIn in;
    RecPart part(nullptr, &in);
    tAttachFileInfo info{};
    EXPECT_EQ(part.Attachment("a", &info, 5, 1252), 0);
    EXPECT_EQ(in.attachmentCount, 1u);
    EXPECT_EQ(in.attachments[0].icon, 5);
    EXPECT_EQ(in.attachments[0].nameCP, 1252);
    // A refused attachment must hand back the receiver's code unchanged and leave the count at 1,
    // since the count stands for attachments that exist.
    in.attachmentResult = 1027;
    EXPECT_EQ(part.Attachment("b", &info, 0, 0), 1027);
    EXPECT_EQ(in.attachmentCount, 1u);
    // Without a message decoder nothing can be created and no fork has anywhere to go.
    RecPart lone;
    EXPECT_NE(lone.Attachment("c", &info, 0, 0), 0);
    EXPECT_EQ(lone.BufferData(kDataFork, "x", 1), 0);  // buffered: nothing sent yet
    // The end call has to send the one held byte. With no message decoder behind the part, the
    // 7399 here comes from the part decoder itself.
    EXPECT_EQ(lone.BufferData(kDataFork, nullptr, 0), 7399);
}

TEST(PartDecoderBase, TypeSubtypeEncodingDefaults) {
    struct Case {
        std::vector<const char*> lines;
        const char *type, *subtype, *encoding;
    } cases[] = {
        {{}, "text", "plain", "8bit"},
        {{"Content-Type: multipart/mixed; boundary=x"}, "multipart", "mixed", "8bit"},
        {{"Content-Type: message/rfc822", "Content-Transfer-Encoding: 7bit"}, "message", "rfc822", "7bit"},
        {{"Content-Type: image/GIF", "Content-Transfer-Encoding: base64"}, "image", "gif", "base64"},
    };
    for (const Case& c : cases) {
        tContentHeaders h;
        for (const char* l : c.lines) ASSERT_EQ(h.AddHeaderLine(l), 0);
        // A null line ends the header block. It is needed even in the case without lines, where
        // the defaults text, plain and 8bit must appear.
        ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
        RecPart part(&h);
        EXPECT_STREQ(part.GetType(), c.type);
        EXPECT_STREQ(part.GetSubtype(), c.subtype);
        EXPECT_STREQ(part.GetEncoding(), c.encoding);
    }
    // Without a headers object the getters return null and not the defaults, so a caller has to
    // tell the two situations apart.
    RecPart none;
    EXPECT_EQ(none.GetType(), nullptr);
    EXPECT_EQ(none.GetSubtype(), nullptr);
    EXPECT_EQ(none.GetEncoding(), nullptr);
}

// Lines through a header buffer; each result as text, "-" for none.
std::vector<std::string> Put(tPartHeaderBuf* b, const std::vector<const char*>& lines, int joined = 0) {
    std::vector<std::string> out;
    for (const char* l : lines) {
        const char* r = PartHeaderBufPutLine(b, l, l ? strlen(l) : 0, joined);
        out.push_back(r ? r : "-");
    }
    return out;
}

// An item is complete only when the following line turns out not to be a continuation, so each
// result arrives one call late. In this mode the leading blanks of a continuation are kept and
// blanks at the end of an item are cut.
TEST(PartHeaderBuf, HeaderModeJoinsContinuationsWhole) {
    tPartHeaderBuf b;
    PartHeaderBufInit(&b);
    b.headerMode = 1;
    auto r = Put(&b, {"Content-Type: text/plain;", "  charset=utf-8", "Content-ID: <x@y>   ", ""});
    EXPECT_EQ(r, (std::vector<std::string>{"-", "-", "Content-Type: text/plain;  charset=utf-8", "Content-ID: <x@y>"}));
    // The empty line both delivers the last item and closes the buffer.
    EXPECT_EQ(b.state, 5u);
    EXPECT_EQ(Put(&b, {"More: lines", nullptr}), (std::vector<std::string>{"-", "-"}));  // ignored until reset
    PartHeaderBufReset(&b);
    EXPECT_EQ(Put(&b, {"A: 1", "B: 2", "C: 3", nullptr}), (std::vector<std::string>{"-", "A: 1", "B: 2", "C: 3"}));
    PartHeaderBufFree(&b);
}

// Here one leading blank or tab of a continuation is removed, while the blank that ends the line
// before stays: "one " and " two" give "one two", but "\tthree" joins without a gap.
TEST(PartHeaderBuf, DirectoryModeDropsTheFoldingBlank) {
    tPartHeaderBuf b;
    PartHeaderBufInit(&b);
    b.headerMode = 0;
    auto r = Put(&b, {"NOTE:one ", " two", "\tthree", "END:VCARD", nullptr});
    EXPECT_EQ(r, (std::vector<std::string>{"-", "-", "-", "NOTE:one twothree", "END:VCARD"}));
    PartHeaderBufFree(&b);
}

TEST(PartHeaderBuf, BlankBlockAndItemsStayReadable) {
    tPartHeaderBuf b;
    PartHeaderBufInit(&b);
    b.headerMode = 1;
    EXPECT_EQ(PartHeaderBufPutLine(&b, "", 0, 0), nullptr);
    EXPECT_EQ(b.state, 5u);
    PartHeaderBufReset(&b);
    // The item returned stays readable while the next one is collected.
    ASSERT_EQ(PartHeaderBufPutLine(&b, "X: 1", 4, 0), nullptr);
    // The second line delivers the first item and is itself already being collected. The
    // continuation after it must not write over the text that the returned pointer shows.
    const char* first = PartHeaderBufPutLine(&b, "Y: 2", 4, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PartHeaderBufPutLine(&b, " more", 5, 0), nullptr);
    EXPECT_STREQ(first, "X: 1");
    PartHeaderBufFree(&b);
}

// With the last argument 1 the following line belongs to the same item whatever it starts with.
// The line passed with 0 completes the item, which comes back at once without waiting for another
// line.
TEST(PartHeaderBuf, JoinedLinesAreOneItem) {
    tPartHeaderBuf b;
    PartHeaderBufInit(&b);
    b.headerMode = 0;
    ASSERT_EQ(PartHeaderBufPutLine(&b, "DESCRIPTION:a=", 14, 1), nullptr);
    ASSERT_EQ(PartHeaderBufPutLine(&b, "b=", 2, 1), nullptr);
    const char* item = PartHeaderBufPutLine(&b, "c", 1, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item, "DESCRIPTION:a=b=c");
    PartHeaderBufFree(&b);
}

}  // namespace
