// The intake MIME decoder used by APPEND: the message is kept line by line and written, when it
// ends, as object-data records through the link.
#include "mime/mime_intake.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "charset/charset.h"
#include "mime/content_headers.h"
#include "mime/html_rewrite.h"
#include "mime/immimein.h"
#include "mime/inet_date.h"
#include "mgp/mgp_prims.h"
#include "zp/zp_codepage.h"

namespace {

// Walk starts at depth 0, so multiparts are split at depths 0 to 19; one met at depth 20 is not
// opened but kept whole as an attachment.
constexpr int kMaxDepth = 20;
// Seconds from 1 January 1904 to 1 January 1970: 24107 days of 86400 seconds. Finish subtracts it
// from the parsed Date and sends no date that lies below it.
constexpr int64_t kUnixFrom1904 = 2082844800;

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
}

// Text of a character set in UTF-8 (unknown sets and UTF-8 itself pass unchanged).
std::string ToUTF8(const std::string& text, const char* charset) {
    if (!charset || !*charset || text.empty()) return text;
    uint16_t cp = CharsetNameToCP(charset);
    if (cp == 20000 || cp == kCPUTF8 || cp == 20127) return text;
    // Room for four bytes of output per input byte plus a little slack. CharsetConvert takes the
    // capacity in room and leaves the length there; a length above the capacity means the result
    // did not fit, and the text is then returned unconverted.
    std::string out(text.size() * 4 + 16, '\0');
    uint16_t src = cp, dst = kCPUTF8;
    uint64_t room = out.size();
    CharsetConvert(text.data(), text.size(), &src, out.data(), &room, &dst, kLineEndNone, 0, kNormNone);
    if (room > out.size()) return text;
    out.resize(size_t(room));
    return out;
}

std::string Base64(const std::string& in) {
    // Four characters give three bytes, so 8 characters need 6 and get a buffer of 14. The
    // decoder's count then trims the string to what was really written.
    std::string out(in.size() * 3 / 4 + 8, '\0');
    size_t n = Base64Decode(in.data(), in.size(), reinterpret_cast<uint8_t*>(out.data()), out.size(), nullptr);
    out.resize(n);
    return out;
}

// Value of one hex digit in either case, or -1, which callers must test for before they combine
// two digits.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Quoted-printable; underscores are blanks in encoded words (q).
std::string QuotedPrintable(const std::string& in, bool word) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (word && c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 2;  // soft line break
        } else if (c == '=' && i + 2 < in.size() && Hex(in[i + 1]) >= 0 && Hex(in[i + 2]) >= 0) {
            // For "=C3" this gives 12 * 16 + 3 = 195. The loop's own step passes the '=', so only
            // the two digits are skipped here.
            out += char(Hex(in[i + 1]) * 16 + Hex(in[i + 2]));
            i += 2;
        } else if (c == '=' && i + 1 == in.size()) {
            // a soft break at the very end
        } else {
            // An '=' that starts neither a soft break nor two hex digits also lands here and is
            // kept as it stands, so malformed input loses nothing.
            out += c;
        }
    }
    return out;
}

// RFC 2047 encoded words of a header value, decoded to UTF-8; blanks between two words go.
std::string DecodeWords(const std::string& v) {
    std::string out;
    size_t i = 0;
    // Blanks are held back in pendingBlank until it is known what follows them. They are dropped
    // only between two encoded words; before plain text, or between plain text and a word, they
    // are written out.
    bool lastWord = false;
    std::string pendingBlank;
    while (i < v.size()) {
        if (v.compare(i, 2, "=?") == 0) {
            size_t q1 = v.find('?', i + 2);
            size_t q2 = q1 == std::string::npos ? q1 : v.find('?', q1 + 1);
            // The search starts after the second '?', because quoted text may begin with '=': in
            // "=?utf-8?Q?=41?=" the "?=" before 41 would otherwise be taken for the end of the
            // word.
            size_t end = q2 == std::string::npos ? q2 : v.find("?=", q2 + 1);
            // The encoding must be exactly one letter. In "=?utf-8?Q?a_b?=" q1 is 7, q2 is 9 and
            // end is 13, which gives the set utf-8 and the text a_b, decoded to "a b".
            if (end != std::string::npos && q2 == q1 + 2) {
                std::string charset = v.substr(i + 2, q1 - i - 2);
                // A language tag may follow the set's name, as in "utf-8*en"; the conversion needs
                // the name alone.
                if (size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
                char enc = char(std::toupper(uint8_t(v[q1 + 1])));
                std::string text = v.substr(q2 + 1, end - q2 - 1);
                if (enc == 'B' || enc == 'Q') {
                    std::string bytes = enc == 'B' ? Base64(text) : QuotedPrintable(text, true);
                    if (!lastWord) out += pendingBlank;
                    pendingBlank.clear();
                    out += ToUTF8(bytes, charset.c_str());
                    lastWord = true;
                    i = end + 2;
                    continue;
                }
            }
        }
        if (v[i] == ' ' || v[i] == '\t') {
            pendingBlank += v[i++];
            continue;
        }
        // A "=?" that did not form a complete word with encoding B or Q comes through here too,
        // one character at a time, and so stays in the text unchanged.
        out += pendingBlank;
        pendingBlank.clear();
        out += v[i++];
        lastWord = false;
    }
    return out + pendingBlank;
}

struct Field {
    std::string name, value;
};

// Unfolded header fields of a header block (CRLF line ends).
std::vector<Field> Fields(const std::string& header) {
    std::vector<Field> out;
    size_t at = 0;
    while (at < header.size()) {
        size_t e = header.find("\r\n", at);
        // The last line may lack its CRLF; it then runs to the end of the block, and at passes the
        // size, which ends the loop.
        if (e == std::string::npos) e = header.size();
        std::string line = header.substr(at, e - at);
        at = e + 2;
        // A folded line joins the value before it with its leading blank kept, so the words on
        // both sides stay apart while the line end disappears.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().value += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        Field f;
        f.name = line.substr(0, colon);
        while (!f.name.empty() && (f.name.back() == ' ' || f.name.back() == '\t')) f.name.pop_back();
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
        f.value = line.substr(v);
        out.push_back(std::move(f));
    }
    return out;
}

// The first field of that name wins, whatever its case. The result points into the vector and is
// valid only as long as the vector is alive and unchanged.
const Field* Find(const std::vector<Field>& fields, const char* name) {
    for (const Field& f : fields)
        if (strcasecmp(f.name.c_str(), name) == 0) return &f;
    return nullptr;
}

// The addr-specs (local@domain) of an address-list header value: display names, comments and
// group names go; entries without '@' are left out.
std::vector<std::string> Addresses(const std::string& value) {
    std::vector<std::string> out;
    std::string bare, angle;
    bool inQuote = false, inAngle = false, sawAngle = false;
    int comment = 0;
    auto flush = [&] {
        std::string a = sawAngle ? angle : bare;
        // Source routes ("@a,@b:x@y") keep only the mailbox.
        if (size_t colon = a.rfind(':'); sawAngle && colon != std::string::npos) a = a.substr(colon + 1);
        // The '@' test comes first, so front and back are never asked of an empty string. An entry
        // with nothing before or after the '@', or longer than 200 bytes, is left out.
        if (a.find('@') != std::string::npos && a.front() != '@' && a.back() != '@' && a.size() <= 200) out.push_back(a);
        bare.clear();
        angle.clear();
        sawAngle = false;
    };
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        if (comment) {
            // Comments nest, so comment counts open parentheses. A backslash takes the next
            // character with it, and an escaped parenthesis does not change the count.
            if (c == '\\') i++;
            else if (c == '(') comment++;
            else if (c == ')') comment--;
            continue;
        }
        if (inQuote) {
            // Quoted text is passed over entirely, so a comma in a name such as "Doe, Ann" does
            // not split the entry.
            if (c == '\\') i++;
            else if (c == '"') inQuote = false;
            continue;
        }
        if (inAngle) {
            if (c == '>') inAngle = false;
            else if (c != ' ' && c != '\t') angle += c;
            continue;
        }
        switch (c) {
            case '"': inQuote = true; break;
            case '(': comment = 1; break;
            // A second '<' in the same entry starts the address afresh, and the last one counts.
            case '<': inAngle = sawAngle = true; angle.clear(); break;
            case ':': bare.clear(); break;  // a group's name
            case ',':
            case ';': flush(); break;
            case ' ':
            case '\t':
            case '\r':
            case '\n': break;
            default: bare += c;
        }
    }
    // The last entry has no comma after it and would be lost without this call.
    flush();
    return out;
}

struct Attachment {
    std::string name, bytes;
    std::string type;  // "type/subtype" in lower case
};

// Filled by Walk over the whole part tree. The flags are kept apart from the strings because a
// text part may be present and empty, and because they send each later text part to the
// attachments.
struct Decoded {
    std::string text, html;
    bool haveText = false, haveHtml = false;
    std::vector<Attachment> attachments;
};

// Walks one entity. A multipart is cut at its delimiters and each part is walked in turn with the
// same out; anything else is a leaf, which is decoded and becomes the text, the HTML or an
// attachment. The order of the parts therefore decides which text is the message's own.
void Walk(const std::string& header, const std::string& body, int depth, Decoded* out) {
    tContentHeaders ch;
    for (const Field& f : Fields(header)) {
        // Fields has already unfolded the header, so each field reaches the parser as one line;
        // the null line after the loop marks the end of the header.
        std::string line = f.name + ": " + f.value;
        if (ch.AddHeaderLine(line.c_str())) break;
    }
    (void)ch.AddHeaderLine(nullptr);
    std::string type = ch.Type() ? ch.Type() : "text";
    std::string sub = ch.GetSubtype();
    std::string cte = Lower(ch.encoding.Text() ? ch.encoding.Text() : "");
    std::string boundary;
    if (const char* b = FindContentParam(ch.TypeParams(), "boundary")) boundary = b;
    // A multipart without a boundary cannot be split; like one nested too deeply, it falls through
    // to the leaf code below.
    if (type == "multipart" && !boundary.empty() && depth < kMaxDepth) {
        std::string delim = "--" + boundary;
        size_t at = 0;
        bool first = true;
        for (;;) {
            // The delimiter stands at the start of a line.
            size_t d = body.find(delim, at);
            while (d != std::string::npos && d != 0 && (d < 2 || body.compare(d - 2, 2, "\r\n") != 0))
                d = body.find(delim, d + 1);
            if (d == std::string::npos) break;
            // What stands before the first delimiter is preamble and is dropped. From then on each
            // delimiter found ends the part that began at at.
            if (!first) {
                // The CRLF before a delimiter belongs to the delimiter, not to the part. With two
                // delimiter lines in a row, at equals d and end lies 2 below it, hence the test
                // that yields an empty part.
                size_t end = d >= 2 ? d - 2 : d;
                std::string part = at <= end ? body.substr(at, end - at) : std::string();
                size_t split = part.find("\r\n\r\n");
                // A part that opens with an empty line has no header of its own. Otherwise the
                // header keeps the CRLF of its last line, and the body starts after the empty
                // line; with no empty line at all the part is only header.
                std::string ph, pb;
                if (part.compare(0, 2, "\r\n") == 0) pb = part.substr(2);
                else if (split == std::string::npos) ph = part;
                else ph = part.substr(0, split + 2), pb = part.substr(split + 4);
                Walk(ph, pb, depth + 1, out);
            }
            first = false;
            size_t after = d + delim.size();
            // Two hyphens after the delimiter close the multipart, and whatever follows is
            // ignored.
            if (body.compare(after, 2, "--") == 0) break;
            size_t eol = body.find("\r\n", after);
            if (eol == std::string::npos) break;
            at = eol + 2;
        }
        return;
    }
    // Encodings other than these two, such as 7bit or 8bit, leave the bytes as they came.
    std::string bytes = cte == "base64" ? Base64(body) : cte == "quoted-printable" ? QuotedPrintable(body, false) : body;
    const char* disp = ch.DispositionValue();
    bool attached = disp && strcasecmp(disp, "attachment") == 0;
    const char* charset = FindContentParam(ch.TypeParams(), "charset");
    // Only the first plain text and the first HTML that are not marked as attachments are
    // converted to UTF-8; attachments keep their decoded bytes and their own character set.
    if (type == "text" && sub == "plain" && !attached && !out->haveText) {
        out->text = ToUTF8(bytes, charset);
        out->haveText = true;
    } else if (type == "text" && sub == "html" && !attached && !out->haveHtml) {
        out->html = ToUTF8(bytes, charset);
        out->haveHtml = true;
    } else {
        Attachment a;
        const char* name = ch.GetFileName();
        a.name = name ? DecodeWords(name) : std::string();
        // A nameless part is numbered by its place among the attachments: the first becomes
        // part1.bin, or part1.eml if it is a message, which is stored whole and not walked.
        if (a.name.empty()) a.name = "part" + std::to_string(out->attachments.size() + 1) + (type == "message" ? ".eml" : ".bin");
        a.bytes = std::move(bytes);
        a.type = Lower(type + "/" + sub);
        out->attachments.push_back(std::move(a));
    }
}

// The UTF-8 text cut to at most n bytes at a character boundary.
std::string CutUTF8(const std::string& s, size_t n) {
    // Past this line s[n] exists and can be looked at. If it is a continuation byte the cut would
    // split a character, so n moves back: C3 A9 cut to 1 byte gives an empty string.
    if (s.size() <= n) return s;
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;
    return s.substr(0, n);
}

}  // namespace

// Starts a new message and clears the state of the last one. The link is only pointed to and must
// live until the message has ended. The arrival date is cleared here too, so it has to be set
// after this call.
int32_t CMIMEIntake::IntakeOpen(const char* logTag, CIMMIMEInLink* link, int16_t targetObjID) {
    if (!link) return kMIMEInErrBadCall;
    fLogTag = logTag ? logTag : "";
    fLink = link;
    fTarget = targetObjID;
    fOpen = true;
    fInHeader = true;
    fHeaderless = false;
    fError = 0;
    fHeader.clear();
    fBody.clear();
    fMessageID.clear();
    fArrival = 0;
    return 0;
}

int32_t CMIMEIntake::AcceptLine(const char* line) { return AcceptLine(line, line ? strlen(line) : 0); }

// Reached once per message: at the empty line, at the first line that cannot be header, or at the
// end of the message if neither came.
void CMIMEIntake::HeaderDone() {
    fInHeader = false;
    // The field list must outlive the pointer Find gives into it.
    const auto fields = Fields(fHeader);
    if (const Field* id = Find(fields, "Message-ID")) {
        std::string v = id->value;
        // The '>' is looked for after the '<', so a stray one before it does no harm. Without a
        // pair of brackets the whole value is taken.
        size_t lt = v.find('<'), gt = v.find('>', lt == std::string::npos ? 0 : lt);
        if (lt != std::string::npos && gt != std::string::npos) v = v.substr(lt + 1, gt - lt - 1);
        fMessageID = v.substr(0, 255);
    }
}

// Takes the lines in order, without their line ends, and a null line at the end, which sends the
// message and closes the intake. An empty line is therefore not the same as a null one. An error
// sticks: later lines are not stored and get the same code back.
int32_t CMIMEIntake::AcceptLine(const char* line, size_t length) {
    if (!fOpen) return kMIMEInErrBadCall;
    if (fError) return fError;
    if (!line) {
        if (fInHeader) HeaderDone();
        fOpen = false;
        return fError = Finish();
    }
    std::string_view l(line, length);
    // Header and body share one limit, and the 2 is for the CRLF added below. The test comes
    // before anything is stored.
    if (fHeader.size() + fBody.size() + length + 2 > kMaxMessage) return fError = kMIMEInErrTooLong;
    try {
        if (fInHeader) {
            bool continuation = !l.empty() && (l[0] == ' ' || l[0] == '\t') && !fHeader.empty();
            size_t colon = l.find(':');
            // A field name has at least one character and no blank before its colon: "Subject: x"
            // passes, "Hello there: x" does not and starts the body.
            bool field = colon != std::string_view::npos && colon > 0 &&
                         l.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
            if (l.empty()) {
                HeaderDone();
                return 0;
            }
            if (!continuation && !field) {
                // No header at all (or a header broken off): the rest is body text.
                if (fHeader.empty()) fHeaderless = true;
                HeaderDone();
            } else {
                fHeader.append(l);
                fHeader += "\r\n";
                return 0;
            }
        }
        // The CRLF put back here is what Walk searches for around delimiters and empty lines. The
        // line that broke off the header also arrives here, so it is not lost.
        fBody.append(l);
        fBody += "\r\n";
    } catch (const std::bad_alloc&) {
        return fError = kMIMEInErrMemory;
    }
    return 0;
}

int32_t CMIMEIntake::Send(uint16_t type, const void* data, size_t n, bool last) {
    // A record is the type and a length word, both high byte first, then the data. The top bit of
    // the word marks the last piece: 5 bytes sent as last give 0x8005. kInRecPiece must stay below
    // 0x8000 for this, and longer data is cut here, so long values go through SendValue.
    uint8_t rec[4 + kInRecPiece];
    size_t len = std::min(n, kInRecPiece);
    uint16_t word = uint16_t(len | (last ? 0x8000 : 0));
    rec[0] = uint8_t(type >> 8);
    rec[1] = uint8_t(type);
    rec[2] = uint8_t(word >> 8);
    rec[3] = uint8_t(word);
    if (len) memcpy(rec + 4, data, len);
    return fLink->XmitPacket(8, rec, 4 + len);
}

// A value in pieces of at most kInRecPiece bytes, the last one marked (an empty value is one
// empty last piece).
int32_t CMIMEIntake::SendValue(uint16_t type, const std::string& value) {
    size_t at = 0;
    do {
        size_t n = std::min(kInRecPiece, value.size() - at);
        bool last = at + n >= value.size();
        if (int32_t r = Send(type, value.data() + at, n, last)) return r;
        at += n;
    } while (at < value.size());
    return 0;
}

int32_t CMIMEIntake::SendForm(uint16_t field, uint16_t kind, const std::string& value) {
    // The first piece carries the field's head; the value may go on in further pieces.
    std::string all(kInFormValueAt, '\0');
    // Field and kind go in high byte first: field 1001 is 03 E9 and kind 100 is 00 64. Other bytes
    // of the head stay zero.
    all[0] = char(field >> 8);
    all[1] = char(field);
    all[2] = char(kind >> 8);
    all[3] = char(kind);
    all += value;
    return SendValue(kInRecFormData, all);
}

int32_t CMIMEIntake::SendRecipients(uint16_t kind, const std::vector<std::string>& addresses) {
    int32_t r = 0;
    uint8_t packed[kInRecPiece];
    size_t used = 0;
    auto flush = [&] {
        // Nothing is sent for an empty list. Each record stands by itself and is marked last,
        // since addresses are never split between two records.
        if (used) r = Send(kind, packed, used, true);
        used = 0;
    };
    for (const std::string& a : addresses) {
        tMGPItemHeader h{};
        // The name is a length byte followed by the characters; a longer address is cut to
        // kMGPItemNameMax.
        h.name[0] = uint8_t(std::min<size_t>(a.size(), kMGPItemNameMax));
        memcpy(h.name + 1, a.data(), h.name[0]);
        // Both the room test and the step to the next item rest on this size, so it has to agree
        // with what PackItemHeader writes for an item with only a name.
        size_t need = 3 + h.name[0];
        if (used + need > sizeof packed) flush();
        PackItemHeader(&h, nullptr, nullptr, packed + used);
        used += need;
    }
    flush();
    return r;
}

// Sends the records in a fixed order, with the end record last. The first error kept in r holds
// back everything after it, so the end record goes out only when r is still 0.
int32_t CMIMEIntake::Finish() {
    try {
        std::vector<Field> fields = Fields(fHeader);
        Decoded d;
        if (fHeaderless) {
            d.text = fBody;
            d.haveText = true;
        } else {
            Walk(fHeader, fBody, 0, &d);
        }
        int32_t r = 0;
        if (const Field* s = Find(fields, "Subject")) {
            std::string whole = CutUTF8(DecodeWords(s->value), kMaxSubject);
            // 255 is the most that the single length byte in front of the subject can state.
            std::string subject = CutUTF8(whole, 255);
            fSubject = subject;
            std::string p(1, char(uint8_t(subject.size())));
            r = Send(kInRecSubject, (p + subject).data(), subject.size() + 1, true);
            // The subject record holds 255 bytes; the message's subject field takes the rest too.
            if (!r && whole.size() > subject.size()) r = SendForm(1001, 100, whole);
        }
        if (!r)
            if (const Field* f = Find(fields, "From")) r = SendForm(1002, 0, CutUTF8(DecodeWords(f->value), 255));
        if (!r)
            if (const Field* f = Find(fields, "Date")) {
                ZPSeconds when = 0;
                if (ParseInetDate(f->value.c_str(), ZPTZId(0x0ACE0000), &when) && when >= kUnixFrom1904) {
                    // Capped so that it fits four bytes, sent high byte first: one day after the
                    // start of 1970 is 86400, or 00 01 51 80.
                    uint32_t u = uint32_t(std::min<int64_t>(when - kUnixFrom1904, 0xFFFFFFFFll));
                    std::string v{char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
                    r = SendForm(1004, 14, v);
                }
            }
        // The recipients, each a packed item header (its name the address); an address the core
        // server does not take leaves the message as it is.
        for (auto [name, kind] : {std::pair{"To", kInRecTo}, std::pair{"Cc", kInRecCc}, std::pair{"Bcc", kInRecBcc}}) {
            if (r) break;
            // A field may occur more than once; the addresses of all its occurrences are gathered
            // before they are packed.
            std::vector<std::string> all;
            for (const Field& f : fields)
                if (strcasecmp(f.name.c_str(), name) == 0)
                    for (std::string& a : Addresses(f.value)) all.push_back(std::move(a));
            SendRecipients(kind, all);
        }
        if (!r && fArrival) {
            std::string v{char(fArrival >> 24), char(fArrival >> 16), char(fArrival >> 8), char(fArrival)};
            r = SendForm(kArrivalDateField, 14, v);
        }
        if (!r && !fHeader.empty()) r = SendForm(8014, 122, fHeader);
        // The message keeps its body as it came (text, HTML and files alike), so that it is read
        // back octet for octet as it was appended (RFC 9051 6.3.12); the store's body, HTML and
        // attachments beside it serve the web pages and a message changed there since.
        if (!r && !fHeaderless && !fHeader.empty() && !fBody.empty() && fBody.size() <= kMaxKeptBody)
            r = SendForm(kKeptBodyField, 122, fBody);
        // The flag decides, not the length: an empty text part still sends one empty body record.
        if (!r && d.haveText) r = SendValue(kInRecBody, d.text);
        if (!r && d.haveHtml) {
            // An appended message's HTML is shown by the web pages as any received one: rewritten
            // first, so that nothing of it runs in a reader's browser. HTML that cannot be
            // rewritten is not stored as the alternate body.
            tHTMLRewriteEnv env;
            env.sanitise = MIMEInConfig().disableXSSSanitizing == 0;
            env.detectURLs = MIMEInConfig().disableURLDetection == 0;
            std::string safe;
            // A failed rewrite leaves r at 0, so the rest of the message is still sent.
            if (RewriteHTMLText(d.html.data(), d.html.size(), env, &safe, nullptr) == 0)
                r = SendValue(kInRecAltBody, safe);
        }
        for (const Attachment& a : d.attachments) {
            if (r) break;
            std::string name = CutUTF8(a.name, 255);
            std::string rec(1, char(uint8_t(name.size())));
            rec += name;
            rec.append(8, '\0');  // file type and creator: none
            // Each attachment is three steps in this order: its name record, its bytes in pieces,
            // and an empty resource fork.
            if ((r = Send(kInRecAttachment, rec.data(), rec.size(), true))) break;
            if ((r = SendValue(kInRecDataFork, a.bytes))) break;
            r = Send(kInRecResourceFork, nullptr, 0, true);
        }
        if (!r) r = Send(kInRecEnd, nullptr, 0, true);
        return r;
    } catch (const std::bad_alloc&) {
        return kMIMEInErrMemory;
    }
}
