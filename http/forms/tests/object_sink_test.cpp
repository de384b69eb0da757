// The edited object's document sink: each of its three streams appended at its own offset to the
// session's current object, nothing written without one, and lines written without line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/forms/object_sink.h"
#include "http/http_session.h"

namespace {

class Recording : public CICHTTP {
  public:
    int16_t current = 7;
    std::vector<std::string> writes;
    int16_t CoreCurrentObjID() override { return current; }
    ZPErr CoreAddBodyText(const void* d, uint64_t n, uint64_t at) override { return Note("body", d, n, at); }
    ZPErr CoreSetStyleData(const void* d, uint64_t n, uint64_t at) override { return Note("style", d, n, at); }
    ZPErr CoreSetDocEditData(const void* d, uint64_t n, uint64_t at) override { return Note("docedit", d, n, at); }
    ZPErr Note(const char* kind, const void* d, uint64_t n, uint64_t at) {
        writes.push_back(std::string(kind) + "@" + std::to_string(at) + ":" +
                         std::string(static_cast<const char*>(d), size_t(n)));
        return 1019;  // not passed on
    }
};

TEST(ObjectSink, StreamsAppendAtTheirOwnOffsets) {
    Recording s;
    CDBInetClient sink(&s);
    EXPECT_EQ(sink.IDocBuf(), 0);
    EXPECT_EQ(sink.Write("Hello", 5), 0);
    EXPECT_EQ(sink.StyleData("ab", 2), 0);
    EXPECT_EQ(sink.WriteLine("abc", 3), 0);
    EXPECT_EQ(sink.DocEditData("xyz", 3), 0);
    EXPECT_EQ(sink.StyleData("c", 1), 0);
    // Nothing to write: nothing written, the offsets stay.
    EXPECT_EQ(sink.Write(nullptr, 4), 0);
    EXPECT_EQ(sink.Write("x", 0), 0);
    EXPECT_EQ(s.writes, (std::vector<std::string>{"body@0:Hello", "style@0:ab", "body@5:abc", "docedit@0:xyz",
                                                  "style@2:c"}));
    EXPECT_EQ(sink.BodyOffset(), 8u);
    EXPECT_EQ(sink.StyleOffset(), 3u);
    EXPECT_EQ(sink.DocEditOffset(), 3u);
    // Once the object is closed, every write answers 1015 and writes nothing.
    s.current = -1;
    s.writes.clear();
    EXPECT_EQ(sink.Write("more", 4), 1015);
    EXPECT_EQ(sink.StyleData("s", 1), 1015);
    EXPECT_EQ(sink.DocEditData("d", 1), 1015);
    EXPECT_TRUE(s.writes.empty());
    CDBInetClient none(nullptr);
    EXPECT_EQ(none.Write("x", 1), 1015);
}

}  // namespace
