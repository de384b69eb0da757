// The sink through which a document translator writes a converted body straight into the object
// the session edits on the core server: body text, style data and styled text, each appended at
// its own offset to the matching data of the current object.
#pragma once

#include <cstdint>

#include "doc/docbuf.h"

class CICHTTP;

class CDBInetClient : public CDocBuf {
  public:
    explicit CDBInetClient(CICHTTP* session) : session(session) {}
    DocStatus IDocBuf() override { return 0; }
    // Each: 1015 when there is no session or it has no current object (nothing written); else the
    // data written at the stream's offset (nothing for no data or length 0), the offset moved on
    // whatever the write answered, and 0.
    DocStatus StyleData(const void* data, uint64_t length) override;
    DocStatus DocEditData(const void* data, uint64_t length) override;
    DocStatus Write(const void* data, uint64_t length) override;
    // The same as Write: no line end is added.
    DocStatus WriteLine(const void* text, uint64_t length) override { return Write(text, length); }

    uint64_t BodyOffset() const { return bodyOffset; }
    uint64_t StyleOffset() const { return styleOffset; }
    uint64_t DocEditOffset() const { return docEditOffset; }

  private:
    CICHTTP* session;
    uint64_t bodyOffset = 0, styleOffset = 0, docEditOffset = 0;
};

// The form operations the template actions use (http/tags/tag_actions.h), installed when the
// program starts.
void HTTPInstallFormsRoom();
