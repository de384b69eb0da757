// The simple part decoders the dispatch uses for the kinds that have no decoder of their own yet:
// text becomes the message body, containers are split into their parts (each dispatched again),
// and every other part is stored as an attachment of its decoded bytes.
#pragma once

#include <string>

#include "mime/partdecoder.h"
#include "mime/xferdecoder.h"

// Text into the body through the message's translator; line ends become CR.
class CMPDSimpleText : public CMIMEPartDecoder {
  public:
    using CMIMEPartDecoder::CMIMEPartDecoder;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;

  private:
    bool linePerCall = true;  // identity encodings hand over one line per call
    bool heldCR = false;
};

// The decoded bytes as the data fork of an attachment (an empty resource fork beside it).
class CMPDSimpleAttachment : public CMIMEPartDecoder {
  public:
    using CMIMEPartDecoder::CMIMEPartDecoder;
    int32_t Decoder(const void* data, uint64_t length) override;

  protected:
    bool Create();
    bool tried = false;
    bool created = false;
    bool ended = false;
};

// A BinHex file: its transfer decoder creates the attachment and writes the forks.
class CMPDSimpleBinHex : public CMIMEPartDecoder {
  public:
    using CMIMEPartDecoder::CMIMEPartDecoder;
    ~CMPDSimpleBinHex() override;
    int32_t Attachment(const char* fileName, tAttachFileInfo* info, int16_t iconId, uint16_t nameCP) override;
    int32_t Decoder(const void*, uint64_t) override { return 0; }

  private:
    bool created = false;
};

// A container: the parts between the boundaries, each with its header block, dispatched again.
class CMPDSimpleMultipart : public CMIMEPartDecoder {
  public:
    using CMIMEPartDecoder::CMIMEPartDecoder;
    ~CMPDSimpleMultipart() override;
    int32_t IMIMEPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers) override;
    int32_t Decoder(const void* data, uint64_t length) override;
    void SetAcceptableHTMLErrors(uint32_t mask) override;

  private:
    void EndChild();
    enum { kPreamble, kHeaders, kBody, kEpilogue } state = kPreamble;
    std::string boundary;  // "--" and the boundary
    std::string line;
    tContentHeaders* childHeaders = nullptr;
    CMIMEPartDecoder* childPart = nullptr;
    CMIMEXferDecoder* childXfer = nullptr;
    bool raised = false;
    uint32_t mask = 0;
};
