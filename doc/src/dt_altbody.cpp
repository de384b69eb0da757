// HTML alternative body and HTML-to-text conversion.
#include "doc/dt_altbody.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "doc/styleddoc.h"
#include "zp/zp_codepage.h"
#include "zp/zp_hash.h"

namespace {

// Turns HTML into plain text and writes the HTML alternative of a message body. The text side
// finds tags and named references in one hash table, built once per process, and rewrites a string
// in place with its writer behind its reader. The writing side takes text through Body, converts
// it where the character sets differ, and passes the bytes through Filter, which holds back
// picture tags so that PictureTag can replace their source. The result gathers in a line buffer
// before the encoder. IOutboundTranslator has to come first, and Body with null text ends the
// document.
struct HTMLTextRow {
    const char* key;
    const char* text;
};
struct NumericRefRow {
    uint32_t code;
    const char* text;
};
#include "html_entities.inc"

// A break or a paragraph end becomes a single carriage return. The keys carry their closing ">"
// because KeyLength counts it as part of the key.
const HTMLTextRow kTagRows[] = {{"<br>", "\r"}, {"<br/>", "\r"}, {"<br />", "\r"}, {"</p>", "\r"}};

constexpr uint16_t kEntryKind = 16;

// An entry: kind (2 bytes), key length (1 byte), key, replacement, NUL.
std::string MakeEntry(const char* key, const char* text) {
    std::string e;
    e.push_back(char(kEntryKind >> 8));
    e.push_back(char(kEntryKind & 0xFF));
    // The length has one byte, so a key can have at most 255 characters. "<br>" with its carriage
    // return gives 9 bytes: 0, 16, 4, the four key characters, the return and the NUL.
    e.push_back(char(std::strlen(key)));
    e += key;
    e += text;
    e.push_back('\0');
    return e;
}

// The key of a text: up to and including the first ">" (text starting with "<") or ";".
uint64_t KeyLength(const char* p, uint64_t n) {
    // The "&" of a reference is not part of the key: for "&lt;" callers pass "lt;", which gives 3,
    // while "<br>" gives 4.
    const char end = (n > 0 && p[0] == '<') ? '>' : ';';
    // The search ends after 64 bytes, so a stray "&" or "<" in a long text costs little. Without a
    // terminator in that range the result is 0, which callers take as no key.
    for (uint64_t i = 0; i < n && i < 64; ++i) {
        if (p[i] == end) return i + 1;
        if (p[i] == 0) break;
    }
    return 0;
}

// The table calls this with two kinds of key: a whole entry on insertion, raw text on lookup. Both
// ways have to hash the same bytes, the key without header or replacement, or a lookup would miss
// what was inserted.
uint64_t HTMLTextKeyHash(const void* key, uint64_t keyLength, void*, int op) {
    const char* p = static_cast<const char*>(key);
    if (op == CHashTable::kOpInsert) {
        const uint8_t* e = static_cast<const uint8_t*>(key);
        return ZPHashBytes(e + 3, e[2], 0);
    }
    const uint64_t n = KeyLength(p, keyLength);
    return n ? ZPHashBytes(p, n, 0) : 0;
}

// Compares a stored entry with either a second entry or raw text, depending on op. The stored data
// is checked for its three header bytes and its kind before its length byte is used.
bool HTMLTextKeyEqual(const void* key, uint64_t keyLength, const void* data, uint64_t size, void*, int op) {
    const uint8_t* e = static_cast<const uint8_t*>(data);
    if (size < 3 || (uint16_t(e[0] << 8 | e[1])) != kEntryKind) return false;
    const uint8_t* k = static_cast<const uint8_t*>(key);
    if (op == CHashTable::kOpInsert) {
        if (keyLength < 3 || (uint16_t(k[0] << 8 | k[1])) != kEntryKind) return false;
        return k[2] == e[2] && std::memcmp(k + 3, e + 3, e[2]) == 0;
    }
    // A stored key that is a prefix of the text is accepted. FindReplacement cuts the text at its
    // first terminator, so a stored key that ends in that terminator can match only at full
    // length.
    return keyLength >= e[2] && std::memcmp(k, e + 3, e[2]) == 0;
}

CHashTable* gTable = nullptr;
// Stays false when the table could not be allocated or when an insertion failed. Lookups look at
// gTable instead, so a partly filled table still serves the rows it has.
bool gTableOK = false;
std::once_flag gTableOnce;
// The table lives as long as the process; it is given back at exit so that leak checkers see
// every block accounted for.
struct TableRelease {
    ~TableRelease() {
        delete gTable;
        // With the pointer cleared, a later FindReplacement reports no match instead of reading
        // freed memory.
        gTable = nullptr;
    }
} gTableRelease;

void BuildTable() {
    gTable = new (std::nothrow) CHashTable(0, HTMLTextKeyHash, HTMLTextKeyEqual, nullptr);
    if (!gTable) return;
    bool ok = true;
    for (const auto& r : kTagRows) {
        const std::string e = MakeEntry(r.key, r.text);
        // Insert stands before "&& ok" so that it still runs after an earlier row has failed; the
        // other order would skip all the remaining rows.
        ok = gTable->Insert(e.data(), e.size()) && ok;
    }
    for (const auto& r : kHTMLEntityRows) {
        const std::string e = MakeEntry(r.key, r.text);
        ok = gTable->Insert(e.data(), e.size()) && ok;
    }
    gTableOK = ok;
}

// The replacement of the key at p (length n bytes available), with the key's length.
const char* FindReplacement(const char* p, uint64_t n, uint64_t* keyLen) {
    const uint64_t k = KeyLength(p, n);
    if (!k || !gTable) return nullptr;
    void* data = nullptr;
    uint64_t size = 0;
    if (!gTable->Lookup(p, k, &data, &size) || !data) return nullptr;
    const uint8_t* e = static_cast<const uint8_t*>(data);
    *keyLen = e[2];
    // Skips the three header bytes and the key. The NUL that MakeEntry appends ends the
    // replacement.
    return reinterpret_cast<const char*>(e + 3 + e[2]);
}

// Writes one to four bytes without a NUL and returns their number. U+20AC takes the third branch
// and gives E2 82 AC. Surrogates and values above 0x10FFFF are not checked here; NumericText sorts
// them out beforehand.
uint32_t PutUTF8(char* out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | cp >> 6);
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | cp >> 12);
        out[1] = char(0x80 | (cp >> 6 & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | cp >> 18);
    out[1] = char(0x80 | (cp >> 12 & 0x3F));
    out[2] = char(0x80 | (cp >> 6 & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// The text of a numeric reference's code point, as HTML5 decodes it.
uint32_t NumericText(uint32_t cp, char* out) {
    // The rows come before the range checks, so a listed code point takes its own text even when a
    // later rule would also apply. That text has to fit the caller's buffer, which has 16 bytes.
    for (const auto& r : kNumericRefRows)
        if (r.code == cp) {
            const uint32_t n = uint32_t(std::strlen(r.text));
            std::memcpy(out, r.text, n);
            return n ? n : 0;
        }
    if (cp == 0) return PutUTF8(out, 0xFFFD);
    // Surrogate halves and values past the end of Unicode have no UTF-8 form, so the replacement
    // character U+FFFD stands in for them, as it does for zero.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return PutUTF8(out, 0xFFFD);
    // A length of 0 makes the whole reference disappear from the text.
    for (uint32_t d : kDroppedCodePoints)
        if (d == cp) return 0;
    return PutUTF8(out, cp);
}

}  // namespace

// The first call builds the table while other threads that arrive meanwhile wait for it. Later
// calls return the same answer, so a failed build is not tried again.
bool InitHTMLTextTable() {
    std::call_once(gTableOnce, BuildTable);
    return gTableOK;
}

// Converts a NUL-terminated string in its own memory and returns the same pointer; null comes back
// as null. The writer w must not pass the reader r, since it would overwrite source that has not
// been read. "a", a line feed, "b<br>c" becomes "ab", a carriage return, "c".
char* HTMLToTextInPlace(char* text) {
    if (!text) return text;
    (void)InitHTMLTextTable();
    char* w = text;
    const char* r = text;
    while (*r) {
        const char c = *r;
        // Line ends of the source do not count as breaks in HTML, so they are dropped, and no
        // space takes their place.
        if (c == '\r' || c == '\n') {
            ++r;
            continue;
        }
        if (c == '&' && r[1] == '#') {
            // Decimal or hexadecimal, any number of digits; the ";" may be missing.
            const bool hex = r[2] == 'x' || r[2] == 'X';
            const char* d = r + (hex ? 3 : 2);
            const char* q = d;
            uint64_t v = 0;
            while (hex ? std::isxdigit(uint8_t(*q)) : std::isdigit(uint8_t(*q))) {
                const int digit = std::isdigit(uint8_t(*q)) ? *q - '0' : (std::tolower(uint8_t(*q)) - 'a' + 10);
                // The value stops growing once it is above 0x10FFFF, so a long run of digits
                // cannot overflow it, while q still moves past all of them. For "&#99999999;" it
                // stops at 9999999.
                if (v <= 0x10FFFFu) v = v * (hex ? 16 : 10) + uint64_t(digit);
                ++q;
            }
            // Without a digit, as in "&#;", this is no numeric reference, and the "&" goes on to
            // the lookup below.
            if (q > d) {
                if (*q == ';') ++q;
                char out[16];
                // All values out of range are passed on as 0x110000, the first one past Unicode,
                // so that the narrowing to 32 bits cannot turn a large number into a valid code
                // point.
                const uint32_t n = NumericText(v > 0x10FFFF ? 0x110000u : uint32_t(v), out);
                // The text never grows: a reference is at least as long as its UTF-8.
                std::memcpy(w, out, n);
                w += n;
                r = q;
                continue;
            }
        }
        if (c == '&' || c == '<') {
            // Keys of references are stored without their "&", keys of tags with their "<", so the
            // start differs and refLen adds the missing byte again.
            const char* from = c == '&' ? r + 1 : r;
            uint64_t keyLen = 0;
            const char* rep = FindReplacement(from, strnlen(from, 64), &keyLen);
            if (rep) {
                const uint64_t refLen = keyLen + (c == '&' ? 1 : 0);
                const size_t n = std::strlen(rep);
                // Two references are longer as text than as source; they stay as written unless
                // the text has shrunk enough before them.
                if (w + n <= r + refLen) {
                    std::memmove(w, rep, n);
                    w += n;
                    r += refLen;
                    continue;
                }
            } else if (c == '<') {
                while (*r && *r != '>') ++r;
                // A tag without a replacement is left out up to its first ">". If there is none,
                // the loop has reached the NUL and the rest of the text is dropped with it.
                if (*r == '>') ++r;
                continue;
            }
        }
        *w++ = *r++;
    }
    *w = 0;
    return text;
}

// Builds formatting data for plain text: one style and one run that covers the whole length. The
// block comes from ZPNewPtr and passes to the caller. On failure the result is null and *size is
// 0.
void* MakeTextDocEditData(uint64_t textLen, uint64_t* size) {
    if (size) *size = 0;
    tStyledDoc doc;
    uint8_t style[60];
    InitStyleRecord(style);
    DocRecSet32(style, 0, 208);
    // The style goes in before the run because the run refers to it by the index returned here; a
    // negative index is a failure.
    const int32_t s = doc.AddStyle(style);
    tRunRecord run;
    InitRunRecord(&run);
    // A run's length is a signed 32-bit number, so longer texts are capped at 0x7FFFFFFF.
    run.length = int32_t(textLen > 0x7FFFFFFF ? 0x7FFFFFFF : textLen);
    run.style = s;
    if (s < 0 || doc.AddRunRecord(run) < 0) return nullptr;
    std::vector<uint8_t> out;
    if (!doc.GetData(&out, 13, kCPUTF8)) return nullptr;
    void* p = ZPNewPtr(out.size());
    if (!p) return nullptr;
    std::memcpy(p, out.data(), out.size());
    if (size) *size = out.size();
    return p;
}

// Works on a copy, so html stays unchanged. On success the caller owns *text and, if asked for,
// *docEdit. Formatting data that cannot be built does not fail the call: *docEdit is then null,
// its length 0, and the text is still delivered.
bool HTMLBodyToText(const char* html, uint64_t len, char** text, uint64_t* textLen, void** docEdit,
                    uint64_t* docEditLen) {
    if (!text || !textLen) return false;
    // One byte more than the input for the NUL on which HTMLToTextInPlace and strlen depend.
    char* copy = static_cast<char*>(ZPNewPtr(len + 1));
    if (!copy) return false;
    if (len && html) std::memcpy(copy, html, len);
    copy[len] = 0;
    HTMLToTextInPlace(copy);
    *text = copy;
    *textLen = std::strlen(copy);
    if (docEdit) {
        uint64_t n = 0;
        *docEdit = MakeTextDocEditData(*textLen, &n);
        if (docEditLen) *docEditLen = n;
    }
    return true;
}

// Guesses whether text is HTML: a known tag or reference, the start of a numeric reference, or a
// "<" with a ">" anywhere after it is enough. "a < b > c" therefore counts as markup and "a > b"
// does not. The text needs no NUL, since all reads are bounded by len.
bool ContainsHTMLMarkup(const char* text, uint64_t len) {
    if (!text) return false;
    (void)InitHTMLTextTable();
    bool lt = false;
    for (uint64_t i = 0; i < len; ++i) {
        if (text[i] == '&' || text[i] == '<') {
            uint64_t k = 0;
            const char* from = text[i] == '&' ? text + i + 1 : text + i;
            if (FindReplacement(from, len - uint64_t(from - text), &k)) return true;
            // The bound on i + 2 keeps the look at the third character inside the text, so "&#" at
            // the very end is not enough.
            if (text[i] == '&' && i + 2 < len && text[i + 1] == '#' &&
                (std::isdigit(uint8_t(text[i + 2])) || text[i + 2] == 'x' || text[i + 2] == 'X'))
                return true;
        }
        if (text[i] == '<') lt = true;
        else if (text[i] == '>' && lt) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

CDTAltBody::CDTAltBody() = default;
CDTAltBody::~CDTAltBody() = default;

// Messages are cut to 1199 characters. The finished text goes to log_ through "%s", so a percent
// sign in it is not read as a format again.
void CDTAltBody::Log(int32_t level, const char* fmt, ...) const {
    if (!LogWanted(level)) return;
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_(level, "%s", buf);
}

// Resets all state of the writing side, so one object can write several documents in turn. The
// base class goes first, and its error is returned before anything is allocated.
int32_t CDTAltBody::IOutboundTranslator(CDocBuf* sink, DTLogProc log, DTProgressProc progress, void* user) {
    int32_t st = CDocTranslator::IOutboundTranslator(sink, log, progress, user);
    if (st != 0) return st;
    qp_.reset(new (std::nothrow) CBSQPEncode());
    if (!qp_) return kDTErrNoMemory;
    qp_->Init(sink_);
    lineLen_ = mbLen_ = 0;
    // Decided once here, so the destination character set has to be set before this call. UTF-8 is
    // left out and takes the simpler piecewise way in Body.
    multiByte_ = IsMultiByteCP(dstCS_) && dstCS_ != kCPUTF8;
    headWritten_ = ended_ = false;
    tagState_ = 0;
    tag_.clear();
    return 0;
}

int32_t CDTAltBody::WriteHead() {
    // Set before anything is written, so the head is attempted once, even when the write fails.
    headWritten_ = true;
    if (!qp_) return kDTErrBadArgument;
    // A head supplied in the handle replaces the built-in one completely and goes to the encoder
    // unchanged, with no character set filled in.
    if (headHandle && ZPGetHandleSize(headHandle) > 0) {
        const uint32_t n = ZPGetHandleSize(headHandle);
        const char* p = static_cast<const char*>(ZPLockHandle(headHandle));
        int32_t st = p ? qp_->Write(p, n) : 0;
        ZPUnlockHandle(headHandle);
        return st;
    }
    const char* cs = CPToCharsetName(dstCS_);
    if (!cs) cs = "Unknown-8bit";
    char head[1200];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"%s\"?>\r\n"
                  "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\" "
                  "\"http://www.w3.org/TR/REC-html40/loose.dtd\">\r\n"
                  "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
                  "<head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=%s\" />\r\n"
                  "<title></title>\r\n<style type=\"text/css\">\r\n<!--\r\n"
                  "body{background-color:#FFFFFF;margin-left:10px;margin-right:10px;margin-top:10px;margin-bottom:10px;}\r\n"
                  "-->\r\n</style>\r\n</head>\r\n<body>",
                  cs, cs);
    return qp_->Write(head, std::strlen(head));
}

// Puts the head out ahead of the first Body call, which then finds headWritten_ set and goes
// straight to the text.
void CDTAltBody::Begin() {
    if (!headWritten_) (void)WriteHead();
}

// The buffer counts as empty afterwards even if the write failed, so the same bytes are not sent
// twice.
int32_t CDTAltBody::FlushLine() {
    if (!lineLen_) return 0;
    int32_t st = qp_->Write(line_, lineLen_);
    lineLen_ = 0;
    return st;
}

int32_t CDTAltBody::Put(uint8_t ch) {
    // Emptying comes before storing, so line_ can be exactly full between calls and the index
    // stays in range.
    if (lineLen_ >= sizeof line_) {
        int32_t st = FlushLine();
        if (st) return st;
    }
    line_[lineLen_++] = char(ch);
    return 0;
}

int32_t CDTAltBody::PutText(const char* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        int32_t st = Put(uint8_t(p[i]));
        if (st) return st;
    }
    return 0;
}

// Rewrites the source of the collected picture tag (tag_ holds "<img ... " without ">").
int32_t CDTAltBody::PictureTag() {
    // Starts as the tag itself, so each case that finds nothing to replace writes the tag back as
    // it came.
    std::string out = tag_;
    std::string lower = tag_;
    // Lowering byte by byte keeps the length, so a position found in lower is valid in tag_ too.
    for (char& c : lower) c = char(std::tolower(uint8_t(c)));
    // The leading space keeps attributes such as "data-src=" from being taken for the source.
    const size_t src = lower.find(" src=");
    if (src != std::string::npos) {
        const size_t valStart = src + 5;
        // The value: quoted or not; the picture name is the part after its last "/".
        size_t q = valStart;
        char quote = 0;
        if (q < tag_.size() && (tag_[q] == '"' || tag_[q] == '\'')) quote = tag_[q++];
        size_t end = q;
        if (quote) {
            while (end < tag_.size() && tag_[end] != 0 && tag_[end] != quote) ++end;
        } else {
            while (end < tag_.size() && tag_[end] != 0 && tag_[end] != ' ' && tag_[end] != '"' && tag_[end] != '\'')
                ++end;
            // "/>" closing the tag is not part of the value
            if (end == tag_.size() && end > q && tag_[end - 1] == '/') --end;
        }
        const std::string value = tag_.substr(q, end - q);
        const size_t slash = value.rfind('/');
        std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
        if (name.size() > 255) name.resize(255);
        if (!name.empty()) {
            tObjectInfo info;
            info.name = name.c_str();
            char url[1025] = {0};
            // The tag changes only if the callback returns 0 and fills in a URL that differs from
            // the name. Since url starts zeroed, a callback that leaves it alone counts as no
            // answer.
            if (objectURL_ && objectURL_(&info, objectURLUser_, url, sizeof url, nullptr, 0) == 0 && url[0] &&
                name != url) {
                std::string esc;
                for (const char* p = url; *p; ++p) {
                    if (*p == '"') esc += "&quot;";
                    else if (*p == '<') esc += "&lt;";
                    else if (*p == '>') esc += "&gt;";
                    else esc += *p;
                }
                const char qc = quote ? quote : '"';
                // Joins the part before the value, the quoted URL and the rest of the tag,
                // skipping an old closing quote. With the URL "u.gif", <img src=a/b.gif alt=x
                // becomes <img src="u.gif" alt=x, so an unquoted value gains quotes.
                out = tag_.substr(0, valStart) + qc + esc + qc + tag_.substr(quote && end < tag_.size() ? end + 1 : end);
            }
        }
    }
    tag_.clear();
    int32_t st = PutText(out.data(), out.size());
    if (st == 0) st = Put('>');
    return st;
}

// Recognises "<img " in any letter case, one byte per call, so a tag may be spread over several
// Body calls. State 0 is ordinary text, 1 follows "<", 2 and 3 follow "<i" and "<im", 4 follows
// "<img", and 5 collects the tag up to ">".
int32_t CDTAltBody::Filter(uint8_t ch) {
    switch (tagState_) {
        case 0:
            if (ch == '<') {
                tagState_ = 1;
                return 0;
            }
            return Put(ch);
        case 1:
            if (ch == 'i' || ch == 'I') {
                tag_.assign(1, '<');
                tag_ += char(ch);
                tagState_ = 2;
                return 0;
            }
            tagState_ = 0;
            if (int32_t st = Put('<')) return st;
            // The byte that broke the match is examined again as ordinary text, because it may be
            // a "<" that opens a picture tag itself. State 0 does not call Filter, so this goes
            // one level deep.
            return Filter(ch);
        case 2:
        case 3:
            if ((tagState_ == 2 && (ch == 'm' || ch == 'M')) || (tagState_ == 3 && (ch == 'g' || ch == 'G'))) {
                tag_ += char(ch);
                ++tagState_;
                return 0;
            } else {
                tagState_ = 0;
                std::string held;
                // The swap empties tag_ before the held bytes are written, so the next tag starts
                // clean.
                held.swap(tag_);
                if (int32_t st = PutText(held.data(), held.size())) return st;
                return Filter(ch);
            }
        case 4:
            if (ch == ' ') {
                tag_ += ' ';
                tagState_ = 5;
                return 0;
            } else {
                tagState_ = 0;
                std::string held;
                held.swap(tag_);
                if (int32_t st = PutText(held.data(), held.size())) return st;
                return Filter(ch);
            }
        default:
            if (ch != '>') {
                tag_ += char(ch);
                return 0;
            }
            tagState_ = 0;
            return PictureTag();
    }
}

// Converts the collected bytes piece by piece. Before the end it waits for at least 247 bytes, so
// that there is a choice of places to cut; with atEnd it empties the buffer. Each round removes at
// least one byte, which ends the loop.
int32_t CDTAltBody::SplitMultiByte(bool atEnd) {
    while (mbLen_ > 0 && (mbLen_ >= 247 || atEnd)) {
        // A piece ends at a line end (dropped) or at the last character that may end a line.
        uint32_t cut = mbLen_, next = mbLen_;
        for (uint32_t i = 0; i < mbLen_; ++i)
            if (mb_[i] == '\r' || mb_[i] == '\n') {
                cut = i;
                next = i + 1;
                break;
            }
        // Without a line end the characters are walked from the start, since a single byte of a
        // multi-byte set does not tell whether it begins a character. The walk stops at a
        // character that is cut off at the buffer's end, which then waits for the next round.
        if (cut == mbLen_ && !atEnd) {
            const char* p = mb_;
            const char* lastOK = nullptr;
            while (p < mb_ + mbLen_) {
                const char* nx = NextCharCP(p, p, srcCS_);
                if (nx <= p || nx > mb_ + mbLen_) break;
                if (nx - p == 1 || !CannotEndLineCP(p, srcCS_)) lastOK = nx;
                p = nx;
            }
            if (lastOK && lastOK > mb_) cut = next = uint32_t(lastOK - mb_);
        }
        uint64_t done = 0;
        while (done < cut) {
            uint64_t out = sizeof conv_;
            uint16_t s = srcCS_, d = dstCS_;
            const uint64_t took = CharsetConvert(mb_ + done, cut - done, &s, conv_, &out, &d, kLineEndCR,
                                                 kCSFlagComplete, kNormNone);
            // Bytes that do not convert go out as they are, and the piece is finished, since
            // trying again would not advance.
            if (took == 0) {
                for (uint64_t i = done; i < cut; ++i)
                    if (int32_t st = Filter(uint8_t(mb_[i]))) return st;
                break;
            }
            for (uint64_t i = 0; i < out; ++i)
                if (int32_t st = Filter(uint8_t(conv_[i]))) return st;
            done += took;
        }
        std::memmove(mb_, mb_ + next, mbLen_ - next);
        mbLen_ -= next;
        if (int32_t st = FlushLine()) return st;
    }
    return 0;
}

namespace {

// The signature's objects are its own: their indexes count the signature's objects, not the
// message's files, so they are resolved by name alone.
struct tSignatureURL {
    DTObjectURLProc proc;
    void* user;
};

int32_t SignatureObjectURL(const tObjectInfo* obj, void* user, char* url, uint32_t urlSize, char* extra,
                           uint32_t extraSize) {
    const auto* s = static_cast<const tSignatureURL*>(user);
    if (!s->proc || !obj) return 0;
    // The index is changed in a copy, which leaves the caller's record as it was.
    tObjectInfo own = *obj;
    own.objectIndex = -1;
    return s->proc(&own, s->user, url, urlSize, extra, extraSize);
}

}  // namespace

// The reader parses the signature and drives html, which writes into the same sink through an
// encoder of its own. Both are local and finished when this returns, so sigURL on the stack lives
// long enough for the callback.
int32_t CDTAltBody::WriteSignature() {
    if (!sigText_ || signatureSuppressed_) return 0;
    CDTTextHTML html;
    html.SetQPEncode(1);
    html.SetNested(3);
    html.SetSrcCharSet(srcCS_);
    html.SetDstCharSet(dstCS_);
    tSignatureURL sigURL{objectURL_, objectURLUser_};
    html.SetObjectURLCallback(SignatureObjectURL, &sigURL);
    html.SetObjectTypeCallback(objectType_, objectTypeUser_);
    int32_t st = html.IOutboundTranslator(sink_, log_, progress_, progressUser_);
    if (st) return st;
    CDTMG reader;
    if ((st = reader.IInboundTranslator(&html, log_, progress_, progressUser_)) != 0) return st;
    reader.SetSrcCharSet(srcCS_);
    reader.SetDstCharSet(dstCS_);
    const uint32_t tn = ZPGetHandleSize(sigText_);
    const uint32_t dn = sigDocEdit_ ? ZPGetHandleSize(sigDocEdit_) : 0;
    // The contents are copied so that both handles are unlocked again before the parsing starts.
    std::vector<char> text(tn);
    std::vector<uint8_t> doc(dn);
    if (tn) {
        const void* p = ZPLockHandle(sigText_);
        if (p) std::memcpy(text.data(), p, tn);
        ZPUnlockHandle(sigText_);
    }
    if (dn) {
        const void* p = ZPLockHandle(sigDocEdit_);
        if (p) std::memcpy(doc.data(), p, dn);
        ZPUnlockHandle(sigDocEdit_);
    }
    if (dn) st = reader.SetSignature(text.data(), tn, doc.data(), dn, sigCS_);
    else {
        // A signature without formatting: plain text is its whole document.
        if (text.empty()) return 0;
        st = reader.BodyData(text.data(), tn);
        if (st == 0) st = reader.BodyData(nullptr, 0);
        return st;
    }
    if (st) return st;
    return reader.BodyData(nullptr, 0);
}

// Takes the text in pieces of any size; null text with length 0 ends the document. After a
// successful end, further calls return 0 and write nothing.
int32_t CDTAltBody::Body(const char* text, uint64_t len) {
    if (!qp_) return kDTErrBadArgument;
    if (!text && len) return kDTErrEndWithLength;
    if (!headWritten_) {
        if (int32_t st = WriteHead()) return st;
    }
    if (!text) {
        if (ended_) return 0;
        int32_t st = 0;
        // The order matters: collected bytes may still feed Filter, Filter may still hold part of
        // a tag, and both end up in the line buffer, which therefore goes out last.
        if (multiByte_) st = SplitMultiByte(true);
        if (st == 0 && tagState_ != 0) {
            // An unfinished tag at the end is written as it came.
            std::string held;
            held.swap(tag_);
            // In state 1 the "<" has not been stored in tag_ yet, so it is supplied here.
            if (tagState_ == 1) held = "<";
            tagState_ = 0;
            st = PutText(held.data(), held.size());
        }
        if (st == 0) st = FlushLine();
        // The encoder's last line goes out before the signature, which writes through its own.
        if (st == 0) st = qp_->Write(nullptr, 0);
        if (st == 0) st = WriteSignature();
        static const char kEnd[] = "\r\n</body>\r\n</html>\r\n";
        if (st == 0) st = qp_->Write(kEnd, sizeof kEnd - 1);
        if (st == 0) st = qp_->Write(nullptr, 0);
        if (st == 0) ended_ = true;
        return st;
    }
    if (ended_) return 0;
    if (multiByte_) {
        for (uint64_t i = 0; i < len; ++i) {
            // When the buffer is full, an ordinary split should make room; if it does not, the
            // second call empties it by force, so the store below stays in range.
            if (mbLen_ >= sizeof mb_ - 1) {
                if (int32_t st = SplitMultiByte(false)) return st;
                if (mbLen_ >= sizeof mb_ - 1)
                    if (int32_t st = SplitMultiByte(true)) return st;
            }
            mb_[mbLen_++] = text[i];
        }
        return SplitMultiByte(false);
    }
    // Equal character sets need no conversion, and neither does a lone carriage return.
    if (srcCS_ == dstCS_ || (len == 1 && text[0] == '\r')) {
        for (uint64_t i = 0; i < len; ++i)
            if (int32_t st = Filter(uint8_t(text[i]))) return st;
        return 0;
    }
    while (len > 0) {
        const uint64_t piece = len < 513 ? len : 513;
        uint64_t out = sizeof conv_;
        uint16_t s = srcCS_, d = dstCS_;
        uint64_t took = CharsetConvert(text, piece, &s, conv_, &out, &d, kLineEndNone, 0, kNormNone);
        if (took == 0) {
            for (uint64_t i = 0; i < piece; ++i)
                if (int32_t st = Filter(uint8_t(text[i]))) return st;
            took = piece;
        } else {
            for (uint64_t i = 0; i < out; ++i)
                if (int32_t st = Filter(uint8_t(conv_[i]))) return st;
        }
        text += took;
        len -= took;
    }
    return 0;
}

// Finds an exact key by binary search, without the hash table, so InitHTMLTextTable is not needed
// first. The result points to static text; null means an unknown or null name.
const char* HTMLNamedReferenceText(const char* name) {
    if (!name) return nullptr;
    // The generated rows are in strcmp order; a table out of order is searched row by row.
    static const bool sorted = [] {
        // Equal neighbours count as out of order too, so a table with duplicate keys is searched
        // row by row and gives its first match.
        for (size_t i = 1; i < sizeof kHTMLEntityRows / sizeof kHTMLEntityRows[0]; i++)
            if (std::strcmp(kHTMLEntityRows[i - 1].key, kHTMLEntityRows[i].key) >= 0) return false;
        return true;
    }();
    const size_t count = sizeof kHTMLEntityRows / sizeof kHTMLEntityRows[0];
    if (!sorted) {
        for (const auto& r : kHTMLEntityRows)
            if (std::strcmp(r.key, name) == 0) return r.text;
        return nullptr;
    }
    size_t lo = 0, hi = count;
    // The key, if present, lies in rows lo up to but not including hi. With 5 rows the first look
    // is at row 2; a greater name leaves rows 3 and 4, and row 4 is next.
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = std::strcmp(kHTMLEntityRows[mid].key, name);
        if (c == 0) return kHTMLEntityRows[mid].text;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return nullptr;
}
