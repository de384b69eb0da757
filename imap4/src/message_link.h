// The in-process message link of APPEND: the intake decoder's object-data records become
// operations of the user's own session on the message APPEND opened.
#pragma once

#include <cstdint>

#include "inetcli/inet_client.h"
#include "mime/immimein.h"

class CDLIMAP4 : public CIMMIMEInLink {
  public:
    CDLIMAP4(CInetClient* session, CIMMIMEIn* decoder) : fSession(session), fDecoder(decoder) {}
    ~CDLIMAP4() override { GrowBufFree(&fForm); }
    // 0, or the result of the attachment or end-of-object operation; the results of the other
    // operations are not passed back.
    int32_t XmitPacket(int32_t cls, const uint8_t* record, size_t length) override;

    int32_t AttachmentsClosed() const { return fClosedUploads; }

  private:
    void Fork(uint16_t type, const uint8_t* data, uint16_t n, bool last);
    void FormData(const uint8_t* data, uint16_t n, bool last);

    CInetClient* fSession;
    CIMMIMEIn* fDecoder;
    uint64_t fBodyOffset = 0;
    uint64_t fAltOffset = 0;
    uint64_t fStyleOffset = 0;
    bool fResourceSeen = false;
    bool fDataStarted = false;
    bool fEmptyResourcePending = false;
    bool fDataComplete = false;
    bool fResourceComplete = false;
    bool fClosingSent = false;
    uint16_t fFormField = 0;
    uint16_t fFormKind = 0;
    bool fFormPending = false;
    tGrowBuf fForm;
    int32_t fClosedUploads = 0;
};
