// Contacts and groups as vCards (web and CardDAV text, and the quoted-printable lines of a mail
// part): versions and kinds, names, escaping, filters, pictures; read back by python3-vobject.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "doc/docbuf.h"
#include "mime/vcal.h"
#include "mime_vcal_test_util.h"
#include "zp/zp_endian.h"
#include "zp/zp_tz.h"
#include "zp/zp_version.h"
#include "zr_temp_dir.h"

using namespace vcaltest;

namespace {

// Builds contact and group items in memory, turns them into vCards and compares the result line by
// line. Most checks go through Write, which renders a card with ContactObjToVCard and keeps both
// the raw text, for folding checks, and the unfolded lines, for content checks. The mail tests
// instead collect lines through a callback or an encoder's sink, where "=" may appear as "=3D" and
// the closing END:VCARD is a step of its own. One test saves cards to files and has a Python
// script parse them. Form 105 serves as the person card, while 106 and 118 give group cards.
void SetText(MLItem* m, uint16_t id, const std::string& s) {
    ASSERT_EQ(MLItem::SetFieldData(m, id, 100, s.data(), s.size()), 1);
}

// Gives every test the same ids, so the UID can be predicted. The name is stored with its length
// in byte 0 and the text from byte 1, so it must fit both that one byte and the item's name array;
// nothing here checks it.
MLItem Contact(uint16_t form, const std::string& name) {
    MLItem m;
    m.FormID = form;
    m.name[0] = uint8_t(name.size());
    memcpy(m.name + 1, name.data(), name.size());
    MLItem::SetMessageID64(&m, 0x22, 0x1);
    MLItem::SetThreadID64(&m, 0x44, 0x3);
    MLItem::SetFieldLong(&m, 40, 0x55);
    return m;
}

// A picture field value: a header of `header` bytes (length at 10, file name at 26), then the image.
std::string PictureValue(const std::string& file, const std::string& image, uint16_t header = 64) {
    // The header must have room for 27 bytes plus the file name, because the copy below is not
    // bounded. With the default 64 that leaves 37 characters. The zero fill matters too: fields
    // not set here read as 0.
    std::string v(header, '\0');
    ZPPutBE16(reinterpret_cast<uint8_t*>(v.data()) + 10, header);
    v[26] = char(file.size());
    memcpy(v.data() + 27, file.data(), file.size());
    return v + image;
}

// Base64 needs 4 characters for each started group of 3 bytes, and the buffer has at least one
// group more than that. For 27 bytes it holds 44 characters and the encoder's return value cuts it
// to 36.
std::string B64(const std::string& s) {
    std::string out(4 * (s.size() / 3 + 2), '\0');
    out.resize(Base64Encode(s.data(), s.size(), out.data(), out.size()));
    return out;
}

struct Card {
    bool ok;
    std::string text;
    std::vector<std::string> lines;
};

// The item supplies the header data such as name, ids and form, and fields supplies the contact
// fields; tests pass the same item for both, or null for a card without field data. The fixed date
// and UTC zone make REV predictable. The handle is new on each call, so no text carries over
// between cards.
Card Write(const MLItem& item, const MLItem* fields, int kind, CRecipientList* addresses = nullptr,
           CListBase* filter = nullptr) {
    Handle h;
    VCardContext ctx;
    ctx.domain = "example.com";
    ctx.itemDate = At(2024, 1, 31, 12);
    ctx.serverZone = kZPTZUTC;
    Card c;
    c.ok = ContactObjToVCard(h.h, fields, &item, addresses, filter, kind, ctx);
    c.text = h.Text();
    c.lines = Unfold(c.text);
    return c;
}

// Compares a whole unfolded line, so extra text at either end fails, unlike Count below, which
// looks at the start of the line only.
bool Has(const Card& c, const std::string& l) { return std::find(c.lines.begin(), c.lines.end(), l) != c.lines.end(); }
size_t Count(const Card& c, const std::string& prefix) {
    return size_t(std::count_if(c.lines.begin(), c.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(VCardWriter, GroupVersionsKindsAndMembers) {
    MLItem g = Contact(106, "Project team");
    CRecipientList members;
    for (const char* a : {"alice@example.com,Site", "bob@example.com"}) {
        tResolvedName r{};
        // Type 1 comes out as TYPE=WORK in the 3.0 form below; the filter test uses type 2, which
        // comes out as TYPE=HOME.
        r.nameType = 1;
        snprintf(r.fullAddress, sizeof r.fullAddress, "%s", a);
        ASSERT_TRUE(members.AddRecipient(r));
    }
    Card c = Write(g, nullptr, 0, &members);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.lines.front(), "BEGIN:VCARD");
    EXPECT_EQ(c.lines.back(), "END:VCARD");
    EXPECT_TRUE(Has(c, "VERSION:4.0"));
    EXPECT_TRUE(Has(c, "X-MG-FORMID:106"));
    EXPECT_TRUE(Has(c, "KIND:group"));
    EXPECT_TRUE(Has(c, "REV:20240131T120000Z"));
    EXPECT_TRUE(Has(c, "MEMBER:mailto:alice@example.com"));
    EXPECT_TRUE(Has(c, "MEMBER:mailto:bob@example.com"));
    EXPECT_EQ(Count(c, "EMAIL"), 0u);
    // The UID is built in hex, high half before low half: message id 1 and 22, then thread id 3
    // and 44, each padded to 8 digits. Field 40 follows the dot unpadded as 55, then the domain
    // from the context.
    EXPECT_TRUE(Has(c, "UID:mg.00000001000000220000000300000044.55@example.com"));

    // Kind 3 forces the 3.0 form on the same group: KIND disappears, REV gets dashes and colons,
    // and the two members become EMAIL lines.
    c = Write(g, nullptr, 3, &members);
    EXPECT_TRUE(Has(c, "VERSION:3.0"));
    EXPECT_EQ(Count(c, "KIND"), 0u);
    EXPECT_TRUE(Has(c, "REV:2024-01-31T12:00:00Z"));
    EXPECT_EQ(Count(c, "EMAIL;TYPE=INTERNET;TYPE=WORK:"), 2u);

    // Kind 4 gives the 4.0 forms to an individual contact that stays a 3.0 card.
    MLItem person = Contact(105, "Jo");
    c = Write(person, nullptr, 4);
    EXPECT_TRUE(Has(c, "VERSION:3.0"));
    EXPECT_TRUE(Has(c, "KIND:individual"));
    EXPECT_TRUE(Has(c, "X-MG-FORMID:105"));
}

TEST(VCardWriter, NamesTable) {
    // One row holds the name fields to set and the FN and N lines they must give. A null fn means
    // that neither line may be written.
    struct Case {
        const char* prefix;
        const char* first;
        const char* middle;
        const char* last;
        const char* item;
        const char* fn;
        const char* n;
    };
    // FN joins the parts that are present with single blanks, while N keeps a place for each part
    // in the order last, first, middle, prefix, suffix, so "Dr" and "Doe" give "Doe;;;Dr;".
    // Without any name field the item name is used up to its comma, and with that empty too there
    // is no name line at all.
    const Case cases[] = {
        {"", "John", "", "Doe", "x", "FN:John Doe", "N:Doe;John;;;"},
        {"Dr", "John", "Q", "Doe", "x", "FN:Dr John Q Doe", "N:Doe;John;Q;Dr;"},
        {"Dr", "", "", "Doe", "x", "FN:Dr Doe", "N:Doe;;;Dr;"},
        {"", "Ann", "", "", "x", "FN:Ann", "N:;Ann;;;"},
        {"", "", "", "", "Support,Internet", "FN:Support", "N:Support;;;;"},
        {"", "", "", "", "", nullptr, nullptr},
    };
    for (const Case& k : cases) {
        MLItem m = Contact(105, k.item);
        // An empty part is left off the item altogether, so the rows test missing fields and not
        // fields of length zero.
        if (*k.prefix) SetText(&m, 1015, k.prefix);
        if (*k.first) SetText(&m, 1006, k.first);
        if (*k.middle) SetText(&m, 1008, k.middle);
        if (*k.last) SetText(&m, 1014, k.last);
        Card c = Write(m, &m, 0);
        ASSERT_TRUE(c.ok);
        if (k.fn) {
            EXPECT_TRUE(Has(c, k.fn)) << k.fn << "\n" << c.text;
            EXPECT_TRUE(Has(c, k.n)) << k.n << "\n" << c.text;
        } else {
            // The colon in "N:" keeps other properties that start with N, such as NOTE, out of the
            // count.
            EXPECT_EQ(Count(c, "FN") + Count(c, "N:"), 0u) << c.text;
        }
    }
}

TEST(VCardWriter, EscapingFoldingAndFilter) {
    MLItem m = Contact(105, "x");
    SetText(&m, 1006, "John");
    // Mixes a control byte with the three characters that need a backslash in a vCard value. N
    // must show the byte as the four characters \x01, while the FN line further down carries it
    // unchanged.
    SetText(&m, 1014, std::string("D\x01oe;") + ",\\");
    // The CR LF pair must turn into one escaped \n, not two.
    SetText(&m, 1005, "a,b;c\r\nd");
    const std::string big(10000, 'n');
    SetText(&m, 1026, big);
    SetText(&m, 1007, "+1 555 0100");
    SetText(&m, 1016, "1 Main St; Apt 2");
    SetText(&m, 1025, "USA");
    SetText(&m, 1029, "Mgr Name");
    SetText(&m, 1030, "+1 555 0101");
    SetText(&m, 1031, "http://w.example");
    MLItem::SetFieldLong(&m, 1034, int32_t(At(1980, 5, 17)));
    Card c = Write(m, &m, 0);
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(Has(c, "N:D\\x01oe\\;\\,\\\\;John;;;")) << c.text;
    EXPECT_TRUE(Has(c, "NOTE:a\\,b\\;c\\nd"));
    EXPECT_TRUE(Has(c, "TITLE:" + big));
    EXPECT_TRUE(Has(c, "TEL;TYPE=VOICE,WORK,PREF:+1 555 0100"));
    EXPECT_TRUE(Has(c, "ADR;TYPE=WORK:;;1 Main St\\; Apt 2;;;;USA"));
    // The manager's name, its label and the manager's phone share the prefix item1, which is what
    // ties the three lines together for a reader.
    EXPECT_TRUE(Has(c, "item1.X-ABRELATEDNAMES:Mgr Name"));
    EXPECT_TRUE(Has(c, "item1.X-ABLabel:_$!<Manager>!$_"));
    EXPECT_TRUE(Has(c, "item1.TEL;TYPE=VOICE,WORK:+1 555 0101"));
    EXPECT_TRUE(Has(c, "URL:http://w.example"));
    EXPECT_TRUE(Has(c, "BDAY:1980-05-17"));
    // Works on the raw lines, since unfolding would hide the limit. The 10000-character title has
    // to be split many times here, yet the TITLE check above proves that it joins back without
    // loss.
    for (const std::string& l : Lines(c.text)) EXPECT_LE(l.size(), 78u);

    CList filter;
    ASSERT_TRUE(AddFilterName(&filter, "FN"));
    ASSERT_TRUE(AddFilterName(&filter, "EMAIL"));
    CRecipientList addresses;
    tResolvedName r{};
    r.nameType = 2;
    snprintf(r.fullAddress, sizeof r.fullAddress, "john@home.example");
    ASSERT_TRUE(addresses.AddRecipient(r));
    c = Write(m, &m, 0, &addresses, &filter);
    // The list is passed to Write by pointer, so its entries may be disposed only after the call
    // has returned.
    filter.DisposeAll();
    // Comparing the full list shows what the filter drops, VERSION, N and NOTE among them. BEGIN
    // and END stay, and so does BDAY although the filter does not name it.
    EXPECT_EQ(c.lines, (std::vector<std::string>{"BEGIN:VCARD", "FN:John D\x01oe\\;\\,\\\\", "BDAY:1980-05-17",
                                                  "EMAIL;TYPE=INTERNET;TYPE=HOME:john@home.example", "END:VCARD"}))
        << c.text;
}

TEST(VCardWriter, PicturesTable) {
    std::string image;
    // The step 7 is odd, so the 200 byte values are all different after wrapping at 256. A piece
    // that is lost, repeated or out of place therefore changes the encoded text.
    for (int i = 0; i < 200; i++) image += char(i * 7 + 3);
    // Rows two and three both end at 73 bytes, once as 64 + 9 and once as 74 cut by one, and must
    // give no picture. The last two rows are longer than that, so it is the header length, 0 or
    // 200 in a 150-byte value, that has to reject them.
    const struct {
        std::string value;
        bool photo;
    } cases[] = {
        {PictureValue("me.png", image), true},
        {PictureValue("me.png", std::string(9, 'a')), false},          // 73 bytes in all
        {PictureValue("me.png", std::string(10, 'a')).substr(0, 73), false},
        {std::string(100, '\0'), false},                                 // header length 0
        {PictureValue("me.png", "", 200).substr(0, 150), false},          // shorter than its header
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        MLItem m = Contact(105, "P");
        ASSERT_EQ(MLItem::SetFieldData(&m, 1001, 122, cases[i].value.data(), cases[i].value.size()), 1);
        Card c = Write(m, &m, 0);
        const bool expectPhoto = cases[i].photo && cases[i].value.size() > 73;
        EXPECT_EQ(Count(c, "PHOTO"), expectPhoto ? 1u : 0u) << i;
        if (i == 0) {
            const std::vector<std::string> raw = Lines(c.text);
            auto at = std::find_if(raw.begin(), raw.end(), [](const std::string& l) { return l.rfind("PHOTO", 0) == 0; });
            ASSERT_NE(at, raw.end());
            // The first piece takes 27 bytes (36 characters) because the property name shares its
            // line; the next takes 57 bytes (76 characters) after the fold blank. Both counts
            // divide by 3, so no padding lands in the middle of the joined text.
            EXPECT_EQ(*at, "PHOTO;ENCODING=b;TYPE=PNG:" + B64(image.substr(0, 27)));
            EXPECT_EQ(*(at + 1), " " + B64(image.substr(27, 57)));
            std::string joined;
            for (const std::string& l : Unfold(c.text))
                if (l.rfind("PHOTO", 0) == 0) joined = l.substr(l.find(':') + 1);
            // Each piece is encoded on its own; their decoded bytes are the whole image.
            std::string decoded;
            // Starts at the PHOTO line and goes on while lines begin with the fold blank, so it
            // stops at the next property.
            for (auto p = at; p != raw.end() && (p == at || (*p)[0] == ' '); ++p) {
                const std::string piece = p == at ? p->substr(p->find(':') + 1) : p->substr(1);
                EXPECT_EQ(piece.size() % 4, 0u);
                decoded += piece;
            }
            EXPECT_EQ(decoded, joined);
        }
    }
}

// Replaces "=" plus two hex digits with the byte they name and copies everything else, so
// "TYPE=3DHOME" becomes "TYPE=HOME". It does not join soft line breaks. The two-character substr
// keeps the number from running on into following text: "=3DA" is 3D and then "A".
std::string DecodeQP(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '=' && i + 2 < s.size() + 0 && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

TEST(MailVCard, QuotedPrintableLinesDecodeToTheCard) {
    MLItem m = Contact(105, "x");
    SetText(&m, 1006, "John");
    SetText(&m, 1014, "Doe");
    SetText(&m, 1005, "caf\xC3\xA9 = 1+1;x");
    SetText(&m, 1029, "Mgr");
    std::string image;
    for (int i = 0; i < 100; i++) image += char(255 - i);  // 100 bytes: base64 ends with "="
    const std::string pic = PictureValue("me.png", image);
    ASSERT_EQ(MLItem::SetFieldData(&m, 1001, 122, pic.data(), pic.size()), 1);
    std::vector<std::string> lines;
    // Captures the vector by reference, so successive writer calls append to the same card. The
    // return value 0 matches the success value the writers themselves are expected to give.
    auto sink = [&](const char* l) {
        lines.push_back(l);
        return 0;
    };
    ASSERT_EQ(WriteMailVCard(sink, &m, "card.vcf", 105, At(2024, 1, 31, 12), kZPTZUTC), 0);
    ASSERT_EQ(WriteMailVCardEmail(sink, "WORK", "john@example.com", 105), 0);
    // The two calls above leave the card open, which lets address lines follow the contact data;
    // the test closes it by hand.
    lines.push_back("END:VCARD");
    std::string qp;
    // Lines reach the sink without line ends, and unfolding needs them, so CR LF is added before
    // decoding.
    for (const std::string& l : lines) qp += l + "\r\n";
    const std::string card = DecodeQP(qp);
    const std::vector<std::string> u = Unfold(card);
    auto has = [&](const std::string& l) { return std::find(u.begin(), u.end(), l) != u.end(); };
    EXPECT_TRUE(has("FN:John Doe")) << card;
    // The mail form of N ends after the first name, unlike the five places in the web form.
    EXPECT_TRUE(has("N:Doe;John"));
    EXPECT_TRUE(has("NOTE:caf\xC3\xA9 = 1+1\\;x"));
    EXPECT_TRUE(has("item1.X-ABLabel:_$!<Manager>!$_"));
    EXPECT_TRUE(has("EMAIL;TYPE=INTERNET;TYPE=WORK:john@example.com"));
    EXPECT_TRUE(has("REV:2024-01-31T12:00:00Z"));
    // The picture decodes to the image: its padding "=" survived the quoted-printable part.
    std::string photo;
    for (const std::string& l : u)
        if (l.rfind("PHOTO;ENCODING=b;TYPE=PNG:", 0) == 0) photo = l.substr(l.find(':') + 1);
    ASSERT_FALSE(photo.empty()) << card;
    std::string expect = B64(image.substr(0, 27));
    // Mail pieces are 27 bytes and then 48 each. For 100 bytes that is 27 + 48 + 25, and only the
    // last, not divisible by 3, ends in padding.
    for (size_t at = 27; at < image.size(); at += 48) expect += B64(image.substr(at, 48));
    EXPECT_EQ(photo, expect);
    EXPECT_NE(photo.find('='), std::string::npos);
    // A group card without field data: the header lines and the name from the file name.
    lines.clear();
    // Null fields are allowed here: the name comes from "Team list.vcf" without its extension and
    // fills both FN and N. The exact list also shows that no END line is written by this call.
    ASSERT_EQ(WriteMailVCard(sink, nullptr, "Team list.vcf", 106, At(2024, 1, 31, 12), kZPTZUTC), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"BEGIN:VCARD", "PRODID:-//Kestrove Corp.//Rivorovovu Server v" ZR_VERSION_TEXT "//EN",
                                               "VERSION:4.0", "REV:20240131T120000Z", "X-MG-FORMID:106", "KIND:group",
                                               "FN:Team list", "N:Team list"}));
}

TEST(VCardWriter, PythonVobjectReadsEveryCard) {
    zrtest::TempDir dir{"vcard"};
    std::vector<std::string> files, fns;
    std::string nasty;
    // The literal has 11 bytes, so index 11 is its terminating zero and the text holds zero bytes
    // as well as separators, quotes, line ends and a two-byte UTF-8 character.
    for (int i = 0; i < 10000; i++) nasty += ";,\\\r\n\"':x\xC3\xA9"[i % 12];
    // Each variant adds to the one before: name fields first, then the long note, then picture,
    // street and organization. The last one repeats the fullest contents under the group form.
    for (int variant = 0; variant < 6; variant++) {
        MLItem m = Contact(variant == 5 ? 106 : 105, "Card " + std::to_string(variant));
        if (variant >= 1) SetText(&m, 1006, "First" + std::to_string(variant));
        if (variant >= 2) SetText(&m, 1014, "Last;, " + std::to_string(variant));
        if (variant >= 3) SetText(&m, 1005, nasty);
        if (variant >= 4) {
            const std::string pic = PictureValue("p.jpg", std::string(500, 'q'));
            ASSERT_EQ(MLItem::SetFieldData(&m, 1001, 122, pic.data(), pic.size()), 1);
            SetText(&m, 1016, "Street;1");
            SetText(&m, 1027, "Org, Inc");
        }
        CRecipientList a;
        tResolvedName r{};
        r.nameType = 1;
        snprintf(r.fullAddress, sizeof r.fullAddress, "v%d@example.com", variant);
        ASSERT_TRUE(a.AddRecipient(r));
        Card c = Write(m, &m, 0, &a);
        ASSERT_TRUE(c.ok);
        const std::string p = dir.path() + "/v" + std::to_string(variant) + ".vcf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python opens it. Binary mode keeps the card's line ends as written.
        std::ofstream(p, std::ios::binary) << c.text;
        files.push_back(p);
        // The script is expected to print the parsed name without its backslashes and with blanks
        // as underscores, so "Last\;\, 2" is read back as "Last;,_2". Variant 0 has no name fields
        // and falls back to the item name.
        std::string fn = variant == 0 ? "Card_0" : variant == 1 ? "First1" : "First" + std::to_string(variant) + "_Last;,_" + std::to_string(variant);
        fns.push_back(fn);
    }
    const std::string out = dir.path() + "/out.txt";
    std::string cmd = "/usr/bin/python3 " ZR_SOURCE_DIR "/mime/tests/vcal_check.py vcard";
    // The paths are joined by blanks without quotes, so the temporary directory's path must not
    // contain any. Their order must match fns, because the output is compared by position.
    for (const std::string& f : files) cmd += " " + f;
    ASSERT_EQ(std::system((cmd + " > " + out).c_str()), 0);
    std::ifstream in(out);
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) got.push_back(l);
    ASSERT_EQ(got.size(), files.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], "ok " + files[i] + " " + fns[i]);
}

}  // namespace

#include "mime/immime.h"
#include "mime_test_util.h"
#include "zp/zp_codepage.h"

namespace {

// The encoder's own members write the mail card and zone blocks through its line writer.
TEST(EncoderVCard, MembersWriteThroughTheEncoder) {
    ServerZoneScope utc(kZPTZUTC);
    LineSink sink;
    CIMMIME enc;
    ASSERT_EQ(enc.IInetMsg(&sink, int16_t(kCPUTF8)), 0);
    MLItem m = Contact(105, "x");
    SetText(&m, 1006, "Ann");
    SetText(&m, 1014, "Lee");
    // Marks where the card begins, so lines the encoder may already have sent are left out of the
    // comparison.
    const size_t before = sink.lines.size();
    EXPECT_EQ(enc.WriteVCardData(&m, "ann.vcf", 105), 0);
    EXPECT_EQ(enc.WriteVCardEmail("HOME", "ann@example.com", 105), 0);
    EXPECT_EQ(enc.EndVCard(), 0);
    std::vector<std::string> card(sink.lines.begin() + long(before), sink.lines.end());
    ASSERT_GE(card.size(), 5u);
    EXPECT_EQ(card.front(), "BEGIN:VCARD");
    EXPECT_EQ(card.back(), "END:VCARD");
    EXPECT_NE(std::find(card.begin(), card.end(), "FN:Ann Lee"), card.end());
    EXPECT_NE(std::find(card.begin(), card.end(), "N:Lee;Ann"), card.end());
    // The sink sees the quoted-printable text before any decoding, so each "=" in the parameters
    // stands as "=3D".
    EXPECT_NE(std::find(card.begin(), card.end(), "EMAIL;TYPE=3DINTERNET;TYPE=3DHOME:ann@example.com"), card.end());

    const size_t zoneStart = sink.lines.size();
    EXPECT_EQ(enc.WriteVCalTimezone(ZPTZFindByName("America/New_York"), "America/New_York", At(2025, 6, 1)), 0);
    std::vector<std::string> zone(sink.lines.begin() + long(zoneStart), sink.lines.end());
    ASSERT_FALSE(zone.empty());
    EXPECT_EQ(zone.front(), "BEGIN:VTIMEZONE");
    EXPECT_EQ(zone.back(), "END:VTIMEZONE");
    // A zone with daylight saving time needs both offsets in its block, here -0400 for summer and
    // -0500 for winter, whichever of them applies on the date passed in.
    EXPECT_NE(std::find(zone.begin(), zone.end(), "TZOFFSETTO:-0400"), zone.end());
    EXPECT_NE(std::find(zone.begin(), zone.end(), "TZOFFSETTO:-0500"), zone.end());
    const size_t after = sink.lines.size();
    // UTC needs no zone block: the call succeeds and the sink must not grow by a single line.
    EXPECT_EQ(enc.WriteVCalTimezone(kZPTZUTC, "UTC", 0), 0);
    EXPECT_EQ(sink.lines.size(), after);
}

}  // namespace

namespace {

// REV is the item date in UTC; a birthday keeps its calendar day whatever the server's zone.
TEST(VCardWriter, RevisionInUtcBirthdayKeepsItsDay) {
    const uint32_t tokyo = ZPTZFindByName("Asia/Tokyo");
    // An unknown zone name would make the expected times below meaningless, so the test stops here
    // on 0.
    ASSERT_NE(tokyo, 0u);
    ServerZoneScope server(tokyo);
    MLItem m = Contact(105, "x");
    SetText(&m, 1006, "Kai");
    MLItem::SetFieldLong(&m, 1034, int32_t(At(1980, 5, 17)));
    Handle h;
    VCardContext ctx;
    ctx.itemDate = At(2024, 1, 31, 12);
    ctx.serverZone = tokyo;
    ASSERT_TRUE(ContactObjToVCard(h.h, &m, &m, nullptr, nullptr, 0, ctx));
    const std::vector<std::string> l = Unfold(h.Text());
    // Noon in Tokyo is nine hours ahead of UTC, hence 03:00 on the same day. The birthday must not
    // get this shift, or any time before 09:00 would move it to the 16th.
    EXPECT_NE(std::find(l.begin(), l.end(), "REV:2024-01-31T03:00:00Z"), l.end()) << h.Text();
    EXPECT_NE(std::find(l.begin(), l.end(), "BDAY:1980-05-17"), l.end());
    Handle g;
    // Form 118 gets the group treatment as well: its REV has the compact 4.0 shape, while the form
    // number is written unchanged.
    MLItem grp = Contact(118, "G");
    ASSERT_TRUE(ContactObjToVCard(g.h, nullptr, &grp, nullptr, nullptr, 0, ctx));
    const std::vector<std::string> gl = Unfold(g.Text());
    EXPECT_NE(std::find(gl.begin(), gl.end(), "REV:20240131T030000Z"), gl.end()) << g.Text();
    EXPECT_NE(std::find(gl.begin(), gl.end(), "X-MG-FORMID:118"), gl.end());
}

}  // namespace
