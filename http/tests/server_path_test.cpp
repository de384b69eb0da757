// Server paths: the counted, upper-cased segments a request path becomes on the core server, with
// the web-publishing prefix of anonymous requests and the plug-in area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_session.h"

namespace {

// The segments of a packed server path, checking its layout strictly: a length byte, that many
// bytes, a NUL, and a NUL where the next length byte would be. "<bad layout>" otherwise.
std::vector<std::string> Segments(const uint8_t* buf, size_t written) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < written && buf[at]) {
        size_t n = buf[at];
        if (at + n + 2 > written || buf[at + 1 + n] != 0) return {"<bad layout>"};
        out.emplace_back(reinterpret_cast<const char*>(buf + at + 1), n);
        at += n + 2;
    }
    if (at + 1 != written || buf[at] != 0) return {"<bad layout>"};
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(HTTPServerPath, AnonymousLoggedInAndSpecialAreas) {
    struct Case {
        const char* path;
        bool loggedIn;
        int32_t urlSpaceVersion;
        V want;
    } cases[] = {
        {"/docs/Guide.txt", false, 2, {"/1:12", "WWW", "DEMO", "EN", "DOCS", "GUIDE.TXT"}},
        {"/docs/Guide.txt", true, 2, {"DOCS", "GUIDE.TXT"}},
        {"/Plugins/cal/x.js", false, 2, {"/1:17", "CAL", "X.JS"}},
        {"/java/x.class", false, 1, {"/1:17", "X.CLASS"}},
        {"/java/x.class", false, 2, {"/1:12", "WWW", "DEMO", "EN", "JAVA", "X.CLASS"}},
        {"/~carol/pics", false, 2, {"~CAROL", "PICS"}},
        {"/%7Ecarol/pics", false, 2, {"~CAROL", "PICS"}},
        {"/__User-Home/carol", false, 2, {"__USER-HOME", "CAROL"}},
        {"/User-Home/carol", false, 1, {"USER-HOME", "CAROL"}},
        {"/User-Home/carol", false, 2, {"/1:12", "WWW", "DEMO", "EN", "USER-HOME", "CAROL"}},
        {"/__Help/x", false, 2, {"__HELP", "X"}},
        {"/.templates/a.css", true, 2, {"/1:12", "WWW", "DEMO", "EN", ".TEMPLATES", "A.CSS"}},
        {"/", false, 2, {"/1:12", "WWW", "DEMO", "EN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CICHTTP s;
        s.isUserLogin = c.loggedIn;
        s.settings.urlSpaceVersion = c.urlSpaceVersion;
        snprintf(s.curServerAlias, sizeof s.curServerAlias, "demo");
        snprintf(s.curLanguage, sizeof s.curLanguage, "en");
        uint8_t out[1025];
        size_t n = MakeURLFromPath(s, out, sizeof out, c.path);
        EXPECT_EQ(Segments(out, n), c.want);
    }
    // Without a site and language the prefix is the area and "WWW" alone.
    CICHTTP s;
    uint8_t out[1025];
    EXPECT_EQ(Segments(out, MakeURLFromPath(s, out, sizeof out, "/a")), (V{"/1:12", "WWW", "A"}));
    // The request's own path, and a range of it.
    s.isUserLogin = 1;
    s.pURLParser = std::make_unique<CURLParser>("/Inbox/Sub/msg7");
    s.MakeCurrentSpecialURL();
    EXPECT_EQ(Segments(s.serverPath, 7 + 5 + 6 + 1), (V{"INBOX", "SUB", "MSG7"}));
    EXPECT_EQ(Segments(out, s.MakeSpecialURL(out, sizeof out, s.pURLParser.get(), 1, -2)), (V{"SUB"}));
    EXPECT_EQ(Segments(out, s.MakeSpecialURL(out, sizeof out, s.pURLParser.get(), 0, 2)), (V{"INBOX", "SUB"}));
}

TEST(HTTPServerPath, SegmentsStayInsideTheBuffer) {
    // A 300-character segment is cut at 255; a small buffer takes what fits and stays well formed.
    std::string longSeg(300, 'q');
    CICHTTP s;
    s.isUserLogin = 1;
    uint8_t big[1025];
    V got = Segments(big, MakeURLFromPath(s, big, sizeof big, ("/" + longSeg + "/b").c_str()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(255, 'Q'));
    for (size_t size : {size_t(1), size_t(3), size_t(4), size_t(9), size_t(12)}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> buf(size + 8, 0xEE);  // the guard bytes after the buffer stay untouched
        size_t n = MakeURLFromPath(s, buf.data(), size, "/abcdefgh/ij");
        EXPECT_LE(n, size);
        V segs = Segments(buf.data(), n);
        ASSERT_TRUE(segs.empty() || segs[0] != "<bad layout>") << size;
        for (size_t i = size; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xEE) << i;
    }
    // The formatted form upper-cases too.
    uint8_t out[16] = {};
    size_t pos = 0;
    AppendPathSegmentf(out, sizeof out, &pos, "/%d:%s", 1, "x");
    EXPECT_EQ(Segments(out, pos + 1), (V{"/1:X"}));
    AppendPathSegment(out, sizeof out, &pos, nullptr);
    EXPECT_EQ(pos, 6u);
}
