// The CGI environment list, the query's command line, the CGI header block and the program path.
#include "http/cgi/cgi_env.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "http/percent_coding.h"

namespace {

// Entries() cuts to these limits and the list itself keeps the full text, so one entry comes to at
// most 255 + 1 + 3841 = 4097 bytes.
constexpr size_t kEnvNameMax = 255;
constexpr size_t kEnvValueMax = 3841;

bool IsTokenChar(unsigned char c) { return HTTPIsTokenChar(c); }

}  // namespace

bool HTTPIsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds 'A'-'Z' onto 'a'-'z'. It brings no other byte into that range: '@'
    // becomes '`', just below 'a', and '[' becomes '{', just above 'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating NUL of its string, so without the test of c a zero byte
    // would count as a token character.
    return c && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Both directions go through here and both keep fCursor on the item that Next() would have
// returned, so a caller may set or remove variables in the middle of a walk.
bool CSortedEnvList::SetVar(const char* name, size_t nameLength, const char* value) {
    if (!name || !*name) return false;
    if (nameLength == 0) nameLength = std::strlen(name);
    // A nameLength beyond the end of name is brought back to the real length, since the
    // std::string built below copies exactly that many bytes.
    nameLength = strnlen(name, nameLength);
    if (!value) {
        for (size_t i = 0; i < fItems.size(); i++)
            if (fItems[i].name.size() >= nameLength && strncasecmp(fItems[i].name.c_str(), name, nameLength) == 0) {
                fItems.erase(fItems.begin() + std::ptrdiff_t(i));
                // Items behind the erased one move down by one. With the cursor at 3 and item 1
                // removed, the item to come is now at 2; without the step back it would be
                // skipped.
                if (fCursor > i) fCursor--;
                return true;
            }
        return false;
    }
    // Without a greater name the new item goes to the end. Names equal over the compared length
    // are passed over, which puts a repeated name after its earlier items, and also puts "A" after
    // an existing "AB".
    size_t at = fItems.size();
    for (size_t i = 0; i < fItems.size(); i++)
        if (strncasecmp(fItems[i].name.c_str(), name, nameLength) > 0) {
            at = i;
            break;
        }
    fItems.insert(fItems.begin() + std::ptrdiff_t(at), tEnvVar{std::string(name, nameLength), value});
    // An insertion before the cursor moves the item to come up by one. An insertion exactly at the
    // cursor leaves it alone, so the new item is the next one returned.
    if (fCursor > at) fCursor++;
    return true;
}

const char* CSortedEnvList::First(const char** value) {
    fCursor = 0;
    return Next(value);
}

// The returned pointers lead into the list's own strings: use or copy them before the next
// SetVar(), which may move or erase the items. At the end the cursor stays where it is, so calling
// again gives null again.
const char* CSortedEnvList::Next(const char** value) {
    if (fCursor >= fItems.size()) {
        if (value) *value = nullptr;
        return nullptr;
    }
    const tEnvVar& v = fItems[fCursor++];
    if (value) *value = v.value.c_str();
    return v.name.c_str();
}

std::vector<std::string> CSortedEnvList::Entries() const {
    std::vector<std::string> out;
    out.reserve(fItems.size());
    for (const tEnvVar& v : fItems) {
        std::string e(v.name, 0, kEnvNameMax);
        e += '=';
        e.append(v.value, 0, kEnvValueMax);
        out.push_back(std::move(e));
    }
    return out;
}

// strncasecmp stops at the end of text, so a text shorter than name fails before text + n is
// formed. "Status : 200" matches "Status", while "Status-Line: x" does not, as '-' follows the
// name.
bool IsCGIHeaderLine(const char* text, const char* name) {
    if (!text || !name) return false;
    size_t n = std::strlen(name);
    if (strncasecmp(text, name, n) != 0) return false;
    const char* p = text + n;
    while (*p == ' ' || *p == '\t') p++;
    return *p == ':';
}

// All checks come before the first write, so *variable is unchanged when false is returned.
// "X-Forwarded-For" gives "HTTP_X_FORWARDED_FOR".
bool CGIHeaderVariable(std::string_view header, std::string* variable) {
    if (header.empty()) return false;
    for (char c : header)
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    auto is = [&](const char* name) {
        // The sizes are compared first because a string_view has no terminator; this also makes it
        // a match of the whole name, so "Proxy-Authorization" is not taken for "proxy".
        return header.size() == std::strlen(name) && strncasecmp(header.data(), name, header.size()) == 0;
    };
    if (is("content-type") || is("content-length") || is("proxy")) return false;
    variable->assign("HTTP_");
    for (char c : header) {
        if (c == '-')
            c = '_';
        else if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        *variable += c;
    }
    return true;
}

// "a+b%20c" gives the two words "a" and "b c", and "a++b" gives three with an empty one in the
// middle. The words are collected aside and handed over only at the end, so a false return leaves
// *words empty, never half filled.
bool CGIQueryArguments(std::string_view query, std::vector<std::string>* words) {
    words->clear();
    // The search runs on the query as it came, before decoding, so "a%3Db" still counts as a query
    // without '=' and yields the word "a=b".
    if (query.empty() || query.find('=') != std::string_view::npos) return false;
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t plus = query.find('+', start);
        std::string_view word = query.substr(start, plus == std::string_view::npos ? query.npos : plus - start);
        // Tested before a word is added: exactly kCGIMaxArgs words pass, and one more refuses the
        // whole query instead of dropping the rest.
        if (out.size() == kCGIMaxArgs) return false;
        // Percent-decoding turns three characters into one and never lengthens a word, so its size
        // plus one for the NUL is enough. The zero fill keeps an empty word, which skips the
        // decoder, a valid empty text.
        std::string decoded(word.size() + 1, '\0');
        bool stoppedAtNul = false;
        if (!word.empty())
            PercentDecodeChecked(word.data(), word.size(), decoded.data(), decoded.size(), 0, &stoppedAtNul);
        if (stoppedAtNul) return false;
        decoded.resize(std::strlen(decoded.c_str()));
        out.push_back(std::move(decoded));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    *words = std::move(out);
    return true;
}

namespace {

constexpr size_t kCGIHeaderNameMax = 255;
constexpr size_t kCGIHeaderValueMax = 1023;
constexpr size_t kCGIPathMax = 1023;

// Decides whether the output has a header block at all. If its first line is none of these five
// headers, the whole output is body, even when that line looks like some other header.
bool BeginsWithHeaderLine(std::string_view output) {
    // The test reads a C text: only the first line matters, and it ends at a line end or NUL.
    size_t end = output.find_first_of(std::string_view("\r\n\0", 3));
    std::string first(output.substr(0, end == output.npos ? std::min<size_t>(output.size(), 300) : end));
    for (const char* name : {"Content-type", "Status", "Location", "Set-Cookie", "X-Powered-By"})
        if (IsCGIHeaderLine(first.c_str(), name)) return true;
    return false;
}

}  // namespace

void CGIReadOutputHead(std::string_view cgiapp, std::string_view output, std::string_view requestPath,
                       CGIOutputHead* head) {
    head->headers.Clear();
    // The 9 skips "/cgi-bin/" or "/cgi-win/", which are equally long, and 13 is that plus the four
    // characters of "nph-".
    head->raw = (cgiapp.size() >= 13 && strncasecmp(cgiapp.data() + 9, "nph-", 4) == 0) || output.rfind("HTTP/", 0) == 0;
    head->status = 200;
    head->reason.clear();
    head->contentType.clear();
    head->location.clear();
    head->localRedirect = false;
    head->localPath.clear();
    head->bodyOffset = 0;
    if (head->raw) return;

    size_t pos = 0;
    int cookies = 0;
    if (BeginsWithHeaderLine(output)) {
        while (pos < output.size() && output[pos] != '\r' && output[pos] != '\n') {
            size_t end = output.find_first_of("\r\n", pos);
            // pos still stands at the start of this unfinished line, so the body begins with it
            // and none of its bytes are lost.
            if (end == output.npos) break;  // no line end: the rest is body
            std::string_view line = output.substr(pos, end - pos);
            pos = end + 1;
            // CR LF, and CR CR as well, count as one line end. Otherwise the second character
            // would look like the blank line and end the block after its first header.
            if (output[end] == '\r' && pos < output.size() && (output[pos] == '\n' || output[pos] == '\r')) pos++;
            // Blank and colon both end the name and are both skipped before the value, so "Status:
            // 404 Not Found" and "Status 404 Not Found" read the same.
            size_t nameEnd = line.find_first_of(" :");
            std::string name, value;
            if (nameEnd == 0) {
                // The leading blank or colon stays in the name, so the token check below drops the
                // line; a folded continuation line is therefore not joined to the header before
                // it.
                name.assign(line.substr(0, kCGIHeaderNameMax));
            } else {
                name.assign(line.substr(0, std::min(nameEnd, kCGIHeaderNameMax)));
                if (nameEnd != line.npos) {
                    size_t v = line.find_first_not_of(" :", nameEnd);
                    if (v != line.npos) value.assign(line.substr(v, kCGIHeaderValueMax));
                }
            }
            // A NUL would cut the name or value short where it is written out.
            name.resize(std::strlen(name.c_str()));
            value.resize(std::strlen(value.c_str()));
            // A name that is no token is left out: written out, its control bytes might be taken
            // away and leave another header, such as a second Content-Length.
            bool token = !name.empty();
            for (char c : name) token = token && IsTokenChar(static_cast<unsigned char>(c));
            if (!token) continue;
            if (strcasecmp(name.c_str(), "Set-Cookie") == 0) name = "Set-Cookie" + std::to_string(cookies++);
            head->headers.Set(name.c_str(), value.c_str());
        }
        // Steps over the blank line that ended the block, be it CR LF, CR or LF. After an
        // unfinished line pos is on neither character and does not move.
        if (pos < output.size() && output[pos] == '\r') pos++;
        if (pos < output.size() && output[pos] == '\n') pos++;
    }
    head->bodyOffset = pos;

    std::string status = head->headers.Find("status") ? head->headers.GetValue("status") : "200 OK";
    if (HTTPHeaderPair* loc = head->headers.Find("location")) {
        std::string value = loc->GetValue();
        if (value.find("://") == value.npos) {
            head->localRedirect = true;
            std::string path(requestPath);
            if (!value.empty() && value[0] == '/') {
                path = value.substr(0, kCGIPathMax);
            } else {
                // For the request path "/docs/a/b.html" the value "c.html" gives "/docs/a/c.html".
                size_t slash = path.rfind('/');
                if (slash != path.npos && slash + 1 + value.size() <= kCGIPathMax) path = path.substr(0, slash + 1) + value;
            }
            head->localPath = path;
            // A local redirect drops everything else the program said, cookies and Status
            // included; the caller gets only localPath, with status still 200 and contentType
            // empty.
            head->headers.Clear();
            return;
        }
        // A 3xx status of the program's own, such as "301 Moved", is kept. Any other, the default
        // "200 OK" included, would not make a client follow the Location.
        if (status.empty() || status[0] != '3') status = "302 Found";
        head->location = value;
        head->headers.Remove("location");
    }
    // The status: three digits from 100 to 599, then a blank and the reason or nothing.
    bool good = status.size() >= 3 && status[0] >= '1' && status[0] <= '5' && std::isdigit((unsigned char)status[1]) &&
                std::isdigit((unsigned char)status[2]) && (status.size() == 3 || status[3] == ' ');
    if (good) {
        head->status = std::stoi(status.substr(0, 3));
        // Skips the three digits and the blank: "404 Not Found" leaves "Not Found", and "404"
        // leaves the reason empty, which stands for the standard phrase.
        head->reason = status.size() > 4 ? status.substr(4) : "";
    } else {
        head->status = 500;
        head->reason.clear();
    }
    const char* type = head->headers.Find("content-type") ? head->headers.GetValue("content-type") : nullptr;
    head->contentType = type && *type ? type : "text/html";  // an empty type is none
    // The framing of the response is the gateway's own.
    head->headers.Remove("transfer-encoding");
    head->headers.Remove("connection");
}

// Walks subPath one segment at a time from the area's real folder until a regular file turns up.
// For "tools/run/a/b" with a folder "tools" and a file "run" in it, the program is "run" and the
// path info "/a/b".
int CGIResolveProgram(const std::string& areaFolder, std::string_view subPath, std::string* program,
                      std::string* pathInfo) {
    program->clear();
    pathInfo->clear();
    char areaReal[PATH_MAX];
    if (!realpath(areaFolder.c_str(), areaReal)) return 1081;
    // The closing '/' matters for the prefix test below: without it a neighbour such as
    // "/srv/cgi-bin-old" would pass as lying inside "/srv/cgi-bin".
    std::string inside = std::string(areaReal) + "/";
    std::string path = areaReal;
    size_t pos = 0;
    // pos may equal the size: an empty subPath, or one ending in '/' after a folder, then gives an
    // empty segment and is refused as 1081.
    while (pos <= subPath.size()) {
        size_t slash = subPath.find('/', pos);
        std::string_view seg = subPath.substr(pos, slash == subPath.npos ? subPath.npos : slash - pos);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != seg.npos) return 1081;
        path += '/';
        path += seg;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return 1081;
        char real[PATH_MAX];
        // Tested at each segment and on the resolved path, so a link that leads out of the area is
        // refused at once, even if a later segment would lead back in.
        if (!realpath(path.c_str(), real) || std::string_view(real).rfind(inside, 0) != 0) return 1081;
        if (stat(real, &st) != 0) return 1081;
        if (S_ISREG(st.st_mode)) {
            *program = real;
            if (slash != subPath.npos) pathInfo->assign(subPath.substr(slash));
            return 0;
        }
        // Only a folder with more path behind it lets the walk go on; a path that ends at a
        // folder, or meets a device, socket or pipe, names no program.
        if (!S_ISDIR(st.st_mode) || slash == subPath.npos) return 1081;
        pos = slash + 1;
    }
    return 1081;
}

bool CGICertVariableOf(std::string_view name, CGICertVariable* out) {
    *out = CGICertVariable();
    // The kind says how the rest of the name after the prefix is read: as a part of a
    // distinguished name, or as one of two fixed words.
    enum Kind { kSubject, kIssuer, kValidity, kAlgorithm, kSerialVersion };
    // Longer prefixes first. The client's subject has its "S_DN_" and "S_" forms like the
    // server's, and its serial and version like the server's "M_" names: without them
    // SSL_CLIENT_S_DN_CN or SSL_CLIENT_M_SERIAL would look for a name part "S_DN_CN" or
    // "M_SERIAL" and always be empty.
    static const struct {
        const char* prefix;
        int base;  // the first TLS information item of the certificate
        Kind kind;
    } kPrefixes[] = {
        {"SSL_CLIENT_I_DN_", 3, kIssuer},  {"SSL_CLIENT_I_", 3, kIssuer},     {"SSL_CLIENT_V_", 3, kValidity},
        {"SSL_CLIENT_A_", 3, kAlgorithm},  {"SSL_CLIENT_M_", 3, kSerialVersion}, {"SSL_CLIENT_S_DN_", 3, kSubject},
        {"SSL_CLIENT_S_", 3, kSubject},    {"SSL_CLIENT_", 3, kSubject},      {"SSL_SERVER_V_", 11, kValidity},
        {"SSL_SERVER_A_", 11, kAlgorithm}, {"SSL_SERVER_S_DN_", 11, kSubject}, {"SSL_SERVER_I_DN_", 11, kIssuer},
        {"SSL_SERVER_I_", 11, kIssuer},    {"SSL_SERVER_M_", 11, kSerialVersion}, {"SSL_SERVER_S_", 11, kSubject},
        {"SSL_SERVER_", 11, kSubject},
    };
    // The first prefix that fits decides. "SSL_SERVER_I_DN_CN" gives item 11 + 1 = 12 with part
    // "CN", and "SSL_CLIENT_V_END" gives 3 + 5 = 8. "SSL_CLIENT_CERT" gets as far as the bare
    // "SSL_CLIENT_" and asks for the whole subject, item 3.
    for (const auto& p : kPrefixes) {
        std::string_view prefix(p.prefix);
        if (name.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = name.substr(prefix.size());
        switch (p.kind) {
            case kSubject:
            case kIssuer:
                out->item = p.base + (p.kind == kIssuer ? 1 : 0);
                out->dn = true;
                out->part.assign(rest);
                return true;
            case kValidity:
                // Returning here keeps an unknown word from reaching the bare prefix further down,
                // which would accept it as a part of the subject's name.
                if (rest != "START" && rest != "END") return false;
                out->item = p.base + (rest == "START" ? 4 : 5);
                return true;
            case kAlgorithm:
                if (rest != "SIG" && rest != "KEY") return false;
                out->item = p.base + (rest == "SIG" ? 6 : 7);
                return true;
            case kSerialVersion:
                if (rest != "SERIAL" && rest != "VERSION") return false;
                out->item = p.base + (rest == "SERIAL" ? 3 : 2);
                return true;
        }
    }
    return false;
}

std::string CGIDistinguishedNamePart(std::string_view oneLine, std::string_view part) {
    if (part == "CERT" || part == "DN") return std::string(oneLine);
    size_t pos = 0;
    while (pos < oneLine.size()) {
        size_t slash = oneLine.find('/', pos);
        std::string_view item = oneLine.substr(pos, slash == oneLine.npos ? oneLine.npos : slash - pos);
        // Moved on before the checks, so that each continue below goes to the next component. The
        // empty piece before the leading '/' has no '=' and is passed over this way.
        pos = slash == oneLine.npos ? oneLine.size() : slash + 1;
        size_t eq = item.find('=');
        if (eq == item.npos) continue;
        std::string_view key = item.substr(0, std::min<size_t>(eq, 32));
        if (key.size() != part.size() || strncasecmp(key.data(), part.data(), key.size()) != 0) continue;
        std::string_view value = item.substr(eq + 1);
        // The value stops at a further '=' if it has one: "CN=a=b" gives "a". Without one, find
        // returns npos and substr takes it all.
        return std::string(value.substr(0, value.find('=')));
    }
    return {};
}

std::string CGIServerCertLine(std::string_view pem, size_t size) {
    std::string out;
    // Must come before the subtraction below, which would wrap round to a huge room for a size of
    // 0.
    if (size == 0) return out;
    size_t room = size - 1;
    bool open = false;
    size_t pos = 0;
    while (pos < pem.size()) {
        size_t nl = pem.find('\n', pos);
        std::string_view line = pem.substr(pos, nl == pem.npos ? pem.npos : nl - pos);
        pos = nl == pem.npos ? pem.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto starts = [&](const char* head) {
            size_t n = std::strlen(head);
            return line.size() >= n && strncasecmp(line.data(), head, n) == 0;
        };
        // Lines before the opening one are skipped. Once open is set, every line is taken until
        // the closing line or until the room runs out.
        if (!open) {
            if (!starts("-----BEGIN CERTIFICATE")) continue;
            open = true;
        }
        if (line.size() > room) break;
        out.append(line);
        room -= line.size();
        // The line fitted but its two-character line mark does not, so the text ends without the
        // mark rather than with half of it.
        if (room < 2) break;
        // These are two characters, a backslash and an 'n', not a line feed; that keeps the result
        // on one line.
        out += "\\n";
        room -= 2;
        // The closing line too: without it no PEM reader takes the certificate back.
        if (starts("-----END CERTIFICATE")) {
            if (room >= 2) out += "\\n";
            break;
        }
    }
    return out;
}
