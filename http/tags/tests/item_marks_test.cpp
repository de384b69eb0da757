// Every item-data keyword over items of every object type: the text stays within the tag's result
// and is safe HTML wherever it is not a script string; cut texts never end inside a character or
// an entity. Then the markers, icons, name attributes, positions, client ids, the recipient and
// directory names and the folder-path link, each as a table that prints its failing row.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/obj_address.h"
#include "http/http_resources.h"
#include "http/image_formats.h"
#include "http/object_cache.h"
#include "http/resources/resource_files.h"
#include "http/tags/icon_values.h"
#include "http/tags/object_paths.h"
#include "http/tags/tag_encode.h"
#include "http/tags/tag_run.h"
#include "tag_items.h"
#include "zp/zp_endian.h"
#include "image/cdibmp.h"
#include "image/imagelib.h"
#include "../../resources/tests/resource_fixture.h"

namespace {

using tagtest::Item;

// The entities a safe text may hold.
const char* const kEntities[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&#39;", "&nbsp;"};

// text with its entities read back; false when an "&" opens none of them.
bool Decode(const std::string& text, std::string* out) {
    // The output starts empty and grows as the text is read, so after a false result it holds only
    // what stood before the "&" that failed.
    out->clear();
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            *out += text[i++];
            continue;
        }
        bool known = false;
        for (size_t k = 0; k < std::size(kEntities); k++) {
            const char* e = kEntities[k];
            // The compare covers at most the bytes that are left, so an entity cut off at the end
            // of the text, such as "&am", matches nothing and makes the result false.
            if (text.compare(i, strlen(e), e) == 0) {
                // The characters stand in the same order as kEntities and are found by the same
                // index, so an entity added there needs its character here at the same place.
                // "&nbsp;" reads back as an ordinary space.
                static const char kPlain[] = {'<', '>', '&', '"', '\'', ' '};
                *out += kPlain[k];
                i += strlen(e);
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    return true;
}

// Checks the shape only: a lead byte must be followed by as many continuation bytes as it
// announces. An empty text passes.
bool ValidUTF8(const std::string& t) {
    for (size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        // The lead byte gives the length: C3 announces 2 bytes, E6 announces 3. A continuation
        // byte (80 to BF) in the lead place gives 0 and fails, which is how a text that starts in
        // the middle of a character is found.
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A character whose last bytes were cut away fails here before the loop below could read
        // past the end: C3 as the last byte has n = 2 but only one byte left.
        if (!n || i + n > t.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// What is left of html once the markup the columns write is taken out: decoration, links and
// images, whose attribute values must themselves be safe. Empty and a reason when it is unsafe.
std::string Unsafe(const std::string& html) {
    // Only these exact spellings count as decoration. A tag with attributes is read by the branch
    // further down, and a tag known to neither stays in the text, where its "<" is reported.
    static const char* const kMarks[] = {"<b>", "</b>", "<i>", "</i>", "<u>", "</u>", "</a>"};
    std::string text;
    for (size_t i = 0; i < html.size();) {
        bool mark = false;
        for (const char* m : kMarks)
            if (html.compare(i, strlen(m), m) == 0) {
                i += strlen(m);
                mark = true;
                break;
            }
        if (mark) continue;
        if (html.compare(i, 3, "<a ") == 0 || html.compare(i, 5, "<img ") == 0) {
            // Attributes in double quotes, no "<" or ">" inside them.
            size_t j = html.find(' ', i) + 1;
            // Walks to the end of the tag. Quoted values are jumped over as a whole, so a "/" or
            // ">" inside quotes is not taken for the end; unquoted attributes such as class=x are
            // passed one byte at a time.
            while (j < html.size() && html[j] != '>' && html.compare(j, 2, "/>") != 0) {
                if (html[j] == '"') {
                    size_t close = html.find('"', j + 1);
                    if (close == std::string::npos) return "an attribute without its closing quote";
                    std::string value;
                    // Only the success of the decoding counts, the decoded value is not used. The
                    // quotes themselves are left out of the piece that is decoded.
                    if (!Decode(html.substr(j + 1, close - j - 1), &value)) return "an attribute with a bare &";
                    // Finds the first "<" or ">" after the opening quote, wherever it is, and
                    // objects only when it lies before the closing quote. When there is none the
                    // result is npos, which is larger than any position, so the value passes.
                    if (html.find_first_of("<>", j + 1) < close) return "an attribute with < or >";
                    j = close + 1;
                } else if (html[j] == '<') {
                    return "a tag inside a tag";
                } else {
                    j++;
                }
            }
            if (j >= html.size()) return "a tag without its end";
            // Steps over ">" as one byte or "/>" as two, so that nothing of the tag reaches the
            // text checked at the end.
            i = j + (html[j] == '>' ? 1 : 2);
            continue;
        }
        // Everything that was not recognised as markup is collected, and the checks after the loop
        // judge it as one text.
        text += html[i++];
    }
    // A quote is refused as well as the angle brackets, because the same text may also be placed
    // inside an attribute.
    if (text.find_first_of("<>\"") != std::string::npos) return "a raw < > or \" in the text: " + text.substr(0, 80);
    std::string decoded;
    if (!Decode(text, &decoded)) return "an & that opens no entity: " + text.substr(0, 80);
    // Runs over the whole output and not only the collected text, so a character cut in half
    // inside an attribute is found too.
    if (!ValidUTF8(html)) return "half a character";
    return "";
}

// Each name must be known to LookupItemDataKind: the test below stops at the first one that is
// not, with the name in its message.
const char* const kKeywords[] = {
    "Group", "ObjType", "SubType", "Date", "Status", "Location", "Icon", "Size", "Name", "Subject", "Flag",
    "Attach", "ThreadID", "MessageID", "SysID", "Title", "InFolder", "Expiry", "Options", "EndTime", "Charset",
    "UID", "NmAttrs1", "NmAttrs2", "UserClass", "Select", "FormID", "What", "NameAndObjType", "ObjectList",
    "ColorSort", "Approve", "OnlineStatus", "PersonalMessage", "UpdatePersonalMessage", "SubscriberCount",
    "PostCount", "HitCount", "SyncID1", "Categories", "Keywords", "FileType", "FileCreator", "Rights",
    "FormTimeZone", "CalculatedTimeZone", "LastSyncTime", "ForegroundColor", "BackgroundColor", "ItemView",
    "ModelAs", "Preview", "ReadOnly", "AttSumm", "Alias", "SyncID2", "SyncID3", "SyncID4", "SyncID5", "ItemFID",
    "Author", "ItemOptions", "QuickContact", "WebDAVProperties", "WebDAVLockData", "Version", "ReplyObjType",
    "LinkType", "UploadDate", "CreateDate", "DataForkSize", "ResForkSize", "UserRating", "CreatorCID", "Tags",
    "WikiOptions", "SearchHitCID", "SearchHitParentName", "SearchHitParentUserClass", "ParentSubtype",
    "ConferenceCID", "ConferenceSubscribers", "ConferencePosts", "XUID", "ParentXUID", "SourceRepository",
    "RepositoryLocation", "RespositorySignature", "ConferenceHits", "UpdateModDate", "RepositoryVersion",
    "SubForm", "NumPages", "MIMEType", "AppName", "AppCapabilities", "AppFolderSubType", "FormLanguage",
    "MGXIMClientIDs", "MGXIMNames", "GreetingStatus"};

// Formats that put the text into a page (no script strings, no literal forms).
const char* const kPageFormats[] = {
    nullptr, "", "STRING", "HTML", "HREF", "HREF,target=_blank,class=\"x\"", "CLIP.1", "CLIP.7", "CLIP.2047",
    "ALT", "PATH", "URL", "ICON", "ICONSMALLHTML", "SMALLDEFHTML", "ABSOLUTEHREF", "STATEICONHTML", "RECIPNAME",
    "DIRNAMEHREF", "DIRNAME", "ADDRESS", "ATTACH[0]", "ATTACH[0].EXT", "1.ALT", "INDEX[0]", "LIST", "RESSTR",
    "NUMBER", "HEX", "LENGTH", "EXISTS", "Bogus<script>"};

// Adds whole units until the length is reached, so the result can be longer than asked: 65536 with
// a unit of 6 bytes gives 10923 units, 65538 bytes. The unit must not be empty, or the loop would
// not end.
std::string Text(int length, const std::string& unit) {
    std::string t;
    while (t.size() < size_t(length)) t += unit;
    return t;
}

// Stores the text with its length in the first byte. One byte counts to 255 at most, so both the
// count and the text are limited to that; the limit is in bytes and pays no regard to characters.
void PutText(MLItem* item, uint16_t id, const std::string& text) {
    std::string counted = std::string(1, char(std::min<size_t>(text.size(), 255))) + text.substr(0, 255);
    MLItem::SetFieldData(item, id, 0, counted.data(), counted.size());
}

// Gives each test a new session with a known server id, and a shortcut to the text of one
// item-data kind.
class Marks : public ::testing::Test {
  protected:
    void SetUp() override {
        SetObjIDServerSiteSource([]() { return 0x10u; });
        CacheLocalServerID(s);
    }
    // The source is set by a free function and not on the session, so it would outlive the test if
    // it were not taken away here.
    void TearDown() override { SetObjIDServerSiteSource(nullptr); }
    std::string Data(const MLItem& item, int32_t kind, const char* format) {
        // A null result becomes a readable text, because building a std::string from a null
        // pointer is undefined; a table row then fails with "(null)" and the rows after it still
        // run.
        const char* text = GetMLItemData(s, &item, kind, format);
        return text ? text : "(null)";
    }
    CICHTTP s;
};

TEST_F(Marks, EveryKeywordOverItemsOfEveryTypeIsBoundedAndSafe) {
    // Holds a tag, both kinds of quotes, a bare "&" and characters of two and three bytes, so one
    // string tries every kind of character that the checks above look for.
    const std::string hostile = "<script>\"a\" & 'b' \xC3\xA9\xE6\xBC\xA2 </script>";
    const std::string subject = Text(65536, "&<\xE6\xBC\xA2\"");
    std::vector<MLItem> items;
    for (int type = 0; type <= 40; type++) {
        MLItem it = Item(hostile, uint8_t(type), {0x1A, 0x10, 0x1C, 0x1A});
        it.typeBlock[0] = uint8_t(type);
        // Field 9 gets 65538 bytes, more than a tag result holds, so its output has to be cut, and
        // nearly every possible cut lies next to an entity or inside a three-byte character.
        MLItem::SetFieldData(&it, 9, 0, subject.data(), subject.size());
        // Odd types have no size at all and even types the largest signed 64-bit value, whose 19
        // digits are the longest number a size can print here.
        it.size = type % 2 ? 0 : 0x7FFFFFFFFFFFFFFFull;
        // Types divisible by 3 have no status bit and the others have all sixteen set, so markers
        // and decoration are met both absent and all at once.
        MLItem::SetStatus(&it, type % 3 ? 0xFFFF : 0);
        it.userClass = uint16_t(type);
        tagtest::AddFolderNames(&it, {hostile, "b&c"});
        for (uint16_t id : {8082, 8090, 8021, 8107, 8124, 8074, 8130}) PutText(&it, id, hostile);
        MLItem::SetFieldLong(&it, 35, type % 3 ? 2 : 1);
        items.push_back(it);
    }
    MLItem directory = Item(hostile, 21);
    // This bit is what the failure message below reports as a directory entry. The same type 21
    // also occurs in the loop above without it.
    directory.itemFlags = 0x2;
    // On a little-endian machine the bytes in memory are 00 01 C0 00: class 1 in the second byte,
    // and logged on and cloaked in the third, the same layout as the attrs2 arrays of the later
    // tests.
    directory.status = 0x00C00100u;
    items.push_back(directory);
    s.isUserLogin = 1;
    for (const char* keyword : kKeywords) {
        int32_t kind = 0;
        // Has to stop the test: after a failed lookup kind would still be 0, and the rows would be
        // about another kind than the keyword they name.
        ASSERT_TRUE(LookupItemDataKind(keyword, &kind)) << keyword;
        for (const MLItem& item : items) {
            for (const char* format : kPageFormats) {
                // The charset is put back after each call, so a change made while one row is
                // formatted cannot alter the rows that follow.
                const uint16_t saved = s.outputCharset;
                const char* text = GetMLItemData(s, &item, kind, format);
                s.outputCharset = saved;
                const std::string row = std::string(keyword) + " type " + std::to_string(item.ObjType) +
                                        (item.itemFlags & 2 ? " (directory entry)" : "") + " format " +
                                        (format ? format : "(none)");
                // Must come before the string is built from the pointer, and must be an ASSERT,
                // since the next line cannot run with null.
                ASSERT_NE(text, nullptr) << row;
                const std::string t = text;
                // One byte of the result buffer belongs to the terminating zero.
                EXPECT_LE(t.size(), kTagResultSize - 1) << row;
                const std::string why = Unsafe(t);
                EXPECT_EQ(why, "") << row << ": " << t.substr(0, 160);
            }
        }
    }
    s.isUserLogin = 0;
}

TEST_F(Marks, CutsFallBetweenWholeCharactersAndEntities) {
    // 12 bytes long. With an entity for every special character it takes 1+5+4+6+2+3+5+1+4 = 31
    // bytes, so the limits from 1 to 48 below cut at each place and also go past the point where
    // the whole name fits.
    const std::string name = "a&<\"\xC3\xA9\xE6\xBC\xA2'b>";
    MLItem item = Item(name, 4);
    // The field gets a length byte of 12 and then the name, 13 bytes. The joined string is a
    // temporary that lives until the end of this statement, so the pointer stays valid during the
    // call.
    MLItem::SetFieldData(&item, 9, 0, (std::string(1, char(name.size())) + name).data(), name.size() + 1);
    for (int32_t kind : {7, 8}) {
        for (int n = 1; n <= 48; n++) {
            const std::string format = "CLIP." + std::to_string(n);
            const std::string out = Data(item, kind, format.c_str());
            const std::string row = std::to_string(kind) + " " + format + ": " + out;
            // The limit applies to the encoded text: CLIP.5 has room for "a" only, because
            // "a&amp;" already takes 6 bytes.
            EXPECT_LE(out.size(), size_t(n)) << row;
            std::string decoded;
            ASSERT_TRUE(Decode(out, &decoded)) << row;
            // Comparing with the start of the name proves that text was dropped at the end only,
            // with nothing changed or left out before the cut.
            EXPECT_EQ(name.compare(0, decoded.size(), decoded), 0) << row << " is no start of the name";
            EXPECT_TRUE(ValidUTF8(out)) << row;
            // The longest start that fits: one more character would not.
            if (decoded.size() < name.size()) {
                // Takes one more character, not one more byte: after the four bytes up to the
                // quote, the count goes from 5 to 6 to include both bytes of C3 A9.
                size_t more = decoded.size() + 1;
                while (more < name.size() && (static_cast<unsigned char>(name[more]) & 0xC0) == 0x80) more++;
                // The 4096 is far above the 31 bytes the whole name can take, so this encoding is
                // never cut itself and its size can be compared with n.
                EXPECT_GT(TagEncodeText(name.substr(0, more), 4096).size(), size_t(n)) << row << " stops short";
            }
        }
    }
    // A subject of 64 KB of characters that all need entities, in every form that is cut.
    const std::string amps = Text(65536, "&");
    MLItem big = Item(amps.substr(0, 255), 4);
    // Stored without a length byte, which could count only to 255. Encoded, the 65536 characters
    // take five bytes each.
    MLItem::SetFieldData(&big, 9, 0, amps.data(), amps.size());
    MLItem::SetStatus(&big, 0x0040);  // urgent (the first byte of the status word): bold
    for (const char* format : {(const char*)nullptr, "HTML", "HREF", "CLIP.2047", "Bogus"}) {
        const std::string out = Data(big, 8, format);
        const std::string row = std::string("subject ") + (format ? format : "(none)");
        EXPECT_LE(out.size(), kTagResultSize - 1) << row;
        // Allows at most 11 missing bytes. A cut before an "&amp;" that no longer fits leaves up
        // to 4 bytes unused; the remainder is slack.
        EXPECT_GT(out.size(), kTagResultSize - 1 - 12) << row << " cut far too short";
        EXPECT_EQ(Unsafe(out), "") << row;
        // The closing marks must survive the cut: both end tags together are 8 bytes, and room for
        // them has to be kept while the long text is written.
        if (format && strcmp(format, "HREF") == 0) EXPECT_EQ(out.substr(out.size() - 8), "</b></a>") << row;
    }
}

TEST(IconValues, KeywordsChooseTheForm) {
    CICHTTP s;
    struct Row {
        // In these rows a negative number asks for the small icon: -12 with DEF gives the same
        // text as 12 with SMALLDEF. The sign itself is not printed, as the row without keywords
        // shows.
        int32_t icon;
        // Zero for an ordinary icon. Any other value is an image field, whose number goes into the
        // picture's URL; a size keyword such as SMALLWIDTH turns it back into an icon, with width
        // 0 here instead of 33.
        int16_t field;
        int32_t width;
        // Chooses the letters directly before the number, while the keyword chooses what comes
        // first: kind 8 with LARGEDEF is "d" + "xi" + "12", and kind 2 with SMALLDEF is "s" + "f"
        // + "12".
        uint16_t kind;
        const char* keywords;
        // Has two uses: the target of the link when field is 0, and the path of the picture when
        // field is set.
        const char* link;
        const char* text;
    } rows[] = {
        {12, 0, 0, 2, "SMALLDEF", nullptr, "sf12"},
        {-12, 0, 0, 2, "DEF", nullptr, "sf12"},
        {-12, 0, 0, 2, nullptr, nullptr, "12"},
        {12, 0, 0, 2, "SCALED100DEF", nullptr, "a100f12"},
        {12, 0, 0, 2, "SCALED5DEF", nullptr, "a5_f12"},
        {12, 0, 0, 2, "SCALED0DEF", nullptr, "sf12"},
        {12, 0, 0, 0, "HTML", nullptr, "<img src=\"/Icons/k12\" alt=\"\" border=\"0\"/>"},
        {12, 0, 0, 8, "LARGEDEF", nullptr, "dxi12"},
        {12, 0, 0, 25, "INTERDEF", nullptr, "ixz12"},
        {12, 0, 0, 26, "DEF", nullptr, "xA12"},
        {12, 0, 0, 37, "DEF", nullptr, "xL12"},
        {12, 0, 0, 40, "PATH", nullptr, "/Icons/12"},
        {12, 0, 0, 4, "HREF", "a&b/", "<a href=\"a&amp;b/\"><img src=\"/Icons/m12\" alt=\"\" border=\"0\"/></a>"},
        {12, 7, 33, 40, "HTML", "Folder/Pic.jpg",
         "<img src=\"?Action=LBlobFld7_Folder/Pic.jpg\" alt=\"\" border=\"0\"/>"},
        {12, 7, 33, 40, "WIDTH", "Folder/Pic.jpg", "33"},
        {12, 7, 33, 40, "SMALLIMAGEWIDTH", "Folder/Pic.jpg", "33"},
        {12, 7, 33, 40, "SMALLWIDTH", "Folder/Pic.jpg", "0"},
        {12, 7, 33, 40, "IMAGEFIELD", nullptr, "7"},
        {12, 0, 0, 40, "Bogus", nullptr, "12"},
    };
    for (const Row& r : rows) {
        // A new buffer for each row, so no row can pass on text left over from the one before.
        char out[kTagResultSize];
        const char* text = FormatIconValue(s, out, sizeof out, r.icon, r.field, r.width, 0, r.kind, r.keywords, r.link);
        EXPECT_STREQ(text, r.text) << r.icon << " " << (r.keywords ? r.keywords : "(none)");
    }
    // With no buffer to write into the answer is null and not an empty string.
    EXPECT_EQ(FormatIconValue(s, nullptr, 0, 1, 0, 0, 0, 40, "HTML", nullptr), nullptr);
}

// A PNG of w x h pixels.
std::string PNGOf(int32_t w, int32_t h) {
    CDIBitmap b;
    EXPECT_TRUE(b.Create(w, h, kDIBDirect));
    ZPHandle png = WritePNG(&b);
    EXPECT_NE(png, 0u);
    // The bytes are copied while the handle is locked, since the pointer is to be used only until
    // the unlock. The copy is what lets the handle be disposed of before returning.
    std::string bytes(static_cast<const char*>(ZPLockHandle(png)), size_t(ZPGetHandleSize64(png)));
    ZPUnlockHandle(png);
    ZPDisposeHandle(png);
    return bytes;
}

// One file of icons offered to every walk of the session's resource set.
CResFile* gIconFile = nullptr;
// Ignores the resource set and the scope asked for and offers the one file, if there is one. The
// scope is returned when proc accepts the file, and 0 when it does not or when no file is set.
int32_t WalkIconFile(const HTTPResourceSet&, int32_t, HTTPScopeProc proc, void* context) {
    return gIconFile && proc(gIconFile, context, kScopeDisk, "icons") ? kScopeDisk : 0;
}
constexpr HTTPResourceFiles kIconFiles{WalkIconFile, nullptr, nullptr};

// WIDTH and HEIGHT of an icon: the size of the picture the object cache holds for the icon's
// resource name, else of the icon the resource set holds; 0 when neither has it. A picture of an
// image field keeps the size it was given.
TEST(IconValues, IconSizesComeFromTheCacheAndTheResources) {
    // Icons 5 and 12 are real pictures, with unequal sides so that width and height cannot be
    // mistaken for each other. Number 9 exists but cannot be read as a picture, which is a
    // different case from the missing 404.
    resfix::MemoryFile file(resfix::ForkBytes({
        {"PNGi", 5, PNGOf(48, 32), ""},
        {"PNGi", 12, PNGOf(16, 20), ""},
        {"PNGi", 9, "not a picture", ""},
    }));
    // A plain pointer that does not own the file, so it is valid only as long as the local object
    // and is cleared at the end of the test.
    gIconFile = file.get();
    const HTTPResourceFiles* saved = HTTPGetResourceFiles();
    HTTPSetResourceFiles(&kIconFiles);
    CICHTTP s;
    // A picture the icon pages cached under the name "77".
    HTTPObjCacheItem* cached = HTTPObjectCache::FindOrCreate("/icons/77", "image/png", s.fTask.value);
    ASSERT_NE(cached, nullptr);
    cached->graphicsFormat = kImagePNG;
    // The width comes first and then the height. The data added below is only the three letters
    // "png", so the 24 and 18 expected for icon 77 can come from nowhere but these two numbers.
    cached->graphicsInfo[0] = 24;
    cached->graphicsInfo[1] = 18;
    ASSERT_TRUE(HTTPObjectCache::AddData(cached, "png", 3, s.fTask.value));
    struct Row {
        int32_t icon;
        int16_t field;
        int32_t width, height;
        const char* keywords;
        const char* text;
    } rows[] = {
        {5, 0, 0, 0, "WIDTH", "48"},
        {5, 0, 0, 0, "HEIGHT", "32"},
        {-5, 0, 0, 0, "WIDTH", "16"},  // the small icon: the icon at 16 pixels
        {5, 0, 0, 0, "SMALLHEIGHT", "16"},
        {12, 0, 0, 0, "DEFHEIGHT", "20"},
        {77, 0, 0, 0, "WIDTH", "24"},
        {77, 0, 0, 0, "HEIGHT", "18"},
        {9, 0, 0, 0, "WIDTH", "0"},   // data that is no picture
        {404, 0, 0, 0, "WIDTH", "0"},  // no such icon
        {5, 7, 33, 44, "WIDTH", "33"},
        {5, 7, 33, 44, "HEIGHT", "44"},
        {5, 7, 33, 44, "SMALLHEIGHT", "16"},  // a size keyword makes it the icon again
    };
    for (const Row& r : rows) {
        char out[kTagResultSize];
        const char* text = FormatIconValue(s, out, sizeof out, r.icon, r.field, r.width, r.height, 40, r.keywords,
                                           r.field ? "Folder/Pic.jpg" : nullptr);
        EXPECT_STREQ(text, r.text) << r.icon << " " << r.keywords;
    }
    // The cache is reached through static functions and outlives this session, so the entry is
    // removed before another test could find it.
    HTTPObjectCache::FlushItem(cached);
    HTTPSetResourceFiles(saved);
    gIconFile = nullptr;
}

// Stores the bytes exactly as given, zeros included, without the length byte that PutText puts in
// front.
void SetBytes(MLItem* item, uint16_t id, std::initializer_list<uint8_t> bytes) {
    std::string v(bytes.begin(), bytes.end());
    MLItem::SetFieldData(item, id, 122, v.data(), v.size());
}

struct Row {
    const char* name;
    // Points to an item that is a local of the test, as the texts do to their strings, so both
    // must be declared before the table and stay unchanged while it is read.
    const MLItem* item;
    int32_t kind;
    const char* format;
    const char* text;
};

TEST_F(Marks, MarkersAndTheirIcons) {
    MLItem unread = Item("m", 4);
    MLItem::SetStatus(&unread, 0x0080);
    MLItem plain = Item("m", 4);
    MLItem attached = Item("m", 4);
    MLItem::SetStatus(&attached, 0x2000);
    MLItem unapproved = Item("m", 4);
    MLItem::SetStatus(&unapproved, 0x0002);
    MLItem expanded = Item("m", 4);
    // The last byte tells the two states apart: 2 is an expanded row, which shows the collapse
    // icon 15032, and 1 is a collapsed row, which shows the expand icon 15030. The plain item
    // lacks the field and gets 0.
    SetBytes(&expanded, 35, {0, 1, 0, 2});
    MLItem collapsed = Item("m", 4);
    SetBytes(&collapsed, 35, {0, 0, 0, 1});
    const Row rows[] = {
        {"flag path", &unread, 9, "PATH", "/Icons/-7016"},
        {"no flag: the blank", &plain, 9, "PATH", "/Icons/b$fflgoffs"},
        {"flag image", &unread, 9, "HTML", "<img src=\"/Icons/-7016\" alt=\"Unread\" border=\"0\"/>"},
        {"flag label", &unread, 9, "ALT", "Unread"},
        {"no flag has no width", &plain, 9, "WIDTH", "0"},
        {"attachment path", &attached, 10, "PATH", "/Icons/s7021"},
        {"no attachment", &plain, 10, "PATH", "0"},
        {"unapproved", &unapproved, 30, nullptr, "2037"},
        {"approved", &plain, 30, nullptr, "2039"},
        {"approved image", &plain, 30, "SMALLHTML", "<img src=\"/Icons/s2039\" alt=\"\" border=\"0\"/>"},
        {"collapse icon", &expanded, -3, "STATEICON", "15032"},
        {"expand icon", &collapsed, -3, "STATEICONSMALLDEF", "s15030"},
        {"a plain row has none", &plain, -3, "STATEICON", "0"},
        {"a plain row has no link: its number", &plain, -3, "STATEICONHREF", "0"},
        {"indentation", &expanded, -3, "INDENT", "1"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
    // Only the start of the link is checked, since what follows it depends on the item's address.
    const std::string link = Data(collapsed, -3, "STATEICONHREF");
    EXPECT_EQ(link.rfind("<a href=\"?Expand=", 0), 0u) << link;
    // The label comes from the resources and is encoded like any text placed in a page.
    tagtest::DefaultStrings strings({65001, 8, {{{7523, 3}, "<new> & \"unread\""}}, {}, {}});
    // Follows the new strings, so that the session takes them up: the same item that gave "Unread"
    // in the table now gives the new label.
    s.resources.Activate("");
    EXPECT_EQ(Data(unread, 9, "ALT"), "&lt;new&gt; &amp; &quot;unread&quot;");
    EXPECT_EQ(Data(unread, 9, "HTML"),
              "<img src=\"/Icons/-7016\" alt=\"&lt;new&gt; &amp; &quot;unread&quot;\" border=\"0\"/>");
}

TEST_F(Marks, DirectoryEntriesPositionsClientIdsAndSizes) {
    MLItem person = Item("p", 21);
    person.userClass = 0x8101;  // bytes 01 81: PERSON, Fat and Extended
    MLItem::SetFieldData(&person, 1, 0, "", 0);
    uint8_t attrs2[4] = {0, 5, 0xC3, 0};  // TELECOM; LoggedOn, ChatCloak, Match 3
    // Copied as bytes, so the order in memory is the order written above, whatever the byte order
    // of the machine.
    memcpy(&person.status, attrs2, 4);
    MLItem placed = Item("x", 4);
    // x lies at offset 10 and y before it at offset 8, both big-endian, unlike the word at offset
    // 14 further down, which is copied in the machine's own order. The text form pads each number
    // to five places.
    ZPPutBE16(placed.typeBlock + 10, uint16_t(-12));
    ZPPutBE16(placed.typeBlock + 8, 345);
    MLItem conference = Item("c", 1);
    MLItem::SetFieldLong(&conference, 8110, 77);
    MLItem own = Item("o", 4);
    // An item's own UID wins over field 8110: this item has both and prints CID9, the conference
    // has only the field and prints CID77, and an item with neither prints CID0.
    own.UID = 9;
    MLItem::SetFieldLong(&own, 8110, 77);
    MLItem megabytes = Item("big", 6);
    // 3 * 2^20 bytes are 3072 K, the number expected in the table.
    megabytes.size = 3u << 20;
    const int16_t minus3 = -3;
    memcpy(megabytes.typeBlock + 14, &minus3, 2);
    MLItem kilobytes = Item("k", 6);
    const int16_t five = 5;
    memcpy(kilobytes.typeBlock + 14, &five, 2);
    MLItem folder = Item("f", 2);
    memcpy(folder.typeBlock + 14, &five, 2);
    // The class 5, then 256 and 512 for logged on and cloaked, then the match 3 in the bits from
    // 4096 up: 13061 in all. Kept in a variable because the table holds only a pointer to the
    // text.
    const std::string packed2 = std::to_string(5 + 256 + 512 + 3 * 4096);
    const Row rows[] = {
        {"packed attributes 1", &person, 21, nullptr, "33025"},
        {"class of attributes 1", &person, 21, "UserClass", "1"},
        {"class by name", &person, 21, "UserClass.PERSON", "1"},
        {"class by another name", &person, 21, "UserClass.FAX", "0"},
        {"mailable", &person, 21, "UserClass.MAILABLE", "1"},
        {"local", &person, 21, "UserClass.LOCAL", "1"},
        {"fat", &person, 21, "Fat", "1"},
        {"not logged on (attributes 1)", &person, 21, "LoggedOn", "0"},
        {"packed attributes 2", &person, 22, nullptr, packed2.c_str()},
        {"class of attributes 2", &person, 22, "UserClass", "5"},
        {"cloaked", &person, 22, "ChatCloak", "1"},
        {"match", &person, 22, "Match", "3"},
        {"position", &placed, 4, nullptr, "(  -12,  345)"},
        {"x", &placed, 4, "X", "-12"},
        {"y", &placed, 4, "y", "345"},
        {"client id of a conference", &conference, 20, nullptr, "CID77"},
        {"its number", &conference, 20, "NUMBER", "77"},
        {"the item's own id first", &own, 20, nullptr, "CID9"},
        {"no id", &placed, 20, nullptr, "CID0"},
        {"megabytes in kilobytes", &megabytes, 6, "K", "3072"},
        {"a size word", &kilobytes, 6, "K", "5"},
        {"a container's word is its unread count", &folder, 6, "K", "0"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
}

TEST_F(Marks, AddressesAndCharsets) {
    MLItem odd = Item("Ann <a&b> \"Q\"", 4);
    const Row rows[] = {
        {"address, encoded", &odd, 20, "ADDRESS", "Ann &lt;a&amp;b&gt; &quot;Q&quot;"},
        {"address as a URL", &odd, 20, "URL", "Ann%20%3Ca%26b%3E%20%22Q%22"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
    const uint16_t saved = s.outputCharset;
    EXPECT_STREQ(GetMLItemData(s, &odd, 19, nullptr), "UTF-8");
    // The charset belongs to the session and not to the item, so the same item gives another name
    // as soon as the code page changes.
    s.outputCharset = 10001;
    EXPECT_STREQ(GetMLItemData(s, &odd, 19, nullptr), "SHIFT_JIS");
    s.outputCharset = saved;
}

TEST_F(Marks, RecipientAndDirectoryNames) {
    MLItem gateway = Item("Sales,Internet", 4);
    MLItem other = Item("Sales,Other", 4);
    MLItem onLine = Item("Bo <b>", 21);
    uint8_t attrs2[4] = {0, 9, 0xC0, 0};  // SYSTEM class, logged on and cloaked
    // Overwrites the whole status word with the four bytes. The entry left at its defaults below
    // is the contrast: no decoration at all.
    memcpy(&onLine.status, attrs2, 4);
    MLItem offLine = Item("Al", 21);
    MLItem outgoing = Item("x&y", 4);
    MLItem::SetStatus(&outgoing, 0x0008);
    const Row rows[] = {
        {"the gateway's qualifier goes", &gateway, 7, "RECIPNAME", "Sales"},
        {"another qualifier stays", &other, 7, "RECIPNAME", "Sales,Other"},
        {"logged on and cloaked", &onLine, 7, "DIRNAME", "<b><i>Bo &lt;b&gt;</i></b>"},
        {"logged off", &offLine, 7, "DIRNAME", "Al"},
        {"no home page for its class", &onLine, 7, "DIRNAMEHREF", "Bo &lt;b&gt;"},
        {"outgoing", &outgoing, 7, "HTML", "<b>To: </b>x&amp;y"},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
    // The address before the attributes is not compared. The commas of the format become spaces
    // between the attributes, and the "To:" mark stands inside the link.
    const std::string link = Data(outgoing, 7, "HREF,target=_blank,class=x");
    EXPECT_NE(link.find("\" target=_blank class=x><b>To: </b>x&amp;y</a>"), std::string::npos) << link;
}

TEST_F(Marks, FolderPathForms) {
    MLItem item = Item("m", 4);
    // The path has 6 + 6 = 12 characters. Encoded, the second name grows from 6 to 16 bytes, so
    // STRING.LENGTH counts 22 while LENGTH and LITERAL.LENGTH count 12.
    tagtest::AddFolderNames(&item, {"Mail", "a<b>&c"});
    MLItem none = Item("m", 4);
    // The link takes its target from this request path and its text from the item's folder names,
    // which is why the two differ in the row for the link.
    snprintf(s.curHTTPPath, sizeof s.curHTTPPath, "/Mail/");
    const Row rows[] = {
        {"path", &item, 15, nullptr, "/Mail/a&lt;b&gt;&amp;c"},
        {"encoded length", &item, 15, "STRING.LENGTH", "22"},
        {"length", &item, 15, "LENGTH", "12"},
        {"literal length", &item, 15, "LITERAL.LENGTH", "12"},
        {"literal in a page is still encoded", &item, 15, "LITERAL", "/Mail/a&lt;b&gt;&amp;c"},
        {"link", &item, 15, "HREF,class=p", "<a href=\"/Mail/\" class=p>/Mail/a&lt;b&gt;&amp;c</a>"},
        {"no path, no link", &none, 15, "HREF", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(Data(*r.item, r.kind, r.format), r.text) << r.name;
    s.curHTTPPath[0] = 0;
}

}  // namespace
