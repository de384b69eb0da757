// MIME header values, RFC 2047 encoded words and base64: tables of fixed cases, hostile input,
// and a corpus of 200 header lines checked against Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "mime/content_headers.h"
#include "mime_test_util.h"

namespace {

// Copies the text with its terminator into a buffer of its own, since RFC2047Decode works in
// place. A size of 0 offers the decoder the whole buffer; any other size is passed on as it
// stands, and the buffer is at least that large. The result stops at the first NUL in the decoded
// text.
std::string Decode(const std::string& in, uint16_t* cp = nullptr, size_t size = 0) {
    std::vector<char> buf(std::max(size, in.size() + 1));
    memcpy(buf.data(), in.c_str(), in.size() + 1);
    uint16_t dummy = 0;
    RFC2047Decode(buf.data(), size ? size : buf.size(), cp ? cp : &dummy);
    return buf.data();
}

// Flattens a parameter list into one string such as "a=1;b=2;". Sorting makes the comparison
// independent of the list's order. The x-name-cs entry is left out because the parser adds it
// itself to carry the code page of an encoded name, so it is not in the header text. A null list
// gives "".
std::string Params(const tContentParam* p) {
    std::vector<std::string> v;
    for (; p; p = p->next)
        if (strcasecmp(p->name, "x-name-cs") != 0) v.push_back(std::string(p->name) + "=" + p->value);
    std::sort(v.begin(), v.end());
    std::string r;
    for (const std::string& s : v) r += s + ";";
    return r;
}

// Blanks or a folded line between two encoded words vanish, so a and b join to "ab", but they stay
// next to plain text, as in "a x b". A word that is incomplete, holds a raw blank or names an
// unknown charset or encoding stays as it came. Base64 "QUJ" carries 18 bits, which is two whole
// bytes, "AB".
TEST(EncodedWords, DecodeTable) {
    struct Case {
        const char* in;
        const char* out;
        uint16_t cp;  // reported code page, 0 = unchanged
    } cases[] = {
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab", 65001},
        {"=?x-unknown?Q?a?=", "=?x-unknown?Q?a?=", 0},
        {"plain text", "plain text", 0},
        {"=?UTF-8?B?w6TDtsO8?=", "\xC3\xA4\xC3\xB6\xC3\xBC", 65001},
        {"=?iso-8859-1?q?J=FCrgen_M=FCller?=", "J\xFCrgen M\xFCller", 1252},
        {"Re: =?utf-8?Q?caf=C3=A9?= ok", "Re: caf\xC3\xA9 ok", 65001},
        {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab", 65001},
        {"=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b", 65001},
        {"=?utf-8?Q?a=ZZb?=", "a=ZZb", 65001},
        {"=?utf-8?Q?a=zz?=", "a=ZZ", 65001},
        {"=?utf-8?B?!!!QUJD!!!?=", "ABC", 65001},
        {"=?utf-8?B?QUJ?=", "AB", 65001},
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?=", 0},
        {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?=", 0},
        {"=?utf-8?Q?abc", "=?utf-8?Q?abc", 0},
        {"=??Q?abc?=", "=??Q?abc?=", 0},
        {"=?utf-8*en?Q?hi?=", "hi", 65001},
        {"=?utf-8?Q?_?=", " ", 65001},
    };
    for (const Case& c : cases) {
        // Starts at 0 so that a text without a decoded word can be told from one that reported its
        // code page.
        uint16_t cp = 0;
        EXPECT_EQ(Decode(c.in, &cp), c.out) << c.in;
        EXPECT_EQ(cp, c.cp) << c.in;
    }
}

TEST(EncodedWords, DecodeNeverWritesPastTheBuffer) {
    // Only the text within size is read, and nothing beyond its terminator is written.
    std::string in = "=?utf-8?Q?abcdefgh?=";
    // The text takes 20 bytes and its NUL index 20, so the '#' filler begins at index 21 and shows
    // any write past the terminator.
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back(0);
    buf.resize(64, '#');
    // With a size of 5 the decoder sees just "=?utf", which is no complete word, so it reports 0.
    // The same buffer is used again below and must still hold the encoded text. A null code page
    // pointer is accepted.
    EXPECT_EQ(RFC2047Decode(buf.data(), 5, nullptr), 0);
    EXPECT_EQ(RFC2047Decode(buf.data(), in.size() + 1, nullptr), 1);
    EXPECT_EQ(std::string(buf.data()), "abcdefgh");
    EXPECT_EQ(buf[in.size() + 1], '#');
    // A long run of words, one of them longer than a word may be.
    std::string longWord = "=?utf-8?Q?" + std::string(2000, 'a') + "?=";
    // A word with 2000 characters of text is taken as plain text and comes back unchanged.
    EXPECT_EQ(Decode(longWord), longWord);
    std::string many;
    for (int i = 0; i < 500; i++) many += "=?utf-8?B?QUJD?= ";
    // The expected text is built as 500 times "ABC", 1500 bytes. The 499 blanks between words are
    // dropped, but the last one follows the final word with no word after it, so it remains.
    EXPECT_EQ(Decode(many), std::string(1500, 'A').replace(0, 1500, [] {
        std::string s;
        for (int i = 0; i < 500; i++) s += "ABC";
        return s;
    }()) + " ");
}

TEST(EncodedWords, EncodeWordOnlyWhenNeeded) {
    // A null result means that the text can go out as it is. Otherwise the caller owns the
    // returned array and must release it with delete[].
    EXPECT_EQ(RFC2047EncodeWord("Jane Doe", 65001), nullptr);
    char* e = RFC2047EncodeWord("Doe, Jane", 65001);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Decode(e), "Doe, Jane");
    // A comma separates addresses in a header, so it must not appear raw in the encoded name.
    EXPECT_EQ(std::string(e).find(','), std::string::npos);
    delete[] e;
    EXPECT_EQ(RFC2047EncodeHeader("Hello? (world)", 65001), nullptr);
    // This text is plain ASCII but looks like an encoded word. Sent as it is, a reader would
    // decode it to "x", so it has to be encoded itself; one decoding pass then gives back the
    // literal text.
    e = RFC2047EncodeHeader("=?utf-8?Q?x?=", 65001);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Decode(e), "=?utf-8?Q?x?=");
    delete[] e;
    // Each encoded word of a long text stays within 75 characters.
    std::string text;
    // Each round adds 11 bytes, 440 in all, so the text cannot fit in one word and the encoder has
    // to split it among two- and three-byte characters.
    for (int i = 0; i < 40; i++) text += "\xC3\xA4\xE6\x97\xA5 word ";
    e = RFC2047EncodeHeader(text.c_str(), 65001);
    ASSERT_NE(e, nullptr);
    std::string enc = e;
    delete[] e;
    size_t pos = 0;
    while ((pos = enc.find("=?", pos)) != std::string::npos) {
        size_t end = enc.find("?=", pos + 2);
        // Steps over the '?' after the charset and the one after the encoding letter before
        // looking for the end. In "=?utf-8?Q?=C3=A4?=" the '?' at index 9 and the '=' after it
        // also read as "?=", but the word really ends with the pair at index 16.
        end = enc.find("?=", enc.find('?', enc.find('?', pos + 2) + 1) + 1);
        ASSERT_NE(end, std::string::npos);
        // The length counts both delimiters: for the word above it is 16 + 2 - 0 = 18.
        EXPECT_LE(end + 2 - pos, 75u);
        pos = end + 2;
    }
    // The split must not lose or add anything: the separators between the words vanish in
    // decoding, while the blank that ends the text is still there.
    EXPECT_EQ(Decode(enc), text);
    // Latin-1 text in Q words.
    e = RFC2047EncodeHeader("Gr\xFC\xDF" "e aus K\xF6ln", 1252);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e).find("?Q?"), std::string::npos) << e;
    EXPECT_EQ(Decode(e), "Gr\xFC\xDF" "e aus K\xF6ln");
    delete[] e;
}

// Output is written in whole groups: with room for 5 bytes "QUJDREVG" gives "ABC" and consumes 4
// characters, and with room for 2 it gives nothing and consumes 0. The caller can therefore go on
// from the consumed position. Padding ends the data, so the text after "QQ==" is not consumed.
TEST(Base64, DecodeTable) {
    struct Case {
        const char* in;
        size_t room;
        const char* out;
        // Skipped characters count too: "QU JD" consumes 5 for its four digits, and two leading
        // bytes above 127 raise the count to 6.
        size_t consumed;
    } cases[] = {
        {"QUJD", 16, "ABC", 4},
        {"QQ==", 16, "A", 4},
        {"QUI=", 16, "AB", 4},
        {"QUJD\r\nREVG", 16, "ABCDEF", 10},
        {"QU JD", 16, "ABC", 5},
        {"QUJDRA", 16, "ABCD", 6},
        {"QUJDREVG", 5, "ABC", 4},
        {"QUJDREVG", 2, "", 0},
        {"QQ==QUJD", 16, "A", 4},
        {"", 16, "", 0},
        {"\xFF\xFEQUJD", 16, "ABC", 6},
    };
    for (const Case& c : cases) {
        uint8_t out[32];
        // The filler makes a write beyond the room visible in the check of out[room] below.
        memset(out, '#', sizeof out);
        // No case expects 99, so a decoder that leaves the count unset fails the comparison.
        size_t consumed = 99;
        size_t n = Base64Decode(c.in, strlen(c.in), out, c.room, &consumed);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.out) << c.in;
        EXPECT_EQ(consumed, c.consumed) << c.in;
        EXPECT_EQ(out[c.room < 32 ? c.room : 31] == '#' || c.room >= 32, true) << c.in;
    }
}

// An extended value is unescaped and converted to UTF-8, so %E4 in iso-8859-1 becomes C3 A4, and
// numbered pieces are joined: "a%20b" and "d" give "a bd". A continuation line before the first
// header is ignored. A missing subtype falls back to mixed for multipart and rfc822 for message.
TEST(ContentHeaders, TableOfHeaderBlocks) {
    struct Case {
        std::vector<const char*> lines;
        const char* type;
        const char* subtype;
        const char* params;
        // Null when no name is expected. A file name in Content-Disposition wins over the name in
        // Content-Type: r.pdf, not x.pdf.
        const char* fileName;
    } cases[] = {
        {{"Content-Type: Text/HTML (comment) ; Charset=\"utf-8\""}, "text", "html", "Charset=utf-8;", nullptr},
        {{"Content-Type: multipart/mixed;", "\tboundary=\"abc;def\""}, "multipart", "mixed", "boundary=abc;def;", nullptr},
        {{" boundary=x", "Content-Type: image/png"}, "image", "png", "", nullptr},
        {{"Content-Type: application/octet-stream; name=\"a b.txt\""}, "application", "octet-stream",
         "name=a b.txt;", "a b.txt"},
        {{"Content-Type: text/plain; title*0*=utf-8''a%20b; title*1*=d"}, "text", "plain", "title=a bd;", nullptr},
        {{"Content-Type: text/plain; filename*=iso-8859-1''%E4.txt"}, "text", "plain", "filename=\xC3\xA4.txt;",
         "\xC3\xA4.txt"},
        {{"Content-Type: text/plain; name*=utf-8'only-one-quote"}, "text", "plain", "name=only-one-quote;",
         "only-one-quote"},
        // Quotes around an extended value are sent although not allowed: they are not the value's.
        {{"Content-Type: multipart/signed; micalg*=ansi-x3.4-1968''pgp-md5;",
          "\tboundary*=\"ansi-x3.4-1968''EeQf%20G\""},
         "multipart", "signed", "boundary=EeQf G;micalg=pgp-md5;", nullptr},
        {{"Content-Type: text/plain; name=\"=?utf-8?Q?caf=C3=A9.doc?=\""}, "text", "plain",
         "name=caf\xC3\xA9.doc;", "caf\xC3\xA9.doc"},
        {{"Content-Type: text/plain; junk; =x; a=1"}, "text", "plain", "a=1;", nullptr},
        {{"Content-Type: /plain"}, "", "plain", "", nullptr},
        {{"Content-Type: multipart"}, "multipart", "mixed", "", nullptr},
        {{"Content-Type: message/"}, "message", "rfc822", "", nullptr},
        {{"Content-Type: te\"xt/pl(ain"}, "te", "pl", "", nullptr},
        {{"Content-Disposition: attachment; filename=\"r.pdf\"", "Content-Type: application/pdf; name=x.pdf"},
         "application", "pdf", "name=x.pdf;", "r.pdf"},
    };
    for (const Case& c : cases) {
        tContentHeaders h;
        for (const char* l : c.lines) ASSERT_EQ(h.AddHeaderLine(l), 0);
        // The null line ends the block. It is needed even after a single header, because the last
        // header is held back until it is known that no continuation follows.
        ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
        // Type() may be null, as for a header that gives only "/plain", and a null must not reach
        // the string comparison.
        EXPECT_STREQ(h.Type() ? h.Type() : "", c.type) << c.lines[0];
        EXPECT_STREQ(h.GetSubtype(), c.subtype) << c.lines[0];
        EXPECT_EQ(Params(h.TypeParams()), c.params) << c.lines[0];
        if (c.fileName) EXPECT_STREQ(h.GetFileName(), c.fileName) << c.lines[0];
        else EXPECT_EQ(h.GetFileName(), nullptr) << c.lines[0];
    }
}

TEST(ContentHeaders, ValuesAndDefaults) {
    tContentHeaders h;
    EXPECT_STREQ(h.GetSubtype(), "plain");
    // Text() gives a default where nothing was read, but contentID has none and stays null.
    EXPECT_STREQ(h.encoding.Text(), "8bit");
    EXPECT_STREQ(h.length.Text(), "0");
    EXPECT_EQ(h.contentID.Text(), nullptr);
    const char* lines[] = {"MIME-Version: 1.0 (generated)", "Content-Transfer-Encoding: Base64",
                           "Content-ID: <part1@x>", "X-Other: y", "Content-Description: \"the \\\"one\\\"\"",
                           "Content-Location: http://x/y", "Content-Length: 42"};
    for (const char* l : lines) ASSERT_EQ(h.AddHeaderLine(l), 0);
    // Content-Length is stored although no header follows it until the block ends.
    EXPECT_EQ(h.length.Value(), nullptr);
    ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
    // The major number is in the high byte and the minor in the low one, so 1.0 reads as 0x100.
    // The comment after the number is ignored.
    EXPECT_EQ(h.mimeVersion, 0x100);
    EXPECT_STREQ(h.encoding.Text(), "Base64");
    EXPECT_STREQ(h.contentID.Text(), "<part1@x>");
    // The outer quotes are removed and each \" becomes a plain quote.
    EXPECT_STREQ(h.description.Text(), "the \"one\"");
    EXPECT_STREQ(h.location.Text(), "http://x/y");
    EXPECT_STREQ(h.length.Text(), "42");
    tContentHeaders v;
    ASSERT_EQ(v.AddHeaderLine("MIME-Version: one"), 0);
    ASSERT_EQ(v.AddHeaderLine(nullptr), 0);
    EXPECT_EQ(v.mimeVersion, 0);
}

TEST(ContentHeaders, NameCharsetComesFromTheEncodedName) {
    tContentHeaders h;
    ASSERT_EQ(h.AddHeaderLine("Content-Type: text/plain; title*0*=utf-8''a%20b; title*1*=d"), 0);
    ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
    EXPECT_STREQ(FindContentParam(h.TypeParams(), "x-name-cs"), "65001");
    // The code page is returned as a signed 16-bit number, so 65001 appears as 65001 - 65536 =
    // -535. The cast makes both sides of the comparison agree.
    EXPECT_EQ(h.GetNameCharset(), int16_t(65001));
    // A code page set directly takes precedence over the x-name-cs parameter.
    h.nameCharset = 1252;
    EXPECT_EQ(h.GetNameCharset(), 1252);
}

TEST(ContentHeaders, HostileInputStaysBounded) {
    tContentHeaders h;
    std::string big = "Content-Type: text/plain; name=\"" + std::string(10000, 'x') + "\"";
    ASSERT_EQ(h.AddHeaderLine(big.c_str()), 0);
    // Endless continuations are cut rather than kept without limit.
    std::string cont = " ; a=" + std::string(1000, 'y');
    // Each line adds 1005 bytes, about two million in all. AddHeaderLine must go on returning 0
    // when it cuts the text, since too much input is not treated as a failure.
    for (int i = 0; i < 2000; i++) ASSERT_EQ(h.AddHeaderLine(cont.c_str()), 0);
    ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
    EXPECT_STREQ(h.Type(), "text");
    const char* name = FindContentParam(h.TypeParams(), "name");
    ASSERT_NE(name, nullptr);
    EXPECT_LE(strlen(name), 300u);
    // A parameter in 100 pieces is collected up to its limit.
    std::string pieces = "Content-Type: text/plain";
    // The 100 pieces hold 600 characters. The 299 that are kept are 49 whole pieces, 294
    // characters, and 5 more from the next one.
    for (int i = 0; i < 100; i++) pieces += "; p*" + std::to_string(i) + "*=abcdef";
    tContentHeaders p;
    ASSERT_EQ(p.AddHeaderLine(pieces.c_str()), 0);
    ASSERT_EQ(p.AddHeaderLine(nullptr), 0);
    const char* v = FindContentParam(p.TypeParams(), "p");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strlen(v), 299u);
    EXPECT_EQ(std::string(v, 12), "abcdefabcdef");
    // Unbalanced quotes and comments end at the end of the text.
    const char* odd[] = {"Content-Type: text/plain; a=\"unterminated", "Content-Type: (((text/plain",
                         "Content-Type: text/plain; name*=''", "Content-Type: text/plain; name*='", "Content-Type:",
                         "Content-Disposition: ;;;;", "Content-Type: text/plain; name*0*=%", "Content-Type: \\"};
    // Only the return codes are checked, with a new object for each text so that nothing left by
    // one can affect the next.
    for (const char* l : odd) {
        tContentHeaders o;
        EXPECT_EQ(o.AddHeaderLine(l), 0) << l;
        EXPECT_EQ(o.AddHeaderLine(nullptr), 0) << l;
    }
}

// The corpus: content-type lines, encoded-word texts written by Python, and subjects encoded here.
struct Corpus {
    std::vector<std::string> contentTypes;
    std::vector<std::string> subjects;
};

// Builds the same corpus in every run, so a failure can be repeated. Both loops draw from one
// generator: an added, removed or reordered call of next() changes all that follows.
Corpus MakeCorpus() {
    Corpus c;
    const char* types[] = {"text/plain", "Text/HTML", "application/octet-stream", "image/PNG", "multipart/Mixed",
                           "message/rfc822", "application/vnd.ms-excel", "audio/x-wav"};
    const char* values[] = {"utf-8", "\"iso-8859-1\"", "abc def", "x;y", "a=b", "\"quoted \\\"inner\\\"\"",
                            "plain", "\"(not a comment)\""};
    const char* words[] = {"hello", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "na\xC3\xAFve", "test?", "(x)",
                           "a_b", "x=y", "\xF0\x9F\x98\x80", ("Stra\xC3\x9F" "e"), "plain", "end."};
    uint32_t seed = 7;
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        // Drops the low eight bits, which repeat after short periods in a generator of this kind;
        // the callers take small remainders and would notice.
        return (seed >> 8) & 0xFFFF;
    };
    for (int i = 0; i < 100; i++) {
        std::string l = std::string("Content-Type: ") + types[next() % 8];
        if (i % 5 == 1) l += " (a comment)";
        int np = int(next() % 4);
        for (int k = 0; k < np; k++) {
            std::string v = values[next() % 8];
            // A bare value with a blank, ';' or '=' has to be quoted, otherwise x;y would end at
            // the semicolon. Values that already start with a quote are left alone.
            bool needsQuote = v[0] != '"' && v.find_first_of(" ;=") != std::string::npos;
            l += "; p" + std::to_string(k) + "=" + (needsQuote ? "\"" + v + "\"" : v);
        }
        if (i % 7 == 3) l += "; title*0*=utf-8''a%20b; title*1*=%C3%A4";
        if (i % 9 == 4) l += "; name=\"file " + std::to_string(i) + ".txt\"";
        c.contentTypes.push_back(l);
    }
    for (int i = 0; i < 100; i++) {
        std::string s;
        int nw = 1 + int(next() % 8);
        for (int k = 0; k < nw; k++) {
            if (k) s += (next() % 5 == 0) ? "  " : " ";
            s += words[next() % 12];
        }
        c.subjects.push_back(s);
    }
    return c;
}

// Hex keeps each text a single word, so its blanks and non-ASCII bytes pass through the line-based
// files exchanged with Python.
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

// Reads two digits at a time, so "c3a4" gives the bytes C3 A4. An odd last digit is dropped.
std::string Unhex(const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return r;
}

TEST(HeaderCorpus, AgreesWithPythonsEmailPackage) {
    Corpus c = MakeCorpus();
    TempDir dir;
    // Content types: Python's reading of type, subtype and parameters.
    std::string ct;
    for (const std::string& l : c.contentTypes) ct += Hex(l) + "\n";
    // Subjects: encoded here, decoded by Python; encoded by Python, decoded here.
    std::string sj;
    for (const std::string& s : c.subjects) {
        char* e = RFC2047EncodeHeader(s.c_str(), 65001);
        // A null from the encoder means that the text needs no encoding, so the subject itself is
        // sent to Python.
        sj += Hex(s) + " " + Hex(e ? e : s) + "\n";
        delete[] e;
    }
    std::string script = dir.File("corpus.py", R"PY(
import sys, email.header
from email.parser import HeaderParser
from email import policy
def unhex(h): return bytes.fromhex(h).decode('utf-8')
for line in open(sys.argv[1]):
    text = unhex(line.strip())
    m = HeaderParser(policy=policy.default).parsestr(text + "\n\n")
    h = m['content-type']
    params = sorted('%s=%s' % (k, v) for k, v in h.params.items())
    print('CT', h.maintype + '/' + h.subtype, ''.join(p + ';' for p in params).encode('utf-8').hex(),
          len(h.defects))
for line in open(sys.argv[2]):
    orig, enc = line.split()
    orig, enc = unhex(orig), unhex(enc)
    m = HeaderParser(policy=policy.default).parsestr('Subject: ' + enc + '\n\n')
    decoded = str(m['subject'])
    py = email.header.Header(orig, 'utf-8').encode()
    print('SJ', decoded.encode('utf-8').hex(), len(m['subject'].defects), py.encode('ascii').hex())
)PY");
    std::string f1 = dir.File("ct.txt", ct), f2 = dir.File("sj.txt", sj);
    int status = 0;
    std::vector<std::string> out = SplitLines(RunCommand(kPython + script + " " + f1 + " " + f2, &status));
    ASSERT_EQ(status, 0);
    // The script prints one line per input, content types first. The loops below index by position
    // and depend on this count.
    ASSERT_EQ(out.size(), c.contentTypes.size() + c.subjects.size());
    for (size_t i = 0; i < c.contentTypes.size(); i++) {
        std::vector<std::string> f;
        std::stringstream in(out[i]);
        std::string w;
        while (in >> w) f.push_back(w);
        // A header without parameters has an empty hex field, which disappears when the line is
        // split at blanks. Three words are left then instead of four, and f[2] is the defect
        // count, not the parameters.
        ASSERT_GE(f.size(), 3u) << out[i];
        tContentHeaders h;
        ASSERT_EQ(h.AddHeaderLine(c.contentTypes[i].c_str()), 0);
        ASSERT_EQ(h.AddHeaderLine(nullptr), 0);
        EXPECT_EQ(std::string(h.Type()) + "/" + h.GetSubtype(), f[1]) << c.contentTypes[i];
        std::string ours;
        {
            std::vector<std::string> v;
            for (const tContentParam* p = h.TypeParams(); p; p = p->next)
                if (strcasecmp(p->name, "x-name-cs") != 0) v.push_back(std::string(p->name) + "=" + p->value);
            std::sort(v.begin(), v.end());
            for (const std::string& s : v) ours += s + ";";
        }
        EXPECT_EQ(ours, f.size() > 3 ? Unhex(f[2]) : "") << c.contentTypes[i];
    }
    for (size_t i = 0; i < c.subjects.size(); i++) {
        std::vector<std::string> f;
        std::stringstream in(out[c.contentTypes.size() + i]);
        std::string w;
        while (in >> w) f.push_back(w);
        // Four words are certain here, because a subject has at least one word and its hex is
        // never empty.
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(Unhex(f[1]), c.subjects[i]) << "Python reads our encoding of: " << c.subjects[i];
        EXPECT_EQ(f[2], "0") << "defects in our encoding of: " << c.subjects[i];
        EXPECT_EQ(Decode(Unhex(f[3])), c.subjects[i]) << "we read Python's " << Unhex(f[3]);
    }
}

}  // namespace
