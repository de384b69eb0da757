// The document translators' callbacks of a web session over a scripted current object: the URLs of
// attachments and pictures for a table of object kinds and stored names (blanks, quotes, angle
// brackets, ampersands, percent signs, non-ASCII letters, slashes), links made absolute for sending
// and local for posting back, font sizes both ways, and the HTML writer's output with the session's
// callbacks (every URL percent-encoded in its path and HTML-escaped in its attribute).
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "doc/docbuf.h"
#include "doc/mimetype.h"
#include "doc/dt_html.h"
#include "http/doc_links.h"
#include "http/http_session.h"
#include "mime/name_trans.h"

namespace {

// One scripted attachment: the stored name in UTF-8 and the index that appears in its URL.
struct Entry {
    std::string name;
    int32_t index;
};

// A session whose current object is of a given type, with its own item and a listing of entries.
class LinkSession : public CICHTTP {
  public:
    // The page is "/Mail/Inbox/msg1" on demo.example unless a test changes it, which is where the
    // common start of the expected URLs comes from. The Core overrides below replace the real
    // object, so the callbacks see just what the test has put into the fields.
    LinkSession() {
        snprintf(requestHost, sizeof requestHost, "demo.example");
        snprintf(curHTTPPath, sizeof curHTTPPath, "/Mail/Inbox/msg1");
        own.codePage = 65001;
    }
    uint16_t type = 8;  // a message
    std::vector<Entry> entries;
    // scratch is the one item behind the whole listing. Each call of CoreListEntry overwrites it,
    // so a caller must be done with an entry before it asks for the next.
    MLItem own, scratch;
    size_t pos = 0;
    bool hasOwn = true;
    uint16_t CoreObjectType() override { return type; }
    MLItem* CoreObjectItem() override { return hasOwn ? &own : nullptr; }
    // Walks entries with pos as the cursor. first rewinds it, so several lookups can run on one
    // session; the end of the list, or an empty list, gives 3 and leaves *item as it was.
    int32_t CoreListEntry(bool first, bool, MLItem** item) override {
        if (first) pos = 0;
        if (pos >= entries.size()) return 3;
        const Entry& e = entries[pos++];
        MLItem::Clear(&scratch);
        scratch.Index = e.index;
        scratch.codePage = 65001;
        // The name is stored with its length in the first byte and no terminator, so an entry's
        // name may have at most 255 bytes.
        scratch.name[0] = uint8_t(e.name.size());
        memcpy(scratch.name + 1, e.name.data(), e.name.size());
        *item = &scratch;
        return 0;
    }
    // Differs from the items' 65001, so a test can tell which of the two character sets was used.
    uint16_t CoreUserPrefsCharset() override { return 1252; }
};

// Runs MakeObjectURL and returns the main URL; -1 stands for no picture and no known index. The
// second URL is handed over when asked for.
std::string ObjectURL(LinkSession& s, const char* name, int32_t picture = -1, int32_t index = -1,
                      std::string* second = nullptr) {
    tObjectInfo o;
    o.name = name;
    o.dataId = picture;
    o.attachmentId = index;
    // Filled beforehand, so a call that reports success without writing anything shows up as
    // "junk".
    char url[1025] = "junk", url2[257] = "junk";
    EXPECT_EQ(MakeObjectURL(&o, &s, url, sizeof url, url2, sizeof url2), 0) << name;
    if (second) *second = url2;
    return url;
}

TEST(MakeObjectURL, AttachmentNamesArePercentEncodedInThePath) {
    struct Case {
        const char* name;
        const char* want;  // after "http://demo.example/Mail/Inbox/msg1.<index>/"
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"with space.txt", "with%20space.txt"},
        {"quote\"d.txt", "quote%22d.txt"},
        {"a<b>.txt", "a%3Cb%3E.txt"},
        {"R&D.txt", "R%26D.txt"},
        {"100%.txt", "100%25.txt"},
        {"na\xC3\xAFve.txt", "na%C3%AFve.txt"},
        {"a/b.txt", "a%2Fb.txt"},
        {"q?x=1#y.txt", "q%3Fx%3D1%23y.txt"},
        {"it's.txt", "it%27s.txt"},
    };
    LinkSession s;
    int32_t index = 3;
    // The full listing is in place before the first lookup, so every name has to be picked out
    // from among the others.
    for (const Case& c : cases) s.entries.push_back({c.name, index++});
    // Starts over at the first index, because the second loop expects the entries in the order
    // they were added.
    index = 3;
    for (const Case& c : cases) {
        const std::string want = "http://demo.example/Mail/Inbox/msg1." + std::to_string(index++) + "/" + c.want;
        EXPECT_EQ(ObjectURL(s, c.name), want) << c.name;
    }
}

TEST(MakeObjectURL, TheRecordsIndexMustCarryTheName) {
    LinkSession s;
    // Entries 1 and 5 differ in case alone. Asking for "chart.txt" with index 5 gives the stored
    // spelling CHART.TXT, while the search by name stops at entry 1.
    s.entries = {{"chart.txt", 1}, {"other.txt", 2}, {"CHART.TXT", 5}};
    // The index given names that entry (letters compared in any case)...
    EXPECT_EQ(ObjectURL(s, "chart.txt", -1, 5), "http://demo.example/Mail/Inbox/msg1.5/CHART.TXT");
    // ... one that carries another name is not taken: the first entry of the name is.
    EXPECT_EQ(ObjectURL(s, "chart.txt", -1, 2), "http://demo.example/Mail/Inbox/msg1.1/chart.txt");
}

TEST(MakeObjectURL, NothingFoundAndNoPictureIsTheEmptyIcon) {
    LinkSession s;
    s.entries = {{"a.txt", 0}};
    EXPECT_EQ(ObjectURL(s, "missing.txt"), "/Icons/0");
    // A nonzero platform type is carried along as a query argument.
    s.appPlatformType = 3;
    EXPECT_EQ(ObjectURL(s, "missing.txt"), "/Icons/0?appplatformtype=3");
}

TEST(MakeObjectURL, PicturesWithoutAnAttachmentAreAskedByNumber) {
    LinkSession s;
    std::string second;
    EXPECT_EQ(ObjectURL(s, "inline.gif", 4, -1, &second), "http://demo.example/Mail/Inbox/msg1?Action=IBPicture4");
    EXPECT_EQ(second, "http://demo.example/Mail/Inbox/msg1?Action=IBPicture4");
    s.appPlatformType = 2;
    // The URL already has a query here, so the platform type is joined with an ampersand; the
    // attachment's URL below has none and gets a question mark.
    EXPECT_EQ(ObjectURL(s, "inline.gif", 4), "http://demo.example/Mail/Inbox/msg1?Action=IBPicture4&appplatformtype=2");
    // With an attachment of the name the attachment's URL, the picture's own as the second.
    s.entries = {{"inline.gif", 7}};
    EXPECT_EQ(ObjectURL(s, "inline.gif", 4, -1, &second),
              "http://demo.example/Mail/Inbox/msg1.7/inline.gif?appplatformtype=2");
    EXPECT_EQ(second, "http://demo.example/Mail/Inbox/msg1?Action=IBPicture4&appplatformtype=2");
}

TEST(MakeObjectURL, DocumentsAreAddressedByTheirIdentifiers) {
    struct Case {
        uint16_t type;
        const char* path;
        // The two halves of the message id. The URL writes low first, each as eight hexadecimal
        // digits: 0x12AB and 7 become 000012AB-00000007.
        uint32_t low, high;
        const char* want;
    } cases[] = {
        // A document's last element becomes its id; one already an id stays.
        {22, "/Docs/Report", 0x12AB, 0x7, "http://demo.example/Docs/000012AB-00000007.0/a%20b.txt"},
        {17, "/Docs/Report", 0x12AB, 0x7, "http://demo.example/Docs/000012AB-00000007.0/a%20b.txt"},
        {14, "/Chats/Talk", 0x1, 0x2, "http://demo.example/Chats/00000001-00000002.0/a%20b.txt"},
        {22, "/Docs/I00000042", 0x12AB, 0x7, "http://demo.example/Docs/I00000042.0/a%20b.txt"},
        // A "~" element or a document without a message id gets the id appended.
        {22, "/Docs/~new", 0x12AB, 0x7, "http://demo.example/Docs/~new/000012AB-00000007.0/a%20b.txt"},
        {22, "/Docs/Draft", 0, 0, "http://demo.example/Docs/Draft/00000000-00000000.0/a%20b.txt"},
        // Other kinds keep the path.
        {8, "/Mail/Inbox/msg1", 0x12AB, 0x7, "http://demo.example/Mail/Inbox/msg1.0/a%20b.txt"},
        {2, "/Folder", 0x12AB, 0x7, "http://demo.example/Folder.0/a%20b.txt"},
    };
    for (const Case& c : cases) {
        LinkSession s;
        s.type = c.type;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", c.path);
        // The id is set in the cases for other kinds too, which shows that their paths stay
        // unchanged because of the type and not for want of an id.
        ASSERT_TRUE(MLItem::SetMessageID64(&s.own, c.low, c.high));
        // Index 0 is a real index and must appear as ".0" in the URL.
        s.entries = {{"a b.txt", 0}};
        EXPECT_EQ(ObjectURL(s, "a b.txt"), c.want) << c.type << " " << c.path;
    }
}

TEST(MakeObjectURL, TheBaseFollowsTheLoginAndTheNestedPage) {
    // One session is used throughout and the settings build on one another, so the order of the
    // steps below matters.
    LinkSession s;
    s.entries = {{"x.txt", 2}};
    s.isSecure = 1;
    // A port set on the session becomes part of the host in the URL.
    s.hostPort = 8443;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/login/Mail/m");
    // A request path's own Login segment is dropped; the session's prefix is put in its place.
    EXPECT_EQ(ObjectURL(s, "x.txt"), "https://demo.example:8443/Mail/m.2/x.txt");
    s.isUserLogin = 1;
    EXPECT_EQ(ObjectURL(s, "x.txt"), "https://demo.example:8443/Login/Mail/m.2/x.txt");
    // A nested page addresses the outer page's path, unless the current one is kept.
    snprintf(s.origHTTPPath, sizeof s.origHTTPPath, "/Outer/page");
    // From here on origHTTPPath is the base in place of curHTTPPath, until keepCurrentPath turns
    // that round.
    s.pageNesting = 1;
    EXPECT_EQ(ObjectURL(s, "x.txt"), "https://demo.example:8443/Login/Outer/page.2/x.txt");
    s.keepCurrentPath = 1;
    EXPECT_EQ(ObjectURL(s, "x.txt"), "https://demo.example:8443/Login/Mail/m.2/x.txt");
    // A request path holding characters a URL may not carry is escaped, escapes are kept.
    s.keepCurrentPath = 0;
    // The format halves the doubled percent signs, so the path holds %41 and %zz. The first is a
    // valid escape and is kept; the second is none, so its percent sign becomes %25.
    snprintf(s.origHTTPPath, sizeof s.origHTTPPath, "/a b/\"q\"/%%41/%%zz");
    EXPECT_EQ(ObjectURL(s, "x.txt"), "https://demo.example:8443/Login/a%20b/%22q%22/%41/%25zz.2/x.txt");
}

// A "MIME Types" list of two picture types; PNG's extension is ".png".
bool PictureTypes(const char* fileName, uint32_t typeCode, uint32_t, char* out, size_t size) {
    // With no file name the type code alone decides.
    if (!fileName && typeCode == 0x504E4766) return snprintf(out, size, "image/png") > 0;  // 'PNGf'
    // A missing name or one without a dot leaves dot null, and the function then answers that it
    // knows no type.
    const char* dot = fileName ? strrchr(fileName, '.') : nullptr;
    const char* type = !dot ? nullptr : strcasecmp(dot, ".bmp") == 0 ? "image/bmp" : strcasecmp(dot, ".png") == 0 ? "image/png" : nullptr;
    if (!type) return false;
    snprintf(out, size, "%s", type);
    return true;
}
// Knows PNG alone; for other types it returns false and leaves out unwritten.
bool PictureExtension(const char* type, char* out, size_t size) {
    return strcmp(type, "image/png") == 0 && snprintf(out, size, ".png") > 0;
}

TEST(MakeObjectURL, APictureTheBrowserCannotShowIsLinkedUnderTheShownFormat) {
    // The lookup and the extension hook are global, so the test puts both back at its end;
    // otherwise later tests would see this short list.
    MIMETypeLookupFn previous = SetMIMETypeLookup(PictureTypes);
    MIMEExtensionHook h;
    h.extensionFor = PictureExtension;
    SetMIMEExtensionHook(h);
    LinkSession s;
    s.reqHeaders.Set("user-agent", "Safari/605");
    s.entries = {{"chart.bmp", 3}, {"my chart.bmp", 4}, {"photo.png", 5}};
    // The path shows the format the browser will get, and src keeps the stored extension in
    // capitals, so the source can be found again. The PNG below needs no conversion and gets no
    // src.
    EXPECT_EQ(ObjectURL(s, "chart.bmp"), "http://demo.example/Mail/Inbox/msg1.3/chart.png?src=.BMP");
    EXPECT_EQ(ObjectURL(s, "my chart.bmp"), "http://demo.example/Mail/Inbox/msg1.4/my%20chart.png?src=.BMP");
    EXPECT_EQ(ObjectURL(s, "photo.png"), "http://demo.example/Mail/Inbox/msg1.5/photo.png");
    SetMIMETypeLookup(previous);
    SetMIMEExtensionHook(MIMEExtensionHook());
}

// What a browser posts back finds the entry it was made for.
std::string FoundFor(LinkSession& s, const std::string& url, int32_t* index, int32_t* result) {
    tObjectInfo o;
    // On the way in, name carries the URL; on success the entry's index is read from attachmentId
    // and its stored name from the name buffer.
    o.name = url.c_str();
    o.attachmentId = -1;
    char name[256] = "junk";
    *result = FindObjectForURL(&o, &s, name, sizeof name, nullptr, 0);
    *index = o.attachmentId;
    // A failure gives an empty string, so the "junk" in the buffer cannot be taken for a name.
    return *result == 0 ? name : "";
}

TEST(FindObjectForURL, EveryNameComesBack) {
    const char* names[] = {"plain.txt", "with space.txt", "quote\"d.txt", "a<b>.txt", "R&D.txt", "100%.txt",
                           "na\xC3\xAFve.txt", "a/b.txt", "q?x=1#y.txt", "semi;colon:=.txt"};
    LinkSession s;
    // Indexes start at 20 and follow the order of names, so found - 20 is the position in entries.
    int32_t index = 20;
    for (const char* n : names) s.entries.push_back({n, index++});
    for (const char* n : names) {
        const std::string url = ObjectURL(s, n);
        int32_t found = -1, result = -1;
        EXPECT_EQ(FoundFor(s, url, &found, &result), n) << url;
        EXPECT_EQ(result, 0) << url;
        EXPECT_EQ(s.entries[size_t(found - 20)].name, n) << url;
    }
    int32_t found = -1, result = -1;
    EXPECT_EQ(FoundFor(s, "http://demo.example/Mail/Inbox/msg1.3/other.txt", &found, &result), "");
    EXPECT_EQ(result, 4920);
    // A miss leaves attachmentId at -1, as FoundFor set it.
    EXPECT_EQ(found, -1);
    // A session with no attachments gives the same result as one where the name is not found.
    LinkSession empty;
    EXPECT_EQ(FoundFor(empty, "http://demo.example/Mail/Inbox/msg1.3/plain.txt", &found, &result), "");
    EXPECT_EQ(result, 4920);
    char name[8];
    EXPECT_EQ(FindObjectForURL(nullptr, &s, name, sizeof name, nullptr, 0), 4910);
    tObjectInfo o;
    EXPECT_EQ(FindObjectForURL(&o, &s, name, sizeof name, nullptr, 0), 4910);  // no name
}

TEST(FindObjectForURL, AConvertedPictureComesBackByItsSourceExtension) {
    MIMETypeLookupFn previous = SetMIMETypeLookup(PictureTypes);
    MIMEExtensionHook h;
    h.extensionFor = PictureExtension;
    SetMIMEExtensionHook(h);
    LinkSession s;
    s.reqHeaders.Set("user-agent", "Safari/605");
    // Entry 1 is really called chart.png, the name the converted picture's URL shows. The src
    // argument has to lead to chart.bmp at index 3 instead.
    s.entries = {{"chart.png", 1}, {"chart.bmp", 3}, {"scan.pict", 4}};
    const std::string bmp = ObjectURL(s, "chart.bmp");
    ASSERT_EQ(bmp, "http://demo.example/Mail/Inbox/msg1.3/chart.png?src=.BMP");
    int32_t found = -1, result = -1;
    EXPECT_EQ(FoundFor(s, bmp, &found, &result), "chart.bmp");
    EXPECT_EQ(found, 3);
    // Three characters of the source extension: ".PIC" names no entry, the PICT does not come back.
    int32_t pictIndex = -1;
    EXPECT_EQ(FoundFor(s, "http://demo.example/Mail/Inbox/msg1.4/scan.png?src=.PICT", &pictIndex, &result), "");
    EXPECT_EQ(result, 4920);
    SetMIMETypeLookup(previous);
    SetMIMEExtensionHook(MIMEExtensionHook());
}

TEST(MakeObjectURL, MissingArgumentsAreRefused) {
    LinkSession s;
    tObjectInfo o;
    o.name = "a";
    char url[64];
    // Each call leaves out one thing: the record, the session, the buffer, then its size. The
    // second buffer is optional and may be null in a call that succeeds, as the next test shows.
    EXPECT_EQ(MakeObjectURL(nullptr, &s, url, sizeof url, nullptr, 0), 4910);
    EXPECT_EQ(MakeObjectURL(&o, nullptr, url, sizeof url, nullptr, 0), 4910);
    EXPECT_EQ(MakeObjectURL(&o, &s, nullptr, sizeof url, nullptr, 0), 4910);
    EXPECT_EQ(MakeObjectURL(&o, &s, url, 0, nullptr, 0), 4910);
}

TEST(MakeObjectURL, ALongNameIsCutOnAWholeEscape) {
    LinkSession s;
    const std::string name(200, ' ');  // 600 characters escaped
    s.entries = {{name, 1}};
    tObjectInfo o;
    o.name = name.c_str();
    char url[100];
    ASSERT_EQ(MakeObjectURL(&o, &s, url, sizeof url, nullptr, 0), 0);
    // The URL's start up to the name takes 38 characters, leaving 61 of the 99. Twenty escapes of
    // three fit, so the result has 98; a cut in the middle of an escape would leave a broken one.
    const std::string got = url;
    ASSERT_LE(got.size(), 99u);
    ASSERT_GE(got.size(), 96u);
    const size_t last = got.rfind('%');
    EXPECT_EQ(got.size() - last, 3u) << got;
}

TEST(MakeAbsoluteLink, LinksOfADocumentBeingSent) {
    struct Case {
        const char* link;
        // secure chooses the scheme that is put before a link without one, and userLogin adds the
        // Login segment to local links.
        int secure, userLogin;
        // The page the document is on. A leading __WWW segment is carried over to a local link if
        // more path follows it; "/__WWW" or "/Login" by itself adds nothing.
        const char* path;
        const char* want;
    } cases[] = {
        {"www.example.org/a", 0, 0, "/x", "http://www.example.org/a"},
        {"WWW.example.org", 1, 0, "/x", "https://WWW.example.org"},
        {"  /Docs/a b  ", 0, 0, "/x", "http://demo.example/Docs/a%20b"},
        {"/Docs/a", 0, 1, "/x", "http://demo.example/Login/Docs/a"},
        {"/Docs/a", 0, 0, "/__WWW/site/page", "http://demo.example/__WWW/Docs/a"},
        {"/Docs/a", 0, 0, "/__WWW", "http://demo.example/Docs/a"},
        {"/Docs/a", 0, 0, "/Login", "http://demo.example/Docs/a"},
        {"http://example.org/?a=1&b=2#c", 0, 0, "/x", "http://example.org/?a=1&b=2#c"},
        {"http://example.org/\"><script>", 0, 0, "/x", "http://example.org/%22%3E%3Cscript%3E"},
        {"mailto:someone@example.org", 0, 0, "/x", "mailto:someone@example.org"},
        {"/caf\xC3\xA9 100%", 0, 0, "/x", "http://demo.example/caf%C3%A9%20100%25"},
        {"", 0, 0, "/x", ""},
    };
    for (const Case& c : cases) {
        LinkSession s;
        s.isSecure = c.secure;
        s.isUserLogin = c.userLogin;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", c.path);
        // The case of an empty link depends on this filling: the function has to write an empty
        // string and not leave the buffer as it is.
        char out[1024] = "junk";
        ASSERT_EQ(MakeAbsoluteLink(c.link, &s, out, sizeof out), 0) << c.link;
        EXPECT_STREQ(out, c.want) << c.link;
    }
    LinkSession s;
    // Small on purpose: the calls below are refused before a link is made.
    char out[8];
    EXPECT_EQ(MakeAbsoluteLink(nullptr, &s, out, sizeof out), 4910);
    EXPECT_EQ(MakeAbsoluteLink("/a", nullptr, out, sizeof out), 4910);
    EXPECT_EQ(MakeAbsoluteLink("/a", &s, nullptr, sizeof out), 4910);
}

TEST(MakeLocalLink, LinksOfHTMLPostedBack) {
    struct Case {
        const char* link;
        // The page the HTML belongs to; relative links are resolved from its folder. From
        // "/a/b/z", "../x" goes up from "/a/b/" and becomes "/a/x", and a full URL into "/a/b/" is
        // shortened to the bare name.
        const char* page;
        int secure;
        const char* want;
    } cases[] = {
        {"../x", "/a/b/z", 0, "/a/x"},
        {"../../x", "/a/b/z", 0, "/x"},
        {"./y", "/a/b/z", 0, "y"},
        {"plain name", "/a/b/z", 0, "plain%20name"},
        {"http://demo.example/a/b/c.htm", "/a/b/z", 0, "c.htm"},
        {"http://demo.example/other/c.htm", "/a/b/z", 0, "/other/c.htm"},
        {"http://demo.example.evil/a/b/c", "/a/b/z", 0, "http://demo.example.evil/a/b/c"},
        {"https://elsewhere.org/x y", "/a/b/z", 0, "https://elsewhere.org/x%20y"},
        {"demo.example/q", "/a/b/z", 0, "/q"},
        {"www.other.org/p", "/a/b/z", 0, "http://www.other.org/p"},
        {"www.other.org/p", "/a/b/z", 1, "https://www.other.org/p"},
        {"/Login/a/b/k", "/a/b/z", 0, "k"},
        {"/a/b/\"<k>\"", "/a/b/z", 0, "%22%3Ck%3E%22"},
        {"/a/b/caf\xE9", "/a/b/z", 0, "caf%C3%A9"},
    };
    for (const Case& c : cases) {
        LinkSession s;
        s.isSecure = c.secure;
        snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "%s", c.page);
        // Without an own item, the character set this session class offers is the preferences'
        // 1252. There the byte E9 is an e with an acute accent, which is C3 A9 in UTF-8.
        s.hasOwn = false;
        char out[1024] = "junk";
        ASSERT_EQ(MakeLocalLink(c.link, &s, out, sizeof out), 0) << c.link;
        EXPECT_STREQ(out, c.want) << c.link << " from " << c.page;
    }
}

TEST(MakeLocalLink, AMarkerOfTheCurrentObjectKeepsJustTheMarker) {
    LinkSession s;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Docs/page");
    // The number that "#4660" in a link has to match for the link to mean the current object.
    ASSERT_TRUE(MLItem::SetFieldLong(&s.own, 40, 4660));
    // The marker form writes the second value first, 00000022-00000011, the other way round from
    // the identifiers in attachment URLs.
    ASSERT_TRUE(MLItem::SetMessageID64(&s.own, 0x11, 0x22));
    struct Case {
        const char* link;
        const char* want;
    } cases[] = {
        {"#4660#top", "#top"},
        {"%234660#top", "#top"},
        {"#$00000022-00000011#sec", "#sec"},
        {"#4661#top", "#4661#top"},    // another object
        {"#4660.1#top", "#4660.1#top"},  // an attachment of it
        {"#4660/x#top", "#4660/x#top"},  // something below it
    };
    for (const Case& c : cases) {
        char out[256] = "junk";
        ASSERT_EQ(MakeLocalLink(c.link, &s, out, sizeof out), 0);
        EXPECT_STREQ(out, c.want) << c.link;
    }
}

// Out is three quarters of the size, rounded; in is four thirds, cut. Size 0 is taken as 10 before
// that: 7.5 gives 8 and 13.33 gives 13. Both columns start from the same size, so in is not the
// way back from out.
TEST(FontSizes, ScaledForBrowsersUnlessLegacy) {
    struct Case {
        int16_t size;
        int legacy;
        const char* agent;
        int16_t out, in;
    } cases[] = {
        {12, 0, "Mozilla/5.0", 9, 16},
        {13, 0, "Mozilla/5.0", 10, 17},  // 9.75 rounds up; 17.33 is cut
        {2, 0, "Mozilla/5.0", 2, 2},     // 1.5 rounds up
        {1, 0, "Mozilla/5.0", 1, 1},     // 0.75 rounds up
        {0, 0, "Mozilla/5.0", 8, 13},    // 0 is 10 first
        {12, 1, "Mozilla/5.0", 12, 12},
        {0, 1, "Mozilla/5.0", 10, 10},
        {12, 0, nullptr, 12, 12},
        {12, 0, "", 12, 12},
    };
    for (const Case& c : cases) {
        LinkSession s;
        s.settings.legacyBodyFontSize = c.legacy;
        // A null agent leaves the header unset, a different case from an empty one; both turn
        // scaling off.
        if (c.agent) s.reqHeaders.Set("User-Agent", c.agent);
        EXPECT_EQ(ScaleFontSizeForBrowser(c.size, &s), c.out) << c.size << " " << c.legacy;
        EXPECT_EQ(UnscaleFontSizeForBrowser(c.size, &s), c.in) << c.size << " " << c.legacy;
    }
}

// Collects a translator's output in memory. Write appends, because the output may come in several
// pieces, and IDocBuf clears what an earlier run left.
class StringSink : public CDocBuf {
  public:
    DocStatus IDocBuf() override {
        text.clear();
        return 0;
    }
    DocStatus Write(const void* data, uint64_t len) override {
        text.append(static_cast<const char*>(data), len);
        return 0;
    }
    std::string text;
};

TEST(DocLinks, TheHTMLWriterGetsSafeAttributes) {
    LinkSession s;
    s.entries = {{"R&D <1>\".txt", 4}};
    CDTTextHTML w;
    w.SetNested(3);
    w.SetSrcCharSet(65001);
    w.SetDstCharSet(65001);
    // The callbacks are in place before the translator is started and writes its first output.
    HTTPSetOutgoingDocCallbacks(&w, &s);
    StringSink sink;
    ASSERT_EQ(w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr), 0);
    w.Link(0, "/R&D \"x\"<y>", nullptr, nullptr, 0);
    const std::string text = "link";
    (void)w.Body(text.data(), text.size());
    tObjectInfo o;
    o.name = "R&D <1>\".txt";
    // A picture number is given as well, but an attachment of that name exists, so the link
    // expected below is the attachment's.
    o.dataId = 2;
    s.appPlatformType = 1;
    EXPECT_EQ(w.Object(o), 0);
    (void)w.Body(nullptr, 0);
    const std::string& out = sink.text;
    // The ampersand of a link is legal in its path, so it stays and is escaped for HTML alone. In
    // an attachment's name, below, it is data and becomes %26.
    EXPECT_NE(out.find("href=\"http://demo.example/R&amp;D%20%22x%22%3Cy%3E\""), std::string::npos) << out;
    EXPECT_NE(out.find("href=\"http://demo.example/Mail/Inbox/msg1.4/R%26D%20%3C1%3E%22.txt?appplatformtype=1\""),
              std::string::npos)
        << out;
    // No stored text reaches an attribute unescaped.
    EXPECT_EQ(out.find("<y>"), std::string::npos) << out;
    EXPECT_EQ(out.find("<1>"), std::string::npos) << out;
}

TEST(DocLinks, TheIncomingSetMakesLinksLocal) {
    LinkSession s;
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/a/b/z");
    s.reqHeaders.Set("User-Agent", "Mozilla/5.0");
    CDTTextHTML w;
    HTTPSetIncomingDocCallbacks(&w, &s);
    ASSERT_NE(w.FontSizeCallback(), nullptr);
    // The incoming set scales the other way: 9 * 4 / 3 = 12, which undoes the 12 to 9 of the
    // outgoing direction. The user pointer goes along because the callback needs its session.
    EXPECT_EQ(w.FontSizeCallback()(9, w.FontSizeUser()), 12);
}

// A listing page of attachments whose stored names hold every character that matters, read back
// as a browser reads it: Python's HTML parser takes the attributes (entities decoded) and
// urllib.parse splits and unescapes each URL; every link must come back to its item and name.
TEST(DocLinks, AListingPageReadsBackAsItsNames) {
    const std::vector<std::string> names = {
        "plain.txt", "with space.txt", "quote\"d.txt", "a<b>.txt", "R&D.txt", "100%.txt",
        "na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC.txt", "a/b.txt", "q?x=1#y.txt", "it's.txt", "semi;colon:=.txt", "+plus+.txt",
    };
    LinkSession s;
    s.appPlatformType = 4;  // a second argument after the name
    // The reader checks these indexes too, so the name file below must number the names from 10 in
    // the same order.
    for (size_t i = 0; i < names.size(); i++) s.entries.push_back({names[i], int32_t(10 + i)});
    CDTTextHTML w;
    w.SetNested(3);
    w.SetSrcCharSet(65001);
    w.SetDstCharSet(65001);
    HTTPSetOutgoingDocCallbacks(&w, &s);
    StringSink sink;
    ASSERT_EQ(w.IOutboundTranslator(&sink, nullptr, nullptr, nullptr), 0);
    for (const std::string& n : names) {
        tObjectInfo o;
        o.name = n.c_str();
        ASSERT_EQ(w.Object(o), 0) << n;
        (void)w.Body("\n", 1);
    }
    (void)w.Body(nullptr, 0);

    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/doclinks_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string page = std::string(folder) + "/listing.html", want = std::string(folder) + "/names.txt";
    // The stream is a temporary and is closed at the end of the statement, so the page is complete
    // on disk before Python opens it.
    std::ofstream(page, std::ios::binary) << "<html><head><meta charset=\"utf-8\"></head><body>\n" << sink.text
                                          << "</body></html>\n";
    {
        // The block closes the list before the reader runs. Lines are split at the first tab, so a
        // name may hold any character but a line end.
        std::ofstream list(want, std::ios::binary);
        for (size_t i = 0; i < names.size(); i++) list << (10 + i) << "\t" << names[i] << "\n";
    }
    // The script stops at the first failed assert with a nonzero exit code. It undoes percent
    // escapes without turning plus signs into blanks, which "+plus+.txt" relies on.
    static const char kReader[] = R"PY(
import sys, urllib.parse
from html.parser import HTMLParser
hrefs = []
class P(HTMLParser):
    def handle_starttag(self, tag, attrs):
        if tag == "a":
            hrefs.append(dict(attrs)["href"])
P().feed(open(sys.argv[1], encoding="utf-8").read())
want = [l.rstrip("\n").split("\t", 1) for l in open(sys.argv[2], encoding="utf-8")]
assert len(hrefs) == len(want), (hrefs, want)
for href, (index, name) in zip(hrefs, want):
    u = urllib.parse.urlsplit(href)
    assert (u.scheme, u.netloc) == ("http", "demo.example"), href
    assert u.query == "appplatformtype=4" and not u.fragment, href
    parts = u.path.split("/")
    assert parts[:-1] == ["", "Mail", "Inbox", "msg1." + index], href
    got = urllib.parse.unquote(parts[-1], encoding="utf-8", errors="strict")
    assert got == name, (href, got, name)
print("ok", len(hrefs))
)PY";
    const std::string script = std::string(folder) + "/read.py";
    std::ofstream(script) << kReader;
    // Errors are sent to the same pipe, so a failed assert appears in the test's message.
    const std::string cmd = "python3 " + script + " " + page + " " + want + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // Closing the pipe waits for the script and gives its exit status, which is 0 if all the
    // asserts held.
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << out << sink.text;
    // The count guards against a script that ran but looked at too few links.
    EXPECT_EQ(out, "ok " + std::to_string(names.size()) + "\n") << out;
    // ZR_TEST_KEEP_PAGE names a file to keep the page in, for a look in a browser.
    if (const char* keep = getenv("ZR_TEST_KEEP_PAGE")) std::ofstream(keep, std::ios::binary) << std::ifstream(page).rdbuf();
    // The folder goes last, after the page may have been copied from it.
    EXPECT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
}

}  // namespace
