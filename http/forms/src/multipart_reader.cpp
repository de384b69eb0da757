// The multipart/form-data body cut into parts as it arrives: a boundary search over the bytes
// held, the part headers read a line at a time, the content handed on up to the bytes that may be
// the start of the next boundary.
#include "http/forms/multipart_reader.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "http/http_wire.h"
#include "zp/zp_log.h"

namespace {

constexpr size_t kPaddingMax = 64;  // blanks allowed behind a boundary before its line end

// Strips blanks and tabs from both ends, CR and LF stay. Text of nothing but blanks gives an empty
// string.
std::string Trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

}  // namespace

// Returns where a boundary begins, or where the data runs out in the middle of one, so the caller
// must check how many bytes follow before trusting a match. The boundary is passed without its
// leading dashes, n being its length. With boundary "ABC", data "xy\r\n--AB" returns the CR: 6 of
// the 7 bytes wanted are there and they agree.
const char* DetectNextBoundary(const char* data, size_t length, const char* boundary, size_t n) {
    if (!data || !boundary || length == 0 || n == 0) return nullptr;
    // The first boundary of a body may stand without its CR LF.
    if (data[0] == '-') {
        const size_t have = length < n + 2 ? length : n + 2;
        bool same = true;
        for (size_t i = 0; i < have && same; i++) same = data[i] == (i < 2 ? '-' : boundary[i - 2]);
        if (same) return data;
    }
    const char* end = data + length;
    const char* s = data;
    // After a mismatch on the last byte s equals end; memchr over zero bytes then gives null and
    // ends the search.
    while ((s = static_cast<const char*>(memchr(s, '\r', size_t(end - s))))) {
        const size_t left = size_t(end - s);
        const size_t want = n + 4;
        const size_t have = left < want ? left : want;
        bool same = true;
        for (size_t i = 0; i < have && same; i++) {
            const char expect = i == 0 ? '\r' : i == 1 ? '\n' : i < 4 ? '-' : boundary[i - 4];
            same = s[i] == expect;
        }
        if (same) return s;
        s++;
    }
    return nullptr;
}

// Copies one line without its line end; dest needs room + 1 bytes for the closing NUL. A partial
// line leaves *pos where it was, an overflowing one moves it past the bytes copied. A line of
// exactly room bytes with its CR behind it still counts as whole.
size_t GetALine(const char** pos, const char* end, char* dest, size_t room, bool* partial, bool* overflow) {
    const char* p = *pos;
    if (p >= end) {
        HTTPLog(1, "GetALine-in: *pp out of range");
        dest[0] = 0;
        *partial = true;
        *overflow = false;
        return 0;
    }
    size_t n = 0;
    while (p + n < end && n < room && p[n] != '\r') n++;
    memcpy(dest, p, n);
    dest[n] = 0;
    if (p + n == end) {
        *partial = true;
        *overflow = false;
    } else if (p[n] != '\r') {
        *partial = false;
        *overflow = true;
        *pos = p + n;
    } else {
        *partial = false;
        p += n + 1;
        // The LF is optional, so a bare CR ends a line too.
        if (p < end && *p == '\n') p++;
        *pos = p;
    }
    return n;
}

// Walks the parameters behind the first ';' and takes the first whose name matches, letter case
// ignored. When none does, out is left untouched, so callers clear it first if an old value must
// not remain.
bool MultipartHeaderParam(const std::string& value, const char* name, std::string* out) {
    size_t at = value.find(';');
    const size_t nameLength = strlen(name);
    while (at != std::string::npos && at < value.size()) {
        at++;
        while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) at++;
        const size_t eq = value.find_first_of("=;", at);
        if (eq == std::string::npos) return false;
        // A parameter without '=' is skipped; at stays on its ';', which the top of the loop steps
        // over.
        if (value[eq] == ';') {
            at = eq;
            continue;
        }
        const std::string key = Trimmed(value.substr(at, eq - at));
        size_t v = eq + 1;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) v++;
        std::string text;
        size_t next;
        if (v < value.size() && value[v] == '"') {
            size_t i = v + 1;
            while (i < value.size() && value[i] != '"') {
                // The backslash is dropped only before a quote or another backslash, so a file
                // name such as "C:\dir\a.txt" keeps its separators.
                if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) i++;
                text += value[i++];
            }
            // The search resumes at the closing quote, so a ';' inside the quotes does not split
            // the value. With no closing quote the text runs to the end and next becomes npos,
            // which ends the loop.
            next = value.find(';', i);
        } else {
            next = value.find(';', v);
            text = Trimmed(value.substr(v, next == std::string::npos ? std::string::npos : next - v));
        }
        if (key.size() == nameLength && strncasecmp(key.c_str(), name, nameLength) == 0) {
            *out = text;
            return true;
        }
        at = next;
    }
    return false;
}

bool MultipartBoundaryOf(const char* contentType, std::string* boundary) {
    if (!contentType) return false;
    return MultipartHeaderParam(contentType, "boundary", boundary);
}

MultipartReader::MultipartReader(const std::string& boundary, MultipartSink& sink)
    : fDelimiter("\r\n--" + boundary), fSink(sink) {
    // The body's first boundary counts as if a line end came before it.
    fHeld = "\r\n";
}

// Drops the preamble and the content of parts the sink did not take. Such a part still gets its
// PartEnd, since fInPart is set whatever the sink answered.
ZPErr MultipartReader::Hand(const char* data, size_t length) {
    if (!length || !fInPart || !fTake) return 0;
    return fSink.PartBytes(data, length);
}

// Does one step: hands on the content before a candidate, then accepts it, passes its first byte
// on as content, or sets wait to keep it until more bytes come. Without wait at least one byte has
// been consumed, which is what lets the loop in Run end.
ZPErr MultipartReader::RunBoundarySearch(bool last, bool* wait) {
    const char* data = fHeld.data() + fStart;
    const size_t length = fHeld.size() - fStart;
    const char* boundary = fDelimiter.data() + 4;
    const size_t n = fDelimiter.size() - 4;
    const char* c = DetectNextBoundary(data, length, boundary, n);
    if (!c) {
        ZPErr r = Hand(data, length);
        // A CR at the very end would have come back as a possible start, so nothing here can
        // belong to a boundary and none of it needs holding.
        fStart = fHeld.size();
        *wait = true;
        return r;
    }
    if (ZPErr r = Hand(data, size_t(c - data))) return r;
    fStart += size_t(c - data);
    const size_t avail = length - size_t(c - data);
    // Only CR LF "--" and the text make a boundary here (the body's first one comes behind the
    // line end put in front of the body); a bare "--" at the start of the data is content.
    if (c[0] != '\r' || (avail < fDelimiter.size() && last)) {
        ZPErr r = Hand(c, 1);
        fStart++;
        return r;
    }
    if (avail < fDelimiter.size()) {
        *wait = true;
        return 0;
    }
    size_t i = fDelimiter.size();
    while (i < avail && i < fDelimiter.size() + kPaddingMax && (c[i] == ' ' || c[i] == '\t')) i++;
    bool closing = false;
    // Two bytes behind the padding decide what the boundary is. With delimiter "\r\n--AB" (6
    // bytes) and then " \r\n", i is 7 and an intermediate boundary of 9 bytes is consumed.
    if (i + 2 <= avail) {
        if (c[i] == '-' && c[i + 1] == '-') closing = true;
        else if (!(c[i] == '\r' && c[i + 1] == '\n')) {
            // The boundary text runs on: content that only looks like a boundary.
            ZPErr r = Hand(c, 1);
            // Just the CR is given up, so that a true boundary further on in the same bytes is
            // still found.
            fStart++;
            return r;
        }
    } else if (!last) {
        *wait = true;
        return 0;
    } else {
        // The body ends inside or right behind the boundary: its closing one, the end cut off.
        closing = true;
        // Makes the i + 2 below come to avail, consuming all that is left.
        i = avail - 2;
    }
    if (fInPart) {
        // Cleared before the call, so a part is not ended twice even if PartEnd fails. The first
        // boundary of the body finds it false and ends nothing.
        fInPart = false;
        if (ZPErr r = fSink.PartEnd(true)) return r;
    }
    fStart += i + 2;
    if (closing) {
        HTTPLog(8, "EvalBoundary: found end boundary");
        fState = State::epilogue;
    } else {
        HTTPLog(8, "EvalBoundary: found intermediate boundary");
        fState = State::headers;
        fPart = MultipartPart{};
        fHeaderBytes = 0;
        fLastHeader.clear();
    }
    return 0;
}

// May run several times for one header as folded lines are joined to it, so each branch clears
// what it sets and parses afresh. A line "Content-Disposition: form-data;" yields no name until
// the continuation with name="a" arrives.
ZPErr MultipartReader::HeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return 0;
    const std::string name = Trimmed(line.substr(0, colon));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "content-disposition") == 0) {
        fPart.disposition = Trimmed(value.substr(0, value.find(';')));
        fPart.name.clear();
        (void)MultipartHeaderParam(value, "name", &fPart.name);
        fPart.fileName.clear();
        // The flag tells an empty filename="" from a missing one.
        fPart.hasFileName = MultipartHeaderParam(value, "filename", &fPart.fileName);
    } else if (strcasecmp(name.c_str(), "content-type") == 0) {
        fPart.contentType = value;
        fPart.charset.clear();
        (void)MultipartHeaderParam(value, "charset", &fPart.charset);
    }
    return 0;
}

ZPErr MultipartReader::RunHeaders(bool last, bool* wait) {
    const char* p = fHeld.data() + fStart;
    const char* end = fHeld.data() + fHeld.size();
    // A line end that has not come whole waits, so that its LF does not begin the next line.
    const char* cr = static_cast<const char*>(memchr(p, '\r', size_t(end - p)));
    if ((!cr || cr + 1 == end) && !last) {
        // Bounds what is held while a line end is awaited.
        if (size_t(end - p) > kMultipartHeaderLineMax) {
            HTTPLog(2, "ReceiveMultipartFormData: part header line too long");
            return kMultipartBadHeaders;
        }
        *wait = true;
        return 0;
    }
    std::vector<char> line(kMultipartHeaderLineMax + 1);
    bool partial = false, overflow = false;
    const size_t got = GetALine(&p, end, line.data(), kMultipartHeaderLineMax, &partial, &overflow);
    // The sum runs over all header lines of the part, 2 being added for each line end.
    if (overflow || (fHeaderBytes += got + 2) > kMultipartHeaderBlockMax) {
        HTTPLog(2, "ReceiveMultipartFormData: part headers too long");
        return kMultipartBadHeaders;
    }
    if (partial) {
        // The body ended inside a part's headers: the part has no content.
        fStart = fHeld.size();
        fState = State::epilogue;
        *wait = true;
        return 0;
    }
    fStart = size_t(p - fHeld.data());
    const std::string text(line.data(), got);
    if (text.empty()) {
        HTTPLog(6, "ReceiveMultipartFormData: efdEndHeaders");
        fParts++;
        bool take = false;
        if (ZPErr r = fSink.PartBegin(fPart, &take)) return r;
        fTake = take;
        // Set after PartBegin has succeeded, so a part refused with an error gets no PartEnd.
        fInPart = true;
        fState = State::content;
        return 0;
    }
    if ((text[0] == ' ' || text[0] == '\t') && !fLastHeader.empty()) {
        // A folded header line continues the one before.
        fLastHeader += ' ';
        fLastHeader += Trimmed(text);
    } else {
        fLastHeader = text;
    }
    return HeaderLine(fLastHeader);
}

// Steps through the held bytes until one step must wait or all are used. The steps advance fStart
// alone; the consumed front is erased once at the end, which spares a move of the buffer per line
// or boundary.
ZPErr MultipartReader::Run(bool last) {
    for (;;) {
        bool wait = false;
        ZPErr r = 0;
        switch (fState) {
            case State::preamble:
            case State::content: r = RunBoundarySearch(last, &wait); break;
            case State::headers: r = RunHeaders(last, &wait); break;
            case State::epilogue:
                fStart = fHeld.size();
                wait = true;
                break;
        }
        if (r) return r;
        if (wait || fStart >= fHeld.size()) break;
    }
    fHeld.erase(0, fStart);
    fStart = 0;
    return 0;
}

ZPErr MultipartReader::Take(const char* data, size_t length) {
    if (fState == State::epilogue) return 0;
    fHeld.append(data, length);
    return Run(false);
}

// To be called once after the last Take. Held bytes that might have begun a boundary are settled
// now, an incomplete delimiter going out as content. PartEnd(false) tells the sink that no
// boundary closed its part.
ZPErr MultipartReader::Finish() {
    ZPErr r = Run(true);
    if (r == 0 && fInPart) {
        fInPart = false;
        r = fSink.PartEnd(false);
    }
    fHeld.clear();
    return r;
}
