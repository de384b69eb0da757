// Command-line tokens and the quoting of reply strings.
#include <cstring>

#include "imap4/imap_wire.h"

// Splits a command line into atoms, quoted strings and literal announcements, and escapes text for
// replies. CIMAPTokenizer keeps one position in the line, which each call moves on; it only
// reports a literal's size, and the caller must fetch the bytes and Reset the tokenizer to the
// line that follows. Digits are limited to 18, so a size always fits 64 bits.
bool IMAPParseLiteralSize(std::string_view t, uint64_t* size) {
    if (t.size() < 3 || t.front() != '{' || t.back() != '}') return false;
    std::string_view digits = t.substr(1, t.size() - 2);
    if (digits.empty() || digits.size() > 18) return false;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    *size = n;
    return true;
}

void CIMAPTokenizer::SkipBlanks() {
    while (fPos < fLine.size() && (fLine[fPos] == ' ' || fLine[fPos] == '\r' || fLine[fPos] == '\n')) fPos++;
}

bool CIMAPTokenizer::AtEnd() {
    SkipBlanks();
    return fPos >= fLine.size();
}

std::string_view CIMAPTokenizer::Rest() {
    SkipBlanks();
    return fLine.substr(fPos);
}

// Text beyond max is dropped but still consumed, so the position ends up behind the token. With a
// max of 3, ABCDE gives "ABC" with cut set, which the caller has to check.
IMAPTokenKind CIMAPTokenizer::Next(IMAPToken* out, size_t max) {
    out->text.clear();
    out->cut = false;
    out->literalSize = 0;
    SkipBlanks();
    auto put = [&](char c) {
        if (out->text.size() < max) out->text.push_back(c);
        else out->cut = true;
    };
    if (fPos >= fLine.size()) return out->kind = kIMAPTokNone;
    if (fLine[fPos] == '"') {
        fPos++;
        while (fPos < fLine.size()) {
            char c = fLine[fPos++];
            if (c == '"') return out->kind = kIMAPTokQuoted;
            // A backslash is removed only before a quote or another backslash; before any other
            // character it stays as data.
            if (c == '\\' && fPos < fLine.size() && (fLine[fPos] == '"' || fLine[fPos] == '\\')) c = fLine[fPos++];
            put(c);
        }
        return out->kind = kIMAPTokBad;  // no closing quote
    }
    size_t start = fPos;
    while (fPos < fLine.size() && fLine[fPos] != ' ' && fLine[fPos] != '\r' && fLine[fPos] != '\n') put(fLine[fPos++]);
    std::string_view whole = fLine.substr(start, fPos - start);
    if (whole.front() == '{') {
        // A literal announcement must end its line: its bytes follow the line end.
        if (!AtEnd() || !IMAPParseLiteralSize(whole, &out->literalSize)) return out->kind = kIMAPTokBad;
        return out->kind = kIMAPTokLiteral;
    }
    return out->kind = kIMAPTokAtom;
}

bool IMAPNeedsQuoting(const char* text) { return text && std::strpbrk(text, "\\\"") != nullptr; }

size_t IMAPQuotedLength(const char* text) {
    size_t n = 0;
    for (const char* p = text; p && *p; p++) n += (*p == '"' || *p == '\\') ? 2 : 1;
    return n;
}

// Null means the text can be used as it is, which includes null input. The result is escaped but
// has no surrounding quotes.
std::unique_ptr<std::string> IMAPQuoteString(const char* text) {
    if (!IMAPNeedsQuoting(text)) return nullptr;
    auto out = std::make_unique<std::string>();
    out->reserve(IMAPQuotedLength(text));
    for (const char* p = text; *p; p++) {
        if (*p == '"' || *p == '\\') out->push_back('\\');
        out->push_back(*p);
    }
    return out;
}

std::string IMAPAstringReply(std::string_view text) {
    // CR, LF and NUL cannot stand in a quoted string, so such text goes out as a literal. The
    // explicit length 3 is needed to get the NUL into the search set.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        std::string out = "{" + std::to_string(text.size()) + "}\r\n";
        out.append(text);
        return out;
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string IMAPLineTag(std::string_view head) {
    size_t n = 0;
    while (n < head.size() && head[n] > 0x20 && head[n] < 0x7f && !std::strchr("(){%*\"\\+", head[n])) n++;
    // Without a space after it the tag may be incomplete, so "*" is returned: "a1 LOGIN" gives
    // "a1", "a1" alone gives "*".
    if (n == 0 || n >= head.size() || head[n] != ' ') return "*";
    return std::string(head.substr(0, n));
}
