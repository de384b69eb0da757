// The template output streams into SndData.
#include "http/template/output_streams.h"

#include <cstring>

#include "http/http_session.h"
#include "http/text_helpers.h"

CDBMCHTMLStream::CDBMCHTMLStream(CICHTTP* session, int lineEndMode) : fSession(session) {
    switch (lineEndMode) {
        case 0: break;
        case 2: fLineEnd = "\r", fLineEndLength = 1; break;
        case 3: fLineEnd = "\n", fLineEndLength = 1; break;
        default: fLineEnd = "\r\n", fLineEndLength = 2; break;
    }
}

// SndData reads a text with length 0 up to its NUL: an empty piece is not sent at all.
DocStatus CDBMCHTMLStream::Send(const void* data, uint64_t length) {
    if (!fSession) return kStreamNoSession;
    if (data && length == 0) return 0;
    return fSession->SndData(data, int64_t(length));
}

DocStatus CDBMCHTMLStream::Write(const void* data, uint64_t length) { return Send(data, length); }

DocStatus CDBMCHTMLStream::WriteLine(const void* text, uint64_t length) {
    DocStatus r = Send(text, length);
    if (r || !fLineEnd) return r;
    return Send(fLineEnd, fLineEndLength);
}

CDBMCJavaScriptStream::CDBMCJavaScriptStream(CICHTTP* session, bool escapedLineEnds) : CDBMCHTMLStream(session, 0) {
    if (escapedLineEnds) fLineEnd = "\\r", fLineEndLength = 2;
}

DocStatus CDBMCJavaScriptStream::WriteLine(const void* text, uint64_t length) {
    // The line through this stream's own Write (escaped by the escaping stream), its end as it is.
    DocStatus r = Write(text, length);
    if (r || !fLineEnd) return r;
    return Send(fLineEnd, fLineEndLength);
}

DocStatus CDBMCJavaScriptEscapeStream::Write(const void* data, uint64_t length) {
    if (!fSession) return kStreamNoSession;
    if (!data) return length == 0 ? fSession->SndData(nullptr, 0) : 0;
    const char* p = static_cast<const char*>(data);
    DocStatus r = 0;
    while (length > 0 && r == 0) {
        const char* end = p;
        char* out = BackslashEscapeN(p, size_t(length), fChunk, sizeof fChunk, fSession->escapeChars, nullptr, &end);
        if (end == p) break;  // nothing fitted: never loop without progress
        r = Send(fChunk, uint64_t(out - fChunk));
        length -= uint64_t(end - p);
        p = end;
    }
    return r;
}
