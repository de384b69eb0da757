// The document buffers of FETCH and the readers that take an encoded message apart: header
// fields, sections, partial ranges, the body structure and the envelope.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "imap4/imap_fetch.h"
#include "imap4/imap_search.h"
#include "mime/content_headers.h"
#include "mime/inet_date.h"
#include "mime/inet_msg.h"
#include "selected_state.h"

// ---- document buffers -----------------------------------------------------------------------------

DocStatus CIMAP4DocBuf::Write(const void* data, uint64_t len) {
    if (!data || len == 0) return 0;
    std::string_view bytes(static_cast<const char*>(data), size_t(len));
    if (fHandleMode) {
        try {
            fText.append(bytes);
        } catch (const std::bad_alloc&) {
            return kIMAP4ErrMemory;
        }
        fSize += len;
        return 0;
    }
    fSize += len;
    return fSend ? fSend(fContext, bytes) : 0;
}

void CIMAP4DocBuf::SetHandleMode(bool on) {
    if (!on && fHandleMode) fText.clear();
    fHandleMode = on;
}

DocStatus CIMAP4DocBuf::PutLine(const char* text, size_t len) {
    if (fHandleMode) {
        try {
            fText.append(text, len);
            fText.append("\r\n", 2);
        } catch (const std::bad_alloc&) {
            return kIMAP4ErrMemory;
        }
        fSize += len + 2;
        fLines++;
        return 0;
    }
    fSize += len + 2;
    fLines++;
    if (!fSend) return 0;
    std::string line(text, len);
    line += "\r\n";
    return fSend(fContext, line);
}

DocStatus CIMAP4DocBuf::WriteLine(const void* data, uint64_t len) {
    const char* text = static_cast<const char*>(data);
    if (len == 0 && text) len = std::strlen(text);
    if (!fOutput) {
        if (!fHandleMode) {
            fSize += len + 2;
            fLines++;
        }
        return 0;
    }
    // The encoder writes for mail transport: its end-of-data line goes, dot-stuffing is undone.
    if (len == 1 && text[0] == '.') return 0;
    if (len >= 2 && text[0] == '.' && text[1] == '.') {
        text++;
        len--;
    }
    return PutLine(text, size_t(len));
}

namespace {

bool StartsWithName(std::string_view line, const std::string& name) {
    return line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
}

bool Listed(std::string_view line, const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (StartsWithName(line, n)) return true;
    return false;
}

}  // namespace

DocStatus CHeaderLinesSizeDocBuf::WriteLine(const void* data, uint64_t len) {
    const char* text = static_cast<const char*>(data);
    if (len == 0 && text) len = std::strlen(text);
    std::string_view line(text, size_t(len));
    if (line == ".") return 0;
    if (line.empty()) return 0;  // the answer adds the blank line that ends a header itself
    if (line[0] == ' ' || line[0] == '\t') return fSelected ? CIMAP4DocBuf::WriteLine(text, len) : 0;
    fSelected = Listed(line, *fNames) == fInclude;
    return fSelected ? CIMAP4DocBuf::WriteLine(text, len) : 0;
}

// ---- headers --------------------------------------------------------------------------------------

std::string_view IMAP4HeaderOf(std::string_view message) {
    if (message.substr(0, 2) == "\r\n") return message.substr(0, 2);
    size_t end = message.find("\r\n\r\n");
    if (end == std::string_view::npos) return message;
    return message.substr(0, end + 4);
}

std::string_view IMAP4BodyOf(std::string_view message) { return message.substr(IMAP4HeaderOf(message).size()); }

namespace {

// Calls f(line) for every CRLF line of the text (a last line without CRLF included).
template <typename F>
void ForEachLine(std::string_view text, F f) {
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find("\r\n", at);
        if (e == std::string_view::npos) {
            f(text.substr(at));
            return;
        }
        if (!f(text.substr(at, e - at))) return;
        at = e + 2;
    }
}

}  // namespace

std::string IMAP4FilterHeader(std::string_view header, const std::vector<std::string>& names, bool include) {
    CHeaderLinesSizeDocBuf buf(&names, include);
    ForEachLine(header, [&](std::string_view line) {
        if (line.empty()) return false;
        (void)buf.WriteLine(line.data(), line.size());
        return true;
    });
    std::string out = buf.TakeText();
    out += "\r\n";
    return out;
}

std::string IMAP4HeaderField(std::string_view header, const char* name, bool* found, bool keepTrailing) {
    if (found) *found = false;
    std::string value;
    bool in = false, done = false;
    size_t n = std::strlen(name);
    ForEachLine(header, [&](std::string_view line) {
        if (line.empty()) return false;
        if (line[0] == ' ' || line[0] == '\t') {
            if (in) value.append(line);
            return true;
        }
        if (in) {
            done = true;
            return false;
        }
        if (line.size() > n && line[n] == ':' && strncasecmp(line.data(), name, n) == 0) {
            in = true;
            if (found) *found = true;
            value.assign(line.substr(n + 1));
        }
        return true;
    });
    (void)done;
    size_t a = value.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    if (keepTrailing) return value.substr(a);
    size_t b = value.find_last_not_of(" \t");
    return value.substr(a, b - a + 1);
}

// ---- MIME structure -------------------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 12;

struct Entity {
    std::string_view header;   // the part's header block (with its blank line), may be empty
    std::string_view body;
    std::unique_ptr<tContentHeaders> content;
    std::vector<Entity> children;
    bool multipart = false;
    bool message = false;      // message/rfc822
};

bool ReadContent(std::string_view header, tContentHeaders* h) {
    std::string pending;
    bool ok = true;
    auto flush = [&]() {
        if (!pending.empty() && h->AddHeaderLine(pending.c_str())) ok = false;
        pending.clear();
    };
    ForEachLine(header, [&](std::string_view line) {
        if (line.empty()) return false;
        if (line[0] != ' ' && line[0] != '\t') flush();
        pending.append(line);
        return true;
    });
    flush();
    if (h->AddHeaderLine(nullptr)) ok = false;
    return ok;
}

const char* TypeOf(const tContentHeaders* h) { return h->Type() && *h->Type() ? h->Type() : "text"; }

bool IsDelimiter(std::string_view line, const std::string& boundary, bool* closing) {
    if (line.size() < boundary.size() + 2 || line.substr(0, 2) != "--" || line.substr(2, boundary.size()) != boundary)
        return false;
    std::string_view rest = line.substr(2 + boundary.size());
    *closing = rest.substr(0, 2) == "--";
    if (*closing) rest.remove_prefix(2);
    return rest.find_first_not_of(" \t") == std::string_view::npos;
}

void Parse(std::string_view text, bool topLevel, int depth, Entity* e);

void SplitMultipart(Entity* e, const std::string& boundary, int depth) {
    std::string_view body = e->body;
    size_t at = 0;
    size_t partStart = std::string_view::npos;
    while (at <= body.size()) {
        size_t end = body.find("\r\n", at);
        size_t lineEnd = end == std::string_view::npos ? body.size() : end;
        std::string_view line = body.substr(at, lineEnd - at);
        bool closing = false;
        if (IsDelimiter(line, boundary, &closing)) {
            if (partStart != std::string_view::npos) {
                // The line end before the delimiter belongs to the delimiter.
                size_t stop = at >= partStart + 2 ? at - 2 : partStart;
                if (stop < partStart) stop = partStart;
                e->children.emplace_back();
                Parse(body.substr(partStart, stop - partStart), false, depth + 1, &e->children.back());
            }
            if (closing) return;
            partStart = end == std::string_view::npos ? body.size() : end + 2;
        }
        if (end == std::string_view::npos) break;
        at = end + 2;
    }
    // A missing closing delimiter: the last part runs to the end.
    if (partStart != std::string_view::npos && partStart <= body.size()) {
        e->children.emplace_back();
        Parse(body.substr(partStart), false, depth + 1, &e->children.back());
    }
}

void Parse(std::string_view text, bool, int depth, Entity* e) {
    // A part that begins with its blank line has no header of its own.
    e->header = text.substr(0, 2) == "\r\n" ? text.substr(0, 2) : IMAP4HeaderOf(text);
    e->body = text.substr(e->header.size());
    e->content.reset(new tContentHeaders);
    ReadContent(e->header, e->content.get());
    const char* type = TypeOf(e->content.get());
    e->message = strcasecmp(type, "message") == 0 && strcasecmp(e->content->GetSubtype(), "rfc822") == 0;
    if (strcasecmp(type, "multipart") == 0 && depth < kMaxDepth) {
        const char* b = FindContentParam(e->content->TypeParams(), "boundary");
        if (b && *b) {
            e->multipart = true;
            SplitMultipart(e, b, depth);
        }
    }
}

// The entity that section numbers name, or null.
const Entity* Navigate(const Entity* root, const int32_t* nums, int count, std::unique_ptr<Entity>* inner) {
    const Entity* cur = root;
    for (int i = 0; i < count; i++) {
        int32_t n = nums[i];
        if (cur->message && i > 0) {
            inner->reset(new Entity);
            Parse(cur->body, true, 1, inner->get());
            cur = inner->get();
        }
        if (cur->multipart) {
            if (n < 1 || size_t(n) > cur->children.size()) return nullptr;
            cur = &cur->children[size_t(n - 1)];
        } else if (n != 1) {
            return nullptr;
        }
    }
    return cur;
}

uint32_t CountLines(std::string_view body) {
    uint32_t n = 0;
    for (size_t at = 0; (at = body.find("\r\n", at)) != std::string_view::npos; at += 2) n++;
    if (!body.empty() && body.substr(body.size() >= 2 ? body.size() - 2 : 0) != "\r\n") n++;
    return n;
}

std::string Quoted(const char* text) {
    if (!text) return "NIL";
    std::string r = "\"";
    for (const char* p = text; *p; p++) {
        char c = *p;
        if (c == '\r' || c == '\n') continue;
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}
std::string Quoted(const std::string& s) { return Quoted(s.c_str()); }

const char* Disposition(const tContentHeaders* h);

void WriteStructure(const Entity& e, bool extension, std::string* out, int depth);

void WriteLeaf(const Entity& e, bool extension, std::string* out, int depth) {
    const tContentHeaders* h = e.content.get();
    const char* type = TypeOf(h);
    bool text = strcasecmp(type, "text") == 0;
    *out += Quoted(type) + " " + Quoted(h->GetSubtype()) + " ";
    const char* name = h->GetFileName();
    if (text) {
        const char* cs = FindContentParam(h->TypeParams(), "charset");
        *out += "(\"CHARSET\" " + Quoted(cs && *cs ? cs : "us-ascii");
        if (name && *name) *out += " \"NAME\" " + Quoted(name);
        *out += ") ";
    } else if (name && *name) {
        *out += "(\"NAME\" " + Quoted(name) + ") ";
    } else {
        *out += "NIL ";
    }
    *out += (h->contentID.Value() ? Quoted(h->contentID.Value()) : std::string("NIL")) + " ";
    if (const char* d = h->description.Value()) *out += Quoted(std::string(d).substr(0, 78));
    else *out += "NIL";
    const char* enc = h->encoding.Value() ? h->encoding.Value() : "7bit";
    char size[32];
    snprintf(size, sizeof size, " %zu", e.body.size());
    *out += " " + Quoted(enc) + size;
    if (e.message && depth < kMaxDepth) {
        // An enclosed message: its envelope, its structure and its lines.
        Entity inner;
        Parse(e.body, true, depth + 1, &inner);
        *out += " " + IMAP4Envelope(inner.header, std::string()) + " ";
        WriteStructure(inner, extension, out, depth + 1);
        *out += " " + std::to_string(CountLines(e.body));
    }
    if (text) {
        *out += " " + std::to_string(CountLines(e.body)) + " NIL NIL NIL";
        return;
    }
    if (!extension) return;
    *out += " NIL";
    if (const char* d = Disposition(h)) {
        if (name && *name) *out += " (" + Quoted(d) + " (\"FILENAME\" " + Quoted(name) + ")) NIL";
        else *out += " (" + Quoted(d) + " NIL) NIL";
    } else {
        *out += " NIL NIL";
    }
}

void WriteStructure(const Entity& e, bool extension, std::string* out, int depth) {
    *out += '(';
    if (e.multipart && !e.children.empty()) {
        for (const Entity& c : e.children) WriteStructure(c, extension, out, depth + 1);
        *out += " " + Quoted(e.content->GetSubtype());
        if (extension) {
            const char* b = FindContentParam(e.content->TypeParams(), "boundary");
            *out += " (\"BOUNDARY\" " + Quoted(b ? b : "") + ") NIL NIL";
        }
    } else {
        WriteLeaf(e, extension, out, depth);
    }
    *out += ')';
}

}  // namespace

// The part's explicit disposition, else "attachment" unless the part is text.
const char* GetPartDisposition(const tContentHeaders* h) {
    if (!h) return nullptr;
    if (h->DispositionValue() && *h->DispositionValue()) return h->DispositionValue();
    if (strcasecmp(TypeOf(h), "text") == 0) return nullptr;
    return "attachment";
}

namespace {
const char* Disposition(const tContentHeaders* h) { return GetPartDisposition(h); }
}  // namespace

IMAP4Section IMAP4ExtractSection(std::string_view message, const tFetchItem& item) {
    IMAP4Section r;
    if (item.part == 999 || item.part < 1) return r;
    Entity root;
    Parse(message, true, 0, &root);
    int32_t nums[4] = {item.part, item.subPart, item.subSubPart, item.fourthPart};
    int count = 0;
    while (count < 4 && nums[count] > 0) count++;
    std::unique_ptr<Entity> inner;
    const Entity* e = Navigate(&root, nums, count, &inner);
    if (!e) return r;
    r.found = true;
    if (item.kind == ITEM_PART_MIME) {
        // The message's own header is not a part header: a single-part message has none.
        if (e != &root && !e->header.empty()) r.bytes.assign(e->header);
        return r;
    }
    if (item.headerOnly) {
        if (e->message) r.bytes.assign(IMAP4HeaderOf(e->body));
        else if (e != &root) r.bytes.assign(e->header);
        return r;
    }
    if (item.textOnly && e->message) {
        r.bytes.assign(IMAP4BodyOf(e->body));
        return r;
    }
    r.bytes.assign(e->body);
    return r;
}

std::string IMAP4BodyStructure(std::string_view message, bool extension) {
    Entity root;
    Parse(message, true, 0, &root);
    std::string out;
    WriteStructure(root, extension, &out, 0);
    return out;
}

std::string_view IMAP4PartialRange(std::string_view literal, uint64_t start, uint64_t count) {
    if (start >= literal.size()) return std::string_view();
    return literal.substr(size_t(start), size_t(std::min<uint64_t>(count, literal.size() - start)));
}

// ---- envelope -------------------------------------------------------------------------------------

namespace {

std::string NString(const std::string& s) { return s.empty() ? std::string("NIL") : Quoted(s); }

std::string EnvTrimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// A display name without its enclosing quotes and their escapes.
std::string EnvUnquoted(std::string name) {
    name = EnvTrimmed(name);
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') return name;
    std::string un;
    for (size_t i = 1; i + 1 < name.size(); i++) {
        if (name[i] == '\\' && i + 2 < name.size()) i++;
        un += name[i];
    }
    return un;
}

// One mailbox ("Name <a@b>", "a@b (Name)", "a@b") as an IMAP address structure; empty when it
// holds no address.
std::string EnvAddress(const std::string& item) {
    std::string name, addr;
    size_t lt = item.rfind('<'), gt = item.rfind('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
        addr = item.substr(lt + 1, gt - lt - 1);
        name = item.substr(0, lt);
    } else {
        // A bare address, perhaps with a comment holding the name.
        size_t p = item.find('(');
        addr = item.substr(0, p);
        if (p != std::string::npos) {
            size_t q = item.rfind(')');
            name = item.substr(p + 1, q == std::string::npos || q < p ? std::string::npos : q - p - 1);
        }
    }
    name = EnvUnquoted(name);
    addr = EnvTrimmed(addr);
    if (addr.empty()) return std::string();
    size_t at = addr.rfind('@');
    std::string mailbox = at == std::string::npos ? addr : addr.substr(0, at);
    std::string host = at == std::string::npos ? std::string() : addr.substr(at + 1);
    return "(" + NString(name) + " NIL " + NString(mailbox) + " " + NString(host) + ")";
}

// One address list as IMAP address structures, or NIL. A group ("name: a@b, c@d;", also with no
// members as in "undisclosed-recipients:;") is told as RFC 3501 writes it: a start with NIL host
// and the group's name as mailbox, its members, then the end marker with NIL mailbox.
std::string AddressList(const std::string& value) {
    std::string out, cur;
    int angle = 0, paren = 0;
    bool quote = false, inGroup = false;
    auto flush = [&] {
        if (cur.find_first_not_of(" \t") != std::string::npos) out += EnvAddress(cur);
        cur.clear();
    };
    for (size_t i = 0; i <= value.size(); i++) {
        char c = i < value.size() ? value[i] : ',';
        if (quote) {
            if (c == '\\' && i + 1 < value.size()) {
                cur += c;
                cur += value[++i];
                continue;
            }
            if (c == '"') quote = false;
            cur += c;
            continue;
        }
        if (c == '"') quote = true;
        else if (c == '<') angle++;
        else if (c == '>' && angle) angle--;
        else if (c == '(') paren++;
        else if (c == ')' && paren) paren--;
        const bool outside = !angle && !paren;
        if (outside && c == ':' && !inGroup && cur.find('@') == std::string::npos) {
            out += "(NIL NIL " + NString(EnvUnquoted(cur)) + " NIL)";
            cur.clear();
            inGroup = true;
            continue;
        }
        if (outside && c == ';' && inGroup) {
            flush();
            out += "(NIL NIL NIL NIL)";
            inGroup = false;
            continue;
        }
        if (outside && c == ',') {
            flush();
            continue;
        }
        cur += c;
    }
    // A group the field never closed ends with the field.
    if (inGroup) out += "(NIL NIL NIL NIL)";
    return out.empty() ? std::string("NIL") : "(" + out + ")";
}

}  // namespace

std::string IMAP4Envelope(std::string_view header, const std::string& fallbackMessageID,
                          const std::string& storedMessageID) {
    auto field = [&](const char* name) { return IMAP4HeaderField(header, name); };
    std::string from = AddressList(field("From"));
    std::string sender = AddressList(field("Sender"));
    std::string replyTo = AddressList(field("Reply-To"));
    // Without their own fields, sender and reply-to are the author (NIL when there is none).
    if (sender == "NIL") sender = from;
    if (replyTo == "NIL") replyTo = from;
    std::string messageID = storedMessageID.empty() ? field("Message-ID") : storedMessageID;
    if (messageID.empty()) messageID = fallbackMessageID;
    return "(" + NString(field("Date")) + " " + NString(IMAP4HeaderField(header, "Subject", nullptr, true)) + " " + from + " " + sender + " " + replyTo +
           " " + AddressList(field("To")) + " " + AddressList(field("Cc")) + " " + AddressList(field("Bcc")) + " " +
           NString(field("In-Reply-To")) + " " + NString(messageID) + ")";
}

// ---- simple items ---------------------------------------------------------------------------------

std::string IMAP4InternalDate(uint32_t time, uint32_t zone) {
    char buf[64] = {};
    FormatInetDate(ZPSeconds(time), buf, sizeof buf, ZPTZId(zone), ZPTZId(zone));
    // "Thu, 10 Dec 2026 14:50:01 +0000" -> "10-Dec-2026 14:50:01 +0000"
    std::string s = std::strlen(buf) > 5 ? std::string(buf + 5) : std::string(buf);
    if (s.size() > 6) {
        s[2] = '-';
        s[6] = '-';
    }
    if (s.size() >= 4 && s.compare(s.size() - 4, 4, " GMT") == 0) s.replace(s.size() - 4, 4, " +0000");
    return s.substr(0, 63);
}

std::string IMAP4FlagList(uint16_t status, bool sessionDeleted, bool answered) {
    std::string names;
    auto add = [&](const char* n) {
        if (!names.empty()) names += ' ';
        names += n;
    };
    if (!(status & 0x80)) add("\\Seen");
    if (status & 0x40) add("\\Flagged");
    if ((status & 0x08) && !(status & 0x20)) add("\\Draft");
    if (sessionDeleted || (status & 0x10)) add("\\Deleted");
    if (status & 0x100) add("\\VoiceMessage");
    if (answered) add("\\Answered");
    return "(" + names + ")";
}

int64_t IMAP4InternalDay(const MLItem* row) {
    std::string shown = IMAP4InternalDate(IMAP4ItemDate(row), GetInetMsgServerZone());
    int64_t day = -1;
    size_t a = shown.find_first_not_of(' ');
    if (a == std::string::npos || !IMAPParseSearchDate(std::string_view(shown).substr(a, shown.find(' ', a) - a), &day))
        return -1;
    return day;
}

bool IMAP4HeaderHolds(std::string_view header, const std::string& name, const std::string& value) {
    auto contains = [&](const std::string& text) {
        if (value.empty()) return true;
        auto it = std::search(text.begin(), text.end(), value.begin(), value.end(), [](char x, char y) {
            return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
        });
        return it != text.end();
    };
    auto test = [&](const std::string& field) {
        if (contains(field)) return true;
        std::vector<char> decoded(field.begin(), field.end());
        decoded.push_back(0);
        if (RFC2047Decode(decoded.data(), decoded.size(), nullptr) == 0) return false;
        return contains(std::string(decoded.data()));
    };
    std::string field;
    bool in = false, hit = false;
    ForEachLine(header, [&](std::string_view line) {
        if (line.empty()) return false;
        if (line[0] == ' ' || line[0] == '\t') {
            if (in) field.append(line);
            return true;
        }
        if (in && test(field)) {
            hit = true;
            return false;
        }
        if (name.empty()) {
            // Any field: the whole line, its name with it.
            in = true;
            field.assign(line);
            return true;
        }
        in = line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.data(), name.c_str(), name.size()) == 0;
        if (in) {
            size_t v = line.find_first_not_of(" \t", name.size() + 1);
            field.assign(v == std::string_view::npos ? std::string_view() : line.substr(v));
        }
        return true;
    });
    return hit || (in && test(field));
}
