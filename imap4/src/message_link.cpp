// The in-process message link: object-data records (message class 8) to session operations.
#include "message_link.h"

#include <cstring>
#include <new>
#include <string>

#include "imap4/imap_protocol.h"
#include "inetcli/inet_status.h"

namespace {
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

constexpr ZPErr kLinkNoCodec = 1013;

// The decoder's form records carry numbers big-endian, as on the wire; the session takes a form
// number in the machine's order. Any other value goes on as it came.
ZPErr SetMessageFormField(CInetClient* session, uint16_t field, uint16_t kind, const uint8_t* value, size_t n) {
    if ((kind == 6 || kind == 7) && n == 2) {
        int16_t number = int16_t(BE16(value));
        return session->SetFormField(session->GetCurrentObjID(), int16_t(field), -1, int16_t(kind), &number, 2, true);
    }
    if (kind == 14 && n == 4) {
        int32_t number = int32_t(BE32(value));
        return session->SetFormField(session->GetCurrentObjID(), int16_t(field), -1, int16_t(kind), &number, 4, true);
    }
    return session->SetFormField(session->GetCurrentObjID(), int16_t(field), -1, int16_t(kind), value, n, true);
}
constexpr ZPErr kLinkGone = kInetErrConnGone;
}  // namespace

// The codec of the decoder's connection: what the connection sends goes to the in-memory link;
// nothing ever arrives.
class CIMAP4LinkCodec : public CMGPSessionLink {
  public:
    explicit CIMAP4LinkCodec(CDLink* link) : fLink(link) {}
    void Unbind() { fLink = nullptr; }

    ZPErr Poll() override { return 0; }
    ZPErr Status(uint32_t* flags, tMGPStatusRec*) override {
        if (flags) *flags = 0;
        return 0;
    }
    uint32_t ServerVersion() override { return 0; }
    ZPErr Close() override {
        fLink = nullptr;
        return 0;
    }
    ZPErr Send(int cls, const uint8_t* record, bool replyForm) override {
        // An object-data record tells its own length.
        int length = cls == 8 && record ? 4 + (BE16(record + 2) & 0x7FFF) : 0;
        return SendLength(cls, record, length, replyForm);
    }
    ZPErr SendLength(int cls, const uint8_t* record, int length, bool replyForm) override {
        if (!fLink) return kLinkGone;
        if (length < 0 || length > kMGPMaxBody || (length > 0 && !record)) return kMIMEInErrTooLong;
        // The link reads length bytes; a record of the decoder may be shorter than a full body.
        tMGPMsg copy;
        if (length) memcpy(copy.b, record, size_t(length));
        return fLink->XmitPacket(cls, length, &copy, nullptr, nullptr, replyForm, true);
    }
    ZPErr Receive(int* cls, uint8_t*, bool* replyForm) override {
        *cls = 0;
        if (replyForm) *replyForm = false;
        return 0;
    }
    uint32_t GetCipher() override { return 0; }
    ZPErr SetKeys(uint32_t, const uint8_t*, int, const uint8_t*, int) override { return 0; }
    int GetPacketSize() override { return fLink ? int(fLink->packetSize) : 0; }
    int GetEncryptOverride() override { return -1; }

  private:
    CDLink* fLink;
};

CDLIMAP4::CDLIMAP4() { packetSize = 1046; }

CDLIMAP4::~CDLIMAP4() { GrowBufClose(&fForm); }

ZPErr CDLIMAP4::RecvPacket(int* cls, tMGPMsg*, int* marked) {
    if (cls) *cls = 0;
    if (marked) *marked = 0;
    return 0;
}

CMyIMAP4ConnObject::CMyIMAP4ConnObject(CInetClient* session, CMIMEIntake* decoder) {
    fLink.Bind(session, decoder);
    fCodec = new (std::nothrow) CIMAP4LinkCodec(&fLink);
    if (!fCodec) return;  // stays closed: every send fails
    fSession = fCodec;
    fState = kConnLoggedIn;
    // The decoder sees a logged-in connection of the same user.
    if (const uint8_t* login = session ? session->GetLoginInfo() : nullptr) memcpy(fLoginReply, login, sizeof fLoginReply);
}

void CMyIMAP4ConnObject::Detach() {
    fState = kConnClosed;
    fClosed = true;
    if (fCodec) fCodec->Unbind();
    if (fSession == fCodec) fSession = nullptr;
}

CMyIMAP4ConnObject::~CMyIMAP4ConnObject() {
    Detach();
    delete fCodec;
    fCodec = nullptr;
}

int32_t CMyIMAP4ConnObject::XmitPacket(int32_t cls, const uint8_t* record, size_t length) {
    if (length > size_t(kMGPMaxBody)) return kMIMEInErrTooLong;
    return SendIndexed(cls, const_cast<uint8_t*>(record), int(length), false);
}

ZPErr CDLIMAP4::XmitPacket(int cls, int packLength, const tMGPMsg* packet, MGPWaitFn, void*, bool, bool codecFlag) {
    if (!codecFlag) return kLinkNoCodec;
    IMAP4Log(5, "XmitPacket: Cmd=%d,PackLen=%d", cls, packLength);
    if (cls == 22) {
        IMAP4Log(5, "XmitPacket: cDownload");
        return 0;
    }
    if (cls != 8 || packLength < 4 || !packet || !fSession) return 0;
    const uint8_t* record = packet->b;
    size_t length = size_t(packLength);
    uint16_t type = BE16(record), word = BE16(record + 2);
    uint16_t n = uint16_t(word & 0x7FFF);
    bool last = (word & 0x8000) != 0;
    if (size_t(n) + 4 > length) return 0;
    const uint8_t* data = record + 4;
    IMAP4Log(5, "XmitPacket: ObjDataType=%d", int(type));
    switch (type) {
        case 3:
            // Passed on to the core server unchanged.
            if (CMGConnObject* conn = fSession->GetConnObject())
                conn->SendIndexed(8, const_cast<uint8_t*>(record), int(length), false);
            else
                fSession->SendMGP(8, record, int32_t(length));
            return 0;
        case 4:
        case 5:
        case 14:
            return Recipients(type, data, n);
        case 6:
            fSession->AddBodyText(data, n, fBodyOffset);
            fBodyOffset += n;
            return 0;
        case 70:
            fSession->AddAlternateBody(data, n, fAltOffset);
            fAltOffset += n;
            return 0;
        case 7: {
            if (n < 1 || size_t(data[0]) + 9 > n) return 0;
            std::string name(reinterpret_cast<const char*>(data + 1), data[0]);
            IMAP4Log(5, "XmitPacket: dAttach: %s", LogEscapeText(name, 200).c_str());
            ZPErr r = fSession->NewAttachmentTyped(name.c_str(), BE32(data + 1 + data[0]), BE32(data + 5 + data[0]));
            if (r == 0) {
                // Every attachment gets its own forks and its own closing upload.
                fBodyOffset = 0;
                fResourceSeen = fDataStarted = fEmptyResourcePending = fDataComplete = fResourceComplete = false;
                fClosingSent = false;
            }
            if (fDecoder) fDecoder->attachmentObjID = fSession->GetCurrentObjID();
            return r;
        }
        case 9: {
            if (n < 1 || size_t(data[0]) + 1 > n) return 0;
            std::string subject(reinterpret_cast<const char*>(data + 1), data[0]);
            // A new message has no subject: an empty one (a Subject line of blanks) sets nothing.
            // (Sent, it would be an update without a value, which the core server refuses by
            // ending the connection.)
            if (subject.empty()) return 0;
            fSession->SetItemSubject(subject.c_str(), -1);
            // The core server reads a message's subject from field 1001.
            fSession->SetFormField(fSession->GetCurrentObjID(), 1001, -1, 0, subject.data(), subject.size(), true);
            return 0;
        }
        case 12:
        case 13:
            Fork(type, data, n, last);
            return 0;
        case 20:
            FormData(data, n, last);
            return 0;
        case 24:
            IMAP4Log(5, "XmitPacket: dEOF");
            // The message is complete on this side. Its close is left to APPEND, which waits for
            // the core server's answer to it before it tells the client the message is stored.
            fEnded = true;
            return 0;
        case 32:
            fSession->SetStyleData(data, n, fStyleOffset);
            fStyleOffset += n;
            return 0;
        case 45:
            if (n >= 4) fBodyOffset = BE32(data);
            return 0;
        default:
            return 0;
    }
}

// As many packed item headers as the data holds; each becomes a recipient entry of the kind. The
// result is that of the last recipient.
ZPErr CDLIMAP4::Recipients(uint16_t kind, const uint8_t* data, uint16_t n) {
    ZPErr r = 0;
    const uint8_t* end = data + n;
    for (const uint8_t* p = data; p < end;) {
        tMGPItemHeader h{};
        const uint8_t* next = UnpackItemHeader(&h, p, end);
        if (!next || next <= p) break;
        IMAP4Log(5, "XmitPacket: Name(%d)='%s'", int(h.name[0]),
                 LogEscapeText(std::string(reinterpret_cast<const char*>(h.name + 1), h.name[0]), 200).c_str());
        r = fSession->UpdateRecipientItem(int16_t(kind), &h, 32000);
        if (r == 0) fRecipients++;
        p = next;
    }
    return r;
}

void CDLIMAP4::Fork(uint16_t type, const uint8_t* data, uint16_t n, bool last) {
    if (type == 13) {
        fResourceSeen = true;
        if (!fDataStarted && n == 0 && last) {
            fEmptyResourcePending = true;
            return;
        }
    } else {
        fDataStarted = true;
    }
    IMAP4Log(5, "XmitPacket: upload=%d/%d/%d", int(n), int(type), last ? 1 : 0);
    fSession->UploadFile(data, n, int16_t(type), last);
    if (type == 12 && last) fDataComplete = true;
    if (type == 13 && last) fResourceComplete = true;
    if (fDataComplete && fEmptyResourcePending) {
        fSession->UploadFile(data, 0, 13, true);
        fEmptyResourcePending = false;
        fResourceComplete = true;
    }
    if (fDataComplete && fResourceComplete && !fClosingSent) {
        // The closing upload closes the attachment: the message is current again.
        fSession->UploadFile(nullptr, 0, 13, true);
        fClosingSent = true;
        fClosedUploads++;
    }
}

void CDLIMAP4::FormData(const uint8_t* data, uint16_t n, bool last) {
    IMAP4Log(5, "XmitPacket: dFormData");
    if (!fFormPending) {
        if (n < 7 || BE16(data + 4) != 0) return;
        uint16_t field = BE16(data), kind = BE16(data + 2);
        // Fields of the message itself (index -1), as the core server keeps a message's fields.
        if (last) {
            SetMessageFormField(fSession, field, kind, data + 7, n - 7u);
            return;
        }
        // A value split over several records is collected whole.
        GrowBufReset(&fForm);
        GrowBufInit(&fForm, 0, 4096);
        fFormField = field;
        fFormKind = kind;
        fFormPending = true;
        if (GrowBufAppend(&fForm, data + 7, n - 7u)) fFormPending = false;
        return;
    }
    if (GrowBufAppend(&fForm, data, n)) {
        fFormPending = false;
        GrowBufClose(&fForm);
        return;
    }
    if (!last) return;
    fFormPending = false;
    tGrowBuf value;
    GrowBufTake(&value, &fForm);
    if (const char* text = GrowBufLock(&value))
        SetMessageFormField(fSession, fFormField, fFormKind, reinterpret_cast<const uint8_t*>(text), value.used);
    GrowBufClose(&value);
}
