// The reader of multipart/form-data bodies: the body handed in pieces as it arrives, cut at its
// boundaries into parts, each part's headers read (disposition, name, file name, media type) and
// its content handed on in pieces, so that no part has to fit in memory whole. The reader holds at
// most one line of headers or a boundary's length of content between pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_types.h"

// The most bytes of a boundary (RFC 2046) and of one header line or header block of a part.
constexpr size_t kMultipartBoundaryMax = 70;
constexpr size_t kMultipartHeaderLineMax = 8190;
constexpr size_t kMultipartHeaderBlockMax = 16384;

enum : ZPErr {
    kMultipartBadHeaders = 1005,  // a part's headers were cut or too long
};

// Where a boundary begins or may begin in data (a suffix of it that is the start of one), or null.
// A boundary is CR LF "--" and the boundary text; at the start of the data "--" and the text may
// also stand alone (the first boundary of a body).
const char* DetectNextBoundary(const char* data, size_t length, const char* boundary, size_t boundaryLength);

// One line from *pos up to end into dest (room bytes at most, dest holds room + 1 and is
// terminated): only CR ends a line, one LF behind it is skipped. *partial when the end of data
// came before a CR (*pos stays), *overflow when room bytes were copied without a CR (*pos moves
// behind them). The number of bytes copied.
size_t GetALine(const char** pos, const char* end, char* dest, size_t room, bool* partial, bool* overflow);

// The headers of one part.
struct MultipartPart {
    std::string disposition;  // "form-data", "attachment", ...; empty when the part has none
    std::string name;         // the disposition's "name"
    std::string fileName;     // its "filename" (empty when it has none)
    bool hasFileName = false;
    std::string contentType;  // the media type with its parameters; empty when none was sent
    std::string charset;      // the Content-Type's "charset" parameter
};

// Where the parts go. A non-zero result ends the reading with that code.
class MultipartSink {
  public:
    virtual ~MultipartSink() = default;
    // A part's headers have ended; *take false passes over its content.
    virtual ZPErr PartBegin(const MultipartPart& part, bool* take) = 0;
    virtual ZPErr PartBytes(const char* data, size_t length) = 0;
    // The part's content has ended: at its boundary (complete) or with the body (not complete).
    virtual ZPErr PartEnd(bool complete) = 0;
};

class MultipartReader {
  public:
    MultipartReader(const std::string& boundary, MultipartSink& sink);
    // The next piece of the body: 0 or the sink's (or kMultipartBadHeaders) code.
    ZPErr Take(const char* data, size_t length);
    // The body has ended: what is left handed on; a part cut off ends not complete.
    ZPErr Finish();
    bool SawClosingBoundary() const { return fState == State::epilogue; }
    size_t Parts() const { return fParts; }

  private:
    enum class State { preamble, headers, content, epilogue };
    ZPErr Run(bool last);
    ZPErr RunBoundarySearch(bool last, bool* wait);
    ZPErr RunHeaders(bool last, bool* wait);
    ZPErr HeaderLine(const std::string& line);
    ZPErr Hand(const char* data, size_t length);

    std::string fDelimiter;  // CR LF "--" boundary
    MultipartSink& fSink;
    State fState = State::preamble;
    std::string fHeld;  // bytes not yet handled
    size_t fStart = 0;  // the first of them in fHeld
    MultipartPart fPart;
    size_t fHeaderBytes = 0;
    std::string fLastHeader;  // the header line being read, folded lines joined
    bool fTake = false;
    bool fInPart = false;
    size_t fParts = 0;
};

// The "boundary" parameter of a Content-Type value (quoted or not); false when there is none.
bool MultipartBoundaryOf(const char* contentType, std::string* boundary);
// A parameter of a header value ("name", "filename", "charset"), quoted strings unescaped; false
// when absent.
bool MultipartHeaderParam(const std::string& value, const char* name, std::string* out);
