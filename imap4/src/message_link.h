// The in-process message link of APPEND: the intake decoder sends its object-data records to a
// connection object of its own, as it would to the core server; that connection's codec writes to
// a data link that exists only in memory, and the link turns each record into an operation of the
// user's own session on the message APPEND opened.
#pragma once

#include <cstdint>

#include "inetcli/inet_client.h"
#include "mgp/mgp_conn.h"
#include "mgp/mgp_link.h"
#include "mgp/mgp_prims.h"
#include "mime/mime_intake.h"

class CDLIMAP4 : public CDLink {
  public:
    CDLIMAP4();
    ~CDLIMAP4() override;
    CDLIMAP4(const CDLIMAP4&) = delete;
    CDLIMAP4& operator=(const CDLIMAP4&) = delete;

    void Bind(CInetClient* session, CMIMEIntake* decoder) {
        fSession = session;
        fDecoder = decoder;
    }

    // Nothing to open, read or pump: the link has no transport.
    ZPErr Open(MGPWaitFn, const tMGPProfile*, int) override { return 0; }
    ZPErr RecvPacket(int* cls, tMGPMsg*, int* marked) override;
    ZPErr Idle() override { return 0; }
    ZPErr OpenTransport(const tMGPProfile*, int) override { return 0; }
    // One record of message class cls. codecFlag false: 1013, nothing done. Otherwise 0, or the
    // result of the recipient, attachment or end-of-object operation; the results of the other
    // operations are not passed back.
    ZPErr XmitPacket(int cls, int length, const tMGPMsg* record, MGPWaitFn waitFn, void* waitArg, bool replyForm,
                     bool codecFlag) override;

    int32_t AttachmentsClosed() const { return fClosedUploads; }
    // The decoder sent the end of the object: the whole message went through the link.
    bool Ended() const { return fEnded; }
    int32_t RecipientsAdded() const { return fRecipients; }

  private:
    ZPErr Recipients(uint16_t kind, const uint8_t* data, uint16_t n);
    void Fork(uint16_t type, const uint8_t* data, uint16_t n, bool last);
    void FormData(const uint8_t* data, uint16_t n, bool last);

    CInetClient* fSession = nullptr;
    CMIMEIntake* fDecoder = nullptr;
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
    int32_t fRecipients = 0;
    bool fEnded = false;
};

class CIMAP4LinkCodec;

// The decoder's connection: logged in as the session's user (its login reply copied), sending
// through a codec whose link is the in-memory CDLIMAP4. The decoder writes to it through the
// connection's indexed send, as to any connection.
class CMyIMAP4ConnObject : public CMGConnObject, public CIMMIMEInLink {
  public:
    CMyIMAP4ConnObject(CInetClient* session, CMIMEIntake* decoder);
    ~CMyIMAP4ConnObject() override;
    CMyIMAP4ConnObject(const CMyIMAP4ConnObject&) = delete;
    CMyIMAP4ConnObject& operator=(const CMyIMAP4ConnObject&) = delete;

    // False when the codec could not be made: nothing can be sent.
    bool Bound() const { return fSession != nullptr && fState == kConnLoggedIn; }
    // Closes the connection: the link leaves the codec and the codec the connection; every later
    // send fails.
    void Detach();
    bool Closed() const { return fClosed; }

    // The decoder's records: class cls, length bytes, through the connection.
    int32_t XmitPacket(int32_t cls, const uint8_t* record, size_t length) override;

    CDLIMAP4& DataLink() { return fLink; }

  private:
    CDLIMAP4 fLink;
    CIMAP4LinkCodec* fCodec = nullptr;
    bool fClosed = false;
};
