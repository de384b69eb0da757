// The MIME headers of one message part: collection of header lines, comments, types and
// parameters (RFC 2045, RFC 2231) and the part's file name.
#include "mime/content_headers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "charset/charset.h"
#include "zp/zp_codepage.h"

namespace {

char* DupN(const char* s, size_t n) {
    char* r = new (std::nothrow) char[n + 1];
    if (!r) return nullptr;
    memcpy(r, s, n);
    r[n] = 0;
    return r;
}

const char* const kKinds[] = {"MIME-Version", "Content-type", "Content-transfer-encoding", "Content-ID",
                              "Content-description", "Content-disposition", "Content-location",
                              "Content-length"};

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void Trim(std::string* s) {
    size_t a = 0;
    while (a < s->size() && IsWhite((*s)[a])) a++;
    size_t b = s->size();
    while (b > a && IsWhite((*s)[b - 1])) b--;
    *s = s->substr(a, b - a);
}

bool TokenChar(unsigned char c) {
    return c > ' ' && c < 127 && !strchr("()<>@,;:/[]?=\\\"", c);
}

// One pair of enclosing double quotes removed, then one pair of single quotes; backslash escapes
// removed unless keepBackslashes.
std::string Unquote(std::string v, bool keepBackslashes) {
    Trim(&v);
    bool quoted = false;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        quoted = true;
    }
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    if (!keepBackslashes && quoted) {
        std::string r;
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i] == '\\' && i + 1 < v.size()) i++;
            r.push_back(v[i]);
        }
        v = r;
    }
    return v;
}

std::string PercentDecode(std::string v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string r;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size() + 0 && isxdigit(static_cast<unsigned char>(v[i + 1])) &&
            isxdigit(static_cast<unsigned char>(v[i + 2]))) {
            r.push_back(static_cast<char>(strtol(v.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            r.push_back(v[i]);
        }
    }
    return r;
}

// Splits at sep outside double-quoted strings.
std::vector<std::string> SplitUnquoted(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    bool q = false;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (q && c == '\\' && i + 1 < s.size()) {
            cur.push_back(c);
            cur.push_back(s[++i]);
            continue;
        }
        if (c == '"') q = !q;
        if (c == sep && !q) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

void FreeParams(tContentParam* p) {
    while (p) {
        tContentParam* n = p->next;
        delete[] p->name;
        delete[] p->value;
        delete p;
        p = n;
    }
}

// Decodes a file name in place: encoded words, else an ISO-2022 text, into the target page.
// Returns the target page, or 0 when the source page is unknown.
uint16_t DecodeFileName(char* buf, size_t size, int16_t defaultCharset) {
    uint16_t source = 0;
    if (!RFC2047Decode(buf, size, &source)) {
        source = DetectISO2022(buf, 932);
        if (source == 0 || source == 20000) return 0;
    }
    uint16_t target = defaultCharset ? static_cast<uint16_t>(defaultCharset) : kCPUTF8;
    if (IsUnicodeCP(target)) target = kCPUTF8;
    if (source != target) {
        std::string src(buf);
        char out[1024];
        uint32_t n = CharsetConvertString(src.c_str(), source, out, sizeof out, target, kLineEndNone);
        if (n + 1 > size) n = static_cast<uint32_t>(size - 1);
        memcpy(buf, out, n);
        buf[n] = 0;
    }
    return target;
}

}  // namespace

bool tContentValue::Set(const char* text) {
    char* v = nullptr;
    if (text) {
        v = DupN(text, strlen(text));
        if (!v) return false;
    }
    delete[] value_;
    value_ = v;
    return true;
}

const char* FindContentParam(const tContentParam* list, const char* name) {
    if (!name) return nullptr;
    for (const tContentParam* p = list; p; p = p->next)
        if (p->name && strcasecmp(p->name, name) == 0) return p->value;
    return nullptr;
}

void RemoveHeaderComments(char* text) {
    if (!text) return;
    char* w = text;
    bool quoted = false;
    int depth = 0;
    for (char* r = text; *r; r++) {
        char c = *r;
        if (depth > 0) {
            if (c == '\\' && r[1]) r++;
            else if (c == '(') depth++;
            else if (c == ')') depth--;
            continue;
        }
        if (quoted && c == '\\' && r[1]) {
            *w++ = c;
            *w++ = *++r;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == '(' && !quoted) {
            depth = 1;
            continue;
        }
        *w++ = c;
    }
    *w = 0;
}

tContentHeaders::~tContentHeaders() {
    delete[] type_;
    delete[] subtype_;
    delete[] dispositionValue_;
    FreeParams(typeParams_);
    FreeParams(dispParams_);
}

bool tContentHeaders::SetType(const char* text, size_t length) {
    size_t n = 0;
    while (n < length && TokenChar(static_cast<unsigned char>(text[n]))) n++;
    if (n == 0) return true;
    char* v = DupN(text, n);
    if (!v) return false;
    for (char* p = v; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    delete[] type_;
    type_ = v;
    return true;
}

bool tContentHeaders::SetSubtype(const char* text, size_t length) {
    size_t n = 0;
    while (n < length && TokenChar(static_cast<unsigned char>(text[n]))) n++;
    if (n == 0) return true;
    char* v = DupN(text, n);
    if (!v) return false;
    for (char* p = v; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    delete[] subtype_;
    subtype_ = v;
    return true;
}

bool tContentHeaders::SetDisposition(const char* text) {
    char* v = text ? DupN(text, strlen(text)) : nullptr;
    if (text && !v) return false;
    delete[] dispositionValue_;
    dispositionValue_ = v;
    return true;
}

bool tContentHeaders::AddParam(bool disposition, const char* name, const char* value) {
    tContentParam* p = new (std::nothrow) tContentParam;
    if (!p) return false;
    p->name = DupN(name, strlen(name));
    p->value = DupN(value, strlen(value));
    if (!p->name || !p->value) {
        FreeParams(p);
        return false;
    }
    tContentParam** head = disposition ? &dispParams_ : &typeParams_;
    p->next = *head;
    *head = p;
    return true;
}

const char* tContentHeaders::GetSubtype() const {
    if (subtype_) return subtype_;
    if (!type_ || strcmp(type_, "text") == 0) return "plain";
    if (strcmp(type_, "multipart") == 0) return "mixed";
    if (strcmp(type_, "message") == 0) return "rfc822";
    return "";
}

const char* tContentHeaders::GetFileName() const {
    if (fileName[0]) return fileName;
    const char* v = FindContentParam(dispParams_, "filename");
    if (!v) v = FindContentParam(dispParams_, "name");
    if (!v) v = FindContentParam(typeParams_, "filename");
    if (!v) v = FindContentParam(typeParams_, "name");
    return v;
}

int16_t tContentHeaders::GetNameCharset() const {
    if (nameCharset) return nameCharset;
    const char* v = FindContentParam(dispParams_, "x-name-cs");
    if (!v) v = FindContentParam(typeParams_, "x-name-cs");
    return v ? static_cast<int16_t>(atoi(v)) : 0;
}

int32_t tContentHeaders::ParseParams(char* text, bool disposition) {
    int16_t nameCP = 0;
    struct Collected {
        std::string name, value;
    };
    std::vector<Collected> collected;
    std::vector<std::string> pieces = SplitUnquoted(text, ';');
    for (std::string piece : pieces) {
        Trim(&piece);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = piece.substr(0, eq), value = piece.substr(eq + 1);
        Trim(&name);
        if (name.empty()) continue;
        if (name.size() > 300) name.resize(300);
        // A quoted value is cut after its quotes are taken off, or a long one would keep its
        // opening quote; the bound here only keeps the work small.
        if (value.size() > 4096) value.resize(4096);
        bool isFileName = strncasecmp(name.c_str(), "name", 4) == 0 || strncasecmp(name.c_str(), "filename", 8) == 0;
        size_t star = name.find('*');
        if (star != std::string::npos) {
            // RFC 2231: name*N*=charset'language'%xx; only the first section carries the
            // charset, and only sections ending in "*" are percent-encoded.
            std::string base = name.substr(0, star);
            std::string section = name.substr(star + 1);
            bool extended = !name.empty() && name.back() == '*';
            if (extended && !section.empty()) section.pop_back();
            bool firstSection = section.empty() || section == "0";
            Trim(&value);
            // Quotes around an extended value are not allowed, but they are sent; they are not
            // part of the value.
            if (extended && value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (extended) {
                size_t q1 = firstSection ? value.find('\'') : std::string::npos;
                if (q1 != std::string::npos && q1 < 63) {
                    std::string cs = value.substr(0, q1);
                    uint16_t cp = CharsetNameToCP(cs.c_str());
                    if (nameCP == 0 && cp != 0 && cp != 20000 && cp != 20005) nameCP = static_cast<int16_t>(cp);
                    // The language part ends at the second "'"; without one the value is what
                    // follows the first.
                    size_t q2 = value.find('\'', q1 + 1);
                    value = value.substr((q2 == std::string::npos ? q1 : q2) + 1);
                }
                value = PercentDecode(value);
            } else {
                value = Unquote(value, isFileName);
            }
            if (value.size() > 300) value.resize(300);
            Collected* c = nullptr;
            for (Collected& k : collected)
                if (strcasecmp(k.name.c_str(), base.c_str()) == 0) c = &k;
            if (!c) {
                collected.push_back({base, ""});
                c = &collected.back();
            }
            c->value += value;
            if (c->value.size() > 299) c->value.resize(299);
            continue;
        }
        value = Unquote(value, isFileName);
        if (value.size() > 300) value.resize(300);
        if (isFileName) {
            char buf[301 * 4];
            snprintf(buf, sizeof buf, "%s", value.c_str());
            uint16_t cp = DecodeFileName(buf, sizeof buf, defaultCharset);
            if (cp) nameCP = static_cast<int16_t>(cp);
            value = buf;
        }
        if (!AddParam(disposition, name.c_str(), value.c_str())) return kMimeErrMemory;
    }
    for (const Collected& c : collected) {
        std::string v = c.value;
        if (strncasecmp(c.name.c_str(), "name", 4) == 0 || strncasecmp(c.name.c_str(), "filename", 8) == 0) {
            // An encoded name in another page goes to the target page like any file name.
            if (nameCP && nameCP != (defaultCharset ? defaultCharset : kCPUTF8)) {
                char out[1024];
                uint32_t n = CharsetConvertString(v.c_str(), static_cast<uint16_t>(nameCP), out, sizeof out,
                                                  defaultCharset ? static_cast<uint16_t>(defaultCharset) : kCPUTF8,
                                                  kLineEndNone);
                v.assign(out, n);
                nameCP = defaultCharset ? defaultCharset : kCPUTF8;
            }
        }
        if (!AddParam(disposition, c.name.c_str(), v.c_str())) return kMimeErrMemory;
    }
    if (nameCP) {
        char num[16];
        snprintf(num, sizeof num, "%u", static_cast<unsigned>(static_cast<uint16_t>(nameCP)));
        if (!AddParam(disposition, "x-name-cs", num)) return kMimeErrMemory;
    }
    return 0;
}

int32_t tContentHeaders::FinishPending() {
    if (pendingKind_ == 0) return 0;
    uint32_t kind = pendingKind_;
    pendingKind_ = 0;
    std::string raw;
    raw.swap(rawHeader_);
    std::vector<char> buf(raw.begin(), raw.end());
    buf.push_back(0);
    char* text = buf.data();
    RemoveHeaderComments(text);
    std::string v = text;
    switch (kind) {
        case 1: {
            unsigned major = 0, minor = 0;
            char tail = 0;
            std::string t = v;
            Trim(&t);
            if (sscanf(t.c_str(), "%3u.%3u%c", &major, &minor, &tail) == 2 && major < 256 && minor < 256 &&
                isdigit(static_cast<unsigned char>(t[0])))
                mimeVersion = static_cast<uint16_t>(major * 256 + minor);
            return 0;
        }
        case 2: {
            std::vector<std::string> parts = SplitUnquoted(v, ';');
            std::string ts = parts[0];
            size_t slash = ts.find('/');
            std::string type = slash == std::string::npos ? ts : ts.substr(0, slash);
            std::string sub = slash == std::string::npos ? "" : ts.substr(slash + 1);
            Trim(&type);
            Trim(&sub);
            if (!SetType(type.data(), type.size()) || !SetSubtype(sub.data(), sub.size())) return kMimeErrMemory;
            size_t semi = parts[0].size();
            if (semi < v.size()) {
                std::string rest = v.substr(semi + 1);
                std::vector<char> rb(rest.begin(), rest.end());
                rb.push_back(0);
                return ParseParams(rb.data(), false);
            }
            return 0;
        }
        case 6: {
            std::vector<std::string> parts = SplitUnquoted(v, ';');
            std::string d = parts[0];
            Trim(&d);
            if (!SetDisposition(d.c_str())) return kMimeErrMemory;
            size_t semi = parts[0].size();
            if (semi < v.size()) {
                std::string rest = v.substr(semi + 1);
                std::vector<char> rb(rest.begin(), rest.end());
                rb.push_back(0);
                return ParseParams(rb.data(), true);
            }
            return 0;
        }
        default: {
            std::string u = Unquote(v, false);
            tContentValue* target = kind == 3 ? static_cast<tContentValue*>(&encoding)
                                    : kind == 4 ? static_cast<tContentValue*>(&contentID)
                                    : kind == 5 ? static_cast<tContentValue*>(&description)
                                    : kind == 7 ? static_cast<tContentValue*>(&location)
                                                : static_cast<tContentValue*>(&length);
            return target->Set(u.c_str()) ? 0 : kMimeErrMemory;
        }
    }
}

int32_t tContentHeaders::AddHeaderLine(const char* line) {
    if (line && (*line == ' ' || *line == '\t')) {
        if (pendingKind_ == 0) return 0;
        // Endless continuations are bounded: a header value beyond 64 KB is cut.
        if (rawHeader_.size() < 65536) rawHeader_.append(line, strnlen(line, 65536 - rawHeader_.size()));
        return 0;
    }
    int32_t r = FinishPending();
    if (!line || r != 0) return r;
    uint32_t kind = 0;
    size_t nameLen = 0;
    for (uint32_t k = 0; k < 8; k++) {
        size_t n = strlen(kKinds[k]);
        if (strncasecmp(line, kKinds[k], n) == 0) {
            kind = k + 1;
            nameLen = n;
            break;
        }
    }
    if (kind == 0) return 0;
    const char* colon = strchr(line + nameLen, ':');
    if (!colon) return 0;
    // The name must end at the colon (white space allowed): "Content-Typed:" is another header.
    for (const char* p = line + nameLen; p < colon; p++)
        if (*p != ' ' && *p != '\t') return 0;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    pendingKind_ = kind;
    rawHeader_.assign(v, strnlen(v, 65536));
    return 0;
}
