// Server paths: a request path turned into the core server's object path, a packed run of
// counted, upper-cased segments ({length, text, NUL} each, a NUL where the next length would be).
// Anonymous requests are placed in the site's web-publishing folder; "Plugins" reaches the plug-in
// area.
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "http/http_session.h"

void AppendPathSegment(uint8_t* buffer, size_t size, size_t* position, const char* text) {
    if (!buffer || !position || !text || *position + 3 > size) return;
    size_t room = std::min<size_t>(255, size - *position - 3);
    size_t n = std::min(strlen(text), room);
    // A segment of no characters would read as the end of the path.
    if (n == 0) return;
    uint8_t* at = buffer + *position;
    at[0] = uint8_t(n);
    for (size_t i = 0; i < n; i++) at[1 + i] = uint8_t(toupper(uint8_t(text[i])));
    at[1 + n] = 0;
    *position += n + 2;
    buffer[*position] = 0;  // where the next length byte would go
}

void AppendPathSegmentf(uint8_t* buffer, size_t size, size_t* position, const char* format, ...) {
    if (!buffer || !position || !format || *position + 3 > size) return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    AppendPathSegment(buffer, size, position, text);
}

size_t CICHTTP::MakeSpecialURL(uint8_t* out, size_t size, CURLParser* parser, int32_t first, int32_t end) {
    if (!out || size < 1) return 0;
    out[0] = 0;
    if (!parser) return 1;
    int32_t count = parser->SegmentCount();
    if (end < 0) end = count + end + 1;
    if (end > count) end = count;
    size_t pos = 0;
    int32_t start = first;
    bool legacy = settings.urlSpaceVersion == 1;
    if (first == 0) {
        const char* S = parser->Segment(0);
        auto is = [&](const char* name) { return S && strcasecmp(S, name) == 0; };
        bool prefix = false;
        if (is("Plugins") || (legacy && is("Java"))) {
            AppendPathSegmentf(out, size, &pos, "/%d:%d", 1, 17);
            start = 1;
        } else if (is(settings.templatesFolder) || is("Images") || is("ClientDownloads")) {
            // No override folders of the site are known here: the site's web folder.
            prefix = true;
        } else if (!isUserLogin) {
            bool exempt = S && ((S[0] == '~' && S[1] != '/') || (strncasecmp(S, "%7E", 3) == 0 && S[3] != '/') ||
                                is("__Open-User") || is("__User-Home") || is("__Help") || strncmp(S, "/1:", 3) == 0 ||
                                (legacy && (is("Open-User") || is("User-Home"))));
            prefix = !exempt;
        }
        if (prefix) {
            AppendPathSegmentf(out, size, &pos, "/%d:%d", 1, 12);
            AppendPathSegment(out, size, &pos, "WWW");
            if (curServerAlias[0]) AppendPathSegment(out, size, &pos, curServerAlias);
            if (curLanguage[0]) AppendPathSegment(out, size, &pos, curLanguage);
        }
    }
    for (int32_t i = start; i < end && pos + 3 <= size; i++) {
        const char* seg = parser->Segment(i);
        if (!seg || !*seg) break;
        AppendPathSegment(out, size, &pos, seg);
    }
    if (pos < size) out[pos] = 0;
    return std::min(pos + 1, size);
}

size_t MakeURLFromPath(CICHTTP& session, uint8_t* out, size_t size, const char* path) {
    CURLParser parser;
    parser.IURLParser(path ? path : "");
    return session.MakeSpecialURL(out, size, &parser, 0, -1);
}

void CICHTTP::MakeCurrentSpecialURL() {
    MakeSpecialURL(serverPath, sizeof serverPath, pURLParser.get(), 0, -1);
}

namespace {
HTTPServerPathOpener gServerPathOpener = nullptr;
}  // namespace

void HTTPSetServerPathOpener(HTTPServerPathOpener opener) { gServerPathOpener = opener; }

ZPErr CICHTTP::CoreOpenPath(const uint8_t* path) {
    if (gServerPathOpener) return gServerPathOpener(*this, path);
    return OpenPathSpecial(1, reinterpret_cast<const char*>(path), nullptr, nullptr);
}

ZPErr CICHTTP::CoreOpenPathFresh(const uint8_t* path) {
    // Option bit 1: no cached object answers the open, and the object is not kept after its close.
    // The methods that open their target so read its item, never its file.
    const uint16_t option = 0x1;
    OpenForItemOnly(true);
    const ZPErr r = OpenPathSpecial(1, reinterpret_cast<const char*>(path), &option, nullptr);
    OpenForItemOnly(false);
    return r;
}
