// The simple text decoder the dispatch uses for HTML until it has a decoder of its own: the text
// becomes the message body as it is.
#pragma once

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
