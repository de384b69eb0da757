// HTML tag attribute lists and the rewriting of img sources that name attached pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/bodypart.h"
#include "mime/html_attrs.h"

namespace {

// An owned copy of one parsed attribute. hasValue keeps a bare name such as ismap apart from an
// empty value such as ALT=''.
struct Attr {
    std::string name;
    bool hasValue;
    std::string value;
    char quote;
};

std::vector<Attr> ParseAll(const std::string& s, int32_t* status) {
    // The list is read through its linked nodes, so everything is copied into r before Clear;
    // whatever the list still holds after a failed parse would be returned as well.
    tHTMLAttrList l;
    *status = l.Parse(s.data(), s.data() + s.size());
    std::vector<Attr> r;
    // A std::string cannot be built from a null pointer, so a missing value becomes "" and
    // hasValue records the difference.
    for (tHTMLAttr* a = l.head; a; a = a->next) r.push_back({a->name, a->value != nullptr, a->value ? a->value : "", a->quote});
    l.Clear();
    EXPECT_EQ(l.head, nullptr);
    return r;
}

// The Content-ID of a picture as its part carries it (without the angle brackets).
std::string ContentID(const std::string& name, const char* domain) {
    // The zeroed buffer yields an empty string if nothing is written into it, which the caller can
    // test for.
    char b[256] = {0};
    MakeContentID(name.c_str(), domain, b, sizeof b);
    return b;
}

void AddPicture(CAttList& list, const std::string& name, int32_t index) {
    auto* m = new MLItem();
    m->Index = index;
    // The name is stored with a length byte in front, so it may have at most 255 bytes: photo.jpg
    // becomes a 9 followed by its 9 characters.
    std::vector<uint8_t> nm(1, uint8_t(name.size()));
    nm.insert(nm.end(), name.begin(), name.end());
    MLItem::SetFieldData(m, 8010, 0, nm.data(), uint32_t(nm.size()));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(list.Add(m));
}

}  // namespace

TEST(HTMLAttrList, ParsesNamesValuesAndQuotes) {
    struct Case {
        const char* text;
        int32_t status;
        std::vector<Attr> attrs;
    };
    // A value without quotes, and a name without a value, both report '"' as their quote. Blanks
    // at the end of a quoted value are dropped and lone slashes are skipped. Both malformed texts
    // expect an empty list, so a failed parse hands back no attributes.
    const std::vector<Case> cases = {
        {" src=\"a.png\" alt='My photo'", 0, {{"src", true, "a.png", '"'}, {"alt", true, "My photo", '\''}}},
        {"width=10 ismap  v:shapes = \"x y  \"", 0,
         {{"width", true, "10", '"'}, {"ismap", false, "", '"'}, {"v:shapes", true, "x y", '"'}}},
        {"\tALT=''\nSRC=x", 0, {{"ALT", true, "", '\''}, {"SRC", true, "x", '"'}}},
        {" / border=0 /", 0, {{"border", true, "0", '"'}}},
        {"", 0, {}},
        {"src=\"never closed", -1, {}},
        {"\"quoted\"=x", -1, {}},
    };
    for (const Case& c : cases) {
        int32_t st = 9;
        std::vector<Attr> got = ParseAll(c.text, &st);
        EXPECT_EQ(st, c.status) << c.text;
        // Equal sizes are required before the loop indexes both vectors.
        ASSERT_EQ(got.size(), c.attrs.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].name, c.attrs[i].name) << c.text;
            if (c.status == 0) {
                EXPECT_EQ(got[i].hasValue, c.attrs[i].hasValue) << c.text;
                EXPECT_EQ(got[i].value, c.attrs[i].value) << c.text;
                EXPECT_EQ(got[i].quote, c.attrs[i].quote) << c.text;
            }
        }
    }
}

TEST(ImageSources, NamesFromEveryFormOfSource) {
    // A path under /MGP/, in either case, gives its last component. Otherwise the part after the
    // slash counts only when the first component has a '-' ahead of its '.', as in
    // obj-12.att/logo.png. The rest come back whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/MGP/123/photo.jpg", "photo.jpg"},
        {"/mgp/9/8/deep.gif", "deep.gif"},
        {"obj-12.att/logo.png", "logo.png"},
        {"a.b-c/d.png", "a.b-c/d.png"},   // the '.' comes before the '-'
        {"photo.jpg", "photo.jpg"},
        {"http://example.test/x.png", "http://example.test/x.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(ImageNameOfSource(c.first), c.second) << c.first;
}

TEST(ImageSources, TagsNamingAttachedPicturesGetContentIDs) {
    const char* domain = "mail.example.test";
    CAttList list;
    AddPicture(list, "photo.jpg", 1);
    AddPicture(list, "logo.png", 2);
    // The expected ids come from MakeContentID itself, so the test checks that the rewriting uses
    // the same id for a name, not what the id looks like.
    const std::string photo = ContentID("photo.jpg", domain), logo = ContentID("logo.png", domain);
    ASSERT_FALSE(photo.empty());
    const std::string longSrc(4000, 'u');
    struct Case {
        const char* what;
        std::string in, out;
    };
    // A rewritten tag gets double quotes around bare values (width=3 becomes width="3") and around
    // a replaced source, while an untouched alt='My photo' keeps its own. A double quote inside a
    // bare value must become &quot;, or it would end the new value early.
    const std::vector<Case> cases = {
        {"src and alt", "<p><img src=\"photo.jpg\" alt='My photo'></p>",
         "<p><img src=\"cid:" + photo + "\" alt='My photo'></p>"},
        {"capitals, /MGP/ path and ' />'", "<IMG SRC=\"/MGP/123/photo.jpg\" />", "<IMG SRC=\"cid:" + photo + "\" />"},
        {"'/>' without a space", "<img src=logo.png/>", "<img src=\"cid:" + logo + "\"/>"},
        {"unknown picture keeps its value", "<img src=\"other.gif\" width=3>", "<img src=\"other.gif\" width=\"3\">"},
        {"two tags and text between", "a<img src=photo.jpg>b<IMG\tx><img alt=z src=logo.png>c",
         "a<img src=\"cid:" + photo + "\">b<IMG\tx><img alt=\"z\" src=\"cid:" + logo + "\">c"},
        {"no closing '>' is copied once", "x<img src=\"photo.jpg\" y", "x<img src=\"photo.jpg\" y"},
        {"after a closed tag, an open one", "<img src=photo.jpg> and <img src=", "<img src=\"cid:" + photo + "\"> and <img src="},
        {"4,000-character source kept whole", "<img src=\"" + longSrc + "\">", "<img src=\"" + longSrc + "\">"},
        {"attribute without value", "<img ismap src='logo.png'>", "<img ismap src=\"cid:" + logo + "\">"},
        {"a bare value holding a quote", "<img alt=a\"b src=q.png>", "<img alt=\"a&quot;b\" src=\"q.png\">"},
        {"no img at all", "<p>plain</p>", "<p>plain</p>"},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        EXPECT_EQ(RewriteImageSources(&t, &list, domain), 0) << c.what;
        EXPECT_EQ(t, c.out) << c.what;
    }
    // A malformed attribute list leaves the text as it was.
    std::string bad = "<img src=photo.jpg><img \"x\"=1>";
    EXPECT_EQ(RewriteImageSources(&bad, &list, domain), -1);
    // The first tag names an attached picture and parses well, yet it too is unchanged: the text
    // is replaced only when every tag has been read.
    EXPECT_EQ(bad, "<img src=photo.jpg><img \"x\"=1>");
    EXPECT_EQ(RewriteImageSources(nullptr, &list, domain), 0);
}
