// The output streams that carry a document translator's text (a message body rendered from
// styled text) into the response of an HTTP session: every byte leaves through the session's
// SndData. The HTML stream passes text unchanged with a chosen line end; the JavaScript streams
// end lines with backslash and "r" (or nothing) for text inside a script string, the escaping one
// backslash-escaping each write with the session's escape characters first, in 2,048-byte
// pieces, for text no translator wrote in that form.
#pragma once

#include <cstdint>

#include "doc/docbuf.h"

class CICHTTP;

// Status of a stream without a session.
enum : DocStatus { kStreamNoSession = 2 };

class CDBMCHTMLStream : public CDocBuf {
  public:
    // lineEndMode: 0 none, 2 CR, 3 LF, any other CR LF.
    CDBMCHTMLStream(CICHTTP* session, int lineEndMode);
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t length) override;
    DocStatus WriteLine(const void* text, uint64_t length) override;

  protected:
    DocStatus Send(const void* data, uint64_t length);
    CICHTTP* fSession;
    const char* fLineEnd = nullptr;
    uint32_t fLineEndLength = 0;
};

class CDBMCJavaScriptStream : public CDBMCHTMLStream {
  public:
    // escapedLineEnds: lines end in backslash and "r", else in nothing.
    CDBMCJavaScriptStream(CICHTTP* session, bool escapedLineEnds);
    DocStatus WriteLine(const void* text, uint64_t length) override;
};

class CDBMCJavaScriptEscapeStream : public CDBMCJavaScriptStream {
  public:
    using CDBMCJavaScriptStream::CDBMCJavaScriptStream;
    DocStatus Write(const void* data, uint64_t length) override;

  private:
    char fChunk[2048];
};
